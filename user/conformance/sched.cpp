// Scheduling: policies and priorities through the old-style calls and the
// attribute record (its sizes, tail and flags), deadline reservations and
// their admission, nice with its limit, the round-robin interval, CPU
// affinity, the memory-barrier call and process comparison.
#include "conf.h"

using namespace conf;

namespace {

enum : long {
  NR_EXIT = 1, NR_FORK = 2, NR_READ = 3, NR_WRITE = 4, NR_CLOSE = 6, NR_EXECVE = 11, NR_GETPID = 20,
  NR_NICE = 34, NR_KILL = 37, NR_DUP = 41, NR_PIPE = 42, NR_SETRLIMIT = 75, NR_GETPRIORITY = 96,
  NR_SCHED_SETPARAM = 154, NR_SCHED_GETPARAM = 155, NR_SCHED_SETSCHEDULER = 156,
  NR_SCHED_GETSCHEDULER = 157, NR_SCHED_YIELD = 158, NR_SCHED_GET_PRIORITY_MAX = 159,
  NR_SCHED_GET_PRIORITY_MIN = 160, NR_SCHED_RR_GET_INTERVAL_TIME32 = 161, NR_NANOSLEEP = 162,
  NR_SETRESUID = 208, NR_SCHED_SETAFFINITY = 241, NR_SCHED_GETAFFINITY = 242, NR_KCMP = 349,
  NR_SCHED_SETATTR = 351, NR_SCHED_GETATTR = 352, NR_MEMBARRIER = 375, NR_SCHED_RR_GET_INTERVAL = 423,
  NR_EPOLL_CTL = 255, NR_EPOLL_CREATE1 = 329, NR_SEMGET = 393, NR_SEMCTL = 394, NR_SEMTIMEDOP = 420,
};

constexpr long SCHED_OTHER = 0, SCHED_FIFO = 1, SCHED_RR = 2, SCHED_BATCH = 3, SCHED_IDLE = 5, SCHED_DEADLINE = 6;
constexpr long RESET_ON_FORK = 0x40000000;
constexpr long RLIMIT_NICE = 13, RLIMIT_RTPRIO = 14;

struct attr_rec {
  unsigned size, policy;
  unsigned long long flags;
  int nice;
  unsigned priority;
  unsigned long long runtime, deadline, period;
  unsigned util_min, util_max;
};
static_assert(sizeof(attr_rec) == 56);

long set_policy(long pid, long policy, int prio) { return sc(NR_SCHED_SETSCHEDULER, pid, policy, (long)&prio); }
long get_param(long pid) {
  int prio = -1;
  long r = sc(NR_SCHED_GETPARAM, pid, (long)&prio);
  return r ? r : prio;
}
attr_rec deadline_attr(unsigned long long runtime, unsigned long long deadline, unsigned long long period) {
  attr_rec a = {};
  a.size = 56;
  a.policy = SCHED_DEADLINE;
  a.runtime = runtime;
  a.deadline = deadline;
  a.period = period;
  return a;
}
long set_attr(long pid, const attr_rec &a) { return sc(NR_SCHED_SETATTR, pid, (long)&a, 0); }
long back_to_normal(long pid) {
  attr_rec a = {};
  a.size = 56;
  return set_attr(pid, a);
}
void nap_ms(long ms) {
  struct { long sec, nsec; } t = {0, ms * 1000000};
  sc(NR_NANOSLEEP, (long)&t, 0);
}
long set_limit(long resource, unsigned long value) {
  unsigned long rl[2] = {value, value};
  return sc(NR_SETRLIMIT, resource, (long)rl);
}

// ---- policies and priorities --------------------------------------------------------------

void policies() {
  TAP_EXPECT_EQ(sc(NR_SCHED_GETSCHEDULER, 0), SCHED_OTHER);
  TAP_EXPECT_EQ(set_policy(0, SCHED_FIFO, 0), -22);  // a real-time policy needs 1-99
  TAP_EXPECT_EQ(set_policy(0, SCHED_OTHER, 5), -22);
  TAP_EXPECT_EQ(set_policy(0, SCHED_FIFO, 100), -22);
  TAP_EXPECT_EQ(set_policy(0, 4, 0), -22);
  TAP_EXPECT_EQ(set_policy(0, -1, 0), -22);
  TAP_EXPECT_EQ(set_policy(0, SCHED_FIFO, 10), 0);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETSCHEDULER, 0), SCHED_FIFO);
  TAP_EXPECT_EQ(get_param(0), 10);
  TAP_EXPECT_EQ(set_policy(0, SCHED_RR | RESET_ON_FORK, 5), 0);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETSCHEDULER, 0), 0x40000002);
  int prio = 7;
  TAP_EXPECT_EQ(sc(NR_SCHED_SETPARAM, 0, (long)&prio), 0);  // keeps the policy and reset-on-fork
  TAP_EXPECT_EQ(sc(NR_SCHED_GETSCHEDULER, sc(NR_GETPID)), 0x40000002);
  TAP_EXPECT_EQ(get_param(0), 7);
  // A reset-on-fork child starts as a normal task.
  long pid = sc(NR_FORK);
  if (pid == 0) sc(NR_EXIT, sc(NR_SCHED_GETSCHEDULER, 0));
  int status = -1;
  sc(114, pid, (long)&status, 0, 0);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(sc(NR_SCHED_YIELD), 0);
  TAP_EXPECT_EQ(set_policy(0, SCHED_BATCH, 0), 0);
  TAP_EXPECT_EQ(get_param(0), 0);
  TAP_EXPECT_EQ(set_policy(0, SCHED_IDLE, 0), 0);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETSCHEDULER, 0), SCHED_IDLE);
  // Refused arguments and pids.
  TAP_EXPECT_EQ(sc(NR_SCHED_SETSCHEDULER, 0, SCHED_OTHER, 0), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_SETSCHEDULER, -1, SCHED_OTHER, (long)&prio), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_SETPARAM, 0x3fffffff, (long)&prio), -3);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETSCHEDULER, -1), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETSCHEDULER, 0x3fffffff), -3);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETPARAM, 0, 0), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETPARAM, 0x3fffffff, (long)&prio), -3);
}

void priority_ranges() {
  static const struct {
    long policy, max, min;
  } rows[] = {
      {SCHED_OTHER, 0, 0}, {SCHED_FIFO, 99, 1}, {SCHED_RR, 99, 1}, {SCHED_BATCH, 0, 0}, {4, -22, -22},
      {SCHED_IDLE, 0, 0},  {SCHED_DEADLINE, 0, 0}, {7, -22, -22}, {-1, -22, -22},
  };
  for (const auto &r : rows) {
    TAP_EXPECT_EQ(sc(NR_SCHED_GET_PRIORITY_MAX, r.policy), r.max);
    TAP_EXPECT_EQ(sc(NR_SCHED_GET_PRIORITY_MIN, r.policy), r.min);
  }
}

// Without privilege: the real-time priority limit and the nice limit.
int unprivileged_changes(void *) {
  int failed = 0;
  if (set_limit(RLIMIT_RTPRIO, 0) || sc(NR_SETRESUID, 1000, 1000, 1000)) return 99;
  if (set_policy(0, SCHED_FIFO, 1) != -1) failed |= 1;  // no limit: no real-time policy at all
  attr_rec dl = deadline_attr(1000000, 10000000, 10000000);
  if (set_attr(0, dl) != -1) failed |= 2;
  int zero = 0;
  if (sc(NR_SCHED_SETSCHEDULER, 1, SCHED_OTHER, (long)&zero) != -1) failed |= 4;  // another owner's task
  return failed;
}

int rtprio_limit_10(void *) {
  int failed = 0;
  if (set_limit(RLIMIT_RTPRIO, 10) || sc(NR_SETRESUID, 1000, 1000, 1000)) return 99;
  if (set_policy(0, SCHED_FIFO, 11) != -1) failed |= 1;
  if (set_policy(0, SCHED_FIFO, 10) != 0) failed |= 2;
  if (set_policy(0, SCHED_FIFO, 3) != 0) failed |= 4;
  if (set_policy(0, SCHED_FIFO | RESET_ON_FORK, 3) != 0) failed |= 8;
  if (set_policy(0, SCHED_FIFO, 3) != -1) failed |= 16;  // reset-on-fork cannot be cleared
  return failed;
}

// nice(-1) from nice 0 under a nice limit: 20 - nice must not exceed it.
int lower_nice(void *limit) {
  if (set_limit(RLIMIT_NICE, (unsigned long)limit) || sc(NR_SETRESUID, 1000, 1000, 1000)) return 99;
  long r = sc(NR_NICE, -1);
  return r == 0 ? 0 : r == -1 ? 1 : 2;
}

void limits() {
  TAP_EXPECT_EQ(sys::run_child(unprivileged_changes, nullptr), 0);
  TAP_EXPECT_EQ(sys::run_child(rtprio_limit_10, nullptr), 0);
  TAP_EXPECT_EQ(sys::run_child(lower_nice, (void *)20), 1 << 8);
  TAP_EXPECT_EQ(sys::run_child(lower_nice, (void *)21), 0);
}

void nice_values() {
  TAP_EXPECT_EQ(sc(NR_NICE, 0), 0);
  TAP_EXPECT_EQ(sc(NR_NICE, 5), 0);
  TAP_EXPECT_EQ(sc(NR_GETPRIORITY, 0, 0), 15);  // 20 - nice
  TAP_EXPECT_EQ(sc(NR_NICE, 100), 0);           // clamped to 19
  TAP_EXPECT_EQ(sc(NR_GETPRIORITY, 0, 0), 1);
  TAP_EXPECT_EQ(sc(NR_NICE, -100), 0);          // privileged: down to -20
  TAP_EXPECT_EQ(sc(NR_GETPRIORITY, 0, 0), 40);
  attr_rec a = {};
  TAP_EXPECT_EQ(sc(NR_SCHED_GETATTR, 0, (long)&a, 56, 0), 0);
  TAP_EXPECT_EQ(a.nice, -20);
  // A real-time task keeps its nice value for later.
  TAP_EXPECT_EQ(set_policy(0, SCHED_FIFO, 1), 0);
  TAP_EXPECT_EQ(sc(NR_NICE, 10), 0);
  TAP_EXPECT_EQ(set_policy(0, SCHED_OTHER, 0), 0);
  TAP_EXPECT_EQ(sc(NR_GETPRIORITY, 0, 0), 30);
}

// ---- the attribute record -------------------------------------------------------------------

void attributes() {
  static unsigned char buf[64 + 64];
  attr_rec *a = (attr_rec *)buf;
  // Reading: 48 or 56 bytes, the size written back.
  TAP_EXPECT_TRUE(guarded(48, 0, [](void *p) { return sc(NR_SCHED_GETATTR, 0, (long)p, 48, 0); }));
  TAP_EXPECT_TRUE(guarded(56, 0, [](void *p) { return sc(NR_SCHED_GETATTR, 0, (long)p, 4096, 0); }));
  TAP_EXPECT_EQ(sc(NR_SCHED_GETATTR, 0, (long)buf, 56, 0), 0);
  TAP_EXPECT_EQ(a->size, 56u);
  TAP_EXPECT_EQ(a->policy, 0u);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETATTR, 0, (long)buf, 47, 0), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETATTR, 0, (long)buf, 4097, 0), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETATTR, 0, (long)buf, 56, 1), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETATTR, 0, 0, 56, 0), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETATTR, 0x3fffffff, (long)buf, 56, 0), -3);

  // Writing: the size rules, the tail past 56, and the clamp flags.
  static const struct {
    unsigned size;
    unsigned tail_byte;        // written at offset 56
    unsigned long long flags;
    long expect;
    unsigned size_after;
  } rows[] = {
      {49, 0, 0, 0, 49},          // 49 bytes copied
      {0, 0, 0, 0, 0},            // 0 means the first version
      {60, 0, 0, 0, 60},          // a zero tail is accepted
      {60, 1, 0, -7, 56},         // a non-zero tail: the kernel's size is written back
      {40, 0, 0, -7, 56},         // too small
      {8192, 0, 0, -7, 56},       // too large
      {56, 0, 0x20, -95, 56},     // clamps are not supported
      {48, 0, 0x40, -22, 48},     // nor can a first-version record carry them
      {56, 0, 0x80, -22, 56},     // an unknown flag
  };
  for (const auto &r : rows) {
    for (unsigned char &b : buf) b = 0;
    a->size = r.size;
    a->nice = 3;
    a->flags = r.flags;
    buf[56] = (unsigned char)r.tail_byte;
    TAP_EXPECT_EQ(sc(NR_SCHED_SETATTR, 0, (long)buf, 0), r.expect);
    TAP_EXPECT_EQ(a->size, r.size_after);
  }
  attr_rec got = {};
  sc(NR_SCHED_GETATTR, 0, (long)&got, 56, 0);
  TAP_EXPECT_EQ(got.nice, 3);
  attr_rec req = {};
  req.size = 56;
  req.nice = -30;  // clamped to -20
  TAP_EXPECT_EQ(set_attr(0, req), 0);
  sc(NR_SCHED_GETATTR, 0, (long)&got, 56, 0);
  TAP_EXPECT_EQ(got.nice, -20);
  req.policy = 0x80000000u;
  TAP_EXPECT_EQ(set_attr(0, req), -22);
  req.policy = 7;
  TAP_EXPECT_EQ(set_attr(0, req), -22);
  req.flags = 0x08;  // keep the policy: the unknown number is not read
  req.nice = 2;
  TAP_EXPECT_EQ(set_attr(0, req), 0);
  sc(NR_SCHED_GETATTR, 0, (long)&got, 56, 0);
  TAP_EXPECT_TRUE(got.policy == 0 && got.nice == 2);
  req = {};
  req.size = 56;
  req.policy = SCHED_RR;
  req.priority = 4;
  req.flags = 0x01;
  TAP_EXPECT_EQ(set_attr(0, req), 0);
  sc(NR_SCHED_GETATTR, 0, (long)&got, 56, 0);
  TAP_EXPECT_TRUE(got.policy == SCHED_RR && got.priority == 4 && got.flags == 0x01);
  TAP_EXPECT_EQ(sc(NR_SCHED_SETATTR, 0, (long)&req, 1), -22);  // flags of the call
  TAP_EXPECT_EQ(sc(NR_SCHED_SETATTR, -1, (long)&req, 0), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_SETATTR, 0, 0, 0), -22);
}

// Deadline reservations: the parameter checks, admission against 0.95,
// and the fork that a deadline task may not make.
void deadline_reservations() {
  static const struct {
    unsigned long long runtime, deadline, period;
    long expect;
  } checks[] = {
      {1000000, 10000000, 50000, -22},        // a period below 100 us
      {1000000, 10000000, 5000000000ULL, -22}, // above about 4.19 s
      {1000, 10000000, 10000000, -22},        // a runtime below 1024 ns
      {20000000, 10000000, 0, -22},           // runtime beyond the deadline
      {1000000, 20000000, 10000000, -22},     // deadline beyond the period
      {1000000, 0, 0, -22},                   // no deadline
  };
  for (const auto &c : checks) TAP_EXPECT_EQ(set_attr(0, deadline_attr(c.runtime, c.deadline, c.period)), c.expect);

  int pipefd[2];
  sc(NR_PIPE, (long)pipefd);
  long child = sc(NR_FORK);
  if (child == 0) {
    char c;
    sc(NR_READ, pipefd[0], (long)&c, 1);
    sc(NR_EXIT, 0);
  }
  // 0.5 for the caller; 0.5 more would pass 0.95, 0.4 does not.
  TAP_EXPECT_EQ(set_attr(0, deadline_attr(5000000, 10000000, 10000000)), 0);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETSCHEDULER, 0), SCHED_DEADLINE);
  attr_rec got = {};
  TAP_EXPECT_EQ(sc(NR_SCHED_GETATTR, 0, (long)&got, 56, 0), 0);
  TAP_EXPECT_TRUE(got.runtime == 5000000 && got.deadline == 10000000 && got.period == 10000000);
  TAP_EXPECT_EQ(set_attr(child, deadline_attr(5000000, 10000000, 10000000)), -16);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETSCHEDULER, child), SCHED_OTHER);  // unchanged
  TAP_EXPECT_EQ(set_attr(child, deadline_attr(4000000, 10000000, 0)), 0);
  TAP_EXPECT_EQ(set_attr(0, deadline_attr(6000000, 10000000, 10000000)), -16);  // a change that does not fit
  TAP_EXPECT_EQ(sc(NR_FORK), -11);
  attr_rec resetting = deadline_attr(5000000, 10000000, 10000000);
  resetting.flags = 0x01;
  TAP_EXPECT_EQ(set_attr(0, resetting), 0);
  long pid = sc(NR_FORK);  // with reset-on-fork: a normal child
  if (pid == 0) sc(NR_EXIT, sc(NR_SCHED_GETSCHEDULER, 0));
  int status = -1;
  sc(114, pid, (long)&status, 0, 0);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(sc(NR_SCHED_YIELD), 0);  // throttled until the next period
  TAP_EXPECT_EQ(back_to_normal(child), 0);
  TAP_EXPECT_EQ(back_to_normal(0), 0);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETSCHEDULER, 0), SCHED_OTHER);  // reset-on-fork cleared with the flags
  sc(NR_WRITE, pipefd[1], (long)"x", 1);
  sc(114, child, (long)&status, 0, 0);
  nap_ms(50);  // past the zero-lag times: the bandwidth is free for the next case
}

// ---- run-time limits ------------------------------------------------------------------------

struct limit_run {
  unsigned long soft, hard;
  bool block_xcpu;
  bool deadline;  // a deadline task told of its overruns, else a FIFO task under the limits
};

// Spins until a limit signal ends it (at most three seconds).
int limited_spinner(void *arg) {
  auto *lr = (const struct limit_run *)arg;
  if (lr->block_xcpu) {
    unsigned long long mask = 1ull << (24 - 1);
    sc(175, 0, (long)&mask, 0, 8);  // rt_sigprocmask: SIGXCPU blocked
  }
  if (lr->deadline) {
    attr_rec a = deadline_attr(2000000, 10000000, 10000000);
    a.flags = 0x04;
    if (set_attr(0, a)) return 98;
  } else {
    unsigned long rl[2] = {lr->soft, lr->hard};
    if (sc(NR_SETRLIMIT, 15, (long)rl) || set_policy(0, SCHED_FIFO, 1)) return 99;
  }
  long long end = sys::now_us() + 3000000;
  while (sys::now_us() < end) {
  }
  return 0;
}

// The real-time run-time limit sends SIGXCPU at its soft value and
// SIGKILL at its hard one; a deadline task that asked to be told of an
// overrun gets SIGXCPU.
void runtime_limits() {
  static const struct {
    struct limit_run run;
    int signal;
  } rows[] = {
      {{50000, ~0ul, false, false}, 24},
      {{20000, 60000, true, false}, 9},
      {{0, 0, false, true}, 24},
  };
  for (const auto &r : rows) TAP_EXPECT_EQ(sys::run_child(limited_spinner, (void *)&r.run) & 0x7f, r.signal);
  nap_ms(30);  // past the deadline task's zero-lag time
}

// ---- round-robin interval and affinity ---------------------------------------------------------

void rr_interval() {
  struct { long long sec, nsec; } t64 = {-1, -1};
  struct { long sec, nsec; } t32 = {-1, -1};
  TAP_EXPECT_EQ(set_policy(0, SCHED_RR, 1), 0);
  TAP_EXPECT_EQ(sc(NR_SCHED_RR_GET_INTERVAL, 0, (long)&t64), 0);
  TAP_EXPECT_TRUE(t64.sec == 0 && t64.nsec == 100000000);
  TAP_EXPECT_EQ(sc(NR_SCHED_RR_GET_INTERVAL_TIME32, 0, (long)&t32), 0);
  TAP_EXPECT_TRUE(t32.sec == 0 && t32.nsec == 100000000);
  TAP_EXPECT_EQ(set_policy(0, SCHED_FIFO, 1), 0);
  TAP_EXPECT_EQ(sc(NR_SCHED_RR_GET_INTERVAL, 0, (long)&t64), 0);
  TAP_EXPECT_TRUE(t64.sec == 0 && t64.nsec == 0);
  TAP_EXPECT_EQ(set_policy(0, SCHED_OTHER, 0), 0);
  TAP_EXPECT_EQ(sc(NR_SCHED_RR_GET_INTERVAL, -1, (long)&t64), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_RR_GET_INTERVAL, 0x3fffffff, (long)&t64), -3);
  TAP_EXPECT_EQ(sc(NR_SCHED_RR_GET_INTERVAL_TIME32, 0x3fffffff, (long)&t32), -3);
}

void affinity() {
  TAP_EXPECT_EQ(sc(NR_SCHED_GETAFFINITY, 0, 2, (long)unmapped()), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETAFFINITY, 0, 6, (long)unmapped()), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETAFFINITY, 0, 0, 0), -22);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETAFFINITY, 0, 0x20000004, (long)unmapped()), -22);  // 8 x length past 32 bits
  TAP_EXPECT_TRUE(guarded(4, 4, [](void *p) { return sc(NR_SCHED_GETAFFINITY, 0, 8, (long)p); }));
  unsigned mask[2] = {0, 0xa5a5a5a5};
  TAP_EXPECT_EQ(sc(NR_SCHED_GETAFFINITY, 0, 8, (long)mask), 4);
  TAP_EXPECT_TRUE(mask[0] == 1 && mask[1] == 0xa5a5a5a5);
  TAP_EXPECT_EQ(sc(NR_SCHED_GETAFFINITY, 0x3fffffff, 4, (long)mask), -3);
  static const struct {
    unsigned mask;
    long len, expect;
  } rows[] = {
      {1, 4, 0}, {3, 4, 0}, {0xffffffff, 8, 0}, {2, 4, -22}, {0, 4, -22}, {1, 2, -22},
  };
  for (const auto &r : rows) TAP_EXPECT_EQ(sc(NR_SCHED_SETAFFINITY, 0, r.len, (long)&r.mask), r.expect);
  TAP_EXPECT_EQ(sc(NR_SCHED_SETAFFINITY, 0x3fffffff, 4, (long)mask), -3);
}

void sched_pointers() {
  static const fault_row rows[] = {
      {NR_SCHED_SETSCHEDULER, {0, 0, 0}, 2, false},
      {NR_SCHED_SETPARAM, {0, 0}, 1, false},
      {NR_SCHED_GETPARAM, {0, 0}, 1, false},
      {NR_SCHED_SETATTR, {0, 0, 0}, 1, false},
      {NR_SCHED_GETATTR, {0, 0, 56, 0}, 1, false},
      {NR_SCHED_RR_GET_INTERVAL, {0, 0}, 1, true},
      {NR_SCHED_RR_GET_INTERVAL_TIME32, {0, 0}, 1, true},
      {NR_SCHED_SETAFFINITY, {0, 4, 0}, 2, true},
      {NR_SCHED_GETAFFINITY, {0, 4, 0}, 2, true},
      {NR_KCMP, {1, 1, 7, 0, 0}, 4, true},  // the event-poll record is read before any descriptor
  };
  CONF_FAULTS(rows);
}

// ---- memory barriers -------------------------------------------------------------------------------

void memory_barriers() {
  TAP_EXPECT_EQ(sc(NR_MEMBARRIER, 0, 0), 127);
  static const struct {
    long cmd, expect;
  } steps[] = {
      {8, -1}, {32, -1}, {1, 0}, {2, 0},          // nothing registered yet
      {16, 0}, {16, 0}, {8, 0}, {32, -1},         // private expedited, registered twice
      {64, 0}, {32, 0}, {4, 0}, {4, 0},           // core-synchronising and global
      {128, -22}, {3, -22}, {-1, -22},
  };
  for (const auto &s : steps) TAP_EXPECT_EQ(sc(NR_MEMBARRIER, s.cmd, 0), s.expect);
  TAP_EXPECT_EQ(sc(NR_MEMBARRIER, 0, 1), -22);
  TAP_EXPECT_EQ(sc(NR_MEMBARRIER, 8, 1), -22);
  // A forked child shares nothing of it after its exec: the registration is gone.
  long pid = sc(NR_FORK);
  if (pid == 0) {
    const char *argv[] = {"/t/probe", "membarrier", nullptr}, *envp[] = {nullptr};
    sc(NR_EXECVE, (long)argv[0], (long)argv, (long)envp);
    sc(NR_EXIT, 100);
  }
  int status = -1;
  sc(114, pid, (long)&status, 0, 0);
  TAP_EXPECT_EQ(status, 0);
}

// ---- process comparison ------------------------------------------------------------------------------

long kcmp(long pid1, long pid2, long type, long idx1 = 0, long idx2 = 0) {
  return sc(NR_KCMP, pid1, pid2, type, idx1, idx2);
}
bool ordered(long a, long b) { return (a == 1 && b == 2) || (a == 2 && b == 1); }

int wait_for_pipe(void *fd) {
  char c;
  sc(NR_READ, (long)fd, (long)&c, 1);
  return 0;
}

void process_comparison() {
  long me = sc(NR_GETPID);
  write_file("/c/f", "data");
  long fd = sys::open("/c/f", sys::O_RDONLY);
  long same = sc(NR_DUP, fd);
  long other = sys::open("/c/f", sys::O_RDONLY);
  TAP_EXPECT_EQ(kcmp(me, me, 0, fd, same), 0);  // one open file behind two descriptors
  TAP_EXPECT_TRUE(ordered(kcmp(me, me, 0, fd, other), kcmp(me, me, 0, other, fd)));
  TAP_EXPECT_EQ(kcmp(me, me, 0, fd, 99), -9);
  for (long type = 1; type <= 6; type++) TAP_EXPECT_EQ(kcmp(me, me, type), 0);
  TAP_EXPECT_EQ(kcmp(me, me, 8), -22);
  TAP_EXPECT_EQ(kcmp(me, 0x3fffffff, 1), -3);
  // A file registered in an event-poll set, by its descriptor and offset.
  int watched[2];
  sc(NR_PIPE, (long)watched);
  long watched_copy = sc(NR_DUP, watched[0]);
  long ep = sc(NR_EPOLL_CREATE1, 0);
  struct __attribute__((packed)) { unsigned events; unsigned long long data; } ev = {1, 0};
  TAP_EXPECT_EQ(sc(NR_EPOLL_CTL, ep, 1, watched[0], (long)&ev), 0);
  struct { unsigned efd, tfd, toff; } slot = {(unsigned)ep, (unsigned)watched[0], 0};
  TAP_EXPECT_EQ(kcmp(me, me, 7, watched_copy, (long)&slot), 0);
  TAP_EXPECT_TRUE(ordered(kcmp(me, me, 7, watched[1], (long)&slot), kcmp(me, me, 0, watched[0], watched[1])));
  slot.toff = 1;
  TAP_EXPECT_EQ(kcmp(me, me, 7, fd, (long)&slot), -2);   // no second registration
  slot = {(unsigned)fd, (unsigned)fd, 0};
  TAP_EXPECT_EQ(kcmp(me, me, 7, fd, (long)&slot), -22);  // not an event-poll set
  slot.efd = 99;
  TAP_EXPECT_EQ(kcmp(me, me, 7, fd, (long)&slot), -9);

  int pipefd[2];
  sc(NR_PIPE, (long)pipefd);
  long child = sc(NR_FORK);
  if (child == 0) wait_for_pipe((void *)(long)pipefd[0]), sc(NR_EXIT, 0);
  // Copies at fork: each its own address space, table and handlers; the open file is shared.
  for (long type = 1; type <= 4; type++) TAP_EXPECT_TRUE(ordered(kcmp(me, child, type), kcmp(child, me, type)));
  TAP_EXPECT_EQ(kcmp(me, child, 0, fd, fd), 0);
  TAP_EXPECT_EQ(kcmp(me, child, 6), 0);  // neither has a semaphore undo list
  // An undo list of the caller's own is not the child's.
  long sem = sc(NR_SEMGET, 0, 1, 01600);
  struct { unsigned short num; short op, flg; } up = {0, 1, 0x1000};  // SEM_UNDO
  TAP_EXPECT_EQ(sc(NR_SEMTIMEDOP, sem, (long)&up, 1, 0), 0);
  TAP_EXPECT_TRUE(ordered(kcmp(me, child, 6), kcmp(child, me, 6)));
  sc(NR_SEMCTL, sem, 0, 0 /* IPC_RMID */, 0);
  // A thread shares them all.
  static char stack[8192];
  long thread = thread_spawn(0x00000100 | 0x00000200 | 0x00000400 | 0x00000800 | 0x00010000, stack + sizeof(stack),
                             wait_for_pipe, (void *)(long)pipefd[0]);
  TAP_EXPECT_TRUE(thread > 0);
  for (long type = 1; type <= 4; type++) TAP_EXPECT_EQ(kcmp(me, thread, type), 0);
  // An unprivileged process may not look at another owner's.
  long pid = sc(NR_FORK);
  if (pid == 0) {
    sc(NR_SETRESUID, 1000, 1000, 1000);
    sc(NR_EXIT, -kcmp(sc(NR_GETPID), me, 1));
  }
  int status = -1;
  sc(114, pid, (long)&status, 0, 0);
  TAP_EXPECT_EQ(status, 1 << 8);
  sc(NR_WRITE, pipefd[1], (long)"xx", 2);
  sc(114, child, (long)&status, 0, 0);
}

const conf_case cases[] = {
    {"policies", policies, "156 157 154 155 158"},
    {"priority_ranges", priority_ranges, "159 160"},
    {"limits", limits, "34"},
    {"nice_values", nice_values, "34"},
    {"attributes", attributes, "351 352"},
    {"deadline_reservations", deadline_reservations, "351 352"},
    {"runtime_limits", runtime_limits, "156 351"},
    {"rr_interval", rr_interval, "423 161"},
    {"affinity", affinity, "241 242"},
    {"sched_pointers", sched_pointers, ""},
    {"memory_barriers", memory_barriers, "375"},
    {"process_comparison", process_comparison, "349"},
};

}  // namespace

CONF_AREA(area_sched, "sched", cases);
