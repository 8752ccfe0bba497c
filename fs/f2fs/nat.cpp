// The node address table: for every node id the block that holds the node, its owner and a
// version. Lookups answer from the cache, then from the hot-data log's NAT journal, then from
// the current copy of the NAT block; answers read from disk are cached as clean entries. Address
// changes make entries dirty and file them under the set of their NAT block until a checkpoint
// writes them.
#include "f2fs.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr u32 CURSEG_HOT_DATA_LOG = 0;

// Bits of the NAT copy bitmap count from the most significant bit of each byte.
bool copy_bit(const u8 *bitmap, u32 b) { return bitmap[b / 8] & (0x80u >> (b % 8)); }

// Moves a clean entry to the tail, which leaves the least recently used at the head, where
// f2fs_shed_clean_nats takes its victims. Lookups hold nat_tree_lock only for reading and can run
// side by side, so the list needs its own spinlock. A dirty entry is left alone because its link
// belongs to a set's entry_list, and moving it would hide it from the flush.
void clean_list_touch(f2fs_node_manager *nm, f2fs_nat_entry *e) {
  spin_lock(&nm->clean_list_lock);
  if (!(e->flags & NAT_DIRTY) && !list_empty(&e->list)) list_move_tail(&e->list, &nm->clean_nat_list);
  spin_unlock(&nm->clean_list_lock);
}

f2fs_nat_entry *f2fs_nat_cache_lookup(f2fs_node_manager *nm, u32 nid) {
  f2fs_nat_entry *e = (f2fs_nat_entry *)xa_load(&nm->nat_cache_tree, nid);
  if (e) clean_list_touch(nm, e);
  return e;
}

// Caller holds nat_tree_lock for writing; false when the index could not take the entry.
bool f2fs_nat_cache_insert(f2fs_node_manager *nm, f2fs_nat_entry *e, const f2fs_disk_nat_entry *raw) {
  // The store would silently replace an entry already held for this id and still raise the
  // counters, so callers first check under the write lock that the id is absent.
  void *old = xa_store(&nm->nat_cache_tree, e->ni.nid, e, GFP_NOFS);
  if (xa_is_err(old)) return false;
  // With a null raw the entry keeps the fields it has, and the caller fills them in afterwards.
  if (raw) {
    e->ni.ino = raw->ino;
    e->ni.blkaddr = raw->block_addr;
    e->ni.version = raw->version;
  }
  spin_lock(&nm->clean_list_lock);
  list_add_tail(&e->list, &nm->clean_nat_list);
  spin_unlock(&nm->clean_list_lock);
  nm->nat_cached_count++;
  nm->nat_clean_count++;
  return true;
}

// The plain attempt comes first; only nofail callers go on to the allocation that waits for
// memory. GFP_NOFS keeps memory reclaim from entering the filesystem again while its locks are
// held.
f2fs_nat_entry *entry_alloc(u32 nid, bool nofail = false) {
  f2fs_nat_entry *e = (f2fs_nat_entry *)kmem_cache_zalloc(f2fs_nat_entry_cache, GFP_NOFS);
  if (!e && nofail) e = (f2fs_nat_entry *)kmem_cache_zalloc(f2fs_nat_entry_cache, GFP_NOFS | __GFP_NOFAIL);
  if (!e) return nullptr;
  INIT_LIST_HEAD(&e->list);
  e->ni.nid = nid;
  // A new entry counts as checkpointed and synced, which fits an answer just read from disk.
  // f2fs_set_node_blkaddr clears these flags when a change makes them untrue.
  e->flags = NAT_IN_CHECKPOINT | NAT_FSYNC_DONE;
  return e;
}

// Paths that cannot fail wait for the index to find room.
void f2fs_nat_cache_insert_nofail(f2fs_node_manager *nm, f2fs_nat_entry *e, const f2fs_disk_nat_entry *raw) {
  while (!f2fs_nat_cache_insert(nm, e, raw)) _cond_resched();
}

// A broken invariant: warn, ask for fsck, carry on.
void nat_bug_on(f2fs_instance *fs, bool cond) {
  if (WARN_ON(cond)) f2fs_set_need_fsck(fs);
}

bool is_real_block(u32 addr) { return addr != NULL_ADDR && addr != NEW_ADDR; }

// The set of NAT block `block`, made when it has none yet.
f2fs_nat_entry_set *grab_set(f2fs_node_manager *nm, u32 block) {
  // Sets are keyed by NAT block number, not by node id. At 455 entries a block, node id 1000
  // belongs to set 2, which covers ids 910 to 1364.
  f2fs_nat_entry_set *set = (f2fs_nat_entry_set *)xa_load(&nm->nat_set_tree, block);
  if (set) return set;
  set = (f2fs_nat_entry_set *)kmem_cache_zalloc(f2fs_nat_entry_set_cache, GFP_NOFS | __GFP_NOFAIL);
  INIT_LIST_HEAD(&set->set_list);
  INIT_LIST_HEAD(&set->entry_list);
  set->set = block;
  while (xa_is_err(xa_store(&nm->nat_set_tree, block, set, GFP_NOFS))) _cond_resched();
  return set;
}

// Caller holds nat_tree_lock for writing. An entry waiting for its first write (NEW_ADDR) stays on no
// list and in no set; every other dirty entry sits in its NAT block's set.
void f2fs_nat_mark_dirty(f2fs_node_manager *nm, f2fs_nat_entry *e) {
  const bool new_marker = e->ni.blkaddr == NEW_ADDR;
  f2fs_nat_entry_set *set = nullptr;
  if (!new_marker) {
    set = grab_set(nm, e->ni.nid / NAT_ENTRY_PER_BLOCK);
    // An entry is counted when it joins the set: either it was clean, or it was dirty but held
    // back by NAT_NEW_RESERVED. For a new node, NEW_ADDR raises nat_dirty_count and no set count;
    // its first real address raises the set count alone; a further move before the checkpoint
    // raises neither.
    if ((e->flags & NAT_NEW_RESERVED) || !(e->flags & NAT_DIRTY)) set->entry_count++;
  }
  if (new_marker) e->flags |= NAT_NEW_RESERVED;
  else e->flags &= (u8)~NAT_NEW_RESERVED;
  // The global counters change only on the step from clean to dirty, so repeated address changes
  // count once and nat_dirty_count plus nat_clean_count stays equal to nat_cached_count.
  if (!(e->flags & NAT_DIRTY)) {
    nm->nat_dirty_count++;
    nm->nat_clean_count--;
    e->flags |= NAT_DIRTY;
  }
  spin_lock(&nm->clean_list_lock);
  // The entry leaves the clean list in either case, so shedding cannot free it while it holds a
  // change not yet written.
  if (new_marker) list_del_init(&e->list);
  else list_move_tail(&e->list, &set->entry_list);
  spin_unlock(&nm->clean_list_lock);
}

// Caller holds nat_tree_lock for writing. Unlinking works for whichever list the entry is on, but
// a set's entry_count is not lowered, so for a dirty entry this fits only teardown, where the sets
// are dropped too.
void cache_remove(f2fs_node_manager *nm, f2fs_nat_entry *e) {
  xa_erase(&nm->nat_cache_tree, e->ni.nid);
  spin_lock(&nm->clean_list_lock);
  list_del_init(&e->list);
  spin_unlock(&nm->clean_list_lock);
  nm->nat_cached_count--;
  if (e->flags & NAT_DIRTY) nm->nat_dirty_count--;
  else nm->nat_clean_count--;
  kmem_cache_free(f2fs_nat_entry_cache, e);
}

// Copies the entry out while journal_rwsem is held, since a drain or flush may reuse the slot once
// the lock is released. A negative slot means the journal does not hold the id, and out is left
// untouched.
bool journal_lookup(f2fs_instance *fs, u32 nid, f2fs_disk_nat_entry *out) {
  f2fs_curseg *c = &fs->sm->cursegs[CURSEG_HOT_DATA_LOG];
  bool found = false;
  down_read(&c->journal_rwsem);
  int i = f2fs_journal_find_slot(c->journal, 0, nid, false);
  if (i >= 0) {
    *out = c->journal->nat.entries[i].ne;
    found = true;
  }
  up_read(&c->journal_rwsem);
  return found;
}

}  // namespace

struct kmem_cache *f2fs_nat_entry_set_cache;

// Accepts ids from root_ino up to nid_limit - 1. Anything else marks the filesystem for fsck and
// gives -EUCLEAN, so even a caller that merely skips the id leaves a trace.
int f2fs_check_nid_range(f2fs_instance *fs, u32 nid) {
  if (nid < fs->root_ino || nid >= fs->nm->nid_limit) {
    f2fs_set_need_fsck(fs);
    f2fs_sb_printk(fs, KERN_WARNING "%s: out-of-range nid=%x, run fsck to fix.", "f2fs_check_nid_range", nid);
    return -EUCLEAN;
  }
  return 0;
}

// The two copies of the table alternate segment by segment, hence the doubled segment stride. With
// 512-block segments, block 1000 is in segment 1 at offset 488, so its first copy is at
// nat_blkaddr + 1024 + 488 = nat_blkaddr + 1512. A set copy bit selects the second copy, 512
// blocks further on.
u32 f2fs_nat_block_address(const f2fs_node_manager *nm, u32 block) {
  u32 seg = block >> LOG_BLOCKS_PER_SEG;
  u32 addr = nm->nat_blkaddr + (seg << (LOG_BLOCKS_PER_SEG + 1)) + (block & (BLOCKS_PER_SEG - 1));
  if (copy_bit(nm->nat_copy_bitmap, block)) addr += BLOCKS_PER_SEG;
  return addr;
}

// Fills ni from the first source that knows the id. nat_tree_lock is released before the NAT block
// is read, so the disk read does not hold up writers, and the cache has to be checked again before
// the answer is stored.
int f2fs_lookup_node_info(f2fs_instance *fs, u32 nid, f2fs_node_info *ni) {
  f2fs_node_manager *nm = fs->nm;
  ni->nid = nid;
  down_read(&nm->nat_tree_lock);
  f2fs_nat_entry *e = f2fs_nat_cache_lookup(nm, nid);
  if (e) {
    ni->ino = e->ni.ino;
    ni->blkaddr = e->ni.blkaddr;
    ni->version = e->ni.version;
    up_read(&nm->nat_tree_lock);
    return 0;
  }
  f2fs_disk_nat_entry raw;
  // The journal is asked before the block because it holds entries newer than the block's copy;
  // the block alone could give a stale address.
  if (!journal_lookup(fs, nid, &raw)) {
    // A node id past the table would read another area's block: refuse it here.
    if (nid >= nm->nid_limit) {
      up_read(&nm->nat_tree_lock);
      return f2fs_check_nid_range(fs, nid);
    }
    u32 addr = f2fs_nat_block_address(nm, nid / NAT_ENTRY_PER_BLOCK);
    up_read(&nm->nat_tree_lock);
    struct page *mp = f2fs_read_meta_page(fs, addr);
    if (IS_ERR(mp)) return (int)PTR_ERR(mp);
    raw = ((const f2fs_disk_nat_block *)f2fs_meta_bytes(mp))->entries[nid % NAT_ENTRY_PER_BLOCK];
    f2fs_put_meta_page(mp);
  } else {
    up_read(&nm->nat_tree_lock);
  }
  ni->ino = raw.ino;
  ni->blkaddr = raw.block_addr;
  ni->version = raw.version;
  // NULL_ADDR and NEW_ADDR are markers, not places on disk, so only other addresses are checked. A
  // bad address gives -EFAULT and is not cached, though ni has been filled by then.
  if (ni->blkaddr != NULL_ADDR && ni->blkaddr != NEW_ADDR &&
      !f2fs_check_block_address(fs, ni->blkaddr, DATA_GENERIC_ENHANCE))
    return -EFAULT;

  // Cache the answer; without memory the answer still stands.
  f2fs_nat_entry *fresh = entry_alloc(nid);
  if (!fresh) return 0;
  down_write(&nm->nat_tree_lock);
  // Another task may have cached the id while no lock was held. Its entry stays and the spare one
  // is freed below; if the two differ, the filesystem is marked for fsck.
  e = (f2fs_nat_entry *)xa_load(&nm->nat_cache_tree, nid);
  if (!e) {
    if (f2fs_nat_cache_insert(nm, fresh, &raw)) fresh = nullptr;
  } else if (e->ni.ino != ni->ino || e->ni.blkaddr != ni->blkaddr || e->ni.version != ni->version) {
    WARN_ON(1);
    f2fs_set_need_fsck(fs);
  }
  up_write(&nm->nat_tree_lock);
  // Reached with a spare entry when the id was already cached or the index had no room. Ownership
  // passes to the cache only when the insert succeeds.
  if (fresh) kmem_cache_free(f2fs_nat_entry_cache, fresh);
  return 0;
}

// Records a node's move to new_blkaddr, where ni is the caller's view before the move. The usual
// course is NULL_ADDR to NEW_ADDR when an id is taken, then to a real block at each write, and
// back to NULL_ADDR on removal. The checks below warn on other steps and carry on.
void f2fs_set_node_blkaddr(f2fs_instance *fs, const f2fs_node_info *ni, u32 new_blkaddr, bool fsync_done) {
  f2fs_node_manager *nm = fs->nm;
  // Allocated before the lock is taken, so the wait for memory does not block readers of the
  // table. If the id proves to be cached, the entry is given back unused.
  f2fs_nat_entry *fresh = entry_alloc(ni->nid, true);
  down_write(&nm->nat_tree_lock);
  f2fs_nat_entry *e = (f2fs_nat_entry *)xa_load(&nm->nat_cache_tree, ni->nid);
  if (!e) {
    e = fresh;
    fresh = nullptr;
    f2fs_nat_cache_insert_nofail(nm, e, nullptr);
    // The insert needs only the id, which entry_alloc has set; the owner, old address and version
    // come from the caller here, before the checks compare them.
    e->ni = *ni;
    nat_bug_on(fs, ni->blkaddr == NEW_ADDR);
  } else if (new_blkaddr == NEW_ADDR) {
    // A node id used again: the entry starts over from what the caller knows.
    e->ni = *ni;
    nat_bug_on(fs, ni->blkaddr != NULL_ADDR);
  }
  if (fresh) kmem_cache_free(f2fs_nat_entry_cache, fresh);

  const u32 cached = e->ni.blkaddr;
  nat_bug_on(fs, cached != ni->blkaddr);
  nat_bug_on(fs, cached == NULL_ADDR && new_blkaddr == NULL_ADDR);
  nat_bug_on(fs, cached == NEW_ADDR && new_blkaddr == NEW_ADDR);
  nat_bug_on(fs, is_real_block(cached) && new_blkaddr == NEW_ADDR);
  // Removing a node that was written makes its old NAT entry stale: a new version tells them apart.
  if (cached != NEW_ADDR && new_blkaddr == NULL_ADDR) e->ni.version = (u8)(e->ni.version + 1);
  e->ni.blkaddr = new_blkaddr;
  // A reserved or removed node differs from what the last checkpoint recorded, so the flag is
  // cleared until flush_nat_set sets it again. A move to a real block leaves the flag as it was.
  if (!is_real_block(new_blkaddr)) e->flags &= (u8)~NAT_IN_CHECKPOINT;
  f2fs_nat_mark_dirty(nm, e);

  // The fsync state is kept on the owning inode's entry, also when one of its other nodes is
  // written. If that entry is not cached, nothing is recorded. NAT_INODE_FSYNCED is set only when
  // the inode's own node was written by an fsync.
  f2fs_nat_entry *ie = ni->nid == ni->ino ? e : (f2fs_nat_entry *)xa_load(&nm->nat_cache_tree, ni->ino);
  if (ie) {
    if (fsync_done && ni->nid == ni->ino) ie->flags |= NAT_INODE_FSYNCED;
    if (fsync_done) ie->flags |= NAT_FSYNC_DONE;
    else ie->flags &= (u8)~NAT_FSYNC_DONE;
  }
  up_write(&nm->nat_tree_lock);
}

// Moves the journal's entries into the cache as dirty ones, then empties it. Caller holds
// nat_tree_lock for writing, and journal_rwsem is taken inside it, the same order as in lookups
// and the flush. An entry already cached keeps its cached values, which are at least as new as the
// journal's.
void f2fs_nat_journal_drain(f2fs_instance *fs) {
  f2fs_node_manager *nm = fs->nm;
  f2fs_curseg *c = &fs->sm->cursegs[CURSEG_HOT_DATA_LOG];
  down_write(&c->journal_rwsem);
  // The count comes from disk data, so it is capped at the array's size before it is used as a
  // loop bound.
  const u32 count = min((u32)c->journal->count, NAT_JOURNAL_ENTRIES);
  for (u32 i = 0; i < count; i++) {
    const f2fs_nat_journal_entry &je = c->journal->nat.entries[i];
    if (f2fs_check_nid_range(fs, je.nid)) continue;
    f2fs_disk_nat_entry raw = je.ne;
    f2fs_nat_entry *e = (f2fs_nat_entry *)xa_load(&nm->nat_cache_tree, je.nid);
    if (!e) {
      e = entry_alloc(je.nid, true);
      f2fs_nat_cache_insert_nofail(nm, e, &raw);
    }
    // A free id the journal held goes back to the pool when its entry is written; until then it is
    // not counted twice.
    if (!(e->flags & NAT_DIRTY) && raw.block_addr == NULL_ADDR) {
      spin_lock(&nm->nid_list_lock);
      nm->unused_nid_count--;
      spin_unlock(&nm->nid_list_lock);
    }
    f2fs_nat_mark_dirty(nm, e);
  }
  c->journal->count = 0;
  up_write(&c->journal_rwsem);
}

// Links the sets into out so that small ones come first, which lets the most sets fit the journal
// and spares a block write for each. Sets no smaller than the free room go to the tail unsorted.
// With room 5 and counts 3, 1, 9, 2 in block order, the result is 1, 2, 3, 9.
void f2fs_nat_order_sets(f2fs_instance *fs, struct list_head *out) {
  f2fs_node_manager *nm = fs->nm;
  f2fs_curseg *c = &fs->sm->cursegs[CURSEG_HOT_DATA_LOG];
  down_read(&c->journal_rwsem);
  const u32 used = min((u32)c->journal->count, NAT_JOURNAL_ENTRIES);
  up_read(&c->journal_rwsem);
  const u32 room = NAT_JOURNAL_ENTRIES - used;
  u32 index = 0;
  f2fs_nat_entry_set *set;
  while ((set = (f2fs_nat_entry_set *)xa_find(&nm->nat_set_tree, &index, ~0u, XA_PRESENT)) != nullptr) {
    index = set->set + 1;
    struct list_head *before = out;
    if (set->entry_count < room) {
      f2fs_nat_entry_set *s;
      list_for_each_entry(s, out, set_list) {
        if (s->entry_count >= set->entry_count) {
          before = &s->set_list;
          break;
        }
      }
    }
    // Adding at the tail relative to before puts the set just ahead of the first one at least as
    // large, or at the end of the list when before is still out.
    list_add_tail(&set->set_list, before);
    // The index wraps to 0 after the highest possible block number; without this stop the walk
    // would start over.
    if (!index) break;
  }
}

// ---- the NAT flush of a checkpoint -----------------------------------------------------------------------

namespace {

bool journal_has_room(const f2fs_curseg *c, u32 n) { return c->journal->count + n <= NAT_JOURNAL_ENTRIES; }

// The full and empty bits of NAT block `block` from its new copy; entry 0 of block 0 counts as used.
void update_nat_bits(f2fs_node_manager *nm, u32 block, const f2fs_disk_nat_entry *entries) {
  u32 used = block == 0 ? 1 : 0;
  for (u32 i = block == 0 ? 1 : 0; i < NAT_ENTRY_PER_BLOCK; i++) used += entries[i].block_addr != NULL_ADDR;
  const u8 mask = (u8)(1u << (block % 8));
  u8 *full = nm->full_block_bits + block / 8, *empty = nm->empty_block_bits + block / 8;
  *full = used == NAT_ENTRY_PER_BLOCK ? (u8)(*full | mask) : (u8)(*full & ~mask);
  *empty = used == 0 ? (u8)(*empty | mask) : (u8)(*empty & ~mask);
}

// Writes one set either into the journal or into the other copy of its NAT block, then returns its
// entries to the clean list. Caller holds nat_tree_lock for writing. An error returns before any
// entry or copy bit has changed, so the set stays dirty.
int flush_nat_set(f2fs_instance *fs, f2fs_nat_entry_set *set, bool bits_on) {
  f2fs_node_manager *nm = fs->nm;
  f2fs_curseg *hot = &fs->sm->cursegs[CURSEG_HOT_DATA_LOG];
  const u32 block = set->set, start = block * NAT_ENTRY_PER_BLOCK;
  // Room is judged afresh for each set, as earlier sets may have used slots, and as if each entry
  // needed a new slot. A set is never split between journal and block.
  const bool to_journal = !bits_on && journal_has_room(hot, set->entry_count);
  struct page *nmp = nullptr;
  if (to_journal) {
    down_write(&hot->journal_rwsem);
  } else {
    const u32 cur = f2fs_nat_block_address(nm, block);
    struct page *old = f2fs_read_meta_page_or_stop(fs, cur);
    if (IS_ERR(old)) return (int)PTR_ERR(old);
    // The new contents go to the copy not in use, so the block the last checkpoint relies on stays
    // intact. The whole old block is copied first because the set holds only the changed entries.
    const u32 other = copy_bit(nm->nat_copy_bitmap, block) ? cur - BLOCKS_PER_SEG : cur + BLOCKS_PER_SEG;
    nmp = f2fs_prepare_meta_page(fs, other);
    if (IS_ERR(nmp)) {
      f2fs_put_meta_page(old);
      return (int)PTR_ERR(nmp);
    }
    nat_bug_on(fs, PageDirty(nmp));
    memcpy(f2fs_meta_bytes(nmp), f2fs_meta_bytes(old), BLKSIZE);
    f2fs_meta_set_page_dirty(nmp);
    f2fs_put_meta_page(old);
    // From here on f2fs_nat_block_address gives the new copy. The flip comes after both pages were
    // obtained, so a failed read cannot leave the bit pointing at a copy that was not filled.
    nm->nat_copy_bitmap[block / 8] ^= (u8)(0x80u >> (block % 8));
  }
  f2fs_disk_nat_entry *entries = nmp ? (f2fs_disk_nat_entry *)f2fs_meta_bytes(nmp) : nullptr;
  f2fs_nat_entry *e, *tmp;
  // The safe form is needed because each entry moves to the clean list inside the loop.
  list_for_each_entry_safe(e, tmp, &set->entry_list, list) {
    const u32 nid = e->ni.nid;
    nat_bug_on(fs, e->ni.blkaddr == NEW_ADDR);
    f2fs_disk_nat_entry *raw;
    if (to_journal) {
      const int slot = f2fs_journal_find_slot(hot->journal, 0, nid, true);
      nat_bug_on(fs, slot < 0);
      if (slot < 0) continue;
      hot->journal->nat.entries[slot].nid = nid;
      raw = &hot->journal->nat.entries[slot].ne;
    } else {
      // At 455 entries a block, node id 1000 in block 2 has start 910 and goes to index 90.
      raw = &entries[nid - start];
    }
    raw->version = e->ni.version;
    raw->ino = e->ni.ino;
    raw->block_addr = e->ni.blkaddr;
    // Plain assignment clears NAT_DIRTY and NAT_INODE_FSYNCED together: the entry now matches what
    // this checkpoint writes, and earlier fsync history no longer matters.
    e->flags = NAT_IN_CHECKPOINT | NAT_FSYNC_DONE;
    spin_lock(&nm->clean_list_lock);
    list_move_tail(&e->list, &nm->clean_nat_list);
    spin_unlock(&nm->clean_list_lock);
    set->entry_count--;
    nm->nat_dirty_count--;
    nm->nat_clean_count++;
    // An id without a block is handed to the free id pool only now, when its removal is being
    // written. Other ids have a block, so their free bit is updated under nid_list_lock instead.
    if (e->ni.blkaddr == NULL_ADDR) {
      f2fs_queue_free_nid(fs, nid, false, true);
    } else {
      spin_lock(&nm->nid_list_lock);
      f2fs_update_free_nid_bits(nm, nid, false, false);
      spin_unlock(&nm->nid_list_lock);
    }
  }
  if (to_journal) {
    up_write(&hot->journal_rwsem);
  } else {
    if (f2fs_cp_flag(fs, CP_NAT_BITS) && nm->nat_bits) update_nat_bits(nm, block, entries);
    f2fs_put_meta_page(nmp);
  }
  // The set is freed only when its count reached zero; one with skipped entries stays in the tree.
  if (!set->entry_count) {
    xa_erase(&nm->nat_set_tree, block);
    kmem_cache_free(f2fs_nat_entry_set_cache, set);
  }
  return 0;
}

}  // namespace

// Writes the dirty entries for a checkpoint. A null req counts like an unmount when the NAT bits
// are in use. The bits describe NAT blocks and not the journal, so in that case the journal is
// drained first and each set goes to its block.
int f2fs_nat_flush(f2fs_instance *fs, const f2fs_cp_request *req) {
  f2fs_node_manager *nm = fs->nm;
  f2fs_curseg *hot = &fs->sm->cursegs[CURSEG_HOT_DATA_LOG];
  const bool bits_on = f2fs_cp_flag(fs, CP_NAT_BITS) && (!req || (req->reason & CP_REASON_UMOUNT));
  if (bits_on) {
    down_write(&nm->nat_tree_lock);
    f2fs_nat_journal_drain(fs);
    up_write(&nm->nat_tree_lock);
  }
  // Tested after the drain, since draining can turn journal entries into dirty ones that must be
  // written.
  if (!nm->nat_dirty_count) return 0;
  down_write(&nm->nat_tree_lock);
  // When the dirty entries do not all fit, the journal is emptied and its old entries are sorted
  // with the new. With 38 slots, 30 used and 10 dirty entries need 40, so it drains; small sets
  // may then return to the journal.
  if (bits_on || !journal_has_room(hot, nm->nat_dirty_count)) f2fs_nat_journal_drain(fs);
  LIST_HEAD(sets);
  f2fs_nat_order_sets(fs, &sets);
  int err = 0;
  f2fs_nat_entry_set *set, *next;
  list_for_each_entry_safe(set, next, &sets, set_list) {
    // Each set is unlinked even after an error, because the list head is on this stack frame and a
    // set that stays in the tree must not keep pointing at it. Unlinking also comes first because
    // flush_nat_set may free the set.
    list_del_init(&set->set_list);
    if (!err) err = flush_nat_set(fs, set, bits_on);
  }
  up_write(&nm->nat_tree_lock);
  return err;
}

// True only for a cached inode that is neither in the last checkpoint nor written by an fsync
// since. An id without an entry needs no mark.
bool f2fs_need_dentry_mark(f2fs_instance *fs, u32 ino) {
  f2fs_node_manager *nm = fs->nm;
  down_read(&nm->nat_tree_lock);
  f2fs_nat_entry *e = f2fs_nat_cache_lookup(nm, ino);
  bool need = e && !(e->flags & (NAT_IN_CHECKPOINT | NAT_INODE_FSYNCED));
  up_read(&nm->nat_tree_lock);
  return need;
}

// A missing entry counts as checkpointed: changed entries are dirty and cannot be shed, so absence
// means there is no change waiting.
bool f2fs_node_is_checkpointed(f2fs_instance *fs, u32 nid) {
  f2fs_node_manager *nm = fs->nm;
  down_read(&nm->nat_tree_lock);
  f2fs_nat_entry *e = f2fs_nat_cache_lookup(nm, nid);
  bool done = !e || (e->flags & NAT_IN_CHECKPOINT);
  up_read(&nm->nat_tree_lock);
  return done;
}

// The inode block is current only if its last node write was part of an fsync and the inode itself
// is in a checkpoint or was fsynced. When the entry is not cached the answer is true, which at
// worst costs an extra write.
bool f2fs_inode_block_needs_update(f2fs_instance *fs, u32 ino) {
  f2fs_node_manager *nm = fs->nm;
  down_read(&nm->nat_tree_lock);
  f2fs_nat_entry *e = f2fs_nat_cache_lookup(nm, ino);
  bool current = e && (e->flags & NAT_FSYNC_DONE) && (e->flags & (NAT_IN_CHECKPOINT | NAT_INODE_FSYNCED));
  up_read(&nm->nat_tree_lock);
  return !current;
}

// Frees up to count entries from the least recently used end and returns how many went. It gives
// up with 0 rather than wait when nat_tree_lock is taken. Dirty entries are on other lists or
// none, so they are not reached.
u32 f2fs_shed_clean_nats(f2fs_instance *fs, u32 count) {
  f2fs_node_manager *nm = fs->nm;
  u32 freed = 0;
  if (!down_write_trylock(&nm->nat_tree_lock)) return 0;
  while (freed < count) {
    spin_lock(&nm->clean_list_lock);
    if (list_empty(&nm->clean_nat_list)) {
      spin_unlock(&nm->clean_list_lock);
      break;
    }
    f2fs_nat_entry *e = list_first_entry(&nm->clean_nat_list, f2fs_nat_entry, list);
    spin_unlock(&nm->clean_list_lock);
    cache_remove(nm, e);
    freed++;
  }
  up_write(&nm->nat_tree_lock);
  return freed;
}

namespace {

// The checkpoint's NAT trailer, kept when its check value matches this checkpoint; otherwise the
// flag is dropped for the mount.
int load_nat_bits(f2fs_instance *fs) {
  f2fs_node_manager *nm = fs->nm;
  f2fs_disk_checkpoint *cp = fs->cp_image;
  if (!(cp->cp_flags & CP_NAT_BITS)) return 0;
  // Holds an 8-byte check value and two bitmaps of one bit per NAT block, rounded up to whole
  // blocks. With 4096-byte blocks, 16384 NAT blocks need 2 * 2048 + 8 = 4104 bytes, so 2 blocks.
  nm->nat_bits_block_count = (2 * (nm->nat_block_count / 8) + 8 + BLKSIZE - 1) / BLKSIZE;
  nm->nat_bits = (u8 *)kvzalloc((size_t)nm->nat_bits_block_count * BLKSIZE, GFP_KERNEL);
  if (!nm->nat_bits) return -ENOMEM;
  // The trailer fills the last blocks of the checkpoint's segment, so its start is counted back
  // from the segment's end.
  u32 start = f2fs_start_cp_addr(fs) + BLOCKS_PER_SEG - nm->nat_bits_block_count;
  for (u32 i = 0; i < nm->nat_bits_block_count; i++) {
    struct page *mp = f2fs_read_meta_page(fs, start + i);
    if (IS_ERR(mp)) return (int)PTR_ERR(mp);
    memcpy(nm->nat_bits + (size_t)i * BLKSIZE, f2fs_meta_bytes(mp), BLKSIZE);
    f2fs_put_meta_page(mp);
  }
  u32 crc = 0;
  if (cp->crc_offset <= CP_CHKSUM_OFFSET) memcpy(&crc, (const u8 *)cp + cp->crc_offset, sizeof(crc));
  // The checksum goes into the upper half: version 5 with checksum 0xAABBCCDD gives
  // 0xAABBCCDD00000005. A trailer left by another checkpoint fails to match and is dropped without
  // failing the mount.
  const u64 check = cp->cp_version | ((u64)crc << 32);
  u64 stored;
  memcpy(&stored, nm->nat_bits, sizeof(stored));
  if (stored != check) {
    unsigned long flags;
    spin_lock_irqsave(&fs->cp_flags_lock, flags);
    cp->cp_flags &= ~CP_NAT_BITS;
    spin_unlock_irqrestore(&fs->cp_flags_lock, flags);
    kvfree(nm->nat_bits);
    nm->nat_bits = nullptr;
    return 0;
  }
  nm->full_block_bits = nm->nat_bits + 8;
  nm->empty_block_bits = nm->full_block_bits + nm->nat_block_count / 8;
  f2fs_sb_printk(fs, KERN_NOTICE "Found nat_bits in checkpoint");
  return 0;
}

}  // namespace

// Builds the manager from the superblock and checkpoint. It is attached to fs before the steps
// that can fail, and error returns leave it there, so releasing it is up to
// f2fs_node_manager_teardown.
int f2fs_node_manager_setup(f2fs_instance *fs) {
  const f2fs_disk_super *sb = fs->super_record;
  const f2fs_disk_checkpoint *cp = fs->cp_image;
  f2fs_node_manager *nm = (f2fs_node_manager *)kzalloc(sizeof(*nm), GFP_KERNEL);
  if (!nm) return -ENOMEM;
  fs->nm = nm;
  nm->nat_blkaddr = sb->nat_blkaddr;
  // The segment count covers both copies of the table, so half of it gives the blocks of one.
  nm->nat_block_count = (sb->nat_segment_count / 2) << LOG_BLOCKS_PER_SEG;
  nm->nid_limit = nm->nat_block_count * NAT_ENTRY_PER_BLOCK;
  u32 reserved = cp->valid_node_count + 3;
  // Stops at 0 when the reserved ids exceed the limit, where the unsigned subtraction would wrap
  // to a huge count.
  nm->unused_nid_count = nm->nid_limit > reserved ? nm->nid_limit - reserved : 0;
  nm->ram_thresh = 1;
  nm->ra_nid_pages = 0;
  nm->dirty_nats_ratio = 10;
  xa_init(&nm->nat_cache_tree);
  xa_init(&nm->nat_set_tree);
  init_rwsem(&nm->nat_tree_lock);
  INIT_LIST_HEAD(&nm->clean_nat_list);
  spin_lock_init(&nm->clean_list_lock);
  nm->scan_cursor_nid = cp->free_nid_hint;
  nm->nat_copy_bitmap_size = cp->nat_bitmap_bytes;
  // The bitmap must cover every NAT block of a copy, else lookups would read past it.
  if (nm->nat_copy_bitmap_size < (nm->nat_block_count + 7) / 8) return -EUCLEAN;
  nm->nat_copy_bitmap = (u8 *)kmemdup(f2fs_nat_bitmap_ptr(fs), nm->nat_copy_bitmap_size, GFP_KERNEL);
  if (!nm->nat_copy_bitmap) return -ENOMEM;
  int err = load_nat_bits(fs);
  // The node mapping is the node inode's, attached when that inode is read.
  if (!err && fs->node_inode) nm->node_mapping = fs->node_inode->i_mapping;
  if (!err) err = f2fs_free_nids_setup(fs);
  return err;
}

// Tells whether the cache rules out handing the id out as free: it has an address, or its removal
// is not yet checkpointed. Takes no lock itself; the entry stays valid only while nat_tree_lock is
// held, as shedding frees entries under it.
bool f2fs_nat_cache_claims(f2fs_instance *fs, u32 nid) {
  f2fs_nat_entry *e = (f2fs_nat_entry *)xa_load(&fs->nm->nat_cache_tree, nid);
  return e && (!(e->flags & NAT_IN_CHECKPOINT) || e->ni.blkaddr != NULL_ADDR);
}

int f2fs_create_node_caches() {
  f2fs_nat_entry_cache = kmem_cache_create("f2fs_nat_entry", sizeof(f2fs_nat_entry), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  f2fs_free_nid_cache = kmem_cache_create("f2fs_free_nid", sizeof(f2fs_free_nid), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  f2fs_nat_entry_set_cache =
      kmem_cache_create("f2fs_nat_entry_set", sizeof(f2fs_nat_entry_set), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  f2fs_fsync_node_entry_cache =
      kmem_cache_create("f2fs_fsync_node_entry", sizeof(f2fs_fsync_node_entry), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  if (f2fs_nat_entry_cache && f2fs_free_nid_cache && f2fs_nat_entry_set_cache && f2fs_fsync_node_entry_cache) return 0;
  f2fs_destroy_node_caches();
  return -ENOMEM;
}

// Pointers are reset to null so that no later code can take a destroyed cache for a live one.
void f2fs_destroy_node_caches() {
  kmem_cache_destroy(f2fs_fsync_node_entry_cache);
  f2fs_fsync_node_entry_cache = nullptr;
  kmem_cache_destroy(f2fs_nat_entry_set_cache);
  kmem_cache_destroy(f2fs_free_nid_cache);
  kmem_cache_destroy(f2fs_nat_entry_cache);
  f2fs_nat_entry_set_cache = nullptr;
  f2fs_free_nid_cache = nullptr;
  f2fs_nat_entry_cache = nullptr;
}

void f2fs_node_manager_teardown(f2fs_instance *fs) {
  f2fs_node_manager *nm = fs->nm;
  if (!nm) return;
  f2fs_node_mapping_destroy(fs);
  f2fs_free_nids_teardown(fs);
  down_write(&nm->nat_tree_lock);
  // Sets still holding entries mean a checkpoint failed to write them; they are dropped with the mount.
  // Removing the cached entries empties the sets' lists, so they are looked at first.
  u32 index = 0;
  f2fs_nat_entry_set *set;
  while ((set = (f2fs_nat_entry_set *)xa_find(&nm->nat_set_tree, &index, ~0u, XA_PRESENT)) != nullptr) {
    nat_bug_on(fs, !list_empty(&set->entry_list));
    if (++index == 0) break;
  }
  index = 0;
  f2fs_nat_entry *e;
  // The index need not be advanced: cache_remove erases the slot just found, so the next search
  // moves on by itself.
  while ((e = (f2fs_nat_entry *)xa_find(&nm->nat_cache_tree, &index, ~0u, XA_PRESENT)) != nullptr)
    cache_remove(nm, e);
  nat_bug_on(fs, nm->nat_cached_count);
  index = 0;
  while ((set = (f2fs_nat_entry_set *)xa_find(&nm->nat_set_tree, &index, ~0u, XA_PRESENT)) != nullptr) {
    xa_erase(&nm->nat_set_tree, set->set);
    kmem_cache_free(f2fs_nat_entry_set_cache, set);
  }
  up_write(&nm->nat_tree_lock);
  xa_destroy(&nm->nat_cache_tree);
  xa_destroy(&nm->nat_set_tree);
  kfree(nm->nat_copy_bitmap);
  kvfree(nm->nat_bits);
  fs->nm = nullptr;
  kfree(nm);
}
