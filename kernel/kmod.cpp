// Module requests: running the user-space module loader for a module name,
// at most MAX_MODPROBES at once.
#include "nolvo/kmod.h"

#include "nolvo/async.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/umh.h"
#include "nolvo/wait.h"

// Turns a formatted module name into one run of the user-space loader, or hands it to
// request_module_hook when that is set. __request_module builds the name, takes a slot from the
// shared counter module_request_slots, runs the helper and gives the slot back. Callers that find
// no slot sleep on module_request_waitq until a finishing request wakes them.
int (*request_module_hook)(const char *name);

char modprobe_program[MODPROBE_PATH_LEN] = "/sbin/modprobe";
atomic_t module_request_slots = ATOMIC_INIT(MAX_MODPROBES);
static DECLARE_WAIT_QUEUE_HEAD(module_request_waitq);

#define MODULE_NAME_LEN 60

static char *module_request_envp[] = {(char *)"HOME=/", (char *)"TERM=nolvo",
                                      (char *)"PATH=/sbin:/usr/sbin:/bin:/usr/bin", nullptr};

// Frees only the name copy and the array, since the other argv entries are static strings.
static void module_request_cleanup(struct helper_request *req) {
  kfree(req->argv[3]);
  kfree(req->argv);
}

static int modprobe_run(const char *name, bool wait) {
  char **argv = (char **)kmalloc(5 * sizeof(char *), GFP_KERNEL);
  if (!argv) return -ENOMEM;
  char *copy = kstrdup(name, GFP_KERNEL);
  if (!copy) {
    kfree(argv);
    return -ENOMEM;
  }
  argv[0] = modprobe_program;
  argv[1] = (char *)"-q";
  // The "--" ends option parsing, so a name starting with a dash is still taken as a name.
  argv[2] = (char *)"--";
  argv[3] = copy;
  argv[4] = nullptr;
  struct helper_request *req = call_usermodehelper_setup(modprobe_program, argv, module_request_envp, GFP_KERNEL,
                                                         nullptr, module_request_cleanup, nullptr);
  // With no request there is nothing to run the cleanup callback, so both allocations are freed
  // here.
  if (!req) {
    kfree(copy);
    kfree(argv);
    return -ENOMEM;
  }
  return call_usermodehelper_exec(req, (wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC) | UMH_KILLABLE);
}

// Takes a free slot, waiting killably up to 500 ticks: 0, -ETIME or -ERESTARTSYS.
static int module_request_slot_take(const char *name) {
  static DEFINE_RATELIMIT_RECORD(throttle_rs, 5 * HZ, 10);
  static DEFINE_RATELIMIT_RECORD(busy_rs, 5 * HZ, 10);
  // The counter never drops below zero: 1 becomes 0 and succeeds, while 0 yields -1 and stays
  // unchanged.
  if (atomic_dec_if_positive(&module_request_slots) >= 0) return 0;
  if (__ratelimit(&throttle_rs))
    pr_warn("request_module: kmod_concurrent_max (%u) close to 0 (max_modprobes: %u), for module %s, "
            "throttling...\n", (unsigned int)atomic_read(&module_request_slots), MAX_MODPROBES, name);
  long left = 5 * HZ;
  for (;;) {
    if (atomic_dec_if_positive(&module_request_slots) >= 0) return 0;
    if (task_fatal_signal_pending(current_task)) {
      if (__ratelimit(&busy_rs)) pr_warn("request_module: sigkill sent for modprobe %s, giving up\n", name);
      return -ERESTARTSYS;
    }
    // Checked after the take above, so a slot freed just as the time ran out is still used.
    if (!left) break;
    struct wait_entry we;
    init_wait_entry(&we, 0);
    prepare_to_wait_event(&module_request_waitq, &we, TASK_KILLABLE);
    // The slots are read again after queueing; a slot released just before that would otherwise be
    // slept through. The remaining ticks carry over, so repeated wakeups do not extend the total
    // wait.
    if (atomic_read(&module_request_slots) <= 0) left = schedule_timeout(left);
    finish_wait(&module_request_waitq, &we);
  }
  if (__ratelimit(&busy_rs))
    pr_warn("request_module: modprobe %s cannot be processed, kmod busy with %d threads for more than %d seconds "
            "now\n", name, MAX_MODPROBES, 5);
  return -ETIME;
}

int __request_module(bool wait, const char *fmt, ...) {
  WARN_ON_ONCE(wait && current_is_async());
  if (!modprobe_program[0]) return -ENOENT;

  char name[MODULE_NAME_LEN];
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(name, sizeof(name), fmt, ap);
  va_end(ap);
  // vsnprintf returns the untruncated length: 59 characters fit with the terminator, 60 are
  // refused.
  if (len >= MODULE_NAME_LEN) return -ENAMETOOLONG;
  if (request_module_hook) return request_module_hook(name);

  int ret = module_request_slot_take(name);
  if (ret) return ret;
  ret = modprobe_run(name, wait);
  // The slot goes back even when the run failed, and before the wakeup, so that a woken waiter
  // finds it.
  atomic_inc(&module_request_slots);
  wake_up(&module_request_waitq);
  return ret;
}

struct sysctl_table kmod_sysctls[] = {
    {.name = "modprobe", .data = modprobe_program, .maxlen = MODPROBE_PATH_LEN, .mode = 0644,
     .handler = proc_dostring},
    {},
};

