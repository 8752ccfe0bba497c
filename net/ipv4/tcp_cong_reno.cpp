// Reno: slow start up to the threshold, then one packet more per window
// of acknowledged packets; half the window after a loss.  Always
// registered, and every connection's fallback.
#include "net/tcp_cong.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"

void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!tcp_is_cwnd_limited(sk)) return;
  if (tcp_in_slow_start(tp)) {
    acked = tcp_slow_start(tp, acked);
    if (!acked) return;
  }
  tcp_cong_avoid_ai(tp, tp->snd_cwnd, acked);
}

u32 tcp_reno_ssthresh(struct sock *sk) { return max(tcp_sk(sk)->snd_cwnd >> 1, 2u); }

u32 tcp_reno_undo_cwnd(struct sock *sk) { return max(tcp_sk(sk)->snd_cwnd, tcp_sk(sk)->prior_cwnd); }

struct tcp_congestion_ops tcp_reno = {
    .list = {},
    .key = 0,
    .flags = TCP_CONG_NON_RESTRICTED,
    .init = nullptr,
    .release = nullptr,
    .ssthresh = tcp_reno_ssthresh,
    .cong_avoid = tcp_reno_cong_avoid,
    .set_state = nullptr,
    .cwnd_event = nullptr,
    .in_ack_event = nullptr,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .pkts_acked = nullptr,
    .min_tso_segs = nullptr,
    .sndbuf_expand = nullptr,
    .cong_control = nullptr,
    .get_info = nullptr,
    .name = "reno",
    .owner = nullptr,
};
