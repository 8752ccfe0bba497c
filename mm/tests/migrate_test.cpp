// Page migration tests: an anonymous page shared by two spaces after a
// fork, a file page mapped in a space with a task faulting on its
// migration entry during the move, a page-cache page with buffers, a
// tmpfs page (also mapped, with a waiter on its entry), an anonymous page
// whose waiter wakes to the new frame with the write right only where the
// area still allows writing, swap-cache pages (one faulted back in and
// mapped, with a waiter on its entry, and pages read ahead into the
// cache), and the batch driver's answers for busy, locked, written-back
// and dirty pages.
#include "page_cache_testfs.h"
#include "swap_fixture.h"
#include "../memory/tests/fault_space.h"
#include "../../block/tests/test_disk.h"
#include "../../fs/tests/call_scene.h"

#include "nolvo/buffer_head.h"
#include "nolvo/completion.h"
#include "nolvo/highmem.h"
#include "nolvo/string.h"
#include "nolvo/err.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/lru.h"
#include "nolvo/migrate.h"
#include "nolvo/mman.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/shmem_fs.h"
#include "nolvo/swap.h"
#include "nolvo/swapops.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"

extern "C" long sys_madvise(struct saved_regs *regs);

using namespace testfs;
using namespace fault_space;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long X = 0x20000000;

// ---- targets -----------------------------------------------------------------------------------------

struct targets {
  int allocated;
  bool refuse;
  struct page *last;
};
struct targets tg;

struct page *new_target(struct page *page, unsigned long data) {
  (void)page;
  struct targets *t = (struct targets *)data;
  if (t->refuse) return nullptr;
  struct page *p = alloc_page(GFP_HIGHUSER_MOVABLE);
  if (p) t->allocated++;
  t->last = p;
  return p;
}

unsigned long events(enum vm_event_item e) { return vm_event_states.event[e]; }

// Takes an LRU page off its list onto `list` as compaction would.
bool isolate_onto(struct page *page, struct list_head *list) {
  lru_drain_local_batches();
  if (isolate_lru_page(page)) return false;
  mod_node_page_state(page_pgdat(page), PageSwapBacked(page) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE, 1);
  list_add(&page->lru, list);
  return true;
}

// Migrates one page; *moved_to gets the target used.
int migrate_one(struct page *page, int mode, struct page **moved_to = nullptr) {
  static struct list_head list;
  INIT_LIST_HEAD(&list);
  if (!isolate_onto(page, &list)) return -100;
  tg = {};
  int rc = migrate_pages_batch(&list, new_target, nullptr, (unsigned long)&tg, mode, MR_COMPACTION);
  if (!list_empty(&list)) isolated_pages_putback(&list);
  if (moved_to) *moved_to = tg.last;
  return rc;
}

bool page_filled(struct page *page, u8 value) {
  const u8 *p = (const u8 *)kmap_atomic(page);
  bool ok = true;
  for (unsigned long i = 0; i < P && ok; i++) ok = p[i] == value;
  kunmap_atomic((void *)p);
  return ok;
}

// ---- a task that faults while the move is under way -------------------------------------------------------

struct waiter {
  struct mm_struct *mm;
  unsigned long addr;
  bool write;
  u8 seen;
  bool ok;
  struct completion done;
};

int waiter_thread(void *data) {
  struct waiter *w = (struct waiter *)data;
  kthread_use_mm(w->mm);
  if (w->write) w->ok = user_fill(w->addr, 'w', 1);
  else w->ok = user_read(w->addr, &w->seen, 1);
  kthread_unuse_mm(w->mm);
  kthread_use_mm(&init_mm);
  kthread_unuse_mm(&init_mm);
  complete(&w->done);
  return 0;
}

// Starts the waiter and returns once it sleeps on the locked page.
bool start_waiter(struct waiter *w, struct page *page) {
  init_completion(&w->done);
  struct task_struct *k = kthread_run(waiter_thread, w, "ktest-migwait");
  if (IS_ERR(k)) return false;
  for (int i = 0; i < 1000 && !page_flag_test(page, PG_waiters); i++) schedule_timeout_uninterruptible(1);
  return page_flag_test(page, PG_waiters);
}

// ---- anonymous pages ----------------------------------------------------------------------------------------

// A page shared by parent and child after a fork moves for both; the
// copy-on-write sharing stays.
void t_anon_shared_by_two_spaces(struct ktest *t) {
  case_space parent(t);
  if (!parent) return;
  KT_ASSERT_TRUE(t, area_add(parent, X, X + 2 * P, RW));
  auto fill = [&] { KT_EXPECT_TRUE(t, user_fill(X, 'a', P) && user_fill(X + P, 'b', P)); };
  run_in(parent, fill);
  struct mm_struct *child = mm_duplicate(current_task, parent);
  KT_ASSERT_TRUE(t, child != nullptr);
  struct page *old = page_of(parent, X);
  KT_ASSERT_TRUE(t, old && old == page_of(child, X));

  unsigned long ok_before = events(PGMIGRATE_SUCCESS);
  struct page *moved = nullptr;
  KT_EXPECT_EQ(t, migrate_one(old, MIGRATE_SYNC, &moved), 0);
  KT_EXPECT_EQ(t, events(PGMIGRATE_SUCCESS), ok_before + 1);
  KT_ASSERT_TRUE(t, moved && moved != old);
  KT_EXPECT_TRUE(t, page_of(parent, X) == moved && page_of(child, X) == moved);
  KT_EXPECT_EQ(t, __page_mapcount(moved), 2);
  KT_EXPECT_TRUE(t, PageAnon(moved));
  KT_EXPECT_FALSE(t, entry_of(parent, X) & _PAGE_RW);
  KT_EXPECT_FALSE(t, entry_of(child, X) & _PAGE_RW);
  KT_EXPECT_TRUE(t, page_filled(moved, 'a'));

  // A write in the parent still breaks the sharing; the child keeps its bytes.
  auto write_parent = [&] { KT_EXPECT_TRUE(t, user_fill(X, 'z', 1)); };
  run_in(parent, write_parent);
  static u8 c;
  c = 0;
  auto read_child = [&] { KT_EXPECT_TRUE(t, user_read(X, &c, 1)); };
  run_in(child, read_child);
  KT_EXPECT_EQ(t, c, (u8)'a');
  space_put(child);
}

// The move by its steps with a task faulting on the entries: it sleeps
// until the page is unlocked and then sees the new frame; a write entry
// gives the write right back only where the area still has it.
void t_anon_waiter_and_write_right(struct ktest *t) {
  for (int keep_write = 1; keep_write >= 0; keep_write--) {
    case_space mm(t);
    if (!mm) return;
    struct vm_area_struct *area = area_add(mm, X, X + P, RW, PROT_WRITABLE);
    KT_ASSERT_TRUE(t, area != nullptr);
    auto fill = [&] { KT_EXPECT_TRUE(t, user_fill(X, 'q', P)); };
    run_in(mm, fill);
    struct page *old = page_of(mm, X);
    KT_ASSERT_TRUE(t, old != nullptr);
    struct page *newpage = alloc_page(GFP_HIGHUSER_MOVABLE);
    KT_ASSERT_TRUE(t, newpage != nullptr);
    LIST_HEAD(list);
    KT_ASSERT_TRUE(t, isolate_onto(old, &list));
    lock_page(old);
    lock_page(newpage);
    struct anon_vma *anon = page_anon_vma_get(old);
    KT_EXPECT_TRUE(t, page_unmap_all_mappings(old, UNMAP_MIGRATION));
    swp_entry_t s = pte_to_swp_entry(entry_of(mm, X));
    KT_EXPECT_TRUE(t, is_migration_entry(s) && swp_type(s) == SWP_MIGRATION_WRITE && swp_offset(s) == page_to_pfn(old));

    // User copies land only in memory that is not a task's stack.
    static struct waiter w;
    w = {mm, X, false, 0, false, {}};
    bool asleep = start_waiter(&w, old);
    KT_EXPECT_TRUE(t, asleep);
    KT_EXPECT_FALSE(t, completion_done(&w.done));
    if (!keep_write) area->flags &= ~VM_WRITE;
    KT_EXPECT_EQ(t, migrate_page(nullptr, newpage, old, MIGRATE_SYNC), 0);
    migration_entries_remove(old, newpage);
    unlock_page(newpage);
    if (anon) anon_vma_put(anon);
    unlock_page(old);
    wait_for_completion(&w.done);
    KT_EXPECT_TRUE(t, w.ok);
    KT_EXPECT_EQ(t, w.seen, (u8)'q');
    KT_EXPECT_TRUE(t, page_of(mm, X) == newpage);
    KT_EXPECT_EQ(t, (entry_of(mm, X) & _PAGE_RW) ? 1 : 0, keep_write);
    KT_EXPECT_TRUE(t, page_filled(newpage, 'q'));
    // The old frame is only the isolation's now; the new one joins the LRU.
    list_del(&old->lru);
    mod_node_page_state(page_pgdat(old), NR_ISOLATED_ANON, -1);
    KT_EXPECT_EQ(t, page_count(old), 1);
    put_page(old);
    lru_cache_add(newpage);
    put_page(newpage);
  }
}

// ---- file pages -------------------------------------------------------------------------------------------------

struct aops waiting_aops;
struct waiter *file_waiter;
struct ktest *file_test;

// Lets a task fault on the page's migration entry before the move goes on.
int waiting_migratepage(struct address_space *mapping, struct page *newpage, struct page *page, int mode) {
  if (file_waiter) {
    KT_EXPECT_TRUE(file_test, is_swap_pte(entry_of(file_waiter->mm, file_waiter->addr)));
    KT_EXPECT_TRUE(file_test, start_waiter(file_waiter, page));
    file_waiter = nullptr;
  }
  return buffer_migrate_page(mapping, newpage, page, mode);
}

// A mapped page-cache page moves while a task faults on it: the task
// wakes to the new frame with the file's bytes.
void t_mapped_file_page_with_waiter(struct ktest *t) {
  static struct tfile f;
  case_file file(t, f, 2 * P, 2, 41);
  if (!file) return;
  waiting_aops = testfs_aops;
  waiting_aops.migratepage = waiting_migratepage;
  f.file.f_mapping->aops = &waiting_aops;
  {
    case_space mm(t);
    if (!mm) return;
    KT_ASSERT_TRUE(t, area_add(mm, X, X + 2 * P, SHARED_RW, PROT_READ_ONLY, &f.file, 0));
    static u8 c;
    auto touch = [&] { KT_EXPECT_TRUE(t, user_read(X + P, &c, 1)); };
    run_in(mm, touch);
    struct page *old = cached(&f, 1);
    KT_ASSERT_TRUE(t, old != nullptr);
    put_page(old);
    KT_EXPECT_TRUE(t, page_of(mm, X + P) == old);

    static struct waiter w;
    w = {mm, X + P + 7, false, 0, false, {}};
    file_waiter = &w;
    file_test = t;
    struct page *moved = nullptr;
    KT_EXPECT_EQ(t, migrate_one(old, MIGRATE_SYNC_LIGHT, &moved), 0);
    wait_for_completion(&w.done);
    KT_EXPECT_TRUE(t, w.ok);
    KT_EXPECT_EQ(t, w.seen, pattern(41, P + 7));
    struct page *now = cached(&f, 1);
    KT_EXPECT_TRUE(t, now == moved && now != old);
    KT_EXPECT_TRUE(t, page_of(mm, X + P) == moved);
    if (now) {
      KT_EXPECT_TRUE(t, page_matches_pattern(&f, now));
      KT_EXPECT_TRUE(t, PageUptodate(now));
      put_page(now);
    }
  }
  f.file.f_mapping->aops = &testfs_aops;
}

// Buffers move with their page: the ring, its reference and every
// buffer's place in the page.
void t_page_with_buffers(struct ktest *t) {
  static struct tfile f;
  case_file file(t, f, P, 1, 42);
  if (!file) return;
  waiting_aops = testfs_aops;
  waiting_aops.migratepage = buffer_migrate_page;
  f.file.f_mapping->aops = &waiting_aops;
  struct page *old = cached(&f, 0);
  KT_ASSERT_TRUE(t, old != nullptr);
  lock_page(old);
  create_empty_buffers(old, 1024, 0);
  unlock_page(old);
  struct buffer_head *head = page_buffers(old);
  put_page(old);
  int count_before = page_count(old);

  struct page *moved = nullptr;
  KT_EXPECT_EQ(t, migrate_one(old, MIGRATE_ASYNC, &moved), 0);
  KT_ASSERT_TRUE(t, moved != nullptr);
  KT_EXPECT_TRUE(t, cached(&f, 0) == moved);
  put_page(moved);
  KT_EXPECT_TRUE(t, PagePrivate(moved) && page_buffers(moved) == head);
  KT_EXPECT_FALSE(t, PagePrivate(old));
  KT_EXPECT_EQ(t, page_count(moved), count_before);
  struct buffer_head *bh = head;
  unsigned long offset = 0;
  bool placed = true;
  do {
    placed &= bh->b_host_page == moved;
    if (!PageHighMem(moved)) placed &= bh->b_bytes == (char *)lowmem_page_address(moved) + offset;
    offset += 1024;
    bh = bh->b_page_next;
  } while (bh != head);
  KT_EXPECT_TRUE(t, placed && offset == P);
  KT_EXPECT_TRUE(t, page_matches_pattern(&f, moved));

  // A buffer somebody holds keeps the page where it is under the refusing form.
  waiting_aops.migratepage = buffer_migrate_page_norefs;
  get_bh(head);
  unsigned long fail_before = events(PGMIGRATE_FAIL);
  KT_EXPECT_EQ(t, migrate_one(moved, MIGRATE_SYNC_LIGHT), 1);
  KT_EXPECT_EQ(t, events(PGMIGRATE_FAIL), fail_before + 1);
  KT_EXPECT_TRUE(t, cached(&f, 0) == moved);
  put_page(moved);
  put_bh(head);
  f.file.f_mapping->aops = &testfs_aops;
}

// A block device's cached page moves with its buffers, although the
// per-processor lookup cache still held one of them: the device's
// operation clears that cache before it gives up.
void t_block_device_page(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "migdisk", 2048), 0);
  const unsigned int rw = BDEV_MODE_READ | BDEV_MODE_WRITE;
  struct bdev *bdev = test_disk_open(&td, rw);
  if (!KT_EXPECT_FALSE(t, IS_ERR(bdev))) {
    test_disk_exit(&td);
    return;
  }
  memset(test_disk_data(&td, 24), 'b', P);
  struct buffer_head *bh = __bread_gfp(bdev, 3, P, 0);
  KT_ASSERT_TRUE(t, bh != nullptr);
  struct page *old = bh->b_host_page;
  brelse(bh);
  KT_EXPECT_TRUE(t, bh_lru_slot_of(bh) >= 0);
  struct page *moved = nullptr;
  KT_EXPECT_EQ(t, migrate_one(old, MIGRATE_SYNC_LIGHT, &moved), 0);
  struct buffer_head *again = __find_get_block(bdev, 3, P);
  KT_EXPECT_TRUE(t, again == bh);
  if (again) {
    KT_EXPECT_TRUE(t, moved && again->b_host_page == moved && moved != old);
    bool same = true;
    const char *bytes = (const char *)kmap_atomic(again->b_host_page);
    for (unsigned int i = 0; i < P; i++) same &= bytes[i] == 'b';
    kunmap_atomic((void *)bytes);
    KT_EXPECT_TRUE(t, same);
    brelse(again);
  }
  invalidate_bh_lrus();
  blkdev_put(bdev, rw);
  test_disk_exit(&td);
}

// A tmpfs page moves in its file's index with its bytes and accounting.
void t_tmpfs_page(struct ktest *t) {
  struct file *file = shmem_file_setup("ktest-migrate", 2 * P, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  struct address_space *mapping = file->f_mapping;
  struct page *old = shmem_read_mapping_page_gfp(mapping, 1, GFP_HIGHUSER_MOVABLE);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(old));
  void *bytes = kmap_atomic(old);
  memset(bytes, 't', P);
  kunmap_atomic(bytes);
  set_page_dirty(old);
  put_page(old);
  unsigned long shmem_before = node_page_state(page_pgdat(old), NR_SHMEM);

  struct page *moved = nullptr;
  KT_EXPECT_EQ(t, migrate_one(old, MIGRATE_SYNC_LIGHT, &moved), 0);
  struct page *now = find_get_page(mapping, 1);
  KT_EXPECT_TRUE(t, now && now == moved);
  if (now) {
    KT_EXPECT_TRUE(t, PageSwapBacked(now) && PageDirty(now) && PageUptodate(now));
    KT_EXPECT_TRUE(t, page_filled(now, 't'));
    put_page(now);
  }
  KT_EXPECT_EQ(t, node_page_state(page_pgdat(moved), NR_SHMEM), shmem_before);
  fput(file);
}

// A mapped tmpfs page moved by its steps while a task faults on its
// migration entry: the task wakes to the new frame, which took the old
// one's place in the file's index.
void t_mapped_tmpfs_page_with_waiter(struct ktest *t) {
  struct file *file = shmem_file_setup("ktest-migwait", P, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  struct address_space *mapping = file->f_mapping;
  struct page *old = shmem_read_mapping_page_gfp(mapping, 0, GFP_HIGHUSER_MOVABLE);
  if (!KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(old))) {
    fput(file);
    return;
  }
  void *bytes = kmap_atomic(old);
  memset(bytes, 's', P);
  kunmap_atomic(bytes);
  set_page_dirty(old);
  put_page(old);
  {
    case_space mm(t);
    if (!mm) {
      fput(file);
      return;
    }
    layout_install(mm);
    static u8 c;
    auto map_and_touch = [&] {
      KT_EXPECT_EQ(t, (long)vm_mmap(file, X, P, PROT_READ, MAP_SHARED | MAP_FIXED, 0), (long)X);
      KT_EXPECT_TRUE(t, user_read(X, &c, 1));
    };
    run_in(mm, map_and_touch);
    KT_ASSERT_TRUE(t, page_of(mm, X) == old);
    struct page *newpage = alloc_page(GFP_HIGHUSER_MOVABLE);
    KT_ASSERT_TRUE(t, newpage != nullptr);
    LIST_HEAD(list);
    KT_ASSERT_TRUE(t, isolate_onto(old, &list));
    lock_page(old);
    lock_page(newpage);
    KT_EXPECT_TRUE(t, page_unmap_all_mappings(old, UNMAP_MIGRATION));
    swp_entry_t e = pte_to_swp_entry(entry_of(mm, X));
    KT_EXPECT_TRUE(t, is_migration_entry(e) && swp_offset(e) == page_to_pfn(old));
    static struct waiter w;
    w = {mm, X + 9, false, 0, false, {}};
    KT_EXPECT_TRUE(t, start_waiter(&w, old));
    KT_EXPECT_EQ(t, mapping->aops->migratepage(mapping, newpage, old, MIGRATE_SYNC), 0);
    old->mapping = nullptr;  // the mover's part once the owner moved it: the old frame leaves the file
    struct page *indexed = find_get_page(mapping, 0);
    KT_EXPECT_TRUE(t, indexed == newpage);
    if (indexed) put_page(indexed);
    migration_entries_remove(old, newpage);
    unlock_page(newpage);
    unlock_page(old);
    wait_for_completion(&w.done);
    KT_EXPECT_TRUE(t, w.ok);
    KT_EXPECT_EQ(t, w.seen, (u8)'s');
    KT_EXPECT_TRUE(t, page_of(mm, X) == newpage);
    KT_EXPECT_TRUE(t, PageDirty(newpage) && page_filled(newpage, 's'));
    list_del(&old->lru);
    mod_node_page_state(page_pgdat(old), NR_ISOLATED_ANON, -1);
    KT_EXPECT_EQ(t, page_count(old), 1);  // only the isolation's
    put_page(old);
    lru_cache_add(newpage);
    put_page(newpage);
  }
  fput(file);
}

// ---- swap-cache pages ---------------------------------------------------------------------------------------------

inline u8 swap_byte(unsigned long page, unsigned long i) { return (u8)(page * 29 + i * 5 + 1); }

bool page_holds(struct page *page, unsigned long pg) {
  const u8 *p = (const u8 *)kmap_atomic(page);
  bool ok = true;
  for (unsigned long i = 0; i < P && ok; i++) ok = p[i] == swap_byte(pg, i);
  kunmap_atomic((void *)p);
  return ok;
}

inline bool in_swap_cache(const struct page *page) {
  return PageSwapBacked(page) && page_flag_test(page, PG_swapcache);
}

// The swap-cache page at a slot, with a reference, once its read ended.
struct page *cached_slot(swp_entry_t slot) {
  struct address_space *space = swap_cache_space_of(slot.val);
  struct page *page = space ? find_get_page(space, swp_offset(slot)) : nullptr;
  if (page) wait_on_page_locked(page);
  return page;
}

// Anonymous pages written to a swap area on the RAM test disk and brought
// back into the swap cache: the first by a read fault (mapped, still in
// the cache), the others by will-need read-ahead (cached, not mapped).
// Each moves with its bytes, the cache's index entry points at the new
// frame, the slot stays used once and the old frame is freed; a task that
// faults on the mapped page's migration entry wakes to the new frame.
// Swap-off afterwards finds the new frames and brings every byte back.
void t_swap_cache_pages(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  swap_fixture::case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "migsw", 64, {63, 0, {}}, true)) return;
  KT_ASSERT_EQ(t, swapon_path("migsw", 0), 0);
  case_space mm(t);
  if (!mm) {
    KT_EXPECT_EQ(t, swapoff_path("migsw"), 0);
    return;
  }
  constexpr unsigned long N = 4;
  KT_ASSERT_TRUE(t, area_add(mm, X, X + N * P, RW, PROT_WRITABLE) != nullptr);
  static u8 buf[PAGE_SIZE];
  static swp_entry_t slots[N];
  auto out_and_back = [&] {
    for (unsigned long pg = 0; pg < N; pg++) {
      for (unsigned long i = 0; i < P; i++) buf[i] = swap_byte(pg, i);
      KT_EXPECT_TRUE(t, user_write(X + pg * P, buf, P));
    }
    KT_EXPECT_EQ(t, call(sys_madvise, X, N * P, 21), 0L);  // page out
    for (unsigned long pg = 0; pg < N; pg++) slots[pg] = pte_to_swp_entry(entry_of(mm, X + pg * P));
    struct swap_info *si = swap_info_table[swp_type(slots[0])];
    swap_fixture::drop_swap_cache(si);
    KT_EXPECT_TRUE(t, user_read(X, buf, 1));                   // faulted back, mapped
    KT_EXPECT_EQ(t, call(sys_madvise, X + P, (N - 1) * P, 3), 0L);  // read ahead
  };
  run_in(mm, out_and_back);
  struct swap_info *si = swap_info_table[swp_type(slots[0])];
  const u32 used = si->used_pages;
  KT_EXPECT_EQ(t, used, (u32)N);

  // The mapped page, moved by its steps with a waiter on the entry.
  struct page *old = page_of(mm, X);
  KT_ASSERT_TRUE(t, old && in_swap_cache(old) && old->private_data == slots[0].val);
  struct address_space *space = swap_cache_space_of(slots[0].val);
  KT_ASSERT_TRUE(t, space && page_mapping(old) == space);
  struct page *newpage = alloc_page(GFP_HIGHUSER_MOVABLE);
  KT_ASSERT_TRUE(t, newpage != nullptr);
  LIST_HEAD(list);
  KT_ASSERT_TRUE(t, isolate_onto(old, &list));
  lock_page(old);
  lock_page(newpage);
  struct anon_vma *anon = page_anon_vma_get(old);
  KT_EXPECT_TRUE(t, page_unmap_all_mappings(old, UNMAP_MIGRATION));
  swp_entry_t e = pte_to_swp_entry(entry_of(mm, X));
  KT_EXPECT_TRUE(t, is_migration_entry(e) && swp_offset(e) == page_to_pfn(old));
  static struct waiter w;
  w = {mm, X + 7, false, 0, false, {}};
  KT_EXPECT_TRUE(t, start_waiter(&w, old));
  KT_EXPECT_EQ(t, space->aops->migratepage(space, newpage, old, MIGRATE_SYNC), 0);
  struct page *indexed = find_get_page(space, swp_offset(slots[0]));  // newpage is still locked
  KT_EXPECT_TRUE(t, indexed == newpage);
  if (indexed) put_page(indexed);
  KT_EXPECT_TRUE(t, in_swap_cache(newpage) && newpage->private_data == slots[0].val);
  KT_EXPECT_FALSE(t, in_swap_cache(old));
  migration_entries_remove(old, newpage);
  unlock_page(newpage);
  if (anon) anon_vma_put(anon);
  unlock_page(old);
  wait_for_completion(&w.done);
  KT_EXPECT_TRUE(t, w.ok);
  KT_EXPECT_EQ(t, w.seen, swap_byte(0, 7));
  KT_EXPECT_TRUE(t, page_of(mm, X) == newpage);
  KT_EXPECT_TRUE(t, page_holds(newpage, 0));
  list_del(&old->lru);
  mod_node_page_state(page_pgdat(old), NR_ISOLATED_ANON, -1);
  KT_EXPECT_EQ(t, page_count(old), 1);  // only the isolation's
  put_page(old);
  KT_EXPECT_EQ(t, page_count(old), 0);
  lru_cache_add(newpage);
  put_page(newpage);

  // The read-ahead pages, moved by the batch in each mode.
  static const int modes[] = {MIGRATE_ASYNC, MIGRATE_SYNC_LIGHT, MIGRATE_SYNC};
  for (unsigned long pg = 1; pg < N; pg++) {
    KT_EXPECT_TRUE(t, is_swap_pte(entry_of(mm, X + pg * P)));  // not mapped
    struct page *ra = cached_slot(slots[pg]);
    if (!KT_EXPECT_TRUE(t, ra != nullptr)) continue;
    KT_EXPECT_TRUE(t, PageUptodate(ra) && !page_mapped(ra));
    put_page(ra);
    struct page *moved = nullptr;
    if (!KT_EXPECT_EQ(t, migrate_one(ra, modes[pg - 1], &moved), 0)) ktest_note("page %lu", pg);
    KT_EXPECT_EQ(t, page_count(ra), 0);
    KT_EXPECT_FALSE(t, in_swap_cache(ra));
    struct page *now = cached_slot(slots[pg]);
    KT_EXPECT_TRUE(t, now && now == moved && now != ra);
    if (now) {
      KT_EXPECT_TRUE(t, in_swap_cache(now) && now->private_data == slots[pg].val);
      KT_EXPECT_TRUE(t, page_holds(now, pg));
      put_page(now);
    }
  }
  KT_EXPECT_EQ(t, si->used_pages, used);

  // Swap-off maps the moved frames and every byte reads back.
  KT_EXPECT_EQ(t, swapoff_path("migsw"), 0);
  auto check = [&] {
    for (unsigned long pg = 0; pg < N; pg++) {
      KT_EXPECT_TRUE(t, user_read(X + pg * P, buf, P));
      bool same = true;
      for (unsigned long i = 0; i < P && same; i++) same = buf[i] == swap_byte(pg, i);
      if (!KT_EXPECT_TRUE(t, same)) ktest_note("page %lu after swap-off", pg);
    }
  };
  run_in(mm, check);
  for (unsigned long pg = 0; pg < N; pg++) KT_EXPECT_TRUE(t, entry_of(mm, X + pg * P) & _PAGE_PRESENT);
}

// ---- the batch driver's answers -----------------------------------------------------------------------------

enum prep : int { LOCKED, UNDER_WRITEBACK, NO_TARGET, DIRTY_WITHOUT_MOVE_OP, ONLY_OURS };
struct batch_case {
  const char *name;
  prep how;
  int mode;
  int result;        // of migrate_pages_batch
  bool stays_listed; // still on the list afterwards
  bool moved;        // the page has a new frame
  int targets;       // target pages asked for
};
const struct batch_case batch_cases[] = {
    {"locked, asynchronous: retried, then a failure", LOCKED, MIGRATE_ASYNC, 1, true, false, 10},
    {"under writeback, light: busy, not retried", UNDER_WRITEBACK, MIGRATE_SYNC_LIGHT, 1, false, false, 1},
    {"under writeback, asynchronous: busy", UNDER_WRITEBACK, MIGRATE_ASYNC, 1, false, false, 1},
    {"no target: the batch stops", NO_TARGET, MIGRATE_SYNC, -ENOMEM, true, false, 0},
    {"dirty without a move operation, light: busy", DIRTY_WITHOUT_MOVE_OP, MIGRATE_SYNC_LIGHT, 1, false, false, 1},
    {"dirty without a move operation, full: written, then moved", DIRTY_WITHOUT_MOVE_OP, MIGRATE_SYNC, 0, false, true, 2},
    {"only the migration holds it: no target needed", ONLY_OURS, MIGRATE_ASYNC, 0, false, false, 0},
};

#define CASE_EQ(a, b)                                 \
  do {                                                \
    if (!KT_EXPECT_EQ(t, a, b)) ktest_note("case: %s", c.name); \
  } while (0)

void t_batch_answers(struct ktest *t) {
  for (const struct batch_case &c : batch_cases) {
    static struct tfile f;
    case_file file(t, f, P, 1, 43);
    if (!file) return;
    static char buf[P];
    memset(buf, 'd', sizeof(buf));
    struct page *page;
    if (c.how == ONLY_OURS) {
      page = alloc_page(GFP_HIGHUSER_MOVABLE);
      KT_ASSERT_TRUE(t, page != nullptr);
      SetPageActive(page);
      mod_node_page_state(page_pgdat(page), NR_ISOLATED_FILE, 1);
    } else {
      if (c.how == DIRTY_WITHOUT_MOVE_OP) KT_EXPECT_EQ(t, write(&f, 0, buf, P), (ssize_t)P);
      page = cached(&f, 0);
      KT_ASSERT_TRUE(t, page != nullptr);
      put_page(page);
      lru_drain_local_batches();
      KT_ASSERT_EQ(t, isolate_lru_page(page), 0);
      mod_node_page_state(page_pgdat(page), NR_ISOLATED_FILE, 1);
    }
    if (c.how == LOCKED) lock_page(page);
    if (c.how == UNDER_WRITEBACK) SetPageWriteback(page);
    LIST_HEAD(list);
    list_add(&page->lru, &list);
    tg = {};
    tg.refuse = c.how == NO_TARGET;
    unsigned int writes = f.writes;
    int rc = migrate_pages_batch(&list, new_target, nullptr, (unsigned long)&tg, c.mode, MR_COMPACTION);
    CASE_EQ(rc, c.result);
    CASE_EQ(list_empty(&list) ? 0 : 1, c.stays_listed ? 1 : 0);
    CASE_EQ(tg.allocated, c.targets);
    if (c.how == LOCKED) unlock_page(page);
    if (c.how == UNDER_WRITEBACK) ClearPageWriteback(page);
    if (!list_empty(&list)) isolated_pages_putback(&list);
    if (c.how == DIRTY_WITHOUT_MOVE_OP && c.mode == MIGRATE_SYNC) CASE_EQ(f.writes, writes + 1);
    if (c.how != ONLY_OURS) {
      struct page *now = cached(&f, 0);
      CASE_EQ(now && now != page ? 1 : 0, c.moved ? 1 : 0);
      if (now) {
        KT_EXPECT_TRUE(t, c.how == DIRTY_WITHOUT_MOVE_OP ? page_bytes_are(now, 0, P, 'd')
                                                         : page_matches_pattern(&f, now));
        put_page(now);
      }
    }
  }
}

// Non-LRU movable pages: the owner's isolate, move and put-back slots,
// and an owner that let go of its page.
struct movable_owner_state {
  int isolates, migrates, putbacks;
} mo;
bool mo_isolate(struct page *, int) {
  mo.isolates++;
  return true;
}
int mo_migrate(struct address_space *mapping, struct page *newpage, struct page *page, int) {
  mo.migrates++;
  copy_highpage(newpage, page);
  get_page(newpage);  // the owner's reference
  __SetPageMovable(newpage, mapping);
  __ClearPageMovable(page);
  return 0;
}
void mo_putback(struct page *) { mo.putbacks++; }

// The owner of the cases' movable pages, its counts cleared.
struct address_space *movable_owner(void) {
  static struct aops ops = {};
  ops.isolate_page = mo_isolate;
  ops.migratepage = mo_migrate;
  ops.putback_page = mo_putback;
  static struct address_space owner = {};
  owner.aops = &ops;
  mo = {};
  return &owner;
}

void t_non_lru_movable(struct ktest *t) {
  struct address_space *owner = movable_owner();
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  memset(page_address(page), 'm', P);
  lock_page(page);
  __SetPageMovable(page, owner);
  unlock_page(page);
  KT_EXPECT_TRUE(t, PageMovable(page));

  // Isolated, put back, isolated again and moved.
  LIST_HEAD(list);
  KT_ASSERT_EQ(t, movable_page_isolate(page, 0), 0);
  KT_EXPECT_TRUE(t, PageIsolated(page));
  KT_EXPECT_EQ(t, movable_page_isolate(page, 0), -EBUSY);  // already isolated
  list_add(&page->lru, &list);
  isolated_pages_putback(&list);
  KT_EXPECT_EQ(t, mo.putbacks, 1);
  KT_EXPECT_FALSE(t, PageIsolated(page));
  KT_ASSERT_EQ(t, movable_page_isolate(page, 0), 0);
  list_add(&page->lru, &list);
  tg = {};
  KT_EXPECT_EQ(t, migrate_pages_batch(&list, new_target, nullptr, (unsigned long)&tg, MIGRATE_ASYNC, MR_COMPACTION), 0);
  KT_EXPECT_EQ(t, mo.migrates, 1);
  struct page *moved = tg.last;
  KT_ASSERT_TRUE(t, moved != nullptr);
  KT_EXPECT_TRUE(t, PageMovable(moved) && !PageIsolated(moved) && !PageIsolated(page));
  // The old page lost its owner but keeps the tag.
  KT_EXPECT_EQ(t, (unsigned long)page->mapping, PAGE_MAPPING_MOVABLE);
  KT_EXPECT_FALSE(t, PageMovable(page));
  KT_EXPECT_TRUE(t, page_filled(moved, 'm'));
  page->mapping = nullptr;
  put_page(page);
  moved->mapping = nullptr;
  put_page(moved);
}

// An owner that let go of its isolated page while another holder keeps it:
// the move succeeds without the owner, and the unused new page is only
// released, never put on the LRU lists.
struct page *kept_target(struct page *page, unsigned long data) {
  struct page *p = new_target(page, data);
  if (p) get_page(p);  // the case's own, to look at it afterwards
  return p;
}

void t_movable_page_owner_let_go(struct ktest *t) {
  struct address_space *owner = movable_owner();
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  lock_page(page);
  __SetPageMovable(page, owner);
  unlock_page(page);
  LIST_HEAD(list);
  KT_ASSERT_EQ(t, movable_page_isolate(page, 0), 0);
  lock_page(page);
  __ClearPageMovable(page);
  unlock_page(page);
  list_add(&page->lru, &list);
  tg = {};
  unsigned long ok = events(PGMIGRATE_SUCCESS);
  KT_EXPECT_EQ(t, migrate_pages_batch(&list, kept_target, nullptr, (unsigned long)&tg, MIGRATE_SYNC, MR_COMPACTION), 0);
  KT_EXPECT_TRUE(t, list_empty(&list));
  KT_EXPECT_EQ(t, events(PGMIGRATE_SUCCESS), ok + 1);
  KT_EXPECT_EQ(t, mo.migrates, 0);
  KT_EXPECT_FALSE(t, PageIsolated(page));
  // The isolation reference went back; the caller's stays.
  KT_EXPECT_EQ(t, page_count(page), 1);
  struct page *unused = tg.last;
  KT_ASSERT_TRUE(t, unused != nullptr);
  lru_drain_local_batches();
  KT_EXPECT_FALSE(t, PageLRU(unused));
  KT_EXPECT_EQ(t, page_count(unused), 1);
  if (PageLRU(unused) && isolate_lru_page(unused) == 0) put_page(unused);
  put_page(unused);
  page->mapping = nullptr;
  put_page(page);
}

const struct ktest_case migrate_cases[] = {
    KTEST_CASE(t_anon_shared_by_two_spaces),
    KTEST_CASE(t_anon_waiter_and_write_right),
    KTEST_CASE(t_mapped_file_page_with_waiter),
    KTEST_CASE(t_page_with_buffers),
    KTEST_CASE(t_block_device_page),
    KTEST_CASE(t_tmpfs_page),
    KTEST_CASE(t_mapped_tmpfs_page_with_waiter),
    KTEST_CASE(t_swap_cache_pages),
    KTEST_CASE(t_batch_answers),
    KTEST_CASE(t_non_lru_movable),
    KTEST_CASE(t_movable_page_owner_let_go),
};

} // namespace

KTEST_SUITE(migrate, migrate_cases);
