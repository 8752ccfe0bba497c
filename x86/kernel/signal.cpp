// Signal delivery on the way back to user mode: the restart of an
// interrupted system call, the handler frames on the user stack (plain and
// real-time, with the FPU area above them), and the two signal-return calls
// that restore registers, mask and FPU state from a frame.
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/printk_safe.h"
#include "nolvo/ptrace.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/sched/task.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/fpu_signal.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/signal_frame.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/vdso.h"

// Before a return to user mode, takes one pending signal, settles any interrupted system call,
// saves the user registers, signal mask and FPU state in a frame on the user stack, and points the
// registers at the handler. When the handler returns, its restorer makes a signal-return call that
// reads the same frame back. The saved registers are the state both directions share, so the order
// matters: the restart is settled before they are copied out, and they are redirected only once
// the whole frame is written. A frame that cannot be read back ends in SIGSEGV.
#define NR_RESTART_SYSCALL 0

// An interrupted call (orig_ax holds its number) is entered again, or
// with a handler to run ends with -EINTR where its restart code says so.
static void syscall_restart_settle(struct saved_regs *regs, const struct signal_delivery *d) {
  // A negative number means there is no call to restart; x86_restore_sigcontext stores -1 here for
  // that reason.
  if ((long)regs->orig_ax < 0) return;
  long ret = (long)regs->ax;
  switch (ret) {
  case -ERESTART_RESTARTBLOCK:
  case -ERESTARTNOHAND:
    if (d) {
      regs->ax = (unsigned long)-EINTR;
      return;
    }
    break;
  case -ERESTARTSYS:
    if (d && !(d->flags & SA_RESTART)) {
      regs->ax = (unsigned long)-EINTR;
      return;
    }
    break;
  case -ERESTARTNOINTR:
    break;
  default:
    return;
  }
  // ax held the result, so the call number has to go back into it before the call instruction runs
  // again. Without a handler, a restart-block result enters call 0 instead of the original call.
  regs->ax = ret == -ERESTART_RESTARTBLOCK && !d ? NR_RESTART_SYSCALL : regs->orig_ax;
  // Both instructions are two bytes long (int $0x80 is cd 80), so stepping back by 2 lands exactly
  // on the one to repeat.
  regs->ip -= 2;  // the int $0x80 or the landing point's jump back
}

// ---- frames ----------------------------------------------------------------------------------

namespace {

constexpr unsigned long EFLAGS_DF = 0x400;
// Bits outside this mask, such as IF (0x200) and IOPL (0x3000), keep their present value on signal
// return, whatever the user frame holds.
constexpr unsigned long EFLAGS_RESTORED = 0x50dd5;  // CF PF AF ZF SF TF DF OF RF AC
// Cannot collide with a real frame address: those are 12 modulo 16, this is 15.
constexpr unsigned long BAD_FRAME = ~0UL;

const u8 plain_retcode[8] = {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80};  // pop %eax; mov $119, %eax; int $0x80
const u8 rt_retcode[8] = {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00};     // mov $173, %eax; int $0x80

// The stack grows down, so the top address counts as on the stack and the base does not: with base
// 0x1000 and size 0x2000, sp 0x3000 is on it and 0x1000 is off. An auto-disarming stack is never
// reported as in use.
bool on_altstack(const struct task_struct *t, unsigned long sp) {
  if (t->altstack_flags & SS_AUTODISARM) return false;
  return sp > t->altstack_base && sp - t->altstack_base <= t->altstack_size;
}

// Must run before handler_regs_set, while regs still describes the interrupted code; sp is
// therefore the old stack pointer even if the frame lies on the alternate stack. The trap details
// come from the thread, as regs does not carry them.
void context_fill(struct sigcontext_32 *sc, const struct saved_regs *regs, unsigned long fpstate, u32 mask0) {
  struct task_struct *t = current_task;
  *sc = {};
  sc->gs = regs->gs & 0xffff;
  sc->fs = regs->fs & 0xffff;
  sc->es = regs->es & 0xffff;
  sc->ds = regs->ds & 0xffff;
  sc->edi = regs->di;
  sc->esi = regs->si;
  sc->ebp = regs->bp;
  sc->esp = regs->sp;
  sc->ebx = regs->bx;
  sc->edx = regs->dx;
  sc->ecx = regs->cx;
  sc->eax = regs->ax;
  sc->trapno = t->thread.trap_number;
  sc->err = t->thread.fault_error_code;
  sc->eip = regs->ip;
  sc->cs = regs->cs & 0xffff;
  sc->eflags = regs->flags;
  sc->esp_at_signal = regs->sp;
  sc->ss = regs->ss & 0xffff;
  sc->fpstate = fpstate;
  sc->oldmask = mask0;
  sc->cr2 = t->thread.fault_address;
}

// Called last by both frame builders, so a failed copy leaves the registers as they were. Flat
// user segments are loaded whatever the interrupted code was using; fs and gs stay untouched.
void handler_regs_set(struct saved_regs *regs, unsigned long frame, const struct signal_delivery *d) {
  regs->sp = frame;
  regs->ip = (unsigned long)d->handler;
  regs->ax = (unsigned long)d->signal;
  regs->ds = regs->es = regs->ss = __USER_DS;
  regs->cs = __USER_CS;
}

// The restorer: the action's own with SA_RESTORER, else the image's entry,
// else the frame's own return code.
unsigned long restorer_of(const struct signal_delivery *d, unsigned long image_entry, unsigned long own_code) {
  if (d->flags & SA_RESTORER) return (unsigned long)d->restorer;
  unsigned long base = mm_vdso_base(current_task->mm);
  return base ? base + image_entry : own_code;
}

int plain_frame_build(const struct signal_delivery *d, u64 mask, struct saved_regs *regs) {
  unsigned long fpstate;
  unsigned long frame = x86_signal_frame_place(d, regs, sizeof(struct sigframe_32), &fpstate);
  // BAD_FRAME needs its own test: adding the frame size to ~0 wraps to a small number that would
  // pass the TASK_SIZE comparison.
  if (frame == BAD_FRAME || frame + sizeof(struct sigframe_32) > TASK_SIZE) return -EFAULT;
  struct sigframe_32 f;
  // Clears padding and unset fields too, so no old kernel stack bytes reach user memory.
  memset(&f, 0, sizeof(f));
  f.sig = d->signal;
  context_fill(&f.sc, regs, fpstate, (u32)mask);
  // The 64-bit mask is split, with the low half in sc.oldmask and the high half here;
  // sys_sigreturn joins them again. The second copy below takes 12 bytes: these 4 and the 8 of
  // retcode.
  f.extramask = (u32)(mask >> 32);
  memcpy(f.retcode, plain_retcode, sizeof(f.retcode));
  f.pretcode = (u32)restorer_of(d, GATE_OFF_SIGRETURN, frame + __builtin_offsetof(struct sigframe_32, retcode));
  // The legacy FPU area of the frame is not written.
  if (_copy_to_user((void *)frame, &f, __builtin_offsetof(struct sigframe_32, fpstate_unused)) ||
      _copy_to_user((void *)(frame + __builtin_offsetof(struct sigframe_32, extramask)), &f.extramask, 12))
    return -EFAULT;
  handler_regs_set(regs, frame, d);
  regs->dx = 0;
  regs->cx = 0;
  return 0;
}

int rt_frame_build(const struct signal_delivery *d, u64 mask, struct saved_regs *regs) {
  unsigned long fpstate;
  unsigned long frame = x86_signal_frame_place(d, regs, sizeof(struct rt_sigframe_32), &fpstate);
  if (frame == BAD_FRAME || frame + sizeof(struct rt_sigframe_32) > TASK_SIZE) return -EFAULT;
  struct rt_sigframe_32 *uf = (struct rt_sigframe_32 *)frame;
  struct rt_sigframe_32 f;
  memset(&f, 0, sizeof(f));
  f.sig = d->signal;
  // These pointers are for the handler, so they are computed from the user address uf and not from
  // the local copy f.
  f.pinfo = (u32)(unsigned long)&uf->info;
  f.puc = (u32)(unsigned long)&uf->uc;
  f.uc.uc_flags = fpu_format == FPU_FORMAT_XSAVE ? UC_FP_XSTATE : 0;
  f.uc.uc_link = 0;
  f.pretcode = (u32)restorer_of(d, GATE_OFF_RT_SIGRETURN, frame + __builtin_offsetof(struct rt_sigframe_32, retcode));
  memcpy(f.retcode, rt_retcode, sizeof(f.retcode));
  context_fill(&f.uc.uc_mcontext, regs, fpstate, (u32)mask);
  f.uc.uc_sigmask = mask;
  // Everything but the information and the alternate-stack record, which
  // its own call writes (and disarms an auto-disarming stack).
  if (_copy_to_user(uf, &f, __builtin_offsetof(struct rt_sigframe_32, info)) ||
      _copy_to_user(&uf->uc, &f.uc, 8) ||
      signal_altstack_save_to_user((struct altstack_record *)&uf->uc.uc_stack, regs->sp) ||
      _copy_to_user(&uf->uc.uc_mcontext, &f.uc.uc_mcontext, sizeof(f.uc.uc_mcontext) + sizeof(f.uc.uc_sigmask)) ||
      _copy_to_user(uf->retcode, f.retcode, sizeof(f.retcode)))
    return -EFAULT;
  if (siginfo_copy_out_padded(&uf->info, &d->info)) return -EFAULT;
  handler_regs_set(regs, frame, d);
  // The second and third handler arguments are also passed in registers, beside the signal number
  // in ax; the plain frame passes zeros.
  regs->dx = (unsigned long)&uf->info;
  regs->cx = (unsigned long)&uf->uc;
  return 0;
}

} // namespace

unsigned long x86_signal_frame_place(const struct signal_delivery *d, struct saved_regs *regs,
                                     unsigned long frame_size, unsigned long *fpstate_out) {
  struct task_struct *t = current_task;
  unsigned long sp = regs->sp;
  // Taken from the original sp, before any switch, so that the overflow test below applies only to
  // a task already running on its alternate stack.
  bool was_on = on_altstack(t, sp);
  if (d->flags & SA_ONSTACK) {
    // A task already on the alternate stack keeps its current sp, so a nested frame goes below the
    // running handler's data instead of overwriting it from the top.
    if (t->altstack_size && (!on_altstack(t, sp) || (t->altstack_flags & SS_AUTODISARM)))
      sp = t->altstack_base + t->altstack_size;
  } else if ((regs->ss & 0xffff) != __USER_DS && !(d->flags & SA_RESTORER) && d->restorer) {
    sp = (unsigned long)d->restorer;  // legacy stack switching
  }
  unsigned long image_start, fp_size;
  unsigned long area = fpu_sigframe_alloc(sp, true, &image_start, &fp_size);
  *fpstate_out = area;
  // Makes frame + 4, where the handler's arguments start, 16-byte aligned and keeps the frame
  // below the FPU area. With area 0xbffff000 and size 0x100: 0xbfffef04 rounds down to 0xbfffef00,
  // giving 0xbfffeefc, and the frame ends at 0xbfffeffc.
  unsigned long frame = ((area + 4 - frame_size) & ~15UL) - 4;
  if (was_on && !(frame > t->altstack_base && frame - t->altstack_base <= t->altstack_size)) {
    if (exception_trace && __printk_ratelimit("get_sigframe"))
      printk(KERN_INFO "signal: %s[%d] overflowed sigaltstack\n", t->comm, t->pid);
    return BAD_FRAME;
  }
  if (fpu_sigframe_save(area, image_start, fp_size)) return BAD_FRAME;
  return frame;
}

void x86_deliver_pending_signal(struct saved_regs *regs) {
  struct signal_delivery d;
  struct task_struct *cur = current_task;
  if (signal_fetch_for_delivery(&d)) {
    // Has to precede the frame build: the frame stores ax and ip, so a call to be restarted runs
    // again after the handler's signal return.
    syscall_restart_settle(regs, &d);
    // The handler runs without single- or block-stepping; the tracer
    // hears of it.
    bool stepping = cur->thread_flags & (1UL << TIF_SINGLESTEP);
    if (stepping) x86_step_mode_off(cur);
    // If a wait had temporarily replaced the mask, the frame gets the one from before the wait,
    // and signal return brings that back.
    u64 mask = cur->restore_sigmask ? cur->restore_mask : cur->blocked_set;
    int err = (d.flags & SA_SIGINFO) ? rt_frame_build(&d, mask, regs) : plain_frame_build(&d, mask, regs);
    if (!err) {
      // The frame already holds the old flags and FPU state, so both can now be reset for the
      // handler; DF must be clear on function entry by the calling convention.
      regs->flags &= ~(X86_EFLAGS_RF | EFLAGS_DF | X86_EFLAGS_TF);
      fpu_reset_user_state(task_fpu(cur));
    }
    signal_delivery_finish(err != 0, &d, stepping);
    return;
  }
  syscall_restart_settle(regs, nullptr);
  // No handler ran: a mask a wait replaced goes back now.
  if (cur->restore_sigmask) {
    cur->restore_sigmask = false;
    current_blocked_set_raw(cur->restore_mask);
  }
}

// ---- signal return -------------------------------------------------------------------------------

int x86_restore_sigcontext(struct saved_regs *regs, const struct sigcontext_32 *usc) {
  current_task->restart.fn = nullptr;  // a later restart-block result becomes -EINTR
  struct sigcontext_32 sc;
  // The context is copied whole before use, so a faulting read changes no register and later user
  // writes to the frame have no effect.
  if (_copy_from_user(&sc, usc, sizeof(sc))) return -EFAULT;
  regs->gs = sc.gs & 0xffff;
  regs->fs = sc.fs & 0xffff;
  regs->es = sc.es & 0xffff;
  regs->ds = sc.ds & 0xffff;
  regs->bx = sc.ebx;
  regs->cx = sc.ecx;
  regs->dx = sc.edx;
  regs->si = sc.esi;
  regs->di = sc.edi;
  regs->bp = sc.ebp;
  regs->ax = sc.eax;
  regs->sp = sc.esp;
  regs->ip = sc.eip;
  // Forces privilege level 3 into the selectors, so a frame cannot name a kernel level: 0x60
  // becomes 0x63.
  regs->cs = (sc.cs & 0xffff) | 3;
  regs->ss = (sc.ss & 0xffff) | 3;
  regs->flags = (regs->flags & ~EFLAGS_RESTORED) | (sc.eflags & EFLAGS_RESTORED);
  // The restored ax may happen to equal a restart code; -1 stops syscall_restart_settle from
  // moving ip back because of it.
  regs->orig_ax = (unsigned long)-1;
  // A failure here comes after the registers were replaced, so the caller's fault message shows
  // the values from the frame.
  return fpu_sigframe_restore(sc.fpstate, true);
}

void x86_signal_fault(struct saved_regs *regs, unsigned long user_frame, const char *where) {
  struct task_struct *t = current_task;
  if (exception_trace && __printk_ratelimit("signal_fault")) {
    printk("%s%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx", t->pid > 1 ? KERN_INFO : KERN_EMERG, t->comm,
           t->pid, where, (void *)user_frame, regs->ip, regs->sp, regs->orig_ax);
    user_address_mapping_print(" in ", regs->ip);
    pr_cont("\n");
  }
  // The signal is forced even when the message is switched off or rate limited.
  force_sig(SIGSEGV);
}

extern "C" long sys_sigreturn(struct saved_regs *regs) {
  // The handler's return popped the restorer address and the return code's pop removed the signal
  // number, 4 bytes each, so the frame starts 8 below sp.
  unsigned long uf = regs->sp - 8;
  auto *frame = (struct sigframe_32 *)uf;
  u32 mask[2];
  if (uf >= TASK_SIZE - sizeof(struct sigframe_32) ||
      _copy_from_user(&mask[0], &frame->sc.oldmask, 4) || _copy_from_user(&mask[1], &frame->extramask, 4))
    goto bad;
  current_blocked_set(((u64)mask[1] << 32) | mask[0]);
  if (x86_restore_sigcontext(regs, &frame->sc)) goto bad;
  // Returns the restored ax, so the call's own result does not replace the interrupted code's
  // value.
  return (long)regs->ax;
bad:
  x86_signal_fault(regs, uf, "sigreturn");
  return 0;
}

extern "C" long sys_rt_sigreturn(struct saved_regs *regs) {
  // Only the restorer address has been popped here, as the real-time return code has no pop; hence
  // 4 and not 8.
  unsigned long uf = regs->sp - 4;
  auto *frame = (struct rt_sigframe_32 *)uf;
  u64 mask;
  u32 flags;
  if (uf >= TASK_SIZE - sizeof(struct rt_sigframe_32) || _copy_from_user(&mask, &frame->uc.uc_sigmask, 8) ||
      _copy_from_user(&flags, &frame->uc.uc_flags, 4))
    goto bad;
  current_blocked_set(mask);
  if (x86_restore_sigcontext(regs, &frame->uc.uc_mcontext)) goto bad;
  // Puts back the alternate-stack settings saved at delivery, which also re-arms a stack that was
  // disarmed while the handler ran.
  if (signal_altstack_restore_from_user((const struct altstack_record *)&frame->uc.uc_stack)) goto bad;
  return (long)regs->ax;
bad:
  x86_signal_fault(regs, uf, "rt_sigreturn");
  return 0;
}
