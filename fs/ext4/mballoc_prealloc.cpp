// ext4 preallocations: when a request takes a run longer than it asked for,
// the surplus stays reserved in the buddy (free on disk) as a record that
// later requests are served from without a search.  Inode records belong to
// one file and map a logical range, so a file written in order stays
// contiguous; locality-group records are shared by small files so that they
// end up close together.  Records are read under RCU from their owner lists
// and freed only after a grace period; on this one-processor build without
// preemption a reader section is a compiler barrier and plain list changes
// are safe for readers.
#include "mballoc.h"

#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

// Null until ext4_mb_pa_cache_create succeeds; ext4_mb_pa_attach answers a null cache with
// -ENOMEM.
struct kmem_cache *ext4_pa_cachep;

// Bits are numbered from the low end of each byte, so bit 13 is byte 1, mask 0x20.
inline bool bit_set(const void *map, int i) { return ((const u8 *)map)[i >> 3] & (1u << (i & 7)); }

// Splits a block number into its group and the cluster offset inside that group. The shift rounds
// down: with 16 blocks to a cluster, the block at offset 35 in a group gives cluster 2.
void pa_group_cluster(struct super_block *sb, u64 block, u32 *group, s32 *cluster) {
  *group = ext4_block_to_group(sb, block);
  *cluster = (s32)((block - ext4_group_first_block(sb, *group)) >> EXT4_SB(sb)->s_cluster_bits);
}

// The group of a record's first cluster and its buddy, loaded without
// failing for memory; false (reported) when the buddy cannot be read.
bool load_pa_buddy(struct super_block *sb, const struct ext4_prealloc_space *pa, u32 *group,
                   struct ext4_buddy_view *v) {
  s32 cluster;
  pa_group_cluster(sb, pa->pa_pblk, group, &cluster);
  // GFP_NOFS keeps memory reclaim from re-entering the filesystem. The load must not fail for
  // memory because both callers have already marked the record deleted and taken it off its owner
  // list.
  int err = ext4_mb_load_buddy(sb, *group, v, GFP_NOFS | __GFP_NOFAIL);
  if (!err) return true;
  ext4_error_err(sb, -err, "Error %d loading buddy information for %u", err, *group);
  return false;
}

void pa_free_rcu(struct rcu_entry *head) {
  auto *pa = container_of(head, struct ext4_prealloc_space, pa_rcu);
  // A record that still has a user, or that was not marked deleted, is kept with a warning, since
  // freeing it would leave someone with a dangling pointer.
  if (WARN_ON(atomic_read(&pa->pa_users) != 0 || !pa->pa_deleted)) return;
  kmem_cache_free(ext4_pa_cachep, pa);
}

void pa_free_later(struct ext4_prealloc_space *pa) { call_rcu(&pa->pa_rcu, pa_free_rcu); }

// Highest set bit of n, at most the last list.
int lg_order(u32 n) {
  // fls counts from 1, so 12 gives fls 4 and order 3, if that many lists exist. Zero shares order
  // 0 with one, and larger orders all land in the last list.
  int o = n ? fls(n) - 1 : 0;
  return o < EXT4_LG_LISTS - 1 ? o : EXT4_LG_LISTS - 1;
}

// Takes the request from an inode record (`ac_best` becomes the part used).
bool use_inode_pa(struct ext4_allocation_context *ac, struct ext4_prealloc_space *pa) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // The distance into the record is the same in the file and on disk. With one block per cluster,
  // a record mapping file block 100 to disk block 5000 for 16 blocks serves a request at 110 for
  // 10 blocks from 5010, cut at 5016, so len is 6.
  u64 start = pa->pa_pblk + (ac->ac_orig.ex_lblk - pa->pa_lblk);
  u64 pend = pa->pa_pblk + ((u64)pa->pa_len << sbi->s_cluster_bits);
  u64 want = start + ((u64)ac->ac_orig.ex_len << sbi->s_cluster_bits);
  u64 end = pend < want ? pend : want;
  // Rounds up, because a cluster that is used in part is taken whole.
  u32 len = (u32)((end - start + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
  // Checked before anything is written, so a false return leaves both the context and pa_free as
  // they were.
  if (WARN_ON(start < pa->pa_pblk || end > pend || pa->pa_free < len)) return false;
  pa_group_cluster(sb, start, &ac->ac_best.ex_group, &ac->ac_best.ex_start);
  ac->ac_best.ex_len = (s32)len;
  ac->ac_best.ex_lblk = ac->ac_orig.ex_lblk;
  ac->ac_status = AC_STATUS_FOUND;
  ac->ac_pa = pa;
  // Just the free count drops. pa_pblk and pa_len stay, because the record maps a fixed file range
  // that may be used in any order; ext4_mb_release_inode_pa later finds the unused clusters from
  // the block bitmap.
  pa->pa_free -= len;
  return true;
}

// Takes the request from a locality-group record; the record advances at release.
void use_group_pa(struct ext4_allocation_context *ac, struct ext4_prealloc_space *pa) {
  // Serves the request from the front of the record. pa_free is not charged here, which is why
  // ext4_mb_pa_undo has nothing to give back for this type.
  pa_group_cluster(ac->ac_sb, pa->pa_pblk, &ac->ac_best.ex_group, &ac->ac_best.ex_start);
  ac->ac_best.ex_len = ac->ac_orig.ex_len;
  ac->ac_best.ex_lblk = ac->ac_orig.ex_lblk;
  ac->ac_status = AC_STATUS_FOUND;
  ac->ac_pa = pa;
}

// Unlinks a retired record whose last user left it empty, and frees it later.
void retire_empty(struct super_block *sb, struct ext4_prealloc_space *pa) {
  // An emptied locality-group record has advanced to the block after its run. If the run ended
  // with its group, that block is in the next group, so stepping back one block finds the group
  // whose list holds the record.
  u64 where = pa->pa_type == EXT4_PA_GROUP ? pa->pa_pblk - 1 : pa->pa_pblk;
  u32 group;
  s32 cluster;
  pa_group_cluster(sb, where, &group, &cluster);
  // The two links are guarded by different locks, taken one after the other and not nested. Both
  // must be gone before the record is queued for freeing.
  ext4_group_lock(sb, group);
  list_del_init(&pa->pa_group_link);
  ext4_group_unlock(sb, group);
  spin_lock(pa->pa_list_lock);
  list_del_init(&pa->pa_owner_link);
  spin_unlock(pa->pa_list_lock);
  pa_free_later(pa);
}

// Puts a locality-group record into its list by free count; trims a list
// that grew past 8 live records.
void lg_insert(struct super_block *sb, struct ext4_locality_group *lg, struct ext4_prealloc_space *pa) {
  int o = lg_order(pa->pa_free);
  // Starts at 1 to count the record being inserted.
  int live = 1;
  bool placed = false;
  spin_lock(&lg->lg_pa_lock);
  struct ext4_prealloc_space *e;
  list_for_each_entry(e, &lg->lg_prealloc_list[o], pa_owner_link) {
    if (e->pa_deleted) continue;
    // Keeps the list in ascending order of free clusters, with a new record after its equals:
    // inserting 6 into 4, 6, 9 gives 4, 6, 6, 9. Deleted records are ignored both for the position
    // and for the count.
    if (!placed && e->pa_free > pa->pa_free) {
      list_add_tail(&pa->pa_owner_link, &e->pa_owner_link);
      placed = true;
    }
    live++;
  }
  // Reached when the list has no live record or none with more free clusters than this one.
  if (!placed) list_add_tail(&pa->pa_owner_link, &lg->lg_prealloc_list[o]);
  spin_unlock(&lg->lg_pa_lock);
  // Called after the unlock because the discard takes lg_pa_lock itself.
  if (live > 8) ext4_mb_discard_lg_preallocations(sb, lg, o, live);
}

}  // namespace

int ext4_mb_pa_cache_create(void) {
  ext4_pa_cachep = kmem_cache_create("ext4_prealloc_space", sizeof(struct ext4_prealloc_space), 0,
                                     SLAB_RECLAIM_ACCOUNT, nullptr);
  return ext4_pa_cachep ? 0 : -ENOMEM;
}

// pa_free_rcu returns records to this cache, so callbacks queued by pa_free_later must have run
// before this is called.
void ext4_mb_pa_cache_destroy(void) {
  if (ext4_pa_cachep) kmem_cache_destroy(ext4_pa_cachep);
  ext4_pa_cachep = nullptr;
}

// Gives the context a blank record up front, so that ext4_mb_make_inode_pa and ext4_mb_make_lg_pa
// can fill it in without allocating memory. A context that already holds a record is refused.
int ext4_mb_pa_attach(struct ext4_allocation_context *ac) {
  if (WARN_ON(ac->ac_pa)) return -EFSCORRUPTED;
  auto *pa = ext4_pa_cachep ? (struct ext4_prealloc_space *)kmem_cache_alloc(ext4_pa_cachep, GFP_NOFS) : nullptr;
  if (!pa) return -ENOMEM;
  memset(pa, 0, sizeof(*pa));
  INIT_LIST_HEAD(&pa->pa_owner_link);
  INIT_LIST_HEAD(&pa->pa_group_link);
  spin_lock_init(&pa->pa_lock);
  // The single user is the allocation context. ext4_mb_release_pa drops it, and until then the
  // discard functions see a nonzero count and leave the record alone.
  atomic_set(&pa->pa_users, 1);
  ac->ac_pa = pa;
  return 0;
}

// Frees a record that was attached but not filled in. Its zero pa_len and single user show that it
// was not put on a list, so no reader can hold it and no grace period is needed.
void ext4_mb_pa_detach(struct ext4_allocation_context *ac) {
  struct ext4_prealloc_space *pa = ac->ac_pa;
  if (!pa) return;
  ac->ac_pa = nullptr;
  WARN_ON(atomic_read(&pa->pa_users) != 1 || pa->pa_len);
  kmem_cache_free(ext4_pa_cachep, pa);
}

bool ext4_mb_use_prealloc(struct ext4_allocation_context *ac) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_incore_inode *ei = EXT4_I(ac->ac_inode);
  if (!(ac->ac_flags & EXT4_ALLOC_DATA)) return false;
  bool extents = ei->i_flags & EXT4_EXTENTS_FL;
  rcu_read_lock();
  struct ext4_prealloc_space *pa;
  list_for_each_entry(pa, &ei->i_prealloc_list, pa_owner_link) {
    // pa_len counts clusters while pa_lblk counts blocks. The 64-bit span keeps the end of the
    // range from wrapping near the top of the 32-bit file block space.
    u64 span = (u64)pa->pa_len << sbi->s_cluster_bits;
    if (ac->ac_orig.ex_lblk < pa->pa_lblk || (u64)ac->ac_orig.ex_lblk >= pa->pa_lblk + span) continue;
    // Block-mapped files cannot address blocks beyond 32 bits.
    if (!extents && pa->pa_pblk + span > 0xFFFFFFFFull) continue;
    // The range fields tested above stay fixed while an inode record is listed, but pa_deleted and
    // pa_free change, so those are read under the lock.
    spin_lock(&pa->pa_lock);
    if (!pa->pa_deleted && pa->pa_free) {
      // The user is added in the same locked section that saw pa_deleted clear. Discarders test
      // pa_users under this lock, so the record cannot be retired in between.
      atomic_inc(&pa->pa_users);
      bool ok = use_inode_pa(ac, pa);
      spin_unlock(&pa->pa_lock);
      if (!ok) {
        // Gives the user back and leaves the loop; the request may still be served from a
        // locality-group record below.
        atomic_dec(&pa->pa_users);
        ac->ac_pa = nullptr;
        break;
      }
      ac->ac_criteria = 10;
      rcu_read_unlock();
      return true;
    }
    spin_unlock(&pa->pa_lock);
  }
  rcu_read_unlock();
  if (!(ac->ac_flags & EXT4_ALLOC_GROUP_PREALLOC) || !ac->ac_lg) return false;
  struct ext4_locality_group *lg = ac->ac_lg;
  // Lists of lower order hold records with fewer free clusters than the request needs, so the
  // search starts at the request's own order. That list can still hold records that are too small,
  // hence the pa_free test in the loop.
  int o = lg_order((u32)ac->ac_orig.ex_len);
  u64 goal = ext4_group_first_block(sb, ac->ac_goal.ex_group) +
             ((u64)(u32)ac->ac_goal.ex_start << sbi->s_cluster_bits);
  struct ext4_prealloc_space *chosen = nullptr;
  u64 best_dist = 0;
  rcu_read_lock();
  for (int i = o; i < EXT4_LG_LISTS; i++) {
    list_for_each_entry(pa, &lg->lg_prealloc_list[i], pa_owner_link) {
      spin_lock(&pa->pa_lock);
      if (!pa->pa_deleted && pa->pa_free >= (u32)ac->ac_orig.ex_len) {
        // Subtracts the smaller from the larger, since the unsigned difference would wrap. With
        // the goal at 1000, a record at 900 (distance 100) beats one at 1200 (distance 200).
        u64 dist = pa->pa_pblk > goal ? pa->pa_pblk - goal : goal - pa->pa_pblk;
        if (!chosen || dist < best_dist) {
          // The extra user moves from the replaced record to this one.
          atomic_inc(&pa->pa_users);
          if (chosen) atomic_dec(&chosen->pa_users);
          chosen = pa;
          best_dist = dist;
        }
      }
      spin_unlock(&pa->pa_lock);
    }
  }
  rcu_read_unlock();
  if (!chosen) return false;
  // Runs after the locks are dropped; the user taken in the loop keeps the record from being
  // retired.
  use_group_pa(ac, chosen);
  ac->ac_criteria = 20;
  return true;
}

// Fills the attached record with the whole run that was found, serves the request from it and then
// lists it. Afterwards ac_final holds the whole run and ac_best the part used.
int ext4_mb_make_inode_pa(struct ext4_allocation_context *ac) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_prealloc_space *pa = ac->ac_pa;
  struct inode *inode = ac->ac_inode;
  if (WARN_ON(ac->ac_orig.ex_len >= ac->ac_best.ex_len || ac->ac_status != AC_STATUS_FOUND ||
              !S_ISREG(inode->i_mode) || !pa))
    return -EFSCORRUPTED;
  u32 ratio = sbi->s_cluster_ratio;
  if (ac->ac_best.ex_len < ac->ac_goal.ex_len) {
    // Place the shorter run so that it still covers the requested block.
    if (WARN_ON(ac->ac_goal.ex_lblk > ac->ac_orig.ex_lblk || ac->ac_goal.ex_len < ac->ac_orig.ex_len))
      return -EFSCORRUPTED;
    // winl is how far before the requested block the run may begin without leaving the goal
    // window; wins is how far before it the run may begin and still reach the end of the request.
    u32 winl = ac->ac_orig.ex_lblk - ac->ac_goal.ex_lblk;
    u32 wins = (u32)(ac->ac_best.ex_len - ac->ac_orig.ex_len) * ratio;
    u32 win = winl < wins ? winl : wins;
    // Prefers a start aligned to the run's own length. With one block per cluster, a goal starting
    // at 64, a request at 100 for 4 blocks and a run of 16, winl is 36, wins is 12 and offs is 4,
    // so the run is placed at 96.
    u32 offs = ac->ac_orig.ex_lblk % ((u32)ac->ac_best.ex_len * ratio);
    if (offs > 0 && offs < win) win = offs;
    // Rounds the shift up to whole clusters; the mask relies on the ratio being a power of two. A
    // shift of 5 with a ratio of 4 becomes 8.
    ac->ac_best.ex_lblk = ac->ac_orig.ex_lblk - ((win + ratio - 1) & ~(ratio - 1));
  }
  // Saved before use_inode_pa, which overwrites ac_best with the part used.
  ac->ac_final = ac->ac_best;
  pa->pa_lblk = ac->ac_best.ex_lblk;
  pa->pa_pblk = ext4_group_first_block(sb, ac->ac_best.ex_group) + ((u64)(u32)ac->ac_best.ex_start << sbi->s_cluster_bits);
  pa->pa_len = pa->pa_free = (u32)ac->ac_best.ex_len;
  pa->pa_type = EXT4_PA_INODE;
  pa->pa_deleted = 0;
  if (!use_inode_pa(ac, pa)) return -EFSCORRUPTED;
  // Counted after the request has taken its share, so just the surplus is added.
  sbi->s_stat_preallocated += pa->pa_free;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // The owner fields are set before the record is listed, because a discard that finds it through
  // the group list follows pa_list_lock and pa_inode.
  pa->pa_list_lock = &ei->i_prealloc_lock;
  pa->pa_inode = inode;
  ext4_group_lock(sb, ac->ac_final.ex_group);
  list_add(&pa->pa_group_link, &ext4_get_group_info(sb, ac->ac_final.ex_group)->gi_pa_list);
  ext4_group_unlock(sb, ac->ac_final.ex_group);
  spin_lock(pa->pa_list_lock);
  list_add(&pa->pa_owner_link, &ei->i_prealloc_list);
  // Balanced by ext4_mb_mark_pa_deleted, which lowers the count when the record is retired.
  ei->i_prealloc_count++;
  spin_unlock(pa->pa_list_lock);
  return 0;
}

// Fills the attached record for a locality group but links it to the block group alone.
// ext4_mb_release_pa puts it on the locality group's list once the used clusters are cut off, so
// other requests cannot find it before then.
int ext4_mb_make_lg_pa(struct ext4_allocation_context *ac) {
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_prealloc_space *pa = ac->ac_pa;
  if (WARN_ON(ac->ac_orig.ex_len >= ac->ac_best.ex_len || ac->ac_status != AC_STATUS_FOUND || !pa || !ac->ac_lg))
    return -EFSCORRUPTED;
  ac->ac_final = ac->ac_best;
  pa->pa_pblk = ext4_group_first_block(sb, ac->ac_best.ex_group) + ((u64)(u32)ac->ac_best.ex_start << sbi->s_cluster_bits);
  // A shared record has no file position, so pa_lblk repeats the low 32 bits of the disk block.
  pa->pa_lblk = (u32)pa->pa_pblk;
  pa->pa_len = pa->pa_free = (u32)ac->ac_best.ex_len;
  pa->pa_type = EXT4_PA_GROUP;
  pa->pa_deleted = 0;
  use_group_pa(ac, pa);
  sbi->s_stat_preallocated += pa->pa_free;
  pa->pa_list_lock = &ac->ac_lg->lg_pa_lock;
  pa->pa_inode = nullptr;
  ext4_group_lock(sb, ac->ac_final.ex_group);
  list_add(&pa->pa_group_link, &ext4_get_group_info(sb, ac->ac_final.ex_group)->gi_pa_list);
  ext4_group_unlock(sb, ac->ac_final.ex_group);
  return 0;
}

// Ends the context's use of its record: advances or reorders it, drops the user, and retires it if
// that was the last user and nothing is free.
void ext4_mb_release_pa(struct ext4_allocation_context *ac) {
  struct ext4_prealloc_space *pa = ac->ac_pa;
  if (!pa) return;
  struct super_block *sb = ac->ac_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  ac->ac_pa = nullptr;
  if (pa->pa_type == EXT4_PA_GROUP) {
    u32 used = (u32)ac->ac_best.ex_len;
    spin_lock(&pa->pa_lock);
    // Cuts the used clusters off the front. With one block per cluster, a record at 5000 with 32
    // free that served 4 now begins at 5004 with 28 free.
    pa->pa_pblk += (u64)used << sbi->s_cluster_bits;
    pa->pa_lblk += used << sbi->s_cluster_bits;
    pa->pa_free -= used;
    pa->pa_len -= used;
    spin_unlock(&pa->pa_lock);
    // With fewer free clusters the record may belong in another list, so it is unlinked and
    // inserted again. For a new record the unlink does nothing, because its link still points to
    // itself.
    if (pa->pa_free && ac->ac_lg) {
      spin_lock(pa->pa_list_lock);
      list_del_init(&pa->pa_owner_link);
      spin_unlock(pa->pa_list_lock);
      lg_insert(sb, ac->ac_lg, pa);
    }
  } else {
    struct ext4_incore_inode *ei = EXT4_I(pa->pa_inode);
    spin_lock(pa->pa_list_lock);
    // Moves the record to the front. ext4_discard_preallocations takes from the tail, so the least
    // recently used records go first.
    if (!pa->pa_deleted) list_move(&pa->pa_owner_link, &ei->i_prealloc_list);
    spin_unlock(pa->pa_list_lock);
  }
  spin_lock(&pa->pa_lock);
  bool last = atomic_dec_and_test(&pa->pa_users);
  // Decided and marked under pa_lock, so a discard running at the same time sees either a live
  // record or one already marked, and two paths cannot both retire it.
  bool retire = last && !pa->pa_free && !pa->pa_deleted;
  if (retire) ext4_mb_mark_pa_deleted(sb, pa);
  spin_unlock(&pa->pa_lock);
  // Called without pa_lock, since retire_empty takes the group and owner-list locks, which other
  // paths take before pa_lock.
  if (retire) retire_empty(sb, pa);
}

void ext4_mb_pa_undo(struct ext4_allocation_context *ac) {
  struct ext4_prealloc_space *pa = ac->ac_pa;
  if (!pa || pa->pa_type != EXT4_PA_INODE || ac->ac_best.ex_len <= 0) return;
  spin_lock(&pa->pa_lock);
  // Returns what use_inode_pa subtracted, which ac_best.ex_len still holds. The context's user
  // stays for ext4_mb_release_pa to drop.
  pa->pa_free += (u32)ac->ac_best.ex_len;
  spin_unlock(&pa->pa_lock);
}

// Changes the deleted flag and the inode's record count together; callers hold pa_lock. A second
// call warns and returns, so the count is not lowered twice.
void ext4_mb_mark_pa_deleted(struct super_block *sb, struct ext4_prealloc_space *pa) {
  if (pa->pa_deleted) {
    ext4_warning(sb, "deleted pa, type:%d, pblk:%llu, lblk:%u, len:%d\n", pa->pa_type,
                 (unsigned long long)pa->pa_pblk, pa->pa_lblk, (int)pa->pa_len);
    return;
  }
  pa->pa_deleted = 1;
  if (pa->pa_type == EXT4_PA_INODE && pa->pa_inode) EXT4_I(pa->pa_inode)->i_prealloc_count--;
}

void ext4_mb_trim_inode_pa(struct inode *inode) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  u32 n = EXT4_I(inode)->i_prealloc_count, m = sbi->s_mb_max_inode_prealloc;
  // The slack of a quarter avoids trimming a record or two on each call. With a limit of 512,
  // nothing happens up to 641 records; at 642, 130 are discarded, back to the limit.
  if (n > m + m / 4 + 1) ext4_discard_preallocations(inode, n - m);
}

// Returns the unused clusters of a retired inode record to the buddy. A set bit in the block
// bitmap means the file took that cluster; a clear one was just reserved. Callers hold the group
// lock.
u32 ext4_mb_release_inode_pa(struct ext4_buddy_view *v, struct buffer_head *bitmap_bh, struct ext4_prealloc_space *pa) {
  struct super_block *sb = v->bv_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 group;
  s32 b;
  pa_group_cluster(sb, pa->pa_pblk, &group, &b);
  if (WARN_ON(!pa->pa_deleted || (pa->pa_len && group != v->bv_group))) return 0;
  s32 end = b + (s32)pa->pa_len;
  if (end > (s32)sbi->s_clusters_per_group) end = (s32)sbi->s_clusters_per_group;
  const void *map = bitmap_bh->b_bytes;
  u32 freed = 0;
  // Frees each run of clear bits with one call. For a record over clusters 10 to 17 with bits 10,
  // 11, 12 and 15 set, it frees 13-14 and 16-17, and freed ends at 4.
  for (s32 s = b; s < end;) {
    if (bit_set(map, s)) {
      s++;
      continue;
    }
    s32 e = s;
    while (e < end && !bit_set(map, e)) e++;
    mb_free_blocks(pa->pa_inode, v, s, e - s);
    freed += (u32)(e - s);
    s = e;
  }
  // The bitmap decides what is freed; a pa_free that disagrees is reported, and the count from the
  // bitmap is returned.
  if (freed != pa->pa_free) {
    printk(KERN_CRIT "pa %p: logic %lu, phys. %lu, len %d", (void *)pa, (unsigned long)pa->pa_lblk,
           (unsigned long)pa->pa_pblk, (int)pa->pa_len);
    ext4_report_group_error(__func__, __LINE__, sb, group, 0, 0, "free %u, pa_free %u", freed, pa->pa_free);
  }
  sbi->s_stat_discarded += freed;
  return freed;
}

// Needs no bitmap: a locality-group record shrinks from the front as it is used, so all of its
// remaining pa_len is unused.
void ext4_mb_release_lg_pa(struct ext4_buddy_view *v, struct ext4_prealloc_space *pa) {
  struct super_block *sb = v->bv_sb;
  u32 group;
  s32 b;
  pa_group_cluster(sb, pa->pa_pblk, &group, &b);
  if (WARN_ON(!pa->pa_deleted || (pa->pa_len && group != v->bv_group))) return;
  if (pa->pa_len) mb_free_blocks(nullptr, v, b, (int)pa->pa_len);
  EXT4_SB(sb)->s_stat_discarded += pa->pa_len;
}

void ext4_discard_preallocations(struct inode *inode, unsigned int needed) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (!S_ISREG(inode->i_mode) || !sbi || (sbi->s_mount_state & EXT4_FC_REPLAY)) return;
  // Zero asks for all records, which is expressed as a limit too large to reach.
  if (!needed) needed = ~0u;
  struct list_head collected;
  INIT_LIST_HEAD(&collected);
  for (;;) {
    bool again = false, used = false;
    spin_lock(&ei->i_prealloc_lock);
    while (!list_empty(&ei->i_prealloc_list) && needed) {
      // Works from the tail, where ext4_mb_release_pa leaves the records that have gone unused
      // longest.
      struct ext4_prealloc_space *pa = list_last_entry(&ei->i_prealloc_list, struct ext4_prealloc_space, pa_owner_link);
      if (WARN_ON(pa->pa_list_lock != &ei->i_prealloc_lock)) break;
      spin_lock(&pa->pa_lock);
      if (atomic_read(&pa->pa_users)) {
        // Nobody may be using a record of an inode being discarded.
        spin_unlock(&pa->pa_lock);
        used = again = true;
        break;
      }
      if (pa->pa_deleted) {
        // Someone else is discarding it: let them finish first.
        spin_unlock(&pa->pa_lock);
        again = true;
        break;
      }
      ext4_mb_mark_pa_deleted(sb, pa);
      spin_unlock(&pa->pa_lock);
      list_del_init(&pa->pa_owner_link);
      list_add(&pa->pa_tmp_link, &collected);
      needed--;
    }
    spin_unlock(&ei->i_prealloc_lock);
    if (!again) break;
    if (used) {
      ext4_msg(sb, KERN_ERR, "uh-oh! used pa while discarding");
      WARN_ON(1);
    }
    // Sleeps with no lock held so that the other user can finish, then scans the list again.
    // Records collected so far stay collected.
    schedule_timeout_uninterruptible(100);
  }
  // Reading the buddy and the bitmap may sleep, so this second phase runs after the spinlocks are
  // dropped. The records are already marked and off the owner list, so new requests cannot pick
  // them.
  while (!list_empty(&collected)) {
    struct ext4_prealloc_space *pa = list_first_entry(&collected, struct ext4_prealloc_space, pa_tmp_link);
    list_del(&pa->pa_tmp_link);
    if (WARN_ON(pa->pa_type != EXT4_PA_INODE)) continue;
    u32 group;
    struct ext4_buddy_view v;
    if (!load_pa_buddy(sb, pa, &group, &v)) continue;
    struct buffer_head *bh = ext4_read_block_bitmap(sb, group);
    if (IS_ERR_OR_NULL(bh)) {
      // The read can give null as well as an error pointer; null is reported as -EIO.
      int err = bh ? (int)PTR_ERR(bh) : -EIO;
      ext4_error_err(sb, -err, "Error %d reading block bitmap for %u", err, group);
      ext4_mb_release_buddy(&v);
      continue;
    }
    // The group link and the clusters change under one hold of the group lock, so whoever takes
    // that lock sees the clusters either covered by the record or free in the buddy.
    ext4_group_lock(sb, group);
    list_del_init(&pa->pa_group_link);
    ext4_mb_release_inode_pa(&v, bh, pa);
    ext4_group_unlock(sb, group);
    ext4_mb_release_buddy(&v);
    brelse(bh);
    pa_free_later(pa);
  }
}

// Retires the group's idle records and returns the number of clusters they held. *busy becomes 1
// when a record in use was skipped; it is not reset here, so the caller must set it beforehand.
u32 ext4_mb_discard_group_preallocations(struct super_block *sb, u32 group, int *busy) {
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
  if (!grp || list_empty(&grp->gi_pa_list)) return 0;
  struct buffer_head *bh = ext4_read_block_bitmap(sb, group);
  if (IS_ERR_OR_NULL(bh)) {
    int err = bh ? (int)PTR_ERR(bh) : -EIO;
    ext4_error_err(sb, -err, "Error %d reading block bitmap for %u", err, group);
    return 0;
  }
  struct ext4_buddy_view v;
  int err = ext4_mb_load_buddy(sb, group, &v, GFP_NOFS);
  if (err) {
    ext4_warning(sb, "Error %d loading buddy information for %u", err, group);
    brelse(bh);
    return 0;
  }
  u32 freed = 0;
  struct list_head collected;
  INIT_LIST_HEAD(&collected);
  ext4_group_lock(sb, group);
  struct ext4_prealloc_space *pa, *tmp;
  list_for_each_entry_safe(pa, tmp, &grp->gi_pa_list, pa_group_link) {
    spin_lock(&pa->pa_lock);
    if (atomic_read(&pa->pa_users)) {
      spin_unlock(&pa->pa_lock);
      *busy = 1;
      continue;
    }
    // Another path has marked this record and will unlink and free it.
    if (pa->pa_deleted) {
      spin_unlock(&pa->pa_lock);
      continue;
    }
    ext4_mb_mark_pa_deleted(sb, pa);
    // The sequence moves while freed is still zero, which is before any cluster goes back to the
    // buddy.
    if (!freed) {
      unsigned long flags;
      local_irq_save(flags);
      ext4_mb_change_seq++;
      local_irq_restore(flags);
    }
    freed += pa->pa_free;
    spin_unlock(&pa->pa_lock);
    list_del_init(&pa->pa_group_link);
    list_add(&pa->pa_tmp_link, &collected);
  }
  list_for_each_entry_safe(pa, tmp, &collected, pa_tmp_link) {
    // The owner-list lock nests inside the group lock here, so code holding an owner-list lock
    // must drop it before taking a group lock, as the other discard paths do.
    spin_lock(pa->pa_list_lock);
    list_del_init(&pa->pa_owner_link);
    spin_unlock(pa->pa_list_lock);
    list_del(&pa->pa_tmp_link);
    if (pa->pa_type == EXT4_PA_GROUP)
      ext4_mb_release_lg_pa(&v, pa);
    else
      ext4_mb_release_inode_pa(&v, bh, pa);
    pa_free_later(pa);
  }
  ext4_group_unlock(sb, group);
  ext4_mb_release_buddy(&v);
  brelse(bh);
  return freed;
}

void ext4_mb_discard_lg_preallocations(struct super_block *sb, struct ext4_locality_group *lg, int order,
                                       int entries) {
  struct list_head collected;
  INIT_LIST_HEAD(&collected);
  spin_lock(&lg->lg_pa_lock);
  struct ext4_prealloc_space *pa, *tmp;
  list_for_each_entry_safe(pa, tmp, &lg->lg_prealloc_list[order], pa_owner_link) {
    spin_lock(&pa->pa_lock);
    if (atomic_read(&pa->pa_users) || pa->pa_deleted) {
      spin_unlock(&pa->pa_lock);
      continue;
    }
    if (WARN_ON(pa->pa_type != EXT4_PA_GROUP)) {
      spin_unlock(&pa->pa_lock);
      continue;
    }
    ext4_mb_mark_pa_deleted(sb, pa);
    spin_unlock(&pa->pa_lock);
    list_del_init(&pa->pa_owner_link);
    list_add(&pa->pa_tmp_link, &collected);
    // Counts down from the live records the caller saw: starting at 9, four idle records are taken
    // and the walk stops at 5. Records in use are skipped and do not count.
    if (--entries <= 5) break;
  }
  spin_unlock(&lg->lg_pa_lock);
  list_for_each_entry_safe(pa, tmp, &collected, pa_tmp_link) {
    list_del(&pa->pa_tmp_link);
    u32 group;
    struct ext4_buddy_view v;
    if (!load_pa_buddy(sb, pa, &group, &v)) continue;
    ext4_group_lock(sb, group);
    list_del_init(&pa->pa_group_link);
    ext4_mb_release_lg_pa(&v, pa);
    ext4_group_unlock(sb, group);
    ext4_mb_release_buddy(&v);
    pa_free_later(pa);
  }
}

// Sets the bits of each listed record, so that a bitmap in which reserved clusters look free shows
// them as taken.
void ext4_mb_mark_pa_clusters(struct super_block *sb, u32 group, void *bitmap) {
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
  if (!grp) return;
  struct ext4_prealloc_space *pa;
  list_for_each_entry(pa, &grp->gi_pa_list, pa_group_link) {
    // An emptied record may already point past the end of the group, so it is passed over before
    // the group check.
    if (!pa->pa_len) continue;
    u32 g;
    s32 c;
    pa_group_cluster(sb, pa->pa_pblk, &g, &c);
    if (WARN_ON(g != group)) continue;
    ext4_bitmap_set_run(bitmap, c, (int)pa->pa_len);
  }
}

// Narrows the window *start to *end until it is clear of the file's live records and still holds
// the requested block. For a window 0 to 64, a request at 20 and records over 0-15 and 48-63, the
// result is 16 to 48.
int ext4_mb_pa_keep_clear(struct ext4_allocation_context *ac, s64 *start, s64 *end) {
  struct ext4_fs_info *sbi = EXT4_SB(ac->ac_sb);
  struct ext4_incore_inode *ei = EXT4_I(ac->ac_inode);
  s64 lblk = ac->ac_orig.ex_lblk;
  int err = 0;
  rcu_read_lock();
  struct ext4_prealloc_space *pa;
  list_for_each_entry(pa, &ei->i_prealloc_list, pa_owner_link) {
    if (pa->pa_deleted) continue;
    s64 pstart = pa->pa_lblk, pend = pstart + ((s64)pa->pa_len << sbi->s_cluster_bits);
    if (pa->pa_deleted || pend <= *start || pstart >= *end) continue;
    // A record that holds the requested block or covers the whole window leaves no valid way to
    // narrow, so it is treated as corruption.
    if (WARN_ON((pstart <= lblk && lblk < pend) || (pstart <= *start && pend >= *end))) {
      err = -EFSCORRUPTED;
      break;
    }
    if (pend <= lblk)
      *start = pend;
    else if (pstart > lblk)
      *end = pstart;
  }
  // The second pass checks the final window against all live records again, within the same RCU
  // section.
  if (!err)
    list_for_each_entry(pa, &ei->i_prealloc_list, pa_owner_link) {
      if (pa->pa_deleted) continue;
      s64 pstart = pa->pa_lblk, pend = pstart + ((s64)pa->pa_len << sbi->s_cluster_bits);
      if (WARN_ON(pend > *start && pstart < *end)) {
        err = -EFSCORRUPTED;
        break;
      }
    }
  rcu_read_unlock();
  return err;
}

void ext4_mb_pa_drop_group(struct super_block *sb, u32 group) {
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
  if (!grp) return;
  ext4_group_lock(sb, group);
  while (!list_empty(&grp->gi_pa_list)) {
    struct ext4_prealloc_space *pa = list_first_entry(&grp->gi_pa_list, struct ext4_prealloc_space, pa_group_link);
    list_del(&pa->pa_group_link);
    // A record still on an owner list leaves it with its owner.
    list_del_init(&pa->pa_owner_link);
    // A record already marked deleted had its inode's count lowered at that time, so just live
    // ones are counted down here.
    if (pa->pa_type == EXT4_PA_INODE && !pa->pa_deleted && pa->pa_inode) EXT4_I(pa->pa_inode)->i_prealloc_count--;
    kmem_cache_free(ext4_pa_cachep, pa);
  }
  ext4_group_unlock(sb, group);
}
