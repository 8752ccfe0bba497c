// Benchmark: pipe round trips per second between two processes with no
// performance event, with one inherited task clock (the echo's context is
// a clone of the caller's, so their switches swap contexts), and with a
// separate task clock on each side (no clones: each switch takes one
// context off and puts the other on), each beside the no-event figure of
// the same boot and the ratio; and page faults per second under a period-1
// fault event sampling into a mapped ring that is read as it fills, beside
// no event.
#include "../lib/sys.h"
#include "../lib/bench.h"
#include "../lib/tap.h"

using bench::measure;
using bench::run;

namespace {

enum : long { NR_PIPE = 42, NR_PERF_EVENT_OPEN = 336, NR_MMAP2 = 192, NR_MUNMAP = 91 };

struct attr_rec {
  unsigned type, size;
  unsigned long long config, sample_interval, sample_kinds, read_layout, flags;
  unsigned char rest[120 - 48];
};
static_assert(sizeof(attr_rec) == 120);

long task_clock(bool inherit) {
  attr_rec a = {};
  a.type = 1;
  a.size = sizeof(a);
  a.config = 1;
  a.flags = inherit ? 2 : 0;
  return sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 8);
}

enum class mode { none, inherited, separate };

run pipe_round_trips(mode m) {
  int to[2], from[2];
  sys::call(NR_PIPE, (long)to);
  sys::call(NR_PIPE, (long)from);
  long ev = m == mode::inherited ? task_clock(true) : m == mode::separate ? task_clock(false) : -1;
  long pid = sys::fork();
  if (pid == 0) {
    sys::close(to[1]);
    sys::close(from[0]);
    if (m == mode::separate) task_clock(false);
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
  if (ev >= 0) {
    unsigned long long v = 0;
    if (sys::read((int)ev, &v, 8) != 8 || !v) r.count = -1;
    sys::close((int)ev);
  }
  return r;
}

// Faults in 16 fresh anonymous pages per batch; with an event, the ring's
// reader catches up after each batch.
run page_faults(bool sampled) {
  long ev = -1, ring = -1;
  if (sampled) {
    attr_rec a = {};
    a.type = 1;
    a.size = sizeof(a);
    a.config = 2;  // page faults
    a.sample_interval = 1;
    a.sample_kinds = 1 | 2 | 8;  // ip, tid, address
    a.flags = 1ull << 5;         // user mode only
    ev = sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 8);
    if (ev < 0) return {-1, 0};
    ring = sys::call6(NR_MMAP2, 0, 9 * 4096, 3, 1, ev, 0);
    if ((unsigned long)ring >= 0xfffff000ul) return {-1, 0};
  }
  run r = bench::measure_batches([&]() -> long {
    long p = sys::call6(NR_MMAP2, 0, 16 * 4096, 3, 0x22, -1, 0);
    if ((unsigned long)p >= 0xfffff000ul) return -1;
    for (int i = 0; i < 16; i++) ((volatile char *)p)[i * 4096] = 1;
    sys::call(NR_MUNMAP, p, 16 * 4096);
    if (ring >= 0) {
      volatile unsigned long long *pos = (volatile unsigned long long *)(ring + 1024);
      pos[1] = pos[0];  // read position = write position
    }
    return 16;
  });
  if (ev >= 0) {
    unsigned long long v = 0;
    if (sys::read((int)ev, &v, 8) != 8 || !v) r.count = -1;
    sys::call(NR_MUNMAP, ring, 9 * 4096);
    sys::close((int)ev);
  }
  return r;
}

void report(const char *what, run r, run base, const char *unit = "round trips") {
  char buf[256];
  long ratio100 = (long)((long long)r.rate() * 100 / (base.rate() ? base.rate() : 1));
  tap::format(buf, sizeof(buf),
              "# bench perf: %s: %ld %s per second; baseline no event: %ld per second; ratio %ld.%ld%ld\n",
              what, r.rate(), unit, base.rate(), ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
  sys::write(1, buf, sys::strlen(buf));
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  run base = pipe_round_trips(mode::none);
  run inherited = pipe_round_trips(mode::inherited);
  run separate = pipe_round_trips(mode::separate);
  run faults_base = page_faults(false);
  run faults_sampled = page_faults(true);
  bool ok = base.count > 0 && inherited.count > 0 && separate.count > 0 && faults_base.count > 0 &&
            faults_sampled.count > 0;
  if (ok) {
    report("one inherited task clock (swapped clones)", inherited, base);
    report("a task clock on each side", separate, base);
    report("a period-1 fault event sampling into a ring", faults_sampled, faults_base, "page faults");
  }
  tap::run_single("bench_perf.round_trips", ok);
}
