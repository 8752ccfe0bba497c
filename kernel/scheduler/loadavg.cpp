// The load average: the run queue folds its active count into a global
// total every 501 ticks; 10 ticks after each interval the three averages
// decay towards that total.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/loadavg.h"
#include "nolvo/sprintf.h"
#include "sched_internal.h"

// Keeps three decaying averages of the number of runnable and uninterruptible tasks, in fixed
// point with LOAD_FIXED_1 standing for 1.0. A fold adds just the queue's change since its last
// fold to a global total, and a later update feeds that total into the averages, which readers
// round and print. load_average_start sets the first deadline of both steps.
unsigned long avenrun[3];
long load_tasks_total;
unsigned long load_update_due;

// The global update waits for the fold of the interval's last tick.
constexpr unsigned long load_update_delay = 10;

void load_average_read(unsigned long *loads, unsigned long offset, int shift) {
  for (int i = 0; i < 3; i++) loads[i] = (READ_ONCE(avenrun[i]) + offset) << shift;
}

// Weighs old by factor and active by the remainder of 1.0. Rounding up while active is at or above
// old lets the average climb all the way; plain truncation would stall it just below.
unsigned long load_average_calc(unsigned long old, unsigned long factor, unsigned long active) {
  unsigned long long v = (unsigned long long)old * factor + (unsigned long long)active * (LOAD_FIXED_1 - factor);
  if (active >= old) v += LOAD_FIXED_1 - 1;
  return (unsigned long)(v / LOAD_FIXED_1);
}

void load_average_start(void) {
  load_update_due = jiffies + LOAD_FREQ;
  runqueue.load_fold_due = jiffies + LOAD_FREQ;
}

void load_average_fold_tick(struct run_queue *rq) {
  if (time_before(jiffies, rq->load_fold_due)) return;
  long active = (long)rq->runnable_count + (long)rq->uninterruptible_count;
  long delta = active - rq->load_active;
  if (delta) {
    rq->load_active = active;
    load_tasks_total += delta;
  }
  // Stepping from the old deadline, not from jiffies, keeps a late fold from shifting the later
  // ones.
  rq->load_fold_due += LOAD_FREQ;
}

void load_average_update(void) {
  if (time_before(jiffies, load_update_due + load_update_delay)) return;
  long total = READ_ONCE(load_tasks_total);
  // A negative total counts as zero, since the unsigned conversion would make it huge.
  unsigned long active = total > 0 ? (unsigned long)total * LOAD_FIXED_1 : 0;
  avenrun[0] = load_average_calc(avenrun[0], LOAD_EXP_1, active);
  avenrun[1] = load_average_calc(avenrun[1], LOAD_EXP_5, active);
  avenrun[2] = load_average_calc(avenrun[2], LOAD_EXP_15, active);
  load_update_due += LOAD_FREQ;
}

int loadavg_format(char *buf, size_t size, int threads, int last_pid) {
  unsigned long avnrun[3];
  // Rounded to hundredths.
  load_average_read(avnrun, LOAD_FIXED_1 / 200, 0);
  auto whole = [](unsigned long x) { return x >> LOAD_FSHIFT; };
  auto hundredths = [](unsigned long x) { return ((x & (LOAD_FIXED_1 - 1)) * 100) >> LOAD_FSHIFT; };
  return scnprintf(buf, size, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", whole(avnrun[0]), hundredths(avnrun[0]),
                   whole(avnrun[1]), hundredths(avnrun[1]), whole(avnrun[2]), hundredths(avnrun[2]),
                   (long)runqueue_running_count(), threads, last_pid);
}
