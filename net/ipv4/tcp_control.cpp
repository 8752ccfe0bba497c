// Segments that carry no new data: the active reset and the window probe.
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

// A probe with an old sequence number (snd_una - 1): the peer can only
// answer it with an ACK carrying its current window.
int tcp_probe_segment(struct sock *sk, bool urgent, unsigned int statistic) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *skb = tcp_pure_segment(GFP_ATOMIC | __GFP_NOWARN, tp->snd_una - !urgent, TCPHDR_ACK);
  if (!skb) return -1;
  tcp_count_ext(sk, statistic);
  return tcp_transmit_segment(sk, skb, false, GFP_ATOMIC, tp->rcv_nxt);
}

}  // namespace

void tcp_send_active_reset(struct sock *sk, gfp_t gfp) {
  struct tcp_sock *tp = tcp_sk(sk);
  tcp_count_mib(sk, TCP_MIB_OUTRSTS);
  struct skbuff *skb = tcp_pure_segment(gfp, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
  if (!skb) {
    tcp_count_ext(sk, LINUX_MIB_TCPABORTFAILED);
    return;
  }
  tcp_mstamp_refresh(tp);
  if (tcp_transmit_segment(sk, skb, false, gfp, tp->rcv_nxt)) tcp_count_ext(sk, LINUX_MIB_TCPABORTFAILED);
}

void tcp_send_window_probe(struct sock *sk) {
  if (sk->common.state != TCP_ESTABLISHED) return;
  struct tcp_sock *tp = tcp_sk(sk);
  // The answer's window must be taken even if it is not newer.
  tp->snd_wl1 = tp->rcv_nxt - 1;
  tcp_mstamp_refresh(tp);
  tcp_probe_segment(sk, false, LINUX_MIB_TCPWINPROBE);
}
