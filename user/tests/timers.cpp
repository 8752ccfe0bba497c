// CPU time, limits and timers from user space: times and getrusage after
// busy loops (the caller's and a reaped child's), the limits table, the
// CPU-time limit's SIGXCPU and SIGKILL, the three interval timers and
// alarm, POSIX timer ids, signals and overruns, the clock-id table, and
// clock_nanosleep relative, absolute, interrupted and restarted.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long {
  NR_ALARM = 27, NR_KILL = 37, NR_PIPE = 42, NR_TIMES = 43, NR_UMASK = 60, NR_SETRLIMIT = 75,
  NR_OLD_GETRLIMIT = 76, NR_GETRUSAGE = 77, NR_SETITIMER = 104, NR_GETITIMER = 105, NR_SYSINFO = 116,
  NR_RT_SIGACTION = 174, NR_RT_SIGPROCMASK = 175, NR_RT_SIGPENDING = 176, NR_RT_SIGTIMEDWAIT = 177,
  NR_CAPGET = 184, NR_CAPSET = 185, NR_GETRLIMIT = 191, NR_TIMER_CREATE = 259, NR_TIMER_SETTIME = 260,
  NR_TIMER_GETTIME = 261, NR_TIMER_GETOVERRUN = 262, NR_TIMER_DELETE = 263, NR_CLOCK_SETTIME = 264,
  NR_CLOCK_GETTIME = 265, NR_CLOCK_GETRES = 266, NR_CLOCK_NANOSLEEP = 267, NR_GETCPU = 318, NR_PRLIMIT64 = 340,
  NR_CLOCK_ADJTIME = 343, NR_CLOCK_NANOSLEEP64 = 407,
};
enum : int {
  SIGKILL = 9, SIGUSR1 = 10, SIGUSR2 = 12, SIGALRM = 14, SIGCONT = 18, SIGSTOP = 19, SIGXCPU = 24,
  SIGVTALRM = 26, SIGPROF = 27,
};
enum : int { RLIMIT_CPU = 0, RLIMIT_FSIZE = 1, RLIMIT_STACK = 3, RLIMIT_NOFILE = 7 };
constexpr int WUNTRACED = 2;

struct timespec32 {
  long sec, nsec;
};
struct timespec64 {
  long long sec, nsec;
};
struct itimerspec32 {
  timespec32 interval, value;
};
struct timeval32 {
  long sec, usec;
};
struct itimerval {
  timeval32 interval, value;
};
struct tms {
  long utime, stime, cutime, cstime;
};
struct rusage {
  timeval32 utime, stime;
  long rest[14];
};
struct rlimit32 {
  unsigned long cur, max;
};
struct rlimit64 {
  unsigned long long cur, max;
};
struct sigevent {
  unsigned long value;
  int signo, notify, tid;
  int pad[12];
};
// siginfo of a timer: signo, errno, code, timer id, overrun, value.
struct siginfo {
  int signo, error, code, tid, overrun;
  unsigned long value;
  int pad[26];
};
struct sysinfo {
  long uptime;
  unsigned long loads[3], totalram, freeram, sharedram, bufferram, totalswap, freeswap;
  unsigned short procs, pad;
  unsigned long totalhigh, freehigh, mem_unit;
  char reserved[8];
};
static_assert(sizeof(sysinfo) == 64 && sizeof(rusage) == 72 && sizeof(siginfo) == 128);

unsigned long long bit(int sig) { return 1ull << (sig - 1); }
void block(int sig) {
  unsigned long long set = bit(sig);
  sys::call(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8);
}
unsigned long long pending() {
  unsigned long long set = 0;
  sys::call(NR_RT_SIGPENDING, (long)&set, 8);
  return set;
}
// Waits up to `sec` seconds for a blocked signal: its number or an error.
long wait_signal(int sig, siginfo *info, long sec = 5) {
  unsigned long long set = bit(sig);
  timespec32 t = {sec, 0};
  return sys::call(NR_RT_SIGTIMEDWAIT, (long)&set, (long)info, (long)&t, 8);
}
void sleep_ms(long ms) {
  timespec32 t = {ms / 1000, (ms % 1000) * 1000000};
  sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
}
long long mono_ns() {
  timespec32 t;
  sys::call(NR_CLOCK_GETTIME, 1, (long)&t);
  return (long long)t.sec * 1000000000 + t.nsec;
}
// The process's CPU time.
long long cpu_ns() {
  timespec32 t;
  sys::call(NR_CLOCK_GETTIME, 2, (long)&t);
  return (long long)t.sec * 1000000000 + t.nsec;
}
long user_ticks() {
  tms t;
  sys::call(NR_TIMES, (long)&t);
  return t.utime;
}
// Spins in user mode until `done` holds or 20 s of wall time passed.
template <typename F> bool spin_until(F done) {
  long long end = mono_ns() + 20000000000ll;
  for (;;) {
    for (int i = 0; i < 100000; i++) asm volatile("");
    if (done()) return true;
    if (mono_ns() > end) return false;
  }
}
int signal_of(int status) { return status & 0x7f; }

void times_and_usage() {
  long start = user_ticks();
  tms t;
  long j1 = sys::call(NR_TIMES, 0);
  TAP_EXPECT_TRUE(spin_until([&] { return user_ticks() >= start + 20; }));
  rusage ru;
  TAP_EXPECT_EQ(sys::call(NR_GETRUSAGE, 0, (long)&ru), 0);
  TAP_EXPECT_TRUE(ru.utime.sec * 1000000 + ru.utime.usec >= 150000);
  TAP_EXPECT_EQ(sys::call(NR_GETRUSAGE, 1, (long)&ru), 0);
  TAP_EXPECT_TRUE(ru.utime.sec * 1000000 + ru.utime.usec >= 150000);
  TAP_EXPECT_EQ(sys::call(NR_GETRUSAGE, 2, (long)&ru), -22);
  TAP_EXPECT_EQ(sys::call(NR_GETRUSAGE, 0, 1), -14);
  // The tick counter (with its start value) moves on.
  TAP_EXPECT_TRUE(spin_until([&] { return sys::call(NR_TIMES, 0) != j1; }));
  long j2 = sys::call(NR_TIMES, (long)&t);
  TAP_EXPECT_TRUE((long)((unsigned long)j2 - (unsigned long)j1) > 0);
  TAP_EXPECT_EQ(t.cutime, 0);
  // A child's busy loop shows in the children's times once it is reaped.
  int status = sys::run_child([](void *) -> int {
    long s = user_ticks();
    return spin_until([&] { return user_ticks() >= s + 20; }) ? 0 : 1;
  }, nullptr);
  TAP_EXPECT_EQ(status, 0);
  sys::call(NR_TIMES, (long)&t);
  TAP_EXPECT_TRUE(t.cutime >= 20);
  TAP_EXPECT_EQ(sys::call(NR_GETRUSAGE, -1, (long)&ru), 0);
  TAP_EXPECT_TRUE(ru.utime.sec * 1000000 + ru.utime.usec >= 200000);
}

// Clears CAP_SYS_RESOURCE (24) from the effective set.
void drop_resource_capability() {
  struct { unsigned int version; int pid; } hdr = {0x20080522, 0};
  struct { unsigned int eff, perm, inh; } data[2];
  sys::call(NR_CAPGET, (long)&hdr, (long)data);
  data[0].eff &= ~(1u << 24);
  sys::call(NR_CAPSET, (long)&hdr, (long)data);
}

void limits_table() {
  rlimit32 r;
  TAP_EXPECT_EQ(sys::call(NR_GETRLIMIT, 16, (long)&r), -22);
  TAP_EXPECT_EQ(sys::call(NR_OLD_GETRLIMIT, 16, (long)&r), -22);
  TAP_EXPECT_EQ(sys::call(NR_GETRLIMIT, RLIMIT_STACK, 1), -14);
  TAP_EXPECT_EQ(sys::call(NR_GETRLIMIT, RLIMIT_STACK, (long)&r), 0);
  TAP_EXPECT_EQ((long)r.cur, 8388608);
  TAP_EXPECT_EQ((long)r.max, -1);
  TAP_EXPECT_EQ(sys::call(NR_GETRLIMIT, RLIMIT_CPU, (long)&r), 0);
  TAP_EXPECT_EQ((long)r.cur, -1);
  TAP_EXPECT_EQ(sys::call(NR_OLD_GETRLIMIT, RLIMIT_CPU, (long)&r), 0);  // the old form clamps
  TAP_EXPECT_EQ((long)r.cur, 0x7fffffff);
  TAP_EXPECT_EQ((long)r.max, 0x7fffffff);
  rlimit32 bad = {4096, 1024};
  TAP_EXPECT_EQ(sys::call(NR_SETRLIMIT, RLIMIT_NOFILE, (long)&bad), -22);
  // 64-bit values: one that does not fit is infinity; infinity reads all ones.
  rlimit64 n = {1ull << 32, 1ull << 32}, o;
  TAP_EXPECT_EQ(sys::call(NR_PRLIMIT64, 0, RLIMIT_FSIZE, (long)&n, (long)&o), 0);
  TAP_EXPECT_TRUE(o.cur == ~0ull && o.max == ~0ull);
  TAP_EXPECT_EQ(sys::call(NR_GETRLIMIT, RLIMIT_FSIZE, (long)&r), 0);
  TAP_EXPECT_EQ((long)r.cur, -1);
  TAP_EXPECT_EQ(sys::call(NR_PRLIMIT64, 0x7ffffff, RLIMIT_FSIZE, 0, (long)&o), -3);
  TAP_EXPECT_EQ(sys::call(NR_PRLIMIT64, sys::call(sys::NR_GETPID), RLIMIT_NOFILE, 0, (long)&o), 0);
  TAP_EXPECT_TRUE(o.cur == 1024 && o.max == 4096);
  rlimit32 too_many = {1024, 0x7fffffff};  // above nr_open
  TAP_EXPECT_EQ(sys::call(NR_SETRLIMIT, RLIMIT_NOFILE, (long)&too_many), -1);
  // Without CAP_SYS_RESOURCE a hard limit only goes down.
  drop_resource_capability();
  rlimit32 up = {1024, 8192}, down = {1024, 2048};
  TAP_EXPECT_EQ(sys::call(NR_SETRLIMIT, RLIMIT_NOFILE, (long)&up), -1);
  TAP_EXPECT_EQ(sys::call(NR_SETRLIMIT, RLIMIT_NOFILE, (long)&down), 0);
  TAP_EXPECT_EQ(sys::call(NR_GETRLIMIT, RLIMIT_NOFILE, (long)&r), 0);
  TAP_EXPECT_EQ((long)r.max, 2048);
}

void umask_getcpu_sysinfo() {
  long first = sys::call(NR_UMASK, 022);
  TAP_EXPECT_TRUE(first >= 0 && first <= 0777);
  TAP_EXPECT_EQ(sys::call(NR_UMASK, 0777777), 022);
  TAP_EXPECT_EQ(sys::call(NR_UMASK, 0), 0777);
  unsigned int cpu = 7, node = 7;
  TAP_EXPECT_EQ(sys::call(NR_GETCPU, (long)&cpu, (long)&node, 0), 0);
  TAP_EXPECT_TRUE(cpu == 0 && node == 0);
  TAP_EXPECT_EQ(sys::call(NR_GETCPU, 1, 0, 0), -14);
  sysinfo si;
  TAP_EXPECT_EQ(sys::call(NR_SYSINFO, (long)&si), 0);
  TAP_EXPECT_TRUE(si.uptime >= 1);
  TAP_EXPECT_TRUE(si.procs >= 1);
  TAP_EXPECT_EQ((long)si.mem_unit, 1);
  TAP_EXPECT_TRUE(si.totalram > si.freeram && si.freeram > 0);
}

// Soft limit 1 s, hard 2 s: the default action of SIGXCPU ends a spinner;
// with SIGXCPU blocked it is seen pending, then SIGKILL comes.
int cpu_spinner(void *arg) {
  int fd = (int)(long)arg;
  if (fd >= 0) block(SIGXCPU);
  rlimit32 r = {1, 2};
  if (sys::call(NR_SETRLIMIT, RLIMIT_CPU, (long)&r)) return 1;
  bool told = false;
  spin_until([&] {
    if (fd >= 0 && !told && (pending() & bit(SIGXCPU))) {
      // The soft limit moved on by a second.
      tms t;
      sys::call(NR_TIMES, (long)&t);
      rlimit32 now;
      sys::call(NR_GETRLIMIT, RLIMIT_CPU, (long)&now);
      sys::write(fd, t.utime + t.stime >= 50 && now.cur == 2 && now.max == 2 ? "X" : "x", 1);
      told = true;
    }
    return false;
  });
  return 2;
}

void cpu_time_limit() {
  int status = sys::run_child(cpu_spinner, (void *)-1L);
  TAP_EXPECT_EQ(signal_of(status), SIGXCPU);
  tms t;
  sys::call(NR_TIMES, (long)&t);
  TAP_EXPECT_TRUE(t.cutime + t.cstime >= 50);
  int fds[2];
  TAP_EXPECT_EQ(sys::call(NR_PIPE, (long)fds), 0);
  status = sys::run_child(cpu_spinner, (void *)(long)fds[1]);
  TAP_EXPECT_EQ(signal_of(status), SIGKILL);
  char c = 0;
  TAP_EXPECT_EQ(sys::read(fds[0], &c, 1), 1);
  TAP_EXPECT_EQ(c, 'X');
  sys::call(NR_TIMES, (long)&t);
  TAP_EXPECT_TRUE(t.cutime + t.cstime >= 50 + 100);
}

void interval_timers() {
  itimerval v = {{0, 0}, {0, 50000}}, old;
  block(SIGALRM);
  // A loaded host can stall the guest past the 50 ms between the two
  // calls; then (and only then) the timer has already run out.
  long long t0 = mono_ns();
  TAP_EXPECT_EQ(sys::call(NR_SETITIMER, 0, (long)&v, 0), 0);
  TAP_EXPECT_EQ(sys::call(NR_GETITIMER, 0, (long)&old), 0);
  bool ran_out = mono_ns() - t0 >= 50000000;
  TAP_EXPECT_TRUE(old.value.sec == 0 && old.value.usec <= 50000 && (old.value.usec > 0 || ran_out));
  siginfo info;
  TAP_EXPECT_EQ(wait_signal(SIGALRM, &info), SIGALRM);
  TAP_EXPECT_EQ(sys::call(NR_GETITIMER, 0, (long)&old), 0);
  TAP_EXPECT_TRUE(old.value.sec == 0 && old.value.usec == 0);
  // A periodic real timer starts again when its signal is taken.
  v = {{0, 20000}, {0, 20000}};
  TAP_EXPECT_EQ(sys::call(NR_SETITIMER, 0, (long)&v, 0), 0);
  for (int i = 0; i < 3; i++) TAP_EXPECT_EQ(wait_signal(SIGALRM, &info), SIGALRM);
  v = {};
  TAP_EXPECT_EQ(sys::call(NR_SETITIMER, 0, (long)&v, (long)&old), 0);
  TAP_EXPECT_EQ(old.interval.usec, 20000);
  // The CPU-time timers: virtual counts user time, profiling user + system.
  struct { int which, sig; } cpu[] = {{1, SIGVTALRM}, {2, SIGPROF}};
  for (auto &c : cpu) {
    block(c.sig);
    // The user ticks are sampled at the tick, the timer's time is not: a
    // stall of the emulator is charged as one tick's worth to the ticks but
    // in full to the timer.  A round whose ticks fell short is run again
    // (up to three rounds).
    long ticks = 0;
    for (int round = 0; round < 3; round++) {
      long start = user_ticks();
      v = {{0, 0}, {0, 100000}};
      // Only after 100 ms of CPU time may the timer have run out already.
      long long c0 = cpu_ns();
      TAP_EXPECT_EQ(sys::call(NR_SETITIMER, c.which, (long)&v, 0), 0);
      TAP_EXPECT_EQ(sys::call(NR_GETITIMER, c.which, (long)&old), 0);
      bool cpu_ran_out = cpu_ns() - c0 >= 100000000;
      TAP_EXPECT_TRUE(old.value.sec == 0 && old.value.usec <= 110000 && (old.value.usec > 0 || cpu_ran_out));
      TAP_EXPECT_TRUE(spin_until([&] { return pending() & bit(c.sig); }));
      ticks = user_ticks() - start;
      TAP_EXPECT_EQ(wait_signal(c.sig, &info), c.sig);
      if (ticks >= (c.which == 1 ? 10 : 0)) break;
    }
    TAP_EXPECT_TRUE(ticks >= (c.which == 1 ? 10 : 0));
  }
  v = {{0, 0}, {0, 1000000}};
  TAP_EXPECT_EQ(sys::call(NR_SETITIMER, 0, (long)&v, 0), -22);
  TAP_EXPECT_EQ(sys::call(NR_GETITIMER, 3, (long)&old), -22);
  TAP_EXPECT_EQ(sys::call(NR_GETITIMER, 0, 1), -14);
  // alarm: a pending alarm never reads as 0 seconds left.
  TAP_EXPECT_EQ(sys::call(NR_ALARM, 1), 0);
  TAP_EXPECT_EQ(sys::call(NR_ALARM, 1), 1);
  TAP_EXPECT_EQ(sys::call(NR_ALARM, 0), 1);
  TAP_EXPECT_EQ(sys::call(NR_ALARM, 0), 0);
}

long timer_create(long clock, sigevent *ev) {
  int id = -1;
  long r = sys::call(NR_TIMER_CREATE, clock, (long)ev, (long)&id);
  return r ? r : id;
}

void posix_timer_ids_and_signals() {
  for (int i = 0; i < 3; i++) TAP_EXPECT_EQ(timer_create(1, nullptr), i);
  TAP_EXPECT_EQ(sys::call(NR_TIMER_DELETE, 1), 0);
  TAP_EXPECT_EQ(sys::call(NR_TIMER_DELETE, 1), -22);
  TAP_EXPECT_EQ(timer_create(1, nullptr), 3);  // ids are not reused
  for (long clock : (const long[]){4, 5, 6}) TAP_EXPECT_EQ(timer_create(clock, nullptr), -95);
  for (long clock : (const long[]){10, 12}) TAP_EXPECT_EQ(timer_create(clock, nullptr), -22);
  // A descriptor clock never backs a timer.
  TAP_EXPECT_EQ(timer_create((long)((~3u << 3) | 3), nullptr), -95);
  // The alarm clocks back timers: QEMU's CMOS clock is a wake-capable RTC.
  TAP_EXPECT_EQ(timer_create(8, nullptr), 4);
  TAP_EXPECT_EQ(timer_create(9, nullptr), 5);
  sigevent bad = {0, 65, 0, 0, {}};
  TAP_EXPECT_EQ(timer_create(1, &bad), -22);
  // Without a sigevent: SIGALRM with the id as value.
  block(SIGALRM);
  itimerspec32 it = {{0, 0}, {0, 20000000}}, old;
  TAP_EXPECT_EQ(sys::call(NR_TIMER_SETTIME, 0, 0, (long)&it, 0), 0);
  siginfo info = {};
  TAP_EXPECT_EQ(wait_signal(SIGALRM, &info), SIGALRM);
  TAP_EXPECT_EQ(info.code, -2);
  TAP_EXPECT_EQ(info.tid, 0);
  TAP_EXPECT_EQ((long)info.value, 0);
  // A setting of 0 disarms and reports the old one: what is left of the
  // 5 s, less at most the time the two calls took (a loaded host can
  // stretch that past a second) and a second more.
  it = {{1, 0}, {5, 0}};
  long long t0 = mono_ns();
  TAP_EXPECT_EQ(sys::call(NR_TIMER_SETTIME, 2, 0, (long)&it, 0), 0);
  it = {};
  TAP_EXPECT_EQ(sys::call(NR_TIMER_SETTIME, 2, 0, (long)&it, (long)&old), 0);
  long long took = mono_ns() - t0;
  long long left = (long long)old.value.sec * 1000000000 + old.value.nsec;
  TAP_EXPECT_EQ(old.interval.sec, 1);
  TAP_EXPECT_TRUE(left <= 5000000000ll && left >= 4000000000ll - took);
  TAP_EXPECT_EQ(sys::call(NR_TIMER_GETTIME, 2, (long)&old), 0);
  TAP_EXPECT_TRUE(old.value.sec == 0 && old.value.nsec == 0);
  it = {{0, 1000000000}, {0, 0}};
  TAP_EXPECT_EQ(sys::call(NR_TIMER_SETTIME, 2, 0, (long)&it, 0), -22);
  TAP_EXPECT_EQ(sys::call(NR_TIMER_SETTIME, 2, 0, 0, 0), -22);
  TAP_EXPECT_EQ(sys::call(NR_TIMER_SETTIME, 99, 0, (long)&it, 0), -22);
  // A periodic 1 ms timer whose signal stays queued counts overruns.
  sigevent ev = {77, SIGUSR1, 0, 0, {}};
  long id = timer_create(1, &ev);
  TAP_EXPECT_EQ(id, 7);  // the refused creations above freed ids 4 to 6, the counter went on
  block(SIGUSR1);
  it = {{0, 1000000}, {0, 1000000}};
  TAP_EXPECT_EQ(sys::call(NR_TIMER_SETTIME, id, 0, (long)&it, 0), 0);
  sleep_ms(100);
  TAP_EXPECT_EQ(wait_signal(SIGUSR1, &info), SIGUSR1);
  TAP_EXPECT_EQ((long)info.value, 77);
  // Missed periods count (in 10 ms steps until the clock runs in high resolution).
  TAP_EXPECT_TRUE(info.overrun >= 5);
  TAP_EXPECT_EQ(sys::call(NR_TIMER_GETOVERRUN, id), info.overrun);
  // The re-armed timer fires again.
  TAP_EXPECT_EQ(wait_signal(SIGUSR1, &info), SIGUSR1);
  TAP_EXPECT_EQ(sys::call(NR_TIMER_DELETE, id), 0);
  // A timer on the process's CPU time fires after that much spinning.
  ev = {5, SIGUSR2, 0, 0, {}};
  id = timer_create(2, &ev);
  TAP_EXPECT_TRUE(id >= 0);
  block(SIGUSR2);
  it = {{0, 0}, {0, 100000000}};
  long long c0 = cpu_ns();
  TAP_EXPECT_EQ(sys::call(NR_TIMER_SETTIME, id, 0, (long)&it, 0), 0);
  TAP_EXPECT_EQ(sys::call(NR_TIMER_GETTIME, id, (long)&old), 0);
  bool cpu_ran_out = cpu_ns() - c0 >= 100000000;
  TAP_EXPECT_TRUE(old.value.sec == 0 && old.value.nsec <= 100000000 && (old.value.nsec > 0 || cpu_ran_out));
  TAP_EXPECT_TRUE(spin_until([&] { return pending() & bit(SIGUSR2); }));
  TAP_EXPECT_EQ(wait_signal(SIGUSR2, &info), SIGUSR2);
  TAP_EXPECT_EQ(info.code, -2);
  TAP_EXPECT_EQ((long)info.value, 5);
}

// More timers due at once than one expiry pass takes (19) all fire.
void many_cpu_timers_due() {
  enum { N = 25 };
  int ids[N];
  sigevent none = {0, 0, 1, 0, {}};
  itimerspec32 it = {{0, 0}, {0, 20000000}}, cur;
  for (int &id : ids) {
    id = (int)timer_create(2, &none);
    TAP_EXPECT_TRUE(id >= 0);
    TAP_EXPECT_EQ(sys::call(NR_TIMER_SETTIME, id, 0, (long)&it, 0), 0);
  }
  // Expiry passes run on the ticks: a host that holds the guest back can
  // let the process's CPU clock run far past the expiry before the second
  // pass comes, so the wait is for every timer to have fired, not for an
  // amount of CPU time.
  TAP_EXPECT_TRUE(spin_until([&] {
    for (int id : ids)
      if (sys::call(NR_TIMER_GETTIME, id, (long)&cur) != 0 || cur.value.sec != 0 || cur.value.nsec != 0) return false;
    return true;
  }));
}

void clock_ids() {
  timespec32 ts;
  struct { long clock, res; } res[] = {{0, -1}, {1, -1}, {2, 1}, {3, 1}, {5, 10000000}, {6, 10000000}, {-6, 1},
                                       {-2, 1}, {-8, 10000000}};
  for (auto &c : res) {
    TAP_EXPECT_EQ(sys::call(NR_CLOCK_GETRES, c.clock, (long)&ts), 0);
    if (c.res > 0) TAP_EXPECT_EQ(ts.nsec, c.res);
  }
  for (long clock : (const long[]){10, 12, -1, (long)((~3u << 3) | 3)})
    TAP_EXPECT_EQ(sys::call(NR_CLOCK_GETTIME, clock, (long)&ts), -22);
  for (long clock : (const long[]){8, 9}) TAP_EXPECT_EQ(sys::call(NR_CLOCK_GETTIME, clock, (long)&ts), 0);
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_GETRES, 1, 0), 0);
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_GETTIME, 1, 1), -14);
  // CPU clocks cannot be set; one of a process that does not exist is invalid.
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_GETTIME, -6, (long)&ts), 0);
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_SETTIME, -6, (long)&ts), -1);
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_SETTIME, (long)((~30000u << 3) | 2), (long)&ts), -22);
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_SETTIME, 1, (long)&ts), -22);
  // The caller's process clock by its own thread id.
  long self = (long)((~(unsigned long)sys::call(sys::NR_GETTID) << 3) | 2);
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_GETTIME, self, (long)&ts), 0);
  char tx[128] = {};
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_ADJTIME, 1, (long)tx), -95);
  // The alarm clocks, with QEMU's CMOS clock as their wake-capable RTC, are
  // read and back timers and sleeps; they have no adjustment.
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_ADJTIME, 8, (long)tx), -95);
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_GETRES, 8, (long)&ts), 0);
  int alarm_id = -1;
  TAP_EXPECT_EQ(sys::call(NR_TIMER_CREATE, 9, 0, (long)&alarm_id), 0);
  TAP_EXPECT_EQ(sys::call(NR_TIMER_DELETE, alarm_id), 0);
  ts = {0, 1000000};
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_NANOSLEEP, 8, 0, (long)&ts, 0), 0);
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_NANOSLEEP, 3, 0, (long)&ts, 0), -95);
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_NANOSLEEP, 10, 0, (long)&ts, 0), -22);
  ts = {0, 1000000000};
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_NANOSLEEP, 1, 0, (long)&ts, 0), -22);
}

void nanosleep_relative_and_absolute() {
  long long t0 = mono_ns();
  timespec32 rel = {0, 100000000};
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_NANOSLEEP, 1, 0, (long)&rel, 0), 0);
  TAP_EXPECT_TRUE(mono_ns() - t0 >= 100000000);
  long long until = mono_ns() + 100000000;
  timespec64 abs = {until / 1000000000, until % 1000000000};
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_NANOSLEEP64, 1, 1, (long)&abs, 0), 0);
  TAP_EXPECT_TRUE(mono_ns() >= until);
  // An end already past returns at once.
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_NANOSLEEP64, 1, 1, (long)&abs, 0), 0);
}

// Stopped and continued, a sleep (relative or absolute) goes on to its end.
int stopped_sleeper(void *arg) {
  bool absolute = arg != nullptr;
  long long t0 = mono_ns();
  timespec32 ts = {1, 0}, rem = {9, 9};
  if (absolute) {
    long long until = t0 + 1000000000;
    ts = {(long)(until / 1000000000), (long)(until % 1000000000)};
  }
  long r = sys::call(NR_CLOCK_NANOSLEEP, 1, absolute ? 1 : 0, (long)&ts, (long)&rem);
  if (r) return 10;
  return mono_ns() - t0 >= 1000000000 ? 0 : 11;
}

struct kaction {
  void *handler;
  unsigned long flags;
  void *restorer;
  unsigned long long mask;
};
void on_usr1(int) {}

// With a handler the sleep ends with -EINTR and the time left.  The
// handler is in place and the sleep about to start when the byte is
// written to `arg` (a pipe): a loaded host can delay the child's start.
int interrupted_sleeper(void *arg) {
  kaction a = {(void *)on_usr1, 0, nullptr, 0};
  if (sys::call(NR_RT_SIGACTION, SIGUSR1, (long)&a, 0, 8)) return 12;
  timespec32 ts = {2, 0}, rem = {0, 0};
  if (sys::write((int)(long)arg, "s", 1) != 1) return 15;
  long r = sys::call(NR_CLOCK_NANOSLEEP, 1, 0, (long)&ts, (long)&rem);
  if (r != -4) return 13;
  if (rem.sec > 1 || (rem.sec == 1 && rem.nsec > 800000000) || (rem.sec == 0 && rem.nsec == 0)) return 14;
  return 0;
}

void nanosleep_interrupted_and_restarted() {
  for (void *arg : (void *const[]){nullptr, (void *)1}) {
    long pid = sys::fork();
    if (pid == 0) sys::exit(stopped_sleeper(arg));
    sleep_ms(300);
    TAP_EXPECT_EQ(sys::call(NR_KILL, pid, SIGSTOP), 0);
    int status = -1;
    TAP_EXPECT_EQ(sys::wait4(pid, &status, WUNTRACED), pid);
    TAP_EXPECT_EQ(status & 0xff, 0x7f);
    TAP_EXPECT_EQ(sys::call(NR_KILL, pid, SIGCONT), 0);
    TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
    TAP_EXPECT_EQ(status, 0);
  }
  int fds[2];
  TAP_EXPECT_EQ(sys::call(NR_PIPE, (long)fds), 0);
  long pid = sys::fork();
  if (pid == 0) sys::exit(interrupted_sleeper((void *)(long)fds[1]));
  char c = 0;
  TAP_EXPECT_EQ(sys::read(fds[0], &c, 1), 1);
  sys::close(fds[0]);
  sys::close(fds[1]);
  sleep_ms(300);
  TAP_EXPECT_EQ(sys::call(NR_KILL, pid, SIGUSR1), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
}

const tap::test_case cases[] = {
    {"times_and_usage", times_and_usage},
    {"limits_table", limits_table},
    {"umask_getcpu_sysinfo", umask_getcpu_sysinfo},
    {"cpu_time_limit", cpu_time_limit},
    {"interval_timers", interval_timers},
    {"posix_timer_ids_and_signals", posix_timer_ids_and_signals},
    {"many_cpu_timers_due", many_cpu_timers_due},
    {"clock_ids", clock_ids},
    {"nanosleep_relative_and_absolute", nanosleep_relative_and_absolute},
    {"nanosleep_interrupted_and_restarted", nanosleep_interrupted_and_restarted},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("timers", cases, sizeof(cases) / sizeof(cases[0]));
}
