// System-core operations: the hooks of interrupt controllers, timers and
// CPU features that platform code registers, run on the one processor after
// the devices have been shut down (and, for suspend and resume, once the
// power-management core exists).
#pragma once

#include "nolvo/list.h"
#include "nolvo/mutex.h"

struct syscore_ops {
  struct list_head node;
  int (*suspend)(void);  // 0 or a negative error number
  void (*resume)(void);
  void (*shutdown)(void);
};

// The registered records in registration order, under syscore_list_mutex.
extern struct list_head syscore_ops_list;
extern struct mutex syscore_list_mutex;

void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
// Calls every record's shutdown, newest first; "PM: Calling %pS" before each
// one while initcall_debug is on.
void syscore_shutdown_all(void);
// Shuts every device down before a restart, halt or power-off, the last
// device of /sys/devices first (children and consumers before parents and
// suppliers).
void device_shutdown_all(void);
