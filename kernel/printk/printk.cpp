// The kernel log: every message is formatted, given a level, stored as one
// record in the record store and then printed on the registered consoles by
// whoever holds the console lock.  Here: levels and continuation lines, the
// formatting of records for consoles, the console lock with its output loop
// and dropped-message report, deferred output, the emergency paths and the
// settings of the log.
#define MODULE_PARAM_PREFIX "printk."
#define pr_fmt(fmt) "printk: " fmt

#include "nolvo/kernel.h"
#include "nolvo/printk_safe.h"
#include "nolvo/console.h"
#include "nolvo/delay.h"
#include "nolvo/init.h"
#include "nolvo/irq_work.h"
#include "nolvo/jiffies.h"
#include "nolvo/math64.h"
#include "nolvo/moduleparam.h"
#include "nolvo/panic.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/sched.h"
#include "nolvo/semaphore.h"
#include "nolvo/spinlock.h"
#include "nolvo/syslog.h"
#include "nolvo/x86/early_printk.h"
#include "printk_internal.h"

// ---- settings ---------------------------------------------------------------

int console_printk[4] = {CONSOLE_LOGLEVEL_DEFAULT, MESSAGE_LOGLEVEL_DEFAULT, 1,
                         CONSOLE_LOGLEVEL_DEFAULT};
// The same word as console_printk[0], under the name start-up code and the
// console level checks use.
extern int console_loglevel __attribute__((alias("console_printk")));

bool printk_time = true;
bool ignore_loglevel;
bool console_suspend_enabled = true;
int console_msg_format;
int printk_delay_msec;

module_param_named(time, printk_time, bool, 0644);
module_param(ignore_loglevel, bool, 0644);
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);

static int __init ignore_loglevel_setup(char *) {
  ignore_loglevel = true;
  pr_info("debug: ignoring loglevel setting.\n");
  return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

static int __init console_msg_format_setup(char *str) {
  if (!strcmp(str, "syslog")) console_msg_format = 1;
  if (!strcmp(str, "default")) console_msg_format = 0;
  return 1;
}
__setup("console_msg_format=", console_msg_format_setup);

static int __init console_suspend_disable(char *) {
  console_suspend_enabled = false;
  return 1;
}
__setup("no_console_suspend", console_suspend_disable);

// ---- shared state -------------------------------------------------------------

u32 log_buf_len = 1u << PRB_STATIC_SIZE_BITS;
bool printk_percpu_data_ready;
bool printk_suppressed;

u64 console_next_seq;
struct console *console_replay_target;
u64 console_replay_stop;
u32 console_missed_count;
int console_ext_count;
u64 syslog_next_seq;
u64 clear_seq;

char *log_buf_address(void) { return prb->text_data_ring.data; }
u32 log_buf_length(void) { return log_buf_len; }
bool printk_percpu_ready(void) { return printk_percpu_data_ready; }

// The scheduler clock gives the time stamps.
u64 sched_clock_cpu(int cpu);
static u64 printk_clock(void) { return sched_clock_cpu(0); }

// ---- storing --------------------------------------------------------------------

namespace {
// Formatted with interrupts off, so one buffer serves every context but NMIs.
char store_buf[PRINTK_STORE_BUF_SIZE];
constexpr char truncated_text[] = "<truncated>";
constexpr u32 truncated_len = sizeof(truncated_text) - 1;

u32 printk_caller_id(void) {
  if (__preempt_count & PRINTK_IRQ_CONTEXT_MASK) return PRINTK_CALLER_IRQ;
  return current_task ? (u32)current_task->pid : 0;
}
} // namespace

int printk_store_record(int facility, int level, const struct dev_printk_info *dev_info,
                        const char *fmt, va_list args) {
  u32 len = (u32)vscnprintf(store_buf, sizeof(store_buf), fmt, args);
  const char *text = store_buf;
  u8 flags = 0;

  if (len && text[len - 1] == '\n') {
    len--;
    flags |= PRB_FLAG_NEWLINE;
  }
  if (facility == 0) {
    // Leading level and continuation prefixes: the first level wins.
    while (len >= 2 && text[0] == KERN_SOH_ASCII) {
      char c = text[1];
      if (c >= '0' && c <= '7') {
        if (level == LOGLEVEL_DEFAULT) level = c - '0';
      } else if (c == 'c') {
        flags |= PRB_FLAG_CONT;
      } else {
        break;
      }
      text += 2;
      len -= 2;
    }
  }
  if (level == LOGLEVEL_DEFAULT) level = default_message_loglevel;
  if (dev_info) flags |= PRB_FLAG_NEWLINE;
  u32 caller_id = printk_caller_id();

  prb_entry e;
  prb_record r;
  if (flags & PRB_FLAG_CONT) {
    r = {nullptr, nullptr, len};
    if (prb_extend_last(&e, prb, &r, caller_id, PRINTK_STORE_BUF_SIZE)) {
      if (len) memcpy(r.text_buf + r.info->text_len, text, len);
      r.info->text_len = (u16)(r.info->text_len + len);
      if (flags & PRB_FLAG_NEWLINE) {
        r.info->flags = r.info->flags | PRB_FLAG_NEWLINE;
        prb_commit_final(&e);
      } else {
        prb_commit_record(&e);
      }
      return (int)len;
    }
  }

  u32 stored = len;
  bool truncated = false;
  r = {nullptr, nullptr, stored};
  if (!prb_reserve_record(&e, prb, &r)) {
    // One more try, the text cut to a quarter of the log at most and its
    // end marked.
    if (stored > log_buf_len / 4) stored = log_buf_len / 4;
    truncated = stored >= truncated_len;
    r = {nullptr, nullptr, stored};
    if (!prb_reserve_record(&e, prb, &r)) return 0;
  }
  if (truncated) {
    memcpy(r.text_buf, text, stored - truncated_len);
    memcpy(r.text_buf + stored - truncated_len, truncated_text, truncated_len);
  } else if (stored) {
    memcpy(r.text_buf, text, stored);
  }
  printk_info *info = r.info;
  info->text_len = (u16)stored;
  info->facility = (u8)facility;
  info->level = (u8)(level & 7);
  info->flags = flags & 0x1f;
  info->ts_nsec = printk_clock();
  info->caller_id = caller_id;
  if (dev_info) memcpy(&info->dev_info, dev_info, sizeof(info->dev_info));
  if (flags & PRB_FLAG_NEWLINE) prb_commit_final(&e);
  else prb_commit_record(&e);  // a continuation of the same caller may still extend it
  return (int)stored;
}

// ---- console lock ----------------------------------------------------------------
//
// A semaphore of count 1: tasks sleep on it, interrupt code only try-locks it.

namespace {
DEFINE_SEMAPHORE(console_semaphore, 1);
bool console_locked;
bool console_suspended;
bool console_may_schedule;
struct task_struct *console_owner;  // the task printing in console_unlock
bool console_waiter;                // a task waits to take the lock over

bool console_sem_trydown(void) { return down_trylock(&console_semaphore) == 0; }
void console_sem_down(void) { down(&console_semaphore); }
void console_sem_up(void) { up(&console_semaphore); }

char console_text_buf[CONSOLE_TEXT_BUF_SIZE];
char console_ext_buf[CONSOLE_EXT_BUF_SIZE];
char console_dropped_buf[CONSOLE_DROPPED_BUF_SIZE];
printk_info console_info;

bool record_pending(void) {
  printk_info info;
  return prb_read_info(prb, console_next_seq, &info, nullptr);
}

// Prints the next record on the consoles.  Returns false when there was
// none; *handed_over is set when a waiter took the lock over.
bool console_emit_next(bool *handed_over) {
  unsigned long flags;
  local_irq_save(flags);
  prb_record r = {&console_info, console_text_buf, sizeof(console_text_buf)};
  if (!prb_read_record(prb, console_next_seq, &r)) {
    local_irq_restore(flags);
    return false;
  }
  if (console_info.seq > console_next_seq) {
    console_missed_count += (u32)(console_info.seq - console_next_seq);
    console_next_seq = console_info.seq;
  }
  if (console_info.level >= console_printk[0] && !ignore_loglevel) {
    console_next_seq++;
    local_irq_restore(flags);
    return true;
  }
  if (console_replay_target && console_next_seq >= console_replay_stop)
    console_replay_target = nullptr;

  size_t ext_len = 0;
  if (console_ext_count) {
    ext_len = record_print_ext_header(console_ext_buf, sizeof(console_ext_buf), &console_info);
    u16 n = min_t<u16>(console_info.text_len, (u16)sizeof(console_text_buf));
    ext_len += record_print_ext_body(console_ext_buf + ext_len, sizeof(console_ext_buf) - ext_len,
                                     console_text_buf, n, &console_info.dev_info);
  }
  size_t len = record_format_lines(&r, console_msg_format == 1, printk_time);
  console_next_seq++;

  WRITE_ONCE(console_owner, current_task);
  if (console_drivers) {
    size_t dropped_len = 0;
    if (console_missed_count) {
      dropped_len = scnprintf(console_dropped_buf, sizeof(console_dropped_buf),
                              "** %lu printk messages dropped **\n",
                              (unsigned long)console_missed_count);
      console_missed_count = 0;
    }
    // A printk from inside a console's write goes to the safe buffer.
    printk_safe_section_enter();
    for (struct console *con = console_drivers; con; con = con->next) {
      if (console_replay_target && con != console_replay_target) continue;
      if (!(con->flags & CON_ENABLED) || !con->write) continue;
      if (con->flags & CON_EXTENDED) {
        con->write(con, console_ext_buf, (unsigned int)ext_len);
      } else {
        if (dropped_len) con->write(con, console_dropped_buf, (unsigned int)dropped_len);
        con->write(con, console_text_buf, (unsigned int)len);
      }
    }
    printk_safe_section_exit();
  }
  WRITE_ONCE(console_owner, nullptr);
  if (READ_ONCE(console_waiter)) {
    WRITE_ONCE(console_waiter, false);
    *handed_over = true;
  }
  local_irq_restore(flags);
  return true;
}

// After a store: print, or leave the record to the task that prints now.
void console_print_stored(void) {
  if (console_trylock()) {
    console_unlock();
    return;
  }
  unsigned long flags;
  bool wait = false;
  local_irq_save(flags);
  struct task_struct *owner = READ_ONCE(console_owner);
  if (!READ_ONCE(console_waiter) && owner && owner != current_task) {
    WRITE_ONCE(console_waiter, true);
    wait = true;
  }
  local_irq_restore(flags);
  if (!wait) return;
  while (READ_ONCE(console_waiter)) cpu_relax();
  // The printing task handed the lock over without releasing it.
  console_may_schedule = false;
  console_unlock();
}
} // namespace

void console_lock(void) {
  console_sem_down();
  if (console_suspended) return;
  console_locked = true;
  console_may_schedule = true;
}

int console_trylock(void) {
  unsigned long flags;
  local_irq_save(flags);
  bool ok = console_sem_trydown();
  local_irq_restore(flags);
  if (!ok) return 0;
  if (console_suspended) {
    console_sem_up();
    return 0;
  }
  console_locked = true;
  console_may_schedule = false;
  return 1;
}

int is_console_locked(void) { return console_locked; }

// A holder that took the lock by console_lock may give up the processor.
void console_conditional_schedule(void) {
  if (console_may_schedule) _cond_resched();
}

void console_unlock(void) {
  if (console_suspended) {
    console_sem_up();
    return;
  }
  for (;;) {
    // A holder that may sleep lets others run between records.
    bool may_schedule = console_may_schedule;
    console_may_schedule = false;
    bool handed_over = false;
    while (console_emit_next(&handed_over)) {
      if (handed_over) return;  // the waiter owns the lock now and prints on
      if (may_schedule) _cond_resched();
    }
    console_locked = false;
    unsigned long flags;
    local_irq_save(flags);
    console_sem_up();
    local_irq_restore(flags);
    // A record stored after the last read but before the release would
    // otherwise wait for the next message.
    if (!record_pending() || !console_trylock()) return;
  }
}

void console_stop(struct console *con) {
  console_lock();
  con->flags &= ~CON_ENABLED;
  console_unlock();
}

void console_start(struct console *con) {
  console_lock();
  con->flags |= CON_ENABLED;
  console_unlock();
}

void console_unblank_all(void) {
  if (oops_in_progress) {
    if (!console_sem_trydown()) return;
  } else {
    console_sem_down();
  }
  console_locked = true;
  console_may_schedule = false;
  for (struct console *con = console_drivers; con; con = con->next)
    if ((con->flags & CON_ENABLED) && con->unblank) con->unblank();
  console_unlock();
}

void console_flush_for_panic(int mode) {
  // The lock holder may never run again: print whether or not the lock
  // could be had.
  if (!console_trylock()) console_locked = true;
  console_may_schedule = false;
  if (mode == 1) {
    unsigned long flags;
    local_irq_save(flags);
    console_next_seq = prb_oldest_seq(prb);
    local_irq_restore(flags);
  }
  console_unlock();
}

void console_suspend(void) {
  if (!console_suspend_enabled) return;
  pr_info("Suspending console(s) (use no_console_suspend to debug)\n");
  console_lock();
  console_suspended = true;
  console_sem_up();
}

void console_resume(void) {
  if (!console_suspend_enabled) return;
  console_sem_down();
  console_suspended = false;
  console_unlock();
}

int console_cpu_state_change(unsigned int) {
  if (console_trylock()) console_unlock();
  return 0;
}

// ---- entry points -----------------------------------------------------------------

asmlinkage int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info,
                            const char *fmt, va_list args) {
  if (READ_ONCE(printk_suppressed)) return 0;
  bool store_only = level == LOGLEVEL_SCHED;
  if (store_only) level = LOGLEVEL_DEFAULT;
  for (int i = 0; i < printk_delay_msec; i++) __udelay(1000);

  unsigned long flags;
  local_irq_save(flags);
  printk_safe_section_enter();
  int len = printk_store_record(facility, level, dev_info, fmt, args);
  printk_safe_section_exit();
  local_irq_restore(flags);

  if (!store_only) console_print_stored();
  wake_log_readers_deferred();
  return len;
}

int vprintk_default(const char *fmt, va_list args) {
  return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
}

asmlinkage int vprintk(const char *fmt, va_list args) { return vprintk_dispatch(fmt, args); }

asmlinkage int printk(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_dispatch(fmt, args);
  va_end(args);
  return r;
}

static int __printf(4, 5) emit_formatted(int facility, int level,
                                         const struct dev_printk_info *dev_info,
                                         const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_emit(facility, level, dev_info, fmt, args);
  va_end(args);
  return r;
}

int printk_emit_text(int facility, int level, const char *text) {
  return emit_formatted(facility, level, nullptr, "%s", text);
}

// ---- deferred output -------------------------------------------------------------

namespace {
constexpr unsigned long pending_wake_readers = 1;
constexpr unsigned long pending_output = 2;
unsigned long printk_pending;

// The printing work runs from the next tick (a lazy item).
void printk_pending_irq_work(struct irq_work *) { printk_pending_work(); }
struct irq_work printk_pending_item = IRQ_WORK_INIT_LAZY(printk_pending_irq_work);
} // namespace

void printk_defer_console_output(void) {
  if (!printk_percpu_data_ready) return;
  __atomic_fetch_or(&printk_pending, pending_output, __ATOMIC_RELAXED);
  irq_work_queue(&printk_pending_item);
}

// Readers sleeping on the log are woken from the printing work, never from
// inside printk itself (whose caller may hold the scheduler's locks).
void wake_log_readers_deferred(void) {
  if (!printk_percpu_data_ready || !waitqueue_active(&log_readers_wait)) return;
  __atomic_fetch_or(&printk_pending, pending_wake_readers, __ATOMIC_RELAXED);
  irq_work_queue(&printk_pending_item);
}

void printk_pending_work(void) {
  unsigned long pending = __atomic_exchange_n(&printk_pending, 0, __ATOMIC_RELAXED);
  if ((pending & pending_output) && console_trylock()) console_unlock();
  if (pending & pending_wake_readers) wake_up_interruptible(&log_readers_wait);
}

int vprintk_deferred_output(const char *fmt, va_list args) {
  int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
  printk_defer_console_output();
  return r;
}

int printk_deferred_output(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_deferred_output(fmt, args);
  va_end(args);
  return r;
}

// ---- rate limits -----------------------------------------------------------------

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs) {
  unsigned long now = jiffies;
  unsigned long interval = (unsigned long)DIV_ROUND_UP((u64)interval_msecs * HZ, 1000);
  if (*caller_jiffies && now - *caller_jiffies <= interval) return false;
  *caller_jiffies = now;
  return true;
}

// ---- early console -----------------------------------------------------------------

void early_console_printf(const char *fmt, ...) {
  struct console *con = eprintk_console;
  if (!con || !con->write) return;
  char buf[512];
  va_list args;
  va_start(args, fmt);
  int n = vscnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  con->write(con, buf, (unsigned int)n);
}

// ---- formatting records ------------------------------------------------------------

size_t record_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf) {
  constexpr size_t room = 32;
  size_t n = 0;
  if (syslog) n += scnprintf(buf + n, room - n, "<%u>", (unsigned int)(info->facility * 8 + info->level));
  if (time) {
    u32 nsec;
    u64 sec = div_u64_rem(info->ts_nsec, 1000000000u, &nsec);
    n += scnprintf(buf + n, room - n, "[%5lu.%06lu] ", (unsigned long)sec,
                   (unsigned long)(nsec / 1000));
  }
  return n;
}

size_t record_format_size(const struct printk_info *info, unsigned int lines, bool syslog, bool time) {
  char prefix[32];
  return record_print_prefix(info, syslog, time, prefix) * lines + info->text_len + 1;
}

size_t record_format_lines(struct prb_record *r, bool syslog, bool time) {
  char *buf = r->text_buf;
  size_t size = r->text_buf_size;
  if (!size) return 0;
  size_t remain = r->info->text_len;  // unprocessed text, at buf + done
  if (remain > size) remain = size;
  char prefix[32];
  size_t plen = record_print_prefix(r->info, syslog, time, prefix);

  size_t done = 0;  // finished lines
  bool cut = false;
  for (;;) {
    char *line = buf + done;
    const char *nl = (const char *)memchr(line, '\n', remain);
    size_t line_len = nl ? (size_t)(nl - line) : remain;
    if (!nl && cut) break;  // the partial line left by the cut is dropped
    // Room for the rest with this prefix, a final newline and the NUL?
    if (done + plen + remain + 2 > size) {
      if (done + plen + line_len + 2 > size) break;  // not even this line fits
      remain = size - done - plen - 2;
      cut = true;
    }
    memmove(line + plen, line, remain);
    memcpy(line, prefix, plen);
    if (line_len == remain) {
      // The last line: add the newline the store took off.
      line[plen + line_len] = '\n';
      done += plen + line_len + 1;
      break;
    }
    done += plen + line_len + 1;
    remain -= line_len + 1;
  }
  buf[done] = '\0';
  return done;
}

size_t record_print_ext_header(char *buf, size_t size, const struct printk_info *info) {
  return scnprintf(buf, size, "%u,%llu,%llu,%c%s;", (unsigned int)(info->facility * 8 + info->level),
                   (unsigned long long)info->seq, (unsigned long long)div_u64(info->ts_nsec, 1000),
                   (info->flags & PRB_FLAG_CONT) ? 'c' : '-', "");
}

namespace {
// Appends `len` bytes of `text`, writing control bytes, bytes from 0x7f up
// and the backslash as "\xNN"; stops at the end of the buffer.
size_t append_escaped(char *buf, size_t size, size_t n, const char *text, size_t len) {
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)text[i];
    if (c < 0x20 || c >= 0x7f || c == '\\') n += scnprintf(buf + n, size - n, "\\x%02x", c);
    else if (n + 1 < size) buf[n++] = (char)c;
  }
  return n;
}
size_t append_char(char *buf, size_t size, size_t n, char c) {
  if (n + 1 < size) buf[n++] = c;
  return n;
}
size_t append_dev_line(char *buf, size_t size, size_t n, const char *key, const char *val,
                       size_t max) {
  size_t len = strnlen(val, max);
  if (!len) return n;
  n = append_char(buf, size, n, ' ');
  n += scnprintf(buf + n, size - n, "%s=", key);
  n = append_escaped(buf, size, n, val, len);
  return append_char(buf, size, n, '\n');
}
} // namespace

size_t record_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
                             const struct dev_printk_info *dev_info) {
  if (!size) return 0;
  size_t n = append_escaped(buf, size, 0, text, text_len);
  n = append_char(buf, size, n, '\n');
  if (dev_info) {
    n = append_dev_line(buf, size, n, "SUBSYSTEM", dev_info->subsystem, sizeof(dev_info->subsystem));
    n = append_dev_line(buf, size, n, "DEVICE", dev_info->device, sizeof(dev_info->device));
  }
  buf[n < size ? n : size - 1] = '\0';
  return n;
}
