// The page lock and the waits on a page's `locked` and `writeback` bits.
//
// Every waiter sleeps on one of 256 shared wait queues, chosen by hashing
// the page record's address; a waiter names the page and the bit it waits
// for, so a waker walks the bucket and wakes only the matching ones.  The
// page's `waiters` bit says that some waiter may be queued: unlocking and
// ending writeback touch the table only when it is set.  Lock waiters are
// woken one at a time in queue order; one that lost the lock to another
// task `page_lock_unfairness` times asks the waker to hand the lock over.
#include "nolvo/pagemap.h"

#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/sysctl.h"
#include "nolvo/writeback.h"
#include "nolvo/x86/processor.h"
#include "../startup/boot_services.h"

#define PAGE_WAIT_TABLE_BITS 8
#define PAGE_WAIT_TABLE_SIZE (1u << PAGE_WAIT_TABLE_BITS)

static struct wait_queue_head page_wait_buckets[PAGE_WAIT_TABLE_SIZE];

int page_lock_unfairness = 5;

int page_lock_unfairness_set(int value) {
  if (value < 0) return -EINVAL;
  WRITE_ONCE(page_lock_unfairness, value);
  return 0;
}

// "page_lock_unfairness" under /proc/sys/vm: a count, so never below 0.
static struct sysctl_table page_wait_sysctls[] = {
    {.name = "page_lock_unfairness", .data = &page_lock_unfairness, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {},
};

static int __init page_wait_sysctl_setup(void) {
  register_sysctl("vm", page_wait_sysctls);
  return 0;
}
device_initcall(page_wait_sysctl_setup);

void __init page_cache_wait_setup(void) {
  for (unsigned int i = 0; i < PAGE_WAIT_TABLE_SIZE; i++)
    __init_waitqueue_head(&page_wait_buckets[i], "&page_wait_table[i]", nullptr);
  dirty_writeback_setup();
}

struct wait_queue_head *page_waitqueue(struct page *page) {
  u32 hash = (u32)(unsigned long)page * 0x61C88647u;
  return &page_wait_buckets[hash >> (32 - PAGE_WAIT_TABLE_BITS)];
}

static inline bool page_has_waiters(const struct page *page) { return test_bit(PG_waiters, &page->flags); }
static inline void page_set_waiters(struct page *page) { set_bit(PG_waiters, &page->flags); }

// ---- waking --------------------------------------------------------------------------------

static int page_wake_function(struct wait_entry *entry, unsigned int mode, int sync, void *arg) {
  (void)sync;
  struct page_wake_key *key = (struct page_wake_key *)arg;
  struct page_waiter *w = container_of(entry, struct page_waiter, entry);
  if (w->page != key->page) return 0;
  key->page_match = 1;
  if (w->bit_nr != key->bit_nr) return 0;
  unsigned int flags = entry->flags;
  if (flags & WQ_FLAG_EXCLUSIVE) {
    // Someone took the bit again: the walk ends here.
    if (test_bit(key->bit_nr, &key->page->flags)) return -1;
    if (flags & WQ_FLAG_HANDOFF) {
      if (test_and_set_bit(key->bit_nr, &key->page->flags)) return -1;
      flags |= WQ_FLAG_DONE;
    }
  }
  WRITE_ONCE(entry->flags, flags | WQ_FLAG_WOKEN);
  wake_up_state((struct task_struct *)entry->waiter, mode);
  list_del_init(&entry->link);
  return (flags & WQ_FLAG_EXCLUSIVE) ? 1 : 0;
}

static void wake_up_page_bit(struct page *page, int bit_nr) {
  struct wait_queue_head *q = page_waitqueue(page);
  struct page_wake_key key = {page, bit_nr, 0};
  struct wait_entry bookmark;
  bookmark.flags = 0;
  bookmark.waiter = nullptr;
  bookmark.wake_fn = nullptr;
  INIT_LIST_HEAD(&bookmark.link);

  unsigned long flags;
  local_irq_save(flags);
  __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
  while (bookmark.flags & WQ_FLAG_BOOKMARK) {
    // A long bucket: let interrupts in between the batches.
    local_irq_restore(flags);
    cpu_relax();
    local_irq_save(flags);
    __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
  }
  // The bit may stay set after a signal took the last waiter away; it goes here.
  if (!waitqueue_active(q) || !key.page_match) clear_bit(PG_waiters, &page->flags);
  local_irq_restore(flags);
}

void unlock_page(struct page *page) {
  page = compound_head(page);
  BUG_ON(!PageLocked(page));
  unsigned long flags;
  local_irq_save(flags);
  bool waiters = page_has_waiters(page);
  clear_bit(PG_locked, &page->flags);
  local_irq_restore(flags);
  if (waiters) wake_up_page_bit(page, PG_locked);
}

void end_page_writeback(struct page *page) {
  if (PageReclaim(page)) {
    ClearPageReclaim(page);
    lru_rotate_reclaimable_page(page);
  }
  // The last reference may go once writeback ends; keep the page until woken.
  get_page(page);
  if (!page_writeback_test_clear(page)) BUG();
  if (page_has_waiters(page)) wake_up_page_bit(page, PG_writeback);
  put_page(page);
}

void page_endio(struct page *page, bool is_write, int err) {
  if (!is_write) {
    if (!err) {
      SetPageUptodate(page);
    } else {
      ClearPageUptodate(page);
      SetPageError(page);
    }
    unlock_page(page);
  } else {
    if (err) {
      SetPageError(page);
      struct address_space *mapping = page_mapping(page);
      if (mapping) mapping_set_error(mapping, err);
    }
    end_page_writeback(page);
  }
}

// ---- sleeping --------------------------------------------------------------------------------

enum class wait_kind { exclusive, shared, drop };

static void page_waiter_init(struct page_waiter *w, struct page *page, int bit_nr) {
  w->entry.flags = 0;
  w->entry.waiter = current_task;
  w->entry.wake_fn = page_wake_function;
  INIT_LIST_HEAD(&w->entry.link);
  w->page = page;
  w->bit_nr = bit_nr;
}

// Takes (exclusive) or finds clear (shared) the bit; on success the entry
// is marked woken and done.  Interrupts are off.
static bool page_bit_try(struct page *page, int bit_nr, struct wait_entry *entry) {
  if (entry->flags & WQ_FLAG_EXCLUSIVE) {
    if (test_and_set_bit(bit_nr, &page->flags)) return false;
  } else if (test_bit(bit_nr, &page->flags)) {
    return false;
  }
  entry->flags |= WQ_FLAG_WOKEN | WQ_FLAG_DONE;
  return true;
}

static int wait_on_page_bit_common(struct page *page, int bit_nr, long state, wait_kind kind) {
  struct wait_queue_head *q = page_waitqueue(page);
  int unfairness = READ_ONCE(page_lock_unfairness);
  struct page_waiter w;
  page_waiter_init(&w, page, bit_nr);
  struct wait_entry *entry = &w.entry;
  unsigned int flags;

repeat:
  flags = 0;
  if (kind == wait_kind::exclusive) {
    flags = WQ_FLAG_EXCLUSIVE;
    if (--unfairness < 0) flags |= WQ_FLAG_HANDOFF;
  }
  entry->flags = flags;
  {
    unsigned long irq;
    local_irq_save(irq);
    page_set_waiters(page);
    if (!page_bit_try(page, bit_nr, entry)) list_add_tail(&entry->link, &q->head);
    local_irq_restore(irq);
  }
  if (kind == wait_kind::drop) put_page(page);

  for (;;) {
    set_current_state(state);
    flags = READ_ONCE(entry->flags);
    if (!(flags & WQ_FLAG_WOKEN)) {
      if (signal_pending_state(state, current_task)) break;
      io_schedule();
      continue;
    }
    if (kind != wait_kind::exclusive) break;
    if (flags & WQ_FLAG_DONE) break;
    // Woken without a hand-off: race for the bit; a loss queues again.
    if (test_and_set_bit(bit_nr, &page->flags)) {
      __set_current_state(TASK_RUNNING);
      goto repeat;
    }
    flags |= WQ_FLAG_DONE;
    break;
  }
  finish_wait(q, entry);
  if (kind == wait_kind::exclusive) return (flags & WQ_FLAG_DONE) ? 0 : -EINTR;
  return (flags & WQ_FLAG_WOKEN) ? 0 : -EINTR;
}

void __lock_page(struct page *page) {
  wait_on_page_bit_common(compound_head(page), PG_locked, TASK_UNINTERRUPTIBLE, wait_kind::exclusive);
}

int __lock_page_killable(struct page *page) {
  return wait_on_page_bit_common(compound_head(page), PG_locked, TASK_KILLABLE, wait_kind::exclusive);
}

void wait_on_page_bit(struct page *page, int bit_nr) {
  wait_on_page_bit_common(page, bit_nr, TASK_UNINTERRUPTIBLE, wait_kind::shared);
}

int wait_on_page_bit_killable(struct page *page, int bit_nr) {
  return wait_on_page_bit_common(page, bit_nr, TASK_KILLABLE, wait_kind::shared);
}

void put_page_and_wait_unlocked(struct page *page) {
  wait_on_page_bit_common(page, PG_locked, TASK_UNINTERRUPTIBLE, wait_kind::drop);
}

void add_page_wait_queue(struct page *page, struct wait_entry *entry) {
  struct wait_queue_head *q = page_waitqueue(page);
  unsigned long flags;
  local_irq_save(flags);
  list_add_tail(&entry->link, &q->head);
  page_set_waiters(page);
  local_irq_restore(flags);
}

// The caller's waiter carries its own wake function; it stays queued when
// the lock (or the unlocked state) could not be had at once.
static int page_async_common(struct page *page, struct page_waiter *waiter, bool lock) {
  struct wait_queue_head *q = page_waitqueue(page);
  waiter->page = page;
  waiter->bit_nr = PG_locked;
  unsigned long flags;
  local_irq_save(flags);
  list_add_tail(&waiter->entry.link, &q->head);
  page_set_waiters(page);
  bool ready = lock ? trylock_page(page) : !PageLocked(page);
  if (ready) list_del_init(&waiter->entry.link);
  local_irq_restore(flags);
  return ready ? 0 : -EIOCBQUEUED;
}

int page_lock_async(struct page *page, struct page_waiter *waiter) {
  return page_async_common(compound_head(page), waiter, true);
}

int page_wait_locked_async(struct page *page, struct page_waiter *waiter) {
  return page_async_common(compound_head(page), waiter, false);
}

int page_lock_or_retry(struct page *page, struct mm_struct *mm, unsigned int fault_flags) {
  if ((fault_flags & FAULT_MAY_RETRY) && !(fault_flags & FAULT_SECOND_TRY)) {
    // The map lock stays held for a no-wait caller.
    if (fault_flags & FAULT_NO_WAIT) return 0;
    up_read(&mm->mmap_lock);
    if (fault_flags & FAULT_KILLABLE)
      wait_on_page_locked_killable(page);
    else
      wait_on_page_locked(page);
    return 0;
  }
  if (fault_flags & FAULT_KILLABLE) {
    if (lock_page_killable(page)) {
      up_read(&mm->mmap_lock);
      return 0;
    }
  } else {
    lock_page(page);
  }
  return 1;
}

// ---- write-back errors -------------------------------------------------------------------

void __filemap_set_wb_err(struct address_space *mapping, int err) {
  errseq_set(&mapping->wb_error_seq, err);
}

void mapping_set_error(struct address_space *mapping, int err) {
  if (likely(!err)) return;
  __filemap_set_wb_err(mapping, err);
  if (mapping->host && mapping->host->i_sb) errseq_set(&mapping->host->i_sb->s_wb_err, err);
  if (err == -ENOSPC)
    set_bit(AS_ENOSPC, &mapping->flags);
  else
    set_bit(AS_EIO, &mapping->flags);
}

int filemap_check_errors(struct address_space *mapping) {
  int ret = 0;
  // An I/O error wins over a no-space one; both flags are cleared.
  if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags)) ret = -ENOSPC;
  if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags)) ret = -EIO;
  return ret;
}

int file_check_and_advance_wb_err(struct file *file) {
  struct address_space *mapping = file->f_mapping;
  int err = 0;
  if (errseq_check(&mapping->wb_error_seq, READ_ONCE(file->f_wb_err)))
    err = errseq_check_and_advance(&mapping->wb_error_seq, &file->f_wb_err);
  clear_bit(AS_EIO, &mapping->flags);
  clear_bit(AS_ENOSPC, &mapping->flags);
  return err;
}
