// Dirty and writeback tests: the counters and marks of a dirtied page and
// of a page under writeback, write_cache_pages writing 16 of 100 pages
// with the cyclic cursor and its wrap, a page left locked by writepage,
// redirtied pages not written twice in one pass, errors recorded on the
// mapping, a flush with nothing dirty, and flag updates that keep the end of
// writeback an interrupt made in their middle; an inode dirty only in its
// times written back only when they expire or at an integrity sync.
#include "page_cache_testfs.h"

#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/notifier.h"
#include "nolvo/page-flags.h"
#include "nolvo/spinlock.h"
#include "nolvo/vmstat.h"

using namespace testfs;

namespace {
long node_stat(enum node_stat_item item) { return atomic_long_read(&vm_node_stat[item]); }

void dirty_pages(struct tfile *f, unsigned long n) {
  for (unsigned long i = 0; i < n; i++) {
    struct page *page = populate(f, i);
    set_page_dirty(page);
    put_page(page);
  }
}

struct writeback_request request(enum writeback_sync_mode mode, s32 pages, bool cyclic) {
  struct writeback_request wbc = {};
  wbc.mode = mode;
  wbc.pages_to_write = pages;
  wbc.start_byte = 0;
  wbc.end_byte = LLONG_MAX;
  wbc.cyclic = cyclic;
  return wbc;
}
} // namespace

static void t_dirty_and_writeback_accounting(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 41, 8 * 4096));
  struct bdi_wb *wb = &f.sb.s_backing_dev->wb;
  struct page *page = populate(&f, 3);
  long dirty = node_stat(NR_FILE_DIRTY), dirtied = node_stat(NR_DIRTIED);
  long writeback = node_stat(NR_WRITEBACK), written = node_stat(NR_WRITTEN);
  KT_EXPECT_EQ(t, set_page_dirty(page), 1);
  KT_EXPECT_EQ(t, set_page_dirty(page), 0);  // changes no counter
  KT_EXPECT_EQ(t, node_stat(NR_FILE_DIRTY), dirty + 1);
  KT_EXPECT_EQ(t, node_stat(NR_DIRTIED), dirtied + 1);
  KT_EXPECT_EQ(t, wb->stat[WB_RECLAIMABLE], 1);
  KT_EXPECT_EQ(t, wb->stat[WB_DIRTIED], 1);
  KT_EXPECT_TRUE(t, xa_get_mark(&f.file.f_mapping->pages, 3, PAGECACHE_TAG_DIRTY));
  KT_EXPECT_TRUE(t, f.inode.i_state & ISTATE_DIRTY_PAGES);

  lock_page(page);
  KT_EXPECT_EQ(t, clear_page_dirty_for_io(page), 1);
  KT_EXPECT_EQ(t, set_page_writeback(page), 0);
  unlock_page(page);
  KT_EXPECT_EQ(t, node_stat(NR_FILE_DIRTY), dirty);
  KT_EXPECT_EQ(t, node_stat(NR_WRITEBACK), writeback + 1);
  KT_EXPECT_EQ(t, wb->stat[WB_RECLAIMABLE], 0);
  KT_EXPECT_EQ(t, wb->stat[WB_WRITEBACK], 1);
  KT_EXPECT_FALSE(t, mapping_tagged(f.file.f_mapping, PAGECACHE_TAG_DIRTY));
  KT_EXPECT_TRUE(t, mapping_tagged(f.file.f_mapping, PAGECACHE_TAG_WRITEBACK));
  SetPageReclaim(page);
  end_page_writeback(page);
  KT_EXPECT_FALSE(t, PageReclaim(page));
  KT_EXPECT_EQ(t, node_stat(NR_WRITEBACK), writeback);
  KT_EXPECT_EQ(t, node_stat(NR_WRITTEN), written + 1);
  KT_EXPECT_EQ(t, wb->stat[WB_WRITEBACK], 0);
  KT_EXPECT_EQ(t, wb->stat[WB_WRITTEN], 1);
  KT_EXPECT_FALSE(t, mapping_tagged(f.file.f_mapping, PAGECACHE_TAG_WRITEBACK));
  // Truncating a dirty page cancels its accounting.
  set_page_dirty(page);
  put_page(page);
  truncate_inode_pages(f.file.f_mapping, 0);
  KT_EXPECT_EQ(t, node_stat(NR_FILE_DIRTY), dirty);
  KT_EXPECT_EQ(t, wb->stat[WB_RECLAIMABLE], 0);
  destroy(&f);
}

static void t_write_cache_pages_cursor(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 42, 100 * 4096));
  struct address_space *m = f.file.f_mapping;
  dirty_pages(&f, 100);
  // Whole file, no wait, 16 pages: 16 written, the cursor stays.
  m->writeback_cursor = 7;
  struct writeback_request wbc = request(SYNC_NO_WAIT, 16, false);
  KT_EXPECT_EQ(t, mapping_writepages(m, &wbc), 0);
  KT_EXPECT_EQ(t, f.writes, 16u);
  KT_EXPECT_EQ(t, wbc.pages_to_write, 0);
  KT_EXPECT_EQ(t, m->writeback_cursor, 7ul);
  // Cyclic from the cursor: the index of the 16th page written is kept.
  m->writeback_cursor = 20;
  wbc = request(SYNC_NO_WAIT, 16, true);
  KT_EXPECT_EQ(t, mapping_writepages(m, &wbc), 0);
  KT_EXPECT_EQ(t, f.writes, 32u);
  KT_EXPECT_EQ(t, f.write_log[16], 20ul);
  KT_EXPECT_EQ(t, m->writeback_cursor, 35ul);
  // A cyclic pass that reaches the end wraps the cursor to 0 (pages
  // 36..99 written); the next one starts over and takes 16..19.
  wbc = request(SYNC_NO_WAIT, 1000, true);
  KT_EXPECT_EQ(t, mapping_writepages(m, &wbc), 0);
  KT_EXPECT_EQ(t, f.writes, 32u + 64);
  KT_EXPECT_EQ(t, m->writeback_cursor, 0ul);
  KT_EXPECT_TRUE(t, mapping_tagged(m, PAGECACHE_TAG_DIRTY));
  wbc = request(SYNC_NO_WAIT, 1000, true);
  KT_EXPECT_EQ(t, mapping_writepages(m, &wbc), 0);
  KT_EXPECT_EQ(t, f.write_log[96], 16ul);
  KT_EXPECT_FALSE(t, mapping_tagged(m, PAGECACHE_TAG_DIRTY));
  // Nothing dirty: a flush writes nothing.
  KT_EXPECT_EQ(t, filemap_flush(m), 0);
  KT_EXPECT_EQ(t, f.writes, 100u);
  destroy(&f);
}

static void t_writepage_answers(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 43, 8 * 4096));
  struct address_space *m = f.file.f_mapping;
  dirty_pages(&f, 4);
  // Left locked by writepage: unlocked for it, no error, the walk goes on.
  f.activate_index = 1;
  KT_EXPECT_EQ(t, filemap_fdatawrite(m), 0);
  KT_EXPECT_EQ(t, f.writes, 4u);
  struct page *page = cached(&f, 1);
  KT_EXPECT_FALSE(t, PageLocked(page));
  put_page(page);
  KT_EXPECT_EQ(t, m->flags & 3ul, 0ul);
  KT_EXPECT_EQ(t, errseq_check(&m->wb_error_seq, 0), 0);
  f.activate_index = -1;
  // A failing writepage: recorded on the mapping, all pages tried, the first error returned.
  dirty_pages(&f, 4);
  f.write_error = -EIO;
  KT_EXPECT_EQ(t, filemap_fdatawrite(m), -EIO);
  KT_EXPECT_EQ(t, f.writes, 8u);
  KT_EXPECT_EQ(t, file_check_and_advance_wb_err(&f.file), -EIO);
  f.write_error = 0;
  destroy(&f);
}

static void t_redirtied_page_not_rewritten(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 44, 8 * 4096));
  struct address_space *m = f.file.f_mapping;
  dirty_pages(&f, 6);
  f.redirty_index = 2;  // dirtied again while under writeback
  KT_EXPECT_EQ(t, filemap_write_and_wait_range(m, 0, LLONG_MAX), 0);
  KT_EXPECT_EQ(t, f.writes, 6u);
  struct page *page = cached(&f, 2);
  KT_EXPECT_TRUE(t, PageDirty(page));
  KT_EXPECT_TRUE(t, xa_get_mark(&m->pages, 2, PAGECACHE_TAG_DIRTY));
  put_page(page);
  // The next pass writes it.
  f.redirty_index = -1;
  KT_EXPECT_EQ(t, filemap_fdatawrite(m), 0);
  KT_EXPECT_EQ(t, f.writes, 7u);
  KT_EXPECT_EQ(t, f.write_log[6], 2ul);
  // Held writeback: the range wait sleeps until it ends (the I/O thread is not involved).
  dirty_pages(&f, 1);
  f.hold_writeback = true;
  KT_EXPECT_EQ(t, filemap_fdatawrite(m), 0);
  page = cached(&f, 0);
  KT_EXPECT_TRUE(t, PageWriteback(page));
  complete_writes(&f);
  KT_EXPECT_EQ(t, filemap_fdatawait_range(m, 0, LLONG_MAX), 0);
  KT_EXPECT_FALSE(t, PageWriteback(page));
  put_page(page);
  destroy(&f);
}

// ---- flag updates against an interrupt that ends writeback ------------------------------------------

namespace {

// Single-stepping a flag update lets a write completion land at each of its
// instruction boundaries in turn: the trap after instruction number `end_at`
// ends the page's writeback as the completion would.
struct stepped_completion {
  struct page *page;
  unsigned int end_at, steps;
  bool ended;
};
stepped_completion stepping;

constexpr unsigned long kTrapFlag = 0x100, kStepStatus = 0x4000;

int step_trap(struct notifier_block *, unsigned long event, void *data) {
  struct die_args *args = (struct die_args *)data;
  struct page *page = READ_ONCE(stepping.page);
  if (event != DIE_DEBUG || !page || !(*(unsigned long *)args->err & kStepStatus)) return NOTIFY_DONE;
  if (++stepping.steps == stepping.end_at && test_and_clear_bit(PG_writeback, &page->flags)) stepping.ended = true;
  return NOTIFY_STOP;  // keeps stepping
}
struct notifier_block step_listener = {step_trap, nullptr, 0};

// Runs op(page) under writeback, one instruction at a time with interrupts
// off, ending the writeback after instruction `end_at`; whether it ended.
bool run_stepped(void (*op)(struct page *), struct page *page, unsigned long before, unsigned int end_at) {
  page->flags = (page->flags & ~PAGE_FLAGS_MASK) | before | 1UL << PG_writeback;
  stepping = {nullptr, end_at, 0, false};
  unsigned long irq;
  local_irq_save(irq);
  WRITE_ONCE(stepping.page, page);
  __asm__ __volatile__("pushfl\n\torl %0, (%%esp)\n\tpopfl" : : "i"(kTrapFlag) : "memory", "cc");
  op(page);
  __asm__ __volatile__("pushfl\n\tandl %0, (%%esp)\n\tpopfl" : : "i"(~kTrapFlag) : "memory", "cc");
  WRITE_ONCE(stepping.page, nullptr);
  local_irq_restore(irq);
  return stepping.ended;
}

struct flag_update {
  const char *name;
  void (*op)(struct page *);
  unsigned long before;  // flags set beforehand, besides "writeback"
  unsigned int bit;      // the flag the update changes, and its value afterwards
  bool after;
};

const flag_update flag_updates[] = {
    {"set referenced", [](struct page *p) { SetPageReferenced(p); }, 0, PG_referenced, true},
    {"set referenced, private page form", [](struct page *p) { __SetPageReferenced(p); }, 0, PG_referenced, true},
    {"clear active", [](struct page *p) { ClearPageActive(p); }, 1UL << PG_active, PG_active, false},
    // A swap-cache lookup takes its read-ahead mark this way.
    {"clear reclaim when set", [](struct page *p) { if (PageReclaim(p)) ClearPageReclaim(p); }, 1UL << PG_reclaim,
     PG_reclaim, false},
    {"set dirty when clean", [](struct page *p) { if (!PageDirty(p)) SetPageDirty(p); }, 0, PG_dirty, true},
    {"first access", [](struct page *p) { mark_page_accessed(p); }, 0, PG_referenced, true},
};

// The harness's own check: an update split into a load and a later store.
void split_update(struct page *p) {
  unsigned long f = READ_ONCE(p->flags);
  barrier();
  WRITE_ONCE(p->flags, f | 1UL << PG_referenced);
}

} // namespace

static void t_flag_updates_keep_writeback_end(struct ktest *t) {
  struct page *page = alloc_pages(GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, page);
  unsigned long saved = page->flags;
  KT_ASSERT_EQ(t, register_die_notifier(&step_listener), 0);
  // A split update loses the end at some boundary: the stepping reaches it.
  bool lost = false;
  for (unsigned int at = 1; at < 64 && run_stepped(split_update, page, 0, at); at++) lost |= PageWriteback(page);
  KT_EXPECT_TRUE(t, lost);
  for (const flag_update &u : flag_updates) {
    unsigned int at = 1;
    for (; at < 64 && run_stepped(u.op, page, u.before, at); at++) {
      if (PageWriteback(page) || page_flag_test(page, u.bit) != u.after) {
        KT_FAIL(t, "%s: writeback ended after instruction %u: writeback %d, flag %u = %d", u.name, at,
                PageWriteback(page), u.bit, page_flag_test(page, u.bit));
        break;
      }
    }
    KT_EXPECT_GT(t, at, 1u);  // the update was stepped at all
  }
  unregister_die_notifier(&step_listener);
  page->flags = saved;
  __free_pages(page, 0);
}

// An inode dirty only in its times keeps that mark through a writeback that
// is neither an integrity sync nor past the expiry age: its record is
// written only then.
unsigned int inode_writes;
int count_inode_write(struct inode *, struct writeback_request *) {
  inode_writes++;
  return 0;
}

static void t_times_only_inode_writeback(struct ktest *t) {
  static struct tfile f;
  static struct super_ops ops;
  ops.write_inode = count_inode_write;
  static const struct {
    const char *what;
    enum writeback_sync_mode mode;
    bool expired;
    bool written;
  } cases[] = {
      {"fresh times, no wait", SYNC_NO_WAIT, false, false},
      {"times past the expiry age", SYNC_NO_WAIT, true, true},
      {"integrity sync", SYNC_ALL, false, true},
  };
  for (auto &c : cases) {
    KT_ASSERT_TRUE(t, init(&f, 14, 4096));
    f.sb.s_op = &ops;
    INIT_LIST_HEAD(&f.inode.i_io_list);
    inode_writes = 0;
    f.inode.i_state |= ISTATE_DIRTY_TIME;
    f.inode.dirtied_time_when = jiffies - (c.expired ? dirtytime_expire_interval * HZ + 1 : 0);
    struct writeback_request wbc = request(c.mode, 16, false);
    bool ok = KT_EXPECT_EQ(t, sync_inode(&f.inode, &wbc), 0);
    ok = KT_EXPECT_EQ(t, inode_writes, c.written ? 1u : 0u) && ok;
    ok = KT_EXPECT_EQ(t, (f.inode.i_state & ISTATE_DIRTY) != 0, !c.written) && ok;
    if (!ok) ktest_note("case: %s", c.what);
    f.sb.s_op = nullptr;
    if (f.inode.i_wb) inode_detach_wb(&f.inode);
    destroy(&f);
  }
}

static const struct ktest_case page_writeback_cases[] = {
    KTEST_CASE(t_dirty_and_writeback_accounting),
    KTEST_CASE(t_write_cache_pages_cursor),
    KTEST_CASE(t_writepage_answers),
    KTEST_CASE(t_redirtied_page_not_rewritten),
    KTEST_CASE(t_flag_updates_keep_writeback_end),
    KTEST_CASE(t_times_only_inode_writeback),
};
KTEST_SUITE(page_writeback, page_writeback_cases);
