// The receive path to the user: in-order data copied out of the receive
// queue (with peeking, waiting for all, and the urgent byte and its mark),
// in-kernel readers and splicing, the ACK decision after reading, the
// readiness mask and the queue-size requests.
#include "net/tcp.h"
#include "af_inet_internal.h"
#include "net/datagram.h"
#include "net/ipv6.h"
#include "net/napi.h"
#include "net/scm.h"
#include "net/sock_cmsg.h"
#include "net/socket.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"

namespace {

constexpr int SIOCINQ_CMD = 0x541b, SIOCOUTQ_CMD = 0x5411, SIOCATMARK_CMD = 0x8905, SIOCOUTQNSD_CMD = 0x894b;

bool signal_pending_now() { return task_signal_pending(current_task); }

// The signed difference catches a window that has been overrun: rcv_wup 1000 plus rcv_wnd 500
// against rcv_nxt 1600 gives -100 and so 0, not a huge unsigned number.
u32 receive_window(const struct tcp_sock *tp) {
  s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
  return win < 0 ? 0 : (u32)win;
}

// At least 1, because a target of 0 would count as met before any byte arrived. A mark of 4096
// with a request for 100 bytes gives 100, so a short read does not wait for more than it can take.
int rcvlowat(const struct sock *sk, bool waitall, int len) {
  int v = waitall ? len : min(READ_ONCE(sk->rcvlowat), len);
  return v ? v : 1;
}

void eat_recv_skb(struct sock *sk, struct skbuff *skb) {
  __skb_unlink(skb, &sk->receive_queue);
  kfree_skb(skb);
}

// A used-up buffer of tcp_recv_skb: with "tcp_rx_skb_cache" on it waits in
// the socket's one-buffer cache, its charge given back, until the receive
// entry frees it; otherwise it is freed now.
void eat_recv_skb_cached(struct sock *sk, struct skbuff *skb) {
  if (!READ_ONCE(sysctl_tcp_rx_skb_cache) || sk->rx_skb_cache) {
    eat_recv_skb(sk, skb);
    return;
  }
  __skb_unlink(skb, &sk->receive_queue);
  skb_orphan(skb);
  sk->rx_skb_cache = skb;
}

// A SYN takes a sequence number but no byte in the buffer, so callers lower their offset by one
// when this returns true.
bool found_syn(struct skbuff *skb, const char *where) {
  if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) return false;
  printk_once(KERN_ERR "TCP: %s: found a SYN, please report !\n", where);
  return true;
}

// Pressure begins above seven eighths of the buffer: with recv_buf 8000, from 7001 on.
bool rmem_pressure(const struct sock *sk) {
  if (sk_under_memory_pressure(sk)) return true;
  int rcvbuf = READ_ONCE(sk->recv_buf);
  return sk_rmem_alloc_get(sk) > rcvbuf - (rcvbuf >> 3);
}

// Data short of the target still counts as readable when memory is tight or the window is down to
// one rcv_mss. The peer can hardly send more until the user reads, so waiting for the target could
// stall both sides.
bool stream_readable(const struct sock *sk, int target) {
  const struct tcp_sock *tp = tcp_sk(sk);
  int avail = (int)(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->read_seq));
  if (avail > 0) {
    if (avail >= target) return true;
    if (rmem_pressure(sk)) return true;
    if (receive_window(tp) <= inet_csk(sk)->ack_state.rcv_mss) return true;
  }
  if (sk->common.proto->stream_memory_read) return sk->common.proto->stream_memory_read(sk);
  return false;
}

// Asks for free space of at least half of what is queued, so that a writer is not woken for
// scraps. With send_buf 3000, 2000 queued leaves 1000 >= 1000 and passes; 2100 leaves 900 < 1050
// and fails.
bool stream_writeable(const struct sock *sk) {
  int sndbuf = READ_ONCE(sk->send_buf), queued = READ_ONCE(sk->queued_send);
  return sndbuf - queued >= (queued >> 1) && queued < sndbuf && tcp_stream_write_space_ok(sk, 1);
}

int recv_urg(struct sock *sk, struct sock_msg *msg, int len, int flags) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (sock_flag(sk, sk_flag::urg_inline) || !tp->urg_data || tp->urg_data == URG_READ) return -EINVAL;
  if (sk->common.state == TCP_CLOSE && !sock_flag(sk, sk_flag::done)) return -ENOTCONN;
  if (tp->urg_data & URG_VALID) {
    char c = (char)tp->urg_data;
    // Marked as read and not zeroed: the mark stays in the stream for tcp_recvmsg to stop at and
    // step over, while a second out-of-band read gets -EINVAL.
    if (!(flags & MSG_PEEK)) tp->urg_data = URG_READ;
    msg->flags |= MSG_OOB;
    if (len > 0) {
      if (!(flags & MSG_TRUNC) && copy_to_iter(&c, 1, &msg->iter) != 1) return -EFAULT;
      return 1;
    }
    msg->flags |= MSG_TRUNC;
    return 0;
  }
  if (sk->common.state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN)) return 0;
  // Never blocks: the urgent byte has not arrived yet.
  return -EAGAIN;
}

// Repair mode reads the send queue whole, buffer by buffer.
int peek_sndq(struct sock *sk, struct sock_msg *msg, int len) {
  int copied = 0, err = 0;
  // Sent but unacknowledged buffers come first and unsent ones after, which yields the bytes in
  // sequence order.
  for (struct rb_tree_node *n = rb_first(&sk->rtx_queue); n; n = rb_next(n)) {
    struct skbuff *skb = tcp_rtx_skb(n);
    err = skb_copy_datagram_msg(skb, 0, msg, (int)skb->len);
    if (err) return err;
    copied += (int)skb->len;
  }
  struct skbuff *skb;
  skb_queue_walk(&sk->write_queue, skb) {
    err = skb_copy_datagram_msg(skb, 0, msg, (int)skb->len);
    if (err) break;
    copied += (int)skb->len;
  }
  return err ?: copied;
}

} // namespace

int tcp_inq(const struct sock *sk) {
  const struct tcp_sock *tp = tcp_sk(sk);
  u8 state = sk->common.state;
  if (state == TCP_SYN_SENT_STATE || state == TCP_SYN_RECV_STATE) return 0;
  // An urgent byte that is ahead and not read inline limits the count to the bytes before it. With
  // read_seq 100, urg_seq 150 and rcv_nxt 300 the answer is 50; without the mark it is 200.
  if (sock_flag(sk, sk_flag::urg_inline) || !tp->urg_data || before(tp->urg_seq, tp->read_seq) ||
      !before(tp->urg_seq, tp->rcv_nxt)) {
    int answ = (int)(tp->rcv_nxt - tp->read_seq);
    // The FIN takes a sequence number but is not data.
    if (answ && sock_flag(sk, sk_flag::done)) answ--;
    return answ;
  }
  return (int)(tp->urg_seq - tp->read_seq);
}

// Tries without the socket lock first. The two numbers are read one after the other, so a negative
// difference or a read_seq that moved meanwhile shows a concurrent change, and the count is taken
// again under the lock. A caller must therefore not hold the lock.
int tcp_inq_hint(struct sock *sk) {
  const struct tcp_sock *tp = tcp_sk(sk);
  u32 read_seq = READ_ONCE(tp->read_seq);
  u32 rcv_nxt = READ_ONCE(tp->rcv_nxt);
  int inq = (int)(rcv_nxt - read_seq);
  if (inq < 0 || read_seq != READ_ONCE(tp->read_seq)) {
    lock_sock(sk);
    inq = (int)(tp->rcv_nxt - tp->read_seq);
    release_sock(sk);
  }
  // The end of stream makes the reader read on.
  if (inq == 0 && sock_flag(sk, sk_flag::done)) inq = 1;
  return inq;
}

void tcp_ack_after_read(struct sock *sk, int copied) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  bool time_to_ack = false;
  struct skbuff *skb = skb_peek(&sk->receive_queue);
  WARN(skb && !before(tp->read_seq, TCP_SKB_CB(skb)->end_seq), "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n",
       tp->read_seq, TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt);
  // With an ACK pending, it goes out now if more than one rcv_mss is unacknowledged, or if this
  // read emptied the receive memory and bit 8 is set, or bit 4 outside pingpong mode.
  if (icsk->ack_state.ack_pending & 1) {
    if (tp->rcv_nxt - tp->rcv_wup > icsk->ack_state.rcv_mss ||
        (copied > 0 && sk_rmem_alloc_get(sk) == 0 &&
         ((icsk->ack_state.ack_pending & 8) || ((icsk->ack_state.ack_pending & 4) && !icsk->ack_state.pingpong))))
      time_to_ack = true;
  }
  // Reading may have freed enough room to be worth announcing even with no ACK due. After a
  // receive shutdown no more data is wanted, so this is skipped.
  if (copied > 0 && !time_to_ack && !(sk->shutdown & RCV_SHUTDOWN)) {
    u32 rcv_window_now = receive_window(tp);
    // The window could be opened at least twice as wide as it is now.
    if (2 * rcv_window_now <= tp->rcv_wnd_clamp) {
      u32 new_window = tcp_choose_window(sk);
      // With 10000 open now, a possible window of 20000 sends an update and 19999 does not, which
      // avoids a stream of tiny updates. The nonzero test matters when the current window is 0, as
      // 0 >= 0 would pass.
      if (new_window && new_window >= 2 * rcv_window_now) time_to_ack = true;
    }
  }
  if (time_to_ack) tcp_send_ack(sk);
}

// Finds the buffer holding seq and removes the fully read ones in front of it, so the caller must
// be finished with everything before seq. A buffer with a FIN is returned even at its end, where
// the offset equals its length, so that the caller sees the end of stream. On nullptr, off is not
// written.
struct skbuff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off) {
  struct skbuff *skb;
  while ((skb = skb_peek(&sk->receive_queue))) {
    u32 offset = seq - TCP_SKB_CB(skb)->seq;
    if (found_syn(skb, "tcp_recv_skb")) offset--;
    if (offset < skb->len || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
      *off = offset;
      return skb;
    }
    eat_recv_skb_cached(sk, skb);
  }
  return nullptr;
}

// Each round of the loop looks for the buffer holding *seq, copies from it, or waits if there is
// none. The result is the byte count if anything was copied, 0 at the end of the stream, otherwise
// an error. The length is capped so that the count fits an int.
int tcp_recvmsg(struct sock *sk, struct sock_msg *msg, size_t len_in, int nonblock, int flags, int *addr_len) {
  struct tcp_sock *tp = tcp_sk(sk);
  int len = len_in > 0x7fffffff ? 0x7fffffff : (int)len_in;
  int copied = 0, err, target;
  u32 peek_seq, *seq, urg_hole = 0;
  long timeo;
  bool want_inq;
  struct skbuff *tstamp_skb = nullptr;

  // The error queue reads in the socket's own family: IPv6 records for an IPv6 socket.
  if (flags & MSG_ERRQUEUE) return inet_read_error_queue(sk, msg, len, addr_len);
  // Polling the device is tried before the lock is taken, and only when there is nothing to read
  // yet.
  if (READ_ONCE(sk->busy_poll_usec) && !signal_pending_now() && skb_queue_empty(&sk->receive_queue) &&
      sk->common.state == TCP_ESTABLISHED && READ_ONCE(sk->napi_id) >= MIN_NAPI_ID)
    napi_busy_loop(READ_ONCE(sk->napi_id), nonblock ? nullptr : sk_busy_loop_end, sk);

  lock_sock(sk);
  err = -ENOTCONN;
  if (sk->common.state == TCP_LISTEN) goto out;
  want_inq = tp->recvmsg_inq;
  timeo = sock_rcvtimeo(sk, nonblock);
  if (flags & MSG_OOB) {
    err = recv_urg(sk, msg, len, flags);
    goto out;
  }
  // Under repair, reading is limited to peeking. Queue 2 goes to peek_sndq, queue 0 is refused,
  // and other values continue into the ordinary loop below.
  if (tp->repair) {
    err = -EPERM;
    if (!(flags & MSG_PEEK)) goto out;
    if (tp->repair_queue == 2) {
      err = peek_sndq(sk, msg, len);
      goto out;
    }
    err = -EINVAL;
    if (tp->repair_queue == 0) goto out;
  }
  seq = &tp->read_seq;
  // Peeking advances a private position, so read_seq and the buffers stay as they are for the next
  // read.
  if (flags & MSG_PEEK) {
    peek_seq = tp->read_seq;
    seq = &peek_seq;
  }
  target = rcvlowat(sk, flags & MSG_WAITALL, len);

  do {
    struct skbuff *skb, *last;
    u32 offset, used;
    // The urgent mark stops a read that already has data.
    if (tp->urg_data && tp->urg_seq == *seq) {
      // Leave with what was copied before the mark. Only a read that starts at the mark goes on
      // past it.
      if (copied) break;
      if (signal_pending_now()) {
        copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
        break;
      }
    }
    last = skb_peek_tail(&sk->receive_queue);
    skb_queue_walk(&sk->receive_queue, skb) {
      // Remembers the last buffer looked at, so that sk_wait_data can tell a new arrival from what
      // was already scanned.
      last = skb;
      if (WARN(before(*seq, TCP_SKB_CB(skb)->seq), "TCP recvmsg seq # bug: copied %X, seq %X, rcvnxt %X, fl %X\n",
               *seq, TCP_SKB_CB(skb)->seq, tp->rcv_nxt, (unsigned int)flags))
        break;
      offset = *seq - TCP_SKB_CB(skb)->seq;
      if (found_syn(skb, "tcp_recvmsg")) offset--;
      if (offset < skb->len) goto found_ok_skb;
      if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) goto found_fin_ok;
      // Walking past a fully read buffer is normal when peeking; an ordinary read has already
      // removed such buffers.
      WARN(!(flags & MSG_PEEK), "TCP recvmsg seq # bug 2: copied %X, seq %X, rcvnxt %X, fl %X\n", *seq,
           TCP_SKB_CB(skb)->seq, tp->rcv_nxt, (unsigned int)flags);
    }
    // Even with the target met, packets waiting in the backlog are worth one more round.
    if (copied >= target && !sk->backlog.tail) break;
    // Once something is copied the count is returned and a pending error stays for the next call;
    // with nothing copied, the conditions in the other branch become the result themselves.
    if (copied) {
      if (sk->pending_error || sk->common.state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN) || !timeo ||
          signal_pending_now())
        break;
    } else {
      if (sock_flag(sk, sk_flag::done)) break;
      if (sk->pending_error) {
        copied = sock_error(sk);
        break;
      }
      if (sk->shutdown & RCV_SHUTDOWN) break;
      if (sk->common.state == TCP_CLOSE) {
        copied = -ENOTCONN;
        break;
      }
      if (!timeo) {
        copied = -EAGAIN;
        break;
      }
      if (signal_pending_now()) {
        copied = sock_intr_errno(timeo);
        break;
      }
    }
    // Must precede the wait: the peer may itself be waiting for the window that this read has
    // opened.
    tcp_ack_after_read(sk, copied);
    if (copied >= target) {
      // Only the backlog: release and retake the lock.
      release_sock(sk);
      // Releasing the lock processes the backlog, so its data can be in the queue when the loop
      // comes round.
      lock_sock(sk);
    } else {
      sk_wait_data(sk, &timeo, last);
    }
    // While the lock was released another reader may have moved read_seq. The rule is peek_seq =
    // read_seq + copied + urg_hole, such as 1201 = 1000 + 200 + 1; if it no longer holds, peeking
    // goes on from the new read_seq.
    if ((flags & MSG_PEEK) && peek_seq - (u32)copied - urg_hole != tp->read_seq) peek_seq = tp->read_seq;
    continue;

  found_ok_skb:
    used = skb->len - offset;
    if ((u32)len < used) used = (u32)len;
    if (tp->urg_data) {
      // Unsigned on purpose: a mark behind *seq wraps to a huge offset and so fails the comparison
      // below.
      u32 urg_offset = tp->urg_seq - *seq;
      if (urg_offset < used) {
        if (!urg_offset) {
          if (!sock_flag(sk, sk_flag::urg_inline)) {
            // Step over the urgent byte.
            (*seq)++;
            urg_hole++;
            offset++;
            used--;
            if (!used) goto skip_copy;
          }
        } else {
          // Copy just up to the mark. The next round then finds *seq at urg_seq with data copied
          // and ends the read there.
          used = urg_offset;
        }
      }
    }
    if (!(flags & MSG_TRUNC)) {
      if (skb_copy_datagram_msg(skb, (int)offset, msg, (int)used)) {
        // Bytes copied earlier are still reported. *seq has not moved for the failed piece, so a
        // later call can read it again.
        if (!copied) copied = -EFAULT;
        break;
      }
    }
    *seq += used;
    copied += (int)used;
    len -= (int)used;
    tcp_rcv_buf_autotune(sk);

  skip_copy:
    // Tests read_seq and not *seq, so peeking past the mark does not retire it.
    if (tp->urg_data && after(tp->read_seq, tp->urg_seq)) {
      tp->urg_data = 0;
      tcp_fast_path_check(sk);
    }
    if (TCP_SKB_CB(skb)->has_rx_tstamp) {
      if (tstamp_skb) kfree_skb(tstamp_skb);
      // The extra reference keeps the latest timestamped buffer alive after eat_recv_skb has
      // dropped it from the queue; it is given up once the timestamp has been reported.
      tstamp_skb = skb_get(skb);
    }
    if (used + offset < skb->len) continue;
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) goto found_fin_ok;
    if (!(flags & MSG_PEEK)) eat_recv_skb(sk, skb);
    continue;

  // The FIN takes a sequence number but adds nothing to copied, so a read that meets it first
  // returns 0.
  found_fin_ok:
    (*seq)++;
    if (!(flags & MSG_PEEK)) eat_recv_skb(sk, skb);
    break;
  } while (len > 0);

  tcp_ack_after_read(sk, copied);
  release_sock(sk);
  if (tstamp_skb) {
    if (copied >= 0) __sock_recv_timestamp(msg, sk, tstamp_skb);
    kfree_skb(tstamp_skb);
  }
  // Comes after release_sock because tcp_inq_hint may take the lock itself.
  if (want_inq && copied >= 0) {
    int inq = tcp_inq_hint(sk);
    put_cmsg(msg, SOL_TCP_LEVEL, TCP_CM_INQ, sizeof(inq), &inq);
  }
  return copied;

out:
  release_sock(sk);
  return err;
}

// Hands queued data to recv_actor in place, until the queue is used up, the actor takes nothing,
// desc->count reaches zero, or an urgent mark or FIN is met. The caller holds the socket lock, as
// tcp_splice_read does. An actor's error is returned only if nothing was consumed before it.
int tcp_read_sock(struct sock *sk, struct read_descriptor *desc, sk_read_actor_t recv_actor) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (sk->common.state == TCP_LISTEN) return -ENOTCONN;
  u32 seq = tp->read_seq, offset;
  int copied = 0;
  struct skbuff *skb;
  while ((skb = tcp_recv_skb(sk, seq, &offset))) {
    if (offset < skb->len) {
      size_t len = skb->len - offset;
      if (tp->urg_data) {
        u32 urg_offset = tp->urg_seq - seq;
        // The piece ends at the urgent mark. When seq stands on the mark the length is 0 and
        // reading stops, since this path does not step over the byte.
        if (urg_offset < len) len = urg_offset;
        if (!len) break;
      }
      int used = recv_actor(desc, skb, offset, len);
      if (used <= 0) {
        if (!copied) copied = used;
        break;
      }
      if ((size_t)used <= len) {
        seq += (u32)used;
        copied += used;
        offset += (u32)used;
      }
      // The actor may have dropped the lock and the queue may have changed.
      skb = tcp_recv_skb(sk, seq - 1, &offset);
      if (!skb) break;
      // The lookup used seq - 1, the last byte taken, because asking for seq would already have
      // freed a used-up buffer. A 50-byte buffer at 100 read to its end gives seq 150 and offset
      // 49; 49 + 1 equals its length, so it is finished. Otherwise go round for the rest.
      if (offset + 1 != skb->len) continue;
    }
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
      eat_recv_skb(sk, skb);
      seq++;
      break;
    }
    eat_recv_skb(sk, skb);
    if (!desc->count) break;
    // Stored after each buffer because that buffer is gone from the queue and the next actor call
    // may release the lock; read_seq must not point into freed data by then.
    WRITE_ONCE(tp->read_seq, seq);
  }
  WRITE_ONCE(tp->read_seq, seq);
  tcp_rcv_buf_autotune(sk);
  if (copied > 0) {
    // Called for its side effect: it removes fully read buffers, so that the ACK decision sees the
    // memory they held as free.
    tcp_recv_skb(sk, seq, &offset);
    tcp_ack_after_read(sk, copied);
  }
  return copied;
}

namespace {

struct splice_state {
  struct pipe_info *pipe;
  size_t len;
  unsigned int flags;
};

// Lowers desc->count by what went into the pipe; at zero, tcp_read_sock stops after the current
// buffer.
int tcp_splice_actor(struct read_descriptor *desc, struct skbuff *skb, unsigned int offset, size_t len) {
  auto *tss = (struct splice_state *)desc->arg.data;
  int ret = skb_splice_bits(skb, skb->sk, offset, tss->pipe, (unsigned int)min(desc->count, len), tss->flags);
  if (ret > 0) desc->count -= (size_t)ret;
  return ret;
}

} // namespace

// Repeats tcp_read_sock until len bytes are in the pipe. It waits only while nothing has been
// moved; after that, an empty round ends the call with the partial count.
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_info *pipe, size_t len, unsigned int flags) {
  struct sock *sk = sock->sk;
  if (*ppos) return -ESPIPE;
  struct splice_state tss = {pipe, len, flags};
  ssize_t spliced = 0;
  int ret = 0;
  lock_sock(sk);
  long timeo = sock_rcvtimeo(sk, sock->file && (sock->file->f_flags & O_NONBLOCK));
  while (tss.len) {
    struct read_descriptor desc = {};
    desc.arg.data = &tss;
    desc.count = tss.len;
    ret = tcp_read_sock(sk, &desc, tcp_splice_actor);
    if (ret < 0) break;
    if (!ret) {
      if (spliced) break;
      if (sock_flag(sk, sk_flag::done)) break;
      if (sk->pending_error) {
        ret = sock_error(sk);
        break;
      }
      if (sk->shutdown & RCV_SHUTDOWN) break;
      if (sk->common.state == TCP_CLOSE) {
        ret = -ENOTCONN;
        break;
      }
      if (!timeo) {
        ret = -EAGAIN;
        break;
      }
      // Queued data that cannot be read (the urgent mark) ends the call.
      if (!skb_queue_empty(&sk->receive_queue)) break;
      // The wait gives up the lock, so all the conditions above are tested again on the next
      // round.
      sk_wait_data(sk, &timeo, nullptr);
      if (signal_pending_now()) {
        ret = sock_intr_errno(timeo);
        break;
      }
      continue;
    }
    tss.len -= (size_t)ret;
    spliced += ret;
    if (!timeo) break;
    // Letting go of the lock for a moment processes the backlog, which may supply more data
    // without a wait.
    release_sock(sk);
    lock_sock(sk);
    if (sk->pending_error || sk->common.state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN) || signal_pending_now())
      break;
  }
  release_sock(sk);
  // A partial count hides a later error, because those bytes have already left the socket.
  return spliced ? spliced : ret;
}

unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table *wait) {
  struct sock *sk = sock->sk;
  const struct tcp_sock *tp = tcp_sk(sk);
  // Registers the waiter before any state is read, so that a change after the reads below still
  // wakes it.
  if (wait && sk_sleep(sk)) poll_wait(file, sk_sleep(sk), wait);
  u8 state = READ_ONCE(sk->common.state);
  if (state == TCP_LISTEN)
    return READ_ONCE(inet_csk(sk)->accept_queue.accept_head) ? POLLIN | POLLRDNORM : 0;
  unsigned int mask = 0;
  u8 shutdown = READ_ONCE(sk->shutdown);
  if (shutdown == SHUTDOWN_MASK || state == TCP_CLOSE) mask |= POLLHUP;
  if (shutdown & RCV_SHUTDOWN) mask |= POLLIN | POLLRDNORM | POLLRDHUP;
  // A socket in SYN_RECV can carry data only when it came from a fast open, so others are not
  // checked for reading or writing yet.
  if (state != TCP_SYN_SENT_STATE && (state != TCP_SYN_RECV_STATE || tp->fastopen_rsk)) {
    int target = rcvlowat(sk, false, 0x7fffffff);
    // The urgent byte at the read position is counted in rcv_nxt - read_seq but an ordinary read
    // does not return it. With a target of 1 and just that byte queued, 1 >= 2 fails and no POLLIN
    // is reported.
    if (READ_ONCE(tp->urg_seq) == READ_ONCE(tp->read_seq) && !sock_flag(sk, sk_flag::urg_inline) && tp->urg_data)
      target++;
    if (stream_readable(sk, target)) mask |= POLLIN | POLLRDNORM;
    if (!(shutdown & SEND_SHUTDOWN)) {
      if (stream_writeable(sk)) {
        mask |= POLLOUT | POLLWRNORM;
      } else {
        // The flags are set before space is checked again: whoever frees space either sees them
        // and wakes the waiter, or did so early enough for the second check to notice.
        if (sk->wait_record) set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wait_record->flags);
        set_bit(SOCK_NOSPACE, &sock->flags);
        // Space may have come back meanwhile.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (stream_writeable(sk)) mask |= POLLOUT | POLLWRNORM;
      }
    } else {
      // After a send shutdown a write fails at once and does not block, which counts as writable.
      mask |= POLLOUT | POLLWRNORM;
    }
    if (tp->urg_data & URG_VALID) mask |= POLLPRI;
  } else if (state == TCP_SYN_SENT_STATE && inet_sk(sk)->defer_connect) {
    // The first write may carry the SYN.
    mask |= POLLOUT | POLLWRNORM;
  }
  if (READ_ONCE(sk->pending_error) || !skb_queue_empty(&sk->error_queue)) mask |= POLLERR;
  return mask;
}

int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg) {
  struct tcp_sock *tp = tcp_sk(sk);
  u8 state = sk->common.state;
  int answ;
  switch (cmd) {
  case SIOCINQ_CMD: {
    if (state == TCP_LISTEN) return -EINVAL;
    // tcp_inq compares several sequence numbers that must belong together, hence the lock.
    bool slow = lock_sock_fast(sk);
    answ = tcp_inq(sk);
    unlock_sock_fast(sk, slow);
    break;
  }
  case SIOCATMARK_CMD:
    answ = tp->urg_data && READ_ONCE(tp->urg_seq) == READ_ONCE(tp->read_seq);
    break;
  // Both count from write_seq backwards, one to the first unacknowledged byte and the other to the
  // first unsent one. With snd_una 100, snd_nxt 300 and write_seq 450 they give 350 and 150.
  case SIOCOUTQ_CMD:
  case SIOCOUTQNSD_CMD:
    if (state == TCP_LISTEN) return -EINVAL;
    if (state == TCP_SYN_SENT_STATE || state == TCP_SYN_RECV_STATE)
      answ = 0;
    else
      answ = (int)(READ_ONCE(tp->write_seq) - (cmd == SIOCOUTQ_CMD ? tp->snd_una : READ_ONCE(tp->snd_nxt)));
    break;
  default:
    return -ENOIOCTLCMD;
  }
  return _copy_to_user((void __user *)arg, &answ, sizeof(answ)) ? -EFAULT : 0;
}

int tcp_peek_len(struct socket *sock) { return tcp_inq(sock->sk); }

// The mark is held to half the buffer limit, because the buffer is sized at twice the mark. If the
// user fixed the buffer size, that size sets the limit and is not changed.
int tcp_set_rcvlowat(struct sock *sk, int val) {
  int cap = (sk->user_locks & SOCK_RCVBUF_LOCK) ? READ_ONCE(sk->recv_buf) >> 1
                                                 : sock_net(sk)->ipv4.sysctl_tcp_rmem[2] >> 1;
  int v = min(val, cap);
  WRITE_ONCE(sk->rcvlowat, v ? v : 1);
  // A lowered mark wakes readers at once.
  tcp_wake_reader(sk);
  if (sk->user_locks & SOCK_RCVBUF_LOCK) return 0;
  int space = v << 1;
  // A mark of 100000 needs a buffer of 200000. Without the larger buffer and window clamp, the
  // peer might not be allowed to send enough to ever reach the mark.
  if (space > sk->recv_buf) {
    WRITE_ONCE(sk->recv_buf, space);
    tcp_sk(sk)->rcv_wnd_clamp = (u32)tcp_win_from_space(sk, space);
  }
  return 0;
}

// The operations of a socket's receive mapping: none; the table marks the mapping as TCP's.
const struct vm_operations_struct tcp_vm_ops = {};

int tcp_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma) {
  if (vma->flags & (VM_WRITE | VM_EXEC)) return -EPERM;
  // Clearing the MAY bits as well keeps a later protection change from making the mapping writable
  // or executable.
  vma->flags &= ~(VM_MAYWRITE | VM_MAYEXEC);
  // Page and raw frame entries both.
  vma->flags |= VM_MIXEDMAP;
  vma->ops = &tcp_vm_ops;
  return 0;
}
