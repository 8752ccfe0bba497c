// Dynamic interrupt moderation: a queue's traffic is measured over 64
// events and the tuner steps through a table of coalescing profiles,
// keeping a step that improves throughput and turning back otherwise.
#pragma once

#include "nolvo/types.h"
#include "nolvo/workqueue.h"

struct dim_sample {
  u64 time;  // nanoseconds
  u32 pkt_ctr;
  u32 byte_ctr;
  u16 event_ctr;
  u32 comp_ctr;
};

struct dim_stats {
  int ppms;       // packets per ms
  int bpms;       // bytes per ms
  int epms;       // events per ms
  int cpms;       // completions per ms
  int cpe_ratio;  // completions per 100 events
};
static_assert(sizeof(struct dim_stats) == 20);

struct dim_cq_moder {
  u16 usec;
  u16 packets;
  u16 completions;
  u8 mode;
};

enum : u8 { DIM_START_MEASURE = 0, DIM_MEASURE_IN_PROGRESS = 1, DIM_APPLY_NEW_PROFILE = 2 };
enum : u8 { DIM_PARKING_ON_TOP = 0, DIM_PARKING_TIRED = 1, DIM_GOING_RIGHT = 2, DIM_GOING_LEFT = 3 };
enum : int { DIM_STATS_WORSE = 0, DIM_STATS_SAME = 1, DIM_STATS_BETTER = 2 };
enum : int { DIM_STEPPED = 0, DIM_TOO_TIRED = 1, DIM_ON_EDGE = 2 };

#define DIM_NEVENTS 64
#define NET_DIM_PARAMS_NUM_PROFILES 5
#define NET_DIM_DEF_PROFILE 1
#define RDMA_DIM_PARAMS_NUM_PROFILES 9

struct dim {
  u8 phase;
  struct dim_stats last_stats;
  struct dim_sample start;
  struct dim_sample running;
  struct work_item apply_work;  // the driver's: reads `profile`, sets `phase` back to 0
  void *priv;
  u8 profile;
  u8 table_mode;
  u8 tuning;
  u8 right_steps;
  u8 left_steps;
  u8 tiredness;
};

bool dim_on_top(struct dim *dim);
void dim_turn(struct dim *dim);
void dim_park_on_top(struct dim *dim);
void dim_park_tired(struct dim *dim);
// False when less than a microsecond passed (no statistics).
bool dim_calc_stats(const struct dim_sample *start, const struct dim_sample *end, struct dim_stats *curr);

void net_dim(struct dim *dim, struct dim_sample end);
void rdma_dim(struct dim *dim, u64 completions);

struct dim_cq_moder net_dim_get_rx_moderation(u8 mode, int ix);
struct dim_cq_moder net_dim_get_def_rx_moderation(u8 mode);
struct dim_cq_moder net_dim_get_tx_moderation(u8 mode, int ix);
struct dim_cq_moder net_dim_get_def_tx_moderation(u8 mode);
