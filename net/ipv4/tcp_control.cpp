// Segments that carry no new data: the FIN, the active reset and the window
// probe.
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "tcp_input_internal.h"

namespace {

// A pure segment of our own at `seq`, sent once and never queued.
struct skbuff *tcp_pure_segment(gfp_t gfp, u32 seq, u8 flags) {
  struct skbuff *skb = alloc_skb(MAX_TCP_HEADER, gfp);
  if (!skb) return nullptr;
  skb_reserve(skb, MAX_TCP_HEADER);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  __builtin_memset(cb, 0, sizeof(*cb));
  cb->seq = cb->end_seq = seq;
  cb->tcp_flags = flags;
  cb->tcp_gso_segs = 1;
  skb->ip_summed = CHECKSUM_PARTIAL;  // completed below TCP, as every segment TCP builds
  return skb;
}

}  // namespace

// A probe with an old sequence number (snd_una - 1): the peer can only
// answer it with an ACK carrying its current window.
int tcp_probe_segment(struct sock *sk, bool urgent, unsigned int statistic) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *skb = tcp_pure_segment(GFP_ATOMIC | __GFP_NOWARN, tp->snd_una - !urgent, TCPHDR_ACK);
  if (!skb) return -1;
  tcp_count_ext(sk, statistic);
  return tcp_transmit_segment(sk, skb, false, GFP_ATOMIC, tp->rcv_nxt);
}

void tcp_send_active_reset(struct sock *sk, gfp_t gfp) {
  struct tcp_sock *tp = tcp_sk(sk);
  tcp_count_mib(sk, TCP_MIB_OUTRSTS);
  struct skbuff *skb = tcp_pure_segment(gfp, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
  if (!skb) {
    tcp_count_ext(sk, TCPEXT_TCPABORTFAILED);
    return;
  }
  tcp_mstamp_refresh(tp);
  if (tcp_transmit_segment(sk, skb, false, gfp, tp->rcv_nxt)) tcp_count_ext(sk, TCPEXT_TCPABORTFAILED);
}

void tcp_send_window_probe(struct sock *sk) {
  if (sk->common.state != TCP_ESTABLISHED) return;
  struct tcp_sock *tp = tcp_sk(sk);
  // The answer's window must be taken even if it is not newer.
  tp->snd_wl1 = tp->rcv_nxt - 1;
  tcp_mstamp_refresh(tp);
  tcp_probe_segment(sk, false, TCPEXT_TCPWINPROBE);
}

void tcp_send_fin(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *tail = tcp_write_queue_tail(sk);
  // Under memory pressure the FIN rides on the last sent buffer rather than
  // taking memory of its own.
  if (!tail && sk_under_memory_pressure(sk)) tail = tcp_rtx_queue_tail(sk);
  if (tail) {
    TCP_SKB_CB(tail)->tcp_flags |= TCPHDR_FIN;
    TCP_SKB_CB(tail)->end_seq++;
    tp->write_seq++;
    if (!tcp_send_head(sk)) {
      // Already sent: the FIN goes with its next retransmission.
      tp->snd_nxt++;
      return;
    }
  } else {
    struct skbuff *skb = alloc_skb_fclone(MAX_TCP_HEADER, sk->allocation);
    if (unlikely(!skb)) return;
    skb_reserve(skb, MAX_TCP_HEADER);
    __builtin_memset(skb->control_block, 0, sizeof(skb->control_block));
    tcp_forced_mem_charge(sk, (int)skb->true_size);
    struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
    cb->seq = tp->write_seq;
    cb->end_seq = cb->seq + 1;
    cb->tcp_flags = TCPHDR_ACK | TCPHDR_FIN;
    cb->tcp_gso_segs = 1;
    skb->ip_summed = CHECKSUM_PARTIAL;  // completed below TCP, as every segment TCP builds
    __skb_queue_tail(&sk->write_queue, skb);
    if (skb_queue_len(&sk->write_queue) == 1) tcp_chrono_start(sk, TCP_CHRONO_BUSY);
    sk->queued_send += (int)skb->true_size;
    sk_mem_charge(sk, (int)skb->true_size);
    tp->write_seq++;
  }
  tcp_push_pending(sk, tcp_current_mss(sk), NAGLE_OFF);
}
