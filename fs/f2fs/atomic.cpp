// f2fs atomic and volatile writes. An atomic-write file keeps every page written during the transaction
// in memory (on the inode's held-page list) and commits them together with one fsync whose node chain
// recovery replays whole or not at all; a volatile file keeps its dirty data in memory until the last
// writer closes it.
#include "f2fs.h"
#include "nolvo/bio.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mount.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"

namespace {

// Stored in a page's private_data to tell a held page from one that carries other private state.
// f2fs_is_atomic_page tests the private flag first, so the value counts only while that flag is
// set.
constexpr unsigned long ATOMIC_MARK = (unsigned long)-1;

// One entry per held page. The entry owns a page reference of its own, separate from the one that
// goes with the marker. old_addr stays NULL_ADDR until a commit writes the page, then keeps the
// address the page had before, which is what a rollback needs.
struct f2fs_inmem_page_entry {
  struct list_head list;
  struct page *page;
  u32 old_addr;
};

struct kmem_cache *inmem_entry_cache;

// Does not stop the caller: it warns, marks the filesystem as needing fsck and lets execution go
// on, so code after it still has to cope with the failed condition.
#define F2FS_BUG_ON(fs, cond)                  \
  do {                                         \
    if (WARN_ON(cond)) f2fs_set_need_fsck(fs); \
  } while (0)

bool has(struct inode *inode, f2fs_inode_state b) { return f2fs_inode_has_state(inode, b); }
// The enum value is a bit number, not a mask, so it is shifted here and in clear_state.
void set_state(struct inode *inode, f2fs_inode_state b) { F2FS_I(inode)->state_bits |= 1ul << b; }
void clear_state(struct inode *inode, f2fs_inode_state b) { F2FS_I(inode)->state_bits &= ~(1ul << b); }

// Gives back the reference taken when the private flag was set. A page without the flag is left
// alone, so a second call cannot drop a reference twice.
void clear_marker(struct page *page) {
  if (!PagePrivate(page)) return;
  page->private_data = 0;
  ClearPagePrivate(page);
  put_page(page);
}

void wait_ms(unsigned int ms) { schedule_timeout_uninterruptible(__msecs_to_jiffies(ms)); }

// Puts the page's block address back to what it was before the commit wrote it.
int restore_old_block(struct inode *inode, f2fs_inmem_page_entry *e) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_dnode_handle dn;
  int err;
  for (;;) {
    // The handle is set up afresh on each try, because a failed lookup may have left it partly
    // filled. Lack of memory is waited out in 20 ms steps; it never ends the rollback.
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
    dn.inode = inode;
    err = f2fs_find_dnode_for_index(&dn, e->page->index, DNODE_LOOKUP);
    if (err != -ENOMEM) break;
    wait_ms(20);
  }
  // Any other lookup failure becomes -EAGAIN, which revoke_entries records while it carries on
  // with the remaining pages. A failure of the node info lookup below keeps its own code and stops
  // the walk.
  if (err) return -EAGAIN;
  f2fs_node_info ni;
  err = f2fs_lookup_node_info(fs, dn.nid, &ni);
  if (err) {
    f2fs_dnode_handle_release(&dn);
    return err;
  }
  // NEW_ADDR means the slot was reserved but had no block yet. The block the commit took is freed
  // and the slot goes back to reserved.
  if (e->old_addr == NEW_ADDR) {
    f2fs_free_block_address(fs, dn.data_blkaddr);
    f2fs_dnode_update_blkaddr(&dn, NEW_ADDR);
  } else {
    // The two true flags make the swap return the log to its former position and count the
    // restored block as valid again. If a commit moved a page from block 5000 to 9000, 9000 loses
    // its valid count, 5000 regains it, and the node slot reads 5000 again.
    f2fs_dnode_replace_block(&dn, dn.data_blkaddr, e->old_addr, ni.version, true, true);
  }
  f2fs_dnode_handle_release(&dn);
  return 0;
}

// Walks a list of held pages: with recover the blocks written by a commit go back to their old
// addresses; with drop the pages lose their contents; every entry is freed. With trylock a page
// locked elsewhere keeps its entry for a later pass.
int revoke_entries(struct inode *inode, struct list_head *head, bool drop, bool recover, bool trylock) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  int ret = 0;
  f2fs_inmem_page_entry *e, *next;
  list_for_each_entry_safe(e, next, head, list) {
    struct page *page = e->page;
    if (trylock) {
      if (!trylock_page(page)) continue;
    } else {
      lock_page(page);
    }
    // The page may still be under write-back from the commit, so its address, flags and references
    // are changed only after that I/O ends.
    f2fs_wait_page_writeback_done(fs, page, DATA, true, true);
    if (recover) {
      const int err = restore_old_block(inode, e);
      // This page could not be put back, but its entry is still released below and the caller
      // learns of it from the return value. Any other error returns at once and leaves this entry
      // and the later ones on the list.
      if (err == -EAGAIN) {
        ret = -EAGAIN;
      } else if (err) {
        unlock_page(page);
        return err;
      }
    }
    // After a rollback the cached contents no longer match the block the file points to. Clearing
    // the uptodate flag makes the next reader fetch the page from disk again.
    if (drop || recover) {
      ClearPageUptodate(page);
      page_flag_clear(page, PG_owner_priv_1);  // the cold-data mark
    }
    // Two references go: the marker's here, the entry's in the put_page below. The entry is
    // unlinked and freed only after its last use of the page.
    clear_marker(page);
    unlock_page(page);
    put_page(page);
    list_del(&e->list);
    kmem_cache_free(inmem_entry_cache, e);
    f2fs_dec_page_count(fs, F2FS_INMEM_PAGES);
  }
  return ret;
}

// List membership and the FI_ATOMIC_FILE state are checked separately, so a repeated call changes
// no counter. list_del_init matters: it leaves the link pointing to itself, which is how
// list_empty later recognises an inode that is off the list.
void leave_atomic_list(f2fs_instance *fs, struct inode *inode) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  f2fs_dirty_list *d = &fs->dirty_inode_lists[ATOMIC_FILE];
  unsigned long flags;
  spin_lock_irqsave(&d->lock, flags);
  if (!list_empty(&fi->inmem_ilist)) {
    list_del_init(&fi->inmem_ilist);
    d->count--;
  }
  if (has(inode, FI_ATOMIC_FILE)) {
    clear_state(inode, FI_ATOMIC_FILE);
    fs->atomic_files--;
  }
  spin_unlock_irqrestore(&d->lock, flags);
}

}  // namespace

int f2fs_atomic_caches_create() {
  if (inmem_entry_cache) return 0;
  inmem_entry_cache = kmem_cache_create("f2fs_inmem_page_entry", sizeof(f2fs_inmem_page_entry), 0,
                                        SLAB_RECLAIM_ACCOUNT, nullptr);
  return inmem_entry_cache ? 0 : -ENOMEM;
}

void f2fs_atomic_caches_destroy() {
  kmem_cache_destroy(inmem_entry_cache);
  // Resetting the pointer lets f2fs_atomic_caches_create build the cache again; otherwise it would
  // take the stale pointer for a live cache.
  inmem_entry_cache = nullptr;
}

bool f2fs_is_atomic_page(struct page *page) { return PagePrivate(page) && page->private_data == ATOMIC_MARK; }

void f2fs_hold_atomic_page(struct inode *inode, struct page *page) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  // The marker tells held pages apart; a page that already carries private state keeps it.
  if (!PagePrivate(page)) {
    get_page(page);
    SetPagePrivate(page);
    page->private_data = ATOMIC_MARK;
  }
  auto *e = (f2fs_inmem_page_entry *)kmem_cache_alloc(inmem_entry_cache, GFP_NOFS);
  // The second attempt may not fail, so the entry is never null below. GFP_NOFS keeps memory
  // reclaim from re-entering the filesystem.
  if (!e) e = (f2fs_inmem_page_entry *)kmem_cache_alloc(inmem_entry_cache, GFP_NOFS | __GFP_NOFAIL);
  e->page = page;
  e->old_addr = NULL_ADDR;
  // The entry's own reference, on top of the marker's. It keeps the page in memory until a commit,
  // a discard or a release drops the entry.
  get_page(page);
  mutex_lock(&fi->inmem_lock);
  list_add_tail(&e->list, &fi->inmem_pages);
  f2fs_inc_page_count(F2FS_SB(inode->i_sb), F2FS_INMEM_PAGES);
  mutex_unlock(&fi->inmem_lock);
}

// Drops a single held page, undoing f2fs_hold_atomic_page. The entry is unlinked under inmem_lock,
// then the page loses its uptodate flag, its marker and both references. A marked page with no
// entry means the bookkeeping is damaged, so fsck is requested and the page is left as it is.
void f2fs_release_atomic_page(struct inode *inode, struct page *page) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  F2FS_BUG_ON(fs, !f2fs_is_atomic_page(page));
  f2fs_inmem_page_entry *found = nullptr, *e;
  mutex_lock(&fi->inmem_lock);
  list_for_each_entry(e, &fi->inmem_pages, list) {
    if (e->page == page) {
      found = e;
      break;
    }
  }
  if (!found) {
    mutex_unlock(&fi->inmem_lock);
    f2fs_sb_printk(fs, KERN_WARNING "held page of ino %lu at %lu has no entry", inode->i_ino, page->index);
    f2fs_set_need_fsck(fs);
    return;
  }
  list_del(&found->list);
  f2fs_dec_page_count(fs, F2FS_INMEM_PAGES);
  mutex_unlock(&fi->inmem_lock);
  kmem_cache_free(inmem_entry_cache, found);
  ClearPageUptodate(page);
  clear_marker(page);
  put_page(page);
}

// Only the entry's pointer changes. The references and the private marker of both pages are
// untouched here.
void f2fs_replace_atomic_page(struct inode *inode, struct page *page, struct page *newpage) {
  f2fs_inmem_page_entry *e;
  list_for_each_entry(e, &F2FS_I(inode)->inmem_pages, list) {
    if (e->page == page) {
      e->page = newpage;
      return;
    }
  }
}

// Leaves atomic mode only once the list is empty, and does so under inmem_lock. With three held
// pages, one of them locked elsewhere, the first pass frees two, a later pass frees the third, and
// the pass after that finds the list empty and returns. After a successful commit the list is
// normally empty already, so only the mode change remains.
void f2fs_discard_atomic_write_pages(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  for (;;) {
    mutex_lock(&fi->inmem_lock);
    if (list_empty(&fi->inmem_pages)) {
      fi->atomic_gc_failures = 0;
      leave_atomic_list(fs, inode);
      mutex_unlock(&fi->inmem_lock);
      return;
    }
    revoke_entries(inode, &fi->inmem_pages, true, false, true);
    mutex_unlock(&fi->inmem_lock);
    schedule();  // a page locked elsewhere keeps its entry: let its holder run before the next pass
  }
}

// Without after_gc_failure the loop runs until no atomic inode is listed. With it, only inodes
// that have recorded GC failures are discarded, and the number of passes is bounded by the count
// of atomic files at the start: a count of 3 gives at most three passes, a count of 0 at most one.
void f2fs_discard_all_atomic_writes(f2fs_instance *fs, bool after_gc_failure) {
  f2fs_dirty_list *d = &fs->dirty_inode_lists[ATOMIC_FILE];
  u32 left = fs->atomic_files;
  for (;;) {
    unsigned long flags;
    spin_lock_irqsave(&d->lock, flags);
    if (list_empty(&d->head)) {
      spin_unlock_irqrestore(&d->lock, flags);
      return;
    }
    f2fs_mem_inode *fi = list_first_entry(&d->head, f2fs_mem_inode, inmem_ilist);
    // The inode is pinned while the spinlock still guards the list. igrab returns null for an
    // inode being freed; that one is skipped and the list looked at again after the wait. Moving a
    // pinned inode to the tail lets the next pass reach a different one.
    struct inode *inode = igrab(&fi->vfs_inode);
    if (inode) list_move_tail(&fi->inmem_ilist, &d->head);
    spin_unlock_irqrestore(&d->lock, flags);
    if (inode) {
      if (!after_gc_failure || fi->atomic_gc_failures) {
        // Set before the pages go, so that the writer's later commit reports -EINVAL rather than
        // success for data that was thrown away.
        set_state(inode, FI_ATOMIC_REVOKE);
        f2fs_discard_atomic_write_pages(inode);
      }
      iput(inode);
    }
    wait_ms(20);
    if (after_gc_failure && (!left || !--left)) return;
  }
}

// Writes the held pages to new blocks but does not sync them; the ioctl does that afterwards.
// Locks nest as i_gc_rwsem[1], cp_rwsem, inmem_lock, then each page lock. Space is balanced before
// any of them is taken, since that may wait for a cleaning pass.
int f2fs_commit_atomic_write(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  f2fs_balance_free_space(fs, true);
  down_write(&fi->i_gc_rwsem[1]);
  down_read(&fs->cp_rwsem);
  set_state(inode, FI_ATOMIC_COMMIT);
  mutex_lock(&fi->inmem_lock);
  LIST_HEAD(committed);
  bool submitted = false;
  int err = 0;
  f2fs_inmem_page_entry *e, *next;
  list_for_each_entry_safe(e, next, &fi->inmem_pages, list) {
    struct page *page = e->page;
    lock_page(page);
    // A page that has left this file's mapping, for instance by truncation, has nothing to write.
    // Its entry still moves to the committed list so that it gets released.
    if (page->mapping == inode->i_mapping) {
      f2fs_wait_page_writeback_done(fs, page, DATA, true, true);
      set_page_dirty(page);
      if (clear_page_dirty_for_io(page)) {
        f2fs_account_clean_page(inode);
        f2fs_drop_from_dirty_list(inode);
      }
      for (;;) {
        // The request is rebuilt for each try, so nothing left by a failed attempt carries over.
        f2fs_io_request req = {};
        req.fs = fs;
        req.ino = (u32)inode->i_ino;
        req.type = DATA;
        req.op = REQ_OP_WRITE;
        req.op_flags = REQ_SYNC_IO | REQ_PRIO_IO;
        req.old_blkaddr = NULL_ADDR;
        req.page = page;
        req.lock_mode = 1;  // the operation lock is held
        req.io_kind = FS_DATA_IO;
        err = f2fs_write_data_page_to_disk(&req);
        if (err == -ENOMEM) {
          wait_ms(20);
          continue;
        }
        if (!err) {
          // The write leaves the page's previous address in the request. Saving it here is what
          // allows restore_old_block to undo this page if a later one fails.
          e->old_addr = req.old_blkaddr;
          submitted = true;
        }
        break;
      }
      // The failed page stays on inmem_pages, which separates it from the pages already written:
      // those are rolled back, while this one and the ones not reached are dropped.
      if (err) {
        unlock_page(page);
        break;
      }
    }
    unlock_page(page);
    list_move_tail(&e->list, &committed);
  }
  if (submitted) f2fs_flush_merged_bio_if_holds(fs, inode, nullptr, 0, DATA);
  if (err) {
    err = revoke_entries(inode, &committed, false, true, false);
    revoke_entries(inode, &fi->inmem_pages, true, false, false);
  } else {
    // With neither drop nor recover, the pages keep their contents as ordinary cached pages and
    // lose only the marker, the entry and the references.
    revoke_entries(inode, &committed, false, false, false);
  }
  mutex_unlock(&fi->inmem_lock);
  clear_state(inode, FI_ATOMIC_COMMIT);
  up_read(&fs->cp_rwsem);
  up_write(&fi->i_gc_rwsem[1]);
  return err;
}

// ---- the commands ---------------------------------------------------------------------------------------------

int f2fs_ioctl_start_atomic_write(struct file *file) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (!inode_owner_or_capable(inode)) return -EACCES;
  if (!S_ISREG(inode->i_mode) || (file->f_flags & O_DIRECT)) return -EINVAL;
  int err = mnt_want_write_file(file);
  if (err) return err;
  inode_lock(inode);
  if (has(inode, FI_COMPRESSED_FILE) && !f2fs_uncompress_empty_file(inode)) {
    err = -EINVAL;
    goto out;
  }
  // Starting again on a file already in atomic mode succeeds without counting it twice, unless its
  // pages were revoked in the meantime.
  if (has(inode, FI_ATOMIC_FILE)) {
    if (has(inode, FI_ATOMIC_REVOKE)) err = -EINVAL;
    goto out;
  }
  err = f2fs_convert_inline_to_blocks(inode);
  if (err) goto out;
  down_write(&fi->i_gc_rwsem[1]);
  if (atomic_read(&fi->dirty_page_count))
    f2fs_sb_printk(fs, KERN_WARNING "Unexpected flush for atomic writes: ino=%lu, npages=%u", inode->i_ino,
                   (u32)atomic_read(&fi->dirty_page_count));
  // Data written before the transaction goes to disk first, so it is not mixed with the pages held
  // from now on.
  err = filemap_write_and_wait_range(inode->i_mapping, 0, LLONG_MAX);
  if (err) {
    up_write(&fi->i_gc_rwsem[1]);
    goto out;
  }
  {
    f2fs_dirty_list *d = &fs->dirty_inode_lists[ATOMIC_FILE];
    unsigned long flags;
    spin_lock_irqsave(&d->lock, flags);
    if (list_empty(&fi->inmem_ilist)) {
      list_add_tail(&fi->inmem_ilist, &d->head);
      d->count++;
    }
    // Paired with the decrement in leave_atomic_list, which happens only while FI_ATOMIC_FILE is
    // set.
    fs->atomic_files++;
    spin_unlock_irqrestore(&d->lock, flags);
  }
  set_state(inode, FI_ATOMIC_FILE);
  clear_state(inode, FI_ATOMIC_REVOKE);
  up_write(&fi->i_gc_rwsem[1]);
  f2fs_note_event_time(fs, f2fs_event::request);
  // f2fs_atomic_on_flush compares this with the closing task, so another task closing a shared
  // descriptor, such as a forked child, does not drop the transaction.
  fi->atomic_writer = current_task;
  if (fs->atomic_files > fs->max_atomic_files) fs->max_atomic_files = fs->atomic_files;
out:
  inode_unlock(inode);
  mnt_drop_write_file(file);
  return err;
}

int f2fs_ioctl_commit_atomic_write(struct file *file) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (!inode_owner_or_capable(inode)) return -EACCES;
  int err = mnt_want_write_file(file);
  if (err) return err;
  f2fs_balance_free_space(fs, true);
  inode_lock(inode);
  if (has(inode, FI_VOLATILE_FILE)) {
    err = -EINVAL;
  } else if (has(inode, FI_ATOMIC_FILE)) {
    // The order is write, sync, then leave atomic mode. If either of the first two reports an
    // error, the file remains in atomic mode.
    err = f2fs_commit_atomic_write(inode);
    if (!err) err = f2fs_sync_file_range(file, 0, LLONG_MAX, 0, true);
    if (!err) f2fs_discard_atomic_write_pages(inode);
  } else {
    err = f2fs_sync_file_range(file, 0, LLONG_MAX, 1, false);
  }
  // A revoke overrides whatever result came before, even a successful sync, and is reported once
  // because the flag is cleared here.
  if (has(inode, FI_ATOMIC_REVOKE)) {
    clear_state(inode, FI_ATOMIC_REVOKE);
    err = -EINVAL;
  }
  inode_unlock(inode);
  mnt_drop_write_file(file);
  return err;
}

int f2fs_ioctl_start_volatile_write(struct file *file) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (!inode_owner_or_capable(inode)) return -EACCES;
  if (!S_ISREG(inode->i_mode)) return -EINVAL;
  int err = mnt_want_write_file(file);
  if (err) return err;
  inode_lock(inode);
  // The conversion runs only when the file is not yet volatile. A repeated start returns 0 and
  // leaves the counters alone.
  if (!has(inode, FI_VOLATILE_FILE) && !(err = f2fs_convert_inline_to_blocks(inode))) {
    fs->volatile_files++;
    if (fs->volatile_files > fs->max_volatile_files) fs->max_volatile_files = fs->volatile_files;
    set_state(inode, FI_VOLATILE_FILE);
    f2fs_note_event_time(fs, f2fs_event::request);
  }
  inode_unlock(inode);
  mnt_drop_write_file(file);
  return err;
}

// Invalidates the start of the file, not the whole of it: the first page is zeroed, or its range
// punched out once the first block has been written. The file stays in volatile mode.
int f2fs_ioctl_release_volatile_write(struct file *file) {
  struct inode *inode = file_inode(file);
  if (!inode_owner_or_capable(inode)) return -EACCES;
  int err = mnt_want_write_file(file);
  if (err) return err;
  inode_lock(inode);
  if (has(inode, FI_VOLATILE_FILE)) {
    if (!has(inode, FI_FIRST_BLOCK_WRITTEN)) {
      f2fs_zero_partial_page(inode, 0, true);
    } else if (!(err = f2fs_convert_inline_to_blocks(inode))) {
      err = f2fs_punch_hole_range(inode, 0, PAGE_SIZE);
    }
  }
  inode_unlock(inode);
  mnt_drop_write_file(file);
  return err;
}

int f2fs_ioctl_abort_volatile_write(struct file *file) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (!inode_owner_or_capable(inode)) return -EACCES;
  int err = mnt_want_write_file(file);
  if (err) return err;
  inode_lock(inode);
  if (has(inode, FI_ATOMIC_FILE)) f2fs_discard_atomic_write_pages(inode);
  if (has(inode, FI_VOLATILE_FILE)) {
    // Volatile mode ends before the sync, so the sync already sees an ordinary file.
    clear_state(inode, FI_VOLATILE_FILE);
    fs->volatile_files--;
    err = f2fs_sync_file_range(file, 0, LLONG_MAX, 0, true);
  }
  clear_state(inode, FI_ATOMIC_REVOKE);
  inode_unlock(inode);
  f2fs_note_event_time(fs, f2fs_event::request);
  mnt_drop_write_file(file);
  return err;
}

// Closing: the atomic writer's descriptor drops what it still holds; the last writer of an atomic
// file drops its pages, and of a volatile file discards its dirty data and leaves volatile mode.
int f2fs_atomic_on_flush(struct file *file) {
  struct inode *inode = file_inode(file);
  if (has(inode, FI_ATOMIC_FILE) && F2FS_I(inode)->atomic_writer == current_task)
    f2fs_discard_atomic_write_pages(inode);
  return 0;
}

int f2fs_atomic_on_release(struct inode *inode, struct file *file) {
  // Acts only for a writable descriptor that is the last one; a writer count above 1 means someone
  // else still has the file open for writing.
  if (!(file->f_mode & FM_WRITE) || atomic_read(&inode->i_writecount) != 1) return 0;
  if (has(inode, FI_ATOMIC_FILE)) f2fs_discard_atomic_write_pages(inode);
  if (has(inode, FI_VOLATILE_FILE)) {
    // The flag is set just around this write-back pass, which thereby discards the dirty pages;
    // left set, it would affect later writes too.
    set_state(inode, FI_DROP_CACHE);
    filemap_fdatawrite(inode->i_mapping);
    clear_state(inode, FI_DROP_CACHE);
    clear_state(inode, FI_VOLATILE_FILE);
    F2FS_SB(inode->i_sb)->volatile_files--;
  }
  return 0;
}
