// The i386 signal frames on the user stack: a user ABI, every offset fixed.
#pragma once

#include "nolvo/types.h"
#include "nolvo/x86/vdso_layout.h"

struct saved_regs;
struct signal_delivery;

struct sigcontext_32 {
  u32 gs, fs, es, ds;
  u32 edi, esi, ebp, esp, ebx, edx, ecx, eax;
  u32 trapno, err, eip, cs, eflags, esp_at_signal, ss;
  u32 fpstate;  // user address of the saved FPU state, 0 when none
  u32 oldmask;  // word 0 of the blocked mask to restore
  u32 cr2;
};
static_assert(sizeof(struct sigcontext_32) == 88);
static_assert(__builtin_offsetof(struct sigcontext_32, esp) == SIGCONTEXT_OFF_ESP);
static_assert(__builtin_offsetof(struct sigcontext_32, eax) == SIGCONTEXT_OFF_EAX);
static_assert(__builtin_offsetof(struct sigcontext_32, eip) == SIGCONTEXT_OFF_EIP);
static_assert(__builtin_offsetof(struct sigcontext_32, fpstate) == 76);

struct sigframe_32 {
  u32 pretcode;
  s32 sig;
  struct sigcontext_32 sc;
  u8 fpstate_unused[624];
  u32 extramask;
  u8 retcode[8];
};
static_assert(sizeof(struct sigframe_32) == 732);
static_assert(__builtin_offsetof(struct sigframe_32, extramask) == 720);

#define UC_FP_XSTATE 0x1

struct ucontext_32 {
  u32 uc_flags;
  u32 uc_link;
  u32 uc_stack[3];  // base, flags, size
  struct sigcontext_32 uc_mcontext;
  u64 uc_sigmask;
};

struct rt_sigframe_32 {
  u32 pretcode;
  s32 sig;
  u32 pinfo;
  u32 puc;
  u8 info[128];
  struct ucontext_32 uc;
  u8 retcode[8];
};
static_assert(sizeof(struct rt_sigframe_32) == 268);
static_assert(__builtin_offsetof(struct rt_sigframe_32, uc) == 144);
static_assert(__builtin_offsetof(struct rt_sigframe_32, uc.uc_mcontext) == RT_SIGFRAME_OFF_CONTEXT);
static_assert(__builtin_offsetof(struct rt_sigframe_32, uc.uc_sigmask) == 252);
static_assert(__builtin_offsetof(struct rt_sigframe_32, retcode) == 260);

// The frame address for a frame of frame_size below the FPU area, which is
// saved here (its address in *fpstate_out); ~0 when it cannot be placed.
unsigned long x86_signal_frame_place(const struct signal_delivery *d, struct saved_regs *regs,
                                     unsigned long frame_size, unsigned long *fpstate_out);
int x86_restore_sigcontext(struct saved_regs *regs, const struct sigcontext_32 *usc);
void x86_signal_fault(struct saved_regs *regs, unsigned long user_frame, const char *where);
