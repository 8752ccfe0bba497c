// Kernel messages: every message goes through printk.
#pragma once

#include "nolvo/compiler.h"

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

#define LOGLEVEL_DEFAULT (-1)
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

// Level -2 given to vprintk_emit: store only, leave the consoles to the
// deferred printing work.
#define LOGLEVEL_SCHED (-2)

// Console log levels: "quiet", the default, "debug", and what a panic
// raises the level to so that everything is printed.
#define CONSOLE_LOGLEVEL_QUIET 4
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define CONSOLE_LOGLEVEL_DEBUG 10
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15
#define MESSAGE_LOGLEVEL_DEFAULT 4

// The four console levels (the sysctl "printk"): console log level (records
// below it are printed on the consoles), default message level, minimum and
// default console log level.  `console_loglevel` is another name for the
// first of them.
extern int console_printk[4];
extern int console_loglevel;
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

// Settings of the log (see kernel/printk/printk.cpp).
extern bool printk_time;              // "printk.time": print "[%5lu.%06lu] " before each line
extern bool ignore_loglevel;          // print every record whatever its level
extern bool console_suspend_enabled;  // "printk.console_suspend"
extern int console_msg_format;        // 0 plain, 1 syslog "<N>" prefixes
extern int printk_delay_msec;         // busy-wait after each message (sysctl "printk_delay")

struct dev_printk_info;

// Formats and stores one message, then prints pending records on the
// consoles when the console lock is free.  Returns the text bytes stored.
asmlinkage int printk(const char *fmt, ...) __printf(1, 2);
asmlinkage int vprintk(const char *fmt, va_list args) __printf(1, 0);
// The full entry: facility, level (0-7, LOGLEVEL_DEFAULT: from the message's
// header, LOGLEVEL_SCHED: store only), device information or null.
asmlinkage int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info,
                            const char *fmt, va_list args) __printf(4, 0);
int vprintk_default(const char *fmt, va_list args) __printf(1, 0);
// Where printk sends a message for the current context (the normal store
// and print path unless a context-specific buffer takes it).
int vprintk_dispatch(const char *fmt, va_list args) __printf(1, 0);
// Stores `text` as it stands (format "%s").
int printk_emit_text(int facility, int level, const char *text);

// Stores the message without printing; the consoles are served later by the
// printing work.  For callers that hold scheduler or console locks.
int printk_deferred_output(const char *fmt, ...) __printf(1, 2);
int vprintk_deferred_output(const char *fmt, va_list args) __printf(1, 0);
void printk_defer_console_output(void);
// The printing work: serves the pending-output and reader-wake-up bits.
void printk_pending_work(void);
void wake_log_readers_deferred(void);
// Whether the per-processor printk data (deferred work) is set up.
bool printk_percpu_ready(void);

// True, and *caller_jiffies set to now, when *caller_jiffies is 0 or more
// than interval_msecs have passed since it.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

// The text array of the log and its size in bytes.
char *log_buf_address(void);
u32 log_buf_length(void);

// Writes straight to the early boot console, when there is one.
void early_console_printf(const char *fmt, ...) __printf(1, 2);

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) do { if (0) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__); } while (0)

// Messages printed by the first pass over their site only.
#define printk_once(fmt, ...)            \
  ({                                     \
    static bool __printed_once;          \
    bool __first = !__printed_once;      \
    if (__first) {                       \
      __printed_once = true;             \
      printk(fmt, ##__VA_ARGS__);        \
    }                                    \
    __first;                             \
  })
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_once(fmt, ...) printk_once(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)

// Level digit of a message's header, or 0 when it has none.
static inline char printk_get_level(const char *buffer) {
  if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
    switch (buffer[1]) {
    case '0' ... '7':
    case 'c':
      return buffer[1];
    }
  }
  return 0;
}

static inline const char *printk_skip_level(const char *buffer) {
  return printk_get_level(buffer) ? buffer + 2 : buffer;
}
