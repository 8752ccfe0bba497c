// The node tree's arithmetic: slot counts of an inode taken from its block, paths of file block
// indexes at every boundary of the tree, node offsets that name direct nodes, the first block of
// each direct node, the skip over a missing subtree, NAT block addresses, and the node caches.
#include "../f2fs.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr u64 D = 923, A = 1018, I = 1018ull * 1018, DI = I * 1018;

struct path_case {
  u64 index;
  int level;
  u32 slot[4];
  u32 offset[4];
};

void t_path_boundaries(struct ktest *t) {
  const f2fs_node_geometry g = f2fs_make_node_geometry(0, 0, 0);
  static const path_case cases[] = {
      {0, 0, {0}, {0}},
      {922, 0, {922}, {0}},
      {923, 1, {924, 0}, {0, 1}},
      {923 + 1017, 1, {924, 1017}, {0, 1}},
      {1941, 1, {925, 0}, {0, 2}},
      {2959, 2, {926, 0, 0}, {0, 3, 4}},
      {2959 + A, 2, {926, 1, 0}, {0, 3, 5}},
      {2959 + I - 1, 2, {926, 1017, 1017}, {0, 3, 1021}},
      {2959 + I, 2, {927, 0, 0}, {0, 1022, 1023}},
      {2959 + 2 * I - 1, 2, {927, 1017, 1017}, {0, 1022, 2040}},
      {2959 + 2 * I, 3, {928, 0, 0, 0}, {0, 2041, 2042, 2043}},
      {2959 + 2 * I + A + 5, 3, {928, 0, 1, 5}, {0, 2041, 2042, 2044}},
      {2959 + 2 * I + I, 3, {928, 1, 0, 0}, {0, 2041, 2042 + 1019, 2043 + 1019}},
      {D + 2 * A + 2 * I + DI - 1, 3, {928, 1017, 1017, 1017}, {0, 2041, 2042 + 1019 * 1017, 2043 + 1019 * 1017 + 1017}},
      {D + 2 * A + 2 * I + DI, -E2BIG, {0}, {0}},
      {~0ull, -E2BIG, {0}, {0}},
  };
  for (const path_case &c : cases) {
    f2fs_node_path_result p;
    int level = f2fs_node_path(g, c.index, &p);
    bool ok = KT_EXPECT_EQ(t, level, c.level);
    for (int i = 0; ok && i <= level; i++)
      ok &= KT_EXPECT_EQ(t, p.slot[i], c.slot[i]) && KT_EXPECT_EQ(t, p.offset[i], c.offset[i]);
    if (!ok) ktest_note("index %llu", (unsigned long long)c.index);
  }
}

// Every direct node's first block, found from its offset, is the block whose path ends in slot 0
// of that node; the indirect offsets are not direct nodes.
void t_first_block_of_each_dnode(struct ktest *t) {
  static const struct { u32 extra, xattr, log_cluster; } geos[] = {{0, 0, 0}, {36, 50, 0}, {24, 0, 2}};
  for (const auto &ge : geos) {
    const f2fs_node_geometry g = f2fs_make_node_geometry(ge.extra, ge.xattr, ge.log_cluster);
    const u64 a = g.addrs_per_block, d = g.addrs_per_inode, ind = a * 1018;
    const u64 starts[] = {d, d + a, d + 2 * a, d + 2 * a + 7 * a, d + 2 * a + ind, d + 2 * a + ind + 1017 * a,
                          d + 2 * a + 2 * ind, d + 2 * a + 2 * ind + 3 * ind + 9 * a,
                          d + 2 * a + 2 * ind + 1017 * ind + 1017 * a};
    for (u64 s : starts) {
      f2fs_node_path_result p;
      int level = f2fs_node_path(g, s, &p);
      KT_ASSERT_GE(t, level, 1);
      u32 ofs = p.offset[level];
      bool ok = KT_EXPECT_EQ(t, p.slot[level], 0u) && KT_EXPECT_TRUE(t, f2fs_is_dnode_offset(ofs)) &&
                KT_EXPECT_EQ(t, f2fs_dnode_first_block_index(ofs, g), s);
      for (int i = 1; i < level; i++) ok &= KT_EXPECT_FALSE(t, f2fs_is_dnode_offset(p.offset[i]));
      if (!ok) ktest_note("geometry %u/%u index %llu", g.addrs_per_inode, g.addrs_per_block, (unsigned long long)s);
    }
    KT_EXPECT_EQ(t, f2fs_dnode_first_block_index(0, g), 0ull);
    // Offsets of indirect nodes (a damaged footer's) stay inside the file: the divisions truncate
    // towards zero rather than wrapping.
    KT_EXPECT_EQ(t, f2fs_dnode_first_block_index(3, g), a + d);
    KT_EXPECT_EQ(t, f2fs_dnode_first_block_index(2041, g), 2036 * a + d);
    KT_EXPECT_EQ(t, f2fs_dnode_first_block_index(2042, g), 2037 * a + d);
  }
  KT_EXPECT_TRUE(t, f2fs_is_dnode_offset(XATTR_NODE_OFFSET));
  KT_EXPECT_TRUE(t, f2fs_is_dnode_offset(2043));
  KT_EXPECT_FALSE(t, f2fs_is_dnode_offset(2042 + 1019 * 5));
}

void t_geometry_of_inode_block(struct ktest *t) {
  f2fs_disk_super sb;
  memset(&sb, 0, sizeof(sb));
  f2fs_instance fs;
  memset(&fs, 0, sizeof(fs));
  fs.super_record = &sb;
  auto *blk = (f2fs_disk_node_block *)kzalloc(sizeof(f2fs_disk_node_block), GFP_KERNEL);
  KT_ASSERT_TRUE(t, blk != nullptr);
  static const struct {
    u32 features;
    u8 flags;
    u16 extra, xattr_size;
    u16 mode;
    u32 file_flags;
    u8 log_cluster;
    u32 per_inode, per_block, first;
  } cases[] = {
      {0, 0, 0, 0, 0100644, 0, 0, 923, 1018, 0},
      {0, INLINE_XATTR, 0, 0, 0100644, 0, 0, 873, 1018, 0},
      {0, INLINE_DENTRY, 0, 0, 0040755, 0, 0, 873, 1018, 0},
      // Without the extra-attribute flag the stored sizes are not read.
      {FEAT_FLEXIBLE_INLINE_XATTR, INLINE_XATTR, 36, 10, 0100644, 0, 0, 873, 1018, 0},
      {FEAT_FLEXIBLE_INLINE_XATTR, EXTRA_ATTR | INLINE_XATTR, 36, 10, 0100644, 0, 0, 904, 1018, 9},
      {FEAT_FLEXIBLE_INLINE_XATTR, EXTRA_ATTR, 36, 10, 0100644, 0, 0, 914, 1018, 9},
      {0, EXTRA_ATTR | INLINE_XATTR, 36, 10, 0100644, 0, 0, 864, 1018, 9},
      {FEAT_COMPRESSION, EXTRA_ATTR, 36, 0, 0100644, FILE_COMPRESSED_FL, 2, 912, 1016, 9},
      {FEAT_COMPRESSION, EXTRA_ATTR, 36, 0, 0040755, FILE_COMPRESSED_FL, 2, 914, 1018, 9},
      {FEAT_COMPRESSION, EXTRA_ATTR, 36, 0, 0100644, 0, 2, 914, 1018, 9},
      // A damaged inode claiming more room than its address area has no usable slot.
      {FEAT_FLEXIBLE_INLINE_XATTR, EXTRA_ATTR | INLINE_XATTR, 36, 60000, 0100644, 0, 0, 0, 1018, 9},
  };
  for (const auto &c : cases) {
    memset(blk, 0, sizeof(*blk));
    sb.features = c.features;
    blk->inode.inline_flags = c.flags;
    blk->inode.mode = c.mode;
    blk->inode.file_flags = c.file_flags;
    blk->inode.extra.i_extra_isize = c.extra;
    blk->inode.extra.i_inline_xattr_size = c.xattr_size;
    blk->inode.extra.log_cluster_size = c.log_cluster;
    f2fs_node_geometry g = f2fs_node_geometry_of_block(&fs, blk);
    if (!(KT_EXPECT_EQ(t, g.addrs_per_inode, c.per_inode) && KT_EXPECT_EQ(t, g.addrs_per_block, c.per_block) &&
          KT_EXPECT_EQ(t, g.first_slot, c.first)))
      ktest_note("features %x flags %x", c.features, c.flags);
  }
  // Slot 0 of an inode with extra attributes is the word after them; slots past the area read as empty.
  blk->inode.addr[9] = 0x1234;
  blk->inode.addr[922] = 0x5678;
  f2fs_node_geometry g = f2fs_make_node_geometry(36, 0, 0);
  KT_EXPECT_EQ(t, f2fs_node_slot_address(blk, true, g, 0), 0x1234u);
  KT_EXPECT_EQ(t, f2fs_node_slot_address(blk, true, g, 913), 0x5678u);
  KT_EXPECT_EQ(t, f2fs_node_slot_address(blk, true, g, 914), NULL_ADDR);
  blk->addr[1017] = 77;
  KT_EXPECT_EQ(t, f2fs_node_slot_address(blk, false, g, 1017), 77u);
  KT_EXPECT_EQ(t, f2fs_node_slot_address(blk, false, g, 1018), NULL_ADDR);
  kfree(blk);
}

void t_next_offset_after_miss(struct ktest *t) {
  const f2fs_node_geometry g = f2fs_make_node_geometry(0, 0, 0);
  static const struct { u64 index; u32 max_level, cur_level; u64 next; } cases[] = {
      {5, 0, 0, 6},
      {923 + 4, 1, 1, 923 + A},
      {923 + A + 1, 1, 1, 923 + 2 * A},
      {2959 + 3, 2, 2, 2959 + A},
      {2959 + 3, 2, 1, 2959 + I},           // the whole indirect node is missing
      {2959 + I + A + 2, 2, 1, 2959 + 2 * I},
      {2959 + 2 * I + 5, 3, 1, 2959 + 2 * I + DI},
      {2959 + 2 * I + I + 5, 3, 2, 2959 + 2 * I + 2 * I},
      {2959 + 2 * I + A + 5, 3, 3, 2959 + 2 * I + 2 * A},
  };
  for (const auto &c : cases)
    if (!KT_EXPECT_EQ(t, f2fs_next_dnode_page_offset(g, c.index, c.max_level, c.cur_level), c.next))
      ktest_note("index %llu", (unsigned long long)c.index);
}

// NAT blocks: a node id's block and entry, the segment pairs of the two copies chosen by the
// bitmap (counted from each byte's top bit), and the range of valid node ids.
void t_nat_addresses_and_range(struct ktest *t) {
  f2fs_disk_super sb;
  memset(&sb, 0, sizeof(sb));
  f2fs_instance fs;
  memset(&fs, 0, sizeof(fs));
  fs.super_record = &sb;
  fs.root_ino = 3;
  static u8 bitmap[128];
  memset(bitmap, 0, sizeof(bitmap));
  bitmap[0] = 0x40;   // block 1 in copy 1
  bitmap[64] = 0x80;  // block 512 in copy 1
  f2fs_node_manager nm;
  memset(&nm, 0, sizeof(nm));
  nm.nat_blkaddr = 2560;
  nm.nat_block_count = 1024;
  nm.nid_limit = 1024 * NAT_ENTRY_PER_BLOCK;
  nm.nat_copy_bitmap = bitmap;
  fs.nm = &nm;
  static const struct { u32 nid, block, address; } cases[] = {
      {3, 0, 2560},
      {454, 0, 2560},
      {455, 1, 2560 + 1 + 512},
      {2 * 455, 2, 2562},
      {511 * 455, 511, 2560 + 511},
      {512 * 455, 512, 2560 + 1536},
      {513 * 455 + 7, 513, 2560 + 1024 + 1},
  };
  for (const auto &c : cases)
    if (!(KT_EXPECT_EQ(t, c.nid / NAT_ENTRY_PER_BLOCK, c.block) &&
          KT_EXPECT_EQ(t, f2fs_nat_block_address(&nm, c.block), c.address)))
      ktest_note("nid %u", c.nid);
  static const struct { u32 nid; int err; } range[] = {
      {0, -EUCLEAN}, {1, -EUCLEAN}, {2, -EUCLEAN}, {3, 0}, {1024 * 455 - 1, 0}, {1024 * 455, -EUCLEAN}, {~0u, -EUCLEAN},
  };
  for (const auto &c : range) {
    fs.state_flags = 0;
    if (!(KT_EXPECT_EQ(t, f2fs_check_nid_range(&fs, c.nid), c.err) &&
          KT_EXPECT_EQ(t, f2fs_is_state(&fs, SBI_NEED_FSCK), c.err != 0)))
      ktest_note("nid %u", c.nid);
  }
}

// The consistency rules of an inode record read from disk: each refusal is -117 with its message and
// need-fsck; the limits themselves pass.
void t_inode_record_checks(struct ktest *t) {
  f2fs_disk_super sb;
  memset(&sb, 0, sizeof(sb));
  f2fs_instance fs;
  memset(&fs, 0, sizeof(fs));
  fs.super_record = &sb;
  strcpy(fs.devname, "node");
  auto *blk = (f2fs_disk_node_block *)kzalloc(sizeof(f2fs_disk_node_block), GFP_KERNEL);
  KT_ASSERT_TRUE(t, blk != nullptr);
  static ktest_capture_buffer<1024> log;
  constexpr u32 EXTRA = FEAT_EXTRA_ATTR, FLEX = FEAT_EXTRA_ATTR | FEAT_FLEXIBLE_INLINE_XATTR;
  constexpr u16 DIR = 0040755, REG = 0100644;
  static const struct {
    u32 features;
    u8 flags;
    u16 extra, xattr_size;
    u64 i_blocks;
    u16 mode;
    u8 advise;
    int err;
    const char *msg;
  } cases[] = {
      {0, 0, 0, 0, 1, DIR, 0, 0, nullptr},
      {0, 0, 0, 0, 0, DIR, 0, -EUCLEAN, "corrupted inode i_blocks i_ino=5 iblocks=0, run fsck to fix."},
      // With the flexible_inline_xattr feature every inode carries extra attributes.
      {FLEX, 0, 0, 0, 1, DIR, 0, -EUCLEAN, "sanity_check_inode: corrupted inode ino=5, run fsck to fix."},
      {FLEX, INLINE_XATTR, 0, 0, 1, DIR, 0, -EUCLEAN, "corrupted inode ino=5, run fsck to fix."},
      {FLEX, EXTRA_ATTR, 36, 0, 1, DIR, 0, 0, nullptr},
      {0, EXTRA_ATTR, 36, 0, 1, DIR, 0, -EUCLEAN, "inode (ino=5) is with extra_attr, but extra_attr feature is off"},
      {EXTRA, EXTRA_ATTR, 36, 0, 1, DIR, 0, 0, nullptr},
      {EXTRA, EXTRA_ATTR, 38, 0, 1, DIR, 0, -EUCLEAN, "has corrupted i_extra_isize: 38, max: 36"},
      {EXTRA, EXTRA_ATTR, 40, 0, 1, DIR, 0, -EUCLEAN, "has corrupted i_extra_isize: 40, max: 36"},
      {FLEX, EXTRA_ATTR | INLINE_XATTR, 36, 903, 1, DIR, 0, 0, nullptr},
      {FLEX, EXTRA_ATTR | INLINE_XATTR, 36, 904, 1, DIR, 0, -EUCLEAN, "has corrupted i_inline_xattr_size: 904, max: 903"},
      {FLEX, EXTRA_ATTR | INLINE_XATTR, 36, 0, 1, DIR, 0, -EUCLEAN, "has corrupted i_inline_xattr_size: 0, max: 903"},
      // Inline data: regular files and links only, and no regular file that needs work after reading.
      {0, INLINE_DATA, 0, 0, 1, REG, 0, 0, nullptr},
      {0, INLINE_DATA, 0, 0, 1, DIR, 0, -EUCLEAN, "inode (ino=5, mode=16877) should not have inline_data"},
      {0, INLINE_DATA, 0, 0, 1, REG, 0x04, -EUCLEAN, "inode (ino=5, mode=33188) should not have inline_data"},
      {0, INLINE_DATA, 0, 0, 1, REG, 0x40, -EUCLEAN, "inode (ino=5, mode=33188) should not have inline_data"},
      {0, INLINE_DENTRY, 0, 0, 1, REG, 0, -EUCLEAN, "inode (ino=5, mode=33188) should not have inline_dentry"},
  };
  for (const auto &c : cases) {
    memset(blk, 0, sizeof(*blk));
    sb.features = c.features;
    fs.state_flags = 0;
    blk->footer.ino = blk->footer.nid = 5;
    blk->inode.mode = c.mode;
    blk->inode.advise = c.advise;
    blk->inode.i_blocks = c.i_blocks;
    blk->inode.inline_flags = c.flags;
    blk->inode.extra.i_extra_isize = c.extra;
    blk->inode.extra.i_inline_xattr_size = c.xattr_size;
    log.start();
    const int err = f2fs_sanity_check_inode(&fs, blk);
    log.stop();
    bool ok = KT_EXPECT_EQ(t, err, c.err) && KT_EXPECT_EQ(t, f2fs_is_state(&fs, SBI_NEED_FSCK), c.err != 0);
    if (c.msg) ok &= KT_EXPECT_TRUE(t, log.has(c.msg));
    if (!ok) ktest_note("features %x flags %x extra %u xattr %u:\n%s", c.features, c.flags, c.extra, c.xattr_size, log.buf);
  }
  kfree(blk);
}

// The node manager's caches: made at start-up, destroyed by the registration's undo path (twice is
// harmless), and made again for a new registration.
void t_node_caches(struct ktest *t) {
  KT_EXPECT_TRUE(t, f2fs_nat_entry_cache && f2fs_free_nid_cache && f2fs_nat_entry_set_cache &&
                        f2fs_fsync_node_entry_cache);
  f2fs_destroy_node_caches();
  KT_EXPECT_TRUE(t, !f2fs_nat_entry_cache && !f2fs_free_nid_cache && !f2fs_nat_entry_set_cache &&
                        !f2fs_fsync_node_entry_cache);
  f2fs_destroy_node_caches();
  KT_ASSERT_EQ(t, f2fs_create_node_caches(), 0);
  struct kmem_cache *caches[] = {f2fs_nat_entry_cache, f2fs_free_nid_cache, f2fs_nat_entry_set_cache,
                                 f2fs_fsync_node_entry_cache};
  for (struct kmem_cache *c : caches) {
    void *obj = c ? kmem_cache_alloc(c, GFP_KERNEL) : nullptr;
    KT_EXPECT_TRUE(t, obj != nullptr);
    if (obj) kmem_cache_free(c, obj);
  }
}

const struct ktest_case f2fs_node_cases[] = {
    KTEST_CASE(t_path_boundaries),
    KTEST_CASE(t_first_block_of_each_dnode),
    KTEST_CASE(t_geometry_of_inode_block),
    KTEST_CASE(t_next_offset_after_miss),
    KTEST_CASE(t_nat_addresses_and_range),
    KTEST_CASE(t_inode_record_checks),
    KTEST_CASE(t_node_caches),
};

}  // namespace

KTEST_SUITE(f2fs_node, f2fs_node_cases);
