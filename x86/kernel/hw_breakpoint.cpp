// Hardware breakpoints, the x86 back-end: checking and encoding requests,
// the four debug-register slots of this CPU with their saved addresses and
// DR7 copy, the debug-trap listener, and the tracer breakpoints of threads.
#include "nolvo/hw_breakpoint.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/kernel.h"
#include "nolvo/notifier.h"
#include "nolvo/sched.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/tss.h"
#include "cpu/cpu.h"

unsigned long cpu_dr7;
EXPORT_SYMBOL(cpu_dr7);

namespace {

struct perf_event *debugreg_slots[HBP_NUM];
unsigned long debugreg_saved_addr[HBP_NUM];

constexpr unsigned long DR_GLOBAL_EXACT = 0x200;
constexpr unsigned long DR_TRAP_BITS = 0xf;
constexpr unsigned long DR_STEP = 0x4000;
constexpr unsigned long DR6_RESERVED = 0xffff0ff0;
constexpr unsigned long KERNEL_START = 0xc0000000;

void set_debugreg(int n, unsigned long value) {
  switch (n) {
    case 0: __asm__ __volatile__("movl %0, %%db0" ::"r"(value)); break;
    case 1: __asm__ __volatile__("movl %0, %%db1" ::"r"(value)); break;
    case 2: __asm__ __volatile__("movl %0, %%db2" ::"r"(value)); break;
    case 3: __asm__ __volatile__("movl %0, %%db3" ::"r"(value)); break;
    case 6: __asm__ __volatile__("movl %0, %%db6" ::"r"(value)); break;
    case 7: __asm__ __volatile__("movl %0, %%db7" ::"r"(value)); break;
    default: break;
  }
}

// Bytes of a length code (encoded length - 0x40), 0 for an invalid code.
unsigned int length_bytes(unsigned int len) {
  switch (len) {
    case X86_BREAKPOINT_LEN_1: return 1;
    case X86_BREAKPOINT_LEN_2: return 2;
    case X86_BREAKPOINT_LEN_4: return 4;
    default: return 0;
  }
}

bool overlaps(unsigned long start, unsigned long end, unsigned long base, unsigned long size) {
  return start <= base + size - 1 && end >= base;
}

// The memory entry and exception code touch: a breakpoint there would trap
// where a trap cannot be taken.
bool range_in_entry_data(unsigned long start, unsigned long end) {
  if (overlaps(start, end, cpu_entry_area_base(), CPU_ENTRY_AREA_TOTAL_SIZE)) return true;
  if (overlaps(start, end, (unsigned long)gdt_page, 256)) return true;
  if (overlaps(start, end, (unsigned long)&cpu_tss_rw, 20480)) return true;
  if (overlaps(start, end, (unsigned long)&cpu_tlbstate, 116)) return true;
  return overlaps(start, end, (unsigned long)&cpu_dr7, sizeof(cpu_dr7));
}

}  // namespace

unsigned long x86_dr7_encode(int slot, unsigned int len, unsigned int type) {
  unsigned long bits = (unsigned long)((len | type) & 0xf) << (16 + 4 * slot);
  return bits | (2ul << (2 * slot)) | DR_GLOBAL_EXACT;
}

unsigned int x86_dr7_decode(unsigned long dr7, int slot, unsigned int *len, unsigned int *type) {
  unsigned int bits = (unsigned int)(dr7 >> (16 + 4 * slot)) & 0xf;
  *len = (bits & 0xc) | 0x40;
  *type = (bits & 3) | 0x80;
  return (unsigned int)(dr7 >> (2 * slot)) & 3;
}

struct perf_event *x86_debugreg_slot_event(int slot) { return debugreg_slots[slot]; }

int x86_debugreg_slot_claim(struct perf_event *event) {
  struct x86_breakpoint_info *info = perf_bp_info(event);
  int n = 0;
  while (n < HBP_NUM && debugreg_slots[n]) n++;
  if (n == HBP_NUM) {
    WARN_ONCE(1, "Can't find any breakpoint slot");
    return -EBUSY;
  }
  debugreg_slots[n] = event;
  set_debugreg(n, info->address);
  debugreg_saved_addr[n] = info->address;
  cpu_dr7 |= x86_dr7_encode(n, info->len, info->type);
  set_debugreg(7, cpu_dr7);
  if (info->mask) amd_set_dr_addr_mask(info->mask, (unsigned int)n);
  return 0;
}

void x86_debugreg_slot_release(struct perf_event *event) {
  struct x86_breakpoint_info *info = perf_bp_info(event);
  int n = 0;
  while (n < HBP_NUM && debugreg_slots[n] != event) n++;
  if (n == HBP_NUM) {
    WARN_ONCE(1, "Can't find any breakpoint slot");
    return;
  }
  debugreg_slots[n] = nullptr;
  unsigned long dr7 = cpu_dr7 & ~x86_dr7_encode(n, info->len, info->type);
  set_debugreg(7, dr7);
  if (info->mask) amd_set_dr_addr_mask(0, (unsigned int)n);
  cpu_dr7 = dr7;
}

bool x86_breakpoint_range_is_kernel(const struct x86_breakpoint_info *info) {
  unsigned int bytes = info->mask ? info->mask + 1 : length_bytes(info->len);
  if (!bytes) bytes = 1;
  u64 end = (u64)info->address + bytes - 1;
  return info->address >= KERNEL_START || end >= KERNEL_START;
}

int x86_breakpoint_attr_to_arch(struct perf_event *, const struct perf_open_attr *attr,
                                struct x86_breakpoint_info *info) {
  u64 addr = attr->config1, len = attr->config2;
  if (!len) return -EINVAL;
  u64 end = addr + len - 1;
  if (end < addr || end > 0xffffffffull) return -EINVAL;
  if (range_in_entry_data((unsigned long)addr, (unsigned long)end)) return -EINVAL;
  info->address = (u32)addr;
  info->mask = 0;
  switch (attr->bp_kind) {
    case HW_BREAKPOINT_RW: info->type = X86_BREAKPOINT_RW; break;
    case HW_BREAKPOINT_W: info->type = X86_BREAKPOINT_WRITE; break;
    case HW_BREAKPOINT_X:
      if (addr >= KERNEL_START || len != sizeof(long)) return -EINVAL;
      info->type = X86_BREAKPOINT_EXECUTE;
      info->len = X86_BREAKPOINT_LEN_X;
      return 0;
    default: return -EINVAL;
  }
  switch (len) {
    case 1: info->len = X86_BREAKPOINT_LEN_1; return 0;
    case 2: info->len = X86_BREAKPOINT_LEN_2; break;
    case 4: info->len = X86_BREAKPOINT_LEN_4; break;
    default:
      if (!boot_cpu_has(X86_FEATURE_BPEXT)) return -EOPNOTSUPP;
      if (len & (len - 1)) return -EINVAL;
      if (addr & (len - 1)) return -EINVAL;
      info->mask = (u32)(len - 1);
      info->len = X86_BREAKPOINT_LEN_1;
      return 0;
  }
  if (addr & (len - 1)) return -EINVAL;
  return 0;
}

int x86_breakpoint_generic_fields(unsigned int len, unsigned int type, u64 *gen_len, u32 *gen_type) {
  switch (type) {
    case X86_BREAKPOINT_EXECUTE:
      if (len != X86_BREAKPOINT_LEN_X) return -EINVAL;
      *gen_type = HW_BREAKPOINT_X;
      *gen_len = sizeof(long);
      return 0;
    case X86_BREAKPOINT_WRITE: *gen_type = HW_BREAKPOINT_W; break;
    case X86_BREAKPOINT_RW: *gen_type = HW_BREAKPOINT_RW; break;
    default: return -EINVAL;
  }
  unsigned int bytes = length_bytes(len);
  if (!bytes) return -EINVAL;
  *gen_len = bytes;
  return 0;
}

void x86_breakpoint_pmu_read(struct perf_event *) {}

void hw_breakpoint_restore(void) {
  for (int n = 0; n < HBP_NUM; n++) set_debugreg(n, debugreg_saved_addr[n]);
  set_debugreg(6, DR6_RESERVED);
  set_debugreg(7, cpu_dr7);
}

namespace {

int breakpoint_debug_notify(struct notifier_block *, unsigned long code, void *data) {
  if (code != DIE_DEBUG) return NOTIFY_DONE;
  struct die_args *args = (struct die_args *)data;
  unsigned long *dr6_p = (unsigned long *)args->err;
  unsigned long dr6 = *dr6_p;
  if (!(dr6 & DR_TRAP_BITS)) return NOTIFY_DONE;
  for (int n = 0; n < HBP_NUM; n++) {
    if (!(dr6 & (1ul << n))) continue;
    struct perf_event *bp = debugreg_slots[n];
    if (!bp) continue;
    bool execute = perf_bp_info(bp)->type == X86_BREAKPOINT_EXECUTE;
    // A single step and an instruction breakpoint at once: the step reports it.
    if (execute && (dr6 & DR_STEP)) continue;
    *dr6_p &= ~(1ul << n);
    perf_bp_trigger(bp, args->regs);
    // Resume without trapping on the same instruction again.
    if (execute) args->regs->flags |= X86_EFLAGS_RF;
  }
  if ((current_task->thread.debug_status & DR_TRAP_BITS) || (dr6 & ~DR_TRAP_BITS)) return NOTIFY_DONE;
  return NOTIFY_STOP;
}

}  // namespace

struct notifier_block x86_breakpoint_exceptions_nb = {
    .notifier_call = breakpoint_debug_notify,
    .next = nullptr,
    .priority = 0x7fffffff,
};

void ptrace_breakpoint_triggered(struct perf_event *event, void *, struct saved_regs *) {
  struct x86_thread_state *thread = &current_task->thread;
  int i = 0;
  while (i < HBP_NUM && thread->tracer_breakpoints[i] != event) i++;
  thread->debug_status |= 1ul << i;
}

void x86_thread_breakpoints_drop(struct task_struct *task) {
  struct x86_thread_state *thread = &task->thread;
  for (auto &bp : thread->tracer_breakpoints) {
    if (bp) unregister_hw_breakpoint(bp);
    bp = nullptr;
  }
  thread->debug_status = 0;
  thread->tracer_debug_control = 0;
}
