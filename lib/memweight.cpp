// Population count of a memory area.
#include "nolvo/bitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/limits.h"
#include "nolvo/string.h"

size_t memweight(const void *ptr, size_t bytes) {
  size_t ret = 0;
  const u8 *p = (const u8 *)ptr;
  // Bytes one at a time up to a word boundary, whole words, the tail.
  for (; bytes && ((unsigned long)p % sizeof(long)); bytes--, p++) ret += hweight8(*p);
  size_t words = bytes / sizeof(long);
  if (words) {
    BUG_ON(words >= INT_MAX / BITS_PER_LONG);
    ret += bitmap_weight((const unsigned long *)p, (unsigned int)(words * BITS_PER_LONG));
    bytes -= words * sizeof(long);
    p += words * sizeof(long);
  }
  for (; bytes; bytes--, p++) ret += hweight8(*p);
  return ret;
}
