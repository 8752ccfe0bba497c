// Benchmark: TCP over loopback in the same boot as its baselines: 64 MiB
// streamed to another process beside 64 MiB through a pipe and a 64 MiB
// memcpy, its bytes per cycle beside a 64 KiB memcpy repeated (the copy
// that stays in the caches, as the user copies of 64 KiB writes and reads
// do), and connect+accept+close cycles per second beside pipe()+close
// pairs.  Run by hand: run-qemu.py --user bench_tcp.  With the argument
// "stream" (after "--" on the command line) it only streams, ten times, for
// a profiler to watch (tools/qemu-profile.py).
#include "../lib/bench.h"
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;

enum : long { NR_PIPE = 42, NR_SOCKET = 359, NR_BIND = 361, NR_CONNECT = 362, NR_LISTEN = 363, NR_ACCEPT4 = 364 };

constexpr size_t CHUNK = 65536, TOTAL = 64u << 20;
char chunk[CHUNK], sink[CHUNK];

using bench::copy_words;

using bench::rdtsc;

sock::sockaddr_in lo(uint16_t port) { return {2, __builtin_bswap16(port), 0x0100007f, {}}; }

unsigned long long stream_cycles;  // of the last stream

// Microseconds to move TOTAL bytes from `out` to a child reading `in`; -1 on failure.
long long stream(int out, int in, int close_in_parent) {
  long pid = sys::fork();
  if (pid == 0) {
    sys::close(out);
    size_t got = 0;
    for (long n; (n = sys::read(in, sink, CHUNK)) > 0;) got += (size_t)n;
    sys::exit(got == TOTAL ? 0 : 1);
  }
  if (close_in_parent) sys::close(in);
  unsigned long long cycles = rdtsc();
  long long start = sys::now_us();
  for (size_t sent = 0; sent < TOTAL;) {
    long n = sys::write(out, chunk, CHUNK);
    if (n <= 0) return -1;
    sent += (size_t)n;
  }
  sys::close(out);
  int st = -1;
  sys::wait4(pid, &st, 0);
  long long us = sys::now_us() - start;
  stream_cycles = rdtsc() - cycles;
  return st == 0 ? us : -1;
}

long long tcp_stream(uint16_t port = 42500) {
  int l = (int)call(NR_SOCKET, 2, 1, 0), c = (int)call(NR_SOCKET, 2, 1, 0);
  auto at = lo(port);
  if (call(NR_BIND, l, (long)&at, sizeof(at)) || call(NR_LISTEN, l, 1) || call(NR_CONNECT, c, (long)&at, sizeof(at)))
    return -1;
  int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
  sys::close(l);
  if (a < 0) return -1;
  return stream(c, a, 1);
}

long long pipe_stream() {
  int fd[2];
  if (call(NR_PIPE, (long)fd)) return -1;
  return stream(fd[1], fd[0], 1);
}

long long memcpy_stream() {
  static char from[1 << 20], to[1 << 20];
  memset(from, 'm', sizeof(from));  // both buffers mapped before the timing
  memset(to, 0, sizeof(to));
  long long start = sys::now_us();
  for (size_t done = 0; done < TOTAL; done += sizeof(from)) copy_words(to, from, sizeof(from) / 4);
  return sys::now_us() - start;
}

// Cycles of the lowest of ten 64 KiB copies (chunk to sink).
unsigned long long small_copy_cycles() { return bench::fastest_copy(sink, chunk, CHUNK, 10); }

bench::run connect_cycles() {
  int l = (int)call(NR_SOCKET, 2, 1, 0);
  auto at = lo(42501);
  if (call(NR_BIND, l, (long)&at, sizeof(at)) || call(NR_LISTEN, l, 16)) return {-1, 0};
  bench::run r = bench::measure([&] {
    int c = (int)call(NR_SOCKET, 2, 1, 0);
    if (c < 0 || call(NR_CONNECT, c, (long)&at, sizeof(at))) return false;
    int a = (int)call(NR_ACCEPT4, l, 0, 0, 0);
    if (a < 0) return false;
    sys::close(c);
    sys::close(a);
    return true;
  });
  sys::close(l);
  return r;
}

bench::run pipe_cycles() {
  return bench::measure([] {
    int fd[2];
    if (call(NR_PIPE, (long)fd)) return false;
    sys::close(fd[0]);
    sys::close(fd[1]);
    return true;
  });
}

void ratio_line(const char *what, long value, const char *base_what, long base, const char *unit) {
  char buf[256];
  long r1000 = (long)((long long)value * 1000 / (base ? base : 1));
  tap::format(buf, sizeof(buf), "# bench tcp: %s: %ld %s; baseline %s: %ld %s; ratio %ld.%ld%ld%ld\n", what, value,
              unit, base_what, base, unit, r1000 / 1000, r1000 / 100 % 10, r1000 / 10 % 10, r1000 % 10);
  sys::write(1, buf, sys::strlen(buf));
}

long mib_per_s(long long us) { return us > 0 ? (long)((long long)(TOTAL >> 20) * 1000000 / us) : 0; }

}  // namespace

extern "C" int main(int argc, char **argv) {
  sock::lo_up();
  for (size_t i = 0; i < CHUNK; i++) chunk[i] = (char)i;
  if (argc > 1 && sys::strcmp(argv[1], "stream") == 0) {
    bool ok = true;
    for (int i = 0; i < 10; i++) ok &= tcp_stream((uint16_t)(42510 + i)) > 0;
    tap::run_single("bench_tcp.stream", ok);
  }
  long long tcp = tcp_stream();
  unsigned long long tcp_cycles = stream_cycles;
  long long pipe = pipe_stream(), copy = memcpy_stream();
  unsigned long long small_copy = small_copy_cycles();
  bench::run conn = connect_cycles(), pipes = pipe_cycles();
  bool ok = tcp > 0 && pipe > 0 && copy > 0 && conn.count > 0 && pipes.count > 0;
  if (ok) {
    ratio_line("64 MiB over loopback", mib_per_s(tcp), "64 MiB through a pipe", mib_per_s(pipe), "MiB/s");
    ratio_line("64 MiB over loopback", mib_per_s(tcp), "a 64 MiB memcpy", mib_per_s(copy), "MiB/s");
    // Bytes per thousand cycles: TOTAL / tcp_cycles and CHUNK / small_copy.
    long tcp_bpk = (long)((unsigned long long)TOTAL * 1000 / (tcp_cycles ? tcp_cycles : 1));
    long copy_bpk = (long)((unsigned long long)CHUNK * 1000 / (small_copy ? small_copy : 1));
    ratio_line("64 MiB over loopback", tcp_bpk, "a 64 KiB memcpy", copy_bpk, "bytes per 1000 cycles");
    ratio_line("connect+accept+close", conn.rate(), "pipe()+close", pipes.rate(), "per second");
  }
  tap::run_single("bench_tcp.loopback", ok);
}
