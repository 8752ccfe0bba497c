// Benchmark: 4 KiB reads per second from a cached tmpfs file through a
// ring, one submission entry per enter call and 32 per enter call, each
// beside pread of the same file measured in the same boot, and the ratios.
// Each figure counts the reads that complete within two seconds of the
// wall clock.
#include "../lib/sys.h"
#include "../lib/bench.h"
#include "../lib/tap.h"
#include "uring_ring.h"

using bench::run;
using bench::measure_batches;

namespace {

using namespace uring;

constexpr long NR_PREAD64 = 180;
constexpr u32 FILE_PAGES = 64;
char buf[32][4096];

run preads(int fd) {
  u32 page = 0;
  return measure_batches([&] {
    long off = (long)(page++ % FILE_PAGES) * 4096;
    return sys::call6(NR_PREAD64, fd, (long)buf[0], 4096, off, 0, 0) == 4096 ? 1L : -1L;
  });
}

run ring_reads(ring *r, int fd, u32 per_enter) {
  u32 page = 0;
  return measure_batches([&] {
    for (u32 i = 0; i < per_enter; i++)
      prep_rw(r, OP_READ, i + 1, fd, buf[i], 4096, (u64)(page++ % FILE_PAGES) * 4096);
    if (enter(r->fd, per_enter, per_enter, GETEVENTS) != (long)per_enter) return -1L;
    for (u32 i = 0; i < per_enter; i++) {
      cqe_t c;
      if (wait_cqe(r, &c) || c.res != 4096) return -1L;
    }
    return (long)per_enter;
  });
}

void report(const char *what, run r, run base) {
  char line[256];
  long ratio100 = (long)((long long)r.rate() * 100 / (base.rate() ? base.rate() : 1));
  tap::format(line, sizeof(line),
              "# bench uring: %s: %ld reads per second; baseline pread: %ld per second; ratio %ld.%ld%ld\n", what,
              r.rate(), base.rate(), ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
  sys::write(1, line, sys::strlen(line));
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::call(sys::NR_MKDIR, (long)"/u", 0755);
  sys::call(sys::NR_MOUNT, (long)"tmpfs", (long)"/u", (long)"tmpfs", 0, 0);
  long fd = sys::open("/u/data", sys::O_CREAT | sys::O_RDWR, 0644);
  for (u32 i = 0; i < FILE_PAGES; i++) sys::write((int)fd, buf[0], 4096);
  ring r;
  bool ok = fd >= 0 && ring_init(&r, 32) == 0;
  if (ok) {
    run base1 = preads((int)fd);
    run one = ring_reads(&r, (int)fd, 1);
    run base32 = preads((int)fd);
    run many = ring_reads(&r, (int)fd, 32);
    ok = base1.count > 0 && one.count > 0 && base32.count > 0 && many.count > 0;
    if (ok) {
      report("one entry per enter", one, base1);
      report("32 entries per enter", many, base32);
    }
  }
  tap::run_single("bench_uring.reads", ok);
}
