// Secure computing: per-task restriction of system calls, in strict mode
// (read, write, exit and sigreturn only) or by chains of classic BPF
// filters that judge every call, with the records user space sees.
#pragma once

#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct task_struct;
struct saved_regs;
struct bpf_prog;
struct classic_insn;

#define SECCOMP_MODE_DISABLED 0
#define SECCOMP_MODE_STRICT 1
#define SECCOMP_MODE_FILTER 2

// Operations of the seccomp call.
#define SECCOMP_SET_MODE_STRICT 0
#define SECCOMP_SET_MODE_FILTER 1
#define SECCOMP_GET_ACTION_AVAIL 2
#define SECCOMP_GET_NOTIF_SIZES 3

// Attach flags.
#define SECCOMP_FILTER_FLAG_TSYNC 0x1u
#define SECCOMP_FILTER_FLAG_LOG 0x2u
#define SECCOMP_FILTER_FLAG_SPEC_ALLOW 0x4u
#define SECCOMP_FILTER_FLAG_NEW_LISTENER 0x8u
#define SECCOMP_FILTER_FLAG_TSYNC_ESRCH 0x10u

// A filter's result: the action in the high 16 bits, its data below.
#define SECCOMP_RET_KILL_PROCESS 0x80000000u
#define SECCOMP_RET_KILL_THREAD 0x00000000u
#define SECCOMP_RET_TRAP 0x00030000u
#define SECCOMP_RET_ERRNO 0x00050000u
#define SECCOMP_RET_USER_NOTIF 0x7fc00000u
#define SECCOMP_RET_TRACE 0x7ff00000u
#define SECCOMP_RET_LOG 0x7ffc0000u
#define SECCOMP_RET_ALLOW 0x7fff0000u
#define SECCOMP_RET_ACTION_FULL 0xffff0000u
#define SECCOMP_RET_DATA 0x0000ffffu

#define AUDIT_ARCH_I386 0x40000003u
#define SYS_SECCOMP 1  // the SIGSYS code

// What a filter program reads: the call, the architecture, where it was
// made and its six arguments, zero-extended.
struct syscall_record {
  s32 nr;
  u32 arch;
  u64 instruction_pointer;
  u64 args[6];
};
static_assert(sizeof(syscall_record) == 64, "user ABI record");

// The notification file's records.
struct seccomp_notice_record {
  u64 id;
  u32 pid;
  u32 flags;
  struct syscall_record data;
};
static_assert(sizeof(seccomp_notice_record) == 80, "user ABI record");

#define SECCOMP_USER_NOTIF_FLAG_CONTINUE 1u
struct seccomp_reply_record {
  u64 id;
  s64 val;
  s32 error;
  u32 flags;
};
static_assert(sizeof(seccomp_reply_record) == 24, "user ABI record");

#define SECCOMP_ADDFD_FLAG_SETFD 1u
struct seccomp_addfd_record {
  u64 id;
  u32 flags;
  u32 source_fd;
  u32 target_fd;
  u32 target_fd_flags;
};
static_assert(sizeof(seccomp_addfd_record) == 24, "user ABI record");

struct seccomp_sizes_record {
  u16 notice, reply, data;
};
static_assert(sizeof(seccomp_sizes_record) == 6, "user ABI record");

// Control requests of the notification file.
#define SECCOMP_IOCTL_NOTIF_RECV 0xc0502100u
#define SECCOMP_IOCTL_NOTIF_SEND 0xc0182101u
#define SECCOMP_IOCTL_NOTIF_ID_VALID 0x40082102u
#define SECCOMP_IOCTL_NOTIF_ID_VALID_WRONG_DIR 0x80082102u
#define SECCOMP_IOCTL_NOTIF_ADDFD_NR 0x2103u

// The per-call check of a task whose entry work asks for it: 0 runs the
// call, -1 skips it (its return value already set).  A null record is
// filled from the saved registers.
int seccomp_syscall_check(struct saved_regs *regs, const struct syscall_record *rec);
// Process control: the caller's mode; entering mode 1 or 2 (filter flags 0).
long seccomp_prctl_get(void);
long seccomp_prctl_set(unsigned long mode, void __user *filter);
// Fork and the task's release: the child shares the parent's chain; the
// last release frees it.
void seccomp_fork_share(struct task_struct *child);
void seccomp_exit_release(struct task_struct *task);
