// The program the exec cases run: argv[1] names what it reports, the exit
// status carries the answer (0 when everything it checks holds, else the
// number of the first check that failed).
#include "../lib/sys.h"

extern "C" char _start[];
extern "C" char _end[];

namespace {

// A bss larger than a page, ending inside a page.
char big_bss[3 * 4096 + 123];

unsigned long aux_value(unsigned long *auxv, unsigned long type) {
  for (; auxv[0]; auxv += 2)
    if (auxv[0] == type) return auxv[1];
  return ~0UL;
}

// The vector's types, in the order the loader writes them, after the
// system-call image's entry and base when the image is mapped.
const unsigned long aux_order[] = {16, 6, 17, 3, 4, 5, 7, 8, 9, 11, 12, 13, 14, 23, 25, 26, 31, 15, 0};

int check_auxv(int argc, char **argv, unsigned long *auxv) {
  if (auxv[0] == 32) {
    if (auxv[2] != 33 || auxv[1] != auxv[3] + 0x540 || (auxv[3] & 4095)) return 12;
    auxv += 4;
  }
  for (unsigned i = 0; i < sizeof(aux_order) / sizeof(aux_order[0]); i++)
    if (auxv[2 * i] != aux_order[i]) return 1;
  if (aux_value(auxv, 6) != 4096 || aux_value(auxv, 17) != 100 || aux_value(auxv, 4) != 32) return 2;
  if (aux_value(auxv, 9) != (unsigned long)_start) return 3;
  if (aux_value(auxv, 7) != 0 || aux_value(auxv, 8) != 0) return 4;
  const char *execfn = (const char *)aux_value(auxv, 31);
  if (sys::strcmp(execfn, "/t/probe")) return 5;
  const char *platform = (const char *)aux_value(auxv, 15);
  if (!platform[0]) return 6;
  // The random bytes sit above the vector, the file name at the top.
  unsigned long random = aux_value(auxv, 25);
  if (random <= (unsigned long)auxv || (unsigned long)execfn < random) return 7;
  if (entry_sp & 15) return 8;
  for (unsigned long r : entry_regs)
    if (r) return 9;
  // The program headers lie in the first segment of this binary.
  const unsigned *phdr = (const unsigned *)aux_value(auxv, 3);
  if (phdr[0] == 0 && aux_value(auxv, 5) == 0) return 10;
  if ((unsigned long)argv != entry_sp + 4 || argc < 1) return 11;
  return 0;
}

int check_bss_brk() {
  for (char c : big_bss)
    if (c) return 1;
  unsigned long end = (unsigned long)_end;
  // The page holding the end of bss is zero to its end.
  for (unsigned long a = end; a & 4095; a++)
    if (*(volatile char *)a) return 2;
  unsigned long cur = (unsigned long)sys::brk(0);
  if (cur < ((end + 4095) & ~4095UL)) return 3;
  if ((unsigned long)sys::brk(cur + 8192) != cur + 8192) return 4;
  *(volatile char *)(cur + 8000) = 1;
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  if (argc < 2) return 100;
  const char *mode = argv[1];
  // A new program starts without memory-barrier registrations.
  if (!sys::strcmp(mode, "membarrier")) return sys::call(375, 8, 0) == -1 ? 0 : 1;
  if (!sys::strcmp(mode, "exit")) return argc > 2 ? (int)sys::parse_long(argv[2]) : 0;
  if (!sys::strcmp(mode, "auxv")) return check_auxv(argc, argv, auxv);
  if (!sys::strcmp(mode, "argc")) return argc;
  if (!sys::strcmp(mode, "arg1len")) return argc > 2 ? (int)(sys::strlen(argv[2]) >> 12) : 0;
  if (!sys::strcmp(mode, "env")) return envp[0] && !sys::strcmp(envp[0], "K=V") && !envp[1] ? 0 : 1;
  if (!sys::strcmp(mode, "persona")) return (sys::personality(0xffffffffUL) & 0x400000) ? 1 : 0;
  if (!sys::strcmp(mode, "bss")) return check_bss_brk();
  if (!sys::strcmp(mode, "phdr")) return aux_value(auxv, 3) == 0 ? 0 : 1;
  if (!sys::strcmp(mode, "base")) return (int)(aux_value(auxv, 7) >> 16);
  if (!sys::strcmp(mode, "entry")) return (int)(aux_value(auxv, 9) >> 20);
  // Identity: bit 0 the effective user is 1000, bit 1 the secure mark, bit 2 dumpable.
  if (!sys::strcmp(mode, "ids"))
    return (aux_value(auxv, 12) == 1000 ? 1 : 0) | (aux_value(auxv, 23) == 1 ? 2 : 0) |
           (sys::prctl(3) == 1 ? 4 : 0);
  if (!sys::strcmp(mode, "stacklimit")) {  // the stack limit's soft value in MiB (100 for unlimited)
    unsigned long lim[2];
    if (sys::call(191 /* ugetrlimit */, 3 /* RLIMIT_STACK */, (long)lim)) return 101;
    return lim[0] == ~0UL ? 100 : (int)(lim[0] >> 20);
  }
  if (!sys::strcmp(mode, "fdname")) {
    const char *want = "/dev/fd/";
    for (int i = 0; want[i]; i++)
      if (argc < 3 || argv[2][i] != want[i]) return 1;
    return 0;
  }
  if (!sys::strcmp(mode, "pid"))
    return sys::call(sys::NR_GETPID) == sys::parse_long(argv[2]) && sys::call(sys::NR_GETTID) == sys::call(sys::NR_GETPID)
               ? 0 : 1;
  if (!sys::strcmp(mode, "stackroom")) {
    // The stack area reaches 128 KiB below the page of the lowest string, and no further.
    unsigned long low = ((unsigned long)argv[0] & ~4095UL) - 0x20000;
    if (sys::call(125, (long)low, 0x20000, 3)) return 1;
    return sys::call(125, (long)(low - 4096), 4096, 3) == -12 ? 0 : 2;
  }
  if (!sys::strcmp(mode, "execfn")) {
    unsigned long below_top = 0xc0000000UL - aux_value(auxv, 31);
    return below_top < 255 ? (int)below_top : 255;
  }
  if (!sys::strcmp(mode, "args")) {
    // The arguments joined with '|' must equal argv[2]... the last one.
    char buf[256];
    unsigned n = 0;
    for (int i = 2; i < argc - 1; i++) {
      for (const char *s = argv[i]; *s && n < sizeof(buf) - 2; s++) buf[n++] = *s;
      buf[n++] = '|';
    }
    buf[n] = 0;
    return sys::strcmp(buf, argv[argc - 1]) ? 1 : 0;
  }
  return 101;
}
