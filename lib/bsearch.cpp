// Bisection search over a sorted array.

#include "nolvo/bsearch.h"

extern "C" void *bsearch(const void *key, const void *base, size_t num, size_t size,
                         cmp_func_t cmp) {
  const char *pivot;
  const char *lo = (const char *)base;

  // Each round halves the candidates: past the middle element when the key
  // is greater, before it otherwise.
  while (num > 0) {
    pivot = lo + (num >> 1) * size;
    int result = cmp(key, pivot);
    if (result == 0) return (void *)pivot;
    if (result > 0) {
      lo = pivot + size;
      num--;
    }
    num >>= 1;
  }
  return nullptr;
}
