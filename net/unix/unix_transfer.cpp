// Local-socket data transfer: stream sends in chunks queued straight on
// the peer, page appends, the byte-stream reader (copies and splices),
// datagram and sequenced-packet sends and receives, and poll with the
// relay that wakes a datagram sender when a full peer drains.
#include "../core/sock_neighbours.h"
#include "net/af_unix.h"
#include "net/datagram.h"
#include "net/sock_cmsg.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/poll.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

namespace {

// The largest head of one buffer and the head size above which stream
// chunks move their data to pages.
constexpr size_t SKB_MAX_ALLOC = 16128;
constexpr size_t STREAM_MAX_CHUNK = 36608;
constexpr size_t STREAM_HEAD_MAX = 3840;
constexpr int PAGE_ORDER_COSTLY = 3;

// A wait without limit may be restarted after the signal handler. A timed wait gets -EINTR, since
// a restart would begin the full timeout again.
int intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }

// A plain read starts at 0 whatever the stored peek offset is. For a peek the value may be
// negative, meaning peek offsets are off, so callers clamp it to 0 before using it as a byte
// count.
int peek_offset_of(const struct sock *sk, int flags) {
  if (flags & MSG_PEEK) return READ_ONCE(sk->peek_offset);
  return 0;
}
// Bytes that leave the front of the queue pull the peek offset back with them, never below 0:
// offset 10 becomes 6 after 4 bytes are consumed, and 0 after 25. A negative offset stays as it
// is, so the feature remains off.
void peek_offset_bwd(struct sock *sk, int val) {
  int off = READ_ONCE(sk->peek_offset);
  if (off >= 0) WRITE_ONCE(sk->peek_offset, off - val > 0 ? off - val : 0);
}
void peek_offset_fwd(struct sock *sk, int val) {
  int off = READ_ONCE(sk->peek_offset);
  if (off >= 0) WRITE_ONCE(sk->peek_offset, off + val);
}

// Writable means at most a quarter of the send buffer is in use: with send_buf 212992, up to 53248
// charged bytes. Both polls and the write-space callback share this test, so a wakeup and the poll
// that follows agree.
bool unix_writable(const struct sock *sk) {
  return sk->common.state != TCP_LISTEN && (int)(refcount_read(&sk->send_mem) << 2) <= READ_ONCE(sk->send_buf);
}

// A partial stream read advances `consumed` and leaves skb->len alone, so a buffer of 100 bytes
// with 30 consumed has 70 unread.
u32 unix_skb_unread(const struct skbuff *skb) { return skb->len - unix_cb_of(skb)->consumed; }

// Called with 1 when a buffer is queued on sk and -1 when it is taken off. A negative step works
// through unsigned wraparound: 3 files taken add 0xFFFFFFFD, which is minus 3. The readers call
// this before unix_detach_fds, because the count comes from the list still attached to the buffer.
void unix_count_fds(struct sock *sk, struct skbuff *skb, int sign) {
  struct passed_file_list *fp = unix_cb_of(skb)->fp;
  if (fp) WRITE_ONCE(unix_sk(sk)->passed_fd_count, unix_sk(sk)->passed_fd_count + (u32)(sign * fp->count));
}

void broken_pipe_signal(const struct sock_msg *msg) {
  if (!(msg->flags & MSG_NOSIGNAL)) send_sig(SIGPIPE, current_task, 0);
}

// The sender's name into the message.
void unix_copy_addr(struct sock_msg *msg, struct sock *sk) {
  // A null name means the caller did not ask for the address; the datagram reader relies on this
  // check.
  if (!msg->name) return;
  // The acquire load makes sure the length and address bytes are read after the pointer that leads
  // to them.
  struct unix_name *n = __atomic_load_n(&unix_sk(sk)->bound_name, __ATOMIC_ACQUIRE);
  auto *sun = (struct sockaddr_un *)msg->name;
  if (n) {
    memcpy(sun, n->addr, (size_t)n->len);
    msg->namelen = n->len;
  } else {
    // An unbound sender has just a family to report, so the length is the 2 bytes of that field.
    sun->sun_family = AF_UNIX;
    msg->namelen = (int)sizeof(u16);
  }
}

// The key names the write events. unix_peer_wake_relay passes it on unchanged, so pollers of the
// sending socket see the wakeup as one for writing.
void wake_peer_writers(struct sock *sk) {
  __wake_up_sync_key(&unix_sk(sk)->peer_wait, TASK_INTERRUPTIBLE,
                     (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
}

// The wait entry this socket hangs on a full peer's `peer_wait`: unhooks
// itself and wakes our pollers when the peer drains.
int unix_peer_wake_relay(struct wait_entry *q, unsigned int mode, int flags, void *key) {
  struct unix_sock *u = container_of(q, struct unix_sock, peer_wake_entry);
  // The hook works once. Clearing `waiter` marks the entry as free, so a later
  // unix_peer_wake_connect can hook it again and a late disconnect finds nothing to remove.
  if (q->waiter) {
    list_del_init(&q->link);
    q->waiter = nullptr;
  }
  struct wait_queue_head *wq = sk_sleep(&u->sk);
  if (wq && waitqueue_active(wq)) __wake_up(wq, mode, 1, key);
  return 0;
}

// The peer's wait queue is changed with interrupts off (wakers may run in interrupt context).
int unix_peer_wake_connect(struct sock *sk, struct sock *other) {
  struct unix_sock *u = unix_sk(sk), *peer = unix_sk(other);
  int rc = 0;
  unsigned long irq;
  local_irq_save(irq);
  // A socket has one entry and so can hang on one peer at a time; `waiter` says which. The result
  // is 1 only if this call did the hooking, which tells unix_peer_wake_arm whether the entry is
  // its own to undo.
  if (!u->peer_wake_entry.waiter) {
    u->peer_wake_entry.waiter = other;
    u->peer_wake_entry.wake_fn = unix_peer_wake_relay;
    list_add_tail(&u->peer_wake_entry.link, &peer->peer_wait.head);
    rc = 1;
  }
  local_irq_restore(irq);
  return rc;
}

void unix_peer_wake_disconnect(struct sock *sk, struct sock *other) {
  struct unix_sock *u = unix_sk(sk);
  unsigned long irq;
  local_irq_save(irq);
  // An entry that is free or hangs on a different peer is left alone, so a stale disconnect cannot
  // break a newer hook.
  if (u->peer_wake_entry.waiter == other) {
    list_del_init(&u->peer_wake_entry.link);
    u->peer_wake_entry.waiter = nullptr;
  }
  local_irq_restore(irq);
}

} // namespace

// Once the link to the peer is cut, no drain of that peer will reach our pollers through the
// relay, so they are woken here to look at the socket again.
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other) {
  unix_peer_wake_disconnect(sk, other);
  struct wait_queue_head *wq = sk_sleep(sk);
  if (wq) __wake_up(wq, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
}

// 1: the peer is still full with our entry hooked on it; 0: it has room (or died).
int unix_peer_wake_arm(struct sock *sk, struct sock *other) {
  // Hook first, test afterwards. In the other order the peer could drain between the test and the
  // hook, and that wakeup would be lost with the sender still waiting. If there turns out to be
  // room, only an entry hooked by this call is removed.
  int connected = unix_peer_wake_connect(sk, other);
  if (unix_recvq_full(other) && !sock_flag(other, sk_flag::dead)) return 1;
  if (connected) unix_peer_wake_disconnect(sk, other);
  return 0;
}

void unix_sock_write_space(struct sock *sk) {
  // Pollers are left asleep until usage has dropped to the quarter that unix_writable asks for, so
  // they are not woken for each small buffer freed.
  if (!unix_writable(sk)) return;
  struct wait_queue_head *wq = sk_sleep(sk);
  if (wq && waitqueue_active(wq))
    __wake_up_sync_key(wq, TASK_INTERRUPTIBLE, (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
  if (sock_flag(sk, sk_flag::fasync) && sk->wait_record) sock_wake_async(sk->wait_record, SOCK_WAKE_SPACE, POLL_OUT);
}

// ---- stream sends ------------------------------------------------------------------------------------------

int unix_stream_op_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len) {
  struct sock *sk = sock->sk;
  struct sock *other = nullptr;
  struct scm_record scm;
  struct skbuff *skb = nullptr;
  size_t sent = 0;
  bool fds_sent = false;
  unix_gc_throttle();
  int err = scm_send(sock, msg, &scm, false);
  // A failed scm_send returns directly; from here on every exit goes through scm_destroy.
  if (err < 0) return err;
  err = -EOPNOTSUPP;
  if (msg->flags & MSG_OOB) goto out_err;
  if (msg->namelen) {
    err = sk->common.state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
    goto out_err;
  }
  err = -ENOTCONN;
  other = unix_sk(sk)->peer_sock;
  if (!other) goto out_err;
  if (sk->shutdown & SEND_SHUTDOWN) goto pipe_err;

  while (sent < len) {
    size_t size = len - sent;
    // Keeping a chunk below half the send buffer leaves room for a second one while the first is
    // unread. With send_buf 4608 the cap is 2304 - 64 = 2240; with 212992 it is 106432 and
    // STREAM_MAX_CHUNK decides instead. A half of 64 or less gives a cap of 1, so the loop still
    // advances.
    size_t half = (size_t)(READ_ONCE(sk->send_buf) >> 1);
    size_t cap = half > 64 ? half - 64 : 1;
    if (size > cap) size = cap;
    if (size > STREAM_MAX_CHUNK) size = STREAM_MAX_CHUNK;
    size_t data_len = 0;
    // What exceeds the head limit is rounded up to whole pages and the head gets the remainder.
    // With 4096-byte pages, 10000 bytes give 6160 over the limit, so 8192 in pages and 1808 in the
    // head. For 4000 bytes the rounding yields 4096, more than there is, so all 4000 go to the
    // page and the head is empty.
    if (size > STREAM_HEAD_MAX) {
      data_len = (size - STREAM_HEAD_MAX + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
      if (data_len > size) data_len = size;
    }
    skb = sock_alloc_send_pskb(sk, size - data_len, data_len, msg->flags & MSG_DONTWAIT, &err, PAGE_ORDER_COSTLY);
    if (!skb) goto out_err;
    // Passed files travel with the first chunk only; attaching them to each one would hand the
    // receiver the same files several times.
    err = unix_attach_cmsg(&scm, skb, !fds_sent);
    if (err < 0) {
      kfree_skb(skb);
      goto out_err;
    }
    fds_sent = true;
    skb_put(skb, (unsigned int)(size - data_len));
    // skb_put accounts for the head alone. The page part is added by hand, and before the copy, so
    // that the buffer already has its full length when the data is filled in.
    skb->paged_len = (u32)data_len;
    skb->len += (u32)data_len;
    err = skb_copy_datagram_from_iter(skb, 0, &msg->iter, (int)size);
    if (err) {
      kfree_skb(skb);
      goto out_err;
    }
    unix_state_lock(other);
    // Checked again for every chunk, because the allocation and the copy can sleep and the peer
    // may close meanwhile. Testing and queueing under one hold of the peer's lock keeps data from
    // being added after the check has gone stale.
    if (sock_flag(other, sk_flag::dead) || (other->shutdown & RCV_SHUTDOWN)) {
      unix_state_unlock(other);
      kfree_skb(skb);
      goto pipe_err;
    }
    unix_add_sender_creds(skb, sock, other);
    unix_count_fds(other, skb, 1);
    skb_queue_tail(&other->receive_queue, skb);
    unix_state_unlock(other);
    // Called after the unlock, as a woken reader takes this same state lock at once.
    other->data_ready(other);
    sent += size;
  }
  scm_destroy(&scm);
  return (int)sent;

pipe_err:
  // The signal is raised only if nothing went out. If the peer closes after 36608 of 50000 bytes,
  // this call returns 36608 and it is the next send that gets -EPIPE and SIGPIPE.
  if (!sent) broken_pipe_signal(msg);
  err = -EPIPE;
out_err:
  scm_destroy(&scm);
  return sent ? (int)sent : err;
}

// Adds a page to the peer's queue without copying its bytes, growing the last queued buffer where
// possible and otherwise queueing a new one. Takes the peer's `iolock` before its state lock; the
// first keeps the reader from consuming and freeing the tail buffer while it grows.
ssize_t unix_stream_op_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags) {
  struct sock *sk = sock->sk, *other;
  struct sock_msg msg = {};
  msg.flags = (unsigned int)flags;
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  other = unix_sk(sk)->peer_sock;
  if (!other || sk->common.state != TCP_ESTABLISHED) return -ENOTCONN;
  struct unix_sock *ou = unix_sk(other);
  struct skbuff *newskb = nullptr, *skb;
  struct scm_record scm = {};
  bool want_creds = test_bit(SOCK_PASSCRED, &sock->flags) || !other->socket ||
                    test_bit(SOCK_PASSCRED, &other->socket->flags);
  int err;
  if (want_creds) {
    scm.pid = get_task_pid(current_task, PIDTYPE_TGID);
    scm.creds.uid = current_cred()->uid;
    scm.creds.gid = current_cred()->gid;
  }
alloc_again:
  if (mutex_lock_interruptible(&ou->iolock)) {
    err = (flags & MSG_DONTWAIT) ? -EAGAIN : -ERESTARTSYS;
    goto err_out;
  }
  unix_state_lock(other);
  if ((sk->shutdown & SEND_SHUTDOWN) || sock_flag(other, sk_flag::dead) || (other->shutdown & RCV_SHUTDOWN)) {
    err = -EPIPE;
    goto err_unlock;
  }
  skb = skb_peek_tail(&other->receive_queue);
  // The tail may grow only if it carries no files, has the same credentials and was sent by this
  // socket. The reader separates data by credentials, and the page is charged to sk below, so it
  // must not land in another sender's buffer. Once a new buffer has been allocated it is used
  // without looking at the tail again.
  if (newskb ||
      !(skb && !unix_cb_of(skb)->fp && unix_cb_of(skb)->pid == scm.pid && unix_cb_of(skb)->uid == scm.creds.uid &&
        unix_cb_of(skb)->gid == scm.creds.gid && skb->sk == sk)) {
    if (!newskb) {
      // The allocation may sleep, so both locks are dropped first. The peer may have shut down by
      // then, hence the jump back to repeat the checks instead of carrying on.
      unix_state_unlock(other);
      mutex_unlock(&ou->iolock);
      newskb = sock_alloc_send_pskb(sk, 0, 0, flags & MSG_DONTWAIT, &err, 0);
      if (!newskb) goto err_out;
      err = unix_attach_cmsg(&scm, newskb, false);
      if (err) goto err_out;
      goto alloc_again;
    }
    skb = newskb;
  }
  // A full tail leads to one new buffer and another pass. If even an empty buffer refuses the
  // page, a further allocation would not help, so the error is returned.
  if (skb_append_pagefrags(skb, page, offset, size) == -EMSGSIZE) {
    if (newskb) {
      err = -EMSGSIZE;
      goto err_unlock;
    }
    unix_state_unlock(other);
    mutex_unlock(&ou->iolock);
    newskb = sock_alloc_send_pskb(sk, 0, 0, flags & MSG_DONTWAIT, &err, 0);
    if (!newskb) goto err_out;
    err = unix_attach_cmsg(&scm, newskb, false);
    if (err) goto err_out;
    goto alloc_again;
  }
  // The length, page length, true size and the sender's memory charge must grow by the same
  // amount: the charge has to match what is given back when the buffer is freed.
  skb->len += (u32)size;
  skb->paged_len += (u32)size;
  skb->true_size += (u32)size;
  refcount_add((int)size, &sk->send_mem);
  if (newskb) {
    unix_add_sender_creds(newskb, sock, other);
    skb_queue_tail(&other->receive_queue, newskb);
  }
  unix_state_unlock(other);
  mutex_unlock(&ou->iolock);
  other->data_ready(other);
  scm_destroy(&scm);
  return (ssize_t)size;

err_unlock:
  unix_state_unlock(other);
  mutex_unlock(&ou->iolock);
err_out:
  kfree_skb(newskb);
  if (err == -EPIPE) broken_pipe_signal(&msg);
  scm_destroy(&scm);
  return err;
}

// ---- the stream reader ---------------------------------------------------------------------------------------

namespace {

// One read request, shared by recvmsg and splice. Either `msg` or `pipe` is set; a null `msg`
// tells the reader core to skip the sender's name and to drop control data instead of delivering
// it.
struct unix_read_state {
  struct socket *socket;
  struct sock_msg *msg;
  struct pipe_info *pipe;
  size_t size;
  int flags;
  unsigned int splice_flags;
  // Copies chunk bytes from skip into the destination: bytes or an error.
  int (*actor)(struct skbuff *skb, int skip, int chunk, struct unix_read_state *state);
};

int unix_copy_actor(struct skbuff *skb, int skip, int chunk, struct unix_read_state *state) {
  int err = skb_copy_datagram_msg(skb, skip, state->msg, chunk);
  return err ? err : chunk;
}

// May move fewer bytes than asked for. The reader core goes by the returned count, so the rest
// stays unread in the buffer.
int unix_splice_actor(struct skbuff *skb, int skip, int chunk, struct unix_read_state *state) {
  return skb_splice_bits(skb, state->socket->sk, (unsigned int)skip, state->pipe, (unsigned int)chunk,
                         state->splice_flags);
}

// Sleeps until the queue tail changes, an error or receive shutdown, a signal or the timeout.
long unix_stream_data_wait(struct sock *sk, long timeo, struct skbuff *last, unsigned int last_len) {
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  struct wait_queue_head *wq = sk_sleep(sk);
  if (!wq) return timeo;
  for (;;) {
    // The task goes on the wait queue before the conditions are tested, so data that arrives in
    // between ends the sleep instead of being missed.
    prepare_to_wait(wq, &wait, TASK_INTERRUPTIBLE);
    unix_state_lock(sk);
    struct skbuff *tail = skb_peek_tail(&sk->receive_queue);
    // Comparing the tail pointer alone is not enough: unix_stream_op_sendpage can lengthen the
    // last buffer without queueing a new one, and `last_len` shows that.
    if (tail != last || (tail && tail->len != last_len) || READ_ONCE(sk->pending_error) ||
        (sk->shutdown & RCV_SHUTDOWN) || task_signal_pending(current_task) || !timeo) {
      unix_state_unlock(sk);
      break;
    }
    if (sk->socket) set_bit(SOCKWQ_ASYNC_WAITDATA, &sk->wait_record->flags);
    unix_state_unlock(sk);
    timeo = schedule_timeout(timeo);
    if (sk->wait_record) clear_bit(SOCKWQ_ASYNC_WAITDATA, &sk->wait_record->flags);
    if (sock_flag(sk, sk_flag::dead)) break;
  }
  finish_wait(wq, &wait);
  return timeo;
}

// Walks the queue under `iolock`, handing pieces of buffers to the actor until the size is met,
// the queue runs dry with enough copied, or a boundary of credentials or passed files is reached.
// Bytes already copied win over an error met later.
int unix_stream_read_core(struct unix_read_state *state) {
  struct socket *sock = state->socket;
  struct sock *sk = sock->sk;
  struct unix_sock *u = unix_sk(sk);
  int flags = state->flags;
  size_t size = state->size;
  int copied = 0, err = 0;
  bool have_creds = false;
  struct scm_record scm = {};
  if (sk->common.state != TCP_ESTABLISHED) return -EINVAL;
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  // The least amount to gather before an empty queue ends the read: everything with MSG_WAITALL,
  // otherwise `rcvlowat`, capped by the size asked for. It stays at 1 or more, because with 0 an
  // empty queue would end the read with 0, which looks like end of stream.
  size_t target = (flags & MSG_WAITALL) ? size : (size_t)(sk->rcvlowat > 0 ? sk->rcvlowat : 1);
  if (target > size) target = size;
  if (!target) target = 1;
  long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

  mutex_lock(&u->iolock);
  int skip = peek_offset_of(sk, flags);
  if (skip < 0) skip = 0;
  do {
    if (sock_flag(sk, sk_flag::dead)) {
      err = -ECONNRESET;
      break;
    }
    unix_state_lock(sk);
    struct skbuff *last = nullptr, *skb = skb_peek(&sk->receive_queue);
    unsigned int last_len = 0;
    int rest = skip;
    // Steps over the bytes a peek has to skip. With a skip of 150 and buffers of 100 and 80 unread
    // bytes, the first is passed and `rest` becomes 50, so 30 bytes remain available in the
    // second. `last` remembers the final buffer passed, for the wait to compare with the tail.
    while (skb && rest >= (int)unix_skb_unread(skb)) {
      rest -= (int)unix_skb_unread(skb);
      last = skb;
      last_len = skb->len;
      skb = skb_peek_next(skb, &sk->receive_queue);
    }
    if (!skb) {
      if (!last) last = skb_peek_tail(&sk->receive_queue), last_len = last ? last->len : 0;
      if ((size_t)copied >= target) {
        unix_state_unlock(sk);
        break;
      }
      err = sock_error(sk);
      if (err || (sk->shutdown & RCV_SHUTDOWN)) {
        unix_state_unlock(sk);
        break;
      }
      unix_state_unlock(sk);
      if (!timeo) {
        err = -EAGAIN;
        break;
      }
      // The lock must not be held while sleeping: unix_stream_op_sendpage needs it to deliver the
      // very data awaited here. The signal exit below returns directly because the lock is already
      // released at that point.
      mutex_unlock(&u->iolock);
      timeo = unix_stream_data_wait(sk, timeo, last, last_len);
      if (task_signal_pending(current_task)) {
        err = intr_errno(timeo);
        scm_destroy(&scm);
        return copied ? copied : err;
      }
      mutex_lock(&u->iolock);
      continue;
    }
    unix_state_unlock(sk);
    struct unix_cb *cb = unix_cb_of(skb);
    // Applies only to sockets with SOCK_PASSCRED, since nothing else sets `have_creds`. The first
    // buffer's credentials then stand for the whole read.
    if (have_creds) {
      // Data of two senders is never merged into one read.
      if (cb->pid != scm.pid || cb->uid != scm.creds.uid || cb->gid != scm.creds.gid) break;
    } else if (test_bit(SOCK_PASSCRED, &sock->flags)) {
      scm.pid = cb->pid ? get_pid(cb->pid) : nullptr;
      scm.creds.uid = cb->uid;
      scm.creds.gid = cb->gid;
      have_creds = true;
    }
    // Only the first buffer supplies the address, so one read reports one sender name.
    if (state->msg && state->msg->name && !copied) unix_copy_addr(state->msg, skb->sk);
    u32 avail = unix_skb_unread(skb) - (u32)rest;
    int chunk = (int)(avail < size ? avail : size);
    // The extra reference keeps the buffer valid across the copy. A null `next` afterwards shows
    // that it has left the queue in the meantime, so there is nothing to consume or unlink.
    struct skbuff *held = skb_get(skb);
    chunk = state->actor(skb, (int)cb->consumed + rest, chunk, state);
    bool emptied = held->next == nullptr && !(flags & MSG_PEEK);
    kfree_skb(held);
    if (chunk < 0) {
      if (!copied) copied = -EFAULT;
      break;
    }
    copied += chunk;
    size -= (size_t)chunk;
    if (emptied) break;
    if (!(flags & MSG_PEEK)) {
      cb->consumed += (u32)chunk;
      peek_offset_bwd(sk, chunk);
      // Files are handed over with the first bytes taken from their buffer, even if the rest of it
      // stays queued.
      if (cb->fp) {
        unix_count_fds(sk, skb, -1);
        unix_detach_fds(&scm, skb);
      }
      // Unread bytes mean that the request is filled or the actor took less than offered; either
      // way the buffer stays at the front for the next read.
      if (unix_skb_unread(skb)) break;
      skb_unlink(skb, &sk->receive_queue);
      kfree_skb(skb);
      // Stopping here keeps the files tied to the data they were sent with and prevents a second
      // buffer's files from joining them.
      if (scm.fp) break;
    } else {
      peek_offset_fwd(sk, chunk);
      skip += chunk;
      if (cb->fp) {
        // A peek leaves the buffer queued with its files, so the caller receives a duplicate list.
        scm.fp = scm_fp_dup(cb->fp);
        break;
      }
    }
  } while (size);
  mutex_unlock(&u->iolock);
  if (state->msg)
    scm_recv(sock, state->msg, &scm, (unsigned int)flags);
  else
    scm_destroy(&scm);
  return copied ? copied : err;
}

} // namespace

int unix_stream_op_recvmsg(struct socket *sock, struct sock_msg *msg, size_t size, int flags) {
  struct unix_read_state state = {sock, msg, nullptr, size, flags, 0, unix_copy_actor};
  return unix_stream_read_core(&state);
}

ssize_t unix_stream_op_splice_read(struct socket *sock, loff_t *ppos, struct pipe_info *pipe, size_t size,
                                   unsigned int flags) {
  // A socket has no file position, so any offset other than 0 is refused.
  if (ppos && *ppos) return -ESPIPE;
  int rflags = 0;
  if ((sock->file && (sock->file->f_flags & O_NONBLOCK)) || (flags & 0x2 /* non-blocking splice */))
    rflags = MSG_DONTWAIT;
  struct unix_read_state state = {sock, nullptr, pipe, size, rflags, flags, unix_splice_actor};
  return unix_stream_read_core(&state);
}

// ---- datagrams ---------------------------------------------------------------------------------------------

int unix_dgram_op_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len) {
  struct sock *sk = sock->sk;
  struct net_namespace *net = sock_net(sk);
  struct unix_sock *u = unix_sk(sk);
  auto *sunaddr = (struct sockaddr_un *)msg->name;
  struct sock *other = nullptr;
  struct skbuff *skb = nullptr;
  struct scm_record scm;
  unsigned int hash = 0;
  int namelen = 0, err;
  size_t data_len = 0;
  bool sk_locked;
  long timeo;

  unix_gc_throttle();
  err = scm_send(sock, msg, &scm, false);
  if (err < 0) return err;
  err = -EOPNOTSUPP;
  if (msg->flags & MSG_OOB) goto out;
  if (msg->namelen) {
    err = unix_check_name(sunaddr, msg->namelen, &hash);
    if (err < 0) goto out;
    namelen = err;
  } else {
    sunaddr = nullptr;
    err = -ENOTCONN;
    other = unix_peer_get(sk);
    if (!other) goto out;
  }
  if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->bound_name) {
    err = unix_autobind(sock);
    if (err) goto out;
  }
  err = -EMSGSIZE;
  // A datagram cannot be split, so it must fit the send buffer as a whole: with send_buf 212992
  // the longest is 212960 bytes.
  if ((long)len > (long)READ_ONCE(sk->send_buf) - 32) goto out;
  if (len > SKB_MAX_ALLOC) {
    // Only the excess over the largest head goes to pages. With 4096-byte pages, 20000 bytes leave
    // 3872 over, rounded up to one page, and the head takes 15904.
    data_len = len - SKB_MAX_ALLOC;
    if (data_len > MAX_SKB_FRAGS * PAGE_SIZE) data_len = MAX_SKB_FRAGS * PAGE_SIZE;
    data_len = (data_len + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
  }
  skb = sock_alloc_send_pskb(sk, len - data_len, data_len, msg->flags & MSG_DONTWAIT, &err, PAGE_ORDER_COSTLY);
  if (!skb) goto out;
  err = unix_attach_cmsg(&scm, skb, true);
  if (err < 0) goto out_free;
  skb_put(skb, (unsigned int)(len - data_len));
  skb->paged_len = (u32)data_len;
  skb->len += (u32)data_len;
  err = skb_copy_datagram_from_iter(skb, 0, &msg->iter, (int)len);
  if (err) goto out_free;
  timeo = sock_sndtimeo(sk, msg->flags & MSG_DONTWAIT);

restart:
  // A named send looks its receiver up again on each retry, so it can find a socket newly bound to
  // that name. A send to the connected peer has no name to retry with and fails.
  if (!other) {
    err = -ECONNRESET;
    if (!sunaddr) goto out_free;
    other = unix_find_peer(net, sunaddr, namelen, sk->type, hash, &err);
    if (!other) goto out_free;
  }
  if (sk_filter_trim_cap(other, skb, 1) < 0) {
    // A filter that refuses the datagram drops it silently.
    err = (int)len;
    goto out_free;
  }
  sk_locked = false;
  unix_state_lock(other);
restart_locked:
  err = -EPERM;
  if (!unix_may_send(sk, other)) goto out_unlock;
  if (sock_flag(other, sk_flag::dead)) {
    unix_state_unlock(other);
    sock_put(other);
    if (!sk_locked) unix_state_lock(sk);
    err = 0;
    // Two references go in this branch: the one held by this call, dropped above, and the one that
    // belonged to the peer link. The link is cleared under our state lock, which is released
    // before the lost-peer handling.
    if (u->peer_sock == other) {
      u->peer_sock = nullptr;
      unix_dgram_peer_wake_disconnect_wakeup(sk, other);
      sk->common.state = TCP_CLOSE;
      unix_state_unlock(sk);
      unix_dgram_lost_peer(sk, other);
      sock_put(other);
      err = -ECONNREFUSED;
    } else {
      unix_state_unlock(sk);
    }
    other = nullptr;
    if (err) goto out_free;
    goto restart;
  }
  err = -EPIPE;
  if (other->shutdown & RCV_SHUTDOWN) goto out_unlock;
  // The queue limit does not apply to sending to oneself or to a peer that is connected back to
  // this socket.
  if (other != sk && unix_sk(other)->peer_sock != sk && unix_recvq_full(other)) {
    if (timeo) {
      timeo = unix_wait_peer_space(other, timeo);
      // The wait comes back with the receiver's lock released, which is why the signal exit skips
      // out_unlock and the retry locks again.
      err = intr_errno(timeo);
      if (task_signal_pending(current_task)) goto out_free;
      goto restart;
    }
    if (!sk_locked) {
      // Both state locks are needed to look at the peer link and arm the relay. The receiver's
      // lock is given up first so that unix_state_double_lock can take the pair itself.
      unix_state_unlock(other);
      unix_state_double_lock(sk, other);
    }
    // An unconnected sender just gets -EAGAIN. A connected one also leaves its entry on the full
    // peer, so its pollers are woken when the peer drains.
    if (u->peer_sock != other || unix_peer_wake_arm(sk, other)) {
      err = -EAGAIN;
      sk_locked = true;
      goto out_unlock;
    }
    // The receiver was unlocked for a moment while the pair was taken, so its death, shutdown and
    // permission are checked again, now with both locks held.
    if (!sk_locked) {
      sk_locked = true;
      goto restart_locked;
    }
  }
  if (sk_locked) unix_state_unlock(sk);
  if (sock_flag(other, sk_flag::rcv_tstamp)) skb->timestamp = (u64)ktime_get_real();
  unix_add_sender_creds(skb, sock, other);
  unix_count_fds(other, skb, 1);
  skb_queue_tail(&other->receive_queue, skb);
  unix_state_unlock(other);
  other->data_ready(other);
  sock_put(other);
  scm_destroy(&scm);
  return (int)len;

out_unlock:
  if (sk_locked) unix_state_unlock(sk);
  unix_state_unlock(other);
out_free:
  kfree_skb(skb);
out:
  if (other) sock_put(other);
  scm_destroy(&scm);
  return err;
}

// Takes one datagram per call. The loop is left with `iolock` held when a buffer was found, and it
// is released at the end; on failure it has already been dropped.
int unix_dgram_op_recvmsg(struct socket *sock, struct sock_msg *msg, size_t size, int flags) {
  struct sock *sk = sock->sk;
  struct unix_sock *u = unix_sk(sk);
  struct skbuff *skb = nullptr, *last;
  struct scm_record scm = {};
  int err, skip = 0;
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
  do {
    mutex_lock(&u->iolock);
    // Read anew on each pass, since another reader may have moved the offset during the wait.
    skip = peek_offset_of(sk, flags);
    err = 0;
    skb = __skb_try_recv_datagram(sk, &sk->receive_queue, (unsigned int)flags, &skip, &err, &last);
    if (skb) {
      if (!(flags & MSG_PEEK)) unix_count_fds(sk, skb, -1);
      break;
    }
    mutex_unlock(&u->iolock);
    if (err != -EAGAIN) break;
  } while (timeo && !__skb_wait_for_more_packets(sk, &sk->receive_queue, &err, &timeo, last));
  if (!skb) {
    // On a connected packet socket, an empty queue after receive shutdown is end of file, reported
    // as 0.
    if (sk->type == SOCK_SEQPACKET && err == -EAGAIN && (sk->shutdown & RCV_SHUTDOWN)) err = 0;
    return err;
  }
  wake_peer_writers(sk);
  unix_copy_addr(msg, skb->sk);
  if (skip < 0) skip = 0;
  size_t avail = skb->len - (u32)skip;
  if (size > avail)
    size = avail;
  else if (size < avail)
    msg->flags |= MSG_TRUNC;
  err = skb_copy_datagram_msg(skb, skip, msg, (int)size);
  if (err) goto out_free;
  if (sock_flag(sk, sk_flag::rcv_tstamp)) __sock_recv_timestamp(msg, sk, skb);
  {
    struct unix_cb *cb = unix_cb_of(skb);
    scm.pid = cb->pid ? get_pid(cb->pid) : nullptr;
    scm.creds.uid = cb->uid;
    scm.creds.gid = cb->gid;
    if (!(flags & MSG_PEEK)) {
      if (cb->fp) unix_detach_fds(&scm, skb);
      // The whole datagram leaves the queue even if the caller's buffer took only part of it, so
      // the offset goes back by the full length.
      peek_offset_bwd(sk, (int)skb->len);
    } else {
      peek_offset_fwd(sk, (int)size);
      if (cb->fp) scm.fp = scm_fp_dup(cb->fp);
    }
    // With MSG_TRUNC the real length is reported: a 100-byte datagram read into 30 bytes returns
    // 100 instead of 30.
    err = (flags & MSG_TRUNC) ? (int)(skb->len - (u32)skip) : (int)size;
    scm_recv(sock, msg, &scm, (unsigned int)flags);
  }
out_free:
  skb_free_datagram(sk, skb);
  mutex_unlock(&u->iolock);
  return err;
}

int unix_seqpacket_op_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len) {
  struct sock *sk = sock->sk;
  int err = sock_error(sk);
  if (err) return err;
  if (sk->common.state != TCP_ESTABLISHED) return -ENOTCONN;
  // An address given on a connected packet socket is ignored, not refused; clearing the length
  // makes the datagram path use the connected peer.
  if (msg->namelen) msg->namelen = 0;
  return unix_dgram_op_sendmsg(sock, msg, len);
}

int unix_seqpacket_op_recvmsg(struct socket *sock, struct sock_msg *msg, size_t size, int flags) {
  if (sock->sk->common.state != TCP_ESTABLISHED) return -ENOTCONN;
  return unix_dgram_op_recvmsg(sock, msg, size, flags);
}

// ---- poll -------------------------------------------------------------------------------------------------

unsigned int unix_stream_op_poll(struct file *file, struct socket *sock, struct poll_table *wait) {
  struct sock *sk = sock->sk;
  // Registers before the state is read, so a change that comes after the reads below still wakes
  // the poller.
  poll_wait(file, sk_sleep(sk), wait);
  unsigned int mask = 0;
  if (READ_ONCE(sk->pending_error)) mask |= POLLERR;
  u8 shutdown = READ_ONCE(sk->shutdown);
  if (shutdown == (RCV_SHUTDOWN | SEND_SHUTDOWN)) mask |= POLLHUP;
  // After receive shutdown a read returns at once, so the socket counts as readable even with an
  // empty queue.
  if (shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP | POLLIN | POLLRDNORM;
  if (!skb_queue_empty(&sk->receive_queue)) mask |= POLLIN | POLLRDNORM;
  if ((sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET) && sk->common.state == TCP_CLOSE) mask |= POLLHUP;
  if (unix_writable(sk)) mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  return mask;
}

unsigned int unix_dgram_op_poll(struct file *file, struct socket *sock, struct poll_table *wait) {
  struct sock *sk = sock->sk;
  poll_wait(file, sk_sleep(sk), wait);
  unsigned int mask = 0;
  if (READ_ONCE(sk->pending_error) || !skb_queue_empty(&sk->error_queue))
    mask |= POLLERR | (sock_flag(sk, sk_flag::select_err_queue) ? POLLPRI : 0);
  u8 shutdown = READ_ONCE(sk->shutdown);
  if (shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP | POLLIN | POLLRDNORM;
  if (shutdown == (RCV_SHUTDOWN | SEND_SHUTDOWN)) mask |= POLLHUP;
  if (!skb_queue_empty(&sk->receive_queue)) mask |= POLLIN | POLLRDNORM;
  if (sk->type == SOCK_SEQPACKET) {
    if (sk->common.state == TCP_CLOSE) mask |= POLLHUP;
    if (sk->common.state == 2) return mask;
  }
  unsigned int events = wait ? wait->key : ~0u;
  // A poller not interested in writing leaves here, which avoids hooking the relay on the peer for
  // nothing.
  if (!(events & (POLLWRBAND | POLLWRNORM | POLLOUT))) return mask;
  bool writable = unix_writable(sk);
  if (writable) {
    unix_state_lock(sk);
    struct sock *other = unix_sk(sk)->peer_sock;
    // Room in our own send buffer is not enough if the connected peer's queue is full. The relay
    // is then armed and write readiness held back until the peer drains. A peer connected back to
    // us is exempt, as in the send path.
    if (other && unix_sk(other)->peer_sock != sk && unix_peer_wake_arm(sk, other)) writable = false;
    unix_state_unlock(sk);
  }
  if (writable)
    mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  else if (sk->wait_record && sock_flag(sk, sk_flag::fasync))
    set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wait_record->flags);
  return mask;
}
