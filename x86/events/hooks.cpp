// The x86 PMU's hooks for the performance-event core and the rest of the
// system: user-space counter reads (the event index, the mapping counts and
// the user page's architecture fields), the sampled instruction pointer and
// record flags, the register dump, the APIC entry set-up and the microcode
// re-check.
#include "nolvo/spinlock.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_types.h"
#include "nolvo/sched_clock.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/perf_event.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/tsc.h"
#include "pmu_internal.h"

// ---- user-space counter reads ----

int x86_pmu_user_counter_index(struct perf_event *event) {
  if (!(event->x86.x86_flags & PERF_X86_EVENT_RDPMC_ALLOWED)) return 0;
  if ((event->x86.x86_flags & PERF_X86_EVENT_TOPDOWN) && x86_is_metric_event(event)) return 0x20000001;
  return (int)event->x86.rdpmc_number + 1;
}

namespace {

// The CPUs that run the address space recompute their PCE bit (this one).
void refresh_pce_of(struct mm_struct *mm) {
  if (x86_mm_context_of(mm)->cpu_mask & 1) x86_cr4_update_pce();
}

}  // namespace

void x86_pmu_on_map(struct perf_event *event, void *mm) {
  if (!mm || !(event->x86.x86_flags & PERF_X86_EVENT_RDPMC_ALLOWED)) return;
  struct mm_struct *m = (struct mm_struct *)mm;
  if (atomic_inc_return(&x86_mm_context_of(m)->perf_rdpmc_allowed) == 1) refresh_pce_of(m);
}

void x86_pmu_on_unmap(struct perf_event *event, void *mm) {
  if (!mm || !(event->x86.x86_flags & PERF_X86_EVENT_RDPMC_ALLOWED)) return;
  struct mm_struct *m = (struct mm_struct *)mm;
  if (atomic_dec_and_test(&x86_mm_context_of(m)->perf_rdpmc_allowed)) refresh_pce_of(m);
}

// user_caps bits of the user page.
enum : u64 { CAP_USER_RDPMC = 1ull << 2, CAP_USER_TIME = 1ull << 3, CAP_USER_TIME_ZERO = 1ull << 4 };

void arch_perf_update_userpage(struct perf_event *event, struct perf_user_page *up, u64 now) {
  up->user_caps &= ~(CAP_USER_TIME | CAP_USER_TIME_ZERO);
  if (event->x86.x86_flags & PERF_X86_EVENT_RDPMC_ALLOWED) up->user_caps |= CAP_USER_RDPMC;
  else up->user_caps &= ~CAP_USER_RDPMC;
  up->counter_width = (u16)x86_pmu_desc.counter_bits;
  if (!tsc_native_clock_in_use() || !sched_clock_is_stable()) return;
  struct tsc_scale_data data;
  tsc_cyc2ns_snapshot_read(&data);
  tsc_cyc2ns_snapshot_done();
  // The perf clock is the raw scheduler clock: no offset of its own.
  u64 offset = data.offset;
  up->user_caps |= CAP_USER_TIME;
  up->tc_mult = data.mult;
  up->tc_shift = (u16)data.shift;
  up->tc_offset = offset - now;
  if (!(event->attr.flags & perf_attr_use_clock_id)) {
    up->user_caps |= CAP_USER_TIME_ZERO;
    up->tc_zero = offset;
  }
}

// ---- samples ----

namespace {

// Flags of the saved registers: the exact-IP mark PEBS sets.
constexpr unsigned long PERF_EFLAGS_EXACT = 1ul << 3;

enum : u16 { MISC_KERNEL = 1, MISC_USER = 2, MISC_GUEST_KERNEL = 4, MISC_GUEST_USER = 5, MISC_EXACT_IP = 0x4000 };

u32 code_segment_base(struct saved_regs *regs) {
  unsigned long cs = regs->cs & 0xFFFF;
  if ((cs & 3) != 3 || cs == __USER_CS) return 0;
  // Local-descriptor-table selectors and selectors past the table add nothing.
  if ((cs & 4) || cs > 255 || (cs >> 3) >= GDT_ENTRIES) return 0;
  u64 d = gdt_page[cs >> 3];
  return (u32)(((d >> 16) & 0xFFFFFF) | ((d >> 32) & 0xFF000000));
}

struct perf_guest_info_callbacks *in_guest(void) {
  struct perf_guest_info_callbacks *cbs = perf_guest_callbacks();
  return (cbs && cbs->is_in_guest && cbs->is_in_guest()) ? cbs : nullptr;
}

}  // namespace

unsigned long perf_instruction_pointer(struct saved_regs *regs) {
  struct perf_guest_info_callbacks *guest = in_guest();
  if (guest) return guest->get_guest_ip ? guest->get_guest_ip() : 0;
  return regs->ip + code_segment_base(regs);
}

u16 perf_misc_flags(struct saved_regs *regs) {
  struct perf_guest_info_callbacks *guest = in_guest();
  if (guest) return (guest->is_user_mode && guest->is_user_mode()) ? MISC_GUEST_USER : MISC_GUEST_KERNEL;
  u16 misc = ((regs->cs & 3) == 3) ? MISC_USER : MISC_KERNEL;
  if (regs->flags & PERF_EFLAGS_EXACT) misc |= MISC_EXACT_IP;
  return misc;
}

// ---- the register dump ----

void x86_pmu_print_debug_registers(void) {
  if (!x86_pmu_desc.generic_counters) return;
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  int cpu = 0;
  unsigned long flags = arch_local_irq_save();
  if (x86_pmu_desc.version >= 2) {
    printk(KERN_INFO "CPU#%d: ctrl:       %016llx\n", cpu, x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_CTRL));
    printk(KERN_INFO "CPU#%d: status:     %016llx\n", cpu, x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_STATUS));
    printk(KERN_INFO "CPU#%d: overflow:   %016llx\n", cpu, x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_OVF_CTRL));
    printk(KERN_INFO "CPU#%d: fixed:      %016llx\n", cpu, x86_pmu_rdmsr(MSR_ARCH_PERFMON_FIXED_CTR_CTRL));
    if (x86_pmu_desc.pebs_table)
      printk(KERN_INFO "CPU#%d: pebs:       %016llx\n", cpu, x86_pmu_rdmsr(MSR_PEBS_ENABLE));
    if (x86_pmu_desc.lbr_nr)
      printk(KERN_INFO "CPU#%d: debugctl:   %016llx\n", cpu, x86_pmu_rdmsr(MSR_IA32_DEBUGCTL));
  }
  printk(KERN_INFO "CPU#%d: active:     %016llx\n", cpu, cpuc->counting_mask);
  for (int idx = 0; idx < x86_pmu_desc.generic_counters; idx++) {
    u64 ctrl = x86_pmu_rdmsr(x86_pmu_config_addr(idx));
    u64 count = x86_pmu_rdmsr(x86_pmu_event_addr(idx));
    printk(KERN_INFO "CPU#%d:   gen-PMC%d ctrl:  %016llx\n", cpu, idx, ctrl);
    printk(KERN_INFO "CPU#%d:   gen-PMC%d count: %016llx\n", cpu, idx, count);
    printk(KERN_INFO "CPU#%d:   gen-PMC%d left:  %016llx\n", cpu, idx, cpuc->last_programmed[idx]);
  }
  for (int idx = 0; idx < x86_pmu_desc.fixed_counters; idx++) {
    u64 count = x86_pmu_rdmsr(MSR_ARCH_PERFMON_FIXED_CTR0 + (u32)idx);
    printk(KERN_INFO "CPU#%d: fixed-PMC%d count: %016llx\n", cpu, idx, count);
  }
  arch_local_irq_restore(flags);
}

// ---- set-up hooks ----

void x86_pmu_apic_vector_setup(void) {
  if (x86_pmu_desc.has_apic && x86_pmu_desc.on_interrupt) x86_pmu_lvtpc_write(APIC_LVTPC_DM_NMI);
}

void x86_pmu_recheck_microcode(void) {
  if (x86_pmu_desc.microcode_check) x86_pmu_desc.microcode_check();
}
