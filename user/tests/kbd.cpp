// Keys pressed on the PS/2 keyboard arrive on /dev/tty1: the program takes
// VT 1 as its controlling terminal (canonical mode, echo off) and, in each
// case, prints "kbd: ready" on the serial console; the runner then presses
// that case's keys through QEMU's monitor.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

constexpr long NR_IOCTL = 54, NR_SETSID = 66, NR_RT_SIGACTION = 174, NR_POLL = 168;
constexpr long TCGETS = 0x5401, TCSETS = 0x5402;
constexpr unsigned ECHO = 0x8, ICANON = 0x2, ISIG = 0x1;
constexpr long SIGINT = 2;

int tty = -1;

struct sigaction_rec {
  unsigned long handler, flags, restorer;
  unsigned long mask[2];
};

void set_sigint(unsigned long handler) {
  sigaction_rec act = {handler, 0, 0, {0, 0}};
  sys::call(NR_RT_SIGACTION, SIGINT, (long)&act, 0, 8);
}

void ready() { sys::print("kbd: ready\n"); }

bool same(const char *a, const char *b, long n) {
  for (long i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return b[n] == 0;
}

void typed_line() {
  ready();  // h i ret
  char buf[16];
  long n = sys::read(tty, buf, sizeof(buf));
  TAP_EXPECT_EQ(n, 3);
  TAP_EXPECT_TRUE(n == 3 && same(buf, "hi\n", 3));
}

void shifted_letter() {
  ready();  // shift-a ret
  char buf[16];
  long n = sys::read(tty, buf, sizeof(buf));
  TAP_EXPECT_EQ(n, 2);
  TAP_EXPECT_TRUE(n == 2 && same(buf, "A\n", 2));
}

int wait_for_interrupt(void *) {
  set_sigint(0);  // the default action: the signal ends this process
  ready();        // ctrl-c
  struct {
    long sec, nsec;
  } ts = {20, 0};
  sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  return 0;
}

void control_c_interrupts() {
  // The sleeper is in the terminal's foreground group, as this process is.
  int status = sys::run_child(wait_for_interrupt, nullptr);
  TAP_EXPECT_EQ(status & 0x7f, SIGINT);
}


void alt_f2_switches() {
  char buf[16] = {};
  TAP_EXPECT_TRUE(text::slurp("/sys/class/tty/tty0/active", buf, sizeof(buf)) >= 0 && same(buf, "tty1\n", 5));
  ready();  // alt-f2
  bool switched = false;
  for (int i = 0; i < 100 && !switched; i++) {
    switched = text::slurp("/sys/class/tty/tty0/active", buf, sizeof(buf)) >= 0 && same(buf, "tty2\n", 5);
    struct {
      long sec, nsec;
    } ts = {0, 50000000};
    if (!switched) sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  }
  TAP_EXPECT_TRUE(switched);
}

void devices_poll_once() {
  // With no device coming or going, the list reports news at most once.
  sys::call(sys::NR_MKDIR, (long)"/proc", 0755);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  long fd = sys::open("/proc/bus/input/devices", sys::O_RDONLY);
  TAP_EXPECT_TRUE(fd >= 0);
  struct {
    int fd;
    short events, revents;
  } p = {(int)fd, 1, 0};
  int readable = 0;
  for (int i = 0; i < 3; i++) {
    p.revents = 0;
    TAP_EXPECT_GE(sys::call(NR_POLL, (long)&p, 1, 0), 0);
    readable += (p.revents & 1) != 0;
  }
  TAP_EXPECT_TRUE(readable <= 1);
  sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"typed_line", typed_line},
    {"shifted_letter", shifted_letter},
    {"control_c_interrupts", control_c_interrupts},
    {"alt_f2_switches", alt_f2_switches},
    {"devices_poll_once", devices_poll_once},
};

}  // namespace

extern "C" int main(int, char **, char **, unsigned long *) {
  sys::call(sys::NR_MKDIR, (long)"/sys", 0755);
  sys::call(sys::NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
  set_sigint(1);  // ignored here; the sleeper restores the default
  sys::call(NR_SETSID);
  tty = (int)sys::open("/dev/tty1", sys::O_RDWR);  // becomes the controlling terminal
  long tty2 = sys::open("/dev/tty2", sys::O_RDWR | 0x100);  // allocates VT 2, no controlling terminal
  unsigned t[9];
  if (tty >= 0 && sys::call(NR_IOCTL, tty, TCGETS, (long)t) == 0) {
    t[3] = (t[3] | ICANON | ISIG) & ~ECHO;
    sys::call(NR_IOCTL, tty, TCSETS, (long)t);
  }
  if (tty < 0 || tty2 < 0) sys::print("kbd: cannot open the VTs\n");
  tap::run("kbd", cases, sizeof(cases) / sizeof(cases[0]));
}
