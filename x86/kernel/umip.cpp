// User-mode instruction prevention: SGDT, SIDT, SMSW, SLDT and STR fault
// in user mode; the fault is offered here, the instruction decoded, and
// fixed dummy results stored so that old programs keep running without
// learning kernel addresses.
#include "nolvo/kernel.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/sprintf.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/insn.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/traps.h"

enum umip_insn : int { UMIP_SGDT = 0, UMIP_SIDT, UMIP_SMSW, UMIP_SLDT, UMIP_STR, UMIP_NONE = -1 };

static const char *const umip_insns[] = {"SGDT", "SIDT", "SMSW", "SLDT", "STR"};

#define UMIP_GDT_BASE 0xfffe0000ul
#define UMIP_IDT_BASE 0xffff0000ul
#define UMIP_DUMMY_MSW 0x80050033ul
#define UMIP_DUMMY_TR 0x80ul

static DEFINE_RATELIMIT_RECORD(umip_ratelimit, 12000, 5);

__printf(3, 4) void x86_umip_printk(const struct saved_regs *regs, const char *log_level, const char *fmt, ...) {
  if (!___ratelimit(&umip_ratelimit, "umip")) return;
  va_list args;
  va_start(args, fmt);
  struct va_format vaf = {fmt, &args};
  printk("%sumip: %s[%d] ip:%lx sp:%lx: %pV", log_level, current_task->comm, current_task->process_id, regs->ip, regs->sp,
         &vaf);
  va_end(args);
}

static int identify_insn(const struct insn_decoder *d) {
  if (d->opcode.count < 2 || d->opcode.bytes[0] != 0x0f || !d->modrm.count) return UMIP_NONE;
  u8 reg = insn_modrm_reg(d);
  if (d->opcode.bytes[1] == 0x01) {
    if (reg == 0) return UMIP_SGDT;
    if (reg == 1) return UMIP_SIDT;
    if (reg == 4) return UMIP_SMSW;
    return UMIP_NONE;
  }
  if (d->opcode.bytes[1] == 0x00) {
    if (reg == 0) return UMIP_SLDT;
    if (reg == 1) return UMIP_STR;
  }
  return UMIP_NONE;
}

// The dummy result of an instruction and its size in bytes: 6 for the
// table registers (limit, then base), else the operand size.
static int emulate_result(const struct insn_decoder *d, int which, u8 *data) {
  unsigned long value;
  switch (which) {
    case UMIP_SGDT:
    case UMIP_SIDT: {
      unsigned long base = which == UMIP_SGDT ? UMIP_GDT_BASE : UMIP_IDT_BASE;
      data[0] = data[1] = 0;
      memcpy(data + 2, &base, 4);
      return 6;
    }
    case UMIP_SMSW: value = UMIP_DUMMY_MSW; break;
    case UMIP_SLDT: value = 0; break;
    default: value = UMIP_DUMMY_TR; break;
  }
  // A memory operand takes 16 bits; a register the operand size.
  int size = insn_modrm_mod(d) == 3 ? d->operand_size : 2;
  memcpy(data, &value, (size_t)size);
  return size;
}

static void force_sig_info_umip_fault(void __user *addr, struct saved_regs *regs) {
  struct task_struct *tsk = current_task;
  tsk->thread.fault_address = (unsigned long)addr;
  tsk->thread.fault_error_code = 6;  // a user-mode write
  tsk->thread.trap_number = X86_TRAP_PF;
  force_fault_signal(SIGSEGV, SEGV_MAPERR, addr);
  if (!(exception_trace && signal_would_go_unhandled(tsk, SIGSEGV))) return;
  x86_umip_printk(regs, KERN_ERR, "segfault in emulation. error%x\n", 6u);
}

bool x86_umip_fixup(struct saved_regs *regs) {
  u8 buf[INSN_MAX_LENGTH];
  int nr = insn_copy_from_user_ip(regs, buf);
  if (nr <= 0) return false;
  struct insn_decoder d;
  if (!insn_decode_for_frame(&d, regs, buf, nr)) return false;
  if (insn_decode_modrm(&d) < 0 || !d.modrm.count) return false;
  int which = identify_insn(&d);
  if (which == UMIP_NONE) return false;

  x86_umip_printk(regs, KERN_WARNING, "%s instruction cannot be used by applications.\n", umip_insns[which]);
  x86_umip_printk(regs, KERN_WARNING, "For now, expensive software emulation returns the result.\n");

  u8 data[8];
  int size = emulate_result(&d, which, data);
  if (insn_modrm_mod(&d) == 3) {
    // SGDT and SIDT have no register form.
    if (which == UMIP_SGDT || which == UMIP_SIDT) return false;
    int slot = insn_rm_register_slot(&d);
    if (slot < 0) return false;
    auto *reg = (u8 *)regs + slot;
    memcpy(reg, data, (size_t)size);
  } else {
    unsigned long addr = insn_effective_address(&d, regs);
    if (addr == (unsigned long)-1) return false;
    if (_copy_to_user((void __user *)addr, data, (unsigned long)size)) {
      force_sig_info_umip_fault((void __user *)addr, regs);
      return true;
    }
  }
  regs->ip += d.length;
  return true;
}
