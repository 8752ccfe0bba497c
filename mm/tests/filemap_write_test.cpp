// Write, truncation and invalidation tests: a 1 MiB file written through
// the write path reads back byte-exact through read-ahead after its pages
// were written back and dropped; a write across a page boundary; user
// buffers that fault; direct writes that extend the file or fall back to
// buffered writing; truncation to 5000 bytes, inside one page and a hole
// punch; the first truncation pass never sleeping on a page; what the two
// invalidations leave, launder and report.
#include "page_cache_testfs.h"

#include "nolvo/completion.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/limits.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/vmalloc.h"

using namespace testfs;

namespace {
void sleep_ticks(long n) { schedule_timeout_uninterruptible(n); }
unsigned int cached_mask(struct tfile *f, unsigned long pages) {
  unsigned int mask = 0;
  for (unsigned long i = 0; i < pages; i++) {
    struct page *page = cached(f, i);
    if (page) {
      mask |= 1u << i;
      put_page(page);
    }
  }
  return mask;
}
} // namespace

static void t_one_mib_round_trip(struct ktest *t) {
  const size_t size = 1 << 20;
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 31, 0, size >> PAGE_SHIFT));
  u8 *src = (u8 *)vmalloc(size);
  u8 *dst = (u8 *)vmalloc(size);
  KT_ASSERT_TRUE(t, src && dst);
  for (size_t i = 0; i < size; i++) src[i] = (u8)(i * 2654435761u >> 13);
  // Odd-sized writes: pages are written partly, then completed.
  for (size_t pos = 0; pos < size; pos += 3000) {
    size_t n = min((size_t)3000, size - pos);
    KT_ASSERT_EQ(t, write(&f, (loff_t)pos, src + pos, n), (ssize_t)n);
  }
  KT_EXPECT_EQ(t, i_size_read(&f.inode), (loff_t)size);
  KT_EXPECT_TRUE(t, mapping_tagged(f.file.f_mapping, PAGECACHE_TAG_DIRTY));
  KT_EXPECT_EQ(t, filemap_write_and_wait_range(f.file.f_mapping, 0, LLONG_MAX), 0);
  KT_EXPECT_EQ(t, f.writes, 256u);
  KT_EXPECT_FALSE(t, mapping_tagged(f.file.f_mapping, PAGECACHE_TAG_DIRTY));
  truncate_inode_pages(f.file.f_mapping, 0);  // drop the clean cache, keep the size
  KT_EXPECT_EQ(t, f.file.f_mapping->nr_cached_pages, 0u);
  file_ra_state_init(&f.file.f_ra, f.file.f_mapping);
  for (size_t pos = 0; pos < size; pos += 8192) KT_ASSERT_EQ(t, read(&f, (loff_t)pos, dst + pos, 8192), 8192);
  KT_EXPECT_EQ(t, memcmp(src, dst, size), 0);
  KT_EXPECT_EQ(t, f.reads, 256u);
  unsigned int high = 0;
  for (unsigned long i = 0; i < 256; i++) {
    struct page *page = cached(&f, i);
    if (page && PageHighMem(page)) high++;
    if (page) put_page(page);
  }
  ktest_note("%u of 256 pages in high memory", high);
  KT_EXPECT_EQ(t, f.file.f_ra.size, 32u);  // the window grew to the maximum
  vfree(src);
  vfree(dst);
  destroy(&f);
}

static void t_write_across_pages(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 32, 8192));
  const char text[] = "0123456789";
  KT_EXPECT_EQ(t, write(&f, 4094, text, 10), 10);
  KT_EXPECT_EQ(t, f.write_begins, 2u);
  KT_EXPECT_EQ(t, f.begin_lens[0], 2u);
  KT_EXPECT_EQ(t, f.begin_lens[1], 8u);
  char back[12] = {};
  KT_EXPECT_EQ(t, read(&f, 4094, back, 10), 10);
  KT_EXPECT_EQ(t, memcmp(back, text, 10), 0);
  KT_EXPECT_EQ(t, read(&f, 4093, back, 1), 1);
  KT_EXPECT_EQ(t, (u8)back[0], pattern(f.id, 4093));  // the rest of the page kept
  destroy(&f);
}

static void t_write_user_faults(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 33, 0));
  const unsigned long ubase = 0x50000000;
  ktest_user_window win(t, ubase, 1);
  if (!win) return;
  for (unsigned int i = 0; i < 4096; i++) win.obj<u8>(i) = (u8)i;
  KT_EXPECT_EQ(t, write_user(&f, 0, ubase + 4096, 100), -EFAULT);
  KT_EXPECT_EQ(t, i_size_read(&f.inode), 0);
  KT_EXPECT_EQ(t, write_user(&f, 0, ubase, 8192), 4096);
  KT_EXPECT_EQ(t, i_size_read(&f.inode), 4096);
  destroy(&f);
}

// An empty source writes nothing and never asks the filesystem for a page
// (a zero-length write_begin would be retried for ever; the failing hook
// ends such a loop at once).
static void t_write_empty_source(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 38, 100));
  f.begin_error = -ENOSPC;
  struct kvec kv = {nullptr, 0};
  struct iov_iter iter;
  iov_iter_kvec(&iter, WRITE, &kv, 1, 0);
  KT_EXPECT_EQ(t, generic_perform_write(&f.file, &iter, 50), 0);
  KT_EXPECT_EQ(t, f.write_begins, 0u);
  KT_EXPECT_EQ(t, i_size_read(&f.inode), 100);
  f.begin_error = 0;
  destroy(&f);
}

static void t_direct_writes(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 34, 4096));
  static u8 data[8192];
  KT_EXPECT_EQ(t, write(&f, 4096, data, 8192, KI_DIRECT), 8192);
  KT_EXPECT_EQ(t, f.direct_calls, 1u);
  KT_EXPECT_EQ(t, i_size_read(&f.inode), 3 * 4096);
  KT_EXPECT_TRUE(t, f.inode.i_state & ISTATE_DIRTY_DATASYNC);
  // A cached page whose private data will not go: the direct write falls back.
  struct page *page = populate(&f, 0);
  SetPagePrivate(page);
  f.refuse_release = true;
  KT_EXPECT_EQ(t, write(&f, 0, data, 4096, KI_DIRECT), 4096);
  KT_EXPECT_EQ(t, f.direct_calls, 1u);
  KT_EXPECT_EQ(t, f.write_begins, 1u);
  ClearPagePrivate(page);
  put_page(page);
  destroy(&f);
}

static void t_truncation_table(struct ktest *t) {
  struct {
    loff_t size, lstart, lend;
    unsigned int left;           // pages still cached (bits)
    unsigned long zero_page;     // the page with zeroed bytes
    unsigned int zero_from, zero_to;
  } cases[] = {
      {10000, 5000, -1, 0x3, 1, 904, 4096},           // to 5000 bytes
      {10000, 100, 199, 0x7, 0, 100, 200},            // inside one page
      {12288, 4096, 8191, 0x5, 0, 0, 0},              // a hole punch of page 1
  };
  for (auto &c : cases) {
    static struct tfile f;
    KT_ASSERT_TRUE(t, init(&f, 35, c.size));
    for (unsigned long i = 0; i < 3; i++) put_page(populate(&f, i));
    if (c.lend == -1)
      truncate_setsize(&f.inode, c.lstart);
    else
      truncate_pagecache_range(&f.inode, c.lstart, c.lend);
    KT_EXPECT_EQ(t, cached_mask(&f, 3), c.left);
    KT_EXPECT_EQ(t, f.file.f_mapping->nr_cached_pages, (unsigned int)__builtin_popcount(c.left));
    for (unsigned long i = 0; i < 3; i++) {
      struct page *page = cached(&f, i);
      if (!page) continue;
      bool zeroed_here = i == c.zero_page && c.zero_to > c.zero_from;
      if (zeroed_here) {
        KT_EXPECT_TRUE(t, page_bytes_are(page, c.zero_from, c.zero_to, 0));
        // The bytes outside the range keep their data.
        u8 *k = (u8 *)kmap(page);
        KT_EXPECT_EQ(t, k[c.zero_from ? c.zero_from - 1 : 0], c.zero_from ? pattern(f.id, i * 4096 + c.zero_from - 1) : 0);
        if (c.zero_to < PAGE_SIZE) KT_EXPECT_EQ(t, k[c.zero_to], pattern(f.id, i * 4096 + c.zero_to));
        kunmap(page);
      } else {
        loff_t valid = min((loff_t)PAGE_SIZE, c.size - (loff_t)i * 4096);
        u8 *k = (u8 *)kmap(page);
        bool same = true;
        for (loff_t b = 0; b < valid && same; b++) same = k[b] == pattern(f.id, i * 4096 + b);
        kunmap(page);
        KT_EXPECT_TRUE(t, same);
      }
      put_page(page);
    }
    destroy(&f);
  }
}

namespace {
struct truncator {
  struct tfile *f;
  struct completion done;
};
int truncate_all(void *arg) {
  struct truncator *tr = (struct truncator *)arg;
  truncate_inode_pages(tr->f->file.f_mapping, 0);
  complete(&tr->done);
  return 0;
}
} // namespace

static void t_truncation_first_pass_never_sleeps(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 36, 4 * 4096));
  for (unsigned long i = 0; i < 4; i++) put_page(populate(&f, i));
  struct page *locked = cached(&f, 1);
  struct page *busy = cached(&f, 2);
  lock_page(locked);
  // Page 2 under writeback that ends only when we say.
  lock_page(busy);
  set_page_writeback(busy);
  unlock_page(busy);
  struct truncator tr = {&f, {}};
  init_completion(&tr.done);
  struct task_struct *k = kthread_run(truncate_all, &tr, "pc-truncate");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  sleep_ticks(3);
  // The first pass took pages 0 and 3; the second waits on page 1.
  KT_EXPECT_EQ(t, cached_mask(&f, 4), 0x6u);
  KT_EXPECT_FALSE(t, completion_done(&tr.done));
  unlock_page(locked);
  sleep_ticks(3);
  KT_EXPECT_EQ(t, cached_mask(&f, 4), 0x4u);  // now waiting for writeback
  KT_EXPECT_FALSE(t, completion_done(&tr.done));
  end_page_writeback(busy);
  wait_for_completion(&tr.done);
  KT_EXPECT_EQ(t, f.file.f_mapping->nr_cached_pages, 0u);
  put_page(locked);
  put_page(busy);
  destroy(&f);
}

static void t_invalidation(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 37, 8 * 4096));
  struct address_space *m = f.file.f_mapping;
  for (unsigned long i = 0; i < 6; i++) put_page(populate(&f, i));
  lru_drain_local_batches();
  struct page *dirty = cached(&f, 1), *locked = cached(&f, 2), *wb = cached(&f, 3);
  set_page_dirty(dirty);
  lock_page(locked);
  lock_page(wb);
  set_page_writeback(wb);
  unlock_page(wb);
  // Dirty, locked and under writeback stay; the three others go.
  KT_EXPECT_EQ(t, invalidate_mapping_pages(m, 0, ULONG_MAX), 3ul);
  KT_EXPECT_EQ(t, cached_mask(&f, 6), 0xEu);
  end_page_writeback(wb);
  unlock_page(locked);
  put_page(locked);
  put_page(wb);

  // The thorough form: a page whose private data stays gives -EBUSY, the rest go.
  lru_drain_local_batches();
  struct page *priv = cached(&f, 2);
  SetPagePrivate(priv);
  f.refuse_release = true;
  KT_EXPECT_EQ(t, invalidate_inode_pages2_range(m, 0, 7), -EBUSY);
  KT_EXPECT_EQ(t, f.launders, 1u);  // the dirty page was laundered, then removed
  KT_EXPECT_EQ(t, cached_mask(&f, 6), 0x4u);
  ClearPagePrivate(priv);
  f.refuse_release = false;
  put_page(priv);
  // A laundering error is the result; that page stays.
  put_page(populate(&f, 5));
  set_page_dirty(dirty);  // page 1 is gone from the cache: dirtying it touches nothing
  struct page *p5 = cached(&f, 5);
  set_page_dirty(p5);
  f.launder_result = -ENOSPC;
  KT_EXPECT_EQ(t, invalidate_inode_pages2(m), -ENOSPC);
  KT_EXPECT_EQ(t, cached_mask(&f, 6), 0x20u);
  f.launder_result = 0;
  put_page(p5);
  ClearPageDirty(dirty);
  put_page(dirty);
  destroy(&f);
}

static const struct ktest_case filemap_write_cases[] = {
    KTEST_CASE(t_one_mib_round_trip),
    KTEST_CASE(t_write_across_pages),
    KTEST_CASE(t_write_user_faults),
    KTEST_CASE(t_write_empty_source),
    KTEST_CASE(t_direct_writes),
    KTEST_CASE(t_truncation_table),
    KTEST_CASE(t_truncation_first_pass_never_sleeps),
    KTEST_CASE(t_invalidation),
};
KTEST_SUITE(filemap_write, filemap_write_cases);
KTEST_CONFIG(filemap_write, "1G", "-m 1G", "");
