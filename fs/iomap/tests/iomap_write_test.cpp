// Page-cache writes of extent-mapped files on a RAM test disk: which
// blocks are read or zeroed before a partial write, the size and its
// extent flag, a user buffer that faults, range zeroing and truncation of
// a partial block, unsharing, write faults and page dirtying.
#include "../../tests/call_scene.h"
#include "../../../block/tests/test_disk.h"
#include "nolvo/bdev.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_iomap.h"
#include "nolvo/highmem.h"
#include "nolvo/mm.h"
#include "nolvo/pagemap.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"

namespace {

constexpr u64 K = 1024;
constexpr u64 DISK_BYTES = 256 * K;

u8 disk_byte(u64 addr) { return (u8)(1 + (addr * 7 + (addr >> 9)) % 251); }

struct write_ext {
  u64 offset, length;
  u16 type;
  u16 flags = 0;
  u64 addr = 0;
};

const write_ext *exts;
unsigned int nexts;
struct bdev *disk_bdev;
u16 last_end_flags;      // the extent flags iomap_end saw last
loff_t last_begin_length;

int write_begin_map(struct inode *, loff_t pos, loff_t length, unsigned int, struct iomap *iomap, struct iomap *) {
  last_begin_length = length;
  for (unsigned int i = 0; i < nexts; i++) {
    const write_ext &e = exts[i];
    if ((u64)pos >= e.offset + e.length) continue;
    if ((u64)pos < e.offset) {
      length = (loff_t)e.offset - pos < length ? (loff_t)e.offset - pos : length;
      break;
    }
    *iomap = {.addr = e.addr, .offset = (loff_t)e.offset, .length = e.length, .type = e.type, .flags = e.flags,
              .bdev = disk_bdev};
    return 0;
  }
  *iomap = {.addr = IOMAP_NULL_ADDR, .offset = pos, .length = (u64)length, .type = IOMAP_HOLE, .bdev = disk_bdev};
  return 0;
}

int write_end_map(struct inode *, loff_t, loff_t, s32, unsigned int, struct iomap *iomap) {
  last_end_flags = iomap->flags;
  return 0;
}

const struct iomap_ops write_ops = {.iomap_begin = write_begin_map, .iomap_end = write_end_map};

int write_readpage(struct file *, struct page *page) { return iomap_readpage(page, &write_ops); }

const struct aops write_aops = {
    .readpage = write_readpage,
    .mark_dirty = iomap_set_page_dirty,
    .invalidatepage = iomap_invalidatepage,
    .releasepage = iomap_releasepage,
    .is_partially_uptodate = iomap_is_partially_uptodate,
};

struct write_scene {
  struct test_disk *td = nullptr;
  struct bdev *bdev = nullptr;
  call_scene::scene s;
  struct inode *inode = nullptr;
  struct file file = {};
  explicit write_scene(struct ktest *t) : s(t) {
    if (!s) return;
    td = (struct test_disk *)kzalloc(sizeof(*td), GFP_KERNEL);
    if (!td || !KT_EXPECT_EQ(t, test_disk_init(td, "iowr", DISK_BYTES >> 9), 0)) return;
    bdev = test_disk_open(td, BDEV_MODE_READ | BDEV_MODE_WRITE);
    if (IS_ERR(bdev)) {
      bdev = nullptr;
      return;
    }
    for (u64 a = 0; a < DISK_BYTES; a++) td->md.data[a] = disk_byte(a);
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
    if (inode) truncate_inode_pages(inode->i_mapping, 0);
    if (bdev) blkdev_put(bdev, BDEV_MODE_READ | BDEV_MODE_WRITE);
    if (td && td->disk) test_disk_exit(td);
    kfree(td);
  }
  explicit operator bool() const { return inode; }
  void shape(unsigned int blkbits, loff_t size, const write_ext *map, unsigned int n) {
    truncate_inode_pages(inode->i_mapping, 0);
    inode->i_blkbits = blkbits;
    i_size_write(inode, size);
    exts = map;
    nexts = n;
  }
  ssize_t write(loff_t pos, const void *buf, size_t len) {
    struct kvec kv = {(void *)buf, len};
    struct iov_iter iter;
    iov_iter_kvec(&iter, WRITE, &kv, 1, len);
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, &file);
    kiocb.ki_pos = pos;
    return iomap_file_buffered_write(&kiocb, &iter, &write_ops);
  }
  unsigned int requests() const { return td->md.nseen; }
};

// The expected bytes of page 0, per 256 bytes: 'D' the disk's byte at the
// extent's address, 'W' written (0x77), 'Z' zero, '?' not looked at.
bool page_is(struct ktest *t, const char *what, struct page *page, const char *want, u64 addr) {
  const u8 *p = (const u8 *)kmap_atomic(page);
  bool ok = true;
  for (unsigned int off = 0; off < PAGE_SIZE && ok; off++) {
    char kind = want[off / 256];
    if (kind == '?') continue;
    u8 w = kind == 'W' ? 0x77 : kind == 'Z' ? 0 : disk_byte(addr + off);
    if (p[off] != w) {
      KT_FAIL(t, "%s: byte %u is %#x, expected %#x", what, off, p[off], w);
      ok = false;
    }
  }
  kunmap_atomic((void *)p);
  return ok;
}

void t_partial_writes(struct ktest *t) {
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
  KT_EXPECT_EQ(t, w.write(3000, src, 500), (ssize_t)500);
  KT_EXPECT_EQ(t, i_size_read(w.inode), (loff_t)3500);
  KT_EXPECT_TRUE(t, last_end_flags & IOMAP_F_SIZE_CHANGED);
  KT_EXPECT_EQ(t, w.write(100, src, 100), (ssize_t)100);
  KT_EXPECT_FALSE(t, last_end_flags & IOMAP_F_SIZE_CHANGED);
  KT_EXPECT_EQ(t, i_size_read(w.inode), (loff_t)3500);
  // A user buffer whose second page is not mapped: the first page is
  // written, the size moves only by it, and nothing is left past it.
  w.shape(12, 16 * K, &map, 1);
  unsigned long ubuf = call_scene::UEND - 4096;
  memset(&w.s.at<u8>(ubuf), 0x77, 4096);
  struct iovec iov;
  struct iov_iter iter;
  struct kiocb kiocb;
  KT_ASSERT_EQ(t, import_single_range(WRITE, (void *)ubuf, 8 * K, &iov, &iter), 0);
  init_sync_kiocb(&kiocb, &w.file);
  kiocb.ki_pos = 16 * K;
  KT_EXPECT_EQ(t, iomap_file_buffered_write(&kiocb, &iter, &write_ops), (ssize_t)(4 * K));
  KT_EXPECT_EQ(t, i_size_read(w.inode), (loff_t)(20 * K));
  struct page *beyond = find_get_page(w.inode->i_mapping, 5);
  KT_EXPECT_TRUE(t, beyond == nullptr);
  if (beyond) put_page(beyond);
  KT_ASSERT_EQ(t, import_single_range(WRITE, (void *)call_scene::UEND, 4 * K, &iov, &iter), 0);
  kiocb.ki_pos = 20 * K;
  KT_EXPECT_EQ(t, iomap_file_buffered_write(&kiocb, &iter, &write_ops), (ssize_t)-EFAULT);
  KT_EXPECT_EQ(t, i_size_read(w.inode), (loff_t)(20 * K));
}

void t_zeroing(struct ktest *t) {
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
  w.shape(10, 16 * K, &plain, 1);
  KT_EXPECT_EQ(t, iomap_file_unshare(w.inode, 0, 4096, &write_ops), 0);
  KT_EXPECT_TRUE(t, find_get_page(w.inode->i_mapping, 0) == nullptr);
  w.shape(10, 16 * K, &shared, 1);
  KT_EXPECT_EQ(t, iomap_file_unshare(w.inode, 0, 4096, &write_ops), 0);
  struct page *page = find_get_page(w.inode->i_mapping, 0);
  KT_ASSERT_TRUE(t, page);
  KT_EXPECT_TRUE(t, PageUptodate(page) && PageDirty(page));
  page_is(t, "unshared page", page, "DDDDDDDDDDDDDDDD", shared.addr);
  put_page(page);
}

void t_mkwrite_and_dirty(struct ktest *t) {
  static const write_ext map = {0, 64 * K, IOMAP_MAPPED, 0, 64 * K};
  write_scene w(t);
  KT_ASSERT_TRUE(t, w);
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
    unlock_page(page);
    struct fault_desc fault = {};
    fault.area = &area;
    fault.page = page;
    last_begin_length = -1;
    unsigned int r = iomap_page_mkwrite(&fault, &write_ops);
    if (r != c.result) KT_FAIL(t, "%s: result %#x", c.what, r);
    if (last_begin_length != c.length) KT_FAIL(t, "%s: asked for %lld bytes", c.what, last_begin_length);
    if (r == VM_FAULT_PAGE_LOCKED) {
      if (!PageLocked(page) || !PageDirty(page)) KT_FAIL(t, "%s: not locked and dirty", c.what);
      if (!PagePrivate(page)) KT_FAIL(t, "%s: no block state", c.what);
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
  KT_EXPECT_EQ(t, iomap_set_page_dirty(page), 0);
  put_page(page);
  struct page *loose = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, loose);
  KT_EXPECT_EQ(t, iomap_set_page_dirty(loose), 1);
  KT_EXPECT_EQ(t, iomap_set_page_dirty(loose), 0);
  ClearPageDirty(loose);
  __free_page(loose);
}

const struct ktest_case write_cases[] = {KTEST_CASE(t_partial_writes), KTEST_CASE(t_size_and_faults),
                                         KTEST_CASE(t_zeroing), KTEST_CASE(t_unshare),
                                         KTEST_CASE(t_mkwrite_and_dirty)};

} // namespace

KTEST_SUITE(iomap_writes, write_cases);
