// The small-queue limit's transmit completions: the release of a sent
// buffer, the deferred-transmit list with its tasklet, and the replay of
// work deferred while a user owned the socket.
#include "net/tcp.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/list.h"
#include "nolvo/softirq.h"

namespace {

// One processor: one list, touched with interrupts off.
struct deferred_tx_list {
  struct list_head head;
  struct tasklet tasklet;
} tsq;

// A buffer of at least this true size still in flight: the completion of
// the next one pushes the queue on.
inline constexpr unsigned int TSQ_LEFT_IN_FLIGHT = 449;

bool tsq_write_state(u8 state) {
  return state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_CLOSE_WAIT_STATE ||
         state == TCP_LAST_ACK || state == TCP_CLOSING;
}

// The write deferred by the small-queue limit, in the states that send.
void tcp_tsq_write(struct sock *sk) {
  if (!tsq_write_state(sk->common.state)) return;
  struct tcp_sock *tp = tcp_sk(sk);
  // Lost segments go before new data while the window has room.
  if (tp->lost_out > tp->retrans_out && tp->snd_cwnd > tcp_packets_in_flight(tp)) {
    tcp_mstamp_refresh(tp);
    tcp_retransmit_lost(sk);
  }
  tcp_write_xmit(sk, tcp_current_mss(sk), tp->nonagle, 0, GFP_ATOMIC);
}

} // namespace

void tcp_tsq_handler(struct sock *sk) {
  spin_lock(&sk->owner_lock.slock);
  if (!sock_owned_by_user(sk)) {
    tcp_tsq_write(sk);
  } else if (!(__atomic_fetch_or(&tcp_sk(sk)->tsq_flags, TSQ_DEFERRED, __ATOMIC_ACQ_REL) & TSQ_DEFERRED)) {
    // The deferred bit holds a reference until tcp_release_cb runs it.
    sock_hold(sk);
  }
  spin_unlock(&sk->owner_lock.slock);
}

namespace {

void tcp_tasklet_func(unsigned long data) {
  LIST_HEAD(list);
  unsigned long flags;
  local_irq_save(flags);
  list_splice_init(&tsq.head, &list);
  local_irq_restore(flags);
  while (!list_empty(&list)) {
    struct tcp_sock *tp = list_first_entry(&list, struct tcp_sock, deferred_tx_link);
    list_del_init(&tp->deferred_tx_link);
    auto *sk = (struct sock *)tp;
    __atomic_fetch_and(&tp->tsq_flags, ~TSQ_QUEUED, __ATOMIC_ACQ_REL);
    tcp_tsq_handler(sk);
    // The send unit the completion left for the tasklet.
    sk_free(sk);
  }
}

} // namespace

void tcp_tx_buffer_free(struct skbuff *skb) {
  struct sock *sk = skb->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  // One unit stays as the reference the rest of this needs.
  WARN_ON(refcount_sub_and_test((int)skb->true_size - 1, &sk->send_mem));
  if (refcount_read(&sk->send_mem) >= TSQ_LEFT_IN_FLIGHT && current_task == softirq_thread) goto out;
  for (unsigned long old = __atomic_load_n(&tp->tsq_flags, __ATOMIC_ACQUIRE);
       (old & (TSQ_THROTTLED | TSQ_QUEUED)) == TSQ_THROTTLED;) {
    unsigned long nval = (old & ~TSQ_THROTTLED) | TSQ_QUEUED;
    if (!__atomic_compare_exchange_n(&tp->tsq_flags, &old, nval, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      continue;
    // The unit now belongs to the tasklet.
    unsigned long flags;
    local_irq_save(flags);
    bool empty = list_empty(&tsq.head);
    list_add(&tp->deferred_tx_link, &tsq.head);
    if (empty) tasklet_schedule(&tsq.tasklet);
    local_irq_restore(flags);
    return;
  }
out:
  sk_free(sk);
}

void tcp_release_cb(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  const unsigned long deferred = TSQ_DEFERRED | WRITE_TIMER_DEFERRED | DELACK_TIMER_DEFERRED | MTU_REDUCED_DEFERRED;
  unsigned long flags = __atomic_fetch_and(&tp->tsq_flags, ~deferred, __ATOMIC_ACQ_REL) & deferred;
  if (!flags) return;
  if (flags & TSQ_DEFERRED) {
    tcp_tsq_write(sk);
    __sock_put(sk);
  }
  // The handlers below may find the socket free again and act at once.
  sk->owner_lock.owned = 0;
  if (flags & WRITE_TIMER_DEFERRED) {
    tcp_write_timer_handler(sk);
    __sock_put(sk);
  }
  if (flags & DELACK_TIMER_DEFERRED) {
    tcp_delack_timer_handler(sk);
    __sock_put(sk);
  }
  if (flags & MTU_REDUCED_DEFERRED) {
    if (inet_csk(sk)->af_ops && inet_csk(sk)->af_ops->mtu_reduced) inet_csk(sk)->af_ops->mtu_reduced(sk);
    __sock_put(sk);
  }
}

void tcp_tasklet_init(void) {
  INIT_LIST_HEAD(&tsq.head);
  tasklet_init(&tsq.tasklet, tcp_tasklet_func, 0);
}
