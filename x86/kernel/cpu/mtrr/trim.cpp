// Trimming of RAM that no write-back MTRR covers: such memory would run
// uncached, so the firmware memory map gives it up as reserved.
#include "nolvo/kernel.h"
#include "nolvo/range.h"
#include "nolvo/setup.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/mtrr.h"
#include "nolvo/x86/processor.h"

// Finds RAM that the variable MTRRs leave uncached and turns it into reserved memory in the e820
// map. The work runs in page frame numbers: a first pass over the registers decides whether the
// layout can be judged, later passes build the write-back ranges and cut the uncachable ones out,
// and the gaps left between sorted ranges are retyped. The boot parameter must be parsed before
// the trim runs, since the trim only reads the flag it sets.
static bool disable_mtrr_trim;

static int __init disable_mtrr_trim_setup(char *) {
  disable_mtrr_trim = true;
  return 0;
}
early_param("disable_mtrr_trim", disable_mtrr_trim_setup);

// Page ranges [start, end) of write-back memory.
#define TRIM_MAX_RANGES 256

// Empty or inverted gaps give 0, so callers need not test for them. The u64 parameters keep the
// shift from wrapping: page 0x100000 becomes byte address 0x100000000.
static u64 trim_pages(u64 start_pfn, u64 limit_pfn) {
  if (start_pfn >= limit_pfn) return 0;
  return e820__retype_range(start_pfn << 12, (limit_pfn - start_pfn) << 12, E820_TYPE_RAM, E820_TYPE_RESERVED);
}

static struct range_entry trim_ranges[TRIM_MAX_RANGES];

int mtrr_trim_uncovered_ram(unsigned long end_pfn) {
  if (!mtrr_backend || mtrr_backend->vendor != X86_VENDOR_INTEL || disable_mtrr_trim) return 0;
  if (mtrr_state.default_type != MTRR_TYPE_UNCACHABLE) return 0;

  unsigned int num[MTRR_NUM_TYPES + 1] = {};
  u64 highest_pfn = 0;
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    unsigned long base, size;
    u8 type;
    mtrr_backend->get_range(i, &base, &size, &type);
    if (!size) {
      num[MTRR_NUM_TYPES]++;
      continue;
    }
    // A register with an unknown type is counted nowhere, so the sum test below falls short and
    // the trim is abandoned.
    if (type < MTRR_NUM_TYPES) num[type]++;
    if (type == MTRR_TYPE_WRBACK && (u64)base + size > highest_pfn) highest_pfn = (u64)base + size;
  }
  if (!highest_pfn) {
    pr_info("CPU MTRRs all blank - virtualized system.\n");
    return 0;
  }
  // Only a layout of write-back and uncachable registers is judged. With 8 registers, 3
  // write-back, 1 uncachable and 4 blank, 3 + 1 equals 8 - 4 and work goes on; a write-through one
  // in place of a blank makes it 4 against 5.
  if (!num[MTRR_TYPE_WRBACK] ||
      num[MTRR_TYPE_WRBACK] + num[MTRR_TYPE_UNCACHABLE] != mtrr_variable_count - num[MTRR_NUM_TYPES])
    return 0;

  struct range_entry *l = trim_ranges;
  // The table outlives the call and subtract_range is given its full size, so old entries must be
  // gone first.
  memset(trim_ranges, 0, sizeof(trim_ranges));
  int n = 0;
  if (mtrr_amd_top2) n = range_list_add_merge(l, TRIM_MAX_RANGES, n, 1ULL << 20, mtrr_amd_top2 >> 12);
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    unsigned long base, size;
    u8 type;
    mtrr_backend->get_range(i, &base, &size, &type);
    if (size && type == MTRR_TYPE_WRBACK) n = range_list_add_merge(l, TRIM_MAX_RANGES, n, base, (u64)base + size);
  }
  // Subtraction waits until every write-back range is in, because uncachable wins wherever the two
  // overlap.
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    unsigned long base, size;
    u8 type;
    mtrr_backend->get_range(i, &base, &size, &type);
    if (!size || (type != MTRR_TYPE_UNCACHABLE && type != MTRR_TYPE_WRPROT)) continue;
    u64 start = base, end = (u64)base + size;
    // Below page 0x100 (1 MB) the fixed MTRRs decide when active, so only the part above is
    // subtracted: [0, 0x200) becomes [0x100, 0x200).
    if (start < 0x100 && mtrr_state.fixed_present && (mtrr_state.enabled & 3) == 3) {
      pr_warn("WARNING: BIOS bug: VAR MTRR %d contains strange UC entry under 1M, check with your system vendor!\n",
              i);
      if (end <= 0x100) continue;
      start = 0x100;
    }
    subtract_range(l, TRIM_MAX_RANGES, start, end);
  }
  // Subtraction does not update n; the gap walk needs this fresh count and ascending order.
  n = range_list_clean_sort(l, TRIM_MAX_RANGES);

  u64 total = 0;
  if (n && l[0].start) total += trim_pages(0, l[0].start);
  // Ranges [0, 0xc0000) and [0x100000, 0x140000) give the gap [0xc0000, 0x100000). Only RAM in it
  // is to be retyped, so a device hole there costs nothing.
  for (int i = 1; i < n; i++) total += trim_pages(l[i - 1].end, l[i].start);
  if (n && l[n - 1].end < end_pfn) total += trim_pages(l[n - 1].end, end_pfn);
  if (!total) return 0;
  pr_warn("WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing %lluMB of RAM.\n",
          (unsigned long long)(total >> 20));
  WARN_ON(1);
  pr_info("update e820 for mtrr\n");
  e820__sanitize_and_print();
  return 1;
}
