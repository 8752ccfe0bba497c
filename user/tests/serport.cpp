// Input devices on a serial line, on the slave of a pseudo-terminal: the
// "input" discipline (2) with SPIOCSTYPE, the serio port a read attaches
// and its identity in sysfs, a second read refused, the port removed when
// the master hangs the line up or the reader is killed, the discipline
// refused to a user without administration rights, and a PS/2 keyboard
// played on the master: the AT keyboard binds the port and its keys reach
// the console on tty1, with this program attaching or (given the argument
// "inputattach") Debian's inputattach; given "ttyS1", inputattach on the
// serial port behind which the runner plays the keyboard.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

constexpr long NR_IOCTL = 54, NR_KILL = 37, NR_SETUID = 213, NR_POLL = 168;
constexpr long O_NOCTTY = 0x100, O_NONBLOCK = 0x800;
constexpr long TIOCGPTN = 0x80045430, TIOCSPTLCK = 0x40045431, TIOCSETD = 0x5423, TIOCGETD = 0x5424;
constexpr long TCGETS = 0x5401, TCSETS = 0x5402;
constexpr long SPIOCSTYPE = 0x40047101;
constexpr int N_INPUT = 2;
constexpr long SIGKILL = 9, SIGTERM = 15;

long ioctl(long fd, long cmd, long arg) { return sys::call(NR_IOCTL, fd, cmd, arg); }

void nap_ms(long ms) {
  struct {
    long sec, nsec;
  } ts = {ms / 1000, (ms % 1000) * 1000000};
  sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
}

// A pair: the master, and the slave opened (its index in *index).
struct pair {
  long master = -1, slave = -1;
  int index = -1;
};

pair new_pair() {
  pair p;
  p.master = sys::open("/dev/ptmx", sys::O_RDWR | O_NOCTTY);
  TAP_EXPECT_TRUE(p.master >= 0);
  if (p.master < 0) return p;
  int unlock = 0;
  TAP_EXPECT_EQ(ioctl(p.master, TIOCGPTN, (long)&p.index), 0);
  TAP_EXPECT_EQ(ioctl(p.master, TIOCSPTLCK, (long)&unlock), 0);
  char path[32];
  tap::format(path, sizeof(path), "/dev/pts/%d", p.index);
  p.slave = sys::open(path, sys::O_RDWR | O_NOCTTY);
  TAP_EXPECT_TRUE(p.slave >= 0);
  return p;
}

// The slave in the input discipline with the identity (proto | id << 8 | extra << 16).
bool set_input(const pair &p, unsigned type) {
  int disc = N_INPUT;
  if (!TAP_EXPECT_EQ(ioctl(p.slave, TIOCSETD, (long)&disc), 0)) return false;
  int now = -1;
  TAP_EXPECT_EQ(ioctl(p.slave, TIOCGETD, (long)&now), 0);
  TAP_EXPECT_EQ(now, N_INPUT);
  return TAP_EXPECT_EQ(ioctl(p.slave, SPIOCSTYPE, (long)&type), 0);
}

// The attach: a child blocked in read on the slave (without the master,
// whose last close is the hang-up); its exit status is 0 when the read
// ended with 0.
long start_reader(const pair &p) {
  long pid = sys::fork();
  if (pid == 0) {
    sys::close((int)p.master);
    char buf[64];
    sys::exit(sys::read((int)p.slave, buf, sizeof(buf)) == 0 ? 0 : 1);
  }
  return pid;
}

// The serial-line port (there is one at a time here): its sysfs directory
// in dir, waiting up to 3 s for it to come (present) or go (!present).
bool find_port(bool present, char *dir, size_t size) {
  for (int tries = 0; tries < 60; tries++) {
    bool found = false;
    for (int n = 0; n < 64 && !found; n++) {
      char path[96], text[64] = {};
      tap::format(path, sizeof(path), "/sys/bus/serio/devices/serio%d/description", n);
      if (text::slurp(path, text, sizeof(text)) > 0 && !sys::strcmp(text, "Serial port\n")) {
        tap::format(dir, size, "/sys/bus/serio/devices/serio%d", n);
        found = true;
      }
    }
    if (found == present) return true;
    nap_ms(50);
  }
  return false;
}

bool file_is(const char *dir, const char *name, const char *want) {
  char path[128], text[128] = {};
  tap::format(path, sizeof(path), "%s/%s", dir, name);
  if (text::slurp(path, text, sizeof(text)) < 0) return false;
  return !sys::strcmp(text, want);
}

void attach_and_hangup() {
  pair p = new_pair();
  if (p.slave < 0 || !set_input(p, 0x00332211)) return;
  TAP_EXPECT_EQ(ioctl(p.slave, SPIOCSTYPE + 1, 0), -22);
  long reader = start_reader(p);
  char dir[64];
  if (!TAP_EXPECT_TRUE(find_port(true, dir, sizeof(dir)))) return;
  TAP_EXPECT_TRUE(file_is(dir, "modalias", "serio:ty02pr11id22ex33\n"));
  TAP_EXPECT_TRUE(file_is(dir, "id/type", "02\n"));
  // One reader owns the port.
  char buf[8];
  TAP_EXPECT_EQ(sys::read((int)p.slave, buf, sizeof(buf)), -16);
  // Bytes no driver has asked for are dropped.
  TAP_EXPECT_EQ(sys::write((int)p.master, "\x01\x02", 2), 2);
  // The master's close hangs the slave up: the read ends, the port goes.
  sys::close((int)p.master);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(reader, &status, 0), reader);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_TRUE(find_port(false, dir, sizeof(dir)));
  sys::close((int)p.slave);
}

void signal_ends_read() {
  pair p = new_pair();
  if (p.slave < 0 || !set_input(p, 0)) return;
  long reader = start_reader(p);
  char dir[64];
  if (!TAP_EXPECT_TRUE(find_port(true, dir, sizeof(dir)))) return;
  TAP_EXPECT_EQ(sys::call(NR_KILL, reader, SIGKILL), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(reader, &status, 0), reader);
  TAP_EXPECT_EQ(status & 0x7f, SIGKILL);
  TAP_EXPECT_TRUE(find_port(false, dir, sizeof(dir)));
  // The line is free for the next attach.
  reader = start_reader(p);
  TAP_EXPECT_TRUE(find_port(true, dir, sizeof(dir)));
  sys::close((int)p.master);
  TAP_EXPECT_EQ(sys::wait4(reader, &status, 0), reader);
  TAP_EXPECT_EQ(status, 0);
  sys::close((int)p.slave);
}

int unprivileged_set(void *arg) {
  long slave = *(long *)arg;
  if (sys::call(NR_SETUID, 65534)) return 90;
  int disc = N_INPUT, now = -1;
  if (ioctl(slave, TIOCSETD, (long)&disc) != -1) return 1;
  if (ioctl(slave, TIOCGETD, (long)&now) != 0 || now != 0) return 2;
  return 0;
}

void administrators_only() {
  pair p = new_pair();
  if (p.slave < 0) return;
  TAP_EXPECT_EQ(sys::run_child(unprivileged_set, &p.slave), 0);
  sys::close((int)p.slave);
  sys::close((int)p.master);
}

// ---- a PS/2 keyboard on the master -----------------------------------------------------------------

// Answers the AT keyboard's commands as a set-2 keyboard with ID ab 83,
// for up to `ms` milliseconds of quiet.
void answer_as_keyboard(long master, long ms) {
  bool param = false;
  unsigned char last = 0;
  for (;;) {
    struct {
      int fd;
      short events, revents;
    } pl = {(int)master, 1, 0};
    if (sys::call(NR_POLL, (long)&pl, 1, ms) <= 0) return;
    unsigned char in[32];
    long n = sys::read((int)master, in, sizeof(in));
    if (n <= 0) return;
    for (long i = 0; i < n; i++) {
      unsigned char b = in[i], out[4] = {0xfa};
      long len = 1;
      if (param) {
        param = false;
        if (last == 0xf0 && b == 0) out[len++] = 0x02;  // the current set
      } else if (b == 0xf2) {
        out[len++] = 0xab;
        out[len++] = 0x83;
      } else if (b == 0xff) {
        out[len++] = 0xaa;
      } else if (b == 0xed || b == 0xf3 || b == 0xf0 || b == 0xeb || b == 0xea) {
        param = true;
      }
      last = b;
      sys::write((int)master, out, (size_t)len);
    }
  }
}

// The waits below last until their event, within a budget of the guest's
// time that a loaded host (a quarter of its speed, a slow peer's start)
// stays well inside: the attaching program, the port's probe and the
// keys' way to tty1 take as long as the host lets them.
constexpr long WAIT_BUDGET_MS = 60000;

// Waits until /proc/bus/input/devices lists phys (its text left in
// devices); with master >= 0 the keyboard on it answers meanwhile.
bool wait_for_input(const char *phys, char *devices, size_t size, long master) {
  for (long waited = 0; waited < WAIT_BUDGET_MS; waited += 100) {
    memset(devices, 0, size);
    if (text::slurp("/proc/bus/input/devices", devices, size - 1) > 0 && text::contains(devices, phys))
      return true;
    if (master >= 0)
      answer_as_keyboard(master, 100);
    else
      nap_ms(100);
  }
  return false;
}

// Reads a line from tty1 (non-blocking, canonical): -11 when none came
// within the budget.
long read_line(long tty1, char *line, size_t size) {
  struct {
    int fd;
    short events, revents;
  } pl = {(int)tty1, 1, 0};
  if (sys::call(NR_POLL, (long)&pl, 1, WAIT_BUDGET_MS) <= 0) return -11;
  return sys::read((int)tty1, line, size);
}

// A keyboard on a fresh pair: attach(pair) puts the slave in the input
// discipline and starts the blocked reader (its pid); the keyboard is
// played on the master until the AT keyboard's input device is there, then
// "a" and Enter are typed and must arrive on tty1; the master's close ends
// the reader, whose exit status must be 0.
void keyboard_through(long (*attach)(const pair &p)) {
  long tty1 = sys::open("/dev/tty1", sys::O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (!TAP_EXPECT_TRUE(tty1 >= 0)) return;
  unsigned t[9];
  TAP_EXPECT_EQ(ioctl(tty1, TCGETS, (long)t), 0);
  t[3] &= ~0x8u;  // no echo
  TAP_EXPECT_EQ(ioctl(tty1, TCSETS, (long)t), 0);
  char drain[256];
  while (sys::read((int)tty1, drain, sizeof(drain)) > 0) {
  }
  pair p = new_pair();
  if (p.slave < 0) return;
  long reader = attach(p);
  if (!TAP_EXPECT_GT(reader, 0)) return;
  char devices[8192] = {}, phys[48];
  tap::format(phys, sizeof(phys), "P: Phys=pts%d/serio0/input0", p.index);
  TAP_EXPECT_TRUE(wait_for_input(phys, devices, sizeof(devices), p.master));
  // What the keyboard's driver asks once its device is there (the LEDs,
  // the rate) is answered too.
  answer_as_keyboard(p.master, 1500);
  // "a", Enter: make and break codes of set 2.
  const unsigned char keys[] = {0x1c, 0xf0, 0x1c, 0x5a, 0xf0, 0x5a};
  TAP_EXPECT_EQ(sys::write((int)p.master, keys, sizeof(keys)), (long)sizeof(keys));
  char line[16] = {};
  long got = read_line(tty1, line, sizeof(line));
  TAP_EXPECT_EQ(got, 2);
  TAP_EXPECT_TRUE(line[0] == 'a' && line[1] == '\n');
  sys::close((int)p.master);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(reader, &status, 0), reader);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_TRUE(find_port(false, devices, sizeof(devices)));
  sys::close((int)p.slave);
  sys::close((int)tty1);
}

// This program's own attach, on a raw line.
long own_attach(const pair &p) {
  unsigned s[9];
  TAP_EXPECT_EQ(ioctl(p.slave, TCGETS, (long)s), 0);
  s[0] = 0;
  s[1] = 0;
  s[3] = 0;
  TAP_EXPECT_EQ(ioctl(p.slave, TCSETS, (long)s), 0);
  if (!set_input(p, 0x22)) return -1;  // the PS/2-over-serial protocol
  return start_reader(p);
}

void keyboard_on_the_line() { keyboard_through(own_attach); }

// Debian's inputattach as the attaching program: "--ps2serkbd" on the slave.
long inputattach(const pair &p) {
  long pid = sys::fork();
  if (pid == 0) {
    char path[32];
    tap::format(path, sizeof(path), "/dev/pts/%d", p.index);
    sys::close((int)p.master);
    sys::close((int)p.slave);
    const char *argv[] = {"inputattach", "--ps2serkbd", path, nullptr};
    const char *envp[] = {nullptr};
    sys::execve("/usr/bin/inputattach", argv, envp);
    sys::exit(127);
  }
  return pid;
}

void inputattach_keyboard() { keyboard_through(inputattach); }

const tap::test_case cases[] = {
    {"attach_and_hangup", attach_and_hangup},
    {"signal_ends_read", signal_ends_read},
    {"administrators_only", administrators_only},
    {"keyboard_on_the_line", keyboard_on_the_line},
};

// Debian's inputattach on the serial port ttyS1, behind which the runner
// plays a PS/2 keyboard (its scan codes for "a" and Enter come after the
// ready line); SIGTERM ends inputattach and its read, and the port goes.
void inputattach_serial_line() {
  long tty1 = sys::open("/dev/tty1", sys::O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (!TAP_EXPECT_TRUE(tty1 >= 0)) return;
  unsigned t[9];
  TAP_EXPECT_EQ(ioctl(tty1, TCGETS, (long)t), 0);
  t[3] &= ~0x8u;  // no echo
  TAP_EXPECT_EQ(ioctl(tty1, TCSETS, (long)t), 0);
  char drain[256];
  while (sys::read((int)tty1, drain, sizeof(drain)) > 0) {
  }
  long pid = sys::fork();
  if (pid == 0) {
    const char *argv[] = {"inputattach", "--ps2serkbd", "/dev/ttyS1", nullptr};
    const char *envp[] = {nullptr};
    sys::execve("/usr/bin/inputattach", argv, envp);
    sys::exit(127);
  }
  static char devices[8192];
  TAP_EXPECT_TRUE(wait_for_input("P: Phys=ttyS1/serio0/input0", devices, sizeof(devices), -1));
  sys::print("serport: keyboard ready\n");
  char line[16] = {};
  long got = read_line(tty1, line, sizeof(line));
  TAP_EXPECT_EQ(got, 2);
  TAP_EXPECT_TRUE(line[0] == 'a' && line[1] == '\n');
  TAP_EXPECT_EQ(sys::call(NR_KILL, pid, SIGTERM), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status & 0x7f, SIGTERM);
  TAP_EXPECT_TRUE(find_port(false, devices, sizeof(devices)));
  sys::close((int)tty1);
}

// With the argument "inputattach" or "ttyS1" (an archive carrying Debian's program).
const tap::test_case pty_peer_cases[] = {
    {"inputattach_keyboard", inputattach_keyboard},
};
const tap::test_case serial_peer_cases[] = {
    {"inputattach_serial_line", inputattach_serial_line},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  sys::mount_fresh("sysfs", "/sys", 0755);
  sys::mount_fresh("proc", "/proc", 0555);
  sys::call(sys::NR_MKDIR, (long)"/dev", 0755);
  sys::call(sys::NR_MKDIR, (long)"/dev/pts", 0755);
  sys::call(sys::NR_MOUNT, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, (long)"mode=620");
  if (argc > 1 && !sys::strcmp(argv[1], "inputattach"))
    tap::run("serport_inputattach", pty_peer_cases, sizeof(pty_peer_cases) / sizeof(pty_peer_cases[0]));
  if (argc > 1 && !sys::strcmp(argv[1], "ttyS1"))
    tap::run("serport_serial_line", serial_peer_cases, sizeof(serial_peer_cases) / sizeof(serial_peer_cases[0]));
  tap::run("serport", cases, sizeof(cases) / sizeof(cases[0]));
}
