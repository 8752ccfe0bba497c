// Benchmark: epoll_wait round trips per second on an instance watching 1
// and 1000 pipes of which one is readable, beside poll on the same sets,
// and the ratio.  Each figure counts the calls that complete within one
// whole second of the wall clock (gettimeofday), in the same boot.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::now_us;

enum : long { NR_PIPE = 42, NR_SETRLIMIT = 75, NR_POLL = 168, NR_EPOLL_CTL = 255, NR_EPOLL_WAIT = 256, NR_EPOLL_CREATE1 = 329 };
constexpr int PIPES = 1000;

struct __attribute__((packed)) epoll_event {
  unsigned events;
  unsigned long long data;
};
struct pollfd {
  int fd;
  short events, revents;
};

pollfd fds[PIPES];

// Calls of one kind in one second (each must report the one ready pipe).
template <typename F> long rate(F call) {
  long long start = now_us(), end = start + 1000000, t = start;
  long n = 0;
  for (; t < end; t = now_us(), n++)
    if (call() != 1) return -1;
  return (long)(n * 1000000LL / (t - start));
}

void line(const char *text) { sys::write(1, text, sys::strlen(text)); }

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  unsigned long lim[2] = {4096, 4096};
  sys::call(NR_SETRLIMIT, 7, (long)lim);  // RLIMIT_NOFILE
  bool ok = true;
  int ready_w = -1;
  for (int i = 0; i < PIPES && ok; i++) {
    int p[2];
    ok = sys::call(NR_PIPE, (long)p) == 0;
    fds[i] = {p[0], 1, 0};
    if (i == 0) ready_w = p[1];
  }
  ok = ok && sys::write(ready_w, "x", 1) == 1;
  const int sizes[] = {1, PIPES};
  char buf[256];
  for (int n : sizes) {
    if (!ok) break;
    long ep = sys::call(NR_EPOLL_CREATE1, 0);
    for (int i = 0; i < n && ok; i++) {
      epoll_event ev = {1, (unsigned long long)i};
      ok = sys::call(NR_EPOLL_CTL, ep, 1, fds[i].fd, (long)&ev) == 0;
    }
    epoll_event out[4];
    long epoll_rate = rate([&] { return sys::call(NR_EPOLL_WAIT, ep, (long)out, 4, 0); });
    long poll_rate = rate([&] { return sys::call(NR_POLL, (long)fds, n, 0); });
    ok = ok && epoll_rate > 0 && poll_rate > 0;
    if (!ok) break;
    long ratio100 = (long)((long long)epoll_rate * 100 / poll_rate);
    tap::format(buf, sizeof(buf),
                "# bench epoll: %d pipes, one ready: epoll_wait %ld per second; baseline poll %ld per second; ratio %ld.%ld%ld\n",
                n, epoll_rate, poll_rate, ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
    line(buf);
    sys::close((int)ep);
  }
  tap::run_single("bench_epoll.wait_round_trips", ok);
}
