// The branch trace store from user space.  Booted with "pmu_model=skylake
// pmu_model_pebs=1" the register model has the debug store and BTS and
// stores the branches its ticks see (a loop's back edge, the interrupt):
// "intel_bts" is registered and an AUX area mapped by this program gets
// whole records told by AUX records (a snapshot area too), and the
// branch-instructions event of period 1 opens only when it excludes the
// kernel and samples the user branches; under the emulator's qemu32 there
// is no "intel_bts" (nor an uncore pmu).
#include "../lib/branch_loop.h"
#include "../lib/perf_attr.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_PERF_EVENT_OPEN = 336, NR_IOCTL = 54, NR_MMAP2 = 192, NR_MUNMAP = 91, NR_GETDENTS64 = 220 };
enum : long { PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1 };
enum : unsigned long { C_ENABLE = 0x2400, C_DISABLE = 0x2401 };
enum : unsigned long long { F_DISABLED = 1, F_EXCLUDE_KERNEL = 1ull << 5 };
enum : unsigned long long { S_IP = 1, S_ADDR = 8 };
enum : unsigned { REC_SAMPLE = 9, REC_AUX = 11 };

struct bts_record {
  unsigned long long from, to, flags;
};
static_assert(sizeof(bts_record) == 24);

struct user_page {
  unsigned char head[1024];
  unsigned long long write_pos, read_pos, data_offset, data_size;
  unsigned long long aux_write_pos, aux_read_pos, aux_offset, aux_size;
};

bool model;

using branch_loop_run::back_edge;
using branch_loop_run::inside;
using branch_loop_run::KERNEL_START;
using branch_loop_run::until;

long bts_type() {
  static char buf[32];
  buf[0] = 0;
  if (text::slurp("/sys/bus/event_source/devices/intel_bts/type", buf, sizeof(buf)) <= 0) return -1;
  return sys::parse_long(buf);
}

long open_event(unsigned type, unsigned long long config, unsigned long long interval, unsigned long long flags) {
  attr_rec a = {};
  a.type = type;
  a.size = sizeof(a);
  a.config = config;
  a.sample_interval = interval;
  a.flags = flags;
  return sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0);
}

// The pmus whose names start with `prefix`.
long pmus_named(const char *prefix) {
  static char buf[4096];
  long fd = sys::open("/sys/bus/event_source/devices", 0x10000);  // O_DIRECTORY
  if (fd < 0) return fd;
  long found = 0, n;
  while ((n = sys::call(NR_GETDENTS64, fd, (long)buf, sizeof(buf))) > 0) {
    for (long off = 0; off < n;) {
      unsigned short reclen;
      __builtin_memcpy(&reclen, buf + off + 16, 2);
      if (text::starts(buf + off + 19, prefix)) found++;
      if (!reclen) break;
      off += reclen;
    }
  }
  sys::close((int)fd);
  return found;
}

// Under the emulator's processor neither "intel_bts" nor an uncore pmu.
void presence() {
  if (!model) {
    TAP_EXPECT_EQ(bts_type(), -1);
    TAP_EXPECT_EQ(pmus_named("uncore_"), 0);
    TAP_EXPECT_GT(pmus_named("software"), 0);
    return;
  }
  TAP_EXPECT_GE(bts_type(), 6);
}

// An AUX area of 4 pages: traced until the first chunk's threshold
// interrupt moved the output to the next chunk, then a little longer.  The
// AUX records tell whole records, each at or after the end of the one
// before: a gap is the skip over the old chunk's tail (zeroed) and the
// next one's displacement (under 24 bytes); the last ends at the data
// head.  With the kernel excluded every branch starts in user mode, the
// loop's are its back edge and the interrupts go into the kernel.
void aux_area() {
  if (!model) return;
  long fd = open_event((unsigned)bts_type(), 0, 0, F_DISABLED | F_EXCLUDE_KERNEL);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  long base = sys::call6(NR_MMAP2, 0, 2 * 4096L, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (!TAP_EXPECT_TRUE((unsigned long)base < 0xfffff000ul)) return;
  user_page *up = (user_page *)base;
  up->aux_offset = 2 * 4096;
  up->aux_size = 4 * 4096;
  long aux = sys::call6(NR_MMAP2, 0, 4 * 4096L, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 2);
  if (!TAP_EXPECT_TRUE((unsigned long)aux < 0xfffff000ul)) return;
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_ENABLE, 0), 0);
  until(8000, [&] { return __atomic_load_n(&up->aux_write_pos, __ATOMIC_ACQUIRE) > 4096; });
  TAP_EXPECT_GT((long)__atomic_load_n(&up->aux_write_pos, __ATOMIC_ACQUIRE), 4096);
  until(150, [] { return false; });
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_DISABLE, 0), 0);
  unsigned long long head = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE), end = 0;
  const unsigned char *data = (const unsigned char *)(base + 4096);
  const bts_record *recs = (const bts_record *)aux;
  int records = 0;
  long bad_place = 0, skipped = 0, bad_gap = 0, bad_from = 0, bad_loop = 0, loops = 0, interrupts = 0;
  for (unsigned long long pos = up->read_pos; pos < head;) {
    unsigned char rec[64];
    for (int i = 0; i < 8; i++) rec[i] = data[(pos + i) & 4095];
    unsigned type = *(unsigned *)rec, size = *(unsigned short *)(rec + 6);
    if (size < 8 || size > 64) break;
    for (unsigned i = 8; i < size; i++) rec[i] = data[(pos + i) & 4095];
    pos += size;
    if (type != REC_AUX) continue;
    unsigned long long off = *(unsigned long long *)(rec + 8), len = *(unsigned long long *)(rec + 16);
    records++;
    if (off < end || off % 24 || len % 24 || off + len > 4 * 4096) bad_place++;
    else skipped += (long)(off - end);
    for (unsigned long long i = end; i + 24 < off && off <= 4 * 4096; i++)
      if (((const unsigned char *)aux)[i]) bad_gap++;
    end = off + len;
    for (unsigned long long i = off / 24; i < (off + len) / 24 && off + len <= 4 * 4096; i++) {
      const bts_record &r = recs[i];
      if (!r.from || r.from >= KERNEL_START) bad_from++;
      if (r.to >= KERNEL_START) interrupts++;
      else if (inside(r.from) && !back_edge(r.from, r.to)) bad_loop++;
      else if (back_edge(r.from, r.to)) loops++;
    }
  }
  TAP_EXPECT_GE(records, 1);
  TAP_EXPECT_EQ(bad_place, 0);
  TAP_EXPECT_GT(skipped, 0);
  TAP_EXPECT_EQ(bad_gap, 0);
  TAP_EXPECT_EQ((long)end, (long)up->aux_write_pos);
  TAP_EXPECT_EQ(bad_from, 0);
  TAP_EXPECT_EQ(bad_loop, 0);
  TAP_EXPECT_GT(loops, 0);
  TAP_EXPECT_GT(interrupts, 0);
  sys::call(NR_MUNMAP, aux, 4 * 4096L);
  sys::call(NR_MUNMAP, base, 2 * 4096L);
  sys::close((int)fd);
}

// A snapshot area (the AUX mapping read-only) of 2 pages, one chunk of
// 341 records, traced past its filling: the store stops at the chunk's
// end, and the disable writes an AUX record with the overwrite and
// truncated flags whose data, the newest record just before the record's
// offset, are the whole chunk of branches.
void snapshot() {
  if (!model) return;
  long fd = open_event((unsigned)bts_type(), 0, 0, F_DISABLED | F_EXCLUDE_KERNEL);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  long base = sys::call6(NR_MMAP2, 0, 2 * 4096L, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (!TAP_EXPECT_TRUE((unsigned long)base < 0xfffff000ul)) return;
  user_page *up = (user_page *)base;
  up->aux_offset = 2 * 4096;
  up->aux_size = 2 * 4096;
  long aux = sys::call6(NR_MMAP2, 0, 2 * 4096L, PROT_READ, MAP_SHARED, fd, 2);
  if (!TAP_EXPECT_TRUE((unsigned long)aux < 0xfffff000ul)) return;
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_ENABLE, 0), 0);
  until(600, [] { return false; });
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_DISABLE, 0), 0);
  unsigned long long head = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE);
  const unsigned char *data = (const unsigned char *)(base + 4096);
  unsigned long long off = 0, len = 0, flags = 0;
  int records = 0;
  for (unsigned long long pos = up->read_pos; pos < head;) {
    unsigned char rec[64];
    for (int i = 0; i < 8; i++) rec[i] = data[(pos + i) & 4095];
    unsigned type = *(unsigned *)rec, size = *(unsigned short *)(rec + 6);
    if (size < 8 || size > 64) break;
    for (unsigned i = 8; i < size; i++) rec[i] = data[(pos + i) & 4095];
    pos += size;
    if (type != REC_AUX) continue;
    off = *(unsigned long long *)(rec + 8);
    len = *(unsigned long long *)(rec + 16);
    flags = *(unsigned long long *)(rec + 24);
    records++;
  }
  const unsigned long area = 2 * 4096;
  TAP_EXPECT_GE(records, 1);
  TAP_EXPECT_EQ((long)(flags & 3), 3);  // overwrite, and truncated: the store stopped at the end
  TAP_EXPECT_EQ((long)len, 341L * 24);
  TAP_EXPECT_EQ((long)off, (long)len);
  long bad = 0, loops = 0;
  for (unsigned long long at = 0; at < len && len <= area; at += 24) {
    const bts_record *r = (const bts_record *)(aux + (long)((off + area - len + at) % area));
    if (!r->from || r->from >= KERNEL_START || (inside(r->from) && r->to < KERNEL_START && !back_edge(r->from, r->to)))
      bad++;
    if (back_edge(r->from, r->to)) loops++;
  }
  TAP_EXPECT_EQ(bad, 0);
  TAP_EXPECT_GT(loops, 0);
  sys::call(NR_MUNMAP, aux, 2 * 4096L);
  sys::call(NR_MUNMAP, base, 2 * 4096L);
  sys::close((int)fd);
}

// Branch instructions with period 1 are the BTS pseudo-counter's: refused
// while they count kernel mode; excluding it, the buffer is drained (at
// the latest by the stop) into samples of the user branches only (IP the
// source, address the target), the loop's its back edge.
void pseudo_counter() {
  if (!model) return;
  TAP_EXPECT_EQ(open_event(0, 4, 1, F_DISABLED), -95);  // counts kernel mode
  attr_rec a = {};
  a.type = 0;
  a.size = sizeof(a);
  a.config = 4;
  a.sample_interval = 1;
  a.sample_kinds = S_IP | S_ADDR;
  a.flags = F_DISABLED | F_EXCLUDE_KERNEL;
  long fd = sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  long base = sys::call6(NR_MMAP2, 0, 33 * 4096L, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (!TAP_EXPECT_TRUE((unsigned long)base < 0xfffff000ul)) return;
  user_page *up = (user_page *)base;
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_ENABLE, 0), 0);
  until(400, [] { return false; });
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_DISABLE, 0), 0);
  unsigned long long head = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE), pos = 0;
  const unsigned char *data = (const unsigned char *)(base + 4096);
  long samples = 0, kernel = 0, bad_loop = 0, loops = 0;
  bool ok = head <= up->data_size;
  while (ok && pos < head) {
    unsigned type = *(const unsigned *)(data + pos), size = *(const unsigned short *)(data + pos + 6);
    ok = size >= 8 && !(size & 7) && pos + size <= head;
    if (ok && type == REC_SAMPLE && size == 24) {
      unsigned long long ip = *(const unsigned long long *)(data + pos + 8);
      unsigned long long addr = *(const unsigned long long *)(data + pos + 16);
      samples++;
      if (ip >= KERNEL_START || addr >= KERNEL_START) kernel++;
      if (back_edge(ip, addr)) loops++;
      else if (inside(ip)) bad_loop++;
    }
    pos += size;
  }
  TAP_EXPECT_TRUE(ok);
  TAP_EXPECT_GT(samples, 0);
  TAP_EXPECT_EQ(kernel, 0);
  TAP_EXPECT_EQ(bad_loop, 0);
  TAP_EXPECT_GT(loops, 0);
  sys::call(NR_MUNMAP, base, 33 * 4096L);
  sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"presence", presence},
    {"aux_area", aux_area},
    {"snapshot", snapshot},
    {"pseudo_counter", pseudo_counter},
};

}  // namespace

extern "C" int main(int, char **) {
  sys::mount_fresh("proc", "/proc", 0555);
  sys::mount_fresh("sysfs", "/sys", 0555);
  static char cmdline[512];
  if (text::slurp("/proc/cmdline", cmdline, sizeof(cmdline)) > 0) model = text::contains(cmdline, "pmu_model_pebs=1");
  tap::run("perf_bts", cases, sizeof(cases) / sizeof(cases[0]));
}
