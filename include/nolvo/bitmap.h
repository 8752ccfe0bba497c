// Bitmaps: arrays of 32-bit words holding sets of small integers.
//
// A bitmap of n bits takes BITS_TO_LONGS(n) words; bit i lives in bit
// (i % 32) of word i / 32.  The bits above n in the last word ("tail bits")
// never change a result, but the whole-word operations copy or compute them.
// No operation reads or writes a word beyond word (n - 1) / 32.
#pragma once

#include "nolvo/bitops.h"
#include "nolvo/string.h"

typedef unsigned int gfp_t;
struct device;

#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

// Mask of the bits from `start` upward within its word, and of the bits of
// the last word that belong to an n-bit map.
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))

// ---------------------------------------------------------------------------
// Word-wise operations (bitmap.cpp).

bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                  unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                 unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                  unsigned int nbits);
bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                     unsigned int nbits);
void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_,
                      const unsigned long *mask, unsigned int nbits);
bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits);
bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits);
bool bitmap_union_equals(const unsigned long *x, const unsigned long *y, const unsigned long *z,
                         unsigned int nbits);
unsigned int __bitmap_weight(const unsigned long *map, unsigned int nbits);
void __bitmap_set(unsigned long *map, unsigned int start, int len);
void __bitmap_clear(unsigned long *map, unsigned int start, int len);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                          unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                         unsigned int nbits);
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first,
                unsigned int cut, unsigned int nbits);

// ---------------------------------------------------------------------------
// Free areas and power-of-two regions.

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask,
                                             unsigned long align_offset);
int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order);
int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order);
void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order);

static inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
                                                       unsigned long start, unsigned int nr,
                                                       unsigned long align_mask) {
  return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

// ---------------------------------------------------------------------------
// Allocation from the general allocator; the managed forms free the bitmap
// when the device goes away.

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags);
unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags);
void bitmap_free(const unsigned long *bitmap);
#if __has_include("nolvo/device.h")
unsigned long *devm_bitmap_alloc(struct device *dev, unsigned int nbits, gfp_t flags);
unsigned long *devm_bitmap_zalloc(struct device *dev, unsigned int nbits, gfp_t flags);
#endif

// ---------------------------------------------------------------------------
// Text forms: hexadecimal mask ("00000001,ffff0000") and list ("0-3,8,16-31:2/4").

int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp, int nmaskbits);
int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);
// The same for text in a user buffer: ulen bytes are copied into a
// terminated kernel buffer first (-EFAULT if they cannot be read).
#include "nolvo/uaccess.h"
int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
                      int nmaskbits);
int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
                          int nmaskbits);
// Formats the map as "%*pbl\n" (list) or "%*pb\n" (mask) into `buf`, which
// lies in a page; never writes past the end of that page.
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits);

// ---------------------------------------------------------------------------
// Inline forms that take the length in bits.

static inline void bitmap_zero(unsigned long *dst, unsigned int nbits) {
  memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
static inline void bitmap_fill(unsigned long *dst, unsigned int nbits) {
  memset(dst, 0xff, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits) {
  memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

static inline bool bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                              unsigned int nbits) {
  return __bitmap_and(dst, a, b, nbits);
}
static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                             unsigned int nbits) {
  __bitmap_or(dst, a, b, nbits);
}
static inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                              unsigned int nbits) {
  __bitmap_xor(dst, a, b, nbits);
}
static inline bool bitmap_andnot(unsigned long *dst, const unsigned long *a,
                                 const unsigned long *b, unsigned int nbits) {
  return __bitmap_andnot(dst, a, b, nbits);
}
static inline void bitmap_complement(unsigned long *dst, const unsigned long *src,
                                     unsigned int nbits) {
  __bitmap_complement(dst, src, nbits);
}
static inline void bitmap_replace(unsigned long *dst, const unsigned long *old,
                                  const unsigned long *new_, const unsigned long *mask,
                                  unsigned int nbits) {
  __bitmap_replace(dst, old, new_, mask, nbits);
}
static inline bool bitmap_equal(const unsigned long *a, const unsigned long *b,
                                unsigned int nbits) {
  return __bitmap_equal(a, b, nbits);
}
static inline bool bitmap_intersects(const unsigned long *a, const unsigned long *b,
                                     unsigned int nbits) {
  return __bitmap_intersects(a, b, nbits);
}
static inline bool bitmap_subset(const unsigned long *a, const unsigned long *b,
                                 unsigned int nbits) {
  return __bitmap_subset(a, b, nbits);
}
static inline bool bitmap_empty(const unsigned long *src, unsigned int nbits) {
  return find_first_bit(src, nbits) == nbits;
}
static inline bool bitmap_full(const unsigned long *src, unsigned int nbits) {
  return find_first_zero_bit(src, nbits) == nbits;
}
static inline unsigned int bitmap_weight(const unsigned long *src, unsigned int nbits) {
  return __bitmap_weight(src, nbits);
}
static inline void bitmap_set(unsigned long *map, unsigned int start, unsigned int nbits) {
  __bitmap_set(map, start, (int)nbits);
}
static inline void bitmap_clear(unsigned long *map, unsigned int start, unsigned int nbits) {
  __bitmap_clear(map, start, (int)nbits);
}
static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src,
                                      unsigned int shift, unsigned int nbits) {
  __bitmap_shift_right(dst, src, shift, nbits);
}
static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src,
                                     unsigned int shift, unsigned int nbits) {
  __bitmap_shift_left(dst, src, shift, nbits);
}

// The 8-bit group of `map` that starts at bit `start` (a multiple of 8).
static inline unsigned long bitmap_get_value8(const unsigned long *map, unsigned long start) {
  return (map[BIT_WORD(start)] >> (start % BITS_PER_LONG)) & 0xff;
}
