// Range lists: arrays of half-open 64-bit ranges [start, end) with
// add-and-merge, subtract, compaction and sorting.  An entry with end 0 is
// empty; callers pass the array's capacity and, where it matters, the
// number of entries in use.
#pragma once

#include "nolvo/types.h"

struct range_entry {
  u64 start;
  u64 end;
};
static_assert(sizeof(struct range_entry) == 16);

// Append when start < end and there is room; the new count.
int range_list_add(struct range_entry *list, int capacity, int used, u64 start, u64 end);
// Merge with every entry it overlaps or touches, then append; the new count.
int range_list_add_merge(struct range_entry *list, int capacity, int used, u64 start, u64 end);
void subtract_range(struct range_entry *list, int capacity, u64 start, u64 end);
// Move the non-empty entries to the front and sort them; their count.
int range_list_clean_sort(struct range_entry *list, int capacity);
void range_list_sort(struct range_entry *list, int count);
int range_list_compare(const void *a, const void *b);
