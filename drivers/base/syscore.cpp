// The registry of system-core operations and their shutdown walk.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/syscore_ops.h"

LIST_HEAD(syscore_ops_list);
DEFINE_MUTEX(syscore_list_mutex);

void register_syscore_ops(struct syscore_ops *ops) {
  mutex_lock(&syscore_list_mutex);
  list_add_tail(&ops->node, &syscore_ops_list);
  mutex_unlock(&syscore_list_mutex);
}

void unregister_syscore_ops(struct syscore_ops *ops) {
  mutex_lock(&syscore_list_mutex);
  list_del(&ops->node);
  mutex_unlock(&syscore_list_mutex);
}

// Hooks registered later may rely on earlier ones (a timer on its
// interrupt controller): they go first.
void syscore_shutdown_all(void) {
  mutex_lock(&syscore_list_mutex);
  struct syscore_ops *ops;
  list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
    if (!ops->shutdown) continue;
    if (initcall_debug) pr_info("PM: Calling %pS\n", (void *)ops->shutdown);
    ops->shutdown();
  }
  mutex_unlock(&syscore_list_mutex);
}
