// The buffer cache on a test disk: the lookup list and its eviction,
// creation with its size checks and the device end, pages that change
// block size, reads and writes of single blocks with their errors, the
// lists of associated buffers; and page I/O through buffers and
// multi-page I/O on a small block-mapped file over the same disk.
#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/cgroup.h"
#include "nolvo/bio.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/memcontrol.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/writeback.h"
#include "nolvo/x86/ptrace.h"
#include "../../block/tests/test_disk.h"
#include "../../kernel/tasks/tests/task_test_util.h"
#include "vfs_fixture.h"

using namespace vfs_fixture;

extern "C" long sys_bdflush(struct saved_regs *regs);

namespace {

constexpr unsigned int RW = BDEV_MODE_READ | BDEV_MODE_WRITE;

// A disk and its open device, for one case.
struct disk_case {
  struct test_disk td;
  struct bdev *bdev = nullptr;
  bool open(struct ktest *t, const char *name, u64 sectors, const test_disk_shape &shape = {}) {
    if (!KT_EXPECT_EQ(t, test_disk_init(&td, name, sectors, shape), 0)) return false;
    bdev = test_disk_open(&td, RW);
    if (!KT_EXPECT_FALSE(t, IS_ERR(bdev))) {
      bdev = nullptr;
      test_disk_exit(&td);
      return false;
    }
    return true;
  }
  void close() {
    invalidate_bh_lrus();
    blkdev_put(bdev, RW);
    test_disk_exit(&td);
  }
};

struct buffer_head *ring_at(struct page *page, unsigned int k) {
  struct buffer_head *bh = page_buffers(page);
  while (k--) bh = bh->b_page_next;
  return bh;
}

// ---- the lookup list ---------------------------------------------------------------------------

void t_lru_eviction(struct ktest *t) {
  static struct disk_case d;
  KT_ASSERT_TRUE(t, d.open(t, "tdlru", 2048));
  invalidate_bh_lrus();
  KT_EXPECT_EQ(t, bh_lru_count(), 0u);
  static struct buffer_head *bhs[17];
  for (unsigned int i = 0; i < 16; i++) {
    bhs[i] = __getblk_gfp(d.bdev, i, 4096, 0);
    KT_ASSERT_TRUE(t, bhs[i] != nullptr);
    // The caller's reference and the list's.
    KT_EXPECT_EQ(t, atomic_read(&bhs[i]->b_refs), 2);
    brelse(bhs[i]);
  }
  KT_EXPECT_EQ(t, bh_lru_count(), 16u);
  KT_EXPECT_EQ(t, bh_lru_slot_of(bhs[0]), 15);
  // A hit moves to the front without a second list reference.
  struct buffer_head *again = __find_get_block(d.bdev, 0, 4096);
  KT_EXPECT_TRUE(t, again == bhs[0]);
  KT_EXPECT_EQ(t, bh_lru_slot_of(bhs[0]), 0);
  KT_EXPECT_EQ(t, bh_lru_slot_of(bhs[15]), 1);
  brelse(again);
  KT_EXPECT_EQ(t, atomic_read(&bhs[0]->b_refs), 1);
  // The 17th block pushes the oldest (now block 1) out with its reference.
  bhs[16] = __getblk_gfp(d.bdev, 16, 4096, 0);
  KT_ASSERT_TRUE(t, bhs[16] != nullptr);
  brelse(bhs[16]);
  KT_EXPECT_EQ(t, bh_lru_slot_of(bhs[16]), 0);
  KT_EXPECT_EQ(t, bh_lru_slot_of(bhs[1]), -1);
  KT_EXPECT_EQ(t, atomic_read(&bhs[1]->b_refs), 0);
  KT_EXPECT_EQ(t, bh_lru_count(), 16u);
  // The list also compares device and size; the page search only the number.
  invalidate_bh_lrus();
  KT_EXPECT_EQ(t, atomic_read(&bhs[3]->b_refs), 0);
  struct buffer_head *other_size = __find_get_block(d.bdev, 3, 1024);
  KT_EXPECT_TRUE(t, other_size == bhs[3]);
  if (other_size) {
    KT_EXPECT_EQ(t, other_size->b_size, 4096u);
    brelse(other_size);
  }
  KT_EXPECT_TRUE(t, __find_get_block(d.bdev, 40, 4096) == nullptr);
  d.close();
}

// ---- creation ------------------------------------------------------------------------------------

void t_getblk_size_checks(struct ktest *t) {
  static struct disk_case d;
  test_disk_shape shape;
  shape.lbs = 4096;
  KT_ASSERT_TRUE(t, d.open(t, "tdlbs", 2048, shape));
  static ktest_capture_buffer<4096> log;
  static const unsigned int sizes[] = {1024, 256, 8192};
  for (unsigned int size : sizes) {
    log.start();
    struct buffer_head *bh = __getblk_gfp(d.bdev, 1, size, 0);
    log.stop();
    KT_EXPECT_TRUE(t, bh == nullptr);
    char want[64];
    snprintf(want, sizeof(want), "getblk(): invalid block size %u requested", size);
    KT_EXPECT_TRUE(t, log.has(want));
    KT_EXPECT_TRUE(t, log.has("logical block size: 4096"));
  }
  struct buffer_head *bh = __getblk_gfp(d.bdev, 1, 4096, 0);
  KT_EXPECT_TRUE(t, bh != nullptr);
  brelse(bh);
  d.close();
}

void t_getblk_device_end(struct ktest *t) {
  static struct disk_case d;
  // Ten blocks of 1024 bytes.
  KT_ASSERT_TRUE(t, d.open(t, "tdend", 20));
  KT_EXPECT_EQ(t, block_size(d.bdev), 2048u);
  KT_ASSERT_EQ(t, set_blocksize(d.bdev, 1024), 0);
  KT_EXPECT_TRUE(t, __getblk_gfp(d.bdev, 10, 1024, 0) == nullptr);
  struct page *page = find_get_page(d.bdev->bd_host_inode->i_mapping, 2);
  KT_ASSERT_TRUE(t, page != nullptr);
  KT_ASSERT_TRUE(t, page_has_buffers(page));
  for (unsigned int k = 0; k < 4; k++) {
    struct buffer_head *bh = ring_at(page, k);
    KT_EXPECT_EQ(t, bh->b_blocknr, 8ull + k);
    KT_EXPECT_EQ(t, buffer_mapped(bh), k < 2);
  }
  put_page(page);
  struct buffer_head *bh = __getblk_gfp(d.bdev, 9, 1024, 0);
  KT_EXPECT_TRUE(t, bh != nullptr && buffer_mapped(bh));
  brelse(bh);
  // A size other than the device's block size misses the buffers it
  // makes: creation gives up instead of growing the page forever.
  invalidate_bh_lrus();
  bdev_drop_cache(d.bdev);
  d.bdev->bd_host_inode->i_blkbits = 11;
  static ktest_capture_buffer<4096> log;
  log.start();
  bh = __getblk_gfp(d.bdev, 9, 1024, 0);
  log.stop();
  KT_EXPECT_TRUE(t, bh == nullptr);
  KT_EXPECT_TRUE(t, log.has("getblk(): block 9 of tdend stays out of reach"));
  invalidate_bh_lrus();
  bdev_drop_cache(d.bdev);
  d.bdev->bd_host_inode->i_blkbits = 10;
  // A device inode of size 0 has no end.
  invalidate_bh_lrus();
  bdev_drop_cache(d.bdev);
  loff_t size = i_size_read(d.bdev->bd_host_inode);
  i_size_write(d.bdev->bd_host_inode, 0);
  bh = __getblk_gfp(d.bdev, 100000, 1024, 0);
  KT_EXPECT_TRUE(t, bh != nullptr && buffer_mapped(bh));
  brelse(bh);
  invalidate_bh_lrus();
  bdev_drop_cache(d.bdev);
  i_size_write(d.bdev->bd_host_inode, size);
  d.close();
}

void t_page_changes_block_size(struct ktest *t) {
  static struct disk_case d;
  KT_ASSERT_TRUE(t, d.open(t, "tdsize", 2048));
  struct address_space *mapping = d.bdev->bd_host_inode->i_mapping;
  KT_ASSERT_EQ(t, set_blocksize(d.bdev, 2048), 0);
  struct buffer_head *held = __getblk_gfp(d.bdev, 0, 2048, 0);
  KT_ASSERT_TRUE(t, held != nullptr);
  // A caller that asks for 1024-byte block 3 meets page 0's 2048-byte
  // buffers 0 and 1.  Held, they stay: creation gives up after its
  // retries, with one warning.
  d.bdev->bd_host_inode->i_blkbits = 10;
  static ktest_capture_buffer<4096> log;
  log.start();
  unsigned long start = jiffies;
  struct buffer_head *bh = __getblk_gfp(d.bdev, 3, 1024, 0);
  log.stop();
  KT_EXPECT_TRUE(t, bh == nullptr);
  KT_EXPECT_GE(t, jiffies - start, 50ul);
  KT_EXPECT_TRUE(t, log.has("getblk(): block 3 of tdsize stays out of reach"));
  KT_EXPECT_TRUE(t, log.has("__find_get_block_slow() failed. block=3, b_blocknr=0"));
  // Unused, they make way for buffers of the size asked for.
  brelse(held);
  invalidate_bh_lrus();
  bh = __getblk_gfp(d.bdev, 3, 1024, 0);
  KT_ASSERT_TRUE(t, bh != nullptr);
  KT_EXPECT_EQ(t, bh->b_size, 1024u);
  KT_EXPECT_EQ(t, bh->b_blocknr, 3ull);
  struct page *page = find_get_page(mapping, 0);
  KT_ASSERT_TRUE(t, page != nullptr);
  KT_EXPECT_EQ(t, page_buffers(page)->b_size, 1024u);
  KT_EXPECT_EQ(t, ring_at(page, 3), bh);
  put_page(page);
  brelse(bh);
  invalidate_bh_lrus();
  KT_EXPECT_EQ(t, set_blocksize(d.bdev, 4096), 0);
  KT_EXPECT_EQ(t, mapping->nr_cached_pages, 0u);
  d.close();
}

// ---- reads and writes of single blocks -----------------------------------------------------------

void t_block_reads_and_writes(struct ktest *t) {
  static struct disk_case d;
  KT_ASSERT_TRUE(t, d.open(t, "tdrw", 2048));
  memset(test_disk_data(&d.td, 8), 0x5a, 4096);
  struct buffer_head *bh = __bread_gfp(d.bdev, 1, 4096, 0);
  KT_ASSERT_TRUE(t, bh != nullptr);
  KT_EXPECT_TRUE(t, buffer_uptodate(bh));
  KT_EXPECT_EQ(t, (unsigned char)bh->b_bytes[100], 0x5au);
  memset(bh->b_bytes, 0xc3, 4096);
  mark_buffer_dirty(bh);
  KT_EXPECT_TRUE(t, buffer_dirty(bh));
  KT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
  KT_EXPECT_FALSE(t, buffer_dirty(bh));
  KT_EXPECT_EQ(t, test_disk_data(&d.td, 8)[4095], 0xc3u);
  // A read that fails leaves the buffer cached, not up to date.
  d.td.md.b.error_sector = 16;
  d.td.md.b.error_status = BLK_STS_IOERR;
  KT_EXPECT_TRUE(t, __bread_gfp(d.bdev, 2, 4096, 0) == nullptr);
  struct buffer_head *failed = __find_get_block(d.bdev, 2, 4096);
  KT_ASSERT_TRUE(t, failed != nullptr);
  KT_EXPECT_FALSE(t, buffer_uptodate(failed));
  // A failed write reports, marks the buffer and the device cache's errors.
  set_buffer_uptodate(failed);
  mark_buffer_dirty(failed);
  struct address_space *mapping = d.bdev->bd_host_inode->i_mapping;
  errseq_t since = errseq_sample(&mapping->wb_error_seq);
  static ktest_capture_buffer<1024> log;
  log.start();
  KT_EXPECT_EQ(t, sync_dirty_buffer(failed), -EIO);
  log.stop();
  KT_EXPECT_TRUE(t, buffer_write_io_error(failed));
  KT_EXPECT_TRUE(t, log.has("Buffer I/O error on dev tdrw, logical block 2, lost sync page write"));
  KT_EXPECT_EQ(t, errseq_check(&mapping->wb_error_seq, since), -EIO);
  d.td.md.b.error_sector = ~0ull;
  brelse(failed);
  // A dirty buffer that was never mapped cannot be written: -EIO, and clean.
  struct buffer_head *loose = alloc_buffer_head(GFP_KERNEL);
  KT_ASSERT_TRUE(t, loose != nullptr);
  get_bh(loose);
  set_buffer_dirty(loose);
  KT_EXPECT_EQ(t, __sync_dirty_buffer(loose, 0), -EIO);
  KT_EXPECT_FALSE(t, buffer_dirty(loose));
  KT_EXPECT_FALSE(t, buffer_locked(loose));
  put_bh(loose);
  free_buffer_head(loose);
  // Releasing a free buffer only warns.
  log.start();
  unsigned int refs = (unsigned int)atomic_read(&bh->b_refs);
  while (atomic_read(&bh->b_refs)) brelse(bh);
  brelse(bh);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("VFS: brelse: Trying to free free buffer"));
  KT_EXPECT_EQ(t, atomic_read(&bh->b_refs), 0);
  while (refs--) get_bh(bh);
  brelse(bh);
  d.close();
}

void t_associated_buffers(struct ktest *t) {
  static struct disk_case d;
  KT_ASSERT_TRUE(t, d.open(t, "tdassoc", 2048));
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "bh-assoc"));
  struct inode *inode = fixture_inode(&f, 5, S_IFREG | 0644);
  KT_ASSERT_TRUE(t, inode != nullptr);
  struct buffer_head *a = __bread_gfp(d.bdev, 3, 4096, 0);
  struct buffer_head *b = __bread_gfp(d.bdev, 5, 4096, 0);
  KT_ASSERT_TRUE(t, a && b);
  mark_buffer_dirty_inode(a, inode);
  mark_buffer_dirty_inode(b, inode);
  KT_EXPECT_TRUE(t, inode_has_buffer_list(inode));
  KT_EXPECT_TRUE(t, inode->i_data.private_data == d.bdev->bd_host_inode->i_mapping);
  // A dirty buffer keeps the list at eviction time.
  KT_EXPECT_FALSE(t, inode_drop_clean_buffer_list(inode));
  memset(b->b_bytes, 0x77, 4096);
  unsigned int seen = d.td.md.nseen;
  KT_EXPECT_EQ(t, sync_mapping_buffers(inode->i_mapping), 0);
  KT_EXPECT_FALSE(t, inode_has_buffer_list(inode));
  KT_EXPECT_EQ(t, d.td.md.nseen, seen + 2);
  KT_EXPECT_EQ(t, test_disk_data(&d.td, 40)[0], 0x77u);
  // Clean, unlocked buffers only leave the list.
  mark_buffer_dirty_inode(a, inode);
  clear_buffer_dirty(a);
  seen = d.td.md.nseen;
  KT_EXPECT_EQ(t, sync_mapping_buffers(inode->i_mapping), 0);
  KT_EXPECT_FALSE(t, inode_has_buffer_list(inode));
  KT_EXPECT_EQ(t, d.td.md.nseen, seen);
  mark_buffer_dirty_inode(b, inode);
  invalidate_inode_buffers(inode);
  KT_EXPECT_FALSE(t, inode_has_buffer_list(inode));
  clear_buffer_dirty(b);
  brelse(a);
  brelse(b);
  iput(inode);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
  d.close();
}

// ---- page I/O on a block-mapped file ---------------------------------------------------------------

// A file of the fixture instance whose blocks (1024 bytes) map to device
// blocks of the test disk from `base` on, with holes and a gap on request.
struct mapped_file {
  struct inode *inode;
  struct bdev *bdev;
  u64 base;
  unsigned long holes;  // bit n: file block n is a hole
  u64 gap_from;         // file blocks from here on lie 100 device blocks further
  bool created_new;     // blocks mapped for writing are new
  unsigned int get_block_calls;
};
struct mapped_file mf;

bool is_hole(u64 block) { return block < 64 && ((mf.holes >> block) & 1); }

int mapped_get_block(struct inode *inode, u64 block, struct buffer_head *bh, int create) {
  mf.get_block_calls++;
  if (is_hole(block)) {
    if (!create) return 0;
    mf.holes &= ~(1ul << block);
    set_buffer_new(bh);
  } else if (create && mf.created_new) {
    set_buffer_new(bh);
  }
  bh->b_device = mf.bdev;
  bh->b_blocknr = mf.base + block + (block >= mf.gap_from ? 100 : 0);
  set_buffer_mapped(bh);
  // A request for several blocks gets the run that is contiguous on disk.
  u64 n = bh->b_size >> 10, run = 1;
  while (run < n && !is_hole(block + run) && (block + run >= mf.gap_from) == (block >= mf.gap_from)) run++;
  if (n) bh->b_size = (u32)(run << 10);
  return 0;
}

int mapped_readpage(struct file *file, struct page *page) { return block_read_full_page(page, mapped_get_block); }
int mapped_writepage(struct page *page, struct writeback_request *wbc) {
  return block_write_full_page(page, mapped_get_block, wbc);
}
void mapped_readahead(struct readahead_request *request) { mpage_readahead(request, mapped_get_block); }

const struct aops mapped_aops = {
    .writepage = mapped_writepage,
    .readpage = mapped_readpage,
    .readahead = mapped_readahead,
};

struct fixture_fs mapped_fs;

bool mapped_file_open(struct ktest *t, struct disk_case *d, loff_t size) {
  if (!KT_EXPECT_TRUE(t, fixture_init(&mapped_fs, "bh-pages"))) return false;
  mf = {};
  mf.inode = fixture_inode(&mapped_fs, 9, S_IFREG | 0644);
  if (!KT_EXPECT_TRUE(t, mf.inode != nullptr)) return false;
  mf.inode->i_blkbits = 10;
  i_size_write(mf.inode, size);
  mf.inode->i_mapping->aops = &mapped_aops;
  mf.bdev = d->bdev;
  mf.base = 64;
  mf.gap_from = ~0ull;
  return true;
}

void mapped_file_close(struct ktest *t) {
  truncate_inode_pages(mf.inode->i_mapping, 0);
  iput(mf.inode);
  KT_EXPECT_TRUE(t, fixture_teardown(&mapped_fs));
}

struct page *file_page(unsigned long index, unsigned char fill) {
  struct page *page = find_or_create_page(mf.inode->i_mapping, index, GFP_KERNEL);
  if (!page) return nullptr;
  void *kaddr = kmap(page);
  memset(kaddr, fill, PAGE_SIZE);
  kunmap(page);
  SetPageUptodate(page);
  return page;
}

bool all_bytes(struct page *page, unsigned int from, unsigned int to, unsigned char value) {
  auto *kaddr = (unsigned char *)kmap(page);
  bool ok = true;
  for (unsigned int i = from; i < to; i++) ok = ok && kaddr[i] == value;
  kunmap(page);
  return ok;
}

bool disk_bytes(struct disk_case *d, u64 dev_block, unsigned int from, unsigned int to, unsigned char value) {
  unsigned char *p = test_disk_data(&d->td, dev_block * 2);
  for (unsigned int i = from; i < to; i++)
    if (p[i] != value) return false;
  return true;
}

void t_write_page_at_end_of_file(struct ktest *t) {
  static struct disk_case d;
  KT_ASSERT_TRUE(t, d.open(t, "tdpage", 2048));
  KT_ASSERT_TRUE(t, mapped_file_open(t, &d, 5000));
  memset(test_disk_data(&d.td, 0), 0xee, 512 * 256);
  // Page 1 holds file blocks 4 to 7; only block 4 lies inside the file.
  struct page *page = file_page(1, 0xaa);
  KT_ASSERT_TRUE(t, page != nullptr);
  struct writeback_request wbc = {};
  wbc.mode = SYNC_ALL;
  wbc.pages_to_write = 1;
  KT_EXPECT_EQ(t, block_write_full_page(page, mapped_get_block, &wbc), 0);
  KT_EXPECT_FALSE(t, PageLocked(page));
  wait_on_page_writeback(page);
  KT_EXPECT_TRUE(t, all_bytes(page, 0, 904, 0xaa));
  KT_EXPECT_TRUE(t, all_bytes(page, 904, 4096, 0));
  KT_EXPECT_TRUE(t, disk_bytes(&d, 64 + 4, 0, 904, 0xaa));
  KT_EXPECT_TRUE(t, disk_bytes(&d, 64 + 4, 904, 1024, 0));
  KT_EXPECT_TRUE(t, disk_bytes(&d, 64 + 5, 0, 1024, 0xee));
  put_page(page);
  // Page 2 lies wholly past the end: unlocked, nothing written.
  page = file_page(2, 0xab);
  unsigned int seen = d.td.md.nseen;
  KT_EXPECT_EQ(t, block_write_full_page(page, mapped_get_block, &wbc), 0);
  KT_EXPECT_FALSE(t, PageLocked(page));
  KT_EXPECT_EQ(t, d.td.md.nseen, seen);
  put_page(page);
  // The multi-page writer maps the one block inside the file and writes it alone.
  truncate_inode_pages(mf.inode->i_mapping, 0);
  page = file_page(1, 0xbb);
  seen = d.td.md.nseen;
  KT_EXPECT_EQ(t, mpage_writepage(page, mapped_get_block, &wbc), 0);
  wait_on_page_writeback(page);
  KT_EXPECT_EQ(t, d.td.md.nseen, seen + 1);
  KT_EXPECT_EQ(t, d.td.md.seen[seen].bytes, 1024u);
  KT_EXPECT_EQ(t, d.td.md.seen[seen].sector, (64ull + 4) * 2);
  KT_EXPECT_TRUE(t, all_bytes(page, 904, 4096, 0));
  KT_EXPECT_TRUE(t, disk_bytes(&d, 68, 0, 904, 0xbb));
  put_page(page);
  // A dirty buffer without a mapping sends the page back to the buffer path.
  truncate_inode_pages(mf.inode->i_mapping, 0);
  page = file_page(0, 0xcc);
  create_empty_buffers(page, 1024, BH_DIRTY | BH_UPTODATE);
  KT_EXPECT_EQ(t, mpage_writepage(page, mapped_get_block, &wbc), -EAGAIN);
  unlock_page(page);
  put_page(page);
  mapped_file_close(t);
  d.close();
}

// On an instance that keeps write-back per control group, both page
// writers tell the request's owner accounting what they write: the buffer
// path each buffer's bytes, the multi-page writer the whole page.
void t_write_owner(struct ktest *t) {
  static struct disk_case d;
  KT_ASSERT_TRUE(t, d.open(t, "tdowner", 2048));
  KT_ASSERT_TRUE(t, mapped_file_open(t, &d, 8192));
  struct super_block *sb = mf.inode->i_sb;
  struct bdi *saved_bdi = sb->s_backing_dev;
  unsigned long saved_iflags = sb->s_iflags;
  bool mem_dfl = memory_cgrp_subsys_on_dfl_key, io_dfl = io_cgrp_subsys_on_dfl_key;
  sb->s_backing_dev = d.bdev->bd_backing_info;
  sb->s_iflags |= SB_I_CGROUPWB;
  memory_cgrp_subsys_on_dfl_key = io_cgrp_subsys_on_dfl_key = true;
  struct writeback_request wbc = {};
  wbc.mode = SYNC_ALL;
  wbc.pages_to_write = 2;
  wbc_attach_and_unlock_inode(&wbc, mf.inode);
  struct page *page = file_page(0, 0x31);
  KT_ASSERT_TRUE(t, page != nullptr);
  KT_EXPECT_EQ(t, block_write_full_page(page, mapped_get_block, &wbc), 0);
  KT_EXPECT_EQ(t, wbc.owner_bytes, 4096u);  // four 1 KiB buffers
  wait_on_page_writeback(page);
  put_page(page);
  page = file_page(1, 0x32);
  KT_ASSERT_TRUE(t, page != nullptr);
  KT_EXPECT_EQ(t, mpage_writepage(page, mapped_get_block, &wbc), 0);
  KT_EXPECT_EQ(t, wbc.owner_bytes, 8192u);
  wait_on_page_writeback(page);
  put_page(page);
  KT_EXPECT_TRUE(t, disk_bytes(&d, 64 + 4, 0, 1024, 0x32));
  wbc_detach_inode(&wbc);
  truncate_inode_pages(mf.inode->i_mapping, 0);
  inode_detach_wb(mf.inode);
  memory_cgrp_subsys_on_dfl_key = mem_dfl;
  io_cgrp_subsys_on_dfl_key = io_dfl;
  sb->s_iflags = saved_iflags;
  sb->s_backing_dev = saved_bdi;
  mapped_file_close(t);
  d.close();
}

void t_read_page_through_buffers(struct ktest *t) {
  static struct disk_case d;
  KT_ASSERT_TRUE(t, d.open(t, "tdread", 2048));
  KT_ASSERT_TRUE(t, mapped_file_open(t, &d, 5000));
  memset(test_disk_data(&d.td, 0), 0x31, 512 * 512);
  // Blocks past the end of file are zeroed without asking the mapper.
  struct page *page = find_or_create_page(mf.inode->i_mapping, 1, GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  KT_EXPECT_EQ(t, block_read_full_page(page, mapped_get_block), 0);
  wait_on_page_locked(page);
  KT_EXPECT_TRUE(t, PageUptodate(page));
  KT_EXPECT_EQ(t, mf.get_block_calls, 1u);
  KT_EXPECT_TRUE(t, all_bytes(page, 0, 1024, 0x31));
  KT_EXPECT_TRUE(t, all_bytes(page, 1024, 4096, 0));
  put_page(page);
  // A hole reads as zeros; the bmap of a hole is 0.
  mf.holes = 0x2;
  page = find_or_create_page(mf.inode->i_mapping, 0, GFP_KERNEL);
  KT_EXPECT_EQ(t, block_read_full_page(page, mapped_get_block), 0);
  wait_on_page_locked(page);
  KT_EXPECT_TRUE(t, all_bytes(page, 0, 1024, 0x31));
  KT_EXPECT_TRUE(t, all_bytes(page, 1024, 2048, 0));
  KT_EXPECT_EQ(t, generic_block_bmap(mf.inode->i_mapping, 1, mapped_get_block), 0ull);
  KT_EXPECT_EQ(t, generic_block_bmap(mf.inode->i_mapping, 2, mapped_get_block), 66ull);
  // Whole-page ranges are not "partially" up to date.
  lock_page(page);
  KT_EXPECT_EQ(t, block_is_partially_uptodate(page, 0, 4096), 0);
  KT_EXPECT_EQ(t, block_is_partially_uptodate(page, 1024, 1024), 1);
  clear_buffer_uptodate(ring_at(page, 2));
  KT_EXPECT_EQ(t, block_is_partially_uptodate(page, 1024, 2048), 0);
  set_buffer_uptodate(ring_at(page, 2));
  unlock_page(page);
  put_page(page);
  // Zeroing from a block boundary does nothing; from inside a hole neither.
  mf.get_block_calls = 0;
  KT_EXPECT_EQ(t, block_truncate_page(mf.inode->i_mapping, 2048, mapped_get_block), 0);
  KT_EXPECT_EQ(t, mf.get_block_calls, 0u);
  mf.holes = 0x20;
  KT_EXPECT_EQ(t, block_truncate_page(mf.inode->i_mapping, 5 * 1024 + 10, mapped_get_block), 0);
  page = find_get_page(mf.inode->i_mapping, 1);
  KT_ASSERT_TRUE(t, page != nullptr);
  KT_EXPECT_FALSE(t, PageDirty(page));
  put_page(page);
  mapped_file_close(t);
  d.close();
}

void t_short_copy_commits_nothing(struct ktest *t) {
  static struct disk_case d;
  KT_ASSERT_TRUE(t, d.open(t, "tdshort", 2048));
  KT_ASSERT_TRUE(t, mapped_file_open(t, &d, 0));
  mf.created_new = true;
  struct page *page = find_or_create_page(mf.inode->i_mapping, 0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  void *kaddr = kmap(page);
  memset(kaddr, 0x99, PAGE_SIZE);
  kunmap(page);
  KT_EXPECT_EQ(t, __block_write_begin(page, 0, 1024, mapped_get_block), 0);
  struct buffer_head *bh = page_buffers(page);
  KT_EXPECT_TRUE(t, buffer_new(bh));
  KT_EXPECT_EQ(t, block_write_end(nullptr, mf.inode->i_mapping, 0, 1024, 100, page, nullptr), 0);
  KT_EXPECT_FALSE(t, PageUptodate(page));
  KT_EXPECT_FALSE(t, buffer_new(bh));
  KT_EXPECT_TRUE(t, buffer_uptodate(bh));
  KT_EXPECT_TRUE(t, all_bytes(page, 100, 1024, 0));
  unlock_page(page);
  put_page(page);
  mapped_file_close(t);
  d.close();
}

// Preparing a write without attached buffers on a page not yet read: the
// partly covered blocks are read, the rest of the page comes from the
// copy, so a block the write covers whole, or a new one, is no failure.
void t_unattached_write_begin(struct ktest *t) {
  static struct disk_case d;
  KT_ASSERT_TRUE(t, d.open(t, "tdnobh", 2048));
  KT_ASSERT_TRUE(t, mapped_file_open(t, &d, 8192));
  memset(test_disk_data(&d.td, 0), 0x61, 512 * 256);
  static const struct {
    const char *what;
    unsigned long holes;
  } cases[] = {
      {"a mapped block covered whole", 0},
      {"a new block covered whole", 0x2},
  };
  for (const auto &c : cases) {
    truncate_inode_pages(mf.inode->i_mapping, 0);
    mf.holes = c.holes;
    struct page *page = nullptr;
    void *fsdata = nullptr;
    // Bytes 1024 to 2559: block 1 whole, block 2 in part.
    int r = nobh_write_begin(mf.inode->i_mapping, 1024, 1536, 0, &page, &fsdata, mapped_get_block);
    if (r) {
      KT_FAIL(t, "%s: write-begin gave %d", c.what, r);
      continue;
    }
    KT_ASSERT_TRUE(t, page != nullptr);
    KT_EXPECT_TRUE(t, fsdata != nullptr);
    KT_EXPECT_FALSE(t, page_has_buffers(page));
    void *kaddr = kmap(page);
    memset((char *)kaddr + 1024, 0x5c, 1536);
    kunmap(page);
    get_page(page);
    KT_EXPECT_EQ(t, nobh_write_end(nullptr, mf.inode->i_mapping, 1024, 1536, 1536, page, fsdata), 1536);
    KT_EXPECT_TRUE(t, PageUptodate(page));
    KT_EXPECT_TRUE(t, PageDirty(page));
    KT_EXPECT_TRUE(t, all_bytes(page, 0, 1024, 0x61));
    KT_EXPECT_TRUE(t, all_bytes(page, 1024, 2560, 0x5c));
    KT_EXPECT_TRUE(t, all_bytes(page, 2560, 4096, 0x61));
    put_page(page);
  }
  mapped_file_close(t);
  d.close();
}

void t_multi_page_reads(struct ktest *t) {
  static struct disk_case d;
  KT_ASSERT_TRUE(t, d.open(t, "tdmp", 2048));
  KT_ASSERT_TRUE(t, mapped_file_open(t, &d, 4 * 4096));
  memset(test_disk_data(&d.td, 0), 0x42, 512 * 1024);
  static const struct {
    u64 gap_from;
    unsigned int requests;
  } cases[] = {
      {~0ull, 1},  // two pages contiguous on disk: one bio
      {4, 2},      // the second page lies elsewhere: the first bio goes alone
  };
  for (const auto &c : cases) {
    truncate_inode_pages(mf.inode->i_mapping, 0);
    mf.gap_from = c.gap_from;
    unsigned int seen = d.td.md.nseen;
    struct readahead_request request = {nullptr, mf.inode->i_mapping, 0, 0, 0};
    page_cache_ra_unbounded(&request, 2, 0);
    for (unsigned long i = 0; i < 2; i++) {
      struct page *page = find_get_page(mf.inode->i_mapping, i);
      KT_ASSERT_TRUE(t, page != nullptr);
      wait_on_page_locked(page);
      KT_EXPECT_TRUE(t, PageUptodate(page));
      KT_EXPECT_FALSE(t, page_has_buffers(page));
      KT_EXPECT_TRUE(t, all_bytes(page, 0, 4096, 0x42));
      put_page(page);
    }
    KT_EXPECT_EQ(t, d.td.md.nseen - seen, c.requests);
  }
  // A page of holes only is zeros without I/O.
  truncate_inode_pages(mf.inode->i_mapping, 0);
  mf.gap_from = ~0ull;
  mf.holes = 0xf;
  unsigned int seen = d.td.md.nseen;
  struct page *page = find_or_create_page(mf.inode->i_mapping, 0, GFP_KERNEL);
  KT_EXPECT_EQ(t, mpage_readpage(page, mapped_get_block), 0);
  KT_EXPECT_TRUE(t, PageUptodate(page));
  KT_EXPECT_FALSE(t, PageLocked(page));
  KT_EXPECT_TRUE(t, all_bytes(page, 0, 4096, 0));
  KT_EXPECT_EQ(t, d.td.md.nseen, seen);
  put_page(page);
  // Mapped, hole, mapped: the buffer path reads it.
  mf.holes = 0x2 << 4;
  page = find_or_create_page(mf.inode->i_mapping, 1, GFP_KERNEL);
  KT_EXPECT_EQ(t, mpage_readpage(page, mapped_get_block), 0);
  wait_on_page_locked(page);
  KT_EXPECT_TRUE(t, PageUptodate(page));
  KT_EXPECT_TRUE(t, page_has_buffers(page));
  KT_EXPECT_TRUE(t, all_bytes(page, 0, 1024, 0x42));
  KT_EXPECT_TRUE(t, all_bytes(page, 1024, 2048, 0));
  KT_EXPECT_TRUE(t, all_bytes(page, 2048, 4096, 0x42));
  put_page(page);
  mapped_file_close(t);
  d.close();
}

// The obsolete buffer-flush call tells about itself five times only.
void t_bdflush_messages(struct ktest *t) {
  static struct saved_regs regs;
  regs = {};
  static ktest_capture_buffer<2048> log;
  log.start();
  for (int i = 0; i < 6; i++) KT_EXPECT_EQ(t, sys_bdflush(&regs), 0);
  log.stop();
  KT_EXPECT_EQ(t, log.count("used the obsolete bdflush system call"), 5u);
  KT_EXPECT_EQ(t, log.count("Fix your initscripts?"), 5u);
}

// Function 1 ends the calling task at once; any other function returns 0.
long bdflush_call(void *func) {
  static struct saved_regs regs;
  regs = {};
  regs.bx = (unsigned long)func;
  return sys_bdflush(&regs);
}

void t_bdflush_exit(struct ktest *t) {
  static const struct {
    unsigned long func;
    bool returns;
  } cases[] = {{1, false}, {2, true}, {0, true}};
  for (const auto &c : cases) {
    static task_test::one_call call;
    call = {bdflush_call, (void *)c.func, -1, false};
    struct task_struct *p = task_test::start_call(&call);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    task_test::reap(p);
    if (READ_ONCE(call.done) != c.returns) KT_FAIL(t, "function %lu: returned %d", c.func, (int)call.done);
    if (c.returns) KT_EXPECT_EQ(t, call.result, 0l);
  }
}

const struct ktest_case buffer_cases[] = {
    KTEST_CASE(t_lru_eviction),
    KTEST_CASE(t_getblk_size_checks),
    KTEST_CASE(t_getblk_device_end),
    KTEST_CASE(t_page_changes_block_size),
    KTEST_CASE(t_block_reads_and_writes),
    KTEST_CASE(t_associated_buffers),
    KTEST_CASE(t_bdflush_messages),
    KTEST_CASE(t_bdflush_exit),
};

const struct ktest_case buffer_page_cases[] = {
    KTEST_CASE(t_write_page_at_end_of_file),
    KTEST_CASE(t_write_owner),
    KTEST_CASE(t_read_page_through_buffers),
    KTEST_CASE(t_short_copy_commits_nothing),
    KTEST_CASE(t_multi_page_reads),
    KTEST_CASE(t_unattached_write_begin),
};

} // namespace

KTEST_SUITE(buffer_cache, buffer_cases);
KTEST_SUITE(buffer_pages, buffer_page_cases);
