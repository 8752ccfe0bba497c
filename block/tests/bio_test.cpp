// Bios and bio sets: allocation from sets and pools, the shared caches,
// adding pages, cursors, splitting, clipping, chains and their completion,
// and the deferred dirtying of user pages.
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/gendisk.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm.h"
#include "nolvo/page-flags.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "nolvo/errno.h"
#include "nolvo/vmalloc.h"
#include "nolvo/workqueue.h"
#include "test_ramdisk.h"

extern "C" char __start_once[], __end_once[];

namespace {

// Biovec arrays by size: inline up to 4, then the smallest cache row that
// fits, the set's reserve for 129-256, nothing beyond; plain bios carry
// up to 1024 entries of their own.
void t_pool_indexes(struct ktest *t) {
  static const struct {
    unsigned int n;
    unsigned int index;  // 0 inline, 8 none
  } rows[] = {{0, 0}, {1, 0}, {4, 0}, {5, 3}, {16, 3}, {17, 4}, {64, 4}, {65, 5}, {128, 5}, {129, 6}, {200, 6}, {256, 6}, {257, 8}};
  for (const auto &r : rows) {
    struct bio *bio = bio_alloc_bioset(GFP_KERNEL, r.n, &fs_bio_set);
    if (r.index == 8) {
      KT_EXPECT_TRUE(t, bio == nullptr);
      continue;
    }
    KT_ASSERT_TRUE(t, bio != nullptr);
    KT_EXPECT_EQ(t, bio_pool_index(bio), r.index);
    KT_EXPECT_EQ(t, bio->vec_capacity, r.n);
    if (r.index == 0) KT_EXPECT_TRUE(t, bio->vecs == (r.n ? bio->inline_vecs : nullptr));
    if (r.index) KT_EXPECT_GE(t, biovec_pool_capacity(r.index), r.n);
    KT_EXPECT_TRUE(t, bio->from_set == &fs_bio_set);
    bio_put(bio);
  }
  struct bio *plain = bio_kmalloc(GFP_KERNEL, 1024);
  KT_ASSERT_TRUE(t, plain != nullptr);
  KT_EXPECT_TRUE(t, plain->vecs == plain->inline_vecs && plain->from_set == nullptr);
  bio_put(plain);
  KT_EXPECT_TRUE(t, bio_kmalloc(GFP_KERNEL, 1025) == nullptr);

  // A set without a biovec reserve hands out bare bios only.
  struct bio_set bare;
  KT_ASSERT_EQ(t, bioset_init(&bare, 2, 0, 0), 0);
  KT_EXPECT_TRUE(t, bio_alloc_bioset(GFP_KERNEL, 1, &bare) == nullptr);
  struct bio *b = bio_alloc_bioset(GFP_KERNEL, 0, &bare);
  KT_EXPECT_TRUE(t, b != nullptr);
  if (b) bio_put(b);
  bioset_exit(&bare);
}

// Sets of the same lead room share one cache, which lives until the last
// of them goes; lead room puts the bio behind the owner's bytes.
void t_sets_share_caches(struct ktest *t) {
  struct bio_set a, b, c;
  KT_ASSERT_EQ(t, bioset_init(&a, 2, 64, BIOSET_NEED_BVECS), 0);
  KT_ASSERT_EQ(t, bioset_init(&b, 4, 64, BIOSET_NEED_RESCUER), 0);
  KT_ASSERT_EQ(t, bioset_init(&c, 2, 128, 0), 0);
  KT_EXPECT_TRUE(t, a.bio_cache == b.bio_cache);
  KT_EXPECT_TRUE(t, a.bio_cache != c.bio_cache);
  KT_EXPECT_TRUE(t, b.rescue_queue != nullptr && a.rescue_queue == nullptr);
  struct bio *bio = bio_alloc_bioset(GFP_KERNEL, 0, &a);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio_put(bio);
  bioset_exit(&a);
  // The shared cache still serves the second set.
  for (int i = 0; i < 8; i++) {
    bio = bio_alloc_bioset(GFP_KERNEL, 0, &b);
    KT_ASSERT_TRUE(t, bio != nullptr);
    memset((char *)bio - 64, 0x5a, 64);
    bio_put(bio);
  }
  struct bio_set copy;
  KT_ASSERT_EQ(t, bioset_init_from_src(&copy, &b), 0);
  KT_EXPECT_EQ(t, copy.lead_room, 64u);
  KT_EXPECT_EQ(t, copy.bio_reserve.reserve_size, 4);
  KT_EXPECT_TRUE(t, copy.rescue_queue != nullptr);
  KT_EXPECT_TRUE(t, copy.bio_cache == b.bio_cache);
  bioset_exit(&copy);
  bioset_exit(&b);
  bioset_exit(&c);
}

// A page that continues the last biovec in memory and in the descriptor
// array grows it; a full bio takes only pages that merge.
void t_add_page_merging(struct ktest *t) {
  struct page *block = alloc_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, block != nullptr);
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bool same = false;
  KT_EXPECT_EQ(t, bio_add_page(bio, block, 1000, 0), 1000);
  KT_EXPECT_TRUE(t, __bio_try_merge_page(bio, block, 500, 1000, &same));
  KT_EXPECT_TRUE(t, same);  // starts in the page the last byte is in
  // 1500 bytes end inside page 0: page 1 does not continue them, and the bio is full.
  KT_EXPECT_EQ(t, bio_add_page(bio, block + 1, 4096, 0), 0);
  KT_EXPECT_EQ(t, bio->vec_count, 1u);
  KT_EXPECT_EQ(t, bio->vecs[0].bv_len, 1500u);
  bio_put(bio);

  bio = bio_kmalloc(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  KT_EXPECT_EQ(t, bio_add_page(bio, block, 4096, 0), 4096);
  same = true;
  KT_EXPECT_TRUE(t, __bio_try_merge_page(bio, block + 1, 100, 0, &same));
  KT_EXPECT_FALSE(t, same);
  KT_EXPECT_EQ(t, bio->vec_count, 1u);
  KT_EXPECT_EQ(t, bio->vecs[0].bv_len, 4196u);
  KT_EXPECT_EQ(t, bio->cursor.bytes_left, 4196u);
  struct page *other = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, other != nullptr);
  if (page_to_pfn(other) != page_to_pfn(block) + 2) KT_EXPECT_EQ(t, bio_add_page(bio, other, 512, 0), 0);
  __free_page(other);
  bio_put(bio);
  __free_pages(block, 1);
}

// Cursors walk multi-page biovecs page by page; advancing past the end
// stops at the end.
void t_cursor_walk(struct ktest *t) {
  struct page *block = alloc_pages(GFP_KERNEL, 2);
  KT_ASSERT_TRUE(t, block != nullptr);
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 2);
  KT_ASSERT_TRUE(t, bio != nullptr);
  __bio_add_page(bio, block, 6000, 3000);  // pages 0-2
  __bio_add_page(bio, block + 3, 100, 50);
  unsigned int lens[8] = {};
  unsigned long pfns[8] = {};
  unsigned int n = 0;
  struct bio_page_seg seg;
  struct biovec_cursor cur;
  bio_for_each_page_seg(seg, bio, cur) {
    if (n < 8) {
      lens[n] = seg.len;
      pfns[n] = page_to_pfn(seg.page) - page_to_pfn(block);
    }
    n++;
  }
  KT_ASSERT_EQ(t, n, 4u);
  KT_EXPECT_EQ(t, lens[0], 1096u);
  KT_EXPECT_EQ(t, lens[1], 4096u);
  KT_EXPECT_EQ(t, lens[2], 808u);
  KT_EXPECT_EQ(t, lens[3], 100u);
  KT_EXPECT_EQ(t, pfns[2], 2ul);
  KT_EXPECT_EQ(t, pfns[3], 3ul);
  struct biovec_cursor c = bio->cursor;
  KT_EXPECT_TRUE(t, cursor_advance(bio->vecs, &c, 6000));
  KT_EXPECT_EQ(t, c.index, 1u);
  KT_EXPECT_EQ(t, c.done_in_vec, 0u);
  KT_EXPECT_FALSE(t, cursor_advance(bio->vecs, &c, 101));
  KT_EXPECT_EQ(t, c.bytes_left, 0u);
  bio_put(bio);
  __free_pages(block, 2);
}

// Advancing past the end empties the cursor with the one-time warning on
// every kind of bio, those without a data walk included; an advance within
// the bio moves the byte count and the sector without a warning.
void t_advance_past_end(struct ktest *t) {
  static const struct {
    unsigned int op;
    unsigned int by;
    unsigned int left;  // bytes_left after
    bool warns;
  } rows[] = {
      {REQ_OP_DISCARD, 1024, 3072, false}, {REQ_OP_DISCARD, 8192, 0, true},
      {REQ_OP_WRITE_ZEROES, 4096, 0, false}, {REQ_OP_WRITE_ZEROES, 4608, 0, true},
      {REQ_OP_SECURE_ERASE, 4097, 0, true}, {REQ_OP_WRITE, 8192, 0, true},
  };
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  for (const auto &r : rows) {
    struct bio *bio = bio_kmalloc(GFP_KERNEL, 1);
    KT_ASSERT_TRUE(t, bio != nullptr);
    bio->op_flags = r.op;
    bio->cursor.sector = 10;
    if (r.op == REQ_OP_WRITE) __bio_add_page(bio, page, 4096, 0);
    else bio->cursor.bytes_left = 4096;
    memset(__start_once, 0, (size_t)(__end_once - __start_once));  // let the warning report again
    static ktest_capture_buffer<1024> log;
    log.start();
    bio_advance(bio, r.by);
    log.stop();
    KT_EXPECT_EQ(t, bio->cursor.bytes_left, r.left);
    KT_EXPECT_EQ(t, bio->cursor.sector, 10u + (r.by >> 9));
    KT_EXPECT_EQ(t, log.has("Attempted to advance past end of bvec iter"), r.warns);
    bio_put(bio);
  }
  __free_page(page);
}

// A split leaves the given bio past the piece; a reset keeps the array.
void t_split_and_reset(struct ktest *t) {
  struct bio *bio = bio_alloc_bioset(GFP_KERNEL, 8, &fs_bio_set);
  KT_ASSERT_TRUE(t, bio != nullptr);
  struct page *pages[2];
  for (auto &p : pages) {
    p = alloc_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, p != nullptr);
    __bio_add_page(bio, p, 4096, 0);
  }
  bio->cursor.sector = 100;
  bio_set_flag(bio, BIO_TRACE_COMPLETION);
  struct bio *piece = bio_split(bio, 4, GFP_KERNEL, &fs_bio_set);
  KT_ASSERT_TRUE(t, piece != nullptr);
  KT_EXPECT_EQ(t, piece->cursor.sector, 100u);
  KT_EXPECT_EQ(t, bio_sectors(piece), 4u);
  KT_EXPECT_TRUE(t, bio_flagged(piece, BIO_CLONED) && bio_flagged(piece, BIO_TRACE_COMPLETION));
  KT_EXPECT_TRUE(t, piece->vecs == bio->vecs);
  KT_EXPECT_EQ(t, bio->cursor.sector, 104u);
  KT_EXPECT_EQ(t, bio_sectors(bio), 12u);
  KT_EXPECT_EQ(t, bio->cursor.done_in_vec, 2048u);
  bio_put(piece);

  bio_trim(bio, 2, 4);
  KT_EXPECT_EQ(t, bio->cursor.sector, 106u);
  KT_EXPECT_EQ(t, bio_sectors(bio), 4u);

  unsigned int idx = bio_pool_index(bio);
  struct bio_vec *vecs = bio->vecs;
  bio->status = 10;
  bio_reset(bio);
  KT_EXPECT_EQ(t, bio_pool_index(bio), idx);
  KT_EXPECT_TRUE(t, bio->vecs == vecs && bio->from_set == &fs_bio_set);
  KT_EXPECT_EQ(t, bio->vec_capacity, 8u);
  KT_EXPECT_EQ(t, bio->status, 0);
  KT_EXPECT_EQ(t, bio->vec_count, 0u);
  KT_EXPECT_EQ(t, atomic_read(&bio->pending_parts), 1);
  bio_put(bio);
  for (auto p : pages) __free_page(p);
}

// Clipping at the device end: a read past the end is cut and the cut part
// zeroed, a write only cut, a bio starting past the end left alone.
void t_clip_to_device_end(struct ktest *t) {
  struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "clip", 100), 0);
  struct bio *bio = test_bio_alloc(&rd, REQ_OP_READ, 95, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio->cursor.bytes_left = 8 * 512;
  bio->vecs[0].bv_len = 8 * 512;
  unsigned char *mem = (unsigned char *)page_address(bio->vecs[0].bv_page);
  memset(mem, 0xee, 4096);
  bio_clip_to_device_end(bio);
  KT_EXPECT_EQ(t, bio_sectors(bio), 5u);
  KT_EXPECT_EQ(t, mem[5 * 512 - 1], 0xee);
  unsigned int zeros = 0;
  for (unsigned int i = 5 * 512; i < 8 * 512; i++) zeros += mem[i] == 0;
  KT_EXPECT_EQ(t, zeros, 1536u);
  test_bio_free(bio);

  bio = test_bio_alloc(&rd, REQ_OP_WRITE, 95, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  mem = (unsigned char *)page_address(bio->vecs[0].bv_page);
  memset(mem, 0xee, 4096);
  bio->cursor.bytes_left = 8 * 512;
  bio_clip_to_device_end(bio);
  KT_EXPECT_EQ(t, bio_sectors(bio), 5u);
  KT_EXPECT_EQ(t, mem[7 * 512], 0xee);
  bio->cursor.sector = 100;
  bio->cursor.bytes_left = 8 * 512;
  bio_clip_to_device_end(bio);
  KT_EXPECT_EQ(t, bio_sectors(bio), 8u);
  test_bio_free(bio);
  test_ramdisk_exit(&rd);
}

// Direct I/O from a biovec-array iterator: its segments are added as they
// are and the bio holds no page references; a bio that is not empty is
// refused.
void t_iov_iter_pages(struct ktest *t) {
  struct page *block = alloc_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, block != nullptr);
  struct bio_vec src[2] = {{block, 1024, 512}, {block + 1, 2048, 0}};
  struct iov_iter iter;
  iov_iter_bvec(&iter, WRITE, src, 2, 3072);
  iov_iter_advance(&iter, 256);
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 4);
  KT_ASSERT_TRUE(t, bio != nullptr);
  KT_EXPECT_EQ(t, bio_iov_iter_get_pages(bio, &iter), 0);
  KT_EXPECT_EQ(t, bio->cursor.bytes_left, 2816u);
  KT_EXPECT_EQ(t, iov_iter_count(&iter), 0u);
  KT_EXPECT_TRUE(t, bio_flagged(bio, BIO_NO_PAGE_REFS));
  KT_ASSERT_EQ(t, bio->vec_count, 2u);
  KT_EXPECT_EQ(t, bio->vecs[0].bv_offset, 768u);
  KT_EXPECT_EQ(t, bio->vecs[0].bv_len, 768u);
  KT_EXPECT_EQ(t, bio->vecs[1].bv_len, 2048u);
  iov_iter_bvec(&iter, WRITE, src, 2, 3072);
  KT_EXPECT_EQ(t, bio_iov_iter_get_pages(bio, &iter), -EINVAL);
  int refs = page_count(block);
  bio_release_pages(bio, false);  // no references were taken
  KT_EXPECT_EQ(t, page_count(block), refs);
  bio_put(bio);
  __free_pages(block, 1);
}

// Three generations: the top completes once, last, and takes a child's
// error only while its own status is clean.
void t_chain_completes_parent_once(struct ktest *t) {
  struct test_done done = {};
  struct bio *top = bio_kmalloc(GFP_KERNEL, 0);
  struct bio *mid = bio_kmalloc(GFP_KERNEL, 0);
  struct bio *leaf = bio_kmalloc(GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, top && mid && leaf);
  top->on_complete = test_done_end;
  top->owner_data = &done;
  bio_chain(mid, top);
  bio_chain(leaf, mid);
  bio_endio(top);
  KT_EXPECT_EQ(t, done.calls, 0);
  leaf->status = BLK_STS_MEDIUM;
  bio_endio(leaf);
  KT_EXPECT_EQ(t, done.calls, 0);
  mid->status = BLK_STS_TIMEOUT;
  bio_endio(mid);
  KT_EXPECT_EQ(t, done.calls, 1);
  KT_EXPECT_EQ(t, done.status, BLK_STS_TIMEOUT);  // mid's own status stood
  KT_EXPECT_FALSE(t, bio_flagged(top, BIO_CHAINED));
  bio_put(top);

  // A clean parent takes the child's error.
  done = {};
  top = bio_kmalloc(GFP_KERNEL, 0);
  leaf = bio_kmalloc(GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, top && leaf);
  top->on_complete = test_done_end;
  top->owner_data = &done;
  bio_chain(leaf, top);
  leaf->status = BLK_STS_MEDIUM;
  bio_endio(leaf);
  KT_EXPECT_EQ(t, done.calls, 0);
  bio_endio(top);
  KT_EXPECT_EQ(t, done.calls, 1);
  KT_EXPECT_EQ(t, done.status, BLK_STS_MEDIUM);
  bio_put(top);
}

// 100000 generations complete from the deepest on the fixed stack of a
// kernel stack: the completion walks up the chain without recursing.
void t_deep_chain_on_small_stack(struct ktest *t) {
  constexpr unsigned int depth = 100000;
  auto **chain = (struct bio **)vzalloc(depth * sizeof(struct bio *));
  KT_ASSERT_TRUE(t, chain != nullptr);
  struct test_done done = {};
  unsigned int made = 0;
  for (; made < depth; made++) {
    chain[made] = bio_kmalloc(GFP_KERNEL, 0);
    if (!chain[made]) break;
    if (made) bio_chain(chain[made], chain[made - 1]);
  }
  KT_ASSERT_EQ(t, made, depth);
  chain[0]->on_complete = test_done_end;
  chain[0]->owner_data = &done;
  for (unsigned int i = 0; i + 1 < depth; i++) bio_endio(chain[i]);
  KT_EXPECT_EQ(t, done.calls, 0);
  bio_endio(chain[depth - 1]);
  KT_EXPECT_EQ(t, done.calls, 1);
  bio_put(chain[0]);
  vfree(chain);
}

// Pages of a read into user memory that were cleaned meanwhile are dirtied
// again by the work item, not in the completion.
void t_redirty_through_work(struct ktest *t) {
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  get_page(page);  // the bio's reference; ours keeps the page
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  __bio_add_page(bio, page, 4096, 0);
  ClearPageDirty(page);
  int refs = page_count(page);
  bio_redirty_pages_and_put(bio);
  KT_EXPECT_FALSE(t, PageDirty(page));
  KT_EXPECT_EQ(t, page_count(page), refs);
  flush_workqueue(system_wq);
  KT_EXPECT_TRUE(t, PageDirty(page));
  KT_EXPECT_EQ(t, page_count(page), refs - 1);
  ClearPageDirty(page);
  __free_page(page);
}

// Freeing a bio's pages frees every page of a biovec that two pages
// merged into.
void t_free_pages_of_merged_vec(struct ktest *t) {
  struct page *block = alloc_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, block != nullptr);
  split_page(block, 1);
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 2);
  KT_ASSERT_TRUE(t, bio != nullptr);
  KT_EXPECT_EQ(t, bio_add_page(bio, block, PAGE_SIZE, 0), (int)PAGE_SIZE);
  KT_EXPECT_EQ(t, bio_add_page(bio, block + 1, PAGE_SIZE, 0), (int)PAGE_SIZE);
  KT_ASSERT_EQ(t, bio->vec_count, 1u);  // one biovec over both pages
  bio_free_pages(bio);
  KT_EXPECT_EQ(t, page_ref_count(block), 0);
  KT_EXPECT_EQ(t, page_ref_count(block + 1), 0);
  bio_put(bio);
}

const struct ktest_case bio_cases[] = {
    KTEST_CASE(t_pool_indexes),
    KTEST_CASE(t_sets_share_caches),
    KTEST_CASE(t_add_page_merging),
    KTEST_CASE(t_cursor_walk),
    KTEST_CASE(t_advance_past_end),
    KTEST_CASE(t_split_and_reset),
    KTEST_CASE(t_clip_to_device_end),
    KTEST_CASE(t_iov_iter_pages),
    KTEST_CASE(t_chain_completes_parent_once),
    KTEST_CASE(t_deep_chain_on_small_stack),
    KTEST_CASE(t_redirty_through_work),
    KTEST_CASE(t_free_pages_of_merged_vec),
};

} // namespace

KTEST_SUITE(bio, bio_cases);
