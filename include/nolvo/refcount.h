// Saturating reference counts.
//
// A reference count is a signed 32-bit counter whose valid values are 1 to
// REFCOUNT_MAX; 0 means the object is being freed.  An operation that would
// overflow, count up from 0 or fall below 0 pins the counter at
// REFCOUNT_SATURATED instead and warns once per kind of misuse: the object
// then leaks rather than being freed while still in use.  The saturation
// value lies half-way into the negative range, so neither increments nor
// decrements bring it back into the valid range in practice.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/compiler.h"
#include "nolvo/limits.h"
#include "nolvo/spinlock.h"

struct refcount_t {
  atomic_t refs;
};
static_assert(sizeof(refcount_t) == 4);

#define REFCOUNT_INIT(n) {ATOMIC_INIT(n)}
#define REFCOUNT_MAX INT_MAX
#define REFCOUNT_SATURATED ((int)0xc0000000)

// The misuse kinds reported by refcount_warn_saturate.
enum refcount_saturation_type : int {
  REFCOUNT_ADD_NOT_ZERO_OVF = 0,  // increment-if-not-zero found a count at or above the maximum
  REFCOUNT_ADD_OVF = 1,           // increment or addition overflowed
  REFCOUNT_ADD_UAF = 2,           // increment or addition on 0
  REFCOUNT_SUB_UAF = 3,           // decrement-and-test underflowed
  REFCOUNT_DEC_LEAK = 4,          // a decrement that must not free reached 0
};

// Pins *r at REFCOUNT_SATURATED and warns, once per kind.
void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t) __cold;

static __always_inline void refcount_set(refcount_t *r, int n) { atomic_set(&r->refs, n); }
static __always_inline unsigned int refcount_read(const refcount_t *r) {
  return (unsigned int)atomic_read(&r->refs);
}

namespace refcount_detail {
// The counter's arithmetic wraps like the processor's, never as undefined
// signed overflow.
static __always_inline int wrap_add(int a, int b) { return (int)((unsigned int)a + (unsigned int)b); }
static __always_inline int wrap_sub(int a, int b) { return (int)((unsigned int)a - (unsigned int)b); }
// `old` was at or above the maximum (negative counts included), or old + i
// went negative.
static __always_inline bool add_overflowed(int old, int i) {
  return (unsigned int)old >= (unsigned int)REFCOUNT_MAX || wrap_add(old, i) < 0;
}
} // namespace refcount_detail

// Adds i unless the count is 0.  True when it added; *oldp (when given)
// receives the count found.
static __always_inline bool __refcount_add_not_zero(int i, refcount_t *r, int *oldp) {
  int old = atomic_read(&r->refs);
  do {
    if (!old) break;
  } while (!atomic_try_cmpxchg(&r->refs, &old, refcount_detail::wrap_add(old, i)));
  if (oldp) *oldp = old;
  if (unlikely(old && refcount_detail::add_overflowed(old, i)))
    refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
  return old != 0;
}
static __always_inline bool refcount_add_not_zero(int i, refcount_t *r) {
  return __refcount_add_not_zero(i, r, nullptr);
}
static __always_inline bool refcount_inc_not_zero(refcount_t *r) {
  return __refcount_add_not_zero(1, r, nullptr);
}

static __always_inline void __refcount_add(int i, refcount_t *r, int *oldp) {
  int old = atomic_fetch_add(i, &r->refs);
  if (oldp) *oldp = old;
  if (unlikely(!old))
    refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
  else if (unlikely(refcount_detail::add_overflowed(old, i)))
    refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}
static __always_inline void refcount_add(int i, refcount_t *r) { __refcount_add(i, r, nullptr); }
static __always_inline void refcount_inc(refcount_t *r) { __refcount_add(1, r, nullptr); }

// Subtracts i; true when the count reached 0 (the caller frees the object).
static __always_inline bool __refcount_sub_and_test(int i, refcount_t *r, int *oldp) {
  int old = atomic_fetch_sub(i, &r->refs);
  if (oldp) *oldp = old;
  if (old == i) return true;
  if (unlikely(old <= 0 || refcount_detail::wrap_sub(old, i) < 0))
    refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
  return false;
}
static __always_inline bool refcount_sub_and_test(int i, refcount_t *r) {
  return __refcount_sub_and_test(i, r, nullptr);
}
static __always_inline bool refcount_dec_and_test(refcount_t *r) {
  return __refcount_sub_and_test(1, r, nullptr);
}

// A decrement that must never drop the last reference.
static __always_inline void refcount_dec(refcount_t *r) {
  if (unlikely(atomic_fetch_sub(1, &r->refs) <= 1)) refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

// Changes 1 to 0; true when it did.
bool refcount_dec_if_one(refcount_t *r);
// Decrements unless the count is 1 (false) or saturated (true, unchanged).
bool refcount_dec_not_one(refcount_t *r);
// Decrements; when that drops the last reference, returns true with the
// lock held (and, for the irqsave form, interrupts disabled with their
// previous state in *flags).  Otherwise false, with the lock not held.
bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock);
bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags);
struct mutex;
// The same with a mutex, for callers that may sleep.
bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock);
