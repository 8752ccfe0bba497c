// Probes that make a silent peer answer (zero-window and keepalive
// probes, with the zero-window probe's back-off) and the SYN-ACK of a
// simultaneous open, made from our own SYN.
#include "net/tcp_cong.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "tcp_input_internal.h"

int tcp_fragment_paged(struct sock *sk, struct skbuff *skb, u32 len, unsigned int mss_now, gfp_t gfp);

int tcp_write_wakeup(struct sock *sk, unsigned int statistic) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (sk->common.state == TCP_CLOSE) return -1;
  struct skbuff *skb = tcp_send_head(sk);
  if (skb && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
    // What the window still takes of the next unsent buffer goes as the probe.
    struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
    const unsigned int mss = tcp_current_mss(sk);
    unsigned int seg_size = tcp_wnd_end(tp) - cb->seq;
    if (before(tp->pushed_seq, cb->end_seq)) tp->pushed_seq = cb->end_seq;
    if (seg_size < cb->end_seq - cb->seq || skb->len > mss) {
      seg_size = min(seg_size, mss);
      cb->tcp_flags |= TCPHDR_PSH;
      if (tcp_fragment_paged(sk, skb, seg_size, mss, GFP_ATOMIC)) return -1;
    } else if (!tcp_skb_pcount(skb)) {
      tcp_set_segment_count(skb, mss);
    }
    cb->tcp_flags |= TCPHDR_PSH;
    int err = tcp_transmit_segment(sk, skb, true, GFP_ATOMIC, tp->rcv_nxt);
    if (!err) tcp_advance_send_head(sk, skb);
    return err;
  }
  // Nothing fits: an old-sequence ACK, after an urgent one while the
  // urgent pointer is still ahead.
  if (tcp_between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF)) tcp_probe_segment(sk, true, statistic);
  return tcp_probe_segment(sk, false, statistic);
}

void tcp_send_probe0(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  const int err = tcp_write_wakeup(sk, TCPEXT_TCPWINPROBE);
  if (tp->packets_out || !tcp_send_head(sk)) {
    // The window opened, or there is nothing left to send: no more probing.
    icsk->probes_out = 0;
    icsk->backoff = 0;
    icsk->probes_tstamp = 0;
    return;
  }
  icsk->probes_out++;
  unsigned long timeout;
  if (err <= 0) {
    if (icsk->backoff < READ_ONCE(tcp_net(sock_net(sk))->tcp_retries2)) icsk->backoff++;
    const u64 base = max(icsk->rto, TCP_RTO_MIN);
    timeout = icsk->backoff >= 32 ? TCP_RTO_MAX : (unsigned long)min(base << icsk->backoff, (u64)TCP_RTO_MAX);
  } else {
    // Not sent for local congestion: try again soon, without backing off.
    timeout = 50;
  }
  timeout = tcp_clamp_probe0_to_user_timeout(sk, timeout);
  tcp_reset_xmit_timer(sk, TIMER_EVENT_PROBE0, min(timeout + tcp_pacing_delay(sk), (unsigned long)TCP_RTO_MAX));
}

int tcp_send_synack(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *skb = tcp_rtx_queue_head(sk);
  if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
    pr_err("TCP: %s: wrong queue state\n", "tcp_send_synack");
    return -EFAULT;
  }
  if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
    if (skb_cloned(skb)) {
      // The SYN's data is shared with a copy in flight: change a private
      // copy.  The sent-time link shares its room with the route and
      // destructor fields: it must not be copied as those.
      struct list_head anchor = skb->tcp_anchor;
      skb->tcp_anchor = {nullptr, nullptr};
      struct skbuff *copy = skb_copy(skb, GFP_ATOMIC);
      skb->tcp_anchor = anchor;
      if (!copy) return -ENOMEM;
      copy->tcp_anchor = {nullptr, nullptr};
      if (tp->highest_sack == skb) tp->highest_sack = copy;
      tcp_rtx_queue_unlink_and_free(skb, sk);
      tcp_seq_tree_insert(&sk->rtx_queue, copy);
      if (!tp->highest_sack) tp->highest_sack = copy;
      sk->queued_send += (int)copy->true_size;
      sk_mem_charge(sk, (int)copy->true_size);
      skb = copy;
    }
    struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
    cb->tcp_flags |= TCPHDR_ACK;
    // A SYN-ACK never carries CWR, and ECE only when ECN was agreed.
    cb->tcp_flags &= (u8)~TCPHDR_CWR;
    if (!(tp->ecn_flags & ECN_OK)) {
      cb->tcp_flags &= (u8)~TCPHDR_ECE;
    } else {
      const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
      if ((ca && (ca->flags & TCP_CONG_NEEDS_ECN)) || tcp_bpf_ca_needs_ecn(sk))
        tcp_set_ect(sk, true);  // ECT(0), the IPv6 traffic class too
    }
  }
  return tcp_transmit_segment(sk, skb, true, GFP_ATOMIC, tp->rcv_nxt);
}
