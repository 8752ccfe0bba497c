// Process tracing: the trace call (slot 26), its access check, the trace
// stop and event reports, register sets and the architecture requests.
#pragma once

#include "nolvo/types.h"
#include "nolvo/signal.h"

#ifndef __user
#define __user
#endif

struct task_struct;
struct cred;

// Requests (first argument of the trace call).
#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3
#define PTRACE_POKETEXT 4
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_SINGLESTEP 9
#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_GETFPREGS 14
#define PTRACE_SETFPREGS 15
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_GETFPXREGS 18
#define PTRACE_SETFPXREGS 19
#define PTRACE_OLDSETOPTIONS 21
#define PTRACE_SYSCALL 24
#define PTRACE_GET_THREAD_AREA 25
#define PTRACE_SET_THREAD_AREA 26
#define PTRACE_SYSEMU 31
#define PTRACE_SYSEMU_SINGLESTEP 32
#define PTRACE_SINGLEBLOCK 33
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_GETSIGINFO 0x4202
#define PTRACE_SETSIGINFO 0x4203
#define PTRACE_GETREGSET 0x4204
#define PTRACE_SETREGSET 0x4205
#define PTRACE_SEIZE 0x4206
#define PTRACE_INTERRUPT 0x4207
#define PTRACE_LISTEN 0x4208
#define PTRACE_PEEKSIGINFO 0x4209
#define PTRACE_GETSIGMASK 0x420a
#define PTRACE_SETSIGMASK 0x420b
#define PTRACE_GET_SYSCALL_INFO 0x420e

// Options; option bit k is kept as bit k + 3 of traced_flags.
#define PTRACE_O_TRACESYSGOOD 0x1u
#define PTRACE_O_TRACEFORK 0x2u
#define PTRACE_O_TRACEVFORK 0x4u
#define PTRACE_O_TRACECLONE 0x8u
#define PTRACE_O_TRACEEXEC 0x10u
#define PTRACE_O_TRACEVFORKDONE 0x20u
#define PTRACE_O_TRACEEXIT 0x40u
#define PTRACE_O_TRACESECCOMP 0x80u
#define PTRACE_O_EXITKILL 0x100000u
#define PTRACE_O_SUSPEND_SECCOMP 0x200000u
#define PTRACE_O_SET_MASK 0x1000ffu  // what the set-options request accepts
#define PTRACE_O_SEIZE_MASK 0x3000ffu
#define PT_OPT_SHIFT 3
#define PT_OPT_FLAGS (PTRACE_O_SEIZE_MASK << PT_OPT_SHIFT)
#define PT_EXITKILL (PTRACE_O_EXITKILL << PT_OPT_SHIFT)
#define PTRACE_EVENT_SECCOMP 7
#define PTRACE_EVENT_STOP 0x80

// Access modes: exactly one of the two credential kinds.
#define PTRACE_MODE_READ 0x01u
#define PTRACE_MODE_ATTACH 0x02u
#define PTRACE_MODE_NOAUDIT 0x04u
#ifndef PTRACE_MODE_FSCREDS
#define PTRACE_MODE_FSCREDS 0x08u
#endif
#define PTRACE_MODE_REALCREDS 0x10u
#define PTRACE_MODE_READ_FSCREDS (PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_READ_REALCREDS (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_ATTACH_FSCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)

// The architecture word of this processor in system-call information.
#define AUDIT_ARCH_I386 0x40000003u

// The access check: 0 or -EPERM (ptrace_access_allowed in sched/task.h is its bool form).
int trace_access_check(struct task_struct *task, unsigned int mode);
// Links a tracee to its tracer with the tracer's credentials; interrupts off.
void trace_link(struct task_struct *tracee, struct task_struct *tracer, const struct cred *cred);
// After unlinking a zombie tracee: true when it is now dead (to be released).
bool trace_detach_dead(struct task_struct *tracer, struct task_struct *tracee);
// The trace stop of the current task, entered and left with its handler
// table locked (interrupts off).
void trace_stop(int exit_code, int why, bool clear_code, struct signal_info *info);
// The tracer's view of the tracee's memory: bytes moved (0 when not allowed).
int trace_access_vm(struct task_struct *tracee, unsigned long addr, void *buf, int len, unsigned int flags);
// The requests every architecture shares; unknown ones give -EIO.
long ptrace_request_generic(struct task_struct *child, long request, unsigned long addr, unsigned long data);

// ---- register sets -----------------------------------------------------------------------

struct user_regset;
// Fills `size` bytes of buf from the task; answers the bytes left unfilled.
typedef int user_regset_get_fn(struct task_struct *target, const struct user_regset *regset, unsigned int size,
                               void *buf);
// Writes count bytes at pos from the user buffer.
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                               unsigned int count, const void __user *ubuf);
typedef int user_regset_active_fn(struct task_struct *target, const struct user_regset *regset);
typedef int user_regset_writeback_fn(struct task_struct *target, const struct user_regset *regset, int immediate);

struct user_regset {
  user_regset_get_fn *get;
  user_regset_set_fn *set;
  user_regset_active_fn *active;
  user_regset_writeback_fn *writeback;
  unsigned int n;
  unsigned int size;
  unsigned int align;
  unsigned int bias;
  unsigned int core_note_type;
};

struct user_regset_view {
  const char *name;
  const struct user_regset *regsets;
  unsigned int n;
};

int regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size, void *data);
int regset_get_alloc(struct task_struct *target, const struct user_regset *regset, unsigned int size, void **data);
int regset_read_to_user(struct task_struct *target, const struct user_regset_view *view, unsigned int setno,
                        unsigned int offset, unsigned int size, void __user *data);

// ---- the architecture part ------------------------------------------------------------------

const struct user_regset_view *task_user_regset_view(struct task_struct *task);
long x86_ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
unsigned long x86_ptrace_getreg(struct task_struct *task, unsigned int offset);
int x86_ptrace_putreg(struct task_struct *task, unsigned int offset, unsigned long value);
// The register-name table of probes: a general register's offset in the
// frame by its name ("bx" ... "ss"), -EINVAL for none; and the name of the
// register at an offset, NULL for none.
int x86_reg_offset_by_name(const char *name);
const char *x86_reg_name_by_offset(unsigned int offset);
void x86_ptrace_detach_hook(struct task_struct *child);
void x86_step_mode_single_on(struct task_struct *child);
void x86_step_mode_block_on(struct task_struct *child);
void x86_step_mode_off(struct task_struct *child);
void x86_set_block_step(struct task_struct *task, bool on);
