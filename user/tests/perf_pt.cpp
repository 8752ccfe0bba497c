// Processor trace from user space.  Booted with "pmu_model=skylake
// pmu_model_pt=1" the register model traces: "intel_pt" shows its formats
// and capabilities, and an AUX area mapped by this program fills with the
// model's trace bytes, told by AUX records, and snapshot areas hold the
// newest bytes; without the model (the
// emulator's processors have no trace) there is no "intel_pt".
#include "../lib/perf_attr.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_PERF_EVENT_OPEN = 336, NR_IOCTL = 54, NR_MMAP2 = 192, NR_MUNMAP = 91, NR_CLOCK_GETTIME = 265 };
enum : long { PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1 };
enum : unsigned long { C_ENABLE = 0x2400, C_DISABLE = 0x2401 };
enum : unsigned { REC_AUX = 11, REC_ITRACE_START = 12 };

struct user_page {
  unsigned char head[1024];
  unsigned long long write_pos, read_pos, data_offset, data_size;
  unsigned long long aux_write_pos, aux_read_pos, aux_offset, aux_size;
};

bool model;
const char *const DIR = "/sys/bus/event_source/devices/intel_pt/";

// The file's text, or "" when it cannot be read.
const char *attr(const char *name) {
  static char path[128], buf[64];
  tap::format(path, sizeof(path), "%s%s", DIR, name);
  buf[0] = 0;
  if (text::slurp(path, buf, sizeof(buf)) <= 0) buf[0] = 0;
  return buf;
}

bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

long now_ms() {
  struct { long sec, nsec; } ts = {0, 0};
  sys::call(NR_CLOCK_GETTIME, 1, (long)&ts);
  return ts.sec * 1000 + ts.nsec / 1000000;
}

void presence() {
  if (!model) {
    TAP_EXPECT_TRUE(same(attr("type"), ""));
    return;
  }
  TAP_EXPECT_TRUE(sys::parse_long(attr("type")) >= 6);
  static const struct {
    const char *name, *text;
  } rows[] = {
      {"format/pt", "config:0\n"},          {"format/branch", "config:13\n"},
      {"format/psb_period", "config:24-27\n"}, {"caps/topa_output", "1\n"},
      {"caps/topa_multiple_entries", "1\n"}, {"caps/num_address_ranges", "2\n"},
      {"caps/mtc_periods", "9\n"},          {"caps/psb_periods", "3\n"},
      {"max_nonturbo_ratio", "36\n"},       {"tsc_art_ratio", "0:0\n"},
      {"nr_addr_filters", "2\n"},
  };
  for (auto &r : rows) TAP_EXPECT_TRUE(same(attr(r.name), r.text));
}

// An AUX area of 8 pages traced for 300 ms of this task's running: the
// records tell what the model wrote, the bytes are its stream in order.
void trace_records() {
  if (!model) return;
  attr_rec a = {};
  a.type = (unsigned)sys::parse_long(attr("type"));
  a.size = sizeof(a);
  a.config = 0x2001;  // trace, branch packets
  a.flags = 1;        // disabled
  long fd = sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  long base = sys::call6(NR_MMAP2, 0, 2 * 4096L, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  TAP_EXPECT_TRUE((unsigned long)base < 0xfffff000ul);
  user_page *up = (user_page *)base;
  up->aux_offset = 2 * 4096;
  up->aux_size = 8 * 4096;
  long aux = sys::call6(NR_MMAP2, 0, 8 * 4096L, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 2);
  if (!TAP_EXPECT_TRUE((unsigned long)aux < 0xfffff000ul)) return;
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_ENABLE, 0), 0);
  for (long end = now_ms() + 300; now_ms() < end;) {
  }
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_DISABLE, 0), 0);
  unsigned long long head = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE);
  const unsigned char *data = (const unsigned char *)(base + 4096);
  unsigned long long next = 0, total = 0;
  int records = 0, itrace = 0;
  bool contiguous = true;
  for (unsigned long long pos = up->read_pos; pos < head;) {
    unsigned char rec[64];
    for (int i = 0; i < 8; i++) rec[i] = data[(pos + i) & 4095];
    unsigned type = *(unsigned *)rec, size = *(unsigned short *)(rec + 6);
    if (size < 8 || size > 64) break;
    for (unsigned i = 8; i < size; i++) rec[i] = data[(pos + i) & 4095];
    if (type == REC_ITRACE_START) itrace++;
    if (type == REC_AUX) {
      unsigned long long off = *(unsigned long long *)(rec + 8), len = *(unsigned long long *)(rec + 16);
      if (off != next) contiguous = false;
      next = off + len;
      total += len;
      records++;
    }
    pos += size;
  }
  TAP_EXPECT_GT(records, 0);
  TAP_EXPECT_EQ(itrace, 1);
  TAP_EXPECT_TRUE(contiguous);
  TAP_EXPECT_GT((long)total, 0);
  TAP_EXPECT_EQ((long)up->aux_write_pos, (long)total);
  TAP_EXPECT_TRUE(total < 8 * 4096);
  // The model's bytes: high bit set, each 7 above the one before (mod 128).
  const unsigned char *t = (const unsigned char *)aux;
  long bad = 0;
  for (unsigned long long i = 0; i < total; i++) {
    if (!(t[i] & 0x80)) bad++;
    if (i && ((t[i] - t[i - 1]) & 0x7f) != 7) bad++;
  }
  TAP_EXPECT_EQ(bad, 0);
  // A filter of size 0 is refused, a sized one taken.
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, 0x40042406L, (long)"filter 0x1000/0"), -95);
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, 0x40042406L, (long)"filter 0x8048000/0x1000"), 0);
}

// Snapshot areas (mapped read-only) of one page (a single range) and of
// four (ToPA): every stop (the disable, and each switch away from this
// task) writes an AUX record with the overwrite flag that covers the whole
// area, the newest byte just before the record's head.
void snapshots() {
  if (!model) return;
  static const long sizes[] = {1, 4};
  for (long pages : sizes) {
    attr_rec a = {};
    a.type = (unsigned)sys::parse_long(attr("type"));
    a.size = sizeof(a);
    a.config = 0x2001;
    a.flags = 1;
    long fd = sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0);
    if (!TAP_EXPECT_GE(fd, 0)) return;
    long base = sys::call6(NR_MMAP2, 0, 2 * 4096L, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (!TAP_EXPECT_TRUE((unsigned long)base < 0xfffff000ul)) return;
    user_page *up = (user_page *)base;
    up->aux_offset = 2 * 4096;
    up->aux_size = (unsigned long long)pages * 4096;
    long aux = sys::call6(NR_MMAP2, 0, pages * 4096L, PROT_READ, MAP_SHARED, fd, 2);
    if (!TAP_EXPECT_TRUE((unsigned long)aux < 0xfffff000ul)) return;
    TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_ENABLE, 0), 0);
    for (long end = now_ms() + 500; now_ms() < end;) {
    }
    TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)C_DISABLE, 0), 0);
    unsigned long long head = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE);
    const unsigned char *data = (const unsigned char *)(base + 4096);
    int records = 0;
    unsigned long long off = 0, len = 0, flags = 0;
    for (unsigned long long pos = up->read_pos; pos < head;) {
      unsigned char rec[64];
      for (int i = 0; i < 8; i++) rec[i] = data[(pos + i) & 4095];
      unsigned type = *(unsigned *)rec, size = *(unsigned short *)(rec + 6);
      if (size < 8 || size > 64) break;
      for (unsigned i = 8; i < size; i++) rec[i] = data[(pos + i) & 4095];
      if (type == REC_AUX) {
        off = *(unsigned long long *)(rec + 8);
        len = *(unsigned long long *)(rec + 16);
        flags = *(unsigned long long *)(rec + 24);
        records++;
      }
      pos += size;
    }
    unsigned long area = (unsigned long)pages * 4096;
    TAP_EXPECT_GE(records, 1);
    TAP_EXPECT_EQ((long)len, (long)area);
    TAP_EXPECT_EQ((long)(flags & 2), 2);
    TAP_EXPECT_TRUE(off < area);
    const unsigned char *t = (const unsigned char *)aux;
    long bad = 0;
    for (unsigned long i = 0; i + 1 < area; i++) {
      unsigned char x = t[(off + i) % area], y = t[(off + i + 1) % area];
      if (!(x & 0x80) || ((y - x) & 0x7f) != 7) bad++;
    }
    TAP_EXPECT_EQ(bad, 0);
    // The event goes with its last mapping and its file.
    sys::call(NR_MUNMAP, aux, pages * 4096L);
    sys::call(NR_MUNMAP, base, 2 * 4096L);
    sys::close((int)fd);
  }
}

const tap::test_case cases[] = {
    {"presence", presence},
    {"trace_records", trace_records},
    {"snapshots", snapshots},
};

}  // namespace

extern "C" int main(int, char **) {
  sys::mount_fresh("proc", "/proc", 0555);
  sys::mount_fresh("sysfs", "/sys", 0555);
  static char cmdline[512];
  if (text::slurp("/proc/cmdline", cmdline, sizeof(cmdline)) > 0) model = text::contains(cmdline, "pmu_model_pt=1");
  tap::run("perf_pt", cases, sizeof(cases) / sizeof(cases[0]));
}
