// Stream waits shared by stream protocols: waiting for a connection, for
// send memory (with the short random wait under memory pressure) and for a
// closing connection; a broken pipe as a signal; emptying the queues of a
// dying sock; and the write-space callback of stream socks.
#include "net/sock.h"
#include "net/stream.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/poll.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/wait.h"

namespace {

constexpr u8 TCP_SYN_SENT = 2, TCP_SYN_RECV = 3, TCP_FIN_WAIT1 = 4, TCP_CLOSE_WAIT = 8, TCP_LAST_ACK = 9,
             TCP_CLOSING = 11;

// An endless wait can be restarted after a signal without changing its meaning. A timed one would
// start its full timeout again, so it reports -EINTR.
int intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }

// A queue exactly as large as the send buffer counts as full. Below that limit the protocol may
// still refuse; wake is 0 from waiters and 1 from the write-space callback.
bool stream_memory_free(const struct sock *sk, int wake) {
  if (READ_ONCE(sk->queued_send) >= READ_ONCE(sk->send_buf)) return false;
  return !sk->common.proto->stream_memory_free || sk->common.proto->stream_memory_free(sk, wake);
}

void set_nospace(struct sock *sk) {
  if (sk->socket) set_bit(SOCK_NOSPACE, &sk->socket->flags);
}

// Sleeps with the owner lock released: the time left.
long stream_sleep(struct sock *sk, struct wait_entry *wait, long timeo) {
  struct wait_queue_head *wq = sk_sleep(sk);
  // Queued before the lock is dropped: a wake-up arriving between release and sleep then ends the
  // sleep early instead of being lost.
  if (wq) prepare_to_wait(wq, wait, TASK_INTERRUPTIBLE);
  release_sock(sk);
  timeo = schedule_timeout(timeo);
  lock_sock(sk);
  if (wq) finish_wait(wq, wait);
  return timeo;
}

} // namespace

// Call with the sock locked and the handshake still under way: any other state on entry, even an
// established one, gives -EPIPE. The time left is stored back through timeo_p.
int sk_stream_wait_connect(struct sock *sk, long *timeo_p) {
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  for (;;) {
    int err = sock_error(sk);
    if (err) return err;
    if (sk->common.state != TCP_SYN_SENT && sk->common.state != TCP_SYN_RECV) return -EPIPE;
    if (!*timeo_p) return -EAGAIN;
    if (task_signal_pending(current_task)) return intr_errno(*timeo_p);
    sk->write_pending++;
    *timeo_p = stream_sleep(sk, &wait, *timeo_p);
    sk->write_pending--;
    // An error that arrived during the sleep goes round the loop, where the check at the top
    // returns it.
    if (!READ_ONCE(sk->pending_error) &&
        (sk->common.state == TCP_ESTABLISHED || sk->common.state == TCP_CLOSE_WAIT))
      return 0;
  }
}

// Waits, with the sock locked by the caller, until the closing states are left, the time runs out
// or a signal arrives. The caller is not told which.
void sk_stream_wait_close(struct sock *sk, long timeout) {
  if (!timeout) return;
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  for (;;) {
    u8 st = sk->common.state;
    if (st != TCP_FIN_WAIT1 && st != TCP_CLOSING && st != TCP_LAST_ACK) break;
    if (task_signal_pending(current_task) || !timeout) break;
    timeout = stream_sleep(sk, &wait, timeout);
  }
}

// The caller holds the sock lock, which is dropped during each sleep, so every condition is
// checked again on each pass.
int sk_stream_wait_memory(struct sock *sk, long *timeo_p) {
  long current_timeo = *timeo_p;
  bool pressure_wait = false;
  // Room in the send buffer on entry means the shortage lies elsewhere. The wait is then 2 to 21
  // jiffies: a random 47 gives 47 % 20 + 2 = 9.
  if (stream_memory_free(sk, 0)) {
    // Memory pressure: a short random wait instead of the caller's.
    current_timeo = (long)(get_random_u32() % 20) + 2;
    pressure_wait = true;
  }
  long pressure_left = current_timeo;
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  int err = 0;
  for (;;) {
    // Stays set if one of the next three checks ends the wait, and is cleared once the loop gets
    // past them.
    if (sock_flag(sk, sk_flag::fasync) && sk->wait_record) set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wait_record->flags);
    if (sk->pending_error || (sk->shutdown & SEND_SHUTDOWN)) {
      err = -EPIPE;
      break;
    }
    if (!*timeo_p) {
      set_nospace(sk);
      err = -EAGAIN;
      break;
    }
    if (task_signal_pending(current_task)) {
      err = intr_errno(*timeo_p);
      break;
    }
    if (sk->wait_record) clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wait_record->flags);
    // Under pressure the buffer already has room, so without the second test the loop would end
    // before its one short sleep.
    if (stream_memory_free(sk, 0) && !pressure_wait) break;
    set_nospace(sk);
    sk->write_pending++;
    long left = stream_sleep(sk, &wait, pressure_wait ? pressure_left : current_timeo);
    sk->write_pending--;
    if (pressure_wait) {
      long slept = pressure_left - left;
      // Charges only the time slept: with 100 jiffies allowed, a 9-jiffy pause ending with 3 left
      // costs 6 and leaves 94. Later sleeps use the caller's remaining time.
      if (*timeo_p != MAX_SCHEDULE_TIMEOUT) *timeo_p = *timeo_p > slept ? *timeo_p - slept : 0;
      pressure_wait = false;
      current_timeo = *timeo_p;
    } else {
      current_timeo = left;
      if (*timeo_p != MAX_SCHEDULE_TIMEOUT) *timeo_p = left;
    }
  }
  return err;
}

// A different pending error takes precedence over -EPIPE and raises no signal. SIGPIPE is sent
// only for a real broken pipe without MSG_NOSIGNAL.
int sk_stream_error(struct sock *sk, int flags, int err) {
  if (err == -EPIPE) {
    int pending = sock_error(sk);
    if (pending && pending != -EPIPE) return pending;
    if (!(flags & MSG_NOSIGNAL)) send_sig(SIGPIPE, current_task, 0);
    return -EPIPE;
  }
  return err;
}

// The write queue must already be empty on entry. Purging and reclaiming come before the last two
// checks, which expect both memory counters to have reached zero.
void sk_stream_kill_queues(struct sock *sk) {
  skb_queue_purge(&sk->receive_queue);
  WARN_ON(!skb_queue_empty(&sk->write_queue));
  if (sk_has_account(sk) && sk->prepaid_mem >= SK_MEM_QUANTUM) sk_mem_reclaim(sk);
  WARN_ON(sk->queued_send);
  WARN_ON(sk->prepaid_mem);
}

void stream_write_space(struct sock *sk) {
  struct socket *sock = sk->socket;
  if (!sock) return;
  // Wakes writers only when free space is at least half of what is queued, so they are not woken
  // for tiny gains. With a 9000-byte buffer, 6000 queued passes (3000 against 3000) and 6002 does
  // not.
  if (READ_ONCE(sk->send_buf) - READ_ONCE(sk->queued_send) >= (READ_ONCE(sk->queued_send) >> 1) &&
      stream_memory_free(sk, 1)) {
    clear_bit(SOCK_NOSPACE, &sock->flags);
    struct socket_wq *wq = sk->wait_record;
    if (skwq_has_sleeper(wq))
      __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
    if (wq && wq->fasync_list && !(sk->shutdown & SEND_SHUTDOWN)) sock_wake_async(wq, SOCK_WAKE_SPACE, 2);
  }
}
