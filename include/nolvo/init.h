// Start-up registration: set-up words and init calls.
//
// An init function is registered in the table of its level: one signed
// 32-bit entry per function, holding the function's address relative to the
// entry's own address.  The tables live in the start-up data and are walked
// once, level by level, by the first task (the early table first, then
// levels 0 to 7); the console table is walked by the console set-up step.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/setup.h"

typedef int (*initcall_t)(void);
typedef int initcall_entry_t;  // self-relative offset to the function
static_assert(sizeof(initcall_entry_t) == 4);

static inline initcall_t initcall_from_entry(const initcall_entry_t *entry) {
  return (initcall_t)((unsigned long)entry + *entry);
}

// Table bounds laid out by the linker script.
extern "C" const initcall_entry_t __initcall_start[], __initcall0_start[], __initcall1_start[],
    __initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
    __initcall6_start[], __initcall7_start[], __initcall_end[];
extern "C" const initcall_entry_t __con_initcall_start[], __con_initcall_end[];

// Emits one entry for `fn` into section `sec`.  Top-level asm cannot take
// operands, so the entry is written from the body of an emitter function
// that is itself discarded at link time; the "i" operand gives the
// function's assembler name whatever its linkage.  no_reorder keeps the
// entries of one file in source order.
#define ____define_initcall(fn, sec, id)                                                   \
  static_assert(__is_same(decltype(&(fn)), initcall_t), "an init function is int fn(void)"); \
  __attribute__((used, no_reorder, section(".discard.initcall"))) static void              \
  __concat(__initcall_emit_, id)(void) {                                                   \
    __asm__(".pushsection " sec ", \"a\"\n\t.balign 4\n\t.long %c0 - .\n\t.popsection"   \
            ::"i"(fn));                                                                    \
  }
#define ___define_initcall(fn, sec) ____define_initcall(fn, sec, __COUNTER__)
#define __define_initcall(fn, sec) ___define_initcall(fn, sec)

#define early_initcall(fn) __define_initcall(fn, ".initcallearly.init")
#define pure_initcall(fn) __define_initcall(fn, ".initcall0.init")
#define core_initcall(fn) __define_initcall(fn, ".initcall1.init")
#define postcore_initcall(fn) __define_initcall(fn, ".initcall2.init")
#define arch_initcall(fn) __define_initcall(fn, ".initcall3.init")
#define subsys_initcall(fn) __define_initcall(fn, ".initcall4.init")
// The last entries of the "subsys" level: steps that use what the others set up.
#define subsys_initcall_sync(fn) __define_initcall(fn, ".initcall4s.init")
#define fs_initcall(fn) __define_initcall(fn, ".initcall5.init")
// The root-filesystem group: the last entries of the "fs" level.
#define rootfs_initcall(fn) __define_initcall(fn, ".initcall5s.init")
#define device_initcall(fn) __define_initcall(fn, ".initcall6.init")
#define late_initcall(fn) __define_initcall(fn, ".initcall7.init")
#define console_initcall(fn) __define_initcall(fn, ".con_initcall.init")

#define INITCALL_LEVELS 8

// Start of level 0 ... end of level 7: level n runs from bound n to bound n+1.
extern const initcall_entry_t *const initcall_level_bounds[INITCALL_LEVELS + 1];
// "pure", "core", "postcore", "arch", "subsys", "fs", "device", "late".
extern const char *const initcall_level_names[INITCALL_LEVELS];

// Verbose timing of init calls (the module-style boolean "initcall_debug").
extern bool initcall_debug;

void do_initcalls(void);
int run_one_init_call(initcall_t fn);
// The early table, run by the first task before the levels.
void do_early_initcalls(void);

extern "C" char boot_cmdline[];
