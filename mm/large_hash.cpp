// The start-up allocator of the large hash tables.
#include "nolvo/large_hash.h"

#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/memblock.h"
#include "nolvo/mm.h"
#include "nolvo/mmzone.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/vmalloc.h"

namespace {

// The argument must not be zero, as the result of __builtin_clzll is undefined there. 4096 has 51
// leading zero bits, which gives 63 - 51 = 12.
unsigned int floor_log2(unsigned long long v) { return (unsigned int)(63 - __builtin_clzll(v)); }

// Taking one off first keeps an exact power unchanged: 8 gives floor_log2(7) + 1 = 3 and so 8,
// while 9 gives 16. The early test keeps zero away from floor_log2.
unsigned long long round_up_pow2(unsigned long long v) {
  return v <= 1 ? 1 : 1ULL << (floor_log2(v - 1) + 1);
}

} // namespace

unsigned long large_hash_table_entries(unsigned long bucket_size, unsigned long entries, int scale,
                                       unsigned long low_pages, unsigned long all_pages,
                                       unsigned long low_limit, unsigned long high_limit) {
  unsigned long long n = entries;
  if (!n) {
    // One bucket per 2^scale bytes of low memory, counted in whole MiB.
    n = ALIGN_UP((unsigned long long)low_pages, (1ULL << 20) >> PAGE_SHIFT);
    // n counts pages here while scale counts bytes, so the shift is by their difference. With 4
    // KiB pages and a scale of 17, 262144 pages become 262144 >> 5 = 8192 buckets.
    if (scale > PAGE_SHIFT)
      n >>= (scale - PAGE_SHIFT);
    else
      n <<= (PAGE_SHIFT - scale);
    if (n * bucket_size < PAGE_SIZE) n = PAGE_SIZE / bucket_size;
  }
  n = round_up_pow2(n);
  unsigned long long max = high_limit;
  // Without a limit from the caller the table may take at most a sixteenth of memory.
  if (!max) max = (((unsigned long long)all_pages << PAGE_SHIFT) >> 4) / bucket_size;
  // The cap of 2^31 buckets keeps log2 at 31 or below, so that the 32-bit shift for the mask stays
  // defined.
  if (max > 0x80000000ULL) max = 0x80000000ULL;
  if (n < low_limit) n = low_limit;
  // Applied after low_limit, so the maximum wins when the two conflict.
  if (n > max) n = max;
  if (!n) n = 1;
  // Rounding down keeps the maximum in force: a limit of 1000 gives 512 buckets.
  return 1UL << floor_log2(n);
}

// The table can end up smaller than the computed count, so callers must index by the values stored
// through log2_out and mask_out. It panics instead of returning null.
void *large_hash_table_alloc(const char *name, unsigned long bucket_size, unsigned long entries, int scale,
                             unsigned int flags, unsigned int *log2_out, unsigned int *mask_out,
                             unsigned long low_limit, unsigned long high_limit) {
  unsigned long low_pages = 0, all_pages = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    unsigned long managed = contig_page_data.node_zones[i].managed_count;
    all_pages += managed;
    if (!is_highmem_idx(i)) low_pages += managed;
  }
  unsigned long count =
      large_hash_table_entries(bucket_size, entries, scale, low_pages, all_pages, low_limit, high_limit);
  unsigned int log2 = floor_log2(count);
  gfp_t gfp = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
  void *table = nullptr;
  unsigned long size;
  bool virt = false;
  // A table too large for the memory there is gets halved until it fits.
  do {
    size = bucket_size << log2;
    virt = false;
    if (flags & HASH_EARLY) {
      if (flags & HASH_ZERO)
        table = memblock_alloc(size, 64);
      else
        table = memblock_alloc_try_nid_raw(size, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    } else if (size > (PAGE_SIZE << (MAX_ORDER - 1))) {
      table = __vmalloc(size, gfp);
      virt = true;
    } else {
      table = alloc_pages_exact(size, gfp);
    }
  } while (!table && size > PAGE_SIZE && --log2);
  if (!table) panic("Failed to allocate %s hash table\n", name);
  pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", name, (long)(1UL << log2),
          (int)floor_log2(size) - PAGE_SHIFT, size, virt ? "vmalloc" : "linear");
  *log2_out = log2;
  if (mask_out) *mask_out = (1U << log2) - 1;
  return table;
}
