// The kernel log from user space: the syslog call (slot 103) and /proc/kmsg,
// whose reader consumes what it reads.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_SYSLOG = 103, NR_MOUNT = 21, NR_MKDIR = 39, NR_POLL = 168;
constexpr long O_NONBLOCK = 0x800, NR_LSEEK = 19, SEEK_END = 2;

long syslog(long type, char *buf, long len) { return sys::call(NR_SYSLOG, type, (long)buf, len); }

bool contains(const char *buf, long n, const char *text) {
  long want = (long)sys::strlen(text);
  for (long i = 0; i + want <= n; i++) {
    long j = 0;
    while (j < want && buf[i + j] == text[j]) j++;
    if (j == want) return true;
  }
  return false;
}

char big[1 << 17];

// Reads records of a non-blocking descriptor until one holds TEXT (its size,
// the record left in big) or none is left (the read's error, -11 at the end).
long read_until(long fd, const char *text) {
  long n = -11;
  for (int i = 0; i < 1000; i++) {
    n = sys::read((int)fd, big, 4096);
    if (n <= 0 || contains(big, n, text)) return n;
  }
  return n;
}

// Reads a non-blocking descriptor empty: the last read's result.
long drain(long fd) { return read_until(fd, "\x01"); }

void syslog_actions() {
  TAP_EXPECT_EQ(syslog(10, nullptr, 0), 1 << 17);
  long n = syslog(3, big, sizeof(big));
  TAP_EXPECT_TRUE(n > 0);
  TAP_EXPECT_TRUE(contains(big, n, "<6>["));
  TAP_EXPECT_TRUE(contains(big, n, "] Run /t/kmsg as init process\n"));
  // Action, buffer, length: the refused combinations.
  struct { long type; char *buf; long len; long result; } cases[] = {
      {3, nullptr, 16, -22}, {3, big, -1, -22}, {3, big, 0, 0}, {3, (char *)0xbffffff0, 32, -14},
      {8, nullptr, 0, -22}, {8, nullptr, 9, -22}, {11, nullptr, 0, -22}, {-1, nullptr, 0, -22},
  };
  for (auto &c : cases) TAP_EXPECT_EQ(syslog(c.type, c.buf, c.len), c.result);
  TAP_EXPECT_TRUE(syslog(9, nullptr, 0) > 0);
}

// /proc, mounted once for the cases that need it.
void mount_proc() {
  long fd = sys::open("/proc/kmsg", sys::O_RDONLY | O_NONBLOCK);
  if (fd >= 0) {
    sys::close((int)fd);
    return;
  }
  sys::call(NR_MKDIR, (long)"/proc", 0555);
  TAP_EXPECT_EQ(sys::call(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
}

void proc_kmsg() {
  mount_proc();
  long fd = sys::open("/proc/kmsg", sys::O_RDONLY | O_NONBLOCK);
  TAP_EXPECT_TRUE(fd >= 0);
  if (fd < 0) return;
  // Drain what is there, then nothing is left.  Other kernel messages (a
  // clocksource change on a loaded host, say) may be stored at any time, so
  // each check drains again and looks for its own record by its text.
  TAP_EXPECT_EQ(drain(fd), -11);
  struct { int fd; short events, revents; } p = {(int)fd, 0x41, 0};
  long ready = 1;
  for (int i = 0; i < 8 && ready != 0; i++) {
    drain(fd);
    ready = sys::call(NR_POLL, (long)&p, 1, 0);
  }
  TAP_EXPECT_EQ(ready, 0);
  // A kernel message: a refused devpts option.
  sys::call(NR_MKDIR, (long)"/pts", 0755);
  TAP_EXPECT_EQ(sys::call(NR_MOUNT, (long)"devpts", (long)"/pts", (long)"devpts", 0, (long)"bogus"), -22);
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, 0), 1);
  TAP_EXPECT_EQ(p.revents, 0x41);
  long n = read_until(fd, "] devpts: called with bogus options\n");
  TAP_EXPECT_TRUE(n > 0);
  TAP_EXPECT_TRUE(contains(big, n, "<3>["));
  // Consumed: a second reader does not get it again.
  long fd2 = sys::open("/proc/kmsg", sys::O_RDONLY | O_NONBLOCK);
  TAP_EXPECT_EQ(read_until(fd2, "devpts: called with bogus options"), -11);
  sys::close((int)fd2);
  sys::close((int)fd);
}

// /dev/kmsg: one record per read in the extended form, writes with a
// "<N>" prefix, seeks to the end.
void dev_kmsg() {
  long fd = sys::open("/dev/kmsg", sys::O_RDWR | O_NONBLOCK);
  TAP_EXPECT_TRUE(fd >= 0);
  if (fd < 0) return;
  TAP_EXPECT_EQ(sys::call(NR_LSEEK, fd, 0, SEEK_END), 0);
  TAP_EXPECT_EQ(drain(fd), -11);
  static const char line[] = "<14>hello from user space\n";
  TAP_EXPECT_EQ(sys::write((int)fd, line, sizeof(line) - 1), (long)sizeof(line) - 1);
  long n = read_until(fd, ",-;hello from user space\n");
  TAP_EXPECT_TRUE(n > 0);
  TAP_EXPECT_EQ(big[0] == '1' && big[1] == '4' && big[2] == ',', 1);
  // A buffer smaller than the record: -22, and the record is gone for this
  // reader.  Every record's prefix alone is longer than 8 bytes, so the
  // short read refuses whichever record comes next.
  TAP_EXPECT_EQ(drain(fd), -11);
  TAP_EXPECT_EQ(sys::write((int)fd, line, sizeof(line) - 1), (long)sizeof(line) - 1);
  TAP_EXPECT_EQ(sys::read((int)fd, big, 8), -22);
  TAP_EXPECT_EQ(read_until(fd, "hello from user space"), -11);
  TAP_EXPECT_EQ(sys::call(NR_LSEEK, fd, 1, SEEK_END), -29);
  static char too_long[993];
  for (auto &c : too_long) c = 'a';
  TAP_EXPECT_EQ(sys::write((int)fd, too_long, sizeof(too_long)), -22);
  // From the start: the oldest record, the kernel's banner.
  TAP_EXPECT_EQ(sys::call(NR_LSEEK, fd, 0, 0), 0);
  n = sys::read((int)fd, big, 4096);
  TAP_EXPECT_TRUE(contains(big, n, ";Nolvo version "));
  sys::close((int)fd);
}

// Blocking readers of both kinds sleep until a record is stored: a child
// writes one to /dev/kmsg a little later.
void blocking_readers() {
  mount_proc();
  const char *paths[] = {"/proc/kmsg", "/dev/kmsg"};
  for (const char *path : paths) {
    long fd = sys::open(path, sys::O_RDONLY);
    TAP_EXPECT_TRUE(fd >= 0);
    if (fd < 0) continue;
    if (path[1] == 'p') {
      long d = sys::open(path, sys::O_RDONLY | O_NONBLOCK);
      while (sys::read((int)d, big, 4096) > 0) {
      }
      sys::close((int)d);
    } else {
      TAP_EXPECT_EQ(sys::call(NR_LSEEK, fd, 0, SEEK_END), 0);
    }
    long pid = sys::fork();
    if (pid == 0) {
      const long pause[2] = {0, 200000000};
      sys::call(sys::NR_NANOSLEEP, (long)pause, 0);
      long w = sys::open("/dev/kmsg", sys::O_WRONLY);
      sys::write((int)w, "<14>wake up\n", 12);
      sys::exit(0);
    }
    // Other kernel messages (a clocksource change, say) may come first
    // and end a blocked read too: read until the child's record arrives.
    bool woken = false;
    for (int i = 0; i < 64 && !woken; i++) {
      long n = sys::read((int)fd, big, 4096);
      TAP_EXPECT_TRUE(n > 0);
      if (n <= 0) break;
      woken = contains(big, n, "wake up\n");
    }
    TAP_EXPECT_TRUE(woken);
    int status;
    TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
    sys::close((int)fd);
  }
}

// An unhandled segfault is reported with the file mapping that holds the
// faulting instruction: this program's text, by its base name.
void fault_names_the_mapping() {
  long fd = sys::open("/dev/kmsg", sys::O_RDONLY | O_NONBLOCK);
  TAP_EXPECT_TRUE(fd >= 0);
  if (fd < 0) return;
  TAP_EXPECT_EQ(sys::call(NR_LSEEK, fd, 0, SEEK_END), 0);
  long pid = sys::fork();
  if (pid == 0) {
    static volatile long nowhere = 0;
    *(volatile int *)nowhere = 1;
    sys::exit(0);
  }
  int status = 0;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status & 0x7f, 11);
  bool found = false;
  long n;
  while (!found && (n = sys::read((int)fd, big, 4096)) > 0)
    found = contains(big, n, ": segfault at 0 ip ") && contains(big, n, " in kmsg[");
  TAP_EXPECT_TRUE(found);
  sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"syslog_actions", syslog_actions},
    {"proc_kmsg", proc_kmsg},
    {"dev_kmsg", dev_kmsg},
    {"blocking_readers", blocking_readers},
    {"fault_names_the_mapping", fault_names_the_mapping},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("kmsg", cases, sizeof(cases) / sizeof(cases[0]));
}
