// Panic, warnings and stack dumps in their smallest form: print and halt or
// carry on.  The full reports come with the kernel log and the trap tables.
#include <nolvo/kernel.h>
#include <nolvo/ktest.h>
#include <nolvo/dump_stack.h>
#include <nolvo/moduleparam.h>
#include <nolvo/sched.h>
#include <nolvo/startup.h>
#include <nolvo/x86/processor.h>
#include <nolvo/x86/segment.h>

[[noreturn]] static void halt_forever(void) {
  for (;;) {
    local_irq_disable();
    native_halt();
  }
}

void panic(const char *fmt, ...) {
  char buf[1024];
  va_list args;
  local_irq_disable();
  va_start(args, fmt);
  vscnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
  ktest_abort("kernel panic");
  halt_forever();
}

// ---- warnings -------------------------------------------------------------

// The "cut here" line and the message of a warning that carries one; the
// warning trap that follows is reported by the trap-site table.
void __warn_printk(const char *fmt, ...) {
  va_list args;
  printk(KERN_WARNING "------------[ cut here ]------------\n");
  va_start(args, fmt);
  vprintk(fmt, args);
  va_end(args);
}

// The end-of-report identifier: counts the reports of this boot.  (Smallest
// form: it starts at 1 instead of a random value.)
static u64 warning_report_id;

// The warning reporter in its smallest form: no module list and no
// "panic_on_warn" yet.
void warning_report(const char *file, int line, unsigned long caller, unsigned int taint,
                    struct saved_regs *regs, const char *fmt, va_list *args) {
  int pid = current_task ? current_task->pid : 0;
  if (file)
    printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS\n", 0, pid, file, line,
           (void *)caller);
  else
    printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %pS\n", 0, pid, (void *)caller);
  if (fmt && args) vprintk(fmt, *args);
  if (regs) dump_stack_regs(regs, "");
  else dump_stack();
  printk(KERN_WARNING "---[ end trace %016llx ]---\n", (unsigned long long)++warning_report_id);
  add_taint(taint, LOCKDEP_STILL_OK);
}

// Taint flags, one bit per flag; they only ever get set.  Lock debugging
// and panic-on-taint do not exist yet, so the flag is all there is to record.
u32 taint_bits;

void add_taint(unsigned int flag, int lockdep_ok) {
  (void)lockdep_ok;
  if (flag >= 32) return;
  __atomic_fetch_or(&taint_bits, 1u << flag, __ATOMIC_RELAXED);
}

int test_taint(unsigned int flag) { return flag < 32 ? (int)((taint_bits >> flag) & 1) : 0; }
