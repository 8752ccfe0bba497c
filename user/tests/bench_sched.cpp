// Benchmark: wake-up latency of two FIFO tasks passing a byte back and
// forth through two pipes, beside the same pair in the fair class, and the
// ratio.  Each figure counts the round trips that complete within half a
// second of the wall clock (gettimeofday), in the same boot; half a second
// stays inside the real-time limit of 950 ms a second.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_PIPE = 42, NR_KILL = 37, NR_SCHED_SETSCHEDULER = 156;

// Round trips in half a second and the microseconds they took; -1 on a failure.
long ping_pong(long policy, long long *elapsed) {
  int prio = policy ? 10 : 0;
  if (sys::call(NR_SCHED_SETSCHEDULER, 0, policy, (long)&prio)) return -1;
  int to_child[2], to_parent[2];
  if (sys::call(NR_PIPE, (long)to_child) || sys::call(NR_PIPE, (long)to_parent)) return -1;
  long pid = sys::fork();
  if (pid == 0) {
    char c;
    while (sys::read(to_child[0], &c, 1) == 1 && c) sys::write(to_parent[1], &c, 1);
    sys::exit(0);
  }
  long long start = sys::now_us(), end = start + 500000;
  long n = 0;
  char c = 1;
  for (long long t = start; t < end; t = sys::now_us(), n++) {
    if (sys::write(to_child[1], &c, 1) != 1 || sys::read(to_parent[0], &c, 1) != 1) return -1;
  }
  *elapsed = sys::now_us() - start;
  c = 0;
  sys::write(to_child[1], &c, 1);
  int status;
  sys::wait4(pid, &status, 0);
  for (int i = 0; i < 2; i++) {
    sys::close(to_child[i]);
    sys::close(to_parent[i]);
  }
  prio = 0;
  sys::call(NR_SCHED_SETSCHEDULER, 0, 0, (long)&prio);
  return n;
}

void line(const char *text) { sys::write(1, text, sys::strlen(text)); }

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  char buf[256];
  long long fair_us = 0, fifo_us = 0;
  long fair = ping_pong(0, &fair_us);
  long fifo = ping_pong(1, &fifo_us);
  bool ok = fair > 0 && fifo > 0;
  if (ok) {
    long fair_ns = (long)(fair_us * 1000 / fair), fifo_ns = (long)(fifo_us * 1000 / fifo);
    long ratio100 = (long)((long long)fifo_ns * 100 / (fair_ns ? fair_ns : 1));
    tap::format(buf, sizeof(buf),
                "# bench sched: FIFO pipe round trip: %ld ns; baseline fair pair: %ld ns; ratio %ld.%ld%ld\n",
                fifo_ns, fair_ns, ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
    line(buf);
  }
  tap::run_single("bench_sched.fifo_wakeup", ok);
}
