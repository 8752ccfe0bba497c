// Kernel-log outputs (consoles), their registry and the console lock.
#pragma once

#include "nolvo/compiler.h"

struct tty_driver;

// Console flags.  Each has two names: the short one the console drivers of
// the early boot code use, and the descriptive one.
enum : short {
  CON_PRINTBUFFER = 1,  // replay the stored log to this console when it registers
  CON_CONSDEV = 2,      // preferred console: head of the list, behind /dev/console
  CON_ENABLED = 4,      // receives output
  CON_BOOT = 8,         // early boot console: dropped when the real console registers
  CON_ANYTIME = 16,     // may be used while its processor is offline
  CON_BRL = 32,         // braille console: never sent log text
  CON_EXTENDED = 64,    // receives the extended (/dev/kmsg) format
};
#define CONSOLE_FLAG_REPLAY CON_PRINTBUFFER
#define CONSOLE_FLAG_DEVICE CON_CONSDEV
#define CONSOLE_FLAG_ENABLED CON_ENABLED
#define CONSOLE_FLAG_BOOT CON_BOOT
#define CONSOLE_FLAG_ANYTIME CON_ANYTIME
#define CONSOLE_FLAG_BRAILLE CON_BRL
#define CONSOLE_FLAG_EXTENDED CON_EXTENDED

// A console.  The fields the early consoles fill come first, in the order
// their initializers give them; the optional operations follow.
struct console {
  char name[16];
  // Writes `len` bytes; called with interrupts off and the console lock held
  // (or, in a panic, possibly without it).
  void (*write)(struct console *con, const char *text, unsigned int len);
  int (*read)(struct console *con, char *buf, unsigned int len);
  // Prepares the console for the option text (may be null); 0 or an error.
  int (*setup)(struct console *con, char *options);
  short flags;  // CON_*
  short index;  // -1: any, set when the console is matched
  int cflag;    // the first of three words that belong to the console driver
  void *data;   // the driver's pointer
  struct console *next;
  // The tty behind /dev/console (with its index), or null.
  struct tty_driver *(*device)(struct console *con, int *index);
  void (*unblank)(void);
  int (*exit)(struct console *con);
  // 0 when the console takes the "console=" entry name/index/options.
  int (*match)(struct console *con, char *name, int index, char *options);
  int ispeed;   // driver words two and three
  int ospeed;
};

// ---- registry ---------------------------------------------------------------

// Registered consoles; the head is the preferred console.
extern struct console *console_drivers;
// 1 once a "console=" word was given.
extern int console_set_on_cmdline;
// "keep_bootcon": boot consoles stay when the real console registers.
extern bool keep_bootcon;

// Registers a console if it is wanted (a "console=" entry, or nothing asked
// for and it is the first); it is registered or silently not.
void register_console(struct console *con);
// 0, -ENODEV when it was not registered, or the exit operation's result.
int unregister_console(struct console *con);
// Adds a wanted console ("console=" or a platform default): 0, or -E2BIG
// when the table of 8 entries is full.
int preferred_console_add(const char *name, int index, char *options, bool user_specified);
int preferred_console_add_default(const char *name, int index, char *options);
// The tty driver behind /dev/console, or null.
struct tty_driver *console_tty_driver_lookup(int *index);

// ---- console lock and output ----------------------------------------------------

void console_lock(void);
int console_trylock(void);
// Prints every pending record on the consoles, then releases the lock.
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);
// Disable or enable output to one console (the unlock prints what is pending).
void console_stop(struct console *con);
void console_start(struct console *con);
// Emergency paths of oops and panic.
void console_unblank_all(void);
// Prints what is pending even when the lock is taken; mode 1 first goes back
// to the oldest stored record and replays everything.
void console_flush_for_panic(int mode);
void console_suspend(void);
void console_resume(void);
// Called on the CPU hot-plug states "printk:dead" and "printk:online".
int console_cpu_state_change(unsigned int cpu);
