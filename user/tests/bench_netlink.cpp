// Benchmark: netlink request-acknowledgement round trips per second (a
// request with the acknowledgement flag to routing netlink and the
// acknowledgement read back) beside a pipe round trip between two
// processes measured in the same boot, and the ratio.  Each figure counts
// the round trips that complete within two seconds of the wall clock.
#include "../lib/sys.h"
#include "../lib/bench.h"
#include "../lib/tap.h"

using bench::run;
using bench::measure;

namespace {

enum : long { NR_PIPE = 42, NR_SOCKET = 359, NR_SENDTO = 369, NR_RECVFROM = 371 };
constexpr long AF_NETLINK = 16, SOCK_RAW = 3;

run pipe_round_trips() {
  int to[2], from[2];
  sys::call(NR_PIPE, (long)to);
  sys::call(NR_PIPE, (long)from);
  long pid = sys::fork();
  if (pid == 0) {
    sys::close(to[1]);
    sys::close(from[0]);
    char c;
    while (sys::read(to[0], &c, 1) == 1) sys::write(from[1], &c, 1);
    sys::exit(0);
  }
  sys::close(to[0]);
  sys::close(from[1]);
  run r = measure([&] {
    char c = 'x';
    return sys::write(to[1], &c, 1) == 1 && sys::read(from[0], &c, 1) == 1;
  });
  sys::close(to[1]);
  int status;
  sys::wait4(pid, &status, 0);
  sys::close(from[0]);
  return r;
}

// An unhandled routing type with the acknowledgement flag: the answer is
// the error message echoing the request.
run netlink_round_trips() {
  long fd = sys::call(NR_SOCKET, AF_NETLINK, SOCK_RAW, 0);
  if (fd < 0) return {-1, 0};
  alignas(4) unsigned char req[20] = {20, 0, 0, 0, 112, 0, 5, 0};
  alignas(4) unsigned char ack[64];
  run r = measure([&] {
    return sys::call6(NR_SENDTO, fd, (long)req, sizeof(req), 0, 0, 0) == sizeof(req) &&
           sys::call6(NR_RECVFROM, fd, (long)ack, sizeof(ack), 0, 0, 0) == 40;
  });
  sys::close((int)fd);
  return r;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  run base = pipe_round_trips();
  run nl = netlink_round_trips();
  bool ok = base.count > 0 && nl.count > 0;
  if (ok) {
    char buf[256];
    long ratio100 = (long)((long long)nl.rate() * 100 / (base.rate() ? base.rate() : 1));
    tap::format(buf, sizeof(buf),
                "# bench netlink: request+acknowledgement: %ld round trips per second; baseline pipe: %ld per second; "
                "ratio %ld.%ld%ld\n",
                nl.rate(), base.rate(), ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
    sys::write(1, buf, sys::strlen(buf));
  }
  tap::run_single("bench_netlink.round_trips", ok);
}
