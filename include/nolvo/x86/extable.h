// Exception-table entries: instructions that are allowed to fault.
//
// Each entry is 12 bytes, three signed 32-bit offsets, each relative to the
// address of the field that holds it, so the table needs no relocation:
//   insn    (+0): the instruction that may fault
//   fixup   (+4): where execution resumes after a handled fault
//   handler (+8): the handler kind (a function, see below)
// When a kernel-mode exception hits a listed instruction the trap handler
// calls x86_fixup_exception(), which runs the entry's handler kind; the
// handler edits the saved frame so that the return from the exception lands
// on the fixup address.
//
// Emitting an entry:
//   from a .S file:        1: movl (%eax), %edx
//                          ...
//                          EXTABLE_ENTRY(1b, 3f, ex_handler_uaccess)
//   from C++ inline asm:   asm("1: movl (%1), %0\n"
//                              "2:\n"
//                              ".section .fixup,\"ax\"\n"
//                              "3: xorl %0, %0\n"
//                              "   jmp 2b\n"
//                              ".previous\n"
//                              EXTABLE_ASM("1b", "3b", "ex_handler_fault") ...);
// The shorthands EXTABLE_DEFAULT / EXTABLE_FAULT / EXTABLE_UACCESS /
// EXTABLE_COPY (and their _ASM string forms) name the common kinds.
// Fixup code usually goes to the ".fixup" section, which the linker script
// places after the ordinary text.
#pragma once

#ifdef __ASSEMBLY__

#define EXTABLE_ENTRY(insn, fixup, handler) \
  .pushsection __ex_table, "a";             \
  .balign 4;                                \
  .long (insn) - .;                         \
  .long (fixup) - .;                        \
  .long (handler) - .;                      \
  .popsection

#define EXTABLE_DEFAULT(insn, fixup) EXTABLE_ENTRY(insn, fixup, ex_handler_default)
#define EXTABLE_FAULT(insn, fixup) EXTABLE_ENTRY(insn, fixup, ex_handler_fault)
#define EXTABLE_UACCESS(insn, fixup) EXTABLE_ENTRY(insn, fixup, ex_handler_uaccess)
#define EXTABLE_COPY(insn, fixup) EXTABLE_ENTRY(insn, fixup, ex_handler_copy)

#else

#include "nolvo/types.h"

struct saved_regs;

struct extable_entry {
  s32 insn;     // faulting instruction, relative to &insn
  s32 fixup;    // resume address, relative to &fixup
  s32 handler;  // handler kind, relative to &handler
};
static_assert(sizeof(extable_entry) == 12);
static_assert(__builtin_offsetof(extable_entry, fixup) == 4);
static_assert(__builtin_offsetof(extable_entry, handler) == 8);

// A handler kind: (entry, saved frame, trap number, hardware error code,
// fault address).  Returns true when it handled the exception.
typedef bool (*ex_handler_t)(const struct extable_entry *e, struct saved_regs *regs, int trapnr,
                             unsigned long error_code, unsigned long fault_addr);

// The absolute addresses an entry names.
static inline unsigned long ex_insn_addr(const struct extable_entry *e) {
  return (unsigned long)&e->insn + (unsigned long)(long)e->insn;
}
static inline unsigned long ex_fixup_addr(const struct extable_entry *e) {
  return (unsigned long)&e->fixup + (unsigned long)(long)e->fixup;
}
static inline ex_handler_t ex_handler_addr(const struct extable_entry *e) {
  return (ex_handler_t)((unsigned long)&e->handler + (unsigned long)(long)e->handler);
}

// The handler kinds.  All of them return true.
extern "C" {
// ip := fixup.
bool ex_handler_default(const struct extable_entry *e, struct saved_regs *regs, int trapnr,
                        unsigned long error_code, unsigned long fault_addr);
// ax := trap number; ip := fixup.
bool ex_handler_fault(const struct extable_entry *e, struct saved_regs *regs, int trapnr,
                      unsigned long error_code, unsigned long fault_addr);
// ip := fixup; a one-time warning on a general-protection fault.
bool ex_handler_uaccess(const struct extable_entry *e, struct saved_regs *regs, int trapnr,
                        unsigned long error_code, unsigned long fault_addr);
// ax := trap number; ip := fixup; its own one-time warning on a
// general-protection fault.
bool ex_handler_copy(const struct extable_entry *e, struct saved_regs *regs, int trapnr,
                     unsigned long error_code, unsigned long fault_addr);
// ax := dx := 0 (the read gives 0); ip := fixup; warns once per boot.
bool ex_handler_rdmsr_unsafe(const struct extable_entry *e, struct saved_regs *regs, int trapnr,
                             unsigned long error_code, unsigned long fault_addr);
// ip := fixup (the write is dropped); warns once per boot.
bool ex_handler_wrmsr_unsafe(const struct extable_entry *e, struct saved_regs *regs, int trapnr,
                             unsigned long error_code, unsigned long fault_addr);
// ip := fixup, then the FPU registers are reloaded from the initial state.
bool ex_handler_fpu_reinit(const struct extable_entry *e, struct saved_regs *regs, int trapnr,
                           unsigned long error_code, unsigned long fault_addr);
// Loads the null selector into FS; ip := fixup.
bool ex_handler_null_fs(const struct extable_entry *e, struct saved_regs *regs, int trapnr,
                        unsigned long error_code, unsigned long fault_addr);
}

// Classes returned by x86_fault_handler_kind().
enum ex_handler_class : int {
  EX_HANDLER_NONE = 0,     // no entry for the address
  EX_HANDLER_FAULT = 1,    // ex_handler_fault
  EX_HANDLER_UACCESS = 2,  // ex_handler_uaccess or ex_handler_copy
  EX_HANDLER_OTHER = 3,    // any other kind
};

// Runs the entry for regs->ip, if any: returns 1 when the handler fixed the
// frame up, 0 when there is no entry (the frame is then unchanged).
int x86_fixup_exception(struct saved_regs *regs, int trapnr, unsigned long error_code,
                        unsigned long fault_addr);
// The class of the handler of the entry for an instruction address.
int x86_fault_handler_kind(unsigned long ip);
// The exception handler of early boot, called from the early exception
// entry before the full trap table is loaded.
extern "C" void x86_early_fixup_exception(struct saved_regs *regs, int trapnr);

// String forms for C++ inline asm.  Arguments are string literals: local
// labels ("1b") or symbol names.
#define EXTABLE_ASM(insn, fixup, handler) \
  " .pushsection __ex_table,\"a\"\n"      \
  " .balign 4\n"                          \
  " .long (" insn ") - .\n"               \
  " .long (" fixup ") - .\n"              \
  " .long (" handler ") - .\n"            \
  " .popsection\n"
#define EXTABLE_DEFAULT_ASM(insn, fixup) EXTABLE_ASM(insn, fixup, "ex_handler_default")
#define EXTABLE_FAULT_ASM(insn, fixup) EXTABLE_ASM(insn, fixup, "ex_handler_fault")
#define EXTABLE_UACCESS_ASM(insn, fixup) EXTABLE_ASM(insn, fixup, "ex_handler_uaccess")
#define EXTABLE_COPY_ASM(insn, fixup) EXTABLE_ASM(insn, fixup, "ex_handler_copy")

#endif
