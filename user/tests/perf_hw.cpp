// Hardware performance events from user space on the register model's
// Intel processor ("pmu_model=skylake"): the "cpu" pmu's sysfs files,
// hardware, cache and raw counts, samples driven by overflow NMIs, and
// precise cycles: refused without PEBS, sampled from the PEBS buffer with
// it ("pmu_model_pebs=1").
#include "../lib/perf_hw.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using namespace perf_hw;

void cpu_sysfs(void) {
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/cpu/type", "4\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/cpu/caps/pmu_name", "skylake\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/cpu/format/event", "config:0-7\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/cpu/format/any", "config:21\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/cpu/format/offcore_rsp", "config1:0-63\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/cpu/freeze_on_smi", "1\n"));
  const char *freeze = "/sys/bus/event_source/devices/cpu/freeze_on_smi";
  struct {
    const char *text;
    long ret;
    const char *after;
  } writes[] = {{"2\n", -22, "1\n"}, {"0\n", 2, "0\n"}, {"1\n", 2, "1\n"}};
  for (auto &w : writes) {
    long fd = sys::open(freeze, 1);
    TAP_EXPECT_GE(fd, 0);
    TAP_EXPECT_EQ(sys::write((int)fd, w.text, 2), w.ret);
    sys::close((int)fd);
    TAP_EXPECT_TRUE(file_is(freeze, w.after));
  }
}

// Instructions (fixed counter 0), an L1D read-access cache event and the
// raw unhalted-cycles event all count.
void counts(void) {
  struct {
    unsigned type;
    unsigned long long config;
  } kinds[] = {{0, 1}, {3, 0}, {4, 0x3c}};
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
                          (unsigned long)k.config);
      sys::write(1, line, (unsigned long)n);
    }
    TAP_EXPECT_GT(v, 0ull);
    sys::close((int)fd);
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

// Precise cycles (precision 1): -95 while "max_precise" is 0 (no PEBS); otherwise
// every sample comes from a PEBS record (a wake-up per sample keeps one
// record per interrupt).
void precise_samples(void) {
  // The buffers exist while the hardware has a user: a counting event holds it.
  attr_rec plain = hw_attr(0, 0);
  long holder = open_event(&plain);
  TAP_EXPECT_GE(holder, 0);
  char buf[8] = {};
  long mfd = sys::open("/sys/bus/event_source/devices/cpu/caps/max_precise", 0);
  TAP_EXPECT_GE(mfd, 0);
  TAP_EXPECT_GT(sys::read((int)mfd, buf, sizeof(buf) - 1), 0);
  sys::close((int)mfd);
  attr_rec a = hw_attr(0, 0, 1000000);
  a.flags |= 1ull << 15;
  a.wakeup = 1;
  long fd = open_event(&a);
  if (buf[0] == '0') {
    TAP_EXPECT_EQ(fd, -95L);
    sys::close((int)holder);
    return;
  }
  TAP_EXPECT_GE(fd, 0);
  long base = sys::call6(NR_MMAP2, 0, 17 * 4096L, 3, 1, fd, 0);
  TAP_EXPECT_TRUE((unsigned long)base < 0xfffff000ul);
  ioctl(fd, C_ENABLE);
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
  sys::close((int)holder);
}

const tap::test_case cases[] = {
    {"cpu_sysfs", cpu_sysfs},
    {"counts", counts},
    {"nmi_samples", nmi_samples},
    {"precise_samples", precise_samples},
};

}  // namespace

extern "C" int main(int, char **) {
  sys::mount_fresh("sysfs", "/sys", 0555);
  tap::run("perf_hw", cases, sizeof(cases) / sizeof(cases[0]));
}
