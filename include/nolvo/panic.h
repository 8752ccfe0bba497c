// Panic, oops support and the taint mask.
//
// `panic` stops the system after an unrecoverable error: it reports, pushes
// the log out to the consoles and reboots after `panic_timeout` seconds (or
// spins forever when the timeout is 0).  The taint mask remembers events that
// make later reports less trustworthy; every report prints it as letters.
#pragma once

#include "nolvo/compiler.h"

struct atomic_notifier_head;
struct saved_regs;

// ---- taint ------------------------------------------------------------------

// Taint flags with a setter in this kernel (bit numbers; the letters are in
// taint_flags[]).
#define TAINT_CPU_OUT_OF_SPEC 2       // S: processor set-up
#define TAINT_BAD_PAGE 5              // B: the page allocator found a bad page
#define TAINT_USER 6                  // U: unsafe parameter, write to the "tainted" sysctl
#define TAINT_DIE 7                   // D: an oops
#define TAINT_WARN 9                  // W: a warning
#define TAINT_STAGING 10              // C: a module marked "staging"
#define TAINT_FIRMWARE_WORKAROUND 11  // I: a firmware workaround
#define TAINT_FLAGS_COUNT 18

// The lock-debugging word of add_taint: whether lock debugging can still be
// trusted after this taint.
#define LOCKDEP_STILL_OK 0
#define LOCKDEP_NOW_UNRELIABLE 1

struct taint_flag {
  char c_true;   // printed when the flag is set
  char c_false;  // printed when it is clear
  bool module;   // also recorded on modules
};
static_assert(sizeof(taint_flag) == 3);
extern const struct taint_flag taint_flags[TAINT_FLAGS_COUNT];

extern unsigned long taint_bits;

// Sets the flag's bit; may panic when "panic_on_taint" names it.
void add_taint(unsigned int flag, int lockdep_ok);
// The flag's bit (0 or 1), and the whole mask.
int test_taint(unsigned int flag);
unsigned long taint_mask_get(void);
// "Not tainted", or "Tainted: " with one character per flag (a static buffer).
const char *taint_flags_string(void);

// ---- panic --------------------------------------------------------------------

// Seconds to wait before rebooting after a panic; 0: never, below 0: at once.
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
// Extra reports at panic: bit 0 task states, bit 1 memory, bit 2 timers,
// bit 5 replay the whole log.
extern unsigned long panic_print;
#define PANIC_PRINT_TASK_INFO 0x01
#define PANIC_PRINT_MEM_INFO 0x02
#define PANIC_PRINT_TIMER_INFO 0x04
#define PANIC_PRINT_ALL_PRINTK_MSG 0x20
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
// A taint mask that causes a panic once any of its flags is set.
extern unsigned long panic_on_taint;
extern bool panic_on_taint_user_lock;
// The processor that panics, -1 when none.
extern int panicking_cpu;
// Reboot mode to use after a panic, -1: keep the current one.
extern int reboot_mode_after_panic;
// Called with a toggling state while a panic waits; returns the
// milliseconds it spent.
extern long (*panic_blink)(int state);
// Called at a panic with the message, before the log dumpers.
extern struct atomic_notifier_head panic_notifier_list;
// Raised while an oops or panic is printed; consoles may ignore their locks.
extern int oops_in_progress;
// The identifier of the current series of oops and warning reports.
extern u64 oops_report_id;

void __noreturn panic(const char *fmt, ...) __printf(1, 2) __cold;
// Panics from a context that may already be panicking: returns when this
// processor is the one panicking.
void nmi_panic(struct saved_regs *regs, const char *msg);

// Raises (on) or lowers (off) oops_in_progress; the last off wakes the log
// readers.
void oops_console_mode(bool on);
// "---[ end trace %016llx ]---" with the next report identifier.
void oops_report_end_marker(void);

extern "C" void __noreturn __stack_chk_fail(void);
