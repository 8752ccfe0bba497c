// The frequency-scaling core: the one driver, the policy of CPU 0 with its
// limits on the frequency QoS constraints, governors, serialised
// transitions with their notifier chains and the delay-loop rescale,
// fast switching, boost, suspend.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/clk.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/math64.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "cpufreq_internal.h"

#undef MODULE_PARAM_PREFIX
// Keeps one registered driver and one policy, and moves the CPU between frequencies on behalf of
// governors. Registering a driver brings CPU 0 online, which builds the policy, reads its limits
// from the QoS constraints and starts a governor; the governor then asks for frequencies through
// the target or fast-switch calls. Slow changes pass through a begin/end pair that notifies
// listeners, while fast ones skip them, so the two uses exclude each other. Limit changes arrive
// as QoS notifications and are applied later from a work item under the policy's rwsem. Policy and
// driver pointers are published and cleared with interrupts off.
#define MODULE_PARAM_PREFIX "cpufreq."

// The single registered driver, null when there is none. It is set before CPUs are brought online
// and cleared after they are removed, because the online and offline paths call through it without
// testing it.
struct cpufreq_driver *cpufreq_driver_ptr;
static struct cpufreq_policy *cpufreq_cpu_data;  // CPU 0's policy
// Policies join this list only when cpufreq_online has created their sysfs interface. Boost,
// suspend, resume and governor removal walk it.
static LIST_HEAD(cpufreq_policy_list);
LIST_HEAD(cpufreq_governor_list);
// Guards cpufreq_governor_list, and also covers the step from finding a governor to pinning its
// module in get_governor.
DEFINE_MUTEX(cpufreq_governor_mutex);
static struct srcu_notifier_head cpufreq_transition_notifier_list;
static bool transition_chain_ready;
static struct blocking_notifier_head cpufreq_policy_notifier_list;
// One signed counter for two uses that exclude each other. Above zero it counts fast-switch
// enables, below zero it counts transition notifiers: two registered notifiers give -2, and fast
// switching is then refused until both are gone. Changed under cpufreq_fast_switch_lock.
static int cpufreq_fast_switch_count;
static DEFINE_MUTEX(cpufreq_fast_switch_lock);
// While set, the governor helpers return without acting, so it must be raised after governors are
// stopped and dropped before they are started again.
bool cpufreq_suspended;
bool cpufreq_disabled_flag;
static int off;
module_param(off, int, 0444);
// Name of the governor to prefer for a policy that has no usable earlier choice. cpufreq_core_init
// fills it in when no parameter was given; for setpolicy drivers the same text is parsed as a
// policy name.
char default_governor[CPUFREQ_NAME_LEN];
module_param_string(default_governor, default_governor, CPUFREQ_NAME_LEN, 0444);
struct kobject *cpufreq_global_kobject;
static bool cpufreq_freq_invariance;
// Loop count and frequency captured together at the first transition. Every rescale starts from
// this pair and not from the previous result, so rounding errors do not pile up.
static unsigned long lpj_ref;
static unsigned int lpj_ref_freq;
static int cpufreq_hp_state;

static bool cpufreq_disabled(void) { return cpufreq_disabled_flag || off; }
void disable_cpufreq(void) { cpufreq_disabled_flag = true; }
bool cpufreq_supports_freq_invariance(void) { return cpufreq_freq_invariance; }

// Runs its body once, since a second initialisation would drop notifiers that are already
// registered. Notifier registration calls it too, so a notifier may be added before
// cpufreq_core_init has run.
static void init_transition_chain(void) {
  if (transition_chain_ready) return;
  srcu_init_notifier_head(&cpufreq_transition_notifier_list);
  blocking_notifier_head_init(&cpufreq_policy_notifier_list);
  transition_chain_ready = true;
}

// ---- policy lookup ------------------------------------------------------------------------------

struct cpufreq_policy *cpufreq_cpu_get_raw(unsigned int cpu) {
  // A CPU other than 0 yields a null policy, and the && then skips the shift, so a large CPU
  // number cannot shift out of range. An inactive policy has its bit cleared and is reported as
  // null as well.
  struct cpufreq_policy *policy = cpu == 0 ? cpufreq_cpu_data : nullptr;
  return policy && (policy->cpus & (1ul << cpu)) ? policy : nullptr;
}
EXPORT_SYMBOL(cpufreq_cpu_get_raw);

// Takes a reference that the caller must give back with cpufreq_cpu_put. cpufreq_policy_free waits
// for the kobject's release before freeing the memory, so a forgotten put blocks removal of the
// policy.
struct cpufreq_policy *cpufreq_cpu_get(unsigned int cpu) {
  struct cpufreq_policy *policy = nullptr;
  unsigned long flags;
  if (cpu != 0) return nullptr;
  // Interrupts stay off from the lookup to the reference, matching cpufreq_policy_free, which
  // clears the pointer the same way. Otherwise the policy could go away between the two steps.
  local_irq_save(flags);
  if (cpufreq_driver_ptr) {
    policy = cpufreq_cpu_get_raw(cpu);
    if (policy) kobject_get(&policy->kobj);
  }
  local_irq_restore(flags);
  return policy;
}
EXPORT_SYMBOL(cpufreq_cpu_get);

void cpufreq_cpu_put(struct cpufreq_policy *policy) { kobject_put(&policy->kobj); }
EXPORT_SYMBOL(cpufreq_cpu_put);

// One frequency field of the policy of `cpu`, read under a reference; 0
// when the CPU has none.
static unsigned int policy_value(unsigned int cpu, unsigned int cpufreq_policy::*field) {
  struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
  if (!policy) return 0;
  unsigned int f = policy->*field;
  cpufreq_cpu_put(policy);
  return f;
}

unsigned int cpufreq_quick_get(unsigned int cpu) {
  unsigned long flags;
  local_irq_save(flags);
  // A setpolicy driver picks frequencies by itself, so policy->cur is not kept current for it and
  // the driver is asked directly. For other drivers the cached value is enough.
  if (cpufreq_driver_ptr && cpufreq_driver_ptr->setpolicy && cpufreq_driver_ptr->get) {
    unsigned int f = cpufreq_driver_ptr->get(cpu);
    local_irq_restore(flags);
    return f;
  }
  local_irq_restore(flags);
  return policy_value(cpu, &cpufreq_policy::cur);
}
EXPORT_SYMBOL(cpufreq_quick_get);

unsigned int cpufreq_quick_get_max(unsigned int cpu) { return policy_value(cpu, &cpufreq_policy::max); }
EXPORT_SYMBOL(cpufreq_quick_get_max);

unsigned int cpufreq_get_hw_max_freq(unsigned int cpu) { return policy_value(cpu, &cpufreq_policy::cpuinfo_max_freq); }
EXPORT_SYMBOL(cpufreq_get_hw_max_freq);

// Unlike cpufreq_quick_get this reads the frequency from the driver and, for target drivers
// without fast switching, corrects policy->cur when it has drifted. Returns 0 without a policy,
// without a get callback or when the policy is inactive.
unsigned int cpufreq_get(unsigned int cpu) {
  struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
  unsigned int f = 0;
  if (!policy) return 0;
  down_read(&policy->rwsem);
  if (cpufreq_driver_ptr->get && !policy_is_inactive(policy)) f = cpufreq_verify_current_freq(policy, false);
  up_read(&policy->rwsem);
  cpufreq_cpu_put(policy);
  return f;
}
EXPORT_SYMBOL(cpufreq_get);

int cpufreq_get_policy(struct cpufreq_policy *copy, unsigned int cpu) {
  if (!copy) return -EINVAL;
  struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
  if (!policy) return -EINVAL;
  // A bytewise snapshot. The embedded lock, list links and kobject are copied as well, so the copy
  // serves for reading values and cannot stand in for the policy.
  memcpy(copy, policy, sizeof(*copy));
  cpufreq_cpu_put(policy);
  return 0;
}
EXPORT_SYMBOL(cpufreq_get_policy);

unsigned int cpufreq_generic_get(unsigned int cpu) {
  struct cpufreq_policy *policy = cpufreq_cpu_get_raw(cpu);
  if (!policy || IS_ERR(policy->clk)) {
    pr_err("cpufreq: %s: No %s associated to cpu: %d\n", "cpufreq_generic_get", policy ? "clk" : "policy", cpu);
    return 0;
  }
  // The clock rate is in Hz and cpufreq works in kHz: 1200000000 becomes 1200000.
  return (unsigned int)(clk_get_rate(policy->clk) / 1000);
}
EXPORT_SYMBOL(cpufreq_generic_get);

// Helper for a driver's init callback. It only stores the table; cpufreq_online validates and
// sorts it once init has returned.
void cpufreq_generic_init(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table,
                          unsigned int transition_latency) {
  policy->freq_table = table;
  policy->transition_latency = transition_latency;
  policy->cpus = 1ul;
}
EXPORT_SYMBOL(cpufreq_generic_init);

int cpufreq_generic_suspend(struct cpufreq_policy *policy) {
  // A zero suspend_freq means no particular frequency is wanted, which counts as success.
  if (!policy->suspend_freq) return 0;
  int ret = __cpufreq_driver_target(policy, policy->suspend_freq, CPUFREQ_RELATION_H);
  if (ret) pr_err("cpufreq: %s: unable to set suspend-freq: %u. err: %d\n", "cpufreq_generic_suspend",
                  policy->suspend_freq, ret);
  return ret;
}
EXPORT_SYMBOL(cpufreq_generic_suspend);

const char *cpufreq_get_current_driver(void) { return cpufreq_driver_ptr ? cpufreq_driver_ptr->name : nullptr; }
EXPORT_SYMBOL(cpufreq_get_current_driver);
void *cpufreq_get_driver_data(void) { return cpufreq_driver_ptr ? cpufreq_driver_ptr->driver_data : nullptr; }
EXPORT_SYMBOL(cpufreq_get_driver_data);
bool have_governor_per_policy(void) {
  return cpufreq_driver_ptr && (cpufreq_driver_ptr->flags & CPUFREQ_HAVE_GOVERNOR_PER_POLICY);
}
EXPORT_SYMBOL(have_governor_per_policy);
// Decides where a governor's tunables appear: under the policy itself when each policy has its own
// set, otherwise under the global cpufreq directory shared by all.
struct kobject *get_governor_parent_kobj(struct cpufreq_policy *policy) {
  return have_governor_per_policy() ? &policy->kobj : cpufreq_global_kobject;
}
EXPORT_SYMBOL(get_governor_parent_kobj);

// Writes the set bits as a space-separated list: mask 5 gives "0 2" and a newline, and an empty
// mask gives just the newline. The buffer must hold 4096 bytes, the size each snprintf counts down
// from.
ssize_t cpufreq_show_cpus(unsigned long mask, char *buf) {
  ssize_t n = 0;
  for (unsigned int cpu = 0; cpu < 8 * sizeof(mask); cpu++) {
    if (!(mask & (1ul << cpu))) continue;
    if (n) n += snprintf(buf + n, 4096 - n, " ");
    n += snprintf(buf + n, 4096 - n, "%u", cpu);
  }
  n += snprintf(buf + n, 4096 - n, "\n");
  return n;
}
EXPORT_SYMBOL(cpufreq_show_cpus);

// An explicit delay from the driver wins. Otherwise transition_latency is divided by 1000 and
// multiplied up again with a ceiling: 5000 gives 5 and then 5000, 50000 gives 50 and is capped at
// 10000, and 500 rounds down to 0 and falls through to the default of 1000.
unsigned int cpufreq_policy_transition_delay_us(struct cpufreq_policy *policy) {
  if (policy->transition_delay_us) return policy->transition_delay_us;
  unsigned int latency = policy->transition_latency / 1000;
  if (latency) return latency * 1000 < 10000 ? latency * 1000 : 10000;
  return 1000;
}
EXPORT_SYMBOL(cpufreq_policy_transition_delay_us);

// ---- transitions --------------------------------------------------------------------------------

static void adjust_jiffies(unsigned long val, struct cpufreq_freqs *ci) {
  // With this flag the delay loop does not depend on the CPU frequency. The core sets it itself
  // for setpolicy drivers.
  if (ci->flags & CPUFREQ_CONST_LOOPS) return;
  // The first call comes from a PRECHANGE, when loops_per_jiffy still belongs to the old
  // frequency, so both are recorded as the reference pair.
  if (!lpj_ref_freq) {
    lpj_ref = loops_per_jiffy;
    lpj_ref_freq = ci->old;
  }
  // Scales in proportion to frequency: a reference of 4000000 loops at 1000000 kHz becomes 6000000
  // at 1500000 kHz. The product is far beyond 32 bits, hence the u64. The last test avoids a
  // division by zero when the old frequency was unknown.
  if (val == CPUFREQ_POSTCHANGE && ci->old != ci->new_freq && lpj_ref_freq)
    loops_per_jiffy = (unsigned long)div64_u64((u64)lpj_ref * ci->new_freq, lpj_ref_freq);
}

// Tells listeners about one half of a transition and keeps the core's own records in step.
// policy->cur changes only in the POSTCHANGE half, so during PRECHANGE it still holds the old
// frequency.
static void cpufreq_notify_transition(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs,
                                      unsigned int state) {
  if (cpufreq_disabled()) return;
  freqs->policy = policy;
  freqs->flags = (u8)cpufreq_driver_ptr->flags;
  if (state == CPUFREQ_PRECHANGE) {
    // The core's own record overrides the old frequency given by the caller, so listeners see an
    // unbroken chain in which each transition starts where the last one ended.
    if (policy->cur && policy->cur != freqs->old) freqs->old = policy->cur;
    srcu_notifier_call_chain(&cpufreq_transition_notifier_list, CPUFREQ_PRECHANGE, freqs);
    adjust_jiffies(CPUFREQ_PRECHANGE, freqs);
  } else {
    // The delay loop is rescaled before listeners run, so a delay inside a POSTCHANGE callback
    // already uses the new count.
    adjust_jiffies(CPUFREQ_POSTCHANGE, freqs);
    srcu_notifier_call_chain(&cpufreq_transition_notifier_list, CPUFREQ_POSTCHANGE, freqs);
    cpufreq_stats_record_transition(policy, freqs->new_freq);
    policy->cur = freqs->new_freq;
  }
}

// Claims the policy's single transition slot, sleeping until it is free, then sends PRECHANGE.
// Each call needs a matching cpufreq_freq_transition_end, or the next caller waits forever.
void cpufreq_freq_transition_begin(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs) {
  // A task that begins a second transition before ending its first would wait for itself. Drivers
  // with asynchronous notification are exempt from the check, since their end may come from
  // another context.
  WARN_ON(!(cpufreq_driver_ptr->flags & CPUFREQ_ASYNC_NOTIFICATION) && current_task == policy->transition_task);
  for (;;) {
    wait_event(policy->transition_wait, !policy->transition_ongoing);
    unsigned long flags;
    local_irq_save(flags);
    // Several waiters can wake for the same end, so the flag is tested again with interrupts off.
    // One claims the slot and the others go back to waiting.
    if (!policy->transition_ongoing) {
      policy->transition_ongoing = true;
      policy->transition_task = current_task;
      local_irq_restore(flags);
      break;
    }
    local_irq_restore(flags);
  }
  cpufreq_notify_transition(policy, freqs, CPUFREQ_PRECHANGE);
}
EXPORT_SYMBOL(cpufreq_freq_transition_begin);

// Closes the transition opened by cpufreq_freq_transition_begin and wakes the next waiter. A
// nonzero failed means that the CPU is still at the old frequency.
void cpufreq_freq_transition_end(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs, int failed) {
  if (WARN_ON(!policy->transition_ongoing)) return;
  cpufreq_notify_transition(policy, freqs, CPUFREQ_POSTCHANGE);
  // Listeners have just been told that the change happened, so a failure is undone by announcing
  // the way back. For a failed 800000 to 1200000, they see POSTCHANGE at 1200000, then a full
  // transition from 1200000 to 800000, and policy->cur ends at 800000.
  if (failed) {
    unsigned int t = freqs->old;
    freqs->old = freqs->new_freq;
    freqs->new_freq = t;
    cpufreq_notify_transition(policy, freqs, CPUFREQ_PRECHANGE);
    cpufreq_notify_transition(policy, freqs, CPUFREQ_POSTCHANGE);
  }
  // The slot is released only after the last notification, which keeps the notifications of two
  // transitions from mixing.
  policy->transition_ongoing = false;
  policy->transition_task = nullptr;
  wake_up(&policy->transition_wait);
}
EXPORT_SYMBOL(cpufreq_freq_transition_end);

// Compares the driver's reading with policy->cur and publishes a difference as a transition that
// has already happened. The driver must have a get callback; callers check this first. Returns the
// reading, or 0 if the driver could not supply one.
unsigned int cpufreq_verify_current_freq(struct cpufreq_policy *policy, bool update) {
  unsigned int f = cpufreq_driver_ptr->get(policy->cpu);
  if (!f) return 0;
  // With fast switching on or with a setpolicy driver, cur is not maintained through notified
  // transitions, so the reading is returned and nothing is corrected.
  if (policy->fast_switch_enabled || !has_target()) return f;
  if (policy->cur != f) {
    struct cpufreq_freqs freqs = {};
    freqs.old = policy->cur;
    freqs.new_freq = f;
    cpufreq_freq_transition_begin(policy, &freqs);
    cpufreq_freq_transition_end(policy, &freqs, 0);
    // The limits are reapplied from the work item, because callers may already hold the rwsem that
    // the handler takes.
    if (update) schedule_work(&policy->update);
  }
  return f;
}

// ---- targets ------------------------------------------------------------------------------------

static unsigned int clamp_freq(struct cpufreq_policy *policy, unsigned int f) {
  if (f < policy->min) f = policy->min;
  // The maximum is applied last and so wins if the limits ever cross: with min 800000 and max
  // 600000 the result is 600000.
  if (f > policy->max) f = policy->max;
  return f;
}

// Changes the frequency through the notified path. It does not take the rwsem, so code that
// already holds it must call this one; cpufreq_driver_target is the same call with the lock taken.
int __cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation) {
  struct cpufreq_driver *drv = cpufreq_driver_ptr;
  if (cpufreq_disabled() || !drv) return -ENODEV;
  target_freq = clamp_freq(policy, target_freq);
  // A driver that must hear about changed limits is called even when the frequency stays the same.
  if (target_freq == policy->cur && !(drv->flags & CPUFREQ_NEED_UPDATE_LIMITS)) return 0;
  // Remembers the starting point, needed below when a switch fails after an intermediate frequency
  // has been set.
  policy->restore_freq = policy->cur;
  if (drv->target) return drv->target(policy, target_freq, relation);
  if (!drv->target_index) return -EINVAL;
  int index = cpufreq_frequency_table_target(policy, target_freq, relation);
  unsigned int newfreq = policy->freq_table[index].frequency;
  // The table may round the request to the frequency already in use, so this second comparison
  // catches what the first could not.
  if (newfreq == policy->cur) return 0;

  // Drivers with asynchronous notification send the begin and end calls themselves, so the core
  // must not, and the intermediate step is skipped for them too.
  bool notify = !(drv->flags & CPUFREQ_ASYNC_NOTIFICATION);
  struct cpufreq_freqs freqs = {};
  freqs.old = policy->cur;
  freqs.new_freq = newfreq;
  unsigned int intermediate = 0;
  if (notify) {
    if (drv->get_intermediate) {
      intermediate = drv->get_intermediate(policy, (unsigned int)index);
      // An intermediate frequency of 0 means the driver can go straight to this target.
      if (intermediate) {
        struct cpufreq_freqs ifreqs = {};
        ifreqs.old = policy->cur;
        ifreqs.new_freq = intermediate;
        cpufreq_freq_transition_begin(policy, &ifreqs);
        int r = drv->target_intermediate(policy, (unsigned int)index);
        cpufreq_freq_transition_end(policy, &ifreqs, r);
        if (r) {
          pr_err("cpufreq: %s: Failed to change to intermediate frequency: %d\n", "__target_intermediate", r);
          return r;
        }
        // The main transition now starts from the intermediate frequency, since the first one has
        // already moved policy->cur there.
        freqs.old = intermediate;
      }
    }
    cpufreq_freq_transition_begin(policy, &freqs);
  }
  int r = drv->target_index(policy, (unsigned int)index);
  if (r) pr_err("cpufreq: %s: Failed to change cpu frequency: %d\n", "__target_index", r);
  if (notify) {
    cpufreq_freq_transition_end(policy, &freqs, r);
    // Only bookkeeping, no hardware access: the driver is expected to be back at its starting
    // frequency. Going from 600000 through 800000 to a failing 1200000, the end call above returns
    // the records to 800000 and this pair takes them on to 600000.
    if (r && intermediate) {
      freqs.old = intermediate;
      freqs.new_freq = policy->restore_freq;
      cpufreq_freq_transition_begin(policy, &freqs);
      cpufreq_freq_transition_end(policy, &freqs, 0);
    }
  }
  return r;
}
EXPORT_SYMBOL(__cpufreq_driver_target);

int cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation) {
  down_write(&policy->rwsem);
  int r = __cpufreq_driver_target(policy, target_freq, relation);
  up_write(&policy->rwsem);
  return r;
}
EXPORT_SYMBOL(cpufreq_driver_target);

// Answers which frequency a request would give without changing anything. The clamped request and
// its table index are cached in the policy, so a later switch to the same target can reuse the
// lookup.
unsigned int cpufreq_driver_resolve_freq(struct cpufreq_policy *policy, unsigned int target_freq) {
  target_freq = clamp_freq(policy, target_freq);
  policy->cached_target_freq = target_freq;
  if (cpufreq_driver_ptr->target_index) {
    int idx = cpufreq_frequency_table_target(policy, target_freq, CPUFREQ_RELATION_L);
    policy->cached_resolved_idx = (unsigned int)idx;
    return policy->freq_table[idx].frequency;
  }
  if (cpufreq_driver_ptr->resolve_freq) return cpufreq_driver_ptr->resolve_freq(policy, target_freq);
  return target_freq;
}
EXPORT_SYMBOL(cpufreq_driver_resolve_freq);

// ---- fast switching and notifiers ---------------------------------------------------------------

static void cpufreq_list_transition_notifiers(void) {
  pr_info("cpufreq: Registered transition notifiers:\n");
  for (struct notifier_block *nb = cpufreq_transition_notifier_list.head; nb; nb = nb->next)
    pr_info("cpufreq: %pS\n", (void *)nb->notifier_call);
}

void cpufreq_enable_fast_switch(struct cpufreq_policy *policy) {
  // Drivers that cannot switch fast are left on the notified path, without a warning.
  if (!policy->fast_switch_possible) return;
  mutex_lock(&cpufreq_fast_switch_lock);
  // A negative count means transition notifiers exist. Fast switches do not call them, so they
  // would miss changes; the request is refused and the listeners are printed to show who blocks
  // it.
  if (cpufreq_fast_switch_count >= 0) {
    cpufreq_fast_switch_count++;
    policy->fast_switch_enabled = true;
  } else {
    pr_warn("cpufreq: CPU%u: Fast frequency switching not enabled\n", policy->cpu);
    cpufreq_list_transition_notifiers();
  }
  mutex_unlock(&cpufreq_fast_switch_lock);
}
EXPORT_SYMBOL(cpufreq_enable_fast_switch);

// Gives back one enable. It does nothing for a policy that has fast switching off, so callers need
// not check first.
void cpufreq_disable_fast_switch(struct cpufreq_policy *policy) {
  mutex_lock(&cpufreq_fast_switch_lock);
  if (policy->fast_switch_enabled) {
    policy->fast_switch_enabled = false;
    if (!WARN_ON(cpufreq_fast_switch_count <= 0)) cpufreq_fast_switch_count--;
  }
  mutex_unlock(&cpufreq_fast_switch_lock);
}
EXPORT_SYMBOL(cpufreq_disable_fast_switch);

// Switches without notifiers, the transition slot or the rwsem, and does not rescale the delay
// loop. The driver must provide fast_switch.
unsigned int cpufreq_driver_fast_switch(struct cpufreq_policy *policy, unsigned int target_freq) {
  target_freq = clamp_freq(policy, target_freq);
  unsigned int f = cpufreq_driver_ptr->fast_switch(policy, target_freq);
  // A return of 0 means the driver did not switch, so cur and the statistics stay as they were.
  if (!f) return 0;
  policy->cur = f;
  cpufreq_stats_record_transition(policy, f);
  return f;
}
EXPORT_SYMBOL(cpufreq_driver_fast_switch);

// Adds a listener to the transition or the policy chain. Only the transition chain conflicts with
// fast switching.
int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list) {
  if (cpufreq_disabled()) return -EINVAL;
  init_transition_chain();
  int ret;
  switch (list) {
  case CPUFREQ_TRANSITION_NOTIFIER:
    mutex_lock(&cpufreq_fast_switch_lock);
    // At least one policy switches without notifications, so a new listener would miss its
    // changes. The check and the registration share one lock hold, which keeps fast switching from
    // being enabled between them.
    if (cpufreq_fast_switch_count > 0) {
      mutex_unlock(&cpufreq_fast_switch_lock);
      return -EBUSY;
    }
    ret = srcu_notifier_chain_register(&cpufreq_transition_notifier_list, nb);
    // Counts down only when registration succeeded, so the counter matches the length of the
    // chain.
    if (!ret) cpufreq_fast_switch_count--;
    mutex_unlock(&cpufreq_fast_switch_lock);
    return ret;
  case CPUFREQ_POLICY_NOTIFIER:
    return blocking_notifier_chain_register(&cpufreq_policy_notifier_list, nb);
  default:
    return -EINVAL;
  }
}
EXPORT_SYMBOL(cpufreq_register_notifier);

int cpufreq_unregister_notifier(struct notifier_block *nb, unsigned int list) {
  if (cpufreq_disabled()) return -EINVAL;
  init_transition_chain();
  int ret;
  switch (list) {
  case CPUFREQ_TRANSITION_NOTIFIER:
    mutex_lock(&cpufreq_fast_switch_lock);
    ret = srcu_notifier_chain_unregister(&cpufreq_transition_notifier_list, nb);
    if (!ret && !WARN_ON(cpufreq_fast_switch_count >= 0)) cpufreq_fast_switch_count++;
    mutex_unlock(&cpufreq_fast_switch_lock);
    return ret;
  case CPUFREQ_POLICY_NOTIFIER:
    return blocking_notifier_chain_unregister(&cpufreq_policy_notifier_list, nb);
  default:
    return -EINVAL;
  }
}
EXPORT_SYMBOL(cpufreq_unregister_notifier);

// ---- governors ----------------------------------------------------------------------------------

static struct cpufreq_governor *find_governor(const char *name) {
  struct cpufreq_governor *t;
  list_for_each_entry(t, &cpufreq_governor_list, node) {
    if (!strncasecmp(name, t->name, CPUFREQ_NAME_LEN)) return t;
  }
  return nullptr;
}

// Returns the governor with its module pinned, or null if it is unknown or its module is going
// away. The caller releases it with cpufreq_governor_put or an equivalent module_put.
struct cpufreq_governor *get_governor(const char *name) {
  mutex_lock(&cpufreq_governor_mutex);
  struct cpufreq_governor *t = find_governor(name);
  if (t && !try_module_get(t->owner)) t = nullptr;
  mutex_unlock(&cpufreq_governor_mutex);
  return t;
}

void cpufreq_governor_put(struct cpufreq_governor *gov) { module_put(gov->owner); }

// Maps the two names a setpolicy driver understands, ignoring case; other text gives
// CPUFREQ_POLICY_UNKNOWN.
unsigned int cpufreq_parse_policy(const char *str) {
  if (!strncasecmp(str, "performance", CPUFREQ_NAME_LEN)) return CPUFREQ_POLICY_PERFORMANCE;
  if (!strncasecmp(str, "powersave", CPUFREQ_NAME_LEN)) return CPUFREQ_POLICY_POWERSAVE;
  return CPUFREQ_POLICY_UNKNOWN;
}

int cpufreq_register_governor(struct cpufreq_governor *gov) {
  if (!gov) return -EINVAL;
  if (cpufreq_disabled()) return -ENODEV;
  mutex_lock(&cpufreq_governor_mutex);
  int err = -EBUSY;
  if (!find_governor(gov->name)) {
    err = 0;
    list_add(&gov->node, &cpufreq_governor_list);
  }
  mutex_unlock(&cpufreq_governor_mutex);
  return err;
}
EXPORT_SYMBOL(cpufreq_register_governor);

// Active policies hold a module reference on their governor, so only inactive ones need to forget
// it here.
void cpufreq_unregister_governor(struct cpufreq_governor *gov) {
  if (!gov || cpufreq_disabled()) return;
  unsigned long flags;
  local_irq_save(flags);
  struct cpufreq_policy *policy;
  list_for_each_entry(policy, &cpufreq_policy_list, node) {
    // An inactive policy remembers its governor by pointer and by name. Both are wiped, so that a
    // later online neither follows a stale pointer nor searches for the removed governor.
    if (policy_is_inactive(policy) && !strcmp(policy->last_governor, gov->name)) {
      policy->governor = nullptr;
      policy->last_governor[0] = '\0';
    }
  }
  local_irq_restore(flags);
  mutex_lock(&cpufreq_governor_mutex);
  list_del(&gov->node);
  mutex_unlock(&cpufreq_governor_mutex);
}
EXPORT_SYMBOL(cpufreq_unregister_governor);

// Prepares policy->governor and takes the module reference that cpufreq_exit_governor drops. On
// failure the reference is already released, so the caller must not call exit.
static int cpufreq_init_governor(struct cpufreq_policy *policy) {
  if (cpufreq_suspended) return 0;
  if (!policy->governor) return -EINVAL;
  // A governor that changes frequency by itself is not allowed with such a driver, so the fallback
  // governor replaces it in the policy.
  if ((policy->governor->flags & CPUFREQ_GOV_DYNAMIC_SWITCHING) &&
      (cpufreq_driver_ptr->flags & CPUFREQ_NO_AUTO_DYNAMIC_SWITCHING)) {
    struct cpufreq_governor *gov = cpufreq_fallback_governor();
    if (!gov) return -EINVAL;
    pr_warn("cpufreq: Can't use %s governor as dynamic switching is disallowed. Fallback to %s governor\n",
            policy->governor->name, gov->name);
    policy->governor = gov;
  }
  if (!try_module_get(policy->governor->owner)) return -EINVAL;
  if (policy->governor->init) {
    int ret = policy->governor->init(policy);
    if (ret) {
      module_put(policy->governor->owner);
      return ret;
    }
  }
  policy->strict_target = !!(policy->governor->flags & CPUFREQ_GOV_STRICT_TARGET);
  return 0;
}

static void cpufreq_exit_governor(struct cpufreq_policy *policy) {
  if (cpufreq_suspended || !policy->governor) return;
  if (policy->governor->exit) policy->governor->exit(policy);
  module_put(policy->governor->owner);
}

// Runs after cpufreq_init_governor. A failed start leaves the governor initialised, so
// cpufreq_set_policy calls exit after it.
static int cpufreq_start_governor(struct cpufreq_policy *policy) {
  if (cpufreq_suspended) return 0;
  if (!policy->governor) return -EINVAL;
  // Brings policy->cur in line with the hardware first, so the governor starts from the real
  // frequency.
  if (cpufreq_driver_ptr->get) cpufreq_verify_current_freq(policy, false);
  if (policy->governor->start) {
    int ret = policy->governor->start(policy);
    if (ret) return ret;
  }
  // A freshly started governor must be told the current limits at once, since otherwise it would
  // hear of them only at the next change.
  if (policy->governor->limits) policy->governor->limits(policy);
  return 0;
}

static void cpufreq_stop_governor(struct cpufreq_policy *policy) {
  if (cpufreq_suspended || !policy->governor) return;
  if (policy->governor->stop) policy->governor->stop(policy);
}

static void cpufreq_governor_limits(struct cpufreq_policy *policy) {
  if (cpufreq_suspended || !policy->governor) return;
  if (policy->governor->limits) policy->governor->limits(policy);
}

// Applies the current QoS limits and, if asked, changes the governor or policy. The callers here
// hold the rwsem for writing. On failure it tries to return to the old governor and still reports
// the error.
int cpufreq_set_policy(struct cpufreq_policy *policy, struct cpufreq_governor *new_gov, unsigned int new_pol) {
  // The driver checks and adjusts a scratch copy, so a rejected set of limits leaves the policy's
  // own min and max unchanged.
  struct cpufreq_policy_data data = {};
  data.cpuinfo_max_freq = policy->cpuinfo_max_freq;
  data.cpuinfo_min_freq = policy->cpuinfo_min_freq;
  data.transition_latency = policy->transition_latency;
  data.freq_table = policy->freq_table;
  data.cpu = policy->cpu;
  data.min = (unsigned int)freq_qos_read_value(&policy->constraints, FREQ_QOS_MIN);
  data.max = (unsigned int)freq_qos_read_value(&policy->constraints, FREQ_QOS_MAX);
  int ret = cpufreq_driver_ptr->verify(&data);
  if (ret) return ret;
  policy->min = data.min;
  policy->max = data.max;
  // Forgets the cached target, because its index was looked up under the old limits. No request
  // clamped to an ordinary maximum equals this value.
  policy->cached_target_freq = 0xFFFFFFFFu;

  if (cpufreq_driver_ptr->setpolicy) {
    policy->policy = new_pol;
    return cpufreq_driver_ptr->setpolicy(policy);
  }
  // The same governor keeps running and only hears about the limits, which is how
  // refresh_frequency_limits avoids a restart.
  if (new_gov == policy->governor) {
    cpufreq_governor_limits(policy);
    return 0;
  }
  struct cpufreq_governor *old_gov = policy->governor;
  // The old governor is fully stopped and released before the new one is set up, so two governors
  // do not drive the same policy at once.
  if (old_gov) {
    cpufreq_stop_governor(policy);
    cpufreq_exit_governor(policy);
  }
  policy->governor = new_gov;
  ret = cpufreq_init_governor(policy);
  if (!ret) {
    ret = cpufreq_start_governor(policy);
    if (!ret) return 0;
    // Start failed after init had succeeded, so init's work and module reference are undone before
    // rolling back.
    cpufreq_exit_governor(policy);
  }
  policy->governor = old_gov;
  if (old_gov) {
    // If the old governor cannot be initialised again, the policy is left with none, and the
    // helpers treat null as nothing to do.
    if (cpufreq_init_governor(policy)) policy->governor = nullptr;
    else cpufreq_start_governor(policy);
  }
  return ret;
}

// Reruns cpufreq_set_policy with the present governor and policy, so only the limits can change.
// Callers in this code hold the rwsem for writing.
void refresh_frequency_limits(struct cpufreq_policy *policy) {
  if (!policy_is_inactive(policy)) cpufreq_set_policy(policy, policy->governor, policy->policy);
}
EXPORT_SYMBOL(refresh_frequency_limits);

static void handle_update(struct work_item *work) {
  struct cpufreq_policy *policy = container_of(work, struct cpufreq_policy, update);
  down_write(&policy->rwsem);
  refresh_frequency_limits(policy);
  up_write(&policy->rwsem);
}

// Only queues the work. QoS requests are updated with the rwsem held, for example by
// cpufreq_boost_trigger_state, so applying the limits directly here would deadlock on that lock.
static int cpufreq_notifier_min(struct notifier_block *nb, unsigned long, void *) {
  schedule_work(&container_of(nb, struct cpufreq_policy, nb_min)->update);
  return 0;
}
static int cpufreq_notifier_max(struct notifier_block *nb, unsigned long, void *) {
  schedule_work(&container_of(nb, struct cpufreq_policy, nb_max)->update);
  return 0;
}

// Checks the real frequency and then reapplies the limits. A target driver that has a get callback
// is left alone while suspended or when its reading is 0.
void cpufreq_update_policy(unsigned int cpu) {
  struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
  if (!policy) return;
  down_write(&policy->rwsem);
  if (!policy_is_inactive(policy)) {
    bool go = true;
    if (cpufreq_driver_ptr->get && has_target()) {
      if (cpufreq_suspended || WARN_ON(!cpufreq_verify_current_freq(policy, false))) go = false;
    }
    if (go) refresh_frequency_limits(policy);
  }
  up_write(&policy->rwsem);
  cpufreq_cpu_put(policy);
}
EXPORT_SYMBOL(cpufreq_update_policy);

void cpufreq_update_limits(unsigned int cpu) {
  if (cpufreq_driver_ptr && cpufreq_driver_ptr->update_limits) cpufreq_driver_ptr->update_limits(cpu);
  else cpufreq_update_policy(cpu);
}
EXPORT_SYMBOL(cpufreq_update_limits);

// ---- policies -----------------------------------------------------------------------------------

static struct cpufreq_policy *cpufreq_policy_alloc(unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  struct cpufreq_policy *policy = (struct cpufreq_policy *)kzalloc(sizeof(*policy), GFP_KERNEL);
  if (!policy) return nullptr;
  init_completion(&policy->kobj_released);
  int ret = kobject_init_and_add(&policy->kobj, &cpufreq_policy_kind, cpufreq_global_kobject, "policy%u", cpu);
  if (ret) {
    dev_err(dev, "%s: failed to init policy->kobj: %d\n", "cpufreq_policy_alloc", ret);
    kobject_put(&policy->kobj);
    // The kobject lives inside the policy, so the memory may be freed only once its last reference
    // is gone and the release has signalled completion.
    wait_for_completion(&policy->kobj_released);
    kfree(policy);
    return nullptr;
  }
  freq_qos_constraints_init(&policy->constraints);
  policy->nb_min.notifier_call = cpufreq_notifier_min;
  policy->nb_max.notifier_call = cpufreq_notifier_max;
  ret = freq_qos_add_notifier(&policy->constraints, FREQ_QOS_MIN, &policy->nb_min);
  if (ret) {
    dev_err(dev, "Failed to register MIN QoS notifier: %d (%u)\n", ret, cpu);
    goto err_kobj;
  }
  ret = freq_qos_add_notifier(&policy->constraints, FREQ_QOS_MAX, &policy->nb_max);
  if (ret) {
    dev_err(dev, "Failed to register MAX QoS notifier: %d (%u)\n", ret, cpu);
    freq_qos_remove_notifier(&policy->constraints, FREQ_QOS_MIN, &policy->nb_min);
    goto err_kobj;
  }
  INIT_LIST_HEAD(&policy->node);
  init_rwsem(&policy->rwsem);
  init_waitqueue_head(&policy->transition_wait);
  INIT_WORK(&policy->update, handle_update);
  policy->cpu = cpu;
  return policy;
err_kobj:
  kobject_put(&policy->kobj);
  wait_for_completion(&policy->kobj_released);
  kfree(policy);
  return nullptr;
}

static void remove_cpu_dev_symlink(unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  if (dev) sysfs_remove_link(&dev->kobj, "cpufreq");
}

static void add_cpu_dev_symlink(struct cpufreq_policy *policy, unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  if (!dev) return;
  if (sysfs_create_link(&dev->kobj, &policy->kobj, "cpufreq")) dev_err(dev, "cpufreq symlink creation failed\n");
}

// Takes the policy apart and frees it. It must be called without the rwsem, which it takes itself,
// and it blocks until everyone who holds a reference has dropped it.
static void cpufreq_policy_free(struct cpufreq_policy *policy) {
  unsigned long flags;
  local_irq_save(flags);
  // Unpublished first, so that no new cpufreq_cpu_get can find the policy while it is being
  // dismantled.
  list_del_init(&policy->node);
  cpufreq_cpu_data = nullptr;
  local_irq_restore(flags);
  freq_qos_remove_notifier(&policy->constraints, FREQ_QOS_MAX, &policy->nb_max);
  freq_qos_remove_notifier(&policy->constraints, FREQ_QOS_MIN, &policy->nb_min);
  // Comes after the notifiers are removed, since they could otherwise queue the work again once it
  // had been cancelled.
  cancel_work_sync(&policy->update);
  // cpufreq_online sets max_freq_req just before it announces CREATE, so listeners get a REMOVE
  // only for a policy they were told about.
  if (policy->max_freq_req) {
    blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_REMOVE_POLICY, policy);
    freq_qos_remove_request(policy->max_freq_req);
  }
  if (policy->min_freq_req) freq_qos_remove_request(policy->min_freq_req);
  // Frees both requests, because the maximum is the second element of the same allocation.
  kfree(policy->min_freq_req);
  down_write(&policy->rwsem);
  cpufreq_stats_free_table(policy);
  up_write(&policy->rwsem);
  kobject_put(&policy->kobj);
  wait_for_completion(&policy->kobj_released);
  kfree(policy);
}

// Chooses what a policy starts with. Target drivers try the last governor, then default_governor,
// then the built-in default; setpolicy drivers try last_policy, then the parsed default_governor,
// then the value the driver's init left in the policy.
static int cpufreq_init_policy(struct cpufreq_policy *policy) {
  struct cpufreq_governor *gov = nullptr;
  unsigned int pol = CPUFREQ_POLICY_UNKNOWN;
  if (has_target()) {
    gov = get_governor(policy->last_governor);
    if (!gov && default_governor[0]) gov = get_governor(default_governor);
    if (!gov) {
      gov = cpufreq_default_governor();
      if (gov && !try_module_get(gov->owner)) gov = nullptr;
    }
    if (!gov) return -ENODATA;
  } else {
    if (policy->last_policy) pol = policy->last_policy;
    else {
      pol = cpufreq_parse_policy(default_governor);
      if (!pol) pol = policy->policy;
    }
    if (pol != CPUFREQ_POLICY_PERFORMANCE && pol != CPUFREQ_POLICY_POWERSAVE) return -ENODATA;
  }
  int ret = cpufreq_set_policy(policy, gov, pol);
  // Drops the reference taken for the lookup. cpufreq_init_governor took its own, so a governor in
  // use stays pinned.
  if (gov) module_put(gov->owner);
  return ret;
}

// Brings the policy up, either newly built or revived after cpufreq_offline. Allocation, driver
// setup, QoS requests, sysfs and governor start follow in that order, and the labels at the end
// undo them.
static int cpufreq_online(unsigned int cpu) {
  struct cpufreq_policy *policy = cpufreq_cpu_data;
  bool new_policy;
  int ret;
  if (policy && !policy_is_inactive(policy)) return 0;  // one CPU: it is covered
  if (policy) {
    new_policy = false;
    policy->cpu = cpu;
    // With the pointer cleared, cpufreq_set_policy sees a change and starts the governor from
    // scratch instead of only passing it limits. The choice itself survives by name in
    // last_governor.
    policy->governor = nullptr;
  } else {
    new_policy = true;
    policy = cpufreq_policy_alloc(cpu);
    if (!policy) return -ENOMEM;
  }

  policy->cpus = 1ul << cpu;
  // A driver's online step brings back a policy its offline step took down;
  // a new policy is always set up by init.
  if (!new_policy && cpufreq_driver_ptr->online) {
    ret = cpufreq_driver_ptr->online(policy);
    if (ret) goto out_exit;
  } else {
    ret = cpufreq_driver_ptr->init(policy);
    if (ret) {
      if (new_policy) cpufreq_policy_free(policy);
      return ret;
    }
    // The table comes from init, so it can be checked only now. A bad table goes to out_exit,
    // which lets the driver undo its init.
    ret = cpufreq_table_validate_and_sort(policy);
    if (ret) goto out_exit;
    policy->related_cpus = policy->cpus;
  }

  down_write(&policy->rwsem);
  policy->cpus &= 1ul;  // CPU 0 is the online one

  if (new_policy) {
    cpufreq_cpu_data = policy;
    add_cpu_dev_symlink(policy, cpu);
    // One allocation for two requests, the minimum first and the maximum second. They start at the
    // widest defaults, so they do not restrict anything yet.
    policy->min_freq_req = (struct freq_qos_req *)kzalloc(2 * sizeof(struct freq_qos_req), GFP_KERNEL);
    if (!policy->min_freq_req) {
      ret = -ENOMEM;
      goto out_destroy;
    }
    ret = freq_qos_add_request(&policy->constraints, policy->min_freq_req, FREQ_QOS_MIN, FREQ_QOS_MIN_DEFAULT_VALUE);
    if (ret < 0) {
      kfree(policy->min_freq_req);
      // Cleared so that cpufreq_policy_free neither removes a request that was not added nor frees
      // it a second time.
      policy->min_freq_req = nullptr;
      goto out_destroy;
    }
    ret = freq_qos_add_request(&policy->constraints, policy->min_freq_req + 1, FREQ_QOS_MAX,
                               FREQ_QOS_MAX_DEFAULT_VALUE);
    // max_freq_req is still null here, so cleanup removes and frees only the minimum request.
    if (ret < 0) goto out_destroy;
    policy->max_freq_req = policy->min_freq_req + 1;
    blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_CREATE_POLICY, policy);
  }

  if (cpufreq_driver_ptr->get && has_target()) {
    policy->cur = cpufreq_driver_ptr->get(policy->cpu);
    // A reading of 0 means failure, and a governor cannot start from an unknown frequency.
    if (!policy->cur) {
      ret = -EIO;
      pr_err("cpufreq: %s: ->get() failed\n", "cpufreq_online");
      goto out_destroy;
    }
  }

  // Firmware may leave the CPU at a frequency that is not in the table. This moves it to a listed
  // one before a governor takes over.
  if ((cpufreq_driver_ptr->flags & CPUFREQ_NEED_INITIAL_FREQ_CHECK) && has_target() &&
      cpufreq_frequency_table_get_index(policy, policy->cur) < 0) {
    unsigned int old = policy->cur;
    // Asking for one less than the current value gets past the shortcut for an unchanged target. A
    // failure is tolerated, and the message below prints whatever cur is afterwards.
    ret = __cpufreq_driver_target(policy, old - 1, CPUFREQ_RELATION_L);
    (void)ret;
    pr_info("cpufreq: %s: CPU%d: Running at unlisted initial frequency: %u KHz, changing to: %u KHz\n",
            "cpufreq_online", policy->cpu, old, policy->cur);
  }

  // Sysfs files, statistics and list membership outlive an offline, so a revived policy already
  // has them.
  if (new_policy) {
    ret = cpufreq_add_dev_interface(policy);
    if (ret) goto out_destroy;
    cpufreq_stats_create_table(policy);
    unsigned long flags;
    local_irq_save(flags);
    list_add(&policy->node, &cpufreq_policy_list);
    local_irq_restore(flags);
  }

  ret = cpufreq_init_policy(policy);
  if (ret) {
    pr_err("cpufreq: %s: Failed to initialize policy for cpu: %d (%d)\n", "cpufreq_online", cpu, ret);
    goto out_destroy;
  }
  up_write(&policy->rwsem);
  kobject_uevent(&policy->kobj, KOBJ_ADD);
  if (cpufreq_driver_ptr->ready) cpufreq_driver_ptr->ready(policy);
  return 0;

out_destroy:
  // An empty mask marks the policy inactive before the lock is released, so anyone who was waiting
  // for it leaves the policy alone.
  policy->cpus = 0;
  up_write(&policy->rwsem);
  if (new_policy) remove_cpu_dev_symlink(cpu);
  if (cpufreq_driver_ptr->offline) cpufreq_driver_ptr->offline(policy);
// Reached directly when the driver's online step or the table check fails, before the rwsem was
// taken; that is why the unlock sits above this label.
out_exit:
  if (cpufreq_driver_ptr->exit) cpufreq_driver_ptr->exit(policy);
  if (new_policy) cpufreq_policy_free(policy);
  return ret;
}

// Stops the governor and puts the policy to rest without freeing it, so a later cpufreq_online can
// revive it. Freeing is left to cpufreq_remove_dev.
static int cpufreq_offline(unsigned int cpu) {
  struct cpufreq_policy *policy = cpufreq_cpu_data;
  if (!policy) return 0;
  down_write(&policy->rwsem);
  if (has_target()) cpufreq_stop_governor(policy);
  policy->cpus &= ~(1ul << cpu);
  if (!policy_is_inactive(policy)) {
    if (has_target() && cpufreq_start_governor(policy))
      pr_err("cpufreq: %s: Failed to start governor\n", "cpufreq_offline");
    up_write(&policy->rwsem);
    return 0;
  }
  if (has_target()) {
    // The name is kept because the governor may be unregistered before the CPU returns;
    // cpufreq_init_policy looks it up again.
    if (policy->governor) strscpy(policy->last_governor, policy->governor->name, CPUFREQ_NAME_LEN);
  } else {
    policy->last_policy = policy->policy;
  }
  if (cpufreq_driver_ptr->stop_cpu) cpufreq_driver_ptr->stop_cpu(policy);
  if (has_target()) cpufreq_exit_governor(policy);
  // A driver with an offline callback keeps its resources and its table for a quick return.
  // Otherwise exit releases them and the table pointer is cleared, to be set again by init.
  if (cpufreq_driver_ptr->offline) {
    cpufreq_driver_ptr->offline(policy);
  } else if (cpufreq_driver_ptr->exit) {
    cpufreq_driver_ptr->exit(policy);
    policy->freq_table = nullptr;
  } else {
    policy->freq_table = nullptr;
  }
  up_write(&policy->rwsem);
  return 0;
}

static int cpufreq_add_dev(struct device *dev, struct subsys_interface *) {
  unsigned int cpu = dev->id;
  if (cpu != 0) return 0;
  int ret = cpufreq_online(cpu);
  if (ret) return ret;
  struct cpufreq_policy *policy = cpufreq_cpu_data;
  // real_cpus records the CPU devices attached to the policy. Unlike cpus it survives an offline,
  // and it decides when the policy can be freed.
  if (policy && !(policy->real_cpus & (1ul << cpu))) policy->real_cpus |= 1ul << cpu;
  return 0;
}

static void cpufreq_remove_dev(struct device *dev, struct subsys_interface *) {
  unsigned int cpu = dev->id;
  struct cpufreq_policy *policy = cpu == 0 ? cpufreq_cpu_data : nullptr;
  if (!policy) return;
  cpufreq_offline(cpu);
  policy->real_cpus &= ~(1ul << cpu);
  remove_cpu_dev_symlink(cpu);
  if (!policy->real_cpus) {
    // With an offline callback, cpufreq_offline has not called exit, so it is due now. Without
    // one, exit has already run.
    if (cpufreq_driver_ptr->offline && cpufreq_driver_ptr->exit) cpufreq_driver_ptr->exit(policy);
    cpufreq_policy_free(policy);
  }
}

static struct subsys_interface cpufreq_interface = {
    "cpufreq", &cpu_subsys, LIST_HEAD_INIT(cpufreq_interface.node), cpufreq_add_dev, cpufreq_remove_dev,
};

// ---- boost --------------------------------------------------------------------------------------

static int cpufreq_boost_set_sw(struct cpufreq_policy *policy, int state) {
  if (!policy->freq_table) return -ENXIO;
  int ret = cpufreq_frequency_table_cpuinfo(policy, policy->freq_table);
  if (ret) {
    pr_err("cpufreq: %s: Policy frequency update failed\n", "cpufreq_boost_set_sw");
    return ret;
  }
  ret = freq_qos_update_request(policy->max_freq_req, (s32)policy->max);
  // The QoS call can return a positive value when the limit changed, so anything not negative is
  // reported as 0.
  return ret < 0 ? ret : 0;
}

bool cpufreq_boost_enabled(void) { return cpufreq_driver_ptr && cpufreq_driver_ptr->boost_enabled; }
EXPORT_SYMBOL(cpufreq_boost_enabled);

// Returns at once if boost is already in the wanted state. Any nonzero state counts as on.
int cpufreq_boost_trigger_state(int state) {
  if (!cpufreq_driver_ptr || cpufreq_driver_ptr->boost_enabled == !!state) return 0;
  unsigned long flags;
  local_irq_save(flags);
  // Set before the callbacks run, so that they see the new state; it is put back if one of them
  // fails.
  cpufreq_driver_ptr->boost_enabled = !!state;
  local_irq_restore(flags);
  struct cpufreq_policy *policy;
  list_for_each_entry(policy, &cpufreq_policy_list, node) {
    if (policy_is_inactive(policy)) continue;
    down_write(&policy->rwsem);
    int ret = cpufreq_driver_ptr->set_boost(policy, state);
    up_write(&policy->rwsem);
    if (ret) {
      local_irq_save(flags);
      cpufreq_driver_ptr->boost_enabled = !state;
      local_irq_restore(flags);
      pr_err("cpufreq: %s: Cannot %s BOOST\n", "cpufreq_boost_trigger_state", state ? "enable" : "disable");
      return ret;
    }
  }
  return 0;
}

// Lets a driver without its own set_boost use the table-based one. If a callback is already
// present there is nothing to add.
int cpufreq_enable_boost_support(void) {
  if (!cpufreq_driver_ptr) return -EINVAL;
  if (cpufreq_driver_ptr->set_boost) return 0;
  cpufreq_driver_ptr->set_boost = cpufreq_boost_set_sw;
  int ret = cpufreq_create_boost_file();
  if (ret) pr_err("cpufreq: %s: cannot register global BOOST sysfs file\n", "create_boost_sysfs_file");
  return ret;
}
EXPORT_SYMBOL(cpufreq_enable_boost_support);

// ---- driver registration ------------------------------------------------------------------------

int cpufreq_register_driver(struct cpufreq_driver *drv) {
  if (cpufreq_disabled()) return -ENODEV;
  // The policy hangs off CPU 0's device, so until that exists the driver is asked to try again
  // later.
  if (!get_cpu_device(0)) return -EPROBE_DEFER;
  // A driver must have either setpolicy or a target callback, not both and not neither: setpolicy
  // alone gives 1 ^ 0 and passes, both give 1 ^ 1 and fail. The intermediate callbacks and the
  // online/offline callbacks must each come as a pair.
  if (!drv || !drv->verify || !drv->init ||
      !(!!drv->setpolicy ^ (drv->target || drv->target_index)) ||
      (drv->setpolicy && (drv->target || drv->target_index)) ||
      (!!drv->get_intermediate != !!drv->target_intermediate) || (!!drv->online != !!drv->offline))
    return -EINVAL;
  init_transition_chain();
  unsigned long flags;
  local_irq_save(flags);
  if (cpufreq_driver_ptr) {
    local_irq_restore(flags);
    return -EEXIST;
  }
  // Published before the interface is registered, because registration adds the CPU and
  // cpufreq_online calls through this pointer at once.
  cpufreq_driver_ptr = drv;
  local_irq_restore(flags);

  int ret;
  // The core knows the frequency only when it sets it itself. A setpolicy driver changes it
  // unseen, so invariance stays off and the delay loop is left unscaled.
  if (!drv->setpolicy) cpufreq_freq_invariance = true;
  else drv->flags |= CPUFREQ_CONST_LOOPS;
  if (drv->set_boost) {
    ret = cpufreq_create_boost_file();
    if (ret) {
      pr_err("cpufreq: %s: cannot register global BOOST sysfs file\n", "create_boost_sysfs_file");
      goto err_null;
    }
  }
  ret = subsys_interface_register(&cpufreq_interface);
  if (ret) goto err_boost;
  // Unless the driver is sticky, an empty list means that no CPU came up with it, so the
  // registration is undone.
  if (!(drv->flags & CPUFREQ_STICKY) && list_empty(&cpufreq_policy_list)) {
    ret = -ENODEV;
    goto err_if;
  }
  ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "cpufreq:online", false, cpufreq_online, cpufreq_offline, false);
  if (ret < 0) goto err_if;
  // A dynamic hotplug state is allotted at setup, and the number is kept so that
  // cpufreq_unregister_driver can remove it.
  cpufreq_hp_state = ret;
  return 0;

// The labels undo the steps in reverse order, and the driver pointer goes last because removing
// the interface still calls the driver.
err_if:
  subsys_interface_unregister(&cpufreq_interface);
err_boost:
  if (drv->set_boost) cpufreq_remove_boost_file();
err_null:
  cpufreq_freq_invariance = false;
  local_irq_save(flags);
  cpufreq_driver_ptr = nullptr;
  local_irq_restore(flags);
  return ret;
}
EXPORT_SYMBOL(cpufreq_register_driver);

int cpufreq_unregister_driver(struct cpufreq_driver *drv) {
  if (!cpufreq_driver_ptr || drv != cpufreq_driver_ptr) return -EINVAL;
  // Takes down the policies first, while cpufreq_driver_ptr is still valid for the exit calls that
  // this makes.
  subsys_interface_unregister(&cpufreq_interface);
  if (drv->set_boost) cpufreq_remove_boost_file();
  // Removes the callback that cpufreq_enable_boost_support put in, so the same driver structure
  // starts clean if it is registered again.
  if (drv->set_boost == cpufreq_boost_set_sw) drv->set_boost = nullptr;
  cpufreq_freq_invariance = false;
  if (cpufreq_hp_state > 0) __cpuhp_remove_state(cpufreq_hp_state, false);
  cpufreq_hp_state = 0;
  // Makes the next driver's first transition record a new reference pair for the delay loop.
  lpj_ref_freq = 0;
  unsigned long flags;
  local_irq_save(flags);
  cpufreq_driver_ptr = nullptr;
  local_irq_restore(flags);
  return 0;
}
EXPORT_SYMBOL(cpufreq_unregister_driver);

// ---- suspend ------------------------------------------------------------------------------------

void cpufreq_suspend(void) {
  if (!cpufreq_driver_ptr) return;
  struct cpufreq_policy *policy;
  list_for_each_entry(policy, &cpufreq_policy_list, node) {
    if (policy_is_inactive(policy)) continue;
    if (has_target()) {
      down_write(&policy->rwsem);
      cpufreq_stop_governor(policy);
      up_write(&policy->rwsem);
    }
    if (cpufreq_driver_ptr->suspend && cpufreq_driver_ptr->suspend(policy))
      pr_err("cpufreq: %s: Failed to suspend driver: %s\n", "cpufreq_suspend", cpufreq_driver_ptr->name);
  }
  // Set last, because cpufreq_stop_governor does nothing once it is true.
  cpufreq_suspended = true;
}

void cpufreq_resume(void) {
  if (!cpufreq_driver_ptr || !cpufreq_suspended) return;
  // Cleared first, since cpufreq_start_governor would otherwise return 0 without starting
  // anything.
  cpufreq_suspended = false;
  struct cpufreq_policy *policy;
  list_for_each_entry(policy, &cpufreq_policy_list, node) {
    if (policy_is_inactive(policy)) continue;
    if (cpufreq_driver_ptr->resume && cpufreq_driver_ptr->resume(policy)) {
      pr_err("cpufreq: %s: Failed to resume driver: %p\n", "cpufreq_resume", policy);
      // If the driver did not come back, its governor stays stopped, and the loop goes on to the
      // next policy.
      continue;
    }
    if (has_target()) {
      down_write(&policy->rwsem);
      int ret = cpufreq_start_governor(policy);
      up_write(&policy->rwsem);
      if (ret) pr_err("cpufreq: %s: Failed to start governor for policy: %p\n", "cpufreq_resume", policy);
    }
  }
}

// Creates the global cpufreq directory under the CPU subsystem's root device, which must exist
// before a driver registers because policies are created inside it.
static int __init cpufreq_core_init(void) {
  struct cpufreq_governor *gov = cpufreq_default_governor();
  init_transition_chain();
  if (cpufreq_disabled()) return -ENODEV;
  struct kobject *root = cpu_subsys.root_device ? &cpu_subsys.root_device->kobj : nullptr;
  cpufreq_global_kobject = kobject_create_and_add("cpufreq", root);
  BUG_ON(!cpufreq_global_kobject);
  // A name given as a parameter is kept; the built-in default only fills the gap.
  if (!default_governor[0] && gov) strscpy(default_governor, gov->name, CPUFREQ_NAME_LEN);
  return 0;
}
core_initcall(cpufreq_core_init);
