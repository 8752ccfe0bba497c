// The branch trace store from user space.  Booted with "pmu_model=skylake
// pmu_model_pebs=1" the register model has the debug store and BTS:
// "intel_bts" is registered, an AUX area mapped by this program is enabled
// and disabled with whole records only, and the branch-instructions event of period 1 opens only when it
// excludes the kernel; under the emulator's qemu32 there is no "intel_bts".
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_PERF_EVENT_OPEN = 336, NR_IOCTL = 54, NR_MMAP2 = 192, NR_MUNMAP = 91 };
enum : long { PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1 };
enum : unsigned long { C_ENABLE = 0x2400, C_DISABLE = 0x2401 };
enum : unsigned long long { F_DISABLED = 1, F_EXCLUDE_KERNEL = 1ull << 5 };

struct attr_rec {
  unsigned type, size;
  unsigned long long config, sample_interval, sample_kinds, read_layout, flags;
  unsigned wakeup, bp_kind;
  unsigned long long config1, config2, branch_filter, user_regs;
  unsigned user_stack;
  int clock_id;
  unsigned long long intr_regs;
  unsigned aux_wakeup;
  unsigned short max_stack, reserved1;
  unsigned aux_sample, reserved2;
};
static_assert(sizeof(attr_rec) == 120);

struct user_page {
  unsigned char head[1024];
  unsigned long long write_pos, read_pos, data_offset, data_size;
  unsigned long long aux_write_pos, aux_read_pos, aux_offset, aux_size;
};

bool model;

long bts_type() {
  static char buf[32];
  buf[0] = 0;
  if (text::slurp("/sys/bus/event_source/devices/intel_bts/type", buf, sizeof(buf)) <= 0) return -1;
  return sys::parse_long(buf);
}

long open_event(unsigned type, unsigned long long config, unsigned long long interval, unsigned long long flags) {
  attr_rec a = {};
  a.type = type;
  a.size = sizeof(a);
  a.config = config;
  a.sample_interval = interval;
  a.flags = flags;
  return sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0);
}

void presence() {
  if (!model) {
    TAP_EXPECT_EQ(bts_type(), -1);
    return;
  }
  TAP_EXPECT_GE(bts_type(), 6);
}

// An AUX area of 4 pages: enabled and disabled, it holds whole records.
void aux_area() {
  if (!model) return;
  long fd = open_event((unsigned)bts_type(), 0, 0, F_DISABLED | F_EXCLUDE_KERNEL);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  long base = sys::call6(NR_MMAP2, 0, 2 * 4096L, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (!TAP_EXPECT_TRUE((unsigned long)base < 0xfffff000ul)) return;
  user_page *up = (user_page *)base;
  up->aux_offset = 2 * 4096;
  up->aux_size = 4 * 4096;
  long aux = sys::call6(NR_MMAP2, 0, 4 * 4096L, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 2);
  if (!TAP_EXPECT_TRUE((unsigned long)aux < 0xfffff000ul)) return;
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_ENABLE, 0), 0);
  for (int i = 0; i < 100000; i++) asm volatile("" ::: "memory");
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_DISABLE, 0), 0);
  TAP_EXPECT_EQ((long)(up->aux_write_pos % 24), 0);
  TAP_EXPECT_TRUE(up->aux_write_pos <= 4 * 4096);
  sys::call(NR_MUNMAP, aux, 4 * 4096L);
  sys::call(NR_MUNMAP, base, 2 * 4096L);
  sys::close((int)fd);
}

// Branch instructions with period 1 are the BTS pseudo-counter's.
void pseudo_counter() {
  if (!model) return;
  TAP_EXPECT_EQ(open_event(0, 4, 1, F_DISABLED), -95);  // counts kernel mode
  long fd = open_event(0, 4, 1, F_DISABLED | F_EXCLUDE_KERNEL);
  TAP_EXPECT_GE(fd, 0);
  if (fd >= 0) sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"presence", presence},
    {"aux_area", aux_area},
    {"pseudo_counter", pseudo_counter},
};

}  // namespace

extern "C" int main(int, char **) {
  sys::mount_fresh("proc", "/proc", 0555);
  sys::mount_fresh("sysfs", "/sys", 0555);
  static char cmdline[512];
  if (text::slurp("/proc/cmdline", cmdline, sizeof(cmdline)) > 0) model = text::contains(cmdline, "pmu_model_pebs=1");
  tap::run("perf_bts", cases, sizeof(cases) / sizeof(cases[0]));
}
