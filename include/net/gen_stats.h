// Rate estimators: timers that sample a traffic-control object's basic
// counters and keep exponentially weighted averages of bytes and packets per
// second; and the statistics members built from the counters and estimates.
#pragma once

#include "net/qdisc.h"
#include "nolvo/rcupdate.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"

struct nlattr;
struct skbuff;
struct spinlock;

struct net_rate_estimator {
  const struct gnet_stats_basic *bstats;
  const struct gnet_stats_basic *cpu_bstats;
  const unsigned int *running;  // odd while the owner changes its counters
  u8 ewma_log;
  u8 intvl_log;  // the period is 25 << intvl_log ticks
  u64 last_packets;
  u64 last_bytes;
  u64 avpps;  // scaled by 256
  u64 avbps;  // scaled by 256
  unsigned long next_jiffies;
  struct wheel_timer timer;
  struct rcu_entry rcu;
};

// Parameters of attribute 5: interval (-2..3, period 2^interval seconds)
// and the averaging logarithm (1..30).
struct tc_estimator {
  s8 interval;
  u8 ewma_log;
};
static_assert(sizeof(struct tc_estimator) == 2, "netlink ABI record");

struct gnet_stats_rate_est64 {
  u64 bps;
  u64 pps;
};

// 0, -EINVAL for bad parameters or -ENOBUFS.  A replacement keeps the
// previous averages.
int gen_new_estimator(const struct gnet_stats_basic *bstats, const struct gnet_stats_basic *cpu_bstats,
                      struct net_rate_estimator **rate_est, const unsigned int *running, const struct nlattr *opt);
int gen_replace_estimator(const struct gnet_stats_basic *bstats, const struct gnet_stats_basic *cpu_bstats,
                          struct net_rate_estimator **rate_est, const unsigned int *running,
                          const struct nlattr *opt);
void gen_kill_estimator(struct net_rate_estimator **rate_est);
bool gen_estimator_active(struct net_rate_estimator **rate_est);
bool gen_estimator_read(struct net_rate_estimator **rate_est, struct gnet_stats_rate_est64 *sample);
// One sampling step, as the timer runs it.
void gen_estimator_sample(struct net_rate_estimator *est);

// Statistics members inside an open statistics nest: member 1 (and 8 when
// the packet count passes 32 bits); member 2 (and 5 when the byte rate was
// capped) when an estimator exists.  The rates go to *bps and *pps for the
// legacy record.  0, or -1 when the message is full.
int gnet_stats_put_basic(struct skbuff *skb, const struct gnet_stats_basic *b);
int gnet_stats_put_rate_est(struct skbuff *skb, struct net_rate_estimator **rate_est, u32 *bps, u32 *pps);
