// Copies between kernel and user memory, and clearing of user memory.
//
// Every instruction that may touch user memory has an exception-table
// entry of the user-access kind whose recovery code works out how many
// bytes were left and leaves the copy.  The window is closed on every exit
// by the C code after the copy.
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/processor.h"

u32 user_copy_align_mask __read_mostly;

namespace {

constexpr u32 cpuid1_edx_sse2 = 1u << 26;

// Aligns the destination to 8 bytes with single bytes (only when n > 7),
// then moves 32-bit words with a string move, then the last 0-3 bytes.
// A fault in a byte move reports the bytes left; a fault in the word move
// reports 4 x (words left) + (tail bytes).
__always_inline unsigned long copy_user_strings(void *to, const void *from, unsigned long n) {
  unsigned long cnt, rest, d_to, d_from;
  __asm__ __volatile__(
      " cmpl $7, %[rest]\n"
      " jbe 3f\n"
      " movl %%edi, %[cnt]\n"
      " negl %[cnt]\n"
      " andl $7, %[cnt]\n"
      " subl %[cnt], %[rest]\n"
      "1: rep movsb\n"
      " movl %[rest], %[cnt]\n"
      " shrl $2, %[cnt]\n"
      " andl $3, %[rest]\n"
      "2: rep movsl\n"
      "3: movl %[rest], %[cnt]\n"
      "4: rep movsb\n"
      "5:\n"
      " .pushsection .fixup, \"ax\"\n"
      "6: addl %[rest], %[cnt]\n"
      " jmp 5b\n"
      "7: leal (%[rest], %[cnt], 4), %[cnt]\n"
      " jmp 5b\n"
      " .popsection\n"
      EXTABLE_UACCESS_ASM("1b", "6b")
      EXTABLE_UACCESS_ASM("2b", "7b")
      EXTABLE_UACCESS_ASM("4b", "5b")
      : [cnt] "=&c"(cnt), [rest] "=&r"(rest), "=&D"(d_to), "=&S"(d_from)
      : "1"(n), "2"(to), "3"(from)
      : "memory");
  return cnt;
}

// The 64-byte block loop for n > 63.  Before each block the source words at
// offset 32 and, when more than 67 bytes remain, 64 are read and discarded
// (they start the fetch of the next lines), then the block moves as eight
// pairs of words.  The remainder goes as words, then bytes.  A fault
// anywhere in the block loop reports the count that remained before the
// current block: at most 63 bytes more than the true remainder, never less.
// NonTemporal: the stores bypass the cache (MOVNTI), fenced once after the
// loop (and on a fault inside it).
#define COPY_USER_BLOCKS_ASM(store, fence)                                  \
  " .p2align 4, 0x90\n"                                                    \
  "0:\n"                                                                   \
  "10: movl 32(%%esi), %%eax\n"                                            \
  " cmpl $67, %[cnt]\n"                                                    \
  " jbe 11f\n"                                                             \
  "12: movl 64(%%esi), %%eax\n"                                            \
  "11:\n"                                                                  \
  " .irp off, 0, 8, 16, 24, 32, 40, 48, 56\n"                              \
  "13: movl \\off(%%esi), %%eax\n"                                         \
  "14: movl 4+\\off(%%esi), %%edx\n"                                       \
  "15: " store " %%eax, \\off(%%edi)\n"                                    \
  "16: " store " %%edx, 4+\\off(%%edi)\n"                                  \
  EXTABLE_UACCESS_ASM("13b", "8f")                                         \
  EXTABLE_UACCESS_ASM("14b", "8f")                                         \
  EXTABLE_UACCESS_ASM("15b", "8f")                                         \
  EXTABLE_UACCESS_ASM("16b", "8f")                                         \
  " .endr\n"                                                               \
  " addl $-64, %[cnt]\n"                                                   \
  " addl $64, %%esi\n"                                                     \
  " addl $64, %%edi\n"                                                     \
  " cmpl $63, %[cnt]\n"                                                    \
  " ja 0b\n"                                                               \
  " " fence "\n"                                                           \
  " movl %[cnt], %%eax\n"                                                  \
  " andl $3, %%eax\n"                                                      \
  " shrl $2, %[cnt]\n"                                                     \
  "1: rep movsl\n"                                                         \
  " movl %%eax, %[cnt]\n"                                                  \
  "2: rep movsb\n"                                                         \
  "9:\n"                                                                   \
  " .pushsection .fixup, \"ax\"\n"                                         \
  "8: " fence "\n"                                                         \
  " jmp 9b\n"                                                              \
  "7: leal (%%eax, %[cnt], 4), %[cnt]\n"                                   \
  " jmp 9b\n"                                                              \
  " .popsection\n"                                                         \
  EXTABLE_UACCESS_ASM("10b", "8b")                                         \
  EXTABLE_UACCESS_ASM("12b", "8b")                                         \
  EXTABLE_UACCESS_ASM("1b", "7b")                                          \
  EXTABLE_UACCESS_ASM("2b", "9b")

template <bool NonTemporal>
__always_inline unsigned long copy_user_blocks(void *to, const void *from, unsigned long n) {
  unsigned long cnt, d_to, d_from;
  if constexpr (NonTemporal)
    __asm__ __volatile__(COPY_USER_BLOCKS_ASM("movnti", "sfence")
                         : [cnt] "=&c"(cnt), "=&D"(d_to), "=&S"(d_from)
                         : "0"(n), "1"(to), "2"(from)
                         : "eax", "edx", "memory");
  else
    __asm__ __volatile__(COPY_USER_BLOCKS_ASM("movl", "")
                         : [cnt] "=&c"(cnt), "=&D"(d_to), "=&S"(d_from)
                         : "0"(n), "1"(to), "2"(from)
                         : "eax", "edx", "memory");
  return cnt;
}
#undef COPY_USER_BLOCKS_ASM

} // namespace

unsigned long __copy_user_ll(void *to, const void *from, unsigned long n) {
  __uaccess_begin_nospec();
  if (n > 63 && (((unsigned long)to ^ (unsigned long)from) & user_copy_align_mask))
    n = copy_user_blocks<false>(to, from, n);
  else
    n = copy_user_strings(to, from, n);
  __uaccess_end();
  return n;
}

unsigned long __copy_from_user_ll_nocache_nozero(void *to, const void __user *from,
                                                 unsigned long n) {
  __uaccess_begin_nospec();
  if (n > 64 && (boot_cpu_data.x86_capability[0] & cpuid1_edx_sse2))
    n = copy_user_blocks<true>(to, from, n);
  else
    n = copy_user_strings(to, from, n);
  __uaccess_end();
  return n;
}

// Stores n / 4 zero words, then n % 4 zero bytes.  A fault reports
// 4 x (words left) + (tail bytes), or the bytes left in the byte phase.
unsigned long __clear_user(void __user *to, unsigned long n) {
  unsigned long cnt, rest, d_to;
  __uaccess_begin();
  __asm__ __volatile__(
      " movl %[rest], %[cnt]\n"
      " shrl $2, %[cnt]\n"
      " andl $3, %[rest]\n"
      "1: rep stosl\n"
      " movl %[rest], %[cnt]\n"
      "2: rep stosb\n"
      "3:\n"
      " .pushsection .fixup, \"ax\"\n"
      "4: leal (%[rest], %[cnt], 4), %[cnt]\n"
      " jmp 3b\n"
      " .popsection\n"
      EXTABLE_UACCESS_ASM("1b", "4b")
      EXTABLE_UACCESS_ASM("2b", "3b")
      : [cnt] "=&c"(cnt), [rest] "=&r"(rest), "=&D"(d_to)
      : "1"(n), "2"(to), "a"(0)
      : "memory");
  __uaccess_end();
  return cnt;
}

unsigned long clear_user(void __user *to, unsigned long n) {
  if (!access_ok(to, n)) return n;
  return __clear_user(to, n);
}

// A copy from user space that never sleeps, for NMI and other atomic
// contexts: a fault on a missing page makes it fail instead.  Nothing is
// copied while another address space than the current task's is loaded
// (user addresses would name someone else's memory).
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n) {
  if (!access_ok(from, n)) return n;
  if (!x86_nmi_user_access_ok()) return n;
  pagefault_disable();
  __check_object_size(to, n, false);
  unsigned long left = __copy_user_ll(to, from, n);
  pagefault_enable();
  return left;
}
