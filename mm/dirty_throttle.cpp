// Dirty limits and throttling: how many pages may be dirty (globally and
// per backing device), each device's measured write bandwidth, and the
// pacing of writers.  After a task has dirtied its quota, the throttling
// loop sleeps it long enough that all writers of a device together dirty
// pages as fast as the device writes them, holding the dirty pages near a
// set point between the background and the hard threshold.  Page-write
// completions feed the proportions by which a device gets its share.
#include "nolvo/writeback.h"

#include "nolvo/backing-dev.h"
#include "nolvo/bitops.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/math64.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mmzone.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/sysctl.h"
#include "nolvo/timer.h"
#include "nolvo/vmstat.h"

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
int vm_highmem_is_dirtyable;
int laptop_mode;
int block_dump;

// Reset by balance_dirty_pages_ratelimited on a check; once it reaches rate_limit_pages, the
// calling task is sent into the throttling loop even if its own quota is not used up.
unsigned long dirtied_on_cpu;
// Pages charged to tasks that ended before they were throttled. Later writers take them over, so a
// stream of short-lived tasks is still paced.
unsigned long exited_dirtied;

namespace {

constexpr unsigned long BANDWIDTH_INTERVAL = HZ / 5;  // 200 ms
// Upper bound of one sleep in the throttling loop; max_pause_of may set a lower one.
constexpr unsigned long MAX_PAUSE = HZ / 5;
constexpr int RATELIMIT_CALC_SHIFT = 10;
// The quota min_pause_of aims for between two sleeps: below 32 pages it lengthens the sleep
// instead of having the task check more often.
constexpr unsigned long DIRTY_POLL_THRESH = 32;
constexpr unsigned long COMPLETION_PERIOD = 3 * HZ;
constexpr unsigned long BANDWIDTH_AVERAGE_PERIOD = 512;  // ticks, a power of two for the averaging shift
// Pages per pause: rate (pages per second) times ticks over the tick rate rounded up to a power of two.
constexpr u64 PAUSE_DIVISOR = 128;

// Sum of the min_ratio of the devices, changed under bdi_list_lock. bdi_set_min_share keeps it
// below 100, so 100 minus this sum in state_share_of stays positive.
unsigned int bdi_min_ratio_sum;
unsigned long rate_limit_pages = 32;

struct dirty_domain global_dirty_domain;

// The figures of one domain for one record: the global domain's, or its
// memory group's (which also looks at the global state).
struct dirty_throttle_state {
  struct dirty_domain *dom;
  struct dirty_throttle_state *global;  // set for a group's state
  struct bdi_wb *wb;
  // Must belong to dom: write_completions of the record for the global domain, cgroup_completions
  // for a group's. A mixed pair would give a meaningless fraction.
  struct prop_counter_percpu *completions;
  unsigned long avail, dirty, threshold, bg_threshold;
  // Zero until device_values has run, which needs threshold and bg_threshold first.
  unsigned long dev_dirty, dev_threshold, dev_bg_threshold;
  unsigned long position;  // 1024 = 1.0
};

// Gives 0 for both 0 and 1, so callers need no check for a zero rate.
int ilog2_ul(unsigned long v) { return v ? fls((unsigned int)v) - 1 : 0; }

unsigned long umin(unsigned long a, unsigned long b) { return a < b ? a : b; }
unsigned long umax(unsigned long a, unsigned long b) { return a > b ? a : b; }

bool task_is_realtime(const struct task_struct *t) { return t->active_prio < 100; }

// Counts, in highmem zones, free pages above the high watermark plus file pages.
// global_dirtyable_memory subtracts the result unless highmem may be dirtied.
unsigned long highmem_dirtyable(void) {
  long total = 0;
  struct zone *zone;
  for_each_populated_zone(zone) {
    if (!is_highmem(zone)) continue;
    unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
    unsigned long kept = umin(free, high_wmark_pages(zone));
    total += (long)(free - kept + zone_page_state(zone, NR_ZONE_INACTIVE_FILE) +
                    zone_page_state(zone, NR_ZONE_ACTIVE_FILE));
  }
  return total < 0 ? 0 : (unsigned long)total;
}

unsigned long global_dirtyable_memory(void) {
  unsigned long free = nr_free_pages();
  // The allocator's reserve as it was set with the watermarks, not the
  // watermarks as boosted now.
  unsigned long x = free - umin(free, reserved_total);
  x += global_node_page_state(NR_INACTIVE_FILE) + global_node_page_state(NR_ACTIVE_FILE);
  // The counters are read at different moments, so the highmem part can exceed x; umin keeps the
  // unsigned subtraction from wrapping.
  if (!vm_highmem_is_dirtyable) x -= umin(x, highmem_dirtyable());
  // Never zero, because domain_thresholds and node_dirty_within_limit divide by this value.
  return x + 1;
}

// Needs s->avail, and for a group also the global state's avail. Ratios are held in 1/4096: 20
// percent becomes 819, so with 1,000,000 available pages the threshold is 819 * 1,000,000 / 4096 =
// 199,951 pages. A byte setting that is not zero takes precedence over the ratio.
void domain_thresholds(struct dirty_throttle_state *s) {
  unsigned long ratio = (unsigned long)vm_dirty_ratio * 4096 / 100;
  unsigned long bg_ratio = (unsigned long)dirty_background_ratio * 4096 / 100;
  unsigned long bytes = vm_dirty_bytes, bg_bytes = dirty_background_bytes;
  if (s->global) {
    // A group's domain takes byte settings as shares of the global dirtyable memory.
    unsigned long g = s->global->avail;
    // Bytes divided by a number of pages is already a fraction in 1/4096, as a page has 4096
    // bytes. 419,430,400 bytes over 1,000,000 pages gives 420, about 10.25 percent.
    if (bytes) ratio = umin(DIV_ROUND_UP(bytes, g), 4096ul);
    if (bg_bytes) bg_ratio = umin(DIV_ROUND_UP(bg_bytes, g), 4096ul);
    bytes = bg_bytes = 0;
  }
  unsigned long thresh = bytes ? DIV_ROUND_UP(bytes, 4096ul) : (unsigned long)((u64)ratio * s->avail / 4096);
  unsigned long bg = bg_bytes ? DIV_ROUND_UP(bg_bytes, 4096ul) : (unsigned long)((u64)bg_ratio * s->avail / 4096);
  // Background writeback has to start before writers reach the hard threshold. Settings of 30
  // percent background and 20 percent hard give a background of 10 percent.
  if (bg >= thresh) bg = thresh / 2;
  // The thresholds depend on the calling task: a real-time task gets a quarter more plus 1/32 of
  // the global ceiling, so it is throttled later than others. Two callers may therefore see
  // different values at the same moment.
  if (task_is_realtime(current_task)) {
    unsigned long extra = global_dirty_domain.ceiling / 32;
    bg += bg / 4 + extra;
    thresh += thresh / 4 + extra;
  }
  s->threshold = thresh;
  s->bg_threshold = bg;
}

// Halfway between the two thresholds; up to here writers are not paced. Thresholds of 200 and 100
// give 150.
unsigned long freerun_ceiling(unsigned long thresh, unsigned long bg) { return (thresh + bg) / 2; }
// The ceiling lags behind a threshold that has dropped, so writers are slowed gradually instead of
// being stopped at once when memory becomes scarce.
unsigned long domain_limit(const struct dirty_throttle_state *s) { return umax(s->dom->ceiling, s->threshold); }

// Sets only the links; the figures stay zero until global_state_fill and device_values supply
// them.
void state_init(struct dirty_throttle_state *s, struct bdi_wb *wb) {
  *s = {};
  s->dom = &global_dirty_domain;
  s->wb = wb;
  s->completions = &wb->write_completions;
}

// The throttling loop counts pages under writeback, which are not clean yet. The background check
// leaves them out, since starting more writeback does nothing for them.
void global_state_fill(struct dirty_throttle_state *s, bool with_writeback) {
  s->avail = global_dirtyable_memory();
  s->dirty = global_node_page_state(NR_FILE_DIRTY) + (with_writeback ? global_node_page_state(NR_WRITEBACK) : 0);
  domain_thresholds(s);
}

// The state of the record's memory group, when the group has a domain of
// its own (false for records of the root group).
bool group_state_init(struct dirty_throttle_state *m, struct bdi_wb *wb, struct dirty_throttle_state *global) {
  *m = {};
  m->dom = memcg_wb_domain(wb);
  // Without a domain m stays zeroed and must not be used; callers go on with the global state
  // alone.
  if (!m->dom) return false;
  m->global = global;
  m->wb = wb;
  m->completions = &wb->cgroup_completions;
  return true;
}

// A group may dirty its file pages and what it could still take of the
// clean memory outside it below its limits (after the global state).
void group_state_fill(struct dirty_throttle_state *m, bool with_writeback) {
  struct dirty_throttle_state *g = m->global;
  unsigned long filepages, headroom, dirty, writeback;
  memcg_wb_stats(m->wb, &filepages, &headroom, &dirty, &writeback);
  if (with_writeback) dirty += writeback;
  // Each subtraction is capped because the counters are not read together. Example: 1000 file
  // pages of which 200 are dirty, headroom 5000 and 3000 clean pages globally. The group holds 800
  // clean pages, 2200 lie outside it, and avail becomes 1000 + 2200 = 3200.
  unsigned long global_clean = g->avail - umin(g->avail, g->dirty);
  unsigned long group_clean = filepages - umin(filepages, dirty);
  unsigned long other_clean = global_clean - umin(global_clean, group_clean);
  m->avail = filepages + umin(headroom, other_clean);
  m->dirty = dirty;
  domain_thresholds(m);
}

// The record's share of a threshold in the state's domain.
unsigned long state_share_of(struct dirty_throttle_state *s, unsigned long threshold) {
  struct bdi_wb *wb = s->wb;
  struct bdi *bdi = wb->bdi;
  unsigned long num, den;
  prop_counter_percpu_fraction(&s->dom->write_completions, s->completions, &num, &den);
  // The guaranteed minimums are set aside first and the rest is split by recent completions. With
  // threshold 1000, a minimum sum of 20 and a fraction of 1/4, the share is 800 / 4 = 200; the
  // device's own min_ratio of 20 adds 200, making 400. A max_ratio of 30 would then cap it at 300.
  u64 share = (u64)threshold * (100 - bdi_min_ratio_sum) / 100;
  share = share * num / den;
  unsigned long min_ratio = bdi->min_ratio, max_ratio = bdi->max_ratio;
  unsigned long total = (unsigned long)atomic_read(&bdi->total_write_rate);
  // The device's ratios are divided among its records by write rate: a record with 25 of a total
  // of 100 gets 5 of a min_ratio of 20. A max_ratio of 100 means no cap and is not scaled. With a
  // total of zero the ratios apply whole, which also avoids a division by zero.
  if (wb->avg_write_rate < total && total) {
    min_ratio = (unsigned long)((u64)min_ratio * wb->avg_write_rate / total);
    if (max_ratio < 100) max_ratio = (unsigned long)((u64)max_ratio * wb->avg_write_rate / total);
  }
  share += (u64)threshold * min_ratio / 100;
  u64 cap = (u64)threshold * max_ratio / 100;
  if (share > cap) share = cap;
  return (unsigned long)share;
}

// Splits the background threshold in the same proportion as the hard one. Must run after the
// thresholds are filled and before pos_ratio_compute.
void device_values(struct dirty_throttle_state *s) {
  s->dev_threshold = state_share_of(s, s->threshold);
  s->dev_bg_threshold = s->threshold ? (unsigned long)((u64)s->dev_threshold * s->bg_threshold / s->threshold) : 0;
  s->dev_dirty = wb_stat(s->wb, WB_RECLAIMABLE) + wb_stat(s->wb, WB_WRITEBACK);
}

// 1024 + x^3/2^20 with x = ((setpoint - dirty) << 10) / (limit - setpoint), clamped to [0, 2048].
long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit) {
  // The lowest bit is set to keep the divisor from being zero when limit equals setpoint. With
  // setpoint 175 and limit 200, dirty 150 gives x = 1024 and a result of 2048, dirty 175 gives
  // 1024, and dirty 200 gives 0.
  s64 x = div64_s64(((s64)setpoint - (s64)dirty) << RATELIMIT_CALC_SHIFT, (s64)((limit - setpoint) | 1));
  s64 pos = x;
  pos = pos * x >> RATELIMIT_CALC_SHIFT;
  pos = pos * x >> RATELIMIT_CALC_SHIFT;
  pos += 1 << RATELIMIT_CALC_SHIFT;
  if (pos < 0) pos = 0;
  if (pos > 2 << RATELIMIT_CALC_SHIFT) pos = 2 << RATELIMIT_CALC_SHIFT;
  return (long)pos;
}

// Turns the distance from the set point into a factor on the rate limit: above 1024 writers speed
// up, below it they slow down. It stays 0 at or over the limit, and the loop then sleeps for the
// longest pause and looks again.
void pos_ratio_compute(struct dirty_throttle_state *s) {
  struct bdi_wb *wb = s->wb;
  unsigned long write_rate = wb->avg_write_rate;
  unsigned long freerun = freerun_ceiling(s->threshold, s->bg_threshold);
  unsigned long limit = domain_limit(s);
  s->position = 0;
  if (s->dirty >= limit) return;
  unsigned long setpoint = (freerun + limit) / 2;
  long long pos = pos_ratio_polynom(setpoint, s->dirty, limit);
  if (wb->bdi->capabilities & BDI_CAP_STRICTLIMIT) {
    // With so few pages queued the device's share is not consulted, so a device whose share is
    // still near zero can get going.
    if (s->dev_dirty < 8) {
      s->position = (unsigned long)min(pos * 2, 2048ll);
      return;
    }
    if (s->dev_dirty >= s->dev_threshold) return;
    unsigned long dev_setpoint = (s->dev_threshold + s->dev_bg_threshold) / 2;
    // No curve can be drawn if the set point is zero or falls on the threshold itself; the
    // position stays 0.
    if (dev_setpoint == 0 || dev_setpoint == s->dev_threshold) return;
    long long dev_pos = pos_ratio_polynom(dev_setpoint, s->dev_dirty, s->dev_threshold);
    s->position = (unsigned long)min(pos, dev_pos);
    return;
  }
  unsigned long t = umin(s->dev_threshold, s->threshold);
  // A device with few completions so far has a tiny share. Giving it at least an eighth of the
  // remaining room lets it build up a queue and earn a larger one.
  t = umax(t, (limit - s->dirty) / 8);
  // The device's part of the threshold as a fraction of 65536; it scales the domain's set point
  // down to the device.
  u64 k = ((u64)t << 16) / (s->threshold | 1);
  unsigned long dev_setpoint = (unsigned long)((u64)setpoint * k >> 16);
  // The factor falls in a straight line from 1 at dev_setpoint to 0 at x_int. With setpoint 900,
  // threshold and t 1000 and a write rate of 50, the span is about 400 and x_int about 1300, so
  // 1100 dirty pages halve the position. In the last quarter of the span the factor is held at
  // 1/4, which is where the line has arrived by then.
  unsigned long span = (unsigned long)(((u64)(s->threshold - t) + 8 * (u64)write_rate) * k >> 16);
  unsigned long x_int = dev_setpoint + span;
  if (s->dev_dirty < x_int - span / 4)
    pos = (long long)div64_u64((u64)pos * (x_int - s->dev_dirty), span | 1);
  else
    pos /= 4;
  // A nearly empty queue is refilled faster so that the device does not run idle. With t = 800,
  // 100 dirty pages give 400 / 100 = 4 times the position; from 50 pages down the factor stays at
  // 8, which also covers zero dirty pages without dividing by them.
  if (s->dev_dirty < t / 2) {
    if (s->dev_dirty > t / 16)
      pos = (long long)div64_u64((u64)pos * (t / 2), s->dev_dirty);
    else
      pos *= 8;
  }
  s->position = (unsigned long)pos;
}

// The ceiling falls slowly towards the threshold (and never below the dirty pages).
void domain_limit_track(struct dirty_throttle_state *s) {
  struct dirty_domain *dom = s->dom;
  unsigned long now = jiffies;
  // Many records share one domain, so the stamp is kept per domain; otherwise the ceiling would
  // fall faster the more records there are.
  if (time_before(now, dom->ceiling_stamp + BANDWIDTH_INTERVAL)) return;
  unsigned long thresh = s->threshold;
  if (dom->ceiling < thresh) {
    dom->ceiling = thresh;
  } else {
    unsigned long target = umax(thresh, s->dirty);
    // Closes 1/32 of the gap in one step: a ceiling of 1000 with a target of 680 drops by 10 to
    // 990. A rise of the threshold is taken over at once above.
    if (dom->ceiling > target) dom->ceiling -= (dom->ceiling - target) >> 5;
  }
  dom->ceiling_stamp = now;
}

// Estimates the rate at which each writer should dirty so that all of them together match the
// device. If tasks held to 100 pages per second dirty 400 in total while the device writes 200,
// the balanced rate is about 100 * 200 / 400 = 50; the number of writers need not be known.
// Elapsed must not be zero, which bandwidth_update ensures.
void rate_limit_update(struct dirty_throttle_state *s, unsigned long dirtied, unsigned long elapsed) {
  struct bdi_wb *wb = s->wb;
  unsigned long dirty = s->dirty;
  unsigned long freerun = freerun_ceiling(s->threshold, s->bg_threshold);
  unsigned long limit = domain_limit(s);
  unsigned long setpoint = (limit + freerun) / 2;
  unsigned long write_bw = wb->avg_write_rate;
  unsigned long dirty_rate = (unsigned long)((u64)(dirtied - wb->dirtied_at_stamp) * HZ / elapsed);
  unsigned long task_rate = (unsigned long)((u64)wb->dirty_rate_limit * s->position >> RATELIMIT_CALC_SHIFT) + 1;
  unsigned long balanced = (unsigned long)div64_u64((u64)task_rate * write_bw, dirty_rate | 1);
  // Even a single writer needs no more than the full speed of the device.
  if (balanced > write_bw) balanced = write_bw;
  // Under a strict limit the device's own pages and set point decide the direction, not those of
  // the domain.
  if (wb->bdi->capabilities & BDI_CAP_STRICTLIMIT) {
    dirty = s->dev_dirty;
    setpoint = s->dev_dirty < 8 ? s->dev_dirty + 1 : (s->dev_threshold + s->dev_bg_threshold) / 2;
  }
  unsigned long rate = wb->dirty_rate_limit, step = 0;
  // The limit moves only if the last balanced rate, the new one and the task rate all lie on the
  // same side of it, and then only towards the nearest of them. A single noisy sample changes
  // nothing.
  if (dirty < setpoint) {
    unsigned long m = umin(umin(wb->balanced_rate_limit, balanced), task_rate);
    if (rate < m) step = m - rate;
  } else {
    unsigned long m = umax(umax(wb->balanced_rate_limit, balanced), task_rate);
    if (rate > m) step = rate - m;
  }
  // Small differences are damped strongly. With rate 100 and step 40 the shift is 100 / 81 = 1,
  // and 20 / 8 rounded up moves the rate by 3. With step 1 the shift is 33 and the step is
  // dropped, which also avoids shifting by more than the width of a 32-bit word.
  unsigned long shift = rate / (2 * step + 1);
  step = shift < 32 ? DIV_ROUND_UP(step >> shift, 8ul) : 0;
  if (rate < balanced) rate += step;
  else rate -= step;
  // A limit of zero would make the task rate zero at any position and hold writers at the longest
  // pause.
  wb->dirty_rate_limit = umax(rate, 1ul);
  wb->balanced_rate_limit = balanced;
}

void write_rate_update(struct bdi_wb *wb, unsigned long elapsed, unsigned long written) {
  unsigned long avg = wb->avg_write_rate, old = wb->write_rate;
  u64 bw = (u64)(written - umin(written, wb->written_at_stamp)) * HZ;
  if (elapsed > BANDWIDTH_AVERAGE_PERIOD) {
    bw = div64_u64(bw, elapsed);
    avg = (unsigned long)bw;
  } else {
    // Weights the new sample by its length within 512 ticks. With 128 ticks at 400 pages per
    // second and an old rate of 200, the result is (400 * 128 + 200 * 384) / 512 = 250.
    bw += (u64)old * (BANDWIDTH_AVERAGE_PERIOD - elapsed);
    bw >>= 9;
    // A second smoothing: the average moves an eighth towards the old rate, and only if the new
    // rate lies no nearer to the average than the old one. With average 300, old 220 and new 210
    // it becomes 290.
    if (avg > old && old >= (unsigned long)bw) avg -= (avg - old) >> 3;
    if (avg < old && old <= (unsigned long)bw) avg += (old - avg) >> 3;
  }
  if (avg < 1) avg = 1;
  if (wb_has_dirty_io(wb)) {
    // The device total is the sum of its records' averages, so the change must be taken before
    // avg_write_rate is overwritten below.
    long delta = (long)avg - (long)wb->avg_write_rate;
    int total = atomic_add_return((int)delta, &wb->bdi->total_write_rate);
    WARN_ON_ONCE(total <= 0);
  }
  wb->write_rate = (unsigned long)bw;
  wb->avg_write_rate = avg;
}

// Samples the record's counters at most once per BANDWIDTH_INTERVAL. The rate limits are computed
// before the write rate and the stamps are renewed, as they work from the previous average and
// from dirtied_at_stamp. Without update_ratelimit only s->wb is used, so the state's figures may
// be unfilled.
void bandwidth_update(struct dirty_throttle_state *s, struct dirty_throttle_state *group, unsigned long start_time,
                      bool update_ratelimit) {
  struct bdi_wb *wb = s->wb;
  unsigned long now = jiffies;
  unsigned long elapsed = now - wb->bandwidth_stamp;
  if (elapsed < BANDWIDTH_INTERVAL) return;
  unsigned long dirtied = wb_stat(wb, WB_DIRTIED), written = wb_stat(wb, WB_WRITTEN);
  // If more than a second has passed and the last sample predates the caller's start, the interval
  // includes idle time and would make the device look slow. Only the stamps are renewed then.
  if (!(elapsed > HZ && time_before(wb->bandwidth_stamp, start_time))) {
    if (update_ratelimit) {
      domain_limit_track(s);
      rate_limit_update(s, dirtied, elapsed);
      // Both passes write the same rate limit of the record, the group's starting from what the
      // global one left.
      if (group) {
        domain_limit_track(group);
        rate_limit_update(group, dirtied, elapsed);
      }
    }
    write_rate_update(wb, elapsed, written);
  }
  wb->dirtied_at_stamp = dirtied;
  wb->written_at_stamp = written;
  wb->bandwidth_stamp = now;
}

// 2^(floor(log2(threshold - dirty)) / 2) pages before the next check.
unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh) {
  // The nearer the threshold, the more often a task checks: with 1000 pages of room it is 2^(9/2)
  // = 16 pages, with 16 pages of room it is 4.
  if (thresh > dirty) return 1ul << (ilog2_ul(thresh - dirty) >> 1);
  return 1;
}

// Bounds the sleep by the device's backlog, so that a short queue does not run dry while its
// writers sleep. With a rate of 1600 and 1010 dirty pages it is 1010 / 101 + 1 = 11 ticks.
long max_pause_of(struct bdi_wb *wb, unsigned long dev_dirty) {
  unsigned long bw = wb->avg_write_rate;
  long t = (long)(dev_dirty / (1 + bw / 16)) + 1;
  return t < (long)MAX_PAUSE ? t : (long)MAX_PAUSE;
}

// Returns the shortest sleep worth taking and sets the quota until the next one. A limit far below
// the device's speed points to many writers, and the sleep then grows with the logarithm of the
// ratio so that they wake less often. A dirty_rate of 1024 over 4 ticks gives 1024 * 4 / 128 = 32
// pages.
long min_pause_of(struct bdi_wb *wb, long max_pause, unsigned long task_rate, unsigned long dirty_rate,
                  int *nr_dirtied_pause) {
  long hi = ilog2_ul(wb->avg_write_rate), lo = ilog2_ul(dirty_rate);
  long t = 1;
  if (hi > lo) t += (hi - lo) * (10 * HZ) / 1024;
  t = min(t, 1 + max_pause / 2);
  long pages = (long)((u64)dirty_rate * (u64)t / PAUSE_DIVISOR);  // rate x t / 128
  // Too few pages per sleep: with rate 256, 4 ticks allow only 8. The longest pause is tried
  // instead; at 20 ticks that is 40 pages, cut back to 32 with the sleep shortened to match.
  if (pages < (long)DIRTY_POLL_THRESH) {
    t = max_pause;
    pages = (long)((u64)dirty_rate * (u64)t / PAUSE_DIVISOR);
    if (pages > (long)DIRTY_POLL_THRESH) {
      pages = DIRTY_POLL_THRESH;
      t = (long)(HZ * DIRTY_POLL_THRESH / (dirty_rate ? dirty_rate : 1));
    }
  }
  // The quota was sized by the base limit, but the task is held to task_rate. If that would need
  // more than max_pause, the quota is recomputed from the lower rate.
  long pause = HZ * pages / ((long)task_rate + 1);
  if (pause > max_pause) {
    t = max_pause;
    pages = (long)((u64)task_rate * (u64)t / PAUSE_DIVISOR);
  }
  *nr_dirtied_pause = (int)pages;
  return pages >= (long)DIRTY_POLL_THRESH ? 1 + t / 2 : t;
}

// The figures a state's free running is judged by: the domain's, or the
// device's share of it under a strict limit.
void freerun_values(struct dirty_throttle_state *s, bool strict, unsigned long *dirty, unsigned long *thresh,
                    unsigned long *bg) {
  // Under a strict limit the device's values are needed already for this decision; otherwise
  // state_position computes them later, and a free-running writer is spared the work.
  if (strict) {
    device_values(s);
    *dirty = s->dev_dirty;
    *thresh = s->dev_threshold;
    *bg = s->dev_bg_threshold;
  } else {
    *dirty = s->dirty;
    *thresh = s->threshold;
    *bg = s->bg_threshold;
  }
}

// The device's share in a state and its position; false when a
// local-throttle task is still below the share's free-running ceiling.
bool state_position(struct dirty_throttle_state *s, bool strict, bool *over, unsigned long *quota) {
  if (!strict) {
    device_values(s);
    // Such a task is judged by the backlog of its own device, even when the domain as a whole is
    // over its free-running ceiling.
    if ((current_task->flags & PF_LOCAL_THROTTLE) &&
        s->dev_dirty <= freerun_ceiling(s->dev_threshold, s->dev_bg_threshold)) {
      *quota = dirty_poll_interval(s->dev_dirty, s->dev_threshold);
      return false;
    }
  }
  *over |= s->dev_dirty > s->dev_threshold && (s->dirty > s->threshold || strict);
  pos_ratio_compute(s);
  return true;
}

// Each pass takes fresh figures and either lets the task go or puts it to sleep. One sleep
// normally ends it; the loop repeats only while the task rate is zero, the device still has more
// than one dirty page and no fatal signal is pending.
void dirty_throttle_loop(struct bdi_wb *wb, unsigned long pages_dirtied) {
  struct dirty_throttle_state gs, ms;
  state_init(&gs, wb);
  struct dirty_throttle_state *group = group_state_init(&ms, wb, &gs) ? &ms : nullptr;
  struct task_struct *task = current_task;
  bool strict = wb->bdi->capabilities & BDI_CAP_STRICTLIMIT;
  unsigned long start_time = jiffies;
  bool over = false;
  for (;;) {
    unsigned long now = jiffies;
    unsigned long dirty, thresh, bg;
    global_state_fill(&gs, true);
    freerun_values(&gs, strict, &dirty, &thresh, &bg);
    bool freerun = dirty <= freerun_ceiling(thresh, bg);
    unsigned long quota = dirty_poll_interval(dirty, thresh);
    if (group) {
      group_state_fill(group, true);
      freerun_values(group, strict, &dirty, &thresh, &bg);
      freerun = freerun && dirty <= freerun_ceiling(thresh, bg);
      quota = umin(quota, dirty_poll_interval(dirty, thresh));
    }
    // The task may run freely only if both domains allow it, and it then gets the smaller of the
    // two check intervals.
    if (freerun) {
      task->dirty_paused_when = now;
      task->nr_dirtied = 0;
      task->nr_dirtied_pause = (int)quota;
      break;
    }
    if (!(wb->state & WB_WRITEBACK_RUNNING)) wb_start_background_writeback(wb);
    memcg_flush_foreign(wb);
    // The writer goes at the pace of the tighter of the two domains.
    bool over_now = false;
    bool throttled = state_position(&gs, strict, &over_now, &quota);
    if (throttled && group) throttled = state_position(group, strict, &over_now, &quota);
    if (!throttled) {
      task->dirty_paused_when = now;
      task->nr_dirtied = 0;
      task->nr_dirtied_pause = (int)quota;
      break;
    }
    over = over_now;
    struct dirty_throttle_state *sdtc = (group && group->position < gs.position) ? group : &gs;
    // While the flag is set, balance_dirty_pages_ratelimited cuts the writers' quota on this
    // record to 8 pages.
    if (over && !wb->over_limit) wb->over_limit = 1;
    // Done before the limit is read below, so that this pass already uses the updated rate.
    if (time_after(now, wb->bandwidth_stamp + BANDWIDTH_INTERVAL)) bandwidth_update(&gs, group, start_time, true);
    unsigned long rate = wb->dirty_rate_limit;
    unsigned long task_rate = (unsigned long)((u64)rate * sdtc->position >> RATELIMIT_CALC_SHIFT);
    long max_pause = max_pause_of(wb, sdtc->dev_dirty);
    int next_quota;
    long min_pause = min_pause_of(wb, max_pause, task_rate, rate, &next_quota);
    long period, pause;
    // A zero rate gives no period to compute and must not be divided by.
    if (!task_rate) {
      period = pause = max_pause;
    } else {
      period = (long)(HZ * pages_dirtied / task_rate);
      pause = period;
      // Time the task spent since its last pause counts towards the period, so slow writers sleep
      // less or not at all.
      if (task->dirty_paused_when) pause -= (long)(now - task->dirty_paused_when);
      // Too short to be worth a sleep. Advancing dirty_paused_when by the period instead of
      // setting it to now carries the difference into the next check. A task more than a second
      // behind starts afresh, or it could dirty a long burst unpaced. If the period rounds to zero
      // ticks, the quota is raised so that the next one can be measured.
      if (pause < min_pause) {
        if (pause < -HZ) {
          task->dirty_paused_when = now;
          task->nr_dirtied = 0;
        } else if (period) {
          task->dirty_paused_when += (unsigned long)period;
          task->nr_dirtied = 0;
        } else if (task->nr_dirtied_pause <= (int)pages_dirtied) {
          task->nr_dirtied_pause += (int)pages_dirtied;
        }
        break;
      }
      if (pause > max_pause) {
        // Part of the cut-off time is carried over by moving now forward. With a pause of 50 and a
        // maximum of 20, dirty_paused_when ends up 20 ticks ahead, so the next pause is longer by
        // that much; the other 10 are dropped.
        now += (unsigned long)min(pause - max_pause, max_pause);
        pause = max_pause;
      }
    }
    __set_current_state(TASK_KILLABLE);
    wb->last_throttle_sleep = now;
    io_schedule_timeout(pause);
    // Uses the planned end, not the actual wake-up, so oversleeping is credited to the task at its
    // next check.
    task->dirty_paused_when = now + (unsigned long)pause;
    task->nr_dirtied = 0;
    task->nr_dirtied_pause = next_quota;
    if (task_rate || sdtc->dev_dirty <= 1 || task_fatal_signal_pending(task)) break;
  }
  if (!over && wb->over_limit) wb->over_limit = 0;
  if (!(wb->state & WB_WRITEBACK_RUNNING) && !laptop_mode &&
      global_node_page_state(NR_FILE_DIRTY) > gs.bg_threshold)
    wb_start_background_writeback(wb);
}

// Completion periods: aging the proportions while writes complete.
void completion_period_fn(struct wheel_timer *timer) {
  struct dirty_domain *dom = container_of(timer, struct dirty_domain, completion_timer);
  // The deferrable timer may run late. At 7 seconds past the end, missed is 2, three periods are
  // aged and period_end moves 9 seconds on, back into the future.
  unsigned long missed = (jiffies - dom->period_end) / COMPLETION_PERIOD;
  if (prop_new_period(&dom->write_completions, (int)missed + 1)) {
    dom->period_end += (missed + 1) * COMPLETION_PERIOD;
    // Zero means that the timer is stopped, so an end that wraps to zero is stored as 1.
    if (!dom->period_end) dom->period_end = 1;
    mod_timer(&dom->completion_timer, dom->period_end);
  } else {
    // Nothing is left to age; the next completion starts the timer again in domain_writeout_inc.
    dom->period_end = 0;
  }
}

// One completed page write of a record in a domain.
void domain_writeout_inc(struct dirty_domain *dom, struct prop_counter_percpu *completions, int max_share) {
  prop_counter_percpu_inc_capped(&dom->write_completions, completions, max_share);
  if (!dom->period_end) {
    dom->period_end = jiffies + COMPLETION_PERIOD;
    if (!dom->period_end) dom->period_end = 1;
    mod_timer(&dom->completion_timer, dom->period_end);
  }
}

// ---- settings ---------------------------------------------------------------------------

const int hundred = 100;
const int one = 1;
const unsigned long one_ul = 1;
// Two pages, so that a global byte limit still leaves room for a background threshold of one page
// below it.
const unsigned long dirty_bytes_min = 2 * 4096;

// A ratio and its byte setting exclude each other: a successful write to one clears the other. The
// table does not accept a byte value of zero, so going back to ratios means writing the ratio.
int background_ratio_handler(const struct sysctl_table *t, int write, void *buf, size_t *lenp, s64 *ppos) {
  int ret = proc_dointvec_minmax(t, write, buf, lenp, ppos);
  if (!ret && write) dirty_background_bytes = 0;
  return ret;
}

int background_bytes_handler(const struct sysctl_table *t, int write, void *buf, size_t *lenp, s64 *ppos) {
  int ret = proc_doulongvec_minmax(t, write, buf, lenp, ppos);
  if (!ret && write) dirty_background_ratio = 0;
  return ret;
}

int dirty_ratio_handler(const struct sysctl_table *t, int write, void *buf, size_t *lenp, s64 *ppos) {
  int old = vm_dirty_ratio;
  int ret = proc_dointvec_minmax(t, write, buf, lenp, ppos);
  // Only a real change clears the byte limit and recomputes the ceiling and the check interval.
  if (!ret && write && vm_dirty_ratio != old) {
    vm_dirty_bytes = 0;
    dirty_ratelimit_refresh();
  }
  return ret;
}

int dirty_bytes_handler(const struct sysctl_table *t, int write, void *buf, size_t *lenp, s64 *ppos) {
  unsigned long old = vm_dirty_bytes;
  int ret = proc_doulongvec_minmax(t, write, buf, lenp, ppos);
  if (!ret && write && vm_dirty_bytes != old) {
    vm_dirty_ratio = 0;
    dirty_ratelimit_refresh();
  }
  return ret;
}

int writeback_interval_handler(const struct sysctl_table *t, int write, void *buf, size_t *lenp, s64 *ppos) {
  unsigned int old = dirty_writeback_interval;
  int ret = proc_dointvec(t, write, buf, lenp, ppos);
  // A new non-zero interval starts periodic writeback again.
  if (!ret && write && dirty_writeback_interval && dirty_writeback_interval != old)
    wakeup_flusher_threads(WB_REASON_PERIODIC);
  return ret;
}

// The handlers check against extra1 and extra2 where they are given. laptop_mode is written in
// seconds but stored in ticks, as proc_dointvec_jiffies converts it. The empty entry ends the
// table.
struct sysctl_table dirty_sysctls[] = {
    {.name = "dirty_background_ratio", .data = &dirty_background_ratio, .maxlen = sizeof(int), .mode = 0644,
     .handler = background_ratio_handler, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&hundred},
    {.name = "dirty_background_bytes", .data = &dirty_background_bytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .handler = background_bytes_handler, .extra1 = (void *)&one_ul},
    {.name = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
     .handler = dirty_ratio_handler, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&hundred},
    {.name = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long), .mode = 0644,
     .handler = dirty_bytes_handler, .extra1 = (void *)&dirty_bytes_min},
    {.name = "dirty_writeback_centisecs", .data = &dirty_writeback_interval, .maxlen = sizeof(int), .mode = 0644,
     .handler = writeback_interval_handler},
    {.name = "dirty_expire_centisecs", .data = &dirty_expire_interval, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.name = "laptop_mode", .data = &laptop_mode, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_jiffies},
    {.name = "highmem_is_dirtyable", .data = &vm_highmem_is_dirtyable, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&one},
    {.name = "block_dump", .data = &block_dump, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {},
};

int dirty_throttle_init(void) {
  register_sysctl("vm", dirty_sysctls);
  return 0;
}
core_initcall(dirty_throttle_init);

// A processor that comes or goes changes how many pages may be dirty.
int dirty_cpu_changed(unsigned int) {
  dirty_ratelimit_refresh();
  return 0;
}

void laptop_timer_fn(struct wheel_timer *timer) {
  struct bdi *bdi = container_of(timer, struct bdi, laptop_timer);
  flusher_wake_device(bdi, WB_REASON_LAPTOP_TIMER);
}

}  // namespace

void __init dirty_writeback_setup(void) {
  BUG_ON(dirty_domain_init(&global_dirty_domain, GFP_KERNEL));
  int ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/writeback:online", false, dirty_cpu_changed, nullptr, false);
  WARN_ON(ret < 0);
  ret = __cpuhp_setup_state(CPUHP_MM_WRITEBACK_DEAD, "mm/writeback:dead", false, nullptr, dirty_cpu_changed, false);
  WARN_ON(ret < 0);
  // Comes after dirty_domain_init, which zeroes the ceiling that this call sets.
  dirty_ratelimit_refresh();
}

// On failure the timer has not been set up, so the caller has nothing to undo. With a ceiling of
// zero, domain_limit uses the threshold alone until domain_limit_track raises the ceiling at its
// first update.
int dirty_domain_init(struct dirty_domain *dom, gfp_t gfp) {
  int err = prop_global_init(&dom->write_completions, gfp);
  if (err) return err;
  init_timer_key(&dom->completion_timer, completion_period_fn, WT_DEFERRABLE, "completion", nullptr);
  dom->period_end = 0;
  dom->ceiling_stamp = jiffies;
  dom->ceiling = 0;
  return 0;
}

void dirty_domain_exit(struct dirty_domain *dom) {
  del_timer(&dom->completion_timer);
  prop_global_destroy(&dom->write_completions);
}

// Drops the old ceiling at once; left to domain_limit_track, a shrunken domain would keep too high
// a limit for a long time.
void dirty_domain_size_changed(struct dirty_domain *dom) {
  dom->ceiling_stamp = jiffies;
  dom->ceiling = 0;
}

void global_dirty_thresholds(unsigned long *background, unsigned long *dirty) {
  struct dirty_throttle_state s = {};
  s.dom = &global_dirty_domain;
  s.avail = global_dirtyable_memory();
  domain_thresholds(&s);
  *background = s.bg_threshold;
  *dirty = s.threshold;
}

// Uses the global domain's proportions only, even for a record whose group has its own domain.
unsigned long wb_share_of(struct bdi_wb *wb, unsigned long threshold) {
  struct dirty_throttle_state s;
  state_init(&s, wb);
  s.threshold = threshold;
  return state_share_of(&s, threshold);
}

// True if either domain is over its background threshold or the record alone exceeds its share of
// it. The global state must be filled first, because the group's figures are derived from it.
bool wb_above_background(struct bdi_wb *wb) {
  struct dirty_throttle_state s, m;
  state_init(&s, wb);
  global_state_fill(&s, false);
  unsigned long reclaimable = wb_stat(wb, WB_RECLAIMABLE);
  if (s.dirty > s.bg_threshold || reclaimable > state_share_of(&s, s.bg_threshold)) return true;
  if (!group_state_init(&m, wb, &s)) return false;
  group_state_fill(&m, false);
  return m.dirty > m.bg_threshold || reclaimable > state_share_of(&m, m.bg_threshold);
}

bool node_dirty_within_limit(struct pglist_data *pgdat) {
  unsigned long nr = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!populated_zone(zone)) continue;
    nr += zone_page_state(zone, NR_FREE_PAGES);
  }
  nr -= umin(nr, pgdat->reserved_total);
  nr += node_page_state(pgdat, NR_INACTIVE_FILE) + node_page_state(pgdat, NR_ACTIVE_FILE);
  unsigned long global = global_dirtyable_memory();
  // A byte limit is divided by the node's part of the dirtyable memory: a node with a quarter of
  // it may hold a quarter of the limit.
  unsigned long limit = vm_dirty_bytes ? (unsigned long)((u64)DIV_ROUND_UP(vm_dirty_bytes, 4096ul) * nr / global)
                                       : (unsigned long)((u64)vm_dirty_ratio * nr / 100);
  if (task_is_realtime(current_task)) limit += limit / 4;
  return node_page_state(pgdat, NR_FILE_DIRTY) + node_page_state(pgdat, NR_WRITEBACK) <= limit;
}

void wb_bandwidth_refresh(struct bdi_wb *wb, unsigned long start_time) {
  struct dirty_throttle_state s;
  state_init(&s, wb);
  bandwidth_update(&s, nullptr, start_time, false);
}

int bdi_set_min_share(struct bdi *bdi, unsigned int min_ratio) {
  int ret = 0;
  spin_lock_bh(&bdi_list_lock);
  if (min_ratio > bdi->max_ratio) {
    ret = -EINVAL;
  } else if (min_ratio >= bdi->min_ratio) {
    unsigned int up = min_ratio - bdi->min_ratio;
    // The sum must stay below 100: with a sum of 95, raising one device from 3 to 8 would reach
    // 100 and is refused. Lowering a minimum always succeeds.
    if (bdi_min_ratio_sum + up < 100) {
      bdi_min_ratio_sum += up;
      bdi->min_ratio = min_ratio;
    } else {
      ret = -EINVAL;
    }
  } else {
    bdi_min_ratio_sum -= bdi->min_ratio - min_ratio;
    bdi->min_ratio = min_ratio;
  }
  spin_unlock_bh(&bdi_list_lock);
  return ret;
}

int bdi_set_max_ratio(struct bdi *bdi, unsigned int max_ratio) {
  if (max_ratio > 100) return -EINVAL;
  int ret = 0;
  spin_lock_bh(&bdi_list_lock);
  if (bdi->min_ratio > max_ratio) {
    ret = -EINVAL;
  } else {
    bdi->max_ratio = max_ratio;
    // The same cap in 1024ths for the completion counters, 25 percent being 256; it must change
    // together with max_ratio.
    bdi->max_share_1024 = 1024 * max_ratio / 100;
  }
  spin_unlock_bh(&bdi_list_lock);
  return ret;
}

void dirty_ratelimit_refresh(void) {
  unsigned long background, thresh;
  global_dirty_thresholds(&background, &thresh);
  global_dirty_domain.ceiling = thresh;
  // A threshold of 200,000 pages gives a check every 6250 pages. The minimum of 16 keeps a tiny
  // threshold from forcing a check on nearly every page.
  rate_limit_pages = thresh / 32;
  if (rate_limit_pages < 16) rate_limit_pages = 16;
}

void wb_writeout_inc(struct bdi_wb *wb) {
  unsigned long flags;
  // Keeps a completion arriving by interrupt on this processor from breaking into the counter
  // updates.
  local_irq_save(flags);
  wb_stat_mod(wb, WB_WRITTEN, 1);
  int max_share = (int)wb->bdi->max_share_1024;
  domain_writeout_inc(&global_dirty_domain, &wb->write_completions, max_share);
  if (struct dirty_domain *dom = memcg_wb_domain(wb)) domain_writeout_inc(dom, &wb->cgroup_completions, max_share);
  local_irq_restore(flags);
}

void balance_dirty_pages_ratelimited(struct address_space *mapping) {
  struct inode *inode = mapping->host;
  struct bdi *bdi = inode_to_bdi(inode);
  if (!bdi_cap_writeback(bdi)) return;
  struct task_struct *task = current_task;
  // With writeback kept per group, the writer is held to its own group's record.
  struct bdi_wb *wb = nullptr;
  if (inode_cgwb_enabled(inode)) wb = wb_find_or_make(bdi, mem_cgroup_from_task(task), GFP_KERNEL);
  if (!wb) wb = &bdi->wb;
  int limit = task->nr_dirtied_pause;
  if (wb->over_limit && limit > 8) limit = 8;
  if (task->nr_dirtied >= limit) {
    dirtied_on_cpu = 0;
  } else if (dirtied_on_cpu >= rate_limit_pages) {
    dirtied_on_cpu = 0;
    limit = 0;
  }
  if (exited_dirtied && task->nr_dirtied < limit) {
    // Takes over only what fills the quota: with a limit of 32, 20 pages of its own and 50 left
    // over, the task takes 12, leaves 38 and is throttled for 32.
    unsigned long take = umin(exited_dirtied, (unsigned long)(limit - task->nr_dirtied));
    exited_dirtied -= take;
    task->nr_dirtied += (int)take;
  }
  if (task->nr_dirtied >= limit) dirty_throttle_loop(wb, (unsigned long)task->nr_dirtied);
  wb_put(wb);
}

void dirty_task_exit(struct task_struct *task) {
  if (task->nr_dirtied > 0) exited_dirtied += (unsigned long)task->nr_dirtied;
  task->nr_dirtied = 0;
}

void laptop_timer_init(struct bdi *bdi) {
  init_timer_key(&bdi->laptop_timer, laptop_timer_fn, 0, "laptop", nullptr);
}

// laptop_mode is already in ticks. Each finished I/O pushes the timer back, so it fires only after
// the device has been quiet for that long.
void laptop_timer_rearm(struct bdi *bdi) { mod_timer(&bdi->laptop_timer, jiffies + (unsigned long)laptop_mode); }

void writeback_laptop_io_done(struct bdi *bdi) { laptop_timer_rearm(bdi); }

void laptop_timers_stop(void) {
  struct bdi *bdi;
  list_for_each_entry(bdi, &bdi_list, bdi_list) del_timer(&bdi->laptop_timer);
}

void laptop_sync_completion(void) { laptop_timers_stop(); }
