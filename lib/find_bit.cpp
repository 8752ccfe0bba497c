// Searches for set and clear bits in bitmaps.
//
// Each search reads one word at a time, masks off the bits before the
// starting position in the first word and the tail bits above `size` (by
// clamping the result), and returns `size` when nothing is found.  A start
// at or past `size` returns `size` without reading the map.

#include "nolvo/bitops.h"
#include "nolvo/bitmap.h"

namespace {

// The common walk of the next-bit searches: word k of the map is
// fetch(k); `invert` turns a search for clear bits into one for set bits.
template <typename Fetch>
__always_inline unsigned long find_next(Fetch fetch, unsigned long size, unsigned long start,
                                        unsigned long invert) {
  if (start >= size) return size;

  unsigned long word = (fetch(start / BITS_PER_LONG) ^ invert) & BITMAP_FIRST_WORD_MASK(start);
  start = ALIGN_DOWN(start, BITS_PER_LONG);
  while (!word) {
    start += BITS_PER_LONG;
    if (start >= size) return size;
    word = fetch(start / BITS_PER_LONG) ^ invert;
  }
  unsigned long bit = start + __ffs(word);
  return bit < size ? bit : size;
}

template <typename Fetch>
__always_inline unsigned long find_first(Fetch fetch, unsigned long size) {
  for (unsigned long idx = 0; idx * BITS_PER_LONG < size; idx++) {
    unsigned long word = fetch(idx);
    if (word) {
      unsigned long bit = idx * BITS_PER_LONG + __ffs(word);
      return bit < size ? bit : size;
    }
  }
  return size;
}

} // namespace

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset) {
  return find_next([addr](unsigned long k) { return addr[k]; }, size, offset, 0UL);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset) {
  return find_next([addr](unsigned long k) { return addr[k]; }, size, offset, ~0UL);
}

unsigned long find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
                                unsigned long size, unsigned long offset) {
  return find_next([addr1, addr2](unsigned long k) { return addr1[k] & addr2[k]; }, size, offset,
                   0UL);
}

unsigned long find_first_bit(const unsigned long *addr, unsigned long size) {
  return find_first([addr](unsigned long k) { return addr[k]; }, size);
}

unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size) {
  return find_first([addr](unsigned long k) { return ~addr[k]; }, size);
}

// Walks down from the last word, whose tail bits are masked off.
unsigned long find_last_bit(const unsigned long *addr, unsigned long size) {
  if (!size) return size;
  unsigned long idx = (size - 1) / BITS_PER_LONG;
  unsigned long mask = BITMAP_LAST_WORD_MASK(size);
  for (;;) {
    unsigned long word = addr[idx] & mask;
    if (word) return idx * BITS_PER_LONG + __fls(word);
    if (idx == 0) return size;
    idx--;
    mask = ~0UL;
  }
}

// The next set bit at or after `offset`, rounded down to a multiple of 8;
// the byte of the map starting there goes to *clump.
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr,
                               unsigned long size, unsigned long offset) {
  offset = find_next_bit(addr, size, offset);
  if (offset == size) return size;
  offset = ALIGN_DOWN(offset, 8);
  *clump = bitmap_get_value8(addr, offset);
  return offset;
}
