// Performance-event records from user space: the mapped ring and its user
// page, sample layouts of fault and clock events, lost records of a full
// writable ring, overwriting and backward rings, two events in one ring,
// throttling, refresh with its notification signal, and the lock limit.
#include "../lib/bpf.h"
#include "../lib/perf_attr.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

// The program's text, from the linker.
extern "C" char __executable_start[], etext[];

namespace {

enum : long {
  NR_PERF_EVENT_OPEN = 336, NR_IOCTL = 54, NR_POLL = 168, NR_MMAP2 = 192, NR_MUNMAP = 91, NR_FCNTL = 55,
  NR_MPROTECT = 125, NR_SETRESUID32 = 208, NR_RT_SIGPROCMASK = 175, NR_RT_SIGTIMEDWAIT = 177, NR_SETRLIMIT = 75,
  NR_CLOCK_GETTIME64 = 403,
};
enum : long { PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2 };

enum : unsigned long long {
  F_DISABLED = 1, F_WAKEUP_BYTES = 1 << 14, F_ID_ALL = 1 << 18, F_CLOCK_ID = 1 << 25, F_BACKWARD = 1 << 27,
};
enum : unsigned long long {
  S_IP = 1, S_TID = 2, S_TIME = 4, S_ADDR = 8, S_READ = 16, S_CALLCHAIN = 32, S_ID = 64, S_CPU = 128,
  S_PERIOD = 256, S_STREAM = 512, S_RAW = 1024,
};
enum : unsigned { SW_CPU_CLOCK = 0, SW_TASK_CLOCK = 1, SW_FAULTS = 2 };
enum : unsigned long {
  C_ENABLE = 0x2400, C_DISABLE = 0x2401, C_REFRESH = 0x2402, C_SET_OUTPUT = 0x2405, C_PAUSE = 0x40042409,
};
enum : unsigned { REC_LOST = 2, REC_THROTTLE = 5, REC_UNTHROTTLE = 6, REC_SAMPLE = 9 };

struct user_page {
  unsigned version, compat, seq, index;
  long long offset;
  unsigned long long enabled, running, caps;
  unsigned char arch[24];
  unsigned header_bytes, reserved;
  unsigned char rest[1024 - 80];
  unsigned long long write_pos, read_pos, data_offset, data_size;
};
static_assert(__builtin_offsetof(user_page, header_bytes) == 72);
static_assert(__builtin_offsetof(user_page, write_pos) == 1024);

struct header {
  unsigned type;
  unsigned short misc, size;
};

attr_rec sample_attr(unsigned config, unsigned long long period, unsigned long long kinds,
                     unsigned long long flags = 0) {
  attr_rec a = {};
  a.type = 1;
  a.size = sizeof(a);
  a.config = config;
  a.sample_interval = period;
  a.sample_kinds = kinds;
  a.flags = flags | (1ull << 5);  // user mode only
  return a;
}

long open_event(const attr_rec *a, long group = -1) {
  return sys::call(NR_PERF_EVENT_OPEN, (long)a, 0, -1, group, 0);
}
long ioctl(long fd, unsigned long cmd, long arg = 0) { return sys::call(NR_IOCTL, fd, (long)cmd, arg); }
long map(long fd, long pages, long prot = PROT_READ | PROT_WRITE, long flags = MAP_SHARED) {
  return sys::call6(NR_MMAP2, 0, pages * 4096L, prot, flags, fd, 0);
}
bool mapped(long addr) { return (unsigned long)addr < 0xfffff000ul; }
void unmap(long addr, long pages) { sys::call(NR_MUNMAP, addr, pages * 4096L); }

// Faults in `pages` fresh anonymous pages; returns their base.
long touch_pages(int pages) {
  long p = sys::call6(NR_MMAP2, 0, pages * 4096L, 3, 0x22, -1, 0);
  for (int i = 0; i < pages; i++) ((volatile char *)p)[i * 4096] = 1;
  sys::call(NR_MUNMAP, p, pages * 4096L);
  return p;
}

__attribute__((noinline)) void spin_loop(long n) {
  for (long i = 0; i < n; i++) __asm__ __volatile__("" ::: "memory");
}

// A reader of the data area: walks records from `from` to the published head.
struct ring_reader {
  long base;
  user_page *up;
  unsigned long long pos, head;
  explicit ring_reader(long b) : base(b), up((user_page *)b), pos(((user_page *)b)->read_pos) {
    head = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE);
  }
  // Copies the next record (up to 512 bytes) into buf; false at the head.
  bool next(unsigned char *buf) {
    if (pos >= head) return false;
    unsigned long long mask = up->data_size - 1;
    const unsigned char *data = (const unsigned char *)(base + 4096);
    for (unsigned i = 0; i < 8; i++) buf[i] = data[(pos + i) & mask];
    unsigned size = ((header *)buf)->size;
    if (size < 8 || size > 512) return false;
    for (unsigned i = 8; i < size; i++) buf[i] = data[(pos + i) & mask];
    pos += size;
    return true;
  }
  void consume() { __atomic_store_n(&up->read_pos, pos, __ATOMIC_RELEASE); }
};

unsigned long long u64_at(const unsigned char *b, int off) {
  unsigned long long v;
  __builtin_memcpy(&v, b + off, 8);
  return v;
}

void write_text(const char *path, const char *text) {
  long fd = sys::open(path, 1);
  if (fd < 0) return;
  sys::write((int)fd, text, sys::strlen(text));
  sys::close((int)fd);
}

// ---- shapes ----

// 1+3 pages and private mappings are refused; 1+4 pages publish the data
// area; a single page is a user page only: nothing is written or lost.
void ring_shapes() {
  attr_rec a = sample_attr(SW_FAULTS, 1, S_IP);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(map(fd, 4), -22);
  TAP_EXPECT_EQ(map(fd, 5, PROT_READ | PROT_WRITE, MAP_PRIVATE), -22);
  long b = map(fd, 5);
  TAP_EXPECT_TRUE(mapped(b));
  user_page *up = (user_page *)b;
  TAP_EXPECT_EQ(up->data_offset, 4096ull);
  TAP_EXPECT_EQ(up->data_size, 16384ull);
  TAP_EXPECT_EQ(up->header_bytes, 96u);
  // No counter reads for a software event; the time conversion (bit 3)
  // comes with its zero (bit 4) where the clock is the TSC.
  TAP_EXPECT_EQ(up->caps & 7, 2ull);
  TAP_EXPECT_EQ((up->caps >> 3) & 1, (up->caps >> 4) & 1);
  TAP_EXPECT_EQ(up->seq % 2, 0u);
  TAP_EXPECT_EQ(map(fd, 3), -22);  // a second mapping of another size
  long b2 = map(fd, 5);            // the same size shares the ring
  TAP_EXPECT_TRUE(mapped(b2));
  touch_pages(2);
  TAP_EXPECT_GT(((user_page *)b2)->write_pos, 0ull);
  unmap(b2, 5);
  unmap(b, 5);
  sys::close((int)fd);

  fd = open_event(&a);
  b = map(fd, 1);
  TAP_EXPECT_TRUE(mapped(b));
  TAP_EXPECT_EQ(((user_page *)b)->data_size, 0ull);
  touch_pages(3);
  TAP_EXPECT_EQ(((user_page *)b)->write_pos, 0ull);
  TAP_EXPECT_EQ(ioctl(fd, C_PAUSE, 1), -22);  // no data pages
  unmap(b, 1);
  sys::close((int)fd);
}

// ---- sample layouts ----

// Fault samples at period 1 and 4 and with `with_period`: each sample's
// fields in table order, user-mode misc, the fault address in the touched
// pages, our pid and tid.
void fault_samples() {
  struct {
    unsigned long long period, kinds;
    int pages, expect;
    unsigned long long expect_period;
  } rows[] = {
      {1, S_IP | S_TID | S_ADDR | S_PERIOD, 6, 6, 1},
      {4, S_IP | S_TID | S_ADDR | S_ID, 8, 2, 0},
      {4, S_TID | S_ADDR | S_PERIOD | S_CALLCHAIN | S_RAW, 5, 5, 1},  // with_period: every fault
  };
  long pid = sys::call(sys::NR_GETPID);
  for (auto &r : rows) {
    unsigned long long kinds = r.kinds;
    attr_rec a = sample_attr(SW_FAULTS, r.period, kinds, F_DISABLED);
    a.max_stack = 16;  // chains stay within the reader's 512 bytes
    long fd = open_event(&a);
    TAP_EXPECT_GE(fd, 0);
    long b = map(fd, 9);
    TAP_EXPECT_TRUE(mapped(b));
    long p = sys::call6(NR_MMAP2, 0, r.pages * 4096L, 3, 0x22, -1, 0);
    ioctl(fd, C_ENABLE);
    for (int i = 0; i < r.pages; i++) ((volatile char *)p)[i * 4096 + 8] = 1;
    ioctl(fd, C_DISABLE);
    ring_reader rd(b);
    unsigned char buf[512];
    int samples = 0;
    while (rd.next(buf)) {
      header *h = (header *)buf;
      if (h->type != REC_SAMPLE) continue;
      samples++;
      TAP_EXPECT_EQ(h->misc, 2);
      int off = 8;
      if (kinds & S_IP) {
        TAP_EXPECT_TRUE(u64_at(buf, off) < 0xc0000000ull);
        off += 8;
      }
      TAP_EXPECT_EQ((long)(unsigned)u64_at(buf, off), pid);
      TAP_EXPECT_EQ((long)(unsigned)(u64_at(buf, off) >> 32), pid);
      off += 8;
      unsigned long long addr = u64_at(buf, off);
      // The fault of the n-th period's last page.
      unsigned long long step = (kinds & S_PERIOD) ? 1 : r.period;
      TAP_EXPECT_EQ(addr, (unsigned long)p + (samples * step - 1) * 4096 + 8);
      TAP_EXPECT_EQ(addr & 4095, 8ull);
      off += 8;
      if (kinds & S_ID) off += 8;
      if (kinds & S_PERIOD) {
        TAP_EXPECT_EQ(u64_at(buf, off), r.expect_period);
        off += 8;
      }
      if (kinds & S_CALLCHAIN) {
        // The user marker, the faulting IP, then the user frames.
        unsigned long long n = u64_at(buf, off);
        TAP_EXPECT_GE(n, 2ull);
        TAP_EXPECT_EQ(u64_at(buf, off + 8), (unsigned long long)-512);
        TAP_EXPECT_TRUE(u64_at(buf, off + 16) < 0xc0000000ull);
        off += 8 * (1 + (int)n);
      }
      if (kinds & S_RAW) {
        TAP_EXPECT_EQ(u64_at(buf, off), 4ull);  // u32 4, u32 0
        off += 8;
      }
      TAP_EXPECT_EQ(off, (int)h->size);
    }
    TAP_EXPECT_EQ(samples, r.expect);
    unmap(b, 9);
    sys::call(NR_MUNMAP, p, r.pages * 4096L);
    sys::close((int)fd);
  }
}

// Minor-fault samples with the physical address: the page is in place
// when the event fires, so each sample's address has a physical one with
// the same offset in its page.
void fault_phys_addrs() {
  constexpr unsigned long long S_PHYS = 1ull << 19;
  enum : unsigned { SW_FAULTS_MIN = 5 };
  attr_rec a = sample_attr(SW_FAULTS_MIN, 1, (unsigned long long)S_ADDR | S_PHYS, F_DISABLED);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  long b = map(fd, 9);
  TAP_EXPECT_TRUE(mapped(b));
  if (!mapped(b)) return;
  long p = sys::call6(NR_MMAP2, 0, 4 * 4096L, 3, 0x22, -1, 0);
  ioctl(fd, C_ENABLE);
  for (int i = 0; i < 4; i++) ((volatile char *)p)[i * 4096 + 24] = 1;
  ioctl(fd, C_DISABLE);
  ring_reader rd(b);
  unsigned char buf[512];
  int samples = 0, ours = 0;
  while (rd.next(buf)) {
    header *h = (header *)buf;
    if (h->type != REC_SAMPLE) continue;
    samples++;
    TAP_EXPECT_EQ(h->size, 24);
    unsigned long long addr = u64_at(buf, 8), phys = u64_at(buf, 16);
    if (addr < (unsigned long)p || addr >= (unsigned long)p + 4 * 4096) continue;
    ours++;
    TAP_EXPECT_GT(phys, 0ull);
    TAP_EXPECT_EQ(phys & 4095, 24ull);
  }
  TAP_EXPECT_EQ(ours, 4);
  TAP_EXPECT_GE(samples, ours);
  sys::call(NR_MUNMAP, p, 4 * 4096L);
  unmap(b, 9);
  sys::close((int)fd);
}

// 1 kHz CPU-clock samples of a loop: each sample's instruction pointer is
// where the task was, so it lies in this program's text (the task runs no
// other user code), and the loop shows up. How the samples fall between
// the loop and the code around it is the host's to decide: a guest held
// back by its host takes its late timer wherever it is let go, often just
// after a system call, so no share of them is promised to the loop.
void clock_samples() {
  attr_rec a = sample_attr(SW_CPU_CLOCK, 1000, S_IP | S_TIME | S_READ, 1 << 10);
  a.read_layout = 1 | 2;  // enabled and running times
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  long b = map(fd, 17);
  unsigned long long values[3] = {};
  unsigned long long lo = (unsigned long long)(unsigned long)&spin_loop;
  auto in_loop = [lo](unsigned long long ip) { return ip >= lo && ip < lo + 64; };
  // 100 ms of the loop (timers may expire only at ticks: 10 ms apart), and
  // on until five samples have landed in it (up to 20 s of the clock).
  auto loop_samples = [b, in_loop] {
    ring_reader peek(b);
    unsigned char rec[512];
    int n = 0;
    while (peek.next(rec)) n += ((header *)rec)->type == REC_SAMPLE && in_loop(u64_at(rec, 8));
    return n;
  };
  do {
    spin_loop(10000000);
    sys::read((int)fd, values, sizeof(values));
  } while (values[0] < 100000000ull || (loop_samples() < 5 && values[0] < 20000000000ull));
  ioctl(fd, C_DISABLE);
  ring_reader rd(b);
  unsigned char buf[512];
  int samples = 0, inside = 0, stray = 0;
  unsigned long long last_time = 0;
  unsigned long long text_lo = (unsigned long)__executable_start, text_hi = (unsigned long)etext;
  while (rd.next(buf)) {
    header *h = (header *)buf;
    if (h->type != REC_SAMPLE) continue;
    samples++;
    TAP_EXPECT_EQ(h->misc, 2);
    TAP_EXPECT_EQ(h->size, 48);
    unsigned long long ip = u64_at(buf, 8), t = u64_at(buf, 16);
    if (in_loop(ip)) inside++;
    if (ip < text_lo || ip >= text_hi) stray++;
    TAP_EXPECT_TRUE(t > last_time);
    last_time = t;
    TAP_EXPECT_GT(u64_at(buf, 32), 0ull);  // the enabled time
    TAP_EXPECT_GE(u64_at(buf, 32), u64_at(buf, 40));  // running within enabled
  }
  TAP_EXPECT_GE(inside, 5);
  TAP_EXPECT_EQ(stray, 0);
  unmap(b, 17);
  sys::close((int)fd);
}

unsigned long long clock_ns(int id) {
  long long ts[2] = {};
  sys::call(NR_CLOCK_GETTIME64, id, (long)ts);
  return (unsigned long long)ts[0] * 1000000000ull + (unsigned long long)ts[1];
}

// With use_clock_id the sample times come from that clock: a fault taken
// between two readings of it is stamped between them (1 ms either side for
// the readings' own granularity).
void clock_id_times() {
  const int ids[] = {0, 1, 4, 7, 11};  // real, monotonic, raw, boot, TAI
  for (int id : ids) {
    attr_rec a = sample_attr(SW_FAULTS, 1, S_TIME, F_DISABLED | F_CLOCK_ID);
    a.clock_id = id;
    long fd = open_event(&a);
    TAP_EXPECT_GE(fd, 0);
    long b = map(fd, 3);
    for (int i = 0; i < 3; i++) (void)*(volatile char *)(b + i * 4096);  // the ring's own faults first
    long p = sys::call6(NR_MMAP2, 0, 4096, 3, 0x22, -1, 0);
    unsigned long long before = clock_ns(id);
    ioctl(fd, C_ENABLE);
    *(volatile char *)p = 1;
    ioctl(fd, C_DISABLE);
    unsigned long long after = clock_ns(id);
    ring_reader rd(b);
    unsigned char buf[512];
    int samples = 0;
    while (rd.next(buf)) {
      if (((header *)buf)->type != REC_SAMPLE) continue;
      samples++;
      unsigned long long t = u64_at(buf, 8);
      TAP_EXPECT_TRUE(t + 1000000ull >= before && t <= after + 1000000ull);
    }
    TAP_EXPECT_EQ(samples, 1);
    unmap(b, 3);
    sys::call(NR_MUNMAP, p, 4096);
    sys::close((int)fd);
  }
}

// ---- losses, overwriting, backward ----

// A writable ring whose tail stays put stops taking records; once the tail
// moves, the next record is preceded by one lost record with the count.
void lost_records() {
  attr_rec a = sample_attr(SW_FAULTS, 1, S_IP | S_ADDR);  // 24-byte samples
  long fd = open_event(&a);
  long b = map(fd, 2);
  TAP_EXPECT_TRUE(mapped(b));
  touch_pages(250);
  user_page *up = (user_page *)b;
  unsigned long long head = up->write_pos;
  TAP_EXPECT_TRUE(head <= 4096 && head > 4096 - 48);
  ring_reader rd(b);
  unsigned char buf[512];
  int samples = 0;
  while (rd.next(buf)) samples++;
  rd.consume();
  TAP_EXPECT_EQ(samples, (int)(head / 24));
  touch_pages(1);
  ring_reader rd2(b);
  TAP_EXPECT_TRUE(rd2.next(buf));
  TAP_EXPECT_EQ(((header *)buf)->type, REC_LOST);
  TAP_EXPECT_EQ(((header *)buf)->size, 24);
  TAP_EXPECT_GE(u64_at(buf, 16), (unsigned long long)(250 - samples));
  TAP_EXPECT_TRUE(rd2.next(buf));
  TAP_EXPECT_EQ(((header *)buf)->type, REC_SAMPLE);
  unmap(b, 2);
  sys::close((int)fd);
}

// Read-only rings overwrite and never lose; backward rings write from the
// top down, the newest record at the head.
void overwrite_and_backward() {
  for (int backward = 0; backward < 2; backward++) {
    attr_rec a = sample_attr(SW_FAULTS, 1, S_IP | S_ADDR, F_DISABLED | (backward ? (unsigned long long)F_BACKWARD : 0ull));
    long fd = open_event(&a);
    long b = map(fd, 2, PROT_READ);
    TAP_EXPECT_TRUE(mapped(b));
    user_page *up = (user_page *)b;
    TAP_EXPECT_EQ(up->write_pos, 0ull);
    ioctl(fd, C_ENABLE);
    long p = touch_pages(400);
    ioctl(fd, C_DISABLE);
    unsigned head = (unsigned)up->write_pos;
    TAP_EXPECT_EQ(up->write_pos >> 32, 0ull);
    unsigned written = backward ? 0u - head : head;
    TAP_EXPECT_EQ(written, 400u * 24);
    ring_reader none(b);
    unsigned char buf[512];
    if (!backward)
      while (none.next(buf)) TAP_EXPECT_TRUE(((header *)buf)->type != REC_LOST);
    const unsigned char *data = (const unsigned char *)(b + 4096);
    if (backward) {
      // The newest record starts at the head: the last page touched.
      const unsigned char *rec = data + (head & 4095);
      TAP_EXPECT_EQ(((const header *)rec)->type, REC_SAMPLE);
      TAP_EXPECT_EQ(u64_at(rec, 16), (unsigned long)p + 399ull * 4096 + 0);
    }
    unmap(b, 2);
    sys::close((int)fd);
  }
}

// ---- two events in one ring ----

void redirected_output() {
  attr_rec a = sample_attr(SW_FAULTS, 1, S_ID, F_DISABLED);
  long fd1 = open_event(&a), fd2 = open_event(&a);
  TAP_EXPECT_EQ(ioctl(fd2, C_SET_OUTPUT, fd1), -22);  // no ring yet
  long b = map(fd1, 3);
  TAP_EXPECT_EQ(ioctl(fd2, C_SET_OUTPUT, fd1), 0);
  for (int i = 0; i < 3; i++) (void)*(volatile char *)(b + i * 4096);  // the ring's own faults first
  ioctl(fd1, C_ENABLE);
  ioctl(fd2, C_ENABLE);
  touch_pages(4);
  ioctl(fd1, C_DISABLE);
  ioctl(fd2, C_DISABLE);
  unsigned long long id1 = 0, id2 = 0;
  ioctl(fd1, 0x80042407, (long)&id1);
  ioctl(fd2, 0x80042407, (long)&id2);
  ring_reader rd(b);
  unsigned char buf[512];
  int n1 = 0, n2 = 0;
  while (rd.next(buf)) {
    if (((header *)buf)->type != REC_SAMPLE) continue;
    unsigned long long id = u64_at(buf, 8);
    n1 += id == id1;
    n2 += id == id2;
  }
  TAP_EXPECT_EQ(n1, 4);
  TAP_EXPECT_EQ(n2, 4);
  // Another clock or another direction cannot share the ring.
  attr_rec c = a;
  c.flags |= F_CLOCK_ID;
  c.clock_id = 1;
  long fd3 = open_event(&c);
  TAP_EXPECT_EQ(ioctl(fd3, C_SET_OUTPUT, fd1), -22);
  attr_rec d = sample_attr(SW_FAULTS, 1, S_ID, F_BACKWARD);
  long fd4 = open_event(&d);
  TAP_EXPECT_EQ(ioctl(fd4, C_SET_OUTPUT, fd1), -22);
  unmap(b, 3);
  TAP_EXPECT_EQ(ioctl(fd2, C_SET_OUTPUT, -1), 0);
  long fds[] = {fd1, fd2, fd3, fd4};
  for (long fd : fds) sys::close((int)fd);
}

// ---- throttling, refresh, wake-ups ----

// The guest's monotonic clock in nanoseconds.
unsigned long long monotonic_ns() {
  long long ts[2] = {};
  sys::call(NR_CLOCK_GETTIME64, 1, (long)ts);
  return (unsigned long long)ts[0] * 1000000000ull + (unsigned long long)ts[1];
}

// Whether the timers run in high resolution ("hres_active" of
// /proc/timer_list), waiting for the switch: it follows the clock source's
// (the TSC once calibrated, a while after boot), and until then a clock
// event's timer expires only at ticks.
bool timers_high_res() {
  for (int round = 0; round < 1000; round++) {  // 10 s of 10 ms sleeps at most
    static char text[4096];
    long fd = sys::open("/proc/timer_list", 0);
    long n = fd >= 0 ? sys::read((int)fd, text, sizeof(text) - 1) : -1;
    if (fd >= 0) sys::close((int)fd);
    for (long i = 0; n > 0 && i + 11 < n; i++) {
      if (__builtin_memcmp(text + i, "hres_active", 11)) continue;
      long j = i + 11;
      while (j < n && (text[j] == ' ' || text[j] == ':')) j++;
      if (j < n && text[j] == '1') return true;
      break;
    }
    long ts[2] = {0, 10000000};
    sys::call(sys::NR_NANOSLEEP, (long)ts, 0);
  }
  return false;
}

// A 100,000 ns task clock at a maximum rate of 100 samples a second (1 a
// tick) is throttled and unthrottled at a later tick.  It fires more than
// once a tick only with high-resolution timers.  The loop runs for 300 ms
// of the guest's clock, not for a count of turns: on a loaded host the
// timer's expiries come late and in bursts, but some of the 30 ticks hold
// two.
void throttle_records() {
  TAP_EXPECT_TRUE(timers_high_res());
  write_text("/proc/sys/kernel/perf_event_max_sample_rate", "100");
  // Enabled once its ring is mapped: a throttle before that would have
  // no record while its unthrottle had one.
  attr_rec a = sample_attr(SW_TASK_CLOCK, 100000, S_IP, F_DISABLED);
  a.flags &= ~(1ull << 5);
  long fd = open_event(&a);
  long b = map(fd, 17);
  // 300 ms of the loop, and on until a throttle and an unthrottle are in
  // (up to 20 s of the clock): a guest the host holds back runs few ticks.
  auto both_in = [b] {
    ring_reader peek(b);
    unsigned char rec[512];
    bool t = false, u = false;
    while (peek.next(rec)) {
      t |= ((header *)rec)->type == REC_THROTTLE;
      u |= ((header *)rec)->type == REC_UNTHROTTLE;
    }
    return t && u;
  };
  ioctl(fd, C_ENABLE);
  unsigned long long start = monotonic_ns();
  for (;;) {
    spin_loop(100000);
    unsigned long long spent = monotonic_ns() - start;
    if (spent >= 20000000000ull || (spent >= 300000000ull && both_in())) break;
  }
  ioctl(fd, C_DISABLE);
  write_text("/proc/sys/kernel/perf_event_max_sample_rate", "100000");
  ring_reader rd(b);
  unsigned char buf[512];
  int throttles = 0, unthrottles = 0;
  unsigned long long id = 0;
  ioctl(fd, 0x80042407, (long)&id);
  while (rd.next(buf)) {
    header *h = (header *)buf;
    if (h->type == REC_THROTTLE || h->type == REC_UNTHROTTLE) {
      TAP_EXPECT_EQ(h->size, 32);
      TAP_EXPECT_EQ(u64_at(buf, 16), id);
      TAP_EXPECT_EQ(u64_at(buf, 24), id);
      (h->type == REC_THROTTLE ? throttles : unthrottles)++;
    }
  }
  TAP_EXPECT_GT(throttles, 0);
  TAP_EXPECT_GT(unthrottles, 0);
  // Each throttle is followed by its unthrottle, but for one the disable cut short.
  TAP_EXPECT_CMP(throttles - unthrottles, <=, 1);
  TAP_EXPECT_GE(throttles, unthrottles);
  unmap(b, 17);
  sys::close((int)fd);
}

// Refresh 1: one sample, then the event is off and its owner gets the
// notification signal with code 6 (hang-up); poll then reports input.
void refresh_once() {
  constexpr int SIGIO = 29;
  attr_rec a = sample_attr(SW_FAULTS, 1, S_IP, F_DISABLED);
  a.wakeup = 1;
  long fd = open_event(&a);
  long b = map(fd, 2);
  unsigned long long set = 1ull << (SIGIO - 1);
  sys::call(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, 8, sys::call(sys::NR_GETPID)), 0);  // F_SETOWN
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, 10, SIGIO), 0);                      // F_SETSIG
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, 4, 0x2002), 0);                      // F_SETFL O_ASYNC
  TAP_EXPECT_EQ(ioctl(fd, C_REFRESH, 1), 0);
  touch_pages(5);
  struct { int signo, error, code, rest[29]; } info = {};
  struct { long sec, nsec; } wait = {2, 0};
  TAP_EXPECT_EQ(sys::call(NR_RT_SIGTIMEDWAIT, (long)&set, (long)&info, (long)&wait, 8), SIGIO);
  TAP_EXPECT_EQ(info.code, 6);
  ring_reader rd(b);
  unsigned char buf[512];
  int samples = 0;
  while (rd.next(buf)) samples += ((header *)buf)->type == REC_SAMPLE;
  TAP_EXPECT_EQ(samples, 1);
  struct { int fd; short events, revents; } p = {(int)fd, 1, 0};
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, 0), 1);
  TAP_EXPECT_EQ(p.revents, 1);
  unmap(b, 2);
  sys::close((int)fd);
}

// ---- side-band records ----

// Our own "//anon" mapping (misc 0x2002, protection 3, private), protection
// changes (a record only for the one that makes an area executable), a
// 20-character name cut to 15, and a child's fork and exit (the exit seen
// by a CPU-wide event, with our pid in both parent fields).
void side_band_records() {
  enum : unsigned long long {
    W_MMAP = 1 << 8, W_MMAP_DATA = 1 << 17, W_MMAP2 = 1 << 23, W_COMM = 1 << 9, W_TASK = 1 << 13
  };
  attr_rec a = sample_attr(SW_FAULTS, 0, 0, W_MMAP | W_MMAP_DATA | W_MMAP2 | W_COMM | W_TASK);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  attr_rec w = sample_attr(SW_FAULTS, 0, 0, W_TASK);
  long cfd = sys::call(NR_PERF_EVENT_OPEN, (long)&w, -1, 0, -1, 0);
  TAP_EXPECT_GE(cfd, 0);
  long b = map(fd, 3), cb = map(cfd, 3);
  TAP_EXPECT_TRUE(mapped(b));
  TAP_EXPECT_TRUE(mapped(cb));
  long pid = sys::call(sys::NR_GETPID);
  long anon = sys::call6(NR_MMAP2, 0, 8192, 3, 0x22, -1, 0);
  // A protection change records only an area it makes executable: none for
  // the read-only half, one (misc 2, protection 5) for the other.
  long anon2 = sys::call6(NR_MMAP2, 0, 8192, 3, 0x4022, -1, 0);  // no-reserve: never merged with anon
  TAP_EXPECT_EQ(sys::call(NR_MPROTECT, anon2, 4096, 1), 0);
  TAP_EXPECT_EQ(sys::call(NR_MPROTECT, anon2 + 4096, 4096, 5), 0);
  TAP_EXPECT_EQ(sys::call(NR_MPROTECT, anon2 + 4096, 4096, 7), 0);
  sys::prctl(15, (long)"abcdefghijklmnopqrst");
  long child = sys::fork();
  if (child == 0) sys::exit(0);
  int status = -1;
  sys::wait4(child, &status, 0);
  ring_reader rd(b);
  unsigned char buf[512];
  int seen_mmap = 0, seen_comm = 0, seen_fork = 0, seen_prot = 0;
  while (rd.next(buf)) {
    header *h = (header *)buf;
    if (h->type == 10 && u64_at(buf, 16) >= (unsigned long)anon2 && u64_at(buf, 16) < (unsigned long)anon2 + 8192 &&
        u64_at(buf, 24) == 4096) {
      seen_prot++;
      TAP_EXPECT_EQ(u64_at(buf, 16), (unsigned long long)(anon2 + 4096));
      TAP_EXPECT_EQ(h->misc, 2);
      TAP_EXPECT_EQ((unsigned)u64_at(buf, 64), 5u);
    } else if (h->type == 10 && u64_at(buf, 16) == (unsigned long)anon) {
      seen_mmap++;
      TAP_EXPECT_EQ(h->misc, 0x2002);
      TAP_EXPECT_EQ(u64_at(buf, 24), 8192ull);
      TAP_EXPECT_EQ((unsigned)u64_at(buf, 64), 3u);          // protection
      TAP_EXPECT_EQ((unsigned)(u64_at(buf, 64) >> 32) & 3, 2u);  // private
      TAP_EXPECT_EQ(sys::strcmp((const char *)buf + 72, "//anon"), 0);
      TAP_EXPECT_EQ(h->size, 80);
    } else if (h->type == 3) {
      seen_comm++;
      TAP_EXPECT_EQ(h->size, 32);
      TAP_EXPECT_EQ(h->misc, 0);
      TAP_EXPECT_EQ(sys::strcmp((const char *)buf + 16, "abcdefghijklmno"), 0);
    } else if (h->type == 7) {
      seen_fork++;
      TAP_EXPECT_EQ(h->size, 32);
      TAP_EXPECT_EQ((long)(unsigned)u64_at(buf, 8), child);
      TAP_EXPECT_EQ((long)(unsigned)(u64_at(buf, 8) >> 32), pid);
    }
  }
  TAP_EXPECT_EQ(seen_mmap, 1);
  TAP_EXPECT_EQ(seen_prot, 1);
  TAP_EXPECT_EQ(seen_comm, 1);
  TAP_EXPECT_EQ(seen_fork, 1);
  ring_reader crd(cb);
  int seen_exit = 0;
  while (crd.next(buf)) {
    header *h = (header *)buf;
    if (h->type != 4 || (long)(unsigned)u64_at(buf, 8) != child) continue;
    seen_exit++;
    TAP_EXPECT_EQ((long)(unsigned)(u64_at(buf, 8) >> 32), pid);
    TAP_EXPECT_EQ((long)(unsigned)(u64_at(buf, 16) >> 32), pid);
  }
  TAP_EXPECT_EQ(seen_exit, 1);
  unmap(b, 3);
  unmap(cb, 3);
  sys::close((int)fd);
  sys::close((int)cfd);
}

long write_setting(const char *path, const char *text) {
  long fd = sys::open(path, 1);
  if (fd < 0) return fd;
  long r = sys::write((int)fd, text, sys::strlen(text));
  sys::close((int)fd);
  return r;
}

// With the limiter off (100 percent) the sample rate cannot be written.
void rate_settings() {
  const char *percent = "/proc/sys/kernel/perf_cpu_time_max_percent", *rate = "/proc/sys/kernel/perf_event_max_sample_rate";
  TAP_EXPECT_EQ(write_setting(percent, "101"), -22);
  TAP_EXPECT_EQ(write_setting(percent, "100"), 3);
  TAP_EXPECT_EQ(write_setting(rate, "5000"), -22);
  TAP_EXPECT_EQ(write_setting(percent, "25"), 2);
  TAP_EXPECT_EQ(write_setting(rate, "5000"), 4);
  TAP_EXPECT_EQ(write_setting(rate, "100000"), 6);
}

// Over the per-user allowance and the lock limit, an unprivileged user's
// mapping is refused with -EPERM.
void lock_limit() {
  write_text("/proc/sys/kernel/perf_event_mlock_kb", "8");
  write_text("/proc/sys/kernel/perf_event_paranoid", "1");
  struct { unsigned long cur, max; } lim = {0, 0};
  TAP_EXPECT_EQ(sys::call(NR_SETRLIMIT, 8, (long)&lim), 0);
  TAP_EXPECT_EQ(sys::call(NR_SETRESUID32, 65534, 65534, 65534), 0);
  attr_rec a = sample_attr(SW_FAULTS, 1, S_IP);
  long fd = open_event(&a), fd2 = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_TRUE(mapped(map(fd, 2)));    // within the allowance of 2 pages
  TAP_EXPECT_EQ(map(fd2, 5), -1);  // beyond it, with a lock limit of 0
  sys::close((int)fd);
  sys::close((int)fd2);
}

// An inherited counter with inherit_counts: each exiting child writes a
// read record (its pid and tid, then its own count) into the source's ring.
void read_records_at_exit() {
  enum : unsigned long long { F_INHERIT = 1ull << 1, F_INHERIT_COUNTS = 1ull << 11 };
  attr_rec a = sample_attr(SW_FAULTS, 0, 0, (unsigned long long)F_INHERIT | F_INHERIT_COUNTS);
  long fd = sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, 0, -1, 0);  // this task, on CPU 0
  TAP_EXPECT_GE(fd, 0);
  long b = map(fd, 3);
  TAP_EXPECT_TRUE(mapped(b));
  // A second event of ours that children do not inherit: the child's
  // context is then no clone of ours, so the two are never swapped at a
  // switch and the copy stays the child's.
  attr_rec d = sample_attr(SW_FAULTS, 0, 0);
  long other = open_event(&d);
  long child = sys::fork();
  if (child == 0) {
    touch_pages(5);
    sys::exit(0);
  }
  int status = -1;
  sys::wait4(child, &status, 0);
  sys::close((int)other);
  ring_reader rd(b);
  unsigned char buf[512];
  int seen = 0;
  while (rd.next(buf)) {
    header *h = (header *)buf;
    if (h->type != 8) continue;
    seen++;
    TAP_EXPECT_EQ(h->size, 24);
    TAP_EXPECT_EQ((long)(unsigned)u64_at(buf, 8), child);
    TAP_EXPECT_EQ((long)(unsigned)(u64_at(buf, 8) >> 32), child);
    TAP_EXPECT_GE(u64_at(buf, 16), 5ull);
  }
  TAP_EXPECT_EQ(seen, 1);
  unmap(b, 3);
  sys::close((int)fd);
}

// A child in a pid namespace of its own (pid 1 there) under a task-clock
// event opened from outside: its samples and its comm and exit records
// carry the pid fork gave us, and its parent as we see it.  The child
// spins until a sample is in the ring: its CPU-time clock counts the time
// the host holds the guest back, so a fixed stretch of it can pass before
// the first timer interrupt of the event comes (20 s of it is the bound).
void pid_namespace_ids() {
  enum : long { NR_PIPE = 42, NR_CLOCK_GETTIME = 265, CLONE_NEWPID = 0x20000000, SIGCHLD = 17 };
  enum : unsigned long long { W_COMM = 1 << 9, W_TASK = 1 << 13 };
  int go[2] = {-1, -1};
  TAP_EXPECT_EQ(sys::call(NR_PIPE, (long)go), 0);
  volatile int *stop = (volatile int *)sys::call6(NR_MMAP2, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | 0x20, -1, 0);
  TAP_EXPECT_TRUE(mapped((long)stop));
  if (!mapped((long)stop)) return;
  long child = sys::call(sys::NR_CLONE, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0);
  if (child == 0) {
    char c;
    sys::read(go[0], &c, 1);
    if (sys::call(sys::NR_GETPID) != 1) sys::exit(2);
    sys::prctl(15, (long)"pidns-child");
    long ts[2] = {0, 0};
    do {
      spin_loop(100000);
      sys::call(NR_CLOCK_GETTIME, 3, (long)ts);
    } while (!*stop && ts[0] < 20);
    sys::exit(0);
  }
  TAP_EXPECT_GT(child, 0L);
  long self = sys::call(sys::NR_GETPID);
  attr_rec a = sample_attr(SW_TASK_CLOCK, 1000000, S_IP | S_TID, W_COMM | W_TASK);
  a.wakeup = 1;  // poll reports input at each sample
  long fd = sys::call(NR_PERF_EVENT_OPEN, (long)&a, child, -1, -1, 0);
  TAP_EXPECT_GE(fd, 0);
  long b = map(fd, 17);
  TAP_EXPECT_TRUE(mapped(b));
  sys::write(go[1], "g", 1);
  // Woken by the first sample (or, should none come, by the child's exit).
  int status = -1;
  while (mapped(b) && sys::wait4(child, &status, 1 /* WNOHANG */) == 0) {
    struct { int fd; short events, revents; } p = {(int)fd, 1, 0};
    if (sys::call(NR_POLL, (long)&p, 1, 100) == 1 && (p.revents & 1)) break;
  }
  *stop = 1;
  if (status == -1) sys::wait4(child, &status, 0);
  TAP_EXPECT_EQ(status, 0);
  int samples = 0, other_ids = 0, comms = 0, exits = 0;
  if (mapped(b)) {
    ring_reader rd(b);
    unsigned char buf[512];
    while (rd.next(buf)) {
      header *h = (header *)buf;
      unsigned long long ids = u64_at(buf, h->type == REC_SAMPLE ? 16 : 8);
      long pid = (long)(unsigned)ids, tid = (long)(unsigned)(ids >> 32);
      if (h->type == REC_SAMPLE) {
        samples++;
        if (pid != child || tid != child) other_ids++;
      } else if (h->type == 3) {
        comms++;
        TAP_EXPECT_EQ(pid, child);
        TAP_EXPECT_EQ(tid, child);
        TAP_EXPECT_EQ(sys::strcmp((const char *)buf + 16, "pidns-child"), 0);
      } else if (h->type == 4) {
        exits++;
        TAP_EXPECT_EQ(pid, child);
        TAP_EXPECT_EQ((long)(unsigned)(ids >> 32), self);  // the parent as we see it
        TAP_EXPECT_EQ((long)(unsigned)u64_at(buf, 16), child);
        TAP_EXPECT_EQ((long)(unsigned)(u64_at(buf, 16) >> 32), self);
      }
    }
    unmap(b, 17);
  }
  TAP_EXPECT_GE(samples, 1);
  TAP_EXPECT_EQ(other_ids, 0);
  TAP_EXPECT_EQ(comms, 1);
  TAP_EXPECT_EQ(exits, 1);
  sys::close((int)fd);
  sys::close(go[0]);
  sys::close(go[1]);
  sys::call(NR_MUNMAP, (long)stop, 4096);
}

// The inode number of a namespace file of ours ("uts:[4026531838]").
unsigned long long ns_inode(const char *name) {
  char path[40], link[64] = {};
  tap::format(path, sizeof(path), "/proc/self/ns/%s", name);
  long n = sys::call(85, (long)path, (long)link, sizeof(link) - 1);  // readlink
  if (n <= 0) return 0;
  unsigned long long v = 0;
  for (long i = 0; i < n; i++)
    if (link[i] >= '0' && link[i] <= '9') v = v * 10 + (unsigned)(link[i] - '0');
  return v;
}

// Namespace records: a child's seven namespaces at fork (ours), ours again
// after unsharing the host-name namespace, with its new inode.
void namespace_records() {
  enum : unsigned long long { W_NAMESPACES = 1ull << 28 };
  attr_rec a = sample_attr(SW_FAULTS, 0, 0, W_NAMESPACES);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  long b = map(fd, 3);
  TAP_EXPECT_TRUE(mapped(b));
  static const char *const names[7] = {"net", "uts", "ipc", "pid", "user", "mnt", "cgroup"};
  unsigned long long before[7];
  for (int i = 0; i < 7; i++) before[i] = ns_inode(names[i]);
  long child = sys::fork();
  if (child == 0) sys::exit(0);
  int status = -1;
  sys::wait4(child, &status, 0);
  TAP_EXPECT_EQ(sys::call(310, 0x04000000), 0);  // unshare the host-name namespace
  unsigned long long uts_after = ns_inode("uts");
  TAP_EXPECT_TRUE(uts_after != before[1]);
  long pid = sys::call(sys::NR_GETPID);
  ring_reader rd(b);
  unsigned char buf[512];
  int seen_child = 0, seen_self = 0;
  while (rd.next(buf)) {
    header *h = (header *)buf;
    if (h->type != 16) continue;
    TAP_EXPECT_EQ(h->size, 136);
    TAP_EXPECT_EQ(u64_at(buf, 16), 7ull);
    long who = (long)(unsigned)u64_at(buf, 8);
    for (int i = 0; i < 7; i++) {
      unsigned long long expect = (who == pid && i == 1) ? uts_after : before[i];
      TAP_EXPECT_EQ(u64_at(buf, 24 + 16 * i + 8), expect);
      TAP_EXPECT_TRUE(u64_at(buf, 24 + 16 * i) != 0);
    }
    if (who == child) seen_child++;
    if (who == pid) seen_self++;
  }
  TAP_EXPECT_EQ(seen_child, 1);
  TAP_EXPECT_EQ(seen_self, 1);
  unmap(b, 3);
  sys::close((int)fd);
}

// A join of a namespace (back into our first host-name namespace through
// its file) is followed by a namespace record of ours naming it.
void setns_namespace_record() {
  enum : unsigned long long { W_NAMESPACES = 1ull << 28 };
  unsigned long long uts_before = ns_inode("uts");
  long nsfd = sys::open("/proc/self/ns/uts", sys::O_RDONLY);
  TAP_EXPECT_GE(nsfd, 0);
  TAP_EXPECT_EQ(sys::call(310, 0x04000000), 0);  // unshare the host-name namespace
  TAP_EXPECT_TRUE(ns_inode("uts") != uts_before);
  attr_rec a = sample_attr(SW_FAULTS, 0, 0, W_NAMESPACES);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  long b = map(fd, 3);
  TAP_EXPECT_TRUE(mapped(b));
  TAP_EXPECT_EQ(sys::call(346, nsfd, 0), 0);  // setns
  TAP_EXPECT_EQ(ns_inode("uts"), uts_before);
  long pid = sys::call(sys::NR_GETPID);
  ring_reader rd(b);
  unsigned char buf[512];
  int joined = 0;
  while (rd.next(buf)) {
    header *h = (header *)buf;
    if (h->type != 16 || (long)(unsigned)u64_at(buf, 8) != pid) continue;
    TAP_EXPECT_EQ(h->size, 136);
    TAP_EXPECT_EQ(u64_at(buf, 24 + 16 * 1 + 8), uts_before);
    joined++;
  }
  TAP_EXPECT_EQ(joined, 1);
  unmap(b, 3);
  sys::close((int)fd);
  sys::close((int)nsfd);
}

// Switch records: a task event sees its own task go out (not preempted
// while it sleeps) and in; a CPU-wide one names the other task, its
// trailer the task that switched.
void switch_records() {
  enum : unsigned long long { W_SWITCH = 1ull << 26 };
  attr_rec a = sample_attr(SW_FAULTS, 0, 0, W_SWITCH);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  attr_rec c = sample_attr(SW_FAULTS, 0, S_TID, (unsigned long long)W_SWITCH | F_ID_ALL);
  long cfd = sys::call(NR_PERF_EVENT_OPEN, (long)&c, -1, 0, -1, 0);
  TAP_EXPECT_GE(cfd, 0);
  long b = map(fd, 3), cb = map(cfd, 3);
  TAP_EXPECT_TRUE(mapped(b));
  TAP_EXPECT_TRUE(mapped(cb));
  // A sleep whose time has already passed when its timer is set (a slow
  // host) returns without switching, and a tick may preempt the task before
  // any sleep has: sleep again until a sleep's own switch-out is in.
  auto sleep_outs = [b] {
    ring_reader peek(b);
    unsigned char rec[512];
    int n = 0;
    while (peek.next(rec)) n += ((header *)rec)->type == 14 && ((header *)rec)->misc == 0x2000;
    return n;
  };
  struct { long sec, nsec; } ts = {0, 2000000};
  for (int i = 0; i < 1000 && mapped(b) && sleep_outs() == 0; i++) sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  long tid = sys::call(sys::NR_GETTID);
  ring_reader rd(b);
  unsigned char buf[512];
  int outs = 0, ins = 0;
  while (rd.next(buf)) {
    header *h = (header *)buf;
    if (h->type != 14) continue;
    TAP_EXPECT_EQ(h->size, 8);
    if (h->misc & 0x2000) {
      // The sleep's switch is no preemption; a tick may also preempt the
      // task meanwhile, and only such a switch carries the preempt bit.
      if (h->misc == 0x2000) outs++;
      else TAP_EXPECT_EQ(h->misc, 0x6000);
    } else {
      ins++;
    }
  }
  TAP_EXPECT_GE(outs, 1);
  TAP_EXPECT_GE(ins, 1);
  ring_reader crd(cb);
  int cpu_outs = 0, cpu_ins = 0;
  while (crd.next(buf)) {
    header *h = (header *)buf;
    if (h->type != 15) continue;
    TAP_EXPECT_EQ(h->size, 24);
    long other = (long)(unsigned)(u64_at(buf, 8) >> 32), self = (long)(unsigned)(u64_at(buf, 16) >> 32);
    if (self != tid) continue;
    TAP_EXPECT_TRUE(other != tid);
    if (h->misc & 0x2000) cpu_outs++;
    else cpu_ins++;
  }
  TAP_EXPECT_GE(cpu_outs, 1);
  TAP_EXPECT_GE(cpu_ins, 1);
  unmap(b, 3);
  unmap(cb, 3);
  sys::close((int)fd);
  sys::close((int)cfd);
}

// A software event's user page is brought up to date each time the event
// goes on again: after a switch out and back in it holds the faults taken
// before the switch.
void user_page_after_switch() {
  attr_rec a = sample_attr(SW_FAULTS, 0, 0);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  long b = map(fd, 1);
  TAP_EXPECT_TRUE(mapped(b));
  if (!mapped(b)) return;
  user_page *up = (user_page *)b;
  touch_pages(8);
  // A sleep whose time has already passed when its timer is set (a slow
  // host) returns without switching: sleep again until one did.
  struct { long sec, nsec; } ts = {0, 2000000};
  for (int i = 0; i < 20 && __atomic_load_n(&up->offset, __ATOMIC_ACQUIRE) < 8; i++)
    sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  TAP_EXPECT_EQ(up->index, 0u);  // no counter for user reads
  TAP_EXPECT_GE(up->offset, 8ll);
  TAP_EXPECT_GT(up->enabled, 0ull);
  unmap(b, 1);
  sys::close((int)fd);
}

// A program's load and unload: a kernel-symbol record for its code and a
// BPF record with its id and tag (those the information command reports),
// each time.
void bpf_program_records() {
  enum : unsigned long long { W_KSYMBOL = 1ull << 29, W_BPF = 1ull << 30 };
  attr_rec a = sample_attr(SW_FAULTS, 0, 0, W_KSYMBOL | W_BPF);
  long fd = open_event(&a);
  TAP_EXPECT_GE(fd, 0);
  long b = map(fd, 3);
  TAP_EXPECT_TRUE(mapped(b));
  static const insn code[] = {I(0xb7, 0, 0, 0, 0), I(0x95)};  // r0 = 0; exit
  long prog = prog_load(1, code, 2);
  TAP_EXPECT_GE(prog, 0);
  // The program's id and tag as the information command reports them.
  alignas(8) static unsigned char info[64];
  clear();
  put<uint32_t>(0, (uint32_t)prog);
  put<uint32_t>(4, sizeof(info));
  put<uint64_t>(8, addr(info));
  TAP_EXPECT_EQ(bpf(15), 0);
  unsigned info_id;
  unsigned long long info_tag;
  __builtin_memcpy(&info_id, info + 4, 4);
  __builtin_memcpy(&info_tag, info + 8, 8);
  sys::close((int)prog);
  ring_reader rd(b);
  unsigned char buf[512];
  int ksyms = 0, loads = 0, unloads = 0;
  unsigned id = 0;
  unsigned long long tag = 0;
  while (rd.next(buf)) {
    header *h = (header *)buf;
    if (h->type == 17) {
      TAP_EXPECT_EQ((unsigned)(u64_at(buf, 16) >> 32) & 0xffff, 1u);  // a BPF symbol
      unsigned flags = (unsigned)(u64_at(buf, 16) >> 48);
      TAP_EXPECT_EQ(flags, ksyms ? 1u : 0u);  // the unload unregisters it
      TAP_EXPECT_TRUE(u64_at(buf, 8) != 0);
      TAP_EXPECT_EQ(h->size, 24 + ((sys::strlen((const char *)buf + 24) + 8) & ~7ul));
      ksyms++;
    } else if (h->type == 18) {
      TAP_EXPECT_EQ(h->size, 24);
      unsigned kind = (unsigned)u64_at(buf, 8) & 0xffff;
      unsigned pid_ = (unsigned)(u64_at(buf, 8) >> 32);
      if (kind == 1) {
        loads++;
        id = pid_;
        tag = u64_at(buf, 16);
      } else if (kind == 2) {
        unloads++;
        TAP_EXPECT_EQ(pid_, id);
        TAP_EXPECT_EQ(u64_at(buf, 16), tag);
      }
    }
  }
  TAP_EXPECT_EQ(ksyms, 2);
  TAP_EXPECT_EQ(loads, 1);
  TAP_EXPECT_EQ(unloads, 1);
  TAP_EXPECT_EQ(id, info_id);
  TAP_EXPECT_TRUE(tag == info_tag);
  unmap(b, 3);
  sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"ring_shapes", ring_shapes},
    {"fault_samples", fault_samples},
    {"fault_phys_addrs", fault_phys_addrs},
    {"clock_samples", clock_samples},
    {"clock_id_times", clock_id_times},
    {"lost_records", lost_records},
    {"overwrite_and_backward", overwrite_and_backward},
    {"redirected_output", redirected_output},
    {"throttle_records", throttle_records},
    {"refresh_once", refresh_once},
    {"side_band_records", side_band_records},
    {"read_records_at_exit", read_records_at_exit},
    {"namespace_records", namespace_records},
    {"setns_namespace_record", setns_namespace_record},
    {"pid_namespace_ids", pid_namespace_ids},
    {"switch_records", switch_records},
    {"user_page_after_switch", user_page_after_switch},
    {"bpf_program_records", bpf_program_records},
    {"rate_settings", rate_settings},
    {"lock_limit", lock_limit},
};

}  // namespace

extern "C" int main(int, char **) {
  sys::mount_fresh("proc", "/proc", 0555);
  tap::run("perf_records", cases, sizeof(cases) / sizeof(cases[0]));
}
