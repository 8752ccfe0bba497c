// The extent-mapped test filesystem mounted from a RAM test disk: file
// tables refused at mount, reads through the page cache against the disk
// bytes, extent reports and hole seeking through the file calls, the block
// map, and swap files accepted or refused by swapon.
#include "xtoyfs.h"
#include "../../../block/tests/test_disk.h"
#include "../../../mm/tests/swap_fixture.h"
#include "../../tests/toyfs.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fiemap.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_iomap.h"
#include "nolvo/namei_dir.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/swap.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/pagemap.h"
#include "nolvo/gfp.h"
#include "nolvo/page-flags.h"
#include "nolvo/sprintf.h"
#include "nolvo/writeback.h"

namespace {

constexpr u64 K = 1024;
constexpr u64 DISK_BYTES = 1024 * K;

u8 disk_byte(u64 addr) { return (u8)(3 + (addr * 13 + (addr >> 10)) % 241); }

// The standard table: a file with holes and an unwritten extent, an inline
// file whose bytes cross a block boundary on disk, a swap file with one
// device run, one in two runs, and one with a hole.
void standard_table(struct xtoy_super *s) {
  memset(s, 0, sizeof(*s));
  memcpy(s->magic, XTOY_MAGIC, 8);
  struct entry {
    const char *name;
    u64 size;
    xtoy_extent ext[3];
  };
  static const entry files[] = {
      {"data", 40 * K, {{0, 8 * K, 64 * K, IOMAP_MAPPED}, {16 * K, 16 * K, 128 * K, IOMAP_UNWRITTEN},
                        {32 * K, 4 * K, 192 * K, IOMAP_MAPPED}}},
      {"tiny", 200, {{0, 512, 4000, IOMAP_INLINE}}},
      {"swap_one", 64 * K, {{0, 32 * K, 256 * K, IOMAP_MAPPED}, {32 * K, 32 * K, 288 * K, IOMAP_UNWRITTEN}}},
      {"swap_two", 64 * K, {{0, 16 * K, 384 * K, IOMAP_MAPPED}, {16 * K, 48 * K, 448 * K, IOMAP_MAPPED}}},
      {"swap_hole", 64 * K, {{0, 16 * K, 576 * K, IOMAP_MAPPED}, {32 * K, 32 * K, 640 * K, IOMAP_MAPPED}}},
      {"swap_shared", 64 * K, {{0, 64 * K, 768 * K, IOMAP_MAPPED, IOMAP_F_SHARED}}},
  };
  for (const entry &e : files) {
    struct xtoy_file &f = s->files[s->file_count++];
    strlcpy(f.name, e.name, sizeof(f.name));
    f.size = e.size;
    for (const xtoy_extent &x : e.ext)
      if (x.length) f.extents[f.extent_count++] = x;
  }
}

// The disk, its device node "txt" and the mount point "xt" (static: a
// test disk is too large for the stack).
struct xt_disk {
  struct test_disk td;
  bool up;
  bool mounted;
  bool setup(struct ktest *t, const struct test_disk_shape &shape = {}) {
    up = mounted = false;
    if (!KT_EXPECT_EQ(t, xtoyfs_register(), 0)) return false;
    if (!KT_EXPECT_EQ(t, test_disk_init(&td, "txt", DISK_BYTES >> 9, shape), 0)) return false;
    up = true;
    u8 *d = test_disk_data(&td, 0);
    for (u64 a = 0; a < DISK_BYTES; a++) d[a] = disk_byte(a);
    standard_table(reinterpret_cast<struct xtoy_super *>(d));
    // Swap headers in the first page of each swap file: 15 usable slots.
    static const u64 headers[] = {256 * K, 384 * K, 576 * K, 768 * K};
    for (u64 at : headers) swap_fixture::write_header(d + at, {15, 0, {}});
    init_unlink("txt");
    init_mkdir("xt", 0755);
    return KT_EXPECT_EQ(t, init_mknod("txt", S_IFBLK | 0600, disk_devt(td.disk)), 0);
  }
  struct xtoy_super *table() { return reinterpret_cast<struct xtoy_super *>(test_disk_data(&td, 0)); }
  int mount() {
    int r = init_mount("txt", "xt", "xtoyfs", 0, nullptr);
    mounted = r == 0;
    return r;
  }
  void umount() {
    if (!mounted) return;
    struct path p;
    if (!kern_path("xt", LF_FOLLOW, &p)) mount_umount_path(&p, 0);  // takes the path's references
    mounted = false;
  }
  void teardown() {
    umount();
    init_unlink("txt");
    init_rmdir("xt");
    toyfs::let_releases_run();
    if (up) test_disk_exit(&td);
    up = false;
  }
};
xt_disk disk;

// ---- mounting ---------------------------------------------------------------------------------------

void t_mount_refusals(struct ktest *t) {
  struct refusal {
    const char *what;
    void (*patch)(struct xtoy_super *s);
  };
  static const refusal cases[] = {
      {"bad magic", [](struct xtoy_super *s) { s->magic[0] = 'Y'; }},
      {"too many files", [](struct xtoy_super *s) { s->file_count = XTOY_MAX_FILES + 1; }},
      {"too many extents", [](struct xtoy_super *s) { s->files[0].extent_count = XTOY_MAX_EXTENTS + 1; }},
      {"name without its end", [](struct xtoy_super *s) { memset(s->files[0].name, 'a', 24); }},
      {"extent past the disk", [](struct xtoy_super *s) { s->files[0].extents[2].addr = DISK_BYTES - 2048; }},
      {"address that wraps", [](struct xtoy_super *s) { s->files[0].extents[0].addr = ~0ull - 511; }},
      {"overlapping extents", [](struct xtoy_super *s) { s->files[0].extents[1].offset = 4 * K; }},
      {"inline past its limit", [](struct xtoy_super *s) { s->files[1].size = XTOY_MAX_INLINE + 1; }},
      {"unknown type", [](struct xtoy_super *s) { s->files[0].extents[0].type = IOMAP_DELALLOC; }},
  };
  KT_ASSERT_TRUE(t, disk.setup(t));
  for (const auto &c : cases) {
    standard_table(disk.table());
    c.patch(disk.table());
    ktest_capture_buffer<1024> cap;
    cap.start();
    int r = disk.mount();
    cap.stop();
    if (r != -EINVAL) KT_FAIL(t, "%s: mount gave %d", c.what, r);
    if (!cap.has("xtoyfs: bad file table")) KT_FAIL(t, "%s: no message", c.what);
    disk.umount();
  }
  standard_table(disk.table());
  KT_EXPECT_EQ(t, disk.mount(), 0);
  disk.teardown();
}

// ---- file calls -------------------------------------------------------------------------------------

void t_read_report_seek(struct ktest *t) {
  KT_ASSERT_TRUE(t, disk.setup(t));
  KT_ASSERT_EQ(t, disk.mount(), 0);
  struct file *f = filp_open("xt/data", O_RDONLY, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  struct seek_case {
    int whence;
    loff_t from, want;
  };
  static const seek_case seeks[] = {
      {SEEK_HOLE, 0, 8 * K},  {SEEK_HOLE, 16 * K, 16 * K}, {SEEK_HOLE, 32 * K, 36 * K}, {SEEK_DATA, 8 * K, 32 * K},
      {SEEK_DATA, 0, 0},      {SEEK_DATA, 36 * K, -ENXIO}, {SEEK_HOLE, 40 * K, -ENXIO},
  };
  for (const auto &c : seeks) {
    loff_t r = vfs_llseek(f, c.from, c.whence);
    if (r != c.want) KT_FAIL(t, "seek %d from %lld: %lld, expected %lld", c.whence, c.from, r, c.want);
  }
  u8 *buf = (u8 *)kzalloc(40 * K, GFP_KERNEL);
  loff_t pos = 0;
  KT_EXPECT_EQ(t, kernel_read(f, buf, 40 * K, &pos), (ssize_t)(40 * K));
  for (u64 off = 0; off < 40 * K; off++) {
    u8 want = 0;  // holes and the unwritten extent read as zeroes
    if (off < 8 * K) want = disk_byte(64 * K + off);
    else if (off >= 32 * K && off < 36 * K) want = disk_byte(192 * K + off - 32 * K);
    if (buf[off] != want) {
      KT_FAIL(t, "data byte %llu is %#x, expected %#x", off, buf[off], want);
      break;
    }
  }
  // Cached up-to-date pages inside the unwritten extent now count as data.
  KT_EXPECT_EQ(t, vfs_llseek(f, 8 * K, SEEK_DATA), (loff_t)(16 * K));
  KT_EXPECT_EQ(t, vfs_llseek(f, 16 * K, SEEK_HOLE), (loff_t)(36 * K));
  // The extent report through the inode's slot.
  struct inode *inode = file_inode(f);
  struct fiemap_extent_info info = {0, 0, 0, nullptr};
  KT_EXPECT_EQ(t, inode->i_op->fiemap(inode, &info, 0, ~0ull), 0);
  KT_EXPECT_EQ(t, info.fi_extents_mapped, 3u);
  // Block maps: device blocks of 4096 bytes.
  struct { unsigned long block, want; } maps[] = {{1, 17}, {2, 0}, {4, 0}, {8, 48}};
  for (const auto &m : maps) {
    unsigned long b = m.block;
    int r = bmap(inode, &b);
    if (r || b != m.want) KT_FAIL(t, "bmap of %lu: %d, block %lu", m.block, r, b);
  }
  filp_close(f, nullptr);
  // The inline file: bytes gathered across a device block boundary.
  f = filp_open("xt/tiny", O_RDONLY, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  pos = 0;
  memset(buf, 0xff, 4096);
  KT_EXPECT_EQ(t, kernel_read(f, buf, 4096, &pos), (ssize_t)200);
  for (u64 off = 0; off < 200; off++)
    if (buf[off] != disk_byte(4000 + off)) {
      KT_FAIL(t, "inline byte %llu is %#x", off, buf[off]);
      break;
    }
  filp_close(f, nullptr);
  kfree(buf);
  disk.teardown();
}

void t_swap_files(struct ktest *t) {
  struct swap_case {
    const char *file;
    int result;
    const char *message;
    unsigned long pages;
  };
  static const swap_case cases[] = {
      {"xt/swap_one", 0, nullptr, 15},
      {"xt/swap_two", 0, nullptr, 15},
      {"xt/swap_hole", -EINVAL, "swapon: file has unallocated extents", 0},
      {"xt/swap_shared", -EINVAL, "swapon: file has shared extents", 0},
  };
  KT_ASSERT_TRUE(t, disk.setup(t));
  KT_ASSERT_EQ(t, disk.mount(), 0);
  for (const auto &c : cases) {
    ktest_capture_buffer<2048> cap;
    cap.start();
    int r = swapon_path(c.file, 0);
    cap.stop();
    if (r != c.result) KT_FAIL(t, "%s: swapon %d, expected %d", c.file, r, c.result);
    if (c.message && !cap.has(c.message)) KT_FAIL(t, "%s: no \"%s\" in %s", c.file, c.message, cap.buf);
    if (r == 0) {
      unsigned long total = 0, free = 0;
      swap_info_totals(&total, &free);
      if (total != c.pages) KT_FAIL(t, "%s: %lu pages", c.file, total);
      KT_EXPECT_EQ(t, swapoff_path(c.file), 0);
    }
  }
  disk.teardown();
}

// A failed write of a swap file's slot names the device the filesystem
// lives on, where the request went.
void t_swap_file_write_error(struct ktest *t) {
  KT_ASSERT_TRUE(t, disk.setup(t));
  KT_ASSERT_EQ(t, disk.mount(), 0);
  KT_ASSERT_EQ(t, swapon_path("xt/swap_one", 0), 0);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page);
  __SetPageLocked(page);
  __SetPageSwapBacked(page);
  SetPageUptodate(page);
  KT_ASSERT_TRUE(t, swap_add_page(page));
  swp_entry_t e = {page->private_data};
  KT_EXPECT_EQ(t, swap_slot_dup(e, 1), 0);
  ClearPageDirty(page);
  disk.td.md.b.error_sector = swap_slot_sector(page);
  disk.td.md.b.error_status = BLK_STS_IOERR;
  struct writeback_request wbc = {};
  wbc.mode = SYNC_NO_WAIT;
  wbc.from_reclaim = 1;
  static ktest_capture_buffer<2048> log;
  log.start();
  KT_EXPECT_EQ(t, swap_page_writeout(page, &wbc), 0);
  wait_on_page_writeback(page);
  log.stop();
  disk.td.md.b.error_sector = ~0ull;
  KT_EXPECT_TRUE(t, PageDirty(page) && PageError(page));
  dev_t dev = disk_devt(disk.td.disk);
  char want[64];
  snprintf(want, sizeof(want), "Write-error on swap-device (%u:%u:", (unsigned int)(dev >> 20),
           (unsigned int)(dev & 0xfffff));
  if (!log.has(want)) KT_FAIL(t, "no \"%s\" in: %s", want, log.buf);
  lock_page(page);
  swap_slot_put(e);
  KT_EXPECT_EQ(t, swap_cache_try_free_page(page), 1);
  unlock_page(page);
  put_page(page);
  KT_EXPECT_EQ(t, swapoff_path("xt/swap_one"), 0);
  disk.teardown();
}

// Direct requests on "data" (mapped 0-8K at 64K, hole, unwritten 16-32K at
// 128K, mapped 32-36K at 192K, hole to 40K), through bio-vector buffers.
void t_direct_io(struct ktest *t) {
  constexpr unsigned int NPAGES = 10;
  static struct page *pages[NPAGES];
  static struct bio_vec vecs[NPAGES];
  struct io_case {
    const char *what;
    bool write;
    loff_t pos;
    unsigned int len;
    ssize_t result;
  };
  static const io_case cases[] = {
      {"read the whole file", false, 0, 40 * K, 40 * K},
      {"read across the end of file", false, 36 * K, 8 * K, 4 * K},
      {"read at the end of file", false, 40 * K, 4 * K, 0},
      {"read of sectors inside a block", false, 512, 1024, 1024},
      {"misaligned read", false, 100, 512, -EINVAL},
      {"write over a mapped block", true, 0, 4 * K, 4 * K},
      {"sub-block write into an unwritten extent", true, 16 * K + 512, 512, 512},
      {"write into a hole falls back to the page cache", true, 8 * K, 4 * K, 4 * K},
      {"misaligned write", true, 4 * K + 8, 512, -EINVAL},
  };
  KT_ASSERT_TRUE(t, disk.setup(t));
  KT_ASSERT_EQ(t, disk.mount(), 0);
  struct file *f = filp_open("xt/data", O_RDWR | O_DIRECT, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  for (unsigned int i = 0; i < NPAGES; i++) {
    pages[i] = alloc_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, pages[i]);
    vecs[i] = {pages[i], PAGE_SIZE, 0};
  }
  const u8 *dev = test_disk_data(&disk.td, 0);
  for (const auto &c : cases) {
    for (unsigned int i = 0; i < NPAGES; i++) memset(page_address(pages[i]), c.write ? 0x5a : 0xcc, PAGE_SIZE);
    struct iov_iter iter;
    iov_iter_bvec(&iter, c.write ? WRITE : READ, vecs, NPAGES, c.len);
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, f);
    kiocb.ki_pos = c.pos;
    ssize_t r = c.write ? f->f_op->write_iter(&kiocb, &iter) : f->f_op->read_iter(&kiocb, &iter);
    if (r != c.result) {
      KT_FAIL(t, "%s: %ld, expected %ld", c.what, (long)r, (long)c.result);
      continue;
    }
    if (r > 0 && kiocb.ki_pos != c.pos + r) KT_FAIL(t, "%s: position %lld", c.what, kiocb.ki_pos);
    if (c.write || r <= 0) continue;
    for (loff_t off = 0; off < r; off++) {
      loff_t fpos = c.pos + off;
      u8 want = 0;
      if (fpos < (loff_t)(8 * K)) want = dev[64 * K + fpos];
      else if (fpos >= (loff_t)(32 * K) && fpos < (loff_t)(36 * K)) want = dev[192 * K + fpos - 32 * K];
      u8 got = ((const u8 *)page_address(pages[off >> 12]))[off & 4095];
      if (got != want) {
        KT_FAIL(t, "%s: byte %lld is %#x, expected %#x", c.what, fpos, got, want);
        break;
      }
    }
  }
  // What the writes left on the device: the mapped block rewritten; in the
  // unwritten block the sector written and the rest of the block zeroed;
  // the hole's neighbourhood untouched.
  struct { u64 addr, len; int value; } after[] = {
      {64 * K, 4 * K, 0x5a}, {128 * K, 512, 0}, {128 * K + 512, 512, 0x5a}, {128 * K + 1024, 3 * K, 0},
      {132 * K, 1, -1}, {68 * K, 1, -1},
  };
  for (const auto &a : after)
    for (u64 i = 0; i < a.len; i++) {
      int want = a.value < 0 ? disk_byte(a.addr + i) : a.value;
      if (dev[a.addr + i] != want) {
        KT_FAIL(t, "device byte %llu is %#x, expected %#x", a.addr + i, dev[a.addr + i], want);
        break;
      }
    }
  // The sector written into the unwritten extent reads back; the rest of
  // that extent still reads as zeroes.
  {
    struct iov_iter it;
    iov_iter_bvec(&it, READ, vecs, 1, 2048);
    struct kiocb kc;
    init_sync_kiocb(&kc, f);
    kc.ki_pos = 16 * K;
    memset(page_address(pages[0]), 0xcc, PAGE_SIZE);
    KT_EXPECT_EQ(t, f->f_op->read_iter(&kc, &it), (ssize_t)2048);
    const u8 *p = (const u8 *)page_address(pages[0]);
    for (unsigned int i = 0; i < 2048; i++)
      if (p[i] != (i >= 512 && i < 1024 ? 0x5a : 0)) {
        KT_FAIL(t, "unwritten extent byte %u reads %#x", i, p[i]);
        break;
      }
  }
  // The hole's write got a fresh block (the first past the table's).
  struct inode *inode = file_inode(f);
  unsigned long hole_block = 2;
  KT_EXPECT_EQ(t, bmap(inode, &hole_block), 0);
  KT_EXPECT_TRUE(t, hole_block * 4096 >= 800 * K);
  if (hole_block * 4096 >= 800 * K && hole_block * 4096 < DISK_BYTES)
    for (u64 i = 0; i < 4 * K; i++)
      if (dev[hole_block * 4096 + i] != 0x5a) {
        KT_FAIL(t, "fallback byte %llu is %#x", i, dev[hole_block * 4096 + i]);
        break;
      }
  // A dirty page past the end of file that writeback leaves alone: the
  // page cache will not let go of it, so nothing is done directly.
  struct page *stuck = find_or_create_page(f->f_mapping, 12, GFP_KERNEL);
  KT_ASSERT_TRUE(t, stuck);
  SetPageUptodate(stuck);
  set_page_dirty(stuck);
  unlock_page(stuck);
  put_page(stuck);
  {
    struct iov_iter it;
    iov_iter_bvec(&it, WRITE, vecs, 1, 4 * K);
    struct kiocb kc;
    init_sync_kiocb(&kc, f);
    kc.ki_pos = 48 * K;
    KT_EXPECT_EQ(t, iomap_dio_rw(&kc, &it, xtoyfs_iomap_ops(), nullptr, true), (ssize_t)-ENOTBLK);
  }
  truncate_inode_pages(f->f_mapping, 0);
  // A request that must not wait meets a cached page.
  struct page *cached = find_or_create_page(f->f_mapping, 0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, cached);
  unlock_page(cached);
  put_page(cached);
  struct iov_iter iter;
  iov_iter_bvec(&iter, READ, vecs, 1, 4 * K);
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_flags |= KI_NOWAIT;
  KT_EXPECT_EQ(t, f->f_op->read_iter(&kiocb, &iter), (ssize_t)-EAGAIN);
  truncate_inode_pages(f->f_mapping, 0);
  for (struct page *p : pages) __free_page(p);
  filp_close(f, nullptr);
  disk.teardown();
}

// Page-cache writes on "data": inside the mapped extent, into the hole
// (a fresh block), over the unwritten extent (converted once written) and
// past the end of file (growth); then synced, and read back from the
// device after the cache was dropped.
void t_buffered_writes(struct ktest *t) {
  struct write_op {
    loff_t pos;
    unsigned int len;
    u8 value;
  };
  static const write_op writes[] = {
      {2 * K, 6 * K, 0x11}, {9000, 100, 0x22}, {16 * K, 8 * K, 0x33}, {40 * K, 4 * K, 0x44},
  };
  constexpr u64 SIZE = 44 * K;
  static u8 want[SIZE], got[SIZE], src[8 * K];
  for (u64 off = 0; off < SIZE; off++) {
    want[off] = 0;
    if (off < 8 * K) want[off] = disk_byte(64 * K + off);
    else if (off >= 32 * K && off < 36 * K) want[off] = disk_byte(192 * K + off - 32 * K);
  }
  KT_ASSERT_TRUE(t, disk.setup(t));
  KT_ASSERT_EQ(t, disk.mount(), 0);
  struct file *f = filp_open("xt/data", O_RDWR, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  for (const auto &w : writes) {
    memset(src, w.value, w.len);
    memset(want + w.pos, w.value, w.len);
    loff_t pos = w.pos;
    ssize_t r = kernel_write(f, src, w.len, &pos);
    if (r != (ssize_t)w.len) KT_FAIL(t, "write at %lld: %ld", w.pos, (long)r);
  }
  struct inode *inode = file_inode(f);
  KT_EXPECT_EQ(t, i_size_read(inode), (loff_t)SIZE);
  KT_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
  // Extents now: mapped, new, mapped (converted) + unwritten, mapped, new.
  struct fiemap_extent_info info = {0, 0, 0, nullptr};
  KT_EXPECT_EQ(t, inode->i_op->fiemap(inode, &info, 0, ~0ull), 0);
  KT_EXPECT_EQ(t, info.fi_extents_mapped, 6u);
  KT_EXPECT_TRUE(t, xtoyfs_counts_of(inode->i_sb).conversions >= 1);
  // On the device, where each block now lives.
  const u8 *dev = test_disk_data(&disk.td, 0);
  for (unsigned long block = 0; block < SIZE / 4096; block++) {
    unsigned long b = block;
    if (bmap(inode, &b) || !b) continue;  // the hole left at 12K
    for (u64 i = 0; i < 4096; i++)
      if (dev[b * 4096 + i] != want[block * 4096 + i]) {
        KT_FAIL(t, "file byte %llu on the device is %#x, expected %#x", block * 4096 + i, dev[b * 4096 + i],
                want[block * 4096 + i]);
        break;
      }
  }
  invalidate_mapping_pages(f->f_mapping, 0, ~0ul);
  KT_EXPECT_EQ(t, f->f_mapping->nr_cached_pages, 0ul);
  loff_t pos = 0;
  KT_EXPECT_EQ(t, kernel_read(f, got, SIZE, &pos), (ssize_t)SIZE);
  for (u64 off = 0; off < SIZE; off++)
    if (got[off] != want[off]) {
      KT_FAIL(t, "byte %llu reads %#x, expected %#x", off, got[off], want[off]);
      break;
    }
  filp_close(f, nullptr);
  // The inline file: a write inside its inline room lands there (and is
  // synced without device writes); one past the room is refused.
  f = filp_open("xt/tiny", O_RDWR, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  memset(src, 0x66, 100);
  pos = 150;
  KT_EXPECT_EQ(t, kernel_write(f, src, 100, &pos), (ssize_t)100);
  KT_EXPECT_EQ(t, i_size_read(file_inode(f)), (loff_t)250);
  pos = 250;
  KT_EXPECT_EQ(t, kernel_write(f, src, 100, &pos), (ssize_t)6);
  pos = XTOY_MAX_INLINE;
  KT_EXPECT_EQ(t, kernel_write(f, src, 10, &pos), (ssize_t)-EFBIG);
  KT_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
  invalidate_mapping_pages(f->f_mapping, 0, ~0ul);
  pos = 0;
  memset(got, 0, 512);
  KT_EXPECT_EQ(t, kernel_read(f, got, 512, &pos), (ssize_t)XTOY_MAX_INLINE);
  for (unsigned int i = 0; i < XTOY_MAX_INLINE; i++)
    if (got[i] != (i < 150 ? disk_byte(4000 + i) : 0x66)) {
      KT_FAIL(t, "inline byte %u reads %#x", i, got[i]);
      break;
    }
  filp_close(f, nullptr);
  disk.teardown();
}

// Direct requests through the library itself (the filesystem's own sync
// after a write left out), on "data" on a disk with poll queues: data-sync
// writes go with forced unit access where the device honours it and sync
// nothing afterwards, else sync exactly the range written; a polled read
// is polled to its end, waited for or not.
int polled_calls;
long polled_result;
void polled_done(struct kiocb *, long ret, long) {
  polled_calls++;
  polled_result = ret;
}

void t_direct_sync_and_poll(struct ktest *t) {
  struct test_disk_shape shape;
  shape.poll_queues = true;
  KT_ASSERT_TRUE(t, disk.setup(t, shape));
  KT_ASSERT_EQ(t, disk.mount(), 0);
  struct file *f = filp_open("xt/data", O_RDWR | O_DIRECT, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  struct super_block *sb = file_inode(f)->i_sb;
  struct request_queue *q = disk.td.disk->queue;
  struct page *page = alloc_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, page != nullptr);
  struct bio_vec vec = {page, 2 * PAGE_SIZE, 0};
  struct sync_case {
    const char *what;
    unsigned int ki_flags;
    bool fua_device;
    loff_t pos;
    bool fua_bio;
    bool synced;
  };
  static const sync_case syncs[] = {
      {"data-sync on a device with forced unit access", KI_DSYNC, true, 4 * K, true, false},
      {"data-sync at offset 0 without forced unit access", KI_DSYNC, false, 0, false, true},
      {"fully sync on a device with forced unit access", KI_DSYNC | KI_SYNC, true, 4 * K, false, true},
      {"data-sync into an unwritten extent", KI_DSYNC, true, 16 * K, false, true},
      {"no sync asked", 0, true, 32 * K, false, false},
  };
  static struct kiocb kiocb;
  for (const auto &c : syncs) {
    blk_queue_write_cache(q, true, c.fua_device);
    memset(page_address(page), 0x3c, PAGE_SIZE);
    struct iov_iter iter;
    iov_iter_bvec(&iter, WRITE, &vec, 1, PAGE_SIZE);
    init_sync_kiocb(&kiocb, f);
    kiocb.ki_pos = c.pos;
    kiocb.ki_flags = (kiocb.ki_flags & ~(KI_DSYNC | KI_SYNC)) | KI_DIRECT | c.ki_flags;
    unsigned int seen = disk.td.md.nseen;
    struct xtoyfs_counts before = xtoyfs_counts_of(sb);
    ssize_t r = iomap_dio_rw(&kiocb, &iter, xtoyfs_iomap_ops(), nullptr, true);
    struct xtoyfs_counts after = xtoyfs_counts_of(sb);
    if (r != (ssize_t)PAGE_SIZE) {
      KT_FAIL(t, "%s: %ld", c.what, (long)r);
      continue;
    }
    unsigned int writes = 0, fua = 0;
    for (unsigned int i = seen; i < disk.td.md.nseen; i++) {
      u32 op = disk.td.md.seen[i].op_flags;
      if ((op & REQ_OP_MASK) != REQ_OP_WRITE) continue;
      writes++;
      fua += (op & REQ_FUA_WRITE) != 0;
    }
    if (!writes || fua != (c.fua_bio ? writes : 0)) KT_FAIL(t, "%s: %u of %u writes with forced unit access", c.what, fua, writes);
    unsigned int fsyncs = after.fsyncs - before.fsyncs;
    if (fsyncs != (c.synced ? 1u : 0u)) KT_FAIL(t, "%s: %u syncs", c.what, fsyncs);
    if (c.synced && fsyncs && (after.fsync_start != c.pos || after.fsync_end != c.pos + (loff_t)PAGE_SIZE - 1))
      KT_FAIL(t, "%s: synced %lld-%lld", c.what, after.fsync_start, after.fsync_end);
  }
  // Polled reads: waited for, then queued and ended by the poll call.
  memset(page_address(page), 0, 2 * PAGE_SIZE);
  struct iov_iter iter;
  iov_iter_bvec(&iter, READ, &vec, 1, PAGE_SIZE);
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_pos = 4 * K;
  kiocb.ki_flags |= KI_HIPRI | KI_DIRECT;
  KT_EXPECT_EQ(t, iomap_dio_rw(&kiocb, &iter, xtoyfs_iomap_ops(), nullptr, true), (ssize_t)PAGE_SIZE);
  KT_EXPECT_EQ(t, ((unsigned char *)page_address(page))[4095], 0x3cu);
  KT_EXPECT_TRUE(t, kiocb.ki_private == q);
  memset(page_address(page), 0, 2 * PAGE_SIZE);
  iov_iter_bvec(&iter, READ, &vec, 1, 2 * PAGE_SIZE);
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_complete = polled_done;
  kiocb.ki_pos = 0;
  kiocb.ki_flags |= KI_HIPRI | KI_DIRECT;
  polled_calls = 0;
  KT_EXPECT_EQ(t, iomap_dio_rw(&kiocb, &iter, xtoyfs_iomap_ops(), nullptr, false), (ssize_t)-EIOCBQUEUED);
  KT_EXPECT_EQ(t, polled_calls, 0);
  KT_EXPECT_GE(t, iomap_dio_iopoll(&kiocb, true), 1);
  KT_EXPECT_EQ(t, polled_calls, 1);
  KT_EXPECT_EQ(t, polled_result, 8192L);
  KT_EXPECT_EQ(t, kiocb.ki_pos, 8192);
  KT_EXPECT_EQ(t, ((unsigned char *)page_address(page))[8191], 0x3cu);
  // A request never sent remembers no queue: nothing to poll.
  struct kiocb idle;
  init_sync_kiocb(&idle, f);
  idle.ki_private = nullptr;
  KT_EXPECT_EQ(t, iomap_dio_iopoll(&idle, true), 0);
  __free_pages(page, 1);
  filp_close(f, nullptr);
  disk.teardown();
}

const struct ktest_case xtoy_cases[] = {KTEST_CASE(t_buffered_writes), KTEST_CASE(t_mount_refusals), KTEST_CASE(t_read_report_seek),
                                        KTEST_CASE(t_swap_files), KTEST_CASE(t_direct_io),
                                        KTEST_CASE(t_swap_file_write_error), KTEST_CASE(t_direct_sync_and_poll)};

} // namespace

KTEST_SUITE(xtoyfs, xtoy_cases);
