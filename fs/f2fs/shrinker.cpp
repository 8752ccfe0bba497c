// f2fs memory limits and the cache shrinker: whether each cache may grow,
// and the reclaim callbacks that count and free the clean entries of every
// live filesystem (extent-cache entries, clean NAT entries, surplus free
// node ids), visiting the filesystems in turn.
#include "f2fs.h"
#include "nolvo/backing-dev.h"
#include "nolvo/init.h"
#include "nolvo/list.h"
#include "nolvo/mm.h"
#include "nolvo/mutex.h"
#include "nolvo/shrinker.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"

namespace {

// Link order is the visiting order: a scan moves each filesystem it has worked on to the tail, so
// the next scan starts with those that have waited longest.
LIST_HEAD(f2fs_fs_list);
DEFINE_SPINLOCK(f2fs_fs_list_lock);
// Number of the latest scan, advanced under the list lock. A scan stamps it on each filesystem it
// visits, which is how it notices that it has come full circle.
u32 shrinker_pass;

constexpr u32 NAT_CACHE_LIMIT = 100000;
constexpr u32 FREE_NID_SURPLUS = 3640;  // queued ids above this are surplus

// Zombie trees and cached runs are what the extent cache can give back.
u32 extent_cache_objects(f2fs_instance *fs) {
  return (u32)atomic_read(&fs->ec.zombie_count) + (u32)atomic_read(&fs->ec.node_count);
}
u32 extent_cache_shrink(f2fs_instance *fs, u32 n) { return f2fs_extent_cache_shrink(fs, n); }
u32 queued_free_nids(f2fs_instance *fs) { return fs->nm ? fs->nm->queued_nid_count : 0; }
u32 shed_free_nids(f2fs_instance *fs, u32 n) { return fs->nm ? f2fs_shed_free_nids(fs, n) : 0; }

// Free ids count only above the surplus mark: with 4000 queued, 360 are reported; with 3640 or
// fewer, none. A filesystem without a node manager contributes extent-cache objects alone.
u32 reclaimable(f2fs_instance *fs) {
  u32 queued = queued_free_nids(fs);
  return extent_cache_objects(fs) + (fs->nm ? fs->nm->nat_clean_count : 0) +
         (queued > FREE_NID_SURPLUS ? queued - FREE_NID_SURPLUS : 0);
}

// Gives an estimate: filesystems whose umount_mutex is busy are left out, and the counters can
// change while they are being summed.
unsigned long count_objects(struct shrinker *, struct shrink_request *) {
  unsigned long count = 0;
  spin_lock(&f2fs_fs_list_lock);
  struct list_head *p = f2fs_fs_list.next;
  while (p != &f2fs_fs_list) {
    f2fs_instance *fs = list_entry(p, f2fs_instance, fs_list);
    // Only a trylock will do, because a spinlock is held here and a blocking mutex_lock could
    // sleep.
    if (!mutex_trylock(&fs->umount_mutex)) {
      p = p->next;
      continue;
    }
    spin_unlock(&f2fs_fs_list_lock);
    count += reclaimable(fs);
    spin_lock(&f2fs_fs_list_lock);
    // The next link is read only after the list lock is retaken and before umount_mutex is
    // released. Once the mutex is dropped, nothing pins this entry to the list.
    p = p->next;
    mutex_unlock(&fs->umount_mutex);
  }
  spin_unlock(&f2fs_fs_list_lock);
  return count;
}

unsigned long scan_objects(struct shrinker *, struct shrink_request *req) {
  unsigned long n = req->to_scan, freed = 0;
  spin_lock(&f2fs_fs_list_lock);
  u32 pass = ++shrinker_pass;
  // Zero is skipped when the counter wraps, so a stamp that is still zero cannot be mistaken for
  // the current pass.
  if (!pass) pass = shrinker_pass = 1;
  struct list_head *p = f2fs_fs_list.next;
  while (p != &f2fs_fs_list) {
    f2fs_instance *fs = list_entry(p, f2fs_instance, fs_list);
    // With A, B, C listed, visiting all three rotates the list back to A, whose stamp now matches,
    // and the walk ends. Without this test, moving entries to the tail would keep the loop going
    // for as long as the target was unmet.
    if (fs->shrinker_pass == pass) break;
    if (!mutex_trylock(&fs->umount_mutex)) {
      p = p->next;
      continue;
    }
    spin_unlock(&f2fs_fs_list_lock);
    fs->shrinker_pass = pass;
    // Each filesystem's extent cache is asked for half the full target, whatever was freed before,
    // so the total can pass n. For n = 100 with 90 already freed, 50 more are requested; the freed
    // < n tests below keep n - freed from wrapping.
    freed += extent_cache_shrink(fs, (u32)(n / 2));
    if (freed < n && fs->nm) freed += f2fs_shed_clean_nats(fs, (u32)(n - freed));
    if (freed < n) freed += shed_free_nids(fs, (u32)(n - freed));
    spin_lock(&f2fs_fs_list_lock);
    // Must come before the move to the tail, after which this entry's next link would be the list
    // head and the walk would stop early.
    p = p->next;
    list_move_tail(&fs->fs_list, &f2fs_fs_list);
    mutex_unlock(&fs->umount_mutex);
    if (freed >= n) break;
  }
  spin_unlock(&f2fs_fs_list_lock);
  return freed;
}

struct shrinker f2fs_shrinker = {
    .count_freeable = count_objects,
    .scan_and_free = scan_objects,
    .batch_size = 0,
    .seek_cost = 2,
};

u32 low_memory_pages() {
  struct sysinfo_mem info;
  si_meminfo(&info);
  return (u32)(info.totalram - info.totalhigh);
}

u32 total_memory_pages() {
  struct sysinfo_mem info;
  si_meminfo(&info);
  return (u32)info.totalram;
}

// A filesystem with no superblock or backing device attached counts as under the limit.
bool over_dirty_limit(f2fs_instance *fs) {
  return fs->vfs_super && fs->vfs_super->s_backing_dev && fs->vfs_super->s_backing_dev->wb.over_limit;
}

}  // namespace

struct kmem_cache *f2fs_nat_entry_cache;

// Needs fs->nm to be set, since the budget is computed from it for every kind. The budget is
// low-memory pages times ram_thresh taken as a percentage, so /400 grants a quarter of that share
// and /200 half. With 1,000,000 low pages and ram_thresh 1, the limits are 2500 and 5000 pages.
bool f2fs_memory_allows(f2fs_instance *fs, int kind) {
  const u32 budget = low_memory_pages() * fs->nm->ram_thresh;
  switch (kind) {
    case F2FS_MEM_FREE_NIDS:
      // Usage rounds down to whole pages and the comparison is strict, so a budget below 400
      // refuses even an empty queue.
      return (u64)queued_free_nids(fs) * sizeof(f2fs_free_nid) / PAGE_SIZE < budget / 400;
    case F2FS_MEM_NAT_ENTRIES:
      return fs->nm->nat_cached_count < NAT_CACHE_LIMIT &&
             (u64)fs->nm->nat_cached_count * sizeof(f2fs_nat_entry) / PAGE_SIZE < budget / 400;
    case F2FS_MEM_DIRTY_DENTS:
      return !over_dirty_limit(fs) && (u32)atomic_read(&fs->page_counts[F2FS_DIRTY_DENTS]) < budget / 200;
    case F2FS_MEM_INODE_LISTS:
    {
      u64 entries = 0;
      for (const auto &l : fs->ino_lists) entries += l.count;
      return entries * sizeof(f2fs_ino_entry) / PAGE_SIZE < budget / 200;
    }
    case F2FS_MEM_EXTENT_CACHE:
      // Counts all trees, not just the zombies that the shrinker reports as reclaimable.
      return ((u64)atomic_read(&fs->ec.tree_count) * sizeof(f2fs_extent_tree) +
              (u64)atomic_read(&fs->ec.node_count) * sizeof(f2fs_extent_node)) / PAGE_SIZE < budget / 200;
    // Measured against all memory, high memory included, and independent of ram_thresh.
    case F2FS_MEM_ATOMIC_PAGES:
      return (u32)atomic_read(&fs->page_counts[F2FS_INMEM_PAGES]) < total_memory_pages() / 5;
  }
  // Any other kind: while the device is not over its dirty limit.
  return !over_dirty_limit(fs);
}

void f2fs_shrinker_add_fs(f2fs_instance *fs) {
  spin_lock(&f2fs_fs_list_lock);
  list_add_tail(&fs->fs_list, &f2fs_fs_list);
  spin_unlock(&f2fs_fs_list_lock);
}

// The walkers drop the list lock while working on an entry and rely on umount_mutex to keep it
// linked. This function does not take that mutex, so the caller has to hold it.
void f2fs_shrinker_remove_fs(f2fs_instance *fs) {
  extent_cache_shrink(fs, extent_cache_objects(fs));
  spin_lock(&f2fs_fs_list_lock);
  list_del_init(&fs->fs_list);
  spin_unlock(&f2fs_fs_list_lock);
}

unsigned long f2fs_cache_count_objects(struct shrink_request *req) { return count_objects(&f2fs_shrinker, req); }
unsigned long f2fs_cache_scan_objects(struct shrink_request *req) { return scan_objects(&f2fs_shrinker, req); }

int f2fs_register_cache_shrinker() { return register_shrinker(&f2fs_shrinker); }
void f2fs_unregister_cache_shrinker() { unregister_shrinker(&f2fs_shrinker); }

