// Inode writeback and the flusher.  Each writeback record keeps its dirty
// inodes on time-ordered lists; its flusher work item (on the "writeback"
// workqueue) writes them back on request (sync, flushes of everything),
// periodically (pages older than the expiry age), and in the background
// (while the dirty pages are above the background threshold).  An inode is
// written in chunks sized from the device's bandwidth; one with more left
// waits on `b_more_io` for the next pass.
#include "nolvo/blk-cgroup.h"
#include "nolvo/writeback.h"

#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "nolvo/memcontrol.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sysctl.h"
#include "nolvo/vmstat.h"
#include "nolvo/wait_bit.h"
#include "nolvo/workqueue.h"
#include "../fs/inode_internal.h"

// In seconds, 43200 by default, and scaled by HZ where it is used. Zero makes times-only inodes
// expire at once and keeps `dirtytime_flush_fn` from arming itself again.
unsigned int dirtytime_expire_interval = 12 * 60 * 60;

namespace {

// `chunk_pages` rounds to multiples of this, and the rescuer's single pass uses it as its whole
// budget.
constexpr long WRITEBACK_CHUNK_UNIT = 1024;  // pages
// Stands for "no limit": `wb_split_pages` hands it on undivided. It also still fits the s32
// `pages_to_write` of a writeback request.
constexpr long LONG_MAX_PAGES = 0x7fffffff;
// The bits that make an inode dirty for writeback (the times-only bit apart).
constexpr unsigned long DIRTY_NOW = ISTATE_DIRTY_INODE | ISTATE_DIRTY_PAGES;

// One request to a flusher. An item with `auto_free` set is heap memory released by `finish_work`;
// the others live on the stack of a function that runs them itself or waits for `done`, so that
// function must not return earlier.
struct wb_work {
  // Budget that `sb_inodes_write` lowers by the pages consumed. Chunks are rounded up, so it can
  // go below zero (10 left and a full chunk of 1024 gives -1014); tests therefore use <= 0.
  long pages_left;
  struct super_block *sb;  // only this instance's inodes, or any
  enum writeback_sync_mode mode;
  // Lifts the chunk limit, and makes `requeue_inode` give a new time to an inode that is dirty
  // again after its write.
  unsigned int tag_first : 1;
  unsigned int periodic : 1;
  unsigned int cyclic : 1;
  unsigned int background : 1;
  // Set by `sync_inodes_sb`: times-only inodes are taken without waiting for their expiry, and the
  // wait for pages moves from the single inode to `wait_sb_inodes` at the end.
  unsigned int for_sync : 1;
  unsigned int auto_free : 1;
  enum wb_reason reason;
  struct list_head list;
  // May be null when nobody waits. Each queued item holds one count on it.
  struct wb_completion *done;
};

// Guards the `work_list` of every record, and ties the test of WB_REGISTERED to the insertion that
// depends on it.
DEFINE_SPINLOCK(wb_work_lock);

// Takes the link inside an inode, not a list head: callers pass `head.prev` for the oldest inode
// or `head.next` for the newest, after checking that the list is not empty.
struct inode *wb_inode(struct list_head *head) { return list_entry(head, struct inode, i_io_list); }

// The record gained its first dirty inode: its bandwidth counts in the device total.
bool wb_io_lists_populated(struct bdi_wb *wb) {
  // The flag lets the rate be added once per dirty period, however many inodes follow the first.
  if (wb_has_dirty_io(wb)) return false;
  wb->state |= WB_HAS_DIRTY_IO;
  WARN_ON_ONCE(!wb->avg_write_rate);
  atomic_add((int)wb->avg_write_rate, &wb->bdi->total_write_rate);
  return true;
}

// Undoes `wb_io_lists_populated` once the last inode has left. `b_dirty_time` is not tested:
// times-only inodes do not count as dirty I/O.
void wb_io_lists_depopulated(struct bdi_wb *wb) {
  if (wb_has_dirty_io(wb) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) && list_empty(&wb->b_more_io)) {
    wb->state &= ~WB_HAS_DIRTY_IO;
    int total = atomic_sub_return((int)wb->avg_write_rate, &wb->bdi->total_write_rate);
    WARN_ON_ONCE(total < 0);
  }
}

// Moves the inode to the head of a list: true when the record now has dirty inodes for the first time.
bool inode_list_move(struct inode *inode, struct bdi_wb *wb, struct list_head *head) {
  list_move(&inode->i_io_list, head);
  if (head != &wb->b_dirty_time) return wb_io_lists_populated(wb);
  // Moving to `b_dirty_time` may have taken the last inode off the three lists that count.
  wb_io_lists_depopulated(wb);
  return false;
}

void inode_list_del(struct inode *inode, struct bdi_wb *wb) {
  list_del_init(&inode->i_io_list);
  inode->i_state &= ~ISTATE_SYNC_QUEUED;
  wb_io_lists_depopulated(wb);
}

// Back to `b_dirty`; an inode older than the newest there is made the newest.
void redirty_tail(struct inode *inode, struct bdi_wb *wb) {
  // `b_dirty` is kept newest first, and this inode goes to the head. With a newest time of 500
  // there, an inode of time 300 would break the order, so it takes the current time; its age for
  // periodic writeback then starts over.
  if (!list_empty(&wb->b_dirty)) {
    struct inode *newest = wb_inode(wb->b_dirty.next);
    if (time_before(inode->dirtied_when, newest->dirtied_when)) inode->dirtied_when = jiffies;
  }
  inode_list_move(inode, wb, &wb->b_dirty);
  // With the mark gone, `__mark_inode_dirty` may place the inode on a list again.
  inode->i_state &= ~ISTATE_SYNC_QUEUED;
}

// Keeps both the dirtied time and ISTATE_SYNC_QUEUED, so the inode still belongs to the flusher,
// and `queue_io` brings it back at the next refill.
void requeue_io(struct inode *inode, struct bdi_wb *wb) { inode_list_move(inode, wb, &wb->b_more_io); }

// Dirtied after `t`; a time in the future (a wrapped counter) counts as old.
bool dirtied_after(const struct inode *inode, unsigned long t) {
  // With jiffies at 1000 and `t` at 700, a time of 800 gives true, 600 gives false, and 1200 gives
  // false as well, so that inode is written rather than left waiting for the clock to catch up.
  return time_after(inode->dirtied_when, t) && !time_after(inode->dirtied_when, jiffies);
}

// Moves inodes from the old end of `delaying` to the head of `dispatch` and returns how many.
// Entries already on `dispatch` stay nearer its tail, where `sb_inodes_write` takes its next
// inode, and so are written first.
int move_expired_inodes(struct list_head *delaying, struct list_head *dispatch, unsigned long dirtied_before) {
  LIST_HEAD(tmp);
  struct super_block *sb = nullptr;
  bool sort = false;
  int moved = 0;
  while (!list_empty(delaying)) {
    struct inode *inode = wb_inode(delaying->prev);
    // The list is ordered by age, so everything past the first inode that is too young is younger
    // still.
    if (dirtied_after(inode, dirtied_before)) break;
    // Inserting at the head while taking from the tail keeps the oldest inode at the tail of
    // `tmp`.
    list_move(&inode->i_io_list, &tmp);
    moved++;
    inode->i_state |= ISTATE_SYNC_QUEUED;
    // Inodes of the block-device instance do not ask for the sort; it is done when two other
    // instances meet on the list.
    if (sb_is_blkdev_sb(inode->i_sb)) continue;
    if (sb && sb != inode->i_sb) sort = true;
    sb = inode->i_sb;
  }
  if (!sort) {
    list_splice(&tmp, dispatch);
    return moved;
  }
  // Each instance's inodes together, so that one pass writes one instance.
  while (!list_empty(&tmp)) {
    // The oldest inode left decides which instance comes next. Taken oldest first, A1 B1 A2 is
    // written as A1 A2 B1: grouped by instance, and by age within each.
    sb = wb_inode(tmp.prev)->i_sb;
    struct list_head *pos, *next;
    // `next` is read before the body runs, because moving the inode rewrites its links.
    for (pos = tmp.prev, next = pos->prev; pos != &tmp; pos = next, next = pos->prev) {
      struct inode *inode = wb_inode(pos);
      if (inode->i_sb == sb) list_move(&inode->i_io_list, dispatch);
    }
  }
  return moved;
}

// Refills `b_io`; `wb_run_work` calls it when that list has run empty. Leftovers from `b_more_io`
// go in first and so end up nearest the tail, ahead of newly expired inodes.
void queue_io(struct bdi_wb *wb, struct wb_work *work, unsigned long dirtied_before) {
  list_splice_init(&wb->b_more_io, &wb->b_io);
  int moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, dirtied_before);
  // A sync takes times-only inodes up to its own cutoff; other passes take those that have waited
  // the full expiry interval.
  unsigned long time_expire = work->for_sync ? dirtied_before : jiffies - dirtytime_expire_interval * HZ;
  moved += move_expired_inodes(&wb->b_dirty_time, &wb->b_io, time_expire);
  // Inodes from `b_dirty_time` were not counted as dirty I/O before, so the record may become
  // dirty just here.
  if (moved) wb_io_lists_populated(wb);
}

// Adds an estimate of dirty inodes to the page count, so that a system with dirty metadata but no
// dirty pages still gets a pass.
unsigned long dirty_page_count(void) {
  return global_node_page_state(NR_FILE_DIRTY) + (unsigned long)inodes_dirty_estimate();
}

// Half a second of the device's write rate, capped by an eighth of the dirty threshold and by the
// remaining budget. A rate of 5000 and a threshold of 80000 give min(2500, 10000) = 2500.
long chunk_pages(struct bdi_wb *wb, struct wb_work *work) {
  if (work->mode == SYNC_ALL || work->tag_first) return LONG_MAX_PAGES;
  unsigned long background, thresh;
  global_dirty_thresholds(&background, &thresh);
  long pages = (long)min(wb->avg_write_rate / 2, thresh / 8);
  if (pages > work->pages_left) pages = work->pages_left;
  // Goes to the next multiple above, so 2500 becomes 3072, 2048 also becomes 3072, and 0 becomes
  // 1024: a chunk is never empty.
  return (pages + WRITEBACK_CHUNK_UNIT) / WRITEBACK_CHUNK_UNIT * WRITEBACK_CHUNK_UNIT;
}

// Writes one inode's pages and, if its metadata is dirty, its record.
int inode_write_locked(struct inode *inode, struct writeback_request *wbc) {
  struct address_space *mapping = inode->i_mapping;
  int ret = mapping_writepages(mapping, wbc);
  // Data must have reached the device before the metadata that refers to it is written below. A
  // sync of a whole instance skips this wait and does it once for all inodes in `wait_sb_inodes`.
  if (wbc->mode == SYNC_ALL && !wbc->from_sync) {
    int err = filemap_fdatawait_range(mapping, 0, 0x7fffffffffffffffLL);
    if (!ret) ret = err;
  }
  if ((inode->i_state & ISTATE_DIRTY_TIME) &&
      (wbc->mode == SYNC_ALL || wbc->from_sync ||
       time_after(jiffies, inode->dirtied_time_when + dirtytime_expire_interval * HZ)))
    __mark_inode_dirty(inode, ISTATE_DIRTY_SYNC);
  // The times-only mark stays until the times expire or a sync writes them
  // (turned into metadata dirtiness above): the inode then goes back to
  // `b_dirty_time`.
  unsigned long dirty = inode->i_state & DIRTY_NOW;
  // Cleared before the inode record is written, so that a change made during the write sets the
  // bits again and is not lost.
  inode->i_state &= ~dirty;
  // Pairs with the barrier in `__mark_inode_dirty`: either the dirtier sees the bits cleared and
  // sets them anew, or the tag test below sees its page.
  smp_mb();
  // Pages can remain when the chunk ran out or when new ones were dirtied meanwhile; the inode
  // must then stay dirty.
  if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) inode->i_state |= ISTATE_DIRTY_PAGES;
  // An inode with nothing but dirty pages needs no `write_inode` call.
  if (dirty & ~ISTATE_DIRTY_PAGES) {
    const struct super_ops *op = inode->i_sb ? inode->i_sb->s_op : nullptr;
    if (op && op->write_inode && !is_bad_inode(inode)) {
      int err = op->write_inode(inode, wbc);
      // The first error is the one returned; a page error is not hidden by a later metadata error.
      if (!ret) ret = err;
    }
  }
  return ret;
}

// Ends the section opened by setting ISTATE_SYNC. Callers settle the inode's list place first, so
// a woken waiter finds it final.
void inode_sync_complete(struct inode *inode) {
  inode->i_state &= ~ISTATE_SYNC;
  if (!(inode->i_state & ISTATE_FREEING)) inode_add_lru(inode);
  // The cleared bit must be visible before the wakeup looks for waiters, or a task about to sleep
  // could be missed.
  smp_mb();
  wake_up_bit(&inode->i_state, ISTATE_SYNC_BIT);
}

// Picks the list for an inode that has just been written, from what is still dirty and from how
// the write ended.
void requeue_inode(struct inode *inode, struct bdi_wb *wb, struct writeback_request *wbc) {
  // An inode being freed is left where it is.
  if (inode->i_state & ISTATE_FREEING) return;
  // Still dirty after an unlimited write means dirtied again during it. The new time is later than
  // the fixed cutoff of an explicit pass, so the pass does not chase a busy writer forever.
  if ((inode->i_state & DIRTY_NOW) && (wbc->mode == SYNC_ALL || wbc->tag_first)) inode->dirtied_when = jiffies;
  // Some pages could not be written now; going to `b_dirty` delays the retry instead of repeating
  // it in this pass.
  if (wbc->pages_redirtied) {
    redirty_tail(inode, wb);
    return;
  }
  if (mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY)) {
    // A used-up chunk means there is simply more to write, so the inode continues on the next
    // refill. Pages left despite remaining budget would make an immediate retry spin, so that
    // inode goes back to `b_dirty`.
    if (wbc->pages_to_write <= 0) requeue_io(inode, wb);
    else redirty_tail(inode, wb);
  } else if (inode->i_state & DIRTY_NOW) {
    redirty_tail(inode, wb);
  } else if (inode->i_state & ISTATE_DIRTY_TIME) {
    // The inode goes to the head of an age-ordered list and so needs a current time. The expiry of
    // its timestamps still counts from `dirtied_time_when`, which is left alone.
    inode->dirtied_when = jiffies;
    inode_list_move(inode, wb, &wb->b_dirty_time);
    inode->i_state &= ~ISTATE_SYNC_QUEUED;
  } else {
    inode_list_del(inode, wb);
  }
}

void sleep_on_writeback(struct inode *inode) {
  if (inode->i_state & ISTATE_SYNC) wait_on_bit(&inode->i_state, ISTATE_SYNC_BIT, TASK_UNINTERRUPTIBLE);
}

// Writes inodes of one instance from the old end of `b_io`, and returns the pages written plus one
// for each inode that came out clean. The caller must keep the instance from being unmounted.
long sb_inodes_write(struct super_block *sb, struct bdi_wb *wb, struct wb_work *work) {
  struct writeback_request wbc = {};
  wbc.mode = work->mode;
  wbc.tag_first = work->tag_first;
  wbc.periodic = work->periodic;
  wbc.background = work->background;
  wbc.from_sync = work->for_sync;
  wbc.cyclic = work->cyclic;
  wbc.start_byte = 0;
  wbc.end_byte = 0x7fffffffffffffffLL;
  unsigned long start = jiffies;
  long wrote = 0;
  while (!list_empty(&wb->b_io)) {
    struct inode *inode = wb_inode(wb->b_io.prev);
    if (inode->i_sb != sb) {
      // Work bound to one instance puts strangers aside and goes on. Unbound work stops here, so
      // that `wb_write_inodes` can lock the next instance.
      if (work->sb) {
        redirty_tail(inode, wb);
        continue;
      }
      break;
    }
    if (inode->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) {
      redirty_tail(inode, wb);
      continue;
    }
    if (inode->i_state & ISTATE_SYNC) {
      // Another task is writing this inode. A pass without waiting comes back to it later; an
      // integrity pass sleeps and then reads the list tail afresh, since the inode may have moved
      // meanwhile.
      if (wbc.mode != SYNC_ALL) {
        requeue_io(inode, wb);
        continue;
      }
      sleep_on_writeback(inode);
      continue;
    }
    inode->i_state |= ISTATE_SYNC;
    wbc_attach_and_unlock_inode(&wbc, inode);
    long chunk = chunk_pages(wb, work);
    wbc.pages_to_write = (s32)chunk;
    wbc.pages_redirtied = 0;
    inode_write_locked(inode, &wbc);
    wbc_detach_inode(&wbc);
    // The request counts down what it consumed. With a chunk of 3072, 72 left over and 500
    // redirtied, the budget drops by 3000 while 2500 pages count as written.
    work->pages_left -= chunk - wbc.pages_to_write;
    long done = chunk - wbc.pages_to_write - wbc.pages_redirtied;
    if (done > 0) wrote += done;
    // The pages gathered so far go to the device before the flusher yields.
    if (current_task->plug && test_task_thread_flag(current_task, TIF_NEED_RESCHED))
      blk_plug_flush_pending(current_task->plug, false);
    _cond_resched();
    // Read again after the write, as `inode_switch_workfn` may have moved the inode to another
    // record in the meantime.
    struct bdi_wb *now_wb = inode_to_wb(inode);
    // Counts an inode whose metadata alone was written; without this `wb_run_work` would take such
    // a pass for one without progress and stop.
    if (!(inode->i_state & ISTATE_DIRTY)) wrote++;
    requeue_inode(inode, now_wb, &wbc);
    inode_sync_complete(inode);
    // The limits apply after some progress. Leaving after a tenth of a second lets `wb_run_work`
    // check again for waiting requests and for the background threshold.
    if (wrote) {
      if (time_after(jiffies, start + HZ / 10)) break;
      if (work->pages_left <= 0) break;
    }
  }
  return wrote;
}

// Serves work that names no instance: it pins the owner of the oldest inode, writes that
// instance's run of inodes, and goes on to the next owner.
long wb_write_inodes(struct bdi_wb *wb, struct wb_work *work) {
  unsigned long start = jiffies;
  long wrote = 0;
  while (!list_empty(&wb->b_io)) {
    struct inode *inode = wb_inode(wb->b_io.prev);
    struct super_block *sb = inode->i_sb;
    // The flusher must not sleep here: a holder of `s_umount` may itself be waiting for work
    // queued to this flusher.
    if (!down_read_trylock(&sb->s_umount)) {
      redirty_tail(inode, wb);
      continue;
    }
    if (!sb->s_root || !(sb->s_flags & SB_BORN)) {
      up_read(&sb->s_umount);
      redirty_tail(inode, wb);
      continue;
    }
    wrote += sb_inodes_write(sb, wb, work);
    up_read(&sb->s_umount);
    if (wrote) {
      if (time_after(jiffies, start + HZ / 10)) break;
      if (work->pages_left <= 0) break;
    }
  }
  return wrote;
}

// Repeats refill and write until the budget is used, the work has to give way, or nothing moves
// any more. Returns the pages consumed.
long wb_run_work(struct bdi_wb *wb, struct wb_work *work) {
  long nr_pages = work->pages_left;
  unsigned long start = jiffies;
  struct task_plug plug;
  blk_start_plug(&plug);
  for (;;) {
    if (work->pages_left <= 0) break;
    // Background and periodic work give way to explicit requests.
    if ((work->background || work->periodic) && !list_empty(&wb->work_list)) break;
    if (work->background && !wb_above_background(wb)) break;
    // An explicit request keeps its start as a fixed cutoff, so inodes dirtied while it runs do
    // not prolong it. Periodic work takes inodes past the expiry age, and background work takes
    // whatever is dirty.
    unsigned long dirtied_before = start;
    if (work->periodic) dirtied_before = jiffies - dirty_expire_interval;
    else if (work->background) dirtied_before = jiffies;
    if (list_empty(&wb->b_io)) queue_io(wb, work, dirtied_before);
    // An instance named by the work needs no lock here, because the requester holds `s_umount` and
    // waits for the result.
    long progress = work->sb ? sb_inodes_write(work->sb, wb, work) : wb_write_inodes(wb, work);
    wb_bandwidth_refresh(wb, start);
    if (progress) continue;
    if (list_empty(&wb->b_more_io)) break;
    // Nothing was written, yet inodes are waiting in `b_more_io`, possibly because another task is
    // writing them. Sleeping on one avoids a busy loop.
    sleep_on_writeback(wb_inode(wb->b_more_io.prev));
  }
  blk_finish_plug(&plug);
  return nr_pages - work->pages_left;
}

// Takes requests in the order they were queued; null when there are none.
struct wb_work *next_work(struct bdi_wb *wb) {
  struct wb_work *work = nullptr;
  spin_lock_bh(&wb_work_lock);
  if (!list_empty(&wb->work_list)) {
    work = list_entry(wb->work_list.next, struct wb_work, list);
    list_del_init(&work->list);
  }
  spin_unlock_bh(&wb_work_lock);
  return work;
}

void finish_work(struct wb_work *work) {
  // Read before the item is freed on the next line.
  struct wb_completion *done = work->done;
  if (work->auto_free) kfree(work);
  if (done && atomic_dec_and_test(&done->count)) wake_up_all(done->waitq);
}

void wb_work_queue(struct bdi_wb *wb, struct wb_work *work) {
  // Counted before the item becomes visible to the flusher, so that a fast finish cannot bring the
  // count to zero early.
  if (work->done) atomic_inc(&work->done->count);
  spin_lock_bh(&wb_work_lock);
  if (wb->state & WB_REGISTERED) {
    list_add_tail(&work->list, &wb->work_list);
    mod_delayed_work(bdi_wq, &wb->dwork, 0);
  } else {
    // A record no longer registered has no flusher run to rely on. The item is finished
    // unexecuted, so its waiter is not left sleeping.
    spin_unlock_bh(&wb_work_lock);
    finish_work(work);
    return;
  }
  spin_unlock_bh(&wb_work_lock);
}

// The count starts at 1 for the waiter itself, so it cannot reach zero while items are still being
// queued. With two items it is 3, drops to 2 here, and the two finishes bring it to 0.
void completion_wait(struct wb_completion *done) {
  if (atomic_dec_and_test(&done->count)) return;
  wait_event(*done->waitq, !atomic_read(&done->count));
}

// The record's part of n pages, by its share of the device bandwidth.
long wb_split_pages(struct bdi_wb *wb, long n) {
  unsigned long total = (unsigned long)atomic_read(&wb->bdi->total_write_rate);
  if (n == LONG_MAX_PAGES || !total || wb->avg_write_rate >= total) return n;
  // With n = 1000, a rate of 300 in a total of 1200 gets 250 pages. Rounding up gives a slow
  // record at least one page: 100 pages at 1 in 1000 gives 1, not 0.
  return (long)DIV_ROUND_UP((u64)n * wb->avg_write_rate, (u64)total);
}

// Queues a copy of `base` on the device's records that have something to write. The copies share
// `base->done`, which the caller waits on after this returns.
void bdi_split_work(struct bdi *bdi, struct wb_work *base, bool skip_if_busy) {
  struct bdi_wb *wb;
  list_for_each_entry(wb, &bdi->wb_records, bdi_node) {
    // Times-only inodes matter to an integrity sync alone, so other requests skip a record that
    // has nothing else.
    if (!wb_has_dirty_io(wb) && (base->mode == SYNC_NO_WAIT || list_empty(&wb->b_dirty_time))) continue;
    if (skip_if_busy && (wb->state & WB_WRITEBACK_RUNNING)) continue;
    long pages = wb_split_pages(wb, base->pages_left);
    auto *work = (struct wb_work *)kmalloc(sizeof(struct wb_work), GFP_ATOMIC);
    if (work) {
      *work = *base;
      work->pages_left = pages;
      work->auto_free = 1;
      INIT_LIST_HEAD(&work->list);
      wb_work_queue(wb, work);
      continue;
    }
    // No memory: the work runs from the caller's stack, and is waited for.
    struct wb_completion fallback = {ATOMIC_INIT(1), &bdi->wb_waitq};
    struct wb_work local = *base;
    local.pages_left = pages;
    local.auto_free = 0;
    local.done = &fallback;
    INIT_LIST_HEAD(&local.list);
    wb_work_queue(wb, &local);
    // `local` and `fallback` go out of scope with this loop step, so the flusher has to be done
    // with them here.
    completion_wait(&fallback);
  }
}

// Needs no memory for a work item: the request is a flag on the record. While it is set, further
// requests merge into it and the first reason stands.
void wb_request_flush_all(struct bdi_wb *wb, enum wb_reason reason) {
  if (!wb_has_dirty_io(wb) || (wb->state & WB_START_ALL)) return;
  wb->state |= WB_START_ALL;
  wb->flush_all_reason = reason;
  wb_run_flusher_now(wb);
}

// One flusher run, in order of urgency: queued requests, a pending flush of everything, the
// periodic pass, then background writeback.
long wb_do_writeback(struct bdi_wb *wb) {
  long wrote = 0;
  // Lets `bdi_split_work` pass over a busy record when its caller asked for that.
  wb->state |= WB_WRITEBACK_RUNNING;
  struct wb_work *work;
  while ((work = next_work(wb))) {
    wrote += wb_run_work(wb, work);
    finish_work(work);
  }
  if (wb->state & WB_START_ALL) {
    long nr = (long)dirty_page_count();
    if (nr) {
      struct wb_work w = {};
      w.pages_left = wb_split_pages(wb, nr);
      w.mode = SYNC_NO_WAIT;
      w.cyclic = 1;
      w.reason = (enum wb_reason)wb->flush_all_reason;
      wrote += wb_run_work(wb, &w);
    }
    // Cleared after the pass, and also when nothing was dirty; until then `wb_request_flush_all`
    // ignores new requests.
    wb->state &= ~WB_START_ALL;
  }
  // An interval of zero turns the periodic pass off.
  if (dirty_writeback_interval && !time_before(jiffies, wb->last_periodic_flush + dirty_writeback_interval)) {
    wb->last_periodic_flush = jiffies;
    long nr = (long)dirty_page_count();
    if (nr) {
      struct wb_work w = {};
      w.pages_left = nr;
      w.mode = SYNC_NO_WAIT;
      w.periodic = 1;
      w.cyclic = 1;
      w.reason = WB_REASON_PERIODIC;
      wrote += wb_run_work(wb, &w);
    }
  }
  if (wb_above_background(wb)) {
    struct wb_work w = {};
    // No page limit: `wb_run_work` ends this pass once dirty pages fall below the background
    // threshold or a request arrives.
    w.pages_left = LONG_MAX_PAGES;
    w.mode = SYNC_NO_WAIT;
    w.background = 1;
    w.cyclic = 1;
    w.reason = WB_REASON_BACKGROUND;
    wrote += wb_run_work(wb, &w);
  }
  wb->state &= ~WB_WRITEBACK_RUNNING;
  return wrote;
}

void writeback_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason, bool skip_if_busy) {
  struct bdi *bdi = sb->s_backing_dev;
  if (!bdi || bdi == &noop_backing_dev_info || !bdi_has_dirty_io(bdi)) return;
  // The flusher takes no lock of its own for work that names an instance, so it relies on this
  // one.
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  struct wb_completion done = {ATOMIC_INIT(1), &bdi->wb_waitq};
  struct wb_work work = {};
  work.sb = sb;
  work.mode = SYNC_NO_WAIT;
  work.tag_first = 1;
  work.done = &done;
  // The clamp keeps the value within the page-count range; at the limit each record gets an
  // undivided budget.
  work.pages_left = (long)min(nr, (unsigned long)LONG_MAX_PAGES);
  work.reason = reason;
  bdi_split_work(bdi, &work, skip_if_busy);
  // Waits until the flushers have gone through the items, not until the pages they submitted have
  // been written.
  completion_wait(&done);
}

// Waits for pages under writeback of an instance's inodes, including writes that other tasks
// started.
void wait_sb_inodes(struct super_block *sb) {
  // One waiter at a time: a second one would find the list emptied by the splice below and return
  // before the I/O was done.
  mutex_lock(&sb->s_sync_lock);
  LIST_HEAD(sync_list);
  unsigned long flags;
  local_irq_save(flags);
  list_splice_init(&sb->s_inodes_wb, &sync_list);
  local_irq_restore(flags);
  for (;;) {
    // Write-back completions unlink inodes from interrupts: the emptiness
    // test and the first entry are read with interrupts off, or the list
    // head itself could be taken for an inode.
    local_irq_save(flags);
    if (list_empty(&sync_list)) {
      local_irq_restore(flags);
      break;
    }
    struct inode *inode = list_entry(sync_list.next, struct inode, i_wb_list);
    // Back on the instance's list before the wait, so that a completion can unlink it from there
    // and a later sync still finds it.
    list_move_tail(&inode->i_wb_list, &sb->s_inodes_wb);
    local_irq_restore(flags);
    struct address_space *mapping = inode->i_mapping;
    if (!mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK)) continue;
    if (inode->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) continue;
    // The reference keeps the inode in memory while this task sleeps.
    atomic_inc(&inode->i_count);
    filemap_fdatawait_keep_errors(mapping);
    _cond_resched();
    iput(inode);
  }
  mutex_unlock(&sb->s_sync_lock);
}

// Timestamp-only inodes are written after `dirtytime_expire_seconds`.
void dirtytime_flush_fn(struct work_item *work);
struct delayed_work_item dirtytime_work;

// Just wakes the flushers; `queue_io` decides which inodes have expired.
void dirtytime_flush_fn(struct work_item *) {
  struct bdi *bdi;
  list_for_each_entry(bdi, &bdi_list, bdi_list) {
    struct bdi_wb *wb;
    list_for_each_entry(wb, &bdi->wb_records, bdi_node) if (!list_empty(&wb->b_dirty_time)) wb_run_flusher_now(wb);
  }
  if (dirtytime_expire_interval) schedule_delayed_work(&dirtytime_work, dirtytime_expire_interval * HZ);
}

int dirtytime_handler(const struct sysctl_table *t, int write, void *buf, size_t *lenp, s64 *ppos) {
  int ret = proc_dointvec_minmax(t, write, buf, lenp, ppos);
  // Runs the work at once, so that it arms itself with the new interval instead of first waiting
  // out the old one. This also restarts it after a zero.
  if (!ret && write) mod_delayed_work(system_wq, &dirtytime_work, 0);
  return ret;
}

// The lower bound of zero rejects negative intervals, and the empty entry ends the table.
struct sysctl_table writeback_sysctls[] = {
    {.name = "dirtytime_expire_seconds", .data = &dirtytime_expire_interval, .maxlen = sizeof(int), .mode = 0644,
     .handler = dirtytime_handler, .extra1 = SYSCTL_ZERO},
    {},
};

int inode_writeback_init(void) {
  // The work has to be ready before the sysctl is registered, because a write to it reschedules
  // this work.
  INIT_DELAYED_WORK(&dirtytime_work, dirtytime_flush_fn);
  schedule_delayed_work(&dirtytime_work, dirtytime_expire_interval * HZ);
  register_sysctl("vm", writeback_sysctls);
  return 0;
}
subsys_initcall(inode_writeback_init);

}  // namespace

// Records new dirtiness and, when a clean inode becomes dirty, puts it on the matching list of its
// record.
void __mark_inode_dirty(struct inode *inode, unsigned int flags) {
  struct super_block *sb = inode->i_sb;
  if ((flags & (ISTATE_DIRTY_INODE | ISTATE_DIRTY_TIME)) && sb && sb->s_op && sb->s_op->dirty_inode)
    sb->s_op->dirty_inode(inode, (int)(flags & (ISTATE_DIRTY_INODE | ISTATE_DIRTY_TIME)));
  if (flags & ISTATE_DIRTY_INODE) flags &= ~ISTATE_DIRTY_TIME;
  bool dirtytime = flags & ISTATE_DIRTY_TIME;
  smp_mb();
  // Writing the metadata will write the times too, so the weaker mark adds nothing.
  if (dirtytime && (inode->i_state & ISTATE_DIRTY_INODE)) return;
  // Metadata dirtiness takes the times-only mark over, so both are never set.
  bool times_over = (flags & ISTATE_DIRTY_INODE) && (inode->i_state & ISTATE_DIRTY_TIME);
  if ((inode->i_state & flags) == flags && !times_over) return;
  // Taken before the new bits go in: it tells whether the inode already sits on a list for
  // writeback.
  bool was_dirty = inode->i_state & DIRTY_NOW;
  if (!inode->i_wb) inode_attach_wb(inode, nullptr);
  if (flags & ISTATE_DIRTY_INODE) inode->i_state &= ~ISTATE_DIRTY_TIME;
  inode->i_state |= flags;
  // The flusher requeues an inode it has queued for its pass.
  if (inode->i_state & ISTATE_SYNC_QUEUED) return;
  if (!S_ISBLK(inode->i_mode) && inode_unhashed(inode)) return;
  if (inode->i_state & ISTATE_FREEING) return;
  // Keeps its place and its first dirtied time, so constant rewriting cannot postpone periodic
  // writeback.
  if (was_dirty) return;
  // Already on b_dirty_time: it moves to b_dirty below.
  struct bdi_wb *wb = inode_to_wb(inode);
  struct bdi *bdi = wb->bdi;
  WARN(bdi_cap_writeback(bdi) && !(wb->state & WB_REGISTERED), "bdi-%s not registered\n", bdi->device_name);
  inode->dirtied_when = jiffies;
  // The start of the timestamp expiry that `inode_write_locked` checks.
  if (dirtytime) inode->dirtied_time_when = jiffies;
  struct list_head *list = (inode->i_state & DIRTY_NOW) ? &wb->b_dirty : &wb->b_dirty_time;
  // True when this is the record's first dirty inode, which is when a flush has to be scheduled.
  // Times-only inodes give false and wait for `dirtytime_flush_fn` or a sync.
  bool wakeup = inode_list_move(inode, wb, list);
  if (wakeup && bdi_cap_writeback(bdi)) wb_schedule_flush(wb);
}

void inode_io_list_del(struct inode *inode) {
  if (list_empty(&inode->i_io_list)) {
    inode->i_state &= ~ISTATE_SYNC_QUEUED;
    return;
  }
  inode_list_del(inode, inode_to_wb(inode));
}

void inode_wait_for_writeback(struct inode *inode) {
  wait_on_bit(&inode->i_state, ISTATE_SYNC_BIT, TASK_UNINTERRUPTIBLE);
}

// Writes one inode from the caller's context, keeping flushers and other writers out with the
// ISTATE_SYNC bit.
int sync_inode(struct inode *inode, struct writeback_request *wbc) {
  if (inode->i_state & ISTATE_SYNC) {
    if (wbc->mode != SYNC_ALL) return 0;
    inode_wait_for_writeback(inode);
  }
  // A clean inode may still have pages on their way to the device; an integrity caller goes on in
  // order to wait for them.
  if (!(inode->i_state & ISTATE_DIRTY) &&
      (wbc->mode != SYNC_ALL || !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK)))
    return 0;
  inode->i_state |= ISTATE_SYNC;
  wbc_attach_and_unlock_inode(wbc, inode);
  int ret = inode_write_locked(inode, wbc);
  wbc_detach_inode(wbc);
  // An inode that is still dirty stays on its list for the flusher.
  if (!(inode->i_state & ISTATE_DIRTY) && !list_empty(&inode->i_io_list)) inode_list_del(inode, inode_to_wb(inode));
  inode_sync_complete(inode);
  return ret;
}

int write_inode_now(struct inode *inode, int sync) {
  struct writeback_request wbc = {};
  // A mapping without writeback gets a budget of zero pages, which leaves the metadata to write.
  wbc.pages_to_write = mapping_can_writeback(inode->i_mapping) ? LONG_MAX_PAGES : 0;
  wbc.mode = sync ? SYNC_ALL : SYNC_NO_WAIT;
  wbc.start_byte = 0;
  wbc.end_byte = 0x7fffffffffffffffLL;
  return sync_inode(inode, &wbc);
}

int sync_inode_metadata(struct inode *inode, int wait) {
  struct writeback_request wbc = {};
  wbc.mode = wait ? SYNC_ALL : SYNC_NO_WAIT;
  wbc.pages_to_write = 0;
  return sync_inode(inode, &wbc);
}

// ---- group ownership of inodes -------------------------------------------------------------

namespace {

// An I/O shorter than an eighth of the running average does not count; each
// history slot stands for 1024 time units (1/8 s at 8192 units a second).
constexpr unsigned int FOREIGN_AVG_SHIFT = 3;
constexpr unsigned int FOREIGN_CUT_SHIFT = 3;
constexpr unsigned int FOREIGN_SLOT_UNITS = 1024;
// One write can fill at most 5 of the 16 slots, so a single long write by another group cannot
// cause a switch; it takes at least two.
constexpr unsigned int FOREIGN_MAX_SLOTS = 5;
constexpr unsigned int FOREIGN_SWITCH_SLOTS = 8;  // of the 16 in the history
constexpr int MAX_SWITCHES_IN_FLIGHT = 1024;

atomic_t switches_in_flight;
struct workqueue *switch_wq;

// Carries a switch through a grace period and then a workqueue. It owns a reference on the inode
// and one on the new record.
struct inode_switch_request {
  struct inode *inode;
  struct bdi_wb *new_wb;
  struct rcu_entry rcu;
  struct work_item work;
};

int __init switch_wq_init(void) {
  switch_wq = alloc_workqueue("inode_switch_wbs", 0, 0);
  return switch_wq ? 0 : -ENOMEM;
}
core_initcall(switch_wq_init);

unsigned short memcg_id_of(struct mem_cgroup *memcg) { return memcg ? memcg->id : memcg_root.id; }

// Moves the inode's page counts and its list place from its record to the new one.
void inode_switch_workfn(struct work_item *item) {
  struct inode_switch_request *req = container_of(item, struct inode_switch_request, work);
  struct inode *inode = req->inode;
  struct address_space *mapping = inode->i_mapping;
  struct bdi_wb *old_wb = inode_to_wb(inode), *new_wb = req->new_wb;
  struct bdi *bdi = inode_to_bdi(inode);
  bool switched = false;

  // `sync_inodes_sb` holds this for writing, so a switch waits until a running sync has finished
  // with its records.
  down_read(&bdi->wb_switch_rwsem);
  unsigned long flags;
  xa_lock_irqsave(&mapping->pages, flags);
  if (!(inode->i_state & ISTATE_FREEING)) {
    u32 index = 0;
    struct page *page;
    while ((page = (struct page *)xa_find(&mapping->pages, &index, 0xFFFFFFFFu, PAGECACHE_TAG_DIRTY)) != nullptr) {
      // A page can keep its dirty tag after its dirty flag is gone; just the flagged ones are
      // moved between the counts.
      if (PageDirty(page)) {
        wb_stat_mod(old_wb, WB_RECLAIMABLE, -1);
        wb_stat_mod(new_wb, WB_RECLAIMABLE, 1);
      }
      // The index wraps to 0 after 0xFFFFFFFF, and without this test the search would start over.
      if (++index == 0) break;
    }
    index = 0;
    while ((page = (struct page *)xa_find(&mapping->pages, &index, 0xFFFFFFFFu, PAGECACHE_TAG_WRITEBACK)) != nullptr) {
      WARN_ON_ONCE(!PageWriteback(page));
      wb_stat_mod(old_wb, WB_WRITEBACK, -1);
      wb_stat_mod(new_wb, WB_WRITEBACK, 1);
      if (++index == 0) break;
    }
    if (!list_empty(&inode->i_io_list)) {
      inode_list_del(inode, old_wb);
      // Keep `b_dirty` newest first: go past every inode dirtied later.
      struct list_head *pos = &new_wb->b_dirty;
      struct inode *other;
      list_for_each_entry(other, &new_wb->b_dirty, i_io_list) {
        if (!time_after(other->dirtied_when, inode->dirtied_when)) break;
        pos = &other->i_io_list;
      }
      // `pos` is the last inode dirtied later, or the list head. With times 900, 700 and 400
      // there, an inode of 600 goes in after 700.
      inode_list_move(inode, new_wb, pos);
    }
    inode->i_wb = new_wb;
    // The votes were cast against the old owner and mean nothing for the new one.
    inode->i_wb_frn_winner = 0;
    inode->i_wb_frn_avg_time = 0;
    inode->i_wb_frn_history = 0;
    switched = true;
  }
  inode->i_state &= ~ISTATE_WB_SWITCH;
  xa_unlock_irqrestore(&mapping->pages, flags);
  up_read(&bdi->wb_switch_rwsem);

  if (switched) {
    // The inode arrived without the wakeup that `__mark_inode_dirty` gives, so the new record's
    // flusher is started here.
    if (wb_has_dirty_io(new_wb)) wb_run_flusher_now(new_wb);
    // The inode's reference on the old record ends, and the request's reference on the new one
    // becomes the inode's. Without a switch the request's reference is returned instead.
    wb_put(old_wb);
  } else {
    wb_put(new_wb);
  }
  iput(inode);
  kfree(req);
  atomic_dec(&switches_in_flight);
}

void inode_switch_rcu_fn(struct rcu_entry *head) {
  struct inode_switch_request *req = container_of(head, struct inode_switch_request, rcu);
  // An RCU callback must not sleep, but the switch takes a semaphore, so it runs from the
  // workqueue.
  queue_work(switch_wq, &req->work);
}

}  // namespace

// If one of these conditions fails, the inode belongs to the device's own record and ownership is
// not tracked.
bool inode_cgwb_enabled(struct inode *inode) {
  return memory_cgrp_subsys_on_dfl_key && io_cgrp_subsys_on_dfl_key && inode->i_sb &&
         (inode->i_sb->s_iflags & SB_I_CGROUPWB) && bdi_cap_writeback(inode_to_bdi(inode));
}

void inode_detach_wb(struct inode *inode) {
  struct bdi_wb *wb = inode->i_wb;
  inode->i_wb = nullptr;
  wb_put(wb);
}

void inode_attach_wb(struct inode *inode, struct page *page) {
  if (inode->i_wb) return;
  struct bdi *bdi = inode_to_bdi(inode);
  struct bdi_wb *wb = nullptr;
  if (inode_cgwb_enabled(inode)) {
    // The group of the page dirtied, else the writer's.
    struct mem_cgroup *memcg = page ? page_memcg(page) : nullptr;
    if (memcg) {
      wb = wb_find_or_make(bdi, memcg, GFP_ATOMIC);
    } else if (current_task->mm && (memcg = get_mem_cgroup_from_mm(current_task->mm)) != nullptr) {
      wb = wb_find_or_make(bdi, memcg, GFP_ATOMIC);
      css_put(&memcg->css);
    }
  }
  // Also reached when no group record could be found or made, so an inode always ends up with a
  // record.
  if (!wb) wb = &bdi->wb;
  // A racing dirtier that installed its record first keeps it.
  if (cmpxchg(&inode->i_wb, (struct bdi_wb *)nullptr, wb) != nullptr) wb_put(wb);
}

void inode_switch_records(struct inode *inode, unsigned short memcg_id) {
  // Giving up is harmless: the history is kept, and a later write can ask again.
  if ((inode->i_state & ISTATE_WB_SWITCH) || atomic_read(&switches_in_flight) > MAX_SWITCHES_IN_FLIGHT) return;
  struct inode_switch_request *req = (struct inode_switch_request *)kzalloc(sizeof(*req), GFP_ATOMIC);
  if (!req) return;
  struct bdi_wb *new_wb = nullptr;
  rcu_read_lock();
  struct mem_cgroup *memcg = memcg_from_id(memcg_id);
  // The id may belong to a group that is going away, so a reference is taken before RCU protection
  // ends.
  if (memcg && css_tryget(&memcg->css)) {
    rcu_read_unlock();
    new_wb = wb_find_or_make(inode_to_bdi(inode), memcg, GFP_ATOMIC);
    css_put(&memcg->css);
  } else {
    rcu_read_unlock();
  }
  if (!new_wb) {
    kfree(req);
    return;
  }
  // Checked once more after the lookups. An inode already with the wanted record needs no move.
  if (!(inode->i_sb->s_flags & SB_ACTIVE) || (inode->i_state & (ISTATE_WB_SWITCH | ISTATE_FREEING)) ||
      inode_to_wb(inode) == new_wb) {
    wb_put(new_wb);
    kfree(req);
    return;
  }
  inode->i_state |= ISTATE_WB_SWITCH;
  ihold(inode);
  req->inode = inode;
  req->new_wb = new_wb;
  INIT_WORK(&req->work, inode_switch_workfn);
  atomic_inc(&switches_in_flight);
  // Statistics updates that see the switching bit after the grace period
  // take the index lock the switch holds while it moves the counts.
  call_rcu(&req->rcu, inode_switch_rcu_fn);
}

void wbc_attach_and_unlock_inode(struct writeback_request *wbc, struct inode *inode) {
  struct bdi_wb *wb = inode_to_wb(inode);
  // Keeps the record alive until `wbc_detach_inode`, even if the inode changes records during the
  // write.
  if (!wb_is_root(wb)) atomic_inc(&wb->refs);
  wbc->inode = inode;
  wbc->wb = wb;
  wbc->owner_id = memcg_id_of(wb->memcg);
  // The previous write's winner gets an exact byte count of its own this time.
  wbc->last_candidate_id = (u32)inode->i_wb_frn_winner;
  wbc->top_candidate_id = 0;
  wbc->owner_bytes = wbc->last_candidate_bytes = wbc->top_candidate_bytes = 0;
  // A record killed under a group that lives on is remade at once.
  if (wb->dying && css_is_online(&wb->memcg->css)) inode_switch_records(inode, (unsigned short)wbc->owner_id);
}

void wbc_init_bio(struct writeback_request *wbc, struct bio *bio) {
  if (wbc->wb) bio_associate_blkg_from_css(bio, wbc->wb->blkcg_css);
}

void wbc_account_cgroup_owner(struct writeback_request *wbc, struct page *page, size_t bytes) {
  if (!wbc->wb || wbc->no_owner_tracking || !wbc->inode || !inode_cgwb_enabled(wbc->inode)) return;
  struct mem_cgroup *memcg = page_memcg(page);
  // A page without a group counts for the root group.
  if (!memcg) memcg = &memcg_root;
  if (!css_is_online(&memcg->css)) return;
  u32 id = memcg->id;
  if (id == wbc->owner_id) wbc->owner_bytes += (u32)bytes;
  else if (id == wbc->last_candidate_id) wbc->last_candidate_bytes += (u32)bytes;
  // A majority vote over the rest: the candidate survives while it holds more bytes.
  if (!wbc->top_candidate_bytes) wbc->top_candidate_id = id;
  // Pages of the owner and of the last candidate vote here too. If A has 8192 bytes and B then
  // writes 4096, A keeps 4096; 8192 more from B bring the count to 0, and the next page's group
  // becomes the candidate.
  if (id == wbc->top_candidate_id) wbc->top_candidate_bytes += (u32)bytes;
  else wbc->top_candidate_bytes -= min((u32)bytes, wbc->top_candidate_bytes);
}

// Closes the write: names the group that wrote most, updates the inode's history, and asks for a
// switch when other groups dominate it.
void wbc_detach_inode(struct writeback_request *wbc) {
  struct bdi_wb *wb = wbc->wb;
  struct inode *inode = wbc->inode;
  if (!wb) return;
  if (inode && inode_cgwb_enabled(inode)) {
    u32 winner = wbc->top_candidate_id, bytes = wbc->top_candidate_bytes;
    // Ties go to the owner first and then to the last candidate, which avoids needless switches.
    if (wbc->owner_bytes >= wbc->last_candidate_bytes && wbc->owner_bytes >= wbc->top_candidate_bytes) {
      winner = wbc->owner_id;
      bytes = wbc->owner_bytes;
    } else if (wbc->last_candidate_bytes >= wbc->top_candidate_bytes) {
      winner = wbc->last_candidate_id;
      bytes = wbc->last_candidate_bytes;
    }
    // The winner's I/O time in units of 1/8192 s at the record's write rate
    // (in whole pages: a page takes 8192 / rate units).
    u32 rate = wb->avg_write_rate ? (u32)wb->avg_write_rate : 1;
    // 1024 pages at a rate of 2048 pages a second give 1024 * 8192 / 2048 = 4096 units, half a
    // second, which fills 4 slots below.
    u32 time = (u32)div_u64(((u64)(bytes / PAGE_SIZE) << 13) + rate - 1, rate);
    u32 avg = inode->i_wb_frn_avg_time;
    u32 history = inode->i_wb_frn_history;
    if (!avg) avg = time;
    else avg = avg - (avg >> FOREIGN_AVG_SHIFT) + (time >> FOREIGN_AVG_SHIFT);
    // With an average of 800, a write shorter than 100 units leaves the history as it was.
    if (time >= (avg >> FOREIGN_CUT_SHIFT)) {
      u32 slots = min((time + FOREIGN_SLOT_UNITS - 1) / FOREIGN_SLOT_UNITS, FOREIGN_MAX_SLOTS);
      // The shift pushes out the oldest slots. A history of 0x000F and a foreign write of 3 slots
      // give 0x007F, 7 bits set; another such write gives 10, which is over 8 and requests the
      // switch.
      history = (history << slots) & 0xFFFFu;
      if (winner != wbc->owner_id) history |= (1u << slots) - 1;
      if (hweight16((u16)history) > FOREIGN_SWITCH_SLOTS) inode_switch_records(inode, (unsigned short)winner);
    }
    inode->i_wb_frn_winner = (s32)winner;
    // The inode stores 16 bits, so a larger average is capped instead of being cut off.
    inode->i_wb_frn_avg_time = (u16)min(avg, 65535u);
    inode->i_wb_frn_history = (u16)history;
  }
  wb_put(wb);
  wbc->inode = nullptr;
  // The request can now be attached to the next inode, and a second detach returns early.
  wbc->wb = nullptr;
}

// Inodes and instances that tests build by hand may carry unset list heads: they are on no list.
static bool list_ready(const struct list_head *head) { return head->next != nullptr; }

void sb_mark_inode_writeback(struct inode *inode) {
  if (!list_ready(&inode->i_wb_list) || !list_ready(&inode->i_sb->s_inodes_wb)) return;
  if (!list_empty(&inode->i_wb_list)) return;
  unsigned long flags;
  local_irq_save(flags);
  // Tested again with interrupts off, since a completion may change the list after the first,
  // cheaper test.
  if (list_empty(&inode->i_wb_list)) list_add_tail(&inode->i_wb_list, &inode->i_sb->s_inodes_wb);
  local_irq_restore(flags);
}

void sb_clear_inode_writeback(struct inode *inode) {
  if (!list_ready(&inode->i_wb_list) || list_empty(&inode->i_wb_list)) return;
  unsigned long flags;
  local_irq_save(flags);
  list_del_init(&inode->i_wb_list);
  local_irq_restore(flags);
}

void wb_flush_workfn(struct work_item *item) {
  struct bdi_wb *wb = container_of(to_delayed_work(item), struct bdi_wb, dwork);
  set_worker_desc("flush-%s", bdi_dev_name(wb->bdi));
  // An unregistered record takes the full path even on the rescuer, so that its remaining work
  // items are finished.
  if (current_worker_is_rescuer() && (wb->state & WB_REGISTERED)) {
    // The rescuer runs when no worker could be made (memory is short): it
    // writes one bounded chunk so that pages get freed, and leaves the work
    // items to a regular worker.
    struct wb_work w = {};
    w.pages_left = WRITEBACK_CHUNK_UNIT;
    w.mode = SYNC_NO_WAIT;
    w.cyclic = 1;
    w.reason = WB_REASON_FORKER_THREAD;
    wb_run_work(wb, &w);
  } else {
    do {
      wb_do_writeback(wb);
    } while (!list_empty(&wb->work_list));
  }
  // Items left by the rescuer, or queued late, restart the flusher at once. Otherwise a record
  // that is still dirty waits for its next scheduled run, unless periodic writeback is off.
  if (!list_empty(&wb->work_list)) wb_run_flusher_now(wb);
  else if (wb_has_dirty_io(wb) && dirty_writeback_interval) wb_schedule_flush(wb);
}

void wb_start_background_writeback(struct bdi_wb *wb) { wb_run_flusher_now(wb); }

void wakeup_flusher_threads(enum wb_reason reason) {
  // Requests held back in the caller's own plug are submitted first; no flusher can do that for
  // it.
  if (current_task->plug) blk_plug_flush_pending(current_task->plug, false);
  struct bdi *bdi;
  list_for_each_entry(bdi, &bdi_list, bdi_list) flusher_wake_device(bdi, reason);
}

void flusher_wake_device(struct bdi *bdi, enum wb_reason reason) {
  if (!bdi_has_dirty_io(bdi)) return;
  struct bdi_wb *wb;
  list_for_each_entry(wb, &bdi->wb_records, bdi_node) wb_request_flush_all(wb, reason);
}

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason) {
  writeback_sb_nr(sb, nr, reason, false);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason) {
  // The count covers the whole system, so it serves as a generous limit for one instance.
  writeback_sb_nr(sb, dirty_page_count(), reason, false);
}

void try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason) {
  // Best effort: returns without writing when the instance is locked, and skips records whose
  // flusher is already running.
  if (!down_read_trylock(&sb->s_umount)) return;
  writeback_sb_nr(sb, dirty_page_count(), reason, true);
  up_read(&sb->s_umount);
}

void sync_inodes_sb(struct super_block *sb) {
  struct bdi *bdi = sb->s_backing_dev;
  if (!bdi || bdi == &noop_backing_dev_info) return;
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  struct wb_completion done = {ATOMIC_INIT(1), &bdi->wb_waitq};
  struct wb_work work = {};
  work.sb = sb;
  work.mode = SYNC_ALL;
  work.pages_left = LONG_MAX_PAGES;
  work.done = &done;
  work.reason = WB_REASON_SYNC;
  work.for_sync = 1;
  // No inode changes records while the sync runs.
  down_write(&bdi->wb_switch_rwsem);
  bdi_split_work(bdi, &work, false);
  // The items must be finished before switching is allowed again, and before `done` leaves the
  // stack.
  completion_wait(&done);
  up_write(&bdi->wb_switch_rwsem);
  // The flushers have submitted the pages without waiting for them; this is where the sync waits
  // for the I/O.
  wait_sb_inodes(sb);
}

// Queues a flush of one group's record on one device and returns without waiting; the caller waits
// on `done`. -ENOENT means that the device, the group or its record was not found.
int cgroup_flush_by_id(u64 bdi_id, unsigned short memcg_id, unsigned long nr, enum wb_reason reason,
                       struct wb_completion *done) {
  struct bdi *bdi = bdi_find_by_id(bdi_id);
  if (!bdi) return -ENOENT;
  int ret = -ENOENT;
  rcu_read_lock();
  struct mem_cgroup *memcg = memcg_from_id(memcg_id);
  if (memcg && !css_tryget(&memcg->css)) memcg = nullptr;
  rcu_read_unlock();
  // Only a record that exists is flushed: none is made for the flush.
  struct bdi_wb *wb = memcg ? wb_find_for_cgroup(bdi, memcg) : nullptr;
  if (wb) {
    // Zero asks for everything: the group's dirty pages plus a quarter, so 1000 becomes 1250 and
    // leaves room for pages dirtied meanwhile.
    if (!nr) nr = memcg_stat_read(memcg, NR_FILE_DIRTY) * 10 / 8;
    auto *work = (struct wb_work *)kzalloc(sizeof(struct wb_work), GFP_NOWAIT);
    if (work) {
      work->pages_left = (long)nr;
      work->mode = SYNC_NO_WAIT;
      work->cyclic = 1;
      work->auto_free = 1;
      work->reason = reason;
      work->done = done;
      INIT_LIST_HEAD(&work->list);
      wb_work_queue(wb, work);
      ret = 0;
    } else {
      ret = -ENOMEM;
    }
    wb_put(wb);
  }
  if (memcg) css_put(&memcg->css);
  bdi_put(bdi);
  return ret;
}

void cgroup_switch_drain(void) {
  if (!atomic_read(&switches_in_flight)) return;
  // The order matters: the RCU callbacks queue the work items, so they must have run before the
  // flush can cover those items.
  rcu_barrier();
  flush_workqueue(switch_wq);
}
