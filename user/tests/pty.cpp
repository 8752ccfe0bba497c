// Pseudo-terminals: devpts mounted at /dev/pts, pairs made by opening
// /dev/ptmx, the slave's lock, the master's ioctls, the flip-buffer limit
// of a pair, packet mode, and what a session leader's exit does to its
// terminal's foreground group.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_IOCTL = 54, NR_MOUNT = 21, NR_MKDIR = 39, NR_UMOUNT2 = 52, NR_DUP2 = 63, NR_SETSID = 66,
               NR_CLOCK_NANOSLEEP32 = 267, NR_UNSHARE = 310, CLONE_NEWNS = 0x20000,
               NR_POLL = 168, NR_KILL = 37, NR_PIPE = 42, NR_SETPGID = 57, NR_PRCTL_SUBREAPER = 36,
               NR_RT_SIGPROCMASK = 175, NR_RT_SIGPENDING = 176, NR_RT_SIGTIMEDWAIT = 421;
constexpr long SIGHUP = 1, SIGCONT = 18, TIOCSCTTY = 0x540e, TIOCSPGRP = 0x5410;
constexpr long O_NONBLOCK = 0x800, O_NOCTTY = 0x100;
constexpr long TCGETS = 0x5401, TCSETS = 0x5402, TCFLSH = 0x540b, TIOCGWINSZ = 0x5413, TIOCSWINSZ = 0x5414, TIOCPKT = 0x5420, TIOCGPTN = 0x80045430,
               TIOCSPTLCK = 0x40045431, TIOCGPTLCK = 0x80045439, TIOCGPKT = 0x80045438, TIOCSIG = 0x40045436,
               TIOCGPTPEER = 0x5441;
constexpr unsigned IXON = 0x400, ICANON = 0x2, ECHO = 0x8;

long ioctl(long fd, long cmd, long arg) { return sys::call(NR_IOCTL, fd, cmd, arg); }

// devpts on /dev/pts, made once per case (each case runs in its own child,
// but the mount stays for the next one).
void mount_pts() {
  sys::call(NR_MKDIR, (long)"/dev", 0755);
  sys::call(NR_MKDIR, (long)"/dev/pts", 0755);
  long fd = sys::open("/dev/pts/ptmx", sys::O_RDONLY);
  if (fd >= 0) {
    sys::close((int)fd);
    return;
  }
  TAP_EXPECT_EQ(sys::call(NR_MOUNT, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, (long)"mode=620"), 0);
}

// A new pair: the master's descriptor and the slave's index.
long new_master(int *index, long flags = 0) {
  long m = sys::open("/dev/ptmx", sys::O_RDWR | O_NOCTTY | flags);
  TAP_EXPECT_TRUE(m >= 0);
  *index = -1;
  if (m >= 0) TAP_EXPECT_EQ(ioctl(m, TIOCGPTN, (long)index), 0);
  return m;
}

// What a master has read so far; searches start after the last match.
struct master_output {
  char buf[8192];
  size_t have = 0, pos = 0;
};
master_output out;

// Reads from fd until the text has come after the last match (true), the
// buffer is full or a read fails.
bool read_until(long fd, const char *text) {
  size_t want = sys::strlen(text);
  for (;;) {
    for (size_t i = out.pos; i + want <= out.have; i++) {
      size_t j = 0;
      while (j < want && out.buf[i + j] == text[j]) j++;
      if (j == want) {
        out.pos = i + want;
        return true;
      }
    }
    if (out.have == sizeof(out.buf)) return false;
    long n = sys::read((int)fd, out.buf + out.have, sizeof(out.buf) - out.have);
    if (n <= 0) return false;
    out.have += (size_t)n;
  }
}

const char *slave_path(int index, char *buf) {
  tap::format(buf, 32, "/dev/pts/%d", index);
  return buf;
}

void mount_options() {
  sys::call(NR_MKDIR, (long)"/dev", 0755);
  sys::call(NR_MKDIR, (long)"/bogus", 0755);
  struct { const char *options; long result; } cases[] = {
      {"mode=600,ptmxmode=666", 0}, {"newinstance,max=8", 0}, {"max=1048577", -22}, {"bogus", -22},
      {"mode=9", -22},
  };
  for (auto &c : cases) {
    long r = sys::call(NR_MOUNT, (long)"devpts", (long)"/bogus", (long)"devpts", 0, (long)c.options);
    TAP_EXPECT_EQ(r, c.result);
    if (r == 0) TAP_EXPECT_EQ(sys::call(NR_UMOUNT2, (long)"/bogus", 0), 0);
  }
}

void slave_lock() {
  mount_pts();
  int index;
  long m = new_master(&index);
  if (m < 0) return;
  char path[32];
  slave_path(index, path);
  int locked = 0;
  TAP_EXPECT_EQ(ioctl(m, TIOCGPTLCK, (long)&locked), 0);
  TAP_EXPECT_EQ(locked, 1);
  TAP_EXPECT_EQ(sys::open(path, sys::O_RDWR | O_NOCTTY), -5);
  // A slave of the master without a path is refused the same way.
  TAP_EXPECT_EQ(ioctl(m, TIOCGPTPEER, sys::O_RDWR | O_NOCTTY), -5);
  int unlock = 0;
  TAP_EXPECT_EQ(ioctl(m, TIOCSPTLCK, (long)&unlock), 0);
  TAP_EXPECT_EQ(ioctl(m, TIOCGPTLCK, (long)&locked), 0);
  TAP_EXPECT_EQ(locked, 0);
  long s = sys::open(path, sys::O_RDWR | O_NOCTTY);
  TAP_EXPECT_TRUE(s >= 0);
  long peer = ioctl(m, TIOCGPTPEER, sys::O_RDWR | O_NOCTTY);
  TAP_EXPECT_TRUE(peer >= 0);
  // The window size set on the master is the slave's.
  unsigned short ws[4] = {24, 80, 0, 0}, got[4] = {};
  TAP_EXPECT_EQ(ioctl(m, TIOCSWINSZ, (long)ws), 0);
  TAP_EXPECT_EQ(ioctl(s, TIOCGWINSZ, (long)got), 0);
  TAP_EXPECT_EQ(got[0] == 24 && got[1] == 80, 1);
  // Signals to the slave's group: only SIGINT, SIGQUIT and SIGTSTP.
  TAP_EXPECT_EQ(ioctl(m, TIOCSIG, 9), -22);
  // The master's ioctls are the master's only; a slave is never a master.
  TAP_EXPECT_EQ(ioctl(s, TIOCGPTPEER, sys::O_RDWR), -5);
  // Both directions carry bytes: the slave is canonical, the master raw.
  TAP_EXPECT_EQ(sys::write((int)m, "hi\n", 3), 3);
  char buf[16];
  TAP_EXPECT_EQ(sys::read((int)s, buf, sizeof(buf)), 3);
  TAP_EXPECT_EQ(sys::write((int)s, "ok", 2), 2);
  // The slave's echo of the line comes first, then its output.
  TAP_EXPECT_TRUE(read_until(m, "ok"));
  sys::close((int)peer);
  sys::close((int)s);
  sys::close((int)m);
  // The node goes with the master.
  TAP_EXPECT_EQ(sys::open(path, sys::O_RDWR | O_NOCTTY), -2);
}

void flip_limit() {
  mount_pts();
  int index;
  long m = new_master(&index, O_NONBLOCK);
  if (m < 0) return;
  int unlock = 0;
  ioctl(m, TIOCSPTLCK, (long)&unlock);
  char path[32];
  long s = sys::open(slave_path(index, path), sys::O_RDWR | O_NOCTTY);
  TAP_EXPECT_TRUE(s >= 0);
  // Lines of 64 bytes: the slave's discipline holds whole lines until its
  // 4096-byte ring is full, and then the flip buffer takes 8192 bytes more.
  static char big[20000];
  for (unsigned i = 0; i < sizeof(big); i++) big[i] = i % 64 == 63 ? '\n' : 'x';
  long first = sys::write((int)m, big, sizeof(big));
  TAP_EXPECT_TRUE(first > 0 && first < (long)sizeof(big));
  long total = first, r = 0;
  for (int i = 0; i < 8 && (r = sys::write((int)m, big, sizeof(big))) > 0; i++) total += r;
  TAP_EXPECT_EQ(r, -11);
  TAP_EXPECT_TRUE(total >= 8192);
  TAP_EXPECT_TRUE(total < 2 * 8192);
  // Reading on the slave makes room again.
  char line[64];
  TAP_EXPECT_EQ(sys::read((int)s, line, sizeof(line)), 64);
  long more = 0;
  for (int i = 0; i < 100 && (more = sys::write((int)m, big, 64)) == -11; i++) sys::call(162, (long)(const long[2]){0, 10000000}, 0);
  TAP_EXPECT_EQ(more, 64);
  sys::close((int)s);
  sys::close((int)m);
}

void packet_mode() {
  mount_pts();
  int index;
  long m = new_master(&index);
  if (m < 0) return;
  int on = 1, unlock = 0, pkt = 0;
  ioctl(m, TIOCSPTLCK, (long)&unlock);
  TAP_EXPECT_EQ(ioctl(m, TIOCPKT, (long)&on), 0);
  TAP_EXPECT_EQ(ioctl(m, TIOCGPKT, (long)&pkt), 0);
  TAP_EXPECT_EQ(pkt, 1);
  char path[32];
  long s = sys::open(slave_path(index, path), sys::O_RDWR | O_NOCTTY);
  TAP_EXPECT_TRUE(s >= 0);
  unsigned t[9];  // the 36-byte termios
  TAP_EXPECT_EQ(ioctl(s, TCGETS, (long)t), 0);
  TAP_EXPECT_TRUE((t[0] & IXON) != 0);
  t[0] &= ~IXON;
  t[3] &= ~(ICANON | ECHO);
  TAP_EXPECT_EQ(ioctl(s, TCSETS, (long)t), 0);
  // A pending status byte is priority data.
  struct { int fd; short events, revents; } p = {(int)m, 0x43, 0};
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, 0), 1);
  TAP_EXPECT_EQ(p.revents, 0x43);
  unsigned char buf[8];
  TAP_EXPECT_EQ(sys::read((int)m, buf, sizeof(buf)), 1);
  TAP_EXPECT_EQ(buf[0], 0x10);
  // Data reads start with a zero byte.
  TAP_EXPECT_EQ(sys::write((int)s, "a", 1), 1);
  TAP_EXPECT_EQ(sys::read((int)m, buf, sizeof(buf)), 2);
  TAP_EXPECT_EQ(buf[0], 0);
  TAP_EXPECT_EQ(buf[1], 'a');
  // Flow control back on, then ^S and ^Q typed on the master stop and
  // start the slave's output; flushes on the slave are reported too.
  t[0] |= IXON;
  TAP_EXPECT_EQ(ioctl(s, TCSETS, (long)t), 0);
  struct step {
    const char *typed;
    long flush;
    unsigned char status;
  };
  const step steps[] = {{nullptr, -1, 0x20}, {"\x13", -1, 0x04}, {"\x11", -1, 0x08}, {nullptr, 1, 0x02}, {nullptr, 0, 0x01}};
  for (const step &st : steps) {
    if (st.typed) TAP_EXPECT_EQ(sys::write((int)m, st.typed, 1), 1);
    if (st.flush >= 0) TAP_EXPECT_EQ(ioctl(s, TCFLSH, st.flush), 0);
    TAP_EXPECT_EQ(sys::read((int)m, buf, sizeof(buf)), 1);
    TAP_EXPECT_EQ(buf[0], st.status);
  }
  sys::close((int)s);
  sys::close((int)m);
}

// A pair with the slave unlocked and open: the master, the slave, its index.
bool open_pair(long *m, long *s, int *index) {
  mount_pts();
  *m = new_master(index);
  if (*m < 0) return false;
  int unlock = 0;
  ioctl(*m, TIOCSPTLCK, (long)&unlock);
  char path[32];
  *s = sys::open(slave_path(*index, path), sys::O_RDWR | O_NOCTTY);
  TAP_EXPECT_TRUE(*s >= 0);
  return *s >= 0;
}

// Busybox run with the slave as its standard descriptors: the child's id.
long run_on_slave(long m, long s, const char *const *argv) {
  long pid = sys::fork();
  if (pid == 0) {
    for (int fd = 0; fd < 3; fd++) sys::call(NR_DUP2, s, fd);
    sys::close((int)m);
    sys::close((int)s);
    const char *envp[] = {"PATH=/bin", "PS1=pty$ ", nullptr};
    sys::execve("/bin/busybox", argv, envp);
    sys::exit(127);
  }
  return pid;
}

bool have_busybox() {
  long fd = sys::open("/bin/busybox", sys::O_RDONLY);
  if (fd < 0) {
    sys::print("# no /bin/busybox in the archive: skipped\n");
    return false;
  }
  sys::close((int)fd);
  return true;
}

void stty_on_slave() {
  if (!have_busybox()) return;
  long m, s;
  int index;
  if (!open_pair(&m, &s, &index)) return;
  const char *argv[] = {"busybox", "stty", "-a", nullptr};
  long pid = run_on_slave(m, s, argv);
  TAP_EXPECT_TRUE(pid > 0);
  sys::close((int)s);
  // The slave's settings: 38400 baud, ^C interrupts, canonical with echo.
  TAP_EXPECT_TRUE(read_until(m, "speed 38400 baud"));
  TAP_EXPECT_TRUE(read_until(m, "intr = ^C"));
  TAP_EXPECT_TRUE(read_until(m, " icanon"));
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  sys::close((int)m);
}

// An interactive shell on the slave answers what the master types.
void shell_on_slave() {
  if (!have_busybox()) return;
  long m, s;
  int index;
  if (!open_pair(&m, &s, &index)) return;
  const char *argv[] = {"sh", "-i", nullptr};
  long pid = run_on_slave(m, s, argv);
  TAP_EXPECT_TRUE(pid > 0);
  sys::close((int)s);
  TAP_EXPECT_TRUE(read_until(m, "pty$ "));
  TAP_EXPECT_EQ(sys::write((int)m, "tty\n", 4), 4);
  // Without /proc, tty finds the name by scanning /dev/pts.
  char want[40];
  tap::format(want, sizeof(want), "\n/dev/pts/%d", index);
  TAP_EXPECT_TRUE(read_until(m, want));
  TAP_EXPECT_TRUE(read_until(m, "pty$ "));
  TAP_EXPECT_EQ(sys::write((int)m, "exit 3\n", 7), 7);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 3 << 8);
  sys::close((int)m);
}

long write_file(const char *path, const char *text) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return fd;
  long r = sys::write((int)fd, text, sys::strlen(text));
  sys::close((int)fd);
  return r;
}

long read_number(const char *path) {
  char buf[16] = {};
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long n = sys::read((int)fd, buf, sizeof(buf) - 1);
  sys::close((int)fd);
  if (n <= 0) return -1;
  buf[n - 1] = 0;  // the newline
  return sys::parse_long(buf);
}

// kernel.pty.max and .reserve: instances mounted in the initial mount
// namespace may use the reserve, others stop "reserve" pairs earlier.
void pair_limits() {
  mount_pts();
  sys::call(NR_MKDIR, (long)"/proc", 0555);
  sys::call(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  long in_use = read_number("/proc/sys/kernel/pty/nr");
  TAP_EXPECT_EQ(in_use, 0);
  TAP_EXPECT_EQ(read_number("/proc/sys/kernel/pty/max"), 4096);
  TAP_EXPECT_EQ(read_number("/proc/sys/kernel/pty/reserve"), 1024);
  TAP_EXPECT_EQ(write_file("/proc/sys/kernel/pty/max", "1026\n"), 5);
  int index;
  long m = new_master(&index);
  TAP_EXPECT_EQ(read_number("/proc/sys/kernel/pty/nr"), 1);
  long pid = sys::fork();
  if (pid == 0) {
    if (sys::call(NR_UNSHARE, CLONE_NEWNS) < 0) sys::exit(1);
    if (sys::call(NR_MOUNT, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0) < 0) sys::exit(2);
    // A second pair would leave fewer than "reserve" free.
    long r = sys::open("/dev/ptmx", sys::O_RDWR | O_NOCTTY);
    sys::exit(r == -28 ? 0 : 3);
  }
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  // The initial namespace's instance still has the reserve.
  int index2;
  long m2 = new_master(&index2);
  TAP_EXPECT_EQ(read_number("/proc/sys/kernel/pty/nr"), 2);
  TAP_EXPECT_EQ(write_file("/proc/sys/kernel/pty/max", "2\n"), 2);
  TAP_EXPECT_EQ(sys::open("/dev/ptmx", sys::O_RDWR | O_NOCTTY), -28);
  TAP_EXPECT_EQ(write_file("/proc/sys/kernel/pty/max", "4096\n"), 5);
  sys::close((int)m2);
  sys::close((int)m);
  TAP_EXPECT_EQ(read_number("/proc/sys/kernel/pty/nr"), 0);
}

// Types a foreground command, waits until the shell has started it, types
// ^C and checks that the shell reports it ended by SIGINT (status 130).
void interrupt_foreground(long m, const char *command) {
  char typed[40];
  tap::format(typed, sizeof(typed), "%s\n", command);
  long len = (long)sys::strlen(typed);
  TAP_EXPECT_EQ(sys::write((int)m, typed, (size_t)len), len);
  tap::format(typed, sizeof(typed), "%s\r\n", command);
  TAP_EXPECT_TRUE(read_until(m, typed));
  const long pause[2] = {0, 300000000};
  sys::call(sys::NR_NANOSLEEP, (long)pause, 0);
  TAP_EXPECT_EQ(sys::write((int)m, "\x03", 1), 1);
  TAP_EXPECT_TRUE(read_until(m, "pty$ "));
  TAP_EXPECT_EQ(sys::write((int)m, "echo status $?\n", 15), 15);
  TAP_EXPECT_TRUE(read_until(m, "\nstatus 130"));
  TAP_EXPECT_TRUE(read_until(m, "pty$ "));
}

// A session of its own with the slave as its controlling terminal: busybox
// sh -i with job control runs a command in the foreground and ^C typed on
// the master ends it: cat reading the terminal, and "sleep 10" where the
// sleeping call exists.  Without sessions the case says so and checks nothing.
void shell_job_control() {
  if (!have_busybox()) return;
  if (sys::call(NR_SETSID) == -38) {
    sys::print("# no setsid: skipped\n");
    return;
  }
  const long ts[2] = {0, 0};
  bool can_sleep = sys::call(NR_CLOCK_NANOSLEEP32, 0, 0, (long)ts, 0) != -38;
  long m, s;
  int index;
  if (!open_pair(&m, &s, &index)) return;
  long pid = sys::fork();
  if (pid == 0) {
    char path[32];
    if (sys::call(NR_SETSID) < 0) sys::exit(100);
    long t = sys::open(slave_path(index, path), sys::O_RDWR);  // the first terminal of the session
    if (t < 0) sys::exit(101);
    for (int fd = 0; fd < 3; fd++) sys::call(NR_DUP2, t, fd);
    sys::close((int)t);
    sys::close((int)m);
    sys::close((int)s);
    const char *argv[] = {"sh", "-i", nullptr};
    const char *envp[] = {"PATH=/bin", "PS1=pty$ ", nullptr};
    sys::execve("/bin/busybox", argv, envp);
    sys::exit(127);
  }
  TAP_EXPECT_TRUE(pid > 0);
  sys::close((int)s);
  TAP_EXPECT_TRUE(read_until(m, "pty$ "));
  TAP_EXPECT_EQ(sys::write((int)m, "tty\n", 4), 4);
  char want[40];
  tap::format(want, sizeof(want), "\n/dev/pts/%d", index);
  TAP_EXPECT_TRUE(read_until(m, want));
  TAP_EXPECT_TRUE(read_until(m, "pty$ "));
  interrupt_foreground(m, "busybox cat");
  if (can_sleep)
    interrupt_foreground(m, "sleep 10");
  else
    sys::print("# no clock_nanosleep: sleep 10 skipped\n");
  TAP_EXPECT_EQ(sys::write((int)m, "exit\n", 5), 5);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  sys::close((int)m);
}

// A session leader's exit: its terminal's foreground group gets SIGHUP and
// the terminal no longer belongs to the dead session, so the next session
// leader may take it; after a hang-up (the master closed) the foreground
// group the terminal had then gets SIGHUP and SIGCONT.  The foreground
// process reports in its exit code what it received: 1 SIGHUP, 2 SIGCONT.
void session_leader_exit() {
  TAP_EXPECT_EQ(sys::prctl(NR_PRCTL_SUBREAPER, 1), 0);  // the orphaned foreground process comes back
  struct { bool hang_up_first; int signals; } rows[] = {{false, 1}, {true, 1 | 2}};
  for (auto &row : rows) {
    long m, keep;
    int index;
    if (!open_pair(&m, &keep, &index)) return;
    static int ready[2], pid_pipe[2], go[2];
    sys::call(NR_PIPE, (long)ready);
    sys::call(NR_PIPE, (long)pid_pipe);
    sys::call(NR_PIPE, (long)go);
    long leader = sys::fork();
    if (leader == 0) {
      char path[32], c;
      sys::close((int)m);
      if (sys::call(NR_SETSID) < 0) sys::exit(100);
      long t = sys::open(slave_path(index, path), sys::O_RDWR);  // the session's terminal
      if (t < 0) sys::exit(101);
      constexpr unsigned long long both = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGCONT - 1));
      sys::call(NR_RT_SIGPROCMASK, 0, (long)&both, 0, 8);
      long fg = sys::fork();
      if (fg == 0) {
        sys::call(NR_SETPGID, 0, 0);
        sys::write(ready[1], "r", 1);
        unsigned long long set = both, pending = 0;
        struct { long long s, ns; } wait = {5, 0};
        long first = sys::call(NR_RT_SIGTIMEDWAIT, (long)&set, 0, (long)&wait, 8);
        sys::read(go[0], &c, 1);  // the leader is gone: whatever it sent is pending
        sys::call(NR_RT_SIGPENDING, (long)&pending, 8);
        if (first > 0) pending |= 1ULL << (first - 1);
        sys::exit((pending & 1 ? 1 : 0) | (pending & (1ULL << (SIGCONT - 1)) ? 2 : 0));
      }
      if (sys::read(ready[0], &c, 1) != 1 || ioctl(t, TIOCSPGRP, (long)&fg)) sys::exit(102);
      sys::write(pid_pipe[1], &fg, sizeof(fg));
      if (row.hang_up_first) {  // the master's close hangs the terminal up: SIGHUP to the leader
        unsigned long long hup = 1ULL << (SIGHUP - 1);
        struct { long long s, ns; } wait = {5, 0};
        if (sys::call(NR_RT_SIGTIMEDWAIT, (long)&hup, 0, (long)&wait, 8) != SIGHUP) sys::exit(103);
      }
      sys::exit(0);
    }
    long fg = 0;
    TAP_EXPECT_EQ(sys::read(pid_pipe[0], &fg, sizeof(fg)), sizeof(fg));
    if (row.hang_up_first) sys::close((int)m);
    int status = -1;
    TAP_EXPECT_EQ(sys::wait4(leader, &status, 0), leader);
    TAP_EXPECT_EQ(status, 0);
    sys::write(go[1], "g", 1);
    TAP_EXPECT_EQ(sys::wait4(fg, &status, 0), fg);
    TAP_EXPECT_EQ(status, row.signals << 8);
    if (!row.hang_up_first) {
      long next = sys::fork();
      if (next == 0) sys::exit(sys::call(NR_SETSID) > 0 && ioctl(keep, TIOCSCTTY, 0) == 0 ? 0 : 1);
      TAP_EXPECT_EQ(sys::wait4(next, &status, 0), next);
      TAP_EXPECT_EQ(status, 0);
      sys::close((int)m);
    }
    sys::close((int)keep);
    for (int fd : ready) sys::close(fd);
    for (int fd : pid_pipe) sys::close(fd);
    for (int fd : go) sys::close(fd);
  }
}

const tap::test_case cases[] = {
    {"mount_options", mount_options},
    {"slave_lock", slave_lock},
    {"flip_limit", flip_limit},
    {"packet_mode", packet_mode},
    {"pair_limits", pair_limits},
    {"stty_on_slave", stty_on_slave},
    {"shell_on_slave", shell_on_slave},
    {"shell_job_control", shell_job_control},
    {"session_leader_exit", session_leader_exit},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("pty", cases, sizeof(cases) / sizeof(cases[0]));
}
