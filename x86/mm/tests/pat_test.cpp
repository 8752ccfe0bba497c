// The memory-type registry with PAT in use: untracked legacy ranges,
// agreeing and conflicting device reservations, releases, and the types
// recorded in RAM pages.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/path.h"
#include "nolvo/string.h"
#include "nolvo/x86/kdebugfs.h"
#include "../../../fs/debugfs/debugfs_internal.h"
#include "nolvo/gfp.h"
#include "nolvo/io.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm_types.h"
#include "nolvo/x86/pat.h"
#include "nolvo/x86/processor.h"

// A physical window no RAM or device sits in on the test machine.
static const u64 dev = 0xd0000000ULL;

static void t_device_ranges(struct ktest *t) {
  bool old = x86_pat_state_set(true);
  unsigned int base = memtype_count();
  enum page_cache_mode got = _PAGE_CACHE_MODE_UC;
  // The legacy window is never recorded and always write-back.
  KT_EXPECT_EQ(t, memtype_reserve(0xc0000, 0xc8000, _PAGE_CACHE_MODE_UC, &got), 0);
  KT_EXPECT_EQ(t, got, _PAGE_CACHE_MODE_WB);
  KT_EXPECT_EQ(t, memtype_count(), base);

  KT_EXPECT_EQ(t, memtype_reserve(dev, dev + 0x4000, _PAGE_CACHE_MODE_WC, nullptr), 0);
  KT_EXPECT_EQ(t, memtype_reserve(dev + 0x1000, dev + 0x3000, _PAGE_CACHE_MODE_WC, &got), 0);
  KT_EXPECT_EQ(t, memtype_count(), base + 2);
  ktest_capture_buffer<1024> log;
  log.start();
  int strict = memtype_reserve(dev + 0x2000, dev + 0x6000, _PAGE_CACHE_MODE_UC_MINUS, nullptr);
  log.stop();
  KT_EXPECT_EQ(t, strict, -16);
  KT_EXPECT_TRUE(t, log.has("conflicting memory types"));
  // A caller that takes any type gets the one already there.
  KT_EXPECT_EQ(t, memtype_reserve(dev + 0x2000, dev + 0x6000, _PAGE_CACHE_MODE_UC_MINUS, &got), 0);
  KT_EXPECT_EQ(t, got, _PAGE_CACHE_MODE_WC);
  KT_EXPECT_EQ(t, x86_lookup_memtype(dev + 0x5000), _PAGE_CACHE_MODE_WC);
  KT_EXPECT_EQ(t, memtype_free(dev + 0x2000, dev + 0x6000), 0);
  KT_EXPECT_EQ(t, memtype_free(dev + 0x1000, dev + 0x3000), 0);

  // Releasing the tail of a reservation keeps its head.
  KT_EXPECT_EQ(t, memtype_free(dev + 0x1000, dev + 0x4000), 0);
  KT_EXPECT_EQ(t, memtype_count(), base + 1);
  KT_EXPECT_EQ(t, x86_lookup_memtype(dev), _PAGE_CACHE_MODE_WC);
  KT_EXPECT_EQ(t, x86_lookup_memtype(dev + 0x1000), _PAGE_CACHE_MODE_UC_MINUS);
  log.start();
  int bad = memtype_free(dev + 0x1000, dev + 0x4000);
  log.stop();
  KT_EXPECT_EQ(t, bad, -22);
  KT_EXPECT_TRUE(t, log.has("freeing invalid memtype"));
  KT_EXPECT_EQ(t, memtype_free(dev, dev + 0x1000), 0);
  KT_EXPECT_EQ(t, memtype_count(), base);
  x86_pat_state_set(old);
}

static void t_ram_pages(struct ktest *t) {
  bool old = x86_pat_state_set(true);
  struct page *pg = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, pg != nullptr);
  u64 pa = (u64)page_to_pfn(pg) << 12;
  KT_ASSERT_EQ(t, x86_pat_range_is_ram(pa, pa + 4096), 1);
  enum page_cache_mode got = _PAGE_CACHE_MODE_WB;
  KT_EXPECT_EQ(t, memtype_reserve(pa, pa + 4096, _PAGE_CACHE_MODE_WP, &got), -22);
  KT_EXPECT_EQ(t, got, _PAGE_CACHE_MODE_UC_MINUS);
  KT_EXPECT_EQ(t, memtype_reserve(pa, pa + 4096, _PAGE_CACHE_MODE_WC, nullptr), 0);
  KT_EXPECT_EQ(t, x86_lookup_memtype(pa), _PAGE_CACHE_MODE_WC);
  ktest_capture_buffer<1024> log;
  log.start();
  int again = memtype_reserve(pa, pa + 4096, _PAGE_CACHE_MODE_WC, &got);
  log.stop();
  KT_EXPECT_EQ(t, again, -16);
  KT_EXPECT_TRUE(t, log.has("reserve_ram_pages_type failed"));
  // A raw mapping of the page (as /dev/mem makes) keeps the page's type.
  pgprot_t prot = 0x67;
  KT_EXPECT_EQ(t, x86_reserve_pfn_range(pa, 4096, &prot, false), 0);
  KT_EXPECT_EQ(t, prot & _PAGE_CACHE_MASK, cachemode2protval(_PAGE_CACHE_MODE_WC));
  KT_EXPECT_EQ(t, prot & ~_PAGE_CACHE_MASK, 0x67u);
  KT_EXPECT_EQ(t, memtype_free(pa, pa + 4096), 0);
  KT_EXPECT_EQ(t, x86_lookup_memtype(pa), _PAGE_CACHE_MODE_WB);
  KT_EXPECT_EQ(t, pg->flags & ((1UL << PG_arch_1) | (1UL << PG_uncached)), 0ul);
  __free_page(pg);
  x86_pat_state_set(old);
}

// Without PAT nothing is recorded and every request gets what it asked.
static void t_pat_off(struct ktest *t) {
  bool old = x86_pat_state_set(false);
  unsigned int base = memtype_count();
  enum page_cache_mode got = _PAGE_CACHE_MODE_WB;
  KT_EXPECT_EQ(t, memtype_reserve(dev, dev + 0x1000, _PAGE_CACHE_MODE_WT, &got), 0);
  KT_EXPECT_EQ(t, got, _PAGE_CACHE_MODE_WT);
  KT_EXPECT_EQ(t, memtype_count(), base);
  KT_EXPECT_EQ(t, memtype_free(dev, dev + 0x1000), 0);
  x86_pat_state_set(old);
}

static void t_pat_values(struct ktest *t) {
  static const struct {
    u8 vendor, family, model;
    u64 value;
  } cases[] = {
      {X86_VENDOR_INTEL, 6, 13, 0x0007010600070106ULL},  // the upper half repeats the lower
      {X86_VENDOR_INTEL, 15, 6, 0x0007010600070106ULL},
      {X86_VENDOR_INTEL, 6, 14, 0x0407050600070106ULL},
      {X86_VENDOR_INTEL, 15, 7, 0x0407050600070106ULL},
      {X86_VENDOR_AMD, 6, 1, 0x0407050600070106ULL},
  };
  for (const auto &c : cases) {
    struct cpu_data d = {};
    d.vendor = c.vendor, d.family = c.family, d.model = c.model;
    KT_EXPECT_EQ(t, x86_pat_value(&d), c.value);
  }
}

// The debug file lists the reservations in start order with exclusive ends
// (it exists only with PAT in use).
static void t_memtype_list(struct ktest *t) {
  ktest_user_window win(t, 0x30000000);
  KT_ASSERT_TRUE(t, (bool)win);
  struct dentry *d = debugfs_lookup("pat_memtype_list", arch_debugfs_dir);
  if (!pat_enabled) {
    // Without PAT in use the file is never made.
    KT_EXPECT_TRUE(t, d == nullptr);
    if (d) dput(d);
    return;
  }
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_ASSERT_EQ(t, memtype_reserve(dev + 0x10000, dev + 0x11000, _PAGE_CACHE_MODE_UC, nullptr), 0);
  KT_ASSERT_EQ(t, memtype_reserve(dev, dev + 0x4000, _PAGE_CACHE_MODE_WC, nullptr), 0);
  struct path p = {debugfs_internal_mount(), d};
  struct file *file = dentry_open(&p, O_RDONLY, current_cred());
  dput(d);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  loff_t pos = 0;
  long n = file->f_op->read(file, (char *)win.user(0), 4000, &pos);
  __fput_sync(file);
  KT_ASSERT_GE(t, n, 18);
  char *text = &win.obj<char>(0);
  text[n] = 0;
  KT_EXPECT_TRUE(t, !strncmp(text, "PAT memtype list:\n", 18));
  const char *wc = strstr(text, "PAT: [mem 0x00000000d0000000-0x00000000d0004000] write-combining\n");
  const char *uc = strstr(text, "PAT: [mem 0x00000000d0010000-0x00000000d0011000] uncached\n");
  KT_EXPECT_TRUE(t, wc && uc && wc < uc);
  memtype_free(dev, dev + 0x4000);
  memtype_free(dev + 0x10000, dev + 0x11000);
}

static const struct ktest_case pat_cases[] = {
    KTEST_CASE(t_pat_values),
    KTEST_CASE(t_device_ranges),
    KTEST_CASE(t_ram_pages),
    KTEST_CASE(t_pat_off),
    KTEST_CASE(t_memtype_list),
};
KTEST_SUITE(pat, pat_cases);
KTEST_CONFIG(pat, "max", "-cpu max", "");
