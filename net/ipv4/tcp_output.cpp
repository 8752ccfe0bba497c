// TCP segments on the wire: the option blocks in their fixed order, the
// option sets of SYN and later segments, segment counting, the single
// transmit routine and the work deferred while the user owns the socket.
#include "net/tcp.h"
#include "af_inet_internal.h"
#include "net/dst.h"
#include "net/netdevice.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "nolvo/timekeeping.h"

namespace {

// The advertised-MSS route metric (metrics are numbered from 1).
constexpr int METRIC_ADVMSS = 8;

u8 *put16(u8 *p, u16 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
  return p + 2;
}
u8 *put32(u8 *p, u32 v) {
  p = put16(p, (u16)(v >> 16));
  return put16(p, (u16)v);
}

// Milliseconds of the TCP clock: the timestamp option's unit.
u32 tcp_ms_stamp(u64 ns) { return (u32)div_u64(ns, 1000000); }

} // namespace

void tcp_write_options(u8 *ptr, struct tcp_sock *tp, struct tcp_option_set *opts) {
  u16 options = opts->options;
  if (opts->mss) {
    *ptr++ = 2;
    *ptr++ = 4;
    ptr = put16(ptr, opts->mss);
  }
  if (options & OPT_TIMESTAMP) {
    if (options & OPT_SACK_PERM) {
      // SACK-permitted shares the timestamps' padding.
      *ptr++ = 4;
      *ptr++ = 2;
      options &= (u16)~OPT_SACK_PERM;
    } else {
      *ptr++ = 1;
      *ptr++ = 1;
    }
    *ptr++ = 8;
    *ptr++ = 10;
    ptr = put32(ptr, opts->tsval);
    ptr = put32(ptr, opts->tsecr);
  }
  if (options & OPT_SACK_PERM) {
    *ptr++ = 1;
    *ptr++ = 1;
    *ptr++ = 4;
    *ptr++ = 2;
  }
  if (options & OPT_WSCALE) {
    *ptr++ = 1;
    *ptr++ = 3;
    *ptr++ = 3;
    *ptr++ = opts->ws;
  }
  if (opts->num_sack_blocks && tp) {
    const struct tcp_sack_block *sp = tp->rx_opt.dsack ? &tp->dsack_block : tp->sack_blocks;
    *ptr++ = 1;
    *ptr++ = 1;
    *ptr++ = 5;
    *ptr++ = (u8)(2 + 8 * opts->num_sack_blocks);
    for (unsigned int i = 0; i < opts->num_sack_blocks; i++) {
      ptr = put32(ptr, sp[i].start_seq);
      ptr = put32(ptr, sp[i].end_seq);
    }
    tp->rx_opt.dsack = 0;
  }
  if ((options & OPT_FASTOPEN) && opts->fastopen_cookie) {
    const struct fastopen_cookie *foc = opts->fastopen_cookie;
    unsigned int len;
    if (foc->exp) {
      len = 4 + (unsigned int)foc->len;
      *ptr++ = 254;
      *ptr++ = (u8)len;
      *ptr++ = 0xF9;
      *ptr++ = 0x89;
    } else {
      len = 2 + (unsigned int)foc->len;
      *ptr++ = 34;
      *ptr++ = (u8)len;
    }
    for (int i = 0; i < foc->len; i++) *ptr++ = foc->val[i];
    if ((len & 3) == 2) {
      *ptr++ = 1;
      *ptr++ = 1;
    }
  }
}

unsigned int tcp_syn_option_set(struct sock *sk, struct skbuff *skb, struct tcp_option_set *opts) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  unsigned int remaining = MAX_TCP_OPTION_SPACE;
  *opts = {};
  struct route_dst *dst = sk->dst_cache;
  if (dst) {
    u32 advmss = dst_metrics_ptr(dst)[METRIC_ADVMSS - 1];
    if (!advmss && dst->ops && dst->ops->default_advmss) advmss = dst->ops->default_advmss(dst);
    if (advmss && advmss < tp->adv_mss) tp->adv_mss = (u16)advmss;
  }
  opts->mss = tp->adv_mss;
  remaining -= 4;
  if (tn->tcp_timestamps) {
    opts->options |= OPT_TIMESTAMP;
    opts->tsval = tcp_ms_stamp(tp->clock_cache_ns) + tp->ts_offset;
    opts->tsecr = tp->rx_opt.ts_recent;
    remaining -= 12;
  }
  if (tn->tcp_window_scaling) {
    opts->ws = tp->rx_opt.rcv_wscale;
    opts->options |= OPT_WSCALE;
    remaining -= 4;
  }
  if (tn->tcp_sack) {
    opts->options |= OPT_SACK_PERM;
    if (!(opts->options & OPT_TIMESTAMP)) remaining -= 4;
  }
  // Smallest form: no Fast Open request exists before client Fast Open brings it, so no cookie is offered.
  return MAX_TCP_OPTION_SPACE - remaining;
}

unsigned int tcp_established_option_set(struct sock *sk, struct skbuff *skb, struct tcp_option_set *opts) {
  struct tcp_sock *tp = tcp_sk(sk);
  unsigned int size = 0;
  *opts = {};
  if (tp->rx_opt.tstamp_ok) {
    opts->options |= OPT_TIMESTAMP;
    opts->tsval = tcp_ms_stamp(skb ? (u64)skb->timestamp : tp->clock_cache_ns) + tp->ts_offset;
    opts->tsecr = tp->rx_opt.ts_recent;
    size += 12;
  }
  unsigned int eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
  if (eff_sacks) {
    unsigned int remaining = MAX_TCP_OPTION_SPACE - size;
    opts->num_sack_blocks = (u8)min(eff_sacks, (remaining - 4) / 8);
    size += 4 + 8 * opts->num_sack_blocks;
  }
  // Smallest form: no header-option program reserves space before BPF socket operations exist.
  return size;
}

// ---- segment counting ----

void tcp_set_segment_count(struct skbuff *skb, unsigned int mss_now) {
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  if (skb->len <= mss_now) {
    cb->tcp_gso_segs = 1;
    cb->tcp_gso_size = 0;
  } else {
    cb->tcp_gso_segs = (u16)((skb->len + mss_now - 1) / mss_now);
    cb->tcp_gso_size = (u16)mss_now;
  }
}

int tcp_init_segment_count(struct skbuff *skb, unsigned int mss_now) {
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  if (!cb->tcp_gso_segs || (cb->tcp_gso_segs > 1 && cb->tcp_gso_size != mss_now)) tcp_set_segment_count(skb, mss_now);
  return cb->tcp_gso_segs;
}

void tcp_mstamp_refresh(struct tcp_sock *tp) {
  u64 ns = (u64)ktime_get();
  tp->clock_cache_ns = ns;
  tp->mstamp_us = div_u64(ns, 1000);
}

// ---- transmission ----

int tcp_transmit_segment(struct sock *sk, struct skbuff *skb, bool clone_it, gfp_t gfp, u32 rcv_nxt) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  struct inet_sock *inet = inet_sk(sk);
  if (tp->next_departure_ns < tp->clock_cache_ns) tp->next_departure_ns = tp->clock_cache_ns;
  skb->timestamp = (s64)tp->next_departure_ns;
  struct tcp_segment_cb *tcb = TCP_SKB_CB(skb);
  if (clone_it) {
    struct skbuff *copy = skb_cloned(skb) ? pskb_copy(skb, gfp) : skb_clone(skb, gfp);
    if (!copy) return -ENOBUFS;
    copy->dev = nullptr;
    skb = copy;
    tcb = TCP_SKB_CB(skb);
  }
  struct tcp_option_set opts;
  unsigned int opt_size;
  if (tcb->tcp_flags & TCPHDR_SYN) {
    opt_size = tcp_syn_option_set(sk, skb, &opts);
  } else {
    opt_size = tcp_established_option_set(sk, skb, &opts);
    // A burst of several segments is flushed at once by the receiver.
    if (tcb->tcp_gso_segs > 1) tcb->tcp_flags |= TCPHDR_PSH;
  }
  unsigned int header_size = opt_size + 20;
  auto *th = (struct tcp_header *)skb_push(skb, header_size);
  skb_reset_transport_header(skb);
  // Pure ACKs take the plain release and never count against the small-queue limit.
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = skb->true_size == 2 ? sock_wfree : tcp_tx_buffer_free;
  if (sk->tx_hash) {
    skb->hash = sk->tx_hash;
    skb->hash_is_l4 = 1;
    skb->hash_is_sw = 0;
  }
  refcount_add((int)skb->true_size, &sk->send_mem);
  th->source = inet->sport;
  th->dest = inet_dport(sk);
  th->seq = tcp_swab32(tcb->seq);
  th->ack_seq = tcp_swab32(rcv_nxt);
  th->doff_res = (u8)((header_size >> 2) << 4);
  th->flags = tcb->tcp_flags;
  th->check = 0;
  th->urg_ptr = 0;
  if (tp->snd_up != tp->snd_una && (s32)(tcb->seq - tp->snd_up) < 0) {
    if ((s32)(tp->snd_up - (tcb->seq + 0x10000)) < 0) {
      th->urg_ptr = tcp_swab16((u16)(tp->snd_up - tcb->seq));
      th->flags |= TCPHDR_URG;
    } else if ((s32)(tcb->seq + 0xFFFF - tp->snd_nxt) > 0) {
      th->urg_ptr = tcp_swab16(0xFFFF);
      th->flags |= TCPHDR_URG;
    }
  }
  tcp_write_options((u8 *)(th + 1), tp, &opts);
  if (tcb->tcp_flags & TCPHDR_SYN) {
    // A SYN's window is never scaled.
    th->window = tcp_swab16((u16)min(tp->rcv_wnd, 65535u));
  } else {
    // Smallest form: the window offered is the current one until send scheduling and windows bring tcp_select_window.
    th->window = tcp_swab16((u16)min(tp->rcv_wnd >> tp->rx_opt.rcv_wscale, 65535u));
  }
  if (icsk->af_ops && icsk->af_ops->send_check) icsk->af_ops->send_check(sk, skb);
  if (tcb->tcp_flags & TCPHDR_ACK) {
    if (rcv_nxt == tp->rcv_nxt) {
      icsk->ack_state.ack_pending = 0;
      icsk->ack_state.ack_retry = 0;
    }
  }
  unsigned int segs = tcb->tcp_gso_segs ? tcb->tcp_gso_segs : 1;
  if (skb->len != header_size) {
    tp->last_data_sent_time = (u32)jiffies;
    tp->data_segs_out += segs;
    tp->bytes_sent += skb->len - header_size;
  }
  // Retransmissions are not counted as segments out.
  if ((s32)(tcb->end_seq - tp->snd_nxt) > 0 || tcb->seq == tcb->end_seq)
    inet_net_defaults(sock_net(sk))->mib.tcp[TCP_MIB_OUTSEGS] += segs;
  tp->segs_out += segs;
  // The IP layer's per-packet parameters live in the first 24 bytes from here on.
  __builtin_memset(skb->control_block, 0, 24);
  int err = -ENETUNREACH;
  if (icsk->af_ops && icsk->af_ops->queue_xmit) err = icsk->af_ops->queue_xmit(sk, skb, &inet->cork.fl);
  else kfree_skb(skb);
  // Smallest form: a congestion notice from the local queue does not enter CWR until loss recovery brings tcp_enter_cwr.
  if (err == 2) err = 0;
  return err;
}
