// An anonymous-memory hog for the out-of-memory boot tests: maps and
// touches 1 MiB after 1 MiB until the kernel ends it.
#include "../lib/sys.h"

extern "C" int main(int, char **) {
  constexpr long NR_MMAP2 = 192, PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;
  for (unsigned long total = 0;; total += 1) {
    long p = sys::call6(NR_MMAP2, 0, 1 << 20, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    if ((unsigned long)p >= 0xfffff001UL) {
      sys::print("hog: no more address space\n");
      return 1;
    }
    for (long off = 0; off < (1 << 20); off += 4096) *(volatile char *)(p + off) = (char)total;
  }
}
