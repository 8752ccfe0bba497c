// Single-bit operations on word arrays, bit scans and population counts.
//
// Bit n of an array of words lives in bit (n % 32) of word n / 32.  The
// plain forms (set_bit, clear_bit, ...) are atomic against interrupts on
// this uniprocessor machine: each is one read-modify-write instruction
// (without a bus-lock prefix, which one CPU does not need).  The forms with
// two leading underscores are ordinary C and may be reordered or split.
#pragma once

#include "nolvo/compiler.h"

#define BITS_PER_BYTE 8
#define BITS_PER_LONG 32
#define BITS_PER_LONG_LONG 64
#define BITS_PER_TYPE(type) (sizeof(type) * BITS_PER_BYTE)
#define BITS_TO_LONGS(nr) DIV_ROUND_UP(nr, BITS_PER_TYPE(long))
#define BITS_TO_U32(nr) DIV_ROUND_UP(nr, BITS_PER_TYPE(u32))
#define BITS_TO_BYTES(nr) DIV_ROUND_UP(nr, BITS_PER_BYTE)

#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)

// Bits l to h (inclusive) set, h >= l.
#define GENMASK(h, l) (((~0UL) - (1UL << (l)) + 1) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
#define GENMASK_ULL(h, l) \
  (((~0ULL) - (1ULL << (l)) + 1) & (~0ULL >> (BITS_PER_LONG_LONG - 1 - (h))))

static_assert(sizeof(unsigned long) * 8 == BITS_PER_LONG, "bitmaps use 32-bit words");

// ---------------------------------------------------------------------------
// Single-instruction bit updates.  The memory operand is the word that holds
// the bit, so the instruction never touches a word outside the bitmap.

static __always_inline void set_bit(unsigned int nr, volatile unsigned long *addr) {
  __asm__ __volatile__("orl %1, %0"
                       : "+m"(addr[BIT_WORD(nr)])
                       : "ir"(BIT_MASK(nr))
                       : "memory");
}

static __always_inline void clear_bit(unsigned int nr, volatile unsigned long *addr) {
  __asm__ __volatile__("andl %1, %0"
                       : "+m"(addr[BIT_WORD(nr)])
                       : "ir"(~BIT_MASK(nr))
                       : "memory");
}

static __always_inline void change_bit(unsigned int nr, volatile unsigned long *addr) {
  __asm__ __volatile__("xorl %1, %0"
                       : "+m"(addr[BIT_WORD(nr)])
                       : "ir"(BIT_MASK(nr))
                       : "memory");
}

// The test-and-update forms use BTS/BTR/BTC on the word holding the bit, with
// the bit number reduced to that word, and read the old bit from the carry flag.
static __always_inline bool test_and_set_bit(unsigned int nr, volatile unsigned long *addr) {
  bool old;
  __asm__ __volatile__("btsl %2, %0"
                       : "+m"(addr[BIT_WORD(nr)]), "=@ccc"(old)
                       : "Ir"(nr % BITS_PER_LONG)
                       : "memory");
  return old;
}

static __always_inline bool test_and_clear_bit(unsigned int nr, volatile unsigned long *addr) {
  bool old;
  __asm__ __volatile__("btrl %2, %0"
                       : "+m"(addr[BIT_WORD(nr)]), "=@ccc"(old)
                       : "Ir"(nr % BITS_PER_LONG)
                       : "memory");
  return old;
}

static __always_inline bool test_and_change_bit(unsigned int nr, volatile unsigned long *addr) {
  bool old;
  __asm__ __volatile__("btcl %2, %0"
                       : "+m"(addr[BIT_WORD(nr)]), "=@ccc"(old)
                       : "Ir"(nr % BITS_PER_LONG)
                       : "memory");
  return old;
}

// Plain (non-atomic) forms.
static __always_inline void __set_bit(unsigned int nr, unsigned long *addr) {
  addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}
static __always_inline void __clear_bit(unsigned int nr, unsigned long *addr) {
  addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}
static __always_inline void __change_bit(unsigned int nr, unsigned long *addr) {
  addr[BIT_WORD(nr)] ^= BIT_MASK(nr);
}
static __always_inline bool __test_and_set_bit(unsigned int nr, unsigned long *addr) {
  unsigned long mask = BIT_MASK(nr), old = addr[BIT_WORD(nr)];
  addr[BIT_WORD(nr)] = old | mask;
  return (old & mask) != 0;
}
static __always_inline bool __test_and_clear_bit(unsigned int nr, unsigned long *addr) {
  unsigned long mask = BIT_MASK(nr), old = addr[BIT_WORD(nr)];
  addr[BIT_WORD(nr)] = old & ~mask;
  return (old & mask) != 0;
}
static __always_inline bool __test_and_change_bit(unsigned int nr, unsigned long *addr) {
  unsigned long mask = BIT_MASK(nr), old = addr[BIT_WORD(nr)];
  addr[BIT_WORD(nr)] = old ^ mask;
  return (old & mask) != 0;
}

static __always_inline bool test_bit(unsigned int nr, const volatile unsigned long *addr) {
  return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

// Assign a bit from a condition.
static __always_inline void assign_bit(unsigned int nr, volatile unsigned long *addr, bool value) {
  if (value)
    set_bit(nr, addr);
  else
    clear_bit(nr, addr);
}
static __always_inline void __assign_bit(unsigned int nr, unsigned long *addr, bool value) {
  if (value)
    __set_bit(nr, addr);
  else
    __clear_bit(nr, addr);
}

// ---------------------------------------------------------------------------
// Bit scans.  The compiler's builtins compile to BSF/BSR on this target.

// Index of the lowest set bit; undefined for 0 (callers test first).
static __always_inline constexpr unsigned long __ffs(unsigned long word) {
  return (unsigned long)__builtin_ctzl(word);
}
// Index of the highest set bit; undefined for 0.
static __always_inline constexpr unsigned long __fls(unsigned long word) {
  return BITS_PER_LONG - 1 - (unsigned long)__builtin_clzl(word);
}
// Index of the lowest clear bit; undefined for ~0.
static __always_inline constexpr unsigned long ffz(unsigned long word) { return __ffs(~word); }

// One-based forms: 0 when no bit is set, else index + 1.
static __always_inline constexpr int ffs(int x) { return x ? __builtin_ctz((unsigned)x) + 1 : 0; }
static __always_inline constexpr int fls(unsigned int x) {
  return x ? BITS_PER_LONG - __builtin_clz(x) : 0;
}
static __always_inline constexpr int fls64(u64 x) {
  u32 h = (u32)(x >> 32);
  return h ? fls(h) + 32 : fls((u32)x);
}
static __always_inline constexpr unsigned int __ffs64(u64 x) {
  return (u32)x ? (unsigned int)__ffs((u32)x) : (unsigned int)__ffs((u32)(x >> 32)) + 32;
}

// ---------------------------------------------------------------------------
// Population counts, done in registers without a table or a helper call.

static __always_inline constexpr unsigned int hweight32(u32 w) {
  w = w - ((w >> 1) & 0x55555555u);
  w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
  w = (w + (w >> 4)) & 0x0f0f0f0fu;
  return (w * 0x01010101u) >> 24;
}
static __always_inline constexpr unsigned int hweight16(u16 w) { return hweight32(w); }
static __always_inline constexpr unsigned int hweight8(u8 w) { return hweight32(w); }
static __always_inline constexpr unsigned int hweight64(u64 w) {
  return hweight32((u32)w) + hweight32((u32)(w >> 32));
}
static __always_inline constexpr unsigned long hweight_long(unsigned long w) {
  return hweight32((u32)w);
}

// ---------------------------------------------------------------------------
// Rotations.

static __always_inline constexpr u32 rol32(u32 word, unsigned int shift) {
  return (word << (shift & 31)) | (word >> ((-shift) & 31));
}
static __always_inline constexpr u32 ror32(u32 word, unsigned int shift) {
  return (word >> (shift & 31)) | (word << ((-shift) & 31));
}
static __always_inline constexpr u16 rol16(u16 word, unsigned int shift) {
  return (u16)((word << (shift & 15)) | (word >> ((-shift) & 15)));
}
static __always_inline constexpr u16 ror16(u16 word, unsigned int shift) {
  return (u16)((word >> (shift & 15)) | (word << ((-shift) & 15)));
}
static __always_inline constexpr u8 rol8(u8 word, unsigned int shift) {
  return (u8)((word << (shift & 7)) | (word >> ((-shift) & 7)));
}
static __always_inline constexpr u8 ror8(u8 word, unsigned int shift) {
  return (u8)((word >> (shift & 7)) | (word << ((-shift) & 7)));
}
static __always_inline constexpr u64 rol64(u64 word, unsigned int shift) {
  return (word << (shift & 63)) | (word >> ((-shift) & 63));
}
static __always_inline constexpr u64 ror64(u64 word, unsigned int shift) {
  return (word >> (shift & 63)) | (word << ((-shift) & 63));
}

// Sign-extend the value whose sign bit is bit `index`.
static __always_inline constexpr s32 sign_extend32(u32 value, int index) {
  u8 shift = (u8)(31 - index);
  return (s32)(value << shift) >> shift;
}
static __always_inline constexpr s64 sign_extend64(u64 value, int index) {
  u8 shift = (u8)(63 - index);
  return (s64)(value << shift) >> shift;
}

// Bits needed to hold `count` distinct values (order of the next power of two).
static __always_inline constexpr int get_count_order(unsigned int count) {
  if (count == 0) return -1;
  return fls(count - 1);
}

// ---------------------------------------------------------------------------
// Searches (find_bit.cpp).  Each returns `size` when nothing is found.

unsigned long find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset);
unsigned long find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
                                unsigned long size, unsigned long offset);
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr,
                               unsigned long size, unsigned long offset);

#define for_each_set_bit(bit, addr, size)                                  \
  for ((bit) = find_first_bit((addr), (size)); (bit) < (size);             \
       (bit) = find_next_bit((addr), (size), (bit) + 1))

#define for_each_set_bit_from(bit, addr, size)                             \
  for ((bit) = find_next_bit((addr), (size), (bit)); (bit) < (size);       \
       (bit) = find_next_bit((addr), (size), (bit) + 1))

#define for_each_clear_bit(bit, addr, size)                                \
  for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size);        \
       (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

#define for_each_clear_bit_from(bit, addr, size)                           \
  for ((bit) = find_next_zero_bit((addr), (size), (bit)); (bit) < (size);  \
       (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

#define for_each_set_clump8(start, clump, bits, size)                      \
  for ((start) = find_next_clump8(&(clump), (bits), (size), 0);            \
       (start) < (size);                                                   \
       (start) = find_next_clump8(&(clump), (bits), (size), (start) + 8))
