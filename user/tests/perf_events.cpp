// Performance events from user space: the attribute record at its edges,
// the permission rules, software and clock counts across faults, switches
// and forks, group reads, every command of the event file, process
// controls 31 and 32, and enabling at exec.
#include "../lib/perf_attr.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long {
  NR_PERF_EVENT_OPEN = 336, NR_IOCTL = 54, NR_LSEEK = 19, NR_POLL = 168, NR_PIPE = 42, NR_MMAP2 = 192,
  NR_MUNMAP = 91, NR_SETRESUID32 = 208, NR_SCHED_YIELD = 158, NR_MPROTECT = 125,
};
constexpr unsigned POLLHUP = 0x10;

enum : unsigned long long {
  F_DISABLED = 1, F_INHERIT = 2, F_PINNED = 4, F_EXCLUSIVE = 8, F_SKIP_USER = 16, F_SKIP_KERNEL = 32,
  F_FREQ = 1 << 10, F_ENABLE_ON_EXEC = 1 << 12, F_CLOCK_ID = 1 << 25,
};
enum : unsigned long long { R_ENABLED = 1, R_RUNNING = 2, R_ID = 4, R_GROUP = 8 };
enum : unsigned long long { S_READ = 1 << 4, S_USER_REGS = 1 << 12, S_USER_STACK = 1 << 13 };
enum : unsigned {
  SW_CPU_CLOCK = 0, SW_TASK_CLOCK = 1, SW_FAULTS = 2, SW_SWITCHES = 3, SW_MIN_FAULTS = 5,
};
enum : unsigned long {
  C_ENABLE = 0x2400, C_DISABLE = 0x2401, C_REFRESH = 0x2402, C_RESET = 0x2403, C_PERIOD = 0x40082404,
  C_SET_OUTPUT = 0x2405, C_SET_FILTER = 0x40042406, C_ID = 0x80042407, C_SET_BPF = 0x40042408,
  C_PAUSE = 0x40042409, C_QUERY_BPF = 0xc004240a, C_MODIFY = 0x4004240b,
};

attr_rec sw_attr(unsigned config, unsigned long long flags = 0) {
  attr_rec a = {};
  a.type = 1;
  a.size = sizeof(a);
  a.config = config;
  a.flags = flags;
  return a;
}

long open_event(const void *attr, long pid = 0, long cpu = -1, long group = -1, long flags = 0) {
  return sys::call(NR_PERF_EVENT_OPEN, (long)attr, pid, cpu, group, flags);
}
long ioctl(long fd, unsigned long cmd, long arg = 0) { return sys::call(NR_IOCTL, fd, (long)cmd, arg); }
unsigned long long read_u64(long fd) {
  unsigned long long v = ~0ull;
  sys::read((int)fd, &v, 8);
  return v;
}

// Faults in `pages` fresh anonymous pages from user mode.
void touch_pages(int pages) {
  long p = sys::call6(NR_MMAP2, 0, pages * 4096L, 3, 0x22, -1, 0);
  for (int i = 0; i < pages; i++) ((volatile char *)p)[i * 4096] = 1;
  sys::call(NR_MUNMAP, p, pages * 4096L);
}

void spin(long n) {
  for (long i = 0; i < n; i++) __asm__ __volatile__("" ::: "memory");
}

// ---- the attribute record -------------------------------------------------------------------

void attr_sizes() {
  struct {
    unsigned size;
    int dirty_byte;  // offset made non-zero, or -1
    long expect;     // >= 0: a descriptor
    bool size_rewritten;
  } rows[] = {
      {0, -1, 0, false},     {64, -1, 0, false},   {120, -1, 0, false},  {128, -1, 0, false},
      {128, 121, -7, true},  {4097, -1, -7, true}, {63, -1, -7, true},   {4096, 4000, -7, true},
  };
  static unsigned char buf[4200];
  for (auto &r : rows) {
    for (auto &b : buf) b = 0;
    attr_rec a = sw_attr(SW_TASK_CLOCK, F_SKIP_KERNEL);
    a.size = r.size;
    __builtin_memcpy(buf, &a, sizeof(a));
    if (r.dirty_byte >= 0) buf[r.dirty_byte] = 1;
    long fd = open_event(buf);
    if (r.expect >= 0) {
      TAP_EXPECT_TRUE(fd >= 0);
      sys::close((int)fd);
    } else {
      TAP_EXPECT_EQ(fd, r.expect);
    }
    unsigned size_now;
    __builtin_memcpy(&size_now, buf + 4, 4);
    TAP_EXPECT_EQ(size_now, r.size_rewritten ? 120u : r.size);
  }
  // A record the size cannot be written back into is still too big.
  long page = sys::call6(NR_MMAP2, 0, 4096, 3, 0x22, -1, 0);
  attr_rec a = sw_attr(SW_TASK_CLOCK, F_SKIP_KERNEL);
  a.size = 63;
  __builtin_memcpy((void *)page, &a, sizeof(a));
  sys::call(NR_MPROTECT, page, 4096, 1);
  TAP_EXPECT_EQ(open_event((const void *)page), -7);
  TAP_EXPECT_EQ(((const attr_rec *)page)->size, 63u);
  sys::call(NR_MUNMAP, page, 4096);
}

void attr_checks() {
  struct {
    const char *what;
    void (*edit)(attr_rec &);
    long pid, cpu, flags;
    long expect;  // 0: a descriptor
  } rows[] = {
      {"stack 65528", [](attr_rec &a) { a.sample_kinds = S_USER_STACK; a.user_stack = 65528; }, 0, -1, 0, 0},
      {"stack 65535", [](attr_rec &a) { a.sample_kinds = S_USER_STACK; a.user_stack = 65535; }, 0, -1, 0, -22},
      {"stack 12", [](attr_rec &a) { a.sample_kinds = S_USER_STACK; a.user_stack = 12; }, 0, -1, 0, -22},
      {"100000 Hz", [](attr_rec &a) { a.flags |= F_FREQ; a.sample_interval = 100000; }, 0, -1, 0, 0},
      {"100001 Hz", [](attr_rec &a) { a.flags |= F_FREQ; a.sample_interval = 100001; }, 0, -1, 0, -22},
      {"period bit 63", [](attr_rec &a) { a.sample_interval = 1ull << 63; }, 0, -1, 0, -22},
      {"regs bit 16", [](attr_rec &a) { a.sample_kinds = S_USER_REGS; a.user_regs = 1 << 16; }, 0, -1, 0, -22},
      {"regs none", [](attr_rec &a) { a.sample_kinds = S_USER_REGS; }, 0, -1, 0, -22},
      {"regs ip", [](attr_rec &a) { a.sample_kinds = S_USER_REGS; a.user_regs = 1 << 8; }, 0, -1, 0, 0},
      {"regs xmm", [](attr_rec &a) { a.sample_kinds = S_USER_REGS; a.user_regs = 1ull << 32; }, 0, -1, 0, -95},
      {"intr xmm unsampled", [](attr_rec &a) { a.intr_regs = 1ull << 32; }, 0, -1, 0, -95},
      {"flag bit 34", [](attr_rec &a) { a.flags |= 1ull << 34; }, 0, -1, 0, -22},
      {"reserved 110", [](attr_rec &a) { a.reserved1 = 1; }, 0, -1, 0, -22},
      {"sample bit 22", [](attr_rec &a) { a.sample_kinds = 1ull << 22; }, 0, -1, 0, -22},
      {"read bit 4", [](attr_rec &a) { a.read_layout = 16; }, 0, -1, 0, -22},
      {"inherit with read", [](attr_rec &a) { a.flags |= F_INHERIT; a.sample_kinds = S_READ; }, 0, -1, 0, -22},
      {"clock_id 0", [](attr_rec &a) { a.flags |= F_CLOCK_ID; a.clock_id = 0; }, 0, -1, 0, 0},
      {"clock_id 1", [](attr_rec &a) { a.flags |= F_CLOCK_ID; a.clock_id = 1; }, 0, -1, 0, 0},
      {"clock_id 5", [](attr_rec &a) { a.flags |= F_CLOCK_ID; a.clock_id = 5; }, 0, -1, 0, -22},
      {"config 9", [](attr_rec &a) { a.config = 9; }, 0, -1, 0, 0},
      {"config 11", [](attr_rec &a) { a.config = 11; }, 0, -1, 0, -2},
      {"type 2", [](attr_rec &a) { a.type = 2; }, 0, -1, 0, -2},
      {"hardware", [](attr_rec &a) { a.type = 0; a.config = 0; }, 0, -1, 0, -2},
      {"pid -1 cpu -1", [](attr_rec &) {}, -1, -1, 0, -22},
      {"cpu 1", [](attr_rec &) {}, 0, 1, 0, -22},
      {"no such pid", [](attr_rec &) {}, 99999, -1, 0, -3},
      {"open flag 0x10", [](attr_rec &) {}, 0, -1, 0x10, -22},
      {"cgroup pid -1", [](attr_rec &) {}, -1, 0, 4, -22},
  };
  for (auto &r : rows) {
    attr_rec a = sw_attr(SW_TASK_CLOCK, F_SKIP_KERNEL);
    r.edit(a);
    long fd = open_event(&a, r.pid, r.cpu, -1, r.flags);
    long got = fd >= 0 ? 0 : fd;
    TAP_EXPECT_EQ(got, r.expect);
    if (fd >= 0) sys::close((int)fd);
  }
}

const char paranoid_path[] = "/proc/sys/kernel/perf_event_paranoid";

int read_setting() {
  long fd = sys::open(paranoid_path, 0);
  char b[16] = {};
  sys::read((int)fd, b, sizeof(b) - 1);
  sys::close((int)fd);
  int v = 0, sign = 1;
  const char *p = b;
  if (*p == '-') sign = -1, p++;
  for (; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
  return sign * v;
}

void write_setting(int v) {
  long fd = sys::open(paranoid_path, 1);
  char b[2] = {(char)('0' + v), '\n'};
  sys::write((int)fd, b, 2);
  sys::close((int)fd);
}

// As root paranoia does not apply; as uid 65534 events must skip the
// kernel, and CPU-wide events need paranoia 0 or below.
void paranoia() {
  TAP_EXPECT_EQ(read_setting(), 2);
  attr_rec kernel = sw_attr(SW_TASK_CLOCK);
  attr_rec user = sw_attr(SW_TASK_CLOCK, F_SKIP_KERNEL);
  long fd = open_event(&kernel);
  TAP_EXPECT_TRUE(fd >= 0);
  sys::close((int)fd);
  struct {
    int level;
    bool kernel_ok, cpu_wide_ok;
  } rows[] = {{2, false, false}, {1, true, false}, {0, true, true}};
  for (auto &r : rows) {
    write_setting(r.level);
    long pid = sys::fork();
    if (!pid) {
      sys::call(NR_SETRESUID32, 65534, 65534, 65534);
      long a = open_event(&kernel), b = open_event(&user), c = open_event(&user, -1, 0);
      bool ok = (r.kernel_ok ? a >= 0 : a == -13) && b >= 0 && (r.cpu_wide_ok ? c >= 0 : c == -13);
      sys::exit(ok ? 0 : 1);
    }
    int status = -1;
    sys::wait4(pid, &status, 0);
    TAP_EXPECT_EQ(status, 0);
  }
  write_setting(2);
}

// ---- counts ---------------------------------------------------------------------------------

void fault_counts() {
  attr_rec faults = sw_attr(SW_FAULTS), minor = sw_attr(SW_MIN_FAULTS), user_only = sw_attr(SW_FAULTS, F_SKIP_KERNEL);
  long f = open_event(&faults), m = open_event(&minor), u = open_event(&user_only);
  TAP_EXPECT_TRUE(f >= 0 && m >= 0 && u >= 0);
  unsigned long long f0 = read_u64(f), m0 = read_u64(m), u0 = read_u64(u);
  touch_pages(16);
  TAP_EXPECT_GE(read_u64(f) - f0, 16ull);
  TAP_EXPECT_GE(read_u64(m) - m0, 16ull);
  TAP_EXPECT_GE(read_u64(u) - u0, 16ull);
  // A fault taken in kernel mode (a read into a fresh page) is not a user fault.
  int p[2];
  sys::call(NR_PIPE, (long)p);
  static char chunk[512];
  sys::write(p[1], chunk, sizeof(chunk));
  long page = sys::call6(NR_MMAP2, 0, 4096, 3, 0x22, -1, 0);
  unsigned long long k0 = read_u64(f), ku0 = read_u64(u);
  sys::read(p[0], (void *)page, sizeof(chunk));
  TAP_EXPECT_EQ(read_u64(f) - k0, 1ull);
  TAP_EXPECT_EQ(read_u64(u) - ku0, 0ull);
  sys::close((int)f);
  sys::close((int)m);
  sys::close((int)u);
}

// Pipe round trips with a child switch tasks; the clocks count time.
void switch_and_clock_counts() {
  attr_rec sw = sw_attr(SW_SWITCHES), task = sw_attr(SW_TASK_CLOCK), cpu = sw_attr(SW_CPU_CLOCK);
  task.read_layout = cpu.read_layout = R_ENABLED | R_RUNNING;
  long s = open_event(&sw), c = open_event(&cpu), t = open_event(&task);
  TAP_EXPECT_TRUE(s >= 0 && t >= 0 && c >= 0);
  int to[2], from[2];
  sys::call(NR_PIPE, (long)to);
  sys::call(NR_PIPE, (long)from);
  long pid = sys::fork();
  if (!pid) {
    char b;
    sys::close(to[1]);
    while (sys::read(to[0], &b, 1) == 1) sys::write(from[1], &b, 1);
    sys::exit(0);
  }
  for (int i = 0; i < 20; i++) {
    char b = 'x';
    sys::write(to[1], &b, 1);
    sys::read(from[0], &b, 1);
  }
  sys::close(to[1]);
  sys::wait4(pid, nullptr, 0);
  spin(2000000);
  TAP_EXPECT_GE(read_u64(s), 20ull);
  unsigned long long tv[3], cv[3];
  TAP_EXPECT_EQ(sys::read((int)t, tv, sizeof(tv)), 24);
  TAP_EXPECT_EQ(sys::read((int)c, cv, sizeof(cv)), 24);
  TAP_EXPECT_GT(tv[0], 0ull);
  TAP_EXPECT_GT(cv[0], 0ull);
  TAP_EXPECT_GE(tv[1], tv[2]);  // enabled covers running
  TAP_EXPECT_GT(tv[2], 0ull);
  TAP_EXPECT_GE(cv[1], cv[2]);
  // The task clock counts the context's time while it runs, as its running
  // time does: over the forty switches in and out its count holds all of
  // that time (the read carries the count on to the moment it is taken).
  // Both clocks run only while this task does; neither bounds the other.
  TAP_EXPECT_GE(tv[0], tv[2]);
  sys::close((int)s);
  sys::close((int)t);
  sys::close((int)c);
}

// ---- groups ---------------------------------------------------------------------------------

void group_reads() {
  attr_rec leader = sw_attr(SW_TASK_CLOCK), member = sw_attr(SW_FAULTS), pinned = sw_attr(SW_FAULTS, F_PINNED);
  leader.read_layout = member.read_layout = R_GROUP | R_ID | R_ENABLED | R_RUNNING;
  long l = open_event(&leader);
  long m1 = open_event(&member, 0, -1, l);
  long m2 = open_event(&member, 0, -1, l);
  TAP_EXPECT_TRUE(l >= 0 && m1 >= 0 && m2 >= 0);
  TAP_EXPECT_EQ(open_event(&pinned, 0, -1, m1), -22);  // a member is no leader
  TAP_EXPECT_EQ(open_event(&pinned, 0, -1, l), -22);   // only a leader may be pinned
  touch_pages(4);
  unsigned long long v[16];
  const long size = 8 * (3 + 2 * 3);
  TAP_EXPECT_EQ(sys::read((int)m2, v, size - 1), -28);
  TAP_EXPECT_EQ(sys::read((int)m2, v, size), size);
  TAP_EXPECT_EQ(v[0], 3ull);
  TAP_EXPECT_GE(v[1], v[2]);
  unsigned long long ids[3];
  ioctl(l, C_ID, (long)&ids[0]);
  ioctl(m1, C_ID, (long)&ids[1]);
  ioctl(m2, C_ID, (long)&ids[2]);
  TAP_EXPECT_EQ(v[4], ids[0]);
  TAP_EXPECT_EQ(v[6], ids[1]);
  TAP_EXPECT_EQ(v[8], ids[2]);
  TAP_EXPECT_GE(v[5], 4ull);
  TAP_EXPECT_GT(v[3], 0ull);
  // Disabling the whole group through a member stops every member.
  TAP_EXPECT_EQ(ioctl(m1, C_DISABLE, 1), 0);
  sys::read((int)l, v, size);
  unsigned long long before = v[5];
  touch_pages(4);
  sys::read((int)l, v, size);
  TAP_EXPECT_EQ(v[5], before);
  TAP_EXPECT_EQ(ioctl(l, C_ENABLE, 1), 0);
  touch_pages(4);
  sys::read((int)l, v, size);
  TAP_EXPECT_GE(v[5], before + 4);
  sys::close((int)m1);
  sys::close((int)m2);
  sys::close((int)l);
}

// ---- the commands ---------------------------------------------------------------------------

void commands() {
  attr_rec a = sw_attr(SW_FAULTS);
  long fd = open_event(&a);
  TAP_EXPECT_TRUE(fd >= 0);
  touch_pages(3);
  TAP_EXPECT_EQ(ioctl(fd, C_DISABLE), 0);
  TAP_EXPECT_EQ(ioctl(fd, C_DISABLE), 0);  // already off
  TAP_EXPECT_EQ(ioctl(fd, C_RESET), 0);
  TAP_EXPECT_EQ(read_u64(fd), 0ull);
  touch_pages(3);
  TAP_EXPECT_EQ(read_u64(fd), 0ull);
  TAP_EXPECT_EQ(ioctl(fd, C_ENABLE), 0);
  TAP_EXPECT_EQ(ioctl(fd, C_ENABLE), 0);
  touch_pages(3);
  TAP_EXPECT_GE(read_u64(fd), 3ull);
  unsigned long long period = 10, id = 0;
  TAP_EXPECT_EQ(ioctl(fd, C_REFRESH, 1), -22);   // a counting event
  TAP_EXPECT_EQ(ioctl(fd, C_PERIOD, (long)&period), -22);
  TAP_EXPECT_EQ(ioctl(fd, C_PERIOD, 1), -14);
  TAP_EXPECT_EQ(ioctl(fd, C_ID, (long)&id), 0);
  TAP_EXPECT_GT(id, 0ull);
  TAP_EXPECT_EQ(ioctl(fd, C_ID, 1), -14);
  TAP_EXPECT_EQ(ioctl(fd, C_SET_OUTPUT, -1), 0);
  TAP_EXPECT_EQ(ioctl(fd, C_SET_OUTPUT, 0), -9);
  TAP_EXPECT_EQ(ioctl(fd, C_SET_OUTPUT, fd), -22);
  TAP_EXPECT_EQ(ioctl(fd, C_SET_FILTER, (long)"filter 0x1000/0x100"), -22);  // no address filters
  TAP_EXPECT_EQ(ioctl(fd, C_SET_BPF, 3), -2);
  TAP_EXPECT_EQ(ioctl(fd, C_PAUSE, 1), -22);
  TAP_EXPECT_EQ(ioctl(fd, C_QUERY_BPF, 0), -95);
  attr_rec same = sw_attr(SW_FAULTS), other = sw_attr(SW_FAULTS);
  other.type = 5;
  TAP_EXPECT_EQ(ioctl(fd, C_MODIFY, (long)&same), -95);
  TAP_EXPECT_EQ(ioctl(fd, C_MODIFY, (long)&other), -22);
  TAP_EXPECT_EQ(ioctl(fd, 0x2499), -25);
  TAP_EXPECT_EQ(ioctl(fd, 0x240c), -25);
  TAP_EXPECT_EQ(sys::call(NR_LSEEK, fd, 0, 0), -29);
  TAP_EXPECT_EQ(sys::call6(NR_MMAP2, 0, 16384, 3, 1, fd, 0), -22);  // 1 + 3 pages
  struct {
    int fd;
    short events, revents;
  } p = {(int)fd, 1, 0};
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, 0), 1);
  TAP_EXPECT_EQ((unsigned)p.revents, POLLHUP);
  unsigned long long v;
  TAP_EXPECT_EQ(sys::read((int)fd, &v, 7), -28);
  sys::close((int)fd);
}

// Process controls 31 and 32 switch every event the caller created.
void process_controls() {
  attr_rec a = sw_attr(SW_FAULTS);
  long fd = open_event(&a);
  TAP_EXPECT_EQ(sys::prctl(31), 0);
  unsigned long long v0 = read_u64(fd);
  touch_pages(4);
  TAP_EXPECT_EQ(read_u64(fd), v0);
  TAP_EXPECT_EQ(sys::prctl(32), 0);
  touch_pages(4);
  TAP_EXPECT_GE(read_u64(fd), v0 + 4);
  sys::close((int)fd);
}

// ---- inheritance and exec -------------------------------------------------------------------

// Three children forked one after another, each waited for before the next
// fork, then three side by side.  A wait switches to the child, which takes
// the parent's context (the source events) by the clone swap and tears it
// down at its exit: the later children are copied from the parent's copies
// while the source events are in state exit, and must still count.  (On a
// loaded host a tick after a fork does the same to the side-by-side run.)
void inherit_three_children() {
  for (int one_by_one = 1; one_by_one >= 0; one_by_one--) {
    attr_rec a = sw_attr(SW_FAULTS, F_INHERIT), t = sw_attr(SW_TASK_CLOCK, F_INHERIT);
    long fd = open_event(&a), tc = open_event(&t);
    TAP_EXPECT_TRUE(fd >= 0 && tc >= 0);
    unsigned long long v0 = read_u64(fd);
    long pids[3];
    for (long &pid : pids) {
      pid = sys::fork();
      if (!pid) {
        touch_pages(20);
        spin(200000);
        sys::exit(0);
      }
      if (one_by_one) sys::wait4(pid, nullptr, 0);
    }
    if (!one_by_one)
      for (long pid : pids) sys::wait4(pid, nullptr, 0);
    TAP_EXPECT_GE(read_u64(fd) - v0, 60ull);
    TAP_EXPECT_GT(read_u64(tc), 0ull);
    // A closed source event leaves nothing for later children to copy.
    sys::close((int)fd);
    long pid = sys::fork();
    if (!pid) sys::exit(0);
    int status = -1;
    sys::wait4(pid, &status, 0);
    TAP_EXPECT_EQ(status, 0);
    sys::close((int)tc);
  }
}

char self_path[] = "/t/perf_events";

// Step 1 (after the first exec): the event counts; disable it and exec
// again.  Step 2: it stays off, enable_at_exec acted once.
int exec_step(int step, long fd) {
  unsigned long long v0 = read_u64(fd);
  touch_pages(4);
  unsigned long long v1 = read_u64(fd);
  if (step == 1) {
    if (v1 < v0 + 4) return 1;
    ioctl(fd, C_DISABLE);
    char fdtext[12];
    int n = 0;
    for (long x = fd; x; x /= 10) n++;
    fdtext[n] = 0;
    for (long x = fd, i = n - 1; i >= 0; x /= 10, i--) fdtext[i] = (char)('0' + x % 10);
    const char *argv[] = {self_path, "exec-step", "2", fdtext, nullptr};
    const char *envp[] = {nullptr};
    sys::execve(self_path, argv, envp);
    return 2;
  }
  return v1 == v0 ? 0 : 3;
}

void enable_at_exec_once() {
  long pid = sys::fork();
  if (!pid) {
    attr_rec a = sw_attr(SW_FAULTS, F_DISABLED | F_ENABLE_ON_EXEC);
    long fd = open_event(&a);
    touch_pages(4);
    if (read_u64(fd) != 0) sys::exit(4);
    char fdtext[2] = {(char)('0' + fd), 0};
    const char *argv[] = {self_path, "exec-step", "1", fdtext, nullptr};
    const char *envp[] = {nullptr};
    sys::execve(self_path, argv, envp);
    sys::exit(5);
  }
  int status = -1;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0);
}

// The "event_source" bus: the software PMU's directory, its type and
// rotation interval (refusing 0), and no filter file.
void event_source_files() {
  char b[32] = {};
  long fd = sys::open("/sys/bus/event_source/devices/software/type", 0);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(sys::read((int)fd, b, sizeof(b) - 1), 2);
  TAP_EXPECT_EQ(b[0], '1');
  sys::close((int)fd);
  fd = sys::open("/sys/bus/event_source/devices/software/perf_event_mux_interval_ms", 2);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(sys::write((int)fd, "0", 1), -22);
  TAP_EXPECT_EQ(sys::write((int)fd, "25", 2), 2);
  sys::close((int)fd);
  fd = sys::open("/sys/bus/event_source/devices/software/perf_event_mux_interval_ms", 0);
  for (auto &c : b) c = 0;
  sys::read((int)fd, b, sizeof(b) - 1);
  TAP_EXPECT_EQ(b[0], '2');
  TAP_EXPECT_EQ(b[1], '5');
  sys::close((int)fd);
  TAP_EXPECT_EQ(sys::open("/sys/bus/event_source/devices/software/nr_addr_filters", 0), -2);
}

const tap::test_case cases[] = {
    {"attr_sizes", attr_sizes},
    {"attr_checks", attr_checks},
    {"paranoia", paranoia},
    {"fault_counts", fault_counts},
    {"switch_and_clock_counts", switch_and_clock_counts},
    {"group_reads", group_reads},
    {"commands", commands},
    {"process_controls", process_controls},
    {"inherit_three_children", inherit_three_children},
    {"enable_at_exec_once", enable_at_exec_once},
    {"event_source_files", event_source_files},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc >= 4 && !sys::strcmp(argv[1], "exec-step")) {
    long fd = 0;
    for (const char *p = argv[3]; *p; p++) fd = fd * 10 + (*p - '0');
    sys::exit(exec_step(argv[2][0] - '0', fd));
  }
  sys::mount_fresh("proc", "/proc", 0555);
  sys::mount_fresh("sysfs", "/sys", 0555);
  tap::run("perf_events", cases, sizeof(cases) / sizeof(cases[0]));
}
