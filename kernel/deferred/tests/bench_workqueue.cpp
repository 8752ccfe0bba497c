// Workqueue figures on "events": the latency from queueing an item to its
// function running in a worker, beside a direct call of the same function,
// and items run per second in bursts, beside direct calls.  Not run by
// default: boot with "ktest=bench_workqueue".
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/workqueue.h"

namespace {

constexpr unsigned int rounds = 400;   // per batch
constexpr unsigned int batches = 5;
constexpr unsigned int burst = 256;
constexpr unsigned int bursts = 40;

struct timed_item {
  struct work_item work;
  u64 ran_at;
  unsigned int runs;
  struct completion done;
};

void timed_fn(struct work_item *work) {
  auto *item = container_of(work, struct timed_item, work);
  item->ran_at = ktest_cycles();
  item->runs++;
}

void timed_done_fn(struct work_item *work) {
  timed_fn(work);
  complete(&container_of(work, struct timed_item, work)->done);
}

// The same function called directly: the cycles from the call to its start.
u64 direct_latency(struct timed_item *item, unsigned int n, void (*fn)(struct work_item *)) {
  u64 total = 0;
  for (unsigned int i = 0; i < n; i++) {
    u64 start = ktest_cycles();
    fn(&item->work);
    total += item->ran_at - start;
  }
  return total;
}

// Queue-to-run: the test task queues and sleeps on the item's completion;
// the cycles counted run from the queueing to the function's first line.
// Each side is the lowest of its batches, so that an interrupt or a stall
// of the host inside one batch does not make the figure: the 20-odd cycles
// of a direct call are easily outweighed by one tick.
void t_bench_queue_to_run(struct ktest *t) {
  static struct timed_item item;
  INIT_WORK(&item.work, timed_done_fn);
  init_completion(&item.done);
  item.runs = 0;
  u64 best = ~0ULL;
  for (unsigned int b = 0; b < batches; b++) {
    u64 total = 0;
    for (unsigned int i = 0; i < rounds; i++) {
      reinit_completion(&item.done);
      u64 start = ktest_cycles();
      queue_work(system_wq, &item.work);
      wait_for_completion(&item.done);
      total += item.ran_at - start;
    }
    if (total < best) best = total;
  }
  KT_EXPECT_EQ(t, item.runs, rounds * batches);
  init_completion(&item.done);
  u64 base = ~0ULL;
  for (unsigned int b = 0; b < batches; b++) {
    u64 total = direct_latency(&item, rounds, timed_done_fn);
    if (total < base) base = total;
  }
  ktest_bench_note_vs(rounds, best, rounds, base, "direct call", "bench_workqueue: events queue-to-run latency");
}

// Throughput: bursts of distinct items queued at once and flushed; one
// worker runs a whole burst after one wake-up.
void t_bench_items_per_second(struct ktest *t) {
  static struct timed_item items[burst];
  for (auto &item : items) {
    INIT_WORK(&item.work, timed_fn);
    item.runs = 0;
  }
  u64 start = ktest_cycles();
  for (unsigned int b = 0; b < bursts; b++) {
    for (auto &item : items) queue_work(system_wq, &item.work);
    flush_workqueue(system_wq);
  }
  u64 cycles = ktest_cycles() - start;
  unsigned int runs = 0;
  for (const auto &item : items) runs += item.runs;
  KT_EXPECT_EQ(t, runs, burst * bursts);
  u64 base_start = ktest_cycles();
  for (unsigned int b = 0; b < bursts; b++)
    for (auto &item : items) timed_fn(&item.work);
  u64 base = ktest_cycles() - base_start;
  ktest_bench_note(burst * bursts, cycles, "bench_workqueue: events items queued and run");
  ktest_bench_note_vs(burst * bursts, cycles, burst * bursts, base, "direct call",
                      "bench_workqueue: events item queued and run");
}

const struct ktest_case bench_cases[] = {
    KTEST_CASE(t_bench_queue_to_run),
    KTEST_CASE(t_bench_items_per_second),
};

} // namespace

KTEST_SUITE_CONFIGURED(bench_workqueue, bench_cases);
