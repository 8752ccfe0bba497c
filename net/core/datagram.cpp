// Datagram receive helpers: take or peek at the next buffer of a receive
// queue, wait for more, copy buffers to and from iterators, free or drop
// received buffers, poll datagram sockets and pin user pages as fragments.
#include "net/datagram.h"
#include "net/checksum.h"
#include "net/netdevice.h"
#include "net/napi.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/zerocopy.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/page-flags.h"
#include "nolvo/poll.h"
#include "nolvo/sched.h"
#include "nolvo/uio.h"
#include "nolvo/wait.h"
#include "sock_neighbours.h"

namespace {

inline constexpr u8 TCP_SYN_SENT = 2;

bool connection_based(const struct sock *sk) { return sk->type == SOCK_SEQPACKET || sk->type == SOCK_STREAM; }

// The queue's last buffer (the queue head itself when it is empty).
struct skbuff *queue_last(struct skb_queue *queue) { return READ_ONCE(queue->prev); }

// Wake-ups that bring neither data nor an error leave the reader asleep.
int datagram_wake_filter(struct wait_entry *wait, unsigned int mode, int sync, void *key) {
  unsigned long bits = (unsigned long)key;
  if (bits && !(bits & (POLLIN | POLLERR))) return 0;
  return autoremove_wake_function(wait, mode, sync, key);
}

// Marks a peeked buffer; a shared one is first replaced in the queue by a clone.
struct skbuff *skb_set_peeked(struct skbuff *skb) {
  if (skb->peeked) return skb;
  if (skb_shared(skb)) {
    struct skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    if (!nskb) return (struct skbuff *)ERR_PTR(-ENOMEM);
    skb->prev->next = nskb;
    skb->next->prev = nskb;
    nskb->prev = skb->prev;
    nskb->next = skb->next;
    kfree_skb(skb);
    skb = nskb;
  }
  skb->peeked = 1;
  return skb;
}

// Under the queue lock: the next buffer, unlinked or (peeking) referenced.
struct skbuff *skb_try_recv_from_queue(struct skb_queue *queue, unsigned int flags, int *off, int *err,
                                       struct skbuff **last) {
  bool peek_at_off = false;
  int remaining = 0;
  if ((flags & MSG_PEEK) && *off >= 0) {
    peek_at_off = true;
    remaining = *off;
  }
  *last = queue->prev;
  for (struct skbuff *skb = queue->next; skb != skb_queue_ring(queue); skb = skb->next) {
    if (flags & MSG_PEEK) {
      if (peek_at_off && remaining >= (int)skb->len && (remaining || skb->peeked)) {
        remaining -= (int)skb->len;
        continue;
      }
      if (!skb->len) {
        skb = skb_set_peeked(skb);
        if (IS_ERR(skb)) {
          *err = (int)PTR_ERR(skb);
          return nullptr;
        }
      }
      refcount_inc(&skb->refs);
    } else {
      __skb_unlink(skb, queue);
    }
    *off = remaining;
    return skb;
  }
  return nullptr;
}

bool sk_can_busy_loop(const struct sock *sk) {
  return READ_ONCE(sk->busy_poll_usec) && !task_signal_pending(current_task);
}

// Takes back the whole units of prepaid memory but one.
void sk_mem_reclaim_partial(struct sock *sk) {
  if (sk_has_account(sk) && sk->prepaid_mem > SK_MEM_QUANTUM) __sk_mem_reclaim(sk, sk->prepaid_mem - 1);
}

void sk_peek_offset_bwd(struct sock *sk, int val) {
  int off = READ_ONCE(sk->peek_offset);
  if (off >= 0) WRITE_ONCE(sk->peek_offset, off - val > 0 ? off - val : 0);
}

bool skb_unref(struct skbuff *skb) {
  if (refcount_read(&skb->refs) == 1) return true;
  return refcount_dec_and_test(&skb->refs);
}

} // namespace

// ---- taking buffers --------------------------------------------------------------------------------

struct skbuff *__skb_try_recv_datagram(struct sock *sk, struct skb_queue *queue, unsigned int flags, int *off,
                                       int *err, struct skbuff **last) {
  int error = sock_error(sk);
  if (error) {
    *err = error;
    return nullptr;
  }
  do {
    unsigned long irqflags;
    spin_lock_irqsave(&queue->lock, irqflags);
    struct skbuff *skb = skb_try_recv_from_queue(queue, flags, off, &error, last);
    spin_unlock_irqrestore(&queue->lock, irqflags);
    if (error) {
      *err = error;
      return nullptr;
    }
    if (skb) return skb;
    if (!sk_can_busy_loop(sk)) break;
    unsigned int napi_id = READ_ONCE(sk->napi_id);
    if (napi_id >= MIN_NAPI_ID) napi_busy_loop(napi_id, (flags & MSG_DONTWAIT) ? nullptr : sk_busy_loop_end, sk);
    // Again when a buffer came in meanwhile.
  } while (queue_last(queue) != *last);
  *err = -EAGAIN;
  return nullptr;
}

int __skb_wait_for_more_packets(struct sock *sk, struct skb_queue *queue, int *err, long *timeo,
                                const struct skbuff *last) {
  struct wait_queue_head *wq = sk_sleep(sk);
  struct wait_entry wait;
  init_waitqueue_func_entry(&wait, datagram_wake_filter, current_task);
  if (wq) prepare_to_wait_exclusive(wq, &wait, TASK_INTERRUPTIBLE);
  int ret = 0;
  int error = sock_error(sk);
  if (error) {
    *err = ret = error;
  } else if (queue_last(queue) != last) {
    ret = 0;
  } else if (sk->shutdown & RCV_SHUTDOWN) {
    *err = 0;
    ret = 1;
  } else if (connection_based(sk) && sk->common.state != TCP_ESTABLISHED && sk->common.state != TCP_LISTEN) {
    *err = ret = -ENOTCONN;
  } else if (task_signal_pending(current_task)) {
    *err = ret = *timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
  } else {
    *timeo = schedule_timeout(*timeo);
  }
  if (wq) finish_wait(wq, &wait);
  return ret;
}

struct skbuff *__skb_recv_datagram(struct sock *sk, struct skb_queue *queue, unsigned int flags, int *off,
                                   int *err) {
  long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
  struct skbuff *last;
  do {
    struct skbuff *skb = __skb_try_recv_datagram(sk, queue, flags, off, err, &last);
    if (skb) return skb;
    if (*err != -EAGAIN) break;
  } while (timeo && !__skb_wait_for_more_packets(sk, queue, err, &timeo, last));
  return nullptr;
}

struct skbuff *skb_recv_datagram(struct sock *sk, unsigned int flags, int no_wait, int *err) {
  int off = 0;
  return __skb_recv_datagram(sk, &sk->receive_queue, flags | (no_wait ? MSG_DONTWAIT : 0), &off, err);
}

// ---- freeing and dropping --------------------------------------------------------------------------

void skb_free_datagram(struct sock *sk, struct skbuff *skb) {
  kfree_skb(skb);
  sk_mem_reclaim_partial(sk);
}

void __skb_free_datagram_locked(struct sock *sk, struct skbuff *skb, int len) {
  if (!skb_unref(skb)) {
    sk_peek_offset_bwd(sk, len);
    return;
  }
  bool slow = lock_sock_fast(sk);
  sk_peek_offset_bwd(sk, len);
  skb_orphan(skb);
  sk_mem_reclaim_partial(sk);
  unlock_sock_fast(sk, slow);
  __kfree_skb(skb);
}

int __sk_queue_drop_skb(struct sock *sk, struct skb_queue *queue, struct skbuff *skb, unsigned int flags,
                        void (*destructor)(struct sock *sk, struct skbuff *skb)) {
  int err = 0;
  if (flags & MSG_PEEK) {
    err = -ENOENT;
    spin_lock_bh(&queue->lock);
    if (skb->next) {
      __skb_unlink(skb, queue);
      refcount_dec(&skb->refs);
      if (destructor) destructor(sk, skb);
      err = 0;
    }
    spin_unlock_bh(&queue->lock);
  }
  atomic_inc(&sk->drops);
  return err;
}

int skb_kill_datagram(struct sock *sk, struct skbuff *skb, unsigned int flags) {
  int err = __sk_queue_drop_skb(sk, &sk->receive_queue, skb, flags, nullptr);
  kfree_skb(skb);
  sk_mem_reclaim_partial(sk);
  return err;
}

// ---- poll ------------------------------------------------------------------------------------------

unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table *wait) {
  struct sock *sk = sock->sk;
  if (wait && sk_sleep(sk)) poll_wait(file, sk_sleep(sk), wait);
  unsigned int mask = 0;
  if (READ_ONCE(sk->pending_error) || !skb_queue_empty(&sk->error_queue))
    mask |= POLLERR | (sock_flag(sk, sk_flag::select_err_queue) ? POLLPRI : 0);
  if (sk->shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP | POLLIN | POLLRDNORM;
  if (sk->shutdown == (RCV_SHUTDOWN | SEND_SHUTDOWN)) mask |= POLLHUP;
  if (!skb_queue_empty(&sk->receive_queue)) mask |= POLLIN | POLLRDNORM;
  if (connection_based(sk)) {
    if (sk->common.state == TCP_CLOSE) mask |= POLLHUP;
    if (sk->common.state == TCP_SYN_SENT) return mask;
  }
  if ((int)refcount_read(&sk->send_mem) < READ_ONCE(sk->send_buf) >> 1)
    mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  else if (sock_flag(sk, sk_flag::fasync) && sk->wait_record)
    set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wait_record->flags);
  return mask;
}

// ---- copying out -----------------------------------------------------------------------------------

namespace {

// Copies bytes to the iterator: the bytes copied.
typedef size_t (*copy_piece_fn)(const void *from, size_t bytes, void *data, struct iov_iter *to);

size_t plain_copy(const void *from, size_t bytes, void *, struct iov_iter *to) { return copy_to_iter(from, bytes, to); }

size_t hash_copy(const void *from, size_t bytes, void *data, struct iov_iter *to) {
  size_t copied = copy_to_iter(from, bytes, to);
  struct datagram_hash_state *hash = (struct datagram_hash_state *)data;
  if (copied) hash->update(hash->state, from, copied);
  return copied;
}

size_t csum_copy(const void *from, size_t bytes, void *data, struct iov_iter *to) {
  return csum_and_copy_to_iter(from, bytes, (struct csum_state *)data, to);
}

int skb_datagram_iter_walk(const struct skbuff *skb, int offset, struct iov_iter *to, int len, bool fault_short,
                           copy_piece_fn copy_piece, void *data) {
  int start = (int)skb_headlen(skb);
  int copy = start - offset, start_off = offset;
  bool short_copy = false;
  // The linear part.
  if (copy > 0) {
    if (copy > len) copy = len;
    int n = (int)copy_piece(skb->data + offset, (size_t)copy, data, to);
    offset += n;
    if (n != copy) {
      short_copy = true;
      goto done;
    }
    if ((len -= copy) == 0) return 0;
  }
  // The page fragments.
  for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
    const struct frag_desc *frag = &skb_shinfo(skb)->frags[i];
    int end = start + (int)frag->size;
    if ((copy = end - offset) > 0) {
      if (copy > len) copy = len;
      u8 *vaddr = (u8 *)kmap(frag->page);
      int n = (int)copy_piece(vaddr + frag->offset + offset - start, (size_t)copy, data, to);
      kunmap(frag->page);
      offset += n;
      if (n != copy) {
        short_copy = true;
        goto done;
      }
      if ((len -= copy) == 0) return 0;
    }
    start = end;
  }
  // The chained buffers.
  for (const struct skbuff *frag_iter = skb_shinfo(skb)->frag_chain; frag_iter; frag_iter = frag_iter->next) {
    int end = start + (int)frag_iter->len;
    if ((copy = end - offset) > 0) {
      if (copy > len) copy = len;
      if (skb_datagram_iter_walk(frag_iter, offset - start, to, copy, fault_short, copy_piece, data)) goto fault;
      if ((len -= copy) == 0) return 0;
      offset += copy;
    }
    start = end;
  }
  if (!len) return 0;
  goto fault;  // the length runs past the buffer's data
done:
  if (short_copy && !fault_short && !iov_iter_count(to)) return 0;
fault:
  iov_iter_revert(to, (size_t)(offset - start_off));
  return -EFAULT;
}

} // namespace

int skb_copy_datagram_iter(const struct skbuff *skb, int offset, struct iov_iter *to, int len) {
  return skb_datagram_iter_walk(skb, offset, to, len, false, plain_copy, nullptr);
}

int skb_copy_and_hash_datagram_iter(const struct skbuff *skb, int offset, struct iov_iter *to, int len,
                                    struct datagram_hash_state *hash) {
  return skb_datagram_iter_walk(skb, offset, to, len, true, hash_copy, hash);
}

int skb_copy_datagram_msg(const struct skbuff *skb, int offset, struct sock_msg *msg, int len) {
  return skb_copy_datagram_iter(skb, offset, &msg->iter, len);
}

int skb_copy_and_csum_datagram_msg(struct skbuff *skb, int hlen, struct sock_msg *msg) {
  int chunk = (int)skb->len - hlen;
  if (!chunk) return 0;
  if ((int)iov_iter_count(&msg->iter) < chunk) {
    if (__skb_checksum_complete(skb)) return -EINVAL;
    if (skb_copy_datagram_msg(skb, hlen, msg, chunk)) return -EFAULT;
    return 0;
  }
  // The header bytes may lie beyond the head data.
  struct csum_state cs = {skb_checksum(skb, 0, hlen, skb->csum), 0};
  if (skb_datagram_iter_walk(skb, hlen, &msg->iter, chunk, true, csum_copy, &cs)) return -EFAULT;
  if (csum_fold(cs.csum)) {
    iov_iter_revert(&msg->iter, (size_t)chunk);
    return -EINVAL;
  }
  if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw) netdev_rx_csum_fault(nullptr, skb);
  return 0;
}

// ---- copying in ------------------------------------------------------------------------------------

int skb_copy_datagram_from_iter(struct skbuff *skb, int offset, struct iov_iter *from, int len) {
  int start = (int)skb_headlen(skb);
  int copy = start - offset;
  if (copy > 0) {
    if (copy > len) copy = len;
    if (copy_from_iter(skb->data + offset, (size_t)copy, from) != (size_t)copy) return -EFAULT;
    if ((len -= copy) == 0) return 0;
    offset += copy;
  }
  for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
    struct frag_desc *frag = &skb_shinfo(skb)->frags[i];
    int end = start + (int)frag->size;
    if ((copy = end - offset) > 0) {
      if (copy > len) copy = len;
      size_t copied = copy_page_from_iter(frag->page, frag->offset + offset - start, (size_t)copy, from);
      if (copied != (size_t)copy) return -EFAULT;
      if ((len -= copy) == 0) return 0;
      offset += copy;
    }
    start = end;
  }
  for (struct skbuff *frag_iter = skb_shinfo(skb)->frag_chain; frag_iter; frag_iter = frag_iter->next) {
    int end = start + (int)frag_iter->len;
    if ((copy = end - offset) > 0) {
      if (copy > len) copy = len;
      if (skb_copy_datagram_from_iter(frag_iter, offset - start, from, copy)) return -EFAULT;
      if ((len -= copy) == 0) return 0;
      offset += copy;
    }
    start = end;
  }
  return len ? -EFAULT : 0;
}

// ---- zero-copy ---------------------------------------------------------------------------------------

int __zerocopy_sg_from_iter(struct sock *sk, struct skbuff *skb, struct iov_iter *from, size_t length) {
  unsigned int frag = skb_shinfo(skb)->nr_frags;
  while (length && iov_iter_count(from)) {
    if (frag == MAX_SKB_FRAGS) return -EMSGSIZE;
    struct page *pages[MAX_SKB_FRAGS];
    size_t start;
    ssize_t copied = iov_iter_get_pages(from, pages, length, MAX_SKB_FRAGS - frag, &start);
    if (copied < 0) return -EFAULT;
    iov_iter_advance(from, (size_t)copied);
    length -= (size_t)copied;
    unsigned long truesize = ((unsigned long)copied + start + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    skb->paged_len += (u32)copied;
    skb->len += (u32)copied;
    skb->true_size += (u32)truesize;
    if (sk && sk->type == SOCK_STREAM) {
      sk->queued_send += (int)truesize;
      sk->prepaid_mem -= (int)truesize;
    } else if (skb->sk) {
      refcount_add((int)truesize, &skb->sk->send_mem);
    }
    for (int n = 0; copied > 0; n++, start = 0) {
      size_t size = min((size_t)copied, PAGE_SIZE - start);
      copied -= (ssize_t)size;
      struct page *page = pages[n];
      if (frag) {
        struct frag_desc *last = &skb_shinfo(skb)->frags[frag - 1];
        if (page == last->page && start == last->offset + last->size) {
          last->size += (u32)size;
          put_page(page);
          continue;
        }
      }
      skb_fill_frag(skb, frag++, page, (unsigned int)start, (unsigned int)size);
      skb_shinfo(skb)->nr_frags = (u8)frag;
      if (page_is_pfmemalloc(page)) skb->from_reserves = 1;
    }
  }
  return 0;
}

int skb_zerocopy_iter_dgram(struct skbuff *skb, struct sock_msg *msg, int len) {
  return __zerocopy_sg_from_iter(skb->sk, skb, &msg->iter, (size_t)len);
}

int zerocopy_sg_from_iter(struct skbuff *skb, struct iov_iter *from) {
  int copy = (int)min((size_t)skb_headlen(skb), iov_iter_count(from));
  if (skb_copy_datagram_from_iter(skb, 0, from, copy)) return -EFAULT;
  return __zerocopy_sg_from_iter(nullptr, skb, from, ~(size_t)0);
}
