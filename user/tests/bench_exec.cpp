// Benchmark: fork + execve + wait4 per second of a program that only
// exits, beside fork + wait4 of a child that exits at once, and the ratio.
// Each figure counts the rounds that complete within two whole seconds of
// the wall clock (gettimeofday), in the same boot.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::now_us;

const char *const argv_exit[] = {"/t/probe", "exit", nullptr};
const char *const no_env[] = {nullptr};

// Rounds of one kind in two seconds, and the microseconds they took.
long rounds(bool with_exec, long long *elapsed) {
  long long start = now_us(), end = start + 2000000;
  long n = 0;
  for (long long t = start; t < end; t = now_us(), n++) {
    long pid = sys::fork();
    if (pid == 0) {
      if (with_exec) sys::execve("/t/probe", argv_exit, no_env);
      sys::exit(0);
    }
    int status;
    if (pid < 0 || sys::wait4(pid, &status, 0) != pid || status != 0) return -1;
  }
  *elapsed = now_us() - start;
  return n;
}

void line(const char *text) { sys::write(1, text, sys::strlen(text)); }

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  char buf[256];
  long long base_us = 0, exec_us = 0;
  long base = rounds(false, &base_us);
  long execs = rounds(true, &exec_us);
  bool ok = base > 0 && execs > 0;
  if (ok) {
    long base_rate = (long)(base * 1000000LL / base_us), exec_rate = (long)(execs * 1000000LL / exec_us);
    long ratio100 = (long)((long long)base_rate * 100 / (exec_rate ? exec_rate : 1));
    tap::format(buf, sizeof(buf), "# bench exec: fork+execve+wait4: %ld per second; baseline fork+wait4: %ld per second; ratio %ld.%ld%ld\n",
                exec_rate, base_rate, ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
    line(buf);
  }
  tap::run_single("bench_exec.fork_exec_wait", ok);
}
