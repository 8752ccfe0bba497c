// Hardware performance events from user space on the register model's
// Netburst ("pmu_model=netburst"): the "cpu" pmu's format files, generic,
// cache and raw counts, the driver's raw refusals, and samples driven by
// overflow NMIs.
#include "../lib/perf_hw.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using namespace perf_hw;

void cpu_sysfs(void) {
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/cpu/type", "4\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/cpu/format/cccr", "config:0-31\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/cpu/format/escr", "config:32-62\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/cpu/format/ht", "config:63\n"));
}

constexpr unsigned long long BIND(unsigned long long i) { return i << 57; }
constexpr unsigned long long EMASK(unsigned long long m) { return m << 32; }

// Cycles, instructions, an L1D read-miss cache event and a raw event
// (binding 38 with event-mask bits 9 and 11) all count.
void counts(void) {
  struct {
    unsigned type;
    unsigned long long config;
  } kinds[] = {{0, 0}, {0, 1}, {3, 0x10000}, {4, BIND(38) | EMASK(0xA00)}};
  for (auto &k : kinds) {
    attr_rec a = hw_attr(k.type, k.config);
    long fd = open_event(&a);
    TAP_EXPECT_GE(fd, 0);
    ioctl(fd, C_ENABLE);
    bool read_ok;
    unsigned long long v = spin_for_count(fd, &read_ok);
    TAP_EXPECT_TRUE(read_ok);
    ioctl(fd, C_DISABLE);
    if (!v) {
      char line[64];
      int n = tap::format(line, sizeof(line), "# type %d config %lx counted nothing\n", (int)k.type,
                          (unsigned long)(k.config >> 32));
      sys::write(1, line, (unsigned long)n);
    }
    TAP_EXPECT_GT(v, 0ull);
    sys::close((int)fd);
  }
}

// Raw configurations the driver refuses: an event mask outside the
// binding's, the metric-enable request, a metric past 9, a binding past 45.
void refusals(void) {
  const unsigned long long configs[] = {BIND(24) | EMASK(0x400), BIND(37) | EMASK(0x200) | 0x80,
                                        BIND(37) | EMASK(0x200) | 10, BIND(46)};
  for (unsigned long long c : configs) {
    attr_rec a = hw_attr(4, c);
    TAP_EXPECT_EQ(open_event(&a), -22);
  }
}

// Cycles sampled every 1,000,000: the overflow NMIs write samples.
void nmi_samples(void) {
  attr_rec a = hw_attr(0, 0, 1000000);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  long base = sys::call6(NR_MMAP2, 0, 17 * 4096L, 3, 1, fd, 0);
  TAP_EXPECT_TRUE((unsigned long)base < 0xfffff000ul);
  ioctl(fd, C_ENABLE);
  // At 200,000 a tick a sample is due every fifth tick.
  // Until two samples are in the ring: other records (a throttle, a lost
  // count) may come first, so the ring's size alone says nothing.
  bool ok = true;
  spin_for_samples(base, 2, &ok);
  ioctl(fd, C_DISABLE);
  int samples = ring_samples(base, &ok);
  TAP_EXPECT_TRUE(ok);
  TAP_EXPECT_GE(samples, 2);
  sys::call(NR_MUNMAP, base, 17 * 4096L);
  sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"cpu_sysfs", cpu_sysfs},
    {"counts", counts},
    {"refusals", refusals},
    {"nmi_samples", nmi_samples},
};

}  // namespace

extern "C" int main(int, char **) {
  sys::mount_fresh("sysfs", "/sys", 0555);
  tap::run("perf_p4", cases, sizeof(cases) / sizeof(cases[0]));
}
