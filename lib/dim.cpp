// Dynamic interrupt moderation: the shared steps, the traffic-based tuner
// of network queues and the completion-based one.
#include "nolvo/dim.h"
#include "nolvo/timekeeping.h"

namespace {

// Steps the network tuner may take before it must rest: ten with five profiles. The same number is
// then the length of the rest.
constexpr u8 TIRED_LIMIT = NET_DIM_PARAMS_NUM_PROFILES * 2;

// Indexed by the low bit of the mode, then by profile. The first value rises along each row, which
// gives right and left steps their meaning; keep that order when changing entries.
const struct dim_cq_moder rx_profiles[2][NET_DIM_PARAMS_NUM_PROFILES] = {
    {{1, 256, 0, 0}, {8, 256, 0, 0}, {64, 256, 0, 0}, {128, 256, 0, 0}, {256, 256, 0, 0}},
    {{2, 256, 0, 0}, {8, 128, 0, 0}, {16, 64, 0, 0}, {32, 64, 0, 0}, {64, 64, 0, 0}},
};
const struct dim_cq_moder tx_profiles[2][NET_DIM_PARAMS_NUM_PROFILES] = {
    {{1, 128, 0, 0}, {8, 128, 0, 0}, {32, 128, 0, 0}, {64, 128, 0, 0}, {128, 128, 0, 0}},
    {{5, 128, 0, 0}, {8, 64, 0, 0}, {16, 32, 0, 0}, {32, 32, 0, 0}, {64, 32, 0, 0}},
};

// Needs a nonzero d, which dim_calc_stats ensures by refusing an empty interval. 1,001 over 1,000
// gives 2.
u32 div_round_up(u32 n, u32 d) { return (n + d - 1) / d; }

// True for a change of more than ten percent in whole percents: from 100, 110 is not significant
// and 111 is. A zero reference gives false, so the compare functions deal with a zero previous
// value first.
bool significant(int val, int ref) {
  if (!ref) return false;
  unsigned long diff = (unsigned long)(val > ref ? val - ref : ref - val);
  return 100ul * diff / (unsigned long)ref > 10;
}

// The time is taken now, not from the caller's sample, so a new interval starts when the sample is
// stored.
void update_sample(u16 events, u32 packets, u32 bytes, u32 comps, struct dim_sample *s) {
  s->time = (u64)ktime_get();
  s->pkt_ctr = packets;
  s->byte_ctr = bytes;
  s->event_ctr = events;
  s->comp_ctr = comps;
}

// Moves one profile in the current direction. Both early returns leave the profile and the
// counters untouched, and net_dim_decision answers them by parking.
int net_dim_step(struct dim *dim) {
  if (dim->tiredness == TIRED_LIMIT) return DIM_TOO_TIRED;
  switch (dim->tuning) {
  case DIM_PARKING_ON_TOP:
  case DIM_PARKING_TIRED:
    break;
  case DIM_GOING_RIGHT:
    if (dim->profile == NET_DIM_PARAMS_NUM_PROFILES - 1) return DIM_ON_EDGE;
    dim->profile++;
    dim->right_steps++;
    break;
  case DIM_GOING_LEFT:
    if (dim->profile == 0) return DIM_ON_EDGE;
    dim->profile--;
    dim->left_steps++;
    break;
  }
  dim->tiredness++;
  return DIM_STEPPED;
}

// Leaves parking by trying a neighbour: right from profile 0, otherwise left. Tiredness is zero
// when either kind of parking ends, so the step is not refused for being tired.
void exit_parking(struct dim *dim) {
  dim->tuning = dim->profile ? DIM_GOING_LEFT : DIM_GOING_RIGHT;
  net_dim_step(dim);
}

// Bytes decide first, then packets, then events, each only if the one before shows no significant
// change. At equal throughput fewer events are better: from 50 to 40 per millisecond is an
// improvement.
int net_dim_stats_compare(const struct dim_stats *curr, const struct dim_stats *prev) {
  if (!prev->bpms) return curr->bpms ? DIM_STATS_BETTER : DIM_STATS_SAME;
  if (significant(curr->bpms, prev->bpms)) return curr->bpms > prev->bpms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
  if (!prev->ppms) return curr->ppms ? DIM_STATS_BETTER : DIM_STATS_SAME;
  if (significant(curr->ppms, prev->ppms)) return curr->ppms > prev->ppms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
  if (!prev->epms) return DIM_STATS_SAME;
  if (significant(curr->epms, prev->epms)) return curr->epms < prev->epms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
  return DIM_STATS_SAME;
}

bool net_dim_decision(const struct dim_stats *curr, struct dim *dim) {
  u8 prev_state = dim->tuning, prev_ix = dim->profile;
  switch (dim->tuning) {
  case DIM_PARKING_ON_TOP:
    // On top, any significant change, better or worse, restarts the search.
    if (net_dim_stats_compare(curr, &dim->last_stats) != DIM_STATS_SAME) exit_parking(dim);
    break;
  case DIM_PARKING_TIRED:
    // Tiredness was left at its limit by dim_park_tired and is now counted down, one per
    // measurement; reaching zero restarts the search.
    dim->tiredness--;
    if (!dim->tiredness) exit_parking(dim);
    break;
  case DIM_GOING_RIGHT:
  case DIM_GOING_LEFT: {
    // An unchanged result also turns the search around, so only a clear improvement keeps the
    // direction.
    if (net_dim_stats_compare(curr, &dim->last_stats) != DIM_STATS_BETTER) dim_turn(dim);
    // Tested before stepping, because the step would leave the best profile just found.
    if (dim_on_top(dim)) {
      dim_park_on_top(dim);
      break;
    }
    int step = net_dim_step(dim);
    if (step == DIM_ON_EDGE)
      dim_park_on_top(dim);
    else if (step == DIM_TOO_TIRED)
      dim_park_tired(dim);
    break;
  }
  }
  // While the tuner stays parked on top, the reference is frozen, so slow drift adds up. Parked at
  // 100, readings of 105 and 109 change nothing, but 111 ends the parking.
  if (prev_state != DIM_PARKING_ON_TOP || dim->tuning != DIM_PARKING_ON_TOP) dim->last_stats = *curr;
  return dim->profile != prev_ix;
}

// Like net_dim_step but without tiredness, so the completion-based tuner never parks itself.
int rdma_dim_step(struct dim *dim) {
  if (dim->tuning == DIM_GOING_RIGHT) {
    if (dim->profile == RDMA_DIM_PARAMS_NUM_PROFILES - 1) return DIM_ON_EDGE;
    dim->profile++;
    dim->right_steps++;
  } else if (dim->tuning == DIM_GOING_LEFT) {
    if (dim->profile == 0) return DIM_ON_EDGE;
    dim->profile--;
    dim->left_steps++;
  }
  return DIM_STEPPED;
}

// Completion rate decides first, then completions per event, where more is better. A previous
// value of zero counts as no change.
int rdma_dim_stats_compare(const struct dim_stats *curr, const struct dim_stats *prev) {
  if (!prev->cpms) return DIM_STATS_SAME;
  if (significant(curr->cpms, prev->cpms)) return curr->cpms > prev->cpms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
  if (!prev->cpe_ratio) return DIM_STATS_SAME;
  if (significant(curr->cpe_ratio, prev->cpe_ratio))
    return curr->cpe_ratio > prev->cpe_ratio ? DIM_STATS_BETTER : DIM_STATS_WORSE;
  return DIM_STATS_SAME;
}

bool rdma_dim_decision(const struct dim_stats *curr, struct dim *dim) {
  u8 prev_ix = dim->profile;
  if (dim->tuning != DIM_PARKING_ON_TOP && dim->tuning != DIM_PARKING_TIRED) {
    switch (rdma_dim_stats_compare(curr, &dim->last_stats)) {
    case DIM_STATS_SAME:
      // A steady load with few completions per event drops straight to profile 0. At profile 3 the
      // threshold is 150, that is 1.5 completions per event.
      if (curr->cpe_ratio <= 50 * prev_ix) dim->profile = 0;
      break;
    case DIM_STATS_WORSE:
      dim_turn(dim);
      [[fallthrough]];
    case DIM_STATS_BETTER:
      // At the edge the profile stays for this round, and the turn makes the next step lead away
      // from it.
      if (rdma_dim_step(dim) == DIM_ON_EDGE) dim_turn(dim);
      break;
    }
  }
  dim->last_stats = *curr;
  return dim->profile != prev_ix;
}

} // namespace

bool dim_on_top(struct dim *dim) {
  switch (dim->tuning) {
  case DIM_GOING_RIGHT:
    // The search went left more than once, turned, and took one step back: that step returned to
    // the best profile. For example, the mirrored case goes right from 0 to 3, finds 3 worse,
    // steps left to 2, and parks there if 2 is better again.
    return dim->left_steps > 1 && dim->right_steps == 1;
  case DIM_GOING_LEFT:
    return dim->right_steps > 1 && dim->left_steps == 1;
  default:
    return true;
  }
}

// Clears the counter of the new direction only; dim_on_top needs the old one to know how far the
// search had come. Parked states are left unchanged.
void dim_turn(struct dim *dim) {
  if (dim->tuning == DIM_GOING_RIGHT) {
    dim->tuning = DIM_GOING_LEFT;
    dim->left_steps = 0;
  } else if (dim->tuning == DIM_GOING_LEFT) {
    dim->tuning = DIM_GOING_RIGHT;
    dim->right_steps = 0;
  }
}

void dim_park_on_top(struct dim *dim) {
  dim->right_steps = dim->left_steps = 0;
  dim->tiredness = 0;
  dim->tuning = DIM_PARKING_ON_TOP;
}

// Tiredness is deliberately kept, unlike in dim_park_on_top, since net_dim_decision uses it as the
// countdown.
void dim_park_tired(struct dim *dim) {
  dim->right_steps = dim->left_steps = 0;
  dim->tuning = DIM_PARKING_TIRED;
}

bool dim_calc_stats(const struct dim_sample *start, const struct dim_sample *end, struct dim_stats *curr) {
  // Sample times are in nanoseconds. An interval under one microsecond gives zero and is refused,
  // which also protects the divisions below.
  u32 delta_us = (u32)((end->time - start->time) / 1000);
  if (!delta_us) return false;
  // Unsigned subtraction gives the right difference even if a counter wrapped once between the
  // samples.
  u32 npkts = end->pkt_ctr - start->pkt_ctr, nbytes = end->byte_ctr - start->byte_ctr;
  u32 ncomps = end->comp_ctr - start->comp_ctr;
  // Rates are per millisecond, rounded up: 500 packets in 2,000 microseconds give 250.
  curr->ppms = (int)div_round_up(npkts * 1000u, delta_us);
  curr->bpms = (int)div_round_up(nbytes * 1000u, delta_us);
  curr->epms = (int)div_round_up(DIM_NEVENTS * 1000u, delta_us);
  curr->cpms = (int)div_round_up(ncomps * 1000u, delta_us);
  // Completions per event times 100: 300 completions and 200 events per millisecond give 150.
  curr->cpe_ratio = curr->epms ? (int)((u32)curr->cpms * 100u / (u32)curr->epms) : 0;
  return true;
}

// Called with the queue's running totals. After a new profile is chosen, calls do nothing until
// the code behind apply_work sets the phase back to DIM_START_MEASURE.
void net_dim(struct dim *dim, struct dim_sample end) {
  switch (dim->phase) {
  case DIM_MEASURE_IN_PROGRESS: {
    // The cast keeps the count right across a wrap of the 16-bit counter: from 65,530 to 20 is 26
    // events.
    u16 nevents = (u16)(end.event_ctr - dim->start.event_ctr);
    if (nevents < DIM_NEVENTS) return;
    struct dim_stats curr;
    if (!dim_calc_stats(&dim->start, &end, &curr)) return;
    if (net_dim_decision(&curr, dim)) {
      dim->phase = DIM_APPLY_NEW_PROFILE;
      schedule_work(&dim->apply_work);
      return;
    }
    // The profile stays, so the next interval starts at once from this sample.
    [[fallthrough]];
  }
  case DIM_START_MEASURE:
    update_sample(end.event_ctr, end.pkt_ctr, end.byte_ctr, 0, &dim->start);
    dim->phase = DIM_MEASURE_IN_PROGRESS;
    return;
  default:
    return;
  }
}

// Each call counts as one event, and completions are added to a running total. That happens in
// every phase, so the totals stay continuous while a new profile is being applied.
void rdma_dim(struct dim *dim, u64 completions) {
  struct dim_sample *run = &dim->running;
  update_sample((u16)(run->event_ctr + 1), 0, 0, run->comp_ctr + (u32)completions, run);
  switch (dim->phase) {
  case DIM_MEASURE_IN_PROGRESS: {
    u16 nevents = (u16)(run->event_ctr - dim->start.event_ctr);
    if (nevents < DIM_NEVENTS) return;
    struct dim_stats curr;
    if (!dim_calc_stats(&dim->start, run, &curr)) return;
    if (rdma_dim_decision(&curr, dim)) {
      dim->phase = DIM_APPLY_NEW_PROFILE;
      schedule_work(&dim->apply_work);
      return;
    }
    [[fallthrough]];
  }
  case DIM_START_MEASURE:
    update_sample(run->event_ctr, 0, 0, run->comp_ctr, &dim->start);
    dim->phase = DIM_MEASURE_IN_PROGRESS;
    return;
  default:
    return;
  }
}

// Returns a copy, so the shared tables stay unchanged. The full mode is stored in it although only
// the low bit selects the row; ix is not checked and must be a valid profile.
static struct dim_cq_moder pick(const struct dim_cq_moder (*table)[NET_DIM_PARAMS_NUM_PROFILES], u8 mode, int ix) {
  struct dim_cq_moder m = table[mode & 1][ix];
  m.mode = mode;
  return m;
}

struct dim_cq_moder net_dim_get_rx_moderation(u8 mode, int ix) { return pick(rx_profiles, mode, ix); }
struct dim_cq_moder net_dim_get_def_rx_moderation(u8 mode) { return pick(rx_profiles, mode, NET_DIM_DEF_PROFILE); }
struct dim_cq_moder net_dim_get_tx_moderation(u8 mode, int ix) { return pick(tx_profiles, mode, ix); }
struct dim_cq_moder net_dim_get_def_tx_moderation(u8 mode) { return pick(tx_profiles, mode, NET_DIM_DEF_PROFILE); }
