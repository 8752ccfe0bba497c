// Hardware performance events from user space on the register model's AMD
// processor ("pmu_model=amd17h" under an AMD -cpu): the core counters
// counting and sampling through the overflow NMI, "ibs_op" and "ibs_fetch"
// samples through their NMI (with the raw registers), and "amd_l3"
// counting CPU-wide.
#include "../lib/perf_hw.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using namespace perf_hw;

// The dynamic type of a pmu, from its "type" file; -1 without it.
long pmu_type(const char *name) {
  char path[96], buf[16] = {};
  tap::format(path, sizeof(path), "/sys/bus/event_source/devices/%s/type", name);
  long fd = sys::open(path, 0);
  if (fd < 0) return -1;
  long n = sys::read((int)fd, buf, sizeof(buf) - 1);
  sys::close((int)fd);
  long v = 0;
  for (long i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) v = v * 10 + (buf[i] - '0');
  return n > 0 ? v : -1;
}

// Counts of an event until it moves (the model counts once a tick).
unsigned long long count_of(const attr_rec *a, long pid, long cpu) {
  long fd = open_event(a, pid, cpu);
  TAP_EXPECT_GE(fd, 0);
  if (fd < 0) return 0;
  ioctl(fd, C_ENABLE);
  bool read_ok;
  unsigned long long v = spin_for_count(fd, &read_ok);
  TAP_EXPECT_TRUE(read_ok);
  ioctl(fd, C_DISABLE);
  sys::close((int)fd);
  return v;
}

// Samples written into the ring of an event until at least `want`.
int samples_of(const attr_rec *a, int want, long pid = 0, long cpu = -1) {
  long fd = open_event(a, pid, cpu);
  TAP_EXPECT_GE(fd, 0);
  if (fd < 0) return 0;
  long base = sys::call6(NR_MMAP2, 0, 17 * 4096L, 3, 1, fd, 0);
  TAP_EXPECT_TRUE((unsigned long)base < 0xfffff000ul);
  if ((unsigned long)base >= 0xfffff000ul) return 0;
  ioctl(fd, C_ENABLE);
  bool ok = true;
  int samples = spin_for_samples(base, want, &ok);
  ioctl(fd, C_DISABLE);
  sys::call(NR_MUNMAP, base, 17 * 4096L);
  sys::close((int)fd);
  return samples;
}

void cpu_sysfs(void) {
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/cpu/format/event", "config:0-7,32-35\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/amd_l3/format/slicemask", "config:48-51\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/amd_df/format/event", "config:0-7,32-35,59-60\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/ibs_op/format/cnt_ctl", "config:19\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/ibs_fetch/format/rand_en", "config:57\n"));
}

// Instructions, a raw cycles event and a cache event count on the core counters.
void counts(void) {
  struct {
    unsigned type;
    unsigned long long config;
  } kinds[] = {{0, 1}, {4, 0x76}, {3, 0}};
  for (auto &k : kinds) {
    attr_rec a = hw_attr(k.type, k.config);
    TAP_EXPECT_GT(count_of(&a, 0, -1), 0ull);
  }
}

// Cycles sampled through the overflow NMI.
void nmi_samples(void) {
  attr_rec a = hw_attr(0, 0, 1000000);
  TAP_EXPECT_GE(samples_of(&a, 2), 2);
}

// "ibs_op" and "ibs_fetch" sample CPU-wide (they have no task contexts)
// through their NMI, and so does a precise cycles event of the "cpu" pmu
// (served by "ibs_op"); per task they are refused.
void ibs_samples(void) {
  long op = pmu_type("ibs_op"), fetch = pmu_type("ibs_fetch");
  TAP_EXPECT_GT(op, 5);
  TAP_EXPECT_GT(fetch, 5);
  attr_rec a = hw_attr((unsigned)op, 0, 0x10000);
  TAP_EXPECT_GE(samples_of(&a, 2, -1, 0), 2);
  TAP_EXPECT_EQ(open_event(&a, 0, -1), -22);
  attr_rec f = hw_attr((unsigned)fetch, 0x1000, 0);
  f.sample_kinds = S_IP | S_TID;
  TAP_EXPECT_GE(samples_of(&f, 2, -1, 0), 2);
  attr_rec p = hw_attr(0, 0, 0x10000);
  p.flags |= 1ull << 15;  // precise
  TAP_EXPECT_GE(samples_of(&p, 2, -1, 0), 2);
}

// An "ibs_op" sample with raw data: after the address, the u32 size 60,
// the capability word (0x1f on this model) and the seven op registers as
// read: the control register with its valid bit, then the op's address.
void ibs_raw_samples(void) {
  long op = pmu_type("ibs_op");
  TAP_EXPECT_GT(op, 5);
  attr_rec a = hw_attr((unsigned)op, 0, 0x10000);
  a.sample_kinds = S_IP | 1024;  // the raw kind
  long fd = open_event(&a, -1, 0);
  TAP_EXPECT_GE(fd, 0);
  if (fd < 0) return;
  long base = sys::call6(NR_MMAP2, 0, 17 * 4096L, 3, 1, fd, 0);
  TAP_EXPECT_TRUE((unsigned long)base < 0xfffff000ul);
  if ((unsigned long)base >= 0xfffff000ul) return;
  ioctl(fd, C_ENABLE);
  bool ok = true;
  spin_for_samples(base, 1, &ok);
  ioctl(fd, C_DISABLE);
  TAP_EXPECT_TRUE(ok);
  const unsigned char *rec = (const unsigned char *)(base + 4096);
  const header *h = (const header *)rec;
  TAP_EXPECT_EQ(h->type, REC_SAMPLE);
  TAP_EXPECT_EQ(h->size, 80);
  unsigned words[2];
  unsigned long long regs[2];
  __builtin_memcpy(words, rec + 16, 8);
  __builtin_memcpy(regs, rec + 24, 16);
  TAP_EXPECT_EQ(words[0], 60u);
  TAP_EXPECT_EQ(words[1], 0x1fu);
  TAP_EXPECT_TRUE(regs[0] & (1ull << 18));
  TAP_EXPECT_EQ(regs[1], 0x08048000ull);
  sys::call(NR_MUNMAP, base, 17 * 4096L);
  sys::close((int)fd);
}

// "amd_l3" counts CPU-wide; a per-task one is refused.
void l3_cpu_wide(void) {
  long l3 = pmu_type("amd_l3");
  TAP_EXPECT_GT(l3, 5);
  attr_rec a = hw_attr((unsigned)l3, 0x0401);
  TAP_EXPECT_GT(count_of(&a, -1, 0), 0ull);
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/amd_l3/cpumask", "0\n"));
  TAP_EXPECT_EQ(open_event(&a, 0, -1), -22);
}

const tap::test_case cases[] = {
    {"cpu_sysfs", cpu_sysfs}, {"counts", counts}, {"nmi_samples", nmi_samples},
    {"ibs_samples", ibs_samples}, {"ibs_raw_samples", ibs_raw_samples}, {"l3_cpu_wide", l3_cpu_wide},
};

}  // namespace

extern "C" int main(int, char **) {
  sys::mount_fresh("sysfs", "/sys", 0555);
  tap::run("perf_amd", cases, sizeof(cases) / sizeof(cases[0]));
}
