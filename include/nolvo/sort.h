// In-place array sort (heapsort) and stable linked-list merge sort.
//
// Comparison functions return a negative number, zero or a positive number
// when the first element goes before, is equal to, or goes after the second.
// Neither sort allocates memory or recurses.
#pragma once

#include "nolvo/compiler.h"

typedef int (*cmp_func_t)(const void *a, const void *b);
typedef int (*cmp_r_func_t)(const void *a, const void *b, const void *priv);
typedef void (*swap_func_t)(void *a, void *b, int size);

// Sorts `num` elements of `size` bytes at `base` into ascending order.  Not
// stable.  With a null `swap` the elements are exchanged in 8-byte steps when
// `size` is a multiple of 8, in 32-bit words when it is a multiple of 4, and
// byte by byte otherwise; the base need not be aligned.  O(n log n) in the
// worst case.
void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp, swap_func_t swap,
            const void *priv);
void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);

struct list_head;
typedef int (*list_cmp_func_t)(void *priv, const struct list_head *a, const struct list_head *b);

// Sorts the circular list at `head` stably: elements that compare equal keep
// their order.  On long runs of already ordered input, cmp(priv, x, x) is
// also called every 256 elements so that the comparison routine can let the
// scheduler in.
void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);
