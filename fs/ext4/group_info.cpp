// The per-group records of a mounted ext4 filesystem: a table of blocks of
// s_descs_per_block pointers, one record per group from the block size's
// record cache, the table grown (never shrunk) as groups are added and
// replaced under RCU.
#include "ext4.h"
#include "nolvo/bug.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// "ext4_groupinfo_1k" ... "ext4_groupinfo_128k", shared by every mount.
constexpr unsigned int GROUPINFO_CACHES = 8;
// Indexed by s_blocksize_bits - 10, so 4k blocks (12 bits) use entry 2 and 128k blocks (17 bits)
// use entry 7.
const char *const groupinfo_cache_names[GROUPINFO_CACHES] = {
    "ext4_groupinfo_1k",  "ext4_groupinfo_2k",  "ext4_groupinfo_4k",  "ext4_groupinfo_8k",
    "ext4_groupinfo_16k", "ext4_groupinfo_32k", "ext4_groupinfo_64k", "ext4_groupinfo_128k",
};
// A slot stays null until the first mount with that block size fills it under
// groupinfo_cache_lock.
struct kmem_cache *groupinfo_caches[GROUPINFO_CACHES];
DEFINE_MUTEX(groupinfo_cache_lock);

// Carries a replaced table to its RCU callback; the table is a bare pointer array with no room for
// an rcu_entry of its own.
struct old_table {
  struct rcu_entry rcu;
  void *table;
};

// Frees only the outer array. The pointer blocks it names were copied into the new table and are
// still in use.
void free_old_table(struct rcu_entry *head) {
  struct old_table *o = container_of(head, struct old_table, rcu);
  kfree(o->table);
  kfree(o);
}

// Below 10 bits the unsigned subtraction wraps to a huge index, so the one bound check turns both
// extremes into nullptr.
struct kmem_cache *groupinfo_cache(struct super_block *sb) {
  unsigned int index = sb->s_blocksize_bits - 10;
  return index < GROUPINFO_CACHES ? groupinfo_caches[index] : nullptr;
}

}  // namespace

int ext4_mb_groupinfo_cache_get(struct super_block *sb) {
  if (sb->s_blocksize_bits < 10) return -EINVAL;
  unsigned int index = sb->s_blocksize_bits - 10;
  if (index >= GROUPINFO_CACHES) return -EINVAL;
  mutex_lock(&groupinfo_cache_lock);
  if (!groupinfo_caches[index]) {
    // Each record is followed by s_blocksize_bits + 2 s32 entries, 14 of them for 4k blocks. The
    // object size thus depends on the block size, hence one cache per size.
    unsigned int size = sizeof(struct ext4_groupinfo) + sizeof(s32) * (sb->s_blocksize_bits + 2);
    groupinfo_caches[index] =
        kmem_cache_create(groupinfo_cache_names[index], size, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  }
  struct kmem_cache *c = groupinfo_caches[index];
  mutex_unlock(&groupinfo_cache_lock);
  if (!c) {
    printk(KERN_EMERG "EXT4-fs: no memory for groupinfo slab cache\n");
    return -ENOMEM;
  }
  return 0;
}

void ext4_mb_groupinfo_caches_destroy(void) {
  mutex_lock(&groupinfo_cache_lock);
  // The reference makes the reset stick, so a later ext4_mb_groupinfo_cache_get creates the cache
  // anew. Records must be freed before this runs.
  for (auto &c : groupinfo_caches) {
    if (c) kmem_cache_destroy(c);
    c = nullptr;
  }
  mutex_unlock(&groupinfo_cache_lock);
}

int ext4_mb_grow_group_info_array(struct super_block *sb, u32 groups) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // Rounds up to whole pointer blocks: with 64 descriptors per block, 65 groups need (65 + 63) >>
  // 6 = 2 slots.
  u32 needed = (groups + sbi->s_descs_per_block - 1) >> sbi->s_descs_per_block_bits;
  if (needed <= sbi->s_group_info_slots && sbi->s_group_info_table) return 0;
  // Doubling leaves spare slots for later growth: with 8-byte pointers, 3 needed slots take 24
  // bytes, rounded to 32, which gives 4 slots.
  size_t bytes = 4;
  while (bytes < (size_t)needed * sizeof(void *)) bytes <<= 1;
  auto **table = (struct ext4_groupinfo ***)kzalloc(bytes, GFP_KERNEL);
  if (!table) {
    ext4_error(sb, "can't allocate buddy meta group");
    return -ENOMEM;
  }
  struct ext4_groupinfo ***old = sbi->s_group_info_table;
  if (old) memcpy(table, old, sbi->s_group_info_slots * sizeof(void *));
  // Published only after the copy, so a reader sees either the old table or a complete new one;
  // slots past the copied ones are zero and read as absent.
  rcu_assign_pointer(sbi->s_group_info_table, table);
  sbi->s_group_info_slots = (u32)(bytes / sizeof(void *));
  if (old) {
    auto *o = (struct old_table *)kmalloc(sizeof(struct old_table), GFP_KERNEL);
    if (o) {
      o->table = old;
      call_rcu(&o->rcu, free_old_table);
    } else {
      // Without memory for the wrapper, wait out the readers here instead; growth still succeeds.
      synchronize_rcu();
      kfree(old);
    }
  }
  return 0;
}

// The table must already cover the group, and the first group of a pointer block must be added
// before the others, since only it allocates the block. With 64 per block, group 130 lands in slot
// 2, index 2, of the block made for group 128.
int ext4_mb_add_group_info(struct super_block *sb, u32 group, struct ext4_disk_group_desc *desc) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 slot = group >> sbi->s_descs_per_block_bits;
  struct ext4_groupinfo **meta = nullptr;
  if ((group & (sbi->s_descs_per_block - 1)) == 0) {
    meta = (struct ext4_groupinfo **)kcalloc(sbi->s_descs_per_block, sizeof(void *), GFP_NOFS);
    if (!meta) {
      ext4_error(sb, "can't allocate mem for a buddy group");
      return -ENOMEM;
    }
    sbi->s_group_info_table[slot] = meta;
  }
  struct kmem_cache *c = groupinfo_cache(sb);
  auto *grp = c ? (struct ext4_groupinfo *)kmem_cache_alloc(c, GFP_NOFS) : nullptr;
  if (!grp) {
    ext4_error(sb, "can't allocate buddy mem");
    // meta is set only if this call allocated the block, so a block shared with earlier groups is
    // never freed here.
    if (meta) {
      kfree(meta);
      sbi->s_group_info_table[slot] = nullptr;
    }
    return -ENOMEM;
  }
  // Clears the trailing s32 entries too, which sizeof(*grp) would not cover.
  memset(grp, 0, kmem_cache_size(c));
  grp->gi_state = 1ul << EXT4_GI_NEED_INIT;
  // For a group flagged as having no initialised block bitmap, the free count is computed rather
  // than read from the descriptor.
  if (ext4_has_group_desc_csum(sb) && (desc->gd_flags & EXT4_BG_BLOCK_UNINIT))
    grp->gi_free = (s32)ext4_group_free_clusters_after_init(sb, group, desc);
  else
    grp->gi_free = (s32)ext4_gd_free_clusters(sb, desc);
  INIT_LIST_HEAD(&grp->gi_pa_list);
  grp->gi_free_tree.node = nullptr;
  __init_rwsem(&grp->alloc_sem, "&meta_group_info[i]->alloc_sem", nullptr);
  grp->gi_largest_order = -1;
  sbi->s_group_info_table[slot][group & (sbi->s_descs_per_block - 1)] = grp;
  return 0;
}

// Also copes with a partly built table, skipping null blocks and records. It waits for no RCU
// readers, so lookups must have ended before the call.
void ext4_mb_free_group_records(struct super_block *sb, u32 groups) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!sbi->s_group_info_table) return;
  struct kmem_cache *c = groupinfo_cache(sb);
  for (u32 g = groups; g-- > 0;) {
    struct ext4_groupinfo **meta = sbi->s_group_info_table[g >> sbi->s_descs_per_block_bits];
    if (!meta) continue;
    struct ext4_groupinfo *grp = meta[g & (sbi->s_descs_per_block - 1)];
    if (grp && c) kmem_cache_free(c, grp);
    meta[g & (sbi->s_descs_per_block - 1)] = nullptr;
  }
  // The blocks go only after the loop above has reached every record through them; unused slots
  // are null, which kfree ignores.
  for (u32 slot = 0; slot < sbi->s_group_info_slots; slot++) kfree(sbi->s_group_info_table[slot]);
  kfree(sbi->s_group_info_table);
  sbi->s_group_info_table = nullptr;
  sbi->s_group_info_slots = 0;
}

// The record outlives the read section because growth replaces only the outer table, not the
// blocks or records. Callers must handle nullptr, returned for a group out of range or not yet
// added.
struct ext4_groupinfo *ext4_get_group_info(struct super_block *sb, u32 group) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (group >= sbi->s_group_count) {
    WARN_ON_ONCE(1);
    return nullptr;
  }
  rcu_read_lock();
  struct ext4_groupinfo ***table = rcu_dereference(sbi->s_group_info_table);
  struct ext4_groupinfo **block = table ? table[group >> sbi->s_descs_per_block_bits] : nullptr;
  struct ext4_groupinfo *grp = block ? block[group & (sbi->s_descs_per_block - 1)] : nullptr;
  rcu_read_unlock();
  return grp;
}
