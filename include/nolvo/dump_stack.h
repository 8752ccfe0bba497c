// Stack dumps: the banner above every register or stack dump, the current
// call trace, the memory totals of a memory report and NMI backtraces.
#pragma once

#include "nolvo/compiler.h"

struct saved_regs;

// Length of the hardware description, terminator included.
#define DUMP_STACK_DESC_LEN 128

// Sets the hardware description printed as "Hardware name: %s" (the
// firmware's identification line; empty until set).
void dump_stack_hardware_description(const char *fmt, ...) __printf(1, 2);
extern char dump_stack_hardware_desc[DUMP_STACK_DESC_LEN];

// The banner: processor, task, taint state, release and version.
void show_regs_task_banner(const char *log_lvl);
// The banner with a given version text (printed up to its first space).
void __show_regs_task_banner(const char *log_lvl, const char *version);

// The banner and the current call trace.
void dump_stack(void);

// Prints a saved frame's registers and, for a kernel frame, the call trace
// starting at its frame pointer.
void dump_stack_regs(const struct saved_regs *regs, const char *log_lvl);
// Prints "Call Trace:" and the return addresses of the frame-pointer chain
// that starts at `bp`, as far as it stays on the kernel stack that holds it.
void dump_stack_trace_from(unsigned long bp, const char *log_lvl);

// "Mem-Info:", the free-memory report and the page totals.  `nodemask` may
// be null (all nodes).
void report_memory_totals(unsigned int filter, const unsigned long *nodemask);

// NMI backtraces.  `nmi_backtrace_trigger` dumps the processors of `mask`
// (this one, without `exclude_self`, directly; the others through `raise`,
// which sends them the NMI) and waits up to ten seconds for them.
// `nmi_backtrace_here` is called by the NMI handler: it dumps this
// processor when a backtrace was asked of it and returns whether it did.
typedef void (*nmi_backtrace_raise_fn)(const unsigned long *mask);
void nmi_backtrace_trigger(const unsigned long *mask, bool exclude_self,
                           nmi_backtrace_raise_fn raise);
bool nmi_backtrace_here(struct saved_regs *regs);
// The parameter "nmi_backtrace.backtrace_idle": also dump idling processors.
extern bool nmi_backtrace_idle;
