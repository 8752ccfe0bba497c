// The Intel client uncore from user space.  Booted with
// "pmu_model=skylake_client" the register model is a one-core Skylake
// client (no hypervisor bit) with the client uncore's boxes: one cbox,
// named "uncore_cbox" without a box index, and "uncore_arb", with their
// sysfs files; CPU-wide counts grow, sampling is refused.
#include "../lib/perf_attr.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_PERF_EVENT_OPEN = 336, NR_IOCTL = 54 };
enum : unsigned long { C_ENABLE = 0x2400, C_DISABLE = 0x2401 };

constexpr const char *DEV = "/sys/bus/event_source/devices/";

// The file's text ("" when it cannot be read).
const char *file(const char *pmu, const char *name) {
  static char path[128], buf[128];
  tap::format(path, sizeof(path), "%s%s/%s", DEV, pmu, name);
  buf[0] = 0;
  if (text::slurp(path, buf, sizeof(buf)) < 0) buf[0] = 0;
  return buf;
}

bool same(const char *a, const char *b) { return sys::strlen(a) == sys::strlen(b) && text::starts(a, b); }

long pmu_type(const char *pmu) {
  const char *t = file(pmu, "type");
  return *t ? sys::parse_long(t) : -1;
}

long open_uncore(long type, unsigned long long config, unsigned long long period) {
  attr_rec a = {};
  a.type = (unsigned)type;
  a.size = sizeof(a);
  a.config = config;
  a.sample_interval = period;
  a.flags = 1;  // disabled
  return sys::call(NR_PERF_EVENT_OPEN, (long)&a, -1, 0, -1, 0);
}

// One box is named without an index; the files of the type.
void sysfs_files() {
  TAP_EXPECT_GE(pmu_type("uncore_cbox"), 6);
  TAP_EXPECT_EQ(pmu_type("uncore_cbox_0"), -1);
  TAP_EXPECT_GE(pmu_type("uncore_arb"), 6);
  TAP_EXPECT_TRUE(same(file("uncore_cbox", "cpumask"), "0\n"));
  TAP_EXPECT_TRUE(same(file("uncore_cbox", "format/event"), "config:0-7\n"));
  TAP_EXPECT_TRUE(same(file("uncore_cbox", "format/cmask"), "config:24-28\n"));
  TAP_EXPECT_TRUE(text::starts(file("uncore_cbox", "events/clockticks"), "event=0xff,umask=0"));
}

// CPU-wide counts of the cbox's clock ticks (the fixed counter) and of a
// general counter of the cbox and the arb box grow between two reads.
void counts() {
  struct {
    const char *pmu;
    unsigned long long config;
  } kinds[] = {{"uncore_cbox", 0xff}, {"uncore_cbox", 0x0f34}, {"uncore_arb", 0x0180}};
  for (auto &k : kinds) {
    long fd = open_uncore(pmu_type(k.pmu), k.config, 0);
    if (!TAP_EXPECT_GE(fd, 0)) continue;
    TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_ENABLE, 0), 0);
    unsigned long long first = 0, second = 0;
    for (long long end = sys::now_us() + 2000000; sys::now_us() < end && !first;)
      TAP_EXPECT_EQ(sys::read((int)fd, &first, 8), 8);
    for (long long end = sys::now_us() + 2000000; sys::now_us() < end && second <= first;)
      TAP_EXPECT_EQ(sys::read((int)fd, &second, 8), 8);
    sys::call(NR_IOCTL, fd, (long)C_DISABLE, 0);
    TAP_EXPECT_GT(first, 0ull);
    TAP_EXPECT_GT(second, first);
    sys::close((int)fd);
  }
}

// Uncore events count; they never sample.
void sampling() { TAP_EXPECT_EQ(open_uncore(pmu_type("uncore_cbox"), 0xff, 100000), -22); }

const tap::test_case cases[] = {
    {"sysfs_files", sysfs_files},
    {"counts", counts},
    {"sampling", sampling},
};

}  // namespace

extern "C" int main(int, char **) {
  sys::mount_fresh("sysfs", "/sys", 0555);
  tap::run("perf_uncore", cases, sizeof(cases) / sizeof(cases[0]));
}
