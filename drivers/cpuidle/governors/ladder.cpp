// The "ladder" idle governor: one state deeper after repeated idle periods
// longer than the current state's exit latency, one state shallower after a
// short one, never past the CPU latency limit.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "../cpuidle_internal.h"

namespace {

// Going deeper takes four qualifying periods, going shallower just one, so the ladder is slow to
// accept long wakeups and quick to give them up.
constexpr u32 PROMOTION_COUNT = 4;
constexpr u32 DEMOTION_COUNT = 1;

struct ladder_state {
  // Written by ladder_enable_device and only read during selection.
  struct {
    u32 promotion_count;
    u32 demotion_count;
    u64 promotion_time_ns;
    u64 demotion_time_ns;
  } threshold;
  // Counting one way zeroes the other, so a short period that counts towards demotion restarts the
  // climb.
  struct {
    int promotion_count;
    int demotion_count;
  } stats;
};

// The one CPU's states.
ladder_state ladder_states[CPUIDLE_STATE_MAX];

// The lowest rung for normal selection. A polling state 0 lies below it and is chosen afresh only
// when the latency limit is zero.
int first_state(struct cpuidle_driver *drv) { return (drv->states[0].flags & CPUIDLE_FLAG_POLLING) ? 1 : 0; }

void clear_stats(ladder_state *ls) {
  ls->stats.promotion_count = 0;
  ls->stats.demotion_count = 0;
}

int ladder_do_selection(struct cpuidle_device *dev, ladder_state *last, int old_idx, int new_idx) {
  // The counters cleared are those of the state being left, so a later return to it starts
  // counting from zero.
  clear_stats(last);
  dev->last_state_idx = new_idx;
  return new_idx;
}

bool usable(struct cpuidle_device *dev, int i) { return dev->states_usage[i].disable == 0; }

}  // namespace

int ladder_select_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick) {
  int last_idx = dev->last_state_idx;
  int first = first_state(drv);
  s64 req = cpuidle_governor_latency_req(dev->cpu);
  // The stored index may not fit this driver's table; it is replaced before it indexes
  // ladder_states or drv->states.
  if (last_idx < 0 || last_idx >= drv->state_count) last_idx = first;
  ladder_state *last = &ladder_states[last_idx];

  // A zero limit allows no wakeup delay, so state 0 is taken at once, whatever the counters,
  // thresholds or first say.
  if (req == 0) return ladder_do_selection(dev, last, last_idx, 0);

  // Signed arithmetic matters: 30,000 ns idle in a state with 50,000 ns exit latency gives
  // -20,000, which must compare as short and not wrap to a huge value.
  s64 residency = (s64)dev->last_residency_ns - drv->states[last_idx].exit_latency_ns;

  // Exit latency is already subtracted and is also the threshold, so with a latency of 2,000 ns
  // the idle period must exceed 4,000 ns to count. The bounds test comes first because the later
  // ones read entry last_idx + 1.
  if (last_idx < drv->state_count - 1 && usable(dev, last_idx + 1) &&
      residency > (s64)last->threshold.promotion_time_ns && drv->states[last_idx + 1].exit_latency_ns <= req) {
    last->stats.promotion_count++;
    last->stats.demotion_count = 0;
    if ((u32)last->stats.promotion_count >= last->threshold.promotion_count)
      return ladder_do_selection(dev, last, last_idx, last_idx + 1);
  }

  // A state that is now disabled or too slow for the limit is left at once, without waiting for
  // the demotion count.
  if (last_idx > first && (!usable(dev, last_idx) || drv->states[last_idx].exit_latency_ns > req)) {
    int i;
    // From state 3 with first at 1, state 2 is tried for latency; if it is too slow the loop ends
    // with i at 1, which is taken without a test.
    for (i = last_idx - 1; i > first; i--)
      if (drv->states[i].exit_latency_ns <= req) break;
    return ladder_do_selection(dev, last, last_idx, i);
  }

  if (last_idx > first && residency < (s64)last->threshold.demotion_time_ns) {
    last->stats.demotion_count++;
    last->stats.promotion_count = 0;
    if ((u32)last->stats.demotion_count >= last->threshold.demotion_count)
      return ladder_do_selection(dev, last, last_idx, last_idx - 1);
  }
  return last_idx;
}

int ladder_enable_device(struct cpuidle_driver *drv, struct cpuidle_device *dev) {
  int first = first_state(drv);
  dev->last_state_idx = first;
  // A skipped polling state 0 gets no thresholds here.
  for (int i = first; i < drv->state_count; i++) {
    ladder_state *ls = &ladder_states[i];
    clear_stats(ls);
    ls->threshold.promotion_count = PROMOTION_COUNT;
    ls->threshold.demotion_count = DEMOTION_COUNT;
    // The deepest state has nowhere to climb and the first nowhere to drop; their zero is never
    // compared, since ladder_select_state checks the index before the time.
    ls->threshold.promotion_time_ns = i < drv->state_count - 1 ? (u64)drv->states[i].exit_latency_ns : 0;
    ls->threshold.demotion_time_ns = i > first ? (u64)drv->states[i].exit_latency_ns : 0;
  }
  return 0;
}

void ladder_reflect(struct cpuidle_device *dev, int index) {
  // Records the state reported back, so the next selection judges the idle period against it.
  // Index 0 leaves the selected index in place.
  if (index > 0) dev->last_state_idx = index;
}

struct cpuidle_governor ladder_governor = {
    .name = "ladder",
    .governor_list = {},
    .rating = 10,
    .enable = ladder_enable_device,
    .disable = nullptr,
    .select = ladder_select_state,
    .reflect = ladder_reflect,
};

static int init_ladder(void) {
  // The tick never stops here, so the ladder outranks governors that need
  // it stopped.
  ladder_governor.rating = 25;
  // The rating has to be final before this call, which compares it with the current governor's.
  return cpuidle_register_governor(&ladder_governor);
}
postcore_initcall(init_ladder);
