// Processor exceptions: vector numbers, page-fault error-code bits, the
// entry flags the entry code keeps in the saved `cs` word, and the trap
// handlers with the bookkeeping calls every handler makes.
#pragma once

// Exception vectors (trap numbers equal the vectors).
#define X86_TRAP_DE 0     // divide error
#define X86_TRAP_DB 1     // debug
#define X86_TRAP_NMI 2    // non-maskable interrupt
#define X86_TRAP_BP 3     // int3
#define X86_TRAP_OF 4     // overflow
#define X86_TRAP_BR 5     // bounds
#define X86_TRAP_UD 6     // invalid opcode
#define X86_TRAP_NM 7     // device not available
#define X86_TRAP_DF 8     // double fault
#define X86_TRAP_OLD_MF 9 // coprocessor segment overrun
#define X86_TRAP_TS 10    // invalid TSS
#define X86_TRAP_NP 11    // segment not present
#define X86_TRAP_SS 12    // stack segment
#define X86_TRAP_GP 13    // general protection
#define X86_TRAP_PF 14    // page fault
#define X86_TRAP_SPURIOUS 15
#define X86_TRAP_MF 16    // x87 floating-point error
#define X86_TRAP_AC 17    // alignment check
#define X86_TRAP_MC 18    // machine check
#define X86_TRAP_XF 19    // SIMD floating-point error
#define X86_TRAP_IRET 32  // software: a faulting IRET on the way out

// Entry flags in bits 16-31 of the saved `cs` word.  Readers take `cs` as
// a 16-bit value.
#define CS_FROM_KERNEL (1 << 29)       // entry code filled in sp and ss itself
#define CS_FROM_USER_CR3 (1 << 30)     // CR3 held the user root at entry
#define CS_FROM_ENTRY_STACK (1 << 31)  // frame was moved off the entry stack

// Page-table isolation: the user root is the kernel root with this bit.
#define PTI_USER_CR3_BIT 0x1000

// Hardware page-fault error code.
#define X86_PF_PROT 0x1   // protection violation (clear: page not present)
#define X86_PF_WRITE 0x2  // write access
#define X86_PF_USER 0x4   // access made in user mode
#define X86_PF_RSVD 0x8   // reserved bit set in a paging entry
#define X86_PF_INSTR 0x10 // instruction fetch
#define X86_PF_PK 0x20    // protection-key violation

#define X86_EFLAGS_TF 0x100
#define X86_EFLAGS_IF_MASK 0x200
#define X86_EFLAGS_NT 0x4000
#define X86_EFLAGS_RF 0x10000
#define X86_EFLAGS_VM 0x20000
#define X86_EFLAGS_AC 0x40000

#ifndef __ASSEMBLY__
#include "nolvo/types.h"
#include "nolvo/x86/ptrace.h"

// The interrupted context ran in user mode: low two bits of the 16-bit cs.
static inline bool frame_from_user(const struct saved_regs *regs) { return (regs->cs & 3) == 3; }

// The one-byte entry state; always 0 here (no extra exit work).
typedef u8 exception_entry_state;

exception_entry_state exception_entry_enter(struct saved_regs *regs);
void exception_entry_exit(struct saved_regs *regs, exception_entry_state state);
void user_entry_enter(struct saved_regs *regs);
void user_return_prepare(struct saved_regs *regs);
exception_entry_state nmi_entry_enter(struct saved_regs *regs);
void nmi_entry_exit(struct saved_regs *regs, exception_entry_state state);

void x86_do_error_trap(struct saved_regs *regs, unsigned long error_code, const char *message,
                       int trapnr, int signo, int si_code, void *fault_address);
void x86_do_trap(int trapnr, int signo, const char *message, struct saved_regs *regs,
                 unsigned long error_code, int si_code, void *fault_address);
bool kernel_bug_trap_check(struct saved_regs *regs);
int gp_fault_address_hint(struct saved_regs *regs, unsigned long *address);
void fpu_math_error_trap(struct saved_regs *regs, int trapnr);

// Builds the general-protection report text for a kernel-mode fault into
// `buf` (84 bytes): the error-code and address-hint rules of the trap.
#define GP_MSG_SIZE 84
void gp_fault_message(struct saved_regs *regs, unsigned long error_code, char *buf);

// The text-poke descriptor the code patcher publishes while it rewrites
// kernel text through a temporary INT3: one record per location.
struct text_poke_patch {
  s32 rel_addr;   // patched address - 0xc1000000
  s32 disp;       // branch displacement used while the INT3 is in place
  u8 len;         // bytes written, 1 to 5
  u8 opcode;      // emulated: 0xcc, 0xc3, 0xe8, 0xe9 or 0xeb
  u8 new_bytes[5];
  u8 old_first_byte;  // the byte the INT3 replaced
};
static_assert(sizeof(text_poke_patch) == 16);
static_assert(__builtin_offsetof(text_poke_patch, new_bytes) == 10);

struct text_poke_vector {
  struct text_poke_patch *patches;
  int count;
  int users;      // 0: nothing to emulate
};
extern struct text_poke_vector *text_poke_descriptor;
bool text_poke_int3_emulate(struct saved_regs *regs);

// The sysctl "exception-trace": log unhandled user faults when nonzero.
extern int exception_trace;

// The per-CPU DR7 value the debug-register code keeps (breakpoints set).
extern unsigned long cpu_dr7;
// Set when the processor runs under a hypervisor (CPUID 1 ECX bit 31).
extern bool debug_on_hypervisor;

// Indirect-branch prediction barrier: writes 1 to MSR 0x49.
void entry_ibpb(void);

// Installs the final interrupt descriptor table and trap handlers.
void trap_setup(void);

// Trap handlers: (frame, error code), called from the entry stubs.
extern "C" {
void trap_divide_error(struct saved_regs *regs, unsigned long error_code);
void trap_debug(struct saved_regs *regs, unsigned long error_code);
void nmi_entry_body(struct saved_regs *regs, unsigned long error_code);
void trap_int3(struct saved_regs *regs, unsigned long error_code);
void trap_overflow(struct saved_regs *regs, unsigned long error_code);
void trap_bounds(struct saved_regs *regs, unsigned long error_code);
void trap_invalid_opcode(struct saved_regs *regs, unsigned long error_code);
void trap_device_not_available(struct saved_regs *regs, unsigned long error_code);
void trap_coproc_segment_overrun(struct saved_regs *regs, unsigned long error_code);
void trap_invalid_tss(struct saved_regs *regs, unsigned long error_code);
void trap_segment_not_present(struct saved_regs *regs, unsigned long error_code);
void trap_stack_segment(struct saved_regs *regs, unsigned long error_code);
void trap_general_protection(struct saved_regs *regs, unsigned long error_code);
void x86_page_fault_handler(struct saved_regs *regs, unsigned long error_code);
void trap_spurious_interrupt_bug(struct saved_regs *regs, unsigned long error_code);
void trap_coprocessor_error(struct saved_regs *regs, unsigned long error_code);
void trap_alignment_check(struct saved_regs *regs, unsigned long error_code);
void trap_simd_error(struct saved_regs *regs, unsigned long error_code);
void trap_iret_error(struct saved_regs *regs, unsigned long error_code);
void trap_double_fault(struct saved_regs *regs, unsigned long error_code, unsigned long cr2);
void trap_unknown_vector(struct saved_regs *regs, unsigned long vector);

// Entry stubs (x86/entry/entry_32.S).
void asm_trap_divide_error(void);
void asm_trap_debug(void);
void asm_nmi(void);
void asm_trap_int3(void);
void asm_trap_overflow(void);
void asm_trap_bounds(void);
void asm_trap_invalid_opcode(void);
void asm_trap_device_not_available(void);
void asm_trap_coproc_segment_overrun(void);
void asm_trap_invalid_tss(void);
void asm_trap_segment_not_present(void);
void asm_trap_stack_segment(void);
void asm_trap_general_protection(void);
void asm_x86_page_fault_handler(void);
void asm_trap_spurious_interrupt_bug(void);
void asm_trap_coprocessor_error(void);
void asm_trap_alignment_check(void);
void asm_trap_simd_error(void);
void asm_trap_iret_error(void);
void asm_double_fault_task(void);
extern const u8 unknown_vector_stubs[224][8];  // vectors 0x20-0xff
}
#endif

#ifndef __ASSEMBLY__
// Oops reports (x86/kernel/dumpstack.cpp).
void x86_die(const char *message, struct saved_regs *regs, unsigned long error_code);
void x86_die_addr(const char *message, struct saved_regs *regs, unsigned long error_code,
                  unsigned long fault_address);
// The body of an oops: header, registers and the die notifier; returns
// the signal for the task (0 when a listener stopped the report).
int __x86_die(const char *message, struct saved_regs *regs, unsigned long error_code);
unsigned long x86_oops_begin(void);
// On the panic notifier chain from boot: prints "Kernel Offset: disabled".
extern struct notifier_block x86_kernel_offset_nb;
void x86_oops_end(unsigned long flags, struct saved_regs *regs, int signal);
void x86_show_regs_dump(struct saved_regs *regs, int mode, const char *log_level);
#endif
