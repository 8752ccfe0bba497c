// Rate estimators: timers that sample a traffic-control object's basic
// counters and keep exponentially weighted averages of bytes and packets per
// second; and the statistics members built from the counters and estimates.
#pragma once

#include "net/qdisc.h"
#include "nolvo/rcupdate.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"

struct nlattr;
struct skbuff;
struct spinlock;

struct net_rate_estimator {
  const struct gnet_stats_basic *bstats;
  const struct gnet_stats_basic *cpu_bstats;
  spinlock_t *lock;             // taken, with bottom halves off, to sample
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
                      struct net_rate_estimator **rate_est, spinlock_t *lock, const unsigned int *running,
                      const struct nlattr *opt);
int gen_replace_estimator(const struct gnet_stats_basic *bstats, const struct gnet_stats_basic *cpu_bstats,
                          struct net_rate_estimator **rate_est, spinlock_t *lock, const unsigned int *running,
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

// ---- the statistics dumper ----------------------------------------------------------------------------

// The legacy statistics record, written as its own attribute.
struct tc_stats {
  u64 bytes;
  u32 packets;
  u32 drops;
  u32 overlimits;
  u32 bps;
  u32 pps;
  u32 qlen;
  u32 backlog;
} __attribute__((packed));
static_assert(sizeof(struct tc_stats) == 36, "netlink ABI record");

// Members of the nested statistics attribute.
inline constexpr int TCA_STATS_BASIC = 1, TCA_STATS_RATE_EST = 2, TCA_STATS_QUEUE = 3, TCA_STATS_APP = 4,
                     TCA_STATS_RATE_EST64 = 5, TCA_STATS_PAD = 6, TCA_STATS_BASIC_HW = 7, TCA_STATS_PKT64 = 8;

// Filled by the start operations, consumed by the copy operations and
// finished by gnet_stats_finish_copy.
struct gnet_dump {
  spinlock_t *lock;      // held, with bottom halves off, for the dump
  struct skbuff *skb;
  struct nlattr *tail;   // the open statistics nest, or null
  int compat_tc_stats;   // legacy attribute, 0 = none
  int compat_xstats;     // extended statistics attribute, 0 = none
  int padattr;
  void *xstats;          // private copy of the extended statistics
  int xstats_len;
  struct tc_stats tc_stats;
};

// 0 or -1 (the message is full; the lock is released).
int gnet_stats_start_copy_compat(struct skbuff *skb, int type, int tc_stats_type, int xstats_type, spinlock_t *lock,
                                 struct gnet_dump *d, int padattr);
int gnet_stats_start_copy(struct skbuff *skb, int type, spinlock_t *lock, struct gnet_dump *d, int padattr);
void __gnet_stats_copy_basic(const unsigned int *running, struct gnet_stats_basic *bstats,
                             const struct gnet_stats_basic *cpu, const struct gnet_stats_basic *b);
int gnet_stats_copy_basic(const unsigned int *running, struct gnet_dump *d, const struct gnet_stats_basic *cpu,
                          const struct gnet_stats_basic *b);
int gnet_stats_copy_basic_hw(const unsigned int *running, struct gnet_dump *d, const struct gnet_stats_basic *cpu,
                             const struct gnet_stats_basic *b);
int gnet_stats_copy_rate_est(struct gnet_dump *d, struct net_rate_estimator **rate_est);
void __gnet_stats_copy_queue(struct gnet_stats_queue *qstats, const struct gnet_stats_queue *cpu,
                             const struct gnet_stats_queue *q, u32 qlen);
int gnet_stats_copy_queue(struct gnet_dump *d, const struct gnet_stats_queue *cpu, const struct gnet_stats_queue *q,
                          u32 qlen);
int gnet_stats_finish_copy(struct gnet_dump *d);
