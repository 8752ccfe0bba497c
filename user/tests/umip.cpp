// The descriptor-table instructions under user-mode instruction
// prevention: each faults, and the kernel stores its fixed dummy result
// and continues after it; a store to an unmapped address gets SIGSEGV
// with the address.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_RT_SIGACTION = 174;
constexpr unsigned long SA_SIGINFO = 4;

struct kernel_sigaction {
  void (*handler)(int, void *, void *);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask[2];
};

// SGDT and SIDT store a zero limit and the dummy base.
void table_registers() {
  static const struct {
    bool idt;
    unsigned long base;
  } cases[] = {{false, 0xfffe0000ul}, {true, 0xffff0000ul}};
  for (const auto &c : cases) {
    unsigned char buf[8];
    for (auto &b : buf) b = 0xaa;
    if (c.idt) __asm__ __volatile__("sidt %0" : "=m"(*(unsigned char(*)[6])buf));
    else __asm__ __volatile__("sgdt %0" : "=m"(*(unsigned char(*)[6])buf));
    TAP_EXPECT_EQ(buf[0] | buf[1] << 8, 0);
    TAP_EXPECT_EQ(buf[2] | buf[3] << 8 | buf[4] << 16 | (unsigned long)buf[5] << 24, c.base);
    TAP_EXPECT_EQ(buf[6], 0xaa);  // six bytes only
  }
}

// SMSW, SLDT and STR into registers: as many bytes as the operand size.
void status_registers() {
  unsigned long eax = 0x12345678, msw = 0, ldt = 0xffff, tr = 0;
  __asm__ __volatile__("smsw %w0" : "+a"(eax));
  TAP_EXPECT_EQ(eax, 0x12340033ul);
  __asm__ __volatile__("smsw %0" : "=r"(msw));
  TAP_EXPECT_EQ(msw, 0x80050033ul);
  __asm__ __volatile__("sldt %0" : "+r"(ldt));
  TAP_EXPECT_EQ(ldt, 0ul);
  __asm__ __volatile__("str %0" : "=r"(tr));
  TAP_EXPECT_EQ(tr, 0x80ul);
  unsigned short m16 = 0;
  __asm__ __volatile__("smsw %0" : "=m"(m16));
  TAP_EXPECT_EQ(m16, 0x33);
}

void on_segv(int sig, void *info, void *) {
  const int *si = (const int *)info;
  unsigned long addr = *(const unsigned long *)((const char *)info + 12);
  sys::exit(sig == 11 && si[2] == 1 && addr == 0x10 ? 42 : 43);
}

void unmapped_store() {
  long pid = sys::fork();
  if (pid == 0) {
    kernel_sigaction sa = {on_segv, SA_SIGINFO, nullptr, {0, 0}};
    sys::call(NR_RT_SIGACTION, 11, (long)&sa, 0, 8);
    __asm__ __volatile__("sldt (%0)" ::"r"(0x10ul) : "memory");
    sys::exit(1);
  }
  int status = 0;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 42 << 8);
}

const tap::test_case cases[] = {
    {"table_registers", table_registers},
    {"status_registers", status_registers},
    {"unmapped_store", unmapped_store},
};

}  // namespace

extern "C" int main() { tap::run("umip", cases, sizeof(cases) / sizeof(cases[0])); }
