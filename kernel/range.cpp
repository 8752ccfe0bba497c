// Range lists.
#include "nolvo/printk.h"
#include "nolvo/range.h"
#include "nolvo/sort.h"

// Keeps half-open [start, end) ranges in a caller-owned array where an end of zero marks a free
// slot. Adding appends at the caller's count and returns the new one, while subtracting scans the
// whole capacity and may leave holes or fill free slots. Clean-and-sort then packs the array and
// returns the count to use for further adds.
static bool range_empty(const struct range_entry *r) { return !r->end; }

int range_list_add(struct range_entry *list, int capacity, int used, u64 start, u64 end) {
  if (start >= end || used >= capacity) return used;
  list[used].start = start;
  list[used].end = end;
  return used + 1;
}

int range_list_add_merge(struct range_entry *list, int capacity, int used, u64 start, u64 end) {
  if (start >= end) return used;
  for (int i = 0; i < used; i++) {
    if (range_empty(&list[i])) continue;
    // Equal bounds mean touching: adding [20, 30) to [10, 20) gives lo = hi = 20, so they merge
    // into [10, 30).
    u64 lo = list[i].start > start ? list[i].start : start;
    u64 hi = list[i].end < end ? list[i].end : end;
    if (lo > hi) continue;  // neither overlapping nor touching
    if (list[i].start < start) start = list[i].start;
    if (list[i].end > end) end = list[i].end;
    for (int j = i; j + 1 < used; j++) list[j] = list[j + 1];
    list[used - 1].start = list[used - 1].end = 0;
    used--;
    // The shift moved an unchecked entry into slot i, so visit it again.
    i--;
  }
  return range_list_add(list, capacity, used, start, end);
}

void subtract_range(struct range_entry *list, int capacity, u64 start, u64 end) {
  if (start >= end) return;
  for (int j = 0; j < capacity; j++) {
    struct range_entry *r = &list[j];
    if (range_empty(r)) continue;
    if (start <= r->start && end >= r->end) {
      r->start = r->end = 0;
    } else if (start <= r->start && end > r->start) {
      r->start = end;
    } else if (start < r->end && end >= r->end) {
      r->end = start;
    } else if (start > r->start && end < r->end) {
      // A hole splits the entry: [10, 40) minus [20, 30) keeps [10, 20) here and puts [30, 40) in
      // a free slot, copying r->end before it is overwritten.
      int i = 0;
      while (i < capacity && !range_empty(&list[i])) i++;
      if (i < capacity) {
        list[i].start = end;
        list[i].end = r->end;
      } else {
        printk(KERN_ERR "%s: run out of slot in ranges\n", "subtract_range");
      }
      r->end = start;
    }
  }
}

// Compares instead of subtracting, since a u64 difference may not fit an int.
int range_list_compare(const void *a, const void *b) {
  const struct range_entry *x = (const struct range_entry *)a, *y = (const struct range_entry *)b;
  if (x->start < y->start) return -1;
  return x->start > y->start ? 1 : 0;
}

void range_list_sort(struct range_entry *list, int count) {
  sort(list, (size_t)count, sizeof(*list), range_list_compare, nullptr);
}

int range_list_clean_sort(struct range_entry *list, int capacity) {
  int k = capacity - 1;
  for (int i = 0; i < capacity && i < k; i++) {
    if (!range_empty(&list[i])) continue;
    while (k > i && range_empty(&list[k])) k--;
    if (k == i) break;
    list[i] = list[k];
    list[k].start = list[k].end = 0;
    k--;
  }
  int count = 0;
  while (count < capacity && !range_empty(&list[count])) count++;
  range_list_sort(list, count);
  return count;
}
