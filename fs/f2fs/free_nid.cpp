// f2fs free node ids: a pool of ids whose NAT entries hold no block and that
// no cached entry claims, filled by scanning a few NAT blocks at a time from
// a moving cursor, with per-block bitmaps of free ids so later refills need
// not read the blocks again; ids are reserved, then committed or given back.
#include "f2fs.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/radix-tree.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/mm_util.h"

namespace {

// One scan covers at most this many NAT blocks, so a single refill costs a bounded number of
// reads. The moving cursor carries the search on to the rest.
constexpr u32 SCAN_BLOCKS = 8;
// A walk over the free-id bits stops once this many ids are queued, and f2fs_shed_free_nids trims
// the queue back down to it.
constexpr u32 MAX_QUEUED = SCAN_BLOCKS * NAT_ENTRY_PER_BLOCK;  // 3640
// 455 bits need 57 bytes, so the last 3 bytes of each block's share stay unused.
constexpr u32 FREE_BITS_BYTES = 60;                            // 455 bits per NAT block
constexpr u32 CURSEG_HOT_DATA_LOG = 0;

// Warns and marks the filesystem as needing fsck, then carries on, so the code after it must still
// cope with the condition being true.
#define NID_BUG_ON(fs, cond)                   \
  do {                                         \
    if (WARN_ON(cond)) f2fs_set_need_fsck(fs); \
  } while (0)

u8 *block_bits(f2fs_node_manager *nm, u32 block) { return nm->nat_block_free_bits + (size_t)block * FREE_BITS_BYTES; }

// The allocation is made with __GFP_NOFAIL, so the result is used without a null check. The entry
// is not yet in the tree or on the queue.
f2fs_free_nid *nid_alloc(u32 nid) {
  f2fs_free_nid *e = (f2fs_free_nid *)kmem_cache_zalloc(f2fs_free_nid_cache, GFP_NOFS | __GFP_NOFAIL);
  INIT_LIST_HEAD(&e->list);
  e->nid = nid;
  e->state = NID_QUEUED;
  return e;
}

void nid_free(f2fs_free_nid *e) { kmem_cache_free(f2fs_free_nid_cache, e); }

// Caller holds nid_list_lock.
void remove_entry(f2fs_node_manager *nm, f2fs_free_nid *e) {
  radix_tree_delete(&nm->free_nid_tree, e->nid);
  if (e->state == NID_QUEUED) {
    list_del_init(&e->list);
    nm->queued_nid_count--;
  } else {
    // A reserved entry is on no list: f2fs_take_free_nid unlinked it when it handed the id out.
    nm->reserved_nid_count--;
  }
}

// Journal entries are newer than the NAT blocks they belong to, so this runs after ids were queued
// from blocks or bits and has the last word. An id that the block shows as free but the journal
// maps to an address is taken out of the queue again.
void scan_journal(f2fs_instance *fs) {
  f2fs_curseg *c = &fs->sm->cursegs[CURSEG_HOT_DATA_LOG];
  down_read(&c->journal_rwsem);
  for (u32 i = 0; i < c->journal->count && i < NAT_JOURNAL_ENTRIES; i++) {
    u32 nid = c->journal->nat.entries[i].nid;
    if (c->journal->nat.entries[i].ne.block_addr == NULL_ADDR) f2fs_queue_free_nid(fs, nid, true, false);
    else f2fs_unqueue_free_nid(fs, nid);
  }
  up_read(&c->journal_rwsem);
}

// Queues the free ids of one NAT block and records each id's state in the block's bits. An entry
// holding NEW_ADDR counts as corruption and ends the scan with -EINVAL.
int scan_nat_block(f2fs_instance *fs, u32 block, u32 start) {
  f2fs_node_manager *nm = fs->nm;
  struct page *mp = f2fs_read_meta_page_or_stop(fs, f2fs_nat_block_address(nm, block));
  if (IS_ERR(mp)) return (int)PTR_ERR(mp);
  // This has to precede the loop, because f2fs_update_free_nid_bits ignores blocks not marked as
  // scanned.
  __set_bit(block, nm->nat_block_scanned);
  const f2fs_disk_nat_entry *entries = ((const f2fs_disk_nat_block *)f2fs_meta_bytes(mp))->entries;
  int err = 0;
  for (u32 nid = start; nid < (block + 1) * NAT_ENTRY_PER_BLOCK && nid < nm->nid_limit; nid++) {
    u32 addr = entries[nid % NAT_ENTRY_PER_BLOCK].block_addr;
    if (addr == NEW_ADDR) {
      err = -EINVAL;
      break;
    }
    if (addr == NULL_ADDR) {
      f2fs_queue_free_nid(fs, nid, true, true);
    } else {
      // f2fs_queue_free_nid takes this lock itself; the direct update of the bits has to take it
      // here.
      spin_lock(&nm->nid_list_lock);
      f2fs_update_free_nid_bits(nm, nid, false, true);
      spin_unlock(&nm->nid_list_lock);
    }
  }
  f2fs_put_meta_page(mp);
  return err;
}

// Called with build_lock held, through f2fs_refill_free_nids. It tries the cheap source first, the
// bits of blocks already scanned, and reads NAT blocks only if fewer than 455 ids are queued after
// that.
int f2fs_scan_free_nids(f2fs_instance *fs, bool sync, bool mount) {
  f2fs_node_manager *nm = fs->nm;
  u32 cursor = nm->scan_cursor_nid;
  // Rounds down to the first id of a block: 1000 becomes 910, the start of block 2. A cursor past
  // the limit starts over at 0.
  cursor = cursor >= nm->nid_limit ? 0 : cursor - cursor % NAT_ENTRY_PER_BLOCK;
  if (nm->queued_nid_count >= NAT_ENTRY_PER_BLOCK) return 0;
  // Only a caller that cannot go on without ids refills when memory is short.
  if (!sync && !f2fs_memory_allows(fs, F2FS_MEM_FREE_NIDS)) return 0;
  if (!mount) {
    down_read(&nm->nat_tree_lock);
    bool full = false;
    for (u32 b = 0; b < nm->nat_block_count && !full; b++) {
      if (!test_bit(b, nm->nat_block_scanned) || !nm->nat_block_free_count[b]) continue;
      const u8 *bits = block_bits(nm, b);
      for (u32 i = 0; i < NAT_ENTRY_PER_BLOCK; i++) {
        if (!(bits[i / 8] & (1u << (i % 8)))) continue;
        f2fs_queue_free_nid(fs, b * NAT_ENTRY_PER_BLOCK + i, true, false);
        if (nm->queued_nid_count >= MAX_QUEUED) {
          full = true;
          break;
        }
      }
    }
    scan_journal(fs);
    up_read(&nm->nat_tree_lock);
    if (nm->queued_nid_count >= NAT_ENTRY_PER_BLOCK) return 0;
  }
  f2fs_readahead_meta_pages(fs, cursor / NAT_ENTRY_PER_BLOCK, SCAN_BLOCKS, META_NAT, true);
  down_read(&nm->nat_tree_lock);
  for (u32 k = 0; k < SCAN_BLOCKS; k++) {
    u32 block = cursor / NAT_ENTRY_PER_BLOCK;
    // A scanned block is not read again, its bits already tell which ids are free. This also
    // covers a small volume, where the cursor wraps round to the same blocks within one pass.
    if (!test_bit(block, nm->nat_block_scanned)) {
      int err = scan_nat_block(fs, block, cursor);
      if (err) {
        up_read(&nm->nat_tree_lock);
        f2fs_sb_printk(fs, KERN_ERR "NAT is corrupt, run fsck to fix it");
        return err;
      }
    }
    cursor = (block + 1) * NAT_ENTRY_PER_BLOCK;
    if (cursor >= nm->nid_limit) cursor = 0;
  }
  // Reached only when no block failed, so after an error the next scan starts from the same place.
  nm->scan_cursor_nid = cursor;
  scan_journal(fs);
  up_read(&nm->nat_tree_lock);
  f2fs_readahead_meta_pages(fs, cursor / NAT_ENTRY_PER_BLOCK, (int)nm->ra_nid_pages, META_NAT, false);
  return 0;
}

bool trailer_bit(const u8 *bits, u32 b) { return bits[b / 8] & (1u << (b % 8)); }

// With the checkpoint's NAT trailer, empty NAT blocks have every id free and full ones none, without
// reading them.
void load_free_bits_from_nat_bits(f2fs_node_manager *nm) {
  if (!nm->nat_bits) return;
  spin_lock(&nm->nid_list_lock);
  for (u32 b = 0; b < nm->nat_block_count; b++) {
    if (!trailer_bit(nm->empty_block_bits, b)) continue;
    // Set before the ids are marked, since updates to an unscanned block are dropped.
    __set_bit(b, nm->nat_block_scanned);
    for (u32 nid = b * NAT_ENTRY_PER_BLOCK; nid < (b + 1) * NAT_ENTRY_PER_BLOCK; nid++)
      f2fs_update_free_nid_bits(nm, nid, true, true);
  }
  // A full block keeps its zeroed bits and count. Marking it scanned is enough for refills to pass
  // over it.
  for (u32 b = 0; b < nm->nat_block_count; b++)
    if (trailer_bit(nm->full_block_bits, b)) __set_bit(b, nm->nat_block_scanned);
  spin_unlock(&nm->nid_list_lock);
}

}  // namespace

struct kmem_cache *f2fs_free_nid_cache;

// Caller holds nid_list_lock. For id 1000, b is 2 and i is 90, so the bit is number 2 of byte 11
// in that block's share. A bit already in the wanted state returns early, which keeps the count
// from being changed twice.
void f2fs_update_free_nid_bits(f2fs_node_manager *nm, u32 nid, bool set, bool build) {
  u32 b = nid / NAT_ENTRY_PER_BLOCK, i = nid % NAT_ENTRY_PER_BLOCK;
  if (b >= nm->nat_block_count || !test_bit(b, nm->nat_block_scanned)) return;
  u8 *byte = block_bits(nm, b) + i / 8, mask = (u8)(1u << (i % 8));
  if (set) {
    if (*byte & mask) return;
    *byte |= mask;
    nm->nat_block_free_count[b]++;
  } else {
    if (!(*byte & mask)) return;
    *byte &= (u8)~mask;
    if (!build) nm->nat_block_free_count[b]--;
  }
}

// The result tells whether the id is free, not whether an entry was added: an id already queued
// gives true and the new entry is discarded. Id 0 is never handed out.
bool f2fs_queue_free_nid(f2fs_instance *fs, u32 nid, bool build, bool update) {
  f2fs_node_manager *nm = fs->nm;
  if (!nid) return false;
  if (f2fs_check_nid_range(fs, nid)) return false;
  // Allocated before the spinlock is taken, because the allocation may sleep.
  f2fs_free_nid *e = nid_alloc(nid);
  bool free = true;
  if (build && f2fs_nat_cache_claims(fs, nid)) free = false;
  // The index allocates atomically inside the section; the nodes an insertion may need are taken
  // beforehand, so that it never fails for memory.
  radix_tree_preload(GFP_NOFS | __GFP_NOFAIL);
  spin_lock(&nm->nid_list_lock);
  bool keep = false;
  if (free && build) {
    f2fs_free_nid *old = (f2fs_free_nid *)radix_tree_lookup(&nm->free_nid_tree, nid);
    // A reserved id belongs to an allocation not yet committed, so it must not be reported free
    // even though its NAT entry still holds no block.
    if (old) free = old->state == NID_QUEUED;
    else keep = true;
  } else if (free) {
    keep = !radix_tree_lookup(&nm->free_nid_tree, nid);
  }
  if (keep) {
    if (radix_tree_insert(&nm->free_nid_tree, nid, e)) {
      keep = false;
    } else {
      list_add_tail(&e->list, &nm->free_nid_queue);
      nm->queued_nid_count++;
    }
  }
  if (update) {
    f2fs_update_free_nid_bits(nm, nid, free, build);
    // A scan only finds ids that are free already, so it leaves the count of unused ids alone.
    if (!build) nm->unused_nid_count++;
  }
  spin_unlock(&nm->nid_list_lock);
  if (!keep) nid_free(e);
  return free;
}

void f2fs_unqueue_free_nid(f2fs_instance *fs, u32 nid) {
  f2fs_node_manager *nm = fs->nm;
  spin_lock(&nm->nid_list_lock);
  f2fs_free_nid *e = (f2fs_free_nid *)radix_tree_lookup(&nm->free_nid_tree, nid);
  // A reserved entry stays, as f2fs_nid_alloc_commit or f2fs_nid_alloc_abort still has to find it.
  if (e && e->state == NID_QUEUED) remove_entry(nm, e);
  else e = nullptr;
  spin_unlock(&nm->nid_list_lock);
  if (e) nid_free(e);
}

int f2fs_refill_free_nids(f2fs_instance *fs, bool sync, bool mount) {
  mutex_lock(&fs->nm->build_lock);
  int err = f2fs_scan_free_nids(fs, sync, mount);
  mutex_unlock(&fs->nm->build_lock);
  return err;
}

bool f2fs_take_free_nid(f2fs_instance *fs, u32 *nid) {
  f2fs_node_manager *nm = fs->nm;
  for (;;) {
    spin_lock(&nm->nid_list_lock);
    if (!nm->unused_nid_count) {
      spin_unlock(&nm->nid_list_lock);
      return false;
    }
    // No id is taken during a build: the queue may then hold ids that scan_journal is about to
    // remove.
    if (nm->queued_nid_count && !mutex_is_locked(&nm->build_lock)) {
      NID_BUG_ON(fs, list_empty(&nm->free_nid_queue));
      f2fs_free_nid *e = list_first_entry(&nm->free_nid_queue, f2fs_free_nid, list);
      NID_BUG_ON(fs, e->state != NID_QUEUED);
      *nid = e->nid;
      list_del_init(&e->list);
      e->state = NID_RESERVED;
      nm->queued_nid_count--;
      nm->reserved_nid_count++;
      nm->unused_nid_count--;
      // With the bit cleared, a later refill from the bits does not queue this id a second time.
      f2fs_update_free_nid_bits(nm, *nid, false, false);
      spin_unlock(&nm->nid_list_lock);
      return true;
    }
    spin_unlock(&nm->nid_list_lock);
    // If another task is building, this waits on build_lock, and the loop then looks at the queue
    // again.
    if (f2fs_refill_free_nids(fs, true, false)) return false;
  }
}

// The unused count and the free bit were already changed when the id was taken, so only the entry
// goes.
void f2fs_nid_alloc_commit(f2fs_instance *fs, u32 nid) {
  f2fs_node_manager *nm = fs->nm;
  spin_lock(&nm->nid_list_lock);
  f2fs_free_nid *e = (f2fs_free_nid *)radix_tree_lookup(&nm->free_nid_tree, nid);
  bool ok = e && e->state == NID_RESERVED;
  if (ok) remove_entry(nm, e);
  spin_unlock(&nm->nid_list_lock);
  NID_BUG_ON(fs, !ok);
  if (ok) nid_free(e);
}

void f2fs_nid_alloc_abort(f2fs_instance *fs, u32 nid) {
  f2fs_node_manager *nm = fs->nm;
  if (!nid) return;
  bool drop = !f2fs_memory_allows(fs, F2FS_MEM_FREE_NIDS);
  spin_lock(&nm->nid_list_lock);
  f2fs_free_nid *e = (f2fs_free_nid *)radix_tree_lookup(&nm->free_nid_tree, nid);
  bool known = e && e->state == NID_RESERVED;
  if (known) {
    if (drop) {
      // Only the entry is dropped. The id stays free through its bit and the unused count, both
      // restored below.
      remove_entry(nm, e);
    } else {
      e->state = NID_QUEUED;
      nm->reserved_nid_count--;
      list_add_tail(&e->list, &nm->free_nid_queue);
      nm->queued_nid_count++;
      // The entry is back on the queue, so it must not be freed at the end.
      e = nullptr;
    }
    nm->unused_nid_count++;
    f2fs_update_free_nid_bits(nm, nid, true, false);
  }
  spin_unlock(&nm->nid_list_lock);
  NID_BUG_ON(fs, !known);
  if (known && e) nid_free(e);
}

// Frees up to count entries above MAX_QUEUED, and gives up at once if a build is running. With
// 3650 queued and a count of 20 it removes 8, then 2, and returns 10. The free bits are untouched,
// so a refill can queue those ids again.
u32 f2fs_shed_free_nids(f2fs_instance *fs, u32 count) {
  f2fs_node_manager *nm = fs->nm;
  if (nm->queued_nid_count <= MAX_QUEUED) return 0;
  if (!mutex_trylock(&nm->build_lock)) return 0;
  u32 freed = 0;
  while (count && nm->queued_nid_count > MAX_QUEUED) {
    f2fs_free_nid *batch[8];
    u32 n = 0;
    spin_lock(&nm->nid_list_lock);
    while (n < 8 && count && nm->queued_nid_count > MAX_QUEUED) {
      f2fs_free_nid *e = list_first_entry(&nm->free_nid_queue, f2fs_free_nid, list);
      remove_entry(nm, e);
      batch[n++] = e;
      count--;
    }
    spin_unlock(&nm->nid_list_lock);
    for (u32 i = 0; i < n; i++) nid_free(batch[i]);
    freed += n;
  }
  mutex_unlock(&nm->build_lock);
  return freed;
}

int f2fs_free_nids_setup(f2fs_instance *fs) {
  f2fs_node_manager *nm = fs->nm;
  INIT_RADIX_TREE(&nm->free_nid_tree, GFP_ATOMIC);
  INIT_LIST_HEAD(&nm->free_nid_queue);
  spin_lock_init(&nm->nid_list_lock);
  mutex_init(&nm->build_lock);
  nm->nat_block_free_bits = (u8 *)kvzalloc((size_t)nm->nat_block_count * FREE_BITS_BYTES, GFP_KERNEL);
  nm->nat_block_scanned = (unsigned long *)kvzalloc(BITS_TO_LONGS(nm->nat_block_count) * sizeof(long), GFP_KERNEL);
  nm->nat_block_free_count = (u16 *)kvzalloc((size_t)nm->nat_block_count * sizeof(u16), GFP_KERNEL);
  // Buffers that were allocated stay in place for f2fs_free_nids_teardown to free.
  if (!nm->nat_block_free_bits || !nm->nat_block_scanned || !nm->nat_block_free_count) return -ENOMEM;
  // Runs before the first refill so that its scan skips the blocks the trailer describes.
  load_free_bits_from_nat_bits(nm);
  return f2fs_refill_free_nids(fs, true, true);
}

void f2fs_free_nids_teardown(f2fs_instance *fs) {
  f2fs_node_manager *nm = fs->nm;
  // Without this bitmap setup never reached its first refill, so there is no queue to drain.
  if (!nm->nat_block_scanned) {
    kvfree(nm->nat_block_free_bits);
    kvfree(nm->nat_block_free_count);
    return;
  }
  spin_lock(&nm->nid_list_lock);
  while (!list_empty(&nm->free_nid_queue)) {
    f2fs_free_nid *e = list_first_entry(&nm->free_nid_queue, f2fs_free_nid, list);
    remove_entry(nm, e);
    spin_unlock(&nm->nid_list_lock);
    nid_free(e);
    spin_lock(&nm->nid_list_lock);
  }
  // The queue is empty by now, so what can be left is an id that was reserved but neither
  // committed nor given back.
  bool left = nm->queued_nid_count || nm->reserved_nid_count;
  spin_unlock(&nm->nid_list_lock);
  NID_BUG_ON(fs, left);
  xa_destroy(&nm->free_nid_tree);
  kvfree(nm->nat_block_free_bits);
  kvfree(nm->nat_block_scanned);
  kvfree(nm->nat_block_free_count);
  nm->nat_block_free_bits = nullptr;
  nm->nat_block_scanned = nullptr;
  nm->nat_block_free_count = nullptr;
}
