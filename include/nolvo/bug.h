// Assertions and warnings as trap sites.
//
// BUG() and the warning macros compile to a UD2 instruction (0x0f 0x0b) at
// the failing spot.  No text is kept there: an 8-byte `bug_table_entry` in
// the writable "__bug_table" section maps the UD2's address to its kind and
// flags.  The invalid-opcode trap asks bug_table_report() for the verdict:
// a warning is reported and execution resumes after the 2-byte UD2; a fatal
// assertion goes on to the oops report.
//
// Value semantics: WARN(cond, fmt, ...), WARN_ON(cond), WARN_ONCE(...) and
// WARN_ON_ONCE(cond) return the condition (as a bool), so they can sit in
// an if.  A warning with a message prints the "cut here" line and the
// message through __warn_printk() before it traps.
#pragma once

#include "nolvo/compiler.h"

// bug_table_entry.flags.
#define BUGFLAG_WARNING 0x0001      // warning; clear: fatal assertion
#define BUGFLAG_ONCE 0x0002         // report once only
#define BUGFLAG_DONE 0x0004         // set by the first report of a once-only site
#define BUGFLAG_NO_CUT_HERE 0x0008  // the code printed "cut here" itself
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUGFLAG_TAINT_OF(flags) (((flags) >> 8) & 0xff)

// The taint a warning adds: the warning flag.
#define TAINT_WARN 9

#define BUGFLAGS_FATAL 0x0000
#define BUGFLAGS_WARN (BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN))                 // 0x0901
#define BUGFLAGS_WARN_ONCE (BUGFLAGS_WARN | BUGFLAG_ONCE)                           // 0x0903
#define BUGFLAGS_WARN_MESSAGE (BUGFLAGS_WARN | BUGFLAG_NO_CUT_HERE)                 // 0x0909

#define BUG_INSN_LEN 2
#define BUG_INSN_OPCODE 0x0b0f  // UD2, read as a little-endian 16-bit value

#ifndef __ASSEMBLY__

// One trap site: 8 bytes, little-endian.
struct bug_table_entry {
  u32 addr;      // absolute address of the UD2
  u16 flags;     // BUGFLAG_*
  u16 reserved;  // 0
};
static_assert(sizeof(bug_table_entry) == 8);
static_assert(__builtin_offsetof(bug_table_entry, flags) == 4);

// Emits the UD2 and its table entry.  The entry's flags are an assembler
// constant; the section is writable because the done bit is set in place.
#define __BUG_SITE(site_flags)                             \
  __asm__ __volatile__("1:\tud2\n"                         \
                       "\t.pushsection __bug_table,\"aw\"\n" \
                       "\t.balign 4\n"                     \
                       "\t.long 1b\n"                      \
                       "\t.word %c0\n"                     \
                       "\t.word 0\n"                       \
                       "\t.popsection"                     \
                       : : "i"(site_flags))

// The "cut here" line and a warning's message, printed before its trap.
void __warn_printk(const char *fmt, ...) __printf(1, 2) __cold;

#define __WARN_FLAGS(site_flags) __BUG_SITE(site_flags)
#define __WARN() __WARN_FLAGS(BUGFLAGS_WARN)

#define BUG()                      \
  do {                             \
    __BUG_SITE(BUGFLAGS_FATAL);    \
    __builtin_unreachable();       \
  } while (0)
#define BUG_ON(cond)               \
  do {                             \
    if (unlikely(cond)) BUG();     \
  } while (0)

#define WARN_ON(cond)                                \
  ({                                                 \
    bool __ret_warn_on = !!(cond);                   \
    if (unlikely(__ret_warn_on)) __WARN();           \
    unlikely(__ret_warn_on);                         \
  })

#define WARN_ON_ONCE(cond)                                              \
  ({                                                                    \
    bool __ret_warn_on = !!(cond);                                      \
    if (unlikely(__ret_warn_on)) __WARN_FLAGS(BUGFLAGS_WARN_ONCE);      \
    unlikely(__ret_warn_on);                                            \
  })

#define WARN(cond, ...)                                       \
  ({                                                          \
    bool __ret_warn_on = !!(cond);                            \
    if (unlikely(__ret_warn_on)) {                            \
      __warn_printk(__VA_ARGS__);                             \
      __WARN_FLAGS(BUGFLAGS_WARN_MESSAGE);                    \
    }                                                         \
    unlikely(__ret_warn_on);                                  \
  })

// A once-only warning with a message keeps its own once byte in
// ".data.once" (the clear-once control zeroes that section), because the
// message is printed before the trap is reached.
#define WARN_ONCE(cond, ...)                                  \
  ({                                                          \
    static bool __section(".data.once") __warned;             \
    bool __ret_warn_once = !!(cond);                          \
    if (unlikely(__ret_warn_once && !__warned)) {             \
      __warned = true;                                        \
      WARN(1, __VA_ARGS__);                                   \
    }                                                         \
    unlikely(__ret_warn_once);                                \
  })

struct saved_regs;

// The warning reporter: prints the "WARNING:" report of a warning site or
// of a caller (file and line when known, the address otherwise), the
// optional message `fmt` with *args, the registers when given (else the
// current stack), the end marker, and adds `taint`.  Returns normally.
void warning_report(const char *file, int line, unsigned long caller, unsigned int taint,
                    struct saved_regs *regs, const char *fmt, __builtin_va_list *args);

// Verdicts of bug_table_report().
enum bug_trap_verdict : int {
  BUG_TRAP_TYPE_NONE = 0,  // not a trap site: an ordinary invalid opcode
  BUG_TRAP_TYPE_WARN = 1,  // warning handled: resume after the UD2
  BUG_TRAP_TYPE_BUG = 2,   // fatal assertion: go on to the oops report
};

// Decides what an invalid-opcode trap at `addr` is, and reports it.
// Called by the invalid-opcode trap handler.
int bug_table_report(unsigned long addr, struct saved_regs *regs);

// The entry for the UD2 at `addr`, or null: the kernel table first, then
// each registered module table, newest first.
struct bug_table_entry *bug_table_find(unsigned long addr);

// The trap-site table of a loaded module.  The module record embeds one;
// the module loader registers it after relocation and removes it when the
// module goes away.
struct bug_table_module {
  struct bug_table_entry *table;
  unsigned int num;
  struct bug_table_module *next;   // list of registered modules, newest first
  struct bug_table_module **pprev;
};

// Finds "__bug_table" among a relocated module's ELF sections (section 0 is
// skipped) and registers the module: `ehdr` is the ELF header, `sechdrs`
// the section headers, `secstrings` the section-name table.  A module with
// no such section is registered with an empty table.
void bug_table_module_add(const void *ehdr, const void *sechdrs, const char *secstrings,
                          struct bug_table_module *mod);
void bug_table_module_remove(struct bug_table_module *mod);

// Clears the done bit of every once-only site so that they report again.
void bug_table_clear_once(void);

// Start-up: sorts the kernel's exception table once (also declared in
// <nolvo/extable.h>; here for the start routine, which includes only the
// kernel-wide headers).
void exception_table_sort_kernel(void);

// The kernel image's table.
extern "C" struct bug_table_entry __start___bug_table[], __stop___bug_table[];

#endif
