// Panic, taint and the warning reporter.
//
// A panic reports, pushes the log out to the consoles and then reboots
// after `panic_timeout` seconds or halts forever.  The taint mask records
// events that make later reports less trustworthy.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/printk_safe.h"
#include "nolvo/tick.h"
#include "nolvo/console.h"
#include "nolvo/debug_locks.h"
#include "nolvo/debugfs.h"
#include "nolvo/delay.h"
#include "nolvo/dump_stack.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/kexec.h"
#include "nolvo/kmsg_dump.h"
#include "nolvo/kstrtox.h"
#include "nolvo/libfs.h"
#include "nolvo/ktest.h"
#include "nolvo/moduleparam.h"
#include "nolvo/notifier.h"
#include "nolvo/oops.h"
#include "nolvo/panic.h"
#include "nolvo/random.h"
#include "nolvo/read_write.h"
#include "nolvo/reboot.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/spinlock.h"
#include "nolvo/startup.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/segment.h"
#include "printk/printk_internal.h"

// ---- settings ------------------------------------------------------------------

int panic_timeout = 1;
EXPORT_SYMBOL(panic_timeout);
int panic_on_oops = 1;
int panic_on_warn;
unsigned long panic_print;
int pause_on_oops;
bool crash_kexec_post_notifiers;
unsigned long panic_on_taint;
bool panic_on_taint_user_lock;
int panicking_cpu = -1;
int reboot_mode_after_panic = -1;
int oops_in_progress;
u64 oops_report_id;

core_param(panic, panic_timeout, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

// "oops=panic": an oops panics.
int __init oops_setup(char *s) {
  if (!s) return -EINVAL;
  if (!strcmp(s, "panic")) panic_on_oops = 1;
  return 0;
}
early_param("oops", oops_setup);

// "panic_on_taint=MASK[,nousertaint]": a hexadecimal taint mask.
int __init panic_on_taint_setup(char *s) {
  if (!s) return -EINVAL;
  const char *comma = strchr(s, ',');
  size_t len = comma ? (size_t)(comma - s) : strlen(s);
  char hex[24];
  if (len >= sizeof(hex)) return -EINVAL;
  memcpy(hex, s, len);
  hex[len] = '\0';
  unsigned long mask;
  if (_kstrtoul(hex, 16, &mask)) return -EINVAL;
  mask &= (1ul << TAINT_FLAGS_COUNT) - 1;
  if (!mask) return -EINVAL;
  panic_on_taint = mask;
  if (comma && !strcmp(comma + 1, "nousertaint")) panic_on_taint_user_lock = true;
  pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%sabled\n", panic_on_taint,
          panic_on_taint_user_lock ? "en" : "dis");
  return 0;
}
early_param("panic_on_taint", panic_on_taint_setup);

// ---- taint ------------------------------------------------------------------------

unsigned long taint_bits;

const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
    {'G', 'G', true},  {'F', ' ', true},  {'S', ' ', false}, {'R', ' ', false},
    {'M', ' ', false}, {'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false},
    {'A', ' ', false}, {'W', ' ', false}, {'C', ' ', true},  {'I', ' ', false},
    {'O', ' ', true},  {'E', ' ', true},  {'L', ' ', false}, {'K', ' ', true},
    {'X', ' ', true},  {'T', ' ', true},
};

void add_taint(unsigned int flag, int lockdep_ok) {
  // A taint that makes lock debugging untrustworthy turns it off.
  if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && __debug_locks_off())
    printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
  if (flag >= 8 * sizeof(taint_bits)) return;
  __atomic_fetch_or(&taint_bits, 1ul << flag, __ATOMIC_RELAXED);
  if (panic_on_taint && (READ_ONCE(taint_bits) & panic_on_taint)) {
    panic_on_taint = 0;  // disarmed first: a taint during the panic must not recurse
    panic("panic_on_taint set ...");
  }
}

int test_taint(unsigned int flag) {
  return flag < 8 * sizeof(taint_bits) ? (int)((READ_ONCE(taint_bits) >> flag) & 1) : 0;
}

unsigned long taint_mask_get(void) { return READ_ONCE(taint_bits); }

const char *taint_flags_string(void) {
  static char buf[28];  // "Tainted: ", a character per flag, NUL
  static_assert(sizeof(buf) == 9 + TAINT_FLAGS_COUNT + 1);
  unsigned long bits = READ_ONCE(taint_bits);
  if (!bits) return "Not tainted";
  memcpy(buf, "Tainted: ", 9);
  for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
    buf[9 + i] = ((bits >> i) & 1) ? taint_flags[i].c_true : taint_flags[i].c_false;
  buf[sizeof(buf) - 1] = '\0';
  return buf;
}

// ---- panic ------------------------------------------------------------------------

namespace {
char panic_buf[1024];

long no_blink(int) { return 0; }

// Waits `ms` milliseconds (forever when below 0) in 100 ms busy-wait steps,
// calling the blink function every 200 ms with 0, 1, 0 ...
void panic_wait(long long ms) {
  long long elapsed = 0, next_blink = 0;
  int state = 0;
  while (ms < 0 || elapsed < ms) {
    if (elapsed >= next_blink) {
      elapsed += panic_blink(state);
      state ^= 1;
      next_blink = elapsed + 200;
    }
    for (int i = 0; i < 100; i++) __udelay(1000);
    elapsed += 100;
  }
}

[[noreturn]] void park_forever(void) {
  for (;;) cpu_relax();
}
} // namespace

long (*panic_blink)(int state);
EXPORT_SYMBOL(panic_blink);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
EXPORT_SYMBOL(panic_notifier_list);

void panic(const char *fmt, ...) {
  local_irq_disable();
  // One processor: another holder can only be a context of its own; a
  // recursive panic on this processor goes through the steps again.
  int expected = -1;
  if (!__try_cmpxchg(&panicking_cpu, &expected, 0) && expected != 0) park_forever();

  if (console_printk[0]) console_printk[0] = CONSOLE_LOGLEVEL_MOTORMOUTH;
  oops_console_mode(true);

  va_list args;
  va_start(args, fmt);
  vscnprintf(panic_buf, sizeof(panic_buf), fmt, args);
  va_end(args);
  size_t len = strlen(panic_buf);
  if (len && panic_buf[len - 1] == '\n') panic_buf[len - 1] = '\0';
  pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);
  printk_safe_flush_buffers_panic();
  // A loaded crash kernel starts here and this function goes no further;
  // with "crash_kexec_post_notifiers" it starts after the log dumpers.
  // (One processor: there are no others to stop first.)
  bool crash_after_dumpers = crash_kexec_post_notifiers;
  if (!crash_after_dumpers) crash_kexec_run_locked(nullptr);

  atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);
  printk_safe_flush_buffers_panic();
  kmsg_dump_run(KMSG_DUMP_PANIC);
  if (crash_after_dumpers) crash_kexec_run_locked(nullptr);
  console_unblank_all();
  debug_locks_off();
  console_flush_for_panic(0);
  // A test run ends here, with the report on the serial port.
  ktest_abort("kernel panic");

  if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG) console_flush_for_panic(1);
  if (panic_print & PANIC_PRINT_TASK_INFO) task_states_dump(0);
  if (panic_print & PANIC_PRINT_MEM_INFO) report_memory_totals(0, nullptr);
  if (panic_print & PANIC_PRINT_TIMER_INFO) timer_list_print_all();

  if (!panic_blink) panic_blink = no_blink;
  if (panic_timeout > 0) {
    pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
    panic_wait((long long)panic_timeout * 1000);
  }
  if (panic_timeout != 0) {
    if (reboot_mode_after_panic != -1) reboot_kind = reboot_mode_after_panic;
    emergency_restart();
  }
  pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
  WRITE_ONCE(printk_suppressed, true);
  local_irq_enable();
  panic_wait(-1);
  __builtin_unreachable();
}
EXPORT_SYMBOL(panic);

void nmi_panic(struct saved_regs *, const char *msg) {
  int expected = -1;
  if (__try_cmpxchg(&panicking_cpu, &expected, 0)) panic("%s", msg);
  if (expected != 0) park_forever();
}

// ---- oops support ---------------------------------------------------------------

void oops_console_mode(bool on) {
  if (on) {
    oops_in_progress++;
    return;
  }
  console_unblank_all();
  if (--oops_in_progress == 0) wake_log_readers_deferred();
}

void oops_report_end_marker(void) {
  if (!oops_report_id) get_random_bytes(&oops_report_id, sizeof(oops_report_id));
  else oops_report_id++;
  pr_warn("---[ end trace %016llx ]---\n", (unsigned long long)oops_report_id);
}

static int __init oops_report_id_setup(void) {
  if (!oops_report_id) get_random_bytes(&oops_report_id, sizeof(oops_report_id));
  else oops_report_id++;
  return 0;
}
late_initcall(oops_report_id_setup);

extern "C" void __stack_chk_fail(void) {
  panic("stack-protector: Kernel stack is corrupted in: %pB", __builtin_return_address(0));
}

// ---- warnings ---------------------------------------------------------------------

// The "cut here" line and the message of a warning that carries one; the
// warning trap that follows is reported by the trap-site table.
void __warn_printk(const char *fmt, ...) {
  va_list args;
  printk(KERN_WARNING "------------[ cut here ]------------\n");
  va_start(args, fmt);
  vprintk(fmt, args);
  va_end(args);
}
EXPORT_SYMBOL(__warn_printk);

// The warning reporter.
void warning_report(const char *file, int line, unsigned long caller, unsigned int taint,
                    struct saved_regs *regs, const char *fmt, va_list *args) {
  int pid = current_task ? current_task->pid : 0;
  if (file)
    printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS\n", 0, pid, file, line,
           (void *)caller);
  else
    printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %pS\n", 0, pid, (void *)caller);
  if (fmt && args) vprintk(fmt, *args);
  modules_print_loaded();
  if (regs) dump_stack_regs(regs, "");
  if (panic_on_warn) {
    panic_on_warn = 0;  // disarmed first: a warning during the panic must not recurse
    panic("panic_on_warn set ...\n");
  }
  if (!regs) dump_stack();
  oops_report_end_marker();
  add_taint(taint, LOCKDEP_STILL_OK);
}

// ---- clear_warn_once --------------------------------------------------------------

// The once bytes of the image's once-only messages and warnings.
extern "C" char __start_once[], __end_once[];

// Any number written makes every once-only site report again.
static int clear_warn_once_set(void *, u64) {
  memset(__start_once, 0, (size_t)(__end_once - __start_once));
  bug_table_clear_once();
  return 0;
}

static int clear_warn_once_open(struct inode *inode, struct file *file) {
  return simple_attr_open(inode, file, nullptr, clear_warn_once_set, "%lld\n");
}

static const struct file_ops clear_warn_once_fops = {
    .llseek = no_llseek, .write = debugfs_attr_write, .open = clear_warn_once_open, .release = simple_attr_release};

static int __init clear_warn_once_init(void) {
  debugfs_create_file("clear_warn_once", 0200, nullptr, nullptr, &clear_warn_once_fops);
  return 0;
}
device_initcall(clear_warn_once_init);
