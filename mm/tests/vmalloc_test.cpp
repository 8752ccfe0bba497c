// Tests of vmalloc and vmap: sizes, guard pages and alignments, exhaustion
// of a range and of the whole space, page accounting, vmap of given pages,
// bad frees, lazy purging, the vmalloc list text, vm_map_ram blocks, the
// user-remap checks, reads for the memory image, frees from interrupt
// context, the purge notifiers and the consistency of the range trees.
// The suite also runs with 1 GiB, where pages come from high memory.
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/kernel.h"
#include "nolvo/highmem.h"
#include "nolvo/io.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/memblock.h"
#include "nolvo/mm.h"
#include "nolvo/notifier.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/vmstat.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/traps.h"

namespace {

char cap_buf[16384];
struct ktest_capture cap;
void cap_start() { ktest_capture_begin(&cap, cap_buf, sizeof(cap_buf)); }
void cap_stop() { ktest_capture_end(&cap); }
bool captured(const char *s) { return strstr(cap_buf, s) != nullptr; }

void write_byte(void *p) { *(volatile char *)p = 0x5a; }

unsigned long free_pages_now() {
  drain_local_cpu_pages(nullptr);
  return nr_free_pages();
}

constexpr pgprot_t kprot() { return PAGE_KERNEL; }

// A window at the top of the space that nothing else uses.
unsigned long top_window() { return KVA_SPACE_END - 64 * 4096; }

} // namespace

// ---- sizes and guards ------------------------------------------------------------

// Zero, more than RAM and sizes that wrap when rounded all fail cleanly.
static void t_bad_sizes(struct ktest *t) {
  cap_start();
  void *p = vmalloc(0);
  cap_stop();
  KT_EXPECT_TRUE(t, p == nullptr);
  // The report is rate limited: when it shows, it names the size.
  if (captured("vmalloc: allocation failure"))
    KT_EXPECT_TRUE(t, captured("vmalloc: allocation failure: 0 bytes"));
  const unsigned long sizes[] = {(totalram_pages() + 1) << 12, 0xffffffffUL, 0xfffff001UL};
  for (unsigned long s : sizes) {
    KT_EXPECT_TRUE(t, vmalloc(s) == nullptr);
    KT_EXPECT_TRUE(t, vzalloc(s) == nullptr);
  }
  KT_EXPECT_TRUE(t, vmap(nullptr, 0, 0, kprot()) == nullptr);
  KT_EXPECT_EQ(t, vmap_trees_check(), 0);
}

// Every size gets whole pages plus one guard page; the last byte is
// usable and the byte after it faults.
static void t_sizes_and_guard_pages(struct ktest *t) {
  static const struct {
    unsigned long size;
    unsigned int pages;
  } cases[] = {{1, 1}, {4095, 1}, {4096, 1}, {4097, 2}, {8192, 2}, {5 * 4096 + 1, 6}, {300 * 4096, 300}};
  for (const auto &c : cases) {
    unsigned long before = vmalloc_nr_pages();
    char *p = (char *)vmalloc(c.size);
    KT_ASSERT_TRUE(t, p != nullptr);
    KT_EXPECT_TRUE(t, is_vmalloc_addr(p));
    KT_EXPECT_EQ(t, (unsigned long)p & 0xfff, 0ul);
    struct kernel_vm_area *a = vmalloc_area_find((unsigned long)p);
    KT_ASSERT_TRUE(t, a != nullptr);
    KT_EXPECT_EQ(t, a->size, (c.pages + 1) * 4096ul);
    KT_EXPECT_EQ(t, a->page_count, c.pages);
    KT_EXPECT_EQ(t, a->flags, (unsigned long)KVA_ALLOC);
    KT_EXPECT_EQ(t, vmalloc_nr_pages() - before, (unsigned long)c.pages);
    // Interior addresses find the same area.
    KT_EXPECT_TRUE(t, vmalloc_area_find((unsigned long)p + c.pages * 4096 - 1) == a);
    for (unsigned int i = 0; i < c.pages; i++) KT_EXPECT_TRUE(t, vmalloc_to_page(p + i * 4096) == a->pages[i]);
    KT_EXPECT_TRUE(t, vmalloc_to_page(p + c.pages * 4096) == nullptr);
    p[c.pages * 4096 - 1] = 1;
    struct ktest_trap_info info;
    KT_EXPECT_TRUE(t, ktest_expect_trap(14, write_byte, p + c.pages * 4096, &info));
    KT_EXPECT_EQ(t, info.cr2, (unsigned long)p + c.pages * 4096);
    vfree(p);
    KT_EXPECT_EQ(t, vmalloc_nr_pages(), before);
    KT_EXPECT_TRUE(t, vmalloc_area_find((unsigned long)p) == nullptr);
  }
}

// Alignments are honoured; vzalloc and vmalloc_user hand out zeroed pages.
static void t_alignment_and_zeroing(struct ktest *t) {
  const unsigned long aligns[] = {4096, 65536, 1ul << 22};
  for (unsigned long al : aligns) {
    void *p = vmalloc_in_range(3 * 4096, al, KVA_SPACE_START, KVA_SPACE_END, GFP_KERNEL, PAGE_KERNEL, 0,
                               NUMA_NO_NODE, nullptr);
    KT_ASSERT_TRUE(t, p != nullptr);
    KT_EXPECT_EQ(t, (unsigned long)p & (al - 1), 0ul);
    vfree(p);
  }
  // Dirty some pages first so that zeroing is really tested.
  unsigned char *d = (unsigned char *)vmalloc(16 * 4096);
  KT_ASSERT_TRUE(t, d != nullptr);
  memset(d, 0xff, 16 * 4096);
  vfree(d);
  void *(*const zeroing[])(unsigned long) = {vzalloc, vmalloc_user, vmalloc_32_user};
  for (auto fn : zeroing) {
    unsigned char *z = (unsigned char *)fn(16 * 4096);
    KT_ASSERT_TRUE(t, z != nullptr);
    unsigned long nonzero = 0;
    for (unsigned long i = 0; i < 16 * 4096; i++) nonzero += z[i] != 0;
    KT_EXPECT_EQ(t, nonzero, 0ul);
    vfree(z);
  }
  void *u = vmalloc_user(1);
  KT_ASSERT_TRUE(t, u != nullptr);
  KT_EXPECT_EQ(t, vmalloc_area_find((unsigned long)u)->flags, (unsigned long)(KVA_ALLOC | KVA_USERMAP));
  vfree(u);
  // vmalloc_32 pages never come from high memory.
  void *l = vmalloc_32(4 * 4096);
  KT_ASSERT_TRUE(t, l != nullptr);
  bool high = false;
  for (int i = 0; i < 4; i++) high |= PageHighMem(vmalloc_to_page((char *)l + i * 4096));
  KT_EXPECT_FALSE(t, high);
  vfree(l);
}

// A request that does not fit its range fails; so does one once the whole
// space is taken, and everything comes back afterwards.
static void t_range_exhaustion(struct ktest *t) {
  unsigned long w = top_window();
  // Four pages need five with the guard.
  cap_start();
  void *p = vmalloc_in_range(4 * 4096, 1, w, w + 4 * 4096, GFP_KERNEL | __GFP_NOWARN, PAGE_KERNEL, 0,
                             NUMA_NO_NODE, nullptr);
  cap_stop();
  KT_EXPECT_TRUE(t, p == nullptr);
  p = vmalloc_in_range(4 * 4096, 1, w, w + 5 * 4096, GFP_KERNEL, PAGE_KERNEL, 0, NUMA_NO_NODE, nullptr);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_EXPECT_EQ(t, (unsigned long)p, w);
  void *q = vmalloc_in_range(4096, 1, w, w + 5 * 4096, GFP_KERNEL | __GFP_NOWARN, PAGE_KERNEL, 0,
                             NUMA_NO_NODE, nullptr);
  KT_EXPECT_TRUE(t, q == nullptr);
  vfree(p);

  // Fill the space with mappings of one page, as large as vmap allows.
  vm_unmap_aliases();
  unsigned long largest, free_before = vmap_free_bytes(&largest);
  unsigned int per_map = (unsigned int)min_t(totalram_pages() / 2, (largest >> 12) / 4);
  struct page **pages = (struct page **)vmalloc(per_map * sizeof(struct page *));
  KT_ASSERT_TRUE(t, pages != nullptr);
  struct page *one = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, one != nullptr);
  for (unsigned int i = 0; i < per_map; i++) pages[i] = one;
  static void *maps[512];
  unsigned int n = 0;
  cap_start();
  while (n < ARRAY_SIZE(maps)) {
    maps[n] = vmap(pages, per_map, 0, kprot());
    if (!maps[n]) break;
    n++;
  }
  cap_stop();
  KT_EXPECT_GT(t, n, 0u);
  KT_EXPECT_LT(t, n, (unsigned int)ARRAY_SIZE(maps));
  KT_EXPECT_TRUE(t, captured("vmap allocation for size"));
  // With the space full a small vmalloc may still fit in a remainder, but a
  // large one fails without a crash.
  KT_EXPECT_TRUE(t, vmalloc((unsigned long)per_map << 12) == nullptr);
  KT_EXPECT_EQ(t, vmap_trees_check(), 0);
  for (unsigned int i = 0; i < n; i++) vunmap(maps[i]);
  vfree(pages);
  vm_unmap_aliases();
  KT_EXPECT_EQ(t, vmap_free_bytes(nullptr), free_before);
  KT_EXPECT_EQ(t, page_ref_count(one), 1);
  __free_page(one);
}

// ---- pages ----------------------------------------------------------------------

// vfree gives every page back to the page allocator.
static void t_vfree_returns_pages(struct ktest *t) {
  // The first round may create a page table and slab pages that stay.
  vfree(vmalloc(64 * 4096));
  vm_unmap_aliases();
  unsigned long free0 = free_pages_now(), total0 = vmalloc_nr_pages();
  void *p = vmalloc(64 * 4096);
  KT_ASSERT_TRUE(t, p != nullptr);
  unsigned long free1 = free_pages_now();
  KT_EXPECT_GE(t, free0 - free1, 64ul);
  KT_EXPECT_EQ(t, vmalloc_nr_pages(), total0 + 64);
  vfree(p);
  vm_unmap_aliases();
  KT_EXPECT_EQ(t, free_pages_now(), free0);
  KT_EXPECT_EQ(t, vmalloc_nr_pages(), total0);
  // A page array above 4096 bytes comes from vmalloc itself and goes too.
  p = vmalloc(1100 * 4096);
  KT_ASSERT_TRUE(t, p != nullptr);
  struct kernel_vm_area *a = vmalloc_area_find((unsigned long)p);
  KT_EXPECT_TRUE(t, is_vmalloc_addr(a->pages));
  vfree(p);
  vm_unmap_aliases();
  KT_EXPECT_EQ(t, vmalloc_nr_pages(), total0);
  KT_EXPECT_LE(t, free0 - free_pages_now(), 2ul);  // at most new page tables
}

// vmap shows the caller's pages; vunmap leaves them, a vmap that took its
// array gives pages and array back on vfree.
static void t_vmap_given_pages(struct ktest *t) {
  constexpr unsigned int n = 3;
  struct page *pages[n];
  for (unsigned int i = 0; i < n; i++) {
    pages[i] = alloc_page(GFP_HIGHUSER);
    KT_ASSERT_TRUE(t, pages[i] != nullptr);
    void *m = kmap_atomic(pages[i]);
    memset(m, 0x10 + (int)i, 4096);
    kunmap_atomic(m);
  }
  unsigned char *v = (unsigned char *)vmap(pages, n, 0, kprot());
  KT_ASSERT_TRUE(t, v != nullptr);
  KT_EXPECT_EQ(t, vmalloc_area_find((unsigned long)v)->flags, (unsigned long)KVA_MAP);
  for (unsigned int i = 0; i < n; i++) {
    KT_EXPECT_EQ(t, v[i * 4096], 0x10u + i);
    KT_EXPECT_EQ(t, v[i * 4096 + 4095], 0x10u + i);
    KT_EXPECT_TRUE(t, vmalloc_to_page(v + i * 4096) == pages[i]);
  }
  v[4096 + 7] = 0xee;
  vunmap(v);
  for (unsigned int i = 0; i < n; i++) KT_EXPECT_EQ(t, page_ref_count(pages[i]), 1);
  void *m = kmap_atomic(pages[1]);
  KT_EXPECT_EQ(t, ((unsigned char *)m)[7], 0xeeu);
  kunmap_atomic(m);

  // Handing over the array: vfree releases pages and array.
  struct page **owned = (struct page **)kmalloc(n * sizeof(struct page *), GFP_KERNEL);
  KT_ASSERT_TRUE(t, owned != nullptr);
  for (unsigned int i = 0; i < n; i++) owned[i] = pages[i];
  unsigned long total = vmalloc_nr_pages();
  v = (unsigned char *)vmap(owned, n, KVA_MAP_PUT_PAGES, kprot());
  KT_ASSERT_TRUE(t, v != nullptr);
  unsigned long free0 = free_pages_now();
  vfree(v);
  KT_EXPECT_EQ(t, free_pages_now() - free0, (unsigned long)n);
  KT_EXPECT_EQ(t, vmalloc_nr_pages(), total);  // vmap's pages are not vmalloc's
}

// ---- frees -------------------------------------------------------------------------

static void t_bad_frees(struct ktest *t) {
  char *p = (char *)vmalloc(2 * 4096);
  KT_ASSERT_TRUE(t, p != nullptr);
  p[0] = 1;
  static const struct {
    long offset;
    const char *message;
  } cases[] = {
      {1, "Trying to vfree() bad address"},
      {4096, "Trying to vfree() nonexistent vm area"},
      {2 * 4096, "Trying to vfree() nonexistent vm area"},  // the guard page
  };
  for (const auto &c : cases) {
    cap_start();
    vfree(p + c.offset);
    cap_stop();
    KT_EXPECT_TRUE(t, captured(c.message));
    KT_EXPECT_TRUE(t, vmalloc_area_find((unsigned long)p) != nullptr);
  }
  p[8191] = 2;  // still mapped
  cap_start();
  vfree(nullptr);
  vunmap(nullptr);
  cap_stop();
  KT_EXPECT_EQ(t, cap.len, (size_t)0);
  vfree(p);
  cap_start();
  vfree(p);  // twice
  cap_stop();
  KT_EXPECT_TRUE(t, captured("Trying to vfree() nonexistent vm area"));
  // iounmap of a vmalloc area refuses and leaves it alone.
  p = (char *)vmalloc(4096);
  KT_ASSERT_TRUE(t, p != nullptr);
  cap_start();
  iounmap(p);
  cap_stop();
  KT_EXPECT_TRUE(t, captured("iounmap: bad address"));
  KT_EXPECT_TRUE(t, vmalloc_area_find((unsigned long)p) != nullptr);
  vfree(p);
}

// Freed ranges wait until more than 8192 pages are pending; then one flush
// returns them all.
static void t_lazy_purge_threshold(struct ktest *t) {
  vm_unmap_aliases();
  KT_EXPECT_EQ(t, vmap_lazy_pages(), 0ul);
  unsigned long purges = vmap_purge_count();
  static struct page *pages[1023];
  struct page *one = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, one != nullptr);
  for (auto &p : pages) p = one;
  void *maps[8];
  for (auto &m : maps) {
    m = vmap(pages, 1023, 0, kprot());  // 1024 pages with the guard
    KT_ASSERT_TRUE(t, m != nullptr);
  }
  for (auto m : maps) vunmap(m);
  KT_EXPECT_EQ(t, vmap_lazy_pages(), 8192ul);
  KT_EXPECT_EQ(t, vmap_purge_count(), purges);
  // The ranges left the page tables at once.
  KT_EXPECT_TRUE(t, vmalloc_to_page(maps[3]) == nullptr);
  static char text[8192];
  vmallocinfo_show(text, sizeof(text));
  unsigned int unpurged = 0;
  for (const char *s = text; (s = strstr(s, "unpurged vm_area")); s++) unpurged++;
  KT_EXPECT_EQ(t, unpurged, 8u);
  void *last = vmap(pages, 1, 0, kprot());
  KT_ASSERT_TRUE(t, last != nullptr);
  vunmap(last);
  KT_EXPECT_EQ(t, vmap_lazy_pages(), 0ul);
  KT_EXPECT_EQ(t, vmap_purge_count(), purges + 1);
  // The lowest range is handed out again.
  void *again = vmap(pages, 1023, 0, kprot());
  KT_EXPECT_TRUE(t, again == maps[0] || (unsigned long)again < (unsigned long)maps[0]);
  vunmap(again);
  vm_unmap_aliases();
  __free_page(one);
  KT_EXPECT_EQ(t, vmap_trees_check(), 0);
}

// In interrupt context vfree only queues the area; the work item frees it.
static void t_vfree_from_interrupt(struct ktest *t) {
  void *p = vmalloc(4 * 4096);
  KT_ASSERT_TRUE(t, p != nullptr);
  unsigned long total = vmalloc_nr_pages();
  __preempt_count += HARDIRQ_OFFSET;
  vfree(p);
  __preempt_count -= HARDIRQ_OFFSET;
  KT_EXPECT_EQ(t, vmalloc_nr_pages(), total);
  KT_EXPECT_TRUE(t, vmalloc_area_find((unsigned long)p) != nullptr);
  KT_EXPECT_TRUE(t, vmalloc_deferred_free_pending());
  // A worker frees it by itself once this task lets it run.
  unsigned long end = jiffies + 300;
  while (vmalloc_area_find((unsigned long)p) && time_before(jiffies, end)) schedule();
  KT_EXPECT_EQ(t, vmalloc_nr_pages(), total - 4);
  KT_EXPECT_TRUE(t, vmalloc_area_find((unsigned long)p) == nullptr);
  // A bad address is refused at once: nothing is written to it, nothing
  // queued.
  cap_start();
  __preempt_count += HARDIRQ_OFFSET;
  vfree((char *)KVA_SPACE_END - 8 * 4096);
  __preempt_count -= HARDIRQ_OFFSET;
  cap_stop();
  KT_EXPECT_TRUE(t, captured("Trying to vfree() nonexistent vm area"));
  KT_EXPECT_FALSE(t, vmalloc_deferred_free_pending());
}

// ---- the vmalloc list ---------------------------------------------------------------

static bool line_with(const char *text, const char *prefix, const char *suffix) {
  for (const char *s = text; (s = strstr(s, prefix)); s++) {
    const char *eol = strchr(s, '\n');
    if (!eol) return false;
    size_t sl = strlen(suffix);
    if ((size_t)(eol + 1 - s) >= sl && !strncmp(eol + 1 - sl, suffix, sl)) return true;
  }
  return false;
}

// The caller the list names for an area: an address in this function.
static noinline void *vmalloc_from_here(unsigned long size) {
  void *p = vmalloc(size);
  barrier();
  return p;
}

static void t_vmallocinfo_text(struct ktest *t) {
  static char text[16384];
  static char prefix[64];
  void *small = vmalloc_from_here(3 * 4096);
  void *big = vmalloc(1100 * 4096);
  void *user = vmalloc_user(4096);
  void *io = ioremap(0xfed00000, 0x2000);
  KT_ASSERT_TRUE(t, small && big && user && io);
  struct page *pg = vmalloc_to_page(small);
  struct page *ram[2] = {pg, pg};
  void *ram_map = vm_map_ram(ram, 2, NUMA_NO_NODE);
  KT_ASSERT_TRUE(t, ram_map != nullptr);
  size_t len = vmallocinfo_show(text, sizeof(text));
  KT_ASSERT_LT(t, len, sizeof(text));
  KT_EXPECT_EQ(t, strlen(text), len);

  snprintf(prefix, sizeof(prefix), "0x%pK-0x%pK   16384 ", small, (char *)small + 16384);
  KT_EXPECT_TRUE(t, line_with(text, prefix, " pages=3 vmalloc\n"));
  snprintf(prefix, sizeof(prefix), "0x%pK-0x%pK %7ld ", big, (char *)big + 1101 * 4096, 1101L * 4096);
  KT_EXPECT_TRUE(t, line_with(text, prefix, " pages=1100 vmalloc vpages\n"));
  snprintf(prefix, sizeof(prefix), "0x%pK-0x%pK    8192 ", user, (char *)user + 8192);
  KT_EXPECT_TRUE(t, line_with(text, prefix, " pages=1 vmalloc user\n"));
  unsigned long io_page = (unsigned long)io & PAGE_MASK;
  snprintf(prefix, sizeof(prefix), "0x%pK-0x%pK   12288 ", (void *)io_page, (void *)(io_page + 12288));
  KT_EXPECT_TRUE(t, line_with(text, prefix, " phys=0xfed00000 ioremap\n"));
  unsigned long block = (unsigned long)ram_map & ~(RAM_MAP_BLOCK_SIZE - 1);
  snprintf(prefix, sizeof(prefix), "0x%pK-0x%pK 4194304 vm_map_ram\n", (void *)block,
           (void *)(block + RAM_MAP_BLOCK_SIZE));
  KT_EXPECT_TRUE(t, strstr(text, prefix) != nullptr);
  // The caller, by its address.
  snprintf(prefix, sizeof(prefix), "0x%pK-0x%pK   16384 0x", small, (char *)small + 16384);
  const char *caller = strstr(text, prefix);
  KT_ASSERT_TRUE(t, caller != nullptr);
  unsigned long at = simple_strtoul(caller + strlen(prefix), nullptr, 16);
  KT_EXPECT_GE(t, at, (unsigned long)&vmalloc_from_here);
  KT_EXPECT_LT(t, at, (unsigned long)&vmalloc_from_here + 0x40);

  // A short buffer still gets the full length and a terminated start.
  static char shortbuf[10];
  KT_EXPECT_EQ(t, vmallocinfo_show(shortbuf, sizeof(shortbuf)), len);
  KT_EXPECT_EQ(t, strlen(shortbuf), sizeof(shortbuf) - 1);
  KT_EXPECT_EQ(t, strncmp(shortbuf, text, 9), 0);

  vm_unmap_ram(ram_map, 2);
  iounmap(io);
  vfree(user);
  vfree(big);
  vfree(small);
}

// ---- vm_map_ram ------------------------------------------------------------------

static void t_vm_map_ram_blocks(struct ktest *t) {
  vm_unmap_aliases();  // closes blocks left by earlier cases
  struct page *pages[40];
  for (auto &p : pages) {
    p = alloc_page(GFP_HIGHUSER);
    KT_ASSERT_TRUE(t, p != nullptr);
  }
  for (unsigned int i = 0; i < 3; i++) {
    void *m = kmap_atomic(pages[i]);
    memset(m, 0x30 + (int)i, 4096);
    kunmap_atomic(m);
  }
  unsigned char *a = (unsigned char *)vm_map_ram(pages, 3, NUMA_NO_NODE);
  KT_ASSERT_TRUE(t, a != nullptr);
  for (unsigned int i = 0; i < 3; i++) KT_EXPECT_EQ(t, a[i * 4096 + 100], 0x30u + i);
  unsigned int fresh, dirty;
  KT_ASSERT_TRUE(t, vm_map_ram_block_counts(a, &fresh, &dirty));
  KT_EXPECT_EQ(t, fresh, RAM_MAP_BLOCK_PAGES - 4);  // three pages take four
  KT_EXPECT_EQ(t, dirty, 0u);
  // The next small request follows in the same block.
  unsigned char *b = (unsigned char *)vm_map_ram(pages, 1, NUMA_NO_NODE);
  KT_ASSERT_TRUE(t, b != nullptr);
  KT_EXPECT_EQ(t, (unsigned long)b, (unsigned long)a + 4 * 4096);
  KT_EXPECT_EQ(t, b[5], 0x30u);
  vm_unmap_ram(a, 3);
  KT_ASSERT_TRUE(t, vm_map_ram_block_counts(b, &fresh, &dirty));
  KT_EXPECT_EQ(t, dirty, 4u);
  KT_EXPECT_TRUE(t, vmalloc_to_page(a) == nullptr);
  // More than 32 pages get a range of their own.
  unsigned char *c = (unsigned char *)vm_map_ram(pages, 33, NUMA_NO_NODE);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_FALSE(t, vm_map_ram_block_counts(c, &fresh, &dirty));
  KT_EXPECT_TRUE(t, vmalloc_area_find((unsigned long)c) == nullptr);  // no area record
  KT_EXPECT_TRUE(t, vmalloc_to_page(c + 32 * 4096) == pages[32]);
  vm_unmap_ram(c, 33);
  // With nothing handed out any more the block is fragmented: the alias
  // flush closes and frees it.
  vm_unmap_ram(b, 1);
  KT_EXPECT_TRUE(t, vm_map_ram_block_counts(b, &fresh, &dirty));
  vm_unmap_aliases();
  KT_EXPECT_FALSE(t, vm_map_ram_block_counts(b, &fresh, &dirty));
  KT_EXPECT_EQ(t, vmap_lazy_pages(), 0ul);
  for (auto p : pages) __free_page(p);
  KT_EXPECT_EQ(t, vmap_trees_check(), 0);
}

// ---- remapping to users, reads ---------------------------------------------------------

static void t_remap_checks(struct ktest *t) {
  struct vm_area_struct vma = {};
  vma.start = 0x10000000;
  vma.end = 0x10000000 + 2 * 4096;
  void *plain = vmalloc(2 * 4096);
  void *user = vmalloc_user(2 * 4096);
  KT_ASSERT_TRUE(t, plain && user);
  static const struct {
    bool use_user;
    unsigned long uaddr, koff, pgoff, size;
  } cases[] = {
      {false, 0x10000000, 0, 0, 8192},         // no user flag
      {true, 0x10000001, 0, 0, 4096},          // user address unaligned
      {true, 0x10000000, 4096, 0, 4096},       // not the start of an area
      {true, 0x10000000, 0, 1, 8192},          // past the area
      {true, 0x10000000, 0, 0, 3 * 4096},      // the guard page is not part of it
      {true, 0x10000000, 0, 0x100000, 4096},   // offset overflows when shifted
      {true, 0x10000000, 0, 0, 0xfffff001},    // size wraps when rounded
  };
  for (const auto &c : cases) {
    char *k = (char *)(c.use_user ? user : plain) + c.koff;
    KT_EXPECT_EQ(t, remap_vmalloc_range_partial(&vma, c.uaddr, k, c.pgoff, c.size), -EINVAL);
  }
  KT_EXPECT_EQ(t, remap_vmalloc_range(&vma, plain, 0), -EINVAL);
  KT_EXPECT_EQ(t, vma.flags, 0ul);
  vfree(user);
  vfree(plain);
}

static void t_vread(struct ktest *t) {
  static char buf[3 * 4096];
  unsigned char *p = (unsigned char *)vmalloc(2 * 4096);
  KT_ASSERT_TRUE(t, p != nullptr);
  for (int i = 0; i < 8192; i++) p[i] = (unsigned char)(i * 7);
  memset(buf, 0x77, sizeof(buf));
  KT_EXPECT_EQ(t, vread(buf, (char *)p, 8192), 8192L);
  KT_EXPECT_EQ(t, memcmp(buf, p, 8192), 0);
  // The part past the area (its guard page) reads as zeros.
  memset(buf, 0x77, sizeof(buf));
  KT_EXPECT_EQ(t, vread(buf, (char *)p + 8000, 400), 400L);
  KT_EXPECT_EQ(t, memcmp(buf, p + 8000, 192), 0);
  bool zeros = true;
  for (int i = 192; i < 400; i++) zeros &= buf[i] == 0;
  KT_EXPECT_TRUE(t, zeros);
  KT_EXPECT_EQ(t, (unsigned char)buf[400], 0x77u);  // nothing beyond the count
  // Nothing lives at the top of the space or beyond it.
  KT_EXPECT_EQ(t, vread(buf, (char *)KVA_SPACE_END - 4 * 4096, 4096), 0L);
  KT_EXPECT_EQ(t, vread(buf, (char *)0xfffff000, 0x2000), 0L);
  vfree(p);
  // Device memory is never touched: it reads as zeros.
  void *io = ioremap(0xb8000, 4096);
  KT_ASSERT_TRUE(t, io != nullptr);
  memset(buf, 0x77, 4096);
  KT_EXPECT_EQ(t, vread(buf, (char *)io, 4096), 4096L);
  zeros = true;
  for (int i = 0; i < 4096; i++) zeros &= buf[i] == 0;
  KT_EXPECT_TRUE(t, zeros);
  iounmap(io);
}

// ---- reservations ------------------------------------------------------------------

struct counting_notifier {
  struct notifier_block nb;
  int calls;
  int give;  // rounds in which it claims to have freed something
};

static int purge_listener(struct notifier_block *nb, unsigned long, void *data) {
  auto *cn = container_of(nb, struct counting_notifier, nb);
  cn->calls++;
  if (cn->give > 0) {
    cn->give--;
    (*(unsigned long *)data)++;
  }
  return NOTIFY_OK;
}

static void t_purge_notifier_retries(struct ktest *t) {
  static struct counting_notifier cn;
  cn.nb.notifier_call = purge_listener;
  cn.nb.priority = 0;
  cn.calls = 0;
  cn.give = 0;
  KT_EXPECT_EQ(t, register_vmap_purge_notifier(&cn.nb), 0);
  unsigned long w = top_window();
  void *p = vmalloc_in_range(4 * 4096, 1, w, w + 4 * 4096, GFP_KERNEL | __GFP_NOWARN, PAGE_KERNEL, 0,
                             NUMA_NO_NODE, nullptr);
  KT_EXPECT_TRUE(t, p == nullptr);
  KT_EXPECT_EQ(t, cn.calls, 1);
  // A listener that frees something buys one more round.
  cn.calls = 0;
  cn.give = 1;
  p = vmalloc_in_range(4 * 4096, 1, w, w + 4 * 4096, GFP_KERNEL | __GFP_NOWARN, PAGE_KERNEL, 0,
                       NUMA_NO_NODE, nullptr);
  KT_EXPECT_TRUE(t, p == nullptr);
  KT_EXPECT_EQ(t, cn.calls, 2);
  // Without blocking the chain is not called.
  cn.calls = 0;
  p = vmalloc_in_range(4 * 4096, 1, w, w + 4 * 4096, GFP_NOWAIT | __GFP_NOWARN, PAGE_KERNEL, 0,
                       NUMA_NO_NODE, nullptr);
  KT_EXPECT_TRUE(t, p == nullptr);
  KT_EXPECT_EQ(t, cn.calls, 0);
  KT_EXPECT_EQ(t, unregister_vmap_purge_notifier(&cn.nb), 0);
  KT_EXPECT_EQ(t, unregister_vmap_purge_notifier(&cn.nb), -ENOENT);
}

// I/O areas are aligned to their size's power of two.
static void t_ioremap_alignment(struct ktest *t) {
  static const struct {
    unsigned long size, align;
  } cases[] = {{0x1000, 0x1000}, {0x3000, 0x4000}, {0x5000, 0x8000}};
  for (const auto &c : cases) {
    void *p = ioremap(0xfed00000, c.size);
    KT_ASSERT_TRUE(t, p != nullptr);
    KT_EXPECT_EQ(t, (unsigned long)p & (c.align - 1), 0ul);
    struct kernel_vm_area *a = vmalloc_area_find((unsigned long)p);
    KT_ASSERT_TRUE(t, a != nullptr);
    KT_EXPECT_EQ(t, a->phys, (phys_addr_t)0xfed00000);
    KT_EXPECT_EQ(t, vm_area_size(a), c.size);
    iounmap(p);
  }
}

// Areas placed by the start-up calls are refused once the allocator runs:
// both calls stop at their assertion and nothing is placed.
static void early_place_at(void *arg) { vm_area_add_early((struct kernel_vm_area *)arg); }
static void early_place_anywhere(void *arg) { vm_area_register_early((struct kernel_vm_area *)arg, 4096); }

static void t_early_registration_after_startup(struct ktest *t) {
  static struct kernel_vm_area area;
  void (*const calls[])(void *) = {early_place_at, early_place_anywhere};
  for (auto fn : calls) {
    memset(&area, 0, sizeof(area));
    area.addr = top_window();
    area.size = 2 * 4096;
    struct ktest_trap_info info;
    cap_start();
    bool trapped = ktest_expect_trap(X86_TRAP_UD, fn, &area, &info);
    cap_stop();
    KT_EXPECT_TRUE(t, trapped);
    KT_EXPECT_EQ(t, area.addr, top_window());
    KT_EXPECT_TRUE(t, area.next == nullptr);
    KT_EXPECT_TRUE(t, vmalloc_area_find(top_window()) == nullptr);
  }
  KT_EXPECT_EQ(t, vmap_trees_check(), 0);
}

// A random mix of reservations and frees keeps the trees consistent and
// gives all space back.
static void t_trees_stay_consistent(struct ktest *t) {
  vm_unmap_aliases();
  unsigned long free0 = vmap_free_bytes(nullptr);
  static void *live[64];
  memset(live, 0, sizeof(live));
  struct ktest_rng rng = {0x1234567u};
  static struct page *pages[40];
  struct page *one = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, one != nullptr);
  for (auto &p : pages) p = one;
  int faults = 0;
  for (int step = 0; step < 2000; step++) {
    unsigned int slot = ktest_rng_next(&rng) % ARRAY_SIZE(live);
    if (live[slot]) {
      vunmap(live[slot]);
      live[slot] = nullptr;
    } else {
      unsigned int n = 1 + ktest_rng_next(&rng) % 40;
      live[slot] = vmap(pages, n, (ktest_rng_next(&rng) & 1) ? KVA_NO_GUARD : 0, kprot());
      if (!live[slot]) faults++;
    }
    if (step % 97 == 0) faults += vmap_trees_check();
    if (step % 500 == 0) vm_unmap_aliases();
  }
  KT_EXPECT_EQ(t, faults, 0);
  for (auto &p : live)
    if (p) vunmap(p);
  vm_unmap_aliases();
  KT_EXPECT_EQ(t, vmap_trees_check(), 0);
  KT_EXPECT_EQ(t, vmap_free_bytes(nullptr), free0);
  KT_EXPECT_EQ(t, page_ref_count(one), 1);
  __free_page(one);
}

static const struct ktest_case vmalloc_cases[] = {
    KTEST_CASE(t_bad_sizes),
    KTEST_CASE(t_sizes_and_guard_pages),
    KTEST_CASE(t_alignment_and_zeroing),
    KTEST_CASE(t_range_exhaustion),
    KTEST_CASE(t_vfree_returns_pages),
    KTEST_CASE(t_vmap_given_pages),
    KTEST_CASE(t_bad_frees),
    KTEST_CASE(t_lazy_purge_threshold),
    KTEST_CASE(t_vfree_from_interrupt),
    KTEST_CASE(t_vmallocinfo_text),
    KTEST_CASE(t_vm_map_ram_blocks),
    KTEST_CASE(t_remap_checks),
    KTEST_CASE(t_vread),
    KTEST_CASE(t_purge_notifier_retries),
    KTEST_CASE(t_ioremap_alignment),
    KTEST_CASE(t_early_registration_after_startup),
    KTEST_CASE(t_trees_stay_consistent),
};
KTEST_SUITE(vmalloc, vmalloc_cases);
KTEST_CONFIG(vmalloc, "1G", "-m 1G", "");
