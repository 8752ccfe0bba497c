// Zero-copy receive: whole received pages are mapped read-only into the
// caller's TCP mapping instead of being copied.  Only page fragments that
// are exactly one page at offset 0 can be mapped; the bytes before the next
// such fragment are reported for an ordinary read, or copied into the
// caller's copy buffer.
#include "net/tcp.h"
#include "af_inet_internal.h"
#include "net/datagram.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/user_pages.h"

namespace {

constexpr unsigned int BATCH = 8;

struct zc_walk {
  struct vm_area_struct *vma;
  unsigned long address;  // where the next inserted page goes
  u32 seq;                // the sequence of the next byte not yet taken
  u32 count;              // bytes collected (mapped, or about to be)
  struct page *pages[BATCH];
  unsigned long pending;  // pages collected, not yet inserted
};

bool page_sized(const struct frag_desc *f) { return f->size == PAGE_SIZE && f->offset == 0; }

// One insertion call for the collected pages; the pages that did not go
// in are given back to the skip hint.
int insert_collected(struct zc_walk *w, struct tcp_zerocopy_record *zc) {
  if (!w->pending) return 0;
  unsigned long left = w->pending;
  int ret = vm_insert_pages(w->vma, w->address, w->pages, &left);
  unsigned long bytes = (w->pending - left) * PAGE_SIZE;
  w->address += bytes;
  w->seq += (u32)bytes;
  if (ret) {
    w->count -= (u32)(left * PAGE_SIZE);
    zc->recv_skip_hint += (u32)(left * PAGE_SIZE);
  }
  w->pending = 0;
  return ret;
}

// The fragment of skb that starts exactly at offset, or -1 when offset is
// in the linear part, inside a fragment or past them all.
int fragment_at(const struct skbuff *skb, u32 offset) {
  u32 pos = skb_headlen(skb);
  if (offset < pos) return -1;
  const struct shinfo *sh = skb_shinfo(skb);
  for (unsigned int i = 0; i < sh->nr_frags; i++) {
    if (pos == offset) return (int)i;
    pos += sh->frags[i].size;
    if (offset < pos) return -1;
  }
  return -1;
}

// Bytes of the run of unmappable fragments from index i up to the next
// mappable one (or the end of the buffer's fragments).
u32 unmappable_run(const struct skbuff *skb, unsigned int i) {
  const struct shinfo *sh = skb_shinfo(skb);
  u32 bytes = 0;
  for (; i < sh->nr_frags && !page_sized(&sh->frags[i]); i++) bytes += sh->frags[i].size;
  return bytes;
}

// Copies up to len bytes at seq into the user's buffer: the bytes copied
// or a negative error.
int copy_at(struct sock *sk, u32 seq, u64 uaddr, u32 len) {
  if (uaddr > (u64)(unsigned long)-1) return -EINVAL;
  struct iovec iov;
  struct iov_iter iter;
  int err = import_single_range(READ, (void *)(unsigned long)uaddr, len, &iov, &iter);
  if (err) return err;
  int copied = 0;
  // Walk without removing anything: the buffers are dropped after read_seq moves.
  struct skbuff *skb;
  skb_queue_walk(&sk->receive_queue, skb) {
    if ((u32)copied >= len) break;
    u32 offset = seq - TCP_SKB_CB(skb)->seq;
    if (offset >= skb->len) continue;
    u32 n = min(skb->len - offset, len - (u32)copied);
    if (skb_copy_datagram_iter(skb, (int)offset, &iter, (int)n)) return copied ? copied : -EFAULT;
    copied += (int)n;
    seq += n;
  }
  return copied;
}

} // namespace

int tcp_zerocopy_receive(struct sock *sk, struct tcp_zerocopy_record *zc) {
  struct tcp_sock *tp = tcp_sk(sk);
  s32 copy_limit = zc->copybuf_len;
  zc->copybuf_len = 0;
  if ((zc->address & (PAGE_SIZE - 1)) || zc->address > (u64)(unsigned long)-1) return -EINVAL;
  if (sk->common.state == TCP_LISTEN) return -ENOTCONN;
  int queued = tcp_inq(sk);
  if (queued < 0) queued = 0;

  struct mm_struct *mm = current_task->mm;
  if (!mm) return -EINVAL;
  struct zc_walk w = {};
  w.address = (unsigned long)zc->address;
  w.seq = tp->read_seq;
  down_read(&mm->mmap_lock);
  w.vma = find_vma(mm, w.address);
  if (!w.vma || w.vma->start > w.address || w.vma->ops != &tcp_vm_ops) {
    up_read(&mm->mmap_lock);
    return -EINVAL;
  }
  u32 avail = min(min(zc->length, (u32)(w.vma->end - w.address)), (u32)queued);
  u32 aligned = avail & ~(u32)(PAGE_SIZE - 1);
  if (aligned) {
    // The old entries of the whole range go at once.
    area_range_zap(w.vma, w.address, aligned, nullptr);
    zc->length = aligned;
    zc->recv_skip_hint = 0;
  } else {
    zc->length = zc->recv_skip_hint = avail;
  }

  int ret = 0;
  struct skbuff *skb = nullptr;
  unsigned int frag = 0;
  while (w.count + PAGE_SIZE <= zc->length) {
    if (zc->recv_skip_hint < PAGE_SIZE) {
      ret = insert_collected(&w, zc);
      if (ret) break;
      u32 offset;
      if (skb) {
        // The current buffer still holds bytes that cannot be mapped.
        if (zc->recv_skip_hint > 0) break;
        if (skb_queue_is_last(&sk->receive_queue, skb)) break;
        skb = skb->next;
        offset = w.seq - TCP_SKB_CB(skb)->seq;
      } else {
        skb = tcp_recv_skb(sk, w.seq, &offset);
        if (!skb) break;
      }
      zc->recv_skip_hint = skb->len - offset;
      int i = fragment_at(skb, offset);
      if (i < 0 || skb_has_chain(skb)) break;
      frag = (unsigned int)i;
    }
    const struct frag_desc *f = &skb_shinfo(skb)->frags[frag];
    if (frag >= skb_frag_count(skb) || !page_sized(f)) {
      zc->recv_skip_hint = unmappable_run(skb, frag);
      break;
    }
    w.pages[w.pending++] = f->page;
    w.count += PAGE_SIZE;
    zc->recv_skip_hint -= PAGE_SIZE;
    frag++;
    if (w.pending == BATCH) {
      ret = insert_collected(&w, zc);
      if (ret) break;
    }
  }
  if (!ret) ret = insert_collected(&w, zc);
  else w.pending = 0;
  up_read(&mm->mmap_lock);

  // Bytes that cannot be mapped go to the copy buffer; never past what is
  // readable (the urgent mark, the FIN).
  u32 copied = 0;
  u32 readable = (u32)queued - w.count;
  if (!ret && copy_limit > 0 && zc->recv_skip_hint && readable) {
    u32 want = min(min((u32)copy_limit, zc->recv_skip_hint), readable);
    int r = copy_at(sk, w.seq, zc->copybuf_address, want);
    zc->copybuf_len = r;
    if (r > 0) {
      copied = (u32)r;
      w.seq += copied;
      zc->recv_skip_hint -= copied;
    }
  }

  if (w.count || copied) {
    WRITE_ONCE(tp->read_seq, w.seq);
    tcp_rcv_buf_autotune(sk);
    u32 offset;
    tcp_recv_skb(sk, w.seq, &offset);
    tcp_ack_after_read(sk, (int)(w.count + copied));
    // A failed insertion still reports what was mapped.
    ret = 0;
    if (w.count == zc->length) zc->recv_skip_hint = 0;
  } else if (!zc->recv_skip_hint && sock_flag(sk, sk_flag::done)) {
    ret = -EIO;
  }
  zc->length = w.count;
  return ret;
}

int tcp_zerocopy_getsockopt(struct sock *sk, char __user *optval, int __user *optlen) {
  int len;
  if (_copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  // The address and the length at least.
  if (len < (int)__builtin_offsetof(tcp_zerocopy_record, recv_skip_hint)) return -EINVAL;
  if (len > (int)sizeof(tcp_zerocopy_record)) {
    len = (int)sizeof(tcp_zerocopy_record);
    if (_copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
  }
  struct tcp_zerocopy_record zc = {};
  if (_copy_from_user(&zc, optval, (unsigned long)len)) return -EFAULT;
  lock_sock(sk);
  int err = tcp_zerocopy_receive(sk, &zc);
  release_sock(sk);
  if (err) return err;
  if (len >= (int)__builtin_offsetof(tcp_zerocopy_record, copybuf_address)) {
    zc.err = sock_error(sk);
    zc.inq = (u32)tcp_inq_hint(sk);
  } else if (len == (int)__builtin_offsetof(tcp_zerocopy_record, err)) {
    zc.inq = (u32)tcp_inq_hint(sk);
  }
  return _copy_to_user(optval, &zc, (unsigned long)len) ? -EFAULT : 0;
}
