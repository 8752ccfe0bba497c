// ext4 extent trees and block mapping on a host-made image (mkfs.ext4 -d
// and debugfs fallocate; tools/make-ext4-images.py) on an IDE disk: every
// data block names its logical block, so a mapping is checked by reading
// the disk block it gives.  The node checks run on nodes built here inside
// the root of a real inode (saved and put back around each case).
#include "../ext4.h"
#include "nolvo/buffer_head.h"
#include "nolvo/drop_caches.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fiemap.h"
#include "nolvo/fs_super.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/namei_dir.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "../../tests/toyfs.h"
#include "ext4_test_image.h"

namespace {

using namespace ext4_image;
ktest_capture_buffer<8192> log;

// ---- node checks --------------------------------------------------------------------------------------

struct ext4_disk_extent ext(u32 lblk, u16 len, u64 pblk) {
  struct ext4_disk_extent e = {};
  e.ee_block = lblk;
  e.ee_len = len;
  e.ee_pblk_lo = (u32)pblk;
  e.ee_pblk_hi = (u16)(pblk >> 32);
  return e;
}
struct ext4_disk_extent_index idx(u32 lblk, u64 child) {
  struct ext4_disk_extent_index i = {};
  i.ei_block = lblk;
  i.ei_child_lo = (u32)child;
  i.ei_child_hi = (u16)(child >> 32);
  return i;
}

enum class node : u8 { root, block };
enum : u8 { LEAF_OK, LEAF_TOUCH, LEAF_OVERLAP, LEAF_ZERO_LEN, LEAF_WRAP, LEAF_SYSZONE, LEAF_FIRST, INDEX_OK,
            INDEX_EQUAL };

// Each of the nine checks in order, and their passing neighbours.
void t_header_checks(struct ktest *t) {
  struct mount *m = mount_maps(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *inode = file_inode_named(t, sb, "sparse");
  if (!inode) return unmount_maps(m);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  u32 saved[EXT4_N_BLOCKS];
  memcpy(saved, ei->i_block_area, sizeof(saved));
  u8 *block = (u8 *)kzalloc(sb->s_blocksize, GFP_KERNEL);
  KT_ASSERT_TRUE(t, block != nullptr);
  const unsigned int cap = (unsigned int)(sb->s_blocksize - 12) / 12;
  // A data block of the file: a valid physical place.
  const u64 data = ext4_ext_pblock(EXT_FIRST_EXTENT(ext4_ext_root_header(inode)));
  static const struct {
    node where;
    u16 magic, entries, max, depth;  // max 0xFFFF: the node's capacity; 0xFFFE: capacity + 1
    int expect_depth;
    u8 body;
    bool bad_crc;
    int err;
    const char *why;
    bool pblk_of_second;  // the report names the second entry's physical start
    unsigned int max_shown;  // 0xFFFF: the capacity
  } cases[] = {
      {node::root, 0xF30A, 1, 4, 0, 0, LEAF_OK, false, 0, nullptr, false, 0},
      {node::root, 0x1234, 1, 4, 0, 0, LEAF_OK, false, -EFSCORRUPTED, "invalid magic", false, 0},
      {node::root, 0xF30A, 1, 4, 1, 0, LEAF_OK, false, -EFSCORRUPTED, "unexpected eh_depth", false, 0},
      {node::root, 0xF30A, 0, 0, 0, 0, LEAF_OK, false, -EFSCORRUPTED, "invalid eh_max", false, 0},
      {node::root, 0xF30A, 1, 5, 0, 0, LEAF_OK, false, -EFSCORRUPTED, "too large eh_max", false, 4},
      {node::block, 0xF30A, 1, 0xFFFF, 0, 0, LEAF_OK, false, 0, nullptr, false, 0},
      {node::block, 0xF30A, 1, 0xFFFE, 0, 0, LEAF_OK, false, -EFSCORRUPTED, "too large eh_max", false, 0xFFFF},
      {node::root, 0xF30A, 3, 2, 0, 0, LEAF_OK, false, -EFSCORRUPTED, "invalid eh_entries", false, 4},
      {node::root, 0xF30A, 0, 4, 1, 1, INDEX_OK, false, -EFSCORRUPTED, "eh_entries is 0 but eh_depth is > 0", false,
       4},
      {node::root, 0xF30A, 0, 4, 0, 0, LEAF_OK, false, 0, nullptr, false, 0},
      {node::root, 0xF30A, 2, 4, 0, 0, LEAF_TOUCH, false, 0, nullptr, false, 0},
      {node::root, 0xF30A, 2, 4, 0, 0, LEAF_OVERLAP, false, -EFSCORRUPTED, "invalid extent entries", true, 4},
      {node::root, 0xF30A, 1, 4, 0, 0, LEAF_ZERO_LEN, false, -EFSCORRUPTED, "invalid extent entries", false, 4},
      {node::root, 0xF30A, 1, 4, 0, 0, LEAF_WRAP, false, -EFSCORRUPTED, "invalid extent entries", false, 4},
      {node::root, 0xF30A, 1, 4, 0, 0, LEAF_SYSZONE, false, -EFSCORRUPTED, "invalid extent entries", false, 4},
      {node::root, 0xF30A, 1, 4, 0, 0, LEAF_FIRST, false, 0, nullptr, false, 0},
      {node::block, 0xF30A, 1, 0xFFFF, 0, 0, LEAF_FIRST, false, -EFSCORRUPTED, "invalid extent entries", false,
       0xFFFF},
      {node::root, 0xF30A, 2, 4, 1, 1, INDEX_OK, false, 0, nullptr, false, 0},
      {node::root, 0xF30A, 2, 4, 1, 1, INDEX_EQUAL, false, -EFSCORRUPTED, "invalid extent entries", true, 4},
      {node::root, 0xF30A, 1, 4, 33, 33, INDEX_OK, false, -EFSCORRUPTED, "too large eh_depth", false, 4},
      {node::root, 0xF30A, 1, 4, 32, 32, INDEX_OK, false, 0, nullptr, false, 0},
      {node::block, 0xF30A, 1, 0xFFFF, 0, 0, LEAF_OK, true, -EFSBADCRC, "extent tree corrupted", false, 0xFFFF},
  };
  for (const auto &c : cases) {
    memcpy(ei->i_block_area, saved, sizeof(saved));
    memset(block, 0, sb->s_blocksize);
    auto *eh = c.where == node::root ? ext4_ext_root_header(inode) : (struct ext4_disk_extent_header *)block;
    if (c.where == node::root) memset(ei->i_block_area, 0, sizeof(ei->i_block_area));
    // A block node is checked below a root of depth 1.
    if (c.where == node::block) ext4_ext_root_header(inode)->eh_depth = 1;
    eh->eh_magic = c.magic;
    eh->eh_entries = c.entries;
    eh->eh_max = c.max == 0xFFFF ? (u16)cap : c.max == 0xFFFE ? (u16)(cap + 1) : c.max;
    eh->eh_depth = c.depth;
    auto *ex = EXT_FIRST_EXTENT(eh);
    auto *ix = EXT_FIRST_INDEX(eh);
    u32 first_lblk = 10;
    switch (c.body) {
      case LEAF_OK: ex[0] = ext(10, 4, data); break;
      case LEAF_TOUCH: ex[0] = ext(10, 10, data); ex[1] = ext(20, 5, data + 10); break;
      case LEAF_OVERLAP: ex[0] = ext(10, 10, data); ex[1] = ext(19, 5, data + 10); break;
      case LEAF_ZERO_LEN: ex[0] = ext(10, 0, data); break;
      case LEAF_WRAP: ex[0] = ext(0xFFFFFFFE, 3, data); break;
      case LEAF_SYSZONE: ex[0] = ext(10, 4, 1); break;
      case LEAF_FIRST: ex[0] = ext(11, 4, data); break;
      case INDEX_OK: ix[0] = idx(0, data); ix[1] = idx(40, data + 1); break;
      case INDEX_EQUAL: ix[0] = idx(40, data); ix[1] = idx(40, data + 1); break;
    }
    u64 node_block = c.where == node::root ? 0 : data;
    if (c.where == node::block && ext4_has_metadata_csum(sb)) {
      auto *tail = (struct ext4_disk_extent_tail *)(block + 12 + 12 * eh->eh_max);
      tail->et_crc = ext4_chksum(EXT4_SB(sb), ei->i_checksum_seed, block, 12 + 12 * eh->eh_max);
      if (c.bad_crc) tail->et_crc ^= 1;
    }
    log.start();
    int err = ext4_ext_check_header(inode, eh, c.expect_depth, node_block, first_lblk, "t_header_checks", 1);
    log.stop();
    KT_EXPECT_EQ(t, err, c.err);
    if (!c.why) {
      KT_EXPECT_FALSE(t, log.has("bad header/extent"));
      continue;
    }
    unsigned int shown = c.max_shown == 0xFFFF ? cap : c.max_shown;
    u64 pblk = c.pblk_of_second ? (c.body == INDEX_EQUAL ? ext4_idx_pblock(&ix[1]) : ext4_ext_pblock(&ex[1]))
                                : node_block;
    char msg[160];
    snprintf(msg, sizeof(msg),
             "t_header_checks:1: inode #%lu: comm %s: pblk %llu bad header/extent: %s - magic %x, entries %u, max "
             "%u(%u), depth %u(%u)",
             inode->i_ino, current_task->comm, (unsigned long long)pblk, c.why, eh->eh_magic, eh->eh_entries,
             eh->eh_max, shown, eh->eh_depth, (unsigned int)c.expect_depth);
    if (!KT_EXPECT_TRUE(t, log.has(msg))) KT_FAIL(t, "wanted: %s", msg);
  }
  // The root's depth limit is the lookup's: 6 passes the node check, not the lookup.
  memset(ei->i_block_area, 0, sizeof(ei->i_block_area));
  auto *root = ext4_ext_root_header(inode);
  *root = {EXT4_EXT_MAGIC, 1, 4, 6, 0};
  EXT_FIRST_INDEX(root)[0] = idx(0, data);
  KT_EXPECT_EQ(t, ext4_ext_check_inode(inode), 0);
  log.start();
  struct ext4_extent_path *path = ext4_find_extent(inode, 0, nullptr, 0);
  log.stop();
  KT_EXPECT_EQ(t, PTR_ERR(path), (long)-EFSCORRUPTED);
  KT_EXPECT_TRUE(t, log.has("ext4_find_extent:") && log.has("inode has invalid extent depth: 6"));
  // An empty root leaf: a path of two elements, nothing chosen.
  *root = {EXT4_EXT_MAGIC, 0, 4, 0, 0};
  path = ext4_find_extent(inode, 5, nullptr, 0);
  if (KT_EXPECT_FALSE(t, IS_ERR(path))) {
    KT_EXPECT_EQ(t, path[0].p_max_height, 1u);
    KT_EXPECT_TRUE(t, path[0].p_ext == nullptr);
    KT_EXPECT_EQ(t, ext4_ext_next_allocated_lblk(path), 0xFFFFFFFFu);
    ext4_ext_path_release(path);
    kfree(path);
  }
  memcpy(ei->i_block_area, saved, sizeof(saved));
  ext4_es_drop_range(inode, 0, 0xFFFFFFFF);
  kfree(block);
  iput(inode);
  unmount_maps(m);
}

void t_extent_lengths(struct ktest *t) {
  static const struct {
    u16 stored;
    bool unwritten;
    unsigned int len;
  } cases[] = {{1, false, 1}, {32767, false, 32767}, {32768, false, 32768}, {32769, true, 1}, {65535, true, 32767}};
  for (const auto &c : cases) {
    struct ext4_disk_extent e = ext(0, c.stored, 0);
    KT_EXPECT_EQ(t, ext4_ext_is_unwritten(&e), c.unwritten);
    KT_EXPECT_EQ(t, ext4_ext_get_actual_len(&e), c.len);
  }
}

// ---- mapping --------------------------------------------------------------------------------------------

struct map_case {
  const char *file;
  u32 lblk, len;
  int result;
  u32 flags, out_len;
};
const struct map_case map_cases[] = {
    // sparse: [0,4) [10,13) [20,21), 30 blocks
    {"sparse", 0, 4, 4, EXT4_MAP_MAPPED, 4},
    {"sparse", 1, 10, 3, EXT4_MAP_MAPPED, 3},  // cut at the extent's end
    {"sparse", 4, 3, 0, 0, 3},
    {"sparse", 4, 100, 0, 0, 6},  // the hole up to the next extent
    {"sparse", 12, 5, 1, EXT4_MAP_MAPPED, 1},
    {"sparse", 13, 100, 0, 0, 7},
    {"sparse", 20, 1, 1, EXT4_MAP_MAPPED, 1},
    {"sparse", 21, 0xFFFFFFFF, 0, 0, 0x7FFFFFFF},  // the request is cut first
    {"sparse", 0xFFFFFFFF, 1, -EFSCORRUPTED, 0, 1},
    // unw: written [0,4), unwritten [4,12), 16 blocks
    {"unw", 2, 10, 2, EXT4_MAP_MAPPED, 2},
    {"unw", 4, 100, 8, EXT4_MAP_UNWRITTEN, 8},
    {"unw", 9, 2, 2, EXT4_MAP_UNWRITTEN, 2},
    {"unw", 12, 4, 0, 0, 4},
    // frag: one block at every even block below 800, in a tree of depth 2
    {"frag", 0, 2, 1, EXT4_MAP_MAPPED, 1},
    {"frag", 1, 1, 0, 0, 1},
    {"frag", 164, 9, 1, EXT4_MAP_MAPPED, 1},
    {"frag", 166, 1, 1, EXT4_MAP_MAPPED, 1},
    {"frag", 500, 3, 1, EXT4_MAP_MAPPED, 1},
    {"frag", 798, 5, 1, EXT4_MAP_MAPPED, 1},
    {"frag", 799, 10, 0, 0, 10},
};

void run_map_cases(struct ktest *t, struct super_block *sb, const char *pass) {
  for (const auto &c : map_cases) {
    struct inode *inode = file_inode_named(t, sb, c.file);
    if (!inode) continue;
    struct ext4_map_request map = {};
    map.m_lblock = c.lblk;
    map.m_len = c.len;
    map.m_flags = EXT4_MAP_NEW;  // cleared on entry
    int result = ext4_map_blocks(nullptr, inode, &map, 0);
    bool ok = KT_EXPECT_EQ(t, result, c.result);
    ok &= KT_EXPECT_EQ(t, map.m_flags, c.flags);
    ok &= KT_EXPECT_EQ(t, map.m_len, c.out_len);
    if (result > 0 && (c.flags & EXT4_MAP_MAPPED))
      for (u32 i = 0; i < map.m_len; i++) ok &= KT_EXPECT_TRUE(t, block_says(sb, map.m_pblock + i, c.lblk + i));
    if (result == 0) ok &= KT_EXPECT_EQ(t, map.m_pblock, 0ull);
    if (!ok) KT_FAIL(t, "%s pass: %s block %u length %u", pass, c.file, c.lblk, c.len);
    iput(inode);
  }
}

void t_map_blocks(struct ktest *t) {
  struct mount *m = mount_maps(t);
  if (!m) return;
  run_map_cases(t, m->mnt_sb, "tree");
  // The same answers again, now that the lookups fed the cache.
  run_map_cases(t, m->mnt_sb, "cached");
  // Whatever the answer's source, blocks inside the metadata zone are refused.
  struct inode *inode = file_inode_named(t, m->mnt_sb, "sparse");
  if (inode) {
    ext4_es_insert_extent(inode, 0, 4, 1, EXT4_ES_WRITTEN);
    struct ext4_map_request map = {};
    map.m_len = 4;
    log.start();
    KT_EXPECT_EQ(t, ext4_map_blocks(nullptr, inode, &map, 0), -EFSCORRUPTED);
    log.stop();
    KT_EXPECT_TRUE(t, log.has("ext4_map_blocks:") && log.has("block 1: comm ") &&
                          log.has("lblock 0 mapped to illegal pblock 1 (length 4)"));
    ext4_es_forget_inode(inode);
    iput(inode);
  }
  unmount_maps(m);
}

// Buffers of blocks: mapped blocks read, holes are none.
void t_bread(struct ktest *t) {
  struct mount *m = mount_maps(t);
  if (!m) return;
  struct inode *inode = file_inode_named(t, m->mnt_sb, "sparse");
  if (!inode) return unmount_maps(m);
  static const struct {
    u32 lblk;
    bool hole;
  } cases[] = {{0, false}, {3, false}, {4, true}, {11, false}, {25, true}};
  for (const auto &c : cases) {
    struct buffer_head *bh = ext4_bread(nullptr, inode, c.lblk, 0);
    if (c.hole) {
      KT_EXPECT_TRUE(t, bh == nullptr);
      continue;
    }
    if (!KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(bh))) continue;
    char want[16];
    snprintf(want, sizeof(want), "blk %08u ", c.lblk);
    KT_EXPECT_TRUE(t, buffer_uptodate(bh) && !memcmp(bh->b_bytes, want, 13));
    brelse(bh);
  }
  struct buffer_head *bhs[6];
  KT_EXPECT_EQ(t, ext4_read_inode_blocks(inode, 2, 6, true, bhs), 0);
  for (unsigned int i = 0; i < 6; i++) {
    KT_EXPECT_EQ(t, bhs[i] == nullptr, i >= 2);  // blocks 4-7 are a hole
    brelse(bhs[i]);
  }
  // A failing second block (its cached mapping lies in the metadata zone):
  // the first buffer goes back, and the slots past the failure, which still
  // hold what the caller left there, are cleared without being released.
  struct buffer_head *first = ext4_bread(nullptr, inode, 0, 0);
  if (KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(first))) {
    int refs = atomic_read(&first->b_refs);
    struct buffer_head stale = {};
    atomic_set(&stale.b_refs, 1);
    for (auto &slot : bhs) slot = &stale;
    ext4_es_insert_extent(inode, 1, 1, 1, EXT4_ES_WRITTEN);
    log.start();
    KT_EXPECT_EQ(t, ext4_read_inode_blocks(inode, 0, 4, true, bhs), -EFSCORRUPTED);
    log.stop();
    KT_EXPECT_TRUE(t, log.has("lblock 1 mapped to illegal pblock 1 (length 1)"));
    for (unsigned int i = 0; i < 4; i++) KT_EXPECT_TRUE(t, bhs[i] == nullptr);
    KT_EXPECT_TRUE(t, bhs[4] == &stale && bhs[5] == &stale);
    KT_EXPECT_EQ(t, atomic_read(&stale.b_refs), 1);
    KT_EXPECT_EQ(t, atomic_read(&first->b_refs), refs);
    ext4_es_forget_inode(inode);
    brelse(first);
  }
  iput(inode);
  unmount_maps(m);
}

// Neighbours across the leaves of the depth-2 tree.
void t_neighbours(struct ktest *t) {
  struct mount *m = mount_maps(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *inode = file_inode_named(t, sb, "frag");
  if (!inode) return unmount_maps(m);
  static const struct {
    u32 lblk;
    int right;
    u32 right_lblk;
    u32 left_lblk;
  } cases[] = {
      {1, 1, 2, 0},
      {165, 1, 166, 164},  // the last extent of the first leaf: its right neighbour is in the next leaf
      {501, 1, 502, 500},
      {799, 0, 0, 798},  // the last extent of the last leaf
  };
  struct ext4_extent_path *path = nullptr;
  for (const auto &c : cases) {
    down_read(&EXT4_I(inode)->i_data_sem);
    struct ext4_extent_path *p = ext4_find_extent(inode, c.lblk, &path, 0);
    if (!KT_EXPECT_FALSE(t, IS_ERR(p))) {
      up_read(&EXT4_I(inode)->i_data_sem);
      continue;
    }
    KT_EXPECT_EQ(t, p[0].p_height, 2u);
    u32 lblk = c.lblk;
    u64 pblk = 1;
    struct ext4_disk_extent right = {};
    KT_EXPECT_EQ(t, ext4_ext_search_right(inode, p, &lblk, &pblk, &right), c.right);
    if (c.right) {
      KT_EXPECT_EQ(t, lblk, c.right_lblk);
      KT_EXPECT_EQ(t, right.ee_block, c.right_lblk);
      KT_EXPECT_TRUE(t, block_says(sb, pblk, c.right_lblk));
    } else {
      KT_EXPECT_EQ(t, pblk, 0ull);
    }
    lblk = c.lblk;
    KT_EXPECT_EQ(t, ext4_ext_search_left(inode, p, &lblk, &pblk), 0);
    KT_EXPECT_EQ(t, lblk, c.left_lblk);
    KT_EXPECT_TRUE(t, block_says(sb, pblk, c.left_lblk));
    up_read(&EXT4_I(inode)->i_data_sem);
  }
  ext4_ext_path_release(path);
  kfree(path);
  // Pre-caching marks a tree of depth 2, not one of depth 0.
  KT_EXPECT_EQ(t, ext4_ext_precache(inode), 0);
  KT_EXPECT_TRUE(t, EXT4_I(inode)->i_state_bits & EXT4_STATE_EXT_PRECACHED);
  iput(inode);
  inode = file_inode_named(t, sb, "sparse");
  if (inode) {
    KT_EXPECT_EQ(t, ext4_ext_precache(inode), 0);
    KT_EXPECT_FALSE(t, EXT4_I(inode)->i_state_bits & EXT4_STATE_EXT_PRECACHED);
    iput(inode);
  }
  unmount_maps(m);
}


// ---- the extent-status cache -------------------------------------------------------------------------

struct es_want {
  u32 start, len;
  unsigned int type;
  u64 pblk;
};

// The inode's entries, in order, against a list.
bool es_tree_is(struct ktest *t, struct inode *inode, const es_want *want, unsigned int n) {
  unsigned int i = 0;
  bool ok = true;
  for (struct rb_tree_node *node = rb_first(&EXT4_I(inode)->i_es_root); node; node = rb_next(node), i++) {
    auto *es = rb_entry(node, struct ext4_extent_status, rb_node);
    if (i >= n) {
      ok = false;
      continue;
    }
    ok &= es->es_start == want[i].start && es->es_length == want[i].len && ext4_es_type(es) == want[i].type &&
          ext4_es_pblock(es) == want[i].pblk;
  }
  ok &= i == n && EXT4_I(inode)->i_es_all_count == n;
  return KT_EXPECT_TRUE(t, ok);
}

struct es_op {
  u32 lblk, len;
  u64 pblk;
  unsigned int status;  // 0: drop the range
};

// Inserting and dropping ranges: merging, cutting and the placeholder block.
void t_es_merging(struct ktest *t) {
  struct mount *m = mount_maps(t);
  if (!m) return;
  struct inode *inode = file_inode_named(t, m->mnt_sb, "sparse");
  if (!inode) return unmount_maps(m);
  constexpr u64 H = EXT4_ES_NO_PBLK;
  constexpr u64 P = 0x7FDEADBEEFull;
  constexpr unsigned int W = EXT4_ES_WRITTEN, U = EXT4_ES_UNWRITTEN, D = EXT4_ES_DELAYED, O = EXT4_ES_HOLE;
  static const struct {
    es_op ops[4];
    es_want want[4];
  } cases[] = {
      // continued on disk: one entry; a gap on disk: two
      {{{0, 10, 100, W}, {10, 10, 110, W}}, {{0, 20, W, 100}}},
      {{{0, 10, 100, W}, {10, 10, 111, W}}, {{0, 10, W, 100}, {10, 10, W, 111}}},
      // merging in front, then with the predecessor as well
      {{{0, 5, 100, W}, {10, 5, 110, W}, {5, 5, 105, W}}, {{0, 15, W, 100}}},
      {{{0, 10, 100, W}, {10, 10, 110, U}}, {{0, 10, W, 100}, {10, 10, U, 110}}},
      {{{0, 4, H, O}, {4, 6, H, O}}, {{0, 10, O, H}}},
      {{{0, 4, H, D}, {4, 6, H, D}}, {{0, 10, D, H}}},
      // written into the middle of a delayed range: three entries, the right one a placeholder
      {{{0, 10, H, D}, {3, 2, 200, W}}, {{0, 3, D, H}, {3, 2, W, 200}, {5, 5, D, P}}},
      // replacing what was known, and cutting mapped entries keeps their blocks in step
      {{{0, 20, 100, W}, {5, 5, H, O}}, {{0, 5, W, 100}, {5, 5, O, H}, {10, 10, W, 110}}},
      {{{0, 20, 100, W}, {0, 5, 0, 0}, {15, 10, 0, 0}}, {{5, 10, W, 105}}},
      {{{0, 5, 100, W}, {10, 5, 200, W}, {20, 5, 300, W}, {3, 19, 0, 0}}, {{0, 3, W, 100}, {22, 3, W, 302}}},
  };
  for (const auto &c : cases) {
    ext4_es_forget_inode(inode);
    for (const auto &op : c.ops) {
      if (op.len == 0) break;
      if (op.status)
        KT_EXPECT_EQ(t, ext4_es_insert_extent(inode, op.lblk, op.len, op.pblk, op.status), 0);
      else
        KT_EXPECT_EQ(t, ext4_es_drop_range(inode, op.lblk, op.len), 0);
    }
    unsigned int n = 0;
    while (n < 4 && c.want[n].len) n++;
    if (!es_tree_is(t, inode, c.want, n)) KT_FAIL(t, "case starting with [%u, +%u)", c.ops[0].lblk, c.ops[0].len);
  }
  // Caching never replaces what is known.
  ext4_es_forget_inode(inode);
  ext4_es_insert_extent(inode, 5, 5, 500, W);
  ext4_es_cache_if_absent(inode, 0, 10, H, O);
  ext4_es_cache_if_absent(inode, 10, 2, H, O);
  static const es_want absent[] = {{5, 5, W, 500}, {10, 2, O, H}};
  es_tree_is(t, inode, absent, 2);
  // Lookups: a hit copies the entry and names the next one's start.
  struct ext4_extent_status es;
  u32 next = 1;
  KT_EXPECT_EQ(t, ext4_es_lookup_cached(inode, 7, &next, &es), 1);
  KT_EXPECT_TRUE(t, es.es_start == 5 && es.es_length == 5 && ext4_es_pblock(&es) == 500 && next == 10);
  KT_EXPECT_EQ(t, ext4_es_lookup_cached(inode, 11, &next, &es), 1);
  KT_EXPECT_EQ(t, next, 0u);
  KT_EXPECT_EQ(t, ext4_es_lookup_cached(inode, 4, &next, &es), 0);
  ext4_es_forget_inode(inode);
  iput(inode);
  unmount_maps(m);
}

// Reservations released by dropping delayed blocks, with and without clusters.
void t_es_reservations(struct ktest *t) {
  struct mount *m = mount_maps(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "sparse");
  if (!inode) return unmount_maps(m);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  u32 saved_opt = sbi->s_mount_opt, saved_ratio = sbi->s_cluster_ratio, saved_bits = sbi->s_cluster_bits;
  sbi->s_mount_opt |= EXT4_MOUNT_DELALLOC;
  static const struct {
    unsigned int cluster_bits;
    u32 delayed_from, delayed_to;  // delayed blocks added one by one
    u32 pending_block;             // a cluster allocated under delayed blocks (~0: none)
    u32 drop_from, drop_to;
    int released;
    unsigned int clusters_left;    // delayed clusters counted over [0, 64) after the drop
  } cases[] = {
      {0, 0, 9, ~0u, 5, 7, 3, 7},
      {0, 0, 9, ~0u, 0, 20, 10, 0},
      {2, 0, 7, ~0u, 0, 5, 1, 1},    // cluster 1 keeps blocks 6-7: only cluster 0 goes
      {2, 0, 7, ~0u, 0, 7, 2, 0},
      {2, 2, 9, ~0u, 4, 7, 1, 2},   // clusters 0 and 2 keep blocks outside the range, cluster 1 goes
      {2, 0, 15, 8, 0, 15, 3, 0},   // cluster 2 was allocated already: no reservation of its own
  };
  for (const auto &c : cases) {
    sbi->s_cluster_bits = c.cluster_bits;
    sbi->s_cluster_ratio = 1u << c.cluster_bits;
    ext4_es_forget_inode(inode);
    for (u32 b = c.delayed_from; b <= c.delayed_to; b++)
      KT_EXPECT_EQ(t, ext4_es_add_delayed_block(inode, b, b == c.pending_block), 0);
    if (c.pending_block != ~0u) KT_EXPECT_TRUE(t, ext4_es_is_pending(inode, c.pending_block));
    // The delayed blocks are one entry, not on the reclaim list.
    KT_EXPECT_EQ(t, ei->i_es_all_count, 1u);
    KT_EXPECT_EQ(t, ei->i_es_reclaimable_count, 0u);
    ei->i_reserved_data_blocks = 100;
    KT_EXPECT_EQ(t, ext4_es_drop_range(inode, c.drop_from, c.drop_to - c.drop_from + 1), 0);
    if (!KT_EXPECT_EQ(t, (int)(100 - ei->i_reserved_data_blocks), c.released))
      KT_FAIL(t, "R=%u delayed %u-%u drop %u-%u", 1u << c.cluster_bits, c.delayed_from, c.delayed_to, c.drop_from,
              c.drop_to);
    KT_EXPECT_EQ(t, ext4_es_count_delayed_clusters(inode, 0, 64), c.clusters_left);
    if (c.pending_block != ~0u) KT_EXPECT_FALSE(t, ext4_es_is_pending(inode, c.pending_block));
    ei->i_reserved_data_blocks = 0;
  }
  // During fast-commit replay the cache is not used: recording, lookup, dropping and the scans do nothing.
  ext4_es_forget_inode(inode);
  sbi->s_cluster_bits = 0;
  sbi->s_cluster_ratio = 1;
  KT_EXPECT_EQ(t, ext4_es_add_delayed_block(inode, 3, false), 0);
  ei->i_reserved_data_blocks = 100;
  sbi->s_mount_state |= EXT4_FC_REPLAY;
  struct ext4_extent_status es;
  KT_EXPECT_EQ(t, ext4_es_lookup_cached(inode, 3, nullptr, &es), 0);
  KT_EXPECT_EQ(t, ext4_es_count_delayed_clusters(inode, 0, 64), 0u);
  KT_EXPECT_FALSE(t, ext4_es_range_has_match(inode, ext4_es_pred_delayed, 0, 63));
  KT_EXPECT_EQ(t, ext4_es_insert_extent(inode, 10, 4, 500, EXT4_ES_WRITTEN), 0);
  KT_EXPECT_EQ(t, ext4_es_add_delayed_block(inode, 20, false), 0);
  KT_EXPECT_EQ(t, ext4_es_drop_range(inode, 0, 64), 0);
  sbi->s_mount_state &= (u16)~EXT4_FC_REPLAY;
  KT_EXPECT_EQ(t, ei->i_es_all_count, 1u);
  KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 100u);
  KT_EXPECT_EQ(t, ext4_es_count_delayed_clusters(inode, 0, 64), 1u);
  ext4_es_forget_inode(inode);
  ei->i_reserved_data_blocks = 0;
  sbi->s_mount_opt = saved_opt;
  sbi->s_cluster_ratio = saved_ratio;
  sbi->s_cluster_bits = saved_bits;
  iput(inode);
  unmount_maps(m);
}

// The reclaimer: a looked-up entry gets a second chance, delayed entries stay,
// and the statistics file reports the counts.
void t_es_shrinking(struct ktest *t) {
  struct mount *m = mount_maps(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "sparse");
  if (!inode) return unmount_maps(m);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  ext4_es_forget_inode(inode);
  ext4_es_insert_extent(inode, 0, 4, 1000, EXT4_ES_WRITTEN);
  ext4_es_insert_extent(inode, 4, 6, EXT4_ES_NO_PBLK, EXT4_ES_HOLE);
  ext4_es_add_delayed_block(inode, 40, false);
  KT_EXPECT_EQ(t, ei->i_es_all_count, 3u);
  KT_EXPECT_EQ(t, ei->i_es_reclaimable_count, 2u);
  struct ext4_extent_status es;
  KT_EXPECT_EQ(t, ext4_es_lookup_cached(inode, 2, nullptr, &es), 1);
  // Only this inode: the first pass frees the hole and spares the written range.
  KT_EXPECT_EQ(t, ext4_es_reclaim(sbi, 1000, nullptr) >= 1, true);
  KT_EXPECT_EQ(t, ext4_es_lookup_cached(inode, 5, nullptr, &es), 0);
  KT_EXPECT_EQ(t, ei->i_es_all_count, 2u);
  ext4_es_reclaim(sbi, 1000, nullptr);
  KT_EXPECT_EQ(t, ei->i_es_all_count, 1u);
  KT_EXPECT_EQ(t, ei->i_es_reclaimable_count, 0u);
  KT_EXPECT_TRUE(t, list_empty(&ei->i_es_list_link));
  KT_EXPECT_EQ(t, ext4_es_lookup_cached(inode, 40, nullptr, &es), 1);
  KT_EXPECT_TRUE(t, ext4_es_is_delayed(&es));
  ext4_es_forget_inode(inode);
  iput(inode);
  // A walk of the deep tree fills the cache; dropping the slab caches empties it.
  inode = file_inode_named(t, sb, "frag");
  if (inode) {
    KT_EXPECT_EQ(t, ext4_ext_precache(inode), 0);
    u32 cached = EXT4_I(inode)->i_es_all_count;
    // 400 extents and the holes between them, but not the gaps before the
    // first extents of the four leaves after the first.
    KT_EXPECT_EQ(t, cached, 795u);
    char text[512];
    ktest_seq_show(text, sizeof(text), [&](struct seq_file *seq) {
      seq->private_data = sb;
      ext4_es_stats_show(seq, nullptr);
    });
    char want[96];
    snprintf(want, sizeof(want), "maximum:\n  %lu inode (%u objects, %u reclaimable)\n", inode->i_ino, cached, cached);
    KT_EXPECT_TRUE(t, strstr(text, "stats:\n  ") && strstr(text, " reclaimable objects\n") &&
                          strstr(text, " cache hits/misses\n") && strstr(text, "average:\n  ") && strstr(text, want));
    log.start();
    drop_caches_apply(2);
    log.stop();
    KT_EXPECT_EQ(t, EXT4_I(inode)->i_es_all_count, 0u);
    KT_EXPECT_TRUE(t, log.has("forced shrink of precached extents"));
    // Mapping still works from the tree.
    struct ext4_map_request map = {};
    map.m_lblock = 600;
    map.m_len = 1;
    KT_EXPECT_EQ(t, ext4_map_blocks(nullptr, inode, &map, 0), 1);
    KT_EXPECT_TRUE(t, block_says(sb, map.m_pblock, 600));
    iput(inode);
  }
  unmount_maps(m);
}

// The range checks of the extent reports, against the extent-mapped limit
// and (with the flag cleared in memory) the block-map limit; the cache
// report counts nothing for a dropped cache and the whole tree once
// pre-cached; an attribute report of a file without attributes is empty.
void t_extent_reports(struct ktest *t) {
  struct mount *m = mount_maps(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *inode = file_inode_named(t, sb, "frag");
  if (!inode) return unmount_maps(m);
  const u64 ext_limit = (u64)sb->s_maxbytes, map_limit = (u64)EXT4_SB(sb)->s_block_mapped_max_bytes;
  struct range_case {
    bool block_mapped;
    u64 start, len;
    int result;
    u64 len_out;
  } cases[] = {
      {false, 0, 0, -EINVAL, 0},
      {false, ext_limit + 1, 4096, -EFBIG, 4096},
      {false, 4096, ~0ull, 0, ext_limit - 4096},
      {false, 0, 8192, 0, 8192},
      {true, map_limit + 1, 1, -EFBIG, 1},
      {true, 1024, ~0ull, 0, map_limit - 1024},
      {true, map_limit - 10, 100, 0, 10},
  };
  struct ext4_incore_inode *ei = EXT4_I(inode);
  const u32 flags = ei->i_flags;
  for (const range_case &c : cases) {
    ei->i_flags = c.block_mapped ? flags & ~EXT4_EXTENTS_FL : flags;
    u64 len = c.len;
    int r = ext4_fiemap_check_ranges(inode, c.start, &len);
    if (!KT_EXPECT_EQ(t, r, c.result) || !KT_EXPECT_EQ(t, len, c.len_out))
      KT_FAIL(t, "range start %llu length %llu (block-mapped %d)", (unsigned long long)c.start,
              (unsigned long long)c.len, (int)c.block_mapped);
  }
  ei->i_flags = flags;
  ext4_es_clear_inode_cache(inode);
  struct fiemap_extent_info info = {0, 0, 0, nullptr};
  KT_EXPECT_EQ(t, ext4_get_es_cache(inode, &info, 0, ~0ull), 0);
  KT_EXPECT_EQ(t, info.fi_extents_mapped, 0u);
  info = {FIEMAP_FLAG_CACHE, 0, 0, nullptr};
  KT_EXPECT_EQ(t, ext4_get_es_cache(inode, &info, 0, ~0ull), 0);
  // frag: one block at every even block below 800, each followed by a cached hole.
  KT_EXPECT_GE(t, info.fi_extents_mapped, 400u);
  KT_EXPECT_EQ(t, info.fi_flags & FIEMAP_FLAG_CACHE, 0u);
  info = {FIEMAP_FLAG_XATTR, 0, 0, nullptr};
  KT_EXPECT_EQ(t, ext4_fiemap(inode, &info, 0, ~0ull), 0);
  KT_EXPECT_EQ(t, info.fi_extents_mapped, 0u);
  info = {0, 0, 0, nullptr};
  KT_EXPECT_EQ(t, ext4_fiemap(inode, &info, 0, ~0ull), 0);
  KT_EXPECT_EQ(t, info.fi_extents_mapped, 400u);
  iput(inode);
  unmount_maps(m);
}

const struct ktest_case ext4_extents_cases[] = {
    KTEST_CASE(t_header_checks), KTEST_CASE(t_extent_lengths), KTEST_CASE(t_map_blocks),
    KTEST_CASE(t_bread),         KTEST_CASE(t_neighbours),     KTEST_CASE(t_es_merging),
    KTEST_CASE(t_es_reservations), KTEST_CASE(t_es_shrinking), KTEST_CASE(t_extent_reports),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_extents, ext4_extents_cases);
KTEST_CONFIG(ext4_extents, "ide", "-m 256M -drive file=@BUILD@/user/ext4-images/maps.img,format=raw,if=ide,index=0,snapshot=on",
             "ata_generic.all_generic_ide=1");
