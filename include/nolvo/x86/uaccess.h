// x86-32 user-space access: the user-space limit, the user-access window,
// the single-value routines and the low-level copy and clear routines.
//
// User space is every address below USER_SPACE_LIMIT.  No routine trusts a
// user address: the checked routines test the whole range against the
// limit, the "nocheck" ones rely on a check their caller made.  Every
// instruction that touches user memory has an exception-table entry of the
// user-access kind, so a fault resumes at the routine's recovery point
// instead of oopsing.
#pragma once

#define USER_SPACE_LIMIT 0xc0000000

// The user-access window.  On processors with SMAP the kernel may touch
// user pages only between STAC and CLAC; each routine holds a 3-byte slot
// where the window opens and one at every exit, and the "nocheck" readers a
// third slot for a speculation barrier (LFENCE) right after the opening
// one.  Each slot is an alternative: the code patcher writes STAC, CLAC or
// LFENCE into it at boot on processors with SMAP (or with a serialising
// LFENCE); otherwise it stays a 3-byte no-op.
#include "nolvo/x86/alternative.h"
#include "nolvo/x86/cpufeatures.h"

#ifdef __ASSEMBLY__

#define ASM_STAC ALTERNATIVE_ASM(nopl (%eax), stac, X86_FEATURE_SMAP)
#define ASM_CLAC ALTERNATIVE_ASM(nopl (%eax), clac, X86_FEATURE_SMAP)
#define ASM_BARRIER_NOSPEC ALTERNATIVE_ASM(nopl (%eax), lfence, X86_FEATURE_LFENCE_RDTSC)

#else

#include "nolvo/compiler.h"
#include "nolvo/errno.h"
#include "nolvo/x86/extable.h"

#ifndef __user
#define __user
#endif

#define UACCESS_SLOT_STR "nopl (%%eax)"
#define ASM_STAC_STR ALTERNATIVE(UACCESS_SLOT_STR, "stac", X86_FEATURE_SMAP)
#define ASM_CLAC_STR ALTERNATIVE(UACCESS_SLOT_STR, "clac", X86_FEATURE_SMAP)
#define ASM_BARRIER_NOSPEC_STR ALTERNATIVE(UACCESS_SLOT_STR, "lfence", X86_FEATURE_LFENCE_RDTSC)

static_assert(USER_SPACE_LIMIT == 0xc0000000UL);

// A range of n bytes at addr is acceptable when addr + n does not carry out
// of 32 bits and ends at or below the limit (it may end exactly there).
static __always_inline bool access_ok(const void __user *addr, unsigned long n) {
  return n <= USER_SPACE_LIMIT && (unsigned long)addr <= USER_SPACE_LIMIT - n;
}

static __always_inline void __uaccess_begin(void) { __asm__ __volatile__(ASM_STAC_STR ::: "memory"); }
static __always_inline void __uaccess_begin_nospec(void) {
  __asm__ __volatile__(ASM_STAC_STR ASM_BARRIER_NOSPEC_STR ::: "memory");
}
static __always_inline void __uaccess_end(void) { __asm__ __volatile__(ASM_CLAC_STR ::: "memory"); }

// The bracket around a run of accesses made with the in-window helpers
// below: checks the range and opens the window (false, window closed, when
// the range is not acceptable).  Every path after a true result must reach
// user_access_end().
static __always_inline bool user_access_begin(const void __user *addr, unsigned long n) {
  if (unlikely(!access_ok(addr, n))) return false;
  __uaccess_begin_nospec();
  return true;
}
static __always_inline void user_access_end(void) { __uaccess_end(); }

// Loads inside an open window, from an address the caller checked: 0, or
// -EFAULT with *val set to 0 when the access faulted.
static __always_inline int user_load_u8(u8 *val, const void __user *addr) {
  int err = 0;
  u32 v;
  __asm__ __volatile__("1: movzbl (%2), %1\n"
                       "2:\n"
                       " .pushsection .fixup, \"ax\"\n"
                       "3: movl %3, %0\n"
                       " xorl %1, %1\n"
                       " jmp 2b\n"
                       " .popsection\n" EXTABLE_UACCESS_ASM("1b", "3b")
                       : "+r"(err), "=&r"(v)
                       : "r"(addr), "i"(-EFAULT)
                       : "memory");
  *val = (u8)v;
  return err;
}
static __always_inline int user_load_u32(u32 *val, const void __user *addr) {
  int err = 0;
  u32 v;
  __asm__ __volatile__("1: movl (%2), %1\n"
                       "2:\n"
                       " .pushsection .fixup, \"ax\"\n"
                       "3: movl %3, %0\n"
                       " xorl %1, %1\n"
                       " jmp 2b\n"
                       " .popsection\n" EXTABLE_UACCESS_ASM("1b", "3b")
                       : "+r"(err), "=&r"(v)
                       : "r"(addr), "i"(-EFAULT)
                       : "memory");
  *val = v;
  return err;
}

// ---------------------------------------------------------------------------
// Single values.  The routines (getuser.S, putuser.S) have their own
// register convention, which the wrappers below know:
//   __get_user_N, __get_user_nocheck_N:  in:  %eax = user address
//                                        out: %eax = 0 or -EFAULT,
//                                             %edx = value (low word for 8),
//                                             %ecx = high word (8 only);
//                                        the value is 0 on failure.
//   __put_user_N, __put_user_nocheck_N:  in:  %eax = value (low word for 8),
//                                             %edx = high word (8 only),
//                                             %ecx = user address
//                                        out: %eax = 0 or -EFAULT.
// Nothing else is changed but the flags.  The checked entries accept an
// address below USER_SPACE_LIMIT - (N - 1) and give -EFAULT otherwise
// without touching memory.
//
// The wrappers carry the routines' names: __get_user_4(&v, uaddr) stores the
// value in v (0 on failure) and returns the status; __put_user_4(v, uaddr)
// returns the status.

#define __UACCESS_GET(name, asmname, bits)                                             \
  template <typename T> static __always_inline int name(T *val, const void __user *addr) { \
    static_assert(sizeof(T) * 8 >= (bits), "value type too narrow");                     \
    int err;                                                                         \
    unsigned long v;                                                                 \
    __asm__ __volatile__("call " asmname : "=a"(err), "=d"(v) : "0"(addr) : "memory", "cc"); \
    *val = (T)v;                                                                     \
    return err;                                                                      \
  }
__UACCESS_GET(__get_user_1, "__get_user_1", 8)
__UACCESS_GET(__get_user_2, "__get_user_2", 16)
__UACCESS_GET(__get_user_4, "__get_user_4", 32)
__UACCESS_GET(__get_user_nocheck_1, "__get_user_nocheck_1", 8)
__UACCESS_GET(__get_user_nocheck_2, "__get_user_nocheck_2", 16)
__UACCESS_GET(__get_user_nocheck_4, "__get_user_nocheck_4", 32)
#undef __UACCESS_GET

#define __UACCESS_GET8(name, asmname)                                                  \
  template <typename T> static __always_inline int name(T *val, const void __user *addr) { \
    static_assert(sizeof(T) == 8, "64-bit value expected");                           \
    int err;                                                                         \
    u32 lo, hi;                                                                      \
    __asm__ __volatile__("call " asmname                                             \
                         : "=a"(err), "=d"(lo), "=c"(hi)                             \
                         : "0"(addr)                                                 \
                         : "memory", "cc");                                          \
    *val = (T)(((u64)hi << 32) | lo);                                                \
    return err;                                                                      \
  }
__UACCESS_GET8(__get_user_8, "__get_user_8")
__UACCESS_GET8(__get_user_nocheck_8, "__get_user_nocheck_8")
#undef __UACCESS_GET8

#define __UACCESS_PUT(name, asmname)                                                   \
  template <typename T> static __always_inline int name(T val, void __user *addr) {    \
    int err;                                                                         \
    __asm__ __volatile__("call " asmname                                             \
                         : "=a"(err)                                                 \
                         : "0"((u32)(unsigned long)val), "c"(addr)                   \
                         : "memory", "cc");                                          \
    return err;                                                                      \
  }
__UACCESS_PUT(__put_user_1, "__put_user_1")
__UACCESS_PUT(__put_user_2, "__put_user_2")
__UACCESS_PUT(__put_user_4, "__put_user_4")
__UACCESS_PUT(__put_user_nocheck_1, "__put_user_nocheck_1")
__UACCESS_PUT(__put_user_nocheck_2, "__put_user_nocheck_2")
__UACCESS_PUT(__put_user_nocheck_4, "__put_user_nocheck_4")
#undef __UACCESS_PUT

#define __UACCESS_PUT8(name, asmname)                                                  \
  static __always_inline int name(u64 val, void __user *addr) {                        \
    int err;                                                                         \
    __asm__ __volatile__("call " asmname                                             \
                         : "=a"(err)                                                 \
                         : "0"((u32)val), "d"((u32)(val >> 32)), "c"(addr)           \
                         : "memory", "cc");                                          \
    return err;                                                                      \
  }
__UACCESS_PUT8(__put_user_8, "__put_user_8")
__UACCESS_PUT8(__put_user_nocheck_8, "__put_user_nocheck_8")
#undef __UACCESS_PUT8

// Typed forms: get_user(x, ptr) reads *ptr into x, put_user(x, ptr) stores x
// at ptr, each with the width of *ptr (1, 2, 4 or 8 bytes); 0 or -EFAULT.
// __get_user / __put_user skip the range check (the caller made it).
template <bool Check, typename T, typename U>
static __always_inline int __uaccess_get(T &x, const U __user *ptr) {
  static_assert(sizeof(U) == 1 || sizeof(U) == 2 || sizeof(U) == 4 || sizeof(U) == 8);
  int err;
  if constexpr (sizeof(U) == 8) {
    u64 v;
    err = Check ? __get_user_8(&v, ptr) : __get_user_nocheck_8(&v, ptr);
    x = (T)(U)v;
  } else {
    unsigned long v;
    if constexpr (sizeof(U) == 1) err = Check ? __get_user_1(&v, ptr) : __get_user_nocheck_1(&v, ptr);
    else if constexpr (sizeof(U) == 2) err = Check ? __get_user_2(&v, ptr) : __get_user_nocheck_2(&v, ptr);
    else err = Check ? __get_user_4(&v, ptr) : __get_user_nocheck_4(&v, ptr);
    if constexpr (sizeof(U) == 1) x = (T)(U)(u8)v;
    else if constexpr (sizeof(U) == 2) x = (T)(U)(u16)v;
    else x = (T)(U)v;
  }
  return err;
}
template <bool Check, typename T, typename U>
static __always_inline int __uaccess_put(const T &x, U __user *ptr) {
  static_assert(sizeof(U) == 1 || sizeof(U) == 2 || sizeof(U) == 4 || sizeof(U) == 8);
  U v = (U)x;
  void __user *p = (void __user *)ptr;
  if constexpr (sizeof(U) == 8) {
    u64 w;
    __builtin_memcpy(&w, &v, 8);
    return Check ? __put_user_8(w, p) : __put_user_nocheck_8(w, p);
  } else {
    u32 w = 0;
    __builtin_memcpy(&w, &v, sizeof(U));
    if constexpr (sizeof(U) == 1) return Check ? __put_user_1(w, p) : __put_user_nocheck_1(w, p);
    else if constexpr (sizeof(U) == 2) return Check ? __put_user_2(w, p) : __put_user_nocheck_2(w, p);
    else return Check ? __put_user_4(w, p) : __put_user_nocheck_4(w, p);
  }
}
template <typename T, typename U> static __always_inline int get_user(T &x, const U __user *ptr) {
  return __uaccess_get<true>(x, ptr);
}
template <typename T, typename U> static __always_inline int __get_user(T &x, const U __user *ptr) {
  return __uaccess_get<false>(x, ptr);
}
template <typename T, typename U> static __always_inline int put_user(const T &x, U __user *ptr) {
  return __uaccess_put<true>(x, ptr);
}
template <typename T, typename U> static __always_inline int __put_user(const T &x, U __user *ptr) {
  return __uaccess_put<false>(x, ptr);
}

// ---------------------------------------------------------------------------
// Copies and clears (usercopy_32.cpp).  All return the number of bytes NOT
// done, 0 when complete.

// Set to 7 by the Intel processor set-up for families 6 and 15: a large copy
// whose source and destination differ in these address bits takes the
// unrolled path.
extern u32 user_copy_align_mask;

// One side in user space, already range-checked by the caller.
unsigned long __copy_user_ll(void *to, const void *from, unsigned long n);
// From a checked user source; the destination tail is NOT zeroed on a
// fault; large copies bypass the cache.
unsigned long __copy_from_user_ll_nocache_nozero(void *to, const void __user *from,
                                                 unsigned long n);
// Checked user destination.
unsigned long __clear_user(void __user *to, unsigned long n);
// Checks the range first: n when it is not acceptable.
unsigned long clear_user(void __user *to, unsigned long n);
// Safe in NMI context; never sleeps.  n when the address space loaded on
// the processor is not the current task's.
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n);
// True when the current task's address space is the loaded one (TLB and
// address-space switching code).
bool x86_nmi_user_access_ok(void);

#endif
