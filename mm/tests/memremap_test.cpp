// Remapping and page-dump tests: low RAM comes back as its direct-map
// address for write-back and is refused (with one warning) for other
// types, RAM running on into high memory is never given its direct-map
// address, a range half RAM and half not is refused with one warning, and
// the page dump of a poisoned record and of an anonymous page.
#include "nolvo/dcache.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/io.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/pgtable.h"

namespace {

char capture_buf[8192];
struct ktest_capture capture_rec;
void capture_start() {
  capture_buf[0] = 0;
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
}
void capture_stop() { ktest_capture_end(&capture_rec); }
bool captured(const char *text) { return strstr(capture_buf, text) != nullptr; }

void t_memremap_ram(struct ktest *t) {
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  u64 phys = (u64)page_to_pfn(page) << PAGE_SHIFT;
  KT_EXPECT_EQ(t, memremap(phys, PAGE_SIZE, MEMREMAP_WB), lowmem_page_address(page));
  KT_EXPECT_TRUE(t, memremap(phys, PAGE_SIZE, 0) == nullptr);
  // Not write-back: RAM is never mapped twice with another caching type.
  capture_start();
  void *wc = memremap(phys, PAGE_SIZE, MEMREMAP_WC);
  capture_stop();
  KT_EXPECT_TRUE(t, wc == nullptr);
  KT_EXPECT_TRUE(t, captured("memremap attempted on ram"));
  capture_start();
  wc = memremap(phys, PAGE_SIZE, MEMREMAP_WC);
  capture_stop();
  KT_EXPECT_TRUE(t, wc == nullptr);
  KT_EXPECT_FALSE(t, captured("memremap attempted"));
  __free_page(page);
}

// RAM that runs from the last low-memory frame into high memory has no
// direct-map tail: never its direct-map address.
void t_memremap_across_low_end(struct ktest *t) {
  if (max_pfn <= max_low_pfn) {
    ktest_note("no high memory");
    return;
  }
  u64 phys = ((u64)max_low_pfn - 1) << PAGE_SHIFT;
  void *p = memremap(phys, 2 * PAGE_SIZE, MEMREMAP_WB);
  KT_EXPECT_TRUE(t, p != (void *)((unsigned long)phys + PAGE_OFFSET_BASE));
  if (p) memunmap(p);
  KT_EXPECT_EQ(t, memremap(phys, PAGE_SIZE, MEMREMAP_WB), (void *)((unsigned long)phys + PAGE_OFFSET_BASE));
}

void t_memremap_mixed(struct ktest *t) {
  // The first megabyte's RAM ends below 0xa0000; the range runs past it.
  capture_start();
  void *p = memremap(0x9f000, 0x2000, MEMREMAP_WB);
  capture_stop();
  KT_EXPECT_TRUE(t, p == nullptr);
  KT_EXPECT_TRUE(t, captured("memremap attempted on mixed range"));
  capture_start();
  p = memremap(0x9f000, 0x2000, MEMREMAP_WB);
  capture_stop();
  KT_EXPECT_TRUE(t, p == nullptr);
  KT_EXPECT_FALSE(t, captured("memremap attempted"));
}

void t_dump_page(struct ktest *t) {
  static struct page fake;
  memset(&fake, 0, sizeof(fake));
  fake.flags = ~0UL;
  capture_start();
  dump_page(&fake, "testing");
  capture_stop();
  KT_EXPECT_TRUE(t, captured("is uninitialized and poisoned"));
  KT_EXPECT_TRUE(t, captured("raw: ffffffff"));
  KT_EXPECT_FALSE(t, captured("refcount:"));
  KT_EXPECT_FALSE(t, captured("flags: "));
  KT_EXPECT_TRUE(t, captured("page dumped because: testing"));

  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  page->mapping = (struct address_space *)PAGE_MAPPING_ANON;
  capture_start();
  dump_page(page, nullptr);
  capture_stop();
  page->mapping = nullptr;
  KT_EXPECT_TRUE(t, captured("refcount:1 mapcount:0 mapping:"));
  KT_EXPECT_TRUE(t, captured("anon flags: 0x"));
  KT_EXPECT_TRUE(t, captured("raw: "));
  KT_EXPECT_FALSE(t, captured("page dumped because"));
  __free_page(page);
}

// A page whose mapping leads to a dentry: a readable name is printed in
// quotes; a name pointer into unmapped memory is reported as an invalid
// dentry instead of being followed.
void t_dump_page_dentry_name(struct ktest *t) {
  static struct address_space space;
  static struct inode host;
  static struct dentry dentry;
  static const char name[] = "dumped-file";
  memset(&space, 0, sizeof(space));
  memset(&host, 0, sizeof(host));
  memset(&dentry, 0, sizeof(dentry));
  space.host = &host;
  host.i_ino = 0x2a;
  host.i_dentry.first = &dentry.d_alias;
  dentry.d_parent = &dentry;
  dentry.d_name.len = sizeof(name) - 1;
  dentry.d_name.name = (const unsigned char *)name;

  u8 *area = (u8 *)vmalloc(PAGE_SIZE);
  KT_ASSERT_TRUE(t, area != nullptr);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  page->mapping = &space;
  capture_start();
  dump_page(page, nullptr);
  capture_stop();
  KT_EXPECT_TRUE(t, captured(" ino:2a dentry name:\"dumped-file\"flags: 0x"));

  // The page after a vmalloc area is its unmapped guard page.
  dentry.d_name.name = (const unsigned char *)(area + PAGE_SIZE);
  capture_start();
  dump_page(page, "wild name");
  capture_stop();
  page->mapping = nullptr;
  KT_EXPECT_TRUE(t, captured(" ino:2a with invalid dentry "));
  KT_EXPECT_FALSE(t, captured("dentry name:"));
  KT_EXPECT_TRUE(t, captured("page dumped because: wild name"));
  __free_page(page);
  vfree(area);
}

const struct ktest_case memremap_cases[] = {
    KTEST_CASE(t_memremap_ram),
    KTEST_CASE(t_memremap_across_low_end),
    KTEST_CASE(t_memremap_mixed),
    KTEST_CASE(t_dump_page),
    KTEST_CASE(t_dump_page_dentry_name),
};

} // namespace

KTEST_SUITE(memremap, memremap_cases);
KTEST_CONFIG(memremap, "1G", "-m 1G", "");
