// In-place heapsort with bottom-up sifting.
//
// All positions are byte offsets (index * size), which avoids multiplying
// and dividing by the element size in the inner loops.  The heap is a
// max-heap under the comparison, so the array ends in ascending order.

#include "nolvo/sort.h"

namespace {

// Word types for the built-in swaps: the base address need not be aligned,
// and the accesses must not be assumed to alias nothing else.
typedef u32 __attribute__((aligned(1), may_alias)) u32_unaligned;

enum class swap_kind { words64, words32, bytes, caller };

// Built-in swaps walk from the end of the element towards its start.
void swap_words_64(void *a, void *b, size_t n) {
  char *pa = (char *)a, *pb = (char *)b;
  do {
    n -= 8;
    // One 8-byte step, done as two 32-bit transfers.
    u32_unaligned *x = (u32_unaligned *)(pa + n), *y = (u32_unaligned *)(pb + n);
    u32 t0 = x[0], t1 = x[1];
    x[0] = y[0];
    x[1] = y[1];
    y[0] = t0;
    y[1] = t1;
  } while (n);
}

void swap_words_32(void *a, void *b, size_t n) {
  char *pa = (char *)a, *pb = (char *)b;
  do {
    n -= 4;
    u32_unaligned *x = (u32_unaligned *)(pa + n), *y = (u32_unaligned *)(pb + n);
    u32 t = *x;
    *x = *y;
    *y = t;
  } while (n);
}

void swap_bytes(void *a, void *b, size_t n) {
  char *pa = (char *)a, *pb = (char *)b;
  do {
    n--;
    char t = pa[n];
    pa[n] = pb[n];
    pb[n] = t;
  } while (n);
}

constexpr swap_kind builtin_swap_for(size_t size) {
  if (size % 8 == 0) return swap_kind::words64;
  if (size % 4 == 0) return swap_kind::words32;
  return swap_kind::bytes;
}

struct swapper {
  swap_kind kind;
  swap_func_t fn;
  size_t size;

  __always_inline void operator()(char *a, char *b) const {
    switch (kind) {
    case swap_kind::words64: swap_words_64(a, b, size); break;
    case swap_kind::words32: swap_words_32(a, b, size); break;
    case swap_kind::bytes: swap_bytes(a, b, size); break;
    case swap_kind::caller: fn(a, b, (int)size); break;
    }
  }
};

// Parent of the element at byte offset i.  For i = (2k + 1) * size or
// (2k + 2) * size the result is k * size; `lsb` (the lowest set bit of the
// size) tells the two apart without a division by the size: after taking
// one size off, the offset is an odd multiple of the size exactly when it
// has that bit set.
__always_inline size_t parent(size_t i, size_t lsb, size_t size) {
  i -= size;
  i -= size & -(i & lsb);
  return i / 2;
}

// Carries the two-argument comparison of sort() through sort_r's context.
struct plain_compare {
  cmp_func_t cmp;
};

int call_plain_compare(const void *a, const void *b, const void *priv) {
  return ((const plain_compare *)priv)->cmp(a, b);
}

} // namespace

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp, swap_func_t swap_func,
            const void *priv) {
  char *b0 = (char *)base;
  size_t n = num * size;          // end of the heap
  size_t a = (num / 2) * size;    // next element to sift while building
  const size_t lsb = size & -size;

  // Fewer than two elements, or empty elements: nothing to do.
  if (!a) return;

  const swapper do_swap = {swap_func ? swap_kind::caller : builtin_swap_for(size), swap_func,
                           size};

  for (;;) {
    size_t b, c, d;

    if (a) {
      a -= size;                  // building the heap
    } else {
      n -= size;                  // sorting: the maximum goes to the end
      if (!n) break;
      do_swap(b0, b0 + n);
    }

    // Sift down, bottom-up: follow the larger child to a leaf (ties go
    // left); a lone left child at the end is taken last.
    for (b = a; c = 2 * b + size, (d = c + size) < n;)
      b = cmp(b0 + c, b0 + d, priv) >= 0 ? c : d;
    if (d == n) b = c;

    // Back up the path to where the sifted element belongs.
    while (b != a && cmp(b0 + a, b0 + b, priv) >= 0) b = parent(b, lsb, size);

    // Rotate: the sifted element goes to b, each element on the path from a
    // to b moves one level up.
    c = b;
    while (b != a) {
      b = parent(b, lsb, size);
      do_swap(b0 + b, b0 + c);
    }
  }
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap_func) {
  const plain_compare wrapped = {cmp};
  sort_r(base, num, size, call_plain_compare, swap_func, &wrapped);
}
