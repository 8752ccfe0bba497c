// ext4 block groups: the split fields of group descriptors, their
// checksums, where superblock backups and descriptor copies lie, the lookup
// of a descriptor, the checks of every descriptor at mount, free-cluster
// sums, and the system zone: the metadata block ranges every block
// reference is tested against.
#include "ext4.h"

#include "nolvo/bitops.h"
#include "nolvo/capability.h"
#include "nolvo/crc16.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/rbtree.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

// The high halves of the split fields exist only when descriptors are at least this large. In
// smaller ones those bytes already belong to the next descriptor in the block.
bool large_desc(const struct super_block *sb) { return EXT4_SB(sb)->s_desc_size >= EXT4_MIN_DESC_SIZE_64BIT; }

// Joins the halves of a block number. The high half counts only for large descriptors, so lo 5 and
// hi 1 give 0x100000005 there and plain 5 elsewhere.
u64 split64(const struct super_block *sb, u32 lo, u32 hi) { return lo | (large_desc(sb) ? (u64)hi << 32 : 0); }
// Same rule for 16-bit halves: lo 1 and hi 2 give 0x20001, or 131073, with large descriptors and 1
// with small ones.
u32 split32(const struct super_block *sb, u16 lo, u16 hi) { return lo | (large_desc(sb) ? (u32)hi << 16 : 0); }

}  // namespace

u64 ext4_gd_block_bitmap_location(const struct super_block *sb, const struct ext4_disk_group_desc *gd) {
  return split64(sb, gd->gd_block_bitmap_lo, gd->gd_block_bitmap_hi);
}
u64 ext4_gd_inode_bitmap_location(const struct super_block *sb, const struct ext4_disk_group_desc *gd) {
  return split64(sb, gd->gd_inode_bitmap_lo, gd->gd_inode_bitmap_hi);
}
u64 ext4_gd_inode_table_location(const struct super_block *sb, const struct ext4_disk_group_desc *gd) {
  return split64(sb, gd->gd_inode_table_lo, gd->gd_inode_table_hi);
}
u32 ext4_gd_free_clusters(const struct super_block *sb, const struct ext4_disk_group_desc *gd) {
  return split32(sb, gd->gd_free_clusters_lo, gd->gd_free_clusters_hi);
}
u32 ext4_gd_free_inodes(const struct super_block *sb, const struct ext4_disk_group_desc *gd) {
  return split32(sb, gd->gd_free_inodes_lo, gd->gd_free_inodes_hi);
}
u32 ext4_gd_used_dirs(const struct super_block *sb, const struct ext4_disk_group_desc *gd) {
  return split32(sb, gd->gd_used_dirs_lo, gd->gd_used_dirs_hi);
}
u32 ext4_gd_itable_unused(const struct super_block *sb, const struct ext4_disk_group_desc *gd) {
  return split32(sb, gd->gd_itable_unused_lo, gd->gd_itable_unused_hi);
}
// Like the other setters here, this leaves gd_checksum stale. Call ext4_gd_update_checksum once
// the last field is changed, or the descriptor will fail its check.
void ext4_gd_set_block_bitmap_location(const struct super_block *sb, struct ext4_disk_group_desc *gd, u64 block) {
  gd->gd_block_bitmap_lo = (u32)block;
  // Without the size test this store would land in the neighbouring descriptor when descriptors
  // are small.
  if (large_desc(sb)) gd->gd_block_bitmap_hi = (u32)(block >> 32);
}
void ext4_gd_set_inode_bitmap_location(const struct super_block *sb, struct ext4_disk_group_desc *gd, u64 block) {
  gd->gd_inode_bitmap_lo = (u32)block;
  if (large_desc(sb)) gd->gd_inode_bitmap_hi = (u32)(block >> 32);
}
void ext4_gd_set_inode_table_location(const struct super_block *sb, struct ext4_disk_group_desc *gd, u64 block) {
  gd->gd_inode_table_lo = (u32)block;
  if (large_desc(sb)) gd->gd_inode_table_hi = (u32)(block >> 32);
}
void ext4_gd_set_free_clusters(const struct super_block *sb, struct ext4_disk_group_desc *gd, u32 count) {
  gd->gd_free_clusters_lo = (u16)count;
  if (large_desc(sb)) gd->gd_free_clusters_hi = (u16)(count >> 16);
}
void ext4_gd_set_free_inodes(const struct super_block *sb, struct ext4_disk_group_desc *gd, u32 count) {
  gd->gd_free_inodes_lo = (u16)count;
  if (large_desc(sb)) gd->gd_free_inodes_hi = (u16)(count >> 16);
}
void ext4_gd_set_used_dirs(const struct super_block *sb, struct ext4_disk_group_desc *gd, u32 count) {
  gd->gd_used_dirs_lo = (u16)count;
  if (large_desc(sb)) gd->gd_used_dirs_hi = (u16)(count >> 16);
}
void ext4_gd_set_itable_unused(const struct super_block *sb, struct ext4_disk_group_desc *gd, u32 count) {
  gd->gd_itable_unused_lo = (u16)count;
  if (large_desc(sb)) gd->gd_itable_unused_hi = (u16)(count >> 16);
}

// The group number is part of the sum, so an intact descriptor stored at the wrong index still
// fails. Two schemes exist: a seeded checksum cut to 16 bits when metadata checksums are on, and
// crc16 over the filesystem UUID otherwise.
u16 ext4_group_desc_checksum(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gd) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  const u8 *bytes = (const u8 *)gd;
  constexpr size_t csum_at = __builtin_offsetof(struct ext4_disk_group_desc, gd_checksum);
  // The group number is laid out byte by byte in little-endian order, so the sum does not depend
  // on the byte order of the CPU.
  u8 le_group[4] = {(u8)group, (u8)(group >> 8), (u8)(group >> 16), (u8)(group >> 24)};
  if (ext4_has_metadata_csum(sb)) {
    // The stored checksum cannot cover itself. This scheme feeds two zero bytes in its place,
    // whereas the crc16 scheme below leaves the field out entirely; the two must not be mixed up.
    const u16 zero = 0;
    u32 crc = ext4_chksum(sbi, sbi->s_checksum_seed, le_group, 4);
    crc = ext4_chksum(sbi, crc, bytes, csum_at);
    crc = ext4_chksum(sbi, crc, &zero, 2);
    // Bytes after the checksum field are summed only when the descriptor is long enough to have
    // them.
    if (sbi->s_desc_size > csum_at + 2) crc = ext4_chksum(sbi, crc, bytes + csum_at + 2, sbi->s_desc_size - csum_at - 2);
    return (u16)crc;
  }
  if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_GDT_CSUM)) return 0;
  const struct ext4_disk_super *es = sbi->s_disk_super;
  u16 crc = crc16(0xFFFF, es->s_uuid, sizeof(es->s_uuid));
  crc = crc16(crc, le_group, 4);
  crc = crc16(crc, bytes, csum_at);
  // The checksum field itself is skipped; the 64-bit tail follows it.
  if (ext4_is_64bit(sb) && es->s_desc_size > csum_at + 2)
    crc = crc16(crc, bytes + csum_at + 2, es->s_desc_size - csum_at - 2);
  return crc;
}

// Filesystems without either checksum feature pass without a comparison.
bool ext4_group_desc_checksum_ok(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gd) {
  if (!ext4_has_group_desc_csum(sb)) return true;
  return gd->gd_checksum == ext4_group_desc_checksum(sb, group, gd);
}

void ext4_gd_update_checksum(struct super_block *sb, u32 group, struct ext4_disk_group_desc *gd) {
  if (!ext4_has_group_desc_csum(sb)) return;
  gd->gd_checksum = ext4_group_desc_checksum(sb, group, gd);
}

// Returns a pointer into the buffer's own data, so writes through it change the cached descriptor
// block. No reference is taken on the buffer; bh, when given, receives it so that the caller can
// work with the block, and is left untouched on failure.
struct ext4_disk_group_desc *ext4_get_group_desc(struct super_block *sb, u32 group, struct buffer_head **bh) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (group >= sbi->s_group_count) {
    ext4_error(sb, "block_group >= groups_count - block_group = %u, groups_count = %u", group,
               sbi->s_group_count);
    return nullptr;
  }
  // Shift and mask rely on the descriptors per block being a power of two. With 64 per block,
  // group 130 gives index 130 >> 6 = 2 and offset 130 & 63 = 2, which is byte 128 for 64-byte
  // descriptors.
  u32 index = group >> sbi->s_descs_per_block_bits;
  u32 offset = group & (sbi->s_descs_per_block - 1);
  // The read section covers fetching the array pointer and loading the entry from it, so the array
  // cannot be freed between the two steps.
  rcu_read_lock();
  struct buffer_head *desc_bh = READ_ONCE(sbi->s_desc_buffers)[index];
  rcu_read_unlock();
  if (!desc_bh) {
    ext4_error(sb, "Group descriptor not loaded - block_group = %u, group_desc = %u, desc = %u", group, index,
               offset);
    return nullptr;
  }
  if (bh) *bh = desc_bh;
  return (struct ext4_disk_group_desc *)(desc_bh->b_bytes + offset * sbi->s_desc_size);
}

namespace {

// Divides out the base until 1 is left: 49 with base 7 goes 49, 7, 1 and succeeds, while 15 with
// base 3 stops at 5. An n of 1 counts as a power and 0 does not.
bool is_power_of(u32 n, u32 base) {
  while (n > 1) {
    if (n % base) return false;
    n /= base;
  }
  return n == 1;
}

}  // namespace

bool ext4_group_has_sb_backup(const struct super_block *sb, u32 group) {
  const struct ext4_disk_super *es = EXT4_SB(sb)->s_disk_super;
  if (group == 0) return true;
  // Here at most two groups besides group 0 hold a backup, both named in the superblock. An entry
  // of 0 adds nothing, since group 0 was answered above.
  if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_SPARSE_SUPER2))
    return group == es->s_backup_groups[0] || group == es->s_backup_groups[1];
  if (group == 1 || !ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER)) return true;
  // Powers of 3, 5 and 7 are odd, so even groups are settled without any division.
  if (!(group & 1)) return false;
  return is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

// Without meta block groups, each group with a superblock backup carries the full set of
// descriptor blocks. With them, that layout holds only below the first meta group, and there with
// first_meta blocks.
u32 ext4_group_desc_blocks_in_group(const struct super_block *sb, u32 group) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 first_meta = sbi->s_disk_super->s_first_meta_group;
  if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG))
    return ext4_group_has_sb_backup(sb, group) ? sbi->s_desc_block_count : 0;
  u32 meta = group / sbi->s_descs_per_block;
  if (meta < first_meta) return ext4_group_has_sb_backup(sb, group) ? first_meta : 0;
  u32 in_meta = group % sbi->s_descs_per_block;
  // A meta group spans as many groups as one block holds descriptors, and keeps that block in its
  // first, second and last group. With 64 per block, meta group 3 covers groups 192 to 255 and the
  // copies lie in 192, 193 and 255.
  return (in_meta < 2 || in_meta == sbi->s_descs_per_block - 1) ? 1 : 0;
}

// Counts the clusters at the start of a group taken by the superblock backup, descriptor blocks
// and blocks reserved for more descriptors. Bitmaps and inode tables are not included;
// ext4_group_free_clusters_after_init adds those.
u32 ext4_group_meta_clusters(const struct super_block *sb, u32 group) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 n = ext4_group_has_sb_backup(sb, group) ? 1 : 0;
  if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG) &&
      group >= sbi->s_disk_super->s_first_meta_group * sbi->s_descs_per_block) {
    // In the meta group area a group can hold a descriptor block without a superblock backup, so
    // the count is added even when n is 0, and no reserved blocks follow.
    n += ext4_group_desc_blocks_in_group(sb, group);
  } else if (n) {
    n += ext4_group_desc_blocks_in_group(sb, group) + sbi->s_disk_super->s_reserved_desc_blocks;
  }
  // A partly used cluster counts whole: 130 blocks at 16 blocks per cluster give 145 >> 4 = 9.
  return (n + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
}

// The block must not lie below s_first_data_block, because the unsigned subtraction would wrap to
// a huge value.
u32 ext4_block_to_group(const struct super_block *sb, u64 block) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u64 rel = block - sbi->s_disk_super->s_first_data_block;
  // A standard group has one bitmap block's worth of clusters, eight per byte, so a shift replaces
  // the division. With 4096-byte blocks and one block per cluster the shift is 15, and relative
  // block 100000 falls in group 3.
  if (test_opt2(sb, EXT4_MOUNT2_STD_GROUP_SIZE)) return (u32)(rel >> (sb->s_blocksize_bits + sbi->s_cluster_bits + 3));
  return (u32)(rel / sbi->s_blocks_per_group);
}

u64 ext4_sum_free_clusters(struct super_block *sb) {
  u64 sum = 0;
  for (u32 i = 0; i < EXT4_SB(sb)->s_group_count; i++) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, i, nullptr);
    // A descriptor that cannot be had has been reported by the lookup and contributes nothing; the
    // sum goes on with the other groups.
    if (!gd) continue;
    // Once the per-group records exist, a group with a bad block bitmap no longer counts.
    struct ext4_groupinfo *grp = EXT4_SB(sb)->s_group_info_table ? ext4_get_group_info(sb, i) : nullptr;
    if (grp && ext4_group_bbitmap_corrupt(grp)) continue;
    sum += ext4_gd_free_clusters(sb, gd);
  }
  return sum;
}

namespace {

// One location of a descriptor against the superblock, the descriptor
// blocks of group 0 and its group: 1 good, 0 fatal.
int check_location(struct super_block *sb, const char *what, u32 group, u64 block, u64 end, u64 superblock_block,
                   u64 last_desc_block, u64 first, u64 last) {
  // Overlaps with the superblock or the descriptors are fatal only for a writable mount. A
  // read-only mount logs them and still has to pass the range test below, which is fatal in either
  // case.
  if (block == superblock_block) {
    ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u overlaps superblock", what, group);
    if (!sb_rdonly(sb)) return 0;
  }
  if (block > superblock_block && block <= last_desc_block) {
    ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u overlaps block group descriptors", what,
             group);
    if (!sb_rdonly(sb)) return 0;
  }
  // A location near the top of the 64-bit range must not pass by wrapping its end.
  if (block < first || block > last || end < block || end > last) {
    ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u not in group (block %llu)!", what, group,
             (unsigned long long)block);
    return 0;
  }
  return 1;
}

}  // namespace

// Returns 1 when the descriptors are acceptable and 0 when the mount must fail, not an errno.
// first_not_zeroed may be null and is written only on success.
int ext4_check_descriptors(struct super_block *sb, u64 superblock_block, u32 *first_not_zeroed) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u64 first = sbi->s_disk_super->s_first_data_block;
  // Descriptor blocks follow the superblock directly, so with the superblock in block 0 and 3
  // descriptor blocks this is block 3, inclusive.
  u64 last_desc_block = superblock_block + ext4_group_desc_blocks_in_group(sb, 0);
  bool flex = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG);
  // The group count serves as the mark for "none found yet", and is also what the caller gets when
  // each group has its inode table flagged as zeroed.
  u32 not_zeroed = sbi->s_group_count;
  for (u32 i = 0; i < sbi->s_group_count; i++) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, i, nullptr);
    if (!gd) return 0;
    // With flexible groups the metadata may lie anywhere in the filesystem, so the limit is its
    // last block. The last group uses the same limit because it may be short. Otherwise group 2 of
    // 32768-block groups, counted from block 0, allows 65536 to 98303.
    u64 last = (i == sbi->s_group_count - 1 || flex) ? ext4_blocks_count(sb) - 1
                                                     : first + sbi->s_blocks_per_group - 1;
    if (not_zeroed == sbi->s_group_count && !(gd->gd_flags & EXT4_BG_INODE_ZEROED)) not_zeroed = i;
    u64 b = ext4_gd_block_bitmap_location(sb, gd);
    if (!check_location(sb, "Block bitmap", i, b, b, superblock_block, last_desc_block, first, last)) return 0;
    b = ext4_gd_inode_bitmap_location(sb, gd);
    if (!check_location(sb, "Inode bitmap", i, b, b, superblock_block, last_desc_block, first, last)) return 0;
    b = ext4_gd_inode_table_location(sb, gd);
    // The end is inclusive: a 512-block table at block 1000 is tested as 1000 to 1511.
    if (!check_location(sb, "Inode table", i, b, b + sbi->s_itable_blocks_per_group - 1, superblock_block,
                        last_desc_block, first, last))
      return 0;
    if (!ext4_group_desc_checksum_ok(sb, i, gd)) {
      ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: Checksum for group %u failed (%u!=%u)", i,
               ext4_group_desc_checksum(sb, i, gd), gd->gd_checksum);
      if (!sb_rdonly(sb)) return 0;
    }
    // With flexible groups the lower bound stays at the first data block, matching the
    // filesystem-wide upper bound.
    if (!flex) first += sbi->s_blocks_per_group;
  }
  if (first_not_zeroed) *first_not_zeroed = not_zeroed;
  return 1;
}

// ---- the system zone ---------------------------------------------------------------------------------------

struct ext4_system_zone {
  struct rb_tree_node node;
  // Zones are ordered by start and never overlap, which lets a lookup settle on one side of each
  // node.
  u64 sz_start;
  u32 sz_count;
  // The one inode whose references may hit this zone: the journal inode for its own blocks, and 0
  // for fixed metadata, which belongs to no inode.
  u32 sz_ino;
};

// The tree is replaced and freed as a whole, so one RCU entry in the root serves all its nodes.
struct ext4_system_zone_root {
  struct rb_tree_root root;
  struct rcu_entry rcu;
};

namespace {

struct kmem_cache *ext4_system_zone_cachep;

// A null node yields a null zone, which the neighbour lookups in zone_insert rely on at either end
// of the tree.
struct ext4_system_zone *zone_of(struct rb_tree_node *n) { return rb_entry_safe(n, struct ext4_system_zone, node); }

// Frees the nodes at once, so no reader may be able to reach the tree: either it was never
// published, or a grace period has passed since it was replaced.
void zone_free_tree(struct ext4_system_zone_root *zr) {
  struct rb_tree_node *n;
  while ((n = zr->root.node)) {
    rb_erase(n, &zr->root);
    kmem_cache_free(ext4_system_zone_cachep, zone_of(n));
  }
  kfree(zr);
}

void zone_free_rcu(struct rcu_entry *head) { zone_free_tree(container_of(head, struct ext4_system_zone_root, rcu)); }

// Adds one range to a tree that is still private to its builder. Nodes are changed in place and
// freed without a grace period, so this must not run on a published tree. On an error the tree
// stays as it was.
int zone_insert(struct ext4_system_zone_root *zr, u64 start, u32 count, u32 ino) {
  struct rb_tree_node **link = &zr->root.node, *parent = nullptr;
  // The descent ends with link at the empty slot where the new node belongs and parent above it.
  while (*link) {
    parent = *link;
    struct ext4_system_zone *z = zone_of(parent);
    // A range that starts before a node but runs into it overlaps it as
    // surely as one that starts inside it; the tree never holds overlaps.
    if (start + count <= z->sz_start)
      link = &parent->left;
    else if (start >= z->sz_start + z->sz_count)
      link = &parent->right;
    else
      return -EFSCORRUPTED;
  }
  auto *nz = (struct ext4_system_zone *)kmem_cache_alloc(ext4_system_zone_cachep, GFP_KERNEL);
  if (!nz) return -ENOMEM;
  nz->sz_start = start;
  nz->sz_count = count;
  nz->sz_ino = ino;
  rb_link_node(&nz->node, parent, link);
  rb_insert_color(&nz->node, &zr->root);
  // Adjacent ranges of the same owner become one.
  struct ext4_system_zone *prev = zone_of(rb_prev(&nz->node));
  // A block bitmap at 1000 followed by an inode bitmap at 1001 thus becomes one zone of 2 blocks.
  // Moving the start down keeps the order, since only the node being removed lay in between.
  if (prev && prev->sz_start + prev->sz_count == nz->sz_start && prev->sz_ino == ino) {
    nz->sz_start = prev->sz_start;
    nz->sz_count += prev->sz_count;
    rb_erase(&prev->node, &zr->root);
    kmem_cache_free(ext4_system_zone_cachep, prev);
  }
  // Done after the merge to the left, so a range that fills a gap joins both sides: 1002 between
  // 1000-1001 and 1003 leaves the single zone 1000-1003.
  struct ext4_system_zone *next = zone_of(rb_next(&nz->node));
  if (next && nz->sz_start + nz->sz_count == next->sz_start && next->sz_ino == ino) {
    nz->sz_count += next->sz_count;
    rb_erase(&next->node, &zr->root);
    kmem_cache_free(ext4_system_zone_cachep, next);
  }
  return 0;
}

// The blocks of the journal inode, owned by it: they may be referred to by
// the journal alone, so a damaged file mapping into the live log is refused.
int zone_add_journal(struct super_block *sb, struct ext4_system_zone_root *zr) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 ino = sbi->s_disk_super->s_journal_inode;
  // Without a journal inode in this filesystem there is nothing to protect, which counts as
  // success.
  if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL) || !ino) return 0;
  if (ino < EXT4_ROOT_INO || ino > sbi->s_disk_super->s_inode_count) return -EINVAL;
  struct inode *inode = ext4_iget(sb, ino, EXT4_IGET_SPECIAL);
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  u64 blocks = ((u64)i_size_read(inode) + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
  int err = 0;
  for (u64 lblk = 0; lblk < blocks && lblk <= 0xFFFFFFFFull;) {
    _cond_resched();
    struct ext4_map_request map = {};
    map.m_lblock = (u32)lblk;
    u64 want = blocks - lblk;
    // Block counts come back in a signed int, so one request is capped at the largest positive
    // value and longer journals take several rounds.
    map.m_len = want > 0x7FFFFFFFull ? 0x7FFFFFFFu : (u32)want;
    int n = ext4_map_blocks(nullptr, inode, &map, 0);
    if (n < 0) {
      err = n;
      break;
    }
    if (n == 0) {
      // A hole, whose length the mapper gave: none of it is the journal's.  A
      // damaged size would otherwise be walked a block at a time.
      lblk += map.m_len ? map.m_len : 1;
      continue;
    }
    err = zone_insert(zr, map.m_pblock, (u32)n, ino);
    if (err == -EFSCORRUPTED)
      ext4_report_fs_error(sb, __func__, __LINE__, EFSCORRUPTED, map.m_pblock,
                           "blocks %llu-%llu from inode %u overlap system zone", (unsigned long long)map.m_pblock,
                           (unsigned long long)(map.m_pblock + (u32)n - 1), ino);
    // Leaves by break rather than return so that the inode reference is dropped below.
    if (err) break;
    lblk += (u32)n;
  }
  iput(inode);
  return err;
}

}  // namespace

int ext4_system_zone_cache_create(void) {
  ext4_system_zone_cachep =
      kmem_cache_create("ext4_system_zone", sizeof(struct ext4_system_zone), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  return ext4_system_zone_cachep ? 0 : -ENOMEM;
}

void ext4_system_zone_cache_destroy(void) {
  // Trees released after a grace period free their nodes into the cache first.
  rcu_barrier();
  if (ext4_system_zone_cachep) kmem_cache_destroy(ext4_system_zone_cachep);
  ext4_system_zone_cachep = nullptr;
}

// Builds a complete new tree in private and then swaps it in, so readers see either the old set or
// the new one. If any step fails, the zones already in force stay untouched.
int ext4_build_system_zone(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  auto *zr = (struct ext4_system_zone_root *)kzalloc(sizeof(struct ext4_system_zone_root), GFP_KERNEL);
  if (!zr) return -ENOMEM;
  u32 flex_size = 1u << sbi->s_log_groups_per_flex;
  int err = 0;
  for (u32 i = 0; i < sbi->s_group_count && !err; i++) {
    _cond_resched();
    // The range is the superblock block plus the descriptor blocks after it, hence the + 1.
    // Without flexible groups flex_size is 1 and the modulo test admits each group that has a
    // backup.
    if (ext4_group_has_sb_backup(sb, i) && (i < 5 || i % flex_size == 0))
      err = zone_insert(zr, ext4_group_first_block(sb, i), ext4_group_desc_blocks_in_group(sb, i) + 1, 0);
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, i, nullptr);
    if (!err && !gd) err = -EFSCORRUPTED;
    if (!err) err = zone_insert(zr, ext4_gd_block_bitmap_location(sb, gd), 1, 0);
    if (!err) err = zone_insert(zr, ext4_gd_inode_bitmap_location(sb, gd), 1, 0);
    if (!err) err = zone_insert(zr, ext4_gd_inode_table_location(sb, gd), sbi->s_itable_blocks_per_group, 0);
  }
  if (!err) err = zone_add_journal(sb, zr);
  if (err) {
    // No reader has seen this tree yet, so it can go without a grace period.
    zone_free_tree(zr);
    return err;
  }
  struct ext4_system_zone_root *old = sbi->s_system_zone;
  // The new root is published before the old one is queued for freeing, so readers arriving later
  // cannot pick up the old tree; those already inside it are covered by the grace period.
  WRITE_ONCE(sbi->s_system_zone, zr);
  if (old) call_rcu(&old->rcu, zone_free_rcu);
  if (test_opt(sb, EXT4_MOUNT_DEBUG)) {
    printk(KERN_INFO "System zones: ");
    const char *sep = "";
    for (struct rb_tree_node *n = rb_first(&zr->root); n; n = rb_next(n)) {
      struct ext4_system_zone *z = zone_of(n);
      printk(KERN_CONT "%s%llu-%llu", sep, (unsigned long long)z->sz_start,
             (unsigned long long)(z->sz_start + z->sz_count - 1));
      sep = ", ";
    }
    printk(KERN_CONT "\n");
  }
  return 0;
}

// Clears the pointer first and frees after a grace period. From then on ext4_block_range_is_valid
// tests only the filesystem bounds.
void ext4_release_system_zone(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_system_zone_root *zr = sbi->s_system_zone;
  if (!zr) return;
  WRITE_ONCE(sbi->s_system_zone, nullptr);
  call_rcu(&zr->rcu, zone_free_rcu);
}

// Tells whether an inode may refer to these blocks: they must lie inside the filesystem and
// outside any system zone the inode does not own.
bool ext4_block_range_is_valid(struct inode *inode, u64 start, u32 count) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // The first data block itself is refused too. The middle test catches a sum that wraps past 64
  // bits. In a filesystem of 1000 blocks, start 998 with count 2 passes and count 3 does not.
  if (start <= sbi->s_disk_super->s_first_data_block || start + count < start || start + count > ext4_blocks_count(sb))
    return false;
  bool valid = true;
  rcu_read_lock();
  struct ext4_system_zone_root *zr = READ_ONCE(sbi->s_system_zone);
  struct rb_tree_node *n = zr ? zr->root.node : nullptr;
  while (n) {
    struct ext4_system_zone *z = zone_of(n);
    if (start + count - 1 < z->sz_start) {
      n = n->left;
    } else if (start >= z->sz_start + z->sz_count) {
      n = n->right;
    } else {
      // Fixed metadata has owner 0 and so is refused to every inode, while journal blocks are
      // accepted for the journal inode alone.
      valid = z->sz_ino == inode->i_ino;
      break;
    }
  }
  rcu_read_unlock();
  return valid;
}

// ---- free-cluster accounting, bitmaps and block references ------------------------------------------------

bool ext4_free_clusters_available(struct ext4_fs_info *sbi, s64 count, unsigned int hint_flags) {
  struct super_block *sb = sbi->s_sb;
  s64 free = sbi->s_free_clusters_counter, dirty = sbi->s_dirty_clusters_counter;
  s64 resv = atomic64_read(&sbi->s_reserved_clusters);
  // The superblock's reserve is kept in blocks and is turned into clusters before the reserved
  // cluster count joins it.
  s64 rsv = (s64)(ext4_reserved_block_count(sbi->s_disk_super, ext4_is_64bit(sb)) >> sbi->s_cluster_bits) + resv;
  // Dirty clusters are promised but not yet allocated, so they count against the free ones. With
  // 1000 free, 600 dirty, 300 held for root, 50 reserved and 60 wanted, an ordinary caller needs
  // 1010 and fails, while a privileged one needs 710 and succeeds.
  if (free >= rsv + count + dirty) return true;
  const struct cred *cred = current_cred();
  // A reserve group of 0 means no group is privileged, so mere membership in group 0 opens
  // nothing.
  if (cred->fsuid == sbi->s_reserve_uid || (sbi->s_reserve_gid && in_group_p(sbi->s_reserve_gid)) ||
      capable(CAP_SYS_RESOURCE) || (hint_flags & EXT4_MB_USE_ROOT_BLOCKS)) {
    if (free >= resv + count + dirty) return true;
  }
  // Such callers may use the reserved clusters as well; only the dirty ones stay out of reach.
  if (hint_flags & EXT4_MB_USE_RESERVED) return free >= count + dirty;
  return false;
}

// A claim raises only the dirty counter and leaves the free counter alone, so later availability
// tests see the clusters as spoken for.
int ext4_claim_clusters(struct ext4_fs_info *sbi, s64 count, unsigned int hint_flags) {
  if (!ext4_free_clusters_available(sbi, count, hint_flags)) return -ENOSPC;
  sbi->s_dirty_clusters_counter += count;
  return 0;
}

bool ext4_alloc_retry_allowed(struct super_block *sb, int *retries) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!sbi->s_journal) return false;
  // The caller keeps the counter across attempts and should start it at 0, which allows three
  // retries; the fourth call gives up and is counted.
  if (++*retries > 3) {
    sbi->s_retry_limit_counter++;
    return false;
  }
  // With no frees waiting on a commit, a retry makes sense only if a cluster is available right
  // now.
  if (!sbi->s_pending_free) return ext4_free_clusters_available(sbi, 1, 0);
  // Clusters wait for the running transaction: commit it so they come back.
  jbd2_journal_force_commit_nested(sbi->s_journal);
  return true;
}

// Marks bits from start_bit up to but not including end_bit as used, for example those past the
// end of a short group. Bits 10 to 16 turn on 0xFC in byte 1; an empty range changes nothing.
void ext4_bitmap_fill_end(int start_bit, int end_bit, void *bitmap) {
  u8 *map = (u8 *)bitmap;
  for (int i = start_bit; i < end_bit; i++) map[i / 8] |= (u8)(1u << (i % 8));
}

// A set bit means in use, so the free count is all bits less the set ones.
unsigned int ext4_bitmap_count_free(const void *bitmap, unsigned int bytes) {
  return bytes * 8 - (unsigned int)memweight(bitmap, bytes);
}

u32 ext4_group_clusters(const struct super_block *sb, u32 group) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u64 n = sbi->s_blocks_per_group;
  // The last group holds whatever remains: with 100000 blocks and groups of 32768 from block 0,
  // group 3 has 1696 blocks, or 106 clusters of 16.
  if (group == sbi->s_group_count - 1) n = ext4_blocks_count(sb) - ext4_group_first_block(sb, group);
  return (u32)((n + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
}

// Works out the free clusters of a group from its layout alone, without reading its bitmap.
// overhead starts as the run of metadata clusters at the front of the group, and grows as the
// bitmaps and the inode table are found in this group.
u32 ext4_group_free_clusters_after_init(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gd) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 overhead = ext4_group_meta_clusters(sb, group);
  u64 start = ext4_group_first_block(sb, group);
  s64 block_cluster = -1, inode_cluster = -1, itable_cluster = -1;
  u64 b = ext4_gd_block_bitmap_location(sb, gd);
  // Under flexible groups the bitmap may lie in another group, and then it costs this one nothing.
  if (ext4_block_to_group(sb, b) == group) {
    s64 x = (s64)((b - start) >> sbi->s_cluster_bits);
    // A bitmap in the cluster right after the run extends it: with 10 clusters so far, a bitmap in
    // cluster 10 makes 11. One further out is remembered and added at the end, and one below is
    // already covered.
    if (x == overhead) overhead++;
    else if (x > overhead) block_cluster = x;
  }
  b = ext4_gd_inode_bitmap_location(sb, gd);
  if (ext4_block_to_group(sb, b) == group) {
    s64 x = (s64)((b - start) >> sbi->s_cluster_bits);
    if (x == overhead) overhead++;
    else if (x > overhead) inode_cluster = x;
  }
  u64 table = ext4_gd_inode_table_location(sb, gd);
  for (u32 i = 0; i < sbi->s_itable_blocks_per_group; i++) {
    b = table + i;
    if (ext4_block_to_group(sb, b) != group) continue;
    s64 x = (s64)((b - start) >> sbi->s_cluster_bits);
    // Several table blocks can share a cluster, so a cluster already seen is passed over; at 16
    // blocks per cluster an aligned 512-block table adds 32.
    if (x < overhead || x == inode_cluster || x == block_cluster || x == itable_cluster) continue;
    overhead++;
    // overhead has just grown, so this asks whether the block lay away from the run; only then
    // must its cluster be remembered for the following table blocks.
    if (x != overhead - 1) itable_cluster = x;
  }
  if (block_cluster != -1) overhead++;
  if (inode_cluster != -1) overhead++;
  return ext4_group_clusters(sb, group) - overhead;
}

u64 ext4_inode_goal_block(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 group = EXT4_I(inode)->i_home_group;
  u32 flex_size = 1u << sbi->s_log_groups_per_flex;
  if (flex_size >= 4) {
    // Rounds down to the first group of the flexible group, then moves regular files one group on,
    // away from directories. With 16 groups per flex, home group 37 becomes 32, or 33 for a
    // regular file.
    group &= ~(flex_size - 1);
    if (S_ISREG(inode->i_mode)) group++;
  }
  u64 start = ext4_group_first_block(sb, group);
  u64 last = ext4_blocks_count(sb) - 1;
  if (test_opt(sb, EXT4_MOUNT_DELALLOC)) return start;
  // Without delayed allocation, processes are spread over 16 starting points so that parallel
  // writers interleave less. Process 35 gets slot 3, which in a 32768-block group is 6144 blocks
  // in.
  u32 pid = (u32)current_task->process_id % 16;
  if (start + sbi->s_blocks_per_group <= last) return start + pid * (sbi->s_blocks_per_group / 16);
  // Near the end of the filesystem the slots divide the blocks that remain, so the goal does not
  // run past the last block.
  return start + pid * ((last - start) / 16);
}

// Checks an array of 32-bit block references and stops at the first bad one, reporting it under
// the function and line the caller passed in.
int ext4_check_block_refs(const char *function, unsigned int line, struct inode *inode, const u32 *blocks,
                          unsigned int count) {
  struct super_block *sb = inode->i_sb;
  if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL) && inode->i_ino == EXT4_SB(sb)->s_disk_super->s_journal_inode)
    return 0;
  for (unsigned int i = 0; i < count; i++) {
    u32 b = blocks[i];
    // A zero entry is a hole and refers to no block, so it is skipped.
    if (b && !ext4_block_range_is_valid(inode, b, 1)) {
      ext4_report_inode_error(inode, function, line, b, EFSCORRUPTED, "invalid block");
      return -EFSCORRUPTED;
    }
  }
  return 0;
}
