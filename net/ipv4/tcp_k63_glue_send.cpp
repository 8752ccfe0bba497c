// Calls the send and user paths make into receive processing, timers and
// control segments, in their smallest forms (each says what brings it).
#include "net/tcp.h"
#include "af_inet_internal.h"
#include "net/dst.h"
#include "net/socket.h"
#include "nolvo/bitops.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"

// Smallest form: a plain insertion by sequence until data reception brings the shared tree insert.
void tcp_seq_tree_insert(struct rb_tree_root *root, struct skbuff *skb) {
  struct rb_tree_node **p = &root->node, *parent = nullptr;
  while (*p) {
    parent = *p;
    if (before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tcp_rtx_skb(parent))->seq))
      p = &parent->left;
    else
      p = &parent->right;
  }
  rb_link_node(&skb->tree_node, parent, p);
  rb_insert_color(&skb->tree_node, root);
}

// Smallest form: writers waiting for space are woken without growing the send buffer until data reception brings the send-buffer expansion.
void tcp_check_write_space(struct sock *sk) {
  if (sk->socket && test_bit(SOCK_NOSPACE, &sk->socket->flags)) sk->write_space(sk);
}

// Smallest form: the retransmission event and time are recorded, no timer runs, until ACK processing and the TCP timers bring the rearm.
void tcp_rto_rearm(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  if (!tcp_sk(sk)->packets_out) {
    icsk->pending_event = 0;
    return;
  }
  icsk->pending_event = 1;
  icsk->timeout = jiffies + icsk->rto;
}

// Smallest form: the route's initial-window metric or 10, capped by the clamp, until the established state brings it.
u32 tcp_initial_cwnd(const struct tcp_sock *tp) {
  const struct sock *sk = (const struct sock *)tp;
  u32 cwnd = 0;
  if (sk->dst_cache) cwnd = dst_metrics_ptr(sk->dst_cache)[11 - 1];
  if (!cwnd) cwnd = TCP_INIT_CWND;
  return min(cwnd, tp->snd_cwnd_clamp);
}

// Smallest form: the receive buffer is not auto-tuned until data reception brings it.
void tcp_rcv_space_adjust(struct sock *sk) {}

// Smallest form: readers are woken when anything is queued, until data reception brings the low-water check.
void tcp_data_ready_check(struct sock *sk) {
  if (tcp_sk(sk)->rcv_nxt != tcp_sk(sk)->read_seq) sk->data_ready(sk);
}

// Smallest form: header prediction stays off until the established fast path brings it.
void tcp_fast_path_check(struct sock *sk) {}

// Smallest form: a pure ACK leaves at once until control segments bring the delayed and quick ACK rules.
void tcp_send_ack(struct sock *sk) {
  if (sk->common.state == TCP_CLOSE) return;
  struct skbuff *buff = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
  if (!buff) return;
  skb_reserve(buff, MAX_TCP_HEADER);
  struct tcp_segment_cb *cb = TCP_SKB_CB(buff);
  __builtin_memset(cb, 0, sizeof(*cb));
  struct tcp_sock *tp = tcp_sk(sk);
  cb->seq = cb->end_seq = tp->snd_nxt;
  cb->tcp_flags = TCPHDR_ACK;
  cb->tcp_gso_segs = 1;
  tcp_mstamp_refresh(tp);
  tcp_transmit_segment(sk, buff, false, GFP_ATOMIC, tp->rcv_nxt);
}

// Smallest form: the deferred write runs at once, or is marked for the lock's release, until the deferred-transmit tasklet brings the small-queue handler.
void tcp_tsq_handler(struct sock *sk) {
  spin_lock_bh(&sk->owner_lock.slock);
  if (!sock_owned_by_user(sk)) {
    u8 state = sk->common.state;
    if (state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_CLOSE_WAIT_STATE ||
        state == TCP_LAST_ACK || state == TCP_CLOSING)
      tcp_write_xmit(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle, 0, GFP_ATOMIC);
  } else if (!(__atomic_fetch_or(&tcp_sk(sk)->tsq_flags, TSQ_DEFERRED, __ATOMIC_SEQ_CST) & TSQ_DEFERRED)) {
    sock_hold(sk);
  }
  spin_unlock_bh(&sk->owner_lock.slock);
}
