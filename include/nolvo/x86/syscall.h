// System-call entry and dispatch on i386.
//
// Calls enter through the 0x80 gate or SYSENTER (behind __kernel_vsyscall
// of the shared system-call image); both build a saved_regs frame, run the
// entry work, bound the number against the table with a branch-free mask,
// call the handler with the frame and leave through
// syscall_return_to_user.
#pragma once

#define NR_syscalls 441

// Offset of the landing point inside the shared system-call image: both
// entry methods resume user mode there.
#define VDSO_SYSENTER_LANDING 0x549

#ifndef __ASSEMBLY__
#include "nolvo/syscalls.h"
#include "nolvo/types.h"
#include "nolvo/x86/ptrace.h"

// Thread-flag bits the system-call paths test (the work flags of the task
// code; see include/nolvo/sched.h for the return-to-user ones).
#ifndef TIF_SYSCALL_TRACE
#define TIF_SYSCALL_TRACE 0
#define TIF_SYSCALL_EMU 6
#define TIF_SYSCALL_AUDIT 7
#define TIF_SECCOMP 8
#define TIF_SYSCALL_TRACEPOINT 28
#endif
// Entry work: trace, emulation, audit, secure computing, tracepoint.
#define SYSCALL_ENTRY_WORK_MASK 0x100001c1u
// Exit work: trace, single-step, and two flags with no exit action here.
#define SYSCALL_EXIT_WORK_MASK 0x10000091u

extern const syscall_fn_t ia32_sys_call_table[NR_syscalls];

// All ones when nr < size, else 0, computed without a branch (a compare
// and a subtract-with-borrow), so that a mispredicted bound check cannot
// index beyond the table.
static __always_inline unsigned long syscall_index_mask(unsigned long nr, unsigned long size) {
  unsigned long mask;
  __asm__("cmpl %1, %2\n\tsbbl %0, %0" : "=r"(mask) : "g"(size), "r"(nr) : "cc");
  return mask;
}

// Runs slot nr of `table` (NR_syscalls entries) with the frame and stores
// the result in ax; a number above 440 leaves ax as it is (the -38 preset,
// or what a tracer wrote).
void syscall_dispatch_table(struct saved_regs *regs, unsigned long nr, const syscall_fn_t *table);
static inline void syscall_dispatch(struct saved_regs *regs, unsigned long nr) {
  syscall_dispatch_table(regs, nr, ia32_sys_call_table);
}

// Exit work shared by both paths: tracer reports, then the return-to-user
// work with interrupts disabled.  Returns with interrupts disabled.
void syscall_return_to_user(struct saved_regs *regs);

// The fast path may return with SYSEXIT: the processor has it, the frame
// still holds the user selectors and the landing address, and its flags
// have none of RF, TF and VM.
bool sysexit_allowed(const struct saved_regs *regs, unsigned long landing);

// Programs the SYSENTER registers (kernel code selector, entry stack,
// entry point) on a processor that has SYSENTER.
void cpu_enable_sysenter(void);

extern "C" {
// Bodies called by the entry code (x86/entry/syscall_32.S).
void int80_syscall_body(struct saved_regs *regs);
// The fast path: true when the return may use SYSEXIT.
bool sysenter_syscall_prepare(struct saved_regs *regs);
bool sysenter_syscall_entry(struct saved_regs *regs);
bool sysenter_syscall_body(struct saved_regs *regs);

// The entry points.
void asm_int80_syscall(void);
void asm_sysenter_syscall(void);
// Bounds of the fast entry code (a user single-step into it is ignored).
extern const char entry_sysenter_start[];
extern const char entry_sysenter_end[];
}

// ---------------------------------------------------------------------------
// Wrappers of the slots whose 64-bit arguments arrive as two registers, low
// word first.  Each joins the halves and calls the generic operation it is
// instantiated with; the table names them as "wrapper<operation>".

static inline s64 syscall_arg64(unsigned long lo, unsigned long hi) {
  return (s64)(((u64)hi << 32) | (u32)lo);
}

// 180 and 181: descriptor, buffer, count, offset si + di * 2^32.
using ia32_pread64_op = long(unsigned int fd, char *buf, size_t count, loff_t pos);
using ia32_pwrite64_op = long(unsigned int fd, const char *buf, size_t count, loff_t pos);
template <ia32_pread64_op *Op> long ia32_pread64(struct saved_regs *regs) {
  return Op(regs->bx, (char *)regs->cx, regs->dx, syscall_arg64(regs->si, regs->di));
}
template <ia32_pwrite64_op *Op> long ia32_pwrite64(struct saved_regs *regs) {
  return Op(regs->bx, (const char *)regs->cx, regs->dx, syscall_arg64(regs->si, regs->di));
}

// 193: path, length cx + dx * 2^32.
using ia32_truncate64_op = long(const char *path, loff_t length);
template <ia32_truncate64_op *Op> long ia32_truncate64(struct saved_regs *regs) {
  return Op((const char *)regs->bx, syscall_arg64(regs->cx, regs->dx));
}

// 194: descriptor, length cx + dx * 2^32; the 64-bit call leaves the
// small-file rule off.
using ia32_ftruncate64_op = long(unsigned int fd, loff_t length, int small);
template <ia32_ftruncate64_op *Op> long ia32_ftruncate64(struct saved_regs *regs) {
  return Op(regs->bx, syscall_arg64(regs->cx, regs->dx), 0);
}

// 225: descriptor, offset cx + dx * 2^32, count si.
using ia32_readahead_op = long(int fd, loff_t offset, size_t count);
template <ia32_readahead_op *Op> long ia32_readahead(struct saved_regs *regs) {
  return Op((int)regs->bx, syscall_arg64(regs->cx, regs->dx), regs->si);
}

// 250 and 272: descriptor, offset cx + dx * 2^32, length, advice.  250
// passes the 32-bit length si zero-extended and the advice in di; 272 the
// length si + di * 2^32 and the advice in bp.
using ia32_fadvise64_op = long(int fd, loff_t offset, loff_t len, int advice);
using ia32_fadvise64_64_op = ia32_fadvise64_op;
template <ia32_fadvise64_op *Op> long ia32_fadvise64(struct saved_regs *regs) {
  return Op((int)regs->bx, syscall_arg64(regs->cx, regs->dx), (loff_t)(u32)regs->si, (int)regs->di);
}
template <ia32_fadvise64_op *Op> long ia32_fadvise64_64(struct saved_regs *regs) {
  return Op((int)regs->bx, syscall_arg64(regs->cx, regs->dx), syscall_arg64(regs->si, regs->di),
            (int)regs->bp);
}

// 314: descriptor, offset cx + dx * 2^32, length si + di * 2^32, flags bp.
using ia32_sync_file_range_op = long(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
template <ia32_sync_file_range_op *Op> long ia32_sync_file_range(struct saved_regs *regs) {
  return Op((int)regs->bx, syscall_arg64(regs->cx, regs->dx), syscall_arg64(regs->si, regs->di),
            (unsigned int)regs->bp);
}

// 324: descriptor, mode cx, offset dx + si * 2^32, length di + bp * 2^32.
using ia32_fallocate_op = long(int fd, int mode, loff_t offset, loff_t len);
template <ia32_fallocate_op *Op> long ia32_fallocate(struct saved_regs *regs) {
  return Op((int)regs->bx, (int)regs->cx, syscall_arg64(regs->dx, regs->si),
            syscall_arg64(regs->di, regs->bp));
}
#endif
