// 32-bit atomic values and compare-and-exchange.
//
// The machine has one processor, so an operation is atomic when it is one
// read-modify-write instruction: an interrupt arrives before or after it,
// never inside.  No bus-lock prefix is used; only XCHG with a memory operand
// locks the bus by itself, which is harmless.  Every operation is also a
// compiler barrier, which with one processor is all the ordering between
// processors there is to keep.
#pragma once

#include "nolvo/compiler.h"

// ---------------------------------------------------------------------------
// Ordering between processors.  There is no other processor, so only the
// compiler must be kept from moving accesses across these.  They do not
// order accesses against devices.

#define smp_mb() barrier()
#define smp_rmb() barrier()
#define smp_wmb() barrier()
#define smp_mb__before_atomic() barrier()
#define smp_mb__after_atomic() barrier()

template <typename T> static __always_inline T smp_load_acquire(const T *p) {
  T v = READ_ONCE(*p);
  barrier();
  return v;
}
template <typename T, typename V> static __always_inline void smp_store_release(T *p, V v) {
  barrier();
  WRITE_ONCE(*p, v);
}

// ---------------------------------------------------------------------------
// Compare-and-exchange and exchange on 1, 2 or 4 byte objects.

namespace atomic_detail {
template <typename T> constexpr bool fits_word = sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4;
} // namespace atomic_detail

// Stores `nv` in *p when *p equals `old`; returns the value *p held before.
template <typename T>
static __always_inline T __cmpxchg(volatile T *p, T old, T nv) {
  static_assert(atomic_detail::fits_word<T>, "cmpxchg works on 1, 2 or 4 byte objects");
  T prev;
  if constexpr (sizeof(T) == 1)
    __asm__ __volatile__("cmpxchgb %2, %1" : "=a"(prev), "+m"(*p) : "q"(nv), "0"(old) : "memory");
  else if constexpr (sizeof(T) == 2)
    __asm__ __volatile__("cmpxchgw %2, %1" : "=a"(prev), "+m"(*p) : "r"(nv), "0"(old) : "memory");
  else
    __asm__ __volatile__("cmpxchgl %2, %1" : "=a"(prev), "+m"(*p) : "r"(nv), "0"(old) : "memory");
  return prev;
}

// As __cmpxchg, but returns whether it stored; on failure *old receives the
// value found, ready for the next round of a retry loop.
template <typename T>
static __always_inline bool __try_cmpxchg(volatile T *p, T *old, T nv) {
  static_assert(atomic_detail::fits_word<T>, "try_cmpxchg works on 1, 2 or 4 byte objects");
  bool ok;
  T o = *old;
  if constexpr (sizeof(T) == 1)
    __asm__ __volatile__("cmpxchgb %3, %1" : "=@ccz"(ok), "+m"(*p), "+a"(o) : "q"(nv) : "memory");
  else if constexpr (sizeof(T) == 2)
    __asm__ __volatile__("cmpxchgw %3, %1" : "=@ccz"(ok), "+m"(*p), "+a"(o) : "r"(nv) : "memory");
  else
    __asm__ __volatile__("cmpxchgl %3, %1" : "=@ccz"(ok), "+m"(*p), "+a"(o) : "r"(nv) : "memory");
  if (unlikely(!ok)) *old = o;
  return ok;
}

// Stores `nv` in *p and returns the previous value.
template <typename T>
static __always_inline T __xchg(volatile T *p, T nv) {
  static_assert(atomic_detail::fits_word<T>, "xchg works on 1, 2 or 4 byte objects");
  if constexpr (sizeof(T) == 1)
    __asm__ __volatile__("xchgb %0, %1" : "+q"(nv), "+m"(*p) : : "memory");
  else if constexpr (sizeof(T) == 2)
    __asm__ __volatile__("xchgw %0, %1" : "+r"(nv), "+m"(*p) : : "memory");
  else
    __asm__ __volatile__("xchgl %0, %1" : "+r"(nv), "+m"(*p) : : "memory");
  return nv;
}

// The usual macro spellings; the new value is converted to the object's type.
#define cmpxchg(ptr, old, nv) \
  __cmpxchg((ptr), (__typeof__(*(ptr)))(old), (__typeof__(*(ptr)))(nv))
#define try_cmpxchg(ptr, oldp, nv) __try_cmpxchg((ptr), (oldp), (__typeof__(*(ptr)))(nv))
#define xchg(ptr, nv) __xchg((ptr), (__typeof__(*(ptr)))(nv))
#define cmpxchg_relaxed cmpxchg
#define cmpxchg_acquire cmpxchg
#define cmpxchg_release cmpxchg
#define try_cmpxchg_relaxed try_cmpxchg
#define try_cmpxchg_acquire try_cmpxchg
#define try_cmpxchg_release try_cmpxchg
#define xchg_relaxed xchg
#define xchg_acquire xchg
#define xchg_release xchg

// ---------------------------------------------------------------------------
// atomic_t: a signed 32-bit counter.

struct atomic_t {
  int counter;
};
static_assert(sizeof(atomic_t) == 4 && alignof(atomic_t) == 4);

#define ATOMIC_INIT(i) {(i)}

static __always_inline int atomic_read(const atomic_t *v) { return READ_ONCE(v->counter); }
static __always_inline void atomic_set(atomic_t *v, int i) { WRITE_ONCE(v->counter, i); }

static __always_inline void atomic_add(int i, atomic_t *v) {
  __asm__ __volatile__("addl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory");
}
static __always_inline void atomic_sub(int i, atomic_t *v) {
  __asm__ __volatile__("subl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory");
}
static __always_inline void atomic_inc(atomic_t *v) {
  __asm__ __volatile__("incl %0" : "+m"(v->counter) : : "memory");
}
static __always_inline void atomic_dec(atomic_t *v) {
  __asm__ __volatile__("decl %0" : "+m"(v->counter) : : "memory");
}
static __always_inline void atomic_and(int i, atomic_t *v) {
  __asm__ __volatile__("andl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory");
}
static __always_inline void atomic_or(int i, atomic_t *v) {
  __asm__ __volatile__("orl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory");
}
static __always_inline void atomic_xor(int i, atomic_t *v) {
  __asm__ __volatile__("xorl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory");
}
static __always_inline void atomic_andnot(int i, atomic_t *v) { atomic_and(~i, v); }

// True when the result is zero / negative.
static __always_inline bool atomic_sub_and_test(int i, atomic_t *v) {
  bool z;
  __asm__ __volatile__("subl %2, %0" : "+m"(v->counter), "=@ccz"(z) : "ir"(i) : "memory");
  return z;
}
static __always_inline bool atomic_dec_and_test(atomic_t *v) {
  bool z;
  __asm__ __volatile__("decl %0" : "+m"(v->counter), "=@ccz"(z) : : "memory");
  return z;
}
static __always_inline bool atomic_inc_and_test(atomic_t *v) {
  bool z;
  __asm__ __volatile__("incl %0" : "+m"(v->counter), "=@ccz"(z) : : "memory");
  return z;
}
static __always_inline bool atomic_add_negative(int i, atomic_t *v) {
  bool s;
  __asm__ __volatile__("addl %2, %0" : "+m"(v->counter), "=@ccs"(s) : "ir"(i) : "memory");
  return s;
}

// Adds and returns the value before (fetch) or after (return) the addition.
static __always_inline int atomic_fetch_add(int i, atomic_t *v) {
  __asm__ __volatile__("xaddl %0, %1" : "+r"(i), "+m"(v->counter) : : "memory");
  return i;
}
static __always_inline int atomic_fetch_sub(int i, atomic_t *v) { return atomic_fetch_add(-i, v); }
static __always_inline int atomic_fetch_inc(atomic_t *v) { return atomic_fetch_add(1, v); }
static __always_inline int atomic_fetch_dec(atomic_t *v) { return atomic_fetch_add(-1, v); }
static __always_inline int atomic_add_return(int i, atomic_t *v) { return atomic_fetch_add(i, v) + i; }
static __always_inline int atomic_sub_return(int i, atomic_t *v) { return atomic_fetch_add(-i, v) - i; }
static __always_inline int atomic_inc_return(atomic_t *v) { return atomic_fetch_add(1, v) + 1; }
static __always_inline int atomic_dec_return(atomic_t *v) { return atomic_fetch_add(-1, v) - 1; }

static __always_inline int atomic_cmpxchg(atomic_t *v, int old, int nv) {
  return __cmpxchg(&v->counter, old, nv);
}
static __always_inline bool atomic_try_cmpxchg(atomic_t *v, int *old, int nv) {
  return __try_cmpxchg(&v->counter, old, nv);
}
static __always_inline int atomic_xchg(atomic_t *v, int nv) { return __xchg(&v->counter, nv); }

// The bitwise fetch forms have no single instruction; they retry the
// compare-and-exchange until no interrupt changed the value in between.
static __always_inline int atomic_fetch_and(int i, atomic_t *v) {
  int old = atomic_read(v);
  while (!atomic_try_cmpxchg(v, &old, old & i)) {}
  return old;
}
static __always_inline int atomic_fetch_or(int i, atomic_t *v) {
  int old = atomic_read(v);
  while (!atomic_try_cmpxchg(v, &old, old | i)) {}
  return old;
}
static __always_inline int atomic_fetch_xor(int i, atomic_t *v) {
  int old = atomic_read(v);
  while (!atomic_try_cmpxchg(v, &old, old ^ i)) {}
  return old;
}
static __always_inline int atomic_fetch_andnot(int i, atomic_t *v) { return atomic_fetch_and(~i, v); }

// Adds `a` unless the value is `u`; returns the value found.
static __always_inline int atomic_fetch_add_unless(atomic_t *v, int a, int u) {
  int c = atomic_read(v);
  do {
    if (unlikely(c == u)) break;
  } while (!atomic_try_cmpxchg(v, &c, c + a));
  return c;
}
static __always_inline bool atomic_add_unless(atomic_t *v, int a, int u) {
  return atomic_fetch_add_unless(v, a, u) != u;
}
static __always_inline bool atomic_inc_not_zero(atomic_t *v) { return atomic_add_unless(v, 1, 0); }
// Increments unless the value is negative / decrements unless it is
// positive; true when the value was changed.
static __always_inline bool atomic_inc_unless_negative(atomic_t *v) {
  int c = atomic_read(v);
  do {
    if (unlikely(c < 0)) return false;
  } while (!atomic_try_cmpxchg(v, &c, c + 1));
  return true;
}
static __always_inline bool atomic_dec_unless_positive(atomic_t *v) {
  int c = atomic_read(v);
  do {
    if (unlikely(c > 0)) return false;
  } while (!atomic_try_cmpxchg(v, &c, c - 1));
  return true;
}

// Decrements when the result stays non-negative; returns the value minus 1
// (negative: nothing was stored).
static __always_inline int atomic_dec_if_positive(atomic_t *v) {
  int c = atomic_read(v);
  int d;
  do {
    d = c - 1;
    if (unlikely(d < 0)) break;
  } while (!atomic_try_cmpxchg(v, &c, d));
  return d;
}

// Ordering variants: with one processor every operation above is already
// fully ordered, so the relaxed, acquire and release spellings are the same.
#define atomic_read_acquire(v) smp_load_acquire(&(v)->counter)
#define atomic_set_release(v, i) smp_store_release(&(v)->counter, (int)(i))
#define atomic_fetch_add_relaxed atomic_fetch_add
#define atomic_fetch_add_acquire atomic_fetch_add
#define atomic_fetch_add_release atomic_fetch_add
#define atomic_fetch_sub_relaxed atomic_fetch_sub
#define atomic_fetch_sub_acquire atomic_fetch_sub
#define atomic_fetch_sub_release atomic_fetch_sub
#define atomic_add_return_relaxed atomic_add_return
#define atomic_sub_return_relaxed atomic_sub_return
#define atomic_inc_return_relaxed atomic_inc_return
#define atomic_dec_return_relaxed atomic_dec_return
#define atomic_cmpxchg_relaxed atomic_cmpxchg
#define atomic_cmpxchg_acquire atomic_cmpxchg
#define atomic_cmpxchg_release atomic_cmpxchg
#define atomic_try_cmpxchg_relaxed atomic_try_cmpxchg
#define atomic_try_cmpxchg_acquire atomic_try_cmpxchg
#define atomic_try_cmpxchg_release atomic_try_cmpxchg
#define atomic_xchg_relaxed atomic_xchg

// ---------------------------------------------------------------------------
// atomic_long_t: a long counter, 32 bits on this machine.

struct atomic_long_t {
  long counter;
};
static_assert(sizeof(atomic_long_t) == sizeof(atomic_t) && sizeof(long) == sizeof(int));

#define ATOMIC_LONG_INIT(i) {(i)}

static __always_inline atomic_t *atomic_long_as_atomic(atomic_long_t *v) {
  return reinterpret_cast<atomic_t *>(v);
}
static __always_inline const atomic_t *atomic_long_as_atomic(const atomic_long_t *v) {
  return reinterpret_cast<const atomic_t *>(v);
}

static __always_inline long atomic_long_read(const atomic_long_t *v) { return READ_ONCE(v->counter); }
static __always_inline void atomic_long_set(atomic_long_t *v, long i) { WRITE_ONCE(v->counter, i); }
static __always_inline void atomic_long_add(long i, atomic_long_t *v) { atomic_add(i, atomic_long_as_atomic(v)); }
static __always_inline void atomic_long_sub(long i, atomic_long_t *v) { atomic_sub(i, atomic_long_as_atomic(v)); }
static __always_inline void atomic_long_inc(atomic_long_t *v) { atomic_inc(atomic_long_as_atomic(v)); }
static __always_inline void atomic_long_dec(atomic_long_t *v) { atomic_dec(atomic_long_as_atomic(v)); }
static __always_inline void atomic_long_and(long i, atomic_long_t *v) { atomic_and(i, atomic_long_as_atomic(v)); }
static __always_inline void atomic_long_or(long i, atomic_long_t *v) { atomic_or(i, atomic_long_as_atomic(v)); }
static __always_inline void atomic_long_andnot(long i, atomic_long_t *v) { atomic_andnot(i, atomic_long_as_atomic(v)); }
static __always_inline bool atomic_long_sub_and_test(long i, atomic_long_t *v) {
  return atomic_sub_and_test(i, atomic_long_as_atomic(v));
}
static __always_inline bool atomic_long_dec_and_test(atomic_long_t *v) {
  return atomic_dec_and_test(atomic_long_as_atomic(v));
}
static __always_inline long atomic_long_fetch_add(long i, atomic_long_t *v) {
  return atomic_fetch_add(i, atomic_long_as_atomic(v));
}
static __always_inline long atomic_long_fetch_sub(long i, atomic_long_t *v) {
  return atomic_fetch_sub(i, atomic_long_as_atomic(v));
}
static __always_inline long atomic_long_fetch_or(long i, atomic_long_t *v) {
  return atomic_fetch_or(i, atomic_long_as_atomic(v));
}
static __always_inline long atomic_long_fetch_and(long i, atomic_long_t *v) {
  return atomic_fetch_and(i, atomic_long_as_atomic(v));
}
static __always_inline long atomic_long_add_return(long i, atomic_long_t *v) {
  return atomic_add_return(i, atomic_long_as_atomic(v));
}
static __always_inline long atomic_long_sub_return(long i, atomic_long_t *v) {
  return atomic_sub_return(i, atomic_long_as_atomic(v));
}
static __always_inline long atomic_long_inc_return(atomic_long_t *v) {
  return atomic_inc_return(atomic_long_as_atomic(v));
}
static __always_inline long atomic_long_dec_return(atomic_long_t *v) {
  return atomic_dec_return(atomic_long_as_atomic(v));
}
static __always_inline long atomic_long_cmpxchg(atomic_long_t *v, long old, long nv) {
  return __cmpxchg(&v->counter, old, nv);
}
static __always_inline bool atomic_long_try_cmpxchg(atomic_long_t *v, long *old, long nv) {
  return __try_cmpxchg(&v->counter, old, nv);
}
static __always_inline long atomic_long_xchg(atomic_long_t *v, long nv) { return __xchg(&v->counter, nv); }
static __always_inline bool atomic_long_add_unless(atomic_long_t *v, long a, long u) {
  return atomic_add_unless(atomic_long_as_atomic(v), a, u);
}
static __always_inline bool atomic_long_inc_not_zero(atomic_long_t *v) {
  return atomic_inc_not_zero(atomic_long_as_atomic(v));
}
#define atomic_long_add_return_relaxed atomic_long_add_return
#define atomic_long_sub_return_relaxed atomic_long_sub_return
#define atomic_long_fetch_add_relaxed atomic_long_fetch_add
#define atomic_long_fetch_sub_release atomic_long_fetch_sub
#define atomic_long_cmpxchg_relaxed atomic_long_cmpxchg
#define atomic_long_try_cmpxchg_relaxed atomic_long_try_cmpxchg
