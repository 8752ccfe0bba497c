// Fault-tolerant copies: reads and writes of memory that may not be mapped.
// They run with page faults disabled, so a missing page is never brought in
// and never oopses: the access's exception-table entry makes the copy fail
// with -EFAULT.  They never sleep and may run in any context.
#include "nolvo/errno.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/extable.h"

namespace {

// One load `insn` (src) into v, or one store `insn` of v to (dst), under a
// fixup that sets err to -EFAULT.
#define NOFAULT_FIXUP(label)                                              \
  "2:\n"                                                                  \
  "\t.pushsection .fixup, \"ax\"\n"                                       \
  "3:\tmovl %3, %0\n"                                                     \
  "\tjmp 2b\n"                                                            \
  "\t.popsection\n" EXTABLE_DEFAULT_ASM(label, "3b")
#define NOFAULT_LOAD(insn, v, src, err)                                                                \
  __asm__ __volatile__("1:\t" insn " (%2), %1\n" NOFAULT_FIXUP("1b")                                  \
                       : "+r"(err), "=&r"(v)                                                         \
                       : "r"(src), "i"(-EFAULT)                                                      \
                       : "memory")
#define NOFAULT_STORE(insn, cons, v, dst, err)                                                         \
  __asm__ __volatile__("1:\t" insn ", (%2)\n" NOFAULT_FIXUP("1b")                                      \
                       : "+r"(err)                                                                   \
                       : cons(v), "r"(dst), "i"(-EFAULT)                                             \
                       : "memory")

// One unit of 8, 4, 2 or 1 bytes.  A load or store that faults leaves the
// destination unit untouched and gives -EFAULT.  The 8-byte unit is two
// word loads (or stores) under one fixup.
template <unsigned int N> int load_unit(void *dst, const void *src) {
  int err = 0;
  if constexpr (N == 8) {
    u32 lo, hi;
    __asm__ __volatile__("1:\tmovl (%3), %1\n"
                         "2:\tmovl 4(%3), %2\n"
                         "3:\n"
                         "\t.pushsection .fixup, \"ax\"\n"
                         "4:\tmovl %4, %0\n"
                         "\tjmp 3b\n"
                         "\t.popsection\n" EXTABLE_DEFAULT_ASM("1b", "4b") EXTABLE_DEFAULT_ASM("2b", "4b")
                         : "+r"(err), "=&r"(lo), "=&r"(hi)
                         : "r"(src), "i"(-EFAULT)
                         : "memory");
    if (!err) {
      __builtin_memcpy(dst, &lo, 4);
      __builtin_memcpy((u8 *)dst + 4, &hi, 4);
    }
  } else {
    u32 v = 0;
    if constexpr (N == 4)
      NOFAULT_LOAD("movl", v, src, err);
    else if constexpr (N == 2)
      NOFAULT_LOAD("movzwl", v, src, err);
    else
      NOFAULT_LOAD("movzbl", v, src, err);
    if (!err) __builtin_memcpy(dst, &v, N);
  }
  return err;
}

template <unsigned int N> int store_unit(void *dst, const void *src) {
  int err = 0;
  if constexpr (N == 8) {
    u32 lo, hi;
    __builtin_memcpy(&lo, src, 4);
    __builtin_memcpy(&hi, (const u8 *)src + 4, 4);
    __asm__ __volatile__("1:\tmovl %1, (%3)\n"
                         "2:\tmovl %2, 4(%3)\n"
                         "3:\n"
                         "\t.pushsection .fixup, \"ax\"\n"
                         "4:\tmovl %4, %0\n"
                         "\tjmp 3b\n"
                         "\t.popsection\n" EXTABLE_DEFAULT_ASM("1b", "4b") EXTABLE_DEFAULT_ASM("2b", "4b")
                         : "+r"(err)
                         : "r"(lo), "r"(hi), "r"(dst), "i"(-EFAULT)
                         : "memory");
  } else {
    u32 v = 0;
    __builtin_memcpy(&v, src, N);
    if constexpr (N == 4)
      NOFAULT_STORE("movl %1", "r", v, dst, err);
    else if constexpr (N == 2)
      NOFAULT_STORE("movw %w1", "r", v, dst, err);
    else
      NOFAULT_STORE("movb %b1", "q", v, dst, err);
  }
  return err;
}

template <bool Store, unsigned int N> int copy_unit(u8 *&dst, const u8 *&src) {
  int err = Store ? store_unit<N>(dst, src) : load_unit<N>(dst, src);
  dst += N;
  src += N;
  return err;
}

// 8-byte units while 8 bytes remain, then one 4-, 2- and 1-byte unit as
// needed.  The first faulting unit ends the copy; what came before stays.
template <bool Store> long copy_units(u8 *dst, const u8 *src, size_t size) {
  int err = 0;
  pagefault_disable();
  for (; size >= 8 && !err; size -= 8) err = copy_unit<Store, 8>(dst, src);
  if (!err && (size & 4)) err = copy_unit<Store, 4>(dst, src);
  if (!err && (size & 2)) err = copy_unit<Store, 2>(dst, src);
  if (!err && (size & 1)) err = copy_unit<Store, 1>(dst, src);
  pagefault_enable();
  return err;
}

// The kernel addresses that may be read this way: none below the user-space
// limit (those are user memory, read with copy_from_user_nofault()).
bool kernel_nofault_read_allowed(const void *src) { return (unsigned long)src >= USER_SPACE_LIMIT; }

} // namespace

long copy_from_kernel_nofault(void *dst, const void *src, size_t size) {
  if (!kernel_nofault_read_allowed(src)) return -ERANGE;
  return copy_units<false>((u8 *)dst, (const u8 *)src, size);
}

long copy_to_kernel_nofault(void *dst, const void *src, size_t size) {
  return copy_units<true>((u8 *)dst, (const u8 *)src, size);
}

long copy_from_user_nofault(void *dst, const void __user *src, size_t size) {
  if (!access_ok(src, size)) return -EFAULT;
  pagefault_disable();
  __check_object_size(dst, size, false);
  unsigned long left = __copy_user_ll(dst, src, size);
  pagefault_enable();
  return left ? -EFAULT : 0;
}

long copy_to_user_nofault(void __user *dst, const void *src, size_t size) {
  if (!access_ok(dst, size)) return -EFAULT;
  pagefault_disable();
  __check_object_size(src, size, true);
  unsigned long left = __copy_user_ll(dst, src, size);
  pagefault_enable();
  return left ? -EFAULT : 0;
}
