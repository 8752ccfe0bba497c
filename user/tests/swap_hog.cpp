// A patterned anonymous-memory hog for the swap boot tests: maps N MiB,
// writes a pattern that depends on every byte's page and offset, then
// reads every byte back, twice, in opposite orders (so that pages written
// to swap come back through faults), and reports the pages that differ.
// Usage: swap_hog MIB
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_MMAP2 = 192, NR_MUNMAP = 91;
constexpr long PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;
constexpr unsigned long PAGE = 4096;

inline unsigned int pattern(unsigned long page, unsigned long word) {
  return (unsigned int)(page * 2654435761u) ^ (unsigned int)(word * 40503u) ^ 0x5a5a5a5au;
}

// Pages whose words differ from the pattern, from `first` towards `last` in steps of `step`.
unsigned long check(volatile unsigned int *base, long first, long last, long step) {
  unsigned long bad = 0;
  for (long pg = first;; pg += step) {
    volatile unsigned int *p = base + pg * (PAGE / 4);
    for (unsigned long w = 0; w < PAGE / 4; w++)
      if (p[w] != pattern((unsigned long)pg, w)) {
        bad++;
        break;
      }
    if (pg == last) break;
  }
  return bad;
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  long mib = argc > 1 ? sys::parse_long(argv[1]) : 0;
  if (mib <= 0) {
    sys::print("usage: swap_hog MIB\n");
    return 2;
  }
  long pages = mib * 256;
  long p = sys::call6(NR_MMAP2, 0, pages * (long)PAGE, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
  if ((unsigned long)p >= 0xfffff001UL) {
    sys::print("swap_hog: no memory\n");
    return 1;
  }
  volatile unsigned int *base = (volatile unsigned int *)p;
  for (long pg = 0; pg < pages; pg++) {
    volatile unsigned int *q = base + pg * (PAGE / 4);
    for (unsigned long w = 0; w < PAGE / 4; w++) q[w] = pattern((unsigned long)pg, w);
  }
  unsigned long bad = check(base, 0, pages - 1, 1) + check(base, pages - 1, 0, -1);
  char line[96];
  tap::format(line, sizeof(line), "swap_hog: %ld MiB written, %lu pages differ\n", mib, bad);
  sys::print(line);
  sys::call(NR_MUNMAP, p, pages * (long)PAGE);
  return bad ? 1 : 0;
}
