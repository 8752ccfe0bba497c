// Per-policy transition statistics: time in each frequency, the number of
// transitions and their matrix, in the policy's "stats" directory.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "cpufreq_internal.h"

// Counts the frequency transitions of a policy and the time spent at each frequency.
// cpufreq_stats_create_table sizes the arrays from the policy's frequency table and adds the
// files, cpufreq_stats_record_transition updates the counters and the show functions format them.
// The time at the current frequency reaches its slot when that frequency is left, so a reader adds
// the part since last_time itself. A reset is deferred: store_reset notes the time and raises
// reset_pending, readers then show a cleared view, and the next recorded transition clears the
// arrays.
struct cpufreq_stats {
  unsigned int total_trans;
  u64 last_time;
  unsigned int max_state;
  unsigned int state_num;
  int last_index;
  u64 *time_in_state;
  unsigned int *freq_list;
  unsigned int *trans_table;
  bool reset_pending;
  u64 reset_time;
};

#define STATS_PAGE 4096

static u64 stats_now(void) { return jiffies_64; }

static ssize_t show_total_trans(struct cpufreq_policy *policy, char *buf) {
  struct cpufreq_stats *stats = policy->stats;
  if (READ_ONCE(stats->reset_pending)) return sysfs_emit(buf, "%d\n", 0);
  return sysfs_emit(buf, "%u\n", stats->total_trans);
}

static ssize_t show_time_in_state(struct cpufreq_policy *policy, char *buf) {
  struct cpufreq_stats *stats = policy->stats;
  bool pending = READ_ONCE(stats->reset_pending);
  u64 now = stats_now();
  ssize_t len = 0;
  for (unsigned int i = 0; i < stats->state_num; i++) {
    u64 time;
    if (pending) {
      // The stored times are stale while a reset is pending, so the current frequency shows the
      // time since the reset and the others show 0.
      time = (int)i == stats->last_index ? now - READ_ONCE(stats->reset_time) : 0;
    } else {
      time = stats->time_in_state[i];
      if ((int)i == stats->last_index) time += now - stats->last_time;
    }
    len += sysfs_emit_at(buf, (int)len, "%u %llu\n", stats->freq_list[i],
                         (unsigned long long)jiffies_64_to_clock_t(time));
  }
  return len;
}

static ssize_t store_reset(struct cpufreq_policy *policy, const char *, size_t count) {
  struct cpufreq_stats *stats = policy->stats;
  WRITE_ONCE(stats->reset_time, stats_now());
  WRITE_ONCE(stats->reset_pending, true);
  return count;
}

static ssize_t show_trans_table(struct cpufreq_policy *policy, char *buf) {
  struct cpufreq_stats *stats = policy->stats;
  bool pending = READ_ONCE(stats->reset_pending);
  static bool warned;
  ssize_t len = 0;
  len += scnprintf(buf + len, STATS_PAGE - len, "   From  :    To\n");
  len += scnprintf(buf + len, STATS_PAGE - len, "         : ");
  for (unsigned int i = 0; i < stats->state_num; i++) {
    if (len >= STATS_PAGE - 1) break;
    len += scnprintf(buf + len, STATS_PAGE - len, "%9u ", stats->freq_list[i]);
  }
  if (len >= STATS_PAGE - 1) return STATS_PAGE;
  len += scnprintf(buf + len, STATS_PAGE - len, "\n");
  for (unsigned int i = 0; i < stats->state_num; i++) {
    if (len >= STATS_PAGE - 1) break;
    len += scnprintf(buf + len, STATS_PAGE - len, "%9u: ", stats->freq_list[i]);
    for (unsigned int j = 0; j < stats->state_num; j++) {
      if (len >= STATS_PAGE - 1) break;
      // The row is the old frequency and the column the new one. The stride is max_state, not
      // state_num: the two differ when the table lists a frequency twice.
      unsigned int count = pending ? 0 : stats->trans_table[i * stats->max_state + j];
      len += scnprintf(buf + len, STATS_PAGE - len, "%9u ", count);
    }
    if (len >= STATS_PAGE - 1) break;
    len += scnprintf(buf + len, STATS_PAGE - len, "\n");
  }
  // scnprintf stops short of the last byte, so a full page shows as len 4095 and counts as too
  // large. With values of up to nine digits, n frequencies take 17 + (n + 1) * (10n + 12)
  // characters: 19 need 4057 and fit, 20 need 4469 and give -EFBIG.
  if (len >= STATS_PAGE - 1) {
    if (!warned) {
      warned = true;
      pr_warn("cpufreq transition table exceeds PAGE_SIZE. Disabling\n");
    }
    return -EFBIG;
  }
  return len;
}

static struct freq_attr total_trans = {{"total_trans", 0444}, show_total_trans, nullptr};
static struct freq_attr time_in_state = {{"time_in_state", 0444}, show_time_in_state, nullptr};
static struct freq_attr reset = {{"reset", 0200}, nullptr, store_reset};
static struct freq_attr trans_table = {{"trans_table", 0444}, show_trans_table, nullptr};

static struct sysfs_attribute *stats_attrs[] = {&total_trans.attr, &time_in_state.attr, &reset.attr,
                                                &trans_table.attr, nullptr};
static const struct sysfs_attribute_group stats_attr_group = {"stats", nullptr, nullptr, stats_attrs, nullptr};

static int freq_table_get_index(struct cpufreq_stats *stats, unsigned int freq) {
  for (unsigned int i = 0; i < stats->max_state; i++)
    if (stats->freq_list[i] == freq) return (int)i;
  return -1;
}

// Applies a reset asked for earlier. If it was requested at jiffy 1000 and the next transition
// comes at 1300, the current frequency's slot becomes 300 and counting goes on from 1300.
static void cpufreq_stats_reset_table(struct cpufreq_stats *stats) {
  unsigned int count = stats->max_state;
  memset(stats->time_in_state, 0, count * sizeof(u64));
  memset(stats->trans_table, 0, count * count * sizeof(int));
  stats->last_time = stats_now();
  stats->total_trans = 0;
  WRITE_ONCE(stats->reset_pending, false);
  // The frequency has not changed since the reset was asked for.
  if (stats->last_index >= 0) stats->time_in_state[stats->last_index] = stats->last_time - READ_ONCE(stats->reset_time);
}

void cpufreq_stats_free_table(struct cpufreq_policy *policy) {
  struct cpufreq_stats *stats = policy->stats;
  if (!stats) return;
  // The files go first, because their show functions use policy->stats without a null check.
  sysfs_remove_group(&policy->kobj, &stats_attr_group);
  // This also frees freq_list and trans_table, which point into the same block.
  kfree(stats->time_in_state);
  kfree(stats);
  policy->stats = nullptr;
}

void cpufreq_stats_create_table(struct cpufreq_policy *policy) {
  struct cpufreq_frequency_table *pos;
  unsigned int count = 0;
  if (!policy->freq_table || policy->stats) return;
  for (pos = policy->freq_table; pos->frequency != CPUFREQ_TABLE_END; pos++)
    if (pos->frequency != CPUFREQ_ENTRY_INVALID) count++;
  if (!count) return;
  struct cpufreq_stats *stats = (struct cpufreq_stats *)kzalloc(sizeof(*stats), GFP_KERNEL);
  if (!stats) return;
  // One block holds the times, the frequencies and the matrix, with the u64 array first so that it
  // stays aligned. Three frequencies take 3 * 12 + 9 * 4 = 72 bytes.
  size_t alloc = (size_t)count * (sizeof(u64) + sizeof(int)) + (size_t)count * count * sizeof(int);
  stats->time_in_state = (u64 *)kzalloc(alloc, GFP_KERNEL);
  if (!stats->time_in_state) {
    kfree(stats);
    return;
  }
  stats->max_state = count;
  stats->freq_list = (unsigned int *)(stats->time_in_state + count);
  stats->trans_table = stats->freq_list + count;
  unsigned int i = 0;
  for (pos = policy->freq_table; pos->frequency != CPUFREQ_TABLE_END; pos++) {
    if (pos->frequency == CPUFREQ_ENTRY_INVALID) continue;
    stats->state_num = i;
    // A frequency listed twice gets a single slot, so state_num can end up below max_state.
    if (freq_table_get_index(stats, pos->frequency) == -1) stats->freq_list[i++] = pos->frequency;
  }
  stats->state_num = i;
  stats->last_time = stats_now();
  // This is -1 when the current frequency is not in the table; recording then starts with the
  // first listed frequency.
  stats->last_index = freq_table_get_index(stats, policy->cur);
  // Set before the files exist, since a read may follow their creation at once and uses this
  // pointer.
  policy->stats = stats;
  if (sysfs_create_group(&policy->kobj, &stats_attr_group)) {
    policy->stats = nullptr;
    kfree(stats->time_in_state);
    kfree(stats);
  }
}

void cpufreq_stats_record_transition(struct cpufreq_policy *policy, unsigned int new_freq) {
  struct cpufreq_stats *stats = policy->stats;
  if (!stats) return;
  int old_index = stats->last_index;
  // The pending reset is applied before this transition is counted, so total_trans reads 1
  // afterwards. last_index survives the reset, which keeps old_index valid.
  if (READ_ONCE(stats->reset_pending)) cpufreq_stats_reset_table(stats);
  int new_index = freq_table_get_index(stats, new_freq);
  // A move to an unlisted frequency changes nothing, so time keeps counting for the old one.
  if (old_index == -1 || new_index == -1 || old_index == new_index) {
    if (old_index == -1) stats->last_index = new_index, stats->last_time = stats_now();
    return;
  }
  u64 now = stats_now();
  stats->time_in_state[old_index] += now - stats->last_time;
  stats->last_time = now;
  stats->last_index = new_index;
  stats->trans_table[old_index * stats->max_state + new_index]++;
  stats->total_trans++;
}
