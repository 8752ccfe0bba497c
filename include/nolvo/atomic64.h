// 64-bit atomic values on a processor without 64-bit registers.
//
// Every access is one 8-byte compare-and-exchange (CMPXCHG8B) on the value,
// made by an out-of-line routine reached from a single call in an inline
// sequence.  The machine has one processor, so the instructions carry no
// bus-lock prefix: one instruction is atomic against interrupts.
//
// Register convention of the routines (all of them):
//   %esi          address of the atomic64_t
//   %ecx:%ebx     64-bit operand of set and xchg (high:low)
//   %edx:%eax     64-bit operand of add_return, sub_return and add_unless,
//                 and the 64-bit result of the routines that return a value
//   %ecx:%ebx     forbidden value of add_unless
//   %eax          truth result of add_unless and inc_not_zero
// A routine changes no register other than its result and the ones listed as
// destroyed below (set destroys %eax and %edx; add_unless and inc_not_zero
// destroy %edx); the flags are always destroyed.
#pragma once

#include "nolvo/compiler.h"

struct atomic64_t {
  alignas(8) s64 counter;
};
static_assert(sizeof(atomic64_t) == 8 && alignof(atomic64_t) == 8);

#define ATOMIC64_INIT(i) {(i)}

extern "C" {
// The out-of-line routines; callable only with the register convention above.
void atomic64_read_cx8(void);
void atomic64_set_cx8(void);
void atomic64_xchg_cx8(void);
void atomic64_add_return_cx8(void);
void atomic64_sub_return_cx8(void);
void atomic64_inc_return_cx8(void);
void atomic64_dec_return_cx8(void);
void atomic64_dec_if_positive_cx8(void);
void atomic64_add_unless_cx8(void);
void atomic64_inc_not_zero_cx8(void);
}

static __always_inline s64 atomic64_read(const atomic64_t *v) {
  s64 r;
  __asm__ __volatile__("call atomic64_read_cx8" : "=A"(r) : "S"(v), "m"(v->counter) : "cc");
  return r;
}

static __always_inline void atomic64_set(atomic64_t *v, s64 i) {
  __asm__ __volatile__("call atomic64_set_cx8"
                       : "+m"(v->counter)
                       : "S"(v), "b"((u32)i), "c"((u32)((u64)i >> 32))
                       : "eax", "edx", "cc", "memory");
}

static __always_inline s64 atomic64_xchg(atomic64_t *v, s64 i) {
  s64 r;
  __asm__ __volatile__("call atomic64_xchg_cx8"
                       : "=A"(r), "+m"(v->counter)
                       : "S"(v), "b"((u32)i), "c"((u32)((u64)i >> 32))
                       : "cc", "memory");
  return r;
}

static __always_inline s64 atomic64_add_return(s64 i, atomic64_t *v) {
  __asm__ __volatile__("call atomic64_add_return_cx8"
                       : "+A"(i), "+m"(v->counter)
                       : "S"(v)
                       : "cc", "memory");
  return i;
}

static __always_inline s64 atomic64_sub_return(s64 i, atomic64_t *v) {
  __asm__ __volatile__("call atomic64_sub_return_cx8"
                       : "+A"(i), "+m"(v->counter)
                       : "S"(v)
                       : "cc", "memory");
  return i;
}

static __always_inline s64 atomic64_inc_return(atomic64_t *v) {
  s64 r;
  __asm__ __volatile__("call atomic64_inc_return_cx8"
                       : "=A"(r), "+m"(v->counter)
                       : "S"(v)
                       : "cc", "memory");
  return r;
}

static __always_inline s64 atomic64_dec_return(atomic64_t *v) {
  s64 r;
  __asm__ __volatile__("call atomic64_dec_return_cx8"
                       : "=A"(r), "+m"(v->counter)
                       : "S"(v)
                       : "cc", "memory");
  return r;
}

static __always_inline void atomic64_add(s64 i, atomic64_t *v) { (void)atomic64_add_return(i, v); }
static __always_inline void atomic64_sub(s64 i, atomic64_t *v) { (void)atomic64_sub_return(i, v); }
static __always_inline void atomic64_inc(atomic64_t *v) { (void)atomic64_inc_return(v); }
static __always_inline void atomic64_dec(atomic64_t *v) { (void)atomic64_dec_return(v); }

// Decrements when the result stays non-negative.  Returns the value minus 1;
// a negative result means nothing was stored.
static __always_inline s64 atomic64_dec_if_positive(atomic64_t *v) {
  s64 r;
  __asm__ __volatile__("call atomic64_dec_if_positive_cx8"
                       : "=A"(r), "+m"(v->counter)
                       : "S"(v)
                       : "cc", "memory");
  return r;
}

// Adds `a` unless the value is `u`.  True when it added.
static __always_inline bool atomic64_add_unless(atomic64_t *v, s64 a, s64 u) {
  u32 ok;
  __asm__ __volatile__("call atomic64_add_unless_cx8"
                       : "+A"(a), "+m"(v->counter)
                       : "S"(v), "b"((u32)u), "c"((u32)((u64)u >> 32))
                       : "cc", "memory");
  ok = (u32)a;
  return ok != 0;
}

// Increments unless the value is 0.  True when it incremented.
static __always_inline bool atomic64_inc_not_zero(atomic64_t *v) {
  u32 ok;
  __asm__ __volatile__("call atomic64_inc_not_zero_cx8"
                       : "=a"(ok), "+m"(v->counter)
                       : "S"(v)
                       : "edx", "cc", "memory");
  return ok != 0;
}
