// The AUX area from user space, against the test build's "aux_test" PMU
// (booted with perf_aux_test.enable=1), whose driver writes a byte pattern
// into the area at each read of the event: the mapping checks, a writable
// area filled to its last byte and refused until the reader makes room,
// the truncated flag, overwrite mode, records of empty ends, skips, the
// itrace-start record, unmapping, AUX sampling and the lock limit.
#include "../lib/perf_attr.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_PERF_EVENT_OPEN = 336, NR_IOCTL = 54, NR_MMAP2 = 192, NR_MUNMAP = 91, NR_POLL = 168 };
enum : long { PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1 };
enum : unsigned long { C_ENABLE = 0x2400, C_DISABLE = 0x2401 };
enum : unsigned { REC_AUX = 11, REC_ITRACE_START = 12 };
enum : unsigned long long { F_DISABLED = 1, FLAG_TRUNCATED = 1, FLAG_OVERWRITE = 2, FLAG_PARTIAL = 4 };

struct user_page {
  unsigned char head[1024];
  unsigned long long write_pos, read_pos, data_offset, data_size;
  unsigned long long aux_write_pos, aux_read_pos, aux_offset, aux_size;
};

unsigned pmu_type;

unsigned read_type() {
  sys::mount_fresh("sysfs", "/sys", 0555);
  char buf[16] = {};
  long fd = sys::open("/sys/bus/event_source/devices/aux_test/type", sys::O_RDONLY);
  if (fd < 0) return 0;
  long n = sys::read((int)fd, buf, sizeof(buf) - 1);
  sys::close((int)fd);
  if (n <= 0) return 0;
  for (long i = 0; i < n; i++)
    if (buf[i] == '\n') buf[i] = 0;
  return (unsigned)sys::parse_long(buf);
}

long open_aux(unsigned long long bytes, unsigned long long skip = 0, unsigned long long flags = 0) {
  attr_rec a = {};
  a.type = pmu_type;
  a.size = sizeof(a);
  a.config = bytes;
  a.config1 = skip;
  a.config2 = flags;
  a.flags = F_DISABLED;
  return sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0);
}
long ioctl(long fd, unsigned long cmd, long arg = 0) { return sys::call(NR_IOCTL, fd, (long)cmd, arg); }
long map_at(long fd, long pages, long pgoff, long prot = PROT_READ | PROT_WRITE) {
  return sys::call6(NR_MMAP2, 0, pages * 4096L, prot, MAP_SHARED, fd, pgoff);
}
bool mapped(long addr) { return (unsigned long)addr < 0xfffff000ul; }
long long drive(long fd) {
  long long v = -1;
  return sys::read((int)fd, &v, 8) == 8 ? v : -1;
}
// Lets the event's deferred work (disabling, wake-ups) run.
void settle() {
  struct { long sec, nsec; } ts = {0, 20000000};
  sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
}
unsigned char pattern(unsigned long long pos) { return (unsigned char)((pos & 0xff) ^ 0x5a); }

struct aux_rec {
  unsigned long long offset, size, flags;
};

// The AUX records of a 1+1-page data area, at most max; itrace-start records counted.
int aux_records(long base, aux_rec *out, int max, int *itrace = nullptr) {
  user_page *up = (user_page *)base;
  unsigned long long head = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE);
  const unsigned char *data = (const unsigned char *)(base + 4096);
  int n = 0;
  for (unsigned long long pos = up->read_pos; pos < head;) {
    unsigned char rec[64];
    for (int i = 0; i < 8; i++) rec[i] = data[(pos + i) & 4095];
    unsigned type = *(unsigned *)rec, size = *(unsigned short *)(rec + 6);
    if (size < 8 || size > 64) break;
    for (unsigned i = 8; i < size; i++) rec[i] = data[(pos + i) & 4095];
    if (type == REC_AUX && n < max) __builtin_memcpy(&out[n++], rec + 8, sizeof(aux_rec));
    if (type == REC_ITRACE_START && itrace) ++*itrace;
    pos += size;
  }
  up->read_pos = head;
  return n;
}

// An event with its data area (1+1 pages) and an AUX area of `pages`.
struct aux_setup {
  long fd = -1, base = -1, aux = -1;
  int pages = 0;
  bool ok = false;
  aux_setup(unsigned long long bytes, int p, bool writable, unsigned long long skip = 0,
            unsigned long long flags = 0)
      : pages(p) {
    fd = open_aux(bytes, skip, flags);
    if (fd < 0) return;
    base = map_at(fd, 2, 0);
    if (!mapped(base)) return;
    user_page *up = (user_page *)base;
    up->aux_offset = 2 * 4096;
    up->aux_size = (unsigned long long)p * 4096;
    aux = map_at(fd, p, 2, writable ? PROT_READ | PROT_WRITE : PROT_READ);
    ok = mapped(aux);
  }
  ~aux_setup() {
    if (mapped(aux)) sys::call(NR_MUNMAP, aux, pages * 4096L);
    if (mapped(base)) sys::call(NR_MUNMAP, base, 2 * 4096L);
    if (fd >= 0) sys::close((int)fd);
  }
  user_page *up() { return (user_page *)base; }
  bool data_ok(unsigned long long from, unsigned long long to) {
    unsigned long long size = (unsigned long long)pages * 4096;
    for (unsigned long long pos = from; pos < to; pos += 997)
      if (((const unsigned char *)aux)[pos & (size - 1)] != pattern(pos)) return false;
    return ((const unsigned char *)aux)[(to - 1) & (size - 1)] == pattern(to - 1);
  }
};

// Before the data area, inside it, of a size that is not a power of two,
// not the size the user page names, or a writable single page: -EINVAL.
void mapping_checks() {
  long fd = open_aux(16);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(map_at(fd, 2, 2), -22);  // no ring yet
  long base = map_at(fd, 2, 0);
  TAP_EXPECT_TRUE(mapped(base));
  user_page *up = (user_page *)base;
  up->aux_offset = 4096;
  up->aux_size = 4096;
  TAP_EXPECT_EQ(map_at(fd, 1, 1), -22);  // inside the data area
  up->aux_offset = 2 * 4096;
  up->aux_size = 3 * 4096;
  TAP_EXPECT_EQ(map_at(fd, 3, 2), -22);  // three pages
  up->aux_size = 4 * 4096;
  TAP_EXPECT_EQ(map_at(fd, 2, 2), -22);  // not the named size
  TAP_EXPECT_EQ(map_at(fd, 4, 3), -22);  // not at the named offset
  up->aux_size = 4096;
  TAP_EXPECT_EQ(map_at(fd, 1, 2), -22);  // writable: two chunks needed
  long ro = map_at(fd, 1, 2, PROT_READ);
  TAP_EXPECT_TRUE(mapped(ro));
  TAP_EXPECT_EQ(up->aux_write_pos, 0ull);
  up->aux_size = 2 * 4096;
  TAP_EXPECT_EQ(map_at(fd, 2, 2, PROT_READ), -22);  // another size of the existing area
  sys::call(NR_MUNMAP, ro, 4096);
  up->aux_size = 2 * 4096;
  long rw = map_at(fd, 2, 2);  // the old area is gone: a new one
  TAP_EXPECT_TRUE(mapped(rw));
  sys::call(NR_MUNMAP, rw, 2 * 4096);
  sys::call(NR_MUNMAP, base, 2 * 4096);
  sys::close((int)fd);
}

// A writable 16-page area with the tail never moved takes 65535 bytes; the
// next begin fails, turns the event off and wakes the reader; once the
// reader has consumed, enabling again writes on across the wrap.
void fill_and_refuse() {
  aux_setup s(65535, 16, true);
  TAP_EXPECT_TRUE(s.ok);
  if (!s.ok) return;
  TAP_EXPECT_EQ(ioctl(s.fd, C_ENABLE), 0);
  TAP_EXPECT_EQ(drive(s.fd), 65535);
  TAP_EXPECT_EQ(s.up()->aux_write_pos, 65535ull);
  TAP_EXPECT_TRUE(s.data_ok(0, 65535));
  struct { int fd; short events, revents; } p = {(int)s.fd, 1, 0};
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, 1000), 1);
  TAP_EXPECT_EQ(p.revents & 1, 1);
  settle();
  aux_rec r[4];
  int itrace = 0;
  TAP_EXPECT_EQ(aux_records(s.base, r, 4, &itrace), 1);
  TAP_EXPECT_EQ(itrace, 1);
  TAP_EXPECT_EQ(r[0].offset, 0ull);
  TAP_EXPECT_EQ(r[0].size, 65535ull);
  TAP_EXPECT_EQ(r[0].flags, 0ull);
  TAP_EXPECT_EQ(drive(s.fd), 65535);  // off: nothing more
  TAP_EXPECT_EQ(s.up()->aux_write_pos, 65535ull);
  s.up()->aux_read_pos = 65535;
  TAP_EXPECT_EQ(ioctl(s.fd, C_ENABLE), 0);
  TAP_EXPECT_EQ(drive(s.fd), 2 * 65535);
  TAP_EXPECT_EQ(s.up()->aux_write_pos, 2 * 65535ull);
  TAP_EXPECT_TRUE(s.data_ok(65535, 2 * 65535));
  TAP_EXPECT_EQ(aux_records(s.base, r, 4, &itrace), 1);
  TAP_EXPECT_EQ(itrace, 1);  // once per event
  TAP_EXPECT_EQ(r[0].offset, 65535ull);
  TAP_EXPECT_EQ(r[0].size, 65535ull);
}

// A driver that has to stop early sets the truncated flag: the record
// carries it and the event goes off; driver flags pass through unchanged.
void truncated_and_flags() {
  aux_setup s(70000, 16, true, 0, FLAG_PARTIAL);
  TAP_EXPECT_TRUE(s.ok);
  if (!s.ok) return;
  ioctl(s.fd, C_ENABLE);
  TAP_EXPECT_EQ(drive(s.fd), 65535);
  settle();
  aux_rec r[4];
  TAP_EXPECT_EQ(aux_records(s.base, r, 4), 1);
  TAP_EXPECT_EQ(r[0].size, 65535ull);
  TAP_EXPECT_EQ(r[0].flags, FLAG_TRUNCATED | FLAG_PARTIAL);
  s.up()->aux_read_pos = 65535;
  TAP_EXPECT_EQ(drive(s.fd), 65535);  // off until enabled again
}

// A read-only area is written over: each record has the overwrite flag and
// the new head as its offset; the reader's tail is not consulted.
void overwrite_mode() {
  aux_setup s(5000, 4, false);
  TAP_EXPECT_TRUE(s.ok);
  if (!s.ok) return;
  ioctl(s.fd, C_ENABLE);
  for (int i = 1; i <= 5; i++) TAP_EXPECT_EQ(drive(s.fd), 5000 * i);
  TAP_EXPECT_EQ(s.up()->aux_write_pos, 25000ull);
  TAP_EXPECT_TRUE(s.data_ok(25000 - 16384, 25000));
  aux_rec r[8];
  TAP_EXPECT_EQ(aux_records(s.base, r, 8), 5);
  for (int i = 0; i < 5; i++) {
    TAP_EXPECT_EQ(r[i].offset, 5000ull * (unsigned)(i + 1));
    TAP_EXPECT_EQ(r[i].size, 5000ull);
    TAP_EXPECT_EQ(r[i].flags, FLAG_OVERWRITE);
  }
}

// An end with nothing written and no driver flag writes no record, in
// either mode; with a driver flag it does.
void empty_ends() {
  struct {
    bool writable;
    unsigned long long flags;
    int records;
    unsigned long long expect_flags;
  } rows[] = {
      {true, 0, 0, 0}, {false, 0, 0, 0}, {true, FLAG_PARTIAL, 1, FLAG_PARTIAL},
      {false, FLAG_PARTIAL, 1, FLAG_PARTIAL | FLAG_OVERWRITE},
  };
  for (auto &row : rows) {
    aux_setup s(0, 4, row.writable, 0, row.flags);
    TAP_EXPECT_TRUE(s.ok);
    if (!s.ok) continue;
    ioctl(s.fd, C_ENABLE);
    TAP_EXPECT_EQ(drive(s.fd), 0);
    aux_rec r[4];
    TAP_EXPECT_EQ(aux_records(s.base, r, 4), row.records);
    if (row.records) {
      TAP_EXPECT_EQ(r[0].size, 0ull);
      TAP_EXPECT_EQ(r[0].flags, row.expect_flags);
    }
  }
}

// A skip moves the head without writing; a skip beyond the room left is
// refused and changes nothing.
void skips() {
  aux_setup s(100, 4, true, 1000);
  TAP_EXPECT_TRUE(s.ok);
  if (!s.ok) return;
  ioctl(s.fd, C_ENABLE);
  TAP_EXPECT_EQ(drive(s.fd), 100);
  TAP_EXPECT_EQ(s.up()->aux_write_pos, 1100ull);
  aux_rec r[4];
  TAP_EXPECT_EQ(aux_records(s.base, r, 4), 1);
  TAP_EXPECT_EQ(r[0].offset, 1000ull);
  TAP_EXPECT_EQ(r[0].size, 100ull);
  TAP_EXPECT_TRUE(s.data_ok(1000, 1100));

  aux_setup big(100, 4, true, 20000);
  TAP_EXPECT_TRUE(big.ok);
  if (!big.ok) return;
  ioctl(big.fd, C_ENABLE);
  TAP_EXPECT_EQ(drive(big.fd), 0);
  TAP_EXPECT_EQ(big.up()->aux_write_pos, 0ull);
  TAP_EXPECT_EQ(aux_records(big.base, r, 4), 0);
}

// Unmapping the area stops the writer: reads write nothing, and a new
// area of another size can be mapped and written; an area unmapped in
// pieces goes with its last piece.
void unmap_and_remap() {
  aux_setup s(64, 4, true);
  TAP_EXPECT_TRUE(s.ok);
  if (!s.ok) return;
  ioctl(s.fd, C_ENABLE);
  TAP_EXPECT_EQ(drive(s.fd), 64);
  sys::call(NR_MUNMAP, s.aux, 4 * 4096L);
  s.aux = -1;
  TAP_EXPECT_EQ(drive(s.fd), 64);
  s.up()->aux_size = 8 * 4096;
  s.aux = map_at(s.fd, 8, 2);
  s.pages = 8;
  TAP_EXPECT_TRUE(mapped(s.aux));
  ioctl(s.fd, C_DISABLE);
  ioctl(s.fd, C_ENABLE);
  TAP_EXPECT_EQ(drive(s.fd), 128);
  TAP_EXPECT_EQ(s.up()->aux_write_pos, 64ull);
  TAP_EXPECT_TRUE(s.data_ok(0, 64));
  // Unmapped in two pieces: the area goes with the last one.
  sys::call(NR_MUNMAP, s.aux + 4 * 4096, 4 * 4096L);
  s.up()->aux_size = 2 * 4096;
  TAP_EXPECT_EQ(map_at(s.fd, 2, 2), -22);  // the 8-page area is still there
  sys::call(NR_MUNMAP, s.aux, 4 * 4096L);
  s.aux = map_at(s.fd, 2, 2);
  s.pages = 2;
  TAP_EXPECT_TRUE(mapped(s.aux));
}

// A software event of the group samples the newest AUX bytes of its
// leader; the open call's rules for AUX partners.
void aux_sampling() {
  aux_setup s(100, 4, true);
  TAP_EXPECT_TRUE(s.ok);
  if (!s.ok) return;
  ioctl(s.fd, C_ENABLE);
  TAP_EXPECT_EQ(drive(s.fd), 100);
  attr_rec a = {};
  a.type = 1;
  a.size = sizeof(a);
  a.config = 2;  // page faults
  a.sample_interval = 1;
  a.sample_kinds = 1ull << 20;  // AUX bytes
  a.aux_sample = 256;
  a.flags = 1ull << 5;
  long sfd = sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, s.fd, 0);
  TAP_EXPECT_GE(sfd, 0);
  long sb = map_at(sfd, 2, 0);
  TAP_EXPECT_TRUE(mapped(sb));
  long p = sys::call6(NR_MMAP2, 0, 3 * 4096, 3, 0x22, -1, 0);
  for (int i = 0; i < 3; i++) ((volatile char *)p)[i * 4096] = 1;
  user_page *up = (user_page *)sb;
  unsigned long long head = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE);
  const unsigned char *data = (const unsigned char *)(sb + 4096);
  int samples = 0;
  for (unsigned long long pos = 0; pos + 8 <= head;) {
    unsigned type = *(const unsigned *)(data + (pos & 4095));
    unsigned size = *(const unsigned short *)(data + ((pos + 6) & 4095));
    if (size < 8) break;
    if (type == 9) {
      samples++;
      TAP_EXPECT_EQ(size, 8u + 8u + 256u);
      unsigned long long aux_size = 0;
      for (int i = 0; i < 8; i++) ((unsigned char *)&aux_size)[i] = data[(pos + 8 + i) & 4095];
      TAP_EXPECT_EQ(aux_size, 256ull);
      bool ok = true;
      for (unsigned i = 0; i < 256; i++) {
        unsigned char b = data[(pos + 16 + i) & 4095];
        if (b != (i < 156 ? 0 : pattern(i - 156))) ok = false;
      }
      TAP_EXPECT_TRUE(ok);
    }
    pos += size;
  }
  TAP_EXPECT_GE(samples, 3);

  // The leader goes: the partnership with it goes, and once the sibling is
  // on again its samples carry no AUX bytes.
  sys::call(NR_MUNMAP, s.aux, 4 * 4096L);
  sys::call(NR_MUNMAP, s.base, 2 * 4096L);
  sys::close((int)s.fd);
  s.aux = s.base = s.fd = -1;
  up->read_pos = head;
  settle();  // taken off with the partnership, the sibling goes on again at a switch
  p = sys::call6(NR_MMAP2, 0, 2 * 4096, 3, 0x22, -1, 0);
  for (int i = 0; i < 2; i++) ((volatile char *)p)[i * 4096] = 1;
  unsigned long long head2 = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE);
  // (Reading the ring above may itself have faulted while the leader was
  // there: only the samples from the first bare one on count.)
  int bare = 0;
  for (unsigned long long pos = head; pos + 8 <= head2;) {
    unsigned type = *(const unsigned *)(data + (pos & 4095));
    unsigned size = *(const unsigned short *)(data + ((pos + 6) & 4095));
    if (size < 8) break;
    if (type == 9 && (bare || size == 16)) {
      bare++;
      TAP_EXPECT_EQ(size, 16u);
      TAP_EXPECT_EQ(*(const unsigned long long *)(data + ((pos + 8) & 4095)), 0ull);
    }
    pos += size;
  }
  TAP_EXPECT_GE(bare, 2);
  sys::call(NR_MUNMAP, sb, 2 * 4096L);
  sys::close((int)sfd);

  // The rules: a leader that takes snapshots, not both AUX settings, and
  // AUX output only from PMUs that offer it.
  TAP_EXPECT_EQ(sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0), -22);  // no leader
  attr_rec sw = a;
  sw.sample_kinds = 0;
  sw.aux_sample = 0;
  long swfd = sys::call(NR_PERF_EVENT_OPEN, (long)&sw, 0, -1, -1, 0);
  TAP_EXPECT_GE(swfd, 0);
  TAP_EXPECT_EQ(sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, swfd, 0), -22);  // no snapshots
  sys::close((int)swfd);
  attr_rec both = a;
  both.flags |= 1ull << 31;  // AUX output as well
  TAP_EXPECT_EQ(sys::call(NR_PERF_EVENT_OPEN, (long)&both, 0, -1, s.fd, 0), -95);
  attr_rec out = sw;
  out.flags |= 1ull << 31;
  TAP_EXPECT_EQ(sys::call(NR_PERF_EVENT_OPEN, (long)&out, 0, -1, s.fd, 0), -95);
}

// AUX pages are charged like data pages: beyond the per-user allowance
// and a lock limit of 0, an unprivileged user's AUX mapping is refused
// with -EPERM.
void aux_lock_limit() {
  const char *settings[][2] = {{"/proc/sys/kernel/perf_event_mlock_kb", "8"},
                               {"/proc/sys/kernel/perf_event_paranoid", "1"}};
  for (auto &st : settings) {
    long fd = sys::open(st[0], sys::O_WRONLY);
    TAP_EXPECT_GE(fd, 0);
    sys::write((int)fd, st[1], 1);
    sys::close((int)fd);
  }
  struct { unsigned long cur, max; } lim = {0, 0};
  TAP_EXPECT_EQ(sys::call(75, 8, (long)&lim), 0);                  // RLIMIT_MEMLOCK 0
  TAP_EXPECT_EQ(sys::call(208, 65534, 65534, 65534), 0);           // setresuid
  long fd = open_aux(16);
  TAP_EXPECT_GE(fd, 0);
  long base = map_at(fd, 2, 0);  // within the allowance of 2 pages
  TAP_EXPECT_TRUE(mapped(base));
  user_page *up = (user_page *)base;
  up->aux_offset = 2 * 4096;
  up->aux_size = 4 * 4096;
  TAP_EXPECT_EQ(map_at(fd, 4, 2), -1);
}

const tap::test_case cases[] = {
    {"mapping_checks", mapping_checks},
    {"fill_and_refuse", fill_and_refuse},
    {"truncated_and_flags", truncated_and_flags},
    {"overwrite_mode", overwrite_mode},
    {"empty_ends", empty_ends},
    {"skips", skips},
    {"unmap_and_remap", unmap_and_remap},
    {"aux_sampling", aux_sampling},
    {"aux_lock_limit", aux_lock_limit},
};

}  // namespace

extern "C" int main(int, char **) {
  sys::mount_fresh("proc", "/proc", 0555);
  pmu_type = read_type();
  tap::run("perf_aux", cases, sizeof(cases) / sizeof(cases[0]));
}
