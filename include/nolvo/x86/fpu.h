// FPU and extended register state: the register-image formats, a task's
// saved state, the boot set-up, the lazy save/reload protocol and kernel
// use of the FPU.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/sched.h"
#include "nolvo/x86/fpu_types.h"

// ---- XSAVE components ------------------------------------------------------------

enum xfeature : unsigned int {
  XFEATURE_FP = 0,
  XFEATURE_SSE = 1,
  XFEATURE_YMM = 2,
  XFEATURE_BNDREGS = 3,
  XFEATURE_BNDCSR = 4,
  XFEATURE_OPMASK = 5,
  XFEATURE_ZMM_Hi256 = 6,
  XFEATURE_Hi16_ZMM = 7,
  XFEATURE_PT_UNIMPLEMENTED_SO_FAR = 8,
  XFEATURE_PKRU = 9,
  XFEATURE_PASID = 10,
  XFEATURE_LBR = 15,
  XFEATURE_MAX = 16,
};

#define XFEATURE_MASK_FPSSE 0x3ULL
#define XFEATURE_MASK_AVX512 0xe0ULL
#define XFEATURE_MASK_USER_SUPPORTED 0x2ffULL
#define XFEATURE_MASK_SUPERVISOR_SUPPORTED 0x400ULL
#define XFEATURE_MASK_SUPPORTED_ALL 0x6ffULL
#define XFEATURE_MASK_SUPERVISOR_UNCHANGED 0x8500ULL
#define XFEATURE_MASK_INDEPENDENT 0x8000ULL
#define XFEATURE_MASK_PT (1ULL << XFEATURE_PT_UNIMPLEMENTED_SO_FAR)

#define MXCSR_DEFAULT 0x1f80
#define FCW_DEFAULT 0x037f
#define MSR_IA32_XSS 0xda0

// ---- a task's state ------------------------------------------------------------

// The state of a task: the last member of its architecture part.
static inline struct fpu_state *task_fpu(struct task_struct *t) { return &t->thread.fpu_area; }

// Kernel threads have no user FPU state of their own.
static inline bool fpu_task_is_kthread(const struct task_struct *t) { return t->flags & PF_KTHREAD; }

// ---- global state ------------------------------------------------------------------

// The image format chosen at boot.
enum fpu_format : u8 {
  FPU_FORMAT_FSAVE = 0,
  FPU_FORMAT_FXSAVE = 1,
  FPU_FORMAT_XSAVE = 2,
};
extern enum fpu_format fpu_format;

extern u64 xfeatures_enabled;
extern u32 fpu_kernel_xstate_size;
extern u32 fpu_user_state_size;
extern u32 mxcsr_valid_mask;
extern union fpu_image_area fpu_init_image;
extern struct fpu_state *fpregs_owner;
extern bool kernel_fpu_active;
extern u32 xstate_user_offsets[XFEATURE_MAX];
extern u32 xstate_kernel_offsets[XFEATURE_MAX];
extern u32 xstate_sizes[XFEATURE_MAX];
extern u32 xstate_supervisor_offsets[XFEATURE_MAX];

// ---- boot set-up -----------------------------------------------------------------

// Chooses the format and the components, enables them on this CPU and
// builds the initial image.  Called once from the early identification.
void fpu_boot_setup(void);
// This CPU's control-register set-up for the FPU (CR0, CR4, XCR0, XSS).
void fpu_init_cpu(void);
void xstate_enable_on_cpu(void);
void xstate_reenable_after_resume(void);
// Prints the format lines of the boot set-up ("x86/fpu: ...").
void fpu_print_legacy_format(void);
void xstate_print_config(void);
// The FDIV erratum check of the boot processor.
void fpu_check_fdiv(void);

// ---- bottom-half exclusion -------------------------------------------------------

// Sequences that move the registers to or from an image hold off softirqs
// (which may use the FPU) by raising the softirq-disable count.
#define FPU_SOFTIRQ_DISABLE_OFFSET 0x200u
static inline void fpregs_lock(void) {
  __preempt_count += FPU_SOFTIRQ_DISABLE_OFFSET;
  barrier();
}
static inline void fpregs_unlock(void) {
  barrier();
  __preempt_count -= FPU_SOFTIRQ_DISABLE_OFFSET;
}

// ---- operations -----------------------------------------------------------------

bool irq_fpu_usable(void);
void kernel_fpu_begin_mask(unsigned int mask);
void kernel_fpu_end(void);
#define KFPU_387 0x1
#define KFPU_MXCSR 0x2
static inline void kernel_fpu_begin(void) { kernel_fpu_begin_mask(KFPU_387 | KFPU_MXCSR); }

int copy_fpregs_to_fpstate(struct fpu_state *fpu);
void fpregs_mark_activate(void);
void fpstate_init(union fpu_image *image);
void switch_fpu_return(void);
int cpu_has_xfeatures(u64 mask, const char **name_out);
void *get_xsave_addr(union fpu_image *image, unsigned int component);

void fpregs_load_state(union fpu_image *image);
void fpregs_load_init(u64 mask);
void fpu_save_current(struct fpu_state *fpu);
int fpu_copy_for_fork(struct task_struct *child, struct task_struct *parent);
// The state part of the fork copy: dst gets the current task's state (src).
void fpu_copy_state_for_fork(struct fpu_state *dst, struct fpu_state *src);
void fpu_drop_current(struct fpu_state *fpu);
void fpu_reset_user_state(struct fpu_state *fpu);
void fpu_reset_all_state(struct fpu_state *fpu);
void fpu_sync_for_read(struct fpu_state *fpu);
void fpu_invalidate_for_write(struct fpu_state *fpu);
// SIGFPE codes of math exceptions.
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
int fpu_math_error_code(struct fpu_state *fpu, int trapnr);
void xstate_fill_init_components(struct fpu_state *fpu);
bool xstate_is_compacted(void);
int xstate_header_check(const struct xstate_header *header);
void *xstate_current_component(unsigned int component);
void xstate_save_supervisor(union fpu_image *image);
void xstate_save_dynamic_supervisor(union fpu_image *buffer, u64 mask);
void xstate_restore_dynamic_supervisor(union fpu_image *buffer, u64 mask);
u32 xstate_component_cpuid(unsigned int component);

// The task switch: save the outgoing task's live registers, and make the
// incoming one reload on its way to user mode.
void switch_fpu_prepare(struct task_struct *prev);
void switch_fpu_finish(struct task_struct *next);

struct cpuinfo_seq;
int fpu_arch_status_show(struct cpuinfo_seq *m, struct task_struct *task);
