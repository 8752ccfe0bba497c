// State and helpers the kernel log, the console registry and their start-up
// share; not for use outside kernel/printk.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/printk_ringbuffer.h"

struct console;
struct task_struct;

// The longest text of one message, and the buffers used under the console
// lock.
#define PRINTK_STORE_BUF_SIZE 992
#define CONSOLE_TEXT_BUF_SIZE 1024
#define CONSOLE_EXT_BUF_SIZE 8192
#define CONSOLE_DROPPED_BUF_SIZE 64

// The caller id of a record stored in interrupt, soft-interrupt or NMI context.
#define PRINTK_CALLER_IRQ 0x80000000u
// Context bits that make a caller an interrupt caller: NMI, hard interrupt
// and running softirqs (bottom-half disabling does not count).
#define PRINTK_IRQ_CONTEXT_MASK 0xff0100u

// ---- console side ------------------------------------------------------------
extern u64 console_next_seq;           // next record to print on the consoles
extern struct console *console_replay_target;  // only this console gets output ...
extern u64 console_replay_stop;        // ... until console_next_seq reaches this
extern u32 console_missed_count;       // records the consoles never saw
extern int console_ext_count;          // registered consoles with CON_EXTENDED
extern u64 syslog_next_seq;            // where syslog reading stands (replays start there)
extern u64 clear_seq;                  // the first record not cleared
extern u32 syslog_partial;
struct sysctl_table;
extern struct sysctl_table printk_reader_table[];  // "dmesg_restrict", "printk_devkmsg"             // bytes of the record at syslog_next_seq already returned

// ---- console registry ------------------------------------------------------------
// The consoles asked for: "console=" words and platform defaults, used in
// order; the first entry with an empty name ends the table.
#define PREFERRED_CONSOLE_MAX 8
struct preferred_console {
  char name[16];
  int index;
  bool user_specified;  // from the command line, not a platform default
  char *options;        // may be null
};
extern struct preferred_console preferred_console_table[PREFERRED_CONSOLE_MAX];
extern int console_preferred_index;  // the entry added or re-added last, -1: none
extern bool console_preferred_found;  // a registered console is the one asked for
// The start-up words "console=" and "keep_bootcon".
int console_option_setup(char *value);
int keep_bootcon_setup(char *value);

// ---- log buffer ------------------------------------------------------------------
extern u32 log_buf_len;   // text bytes of the store in use
extern bool printk_percpu_data_ready;
extern bool printk_suppressed;  // set by panic: nothing is stored any more

// Stores one message (facility, level 0-7 or -1, optional device
// information) and returns the text length stored, 0 when it was lost.
int printk_store_record(int facility, int level, const struct dev_printk_info *dev_info,
                        const char *fmt, va_list args);

// ---- record formatting -------------------------------------------------------
// Rewrites r->text_buf (holding the record's text, r->text_buf_size bytes of
// room) into console lines: each line behind the prefix ("<%u>" when
// `syslog`, the time when `time`) and ending in a newline; NUL-terminated.
// Returns the length without the NUL.
size_t record_format_lines(struct prb_record *r, bool syslog, bool time);
// The length of the formatted record given its line count (terminator included).
size_t record_format_size(const struct printk_info *info, unsigned int lines, bool syslog, bool time);
// The prefix alone; returns its length (at most 32 bytes are written).
size_t record_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf);
// The extended form: header "%u,%llu,%llu,%c;" and escaped body with the
// device lines.  Both return the bytes written, within `size`.
size_t record_print_ext_header(char *buf, size_t size, const struct printk_info *info);
size_t record_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
                             const struct dev_printk_info *dev_info);
