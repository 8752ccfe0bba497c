// I/O vector iterators.
//
// An iov_iter describes the data of one I/O request as a sequence of byte
// ranges and keeps a cursor into it.  One set of copy routines serves user
// buffers (iovec), kernel buffers (kvec), page vectors (bvec), pipes and
// requests whose data is thrown away (discard).
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/slab.h"
#include "nolvo/bvec.h"
#include "nolvo/uaccess.h"

// User I/O vector: the 8-byte element of the user's array.  `iov_base` is a
// user address.
struct iovec {
  void *iov_base;
  size_t iov_len;
};
static_assert(sizeof(iovec) == 8);

// Kernel I/O vector: the same layout with a kernel address.
struct kvec {
  void *iov_base;
  size_t iov_len;
};
static_assert(sizeof(kvec) == 8);

// Most vectors one import accepts, and the cap on one request's total.
#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024
#define MAX_RW_COUNT 0x7ffff000u

// Directions (bit 0 of `mode`): READ fills the iterator's buffers (data
// flows into them, as in a read call); WRITE drains them.
#define READ 0
#define WRITE 1

// Kinds (one bit of `mode`).
enum iter_kind : unsigned int {
  ITER_IOVEC = 4,
  ITER_KVEC = 8,
  ITER_BVEC = 16,
  ITER_PIPE = 32,
  ITER_DISCARD = 64,
};

struct pipe_info;

struct iov_iter {
  // bit 0: direction; one kind bit.
  unsigned int mode;
  // Bytes consumed in the current segment; for a pipe, the offset inside
  // the current buffer's page (0 when no buffer is partly filled).
  size_t skip;
  // Bytes left in the whole iterator.
  size_t remaining;
  // The current element of the segment array, or the pipe.
  union {
    const struct iovec *iov;
    const struct kvec *kvec;
    const struct bio_vec *bvec;
    struct pipe_info *pipe;
  };
  union {
    // Segments left, the current one included.
    unsigned long seg_count;
    // Pipe: ring index of the current buffer.
    unsigned int slot;
  };
  // Pipe: ring index at set-up; revert never steps before it.
  unsigned int first_slot;
};

// A checksum carried across calls of csum_and_copy_to_iter: the running
// 32-bit ones'-complement sum and the offset of the next byte in the
// whole transfer.
struct csum_state {
  u32 csum;
  size_t off;
};

static inline unsigned int iov_iter_type(const struct iov_iter *i) { return i->mode & ~1u; }
static inline unsigned int iov_iter_rw(const struct iov_iter *i) { return i->mode & 1u; }
static inline bool iter_is_iovec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_IOVEC; }
static inline bool iov_iter_is_kvec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_KVEC; }
static inline bool iov_iter_is_bvec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_BVEC; }
static inline bool iov_iter_is_pipe(const struct iov_iter *i) { return iov_iter_type(i) == ITER_PIPE; }
static inline bool iov_iter_is_discard(const struct iov_iter *i) { return iov_iter_type(i) == ITER_DISCARD; }

static inline size_t iov_iter_count(const struct iov_iter *i) { return i->remaining; }

// Caps the bytes left at `count` (nothing changes when fewer are left);
// returns what was cut off, for iov_iter_reexpand to put back.
static inline size_t iov_iter_truncate(struct iov_iter *i, u64 count) {
  if (i->remaining <= count) return 0;
  size_t cut = i->remaining - (size_t)count;
  i->remaining = (size_t)count;
  return cut;
}

// Sets the bytes left back to `count` after iov_iter_truncate.
static inline void iov_iter_reexpand(struct iov_iter *i, size_t count) { i->remaining = count; }

// Set-up.  Each stores all fields and sets skip to 0; a direction other
// than READ or WRITE warns and is reduced to its bit 0.
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
                   unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
                   unsigned long nr_segs, size_t count);
void iov_iter_pipe(struct iov_iter *i, unsigned int direction, struct pipe_info *pipe,
                   size_t count);
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count);

// One user range as a one-segment iterator over *iov: 0, or -EFAULT when
// the range (length capped at MAX_RW_COUNT) leaves user space.
int import_single_range(int direction, void *buf, size_t len, struct iovec *iov,
                        struct iov_iter *i);

// Reads and checks the user's array of nr_segs vectors and sets up a user
// iterator over it.  *iovp holds the caller's array of fast_segs elements;
// on return it is NULL, or the allocated array the caller frees with
// kfree.  Returns the total length or a negative error.
ssize_t import_iovec(int direction, const struct iovec *uvec, unsigned int nr_segs,
                     unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i);
// The worker behind import_iovec; `compat` reads the elements one at a time
// in their 32-bit form.
ssize_t iovec_import_checked(int direction, const struct iovec *uvec, unsigned int nr_segs,
                             unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i,
                             bool compat);
// Reads the user's array: the fast array when nr_segs fits it, else a new
// one; an error pointer on failure.
struct iovec *iovec_copy_from_user(const struct iovec *uvec, unsigned long nr_segs,
                                   unsigned long fast_segs, struct iovec *fast_iov, bool compat);

// Copies the iterator to *new_iter and duplicates its remaining segment
// array; returns the copy (the caller frees it) or NULL.
const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags);

// Queries.
size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
int iov_iter_fault_in_readable(const struct iov_iter *i, size_t bytes);
int iov_iter_for_each_range(struct iov_iter *i, size_t bytes,
                            int (*f)(struct kvec *range, void *context), void *context);

// Data movement: the to-forms fill the iterator's buffers, the from-forms
// drain them; all advance by what they moved unless said otherwise.
size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
// All or nothing: true and advance only when every byte was copied.
bool _copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i);
bool _copy_from_iter_full_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
// Copies into the page without sleeping; does not advance.
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
                                      size_t bytes);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, struct csum_state *csstate,
                             struct iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, struct iov_iter *i);
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, u32 *csum, struct iov_iter *i);
// Copies like _copy_to_iter, then feeds the bytes copied to the hash
// request (a struct ahash_request) by one update.
size_t hash_and_copy_to_iter(const void *addr, size_t bytes, void *hashp, struct iov_iter *i);

// Pages behind the first chunk, each with a reference the caller drops;
// bytes covered from *start.  Does not advance.
ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize,
                           unsigned int maxpages, size_t *start);
// The same with a page array it allocates (*pages; the caller kvfree()s it).
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
                                 size_t *start);

void iov_iter_advance(struct iov_iter *i, size_t bytes);
void iov_iter_revert(struct iov_iter *i, size_t bytes);

// The checked forms: a copy that would overrun a kernel object of known
// size copies nothing (and copy_from_iter_full gives false).
__attribute__((always_inline)) inline size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i) {
  return check_copy_size(addr, bytes) ? _copy_to_iter(addr, bytes, i) : 0;
}
static inline size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i) {
  return _copy_from_iter(addr, bytes, i);
}
__attribute__((always_inline)) inline bool copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i) {
  return check_copy_size(addr, bytes) && _copy_from_iter_full(addr, bytes, i);
}
