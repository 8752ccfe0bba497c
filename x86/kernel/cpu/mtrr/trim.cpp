// Trimming of RAM that no write-back MTRR covers: such memory would run
// uncached, so the firmware memory map gives it up as reserved.
#include "nolvo/kernel.h"
#include "nolvo/setup.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/mtrr.h"
#include "nolvo/x86/processor.h"

static bool disable_mtrr_trim;

static int __init disable_mtrr_trim_setup(char *) {
  disable_mtrr_trim = true;
  return 0;
}
early_param("disable_mtrr_trim", disable_mtrr_trim_setup);

// Page ranges [start, end), kept sorted and merged.
struct page_range {
  u64 start, end;
};
#define TRIM_MAX_RANGES 256

struct range_list {
  struct page_range r[TRIM_MAX_RANGES];
  unsigned int n;
};

// Adds a range, merging it with every range it touches.
static void range_add_merge(struct range_list *l, u64 start, u64 end) {
  if (start >= end) return;
  for (unsigned int i = 0; i < l->n;) {
    if (l->r[i].end < start || l->r[i].start > end) {
      i++;
      continue;
    }
    start = min(start, l->r[i].start);
    end = max(end, l->r[i].end);
    l->r[i] = l->r[--l->n];
  }
  if (l->n < TRIM_MAX_RANGES) l->r[l->n++] = {start, end};
}

static void range_subtract(struct range_list *l, u64 start, u64 end) {
  if (start >= end) return;
  for (unsigned int i = 0; i < l->n; i++) {
    struct page_range *p = &l->r[i];
    if (p->end <= start || p->start >= end) continue;
    if (start <= p->start && end >= p->end) {
      p->start = p->end = 0;
    } else if (start <= p->start) {
      p->start = end;
    } else if (end >= p->end) {
      p->end = start;
    } else {
      // The hole splits the range in two.
      u64 tail = p->end;
      p->end = start;
      if (l->n < TRIM_MAX_RANGES) l->r[l->n++] = {end, tail};
    }
  }
}

// Drops empty ranges and sorts the rest by start.
static void range_clean_sort(struct range_list *l) {
  unsigned int k = 0;
  for (unsigned int i = 0; i < l->n; i++)
    if (l->r[i].start < l->r[i].end) l->r[k++] = l->r[i];
  l->n = k;
  for (unsigned int i = 1; i < l->n; i++)
    for (unsigned int j = i; j && l->r[j - 1].start > l->r[j].start; j--) {
      struct page_range tmp = l->r[j];
      l->r[j] = l->r[j - 1];
      l->r[j - 1] = tmp;
    }
}

static u64 trim_pages(u64 start_pfn, u64 limit_pfn) {
  if (start_pfn >= limit_pfn) return 0;
  return e820__retype_range(start_pfn << 12, (limit_pfn - start_pfn) << 12, E820_TYPE_RAM, E820_TYPE_RESERVED);
}

static struct range_list trim_ranges;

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
    if (type < MTRR_NUM_TYPES) num[type]++;
    if (type == MTRR_TYPE_WRBACK && (u64)base + size > highest_pfn) highest_pfn = (u64)base + size;
  }
  if (!highest_pfn) {
    pr_info("CPU MTRRs all blank - virtualized system.\n");
    return 0;
  }
  if (!num[MTRR_TYPE_WRBACK] ||
      num[MTRR_TYPE_WRBACK] + num[MTRR_TYPE_UNCACHABLE] != mtrr_variable_count - num[MTRR_NUM_TYPES])
    return 0;

  struct range_list *l = &trim_ranges;
  l->n = 0;
  if (mtrr_amd_top2) range_add_merge(l, 1ULL << 20, mtrr_amd_top2 >> 12);
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    unsigned long base, size;
    u8 type;
    mtrr_backend->get_range(i, &base, &size, &type);
    if (size && type == MTRR_TYPE_WRBACK) range_add_merge(l, base, (u64)base + size);
  }
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    unsigned long base, size;
    u8 type;
    mtrr_backend->get_range(i, &base, &size, &type);
    if (!size || (type != MTRR_TYPE_UNCACHABLE && type != MTRR_TYPE_WRPROT)) continue;
    u64 start = base, end = (u64)base + size;
    if (start < 0x100 && mtrr_state.fixed_present && (mtrr_state.enabled & 3) == 3) {
      pr_warn("WARNING: BIOS bug: VAR MTRR %d contains strange UC entry under 1M, check with your system vendor!\n",
              i);
      if (end <= 0x100) continue;
      start = 0x100;
    }
    range_subtract(l, start, end);
  }
  range_clean_sort(l);

  u64 total = 0;
  if (l->n && l->r[0].start) total += trim_pages(0, l->r[0].start);
  for (unsigned int i = 1; i < l->n; i++) total += trim_pages(l->r[i - 1].end, l->r[i].start);
  if (l->n && l->r[l->n - 1].end < end_pfn) total += trim_pages(l->r[l->n - 1].end, end_pfn);
  if (!total) return 0;
  pr_warn("WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing %lluMB of RAM.\n",
          (unsigned long long)(total >> 20));
  WARN_ON(1);
  pr_info("update e820 for mtrr\n");
  e820__sanitize_and_print();
  return 1;
}
