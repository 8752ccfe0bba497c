// Frequency tables: the hardware limits a table gives, its order,
// verification of proposed limits and the lookup of a target by relation.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/printk.h"
#include "nolvo/sysfs.h"
#include "cpufreq_internal.h"

// Works on tables that end with CPUFREQ_TABLE_END and may hold invalid entries, which this macro
// skips by making the caller's statement the else branch. cpufreq_table_validate_and_sort first
// derives the limits from the table and then records its order. cpufreq_frequency_table_target
// relies on that order: sorted tables are walked until the answer is known, unsorted ones are
// scanned in full unless an exact match turns up. Returned indices are positions in the raw table,
// so skipped entries count too.
#define for_each_valid_entry(pos, table)                                        \
  for (pos = table; pos->frequency != CPUFREQ_TABLE_END; pos++)                 \
    if (pos->frequency == CPUFREQ_ENTRY_INVALID) continue;                      \
    else

bool policy_has_boost_freq(struct cpufreq_policy *policy) {
  struct cpufreq_frequency_table *pos;
  if (!policy->freq_table) return false;
  for_each_valid_entry(pos, policy->freq_table) if (pos->flags & CPUFREQ_BOOST_FREQ) return true;
  return false;
}
EXPORT_SYMBOL(policy_has_boost_freq);

int cpufreq_frequency_table_cpuinfo(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table) {
  unsigned int min_freq = 0xFFFFFFFFu, max_freq = 0;
  struct cpufreq_frequency_table *pos;
  for_each_valid_entry(pos, table) {
    // Boost entries do not widen the limits while boost is off.
    if (!cpufreq_boost_enabled() && (pos->flags & CPUFREQ_BOOST_FREQ)) continue;
    if (pos->frequency < min_freq) min_freq = pos->frequency;
    if (pos->frequency > max_freq) max_freq = pos->frequency;
  }
  policy->min = policy->cpuinfo_min_freq = min_freq;
  policy->max = max_freq;
  // The hardware maximum is only raised here, so a larger value set earlier by the driver is kept.
  if (policy->cpuinfo_max_freq < max_freq) policy->cpuinfo_max_freq = max_freq;
  // With no usable entry min_freq keeps its start value, which marks the table as empty. The
  // policy fields have been written by then, even though the call fails.
  return policy->min == 0xFFFFFFFFu ? -EINVAL : 0;
}

// ascending counts steps up as positive and steps down as negative, so its sign gives the
// direction so far. For 800000, 1600000, 1200000 it reaches 1 and then meets a step down, and the
// table stays unsorted. A table with one valid entry ends at 0 and is marked descending.
static int set_freq_table_sorted(struct cpufreq_policy *policy) {
  struct cpufreq_frequency_table *pos, *prev = nullptr;
  int ascending = 0;
  policy->freq_table_sorted = CPUFREQ_TABLE_UNSORTED;
  for_each_valid_entry(pos, policy->freq_table) {
    if (!prev) {
      prev = pos;
      continue;
    }
    // Equal neighbours are an error, but a table already found unsorted returns before later
    // entries are compared.
    if (pos->frequency == prev->frequency) {
      pr_warn("freq_table: Duplicate freq-table entries: %u\n", pos->frequency);
      return -EINVAL;
    }
    if (pos->frequency > prev->frequency) {
      if (ascending < 0) return 0;
      ascending++;
    } else {
      if (ascending > 0) return 0;
      ascending--;
    }
    prev = pos;
  }
  policy->freq_table_sorted = ascending > 0 ? CPUFREQ_TABLE_SORTED_ASCENDING : CPUFREQ_TABLE_SORTED_DESCENDING;
  return 0;
}

int cpufreq_table_validate_and_sort(struct cpufreq_policy *policy) {
  // A policy without a table is valid and keeps the limits it has.
  if (!policy->freq_table) return 0;
  int ret = cpufreq_frequency_table_cpuinfo(policy, policy->freq_table);
  if (ret) return ret;
  return set_freq_table_sorted(policy);
}

static void clamp_limits(struct cpufreq_policy_data *p) {
  if (p->min < p->cpuinfo_min_freq) p->min = p->cpuinfo_min_freq;
  if (p->max < p->cpuinfo_min_freq) p->max = p->cpuinfo_min_freq;
  if (p->min > p->cpuinfo_max_freq) p->min = p->cpuinfo_max_freq;
  if (p->max > p->cpuinfo_max_freq) p->max = p->cpuinfo_max_freq;
  // Both values lie within the hardware range by now; if they still cross, max wins and min is
  // lowered to it.
  if (p->min > p->max) p->min = p->max;
}

// Makes sure the limits contain at least one table entry by raising max when they do not. With
// entries 800000 and 1200000, limits of 1000000 to 1100000 become 1000000 to 1200000.
int cpufreq_frequency_table_verify(struct cpufreq_policy_data *policy, struct cpufreq_frequency_table *table) {
  struct cpufreq_frequency_table *pos;
  unsigned int next_larger = 0xFFFFFFFFu;
  bool found = false;
  clamp_limits(policy);
  for_each_valid_entry(pos, table) {
    unsigned int f = pos->frequency;
    if (f >= policy->min && f <= policy->max) {
      found = true;
      break;
    }
    if (f > policy->max && f < next_larger) next_larger = f;
  }
  if (!found) {
    policy->max = next_larger;
    // If no entry lies above max, next_larger is still 0xFFFFFFFF and this second clamp brings it
    // down to the hardware maximum.
    clamp_limits(policy);
  }
  return 0;
}
EXPORT_SYMBOL(cpufreq_frequency_table_verify);

int cpufreq_generic_frequency_table_verify(struct cpufreq_policy_data *policy) {
  if (!policy->freq_table) return -ENODEV;
  return cpufreq_frequency_table_verify(policy, policy->freq_table);
}
EXPORT_SYMBOL(cpufreq_generic_frequency_table_verify);

// Scans for the best entry on the wanted side of the target (optimal) and the nearest one on the
// other side (suboptimal), which is used when the wanted side is empty. With 800000, 1600000 and
// 1200000 and a target of 1000000, relation H gives 800000 and L gives 1200000.
int cpufreq_table_index_unsorted(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation) {
  struct cpufreq_frequency_table *table = policy->freq_table, *pos;
  int optimal = -1, suboptimal = -1;
  unsigned int opt_freq = 0, sub_freq = 0;
  if (relation == CPUFREQ_RELATION_L) opt_freq = 0xFFFFFFFFu;
  if (relation == CPUFREQ_RELATION_H) sub_freq = 0xFFFFFFFFu;
  unsigned int best_diff = 0xFFFFFFFFu;
  for_each_valid_entry(pos, table) {
    unsigned int f = pos->frequency;
    int i = (int)(pos - table);
    if (f < policy->min || f > policy->max) continue;
    if (f == target_freq) return i;
    switch (relation) {
    case CPUFREQ_RELATION_H:
      if (f < target_freq) {
        if (optimal < 0 || f >= opt_freq) { optimal = i; opt_freq = f; }
      } else if (suboptimal < 0 || f <= sub_freq) { suboptimal = i; sub_freq = f; }
      break;
    case CPUFREQ_RELATION_L:
      if (f > target_freq) {
        if (optimal < 0 || f <= opt_freq) { optimal = i; opt_freq = f; }
      } else if (suboptimal < 0 || f >= sub_freq) { suboptimal = i; sub_freq = f; }
      break;
    default: {
      unsigned int diff = f > target_freq ? f - target_freq : target_freq - f;
      // On equal distance the higher frequency wins: for a target of 1000000, 1200000 beats
      // 800000.
      if (optimal < 0 || diff < best_diff || (diff == best_diff && f > opt_freq)) {
        optimal = i;
        opt_freq = f;
        best_diff = diff;
      }
    }
    }
  }
  if (optimal < 0) optimal = suboptimal;
  // No entry lies within the policy's limits; the warning is logged and index 0 is returned so
  // that callers get a non-negative index.
  if (WARN(optimal < 0, "Invalid frequency table: %d\n", policy->cpu)) return 0;
  return optimal;
}
EXPORT_SYMBOL(cpufreq_table_index_unsorted);

// Sorted tables: the walks below run in table order, `asc` saying the
// table ascends.
// The first entry at or past the target in table order (the lowest at or
// above it ascending, the highest at or below it descending), else the last.
static int find_index_first_reaching(struct cpufreq_policy *policy, unsigned int target, bool asc) {
  struct cpufreq_frequency_table *table = policy->freq_table, *pos;
  int best = -1;
  for_each_valid_entry(pos, table) {
    // Following the walk makes the last valid entry the answer for a target beyond the end: 900000
    // in a table up to 600000 ascending gives 600000.
    best = (int)(pos - table);
    if (asc ? pos->frequency >= target : pos->frequency <= target) return best;
  }
  return best;
}

// The last entry before the target in table order (the highest below it
// ascending, the lowest above it descending): the target itself if listed,
// the first entry when none comes before it.
static int find_index_last_before(struct cpufreq_policy *policy, unsigned int target, bool asc) {
  struct cpufreq_frequency_table *table = policy->freq_table, *pos;
  int best = -1;
  for_each_valid_entry(pos, table) {
    int i = (int)(pos - table);
    if (pos->frequency == target) return i;
    if (asc ? pos->frequency < target : pos->frequency > target) {
      best = i;
      continue;
    }
    return best == -1 ? i : best;
  }
  return best;
}

static unsigned int freq_distance(unsigned int a, unsigned int b) { return a > b ? a - b : b - a; }

// The entry closest to the target; of two as close, the one before it in
// table order.
static int find_index_closest(struct cpufreq_policy *policy, unsigned int target, bool asc) {
  struct cpufreq_frequency_table *table = policy->freq_table, *pos;
  int best = -1;
  for_each_valid_entry(pos, table) {
    int i = (int)(pos - table);
    unsigned int f = pos->frequency;
    if (f == target) return i;
    if (asc ? f < target : f > target) {
      best = i;
      continue;
    }
    if (best == -1) return i;
    // The strict comparison leaves a tie with the earlier entry. For 600000 between 400000 and
    // 800000 that is 400000 in an ascending table and 800000 in a descending one.
    if (freq_distance(f, target) < freq_distance(target, table[best].frequency)) return i;
    return best;
  }
  return best;
}

int cpufreq_frequency_table_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation) {
  if (policy->freq_table_sorted == CPUFREQ_TABLE_UNSORTED)
    return cpufreq_table_index_unsorted(policy, target_freq, relation);
  // The walks below do not look at the policy's limits, so the target has to be brought inside
  // them first.
  if (target_freq < policy->min) target_freq = policy->min;
  if (target_freq > policy->max) target_freq = policy->max;
  bool asc = policy->freq_table_sorted == CPUFREQ_TABLE_SORTED_ASCENDING;
  int idx;
  switch (relation) {
  case CPUFREQ_RELATION_L:
    // Relation L wants the lowest entry at or above the target. Ascending, that is the first one
    // reached; descending, it is the last one before the walk passes the target, so 800000 for a
    // target of 600000 in 800000, 400000.
    idx = asc ? find_index_first_reaching(policy, target_freq, true) : find_index_last_before(policy, target_freq, false);
    break;
  case CPUFREQ_RELATION_H:
    idx = asc ? find_index_last_before(policy, target_freq, true) : find_index_first_reaching(policy, target_freq, false);
    break;
  default: idx = find_index_closest(policy, target_freq, asc); break;
  }
  if (WARN(idx < 0, "Invalid frequency table: %d\n", policy->cpu)) return 0;
  return idx;
}

// Needs an exact match: -ENOENT means there is no table, -EINVAL that the frequency is not in it.
int cpufreq_frequency_table_get_index(struct cpufreq_policy *policy, unsigned int freq) {
  struct cpufreq_frequency_table *pos;
  if (!policy->freq_table) return -ENOENT;
  for_each_valid_entry(pos, policy->freq_table) if (pos->frequency == freq) return (int)(pos - policy->freq_table);
  return -EINVAL;
}
EXPORT_SYMBOL(cpufreq_frequency_table_get_index);

static ssize_t show_available_freqs(struct cpufreq_policy *policy, char *buf, bool boost) {
  struct cpufreq_frequency_table *pos;
  ssize_t n = 0;
  if (!policy->freq_table) return -ENODEV;
  for_each_valid_entry(pos, policy->freq_table) {
    // The double negation turns the flag bit into 0 or 1 so that it can be compared with the bool.
    if (!!(pos->flags & CPUFREQ_BOOST_FREQ) != boost) continue;
    n += sysfs_emit_at(buf, (int)n, "%d ", (int)pos->frequency);
  }
  n += sysfs_emit_at(buf, (int)n, "\n");
  return n;
}

static ssize_t scaling_available_frequencies_show(struct cpufreq_policy *policy, char *buf) {
  return show_available_freqs(policy, buf, false);
}
static ssize_t scaling_boost_frequencies_show(struct cpufreq_policy *policy, char *buf) {
  return show_available_freqs(policy, buf, true);
}

// Not static, unlike the attributes of the policy group, so a driver can name them in its attr
// list.
struct freq_attr cpufreq_freq_attr_scaling_available_freqs = {
    {"scaling_available_frequencies", 0444}, scaling_available_frequencies_show, nullptr};
struct freq_attr cpufreq_freq_attr_scaling_boost_freqs = {
    {"scaling_boost_frequencies", 0444}, scaling_boost_frequencies_show, nullptr};
