// Page-cache writes of extent-mapped files on a RAM test disk: which
// blocks are read or zeroed before a partial write, the size and its
// extent flag, a user buffer that faults, range zeroing and truncation of
// a partial block, unsharing, write faults and page dirtying; writeback
// into ioends (runs, holes, mapping and device errors, chained bios) and
// the sorting and merging of ended ioends; the owner accounting and block
// group of writeback kept per control group.
#include "extent_table.h"
#include "../../tests/call_scene.h"
#include "../../../block/tests/test_disk.h"
#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/cgroup.h"
#include "nolvo/memcontrol.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/backing-dev.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_iomap.h"
#include "nolvo/highmem.h"
#include "nolvo/mm.h"
#include "nolvo/pagemap.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/kernel.h"
#include "nolvo/list.h"
#include "nolvo/writeback.h"

namespace {

// Each test but the ioend merge one builds a write_scene (a RAM disk plus one file on it), shapes
// the file with an extent table, drives an iomap entry point, then compares page-cache bytes, page
// flags, request counts or device bytes with what it expects. The callbacks handed to iomap take
// no test argument, so they share globals: exts, nexts and disk_bdev feed them, while
// last_end_flags, last_begin_length and wb carry back what they saw. Hence the scene must exist
// and shape() must have run before any I/O, and wb must be reset before each writeback pass.
constexpr u64 K = 1024;
// Extent addresses are byte offsets into this disk, so each table has to fit in it. The largest
// starts at 256K and runs 1200K, ending at 1456K.
constexpr u64 DISK_BYTES = 2048 * K;

using iomap_test::disk_byte;
using write_ext = iomap_test::extent;

// Only the pointer is kept, so a table must outlive the I/O done on it; the tests use static
// tables or static case arrays.
const write_ext *exts;
unsigned int nexts;
struct bdev *disk_bdev;
u16 last_end_flags;      // the extent flags iomap_end saw last
// Writeback mapping goes through write_begin_map too and overwrites this, so a test has to read it
// right after the call it is interested in.
loff_t last_begin_length;

int write_begin_map(struct inode *, loff_t pos, loff_t length, unsigned int, struct iomap *iomap, struct iomap *) {
  last_begin_length = length;
  iomap_test::map_extent(exts, nexts, disk_bdev, pos, length, iomap);
  return 0;
}

int write_end_map(struct inode *, loff_t, loff_t, s32, unsigned int, struct iomap *iomap) {
  last_end_flags = iomap->flags;
  return 0;
}

const struct iomap_ops write_ops = {.iomap_begin = write_begin_map, .iomap_end = write_end_map};

int write_readpage(struct file *, struct page *page) { return iomap_readpage(page, &write_ops); }

// Writeback: what the passes did.
struct wb_counts {
  // Tests reset wb with a positional list such as {0, 0, 0, -1}: the fourth value is fail_at and a
  // left-out fifth zeroes unlinked. Reordering the fields would silently change every reset.
  unsigned int ioends, chained, discards;
  loff_t fail_at;  // map_blocks fails at this offset (-1: never)
  unsigned int unlinked;  // ioends whose bio carries no block group yet
} wb;

// Maps one block per call and writes the result into the context's iomap. The failure test comes
// first, so a failing offset leaves the context's mapping untouched. Offset 0 is a valid place to
// fail, which is why "never" has to be -1.
int wb_map_blocks(struct iomap_writepage_ctx *wpc, struct inode *inode, loff_t offset) {
  if (offset == wb.fail_at) return -EIO;
  struct iomap srcmap = {};
  return write_begin_map(inode, offset, (loff_t)1 << inode->i_blkbits, 0, &wpc->iomap, &srcmap);
}
// Sees each ioend before its submission. When io_bio no longer points at the inline bio, further
// bios were chained on; both ends are then checked for a block group. The status is handed back
// unchanged, so the hook itself neither hides nor causes an error.
int wb_prepare(struct iomap_ioend *ioend, int status) {
  wb.ioends++;
  if (ioend->io_bio != &ioend->io_inline_bio) wb.chained++;
  if (!ioend->io_bio->cgroup_link || !ioend->io_inline_bio.cgroup_link) wb.unlinked++;
  return status;
}
void wb_discard(struct page *, loff_t) { wb.discards++; }
const struct iomap_writeback_ops wb_ops = {
    .map_blocks = wb_map_blocks, .prepare_ioend = wb_prepare, .discard_page = wb_discard};

int write_writepages(struct address_space *mapping, struct writeback_request *wbc) {
  // A zeroed context for each pass, so no mapping from an earlier pass, perhaps over another
  // extent table, is taken as still valid.
  struct iomap_writepage_ctx wpc = {};
  return iomap_writepages(mapping, wbc, &wpc, &wb_ops);
}

const struct aops write_aops = {
    .readpage = write_readpage,
    .writepages = write_writepages,
    .mark_dirty = iomap_set_page_dirty,
    .invalidatepage = iomap_invalidatepage,
    .releasepage = iomap_releasepage,
    .is_partially_uptodate = iomap_is_partially_uptodate,
};

// Owns the disk, its open handle and the file. Construction can stop at any step; inode is set
// last, so the bool conversion tells whether everything before it worked, and the destructor
// undoes just the parts that were made.
struct write_scene {
  struct test_disk *td = nullptr;
  struct bdev *bdev = nullptr;
  call_scene::scene s;
  struct inode *inode = nullptr;
  struct file file = {};
  explicit write_scene(struct ktest *t) : s(t) {
    if (!s) return;
    // Zeroed memory matters: the destructor looks at td->disk to decide whether there is a disk to
    // take down.
    td = (struct test_disk *)kzalloc(sizeof(*td), GFP_KERNEL);
    if (!td || !KT_EXPECT_EQ(t, test_disk_init(td, "iowr", DISK_BYTES >> 9), 0)) return;
    bdev = test_disk_open(td, BDEV_MODE_READ | BDEV_MODE_WRITE);
    if (IS_ERR(bdev)) {
      bdev = nullptr;
      return;
    }
    // Every device byte gets a value computed from its own address, so a test can tell data read
    // from the right place, and later whether a device byte was overwritten.
    for (u64 a = 0; a < DISK_BYTES; a++) td->md.data[a] = disk_byte(a);
    // All ones means that no sector fails; the writeback test sets a real sector for the length of
    // one pass only.
    td->md.b.error_sector = ~0ull;
    disk_bdev = bdev;
    struct dentry *d = toyfs::mkfile(s.root, "w");
    if (!d) return;
    inode = d_inode(d);
    inode->i_mapping->aops = &write_aops;
    file.f_inode = inode;
    file.f_mapping = inode->i_mapping;
  }
  ~write_scene() {
    // Cached pages go first, while the file, the device and the disk still exist; then the handle,
    // the disk and its memory. The scene member s is destroyed only after this body, so the inode
    // is still there to be truncated.
    if (inode) truncate_inode_pages(inode->i_mapping, 0);
    if (bdev) blkdev_put(bdev, BDEV_MODE_READ | BDEV_MODE_WRITE);
    if (td && td->disk) test_disk_exit(td);
    kfree(td);
  }
  explicit operator bool() const { return inode; }
  void shape(unsigned int blkbits, loff_t size, const write_ext *map, unsigned int n) {
    // Pages are dropped before the block size changes, since state kept per block of a page fits
    // only the size it was made for. This also gives each case an empty cache. blkbits 10 means 1K
    // blocks, 12 means 4K.
    truncate_inode_pages(inode->i_mapping, 0);
    inode->i_blkbits = blkbits;
    i_size_write(inode, size);
    exts = map;
    nexts = n;
  }
  ssize_t write(loff_t pos, const void *buf, size_t len) {
    // The source is kernel memory, so this path cannot meet a faulting buffer; the fault test
    // builds its own iterator over user addresses.
    struct kvec kv = {(void *)buf, len};
    struct iov_iter iter;
    iov_iter_kvec(&iter, WRITE, &kv, 1, len);
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, &file);
    kiocb.ki_pos = pos;
    return iomap_file_buffered_write(&kiocb, &iter, &write_ops);
  }
  // The count runs on for the life of the disk; callers take the difference around the write they
  // measure.
  unsigned int requests() const { return td->md.nseen; }
};

// The expected bytes of page 0, per 256 bytes: 'D' the disk's byte at the
// extent's address, 'W' written (0x77), 'Z' zero, '?' not looked at.
bool page_is(struct ktest *t, const char *what, struct page *page, const char *want, u64 addr) {
  const u8 *p = (const u8 *)kmap_atomic(page);
  bool ok = true;
  for (unsigned int off = 0; off < PAGE_SIZE && ok; off++) {
    // want needs 16 letters for a 4096-byte page: byte 1280 is judged by letter 5. Any letter
    // other than '?', 'W' and 'Z' counts as disk data, and addr + off is right only for an extent
    // that starts at file offset 0.
    char kind = want[off / 256];
    if (kind == '?') continue;
    u8 w = kind == 'W' ? 0x77 : kind == 'Z' ? 0 : disk_byte(addr + off);
    // The loop ends at the first wrong byte, so one bad page gives one message and not thousands.
    if (p[off] != w) {
      KT_FAIL(t, "%s: byte %u is %#x, expected %#x", what, off, p[off], w);
      ok = false;
    }
  }
  kunmap_atomic((void *)p);
  return ok;
}

void t_partial_writes(struct ktest *t) {
  // In the first case bytes 1280-1535 lie in block 1 (1024-2047), so letters 4 to 7 read "DWDD".
  // The write at 1792 for 512 bytes ends at 2303 and touches blocks 1 and 2; these are neighbours
  // on the device, hence one request. Blocks not touched stay '?', as their bytes have no defined
  // content.
  struct write_case {
    const char *what;
    write_ext map;
    loff_t pos;
    unsigned int len;
    const char *want;
    unsigned int requests;
  };
  // A file of 16K in 1K blocks.
  static const write_case cases[] = {
      {"inside a block of data: that block read first", {0, 16 * K, IOMAP_MAPPED, 0, 64 * K}, 1280, 256,
       "????DWDD????????", 1},
      {"inside a block of a hole: the rest zeroed", {0, 16 * K, IOMAP_HOLE}, 1280, 256, "????ZWZZ????????", 0},
      {"inside a new block: the rest zeroed", {0, 16 * K, IOMAP_MAPPED, IOMAP_F_NEW, 64 * K}, 1280, 256,
       "????ZWZZ????????", 0},
      {"across a block boundary: both blocks read in one request", {0, 16 * K, IOMAP_MAPPED, 0, 64 * K}, 1792, 512,
       "????DDDWWDDD????", 1},
      {"a whole block: nothing read", {0, 16 * K, IOMAP_MAPPED, 0, 64 * K}, 1024, 1024, "????WWWW????????", 0},
  };
  write_scene w(t);
  KT_ASSERT_TRUE(t, w);
  static u8 src[4096];
  memset(src, 0x77, sizeof(src));
  for (const auto &c : cases) {
    w.shape(10, 16 * K, &c.map, 1);
    unsigned int before = w.requests();
    ssize_t r = w.write(c.pos, src, c.len);
    if (r != (ssize_t)c.len) KT_FAIL(t, "%s: wrote %ld", c.what, (long)r);
    if (w.requests() - before != c.requests)
      KT_FAIL(t, "%s: %u requests, expected %u", c.what, w.requests() - before, c.requests);
    struct page *page = find_get_page(w.inode->i_mapping, 0);
    // find_get_page takes a reference, dropped at the end of the loop body; with no page there is
    // nothing to drop and the next case can run.
    if (!KT_EXPECT_TRUE(t, page)) continue;
    page_is(t, c.what, page, c.want, c.map.addr);
    if (!PageDirty(page)) KT_FAIL(t, "%s: page not dirty", c.what);
    // Only the touched blocks are valid: the page as a whole is not.
    if (PageUptodate(page)) KT_FAIL(t, "%s: page up to date", c.what);
    put_page(page);
  }
}

void t_size_and_faults(struct ktest *t) {
  static const write_ext map = {0, 64 * K, IOMAP_MAPPED, 0, 64 * K};
  write_scene w(t);
  KT_ASSERT_TRUE(t, w);
  static u8 src[4096];
  memset(src, 0x77, sizeof(src));
  // Extending moves the size and flags the extent; writing inside does not.
  w.shape(12, 1000, &map, 1);
  // The file is 1000 bytes long and the write covers 3000-3499, so the size becomes 3500. The next
  // write ends at 200, inside the file, and must leave both the size and the flag alone.
  KT_EXPECT_EQ(t, w.write(3000, src, 500), (ssize_t)500);
  KT_EXPECT_EQ(t, i_size_read(w.inode), (loff_t)3500);
  KT_EXPECT_TRUE(t, last_end_flags & IOMAP_F_SIZE_CHANGED);
  KT_EXPECT_EQ(t, w.write(100, src, 100), (ssize_t)100);
  KT_EXPECT_FALSE(t, last_end_flags & IOMAP_F_SIZE_CHANGED);
  KT_EXPECT_EQ(t, i_size_read(w.inode), (loff_t)3500);
  // A user buffer whose second page is not mapped: the first page is
  // written, the size moves only by it, and nothing is left past it.
  w.shape(12, 16 * K, &map, 1);
  // The last mapped user page: an 8K range from here has its first 4K readable and its second 4K
  // faulting.
  unsigned long ubuf = call_scene::UEND - 4096;
  memset(&w.s.at<u8>(ubuf), 0x77, 4096);
  struct iovec iov;
  struct iov_iter iter;
  struct kiocb kiocb;
  KT_ASSERT_EQ(t, import_single_range(WRITE, (void *)ubuf, 8 * K, &iov, &iter), 0);
  init_sync_kiocb(&kiocb, &w.file);
  // Starting at the end of file, 16K, makes the size show how much was really copied: 16K + 4K =
  // 20K, not 24K.
  kiocb.ki_pos = 16 * K;
  KT_EXPECT_EQ(t, iomap_file_buffered_write(&kiocb, &iter, &write_ops), (ssize_t)(4 * K));
  KT_EXPECT_EQ(t, i_size_read(w.inode), (loff_t)(20 * K));
  // Index 5 covers 20K-24K, the page the faulting half would have gone to.
  struct page *beyond = find_get_page(w.inode->i_mapping, 5);
  KT_EXPECT_TRUE(t, beyond == nullptr);
  if (beyond) put_page(beyond);
  // Now the very first byte faults. With nothing copied there is no short count to return, so the
  // error itself comes back and the size stays at 20K.
  KT_ASSERT_EQ(t, import_single_range(WRITE, (void *)call_scene::UEND, 4 * K, &iov, &iter), 0);
  kiocb.ki_pos = 20 * K;
  KT_EXPECT_EQ(t, iomap_file_buffered_write(&kiocb, &iter, &write_ops), (ssize_t)-EFAULT);
  KT_EXPECT_EQ(t, i_size_read(w.inode), (loff_t)(20 * K));
}

void t_zeroing(struct ktest *t) {
  // In the 1K-block case the range is 768 to 3099 (768 + 2332). Letters 3 to 11 are wholly zeroed;
  // letter 12 covers 3072-3327, of which only 28 bytes are zeroed, so it is '?' and goes
  // unchecked. Block 3 had to be read from disk, which the three final 'D's show.
  struct zero_case {
    const char *what;
    unsigned int blkbits;
    write_ext map;
    bool truncate;  // iomap_truncate_page at pos, else iomap_zero_range(pos, len)
    loff_t pos, len;
    const char *want;  // null: no page may be made
    bool did_zero;
  };
  static const zero_case cases[] = {
      {"truncation at a block boundary", 12, {0, 16 * K, IOMAP_MAPPED, 0, 64 * K}, true, 4 * K, 0, nullptr, false},
      {"truncation at 10 bytes into a block", 12, {0, 16 * K, IOMAP_MAPPED, 0, 64 * K}, true, 10, 0,
       "DZZZZZZZZZZZZZZZ", true},
      {"a range across 1K blocks", 10, {0, 16 * K, IOMAP_MAPPED, 0, 64 * K}, false, 768, 2332, "DDDZZZZZZZZZ?DDD",
       true},
      {"a range over a hole", 10, {0, 16 * K, IOMAP_HOLE}, false, 768, 2304, nullptr, false},
      {"a range over an unwritten extent", 10, {0, 16 * K, IOMAP_UNWRITTEN, 0, 64 * K}, false, 0, 4096, nullptr,
       false},
  };
  write_scene w(t);
  KT_ASSERT_TRUE(t, w);
  for (const auto &c : cases) {
    w.shape(c.blkbits, 16 * K, &c.map, 1);
    // Starts false, because a call that finds nothing to zero is expected to leave it so: holes
    // and unwritten extents already read as zeroes, and a cut on a block boundary has no partial
    // block.
    bool did_zero = false;
    int r = c.truncate ? iomap_truncate_page(w.inode, c.pos, &did_zero, &write_ops)
                       : iomap_zero_range(w.inode, c.pos, c.len, &did_zero, &write_ops);
    if (r) KT_FAIL(t, "%s: %d", c.what, r);
    if (did_zero != c.did_zero) KT_FAIL(t, "%s: did_zero %d", c.what, did_zero);
    struct page *page = find_get_page(w.inode->i_mapping, 0);
    if (!c.want) {
      if (page) KT_FAIL(t, "%s: a page was made", c.what);
    } else if (KT_EXPECT_TRUE(t, page)) {
      // The truncation case checks bytes 0-9 are kept and 10-255 zeroed.
      if (c.truncate) {
        // Page letters cover 256 bytes each and cannot express a change at byte 10, so the first
        // 256 bytes are compared one by one and page_is gets '?' for them.
        const u8 *p = (const u8 *)kmap_atomic(page);
        for (unsigned int i = 0; i < 256; i++)
          if (p[i] != (i < 10 ? disk_byte(c.map.addr + i) : 0)) {
            KT_FAIL(t, "%s: byte %u is %#x", c.what, i, p[i]);
            break;
          }
        kunmap_atomic((void *)p);
        page_is(t, c.what, page, "?ZZZZZZZZZZZZZZZ", c.map.addr);
      } else {
        page_is(t, c.what, page, c.want, c.map.addr);
      }
    }
    if (page) put_page(page);
  }
}

void t_unshare(struct ktest *t) {
  static const write_ext shared = {0, 16 * K, IOMAP_MAPPED, IOMAP_F_SHARED, 64 * K};
  static const write_ext plain = {0, 16 * K, IOMAP_MAPPED, 0, 64 * K};
  write_scene w(t);
  KT_ASSERT_TRUE(t, w);
  // Without the shared flag there is nothing to unshare, so the call must succeed without even
  // bringing a page into the cache.
  w.shape(10, 16 * K, &plain, 1);
  KT_EXPECT_EQ(t, iomap_file_unshare(w.inode, 0, 4096, &write_ops), 0);
  KT_EXPECT_TRUE(t, find_get_page(w.inode->i_mapping, 0) == nullptr);
  w.shape(10, 16 * K, &shared, 1);
  KT_EXPECT_EQ(t, iomap_file_unshare(w.inode, 0, 4096, &write_ops), 0);
  struct page *page = find_get_page(w.inode->i_mapping, 0);
  KT_ASSERT_TRUE(t, page);
  // Unsharing changes no data: the page is read in full and dirtied, so that writeback will write
  // the same bytes again. The page must therefore be valid as a whole, unlike after a partial
  // write.
  KT_EXPECT_TRUE(t, PageUptodate(page) && PageDirty(page));
  page_is(t, "unshared page", page, "DDDDDDDDDDDDDDDD", shared.addr);
  put_page(page);
}

void t_mkwrite_and_dirty(struct ktest *t) {
  static const write_ext map = {0, 64 * K, IOMAP_MAPPED, 0, 64 * K};
  write_scene w(t);
  KT_ASSERT_TRUE(t, w);
  // With a size of 6000, page 0 is full, page 1 holds 6000 - 4096 = 1904 bytes, and page 2 starts
  // at 8192, past the end.
  w.shape(10, 6000, &map, 1);
  struct vm_area_struct area = {};
  area.file = &w.file;
  struct mk_case {
    const char *what;
    unsigned long index;
    unsigned int result;
    loff_t length;  // asked of the filesystem
  };
  static const mk_case cases[] = {
      {"a page inside the file", 0, VM_FAULT_PAGE_LOCKED, 4096},
      {"the page holding the end of file", 1, VM_FAULT_PAGE_LOCKED, 6000 - 4096},
      {"a page past the end of file", 2, VM_FAULT_ENTRY_SET, -1},
  };
  for (const auto &c : cases) {
    struct page *page = find_or_create_page(w.inode->i_mapping, c.index, GFP_KERNEL);
    if (!KT_EXPECT_TRUE(t, page)) break;
    SetPageUptodate(page);
    // find_or_create_page returns the page locked; it is unlocked here because iomap_page_mkwrite
    // is expected to take the lock itself.
    unlock_page(page);
    struct fault_desc fault = {};
    fault.area = &area;
    fault.page = page;
    // A value no mapping request can have: if it is still -1 afterwards, the filesystem was never
    // asked, which is what the page past the end expects.
    last_begin_length = -1;
    unsigned int r = iomap_page_mkwrite(&fault, &write_ops);
    if (r != c.result) KT_FAIL(t, "%s: result %#x", c.what, r);
    if (last_begin_length != c.length) KT_FAIL(t, "%s: asked for %lld bytes", c.what, last_begin_length);
    if (r == VM_FAULT_PAGE_LOCKED) {
      if (!PageLocked(page) || !PageDirty(page)) KT_FAIL(t, "%s: not locked and dirty", c.what);
      if (!PagePrivate(page)) KT_FAIL(t, "%s: no block state", c.what);
      // On success the page comes back locked for the caller, so the test has to release it before
      // dropping its reference.
      unlock_page(page);
    } else if (PageLocked(page) || PageDirty(page)) {
      KT_FAIL(t, "%s: left locked or dirty", c.what);
    }
    put_page(page);
  }
  KT_EXPECT_TRUE(t, mapping_tagged(w.inode->i_mapping, PAGECACHE_TAG_DIRTY));
  KT_EXPECT_TRUE(t, w.inode->i_state & ISTATE_DIRTY_PAGES);
  // Dirtying twice reports the change once; a page without a mapping too.
  struct page *page = find_get_page(w.inode->i_mapping, 0);
  KT_ASSERT_TRUE(t, page);
  // Page 0 was already dirtied by its write fault in the loop, so this is the second time and
  // reports no change.
  KT_EXPECT_EQ(t, iomap_set_page_dirty(page), 0);
  put_page(page);
  struct page *loose = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, loose);
  KT_EXPECT_EQ(t, iomap_set_page_dirty(loose), 1);
  KT_EXPECT_EQ(t, iomap_set_page_dirty(loose), 0);
  // The page was dirtied only to test the return value; the flag is cleared before the page goes
  // back to the allocator.
  ClearPageDirty(loose);
  __free_page(loose);
}

void t_writeback(struct ktest *t) {
  // In the hole case one 4K page has blocks 0-1 at 64K, a hole at block 2 and block 3 at 100K, so
  // it leaves as two ioends. In the device error case the bad sector is 128 + 8 = 136, where the
  // second page starts; both pages share one ioend, so both are expected to carry the error.
  struct wb_case {
    const char *what;
    unsigned int blkbits;
    loff_t size;
    write_ext map[2];
    unsigned int nmap;
    unsigned int pages;     // written with 0x77 from offset 0 (whole pages)
    loff_t fail_at;
    u64 error_sector;
    unsigned int ioends, chained, discards;
    int mapping_error;
  };
  static const wb_case cases[] = {
      {"two pages on one device run: one ioend", 12, 64 * K, {{0, 64 * K, IOMAP_MAPPED, 0, 64 * K}}, 1, 2, -1, ~0ull,
       1, 0, 0, 0},
      {"1K blocks around a hole, runs apart: two ioends", 10, 16 * K,
       {{0, 2 * K, IOMAP_MAPPED, 0, 64 * K}, {3 * K, 1 * K, IOMAP_MAPPED, 0, 100 * K}}, 2, 1, -1, ~0ull, 2, 0, 0, 0},
      {"a mapping error on the first block", 12, 64 * K, {{0, 64 * K, IOMAP_MAPPED, 0, 64 * K}}, 1, 1, 0, ~0ull, 0,
       0, 1, -EIO},
      {"300 contiguous pages: chained bios", 12, 1200 * K, {{0, 1200 * K, IOMAP_MAPPED, 0, 256 * K}}, 1, 300, -1,
       ~0ull, 1, 1, 0, 0},
      {"a device error", 12, 64 * K, {{0, 64 * K, IOMAP_MAPPED, 0, 64 * K}}, 1, 2, -1, (64 * K >> 9) + 8, 1, 0, 0,
       -EIO},
  };
  write_scene w(t);
  KT_ASSERT_TRUE(t, w);
  static u8 src[4096];
  memset(src, 0x77, sizeof(src));
  for (const auto &c : cases) {
    w.shape(c.blkbits, c.size, c.map, c.nmap);
    // Even pages first, then odd ones: neighbours in the file are then not
    // neighbours in memory, so each page takes a bio vector of its own.
    for (unsigned int half = 0; half < 2; half++)
      for (unsigned int p = half; p < c.pages; p += 2) {
        ssize_t r = w.write((loff_t)p * 4096, src, 4096);
        if (r != 4096) KT_FAIL(t, "%s: write of page %u: %ld", c.what, p, (long)r);
      }
    KT_EXPECT_TRUE(t, mapping_tagged(w.inode->i_mapping, PAGECACHE_TAG_DIRTY));
    // Checking also clears, so an error left by an earlier case on the same mapping cannot be
    // counted against this one.
    filemap_check_errors(w.inode->i_mapping);
    wb = {0, 0, 0, c.fail_at};
    // Armed only after the cache has been filled and disarmed after the waiting, so it can hit
    // nothing but this pass.
    w.td->md.b.error_sector = c.error_sector;
    w.td->md.b.error_status = 10;
    ktest_capture_buffer<1024> cap;
    cap.start();
    // The scene's filesystem keeps no writeback accounting: the pass is
    // run directly, then every page waited for.
    struct writeback_request wbc = {};
    wbc.mode = SYNC_ALL;
    // Far above the page count of any case, so the pass does not end early because its budget ran
    // out.
    wbc.pages_to_write = 0x7fffffff;
    wbc.start_byte = 0;
    wbc.end_byte = LLONG_MAX;
    // The result is not used: a device error may arrive only when the I/O completes, so each case
    // is judged by the error kept in the mapping once its pages have been waited for.
    write_writepages(w.inode->i_mapping, &wbc);
    for (unsigned int p = 0; p < c.pages; p++) {
      struct page *page = find_get_page(w.inode->i_mapping, p);
      if (!page) continue;
      wait_on_page_writeback(page);
      put_page(page);
    }
    // Capture stops only after the waits, because the error line can be logged as late as I/O
    // completion.
    cap.stop();
    w.td->md.b.error_sector = ~0ull;
    if (wb.ioends != c.ioends || wb.chained != c.chained || wb.discards != c.discards)
      KT_FAIL(t, "%s: %u ioends, %u chained, %u discards", c.what, wb.ioends, wb.chained, wb.discards);
    int err = filemap_check_errors(w.inode->i_mapping);
    if (err != c.mapping_error) KT_FAIL(t, "%s: mapping error %d", c.what, err);
    bool logged = cap.has("writeback error on inode");
    if (logged != (c.error_sector != ~0ull)) KT_FAIL(t, "%s: error line %d", c.what, logged);
    // The line names where the failed ioend starts on the device.
    char where[64];
    // For the device error this expects sector 128 (64K >> 9), the start of the ioend, not the
    // failing sector 136.
    snprintf(where, sizeof(where), "offset 0, sector %llu\n", c.map[0].addr >> 9);
    if (logged && !cap.has(where)) KT_FAIL(t, "%s: error line without \"%s\"", c.what, where);
    // Every page left writeback; written ones are clean, failed ones flagged.
    for (unsigned int p = 0; p < c.pages; p++) {
      struct page *page = find_get_page(w.inode->i_mapping, p);
      if (!page) continue;
      if (PageWriteback(page) || PageLocked(page)) KT_FAIL(t, "%s: page %u still busy", c.what, p);
      if (c.fail_at >= 0 && PageUptodate(page)) KT_FAIL(t, "%s: page %u still up to date", c.what, p);
      if (c.error_sector != ~0ull && !PageError(page)) KT_FAIL(t, "%s: page %u without error", c.what, p);
      if (c.fail_at < 0 && PageDirty(page)) KT_FAIL(t, "%s: page %u still dirty", c.what, p);
      put_page(page);
    }
    if (c.mapping_error) continue;
    // The device holds what was written, and nothing under the hole moved.
    for (unsigned int i = 0; i < c.nmap; i++) {
      const write_ext &e = c.map[i];
      // An extent can reach past the pages written, so it is cut to them: 2 pages of a 64K extent
      // give 8K, and the 1K extent at 3K under one page gives min(1K, 4K - 3K) = 1K.
      u64 n = min(e.length, (u64)c.pages * 4096 - e.offset);
      // A step of 511 is just under a sector, so every 512-byte sector of the run is sampled at
      // least once, at shifting places within it.
      for (u64 b = 0; b < n; b += 511)
        if (w.td->md.data[e.addr + b] != 0x77) {
          KT_FAIL(t, "%s: device byte %llu is %#x", c.what, e.addr + b, w.td->md.data[e.addr + b]);
          break;
        }
    }
  }
}

// A dirty page wholly past the end of file (a truncation under way) is
// kept dirty for later, not written.
void t_writeback_past_eof(struct ktest *t) {
  static const write_ext map = {0, 64 * K, IOMAP_MAPPED, 0, 64 * K};
  write_scene w(t);
  KT_ASSERT_TRUE(t, w);
  w.shape(12, 4 * K, &map, 1);
  // With a size of 4K, index 2 covers 8K-12K, entirely past the end. A normal write would have
  // moved the size, so the page is made, marked valid and dirtied by hand.
  struct page *page = find_or_create_page(w.inode->i_mapping, 2, GFP_KERNEL);
  KT_ASSERT_TRUE(t, page);
  SetPageUptodate(page);
  set_page_dirty(page);
  unlock_page(page);
  wb = {0, 0, 0, -1};
  struct writeback_request wbc = {};
  wbc.mode = SYNC_ALL;
  wbc.pages_to_write = 0x7fffffff;
  wbc.end_byte = LLONG_MAX;
  KT_EXPECT_EQ(t, write_writepages(w.inode->i_mapping, &wbc), 0);
  KT_EXPECT_EQ(t, wb.ioends, 0u);
  KT_EXPECT_TRUE(t, PageDirty(page) && !PageWriteback(page) && !PageLocked(page));
  // The place on the device where offset 8K would have landed, 64K + 8K, must still hold its
  // initial byte.
  KT_EXPECT_EQ(t, w.td->md.data[64 * K + 8 * K], disk_byte(64 * K + 8 * K));
  put_page(page);
}

// On an instance that keeps write-back per control group, writeback tells
// the request's owner accounting every byte it writes, and its bios (the
// chained one too) carry the request's block group before submission.
void t_writeback_owner(struct ktest *t) {
  static const write_ext map = {0, 1200 * K, IOMAP_MAPPED, 0, 256 * K};
  write_scene w(t);
  KT_ASSERT_TRUE(t, w);
  struct super_block *sb = w.inode->i_sb;
  // The backing device, the flag and the two keys are state outside this test's scene, so they are
  // saved here and put back at the end.
  struct bdi *saved_bdi = sb->s_backing_dev;
  unsigned long saved_iflags = sb->s_iflags;
  bool mem_dfl = memory_cgrp_subsys_on_dfl_key, io_dfl = io_cgrp_subsys_on_dfl_key;
  sb->s_backing_dev = w.bdev->bd_backing_info;
  sb->s_iflags |= SB_I_CGROUPWB;
  memory_cgrp_subsys_on_dfl_key = io_cgrp_subsys_on_dfl_key = true;
  w.shape(12, 1200 * K, &map, 1);
  static u8 src[4096];
  memset(src, 0x5a, sizeof(src));
  // Even pages first: each page a vector of its own, so that the bio chains.
  for (unsigned int half = 0; half < 2; half++)
    for (unsigned int p = half; p < 300; p += 2)
      if (w.write((loff_t)p * 4096, src, 4096) != 4096) KT_FAIL(t, "write of page %u", p);
  wb = {0, 0, 0, -1, 0};
  struct writeback_request wbc = {};
  wbc.mode = SYNC_ALL;
  wbc.pages_to_write = 0x7fffffff;
  wbc.end_byte = LLONG_MAX;
  // The request needs its owner before the pass starts, as the bytes are charged and the bios
  // linked while pages are being written.
  wbc_attach_and_unlock_inode(&wbc, w.inode);
  KT_EXPECT_EQ(t, write_writepages(w.inode->i_mapping, &wbc), 0);
  // Read before the request is detached. 300 pages of 4096 bytes make 1228800.
  KT_EXPECT_EQ(t, wbc.owner_bytes, 300u * 4096);
  KT_EXPECT_EQ(t, wb.ioends, 1u);
  KT_EXPECT_EQ(t, wb.chained, 1u);
  KT_EXPECT_EQ(t, wb.unlinked, 0u);
  wbc_detach_inode(&wbc);
  // The order matters: wait for writeback, drop the pages, release the inode's writeback owner,
  // and only then restore the settings, so that the teardown runs under the same rules as the
  // setup.
  filemap_fdatawait_keep_errors(w.inode->i_mapping);
  truncate_inode_pages(w.inode->i_mapping, 0);
  inode_detach_wb(w.inode);
  memory_cgrp_subsys_on_dfl_key = mem_dfl;
  io_cgrp_subsys_on_dfl_key = io_dfl;
  sb->s_iflags = saved_iflags;
  sb->s_backing_dev = saved_bdi;
}

// Ended ioends sorted by offset, then merged while they continue each
// other with the same status, sharing and unwritten state.
void t_ioend_merge(struct ktest *t) {
  // All seven ioends are 4K and together cover 0-28K without a gap, so a group can end only where
  // the attributes differ. At 8K the type changes, at 16K the type and status, and at 24K only the
  // shared flag, since status 10 is the same on both sides.
  struct ioend_case {
    loff_t offset;
    u16 type, flags;
    u8 status;
    bool priv;
  };
  static const ioend_case cases[] = {
      {16 * K, IOMAP_MAPPED, 0, 10, false}, {4 * K, IOMAP_MAPPED, 0, 0, true},  {24 * K, IOMAP_MAPPED, IOMAP_F_SHARED, 10, false},
      {0, IOMAP_MAPPED, 0, 0, false},       {12 * K, IOMAP_UNWRITTEN, 0, 0, false}, {8 * K, IOMAP_UNWRITTEN, 0, 0, false},
      {20 * K, IOMAP_MAPPED, 0, 10, false},
  };
  // Groups expected: [0, 8K) with one private merge, [8K, 16K) unwritten,
  // [16K, 24K) failed alike, [24K, 28K) shared.
  static const struct { loff_t offset; u32 size; unsigned int members; } groups[] = {
      {0, 8 * K, 2}, {8 * K, 8 * K, 2}, {16 * K, 8 * K, 2}, {24 * K, 4 * K, 1}};
  static struct iomap_ioend ioends[7];
  LIST_HEAD(ended);
  for (unsigned int i = 0; i < 7; i++) {
    memset(&ioends[i], 0, sizeof(ioends[i]));
    ioends[i].io_offset = cases[i].offset;
    ioends[i].io_size = 4 * K;
    ioends[i].io_type = cases[i].type;
    ioends[i].io_flags = cases[i].flags;
    ioends[i].io_inline_bio.status = cases[i].status;
    // Only the ioend at 4K has private data, and it is absorbed by the one at 0. Three merges take
    // place in all, but the callback is expected just once, for that one.
    ioends[i].io_private = cases[i].priv ? &ioends[i] : nullptr;
    list_add_tail(&ioends[i].io_list, &ended);
  }
  iomap_sort_ioends(&ended);
  loff_t prev = -1;
  for (struct list_head *p = ended.next; p != &ended; p = p->next) {
    loff_t off = list_entry(p, struct iomap_ioend, io_list)->io_offset;
    if (off <= prev) KT_FAIL(t, "sorted list has %lld after %lld", off, prev);
    prev = off;
  }
  // Static because the lambda is passed as a plain function pointer and so can capture nothing;
  // being static, it needs the reset on the next line for every run.
  static unsigned int merges;
  merges = 0;
  for (const auto &g : groups) {
    if (!KT_EXPECT_FALSE(t, list_empty(&ended))) break;
    struct iomap_ioend *head = list_first_entry(&ended, struct iomap_ioend, io_list);
    // Reinitialised, not merely unlinked: the head's own list node becomes an empty list on which
    // the absorbed ioends are collected, and the member count below walks it.
    list_del_init(&head->io_list);
    iomap_ioend_try_merge(head, &ended, [](struct iomap_ioend *, struct iomap_ioend *) { merges++; });
    unsigned int members = 1;
    for (struct list_head *p = head->io_list.next; p != &head->io_list; p = p->next) members++;
    if (head->io_offset != g.offset || head->io_size != g.size || members != g.members)
      KT_FAIL(t, "group at %lld: %lld + %u of %u ioends", g.offset, head->io_offset, head->io_size, members);
  }
  // Each ioend must have ended up in some group; a leftover would mean a run was split further
  // than expected.
  KT_EXPECT_TRUE(t, list_empty(&ended));
  KT_EXPECT_EQ(t, merges, 1u);
}

// An extent flagged for buffer heads with a source extent that is not:
// the write is begun and ended through the page's buffers alike, which
// end up valid, dirty and still mapped where the begin put them.
int bh_begin(struct inode *, loff_t pos, loff_t length, unsigned int, struct iomap *iomap, struct iomap *srcmap) {
  // The two extents differ on purpose in flag and address: the destination lies at 64K with the
  // buffer-head flag, the source at 128K without it. Code that looked at one extent when beginning
  // the write and at the other when ending it would treat the same page in two ways.
  iomap_test::map_extent(exts, nexts, disk_bdev, pos, length, iomap);
  iomap->flags |= IOMAP_F_BUFFER_HEAD;
  *srcmap = *iomap;
  srcmap->flags = 0;
  srcmap->addr = 128 * K;
  return 0;
}
const struct iomap_ops bh_ops = {.iomap_begin = bh_begin, .iomap_end = nullptr};
// Pages here carry buffer heads as their private data, so dirtying and invalidation must use the
// buffer versions and not the iomap ones.
const struct aops bh_aops = {
    .readpage = write_readpage,
    .mark_dirty = __set_page_dirty_buffers,
    .invalidatepage = block_invalidatepage,
};

void t_buffer_head_extent(struct ktest *t) {
  static const write_ext map = {0, 16 * K, IOMAP_MAPPED, 0, 64 * K};
  write_scene w(t);
  KT_ASSERT_TRUE(t, w);
  w.shape(12, 16 * K, &map, 1);
  // Set after shape() has emptied the cache, so no page made under the iomap operations is handled
  // by these.
  w.inode->i_mapping->aops = &bh_aops;
  static u8 src[4096];
  memset(src, 0x77, sizeof(src));
  struct kvec kv = {src, sizeof(src)};
  struct iov_iter iter;
  iov_iter_kvec(&iter, WRITE, &kv, 1, sizeof(src));
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, &w.file);
  kiocb.ki_pos = 0;
  KT_EXPECT_EQ(t, iomap_file_buffered_write(&kiocb, &iter, &bh_ops), (ssize_t)4096);
  struct page *page = find_get_page(w.inode->i_mapping, 0);
  if (KT_EXPECT_TRUE(t, page)) {
    KT_EXPECT_TRUE(t, PageUptodate(page) && PageDirty(page));
    if (KT_EXPECT_TRUE(t, page_has_buffers(page))) {
      struct buffer_head *bh = page_buffers(page);
      KT_EXPECT_TRUE(t, buffer_uptodate(bh));
      KT_EXPECT_TRUE(t, buffer_dirty(bh));
      // Block 32 (128K >> 12) is the source address; the destination at 64K would have given block
      // 16.
      KT_EXPECT_EQ(t, bh->b_blocknr, (u64)(128 * K >> 12));
    }
    put_page(page);
  }
  // The page must go while the buffer operations are still in place; after the switch back,
  // iomap's invalidation would take its buffers for iomap block state. The scene's destructor then
  // finds no such page left.
  truncate_inode_pages(w.inode->i_mapping, 0);
  w.inode->i_mapping->aops = &write_aops;
}

const struct ktest_case write_cases[] = {KTEST_CASE(t_writeback), KTEST_CASE(t_writeback_past_eof),
                                         KTEST_CASE(t_ioend_merge),KTEST_CASE(t_partial_writes), KTEST_CASE(t_size_and_faults),
                                         KTEST_CASE(t_zeroing), KTEST_CASE(t_unshare),
                                         KTEST_CASE(t_mkwrite_and_dirty), KTEST_CASE(t_writeback_owner),
                                         KTEST_CASE(t_buffer_head_extent)};

} // namespace

KTEST_SUITE(iomap_writes, write_cases);
