// The fixed system files of /proc: the console line with its 20-column pad
// and flag letters, the /proc/devices headings, the interrupt counts of
// /proc/stat with the unused lines as zeros, the meminfo rows in order,
// and the formats of loadavg, uptime, version, softirqs and cmdline; then
// every file read through a mounted /proc.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/ctype.h"
#include "nolvo/err.h"
#include "nolvo/fs_context.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/mm.h"
#include "nolvo/mmzone.h"
#include "nolvo/mount.h"
#include "nolvo/proc_fixed.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/softirq.h"
#include "nolvo/sprintf.h"
#include "nolvo/startup.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/tty.h"
#include "nolvo/vmalloc.h"
#include "../../kernfs/tests/kernfs_fixture.h"

namespace {

namespace kf = kernfs_fixture;

// Runs the show functions of the fixed /proc files straight into text buffers and checks the text,
// then reads files through a mount of its own. Where a test needs a known value it creates one: a
// console over a fake tty driver, an interrupt line with a chosen count, a vmalloc area of three
// pages. Where the values vary from run to run, fields_of and hundredths check the form of the
// text, and the numbers are compared with each other or with the kernel's own variables.
template <typename Show> void show_into(char *buf, size_t size, Show show) {
  ktest_seq_show(buf, size, [&](struct seq_file *m) { show(m); });
}

// These stubs need no effect, because the listing derives R, W and U from which pointers are set:
// the first row below has write alone and gives "-W-".
void console_write(struct console *, const char *, unsigned int) {}
int console_read(struct console *, char *, unsigned int) { return 0; }
void console_unblank(void) {}
struct tty_driver fake_driver;
// The index is added to the driver's first minor number: 64 + 2 gives the 66 in the expected
// "4:66".
struct tty_driver *console_device(struct console *, int *index) {
  *index = 2;
  return &fake_driver;
}

void t_consoles_line(struct ktest *t) {
  fake_driver.major = 4;
  fake_driver.minor_start = 64;
  // Between them the two rows fill each of the six flag positions once, "EC    " and "  Bpba", so
  // a letter in the wrong column shows.
  static const struct {
    short flags, index;
    bool read, unblank, device;
    const char *want;
  } rows[] = {
      {CON_ENABLED | CON_CONSDEV, 0, false, false, false, "ttyS0                -W- (EC    )\n"},
      {CON_BOOT | CON_PRINTBUFFER | CON_BRL | CON_ANYTIME, 1, true, true, true,
       "ttyS1                RWU (  Bpba)    4:66\n"},
  };
  for (const auto &r : rows) {
    struct console con = {};
    strscpy(con.name, "ttyS", sizeof(con.name));
    con.index = r.index;
    con.flags = r.flags;
    con.write = console_write;
    if (r.read) con.read = console_read;
    if (r.unblank) con.unblank = console_unblank;
    if (r.device) con.device = console_device;
    char text[96];
    show_into(text, sizeof(text), [&](struct seq_file *m) { proc_consoles_show(m, &con); });
    KT_EXPECT_STREQ(t, text, r.want);
  }
}

void t_devices_headings(struct ktest *t) {
  char text[2048];
  show_into(text, sizeof(text), [](struct seq_file *m) {
    // The show function is called directly for each position, in place of the iterator. Positions
    // without a driver must print nothing, or the exact tail compared below would not match.
    for (loff_t pos = 0; pos < 1024; pos++) proc_devices_show(m, &pos);
  });
  KT_EXPECT_EQ(t, strncmp(text, "Character devices:\n", 19), 0);
  // The block section follows an empty line; of the drivers the loop and
  // SCSI disk drivers are built in, beside the extended-number major.
  static const char block[] =
      "\n\nBlock devices:\n  7 loop\n  8 sd\n 65 sd\n 66 sd\n 67 sd\n 68 sd\n 69 sd\n 70 sd\n 71 sd\n128 sd\n"
      "129 sd\n130 sd\n131 sd\n132 sd\n133 sd\n134 sd\n135 sd\n259 blkext\n";
  size_t len = strlen(text);
  // Makes sure the text is longer than the expected tail, so that the pointer computed from its
  // end stays inside the buffer.
  KT_ASSERT_GE(t, len, sizeof(block) + 20);
  KT_EXPECT_STREQ(t, text + len - (sizeof(block) - 1), block);
  KT_EXPECT_TRUE(t, strstr(text, "  4 ttyS\n") != nullptr) || (KT_FAIL(t, "%s", text), false);
}

// The fields of the line of `text` that starts with `name`: how many, into values.
int fields_of(const char *text, const char *name, unsigned long long *values, int max) {
  // The first occurrence counts, wherever it stands. Callers bind a name to the start of a line
  // with a leading newline, as in "\nintr"; "cpu " with its space can't match "cpu0".
  const char *p = strstr(text, name);
  if (!p) return -1;
  p += strlen(name);
  int n = 0;
  while (*p && *p != '\n') {
    while (*p == ' ') p++;
    unsigned long long v = 0;
    // Reached after the spaces are skipped, so a space at the end of the line also makes the
    // result -1.
    if (!isdigit(*p)) return -1;
    while (isdigit(*p)) v = v * 10 + (unsigned long long)(*p++ - '0');
    // Fields beyond max are counted but not stored: the result can exceed the number of values
    // that were filled in.
    if (n < max) values[n] = v;
    n++;
  }
  return n;
}

void t_stat_interrupt_runs(struct ktest *t) {
  static char text[4096];
  // A line allocated between unused ones, with a count of its own.
  const unsigned int line = 20;
  KT_ASSERT_LT(t, (int)line + 1, nr_irqs);
  // The neighbours must be unused too, so that the count of 7 has to appear between two runs of
  // zeros.
  KT_ASSERT_TRUE(t, !irq_to_desc(line - 1) && !irq_to_desc(line) && !irq_to_desc(line + 1));
  KT_ASSERT_EQ(t, __irq_alloc_descs((int)line, line, 1, 0, nullptr, nullptr), (int)line);
  irq_to_desc(line)->tot_count = 7;
  show_into(text, sizeof(text), [](struct seq_file *m) { proc_stat_show(m, nullptr); });
  // Freed as soon as the text is made, so a failed assertion below can't leave the line allocated.
  // The loop further down therefore has to skip this line by number, since its descriptor is gone.
  irq_free_descs(line, 1);
  static unsigned long long v[512];
  KT_EXPECT_EQ(t, strncmp(text, "cpu  ", 5), 0);
  // The processor times: the one processor's line equals the total, and time has passed.
  unsigned long long cpu[10], sum_cpu = 0;
  KT_EXPECT_EQ(t, fields_of(text, "cpu ", cpu, 10), 10);
  KT_EXPECT_EQ(t, fields_of(text, "cpu0", v, 64), 10);
  for (int i = 0; i < 10; i++) {
    KT_EXPECT_EQ(t, v[i], cpu[i]);
    sum_cpu += cpu[i];
  }
  KT_EXPECT_GT(t, sum_cpu, 0ull);
  // Field 0 is the total and field 1 + i belongs to line i, so v needs nr_irqs + 1 entries; the
  // bound keeps them within its 512.
  KT_ASSERT_LT(t, nr_irqs, 511);
  KT_ASSERT_EQ(t, fields_of(text, "\nintr", v, 512), 1 + nr_irqs);
  int unused = 0;
  for (int i = 0; i < nr_irqs; i++) {
    if (irq_to_desc((unsigned int)i) || i == (int)line) continue;
    unused++;
    KT_EXPECT_EQ(t, v[1 + i], 0ull);
  }
  KT_EXPECT_GE(t, unused, 1);
  KT_EXPECT_EQ(t, v[1 + line], 7ull);
  KT_EXPECT_GE(t, v[0], v[1]);
  for (const char *name : (const char *[]){"\nctxt", "\nbtime", "\nprocesses", "\nprocs_running", "\nprocs_blocked"})
    KT_EXPECT_EQ(t, fields_of(text, name, v, 64), 1);
  KT_EXPECT_EQ(t, fields_of(text, "\nsoftirq", v, 64), 11);
  unsigned long long sum = 0;
  // Field 0 is the total of the ten counts that follow it.
  for (int i = 1; i <= 10; i++) sum += v[i];
  KT_EXPECT_EQ(t, v[0], sum);
}

void t_meminfo_rows(struct ktest *t) {
  static char text[4096];
  show_into(text, sizeof(text), [](struct seq_file *m) { proc_meminfo_show(m, nullptr); });
  static const char *const names[] = {
      "MemTotal:", "MemFree:", "MemAvailable:", "Buffers:", "Cached:", "SwapCached:", "Active:", "Inactive:",
      "Active(anon):", "Inactive(anon):", "Active(file):", "Inactive(file):", "Unevictable:", "Mlocked:",
      "HighTotal:", "HighFree:", "LowTotal:", "LowFree:", "SwapTotal:", "SwapFree:", "Dirty:", "Writeback:",
      "AnonPages:", "Mapped:", "Shmem:", "KReclaimable:", "Slab:", "SReclaimable:", "SUnreclaim:", "KernelStack:",
      "PageTables:", "NFS_Unstable:", "Bounce:", "WritebackTmp:", "CommitLimit:", "Committed_AS:", "VmallocTotal:",
      "VmallocUsed:", "VmallocChunk:", "Percpu:",
  };
  // Every row: the name padded to 16, the value right-aligned in 8, " kB".
  const char *line = text;
  // Walks the text line by line, so a missing, extra or misplaced row fails at the first name that
  // differs. The test then returns, as later rows would be out of step.
  for (const char *name : names) {
    size_t n = strlen(name);
    if (!KT_EXPECT_EQ(t, strncmp(line, name, n), 0)) return;
    const char *nl = strchr(line, '\n');
    KT_ASSERT_TRUE(t, nl != nullptr);
    KT_EXPECT_EQ(t, nl - line, 16 + 8 + 3);
    KT_EXPECT_EQ(t, strncmp(nl - 3, " kB", 3), 0);
    line = nl + 1;
  }
  // No other row may stand between "Percpu:" and the direct map.
  KT_EXPECT_EQ(t, strncmp(line, "DirectMap4k:", 12), 0);
  char want[40];
  // Pages of 4 KiB become kB: 1000 pages print as 4000.
  snprintf(want, sizeof(want), "MemTotal:       %8lu kB\n", totalram_pages() * 4);
  KT_EXPECT_EQ(t, strncmp(text, want, strlen(want)), 0);
}

// The digits of a "%lu.%02lu" number at *p, advancing it: false when the form differs.
bool hundredths(const char *&p) {
  if (!isdigit(*p)) return false;
  while (isdigit(*p)) p++;
  if (*p++ != '.') return false;
  // p[1] is looked at only when p[0] is a digit, so the check never goes past the terminating
  // null.
  if (!isdigit(p[0]) || !isdigit(p[1])) return false;
  p += 2;
  return true;
}

void t_small_formats(struct ktest *t) {
  char text[512];
  show_into(text, sizeof(text), [](struct seq_file *m) { proc_uptime_show(m, nullptr); });
  const char *p = text;
  // The && chain sets the order: each step starts where the one before left p, and the last two
  // demand that the text ends right after the newline.
  KT_EXPECT_TRUE(t, hundredths(p) && *p++ == ' ' && hundredths(p) && p[0] == '\n' && !p[1]);
  show_into(text, sizeof(text), [](struct seq_file *m) { proc_loadavg_show(m, nullptr); });
  p = text;
  KT_EXPECT_TRUE(t, hundredths(p) && *p++ == ' ' && hundredths(p) && *p++ == ' ' && hundredths(p) && *p == ' ');
  char want[32];
  snprintf(want, sizeof(want), "/%d ", task_total);
  KT_EXPECT_TRUE(t, strstr(text, want) != nullptr);
  show_into(text, sizeof(text), [](struct seq_file *m) { proc_version_show(m, nullptr); });
  KT_EXPECT_STREQ(t, text, "Nolvo version 0.1.0 (nolvo@pelcorn) (gcc version " __VERSION__ ") #1 Pelcorn\n");
  char line[160];
  snprintf(line, sizeof(line), "%s\n", saved_cmdline);
  show_into(text, sizeof(text), [](struct seq_file *m) { proc_cmdline_show(m, nullptr); });
  KT_EXPECT_STREQ(t, text, line);
  show_into(text, sizeof(text), [](struct seq_file *m) { proc_softirqs_show(m, nullptr); });
  // 46 characters are the heading line of 32 and the first row's label of 14; the count that
  // follows varies.
  KT_EXPECT_EQ(t, strncmp(text, "                    CPU0       \n          HI: ", 46), 0);
  snprintf(line, sizeof(line), "\n         RCU: %10u\n", softirq_run_counts[9]);
  KT_EXPECT_TRUE(t, strstr(text, line) != nullptr) || (KT_FAIL(t, "%s", text), false);
}

struct mount *proc_mount(void) {
  struct fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
  if (IS_ERR(fc)) return (struct mount *)fc;
  // The context is put whether or not the mount succeeded. An error pointer from either step goes
  // back to the caller, which has to test for it.
  struct mount *mnt = fc_mount(fc);
  put_fs_context(fc);
  return mnt;
}

// Each file through a mounted /proc: its mode and how it starts.
void t_mounted_files(struct ktest *t) {
  struct mount *mnt = proc_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  // Gives vmallocinfo a row with a known size, "pages=3", and must stay allocated until that file
  // has been read for the last time.
  void *area = vmalloc(3 * 4096);
  KT_ASSERT_TRUE(t, area != nullptr);
  static const struct {
    const char *name;
    u16 mode;
    const char *start;
  } rows[] = {
      {"cmdline", 0444, ""},
      {"consoles", 0444, "ttyS0"},
      {"cpuinfo", 0444, "processor\t: 0\n"},
      {"devices", 0444, "Character devices:\n"},
      {"interrupts", 0444, "           CPU0       \n"},
      {"loadavg", 0444, ""},  // its form: t_small_formats (a busy host raises it)
      {"meminfo", 0444, "MemTotal:"},
      {"stat", 0444, "cpu  "},
      {"uptime", 0444, ""},
      {"version", 0444, "Nolvo version "},
      {"softirqs", 0444, "                    CPU0"},
      {"vmallocinfo", 0400, "0x"},
  };
  static char text[8192];
  for (const auto &r : rows) {
    struct path p;
    // A failed lookup leaves no path to put, so the row is skipped at once.
    if (!KT_EXPECT_EQ(t, kf::lookup(mnt, r.name, &p), 0)) continue;
    struct stat_record st = {};
    KT_EXPECT_EQ(t, vfs_getattr(&p, &st, 0x7ff, 0), 0);
    path_put(&p);
    KT_EXPECT_EQ(t, st.mode, (u16)(S_IFREG | r.mode));
    ssize_t n = kf::read_text(mnt, r.name, text, sizeof(text));
    // The length is tested first: with n at 0 or an error, text[n - 1] would lie before the
    // buffer.
    if (n < 1 || text[n - 1] != '\n' || strncmp(text, r.start, strlen(r.start)))
      KT_FAIL(t, "/proc/%s: %d bytes \"%s\"", r.name, (int)n, n > 0 ? text : "");
  }
  // The interrupt table ends with the architecture's rows.
  KT_EXPECT_GE(t, kf::read_text(mnt, "interrupts", text, sizeof(text)), 1);
  KT_EXPECT_TRUE(t, strstr(text, "NMI: ") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "  0: ") != nullptr);
  KT_EXPECT_GE(t, kf::read_text(mnt, "vmallocinfo", text, sizeof(text)), 1);
  KT_EXPECT_TRUE(t, strstr(text, " pages=3 vmalloc\n") != nullptr);
  vfree(area);
  kf::unmount(mnt);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_consoles_line),
    KTEST_CASE(t_devices_headings),
    KTEST_CASE(t_stat_interrupt_runs),
    KTEST_CASE(t_meminfo_rows),
    KTEST_CASE(t_small_formats),
    KTEST_CASE(t_mounted_files),
};

} // namespace

KTEST_SUITE(proc_fixed_files, cases);
