// Cross-calls: a function run on a set of processors.  With one processor
// they run the function here, with interrupts disabled.
#pragma once

#include "nolvo/compiler.h"

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

// An asynchronous request: `func`(`info`) when it is run.
struct call_single_data {
  void *llist_next;
  smp_call_func_t func;
  void *info;
  unsigned int flags;
};

// 0, or -ENXIO for a processor other than 0 (nothing is called).
int smp_call_function_single(int cpu, smp_call_func_t fn, void *info, int wait);
int smp_call_function_single_async(int cpu, struct call_single_data *csd);
void on_each_cpu(smp_call_func_t fn, void *info, int wait);
// Runs fn(arg) on each processor of the mask (here: when bit 0 is set);
// `wait` is for callers that need it done before the return, which it
// always is.
void on_each_cpu_mask(unsigned long mask, smp_call_func_t fn, void *arg, bool wait);
// Only where cond(cpu, info) is true.
void on_each_cpu_cond(smp_cond_func_t cond, smp_call_func_t fn, void *info, bool wait);
void on_each_cpu_cond_mask(smp_cond_func_t cond, smp_call_func_t fn, void *info, bool wait, unsigned long mask);
// Runs fn(par) with interrupts enabled and returns its result; -ENXIO for
// a processor other than 0.  `phys` pins the virtual processor meanwhile.
int smp_call_on_cpu(unsigned int cpu, int (*fn)(void *), void *par, bool phys);

// The hypervisor's pin hook, when the platform has one: pin (true) or
// unpin (false) the virtual processor to its physical one.
extern void (*hypervisor_pin_vcpu_hook)(bool pin);
