// DMA mapping on a bare device record: masks, the overflow report, range
// maps, scatterlists and coherent allocations.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/mm.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {
// Runs the mapping calls on one device record, which the cases share along with its streaming mask
// and the log capture buffer, so they must not run side by side. fresh_device resets the record
// for each case, and results are compared with addresses worked out from fixed page numbers or
// __pa. Warnings are checked by capturing the log around the calls and looking for a phrase in it.
// Memory is freed before the next reset, since the reset drops pointers without freeing.
char cap_buf[2048];
struct ktest_capture capture_rec;
struct device dev;
u64 mask;

void fresh_device(u64 streaming, u64 coherent) {
  memset(&dev, 0, sizeof(dev));
  // The memset leaves null list pointers, so the head is set up again before the managed
  // allocation calls use it.
  INIT_LIST_HEAD(&dev.devres_list);
  dev.initial_name = "kt-dma";
  mask = streaming;
  // The device points at the file's own mask variable, so a case can change the limit by writing
  // mask, as t_scatterlist does.
  dev.streaming_mask = &mask;
  dev.coherent_mask = coherent;
}

int count(const char *hay, const char *needle) {
  int n = 0;
  for (const char *p = strstr(hay, needle); p; p = strstr(p + 1, needle)) n++;
  return n;
}
} // namespace

static void t_mask_overflow(struct ktest *t) {
  fresh_device(DMA_BIT_MASK(24), DMA_BIT_MASK(24));
  // A page above 16 MiB: the kernel's own text lies there.
  struct page *page = pfn_to_page(0x1000000 >> 12);
  ktest_capture_begin(&capture_rec, cap_buf, sizeof(cap_buf));
  // Page 0x1000 starts at 0x1000000, one past the 24-bit mask, so the range check fails. The
  // second try is there to show that report_overflow logs once.
  dma_address a = dma_map_page_attrs(&dev, page, 0, 64, DMA_TO_DEVICE, 0);
  dma_address b = dma_map_page_attrs(&dev, page, 0, 64, DMA_TO_DEVICE, 0);
  ktest_capture_end(&capture_rec);
  KT_EXPECT_EQ(t, a, DMA_MAP_FAILED);
  KT_EXPECT_EQ(t, b, DMA_MAP_FAILED);
  // The count relies on no mapping having overflowed earlier, since the flag in report_overflow is
  // never cleared.
  KT_EXPECT_EQ(t, count(cap_buf, "overflow (mask ffffff, bus limit 0)"), 1);
  // Below 16 MiB the same device maps.
  KT_EXPECT_EQ(t, dma_map_page_attrs(&dev, pfn_to_page(0x100), 8, 64, DMA_FROM_DEVICE, 0), 0x100008u);
  // No mask at all: failure.
  dev.streaming_mask = nullptr;
  KT_EXPECT_EQ(t, dma_map_page_attrs(&dev, pfn_to_page(0x100), 0, 64, DMA_TO_DEVICE, 0), DMA_MAP_FAILED);
}

// A linear buffer maps to its physical address; a virtually mapped one is
// refused, with one warning however often it is tried.
static void t_map_single(struct ktest *t) {
  fresh_device(DMA_BIT_MASK(32), DMA_BIT_MASK(32));
  void *lin = kmalloc(64, GFP_KERNEL);
  void *virt = vmalloc(64);
  KT_ASSERT_TRUE(t, lin && virt);
  KT_EXPECT_EQ(t, dma_map_single_attrs(&dev, lin, 64, DMA_TO_DEVICE, 0), (dma_address)__pa(lin));
  ktest_capture_begin(&capture_rec, cap_buf, sizeof(cap_buf));
  dma_address a = dma_map_single_attrs(&dev, virt, 64, DMA_FROM_DEVICE, 0);
  dma_address b = dma_map_single_attrs(&dev, virt, 64, DMA_TO_DEVICE, 0);
  ktest_capture_end(&capture_rec);
  KT_EXPECT_EQ(t, a, DMA_MAP_FAILED);
  KT_EXPECT_EQ(t, b, DMA_MAP_FAILED);
  // The leading space is the one after the driver string; the one-time warning fires for the first
  // of the two calls.
  KT_EXPECT_EQ(t, count(cap_buf, " kt-dma: rejecting DMA map of vmalloc memory"), 1);
  vfree(virt);
  kfree(lin);
}

static void t_masks(struct ktest *t) {
  // Both masks start at 0, so the values read back can only come from the setters.
  fresh_device(0, 0);
  KT_EXPECT_EQ(t, dma_set_mask(&dev, DMA_BIT_MASK(64)), 0);
  KT_EXPECT_EQ(t, mask, 0xffffffffull);
  KT_EXPECT_EQ(t, dma_set_coherent_mask(&dev, DMA_BIT_MASK(64)), 0);
  KT_EXPECT_EQ(t, dev.coherent_mask, 0xffffffffull);
  // Too small to reach even the lowest 16 MiB of memory.
  KT_EXPECT_EQ(t, dma_set_mask(&dev, DMA_BIT_MASK(12)), -EIO);
  KT_EXPECT_EQ(t, dma_set_coherent_mask(&dev, DMA_BIT_MASK(12)), -EIO);
  KT_EXPECT_TRUE(t, dma_supported(&dev, DMA_BIT_MASK(24)));
  u64 req = dma_get_required_mask(&dev);
  // Holds only for an unbroken run of ones from bit 0: 0x0fffffff & 0x10000000 is 0, while
  // 0x0ffffffe & 0x0fffffff is not.
  KT_EXPECT_EQ(t, req & (req + 1), 0ull);
  KT_EXPECT_GE(t, req, (u64)max_pfn * 4096 - 1);
  dev.streaming_mask = nullptr;
  KT_EXPECT_EQ(t, dma_set_mask(&dev, DMA_BIT_MASK(32)), -EIO);
}

static void t_range_map(struct ktest *t) {
  fresh_device(DMA_BIT_MASK(32), DMA_BIT_MASK(32));
  // Physical 0x40000000 to 0x7fffffff appears to the device at 0 to 0x3fffffff.
  KT_ASSERT_EQ(t, dma_direct_set_offset(&dev, 0x40000000u, 0, 0x40000000ull), 0);
  KT_EXPECT_EQ(t, phys_to_dma(&dev, 0x50000000u), 0x10000000u);
  KT_EXPECT_EQ(t, dma_to_phys(&dev, 0x10000000u), 0x50000000u);
  // Outside every range.
  KT_EXPECT_EQ(t, phys_to_dma(&dev, 0x1000u), DMA_MAP_FAILED);
  // Page 1 lies below the range, so phys_to_dma fails and dma_capable refuses the result before
  // looking at any mask.
  KT_EXPECT_EQ(t, dma_map_page_attrs(&dev, pfn_to_page(1), 0, 16, DMA_BIDIRECTIONAL, 0), DMA_MAP_FAILED);
  ktest_capture_begin(&capture_rec, cap_buf, sizeof(cap_buf));
  KT_EXPECT_EQ(t, dma_direct_set_offset(&dev, 0x1000, 0, 0x1000), -EINVAL);
  ktest_capture_end(&capture_rec);
  KT_EXPECT_TRUE(t, strstr(cap_buf, "attempt to add DMA range to existing map") != nullptr);
  // The map came from kzalloc in dma_direct_set_offset and is released by hand here; clearing the
  // pointer also lets the next call past its existing-map check.
  kfree(dev.dma_offset_map);
  dev.dma_offset_map = nullptr;
  KT_EXPECT_EQ(t, dma_direct_set_offset(&dev, 0x2000, 0x2000, 0x1000), 0);
  KT_EXPECT_TRUE(t, dev.dma_offset_map == nullptr);
}

static void t_scatterlist(struct ktest *t) {
  fresh_device(DMA_BIT_MASK(32), DMA_BIT_MASK(32));
  struct sg_table table;
  KT_ASSERT_EQ(t, sg_alloc_table(&table, 3, GFP_KERNEL), 0);
  struct scatterlist *sg;
  int i;
  for_each_sg(table.sgl, sg, 3, i) sg_set_page(sg, pfn_to_page(0x200 + (unsigned long)i), 512, 16);
  KT_EXPECT_TRUE(t, sg_is_last(&table.sgl[2]));
  KT_EXPECT_TRUE(t, sg_next(&table.sgl[2]) == nullptr);
  KT_EXPECT_EQ(t, dma_map_sg_attrs(&dev, table.sgl, 3, DMA_TO_DEVICE, 0), 3);
  for (int k = 0; k < 3; k++) {
    // Page number times 4096 plus the offset 16: 0x200010, 0x201010 and 0x202010.
    KT_EXPECT_EQ(t, table.sgl[k].dma_address, (u32)(0x200000 + 0x1000 * k + 16));
    KT_EXPECT_EQ(t, table.sgl[k].dma_length, 512u);
  }
  // The second entry out of reach: the mapping fails there.
  mask = 0x200fff;
  // With mask 0x200fff entry 0 ends at 0x20020f and fits, while entry 1 ends at 0x20120f and is
  // refused, so the call returns 0.
  KT_EXPECT_EQ(t, dma_map_sg_attrs(&dev, table.sgl, 3, DMA_TO_DEVICE, 0), 0);
  KT_EXPECT_EQ(t, table.sgl[1].dma_address, DMA_MAP_FAILED);
  sg_free_table(&table);
}

static void t_coherent(struct ktest *t) {
  fresh_device(DMA_BIT_MASK(32), DMA_BIT_MASK(32));
  dma_address handle = 0;
  // 5000 bytes are rounded up to 8192, and the loop below checks that all of it was cleared, not
  // only the part asked for.
  u8 *p = (u8 *)dma_alloc_attrs(&dev, 5000, &handle, GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, p != nullptr);
  bool zero = true;
  for (int i = 0; i < 8192; i++) zero &= p[i] == 0;
  KT_EXPECT_TRUE(t, zero);
  KT_EXPECT_EQ(t, handle, (u32)__pa(p));
  KT_EXPECT_EQ(t, handle & 0x1fffu, 0u);  // two pages, order 1: aligned to 8 KiB
  dma_free_attrs(&dev, 5000, p, handle, 0);
  // A 24-bit coherent mask takes the DMA zone.
  fresh_device(DMA_BIT_MASK(24), DMA_BIT_MASK(24));
  p = (u8 *)dma_alloc_attrs(&dev, 4096, &handle, GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_EXPECT_LE(t, handle + 4095u, 0xffffffu);
  dma_free_attrs(&dev, 4096, p, handle, 0);
  // Managed: released with the device's resources.
  fresh_device(DMA_BIT_MASK(32), DMA_BIT_MASK(32));
  p = (u8 *)dmam_alloc_attrs(&dev, 100, &handle, GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, p != nullptr);
  // The managed record is on the device's list now; dmam_free_coherent has to take it off again,
  // which the last check shows.
  KT_EXPECT_FALSE(t, list_empty(&dev.devres_list));
  dmam_free_coherent(&dev, 100, p, handle);
  KT_EXPECT_TRUE(t, list_empty(&dev.devres_list));
}

static void t_mmap_bounds(struct ktest *t) {
  fresh_device(DMA_BIT_MASK(32), DMA_BIT_MASK(32));
  dma_address handle;
  void *p = dma_alloc_attrs(&dev, 8192, &handle, GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, p != nullptr);
  // An area one page longer than the buffer, and one starting past it.
  struct vm_area_struct area = {};
  area.start = 0x10000000;
  area.end = area.start + 3 * 4096;
  // Three pages against a two-page buffer. The call returns before remap_pfn_range, so an area
  // without a real address space is enough.
  KT_EXPECT_EQ(t, dma_mmap_attrs(&dev, &area, p, handle, 8192, 0), -ENXIO);
  area.end = area.start + 4096;
  area.file_pgoff = 2;
  // Offset 2 equals the page count, so the first half of the bounds test refuses it though only
  // one page is asked for.
  KT_EXPECT_EQ(t, dma_mmap_attrs(&dev, &area, p, handle, 8192, 0), -ENXIO);
  struct sg_table sgt;
  KT_ASSERT_EQ(t, dma_get_sgtable_attrs(&dev, &sgt, p, handle, 5000, 0), 0);
  KT_EXPECT_EQ(t, sgt.sgl->length, 8192u);
  KT_EXPECT_EQ(t, sgt.sgl->offset, 0u);
  KT_EXPECT_TRUE(t, sg_page(sgt.sgl) == virt_to_page(p));
  sg_free_table(&sgt);
  dma_free_attrs(&dev, 8192, p, handle, 0);
  struct page *pg = dma_alloc_pages(&dev, 4096, &handle, DMA_FROM_DEVICE, GFP_KERNEL);
  KT_ASSERT_TRUE(t, pg != nullptr);
  KT_EXPECT_EQ(t, handle, (u32)(page_to_pfn(pg) << 12));
  dma_free_pages(&dev, 4096, pg, handle, DMA_FROM_DEVICE);
}

// Drivers built as modules map their buffers through the streaming calls.
static void t_streaming_exported(struct ktest *t) {
  static const struct ktest_export cases[] = {
      KTEST_EXPORT(dma_map_page_attrs),
      KTEST_EXPORT(dma_unmap_page_attrs),
      KTEST_EXPORT(dma_map_sg_attrs),
      KTEST_EXPORT(dma_unmap_sg_attrs),
      KTEST_EXPORT(dma_map_resource),
      KTEST_EXPORT(dma_unmap_resource),
      KTEST_EXPORT(dma_sync_single_for_cpu),
      KTEST_EXPORT(dma_sync_single_for_device),
      KTEST_EXPORT(dma_sync_sg_for_cpu),
      KTEST_EXPORT(dma_sync_sg_for_device),
      KTEST_EXPORT(dma_need_sync),
      KTEST_EXPORT(dma_max_mapping_size),
      KTEST_EXPORT(dma_get_merge_boundary),
  };
  ktest_expect_exported(t, cases);
  // The scatterlist synchronisation only checks its direction.
  fresh_device(DMA_BIT_MASK(32), DMA_BIT_MASK(32));
  struct scatterlist sg;
  sg_init_table(&sg, 1);
  sg_set_page(&sg, pfn_to_page(0x200), 64, 0);
  KT_ASSERT_EQ(t, dma_map_sg_attrs(&dev, &sg, 1, DMA_BIDIRECTIONAL, 0), 1);
  dma_sync_sg_for_cpu(&dev, &sg, 1, DMA_BIDIRECTIONAL);
  // The sync direction may differ from the mapping's, as only the value's range is checked; the
  // address must stay unchanged.
  dma_sync_sg_for_device(&dev, &sg, 1, DMA_TO_DEVICE);
  KT_EXPECT_EQ(t, sg.dma_address, 0x200000u);
  dma_unmap_sg_attrs(&dev, &sg, 1, DMA_BIDIRECTIONAL, 0);
}

// Keep t_mask_overflow ahead of t_range_map and t_scatterlist, which also make report_overflow
// fire and would use up its single message.
static const struct ktest_case dma_mapping_cases[] = {
    KTEST_CASE(t_mmap_bounds),
    KTEST_CASE(t_mask_overflow), KTEST_CASE(t_map_single), KTEST_CASE(t_masks), KTEST_CASE(t_range_map),
    KTEST_CASE(t_scatterlist),   KTEST_CASE(t_coherent),
    KTEST_CASE(t_streaming_exported),
};
KTEST_SUITE(dma_mapping, dma_mapping_cases);
