// Dirty-page tagging and page writeback.
//
// A page-cache page moves clean -> dirty (the `dirty` bit, the dirty mark
// of the index, the dirty counters) -> clean and under writeback
// (clear_page_dirty_for_io, then __test_set_page_writeback, both under the
// page lock) -> clean (end_page_writeback).  This file keeps those three
// views in step and holds the generic page-by-page writer.
#include "nolvo/pagemap.h"

#include "nolvo/backing-dev.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagevec.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/vmstat.h"
#include "nolvo/writeback.h"

// The dirty count of the page's LRU vector and the write-pending count of
// its zone, which move together.
static void dirty_counters_add(struct page *page, long delta) {
  // Uses the non-atomic `__mod` form for the zone count, so callers must have interrupts off. The
  // dirtying path gets that from the index lock, the clearing paths from local_irq_save.
  page_lruvec_stat_add(page, NR_FILE_DIRTY, delta);
  __mod_zone_page_state(page_zone(page), NR_ZONE_WRITE_PENDING, delta);
}

// Runs under the index lock, from the path that has just turned the dirty bit on, so a page is
// counted once per clean-to-dirty change. NR_DIRTIED and WB_DIRTIED count events and do not drop
// when the page is cleaned; the dirty and WB_RECLAIMABLE counts are current levels that do.
void page_dirty_account(struct page *page, struct address_space *mapping) {
  if (!mapping_can_writeback(mapping)) return;
  struct inode *inode = mapping->host;
  // The inode needs a writeback record before inode_to_wb can name the one to charge.
  inode_attach_wb(inode, page);
  struct bdi_wb *wb = inode_to_wb(inode);
  dirty_counters_add(page, 1);
  __mod_node_page_state(page_pgdat(page), NR_DIRTIED, 1);
  wb_stat_mod(wb, WB_RECLAIMABLE, 1);
  wb_stat_mod(wb, WB_DIRTIED, 1);
  // A page of another group than the record's (the root group's for the
  // root record): that group may flush this record.
  if (page_memcg(page) != (wb_is_root(wb) ? &memcg_root : wb->memcg)) memcg_track_foreign_dirty(page, wb);
  current_task->nr_dirtied++;
  dirtied_on_cpu++;
}

// Takes back only the level counts; the running totals of dirtied pages stay. For a page dropped
// without being written, so nothing is added to the written counts.
void page_dirty_unaccount(struct page *page, struct address_space *mapping, struct bdi_wb *wb) {
  if (!mapping_can_writeback(mapping)) return;
  dirty_counters_add(page, -1);
  wb_stat_mod(wb, WB_RECLAIMABLE, -1);
}

// Cancels the event counts of a dirtying that was no new write by a task. The level counts are
// left alone, because the page really is dirty again.
void account_page_redirty(struct page *page) {
  struct address_space *mapping = page->mapping;
  if (!mapping || !mapping_can_writeback(mapping)) return;
  struct bdi_wb *wb = inode_to_wb(mapping->host);
  current_task->nr_dirtied--;
  mod_node_page_state(page_pgdat(page), NR_DIRTIED, -1);
  wb_stat_mod(wb, WB_DIRTIED, -1);
}

// The atomic test-and-set picks one winner among racing callers: only the one that turned the bit
// on does the accounting and returns 1. The memcg page lock is held across both the bit and the
// counters, so the page cannot change group between them.
int __set_page_dirty_nobuffers(struct page *page) {
  lock_page_memcg(page);
  if (test_and_set_bit(PG_dirty, &page->flags)) {
    unlock_page_memcg(page);
    return 0;
  }
  struct address_space *mapping = page_mapping(page);
  // A page without a mapping has no index or inode to update, so the bit alone records the state.
  if (!mapping) {
    unlock_page_memcg(page);
    return 1;
  }
  unsigned long flags;
  xa_lock_irqsave(&mapping->pages, flags);
  // The mapping was read before the lock was taken. Had the page been detached meanwhile, the mark
  // and the counters would go to the wrong file.
  BUG_ON(page_mapping(page) != mapping);
  // A page without private data must be wholly up to date, or writeback would store contents that
  // were never read in.
  WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
  page_dirty_account(page, mapping);
  __xa_set_mark(&mapping->pages, page->index, PAGECACHE_TAG_DIRTY);
  xa_unlock_irqrestore(&mapping->pages, flags);
  unlock_page_memcg(page);
  // Done once the index lock is dropped, and only for a newly dirtied page.
  if (mapping->host) __mark_inode_dirty(mapping->host, ISTATE_DIRTY_PAGES);
  return 1;
}

// Sets the bit with no accounting and no index mark. The plain test first spares an atomic write
// when the page is already dirty.
int page_mark_dirty_only(struct page *page) {
  if (PageDirty(page)) return 0;
  return !test_and_set_bit(PG_dirty, &page->flags);
}

int set_page_dirty(struct page *page) {
  struct address_space *mapping = page_mapping(page);
  page = compound_head(page);
  if (likely(mapping)) {
    // A page written again is no longer one reclaim should rotate.
    if (PageReclaim(page)) ClearPageReclaim(page);
    int (*mark)(struct page *) = mapping->aops->mark_dirty;
    if (!mark) mark = __set_page_dirty_buffers;
    return mark(page);
  }
  if (PageDirty(page)) return 0;
  return !test_and_set_bit(PG_dirty, &page->flags);
}

// For callers that do not hold the page lock, which keeps the page from being truncated out of its
// mapping meanwhile. May sleep.
int set_page_dirty_lock(struct page *page) {
  lock_page(page);
  int ret = set_page_dirty(page);
  unlock_page(page);
  return ret;
}

// For a writepage that cannot write the page now. On a page whose dirty bit was cleared for I/O,
// the first call adds 1 to WB_RECLAIMABLE and to WB_DIRTIED, and the second takes the 1 off
// WB_DIRTIED again: the page is dirty once more but counts as dirtied once.
int redirty_page_for_writepage(struct writeback_request *wbc, struct page *page) {
  wbc->pages_redirtied++;
  int ret = __set_page_dirty_nobuffers(page);
  account_page_redirty(page);
  return ret;
}

// Leaves the index's dirty mark set on purpose. __test_set_page_writeback drops it under the index
// lock while setting the writeback mark, so lookups by mark do not lose the page in between.
// Returns 1 when the caller now has to write the page.
int clear_page_dirty_for_io(struct page *page) {
  BUG_ON(!PageLocked(page));
  struct address_space *mapping = page_mapping(page);
  if (mapping && mapping_can_writeback(mapping)) {
    // A dirty user mapping must fault again before it writes more.
    if (page_mkclean(page)) set_page_dirty(page);
    struct bdi_wb *wb = inode_to_wb(mapping->host);
    if (test_and_clear_bit(PG_dirty, &page->flags)) {
      unsigned long flags;
      local_irq_save(flags);
      dirty_counters_add(page, -1);
      wb_stat_mod(wb, WB_RECLAIMABLE, -1);
      local_irq_restore(flags);
      return 1;
    }
    return 0;
  }
  return test_and_clear_bit(PG_dirty, &page->flags);
}

// Forgets the dirty state without writing, so the data is given up. The index mark is not touched
// here.
void __cancel_dirty_page(struct page *page) {
  struct address_space *mapping = page_mapping(page);
  if (mapping && mapping_can_writeback(mapping)) {
    lock_page_memcg(page);
    if (test_and_clear_bit(PG_dirty, &page->flags)) {
      unsigned long flags;
      local_irq_save(flags);
      page_dirty_unaccount(page, mapping, inode_to_wb(mapping->host));
      local_irq_restore(flags);
    }
    unlock_page_memcg(page);
  } else {
    ClearPageDirty(page);
  }
}

// Returns the old state of the bit; counters and marks move only when it was clear. Write-pending
// fell by 1 in clear_page_dirty_for_io and rises by 1 here, then falls for good in
// page_writeback_test_clear.
int __test_set_page_writeback(struct page *page, bool keep_write) {
  struct address_space *mapping = page_mapping(page);
  int ret;
  lock_page_memcg(page);
  if (mapping && mapping_use_writeback_tags(mapping)) {
    struct inode *inode = mapping->host;
    XA_WALK_STATE(xas, &mapping->pages, page->index);
    unsigned long flags;
    xa_lock_irqsave(&mapping->pages, flags);
    // Moves the walk to the page's entry, which the mark calls below act on.
    xas_load(&xas);
    ret = test_and_set_bit(PG_writeback, &page->flags);
    if (!ret) {
      // Read before this page's own mark is set: only the first page under writeback puts the
      // inode on the superblock's list.
      bool on_list = mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK);
      xas_set_mark(&xas, PAGECACHE_TAG_WRITEBACK);
      if (bdi_cap_account_writeback(inode_to_bdi(inode))) wb_stat_mod(inode_to_wb(inode), WB_WRITEBACK, 1);
      if (!on_list && inode) sb_mark_inode_writeback(inode);
    }
    // A page dirtied again since its bit was cleared keeps the mark, so a later pass finds it.
    if (!PageDirty(page)) xas_clear_mark(&xas, PAGECACHE_TAG_DIRTY);
    // With keep_write the to-write mark survives, and a pass that looks pages up by that mark can
    // still find this one.
    if (!keep_write) xas_clear_mark(&xas, PAGECACHE_TAG_TOWRITE);
    xa_unlock_irqrestore(&mapping->pages, flags);
  } else {
    ret = test_and_set_bit(PG_writeback, &page->flags);
  }
  if (!ret) {
    page_lruvec_stat_add(page, NR_WRITEBACK, 1);
    mod_zone_page_state(page_zone(page), NR_ZONE_WRITE_PENDING, 1);
  }
  unlock_page_memcg(page);
  return ret;
}

// The reverse of __test_set_page_writeback. Bit and mark change under one hold of the index lock,
// so the tagged test below sees whether other pages of the inode are still being written.
int page_writeback_test_clear(struct page *page) {
  struct address_space *mapping = page_mapping(page);
  int ret;
  lock_page_memcg(page);
  if (mapping && mapping_use_writeback_tags(mapping)) {
    struct inode *inode = mapping->host;
    struct bdi *bdi = inode_to_bdi(inode);
    unsigned long flags;
    xa_lock_irqsave(&mapping->pages, flags);
    ret = test_and_clear_bit(PG_writeback, &page->flags);
    if (ret) {
      __xa_clear_mark(&mapping->pages, page->index, PAGECACHE_TAG_WRITEBACK);
      if (bdi_cap_account_writeback(bdi)) {
        struct bdi_wb *wb = inode_to_wb(inode);
        wb_stat_mod(wb, WB_WRITEBACK, -1);
        wb_writeout_inc(wb);
      }
    }
    if (inode && !mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK)) sb_clear_inode_writeback(inode);
    xa_unlock_irqrestore(&mapping->pages, flags);
  } else {
    ret = test_and_clear_bit(PG_writeback, &page->flags);
  }
  if (ret) {
    page_lruvec_stat_add(page, NR_WRITEBACK, -1);
    mod_zone_page_state(page_zone(page), NR_ZONE_WRITE_PENDING, -1);
    mod_node_page_state(page_pgdat(page), NR_WRITTEN, 1);
  }
  unlock_page_memcg(page);
  return ret;
}

void wait_on_page_writeback(struct page *page) {
  while (PageWriteback(page)) wait_on_page_bit(page, PG_writeback);
}

// Waits only where the superblock asks for page contents to hold still during I/O, as with
// checksummed data; elsewhere a page may be changed while it is written.
void wait_for_stable_page(struct page *page) {
  page = compound_head(page);
  struct address_space *mapping = page_mapping(page);
  if (!mapping || !mapping->host || !mapping->host->i_sb) return;
  if (mapping->host->i_sb->s_iflags & SB_I_STABLE_WRITES) wait_on_page_writeback(page);
}

// ---- writing a mapping's pages ------------------------------------------------------------

#define TAG_PAUSE_PAGES 4096u

// Copies dirty marks to to-write marks, fixing the set of pages a pass will handle. Without it, a
// task that keeps dirtying pages could keep a sync pass busy without end.
void tag_pages_for_writeback(struct address_space *mapping, unsigned long start, unsigned long end) {
  XA_WALK_STATE(xas, &mapping->pages, start);
  unsigned int tagged = 0;
  spin_lock_irq(&mapping->pages.lock);
  for (void *page = xas_find_marked(&xas, end, PAGECACHE_TAG_DIRTY); page;
       page = xas_find_marked(&xas, end, PAGECACHE_TAG_DIRTY)) {
    xas_set_mark(&xas, PAGECACHE_TAG_TOWRITE);
    // Falls through at 4096, 8192 and so on. The walk must be paused before the unlock, since the
    // tree may change while the lock is free.
    if (++tagged % TAG_PAUSE_PAGES) continue;
    // Let interrupts and other tasks in now and then on a big file.
    xas_pause(&xas);
    spin_unlock_irq(&mapping->pages.lock);
    _cond_resched();
    spin_lock_irq(&mapping->pages.lock);
  }
  spin_unlock_irq(&mapping->pages.lock);
}

// writepage gets each page locked, with its dirty bit already cleared, and is expected to unlock
// it unless it answers AOP_WRITEPAGE_ACTIVATE. A SYNC_NO_WAIT pass stops at the first error or
// when its budget is spent; a SYNC_ALL pass goes through the whole range and returns the first
// error.
int write_cache_pages(struct address_space *mapping, struct writeback_request *wbc,
                      writepage_t writepage, void *data) {
  int ret = 0;
  bool done = false;
  bool range_whole = false;
  unsigned long index, end;
  if (wbc->cyclic) {
    index = mapping->writeback_cursor;
    end = ULONG_MAX;
  } else {
    index = pagecache_index_of((u64)wbc->start_byte);
    end = pagecache_index_of((u64)wbc->end_byte);
    if (wbc->start_byte == 0 && wbc->end_byte == LLONG_MAX) range_whole = true;
  }
  xa_mark_t tag = PAGECACHE_TAG_DIRTY;
  if (wbc->mode == SYNC_ALL || wbc->tag_first) {
    // Pages dirtied from now on are not this pass's: they carry no to-write mark.
    tag_pages_for_writeback(mapping, index, end);
    tag = PAGECACHE_TAG_TOWRITE;
  }
  unsigned long done_index = index;
  struct pagevec pvec;
  pagevec_init(&pvec);
  while (!done && index <= end) {
    unsigned int nr = pagevec_lookup_range_tag(&pvec, mapping, &index, end, tag);
    if (!nr) break;
    for (unsigned int i = 0; i < nr; i++) {
      struct page *page = pvec.pages[i];
      done_index = page->index;
      lock_page(page);
      // The lookup took no page lock, so the page may have been truncated or cleaned by another
      // writer since.
      if (unlikely(page->mapping != mapping) || !PageDirty(page)) {
        unlock_page(page);
        continue;
      }
      if (PageWriteback(page)) {
        // A no-wait pass leaves a page already in flight for later. A SYNC_ALL pass must wait,
        // because that I/O may carry older contents.
        if (wbc->mode == SYNC_NO_WAIT) {
          unlock_page(page);
          continue;
        }
        wait_on_page_writeback(page);
      }
      BUG_ON(PageWriteback(page));
      if (!clear_page_dirty_for_io(page)) {
        unlock_page(page);
        continue;
      }
      int error = writepage(page, wbc, data);
      if (unlikely(error)) {
        // The page came back still locked, so it is unlocked here. This is not a failure: ret
        // stays unchanged and the pass goes on.
        if (error == AOP_WRITEPAGE_ACTIVATE) {
          unlock_page(page);
        } else if (wbc->mode != SYNC_ALL) {
          ret = error;
          // Steps past the failing page so that the next cyclic pass does not stick on it: an
          // error at index 7 leaves the cursor at 8.
          done_index = page->index + 1;
          done = true;
          break;
        } else if (!ret) {
          ret = error;
        }
      }
      // Pages whose write failed in a SYNC_ALL pass use up budget too, but there the count may go
      // below zero without ending the pass.
      if (--wbc->pages_to_write <= 0 && wbc->mode == SYNC_NO_WAIT) {
        done = true;
        break;
      }
    }
    pagevec_release(&pvec);
    _cond_resched();
  }
  if (wbc->cyclic && !done) done_index = 0;  // the pass reached the end: wrap
  // A partial range leaves the cursor alone, so small syncs do not disturb where the cyclic passes
  // resume.
  if (wbc->cyclic || (range_whole && wbc->pages_to_write > 0)) mapping->writeback_cursor = done_index;
  return ret;
}

static int writepage_recording(struct page *page, struct writeback_request *wbc, void *data) {
  struct address_space *mapping = (struct address_space *)data;
  int ret = mapping->aops->writepage(page, wbc);
  // Only failures are recorded: the page-left-locked answer is none.
  if (ret < 0) mapping_set_error(mapping, ret);
  return ret;
}

// The plug gathers the pass's requests so that the block layer can merge neighbouring pages before
// sending them.
int generic_writepages(struct address_space *mapping, struct writeback_request *wbc) {
  if (!mapping->aops->writepage) return 0;
  struct task_plug plug;
  blk_start_plug(&plug);
  int ret = write_cache_pages(mapping, wbc, writepage_recording, mapping);
  blk_finish_plug(&plug);
  return ret;
}

// A SYNC_ALL caller needs the data written, so running out of memory leads to a pause and another
// try, with no limit on tries. Other modes get -ENOMEM back.
int mapping_writepages(struct address_space *mapping, struct writeback_request *wbc) {
  if (wbc->pages_to_write <= 0) return 0;
  for (;;) {
    int ret = mapping->aops->writepages ? mapping->aops->writepages(mapping, wbc)
                                        : generic_writepages(mapping, wbc);
    if (ret != -ENOMEM || wbc->mode != SYNC_ALL) return ret;
    _cond_resched();
    congestion_wait(0, 2);
  }
}

// Entered with the page locked; the lock is given up on both paths, by writepage or by the else
// branch.
int write_one_page(struct page *page) {
  struct address_space *mapping = page->mapping;
  struct writeback_request wbc = {};
  wbc.mode = SYNC_ALL;
  wbc.pages_to_write = 1;
  int ret = 0;
  BUG_ON(!PageLocked(page));
  wait_on_page_writeback(page);
  if (clear_page_dirty_for_io(page)) {
    // Once writepage unlocks the page, it could be freed; this reference keeps it valid for the
    // wait.
    get_page(page);
    ret = mapping->aops->writepage(page, &wbc);
    if (ret == 0) wait_on_page_writeback(page);
    put_page(page);
  } else {
    unlock_page(page);
  }
  // Errors found when the I/O completes are recorded on the mapping and not returned by writepage,
  // so they are collected here.
  if (!ret) ret = filemap_check_errors(mapping);
  return ret;
}
