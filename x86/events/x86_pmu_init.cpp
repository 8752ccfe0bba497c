// The x86 PMU's boot set-up: the driver chosen by vendor and model, the
// check that the counters really work, the summary on the kernel log, the
// CPU hot-plug states and the registration of the "cpu" pmu.
#include "amd/amd_core.h"
#include "intel/intel_core.h"
#include "zhaoxin/zhaoxin_core.h"

#include "pmu_internal.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/nmi.h"
#include "nolvo/x86/processor.h"

// The hot-plug states of the x86 PMU.
#define CPUHP_PERF_X86_PREPARE 33
// A CPU coming up passes the hot-plug states in ascending number, so 33 comes before 95 and 95
// before 164; going down reverses this.
#define CPUHP_AP_PERF_X86_STARTING 95
#define CPUHP_AP_PERF_X86_ONLINE 164

namespace {

// ---- the hardware check ----------------------------------------------------------

// Whether the counters can be programmed; prints the firmware and broken
// hardware lines.
bool check_hw_exists(void) {
  // val_new starts as all ones to mean "nothing read back yet"; the write test uses that to choose
  // which value to report.
  u64 val = 0, val_new = ~0ull;
  u32 reg = 0, reg_fail = ~0u;
  u64 val_fail = ~0ull;
  bool bios_fail = false;
  int probe = -1;

  for (int i = 0; i < x86_pmu_desc.generic_counters; i++) {
    // reg is kept outside the loop so that the failure message can name the last register touched.
    // Without an msr_offset hook the registers are consecutive.
    reg = x86_pmu_desc.select_msr_base + (x86_pmu_desc.msr_offset ? x86_pmu_desc.msr_offset(i, true) : i);
    if (x86_pmu_rdmsr_safe(reg, &val)) goto msr_fail;
    if (val & ARCH_PERFMON_EVENTSEL_ENABLE) {
      bios_fail = true;
      reg_fail = reg;
      val_fail = val;
    } else {
      // Only a counter whose enable bit is clear may be probed, as a running one could move
      // between write and read-back. The last idle one wins: with four counters and 0 and 2
      // enabled, probe ends as 3.
      probe = i;
    }
  }
  if (x86_pmu_desc.fixed_counters) {
    reg = MSR_ARCH_PERFMON_FIXED_CTR_CTRL;
    if (x86_pmu_rdmsr_safe(reg, &val)) goto msr_fail;
    for (int i = 0; i < x86_pmu_desc.fixed_counters; i++) {
      // Each fixed counter has a four-bit field whose low two bits enable it; for counter 1 the
      // mask is 0x30.
      if (val & (0x3ull << (4 * i))) {
        bios_fail = true;
        reg_fail = reg;
        val_fail = val;
      }
    }
  }
  // With no idle generic counter there is nothing to test, so the PMU is given up.
  if (probe < 0) {
    val = 0;
    goto msr_fail;
  }
  reg = x86_pmu_desc.counter_msr_base + (x86_pmu_desc.msr_offset ? x86_pmu_desc.msr_offset(probe, false) : probe);
  if (x86_pmu_rdmsr_safe(reg, &val)) goto msr_fail;
  // Flipping the low 16 bits guarantees a value different from the one read, 0x1234 becoming
  // 0xedcb, so a register that silently drops writes is caught even though neither access faults.
  val ^= 0xffffull;
  if (x86_pmu_wrmsr_safe(reg, val) || x86_pmu_rdmsr_safe(reg, &val_new) || val != val_new) {
    if (val_new != ~0ull) val = val_new;
    goto msr_fail;
  }
  // Counters already in use only cause a warning; the PMU is still used, since an idle counter
  // passed the test.
  if (bios_fail) {
    pr_cont("Broken BIOS detected, complain to your hardware vendor.\n");
    pr_err("[Firmware Bug]: the BIOS has corrupted hw-PMU resources (MSR %x is %Lx)\n", reg_fail, val_fail);
  }
  return true;

msr_fail:
  if (x86_pmu_under_hypervisor()) {
    pr_cont("PMU not available due to virtualization, using software events only.\n");
  } else {
    pr_cont("Broken PMU hardware detected, using software events only.\n");
    pr_err("Failed to access perfctr msr (MSR %x is %Lx)\n", reg, val);
  }
  return false;
}

struct nmi_action pmi_action = {nullptr, perf_event_nmi_handler, 0, 0, "PMI"};

}  // namespace

bool x86_pmu_under_hypervisor(void) {
  u32 r[4];
  x86_pmu_cpuid(1, 0, r);
  // Bit 31 of ECX in CPUID leaf 1 is the hypervisor-present bit.
  return r[2] & (1u << 31);
}

// Steps up to the driver line and the fix-ups: the selection by vendor and
// model and the hardware check; 0, or -ENODEV when no driver is used.
int x86_pmu_select_and_check(void) {
  // The line is left open here; a later pr_cont finishes it with the driver name or the reason for
  // failure.
  pr_info("Performance Events: ");
  int err;
  switch (boot_cpu_data.x86_vendor) {
    case X86_VENDOR_INTEL:
      err = intel_pmu_init();
      break;
    case X86_VENDOR_AMD:
    case X86_VENDOR_HYGON:
      err = amd_pmu_init();
      break;
    case X86_VENDOR_CENTAUR:
    case X86_VENDOR_ZHAOXIN:
      err = zhaoxin_pmu_init();
      break;
    default:
      err = -ENODEV;
  }
  if (err) {
    pr_cont("no PMU driver, software events only.\n");
    return -ENODEV;
  }

  if (!boot_cpu_has(X86_FEATURE_APIC)) {
    x86_pmu_desc.has_apic = 0;
    pr_info("no APIC, boot with the \"lapic\" boot parameter to force-enable it.\n");
    pr_info("no hardware sampling interrupt available.\n");
    // Must be set before perf_pmu_register, so that the pmu is registered as one without an
    // overflow interrupt. Plain counting remains possible.
    x86_cpu_pmu.capabilities |= PERF_PMU_CAP_NO_INTERRUPT;
  }

  if (!check_hw_exists()) return -ENODEV;

  pr_cont("%s PMU driver.\n", x86_pmu_desc.name);
  x86_pmu_desc.rdpmc_mode = 1;
  // Fix-ups run before the default mask and the log summary, so both reflect what they change in
  // the descriptor.
  for (struct x86_pmu_fixup *q = x86_pmu_desc.boot_fixups; q; q = q->next) q->routine();

  // Zero means the driver set no mask. The default covers generic counters only: four give 0xf.
  if (!x86_pmu_desc.global_ctrl) x86_pmu_desc.global_ctrl = (1ull << x86_pmu_desc.generic_counters) - 1;
  return 0;
}

// The vendor-neutral sequence; 0 in every case.
int init_hw_perf_events(void) {
  if (x86_pmu_select_and_check()) return 0;

  x86_pmu_apic_vector_setup();
  // The handler is in place before the pmu is registered, so no event can be opened without it.
  __register_nmi_handler(NMI_LOCAL, &pmi_action);

  x86_unconstrained = counter_constraint_make(0, 0, (1ull << x86_pmu_desc.generic_counters) - 1);

  x86_pmu_attr_groups_setup();  // "format", "events" and the update groups

  pr_info("... version:                %d\n", x86_pmu_desc.version);
  pr_info("... bit width:              %d\n", x86_pmu_desc.counter_bits);
  pr_info("... generic registers:      %d\n", x86_pmu_desc.generic_counters);
  pr_info("... value mask:             %016Lx\n", x86_pmu_desc.counter_mask);
  pr_info("... max period:             %016Lx\n", x86_pmu_desc.period_max);
  pr_info("... fixed-purpose events:   %d\n", x86_pmu_desc.fixed_counters);
  pr_info("... event mask:             %016Lx\n", x86_pmu_desc.global_ctrl);

  x86_pmu_bind_hooks();  // an empty read_count becomes the generic update

  // The first true also runs the callback for CPUs already up, which have passed this state.
  int ret = __cpuhp_setup_state(CPUHP_PERF_X86_PREPARE, "perf/x86:prepare", true, x86_pmu_prepare_cpu,
                                x86_pmu_dead_cpu, false);
  if (ret) goto out;
  ret = __cpuhp_setup_state(CPUHP_AP_PERF_X86_STARTING, "perf/x86:starting", true, x86_pmu_starting_cpu,
                            x86_pmu_dying_cpu, false);
  if (ret) goto out1;
  ret = __cpuhp_setup_state(CPUHP_AP_PERF_X86_ONLINE, "perf/x86:online", true, x86_pmu_online_cpu, nullptr, false);
  if (ret) goto out2;
  // Registration comes last because it opens the pmu to users, who need the hooks and per-CPU
  // set-up done.
  ret = perf_pmu_register(&x86_cpu_pmu, "cpu", PERF_TYPE_RAW);
  if (ret) goto out3;
  return 0;

// The labels fall through and undo the states in reverse: a failed online set-up enters at out2
// and removes starting, then prepare.
out3:
  __cpuhp_remove_state(CPUHP_AP_PERF_X86_ONLINE, false);
out2:
  __cpuhp_remove_state(CPUHP_AP_PERF_X86_STARTING, true);
out1:
  __cpuhp_remove_state(CPUHP_PERF_X86_PREPARE, true);
out:
  return 0;
}
early_initcall(init_hw_perf_events);
