// Extent walks on a toyfs file whose extents come from a table: the range
// iteration's clipping and faults, the extent-map report, the block map,
// hole and data seeking (with cached pages inside unwritten extents) and
// swap-file activation with its refusals.
#include "../../tests/call_scene.h"
#include "nolvo/errno.h"
#include "nolvo/fiemap.h"
#include "nolvo/fs.h"
#include "nolvo/fs_iomap.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/open.h"
#include "nolvo/pagemap.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/swap.h"

using call_scene::file_at;
using call_scene::scene;
using file_fixture::syscall;

namespace {

enum : unsigned long { NR_OPEN = 5 };
constexpr u64 K = 1024;

// One extent of the table, in bytes.
struct toy_ext {
  u64 offset, length;
  u16 type;
  u16 flags = 0;
  u64 addr = 0;
  struct bdev *bdev = nullptr;
};

// The table the callbacks below read, and what they saw.
const toy_ext *table;
// Entries in table. toy_begin trusts both, so the array given to use_table must outlive every walk
// over it and be sorted by offset without overlaps.
unsigned int table_len;
// A nonzero value makes toy_begin fail with it before it fills in any mapping.
int begin_error;
// Makes toy_begin set the offset alone and report success, leaving the length as iomap_apply
// passed it in.
bool empty_extent;
int end_calls;
// Bytes the last toy_end call was told of. use_table resets it to -1, so 0 means a call that
// reported no progress rather than no call.
s32 end_written;
// Request flags of the latest toy_begin call. use_table leaves them alone, so they are meaningful
// only after a walk.
unsigned int begin_flags;
char inline_bytes[64];

// Scans the table for the extent holding pos and returns it whole, even where it starts before pos
// or runs past the request; clipping is left to iomap_apply. A gap becomes a hole starting at pos.
// With extents at 0-8K and 16-24K, a request for 8K+20K skips the first, stops at the second and
// yields a hole of 8K+8K.
int toy_begin(struct inode *inode, loff_t pos, loff_t length, unsigned int flags, struct iomap *iomap,
              struct iomap *) {
  // Recorded ahead of the early returns, so a failing request's flags can be checked too.
  begin_flags = flags;
  if (begin_error) return begin_error;
  if (empty_extent) {
    iomap->offset = pos;
    return 0;
  }
  // The end of a possible hole: the request's end, unless an extent starts earlier.
  u64 next = (u64)pos + (u64)length;
  for (unsigned int i = 0; i < table_len; i++) {
    const toy_ext &e = table[i];
    // Extent ends are exclusive: a pos equal to the end belongs to whatever follows.
    if ((u64)pos >= e.offset + e.length) continue;
    if ((u64)pos < e.offset) {
      next = e.offset < next ? e.offset : next;
      break;
    }
    iomap->offset = (loff_t)e.offset;
    iomap->length = e.length;
    iomap->type = e.type;
    iomap->flags = e.flags;
    // These types have no disk address, whatever the table says; the extent report turns
    // IOMAP_NULL_ADDR into physical 0.
    iomap->addr = e.type == IOMAP_HOLE || e.type == IOMAP_DELALLOC || e.type == IOMAP_INLINE ? IOMAP_NULL_ADDR
                                                                                             : e.addr;
    // The default is the superblock's device, which is also what iomap_swapfile_activate expects
    // when the swap area names no device.
    iomap->bdev = e.bdev ? e.bdev : inode->i_sb->s_bdev;
    if (e.type == IOMAP_INLINE) iomap->inline_data = inline_bytes;
    return 0;
  }
  iomap->offset = pos;
  iomap->length = next - (u64)pos;
  iomap->type = IOMAP_HOLE;
  iomap->addr = IOMAP_NULL_ADDR;
  return 0;
}

// Counts the calls and keeps the byte count for the tests to compare; returning 0 adds no error of
// its own.
int toy_end(struct inode *, loff_t, loff_t, s32 written, unsigned int, struct iomap *) {
  end_calls++;
  end_written = written;
  return 0;
}

const struct iomap_ops toy_ops = {.iomap_begin = toy_begin, .iomap_end = toy_end};

// Selects a table and clears the injected faults and end-call records. Faults must therefore be
// set after this call, and step_count has to be reset separately.
void use_table(const toy_ext *t, unsigned int n) {
  table = t;
  table_len = n;
  begin_error = 0;
  empty_extent = false;
  end_calls = 0;
  end_written = -1;
}

// A toyfs file with a chosen size and no written data, since the walks take their layout from the
// table. If any setup step fails, inode or file stays null and the object tests false, so each
// test asserts it before going on.
struct toy_file {
  scene s;
  struct inode *inode = nullptr;
  struct file *file = nullptr;
  explicit toy_file(struct ktest *t, const char *name, loff_t size) : s(t) {
    if (!s) return;
    struct dentry *d = toyfs::mkfile(s.root, name);
    if (!d) return;
    inode = d_inode(d);
    // 4K blocks, equal to the page size: block numbers in t_bmap count 4K units, and
    // page_cache_seek judges whole pages instead of asking about single blocks.
    inode->i_blkbits = 12;
    i_size_write(inode, size);
    char path[32] = "/";
    strlcat(path, name, sizeof(path));
    // Swap activation takes an open file rather than an inode, so the file is also opened by path.
    long fd = syscall(NR_OPEN, s.str(path), O_RDWR, 0);
    if (fd >= 0) file = file_at((int)fd);
  }
  explicit operator bool() const { return inode && file; }
};

// ---- range iteration ----------------------------------------------------------------------------

struct step_seen {
  loff_t pos, length;
  u16 type;
};
step_seen steps[8];
int step_count;
// Accepts the whole step by returning its length. Steps past the eighth are counted but not
// stored, so a walk that runs too long shows up in step_count without overrunning the array.
loff_t record_actor(struct inode *, loff_t pos, loff_t length, void *, struct iomap *iomap, struct iomap *) {
  if (step_count < 8) steps[step_count] = {pos, length, iomap->type};
  step_count++;
  return length;
}

void t_apply(struct ktest *t) {
  toy_file f(t, "a", 64 * K);
  KT_ASSERT_TRUE(t, f);
  // A short mapped extent, then a hole up to the next one.
  static const toy_ext exts[] = {{0, 8 * K, IOMAP_MAPPED, 0, 1 << 20}, {16 * K, 8 * K, IOMAP_UNWRITTEN, 0, 2 << 20}};
  use_table(exts, 2);
  step_count = 0;
  // Starts in the middle of the first extent and ends at 28K, inside the hole after the second, so
  // both ends of the walk need clipping.
  loff_t pos = 4 * K, len = 24 * K;
  while (len > 0) {
    loff_t r = iomap_apply(f.inode, pos, len, 0, &toy_ops, nullptr, record_actor);
    // Without this a step that makes no progress would loop forever; the step count below then
    // reports the failure.
    if (r <= 0) break;
    pos += r;
    len -= r;
  }
  // The mapped extent is cut at the front to 4-8K, and the last hole at the back to 24-28K.
  static const step_seen want[] = {
      {4 * K, 4 * K, IOMAP_MAPPED}, {8 * K, 8 * K, IOMAP_HOLE}, {16 * K, 8 * K, IOMAP_UNWRITTEN},
      {24 * K, 4 * K, IOMAP_HOLE}};
  KT_EXPECT_EQ(t, step_count, 4);
  // The count check above does not stop the test, so the loop is also bounded by the steps really
  // recorded.
  for (int i = 0; i < 4 && i < step_count; i++)
    if (steps[i].pos != want[i].pos || steps[i].length != want[i].length || steps[i].type != want[i].type)
      KT_FAIL(t, "step %d: %lld+%lld type %u", i, steps[i].pos, steps[i].length, steps[i].type);
  KT_EXPECT_EQ(t, end_calls, 4);
  // The last step was the 4K hole at 24K.
  KT_EXPECT_EQ(t, end_written, (s32)(4 * K));

  // The callback's error comes back unchanged, with no end call.
  use_table(exts, 2);
  // Set after use_table, which would clear it.
  begin_error = -ENOSPC;
  KT_EXPECT_EQ(t, iomap_apply(f.inode, 0, 4096, IOMAP_WRITE, &toy_ops, nullptr, record_actor), (loff_t)-ENOSPC);
  KT_EXPECT_EQ(t, end_calls, 0);
  KT_EXPECT_EQ(t, begin_flags, (unsigned int)IOMAP_WRITE);

  // An empty extent is the filesystem's fault: -EIO, ended with 0 bytes.
  use_table(exts, 2);
  empty_extent = true;
  step_count = 0;
  // The walk's log output is captured but not compared.
  ktest_capture_buffer<1024> cap;
  cap.start();
  KT_EXPECT_EQ(t, iomap_apply(f.inode, 0, 4096, 0, &toy_ops, nullptr, record_actor), (loff_t)-EIO);
  cap.stop();
  KT_EXPECT_EQ(t, step_count, 0);
  KT_EXPECT_EQ(t, end_calls, 1);
  // Tells an end call with no bytes from the -1 that use_table left.
  KT_EXPECT_EQ(t, end_written, 0);
}

// A source extent that ends first cuts the step at its end.
int cow_begin(struct inode *, loff_t pos, loff_t, unsigned int, struct iomap *iomap, struct iomap *srcmap) {
  *iomap = {.addr = 1 << 20, .offset = 0, .length = 64 * K, .type = IOMAP_MAPPED};
  *srcmap = {.addr = 4 << 20, .offset = 0, .length = 12 * K, .type = IOMAP_MAPPED};
  (void)pos;
  return 0;
}
// The source extent lives on iomap_apply's stack: what the actor saw is
// copied, as an interrupt may reuse that stack once the call returned.
bool seen_src;
u64 seen_src_addr;
// Copies the address out while the source extent is still valid, instead of keeping the pointer.
loff_t src_actor(struct inode *, loff_t, loff_t length, void *, struct iomap *, struct iomap *src) {
  seen_src = src != nullptr;
  if (src) seen_src_addr = src->addr;
  return length;
}

void t_apply_source(struct ktest *t) {
  toy_file f(t, "c", 64 * K);
  KT_ASSERT_TRUE(t, f);
  const struct iomap_ops ops = {.iomap_begin = cow_begin, .iomap_end = nullptr};
  seen_src = false;
  seen_src_addr = 0;
  // The request runs to 36K and the target extent to 64K, but the source ends at 12K, so the step
  // is 12K - 4K = 8K.
  KT_EXPECT_EQ(t, iomap_apply(f.inode, 4 * K, 32 * K, IOMAP_WRITE, &ops, nullptr, src_actor), (loff_t)(8 * K));
  KT_ASSERT_TRUE(t, seen_src);
  // The target sits at 1 << 20, so this value can only have come from the source extent.
  KT_EXPECT_EQ(t, seen_src_addr, (u64)(4 << 20));
}

// An extent (or a source extent) that ends before the position asked for
// is the filesystem's fault too: -EIO, ended with 0 bytes, and the actor
// is never handed a negative or empty range.
struct stale_case {
  const char *what;
  struct iomap map, src;
};
// The begin callback gets no private argument, so the current case reaches it through this
// pointer.
const stale_case *stale_now;
// Hands out the case's extents whatever position was asked for, which is how they come to lie
// behind it.
int stale_begin(struct inode *, loff_t, loff_t, unsigned int, struct iomap *iomap, struct iomap *srcmap) {
  *iomap = stale_now->map;
  *srcmap = stale_now->src;
  return 0;
}

void t_apply_stale_extent(struct ktest *t) {
  static const stale_case cases[] = {
      {"an extent ending before the position", {.addr = 1 << 20, .offset = 0, .length = 4 * K, .type = IOMAP_MAPPED},
       {}},
      {"an extent ending at the position", {.addr = 1 << 20, .offset = 4 * K, .length = 4 * K, .type = IOMAP_MAPPED},
       {}},
      {"a source extent ending before the position",
       {.addr = 1 << 20, .offset = 0, .length = 64 * K, .type = IOMAP_MAPPED},
       {.addr = 4 << 20, .offset = 0, .length = 4 * K, .type = IOMAP_MAPPED}},
  };
  toy_file f(t, "s", 64 * K);
  KT_ASSERT_TRUE(t, f);
  const struct iomap_ops ops = {.iomap_begin = stale_begin, .iomap_end = toy_end};
  for (const auto &c : cases) {
    stale_now = &c;
    // stale_begin ignores the table; this call only resets the end-call records.
    use_table(nullptr, 0);
    step_count = 0;
    ktest_capture_buffer<1024> cap;
    cap.start();
    // At 8K the first extent ended 4K ago and the second ends exactly here. In the third case the
    // target reaches 64K, but the source ended at 4K.
    loff_t r = iomap_apply(f.inode, 8 * K, 4 * K, 0, &ops, nullptr, record_actor);
    cap.stop();
    if (r != -EIO || step_count != 0 || end_calls != 1 || end_written != 0)
      KT_FAIL(t, "%s: %lld, %d steps, %d end calls of %d bytes", c.what, r, step_count, end_calls, end_written);
  }
}

// ---- extent report ------------------------------------------------------------------------------

void t_fiemap(struct ktest *t) {
  // The table leaves holes at 12-16K and 24-32K, which the report has to skip.
  toy_file f(t, "m", 40 * K);
  KT_ASSERT_TRUE(t, f);
  static const toy_ext exts[] = {
      {0, 8 * K, IOMAP_MAPPED, IOMAP_F_MERGED, 1 << 20},
      {8 * K, 4 * K, IOMAP_DELALLOC},
      {16 * K, 8 * K, IOMAP_UNWRITTEN, IOMAP_F_SHARED, 3 << 20},
      {32 * K, 8 * K, IOMAP_MAPPED, 0, 5 << 20},
  };
  struct want_ext {
    u64 logical, physical, length;
    u32 flags;
  };
  // The records without FIEMAP_EXTENT_LAST, which depends on where a walk stops and is added in
  // the comparison below. The delayed extent has no address and so reports physical 0.
  static const want_ext all[] = {
      {0, 1 << 20, 8 * K, FIEMAP_EXTENT_MERGED},
      {8 * K, 0, 4 * K, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN},
      {16 * K, 3 << 20, 8 * K, FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_SHARED},
      {32 * K, 5 << 20, 8 * K, 0},
  };
  struct fiemap_case {
    const char *what;
    u64 start, length;
    u32 max;
    u32 mapped;
    unsigned int first;  // index in `all` of the first reported extent
  };
  // Extents are reported whole: the walk from 9K to 25K yields the delayed extent from its start
  // at 8K, then the unwritten one. The latter carries the last flag although the file has a later
  // extent, as the flag marks the end of the walk. The hole case reports nothing.
  static const fiemap_case cases[] = {
      {"whole file, last flagged", 0, ~0ull, 8, 4, 0},
      {"the array fills up: no error", 0, ~0ull, 2, 2, 0},
      {"count only", 0, ~0ull, 0, 4, 0},
      {"from inside the delayed extent", 9 * K, 16 * K, 8, 2, 1},
      {"only the hole", 12 * K, 4 * K, 8, 0, 0},
  };
  unsigned long area = f.s.area(8 * sizeof(struct fiemap_extent));
  for (const auto &c : cases) {
    use_table(exts, 4);
    // Cleared so that records from the previous case cannot pass for new ones.
    memset(&f.s.at<struct fiemap_extent>(area), 0, 8 * sizeof(struct fiemap_extent));
    struct fiemap_extent_info info = {0, 0, c.max, (struct fiemap_extent __user *)area};
    // A length of ~0ull depends on fiemap_prep lowering it: iomap_fiemap casts the result to a
    // signed length, where -1 would walk nothing.
    int r = iomap_fiemap(f.inode, &info, c.start, c.length, &toy_ops);
    if (r) KT_FAIL(t, "%s: %d", c.what, r);
    if (info.fi_extents_mapped != c.mapped) KT_FAIL(t, "%s: %u extents", c.what, info.fi_extents_mapped);
    if (begin_flags != IOMAP_REPORT) KT_FAIL(t, "%s: request flags %#x", c.what, begin_flags);
    // A count-only request (max 0) writes no records to compare.
    for (u32 i = 0; c.max && i < c.mapped; i++) {
      const auto &got = f.s.at<struct fiemap_extent>(area + i * sizeof(struct fiemap_extent));
      const want_ext &w = all[c.first + i];
      // The walk's final extent is flagged, unless a full array stopped it.
      u32 flags = w.flags;
      // With room for 8, the fourth of 4 extents is flagged; with room for 2, the second is not.
      if (i == c.mapped - 1 && c.mapped < c.max) flags |= FIEMAP_EXTENT_LAST;
      if (got.fe_logical != w.logical || got.fe_physical != w.physical || got.fe_length != w.length ||
          got.fe_flags != flags)
        KT_FAIL(t, "%s: extent %u: %llu %llu %llu %#x", c.what, i, got.fe_logical, got.fe_physical,
                got.fe_length, got.fe_flags);
    }
  }
  // The inline tail of a small file.
  static const toy_ext tail[] = {{0, 4 * K, IOMAP_INLINE}};
  use_table(tail, 1);
  struct fiemap_extent_info info = {0, 0, 8, (struct fiemap_extent __user *)area};
  KT_EXPECT_EQ(t, iomap_fiemap(f.inode, &info, 0, ~0ull, &toy_ops), 0);
  // iomap_to_fiemap passes only the inline and last flags, so FIEMAP_EXTENT_NOT_ALIGNED is added
  // by fiemap_fill_next_extent. The hole after the extent does not take the last flag away from
  // it.
  KT_EXPECT_EQ(t, f.s.at<struct fiemap_extent>(area).fe_flags,
               FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST);
  KT_EXPECT_EQ(t, f.s.at<struct fiemap_extent>(area).fe_physical, 0ull);
}

void t_bmap(struct ktest *t) {
  toy_file f(t, "b", 40 * K);
  KT_ASSERT_TRUE(t, f);
  static const toy_ext exts[] = {{0, 8 * K, IOMAP_MAPPED, 0, 1 << 20}, {16 * K, 8 * K, IOMAP_UNWRITTEN, 0, 3 << 20}};
  // The address 1 << 20 is device block 256, and file block 1 gives (1M + 4K) >> 12 = 257. Block 2
  // is in the gap, 4 is unwritten and 9 lies past the last extent; all three give 0, the answer
  // for no mapped block.
  struct { u64 block, want; } cases[] = {{0, 256}, {1, 257}, {2, 0}, {4, 0}, {9, 0}};
  for (const auto &c : cases) {
    use_table(exts, 2);
    u64 got = iomap_bmap(f.inode->i_mapping, c.block, &toy_ops);
    if (got != c.want) KT_FAIL(t, "block %llu: %llu, expected %llu", c.block, got, c.want);
    // The block map asks with no flags, unlike the report and the seeks, which pass IOMAP_REPORT.
    if (begin_flags != 0) KT_FAIL(t, "block %llu: request flags %#x", c.block, begin_flags);
  }
}

// ---- seeking ------------------------------------------------------------------------------------

void t_seek(struct ktest *t) {
  // data 0-8K, hole 8-16K, unwritten 16-32K (a cached up-to-date page at
  // 20K, a cached stale one at 24K), data 32-36K; size 40K, so 36-40K is a hole.
  toy_file f(t, "s", 40 * K);
  KT_ASSERT_TRUE(t, f);
  static const toy_ext exts[] = {{0, 8 * K, IOMAP_MAPPED, 0, 1 << 20},
                                 {16 * K, 16 * K, IOMAP_UNWRITTEN, 0, 3 << 20},
                                 {32 * K, 4 * K, IOMAP_MAPPED, 0, 5 << 20}};
  // Index 5 is the page at 20K. It comes back locked and with a reference; both are given up
  // below, and the page stays in the cache for the seeks to find.
  struct page *cached = find_or_create_page(f.inode->i_mapping, 5, GFP_KERNEL);
  KT_ASSERT_TRUE(t, cached);
  SetPageUptodate(cached);
  unlock_page(cached);
  put_page(cached);
  // Never marked up to date, so page_cache_seek must treat it as a hole although it is cached.
  struct page *stale = find_or_create_page(f.inode->i_mapping, 6, GFP_KERNEL);
  KT_ASSERT_TRUE(t, stale);
  unlock_page(stale);
  put_page(stale);
  struct seek_case {
    bool hole;
    loff_t offset, want;
  };
  // Data from 8K skips the hole, enters the unwritten extent and finds the valid page at 20K. Data
  // from 24K rejects the stale page, finds no more pages and goes on to the mapped extent at 32K.
  // Data from 36K meets only the final hole and gives -ENXIO, as does an offset at the file size
  // or below zero. A seek that starts inside a match returns its own offset, as 17K and 21K show.
  static const seek_case cases[] = {
      {true, 0, 8 * K},         {true, 8 * K, 8 * K},      {true, 17 * K, 17 * K},  // no page at 16-20K
      {true, 20 * K, 24 * K},   {true, 33 * K, 36 * K},    {true, 40 * K, -ENXIO},  {true, -1, -ENXIO},
      {false, 0, 0},            {false, 8 * K, 20 * K},    {false, 21 * K, 21 * K}, {false, 24 * K, 32 * K},
      {false, 36 * K, -ENXIO},  {false, 40 * K, -ENXIO},
  };
  for (const auto &c : cases) {
    use_table(exts, 3);
    loff_t got = c.hole ? iomap_seek_hole(f.inode, c.offset, &toy_ops) : iomap_seek_data(f.inode, c.offset, &toy_ops);
    if (got != c.want) KT_FAIL(t, "seek %s from %lld: %lld, expected %lld", c.hole ? "hole" : "data", c.offset, got, c.want);
  }
  // A fully mapped file: the only hole is at its end.
  static const toy_ext full[] = {{0, 40 * K, IOMAP_MAPPED, 0, 1 << 20}};
  use_table(full, 1);
  // No step stores a target, so seek_walk reaches the end and the file size is returned.
  KT_EXPECT_EQ(t, iomap_seek_hole(f.inode, 4 * K, &toy_ops), (loff_t)(40 * K));
  // Drops the two pages cached above before the file goes away.
  truncate_inode_pages(f.inode->i_mapping, 0);
}

// ---- swap files ---------------------------------------------------------------------------------

void free_runs(struct swap_info *si) {
  // Each run is unlinked before it is freed, and the first is looked up afresh each time, so no
  // freed node is followed. An empty tree is fine.
  while (si->extents.node) {
    struct rb_tree_node *n = rb_first(&si->extents);
    rb_erase(n, &si->extents);
    kfree(rb_entry(n, struct swap_run, node));
  }
  // The next case compares this count with its own result, so it must start from zero.
  si->extent_count = 0;
}

void t_swapfile(struct ktest *t) {
  toy_file f(t, "w", 64 * K);
  KT_ASSERT_TRUE(t, f);
  // A made-up pointer that only has to differ from the real device: swapfile_actor compares it and
  // refuses the file.
  static struct bdev *const other = reinterpret_cast<struct bdev *>(0x1000);
  // The second extent starts on disk where the first ends, so the two merge into one run although
  // their types differ.
  static const toy_ext contiguous[] = {{0, 32 * K, IOMAP_MAPPED, 0, 1 << 20},
                                       {32 * K, 32 * K, IOMAP_UNWRITTEN, 0, (1 << 20) + 32 * K}};
  static const toy_ext two_runs[] = {{0, 16 * K, IOMAP_MAPPED, 0, 1 << 20},
                                     {16 * K, 48 * K, IOMAP_MAPPED, 0, 2 << 20}};
  // Device runs off page boundaries lose their partial pages: 1M+1K..1M+17K
  // holds device pages 257-259 whole, 2M+512..2M+48K+512 pages 513-523.
  static const toy_ext unaligned[] = {{0, 16 * K, IOMAP_MAPPED, 0, (1 << 20) + 1 * K},
                                      {16 * K, 48 * K, IOMAP_MAPPED, 0, (2 << 20) + 512}};
  static const toy_ext with_hole[] = {{0, 16 * K, IOMAP_MAPPED, 0, 1 << 20}, {32 * K, 32 * K, IOMAP_MAPPED, 0, 2 << 20}};
  static const toy_ext delayed[] = {{0, 64 * K, IOMAP_DELALLOC}};
  static const toy_ext in_line[] = {{0, 64 * K, IOMAP_INLINE}};
  static const toy_ext dirty[] = {{0, 64 * K, IOMAP_MAPPED, IOMAP_F_DIRTY, 1 << 20}};
  static const toy_ext shared[] = {{0, 64 * K, IOMAP_MAPPED, IOMAP_F_SHARED, 1 << 20}};
  static const toy_ext elsewhere[] = {{0, 32 * K, IOMAP_MAPPED, 0, 1 << 20},
                                      {32 * K, 32 * K, IOMAP_MAPPED, 0, 2 << 20, other}};
  // The case using this has a 4K file, so the run covers device bytes 1K to 5K. Rounded inward, it
  // starts and ends at page 1 and holds no whole page.
  static const toy_ext tiny[] = {{0, 64 * K, IOMAP_MAPPED, 0, 1 * K}};
  // Blocks allocated past the end of the file are not swap space.
  static const toy_ext beyond[] = {{0, 128 * K, IOMAP_MAPPED, 0, 1 << 20}};
  struct swap_case {
    const char *what;
    const toy_ext *exts;
    unsigned int n;
    loff_t size;
    int result;
    const char *message;
    u32 pages;
    u64 span;
  };
  // The span runs from the lowest to the highest device page, leaving out the header page at the
  // file's start. One run at 1M covers pages 256-271, so 1 + 271 - 257 = 15. Two runs end at page
  // 523, giving 1 + 523 - 257. The unaligned run loses page 256 as partial and 257 to the header,
  // so its span starts at 258. A size of 64K + 100 is rounded down to 16 pages.
  static const swap_case cases[] = {
      {"one device run", contiguous, 2, 64 * K, 1, nullptr, 16, 15},
      {"two runs", two_runs, 2, 64 * K, 2, nullptr, 16, 1 + 523 - 257},
      {"size not page-aligned", contiguous, 2, 64 * K + 100, 1, nullptr, 16, 15},
      {"partial pages dropped", unaligned, 2, 64 * K, 2, nullptr, 3 + 11, 1 + 523 - 258},
      {"extent past the end of file", beyond, 1, 64 * K, 1, nullptr, 16, 15},
      {"a hole", with_hole, 2, 64 * K, -EINVAL, "swapon: file has unallocated extents\n", 0, 0},
      {"delayed allocation", delayed, 1, 64 * K, -EINVAL, "swapon: file has unallocated extents\n", 0, 0},
      {"inline", in_line, 1, 64 * K, -EINVAL, "swapon: file is inline\n", 0, 0},
      {"uncommitted", dirty, 1, 64 * K, -EINVAL, "swapon: file is not committed\n", 0, 0},
      {"shared", shared, 1, 64 * K, -EINVAL, "swapon: file has shared extents\n", 0, 0},
      {"two devices", elsewhere, 2, 64 * K, -EINVAL, "swapon: file is on multiple devices\n", 0, 0},
      {"smaller than a page", tiny, 1, 4 * K, -EINVAL, "swapon: Cannot find a single usable page in file.\n", 0, 0},
  };
  // Zeroed, so it names no device and activation falls back to the superblock's, the one toy_begin
  // reports by default.
  struct swap_info *si = (struct swap_info *)kzalloc(sizeof(*si), GFP_KERNEL);
  KT_ASSERT_TRUE(t, si);
  for (const auto &c : cases) {
    use_table(c.exts, c.n);
    i_size_write(f.inode, c.size);
    // Cleared so that values left by an earlier case cannot satisfy the checks below.
    si->slot_limit = si->usable_pages = si->highest_bit = 0;
    u64 span = 0;
    ktest_capture_buffer<1024> cap;
    cap.start();
    int r = iomap_swapfile_activate(si, f.file, &span, &toy_ops);
    cap.stop();
    if (r != c.result) KT_FAIL(t, "%s: %d, expected %d", c.what, r, c.result);
    if (c.message && !cap.has(c.message)) KT_FAIL(t, "%s: no message \"%s\"", c.what, c.message);
    // Success returns the number of runs; a refusal is negative and leaves no totals to compare.
    if (r > 0) {
      // The slot limit counts the header page, while the usable pages and the highest slot number
      // are one less.
      if (si->slot_limit != c.pages || si->usable_pages != c.pages - 1 || si->highest_bit != c.pages - 1)
        KT_FAIL(t, "%s: %u pages, %u usable", c.what, si->slot_limit, si->usable_pages);
      if (span != c.span) KT_FAIL(t, "%s: span %llu, expected %llu", c.what, span, c.span);
      if (si->extent_count != (u32)r) KT_FAIL(t, "%s: %u runs in the area", c.what, si->extent_count);
    }
    // Runs also after a refusal, so each case starts with an empty area.
    free_runs(si);
  }
  kfree(si);
}

// A test runs only if it is listed here. The tests share the globals above, and each sets what it
// reads before walking, so their order does not matter.
const struct ktest_case iomap_cases[] = {
    KTEST_CASE(t_apply), KTEST_CASE(t_apply_source), KTEST_CASE(t_fiemap),
    KTEST_CASE(t_bmap),  KTEST_CASE(t_seek),         KTEST_CASE(t_swapfile),
    KTEST_CASE(t_apply_stale_extent),
};

} // namespace

KTEST_SUITE(iomap_walks, iomap_cases);
