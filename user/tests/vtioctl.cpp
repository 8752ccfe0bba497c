// The VT ioctls on /dev/tty1 to tty3: the refused arguments, the terminal
// state word, process-controlled switching with its release and acquire
// signals, a controller that died, and the VT event waiters.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_IOCTL = 54, NR_RT_SIGACTION = 174, NR_KILL = 37;
constexpr long O_NOCTTY = 0x100;
constexpr long SIGUSR1 = 10, SIGUSR2 = 12;
constexpr long ENXIO = 6, EBUSY = 16, EINVAL = 22;
constexpr long KDSETMODE = 0x4B3A, KDGETMODE = 0x4B3B, KDFONTOP = 0x4B72;
constexpr long VT_GETMODE = 0x5601, VT_SETMODE = 0x5602, VT_GETSTATE = 0x5603, VT_RELDISP = 0x5605,
               VT_ACTIVATE = 0x5606, VT_WAITACTIVE = 0x5607, VT_DISALLOCATE = 0x5608, VT_RESIZEX = 0x560A,
               VT_WAITEVENT = 0x560E;

struct vt_mode {
  char mode, waitv;
  short relsig, acqsig, frsig;
};
struct vt_stat {
  unsigned short active, signal, state;
};
struct vt_event {
  unsigned int event, oldev, newev, pad[4];
};
struct kaction {
  void *handler;
  unsigned long flags;
  void *restorer;
  unsigned long long mask;
};

long ioctl(int fd, long cmd, long arg) { return sys::call(NR_IOCTL, fd, cmd, arg); }
long ioctl(int fd, long cmd, const void *arg) { return sys::call(NR_IOCTL, fd, cmd, (long)arg); }
long ioctl(int fd, long cmd, int arg) { return sys::call(NR_IOCTL, fd, cmd, arg); }

int open_vt(int n) {
  char path[16];
  tap::format(path, sizeof(path), "/dev/tty%d", n);
  long fd = sys::open(path, sys::O_RDWR | O_NOCTTY);
  TAP_EXPECT_GE(fd, 0);
  return (int)fd;
}

void sleep_ms(long ms) {
  struct {
    long sec, nsec;
  } ts = {ms / 1000, (ms % 1000) * 1000000};
  sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
}

int active(int fd) {
  vt_stat st = {};
  if (ioctl(fd, VT_GETSTATE, &st)) return -1;
  return st.active;
}

volatile int released, acquired;
void on_release(int) { released = released + 1; }
void on_acquire(int) { acquired = acquired + 1; }

void catch_signals() {
  kaction a = {(void *)on_release, 0, nullptr, 0};
  sys::call(NR_RT_SIGACTION, SIGUSR1, (long)&a, 0, 8);
  kaction b = {(void *)on_acquire, 0, nullptr, 0};
  sys::call(NR_RT_SIGACTION, SIGUSR2, (long)&b, 0, 8);
}

// Waits up to two seconds for a counter to reach n.
bool wait_count(volatile int *counter, int n) {
  for (int i = 0; i < 200 && *counter < n; i++) sleep_ms(10);
  return *counter >= n;
}

// The last close of a VT drops its port in deferred work, so a VT just
// closed may still be busy for a moment.
long disallocate(int fd, int n) {
  long r = -EBUSY;
  for (int i = 0; i < 100 && r == -EBUSY; i++) {
    r = ioctl(fd, VT_DISALLOCATE, n);
    if (r == -EBUSY) sleep_ms(10);
  }
  return r;
}

// Back to VT 1 under automatic switching.
void restore(int fd1, int fd2) {
  vt_mode autom = {0, 0, 0, 0, 0};
  ioctl(fd1, VT_SETMODE, &autom);
  ioctl(fd2, VT_SETMODE, &autom);
  ioctl(fd1, VT_ACTIVATE, 1);
  TAP_EXPECT_EQ(ioctl(fd1, VT_WAITACTIVE, 1), 0);
}

void refused_arguments() {
  int fd = open_vt(1);
  struct {
    long cmd, arg, want;
  } const simple[] = {
      {VT_ACTIVATE, 64, -ENXIO}, {VT_ACTIVATE, 0, -ENXIO}, {VT_WAITACTIVE, 64, -ENXIO},
      {VT_DISALLOCATE, 64, -ENXIO}, {VT_DISALLOCATE, 1, -EBUSY},  // the foreground VT
      {KDSETMODE, 5, -EINVAL},      {VT_RELDISP, 1, -EINVAL},     // VT 1 switches automatically
  };
  for (auto &c : simple) TAP_EXPECT_EQ(ioctl(fd, c.cmd, c.arg), c.want);
  vt_event ev = {0x10, 0, 0, {}};
  TAP_EXPECT_EQ(ioctl(fd, VT_WAITEVENT, &ev), -EINVAL);
  unsigned short consize[6] = {20, 0, 400, 16, 0, 0};  // 400 / 16 is 25 rows
  TAP_EXPECT_EQ(ioctl(fd, VT_RESIZEX, consize), -EINVAL);
  static unsigned char glyphs[64 * 32];
  unsigned int font[6] = {0, 0, 33, 16, 1, (unsigned int)(unsigned long)glyphs};
  TAP_EXPECT_EQ(ioctl(fd, KDFONTOP, font), -EINVAL);
  vt_mode bad = {2, 0, 0, 0, 0};
  TAP_EXPECT_EQ(ioctl(fd, VT_SETMODE, &bad), -EINVAL);
  // Mode 2 is text.
  int mode = -1;
  TAP_EXPECT_EQ(ioctl(fd, KDSETMODE, 2), 0);
  TAP_EXPECT_EQ(ioctl(fd, KDGETMODE, &mode), 0);
  TAP_EXPECT_EQ(mode, 0);
  // The foreground number allocates nothing and switches nowhere.
  TAP_EXPECT_EQ(ioctl(fd, VT_ACTIVATE, 1), 0);
  TAP_EXPECT_EQ(ioctl(fd, VT_WAITACTIVE, 1), 0);
  sys::close(fd);
}

void terminal_state() {
  int a = open_vt(1), b = open_vt(3), c = open_vt(21);
  vt_stat st = {0, 0x5555, 0};
  TAP_EXPECT_EQ(ioctl(a, VT_GETSTATE, &st), 0);
  TAP_EXPECT_EQ(st.active, 1);
  TAP_EXPECT_EQ(st.signal, 0x5555);  // not written
  TAP_EXPECT_EQ(st.state, 0x000b);   // VT 21 is beyond the word
  sys::close(b);
  sys::close(c);
  TAP_EXPECT_EQ(disallocate(a, 3), 0);
  TAP_EXPECT_EQ(disallocate(a, 21), 0);
  sys::close(a);
}

void controller_refuses_then_allows() {
  catch_signals();
  int fd1 = open_vt(1), fd2 = open_vt(2);
  vt_mode pm = {1, 0, (short)SIGUSR1, (short)SIGUSR2, 0};
  TAP_EXPECT_EQ(ioctl(fd1, VT_SETMODE, &pm), 0);
  TAP_EXPECT_EQ(ioctl(fd2, VT_SETMODE, &pm), 0);
  vt_mode got = {};
  TAP_EXPECT_EQ(ioctl(fd1, VT_GETMODE, &got), 0);
  TAP_EXPECT_EQ(got.mode, 1);
  TAP_EXPECT_EQ(got.relsig, SIGUSR1);
  // Without a pending switch only the acquisition acknowledgement passes.
  TAP_EXPECT_EQ(ioctl(fd1, VT_RELDISP, 1), -EINVAL);
  TAP_EXPECT_EQ(ioctl(fd1, VT_RELDISP, 2), 0);

  TAP_EXPECT_EQ(ioctl(fd1, VT_ACTIVATE, 2), 0);
  TAP_EXPECT_TRUE(wait_count(&released, 1));
  TAP_EXPECT_EQ(ioctl(fd1, VT_RELDISP, 0), 0);  // refused
  sleep_ms(50);
  TAP_EXPECT_EQ(active(fd1), 1);
  TAP_EXPECT_EQ(acquired, 0);

  TAP_EXPECT_EQ(ioctl(fd1, VT_ACTIVATE, 2), 0);
  TAP_EXPECT_TRUE(wait_count(&released, 2));
  TAP_EXPECT_EQ(ioctl(fd1, VT_RELDISP, 1), 0);  // allowed
  TAP_EXPECT_EQ(ioctl(fd1, VT_WAITACTIVE, 2), 0);
  TAP_EXPECT_EQ(active(fd1), 2);
  TAP_EXPECT_TRUE(wait_count(&acquired, 1));  // VT 2 is process-controlled too
  TAP_EXPECT_EQ(ioctl(fd2, VT_RELDISP, 2), 0);
  restore(fd1, fd2);
  sys::close(fd1);
  sys::close(fd2);
}

int take_vt1_and_die(void *) {
  int fd = open_vt(1);
  vt_mode pm = {1, 0, (short)SIGUSR1, (short)SIGUSR2, 0};
  if (ioctl(fd, VT_SETMODE, &pm) || ioctl(fd, KDSETMODE, 1)) return 1;
  return 0;
}

// A controller that died cannot hold the display: the switch goes through
// and VT 1 is back to automatic switching and text.
void dead_controller_releases() {
  TAP_EXPECT_EQ(sys::run_child(take_vt1_and_die, nullptr), 0);
  int fd1 = open_vt(1), fd2 = open_vt(2);
  TAP_EXPECT_EQ(ioctl(fd1, VT_ACTIVATE, 2), 0);
  TAP_EXPECT_EQ(ioctl(fd1, VT_WAITACTIVE, 2), 0);
  vt_mode got = {9, 0, 0, 0, 0};
  int mode = -1;
  TAP_EXPECT_EQ(ioctl(fd1, VT_GETMODE, &got), 0);
  TAP_EXPECT_EQ(got.mode, 0);
  TAP_EXPECT_EQ(ioctl(fd1, KDGETMODE, &mode), 0);
  TAP_EXPECT_EQ(mode, 0);
  restore(fd1, fd2);
  sys::close(fd1);
  sys::close(fd2);
}

int wait_for_switch(void *) {
  int fd = open_vt(1);
  vt_event ev = {1, 0, 0, {}};
  if (ioctl(fd, VT_WAITEVENT, &ev)) return 1;
  return ev.event == 1 && ev.oldev == 1 && ev.newev == 3 ? 0 : 2;
}

void event_waiter_sees_switch() {
  long pid = sys::fork();
  if (pid == 0) sys::exit(wait_for_switch(nullptr));
  sleep_ms(100);
  int fd1 = open_vt(1), fd3 = open_vt(3);
  TAP_EXPECT_EQ(ioctl(fd1, VT_ACTIVATE, 3), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  restore(fd1, fd3);
  sys::close(fd3);
  TAP_EXPECT_EQ(disallocate(fd1, 3), 0);
  sys::close(fd1);
}

constexpr long TIOC_CONSOLE_COMMAND = 0x541C, TCGETS = 0x5401, TCSETS = 0x5402;

// Non-canonical, no echo, no CR translation; reads wait up to 0.3 s.
void raw_mode(int fd) {
  unsigned char t[36];
  ioctl(fd, TCGETS, t);
  unsigned iflag, lflag;
  __builtin_memcpy(&iflag, t, 4);
  __builtin_memcpy(&lflag, t + 12, 4);
  iflag &= ~0x100u;             // ICRNL
  lflag &= ~(0x2u | 0x8u);      // ICANON, ECHO
  __builtin_memcpy(t, &iflag, 4);
  __builtin_memcpy(t + 12, &lflag, 4);
  t[17 + 5] = 3;  // VTIME
  t[17 + 6] = 0;  // VMIN
  ioctl(fd, TCSETS, t);
}

long read_all(int fd, char *buf, long size) {
  long got = 0;
  for (;;) {
    long n = sys::read(fd, buf + got, (unsigned long)(size - got));
    if (n <= 0) break;
    got += n;
  }
  buf[got] = 0;
  return got;
}

long select_cells(int fd, int xs, int ys, int xe, int ye, int mode) {
  unsigned char req[11] = {2};
  unsigned short v[5] = {(unsigned short)xs, (unsigned short)ys, (unsigned short)xe, (unsigned short)ye,
                         (unsigned short)mode};
  __builtin_memcpy(req + 1, v, sizeof(v));
  return ioctl(fd, TIOC_CONSOLE_COMMAND, req);
}

long paste(int fd) {
  char cmd = 3;
  return ioctl(fd, TIOC_CONSOLE_COMMAND, &cmd);
}

bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

void selection_and_paste() {
  int fd = open_vt(1);
  raw_mode(fd);
  static const char screen[] = "\033[H\033[2Jfoo.bar baz\r\nab";
  sys::write(fd, screen, sizeof(screen) - 1);
  char buf[64];
  read_all(fd, buf, sizeof(buf) - 1);  // nothing queued before
  // A word selection at the second column takes "foo.bar".
  TAP_EXPECT_EQ(select_cells(fd, 2, 1, 2, 1, 1), 0);
  TAP_EXPECT_EQ(paste(fd), 0);
  TAP_EXPECT_EQ(read_all(fd, buf, sizeof(buf) - 1), 7);
  TAP_EXPECT_TRUE(same(buf, "foo.bar"));
  // A whole row drops its trailing spaces and ends with a carriage return.
  TAP_EXPECT_EQ(select_cells(fd, 1, 2, 80, 2, 0), 0);
  TAP_EXPECT_EQ(select_cells(fd, 0, 0, 0, 0, 4), 0);  // cleared; the buffer stays
  TAP_EXPECT_EQ(paste(fd), 0);
  TAP_EXPECT_EQ(read_all(fd, buf, sizeof(buf) - 1), 3);
  TAP_EXPECT_TRUE(same(buf, "ab\r"));
  // With mouse reporting on, a button request is reported and selects nothing.
  static const char mouse_on[] = "\033[?1000h";
  sys::write(fd, mouse_on, sizeof(mouse_on) - 1);
  TAP_EXPECT_EQ(select_cells(fd, 5, 3, 5, 3, 16 + 2), 0);
  TAP_EXPECT_EQ(read_all(fd, buf, sizeof(buf) - 1), 6);
  TAP_EXPECT_TRUE(same(buf, "\033[M\042\045\043"));
  static const char mouse_off[] = "\033[?1000l";
  sys::write(fd, mouse_off, sizeof(mouse_off) - 1);
  char fgq = 12, bad = 99;
  TAP_EXPECT_EQ(ioctl(fd, TIOC_CONSOLE_COMMAND, &fgq), 0);
  TAP_EXPECT_EQ(ioctl(fd, TIOC_CONSOLE_COMMAND, &bad), -EINVAL);
  sys::close(fd);
}

// A selection ending on the first cell of a row keeps that cell and does
// not take the rest of the row.
void selection_ending_at_row_start() {
  int fd = open_vt(1);
  raw_mode(fd);
  static const char screen[] = "\033[H\033[2Jab";
  sys::write(fd, screen, sizeof(screen) - 1);
  char buf[64];
  read_all(fd, buf, sizeof(buf) - 1);
  TAP_EXPECT_EQ(select_cells(fd, 1, 1, 1, 2, 0), 0);
  TAP_EXPECT_EQ(paste(fd), 0);
  TAP_EXPECT_EQ(read_all(fd, buf, sizeof(buf) - 1), 4);
  TAP_EXPECT_TRUE(same(buf, "ab\r "));
  TAP_EXPECT_EQ(select_cells(fd, 0, 0, 0, 0, 4), 0);
  sys::close(fd);
}

const tap::test_case cases[] = {
    {"selection_and_paste", selection_and_paste},
    {"selection_ending_at_row_start", selection_ending_at_row_start},
    {"refused_arguments", refused_arguments},
    {"terminal_state", terminal_state},
    {"controller_refuses_then_allows", controller_refuses_then_allows},
    {"dead_controller_releases", dead_controller_releases},
    {"event_waiter_sees_switch", event_waiter_sees_switch},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("vtioctl", cases, sizeof(cases) / sizeof(cases[0]));
}
