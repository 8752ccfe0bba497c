// The FPU instructions the state code uses, and the state shared between
// the set-up and the save/restore code.
#pragma once

#include "nolvo/x86/extable.h"
#include "nolvo/x86/fpu.h"

// Saves of the kernel's own images cannot fault on a sane image; restores
// of a task image that the processor rejects reload the initial state
// through the exception table.
#define FPU_RESTORE_FIXUP EXTABLE_ASM("1b", "2b", "ex_handler_fpu_reinit")
#define FPU_SAVE_FIXUP EXTABLE_DEFAULT_ASM("1b", "2b")

static inline void fpu_fninit(void) { __asm__ __volatile__("fninit" ::: "memory"); }
static inline void fpu_fwait(void) {
  __asm__ __volatile__("1: fwait\n2:\n" FPU_SAVE_FIXUP ::: "memory");
}
static inline void fpu_ldmxcsr(u32 v) { __asm__ __volatile__("ldmxcsr %0" ::"m"(v)); }
static inline u32 fpu_stmxcsr(void) {
  u32 v;
  __asm__ __volatile__("stmxcsr %0" : "=m"(v));
  return v;
}

static inline void fpu_fxsave(struct fxsave_image *fx) {
  __asm__ __volatile__("1: fxsave %0\n2:\n" FPU_SAVE_FIXUP : "=m"(*fx)::"memory");
}
static inline void fpu_fnsave(struct fsave_image *fs) {
  __asm__ __volatile__("1: fnsave %0\n\tfwait\n2:\n" FPU_SAVE_FIXUP : "=m"(*fs)::"memory");
}
static inline void fpu_fxrstor(const struct fxsave_image *fx) {
  __asm__ __volatile__("1: fxrstor %0\n2:\n" FPU_RESTORE_FIXUP ::"m"(*fx) : "memory");
}
static inline void fpu_frstor(const struct fsave_image *fs) {
  __asm__ __volatile__("1: frstor %0\n2:\n" FPU_RESTORE_FIXUP ::"m"(*fs) : "memory");
}

static inline void fpu_xsave(struct xsave_image *x, u64 mask) {
  __asm__ __volatile__("1: xsave %0\n2:\n" FPU_SAVE_FIXUP
                       : "+m"(*x)
                       : "a"((u32)mask), "d"((u32)(mask >> 32))
                       : "memory");
}
static inline void fpu_xsaveopt(struct xsave_image *x, u64 mask) {
  __asm__ __volatile__("1: xsaveopt %0\n2:\n" FPU_SAVE_FIXUP
                       : "+m"(*x)
                       : "a"((u32)mask), "d"((u32)(mask >> 32))
                       : "memory");
}
static inline void fpu_xsaves(struct xsave_image *x, u64 mask) {
  __asm__ __volatile__("1: xsaves %0\n2:\n" FPU_SAVE_FIXUP
                       : "+m"(*x)
                       : "a"((u32)mask), "d"((u32)(mask >> 32))
                       : "memory");
}
static inline void fpu_xrstor(const struct xsave_image *x, u64 mask) {
  __asm__ __volatile__("1: xrstor %0\n2:\n" FPU_RESTORE_FIXUP
                       ::"m"(*x), "a"((u32)mask), "d"((u32)(mask >> 32))
                       : "memory");
}
static inline void fpu_xrstors(const struct xsave_image *x, u64 mask) {
  __asm__ __volatile__("1: xrstors %0\n2:\n" FPU_RESTORE_FIXUP
                       ::"m"(*x), "a"((u32)mask), "d"((u32)(mask >> 32))
                       : "memory");
}
static inline void fpu_xsetbv(u32 index, u64 value) {
  __asm__ __volatile__("xsetbv" ::"a"((u32)value), "d"((u32)(value >> 32)), "c"(index) : "memory");
}
static inline u64 fpu_xgetbv(u32 index) {
  u32 lo, hi;
  __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return ((u64)hi << 32) | lo;
}

// How a task image is saved: chosen once at boot from the features.
enum fpu_save_insn : u8 {
  FPU_SAVE_FNSAVE,
  FPU_SAVE_FXSAVE,
  FPU_SAVE_XSAVE,
  FPU_SAVE_XSAVEOPT,
  FPU_SAVE_XSAVES,
};
extern enum fpu_save_insn fpu_save_insn;

// The processor carries the "fxsave_leak" erratum: clear the stale x87
// pointers before a restore that may not write them.
void fpu_fxsave_leak_workaround(void);

// XSAVE enumeration, steps 7 to 12 of the boot set-up (xstate.cpp).
void fpu_init_xstate(void);
