// Hardware breakpoints: the "breakpoint" PMU (type 5) of the performance-
// event core, its slot accounting and the registration calls of tracers and
// kernel code; the x86 back-end programs the debug registers.
#pragma once
#include "nolvo/perf_event.h"
#include "nolvo/types.h"

struct perf_event;
struct saved_regs;
struct task_struct;
struct notifier_block;

// bp_kind bits of a breakpoint's attributes (0 and 7 are invalid).
enum : u32 { HW_BREAKPOINT_R = 1, HW_BREAKPOINT_W = 2, HW_BREAKPOINT_RW = 3, HW_BREAKPOINT_X = 4 };
// Generic lengths (config2).
enum : u64 { HW_BREAKPOINT_LEN_1 = 1, HW_BREAKPOINT_LEN_2 = 2, HW_BREAKPOINT_LEN_4 = 4, HW_BREAKPOINT_LEN_8 = 8 };

// The debug-register slots of one CPU.
#define HBP_NUM 4

// The architecture record of a breakpoint event, as the debug registers
// take it: address, address mask (0 unless the breakpoint-extension feature
// widens it), encoded length and encoded type.
struct x86_breakpoint_info {
  u32 address;
  u32 mask;
  u8 len;
  u8 type;
};
enum : u8 { X86_BREAKPOINT_LEN_1 = 0x40, X86_BREAKPOINT_LEN_2 = 0x44, X86_BREAKPOINT_LEN_4 = 0x4c,
            X86_BREAKPOINT_LEN_X = 0x40 };
enum : u8 { X86_BREAKPOINT_EXECUTE = 0x80, X86_BREAKPOINT_WRITE = 0x81, X86_BREAKPOINT_RW = 0x83 };

// The event's architecture record.
struct x86_breakpoint_info *perf_bp_info(struct perf_event *event);

// A breakpoint for one task on any CPU: the event or an error pointer.
struct perf_event *register_user_hw_breakpoint(struct perf_open_attr *attr, perf_overflow_handler_t triggered,
                                               void *context, struct task_struct *task);
int modify_user_hw_breakpoint(struct perf_event *event, struct perf_open_attr *attr);
void unregister_hw_breakpoint(struct perf_event *event);
// One breakpoint on every online CPU: a per-CPU table of events or an error pointer.
struct perf_event **register_wide_hw_breakpoint(struct perf_open_attr *attr, perf_overflow_handler_t triggered,
                                                void *context);
void unregister_wide_hw_breakpoint(struct perf_event **table);
// The debug trap: the breakpoint fired.
void perf_bp_trigger(struct perf_event *event, struct saved_regs *regs);
// Slot reservation for the kernel debugger, which cannot sleep: -1 while the
// accounting is busy.
int hw_bp_debugger_reserve(struct perf_event *event);
int hw_bp_debugger_release(struct perf_event *event);
// The modify-attributes command of the event file (its context locked).
int hw_bp_modify_from_file(struct perf_event *event, struct perf_open_attr *attr);
// Start-up: the accounting, the PMU and the debug-trap listener.
void hw_breakpoint_setup(void);

// ---- the x86 back-end (x86/kernel/hw_breakpoint.cpp) ----

// The DR7 value this CPU runs with.
extern unsigned long cpu_dr7;
unsigned long x86_dr7_encode(int slot, unsigned int len, unsigned int type);
// The slot's two enable bits; its length and type codes go to len and type.
unsigned int x86_dr7_decode(unsigned long dr7, int slot, unsigned int *len, unsigned int *type);
int x86_debugreg_slot_claim(struct perf_event *event);
void x86_debugreg_slot_release(struct perf_event *event);
int x86_breakpoint_attr_to_arch(struct perf_event *event, const struct perf_open_attr *attr,
                                struct x86_breakpoint_info *info);
bool x86_breakpoint_range_is_kernel(const struct x86_breakpoint_info *info);
int x86_breakpoint_generic_fields(unsigned int len, unsigned int type, u64 *gen_len, u32 *gen_type);
void x86_breakpoint_pmu_read(struct perf_event *event);
// DR0-3 from their saved addresses, DR6 cleared, DR7 from cpu_dr7.
void hw_breakpoint_restore(void);
// Unregisters a thread's tracer breakpoints and clears its debug status (exec, exit).
void x86_thread_breakpoints_drop(struct task_struct *task);
// The callback of every tracer breakpoint.
void ptrace_breakpoint_triggered(struct perf_event *event, void *data, struct saved_regs *regs);
// The debug-trap listener (priority 0x7fffffff).
extern struct notifier_block x86_breakpoint_exceptions_nb;
// The event in each debug register (tests).
struct perf_event *x86_debugreg_slot_event(int slot);
