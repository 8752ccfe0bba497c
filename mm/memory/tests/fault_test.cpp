// Tests of page faults on user addresses, taken by a kernel thread that
// adopts a test address space: the zero page and fresh pages of anonymous
// areas, present entries, shared anonymous areas, file faults on the test
// filesystem (the end of a file, fault-around, private and shared writes,
// a page locked elsewhere, truncation with and without private copies),
// the fault-around window setting and the bad-entry report.
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/limits.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/vmstat.h"
#include "../../tests/page_cache_testfs.h"
#include "../fault_internal.h"
#include "fault_space.h"

using namespace fault_space;

namespace {

constexpr unsigned long A = 0x10000000UL;
constexpr unsigned long P = PAGE_SIZE;

testfs::tfile tf;

long rss(struct mm_struct *mm, int counter) { return atomic_long_read(&mm->rss_stat[counter]); }


// The window setting for the length of a case.
struct around_window {
  unsigned long saved = fault_around_bytes;
  explicit around_window(unsigned long bytes) { fault_around_bytes_set(bytes); }
  ~around_window() { fault_around_bytes = saved; }
};

} // namespace

// ---- anonymous areas ------------------------------------------------------------------------

static void t_anon_read_gets_zero_page_then_write_a_fresh_page(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  KT_ASSERT_TRUE(t, area_add(mm, A, A + 4 * P, RW) != nullptr);
  auto body = [&] {
    unsigned long minor = current_task->min_flt;
    u8 buf[64];
    memset(buf, 0xff, sizeof(buf));
    KT_EXPECT_TRUE(t, user_read(A + 8, buf, sizeof(buf)));
    u8 zeros[64] = {};
    KT_EXPECT_MEMEQ(t, buf, zeros, sizeof(buf));
    pte_t e = entry_of(mm, A);
    KT_EXPECT_EQ(t, e >> PAGE_SHIFT, zero_frame());
    KT_EXPECT_TRUE(t, (e & PTE_SPECIAL) && !(e & _PAGE_RW));
    KT_EXPECT_EQ(t, rss(mm, MM_ANONPAGES), 0L);
    KT_EXPECT_EQ(t, current_task->min_flt, minor + 1);
    KT_EXPECT_TRUE(t, mm->pgd[A >> 22] != 0 && (mm->pgd[A >> 22] & 0xfff) == _PAGE_TABLE);
    KT_EXPECT_EQ(t, atomic_long_read(&mm->pgtables_bytes), (long)P);

    // The write breaks away from the zero page into a zeroed page of its own.
    KT_EXPECT_TRUE(t, user_fill(A + 100, 0x5a, 1));
    e = entry_of(mm, A);
    KT_EXPECT_NE(t, e >> PAGE_SHIFT, zero_frame());
    KT_EXPECT_EQ(t, e & (PTE_SPECIAL | _PAGE_RW | _PAGE_DIRTY), (pte_t)(_PAGE_RW | _PAGE_DIRTY));
    KT_EXPECT_EQ(t, rss(mm, MM_ANONPAGES), 1L);
    static u8 page_buf[PAGE_SIZE];
    KT_EXPECT_TRUE(t, user_read(A, page_buf, P));
    bool zeroed = true;
    for (unsigned long i = 0; i < P; i++) zeroed &= page_buf[i] == (i == 100 ? 0x5a : 0);
    KT_EXPECT_TRUE(t, zeroed);
    struct page *page = page_of(mm, A);
    KT_EXPECT_TRUE(t, PageAnon(page) && PageSwapBacked(page) && PageUptodate(page));
    ktest_note("the page table and the page lie in %s and %s memory",
               PageHighMem(pfn_to_page(mm->pgd[A >> 22] >> PAGE_SHIFT)) ? "high" : "low",
               PageHighMem(page) ? "high" : "low");
    KT_EXPECT_EQ(t, __page_mapcount(page), 1);

    // A write to an untouched page gets a writable, dirty page at once.
    KT_EXPECT_TRUE(t, user_fill(A + P, 1, 4));
    e = entry_of(mm, A + P);
    KT_EXPECT_EQ(t, e & (_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY | _PAGE_USER), 0x47u);
    KT_EXPECT_EQ(t, rss(mm, MM_ANONPAGES), 2L);
  };
  run_in(mm, body);
}

// A read fault on a present entry changes nothing, the accessed bit stays
// the processor's; a write fault on a writable one adds dirty and accessed.
static void t_fault_on_present_entries(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  KT_ASSERT_TRUE(t, area_add(mm, A, A + P, RW) != nullptr);
  auto body = [&] {
    KT_ASSERT_TRUE(t, user_fill(A, 7, 1));
    pgd_t dir = *mm_dir_entry(mm, A);
    pte_t *ptr = table_map_entry(dir, A);
    *ptr &= ~(pte_t)(_PAGE_ACCESSED | _PAGE_DIRTY);
    pte_t before = *ptr;
    table_unmap_entry(ptr);
    KT_EXPECT_EQ(t, fault_at(A, 0), 0u);
    KT_EXPECT_EQ(t, entry_of(mm, A), before);
    KT_EXPECT_EQ(t, fault_at(A, FAULT_ON_WRITE), 0u);
    KT_EXPECT_EQ(t, entry_of(mm, A), before | _PAGE_ACCESSED | _PAGE_DIRTY);
  };
  run_in(mm, body);
}

// Shared anonymous memory needs an operations table: without one every
// fault is a bus error, for the kernel's copies and for user mode.
static void t_shared_anon_without_operations_is_a_bus_error(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  KT_ASSERT_TRUE(t, area_add(mm, A, A + P, SHARED_RW, PROT_WRITABLE) != nullptr);
  auto body = [&] {
    KT_EXPECT_EQ(t, fault_at(A, 0), VM_FAULT_BUS_ERROR);
    KT_EXPECT_EQ(t, fault_at(A, FAULT_ON_WRITE), VM_FAULT_BUS_ERROR);
    u8 b;
    KT_EXPECT_FALSE(t, user_read(A, &b, 1));
    KT_EXPECT_EQ(t, user_mode_fault(A, false), SIGBUS);
    KT_EXPECT_EQ(t, user_mode_fault(A + 8, true), SIGBUS);
    KT_EXPECT_EQ(t, entry_of(mm, A), 0u);
  };
  run_in(mm, body);
}

// ---- the window setting and the bad-entry report ------------------------------------------

static void t_fault_around_bytes_setting(struct ktest *t) {
  struct setting_case {
    u64 value;
    int result;
    unsigned long stored;
  };
  static const setting_case cases[] = {
      {5000, 0, 4096},          {12288, 0, 8192}, {0, 0, 4096},          {65536, 0, 65536},
      {4198399, 0, 4194304},    {4198400, -EINVAL, 0},                     {1ULL << 32, -EINVAL, 0},
  };
  around_window keep(65536);
  for (const auto &c : cases) {
    fault_around_bytes = 12345;
    KT_EXPECT_EQ(t, fault_around_bytes_set(c.value), c.result);
    KT_EXPECT_EQ(t, fault_around_bytes, c.result ? 12345UL : c.stored);
  }
  fault_around_bytes = 65536;
  char buf[24];
  KT_EXPECT_EQ(t, fault_around_bytes_show(buf, sizeof(buf)), 6);
  KT_EXPECT_STREQ(t, buf, "65536\n");
}

namespace {
unsigned int reports_seen;
void count_reports(const char *text, unsigned int len) {
  for (const char *p = text; (p = strstr(p, "BUG: Bad page map in process")) && p < text + len; p++) reports_seen++;
}
} // namespace

static void t_bad_entry_report_batches(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  struct vm_area_struct *area = area_add(mm, A, A + P, RW);
  KT_ASSERT_TRUE(t, area != nullptr);
  static char buf[8192];
  static struct ktest_capture cap;
  const unsigned long t0 = 0xfffff000UL;  // the window wraps the tick counter
  const pte_t bad = (pte_t)((max_mapnr + 5) << PAGE_SHIFT) | 0x25;

  struct saved_limit {
    struct bad_pte_ratelimit saved = bad_pte_ratelimit;
    ~saved_limit() { bad_pte_ratelimit = saved; }
  } keep;
  bad_pte_ratelimit = {};
  reports_seen = 0;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  cap.on_write = count_reports;
  for (int i = 0; i < 60; i++) report_bad_pte_at(area, A, bad, nullptr, t0 + (unsigned long)i);
  KT_EXPECT_EQ(t, reports_seen, 60u);
  ktest_capture_clear(&cap);
  report_bad_pte_at(area, A, bad, nullptr, t0 + 5999);  // the 61st within the window
  KT_EXPECT_EQ(t, reports_seen, 60u);
  KT_EXPECT_EQ(t, cap.len, 0u);
  report_bad_pte_at(area, A, bad, nullptr, t0 + 6000);
  ktest_capture_end(&cap);
  KT_EXPECT_EQ(t, reports_seen, 61u);
  char line[160];
  const char *first = strstr(buf, "BUG: Bad page map: 1 messages suppressed\n");
  snprintf(line, sizeof(line), "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current_task->comm,
           (unsigned long long)bad, 0ULL);
  const char *report = strstr(buf, line);
  KT_EXPECT_TRUE(t, first && report && first < report);
  snprintf(line, sizeof(line), "addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", (void *)A,
           area->flags, nullptr, nullptr, A >> PAGE_SHIFT);
  KT_EXPECT_TRUE(t, strstr(buf, line) != nullptr);

  // A batch of fewer than 60 never suppresses, however old.
  bad_pte_ratelimit = {};
  reports_seen = 0;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  cap.on_write = count_reports;
  for (int i = 0; i < 10; i++) report_bad_pte_at(area, A, bad, nullptr, t0);
  report_bad_pte_at(area, A, bad, nullptr, t0 + 100000);
  ktest_capture_end(&cap);
  KT_EXPECT_EQ(t, reports_seen, 11u);
  KT_EXPECT_TRUE(t, strstr(buf, "messages suppressed") == nullptr);

  // The page of an entry: none beyond the page records (reported), none
  // for the zero page (silently).
  bad_pte_ratelimit = {};
  reports_seen = 0;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  cap.on_write = count_reports;
  KT_EXPECT_TRUE(t, pte_normal_page(area, A, bad) == nullptr);
  KT_EXPECT_TRUE(t, pte_normal_page(area, A, frame_entry(zero_frame(), 0x25) | PTE_SPECIAL) == nullptr);
  ktest_capture_end(&cap);
  KT_EXPECT_EQ(t, reports_seen, 1u);
}

// ---- file faults ------------------------------------------------------------------------------

// A file of 4097 bytes: page 1 holds one byte and zeros, page 2 is beyond the end.
static void t_file_end_of_4097_bytes(struct ktest *t) {
  case_file file(t, tf, 4097, 0, 3);
  if (!file) return;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  KT_ASSERT_TRUE(t, area_add(mm, A, A + 4 * P, RO, PROT_READ_ONLY, &tf.file, 0) != nullptr);
  auto body = [&] {
    unsigned long major = current_task->maj_flt;
    static u8 page_buf[PAGE_SIZE];
    KT_EXPECT_TRUE(t, user_read(A, page_buf, P));
    bool same = true;
    for (unsigned long i = 0; i < P; i++) same &= page_buf[i] == testfs::pattern(3, i);
    KT_EXPECT_TRUE(t, same);
    KT_EXPECT_EQ(t, current_task->maj_flt, major + 1);  // it had to be read
    KT_EXPECT_TRUE(t, user_read(A + P, page_buf, P));
    bool tail = page_buf[0] == testfs::pattern(3, P);
    for (unsigned long i = 1; i < P; i++) tail &= page_buf[i] == 0;
    KT_EXPECT_TRUE(t, tail);
    KT_EXPECT_EQ(t, rss(mm, MM_FILEPAGES), 2L);
    KT_EXPECT_EQ(t, fault_at(A + 2 * P, 0), VM_FAULT_BUS_ERROR);
    KT_EXPECT_FALSE(t, user_read(A + 2 * P, page_buf, 1));
    KT_EXPECT_EQ(t, user_mode_fault(A + 2 * P + 5, false), SIGBUS);
    KT_EXPECT_EQ(t, entry_of(mm, A + 2 * P), 0u);
  };
  run_in(mm, body);
}

namespace {
unsigned int fault_calls;
unsigned int counting_fault(struct fault_desc *desc) {
  fault_calls++;
  return filemap_fault(desc);
}
struct vm_operations_struct counting_ops;
unsigned int file_entries(struct mm_struct *mm, unsigned long from, unsigned long pages) {
  unsigned int n = 0;
  for (unsigned long i = 0; i < pages; i++) n += entry_of(mm, from + i * P) != 0;
  return n;
}
} // namespace

// Fault-around maps the cached pages of the aligned window, never past the
// area or the page table; at 4096 bytes every read calls the fault operation.
static void t_fault_around_window(struct ktest *t) {
  case_file file(t, tf, 64 * P, 64, 4);
  if (!file) return;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  struct vm_area_struct *a = area_add(mm, A, A + 64 * P, RO, PROT_READ_ONLY, &tf.file, 0);
  const unsigned long T = 0x20400000UL;  // a page-table boundary
  struct vm_area_struct *b = area_add(mm, T - 2 * P, T + 14 * P, RO, PROT_READ_ONLY, &tf.file, 0);
  KT_ASSERT_TRUE(t, a && b);
  counting_ops = filemap_vm_ops;
  counting_ops.fault = counting_fault;
  a->ops = b->ops = &counting_ops;
  auto body = [&] {
    around_window window(65536);
    fault_calls = 0;
    u8 c;
    KT_EXPECT_TRUE(t, user_read(A + 5 * P, &c, 1));
    KT_EXPECT_EQ(t, file_entries(mm, A, 64), 16u);
    KT_EXPECT_TRUE(t, entry_of(mm, A + 15 * P) && !entry_of(mm, A + 16 * P));
    KT_EXPECT_EQ(t, fault_calls, 0u);  // the faulting page came with its window
    KT_EXPECT_EQ(t, rss(mm, MM_FILEPAGES), 16L);

    // The window starts at the area and stops at the end of the table.
    KT_EXPECT_TRUE(t, user_read(T - P, &c, 1));
    KT_EXPECT_EQ(t, file_entries(mm, T - 2 * P, 16), 2u);
    KT_EXPECT_EQ(t, mm->pgd[T >> 22], 0u);

    fault_around_bytes_set(4096);
    KT_EXPECT_TRUE(t, user_read(A + 20 * P, &c, 1));
    KT_EXPECT_TRUE(t, user_read(A + 22 * P, &c, 1));
    KT_EXPECT_EQ(t, fault_calls, 2u);
    KT_EXPECT_EQ(t, file_entries(mm, A + 16 * P, 48), 2u);
  };
  run_in(mm, body);
}

// A write to a private file mapping copies the page into a new anonymous
// one: read first, one count moves from the file counter to the anonymous
// one; written at once, the cache page is never mapped.
static void t_private_file_writes_copy(struct ktest *t) {
  case_file file(t, tf, 4 * P, 4, 5);
  if (!file) return;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  KT_ASSERT_TRUE(t, area_add(mm, A, A + 4 * P, RW, PROT_READ_ONLY, &tf.file, 0) != nullptr);
  auto body = [&] {
    around_window window(4096);
    u8 c;
    KT_EXPECT_TRUE(t, user_read(A, &c, 1));
    struct page *cache0 = testfs::cached(&tf, 0);
    KT_EXPECT_TRUE(t, page_of(mm, A) == cache0);
    KT_EXPECT_EQ(t, rss(mm, MM_FILEPAGES), 1L);
    KT_EXPECT_TRUE(t, user_fill(A + 10, 0xee, 1));
    KT_EXPECT_EQ(t, rss(mm, MM_FILEPAGES), 0L);
    KT_EXPECT_EQ(t, rss(mm, MM_ANONPAGES), 1L);
    struct page *copy = page_of(mm, A);
    KT_EXPECT_TRUE(t, copy && copy != cache0 && PageAnon(copy));
    KT_EXPECT_FALSE(t, page_mapped(cache0));
    KT_EXPECT_TRUE(t, testfs::page_matches_pattern(&tf, cache0));
    u8 got[2];
    KT_EXPECT_TRUE(t, user_read(A + 10, got, 2));
    KT_EXPECT_EQ(t, got[0], 0xee);
    KT_EXPECT_EQ(t, got[1], testfs::pattern(5, 11));
    put_page(cache0);

    KT_EXPECT_TRUE(t, user_fill(A + P, 0x11, 1));
    KT_EXPECT_EQ(t, rss(mm, MM_ANONPAGES), 2L);
    KT_EXPECT_EQ(t, rss(mm, MM_FILEPAGES), 0L);
    struct page *cache1 = testfs::cached(&tf, 1);
    KT_EXPECT_FALSE(t, page_mapped(cache1));
    KT_EXPECT_FALSE(t, PageDirty(cache1));
    put_page(cache1);
  };
  run_in(mm, body);
}

// Writes to a shared file mapping go to the cache page, made dirty and
// writable through page_mkwrite, written at once or after a read.
static void t_shared_file_writes_dirty_the_cache(struct ktest *t) {
  case_file file(t, tf, 4 * P, 4, 6);
  if (!file) return;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  KT_ASSERT_TRUE(t, area_add(mm, A, A + 4 * P, SHARED_RW, PROT_READ_ONLY, &tf.file, 0) != nullptr);
  auto body = [&] {
    around_window window(4096);
    struct page *cache[2] = {testfs::cached(&tf, 0), testfs::cached(&tf, 1)};
    KT_EXPECT_TRUE(t, user_fill(A + 3, 0x99, 1));
    u8 c;
    KT_EXPECT_TRUE(t, user_read(A + P, &c, 1));
    KT_EXPECT_EQ(t, entry_of(mm, A + P) & _PAGE_RW, 0u);
    KT_EXPECT_FALSE(t, PageDirty(cache[1]));
    KT_EXPECT_TRUE(t, user_fill(A + P + 7, 0x77, 1));
    for (int i = 0; i < 2; i++) {
      pte_t e = entry_of(mm, A + (unsigned long)i * P);
      KT_EXPECT_TRUE(t, page_of(mm, A + (unsigned long)i * P) == cache[i]);
      KT_EXPECT_EQ(t, e & (_PAGE_RW | _PAGE_DIRTY), (pte_t)(_PAGE_RW | _PAGE_DIRTY));
      KT_EXPECT_TRUE(t, PageDirty(cache[i]));
    }
    KT_EXPECT_TRUE(t, testfs::page_bytes_are(cache[0], 3, 4, 0x99));
    KT_EXPECT_TRUE(t, testfs::page_bytes_are(cache[1], 7, 8, 0x77));
    KT_EXPECT_EQ(t, rss(mm, MM_FILEPAGES), 2L);
    KT_EXPECT_EQ(t, rss(mm, MM_ANONPAGES), 0L);
    put_page(cache[0]);
    put_page(cache[1]);
  };
  run_in(mm, body);
}

// A driver area with no operations table that maps a page of its own
// read-only: a write makes the entry writable in place and dirties the
// page, with no write notification to look for.
static void t_shared_write_without_operations_reuses_the_entry(struct ktest *t) {
  case_file file(t, tf, P, 0, 7);
  if (!file) return;
  struct page *page = alloc_pages(GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, page != nullptr);
  {
    case_space mm(t);
    struct vm_area_struct *a = mm ? area_add(mm, A, A + P, SHARED_RW, PROT_READ_ONLY, &tf.file, 0) : nullptr;
    if (a) {
      a->ops = nullptr;
      a->flags |= VM_MIXEDMAP;
      KT_EXPECT_EQ(t, vm_insert_page(a, A, page), 0);
      auto body = [&] {
        KT_EXPECT_EQ(t, entry_of(mm, A) & _PAGE_RW, 0u);
        KT_EXPECT_EQ(t, fault_at(A, FAULT_ON_WRITE), VM_FAULT_MADE_WRITABLE);
        KT_EXPECT_EQ(t, entry_of(mm, A) & (_PAGE_RW | _PAGE_DIRTY), (pte_t)(_PAGE_RW | _PAGE_DIRTY));
        KT_EXPECT_TRUE(t, page_of(mm, A) == page);
        KT_EXPECT_TRUE(t, PageDirty(page));
      };
      run_in(mm, body);
    } else {
      KT_FAIL(t, "no area");
    }
  }
  ClearPageDirty(page);
  put_page(page);
}

namespace {
struct unlocker {
  struct page *page;
  struct mm_struct *mm;
  bool map_lock_was_free;
};
int unlock_later(void *data) {
  struct unlocker *u = (struct unlocker *)data;
  schedule_timeout_killable(2);
  // The faulting thread sleeps on the page: it must have let the map lock go.
  u->map_lock_was_free = down_write_trylock(&u->mm->mmap_lock);
  if (u->map_lock_was_free) up_write(&u->mm->mmap_lock);
  unlock_page(u->page);
  return 0;
}
} // namespace

// A page locked elsewhere: with no-wait the fault gives up at once, map
// lock held; otherwise it waits for the page with the map lock released
// and asks for a retry, which then maps the page.
static void t_locked_page_asks_for_retry(struct ktest *t) {
  case_file file(t, tf, 2 * P, 2, 8);
  if (!file) return;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  struct vm_area_struct *area = area_add(mm, A, A + 2 * P, RO, PROT_READ_ONLY, &tf.file, 0);
  KT_ASSERT_TRUE(t, area != nullptr);
  struct page *page = testfs::cached(&tf, 0);
  KT_ASSERT_TRUE(t, page && trylock_page(page));
  static struct unlocker u;
  u = {page, mm, false};
  auto body = [&] {
    around_window window(4096);
    const unsigned int retry = FAULT_MAY_RETRY | FAULT_KILLABLE;
    down_read(&mm->mmap_lock);
    KT_EXPECT_EQ(t, handle_mm_fault(area, A, retry | FAULT_NO_WAIT, nullptr), VM_FAULT_MUST_RETRY);
    KT_EXPECT_FALSE(t, down_write_trylock(&mm->mmap_lock));  // still held for reading
    struct task_struct *k = kthread_run(unlock_later, &u, "ktest-unlock");
    KT_ASSERT_TRUE(t, !IS_ERR(k));
    KT_EXPECT_EQ(t, handle_mm_fault(area, A, retry, nullptr), VM_FAULT_MUST_RETRY);
    KT_EXPECT_TRUE(t, u.map_lock_was_free);
    KT_EXPECT_EQ(t, entry_of(mm, A), 0u);
    down_read(&mm->mmap_lock);
    unsigned int ret = handle_mm_fault(area, A, retry | FAULT_SECOND_TRY, nullptr);
    up_read(&mm->mmap_lock);
    KT_EXPECT_EQ(t, ret & (VM_FAULT_ANY_ERROR | VM_FAULT_MUST_RETRY), 0u);
    KT_EXPECT_TRUE(t, page_of(mm, A) == page);
  };
  run_in(mm, body);
  put_page(page);
}

// Truncating a mapped file: the entries past the new end go, private
// copies too unless even_cows is off, and touching them is a bus error.
static void t_truncate_mapped_file(struct ktest *t) {
  for (int even_cows = 1; even_cows >= 0; even_cows--) {
    case_file file(t, tf, 3 * P, 3, 9);
    if (!file) return;
    case_space mm(t);
    KT_ASSERT_TRUE(t, mm);
    KT_ASSERT_TRUE(t, area_add(mm, A, A + 3 * P, RW, PROT_READ_ONLY, &tf.file, 0) != nullptr);
    struct inode *inode = &tf.inode;
    auto body = [&] {
      around_window window(4096);
      u8 c;
      KT_EXPECT_TRUE(t, user_read(A, &c, 1));
      KT_EXPECT_TRUE(t, user_read(A + 2 * P, &c, 1));
      KT_EXPECT_TRUE(t, user_fill(A + P, 0x42, 1));  // a private copy past the new end
      KT_EXPECT_EQ(t, rss(mm, MM_FILEPAGES), 2L);
      KT_EXPECT_EQ(t, rss(mm, MM_ANONPAGES), 1L);
      // Count 0 runs to the end of the file: from past the mapped pages it removes nothing.
      mapping_unmap_pages(tf.file.f_mapping, 3, 0, true);
      KT_EXPECT_EQ(t, rss(mm, MM_FILEPAGES), 2L);
      if (even_cows) {
        truncate_setsize(inode, P);
      } else {
        i_size_write(inode, P);
        unmap_mapping_range(tf.file.f_mapping, P, LLONG_MAX - (loff_t)P + 1, 0);
        truncate_inode_pages(tf.file.f_mapping, P);
      }
      KT_EXPECT_TRUE(t, entry_of(mm, A) != 0);
      KT_EXPECT_EQ(t, entry_of(mm, A + 2 * P), 0u);
      KT_EXPECT_EQ(t, rss(mm, MM_FILEPAGES), 1L);
      KT_EXPECT_EQ(t, entry_of(mm, A + P) != 0, !even_cows);
      KT_EXPECT_EQ(t, rss(mm, MM_ANONPAGES), even_cows ? 0L : 1L);
      KT_EXPECT_EQ(t, fault_at(A + 2 * P, 0), VM_FAULT_BUS_ERROR);
      KT_EXPECT_EQ(t, user_mode_fault(A + 2 * P, false), SIGBUS);
      if (even_cows) {
        KT_EXPECT_EQ(t, user_mode_fault(A + P, true), SIGBUS);
      } else {
        u8 got = 0;
        KT_EXPECT_TRUE(t, user_read(A + P, &got, 1));  // the private copy stayed
        KT_EXPECT_EQ(t, got, 0x42);
      }
      // Truncating to nothing removes everything, from index 0 on.
      truncate_setsize(inode, 0);
      KT_EXPECT_EQ(t, entry_of(mm, A) | entry_of(mm, A + P) | entry_of(mm, A + 2 * P), 0u);
      KT_EXPECT_EQ(t, rss(mm, MM_FILEPAGES) + rss(mm, MM_ANONPAGES), 0L);
    };
    run_in(mm, body);
  }
}

static const struct ktest_case fault_cases[] = {
    KTEST_CASE(t_anon_read_gets_zero_page_then_write_a_fresh_page),
    KTEST_CASE(t_fault_on_present_entries),
    KTEST_CASE(t_shared_anon_without_operations_is_a_bus_error),
    KTEST_CASE(t_fault_around_bytes_setting),
    KTEST_CASE(t_bad_entry_report_batches),
    KTEST_CASE(t_file_end_of_4097_bytes),
    KTEST_CASE(t_fault_around_window),
    KTEST_CASE(t_private_file_writes_copy),
    KTEST_CASE(t_shared_file_writes_dirty_the_cache),
    KTEST_CASE(t_shared_write_without_operations_reuses_the_entry),
    KTEST_CASE(t_locked_page_asks_for_retry),
    KTEST_CASE(t_truncate_mapped_file),
};
KTEST_SUITE(mm_fault, fault_cases);
KTEST_CONFIG(mm_fault, "1G", "-m 1G", "");
