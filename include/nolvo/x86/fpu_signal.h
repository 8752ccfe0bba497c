// The FPU area of signal frames and the FPU register sets of process
// tracing and core dumps: both user ABI.
#pragma once

#include "nolvo/types.h"
#include "nolvo/x86/fpu.h"

#define FP_XSTATE_MAGIC1 0x46505853u
#define FP_XSTATE_MAGIC2 0x46505845u
#define FPU_LEGACY_ENV_SIZE 108
#define FPU_LEGACY_HEADER_SIZE 112

// The software frame descriptor in bytes 464-511 of a frame's image.
struct fpu_sw_descriptor {
  u32 magic1;
  u32 extended_size;
  u64 xfeatures;
  u32 xstate_size;
  u32 padding[7];
} __attribute__((packed));
static_assert(sizeof(struct fpu_sw_descriptor) == 48);

extern struct fpu_sw_descriptor sigframe_descriptor_plain, sigframe_descriptor_legacy;
extern u8 xstate_trace_sw_bytes[48];

// The legacy x87 environment: the first 108 bytes of an FSAVE image.
struct fpu_legacy_env {
  u32 cwd, swd, twd, fip, fcs, foo, fos;
  u8 st[80];
} __attribute__((packed));
static_assert(sizeof(struct fpu_legacy_env) == FPU_LEGACY_ENV_SIZE);

// Reserves the area below sp: the area's start (the frame), its image
// start and size.
unsigned long fpu_sigframe_alloc(unsigned long sp, bool legacy_frame, unsigned long *image_start,
                                 unsigned long *size);
// Writes the current task's state into the area: 0, -1, -13 or -14.
int fpu_sigframe_save(unsigned long frame, unsigned long image_start, unsigned long size);
// Loads the current task's state from the area (0: none there): 0 or non-zero.
int fpu_sigframe_restore(unsigned long frame, bool legacy_frame);

void fpu_fxsave_to_legacy(struct fpu_legacy_env *env, struct task_struct *task);
void fpu_fxsave_image_to_legacy(struct fpu_legacy_env *env, const struct fxsave_image *fx);
void fpu_legacy_to_fxsave(struct fxsave_image *fx, const struct fpu_legacy_env *env);
void xstate_copy_to_standard(u8 *dst, unsigned long space, const union fpu_image *image);
int xstate_copy_from_kernel(union fpu_image *image, const u8 *buf);
int xstate_copy_from_user(union fpu_image *image, const void *ubuf);
void fpu_sigframe_sanitize(union fpu_image *image, const struct fpu_legacy_env *env, u64 user_xfeatures,
                           bool fx_only);

// Register-set callbacks: get writes at most `space` bytes and returns the
// space left (or an error); set takes exactly one of kbuf and ubuf.
long fpu_regset_fp_get(struct task_struct *task, void *dst, unsigned long space);
int fpu_regset_fp_set(struct task_struct *task, unsigned long pos, unsigned long count, const void *kbuf,
                      const void *ubuf);
long fpu_regset_xfp_get(struct task_struct *task, void *dst, unsigned long space);
int fpu_regset_xfp_set(struct task_struct *task, unsigned long pos, unsigned long count, const void *kbuf,
                       const void *ubuf);
long fpu_regset_xstate_get(struct task_struct *task, void *dst, unsigned long space);
int fpu_regset_xstate_set(struct task_struct *task, unsigned long pos, unsigned long count, const void *kbuf,
                          const void *ubuf);
