// Signal numbers, fault codes and forced signals, smallest form: signals are recorded as pending; delivery comes with the signal code.
#pragma once

#include "nolvo/types.h"

#define SIGILL 4
#define SIGTRAP 5
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGSEGV 11

// si_code values.
#define ILL_ILLOPN 2
#define ILL_BADSTK 8
#define FPE_INTDIV 1
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define SEGV_PKUERR 4
#define BUS_ADRALN 1
#define BUS_ADRERR 2
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define TRAP_HWBKPT 4

struct task_struct;

// Handler values.
#define SIG_DFL ((void *)0)
#define SIG_IGN ((void *)1)

// Forces the signal on the current task, overriding blocking and ignoring.
void force_sig(int sig);
// The same with a fault code and address.
int force_fault_signal(int sig, int si_code, void *addr);
// SIGSEGV with the protection-key code, the address and the key.
int force_sigsegv_pkey_fault(void *addr, u32 pkey);
// Sends the signal to one thread (its private set); priv: sent by the
// kernel.  0, -EINVAL for a number above 64, -ESRCH when the task has no
// handler table any more.
int send_sig(int sig, struct task_struct *task, int priv);
// Marks a signal pending for the task and wakes it from an interruptible
// sleep, and for a fatal signal from a killable one too.
void task_signal_wake(struct task_struct *task, bool fatal);
// Makes every handler of the task "ignore" and flushes its pending signals
// (for kernel threads).
void signals_ignore_all(struct task_struct *task);
// True when the signal would not be caught by the task.
bool signal_would_go_unhandled(struct task_struct *task, int sig);
// A new task's first run: its signal-pending bit is set and recalculated,
// so that a signal sent while it was being created is seen and a bit
// copied from its creator is dropped.
void sigpending_initial_calc(void);
