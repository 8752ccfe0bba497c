// The init-call runner: the early table, then levels 0 to 7, each after a
// pass over the command line that sets the parameters declared for it.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/startup.h"
#include "nolvo/x86/processor.h"
#include "boot_services.h"

bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

const initcall_entry_t *const initcall_level_bounds[INITCALL_LEVELS + 1] __initconst = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

const char *const initcall_level_names[INITCALL_LEVELS] __initconst = {
    "pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

// Runs one init function and restores what it left unbalanced.  Also used
// by the module loader for a module's init function, so it stays outside
// the start-up region.
int run_one_init_call(initcall_t fn) {
  const u32 count = preempt_count_nesting();
  s64 calltime = 0;

  if (initcall_debug) {
    printk(KERN_DEBUG "calling  %pS @ %i\n", (void *)fn, current_task ? current_task->pid : 0);
    calltime = ktime_get();
  }

  int ret = fn();

  if (initcall_debug) {
    s64 duration = ktime_get() - calltime;
    printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", (void *)fn, ret,
           (long long)(duration >> 10));
  }

  char msg[64];
  msg[0] = 0;
  if (preempt_count_nesting() != count) {
    strlcat(msg, "preemption imbalance ", sizeof(msg));
    preempt_count_nesting_restore(count);
  }
  if (!(native_save_fl() & 0x200)) {
    strlcat(msg, "disabled interrupts ", sizeof(msg));
    local_irq_enable();
  }
  WARN(msg[0], "initcall %pS returned with %s\n", (void *)fn, msg);
  return ret;
}

void __init do_early_initcalls(void) {
  for (const initcall_entry_t *e = __initcall_start; e < __initcall0_start; e++)
    run_one_init_call(initcall_from_entry(e));
}

void __init do_initcalls(void) {
  size_t len = strlen(saved_cmdline) + 1;
  char *command_line = (char *)kzalloc(len, GFP_KERNEL);
  if (!command_line) panic("%s: Failed to allocate %zu bytes\n", "do_initcalls", len);

  for (int level = 0; level < INITCALL_LEVELS; level++) {
    // The pass cuts the text up, so every level parses a fresh copy.
    memcpy(command_line, saved_cmdline, len);
    parse_level_args(initcall_level_names[level], command_line, level);
    for (const initcall_entry_t *e = initcall_level_bounds[level]; e < initcall_level_bounds[level + 1];
         e++)
      run_one_init_call(initcall_from_entry(e));
  }

  kfree(command_line);
}
