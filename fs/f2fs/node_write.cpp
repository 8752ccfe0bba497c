// f2fs node write-back: one node page to its node log with its NAT entry
// moved, the fsync write of one file's dnodes with the fsync and dentry
// marks, write-back in three passes (indirect nodes, directory dnodes, file
// dnodes), the dnodes under write-back tracked for fsync waits, and inline
// data held in data pages copied into their inode blocks first; the
// cleaner's move of a node page.
#include "f2fs.h"
#include "nolvo/bio.h"
#include "nolvo/backing-dev.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/writeback.h"

// Holds the entries that track_fsync_dnode allocates and f2fs_del_fsync_node_entry frees.
struct kmem_cache *f2fs_fsync_node_entry_cache;

namespace {

// Pages fetched per tag lookup. Each comes with a reference, so the loops below must drop it for
// skipped pages too.
constexpr u32 BATCH = 16;

// Reports a broken invariant and asks for fsck; the caller then carries on.
void node_bug_on(f2fs_instance *fs, bool cond) {
  if (WARN_ON(cond)) f2fs_set_need_fsck(fs);
}

f2fs_instance *fs_of(struct page *page) { return (f2fs_instance *)page->mapping->private_data; }
bool waits_for_all(const struct writeback_request *wbc) { return wbc->mode == SYNC_ALL; }
bool is_dnode_page(struct page *page) { return f2fs_is_dnode_offset(f2fs_footer_offset(f2fs_node_of(page))); }
// f2fs_create_node_page sets the mark for all but directories, so a cold direct node belongs to a
// file.
bool is_cold_page(struct page *page) { return f2fs_node_of(page)->footer.flag & NODE_COLD_MARK; }
// A mark left from an earlier fsync would otherwise go out again with a write that no fsync asked
// for.
void clear_marks(struct page *page) {
  f2fs_node_of(page)->footer.flag &= ~(NODE_FSYNC_MARK | NODE_DENTRY_MARK);
}

// The inline-pending marker: the inode's inline data has a newer copy in its data page 0.
bool test_clear_inline_pending(struct page *page) {
  // Test and clear are separate steps, so callers hold the page lock.
  if (!page_flag_test(page, PG_owner_priv_1)) return false;
  page_flag_clear(page, PG_owner_priv_1);
  return true;
}

void track_fsync_dnode(f2fs_instance *fs, struct page *page, u32 *seq) {
  f2fs_fsync_node_entry *e =
      (f2fs_fsync_node_entry *)kmem_cache_zalloc(f2fs_fsync_node_entry_cache, GFP_NOFS | __GFP_NOFAIL);
  // The entry's own reference keeps the page until f2fs_del_fsync_node_entry drops it.
  get_page(page);
  e->page = page;
  unsigned long flags;
  spin_lock_irqsave(&fs->fsync_node_lock, flags);
  list_add_tail(&e->list, &fs->fsync_node_list);
  // Numbering and appending under one lock keep the list in ascending order, which
  // f2fs_wait_fsync_node_writeback depends on.
  e->seq = ++fs->fsync_node_seq;
  fs->fsync_node_count++;
  spin_unlock_irqrestore(&fs->fsync_node_lock, flags);
  if (seq) *seq = e->seq;
}

struct match_key {
  unsigned long ino;
  bool dirty_only;
};

// Matches without waiting: an inode being freed cannot be grabbed and is passed over, so a checkpoint
// holding cp_rwsem never waits for an eviction that needs it.
int match_cached_inode(struct inode *inode, void *data) {
  const match_key *key = (const match_key *)data;
  if (inode->i_ino != key->ino) return 0;
  if (key->dirty_only) {
    if (!f2fs_inode_has_state(inode, FI_DIRTY_INODE)) return 0;
    f2fs_instance *fs = F2FS_SB(inode->i_sb);
    unsigned long flags;
    // Other tasks may be changing the list link, so it is read under the list's lock.
    spin_lock_irqsave(&fs->dirty_meta_lock, flags);
    const bool listed = !list_empty(&F2FS_I(inode)->dirty_meta_link);
    spin_unlock_irqrestore(&fs->dirty_meta_lock, flags);
    if (!listed) return 0;
  }
  return igrab(inode) ? 1 : 0;
}

// The cached inode of that number (dirty ones only when asked), referenced once; or none.
struct inode *cached_inode(f2fs_instance *fs, u32 ino, bool dirty_only) {
  if (!fs->vfs_super) return nullptr;
  match_key key = {ino, dirty_only};
  struct inode *inode = ilookup5_nowait(fs->vfs_super, ino, match_cached_inode, &key);
  if (inode) iput(inode);  // the lookup's own reference; the match's stays
  return inode;
}

// Puts the page back to dirty. The non-zero result tells the caller that the page is still locked
// and has to be unlocked there.
int redirty(struct writeback_request *wbc, struct page *page) {
  redirty_page_for_writepage(wbc, page);
  return AOP_WRITEPAGE_ACTIVATE;
}

}  // namespace

bool f2fs_is_fsync_dnode_page(f2fs_instance *fs, struct page *page) {
  return fs->nm && page->mapping == fs->nm->node_mapping && is_dnode_page(page) && is_cold_page(page);
}

// Expects a locked page whose dirty flag the caller has just cleared but which still counts in
// F2FS_DIRTY_NODES. On 0 the page has been unlocked, whether written or dropped; any other result
// means it is dirty again and still locked.
int f2fs_write_node_page(struct page *page, bool atomic, bool *submitted, struct writeback_request *wbc, bool balance,
                         int io_kind, u32 *seq) {
  f2fs_instance *fs = fs_of(page);
  f2fs_disk_node_block *n = f2fs_node_of(page);
  f2fs_io_request req = {};
  req.fs = fs;
  req.type = NODE;
  req.ino = n->footer.ino;
  req.op = REQ_OP_WRITE;
  req.op_flags = wbc_to_write_flags(wbc);
  req.page = page;
  req.io_kind = (u32)io_kind;
  req.wb_control = wbc;

  // After a checkpoint error pages stay dirty until the filesystem closes; during the close they
  // are dropped and reported as done.
  if (f2fs_checkpoint_error(fs)) {
    if (!f2fs_is_state(fs, SBI_IS_CLOSE)) return redirty(wbc, page);
    ClearPageUptodate(page);
    f2fs_dec_page_count(fs, F2FS_DIRTY_NODES);
    unlock_page(page);
    return 0;
  }
  if (f2fs_is_state(fs, SBI_POR_DOING)) return redirty(wbc, page);
  // File dnodes wait for fsync or a checkpoint, which keeps roll-forward's chain short.
  if (!f2fs_is_state(fs, SBI_CP_DISABLED) && !waits_for_all(wbc) && is_dnode_page(page) && is_cold_page(page))
    return redirty(wbc, page);
  const u32 nid = n->footer.nid;
  node_bug_on(fs, nid != page->index);
  f2fs_node_info ni;
  if (f2fs_lookup_node_info(fs, nid, &ni)) return redirty(wbc, page);
  if (wbc->from_reclaim) {
    // Reclaim must not sleep on this lock, whose holder may itself be waiting for memory.
    if (!down_read_trylock(&fs->node_write)) return redirty(wbc, page);
  } else {
    down_read(&fs->node_write);
  }
  if (ni.blkaddr == NULL_ADDR) {
    // Freed since it was dirtied: nothing to write.
    ClearPageUptodate(page);
    f2fs_dec_page_count(fs, F2FS_DIRTY_NODES);
    up_read(&fs->node_write);
    unlock_page(page);
    return 0;
  }
  // NEW_ADDR is no real block, so a node's first write skips the address check; a bad old address
  // leaves the page dirty.
  if (ni.blkaddr != NEW_ADDR && !f2fs_check_block_address(fs, ni.blkaddr, DATA_GENERIC_ENHANCE)) {
    up_read(&fs->node_write);
    return redirty(wbc, page);
  }
  // The flush puts earlier completed writes on stable storage before this block, and FUA does the
  // same for the block itself before it completes.
  if (atomic && !f2fs_test_opt(fs, OPT_NOBARRIER)) req.op_flags |= REQ_PREFLUSH | REQ_FUA_WRITE;
  const bool tracked = f2fs_is_fsync_dnode_page(fs, page);
  // Listed before submission, so a waiter that gets seq finds the write from its start.
  if (tracked) track_fsync_dnode(fs, page, seq);
  set_page_writeback(page);
  ClearPageError(page);
  req.old_blkaddr = ni.blkaddr;
  int err = f2fs_write_node_page_to_log(nid, &req);
  if (err) {
    // No block left in the node logs: the page stays dirty for a later write.
    if (tracked) f2fs_del_fsync_node_entry(fs, page);
    end_page_writeback(page);
    up_read(&fs->node_write);
    return redirty(wbc, page);
  }
  // The node's address entry moves while node_write is still held, so a task that takes it for
  // writing cannot find the block written and the entry old.
  f2fs_set_node_blkaddr(fs, &ni, req.new_blkaddr, n->footer.flag & NODE_FSYNC_MARK);
  f2fs_dec_page_count(fs, F2FS_DIRTY_NODES);
  up_read(&fs->node_write);
  if (wbc->from_reclaim) {
    // Reclaim wants this very page back, which could otherwise sit in a bio not yet sent; other
    // callers learn through submitted that a flush is due.
    f2fs_flush_merged_bio_if_holds(fs, nullptr, page, 0, NODE);
    unlock_page(page);
  } else {
    unlock_page(page);
    if (submitted) *submitted = req.submitted;
  }
  if (f2fs_checkpoint_error(fs)) f2fs_flush_merged_bio(fs, NODE);
  // Freeing space may move node pages, so the page lock and node_write are released first.
  if (balance) f2fs_balance_free_space(fs, false);
  return 0;
}

int f2fs_node_writepage(struct page *page, struct writeback_request *wbc) {
  return f2fs_write_node_page(page, false, nullptr, wbc, false, FS_NODE_IO, nullptr);
}

// ---- fsync of one file -----------------------------------------------------------------------------------

namespace {

// The last dirty fsync candidate of the inode in index order, referenced; none; or -EIO.
struct page *last_fsync_dnode(f2fs_instance *fs, u32 ino) {
  struct address_space *mapping = fs->nm->node_mapping;
  struct page *last = nullptr, *pages[BATCH];
  unsigned long index = 0;
  unsigned int nr;
  while ((nr = find_get_pages_range_tag(mapping, &index, ~0ul, PAGECACHE_TAG_DIRTY, BATCH, pages))) {
    for (unsigned int i = 0; i < nr; i++) {
      struct page *page = pages[i];
      if (f2fs_checkpoint_error(fs)) {
        for (unsigned int j = i; j < nr; j++) put_page(pages[j]);
        if (last) put_page(last);
        return (struct page *)ERR_PTR(-EIO);
      }
      bool keep = false;
      // A cheap look without the lock, repeated under it because the page can be written or reused
      // in between.
      if (f2fs_is_fsync_dnode_page(fs, page) && f2fs_node_of(page)->footer.ino == ino) {
        lock_page(page);
        keep = page->mapping == mapping && f2fs_node_of(page)->footer.ino == ino && PageDirty(page);
        unlock_page(page);
      }
      if (keep) {
        if (last) put_page(last);
        last = page;
      } else {
        put_page(page);
      }
    }
    // The index has wrapped past the highest page index; another lookup would begin again at 0.
    if (!index) break;
  }
  return last;
}

}  // namespace

// Without atomic, the dirty dnodes of the file each get the fsync mark in one sweep. With atomic
// only the last one is marked, and with barriers on it is written with flush and FUA, so its mark
// on disk vouches for the dnodes before it.
int f2fs_write_fsync_dnodes(f2fs_instance *fs, struct inode *inode, struct writeback_request *wbc, bool atomic,
                            u32 *seq) {
  struct address_space *mapping = fs->nm->node_mapping;
  const u32 ino = (u32)inode->i_ino;
  struct page *last = nullptr;
  int ret = 0, written = 0;
  if (atomic) {
    last = last_fsync_dnode(fs, ino);
    if (IS_ERR(last)) return (int)PTR_ERR(last);
    if (!last) return 0;
  }
  for (;;) {
    bool marked = false;
    unsigned long index = 0;
    unsigned int nr;
    struct page *pages[BATCH];
    while (!ret && (nr = find_get_pages_range_tag(mapping, &index, ~0ul, PAGECACHE_TAG_DIRTY, BATCH, pages))) {
      unsigned int i = 0;
      for (; i < nr && !ret && !marked; i++) {
        struct page *page = pages[i];
        if (f2fs_checkpoint_error(fs)) {
          ret = -EIO;
          break;
        }
        if (!f2fs_is_fsync_dnode_page(fs, page) || f2fs_node_of(page)->footer.ino != ino) continue;
        lock_page(page);
        // The last dnode is accepted even when clean, because its mark still has to be written.
        if (page->mapping != mapping || f2fs_node_of(page)->footer.ino != ino || (!PageDirty(page) && page != last)) {
          unlock_page(page);
          continue;
        }
        // The footer must not change under a write in progress.
        f2fs_wait_page_writeback_done(fs, page, NODE, true, true);
        clear_marks(page);
        f2fs_disk_node_block *n = f2fs_node_of(page);
        if (!atomic || page == last) {
          n->footer.flag |= NODE_FSYNC_MARK;
          if (f2fs_is_inode_block(n)) {
            // The in-memory inode may be newer than its block, so it is copied in before the block
            // goes out.
            if (f2fs_inode_has_state(inode, FI_DIRTY_INODE)) f2fs_store_inode_to_page(inode, page);
            if (f2fs_need_dentry_mark(fs, ino)) n->footer.flag |= NODE_DENTRY_MARK;
            else n->footer.flag &= ~NODE_DENTRY_MARK;
          }
          // A clean page would fail the test below, and dirtying it also restores its count.
          if (!PageDirty(page)) f2fs_node_page_mark_dirty(page);
        }
        if (!clear_page_dirty_for_io(page)) {
          unlock_page(page);
          continue;
        }
        bool submitted = false;
        int r = f2fs_write_node_page(page, atomic && page == last, &submitted, wbc, true, FS_NODE_IO, seq);
        if (r) {
          unlock_page(page);
          // Any failure ends the sweep and is returned as -EIO, even for a page merely put back to
          // dirty.
          ret = r;
          break;
        }
        if (submitted) written++;
        if (page == last) marked = true;
      }
      for (unsigned int j = 0; j < nr; j++) put_page(pages[j]);
      if (marked || !index) break;
    }
    if (ret || !atomic || marked) break;
    // Someone else wrote the last dnode meanwhile: its mark must still go out.
    f2fs_sb_printk(fs, KERN_DEBUG "Retry to write fsync mark: ino=%u, idx=%lx", ino, (unsigned long)last->index);
    lock_page(last);
    f2fs_wait_page_writeback_done(fs, last, NODE, true, true);
    // Dirty again, the page is found by the next sweep's tag lookup and gets its mark there.
    f2fs_node_page_mark_dirty(last);
    unlock_page(last);
  }
  if (last) put_page(last);
  if (written) f2fs_flush_merged_bio_if_holds(fs, nullptr, nullptr, ino, NODE);
  return ret ? -EIO : 0;
}

// ---- write-back of the node mapping -----------------------------------------------------------------------

int f2fs_write_dirty_node_pages(f2fs_instance *fs, struct writeback_request *wbc, bool balance, int io_kind) {
  struct address_space *mapping = fs->nm->node_mapping;
  int ret = 0, written = 0;
  bool stop = false;
  for (int pass = 0; pass < 3 && !stop; pass++) {
    unsigned long index = 0;
    unsigned int nr;
    struct page *pages[BATCH];
    while (!stop && (nr = find_get_pages_range_tag(mapping, &index, ~0ul, PAGECACHE_TAG_DIRTY, BATCH, pages))) {
      for (unsigned int i = 0; i < nr && !stop; i++) {
        struct page *page = pages[i];
        // Background write-back gives way as soon as a synchronous writer is counted.
        if (atomic_read(&fs->sync_node_writers) && !waits_for_all(wbc)) {
          stop = true;
          break;
        }
        const bool dnode = is_dnode_page(page), cold = is_cold_page(page);
        if ((pass == 0 && dnode) || (pass == 1 && (!dnode || cold)) || (pass == 2 && (!dnode || !cold))) continue;
        // Lets the cached inode be stored once per page; without it the jump back would store it
        // again for as long as the inode stays dirty.
        bool inode_stored = false;
      relock:
        if (waits_for_all(wbc)) lock_page(page);
        else if (!trylock_page(page)) continue;
        if (page->mapping != mapping || !PageDirty(page)) {
          unlock_page(page);
          continue;
        }
        if (balance && test_clear_inline_pending(page)) {
          unlock_page(page);
          // The copy goes into the inode block, so the page lock is dropped first and the checks
          // are then repeated. The marker is already cleared, so the second round passes unless it
          // was set anew.
          f2fs_flush_inode_inline_data(fs, f2fs_node_of(page)->footer.ino);
          goto relock;
        }
        if (!inode_stored && f2fs_is_inode_block(f2fs_node_of(page))) {
          inode_stored = true;
          struct inode *inode = cached_inode(fs, f2fs_node_of(page)->footer.ino, true);
          if (inode) {
            f2fs_store_inode_to_page(inode, page);
            // iput may drop the last reference and evict the inode, which can need this page.
            unlock_page(page);
            iput(inode);
            goto relock;
          }
        }
        f2fs_wait_page_writeback_done(fs, page, NODE, true, true);
        if (!clear_page_dirty_for_io(page)) {
          unlock_page(page);
          continue;
        }
        clear_marks(page);
        bool submitted = false;
        int r = f2fs_write_node_page(page, false, &submitted, wbc, balance, io_kind, nullptr);
        if (r) unlock_page(page);
        else if (submitted) written++;
        ret = r;
        // Pages put back to dirty use up the budget too.
        if (--wbc->pages_to_write <= 0) stop = true;
      }
      for (unsigned int j = 0; j < nr; j++) put_page(pages[j]);
      if (!index) break;
    }
    // File dnodes would just be put back to dirty by f2fs_write_node_page under this same
    // condition.
    if (pass == 1 && !waits_for_all(wbc) && !f2fs_is_state(fs, SBI_CP_DISABLED)) break;
  }
  if (written) f2fs_flush_merged_bio(fs, NODE);
  if (f2fs_checkpoint_error(fs)) return -EIO;
  return ret == AOP_WRITEPAGE_ACTIVATE ? 0 : ret;
}

int f2fs_node_writepages(struct address_space *mapping, struct writeback_request *wbc) {
  f2fs_instance *fs = (f2fs_instance *)mapping->private_data;
  const int dirty = atomic_read(&fs->page_counts[F2FS_DIRTY_NODES]);
  if (f2fs_is_state(fs, SBI_POR_DOING)) {
    wbc->pages_redirtied += dirty;
    return 0;
  }
  f2fs_balance_background(fs, true);
  // A device over its dirty limit gets even a few node pages written.
  const int to_skip = inode_to_bdi(mapping->host)->wb.over_limit ? 0 : (int)(8 * BLOCKS_PER_SEG);
  if (!waits_for_all(wbc) && dirty < to_skip) {
    wbc->pages_redirtied += dirty;
    return 0;
  }
  if (waits_for_all(wbc)) {
    // Raised for the length of the sweep, the count turns background callers away here and stops
    // those already in f2fs_write_dirty_node_pages.
    atomic_inc(&fs->sync_node_writers);
  } else if (atomic_read(&fs->sync_node_writers)) {
    if (current_task->plug) blk_finish_plug(current_task->plug);
    wbc->pages_redirtied += dirty;
    return 0;
  }
  s32 diff = 0;
  if (!waits_for_all(wbc)) {
    // The sweep gets a budget of 512, and the difference is given back after it: from 1024, 100
    // pages leave 412 + 512 = 924. From 100, 150 pages would give -50, which max turns into 0.
    diff = wbc->pages_to_write - 512;
    wbc->pages_to_write = 512;
  }
  struct task_plug plug;
  blk_start_plug(&plug);
  f2fs_write_dirty_node_pages(fs, wbc, true, FS_NODE_IO);
  blk_finish_plug(&plug);
  if (!waits_for_all(wbc)) wbc->pages_to_write = max(0, wbc->pages_to_write + diff);
  else atomic_dec(&fs->sync_node_writers);
  return 0;
}

// ---- fsync dnodes under write-back -----------------------------------------------------------------------

void f2fs_init_fsync_node_tracking(f2fs_instance *fs) {
  INIT_LIST_HEAD(&fs->fsync_node_list);
  spin_lock_init(&fs->fsync_node_lock);
  // The first entry gets 1, so a seq of 0 means there is nothing to wait for.
  fs->fsync_node_seq = 0;
  fs->fsync_node_count = 0;
}

void f2fs_reset_node_tracking_count(f2fs_instance *fs) {
  unsigned long flags;
  spin_lock_irqsave(&fs->fsync_node_lock, flags);
  // Entries still listed keep their old numbers, so the list stays in ascending order only if it
  // is empty by now.
  fs->fsync_node_seq = 0;
  spin_unlock_irqrestore(&fs->fsync_node_lock, flags);
}

void f2fs_del_fsync_node_entry(f2fs_instance *fs, struct page *page) {
  f2fs_fsync_node_entry *e, *found = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&fs->fsync_node_lock, flags);
  list_for_each_entry(e, &fs->fsync_node_list, list) {
    if (e->page != page) continue;
    list_del(&e->list);
    fs->fsync_node_count--;
    found = e;
    break;
  }
  spin_unlock_irqrestore(&fs->fsync_node_lock, flags);
  // A page not on the list is a broken invariant; there is then no reference to drop.
  node_bug_on(fs, !found);
  if (!found) return;
  put_page(found->page);
  kmem_cache_free(f2fs_fsync_node_entry_cache, found);
}

// Waits from the oldest entry up to seq, so other files' writes with lower numbers are waited for
// too.
int f2fs_wait_fsync_node_writeback(f2fs_instance *fs, u32 seq) {
  u32 current_seq = 0;
  int ret = 0;
  while (seq && current_seq < seq) {
    unsigned long flags;
    spin_lock_irqsave(&fs->fsync_node_lock, flags);
    f2fs_fsync_node_entry *e =
        list_empty(&fs->fsync_node_list) ? nullptr : list_first_entry(&fs->fsync_node_list, f2fs_fsync_node_entry, list);
    // The head has the lowest number left: if that is beyond seq, the awaited writes have been
    // taken off already.
    if (!e || e->seq > seq) {
      spin_unlock_irqrestore(&fs->fsync_node_lock, flags);
      break;
    }
    current_seq = e->seq;
    struct page *page = e->page;
    // The entry and its reference can go once the lock is dropped, so the wait holds its own.
    get_page(page);
    spin_unlock_irqrestore(&fs->fsync_node_lock, flags);
    wait_on_page_writeback(page);
    if (PageError(page)) {
      ClearPageError(page);
      ret = -EIO;
    }
    put_page(page);
    if (ret) break;
  }
  // Called even after a page error, so that errors noted on the mapping are collected now; the
  // page's own error is returned first.
  int err = filemap_check_errors(fs->nm->node_mapping);
  return ret ? ret : err;
}

// ---- inline data held in data pages ------------------------------------------------------------------------

void f2fs_flush_inode_inline_data(f2fs_instance *fs, u32 ino) {
  struct inode *inode = cached_inode(fs, ino, false);
  if (!inode) return;
  struct page *page = find_get_page(inode->i_mapping, 0);
  // Does not wait for a locked page 0; nothing is copied then.
  if (page && !trylock_page(page)) {
    put_page(page);
    page = nullptr;
  }
  if (page) {
    if (PageUptodate(page) && PageDirty(page) && clear_page_dirty_for_io(page)) {
      const int err = f2fs_copy_page_to_inline_data(inode, page);
      // clear_page_dirty_for_io leaves this count to its caller. After a failed copy the page is
      // dirtied again, so the newer data is not lost.
      f2fs_account_clean_page(inode);
      if (err) set_page_dirty(page);
    }
    unlock_page(page);
    put_page(page);
  }
  iput(inode);
}

void f2fs_flush_all_inline_data(f2fs_instance *fs) {
  struct address_space *mapping = fs->nm->node_mapping;
  unsigned long index = 0;
  unsigned int nr;
  struct page *pages[BATCH];
  while ((nr = find_get_pages_range_tag(mapping, &index, ~0ul, PAGECACHE_TAG_DIRTY, BATCH, pages))) {
    for (unsigned int i = 0; i < nr; i++) {
      struct page *page = pages[i];
      if (!is_dnode_page(page)) continue;
      lock_page(page);
      if (page->mapping != mapping || !PageDirty(page)) {
        unlock_page(page);
        continue;
      }
      const bool pending = test_clear_inline_pending(page);
      const u32 ino = f2fs_node_of(page)->footer.ino;
      // The lock goes before the flush, which has to update the inode block.
      unlock_page(page);
      if (pending) f2fs_flush_inode_inline_data(fs, ino);
    }
    for (unsigned int j = 0; j < nr; j++) put_page(pages[j]);
    if (!index) break;
  }
}

// ---- the cleaner's move of a node page ---------------------------------------------------------------------

int f2fs_migrate_node_page(struct page *page, bool foreground) {
  // Takes over the caller's lock and reference and gives up both on each path. -EAGAIN tells the
  // caller that the node was not moved.
  f2fs_instance *fs = fs_of(page);
  int err = 0;
  if (foreground) {
    f2fs_wait_page_writeback_done(fs, page, NODE, true, true);
    set_page_dirty(page);
    if (!clear_page_dirty_for_io(page)) {
      err = -EAGAIN;
      unlock_page(page);
    } else {
      struct writeback_request wbc = {};
      // SYNC_ALL gets a file dnode past the rule that leaves it for fsync or a checkpoint.
      wbc.mode = SYNC_ALL;
      wbc.pages_to_write = 1;
      // A written page comes back unlocked; one put back to dirty is still locked.
      if (f2fs_write_node_page(page, false, nullptr, &wbc, false, FS_GC_NODE_IO, nullptr)) {
        err = -EAGAIN;
        unlock_page(page);
      }
    }
  } else {
    // A page under write-back is moved by that write already.
    if (!PageWriteback(page)) set_page_dirty(page);
    // In the background the page is just left dirty: a later write-back puts it in the log at a
    // new address.
    unlock_page(page);
  }
  put_page(page);
  return err;
}
