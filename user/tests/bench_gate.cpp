// Benchmark of the shared system-call image: getpid per second through
// int 0x80 (the baseline) and through __kernel_vsyscall, and
// __vdso_gettimeofday per second beside the gettimeofday call (slot 78),
// with the ratios, in the same boot.  Each figure counts rounds of 1024
// calls that complete within one second of the wall clock.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::now_us;

unsigned long sysinfo, base;

long getpid_int80() { return sys::call(sys::NR_GETPID); }
long getpid_vsyscall() {
  long ret;
  asm volatile("call *%1" : "=a"(ret) : "m"(sysinfo), "a"(sys::NR_GETPID) : "memory");
  return ret;
}
struct timeval32 {
  long sec, usec;
};

long gtod_call() {
  timeval32 tv;
  return sys::call(78, (long)&tv, 0);
}
long gtod_vdso() {
  timeval32 tv;
  return ((long (*)(timeval32 *, void *))(base + 0x580))(&tv, nullptr);
}

// Calls per second of fn.
long rate(long (*fn)()) {
  long long start = now_us(), end = start + 1000000, t = start;
  long n = 0;
  while (t < end) {
    for (int i = 0; i < 1024; i++) fn();
    n += 1024;
    t = now_us();
  }
  return (long)(n * 1000000LL / (t - start));
}

void line(const char *text) { sys::write(1, text, sys::strlen(text)); }

void report(const char *what, long value, const char *base_what, long baseline) {
  char buf[256];
  long ratio100 = (long)((long long)value * 100 / (baseline ? baseline : 1));
  tap::format(buf, sizeof(buf), "# bench gate: %s: %ld per second; baseline %s: %ld per second; ratio %ld.%ld%ld\n",
              what, value, base_what, baseline, ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
  line(buf);
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  for (unsigned long *a = auxv; a[0]; a += 2) {
    if (a[0] == 32) sysinfo = a[1];
    if (a[0] == 33) base = a[1];
  }
  bool ok = sysinfo && base;
  if (ok) {
    report("getpid through __kernel_vsyscall", rate(getpid_vsyscall), "getpid through int 0x80", rate(getpid_int80));
    report("__vdso_gettimeofday", rate(gtod_vdso), "gettimeofday call (slot 78)", rate(gtod_call));
  }
  tap::run_single("bench_gate.rates", ok);
}
