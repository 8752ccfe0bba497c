// Tests of the exception tables: entry decoding, sorting with re-based
// offsets, search, trimming, and the fix-up of real faults by each handler
// kind, through the trap path and through the early exception handler.
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/bug.h"
#include "nolvo/console.h"
#include "nolvo/extable.h"
#include "nolvo/kernel.h"
#include "nolvo/moduleparam.h"
#include "nolvo/string.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/fpu.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/traps.h"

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

// ---- synthetic tables -----------------------------------------------------

char targets[256];

noinline void handler_base() { __asm__ __volatile__(""); }

s32 rel(const void *field, unsigned long target) {
  return (s32)(target - (unsigned long)field);
}

// Entry k of a table names instruction targets + 2k, fixup targets + 128 + k
// and handler handler_base + k.
unsigned long insn_of(unsigned int k) { return (unsigned long)&targets[2 * k]; }
unsigned long fixup_of(unsigned int k) { return (unsigned long)&targets[128 + k]; }
unsigned long handler_of(unsigned int k) { return (unsigned long)handler_base + k; }

void fill_entry(extable_entry *e, unsigned int k) {
  e->insn = rel(&e->insn, insn_of(k));
  e->fixup = rel(&e->fixup, fixup_of(k));
  e->handler = rel(&e->handler, handler_of(k));
}

// The three offsets are relative to their own fields.
void t_entry_decoding(struct ktest *t) {
  static extable_entry e;
  e.insn = 0x10;
  e.fixup = 0x20;
  e.handler = -0x30;
  unsigned long a = (unsigned long)&e;
  KT_EXPECT_EQ(t, ex_insn_addr(&e), a + 0x10);
  KT_EXPECT_EQ(t, ex_fixup_addr(&e), a + 0x24);
  KT_EXPECT_EQ(t, (unsigned long)ex_handler_addr(&e), a - 0x28);
}

// Sorting orders by instruction address and re-bases the moved entries:
// every entry keeps its instruction, fixup and handler; then each entry is
// found by its address and addresses between entries are not.
void t_sort_and_search(struct ktest *t) {
  static const u8 shuffled[] = {9, 3, 14, 0, 7, 12, 1, 16, 5, 10, 2, 15, 8, 4, 13, 6, 11};
  static const u8 ordered[] = {0, 1, 2, 3, 4, 5};
  static const u8 reversed[] = {7, 6, 5, 4, 3, 2, 1, 0};
  static const u8 pair[] = {1, 0};
  static const u8 single[] = {3};
  struct {
    const u8 *order;
    unsigned int n;
  } const cases[] = {
      {shuffled, sizeof(shuffled)}, {ordered, sizeof(ordered)}, {reversed, sizeof(reversed)},
      {pair, sizeof(pair)},         {single, sizeof(single)},   {nullptr, 0},
  };
  static extable_entry table[32];
  for (const auto &c : cases) {
    for (unsigned int i = 0; i < c.n; i++) fill_entry(&table[i], c.order[i]);
    exception_table_sort(table, table + c.n);
    unsigned int bad = 0;
    for (unsigned int i = 0; i < c.n; i++) {
      if (i && ex_insn_addr(&table[i]) <= ex_insn_addr(&table[i - 1])) bad++;
      unsigned int k = (unsigned int)(ex_insn_addr(&table[i]) - (unsigned long)targets) / 2;
      if (ex_fixup_addr(&table[i]) != fixup_of(k)) bad++;
      if ((unsigned long)ex_handler_addr(&table[i]) != handler_of(k)) bad++;
    }
    KT_EXPECT_EQ(t, bad, 0u);
    for (unsigned int i = 0; i < c.n; i++) {
      unsigned int k = c.order[i];
      const extable_entry *e = exception_table_search(table, c.n, insn_of(k));
      if (!e || ex_fixup_addr(e) != fixup_of(k)) bad++;
      if (exception_table_search(table, c.n, insn_of(k) + 1)) bad++;
    }
    KT_EXPECT_EQ(t, bad, 0u);
    KT_EXPECT_TRUE(t, exception_table_search(table, c.n, (unsigned long)targets - 2) == nullptr);
  }
}

// Trimming drops the entries inside the initialisation code from either
// end of the sorted table and stops at the first entry outside it.
void t_trim_init(struct ktest *t) {
  struct {
    unsigned int from, to;  // init code: [insn_of(from), insn_of(to))
    unsigned int first, count;
  } const cases[] = {
      {0, 2, 2, 4},   // the first two entries
      {4, 9, 0, 4},   // the last two
      {0, 6, 6, 0},   // all of them (dropped from the front)
      {2, 3, 0, 6},   // one in the middle: kept
      {7, 9, 0, 6},   // past the table
      {0, 0, 0, 6},   // empty range
  };
  static extable_entry table[6];
  for (const auto &c : cases) {
    for (unsigned int i = 0; i < 6; i++) fill_entry(&table[i], i);
    extable_entry *first = table;
    unsigned int count = 6;
    unsigned int r = exception_table_trim_init(&first, &count, insn_of(c.from),
                                               insn_of(c.to) - insn_of(c.from));
    KT_EXPECT_EQ(t, r, c.count);
    KT_EXPECT_EQ(t, count, c.count);
    KT_EXPECT_EQ(t, (unsigned int)(first - table), c.first);
  }
  // An empty table stays empty.
  extable_entry *first = table;
  unsigned int count = 0;
  KT_EXPECT_EQ(t, exception_table_trim_init(&first, &count, 0, ~0ul), 0u);
  KT_EXPECT_TRUE(t, first == table);
}

// ---- real faults ----------------------------------------------------------

// An address above the direct mapping that nothing maps.
constexpr unsigned long unmapped = 0xe0000000;
// A selector beyond the end of the GDT: loading it raises #GP.
constexpr unsigned long bad_selector = 0xfff8;

struct fault_result {
  unsigned long ax, cx, dx;
  unsigned long insn;     // the faulting instruction
  unsigned long reached;  // 1 when the instruction did not fault
};

// A read of `addr` at an instruction listed with `handler`; the fixup
// resumes after the instruction, skipping the "reached" marker.
#define PF_SITE(name, handler)                                                         \
  noinline __attribute__((noclone)) fault_result name(unsigned long addr, unsigned long ax, \
                                                       unsigned long dx) {             \
    fault_result r;                                                                    \
    unsigned long val = 0;                                                             \
    __asm__ __volatile__("movl $1f, %[insn]\n\t"                                       \
                         "xorl %[reached], %[reached]\n"                               \
                         "1:\tmovl (%[addr]), %[val]\n\t"                              \
                         "movl $1, %[reached]\n"                                       \
                         "2:\n" EXTABLE_ASM("1b", "2b", handler)                       \
                         : [insn] "=&r"(r.insn), [reached] "=&r"(r.reached),           \
                           [val] "+r"(val), "+a"(ax), "+d"(dx)                         \
                         : [addr] "r"(addr)                                            \
                         : "memory");                                                  \
    r.ax = ax;                                                                         \
    r.cx = 0;                                                                          \
    r.dx = dx;                                                                         \
    return r;                                                                          \
  }

// A load of a bad selector into FS (a general-protection fault) at an
// instruction listed with `handler`; FS is put back afterwards.
#define GP_SITE(name, handler)                                                         \
  noinline __attribute__((noclone)) fault_result name(unsigned long ax, unsigned long cx, \
                                                       unsigned long dx) {             \
    fault_result r;                                                                    \
    unsigned short saved_fs;                                                           \
    __asm__ __volatile__("movw %%fs, %0" : "=r"(saved_fs));                            \
    __asm__ __volatile__("movl $1f, %[insn]\n\t"                                       \
                         "xorl %[reached], %[reached]\n"                               \
                         "1:\tmovw %w[sel], %%fs\n\t"                                  \
                         "movl $1, %[reached]\n"                                       \
                         "2:\n" EXTABLE_ASM("1b", "2b", handler)                       \
                         : [insn] "=&r"(r.insn), [reached] "=&r"(r.reached), "+a"(ax), \
                           "+c"(cx), "+d"(dx)                                          \
                         : [sel] "r"(bad_selector)                                     \
                         : "memory");                                                  \
    __asm__ __volatile__("movw %0, %%fs" : : "r"(saved_fs));                           \
    r.ax = ax;                                                                         \
    r.cx = cx;                                                                         \
    r.dx = dx;                                                                         \
    return r;                                                                          \
  }

PF_SITE(pf_default, "ex_handler_default")
PF_SITE(pf_fault, "ex_handler_fault")
PF_SITE(pf_uaccess, "ex_handler_uaccess")
PF_SITE(pf_copy, "ex_handler_copy")
GP_SITE(gp_fault, "ex_handler_fault")
GP_SITE(gp_uaccess, "ex_handler_uaccess")
GP_SITE(gp_copy, "ex_handler_copy")
GP_SITE(gp_rdmsr, "ex_handler_rdmsr_unsafe")
GP_SITE(gp_wrmsr, "ex_handler_wrmsr_unsafe")
GP_SITE(gp_fpu_reinit, "ex_handler_fpu_reinit")

const char gp_message[] = "General protection fault in user access. Non-canonical address?\n";

// Page faults: each kind resumes at the fixup; the fault kinds leave the
// trap number in ax; none prints anything.
void t_page_fault_fixups(struct ktest *t) {
  struct {
    const char *name;
    fault_result (*site)(unsigned long, unsigned long, unsigned long);
    unsigned long ax;
  } const cases[] = {
      {"default", pf_default, 0x5a5a},
      {"fault", pf_fault, X86_TRAP_PF},
      {"uaccess", pf_uaccess, 0x5a5a},
      {"copy", pf_copy, X86_TRAP_PF},
  };
  for (const auto &c : cases) {
    capture_start();
    fault_result r = c.site(unmapped, 0x5a5a, 0x77);
    capture_stop();
    ktest_note("page fault, %s kind", c.name);
    KT_EXPECT_EQ(t, r.reached, 0ul);
    KT_EXPECT_EQ(t, r.ax, c.ax);
    KT_EXPECT_EQ(t, r.dx, 0x77ul);
    KT_EXPECT_EQ(t, capture_len, 0u);
  }
  // A read that does not fault runs on as usual.
  static unsigned long word = 5;
  fault_result r = pf_fault((unsigned long)&word, 0x5a5a, 0);
  KT_EXPECT_EQ(t, r.reached, 1ul);
  KT_EXPECT_EQ(t, r.ax, 0x5a5aul);
}

// General-protection faults: the user-access kinds warn once each (without
// a "cut here" line) and still resume; the fault kinds leave 13 in ax.
void t_gp_fixups(struct ktest *t) {
  struct {
    const char *name;
    fault_result (*site)(unsigned long, unsigned long, unsigned long);
    unsigned long ax;
    unsigned int messages;  // on the first call
  } const cases[] = {
      {"fault", gp_fault, X86_TRAP_GP, 0},
      {"uaccess", gp_uaccess, 0x5a5a, 1},
      {"copy", gp_copy, X86_TRAP_GP, 1},
  };
  for (const auto &c : cases) {
    ktest_note("general protection, %s kind", c.name);
    for (unsigned int round = 0; round < 2; round++) {
      capture_start();
      fault_result r = c.site(0x5a5a, 0, 0);
      capture_stop();
      unsigned int expect = round == 0 ? c.messages : 0;
      KT_EXPECT_EQ(t, r.reached, 0ul);
      KT_EXPECT_EQ(t, r.ax, c.ax);
      KT_EXPECT_EQ(t, count_of(capture_buf, gp_message), expect);
      KT_EXPECT_EQ(t, count_of(capture_buf, "WARNING: CPU: 0"), expect);
      KT_EXPECT_EQ(t, count_of(capture_buf, "cut here"), 0u);
    }
  }
  KT_EXPECT_TRUE(t, test_taint(TAINT_WARN));
}

// The unsafe MSR kinds: a failed read gives 0 in both halves, a failed
// write is dropped; each warns once per boot with a stack dump.
void t_msr_fixups(struct ktest *t) {
  for (unsigned int round = 0; round < 2; round++) {
    capture_start();
    fault_result r = gp_rdmsr(0x1111, 0xc0de, 0x2222);
    capture_stop();
    KT_EXPECT_EQ(t, r.reached, 0ul);
    KT_EXPECT_EQ(t, r.ax, 0ul);
    KT_EXPECT_EQ(t, r.dx, 0ul);
    char expect[128];
    snprintf(expect, sizeof(expect),
             "unchecked MSR access error: RDMSR from 0xc0de at rIP: 0x%lx (%pS)\n", r.insn,
             (void *)r.insn);
    KT_EXPECT_EQ(t, count_of(capture_buf, expect), round == 0 ? 1u : 0u);
    KT_EXPECT_EQ(t, count_of(capture_buf, "Call Trace:"), round == 0 ? 1u : 0u);
  }
  for (unsigned int round = 0; round < 2; round++) {
    capture_start();
    fault_result r = gp_wrmsr(0x89abcdef, 0xc0df, 0x01234567);
    capture_stop();
    KT_EXPECT_EQ(t, r.reached, 0ul);
    KT_EXPECT_EQ(t, r.ax, 0x89abcdeful);
    KT_EXPECT_EQ(t, r.dx, 0x01234567ul);
    char expect[160];
    snprintf(expect, sizeof(expect),
             "unchecked MSR access error: WRMSR to 0xc0df (tried to write 0x0123456789abcdef) at "
             "rIP: 0x%lx (%pS)\n",
             r.insn, (void *)r.insn);
    KT_EXPECT_EQ(t, count_of(capture_buf, expect), round == 0 ? 1u : 0u);
  }
}

// The FPU kind warns once with the fixup address and puts the FPU back in
// its initial state, the SSE control word included.
void t_fpu_reinit(struct ktest *t) {
  bool fpu_usable = !(read_cr0() & 0xc);  // neither EM nor TS
  bool sse = fpu_usable && boot_cpu_has(X86_FEATURE_SSE) && fpu_format != FPU_FORMAT_FSAVE;
  for (unsigned int round = 0; round < 2; round++) {
    if (fpu_usable) {
      u16 cw = 0x27f;
      __asm__ __volatile__("fninit; fldcw %0" : : "m"(cw));
    }
    if (sse) {
      u32 mxcsr = 0x9f80;  // flush to zero
      __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr));
    }
    capture_start();
    fault_result r = gp_fpu_reinit(0, 0, 0);
    capture_stop();
    KT_EXPECT_EQ(t, r.reached, 0ul);
    KT_EXPECT_EQ(t, count_of(capture_buf, "Bad FPU state detected at "), round == 0 ? 1u : 0u);
    KT_EXPECT_EQ(t, count_of(capture_buf, ", reinitializing FPU registers.\n"),
                 round == 0 ? 1u : 0u);
    if (fpu_usable) {
      u16 cw = 0;
      __asm__ __volatile__("fnstcw %0" : "=m"(cw));
      KT_EXPECT_EQ(t, cw, 0x37f);
    }
    if (sse) {
      u32 mxcsr = 0;
      __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
      KT_EXPECT_EQ(t, mxcsr, 0x1f80u);
    }
  }
}

// The null-FS kind leaves FS holding the null selector after the return.
void t_null_fs(struct ktest *t) {
  static extable_entry e;
  struct saved_regs regs = {};
  regs.fs = __USER_DS;
  regs.cs = __KERNEL_CS;
  e.fixup = rel(&e.fixup, (unsigned long)&targets[7]);
  unsigned short saved_fs;
  __asm__ __volatile__("movw %%fs, %0" : "=r"(saved_fs));
  KT_EXPECT_TRUE(t, ex_handler_null_fs(&e, &regs, X86_TRAP_GP, 0, 0));
  unsigned short fs;
  __asm__ __volatile__("movw %%fs, %0" : "=r"(fs));
  __asm__ __volatile__("movw %0, %%fs" : : "r"(saved_fs));
  KT_EXPECT_EQ(t, fs, 0);
  KT_EXPECT_EQ(t, regs.fs, 0ul);
  KT_EXPECT_EQ(t, regs.ip, (unsigned long)&targets[7]);
}

// An address without an entry is not fixed and the frame is unchanged; the
// kernel table is sorted and lists the sites above.
void t_lookup(struct ktest *t) {
  struct saved_regs regs, before;
  memset(&regs, 0x5c, sizeof(regs));
  regs.ip = (unsigned long)handler_base;
  before = regs;
  KT_EXPECT_EQ(t, x86_fixup_exception(&regs, X86_TRAP_PF, 0, unmapped), 0);
  KT_EXPECT_MEMEQ(t, &regs, &before, sizeof(regs));

  unsigned int unsorted = 0, n = 0;
  for (const extable_entry *e = __start___ex_table; e < __stop___ex_table; e++, n++)
    if (e > __start___ex_table && ex_insn_addr(e) < ex_insn_addr(e - 1)) unsorted++;
  KT_EXPECT_GE(t, n, 10u);
  KT_EXPECT_EQ(t, unsorted, 0u);

  static unsigned long word;
  struct {
    fault_result r;
    int kind;
  } const cases[] = {
      {pf_default((unsigned long)&word, 0, 0), EX_HANDLER_OTHER},
      {pf_fault((unsigned long)&word, 0, 0), EX_HANDLER_FAULT},
      {pf_uaccess((unsigned long)&word, 0, 0), EX_HANDLER_UACCESS},
      {pf_copy((unsigned long)&word, 0, 0), EX_HANDLER_UACCESS},
      {gp_rdmsr(0, 0, 0), EX_HANDLER_OTHER},
  };
  for (const auto &c : cases) {
    KT_EXPECT_TRUE(t, search_exception_tables(c.r.insn) != nullptr);
    KT_EXPECT_TRUE(t, search_all_exception_tables(c.r.insn) == search_kernel_exception_table(c.r.insn));
    KT_EXPECT_EQ(t, x86_fault_handler_kind(c.r.insn), c.kind);
  }
  KT_EXPECT_EQ(t, x86_fault_handler_kind((unsigned long)handler_base), (int)EX_HANDLER_NONE);
}

noinline void early_warn_site(void *) { WARN_ON(1); }

// The early exception handler: NMIs return untouched, a listed fault
// resumes at its fixup, a warning trap is reported and skipped.
void t_early_handler(struct ktest *t) {
  struct saved_regs regs, before;
  memset(&regs, 0, sizeof(regs));
  regs.cs = __KERNEL_CS;
  regs.ip = (unsigned long)handler_base;
  before = regs;
  x86_early_fixup_exception(&regs, X86_TRAP_NMI);
  KT_EXPECT_MEMEQ(t, &regs, &before, sizeof(regs));

  static unsigned long word;
  fault_result r = pf_fault((unsigned long)&word, 0, 0);
  const extable_entry *e = search_exception_tables(r.insn);
  KT_ASSERT_TRUE(t, e != nullptr);
  regs.ip = r.insn;
  x86_early_fixup_exception(&regs, X86_TRAP_PF);
  KT_EXPECT_EQ(t, regs.ip, ex_fixup_addr(e));
  KT_EXPECT_EQ(t, regs.ax, (unsigned long)X86_TRAP_PF);

  // The warning site's UD2: the table entry that lies in its function.
  unsigned long site = 0, fn = (unsigned long)early_warn_site;
  for (const bug_table_entry *b = __start___bug_table; b < __stop___bug_table; b++)
    if (b->addr >= fn && b->addr < fn + 64 && b->flags == BUGFLAGS_WARN) site = b->addr;
  KT_ASSERT_NE(t, site, 0ul);
  memset(&regs, 0, sizeof(regs));
  regs.cs = __KERNEL_CS;
  regs.ip = site;
  regs.bp = (unsigned long)__builtin_frame_address(0);
  capture_start();
  x86_early_fixup_exception(&regs, X86_TRAP_UD);
  capture_stop();
  KT_EXPECT_EQ(t, regs.ip, site + 2);
  KT_EXPECT_EQ(t, count_of(capture_buf, "cut here"), 1u);
  KT_EXPECT_EQ(t, count_of(capture_buf, "WARNING: CPU: 0"), 1u);
  KT_EXPECT_EQ(t, count_of(capture_buf, "PANIC: early exception"), 0u);
}

// Modules put the common kinds in their own tables; the FPU and FS kinds
// stay the kernel's.
void t_kinds_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(ex_handler_default), KTEST_EXPORT(ex_handler_fault),         KTEST_EXPORT(ex_handler_uaccess),
      KTEST_EXPORT(ex_handler_copy),    KTEST_EXPORT(ex_handler_rdmsr_unsafe), KTEST_EXPORT(ex_handler_wrmsr_unsafe),
  };
  ktest_expect_exported(t, exports);
  KT_EXPECT_FALSE(t, ktest_kernel_exports((const void *)ex_handler_fpu_reinit));
  KT_EXPECT_FALSE(t, ktest_kernel_exports((const void *)ex_handler_null_fs));
}

const struct ktest_case extable_cases[] = {
    KTEST_CASE(t_entry_decoding),
    KTEST_CASE(t_sort_and_search),
    KTEST_CASE(t_trim_init),
    KTEST_CASE(t_page_fault_fixups),
    KTEST_CASE(t_gp_fixups),
    KTEST_CASE(t_msr_fixups),
    KTEST_CASE(t_fpu_reinit),
    KTEST_CASE(t_null_fs),
    KTEST_CASE(t_lookup),
    KTEST_CASE(t_early_handler),
    KTEST_CASE(t_kinds_exported),
};

} // namespace

KTEST_SUITE(extable, extable_cases);
