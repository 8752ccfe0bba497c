// Range lists (merge, subtract, compaction), the ISA DMA channel registry
// and the one-processor cross-calls.
#include "nolvo/errno.h"
#include "nolvo/spinlock.h"
#include "nolvo/isa_dma.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/range.h"
#include "nolvo/smp.h"

// Calls range lists, DMA channels and cross-calls directly and compares the results with fixed
// expectations. Range lists live in the caller's array, with the capacity and the number of used
// entries passed along; ranges are half-open, and an entry whose end is 0 is free. Channels and
// cross-calls work on state of the running kernel, so the channel test gives back what it took.
// The cross-call test learns what ran through two file-level variables that its callbacks write,
// and expects processor 0 to be the only one.
static void t_range_merge(struct ktest *t) {
  struct range_entry r[4] = {};
  int n = range_list_add_merge(r, 4, 0, 10, 20);
  n = range_list_add_merge(r, 4, n, 20, 30);  // touching: one entry
  KT_ASSERT_EQ(t, n, 1);
  KT_EXPECT_EQ(t, r[0].start, 10u);
  KT_EXPECT_EQ(t, r[0].end, 30u);
  n = range_list_add_merge(r, 4, n, 0, 5);  // apart
  KT_EXPECT_EQ(t, n, 2);
  n = range_list_add_merge(r, 4, n, 7, 7);  // empty: no change
  KT_EXPECT_EQ(t, n, 2);
  // Bridging both existing entries folds them into one.
  n = range_list_add_merge(r, 4, n, 4, 12);
  // 4-12 overlaps both 0-5 and 10-30, so their union 0-30 is what remains.
  KT_ASSERT_EQ(t, n, 1);
  KT_EXPECT_EQ(t, r[0].start, 0u);
  KT_EXPECT_EQ(t, r[0].end, 30u);
  // The entry given up by the fold must be cleared, or it would still read as a used range.
  KT_EXPECT_EQ(t, r[1].end, 0u);
  // A full list loses the new range.
  struct range_entry full[1] = {{100, 200}};
  // The return value is the unchanged count, so a caller can notice the loss only by the count not
  // growing.
  KT_EXPECT_EQ(t, range_list_add_merge(full, 1, 1, 300, 400), 1);
  KT_EXPECT_EQ(t, full[0].start, 100u);
  KT_EXPECT_EQ(t, range_list_add(full, 1, 1, 300, 400), 1);
}

static void t_range_subtract(struct ktest *t) {
  static const struct {
    // s is the first value removed and e the first one kept: taking 5-15 from 10-30 leaves 15-30.
    u64 s, e;            // subtracted
    u64 a0, b0, a1, b1;  // the list afterwards (entries 0 and 1)
  } cases[] = {
      {5, 40, 0, 0, 0, 0},      // covers it
      {5, 15, 15, 30, 0, 0},    // its beginning
      {25, 35, 10, 25, 0, 0},   // its end
      {12, 15, 10, 12, 15, 30}, // inside: split into the free slot
      {30, 40, 10, 30, 0, 0},   // beyond
      {20, 20, 10, 30, 0, 0},   // empty
  };
  for (const auto &c : cases) {
    struct range_entry r[2] = {{10, 30}, {0, 0}};
    // The 2 is the capacity, not the number of used entries; the spare one receives the upper part
    // of a split.
    subtract_range(r, 2, c.s, c.e);
    KT_EXPECT_EQ(t, r[0].start, c.a0);
    KT_EXPECT_EQ(t, r[0].end, c.b0);
    KT_EXPECT_EQ(t, r[1].start, c.a1);
    KT_EXPECT_EQ(t, r[1].end, c.b1);
  }
  // No free slot: the upper part is dropped with a message.
  struct range_entry one[1] = {{10, 30}};
  ktest_capture_buffer<512> cap;
  cap.start();
  subtract_range(one, 1, 12, 15);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("subtract_range: run out of slot in ranges"));
  KT_EXPECT_EQ(t, one[0].start, 10u);
  KT_EXPECT_EQ(t, one[0].end, 12u);
}

static void t_range_clean_sort(struct ktest *t) {
  struct range_entry r[5] = {{0, 0}, {50, 60}, {0, 0}, {10, 20}, {30, 40}};
  // Free entries move to the back, used ones are sorted by start, and the result counts the used
  // ones.
  KT_ASSERT_EQ(t, range_list_clean_sort(r, 5), 3);
  const u64 starts[] = {10, 30, 50};
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, r[i].start, starts[i]);
  KT_EXPECT_EQ(t, r[3].end, 0u);
  KT_EXPECT_EQ(t, r[4].end, 0u);
}

static void t_isa_dma(struct ktest *t) {
  KT_EXPECT_EQ(t, request_dma(4, "test"), -EBUSY);  // the cascade
  KT_EXPECT_EQ(t, request_dma(8, "test"), -EINVAL);
  KT_ASSERT_EQ(t, request_dma(3, "ktest"), 0);
  KT_EXPECT_EQ(t, request_dma(3, "again"), -EBUSY);
  ktest_capture_buffer<512> cap;
  cap.start();
  free_dma(3);
  free_dma(3);
  free_dma(8);
  cap.stop();
  // The first release succeeds and only the second finds channel 3 free; channel 8 is out of range
  // and has its own message.
  KT_EXPECT_EQ(t, cap.count("Trying to free free DMA3"), 1u);
  KT_EXPECT_TRUE(t, cap.has("Trying to free DMA8"));
  KT_EXPECT_EQ(t, request_dma(3, "ktest"), 0);  // free again
  free_dma(3);
}

// Sum of the arguments handed to note_call, not a number of calls.
static int calls;
// Interrupt state seen by the latest callback; each one overwrites it.
static bool irqs_were_off;
static void note_call(void *arg) {
  calls += (int)(long)arg;
  irqs_were_off = irqs_disabled();
}
static bool cond_no(int cpu, void *) { return false; }
static bool cond_cpu0(int cpu, void *) { return cpu == 0; }
static int on_cpu_fn(void *arg) {
  irqs_were_off = irqs_disabled();
  return 42 + (int)(long)arg;
}

static void t_cross_calls(struct ktest *t) {
  calls = 0;
  KT_EXPECT_EQ(t, smp_call_function_single(1, note_call, (void *)1, 1), -ENXIO);
  KT_EXPECT_EQ(t, calls, 0);
  KT_EXPECT_EQ(t, smp_call_function_single(0, note_call, (void *)1, 0), 0);
  KT_EXPECT_EQ(t, calls, 1);
  KT_EXPECT_TRUE(t, irqs_were_off);
  KT_EXPECT_FALSE(t, irqs_disabled());
  // Mask 2 is bit 1, which stands for processor 1.
  on_each_cpu_mask(2, note_call, (void *)1, true);  // processor 0 not in the mask
  KT_EXPECT_EQ(t, calls, 1);
  on_each_cpu_cond(cond_no, note_call, (void *)1, true);
  KT_EXPECT_EQ(t, calls, 1);
  on_each_cpu_cond_mask(cond_cpu0, note_call, (void *)10, true, 1);
  on_each_cpu(note_call, (void *)100, 1);
  // The descriptor is on the stack, so its function has to run before this frame ends.
  struct call_single_data csd = {nullptr, note_call, (void *)1000, 0};
  KT_EXPECT_EQ(t, smp_call_function_single_async(0, &csd), 0);
  // 1 + 10 + 100 + 1000: using a different power of ten for each accepted call shows that each ran
  // exactly once.
  KT_EXPECT_EQ(t, calls, 1111);
  KT_EXPECT_EQ(t, smp_call_on_cpu(1, on_cpu_fn, nullptr, false), -ENXIO);
  KT_EXPECT_EQ(t, smp_call_on_cpu(0, on_cpu_fn, (void *)1, true), 43);
  // Unlike note_call, on_cpu_fn runs with interrupts enabled.
  KT_EXPECT_FALSE(t, irqs_were_off);
}

static const struct ktest_case range_dma_smp_cases[] = {
    KTEST_CASE(t_range_merge), KTEST_CASE(t_range_subtract), KTEST_CASE(t_range_clean_sort),
    KTEST_CASE(t_isa_dma),     KTEST_CASE(t_cross_calls),
};
KTEST_SUITE(range_dma_smp, range_dma_smp_cases);
