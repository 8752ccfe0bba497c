// I/O vector iterators: kernel vectors (cursor moves, copies, reverts),
// page vectors, discard, the queries, user-vector imports and, where the
// low identity mapping gives the kernel's own memory a user address, user
// vectors with a fault in the second segment.
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/slab.h"
#include "nolvo/uio.h"
#include "nolvo/x86/checksum.h"
#include "nolvo/x86/processor.h"
#include "nolvo/scatterlist.h"
#include "crypto/hash.h"

namespace {

// Bytes 0..n-1 of a recognisable pattern.
u8 pattern(size_t n) { return (u8)(n * 7 + 3); }
void fill_pattern(u8 *p, size_t n, size_t from = 0) {
  for (size_t k = 0; k < n; k++) p[k] = pattern(from + k);
}

// Source and destination areas behind a kvec array of the given lengths,
// laid out back to back with a guard byte between segments.
struct kvec_set {
  u8 area[256];
  struct kvec vec[12];
  unsigned int n;
  size_t total;
};

void kvec_set_init(kvec_set *s, const size_t *lens, unsigned int n) {
  memset(s->area, 0xee, sizeof(s->area));
  size_t at = 0;
  s->total = 0;
  s->n = n;
  for (unsigned int k = 0; k < n; k++) {
    s->vec[k].iov_base = s->area + at;
    s->vec[k].iov_len = lens[k];
    at += lens[k] + 1;
    s->total += lens[k];
  }
}

// Gathers what the segments hold, in order, into out.
size_t kvec_set_gather(const kvec_set *s, u8 *out) {
  size_t n = 0;
  for (unsigned int k = 0; k < s->n; k++) {
    memcpy(out + n, s->vec[k].iov_base, s->vec[k].iov_len);
    n += s->vec[k].iov_len;
  }
  return n;
}

// The cursor invariant: pointer + segments left is the array end.
bool cursor_in_array(const struct iov_iter *i, const kvec_set *s) {
  return i->kvec >= s->vec && i->kvec + i->seg_count == s->vec + s->n;
}

} // namespace

// {4, 0, 8}: a 12-byte copy fills both non-empty segments and consumes all.
static void t_kvec_copy_to_skips_empty_segment(struct ktest *t) {
  static const size_t lens[] = {4, 0, 8};
  static kvec_set s;
  kvec_set_init(&s, lens, 3);
  struct iov_iter it;
  iov_iter_kvec(&it, READ, s.vec, 3, 12);
  u8 src[12], got[12];
  fill_pattern(src, 12);
  KT_EXPECT_EQ(t, _copy_to_iter(src, 12, &it), 12u);
  KT_EXPECT_EQ(t, it.seg_count, 0ul);
  KT_EXPECT_EQ(t, it.remaining, 0u);
  KT_EXPECT_EQ(t, it.skip, 0u);
  KT_EXPECT_EQ(t, kvec_set_gather(&s, got), 12u);
  KT_EXPECT_MEMEQ(t, got, src, 12);
  KT_EXPECT_EQ(t, s.area[4], 0xeeu);  // the guard between segments
  // Nothing left: a further copy moves nothing.
  KT_EXPECT_EQ(t, _copy_to_iter(src, 12, &it), 0u);
}

// Copies in pieces that end inside segments, on their boundaries and past
// the end land exactly and leave the cursor where the bytes stopped.
static void t_kvec_partial_copies(struct ktest *t) {
  static const size_t lens[] = {3, 5, 0, 0, 7, 1};
  static kvec_set s;
  kvec_set_init(&s, lens, 6);
  struct iov_iter it;
  iov_iter_kvec(&it, WRITE, s.vec, 6, s.total);
  u8 data[16];
  fill_pattern(data, 16);
  size_t at = 0;
  for (unsigned int k = 0; k < 6; k++) {
    memcpy(s.vec[k].iov_base, data + at, s.vec[k].iov_len);
    at += s.vec[k].iov_len;
  }

  static const struct {
    size_t ask, got, skip;
    unsigned long segs_left;
  } steps[] = {
      {2, 2, 2, 6},   // inside the first segment
      {1, 1, 0, 5},   // exactly to its end: the cursor moves on
      {5, 5, 0, 4},   // the whole second segment
      {0, 0, 0, 4},   // nothing asked
      {3, 3, 3, 2},   // over two empty segments into the fifth
      {10, 5, 0, 0},  // more than is left: clamped
  };
  u8 out[16];
  size_t done = 0;
  for (const auto &st : steps) {
    size_t n = _copy_from_iter(out + done, st.ask, &it);
    KT_EXPECT_EQ(t, n, st.got);
    KT_EXPECT_EQ(t, it.skip, st.skip);
    KT_EXPECT_EQ(t, it.seg_count, st.segs_left);
    KT_EXPECT_TRUE(t, cursor_in_array(&it, &s));
    done += n;
    KT_EXPECT_EQ(t, it.remaining, s.total - done);
  }
  KT_EXPECT_EQ(t, done, s.total);
  KT_EXPECT_MEMEQ(t, out, data, s.total);
}

// A remaining count below what the segments hold bounds every copy.
static void t_kvec_count_bounds_copies(struct ktest *t) {
  static const size_t lens[] = {6, 6};
  static kvec_set s;
  kvec_set_init(&s, lens, 2);
  struct iov_iter it;
  iov_iter_kvec(&it, READ, s.vec, 2, 8);
  u8 src[12];
  fill_pattern(src, 12);
  size_t cut = iov_iter_truncate(&it, 7);
  KT_EXPECT_EQ(t, cut, 1u);
  KT_EXPECT_EQ(t, iov_iter_count(&it), 7u);
  KT_EXPECT_EQ(t, iov_iter_truncate(&it, 100), 0u);
  KT_EXPECT_EQ(t, _copy_to_iter(src, 12, &it), 7u);
  KT_EXPECT_TRUE(t, s.vec[1].iov_base == s.area + 7);
  KT_EXPECT_EQ(t, s.area[7], pattern(6));
  KT_EXPECT_EQ(t, s.area[8], 0xeeu);
  iov_iter_reexpand(&it, it.remaining + cut);
  KT_EXPECT_EQ(t, _copy_to_iter(src + 7, 12, &it), 1u);
  KT_EXPECT_EQ(t, s.area[8], pattern(7));
  KT_EXPECT_EQ(t, s.area[9], 0xeeu);
  KT_EXPECT_EQ(t, it.remaining, 0u);
}

// Every advance/revert pair on an array with empty segments anywhere ends
// where advancing by the difference ends: the same bytes remain, in order.
static void t_kvec_revert_across_segments(struct ktest *t) {
  static const size_t lens[] = {0, 4, 0, 0, 5, 1, 0, 3, 0};
  static kvec_set s;
  kvec_set_init(&s, lens, ARRAY_SIZE(lens));
  u8 data[16];
  fill_pattern(data, 16);
  size_t at = 0;
  for (unsigned int k = 0; k < s.n; k++) {
    memcpy(s.vec[k].iov_base, data + at, s.vec[k].iov_len);
    at += s.vec[k].iov_len;
  }
  int bad = 0;
  for (size_t adv = 0; adv <= s.total; adv++) {
    for (size_t back = 0; back <= adv; back++) {
      struct iov_iter it;
      iov_iter_kvec(&it, WRITE, s.vec, s.n, s.total);
      iov_iter_advance(&it, adv);
      iov_iter_revert(&it, back);
      size_t pos = adv - back;
      u8 rest[16];
      bool ok = it.remaining == s.total - pos && cursor_in_array(&it, &s) &&
                (it.seg_count ? it.skip < it.kvec->iov_len || !it.kvec->iov_len : !it.skip);
      ok = ok && _copy_from_iter(rest, 16, &it) == s.total - pos &&
           !memcmp(rest, data + pos, s.total - pos);
      if (!ok && bad++ < 4) KT_FAIL(t, "advance %zu, revert %zu", adv, back);
    }
  }
  KT_EXPECT_EQ(t, bad, 0);
}

// Reverting what was just advanced restores the cursor exactly, from the
// start and from positions inside segments.
static void t_kvec_revert_restores_cursor(struct ktest *t) {
  static const size_t lens[] = {4, 0, 8, 2};
  static kvec_set s;
  kvec_set_init(&s, lens, 4);
  static const struct {
    size_t start, step;
  } cases[] = {{0, 4}, {0, 5}, {0, 14}, {2, 3}, {5, 1}, {5, 7}, {9, 4}, {0, 0}};
  for (const auto &c : cases) {
    struct iov_iter it;
    iov_iter_kvec(&it, READ, s.vec, 4, s.total);
    iov_iter_advance(&it, c.start);
    struct iov_iter before = it;
    iov_iter_advance(&it, c.step);
    iov_iter_revert(&it, c.step);
    KT_EXPECT_EQ(t, it.remaining, before.remaining);
    KT_EXPECT_EQ(t, it.skip, before.skip);
    KT_EXPECT_TRUE(t, it.kvec == before.kvec);
    KT_EXPECT_EQ(t, it.seg_count, before.seg_count);
  }
  // Too large a revert is refused and changes nothing.
  struct iov_iter it;
  iov_iter_kvec(&it, READ, s.vec, 4, s.total);
  iov_iter_advance(&it, 6);
  struct iov_iter before = it;
  iov_iter_revert(&it, 0x7ffff001);
  KT_EXPECT_EQ(t, it.remaining, before.remaining);
  KT_EXPECT_EQ(t, it.skip, before.skip);
}

static void t_kvec_full_copies_all_or_nothing(struct ktest *t) {
  static const size_t lens[] = {3, 4};
  static kvec_set s;
  kvec_set_init(&s, lens, 2);
  fill_pattern((u8 *)s.vec[0].iov_base, 3);
  fill_pattern((u8 *)s.vec[1].iov_base, 4, 3);
  struct iov_iter it;
  iov_iter_kvec(&it, WRITE, s.vec, 2, 7);
  u8 out[8] = {};
  KT_EXPECT_FALSE(t, _copy_from_iter_full(out, 8, &it));
  KT_EXPECT_EQ(t, it.remaining, 7u);
  KT_EXPECT_EQ(t, it.seg_count, 2ul);
  KT_EXPECT_TRUE(t, _copy_from_iter_full(out, 5, &it));
  KT_EXPECT_EQ(t, it.remaining, 2u);
  KT_EXPECT_EQ(t, it.skip, 2u);
  KT_EXPECT_TRUE(t, _copy_from_iter_full_nocache(out + 5, 2, &it));
  u8 want[7];
  fill_pattern(want, 7);
  KT_EXPECT_MEMEQ(t, out, want, 7);
}

static void t_kvec_zero(struct ktest *t) {
  static const size_t lens[] = {2, 0, 5};
  static kvec_set s;
  kvec_set_init(&s, lens, 3);
  struct iov_iter it;
  iov_iter_kvec(&it, READ, s.vec, 3, 7);
  iov_iter_advance(&it, 1);
  KT_EXPECT_EQ(t, iov_iter_zero(5, &it), 5u);
  u8 got[7];
  kvec_set_gather(&s, got);
  static const u8 want[7] = {0xee, 0, 0, 0, 0, 0, 0xee};
  KT_EXPECT_MEMEQ(t, got, want, 7);
  KT_EXPECT_EQ(t, it.remaining, 1u);
}

// The checksum of a copy split at odd offsets equals the checksum of the
// whole buffer (after folding to 16 bits).
static u16 fold16(u32 sum) {
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return (u16)(sum == 0xffff ? 0 : sum);
}
// A hashing copy feeds the hash exactly the bytes that reached the
// iterator, one update per call: a short iterator hashes only what fit.
static void t_kvec_hash_copies(struct ktest *t) {
  static const size_t lens[] = {3, 4};
  static kvec_set s;
  kvec_set_init(&s, lens, 2);
  u8 src[10];
  fill_pattern(src, sizeof(src));
  struct crypto_ahash *ah = crypto_alloc_ahash("crc32c", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(ah));
  struct ahash_request *req = ahash_request_alloc(ah, GFP_KERNEL);
  KT_ASSERT_TRUE(t, req != nullptr);
  ahash_request_set_callback(req, 0, nullptr, nullptr);
  u8 got[4] = {}, want[4] = {};
  ahash_request_set_crypt(req, nullptr, got, 0);
  KT_EXPECT_EQ(t, crypto_ahash_init(req), 0);

  struct iov_iter it;
  iov_iter_kvec(&it, READ, s.vec, 2, 7);
  KT_EXPECT_EQ(t, hash_and_copy_to_iter(src, 4, req, &it), 4u);
  KT_EXPECT_EQ(t, hash_and_copy_to_iter(src + 4, 6, req, &it), 3u);  // 3 bytes of room left
  ahash_request_set_crypt(req, nullptr, got, 0);
  KT_EXPECT_EQ(t, crypto_ahash_final(req), 0);

  struct crypto_shash *sh = crypto_alloc_shash("crc32c", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(sh));
  KT_EXPECT_EQ(t, crypto_shash_tfm_digest(sh, src, 7, want), 0);
  KT_EXPECT_MEMEQ(t, got, want, 4);
  u8 out[7];
  kvec_set_gather(&s, out);
  KT_EXPECT_MEMEQ(t, out, src, 7);
  crypto_free_shash(sh);
  ahash_request_free(req);
  crypto_free_ahash(ah);
}

static void t_kvec_checksum_copies(struct ktest *t) {
  static const size_t lens[] = {3, 5, 1, 0, 7, 2};
  static kvec_set s;
  kvec_set_init(&s, lens, 6);
  u8 src[18];
  for (size_t k = 0; k < 18; k++) src[k] = (u8)(0x91 + 37 * k);
  const u16 whole = fold16(csum_partial(src, 18, 0));

  struct iov_iter it;
  iov_iter_kvec(&it, READ, s.vec, 6, 18);
  struct csum_state st = {0, 0};
  // Two calls, the second continuing at an odd offset.
  KT_EXPECT_EQ(t, csum_and_copy_to_iter(src, 7, &st, &it), 7u);
  KT_EXPECT_EQ(t, st.off, 7u);
  KT_EXPECT_EQ(t, csum_and_copy_to_iter(src + 7, 11, &st, &it), 11u);
  KT_EXPECT_EQ(t, st.off, 18u);
  KT_EXPECT_EQ(t, fold16(st.csum), whole);
  u8 got[18];
  kvec_set_gather(&s, got);
  KT_EXPECT_MEMEQ(t, got, src, 18);

  iov_iter_kvec(&it, WRITE, s.vec, 6, 18);
  u8 back[18] = {};
  u32 sum = 0;
  KT_EXPECT_FALSE(t, csum_and_copy_from_iter_full(back, 19, &sum, &it));
  KT_EXPECT_EQ(t, sum, 0u);
  KT_EXPECT_TRUE(t, csum_and_copy_from_iter_full(back, 18, &sum, &it));
  KT_EXPECT_EQ(t, fold16(sum), whole);
  KT_EXPECT_MEMEQ(t, back, src, 18);
}

static int range_calls;
static size_t range_bytes;
static int count_range(struct kvec *range, void *context) {
  range_calls++;
  range_bytes += range->iov_len;
  return *(int *)context + range_calls;
}

static void t_kvec_queries(struct ktest *t) {
  static const size_t lens[] = {6, 0, 4, 8};
  static kvec_set s;
  kvec_set_init(&s, lens, 4);
  struct iov_iter it;
  iov_iter_kvec(&it, READ, s.vec, 4, 18);
  KT_EXPECT_EQ(t, iov_iter_single_seg_count(&it), 6u);
  iov_iter_advance(&it, 2);
  KT_EXPECT_EQ(t, iov_iter_single_seg_count(&it), 4u);

  int base = 100;
  range_calls = 0;
  range_bytes = 0;
  KT_EXPECT_EQ(t, iov_iter_for_each_range(&it, 9, count_range, &base), 103);
  KT_EXPECT_EQ(t, range_calls, 3);
  KT_EXPECT_EQ(t, range_bytes, 9u);
  KT_EXPECT_EQ(t, it.remaining, 16u);  // not advanced

  struct iov_iter copy;
  const void *dup = dup_iter(&copy, &it, GFP_KERNEL);
  KT_ASSERT_TRUE(t, dup != nullptr);
  KT_EXPECT_TRUE(t, copy.kvec == dup);
  KT_EXPECT_EQ(t, copy.seg_count, it.seg_count);
  KT_EXPECT_MEMEQ(t, dup, it.kvec, it.seg_count * sizeof(struct kvec));
  u8 out[16];
  KT_EXPECT_EQ(t, _copy_from_iter(out, 16, &copy), 16u);
  kfree(dup);

  size_t start;
  struct page *pages[2];
  KT_EXPECT_EQ(t, iov_iter_get_pages(&it, pages, 4096, 2, &start), (ssize_t)-EFAULT);
  struct page **arr;
  KT_EXPECT_EQ(t, iov_iter_get_pages_alloc(&it, &arr, 4096, &start), (ssize_t)-EFAULT);
  KT_EXPECT_TRUE(t, arr == nullptr);
}

// Queries over user vectors touch no memory: the addresses are only
// numbers here.
static void t_user_vector_queries(struct ktest *t) {
  static const struct iovec one[] = {{(void *)0x1ffc, 8}};
  struct iov_iter it;
  iov_iter_init(&it, READ, one, 1, 8);
  KT_EXPECT_EQ(t, iov_iter_npages(&it, 16), 2);
  KT_EXPECT_EQ(t, iov_iter_npages(&it, 1), 1);

  static const struct iovec many[] = {
      {(void *)0x10000, 0x1000}, {(void *)0x30004, 0}, {(void *)0x20800, 0x1000}, {(void *)0x40000, 0x10}};
  iov_iter_init(&it, WRITE, many, 4, 0x2010);
  KT_EXPECT_EQ(t, iov_iter_npages(&it, 16), 1 + 2 + 1);
  KT_EXPECT_EQ(t, iov_iter_alignment(&it), 0x10000ul | 0x1000 | 0x20800 | 0x40000 | 0x10);
  // res grows: first chunk adds only its length (res still 0 for the
  // start); each later chunk adds its start, and its length differs from
  // the total so the total is OR-ed in each time.
  KT_EXPECT_EQ(t, iov_iter_gap_alignment(&it), 0x2010ul | 0x20800 | 0x40000);
  iov_iter_advance(&it, 0x800);
  KT_EXPECT_EQ(t, iov_iter_single_seg_count(&it), 0x800u);
  KT_EXPECT_EQ(t, iov_iter_alignment(&it), 0x10800ul | 0x800 | 0x20800 | 0x1000 | 0x40000 | 0x10);
  static const struct iovec single[] = {{(void *)0x5000, 0x100}};
  iov_iter_init(&it, WRITE, single, 1, 0x100);
  KT_EXPECT_EQ(t, iov_iter_gap_alignment(&it), 0ul);
  KT_EXPECT_EQ(t, iov_iter_for_each_range(&it, 4, count_range, nullptr), -EINVAL);
  iov_iter_init(&it, WRITE, single, 1, 0);
  KT_EXPECT_EQ(t, iov_iter_alignment(&it), 0ul);
  KT_EXPECT_EQ(t, iov_iter_npages(&it, 16), 0);
}

static void t_import_single_range(struct ktest *t) {
  struct iovec iov;
  struct iov_iter it;
  KT_EXPECT_EQ(t, import_single_range(READ, (void *)0x1000, 0x80000000u, &iov, &it), 0);
  KT_EXPECT_EQ(t, it.remaining, MAX_RW_COUNT);
  KT_EXPECT_EQ(t, iov.iov_len, MAX_RW_COUNT);
  KT_EXPECT_TRUE(t, iter_is_iovec(&it));
  KT_EXPECT_EQ(t, iov_iter_rw(&it), (unsigned)READ);
  static const struct {
    unsigned long base;
    size_t len;
    int ret;
  } cases[] = {
      {0xbffff000, 0x1000, 0},  // ends exactly at the limit
      {0xbffff000, 0x1001, -EFAULT},
      {0xc0000000, 0, 0},  // empty, at the limit
      {0xc0000000, 1, -EFAULT},
      {0xfffff000, 0x2000, -EFAULT},  // wraps
      {0, 0, 0},
  };
  for (const auto &c : cases)
    KT_EXPECT_EQ(t, import_single_range(WRITE, (void *)c.base, c.len, &iov, &it), c.ret);
}

static void t_import_iovec_limits(struct ktest *t) {
  struct iovec fast[UIO_FASTIOV];
  struct iovec *iovp = fast;
  struct iov_iter it;
  KT_EXPECT_EQ(t, import_iovec(READ, (const struct iovec *)0x1000, 1025, UIO_FASTIOV, &iovp, &it),
               (ssize_t)-EINVAL);
  KT_EXPECT_TRUE(t, iovp == nullptr);
  iovp = fast;
  KT_EXPECT_EQ(t, import_iovec(READ, nullptr, 0, UIO_FASTIOV, &iovp, &it), (ssize_t)0);
  KT_EXPECT_TRUE(t, iovp == nullptr);
  KT_EXPECT_EQ(t, it.remaining, 0u);
  KT_EXPECT_EQ(t, it.seg_count, 0ul);
  // An array that is not in user space is not read.
  iovp = fast;
  static struct iovec kernel_array[2];
  KT_EXPECT_EQ(t, import_iovec(READ, kernel_array, 2, UIO_FASTIOV, &iovp, &it), (ssize_t)-EFAULT);
  KT_EXPECT_TRUE(t, iovp == nullptr);
}

static void t_discard(struct ktest *t) {
  struct iov_iter it;
  iov_iter_discard(&it, READ, 100);
  u8 buf[64];
  KT_EXPECT_EQ(t, _copy_to_iter(buf, 60, &it), 60u);
  KT_EXPECT_EQ(t, it.remaining, 40u);
  KT_EXPECT_EQ(t, iov_iter_zero(60, &it), 40u);
  KT_EXPECT_EQ(t, it.remaining, 0u);
  iov_iter_revert(&it, 30);
  KT_EXPECT_EQ(t, it.remaining, 30u);
  KT_EXPECT_TRUE(t, _copy_from_iter_full(buf, 30, &it));
  KT_EXPECT_EQ(t, it.remaining, 0u);
  iov_iter_discard(&it, READ, 10);
  KT_EXPECT_EQ(t, iov_iter_npages(&it, 8), 0);
  KT_EXPECT_EQ(t, iov_iter_alignment(&it), 0ul);
  KT_EXPECT_EQ(t, iov_iter_single_seg_count(&it), 10u);
  struct iov_iter copy;
  KT_EXPECT_TRUE(t, dup_iter(&copy, &it, GFP_KERNEL) == nullptr);
  size_t start;
  struct page *pages[1];
  KT_EXPECT_EQ(t, iov_iter_get_pages(&it, pages, 10, 1, &start), (ssize_t)-EFAULT);
}

// ---------------------------------------------------------------------------
// Page vectors over test pages.

namespace {
constexpr unsigned int test_pages = 4;
constexpr size_t page_mem_size = test_pages * 4096;
// Four consecutive frames from the page allocator, kept for the whole run;
// each holds one reference of the test's own.
struct page *pages;
u8 *page_mem;

void pages_init(void) {
  if (!pages) {
    pages = alloc_pages(GFP_KERNEL, 2);
    page_mem = (u8 *)page_address(pages);
  }
  for (unsigned int k = 0; k < test_pages; k++) {
    set_page_count(&pages[k], 1);
    if (k) pages[k].compound_head = 0;
  }
  ClearPageHead(&pages[2]);
  memset(page_mem, 0xee, page_mem_size);
}
} // namespace

static void t_bvec_chunks_and_copies(struct ktest *t) {
  pages_init();
  // 5000 bytes from offset 100 of page 0 run into page 1; 50 bytes from
  // offset 4070 of page 2 cross into page 3.
  const struct bio_vec bv[] = {{&pages[0], 5000, 100}, {&pages[2], 0, 7}, {&pages[2], 50, 4070}};
  static u8 src[5050], back[5050];
  fill_pattern(src, 5050);
  struct iov_iter it;
  iov_iter_bvec(&it, READ, bv, 3, 5050);
  KT_EXPECT_EQ(t, iov_iter_npages(&it, 16), 4);
  KT_EXPECT_EQ(t, iov_iter_alignment(&it), 100ul | 3996 | 1004 | 4070 | 26 | 24);
  KT_EXPECT_EQ(t, _copy_to_iter(src, 4000, &it), 4000u);
  KT_EXPECT_EQ(t, it.skip, 4000u);
  KT_EXPECT_EQ(t, _copy_to_iter(src + 4000, 5050, &it), 1050u);
  KT_EXPECT_EQ(t, it.seg_count, 0ul);
  KT_EXPECT_MEMEQ(t, page_mem + 100, src, 5000);
  KT_EXPECT_EQ(t, page_mem[99], 0xeeu);
  KT_EXPECT_EQ(t, page_mem[5100], 0xeeu);
  KT_EXPECT_MEMEQ(t, page_mem + 2 * 4096 + 4070, src + 5000, 50);

  iov_iter_bvec(&it, WRITE, bv, 3, 5050);
  iov_iter_advance(&it, 4990);
  iov_iter_revert(&it, 4980);
  KT_EXPECT_EQ(t, it.skip, 10u);
  KT_EXPECT_EQ(t, _copy_from_iter(back, 5040, &it), 5040u);
  KT_EXPECT_MEMEQ(t, back, src + 10, 5040);
}

static void t_bvec_get_pages(struct ktest *t) {
  pages_init();
  const struct bio_vec bv[] = {{&pages[1], 9000, 300}};
  struct iov_iter it;
  iov_iter_bvec(&it, READ, bv, 1, 9000);
  iov_iter_advance(&it, 4000);
  // Position 4300 of page 1: page 2, offset 204, 3892 bytes to its end.
  size_t start = 0;
  struct page *got[2] = {};
  KT_EXPECT_EQ(t, iov_iter_get_pages(&it, got, 100000, 2, &start), (ssize_t)3892);
  KT_EXPECT_TRUE(t, got[0] == &pages[2]);
  KT_EXPECT_EQ(t, start, 204u);
  KT_EXPECT_EQ(t, page_ref_count(&pages[2]), 2);
  KT_EXPECT_EQ(t, iov_iter_get_pages(&it, got, 10, 2, &start), (ssize_t)10);
  KT_EXPECT_EQ(t, it.remaining, 5000u);  // not advanced
  struct page **arr = nullptr;
  KT_EXPECT_EQ(t, iov_iter_get_pages_alloc(&it, &arr, 5000, &start), (ssize_t)3892);
  KT_ASSERT_TRUE(t, arr != nullptr);
  KT_EXPECT_TRUE(t, arr[0] == &pages[2]);
  KT_EXPECT_EQ(t, page_ref_count(&pages[2]), 4);
  kvfree(arr);
  for (int k = 0; k < 3; k++) put_page(&pages[2]);
}

// A page-vector array shorter than the count promises: the walk stops at
// its end (with a one-time warning) and counts only what exists.
static void t_bvec_short_array_stops(struct ktest *t) {
  pages_init();
  const struct bio_vec bv[] = {{&pages[0], 10, 0}, {&pages[1], 10, 0}};
  struct iov_iter it;
  iov_iter_bvec(&it, READ, bv, 2, 50);
  u8 src[50];
  fill_pattern(src, 50);
  KT_EXPECT_EQ(t, _copy_to_iter(src, 50, &it), 20u);
  KT_EXPECT_EQ(t, it.seg_count, 0ul);
  KT_EXPECT_EQ(t, it.remaining, 30u);
  KT_EXPECT_EQ(t, page_mem[4096 + 10], 0xeeu);
  iov_iter_bvec(&it, READ, bv, 2, 50);
  iov_iter_advance(&it, 50);
  KT_EXPECT_EQ(t, it.remaining, 30u);
  KT_EXPECT_EQ(t, it.seg_count, 0ul);
}

// Copies to and from a page, checked against the compound page that holds
// it.
static void t_copy_page_bounds(struct ktest *t) {
  pages_init();
  fill_pattern(page_mem, page_mem_size);
  static u8 dst[5000];
  struct kvec kv = {dst, sizeof(dst)};
  struct iov_iter it;

  // A single page: a range past its end is refused.
  iov_iter_kvec(&it, READ, &kv, 1, sizeof(dst));
  KT_EXPECT_EQ(t, copy_page_to_iter(&pages[0], 4000, 200, &it), 0u);
  KT_EXPECT_EQ(t, it.remaining, sizeof(dst));
  KT_EXPECT_EQ(t, copy_page_to_iter(&pages[0], 4000, 96, &it), 96u);
  KT_EXPECT_MEMEQ(t, dst, page_mem + 4000, 96);

  // An order-1 compound page of pages 2 and 3.
  SetPageHead(&pages[2]);
  pages[3].compound_order = 1;
  pages[3].compound_head = (unsigned long)&pages[2] + 1;
  iov_iter_kvec(&it, READ, &kv, 1, sizeof(dst));
  KT_EXPECT_EQ(t, copy_page_to_iter(&pages[2], 100, 5000, &it), 5000u);
  KT_EXPECT_MEMEQ(t, dst, page_mem + 2 * 4096 + 100, 5000);
  iov_iter_kvec(&it, READ, &kv, 1, sizeof(dst));
  KT_EXPECT_EQ(t, copy_page_to_iter(&pages[3], 4000, 96, &it), 96u);
  KT_EXPECT_EQ(t, copy_page_to_iter(&pages[3], 4000, 97, &it), 0u);
  KT_EXPECT_EQ(t, copy_page_to_iter(&pages[3], 0xfffff000u, 0x2000, &it), 0u);  // wraps

  // And back into the page.
  memset(dst, 0x5a, sizeof(dst));
  iov_iter_kvec(&it, WRITE, &kv, 1, 300);
  KT_EXPECT_EQ(t, copy_page_from_iter(&pages[2], 4000, 300, &it), 300u);
  KT_EXPECT_EQ(t, page_mem[2 * 4096 + 4000], 0x5au);
  KT_EXPECT_EQ(t, page_mem[2 * 4096 + 4299], 0x5au);
  KT_EXPECT_EQ(t, page_mem[2 * 4096 + 4300], pattern(2 * 4096 + 4300));

  // The atomic form does not advance.
  iov_iter_kvec(&it, WRITE, &kv, 1, 300);
  KT_EXPECT_EQ(t, iov_iter_copy_from_user_atomic(&pages[0], &it, 10, 20), 20u);
  KT_EXPECT_EQ(t, it.remaining, 300u);
  KT_EXPECT_EQ(t, page_mem[10], 0x5au);
}

// ---------------------------------------------------------------------------
// User vectors.  The early page tables map low memory at its physical
// address as well; while they do, a kernel buffer in low memory is also
// reachable at (address - 0xc0000000), a user address.

namespace {
void *user_alias(void *kaddr) {
  unsigned long va = (unsigned long)kaddr, ua = va - 0xc0000000UL;
  const unsigned long *pgd = (const unsigned long *)(read_cr3() + 0xc0000000UL);
  unsigned long kpde = pgd[va >> 22], upde = pgd[ua >> 22];
  if (!(kpde & 1) || kpde != upde) return nullptr;
  return (void *)ua;
}

// A user page that nothing maps: just below the user-space limit.
void *unmapped_user_page(void) {
  unsigned long ua = 0xbfc00000UL;
  const unsigned long *pgd = (const unsigned long *)(read_cr3() + 0xc0000000UL);
  return (pgd[ua >> 22] & 1) ? nullptr : (void *)(ua + 0x3ff000);
}
} // namespace

static void t_user_vectors(struct ktest *t) {
  static u8 buf[64];
  static struct iovec uarr[3];
  u8 *ubuf = (u8 *)user_alias(buf);
  struct iovec *uvec = (struct iovec *)user_alias(uarr);
  if (!ubuf || !uvec) {
    ktest_note("low memory has no user alias: user vectors not tested");
    return;
  }
  memset(buf, 0, sizeof(buf));
  uarr[0] = {ubuf, 4};
  uarr[1] = {ubuf + 10, 0};
  uarr[2] = {ubuf + 20, 8};

  struct iovec fast[2];
  struct iovec *iovp = fast;
  struct iov_iter it;
  // Three vectors do not fit the two fast ones: an array is allocated.
  KT_EXPECT_EQ(t, import_iovec(READ, uvec, 3, 2, &iovp, &it), (ssize_t)12);
  KT_ASSERT_TRUE(t, iovp != nullptr && iovp != fast);
  u8 src[12];
  fill_pattern(src, 12);
  KT_EXPECT_EQ(t, _copy_to_iter(src, 12, &it), 12u);
  KT_EXPECT_EQ(t, it.seg_count, 0ul);
  KT_EXPECT_EQ(t, it.remaining, 0u);
  KT_EXPECT_MEMEQ(t, buf, src, 4);
  KT_EXPECT_MEMEQ(t, buf + 20, src + 4, 8);
  kfree(iovp);

  iovp = fast;
  uarr[1] = {ubuf + 10, 0x80000000u};  // negative as a signed length
  KT_EXPECT_EQ(t, import_iovec(WRITE, uvec, 3, UIO_FASTIOV, &iovp, &it), (ssize_t)-EINVAL);
  KT_EXPECT_TRUE(t, iovp == nullptr);
  iovp = fast;
  uarr[1] = {(void *)0xbffffff0, 0x20};  // leaves user space
  KT_EXPECT_EQ(t, import_iovec(WRITE, uvec, 3, UIO_FASTIOV, &iovp, &it), (ssize_t)-EFAULT);
  KT_EXPECT_TRUE(t, iovp == nullptr);

  // Two vectors of MAX_RW_COUNT bytes: the total is capped and the second
  // vector cut to 0.  (Only their numbers matter: nothing is copied.)
  uarr[0] = {(void *)0x1000, MAX_RW_COUNT};
  uarr[1] = {(void *)0x2000, MAX_RW_COUNT};
  struct iovec big[UIO_FASTIOV];
  iovp = big;
  KT_EXPECT_EQ(t, import_iovec(READ, uvec, 2, UIO_FASTIOV, &iovp, &it), (ssize_t)MAX_RW_COUNT);
  KT_EXPECT_TRUE(t, iovp == nullptr);
  KT_EXPECT_EQ(t, big[0].iov_len, MAX_RW_COUNT);
  KT_EXPECT_EQ(t, big[1].iov_len, 0u);

  // The user side of the page copies.
  pages_init();
  fill_pattern(page_mem, 4096);
  struct iovec one = {ubuf, 40};
  iov_iter_init(&it, READ, &one, 1, 40);
  KT_EXPECT_EQ(t, copy_page_to_iter(&pages[0], 7, 40, &it), 40u);
  KT_EXPECT_MEMEQ(t, buf, page_mem + 7, 40);
  iov_iter_init(&it, WRITE, &one, 1, 40);
  KT_EXPECT_EQ(t, copy_page_from_iter(&pages[1], 0, 40, &it), 40u);
  KT_EXPECT_MEMEQ(t, page_mem + 4096, buf, 40);
  iov_iter_init(&it, WRITE, &one, 1, 40);
  KT_EXPECT_EQ(t, iov_iter_fault_in_readable(&it, 40), 0);
  iov_iter_init(&it, READ, &one, 1, 40);
  KT_EXPECT_EQ(t, iov_iter_zero(30, &it), 30u);
  KT_EXPECT_EQ(t, buf[29], 0u);
  KT_EXPECT_EQ(t, buf[30], page_mem[7 + 30]);
}

// A fault in the second of two user segments: the copy counts the first
// segment and what was copied of the second; the all-or-nothing form
// fails without advancing.
static void t_user_fault_in_second_segment(struct ktest *t) {
  static u8 buf[32];
  u8 *ubuf = (u8 *)user_alias(buf);
  u8 *hole = (u8 *)unmapped_user_page();
  if (!ubuf || !hole) {
    ktest_note("no user alias or no unmapped user page: fault case not tested");
    return;
  }
  fill_pattern(buf, 32);
  const struct iovec vec[] = {{ubuf, 16}, {hole, 16}};
  struct iov_iter it;
  iov_iter_init(&it, WRITE, vec, 2, 32);
  u8 out[32];
  memset(out, 0x77, sizeof(out));
  KT_EXPECT_FALSE(t, _copy_from_iter_full(out, 32, &it));
  KT_EXPECT_EQ(t, it.remaining, 32u);
  KT_EXPECT_EQ(t, it.seg_count, 2ul);
  size_t n = _copy_from_iter(out, 32, &it);
  KT_EXPECT_GE(t, n, 16u);
  KT_EXPECT_LT(t, n, 32u);
  KT_EXPECT_MEMEQ(t, out, buf, 16);
  KT_EXPECT_EQ(t, out[31], 0x77u);  // no zero-filling of the tail
  KT_EXPECT_EQ(t, it.remaining, 32u - n);
  KT_EXPECT_EQ(t, iov_iter_fault_in_readable(&it, 16), -EFAULT);
}

// Checksum copies to and from real user pages: with SMAP (the "max"
// set-up) each user chunk is summed inside the user-access window.
static void t_user_checksum_copies(struct ktest *t) {
  ktest_user_window uw(t, 0x28000000UL);
  if (!uw) return;
  u8 *k = &uw.obj<u8>(0);
  memset(k, 0xee, 256);
  const struct iovec vec[] = {{(void *)uw.user(0), 7}, {(void *)uw.user(100), 11}};
  u8 src[18];
  for (size_t n = 0; n < 18; n++) src[n] = (u8)(0x91 + 37 * n);
  const u16 whole = fold16(csum_partial(src, 18, 0));

  struct iov_iter it;
  iov_iter_init(&it, READ, vec, 2, 18);
  struct csum_state st = {0, 0};
  KT_EXPECT_EQ(t, csum_and_copy_to_iter(src, 18, &st, &it), 18u);
  KT_EXPECT_EQ(t, fold16(st.csum), whole);
  KT_EXPECT_MEMEQ(t, k, src, 7);
  KT_EXPECT_MEMEQ(t, k + 100, src + 7, 11);

  u8 back[18] = {};
  u32 sum = 0;
  iov_iter_init(&it, WRITE, vec, 2, 18);
  KT_EXPECT_EQ(t, csum_and_copy_from_iter(back, 18, &sum, &it), 18u);
  KT_EXPECT_EQ(t, fold16(sum), whole);
  KT_EXPECT_MEMEQ(t, back, src, 18);
  memset(back, 0, sizeof(back));
  sum = 0;
  iov_iter_init(&it, WRITE, vec, 2, 18);
  KT_EXPECT_TRUE(t, csum_and_copy_from_iter_full(back, 18, &sum, &it));
  KT_EXPECT_EQ(t, fold16(sum), whole);
  KT_EXPECT_MEMEQ(t, back, src, 18);
}

static const struct ktest_case iov_iter_cases[] = {
    KTEST_CASE(t_kvec_copy_to_skips_empty_segment),
    KTEST_CASE(t_kvec_partial_copies),
    KTEST_CASE(t_kvec_count_bounds_copies),
    KTEST_CASE(t_kvec_revert_across_segments),
    KTEST_CASE(t_kvec_revert_restores_cursor),
    KTEST_CASE(t_kvec_full_copies_all_or_nothing),
    KTEST_CASE(t_kvec_zero),
    KTEST_CASE(t_kvec_checksum_copies),
    KTEST_CASE(t_kvec_hash_copies),
    KTEST_CASE(t_kvec_queries),
    KTEST_CASE(t_user_vector_queries),
    KTEST_CASE(t_import_single_range),
    KTEST_CASE(t_import_iovec_limits),
    KTEST_CASE(t_discard),
    KTEST_CASE(t_bvec_chunks_and_copies),
    KTEST_CASE(t_bvec_get_pages),
    KTEST_CASE(t_bvec_short_array_stops),
    KTEST_CASE(t_copy_page_bounds),
    KTEST_CASE(t_user_vectors),
    KTEST_CASE(t_user_fault_in_second_segment),
    KTEST_CASE(t_user_checksum_copies),
};
KTEST_SUITE(iov_iter, iov_iter_cases);
// With SMAP the kernel touches user pages only inside the user-access window.
KTEST_CONFIG(iov_iter, "max", "-cpu max", "");
