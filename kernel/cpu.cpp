// Processor masks and the hot-plug state table.  Subsystems that keep
// per-processor state register numbered states with a start-up and a
// tear-down callback; a processor coming up passes the states upwards and
// one going down passes them downwards.  The one processor of this kernel
// never goes away and is online (state 219) before anything registers, so
// the table is a registry: a registration with the invoke flag runs its
// start-up callback at once, a removal with it runs the tear-down.
#include "nolvo/kernel.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "../startup/boot_services.h"

namespace {
unsigned long cpu_possible_bits, cpu_present_bits, cpu_online_bits, cpu_active_bits;
unsigned int num_online_cpus_count;

// One state: its name (null while free), callbacks and, for a
// multi-instance state, the instances added to it.
struct hotplug_step {
  const char *name;
  union {
    int (*single)(unsigned int cpu);
    int (*multi)(unsigned int cpu, struct hlist_node *node);
  } startup, teardown;
  struct hlist_head instances;
  bool cant_stop;
  bool multi_instance;
};

// Only "offline" and "online" are named from the start, without callbacks.
struct hotplug_table {
  struct hotplug_step steps[CPUHP_ONLINE + 1];
};
constexpr struct hotplug_table hotplug_table_initial() {
  struct hotplug_table t = {};
  t.steps[CPUHP_OFFLINE].name = "offline";
  t.steps[CPUHP_OFFLINE].cant_stop = true;
  t.steps[CPUHP_ONLINE].name = "online";
  t.steps[CPUHP_ONLINE].cant_stop = true;
  return t;
}
constinit struct hotplug_table hotplug_table_rec = hotplug_table_initial();
struct hotplug_step *const hotplug_states = hotplug_table_rec.steps;

// The boot processor's record: its state and the state whose next call
// is made to fail (-1: none).
struct {
  int state;
  int fail_target;
} boot_cpu_hotplug = {CPUHP_OFFLINE, -1};

DEFINE_MUTEX(hotplug_state_mutex);

bool callback_exists(const struct hotplug_step *step, bool bringup) {
  return bringup ? step->startup.single != nullptr : step->teardown.single != nullptr;
}

// Calls the state's start-up (bringup) or tear-down callback for
// processor 0: for one instance, or for every instance of a
// multi-instance state, undoing the instances done when one fails.
int hotplug_issue_call(int state, bool bringup, struct hlist_node *node) {
  struct hotplug_step *step = &hotplug_states[state];
  if (boot_cpu_hotplug.fail_target == state) {
    boot_cpu_hotplug.fail_target = -1;
    if (callback_exists(step, bringup)) return -EAGAIN;
  }
  if (!step->multi_instance) {
    int (*cb)(unsigned int) = bringup ? step->startup.single : step->teardown.single;
    return cb ? cb(0) : 0;
  }
  int (*cb)(unsigned int, struct hlist_node *) = bringup ? step->startup.multi : step->teardown.multi;
  if (!cb) return 0;
  if (node) return cb(0, node);
  struct hlist_node *failed = nullptr;
  int ret = 0;
  for (struct hlist_node *n = step->instances.first; n; n = n->next) {
    ret = cb(0, n);
    if (ret) {
      failed = n;
      break;
    }
  }
  if (!failed) return 0;
  int (*undo)(unsigned int, struct hlist_node *) = bringup ? step->teardown.multi : step->startup.multi;
  for (struct hlist_node *n = step->instances.first; n != failed; n = n->next)
    if (undo) BUG_ON(undo(0, n));
  return ret;
}

// The first free state of a dynamic range, or -ENOSPC.
int dynamic_state_find(int state) {
  int last = state == CPUHP_AP_ONLINE_DYN ? CPUHP_AP_ONLINE_DYN_END : CPUHP_BP_PREPARE_DYN_END;
  for (int i = state; i <= last; i++)
    if (!hotplug_states[i].name) return i;
  WARN(1, "No more dynamic states available for CPU hotplug\n");
  return -ENOSPC;
}

bool state_in_range(int state) { return state > CPUHP_OFFLINE && state < CPUHP_ONLINE; }

} // namespace

void cpu_online_mark(unsigned int cpu, bool online) {
  unsigned long bit = 1ul << cpu;
  if (online == !!(cpu_online_bits & bit)) return;
  if (online) {
    cpu_online_bits |= bit;
    num_online_cpus_count++;
  } else {
    cpu_online_bits &= ~bit;
    num_online_cpus_count--;
  }
}

void cpu_active_mark(unsigned int cpu, bool active) {
  cpu_active_bits = active ? cpu_active_bits | 1ul << cpu : cpu_active_bits & ~(1ul << cpu);
}

void cpu_present_mark(unsigned int cpu, bool present) {
  cpu_present_bits = present ? cpu_present_bits | 1ul << cpu : cpu_present_bits & ~(1ul << cpu);
}

void cpu_possible_mark(unsigned int cpu, bool possible) {
  cpu_possible_bits = possible ? cpu_possible_bits | 1ul << cpu : cpu_possible_bits & ~(1ul << cpu);
}

void __init cpuhp_boot_state_set(int state) { boot_cpu_hotplug.state = state; }

int __cpuhp_setup_state_cpuslocked(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                                   int (*teardown)(unsigned int cpu), bool multi_instance) {
  if (!state_in_range(state) || !name) return -EINVAL;
  mutex_lock(&hotplug_state_mutex);
  bool dynamic = state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN;
  int ret = 0;
  if (dynamic) {
    state = dynamic_state_find(state);
    if (state < 0) {
      mutex_unlock(&hotplug_state_mutex);
      return state;
    }
  } else if (hotplug_states[state].name) {
    mutex_unlock(&hotplug_state_mutex);
    return -EBUSY;
  }
  struct hotplug_step *step = &hotplug_states[state];
  step->startup.single = startup;
  step->teardown.single = teardown;
  step->name = name;
  INIT_HLIST_HEAD(&step->instances);
  step->multi_instance = multi_instance;
  step->cant_stop = false;
  if (invoke && startup && boot_cpu_hotplug.state >= state) {
    ret = hotplug_issue_call(state, true, nullptr);
    if (ret) {
      *step = {};
      mutex_unlock(&hotplug_state_mutex);
      return ret;
    }
  }
  mutex_unlock(&hotplug_state_mutex);
  return dynamic ? state : 0;
}
EXPORT_SYMBOL(__cpuhp_setup_state_cpuslocked);

int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance) {
  return __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
}
EXPORT_SYMBOL(__cpuhp_setup_state);

void __cpuhp_remove_state_cpuslocked(int state, bool invoke) {
  BUG_ON(!state_in_range(state));
  mutex_lock(&hotplug_state_mutex);
  struct hotplug_step *step = &hotplug_states[state];
  if (step->multi_instance && step->instances.first) {
    WARN(1, "Error: Removing state %d which has instances left.\n", state);
  } else if (invoke && step->teardown.single && boot_cpu_hotplug.state >= state) {
    hotplug_issue_call(state, false, nullptr);
  }
  *step = {};
  mutex_unlock(&hotplug_state_mutex);
}
EXPORT_SYMBOL(__cpuhp_remove_state_cpuslocked);

void __cpuhp_remove_state(int state, bool invoke) { __cpuhp_remove_state_cpuslocked(state, invoke); }
EXPORT_SYMBOL(__cpuhp_remove_state);

int __cpuhp_state_add_instance(int state, struct hlist_node *node, bool invoke) {
  if (!state_in_range(state)) return -EINVAL;
  struct hotplug_step *step = &hotplug_states[state];
  if (!step->multi_instance) return -EINVAL;
  mutex_lock(&hotplug_state_mutex);
  if (invoke && step->startup.multi && boot_cpu_hotplug.state >= state) {
    int ret = hotplug_issue_call(state, true, node);
    if (ret) {
      mutex_unlock(&hotplug_state_mutex);
      return ret;
    }
  }
  hlist_add_head(node, &step->instances);
  mutex_unlock(&hotplug_state_mutex);
  return 0;
}
EXPORT_SYMBOL(__cpuhp_state_add_instance);

int __cpuhp_state_remove_instance(int state, struct hlist_node *node, bool invoke) {
  if (!state_in_range(state)) return -EINVAL;
  struct hotplug_step *step = &hotplug_states[state];
  if (!step->multi_instance) return -EINVAL;
  mutex_lock(&hotplug_state_mutex);
  if (invoke && step->teardown.multi && boot_cpu_hotplug.state >= state) hotplug_issue_call(state, false, node);
  hlist_del(node);
  INIT_HLIST_NODE(node);
  mutex_unlock(&hotplug_state_mutex);
  return 0;
}
EXPORT_SYMBOL(__cpuhp_state_remove_instance);

const char *cpuhp_state_name(int state) {
  if (state < CPUHP_OFFLINE || state > CPUHP_ONLINE) return nullptr;
  return hotplug_states[state].name;
}

void cpuhp_fail_next_call(int state) { boot_cpu_hotplug.fail_target = state; }
int cpuhp_boot_cpu_state(void) { return boot_cpu_hotplug.state; }

// The "mitigations" word: 0 off, 1 auto (the default), 2 auto,nosmt.
static int cpu_mitigations_setting = 1;

static int __init mitigations_parse_cmdline(char *arg) {
  if (!arg) return 0;
  if (!strcmp(arg, "off"))
    cpu_mitigations_setting = 0;
  else if (!strcmp(arg, "auto"))
    cpu_mitigations_setting = 1;
  else if (!strcmp(arg, "auto,nosmt"))
    cpu_mitigations_setting = 2;
  else
    pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
  return 0;
}
early_param("mitigations", mitigations_parse_cmdline);

bool cpu_mitigations_off(void) { return cpu_mitigations_setting == 0; }
EXPORT_SYMBOL(cpu_mitigations_off);
bool cpu_mitigations_auto_nosmt(void) { return cpu_mitigations_setting == 2; }
EXPORT_SYMBOL(cpu_mitigations_auto_nosmt);

// The masks as words, for the files that list them.
unsigned long cpu_online_word(void) { return cpu_online_bits; }
unsigned long cpu_possible_word(void) { return cpu_possible_bits; }
unsigned long cpu_present_word(void) { return cpu_present_bits; }
unsigned long cpu_active_word(void) { return cpu_active_bits; }
unsigned int num_online_cpus(void) { return num_online_cpus_count; }
