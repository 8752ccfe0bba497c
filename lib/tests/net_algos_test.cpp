// Dynamic queue limits (growth when starved, clamping, shrinking by the
// slack after the hold time, the over-completion report), interrupt
// moderation steps, and MAC address parsing.
#include "nolvo/dim.h"
#include "nolvo/dynamic_queue_limits.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/mac_pton.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

static void t_dql_growth_and_clamp(struct ktest *t) {
  struct dql d;
  dql_init(&d, 10);
  KT_EXPECT_EQ(t, d.limit_max, 0x70000000u);
  dql_queued(&d, 3000);
  dql_completed(&d, 3000);  // over 3000, nothing in flight: starved
  KT_EXPECT_EQ(t, d.limit, 3000u);
  KT_EXPECT_EQ(t, d.avail_limit, 6000u);
  KT_EXPECT_EQ(t, d.prev_over, 0u);  // the limit changed
  dql_init(&d, 10);
  d.limit_max = 1000;
  dql_queued(&d, 3000);
  dql_completed(&d, 3000);
  KT_EXPECT_EQ(t, d.limit, 1000u);
}

static void t_dql_shrink(struct ktest *t) {
  struct dql d;
  dql_init(&d, 1);
  d.limit = 10000;
  dql_queued(&d, 5000);
  dql_completed(&d, 1000);
  KT_EXPECT_EQ(t, d.limit, 10000u);
  dql_queued(&d, 1000);
  d.slack_since = jiffies - 100;  // the hold time is over
  dql_completed(&d, 1000);        // slack = 10000 - 2 * 1000
  KT_EXPECT_EQ(t, d.limit, 2000u);
  KT_EXPECT_EQ(t, d.min_slack, ~0u);
}

static void complete_too_much(void *arg) { dql_completed((struct dql *)arg, 10); }

static void t_dql_over_completion_stops(struct ktest *t) {
  struct dql d;
  dql_init(&d, 1);
  dql_queued(&d, 5);
  struct ktest_trap_info info;
  KT_EXPECT_TRUE(t, ktest_expect_trap(6, complete_too_much, &d, &info));
}

static int applied;
static void apply_fn(struct work_item *w) { applied++; }

// One measurement of 64 events over exactly one millisecond.
static void measure(struct dim *dim, u32 packets, u32 bytes, u16 first_event = 0) {
  dim->phase = DIM_START_MEASURE;
  struct dim_sample s = {0, 0, 0, first_event, 0};
  net_dim(dim, s);
  s = {dim->start.time + 1000000, packets, bytes, (u16)(first_event + 64), 0};
  net_dim(dim, s);
}

static void t_dim_measuring(struct ktest *t) {
  struct dim dim;
  memset(&dim, 0, sizeof(dim));
  INIT_WORK(&dim.apply_work, apply_fn);
  applied = 0;
  struct dim_sample s = {0, 0, 0, 65530, 0};
  net_dim(&dim, s);
  KT_EXPECT_EQ(t, dim.phase, DIM_MEASURE_IN_PROGRESS);
  s = {dim.start.time + 1000000, 10, 1000, 57, 0};  // 63 events
  net_dim(&dim, s);
  KT_EXPECT_EQ(t, dim.phase, DIM_MEASURE_IN_PROGRESS);
  KT_EXPECT_EQ(t, dim.profile, 0);
  s.event_ctr = 58;  // 64 events across the wrap
  net_dim(&dim, s);
  // Parked on top at 0: a change goes right to index 1 and queues the work.
  KT_EXPECT_EQ(t, dim.profile, 1);
  KT_EXPECT_EQ(t, dim.tuning, DIM_GOING_RIGHT);
  KT_EXPECT_EQ(t, dim.phase, DIM_APPLY_NEW_PROFILE);
  KT_EXPECT_EQ(t, dim.last_stats.bpms, 1000);
  KT_EXPECT_EQ(t, dim.last_stats.epms, 64);
  flush_work(&dim.apply_work);
  KT_EXPECT_EQ(t, applied, 1);
  // Less than a microsecond: no statistics.
  struct dim_stats st;
  struct dim_sample a = {5000, 0, 0, 0, 0}, b = {5999, 1, 1, 64, 0};
  KT_EXPECT_FALSE(t, dim_calc_stats(&a, &b, &st));
}

static void t_dim_steps(struct ktest *t) {
  static const struct {
    u32 bytes, packets;
    u8 profile, tuning;  // afterwards
  } cases[] = {
      {1110, 500, 3, DIM_GOING_RIGHT},  // bytes better: keep going
      {1109, 500, 1, DIM_GOING_LEFT},   // not significant, packets the same: turn
      {1109, 600, 3, DIM_GOING_RIGHT},  // packets decide: better
      {800, 500, 1, DIM_GOING_LEFT},    // worse: turn
  };
  for (const auto &c : cases) {
    struct dim dim;
    memset(&dim, 0, sizeof(dim));
    INIT_WORK(&dim.apply_work, apply_fn);
    dim.tuning = DIM_GOING_RIGHT;
    dim.profile = 2;
    dim.last_stats = {500, 1000, 64, 0, 0};
    measure(&dim, c.packets, c.bytes);
    KT_EXPECT_EQ(t, dim.profile, c.profile);
    KT_EXPECT_EQ(t, dim.tuning, c.tuning);
    flush_work(&dim.apply_work);
  }
  // Going right at the last index is the edge: park on top.
  struct dim dim;
  memset(&dim, 0, sizeof(dim));
  INIT_WORK(&dim.apply_work, apply_fn);
  dim.tuning = DIM_GOING_RIGHT;
  dim.profile = NET_DIM_PARAMS_NUM_PROFILES - 1;
  dim.last_stats = {500, 1000, 64, 0, 0};
  measure(&dim, 500, 2000);
  KT_EXPECT_EQ(t, dim.tuning, DIM_PARKING_ON_TOP);
  KT_EXPECT_EQ(t, dim.profile, 4);
  KT_EXPECT_EQ(t, dim.phase, DIM_MEASURE_IN_PROGRESS);  // no change: measuring again
  struct dim_cq_moder m = net_dim_get_def_rx_moderation(1);
  KT_EXPECT_EQ(t, m.usec, 8);
  KT_EXPECT_EQ(t, m.packets, 128);
  KT_EXPECT_EQ(t, m.mode, 1);
  m = net_dim_get_tx_moderation(0, 4);
  KT_EXPECT_EQ(t, m.usec, 128);
}

static void t_mac_pton(struct ktest *t) {
  static const struct {
    const char *text;
    bool ok;
  } cases[] = {
      {"00:1A:2b:3C:4d:5E", true},   {"00:1a:2b:3c:4d:5e\n", true}, {"00:1a:2b:3c:4d:5e trailing", true},
      {"00-1a-2b-3c-4d-5e", false},  {"0:1a:2b:3c:4d:5e", false},   {"00:1a:2b:3c:4d:5", false},
      {"00:1a:2b:3c:4d:5g", false},  {"001a:2b:3c:4d:5e:f", false}, {"", false},
  };
  static const u8 expect[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  for (const auto &c : cases) {
    u8 mac[6] = {};
    bool ok = mac_pton(c.text, mac);
    if (!KT_EXPECT_EQ(t, ok, c.ok)) ktest_note("text \"%s\"", c.text);
    if (ok) KT_EXPECT_MEMEQ(t, mac, expect, 6);
  }
}

static const struct ktest_case net_algos_cases[] = {
    KTEST_CASE(t_dql_growth_and_clamp), KTEST_CASE(t_dql_shrink), KTEST_CASE(t_dql_over_completion_stops),
    KTEST_CASE(t_dim_measuring),        KTEST_CASE(t_dim_steps),  KTEST_CASE(t_mac_pton),
};
KTEST_SUITE(net_algos, net_algos_cases);
