// Page-cache reads of extent-mapped files on a RAM test disk: which bytes
// come from the disk and which are zeroed, block-by-block reads of partly
// valid pages, inline data, read errors, the block state's release,
// read-ahead and page migration.
#include "extent_table.h"
#include "../../tests/call_scene.h"
#include "../../../block/tests/test_disk.h"
#include "nolvo/bdev.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/fs_iomap.h"
#include "nolvo/highmem.h"
#include "nolvo/migrate.h"
#include "nolvo/lru.h"
#include "nolvo/pagemap.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr u64 K = 1024;
constexpr u64 DISK_BYTES = 256 * K;

using iomap_test::disk_byte;
using read_ext = iomap_test::extent;

const read_ext *exts;
unsigned int nexts;
struct bdev *disk_bdev;
alignas(256) char inline_buf[256];  // inline bytes never cross a page

int read_begin(struct inode *, loff_t pos, loff_t length, unsigned int, struct iomap *iomap, struct iomap *) {
  const read_ext *e = iomap_test::map_extent(exts, nexts, disk_bdev, pos, length, iomap);
  if (e && e->type == IOMAP_INLINE) {
    iomap->addr = IOMAP_NULL_ADDR;
    iomap->inline_data = inline_buf;
  }
  return 0;
}

const struct iomap_ops read_ops = {.iomap_begin = read_begin, .iomap_end = nullptr};

int read_readpage(struct file *, struct page *page) { return iomap_readpage(page, &read_ops); }
void read_readahead(struct readahead_request *rac) { iomap_readahead(rac, &read_ops); }

const struct aops read_aops = {
    .readpage = read_readpage,
    .readahead = read_readahead,
    .invalidatepage = iomap_invalidatepage,
    .releasepage = iomap_releasepage,
    .migratepage = iomap_migrate_page,
    .is_partially_uptodate = iomap_is_partially_uptodate,
};

struct read_scene {
  struct test_disk *td = nullptr;
  struct bdev *bdev = nullptr;
  call_scene::scene s;
  struct inode *inode = nullptr;
  explicit read_scene(struct ktest *t) : s(t) {
    if (!s) return;
    td = (struct test_disk *)kzalloc(sizeof(*td), GFP_KERNEL);
    if (!td || !KT_EXPECT_EQ(t, test_disk_init(td, "iord", DISK_BYTES >> 9), 0)) return;
    bdev = test_disk_open(td, BDEV_MODE_READ);
    if (IS_ERR(bdev)) {
      bdev = nullptr;
      return;
    }
    for (u64 a = 0; a < DISK_BYTES; a++) td->md.data[a] = disk_byte(a);
    td->md.b.error_sector = ~0ull;
    disk_bdev = bdev;
    struct dentry *d = toyfs::mkfile(s.root, "r");
    if (!d) return;
    inode = d_inode(d);
    inode->i_mapping->aops = &read_aops;
  }
  ~read_scene() {
    if (inode) truncate_inode_pages(inode->i_mapping, 0);
    if (bdev) blkdev_put(bdev, BDEV_MODE_READ);
    if (td && td->disk) test_disk_exit(td);
    kfree(td);
  }
  explicit operator bool() const { return inode; }
};

// The expected bytes of a page: 'D' from the disk at the extent's address,
// 'Z' zero, 'K' kept (what was in the page before), 'I' inline data.
struct read_case {
  const char *what;
  unsigned int blkbits;
  loff_t size;
  unsigned long index;
  read_ext map[4];
  unsigned int nmap;
  u32 preset_blocks;       // blocks marked valid (and filled with 0xee) before the read
  u64 error_sector = ~0ull;
  const char *want;        // per 256 bytes of the page, 16 letters
  bool uptodate = true;
};

u8 expected(const read_case &c, loff_t fpos, char kind) {
  switch (kind) {
  case 'Z': return 0;
  case 'K': return 0xee;
  case 'I': return (u8)inline_buf[fpos];
  default: break;
  }
  for (unsigned int i = 0; i < c.nmap; i++)
    if ((u64)fpos >= c.map[i].offset && (u64)fpos < c.map[i].offset + c.map[i].length)
      return disk_byte(c.map[i].addr + (u64)fpos - c.map[i].offset);
  return 0x55;  // not in a mapped extent: cannot be disk data
}

void t_readpage(struct ktest *t) {
  static const read_case cases[] = {
      {"5000 bytes, 1K blocks: the block holding the end read, those past it zeroed", 10, 5000, 1,
       {{0, 8 * K, IOMAP_MAPPED, 0, 16 * K}}, 1, 0, ~0ull, "DDDDZZZZZZZZZZZZ"},
      {"5000 bytes, 4K blocks: the block holding the end read whole", 12, 5000, 1,
       {{0, 8 * K, IOMAP_MAPPED, 0, 16 * K}}, 1, 0, ~0ull, "DDDDDDDDDDDDDDDD"},
      {"first page of the same file, whole", 12, 5000, 0, {{0, 8 * K, IOMAP_MAPPED, 0, 16 * K}}, 1, 0, ~0ull,
       "DDDDDDDDDDDDDDDD"},
      {"a hole inside a page of 1K blocks", 10, 16 * K, 0,
       {{0, 1 * K, IOMAP_MAPPED, 0, 40 * K}, {3 * K, 1 * K, IOMAP_MAPPED, 0, 60 * K}}, 2, 0, ~0ull,
       "DDDDZZZZZZZZDDDD"},
      {"blocks 0 and 3 valid: only 1 and 2 read", 10, 16 * K, 0, {{0, 4 * K, IOMAP_MAPPED, 0, 80 * K}}, 1, 0x9,
       ~0ull, "KKKKDDDDDDDDKKKK"},
      {"unwritten and new extents read as zeroes", 10, 16 * K, 0,
       {{0, 2 * K, IOMAP_UNWRITTEN, 0, 8 * K}, {2 * K, 2 * K, IOMAP_MAPPED, IOMAP_F_NEW, 12 * K}}, 2, 0, ~0ull,
       "ZZZZZZZZZZZZZZZZ"},
      {"inline data then zeroes", 12, 256, 0, {{0, 4 * K, IOMAP_INLINE}}, 1, 0, ~0ull, "IZZZZZZZZZZZZZZZ"},
      {"a read error", 12, 16 * K, 0, {{0, 4 * K, IOMAP_MAPPED, 0, 32 * K}}, 1, 0, (32 * K >> 9) + 2, nullptr,
       false},
  };
  read_scene r(t);
  KT_ASSERT_TRUE(t, r);
  for (unsigned int i = 0; i < sizeof(inline_buf); i++) inline_buf[i] = (char)(0x80 + i);
  for (const auto &c : cases) {
    exts = c.map;
    nexts = c.nmap;
    r.inode->i_blkbits = c.blkbits;
    i_size_write(r.inode, c.size);
    r.td->md.b.error_sector = c.error_sector;
    r.td->md.b.error_status = 10;
    struct page *page = find_or_create_page(r.inode->i_mapping, c.index, GFP_KERNEL);
    if (!KT_EXPECT_TRUE(t, page)) break;
    if (c.preset_blocks) {
      struct iomap_page_state *st = iomap_page_state_create(r.inode, page);
      for (unsigned int b = 0; b < 32; b++) {
        if (!(c.preset_blocks & (1u << b))) continue;
        u8 *p = (u8 *)kmap_atomic(page);
        memset(p + (b << c.blkbits), 0xee, 1u << c.blkbits);
        kunmap_atomic(p);
        iomap_set_range_uptodate(page, b << c.blkbits, 1u << c.blkbits);
      }
      if (!st) KT_FAIL(t, "%s: no block state", c.what);
    }
    unsigned int seen_before = r.td->md.nseen;
    iomap_readpage(page, &read_ops);
    lock_page(page);  // waits for the read's end
    if (PageUptodate(page) != c.uptodate) KT_FAIL(t, "%s: uptodate %d", c.what, PageUptodate(page));
    if (!c.uptodate && !PageError(page)) KT_FAIL(t, "%s: no error flag", c.what);
    if (c.want) {
      const u8 *p = (const u8 *)kmap_atomic(page);
      for (unsigned int off = 0; off < PAGE_SIZE; off++) {
        loff_t fpos = (loff_t)(c.index << PAGE_SHIFT) + off;
        u8 w = expected(c, fpos, c.want[off / 256]);
        if (p[off] != w) {
          KT_FAIL(t, "%s: byte %u is %#x, expected %#x", c.what, off, p[off], w);
          break;
        }
      }
      kunmap_atomic((void *)p);
    }
    // Blocks 1 and 2 went out as one request.
    if (c.preset_blocks == 0x9) KT_EXPECT_EQ(t, r.td->md.nseen - seen_before, 1u);
    unlock_page(page);
    put_page(page);
    truncate_inode_pages(r.inode->i_mapping, 0);
  }
}

// Block-state queries and release rules on a page of 1K blocks.
void t_block_state(struct ktest *t) {
  read_scene r(t);
  KT_ASSERT_TRUE(t, r);
  r.inode->i_blkbits = 10;
  i_size_write(r.inode, 16 * K);
  struct page *page = find_or_create_page(r.inode->i_mapping, 0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, page);
  KT_EXPECT_EQ(t, iomap_is_partially_uptodate(page, 0, 100), 0);  // no state yet
  KT_ASSERT_TRUE(t, iomap_page_state_create(r.inode, page));
  iomap_set_range_uptodate(page, 1024, 2048);  // blocks 1 and 2
  struct { unsigned long from, count; int want; } cases[] = {
      {1024, 2048, 1}, {1500, 100, 1}, {1024, 2049, 0}, {0, 1, 0}, {3000, 1000, 0}, {2048, 1024, 1},
  };
  for (const auto &c : cases)
    if (iomap_is_partially_uptodate(page, c.from, c.count) != c.want)
      KT_FAIL(t, "partially up to date %lu+%lu: expected %d", c.from, c.count, c.want);
  KT_EXPECT_FALSE(t, PageUptodate(page));
  iomap_set_range_uptodate(page, 0, 4096);
  KT_EXPECT_TRUE(t, PageUptodate(page));
  // A dirty page keeps its state; a clean one gives it up.
  SetPageDirty(page);
  KT_EXPECT_EQ(t, iomap_releasepage(page, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, PagePrivate(page));
  ClearPageDirty(page);
  KT_EXPECT_EQ(t, iomap_releasepage(page, GFP_KERNEL), 1);
  KT_EXPECT_FALSE(t, PagePrivate(page));
  // A partial invalidation keeps the state, a whole one drops it.
  iomap_page_state_create(r.inode, page);
  iomap_invalidatepage(page, 0, 1024);
  KT_EXPECT_TRUE(t, PagePrivate(page));
  iomap_invalidatepage(page, 0, 4096);
  KT_EXPECT_FALSE(t, PagePrivate(page));
  unlock_page(page);
  put_page(page);
}

// Read-ahead of five pages: two device runs around a hole page, each
// run one request; every page ends valid and unlocked with its bytes.
void t_readahead(struct ktest *t) {
  static const read_ext map[] = {{0, 8 * K, IOMAP_MAPPED, 0, 16 * K}, {12 * K, 8 * K, IOMAP_MAPPED, 0, 40 * K}};
  read_scene r(t);
  KT_ASSERT_TRUE(t, r);
  exts = map;
  nexts = 2;
  r.inode->i_blkbits = 12;
  i_size_write(r.inode, 20 * K);
  unsigned int before = r.td->md.nseen;
  struct readahead_request rac = {nullptr, r.inode->i_mapping, 0, 0, 0};
  page_cache_ra_unbounded(&rac, 5, 0);
  for (unsigned long i = 0; i < 5; i++) {
    struct page *page = find_get_page(r.inode->i_mapping, i);
    if (!KT_EXPECT_TRUE(t, page)) continue;
    lock_page(page);
    if (!PageUptodate(page)) KT_FAIL(t, "page %lu not up to date", i);
    const u8 *p = (const u8 *)kmap_atomic(page);
    for (unsigned int off = 0; off < PAGE_SIZE; off += 97) {
      u8 want = i < 2 ? disk_byte(16 * K + i * PAGE_SIZE + off) : i == 2 ? 0 : disk_byte(40 * K + (i - 3) * PAGE_SIZE + off);
      if (p[off] != want) {
        KT_FAIL(t, "page %lu byte %u is %#x, expected %#x", i, off, p[off], want);
        break;
      }
    }
    kunmap_atomic((void *)p);
    unlock_page(page);
    put_page(page);
  }
  KT_EXPECT_EQ(t, r.td->md.nseen - before, 2u);
}

// Migration moves the cache entry and the block state; the contents are
// copied unless the mode leaves that to the caller.
void t_migrate(struct ktest *t) {
  read_scene r(t);
  KT_ASSERT_TRUE(t, r);
  r.inode->i_blkbits = 10;
  i_size_write(r.inode, 16 * K);
  static const int modes[] = {MIGRATE_SYNC, MIGRATE_SYNC_NO_COPY};
  for (int mode : modes) {
    struct page *old = find_or_create_page(r.inode->i_mapping, 0, GFP_KERNEL);
    KT_ASSERT_TRUE(t, old);
    struct iomap_page_state *st = iomap_page_state_create(r.inode, old);
    memset(page_address(old), 0x3c, PAGE_SIZE);
    iomap_set_range_uptodate(old, 0, 1024);
    iomap_set_range_uptodate(old, 2048, 1024);
    struct page *newpage = alloc_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, newpage);
    memset(page_address(newpage), 0xa5, PAGE_SIZE);
    lock_page(newpage);
    lru_drain_local_batches();  // the LRU batch holds no reference then
    KT_EXPECT_EQ(t, iomap_migrate_page(r.inode->i_mapping, newpage, old, mode), 0);
    struct page *indexed = find_get_page(r.inode->i_mapping, 0);
    KT_EXPECT_TRUE(t, indexed == newpage);
    if (indexed) put_page(indexed);
    KT_EXPECT_FALSE(t, PagePrivate(old));
    KT_EXPECT_TRUE(t, PagePrivate(newpage) && newpage->private_data == (unsigned long)st);
    KT_EXPECT_EQ(t, iomap_is_partially_uptodate(newpage, 2048, 1024), 1);
    KT_EXPECT_EQ(t, iomap_is_partially_uptodate(newpage, 1024, 1024), 0);
    u8 want = mode == MIGRATE_SYNC ? 0x3c : 0xa5;
    KT_EXPECT_EQ(t, ((const u8 *)page_address(newpage))[100], want);
    unlock_page(newpage);
    put_page(newpage);
    // As the migration core does once the page has moved.
    old->mapping = nullptr;
    unlock_page(old);
    put_page(old);
    truncate_inode_pages(r.inode->i_mapping, 0);
  }
}

const struct ktest_case read_cases[] = {KTEST_CASE(t_readpage), KTEST_CASE(t_block_state), KTEST_CASE(t_readahead),
                                        KTEST_CASE(t_migrate)};

} // namespace

KTEST_SUITE(iomap_reads, read_cases);
