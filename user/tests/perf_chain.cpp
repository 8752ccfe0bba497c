// Call chains of samples from user space: task-clock samples of a loop
// running under made-up user frames (the frame-pointer walk and its stop
// at the user limit), context-switch samples (kernel part, then user
// part), kernel threads without a user part, one context marker at most,
// the depth checks and the settings' refusal while events or a stack-trace
// map use the chain buffers, and
// a looped frame under a large depth: records still parse to the head.
#include "../lib/bpf.h"
#include "../lib/perf_attr.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_PERF_EVENT_OPEN = 336, NR_IOCTL = 54, NR_MMAP2 = 192, NR_MUNMAP = 91 };

enum : unsigned long long { F_DISABLED = 1, F_SKIP_USER = 1 << 4, F_SKIP_KERNEL = 1 << 5 };
enum : unsigned long long { S_IP = 1, S_TID = 2, S_CALLCHAIN = 32 };
enum : unsigned { SW_TASK_CLOCK = 1, SW_CONTEXT_SWITCHES = 3 };
enum : unsigned long { C_ENABLE = 0x2400, C_DISABLE = 0x2401 };
enum : unsigned { REC_SAMPLE = 9 };
constexpr unsigned long long MARK_KERNEL = (unsigned long long)-128, MARK_USER = (unsigned long long)-512;

struct user_page {
  unsigned char head[1024];
  unsigned long long write_pos, read_pos, data_offset, data_size;
};

struct header {
  unsigned type;
  unsigned short misc, size;
};

// A user frame as the walk reads it: the next frame pointer, the return address.
struct frame {
  unsigned long next;
  unsigned long ret;
};

attr_rec chain_attr(unsigned config, unsigned long long period, unsigned long long flags) {
  attr_rec a = {};
  a.type = 1;
  a.size = sizeof(a);
  a.config = config;
  a.sample_interval = period;
  a.sample_kinds = S_IP | S_TID | S_CALLCHAIN;
  a.flags = flags | F_DISABLED;
  return a;
}

long open_event(const attr_rec *a, long pid = 0, long cpu = -1) {
  return sys::call(NR_PERF_EVENT_OPEN, (long)a, pid, cpu, -1, 0);
}
long ioctl(long fd, unsigned long cmd) { return sys::call(NR_IOCTL, fd, (long)cmd, 0); }
long map(long fd, long pages) { return sys::call6(NR_MMAP2, 0, pages * 4096L, 3, 1, fd, 0); }
bool mapped(long addr) { return (unsigned long)addr < 0xfffff000ul; }

long write_text(const char *path, const char *text) {
  long fd = sys::open(path, 1);
  if (fd < 0) return fd;
  long r = sys::write((int)fd, text, sys::strlen(text));
  sys::close((int)fd);
  return r;
}

const char MAX_STACK[] = "/proc/sys/kernel/perf_event_max_stack";
const char MAX_CONTEXTS[] = "/proc/sys/kernel/perf_event_max_contexts_per_stack";

// Runs a counting loop with EBP pointing at `fp`, so that interrupts of
// the loop see that frame chain.
__attribute__((noinline)) void spin_in_frames(const frame *fp, long n) {
  __asm__ __volatile__(
      "push %%ebp\n\t"
      "mov %0, %%ebp\n\t"
      "1: dec %1\n\t"
      "jnz 1b\n\t"
      "pop %%ebp"
      : "+a"(fp), "+c"(n)
      :
      : "memory", "cc");
}

// Walks the records from the start of the data area to the published head
// (no wrap: the tail never moves); calls `each` on every sample with its
// offset in the data area.  False when a record breaks the walk.
template <typename F>
bool walk_records(long base, F each) {
  user_page *up = (user_page *)base;
  unsigned long long head = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE), pos = 0;
  if (head > up->data_size) return false;
  const unsigned char *data = (const unsigned char *)(base + 4096);
  while (pos < head) {
    const header *h = (const header *)(data + pos);
    if (h->size < 8 || (h->size & 7) || pos + h->size > head) return false;
    if (h->type == REC_SAMPLE) each(data + pos);
    pos += h->size;
  }
  return pos == head;
}

unsigned long long at(const unsigned char *rec, int index) {
  unsigned long long v;
  __builtin_memcpy(&v, rec + 8 * index, 8);
  return v;
}

// Sample layout here: header, ip, pid/tid, chain count, chain values.
constexpr int IP = 1, TID = 2, NR = 3, CHAIN = 4;

// ---- user frames ----

// Task-clock samples of a loop under two made-up frames: the user marker,
// the interrupted IP, both return addresses, and nothing past a frame
// pointer at 0xBFFFFFF9 (that frame would reach past the user limit).
void task_clock_chain() {
  frame outer = {0xBFFFFFF9ul, 0x2222};
  frame inner = {(unsigned long)&outer, 0x1111};
  attr_rec a = chain_attr(SW_TASK_CLOCK, 1000000, F_SKIP_KERNEL);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  long b = map(fd, 17);
  TAP_EXPECT_TRUE(mapped(b));
  ioctl(fd, C_ENABLE);
  for (int i = 0; i < 20; i++) spin_in_frames(&inner, 2000000);
  ioctl(fd, C_DISABLE);
  int samples = 0, framed = 0;
  bool ok = walk_records(b, [&](const unsigned char *rec) {
    samples++;
    unsigned long long n = at(rec, NR);
    TAP_EXPECT_GE(n, 2ull);
    TAP_EXPECT_EQ(at(rec, CHAIN), MARK_USER);
    TAP_EXPECT_EQ(at(rec, CHAIN + 1), at(rec, IP));
    TAP_EXPECT_EQ((unsigned long long)((const header *)rec)->size, 8 * (CHAIN + n));
    if (n >= 3 && at(rec, CHAIN + 2) == 0x1111) {
      framed++;
      TAP_EXPECT_EQ(n, 4ull);
      TAP_EXPECT_EQ(at(rec, CHAIN + 3), 0x2222ull);
    }
  });
  TAP_EXPECT_TRUE(ok);
  TAP_EXPECT_GE(samples, 3);
  TAP_EXPECT_GE(framed * 2, samples);
  sys::call(NR_MUNMAP, b, 17 * 4096L);
  sys::close((int)fd);
}

// ---- kernel, then user ----

bool is_kernel_address(unsigned long long v) { return v >= 0xc0000000ull && v < 0xfffff000ull; }

// Counts the samples of context switches (sleeps) whose chain is the kernel
// marker with kernel addresses, then (when `user_part`) the user marker with
// user addresses, and nothing else.
int switch_chains(long fd, long b, bool user_part) {
  ioctl(fd, C_ENABLE);
  struct timespec_rec {
    long s, ns;
  } ts = {0, 1000000};
  for (int i = 0; i < 12; i++) sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  ioctl(fd, C_DISABLE);
  int good = 0, samples = 0;
  bool ok = walk_records(b, [&](const unsigned char *rec) {
    samples++;
    unsigned long long n = at(rec, NR);
    unsigned long long i = 0;
    bool shape = n >= 2 && at(rec, CHAIN) == MARK_KERNEL;
    for (i = 1; shape && i < n && is_kernel_address(at(rec, CHAIN + (int)i)); i++) {
    }
    shape = shape && i >= 2;
    if (user_part) {
      shape = shape && i + 2 <= n && at(rec, CHAIN + (int)i) == MARK_USER;
      for (i++; shape && i < n; i++) shape = at(rec, CHAIN + (int)i) < 0xc0000000ull;
    } else {
      shape = shape && i == n;
    }
    if (shape) good++;
  });
  TAP_EXPECT_TRUE(ok);
  TAP_EXPECT_GE(samples, 10);
  return samples - good;
}

// A switch of this task into a sleep: the kernel marker, the kernel frames,
// then the user marker and the user frames from the saved user registers;
// with one context marker allowed, only the kernel part.
void context_switch_chains() {
  attr_rec a = chain_attr(SW_CONTEXT_SWITCHES, 1, 0);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  long b = map(fd, 17);
  TAP_EXPECT_TRUE(mapped(b));
  TAP_EXPECT_EQ(switch_chains(fd, b, true), 0);
  sys::call(NR_MUNMAP, b, 17 * 4096L);
  sys::close((int)fd);

  TAP_EXPECT_EQ(write_text(MAX_CONTEXTS, "1\n"), 2);
  fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(write_text(MAX_CONTEXTS, "8\n"), -16);  // in use
  b = map(fd, 17);
  TAP_EXPECT_EQ(switch_chains(fd, b, false), 0);
  sys::call(NR_MUNMAP, b, 17 * 4096L);
  sys::close((int)fd);
  TAP_EXPECT_EQ(write_text(MAX_CONTEXTS, "8\n"), 2);
}

// CPU-wide context switches: the idle task's samples (pid 0) carry the
// kernel part only.
void kernel_thread_chains() {
  attr_rec a = chain_attr(SW_CONTEXT_SWITCHES, 1, 0);
  long fd = open_event(&a, -1, 0);
  TAP_EXPECT_GE(fd, 0);
  long b = map(fd, 33);
  TAP_EXPECT_TRUE(mapped(b));
  ioctl(fd, C_ENABLE);
  for (int i = 0; i < 5; i++) {
    struct {
      long s, ns;
    } ts = {0, 3000000};
    sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  }
  ioctl(fd, C_DISABLE);
  int idle = 0;
  bool ok = walk_records(b, [&](const unsigned char *rec) {
    if ((unsigned)at(rec, TID) != 0) return;
    idle++;
    unsigned long long n = at(rec, NR);
    TAP_EXPECT_GE(n, 2ull);
    TAP_EXPECT_EQ(at(rec, CHAIN), MARK_KERNEL);
    for (unsigned long long i = 1; i < n; i++) TAP_EXPECT_TRUE(is_kernel_address(at(rec, CHAIN + (int)i)));
  });
  TAP_EXPECT_TRUE(ok);
  TAP_EXPECT_GE(idle, 3);
  sys::call(NR_MUNMAP, b, 33 * 4096L);
  sys::close((int)fd);
}

// ---- depths and settings ----

// Depth 128 against the default 127: -75; the setting refuses writes while
// a chain user exists (a value out of range as such) and takes them
// afterwards.
void depth_and_settings() {
  attr_rec a = chain_attr(SW_TASK_CLOCK, 1000000, F_SKIP_KERNEL);
  a.max_stack = 128;
  TAP_EXPECT_EQ(open_event(&a), -75);
  a.max_stack = 127;
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(write_text(MAX_STACK, "200\n"), -16);
  TAP_EXPECT_EQ(write_text(MAX_STACK, "655361\n"), -22);  // out of range before busy
  sys::close((int)fd);
  TAP_EXPECT_EQ(write_text(MAX_STACK, "655361\n"), -22);
  TAP_EXPECT_EQ(write_text(MAX_CONTEXTS, "1001\n"), -22);
  TAP_EXPECT_EQ(write_text(MAX_STACK, "128\n"), 4);
  a.max_stack = 128;
  fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  sys::close((int)fd);
  TAP_EXPECT_EQ(write_text(MAX_STACK, "127\n"), 4);

  // A stack-trace map holds the buffers while it exists.
  long map_fd = map_create(7, 4, 8 * 16, 4);
  TAP_EXPECT_GE(map_fd, 0);
  TAP_EXPECT_EQ(write_text(MAX_STACK, "127\n"), -16);
  sys::close((int)map_fd);
  // The map is freed by a worker after its last reference goes.
  long r = -16;
  for (int i = 0; i < 200 && r == -16; i++) {
    struct {
      long s, ns;
    } ts = {0, 1000000};
    sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
    r = write_text(MAX_STACK, "127\n");
  }
  TAP_EXPECT_EQ(r, 4);
}

// A self-linked user frame under "perf_event_max_stack" 16384 and depth
// 16000: each sample is cut to stay within 65535 bytes, and the records
// parse up to the head.
void looped_frame_large_depth() {
  frame loop = {0, 0x3333};
  loop.next = (unsigned long)&loop;
  TAP_EXPECT_EQ(write_text(MAX_STACK, "16384\n"), 6);
  attr_rec a = chain_attr(SW_TASK_CLOCK, 1000000, F_SKIP_KERNEL);
  a.max_stack = 16000;
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  long b = map(fd, 65);
  TAP_EXPECT_TRUE(mapped(b));
  ioctl(fd, C_ENABLE);
  for (int i = 0; i < 10; i++) spin_in_frames(&loop, 2000000);
  ioctl(fd, C_DISABLE);
  int samples = 0, full = 0;
  bool ok = walk_records(b, [&](const unsigned char *rec) {
    samples++;
    unsigned long long n = at(rec, NR);
    unsigned size = ((const header *)rec)->size;
    TAP_EXPECT_EQ((unsigned long long)size, 8 * (CHAIN + n));
    if (n > 3 && at(rec, CHAIN + 2) == 0x3333) {
      full++;
      TAP_EXPECT_GT(size, 65535u - 8 - 1);  // filled to the last 8 bytes
      TAP_EXPECT_EQ(at(rec, CHAIN + (int)n - 1), 0x3333ull);
    }
  });
  TAP_EXPECT_TRUE(ok);
  TAP_EXPECT_GE(full, 1);
  TAP_EXPECT_GE(samples, full);
  sys::call(NR_MUNMAP, b, 65 * 4096L);
  sys::close((int)fd);
  TAP_EXPECT_EQ(write_text(MAX_STACK, "127\n"), 4);
}

const tap::test_case cases[] = {
    {"task_clock_chain", task_clock_chain},
    {"context_switch_chains", context_switch_chains},
    {"kernel_thread_chains", kernel_thread_chains},
    {"depth_and_settings", depth_and_settings},
    {"looped_frame_large_depth", looped_frame_large_depth},
};

}  // namespace

extern "C" int main(int, char **) {
  sys::mount_fresh("proc", "/proc", 0555);
  tap::run("perf_chain", cases, sizeof(cases) / sizeof(cases[0]));
}
