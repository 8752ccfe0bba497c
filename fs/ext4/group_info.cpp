// The per-group records of a mounted ext4 filesystem: a table of blocks of
// s_descs_per_block pointers, one record per group, created at mount after
// the descriptors are checked and freed at unmount.
#include "ext4.h"
#include "nolvo/bug.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"

namespace {

u32 table_blocks(const struct ext4_fs_info *sbi) {
  return (sbi->s_group_count + sbi->s_descs_per_block - 1) >> sbi->s_descs_per_block_bits;
}

}  // namespace

// Smallest form: one zeroed record per group with its need-init bit and free-cluster count; ext4's
// multiblock allocator brings the buddy cache, the block-size record caches and the growing table.
int ext4_alloc_group_info(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 blocks = table_blocks(sbi);
  sbi->s_group_info_table = (struct ext4_groupinfo ***)kcalloc(blocks ? blocks : 1, sizeof(void *), GFP_KERNEL);
  if (!sbi->s_group_info_table) {
    ext4_error(sb, "can't allocate buddy meta group");
    return -ENOMEM;
  }
  sbi->s_group_info_slots = blocks;
  for (u32 g = 0; g < sbi->s_group_count; g++) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
    if (!gd) {
      ext4_error(sb, "can't read descriptor %u", g);
      ext4_free_group_info(sbi);
      return -ENOMEM;
    }
    u32 slot = g >> sbi->s_descs_per_block_bits;
    if (!sbi->s_group_info_table[slot]) {
      sbi->s_group_info_table[slot] =
          (struct ext4_groupinfo **)kcalloc(sbi->s_descs_per_block, sizeof(void *), GFP_KERNEL);
      if (!sbi->s_group_info_table[slot]) {
        ext4_error(sb, "can't allocate mem for a buddy group");
        ext4_free_group_info(sbi);
        return -ENOMEM;
      }
    }
    struct ext4_groupinfo *grp = (struct ext4_groupinfo *)kzalloc(sizeof(*grp), GFP_KERNEL);
    if (!grp) {
      ext4_error(sb, "can't allocate buddy mem");
      ext4_free_group_info(sbi);
      return -ENOMEM;
    }
    grp->gi_state = 1ul << EXT4_GI_NEED_INIT;
    if (ext4_has_group_desc_csum(sb) && (gd->gd_flags & EXT4_BG_BLOCK_UNINIT))
      grp->gi_free = (s32)ext4_group_free_clusters_after_init(sb, g, gd);
    else
      grp->gi_free = (s32)ext4_gd_free_clusters(sb, gd);
    sbi->s_group_info_table[slot][g & (sbi->s_descs_per_block - 1)] = grp;
    _cond_resched();
  }
  return 0;
}

void ext4_free_group_info(struct ext4_fs_info *sbi) {
  if (!sbi->s_group_info_table) return;
  for (u32 slot = 0; slot < sbi->s_group_info_slots; slot++) {
    struct ext4_groupinfo **block = sbi->s_group_info_table[slot];
    if (!block) continue;
    for (u32 i = 0; i < sbi->s_descs_per_block; i++) kfree(block[i]);
    kfree(block);
  }
  kfree(sbi->s_group_info_table);
  sbi->s_group_info_table = nullptr;
  sbi->s_group_info_slots = 0;
}

struct ext4_groupinfo *ext4_get_group_info(struct super_block *sb, u32 group) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  BUG_ON(group >= sbi->s_group_count);
  if (!sbi->s_group_info_table) return nullptr;
  struct ext4_groupinfo **block = sbi->s_group_info_table[group >> sbi->s_descs_per_block_bits];
  return block ? block[group & (sbi->s_descs_per_block - 1)] : nullptr;
}
