// TCP socket options at level 6, the setters kernel users call instead,
// the connection-information record (TCP_INFO) and the option statistics
// attached to transmit timestamps.
#include "net/tcp.h"
#include "tcp_input_internal.h"
#include "net/netlink.h"
#include "net/tcp_cong.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "nolvo/slab.h"
#include "nolvo/timekeeping.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

constexpr u32 HZ_TICKS = 100;
constexpr int TCP_TIMEOUT_INIT_SECS = 1, TCP_RTO_MAX_SECS = 120;
constexpr u32 TCP_FIN_TIMEOUT_MAX = 120 * HZ_TICKS;
constexpr int TCPOPT_MSS_CODE = 2, TCPOPT_WINDOW_CODE = 3, TCPOPT_SACK_PERM_CODE = 4, TCPOPT_TIMESTAMP_CODE = 8;
constexpr u8 TCP_SACK_SEEN = 1;
constexpr unsigned int TCP_CA_NAME_LEN = 16;

inline u32 tcp_ms_now() { return (u32)div_u64((u64)ktime_get(), 1000000); }

struct tcp_net_settings *tn_of(const struct sock *sk) { return tcp_net(sock_net(sk)); }

bool closed_or_listen(const struct sock *sk) {
  return sk->common.state == TCP_CLOSE || sk->common.state == TCP_LISTEN;
}

void push_pending(struct sock *sk) {
  if (tcp_send_head(sk)) tcp_push_pending(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle);
}

void set_nodelay_locked(struct sock *sk, int on) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (on) {
    tp->nonagle |= NAGLE_OFF | NAGLE_PUSH;
    push_pending(sk);
  } else {
    tp->nonagle &= ~NAGLE_OFF;
  }
}

void set_cork_locked(struct sock *sk, bool on) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (on) {
    tp->nonagle |= NAGLE_CORK;
    return;
  }
  tp->nonagle &= ~NAGLE_CORK;
  if (tp->nonagle & NAGLE_OFF) tp->nonagle |= NAGLE_PUSH;
  push_pending(sk);
}

void set_quickack_locked(struct sock *sk, int val) {
  struct connection_sock *icsk = inet_csk(sk);
  if (!val) {
    icsk->ack_state.pingpong = 1;
    return;
  }
  icsk->ack_state.pingpong = 0;
  u8 st = sk->common.state;
  if ((st == TCP_ESTABLISHED || st == TCP_CLOSE_WAIT_STATE) && (icsk->ack_state.ack_pending & ICSK_ACK_SCHED)) {
    icsk->ack_state.ack_pending |= ICSK_ACK_PUSHED;
    tcp_ack_after_read(sk, 1);
    if (!(val & 1)) icsk->ack_state.pingpong = 1;
  }
}

// Keepalive idle time: re-arms a running keepalive for what is left of it.
int set_keepidle_locked(struct sock *sk, int val) {
  if (val < 1 || val > TCP_MAX_KEEPIDLE) return -EINVAL;
  struct tcp_sock *tp = tcp_sk(sk);
  tp->keepalive_time = (u32)val * HZ_TICKS;
  if (sock_flag(sk, sk_flag::keepalive) && !closed_or_listen(sk)) {
    u32 now = tcp_now();
    u32 elapsed = min(now - inet_csk(sk)->ack_state.lrcvtime, now - tp->last_ack_rcvd_time);
    u32 left = tp->keepalive_time > elapsed ? tp->keepalive_time - elapsed : 0;
    inet_csk_reset_keepalive_timer(sk, left);
  }
  return 0;
}

int set_syncnt_locked(struct sock *sk, int val) {
  if (val < 1 || val > TCP_MAX_SYNCNT) return -EINVAL;
  inet_csk(sk)->syn_retries = (u8)val;
  return 0;
}
int set_keepintvl_locked(struct sock *sk, int val) {
  if (val < 1 || val > TCP_MAX_KEEPINTVL) return -EINVAL;
  tcp_sk(sk)->keepalive_intvl = (u32)val * HZ_TICKS;
  return 0;
}
int set_keepcnt_locked(struct sock *sk, int val) {
  if (val < 1 || val > TCP_MAX_KEEPCNT) return -EINVAL;
  tcp_sk(sk)->keepalive_probes = (u8)val;
  return 0;
}

int set_repair_options(struct sock *sk, struct sockopt_value optbuf, unsigned int len) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!tp->repair) return -EINVAL;
  if (sk->common.state != TCP_ESTABLISHED || tp->bytes_sent) return -EPERM;
  unsigned int off = 0;
  while (len - off >= sizeof(struct tcp_repair_opt)) {
    struct tcp_repair_opt opt;
    struct sockopt_value at = optbuf;
    if (at.is_kernel)
      at.kernel = (char *)at.kernel + off;
    else
      at.user = (char __user *)at.user + off;
    if (sockopt_copy_in(&opt, at, sizeof(opt))) return -EFAULT;
    off += sizeof(opt);
    switch (opt.opt_code) {
    case TCPOPT_MSS_CODE:
      tp->rx_opt.mss_clamp = (u16)opt.opt_val;
      tcp_mtup_init(sk);
      break;
    case TCPOPT_WINDOW_CODE: {
      u16 snd = (u16)(opt.opt_val & 0xFFFF), rcv = (u16)(opt.opt_val >> 16);
      if (snd > TCP_MAX_WSCALE || rcv > TCP_MAX_WSCALE) return -EFBIG;
      tp->rx_opt.snd_wscale = snd & 0xF;
      tp->rx_opt.rcv_wscale = rcv & 0xF;
      tp->rx_opt.wscale_ok = 1;
      break;
    }
    case TCPOPT_SACK_PERM_CODE:
      if (opt.opt_val != 0) return -EINVAL;
      tp->rx_opt.sack_ok |= TCP_SACK_SEEN;
      break;
    case TCPOPT_TIMESTAMP_CODE:
      if (opt.opt_val != 0) return -EINVAL;
      tp->rx_opt.tstamp_ok = 1;
      break;
    default:
      break;
    }
  }
  return 0;
}

int set_repair_window(struct sock *sk, struct sockopt_value optbuf, unsigned int len) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!tp->repair) return -EPERM;
  if (len != sizeof(struct tcp_repair_window)) return -EINVAL;
  struct tcp_repair_window opt;
  if (sockopt_copy_in(&opt, optbuf, sizeof(opt))) return -EFAULT;
  if (opt.max_window < opt.snd_wnd) return -EINVAL;
  if (after(opt.snd_wl1, tp->rcv_nxt + opt.rcv_wnd)) return -EINVAL;
  if (after(opt.rcv_wup, tp->rcv_nxt)) return -EINVAL;
  tp->snd_wl1 = opt.snd_wl1;
  tp->snd_wnd = opt.snd_wnd;
  tp->max_snd_wnd = opt.max_window;
  tp->rcv_wnd = opt.rcv_wnd;
  tp->rcv_wup = opt.rcv_wup;
  return 0;
}

int set_fastopen_key(struct sock *sk, struct sockopt_value optval, unsigned int optlen) {
  u8 keys[2][TCP_FASTOPEN_KEY_LENGTH];
  if (optlen != TCP_FASTOPEN_KEY_LENGTH && optlen != 2 * TCP_FASTOPEN_KEY_LENGTH) return -EINVAL;
  if (sockopt_copy_in(keys, optval, optlen)) return -EFAULT;
  // The keys are the socket's own (a listener's precede the namespace's); only the
  // "tcp_fastopen_key" setting changes the namespace's.
  int err = tcp_fastopen_set_keys(sock_net(sk), sk, keys[0], optlen == 2 * TCP_FASTOPEN_KEY_LENGTH ? keys[1] : nullptr);
  memzero_explicit(keys, sizeof(keys));
  return err;
}

int do_tcp_setsockopt(struct sock *sk, int optname, struct sockopt_value optval, unsigned int optlen, int val) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  struct net_namespace *net = sock_net(sk);
  switch (optname) {
  case TCP_MAXSEG:
    if (val && (val < TCP_MIN_MSS || val > TCP_MAX_WINDOW_SHIFTED)) return -EINVAL;
    tp->rx_opt.user_mss = (u16)val;
    return 0;
  case TCP_NODELAY:
    set_nodelay_locked(sk, val);
    return 0;
  case TCP_THIN_LINEAR_TIMEOUTS:
    if (val < 0 || val > 1) return -EINVAL;
    tp->thin_linear_timeouts = val & 1;
    return 0;
  case TCP_THIN_DUPACK:
    return val < 0 || val > 1 ? -EINVAL : 0;
  case TCP_REPAIR:
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN) || sk->common.state == TCP_LISTEN) return -EPERM;
    if (val == 1) {
      tp->repair = 1;
      sk->common.reuse = 2;
      tp->repair_queue = TCP_NO_QUEUE;
    } else if (val == 0 || val == -1) {
      tp->repair = 0;
      sk->common.reuse = 0;
      if (val == 0) tcp_send_window_probe(sk);
    } else {
      return -EINVAL;
    }
    return 0;
  case TCP_REPAIR_QUEUE:
    if (!tp->repair) return -EPERM;
    if ((unsigned int)val > TCP_SEND_QUEUE) return -EINVAL;
    tp->repair_queue = (u8)val;
    return 0;
  case TCP_QUEUE_SEQ:
    if (sk->common.state != TCP_CLOSE) return -EPERM;
    if (tp->repair_queue == TCP_SEND_QUEUE) {
      if (!tcp_rtx_queue_empty(sk)) return -EPERM;
      tp->write_seq = (u32)val;
    } else if (tp->repair_queue == TCP_RECV_QUEUE) {
      if (tp->rcv_nxt != tp->read_seq) return -EPERM;
      tp->rcv_nxt = tp->read_seq = (u32)val;
    } else {
      return -EINVAL;
    }
    return 0;
  case TCP_REPAIR_OPTIONS:
    return set_repair_options(sk, optval, optlen);
  case TCP_CORK:
    set_cork_locked(sk, val);
    return 0;
  case TCP_KEEPIDLE:
    return set_keepidle_locked(sk, val);
  case TCP_KEEPINTVL:
    return set_keepintvl_locked(sk, val);
  case TCP_KEEPCNT:
    return set_keepcnt_locked(sk, val);
  case TCP_SYNCNT:
    return set_syncnt_locked(sk, val);
  case TCP_SAVE_SYN:
    if (val < 0 || val > 2) return -EINVAL;
    tp->save_syn = val & 3;
    return 0;
  case TCP_LINGER2:
    if (val < 0)
      tp->fin_wait2_timeout = -1;
    else if ((u32)val > TCP_FIN_TIMEOUT_MAX / HZ_TICKS)
      tp->fin_wait2_timeout = (s32)TCP_FIN_TIMEOUT_MAX;
    else
      tp->fin_wait2_timeout = val * (int)HZ_TICKS;
    return 0;
  case TCP_DEFER_ACCEPT:
    icsk->accept_queue.defer_accept = tcp_defer_accept_secs_to_retrans(val);
    return 0;
  case TCP_WINDOW_CLAMP:
    if (!val) {
      if (sk->common.state != TCP_CLOSE) return -EINVAL;
      tp->rcv_wnd_clamp = 0;
    } else {
      // A negative clamp is as small as a clamp may be.
      tp->rcv_wnd_clamp = val < (int)TCP_MIN_RCVBUF_CLAMP ? TCP_MIN_RCVBUF_CLAMP : (u32)val;
    }
    return 0;
  case TCP_QUICKACK:
    set_quickack_locked(sk, val);
    return 0;
  case TCP_USER_TIMEOUT:
    if (val < 0) return -EINVAL;
    icsk->user_timeout = (u32)val;
    return 0;
  case TCP_FASTOPEN:
    if (val < 0 || !closed_or_listen(sk)) return -EINVAL;
    tcp_fastopen_net_key_init(net);
    icsk->accept_queue.fastopenq.max_qlen = min(val, net->sysctl_somaxconn);
    return 0;
  case TCP_FASTOPEN_CONNECT:
    if (val > 1 || val < 0) return -EINVAL;
    if (!(tn_of(sk)->tcp_fastopen & TFO_CLIENT_ENABLE)) return -EOPNOTSUPP;
    if (sk->common.state != TCP_CLOSE) return -EINVAL;
    tp->fastopen_connect = val & 1;
    return 0;
  case TCP_FASTOPEN_NO_COOKIE:
    if (val > 1 || val < 0) return -EINVAL;
    if (!closed_or_listen(sk)) return -EINVAL;
    tp->fastopen_no_cookie = val & 1;
    return 0;
  case TCP_TIMESTAMP:
    if (!tp->repair) return -EPERM;
    tp->ts_offset = (u32)val - tcp_ms_now();
    return 0;
  case TCP_REPAIR_WINDOW:
    return set_repair_window(sk, optval, optlen);
  case TCP_NOTSENT_LOWAT:
    tp->notsent_lowat = (u32)val;
    sk->write_space(sk);
    return 0;
  case TCP_INQ:
    if (val > 1 || val < 0) return -EINVAL;
    tp->recvmsg_inq = val & 1;
    return 0;
  case TCP_TX_DELAY:
    if (val && !READ_ONCE(tcp_tx_delay_enabled)) {
      WRITE_ONCE(tcp_tx_delay_enabled, true);
      pr_info("TCP: TCP_TX_DELAY enabled\n");
    }
    tp->tx_delay_us = (u32)val;
    return 0;
  default:
    return -ENOPROTOOPT;
  }
}

// Copies min(*optlen, len) bytes of src out and writes the length back.
int put_bytes(char __user *optval, int __user *optlen, int len, const void *src, int avail) {
  if (len > avail) len = avail;
  if (len < 0) return -EINVAL;
  if (put_user(len, optlen)) return -EFAULT;
  if (len && _copy_to_user(optval, src, (unsigned long)len)) return -EFAULT;
  return 0;
}

int get_int_value(struct sock *sk, int optname, int *out) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_net_settings *tn = tn_of(sk);
  int val;
  switch (optname) {
  case TCP_MAXSEG:
    val = (int)tp->mss_cur;
    if (!val && closed_or_listen(sk)) val = tp->rx_opt.user_mss;
    if (tp->repair) val = tp->rx_opt.mss_clamp;
    break;
  case TCP_NODELAY: val = !!(tp->nonagle & NAGLE_OFF); break;
  case TCP_CORK: val = !!(tp->nonagle & NAGLE_CORK); break;
  case TCP_KEEPIDLE: val = (int)((tp->keepalive_time ? tp->keepalive_time : (u32)tn->tcp_keepalive_time) / HZ_TICKS); break;
  case TCP_KEEPINTVL:
    val = (int)((tp->keepalive_intvl ? tp->keepalive_intvl : (u32)tn->tcp_keepalive_intvl) / HZ_TICKS);
    break;
  case TCP_KEEPCNT: val = tp->keepalive_probes ? tp->keepalive_probes : tn->tcp_keepalive_probes; break;
  case TCP_SYNCNT: val = icsk->syn_retries ? icsk->syn_retries : tn->tcp_syn_retries; break;
  case TCP_LINGER2:
    val = tp->fin_wait2_timeout;
    if (val >= 0) val = (val ? val : tn->tcp_fin_timeout) / (int)HZ_TICKS;
    break;
  case TCP_DEFER_ACCEPT: val = tcp_defer_accept_retrans_to_secs(icsk->accept_queue.defer_accept); break;
  case TCP_WINDOW_CLAMP: val = (int)tp->rcv_wnd_clamp; break;
  case TCP_QUICKACK: val = !icsk->ack_state.pingpong; break;
  case TCP_THIN_LINEAR_TIMEOUTS: val = tp->thin_linear_timeouts; break;
  case TCP_THIN_DUPACK: val = 0; break;
  case TCP_USER_TIMEOUT: val = (int)icsk->user_timeout; break;
  case TCP_REPAIR: val = tp->repair; break;
  case TCP_REPAIR_QUEUE:
    if (!tp->repair) return -EINVAL;
    val = tp->repair_queue;
    break;
  case TCP_QUEUE_SEQ:
    if (tp->repair_queue == TCP_SEND_QUEUE)
      val = (int)tp->write_seq;
    else if (tp->repair_queue == TCP_RECV_QUEUE)
      val = (int)tp->rcv_nxt;
    else
      return -EINVAL;
    break;
  case TCP_FASTOPEN: val = icsk->accept_queue.fastopenq.max_qlen; break;
  case TCP_FASTOPEN_CONNECT: val = tp->fastopen_connect; break;
  case TCP_FASTOPEN_NO_COOKIE: val = tp->fastopen_no_cookie; break;
  case TCP_TX_DELAY: val = (int)tp->tx_delay_us; break;
  case TCP_TIMESTAMP: val = (int)(tcp_ms_now() + tp->ts_offset); break;
  case TCP_NOTSENT_LOWAT: val = (int)tp->notsent_lowat; break;
  case TCP_INQ: val = tp->recvmsg_inq; break;
  case TCP_SAVE_SYN: val = tp->save_syn; break;
  default: return -ENOPROTOOPT;
  }
  *out = val;
  return 0;
}

int get_saved_syn(struct sock *sk, char __user *optval, int __user *optlen, int len) {
  lock_sock(sk);
  struct saved_syn_record *saved = (struct saved_syn_record *)tcp_sk(sk)->saved_syn;
  int ret = 0;
  if (saved) {
    int total = (int)(saved->mac_hdrlen + saved->network_hdrlen + saved->tcp_hdrlen);
    if (len < total) {
      ret = put_user(total, optlen) ? -EFAULT : -EINVAL;
    } else if (put_user(total, optlen) || _copy_to_user(optval, saved->data, (unsigned long)total)) {
      ret = -EFAULT;
    } else {
      kfree(saved);
      tcp_sk(sk)->saved_syn = nullptr;
    }
  } else if (put_user(0, optlen)) {
    ret = -EFAULT;
  }
  release_sock(sk);
  return ret;
}

u64 widen_rate(u32 rate) { return rate == ~0u ? ~0ull : rate; }

void chrono_times(const struct tcp_sock *tp, u64 out[3]) {
  u32 stats[3] = {tp->chrono_stat[0], tp->chrono_stat[1], tp->chrono_stat[2]};
  if (tp->chrono_type > TCP_CHRONO_UNSPEC) stats[tp->chrono_type - 1] += tcp_now() - tp->chrono_start;
  for (int i = 0; i < 3; i++) out[i] = (u64)stats[i] * 10000;
}

u64 delivery_rate_of(const struct tcp_sock *tp) {
  if (!tp->rate_delivered || !tp->rate_interval_us) return 0;
  u64 rate = (u64)tp->rate_delivered * tp->mss_cur * 1000000ull;
  return div_u64(rate, tp->rate_interval_us);
}

u32 ticks_to_us(u32 t) { return t * 10000; }
u32 ticks_to_ms(u32 t) { return t * 10; }

} // namespace

// ---- TCP_DEFER_ACCEPT -----------------------------------------------------------------------------------------

u8 tcp_defer_accept_secs_to_retrans(int seconds) {
  if (seconds <= 0) return 0;
  int count = 1, timeout = TCP_TIMEOUT_INIT_SECS, period = timeout;
  while (seconds > period && count < 255) {
    count++;
    timeout <<= 1;
    if (timeout > TCP_RTO_MAX_SECS) timeout = TCP_RTO_MAX_SECS;
    period += timeout;
  }
  return (u8)count;
}

int tcp_defer_accept_retrans_to_secs(u8 retrans) {
  if (!retrans) return 0;
  int timeout = TCP_TIMEOUT_INIT_SECS, period = timeout;
  while (--retrans) {
    timeout <<= 1;
    if (timeout > TCP_RTO_MAX_SECS) timeout = TCP_RTO_MAX_SECS;
    period += timeout;
  }
  return period;
}

// ---- setsockopt and getsockopt ----------------------------------------------------------------------------------

int tcp_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen) {
  if (level != SOL_TCP_LEVEL) return inet_csk(sk)->af_ops->setsockopt(sk, level, optname, optval, optlen);
  if (optname == TCP_CONGESTION || optname == TCP_ULP) {
    char name[TCP_CA_NAME_LEN];
    if ((int)optlen < 1) return -EINVAL;
    unsigned int n = min(optlen, TCP_CA_NAME_LEN - 1);
    if (sockopt_copy_in(name, optval, n)) return -EFAULT;
    name[n] = '\0';
    lock_sock(sk);
    int err;
    if (optname == TCP_CONGESTION)
      err = tcp_set_congestion_control(sk, name, true, ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN));
    else
      err = tcp_set_ulp(sk, name);
    release_sock(sk);
    return err;
  }
  if (optname == TCP_FASTOPEN_KEY) return set_fastopen_key(sk, optval, optlen);
  if (optlen < sizeof(int)) return -EINVAL;
  int val;
  if (sockopt_copy_in(&val, optval, sizeof(val))) return -EFAULT;
  lock_sock(sk);
  int err = do_tcp_setsockopt(sk, optname, optval, optlen, val);
  release_sock(sk);
  return err;
}

int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level != SOL_TCP_LEVEL) return inet_csk(sk)->af_ops->getsockopt(sk, level, optname, optval, optlen);
  int len;
  if (get_user(len, optlen)) return -EFAULT;
  switch (optname) {
  case TCP_INFO: {
    struct tcp_info info;
    if (len < 0) return -EINVAL;
    tcp_get_info(sk, &info);
    return put_bytes(optval, optlen, len, &info, (int)sizeof(info));
  }
  case TCP_CC_INFO: {
    const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
    u8 info[20] = {};
    int sz = 0, attr;
    if (len < 0) return -EINVAL;
    if (ca && ca->get_info) sz = (int)ca->get_info(sk, ~0u, &attr, info);
    if (sz > (int)sizeof(info)) sz = (int)sizeof(info);
    return put_bytes(optval, optlen, len, info, sz);
  }
  case TCP_CONGESTION: {
    const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
    char name[TCP_CA_NAME_LEN] = {};
    if (len < 0) return -EINVAL;
    if (ca) memcpy(name, ca->name, sizeof(name));
    return put_bytes(optval, optlen, len, name, (int)TCP_CA_NAME_LEN);
  }
  case TCP_ULP: {
    const struct tcp_ulp_ops *ulp = (const struct tcp_ulp_ops *)inet_csk(sk)->ulp_ops;
    if (len < 0) return -EINVAL;
    if (!ulp) return put_user(0, optlen) ? -EFAULT : 0;
    return put_bytes(optval, optlen, len, ulp->name, (int)TCP_ULP_NAME_MAX);
  }
  case TCP_FASTOPEN_KEY: {
    u8 keys[2][TCP_FASTOPEN_KEY_LENGTH];
    if (len < 0) return -EINVAL;
    // The namespace's keys are a secret of the administrator: a socket without keys of its
    // own shows them only to a caller who may set them.
    int count = 0;
    if (READ_ONCE(inet_csk(sk)->accept_queue.fastopenq.ctx) || ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
      count = tcp_fastopen_get_keys(sock_net(sk), inet_csk(sk), keys);
    int err = put_bytes(optval, optlen, len, keys, count * (int)TCP_FASTOPEN_KEY_LENGTH);
    memzero_explicit(keys, sizeof(keys));
    return err;
  }
  case TCP_REPAIR_WINDOW: {
    struct tcp_sock *tp = tcp_sk(sk);
    if (len != (int)sizeof(struct tcp_repair_window)) return -EINVAL;
    if (!tp->repair) return -EPERM;
    struct tcp_repair_window w = {tp->snd_wl1, tp->snd_wnd, tp->max_snd_wnd, tp->rcv_wnd, tp->rcv_wup};
    return put_bytes(optval, optlen, len, &w, (int)sizeof(w));
  }
  case TCP_SAVED_SYN:
    return get_saved_syn(sk, optval, optlen, len);
  case TCP_ZEROCOPY_RECEIVE:
    return tcp_zerocopy_getsockopt(sk, optval, optlen);
  default: {
    int val;
    int err = get_int_value(sk, optname, &val);
    if (err) return err;
    if (len < 0) return -EINVAL;
    return put_bytes(optval, optlen, len, &val, (int)sizeof(val));
  }
  }
}

// ---- setters for kernel users -----------------------------------------------------------------------------------

void tcp_sock_set_cork(struct sock *sk, bool on) {
  lock_sock(sk);
  set_cork_locked(sk, on);
  release_sock(sk);
}
void tcp_sock_set_nodelay(struct sock *sk) {
  lock_sock(sk);
  set_nodelay_locked(sk, 1);
  release_sock(sk);
}
void tcp_sock_set_quickack(struct sock *sk, int val) {
  lock_sock(sk);
  set_quickack_locked(sk, val);
  release_sock(sk);
}
int tcp_sock_set_syncnt(struct sock *sk, int val) {
  lock_sock(sk);
  int err = set_syncnt_locked(sk, val);
  release_sock(sk);
  return err;
}
void tcp_sock_set_user_timeout(struct sock *sk, u32 val) {
  lock_sock(sk);
  inet_csk(sk)->user_timeout = val;
  release_sock(sk);
}
int tcp_sock_set_keepidle_locked(struct sock *sk, int val) { return set_keepidle_locked(sk, val); }
int tcp_sock_set_keepidle(struct sock *sk, int val) {
  lock_sock(sk);
  int err = set_keepidle_locked(sk, val);
  release_sock(sk);
  return err;
}
int tcp_sock_set_keepintvl(struct sock *sk, int val) {
  lock_sock(sk);
  int err = set_keepintvl_locked(sk, val);
  release_sock(sk);
  return err;
}
int tcp_sock_set_keepcnt(struct sock *sk, int val) {
  lock_sock(sk);
  int err = set_keepcnt_locked(sk, val);
  release_sock(sk);
  return err;
}

// ---- connection information -------------------------------------------------------------------------------------

void tcp_get_info(struct sock *sk, struct tcp_info *info) {
  const struct tcp_sock *tp = tcp_sk(sk);
  const struct connection_sock *icsk = inet_csk(sk);
  memset(info, 0, sizeof(*info));
  if (sk->type != SOCK_STREAM) return;
  info->state = READ_ONCE(sk->common.state);
  info->pacing_rate = widen_rate(READ_ONCE(sk->pacing_rate));
  info->max_pacing_rate = widen_rate(READ_ONCE(sk->max_pacing_rate));
  info->reordering = tp->reordering;
  info->snd_cwnd = tp->snd_cwnd;
  if (info->state == TCP_LISTEN) {
    info->unacked = READ_ONCE(sk->ack_backlog);
    info->sacked = READ_ONCE(sk->max_ack_backlog);
    return;
  }
  bool slow = lock_sock_fast(sk);
  u32 now = tcp_now();
  info->ca_state = icsk->ca_state;
  info->retransmits = icsk->retransmits;
  info->probes = icsk->probes_out;
  info->backoff = icsk->backoff;
  if (tp->rx_opt.tstamp_ok) info->options |= TCPI_OPT_TIMESTAMPS;
  if (tp->rx_opt.sack_ok) info->options |= TCPI_OPT_SACK;
  if (tp->rx_opt.wscale_ok) {
    info->options |= TCPI_OPT_WSCALE;
    info->wscale = (u8)(tp->rx_opt.snd_wscale | (tp->rx_opt.rcv_wscale << 4));
  }
  if (tp->ecn_flags & ECN_OK) info->options |= TCPI_OPT_ECN;
  if (tp->ecn_flags & ECN_SEEN) info->options |= TCPI_OPT_ECN_SEEN;
  if (tp->syn_data_acked) info->options |= TCPI_OPT_SYN_DATA;
  info->flags = (u8)(tp->rate_app_limited | (tp->fastopen_client_fail << 1));
  info->rto = ticks_to_us(icsk->rto);
  info->ato = ticks_to_us(icsk->ack_state.ato);
  info->snd_mss = tp->mss_cur;
  info->rcv_mss = icsk->ack_state.rcv_mss;
  info->unacked = tp->packets_out;
  info->sacked = tp->sacked_out;
  info->lost = tp->lost_out;
  info->retrans = tp->retrans_out;
  info->last_data_sent = ticks_to_ms(now - tp->last_data_sent_time);
  info->last_data_recv = ticks_to_ms(now - icsk->ack_state.lrcvtime);
  info->last_ack_recv = ticks_to_ms(now - tp->last_ack_rcvd_time);
  info->pmtu = icsk->pmtu_cookie;
  info->rcv_ssthresh = tp->rcv_ssthresh;
  info->rtt = tp->srtt_us >> 3;
  info->rttvar = tp->mdev_us >> 2;
  info->snd_ssthresh = tp->snd_ssthresh;
  info->advmss = tp->adv_mss;
  info->rcv_rtt = tp->rcv_rtt_est.rtt_us >> 3;
  info->rcv_space = tp->rcvq_space.space;
  info->total_retrans = tp->total_retrans;
  info->bytes_acked = tp->bytes_acked;
  info->bytes_received = tp->bytes_received;
  info->notsent_bytes = max((s32)(tp->write_seq - tp->snd_nxt), 0);
  info->segs_out = tp->segs_out;
  info->segs_in = tp->segs_in;
  info->min_rtt = tp->rtt_min[0].v;
  info->data_segs_in = tp->data_segs_in;
  info->data_segs_out = tp->data_segs_out;
  info->delivery_rate = delivery_rate_of(tp);
  u64 chrono[3];
  chrono_times(tp, chrono);
  info->busy_time = chrono[0] + chrono[1] + chrono[2];
  info->rwnd_limited = chrono[TCP_CHRONO_RWND_LIMITED - 1];
  info->sndbuf_limited = chrono[TCP_CHRONO_SNDBUF_LIMITED - 1];
  info->delivered = tp->delivered;
  info->delivered_ce = tp->delivered_ce;
  info->bytes_sent = tp->bytes_sent;
  info->bytes_retrans = tp->bytes_retrans;
  info->dsack_dups = tp->dsack_count;
  info->reord_seen = tp->reord_seen;
  info->rcv_ooopack = tp->rcv_ooo_packets;
  info->snd_wnd = tp->snd_wnd;
  unlock_sock_fast(sk, slow);
}

// ---- option statistics of transmit timestamps ------------------------------------------------------------------

namespace {
enum : int {
  TCP_NLA_PAD = 0, TCP_NLA_BUSY = 1, TCP_NLA_RWND_LIMITED = 2, TCP_NLA_SNDBUF_LIMITED = 3, TCP_NLA_DATA_SEGS_OUT = 4,
  TCP_NLA_TOTAL_RETRANS = 5, TCP_NLA_PACING_RATE = 6, TCP_NLA_DELIVERY_RATE = 7, TCP_NLA_SND_CWND = 8,
  TCP_NLA_REORDERING = 9, TCP_NLA_MIN_RTT = 10, TCP_NLA_RECUR_RETRANS = 11, TCP_NLA_DELIVERY_RATE_APP_LMT = 12,
  TCP_NLA_SNDQ_SIZE = 13, TCP_NLA_CA_STATE = 14, TCP_NLA_SND_SSTHRESH = 15, TCP_NLA_DELIVERED = 16,
  TCP_NLA_DELIVERED_CE = 17, TCP_NLA_BYTES_SENT = 18, TCP_NLA_BYTES_RETRANS = 19, TCP_NLA_DSACK_DUPS = 20,
  TCP_NLA_REORD_SEEN = 21, TCP_NLA_SRTT = 22, TCP_NLA_TIMEOUT_REHASH = 23, TCP_NLA_BYTES_NOTSENT = 24,
  TCP_NLA_EDT = 25,
};
// Ten 64-bit, eleven 32-bit, one 16-bit and three 8-bit attributes: 240 bytes.
constexpr unsigned int TCP_OPT_STATS_SIZE = 10 * 12 + 11 * 8 + 8 + 3 * 8;
static_assert(TCP_OPT_STATS_SIZE == 240);
} // namespace

struct skbuff *tcp_opt_stats_record(const struct sock *sk, const struct skbuff *orig_skb) {
  const struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *stats = alloc_skb(TCP_OPT_STATS_SIZE, SKB_ATOMIC);
  if (!stats) return nullptr;
  u64 chrono[3];
  chrono_times(tp, chrono);
  nla_put_u64_64bit(stats, TCP_NLA_BUSY, chrono[0] + chrono[1] + chrono[2], TCP_NLA_PAD);
  nla_put_u64_64bit(stats, TCP_NLA_RWND_LIMITED, chrono[TCP_CHRONO_RWND_LIMITED - 1], TCP_NLA_PAD);
  nla_put_u64_64bit(stats, TCP_NLA_SNDBUF_LIMITED, chrono[TCP_CHRONO_SNDBUF_LIMITED - 1], TCP_NLA_PAD);
  nla_put_u64_64bit(stats, TCP_NLA_DATA_SEGS_OUT, tp->data_segs_out, TCP_NLA_PAD);
  nla_put_u64_64bit(stats, TCP_NLA_TOTAL_RETRANS, tp->total_retrans, TCP_NLA_PAD);
  nla_put_u64_64bit(stats, TCP_NLA_PACING_RATE, widen_rate(READ_ONCE(sk->pacing_rate)), TCP_NLA_PAD);
  nla_put_u64_64bit(stats, TCP_NLA_DELIVERY_RATE, delivery_rate_of(tp), TCP_NLA_PAD);
  nla_put_u32(stats, TCP_NLA_SND_CWND, tp->snd_cwnd);
  nla_put_u32(stats, TCP_NLA_REORDERING, tp->reordering);
  nla_put_u32(stats, TCP_NLA_MIN_RTT, tp->rtt_min[0].v);
  nla_put_u8(stats, TCP_NLA_RECUR_RETRANS, inet_csk(sk)->retransmits);
  nla_put_u8(stats, TCP_NLA_DELIVERY_RATE_APP_LMT, tp->rate_app_limited);
  nla_put_u32(stats, TCP_NLA_SND_SSTHRESH, tp->snd_ssthresh);
  nla_put_u32(stats, TCP_NLA_DELIVERED, tp->delivered);
  nla_put_u32(stats, TCP_NLA_DELIVERED_CE, tp->delivered_ce);
  nla_put_u32(stats, TCP_NLA_SNDQ_SIZE, tp->write_seq - tp->snd_una);
  nla_put_u8(stats, TCP_NLA_CA_STATE, inet_csk(sk)->ca_state);
  nla_put_u64_64bit(stats, TCP_NLA_BYTES_SENT, tp->bytes_sent, TCP_NLA_PAD);
  nla_put_u64_64bit(stats, TCP_NLA_BYTES_RETRANS, tp->bytes_retrans, TCP_NLA_PAD);
  nla_put_u32(stats, TCP_NLA_DSACK_DUPS, tp->dsack_count);
  nla_put_u32(stats, TCP_NLA_REORD_SEEN, tp->reord_seen);
  nla_put_u32(stats, TCP_NLA_SRTT, tp->srtt_us >> 3);
  nla_put_u16(stats, TCP_NLA_TIMEOUT_REHASH, tp->timeout_rehash);
  nla_put_u32(stats, TCP_NLA_BYTES_NOTSENT, (u32)max((s32)(tp->write_seq - tp->snd_nxt), 0));
  nla_put_u64_64bit(stats, TCP_NLA_EDT, orig_skb->timestamp, TCP_NLA_PAD);
  return stats;
}
