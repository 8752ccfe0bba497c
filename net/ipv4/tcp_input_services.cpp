// The services the receive side calls whose own work comes later: sending
// acknowledgments, the ACK policy, closing a connection, the
// metrics cache and the congestion window after idle.
#include "nolvo/kernel.h"
#include "tcp_input_internal.h"

void tcp_send_ack(struct sock *sk) {
  // Smallest form: every acknowledgment leaves at once as a pure segment until control segments bring tcp_send_ack.
  if (sk->common.state == TCP_CLOSE) return;
  struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
  if (!skb) return;
  skb_reserve(skb, MAX_TCP_HEADER);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  __builtin_memset(cb, 0, sizeof(*cb));
  cb->seq = cb->end_seq = tp->snd_nxt;
  cb->tcp_flags = TCPHDR_ACK;
  cb->tcp_gso_segs = 1;
  skb->ip_summed = CHECKSUM_PARTIAL;  // completed below TCP, as every segment TCP builds
  tcp_mstamp_refresh(tp);
  tcp_transmit_segment(sk, skb, false, GFP_ATOMIC, tp->rcv_nxt);
}

void tcp_send_dup_ack(struct sock *sk, const struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  if (cb->end_seq != cb->seq && before(cb->seq, tp->rcv_nxt)) {
    tcp_count_ext(sk, LINUX_MIB_DELAYEDACKLOST);
    tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
    if (tp->rx_opt.sack_ok && tcp_net(sock_net(sk))->tcp_dsack) {
      tcp_rcv_spurious_retrans(sk, skb);
      tcp_count_ext(sk, LINUX_MIB_TCPDSACKOLDSENT);
      tp->rx_opt.dsack = 1;
      tp->dsack_block = {cb->seq, before(cb->end_seq, tp->rcv_nxt) ? cb->end_seq : tp->rcv_nxt};
    }
  }
  tcp_send_ack(sk);
}

void tcp_enter_quickack_mode(struct sock *sk, unsigned int max_quickacks) {
  struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_sock *tp = tcp_sk(sk);
  unsigned int mss2 = 2u * icsk->ack_state.rcv_mss;
  unsigned int quickacks = mss2 && tp->rcv_wnd >= mss2 ? tp->rcv_wnd / mss2 : 2;
  if (quickacks > max_quickacks) quickacks = max_quickacks;
  if (quickacks > icsk->ack_state.ack_quick) icsk->ack_state.ack_quick = (u8)quickacks;
  icsk->ack_state.pingpong = 0;
  icsk->ack_state.ato = TCP_DELACK_MIN;
}

void tcp_data_recv_event(struct sock *sk, struct skbuff *skb) {
  // Smallest form: received data only schedules an ACK until ACK generation brings tcp_data_recv_event.
  (void)skb;
  inet_csk(sk)->ack_state.ack_pending |= ACK_PENDING_SCHED;
}

void tcp_decide_ack(struct sock *sk, int ofo_possible) {
  // Smallest form: a scheduled ACK is sent at once until ACK generation brings delayed and compressed ACKs.
  (void)ofo_possible;
  tcp_send_ack(sk);
}

void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct skbuff *skb) {
  // Smallest form: no receiver RTT is measured until ACK generation brings tcp_rcv_rtt_measure_ts.
  (void)sk;
  (void)skb;
}

void tcp_done(struct sock *sk) {
  // Smallest form: the connection is closed and its timers cleared until closing brings tcp_done.
  tcp_set_state(sk, TCP_CLOSE);
  inet_csk_clear_xmit_timers(sk);
  WRITE_ONCE(sk->shutdown, (u8)(RCV_SHUTDOWN | SEND_SHUTDOWN));
  // An orphan has nobody left to tell: it goes now.
  if (!sock_flag(sk, sk_flag::dead))
    sk->state_change(sk);
  else
    inet_csk_destroy_sock(sk);
}

int tcp_send_synack(struct sock *sk) {
  // Smallest form: no SYN-ACK is sent for a simultaneous open until control segments bring tcp_send_synack.
  (void)sk;
  return -EFAULT;
}

void tcp_update_metrics(struct sock *sk) {
  // Smallest form: nothing is saved until the TCP metrics cache brings tcp_update_metrics.
  (void)sk;
}
