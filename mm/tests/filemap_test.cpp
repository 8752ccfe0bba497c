// Page-cache index tests: insertion races (-EEXIST) and counters, shadow
// entries, the gathering walks and miss searches against a fixed layout,
// a lookup that sleeps for a lock while the page is truncated, the lock
// hand-off after five lost races, asynchronous lock waiters, and the
// error bits and sequences of a mapping.
#include "page_cache_testfs.h"

#include "nolvo/completion.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/pagevec.h"
#include "nolvo/sched.h"
#include "nolvo/vmstat.h"

using namespace testfs;

namespace {

// The counter is kept per node and covers page-cache pages of other files too, so the tests
// compare it with a value taken beforehand and never with an absolute number.
long file_pages() { return atomic_long_read(&vm_node_stat[NR_FILE_PAGES]); }

// Gives up the processor for n ticks so that a thread just started or just woken can run on to its
// next sleep.
void sleep_ticks(long n) { schedule_timeout_uninterruptible(n); }

} // namespace

static void t_insert_race_and_counters(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 1, 8 * PAGE_SIZE));
  struct address_space *m = f.file.f_mapping;
  long before = file_pages();
  struct page *a = alloc_page(GFP_KERNEL);
  struct page *b = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, a && b);
  KT_EXPECT_EQ(t, add_to_page_cache_lru(a, m, 5, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, PageLocked(a));
  // The second creator of index 5 loses and finds the first one's page.
  KT_EXPECT_EQ(t, add_to_page_cache_lru(b, m, 5, GFP_KERNEL), -EEXIST);
  // A failed insertion has to undo its own lock and mapping pointer. Only the reference from
  // alloc_page() is then left on b, and the single put_page() below drops it.
  KT_EXPECT_FALSE(t, PageLocked(b));
  KT_EXPECT_EQ(t, b->mapping, (struct address_space *)nullptr);
  put_page(b);
  KT_EXPECT_EQ(t, m->nr_cached_pages, 1u);
  KT_EXPECT_EQ(t, file_pages(), before + 1);
  struct page *found = (struct page *)page_cache_lookup_entry(m, 5);
  KT_EXPECT_EQ(t, found, a);
  put_page(found);
  unlock_page(a);
  // The page must be unlocked before this call, since FIND_LOCK would otherwise sleep on a lock
  // this same thread holds. FIND_CREATE has nothing to create, as index 5 is occupied.
  found = pagecache_get_page(m, 5, FIND_CREATE | FIND_LOCK, GFP_KERNEL);
  KT_EXPECT_EQ(t, found, a);
  KT_EXPECT_TRUE(t, PageLocked(found));
  // The cache gives up its reference here, but those behind a and found keep the page alive, so
  // its fields can still be read afterwards.
  delete_from_page_cache(found);
  KT_EXPECT_EQ(t, found->mapping, (struct address_space *)nullptr);
  unlock_page(found);
  put_page(found);
  put_page(a);
  KT_EXPECT_EQ(t, m->nr_cached_pages, 0u);
  KT_EXPECT_EQ(t, file_pages(), before);
  KT_EXPECT_EQ(t, find_get_page(m, 5), (struct page *)nullptr);
  destroy(&f);
}

static void t_shadow_entries(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 2, 8 * PAGE_SIZE));
  struct address_space *m = f.file.f_mapping;
  struct page *p1 = populate(&f, 1);
  struct page *p3 = populate(&f, 3);
  void *shadow = xa_mk_value(42);
  xa_store(&m->pages, 2, shadow, GFP_KERNEL);
  // xa_store() knows nothing of the mapping's counters, so the shadow is counted by hand. Without
  // this the insertion at index 2 further down would take the count below zero instead of back to
  // 0.
  m->nr_shadow_entries++;
  KT_EXPECT_EQ(t, page_cache_lookup_entry(m, 2), shadow);
  KT_EXPECT_EQ(t, pagecache_get_page(m, 2, 0, 0), (struct page *)nullptr);
  struct page *pages[8];
  // The contiguous run stops at the shadow, the gather skips it.
  KT_EXPECT_EQ(t, find_get_pages_contig(m, 1, 8, pages), 1u);
  put_page(pages[0]);
  unsigned long start = 0;
  KT_EXPECT_EQ(t, page_cache_gather_pages(m, &start, 7, 8, pages), 2u);
  // Pages 1 and 3 do not fill the eight slots, so the walk ran through its whole range and start
  // ends one past the last index, 7 + 1.
  KT_EXPECT_EQ(t, start, 8ul);
  put_page(pages[0]);
  put_page(pages[1]);
  KT_EXPECT_EQ(t, page_cache_next_miss(m, 1, 4), 2ul);
  // Inserting over it takes the shadow's place.
  struct page *p2 = populate(&f, 2);
  KT_EXPECT_EQ(t, m->nr_shadow_entries, 0u);
  KT_EXPECT_EQ(t, m->nr_cached_pages, 3u);
  put_page(p1);
  put_page(p2);
  put_page(p3);
  destroy(&f);
  KT_EXPECT_EQ(t, m->nr_cached_pages, 0u);
}

static void t_gather_and_miss_table(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 3, 64 * PAGE_SIZE));
  struct address_space *m = f.file.f_mapping;
  // Indexes 3, 5, 6 and everything from 8 up are holes. The expected values in the three tables
  // below all follow from this layout.
  const unsigned long layout[] = {0, 1, 2, 4, 7};
  for (unsigned long i : layout) put_page(populate(&f, i));
  // next is where start must stand after the call: one past the last page taken if nr was reached
  // ({0, 7, 3} takes 0, 1, 2 and gives 3), else one past end ({3, 6, 8} takes only 4 and gives 7).
  // With nr 0 start does not move, and with end ULONG_MAX it stays there rather than wrapping to
  // 0.
  struct {
    unsigned long start, end;
    unsigned int nr;
    unsigned int got;
    unsigned long next;
  } gathers[] = {
      {0, 7, 8, 5, 8},          {0, 7, 3, 3, 3},   {3, 6, 8, 1, 7},
      {5, 6, 8, 0, 7},          {0, 0, 0, 0, 0},   {8, ULONG_MAX, 4, 0, ULONG_MAX},
  };
  for (auto &g : gathers) {
    struct page *pages[8];
    unsigned long start = g.start;
    unsigned int got = page_cache_gather_pages(m, &start, g.end, g.nr, pages);
    KT_EXPECT_EQ(t, got, g.got);
    KT_EXPECT_EQ(t, start, g.next);
    for (unsigned int i = 0; i < got; i++) put_page(pages[i]);
  }
  // Without a hole among the max_scan slots, the result is the first index beyond them: {1, 1}
  // looks at page 1 alone and gives 2 forwards and 0 backwards, though both are cached. Searching
  // back from 0 wraps to ULONG_MAX, and a scan of 0 slots returns the index itself.
  struct {
    unsigned long index, max_scan, next, prev;
  } misses[] = {
      {0, 8, 3, ULONG_MAX}, {1, 1, 2, 0}, {4, 4, 5, 3}, {3, 4, 3, 3}, {2, 0, 2, 2}, {2, 2, 3, 0},
  };
  for (auto &c : misses) {
    KT_EXPECT_EQ(t, page_cache_next_miss(m, c.index, c.max_scan), c.next);
    KT_EXPECT_EQ(t, page_cache_prev_miss(m, c.index, c.max_scan), c.prev);
  }
  // Both ends are byte offsets and inclusive, so 3 * 4096 to 4 * 4096 touches the first byte of
  // page 4 and finds it. A range whose end lies before its start is empty, even with pages 1 and 2
  // cached.
  struct {
    loff_t start, end;
    bool has;
  } ranges[] = {
      {0, 0, true}, {3 * 4096, 3 * 4096 + 4095, false}, {3 * 4096, 4 * 4096, true},
      {5 * 4096, 6 * 4096 + 4095, false}, {8192, 4096, false},
  };
  for (auto &r : ranges) KT_EXPECT_EQ(t, filemap_range_has_page(m, r.start, r.end), r.has);
  destroy(&f);
}

namespace {
// Shared by a test and its thread and kept on the test's stack, so the test must wait for done
// before it returns. The thread signals done as its last access.
struct locker {
  struct tfile *f;
  struct page *page;
  struct page *result;
  struct completion done;
};

// Looks up index 3 without FIND_CREATE, so a page that has left the cache yields null and not a
// new page. A page that is found is unlocked and released again.
int lookup_locked(void *arg) {
  struct locker *l = (struct locker *)arg;
  l->result = pagecache_get_page(l->f->file.f_mapping, 3, FIND_LOCK, 0);
  if (l->result) {
    unlock_page(l->result);
    put_page(l->result);
  }
  complete(&l->done);
  return 0;
}

// Takes no reference of its own and relies on the test holding one until done is signalled.
int take_lock(void *arg) {
  struct locker *l = (struct locker *)arg;
  lock_page(l->page);
  l->result = l->page;
  unlock_page(l->page);
  complete(&l->done);
  return 0;
}
} // namespace

static void t_lookup_sleeps_through_truncation(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 4, 8 * PAGE_SIZE));
  struct page *page = populate(&f, 3);
  lock_page(page);
  // result starts as the page, so the null expected at the end can only have been written by the
  // thread.
  struct locker l = {&f, page, page, {}};
  init_completion(&l.done);
  struct task_struct *k = kthread_run(lookup_locked, &l, "pc-lookup");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  sleep_ticks(2);  // it sleeps on the lock now
  // Proves that the lookup found the page and is queued on its lock. Had it started after the
  // deletion, it would return null without testing anything.
  KT_EXPECT_TRUE(t, test_bit(PG_waiters, &page->flags));
  // Deleting before unlocking means the sleeper wakes to a page that no longer belongs to the
  // mapping, which it must not return.
  delete_from_page_cache(page);
  unlock_page(page);
  wait_for_completion(&l.done);
  KT_EXPECT_EQ(t, l.result, (struct page *)nullptr);
  put_page(page);
  destroy(&f);
}

static void t_lock_handoff_after_five_losses(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 5, 8 * PAGE_SIZE));
  KT_EXPECT_EQ(t, page_lock_unfairness, 5);
  KT_EXPECT_EQ(t, page_lock_unfairness_set(-1), -EINVAL);
  struct page *page = populate(&f, 0);
  lock_page(page);
  struct locker l = {&f, page, nullptr, {}};
  init_completion(&l.done);
  struct task_struct *k = kthread_run(take_lock, &l, "pc-locker");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  sleep_ticks(2);
  int stolen = 0;
  bool handed = false;
  // Rounds 0 to 4 each steal the lock back, and the unlock of round 5 hands it over, so
  // trylock_page() fails with stolen at 5. The limit of 8 ends the loop if no hand-off comes.
  for (int round = 0; round < 8 && !handed; round++) {
    unlock_page(page);
    if (trylock_page(page)) {
      stolen++;
      sleep_ticks(2);  // the woken waiter loses the race and queues again
    } else {
      handed = true;  // the waker set the bit on the waiter's behalf
    }
  }
  KT_EXPECT_TRUE(t, handed);
  KT_EXPECT_EQ(t, stolen, 5);
  wait_for_completion(&l.done);
  KT_EXPECT_EQ(t, l.result, page);
  // take_lock() unlocks before it signals done, so no further wait is needed here.
  KT_EXPECT_FALSE(t, PageLocked(page));
  put_page(page);
  destroy(&f);
}

namespace {
// Embeds the waiter so that async_wake() can get from the queue entry back to this struct. woken
// is a count and not a flag, so a second wake-up would show.
struct async_waiter {
  struct page_waiter w;
  int woken;
};
int async_wake(struct wait_entry *entry, unsigned int mode, int sync, void *arg) {
  struct page_wake_key *key = (struct page_wake_key *)arg;
  struct async_waiter *a = container_of(entry, struct async_waiter, w.entry);
  // A wake-up for another page or bit is declined, and the entry stays queued.
  if (key->page != a->w.page || key->bit_nr != a->w.bit_nr) return 0;
  key->page_match = 1;
  a->woken++;
  // The initialising form leaves the link pointing to itself, which is what the list_empty()
  // checks in the test rely on.
  list_del_init(&entry->link);
  return 1;
}
} // namespace

static void t_async_page_waits(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 6, 8 * PAGE_SIZE));
  struct page *page = populate(&f, 0);
  struct async_waiter a = {};
  // Only the queue entry is set up here. async_wake() also compares page and bit_nr, which the
  // wait calls have to fill in.
  init_waitqueue_func_entry(&a.w.entry, async_wake, nullptr);
  // Unlocked: the wait is over at once and nothing stays queued.
  KT_EXPECT_EQ(t, page_wait_locked_async(page, &a.w), 0);
  KT_EXPECT_TRUE(t, list_empty(&a.w.entry.link));
  KT_EXPECT_EQ(t, page_lock_async(page, &a.w), 0);
  KT_EXPECT_TRUE(t, PageLocked(page));
  // Locked: queued, and the unlock calls the waiter's own function.
  KT_EXPECT_EQ(t, page_lock_async(page, &a.w), -EIOCBQUEUED);
  KT_EXPECT_FALSE(t, list_empty(&a.w.entry.link));
  unlock_page(page);
  // The wake function runs within unlock_page(), so the count can be checked without sleeping. It
  // does not take the lock, and the page stays unlocked.
  KT_EXPECT_EQ(t, a.woken, 1);
  KT_EXPECT_TRUE(t, list_empty(&a.w.entry.link));
  KT_EXPECT_FALSE(t, test_bit(PG_waiters, &page->flags));
  put_page(page);
  destroy(&f);
}

static void t_mapping_errors(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 7, 8 * PAGE_SIZE));
  struct address_space *m = f.file.f_mapping;
  // Copied before any error is set, so it carries its own old position in the error sequence and
  // must later report the error independently of f.file.
  struct file other = f.file;
  mapping_set_error(m, -ENOSPC);
  mapping_set_error(m, -EIO);
  KT_EXPECT_EQ(t, f.sb.s_wb_err & ERRSEQ_ERRNO_MASK, (u32)EIO);
  // Keep-errors waits report without clearing; an I/O error wins.
  KT_EXPECT_EQ(t, filemap_fdatawait_range_keep_errors(m, 0, LLONG_MAX), -EIO);
  KT_EXPECT_TRUE(t, test_bit(AS_EIO, &m->flags) && test_bit(AS_ENOSPC, &m->flags));
  // Reports only the I/O error but clears both bits, so the next check returns 0 and the no-space
  // error does not surface later.
  KT_EXPECT_EQ(t, filemap_check_errors(m), -EIO);
  KT_EXPECT_EQ(t, m->flags & 3ul, 0ul);
  KT_EXPECT_EQ(t, filemap_check_errors(m), 0);
  // Each open file learns of the error once.
  KT_EXPECT_EQ(t, file_check_and_advance_wb_err(&f.file), -EIO);
  KT_EXPECT_EQ(t, file_check_and_advance_wb_err(&f.file), 0);
  KT_EXPECT_EQ(t, file_check_and_advance_wb_err(&other), -EIO);
  // No pages: the range wait still reports and clears a pending no-space error.
  mapping_set_error(m, -ENOSPC);
  KT_EXPECT_EQ(t, filemap_write_and_wait_range(m, 0, LLONG_MAX), -ENOSPC);
  KT_EXPECT_EQ(t, filemap_check_errors(m), 0);
  destroy(&f);
}

static void t_replace_page(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 8, 8 * PAGE_SIZE));
  struct address_space *m = f.file.f_mapping;
  struct page *old = populate(&f, 2);
  struct page *fresh = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, fresh != nullptr);
  lock_page(old);
  // The non-atomic form will do because no one else can reach the new page yet.
  __SetPageLocked(fresh);
  long before = file_pages();
  KT_EXPECT_EQ(t, replace_page_cache_page(old, fresh), 0);
  KT_EXPECT_EQ(t, fresh->index, 2ul);
  KT_EXPECT_EQ(t, old->mapping, (struct address_space *)nullptr);
  // One page leaves the cache as another enters, so the total must not move.
  KT_EXPECT_EQ(t, file_pages(), before);
  struct page *found = find_get_page(m, 2);
  KT_EXPECT_EQ(t, found, fresh);
  put_page(found);
  unlock_page(old);
  put_page(old);
  unlock_page(fresh);
  lru_cache_add(fresh);
  put_page(fresh);
  destroy(&f);
}

static const struct ktest_case filemap_cases[] = {
    KTEST_CASE(t_insert_race_and_counters),
    KTEST_CASE(t_shadow_entries),
    KTEST_CASE(t_gather_and_miss_table),
    KTEST_CASE(t_lookup_sleeps_through_truncation),
    KTEST_CASE(t_lock_handoff_after_five_losses),
    KTEST_CASE(t_async_page_waits),
    KTEST_CASE(t_mapping_errors),
    KTEST_CASE(t_replace_page),
};
KTEST_SUITE(filemap, filemap_cases);
KTEST_CONFIG(filemap, "1G", "-m 1G", "");
