// ext4's multiblock allocator on host-made images mounted read-write
// (alloc1k, alloc4k and allocbig of tools/make-ext4-images.py on IDE disks
// 0, 1 and 2): buddies generated from the on-disk bitmaps agree with them
// and with the descriptors; buddy edits on a private group picture;
// allocations under a handle for files mkfs made, checked against the
// on-disk bitmap, the descriptor, the free counters and the buddy; the
// request edge cases; a group and then the whole filesystem exhausted; a
// double free; a run overlapping metadata, refused and kept in use; freeing
// across a group boundary during fast-commit replay;
// blocks added to a group by resize; inode and locality-group
// preallocations.
#include "ext4_test_image.h"

#include "../mballoc.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/pagemap.h"
#include "nolvo/rbtree.h"
#include "nolvo/slab.h"
#include "nolvo/jiffies.h"
#include "nolvo/timer.h"
#include "../../tests/vfs_fixture.h"

namespace {

using ext4_image::file_inode_named;
using vfs_fixture::log_has_since;
using vfs_fixture::log_mark;

struct mount *mount_rw(struct ktest *t, unsigned int disk, const char *options = "") {
  return ext4_image::mount_disk_rw(t, "e4mb", disk, options);
}
void unmount_rw(struct mount *m, unsigned int disk) { ext4_image::unmount_disk(m, "e4mb", disk); }

bool bit(const void *map, int i) { return ((const u8 *)map)[i >> 3] & (1u << (i & 7)); }

// The view's counts against its bitmaps: every clear bit of order k >= 1
// is a buddy whose halves are not free at order k - 1 and whose clusters
// are all free; counters[0] counts free clusters whose pair is in use; the
// counters sum to gi_free, which is the bitmap's free count.
bool view_consistent(struct ktest *t, struct ext4_buddy_view *v, u32 limit) {
  struct ext4_groupinfo *grp = v->bv_info;
  int top = v->bv_blkbits + 1, max0;
  void *bitmap = ext4_mb_buddy_level(v, 0, &max0);
  s32 free = 0, lone = 0;
  for (u32 i = 0; i < limit; i++)
    if (!bit(bitmap, (int)i)) {
      free++;
      // Free with its pair in use: a buddy of order 0.
      if (bit(bitmap, (int)(i ^ 1))) lone++;
    }
  bool ok = KT_EXPECT_EQ(t, grp->gi_free, free);
  ok &= KT_EXPECT_EQ(t, grp->gi_counters[0], lone);
  s64 sum = grp->gi_counters[0];
  int largest = grp->gi_counters[0] ? 0 : -1;
  for (int k = 1; k <= top; k++) {
    int max;
    void *bb = ext4_mb_buddy_level(v, k, &max);
    s32 clear = 0;
    for (int j = 0; j < max; j++) {
      if (bit(bb, j)) continue;
      clear++;
      for (int c = j << k; c < (j + 1) << k; c++)
        if (bit(bitmap, c)) {
          ok &= KT_EXPECT_FALSE(t, true);
          ktest_note("order %d buddy %d holds used cluster %d", k, j, c);
          break;
        }
      if (k > 1) {
        int hmax;
        void *half = ext4_mb_buddy_level(v, k - 1, &hmax);
        ok &= KT_EXPECT_TRUE(t, bit(half, 2 * j) && bit(half, 2 * j + 1));
      }
    }
    if (!KT_EXPECT_EQ(t, grp->gi_counters[k], clear)) {
      ok = false;
      ktest_note("order %d", k);
    }
    sum += (s64)clear << k;
    if (clear) largest = k;
  }
  ok &= KT_EXPECT_EQ(t, sum, (s64)free);
  ok &= KT_EXPECT_EQ(t, grp->gi_largest_order, largest);
  return ok;
}

// Whether cluster i of the group is held by one of its preallocations or
// by a free waiting for its commit (free on disk, in use in core).
bool reserved_in_core(struct super_block *sb, struct ext4_groupinfo *grp, u32 group, u32 i) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_prealloc_space *pa;
  list_for_each_entry(pa, &grp->gi_pa_list, pa_group_link) {
    u64 first = (pa->pa_pblk - ext4_group_first_block(sb, group)) >> sbi->s_cluster_bits;
    if (pa->pa_len && i >= first && i < first + pa->pa_len) return true;
  }
  for (struct rb_tree_node *n = rb_first(&grp->gi_free_tree); n; n = rb_next(n)) {
    struct ext4_free_data *fd = rb_entry(n, struct ext4_free_data, fd_node);
    if ((s32)i >= fd->fd_start && (s32)i < fd->fd_start + fd->fd_count) return true;
  }
  return false;
}

// A loaded group against its on-disk bitmap and descriptor: the in-core
// bitmap is the disk's plus the reserved clusters, which the buddy does
// not count as free.
bool group_consistent(struct ktest *t, struct super_block *sb, u32 group) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_buddy_view v;
  if (!KT_EXPECT_EQ(t, ext4_mb_load_buddy(sb, group, &v, GFP_NOFS), 0)) return false;
  ext4_group_lock(sb, group);
  bool ok = view_consistent(t, &v, sbi->s_clusters_per_group);
  ext4_group_unlock(sb, group);
  s32 reserved = 0;
  struct buffer_head *bh = ext4_read_block_bitmap(sb, group);
  if (KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(bh))) {
    for (u32 i = 0; i < sbi->s_clusters_per_group; i++) {
      bool on_disk = bit(bh->b_bytes, (int)i);
      bool held = !on_disk && reserved_in_core(sb, v.bv_info, group, i);
      reserved += held;
      if ((on_disk || held) != bit(v.bv_bitmap, (int)i)) {
        ok &= KT_EXPECT_FALSE(t, true);
        ktest_note("group %u cluster %u differs from the disk", group, i);
        break;
      }
    }
    brelse(bh);
  }
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, nullptr);
  ok &= KT_EXPECT_EQ(t, (s32)ext4_gd_free_clusters(sb, gd) - reserved, v.bv_info->gi_free);
  ext4_mb_release_buddy(&v);
  if (!ok) ktest_note("group %u", group);
  return ok;
}

struct alloc_result {
  u64 block;
  u32 len;
  int err;
};

alloc_result allocate(struct super_block *sb, struct inode *inode, u64 goal, u32 len, u32 flags, u32 lblk = 0) {
  alloc_result r = {0, 0, 0};
  handle_t *h = ext4_start_journal_handle(sb, 1, 8);
  if (IS_ERR(h)) {
    r.err = (int)PTR_ERR(h);
    return r;
  }
  struct ext4_alloc_request ar;
  memset(&ar, 0, sizeof(ar));
  ar.ar_inode = inode;
  ar.ar_goal = goal;
  ar.ar_len = len;
  ar.ar_lblk = lblk;
  ar.ar_flags = flags;
  r.block = ext4_mb_allocate_blocks(h, &ar, &r.err);
  r.len = ar.ar_len;
  ext4_stop_journal_handle(h);
  return r;
}

bool on_disk_used(struct super_block *sb, u64 block, u32 clusters) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 group = ext4_block_to_group(sb, block);
  u32 c = (u32)((block - ext4_group_first_block(sb, group)) >> sbi->s_cluster_bits);
  struct buffer_head *bh = ext4_read_block_bitmap(sb, group);
  if (IS_ERR_OR_NULL(bh)) return false;
  bool ok = true;
  for (u32 i = 0; i < clusters; i++) ok &= bit(bh->b_bytes, (int)(c + i));
  brelse(bh);
  return ok;
}

u32 desc_free(struct super_block *sb, u32 group) {
  return ext4_gd_free_clusters(sb, ext4_get_group_desc(sb, group, nullptr));
}

// Fresh buddies agree with the disk on all three geometries; with 1 KiB
// blocks one page holds two groups' blocks and filling it builds both,
// with 4 KiB blocks bitmap and buddy lie on separate pages.
void t_fresh_groups(struct ktest *t) {
  static const struct {
    unsigned int disk;
    unsigned int blocksize, ratio;
    u32 groups;
    bool shared_page;
  } cases[] = {
      {0, 1024, 1, 2, true},
      {1, 4096, 1, 4, false},
      {2, 4096, 4, 1, false},
  };
  for (const auto &c : cases) {
    struct mount *m = mount_rw(t, c.disk);
    if (!m) continue;
    struct super_block *sb = m->mnt_sb;
    struct ext4_fs_info *sbi = EXT4_SB(sb);
    KT_EXPECT_EQ(t, (unsigned int)sb->s_blocksize, c.blocksize);
    KT_EXPECT_EQ(t, sbi->s_cluster_ratio, c.ratio);
    KT_EXPECT_EQ(t, sbi->s_group_count, c.groups);
    struct ext4_groupinfo *last = ext4_get_group_info(sb, sbi->s_group_count - 1);
    KT_EXPECT_TRUE(t, test_bit(EXT4_GI_NEED_INIT, &last->gi_state));
    struct ext4_buddy_view v;
    if (KT_EXPECT_EQ(t, ext4_mb_load_buddy(sb, 0, &v, GFP_NOFS), 0)) {
      KT_EXPECT_EQ(t, v.bv_bitmap_page == v.bv_buddy_page, c.shared_page);
      ext4_mb_release_buddy(&v);
    }
    if (c.shared_page) KT_EXPECT_FALSE(t, test_bit(EXT4_GI_NEED_INIT, &last->gi_state));
    for (u32 g = 0; g < sbi->s_group_count; g++) group_consistent(t, sb, g);
    unmount_rw(m, c.disk);
  }
}

// Gives back and takes runs on a private picture of one 8192-cluster group.
void t_buddy_edits(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  unsigned int top = sb->s_blocksize_bits + 1;
  const int n = (int)(sb->s_blocksize * 8);
  auto *rec = (struct ext4_groupinfo *)kzalloc(sizeof(struct ext4_groupinfo) + sizeof(s32) * (top + 1), GFP_KERNEL);
  void *bitmap = kmalloc(sb->s_blocksize, GFP_KERNEL), *buddy = kmalloc(sb->s_blocksize, GFP_KERNEL);
  if (!KT_EXPECT_TRUE(t, rec && bitmap && buddy)) goto out;
  {
    memset(bitmap, 0xFF, sb->s_blocksize);
    memset(buddy, 0xFF, sb->s_blocksize);
    rec->gi_first_free = n;
    rec->gi_largest_order = -1;
    struct ext4_buddy_view v = {};
    v.bv_sb = sb;
    v.bv_blkbits = (u16)sb->s_blocksize_bits;
    v.bv_info = rec;
    v.bv_bitmap = bitmap;
    v.bv_buddy = buddy;
    // Seven free clusters from cluster 1: buddies of orders 0, 1 and 2.
    u64 seq = ext4_mb_change_seq;
    mb_free_blocks(nullptr, &v, 1, 7);
    KT_EXPECT_GT(t, ext4_mb_change_seq, seq);
    KT_EXPECT_EQ(t, rec->gi_counters[0], 1);
    KT_EXPECT_EQ(t, rec->gi_counters[1], 1);
    KT_EXPECT_EQ(t, rec->gi_counters[2], 1);
    KT_EXPECT_EQ(t, rec->gi_fragments, 1);
    KT_EXPECT_EQ(t, rec->gi_first_free, 1);
    view_consistent(t, &v, (u32)n);
    // Runs found from a cluster; a run may grow past what is needed.
    static const struct {
      int x, needed, len;
    } finds[] = {
        {1, 1, 1}, {1, 2, 3}, {1, 7, 7}, {2, 100, 6}, {4, 1, 4}, {0, 1, 0}, {8, 1, 0},
    };
    for (const auto &f : finds) {
      struct ext4_mb_extent ex;
      if (!KT_EXPECT_EQ(t, mb_find_extent(&v, f.x, f.needed, &ex), f.len)) ktest_note("find %d/%d", f.x, f.needed);
      if (f.len) KT_EXPECT_EQ(t, ex.ex_start, f.x);
    }
    // The whole group free: four buddies of the highest order and nothing else.
    mb_free_blocks(nullptr, &v, 0, 1);
    mb_free_blocks(nullptr, &v, 8, n - 8);
    for (unsigned int k = 0; k <= top; k++) KT_EXPECT_EQ(t, rec->gi_counters[k], k == top ? 4 : 0);
    KT_EXPECT_EQ(t, rec->gi_largest_order, (s32)top);
    KT_EXPECT_EQ(t, rec->gi_fragments, 1);
    KT_EXPECT_EQ(t, rec->gi_free, n);
    // Takes and gives back that split and join buddies at their edges.
    static const struct {
      bool take;
      int start, len;
      s32 fragments;
    } ops[] = {
        {true, 4, 1, 2},     {true, 0, 4, 1},    {true, 100, 300, 2}, {false, 2, 2, 3},  {true, n - 1, 1, 3},
        {false, 100, 300, 2}, {false, 0, 2, 2},  {false, 4, 1, 1},    {true, 1, n - 2, 1}, {false, 1, n - 2, 1},
        {false, n - 1, 1, 1},
    };
    for (const auto &o : ops) {
      struct ext4_mb_extent ex = {0, o.start, 0, o.len};
      if (o.take)
        KT_EXPECT_EQ(t, ext4_mb_mark_used(&v, &ex), 0);
      else
        mb_free_blocks(nullptr, &v, o.start, o.len);
      bool ok = view_consistent(t, &v, (u32)n);
      ok &= KT_EXPECT_EQ(t, rec->gi_fragments, o.fragments);
      if (!ok) ktest_note("%s %d+%d", o.take ? "take" : "free", o.start, o.len);
    }
    KT_EXPECT_EQ(t, rec->gi_counters[top], 4);
    // A run outside the group is refused, not taken.
    struct ext4_mb_extent bad = {0, n - 2, 0, 4};
    KT_EXPECT_EQ(t, ext4_mb_mark_used(&v, &bad), -EFSCORRUPTED);
    KT_EXPECT_EQ(t, rec->gi_free, n);
  }
out:
  kfree(rec);
  kfree(bitmap);
  kfree(buddy);
  unmount_rw(m, 0);
}

// Allocations under a handle for a file mkfs made, and the request edges.
void t_allocate(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "empty1");
  if (!inode) {
    unmount_rw(m, 0);
    return;
  }
  s64 free0 = sbi->s_free_clusters_counter, dirty0 = sbi->s_dirty_clusters_counter;
  u64 blocks0 = inode->i_blocks;
  u32 gfree0 = desc_free(sb, 0);
  alloc_result r = allocate(sb, inode, 0, 5, 0);
  KT_EXPECT_EQ(t, r.err, 0);
  KT_EXPECT_EQ(t, r.len, 5u);
  KT_EXPECT_EQ(t, ext4_block_to_group(sb, r.block), 0u);
  KT_EXPECT_TRUE(t, ext4_block_range_is_valid(inode, r.block, 5));
  KT_EXPECT_TRUE(t, on_disk_used(sb, r.block, 5));
  KT_EXPECT_EQ(t, desc_free(sb, 0), gfree0 - 5);
  KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, free0 - 5);
  KT_EXPECT_EQ(t, sbi->s_dirty_clusters_counter, dirty0);
  KT_EXPECT_EQ(t, inode->i_blocks, blocks0 + 10);
  group_consistent(t, sb, 0);

  // A run of 3 free clusters ending at a used one, for the merge cases.
  u64 after = r.block + 5;
  alloc_result pin = allocate(sb, inode, after + 3, 1, EXT4_ALLOC_TRY_GOAL | EXT4_ALLOC_GOAL_ONLY);
  KT_EXPECT_EQ(t, pin.err, 0);
  KT_EXPECT_EQ(t, pin.block, after + 3);
  u64 end = ext4_blocks_count(sb);
  u64 g1 = ext4_group_first_block(sb, 1);
  static const struct {
    const char *what;
    int goal_kind;  // 0: the value, 1: end + value, 2: group 1 + value, 3: after + value
    u64 goal;
    u32 len, flags;
    int err;
    u32 got;
    int group;  // -1: any
    bool exact;
  } cases[] = {
      {"goal only, used goal", 0, 2, 1, EXT4_ALLOC_TRY_GOAL | EXT4_ALLOC_GOAL_ONLY, -ENOSPC, 0, -1, false},
      {"goal only, short run", 3, 0, 5, EXT4_ALLOC_TRY_GOAL | EXT4_ALLOC_GOAL_ONLY, -ENOSPC, 0, -1, false},
      {"merge takes the short run", 3, 0, 5, EXT4_ALLOC_TRY_GOAL | EXT4_ALLOC_GOAL_ONLY | EXT4_ALLOC_MERGE, 0, 3, 0,
       true},
      {"goal beyond the end", 1, 1000, 3, 0, 0, 3, 0, false},
      {"length 0", 0, 0, 0, 0, -ENOSPC, 0, -1, false},
      {"length 0, reserved by delayed allocation", 0, 0, 0, EXT4_ALLOC_DELALLOC_RESERVED, -ENOSPC, 0, -1, false},
      {"goal in group 1", 2, 10, 4, 0, 0, 4, 1, false},
  };
  for (const auto &c : cases) {
    u64 goal = c.goal_kind == 1 ? end + c.goal : c.goal_kind == 2 ? g1 + c.goal : c.goal_kind == 3 ? after + c.goal
                                                                                                 : c.goal;
    s64 free_before = sbi->s_free_clusters_counter, dirty_before = sbi->s_dirty_clusters_counter;
    u64 blocks_before = inode->i_blocks;
    u64 mark = log_mark();
    alloc_result a = allocate(sb, inode, goal, c.len, c.flags);
    bool ok = KT_EXPECT_EQ(t, a.err, c.err);
    // Refusals are answers, not faults: nothing is warned about.
    ok &= KT_EXPECT_FALSE(t, log_has_since(mark, "WARNING"));
    ok &= KT_EXPECT_EQ(t, a.len, c.got);
    if (c.group >= 0 && !c.err) ok &= KT_EXPECT_EQ(t, ext4_block_to_group(sb, a.block), (u32)c.group);
    if (c.exact) ok &= KT_EXPECT_EQ(t, a.block, goal);
    if (c.err) ok &= KT_EXPECT_EQ(t, a.block, 0ull);
    if (a.len) ok &= KT_EXPECT_TRUE(t, on_disk_used(sb, a.block, a.len));
    ok &= KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, free_before - a.len);
    ok &= KT_EXPECT_EQ(t, sbi->s_dirty_clusters_counter, dirty_before);
    ok &= KT_EXPECT_EQ(t, inode->i_blocks, blocks_before + 2ull * a.len);
    if (!ok) ktest_note("case: %s", c.what);
  }
  group_consistent(t, sb, 0);
  group_consistent(t, sb, 1);

  // Metadata blocks: the inode is charged for them either way; clusters
  // reserved by delayed allocation are not claimed again.
  static const u32 meta_flags[] = {0, EXT4_ALLOC_DELALLOC_RESERVED};
  for (u32 flags : meta_flags) {
    s64 dirty_before = sbi->s_dirty_clusters_counter;
    u64 blocks_before = inode->i_blocks;
    u32 count = 2;
    int err = 1;
    handle_t *h = ext4_start_journal_handle(sb, 1, 8);
    if (!KT_EXPECT_FALSE(t, IS_ERR(h))) break;
    u64 b = ext4_alloc_meta_blocks(h, inode, 0, flags, &count, &err);
    ext4_stop_journal_handle(h);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, count, 2u);
    KT_EXPECT_TRUE(t, on_disk_used(sb, b, 2));
    KT_EXPECT_EQ(t, inode->i_blocks, blocks_before + 4);
    if (!KT_EXPECT_EQ(t, sbi->s_dirty_clusters_counter, dirty_before)) ktest_note("flags %#x", flags);
  }

  // Statistics count requests longer than one cluster; a power-of-two
  // length is served by the buddy orders directly.
  sbi->s_mb_stats = 1;
  static const struct {
    u32 len, reqs, hits;
  } stats[] = {{1, 0, 0}, {8, 1, 1}, {6, 1, 0}};
  for (const auto &s : stats) {
    u32 reqs = sbi->s_stat_reqs, hits = sbi->s_stat_2n_hits;
    alloc_result a = allocate(sb, inode, 0, s.len, 0);
    KT_EXPECT_EQ(t, a.err, 0);
    if (!KT_EXPECT_EQ(t, sbi->s_stat_reqs - reqs, s.reqs) || !KT_EXPECT_EQ(t, sbi->s_stat_2n_hits - hits, s.hits))
      ktest_note("length %u", s.len);
  }
  sbi->s_mb_stats = 0;
  group_consistent(t, sb, 0);
  iput(inode);
  unmount_rw(m, 0);
}

// Bigalloc: lengths in clusters, blocks aligned to clusters.
void t_bigalloc(struct ktest *t) {
  struct mount *m = mount_rw(t, 2);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "empty1");
  if (inode) {
    s64 free0 = sbi->s_free_clusters_counter;
    u32 gfree0 = desc_free(sb, 0);
    u64 blocks0 = inode->i_blocks;
    alloc_result r = allocate(sb, inode, 0, 3, 0);
    KT_EXPECT_EQ(t, r.err, 0);
    KT_EXPECT_EQ(t, r.len, 3u);
    KT_EXPECT_EQ(t, r.block % 4, 0ull);
    KT_EXPECT_TRUE(t, on_disk_used(sb, r.block, 3));
    KT_EXPECT_EQ(t, desc_free(sb, 0), gfree0 - 3);
    KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, free0 - 3);
    KT_EXPECT_EQ(t, inode->i_blocks, blocks0 + 3 * 16384 / 512);
    group_consistent(t, sb, 0);
    iput(inode);
  }
  unmount_rw(m, 2);
}

// File data with flex_bg: a small file's request joins the locality group
// and is searched at criteria 0, which refuses the first group of a flex
// group (so a never-initialised group gets its first blocks); a file past
// the stream size is sized up to an aligned 128 KiB goal and continues
// where the last stream allocation ended.
void t_file_data(struct ktest *t) {
  struct mount *m = mount_rw(t, 1);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "empty2");
  if (inode) {
    struct ext4_disk_group_desc *gd1 = ext4_get_group_desc(sb, 1, nullptr);
    KT_EXPECT_TRUE(t, gd1->gd_flags & EXT4_BG_BLOCK_UNINIT);
    u32 after_init = ext4_group_free_clusters_after_init(sb, 1, gd1);
    alloc_result r = allocate(sb, inode, 0, 8, EXT4_ALLOC_DATA);
    KT_EXPECT_EQ(t, r.err, 0);
    KT_EXPECT_EQ(t, r.len, 8u);
    KT_EXPECT_EQ(t, ext4_block_to_group(sb, r.block), 1u);
    KT_EXPECT_FALSE(t, gd1->gd_flags & EXT4_BG_BLOCK_UNINIT);
    KT_EXPECT_EQ(t, desc_free(sb, 1), after_init - 8);
    KT_EXPECT_TRUE(t, on_disk_used(sb, r.block, 8));
    group_consistent(t, sb, 1);

    inode->i_size = 100 << 10;
    alloc_result s = allocate(sb, inode, 0, 3, EXT4_ALLOC_DATA);
    KT_EXPECT_EQ(t, s.err, 0);
    KT_EXPECT_EQ(t, s.len, 3u);
    u32 group = ext4_block_to_group(sb, s.block);
    u32 cluster = (u32)(s.block - ext4_group_first_block(sb, group));
    KT_EXPECT_EQ(t, cluster % 32, 0u);
    KT_EXPECT_EQ(t, sbi->s_stream_last_group, group);
    KT_EXPECT_EQ(t, (u32)sbi->s_stream_last_start, cluster);
    group_consistent(t, sb, group);
    inode->i_size = 0;
    iput(inode);
  }
  unmount_rw(m, 1);
}

// Bitmap prefetch reads each group at most once per mount and skips groups
// whose bitmap is computed, not read (BLOCK_UNINIT); finishing builds the
// buddies of the prefetched groups that have free clusters, walking back.
void t_prefetch(struct ktest *t) {
  struct mount *m = mount_rw(t, 1);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 n = sbi->s_group_count;
  KT_EXPECT_EQ(t, sbi->s_mb_prefetch, n);
  KT_EXPECT_EQ(t, sbi->s_mb_prefetch_limit, n);
  unsigned int ios = 0;
  KT_EXPECT_EQ(t, ext4_mb_prefetch_bitmaps(sb, 2, n, &ios), 2u);
  KT_EXPECT_LE(t, ios, n - 1);
  for (u32 g = 0; g < n; g++)
    KT_EXPECT_TRUE(t, test_bit(EXT4_GI_BBITMAP_READ, &ext4_get_group_info(sb, g)->gi_state));
  unsigned int again = 0;
  ext4_mb_prefetch_bitmaps(sb, 0, n, &again);
  KT_EXPECT_EQ(t, again, 0u);
  ext4_mb_prefetch_finish(sb, 2, n);
  for (u32 g = 0; g < n; g++) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
    bool uninit = gd->gd_flags & EXT4_BG_BLOCK_UNINIT;
    if (!KT_EXPECT_EQ(t, test_bit(EXT4_GI_NEED_INIT, &ext4_get_group_info(sb, g)->gi_state), uninit))
      ktest_note("group %u", g);
  }
  unmount_rw(m, 1);
}

struct ranges {
  u32 n;
  int start[64], len[64];
};

int collect_range(struct super_block *, u32, int start, int len, void *priv) {
  auto *r = (struct ranges *)priv;
  if (r->n < 64) {
    r->start[r->n] = start;
    r->len[r->n] = len;
  }
  r->n++;
  return 0;
}

// Group 2 taken run by run at its free ranges, then the whole filesystem.
void t_exhaust(struct ktest *t) {
  struct mount *m = mount_rw(t, 1);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "empty1");
  if (!inode) {
    unmount_rw(m, 1);
    return;
  }
  struct ranges rs = {};
  KT_EXPECT_EQ(t, ext4_mb_query_free_ranges(sb, 2, 0, (int)sbi->s_clusters_per_group, collect_range, &rs), 0);
  KT_EXPECT_GT(t, rs.n, 0u);
  KT_EXPECT_LE(t, rs.n, 64u);
  u64 base = ext4_group_first_block(sb, 2);
  for (u32 i = 0; i < rs.n && i < 64; i++) {
    alloc_result a = allocate(sb, inode, base + (u64)rs.start[i], (u32)rs.len[i],
                              EXT4_ALLOC_TRY_GOAL | EXT4_ALLOC_GOAL_ONLY | EXT4_ALLOC_USE_RESERVED);
    KT_EXPECT_EQ(t, a.err, 0);
    KT_EXPECT_EQ(t, a.block, base + (u64)rs.start[i]);
    KT_EXPECT_EQ(t, a.len, (u32)rs.len[i]);
  }
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, 2);
  KT_EXPECT_EQ(t, grp->gi_free, 0);
  KT_EXPECT_EQ(t, grp->gi_largest_order, -1);
  KT_EXPECT_EQ(t, desc_free(sb, 2), 0u);
  struct ranges none = {};
  KT_EXPECT_EQ(t, ext4_mb_query_free_ranges(sb, 2, 0, (int)sbi->s_clusters_per_group, collect_range, &none), 0);
  KT_EXPECT_EQ(t, none.n, 0u);
  group_consistent(t, sb, 2);
  alloc_result elsewhere = allocate(sb, inode, base, 1, 0);
  KT_EXPECT_EQ(t, elsewhere.err, 0);
  KT_EXPECT_NE(t, ext4_block_to_group(sb, elsewhere.block), 2u);

  // Everything, reservations included, then -28 with nothing changed.
  int err = 0;
  for (int i = 0; i < 200 && !err; i++)
    err = allocate(sb, inode, 0, sbi->s_clusters_per_group, EXT4_ALLOC_USE_RESERVED | EXT4_ALLOC_USE_ROOT_BLOCKS).err;
  KT_EXPECT_EQ(t, err, -ENOSPC);
  KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, 0ll);
  KT_EXPECT_EQ(t, sbi->s_dirty_clusters_counter, 0ll);
  for (u32 g = 0; g < sbi->s_group_count; g++) {
    KT_EXPECT_EQ(t, desc_free(sb, g), 0u);
    group_consistent(t, sb, g);
  }
  u64 blocks = inode->i_blocks;
  alloc_result last = allocate(sb, inode, 0, 1, EXT4_ALLOC_USE_RESERVED | EXT4_ALLOC_USE_ROOT_BLOCKS);
  KT_EXPECT_EQ(t, last.err, -ENOSPC);
  KT_EXPECT_EQ(t, last.len, 0u);
  KT_EXPECT_EQ(t, last.block, 0ull);
  KT_EXPECT_EQ(t, inode->i_blocks, blocks);
  iput(inode);
  unmount_rw(m, 1);
}

// With clusters of several blocks (allocbig), a replayed free of two
// clusters' blocks frees those two clusters and not the one after them.
void replay_free_clusters(struct ktest *t) {
  struct mount *m = mount_rw(t, 2);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "empty2");
  alloc_result a = inode ? allocate(sb, inode, 0, 3, 0) : alloc_result{0, 0, 0};
  if (inode && KT_EXPECT_EQ(t, a.err, 0) && KT_EXPECT_EQ(t, a.len, 3u) && KT_EXPECT_GT(t, sbi->s_cluster_ratio, 1u)) {
    KT_EXPECT_EQ(t, jbd2_journal_force_commit(sbi->s_journal), 0);
    u32 group = ext4_block_to_group(sb, a.block), free0 = desc_free(sb, group);
    u64 third = a.block + 2 * (u64)sbi->s_cluster_ratio;
    sbi->s_mount_state |= EXT4_FC_REPLAY;
    ext4_free_blocks(nullptr, inode, nullptr, a.block, 2 * sbi->s_cluster_ratio, 0);
    sbi->s_mount_state &= (u16)~EXT4_FC_REPLAY;
    KT_EXPECT_FALSE(t, on_disk_used(sb, a.block, 1) || on_disk_used(sb, a.block + sbi->s_cluster_ratio, 1));
    KT_EXPECT_TRUE(t, on_disk_used(sb, third, 1));
    KT_EXPECT_EQ(t, desc_free(sb, group), free0 + 2);
  }
  if (inode) iput(inode);
  unmount_rw(m, 2);
}

// While fast commits are replayed, freeing works on the bitmaps directly:
// a range across a group boundary is freed in both groups, each
// descriptor gains its own clusters, and the bits past the first group's
// clusters stay set.  The second group's first blocks (in use before) are
// marked used again afterwards.  Then the same in whole clusters on allocbig.
void t_replay_free(struct ktest *t) {
  struct mount *m = mount_rw(t, 1);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "empty2");
  u64 edge = ext4_group_first_block(sb, 2);
  alloc_result a = {0, 0, 0};
  if (inode) a = allocate(sb, inode, edge - 2, 2, EXT4_ALLOC_TRY_GOAL | EXT4_ALLOC_GOAL_ONLY);
  if (inode && KT_EXPECT_EQ(t, a.err, 0) && KT_EXPECT_EQ(t, a.block, edge - 2) &&
      KT_EXPECT_TRUE(t, on_disk_used(sb, edge, 2))) {
    // The allocation's buffers go home before the bitmaps are written directly.
    KT_EXPECT_EQ(t, jbd2_journal_force_commit(sbi->s_journal), 0);
    u32 free1 = desc_free(sb, 1), free2 = desc_free(sb, 2);
    sbi->s_mount_state |= EXT4_FC_REPLAY;
    ext4_free_blocks(nullptr, inode, nullptr, edge - 2, 4, 0);
    bool freed = !on_disk_used(sb, edge, 1) && !on_disk_used(sb, edge + 1, 1);
    u32 free2_after = desc_free(sb, 2);
    ext4_mb_mark_bb(sb, edge, 2, true);
    sbi->s_mount_state &= (u16)~EXT4_FC_REPLAY;
    KT_EXPECT_FALSE(t, on_disk_used(sb, edge - 2, 1) || on_disk_used(sb, edge - 1, 1));
    KT_EXPECT_TRUE(t, freed);
    KT_EXPECT_EQ(t, desc_free(sb, 1), free1 + 2);
    KT_EXPECT_EQ(t, free2_after, free2 + 2);
    KT_EXPECT_TRUE(t, on_disk_used(sb, edge, 2));
    KT_EXPECT_EQ(t, desc_free(sb, 2), free2);
    struct buffer_head *bh = ext4_read_block_bitmap(sb, 1);
    if (KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(bh))) {
      int end = (int)sbi->s_clusters_per_group;
      KT_EXPECT_TRUE(t, bit(bh->b_bytes, end) && bit(bh->b_bytes, end + 1));
      brelse(bh);
    }
  }
  if (inode) iput(inode);
  unmount_rw(m, 1);
  replay_free_clusters(t);
}

int add_blocks(struct super_block *sb, u64 block, u64 count) {
  handle_t *h = ext4_start_journal_handle(sb, 1, 8);
  if (IS_ERR(h)) return (int)PTR_ERR(h);
  int err = ext4_group_add_blocks(h, sb, block, count);
  ext4_stop_journal_handle(h);
  return err;
}

// Blocks added to a group (online resize): used blocks become free in the
// bitmap, descriptor, buddy and counter; nothing is added for an empty
// range, a range past the group's end or one over the group's own inode
// bitmap; a block already free is reported and not counted again.
void t_group_add_blocks(struct ktest *t) {
  struct mount *m = mount_rw(t, 1);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "empty2");
  alloc_result a = inode ? allocate(sb, inode, ext4_group_first_block(sb, 2) + 100, 3, 0) : alloc_result{0, 0, 0};
  if (inode && KT_EXPECT_EQ(t, a.err, 0) && KT_EXPECT_EQ(t, a.len, 3u)) {
    u32 group = ext4_block_to_group(sb, a.block);
    u32 free0 = desc_free(sb, group);
    s64 total0 = sbi->s_free_clusters_counter;
    u64 end = ext4_group_first_block(sb, group) + sbi->s_blocks_per_group;
    u64 ibitmap = ext4_gd_inode_bitmap_location(sb, ext4_get_group_desc(sb, 0, nullptr));
    u64 mark = log_mark();
    KT_EXPECT_EQ(t, add_blocks(sb, a.block, 0), 0);
    KT_EXPECT_EQ(t, add_blocks(sb, end - 2, 3), -EINVAL);
    KT_EXPECT_TRUE(t, log_has_since(mark, "too many blocks added to group"));
    KT_EXPECT_EQ(t, add_blocks(sb, ibitmap, 1), -EINVAL);
    KT_EXPECT_TRUE(t, log_has_since(mark, "Adding blocks in system zones - Block = "));
    KT_EXPECT_TRUE(t, on_disk_used(sb, ibitmap, 1));
    KT_EXPECT_EQ(t, desc_free(sb, group), free0);
    KT_EXPECT_EQ(t, add_blocks(sb, a.block, 3), 0);
    KT_EXPECT_FALSE(t, on_disk_used(sb, a.block, 1) || on_disk_used(sb, a.block + 2, 1));
    KT_EXPECT_EQ(t, desc_free(sb, group), free0 + 3);
    KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, total0 + 3);
    group_consistent(t, sb, group);
    // Added again: every bit is already clear, so nothing more is counted.
    char want[64];
    snprintf(want, sizeof(want), "bit already cleared for block %llu", (unsigned long long)a.block);
    KT_EXPECT_EQ(t, add_blocks(sb, a.block, 1), 0);
    KT_EXPECT_TRUE(t, log_has_since(mark, want));
    KT_EXPECT_EQ(t, desc_free(sb, group), free0 + 3);
  }
  if (inode) iput(inode);
  unmount_rw(m, 1);
}

// Giving back a free cluster is reported once, flags the group, rebuilds its
// buddy from the bitmap, and the group is no longer allocated from; during
// fast-commit replay it only rebuilds the buddy.
void t_double_free(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_buddy_view v;
  // During fast-commit replay the same free is not reported and leaves the
  // group usable, its buddy rebuilt with the free count unchanged.
  if (KT_EXPECT_EQ(t, ext4_mb_load_buddy(sb, 1, &v, GFP_NOFS), 0)) {
    struct ext4_fs_info *sbi = EXT4_SB(sb);
    int c = v.bv_info->gi_first_free;
    s32 free_before = v.bv_info->gi_free;
    u64 mark = log_mark();
    ext4_group_lock(sb, 1);
    sbi->s_mount_state |= EXT4_FC_REPLAY;
    mb_free_blocks(nullptr, &v, c, 1);
    sbi->s_mount_state &= (u16)~EXT4_FC_REPLAY;
    KT_EXPECT_EQ(t, v.bv_info->gi_free, free_before);
    view_consistent(t, &v, sbi->s_clusters_per_group);
    ext4_group_unlock(sb, 1);
    KT_EXPECT_FALSE(t, log_has_since(mark, "freeing already freed block"));
    KT_EXPECT_FALSE(t, log_has_since(mark, "inconsistent"));
    KT_EXPECT_FALSE(t, ext4_group_bbitmap_corrupt(v.bv_info));
    ext4_mb_release_buddy(&v);
  }
  if (KT_EXPECT_EQ(t, ext4_mb_load_buddy(sb, 1, &v, GFP_NOFS), 0)) {
    int c = v.bv_info->gi_first_free;
    u64 mark = log_mark();
    ext4_group_lock(sb, 1);
    mb_free_blocks(nullptr, &v, c, 1);
    ext4_group_unlock(sb, 1);
    char want[80];
    snprintf(want, sizeof(want), "freeing already freed block (bit %u); block bitmap corrupt.", (unsigned int)c);
    KT_EXPECT_TRUE(t, log_has_since(mark, want));
    KT_EXPECT_TRUE(t, ext4_group_bbitmap_corrupt(v.bv_info));
    // Reported once: the rebuild counts from the bitmap, not twice.
    KT_EXPECT_FALSE(t, log_has_since(mark, "inconsistent"));
    ext4_group_lock(sb, 1);
    view_consistent(t, &v, EXT4_SB(sb)->s_clusters_per_group);
    ext4_group_unlock(sb, 1);
    ext4_mb_release_buddy(&v);
    struct inode *inode = file_inode_named(t, sb, "empty2");
    if (inode) {
      alloc_result a = allocate(sb, inode, ext4_group_first_block(sb, 1), 1, 0);
      KT_EXPECT_EQ(t, a.err, 0);
      KT_EXPECT_EQ(t, ext4_block_to_group(sb, a.block), 0u);
      iput(inode);
    }
  }
  unmount_rw(m, 0);
}

// A run the buddy shows free but that overlaps metadata (here a block of
// group 1's inode table given back to the buddy by hand) is refused with
// -117 and stays in use: the same request again gets another block.
void t_metadata_overlap(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, 1, nullptr);
  struct inode *inode = file_inode_named(t, sb, "empty2");
  struct ext4_buddy_view v;
  if (gd && inode) {
    const u64 meta = ext4_gd_inode_table_location(sb, gd);
    const u32 group = ext4_block_to_group(sb, meta);
    const int c = (int)((meta - ext4_group_first_block(sb, group)) >> sbi->s_cluster_bits);
    const s64 free_before = sbi->s_free_clusters_counter, dirty_before = sbi->s_dirty_clusters_counter;
    if (KT_EXPECT_EQ(t, ext4_mb_load_buddy(sb, group, &v, GFP_NOFS), 0)) {
      ext4_group_lock(sb, group);
      mb_free_blocks(nullptr, &v, c, 1);
      ext4_group_unlock(sb, group);
      ext4_mb_release_buddy(&v);
      u64 mark = log_mark();
      alloc_result a = allocate(sb, inode, meta, 1, EXT4_ALLOC_TRY_GOAL);
      KT_EXPECT_EQ(t, a.err, -EFSCORRUPTED);
      KT_EXPECT_EQ(t, a.len, 0u);
      KT_EXPECT_TRUE(t, log_has_since(mark, "which overlap fs metadata"));
      KT_EXPECT_TRUE(t, on_disk_used(sb, meta, 1));
      alloc_result b = allocate(sb, inode, meta, 1, EXT4_ALLOC_TRY_GOAL);
      KT_EXPECT_EQ(t, b.err, 0);
      KT_EXPECT_NE(t, b.block, meta);
      KT_EXPECT_TRUE(t, on_disk_used(sb, b.block, 1));
      KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, free_before - 1);
      KT_EXPECT_EQ(t, sbi->s_dirty_clusters_counter, dirty_before);
    }
  }
  if (inode) iput(inode);
  unmount_rw(m, 0);
}

// "mb_groups": the header before group 0 only, the record's counts, and 0
// for the orders 1 KiB blocks have no buddies of (2^12, 2^13).
void t_mb_groups(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  static const char header[] =
      "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   2^7   2^8   2^9   2^10  2^11  2^12  "
      "2^13  ]\n";
  for (u32 g = 0; g < 2; g++) {
    static char buf[512], want[512];
    ktest_seq_show(buf, sizeof(buf), [&](struct seq_file *s) {
      s->private_data = sb;
      loff_t pos = g;
      void *v = ext4_mb_groups_seq_ops.start(s, &pos);
      if (v) ext4_mb_groups_seq_ops.show(s, v);
    });
    struct ext4_groupinfo *grp = ext4_get_group_info(sb, g);
    KT_EXPECT_FALSE(t, test_bit(EXT4_GI_NEED_INIT, &grp->gi_state));
    int n = snprintf(want, sizeof(want), "%s#%-5u: %-5u %-5u %-5u [", g ? "" : header, g, (u32)grp->gi_free,
                     (u32)grp->gi_fragments, (u32)grp->gi_first_free);
    for (int k = 0; k < 14; k++) n += snprintf(want + n, sizeof(want) - n, " %-5u", k <= 11 ? grp->gi_counters[k] : 0);
    snprintf(want + n, sizeof(want) - n, " ]\n");
    if (!KT_EXPECT_STREQ(t, buf, want)) ktest_note("group %u", g);
  }
  struct seq_file s;
  memset(&s, 0, sizeof(s));
  s.private_data = sb;
  loff_t pos = 1;
  KT_EXPECT_TRUE(t, ext4_mb_groups_seq_ops.next(&s, (void *)1ul, &pos) == nullptr);
  KT_EXPECT_EQ(t, pos, (loff_t)2);
  unmount_rw(m, 0);
}

bool in_core_used(struct super_block *sb, u64 block, u32 clusters) {
  u32 group = ext4_block_to_group(sb, block);
  u32 c = (u32)(block - ext4_group_first_block(sb, group));
  struct ext4_buddy_view v;
  if (ext4_mb_load_buddy(sb, group, &v, GFP_NOFS)) return false;
  bool ok = true;
  for (u32 i = 0; i < clusters; i++) ok &= bit(v.bv_bitmap, (int)(c + i));
  ext4_mb_release_buddy(&v);
  return ok;
}

// Freed blocks of an ordered-mode file come back to the allocator only when
// the freeing transaction commits (a second free of the run meanwhile is
// reported and not counted); in writeback mode they come back at once.
void t_free(struct ktest *t) {
  static const struct {
    const char *options;
    bool deferred;
  } cases[] = {{"", true}, {"data=writeback", false}};
  for (const auto &c : cases) {
    struct mount *m = mount_rw(t, 0, c.options);
    if (!m) continue;
    struct super_block *sb = m->mnt_sb;
    struct ext4_fs_info *sbi = EXT4_SB(sb);
    struct inode *inode = file_inode_named(t, sb, "empty2");
    if (!inode) {
      unmount_rw(m, 0);
      continue;
    }
    alloc_result a = allocate(sb, inode, 0, 4, 0);
    KT_EXPECT_EQ(t, a.err, 0);
    u32 group = ext4_block_to_group(sb, a.block);
    struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
    s64 free0 = sbi->s_free_clusters_counter;
    u32 desc0 = desc_free(sb, group), pending0 = sbi->s_pending_free;
    s32 buddy0 = grp->gi_free;
    u64 blocks0 = inode->i_blocks;
    handle_t *h = ext4_start_journal_handle(sb, 1, 8);
    if (!KT_EXPECT_FALSE(t, IS_ERR(h))) break;
    u64 mark = log_mark();
    ext4_free_blocks(h, inode, nullptr, a.block, 4, 0);
    if (c.deferred) {
      ext4_free_blocks(h, inode, nullptr, a.block + 2, 2, 0);
      KT_EXPECT_TRUE(t, log_has_since(mark, "Block already on to-be-freed list"));
    }
    ext4_free_blocks(h, inode, nullptr, ext4_blocks_count(sb) + 5, 2, 0);
    KT_EXPECT_TRUE(t, log_has_since(mark, "Freeing blocks not in datazone - block = "));
    ext4_stop_journal_handle(h);
    bool ok = KT_EXPECT_FALSE(t, on_disk_used(sb, a.block, 1) || on_disk_used(sb, a.block + 3, 1));
    ok &= KT_EXPECT_EQ(t, desc_free(sb, group), desc0 + 4);
    ok &= KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, free0 + 4);
    ok &= KT_EXPECT_EQ(t, inode->i_blocks, blocks0 - 8);
    ok &= KT_EXPECT_EQ(t, grp->gi_free, buddy0 + (c.deferred ? 0 : 4));
    ok &= KT_EXPECT_EQ(t, sbi->s_pending_free, pending0 + (c.deferred ? 4 : 0));
    ok &= KT_EXPECT_EQ(t, in_core_used(sb, a.block, 4), c.deferred);
    alloc_result again = allocate(sb, inode, a.block, 4, EXT4_ALLOC_TRY_GOAL | EXT4_ALLOC_GOAL_ONLY);
    ok &= KT_EXPECT_EQ(t, again.err, c.deferred ? -ENOSPC : 0);
    if (c.deferred) {
      // The retry after -28 commits the transaction the clusters wait for.
      int retries = 0;
      u32 limits = (u32)sbi->s_retry_limit_counter;
      KT_EXPECT_TRUE(t, ext4_alloc_retry_allowed(sb, &retries));
      KT_EXPECT_EQ(t, retries, 1);
      KT_EXPECT_EQ(t, (u32)sbi->s_retry_limit_counter, limits);
      ok &= KT_EXPECT_EQ(t, grp->gi_free, buddy0 + 4);
      ok &= KT_EXPECT_EQ(t, sbi->s_pending_free, pending0);
      ok &= KT_EXPECT_TRUE(t, grp->gi_free_tree.node == nullptr);
      again = allocate(sb, inode, a.block, 4, EXT4_ALLOC_TRY_GOAL | EXT4_ALLOC_GOAL_ONLY);
      ok &= KT_EXPECT_EQ(t, again.err, 0);
    }
    ok &= KT_EXPECT_EQ(t, again.block, a.block);
    ok &= group_consistent(t, sb, group);
    if (!ok) ktest_note("options \"%s\"", c.options);
    iput(inode);
    unmount_rw(m, 0);
  }
}

// ---- preallocations ------------------------------------------------------------------------------------

struct ext4_prealloc_space *first_pa(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (list_empty(&ei->i_prealloc_list)) return nullptr;
  return list_first_entry(&ei->i_prealloc_list, struct ext4_prealloc_space, pa_owner_link);
}

alloc_result data_request(struct super_block *sb, struct inode *inode, u32 lblk, u32 len) {
  return allocate(sb, inode, 0, len, EXT4_ALLOC_DATA, lblk);
}

// A file past the stream size: its first request is sized up to 128 KiB and
// the surplus kept for it; later requests inside the range are served from
// it (at most what is left of it), one just past its end is not and gets a
// record of its own placed after it.  Rebuilding the group's buddy keeps the
// reserved clusters out; discarding gives them all back.
void t_inode_prealloc(struct ktest *t) {
  struct mount *m = mount_rw(t, 1);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "empty1");
  if (!inode) {
    unmount_rw(m, 1);
    return;
  }
  struct ext4_incore_inode *ei = EXT4_I(inode);
  inode->i_size = 100 << 10;
  u32 stat0 = sbi->s_stat_preallocated;
  alloc_result r = data_request(sb, inode, 0, 3);
  KT_EXPECT_EQ(t, r.err, 0);
  KT_EXPECT_EQ(t, r.len, 3u);
  struct ext4_prealloc_space *pa = first_pa(inode);
  u32 group = ext4_block_to_group(sb, r.block);
  if (KT_EXPECT_TRUE(t, pa != nullptr)) {
    KT_EXPECT_EQ(t, ei->i_prealloc_count, 1u);
    KT_EXPECT_EQ(t, pa->pa_pblk, r.block);
    KT_EXPECT_EQ(t, pa->pa_lblk, 0u);
    KT_EXPECT_EQ(t, pa->pa_len, 32u);
    KT_EXPECT_EQ(t, pa->pa_free, 29u);
    KT_EXPECT_EQ(t, pa->pa_type, EXT4_PA_INODE);
    KT_EXPECT_EQ(t, atomic_read(&pa->pa_users), 0);
    KT_EXPECT_EQ(t, sbi->s_stat_preallocated - stat0, 29u);
    KT_EXPECT_TRUE(t, on_disk_used(sb, r.block, 3));
    KT_EXPECT_FALSE(t, on_disk_used(sb, r.block + 3, 1));
    KT_EXPECT_TRUE(t, in_core_used(sb, r.block + 3, 29));
    group_consistent(t, sb, group);
    static const struct {
      u32 lblk, len;
      bool served;
      u32 got, pa_free, count;
    } cases[] = {
        {3, 2, true, 2, 27, 1},    // inside: served in place
        {30, 5, true, 2, 25, 1},   // near the end: only the rest of it
        {32, 1, false, 1, 25, 2},  // just past the end: a record of its own
    };
    for (const auto &c : cases) {
      s64 free0 = sbi->s_free_clusters_counter;
      alloc_result a = data_request(sb, inode, c.lblk, c.len);
      bool ok = KT_EXPECT_EQ(t, a.err, 0);
      ok &= KT_EXPECT_EQ(t, a.len, c.got);
      if (c.served) ok &= KT_EXPECT_EQ(t, a.block, r.block + c.lblk);
      ok &= KT_EXPECT_EQ(t, pa->pa_free, c.pa_free);
      ok &= KT_EXPECT_EQ(t, ei->i_prealloc_count, c.count);
      ok &= KT_EXPECT_TRUE(t, on_disk_used(sb, a.block, a.len));
      ok &= KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, free0 - a.len);
      if (!ok) ktest_note("request %u+%u", c.lblk, c.len);
    }
    // The newer record is first (most recently used), and starts where the first one ends.
    struct ext4_prealloc_space *second = first_pa(inode);
    KT_EXPECT_TRUE(t, second != pa);
    KT_EXPECT_EQ(t, second->pa_lblk, 32u);
    // The buddy rebuilt from the disk still keeps the reserved clusters.
    truncate_inode_pages(sbi->s_buddy_cache_inode->i_mapping, 0);
    set_bit(EXT4_GI_NEED_INIT, &ext4_get_group_info(sb, group)->gi_state);
    KT_EXPECT_TRUE(t, in_core_used(sb, r.block + 7, 23));
    group_consistent(t, sb, group);
    u32 reserved = pa->pa_free + second->pa_free, gone0 = sbi->s_stat_discarded;
    auto buddy_free = [&]() {
      s32 sum = 0;
      for (u32 g = 0; g < sbi->s_group_count; g++) sum += ext4_get_group_info(sb, g)->gi_free;
      return sum;
    };
    s32 gfree0 = buddy_free();
    ext4_discard_preallocations(inode, 0);
    KT_EXPECT_TRUE(t, list_empty(&ei->i_prealloc_list));
    KT_EXPECT_EQ(t, ei->i_prealloc_count, 0u);
    KT_EXPECT_EQ(t, sbi->s_stat_discarded - gone0, reserved);
    KT_EXPECT_EQ(t, buddy_free(), gfree0 + (s32)reserved);
    for (u32 g = 0; g < sbi->s_group_count; g++) {
      KT_EXPECT_TRUE(t, list_empty(&ext4_get_group_info(sb, g)->gi_pa_list));
      group_consistent(t, sb, g);
    }
  }
  inode->i_size = 0;
  iput(inode);
  unmount_rw(m, 1);
}

struct ext4_prealloc_space *held_pa;

void drop_held_user(struct wheel_timer *) { atomic_dec(&held_pa->pa_users); }

// A record found in use while its inode's preallocations are discarded is
// reported, then waited for (never freed under its user) and discarded once
// the user has left; a timer plays that user.
void t_prealloc_in_use(struct ktest *t) {
  struct mount *m = mount_rw(t, 1);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *inode = file_inode_named(t, sb, "empty1");
  if (inode) {
    inode->i_size = 100 << 10;
    alloc_result r = data_request(sb, inode, 0, 3);
    KT_EXPECT_EQ(t, r.err, 0);
    held_pa = first_pa(inode);
    if (KT_EXPECT_TRUE(t, held_pa != nullptr)) {
      static struct wheel_timer timer;
      init_timer_key(&timer, drop_held_user, 0, "held_pa", nullptr);
      atomic_inc(&held_pa->pa_users);
      timer.expires = jiffies + 20;
      add_timer(&timer);
      u64 mark = log_mark();
      ext4_discard_preallocations(inode, 0);
      KT_EXPECT_TRUE(t, log_has_since(mark, "uh-oh! used pa while discarding"));
      KT_EXPECT_TRUE(t, log_has_since(mark, "WARNING"));
      KT_EXPECT_FALSE(t, timer_pending(&timer));
      KT_EXPECT_TRUE(t, list_empty(&EXT4_I(inode)->i_prealloc_list));
      KT_EXPECT_EQ(t, EXT4_I(inode)->i_prealloc_count, 0u);
      group_consistent(t, sb, ext4_block_to_group(sb, r.block));
    }
    inode->i_size = 0;
    iput(inode);
  }
  unmount_rw(m, 1);
}

// Small files share the locality group's record: a second small file's
// request is served right after the first one's; a group discard gives the
// rest back; a record retired twice is reported.
void t_group_prealloc(struct ktest *t) {
  struct mount *m = mount_rw(t, 1);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *a = file_inode_named(t, sb, "empty1");
  struct inode *b = file_inode_named(t, sb, "empty2");
  if (a && b) {
    KT_EXPECT_EQ(t, sbi->s_mb_group_prealloc, 512u);
    alloc_result r1 = data_request(sb, a, 0, 8);
    KT_EXPECT_EQ(t, r1.err, 0);
    KT_EXPECT_EQ(t, r1.len, 8u);
    KT_EXPECT_TRUE(t, first_pa(a) == nullptr);
    // 504 clusters left: the list of order 8.
    struct list_head *l = &sbi->s_lg->lg_prealloc_list[8];
    if (KT_EXPECT_FALSE(t, list_empty(l))) {
      struct ext4_prealloc_space *pa = list_first_entry(l, struct ext4_prealloc_space, pa_owner_link);
      KT_EXPECT_EQ(t, pa->pa_type, EXT4_PA_GROUP);
      KT_EXPECT_EQ(t, pa->pa_free, 504u);
      KT_EXPECT_EQ(t, pa->pa_pblk, r1.block + 8);
      alloc_result r2 = data_request(sb, b, 0, 4);
      KT_EXPECT_EQ(t, r2.err, 0);
      KT_EXPECT_EQ(t, r2.block, r1.block + 8);
      KT_EXPECT_EQ(t, r2.len, 4u);
      KT_EXPECT_TRUE(t, on_disk_used(sb, r2.block, 4));
      KT_EXPECT_EQ(t, pa->pa_free, 500u);
      KT_EXPECT_EQ(t, pa->pa_pblk, r1.block + 12);
      KT_EXPECT_EQ(t, pa->pa_lblk, (u32)(r1.block + 12));
      u32 group = ext4_block_to_group(sb, r1.block);
      group_consistent(t, sb, group);
      int busy = 0;
      KT_EXPECT_EQ(t, ext4_mb_discard_group_preallocations(sb, group, &busy), 500u);
      KT_EXPECT_EQ(t, busy, 0);
      KT_EXPECT_TRUE(t, list_empty(l));
      KT_EXPECT_TRUE(t, list_empty(&ext4_get_group_info(sb, group)->gi_pa_list));
      group_consistent(t, sb, group);
    }
    struct ext4_prealloc_space gone;
    memset(&gone, 0, sizeof(gone));
    gone.pa_deleted = 1;
    gone.pa_type = EXT4_PA_GROUP;
    gone.pa_pblk = 77;
    gone.pa_lblk = 77;
    gone.pa_len = 3;
    u64 mark = log_mark();
    ext4_mb_mark_pa_deleted(sb, &gone);
    KT_EXPECT_TRUE(t, log_has_since(mark, "deleted pa, type:1, pblk:77, lblk:77, len:3"));
  }
  if (a) iput(a);
  if (b) iput(b);
  unmount_rw(m, 1);
}

// Locality-group records of 20 clusters serve requests of 16 and keep 4
// (list 2): each request needs a new record, and a list that reaches 9 live
// records is trimmed back to 5, sparing the one just used.
void t_group_list_trim(struct ktest *t) {
  struct mount *m = mount_rw(t, 1);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "empty2");
  if (inode) {
    sbi->s_mb_group_prealloc = 20;
    struct list_head *l = &sbi->s_lg->lg_prealloc_list[2];
    static const u32 lengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 5, 6};
    u32 gone0 = sbi->s_stat_discarded;
    struct ext4_prealloc_space *newest = nullptr;
    for (u32 k = 0; k < 10; k++) {
      alloc_result a = data_request(sb, inode, 0, 16);
      KT_EXPECT_EQ(t, a.err, 0);
      KT_EXPECT_EQ(t, a.len, 16u);
      u32 n = 0;
      struct ext4_prealloc_space *pa;
      list_for_each_entry(pa, l, pa_owner_link) {
        n++;
        if (pa->pa_pblk == a.block + 16) newest = pa;
      }
      if (!KT_EXPECT_EQ(t, n, lengths[k])) ktest_note("request %u", k);
    }
    // Four records of 4 clusters went back; the last one made is still listed.
    KT_EXPECT_EQ(t, sbi->s_stat_discarded - gone0, 16u);
    KT_EXPECT_TRUE(t, newest != nullptr);
    for (u32 g = 0; g < sbi->s_group_count; g++) {
      int busy = 0;
      ext4_mb_discard_group_preallocations(sb, g, &busy);
      group_consistent(t, sb, g);
    }
    KT_EXPECT_TRUE(t, list_empty(l));
    sbi->s_mb_group_prealloc = 512;
    iput(inode);
  }
  unmount_rw(m, 1);
}

// An inode keeps at most s_mb_max_inode_prealloc records plus a quarter
// plus one; past that the least recently used go down to the maximum.
void t_prealloc_bound(struct ktest *t) {
  struct mount *m = mount_rw(t, 1);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "empty1");
  if (inode) {
    struct ext4_incore_inode *ei = EXT4_I(inode);
    sbi->s_mb_max_inode_prealloc = 2;  // kept up to 2 + 0 + 1
    inode->i_size = 100 << 20;        // 8 MiB windows of 2048 blocks
    static const u32 counts[] = {1, 2, 3, 2};
    for (u32 k = 0; k < 4; k++) {
      alloc_result a = data_request(sb, inode, k * 2048, 1);
      KT_EXPECT_EQ(t, a.err, 0);
      if (!KT_EXPECT_EQ(t, ei->i_prealloc_count, counts[k])) ktest_note("request %u", k);
    }
    // The two most recent stay, newest first.
    static const u32 kept[] = {6144, 4096};
    u32 i = 0;
    struct ext4_prealloc_space *pa;
    list_for_each_entry(pa, &ei->i_prealloc_list, pa_owner_link) {
      if (i < 2) KT_EXPECT_EQ(t, pa->pa_lblk, kept[i]);
      i++;
    }
    KT_EXPECT_EQ(t, i, 2u);
    ext4_discard_preallocations(inode, 0);
    for (u32 g = 0; g < sbi->s_group_count; g++) group_consistent(t, sb, g);
    sbi->s_mb_max_inode_prealloc = 512;
    inode->i_size = 0;
    iput(inode);
  }
  unmount_rw(m, 1);
}

// A preallocation whose clusters the on-disk bitmap shows partly in use
// gives back only the clear ones: the mismatch is reported and the bitmap
// wins, so no cluster in use returns to the buddy.
void t_prealloc_bitmap_wins(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *inode = file_inode_named(t, sb, "empty1");
  if (inode) {
    inode->i_size = 100 << 10;
    alloc_result r = data_request(sb, inode, 0, 3);
    KT_EXPECT_EQ(t, r.err, 0);
    struct ext4_prealloc_space *pa = first_pa(inode);
    if (KT_EXPECT_TRUE(t, pa != nullptr)) {
      u32 group = ext4_block_to_group(sb, r.block);
      KT_EXPECT_EQ(t, pa->pa_free, 125u);
      ext4_mb_mark_bb(sb, r.block + 10, 2, true);
      u32 gone0 = sbi->s_stat_discarded;
      u64 mark = log_mark();
      ext4_discard_preallocations(inode, 0);
      KT_EXPECT_TRUE(t, log_has_since(mark, "free 123, pa_free 125"));
      KT_EXPECT_EQ(t, sbi->s_stat_discarded - gone0, 123u);
      KT_EXPECT_TRUE(t, in_core_used(sb, r.block + 10, 2));
      group_consistent(t, sb, group);
    }
    inode->i_size = 0;
    iput(inode);
  }
  unmount_rw(m, 0);
}

// With the filesystem nearly full, requests that find nothing discard the
// preallocations to make room: everything free on disk gets allocated.
void t_prealloc_retry(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *file = file_inode_named(t, sb, "empty1");
  struct inode *other = file_inode_named(t, sb, "empty2");
  if (file && other) {
    file->i_size = 100 << 10;
    alloc_result r = data_request(sb, file, 0, 3);
    KT_EXPECT_EQ(t, r.err, 0);
    KT_EXPECT_EQ(t, EXT4_I(file)->i_prealloc_count, 1u);
    int err = 0;
    for (int i = 0; i < 400 && !err; i++)
      err = allocate(sb, other, 0, sbi->s_clusters_per_group, EXT4_ALLOC_USE_RESERVED | EXT4_ALLOC_USE_ROOT_BLOCKS).err;
    KT_EXPECT_EQ(t, err, -ENOSPC);
    KT_EXPECT_EQ(t, EXT4_I(file)->i_prealloc_count, 0u);
    KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, 0ll);
    for (u32 g = 0; g < sbi->s_group_count; g++) {
      KT_EXPECT_EQ(t, desc_free(sb, g), 0u);
      group_consistent(t, sb, g);
    }
    file->i_size = 0;
  }
  if (file) iput(file);
  if (other) iput(other);
  unmount_rw(m, 0);
}

const struct ktest_case ext4_mballoc_cases[] = {
    // Disks keep their writes for the whole boot: the cases that fill a disk come after the others using it.
    KTEST_CASE(t_mb_groups),      KTEST_CASE(t_fresh_groups),    KTEST_CASE(t_buddy_edits),    KTEST_CASE(t_allocate),
    KTEST_CASE(t_bigalloc),       KTEST_CASE(t_prefetch),        KTEST_CASE(t_file_data),      KTEST_CASE(t_inode_prealloc),
    KTEST_CASE(t_group_prealloc), KTEST_CASE(t_prealloc_bound),  KTEST_CASE(t_group_list_trim), KTEST_CASE(t_prealloc_in_use),
    KTEST_CASE(t_replay_free),    KTEST_CASE(t_group_add_blocks), KTEST_CASE(t_exhaust), KTEST_CASE(t_free),
    KTEST_CASE(t_double_free), KTEST_CASE(t_metadata_overlap),    KTEST_CASE(t_prealloc_bitmap_wins), KTEST_CASE(t_prealloc_retry),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_mballoc, ext4_mballoc_cases);
KTEST_CONFIG(ext4_mballoc, "ide",
             "-m 256M -drive file=@BUILD@/user/ext4-images/alloc1k.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/alloc4k.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/allocbig.img,format=raw,if=ide,index=2,snapshot=on",
             "ata_generic.all_generic_ide=1");
