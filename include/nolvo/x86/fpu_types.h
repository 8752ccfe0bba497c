// The FPU register images and a task's saved FPU state: the records the
// task record embeds (include/nolvo/x86/thread_state.h).  The operations
// on them are in include/nolvo/x86/fpu.h.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

// ---- register-image formats ---------------------------------------------------

// FNSAVE/FRSTOR image (112 bytes).  The upper halves of the 16-bit fields
// are 0xffff in the initial image.
struct fsave_image {
  u32 cwd;
  u32 swd;
  u32 twd;          // two bits per register
  u32 fip;
  u32 fcs;          // selector in bits 0-15, last opcode in bits 16-26
  u32 foo;
  u32 fos;
  u32 st_space[20]; // ST0-ST7, 10 bytes each
  u32 status;       // used only in signal frames
};
static_assert(sizeof(fsave_image) == 112);

// FXSAVE/FXRSTOR image (512 bytes, 16-byte aligned).
struct fxsave_image {
  u16 cwd;
  u16 swd;
  u8 twd;           // abridged: one bit per register, 1 = not empty
  u8 reserved;
  u16 fop;
  u32 fip;
  u32 fcs;
  u32 foo;
  u32 fos;
  u32 mxcsr;
  u32 mxcsr_mask;
  u32 st_space[32]; // ST0-ST7 in 16-byte slots
  u32 xmm_space[64];
  u32 padding[12];
  u32 sw_reserved[12];
} __aligned(16);
static_assert(sizeof(fxsave_image) == 512);
static_assert(__builtin_offsetof(fxsave_image, mxcsr) == 24);
static_assert(__builtin_offsetof(fxsave_image, st_space) == 32);
static_assert(__builtin_offsetof(fxsave_image, xmm_space) == 160);
static_assert(__builtin_offsetof(fxsave_image, sw_reserved) == 464);

// The XSAVE header that follows the legacy area.
struct xstate_header {
  u64 xfeatures;    // XSTATE_BV: components not in their initial state
  u64 xcomp_bv;     // bit 63: compacted format
  u64 reserved[6];
};
static_assert(sizeof(xstate_header) == 64);

#define XCOMP_BV_COMPACTED_FORMAT (1ULL << 63)
#define FXSAVE_SIZE 512
#define XSAVE_HDR_OFFSET 512
#define XSAVE_HDR_SIZE 64
#define XSAVE_EXTENDED_OFFSET 576

// The XSAVE image: legacy area and header; the extended components follow
// at 576 and beyond, fpu_kernel_xstate_size bytes in all.
struct xsave_image {
  struct fxsave_image i387;
  struct xstate_header header;
} __aligned(64);
static_assert(sizeof(xsave_image) == 576);

union fpu_image {
  struct fsave_image fsave;
  struct fxsave_image fxsave;
  struct xsave_image xsave;
} __aligned(64);

// An image with room for the largest state the kernel accepts.
#define FPU_IMAGE_MAX 4096
union fpu_image_area {
  union fpu_image image;
  u8 bytes[FPU_IMAGE_MAX];
};

// ---- a task's state ------------------------------------------------------------

// A task's saved state.  The image takes fpu_kernel_xstate_size bytes; the
// record is declared with room for the largest image the kernel accepts,
// but a state that ends an allocation (the task record's) is allocated
// with only the bytes the boot set-up chose.
struct fpu_state {
  s32 loaded_cpu;                  // 0: this CPU's registers hold this state; -1: not
  unsigned long avx512_last_used;  // jiffies of the last save with AVX-512 state, 0: never
  union {
    union fpu_image image;
    u8 image_room[FPU_IMAGE_MAX];
  };
};
