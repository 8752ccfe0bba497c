// Generic read and read-ahead tests: the edges of a read (short last page,
// end of file, the size limit), no-wait and no-I/O requests with and
// without read-ahead started, user buffers that fault part-way, a page
// that fails to read quartering the window, the window sequence of a
// sequential reader, random advice and disabled read-ahead, direct reads
// with a buffered tail, read_cache_page, and the advice calls.
#include "page_cache_testfs.h"

#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/kernel.h"
#include "nolvo/highmem.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/limits.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/uaccess.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

using namespace testfs;

namespace {
u8 buf[16 * 4096];

bool buf_matches(struct tfile *f, loff_t pos, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (buf[i] != pattern(f->id, (u64)pos + i)) return false;
  return true;
}
} // namespace

static void t_read_edges(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 11, 4096));
  f.sb.s_maxbytes = 3 * 4096;
  struct {
    loff_t pos;
    size_t len;
    ssize_t ret;
    loff_t end;
  } cases[] = {
      {4090, 10, 6, 4096},  // the short last page
      {4096, 10, 0, 4096},  // at end of file
      {0, 4096, 4096, 4096},
      {3 * 4096, 10, 0, 3 * 4096},  // at the size limit
      {100, 0, 0, 100},
  };
  for (auto &c : cases) {
    struct kiocb iocb;
    init_sync_kiocb(&iocb, &f.file);
    iocb.ki_pos = c.pos;
    struct kvec kv = {buf, c.len};
    struct iov_iter iter;
    iov_iter_kvec(&iter, READ, &kv, 1, c.len);
    KT_EXPECT_EQ(t, generic_file_read_iter(&iocb, &iter), c.ret);
    KT_EXPECT_EQ(t, iocb.ki_pos, c.end);
    if (c.ret > 0) KT_EXPECT_TRUE(t, buf_matches(&f, c.pos, (size_t)c.ret));
  }
  destroy(&f);
}

static void t_read_accessed_once(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 12, 4096));
  KT_EXPECT_EQ(t, read(&f, 0, buf, 100), 100);
  struct page *page = cached(&f, 0);
  KT_ASSERT_TRUE(t, page != nullptr);
  KT_EXPECT_TRUE(t, PageReferenced(page));
  lru_drain_local_batches();
  // A second access of the same page by the same reader would activate it.
  KT_EXPECT_EQ(t, read(&f, 100, buf, 100), 100);
  KT_EXPECT_FALSE(t, PageActive(page));
  KT_EXPECT_EQ(t, read(&f, 3000, buf, 100), 100);
  KT_EXPECT_TRUE(t, PageActive(page));
  put_page(page);
  destroy(&f);
}

static void t_nowait_and_noio(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 13, 16 * 4096));
  struct address_space *m = f.file.f_mapping;
  // No I/O: -EAGAIN, and not a page was inserted.
  KT_EXPECT_EQ(t, read(&f, 0, buf, 100, KI_NOWAIT | KI_NOIO), -EAGAIN);
  KT_EXPECT_EQ(t, m->nr_cached_pages, 0u);
  KT_EXPECT_EQ(t, f.reads, 0u);
  // No wait: -EAGAIN, but read-ahead for the page was started.
  KT_EXPECT_EQ(t, read(&f, 0, buf, 100, KI_NOWAIT), -EAGAIN);
  KT_EXPECT_EQ(t, m->nr_cached_pages, 4u);
  KT_EXPECT_EQ(t, f.reads, 4u);
  flush_reads();
  KT_EXPECT_EQ(t, read(&f, 0, buf, 100, KI_NOWAIT), 100);
  KT_EXPECT_TRUE(t, buf_matches(&f, 0, 100));
  // A no-I/O read stops at the marked page instead of starting read-ahead.
  KT_EXPECT_EQ(t, read(&f, 4096, buf, 100, KI_NOWAIT | KI_NOIO), 0);
  KT_EXPECT_EQ(t, m->nr_cached_pages, 4u);
  destroy(&f);
}

static void t_user_buffer_faults(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 14, 4 * 4096));
  const unsigned long ubase = 0x50000000;
  ktest_user_window win(t, ubase, 1);
  if (!win) return;
  // Two pages wanted, the second user page unmapped: the first one's bytes.
  KT_EXPECT_EQ(t, read_user(&f, 0, ubase, 8192), 4096);
  KT_EXPECT_EQ(t, win.obj<u8>(4095), pattern(f.id, 4095));
  // Exactly the bytes up to the unmapped page: the word copy (the block
  // copy that a processor's alignment mask may pick reports up to 63 bytes
  // fewer).
  u32 saved_mask = user_copy_align_mask;
  user_copy_align_mask = 0;
  KT_EXPECT_EQ(t, read_user(&f, 100, ubase + 4000, 1000), 96);
  user_copy_align_mask = saved_mask;
  KT_EXPECT_EQ(t, read_user(&f, 0, ubase + 4096, 100), -EFAULT);
  destroy(&f);
}

static void t_failing_page_quarters_window(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 15, 64 * 4096));
  f.fail_index = 0;
  f.fail_count = 3;  // the read-ahead's read, then one per read call
  KT_EXPECT_EQ(t, f.file.f_ra.max_pages, 32u);
  KT_EXPECT_EQ(t, read(&f, 0, buf, 100), -EIO);
  KT_EXPECT_EQ(t, f.file.f_ra.max_pages, 8u);
  KT_EXPECT_EQ(t, read(&f, 0, buf, 100), -EIO);
  KT_EXPECT_EQ(t, f.file.f_ra.max_pages, 2u);
  KT_EXPECT_EQ(t, read(&f, 0, buf, 100), 100);
  KT_EXPECT_TRUE(t, buf_matches(&f, 0, 100));
  destroy(&f);
}

static void t_sequential_window_sequence(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 16, 128 * 4096));
  struct readahead_window *ra = &f.file.f_ra;
  struct {
    unsigned long index, start;
    unsigned int size, lookahead;
    long marked;
  } expect[] = {
      {0, 0, 4, 3, 1},     {1, 4, 8, 8, 4},      {4, 12, 16, 16, 12},
      {12, 28, 32, 32, 28}, {28, 60, 32, 32, 60}, {60, 92, 32, 32, 92},
  };
  unsigned int e = 0;
  for (unsigned long index = 0; index < 128; index++) {
    KT_ASSERT_EQ(t, read(&f, (loff_t)index * 4096, buf, 4096), 4096);
    KT_EXPECT_TRUE(t, buf_matches(&f, (loff_t)index * 4096, 4096));
    if (e < ARRAY_SIZE(expect) && expect[e].index == index) {
      KT_EXPECT_EQ(t, ra->start, expect[e].start);
      KT_EXPECT_EQ(t, ra->size, expect[e].size);
      KT_EXPECT_EQ(t, ra->lookahead, expect[e].lookahead);
      struct page *page = cached(&f, (unsigned long)expect[e].marked);
      KT_EXPECT_TRUE(t, page && PageReclaim(page));
      if (page) put_page(page);
      e++;
    }
  }
  KT_EXPECT_EQ(t, e, (unsigned int)ARRAY_SIZE(expect));
  KT_EXPECT_EQ(t, f.reads, 128u);  // every page read once, none past the end
  destroy(&f);

  // One read of 16 pages at 0: r = 16 > 32 / 4, so the whole maximum.
  KT_ASSERT_TRUE(t, init(&f, 17, 128 * 4096));
  KT_EXPECT_EQ(t, read(&f, 0, buf, 16 * 4096), 16 * 4096);
  KT_EXPECT_EQ(t, f.file.f_ra.start, 0ul);
  KT_EXPECT_EQ(t, f.file.f_ra.size, 32u);
  KT_EXPECT_EQ(t, f.file.f_ra.lookahead, 16u);
  destroy(&f);
}

static void t_random_and_disabled_read_ahead(struct ktest *t) {
  const unsigned long order[] = {40, 3, 17, 60, 9, 33};
  for (int variant = 0; variant < 2; variant++) {
    static struct tfile f;
    KT_ASSERT_TRUE(t, init(&f, 18, 64 * 4096));
    if (variant == 0)
      KT_EXPECT_EQ(t, generic_fadvise(&f.file, 0, 0, POSIX_FADV_RANDOM), 0);
    else
      f.file.f_ra.max_pages = 0;
    unsigned int n = 0;
    for (unsigned long index : order) {
      KT_EXPECT_EQ(t, read(&f, (loff_t)index * 4096, buf, 4096), 4096);
      n++;
      KT_EXPECT_EQ(t, f.reads, n);  // exactly the page asked for
    }
    // Two pages wanted: two read.
    KT_EXPECT_EQ(t, read(&f, 20 * 4096, buf, 8192), 8192);
    KT_EXPECT_EQ(t, f.reads, variant == 0 ? n + 2 : n + 2);
    destroy(&f);
  }
}

static void t_direct_read_with_buffered_tail(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 19, 4 * 4096));
  f.direct_limit = 5000;
  KT_EXPECT_EQ(t, read(&f, 0, buf, 3 * 4096, KI_DIRECT), 3 * 4096);
  KT_EXPECT_EQ(t, f.direct_calls, 1u);
  KT_EXPECT_TRUE(t, buf_matches(&f, 0, 3 * 4096));
  // A no-wait direct read over cached pages would block.
  KT_EXPECT_EQ(t, read(&f, 4096, buf, 4096, KI_DIRECT | KI_NOWAIT), -EAGAIN);
  destroy(&f);
}

static int fill_zero(void *data, struct page *page) {
  (void)data;
  void *k = kmap(page);
  memset(k, 0, PAGE_SIZE);
  kunmap(page);
  page_endio(page, false, 0);
  return 0;
}

static void t_read_cache_page(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 20, 8 * 4096));
  struct page *page = read_cache_page_gfp(f.file.f_mapping, 2, GFP_KERNEL);
  KT_ASSERT_TRUE(t, !IS_ERR(page));
  KT_EXPECT_TRUE(t, PageUptodate(page));
  KT_EXPECT_TRUE(t, page_matches_pattern(&f, page));
  put_page(page);
  page = read_cache_page(f.file.f_mapping, 3, fill_zero, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(page));
  KT_EXPECT_TRUE(t, page_bytes_are(page, 0, PAGE_SIZE, 0));
  put_page(page);
  f.fail_index = 4;
  f.fail_count = 1;
  page = read_cache_page_gfp(f.file.f_mapping, 4, GFP_KERNEL);
  KT_EXPECT_EQ(t, PTR_ERR(page), (long)-EIO);
  destroy(&f);
}

static void t_advice(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 21, 10000));
  struct address_space *m = f.file.f_mapping;
  KT_EXPECT_EQ(t, generic_fadvise(&f.file, 0, -1, POSIX_FADV_NORMAL), -EINVAL);
  KT_EXPECT_EQ(t, generic_fadvise(&f.file, 0, 0, 6), -EINVAL);
  KT_EXPECT_EQ(t, generic_fadvise(&f.file, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
  KT_EXPECT_EQ(t, f.file.f_ra.max_pages, 64u);
  KT_EXPECT_EQ(t, generic_fadvise(&f.file, 0, 0, POSIX_FADV_RANDOM), 0);
  KT_EXPECT_TRUE(t, f.file.f_mode & FM_RANDOM);
  KT_EXPECT_EQ(t, generic_fadvise(&f.file, 0, 0, POSIX_FADV_NORMAL), 0);
  KT_EXPECT_EQ(t, f.file.f_ra.max_pages, 32u);
  KT_EXPECT_FALSE(t, f.file.f_mode & FM_RANDOM);
  KT_EXPECT_EQ(t, generic_fadvise(&f.file, 0, 0, POSIX_FADV_NOREUSE), 0);

  // Don't-need: whole pages only; the partial last page goes when it ends the file.
  struct {
    loff_t off, len;
    unsigned int left;  // bit n: page n still cached
  } dontneed[] = {{0, 6000, 0x6}, {0, 10000, 0x0}, {4096, 4096, 0x5}, {100, 8000, 0x7}};
  for (auto &c : dontneed) {
    for (unsigned long i = 0; i < 3; i++) put_page(populate(&f, i));
    KT_EXPECT_EQ(t, generic_fadvise(&f.file, c.off, c.len, POSIX_FADV_DONTNEED), 0);
    unsigned int left = 0;
    for (unsigned long i = 0; i < 3; i++) {
      struct page *page = cached(&f, i);
      if (page) {
        left |= 1u << i;
        put_page(page);
      }
    }
    KT_EXPECT_EQ(t, left, c.left);
  }
  // Dirty and locked pages are spared.
  for (unsigned long i = 0; i < 3; i++) put_page(populate(&f, i));
  struct page *dirty = cached(&f, 0), *locked = cached(&f, 1);
  set_page_dirty(dirty);
  lock_page(locked);
  KT_EXPECT_EQ(t, generic_fadvise(&f.file, 0, 0, POSIX_FADV_DONTNEED), 0);
  KT_EXPECT_EQ(t, m->nr_cached_pages, 2u);
  unlock_page(locked);
  put_page(dirty);
  put_page(locked);
  truncate_inode_pages(m, 0);

  // Will-need with len 0: towards the end of file, never past its last page.
  KT_EXPECT_EQ(t, generic_fadvise(&f.file, 4096, 0, POSIX_FADV_WILLNEED), 0);
  flush_reads();
  KT_EXPECT_EQ(t, m->nr_cached_pages, 2u);
  destroy(&f);

  // ... and never more than the larger of max_pages and the device's optimal I/O.
  KT_ASSERT_TRUE(t, init(&f, 22, 1000 * 4096));
  f.sb.s_backing_dev->optimal_io_pages = 48;
  KT_EXPECT_EQ(t, generic_fadvise(&f.file, 0, 0, POSIX_FADV_WILLNEED), 0);
  flush_reads();
  KT_EXPECT_EQ(t, f.file.f_mapping->nr_cached_pages, 48u);
  destroy(&f);

  // Files without a device accept the six advices and nothing more.
  KT_ASSERT_TRUE(t, init(&f, 23, 4096));
  struct bdi *saved = f.sb.s_backing_dev;
  f.sb.s_backing_dev = &noop_backing_dev_info;
  for (int advice = 0; advice <= 5; advice++) KT_EXPECT_EQ(t, generic_fadvise(&f.file, 0, 0, advice), 0);
  KT_EXPECT_EQ(t, generic_fadvise(&f.file, 0, 0, 6), -EINVAL);
  f.sb.s_backing_dev = saved;
  f.inode.i_mode = S_IFIFO | 0600;
  KT_EXPECT_EQ(t, generic_fadvise(&f.file, 0, 0, POSIX_FADV_NORMAL), -ESPIPE);
  f.inode.i_mode = S_IFDIR | 0700;
  KT_EXPECT_EQ(t, readahead_file_range(&f.file, 0, 4096), -EINVAL);
  f.inode.i_mode = S_IFREG | 0600;
  f.file.f_mode = FM_WRITE;
  KT_EXPECT_EQ(t, readahead_file_range(&f.file, 0, 4096), -EBADF);
  // The calls on a descriptor that is not open (0 to 2 hold the console).
  KT_EXPECT_EQ(t, fadvise_fd_range(1000, 0, 0, POSIX_FADV_NORMAL), (long)-EBADF);
  KT_EXPECT_EQ(t, readahead_fd_range(1000, 0, 4096), (long)-EBADF);
  destroy(&f);
}

static const struct ktest_case filemap_read_cases[] = {
    KTEST_CASE(t_read_edges),
    KTEST_CASE(t_read_accessed_once),
    KTEST_CASE(t_nowait_and_noio),
    KTEST_CASE(t_user_buffer_faults),
    KTEST_CASE(t_failing_page_quarters_window),
    KTEST_CASE(t_sequential_window_sequence),
    KTEST_CASE(t_random_and_disabled_read_ahead),
    KTEST_CASE(t_direct_read_with_buffered_tail),
    KTEST_CASE(t_read_cache_page),
    KTEST_CASE(t_advice),
};
KTEST_SUITE(filemap_read, filemap_read_cases);
KTEST_CONFIG(filemap_read, "1G", "-m 1G", "");
