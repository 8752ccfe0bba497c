// The system-wide files of /proc and mount propagation seen from user
// space: "shared:N" in mountinfo once a mount is made shared, a mount under
// one peer appearing under the bound other, a slave receiving but not
// sending, an unbindable mount refusing a bind, /proc/mounts through its
// link; the /proc/devices headings, the interrupt counts of /proc/stat and
// the formats of meminfo, uptime, loadavg and version; the drop_caches
// setting's bounds, its log line and the bit that silences it; the
// overcommit settings; the zone
// reports (zoneinfo, buddyinfo, pagetypeinfo, the fragmentation indexes);
// the image's own parameters under /sys/module.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

using text::find;
using text::line_with;
using text::slurp;
using text::starts;

enum : long { NR_UMOUNT2 = 52 };
enum : unsigned long { MS_BIND = 0x1000, MS_UNBINDABLE = 0x20000, MS_SLAVE = 0x80000, MS_SHARED = 0x100000 };

char buf[16384];

long mkdir(const char *path) { return sys::call(sys::NR_MKDIR, (long)path, 0755); }
long mount(const char *source, const char *target, const char *type, unsigned long flags) {
  return sys::call(sys::NR_MOUNT, (long)source, (long)target, (long)type, (long)flags, 0);
}
long umount(const char *target) { return sys::call(NR_UMOUNT2, (long)target, 0); }
long tmpfs_at(const char *dir) {
  mkdir(dir);
  return mount("tmpfs", dir, "tmpfs", 0);
}

// The mountinfo line of the mount at `place` (" place " is searched), or "".
const char *mountinfo_line(const char *place, char *out, size_t size) {
  char needle[64];
  tap::format(needle, sizeof(needle), " %s ", place);
  if (slurp("/proc/self/mountinfo", buf, sizeof(buf)) <= 0) {
    out[0] = 0;
    return out;
  }
  return line_with(buf, needle, out, size);
}

// The number after "key" in line, or -1.
long number_after(const char *line, const char *key) {
  const char *p = find(line, key);
  if (!p) return -1;
  p += text::length(key);
  long v = 0;
  if (*p < '0' || *p > '9') return -1;
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return v;
}

void mountinfo_shared_after_making_shared() {
  char line[256];
  TAP_EXPECT_EQ(tmpfs_at("/s1"), 0);
  TAP_EXPECT_EQ(number_after(mountinfo_line("/s1", line, sizeof(line)), "shared:"), -1);
  TAP_EXPECT_EQ(mount(nullptr, "/s1", nullptr, MS_SHARED), 0);
  mountinfo_line("/s1", line, sizeof(line));
  TAP_EXPECT_TRUE(number_after(line, "shared:") > 0);
  TAP_EXPECT_TRUE(find(line, " - tmpfs tmpfs rw") != nullptr);
  TAP_EXPECT_EQ(umount("/s1"), 0);
}

void bind_propagates_to_peer() {
  char line[256];
  TAP_EXPECT_EQ(tmpfs_at("/p1"), 0);
  TAP_EXPECT_EQ(mount(nullptr, "/p1", nullptr, MS_SHARED), 0);
  TAP_EXPECT_EQ(mkdir("/p1/sub"), 0);
  mkdir("/p2");
  TAP_EXPECT_EQ(mount("/p1", "/p2", nullptr, MS_BIND), 0);
  long group = number_after(mountinfo_line("/p1", line, sizeof(line)), "shared:");
  TAP_EXPECT_TRUE(group > 0);
  TAP_EXPECT_EQ(number_after(mountinfo_line("/p2", line, sizeof(line)), "shared:"), group);
  // A mount under one peer is repeated under the other; so is its unmount.
  TAP_EXPECT_EQ(mount("tmpfs", "/p1/sub", "tmpfs", 0), 0);
  TAP_EXPECT_TRUE(*mountinfo_line("/p2/sub", line, sizeof(line)) != 0);
  TAP_EXPECT_EQ(umount("/p1/sub"), 0);
  TAP_EXPECT_EQ(*mountinfo_line("/p2/sub", line, sizeof(line)), 0);
  TAP_EXPECT_EQ(umount("/p2"), 0);
  TAP_EXPECT_EQ(umount("/p1"), 0);
}

void slave_receives_but_does_not_send() {
  char line[256];
  TAP_EXPECT_EQ(tmpfs_at("/v1"), 0);
  TAP_EXPECT_EQ(mount(nullptr, "/v1", nullptr, MS_SHARED), 0);
  TAP_EXPECT_EQ(mkdir("/v1/in"), 0);
  TAP_EXPECT_EQ(mkdir("/v1/out"), 0);
  mkdir("/v2");
  TAP_EXPECT_EQ(mount("/v1", "/v2", nullptr, MS_BIND), 0);
  TAP_EXPECT_EQ(mount(nullptr, "/v2", nullptr, MS_SLAVE), 0);
  long group = number_after(mountinfo_line("/v1", line, sizeof(line)), "shared:");
  mountinfo_line("/v2", line, sizeof(line));
  TAP_EXPECT_EQ(number_after(line, "master:"), group);
  TAP_EXPECT_EQ(number_after(line, "shared:"), -1);
  TAP_EXPECT_EQ(mount("tmpfs", "/v1/in", "tmpfs", 0), 0);
  TAP_EXPECT_TRUE(*mountinfo_line("/v2/in", line, sizeof(line)) != 0);
  TAP_EXPECT_EQ(mount("tmpfs", "/v2/out", "tmpfs", 0), 0);
  TAP_EXPECT_EQ(*mountinfo_line("/v1/out", line, sizeof(line)), 0);
  for (const char *where : (const char *[]){"/v2/out", "/v1/in", "/v2", "/v1"}) TAP_EXPECT_EQ(umount(where), 0);
}

void unbindable_refuses_bind() {
  char line[256];
  TAP_EXPECT_EQ(tmpfs_at("/u1"), 0);
  TAP_EXPECT_EQ(mount(nullptr, "/u1", nullptr, MS_UNBINDABLE), 0);
  TAP_EXPECT_TRUE(find(mountinfo_line("/u1", line, sizeof(line)), " unbindable - ") != nullptr);
  mkdir("/u2");
  TAP_EXPECT_EQ(mount("/u1", "/u2", nullptr, MS_BIND), -22);
  TAP_EXPECT_EQ(umount("/u1"), 0);
}

void mounts_link() {
  TAP_EXPECT_TRUE(slurp("/proc/mounts", buf, sizeof(buf)) > 0);
  TAP_EXPECT_TRUE(find(buf, "proc /proc proc rw") != nullptr);
  char self[16384 / 4];
  TAP_EXPECT_TRUE(slurp("/proc/self/mounts", self, sizeof(self)) > 0);
  TAP_EXPECT_EQ(sys::strcmp(self, buf), 0);
}

void devices_headings() {
  TAP_EXPECT_TRUE(slurp("/proc/devices", buf, sizeof(buf)) > 0);
  TAP_EXPECT_TRUE(starts(buf, "Character devices:\n"));
  TAP_EXPECT_TRUE(find(buf, "  4 ttyS\n") != nullptr);
  TAP_EXPECT_TRUE(find(buf, "\n\nBlock devices:\n") != nullptr);
}

// The decimal fields after the start of the line that begins with name: their count.
int fields(const char *all, const char *name, long *values, int max) {
  const char *p = find(all, name);
  if (!p) return -1;
  p += text::length(name);
  int n = 0;
  while (*p == ' ') {
    p++;
    long v = 0;
    if (*p < '0' || *p > '9') return -1;
    while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    if (n < max) values[n] = v;
    n++;
  }
  return *p == '\n' ? n : -1;
}

void stat_interrupt_runs() {
  TAP_EXPECT_TRUE(slurp("/proc/stat", buf, sizeof(buf)) > 0);
  long v[300];
  TAP_EXPECT_TRUE(starts(buf, "cpu  "));
  TAP_EXPECT_EQ(fields(buf, "cpu0", v, 300), 10);
  long ticks = 0;
  for (int i = 0; i < 10; i++) ticks += v[i];
  TAP_EXPECT_TRUE(ticks > 0);
  // The total, then one count per interrupt line, the unused ones as 0.
  int n = fields(buf, "\nintr", v, 300);
  TAP_EXPECT_TRUE(n >= 17);
  long sum = 0;
  for (int i = 1; i < n && i < 300; i++) sum += v[i];
  TAP_EXPECT_TRUE(v[0] >= sum);
  TAP_EXPECT_TRUE(v[1] > 0);  // the timer
  TAP_EXPECT_EQ(v[n - 1], 0);
  TAP_EXPECT_EQ(fields(buf, "\nsoftirq", v, 300), 11);
  TAP_EXPECT_EQ(fields(buf, "\nprocesses", v, 300), 1);
  TAP_EXPECT_TRUE(v[0] >= 1);
}

// A "%lu.%02lu" number at p: the text after it, or null.
const char *hundredths(const char *p) {
  if (*p < '0' || *p > '9') return nullptr;
  while (*p >= '0' && *p <= '9') p++;
  if (*p++ != '.') return nullptr;
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return nullptr;
  return p + 2;
}

void small_file_formats() {
  TAP_EXPECT_TRUE(slurp("/proc/uptime", buf, sizeof(buf)) > 0);
  const char *p = hundredths(buf);
  TAP_EXPECT_TRUE(p && *p == ' ' && (p = hundredths(p + 1)) && !sys::strcmp(p, "\n"));
  TAP_EXPECT_TRUE(slurp("/proc/loadavg", buf, sizeof(buf)) > 0);
  p = hundredths(buf);
  for (int i = 0; i < 2 && p; i++) p = *p == ' ' ? hundredths(p + 1) : nullptr;
  TAP_EXPECT_TRUE(p && *p == ' ' && find(p, "/") != nullptr);
  TAP_EXPECT_TRUE(slurp("/proc/version", buf, sizeof(buf)) > 0);
  TAP_EXPECT_TRUE(starts(buf, "Nolvo version 0.1.0 (nolvo@pelcorn) (gcc version "));
  TAP_EXPECT_TRUE(find(buf, ") #1 Pelcorn\n") != nullptr);
  TAP_EXPECT_TRUE(slurp("/proc/meminfo", buf, sizeof(buf)) > 0);
  TAP_EXPECT_TRUE(starts(buf, "MemTotal:       "));
  char line[64];
  for (const char *row : (const char *[]){"MemFree:        ", "SwapTotal:      ", "VmallocTotal:   ", "Percpu:         "}) {
    line_with(buf, row, line, sizeof(line));
    TAP_EXPECT_EQ(text::length(line), 27);
    TAP_EXPECT_TRUE(find(line, " kB") == line + 24);
  }
}

// Occurrences of `what` in the kernel log.
int log_count(const char *what) {
  static char log[65536];
  long n = sys::call(103, 3, (long)log, sizeof(log) - 1);  // read the whole buffer
  if (n < 0) return -1;
  log[n] = 0;
  int count = 0;
  for (const char *p = find(log, what); p; p = find(p + 1, what)) count++;
  return count;
}

long drop_caches(const char *value) {
  long fd = sys::open("/proc/sys/vm/drop_caches", sys::O_WRONLY);
  if (fd < 0) return fd;
  long ret = sys::write((int)fd, value, text::length(value));
  sys::close((int)fd);
  return ret;
}

void drop_caches_setting() {
  int lines = log_count("drop_caches: ");
  // Outside 1..4: refused and not logged.
  TAP_EXPECT_EQ(drop_caches("0\n"), -22);
  TAP_EXPECT_EQ(drop_caches("5\n"), -22);
  TAP_EXPECT_EQ(log_count("drop_caches: "), lines);
  // 4 is logged once with the writer's name and silences what follows.
  TAP_EXPECT_EQ(drop_caches("4\n"), 2);
  TAP_EXPECT_EQ(log_count("drop_caches: "), lines + 1);
  TAP_EXPECT_EQ(log_count("sysfiles ("), 1);
  TAP_EXPECT_EQ(log_count("): drop_caches: 4"), 1);
  TAP_EXPECT_EQ(drop_caches("3\n"), 2);
  TAP_EXPECT_EQ(log_count("drop_caches: "), lines + 1);
  // Write-only for its owner.
  TAP_EXPECT_EQ(sys::open("/proc/sys/vm/drop_caches", sys::O_RDONLY), -13);
}

long write_setting(const char *path, const char *value) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return fd;
  long ret = sys::write((int)fd, value, text::length(value));
  sys::close((int)fd);
  return ret;
}

bool setting_is(const char *path, const char *want) {
  static char value[64];
  long n = slurp(path, value, sizeof(value));
  return n > 0 && (size_t)n == text::length(want) && starts(value, want);
}

// The overcommit settings under /proc/sys/vm: their defaults, the mode's
// range, and a ratio and a fixed limit that each clear the other.
void overcommit_settings() {
  TAP_EXPECT_TRUE(setting_is("/proc/sys/vm/overcommit_memory", "0\n"));
  TAP_EXPECT_TRUE(setting_is("/proc/sys/vm/overcommit_ratio", "50\n"));
  TAP_EXPECT_TRUE(setting_is("/proc/sys/vm/overcommit_kbytes", "0\n"));
  TAP_EXPECT_TRUE(!setting_is("/proc/sys/vm/user_reserve_kbytes", "0\n"));
  TAP_EXPECT_TRUE(!setting_is("/proc/sys/vm/admin_reserve_kbytes", "0\n"));
  TAP_EXPECT_EQ(write_setting("/proc/sys/vm/overcommit_memory", "3\n"), -22);
  TAP_EXPECT_EQ(write_setting("/proc/sys/vm/overcommit_memory", "1\n"), 2);
  TAP_EXPECT_TRUE(setting_is("/proc/sys/vm/overcommit_memory", "1\n"));
  TAP_EXPECT_EQ(write_setting("/proc/sys/vm/overcommit_memory", "0\n"), 2);
  TAP_EXPECT_EQ(write_setting("/proc/sys/vm/overcommit_kbytes", "4096\n"), 5);
  TAP_EXPECT_TRUE(setting_is("/proc/sys/vm/overcommit_ratio", "0\n"));
  TAP_EXPECT_EQ(write_setting("/proc/sys/vm/overcommit_ratio", "50\n"), 3);
  TAP_EXPECT_TRUE(setting_is("/proc/sys/vm/overcommit_kbytes", "0\n"));
}

// The page-lock fairness count: 5 at boot, never below 0.
void page_lock_unfairness_setting() {
  TAP_EXPECT_TRUE(setting_is("/proc/sys/vm/page_lock_unfairness", "5\n"));
  TAP_EXPECT_EQ(write_setting("/proc/sys/vm/page_lock_unfairness", "-1\n"), -22);
  TAP_EXPECT_EQ(write_setting("/proc/sys/vm/page_lock_unfairness", "0\n"), 2);
  TAP_EXPECT_TRUE(setting_is("/proc/sys/vm/page_lock_unfairness", "0\n"));
  TAP_EXPECT_EQ(write_setting("/proc/sys/vm/page_lock_unfairness", "5\n"), 2);
  TAP_EXPECT_TRUE(setting_is("/proc/sys/vm/page_lock_unfairness", "5\n"));
}

// Counts of `what` in text.
int occurrences(const char *text, const char *what) {
  int n = 0;
  for (const char *p = find(text, what); p; p = find(p + 1, what)) n++;
  return n;
}

// The unsigned number at *p (spaces skipped first); *p moves past it.
unsigned long number(const char **p) {
  while (**p == ' ') (*p)++;
  unsigned long v = 0;
  while (**p >= '0' && **p <= '9') v = v * 10 + (unsigned long)(*(*p)++ - '0');
  return v;
}

// The free pages of the buddy lists agree with the free-page counter; every zone heads a report, the
// node's counters come once, each populated zone has its page set, four migrate-type rows and its
// fragmentation lines (an order-0 request always fits: unusable 0.000, index -1.000).
void zone_reports() {
  static char buf[32768], stat[16384];
  TAP_EXPECT_TRUE(slurp("/proc/buddyinfo", buf, sizeof(buf)) > 0);
  int zones = 0;
  unsigned long buddy_pages = 0;
  for (const char *p = find(buf, "Node 0, zone "); p; p = find(p + 1, "Node 0, zone ")) {
    const char *q = p + 13 + 8;  // past the zone name, %8s
    for (unsigned int o = 0; o < 11; o++) buddy_pages += number(&q) << o;
    TAP_EXPECT_TRUE(*q == ' ' && q[1] == '\n');
    zones++;
  }
  TAP_EXPECT_GT(zones, 0);
  TAP_EXPECT_TRUE(slurp("/proc/vmstat", stat, sizeof(stat)) > 0);
  const char *f = find(stat, "nr_free_pages ");
  TAP_EXPECT_TRUE(f != nullptr);
  if (f) {
    f += 14;
    const unsigned long counted = number(&f);
    const unsigned long diff = counted > buddy_pages ? counted - buddy_pages : buddy_pages - counted;
    TAP_EXPECT_TRUE(diff < 512);  // the two reads are moments apart
  }
  TAP_EXPECT_TRUE(slurp("/proc/zoneinfo", buf, sizeof(buf)) > 0);
  TAP_EXPECT_EQ(occurrences(buf, "Node 0, zone "), 4);
  TAP_EXPECT_EQ(occurrences(buf, "\n  per-node stats"), 1);
  TAP_EXPECT_EQ(occurrences(buf, "\n  pagesets"), zones);
  TAP_EXPECT_EQ(occurrences(buf, "        protection: ("), 4);
  TAP_EXPECT_TRUE(find(buf, "Node 0, zone   Normal\n") != nullptr);
  TAP_EXPECT_TRUE(slurp("/proc/pagetypeinfo", buf, sizeof(buf)) > 0);
  TAP_EXPECT_TRUE(starts(buf, "Page block order: 10\nPages per block:  1024\n\n"));
  TAP_EXPECT_EQ(occurrences(buf, ", type "), 4 * zones);
  TAP_EXPECT_TRUE(find(buf, "\nNumber of blocks type     Unmovable      Movable  Reclaimable   HighAtomic \n") != nullptr);
  sys::mount_fresh("debugfs", "/dbg", 0755);
  TAP_EXPECT_TRUE(slurp("/dbg/extfrag/unusable_index", buf, sizeof(buf)) > 0);
  TAP_EXPECT_EQ(occurrences(buf, "Node 0, zone "), zones);
  char line[160];
  line_with(buf, "Node 0, zone   Normal ", line, sizeof(line));
  TAP_EXPECT_TRUE(starts(line, "Node 0, zone   Normal 0.000 "));
  TAP_EXPECT_TRUE(slurp("/dbg/extfrag/extfrag_index", buf, sizeof(buf)) > 0);
  line_with(buf, "Node 0, zone   Normal ", line, sizeof(line));
  TAP_EXPECT_TRUE(starts(line, "Node 0, zone   Normal -1.000 "));
}

long write_text(const char *path, const char *value) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return fd;
  long n = sys::write((int)fd, value, text::length(value));
  sys::close((int)fd);
  return n;
}

// Built-in parameters with a permission are files of their module's "parameters" directory (plain
// names under "kernel"): read and written through their operations; a file without a write bit cannot
// be opened for writing even by the administrator.
void builtin_module_parameters() {
  sys::mount_fresh("sysfs", "/sysm", 0755);
  static char buf[256];
  struct row {
    const char *path, *shown;
  };
  static const row rows[] = {
      {"/sysm/module/printk/parameters/time", nullptr},
      {"/sysm/module/libata/parameters/atapi_enabled", "Y\n"},
      {"/sysm/module/kernel/parameters/initcall_debug", "N\n"},
  };
  for (const row &r : rows) {
    long n = slurp(r.path, buf, sizeof(buf));
    TAP_EXPECT_EQ(n, 2);
    if (r.shown) TAP_EXPECT_EQ(sys::strcmp(buf, r.shown), 0);
  }
  const char *loglevel = "/sysm/module/printk/parameters/ignore_loglevel";
  TAP_EXPECT_EQ(write_text(loglevel, "1"), 1);
  TAP_EXPECT_TRUE(slurp(loglevel, buf, sizeof(buf)) == 2 && !sys::strcmp(buf, "Y\n"));
  TAP_EXPECT_EQ(write_text(loglevel, "0"), 1);
  TAP_EXPECT_TRUE(slurp(loglevel, buf, sizeof(buf)) == 2 && !sys::strcmp(buf, "N\n"));
  TAP_EXPECT_EQ(write_text("/sysm/module/libata/parameters/atapi_enabled", "0"), -13);  // refused at open
  TAP_EXPECT_EQ(write_text(loglevel, "maybe"), -22);
  long fd = sys::open("/sysm/module/printk/uevent", sys::O_WRONLY);
  TAP_EXPECT_TRUE(fd >= 0);
  if (fd >= 0) sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"mountinfo_shared_after_making_shared", mountinfo_shared_after_making_shared},
    {"bind_propagates_to_peer", bind_propagates_to_peer},
    {"slave_receives_but_does_not_send", slave_receives_but_does_not_send},
    {"unbindable_refuses_bind", unbindable_refuses_bind},
    {"mounts_link", mounts_link},
    {"devices_headings", devices_headings},
    {"stat_interrupt_runs", stat_interrupt_runs},
    {"small_file_formats", small_file_formats},
    {"drop_caches_setting", drop_caches_setting},
    {"overcommit_settings", overcommit_settings},
    {"page_lock_unfairness_setting", page_lock_unfairness_setting},
    {"zone_reports", zone_reports},
    {"builtin_module_parameters", builtin_module_parameters},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  mkdir("/proc");
  if (mount("proc", "/proc", "proc", 0)) sys::print("proc mount failed\n");
  tap::run("sysfiles", cases, sizeof(cases) / sizeof(cases[0]));
}
