// Stand-ins for the sending side and congestion control, called by the
// receive side under their own names.
#include "tcp_input_internal.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

void tcp_push_pending(struct sock *sk, unsigned int cur_mss, int nonagle) {
  // Smallest form: nothing queued is pushed until send scheduling brings tcp_push_pending.
  (void)sk;
  (void)cur_mss;
  (void)nonagle;
}

int tcp_trim_head(struct sock *sk, struct skbuff *skb, u32 len) {
  // Smallest form: a partly acknowledged buffer is kept whole until segment splitting brings tcp_trim_head.
  (void)sk;
  (void)skb;
  (void)len;
  return -ENOMEM;
}

void tcp_init_congestion_control(struct sock *sk) {
  // Smallest form: the assigned algorithm (if any) is started until the congestion-control registry brings tcp_init_congestion_control.
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  if (ca && ca->init) ca->init(sk);
  inet_csk(sk)->ca_initialized = 1;
}

// Smallest form: no algorithm is registered, so the default reads "reno" and no name is known, until the congestion-control registry brings the algorithm names.
void tcp_get_default_congestion_control(struct net_namespace *net, char *name) {
  (void)net;
  strncpy(name, "reno", 16);
}
int tcp_set_default_congestion_control(struct net_namespace *net, const char *name) {
  (void)net;
  (void)name;
  return -ENOENT;
}
void tcp_get_available_congestion_control(char *buf, size_t maxlen) {
  if (maxlen) buf[0] = '\0';
}
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen) {
  if (maxlen) buf[0] = '\0';
}
int tcp_set_allowed_congestion_control(char *val) { return *val ? -ENOENT : 0; }

void tcp_select_initial_window(const struct sock *sk, int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
                               int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd) {
  // Smallest form: the free space rounded to whole segments, scaled to fit, until send scheduling brings tcp_select_initial_window.
  (void)sk;
  (void)init_rcv_wnd;
  if (space < 0) space = 0;
  if (*window_clamp == 0) *window_clamp = 65535u << 14;
  u32 s = min((u32)space, *window_clamp);
  if (mss && s > mss) s = s / mss * mss;
  *rcv_wnd = wscale_ok ? s : min(s, 65535u);
  *rcv_wscale = 0;
  if (wscale_ok) {
    u32 need = max((u32)space, *window_clamp > (65535u << 14) ? 65535u << 14 : *window_clamp);
    while (need > 65535 && *rcv_wscale < 14) {
      need >>= 1;
      (*rcv_wscale)++;
    }
  }
}
