// Page-fault handling: kernel faults with and without a fixup, the error
// code, vmalloc-area synchronisation, spurious faults, prefetches, user
// faults turned into signals, and the report lines.
#include "nolvo/uaccess.h"
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/fault.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/tss.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

namespace {

char cap_buf[4096];
struct ktest_capture capture;
#define cap_len (capture.len)

void cap_start() { ktest_capture_begin(&capture, cap_buf, sizeof(cap_buf)); }
void cap_stop() { ktest_capture_end(&capture); }

bool has(const char *needle) { return strstr(cap_buf, needle) != nullptr; }

// Addresses no page table maps: one in the vmalloc area, one in user space.
constexpr unsigned long unmapped_kernel = 0xe0000000UL;
constexpr unsigned long unmapped_user = 0x40000000UL;

__attribute__((aligned(4096))) u8 kt_page[4096];
__attribute__((aligned(4096))) u32 kt_table[1024];
__attribute__((aligned(4096))) u32 kt_pgd_copy[1024];

inline u32 *loaded_pgd() { return (u32 *)(__PAGE_OFFSET + (read_cr3() & 0xfffff000)); }
inline u32 *pte_of(u32 *pgd, unsigned long addr) {
  u32 pde = pgd[addr >> 22];
  return (u32 *)(__PAGE_OFFSET + (pde & 0xfffff000)) + ((addr >> 12) & 0x3ff);
}
inline unsigned long phys(const void *p) { return (unsigned long)p - __PAGE_OFFSET; }
inline void flush_one(unsigned long addr) { __asm__ __volatile__("invlpg (%0)" : : "r"(addr) : "memory"); }
inline void write_cr2(unsigned long v) { __asm__ __volatile__("mov %0, %%cr2" : : "r"(v)); }

void read_fn(void *addr) { (void)*(volatile u32 *)addr; }
void write_fn(void *addr) { *(volatile u32 *)addr = 0x5a5a5a5a; }

} // namespace

// ---- kernel-mode faults --------------------------------------------------------

static void t_kernel_faults_reach_the_hook(struct ktest *t) {
  struct fault_case {
    void (*fn)(void *);
    unsigned long addr;
    unsigned long error_code;
  };
  static const fault_case cases[] = {
      {read_fn, unmapped_kernel + 0x10, 0},
      {write_fn, unmapped_kernel + 0x2000, X86_PF_WRITE},
      {read_fn, unmapped_user, 0},  // no address space: a bad area at once
      {write_fn, unmapped_user + 4, X86_PF_WRITE},
  };
  for (const auto &c : cases) {
    struct ktest_trap_info info;
    bool hit = ktest_expect_trap(X86_TRAP_PF, c.fn, (void *)c.addr, &info);
    KT_EXPECT_TRUE(t, hit);
    KT_EXPECT_EQ(t, info.cr2, c.addr);
    KT_EXPECT_EQ(t, info.error_code, c.error_code);
  }
}

static void t_write_to_read_only_page(struct ktest *t) {
  if (loaded_pgd()[(unsigned long)kt_page >> 22] & 0x80) {
    ktest_note("the kernel image is mapped with 4 MiB pages: no page to make read-only");
    return;
  }
  u32 *pte = pte_of(loaded_pgd(), (unsigned long)kt_page);
  u32 saved = *pte;
  KT_ASSERT_TRUE(t, (saved & 0x3) == 0x3);
  *pte = saved & ~0x2u;
  flush_one((unsigned long)kt_page);
  // Not spurious: the reference tables forbid the write too.
  KT_EXPECT_EQ(t, x86_spurious_kernel_fault(X86_PF_WRITE | X86_PF_PROT, (unsigned long)kt_page), 0);
  struct ktest_trap_info info;
  KT_EXPECT_TRUE(t, ktest_expect_trap(X86_TRAP_PF, write_fn, kt_page, &info));
  KT_EXPECT_EQ(t, info.error_code, (unsigned long)(X86_PF_WRITE | X86_PF_PROT));
  KT_EXPECT_EQ(t, info.cr2, (unsigned long)kt_page);
  *pte = saved;
  flush_one((unsigned long)kt_page);
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, write_fn, kt_page, nullptr));
}

struct nofault_read {
  unsigned long addr;
  size_t len;
  long result;
};

static void nofault_read_fn(void *arg) {
  struct nofault_read *r = (struct nofault_read *)arg;
  u8 buf[8];
  // User addresses go through the user reader; the kernel reader refuses them.
  if (r->addr < __PAGE_OFFSET) r->result = copy_from_user_nofault(buf, (const void __user *)r->addr, r->len);
  else r->result = copy_from_kernel_nofault(buf, (const void *)r->addr, r->len);
}

static void t_fixup_without_report(struct ktest *t) {
  static const nofault_read cases[] = {
      {unmapped_kernel, 4, 0},
      {unmapped_user, 4, 0},
      {unmapped_kernel + 0xffc, 4, 0},
      {unmapped_kernel - 2, 4, 0},  // runs off the end of the mapping
  };
  for (const auto &c : cases) {
    nofault_read r = c;
    r.result = 1;
    KT_EXPECT_FALSE(t, ktest_expect_trap(-1, nofault_read_fn, &r, nullptr));
    KT_EXPECT_EQ(t, r.result, (long)-EFAULT);
  }
  u32 v = 0x12345678, out = 0;
  KT_EXPECT_EQ(t, copy_from_kernel_nofault(&out, &v, sizeof(v)), 0L);
  KT_EXPECT_EQ(t, out, 0x12345678u);
}

// ---- vmalloc area and spurious faults --------------------------------------------

static void t_vmalloc_fault_copies_the_reference_entry(struct ktest *t) {
  constexpr unsigned long addr = unmapped_kernel + 0x3000;
  u32 *ref = x86_reference_pgd();
  unsigned int idx = addr >> 22;
  KT_ASSERT_EQ(t, ref[idx] & 0x181u, 0u);
  KT_EXPECT_EQ(t, x86_vmalloc_fault(addr), -1);  // nothing to copy
  KT_EXPECT_EQ(t, x86_vmalloc_fault(__PAGE_OFFSET + 0x1000), -1);  // below the vmalloc area

  memset(kt_table, 0, sizeof(kt_table));
  memset(kt_page, 0, sizeof(kt_page));
  *(u32 *)(kt_page + 0x10) = 0xfeedf00d;
  kt_table[(addr >> 12) & 0x3ff] = phys(kt_page) | 0x3;

  unsigned long flags = arch_local_irq_save();
  unsigned long cr3 = read_cr3();
  memcpy(kt_pgd_copy, loaded_pgd(), sizeof(kt_pgd_copy));
  write_cr3(phys(kt_pgd_copy));
  // The reference gains a table the loaded directory lacks.
  ref[idx] = phys(kt_table) | 0x63;
  u32 seen = *(volatile u32 *)(addr + 0x10);  // faults once, then succeeds
  u32 copied = READ_ONCE(kt_pgd_copy[idx]);
  write_cr3(cr3);
  ref[idx] = 0;
  write_cr3(cr3);
  arch_local_irq_restore(flags);

  KT_EXPECT_EQ(t, seen, 0xfeedf00du);
  KT_EXPECT_EQ(t, copied, (u32)(phys(kt_table) | 0x63));
}

// A change of the reference in the vmalloc area reaches every process page
// directory on the list: a missing table is copied in, a stale one cleared.
static void t_sync_kernel_pgd_range_walks_directories(struct ktest *t) {
  constexpr unsigned long addr = unmapped_kernel + 0x3000;
  u32 *ref = x86_reference_pgd();
  unsigned int idx = addr >> 22;
  KT_ASSERT_EQ(t, ref[idx] & 0x181u, 0u);
  static struct mm_struct spaces[2] = {{RWSEM_INITIALIZER(spaces[0].mmap_lock), nullptr},
                                       {RWSEM_INITIALIZER(spaces[1].mmap_lock), nullptr}};
  pgd_t *dirs[2];
  for (int i = 0; i < 2; i++) dirs[i] = x86_page_directory_alloc(&spaces[i]);
  if (!dirs[0] || !dirs[1]) {
    for (int i = 0; i < 2; i++) x86_page_directory_free(&spaces[i], dirs[i]);
    KT_FAIL(t, "no page directories");
    return;
  }
  memset(kt_table, 0, sizeof(kt_table));
  const u32 entry = phys(kt_table) | 0x63;

  unsigned long flags = arch_local_irq_save();
  ref[idx] = entry;
  x86_sync_kernel_pgd_range(addr + 0x123);
  u32 copied[2] = {dirs[0][idx], dirs[1][idx]};
  ref[idx] = 0;
  x86_sync_kernel_pgd_range(addr);
  u32 cleared[2] = {dirs[0][idx], dirs[1][idx]};
  arch_local_irq_restore(flags);

  for (int i = 0; i < 2; i++) {
    KT_EXPECT_EQ(t, copied[i], entry);
    KT_EXPECT_EQ(t, cleared[i], 0u);
    x86_page_directory_free(&spaces[i], dirs[i]);
  }
}

static void t_spurious_kernel_faults(struct ktest *t) {
  constexpr unsigned long addr = unmapped_kernel + 0x5000;
  u32 *ref = x86_reference_pgd();
  unsigned int idx = addr >> 22;
  unsigned long page = (unsigned long)kt_page;
  struct spurious_case {
    unsigned long error_code;
    unsigned long addr;
    int expected;
  };
  const spurious_case cases[] = {
      {X86_PF_WRITE | X86_PF_PROT, page, 1},                // writable now
      {X86_PF_INSTR | X86_PF_PROT, page, 1},                // present now
      {X86_PF_WRITE | X86_PF_PROT | X86_PF_USER, page, 0},  // only 0x3 and 0x11 can be
      {X86_PF_WRITE, page, 0},
      {0, page, 0},
      {X86_PF_WRITE | X86_PF_PROT, unmapped_kernel, 0},     // nothing mapped
  };
  for (const auto &c : cases)
    KT_EXPECT_EQ(t, x86_spurious_kernel_fault(c.error_code, c.addr), c.expected);

  // A writable table entry under a directory entry without the write bit.
  memset(kt_table, 0, sizeof(kt_table));
  kt_table[(addr >> 12) & 0x3ff] = phys(kt_page) | 0x3;
  ref[idx] = phys(kt_table) | 0x61;
  cap_start();
  int r = x86_spurious_kernel_fault(X86_PF_WRITE | X86_PF_PROT, addr);
  cap_stop();
  KT_EXPECT_EQ(t, r, 0);
  KT_EXPECT_TRUE(t, has("PMD has incorrect permission bits"));
  KT_EXPECT_EQ(t, x86_spurious_kernel_fault(X86_PF_INSTR | X86_PF_PROT, addr), 1);
  ref[idx] = 0;
  write_cr3(read_cr3());
}

// ---- prefetches -------------------------------------------------------------------

static void t_prefetch_detection(struct ktest *t) {
  struct prefetch_case {
    u8 bytes[16];
    unsigned long error_code;
    bool expected;
  };
  static const prefetch_case cases[] = {
      {{0x0f, 0x18, 0x00}, 0, true},                       // prefetchnta
      {{0x0f, 0x0d, 0x08}, X86_PF_WRITE, true},            // prefetchw
      {{0x2e, 0x0f, 0x18, 0x00}, 0, true},                 // with a segment prefix
      {{0x66, 0x3e, 0xf3, 0x0f, 0x18, 0x08}, 0, true},
      {{0x0f, 0x18, 0x00}, X86_PF_INSTR, false},           // fetch faults never are
      {{0x0f, 0x0b}, 0, false},
      {{0x8b, 0x00}, 0, false},
      {{0x0f, 0x19, 0x00}, 0, false},
      {{0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x0f}, 0, false},
  };
  for (const auto &c : cases) {
    struct saved_regs regs = {};
    regs.ip = (unsigned long)c.bytes;
    regs.cs = __KERNEL_CS;
    KT_EXPECT_EQ(t, x86_fault_is_prefetch(&regs, c.error_code, unmapped_kernel), c.expected);
  }
  // An unreadable instruction is not a prefetch.
  struct saved_regs regs = {};
  regs.ip = unmapped_kernel;
  regs.cs = __KERNEL_CS;
  KT_EXPECT_FALSE(t, x86_fault_is_prefetch(&regs, 0, unmapped_kernel));
}

// ---- user-mode faults ---------------------------------------------------------------

static void clear_signals(void) {
  current_task->pending_signals = 0;
  current_task->thread_flags &= ~(1UL << TIF_SIGPENDING);
}

// A user-mode fault sends SIGSEGV, whose default action ends the task on
// its way back to user mode.  Each case runs in a child.
struct user_fault_run {
  unsigned long addr;
  unsigned long error_code;
};

static int user_fault_body(void *arg) {
  auto *r = (struct user_fault_run *)arg;
  ktest_user_stand_in user;  // the fault returns to user mode
  struct saved_regs regs = {};
  regs.ip = unmapped_user;  // no readable instruction there
  regs.sp = 0x5678;
  regs.cs = __USER_CS;
  regs.ss = __USER_DS;
  regs.flags = 0x202;
  current_task->thread.trap_number = 0;
  unsigned long flags = arch_local_irq_save();
  write_cr2(r->addr);
  x86_page_fault_handler(&regs, r->error_code);
  arch_local_irq_restore(flags);
  return 1;  // not reached: the signal ends the task
}

static void t_user_faults_become_signals(struct ktest *t) {
  struct user_case {
    unsigned long addr;
    unsigned long error_code;
    unsigned long recorded;
  };
  static const user_case cases[] = {
      {0, X86_PF_USER, 0x4},                                       // read of 0, not present
      {0xc0000000UL, X86_PF_USER | X86_PF_WRITE, 0x7},             // kernel address: protection forced
      {unmapped_user + 0x123, X86_PF_USER | X86_PF_WRITE, 0x6},
  };
  for (const auto &c : cases) {
    static struct user_fault_run r;
    r = {c.addr, c.error_code};
    struct task_struct *p = task_test::build(0, user_fault_body, &r);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    char expect[128];
    snprintf(expect, sizeof(expect), "%s[%d]: segfault at %lx ip %px sp %px error %lx\n", p->comm, (int)p->pid,
             c.addr, (void *)unmapped_user, (void *)0x5678, c.recorded);
    cap_start();
    int status = task_test::start_to_status(p);
    cap_stop();
    KT_EXPECT_EQ(t, status, SIGSEGV);
    KT_EXPECT_EQ(t, p->thread.fault_address, c.addr);
    KT_EXPECT_EQ(t, p->thread.trap_number, (unsigned long)X86_TRAP_PF);
    KT_EXPECT_EQ(t, p->thread.fault_error_code, c.recorded);
    if (!has(expect)) KT_FAIL(t, "missing \"%s\" in \"%s\"", expect, cap_buf);
    task_ref_put(p);
  }
}

// The segfault line of the task's own user frame is followed by the code
// bytes around its instruction pointer at the same level: 42 before, the
// byte at it in angle brackets, 21 after; or the note that they could not
// be read.
static void t_segfault_line_shows_code(struct ktest *t) {
  constexpr unsigned long code_page = 0x50000000UL;
  u8 *kpage = (u8 *)ktest_user_map(code_page, 1);
  KT_ASSERT_TRUE(t, kpage != nullptr);
  for (unsigned int i = 0; i < 4096; i++) kpage[i] = (u8)i;

  static char bytes[3 * 64 + 16];
  char *b = bytes;
  for (unsigned int i = 0x100 - 42; i < 0x100; i++) b += sprintf(b, "%02x ", i);
  b += sprintf(b, "<00>");
  for (unsigned int i = 1; i <= 21; i++) b += sprintf(b, " %02x", i);
  struct code_case {
    unsigned long ip;
    char code[96];
  };
  static code_case cases[2];
  cases[0].ip = code_page + 0x100;
  snprintf(cases[0].code, sizeof(cases[0].code), "Code: ");
  cases[1].ip = unmapped_user + 0x100;
  snprintf(cases[1].code, sizeof(cases[1].code), "Code: Unable to access opcode bytes at RIP 0x%lx.\n",
           unmapped_user + 0x100 - 42);

  // The frame sits where the entry code leaves a user frame of this task,
  // and the task owns the address space that is loaded, as a user task
  // does: only then are its code bytes read.
  struct saved_regs *regs = task_pt_regs(current_task);
  struct saved_regs saved = *regs;
  struct mm_struct *saved_mm = current_task->mm;
  current_task->mm = cpu_tlbstate.loaded_mm;
  for (const auto &c : cases) {
    memset(regs, 0, sizeof(*regs));
    regs->ip = c.ip;
    regs->sp = 0x5678;
    regs->cs = __USER_CS;
    regs->ss = __USER_DS;
    regs->flags = 0x202;
    clear_signals();
    cap_start();
    unsigned long flags = arch_local_irq_save();
    x86_bad_area_nolock(regs, X86_PF_USER, unmapped_user, SEGV_MAPERR);
    arch_local_irq_restore(flags);
    cap_stop();
    const char *line = strstr(cap_buf, ": segfault at ");
    const char *next = line ? strchr(line, '\n') : nullptr;
    if (!next) {
      KT_FAIL(t, "no segfault line in \"%s\"", cap_buf);
      continue;
    }
    next++;
    bool ok = !strncmp(next, c.code, strlen(c.code));
    if (ok && c.ip == code_page + 0x100) ok = !strncmp(next + 6, bytes, strlen(bytes)) && next[6 + strlen(bytes)] == '\n';
    if (!ok) KT_FAIL(t, "ip %#lx: after the segfault line \"%s\"", c.ip, next);
  }
  current_task->mm = saved_mm;
  *regs = saved;
  clear_signals();
  ktest_user_unmap(code_page, 1);
}

// A reserved bit on a user address is always an oops ("Bad pagetable").
static void reserved_bit_fn(void *) {
  struct saved_regs regs = {};
  regs.ip = unmapped_user;
  regs.cs = __USER_CS;
  regs.flags = 0x202;
  unsigned long flags = arch_local_irq_save();
  write_cr2(unmapped_user);
  x86_page_fault_handler(&regs, X86_PF_USER | X86_PF_RSVD | X86_PF_PROT);
  arch_local_irq_restore(flags);
}

static void t_reserved_bit_is_an_oops(struct ktest *t) {
  struct ktest_trap_info info;
  clear_signals();
  KT_EXPECT_TRUE(t, ktest_expect_trap(X86_TRAP_PF, reserved_bit_fn, nullptr, &info));
  KT_EXPECT_EQ(t, info.cr2, unmapped_user);
  KT_EXPECT_EQ(t, current_task->pending_signals, 0ULL);
}

// ---- report lines ------------------------------------------------------------------

static void t_fault_description_lines(struct ktest *t) {
  struct desc_case {
    unsigned long addr;
    unsigned long error_code;
    bool user_frame;
    const char *lines[3];
  };
  static const desc_case cases[] = {
      {0x10, 0, false,
       {"BUG: kernel NULL pointer dereference, address: ", "#PF: supervisor read access in kernel mode\n",
        "#PF: error_code(0x0000) - not-present page\n"}},
      {0x1000, 0, false,
       {"BUG: unable to handle page fault for address: ", "#PF: supervisor read access in kernel mode\n",
        "#PF: error_code(0x0000) - not-present page\n"}},
      {unmapped_kernel, X86_PF_WRITE | X86_PF_PROT, false,
       {"BUG: unable to handle page fault for address: ", "#PF: supervisor write access in kernel mode\n",
        "#PF: error_code(0x0003) - permissions violation\n"}},
      {0x10, X86_PF_INSTR, false,
       {"BUG: kernel NULL pointer dereference", "#PF: supervisor instruction fetch in kernel mode\n",
        "#PF: error_code(0x0010) - not-present page\n"}},
      {0x10, X86_PF_USER | X86_PF_PROT | X86_PF_RSVD, true,
       {"BUG: unable to handle page fault for address: ", "#PF: user read access in user mode\n",
        "#PF: error_code(0x000d) - reserved bit violation\n"}},
      {0x20, X86_PF_PROT | X86_PF_PK | X86_PF_WRITE, false,
       {"BUG: kernel NULL pointer dereference", "#PF: supervisor write access in kernel mode\n",
        "#PF: error_code(0x0023) - protection keys violation\n"}},
  };
  for (const auto &c : cases) {
    struct saved_regs regs = {};
    regs.cs = c.user_frame ? __USER_CS : __KERNEL_CS;
    cap_start();
    x86_fault_description(&regs, c.error_code, c.addr);
    cap_stop();
    for (const char *line : c.lines)
      if (!has(line)) KT_FAIL(t, "0x%lx/0x%lx: missing \"%s\" in \"%s\"", c.addr, c.error_code, line, cap_buf);
    char addr_line[96];
    snprintf(addr_line, sizeof(addr_line), "address: %px\n", (void *)c.addr);
    KT_EXPECT_TRUE(t, has(addr_line));
    KT_EXPECT_TRUE(t, has("*pde = "));
    KT_EXPECT_FALSE(t, has("IDT: "));
  }

  // An implicit supervisor access on behalf of user code also shows the
  // descriptor tables and the task register.
  struct saved_regs regs = {};
  regs.cs = __USER_CS;
  cap_start();
  x86_fault_description(&regs, 0, 0x10);
  cap_stop();
  KT_EXPECT_TRUE(t, has("BUG: unable to handle page fault for address: "));
  KT_EXPECT_TRUE(t, has("#PF: supervisor read access in user mode\n"));
  KT_EXPECT_TRUE(t, has("IDT: 0x"));
  KT_EXPECT_TRUE(t, has("LDTR: NULL\n"));
  char tr_line[96];
  struct cpu_entry_area_view cea;  // the processor reaches the TSS through its entry-area alias
  get_cpu_entry_area(0, &cea);
  snprintf(tr_line, sizeof(tr_line), "TR: 0x80 -- base=0x%lx limit=0x407b\n", cea.tss);
  KT_EXPECT_TRUE(t, has(tr_line));
}

static void t_page_table_dump(struct ktest *t) {
  unsigned long addr = (unsigned long)kt_page;
  u32 pde = loaded_pgd()[addr >> 22];
  char expect[64];
  if (pde & 0x80)  // a 4 MiB page has no table entry to show
    snprintf(expect, sizeof(expect), "*pde = %08x \n", pde);
  else
    snprintf(expect, sizeof(expect), "*pde = %08x *pte = %08x \n", pde, *pte_of(loaded_pgd(), addr));
  cap_start();
  x86_dump_fault_pagetable(addr);
  x86_dump_fault_pagetable(unmapped_kernel);
  cap_stop();
  KT_EXPECT_TRUE(t, has(expect));
  // No table under the entry: the line stops after the directory entry.
  KT_EXPECT_TRUE(t, has("*pde = 00000000 \n"));
}

static const struct ktest_case fault_cases[] = {
    KTEST_CASE(t_kernel_faults_reach_the_hook),
    KTEST_CASE(t_write_to_read_only_page),
    KTEST_CASE(t_fixup_without_report),
    KTEST_CASE(t_vmalloc_fault_copies_the_reference_entry),
    KTEST_CASE(t_sync_kernel_pgd_range_walks_directories),
    KTEST_CASE(t_spurious_kernel_faults),
    KTEST_CASE(t_prefetch_detection),
    KTEST_CASE(t_user_faults_become_signals),
    KTEST_CASE(t_segfault_line_shows_code),
    KTEST_CASE(t_reserved_bit_is_an_oops),
    KTEST_CASE(t_fault_description_lines),
    KTEST_CASE(t_page_table_dump),
};
KTEST_SUITE(page_fault, fault_cases);
