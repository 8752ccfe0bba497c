// The start-up path: the boot hand-over, the generic start routine, the
// first task's start-up and the state that tells the rest of the kernel how
// far start-up has come.
#pragma once

#include "nolvo/compiler.h"

struct boot_block;
extern "C" struct boot_block boot_block;
extern "C" unsigned long early_mapped_pfn_limit;
extern "C" unsigned long early_brk_end;
extern "C" unsigned long cr4_shadow;

void __noreturn kernel_main_start(void);
void sanitize_boot_block(struct boot_block *bp);
void parse_early_options(char *cmdline);
void dump_stack(void);

// How far start-up has come.  Halt, power-off and restart are set by the
// reboot code.
enum system_states : u32 {
  SYSTEM_BOOTING = 0,
  SYSTEM_SCHEDULING = 1,
  SYSTEM_RUNNING = 2,
  SYSTEM_HALT = 3,
  SYSTEM_POWER_OFF = 4,
  SYSTEM_RESTART = 5,
};
extern enum system_states system_state;
static_assert(sizeof(system_state) == 4);

// Set while interrupts are off from the start routine's first steps until
// they are first enabled.
extern bool early_boot_irqs_off;
// Set just before the command line is parsed: parameter handlers may then
// flip static keys.
extern bool static_key_initialized;

// Command-line copies on the heap: the whole boot command line (printed,
// served by /proc/cmdline and re-parsed for each init-call level) and the
// architecture's command line that the "Booting kernel" pass cuts up.
extern char *saved_cmdline;
extern char *parse_cmdline;

// Vectors handed to the first program.  init_argv: slot 0 is the program
// (initially "init"), slots 1 to 32 the init arguments, slot 33 stays NULL.
// init_envp: at most 33 strings, "HOME=/" and "TERM=nolvo" first, slot 33
// stays NULL.
#define INIT_VECTOR_SLOTS 34
#define MAX_INIT_ARGS 32     // arguments after the program name
#define MAX_INIT_ENVS 33     // environment strings
extern const char *init_argv[INIT_VECTOR_SLOTS];
extern const char *init_envp[INIT_VECTOR_SLOTS];

// The program "init=" names (NULL when absent) and the program tried from
// the initial RAM filesystem ("/init" unless "rdinit=" names another; NULL
// once it was found missing).
extern const char *init_program;
extern const char *ramdisk_init_program;

// A start-up failure found while the command line is parsed ("init" or
// "env" and the word that did not fit); start-up panics with it once the
// consoles are up.
extern const char *deferred_panic_kind;
extern const char *deferred_panic_word;

// Read-only protection of kernel text and data at the end of start-up
// ("rodata=", default on).
extern bool rodata_protection;

// Stage 4 and 5 of start-up.
void __noreturn start_init_threads(void);
int init_task_entry(void *unused);
int run_init_program(const char *path);
int try_init_program(const char *path);
void open_initial_console(void);
int init_path_accessible(const char *path);

// The process id that receives the reboot key combination's signal.
struct pid;
extern struct pid *cad_pid;

// Completed once the kernel-thread daemon exists; the first task waits for
// it before anything else.
struct completion;
extern struct completion kthread_daemon_ready;

// The initial RAM disk (virtual addresses; 0 when there is none) and the
// flag that lets it lie below usable low memory.
extern unsigned long initrd_start, initrd_end;
extern bool initrd_below_start_ok;
