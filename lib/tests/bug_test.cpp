// Tests of the trap-site table (warnings, once-only warnings, fatal
// assertions, module tables) and of the stack-dump reports.
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/bug.h"
#include "nolvo/console.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/open.h"
#include "nolvo/dump_stack.h"
#include "nolvo/kernel.h"
#include "nolvo/mmzone.h"
#include "nolvo/moduleparam.h"
#include "nolvo/sched.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/traps.h"
#include "nolvo/workqueue.h"
#include "../../fs/debugfs/debugfs_internal.h"

const char *taint_flags_string(void);

// A UD2 that no table lists.
extern "C" const char raw_ud2_site[];
__asm__(".pushsection .text.bug_test_raw,\"ax\"\n"
        ".globl raw_ud2_site\n"
        "raw_ud2_site: ud2\n"
        "ret\n"
        ".popsection");

namespace {

// ---- console capture ------------------------------------------------------

char capture_buf[8192];
struct ktest_capture capture;
#define capture_len (capture.len)

void capture_start() { ktest_capture_begin(&capture, capture_buf, sizeof(capture_buf)); }
void capture_stop() { ktest_capture_end(&capture); }

unsigned int count_of(const char *hay, const char *needle) {
  unsigned int n = 0;
  size_t len = strlen(needle);
  for (const char *p = strstr(hay, needle); p; p = strstr(p + len, needle)) n++;
  return n;
}

const char cut_here[] = "------------[ cut here ]------------";

// ---- trap sites -------------------------------------------------------------

int after_warn;  // counts the statements that ran after each site

noinline bool warn_on_site(int v) {
  bool r = WARN_ON(v);
  after_warn++;
  return r;
}

noinline bool warn_message_site(int v) {
  bool r = WARN(v, "bug_test: value %d out of range\n", v);
  after_warn++;
  return r;
}

noinline bool warn_on_once_site(int v) {
  bool r = WARN_ON_ONCE(v);
  after_warn++;
  return r;
}

noinline bool warn_once_message_site(int v) {
  bool r = WARN_ONCE(v, "bug_test: once with message %d\n", v);
  after_warn++;
  return r;
}

noinline void bug_site(void *arg) {
  BUG_ON(arg != nullptr);
}

// The address of the UD2 of a fatal site, found by trapping on it.
unsigned long bug_site_address(struct ktest *t) {
  struct ktest_trap_info info = {};
  static int token;
  if (!ktest_expect_trap(X86_TRAP_UD, bug_site, &token, &info)) {
    KT_FAIL(t, "BUG_ON(true) did not trap");
    return 0;
  }
  return info.ip;
}

void kernel_frame(struct saved_regs *regs, unsigned long ip) {
  memset(regs, 0, sizeof(*regs));
  regs->ip = ip;
  regs->cs = __KERNEL_CS;
  regs->ds = regs->es = __USER_DS;
  regs->bp = (unsigned long)__builtin_frame_address(0);
}

// ---- cases --------------------------------------------------------------------

// The macros give back their condition; a false condition does nothing.
void t_warn_value(struct ktest *t) {
  struct {
    bool (*site)(int);
    int arg;
    bool result;
  } const cases[] = {
      {warn_on_site, 0, false},      {warn_message_site, 0, false},
      {warn_on_once_site, 0, false}, {warn_once_message_site, 0, false},
  };
  for (const auto &c : cases) {
    capture_start();
    after_warn = 0;
    bool r = c.site(c.arg);
    capture_stop();
    KT_EXPECT_EQ(t, r, c.result);
    KT_EXPECT_EQ(t, after_warn, 1);
    KT_EXPECT_EQ(t, capture_len, 0u);
  }
}

// A warning site reports (cut here, WARNING line, end marker), taints the
// kernel with W and carries on after the trap.
void t_warn_reports_and_continues(struct ktest *t) {
  capture_start();
  after_warn = 0;
  bool r = warn_on_site(3);
  capture_stop();
  KT_EXPECT_TRUE(t, r);
  KT_EXPECT_EQ(t, after_warn, 1);
  KT_EXPECT_EQ(t, count_of(capture_buf, cut_here), 1u);
  KT_EXPECT_EQ(t, count_of(capture_buf, "WARNING: CPU: 0 PID: "), 1u);
  KT_EXPECT_EQ(t, count_of(capture_buf, "Call Trace:"), 1u);
  KT_EXPECT_EQ(t, count_of(capture_buf, "---[ end trace "), 1u);
  KT_EXPECT_TRUE(t, test_taint(TAINT_WARN));
  KT_EXPECT_TRUE(t, strstr(taint_flags_string(), "Tainted: ") != nullptr);
}

// A warning with a message prints "cut here" before its message, and the
// trap report does not print it a second time.
void t_warn_message_cut_here_once(struct ktest *t) {
  capture_start();
  bool r = warn_message_site(7);
  capture_stop();
  KT_EXPECT_TRUE(t, r);
  KT_EXPECT_EQ(t, count_of(capture_buf, cut_here), 1u);
  const char *cut = strstr(capture_buf, cut_here);
  const char *msg = strstr(capture_buf, "bug_test: value 7 out of range");
  const char *warning = strstr(capture_buf, "WARNING: CPU: 0");
  KT_ASSERT_TRUE(t, cut && msg && warning);
  KT_EXPECT_LT(t, cut, msg);
  KT_EXPECT_LT(t, msg, warning);
}

// A once-only site reports the first time only, until the done bits are
// cleared.
void t_warn_on_once(struct ktest *t) {
  bug_table_clear_once();
  capture_start();
  for (int i = 0; i < 3; i++) KT_EXPECT_TRUE(t, warn_on_once_site(1));
  unsigned int first = count_of(capture_buf, "WARNING: CPU: 0");
  bug_table_clear_once();
  KT_EXPECT_TRUE(t, warn_on_once_site(1));
  KT_EXPECT_TRUE(t, warn_on_once_site(1));
  capture_stop();
  KT_EXPECT_EQ(t, first, 1u);
  KT_EXPECT_EQ(t, count_of(capture_buf, "WARNING: CPU: 0"), 2u);
  KT_EXPECT_EQ(t, count_of(capture_buf, cut_here), 2u);
}

// WARN_ONCE with a message keeps its own once byte: message and report
// appear once, and the condition is still returned every time.
void t_warn_once_message(struct ktest *t) {
  capture_start();
  after_warn = 0;
  for (int i = 0; i < 3; i++) KT_EXPECT_TRUE(t, warn_once_message_site(4));
  capture_stop();
  KT_EXPECT_EQ(t, after_warn, 3);
  KT_EXPECT_EQ(t, count_of(capture_buf, "bug_test: once with message 4"), 1u);
  KT_EXPECT_EQ(t, count_of(capture_buf, "WARNING: CPU: 0"), 1u);
}

// Writes `text` to the debugfs file "clear_warn_once" through a user page,
// as a writer would: the write's result, or -ENOENT when there is no such
// file.
ssize_t clear_warn_once_write(struct ktest *t, const char *text) {
  struct dentry *d = debugfs_lookup("clear_warn_once", nullptr);
  if (IS_ERR_OR_NULL(d)) return -ENOENT;
  struct path p = {debugfs_internal_mount(), d};
  struct file *f = dentry_open(&p, O_WRONLY, current_cred());
  dput(d);
  if (IS_ERR(f)) return PTR_ERR(f);
  ssize_t n = ktest_write_user_text(t, f, text);
  __fput_sync(f);
  return n;
}

// A number written to "clear_warn_once" lets both kinds of once-only site
// (the trap's done bit and a message's once byte) report again.
void t_clear_warn_once_file(struct ktest *t) {
  capture_start();
  warn_on_once_site(1);
  warn_once_message_site(5);
  capture_stop();
  capture_start();
  warn_on_once_site(1);
  warn_once_message_site(5);
  capture_stop();
  KT_EXPECT_EQ(t, count_of(capture_buf, "WARNING: CPU: 0"), 0u);
  KT_EXPECT_EQ(t, clear_warn_once_write(t, "1\n"), 2);
  capture_start();
  warn_on_once_site(1);
  warn_once_message_site(5);
  warn_on_once_site(1);
  capture_stop();
  KT_EXPECT_EQ(t, count_of(capture_buf, "WARNING: CPU: 0"), 2u);
  KT_EXPECT_EQ(t, count_of(capture_buf, "bug_test: once with message 5"), 1u);
}

// The table entries of the macros carry the flags of their kind.
void t_site_flags(struct ktest *t) {
  unsigned long ip = bug_site_address(t);
  KT_ASSERT_NE(t, ip, 0ul);
  struct bug_table_entry *bug = bug_table_find(ip);
  KT_ASSERT_TRUE(t, bug != nullptr);
  KT_EXPECT_EQ(t, bug->flags, 0);
  KT_EXPECT_EQ(t, bug->reserved, 0);

  // Every kernel entry has one of the four flag combinations (done aside)
  // and points at a UD2.
  unsigned int bad = 0, n = 0;
  for (struct bug_table_entry *e = __start___bug_table; e < __stop___bug_table; e++, n++) {
    unsigned int f = e->flags & ~BUGFLAG_DONE;
    if (f != BUGFLAGS_FATAL && f != BUGFLAGS_WARN && f != BUGFLAGS_WARN_ONCE &&
        f != BUGFLAGS_WARN_MESSAGE)
      bad++;
    u16 insn;
    memcpy(&insn, (const void *)(unsigned long)e->addr, 2);
    if (insn != BUG_INSN_OPCODE) bad++;
  }
  KT_EXPECT_GT(t, n, 0u);
  KT_EXPECT_EQ(t, bad, 0u);
}

// A fatal site traps, and its report is the "Kernel BUG at" line with
// verdict 2.
void t_bug_reports(struct ktest *t) {
  unsigned long ip = bug_site_address(t);
  KT_ASSERT_NE(t, ip, 0ul);
  struct saved_regs regs;
  kernel_frame(&regs, ip);
  capture_start();
  int verdict = bug_table_report(ip, &regs);
  capture_stop();
  KT_EXPECT_EQ(t, verdict, (int)BUG_TRAP_TYPE_BUG);
  char expect[96];
  snprintf(expect, sizeof(expect), "Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)ip);
  KT_EXPECT_EQ(t, count_of(capture_buf, cut_here), 1u);
  KT_EXPECT_TRUE(t, strstr(capture_buf, expect) != nullptr);
  KT_EXPECT_EQ(t, count_of(capture_buf, "WARNING:"), 0u);
}

// Addresses that are not trap sites give verdict 0 and print nothing.
void t_not_a_site(struct ktest *t) {
  struct saved_regs regs;
  const unsigned long addrs[] = {
      (unsigned long)raw_ud2_site,       // a UD2 in no table
      (unsigned long)raw_ud2_site + 2,   // not a UD2
      0x1000,                            // user address
      0xbffffffe,                        // last user address
      0xe0000000,                        // kernel address that nothing maps
  };
  for (unsigned long a : addrs) {
    kernel_frame(&regs, a);
    capture_start();
    KT_EXPECT_EQ(t, bug_table_report(a, &regs), (int)BUG_TRAP_TYPE_NONE);
    capture_stop();
    KT_EXPECT_EQ(t, capture_len, 0u);
  }
  KT_EXPECT_TRUE(t, bug_table_find((unsigned long)raw_ud2_site) == nullptr);
}

// ---- module tables ------------------------------------------------------------

struct fake_elf_header {
  u8 ident[16];
  u16 type, machine;
  u32 version, entry, phoff, shoff, flags;
  u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct fake_section {
  u32 name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
static_assert(sizeof(fake_elf_header) == 52 && sizeof(fake_section) == 40);

const char fake_names[] = "\0.text\0__bug_table\0.data";  // offsets 0, 1, 7, 19

struct fake_module {
  fake_elf_header hdr;
  fake_section sec[4];
  struct bug_table_entry table[2];
  struct bug_table_module mod;
};

// A module image whose section 2 (or none, with `with_table` false) is its
// trap-site table listing the raw UD2 with `flags`.
void fake_module_init(fake_module *m, bool with_table, u16 flags) {
  memset(m, 0, sizeof(*m));
  m->hdr.shnum = 4;
  m->sec[1].name = 1;
  m->sec[2].name = with_table ? 7 : 19;
  m->sec[2].addr = (u32)(unsigned long)m->table;
  m->sec[2].size = sizeof(m->table);
  m->sec[3].name = 19;
  m->table[0] = {(u32)(unsigned long)raw_ud2_site, flags, 0};
  m->table[1] = {(u32)(unsigned long)raw_ud2_site + 100, BUGFLAGS_FATAL, 0};
}

void t_module_tables(struct ktest *t) {
  static fake_module a, b, none;
  const unsigned long site = (unsigned long)raw_ud2_site;
  struct saved_regs regs;
  kernel_frame(&regs, site);

  fake_module_init(&a, true, BUGFLAGS_WARN);
  bug_table_module_add(&a.hdr, a.sec, fake_names, &a.mod);
  KT_EXPECT_EQ(t, a.mod.num, 2u);
  KT_EXPECT_TRUE(t, a.mod.table == a.table);
  KT_EXPECT_TRUE(t, bug_table_find(site) == &a.table[0]);

  // The newest module is searched first.
  fake_module_init(&b, true, BUGFLAGS_WARN_ONCE);
  bug_table_module_add(&b.hdr, b.sec, fake_names, &b.mod);
  KT_EXPECT_TRUE(t, bug_table_find(site) == &b.table[0]);

  // A module without the section is registered with an empty table.
  fake_module_init(&none, false, 0);
  bug_table_module_add(&none.hdr, none.sec, fake_names, &none.mod);
  KT_EXPECT_EQ(t, none.mod.num, 0u);
  KT_EXPECT_TRUE(t, none.mod.table == nullptr);
  KT_EXPECT_TRUE(t, bug_table_find(site) == &b.table[0]);

  // Once-only in a module table: reports once, again after clearing.
  capture_start();
  KT_EXPECT_EQ(t, bug_table_report(site, &regs), (int)BUG_TRAP_TYPE_WARN);
  KT_EXPECT_EQ(t, bug_table_report(site, &regs), (int)BUG_TRAP_TYPE_WARN);
  unsigned int first = count_of(capture_buf, "WARNING: CPU: 0");
  KT_EXPECT_TRUE(t, (b.table[0].flags & BUGFLAG_DONE) != 0);
  bug_table_clear_once();
  KT_EXPECT_EQ(t, b.table[0].flags, BUGFLAGS_WARN_ONCE);
  KT_EXPECT_EQ(t, bug_table_report(site, &regs), (int)BUG_TRAP_TYPE_WARN);
  capture_stop();
  KT_EXPECT_EQ(t, first, 1u);
  KT_EXPECT_EQ(t, count_of(capture_buf, "WARNING: CPU: 0"), 2u);

  // Removal unlinks and poisons the back link; the older module shows again.
  bug_table_module_remove(&b.mod);
  KT_EXPECT_EQ(t, (unsigned long)b.mod.pprev, 0x122ul);
  KT_EXPECT_TRUE(t, bug_table_find(site) == &a.table[0]);
  bug_table_module_remove(&none.mod);
  bug_table_module_remove(&a.mod);
  KT_EXPECT_TRUE(t, bug_table_find(site) == nullptr);
  capture_start();
  KT_EXPECT_EQ(t, bug_table_report(site, &regs), (int)BUG_TRAP_TYPE_NONE);
  capture_stop();
  KT_EXPECT_EQ(t, capture_len, 0u);
}

const struct ktest_case bug_cases[] = {
    KTEST_CASE(t_warn_value),
    KTEST_CASE(t_warn_reports_and_continues),
    KTEST_CASE(t_warn_message_cut_here_once),
    KTEST_CASE(t_warn_on_once),
    KTEST_CASE(t_warn_once_message),
    KTEST_CASE(t_clear_warn_once_file),
    KTEST_CASE(t_site_flags),
    KTEST_CASE(t_bug_reports),
    KTEST_CASE(t_not_a_site),
    KTEST_CASE(t_module_tables),
};

// ---- stack dumps ----------------------------------------------------------

void t_banner(struct ktest *t) {
  const struct task_struct *task = current_task;
  int pid = task ? task->pid : 0;
  const char *comm = task ? task->comm : "";
  struct {
    const char *version;
    const char *shown;
  } const cases[] = {
      {"#1 Pelcorn", "#1"},
      {"#42", "#42"},        // no space: the whole text
      {" leading", ""},      // space first: nothing
  };
  // The firmware's description (set at start-up from the SMBIOS table)
  // is put back at the end.
  char saved_desc[DUMP_STACK_DESC_LEN];
  strscpy(saved_desc, dump_stack_hardware_desc, sizeof(saved_desc));
  dump_stack_hardware_description("%s", "");
  for (const auto &c : cases) {
    char expect[256];
    snprintf(expect, sizeof(expect), "CPU: 0 PID: %d Comm: %.20s %s %s %s\n", pid, comm,
             taint_flags_string(), nolvo_release, c.shown);
    capture_start();
    __show_regs_task_banner("", c.version);
    capture_stop();
    KT_EXPECT_STREQ(t, capture_buf, expect);
  }

  // With a hardware description, the second line names it.
  dump_stack_hardware_description("%s %s", "QEMU", "Standard PC");
  capture_start();
  show_regs_task_banner("");
  capture_stop();
  dump_stack_hardware_description("%s", saved_desc);
  KT_EXPECT_TRUE(t, strstr(capture_buf, "\nHardware name: QEMU Standard PC\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(capture_buf, " #1\n") != nullptr);

  // On a workqueue worker the banner ends with the item it runs.
  static struct work_item banner_work;
  INIT_WORK(&banner_work, [](struct work_item *) {
    capture_start();
    show_regs_task_banner("");
    capture_stop();
  });
  schedule_work(&banner_work);
  flush_work(&banner_work);
  char expect[64];
  snprintf(expect, sizeof(expect), "\nWorkqueue: events 0x%08lx", (unsigned long)banner_work.function);
  KT_EXPECT_TRUE(t, strstr(capture_buf, expect) != nullptr);
}

// Dumps the stack; *ret receives where this function returns to.
noinline void dump_stack_from_here(unsigned long *ret) {
  *ret = (unsigned long)__builtin_return_address(0);
  dump_stack();
  barrier();
}

void t_dump_stack(struct ktest *t) {
  unsigned long ret;
  capture_start();
  dump_stack_from_here(&ret);
  capture_stop();
  const char *trace = strstr(capture_buf, "Call Trace:\n");
  KT_ASSERT_TRUE(t, trace != nullptr);
  KT_EXPECT_TRUE(t, strncmp(capture_buf, "CPU: 0 PID: ", 12) == 0);
  // At least the return into this case is listed, as a confirmed line.
  KT_EXPECT_TRUE(t, ktest_trace_line_in(trace, (const void *)ret, 1) != nullptr);
}

// The report: the free-area lines, then the page totals of the node: all
// its present pages, those of the high zones, and those the allocator
// does not manage.
void t_memory_totals(struct ktest *t) {
  capture_start();
  report_memory_totals(0, nullptr);
  capture_stop();
  KT_EXPECT_TRUE(t, strncmp(capture_buf, "Mem-Info:\nactive_anon:", 22) == 0);
  const char *ram = strstr(capture_buf, " pages RAM\n");
  KT_ASSERT_TRUE(t, ram != nullptr);
  while (ram > capture_buf && ram[-1] != '\n') ram--;
  unsigned long present = 0, high = 0, reserved = 0;
  KT_ASSERT_EQ(t, sscanf(ram, "%lu pages RAM\n%lu pages HighMem/MovableOnly\n%lu pages reserved\n", &present, &high,
                         &reserved), 3);
  unsigned long high_present = contig_page_data.node_zones[ZONE_HIGHMEM].present_count +
                               contig_page_data.node_zones[ZONE_MOVABLE].present_count;
  KT_EXPECT_EQ(t, present, contig_page_data.node_present_count);
  KT_EXPECT_EQ(t, high, high_present);
  KT_EXPECT_EQ(t, reserved, present - totalram_pages());
  KT_EXPECT_GT(t, reserved, 0ul);
}

int raise_calls;
void count_raise(const unsigned long *) { raise_calls++; }

int nested_triggers;
void trigger_again(const char *, unsigned int) {
  if (nested_triggers++ == 0) {
    unsigned long mask = 1;
    nmi_backtrace_trigger(&mask, false, count_raise);
  }
}

void t_nmi_backtrace(struct ktest *t) {
  struct {
    unsigned long mask;
    bool exclude_self;
    unsigned int lines;
  } const cases[] = {
      {1, false, 1},   // this processor: dumped here
      {1, true, 0},    // excluded: nothing dumped, nothing sent
      {0, false, 0},   // nobody asked
      {~0ul, true, 0}, // processors that do not exist are not waited for
  };
  for (const auto &c : cases) {
    raise_calls = 0;
    capture_start();
    nmi_backtrace_trigger(&c.mask, c.exclude_self, count_raise);
    capture_stop();
    KT_EXPECT_EQ(t, count_of(capture_buf, "NMI backtrace for cpu 0\n"), c.lines);
    KT_EXPECT_EQ(t, count_of(capture_buf, "Call Trace:"), c.lines);
    KT_EXPECT_EQ(t, count_of(capture_buf, "Sending NMI"), 0u);
    KT_EXPECT_EQ(t, raise_calls, 0);
  }

  // A request made while one is being served returns at once, silently.
  nested_triggers = 0;
  unsigned long mask = 1;
  capture_start();
  capture.on_write = trigger_again;
  nmi_backtrace_trigger(&mask, false, count_raise);
  capture_stop();
  KT_EXPECT_GT(t, nested_triggers, 0);
  KT_EXPECT_EQ(t, count_of(capture_buf, "NMI backtrace for cpu 0\n"), 1u);

  // Without a request, the NMI handler's call does nothing.
  struct saved_regs regs;
  kernel_frame(&regs, (unsigned long)raw_ud2_site);
  capture_start();
  KT_EXPECT_FALSE(t, nmi_backtrace_here(&regs));
  KT_EXPECT_FALSE(t, nmi_backtrace_here(nullptr));
  capture_stop();
  KT_EXPECT_EQ(t, capture_len, 0u);
}

// The parameter is registered as "nmi_backtrace.backtrace_idle", mode 0644,
// default off.
void t_backtrace_idle_param(struct ktest *t) {
  const struct kernel_param *found = nullptr;
  for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
    if (!strcmp(kp->name, "nmi_backtrace.backtrace_idle")) found = kp;
  KT_ASSERT_TRUE(t, found != nullptr);
  KT_EXPECT_EQ(t, found->perm, 0644);
  KT_EXPECT_TRUE(t, found->arg == &nmi_backtrace_idle);
  KT_EXPECT_FALSE(t, nmi_backtrace_idle);
}

const struct ktest_case dump_stack_cases[] = {
    KTEST_CASE(t_banner),
    KTEST_CASE(t_dump_stack),
    KTEST_CASE(t_memory_totals),
    KTEST_CASE(t_nmi_backtrace),
    KTEST_CASE(t_backtrace_idle_param),
};

} // namespace

KTEST_SUITE(bug_table, bug_cases);
KTEST_SUITE(dump_stack, dump_stack_cases);
