// Signals: numbers and their default actions, the information record,
// queued entries, handler values and flags, job-control bits, and the
// kernel operations for sending, blocking, waiting for and delivering
// signals.
//
// A 64-bit set holds signal n in bit n - 1.  Signals 1 to 31 are standard
// (pending at most once per set), 32 to 64 real-time (queued once per
// occurrence, delivered lowest first).
#pragma once

#include "nolvo/types.h"
#include "nolvo/list.h"

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGPOLL 29
#define SIGIO SIGPOLL
#define SIGPWR 30
#define SIGSYS 31
#define SIGRTMIN 32
#define SIGNAL_COUNT 64

static constexpr u64 sigmask(int sig) { return 1ULL << (sig - 1); }
static constexpr bool valid_signal(long sig) { return (unsigned long)sig <= SIGNAL_COUNT; }

// Classes of the standard signals, as masks over signals 1 to 31.
#define SIG_COREDUMP_MASK 0x418004fcu
#define SIG_IGNORE_MASK 0x08430000u
#define SIG_STOP_MASK 0x003c0000u
#define SIG_KERNEL_ONLY_MASK 0x00040100u  // SIGKILL, SIGSTOP: never caught, ignored or blocked
#define SIG_SYNCHRONOUS_MASK 0x400004d8u  // raised by the faulting instruction itself
static constexpr bool sig_in_class(int sig, u32 mask) {
  return sig >= 1 && sig < SIGRTMIN && ((mask >> (sig - 1)) & 1);
}
static constexpr bool sig_kernel_only(int sig) { return sig_in_class(sig, SIG_KERNEL_ONLY_MASK); }
static constexpr bool sig_kernel_coredump(int sig) { return sig_in_class(sig, SIG_COREDUMP_MASK); }
static constexpr bool sig_kernel_ignore(int sig) { return sig_in_class(sig, SIG_IGNORE_MASK); }
static constexpr bool sig_kernel_stop(int sig) { return sig_in_class(sig, SIG_STOP_MASK); }

// Information codes.  Codes above 0 come from the kernel (the meaning
// depends on the signal); 0 and below from a user sender.
#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE (-1)
#define SI_TIMER (-2)
#define SI_MESGQ (-3)
#define SI_ASYNCIO (-4)
#define SI_SIGIO (-5)
#define SI_TKILL (-6)
#define SI_DETHREAD (-7)
#define SI_ASYNCNL (-60)

#define ILL_ILLOPN 2
#define ILL_BADSTK 8
#define FPE_INTDIV 1
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define SEGV_BNDERR 3
#define SEGV_PKUERR 4
#define BUS_ADRALN 1
#define BUS_ADRERR 2
#define BUS_MCEERR_AR 4
#define BUS_MCEERR_AO 5
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define TRAP_HWBKPT 4

// Child codes, also the causes of the wait calls.
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

// The kernel form of a signal's information: the first 32 bytes of the
// 128-byte user record (whose other 96 bytes are always zero).
struct signal_info {
  s32 signo;
  s32 error;
  s32 code;
  union {
    u8 raw[20];
    struct {
      s32 pid;
      u32 uid;
    } kill;
    struct {
      s32 tid;
      s32 overrun;
      u32 value;
      u32 sys_private;  // cleared before the record leaves the kernel
    } timer;
    struct {
      s32 pid;
      u32 uid;
      u32 value;
    } rt;
    struct {
      s32 pid;
      u32 uid;
      s32 status;
      s32 utime;  // clock ticks
      s32 stime;
    } child;
    struct {
      u32 addr;
      u16 addr_lsb;
      u16 pad;
      union {
        struct {
          u32 lower, upper;
        } bounds;
        u32 pkey;
      };
    } fault;
    struct {
      s32 band;
      s32 fd;
    } poll;
    struct {
      u32 call_addr;
      s32 syscall;
      u32 arch;
    } sys;
  };
};
static_assert(sizeof(signal_info) == 32);
static_assert(__builtin_offsetof(signal_info, kill.pid) == 12);
static_assert(__builtin_offsetof(signal_info, child.stime) == 28);
static_assert(__builtin_offsetof(signal_info, timer.sys_private) == 24);
static_assert(__builtin_offsetof(signal_info, fault.bounds.upper) == 24);
#define SIGINFO_USER_SIZE 128

// The variants of the record, chosen by signal and code.
enum class siginfo_layout { kill, timer, rt, fault, child, poll, sys };
siginfo_layout signal_info_layout(int sig, int code);
// True when the record's code has a layout the kernel knows (a record of
// unknown layout from user space must carry zeros after its 32 bytes).
bool signal_info_layout_known(int sig, int code);

// The two records a sender may name without supplying one: no
// information (SI_USER with the sender's ids) and from the kernel
// (SI_KERNEL, ids 0).
#define SEND_SIG_NOINFO ((struct signal_info *)0)
#define SEND_SIG_PRIV ((struct signal_info *)1)
static inline bool signal_info_special(const struct signal_info *info) {
  return info <= SEND_SIG_PRIV;
}

struct user_struct;
// One queued occurrence ("sigqueue"), charged to the receiver's user.
struct sigqueue {
  struct list_head list;
  unsigned int flags;  // SIGQUEUE_PREALLOC: a POSIX timer's, never freed here
  struct signal_info info;
  struct user_struct *user;
};
#define SIGQUEUE_PREALLOC 0x1u

// Handler values and flags of a handler entry.
#define SIG_DFL ((void *)0)
#define SIG_IGN ((void *)1)
#define SIG_KTHREAD_KERNEL ((void *)3)  // a kernel thread taking only kernel signals
#define SA_NOCLDSTOP 0x00000001u
#define SA_NOCLDWAIT 0x00000002u
#define SA_SIGINFO 0x00000004u
#define SA_RESTORER 0x04000000u
#define SA_ONSTACK 0x08000000u
#define SA_RESTART 0x10000000u
#define SA_NODEFER 0x40000000u
#define SA_RESETHAND 0x80000000u

// One handler of a handler table.
struct sigaction_entry {
  void *handler;
  unsigned long flags;
  void *restorer;
  u64 mask;
};

// Job-control state of a task (`job_control`): bits 0-15 the stop signal.
#define JOB_STOP_SIGMASK 0xffffu
#define JOB_STOP_DEQUEUED (1u << 16)
#define JOB_STOP_PENDING (1u << 17)
#define JOB_STOP_CONSUME (1u << 18)
#define JOB_TRAP_STOP (1u << 19)
#define JOB_TRAP_NOTIFY (1u << 20)
#define JOB_TRAPPING_BIT 21
#define JOB_TRAPPING (1u << JOB_TRAPPING_BIT)
#define JOB_LISTENING (1u << 22)
#define JOB_TRAP_FREEZE (1u << 23)
#define JOB_TASK_WORK (1u << 24)
#define JOB_TRAP_MASK (JOB_TRAP_STOP | JOB_TRAP_NOTIFY)
#define JOB_PENDING_MASK (JOB_STOP_PENDING | JOB_TRAP_MASK | JOB_TASK_WORK)

// Signal-group flags.
#define GROUP_STOPPED 0x1u
#define GROUP_CONTINUED 0x2u
#define GROUP_EXITING 0x4u
#define GROUP_COREDUMP 0x8u
#define GROUP_NOTIFY_STOPPED 0x10u
#define GROUP_NOTIFY_CONTINUED 0x20u
#define GROUP_UNKILLABLE 0x40u
#define GROUP_STOP_MASK 0x33u
#define GROUP_NOTIFY_MASK (GROUP_NOTIFY_STOPPED | GROUP_NOTIFY_CONTINUED)

// Pid-type values of a send beyond the pid types: every process.
#define SEND_TO_ALL 4

struct task_struct;
struct mm_struct;
struct saved_regs;
struct pid;
struct pending_set;

// ---- sending ----------------------------------------------------------------

// Sends to one thread (its private set): 0, -EINVAL for a number above 64,
// -ESRCH when the task has no handler table any more.
int send_sig_info(int sig, struct signal_info *info, struct task_struct *task);
// The same with no information, or (priv) as the kernel.
int send_sig(int sig, struct task_struct *task, int priv);
// SIGBUS with a machine-check code (4 or 5) for one thread.
int send_sig_mceerr(int code, void *addr, short lsb, struct task_struct *task);
// Permission check, then the send (a zero signal only probes).
int signal_send_checked(int sig, struct signal_info *info, struct task_struct *task, int type);
// The send with the task's handler table locked: -ESRCH when it has none.
int signal_send_with_lock(int sig, struct signal_info *info, struct task_struct *task, int type);
// Sends with the handler table locked, without the permission check or
// the sender's translation (parent notifications).
int signal_send_prepared(int sig, struct signal_info *info, struct task_struct *task, int type, bool force);
// Sends to the process of the pid's task, or to each process of a process group.
int signal_send_to_pid_process(int sig, struct signal_info *info, struct pid *pid);
int pgrp_signal_send(int sig, struct signal_info *info, struct pid *pgrp);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_pgrp(struct pid *pgrp, int sig, int priv);

// Forced signals: delivered even when blocked or ignored.
void force_sig(int sig);
// The record's signal, forced on the current thread.
int force_sig_info_current(struct signal_info *info);
int force_fault_signal(int sig, int code, void *addr);
int force_fault_signal_to_task(int sig, int code, void *addr, struct task_struct *task);
int force_sig_mceerr_current(int code, void *addr, short lsb);
int force_sig_bnderr(void *addr, void *lower, void *upper);
int force_sigsegv_pkey_fault(void *addr, u32 pkey);
int force_sig_ptrace_errno_trap(int error, void *addr);
void force_sigsegv_kernel(int sig);

// Preallocated entries of POSIX timers: charged without limit, freed by
// their owner (a queued one when dequeued).
struct sigqueue *sigqueue_prealloc_entry(void);
void sigqueue_prealloc_release(struct sigqueue *q);
// -1 no task, 1 ignored, 0 queued (or already queued: the overrun count grows).
int sigqueue_prealloc_send(struct sigqueue *q, struct pid *pid, int type);

// Marks a signal pending for the task and wakes it from an interruptible
// sleep, and for a fatal signal from a killable or stopped one too.
void task_signal_wake(struct task_struct *task, bool fatal);

// ---- receiving --------------------------------------------------------------

// What delivery hands the frame code: the signal, its record and a copy of
// its handler entry.
struct signal_delivery {
  int signal;
  struct signal_info info;
  void *handler;
  unsigned long flags;
  void *restorer;
  u64 mask;
};

// The next signal to handle: true with a handler to run; the default
// actions (ignore, stop, terminate) are taken here, a fatal one never returns.
bool signal_fetch_for_delivery(struct signal_delivery *delivery);
// After the frame code: a failed frame forces SIGSEGV; else the handler's
// mask (and the signal, unless SA_NODEFER) is blocked.
void signal_delivery_finish(bool failed, struct signal_delivery *delivery, bool stepping);
// Takes the lowest wanted signal (private set first): its number or 0.
int dequeue_signal(struct task_struct *task, u64 unwanted, struct signal_info *info);
// The pending bit of the caller, set or cleared; of another task, only set.
void recalc_sigpending(void);
void recalc_sigpending_of(struct task_struct *task);
void recalc_and_wake(struct task_struct *task);
// A new task's first run: its signal-pending bit is set and recalculated.
void sigpending_initial_calc(void);

// ---- masks and handlers -------------------------------------------------------

#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2
int sigprocmask(int how, const u64 *set, u64 *old);
void current_blocked_set(u64 set);      // without SIGKILL and SIGSTOP
void current_blocked_set_raw(u64 set);
// For the waits that take a temporary mask: none is a no-op.
int user_sigmask_install_temporary(const void *umask, size_t size);
// Restores the mask a temporary one replaced, unless a handler frame will.
void user_sigmask_restore(bool interrupted);
void flush_signals(struct task_struct *task);
void pending_timer_signals_flush(void);
void signal_handlers_reset(struct task_struct *task, bool force);
void signals_ignore_all(struct task_struct *task);
int kernel_sigaction(int sig, void *handler);
// Installs a handler of the caller (null `act`: reads only): 0 or -EINVAL.
int signal_action_change(int sig, const struct sigaction_entry *act, struct sigaction_entry *old);
bool signal_would_go_unhandled(struct task_struct *task, int sig);
// The task's handler table locked (interrupts saved and off), or null
// when it has none any more.
struct sighand;
struct sighand *task_sighand_lock(struct task_struct *task, unsigned long *flags);
void task_sighand_unlock(struct sighand *sighand, unsigned long flags);
// Sets or clears job-control bits; setting is refused (false) for a task
// with a fatal signal pending or exiting.
bool task_job_control_set_pending(struct task_struct *task, unsigned int mask);
void task_job_control_clear_pending(struct task_struct *task, unsigned int mask);
// Process exit: marks the task exiting and hands its process signals on.
void task_signals_exiting(struct task_struct *task);
// Group exit: SIGKILL to every other thread; the count of other threads.
int thread_group_kill_others(struct task_struct *task);
// A core dump's stop: SIGKILL to every other thread of the task's group that still has an address
// space, the count of them (under the signal lock); then, for the other processes whose threads share
// mm, the same with the group marked exiting with exit_code (signal locks taken here).  Both under the
// map lock.
int coredump_kill_group_threads(struct task_struct *task);
int coredump_kill_space_sharers(struct task_struct *task, struct mm_struct *mm, int exit_code);
// Parent notification of a stop, continue or trap (SIGCHLD and a wake-up).
void parent_notify_stop(struct task_struct *task, bool for_tracer, int why);

// Sleeps until a signal is pending (pause, sigsuspend): -ERESTARTNOHAND.
long signal_sleep_until_pending(void);
// Waits for one of `wanted` for at most the timeout (null: forever).
struct sec_nsec64;
int signal_wait_timed(u64 wanted, struct signal_info *info, const struct sec_nsec64 *timeout);

// ---- alternate stack and user records --------------------------------------------

#define SS_ONSTACK 1
#define SS_DISABLE 2
#define SS_AUTODISARM (1u << 31)
#define MINSIGSTKSZ 2048
struct altstack_record {
  u32 base;
  s32 flags;
  u32 size;
};
static_assert(sizeof(altstack_record) == 12);
int signal_altstack_change(const struct altstack_record *set, struct altstack_record *old, unsigned long sp);
int signal_altstack_restore_from_user(const struct altstack_record *urec);
int signal_altstack_save_to_user(struct altstack_record *urec, unsigned long sp);
// Copies the record to user space as 128 bytes (96 of them zero): 0 or -EFAULT.
int siginfo_copy_out_padded(void *uaddr, const struct signal_info *info);
// Copies a 128-byte user record for signal sig: 0, -EFAULT, or -E2BIG for
// an unknown layout with bytes set beyond the first 32.
int siginfo_copy_in(int sig, struct signal_info *info, const void *uaddr);

// The "print-fatal-signals" setting.
extern int print_fatal_signals;
