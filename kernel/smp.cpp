// Cross-calls on the one processor: the function runs here, with
// interrupts disabled unless the caller wants a sleeping context.
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/kernel.h"
#include "nolvo/smp.h"
#include "nolvo/spinlock.h"

// Cross-calls collapse to direct calls: the function has finished when the entry point returns, so
// the wait arguments change nothing. Apart from smp_call_on_cpu, which leaves interrupts alone,
// the entry points funnel into call_irqs_off.
void (*hypervisor_pin_vcpu_hook)(bool pin);

static void call_irqs_off(smp_call_func_t fn, void *info) {
  unsigned long flags;
  // Restoring saved flags, not plainly enabling, keeps interrupts off for a caller that already
  // had them off.
  local_irq_save(flags);
  fn(info);
  local_irq_restore(flags);
}

int smp_call_function_single(int cpu, smp_call_func_t fn, void *info, int wait) {
  if (cpu != 0) return -ENXIO;
  call_irqs_off(fn, info);
  return 0;
}
EXPORT_SYMBOL(smp_call_function_single);

int smp_call_function_single_async(int cpu, struct call_single_data *csd) {
  call_irqs_off(csd->func, csd->info);
  return 0;
}
EXPORT_SYMBOL(smp_call_function_single_async);

void on_each_cpu(smp_call_func_t fn, void *info, int wait) { call_irqs_off(fn, info); }
EXPORT_SYMBOL(on_each_cpu);

void on_each_cpu_mask(unsigned long mask, smp_call_func_t fn, void *arg, bool wait) {
  if (mask & 1) call_irqs_off(fn, arg);
}
EXPORT_SYMBOL(on_each_cpu_mask);

// A null cond means run unconditionally. cond itself is called before interrupts are disabled
// here.
void on_each_cpu_cond_mask(smp_cond_func_t cond, smp_call_func_t fn, void *info, bool wait, unsigned long mask) {
  if ((mask & 1) && (!cond || cond(0, info))) call_irqs_off(fn, info);
}
EXPORT_SYMBOL(on_each_cpu_cond_mask);

void on_each_cpu_cond(smp_cond_func_t cond, smp_call_func_t fn, void *info, bool wait) {
  on_each_cpu_cond_mask(cond, fn, info, wait, 1);
}
EXPORT_SYMBOL(on_each_cpu_cond);

int smp_call_on_cpu(unsigned int cpu, int (*fn)(void *), void *par, bool phys) {
  if (cpu != 0) return -ENXIO;
  // The hook is read once, so the pin and the unpin go to the same function even if the pointer
  // changes while fn runs.
  void (*pin)(bool) = phys ? hypervisor_pin_vcpu_hook : nullptr;
  if (pin) pin(true);
  int ret = fn(par);
  if (pin) pin(false);
  return ret;
}
EXPORT_SYMBOL(smp_call_on_cpu);
