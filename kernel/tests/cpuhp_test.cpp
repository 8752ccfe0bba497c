// The hot-plug state table: the boot processor online at 219 with the
// start-up registrations in place, dynamic numbers handed out until a
// range is full, named states refused, failing callbacks, instances of a
// multi-instance state, and the online count.
#include "nolvo/kernel.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/export.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/list.h"
#include "nolvo/string.h"
#include "../../startup/boot_services.h"

namespace {

int calls_up, calls_down;
int count_up(unsigned int cpu) {
  calls_up++;
  return cpu == 0 ? 0 : -EINVAL;
}
int count_down(unsigned int cpu) {
  calls_down++;
  return 0;
}
int refuse_up(unsigned int) { return -EIO; }

void t_boot_states(struct ktest *t) {
  KT_EXPECT_EQ(t, cpuhp_boot_cpu_state(), CPUHP_ONLINE);
  static const struct {
    int state;
    const char *name;
  } named[] = {
      {CPUHP_OFFLINE, "offline"},
      {CPUHP_SOFTIRQ_DEAD, "softirq:dead"},
      {CPUHP_MM_MEMCQ_DEAD, "mm/memctrl:dead"},
      {CPUHP_RADIX_DEAD, "lib/radix:dead"},
      {CPUHP_PAGE_ALLOC_DEAD, "mm/page_alloc:dead"},
      {CPUHP_PRINTK_DEAD, "printk:dead"},
      {CPUHP_ONLINE, "online"},
  };
  for (const auto &n : named) {
    const char *name = cpuhp_state_name(n.state);
    if (!KT_EXPECT_TRUE(t, name && !strcmp(name, n.name))) KT_FAIL(t, "state %d", n.state);
  }
  // Dynamic online states registered at start-up.
  static const char *const dynamic[] = {"printk:online"};
  for (const char *want : dynamic) {
    bool found = false;
    for (int st = CPUHP_AP_ONLINE_DYN; st < CPUHP_AP_ONLINE_DYN_END && !found; st++) {
      const char *name = cpuhp_state_name(st);
      found = name && !strcmp(name, want);
    }
    if (!found) KT_FAIL(t, "no dynamic state %s", want);
  }
  KT_EXPECT_FALSE(t, cpu_mitigations_off());
  KT_EXPECT_FALSE(t, cpu_mitigations_auto_nosmt());
}

// Fixed states: the range, a NULL name, a name already there; the
// start-up callback runs at once with the invoke flag, the tear-down at
// removal; a failing callback leaves the state free.
void t_fixed_states(struct ktest *t) {
  constexpr int state = 60;
  KT_EXPECT_EQ(t, __cpuhp_setup_state(0, "x", false, nullptr, nullptr, false), -EINVAL);
  KT_EXPECT_EQ(t, __cpuhp_setup_state(CPUHP_ONLINE, "x", false, nullptr, nullptr, false), -EINVAL);
  KT_EXPECT_EQ(t, __cpuhp_setup_state(state, nullptr, false, nullptr, nullptr, false), -EINVAL);
  calls_up = calls_down = 0;
  KT_ASSERT_EQ(t, __cpuhp_setup_state(state, "test:first", true, count_up, count_down, false), 0);
  KT_EXPECT_EQ(t, calls_up, 1);
  KT_EXPECT_EQ(t, __cpuhp_setup_state(state, "test:second", true, count_up, count_down, false), -EBUSY);
  KT_EXPECT_STREQ(t, cpuhp_state_name(state), "test:first");
  KT_EXPECT_EQ(t, calls_up, 1);
  __cpuhp_remove_state(state, true);
  KT_EXPECT_EQ(t, calls_down, 1);
  KT_EXPECT_TRUE(t, cpuhp_state_name(state) == nullptr);

  KT_EXPECT_EQ(t, __cpuhp_setup_state(state, "test:refusing", true, refuse_up, nullptr, false), -EIO);
  KT_EXPECT_TRUE(t, cpuhp_state_name(state) == nullptr);
  cpuhp_fail_next_call(state);
  KT_EXPECT_EQ(t, __cpuhp_setup_state(state, "test:injected", true, count_up, nullptr, false), -EAGAIN);
  KT_EXPECT_TRUE(t, cpuhp_state_name(state) == nullptr);
  KT_EXPECT_EQ(t, __cpuhp_setup_state(state, "test:again", true, count_up, nullptr, false), 0);
  __cpuhp_remove_state(state, false);
  KT_EXPECT_TRUE(t, cpuhp_state_name(state) == nullptr);
}

// Asking for 185 gives the next free number up to 215; then -ENOSPC with a warning.
void t_dynamic_states(struct ktest *t) {
  int got[CPUHP_AP_ONLINE_DYN_END - CPUHP_AP_ONLINE_DYN + 1];
  int n = 0, free = 0;
  for (int s = CPUHP_AP_ONLINE_DYN; s <= CPUHP_AP_ONLINE_DYN_END; s++)
    if (!cpuhp_state_name(s)) free++;
  static ktest_capture_buffer<2048> cap;
  cap.start();
  int ret;
  while ((ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, n & 1 ? "test:odd" : "test:even", false, nullptr, nullptr,
                                    false)) > 0)
    got[n++] = ret;
  cap.stop();
  KT_EXPECT_EQ(t, ret, -ENOSPC);
  KT_EXPECT_EQ(t, n, free);
  KT_EXPECT_TRUE(t, cap.has("No more dynamic states available for CPU hotplug"));
  for (int i = 1; i < n; i++) KT_EXPECT_GT(t, got[i], got[i - 1]);
  KT_EXPECT_TRUE(t, n > 0 && got[0] >= CPUHP_AP_ONLINE_DYN && got[n - 1] <= CPUHP_AP_ONLINE_DYN_END);
  for (int i = 0; i < n; i++) __cpuhp_remove_state(got[i], false);
  // A prepare-range request takes from its own range.
  ret = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:prepare", false, nullptr, nullptr, false);
  KT_EXPECT_TRUE(t, ret >= CPUHP_BP_PREPARE_DYN && ret <= CPUHP_BP_PREPARE_DYN_END);
  if (ret > 0) __cpuhp_remove_state(ret, false);
}

struct instance {
  struct hlist_node node;
  int up, down;
  bool refuse;
};

int instance_up(unsigned int cpu, struct hlist_node *node) {
  struct instance *in = container_of(node, struct instance, node);
  if (in->refuse) return -EIO;
  in->up++;
  return 0;
}
int instance_down(unsigned int cpu, struct hlist_node *node) {
  container_of(node, struct instance, node)->down++;
  return 0;
}

// Instances of a multi-instance state get its callbacks one by one; a
// failing start-up keeps the instance out; removing the state with
// instances left warns and removes it without callbacks.
void t_instances(struct ktest *t) {
  constexpr int state = 61;
  static struct instance a, b, c;
  a = {};
  b = {};
  c = {};
  c.refuse = true;
  KT_EXPECT_EQ(t, __cpuhp_state_add_instance(CPUHP_SOFTIRQ_DEAD, &a.node, true), -EINVAL);  // single
  KT_ASSERT_EQ(t, cpuhp_setup_state_multi(state, "test:multi", instance_up, instance_down), 0);
  KT_EXPECT_EQ(t, __cpuhp_state_add_instance(state, &a.node, true), 0);
  KT_EXPECT_EQ(t, __cpuhp_state_add_instance(state, &b.node, false), 0);
  KT_EXPECT_EQ(t, __cpuhp_state_add_instance(state, &c.node, true), -EIO);
  KT_EXPECT_TRUE(t, a.up == 1 && b.up == 0);
  KT_EXPECT_EQ(t, __cpuhp_state_remove_instance(state, &a.node, true), 0);
  KT_EXPECT_EQ(t, a.down, 1);
  static ktest_capture_buffer<2048> cap;
  cap.start();
  __cpuhp_remove_state(state, true);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Error: Removing state 61 which has instances left."));
  KT_EXPECT_EQ(t, b.down, 0);
  KT_EXPECT_TRUE(t, cpuhp_state_name(state) == nullptr);
}

// Only a real change of the online mask moves the count.
void t_online_count(struct ktest *t) {
  unsigned int before = num_online_cpus();
  cpu_online_mark(0, true);
  KT_EXPECT_EQ(t, num_online_cpus(), before);
  KT_EXPECT_EQ(t, before, 1u);
  KT_EXPECT_EQ(t, cpu_online_word(), 1ul);
}

// Modules register and remove states and ask the mitigation queries
// through the kernel's exported-symbol table.

void t_interface_exported(struct ktest *t) {
  static const struct ktest_export calls[] = {
      KTEST_EXPORT(__cpuhp_setup_state),        KTEST_EXPORT(__cpuhp_setup_state_cpuslocked),
      KTEST_EXPORT(__cpuhp_remove_state),       KTEST_EXPORT(__cpuhp_remove_state_cpuslocked),
      KTEST_EXPORT(__cpuhp_state_add_instance), KTEST_EXPORT(__cpuhp_state_remove_instance),
      KTEST_EXPORT(cpu_mitigations_off),        KTEST_EXPORT(cpu_mitigations_auto_nosmt),
  };
  ktest_expect_exported(t, calls);
}

const struct ktest_case cpuhp_cases[] = {
    KTEST_CASE(t_boot_states),  KTEST_CASE(t_fixed_states), KTEST_CASE(t_dynamic_states),
    KTEST_CASE(t_instances),    KTEST_CASE(t_online_count),
    KTEST_CASE(t_interface_exported),
};

}  // namespace

KTEST_SUITE(cpuhp, cpuhp_cases);
