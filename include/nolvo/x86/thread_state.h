// The architecture part of a task record, the I/O permission bitmaps and
// the architecture's thread hooks for process creation, exec and exit.
#pragma once

#include "nolvo/types.h"
#include "nolvo/refcount.h"
#include "nolvo/x86/fpu_types.h"

struct perf_event;
struct task_struct;
struct saved_regs;

// GDT entries 6, 7 and 8 hold the running task's TLS descriptors
// (selectors 0x33, 0x3b and 0x43 at privilege 3).
#define GDT_ENTRY_TLS_MIN 6
#define GDT_ENTRY_TLS_ENTRIES 3
#define GDT_ENTRY_TLS_MAX (GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES - 1)

// I/O port permissions: one bit per port, 0 = allowed.
#define IO_BITMAP_BITS 65536
#define IO_BITMAP_LONGS (IO_BITMAP_BITS / 32)

struct io_permission_map {
  u64 sequence;
  refcount_t refs;
  unsigned int bytes_in_use;  // a multiple of 4
  unsigned long bitmap[IO_BITMAP_LONGS];
};

struct x86_thread_state {
  u64 tls_descriptors[GDT_ENTRY_TLS_ENTRIES];
  unsigned long entry_stack_top;       // kernel stack top as the entry code uses it
  unsigned long switch_stack_pointer;  // saved by the stack switch
  unsigned long fast_entry_cs;         // code selector for SYSENTER (MSR 0x174)
  struct perf_event *tracer_breakpoints[4];
  unsigned long debug_status;          // the task's virtual DR6
  unsigned long tracer_debug_control;
  unsigned long fault_address;         // last fault: CR2 copy
  unsigned long trap_number;           // last trap number
  unsigned long fault_error_code;      // last error code
  struct io_permission_map *io_permissions;
  unsigned int io_privilege_emulated;  // 3: every port allowed, CLI/STI emulated
  unsigned int cli_sti_warned;         // bit 0: the CLI/STI warning was printed
  // The FPU state; loaded_cpu, its first word, is the CPU whose registers
  // hold it (-1: none).  Last, because its image is sized at boot.
  struct fpu_state fpu_area;
};
static_assert(__builtin_offsetof(x86_thread_state, switch_stack_pointer) == 28);

// Bytes of a task record: up to the end of the FPU image of the format the
// boot set-up chose.  Task records are allocated and copied with this size.
extern unsigned int x86_task_struct_size;

// The user register frame of a task: at the top of its kernel stack, 76
// bytes below the end (8 bytes of padding lie above it).
#define TOP_OF_KERNEL_STACK_PADDING 8
struct saved_regs *task_pt_regs(const struct task_struct *task);

// ---------------------------------------------------------------------------
// Thread hooks (x86/kernel/process_32.cpp, process.cpp).

// Sets the frame up to enter user mode at ip with stack sp.
void start_thread(struct saved_regs *regs, unsigned long ip, unsigned long sp);
// Architecture part of process creation: builds the child's first frames.
// For a kernel-thread child `sp` is the function and `arg` its argument.
// 0 or the TLS error.
int x86_thread_setup_child(unsigned long clone_flags, unsigned long sp, unsigned long arg,
                           struct task_struct *child, unsigned long tls);
// Copies the whole task record and duplicates the FPU state: 0 or -ENOMEM.
int x86_copy_task_struct(struct task_struct *dst, const struct task_struct *src);
// At exit: drops the I/O bitmap and the FPU state.
void x86_thread_release_state(struct task_struct *task);
// A reaped task must not own an address space.
void x86_reaped_task_check(struct task_struct *task);
// At exec: clears the tracer's breakpoints, the TLS descriptors and the FPU state.
void x86_flush_thread_on_exec(void);
// At exec: maps the shared system-call image into the new space (its base
// and entry go to the space's context): 0 or a negative error.
struct bprm;
int vdso32_setup_on_exec(struct bprm *bprm, int has_interp);
// At exec: re-enables CPUID and drops a store-bypass setting meant to end at exec.
void x86_new_exec_reset_cpu_controls(void);
// The wait channel of a sleeping task: the first return address outside
// the scheduler, or 0.
unsigned long x86_task_wait_channel(struct task_struct *task);
// Loads the boot page directory and flushes every TLB entry.
void x86_load_boot_page_directory(void);
// Address-space layout hooks and the "randomize_va_space" setting.
extern int randomize_va_space;
unsigned long x86_stack_top_random_align(unsigned long sp);
struct mm_struct;
unsigned long x86_heap_start_random(struct mm_struct *mm);
// The task's personality word, and the current break of an address space.
unsigned int x86_task_personality(const struct task_struct *task);
unsigned long x86_mm_brk(struct mm_struct *mm);

// Process controls.
long x86_arch_prctl(struct task_struct *task, int option, unsigned long argument);
void x86_tsc_access_forbid(void);
int x86_tsc_access_mode_get(unsigned long user_pointer);
int x86_tsc_access_mode_set(unsigned int mode);
#define ARCH_GET_CPUID 0x1011
#define ARCH_SET_CPUID 0x1012
#define PR_TSC_ENABLE 1
#define PR_TSC_SIGSEGV 2

// I/O permissions.
long x86_set_io_port_permission(unsigned long from, unsigned long count, int turn_on);
void x86_io_bitmap_share(struct task_struct *child);
void x86_io_bitmap_drop(struct task_struct *task);
void x86_tss_io_bitmap_refresh(void);
long x86_set_iopl(unsigned int level);

// TLS descriptors.
struct user_desc {
  u32 entry_number;
  u32 base_addr;
  u32 limit;
  u32 flags;  // bit 0 32-bit, 1-2 contents, 3 read/exec only, 4 limit in pages, 5 not present, 6 usable
};
static_assert(sizeof(user_desc) == 16);
int x86_set_thread_area(struct task_struct *task, int entry, struct user_desc *user_record,
                        bool may_allocate);
int x86_get_thread_area(struct task_struct *task, int entry, struct user_desc *user_record);
// A record the TLS calls accept: empty, or a present 32-bit data or expand-down segment.
bool x86_tls_record_valid(const struct user_desc *info);
// Installs the running task's TLS descriptors in GDT entries 6-8.
void x86_load_tls(const struct task_struct *task);
// The hardware descriptor for a record, and the record read back from one.
u64 x86_tls_desc_from_user(const struct user_desc *info);
void x86_tls_desc_to_user(struct user_desc *info, u64 desc, int entry);

// The current task's kernel stack top (the end of its stack).
extern "C" unsigned long cpu_current_top_of_stack;

// Turns CPUID faulting on or off (MSR 0x140 bit 0, kept in a shadow copy).
void x86_cpuid_faulting_set(bool on);
// Re-applies the current task's speculation flags after a speculation-control call.
void x86_speculation_update_current(void);

// Speculation-control and split-lock hooks the switch calls; the mitigation
// and split-lock code provide them.
void x86_task_speculation_recompute(struct task_struct *task);
void x86_speculation_ctrl_write(const struct task_struct *next, bool ssbd);
void split_lock_switch(bool detect);
// Whether the task's store-bypass disable lasts only until exec.
bool x86_task_ssbd_until_exec(struct task_struct *task);

// FPU state hooks that the task code calls; the FPU code provides them.
void x86_fpu_switch_out(struct task_struct *prev);
int x86_fpu_fork_copy(struct task_struct *dst, const struct task_struct *src);
void x86_fpu_release(struct task_struct *task);
void x86_fpu_flush_on_exec(struct task_struct *task);
