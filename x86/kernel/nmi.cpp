// Non-maskable interrupts: the entry latch that folds a nested NMI into a
// repeat of the running one, the handler classes, and the default dispatch
// with back-to-back detection and the chipset error reasons of port 0x61.
#include "nolvo/kernel.h"
#include "nolvo/debugfs.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/panic.h"
#include "nolvo/printk_safe.h"
#include "nolvo/math64.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/sched_clock.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/kdebugfs.h"
#include "nolvo/x86/nmi.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/unwind.h"
#include "nolvo/x86/x86_init.h"

// Takes non-maskable interrupts from the entry code, finds out who raised them and reports those
// nobody claims. The entry body lets one NMI run at a time and repeats the pass if another arrives
// meanwhile; each pass goes to the default handler, which tries the local handlers, then the
// chipset's reason bits, then the unknown class. Handlers sit in one linked list per class,
// changed with interrupts off and read under RCU, because an NMI can arrive in the middle of a
// change. The sysctl flags decide whether an unclaimed error ends in a panic.
extern volatile u32 cmos_lock;

struct nmi_stats nmi_stats;
// In nanoseconds, so 1 ms at the start; handlers faster than this are never reported.
u64 nmi_longest_ns = 1000000;
int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;

static struct nmi_action *nmi_classes[NMI_CLASSES];

// Per-CPU state (one processor).
enum : int { NMI_NOT_RUNNING = 0, NMI_EXECUTING = 1, NMI_LATCHED = 2 };
// Doubles as a count of passes still owed: 1 for the running one, 2 when a repeat is due.
static int nmi_state;
static unsigned long nmi_cr2;
// Where the previous NMI hit; 0 stands for none, so that the next one isn't taken as back-to-back.
static unsigned long last_nmi_ip;
// Set when one NMI handled several events, which means that an NMI with nothing left to do may
// follow.
static bool swallow_nmi;

// ---- registration ---------------------------------------------------------------------------

int __register_nmi_handler(unsigned int cls, struct nmi_action *action) {
  if (cls >= NMI_CLASSES || !action->handler) return -EINVAL;
  unsigned long flags = arch_local_irq_save();
  if ((cls == NMI_SERR || cls == NMI_IO_CHECK) && nmi_classes[cls])
    WARN_ONCE(true, "NMI: class %u already has a handler\n", cls);
  // With A, B in the list, a new C goes to the end as A, B, C, or with NMI_FLAG_FIRST to the front
  // as C, A, B.
  struct nmi_action **pos = &nmi_classes[cls];
  if (!(action->flags & NMI_FLAG_FIRST))
    while (*pos) pos = &(*pos)->next;
  // The link is set before the action is published, since disabling interrupts doesn't hold off an
  // NMI that walks the list.
  action->next = *pos;
  rcu_assign_pointer(*pos, action);
  arch_local_irq_restore(flags);
  return 0;
}
EXPORT_SYMBOL(__register_nmi_handler);

void unregister_nmi_handler(unsigned int cls, const char *name) {
  if (cls >= NMI_CLASSES) return;
  unsigned long flags = arch_local_irq_save();
  // Handlers run inside an RCU read section, and waiting for readers from there would mean waiting
  // for itself.
  WARN(__preempt_count & NMI_MASK, "Trying to free NMI (%s) from NMI context!\n", name);
  for (struct nmi_action **pos = &nmi_classes[cls]; *pos; pos = &(*pos)->next) {
    if (strcmp((*pos)->name, name)) continue;
    // Readers already on the removed action still find its successor.
    rcu_assign_pointer(*pos, (*pos)->next);
    break;
  }
  arch_local_irq_restore(flags);
  // Runs with the caller's interrupt state restored because it may sleep; after it no reader can
  // still hold the removed action, even if the caller frees it.
  synchronize_rcu();
}
EXPORT_SYMBOL_GPL(unregister_nmi_handler);

void local_touch_nmi(void) { last_nmi_ip = 0; }
EXPORT_SYMBOL_GPL(local_touch_nmi);

// ---- dispatch -------------------------------------------------------------------------------

int nmi_dispatch_class(unsigned int cls, struct saved_regs *regs) {
  int handled = 0;
  rcu_read_lock();
  for (struct nmi_action *a = rcu_dereference(nmi_classes[cls]); a; a = rcu_dereference(a->next)) {
    u64 t0 = sched_clock();
    handled += a->handler(cls, regs);
    u64 delta = sched_clock() - t0;
    // Past the threshold, only a run at least as long as this handler's longest so far is
    // reported, so a steadily slow handler doesn't fill the log with shorter runs.
    if (delta < nmi_longest_ns || delta < a->max_duration) continue;
    a->max_duration = delta;
    if (__printk_ratelimit("nmi_check_duration")) {
      u32 rem;
      // A delta of 2345678 ns gives ms 2 and rem 345678, printed as 2.345.
      u64 ms = div_u64_rem(delta, 1000000, &rem);
      pr_info("INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n", (void *)a->handler, (long long)ms,
              (int)(rem / 1000));
    }
  }
  rcu_read_unlock();
  return handled;
}

// Toggling the CMOS index's NMI-mask bit re-arms an edge-triggered NMI that
// arrived while this one ran.
static void nmi_reassert(void) {
  u32 held = cmos_lock;
  // If the interrupted code on this processor holds the lock, spinning would never end, so the
  // lock is borrowed instead.
  bool mine = (held >> 8) == 1;  // this CPU's number plus one
  if (!mine) {
    u32 expected;
    do {
      expected = 0;
    } while (!__atomic_compare_exchange_n(&cmos_lock, &expected, 0x100u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
  }
  // 0x8f is index 0x0f with the mask bit 0x80 set, and 0x0f clears it again; each index write is
  // followed by a data read.
  outb(0x8f, 0x70);
  inb(0x71);
  outb(0x0f, 0x70);
  inb(0x71);
  // A borrowed lock needs its index back, as the interrupted code may be about to use the data
  // port: held 0x10a restores index 0x0a.
  if (mine)
    outb((u8)held, 0x70);
  else
    __atomic_store_n(&cmos_lock, 0u, __ATOMIC_RELEASE);
  nmi_stats.external++;
}

static void pci_serr_error(u8 reason, struct saved_regs *regs) {
  if (nmi_dispatch_class(NMI_SERR, regs)) return;
  pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason, 0);
  if (panic_on_unrecovered_nmi) nmi_panic(regs, "NMI: Not continuing");
  pr_emerg("Dazed and confused, but trying to continue\n");
  outb((u8)((reason & 0x0b) | 0x04), 0x61);  // clear and disable the system-error line
}

static void io_check_error(u8 reason, struct saved_regs *regs) {
  if (nmi_dispatch_class(NMI_IO_CHECK, regs)) return;
  pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason, 0);
  x86_show_registers(regs);
  if (panic_on_io_nmi) nmi_panic(regs, "NMI IOCK error: Not continuing");
  // For reason 0x61, v is 0x09: bit 3 holds the check line off for 20000 times 100 microseconds, 2
  // seconds, and the last write of 0x01 enables it again.
  u8 v = (u8)((reason & 0x07) | 0x08);
  outb(v, 0x61);
  for (int i = 0; i < 20000; i++) __udelay(100);
  outb((u8)(v & ~0x08), 0x61);
}

static void unknown_nmi_error(u8 reason, struct saved_regs *regs) {
  int handled = nmi_dispatch_class(NMI_UNKNOWN, regs);
  if (handled) {
    // Handlers may claim several events, so the count grows by their sum.
    nmi_stats.unknown += (u32)handled;
    return;
  }
  nmi_stats.unknown++;
  pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason, 0);
  pr_emerg("Do you have a strange power saving mode enabled?\n");
  if (unknown_nmi_panic || panic_on_unrecovered_nmi) nmi_panic(regs, "NMI: Not continuing");
  pr_emerg("Dazed and confused, but trying to continue\n");
}

void nmi_default_handler(struct saved_regs *regs) {
  // The same address twice suggests that no instruction ran in between, so this NMI was probably
  // pending while the last one was handled.
  bool b2b = regs->ip == last_nmi_ip;
  if (!b2b) swallow_nmi = false;
  last_nmi_ip = regs->ip;

  int handled = nmi_dispatch_class(NMI_LOCAL, regs);
  nmi_stats.normal += (u32)handled;
  if (handled) {
    // A second event handled now may be the next back-to-back NMI.
    if (handled > 1) swallow_nmi = true;
    return;
  }

  // Read only when no local handler claimed the NMI; bit 7 reports a system error and bit 6 an I/O
  // check.
  u8 reason = x86_platform.nmi_reason_read();
  if (reason & 0x80) {
    pci_serr_error(reason, regs);
    nmi_reassert();
    return;
  }
  if (reason & 0x40) {
    io_check_error(reason, regs);
    nmi_reassert();
    return;
  }
  // Example: one NMI handles two events, and the second event's own NMI then arrives at the same
  // address and finds nothing. It is counted as swallowed rather than reported as unknown.
  if (b2b && swallow_nmi) {
    nmi_stats.swallow++;
    return;
  }
  unknown_nmi_error(reason, regs);
}

// ---- entry ----------------------------------------------------------------------------------

#define DR7_FIXED_1 0x400UL
#define DR_GLOBAL_ENABLE_MASK 0xaaUL

static inline void write_cr2(unsigned long v) { __asm__ __volatile__("mov %0, %%cr2" ::"r"(v)); }
static inline unsigned long dr7_read(void) {
  unsigned long v;
  __asm__ __volatile__("mov %%db7, %0" : "=r"(v));
  return v;
}
static inline void dr7_write(unsigned long v) { __asm__ __volatile__("mov %0, %%db7" ::"r"(v)); }

// Breakpoints are off while the handlers run, as in the kernel's debug trap.
static unsigned long nmi_dr7_save(void) {
  // Here the cached copy answers whether a breakpoint is on, which spares a register access that a
  // hypervisor may have to trap.
  if (debug_on_hypervisor && !(cpu_dr7 & DR_GLOBAL_ENABLE_MASK)) return 0;
  unsigned long dr7 = dr7_read();
  // Bit 10 reads as one even with no breakpoint set, so it is left out of the test; a return of 0
  // means nothing to restore.
  if (dr7 & ~DR7_FIXED_1) {
    dr7_write(0);
    return dr7;
  }
  return 0;
}

extern "C" void nmi_entry_body(struct saved_regs *regs, unsigned long) {
  // An exception return inside a handler can unblock NMIs early, so a second one may arrive here.
  // It only leaves a mark; further ones before the repeat fold into the same mark.
  if (nmi_state != NMI_NOT_RUNNING) {
    nmi_state = NMI_LATCHED;
    return;
  }
  nmi_state = NMI_EXECUTING;
  // The NMI may have hit a page fault handler that hasn't read CR2 yet, and a fault in an NMI
  // handler would overwrite it.
  nmi_cr2 = read_cr2();
  do {
    unsigned long dr7 = nmi_dr7_save();
    exception_entry_state state = nmi_entry_enter(regs);
    irq_stat.nmi_count++;
    if (!atomic_read(&nmi_ignore_count)) nmi_default_handler(regs);
    nmi_entry_exit(regs, state);
    if (dr7) dr7_write(dr7);
    // The subtraction is atomic so that an NMI can't slip in between its read and its write: 2
    // becomes 1 and the loop repeats, 1 becomes 0 and it ends.
    if (read_cr2() != nmi_cr2) write_cr2(nmi_cr2);
  } while (__atomic_sub_fetch(&nmi_state, 1, __ATOMIC_SEQ_CST) != NMI_NOT_RUNNING);
  // This exit runs no return-to-user work: clear the CPU buffers here.
  if (frame_from_user(regs) && READ_ONCE(mds_user_clear)) cpu_buffers_clear();
}

// ---- settings -------------------------------------------------------------------------------

static int __init unknown_nmi_panic_setup(char *) {
  unknown_nmi_panic = 1;
  // 1 tells the boot option parser that the option was dealt with.
  return 1;
}
__setup("unknown_nmi_panic", unknown_nmi_panic_setup);

static struct sysctl_table nmi_sysctls[] = {
    {.name = "unknown_nmi_panic", .data = &unknown_nmi_panic, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {.name = "panic_on_unrecovered_nmi", .data = &panic_on_unrecovered_nmi, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {.name = "panic_on_io_nmi", .data = &panic_on_io_nmi, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {},
};

static int __init nmi_settings_init(void) {
  register_sysctl("kernel", nmi_sysctls);
  // The directory is made at arch_initcall time, well before this late_initcall.
  if (arch_debugfs_dir) debugfs_create_u64("nmi_longest_ns", 0644, arch_debugfs_dir, &nmi_longest_ns);
  return 0;
}
late_initcall(nmi_settings_init);
