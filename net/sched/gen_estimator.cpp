// Rate estimators and the basic and rate statistics members.
#include "net/gen_stats.h"
#include "net/netlink.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// A timer samples byte and packet counters at a fixed interval and keeps a moving average of both
// rates, which readers fetch through an RCU-protected pointer. gen_new_estimator takes a first
// reading as the baseline, arms the timer and publishes the estimator; each expiry runs
// gen_estimator_sample and arms the timer again. Averages are stored with 8 fraction bits, which
// gen_estimator_read shifts away. Counters are read under the caller's lock when one was given, so
// that lock must not be held while an estimator is being created.
void fetch(const struct net_rate_estimator *est, struct gnet_stats_basic *b) {
  *b = {};
  if (est->lock) spin_lock_bh(est->lock);
  __gnet_stats_copy_basic(est->running, b, est->cpu_bstats, est->bstats);
  if (est->lock) spin_unlock_bh(est->lock);
}

// intvl_log runs from 0 to 5, giving a quarter of a second up to 8 seconds.
unsigned long period(const struct net_rate_estimator *est) { return (unsigned long)((HZ / 4) << est->intvl_log); }

void estimator_timer(struct wheel_timer *t) {
  struct net_rate_estimator *est = container_of(t, struct net_rate_estimator, timer);
  gen_estimator_sample(est);
  est->next_jiffies += period(est);
  // The deadline advances from the previous one, so small delays do not add up. If it has already
  // passed, the next run comes one tick from now; the signed difference keeps the test right when
  // jiffies wraps.
  if ((long)(jiffies - est->next_jiffies) >= 0) est->next_jiffies = jiffies + 1;
  mod_timer(&est->timer, est->next_jiffies);
}

}  // namespace

void gen_estimator_sample(struct net_rate_estimator *est) {
  struct gnet_stats_basic b;
  fetch(est, &b);
  // The shift turns a count per interval into a rate per second times 256. With intvl_log 0, 250
  // bytes in a quarter second give 250 << 10 = 256000, which is 1000 bytes per second once shifted
  // right by 8.
  u64 brate = (b.bytes - est->last_bytes) << (10 - est->intvl_log);
  u64 prate = (b.packets - est->last_packets) << (10 - est->intvl_log);
  local_bh_disable();
  // Moves the average by 1/2^ewma_log of its distance to the new sample: with ewma_log 3, an
  // average of 8000 and a sample of 16000, it becomes 8000 + 2000 - 1000 = 9000.
  est->avbps += (brate >> est->ewma_log) - (est->avbps >> est->ewma_log);
  est->avpps += (prate >> est->ewma_log) - (est->avpps >> est->ewma_log);
  local_bh_enable();
  est->last_bytes = b.bytes;
  est->last_packets = b.packets;
}

int gen_new_estimator(const struct gnet_stats_basic *bstats, const struct gnet_stats_basic *cpu_bstats,
                      struct net_rate_estimator **rate_est, spinlock_t *lock, const unsigned int *running,
                      const struct nlattr *opt) {
  if (!opt || nla_len(opt) < (int)sizeof(struct tc_estimator)) return -EINVAL;
  struct tc_estimator parm;
  memcpy(&parm, nla_data(opt), sizeof(parm));
  // Keeps intvl_log within 0 to 5, and so the sampling shift within 5 to 10.
  if (parm.interval < -2 || parm.interval > 3) return -EINVAL;
  if (parm.ewma_log == 0 || parm.ewma_log >= 31) return -EINVAL;
  struct net_rate_estimator *est = (struct net_rate_estimator *)kzalloc(sizeof(*est), GFP_KERNEL);
  if (!est) return -ENOBUFS;
  est->intvl_log = (u8)(parm.interval + 2);
  est->bstats = bstats;
  est->cpu_bstats = cpu_bstats;
  est->lock = lock;
  est->running = running;
  est->ewma_log = parm.ewma_log;
  struct gnet_stats_basic b;
  fetch(est, &b);
  // Without this baseline the first sample would count all earlier traffic as if it had arrived in
  // one interval.
  est->last_bytes = b.bytes;
  est->last_packets = b.packets;
  struct net_rate_estimator *old = *rate_est;
  if (old) {
    del_timer(&old->timer);
    // The averages carry over, so replacing an estimator does not restart the reported rate from
    // zero.
    est->avbps = old->avbps;
    est->avpps = old->avpps;
  }
  est->next_jiffies = jiffies + period(est);
  init_timer_key(&est->timer, estimator_timer, 0, "est_timer", nullptr);
  est->timer.expires = est->next_jiffies;
  add_timer(&est->timer);
  rcu_assign_pointer(*rate_est, est);
  if (old) kfree_rcu(old, rcu);
  return 0;
}

int gen_replace_estimator(const struct gnet_stats_basic *bstats, const struct gnet_stats_basic *cpu_bstats,
                          struct net_rate_estimator **rate_est, spinlock_t *lock, const unsigned int *running,
                          const struct nlattr *opt) {
  return gen_new_estimator(bstats, cpu_bstats, rate_est, lock, running, opt);
}

void gen_kill_estimator(struct net_rate_estimator **rate_est) {
  struct net_rate_estimator *est = *rate_est;
  if (!est) return;
  // New readers find null from here on; those already holding the pointer are covered by the
  // delayed free.
  rcu_assign_pointer(*rate_est, nullptr);
  del_timer(&est->timer);
  kfree_rcu(est, rcu);
}

bool gen_estimator_active(struct net_rate_estimator **rate_est) { return rcu_dereference(*rate_est) != nullptr; }

bool gen_estimator_read(struct net_rate_estimator **rate_est, struct gnet_stats_rate_est64 *sample) {
  struct net_rate_estimator *est = rcu_dereference(*rate_est);
  if (!est) return false;
  // The timer cannot run between the two reads, so both rates come from the same sample.
  local_bh_disable();
  sample->bps = est->avbps >> 8;
  sample->pps = est->avpps >> 8;
  local_bh_enable();
  return true;
}

int gnet_stats_put_basic(struct skbuff *skb, const struct gnet_stats_basic *b) {
  struct {
    u64 bytes;
    u32 packets;
  } __attribute__((packed)) wire = {b->bytes, (u32)b->packets};
  static_assert(sizeof(wire) == 12, "netlink ABI record");
  if (nla_put(skb, 1, sizeof(wire), &wire)) return -1;
  if (b->packets > 0xFFFFFFFFull && nla_put(skb, 8, sizeof(b->packets), &b->packets)) return -1;
  return 0;
}

int gnet_stats_put_rate_est(struct skbuff *skb, struct net_rate_estimator **rate_est, u32 *bps, u32 *pps) {
  struct gnet_stats_rate_est64 sample;
  // No estimator is not an error: nothing is written, and bps and pps keep the caller's values.
  if (!gen_estimator_read(rate_est, &sample)) return 0;
  struct {
    u32 bps;
    u32 pps;
  } wire = {sample.bps > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)sample.bps, (u32)sample.pps};
  *bps = wire.bps;
  *pps = wire.pps;
  if (nla_put(skb, 2, sizeof(wire), &wire)) return -1;
  if (sample.bps > 0xFFFFFFFFull && nla_put(skb, 5, sizeof(sample), &sample)) return -1;
  return 0;
}
