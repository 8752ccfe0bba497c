// User-mode helpers: programs the kernel starts itself, from a worker, with
// full privileges minus the helper capability masks.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/capability.h"
#include "nolvo/completion.h"
#include "nolvo/gfp.h"
#include "nolvo/workqueue.h"

struct cred;
struct sysctl_table;

// Wait modes of call_usermodehelper_exec; UMH_KILLABLE may be or-ed in.
enum : int {
  UMH_NO_WAIT = 0,    // return once queued
  UMH_WAIT_EXEC = 1,  // until the program has been executed
  UMH_WAIT_PROC = 2,  // until it has exited (result: its raw wait status)
  UMH_KILLABLE = 4,
};

// Depths of helper_disable_depth.
enum : int { UMH_ENABLED = 0, UMH_FREEZING = 1, UMH_DISABLED = 2 };

struct helper_request {
  struct work_item work;
  struct completion *complete;  // null when nobody waits (any more)
  const char *path;
  char **argv;
  char **envp;
  int wait;
  int retval;
  int (*init)(struct helper_request *req, struct cred *new_cred);
  void (*cleanup)(struct helper_request *req);
  void *data;
};

struct helper_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp,
                                                 int (*init)(struct helper_request *, struct cred *),
                                                 void (*cleanup)(struct helper_request *), void *data);
// Always consumes the request (clean-up and free), except that a killed
// killable waiter leaves it to the worker.
int call_usermodehelper_exec(struct helper_request *req, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

// Holding helpers enabled (firmware loading): 0 or -EAGAIN; the timed form
// returns the time left (0 when it ran out) or -EINVAL.
int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);

void helper_set_disable_depth(int depth);
// Disables helpers (depth 1 or 2) and waits up to 500 ticks for running
// ones: 0, -EAGAIN (re-enabled) or -EINVAL for depth 0.
int helper_disable(int depth);

// Waits (at most `timeout` ticks) until every helper thread started so far
// has executed its program or given up: the test runner starts from a
// quiet system.
void helper_threads_settle(long timeout);

extern int helper_disable_depth;
extern atomic_t helpers_in_flight;
extern kernel_cap_t helper_cap_bounding, helper_cap_inheritable;

// The module loader's path ("" disables module requests) and the free
// request slots.
#define MODPROBE_PATH_LEN 256
#define MAX_MODPROBES 50
extern char modprobe_program[MODPROBE_PATH_LEN];
extern atomic_t module_request_slots;

// "kernel" entries ("modprobe") and the "kernel/usermodehelper" directory.
extern struct sysctl_table kmod_sysctls[];
extern struct sysctl_table usermodehelper_sysctls[];
int helper_cap_sysctl(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
