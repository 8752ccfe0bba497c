// The "msr" pmu from user space under the emulator: its sysfs files, a
// CPU-wide time-stamp-counter event that counts, sampling refused; the
// emulated processor is a guest, so no C-state pmu registers.
#include "../lib/perf_attr.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_PERF_EVENT_OPEN = 336, NR_IOCTL = 54 };
enum : unsigned long { C_ENABLE = 0x2400, C_DISABLE = 0x2401 };

// Returns the byte count, or the negative error of the open or read. One read of at most size - 1
// bytes leaves room for the terminator, so a longer file is cut short.
long read_file(const char *path, char *buf, long size) {
  long fd = sys::open(path, 0);
  if (fd < 0) return fd;
  long n = sys::read((int)fd, buf, size - 1);
  sys::close((int)fd);
  if (n >= 0) buf[n] = 0;
  return n;
}

// Lengths are compared first, so a file that merely begins with `want` does not match.
bool file_is(const char *path, const char *want) {
  char buf[64] = {};
  long n = read_file(path, buf, sizeof(buf));
  if (n != (long)sys::strlen(want)) return false;
  for (long i = 0; i < n; i++)
    if (buf[i] != want[i]) return false;
  return true;
}

// The number is read from sysfs at each call; parsing stops at the newline, so "6\n" gives 6. An
// unreadable or empty file gives -1.
int msr_type(void) {
  char buf[16] = {};
  if (read_file("/sys/bus/event_source/devices/msr/type", buf, sizeof(buf)) <= 0) return -1;
  int v = 0;
  for (char *p = buf; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
  return v;
}

long open_msr(unsigned long long config, unsigned long long period) {
  attr_rec a = {};
  a.type = (unsigned)msr_type();
  a.size = sizeof(a);
  a.config = config;
  a.sample_interval = period;
  a.flags = 1;  // disabled
  // Pid -1 with cpu 0 counts on CPU 0 whichever task runs there.
  return sys::call(NR_PERF_EVENT_OPEN, (long)&a, -1, 0, -1, 0);
}

void msr_sysfs(void) {
  // Types 0 to 5 are fixed by the perf ABI; dynamically registered pmus start at 6.
  TAP_EXPECT_GE(msr_type(), 6);
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/msr/events/tsc", "event=0x00\n"));
  TAP_EXPECT_TRUE(file_is("/sys/bus/event_source/devices/msr/format/event", "config:0-63\n"));
  TAP_EXPECT_TRUE(sys::open("/sys/bus/event_source/devices/cstate_core/type", 0) < 0);
  TAP_EXPECT_TRUE(sys::open("/sys/bus/event_source/devices/cstate_pkg/type", 0) < 0);
}

void tsc_counts(void) {
  long fd = open_msr(0, 0);
  TAP_EXPECT_GE(fd, 0);
  if (fd < 0) return;
  sys::call(NR_IOCTL, fd, (long)C_ENABLE, 0);
  // The empty asm keeps the compiler from dropping the loop.
  for (long i = 0; i < 200000; i++) __asm__ __volatile__("" ::: "memory");
  sys::call(NR_IOCTL, fd, (long)C_DISABLE, 0);
  unsigned long long v = 0;
  TAP_EXPECT_EQ(sys::read((int)fd, &v, 8), 8);
  TAP_EXPECT_GT(v, 0ull);
  sys::close((int)fd);
}

void refusals(void) {
  // Config 0 opens in tsc_counts, so the period alone causes this refusal.
  TAP_EXPECT_EQ(open_msr(0, 1000), -22);  // no sampling
  TAP_EXPECT_EQ(open_msr(8, 0), -22);     // beyond the table
}

const tap::test_case cases[] = {
    {"msr_sysfs", msr_sysfs},
    {"tsc_counts", tsc_counts},
    {"refusals", refusals},
};

}  // namespace

extern "C" int main(int, char **) {
  // The cases read sysfs paths, so the mount comes first.
  sys::mount_fresh("sysfs", "/sys", 0555);
  tap::run("perf_msr", cases, sizeof(cases) / sizeof(cases[0]));
}
