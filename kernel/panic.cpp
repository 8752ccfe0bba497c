// Panic, warnings and stack dumps in their smallest form: print and halt or
// carry on.  The full reports come with the kernel log and the trap tables.
#include <nolvo/kernel.h>
#include <nolvo/ktest.h>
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

void __warn_printk(const char *file, int line, const char *fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vscnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  printk(KERN_WARNING "------------[ cut here ]------------\n");
  printk(KERN_WARNING "WARNING: CPU: 0 PID: 0 at %s:%d\n", file, line);
  if (buf[0]) printk(KERN_WARNING "%s\n", buf);
  dump_stack();
  printk(KERN_WARNING "---[ end trace %016llx ]---\n", 0ULL);
}

void __bug_halt(const char *file, int line) {
  printk(KERN_CRIT "kernel BUG at %s:%d!\n", file, line);
  dump_stack();
  ktest_abort("kernel BUG");
  halt_forever();
}

// Walk the frame-pointer chain of the current stack.
void dump_stack(void) {
  unsigned long *bp = (unsigned long *)__builtin_frame_address(0);
  unsigned long stack = (unsigned long)bp & ~(unsigned long)(THREAD_SIZE - 1);
  printk(KERN_DEFAULT "Call Trace:\n");
  for (int depth = 0; depth < 32; depth++) {
    unsigned long b = (unsigned long)bp;
    if (b < stack || b + 8 > stack + THREAD_SIZE || (b & 3)) break;
    unsigned long ret = bp[1];
    if (ret < __PAGE_OFFSET) break;
    printk(KERN_DEFAULT " [<%08lx>]\n", ret);
    bp = (unsigned long *)bp[0];
  }
}
