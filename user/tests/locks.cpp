// File locks and leases from user space: one owner's ranges merging and
// splitting (seen by another process), range conversions and their
// overflows, a deadlock across two files, OFD locks against POSIX locks,
// flock's operations, /proc/locks and the fdinfo lock lines, and leases
// refused, broken by an opener after "lease-break-time", and refused to a
// non-blocking opener.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

using text::contains;

enum : long {
  NR_LSEEK = 19, NR_KILL = 37, NR_DUP = 41, NR_FCNTL = 55, NR_FLOCK = 143, NR_RT_SIGPROCMASK = 175,
  NR_RT_SIGTIMEDWAIT = 177, NR_FCNTL64 = 221,
};
enum : long {
  F_GETLK = 5, F_SETLK = 6, F_SETLKW = 7, F_GETLK64 = 12, F_SETLK64 = 13, F_SETLKW64 = 14, F_OFD_GETLK = 36,
  F_OFD_SETLK = 37, F_OFD_SETLKW = 38, F_SETLEASE = 1024, F_GETLEASE = 1025,
};
constexpr short RD = 0, WR = 1, UN = 2;
constexpr long O_RDWR = 2, O_WRONLY = 1, O_CREAT = 0x40, O_NONBLOCK = 0x800;
constexpr long LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;
constexpr int SIGIO = 29;

struct flock32 {
  short type, whence;
  int start, len, pid;
};
struct __attribute__((packed)) flock64 {
  short type, whence;
  long long start, len;
  int pid;
};
static_assert(sizeof(flock64) == 24);

long nanosleep_us(long us) {
  struct { long sec, nsec; } t = {us / 1000000, (us % 1000000) * 1000};
  return sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
}

long open_file(const char *path, long flags = O_RDWR | O_CREAT) { return sys::open(path, flags, 0644); }

long setlk(int fd, long cmd, short type, long long start, long long len, short whence = 0) {
  flock64 l = {type, whence, start, len, 0};
  return sys::call(NR_FCNTL64, fd, cmd, (long)&l);
}

long getlk(int fd, long cmd, flock64 *l) { return sys::call(NR_FCNTL64, fd, cmd, (long)l); }

long read_text(const char *path, char *buf, size_t size) {
  long f = sys::open(path, 0);
  if (f < 0) return f;
  long n = sys::read((int)f, buf, size - 1);
  sys::close((int)f);
  buf[n > 0 ? n : 0] = 0;
  return n;
}

void write_text(const char *path, const char *text) {
  long f = sys::open(path, O_WRONLY);
  sys::write((int)f, text, sys::strlen(text));
  sys::close((int)f);
}

// ---- POSIX locks ----------------------------------------------------------------------------

// What another process sees of this one's locks: (type, start, len) of the
// first conflict with a write lock of each probe.
struct probe {
  long long start, len;
  short type;
  long long got_start, got_len;
};
probe probes[8];
int nprobes;

int probe_child(void *p) {
  long fd = open_file((const char *)p);
  for (int i = 0; i < nprobes; i++) {
    flock64 l = {WR, 0, probes[i].start, probes[i].len, 0};
    if (getlk((int)fd, F_GETLK64, &l)) return 20 + i;
    if (l.type != probes[i].type) return 40 + i;
    if (l.type != UN && (l.start != probes[i].got_start || l.len != probes[i].got_len)) return 60 + i;
    if (l.type != UN && l.pid <= 0) return 80 + i;  // the holder's pid
  }
  return 0;
}

void merge_and_split() {
  long fd = open_file("/tmp/ms");
  TAP_EXPECT_EQ(setlk((int)fd, F_SETLK64, WR, 0, 10), 0);
  TAP_EXPECT_EQ(setlk((int)fd, F_SETLK64, WR, 10, 10), 0);
  probe merged[] = {{0, 0, WR, 0, 20}, {20, 0, UN, 0, 0}};
  nprobes = 2;
  for (int i = 0; i < nprobes; i++) probes[i] = merged[i];
  TAP_EXPECT_EQ(sys::run_child(probe_child, (void *)"/tmp/ms"), 0);
  TAP_EXPECT_EQ(setlk((int)fd, F_SETLK64, RD, 5, 10), 0);
  probe split[] = {{0, 0, WR, 0, 5}, {5, 1, RD, 5, 10}, {14, 1, RD, 5, 10}, {15, 0, WR, 15, 5}, {20, 0, UN, 0, 0}};
  nprobes = 5;
  for (int i = 0; i < nprobes; i++) probes[i] = split[i];
  TAP_EXPECT_EQ(sys::run_child(probe_child, (void *)"/tmp/ms"), 0);
  TAP_EXPECT_EQ(setlk((int)fd, F_SETLK64, UN, 0, 0), 0);
  probe none[] = {{0, 0, UN, 0, 0}};
  nprobes = 1;
  probes[0] = none[0];
  TAP_EXPECT_EQ(sys::run_child(probe_child, (void *)"/tmp/ms"), 0);
  // Unlocking everything on a file without locks succeeds.
  long other = open_file("/tmp/ms2");
  TAP_EXPECT_EQ(setlk((int)other, F_SETLK64, UN, 0, 0), 0);
}

void ranges_and_overflow() {
  long fd = open_file("/tmp/rg");
  // A negative length locks the bytes before the start.
  TAP_EXPECT_EQ(setlk((int)fd, F_SETLK64, WR, 10, -5), 0);
  probes[0] = {0, 0, WR, 5, 5};
  nprobes = 1;
  TAP_EXPECT_EQ(sys::run_child(probe_child, (void *)"/tmp/rg"), 0);
  struct row {
    long cmd;
    short type, whence;
    long long start, len;
    long expect;
  } rows[] = {
      {F_SETLK64, WR, 0, 10, -11, -22},
      {F_SETLK64, WR, 0, -1, 5, -22},
      {F_SETLK64, WR, 3, 0, 0, -22},                       // bad whence
      {F_SETLK64, 5, 0, 0, 0, -22},                        // bad type
      {F_SETLK64, WR, 1, 0x7fffffffffffffffll, 1, -75},    // at position 1
      {F_SETLK64, WR, 0, 0x7fffffffffffff00ll, 0x200, -75},
      {F_GETLK64, UN, 0, 0, 0, -22},
  };
  sys::call(NR_LSEEK, fd, 1, 0);
  for (const row &r : rows) {
    flock64 l = {r.type, r.whence, r.start, r.len, 0};
    TAP_EXPECT_EQ(sys::call(NR_FCNTL64, fd, r.cmd, (long)&l), r.expect);
  }
}

int big_getlk_child(void *) {
  long fd = open_file("/tmp/big");
  flock32 l = {WR, 0, 0, 0, 0};
  long r = sys::call(NR_FCNTL, fd, F_GETLK, (long)&l);
  if (r != -75) return 1;
  flock64 w = {WR, 0, 0, 0, 0};
  if (getlk((int)fd, F_GETLK64, &w) || w.start != 0x80000000ll) return 2;
  return 0;
}

int long_getlk_child(void *) {
  long fd = open_file("/tmp/long");
  flock32 l = {WR, 0, 0, 0, 0};
  long r = sys::call(NR_FCNTL, fd, F_GETLK, (long)&l);
  if (r != -75) return 1;
  flock64 w = {WR, 0, 0, 0, 0};
  if (getlk((int)fd, F_GETLK64, &w) || w.start != 0 || w.len != 0x80000000ll) return 2;
  return 0;
}

// The 16-byte record cannot report a lock starting at 2^31, nor one whose
// length is 2^31 (bytes 0 to 2^31 - 1).
void narrow_record_overflow() {
  long fd = open_file("/tmp/big");
  TAP_EXPECT_EQ(setlk((int)fd, F_SETLK64, WR, 0x80000000ll, 1), 0);
  TAP_EXPECT_EQ(sys::run_child(big_getlk_child, nullptr), 0);
  flock32 l = {WR, 0, 0, 4, 0};
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, F_SETLK, (long)&l), 0);
  long lfd = open_file("/tmp/long");
  TAP_EXPECT_EQ(setlk((int)lfd, F_SETLK64, WR, 0, 0x80000000ll), 0);
  TAP_EXPECT_EQ(sys::run_child(long_getlk_child, nullptr), 0);
}

// Two processes, two files: each holds one and waits for the other's.
int deadlock_child(void *) {
  long a = open_file("/tmp/dla"), b = open_file("/tmp/dlb");
  if (setlk((int)b, F_SETLK64, WR, 0, 1)) return 1;
  return setlk((int)a, F_SETLKW64, WR, 0, 1) == 0 ? 0 : 2;  // waits until the parent lets go
}

void deadlock_across_files() {
  long a = open_file("/tmp/dla"), b = open_file("/tmp/dlb");
  TAP_EXPECT_EQ(setlk((int)a, F_SETLK64, WR, 0, 1), 0);
  long pid = sys::fork();
  if (pid == 0) sys::exit(deadlock_child(nullptr));
  // Wait until the child holds b and waits for a.
  for (int i = 0; i < 200; i++) {
    flock64 l = {WR, 0, 0, 1, 0};
    if (getlk((int)b, F_GETLK64, &l) == 0 && l.type == WR) break;
    nanosleep_us(5000);
  }
  nanosleep_us(50000);
  TAP_EXPECT_EQ(setlk((int)b, F_SETLKW64, WR, 0, 1), -35);
  TAP_EXPECT_EQ(setlk((int)a, F_SETLK64, UN, 0, 1), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
}

void ofd_against_posix() {
  long fd = open_file("/tmp/ofd");
  long dup = sys::call(NR_DUP, fd);
  long other = open_file("/tmp/ofd");
  TAP_EXPECT_EQ(setlk((int)fd, F_OFD_SETLK, WR, 0, 10), 0);
  TAP_EXPECT_EQ(setlk((int)dup, F_OFD_SETLK, WR, 0, 10), 0);   // the same open file
  TAP_EXPECT_EQ(setlk((int)other, F_OFD_SETLK, WR, 5, 1), -11);  // another open
  TAP_EXPECT_EQ(setlk((int)other, F_SETLK64, WR, 5, 1), -11);    // this process's POSIX lock
  flock64 l = {WR, 0, 0, 0, 0};
  TAP_EXPECT_EQ(getlk((int)other, F_OFD_GETLK, &l), 0);
  TAP_EXPECT_EQ(l.type, WR);
  TAP_EXPECT_EQ(l.pid, -1);
  TAP_EXPECT_EQ(l.len, 10);
  flock64 bad = {WR, 0, 0, 0, 1};
  TAP_EXPECT_EQ(getlk((int)other, F_OFD_SETLK, &bad), -22);  // a pid is refused
  sys::close((int)fd);  // the dup keeps the open file and its lock
  TAP_EXPECT_EQ(setlk((int)other, F_OFD_SETLK, WR, 5, 1), -11);
  sys::close((int)dup);
  TAP_EXPECT_EQ(setlk((int)other, F_OFD_SETLK, WR, 5, 1), 0);
  // A POSIX lock of this process goes with any close of the file.
  long p1 = open_file("/tmp/px"), p2 = open_file("/tmp/px");
  TAP_EXPECT_EQ(setlk((int)p1, F_SETLK64, WR, 0, 0), 0);
  sys::close((int)p2);
  TAP_EXPECT_EQ(sys::run_child([](void *) -> int { return setlk((int)open_file("/tmp/px"), F_SETLK64, WR, 0, 0) == 0 ? 0 : 1; }, nullptr), 0);
}

// A lock taken through a descriptor that another thread closed meanwhile
// is undone and the set fails with -EBADF.
struct waiter_thread {
  alignas(16) char stack[8192];
  int fd;
  volatile long result;
  volatile int done;
};
waiter_thread close_race;

int wait_for_lock(void *p) {
  waiter_thread *w = (waiter_thread *)p;
  w->result = setlk(w->fd, F_SETLKW64, WR, 0, 0);
  w->done = 1;
  for (;;) sys::call(1, 0);  // this thread only
}

int holder_child(void *p) {
  int *pipes = (int *)p;
  long fd = open_file("/tmp/cr");
  if (setlk((int)fd, F_SETLK64, WR, 0, 0)) return 1;
  sys::write(pipes[1], "h", 1);
  char c;
  sys::read(pipes[2], &c, 1);  // until told to let go
  return 0;
}

void close_race_undoes_lock() {
  int up[2], down[2];
  sys::call(42, (long)up);
  sys::call(42, (long)down);
  static int pipes[3];
  pipes[0] = up[0];
  pipes[1] = up[1];
  pipes[2] = down[0];
  long pid = sys::fork();
  if (pid == 0) sys::exit(holder_child(pipes));
  char c;
  TAP_EXPECT_EQ(sys::read(up[0], &c, 1), 1);
  waiter_thread *w = &close_race;
  w->fd = (int)open_file("/tmp/cr");
  w->done = 0;
  constexpr long flags = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000;  // VM FS FILES SIGHAND THREAD
  TAP_EXPECT_TRUE(thread_spawn(flags, w->stack + sizeof(w->stack), wait_for_lock, w) > 0);
  nanosleep_us(100000);
  TAP_EXPECT_EQ(w->done, 0);  // waiting for the holder
  TAP_EXPECT_EQ(sys::close(w->fd), 0);
  sys::write(down[1], "g", 1);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  for (int i = 0; i < 200 && !w->done; i++) nanosleep_us(5000);
  TAP_EXPECT_EQ(w->result, -9);
  // Nothing is left behind.
  TAP_EXPECT_EQ(sys::run_child([](void *) -> int { return setlk((int)open_file("/tmp/cr"), F_SETLK64, WR, 0, 0) == 0 ? 0 : 1; }, nullptr), 0);
}

void flock_operations() {
  long a = open_file("/tmp/fl"), b = open_file("/tmp/fl");
  long none = sys::open("/tmp/fl", 3);  // no access mode
  struct row {
    long fd, op, expect;
  } rows[] = {
      {a, 3, -22},
      {a, 0, -22},
      {a, 9, -22},
      {none, LOCK_SH, -9},
      {none, LOCK_UN, 0},
      {99, LOCK_SH, -9},
      {a, LOCK_SH, 0},
      {b, LOCK_SH | LOCK_NB, 0},
      {b, LOCK_EX | LOCK_NB, -11},
      {a, LOCK_UN, 0},
      {b, LOCK_EX | LOCK_NB, 0},  // converted
      {a, LOCK_SH | LOCK_NB, -11},
  };
  TAP_EXPECT_TRUE(none >= 0);
  for (const row &r : rows) TAP_EXPECT_EQ(sys::call(NR_FLOCK, r.fd, r.op), r.expect);
  sys::close((int)b);  // the last close drops the lock
  TAP_EXPECT_EQ(sys::call(NR_FLOCK, a, LOCK_EX | LOCK_NB), 0);
}

void proc_locks_and_fdinfo() {
  long fd = open_file("/tmp/pl");
  TAP_EXPECT_EQ(setlk((int)fd, F_SETLK64, WR, 3, 5), 0);
  TAP_EXPECT_EQ(sys::call(NR_FLOCK, fd, LOCK_SH), 0);
  char text[2048], want[96];
  TAP_EXPECT_TRUE(read_text("/proc/locks", text, sizeof(text)) > 0);
  long me = sys::call(sys::NR_GETPID);
  tap::format(want, sizeof(want), "POSIX  ADVISORY  WRITE %ld ", me);
  if (!TAP_EXPECT_TRUE(contains(text, want))) sys::print(text);
  TAP_EXPECT_TRUE(contains(text, " 3 7\n"));
  TAP_EXPECT_TRUE(contains(text, ": FLOCK  ADVISORY  READ "));
  char path[48];
  tap::format(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
  TAP_EXPECT_TRUE(read_text(path, text, sizeof(text)) > 0);
  TAP_EXPECT_TRUE(contains(text, "lock:\t1: FLOCK  ADVISORY  READ "));
  if (!TAP_EXPECT_TRUE(contains(text, "lock:\t2: POSIX  ADVISORY  WRITE "))) sys::print(text);
}

// A /proc instance mounted in a new pid namespace shows only the locks of
// processes it can see: the parent's lock, made outside, gives no line; the
// child's own gives one, with its pid 1 there.  The fdinfo lock lines
// number pids as the instance they are read through does: the outer /proc
// gives the child's outer pid, the inner one 1.
int pid_ns_child() {
  long fd = open_file("/tmp/pn2");
  if (setlk((int)fd, F_SETLK64, RD, 0, 0)) return 1;
  char outer[16] = {}, path[64], want[64], text[2048];
  if (sys::call(85, (long)"/proc/self", (long)outer, sizeof(outer) - 1) <= 0) return 5;  // readlink
  tap::format(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
  if (read_text(path, text, sizeof(text)) <= 0) return 6;
  tap::format(want, sizeof(want), "lock:\t1: POSIX  ADVISORY  READ %s ", outer);
  if (!contains(text, want)) return 7;
  sys::mount_fresh("proc", "/tmp/pnproc", 0555);
  if (read_text("/tmp/pnproc/locks", text, sizeof(text)) <= 0) return 2;
  if (!text::starts(text, "1: POSIX  ADVISORY  READ 1 ")) return 3;
  int lines = 0;
  for (const char *c = text; *c; c++) lines += *c == '\n';
  if (lines != 1) return 4;
  tap::format(path, sizeof(path), "/tmp/pnproc/self/fdinfo/%ld", fd);
  if (read_text(path, text, sizeof(text)) <= 0) return 8;
  return contains(text, "lock:\t1: POSIX  ADVISORY  READ 1 ") ? 0 : 9;
}

void proc_locks_pid_namespace() {
  constexpr long CLONE_NEWNS = 0x20000, CLONE_NEWPID = 0x20000000, SIGCHLD = 17;
  long fd = open_file("/tmp/pn");
  TAP_EXPECT_EQ(setlk((int)fd, F_SETLK64, WR, 0, 0), 0);
  long pid = sys::call(sys::NR_CLONE, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) sys::exit(pid_ns_child());
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
}

// ---- leases ---------------------------------------------------------------------------------

void lease_refusals() {
  long w = open_file("/tmp/ls");
  long r = sys::open("/tmp/ls", 0);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, r, F_SETLEASE, RD), -11);  // open for writing elsewhere
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, w, F_SETLEASE, WR), -11);  // another open exists
  sys::close((int)w);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, r, F_SETLEASE, RD), 0);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, r, F_GETLEASE), RD);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, r, F_SETLEASE, 3), -22);
  write_text("/proc/sys/fs/leases-enable", "0");
  long r2 = sys::open("/tmp/ls", 0);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, r2, F_SETLEASE, RD), -22);  // new leases refused
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, r, F_SETLEASE, RD), 0);     // an own lease may change
  write_text("/proc/sys/fs/leases-enable", "1");
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, r, F_SETLEASE, UN), 0);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, r, F_GETLEASE), UN);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, r, F_SETLEASE, UN), -11);
  long dir = sys::open("/tmp", 0x10000);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, dir, F_SETLEASE, RD), -22);
}

// The break's deadline runs from the first breaker, the non-blocking one:
// the blocking opener must not get in before 1 s from then has passed.
long long break_started_us;

int opener_child(void *arg) {
  long flags = (long)arg;
  long fd = sys::open("/tmp/lb", flags);
  long long took = sys::now_us() - break_started_us;
  if (flags & O_NONBLOCK) return fd == -11 ? 0 : 1;
  if (fd < 0) return 2;
  return took >= 950000 ? 0 : 3;  // waited for the break time (1 s, less a tick or two)
}

void lease_break_by_opener() {
  write_text("/proc/sys/fs/lease-break-time", "1");
  long fd = open_file("/tmp/lb", O_CREAT | 0);
  unsigned long long set = 1ull << (SIGIO - 1);
  sys::call(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, F_SETLEASE, RD), 0);
  // A non-blocking opener is refused after sending the break.
  break_started_us = sys::now_us();
  TAP_EXPECT_EQ(sys::run_child(opener_child, (void *)(O_WRONLY | O_NONBLOCK)), 0);
  struct { int signo, error, code, rest[29]; } info = {};
  struct { long sec, nsec; } wait = {2, 0};
  TAP_EXPECT_EQ(sys::call(NR_RT_SIGTIMEDWAIT, (long)&set, (long)&info, (long)&wait, 8), SIGIO);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, F_GETLEASE), UN);  // a write breaker
  TAP_EXPECT_EQ(sys::run_child(opener_child, (void *)O_WRONLY), 0);  // the lease is gone after 1 s
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, F_GETLEASE), UN);
  write_text("/proc/sys/fs/lease-break-time", "45");
}

int read_opener_child(void *) {
  long fd = sys::open("/tmp/ld", O_NONBLOCK);
  return fd == -11 ? 0 : 1;
}

// A read breaker's deadline ends with the holder's answer: a write lease
// taken again afterwards is not downgraded when that old deadline passes.
void lease_answered_downgrade() {
  write_text("/proc/sys/fs/lease-break-time", "1");
  long fd = open_file("/tmp/ld", O_CREAT | 0);
  unsigned long long set = 1ull << (SIGIO - 1);
  sys::call(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, F_SETLEASE, WR), 0);
  TAP_EXPECT_EQ(sys::run_child(read_opener_child, nullptr), 0);
  struct { int signo, error, code, rest[29]; } info = {};
  struct { long sec, nsec; } wait = {2, 0};
  TAP_EXPECT_EQ(sys::call(NR_RT_SIGTIMEDWAIT, (long)&set, (long)&info, (long)&wait, 8), SIGIO);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, F_GETLEASE), RD);  // a read breaker
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, F_SETLEASE, RD), 0);  // answered
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, F_SETLEASE, WR), 0);  // and taken again
  nanosleep_us(1500000);  // past the answered break's deadline
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, F_GETLEASE), WR);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, F_SETLEASE, UN), 0);
  sys::close((int)fd);
  write_text("/proc/sys/fs/lease-break-time", "45");
}

const tap::test_case cases[] = {
    {"merge_and_split", merge_and_split},
    {"ranges_and_overflow", ranges_and_overflow},
    {"narrow_record_overflow", narrow_record_overflow},
    {"deadlock_across_files", deadlock_across_files},
    {"ofd_against_posix", ofd_against_posix},
    {"close_race_undoes_lock", close_race_undoes_lock},
    {"flock_operations", flock_operations},
    {"proc_locks_and_fdinfo", proc_locks_and_fdinfo},
    {"proc_locks_pid_namespace", proc_locks_pid_namespace},
    {"lease_refusals", lease_refusals},
    {"lease_break_by_opener", lease_break_by_opener},
    {"lease_answered_downgrade", lease_answered_downgrade},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::mount_fresh("proc", "/proc", 0555);
  sys::mount_fresh("tmpfs", "/tmp", 01777);
  tap::run("locks", cases, sizeof(cases) / sizeof(cases[0]));
}
