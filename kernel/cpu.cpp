// Processor masks and the boot processor's hot-plug state, in their
// smallest form: one processor, bit 0 of each mask.
#include "nolvo/kernel.h"
#include "nolvo/cpuhotplug.h"
#include "../startup/boot_services.h"

namespace {
unsigned long cpu_possible_bits, cpu_present_bits, cpu_online_bits, cpu_active_bits;
unsigned int num_online_cpus_count;
int boot_cpu_hotplug_state;
} // namespace

// Smallest form: sets or clears the bit, counting only real changes of the online mask.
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

// Smallest form: sets or clears the processor's bit of the active mask.
void cpu_active_mark(unsigned int cpu, bool active) {
  cpu_active_bits = active ? cpu_active_bits | 1ul << cpu : cpu_active_bits & ~(1ul << cpu);
}

// Smallest form: sets or clears the processor's bit of the present mask.
void cpu_present_mark(unsigned int cpu, bool present) {
  cpu_present_bits = present ? cpu_present_bits | 1ul << cpu : cpu_present_bits & ~(1ul << cpu);
}

// Smallest form: sets or clears the processor's bit of the possible mask.
void cpu_possible_mark(unsigned int cpu, bool possible) {
  cpu_possible_bits = possible ? cpu_possible_bits | 1ul << cpu : cpu_possible_bits & ~(1ul << cpu);
}

// Smallest form: records the boot processor's state; the state table comes with hot-plug states.
void __init cpuhp_boot_state_set(int state) { boot_cpu_hotplug_state = state; }

// Smallest form: checks the state and runs the start-up callback for the one CPU; the state table comes with hot-plug states.
int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance) {
  if (state < 1 || state > 218 || !name) return -EINVAL;
  if (invoke && startup && boot_cpu_hotplug_state >= state) return startup(0);
  return 0;
}

// Smallest form: checks the state and its name; with one CPU that never goes away no instance is ever called, and the state table comes with hot-plug states.
int cpuhp_setup_state_multi(int state, const char *name, int (*startup)(unsigned int cpu, struct hlist_node *node),
                            int (*teardown)(unsigned int cpu, struct hlist_node *node)) {
  if (state < 1 || state > 218 || !name) return -EINVAL;
  return 0;
}

// Smallest form: the one CPU never goes away, so an instance added without its calls is never called; only the state is checked.
int cpuhp_state_add_instance_nocalls(int state, struct hlist_node *node) {
  return state < 1 || state > 218 || !node ? -EINVAL : 0;
}

// Smallest form: the one CPU never goes away, so an instance added without its calls is never called; only the state is checked.
int cpuhp_state_remove_instance_nocalls(int state, struct hlist_node *node) {
  return state < 1 || state > 218 || !node ? -EINVAL : 0;
}

// The masks as words, for the files that list them.
unsigned long cpu_online_word(void) { return cpu_online_bits; }
unsigned long cpu_possible_word(void) { return cpu_possible_bits; }
unsigned long cpu_present_word(void) { return cpu_present_bits; }
