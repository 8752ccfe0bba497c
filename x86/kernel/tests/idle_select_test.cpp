// The idle routine chosen for each kind of processor and "idle=" override.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/idle.h"
#include "nolvo/x86/processor.h"

namespace {

// Checks the idle-routine selection against made-up processor records and overrides. Each table
// row becomes a zeroed cpu_data whose feature and bug bits set_cap turns on, while the override
// goes in through the global boot_option_idle_override and the result comes back in
// x86_idle_routine. Both globals belong to the running kernel, so they are saved first and put
// back before interrupts return.
void set_cap(struct cpu_data *c, unsigned int f) { c->capability[f / 32] |= 1u << (f % 32); }

void t_routine_choice(struct ktest *t) {
  static const struct {
    u8 vendor;
    bool monitor, monitor_bug, e400;
    int override;
    void (*routine)(void);
  } rows[] = {
      {X86_VENDOR_INTEL, true, false, false, IDLE_NO_OVERRIDE, x86_mwait_idle},
      {X86_VENDOR_INTEL, true, false, false, IDLE_NOMWAIT, x86_default_idle},
      {X86_VENDOR_INTEL, true, true, false, IDLE_NO_OVERRIDE, x86_default_idle},  // unreliable MONITOR
      {X86_VENDOR_INTEL, false, false, false, IDLE_NO_OVERRIDE, x86_default_idle},
      {X86_VENDOR_AMD, true, false, false, IDLE_NO_OVERRIDE, x86_default_idle},   // MWAIT only on Intel
      {X86_VENDOR_AMD, true, false, true, IDLE_NO_OVERRIDE, x86_amd_e400_idle},
      {X86_VENDOR_AMD, false, false, true, IDLE_NOMWAIT, x86_amd_e400_idle},
      {X86_VENDOR_INTEL, true, false, false, IDLE_POLL, nullptr},                 // polling: none chosen
  };
  void (*saved)(void) = x86_idle_routine;
  int saved_override = boot_option_idle_override;
  // No idle pass may run while the routine is taken away.
  unsigned long flags = arch_local_irq_save();
  for (const auto &r : rows) {
    struct cpu_data c = {};
    c.vendor = r.vendor;
    if (r.monitor) set_cap(&c, X86_FEATURE_MONITOR);
    if (r.monitor_bug) set_cap(&c, X86_BUG_MONITOR);
    if (r.e400) set_cap(&c, X86_BUG_AMD_E400);
    boot_option_idle_override = r.override;
    // Selection keeps a routine that is already set, so without this the second row would still
    // find x86_mwait_idle from the first instead of x86_default_idle.
    x86_idle_routine = nullptr;
    x86_select_idle_routine(&c);
    // An early return from this loop would leave interrupts off and both globals altered.
    KT_EXPECT_TRUE(t, x86_idle_routine == r.routine);
    // The first choice stays.
    x86_select_idle_routine(&c);
    // In the polling row the pointer is still null here, so the repeated call must again choose
    // nothing.
    KT_EXPECT_TRUE(t, x86_idle_routine == r.routine);
  }
  // The last row leaves the pointer null, so this must come before interrupts are restored.
  x86_idle_routine = saved;
  boot_option_idle_override = saved_override;
  arch_local_irq_restore(flags);
}

// Modules read the "idle=" override.
void t_exports(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(boot_option_idle_override),
  };
  ktest_expect_exported(t, exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_routine_choice),
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(idle_select, cases);
