// Benchmark: UDP round trips over loopback beside a pipe ping-pong and the
// null system call, measured in the same boot: a one-byte datagram sent
// on a connected socket and echoed back by another process, per second.
// Each figure counts what completes within two seconds of the wall clock.
#include "../lib/sys.h"
#include "../lib/bench.h"
#include "../lib/tap.h"

using bench::run;
using bench::measure;

namespace {

enum : long { NR_IOCTL = 54, NR_PIPE = 42, NR_GETPPID = 64, NR_SOCKET = 359, NR_BIND = 361, NR_CONNECT = 362 };

struct sockaddr_in {
  uint16_t family;
  uint16_t port;
  uint32_t addr;
  uint8_t zero[8];
};

void lo_up() {
  struct {
    char name[16];
    uint16_t flags;
    char pad[14];
  } r = {{'l', 'o'}, 1, {}};
  int fd = (int)sys::call(NR_SOCKET, 1, 2, 0);
  sys::call(NR_IOCTL, fd, 0x8914, (long)&r);
  sys::close(fd);
}

// A UDP socket on 127.0.0.1:port connected to 127.0.0.1:peer.
int udp_pair_end(uint16_t port, uint16_t peer) {
  int fd = (int)sys::call(NR_SOCKET, 2, 2, 0);
  // Ports go in network byte order: 41000 is 0xa028 and is stored as 0x28a0. The address constant
  // is already swapped, so a little-endian machine lays it out as 127, 0, 0, 1.
  sockaddr_in me = {2, (uint16_t)((port >> 8) | (port << 8)), 0x0100007f, {}};
  sockaddr_in him = {2, (uint16_t)((peer >> 8) | (peer << 8)), 0x0100007f, {}};
  if (sys::call(NR_BIND, fd, (long)&me, sizeof(me)) || sys::call(NR_CONNECT, fd, (long)&him, sizeof(him))) return -1;
  return fd;
}

run udp_round_trips() {
  // Both ends are bound and connected before the fork, so the first datagram already has a
  // receiver.
  int a = udp_pair_end(41000, 41001), b = udp_pair_end(41001, 41000);
  if (a < 0 || b < 0) return {-1, 0};
  long pid = sys::fork();
  if (pid == 0) {
    char c;
    while (sys::read(b, &c, 1) == 1 && c != 'q') sys::write(b, &c, 1);
    sys::exit(0);
  }
  run r = measure([&] {
    char c = 'x';
    return sys::write(a, &c, 1) == 1 && sys::read(a, &c, 1) == 1;
  });
  // A datagram socket gives its peer no end of file, so a 'q' stops the child. The measured rounds
  // send 'x', which cannot be mistaken for it.
  sys::write(a, "q", 1);
  int st;
  sys::wait4(pid, &st, 0);
  sys::close(a);
  sys::close(b);
  return r;
}

run pipe_round_trips() {
  int to[2], from[2];
  sys::call(NR_PIPE, (long)to);
  sys::call(NR_PIPE, (long)from);
  long pid = sys::fork();
  if (pid == 0) {
    // Without this close the child would hold the write end open itself and never see the end of
    // file that stops its loop.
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
  int st;
  sys::wait4(pid, &st, 0);
  sys::close(to[0]);
  sys::close(from[0]);
  sys::close(from[1]);
  return r;
}

run null_calls() {
  return measure([] { return sys::call(NR_GETPPID) >= 0; });
}

void report(run r, run base, const char *base_what) {
  char buf[256];
  // Thousandths: 50000 per second against 200000 give 250, printed "0.250". The product is widened
  // to 64 bits, and a base rate of 0 is replaced by 1 to avoid a division by zero.
  long ratio1000 = (long)((long long)r.rate() * 1000 / (base.rate() ? base.rate() : 1));
  tap::format(buf, sizeof(buf),
              "# bench udp: loopback round trips: %ld per second; baseline %s: %ld per second; ratio %ld.%ld%ld%ld\n",
              r.rate(), base_what, base.rate(), ratio1000 / 1000, ratio1000 / 100 % 10, ratio1000 / 10 % 10,
              ratio1000 % 10);
  sys::write(1, buf, sys::strlen(buf));
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  lo_up();
  run udp = udp_round_trips(), pipe = pipe_round_trips(), null = null_calls();
  // A failed socket set-up arrives as a count of -1, so testing for more than zero covers it as
  // well as a run without a single round.
  bool ok = udp.count > 0 && pipe.count > 0 && null.count > 0;
  if (ok) {
    report(udp, pipe, "pipe ping-pong");
    report(udp, null, "null system call");
  }
  tap::run_single("bench_udp.loopback_round_trips", ok);
}
