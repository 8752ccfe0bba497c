// Counter scheduling of the x86 core PMU: collecting a CPU's events, the
// weight-ordered assignment with its fallback points, the fast path that
// keeps previous counters, add, delete, the enable that applies a changed
// assignment, group transactions and group validation.
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "pmu_internal.h"

// Gives each event wanted on this CPU a counter and applies the result in two stages. Adding
// extends the collected list and runs the schedule pass, which fetches constraints, tries the
// previous counters, then searches by weight, and leaves its answer in counter_of. x86_pmu_enable
// later compares that answer with what each event holds, stops the movers and starts them on their
// new counters. A transaction delays the pass until commit, so a group is placed as a whole or not
// at all. Group validation runs the pass on a scratch state.
int (*x86_pmu_scratch_prepare)(struct x86_pmu_cpu_state *cpuc);
// Both hooks may stay null. A nonzero result from prepare makes scratch_alloc fail without calling
// release.
void (*x86_pmu_scratch_release)(struct x86_pmu_cpu_state *cpuc);

// ---- the assignment search ----

namespace {

// Holds everything a fallback point must bring back, so saving and restoring are plain struct
// copies. Entries already written to `assign` are not part of it; the search overwrites them as it
// places the later events again.
struct sched_state {
  int event;       // current event index
  int weight;      // current weight
  int counter;     // next counter to try, then the counter chosen
  int unassigned;  // events still without a counter
  // Counted apart from `used`, because a pair takes two bits there but one unit here.
  int nr_gp;       // general-purpose counters taken
  u64 used;        // counters taken
};

constexpr int SCHED_STATES_MAX = 2;

struct perf_sched {
  int max_weight;
  int max_events;
  int max_gp;
  int saved_states;
  const struct counter_constraint **constraints;
  struct sched_state state;
  struct sched_state saved[SCHED_STATES_MAX];
};

// The search starts at the first event of weight wmin. If no constraint has that weight, the index
// ends at n, the first sched_find_counter fails and all n events count as unassigned.
void sched_init(struct perf_sched *s, const struct counter_constraint **constraints, int n, int wmin, int wmax,
                int gpmax) {
  memset(s, 0, sizeof(*s));
  s->max_events = n;
  s->max_weight = wmax;
  s->max_gp = gpmax;
  s->constraints = constraints;
  int idx = 0;
  while (idx < n && constraints[idx]->weight != wmin) idx++;
  s->state.event = idx;
  s->state.weight = wmin;
  s->state.unassigned = n;
}

void sched_save_state(struct perf_sched *s) {
  // With both slots full the new point is dropped with a warning; the search goes on without it.
  if (WARN_ON_ONCE(s->saved_states >= SCHED_STATES_MAX)) return;
  s->saved[s->saved_states++] = s->state;
}

// A pair also occupies the next counter up: index 2 gives bits 2 and 3, mask 0xC. The last
// general-purpose index yields its own bit alone, since the next bit belongs to the first fixed
// counter.
u64 counter_bits_taken(const struct counter_constraint *c, int idx) {
  u64 mask = 1ull << idx;
  if ((c->flags & PERF_X86_EVENT_PAIR) && idx < INTEL_PMC_IDX_FIXED - 1) mask |= 1ull << (idx + 1);
  return mask;
}

// Back to the latest fallback point, with its counter given back and the
// search going on after it.
bool sched_restore_state(struct perf_sched *s) {
  if (!s->saved_states) return false;
  s->state = s->saved[--s->saved_states];
  const struct counter_constraint *c = s->constraints[s->state.event];
  s->state.used &= ~counter_bits_taken(c, s->state.counter);
  // The copy was saved after its counter had been counted, so the count goes back along with the
  // bits. Fixed counters were never in nr_gp.
  if (s->state.counter < INTEL_PMC_IDX_FIXED) s->state.nr_gp--;
  s->state.counter++;
  return true;
}

bool sched_find_counter(struct perf_sched *s) {
  if (s->state.event >= s->max_events) return false;
  const struct counter_constraint *c = s->constraints[s->state.event];
  int idx;
  // Fixed counters come first, which leaves the general-purpose ones to events that have no other
  // choice. They do not count against max_gp.
  if (c->counters & ~((1ull << INTEL_PMC_IDX_FIXED) - 1)) {
    for (idx = INTEL_PMC_IDX_FIXED; idx < X86_PMC_IDX_MAX; idx++) {
      u64 bit = 1ull << idx;
      if ((c->counters & bit) && !(s->state.used & bit)) {
        s->state.used |= bit;
        goto done;
      }
    }
  }
  // state.counter is 0 for a fresh event and one past the rejected choice after a fallback, so the
  // same counter is not tried twice.
  for (idx = s->state.counter; idx < INTEL_PMC_IDX_FIXED; idx++) {
    if (!(c->counters & (1ull << idx))) continue;
    u64 mask = counter_bits_taken(c, idx);
    if (s->state.used & mask) continue;
    // Running out of the general-purpose budget fails like having no free counter, so the caller
    // may still go back to a fallback point.
    if (s->state.nr_gp >= s->max_gp) return false;
    s->state.nr_gp++;
    s->state.used |= mask;
    goto done;
  }
  return false;
done:
  s->state.counter = idx;
  // Saved after the choice, so that the copy names the counter to give back.
  if (c->overlap) sched_save_state(s);
  return true;
}

// Example: X may use counters 0 and 3 and has `overlap`; three events Y may use 0 to 2. X takes 0
// and is saved, two Y take 1 and 2, the third finds nothing. The restore frees 0 and resumes at 1,
// X takes 3, and the Y events get 0, 1 and 2.
bool sched_find_counter_with_fallback(struct perf_sched *s) {
  while (!sched_find_counter(s))
    if (!sched_restore_state(s)) return false;
  return true;
}

// Walks the events in rising weight, scanning from index 0 again for each weight: weights 2, 1, 2
// are visited as events 1, 0, 2. False with `unassigned` at 0 is the successful end of the search.
bool sched_next_event(struct perf_sched *s) {
  if (!--s->state.unassigned) return false;
  do {
    s->state.event++;
    if (s->state.event >= s->max_events) {
      s->state.event = 0;
      s->state.weight++;
      if (s->state.weight > s->max_weight) return false;
    }
  } while (s->constraints[s->state.event]->weight != s->state.weight);
  s->state.counter = 0;
  return true;
}

}  // namespace

// Returns the number of events left without a counter, so 0 is success. Events with few choices go
// first, because those with more can work around them. `assign` may be null when only the answer
// matters.
int perf_assign_events(const struct counter_constraint **constraints, int n, int wmin, int wmax, int gpmax,
                       int *assign) {
  if (n <= 0) return 0;
  struct perf_sched s;
  sched_init(&s, constraints, n, wmin, wmax, gpmax);
  do {
    if (!sched_find_counter_with_fallback(&s)) break;
    // A fallback may rewrite an entry, and a failed search leaves a partial result, so `assign`
    // counts only after a return of 0.
    if (assign) assign[s.state.event] = s.state.counter;
  } while (sched_next_event(&s));
  return s.state.unassigned;
}

// ---- the schedule pass ----

int x86_schedule_events(struct x86_pmu_cpu_state *cpuc, int n, int *assign) {
  // n0 is the index of the first event not yet placed. In a transaction nr_collected already
  // includes the new events: 5 collected with 2 of them in the transaction gives 3. Outside one,
  // x86_pmu_add passes an n that is ahead of nr_collected.
  int n0 = cpuc->nr_collected;
  if (cpuc->txn_kind & PERF_TXN_ADD) n0 -= cpuc->nr_in_txn;
  if (x86_pmu_desc.sched_begin) x86_pmu_desc.sched_begin(cpuc);

  int wmin = X86_PMC_IDX_MAX, wmax = 0, i;
  for (i = 0; i < n; i++) {
    const struct counter_constraint *c = cpuc->collected_constraint[i];
    // Placed events have a cached constraint and new ones have none. The release loop below and
    // x86_pmu_del clear slots to keep this true.
    WARN_ON_ONCE((c && i >= n0) || (!c && i < n0));
    // Dynamic constraints are asked for again on every pass, the others only once.
    if (!c || (c->flags & PERF_X86_EVENT_DYNAMIC)) {
      c = x86_pmu_desc.constraint_of(cpuc, i, cpuc->collected[i]);
      cpuc->collected_constraint[i] = c;
    }
    if (c->weight < wmin) wmin = c->weight;
    if (c->weight > wmax) wmax = c->weight;
  }

  // Fast path: every event keeps the counter it had while that still fits.
  u64 used = 0;
  for (i = 0; i < n; i++) {
    const struct counter_constraint *c = cpuc->collected_constraint[i];
    int idx = cpuc->collected[i]->x86.counter;
    // Any break leaves i short of n, which sends all events through the full search; that search
    // overwrites what this loop put in `assign`.
    if (idx < 0 || idx >= X86_PMC_IDX_MAX) break;
    if (!(c->counters & (1ull << idx))) break;
    u64 mask = counter_bits_taken(c, idx);
    if (used & mask) break;
    used |= mask;
    if (assign) assign[i] = idx;
  }

  int unsched = 0;
  if (i != n) {
    int gpmax = x86_pmu_desc.generic_counters;
    // Hardware threads sharing counters split them while the sibling has
    // exclusive events.
    if ((x86_pmu_desc.pmu_flags & PMU_FL_EXCL_ENABLED) && !cpuc->is_scratch && cpuc->sibling_exclusive) gpmax /= 2;
    if (x86_pmu_desc.pmu_flags & PMU_FL_PAIR) {
      // A pair takes two counters but counts once in nr_gp. With 6 counters and 2 pairs the limit
      // is 4 placements: 2 pairs and 2 single events fill 2 x 2 + 2 = 6.
      gpmax = x86_pmu_desc.generic_counters - cpuc->nr_pairs;
      WARN_ON(gpmax <= 0);
    }
    unsched = perf_assign_events(cpuc->collected_constraint, n, wmin, wmax, gpmax, assign);
  }

  if (!unsched && assign) {
    if (x86_pmu_desc.sched_commit)
      for (i = 0; i < n; i++) x86_pmu_desc.sched_commit(cpuc, i, assign[i]);
  } else {
    // Also reached on success when `assign` is null, since a validation pass keeps nothing. Events
    // before n0 keep their constraints, as they still hold their counters.
    for (i = n0; i < n; i++) {
      if (x86_pmu_desc.release_constraint) x86_pmu_desc.release_constraint(cpuc, cpuc->collected[i]);
      cpuc->collected_constraint[i] = nullptr;
    }
  }
  if (x86_pmu_desc.sched_end) x86_pmu_desc.sched_end(cpuc);
  return unsched ? -EINVAL : 0;
}

// ---- collection ----

bool x86_is_metric_event(const struct perf_event *event) {
  if (!(x86_pmu_desc.perf_capabilities & (1ull << 15)) || event->attr.type != PERF_TYPE_RAW) return false;
  u64 code = event->attr.config & 0xFFFF;
  // Matches exactly 0x8000, 0x8100, 0x8200 and 0x8300. The low byte must be zero, so 0x8101 is no
  // metric event; config bits above 15 are ignored.
  return code >= 0x8000 && code <= 0x8300 && !(code & 0xFF);
}

namespace {

bool is_x86_event(const struct perf_event *event) { return event->pmu == &x86_cpu_pmu; }

bool is_pair(const struct perf_event *event) { return (event->x86.x86_flags & PERF_X86_EVENT_PAIR) != 0; }

int collect_event(struct x86_pmu_cpu_state *cpuc, struct perf_event *event, int max_count, int n) {
  // Metric events already counted widen the limit: with 11 counters and 2 of them, an event at n =
  // 12 is still taken. Both refusals come before any count changes, so x86_pmu_add can return at
  // once when its event is refused.
  if (n >= max_count + cpuc->nr_metrics) return -EINVAL;
  if (x86_is_metric_event(event)) {
    if (cpuc->nr_metrics >= 4) return -EINVAL;
    cpuc->nr_metrics++;
    cpuc->nr_metrics_in_txn++;
  }
  cpuc->collected[n] = event;
  if (is_pair(event)) {
    cpuc->nr_pairs++;
    cpuc->nr_pairs_in_txn++;
  }
  return 0;
}

// Collects the leader (and with `whole_group` its live siblings) after the
// events present; the new count or -EINVAL.
int collect_events(struct x86_pmu_cpu_state *cpuc, struct perf_event *leader, bool whole_group) {
  int max_count = x86_pmu_desc.generic_counters + x86_pmu_desc.fixed_counters;
  int n = cpuc->nr_collected;
  // An empty list lifts the earlier choice, so the next precise event may pick either target.
  if (!n) cpuc->pebs_target = 0;
  if (!cpuc->is_scratch && perf_event_precision(leader)) {
    bool via_trace = (leader->x86.x86_flags & PERF_X86_EVENT_PEBS_VIA_PT) != 0;
    if (via_trace && !leader->aux_event) return -EINVAL;
    // 0 means no precise event so far. Once one is collected, precise events of the other kind are
    // refused until the list is empty again.
    int kind = via_trace ? 2 : 1;
    if (cpuc->pebs_target && cpuc->pebs_target != kind) return -EINVAL;
    cpuc->pebs_target = kind;
  }
  if (is_x86_event(leader)) {
    if (collect_event(cpuc, leader, max_count, n)) return -EINVAL;
    n++;
  }
  if (!whole_group) return n;
  struct perf_event *sib;
  list_for_each_entry(sib, &leader->sibling_list, sibling_entry) {
    if (!is_x86_event(sib) || sib->state <= PERF_STATE_OFF) continue;
    if (collect_event(cpuc, sib, max_count, n)) return -EINVAL;
    n++;
  }
  return n;
}

// The counter number alone is not enough, as slot i may have served another event meanwhile. If A
// was given tag 4 there and B then got 5, A no longer matches and is programmed anew.
bool owns_assigned_counter(struct perf_event *event, struct x86_pmu_cpu_state *cpuc, int i) {
  return event->x86.counter == cpuc->counter_of[i] && event->x86.prev_cpu == 0 &&
         event->x86.prev_tag == cpuc->counter_tags[i];
}

void assign_hw_event(struct perf_event *event, struct x86_pmu_cpu_state *cpuc, int i) {
  int idx = cpuc->counter_of[i];
  struct x86_hw_event *hw = &event->x86;
  hw->counter = idx;
  hw->prev_cpu = 0;
  hw->prev_tag = ++cpuc->counter_tags[i];
  // The special indices are tested before the plain fixed range, whose open-ended test would also
  // catch those above INTEL_PMC_IDX_FIXED.
  if (idx == INTEL_PMC_IDX_FIXED_BTS || idx == INTEL_PMC_IDX_FIXED_VLBR) {
    hw->config_msr = 0;
    hw->counter_msr = 0;
  } else if (idx >= INTEL_PMC_IDX_METRIC_BASE && idx <= INTEL_PMC_IDX_METRIC_END) {
    // All metric indices share the registers of fixed counter 3.
    hw->config_msr = MSR_ARCH_PERFMON_FIXED_CTR_CTRL;
    hw->counter_msr = MSR_ARCH_PERFMON_FIXED_CTR0 + 3;
    hw->rdpmc_number = X86_RDPMC_FIXED | 3;
  } else if (idx >= INTEL_PMC_IDX_FIXED) {
    u32 n = (u32)(idx - INTEL_PMC_IDX_FIXED);
    hw->config_msr = MSR_ARCH_PERFMON_FIXED_CTR_CTRL;
    hw->counter_msr = MSR_ARCH_PERFMON_FIXED_CTR0 + n;
    hw->rdpmc_number = X86_RDPMC_FIXED | n;
  } else {
    hw->config_msr = x86_pmu_config_addr(idx);
    hw->counter_msr = x86_pmu_event_addr(idx);
    hw->rdpmc_number = x86_pmu_rdpmc_index(idx);
  }
}

}  // namespace

// ---- add, delete, enable ----

int x86_pmu_add(struct perf_event *event, int flags) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  int n0 = cpuc->nr_collected;
  int pairs0 = cpuc->nr_pairs, pairs_txn0 = cpuc->nr_pairs_in_txn;
  int metrics0 = cpuc->nr_metrics, metrics_txn0 = cpuc->nr_metrics_in_txn;
  int n = collect_events(cpuc, event, false);
  if (n < 0) return n;

  event->hw_state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
  // Without PERF_EF_START the event gets its counter but stays stopped: x86_pmu_enable skips the
  // start when PERF_HES_ARCH is set.
  if (!(flags & PERF_EF_START)) event->hw_state |= PERF_HES_ARCH;

  // Inside an add transaction the event is only listed; the commit tests the whole group in one
  // pass.
  if (!(cpuc->txn_kind & PERF_TXN_ADD)) {
    int assign[X86_PMC_IDX_MAX];
    // nr_collected must still hold the old count here, because the pass uses it to tell new events
    // from placed ones.
    int ret = x86_pmu_desc.schedule_events(cpuc, n, assign);
    if (ret) {
      // Nothing is committed: the pair and metric counts of the event go too.
      cpuc->nr_pairs = pairs0;
      cpuc->nr_pairs_in_txn = pairs_txn0;
      cpuc->nr_metrics = metrics0;
      cpuc->nr_metrics_in_txn = metrics_txn0;
      return ret;
    }
    memcpy(cpuc->counter_of, assign, (size_t)n * sizeof(int));
  }
  cpuc->nr_collected = n;
  // A nonzero nr_new is what makes the next x86_pmu_enable apply counter_of.
  cpuc->nr_new += n - n0;
  // This also grows outside a transaction, where it is not used; x86_pmu_txn_begin sets it to
  // zero.
  cpuc->nr_in_txn += n - n0;
  if (x86_pmu_desc.after_add) x86_pmu_desc.after_add(event);
  return 0;
}

void x86_pmu_del(struct perf_event *event, int) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  // During an add transaction the event has not been started on a counter, and x86_pmu_txn_cancel
  // cuts the list back, so only the after_del hook runs.
  if (!(cpuc->txn_kind & PERF_TXN_ADD)) {
    x86_pmu_stop(event, PERF_EF_UPDATE);
    int i;
    for (i = 0; i < cpuc->nr_collected; i++)
      if (cpuc->collected[i] == event) break;
    if (WARN_ON_ONCE(i == cpuc->nr_collected)) return;
    // New events are last in the list: with 5 collected and 2 new, index 3 or 4 is a new one.
    if (i >= cpuc->nr_collected - cpuc->nr_new) cpuc->nr_new--;
    if (x86_pmu_desc.release_constraint) x86_pmu_desc.release_constraint(cpuc, event);
    for (; i < cpuc->nr_collected - 1; i++) {
      cpuc->collected[i] = cpuc->collected[i + 1];
      cpuc->collected_constraint[i] = cpuc->collected_constraint[i + 1];
    }
    // The vacated last slot must not keep a constraint, or the next event placed there would look
    // as if it had been scheduled before.
    cpuc->collected_constraint[i] = nullptr;
    --cpuc->nr_collected;
    if (x86_is_metric_event(event)) --cpuc->nr_metrics;
    perf_event_update_userpage(event);
  }
  if (x86_pmu_desc.after_del) x86_pmu_desc.after_del(event);
}

void x86_pmu_enable(struct pmu *) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  if (!x86_pmu_desc.on_interrupt || cpuc->is_enabled) return;
  int added = cpuc->nr_new;
  if (added) {
    int n_running = cpuc->nr_collected - cpuc->nr_new;
    // Events that lose their counter stop first, so that no two share one.
    for (int i = 0; i < n_running; i++) {
      struct perf_event *event = cpuc->collected[i];
      if (event->x86.counter == -1 || owns_assigned_counter(event, cpuc, i)) continue;
      // Marks an event that was already stopped, so that moving it does not start it in the second
      // loop.
      if (event->hw_state & PERF_HES_STOPPED) event->hw_state |= PERF_HES_ARCH;
      x86_pmu_stop(event, PERF_EF_UPDATE);
    }
    for (int i = 0; i < cpuc->nr_collected; i++) {
      struct perf_event *event = cpuc->collected[i];
      // An event that was running and keeps its counter needs no work. A new one is started even
      // if it got its former counter back.
      if (!owns_assigned_counter(event, cpuc, i)) assign_hw_event(event, cpuc, i);
      else if (i < n_running) continue;
      if (event->hw_state & PERF_HES_ARCH) continue;
      x86_pmu_start(event, PERF_EF_RELOAD);
    }
    cpuc->nr_new = 0;
    if (x86_pmu_desc.has_apic && x86_pmu_desc.on_interrupt) x86_pmu_lvtpc_write(APIC_LVTPC_DM_NMI);
  }
  cpuc->is_enabled = 1;
  // Keeps the compiler from moving the store past start_all, so an interrupt taken as soon as the
  // counters run finds is_enabled set.
  barrier();
  x86_pmu_desc.start_all(added);
}

// ---- transactions ----

void x86_pmu_txn_begin(struct pmu *pmu, unsigned int kind) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  WARN_ON_ONCE(cpuc->txn_kind);
  cpuc->txn_kind = kind;
  if (kind != PERF_TXN_ADD) return;
  // The pmu stays disabled until a successful commit or a cancel, so a half-placed group never
  // counts.
  perf_pmu_disable_nested(pmu);
  cpuc->nr_in_txn = 0;
  cpuc->nr_pairs_in_txn = 0;
  cpuc->nr_metrics_in_txn = 0;
}

void x86_pmu_txn_cancel(struct pmu *pmu) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  WARN_ON_ONCE(!cpuc->txn_kind);
  unsigned int kind = cpuc->txn_kind;
  cpuc->txn_kind = 0;
  if (kind != PERF_TXN_ADD) return;
  // Lowering the counts is enough to drop the transaction's events, because they are the last ones
  // in the list.
  cpuc->nr_new -= cpuc->nr_in_txn;
  cpuc->nr_collected -= cpuc->nr_in_txn;
  cpuc->nr_pairs -= cpuc->nr_pairs_in_txn;
  cpuc->nr_metrics -= cpuc->nr_metrics_in_txn;
  perf_pmu_enable_nested(pmu);
}

int x86_pmu_txn_commit(struct pmu *pmu) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  WARN_ON_ONCE(!cpuc->txn_kind);
  if (cpuc->txn_kind != PERF_TXN_ADD) {
    cpuc->txn_kind = 0;
    return 0;
  }
  // On this and the scheduling failure txn_kind stays set and the pmu disabled, so the caller has
  // to follow with x86_pmu_txn_cancel.
  if (!x86_pmu_desc.on_interrupt) return -EAGAIN;
  int n = cpuc->nr_collected;
  int assign[X86_PMC_IDX_MAX];
  int ret = x86_pmu_desc.schedule_events(cpuc, n, assign);
  if (ret) {
    // The failed pass released the transaction's events, which gave their
    // pair counts back: the cancel that follows takes none again.
    cpuc->nr_pairs_in_txn = 0;
    return ret;
  }
  memcpy(cpuc->counter_of, assign, (size_t)n * sizeof(int));
  cpuc->txn_kind = 0;
  perf_pmu_enable_nested(pmu);
  return 0;
}

// ---- validation ----

namespace {

// The zeroed state has an empty list and no cached constraints, as the schedule pass expects.
// is_scratch is set before the prepare hook runs.
struct x86_pmu_cpu_state *scratch_alloc(void) {
  struct x86_pmu_cpu_state *cpuc = (struct x86_pmu_cpu_state *)kzalloc(sizeof(*cpuc), GFP_KERNEL);
  if (!cpuc) return nullptr;
  cpuc->is_scratch = 1;
  if (x86_pmu_scratch_prepare && x86_pmu_scratch_prepare(cpuc)) {
    kfree(cpuc);
    return nullptr;
  }
  return cpuc;
}

void scratch_free(struct x86_pmu_cpu_state *cpuc) {
  if (x86_pmu_scratch_release) x86_pmu_scratch_release(cpuc);
  kfree(cpuc);
}

int validate_event(struct perf_event *event) {
  struct x86_pmu_cpu_state *fake = scratch_alloc();
  if (!fake) return -ENOMEM;
  int ret = 0;
  const struct counter_constraint *c = x86_pmu_desc.constraint_of(fake, 0, event);
  // A lone event has no rivals, so it fits as soon as its constraint allows at least one counter.
  if (!c || !c->weight) ret = -EINVAL;
  if (x86_pmu_desc.release_constraint) x86_pmu_desc.release_constraint(fake, event);
  scratch_free(fake);
  return ret;
}

int validate_group(struct perf_event *event) {
  struct x86_pmu_cpu_state *fake = scratch_alloc();
  if (!fake) return -ENOMEM;
  struct pmu *saved = event->pmu;
  // collect_events skips events whose pmu is not x86_cpu_pmu, so the pointer is switched for the
  // test and put back on success and failure alike.
  event->pmu = &x86_cpu_pmu;
  int ret = -EINVAL;
  int n = collect_events(fake, event->group_leader, true);
  if (n >= 0) {
    // The second collection appends after nr_collected. The event is added separately, since the
    // group walk sees only the leader and the siblings already linked to it.
    fake->nr_collected = n;
    n = collect_events(fake, event, false);
    if (n >= 0) {
      // None of them is placed: the pass asks every constraint.
      fake->nr_collected = 0;
      fake->txn_kind = 0;
      ret = x86_pmu_desc.schedule_events(fake, n, nullptr);
    }
  }
  event->pmu = saved;
  scratch_free(fake);
  return ret;
}

}  // namespace

int x86_validate_event_placement(struct perf_event *event) {
  if (event->group_leader != event) return validate_group(event);
  return validate_event(event);
}
