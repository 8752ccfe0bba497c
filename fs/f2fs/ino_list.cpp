// f2fs: the inode-number lists (orphans, appended, updated, transaction
// directories and inodes that need a device flush), the orphan accounting
// with its limit, the orphan blocks of a checkpoint pack and their replay at
// mount, and the dirty-inode lists a checkpoint writes back.
#include "f2fs.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/radix-tree.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/writeback.h"

// Keeps one set of inode numbers per kind, each as an index for lookup joined with a list for
// walking, both changed together under that set's irq-safe lock. An orphan's place is reserved
// first and its entry added afterwards, so the orphan count follows reservations rather than
// entries. A checkpoint writes the orphan list into its pack, and the next mount reads it back and
// evicts each inode named there. The remaining functions track inodes with dirty pages or records
// and write them back one at a time, taking a reference under the lock and doing the I/O outside
// it.
struct kmem_cache *f2fs_ino_entry_cache;

namespace {

f2fs_ino_entry *find_entry(f2fs_ino_list *l, u32 ino) { return (f2fs_ino_entry *)xa_load(&l->index, ino); }

// Adds the number unless present; the entry is allocated before the lock and given back when the
// number was there already.  Returns the entry in the list.
f2fs_ino_entry *add_entry(f2fs_instance *fs, u32 ino, ino_list_kind kind, u32 device_bits) {
  f2fs_ino_list *l = &fs->ino_lists[kind];
  f2fs_ino_entry *spare;
  while (!(spare = (f2fs_ino_entry *)kmem_cache_zalloc(f2fs_ino_entry_cache, GFP_NOFS))) _cond_resched();
  // The index's nodes are allocated before the lock so that the insertion cannot fail under it.
  while (radix_tree_preload(GFP_NOFS)) _cond_resched();
  unsigned long flags;
  spin_lock_irqsave(&l->lock, flags);
  f2fs_ino_entry *e = find_entry(l, ino);
  if (!e) {
    e = spare;
    // The list owns the entry from here on; clearing the pointer keeps the free after the unlock
    // from releasing it.
    spare = nullptr;
    e->ino = ino;
    radix_tree_insert(&l->index, ino, e);
    list_add_tail(&e->list, &l->entries);
    // An orphan was already counted by f2fs_orphan_reserve, so counting it here would charge it
    // twice.
    if (kind != ORPHAN_INO) l->count++;
  }
  // Bits only accumulate: marking device 1 and later device 3 leaves 0x2 | 0x8 = 0xa, and a plain
  // add passes 0 and keeps earlier marks.
  e->dirty_device |= device_bits;
  spin_unlock_irqrestore(&l->lock, flags);
  if (spare) kmem_cache_free(f2fs_ino_entry_cache, spare);
  return e;
}

}  // namespace

void f2fs_ino_lists_setup(f2fs_instance *fs) {
  for (auto &l : fs->ino_lists) {
    xa_init(&l.index);
    spin_lock_init(&l.lock);
    INIT_LIST_HEAD(&l.entries);
    l.count = 0;
  }
  for (auto &d : fs->dirty_inode_lists) {
    INIT_LIST_HEAD(&d.head);
    spin_lock_init(&d.lock);
    d.count = 0;
  }
}

void f2fs_ino_list_add(f2fs_instance *fs, u32 ino, ino_list_kind kind) { add_entry(fs, ino, kind, 0); }

// Returns whether the number was listed, which tells f2fs_orphan_list_remove if there is a
// reservation to give back.
bool f2fs_ino_list_remove(f2fs_instance *fs, u32 ino, ino_list_kind kind) {
  f2fs_ino_list *l = &fs->ino_lists[kind];
  unsigned long flags;
  spin_lock_irqsave(&l->lock, flags);
  f2fs_ino_entry *e = find_entry(l, ino);
  if (e) {
    list_del(&e->list);
    xa_erase(&l->index, ino);
    if (kind != ORPHAN_INO) l->count--;
  }
  spin_unlock_irqrestore(&l->lock, flags);
  if (e) kmem_cache_free(f2fs_ino_entry_cache, e);
  return e != nullptr;
}

bool f2fs_ino_list_contains(f2fs_instance *fs, u32 ino, ino_list_kind kind) {
  f2fs_ino_list *l = &fs->ino_lists[kind];
  unsigned long flags;
  spin_lock_irqsave(&l->lock, flags);
  bool found = find_entry(l, ino) != nullptr;
  spin_unlock_irqrestore(&l->lock, flags);
  return found;
}

void f2fs_ino_lists_clear(f2fs_instance *fs, bool all) {
  // Relies on the enum order: orphans are numbered before APPEND_INO, so starting there spares
  // them. Clearing orphans as well leaves their reservations counted.
  for (u32 kind = all ? ORPHAN_INO : APPEND_INO; kind < MAX_INO_ENTRY; kind++) {
    f2fs_ino_list *l = &fs->ino_lists[kind];
    unsigned long flags;
    spin_lock_irqsave(&l->lock, flags);
    while (!list_empty(&l->entries)) {
      f2fs_ino_entry *e = list_first_entry(&l->entries, f2fs_ino_entry, list);
      list_del(&e->list);
      xa_erase(&l->index, e->ino);
      if (kind != ORPHAN_INO) l->count--;
      kmem_cache_free(f2fs_ino_entry_cache, e);
    }
    spin_unlock_irqrestore(&l->lock, flags);
  }
}

void f2fs_ino_list_mark_device(f2fs_instance *fs, u32 ino, u32 device, ino_list_kind kind) {
  // Device 5 gives 0x20. From 32 upwards the mask has no bit, so the number is listed without a
  // device and f2fs_ino_list_device_marked answers false.
  add_entry(fs, ino, kind, device < 32 ? 1u << device : 0);
}

bool f2fs_ino_list_device_marked(f2fs_instance *fs, u32 ino, u32 device, ino_list_kind kind) {
  f2fs_ino_list *l = &fs->ino_lists[kind];
  unsigned long flags;
  spin_lock_irqsave(&l->lock, flags);
  f2fs_ino_entry *e = find_entry(l, ino);
  bool marked = e && device < 32 && (e->dirty_device >> device & 1);
  spin_unlock_irqrestore(&l->lock, flags);
  return marked;
}

// ---- orphans -----------------------------------------------------------------------------------------------

int f2fs_orphan_reserve(f2fs_instance *fs) {
  f2fs_ino_list *l = &fs->ino_lists[ORPHAN_INO];
  unsigned long flags;
  int err = 0;
  spin_lock_irqsave(&l->lock, flags);
  // Test and increment share one lock hold, so two callers cannot both take the last place: with a
  // limit of 100 and a count of 99, the first succeeds and the second gets -ENOSPC.
  if (l->count >= fs->orphan_limit)
    err = -ENOSPC;
  else
    l->count++;
  spin_unlock_irqrestore(&l->lock, flags);
  return err;
}

void f2fs_orphan_unreserve(f2fs_instance *fs) {
  f2fs_ino_list *l = &fs->ino_lists[ORPHAN_INO];
  unsigned long flags;
  spin_lock_irqsave(&l->lock, flags);
  // A release without a reservation means the accounting has gone wrong; the count stays at 0
  // instead of going below it.
  if (WARN_ON(l->count == 0))
    f2fs_set_need_fsck(fs);
  else
    l->count--;
  spin_unlock_irqrestore(&l->lock, flags);
}

// Needs a reservation taken beforehand, since the add itself does not count orphans.
void f2fs_orphan_list_add(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_ino_list_add(fs, (u32)inode->i_ino, ORPHAN_INO);
  f2fs_write_inode_record(inode);
}

// The record goes and gives back the reservation it held, so the count stays the list's length.
void f2fs_orphan_list_remove(f2fs_instance *fs, u32 ino) {
  if (f2fs_ino_list_remove(fs, ino, ORPHAN_INO)) f2fs_orphan_unreserve(fs);
}

// Returns 0 without work when the pack has no orphans or the device cannot be written. Otherwise
// it stops at the first error and then leaves CP_ORPHAN_PRESENT set.
int f2fs_replay_orphans(f2fs_instance *fs) {
  if (!f2fs_cp_flag(fs, CP_ORPHAN_PRESENT)) return 0;
  if (bdev_read_only(fs->bdev)) {
    f2fs_sb_printk(fs, KERN_INFO "write access unavailable, skipping orphan cleanup");
    return 0;
  }
  struct super_block *sb = fs->vfs_super;
  // Eviction has to write, so a read-only mount becomes writable for the replay; the saved flags
  // return on success and error alike.
  const unsigned long saved_flags = sb->s_flags;
  if (sb->s_flags & SB_RDONLY) {
    f2fs_sb_printk(fs, KERN_INFO "orphan cleanup on readonly fs");
    sb->s_flags &= ~SB_RDONLY;
  }
  const f2fs_disk_checkpoint *cp = fs->cp_image;
  // The orphan blocks lie between the payload and the summaries. With a pack at 512, a payload of
  // 2 and cp_pack_start_sum 5, first is 515 and count is 2.
  const u32 first = f2fs_start_cp_addr(fs) + 1 + fs->super_record->cp_payload;
  const u32 count = cp->cp_pack_start_sum - 1 - fs->super_record->cp_payload;
  int err = 0;
  f2fs_readahead_meta_pages(fs, first, (int)count, META_CP, true);
  for (u32 i = 0; i < count && !err; i++) {
    struct page *mp = f2fs_read_meta_page(fs, first + i);
    if (IS_ERR(mp)) {
      err = (int)PTR_ERR(mp);
      break;
    }
    const f2fs_disk_orphan_block *ob = (const f2fs_disk_orphan_block *)f2fs_meta_bytes(mp);
    // The number of entries comes from disk, so it is capped at the array's length before it
    // bounds the loop.
    const u32 used = ob->used_entries < ORPHANS_PER_BLOCK ? ob->used_entries : ORPHANS_PER_BLOCK;
    for (u32 j = 0; j < used && !err; j++) {
      const u32 ino = ob->orphan_inos[j];
      struct inode *inode = f2fs_iget_retry_nomem(sb, ino);
      if (IS_ERR(inode)) {
        err = (int)PTR_ERR(inode);
        if (err == -ENOENT && WARN_ON(1)) f2fs_set_need_fsck(fs);
        break;
      }
      // Eviction truncates and frees the inode.
      clear_nlink(inode);
      iput(inode);
      f2fs_node_info ni;
      err = f2fs_lookup_node_info(fs, ino, &ni);
      // iput cannot report a failed eviction, so the node address is looked up instead: a freed
      // inode must have NULL_ADDR.
      if (!err && ni.blkaddr != NULL_ADDR) err = -EIO;
      if (err) {
        f2fs_set_need_fsck(fs);
        f2fs_sb_printk(fs, KERN_WARNING "%s: orphan failed (ino=%x), run fsck to fix.", "recover_orphan_inode", ino);
      }
    }
    f2fs_put_meta_page(mp);
  }
  if (!err) {
    unsigned long flags;
    spin_lock_irqsave(&fs->cp_flags_lock, flags);
    fs->cp_image->cp_flags &= ~CP_ORPHAN_PRESENT;
    spin_unlock_irqrestore(&fs->cp_flags_lock, flags);
  }
  // Orphans were handled: the unmount of a read-only mount may write the checkpoint that records it.
  f2fs_set_state(fs, SBI_IS_RECOVERED);
  sb->s_flags = saved_flags;
  return err;
}

// The orphans a pack records: the list's entries, which the reservations never fall below.
u32 f2fs_orphan_list_length(f2fs_instance *fs) {
  // Takes no lock, so the caller must keep the list from changing during the walk.
  u32 n = 0;
  const list_head *pos;
  list_for_each(pos, &fs->ino_lists[ORPHAN_INO].entries) n++;
  return n;
}

void f2fs_write_orphan_blocks(f2fs_instance *fs, u32 first_block) {
  f2fs_ino_list *l = &fs->ino_lists[ORPHAN_INO];
  // Rounds up, so one entry beyond a full block needs a second block and an empty list needs none.
  const u32 total = (f2fs_orphan_list_length(fs) + ORPHANS_PER_BLOCK - 1) / ORPHANS_PER_BLOCK;
  struct page *mp = nullptr;
  f2fs_disk_orphan_block *ob = nullptr;
  u32 used = 0, index = 1, next = first_block;
  // The checkpoint holds cp_rwsem exclusive; every orphan change happens under it shared.
  f2fs_ino_entry *e;
  list_for_each_entry(e, &l->entries, list) {
    if (!mp) {
      mp = f2fs_prepare_meta_page(fs, next++);
      if (IS_ERR(mp)) {
        f2fs_halt_checkpoints(fs, false);
        return;
      }
      ob = (f2fs_disk_orphan_block *)f2fs_meta_bytes(mp);
      // Unused slots of a partly filled block must read as zero, not as the page's former
      // contents.
      memset(ob, 0, sizeof(*ob));
    }
    ob->orphan_inos[used++] = e->ino;
    if (used == ORPHANS_PER_BLOCK) {
      ob->block_index = (u16)index++;
      ob->block_total = (u16)total;
      ob->used_entries = used;
      f2fs_meta_set_page_dirty(mp);
      f2fs_put_meta_page(mp);
      // The next block is opened only when another entry turns up, so a list that exactly fills
      // its blocks leaves no empty one behind.
      mp = nullptr;
      used = 0;
    }
  }
  if (mp) {
    ob->block_index = (u16)index;
    ob->block_total = (u16)total;
    ob->used_entries = used;
    f2fs_meta_set_page_dirty(mp);
    f2fs_put_meta_page(mp);
  }
}

// ---- dirty-inode lists ---------------------------------------------------------------------------------

void f2fs_note_dirty_page(struct inode *inode, struct page *page) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const bool dir = S_ISDIR(inode->i_mode);
  if (!dir && !S_ISREG(inode->i_mode) && !S_ISLNK(inode->i_mode)) return;
  const dirty_list_kind kind = dir ? DIR_INODE : FILE_INODE;
  f2fs_dirty_list *d = &fs->dirty_inode_lists[kind];
  const f2fs_inode_state flag = dir ? FI_DIRTY_DIR : FI_DIRTY_FILE;
  unsigned long flags;
  spin_lock_irqsave(&d->lock, flags);
  // Directories are listed regardless of options, other files only with data flush. The flag makes
  // an inode join once, however many pages it dirties.
  if ((dir || f2fs_test_opt(fs, OPT_DATA_FLUSH)) && !(fi->state_bits & (1ul << flag))) {
    fi->state_bits |= 1ul << flag;
    // A volatile file is flagged and counted but not listed.
    if (!(fi->state_bits & (1ul << FI_VOLATILE_FILE))) list_add_tail(&fi->dirty_link, &d->head);
    d->count++;
  }
  spin_unlock_irqrestore(&d->lock, flags);
  atomic_inc(&fi->dirty_page_count);
  f2fs_inc_page_count(fs, dir ? F2FS_DIRTY_DENTS : F2FS_DIRTY_DATA);
  // The private flag goes with one page reference, so a page dirtied again must not take a second.
  if (!PagePrivate(page)) {
    get_page(page);
    SetPagePrivate(page);
  }
}

void f2fs_drop_from_dirty_list(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const bool dir = S_ISDIR(inode->i_mode);
  if (!dir && !((S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) && f2fs_test_opt(fs, OPT_DATA_FLUSH))) return;
  f2fs_dirty_list *d = &fs->dirty_inode_lists[dir ? DIR_INODE : FILE_INODE];
  const f2fs_inode_state flag = dir ? FI_DIRTY_DIR : FI_DIRTY_FILE;
  unsigned long flags;
  spin_lock_irqsave(&d->lock, flags);
  if (!atomic_read(&fi->dirty_page_count) && (fi->state_bits & (1ul << flag))) {
    // For a volatile file, counted but never linked, the link still points at itself and the
    // removal is harmless.
    list_del_init(&fi->dirty_link);
    d->count--;
    fi->state_bits &= ~(1ul << flag);
  }
  spin_unlock_irqrestore(&d->lock, flags);
}

// Nothing is unlinked here: an inode leaves the list through f2fs_drop_from_dirty_list once its
// dirty page count is zero, so the same one can come up repeatedly.
int f2fs_flush_dirty_inode_list(f2fs_instance *fs, dirty_list_kind kind, bool from_checkpoint) {
  f2fs_dirty_list *d = &fs->dirty_inode_lists[kind];
  struct inode *last = nullptr;
  for (;;) {
    if (f2fs_checkpoint_error(fs)) return -EIO;
    unsigned long flags;
    spin_lock_irqsave(&d->lock, flags);
    if (list_empty(&d->head)) {
      spin_unlock_irqrestore(&d->lock, flags);
      return 0;
    }
    f2fs_mem_inode *fi = list_first_entry(&d->head, f2fs_mem_inode, dirty_link);
    // The reference must be taken before the lock is dropped, or the inode could be freed in
    // between.
    struct inode *inode = igrab(&fi->vfs_inode);
    spin_unlock_irqrestore(&d->lock, flags);
    if (!inode) {
      // Being freed: its pages may wait in a merged bio.
      f2fs_flush_merged_bio(fs, DATA);
      _cond_resched();
      continue;
    }
    fi->writer = current_task;
    if (from_checkpoint) fi->cp_writer = current_task;
    filemap_fdatawrite(inode->i_mapping);
    fi->writer = nullptr;
    fi->cp_writer = nullptr;
    iput(inode);
    // The pointer is only compared, as its reference is gone. Meeting the same inode twice running
    // means its writeback did not take it off, so the task yields.
    if (inode == last) _cond_resched();
    last = inode;
  }
}

int f2fs_flush_dirty_inode_records(f2fs_instance *fs) {
  // Fixing the number of passes at the start keeps inodes dirtied meanwhile from prolonging the
  // loop: 3 queued records give at most 3 passes.
  s32 rounds = atomic_read(&fs->page_counts[F2FS_DIRTY_IMETA]);
  while (rounds-- > 0) {
    if (f2fs_checkpoint_error(fs)) return -EIO;
    unsigned long flags;
    spin_lock_irqsave(&fs->dirty_meta_lock, flags);
    if (list_empty(&fs->dirty_meta_list)) {
      spin_unlock_irqrestore(&fs->dirty_meta_lock, flags);
      return 0;
    }
    f2fs_mem_inode *fi = list_first_entry(&fs->dirty_meta_list, f2fs_mem_inode, dirty_meta_link);
    struct inode *inode = igrab(&fi->vfs_inode);
    spin_unlock_irqrestore(&fs->dirty_meta_lock, flags);
    if (!inode) continue;
    sync_inode_metadata(inode, 0);
    // f2fs_write_inode_slot can return -ENOSPC without writing, so a record still dirty is stored
    // directly, which also takes it off the list.
    if (f2fs_inode_has_state(inode, FI_DIRTY_INODE)) f2fs_write_inode_record(inode);
    iput(inode);
  }
  return 0;
}

void f2fs_drain_page_count(f2fs_instance *fs, count_type kind) {
  // A checkpoint error also ends the wait, so returning does not prove that the count reached
  // zero.
  while (!f2fs_checkpoint_error(fs) && atomic_read(&fs->page_counts[kind])) {
    if (kind == F2FS_DIRTY_META)
      f2fs_write_dirty_meta_pages(fs, META, LONG_MAX, FS_CP_META_IO);
    else if (kind == F2FS_WB_CP_DATA) {
      f2fs_flush_merged_bio(fs, DATA);
      f2fs_flush_merged_bio(fs, NODE);
    }
    // The timeout of 2 jiffies brings the loop round to submit more work and recheck for errors
    // even when no wakeup arrives.
    wait_event_timeout(fs->cp_wait, !atomic_read(&fs->page_counts[kind]), 2);
  }
}
