// Secure computing from user space: strict mode, the privilege rule for
// filters, the precedence of results across a chain, the error cap, trace
// and notify results with nobody to take them, inheritance at fork, bad
// attach arguments, the notification file's handshake and the sysctls.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long {
  NR_GETPPID = 64, NR_GETUID32 = 199, NR_SETRESUID32 = 208, NR_IOCTL = 54, NR_POLL = 168,
  NR_SCHED_SETSCHEDULER = 156, NR_SECCOMP = 354, NR_LSEEK = 19, NR_SCHED_YIELD = 158,
};
constexpr long PR_SET_NO_NEW_PRIVS = 38, PR_GET_SECCOMP = 21, PR_SET_SECCOMP = 22;
// The action sits in the upper 16 bits and the data in the lower 16, so RET_ERRNO | 7 means "fail
// with error 7". Read as signed numbers, a lower action takes precedence: 0x80000000 is negative
// and comes first, then 0, 0x30000, 0x50000 and so on up to RET_ALLOW.
constexpr unsigned RET_KILL_PROCESS = 0x80000000u, RET_KILL_THREAD = 0, RET_TRAP = 0x30000u, RET_ERRNO = 0x50000u,
                   RET_USER_NOTIF = 0x7fc00000u, RET_TRACE = 0x7ff00000u, RET_LOG = 0x7ffc0000u,
                   RET_ALLOW = 0x7fff0000u;
// Bits 16 and up hold the argument's size: 0x50 is 80 bytes for notice, 0x18 is 24 for reply, 0x08
// is the bare 64-bit id. A changed structure needs a changed number.
constexpr unsigned long NOTIF_RECV = 0xc0502100u, NOTIF_SEND = 0xc0182101u, NOTIF_ID_VALID = 0x40082102u;
constexpr int SIGKILL = 9, SIGSYS = 31;

// jt and jf count the instructions to skip, starting from the one after the jump; 0 goes on with
// the next.
struct insn {
  uint16_t code;
  uint8_t jt, jf;
  uint32_t k;
};
struct prog_desc {
  uint16_t len;
  const insn *filter;
};
// What a filter loads from, by byte offset: nr is at 0, and the last valid 32-bit load is at 60.
struct record {
  int32_t nr;
  uint32_t arch;
  uint64_t ip;
  uint64_t args[6];
};
struct notice {
  uint64_t id;
  uint32_t pid, flags;
  record data;
};
struct reply {
  uint64_t id;
  int64_t val;
  int32_t error;
  uint32_t flags;
};
// These sizes are part of the kernel interface; bad_attach_arguments compares them with the ones
// the kernel reports.
static_assert(sizeof(record) == 64 && sizeof(notice) == 80 && sizeof(reply) == 24);

// The result is the raw one: a negative error or 0, but with flag 0x8 the listener's descriptor
// and with flag 0x1 possibly the id of a thread that stands in the way.
long attach(const insn *p, uint16_t n, unsigned flags = 0) {
  prog_desc d = {n, p};
  return sys::call(NR_SECCOMP, 1, flags, (long)&d);
}
// "nr == call ? result : allow".
long attach_on(long call, unsigned result, unsigned flags = 0) {
  // For call 64 (getppid), a loaded 64 falls through to the third instruction and gives the
  // result; a loaded 199 skips one and reaches allow. Filters on different calls therefore stack
  // without disturbing each other.
  const insn p[] = {{0x20, 0, 0, 0}, {0x15, 0, 1, (uint32_t)call}, {0x06, 0, 0, result}, {0x06, 0, 0, RET_ALLOW}};
  return attach(p, 4, flags);
}
long no_new_privs() { return sys::prctl(PR_SET_NO_NEW_PRIVS, 1); }

// The low seven bits of a wait status hold the signal; the mask drops the core-dump bit above
// them. A negative status is an error, not a death by signal.
bool killed_by(int status, int sig) { return status >= 0 && (status & 0x7f) == sig; }
// A status of 0x2a00 gives 42. Death by signal gives -1, which no exit code can equal.
int exit_code(int status) { return (status & 0x7f) ? -1 : (status >> 8) & 0xff; }

// ---- strict mode ----------------------------------------------------------------------------------

int strict_then_getpid(void *) {
  if (sys::prctl(PR_SET_SECCOMP, 1)) return 1;
  // read, write and exit run; the first other call kills the task.
  if (sys::read(-1, nullptr, 0) != -9 || sys::write(-1, nullptr, 0) != -9) sys::call(sys::NR_EXIT, 2);
  // Reaching the exit with 3 would mean that getpid was let through; the status would then carry
  // no signal and the SIGKILL check fails.
  sys::call(sys::NR_GETPID);
  sys::call(sys::NR_EXIT, 3);
  return 4;
}
int strict_then_exit(void *) {
  // Enters strict mode through the seccomp call, where strict_then_getpid uses prctl, so both
  // entries are covered.
  if (sys::call(NR_SECCOMP, 0, 0, 0)) return 1;
  sys::write(1, "", 0);
  sys::call(sys::NR_EXIT, 5);
  return 6;
}
// Strict mode takes no flags. The negated error becomes the exit code, so -22 is seen as 22.
int strict_with_flags(void *) { return (int)-sys::call(NR_SECCOMP, 0, 1, 0); }

void strict_mode_allows_four_calls() {
  TAP_EXPECT_TRUE(killed_by(sys::run_child(strict_then_getpid, nullptr), SIGKILL));
  TAP_EXPECT_EQ(exit_code(sys::run_child(strict_then_exit, nullptr)), 5);
  TAP_EXPECT_EQ(exit_code(sys::run_child(strict_with_flags, nullptr)), 22);
}

// ---- the privilege rule ----------------------------------------------------------------------------

int attach_as_nobody(void *) {
  // Root has to be given up first: with its capabilities the attach below would succeed without
  // no_new_privs. The same attach is then tried before and after setting the flag, so the flag
  // alone makes the difference.
  if (sys::call(NR_SETRESUID32, 65534, 65534, 65534)) return 1;
  if (attach_on(NR_GETPPID, RET_ERRNO | 1) != -13) return 2;
  if (no_new_privs()) return 3;
  if (attach_on(NR_GETPPID, RET_ERRNO | 1) != 0) return 4;
  return sys::call(NR_GETPPID) == -1 ? 0 : 5;
}
int attach_as_root_without_nnp(void *) { return attach_on(NR_GETPPID, RET_ERRNO | 1) == 0 ? 0 : 1; }

// Each attempt has its own child, because neither no_new_privs nor an attached filter can be
// undone in a process.
void filters_need_nnp_or_capability() {
  TAP_EXPECT_EQ(sys::run_child(attach_as_nobody, nullptr), 0);
  TAP_EXPECT_EQ(sys::run_child(attach_as_root_without_nnp, nullptr), 0);
}

// ---- results -----------------------------------------------------------------------------------------

struct chain_case {
  unsigned rets[3];  // oldest first, all on getppid
  // The count is needed because RET_KILL_THREAD is 0, the same as an unfilled slot of rets.
  int n;
  // 200 here stands for a call that ran; the field is not looked at when signal is set.
  long result;       // what getppid returns, or
  int signal;        // the signal that ends the process
};

int run_chain(void *arg) {
  auto *c = (const chain_case *)arg;
  if (no_new_privs()) return 201;
  // A killing filter already in place does not stop the next attach, since it matches getppid and
  // nothing else.
  for (int i = 0; i < c->n; i++)
    if (attach_on(NR_GETPPID, c->rets[i])) return 202;
  long r = sys::call(NR_GETPPID);
  // Exit codes hold 8 bits: the capped error has a code of its own.
  return r == -4095 ? 250 : r < 0 ? (int)-r : 200;
}

// Each row runs in a child of its own, so its chain starts without the filters of the rows before.
// For the cap, RET_ERRNO | 5000 must come back as -4095, which run_chain reports as 250.
void precedence_and_errno_cap() {
  const chain_case cases[] = {
      {{RET_ERRNO | 7, RET_ERRNO | 5}, 2, -5, 0},              // ties keep the newer filter
      {{RET_ERRNO | 5, RET_ERRNO | 7}, 2, -7, 0},
      {{RET_LOG, RET_ERRNO | 9, RET_ALLOW}, 3, -9, 0},        // errno beats log and allow
      {{RET_ERRNO | 5000}, 1, -4095, 0},                      // the data is capped
      {{RET_ERRNO | 0xffff}, 1, -4095, 0},
      {{RET_TRACE | 3}, 1, -38, 0},                           // no tracer asked for the stop
      {{RET_USER_NOTIF}, 1, -38, 0},                          // no listener
      {{RET_ERRNO | 4, RET_TRAP | 1}, 2, 0, SIGSYS},          // trap beats errno
      {{RET_ERRNO | 4, RET_TRAP, RET_KILL_PROCESS}, 3, 0, SIGSYS},
      {{RET_KILL_PROCESS, RET_ALLOW, RET_ERRNO | 1}, 3, 0, SIGSYS},  // kill beats everything
      {{RET_KILL_THREAD}, 1, 0, SIGSYS},                      // the last thread
      {{RET_LOG}, 1, 200, 0},                                  // the call runs
  };
  for (const auto &c : cases) {
    int status = sys::run_child(run_chain, (void *)&c);
    if (c.signal) {
      TAP_EXPECT_TRUE(killed_by(status, c.signal));
    } else {
      // Translates the expected result the way run_chain does: 200 stays, -4095 becomes 250, and
      // an error such as -7 becomes 7.
      TAP_EXPECT_EQ(exit_code(status), c.result == 200 ? 200 : c.result == -4095 ? 250 : -c.result);
    }
  }
}

// ---- inheritance -------------------------------------------------------------------------------------

int grandchild(void *) {
  char buf[2048] = {};
  long fd = sys::open("/proc/self/status", sys::O_RDONLY);
  long n = fd < 0 ? -1 : sys::read((int)fd, buf, sizeof(buf) - 1);
  if (n <= 0) return 100;
  char line[64];
  // Mode 2 is filter mode, and the count of 2 matches the two filters that filters_kept_at_fork
  // attached before the fork.
  text::line_with(buf, "Seccomp:", line, sizeof(line));
  if (sys::strcmp(line, "Seccomp:\t2")) return 101;
  text::line_with(buf, "Seccomp_filters:", line, sizeof(line));
  if (sys::strcmp(line, "Seccomp_filters:\t2")) return 102;
  long r = sys::call(NR_GETPPID);
  return r < 0 ? (int)-r : 103;
}

void filters_kept_at_fork() {
  TAP_EXPECT_EQ(no_new_privs(), 0);
  // Holds only in a process that has attached nothing before, as a filter cannot be removed again.
  TAP_EXPECT_EQ(sys::prctl(PR_GET_SECCOMP), 0);
  TAP_EXPECT_EQ(attach_on(NR_GETPPID, RET_ERRNO | 9), 0);
  TAP_EXPECT_EQ(attach_on(NR_GETUID32, RET_ERRNO | 3), 0);
  TAP_EXPECT_EQ(sys::prctl(PR_GET_SECCOMP), 2);
  TAP_EXPECT_EQ(exit_code(sys::run_child(grandchild, nullptr)), 9);
  // Strict mode cannot follow filter mode.
  TAP_EXPECT_EQ(sys::call(NR_SECCOMP, 0, 0, 0), -22);
}

// ---- arguments ---------------------------------------------------------------------------------------

void bad_attach_arguments() {
  // With the flag set, the privilege rule cannot be the reason for the refusals below.
  TAP_EXPECT_EQ(no_new_privs(), 0);
  // Each program breaks one rule: a 16-bit load where only 32-bit ones are accepted, an offset
  // that is no multiple of 4, an offset just past the 64-byte record, and an end without a return.
  const insn half[] = {{0x28, 0, 0, 0}, {0x06, 0, 0, RET_ALLOW}};
  const insn unaligned[] = {{0x20, 0, 0, 2}, {0x06, 0, 0, RET_ALLOW}};
  const insn beyond[] = {{0x20, 0, 0, 64}, {0x06, 0, 0, RET_ALLOW}};
  const insn no_ret[] = {{0x20, 0, 0, 0}};
  const insn ok[] = {{0x06, 0, 0, RET_ALLOW}};
  const struct {
    const insn *p;
    long len;
    unsigned flags;
    long expect;
  } cases[] = {
      {ok, 1, 0x20, -22}, {ok, 1, 0x9, -22}, {ok, 0, 0, -22}, {ok, 4097, 0, -22},
      {half, 2, 0, -22},  {unaligned, 2, 0, -22}, {beyond, 2, 0, -22}, {no_ret, 1, 0, -22},
      {(const insn *)8, 1, 0, -14},
  };
  for (const auto &c : cases) TAP_EXPECT_EQ(attach(c.p, (uint16_t)c.len, c.flags), c.expect);
  // Here the descriptor itself is at a bad address; in the table's last row the descriptor is
  // readable and its filter pointer is bad.
  TAP_EXPECT_EQ(sys::call(NR_SECCOMP, 1, 0, 8), -14);
  TAP_EXPECT_EQ(sys::call(NR_SECCOMP, 4, 0, 0), -22);
  TAP_EXPECT_EQ(sys::prctl(PR_SET_SECCOMP, 3), -22);
  // Nothing was attached.
  TAP_EXPECT_EQ(sys::prctl(PR_GET_SECCOMP), 0);

  const unsigned actions[] = {RET_KILL_PROCESS, RET_KILL_THREAD, RET_TRAP, RET_ERRNO,
                              RET_USER_NOTIF, RET_TRACE, RET_LOG, RET_ALLOW};
  for (unsigned a : actions) TAP_EXPECT_EQ(sys::call(NR_SECCOMP, 2, 0, (long)&a), 0);
  // A query takes a bare action: RET_ERRNO | 1 carries data and is refused, though a filter may
  // return it.
  const unsigned unknown[] = {0x00010000u, RET_ERRNO | 1, 0x7ff80000u};
  for (unsigned a : unknown) TAP_EXPECT_EQ(sys::call(NR_SECCOMP, 2, 0, (long)&a), -95);
  uint16_t sizes[3] = {};
  TAP_EXPECT_EQ(sys::call(NR_SECCOMP, 3, 0, (long)sizes), 0);
  TAP_EXPECT_EQ(sizes[0], 80);
  TAP_EXPECT_EQ(sizes[1], 24);
  TAP_EXPECT_EQ(sizes[2], 64);
  TAP_EXPECT_EQ(sys::call(NR_SECCOMP, 3, 1, (long)sizes), -22);
}

// ---- the notification file ------------------------------------------------------------------------------

// The supervisor's descriptor: callers close their copy, so that closing
// the supervisor's releases the file.
long listener_fd = -1;

// Turns the outcome into an exit code: 77 when the call really ran and gave root's uid 0, the
// negated error on failure, otherwise the value the supervisor supplied. The copy must be closed
// before the call, which blocks until it is answered.
int notified_call(void *) {
  if (listener_fd >= 0) sys::close((int)listener_fd);
  long r = sys::call(NR_GETUID32);
  return r == 0 ? 77 : r < 0 ? (int)-r : (int)r;
}

long ioctl(long fd, unsigned long req, void *arg) { return sys::call(NR_IOCTL, fd, (long)req, (long)arg); }
// The kernel refuses a buffer with leftover bytes, so a notice used before is cleared for each
// receive.
long receive(long fd, notice *n) {
  memset(n, 0, sizeof(*n));
  return ioctl(fd, NOTIF_RECV, n);
}
long send(long fd, uint64_t id, long val, int error, unsigned flags) {
  reply r = {id, val, error, flags};
  return ioctl(fd, NOTIF_SEND, &r);
}
long set_fifo(bool on) {
  int prio = on ? 1 : 0;
  return sys::call(NR_SCHED_SETSCHEDULER, 0, on ? 1 : 0, (long)&prio);
}
struct pollfd {
  int fd;
  short events, revents;
};

void notification_handshake() {
  TAP_EXPECT_EQ(no_new_privs(), 0);
  long fd = attach_on(NR_GETUID32, RET_USER_NOTIF, 0x8);
  TAP_EXPECT_GE(fd, 3);
  // Set before the forks, so that each child inherits the number and can close its copy.
  listener_fd = fd;
  // One listener per chain.
  TAP_EXPECT_EQ(attach_on(NR_GETUID32, RET_USER_NOTIF, 0x8), -16);

  notice n;
  memset(&n, 0, sizeof(n));
  // No caller exists yet, so a receive that accepted this buffer would have nothing to return.
  n.flags = 1;
  TAP_EXPECT_EQ(ioctl(fd, NOTIF_RECV, &n), -22);  // the buffer must be zeroed

  // A reply: the supervisor runs first-in-first-out so that the caller
  // cannot take its answer between the two sends.
  long pid = sys::fork();
  if (pid == 0) sys::exit(notified_call(nullptr));
  pollfd p = {(int)fd, 1, 0};
  // Waits without a time limit until the child's getuid32 is held; the receive then has a notice
  // to take.
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, -1), 1);
  TAP_EXPECT_EQ(p.revents, 1);
  TAP_EXPECT_EQ(receive(fd, &n), 0);
  TAP_EXPECT_EQ(n.data.nr, NR_GETUID32);
  TAP_EXPECT_EQ(n.data.arch, 0x40000003u);
  TAP_EXPECT_EQ(n.pid, pid);
  uint64_t id = n.id;
  TAP_EXPECT_EQ(ioctl(fd, NOTIF_ID_VALID, &id), 0);
  p.revents = 0;
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, 0), 0);  // nothing new to read
  // These three refusals must leave the call waiting, or the real answer of 42 further down would
  // find nobody.
  TAP_EXPECT_EQ(send(fd, id, 1, 0, 2), -22);
  TAP_EXPECT_EQ(send(fd, id, 1, 0, 1), -22);          // continue carries no result
  TAP_EXPECT_EQ(send(fd, id + 1, 42, 0, 0), -2);
  TAP_EXPECT_EQ(set_fifo(true), 0);
  TAP_EXPECT_EQ(send(fd, id, 42, 0, 0), 0);
  TAP_EXPECT_EQ(send(fd, id, 43, 0, 0), -115);        // already answered
  TAP_EXPECT_EQ(set_fifo(false), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(exit_code(status), 42);
  // The id dies with the answered call, so the check that passed above now finds nothing.
  TAP_EXPECT_EQ(ioctl(fd, NOTIF_ID_VALID, &id), -2);

  // An error reply, then a reply that lets the call run.
  const struct {
    int error;
    unsigned flags;
    int code;
  } replies[] = {{-13, 0, 13}, {0, 1, 77}};
  // The same listener serves one new child per row. In the second row the call itself runs and
  // returns 0, which notified_call reports as 77.
  for (const auto &r : replies) {
    pid = sys::fork();
    if (pid == 0) sys::exit(notified_call(nullptr));
    TAP_EXPECT_EQ(receive(fd, &n), 0);
    TAP_EXPECT_EQ(send(fd, n.id, 0, r.error, r.flags), 0);
    TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
    TAP_EXPECT_EQ(exit_code(status), r.code);
  }

  // Closing the file answers the waiting call with -38, and later ones too.
  pid = sys::fork();
  if (pid == 0) sys::exit(notified_call(nullptr));
  // Once the notice is here, the child has closed its copy and is blocked, so the close below
  // drops the last reference.
  TAP_EXPECT_EQ(receive(fd, &n), 0);
  TAP_EXPECT_EQ(sys::close((int)fd), 0);
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(exit_code(status), 38);
  // The number is free for reuse, so the next child must not close it. The filter itself stays
  // attached.
  listener_fd = -1;
  TAP_EXPECT_EQ(exit_code(sys::run_child(notified_call, nullptr)), 38);
}

// A descriptor the supervisor puts into the waiting caller, which gets its
// number as the call's result and checks that it is open.
int caller_with_new_fd(void *) {
  if (listener_fd >= 0) sys::close((int)listener_fd);
  long fd = sys::call(NR_GETUID32);
  if (fd < 0) return 62;
  // Seeking to 0 gives 0 on an open file, so 60 means the descriptor works, 61 that it does not,
  // and 62 that the call failed.
  return sys::call(NR_LSEEK, fd, 0, 0) == 0 ? 60 : 61;
}

// Builds the request number for a chosen structure size, so one request can be sent at several
// lengths: 24 gives 0x40182103 and 32 gives 0x40202103.
unsigned long addfd_request(unsigned size) { return 0x40000000u | (size << 16) | 0x2103u; }

void notification_adds_descriptor() {
  TAP_EXPECT_EQ(no_new_privs(), 0);
  long fd = attach_on(NR_GETUID32, RET_USER_NOTIF, 0x8);
  TAP_EXPECT_GE(fd, 3);
  listener_fd = fd;
  long pid = sys::fork();
  if (pid == 0) sys::exit(caller_with_new_fd(nullptr));
  notice n;
  TAP_EXPECT_EQ(receive(fd, &n), 0);
  // Opened after the fork: the caller has no copy of its own.
  long src = sys::open("/proc/version", sys::O_RDONLY);
  TAP_EXPECT_GE(src, 0);
  // The fields up to target_fd_flags fill 24 bytes; tail extends the structure to 32, to see how
  // bytes beyond the 24 are treated.
  struct addfd {
    uint64_t id;
    uint32_t flags, source_fd, target_fd, target_fd_flags;
    uint64_t tail;
  };
  const struct {
    addfd a;
    unsigned size;
    long expect;
  } bad[] = {
      {{n.id, 0, (uint32_t)src, 0, 0, 0}, 16, -22},      // too short
      {{n.id, 2, (uint32_t)src, 0, 0, 0}, 24, -22},      // unknown flag
      {{n.id, 0, (uint32_t)src, 0, 1, 0}, 24, -22},      // descriptor flags other than close-on-exec
      {{n.id, 0, (uint32_t)src, 9, 0, 0}, 24, -22},      // a number without the flag to use it
      {{n.id, 0, (uint32_t)src, 0, 0, 1}, 32, -7},       // a non-zero tail
      {{n.id, 0, 999, 0, 0, 0}, 24, -9},
      {{n.id + 1, 0, (uint32_t)src, 0, 0, 0}, 24, -2},
  };
  // The caller stays blocked through all these refusals, so its id remains valid for the request
  // that succeeds.
  for (const auto &b : bad) {
    addfd a = b.a;
    TAP_EXPECT_EQ(ioctl(fd, addfd_request(b.size), &a), b.expect);
  }
  addfd a = {n.id, 0, (uint32_t)src, 0, 0, 0};
  // The number returned belongs to the caller's descriptor table, not to this process. It is
  // passed on as the result of getuid32, which is how the caller learns it.
  long got = ioctl(fd, addfd_request(32), &a);  // a zero tail is fine
  TAP_EXPECT_GE(got, 0);
  TAP_EXPECT_EQ(send(fd, n.id, got, 0, 0), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(exit_code(status), 60);
}

// ---- threads ---------------------------------------------------------------------------------------

struct thread_state {
  volatile int phase;  // 0 starting, 1 own filter attached, 2 go, 3 done
  bool own_filter;
  long result;
  char stack[8192] __attribute__((aligned(16)));
};

int thread_body(void *arg) {
  auto *t = (thread_state *)arg;
  // Attached before phase 1 is announced, so start_thread returns only once the filter is in
  // place.
  if (t->own_filter) attach_on(NR_GETUID32, RET_ERRNO | 1);
  t->phase = 1;
  while (t->phase != 2) sys::call(NR_SCHED_YIELD);
  t->result = sys::call(t->own_filter ? NR_GETUID32 : NR_GETPPID);
  t->phase = 3;
  for (;;) sys::call(sys::NR_EXIT, 0);
}

// The fields are filled in before the thread exists, as it reads them at once. The stack grows
// down, hence the pointer to its end. If the spawn fails there is no wait, and the caller gets the
// result.
long start_thread(thread_state *t, bool own_filter) {
  t->phase = 0;
  t->own_filter = own_filter;
  t->result = 0;
  long tid = thread_spawn(0x100 | 0x200 | 0x400 | 0x800 | 0x10000, t->stack + sizeof(t->stack), thread_body, t);
  while (tid > 0 && t->phase != 1) sys::call(NR_SCHED_YIELD);
  return tid;
}
// At phase 3 the result is ready, but the thread may still be running on its stack; that is why
// the callers keep the state in static storage.
void finish_thread(thread_state *t) {
  t->phase = 2;
  while (t->phase != 3) sys::call(NR_SCHED_YIELD);
}

int tsync_refused(void *) {
  static thread_state t;
  if (no_new_privs()) return 1;
  // The thread inherits this filter and then adds its own, so its chain is longer than the
  // caller's.
  if (attach_on(NR_LSEEK, RET_ERRNO | 2)) return 2;
  long tid = start_thread(&t, true);
  if (tid <= 0) return 3;
  // The thread added a filter the caller's chain lacks, which handing it
  // the caller's chain would drop: the attach names the thread, or gives
  // -3 when asked to.
  if (attach_on(NR_GETPPID, RET_ERRNO | 21, 0x1) != tid) return 4;
  if (attach_on(NR_GETPPID, RET_ERRNO | 21, 0x11) != -3) return 5;
  // With the refused filter in force this would give -21.
  if (sys::call(NR_GETPPID) < 0) return 6;  // nothing attached
  finish_thread(&t);
  return t.result == -1 ? 0 : 7;  // the thread's own filter holds
}

int tsync_applied(void *) {
  static thread_state t;
  if (no_new_privs()) return 1;
  if (start_thread(&t, false) <= 0) return 2;
  // The thread is already running without a filter; flag 0x1 has to extend the new one to it, so
  // its later getppid gives -21.
  if (attach_on(NR_GETPPID, RET_ERRNO | 21, 0x1) != 0) return 3;
  finish_thread(&t);
  return t.result == -21 ? 0 : 4;
}

void thread_synchronisation() {
  TAP_EXPECT_EQ(sys::run_child(tsync_applied, nullptr), 0);
  TAP_EXPECT_EQ(sys::run_child(tsync_refused, nullptr), 0);
}

// ---- sysctls -------------------------------------------------------------------------------------------

long write_text(const char *path, const char *value) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return fd;
  long n = sys::write((int)fd, value, sys::strlen(value));
  sys::close((int)fd);
  return n;
}
// One byte is kept for the terminator. A failed read leaves an empty string; a failed open leaves
// buf as it was.
long read_text(const char *path, char *buf, size_t size) {
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long n = sys::read((int)fd, buf, size - 1);
  sys::close((int)fd);
  buf[n > 0 ? n : 0] = 0;
  return n;
}

void sysctl_files() {
  const char *avail = "/proc/sys/kernel/seccomp/actions_avail";
  const char *logged = "/proc/sys/kernel/seccomp/actions_logged";
  char buf[128];
  TAP_EXPECT_GT(read_text(avail, buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "kill_process kill_thread trap errno user_notif trace log allow\n"), 0);
  TAP_EXPECT_GT(read_text(logged, buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "kill_process kill_thread trap errno user_notif trace log\n"), 0);
  // Written in one order and read back in the kernel's own, so the text differs from what was
  // written. The 11 counts the newline.
  TAP_EXPECT_EQ(write_text(logged, "errno trap\n"), 11);
  read_text(logged, buf, sizeof(buf));
  TAP_EXPECT_EQ(sys::strcmp(buf, "trap errno\n"), 0);
  TAP_EXPECT_EQ(write_text(logged, "allow"), -22);
  // One unknown name rejects the whole write: trap is valid, yet the list read back is unchanged.
  TAP_EXPECT_EQ(write_text(logged, "trap nothing"), -22);
  read_text(logged, buf, sizeof(buf));
  TAP_EXPECT_EQ(sys::strcmp(buf, "trap errno\n"), 0);
  // The setting is system-wide and outlives the test, so the list found at the start is put back.
  TAP_EXPECT_GT(write_text(logged, "kill_process kill_thread trap errno user_notif trace log"), 0);
}

const tap::test_case cases[] = {
    {"strict_mode_allows_four_calls", strict_mode_allows_four_calls},
    {"filters_need_nnp_or_capability", filters_need_nnp_or_capability},
    {"precedence_and_errno_cap", precedence_and_errno_cap},
    {"filters_kept_at_fork", filters_kept_at_fork},
    {"bad_attach_arguments", bad_attach_arguments},
    {"notification_handshake", notification_handshake},
    {"notification_adds_descriptor", notification_adds_descriptor},
    {"thread_synchronisation", thread_synchronisation},
    {"sysctl_files", sysctl_files},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  // The tests read /proc/self/status, /proc/version and the sysctl files. The directory may exist
  // already, so the result of making it is ignored; a failed mount is reported and the tests still
  // run.
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  tap::run("seccomp", cases, sizeof(cases) / sizeof(cases[0]));
}
