// The event files from user space: eventfd counters at their edges and a
// blocked reader or writer woken with a signal already pending, epoll
// on pipes (level, edge and one-shot), duplicated descriptors, the loop and
// depth checks, a faulting first record, the fdinfo lines, signalfd reads
// of the caller's and the shared queue, and timerfd counts and
// cancellation when the clock is set.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

using text::fdinfo;
using text::contains;

enum : long {
  NR_KILL = 37, NR_DUP = 41, NR_PIPE = 42, NR_SIGACTION = 174, NR_RT_SIGPROCMASK = 175, NR_RT_SIGQUEUEINFO = 178,
  NR_POLL = 168, NR_EPOLL_CREATE = 254, NR_EPOLL_CTL = 255, NR_EPOLL_WAIT = 256, NR_EPOLL_PWAIT = 319,
  NR_SIGNALFD = 321, NR_TIMERFD_CREATE = 322, NR_EVENTFD = 323, NR_TIMERFD_SETTIME32 = 325, NR_SIGNALFD4 = 327,
  NR_EVENTFD2 = 328, NR_EPOLL_CREATE1 = 329, NR_MMAP2 = 192, NR_MUNMAP = 91, NR_CLOCK_GETTIME64 = 403,
  NR_CLOCK_SETTIME64 = 404, NR_CLOCK_GETRES64 = 406, NR_TIMERFD_GETTIME64 = 410, NR_TIMERFD_SETTIME64 = 411, NR_FUTEX = 240,
};
constexpr long O_NONBLOCK = 0x800, EFD_SEMAPHORE = 1;
constexpr unsigned POLLIN = 1, POLLOUT = 4, POLLERR = 8, POLLHUP = 0x10;
constexpr unsigned EPOLLEXCLUSIVE = 0x10000000u, EPOLLONESHOT = 0x40000000u, EPOLLET = 0x80000000u;
constexpr long ADD = 1, DEL = 2, MOD = 3;
constexpr int SIGUSR1 = 10, SIGUSR2 = 12, SIGKILL = 9;

struct __attribute__((packed)) epoll_event {
  unsigned events;
  unsigned long long data;
};
static_assert(sizeof(epoll_event) == 12);
struct pollfd {
  int fd;
  short events, revents;
};
struct timespec64 {
  long long sec, nsec;
};
struct itimerspec64 {
  timespec64 interval, value;
};

long nanosleep_us(long us) {
  struct { long sec, nsec; } t = {us / 1000000, (us % 1000000) * 1000};
  return sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
}

unsigned poll_one(int fd) {
  pollfd p = {fd, (short)0xff, 0};
  sys::call(NR_POLL, (long)&p, 1, 0);
  return (unsigned short)p.revents;
}

long epctl(int ep, long op, int fd, unsigned events, unsigned long long data = 0) {
  epoll_event ev = {events, data};
  return sys::call(NR_EPOLL_CTL, ep, op, fd, (long)&ev);
}

long epwait(int ep, epoll_event *evs, int max, long timeout) {
  return sys::call(NR_EPOLL_WAIT, ep, (long)evs, max, timeout);
}

// ---- eventfd --------------------------------------------------------------------------------

void eventfd_counts() {
  unsigned long long v = 0;
  long fd = sys::call(NR_EVENTFD2, 5, O_NONBLOCK);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(poll_one((int)fd), POLLIN | POLLOUT);
  TAP_EXPECT_EQ(sys::read((int)fd, &v, 8), 8);
  TAP_EXPECT_EQ((long)v, 5);
  TAP_EXPECT_EQ(sys::read((int)fd, &v, 8), -11);
  TAP_EXPECT_EQ(poll_one((int)fd), POLLOUT);  // POLLOUT alone at 0
  long sem = sys::call(NR_EVENTFD2, 3, EFD_SEMAPHORE | O_NONBLOCK);
  for (int i = 0; i < 3; i++) {
    v = 0;
    TAP_EXPECT_EQ(sys::read((int)sem, &v, 8), 8);
    TAP_EXPECT_EQ((long)v, 1);
  }
  TAP_EXPECT_EQ(sys::read((int)sem, &v, 8), -11);
  TAP_EXPECT_EQ(sys::call(NR_EVENTFD2, 0, 0x2), -22);
  TAP_EXPECT_EQ(sys::call(NR_EVENTFD, 7), fd + 2);
}

void eventfd_buffers_and_limits() {
  long fd = sys::call(NR_EVENTFD2, 9, O_NONBLOCK);
  unsigned char buf[16];
  for (unsigned char &b : buf) b = 0xa5;
  TAP_EXPECT_EQ(sys::read((int)fd, buf, 7), -22);
  TAP_EXPECT_EQ(sys::read((int)fd, buf, 16), 8);
  TAP_EXPECT_EQ(buf[0], 9);
  TAP_EXPECT_EQ(buf[8], 0xa5);  // exactly 8 bytes
  unsigned long long all = ~0ull, big = ~0ull - 1, one = 1;
  TAP_EXPECT_EQ(sys::write((int)fd, &all, 8), -22);
  TAP_EXPECT_EQ(sys::write((int)fd, &one, 7), -22);
  TAP_EXPECT_EQ(sys::write((int)fd, &big, 8), 8);
  TAP_EXPECT_EQ(poll_one((int)fd), POLLIN);  // POLLIN alone at 2^64-2
  TAP_EXPECT_EQ(sys::write((int)fd, &one, 8), -11);
  char text[256];
  TAP_EXPECT_TRUE(fdinfo((int)fd, text, sizeof(text)) > 0);
  TAP_EXPECT_TRUE(contains(text, "eventfd-count: fffffffffffffffe\n"));
  TAP_EXPECT_TRUE(contains(text, "eventfd-id: "));
}

// A blocked reader (or writer) that a count change wakes and a caught
// signal reaches before it runs takes its turn: the count is tested
// before the signal.  The parent runs first-in-first-out while it changes
// the count and sends SIGUSR1 (no SA_RESTART), so the child cannot run
// between the two.
struct sigaction_rec {
  unsigned long handler, flags, restorer;
  unsigned long mask[2];
};
volatile int usr1_seen;
void on_usr1(int) { usr1_seen = 1; }

// Waits until the child sleeps (state S): false when it ended first.
bool child_sleeping(long pid) {
  char path[32];
  tap::format(path, sizeof(path), "/proc/%ld/stat", pid);
  for (;;) {
    char state = text::stat_state(path);
    if (state == 'S') return true;
    if (state == 0 || state == 'Z' || state == 'X') return false;
    nanosleep_us(10000);
  }
}

long set_fifo(bool on) {
  int prio = on ? 1 : 0;
  return sys::call(156 /* sched_setscheduler */, 0, on ? 1 : 0, (long)&prio);
}

void eventfd_woken_with_signal_pending() {
  struct wake_case {
    bool reader;  // the child reads (else it writes 5 to a counter at 2^64-2)
    int fails;    // the child's failing exit statuses start here
  } cases[] = {{true, 10}, {false, 20}};
  for (const wake_case &c : cases) {
    long fd = sys::call(NR_EVENTFD2, 0, 0);
    unsigned long long v = ~0ull - 1;
    if (!c.reader) TAP_EXPECT_EQ(sys::write((int)fd, &v, 8), 8);
    long pid = sys::fork();
    if (pid == 0) {
      sigaction_rec act = {(unsigned long)on_usr1, 0, 0, {0, 0}};
      if (sys::call(NR_SIGACTION, SIGUSR1, (long)&act, 0, 8)) sys::exit(c.fails);
      unsigned long long got = 0, five = 5;
      long r = c.reader ? sys::read((int)fd, &got, 8) : sys::write((int)fd, &five, 8);
      if (r != 8) sys::exit(c.fails + (r == -4 ? 1 : 2));  // -4: the signal won over the count
      if (c.reader && got != 1) sys::exit(c.fails + 3);
      sys::exit(usr1_seen ? 0 : c.fails + 4);
    }
    TAP_EXPECT_TRUE(child_sleeping(pid));
    TAP_EXPECT_EQ(set_fifo(true), 0);
    unsigned long long one = 1;
    if (c.reader)
      TAP_EXPECT_EQ(sys::write((int)fd, &one, 8), 8);
    else
      TAP_EXPECT_EQ(sys::read((int)fd, &v, 8), 8);  // takes 2^64-2: room for the 5
    TAP_EXPECT_EQ(sys::call(NR_KILL, pid, SIGUSR1), 0);
    TAP_EXPECT_EQ(set_fifo(false), 0);
    int status = -1;
    TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
    TAP_EXPECT_EQ(status, 0);
    if (!c.reader) {
      TAP_EXPECT_EQ(poll_one((int)fd), POLLIN | POLLOUT);  // the 5 went in
      if (poll_one((int)fd) & POLLIN) {
        TAP_EXPECT_EQ(sys::read((int)fd, &v, 8), 8);
        TAP_EXPECT_EQ((long)v, 5);
      }
    }
    sys::close((int)fd);
  }
}

// ---- epoll ----------------------------------------------------------------------------------

void epoll_modes_on_pipes() {
  struct mode_case {
    unsigned flags;
    int reports[3];  // events from three waits: after a write, again, after a second write
  } cases[] = {
      {0, {1, 1, 1}},
      {EPOLLET, {1, 0, 1}},
      {EPOLLONESHOT, {1, 0, 0}},
  };
  for (const mode_case &c : cases) {
    int p[2];
    sys::call(NR_PIPE, (long)p);
    long ep = sys::call(NR_EPOLL_CREATE1, 0);
    TAP_EXPECT_EQ(epctl((int)ep, ADD, p[0], POLLIN | c.flags, 77), 0);
    epoll_event ev[4];
    TAP_EXPECT_EQ(epwait((int)ep, ev, 4, 0), 0);
    sys::write(p[1], "a", 1);
    TAP_EXPECT_EQ(epwait((int)ep, ev, 4, 1000), c.reports[0]);
    TAP_EXPECT_EQ(ev[0].events, POLLIN);
    TAP_EXPECT_EQ((long)ev[0].data, 77);
    TAP_EXPECT_EQ(epwait((int)ep, ev, 4, 0), c.reports[1]);
    sys::write(p[1], "b", 1);
    TAP_EXPECT_EQ(epwait((int)ep, ev, 4, 0), c.reports[2]);
    if (c.flags == EPOLLONESHOT) {
      TAP_EXPECT_EQ(epctl((int)ep, MOD, p[0], POLLIN | EPOLLONESHOT, 78), 0);
      TAP_EXPECT_EQ(epwait((int)ep, ev, 4, 0), 1);
      TAP_EXPECT_EQ((long)ev[0].data, 78);
    }
    char buf[4];
    sys::read(p[0], buf, 4);
    TAP_EXPECT_EQ(epwait((int)ep, ev, 4, 0), 0);  // drained
    sys::close(p[0]);
    sys::close(p[1]);
    sys::close((int)ep);
  }
}

void epoll_duplicated_descriptor() {
  int p[2];
  sys::call(NR_PIPE, (long)p);
  long ep = sys::call(NR_EPOLL_CREATE, 1);
  long d = sys::call(NR_DUP, p[0]);
  TAP_EXPECT_EQ(epctl((int)ep, ADD, p[0], POLLIN, 1), 0);
  TAP_EXPECT_EQ(epctl((int)ep, ADD, p[0], POLLIN, 1), -17);
  TAP_EXPECT_EQ(epctl((int)ep, ADD, (int)d, POLLIN, 2), 0);
  sys::write(p[1], "x", 1);
  epoll_event ev[4];
  TAP_EXPECT_EQ(epwait((int)ep, ev, 4, 0), 2);
  sys::close((int)d);  // the file stays open: both items stay
  TAP_EXPECT_EQ(epwait((int)ep, ev, 4, 0), 2);
  sys::close(p[0]);  // the last descriptor: the items go
  TAP_EXPECT_EQ(epwait((int)ep, ev, 4, 0), 0);
  TAP_EXPECT_EQ(epctl((int)ep, DEL, p[0], 0), -9);
}

void epoll_argument_errors() {
  int p[2];
  sys::call(NR_PIPE, (long)p);
  long ep = sys::call(NR_EPOLL_CREATE1, 0);
  epoll_event ev[2];
  struct row {
    long result, expect;
  } rows[] = {
      {sys::call(NR_EPOLL_CREATE, 0), -22},
      {sys::call(NR_EPOLL_CREATE1, 1), -22},
      {epctl((int)ep, ADD, (int)ep, POLLIN), -22},                          // itself
      {epctl(p[0], ADD, p[1], POLLIN), -22},                                // not an instance
      {epctl((int)ep, MOD, p[0], POLLIN), -2},
      {epctl((int)ep, DEL, p[0], 0), -2},
      {epctl((int)ep, 4, p[0], POLLIN), -22},
      {epctl((int)ep, ADD, p[0], POLLIN | EPOLLEXCLUSIVE | 0x2000), -22},  // with the peer-closed bit
      {epctl((int)ep, ADD, p[0], POLLIN | EPOLLEXCLUSIVE | EPOLLET), 0},
      {epctl((int)ep, MOD, p[0], POLLIN | EPOLLEXCLUSIVE), -22},
      {epctl((int)ep, MOD, p[0], POLLIN), -22},                             // an exclusive item
      {epwait((int)ep, ev, 0, 0), -22},
      {epwait((int)ep, ev, 178956971, 0), -22},
      {epwait(p[0], ev, 1, 0), -22},
      {epwait((int)ep, (epoll_event *)0xbffffffc, 1, 0), -14},
      {sys::call6(NR_EPOLL_PWAIT, ep, (long)ev, 1, 0, (long)ev, 4), -22},
  };
  for (const row &r : rows) TAP_EXPECT_EQ(r.result, r.expect);
}

void epoll_loops_and_depth() {
  long a = sys::call(NR_EPOLL_CREATE1, 0), b = sys::call(NR_EPOLL_CREATE1, 0);
  TAP_EXPECT_EQ(epctl((int)a, ADD, (int)b, POLLIN), 0);
  TAP_EXPECT_EQ(epctl((int)b, ADD, (int)a, POLLIN), -40);
  // E <- T <- T2 <- ... : T holds four further levels; a sixth level is refused.
  long e = sys::call(NR_EPOLL_CREATE1, 0);
  long t[7];
  for (long &x : t) x = sys::call(NR_EPOLL_CREATE1, 0);
  for (int i = 1; i < 5; i++) TAP_EXPECT_EQ(epctl((int)t[i], ADD, (int)t[i + 1], POLLIN), 0);  // T..T5
  TAP_EXPECT_EQ(epctl((int)e, ADD, (int)t[1], POLLIN), 0);
  TAP_EXPECT_EQ(epctl((int)e, DEL, (int)t[1], 0), 0);
  TAP_EXPECT_EQ(epctl((int)t[5], ADD, (int)t[6], POLLIN), 0);  // T6 inside T5
  TAP_EXPECT_EQ(epctl((int)e, ADD, (int)t[1], POLLIN), -40);
  // A diamond: top watches l and r, both watch bottom, which watches a pipe.
  int p[2];
  sys::call(NR_PIPE, (long)p);
  long top = sys::call(NR_EPOLL_CREATE1, 0), l = sys::call(NR_EPOLL_CREATE1, 0),
       r = sys::call(NR_EPOLL_CREATE1, 0), bottom = sys::call(NR_EPOLL_CREATE1, 0);
  TAP_EXPECT_EQ(epctl((int)bottom, ADD, p[0], POLLIN), 0);
  TAP_EXPECT_EQ(epctl((int)l, ADD, (int)bottom, POLLIN), 0);
  TAP_EXPECT_EQ(epctl((int)r, ADD, (int)bottom, POLLIN), 0);
  TAP_EXPECT_EQ(epctl((int)top, ADD, (int)l, POLLIN), 0);
  TAP_EXPECT_EQ(epctl((int)top, ADD, (int)r, POLLIN), 0);
  sys::write(p[1], "x", 1);
  epoll_event ev[4];
  TAP_EXPECT_EQ(epwait((int)top, ev, 4, 1000), 2);
  TAP_EXPECT_EQ(ev[0].events, 1u);
  TAP_EXPECT_EQ(poll_one((int)top), 0x41u);  // POLLIN | POLLRDNORM
}

// 500 wake-up paths of length 1 through one file are allowed, a 501st not;
// unwatched instances take the file any number of times.
void epoll_path_limit() {
  int p[2];
  sys::call(NR_PIPE, (long)p);
  for (int i = 0; i < 500; i++) {
    long inner = sys::call(NR_EPOLL_CREATE1, 0), outer = sys::call(NR_EPOLL_CREATE1, 0);
    if (epctl((int)inner, ADD, p[0], POLLIN) != 0 || epctl((int)outer, ADD, (int)inner, POLLIN) != 0) {
      TAP_EXPECT_TRUE(false);
      return;
    }
  }
  long inner = sys::call(NR_EPOLL_CREATE1, 0), outer = sys::call(NR_EPOLL_CREATE1, 0);
  TAP_EXPECT_EQ(epctl((int)outer, ADD, (int)inner, POLLIN), 0);
  TAP_EXPECT_EQ(epctl((int)inner, ADD, p[0], POLLIN), -22);
  long lone = sys::call(NR_EPOLL_CREATE1, 0);
  TAP_EXPECT_EQ(epctl((int)lone, ADD, p[0], POLLIN), 0);
}

void epoll_faulting_record_keeps_event() {
  int p[2];
  sys::call(NR_PIPE, (long)p);
  long ep = sys::call(NR_EPOLL_CREATE1, 0);
  TAP_EXPECT_EQ(epctl((int)ep, ADD, p[0], POLLIN | EPOLLET, 5), 0);
  sys::write(p[1], "x", 1);
  long page = sys::call6(NR_MMAP2, 0, 4096, 1, 0x22, -1, 0);  // read-only
  TAP_EXPECT_EQ(epwait((int)ep, (epoll_event *)page, 1, 0), -14);
  epoll_event ev[1];
  TAP_EXPECT_EQ(epwait((int)ep, ev, 1, 0), 1);
  TAP_EXPECT_EQ((long)ev[0].data, 5);
  sys::call(NR_MUNMAP, page, 4096);
}

void epoll_fdinfo_and_settings() {
  int p[2];
  sys::call(NR_PIPE, (long)p);
  long ep = sys::call(NR_EPOLL_CREATE1, 0);
  TAP_EXPECT_EQ(epctl((int)ep, ADD, p[0], POLLIN | 0x20000000u, 0xabcdef), 0);  // the wake-up flag is dropped
  char text[512], want[64];
  TAP_EXPECT_TRUE(fdinfo((int)ep, text, sizeof(text)) > 0);
  tap::format(want, sizeof(want), "tfd:        %d events:       19 data:           abcdef  pos:0", p[0]);
  if (!TAP_EXPECT_TRUE(contains(text, want))) sys::print(text);
  long f = sys::open("/proc/sys/fs/epoll/max_user_watches", 0);
  TAP_EXPECT_TRUE(f >= 0);
  char num[32] = {};
  TAP_EXPECT_TRUE(sys::read((int)f, num, sizeof(num) - 1) > 1);
  TAP_EXPECT_TRUE(sys::parse_long(num) > 0 || num[0] != '0');
  sys::close((int)f);
}

long set_watches(const char *value) {
  long f = sys::open("/proc/sys/fs/epoll/max_user_watches", 1);
  long n = 0;
  while (value[n]) n++;
  long r = sys::write((int)f, value, (size_t)n);
  sys::close((int)f);
  return r;
}

// The per-user watch limit: every way an item goes (delete, closing its
// file, closing the instance) gives its watch back, and failed adds take
// none.
void epoll_watch_limit() {
  char old[32] = {};
  long f = sys::open("/proc/sys/fs/epoll/max_user_watches", 0);
  if (!TAP_EXPECT_TRUE(sys::read((int)f, old, sizeof(old) - 1) > 1)) return;
  sys::close((int)f);
  if (!TAP_EXPECT_EQ(set_watches("2\n"), 2)) return;
  int p[2], q[2];
  sys::call(NR_PIPE, (long)p);
  sys::call(NR_PIPE, (long)q);
  long ep = sys::call(NR_EPOLL_CREATE1, 0), d = sys::call(NR_DUP, p[0]);
  struct row {
    long result, expect;
  } rows[] = {
      {epctl((int)ep, ADD, p[0], POLLIN), 0},
      {epctl((int)ep, ADD, p[0], POLLIN), -17},
      {epctl((int)ep, ADD, (int)d, POLLIN), 0},
      {epctl((int)ep, ADD, p[1], POLLOUT), -28},  // over the limit
      {epctl((int)ep, DEL, (int)d, 0), 0},
      {epctl((int)ep, ADD, q[0], POLLIN), 0},
      {sys::close(q[0]), 0},  // its last descriptor: the item goes
      {epctl((int)ep, ADD, p[1], POLLOUT), 0},
      {epctl((int)ep, ADD, q[1], POLLOUT), -28},
      {sys::close((int)ep), 0},  // the instance goes with its items
  };
  for (const row &r : rows) TAP_EXPECT_EQ(r.result, r.expect);
  long a = sys::call(NR_EPOLL_CREATE1, 0), b = sys::call(NR_EPOLL_CREATE1, 0);
  TAP_EXPECT_EQ(epctl((int)a, ADD, (int)b, POLLIN), 0);
  TAP_EXPECT_EQ(epctl((int)b, ADD, (int)a, POLLIN), -40);  // a loop takes no watch
  TAP_EXPECT_EQ(epctl((int)b, ADD, p[0], POLLIN), 0);
  TAP_EXPECT_EQ(epctl((int)b, ADD, (int)d, POLLIN), -28);
  TAP_EXPECT_EQ(set_watches("0\n"), 2);
  long c = sys::call(NR_EPOLL_CREATE1, 0);
  TAP_EXPECT_EQ(epctl((int)c, ADD, q[1], POLLOUT), -28);
  TAP_EXPECT_EQ(set_watches(old), (long)sys::strlen(old));
}

// A wait without a timeout sleeps until a write from another process;
// an instance watching another instance is woken through it.
void epoll_wait_sleeps_until_event() {
  int p[2];
  sys::call(NR_PIPE, (long)p);
  long inner = sys::call(NR_EPOLL_CREATE1, 0), outer = sys::call(NR_EPOLL_CREATE1, 0);
  TAP_EXPECT_EQ(epctl((int)inner, ADD, p[0], POLLIN, 3), 0);
  TAP_EXPECT_EQ(epctl((int)outer, ADD, (int)inner, POLLIN, 4), 0);
  long child = sys::fork();
  if (child == 0) {
    nanosleep_us(20000);
    sys::write(p[1], "x", 1);
    sys::exit(0);
  }
  epoll_event ev[2];
  TAP_EXPECT_EQ(epwait((int)outer, ev, 2, -1), 1);
  TAP_EXPECT_EQ(ev[0].events, POLLIN);
  TAP_EXPECT_EQ((long)ev[0].data, 4);
  TAP_EXPECT_EQ(epwait((int)inner, ev, 2, -1), 1);
  TAP_EXPECT_EQ((long)ev[0].data, 3);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(child, &status, 0), child);
  TAP_EXPECT_EQ(status, 0);
}

// A wait with a temporary mask puts the old mask back when it returns.
void epoll_pwait_restores_mask() {
  long ep = sys::call(NR_EPOLL_CREATE1, 0);
  unsigned long long before = 1ull << (SIGUSR2 - 1), during = 1ull << (SIGUSR1 - 1), after = 0;
  sys::call(NR_RT_SIGPROCMASK, 2, (long)&before, 0, 8);  // SIG_SETMASK
  epoll_event ev[1];
  TAP_EXPECT_EQ(sys::call6(NR_EPOLL_PWAIT, ep, (long)ev, 1, 0, (long)&during, 8), 0);
  TAP_EXPECT_EQ(sys::call6(NR_EPOLL_PWAIT, ep, (long)ev, 1, 0, 0, 8), 0);  // no mask
  TAP_EXPECT_EQ(sys::call6(NR_EPOLL_PWAIT, ep, (long)ev, 1, 0, 0xc0000000, 8), -14);
  sys::call(NR_RT_SIGPROCMASK, 0, 0, (long)&after, 8);
  TAP_EXPECT_EQ(after, before);
}

// ---- signalfd -------------------------------------------------------------------------------

struct sfd_record {
  unsigned signo;
  int error, code;
  unsigned pid, uid;
  int fd;
  unsigned tid, band, overrun, trapno;
  int status, int_value;
  unsigned long long ptr;
  unsigned char rest[72];
};
static_assert(sizeof(sfd_record) == 128);

void block(unsigned long long set) { sys::call(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8); }

void signalfd_reads() {
  unsigned long long mask = (1ull << (SIGUSR1 - 1)) | (1ull << (SIGUSR2 - 1)) | (1ull << (SIGKILL - 1));
  block(mask);
  long fd = sys::call(NR_SIGNALFD4, -1, (long)&mask, 8, O_NONBLOCK);
  TAP_EXPECT_TRUE(fd >= 0);
  char text[256];
  fdinfo((int)fd, text, sizeof(text));
  TAP_EXPECT_TRUE(contains(text, "sigmask:\t0000000000000a00\n"));  // SIGKILL left out
  long me = sys::call(sys::NR_GETPID);
  sfd_record r[2];
  TAP_EXPECT_EQ(sys::read((int)fd, r, 256), -11);
  TAP_EXPECT_EQ(poll_one((int)fd), 0u);
  sys::call(NR_KILL, me, SIGUSR1);
  sys::call(NR_KILL, me, SIGUSR2);
  TAP_EXPECT_EQ(poll_one((int)fd), POLLIN);
  TAP_EXPECT_EQ(sys::read((int)fd, r, 127), -22);
  TAP_EXPECT_EQ(sys::read((int)fd, r, 255), 128);
  TAP_EXPECT_EQ(r[0].signo, (unsigned)SIGUSR1);
  TAP_EXPECT_EQ((long)r[0].pid, me);
  sys::call(NR_KILL, me, SIGUSR1);
  TAP_EXPECT_EQ(sys::read((int)fd, r, 256), 256);
  TAP_EXPECT_EQ(r[0].signo + r[1].signo, (unsigned)(SIGUSR1 + SIGUSR2));
  TAP_EXPECT_EQ(sys::call(NR_SIGNALFD4, -1, (long)&mask, 4, 0), -22);
  TAP_EXPECT_EQ(sys::call(NR_SIGNALFD4, -1, (long)&mask, 8, 1), -22);
  int p[2];
  sys::call(NR_PIPE, (long)p);
  TAP_EXPECT_EQ(sys::call(NR_SIGNALFD, p[0], (long)&mask, 8), -22);  // not a signalfd
  unsigned long long one = 1ull << (SIGUSR2 - 1);
  TAP_EXPECT_EQ(sys::call(NR_SIGNALFD, fd, (long)&one, 8), fd);  // a new mask
  sys::call(NR_KILL, me, SIGUSR1);
  TAP_EXPECT_EQ(sys::read((int)fd, r, 128), -11);
}

struct reader {
  alignas(16) char stack[8192];
  int fd;
  volatile long result;
  volatile int value;
  volatile int done;
};
reader shared_reader;

int reader_thread(void *p) {
  reader *rd = (reader *)p;
  sfd_record r;
  rd->result = sys::read(rd->fd, &r, sizeof(r));
  rd->value = r.int_value;
  rd->done = 1;
  for (;;) sys::call(1, 0);  // exit this thread only
}

// A value sent to the process (the shared queue) is read by another thread.
void signalfd_shared_queue() {
  unsigned long long mask = 1ull << (SIGUSR1 - 1);
  block(mask);
  long fd = sys::call(NR_SIGNALFD4, -1, (long)&mask, 8, 0);
  reader *rd = &shared_reader;
  rd->fd = (int)fd;
  rd->done = 0;
  constexpr long flags = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000;  // VM FS FILES SIGHAND THREAD
  TAP_EXPECT_TRUE(thread_spawn(flags, rd->stack + sizeof(rd->stack), reader_thread, rd) > 0);
  nanosleep_us(50000);
  struct { int signo, error, code, pid, uid, value; int pad[26]; } info = {};
  info.signo = SIGUSR1;
  info.code = -1;  // SI_QUEUE
  info.pid = (int)sys::call(sys::NR_GETPID);
  info.value = 4242;
  TAP_EXPECT_EQ(sys::call(NR_RT_SIGQUEUEINFO, info.pid, SIGUSR1, (long)&info), 0);
  for (int i = 0; i < 200 && !rd->done; i++) nanosleep_us(10000);
  TAP_EXPECT_EQ(rd->done, 1);
  TAP_EXPECT_EQ(rd->result, 128);
  TAP_EXPECT_EQ(rd->value, 4242);
}

// A child's exit read as a record; a blocking read with room for two
// returns the one pending at once; an instance that a since-exited process
// hooked onto its own handler table lets go of that table.
void signalfd_child_record() {
  constexpr int SIGCHLD = 17, SIGSTOP = 19;
  unsigned long long mask = (1ull << (SIGCHLD - 1)) | (1ull << (SIGUSR1 - 1)) | (1ull << (SIGSTOP - 1));
  block(mask);
  long fd = sys::call(NR_SIGNALFD4, -1, (long)&mask, 8, 0);
  TAP_EXPECT_TRUE(fd >= 0);
  char text[256];
  fdinfo((int)fd, text, sizeof(text));
  TAP_EXPECT_TRUE(contains(text, "sigmask:\t0000000000010200\n"));  // SIGSTOP left out
  long child = sys::fork();
  if (child == 0) sys::exit(7);
  sfd_record r[2];
  TAP_EXPECT_EQ(sys::read((int)fd, r, sizeof(r)), 128);
  TAP_EXPECT_EQ(r[0].signo, (unsigned)SIGCHLD);
  TAP_EXPECT_EQ(r[0].code, 1);  // CLD_EXITED
  TAP_EXPECT_EQ((long)r[0].pid, child);
  TAP_EXPECT_EQ(r[0].status, 7);
  TAP_EXPECT_EQ(r[0].error, 0);
  int status = 0;
  TAP_EXPECT_EQ(sys::wait4(child, &status, 0), child);

  long ep = sys::call(NR_EPOLL_CREATE1, 0);
  child = sys::fork();
  if (child == 0) sys::exit(epctl((int)ep, ADD, (int)fd, POLLIN, 9) == 0 ? 0 : 1);
  TAP_EXPECT_EQ(sys::wait4(child, &status, 0), child);
  TAP_EXPECT_EQ(status, 0);
  sys::call(NR_KILL, sys::call(sys::NR_GETPID), SIGUSR1);
  epoll_event ev[2];
  TAP_EXPECT_EQ(epwait((int)ep, ev, 2, 0), 1);  // the table's going made the item ready
  TAP_EXPECT_EQ((long)ev[0].data, 9);
  TAP_EXPECT_EQ(sys::close((int)ep), 0);
  TAP_EXPECT_EQ(sys::read((int)fd, r, sizeof(r)), 256);  // SIGUSR1 and the second SIGCHLD
}

// ---- timerfd --------------------------------------------------------------------------------

long long now_ns(int clock) {
  timespec64 ts;
  sys::call(NR_CLOCK_GETTIME64, clock, (long)&ts);
  return ts.sec * 1000000000ll + ts.nsec;
}

long settime(int fd, long flags, long long value_ns, long long interval_ns) {
  itimerspec64 it = {{interval_ns / 1000000000, interval_ns % 1000000000}, {value_ns / 1000000000, value_ns % 1000000000}};
  return sys::call(NR_TIMERFD_SETTIME64, fd, flags, (long)&it, 0);
}

void timerfd_counts() {
  long fd = sys::call(NR_TIMERFD_CREATE, 1, 0);
  unsigned long long ticks = 0;
  TAP_EXPECT_EQ(settime((int)fd, 0, 1000000, 0), 0);  // one-shot, 1 ms
  nanosleep_us(10000);
  TAP_EXPECT_EQ(sys::read((int)fd, &ticks, 8), 8);
  TAP_EXPECT_EQ((long)ticks, 1);
  // The clock is read on both sides of the timer's start and of the read, so a
  // task preempted between a reading and the call it brackets still gets bounds
  // that hold: at least the periods from the start's end to the sleep's end, at
  // most those from before the start to after the read.
  long long t0 = now_ns(1);
  TAP_EXPECT_EQ(settime((int)fd, 0, 1000000, 1000000), 0);  // periodic, 1 ms
  long long started = now_ns(1);
  nanosleep_us(10500);
  long long slept = now_ns(1) - started;
  TAP_EXPECT_EQ(sys::read((int)fd, &ticks, 8), 8);
  long long elapsed = now_ns(1) - t0;
  // Every whole period that passed counts; without high resolution a
  // period is at least the clock's resolution.
  timespec64 res;
  sys::call(NR_CLOCK_GETRES64, 1, (long)&res);
  long long period = res.nsec > 1000000 ? res.nsec : 1000000;
  long long least = slept / period - 1;
  TAP_EXPECT_GE((long)ticks, (long)(least > 1 ? least : 1));
  if (period == 1000000) TAP_EXPECT_GE((long)ticks, 10);
  TAP_EXPECT_TRUE((long long)ticks <= elapsed / 1000000 + 1);
  TAP_EXPECT_EQ(sys::read((int)fd, &ticks, 8), 8);  // still running in step
  TAP_EXPECT_TRUE(ticks >= 1);
  itimerspec64 cur;
  TAP_EXPECT_EQ(sys::call(NR_TIMERFD_GETTIME64, fd, (long)&cur), 0);
  TAP_EXPECT_EQ(cur.interval.nsec, 1000000);
  TAP_EXPECT_EQ(settime((int)fd, 0, 0, 0), 0);  // disarmed
  sys::call(55, fd, 4, O_NONBLOCK);  // F_SETFL
  TAP_EXPECT_EQ(sys::read((int)fd, &ticks, 8), -11);
  TAP_EXPECT_EQ(sys::read((int)fd, &ticks, 7), -22);
}

// The alarm clocks run on alarm timers: a one-shot and a periodic alarm
// expire like the other clocks while the system runs.
void timerfd_alarm_clocks() {
  for (long clock : (const long[]){8, 9}) {
    long fd = sys::call(NR_TIMERFD_CREATE, clock, 0);
    TAP_EXPECT_GE(fd, 0);
    unsigned long long ticks = 0;
    TAP_EXPECT_EQ(settime((int)fd, 0, 1000000, 0), 0);
    TAP_EXPECT_EQ(sys::read((int)fd, &ticks, 8), 8);  // blocks until it expired
    TAP_EXPECT_EQ((long)ticks, 1);
    TAP_EXPECT_EQ(settime((int)fd, 0, 1000000, 1000000), 0);
    nanosleep_us(5000);
    TAP_EXPECT_EQ(sys::read((int)fd, &ticks, 8), 8);
    TAP_EXPECT_GE((long)ticks, 1);
    itimerspec64 cur;
    TAP_EXPECT_EQ(sys::call(NR_TIMERFD_GETTIME64, fd, (long)&cur), 0);
    TAP_EXPECT_EQ(cur.interval.nsec, 1000000);
    sys::close((int)fd);
  }
}

void timerfd_argument_errors() {
  long fd = sys::call(NR_TIMERFD_CREATE, 0, 0);
  char text[256];
  fdinfo((int)fd, text, sizeof(text));
  TAP_EXPECT_TRUE(contains(text, "clockid: 0\nticks: 0\nsettime flags: 00\nit_value: (0, 0)\nit_interval: (0, 0)\n"));
  itimerspec64 bad_value = {{0, 0}, {0, 1000000000}}, bad_interval = {{0, 1000000000}, {1, 0}};
  struct { int set[4]; } old32 = {};
  struct row {
    long result, expect;
  } rows[] = {
      {sys::call(NR_TIMERFD_CREATE, 2, 0), -22},
      {sys::call(NR_TIMERFD_CREATE, 1, 1), -22},
      {sys::call(NR_TIMERFD_SETTIME64, fd, 0, (long)&bad_value, 0), -22},
      {sys::call(NR_TIMERFD_SETTIME64, fd, 0, (long)&bad_interval, 0), -22},
      {sys::call(NR_TIMERFD_SETTIME64, fd, 4, (long)&bad_interval, 0), -22},
      {sys::call(NR_TIMERFD_SETTIME32, fd, 0, (long)&old32, (long)&old32), 0},
      {sys::call(NR_TIMERFD_SETTIME64, 0, 0, (long)&old32, 0), -22},  // not a timerfd
      {sys::call(NR_TIMERFD_GETTIME64, 99, (long)&old32), -9},
  };
  for (const row &r : rows) TAP_EXPECT_EQ(r.result, r.expect);
}

// An absolute real-time timer with cancel-on-set: setting the clock ends a
// blocked read with -ECANCELED; the next arming clears the condition.
struct canceller {
  alignas(16) char stack[8192];
  volatile int done;
};
canceller clock_setter;

int set_clock_later(void *p) {
  nanosleep_us(100000);
  timespec64 ts;
  sys::call(NR_CLOCK_GETTIME64, 0, (long)&ts);
  ts.sec += 1;
  sys::call(NR_CLOCK_SETTIME64, 0, (long)&ts);
  ((canceller *)p)->done = 1;
  for (;;) sys::call(1, 0);
}

void timerfd_cancel_on_set() {
  long fd = sys::call(NR_TIMERFD_CREATE, 0, 0);
  long long when = now_ns(0) + 100ll * 1000000000;
  TAP_EXPECT_EQ(settime((int)fd, 3, when, 0), 0);
  clock_setter.done = 0;
  constexpr long flags = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000;
  TAP_EXPECT_TRUE(thread_spawn(flags, clock_setter.stack + sizeof(clock_setter.stack), set_clock_later, &clock_setter) > 0);
  unsigned long long ticks;
  TAP_EXPECT_EQ(sys::read((int)fd, &ticks, 8), -125);
  for (int i = 0; i < 100 && !clock_setter.done; i++) nanosleep_us(10000);
  TAP_EXPECT_EQ(settime((int)fd, 3, now_ns(0) + 100ll * 1000000000, 0), 0);
  sys::call(55, fd, 4, O_NONBLOCK);
  TAP_EXPECT_EQ(sys::read((int)fd, &ticks, 8), -11);
}

const tap::test_case cases[] = {
    {"eventfd_counts", eventfd_counts},
    {"eventfd_buffers_and_limits", eventfd_buffers_and_limits},
    {"eventfd_woken_with_signal_pending", eventfd_woken_with_signal_pending},
    {"epoll_modes_on_pipes", epoll_modes_on_pipes},
    {"epoll_duplicated_descriptor", epoll_duplicated_descriptor},
    {"epoll_argument_errors", epoll_argument_errors},
    {"epoll_loops_and_depth", epoll_loops_and_depth},
    {"epoll_path_limit", epoll_path_limit},
    {"epoll_faulting_record_keeps_event", epoll_faulting_record_keeps_event},
    {"epoll_fdinfo_and_settings", epoll_fdinfo_and_settings},
    {"epoll_watch_limit", epoll_watch_limit},
    {"epoll_wait_sleeps_until_event", epoll_wait_sleeps_until_event},
    {"epoll_pwait_restores_mask", epoll_pwait_restores_mask},
    {"signalfd_reads", signalfd_reads},
    {"signalfd_shared_queue", signalfd_shared_queue},
    {"signalfd_child_record", signalfd_child_record},
    {"timerfd_counts", timerfd_counts},
    {"timerfd_alarm_clocks", timerfd_alarm_clocks},
    {"timerfd_argument_errors", timerfd_argument_errors},
    {"timerfd_cancel_on_set", timerfd_cancel_on_set},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::mount_fresh("proc", "/proc", 0555);
  tap::run("events", cases, sizeof(cases) / sizeof(cases[0]));
}
