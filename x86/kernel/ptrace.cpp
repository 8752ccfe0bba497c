// Process-trace architecture part: the user-area peek and poke, the
// register blocks and thread areas of the trace call, the "i386"
// register-set view, single- and block-stepping, and the forced SIGTRAP
// of the debug trap.
#include "nolvo/err.h"
#include "nolvo/export.h"
#include "nolvo/hw_breakpoint.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/ptrace.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/fpu.h"
#include "nolvo/x86/fpu_signal.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/traps.h"

void x86_send_sigtrap(struct saved_regs *regs, int error_code, int si_code) {
  struct task_struct *tsk = current_task;
  tsk->thread.trap_number = X86_TRAP_DB;
  tsk->thread.fault_error_code = error_code;
  force_fault_signal(SIGTRAP, si_code, frame_from_user(regs) ? (void *)regs->ip : nullptr);
}

// ---- general registers ---------------------------------------------------------------------

#define USER_REGS_SIZE ((unsigned int)sizeof(struct saved_regs))
#define USER_DEBUGREG_OFFSET 252u
#define USER_AREA_LAST 283u
#define FLAG_MASK_USER 0x50dd5ul

static bool segment_offset(unsigned int offset) {
  return offset == PT_DS || offset == PT_ES || offset == PT_FS || offset == PT_GS || offset == PT_CS ||
         offset == PT_SS;
}

unsigned long x86_ptrace_getreg(struct task_struct *task, unsigned int offset) {
  const struct saved_regs *regs = task_pt_regs(task);
  unsigned long value = *(const unsigned long *)((const char *)regs + offset);
  if (segment_offset(offset)) return value & 0xffff;
  if (offset == PT_FLAGS && test_task_thread_flag(task, TIF_FORCED_TF)) value &= ~(unsigned long)X86_EFLAGS_TF;
  return value;
}

int x86_ptrace_putreg(struct task_struct *task, unsigned int offset, unsigned long value) {
  struct saved_regs *regs = task_pt_regs(task);
  if (segment_offset(offset)) {
    if (task == current_task) {
      WARN_ONCE(1, "x86_ptrace_putreg: a task cannot change its own segment registers\n");
      return -EIO;
    }
    value &= 0xffff;
    if ((value && (value & 3) != 3) || (!value && (offset == PT_CS || offset == PT_SS))) return -EIO;
  } else if (offset == PT_FLAGS) {
    if (value & X86_EFLAGS_TF)
      clear_task_thread_flag(task, TIF_FORCED_TF);
    else if (test_task_thread_flag(task, TIF_FORCED_TF))
      value |= X86_EFLAGS_TF;
    value = (regs->flags & ~FLAG_MASK_USER) | (value & FLAG_MASK_USER);
  }
  *(unsigned long *)((char *)regs + offset) = value;
  return 0;
}

// The frame's words by name, in frame order.
static const char *const reg_names[USER_REGS_SIZE / 4] = {
    "bx", "cx", "dx", "si", "di", "bp", "ax", "ds", "es",
    "fs", "gs", "orig_ax", "ip", "cs", "flags", "sp", "ss",
};

int x86_reg_offset_by_name(const char *name) {
  for (unsigned int i = 0; i < ARRAY_SIZE(reg_names); i++)
    if (!strcmp(reg_names[i], name)) return (int)(i * 4);
  return -EINVAL;
}

const char *x86_reg_name_by_offset(unsigned int offset) {
  if (offset % 4 || offset >= USER_REGS_SIZE) return nullptr;
  return reg_names[offset / 4];
}

static int genregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int size, void *buf) {
  unsigned int n = min(size, USER_REGS_SIZE);
  u8 *out = (u8 *)buf;
  for (unsigned int pos = 0; pos < n; pos += 4) {
    unsigned long v = x86_ptrace_getreg(target, pos);
    memcpy(out + pos, &v, min(4u, n - pos));
  }
  return (int)(size - n);
}

static int genregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                       unsigned int count, const void __user *ubuf) {
  if (pos % 4 || count % 4 || pos + count > USER_REGS_SIZE) return -EIO;
  for (unsigned int i = 0; i < count; i += 4) {
    u32 v;
    if (get_user(v, (const u32 __user *)((const u8 __user *)ubuf + i))) return -EFAULT;
    int err = x86_ptrace_putreg(target, pos + i, v);
    if (err) return err;
  }
  return 0;
}

// ---- TLS descriptors -------------------------------------------------------------------------

static int tls_regset_active(struct task_struct *target, const struct user_regset *regset) {
  int n = GDT_ENTRY_TLS_ENTRIES;
  while (n > 0 && !target->thread.tls_descriptors[n - 1]) n--;
  return n;
}

static int tls_regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size,
                          void *buf) {
  unsigned int total = GDT_ENTRY_TLS_ENTRIES * sizeof(struct user_desc);
  unsigned int n = min(size, total);
  for (unsigned int i = 0; i * sizeof(struct user_desc) < n; i++) {
    struct user_desc info;
    x86_tls_desc_to_user(&info, target->thread.tls_descriptors[i], (int)(GDT_ENTRY_TLS_MIN + i));
    memcpy((u8 *)buf + i * sizeof(info), &info, min((unsigned int)sizeof(info), n - i * (unsigned int)sizeof(info)));
  }
  return (int)(size - n);
}

static int tls_regset_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                          unsigned int count, const void __user *ubuf) {
  if (pos % sizeof(struct user_desc) || count % sizeof(struct user_desc) || pos > 47 ||
      pos + count > GDT_ENTRY_TLS_ENTRIES * sizeof(struct user_desc))
    return -EINVAL;
  struct user_desc infos[GDT_ENTRY_TLS_ENTRIES];
  unsigned int n = count / sizeof(struct user_desc);
  if (_copy_from_user(infos, ubuf, count)) return -EFAULT;
  for (unsigned int i = 0; i < n; i++)
    if (!x86_tls_record_valid(&infos[i])) return -EINVAL;
  unsigned int first = pos / sizeof(struct user_desc);
  for (unsigned int i = 0; i < n; i++) target->thread.tls_descriptors[first + i] = x86_tls_desc_from_user(&infos[i]);
  if (target == current_task) x86_load_tls(target);
  return 0;
}

// ---- I/O permissions -----------------------------------------------------------------------------

static int ioperm_regset_active(struct task_struct *target, const struct user_regset *regset) {
  struct io_permission_map *map = target->thread.io_permissions;
  return map ? (int)(map->bytes_in_use / regset->size) : 0;
}

static int ioperm_regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size,
                             void *buf) {
  struct io_permission_map *map = target->thread.io_permissions;
  if (!map) return -ENXIO;
  unsigned int n = min(size, (unsigned int)sizeof(map->bitmap));
  memcpy(buf, map->bitmap, n);
  return (int)(size - n);
}

// ---- the view ----------------------------------------------------------------------------------

#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_PRXFPREG 0x46e62b7f
#define NT_386_TLS 0x200
#define NT_386_IOPERM 0x201
#define NT_X86_XSTATE 0x202

// The FPU sets: the x87 environment, the FXSAVE image and the XSAVE image
// (x86/kernel/fpu/regset.cpp).
static int fp_regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size, void *buf) {
  return (int)fpu_regset_fp_get(target, buf, size);
}
static int fp_regset_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                         unsigned int count, const void __user *ubuf) {
  return fpu_regset_fp_set(target, pos, count, nullptr, ubuf);
}
static int xfp_regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size, void *buf) {
  return (int)fpu_regset_xfp_get(target, buf, size);
}
static int xfp_regset_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                          unsigned int count, const void __user *ubuf) {
  return fpu_regset_xfp_set(target, pos, count, nullptr, ubuf);
}
static int xstate_regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size,
                             void *buf) {
  return (int)fpu_regset_xstate_get(target, buf, size);
}
static int xstate_regset_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                             unsigned int count, const void __user *ubuf) {
  return fpu_regset_xstate_set(target, pos, count, nullptr, ubuf);
}

#define REGSET_XSTATE 3
// The extended-state set's element count is the boot's XSAVE size in 8-byte units.
static struct user_regset x86_32_regsets[] = {
    {genregs_get, genregs_set, nullptr, nullptr, 17, 4, 4, 0, NT_PRSTATUS},
    {fp_regset_get, fp_regset_set, nullptr, nullptr, 27, 4, 4, 0, NT_PRFPREG},
    {xfp_regset_get, xfp_regset_set, nullptr, nullptr, 128, 4, 4, 0, NT_PRXFPREG},
    {xstate_regset_get, xstate_regset_set, nullptr, nullptr, 0, 8, 8, 0, NT_X86_XSTATE},
    {tls_regset_get, tls_regset_set, tls_regset_active, nullptr, GDT_ENTRY_TLS_ENTRIES, 16, 4, GDT_ENTRY_TLS_MIN,
     NT_386_TLS},
    {ioperm_regset_get, nullptr, ioperm_regset_active, nullptr, IO_BITMAP_LONGS, 4, 4, 0, NT_386_IOPERM},
};

static const struct user_regset_view user_x86_32_view = {"i386", x86_32_regsets, ARRAY_SIZE(x86_32_regsets)};

const struct user_regset_view *task_user_regset_view(struct task_struct *task) {
  x86_32_regsets[REGSET_XSTATE].n = fpu_format == FPU_FORMAT_XSAVE ? fpu_user_state_size / 8 : 0;
  return &user_x86_32_view;
}
EXPORT_SYMBOL(task_user_regset_view);

// ---- stepping ----------------------------------------------------------------------------------

#define MSR_IA32_DEBUGCTLMSR 0x1d9
#define DEBUGCTLMSR_BTF 0x2ull

void x86_set_block_step(struct task_struct *task, bool on) {
  unsigned long flags;
  local_irq_save(flags);
  if (on)
    set_task_thread_flag(task, TIF_BLOCKSTEP);
  else
    clear_task_thread_flag(task, TIF_BLOCKSTEP);
  if (task == current_task) {
    u64 ctl = 0;
    if (!msr_read_safe(MSR_IA32_DEBUGCTLMSR, &ctl)) {
      ctl = on ? (ctl | DEBUGCTLMSR_BTF) : (ctl & ~DEBUGCTLMSR_BTF);
      msr_write_safe(MSR_IA32_DEBUGCTLMSR, &ctl);
    }
  }
  local_irq_restore(flags);
}

// The instruction at the tracee's ip sets TF itself (POPF or IRET after prefixes).
static bool instruction_sets_tf(struct task_struct *child, unsigned long ip) {
  u8 code[15];
  int n = access_process_vm(child, ip, code, sizeof(code), 0);
  for (int i = 0; i < n; i++) {
    switch (code[i]) {
      case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65: case 0x66: case 0x67:
      case 0xf0: case 0xf2: case 0xf3: continue;
      case 0x9d: case 0xcf: return true;
      default: return false;
    }
  }
  return false;
}

static void step_enable(struct task_struct *child, bool block) {
  struct saved_regs *regs = task_pt_regs(child);
  if (test_task_thread_flag(child, TIF_SINGLESTEP)) regs->flags |= X86_EFLAGS_TF;
  set_task_thread_flag(child, TIF_SINGLESTEP);
  unsigned long old = regs->flags;
  regs->flags |= X86_EFLAGS_TF;
  bool may_block;
  if (instruction_sets_tf(child, regs->ip)) {
    clear_task_thread_flag(child, TIF_FORCED_TF);
    may_block = false;
  } else if (old & X86_EFLAGS_TF) {
    may_block = test_task_thread_flag(child, TIF_FORCED_TF);
  } else {
    set_task_thread_flag(child, TIF_FORCED_TF);
    may_block = true;
  }
  if (block && may_block)
    x86_set_block_step(child, true);
  else if (test_task_thread_flag(child, TIF_BLOCKSTEP))
    x86_set_block_step(child, false);
}

void x86_step_mode_single_on(struct task_struct *child) { step_enable(child, false); }
void x86_step_mode_block_on(struct task_struct *child) { step_enable(child, true); }

void x86_step_mode_off(struct task_struct *child) {
  if (test_task_thread_flag(child, TIF_BLOCKSTEP)) x86_set_block_step(child, false);
  clear_task_thread_flag(child, TIF_SINGLESTEP);
  if (test_task_thread_flag(child, TIF_FORCED_TF)) {
    clear_task_thread_flag(child, TIF_FORCED_TF);
    task_pt_regs(child)->flags &= ~(unsigned long)X86_EFLAGS_TF;
  }
}

void x86_ptrace_detach_hook(struct task_struct *child) { x86_step_mode_off(child); }

// ---- the architecture requests --------------------------------------------------------------------

// The tracer's debug registers are breakpoint events of the tracee: DR0-3
// hold their addresses, DR7 their lengths, types and enable bits.
static struct perf_event *tracer_bp_register(struct task_struct *child, int slot, unsigned long address,
                                             bool disabled) {
  struct perf_open_attr attr = {};
  attr.type = PERF_TYPE_BREAKPOINT;
  attr.size = sizeof(attr);
  attr.sample_interval = 1;
  attr.flags = perf_attr_pinned | (disabled ? (u64)perf_attr_start_disabled : 0);
  attr.config1 = address;
  attr.config2 = HW_BREAKPOINT_LEN_1;
  attr.bp_kind = HW_BREAKPOINT_W;
  struct perf_event *bp = register_user_hw_breakpoint(&attr, ptrace_breakpoint_triggered, nullptr, child);
  if (!IS_ERR(bp)) child->thread.tracer_breakpoints[slot] = bp;
  return bp;
}

static long x86_ptrace_set_bp_address(struct task_struct *child, int slot, unsigned long address) {
  struct perf_event *bp = child->thread.tracer_breakpoints[slot];
  if (!bp) {
    bp = tracer_bp_register(child, slot, address, true);
    return IS_ERR(bp) ? PTR_ERR(bp) : 0;
  }
  struct perf_open_attr attr = *perf_event_attr_of(bp);
  attr.config1 = address;
  return modify_user_hw_breakpoint(bp, &attr);
}

static long tracer_bp_modify(struct perf_event *bp, unsigned int len, unsigned int type, bool disabled) {
  struct perf_open_attr attr = *perf_event_attr_of(bp);
  if (!disabled) {
    u64 gen_len;
    u32 gen_type;
    int err = x86_breakpoint_generic_fields(len, type, &gen_len, &gen_type);
    if (err) return err;
    attr.config2 = gen_len;
    attr.bp_kind = gen_type;
  }
  attr.flags = (attr.flags & ~perf_attr_start_disabled) | (disabled ? (u64)perf_attr_start_disabled : 0);
  return modify_user_hw_breakpoint(bp, &attr);
}

static unsigned long tracer_dr7(struct task_struct *child) {
  unsigned long dr7 = 0;
  for (int i = 0; i < HBP_NUM; i++) {
    struct perf_event *bp = child->thread.tracer_breakpoints[i];
    if (!bp || (perf_event_attr_of(bp)->flags & perf_attr_start_disabled)) continue;
    struct x86_breakpoint_info *info = perf_bp_info(bp);
    dr7 |= x86_dr7_encode(i, info->len, info->type);
  }
  return dr7;
}

static long x86_ptrace_write_dr7(struct task_struct *child, unsigned long value) {
  value &= ~0xfc00ul;  // reserved control bits 10-15
  unsigned long old = tracer_dr7(child);
  long first_err = 0;
  bool restoring = false;
  for (;;) {
    long err = 0;
    for (int i = 0; i < HBP_NUM && !err; i++) {
      unsigned int len, type;
      bool enabled = x86_dr7_decode(value, i, &len, &type) != 0;
      struct perf_event *bp = child->thread.tracer_breakpoints[i];
      if (!bp) {
        if (!enabled) continue;
        bp = tracer_bp_register(child, i, 0, true);
        if (IS_ERR(bp)) {
          err = PTR_ERR(bp);
          break;
        }
      }
      err = tracer_bp_modify(bp, len, type, !enabled);
    }
    if (!err || restoring) {
      WARN_ON(err && restoring);
      break;
    }
    first_err = err;
    value = old;
    restoring = true;
  }
  if (!first_err) child->thread.tracer_debug_control = value;
  return first_err;
}

static long debugreg_peek(struct task_struct *child, unsigned int n, unsigned long *value) {
  *value = 0;
  if (n < HBP_NUM) {
    struct perf_event *bp = child->thread.tracer_breakpoints[n];
    if (bp) *value = (unsigned long)perf_event_attr_of(bp)->config1;
  } else if (n == 6) {
    *value = child->thread.debug_status ^ 0xffff0ff0ul;
  } else if (n == 7) {
    *value = child->thread.tracer_debug_control;
  }
  return 0;
}

static long debugreg_poke(struct task_struct *child, unsigned int n, unsigned long value) {
  if (n < HBP_NUM) return x86_ptrace_set_bp_address(child, (int)n, value);
  if (n == 6) {
    child->thread.debug_status = value ^ 0xffff0ff0ul;
    return 0;
  }
  if (n == 7) return x86_ptrace_write_dr7(child, value);
  return -EIO;
}

static long regset_block(struct task_struct *child, unsigned int setno, bool write, void __user *data) {
  const struct user_regset *regset = &x86_32_regsets[setno];
  unsigned int size = regset->n * regset->size;
  if (!write) {
    if (!regset->get) return -EOPNOTSUPP;
    return regset_read_to_user(child, &user_x86_32_view, setno, 0, size, data);
  }
  if ((u64)(unsigned long)data + size > TASK_SIZE) return -EFAULT;
  if (!regset->set) return -EOPNOTSUPP;
  return regset->set(child, regset, 0, size, data);
}

long x86_ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data) {
  void __user *udata = (void __user *)data;
  switch (request) {
    case PTRACE_PEEKUSR: {
      if ((addr & 3) || addr > USER_AREA_LAST) return -EIO;
      unsigned long value = 0;
      if (addr < USER_REGS_SIZE)
        value = x86_ptrace_getreg(child, (unsigned int)addr);
      else if (addr >= USER_DEBUGREG_OFFSET)
        debugreg_peek(child, (unsigned int)(addr - USER_DEBUGREG_OFFSET) / 4, &value);
      return __put_user_4((u32)value, udata);
    }
    case PTRACE_POKEUSR:
      if ((addr & 3) || addr > USER_AREA_LAST) return -EIO;
      if (addr < USER_REGS_SIZE) return x86_ptrace_putreg(child, (unsigned int)addr, data);
      if (addr >= USER_DEBUGREG_OFFSET)
        return debugreg_poke(child, (unsigned int)(addr - USER_DEBUGREG_OFFSET) / 4, data);
      return -EIO;
    case PTRACE_GETREGS: return regset_block(child, 0, false, udata);
    case PTRACE_SETREGS: return regset_block(child, 0, true, udata);
    case PTRACE_GETFPREGS: return regset_block(child, 1, false, udata);
    case PTRACE_SETFPREGS: return regset_block(child, 1, true, udata);
    case PTRACE_GETFPXREGS: return regset_block(child, 2, false, udata) ? -EIO : 0;
    case PTRACE_SETFPXREGS: return regset_block(child, 2, true, udata) ? -EIO : 0;
    case PTRACE_GET_THREAD_AREA:
      if ((long)addr < 0) return -EIO;
      return x86_get_thread_area(child, (int)addr, (struct user_desc *)udata);
    case PTRACE_SET_THREAD_AREA:
      if ((long)addr < 0) return -EIO;
      return x86_set_thread_area(child, (int)addr, (struct user_desc *)udata, false);
    default: return ptrace_request_generic(child, request, addr, data);
  }
}
