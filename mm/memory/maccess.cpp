// Reads of kernel memory that may fault, smallest form: a guarded byte loop; an unreadable source gives -EFAULT instead of an oops.
#include "nolvo/errno.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/x86/extable.h"

long copy_from_kernel_nofault(void *dst, const void *src, size_t size) {
  const u8 *s = (const u8 *)src;
  u8 *d = (u8 *)dst;
  long err = 0;
  pagefault_disable();
  for (size_t i = 0; i < size && !err; i++) {
    u8 v = 0;
    __asm__ __volatile__("1:\tmovb (%2), %1\n"
                         "2:\n"
                         "\t.pushsection .fixup, \"ax\"\n"
                         "3:\tmovl %3, %0\n"
                         "\tjmp 2b\n"
                         "\t.popsection\n" EXTABLE_DEFAULT_ASM("1b", "3b")
                         : "+r"(err), "=q"(v)
                         : "r"(s + i), "i"(-EFAULT)
                         : "memory");
    if (!err) d[i] = v;
  }
  pagefault_enable();
  return err;
}
