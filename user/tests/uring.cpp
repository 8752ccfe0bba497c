// io_uring from user space, through its own ring wrappers: the set-up
// edges (entry counts, clamping, completion-queue sizes, refused flags and
// reserved words), the mappings, the submission edges (unknown flags and
// opcodes, dropped indices), link chains cut by a failure, drains,
// completions kept on the overflow list and flushed, polls and the
// readiness retry, timeouts, linked timeouts and cancellation, reads and
// writes, teardown with requests in flight, cancellation at fork-then-exit
// and at exec, and the fdinfo lines.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"
#include "uring_ring.h"

namespace {

using text::fdinfo;
using text::contains;

using namespace uring;

enum : long { NR_READLINK = 85, NR_GETDENTS64 = 220 };

long nanosleep_us(long us) {
  struct { long sec, nsec; } t = {us / 1000000, (us % 1000000) * 1000};
  return sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
}

void make_pipe(int fds[2]) { sys::call(NR_PIPE, (long)fds); }
int make_eventfd() { return (int)sys::call(NR_EVENTFD2, 0, 0); }

// head, the decimal n, then tail, into out.
const char *path_of(char *out, const char *head, unsigned long n, const char *tail) {
  size_t at = 0;
  while (*head) out[at++] = *head++;
  char digits[12];
  size_t k = 0;
  do digits[k++] = (char)('0' + n % 10); while (n /= 10);
  while (k) out[at++] = digits[--k];
  while (*tail) out[at++] = *tail++;
  out[at] = 0;
  return out;
}

// Whether a pool worker has taken up a request of this process and sleeps
// in it: an "io_wqe_worker" thread asleep (state S) while it works on this
// process's file table, which shows as its descriptor `fd` naming the same
// file as ours. A worker takes the submitter's table before it starts a
// request and gives it back only when idle.
bool worker_asleep_in_request(int fd) {
  char path[64], ours[64], theirs[64], comm[32];
  long len = sys::call(NR_READLINK, (long)path_of(path, "/proc/self/fd/", (unsigned)fd, ""), (long)ours,
                       sizeof(ours) - 1);
  if (len <= 0) return false;
  long dir = sys::open("/proc", sys::O_RDONLY);
  if (dir < 0) return false;
  char buf[1024];
  bool found = false;
  long got;
  while (!found && (got = sys::call(NR_GETDENTS64, dir, (long)buf, sizeof(buf))) > 0) {
    for (long off = 0; off < got && !found;) {
      unsigned short reclen = *(unsigned short *)(buf + off + 16);
      const char *name = buf + off + 19;  // after inode, offset, length and type
      off += reclen;
      unsigned long pid = 0;
      const char *c = name;
      for (; *c >= '0' && *c <= '9'; c++) pid = pid * 10 + (unsigned long)(*c - '0');
      if (c == name || *c) continue;
      if (text::slurp(path_of(path, "/proc/", pid, "/comm"), comm, sizeof(comm)) <= 0 ||
          !text::starts(comm, "io_wqe_worker"))
        continue;
      char tail[24];
      long l = sys::call(NR_READLINK, (long)path_of(path, "/proc/", pid, path_of(tail, "/fd/", (unsigned)fd, "")),
                         (long)theirs, sizeof(theirs) - 1);
      bool same = l == len;
      for (long i = 0; same && i < l; i++) same = theirs[i] == ours[i];
      found = same && text::stat_state(path_of(path, "/proc/", pid, "/stat")) == 'S';
    }
  }
  sys::close((int)dir);
  return found;
}

// ---- set-up ------------------------------------------------------------------------------------

void setup_entry_counts() {
  struct row {
    u32 entries, flags, cq_in;
    long ret;
    u32 sq, cq;
  };
  const row rows[] = {
      {0, 0, 0, -22, 0, 0},
      {1, 0, 0, 0, 1, 2},
      {3, 0, 0, 0, 4, 8},
      {40000, 0, 0, -22, 0, 0},
      {40000, SETUP_CLAMP, 0, 0, 32768, 65536},
      {8, SETUP_CQSIZE, 5, 0, 8, 8},
      {8, SETUP_CQSIZE, 3, -22, 0, 0},
      {8, SETUP_CQSIZE, 0, -22, 0, 0},
      {8, SETUP_CQSIZE, 100000, -22, 0, 0},
      {8, SETUP_CQSIZE | SETUP_CLAMP, 100000, 0, 8, 65536},
      {4, 0x80, 0, -22, 0, 0},
      {4, SETUP_SQ_AFF, 0, -22, 0, 0},
      {4, SETUP_SQPOLL, 0, 0, 4, 8},
      {4, SETUP_ATTACH, 0, -22, 0, 0},
  };
  for (const row &w : rows) {
    params_t p;
    memset(&p, 0, sizeof(p));
    p.flags = w.flags;
    p.cq_entries = w.cq_in;
    long fd = setup(w.entries, &p);
    if (w.ret) {
      TAP_EXPECT_EQ(fd, w.ret);
      continue;
    }
    if (!TAP_EXPECT_GE(fd, 0)) continue;
    TAP_EXPECT_EQ(p.sq_entries, w.sq);
    TAP_EXPECT_EQ(p.cq_entries, w.cq);
    TAP_EXPECT_EQ(p.features, 0x7f);
    TAP_EXPECT_EQ(p.sq_off.array, 48 + 16 * w.cq);
    TAP_EXPECT_EQ(p.cq_off.cqes, 48);
    TAP_EXPECT_EQ(p.sq_off.tail, 4);
    TAP_EXPECT_EQ(p.cq_off.head, 8);
    TAP_EXPECT_EQ(p.cq_off.overflow, 44);
    TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, 1), 1);  // close-on-exec
    sys::close((int)fd);
  }
}

void setup_record_errors() {
  params_t p;
  memset(&p, 0, sizeof(p));
  p.resv[2] = 1;
  TAP_EXPECT_EQ(setup(4, &p), -22);
  TAP_EXPECT_EQ(setup(4, (params_t *)0xc0000000), -14);
  memset(&p, 0, sizeof(p));
  p.sq_off.head = 99;  // output fields are overwritten
  long fd = setup(4, &p);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(p.sq_off.head, 0);
  TAP_EXPECT_EQ(p.sq_off.array, 176);
  // An unknown register opcode.
  TAP_EXPECT_EQ(sys::call(NR_REGISTER, fd, 99, 0, 0), -22);
  TAP_EXPECT_EQ(sys::call(NR_REGISTER, 0, 4, 0, 1), -95);
  TAP_EXPECT_EQ(enter(0, 1, 0, 0), -95);
  TAP_EXPECT_EQ(enter((int)fd, 0, 0, 8), -22);
  TAP_EXPECT_EQ(enter(999, 0, 0, 0), -9);
  sys::close((int)fd);
}

// Without the memory-locking capability the ring pages count against the
// locked-memory limit: a ring of one entry takes two pages, given back at close.
int memlock_child(void *) {
  struct { unsigned long cur, max; } lim = {2 * 4096, 2 * 4096};
  if (sys::call(75, 8, (long)&lim)) return 10;  // RLIMIT_MEMLOCK
  if (sys::call(213, 65534)) return 11;         // setuid: the capabilities go
  params_t p;
  memset(&p, 0, sizeof(p));
  long a = setup(1, &p);
  if (a < 0) return 12;
  memset(&p, 0, sizeof(p));
  if (setup(1, &p) != -12) return 13;
  sys::close((int)a);
  memset(&p, 0, sizeof(p));
  long b = setup(1, &p);
  if (b < 0) return 14;
  memset(&p, 0, sizeof(p));
  if (setup(2, &p) != -12) return 15;  // needs 2 more pages
  return 0;
}

void memlock_charge() { TAP_EXPECT_EQ(sys::run_child(memlock_child, nullptr), 0); }

void mappings() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
  // Offsets 0 and 0x8000000 map the same region.
  long again = mmap(r.map_len, r.fd, 0x8000000);
  bool mapped = (unsigned long)again < 0xfffff000ul;
  TAP_EXPECT_TRUE(mapped);
  if (mapped) {
    r.sq_array[3] = 0x5a5a;
    TAP_EXPECT_EQ(((u32 *)(again + r.p.sq_off.array))[3], 0x5a5a);
    TAP_EXPECT_EQ(*(u32 *)(again + r.p.sq_off.ring_entries), 4);
    TAP_EXPECT_EQ(*(u32 *)(again + r.p.cq_off.ring_entries), 8);
    sys::call(NR_MUNMAP, again, r.map_len);
  }
  TAP_EXPECT_EQ(mmap(P + P, r.fd, 0x10000000), -22);  // the SQE array is one page
  TAP_EXPECT_EQ(mmap(P, r.fd, 0x4000), -22);
  ring_exit(&r);
}

// ---- submission ------------------------------------------------------------------------------------

void submission_edges() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
  int res[17] = {};
  // An unknown flag and an unknown opcode each post -EINVAL and end the batch.
  get_sqe(&r, OP_NOP, 1)->flags = 0x40;
  get_sqe(&r, OP_NOP, 2);
  TAP_EXPECT_EQ(enter(r.fd, 2, 0, 0), 1);
  get_sqe(&r, 34, 3);  // the NOP 2 is still queued before it
  TAP_EXPECT_EQ(enter(r.fd, 2, 0, 0), 2);
  collect(&r, 3, res);
  TAP_EXPECT_EQ(res[1], -22);
  TAP_EXPECT_EQ(res[2], 0);
  TAP_EXPECT_EQ(res[3], -22);
  // An index beyond the SQE array is dropped, counted and ends the batch.
  get_sqe(&r, OP_NOP, 4);
  u32 tail = *r.sq_tail;
  r.sq_array[tail & 3] = 9;
  *r.sq_tail = tail + 1;
  get_sqe(&r, OP_NOP, 5);
  TAP_EXPECT_EQ(enter(r.fd, 3, 0, 0), 1);
  TAP_EXPECT_EQ(*r.sq_dropped, 1);
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  collect(&r, 2, res);
  TAP_EXPECT_EQ(res[4], 0);
  TAP_EXPECT_EQ(res[5], 0);
  // Buffer selection on an opcode without it, and a personality id.
  get_sqe(&r, OP_NOP, 6)->flags = F_BUFSEL;
  get_sqe(&r, OP_NOP, 7)->personality = 1;
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  collect(&r, 2, res);
  TAP_EXPECT_EQ(res[6], -95);
  TAP_EXPECT_EQ(res[7], -22);
  // min_complete above the CQ size is clamped to it.
  for (int i = 0; i < 4; i++) get_sqe(&r, OP_NOP, 8);
  TAP_EXPECT_EQ(enter(r.fd, 4, 0, 0), 4);
  for (int i = 0; i < 4; i++) get_sqe(&r, OP_NOP, 8);
  TAP_EXPECT_EQ(enter(r.fd, 4, 1000, GETEVENTS), 4);
  TAP_EXPECT_EQ(enter(r.fd, 0, 1000, GETEVENTS), 0);
  TAP_EXPECT_EQ(cq_ready(&r), 8);
  ring_exit(&r);
}

void link_chains() {
  // A failing read cuts a soft chain; a hard link lets the rest run.
  struct row {
    u8 first_flags;
    int second, third;
  };
  const row rows[] = {{F_LINK, -125, -125}, {F_HARDLINK, 0, 0}};
  long f = sys::open("/u/chain", sys::O_CREAT | sys::O_RDWR, 0644);
  sys::write((int)f, "abcd", 4);
  for (const row &w : rows) {
    ring r;
    if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
    int res[17] = {};
    prep_rw(&r, OP_READ, 1, (int)f, (void *)0xc0000000, 4, 0)->flags = w.first_flags;
    get_sqe(&r, OP_NOP, 2)->flags = F_LINK;
    get_sqe(&r, OP_NOP, 3);
    TAP_EXPECT_EQ(enter(r.fd, 3, 3, GETEVENTS), 3);
    collect(&r, 3, res);
    TAP_EXPECT_EQ(res[1], -14);
    TAP_EXPECT_EQ(res[2], w.second);
    TAP_EXPECT_EQ(res[3], w.third);
    ring_exit(&r);
  }
  // A short read posts its count and cancels the rest of a soft chain.
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
  int res[17] = {};
  char buf[16];
  prep_rw(&r, OP_READ, 1, (int)f, buf, 16, 0)->flags = F_LINK;
  get_sqe(&r, OP_NOP, 2);
  TAP_EXPECT_EQ(enter(r.fd, 2, 2, GETEVENTS), 2);
  collect(&r, 2, res);
  TAP_EXPECT_EQ(res[1], 4);
  TAP_EXPECT_EQ(res[2], -125);
  ring_exit(&r);
  sys::close((int)f);
}

void drain_ordering() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
  int fds[2];
  make_pipe(fds);
  get_sqe(&r, OP_POLL_ADD, 1, fds[0])->op_flags = POLLIN;
  get_sqe(&r, OP_NOP, 2)->flags = F_DRAIN;
  get_sqe(&r, OP_NOP, 3);
  TAP_EXPECT_EQ(enter(r.fd, 3, 0, 0), 3);
  nanosleep_us(20000);
  TAP_EXPECT_EQ(cq_ready(&r), 0);  // everything waits behind the poll
  sys::write(fds[1], "x", 1);
  int res[17] = {};
  u64 order[3] = {};
  collect(&r, 3, res, order);
  TAP_EXPECT_EQ(order[0], 1);  // the drain and what follows it run after the poll
  TAP_EXPECT_TRUE((order[1] == 2 && order[2] == 3) || (order[1] == 3 && order[2] == 2));
  TAP_EXPECT_EQ(res[1], 0x41);
  ring_exit(&r);
}

void overflow_kept_and_flushed() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 2), 0)) return;  // 4 CQ slots
  for (int batch = 0; batch < 3; batch++) {
    get_sqe(&r, OP_NOP, (u64)(2 * batch + 1));
    get_sqe(&r, OP_NOP, (u64)(2 * batch + 2));
    TAP_EXPECT_EQ(enter(r.fd, 2, 0, 0), 2);
  }
  TAP_EXPECT_EQ(cq_ready(&r), 4);
  TAP_EXPECT_EQ(*r.sq_flags & 2, 2);  // SQ_CQ_OVERFLOW
  TAP_EXPECT_EQ(*r.cq_overflow, 0);   // nothing lost
  get_sqe(&r, OP_NOP, 7);
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), -16);
  // Room for two: the flush brings the kept ones in completion order.
  cqe_t c;
  u64 seen[7] = {};
  int n = 0;
  for (int i = 0; i < 2; i++) {
    wait_cqe(&r, &c);
    seen[n++] = c.user_data;
  }
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  while (n < 7 && wait_cqe(&r, &c) == 0) seen[n++] = c.user_data;
  for (int i = 0; i < 7; i++) TAP_EXPECT_EQ(seen[i], i + 1);
  TAP_EXPECT_EQ(*r.sq_flags & 2, 0);
  ring_exit(&r);
}

// ---- polls and the readiness retry -----------------------------------------------------------------

void polls() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int fds[2];
  make_pipe(fds);
  int res[17] = {};
  sys::write(fds[1], "y", 1);
  get_sqe(&r, OP_POLL_ADD, 1, fds[0])->op_flags = 0x41;  // ready: posted by the submission
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  TAP_EXPECT_EQ(cq_ready(&r), 1);
  collect(&r, 1, res);
  TAP_EXPECT_EQ(res[1], 0x41);
  char c;
  sys::read(fds[0], &c, 1);
  // Armed, then removed; an unknown user_data is not found.
  get_sqe(&r, OP_POLL_ADD, 2, fds[0])->op_flags = POLLIN;
  prep_target(&r, OP_POLL_REMOVE, 3, 2);
  prep_target(&r, OP_POLL_REMOVE, 4, 77);
  TAP_EXPECT_EQ(enter(r.fd, 3, 3, GETEVENTS), 3);
  collect(&r, 3, res);
  TAP_EXPECT_EQ(res[2], -125);
  TAP_EXPECT_EQ(res[3], 0);
  TAP_EXPECT_EQ(res[4], -2);
  // Two polls with one user_data: a removal takes one of them.
  get_sqe(&r, OP_POLL_ADD, 6, fds[0])->op_flags = POLLIN;
  get_sqe(&r, OP_POLL_ADD, 6, fds[0])->op_flags = POLLIN;
  prep_target(&r, OP_POLL_REMOVE, 7, 6);
  TAP_EXPECT_EQ(enter(r.fd, 3, 2, GETEVENTS), 3);
  collect(&r, 2, res);
  TAP_EXPECT_EQ(res[6], -125);
  TAP_EXPECT_EQ(res[7], 0);
  TAP_EXPECT_EQ(cq_ready(&r), 0);  // the other one still waits
  sys::write(fds[1], "w", 1);
  collect(&r, 1, res);
  TAP_EXPECT_EQ(res[6], 0x41);
  sys::read(fds[0], &c, 1);
  // Events 0 still wake on hang-up.
  get_sqe(&r, OP_POLL_ADD, 5, fds[0])->op_flags = 0;
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  sys::close(fds[1]);
  collect(&r, 1, res);
  TAP_EXPECT_EQ(res[5] & 0x10, 0x10);
  sys::close(fds[0]);
  ring_exit(&r);
}

void fast_poll_not_worker() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
  int efd = make_eventfd();
  u64 value = 0;
  prep_rw(&r, OP_READ, 1, efd, &value, 8, 0);
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  char info[512];
  fdinfo(r.fd, info, sizeof(info));
  TAP_EXPECT_TRUE(contains(info, "PollList:\n  op=22, task_works=0\n"));  // armed on readiness
  u64 add = 5;
  sys::write(efd, &add, 8);
  int res[17] = {};
  collect(&r, 1, res);
  TAP_EXPECT_EQ(res[1], 8);
  TAP_EXPECT_EQ(value, 5);
  fdinfo(r.fd, info, sizeof(info));
  TAP_EXPECT_TRUE(contains(info, "PollList:\n") && !contains(info, "op="));
  // A blocking pipe takes no non-blocking attempt: its read waits in a worker.
  int fds[2];
  make_pipe(fds);
  char buf[4] = {};
  prep_rw(&r, OP_READ, 2, fds[0], buf, 4, 0);
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  nanosleep_us(10000);
  fdinfo(r.fd, info, sizeof(info));
  TAP_EXPECT_TRUE(!contains(info, "op="));
  sys::write(fds[1], "pipe", 4);
  collect(&r, 1, res);
  TAP_EXPECT_EQ(res[2], 4);
  TAP_EXPECT_TRUE(buf[0] == 'p' && buf[3] == 'e');
  // A non-blocking pipe posts -EAGAIN.
  sys::call(NR_FCNTL, fds[0], 4, 0x800);
  prep_rw(&r, OP_READ, 3, fds[0], buf, 4, 0);
  TAP_EXPECT_EQ(enter(r.fd, 1, 1, GETEVENTS), 1);
  collect(&r, 1, res);
  TAP_EXPECT_EQ(res[3], -11);
  ring_exit(&r);
}

// A signal ends the wait with -EINTR only while the CQ ring is empty.
struct kaction {
  void *handler;
  unsigned long flags;
  void *restorer;
  unsigned long long mask;
};
volatile int signalled;
void on_usr1(int) { signalled = signalled + 1; }

// The child's stage, on a page shared with the parent: 1 before its first
// wait, 2 before its second.
volatile int *wait_stage;

int interrupted_waits(void *) {
  kaction a = {(void *)on_usr1, 0, nullptr, 0};
  if (sys::call(174, 10, (long)&a, 0, 8)) return 10;
  ring r;
  if (ring_init(&r, 4)) return 11;
  *wait_stage = 1;
  if (enter(r.fd, 0, 1, GETEVENTS) != -4) return 12;
  *wait_stage = 2;
  get_sqe(&r, OP_NOP, 1);
  if (enter(r.fd, 1, 0, 0) != 1) return 13;
  if (enter(r.fd, 0, 2, GETEVENTS) != 0) return 14;
  return signalled == 2 ? 0 : 15;
}

// Whether process `pid` sleeps (state S in its stat file).
bool sleeping(long pid) {
  char path[32];
  tap::format(path, sizeof(path), "/proc/%ld/stat", pid);
  return text::stat_state(path) == 'S';
}

// Each signal is sent once the child sleeps in the wait it interrupts: a
// pause alone may end before a busy host has run the child that far, and
// a signal spent early leaves the last wait without one.
void wait_interrupted() {
  long page = sys::call6(NR_MMAP2, 0, 4096, PROT_RW, MAP_SHARED | 0x20 /* MAP_ANONYMOUS */, -1, 0);
  if (!TAP_EXPECT_TRUE((unsigned long)page < 0xfffff000ul)) return;
  wait_stage = (volatile int *)page;
  *wait_stage = 0;
  long pid = sys::fork();
  if (pid == 0) sys::exit(interrupted_waits(nullptr));
  for (int stage = 1; stage <= 2; stage++) {
    while (*wait_stage != stage || !sleeping(pid)) nanosleep_us(10000);
    sys::call(NR_KILL, pid, 10);
  }
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  sys::call(NR_MUNMAP, page, 4096);
}

// Polled rings take only reads and writes of files opened for direct I/O
// with a completion-polling operation; the other opcodes are refused.
void iopoll_refusals() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8, SETUP_IOPOLL), 0)) return;
  int res[17] = {};
  long f = sys::open("/u/polled", sys::O_CREAT | sys::O_RDWR, 0644);
  int fds[2];
  make_pipe(fds);
  kts ts = {1, 0};
  char buf[8];
  prep_rw(&r, OP_READ, 1, (int)f, buf, 8, 0);
  prep_rw(&r, OP_WRITE, 2, fds[1], buf, 8, 0);
  get_sqe(&r, OP_NOP, 3);
  get_sqe(&r, OP_POLL_ADD, 4, fds[0])->op_flags = POLLIN;
  prep_timeout(&r, OP_TIMEOUT, 5, &ts, 0);
  prep_target(&r, OP_ASYNC_CANCEL, 6, 1);
  for (int i = 0; i < 6; i++) TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  TAP_EXPECT_EQ(enter(r.fd, 0, 1, GETEVENTS), 0);  // nothing to reap: returns
  TAP_EXPECT_EQ(cq_ready(&r), 6);
  collect(&r, 6, res);
  TAP_EXPECT_EQ(res[1], -95);
  TAP_EXPECT_EQ(res[2], -95);
  for (int i = 3; i <= 6; i++) TAP_EXPECT_EQ(res[i], -22);
  ring_exit(&r);
}

// ---- timeouts and cancellation ----------------------------------------------------------------------

void timeouts() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int res[17] = {};
  kts long_ts = {5, 0}, short_ts = {0, 10000000};
  // A count timeout completes with 0 after two other completions.
  prep_timeout(&r, OP_TIMEOUT, 1, &long_ts, 2);
  get_sqe(&r, OP_NOP, 2);
  get_sqe(&r, OP_NOP, 3);
  TAP_EXPECT_EQ(enter(r.fd, 3, 3, GETEVENTS), 3);
  collect(&r, 3, res);
  TAP_EXPECT_EQ(res[1], 0);
  // The time passing first gives -ETIME; a wait returns when it fires.
  prep_timeout(&r, OP_TIMEOUT, 4, &short_ts, 2);
  TAP_EXPECT_EQ(enter(r.fd, 1, 4, GETEVENTS), 1);
  collect(&r, 1, res);
  TAP_EXPECT_EQ(res[4], -62);
  // Count timeouts complete by their counts, pure timers behind them.
  prep_timeout(&r, OP_TIMEOUT, 5, &long_ts, 3);
  prep_timeout(&r, OP_TIMEOUT, 6, &long_ts, 1);
  prep_timeout(&r, OP_TIMEOUT, 7, &short_ts, 0);
  TAP_EXPECT_EQ(enter(r.fd, 3, 0, 0), 3);
  u64 order[4] = {};
  collect(&r, 1, res, order);
  TAP_EXPECT_EQ(order[0], 7);  // the timer fires: one completion
  get_sqe(&r, OP_NOP, 8);
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  collect(&r, 2, res, order);  // the NOP and the count of 1 (now 2 completions)
  TAP_EXPECT_TRUE((order[0] == 8 && order[1] == 6) || (order[0] == 6 && order[1] == 8));
  TAP_EXPECT_EQ(res[6], 0);
  // Removing one: 0 for the remover, -ECANCELED for it; -ENOENT the second time.
  prep_target(&r, OP_TIMEOUT_REMOVE, 9, 5);
  prep_target(&r, OP_TIMEOUT_REMOVE, 10, 5);
  TAP_EXPECT_EQ(enter(r.fd, 2, 3, GETEVENTS), 2);
  collect(&r, 3, res);
  TAP_EXPECT_EQ(res[5], -125);
  TAP_EXPECT_EQ(res[9], 0);
  TAP_EXPECT_EQ(res[10], -2);
  // A timeout record with len 2 is refused.
  prep_timeout(&r, OP_TIMEOUT, 11, &long_ts, 0)->len = 2;
  TAP_EXPECT_EQ(enter(r.fd, 1, 1, GETEVENTS), 1);
  collect(&r, 1, res);
  TAP_EXPECT_EQ(res[11], -22);
  ring_exit(&r);
}

void linked_timeouts() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int res[17] = {};
  int efd = make_eventfd();
  u64 value = 0;
  kts ts = {0, 10000000};
  // Nothing to read: the read is cancelled and the timeout posts -ETIME.
  prep_rw(&r, OP_READ, 1, efd, &value, 8, 0)->flags = F_LINK;
  prep_timeout(&r, OP_LINK_TIMEOUT, 2, &ts, 0);
  TAP_EXPECT_EQ(enter(r.fd, 2, 2, GETEVENTS), 2);
  collect(&r, 2, res);
  TAP_EXPECT_EQ(res[1], -125);
  TAP_EXPECT_EQ(res[2], -62);
  // The read succeeds first: the timeout is cancelled.
  u64 add = 3;
  sys::write(efd, &add, 8);
  prep_rw(&r, OP_READ, 3, efd, &value, 8, 0)->flags = F_LINK;
  prep_timeout(&r, OP_LINK_TIMEOUT, 4, &ts, 0);
  TAP_EXPECT_EQ(enter(r.fd, 2, 2, GETEVENTS), 2);
  collect(&r, 2, res);
  TAP_EXPECT_EQ(res[3], 8);
  TAP_EXPECT_EQ(res[4], -125);
  // A blocking pipe read waits in a worker: the timeout interrupts it there,
  // the read ends with -EINTR and the timeout reports the cancel as too late.
  int fds[2];
  make_pipe(fds);
  char pbuf[4];
  kts later = {0, 100000000};
  prep_rw(&r, OP_READ, 7, fds[0], pbuf, 4, 0)->flags = F_LINK;
  prep_timeout(&r, OP_LINK_TIMEOUT, 8, &later, 0);
  TAP_EXPECT_EQ(enter(r.fd, 2, 2, GETEVENTS), 2);
  collect(&r, 2, res);
  TAP_EXPECT_EQ(res[7], -4);
  TAP_EXPECT_EQ(res[8], -114);
  // A linked timeout heading a chain is refused; a count on it too.
  prep_timeout(&r, OP_LINK_TIMEOUT, 5, &ts, 0)->flags = F_LINK;
  get_sqe(&r, OP_NOP, 6);
  TAP_EXPECT_EQ(enter(r.fd, 2, 2, GETEVENTS), 2);
  collect(&r, 2, res);
  TAP_EXPECT_EQ(res[5], -22);
  TAP_EXPECT_EQ(res[6], -125);
  ring_exit(&r);
}

void cancel_worker_items() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int fds[2];
  make_pipe(fds);
  int res[17] = {};
  char a[4], b[4];
  // Both handed to the pool in one batch: the second is still queued when cancelled.
  prep_rw(&r, OP_READ, 1, fds[0], a, 4, 0)->flags = F_ASYNC;
  prep_rw(&r, OP_READ, 2, fds[0], b, 4, 0)->flags = F_ASYNC;
  prep_target(&r, OP_ASYNC_CANCEL, 3, 2);
  prep_target(&r, OP_ASYNC_CANCEL, 4, 99);
  TAP_EXPECT_EQ(enter(r.fd, 4, 0, 0), 4);
  collect(&r, 3, res);
  TAP_EXPECT_EQ(res[2], -125);
  TAP_EXPECT_EQ(res[3], 0);
  TAP_EXPECT_EQ(res[4], -2);
  // The first is running in a worker: it is interrupted. How soon a worker
  // takes it up is the scheduler's affair, so wait until one sleeps in it.
  bool asleep = false;
  for (int i = 0; i < 20000 && !(asleep = worker_asleep_in_request(fds[0])); i++) nanosleep_us(1000);
  TAP_EXPECT_TRUE(asleep);
  prep_target(&r, OP_ASYNC_CANCEL, 5, 1);
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  collect(&r, 2, res);
  TAP_EXPECT_EQ(res[5], -114);
  TAP_EXPECT_EQ(res[1], -4);
  ring_exit(&r);
}

// ---- reads and writes ------------------------------------------------------------------------------

void reads_and_writes() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int res[17] = {};
  long f = sys::open("/u/rw", sys::O_CREAT | sys::O_RDWR, 0644);
  // Three writes to one file run in order in one worker.
  prep_rw(&r, OP_WRITE, 1, (int)f, (void *)"aaaa", 4, 0);
  prep_rw(&r, OP_WRITE, 2, (int)f, (void *)"bbbb", 4, 2);
  prep_rw(&r, OP_WRITE, 3, (int)f, (void *)"cc", 2, 4);
  TAP_EXPECT_EQ(enter(r.fd, 3, 3, GETEVENTS), 3);
  collect(&r, 3, res);
  TAP_EXPECT_EQ(res[1] + res[2] + res[3], 10);
  char buf[16] = {};
  struct { void *base; unsigned long len; } iov[2] = {{buf, 3}, {buf + 3, 8}};
  prep_rw(&r, OP_READV, 4, (int)f, iov, 2, 0);
  TAP_EXPECT_EQ(enter(r.fd, 1, 1, GETEVENTS), 1);
  collect(&r, 1, res);
  TAP_EXPECT_EQ(res[4], 6);
  TAP_EXPECT_TRUE(buf[0] == 'a' && buf[1] == 'a' && buf[2] == 'b' && buf[3] == 'b' && buf[4] == 'c' && buf[5] == 'c');
  // Offset -1 reads at and advances the file position.
  sys::call(NR_LSEEK, f, 1, 0);
  prep_rw(&r, OP_READ, 5, (int)f, buf, 2, ~0ull);
  TAP_EXPECT_EQ(enter(r.fd, 1, 1, GETEVENTS), 1);
  collect(&r, 1, res);
  TAP_EXPECT_EQ(res[5], 2);
  TAP_EXPECT_EQ(buf[0], 'a');
  TAP_EXPECT_EQ(buf[1], 'b');
  TAP_EXPECT_EQ(sys::call(NR_LSEEK, f, 0, 1), 3);
  // Refusals: a per-call flag above 31, a registered buffer that is not
  // there, selection of a buffer group, a descriptor not open for reading.
  prep_rw(&r, OP_READ, 6, (int)f, buf, 2, 0)->op_flags = 0x20;
  prep_rw(&r, OP_READ_FIXED, 7, (int)f, buf, 2, 0);
  prep_rw(&r, OP_READV, 8, (int)f, iov, 2, 0)->flags = F_BUFSEL;
  long wo = sys::open("/u/rw", sys::O_WRONLY);
  prep_rw(&r, OP_READ, 9, (int)wo, buf, 2, 0);
  prep_rw(&r, OP_READ, 10, 555, buf, 2, 0);
  for (int i = 6; i <= 10; i++) TAP_EXPECT_EQ(enter(r.fd, 1, 1, GETEVENTS), 1);
  collect(&r, 5, res);
  TAP_EXPECT_EQ(res[6], -95);
  TAP_EXPECT_EQ(res[7], -14);
  TAP_EXPECT_EQ(res[8], -22);
  TAP_EXPECT_EQ(res[9], -9);
  TAP_EXPECT_EQ(res[10], -9);
  ring_exit(&r);
}

// ---- teardown and cancellation ----------------------------------------------------------------------

void teardown_in_flight() {
  int fds[2];
  make_pipe(fds);
  int efd = make_eventfd();
  {
    ring r;
    if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
    static char buf[8];
    static u64 value;
    kts ts = {10, 0};
    get_sqe(&r, OP_POLL_ADD, 1, fds[0])->op_flags = POLLIN;
    prep_rw(&r, OP_READ, 2, efd, &value, 8, 0);
    prep_timeout(&r, OP_TIMEOUT, 3, &ts, 0);
    prep_rw(&r, OP_READ, 4, fds[0], buf, 4, 0);  // in a worker
    TAP_EXPECT_EQ(enter(r.fd, 4, 0, 0), 4);
    nanosleep_us(20000);
    ring_exit(&r);
  }
  nanosleep_us(50000);
  // Nothing of the torn-down ring consumes what comes now.
  sys::write(fds[1], "mine", 4);
  char back[8] = {};
  TAP_EXPECT_EQ(sys::read(fds[0], back, 8), 4);
  u64 add = 9, got = 0;
  sys::write(efd, &add, 8);
  TAP_EXPECT_EQ(sys::read(efd, &got, 8), 8);
  TAP_EXPECT_EQ(got, 9);
}

int child_submits_and_exits(void *arg) {
  ring *r = (ring *)arg;
  int *fds = (int *)(r + 1);
  static char buf[4];
  prep_rw(r, OP_READ, 1, fds[0], buf, 4, 0);
  if (enter(r->fd, 1, 0, 0) != 1) return 1;
  nanosleep_us(10000);
  return 0;
}

int child_closes(void *arg) {
  ring *r = (ring *)arg;
  sys::close(r->fd);
  return 0;
}

void fork_then_exit() {
  struct {
    ring r;
    int fds[2];
  } s;
  if (!TAP_EXPECT_EQ(ring_init(&s.r, 8), 0)) return;
  make_pipe(s.fds);
  // The child's read waits in a worker on the child's descriptor table: its exit cancels it.
  TAP_EXPECT_EQ(sys::run_child(child_submits_and_exits, &s.r), 0);
  cqe_t c;
  TAP_EXPECT_EQ(wait_cqe(&s.r, &c), 0);
  TAP_EXPECT_EQ(c.user_data, 1);
  TAP_EXPECT_TRUE(c.res == -4 || c.res == -125);
  sys::write(s.fds[1], "abc", 3);
  char back[4] = {};
  TAP_EXPECT_EQ(sys::read(s.fds[0], back, 4), 3);
  // A child closing its copy of the ring leaves the parent's requests alone.
  get_sqe(&s.r, OP_POLL_ADD, 2, s.fds[0])->op_flags = POLLIN;
  TAP_EXPECT_EQ(enter(s.r.fd, 1, 0, 0), 1);
  TAP_EXPECT_EQ(sys::run_child(child_closes, &s.r), 0);
  sys::write(s.fds[1], "z", 1);
  TAP_EXPECT_EQ(wait_cqe(&s.r, &c), 0);
  TAP_EXPECT_EQ(c.user_data, 2);
  TAP_EXPECT_EQ(c.res, 0x41);
  ring_exit(&s.r);
}

int child_polls_and_execs(void *arg) {
  ring *r = (ring *)arg;
  int *fds = (int *)(r + 1);
  get_sqe(r, OP_POLL_ADD, 1, fds[0])->op_flags = POLLIN;
  if (enter(r->fd, 1, 0, 0) != 1) return 1;
  const char *argv[] = {"/t/staticpie", nullptr};
  const char *envp[] = {nullptr};
  sys::execve("/t/staticpie", argv, envp);
  return 2;
}

void exec_cancels() {
  struct {
    ring r;
    int fds[2];
  } s;
  if (!TAP_EXPECT_EQ(ring_init(&s.r, 8), 0)) return;
  make_pipe(s.fds);
  TAP_EXPECT_EQ(sys::run_child(child_polls_and_execs, &s.r), 0);
  cqe_t c;
  TAP_EXPECT_EQ(wait_cqe(&s.r, &c), 0);
  TAP_EXPECT_EQ(c.res, -125);
  ring_exit(&s.r);
}

void fdinfo_lines() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
  int fds[2];
  make_pipe(fds);
  get_sqe(&r, OP_POLL_ADD, 1, fds[0])->op_flags = POLLIN;
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);
  char info[512];
  TAP_EXPECT_GT(fdinfo(r.fd, info, sizeof(info)), 0);
  TAP_EXPECT_TRUE(contains(info, "SqThread:\t-1\nSqThreadCpu:\t-1\nUserFiles:\t0\nUserBufs:\t0\nPollList:\n"
                                 "  op=6, task_works=0\n"));
  char link[64] = {};
  char path[48];
  tap::format(path, sizeof(path), "/proc/self/fd/%d", r.fd);
  sys::call(85, (long)path, (long)link, 63);
  TAP_EXPECT_TRUE(contains(link, "anon_inode:[io_uring]"));
  ring_exit(&r);
}

const tap::test_case cases[] = {
    {"setup_entry_counts", setup_entry_counts},
    {"setup_record_errors", setup_record_errors},
    {"memlock_charge", memlock_charge},
    {"mappings", mappings},
    {"submission_edges", submission_edges},
    {"link_chains", link_chains},
    {"drain_ordering", drain_ordering},
    {"overflow_kept_and_flushed", overflow_kept_and_flushed},
    {"polls", polls},
    {"fast_poll_not_worker", fast_poll_not_worker},
    {"wait_interrupted", wait_interrupted},
    {"iopoll_refusals", iopoll_refusals},
    {"timeouts", timeouts},
    {"linked_timeouts", linked_timeouts},
    {"cancel_worker_items", cancel_worker_items},
    {"reads_and_writes", reads_and_writes},
    {"teardown_in_flight", teardown_in_flight},
    {"fork_then_exit", fork_then_exit},
    {"exec_cancels", exec_cancels},
    {"fdinfo_lines", fdinfo_lines},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::mount_fresh("proc", "/proc", 0555);
  sys::mount_fresh("tmpfs", "/u", 0755);
  tap::run("uring", cases, sizeof(cases) / sizeof(cases[0]));
}
