// Bisection search over a sorted array.
#pragma once

#include "nolvo/compiler.h"

typedef int (*cmp_func_t)(const void *a, const void *b);

extern "C" {
// The address of an element of the `num` elements of `size` bytes at `base`
// for which cmp(key, element) is 0, or null.  `base` must be sorted in the
// order cmp defines; with several equal elements any one may be returned.
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);
}
