// f2fs extent cache: per regular file an ordered tree of runs (file blocks f..f+n-1 at block addresses
// b..b+n-1) and the largest run, which the inode record keeps on disk. Every node sits on the
// instance's LRU list so the shrinker can take the oldest; trees of evicted but linked inodes stay as
// zombies until a reopen takes them back or the shrinker frees them.
#include "f2fs.h"
#include "nolvo/errno.h"
#include "nolvo/fs_attr.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"

namespace {

// Answers file-block lookups from cached runs and keeps those runs in step with block address
// changes. An inode gets its tree from a shared index when its inode page is read, and lookups try
// the largest run before searching the tree. Updates cut the changed range out of overlapping
// runs, then merge or insert the new one. When the inode goes, its tree is either freed or parked
// as a zombie. The tree mutex guards the index and the zombie list, while the LRU spinlock is
// taken inside the helpers that link, move or unlink nodes.
struct kmem_cache *extent_tree_cache;
struct kmem_cache *extent_node_cache;

// Exclusive end: a run starting at 100 with length 50 ends at 150.
u32 end_of(const f2fs_extent_info &e) { return e.start_index + e.len; }
// Subtracting the start avoids forming start + len, which could wrap in 32 bits. A run of length 0
// contains nothing, so setting largest.len to 0 is enough to stop hits on it.
bool contains(const f2fs_extent_info &e, u32 index) { return index >= e.start_index && index - e.start_index < e.len; }
f2fs_extent_node *node_of(struct rb_tree_node *n) { return n ? rb_entry(n, f2fs_extent_node, rb) : nullptr; }
f2fs_extent_node *node_of(f2fs_rb_entry *e) { return e ? f2fs_extent_of(e) : nullptr; }
f2fs_extent_node *next_of(f2fs_extent_node *e) { return node_of(rb_next(&e->rb)); }
f2fs_instance *fs_of(struct inode *inode) { return F2FS_SB(inode->i_sb); }

// A broken invariant of the cache: the warning report and a check asked of the volume; the caller goes on.
void consistency_failure(f2fs_instance *fs) {
  WARN_ON(1);
  f2fs_set_need_fsck(fs);
}

// Only a strictly longer run replaces the largest, so one of equal length causes no inode write.
// The flag is consumed at the end of f2fs_extent_tree_update_range.
void update_largest(f2fs_extent_tree *et, const f2fs_extent_info &e) {
  if (e.len > et->largest.len) {
    et->largest = e;
    et->largest_updated = true;
  }
}

// The tail is the most recently used end; the shrinker takes nodes from the head.
void lru_touch(f2fs_instance *fs, f2fs_extent_node *e) {
  spin_lock(&fs->ec.lru_lock);
  list_move_tail(&e->lru_link, &fs->ec.lru);
  spin_unlock(&fs->ec.lru_lock);
}

// The node at link with parent, or none when the allocation fails (the run then stays uncached).
f2fs_extent_node *attach_node(f2fs_instance *fs, f2fs_extent_tree *et, const f2fs_extent_info &info,
                              struct rb_tree_node *parent, struct rb_tree_node **link, bool leftmost) {
  // The atomic allocation does not sleep, and failing is acceptable because a run that is not
  // cached only costs a later lookup miss.
  f2fs_extent_node *e = (f2fs_extent_node *)kmem_cache_alloc(extent_node_cache, GFP_ATOMIC);
  if (!e) return nullptr;
  e->info = info;
  // The back pointer lets the shrinker, which reaches nodes through the LRU list alone, find the
  // tree to erase from.
  e->tree = et;
  f2fs_rb_insert(&et->root, f2fs_extent_rb(e), parent, link, leftmost);
  atomic_inc(&et->node_count);
  atomic_inc(&fs->ec.node_count);
  spin_lock(&fs->ec.lru_lock);
  list_add_tail(&e->lru_link, &fs->ec.lru);
  spin_unlock(&fs->ec.lru_lock);
  return e;
}

// Off the tree (and the LRU list when still on it) and freed.
void release_node(f2fs_instance *fs, f2fs_extent_tree *et, f2fs_extent_node *e, bool on_lru) {
  if (on_lru) {
    spin_lock(&fs->ec.lru_lock);
    list_del(&e->lru_link);
    spin_unlock(&fs->ec.lru_lock);
  }
  f2fs_rb_erase(&et->root, f2fs_extent_rb(e));
  atomic_dec(&et->node_count);
  atomic_dec(&fs->ec.node_count);
  // The tree's lookup hint must not outlive the node it points to.
  if (et->cached == e) et->cached = nullptr;
  kmem_cache_free(extent_node_cache, e);
}

// Erases whatever node is at the root until none is left, since each erase rebalances and may
// change the root. The count is added to *freed, so a caller can keep a running total over several
// trees.
void free_tree_nodes(f2fs_instance *fs, f2fs_extent_tree *et, u32 *freed) {
  struct rb_tree_node *n;
  while ((n = et->root.root.node) != nullptr) {
    release_node(fs, et, node_of(n), true);
    if (freed) (*freed)++;
  }
}

// The caller holds tree_lock and has already released the nodes, because they point back to this
// tree.
void free_tree(f2fs_instance *fs, f2fs_extent_tree *et) {
  xa_erase(&fs->ec.tree_index, et->ino);
  kmem_cache_free(extent_tree_cache, et);
  atomic_dec(&fs->ec.tree_count);
}

// A changed largest run must reach the inode record.
void note_largest_changed(struct inode *inode) { f2fs_note_inode_dirty(inode, true); }

}  // namespace

int f2fs_extent_caches_create() {
  extent_tree_cache = kmem_cache_create("f2fs_extent_tree", sizeof(f2fs_extent_tree), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  if (!extent_tree_cache) return -ENOMEM;
  extent_node_cache = kmem_cache_create("f2fs_extent_node", sizeof(f2fs_extent_node), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  if (!extent_node_cache) {
    kmem_cache_destroy(extent_tree_cache);
    extent_tree_cache = nullptr;
    return -ENOMEM;
  }
  return 0;
}

// Both caches must have no live objects left by now, so trees and nodes have to be freed first.
void f2fs_extent_caches_destroy() {
  kmem_cache_destroy(extent_node_cache);
  kmem_cache_destroy(extent_tree_cache);
  extent_node_cache = extent_tree_cache = nullptr;
}

void f2fs_extent_cache_setup(f2fs_instance *fs) {
  f2fs_extent_cache *ec = &fs->ec;
  xa_init(&ec->tree_index);
  mutex_init(&ec->tree_lock);
  INIT_LIST_HEAD(&ec->lru);
  spin_lock_init(&ec->lru_lock);
  INIT_LIST_HEAD(&ec->zombie_list);
  atomic_set(&ec->tree_count, 0);
  atomic_set(&ec->zombie_count, 0);
  atomic_set(&ec->node_count, 0);
  ec->lookups = ec->largest_hits = ec->cached_hits = ec->tree_hits = 0;
}

// The no_extent flag is the per-inode off switch: once it is set, lookups miss and updates are
// ignored even if the tree object still exists.
bool f2fs_extent_cache_allowed(struct inode *inode) {
  f2fs_instance *fs = fs_of(inode);
  f2fs_mem_inode *fi = F2FS_I(inode);
  return f2fs_test_opt(fs, OPT_EXTENT_CACHE) && !fi->no_extent && !(fi->file_flags & FILE_COMPRESSED_FL) &&
         !list_empty(&fs->fs_list) && S_ISREG(inode->i_mode);
}

// Gives the inode its tree and loads the run stored in its inode page (none for a new inode). An inode
// without a tree (cache off, compressed, or read by roll-forward recovery before the instance joins the
// shrinker) gets its stored run cleared: nothing would update it when the cleaner or a rewrite moves
// the run's blocks, and a stale run fails the inode check at the next read.
bool f2fs_extent_tree_setup_from_page(struct inode *inode, struct page *ipage) {
  f2fs_instance *fs = fs_of(inode);
  f2fs_mem_inode *fi = F2FS_I(inode);
  f2fs_disk_extent *stored = ipage ? &f2fs_node_of(ipage)->inode.largest_extent : nullptr;
  if (!f2fs_extent_cache_allowed(inode)) {
    if (stored && stored->len) {
      // The page may be on its way to disk, so its contents are changed only after that write has
      // finished.
      wait_on_page_writeback(ipage);
      stored->len = 0;
      f2fs_node_page_mark_dirty(ipage);
    }
  } else {
    mutex_lock(&fs->ec.tree_lock);
    const u32 ino = (u32)inode->i_ino;
    f2fs_extent_tree *et = (f2fs_extent_tree *)xa_load(&fs->ec.tree_index, ino);
    // A tree still in the index is one that f2fs_extent_tree_destroy parked. Taking it off the
    // zombie list under the mutex keeps the shrinker's zombie pass from freeing it while the inode
    // uses it.
    if (et) {
      atomic_dec(&fs->ec.zombie_count);
      list_del_init(&et->zombie_link);
    } else {
      // There is no failure path here: the allocation may not fail, and the index store is
      // repeated until it succeeds. The mutex stays held, so other holders do not see the tree
      // before its fields are set.
      et = (f2fs_extent_tree *)kmem_cache_alloc(extent_tree_cache, GFP_NOFS | __GFP_NOFAIL);
      while (xa_is_err(xa_store(&fs->ec.tree_index, ino, et, GFP_NOFS))) _cond_resched();
      et->ino = ino;
      et->root = RB_ROOT_CACHED;
      et->cached = nullptr;
      et->largest = {};
      INIT_LIST_HEAD(&et->zombie_link);
      atomic_set(&et->node_count, 0);
      et->largest_updated = false;
      atomic_inc(&fs->ec.tree_count);
    }
    mutex_unlock(&fs->ec.tree_lock);
    fi->extent_tree = et;
    // A revived tree that still has nodes keeps them; the stored run is loaded only into an empty
    // tree, where it becomes the root and leftmost node.
    if (stored && stored->len && !et->root.root.node) {
      f2fs_extent_info info = {stored->fofs, stored->len, stored->blk};
      f2fs_extent_node *e = attach_node(fs, et, info, nullptr, &et->root.root.node, true);
      if (e) {
        et->largest = info;
        et->cached = e;
      }
    }
  }
  if (!fi->extent_tree) fi->no_extent = true;
  return false;
}

// A hit on the largest run returns early and leaves the LRU order and the hint alone. Otherwise
// the last hit node serves as a hint for the tree search. On a miss *out is left untouched.
bool f2fs_extent_cache_find(struct inode *inode, u32 index, f2fs_extent_info *out) {
  f2fs_extent_tree *et = F2FS_I(inode)->extent_tree;
  if (!et || !f2fs_extent_cache_allowed(inode)) return false;
  f2fs_instance *fs = fs_of(inode);
  // Every lookup that reaches the tree counts, a hit on the largest run too: the status file's hit
  // ratio divides all hits by it.
  fs->ec.lookups++;
  if (contains(et->largest, index)) {
    *out = et->largest;
    fs->ec.largest_hits++;
    return true;
  }
  f2fs_extent_node *e = node_of(f2fs_rb_lookup(&et->root, et->cached ? f2fs_extent_rb(et->cached) : nullptr, index));
  if (!e) return false;
  // Compared before the hint is replaced below, otherwise each tree hit would count as a hit on
  // the cached node.
  if (e == et->cached)
    fs->ec.cached_hits++;
  else
    fs->ec.tree_hits++;
  *out = e->info;
  spin_lock(&fs->ec.lru_lock);
  if (!list_empty(&e->lru_link)) list_move_tail(&e->lru_link, &fs->ec.lru);
  spin_unlock(&fs->ec.lru_lock);
  et->cached = e;
  return true;
}

// Replaces whatever is cached for blocks fofs to fofs + len - 1. A zero blkaddr only removes the
// range; any other value also caches the new run. Work goes in three steps: drop an overlapping
// largest run, trim or release overlapping nodes, then merge or insert.
void f2fs_extent_tree_update_range(struct inode *inode, u32 fofs, u32 blkaddr, u32 len) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  f2fs_extent_tree *et = fi->extent_tree;
  if (!et || fi->no_extent || !len) return;
  f2fs_instance *fs = fs_of(inode);
  // Copied before the overlap test can zero the length, because the give-up test near the end
  // needs the old value.
  const f2fs_extent_info prev_largest = et->largest;
  const u32 end = fofs + len;
  u32 removed_len = 0;
  if (et->largest.len && fofs < end_of(et->largest) && et->largest.start_index < end) {
    et->largest.len = 0;
    et->largest_updated = true;
  }
  f2fs_rb_entry *pe, *ne;
  struct rb_tree_node **link, *parent;
  bool leftmost = false;
  f2fs_extent_node *en = node_of(f2fs_rb_lookup_neighbours(&et->root, et->cached ? f2fs_extent_rb(et->cached) : nullptr,
                                                           fofs, &pe, &ne, &link, &parent, false, &leftmost));
  f2fs_extent_node *prev = node_of(pe), *next = node_of(ne);
  bool link_valid = link != nullptr;
  // When no node covers fofs, the first one that can overlap the range is the next node after it.
  if (!en) en = next;
  while (en && en->info.start_index < end) {
    f2fs_extent_info ei = en->info, dei = en->info;
    f2fs_extent_node *split = nullptr;
    next = nullptr;
    removed_len = dei.len;
    if (end_of(dei) <= fofs) consistency_failure(fs);  // a node wholly before the range
    u32 parts = 0;
    // Pieces shorter than the minimum are dropped rather than kept. With a minimum of 64, a run
    // 100..299 at address 5000 and an update of 180..189, the left piece 100..179 has length 80
    // and stays.
    if (fofs > dei.start_index && fofs - dei.start_index >= F2FS_MIN_EXTENT_LEN) {
      en->info.len = fofs - dei.start_index;
      // The trimmed left piece now ends exactly at fofs, so it becomes the candidate for a merge
      // with the new run.
      prev = en;
      parts = 1;
    }
    if (end < end_of(dei) && end_of(dei) - end >= F2FS_MIN_EXTENT_LEN) {
      // The address moves with the index. In the same example the right piece starts at 190 with
      // length 110 and address 5000 + 90 = 5090.
      ei = {end, end_of(dei) - end, dei.start_blkaddr + (end - dei.start_index)};
      if (parts) {
        struct rb_tree_node *p2;
        bool left2;
        // The left piece already occupies the old node, so the right piece needs its own. If that
        // allocation fails, the right piece just drops out of the cache.
        struct rb_tree_node **l2 = f2fs_rb_lookup_for_insert(fs, &et->root, &p2, ei.start_index, &left2);
        split = l2 ? attach_node(fs, et, ei, p2, l2, left2) : nullptr;
        next = split;
      } else {
        // The node can be rekeyed in place: its start moves up but stays below the next node's, so
        // the tree order holds.
        en->info = ei;
        next = en;
      }
      parts++;
    }
    // The successor is fetched before the node may be released, as it cannot be reached from a
    // freed node.
    if (!next) next = next_of(en);
    if (parts) {
      update_largest(et, en->info);
    } else {
      release_node(fs, et, en, true);
    }
    // Adding or releasing a node changes the tree's shape, so the insert position found earlier
    // may be stale. Trimming a node to one piece leaves the shape alone.
    if (parts != 1) link_valid = false;
    en = next;
  }
  if (blkaddr) {
    f2fs_extent_info ei = {fofs, len, blkaddr};
    f2fs_extent_node *merged = nullptr;
    // Runs join only if they touch both in file index and in block address. For example, 0..9 at
    // 100 takes in 10..14 at 110 and becomes 0..14 at 100.
    if (prev && end_of(prev->info) == fofs && prev->info.start_blkaddr + prev->info.len == blkaddr) {
      prev->info.len += len;
      ei = prev->info;
      merged = prev;
    }
    if (next && next->info.start_index == end && next->info.start_blkaddr == blkaddr + len) {
      // Here ei already includes prev if that merged. Continuing the example, a next run 15..19 at
      // 115 becomes 0..19 at 100, and the node of prev is released as it is now covered.
      next->info.start_index = ei.start_index;
      next->info.start_blkaddr = ei.start_blkaddr;
      next->info.len += ei.len;
      if (merged) release_node(fs, et, merged, true);
      merged = next;
    }
    if (merged) {
      update_largest(et, merged->info);
      lru_touch(fs, merged);
      et->cached = merged;
    } else {
      if (!link_valid) link = f2fs_rb_lookup_for_insert(fs, &et->root, &parent, fofs, &leftmost);
      f2fs_extent_node *e = link ? attach_node(fs, et, ei, parent, link, leftmost) : nullptr;
      if (e) {
        update_largest(et, e->info);
        et->cached = e;
      }
    }
    // Gives up on a fragmented file: an existing run was hit, and the largest run was below the
    // minimum both before and after. Pure appends leave removed_len at 0 and do not trigger this.
    // The flag set here makes the code below free all nodes and stops later use of the cache for
    // this inode.
    if (removed_len >= 1 && prev_largest.len < F2FS_MIN_EXTENT_LEN && et->largest.len < F2FS_MIN_EXTENT_LEN) {
      et->largest.len = 0;
      et->largest_updated = true;
      fi->no_extent = true;
    }
  }
  if (fi->no_extent) free_tree_nodes(fs, et, nullptr);
  if (et->largest_updated) {
    et->largest_updated = false;
    note_largest_changed(inode);
  }
}

// Frees only the nodes; the tree and its largest run stay, so lookups inside that run can still
// hit.
u32 f2fs_extent_tree_free_nodes(struct inode *inode) {
  f2fs_extent_tree *et = F2FS_I(inode)->extent_tree;
  u32 freed = 0;
  if (et) free_tree_nodes(fs_of(inode), et, &freed);
  return freed;
}

// Records the one block the handle points to. Its file index is the first index covered by the
// node page plus the slot within it. A block that is reserved but has no address yet is passed as
// NULL_ADDR, which removes any cached mapping instead of adding one.
void f2fs_extent_cache_note_dnode(const f2fs_dnode_handle *dn) {
  struct inode *inode = dn->inode;
  if (!inode || !dn->node_page || !f2fs_extent_cache_allowed(inode)) return;
  const u32 ofs = f2fs_footer_offset(f2fs_node_of(dn->node_page));
  const u64 index = f2fs_dnode_first_block_index(ofs, dn->geometry) + dn->ofs_in_node;
  const u32 blkaddr = dn->data_blkaddr == NEW_ADDR ? NULL_ADDR : dn->data_blkaddr;
  f2fs_extent_tree_update_range(inode, (u32)index, blkaddr, 1);
}

void f2fs_extent_cache_set_range(const f2fs_dnode_handle *dn, u32 index, u32 blkaddr, u32 len) {
  if (dn->inode && f2fs_extent_cache_allowed(dn->inode)) f2fs_extent_tree_update_range(dn->inode, index, blkaddr, len);
}

void f2fs_extent_tree_clear(struct inode *inode) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  f2fs_extent_tree *et = fi->extent_tree;
  if (!et || !f2fs_extent_cache_allowed(inode)) return;
  // Set after the allowed check above, which would otherwise fail. The tree object itself remains
  // until f2fs_extent_tree_destroy.
  fi->no_extent = true;
  free_tree_nodes(fs_of(inode), et, nullptr);
  if (et->largest.len) {
    et->largest.len = 0;
    note_largest_changed(inode);
  }
}

// Parks the tree if the inode is still linked, not bad and has cached nodes; otherwise frees it at
// once. A parked tree stays in the index, which is how a later setup for the same inode number
// finds it.
void f2fs_extent_tree_destroy(struct inode *inode) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  f2fs_extent_tree *et = fi->extent_tree;
  if (!et) return;
  f2fs_instance *fs = fs_of(inode);
  if (inode->i_nlink && !is_bad_inode(inode) && atomic_read(&et->node_count)) {
    mutex_lock(&fs->ec.tree_lock);
    list_add_tail(&et->zombie_link, &fs->ec.zombie_list);
    atomic_inc(&fs->ec.zombie_count);
    mutex_unlock(&fs->ec.tree_lock);
  } else {
    free_tree_nodes(fs, et, nullptr);
    mutex_lock(&fs->ec.tree_lock);
    if (atomic_read(&et->node_count)) consistency_failure(fs);
    free_tree(fs, et);
    mutex_unlock(&fs->ec.tree_lock);
  }
  fi->extent_tree = nullptr;
}

// Frees zombie trees first, then the oldest nodes of whatever trees remain, and returns nodes plus
// trees freed. If the mutex is busy it returns what it has so far instead of waiting.
u32 f2fs_extent_cache_shrink(f2fs_instance *fs, u32 count) {
  if (!f2fs_test_opt(fs, OPT_EXTENT_CACHE)) return 0;
  u32 trees = 0, nodes = 0;
  if (atomic_read(&fs->ec.zombie_count)) {
    if (!mutex_trylock(&fs->ec.tree_lock)) return 0;
    while (!list_empty(&fs->ec.zombie_list)) {
      f2fs_extent_tree *et = list_first_entry(&fs->ec.zombie_list, f2fs_extent_tree, zombie_link);
      free_tree_nodes(fs, et, &nodes);
      list_del_init(&et->zombie_link);
      free_tree(fs, et);
      atomic_dec(&fs->ec.zombie_count);
      trees++;
      // Zombies are freed whole, so the total can pass the request: for a count of 10, trees with
      // 6 and 4 nodes give 7 and then 12.
      if (nodes + trees >= count) {
        mutex_unlock(&fs->ec.tree_lock);
        return nodes + trees;
      }
      _cond_resched();
    }
    mutex_unlock(&fs->ec.tree_lock);
  }
  if (!mutex_trylock(&fs->ec.tree_lock)) return nodes + trees;
  // This cannot wrap, since the zombie loop returns as soon as the total reaches count. With 10
  // asked and one zombie of 6 nodes freed, 3 remain.
  u32 remaining = count - (nodes + trees);
  while (remaining && !list_empty(&fs->ec.lru)) {
    f2fs_extent_node *e = list_first_entry(&fs->ec.lru, f2fs_extent_node, lru_link);
    spin_lock(&fs->ec.lru_lock);
    list_del(&e->lru_link);
    spin_unlock(&fs->ec.lru_lock);
    // The node was just unlinked from the LRU list, hence false; unlinking it twice would corrupt
    // the list.
    release_node(fs, e->tree, e, false);
    nodes++;
    remaining--;
  }
  mutex_unlock(&fs->ec.tree_lock);
  return nodes + trees;
}

// Loads every extent of the file into the extent cache, one mapping call per run.
int f2fs_prefill_extent_cache(struct inode *inode) {
  if (!f2fs_extent_cache_allowed(inode)) return -EOPNOTSUPP;
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const u32 end = fs->file_block_limit;
  u32 next = 0;
  f2fs_map_request map = {};
  map.next_extent = &next;
  map.seg_type = NO_CHECK_TYPE;
  while (map.lblk < end) {
    map.len = end - map.lblk;
    // Preset to the current index, so a mapping call that leaves it unchanged ends the loop below.
    next = map.lblk;
    // Taken and dropped around each mapping call, so waiters can get in between runs of a long
    // file.
    down_write(&fi->i_gc_rwsem[1]);
    int err = f2fs_map_file_blocks(inode, &map, false, MAP_MODE_PRECACHE);
    up_write(&fi->i_gc_rwsem[1]);
    if (err) return err;
    // A walk that names no later extent ends the fill rather than asking for the same index again.
    if (next <= map.lblk) break;
    map.lblk = next;
  }
  return 0;
}
