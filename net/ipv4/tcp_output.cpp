// TCP segments on the wire: the option blocks in their fixed order, the
// option sets of SYN and later segments, segment counting, the single
// transmit routine with its ECN marks, the cutting, trimming and merging
// of queued buffers, and the work deferred while the user owns the socket.
#include "net/tcp_recovery.h"
#include "net/tcp.h"
#include "net/tcp_cong.h"
#include "af_inet_internal.h"
#include "net/dst.h"
#include "net/ipv6_sock.h"
#include "net/netdevice.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "nolvo/memcontrol.h"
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

// ECN marks of a segment after the SYN: new data is ECN-capable and carries
// the CWR a window reduction queued; ECE is echoed until the peer's CWR.
void tcp_ecn_send(struct sock *sk, struct skbuff *skb, struct tcp_header *th, unsigned int header_size) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!(tp->ecn_flags & ECN_OK)) return;
  if (skb->len != header_size && !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
    tcp_set_ect(sk, true);
    if (tp->ecn_flags & ECN_QUEUE_CWR) {
      tp->ecn_flags &= (u8)~ECN_QUEUE_CWR;
      th->flags |= TCPHDR_CWR;
      skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
    }
  } else {
    const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
    if (!(ca && (ca->flags & TCP_CONG_NEEDS_ECN))) tcp_set_ect(sk, false);
  }
  if (tp->ecn_flags & ECN_DEMAND_CWR) th->flags |= TCPHDR_ECE;
}

} // namespace

// The ECN field of the socket's IPv4 TOS and, with IPv6 state, traffic
// class: ECT(0), or both bits clear.
void tcp_set_ect(struct sock *sk, bool ect) {
  struct inet_sock *inet = inet_sk(sk);
  const u8 bits = ect ? INET_ECN_ECT_0 : 0;
  inet->tos = (u8)((inet->tos & ~INET_ECN_MASK) | bits);
  if (inet->pinet6) {
    auto *np = (struct ipv6_sock_info *)inet->pinet6;
    np->tx_tclass = (u8)((np->tx_tclass & ~INET_ECN_MASK) | bits);
  }
}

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
    opts->tsval = tcp_ms_stamp(skb ? (u64)skb->timestamp : tp->clock_cache_ns) + tp->ts_offset;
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
  // A Fast Open connect offers its cookie, or asks for one.
  auto *fo = (struct tcp_fastopen_request *)tp->fastopen_req;
  if (fo && fo->cookie.len >= 0) {
    unsigned int need = fo->cookie.exp ? 4 + (unsigned int)fo->cookie.len : 2 + (unsigned int)fo->cookie.len;
    need = (need + 3) & ~3u;
    if (remaining >= need) {
      opts->options |= OPT_FASTOPEN;
      opts->fastopen_cookie = &fo->cookie;
      remaining -= need;
      tp->syn_fastopen = 1;
      tp->syn_fastopen_exp = fo->cookie.exp ? 1 : 0;
    }
  }
  opts->bpf_opt_len = (u8)tcp_bpf_hdr_opt_reserve(sk, skb, nullptr, remaining);
  remaining -= opts->bpf_opt_len;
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
  opts->bpf_opt_len = (u8)tcp_bpf_hdr_opt_reserve(sk, skb, nullptr, MAX_TCP_OPTION_SPACE - size);
  return size + opts->bpf_opt_len;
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
  // The pacing credit of an idle connection counts from the last departure.
  const u64 prior_wstamp = tp->next_departure_ns;
  if (tp->next_departure_ns < tp->clock_cache_ns) tp->next_departure_ns = tp->clock_cache_ns;
  skb->timestamp = (s64)tp->next_departure_ns;
  struct tcp_segment_cb *tcb = TCP_SKB_CB(skb);
  struct skbuff *queued = nullptr;
  if (clone_it) {
    // What this transmission finds in flight, for the rate sample of its ACK.
    tcb->header.tx.in_flight = (tcb->end_seq - tp->snd_una) & 0x3FFFFFFF;
    // The sent-time link is the queued buffer's own: the copy starts off every list.
    struct list_head anchor = skb->tcp_anchor;
    skb->tcp_anchor = {nullptr, nullptr};
    struct skbuff *copy = skb_cloned(skb) ? pskb_copy(skb, gfp) : skb_clone(skb, gfp);
    skb->tcp_anchor = anchor;
    if (!copy) return -ENOBUFS;
    queued = skb;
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
  // Little of the socket's data is below TCP: the packet may take another transmit queue.
  skb->queue_change_ok = refcount_read(&sk->send_mem) - 1 < 449;
  skb->from_reserves = 0;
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
  // Forward progress seen on the connection confirms the route's neighbour.
  skb->neigh_confirm_pending = READ_ONCE(sk->dst_pending_confirm) ? 1 : 0;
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
  // The family's segmentation kind, so that a device without it has the
  // burst cut in software.
  skb_shinfo(skb)->gso_type = sk->gso_type;
  if (tcb->tcp_flags & TCPHDR_SYN) {
    // A SYN's window is never scaled.
    th->window = tcp_swab16((u16)min(tp->rcv_wnd, 65535u));
  } else {
    th->window = tcp_swab16(tcp_select_window(sk));
    tcp_ecn_send(sk, skb, th, header_size);
  }
  // The header-option programs see the finished header.
  if (opts.bpf_opt_len)
    tcp_bpf_hdr_opt_write(sk, skb, nullptr, (u8 *)th + header_size - opts.bpf_opt_len, opts.bpf_opt_len);
  if (icsk->af_ops && icsk->af_ops->send_check) icsk->af_ops->send_check(sk, skb);
  unsigned int segs = tcb->tcp_gso_segs ? tcb->tcp_gso_segs : 1;
  if (tcb->tcp_flags & TCPHDR_ACK) tcp_event_ack_sent(sk, segs, rcv_nxt);
  if (skb->len != header_size) {
    const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
    if (!tcp_packets_in_flight(tp) && ca && ca->cwnd_event) ca->cwnd_event(sk, CA_EVENT_TX_START);
    if ((u32)jiffies - icsk->ack_state.lrcvtime < icsk->ack_state.ato) icsk->ack_state.pingpong = 1;
    tp->last_data_sent_time = (u32)jiffies;
    tp->data_segs_out += segs;
    tp->bytes_sent += skb->len - header_size;
  }
  // Retransmissions are not counted as segments out.
  if ((s32)(tcb->end_seq - tp->snd_nxt) > 0 || tcb->seq == tcb->end_seq)
    inet_net_defaults(sock_net(sk))->mib.tcp[TCP_MIB_OUTSEGS] += segs;
  tp->segs_out += segs;
  skb_shinfo(skb)->gso_segs = (u16)segs;
  skb_shinfo(skb)->gso_size = tcb->tcp_gso_size;
  // The IP layer's per-packet parameters live in the first 24 bytes from here on.
  __builtin_memset(skb->control_block, 0, 24);
  if (tcp_tx_delay_enabled && tp->tx_delay_us) skb->timestamp += (s64)tp->tx_delay_us * 1000;
  int err = -ENETUNREACH;
  if (icsk->af_ops && icsk->af_ops->queue_xmit) err = icsk->af_ops->queue_xmit(sk, skb, &inet->cork.fl);
  else kfree_skb(skb);
  // The local queue noted congestion: the window shrinks as for an ECN echo.
  if (err > 0) tcp_enter_cwr(sk);
  if (err == 2) err = 0;
  if (!err && queued) {
    tcp_update_after_send(sk, queued, prior_wstamp);
    tcp_rate_stamp_sent(sk, queued);
  }
  return err;
}

// ---- the send queues ----

void tcp_update_after_send(struct sock *sk, struct skbuff *skb, u64 prior_wstamp) {
  struct tcp_sock *tp = tcp_sk(sk);
  u32 rate = READ_ONCE(sk->pacing_rate);
  if (sk->pacing_status != 0 && rate != 0 && rate != ~0u && tp->data_segs_out >= 10) {
    u64 len_ns = div_u64((u64)skb->len * 1000000000ull, rate);
    u64 credit = tp->next_departure_ns - prior_wstamp;
    len_ns -= min(len_ns / 2, credit);
    tp->next_departure_ns += len_ns;
  }
  if (skb->tcp_anchor.next) list_del(&skb->tcp_anchor);
  list_add_tail(&skb->tcp_anchor, &tp->sent_time_list);
}

void tcp_wmem_free_skb(struct sock *sk, struct skbuff *skb) {
  sk->queued_send -= (int)skb->true_size;
  sk_mem_uncharge(sk, (int)skb->true_size);
  // Kept for the next send when "tcp_tx_skb_cache" is on, else freed.
  tcp_tx_skb_cache_put(sk, skb);
}

void tcp_rtx_queue_unlink(struct skbuff *skb, struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (skb->tcp_anchor.next) list_del(&skb->tcp_anchor);
  skb->tcp_anchor = {nullptr, nullptr};
  rb_erase(&skb->tree_node, &sk->rtx_queue);
  if (tp->highest_sack == skb) tp->highest_sack = nullptr;
  if (tp->lost_skb_hint == skb) tp->lost_skb_hint = nullptr;
  if (tp->retransmit_skb_hint == skb) tp->retransmit_skb_hint = nullptr;
}

void tcp_rtx_queue_unlink_and_free(struct skbuff *skb, struct sock *sk) {
  tcp_rtx_queue_unlink(skb, sk);
  tcp_wmem_free_skb(sk, skb);
}

// Every queued buffer goes: the unsent ones and the sent, unacknowledged ones.
void tcp_write_queue_purge(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *skb;
  tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
  while ((skb = __skb_dequeue(&sk->write_queue))) {
    skb->tcp_anchor = {nullptr, nullptr};
    tcp_wmem_free_skb(sk, skb);
  }
  while ((skb = tcp_rtx_queue_head(sk))) tcp_rtx_queue_unlink_and_free(skb, sk);
  if (sk->tx_skb_cache) {
    __kfree_skb(sk->tx_skb_cache);
    sk->tx_skb_cache = nullptr;
  }
  INIT_LIST_HEAD(&tp->sent_time_list);
  // What the buffers held goes back to the pool, not only to the socket.
  sk_mem_reclaim(sk);
  tp->highest_sack = tp->lost_skb_hint = tp->retransmit_skb_hint = nullptr;
  tp->packets_out = 0;
  inet_csk(sk)->backoff = 0;
}

void tcp_advance_send_head(struct sock *sk, struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  unsigned int prior_packets = tp->packets_out;
  tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
  __skb_unlink(skb, &sk->write_queue);
  tcp_seq_tree_insert(&sk->rtx_queue, skb);
  if (!tp->highest_sack) tp->highest_sack = skb;
  tp->packets_out += (u32)tcp_skb_pcount(skb);
  // Event 5: the loss probe.
  if (!prior_packets || inet_csk(sk)->pending_event == 5) tcp_rto_rearm(sk);
  inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_TCPORIGDATASENT] += (unsigned long)tcp_skb_pcount(skb);
  tcp_check_write_space(sk);
}

void tcp_forced_mem_charge(struct sock *sk, int size) {
  if (!sk_has_account(sk)) return;
  int amt = sk_mem_pages(size);
  sk->prepaid_mem += amt * SK_MEM_QUANTUM;
  atomic_long_add(amt, sk->common.proto->memory_allocated);
  // The socket's memory group pays too, beyond its limit if need be: the
  // reclaim that gives these pages back uncharges the group.
  if (READ_ONCE(memcg_sockets_enabled_key) && sk->memcg) memcg_socket_charge(sk->memcg, (unsigned int)amt);
}

void tcp_adjust_packet_count(struct sock *sk, const struct skbuff *skb, int decr) {
  struct tcp_sock *tp = tcp_sk(sk);
  u8 sacked = TCP_SKB_CB(skb)->sacked;
  tp->packets_out -= (u32)decr;
  if (sacked & SEG_SACKED) tp->sacked_out -= (u32)decr;
  if (sacked & SEG_RETRANS) tp->retrans_out -= (u32)decr;
  if (sacked & SEG_LOST) tp->lost_out -= (u32)decr;
  // Without SACK the duplicate-ACK count stands in for sacked_out.
  if (!tp->rx_opt.sack_ok && decr > 0 && tp->sacked_out) tp->sacked_out -= min(tp->sacked_out, (u32)decr);
  if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
      (sacked & SEG_SACKED))
    tp->lost_cnt_hint -= decr;
  BUG_ON(tp->sacked_out + tp->lost_out > tp->packets_out);
}

void tcp_merge_tx_tstamp(struct skbuff *to, const struct skbuff *from) {
  const struct shinfo *fsh = skb_shinfo(from);
  const struct tcp_segment_cb *fcb = TCP_SKB_CB(from);
  // An ACK timestamp may be asked for without any other stamp flag.
  if (!fcb->txstamp_ack && !(fsh->txflags & SKBTX_ANY_TSTAMP)) return;
  struct shinfo *tsh = skb_shinfo(to);
  tsh->txflags |= fsh->txflags & SKBTX_ANY_TSTAMP;
  tsh->tx_ts_key = fsh->tx_ts_key;
  TCP_SKB_CB(to)->txstamp_ack |= fcb->txstamp_ack;
}

namespace {

// A buffer about to be changed gets a header of its own when its data is shared with a clone in flight.
int tcp_unclone(struct skbuff *skb, gfp_t gfp) {
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, gfp)) return -ENOMEM;
  return 0;
}

// A new queue buffer with `size` bytes of linear room behind the header room, its memory charged by force.
struct skbuff *tcp_alloc_forced(struct sock *sk, unsigned int size, gfp_t gfp) {
  struct skbuff *skb = alloc_skb_fclone(size + MAX_TCP_HEADER, gfp);
  if (!skb) return nullptr;
  tcp_forced_mem_charge(sk, (int)skb->true_size);
  skb_reserve(skb, MAX_TCP_HEADER);
  __builtin_memset(skb->control_block, 0, sizeof(skb->control_block));
  return skb;
}

// A transmit-timestamp request (an ACK stamp alone too) follows the byte
// it was made for into the second part of a cut buffer.
void fragment_tx_tstamp(struct skbuff *skb, struct skbuff *buff) {
  struct shinfo *sh = skb_shinfo(skb), *nsh = skb_shinfo(buff);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(buff);
  if (!cb->txstamp_ack && !(sh->txflags & SKBTX_ANY_TSTAMP)) return;
  if (before(sh->tx_ts_key, ncb->seq)) return;
  nsh->txflags |= sh->txflags & SKBTX_ANY_TSTAMP;
  sh->txflags &= (u8)~SKBTX_ANY_TSTAMP;
  nsh->tx_ts_key = sh->tx_ts_key;
  sh->tx_ts_key = 0;
  ncb->txstamp_ack = cb->txstamp_ack;
  cb->txstamp_ack = 0;
}

void tcp_insert_after(struct sock *sk, int queue, struct skbuff *skb, struct skbuff *buff) {
  if (queue == 0) {
    __skb_queue_after(&sk->write_queue, skb, buff);
  } else {
    tcp_seq_tree_insert(&sk->rtx_queue, buff);
    // A buffer SACKed or found lost has left the sent-time list; so does its tail.
    if (skb->tcp_anchor.next)
      list_add(&buff->tcp_anchor, &skb->tcp_anchor);
    else
      buff->tcp_anchor = {nullptr, nullptr};
  }
}

} // namespace

int tcp_fragment(struct sock *sk, int queue, struct skbuff *skb, u32 len, unsigned int mss_now, gfp_t gfp) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (WARN_ON(len > skb->len)) return -EINVAL;
  int nsize = (int)skb_headlen(skb) - (int)len;
  if (nsize < 0) nsize = 0;
  // A retransmit queue grown far beyond the send buffer is not cut further in its middle.
  if (queue == 1 && (u32)sk->queued_send >> 1 > (u32)sk->send_buf + 131968u && skb != tcp_rtx_queue_head(sk) &&
      skb != tcp_rtx_queue_tail(sk)) {
    inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_TCPWQUEUETOOBIG]++;
    return -ENOMEM;
  }
  if (tcp_unclone(skb, gfp)) return -ENOMEM;
  struct skbuff *buff = tcp_alloc_forced(sk, (unsigned int)nsize, gfp);
  if (!buff) return -ENOMEM;
  sk->queued_send += (int)buff->true_size;
  sk_mem_charge(sk, (int)buff->true_size);
  int nlen = (int)skb->len - (int)len - nsize;
  buff->true_size += (unsigned int)nlen;
  skb->true_size -= (unsigned int)nlen;

  struct tcp_segment_cb *cb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(buff);
  ncb->seq = cb->seq + len;
  ncb->end_seq = cb->end_seq;
  cb->end_seq = ncb->seq;
  u8 flags = cb->tcp_flags;
  cb->tcp_flags = (u8)(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
  ncb->tcp_flags = flags;
  ncb->sacked = cb->sacked;
  ncb->eor = cb->eor;
  cb->eor = 0;
  skb_split(skb, buff, len);
  buff->ip_summed = CHECKSUM_PARTIAL;
  buff->timestamp = skb->timestamp;
  fragment_tx_tstamp(skb, buff);
  int old_factor = tcp_skb_pcount(skb);
  tcp_set_segment_count(skb, mss_now);
  tcp_set_segment_count(buff, mss_now);
  ncb->header.tx = cb->header.tx;
  // Sent already: the counts follow the new segment counts.
  if (!before(tp->snd_nxt, ncb->end_seq)) {
    int diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);
    if (diff) tcp_adjust_packet_count(sk, skb, diff);
  }
  tcp_insert_after(sk, queue, skb, buff);
  return 0;
}

// The write-queue cut of a buffer whose payload is all in pages: the new
// buffer has no linear part and has never been sent.
int tcp_fragment_paged(struct sock *sk, struct skbuff *skb, u32 len, unsigned int mss_now, gfp_t gfp) {
  if (skb->len != skb->paged_len) return tcp_fragment(sk, 0, skb, len, mss_now, gfp);
  if (tcp_unclone(skb, gfp)) return -ENOMEM;
  struct skbuff *buff = tcp_alloc_forced(sk, 0, gfp);
  if (!buff) return -ENOMEM;
  sk->queued_send += (int)buff->true_size;
  sk_mem_charge(sk, (int)buff->true_size);
  u32 nlen = skb->len - len;
  buff->true_size += nlen;
  skb->true_size -= nlen;
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(buff);
  ncb->seq = cb->seq + len;
  ncb->end_seq = cb->end_seq;
  cb->end_seq = ncb->seq;
  u8 flags = cb->tcp_flags;
  cb->tcp_flags = (u8)(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
  ncb->tcp_flags = flags;
  ncb->sacked = 0;
  ncb->eor = cb->eor;
  cb->eor = 0;
  skb_split(skb, buff, len);
  buff->ip_summed = CHECKSUM_PARTIAL;
  buff->timestamp = skb->timestamp;
  fragment_tx_tstamp(skb, buff);
  tcp_set_segment_count(skb, mss_now);
  tcp_set_segment_count(buff, mss_now);
  __skb_queue_after(&sk->write_queue, skb, buff);
  return 0;
}

int tcp_trim_segment_head(struct sock *sk, struct skbuff *skb, u32 len) {
  if (tcp_unclone(skb, GFP_ATOMIC)) return -ENOMEM;
  u32 eat = min(len, skb_headlen(skb));
  u32 linear = eat;
  if (eat) __skb_pull(skb, eat);
  eat = len - eat;
  if (eat) {
    struct shinfo *sh = skb_shinfo(skb);
    unsigned int k = 0;
    for (unsigned int i = 0; i < sh->nr_frags; i++) {
      u32 size = sh->frags[i].size;
      if (size <= eat) {
        skb_frag_unref(skb, i);
        eat -= size;
      } else {
        sh->frags[k] = sh->frags[i];
        if (eat) {
          sh->frags[k].offset += eat;
          sh->frags[k].size -= eat;
          eat = 0;
        }
        k++;
      }
    }
    sh->nr_frags = (u8)k;
    skb->paged_len -= len - linear;
    skb->len -= len - linear;
  }
  TCP_SKB_CB(skb)->seq += len;
  skb->ip_summed = CHECKSUM_PARTIAL;
  if (linear) {
    skb->true_size -= linear;
    sk->queued_send -= (int)linear;
    sk_mem_uncharge(sk, (int)linear);
  }
  if (tcp_skb_pcount(skb) > 1) tcp_set_segment_count(skb, tcp_skb_mss(skb));
  return 0;
}

// ---- chronographs and the window after idle ----

void tcp_chrono_start(struct sock *sk, int type) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (type <= tp->chrono_type) return;
  u32 now = (u32)jiffies;
  if (tp->chrono_type > TCP_CHRONO_UNSPEC) tp->chrono_stat[tp->chrono_type - 1] += now - tp->chrono_start;
  tp->chrono_start = now;
  tp->chrono_type = (u8)type;
}

void tcp_chrono_stop(struct sock *sk, int type) {
  struct tcp_sock *tp = tcp_sk(sk);
  u32 now = (u32)jiffies;
  auto set = [&](int t) {
    if (tp->chrono_type > TCP_CHRONO_UNSPEC) tp->chrono_stat[tp->chrono_type - 1] += now - tp->chrono_start;
    tp->chrono_start = now;
    tp->chrono_type = (u8)t;
  };
  if (tcp_rtx_and_write_queues_empty(sk))
    set(TCP_CHRONO_UNSPEC);
  else if (type == tp->chrono_type)
    set(TCP_CHRONO_BUSY);
}

void tcp_cwnd_restart(struct sock *sk, s32 delta) {
  struct tcp_sock *tp = tcp_sk(sk);
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  if (ca && ca->cwnd_event) ca->cwnd_event(sk, CA_EVENT_CWND_RESTART);
  u8 state = inet_csk(sk)->ca_state;
  if (state != TCP_CA_CWR && state != TCP_CA_RECOVERY)
    tp->snd_ssthresh = max(tp->snd_ssthresh, (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2));
  u32 restart = min(tcp_initial_cwnd(tp, ((const struct sock *)tp)->dst_cache), tp->snd_cwnd);
  u32 cwnd = tp->snd_cwnd;
  u32 rto = inet_csk(sk)->rto;
  while ((delta -= (s32)rto) > 0 && cwnd > restart) cwnd >>= 1;
  tp->snd_cwnd = max(cwnd, restart);
  tp->snd_cwnd_stamp = (u32)jiffies;
  tp->snd_cwnd_used = 0;
}
