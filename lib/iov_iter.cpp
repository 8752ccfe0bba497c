// I/O vector iterators.
//
// Every data operation clamps its request to `remaining` and walks the data
// left as a series of chunks from the cursor: a user or kernel vector
// chunk is as long as its segment allows, a page-vector chunk never crosses
// a page.  User chunks are range-checked and copied with the user-copy
// routines; the walk stops at the first chunk not done completely, and the
// result counts only the bytes done.  After the walk the cursor moves past
// what was done: consumed segments are dropped and `skip` holds the offset
// in the new current segment.
#include "nolvo/uio.h"
#include "nolvo/bvec.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/mm_util.h"
#include "nolvo/highmem.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_pages.h"
#include "nolvo/pipe_fs_i.h"
#include "nolvo/splice.h"
#include "nolvo/x86/checksum.h"
#include "nolvo/scatterlist.h"
#include "crypto/hash.h"

void bvec_short_warning(void) {
  WARN_ONCE(1, "Attempted to advance past end of bvec iter\n");
}

namespace {

// A range of n bytes at a lies in user space: no carry and a + n at or
// below the limit.
inline bool user_range_ok(const void *a, size_t n) { return access_ok(a, n); }

// Page mapping for the short copies: high-memory pages (the page cache of
// files that allow them) through the atomic kmap window or a kmap.  As
// with an atomic mapping, page faults stay disabled while it is held: a
// user copy inside it stops short instead of sleeping.
inline void *iter_kmap_atomic(struct page *p) {
  pagefault_disable();
  return kmap_atomic(p);
}
inline void iter_kunmap_atomic(void *addr) {
  kunmap_atomic(addr);
  pagefault_enable();
}
inline void *iter_kmap(struct page *p) { return kmap(p); }
inline void iter_kunmap(struct page *p) { kunmap(p); }

// Takes references on n pages from a page-aligned user address (writable
// ones when the data goes into them): the pages got or an error.
inline int iter_pin_user_pages(unsigned long start, int n, bool write, struct page **pages) {
  return get_user_pages_fast(start, n, write ? GET_WRITE : 0, pages);
}

// 32-bit ones'-complement sums.
inline u32 csum_add32(u32 a, u32 b) {
  u32 r = a + b;
  return r + (r < b);
}
// Adds the partial sum of a block that starts at byte `pos` of the whole
// transfer: an odd start swaps its byte lanes.
inline u32 csum_block_add(u32 sum, u32 part, size_t pos) {
  if (pos & 1) part = (part >> 8) | (part << 24);
  return csum_add32(sum, part);
}

// ---------------------------------------------------------------------------
// The walk.  A step gets (address, length, bytes done so far in this walk)
// and returns the bytes of its chunk it could not do.

// User and kernel vectors (both {base, len} elements).
template <typename Seg, typename Step>
size_t walk_segments(struct iov_iter *i, size_t bytes, bool advance, Step &&step) {
  const Seg *seg = reinterpret_cast<const Seg *>(i->iov);
  unsigned long nr = i->seg_count;
  size_t skip = i->skip;
  size_t done = 0;

  while (bytes && nr) {
    size_t avail = seg->iov_len - skip;
    if (!avail) {
      seg++, nr--, skip = 0;
      continue;
    }
    size_t part = min(bytes, avail);
    size_t left = step((char *)seg->iov_base + skip, part, done);
    size_t did = part - left;
    done += did;
    bytes -= did;
    skip += did;
    if (skip == seg->iov_len) seg++, nr--, skip = 0;
    if (left) break;
  }
  if (advance) {
    i->iov = reinterpret_cast<const struct iovec *>(seg);
    i->seg_count = nr;
    i->skip = skip;
    i->remaining -= done;
  }
  return done;
}

// Page vectors: a chunk never crosses a page; each chunk's page is mapped
// for just that chunk.  Without Map the walk only moves the cursor.
template <bool Map, typename Step>
size_t walk_bvec(struct iov_iter *i, size_t bytes, bool advance, Step &&step) {
  const struct bio_vec *bv = i->bvec;
  unsigned long nr = i->seg_count;
  size_t skip = i->skip;
  size_t done = 0;

  while (bytes && nr) {
    size_t avail = bv->bv_len - skip;
    if (!avail) {
      bv++, nr--, skip = 0;
      continue;
    }
    size_t pos = bv->bv_offset + skip;
    size_t in_page = pos & (PAGE_SIZE - 1);
    size_t part = min(min(bytes, avail), PAGE_SIZE - in_page);
    size_t left = 0;
    if constexpr (Map) {
      struct page *pg = bv->bv_page + (pos >> PAGE_SHIFT);
      char *kaddr = (char *)iter_kmap_atomic(pg);
      left = step(kaddr + in_page, part, done);
      iter_kunmap_atomic(kaddr);
    }
    size_t did = part - left;
    done += did;
    bytes -= did;
    skip += did;
    if (skip == bv->bv_len) bv++, nr--, skip = 0;
    if (left) break;
  }
  if (bytes && !nr) bvec_short_warning();
  if (advance) {
    i->bvec = bv;
    i->seg_count = nr;
    i->skip = skip;
    i->remaining -= done;
  }
  return done;
}

// The whole walk for the vector kinds and discard: `ustep` serves user
// chunks, `kstep` kernel and page chunks.  Pipes are handled by callers.
template <typename UStep, typename KStep>
size_t iterate(struct iov_iter *i, size_t bytes, bool advance, UStep &&ustep, KStep &&kstep) {
  bytes = min(bytes, i->remaining);
  if (!bytes) return 0;
  switch (iov_iter_type(i)) {
  case ITER_IOVEC:
    return walk_segments<struct iovec>(i, bytes, advance, ustep);
  case ITER_KVEC:
    return walk_segments<struct kvec>(i, bytes, advance, kstep);
  case ITER_BVEC:
    return walk_bvec<true>(i, bytes, advance, kstep);
  case ITER_DISCARD:
    if (advance) {
      i->skip += bytes;
      i->remaining -= bytes;
    }
    return bytes;
  default:
    WARN_ONCE(1, "iov_iter: bad kind %#x\n", i->mode);
    return 0;
  }
}

// Visits each chunk of the first `bytes` bytes without moving the cursor.
// The visitor gets (start, len): the address (page offset for page
// vectors) and the length; returning false ends the walk.
template <typename Visit>
void for_each_chunk(const struct iov_iter *ci, size_t bytes, Visit &&visit) {
  struct iov_iter copy = *ci;
  bool stop = false;
  auto vstep = [&](void *base, size_t len, size_t) -> size_t {
    if (stop) return len;
    if (!visit((unsigned long)base, len)) stop = true;
    return 0;
  };
  if (iov_iter_is_bvec(ci)) {
    // Page offset of each page-bounded chunk, no mapping needed.
    const struct bio_vec *bv = copy.bvec;
    unsigned long nr = copy.seg_count;
    size_t skip = copy.skip;
    bytes = min(bytes, copy.remaining);
    while (bytes && nr && !stop) {
      size_t avail = bv->bv_len - skip;
      if (!avail) {
        bv++, nr--, skip = 0;
        continue;
      }
      size_t in_page = (bv->bv_offset + skip) & (PAGE_SIZE - 1);
      size_t part = min(min(bytes, avail), PAGE_SIZE - in_page);
      if (!visit((unsigned long)in_page, part)) stop = true;
      bytes -= part;
      skip += part;
      if (skip == bv->bv_len) bv++, nr--, skip = 0;
    }
    if (bytes && !nr) bvec_short_warning();
    return;
  }
  if (iter_is_iovec(ci) || iov_iter_is_kvec(ci)) iterate(&copy, bytes, false, vstep, vstep);
}

// ---------------------------------------------------------------------------
// Pipe iterators: copies fill pipe slots, page-cache pages are lent to the
// pipe.  `slot` holds the free-running index of the current slot (the
// pipe's head while no slot is partly filled, `skip` 0), `skip` the end of
// the data in that slot's page.  The caller holds the pipe's lock.

// Slots of pages the iterator allocated itself; only these may be appended to.
inline bool pipe_slot_owned(const struct pipe_slot *slot) { return slot->ops == &default_pipe_buf_ops; }

// The cursor agrees with the pipe: else the ring is printed, a warning raised, and false.
bool pipe_iter_sane(const struct iov_iter *i) {
  struct pipe_info *pipe = i->pipe;
  unsigned int p_head = pipe->head;
  if (i->skip) {
    if (!pipe_empty(p_head, pipe->tail) && i->slot == p_head - 1) {
      const struct pipe_slot *p = pipe_slot_at(pipe, i->slot);
      if (i->skip == p->offset + p->len) return true;
    }
  } else if (i->slot == p_head) {
    return true;
  }
  printk(KERN_ERR "idx = %d, offset = %zd\n", i->slot, i->skip);
  printk(KERN_ERR "head = %d, tail = %d, buffers = %d\n", p_head, pipe->tail, pipe->ring_size);
  for (unsigned int n = 0; n < pipe->ring_size; n++) {
    const struct pipe_slot *b = &pipe->slots[n];
    printk(KERN_ERR "[%p %p %d %d]\n", b->ops, b->page, b->offset, b->len);
  }
  WARN_ON(1);
  return false;
}

// Where new data starts: the current slot when it is the iterator's own
// and has room, else the next one (at offset 0).
unsigned int pipe_data_start(const struct iov_iter *i, size_t *off) {
  unsigned int head = i->slot;
  *off = i->skip;
  if (*off && (!pipe_slot_owned(pipe_slot_at(i->pipe, head)) || *off == PAGE_SIZE)) {
    head++;
    *off = 0;
  }
  return head;
}

// Slots that may still be filled from index `head` on.
unsigned int pipe_space_for_user(unsigned int head, const struct pipe_info *pipe) {
  unsigned int used = pipe_occupancy(head, pipe->tail);
  if (used >= pipe->usage_limit) return 0;
  return min(pipe->ring_size - used, pipe->usage_limit);
}

// Reserves room for up to `size` bytes: appends to the current slot if it
// is the iterator's own, then fills fresh pages into the following slots.
// Returns the bytes reserved (short when slots or memory ran out) and
// where they start.
size_t pipe_iter_push(struct iov_iter *i, size_t size, unsigned int *start_slot, size_t *start_off) {
  struct pipe_info *pipe = i->pipe;
  size = min(size, i->remaining);
  if (!size) return 0;
  size_t off;
  unsigned int head = pipe_data_start(i, &off);
  *start_slot = head;
  *start_off = off;
  size_t left = size;
  if (off) {
    struct pipe_slot *slot = pipe_slot_at(pipe, head);
    size_t room = PAGE_SIZE - off;
    if (left <= room) {
      slot->len += (unsigned int)left;
      return size;
    }
    slot->len = PAGE_SIZE;
    left -= room;
    head++;
  }
  while (pipe_occupancy(head, pipe->tail) < pipe->usage_limit) {
    struct page *page = alloc_page(GFP_USER);
    if (!page) break;
    struct pipe_slot *slot = pipe_slot_at(pipe, head);
    slot->ops = &default_pipe_buf_ops;
    slot->flags = 0;
    slot->page = page;
    slot->offset = 0;
    slot->len = (unsigned int)min(left, PAGE_SIZE);
    left -= slot->len;
    head++;
    pipe_set_head(pipe, head);
    if (!left) break;
  }
  return size - left;
}

// Copies (or zeroes, or sums) into reserved slots: step(kernel address,
// length, bytes done) for each page part.
template <typename Step> size_t pipe_copy(struct iov_iter *i, size_t bytes, Step step) {
  if (!pipe_iter_sane(i)) return 0;
  unsigned int slot_nr;
  size_t off;
  size_t n = pipe_iter_push(i, bytes, &slot_nr, &off);
  size_t done = 0;
  while (done < n) {
    struct pipe_slot *slot = pipe_slot_at(i->pipe, slot_nr);
    size_t chunk = min(n - done, PAGE_SIZE - off);
    char *p = (char *)kmap_atomic(slot->page);
    step(p + off, chunk, done);
    kunmap_atomic(p);
    i->slot = slot_nr;
    i->skip = off + chunk;
    done += chunk;
    off = 0;
    slot_nr++;
  }
  i->remaining -= n;
  return n;
}

// Drops the slots past the cursor and cuts the current one at `skip`.
void pipe_truncate(struct iov_iter *i) {
  struct pipe_info *pipe = i->pipe;
  unsigned int p_head = pipe->head;
  if (pipe_empty(p_head, pipe->tail)) return;
  unsigned int i_head = i->slot;
  if (i->skip) {
    struct pipe_slot *slot = pipe_slot_at(pipe, i_head);
    slot->len = (unsigned int)(i->skip - slot->offset);
    i_head++;
  }
  while (p_head != i_head) {
    p_head--;
    pipe_slot_release(pipe, pipe_slot_at(pipe, p_head));
  }
  pipe_set_head(pipe, p_head);
}

void pipe_advance(struct iov_iter *i, size_t bytes) {
  struct pipe_info *pipe = i->pipe;
  bytes = min(bytes, i->remaining);
  if (bytes) {
    unsigned int i_head = i->slot;
    size_t size = bytes;
    if (i->skip) size += i->skip - pipe_slot_at(pipe, i_head)->offset;
    struct pipe_slot *slot;
    for (;;) {
      slot = pipe_slot_at(pipe, i_head);
      if (size <= slot->len) break;
      size -= slot->len;
      i_head++;
    }
    i->slot = i_head;
    i->skip = slot->offset + size;
  }
  i->remaining -= bytes;
  pipe_truncate(i);
}

// Steps the cursor back (remaining already restored), never before the set-up slot.
void pipe_revert(struct iov_iter *i, size_t unroll) {
  struct pipe_info *pipe = i->pipe;
  unsigned int i_head = i->slot;
  size_t off = i->skip;
  for (;;) {
    struct pipe_slot *slot = pipe_slot_at(pipe, i_head);
    size_t n = off - slot->offset;
    if (unroll < n) {
      off -= unroll;
      break;
    }
    unroll -= n;
    if (!unroll && i_head == i->first_slot) {
      off = 0;
      break;
    }
    i_head--;
    slot = pipe_slot_at(pipe, i_head);
    off = slot->offset + slot->len;
  }
  i->skip = off;
  i->slot = i_head;
  pipe_truncate(i);
}

// Lends a page to the pipe, growing the current slot when the range continues it.
size_t copy_page_to_pipe(struct page *page, size_t offset, size_t bytes, struct iov_iter *i) {
  struct pipe_info *pipe = i->pipe;
  bytes = min(bytes, i->remaining);
  if (!bytes) return 0;
  if (!pipe_iter_sane(i)) return 0;
  unsigned int i_head = i->slot;
  if (i->skip) {
    struct pipe_slot *slot = pipe_slot_at(pipe, i_head);
    if (offset == i->skip && slot->page == page) {
      slot->len += (unsigned int)bytes;
      i->skip += bytes;
      i->remaining -= bytes;
      return bytes;
    }
    i_head++;
  }
  if (pipe_full(i_head, pipe->tail, pipe->usage_limit)) return 0;
  struct pipe_slot *slot = pipe_slot_at(pipe, i_head);
  get_page(page);
  slot->ops = &page_cache_pipe_buf_ops;
  slot->flags = 0;
  slot->page = page;
  slot->offset = (unsigned int)offset;
  slot->len = (unsigned int)bytes;
  pipe_set_head(pipe, i_head + 1);
  i->skip = offset + bytes;
  i->slot = i_head;
  i->remaining -= bytes;
  return bytes;
}

// Reserves slots and returns their pages with a reference each; the
// iterator does not move.  `pages` null: an array of the needed size is
// allocated into *alloc.  The bytes reserved: 0 when no slot is free or
// no page could be had; -EFAULT only for a cursor out of step.
ssize_t pipe_get_pages(struct iov_iter *i, struct page **pages, struct page ***alloc, size_t maxsize,
                       unsigned int maxpages, size_t *start) {
  if (!pipe_iter_sane(i)) return -EFAULT;
  struct pipe_info *pipe = i->pipe;
  unsigned int iter_head = pipe_data_start(i, start);
  unsigned int npages = min(pipe_space_for_user(iter_head, pipe), maxpages);
  if (!npages) return 0;
  maxsize = min(maxsize, (size_t)npages * PAGE_SIZE - *start);
  if (!pages) {
    npages = (unsigned int)DIV_ROUND_UP(maxsize + *start, PAGE_SIZE);
    pages = (struct page **)kmalloc_array(npages, sizeof(*pages), GFP_KERNEL);
    if (!pages) return -ENOMEM;
    *alloc = pages;
  }
  unsigned int slot_nr;
  size_t off;
  ssize_t n = (ssize_t)pipe_iter_push(i, maxsize, &slot_nr, &off);
  if (!n) {
    if (alloc && *alloc) {
      kvfree(*alloc);
      *alloc = nullptr;
    }
    return 0;
  }
  for (ssize_t left = n + (ssize_t)off; left > 0; left -= (ssize_t)PAGE_SIZE) {
    struct page *page = pipe_slot_at(pipe, slot_nr++)->page;
    get_page(page);
    *pages++ = page;
  }
  return n;
}

// Free slots the iterator could still fill.
int pipe_npages(const struct iov_iter *i, int maxpages) {
  if (!pipe_iter_sane(i)) return 0;
  size_t off;
  unsigned int head = pipe_data_start(i, &off);
  return (int)min(pipe_space_for_user(head, i->pipe), (unsigned int)maxpages);
}

// Data-out operations refuse pipes.
bool refuse_pipe(const struct iov_iter *i) {
  return WARN(iov_iter_is_pipe(i), "iov_iter: data out of a pipe iterator\n");
}

// ---------------------------------------------------------------------------
// User-side chunk copies.

size_t user_copy_out(void *ubase, const void *from, size_t len) {
  if (!user_range_ok(ubase, len)) return len;
  return __copy_user_ll(ubase, from, len);
}
size_t user_copy_in(void *to, const void *ubase, size_t len) {
  if (!user_range_ok(ubase, len)) return len;
  return __copy_user_ll(to, ubase, len);
}
size_t user_copy_in_nocache(void *to, const void *ubase, size_t len) {
  // The range was checked when the vectors were imported.
  return __copy_from_user_ll_nocache_nozero(to, ubase, len);
}

// Copies and sums one user chunk (`ubase` is its user side) inside the
// user-access window, which the checksum copy does not open itself: its
// partial sum, or 0 for a range outside user space or a fault.
u32 user_csum_copy(const void *from, void *to, void *ubase, size_t len) {
  if (!user_access_begin(ubase, len)) return 0;
  u32 part = csum_partial_copy_generic(from, to, (int)len);
  user_access_end();
  return part;
}

size_t copy_to_iter_walk(const void *addr, size_t bytes, struct iov_iter *i) {
  const char *from = (const char *)addr;
  return iterate(
      i, bytes, true,
      [from](void *base, size_t len, size_t off) { return user_copy_out(base, from + off, len); },
      [from](void *base, size_t len, size_t off) -> size_t {
        memcpy(base, from + off, len);
        return 0;
      });
}

template <bool NoCache>
size_t copy_from_iter_walk(void *addr, size_t bytes, struct iov_iter *i, bool advance) {
  char *to = (char *)addr;
  return iterate(
      i, bytes, advance,
      [to](void *base, size_t len, size_t off) {
        if constexpr (NoCache)
          return user_copy_in_nocache(to + off, base, len);
        else
          return user_copy_in(to + off, base, len);
      },
      [to](void *base, size_t len, size_t off) -> size_t {
        memcpy(to + off, base, len);
        return 0;
      });
}

// Touches one byte of every page of a user range: 0, or -EFAULT on a fault
// or a range that wraps or leaves user space.
template <bool Write>
int fault_in_user_range(void *ubase, size_t len) {
  if (!len) return 0;
  if (!user_range_ok(ubase, len)) return -EFAULT;
  unsigned long p = (unsigned long)ubase;
  unsigned long last = p + len - 1;
  for (;;) {
    if constexpr (Write) {
      if (__put_user_nocheck_1(0, (void *)p)) return -EFAULT;
    } else {
      u8 c;
      if (__get_user_nocheck_1(&c, (const void *)p)) return -EFAULT;
    }
    unsigned long next = (p & PAGE_MASK) + PAGE_SIZE;
    if (next > last) return 0;
    p = next;
  }
}

// The first non-empty user chunk: its address and length (0 when none).
size_t first_user_chunk(const struct iov_iter *i, size_t bytes, void **base) {
  const struct iovec *iov = i->iov;
  size_t skip = i->skip;
  for (unsigned long nr = i->seg_count; nr; nr--, iov++, skip = 0) {
    if (iov->iov_len > skip) {
      *base = (char *)iov->iov_base + skip;
      return min(bytes, iov->iov_len - skip);
    }
  }
  return 0;
}

// A copy of n bytes from `offset` of the page must stay inside the
// compound page that holds it.
// A range whose end wraps is refused before the compound page is looked
// at: added to the page's index inside its compound page, a wrapped end
// could otherwise pass the bound and reach memory before the page.
bool page_copy_sane(struct page *page, size_t offset, size_t n) {
  size_t v;
  if (!__builtin_add_overflow(offset, n, &v)) {
    if (v <= PAGE_SIZE) return true;
    struct page *head = compound_head(page);
    size_t in_head = (size_t)(page - head) * PAGE_SIZE;
    if (!__builtin_add_overflow(v, in_head, &v) && v <= (PAGE_SIZE << compound_order(head)))
      return true;
  }
  WARN(1, "iov_iter: copy of %zu bytes at offset %zu outside its page\n", n, offset);
  return false;
}

void set_direction(struct iov_iter *i, unsigned int direction, unsigned int kind) {
  if (WARN(direction & ~1u, "iov_iter: bad direction %u\n", direction)) direction &= 1;
  i->mode = kind | direction;
}

} // namespace

// ---------------------------------------------------------------------------
// Set-up.

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count) {
  set_direction(i, direction, ITER_IOVEC);
  i->iov = iov;
  i->seg_count = nr_segs;
  i->skip = 0;
  i->remaining = count;
  i->first_slot = 0;
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
                   unsigned long nr_segs, size_t count) {
  set_direction(i, direction, ITER_KVEC);
  i->kvec = kvec;
  i->seg_count = nr_segs;
  i->skip = 0;
  i->remaining = count;
  i->first_slot = 0;
}

void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
                   unsigned long nr_segs, size_t count) {
  set_direction(i, direction, ITER_BVEC);
  i->bvec = bvec;
  i->seg_count = nr_segs;
  i->skip = 0;
  i->remaining = count;
  i->first_slot = 0;
}

void iov_iter_pipe(struct iov_iter *i, unsigned int direction, struct pipe_info *pipe,
                   size_t count) {
  BUG_ON(direction != READ);
  i->mode = ITER_PIPE | READ;
  WARN_ON(pipe_full(pipe->head, pipe->tail, pipe->ring_size));
  i->pipe = pipe;
  i->slot = pipe->head;
  i->first_slot = pipe->head;
  i->skip = 0;
  i->remaining = count;
}

void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count) {
  BUG_ON(direction != READ);
  i->mode = ITER_DISCARD | READ;
  i->iov = nullptr;
  i->seg_count = 0;
  i->skip = 0;
  i->remaining = count;
  i->first_slot = 0;
}

int import_single_range(int direction, void *buf, size_t len, struct iovec *iov,
                        struct iov_iter *i) {
  if (len > MAX_RW_COUNT) len = MAX_RW_COUNT;
  if (!user_range_ok(buf, len)) return -EFAULT;
  iov->iov_base = buf;
  iov->iov_len = len;
  iov_iter_init(i, direction, iov, 1, len);
  return 0;
}

struct iovec *iovec_copy_from_user(const struct iovec *uvec, unsigned long nr_segs,
                                   unsigned long fast_segs, struct iovec *fast_iov, bool compat) {
  struct iovec *iov = fast_iov;
  if (nr_segs > fast_segs) {
    if (nr_segs >= 0x20000000UL) return (struct iovec *)ERR_PTR(-ENOMEM);
    iov = (struct iovec *)kmalloc(nr_segs * sizeof(struct iovec), GFP_KERNEL);
    if (!iov) return (struct iovec *)ERR_PTR(-ENOMEM);
  }

  int err = 0;
  size_t bytes = nr_segs * sizeof(struct iovec);
  if (!compat) {
    if (_copy_from_user(iov, uvec, bytes)) err = -EFAULT;
  } else if (!user_range_ok(uvec, bytes)) {
    err = -EFAULT;
  } else {
    // The 32-bit form, one element at a time under the one range check.
    const u32 *src = (const u32 *)uvec;
    for (unsigned long n = 0; n < nr_segs && !err; n++) {
      u32 base = 0, len = 0;
      if (__get_user_nocheck_4(&base, &src[2 * n]) || __get_user_nocheck_4(&len, &src[2 * n + 1]))
        err = -EFAULT;
      iov[n].iov_base = (void *)(unsigned long)base;
      iov[n].iov_len = len;
    }
  }
  for (unsigned long n = 0; n < nr_segs && !err; n++)
    if ((s32)iov[n].iov_len < 0) err = -EINVAL;

  if (err) {
    if (iov != fast_iov) kfree(iov);
    return (struct iovec *)ERR_PTR(err);
  }
  return iov;
}

ssize_t iovec_import_checked(int direction, const struct iovec *uvec, unsigned int nr_segs,
                             unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i,
                             bool compat) {
  if (!nr_segs) {
    iov_iter_init(i, direction, *iovp, 0, 0);
    *iovp = nullptr;
    return 0;
  }
  if (nr_segs > UIO_MAXIOV) {
    *iovp = nullptr;
    return -EINVAL;
  }
  struct iovec *iov = iovec_copy_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
  if (IS_ERR(iov)) {
    *iovp = nullptr;
    return PTR_ERR(iov);
  }

  // Every vector must lie in user space; the total is capped at
  // MAX_RW_COUNT by cutting the vector that crosses it (and those after).
  size_t total = 0;
  for (unsigned int n = 0; n < nr_segs; n++) {
    size_t len = iov[n].iov_len;
    if (!user_range_ok(iov[n].iov_base, len)) {
      if (iov != *iovp) kfree(iov);
      *iovp = nullptr;
      return -EFAULT;
    }
    if (len > MAX_RW_COUNT - total) {
      len = MAX_RW_COUNT - total;
      iov[n].iov_len = len;
    }
    total += len;
  }

  iov_iter_init(i, direction, iov, nr_segs, total);
  *iovp = iov == *iovp ? nullptr : iov;
  return total;
}

ssize_t import_iovec(int direction, const struct iovec *uvec, unsigned int nr_segs,
                     unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i) {
  return iovec_import_checked(direction, uvec, nr_segs, fast_segs, iovp, i, false);
}

const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags) {
  *new_iter = *old;
  if (WARN(iov_iter_is_pipe(old), "iov_iter: dup_iter of a pipe iterator\n")) return nullptr;
  if (iov_iter_is_discard(old)) return nullptr;
  size_t elem = iov_iter_is_bvec(old) ? sizeof(struct bio_vec) : sizeof(struct iovec);
  size_t bytes;
  if (__builtin_mul_overflow(old->seg_count, elem, &bytes)) return nullptr;
  const void *copy = kmemdup(old->iov, bytes, flags);
  new_iter->iov = (const struct iovec *)copy;
  return copy;
}

// ---------------------------------------------------------------------------
// Queries.

size_t iov_iter_single_seg_count(const struct iov_iter *i) {
  // With no segment left (remaining is then 0) there is no current
  // segment to look at.
  if (i->seg_count <= 1 || iov_iter_is_pipe(i) || iov_iter_is_discard(i)) return i->remaining;
  size_t len = iov_iter_is_bvec(i) ? i->bvec->bv_len : i->iov->iov_len;
  return min(i->remaining, len - i->skip);
}

unsigned long iov_iter_alignment(const struct iov_iter *i) {
  if (!i->remaining) return 0;
  if (iov_iter_is_pipe(i)) {
    if (i->skip && pipe_slot_owned(pipe_slot_at(i->pipe, i->slot))) return i->remaining | i->skip;
    return i->remaining;
  }
  if (iov_iter_is_discard(i)) return 0;
  unsigned long res = 0;
  for_each_chunk(i, i->remaining, [&](unsigned long start, size_t len) {
    res |= start | len;
    return true;
  });
  return res;
}

unsigned long iov_iter_gap_alignment(const struct iov_iter *i) {
  if (WARN(iov_iter_is_pipe(i) || iov_iter_is_discard(i), "iov_iter: gap alignment of kind %#x\n",
           iov_iter_type(i)))
    return ~0UL;
  const size_t size = i->remaining;
  unsigned long res = 0;
  for_each_chunk(i, size, [&](unsigned long start, size_t len) {
    res |= (res ? start : 0) | (len != size ? size : 0);
    return true;
  });
  return res;
}

int iov_iter_npages(const struct iov_iter *i, int maxpages) {
  if (!i->remaining) return 0;
  if (iov_iter_is_pipe(i)) return pipe_npages(i, maxpages);
  if (iov_iter_is_discard(i)) return 0;
  int npages = 0;
  bool bvec = iov_iter_is_bvec(i);
  for_each_chunk(i, i->remaining, [&](unsigned long start, size_t len) {
    if (bvec) {
      npages++;
    } else {
      u64 end = (u64)start + len;
      npages += (int)((end + PAGE_SIZE - 1) / PAGE_SIZE - start / PAGE_SIZE);
    }
    if (npages >= maxpages) {
      npages = maxpages;
      return false;
    }
    return true;
  });
  return npages;
}

int iov_iter_fault_in_readable(const struct iov_iter *i, size_t bytes) {
  if (!iter_is_iovec(i)) return 0;
  int err = 0;
  for_each_chunk(i, bytes, [&](unsigned long start, size_t len) {
    err = fault_in_user_range<false>((void *)start, len);
    return !err;
  });
  return err;
}

int iov_iter_for_each_range(struct iov_iter *i, size_t bytes,
                            int (*f)(struct kvec *range, void *context), void *context) {
  if (!iov_iter_is_kvec(i) && !iov_iter_is_bvec(i)) return -EINVAL;
  int err = 0;
  struct iov_iter copy = *i;
  auto call = [&](void *base, size_t len, size_t) -> size_t {
    struct kvec range = {base, len};
    err = f(&range, context);
    return 0;
  };
  iterate(&copy, bytes, false, call, call);
  return err;
}

// ---------------------------------------------------------------------------
// Data movement.

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i) {
  if (iov_iter_is_pipe(i)) {
    const char *from = (const char *)addr;
    return pipe_copy(i, bytes, [from](char *to, size_t len, size_t done) { memcpy(to, from + done, len); });
  }
  return copy_to_iter_walk(addr, bytes, i);
}

size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i) {
  if (refuse_pipe(i)) return 0;
  return copy_from_iter_walk<false>(addr, bytes, i, true);
}

size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i) {
  if (refuse_pipe(i)) return 0;
  return copy_from_iter_walk<true>(addr, bytes, i, true);
}

template <bool NoCache>
static bool copy_from_iter_full_common(void *addr, size_t bytes, struct iov_iter *i) {
  if (refuse_pipe(i)) return false;
  // Fewer bytes left than asked for can never be a full copy.
  if (bytes > i->remaining) return false;
  if (copy_from_iter_walk<NoCache>(addr, bytes, i, false) != bytes) return false;
  iov_iter_advance(i, bytes);
  return true;
}

bool _copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i) {
  return copy_from_iter_full_common<false>(addr, bytes, i);
}

bool _copy_from_iter_full_nocache(void *addr, size_t bytes, struct iov_iter *i) {
  return copy_from_iter_full_common<true>(addr, bytes, i);
}

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i) {
  if (!page_copy_sane(page, offset, bytes)) return 0;
  switch (iov_iter_type(i)) {
  case ITER_KVEC:
  case ITER_BVEC: {
    char *kaddr = (char *)iter_kmap_atomic(page);
    __check_object_size(kaddr + offset, min(bytes, i->remaining), true);
    size_t done = copy_to_iter_walk(kaddr + offset, bytes, i);
    iter_kunmap_atomic(kaddr);
    return done;
  }
  case ITER_IOVEC: {
    bytes = min(bytes, i->remaining);
    if (!bytes) return 0;
    size_t done = 0;
    // Pre-fault the first chunk's destination, so that the copy under the
    // non-sleeping mapping is likely to go through; what it leaves goes
    // through the sleeping mapping.
    void *ubase = nullptr;
    size_t first = first_user_chunk(i, bytes, &ubase);
    if (!fault_in_user_range<true>(ubase, first)) {
      char *kaddr = (char *)iter_kmap_atomic(page);
      done = copy_to_iter_walk(kaddr + offset, bytes, i);
      iter_kunmap_atomic(kaddr);
    }
    if (done < bytes) {
      char *kaddr = (char *)iter_kmap(page);
      done += copy_to_iter_walk(kaddr + offset + done, bytes - done, i);
      iter_kunmap(page);
    }
    return done;
  }
  case ITER_PIPE:
    return copy_page_to_pipe(page, offset, bytes, i);
  case ITER_DISCARD:
    bytes = min(bytes, i->remaining);
    i->remaining -= bytes;
    return bytes;
  default:
    WARN_ONCE(1, "iov_iter: bad kind %#x\n", i->mode);
    return 0;
  }
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i) {
  if (!page_copy_sane(page, offset, bytes)) return 0;
  if (WARN(iov_iter_is_pipe(i) || iov_iter_is_discard(i),
           "iov_iter: copy_page_from_iter on kind %#x\n", iov_iter_type(i)))
    return 0;
  if (!iter_is_iovec(i)) {
    char *kaddr = (char *)iter_kmap_atomic(page);
    size_t done = copy_from_iter_walk<false>(kaddr + offset, bytes, i, true);
    iter_kunmap_atomic(kaddr);
    return done;
  }
  bytes = min(bytes, i->remaining);
  if (!bytes) return 0;
  size_t done = 0;
  void *ubase = nullptr;
  size_t first = first_user_chunk(i, bytes, &ubase);
  if (!fault_in_user_range<false>(ubase, first)) {
    char *kaddr = (char *)iter_kmap_atomic(page);
    done = copy_from_iter_walk<false>(kaddr + offset, bytes, i, true);
    iter_kunmap_atomic(kaddr);
  }
  if (done < bytes) {
    char *kaddr = (char *)iter_kmap(page);
    done += copy_from_iter_walk<false>(kaddr + offset + done, bytes - done, i, true);
    iter_kunmap(page);
  }
  return done;
}

size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
                                      size_t bytes) {
  if (WARN(iov_iter_is_pipe(i) || iov_iter_is_discard(i),
           "iov_iter: atomic copy from kind %#x\n", iov_iter_type(i)))
    return 0;
  if (!page_copy_sane(page, offset, bytes)) return 0;
  char *kaddr = (char *)iter_kmap_atomic(page);
  size_t done = copy_from_iter_walk<false>(kaddr + offset, bytes, i, false);
  iter_kunmap_atomic(kaddr);
  return done;
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i) {
  if (iov_iter_is_pipe(i)) return pipe_copy(i, bytes, [](char *to, size_t len, size_t) { memset(to, 0, len); });
  return iterate(
      i, bytes, true, [](void *base, size_t len, size_t) { return (size_t)clear_user(base, len); },
      [](void *base, size_t len, size_t) -> size_t {
        memset(base, 0, len);
        return 0;
      });
}

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, struct csum_state *csstate,
                             struct iov_iter *i) {
  if (WARN(iov_iter_is_discard(i), "iov_iter: checksum copy to a discard iterator\n")) return 0;
  const char *from = (const char *)addr;
  u32 sum = csstate->csum;
  const size_t base_off = csstate->off;
  if (iov_iter_is_pipe(i)) {
    size_t n = pipe_copy(i, bytes, [&](char *to, size_t len, size_t done) {
      sum = csum_block_add(sum, csum_partial_copy_generic(from + done, to, (int)len), base_off + done);
    });
    csstate->csum = sum;
    csstate->off += n;
    return n;
  }
  size_t done = iterate(
      i, bytes, true,
      [&](void *ubase, size_t len, size_t off) -> size_t {
        u32 part = user_csum_copy(from + off, ubase, ubase, len);
        if (!part) return len;
        sum = csum_block_add(sum, part, base_off + off);
        return 0;
      },
      [&](void *kbase, size_t len, size_t off) -> size_t {
        u32 part = csum_partial_copy_generic(from + off, kbase, (int)len);
        sum = csum_block_add(sum, part, base_off + off);
        return 0;
      });
  csstate->csum = sum;
  csstate->off += done;
  return done;
}

size_t hash_and_copy_to_iter(const void *addr, size_t bytes, void *hashp, struct iov_iter *i) {
  struct ahash_request *hash = (struct ahash_request *)hashp;
  size_t copied = _copy_to_iter(addr, bytes, i);
  // The bytes that reached the iterator are hashed in one update; its
  // result is not the copy's.
  struct scatterlist sg;
  sg_init_one(&sg, addr, (unsigned int)copied);
  ahash_request_set_crypt(hash, &sg, nullptr, (unsigned int)copied);
  crypto_ahash_update(hash);
  return copied;
}

namespace {
size_t csum_copy_from_walk(void *addr, size_t bytes, u32 *sum, struct iov_iter *i, bool advance) {
  char *to = (char *)addr;
  return iterate(
      i, bytes, advance,
      [&](void *ubase, size_t len, size_t off) -> size_t {
        u32 part = user_csum_copy(ubase, to + off, ubase, len);
        if (!part) return len;
        *sum = csum_block_add(*sum, part, off);
        return 0;
      },
      [&](void *kbase, size_t len, size_t off) -> size_t {
        u32 part = csum_partial_copy_generic(kbase, to + off, (int)len);
        *sum = csum_block_add(*sum, part, off);
        return 0;
      });
}
} // namespace

size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, struct iov_iter *i) {
  if (WARN(iov_iter_is_pipe(i) || iov_iter_is_discard(i),
           "iov_iter: checksum copy from kind %#x\n", iov_iter_type(i)))
    return 0;
  u32 sum = *csum;
  size_t done = csum_copy_from_walk(addr, bytes, &sum, i, true);
  *csum = sum;
  return done;
}

bool csum_and_copy_from_iter_full(void *addr, size_t bytes, u32 *csum, struct iov_iter *i) {
  if (WARN(iov_iter_is_pipe(i) || iov_iter_is_discard(i),
           "iov_iter: checksum copy from kind %#x\n", iov_iter_type(i)))
    return false;
  if (bytes > i->remaining) return false;
  u32 sum = *csum;
  if (csum_copy_from_walk(addr, bytes, &sum, i, false) != bytes) return false;
  *csum = sum;
  iov_iter_advance(i, bytes);
  return true;
}

// ---------------------------------------------------------------------------
// Pages.

namespace {

// The user chunk's pages: first page address, *start and the byte length
// from the first page's start (capped at maxpages pages).
size_t user_pages_span(const struct iov_iter *i, size_t maxsize, unsigned long maxpages,
                       unsigned long *addr, size_t *start) {
  void *ubase = nullptr;
  size_t len = first_user_chunk(i, maxsize, &ubase);
  if (!len) return 0;
  *start = (unsigned long)ubase & (PAGE_SIZE - 1);
  *addr = (unsigned long)ubase & PAGE_MASK;
  u64 span = (u64)len + *start;
  if (span > (u64)maxpages * PAGE_SIZE) span = (u64)maxpages * PAGE_SIZE;
  return (size_t)span;
}

// The page of the current position of a page vector and the bytes from
// there to the end of the chunk (at most maxsize).
struct page *bvec_current_page(const struct iov_iter *i, size_t maxsize, size_t *len,
                               size_t *start) {
  const struct bio_vec *bv = i->bvec;
  size_t skip = i->skip;
  for (unsigned long nr = i->seg_count; nr; nr--, bv++, skip = 0) {
    if (bv->bv_len <= skip) continue;
    size_t pos = bv->bv_offset + skip;
    *start = pos & (PAGE_SIZE - 1);
    *len = min(min(maxsize, (size_t)(bv->bv_len - skip)), PAGE_SIZE - *start);
    return bv->bv_page + (pos >> PAGE_SHIFT);
  }
  bvec_short_warning();
  return nullptr;
}

} // namespace

ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize,
                           unsigned int maxpages, size_t *start) {
  maxsize = min(maxsize, i->remaining);
  if (!maxsize) return 0;
  switch (iov_iter_type(i)) {
  case ITER_IOVEC: {
    unsigned long addr;
    size_t len = user_pages_span(i, maxsize, maxpages, &addr, start);
    if (!len) return 0;
    int n = (int)DIV_ROUND_UP(len, PAGE_SIZE);
    int res = iter_pin_user_pages(addr, n, iov_iter_rw(i) != WRITE, pages);
    if (res <= 0) return res;
    if (res < n) len = (size_t)res * PAGE_SIZE;
    return (ssize_t)(len - *start);
  }
  case ITER_BVEC: {
    if (!maxpages) return 0;
    size_t len;
    struct page *pg = bvec_current_page(i, maxsize, &len, start);
    if (!pg) return 0;
    get_page(pg);
    pages[0] = pg;
    return (ssize_t)len;
  }
  case ITER_PIPE:
    return pipe_get_pages(i, pages, nullptr, maxsize, maxpages, start);
  default:  // kvec, discard
    return -EFAULT;
  }
}

ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
                                 size_t *start) {
  *pages = nullptr;
  maxsize = min(maxsize, i->remaining);
  if (!maxsize) return 0;
  switch (iov_iter_type(i)) {
  case ITER_IOVEC: {
    unsigned long addr;
    size_t len = user_pages_span(i, maxsize, ~0UL / PAGE_SIZE, &addr, start);
    if (!len) return 0;
    int n = (int)DIV_ROUND_UP(len, PAGE_SIZE);
    // A whole request's pages: kvmalloc falls back to vmalloc.
    struct page **p = (struct page **)kvmalloc_array((size_t)n, sizeof(*p), GFP_KERNEL);
    if (!p) return -ENOMEM;
    int res = iter_pin_user_pages(addr, n, iov_iter_rw(i) != WRITE, p);
    if (res <= 0) {
      kvfree(p);
      return res;
    }
    *pages = p;
    return (ssize_t)((res == n ? len : (size_t)res * PAGE_SIZE) - *start);
  }
  case ITER_BVEC: {
    size_t len;
    struct page *pg = bvec_current_page(i, maxsize, &len, start);
    if (!pg) return 0;
    struct page **p = (struct page **)kmalloc(sizeof(*p), GFP_KERNEL);
    if (!p) return -ENOMEM;
    get_page(pg);
    p[0] = pg;
    *pages = p;
    return (ssize_t)len;
  }
  case ITER_PIPE:
    return pipe_get_pages(i, nullptr, pages, maxsize, ~0u, start);
  default:
    return -EFAULT;
  }
}

// ---------------------------------------------------------------------------
// Cursor movement.

void iov_iter_advance(struct iov_iter *i, size_t bytes) {
  switch (iov_iter_type(i)) {
  case ITER_PIPE:
    pipe_advance(i, bytes);
    return;
  case ITER_DISCARD:
    i->remaining -= bytes;
    return;
  case ITER_BVEC:
    bytes = min(bytes, i->remaining);
    if (bytes) walk_bvec<false>(i, bytes, true, [](void *, size_t, size_t) { return (size_t)0; });
    return;
  default:
    iterate(i, bytes, true, [](void *, size_t, size_t) { return (size_t)0; },
            [](void *, size_t, size_t) { return (size_t)0; });
    return;
  }
}

void iov_iter_revert(struct iov_iter *i, size_t bytes) {
  if (!bytes) return;
  if (WARN(bytes > MAX_RW_COUNT, "iov_iter: revert by %zu\n", bytes)) return;
  i->remaining += bytes;
  if (iov_iter_is_discard(i)) return;
  if (iov_iter_is_pipe(i)) {
    pipe_revert(i, bytes);
    return;
  }
  if (bytes <= i->skip) {
    i->skip -= bytes;
    return;
  }
  size_t rest = bytes - i->skip;
  if (iov_iter_is_bvec(i)) {
    const struct bio_vec *bv = i->bvec;
    for (;;) {
      bv--;
      i->seg_count++;
      if (rest <= bv->bv_len) {
        i->bvec = bv;
        i->skip = bv->bv_len - rest;
        return;
      }
      rest -= bv->bv_len;
    }
  }
  const struct iovec *iov = i->iov;  // kvec has the same layout
  for (;;) {
    iov--;
    i->seg_count++;
    if (rest <= iov->iov_len) {
      i->iov = iov;
      i->skip = iov->iov_len - rest;
      return;
    }
    rest -= iov->iov_len;
  }
}
