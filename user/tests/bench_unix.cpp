// Benchmark: local stream sockets beside pipes measured in the same boot:
// one-byte round trips between two processes per second, and 1 MiB moved
// one way in 64 KiB writes (MiB per second); then datagram send and
// receive pairs per second with a tcpdump-made filter run on each beside
// the same pairs without one.  Each figure counts what completes within two
// seconds of the wall clock.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/bench.h"
#include "../lib/tap.h"
#include "filter_fixtures.h"

using bench::run;
using bench::measure;

namespace {

enum : long { NR_PIPE = 42, NR_SOCKETPAIR = 360, NR_SETSOCKOPT = 366 };
constexpr long CHUNK = 65536, MIB = 1 << 20;

// Two channels: to[1] -> to[0] and from[1] -> from[0].
void channels(bool sockets, int to[2], int from[2]) {
  if (sockets) {
    int a[2];
    sys::call(NR_SOCKETPAIR, 1, 1, 0, (long)a);
    to[0] = from[1] = a[1];
    to[1] = from[0] = a[0];
  } else {
    sys::call(NR_PIPE, (long)to);
    sys::call(NR_PIPE, (long)from);
  }
}

run round_trips(bool sockets) {
  int to[2], from[2];
  channels(sockets, to, from);
  long pid = sys::fork();
  if (pid == 0) {
    sys::close(to[1]);
    sys::close(from[0]);
    char c;
    while (sys::read(to[0], &c, 1) == 1) sys::write(from[1], &c, 1);
    sys::exit(0);
  }
  run r = measure([&] {
    char c = 'x';
    return sys::write(to[1], &c, 1) == 1 && sys::read(from[0], &c, 1) == 1;
  });
  sys::close(to[1]);
  if (!sockets) sys::close(from[0]);
  sys::close(to[0]);
  sys::close(from[1]);
  int st;
  sys::wait4(pid, &st, 0);
  return r;
}

// MiB moved per second: the reader acknowledges each whole MiB.
run throughput(bool sockets) {
  int to[2], from[2];
  channels(sockets, to, from);
  long pid = sys::fork();
  if (pid == 0) {
    sys::close(to[1]);
    sys::close(from[0]);
    static char in[CHUNK];
    long got = 0, n;
    while ((n = sys::read(to[0], in, sizeof(in))) > 0) {
      got += n;
      if (got >= MIB) {
        got -= MIB;
        sys::write(from[1], "k", 1);
      }
    }
    sys::exit(0);
  }
  static char out[CHUNK];
  run r = measure([&] {
    for (long sent = 0; sent < MIB; sent += CHUNK)
      if (sys::write(to[1], out, CHUNK) != CHUNK) return false;
    char c;
    return sys::read(from[0], &c, 1) == 1;
  });
  sys::close(to[1]);
  if (!sockets) sys::close(from[0]);
  sys::close(to[0]);
  sys::close(from[1]);
  int st;
  sys::wait4(pid, &st, 0);
  return r;
}

using sock::sock_filter;
using sock::sock_fprog;

run datagram_pairs(bool filtered) {
  int p[2];
  sys::call(NR_SOCKETPAIR, 1, 2, 0, (long)p);
#if FILTER_FIXTURES
  static const sock_filter udp53[] = {FIXTURE_UDP_PORT_53};
  sock_fprog prog = {sizeof(udp53) / sizeof(udp53[0]), udp53};
  if (filtered && sys::call(NR_SETSOCKOPT, p[1], 1, 26, (long)&prog, sizeof(prog))) return {-1, 0};
#else
  if (filtered) return {-1, 0};
#endif
  static char frame[64], in[64];
  frame[12] = 0x08, frame[14] = 0x45, frame[23] = 17, frame[37] = 53;
  run r = measure([&] { return sys::write(p[0], frame, 64) == 64 && sys::read(p[1], in, 64) == 64; });
  sys::close(p[0]);
  sys::close(p[1]);
  return r;
}

void report(const char *what, const char *unit, run r, run base, const char *base_what) {
  char buf[256];
  long ratio100 = (long)((long long)r.rate() * 100 / (base.rate() ? base.rate() : 1));
  tap::format(buf, sizeof(buf), "# bench unix: %s: %ld %s per second; baseline %s: %ld per second; ratio %ld.%ld%ld\n",
              what, r.rate(), unit, base_what, base.rate(), ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
  sys::write(1, buf, sys::strlen(buf));
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  run pipe_rt = round_trips(false), unix_rt = round_trips(true);
  run pipe_mb = throughput(false), unix_mb = throughput(true);
  run plain = datagram_pairs(false), filtered = datagram_pairs(true);
  bool ok = pipe_rt.count > 0 && unix_rt.count > 0 && pipe_mb.count > 0 && unix_mb.count > 0 && plain.count > 0 &&
            filtered.count > 0;
  if (ok) {
    report("stream round trips", "round trips", unix_rt, pipe_rt, "pipe");
    report("stream 1 MiB transfers", "MiB", unix_mb, pipe_mb, "pipe");
    report("datagrams through a filter", "filter runs", filtered, plain, "unfiltered datagrams");
  }
  tap::run_single("bench_unix.local_sockets", ok);
}
