// Hardware breakpoints from user space: breakpoint events counting and
// sampling writes to a variable and executions of a function, the request
// checks of the event-open call, the fifth breakpoint refused, kernel
// addresses, modification through the event file, a tracer setting DR0
// and DR7 of its child and catching the SIGTRAP, and exec dropping them.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long {
  NR_PERF_EVENT_OPEN = 336, NR_IOCTL = 54, NR_MMAP2 = 192, NR_MUNMAP = 91, NR_SETRESUID32 = 208, NR_PTRACE = 26,
  NR_KILL = 37,
};

struct attr_rec {
  unsigned type, size;
  unsigned long long config, sample_interval, sample_kinds, read_layout, flags;
  unsigned wakeup, bp_kind;
  unsigned long long bp_addr, bp_len, branch_filter, user_regs;
  unsigned user_stack;
  int clock_id;
  unsigned long long intr_regs;
  unsigned aux_wakeup;
  unsigned short max_stack, reserved1;
  unsigned aux_sample, reserved2;
};
static_assert(sizeof(attr_rec) == 120);

enum : unsigned long long { F_DISABLED = 1, F_SKIP_KERNEL = 1 << 5 };
enum : unsigned long long { S_IP = 1, S_ADDR = 8 };
enum : unsigned { BP_R = 1, BP_W = 2, BP_RW = 3, BP_X = 4 };
enum : unsigned long { C_ENABLE = 0x2400, C_DISABLE = 0x2401, C_RESET = 0x2403, C_MODIFY = 0x4004240b };

struct header {
  unsigned type;
  unsigned short misc, size;
};

volatile int watched[4];

attr_rec bp_attr(unsigned long addr, unsigned long long len, unsigned kind, unsigned long long period = 0,
                 unsigned long long flags = F_SKIP_KERNEL) {
  attr_rec a = {};
  a.type = 5;
  a.size = sizeof(a);
  a.bp_addr = addr;
  a.bp_len = len;
  a.bp_kind = kind;
  a.sample_interval = period;
  a.sample_kinds = period ? (S_IP | S_ADDR) : 0;
  a.flags = flags;
  return a;
}

long open_event(const attr_rec *a) { return sys::call(NR_PERF_EVENT_OPEN, (long)a, 0, -1, -1, 0); }
long ioctl(long fd, unsigned long cmd, long arg = 0) { return sys::call(NR_IOCTL, fd, (long)cmd, arg); }
long long count_of(long fd) {
  long long v = -1;
  return sys::read((int)fd, &v, 8) == 8 ? v : -1;
}

__attribute__((noinline)) void write_watched(int n, int slot) {
  for (int i = 0; i < n; i++) watched[slot] = i;
}
__attribute__((noinline)) int target_fn(int x) {
  __asm__ __volatile__("" ::: "memory");
  return x + 1;
}
__attribute__((noinline)) void after_target() {}

struct sample {
  unsigned long long ip, addr;
  unsigned short misc;
};

// The samples of a 1+1-page ring, at most max.
int read_samples(long base, sample *out, int max) {
  struct user_page {
    unsigned char head[1024];
    unsigned long long write_pos, read_pos, data_offset, data_size;
  } *up = (user_page *)base;
  unsigned long long head = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE);
  const unsigned char *data = (const unsigned char *)(base + 4096);
  int n = 0;
  for (unsigned long long pos = 0; pos < head && n < max;) {
    const header *h = (const header *)(data + (pos & 4095));
    if (h->size < 8) break;
    if (h->type == 9 && h->size == 24) {
      __builtin_memcpy(&out[n].ip, data + ((pos + 8) & 4095), 8);
      __builtin_memcpy(&out[n].addr, data + ((pos + 16) & 4095), 8);
      out[n].misc = h->misc;
      n++;
    }
    pos += h->size;
  }
  return n;
}

// A write breakpoint counts each write and samples it with the watched
// address, user mode and an IP in the writing function; reads and the
// neighbour are not seen.
void data_write_samples() {
  // Counting only, on another word (a second register on the same one is
  // not reported by the emulated processor).
  attr_rec c = bp_attr((unsigned long)&watched[3], 4, BP_W);
  long cfd = open_event(&c);
  TAP_EXPECT_GE(cfd, 0);
  attr_rec a = bp_attr((unsigned long)&watched[1], 4, BP_W, 1);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  long base = sys::call6(NR_MMAP2, 0, 2 * 4096, 3, 1, fd, 0);
  TAP_EXPECT_TRUE((unsigned long)base < 0xfffff000ul);
  write_watched(5, 1);
  write_watched(3, 0);
  write_watched(5, 3);
  int r = watched[1];
  (void)r;
  TAP_EXPECT_EQ(count_of(cfd), 5);
  TAP_EXPECT_EQ(count_of(fd), 5);
  sample s[8];
  TAP_EXPECT_EQ(read_samples(base, s, 8), 5);
  for (int i = 0; i < 5; i++) {
    TAP_EXPECT_EQ(s[i].addr, (unsigned long)&watched[1]);
    TAP_EXPECT_EQ(s[i].misc & 7, 2);
    TAP_EXPECT_TRUE(s[i].ip > (unsigned long)&write_watched && s[i].ip < (unsigned long)&write_watched + 64);
  }
  // Disabled: nothing counted; a read-or-write breakpoint sees reads too.
  ioctl(cfd, C_DISABLE);
  write_watched(2, 3);
  TAP_EXPECT_EQ(count_of(cfd), 5);
  sys::call(NR_MUNMAP, base, 2 * 4096);
  sys::close((int)fd);
  sys::close((int)cfd);
  attr_rec rw = bp_attr((unsigned long)&watched[2], 4, BP_RW);
  fd = open_event(&rw);
  TAP_EXPECT_GE(fd, 0);
  int v = watched[2];
  watched[2] = v + 1;
  TAP_EXPECT_EQ(count_of(fd), 2);
  sys::close((int)fd);
}

// An instruction breakpoint reports each execution at the function's
// address and lets it run on (the resume flag): the loop ends.
void execute_samples() {
  attr_rec a = bp_attr((unsigned long)&target_fn, 4, BP_X, 1);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  long base = sys::call6(NR_MMAP2, 0, 2 * 4096, 3, 1, fd, 0);
  int x = 0;
  for (int i = 0; i < 4; i++) x = target_fn(x);
  TAP_EXPECT_EQ(x, 4);
  after_target();
  TAP_EXPECT_EQ(count_of(fd), 4);
  sample s[8];
  TAP_EXPECT_EQ(read_samples(base, s, 8), 4);
  for (int i = 0; i < 4; i++) TAP_EXPECT_EQ(s[i].ip, (unsigned long)&target_fn);
  sys::call(NR_MUNMAP, base, 2 * 4096);
  sys::close((int)fd);
}

// Lengths, alignment and kinds the event-open call refuses.
void request_checks() {
  struct {
    unsigned long addr;
    unsigned long long len;
    unsigned kind;
    long expect;
  } rows[] = {
      {(unsigned long)&watched[0], 1, BP_W, 0},
      {(unsigned long)&watched[0] + 2, 2, BP_W, 0},
      {(unsigned long)&watched[0] + 1, 2, BP_W, -22},
      {(unsigned long)&watched[0] + 2, 4, BP_RW, -22},
      {(unsigned long)&watched[0], 8, BP_W, -95},
      {(unsigned long)&watched[0], 1, BP_R, -22},
      {(unsigned long)&watched[0], 4, 0, -22},
      {(unsigned long)&watched[0], 4, 7, -22},
      {(unsigned long)&target_fn, 1, BP_X, -22},
      {0xfffffffcul, 8, BP_W, -22},
  };
  for (auto &r : rows) {
    attr_rec a = bp_attr(r.addr, r.len, r.kind);
    long fd = open_event(&a);
    if (r.expect) {
      TAP_EXPECT_EQ(fd, r.expect);
    } else {
      TAP_EXPECT_GE(fd, 0);
      sys::close((int)fd);
    }
  }
}

// Four breakpoints of one task take the four slots; a fifth gets -ENOSPC,
// and one closed makes room again.
void fifth_refused() {
  long fds[4];
  for (int i = 0; i < 4; i++) {
    attr_rec a = bp_attr((unsigned long)&watched[i], 4, BP_W);
    fds[i] = open_event(&a);
    TAP_EXPECT_GE(fds[i], 0);
  }
  attr_rec a = bp_attr((unsigned long)&watched[0], 2, BP_W);
  TAP_EXPECT_EQ(open_event(&a), -28);
  write_watched(2, 3);
  TAP_EXPECT_EQ(count_of(fds[3]), 2);
  sys::close((int)fds[0]);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  sys::close((int)fd);
  for (int i = 1; i < 4; i++) sys::close((int)fds[i]);
}

// A kernel address: refused with -EINVAL when kernel mode is excluded,
// with -EPERM for an unprivileged caller.
void kernel_addresses() {
  attr_rec a = bp_attr(0xc0100000ul, 4, BP_W);
  TAP_EXPECT_EQ(open_event(&a), -22);
  long fd = sys::open("/proc/sys/kernel/perf_event_paranoid", 1);
  TAP_EXPECT_EQ(sys::write((int)fd, "1", 1), 1);
  sys::close((int)fd);
  TAP_EXPECT_EQ(sys::call(NR_SETRESUID32, 65534, 65534, 65534), 0);
  a.flags = 0;
  TAP_EXPECT_EQ(open_event(&a), -1);
  a = bp_attr((unsigned long)&watched[0], 4, BP_W, 0, 0);
  fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  sys::close((int)fd);
}

// The modify-attributes command: a new address (and kind) is taken, any
// other changed field is refused.
void modify_attributes() {
  attr_rec a = bp_attr((unsigned long)&watched[0], 4, BP_W);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  write_watched(1, 0);
  TAP_EXPECT_EQ(count_of(fd), 1);
  attr_rec m = a;
  m.bp_addr = (unsigned long)&watched[2];
  TAP_EXPECT_EQ(ioctl(fd, C_MODIFY, (long)&m), 0);
  write_watched(3, 0);
  write_watched(2, 2);
  TAP_EXPECT_EQ(count_of(fd), 3);
  m.sample_interval = 5;
  TAP_EXPECT_EQ(ioctl(fd, C_MODIFY, (long)&m), -22);
  m = a;
  m.type = 1;
  TAP_EXPECT_EQ(ioctl(fd, C_MODIFY, (long)&m), -22);
  m = a;
  m.bp_addr = (unsigned long)&watched[1] + 1;  // misaligned for 4 bytes
  TAP_EXPECT_EQ(ioctl(fd, C_MODIFY, (long)&m), -22);
  write_watched(1, 2);
  TAP_EXPECT_EQ(count_of(fd), 4);  // the old breakpoint stays
  m = a;
  m.flags |= F_DISABLED;
  TAP_EXPECT_EQ(ioctl(fd, C_MODIFY, (long)&m), 0);
  write_watched(1, 0);
  TAP_EXPECT_EQ(count_of(fd), 4);
  sys::close((int)fd);
}

// ---- the tracer's debug registers ----

enum : long { PT_TRACEME = 0, PT_PEEKUSER = 3, PT_POKEUSER = 6, PT_CONT = 7, PT_GETSIGINFO = 0x4202 };
constexpr long DR_OFFSET = 252;

long peek_dr(long pid, int n) {
  unsigned long v = 0xdeadbeef;
  long r = sys::call(NR_PTRACE, PT_PEEKUSER, pid, DR_OFFSET + 4 * n, (long)&v);
  return r ? r : (long)v;
}
long poke_dr(long pid, int n, unsigned long v) { return sys::call(NR_PTRACE, PT_POKEUSER, pid, DR_OFFSET + 4 * n, (long)v); }

int traced_child(void *) {
  sys::call(NR_PTRACE, PT_TRACEME, 0, 0, 0);
  sys::call(NR_KILL, sys::call(sys::NR_GETPID), 19);
  write_watched(1, 1);
  return watched[1] == 0 ? 0 : 3;
}

// The tracer sets DR0 and DR7 of its stopped child: the child's write stops
// it with SIGTRAP (TRAP_HWBKPT) and DR6 bit 0; a DR7 with an invalid length
// leaves the breakpoint as it was.
void tracer_debug_registers() {
  long pid = sys::fork();
  if (pid == 0) sys::exit(traced_child(nullptr));
  int st = 0;
  TAP_EXPECT_EQ(sys::wait4(pid, &st, 0), pid);
  TAP_EXPECT_EQ(st & 0xffff, 0x137f);  // stopped by SIGSTOP
  TAP_EXPECT_EQ((unsigned long)peek_dr(pid, 6), 0xffff0ff0ul);
  TAP_EXPECT_EQ(peek_dr(pid, 0), 0);
  TAP_EXPECT_EQ(poke_dr(pid, 0, (unsigned long)&watched[1]), 0);
  TAP_EXPECT_EQ(peek_dr(pid, 0), (long)&watched[1]);
  TAP_EXPECT_EQ(poke_dr(pid, 7, 0x000d0001ul), 0);  // slot 0: 4 bytes, write, enabled
  TAP_EXPECT_EQ(peek_dr(pid, 7), 0x000d0001l);
  TAP_EXPECT_EQ(poke_dr(pid, 7, 0x009d0005ul), -22);  // slot 1 with the 8-byte code
  TAP_EXPECT_EQ(peek_dr(pid, 7), 0x000d0001l);
  TAP_EXPECT_EQ(poke_dr(pid, 4, 1), -5);
  TAP_EXPECT_EQ(sys::call(NR_PTRACE, PT_CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(sys::wait4(pid, &st, 0), pid);
  TAP_EXPECT_EQ(st & 0xffff, 0x057f);  // stopped by SIGTRAP
  TAP_EXPECT_EQ(peek_dr(pid, 6) & 0xf, 1);
  int info[32] = {};
  TAP_EXPECT_EQ(sys::call(NR_PTRACE, PT_GETSIGINFO, pid, 0, (long)info), 0);
  TAP_EXPECT_EQ(info[0], 5);
  TAP_EXPECT_EQ(info[2], 4);  // TRAP_HWBKPT
  TAP_EXPECT_EQ(poke_dr(pid, 7, 0), 0);
  TAP_EXPECT_EQ(sys::call(NR_PTRACE, PT_CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(sys::wait4(pid, &st, 0), pid);
  TAP_EXPECT_EQ(st, 0);
}

int exec_child(void *) {
  sys::call(NR_PTRACE, PT_TRACEME, 0, 0, 0);
  sys::call(NR_KILL, sys::call(sys::NR_GETPID), 19);
  const char *argv[] = {"/t/probe", nullptr};
  const char *envp[] = {nullptr};
  sys::execve("/t/probe", argv, envp);
  return 7;
}

// An exec drops the tracer's breakpoints: DR0 and DR7 read 0 at the exec stop.
void exec_drops_breakpoints() {
  long pid = sys::fork();
  if (pid == 0) sys::exit(exec_child(nullptr));
  int st = 0;
  TAP_EXPECT_EQ(sys::wait4(pid, &st, 0), pid);
  TAP_EXPECT_EQ(poke_dr(pid, 0, (unsigned long)&watched[1]), 0);
  TAP_EXPECT_EQ(poke_dr(pid, 7, 0x000d0001ul), 0);
  TAP_EXPECT_EQ(sys::call(NR_PTRACE, PT_CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(sys::wait4(pid, &st, 0), pid);
  TAP_EXPECT_EQ(st & 0xffff, 0x057f);  // the exec stop
  TAP_EXPECT_EQ(peek_dr(pid, 0), 0);
  TAP_EXPECT_EQ(peek_dr(pid, 7), 0);
  sys::call(NR_KILL, pid, 9);
  sys::wait4(pid, &st, 0);
}

const tap::test_case cases[] = {
    {"data_write_samples", data_write_samples},
    {"execute_samples", execute_samples},
    {"request_checks", request_checks},
    {"tracer_debug_registers", tracer_debug_registers},
    {"exec_drops_breakpoints", exec_drops_breakpoints},
    {"fifth_refused", fifth_refused},
    {"kernel_addresses", kernel_addresses},
    {"modify_attributes", modify_attributes},
};

}  // namespace

extern "C" int main(int, char **) {
  sys::mount_fresh("proc", "/proc", 0555);
  tap::run("hw_breakpoint", cases, sizeof(cases) / sizeof(cases[0]));
}
