// The demand-based sampling layer: the tunables object, the scheduler hook
// that starts a sample, the work that runs it, and the load computation.
#include "nolvo/kernel.h"
#include "nolvo/cputime.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/jiffies.h"
#include "nolvo/math64.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "cpufreq_governor.h"

// Samples CPU load on demand for a governor built on top of it. A scheduler hook decides when a
// sample is due and queues an irq_work, which queues a work item; that work calls the governor's
// gov_dbs_update, which may call dbs_update for the load, and the returned delay decides when the
// hook fires again. Init and exit attach and detach the per-policy state and the reference-counted
// tunables, while start and stop arm and drain the sampling chain. Locks nest in the order
// gov_dbs_data_mutex, the set's update_lock, then a policy's update_mutex.
static DEFINE_MUTEX(gov_dbs_data_mutex);
struct cpu_dbs cpu0_dbs;

u64 get_cpu_idle_time(unsigned int cpu, u64 *wall, int io_busy) {
  u64 cur_wall = jiffies64_to_nsecs(jiffies_64);
  const u64 *st = kernel_cpustat.cpustat;
  u64 busy = st[CPUTIME_USER] + st[CPUTIME_SYSTEM] + st[CPUTIME_IRQ] + st[CPUTIME_SOFTIRQ] + st[CPUTIME_STEAL] +
             st[CPUTIME_NICE];
  // Idle time is derived as whatever part of the wall clock was not accounted as busy. The clamp
  // keeps the result at 0 when accounting runs ahead of jiffies, where the subtraction would wrap.
  // Both outputs are converted from nanoseconds to microseconds.
  u64 idle = cur_wall > busy ? cur_wall - busy : 0;
  if (wall) *wall = div64_u64(cur_wall, 1000);
  return div64_u64(idle, 1000);
}
EXPORT_SYMBOL(get_cpu_idle_time);

// ---- tunables -----------------------------------------------------------------------------------

static ssize_t governor_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct gov_attr_set *attr_set = container_of(kobj, struct gov_attr_set, kobj);
  struct governor_attr *gattr = container_of(attr, struct governor_attr, attr);
  return gattr->show(attr_set, buf);
}

static ssize_t governor_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t count) {
  struct gov_attr_set *attr_set = container_of(kobj, struct gov_attr_set, kobj);
  struct governor_attr *gattr = container_of(attr, struct governor_attr, attr);
  mutex_lock(&attr_set->update_lock);
  // A count of 0 means the last user is gone, so the write is refused with -EBUSY. Holding
  // update_lock across the store callback also keeps policy_list stable while the callback walks
  // it.
  ssize_t ret = attr_set->usage_count ? gattr->store(attr_set, buf, count) : -EBUSY;
  mutex_unlock(&attr_set->update_lock);
  return ret;
}

const struct sysfs_ops governor_sysfs_ops = {governor_show, governor_store};

void gov_attr_set_init(struct gov_attr_set *attr_set, struct list_head *list_node) {
  INIT_LIST_HEAD(&attr_set->policy_list);
  mutex_init(&attr_set->update_lock);
  // The creating policy is the first user, so its node goes on the list without a separate
  // gov_attr_set_get.
  attr_set->usage_count = 1;
  list_add(list_node, &attr_set->policy_list);
}
EXPORT_SYMBOL(gov_attr_set_init);

void gov_attr_set_get(struct gov_attr_set *attr_set, struct list_head *list_node) {
  mutex_lock(&attr_set->update_lock);
  attr_set->usage_count++;
  list_add(list_node, &attr_set->policy_list);
  mutex_unlock(&attr_set->update_lock);
}
EXPORT_SYMBOL(gov_attr_set_get);

// Returns the number of users left. On 0 the sysfs object's reference has been dropped too, and
// the caller is the one who frees the enclosing record.
unsigned int gov_attr_set_put(struct gov_attr_set *attr_set, struct list_head *list_node) {
  mutex_lock(&attr_set->update_lock);
  list_del(list_node);
  unsigned int count = --attr_set->usage_count;
  mutex_unlock(&attr_set->update_lock);
  if (count) return count;
  kobject_put(&attr_set->kobj);
  return 0;
}
EXPORT_SYMBOL(gov_attr_set_put);

ssize_t store_sampling_rate(struct gov_attr_set *attr_set, const char *buf, size_t count) {
  struct dbs_data *dbs_data = to_dbs_data(attr_set);
  unsigned int rate;
  if (sscanf(buf, "%u", &rate) != 1 || rate < MIN_SAMPLING_RATE_US) return -EINVAL;
  dbs_data->sampling_rate = rate;
  struct policy_dbs *pd;
  // Runs under update_lock, taken by governor_store. Zeroing the delay makes a shorter rate take
  // effect without waiting out the old period; in the ondemand governor it also cancels a pending
  // low-frequency phase, which requires a positive delay.
  list_for_each_entry(pd, &attr_set->policy_list, node) {
    mutex_lock(&pd->update_mutex);
    pd->sample_delay_ns = 0;  // sample at the next hook call
    mutex_unlock(&pd->update_mutex);
  }
  return count;
}
EXPORT_SYMBOL(store_sampling_rate);

// Moves the baselines to now, so the next dbs_update measures only from this point. The nice
// baseline is kept current only while ignore_nice_load is set, hence the need to call this when
// that tunable is switched on.
static void rebase_cpu(struct dbs_data *dbs_data, struct cpu_dbs *cdbs) {
  cdbs->prev_cpu_idle = get_cpu_idle_time(0, &cdbs->prev_update_time, dbs_data->io_is_busy);
  if (dbs_data->ignore_nice_load) cdbs->prev_cpu_nice = kernel_cpustat.cpustat[CPUTIME_NICE];
}

void gov_update_cpu_data(struct dbs_data *dbs_data) {
  struct policy_dbs *pd;
  list_for_each_entry(pd, &dbs_data->attr_set.policy_list, node) {
    (void)pd;
    rebase_cpu(dbs_data, &cpu0_dbs);  // every policy covers CPU 0 only
  }
}
EXPORT_SYMBOL(gov_update_cpu_data);

// ---- load ---------------------------------------------------------------------------------------

unsigned int dbs_update(struct cpufreq_policy *policy) {
  struct policy_dbs *pd = (struct policy_dbs *)policy->governor_data;
  struct dbs_data *dbs_data = pd->dbs_data;
  // Expected length of the period just ended, with the multiplier that was in force during it. It
  // is the yardstick for spotting a long idle stretch below.
  unsigned int sampling = dbs_data->sampling_rate * pd->rate_mult;
  unsigned int max_load = 0, idle_periods = 0xFFFFFFFFu;
  struct cpu_dbs *j = &cpu0_dbs;  // the policy's one CPU
  u64 update_time, cur_idle = get_cpu_idle_time(0, &update_time, dbs_data->io_is_busy);
  unsigned int time_elapsed = (unsigned int)(update_time - j->prev_update_time);
  j->prev_update_time = update_time;
  unsigned int idle_time = (unsigned int)(cur_idle - j->prev_cpu_idle);
  j->prev_cpu_idle = cur_idle;
  if (dbs_data->ignore_nice_load) {
    u64 nice = kernel_cpustat.cpustat[CPUTIME_NICE];
    // get_cpu_idle_time counts nice time as busy, so ignoring it means adding its growth back to
    // the idle side.
    idle_time += (unsigned int)div64_u64(nice - j->prev_cpu_nice, 1000);
    j->prev_cpu_nice = nice;
  }
  unsigned int load;
  // No clock progress since the last sample: reuse the previous load and avoid dividing by zero.
  if (!time_elapsed) {
    load = j->prev_load;
  } else if (idle_time > 2 * sampling && j->prev_load) {
    // After a long idle stretch the computed load would be close to 0 even if a burst has just
    // begun, so the load from before the idle is reused. Clearing prev_load allows this once; the
    // next sample computes a real value. With a 20000 us period, the idle time must exceed 40000
    // us.
    load = j->prev_load;
    j->prev_load = 0;
  } else {
    // With 20000 us elapsed and 5000 us idle the load is 100 * 15000 / 20000 = 75. If idle exceeds
    // elapsed the subtraction would wrap, so the load becomes 100 for a delta that is negative as
    // an int and 0 otherwise.
    if (time_elapsed >= idle_time) load = (unsigned int)(100ull * (time_elapsed - idle_time) / time_elapsed);
    else load = (int)idle_time < 0 ? 100 : 0;
    j->prev_load = load;
  }
  if (idle_time > 2 * sampling) {
    // Whole sampling periods slept through: 100000 us idle at 20000 us gives 5. Without a long
    // idle, idle_periods keeps its all-ones value.
    unsigned int periods = idle_time / sampling;
    if (periods < idle_periods) idle_periods = periods;
  }
  if (load > max_load) max_load = load;
  pd->idle_periods = idle_periods;
  return max_load;
}
EXPORT_SYMBOL(dbs_update);

// ---- sampling -----------------------------------------------------------------------------------

static void dbs_work_handler(struct work_item *work) {
  struct policy_dbs *pd = container_of(work, struct policy_dbs, work);
  struct cpufreq_policy *policy = pd->policy;
  struct dbs_governor *gov = dbs_governor_of(policy);
  mutex_lock(&pd->update_mutex);
  // The callback returns microseconds; widening before the multiplication keeps long delays from
  // overflowing 32 bits. update_mutex serialises this with limits changes and sampling_rate
  // writes.
  pd->sample_delay_ns = (s64)gov->gov_dbs_update(policy) * 1000;
  mutex_unlock(&pd->update_mutex);
  // The counter is reset before the flag. In the other order, a hook on a shared policy could pass
  // the flag, increment a stale counter to 2 and drop its sample.
  atomic_set(&pd->work_count, 0);
  WRITE_ONCE(pd->work_in_progress, false);
}

// The hook runs in scheduler context, where it cannot sleep, so this step hands over to a
// workqueue, where the mutex can be taken.
static void dbs_irq_work(struct irq_work *irq_work) {
  struct policy_dbs *pd = container_of(irq_work, struct policy_dbs, irq_work);
  queue_work_on(0, system_wq, &pd->work);
}

static void dbs_update_util_handler(struct update_util_data *data, u64 time, unsigned int flags) {
  struct cpu_dbs *cdbs = container_of(data, struct cpu_dbs, update_util);
  struct policy_dbs *pd = cdbs->policy_dbs;
  if (!pd || !cpufreq_policy_updatable_here(pd->policy, 0)) return;
  if (READ_ONCE(pd->work_in_progress)) return;
  u64 lst = READ_ONCE(pd->last_sample_time);
  if ((s64)(time - lst) < pd->sample_delay_ns) return;
  if (pd->is_shared) {
    // Hooks on several CPUs may get here together; the one that raises the counter to 1 goes on.
    if (atomic_inc_return(&pd->work_count) != 1) return;
    // Another CPU may have run a whole sample between the first read and the increment. A changed
    // timestamp shows that, so the claim is released and nothing is queued.
    if (lst != READ_ONCE(pd->last_sample_time)) {
      atomic_set(&pd->work_count, 0);
      return;
    }
  }
  pd->last_sample_time = time;
  // Set before queuing, because the handler clears it: setting it afterwards could overwrite that
  // clear and block sampling for good.
  pd->work_in_progress = true;
  irq_work_queue(&pd->irq_work);
}

int cpufreq_dbs_governor_init(struct cpufreq_policy *policy) {
  struct dbs_governor *gov = dbs_governor_of(policy);
  if (policy->governor_data) return -EBUSY;
  struct policy_dbs *pd = gov->alloc();
  if (!pd) return -ENOMEM;
  pd->policy = policy;
  mutex_init(&pd->update_mutex);
  atomic_set(&pd->work_count, 0);
  init_irq_work(&pd->irq_work, dbs_irq_work);
  INIT_WORK(&pd->work, dbs_work_handler);
  cpu0_dbs.policy_dbs = pd;

  int ret = 0;
  mutex_lock(&gov_dbs_data_mutex);
  struct dbs_data *dbs_data = gov->global_data;
  if (dbs_data) {
    // An existing global record implies shared tunables, which contradicts a per-policy setup.
    if (WARN_ON(have_governor_per_policy())) {
      ret = -EINVAL;
      goto free_policy_dbs;
    }
    pd->dbs_data = dbs_data;
    policy->governor_data = pd;
    gov_attr_set_get(&dbs_data->attr_set, &pd->node);
    goto out;
  }
  dbs_data = (struct dbs_data *)kzalloc(sizeof(*dbs_data), GFP_KERNEL);
  if (!dbs_data) {
    ret = -ENOMEM;
    goto free_policy_dbs;
  }
  gov_attr_set_init(&dbs_data->attr_set, &pd->node);
  ret = gov->init(dbs_data);
  if (ret) goto free_dbs_data;
  {
    // Uses the driver's transition delay but no less than the minimum, so 1000 becomes 20000. The
    // braces confine rate, since C++ forbids a goto from jumping over its initialisation.
    unsigned int rate = cpufreq_policy_transition_delay_us(policy);
    dbs_data->sampling_rate = rate > MIN_SAMPLING_RATE_US ? rate : MIN_SAMPLING_RATE_US;
  }
  gov->global_data = dbs_data;
  pd->dbs_data = dbs_data;
  policy->governor_data = pd;
  ret = kobject_init_and_add(&dbs_data->attr_set.kobj, gov->kobj_kind, get_governor_parent_kobj(policy), "%s",
                             gov->gov.name);
  if (!ret) goto out;
  pr_err("cpufreq_governor: initialization failed (dbs_data kobject init error %d)\n", ret);
  kobject_put(&dbs_data->attr_set.kobj);
  policy->governor_data = nullptr;
  gov->global_data = nullptr;
  // Undoes gov->init, then falls through the labels to free the tunables and the policy state in
  // reverse order of creation.
  gov->exit(dbs_data);
free_dbs_data:
  kfree(dbs_data);
free_policy_dbs:
  cpu0_dbs.policy_dbs = nullptr;
  gov->free(pd);
out:
  mutex_unlock(&gov_dbs_data_mutex);
  return ret;
}
EXPORT_SYMBOL(cpufreq_dbs_governor_init);

void cpufreq_dbs_governor_exit(struct cpufreq_policy *policy) {
  struct dbs_governor *gov = dbs_governor_of(policy);
  struct policy_dbs *pd = (struct policy_dbs *)policy->governor_data;
  struct dbs_data *dbs_data = pd->dbs_data;
  mutex_lock(&gov_dbs_data_mutex);
  // The object's release does nothing: the record is freed here.
  unsigned int count = gov_attr_set_put(&dbs_data->attr_set, &pd->node);
  policy->governor_data = nullptr;
  // The last user frees the shared record. The put above has already unlinked pd's node, so pd can
  // be freed below in either case.
  if (!count) {
    gov->global_data = nullptr;
    gov->exit(dbs_data);
    kfree(dbs_data);
  }
  cpu0_dbs.policy_dbs = nullptr;
  gov->free(pd);
  mutex_unlock(&gov_dbs_data_mutex);
}
EXPORT_SYMBOL(cpufreq_dbs_governor_exit);

int cpufreq_dbs_governor_start(struct cpufreq_policy *policy) {
  struct dbs_governor *gov = dbs_governor_of(policy);
  struct policy_dbs *pd = (struct policy_dbs *)policy->governor_data;
  if (!policy->cur) return -EINVAL;
  struct dbs_data *dbs_data = pd->dbs_data;
  pd->is_shared = policy_is_shared(policy);
  pd->rate_mult = 1;
  rebase_cpu(dbs_data, &cpu0_dbs);
  cpu0_dbs.prev_load = 0;
  gov->start(policy);
  pd->sample_delay_ns = (s64)dbs_data->sampling_rate * 1000;
  pd->last_sample_time = 0;
  // The hook is installed last, because it may fire at once and needs the baselines, delay and
  // governor state in place. A last_sample_time of 0 makes a sample due as soon as the clock value
  // reaches the delay.
  cpufreq_add_update_util_hook(0, &cpu0_dbs.update_util, dbs_update_util_handler);
  return 0;
}
EXPORT_SYMBOL(cpufreq_dbs_governor_start);

void cpufreq_dbs_governor_stop(struct cpufreq_policy *policy) {
  struct policy_dbs *pd = (struct policy_dbs *)policy->governor_data;
  // Drains the chain from its source: remove the hook, wait for hooks still running, then the
  // irq_work they may have queued, then the work that it may have queued. Another order would let
  // an earlier stage requeue a later one.
  cpufreq_remove_update_util_hook(0);
  synchronize_rcu();
  irq_work_sync(&pd->irq_work);
  cancel_work_sync(&pd->work);
  atomic_set(&pd->work_count, 0);
  // Cancelled work never reaches the handler's own reset, and a flag left true would make every
  // hook call return early after the next start.
  pd->work_in_progress = false;
}
EXPORT_SYMBOL(cpufreq_dbs_governor_stop);

void cpufreq_dbs_governor_limits(struct cpufreq_policy *policy) {
  mutex_lock(&gov_dbs_data_mutex);
  struct policy_dbs *pd = (struct policy_dbs *)policy->governor_data;
  // The state is null before init and after exit, in which case there is nothing to adjust.
  if (pd) {
    mutex_lock(&pd->update_mutex);
    // Applies new limits at once rather than at the next sample: a lowered maximum picks a
    // frequency at or below it, a raised minimum one at or above it.
    if (policy->max < policy->cur) __cpufreq_driver_target(policy, policy->max, CPUFREQ_RELATION_H);
    else if (policy->min > policy->cur) __cpufreq_driver_target(policy, policy->min, CPUFREQ_RELATION_L);
    pd->sample_delay_ns = 0;
    mutex_unlock(&pd->update_mutex);
  }
  mutex_unlock(&gov_dbs_data_mutex);
}
EXPORT_SYMBOL(cpufreq_dbs_governor_limits);
