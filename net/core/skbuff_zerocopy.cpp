// Zero-copy sending: user pages lent to buffers as fragments until the
// device is done with them, the records that say when, and the reports a
// socket reads back from its error queue.
#include "net/datagram.h"
#include "net/socket.h"
#include "net/sock.h"
#include "net/zerocopy.h"
#include "skbuff_internal.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_types.h"
#include "nolvo/mman.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "nolvo/user_struct.h"

// Tracks sends whose pages still belong to the user and tells the socket when those pages are free
// again. A record sits in the control block of an empty carrier buffer and covers a run of ids
// drawn from the socket's key. Buffers filled with user pages hold references to it, and the last
// put runs the callback, which returns the locked-page charge and turns the carrier into an
// error-queue report. The later functions copy lent pages into kernel ones, share a record between
// buffers, or build a buffer out of another's pages.
static_assert(sizeof(struct zc_record) <= sizeof(((struct skbuff *)nullptr)->control_block),
              "the record lives in its carrying buffer's control block");

namespace {

// A record covers at most this many bytes and ids.
constexpr u32 ZC_BYTE_LIMIT = 1u << 19;
constexpr u16 ZC_ID_LIMIT = 0xffff - 1;
// Report code bit: the data had to be copied after all.
constexpr u8 SO_EE_CODE_ZEROCOPY_COPIED = 1;

// Works only for a record at the very start of a control block, which is where sock_zerocopy_alloc
// places it.
struct skbuff *carrier_of(struct zc_record *rec) {
  return container_of((char(*)[48])rec, struct skbuff, control_block);
}

// Joins a report to the queued one when its ids follow on.
bool notify_extend(struct skbuff *tail, u32 lo, u16 len) {
  struct sock_ee_record *ee = &skb_err(tail)->ee;
  if (ee->ee_errno || ee->ee_origin != SO_EE_ORIGIN_ZEROCOPY) return false;
  u32 old_lo = ee->ee_info, old_hi = ee->ee_data;
  // Computed in 64 bits so that the joined span cannot wrap. With 5..7 queued, a report with lo 8
  // and len 2 gives 5 and ends at id 9.
  u64 sum_len = (u64)(old_hi - old_lo) + 1 + len;
  if (sum_len >= (1ull << 32)) return false;
  if (lo != old_hi + 1) return false;
  ee->ee_data += len;
  return true;
}

} // namespace

// ---- the locked-memory charge -----------------------------------------------------------------------------

int mm_account_pinned_pages(struct zc_record *rec, size_t size) {
  // An uncharged record keeps a null user, which mm_unaccount_pinned_pages takes as nothing to
  // return.
  if (!size || capable(CAP_IPC_LOCK)) return 0;
  // The two extra pages cover a range that starts and ends inside a page: with 4096-byte pages,
  // 5000 bytes are charged as 1 + 2 = 3.
  unsigned long num_pg = (size >> PAGE_SHIFT) + 2;
  unsigned long max_pg = rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
  struct user_struct *user = rec->user ? rec->user : current_cred()->user;
  int old_pg, new_pg;
  // Retried when another task changed the count in between, so the limit is checked against the
  // very value that gets replaced.
  do {
    old_pg = atomic_read(&user->locked_vm_pages);
    new_pg = old_pg + (int)num_pg;
    if ((unsigned long)new_pg > max_pg || new_pg < old_pg) return -ENOBUFS;
  } while (atomic_cmpxchg(&user->locked_vm_pages, old_pg, new_pg) != old_pg);
  // The first charge pins the user; later ones go to that same user, whoever is sending, so one
  // subtraction returns them together.
  if (!rec->user) {
    rec->user = user_struct_get(user);
    rec->num_pg = num_pg;
  } else {
    rec->num_pg += num_pg;
  }
  return 0;
}

void mm_unaccount_pinned_pages(struct zc_record *rec) {
  if (!rec->user) return;
  atomic_sub((int)rec->num_pg, &rec->user->locked_vm_pages);
  user_struct_put(rec->user);
  rec->user = nullptr;
  rec->num_pg = 0;
}

// ---- records --------------------------------------------------------------------------------------------------

struct zc_record *sock_zerocopy_alloc(struct sock *sk, size_t size) {
  // Charging and allocating may sleep.
  if (WARN_ON_ONCE(in_interrupt())) return nullptr;
  // The carrier is allocated now, without data, so that completion can queue it as the report and
  // needs no allocation of its own.
  struct skbuff *skb = sock_omalloc(sk, 0, GFP_KERNEL);
  if (!skb) return nullptr;
  auto *rec = (struct zc_record *)skb->control_block;
  memset(rec, 0, sizeof(*rec));
  if (mm_account_pinned_pages(rec, size)) {
    kfree_skb(skb);
    return nullptr;
  }
  rec->callback = sock_zerocopy_callback;
  // The id is taken after the last step that can fail, so a failed allocation leaves no gap in the
  // sequence.
  rec->id = (u32)atomic_fetch_inc(&sk->zckey);
  rec->len = 1;
  rec->bytelen = (u32)size;
  rec->zerocopy = 1;
  refcount_set(&rec->refs, 1);
  // Dropped at the end of sock_zerocopy_callback; the socket must outlive the record.
  sock_hold(sk);
  return rec;
}


struct zc_record *sock_zerocopy_realloc(struct sock *sk, size_t size, struct zc_record *rec) {
  if (rec) {
    // The socket's key and the record's count change only with the socket owned.
    if (!sock_owned_by_user(sk)) {
      WARN_ON_ONCE(1);
      return nullptr;
    }
    u32 bytelen = rec->bytelen + (u32)size;
    // A full record is never extended: 500000 bytes plus 30000 exceeds 524288. A stream goes on
    // with a new record, while other socket types get null.
    if (rec->len == ZC_ID_LIMIT || bytelen > ZC_BYTE_LIMIT) {
      if (sk->type == SOCK_STREAM) return sock_zerocopy_alloc(sk, size);
      return nullptr;
    }
    u32 next = (u32)atomic_read(&sk->zckey);
    // Only the record holding the newest id can grow. One with id 7 and len 2 covers 7 and 8, so
    // the key must stand at 9; otherwise a new record is allocated.
    if (rec->id + rec->len == next) {
      // Charged before the record or the key changes, so a failure leaves both as they were.
      if (mm_account_pinned_pages(rec, size)) return nullptr;
      rec->len++;
      rec->bytelen = bytelen;
      atomic_set(&sk->zckey, (int)(next + 1));
      // A stream send holds the record while it fills buffers with it.
      if (sk->type == SOCK_STREAM) refcount_inc(&rec->refs);
      return rec;
    }
  }
  return sock_zerocopy_alloc(sk, size);
}

void sock_zerocopy_put(struct zc_record *rec) {
  if (rec && refcount_dec_and_test(&rec->refs)) {
    if (rec->callback)
      rec->callback(rec, rec->zerocopy);
    else
      kfree_skb(carrier_of(rec));
  }
}

// Gives back the newest id, so it must run before another send draws from the key. A record left
// with len 0 completes without a report. The page charge stays until the callback; have_ref says
// whether the caller also has a reference to drop.
void sock_zerocopy_put_abort(struct zc_record *rec, bool have_ref) {
  if (!rec) return;
  struct sock *sk = carrier_of(rec)->sk;
  atomic_dec(&sk->zckey);
  rec->len--;
  if (have_ref) sock_zerocopy_put(rec);
}

void sock_zerocopy_callback(struct zc_record *rec, bool success) {
  struct skbuff *skb = carrier_of(rec);
  struct sock *sk = skb->sk;
  mm_unaccount_pinned_pages(rec);
  // Only ids that were all given back: nothing to report.
  if (rec->len && !sock_flag(sk, sk_flag::dead)) {
    // The report overwrites the record in the same control block, so len and id are read, and the
    // charge returned, before the wipe.
    u16 len = rec->len;
    u32 lo = rec->id, hi = rec->id + len - 1;
    memset(skb->control_block, 0, sizeof(skb->control_block));
    struct sock_ee_record *ee = &skb_err(skb)->ee;
    ee->ee_errno = 0;
    ee->ee_origin = SO_EE_ORIGIN_ZEROCOPY;
    ee->ee_info = lo;
    ee->ee_data = hi;
    if (!success) ee->ee_code |= SO_EE_CODE_ZEROCOPY_COPIED;
    struct skb_queue *q = &sk->error_queue;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    // The tail is examined and extended under the queue lock, so a reader cannot dequeue it
    // halfway through.
    struct skbuff *tail = skb_peek_tail(q);
    if (!tail || !notify_extend(tail, lo, len)) {
      __skb_queue_tail(q, skb);
      skb = nullptr;
    }
    spin_unlock_irqrestore(&q->lock, flags);
    sk->error_report(sk);
  }
  // Still set when the report was merged into the tail, the socket is dead or no id was left; a
  // queued carrier belongs to the queue.
  if (skb) kfree_skb(skb);
  sock_put(sk);
}

// ---- buffers carrying user pages -------------------------------------------------------------------------------

int skb_copy_ubufs(struct skbuff *skb, gfp_t gfp) {
  if (skb_shared(skb)) return -EINVAL;
  // A clone shares its fragment array, so the buffer gets a private one first; the shared info is
  // looked up only afterwards because the head may have moved.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, gfp)) return -EINVAL;
  struct shinfo *sh = skb_shinfo(skb);
  unsigned int num_frags = sh->nr_frags;
  if (num_frags) {
    unsigned int bytes = 0;
    for (unsigned int i = 0; i < num_frags; i++) bytes += sh->frags[i].size;
    // Bytes are packed tightly: fragments of 1000, 5000 and 3000 bytes make 9000, which fills two
    // 4096-byte pages and 808 bytes of a third.
    unsigned int new_frags = DIV_ROUND_UP(bytes, (unsigned int)PAGE_SIZE);
    if (new_frags > MAX_SKB_FRAGS) return -EINVAL;
    struct page *pages[MAX_SKB_FRAGS];
    // Every page is obtained before a fragment is touched, so running out of memory leaves the
    // fragments intact.
    for (unsigned int i = 0; i < new_frags; i++) {
      pages[i] = alloc_page(gfp);
      if (!pages[i]) {
        while (i--) put_page(pages[i]);
        return -ENOMEM;
      }
    }
    // Copy every fragment's bytes into the new pages, in order.
    unsigned int d_page = 0, d_off = 0;
    for (unsigned int i = 0; i < num_frags; i++) {
      const struct frag_desc *f = &sh->frags[i];
      unsigned int done = 0;
      while (done < f->size) {
        unsigned int at = f->offset + done;
        struct page *sp = f->page + (at >> PAGE_SHIFT);
        unsigned int s_off = at & ~PAGE_MASK;
        // Moves on only when more bytes are to come, so a total that exactly fills the last page
        // leaves d_off at PAGE_SIZE, the right size for the last fragment.
        if (d_off == PAGE_SIZE) {
          d_page++;
          d_off = 0;
        }
        // Each mapping covers a single page, so a step stops at the end of the fragment, the
        // source page or the destination page, whichever is nearest.
        unsigned int n = min(min(f->size - done, (unsigned int)PAGE_SIZE - s_off), (unsigned int)PAGE_SIZE - d_off);
        u8 *src = (u8 *)kmap_atomic(sp);
        u8 *dst = (u8 *)kmap_atomic(pages[d_page]);
        memcpy(dst + d_off, src + s_off, n);
        // Atomic mappings nest, so they are undone in reverse order.
        kunmap_atomic(dst);
        kunmap_atomic(src);
        done += n;
        d_off += n;
      }
    }
    for (unsigned int i = 0; i < num_frags; i++) skb_frag_unref(skb, i);
    for (unsigned int i = 0; i < new_frags; i++)
      skb_fill_frag(skb, i, pages[i], 0, i + 1 < new_frags ? (unsigned int)PAGE_SIZE : d_off);
    sh->nr_frags = (u8)new_frags;
  }
  skb_zcopy_complete(skb, false);
  return 0;
}

int skb_zc_share(struct skbuff *nskb, struct skbuff *orig, gfp_t gfp) {
  struct shinfo *src = skb_shinfo(orig), *dst = skb_shinfo(nskb);
  if (!skb_zcopy(orig)) return 0;
  if (skb_zcopy(nskb)) {
    // The same record is already attached, so no second reference is taken.
    if (dst->zc_arg == src->zc_arg) return 0;
    // Two records on one buffer: this one's pages are copied first.
    if (!gfp) {
      WARN_ON_ONCE(1);
      return -ENOMEM;
    }
    if (skb_copy_ubufs(nskb, gfp)) return -EIO;
  }
  skb_zcopy_get(orig);
  dst->zc_arg = src->zc_arg;
  dst->txflags |= src->txflags & SKBTX_ZEROCOPY_FRAG;
  return 0;
}

struct zc_record *skb_zc_record(const struct skbuff *skb) {
  void *arg = skb_shinfo(skb)->zc_arg;
  // A record's address is aligned, so a value with its low bit set is not a record.
  if (!skb_zcopy(skb) || !arg || ((unsigned long)arg & 1)) return nullptr;
  return (struct zc_record *)arg;
}

void skb_zc_attach(struct skbuff *skb, struct zc_record *rec) {
  // A buffer takes one reference however many times a send appends to it.
  if (!rec || skb_zcopy(skb)) return;
  refcount_inc(&rec->refs);
  skb_shinfo(skb)->zc_arg = rec;
  skb_shinfo(skb)->txflags |= SKBTX_ZEROCOPY_FRAG;
}

void skb_tx_error(struct skbuff *skb) {
  if (skb) skb_zcopy_complete(skb, true);
}

int skb_zerocopy_iter_stream(struct sock *sk, struct skbuff *skb, struct sock_msg *msg, int len,
                             struct zc_record *rec) {
  struct zc_record *orig = skb_zcopy(skb) ? (struct zc_record *)skb_shinfo(skb)->zc_arg : nullptr;
  // A buffer can carry one record only, so data under a different one is refused before anything
  // is added.
  if (orig && rec != orig) return -EEXIST;
  struct iov_iter orig_iter = msg->iter;
  unsigned int orig_len = skb->len;
  int err = __zerocopy_sg_from_iter(sk, skb, &msg->iter, (size_t)len);
  // Running out of room after some progress is not an error: a buffer that grew from 1000 to 5000
  // bytes returns 4000. Without progress, or on a fault, buffer and iterator are put back.
  if (err == -EFAULT || (err == -EMSGSIZE && skb->len == orig_len)) {
    // Undo: the trim charges the socket as the buffer's owner.
    struct sock *save_sk = skb->sk;
    msg->iter = orig_iter;
    skb->sk = sk;
    ___pskb_trim(skb, orig_len);
    skb->sk = save_sk;
    return err;
  }
  skb_zc_attach(skb, rec);
  return (int)(skb->len - orig_len);
}

// Returns how many bytes skb_zerocopy must copy into the linear area. 0 means the head itself can
// be lent as a page fragment, which needs a page-backed head, enough linear data and a free
// fragment slot. Chained buffers force a full copy, since skb_zerocopy walks fragments only.
unsigned int skb_zerocopy_headlen(const struct skbuff *from) {
  unsigned int hlen = 0;
  if (!from->head_is_frag || skb_headlen(from) < SKB_LINE || skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS) {
    hlen = skb_headlen(from);
    if (!hlen) hlen = from->len;
  }
  if (skb_has_chain(from)) hlen = from->len;
  return hlen;
}

int skb_zerocopy(struct skbuff *to, struct skbuff *from, int len, int hlen) {
  BUG_ON(!from->head_is_frag && !hlen);
  if (len <= skb_tailroom(to)) return skb_copy_bits(from, 0, skb_put(to, (unsigned int)len), len);
  int j = 0, plen = 0;
  if (hlen) {
    int ret = skb_copy_bits(from, 0, skb_put(to, (unsigned int)hlen), hlen);
    if (unlikely(ret)) return ret;
    len -= hlen;
  } else {
    plen = min(len, (int)skb_headlen(from));
    if (plen) {
      struct page *page = virt_to_page(from->head);
      // Measured from the start of the head's page, not from the head, because the fragment is
      // described relative to that page.
      unsigned int offset = (unsigned int)(from->data - (u8 *)lowmem_page_address(page));
      skb_fill_frag(to, 0, page, offset, (unsigned int)plen);
      get_page(page);
      j = 1;
      len -= plen;
    }
  }
  // The hlen bytes were already counted by skb_put. With len 3000, 1000 linear bytes and hlen 0,
  // plen is 1000 and len is now 2000, so 3000 paged bytes are added.
  to->true_size += (u32)(len + plen);
  to->len += (u32)(len + plen);
  to->paged_len += (u32)(len + plen);
  if (unlikely(skb_orphan_frags(from, SKB_ATOMIC))) {
    skb_tx_error(from);
    return -ENOMEM;
  }
  skb_zc_share(to, from, SKB_ATOMIC);
  // Fragments are taken from their first byte, so the linear data must be fully covered by now, as
  // the value from skb_zerocopy_headlen ensures.
  for (unsigned int i = 0; i < skb_shinfo(from)->nr_frags && len; i++) {
    skb_shinfo(to)->frags[j] = skb_shinfo(from)->frags[i];
    // The last fragment is cut to fit: 2000 bytes over two fragments of 1500 give 1500 and 500.
    int size = min(len, (int)skb_shinfo(from)->frags[i].size);
    skb_shinfo(to)->frags[j].size = (u32)size;
    len -= size;
    skb_frag_ref(to, (unsigned int)j);
    j++;
  }
  skb_shinfo(to)->nr_frags = (u8)j;
  return 0;
}
