// The Intel uncore on the register model: a row per model (pmu names and
// the global control), event initialisation's refusals, counting with the
// wrap at the counter width, the box limit, the arb box's constraints, the
// eighth cbox's register block, free-running groups, the eight general
// counters of a box, a failed start giving its boxes back, the one CPU
// going offline and online, a pmu removed with events open on it, the
// polling timer and the client memory controller's counters.
#include "../intel/uncore.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "pmu_model_uncore.h"
#include "uncore_test_util.h"

namespace {

const struct x86_pmu_hw_ops *saved_hw;
const struct uncore_imc_map_ops *saved_imc;

// A memory block stands in for the memory controller's BAR.
alignas(8) u8 imc_block[0x6000];
int imc_find_ret;
bool imc_map_fails;
int imc_maps;
int imc_find(void) { return imc_find_ret; }
void *imc_map(u32 size) {
  if (imc_map_fails || size > sizeof(imc_block)) return nullptr;
  imc_maps++;
  return imc_block;
}
void imc_unmap(void *addr) {
  if (addr == imc_block) imc_maps--;
}
const struct uncore_imc_map_ops imc_block_ops = {imc_find, imc_map, imc_unmap};

void use_model(u8 model, int cores) {
  saved_hw = x86_pmu_hw;
  pmu_model_uncore_reset(model, cores);
  x86_pmu_hw = &pmu_model_ops;
  saved_imc = uncore_imc_map;
  uncore_imc_map = &imc_block_ops;
  memset(imc_block, 0, sizeof(imc_block));
  imc_find_ret = 0;
  imc_map_fails = false;
}

void done(void) {
  intel_uncore_exit();
  x86_pmu_hw = saved_hw;
  uncore_imc_map = saved_imc;
}

void imc_set(u32 off, u32 v) { memcpy(imc_block + off, &v, sizeof(v)); }

struct uncore_pmu *pmu_of(struct uncore_unit_type *type, int idx) { return &type->pmus[idx]; }

void models(struct ktest *t) {
  static const struct {
    u8 model;
    int cores;
    int ret;
    const char *first, *last;  // pmus that must be registered
    const char *absent;        // one that must not
    u32 global;
    u64 global_value;
  } rows[] = {
      {0x1E, 4, 0, "uncore", "uncore", "uncore_cbox", 0, 0},
      {0x2A, 1, 0, "uncore_cbox", "uncore_arb", "uncore_cbox_0", 0x391, 0x2000000F},
      {0x3C, 8, 0, "uncore_cbox_0", "uncore_cbox_3", "uncore_cbox_4", 0x391, 0x2000000F},
      {0x5E, 4, 0, "uncore_cbox_0", "uncore_cbox_3", "uncore_cbox_4", 0xE01, 0x2000001F},
      {0x9E, 8, 0, "uncore_cbox_0", "uncore_cbox_7", "uncore_cbox", 0xE01, 0x2000001F},
      {0x8C, 1, 0, "uncore_cbox", "uncore_arb", "uncore_cbox_0", 0xE01, 0x2000001F},
      {0x06, 1, -ENODEV, nullptr, nullptr, "uncore_arb", 0, 0},
  };
  for (const auto &r : rows) {
    use_model(r.model, r.cores);
    KT_EXPECT_EQ(t, intel_uncore_init(), r.ret);
    if (r.first) KT_EXPECT_TRUE(t, uncore_test_registered(r.first));
    if (r.last) KT_EXPECT_TRUE(t, uncore_test_registered(r.last));
    KT_EXPECT_FALSE(t, uncore_test_registered(r.absent));
    if (r.global) KT_EXPECT_EQ(t, pmu_model_read(r.global), r.global_value);
    done();
    KT_EXPECT_FALSE(t, r.first && uncore_test_registered(r.first));
    if (r.global) KT_EXPECT_EQ(t, pmu_model_read(r.global), 0ull);  // exit clears the global control
  }
  // Under a hypervisor no uncore pmu appears.
  use_model(0x5E, 4);
  pmu_model_set_cpuid(1, 0, 0x506E0, 0, 1u << 31, 0);
  KT_EXPECT_EQ(t, intel_uncore_init(), -ENODEV);
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_cbox_0"));
  done();
}

void event_init(struct ktest *t) {
  use_model(0x5E, 4);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  static struct perf_event e;
  static const struct {
    int box;
    u64 config;
    u64 period;
    int cpu;
    bool wrong_type;
    int ret;
  } cases[] = {
      {0, 0x0134, 0, 0, false, 0},
      {0, 0x0134, 1000, 0, false, -EINVAL},  // sampling
      {0, 0x0134, 0, -1, false, -EINVAL},    // no CPU
      {0, 0x0134, 0, 0, true, -ENOENT},
      {0, 0xFF, 0, 0, false, 0},             // the fixed counter on the first box
      {1, 0xFF, 0, 0, false, -EINVAL},       // ... and only there
      {0, 0x10FF, 0, 0, false, -EINVAL},     // no free-running groups
  };
  for (const auto &c : cases) {
    uncore_test_event(&e, pmu_of(&skl_uncore_cbox, c.box), c.config);
    e.attr.sample_interval = c.period;
    e.cpu = c.cpu;
    if (c.wrong_type) e.attr.type++;
    KT_EXPECT_EQ(t, uncore_pmu_event_init(&e), c.ret);
  }
  // Configuration bits outside the event mask are dropped; reads from any CPU of the package.
  uncore_test_event(&e, pmu_of(&skl_uncore_cbox, 0), 0xFFFFFFFFFFFF0134ull);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&e), 0);
  KT_EXPECT_EQ(t, e.x86.hw_config, 0x1F840134ull);
  KT_EXPECT_TRUE(t, e.event_traits & PERF_EV_READ_ANY_PKG);
  done();
}

void counting(struct ktest *t) {
  use_model(0x5E, 4);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  struct uncore_pmu *pmu = pmu_of(&skl_uncore_cbox, 2);
  struct uncore_box *box = uncore_box_of(pmu, 0);
  static struct perf_event ev[5];
  for (int i = 0; i < 4; i++) {
    uncore_test_event(&ev[i], pmu, 0x0100 | (u64)(0x30 + i));
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&ev[i]), 0);
    KT_ASSERT_EQ(t, uncore_pmu_event_add(&ev[i], PERF_EF_START), 0);
  }
  KT_EXPECT_TRUE(t, hrtimer_is_queued(&box->hrtimer));
  KT_EXPECT_EQ(t, box->hrtimer_duration, UNCORE_PMU_HRTIMER_INTERVAL);
  // Box 2's counter i: control 0x720 + i, counter 0x726 + i.
  int idx = ev[3].x86.counter;
  KT_EXPECT_EQ(t, ev[3].x86.config_msr, 0x720u + (u32)idx);
  KT_EXPECT_EQ(t, ev[3].x86.counter_msr, 0x726u + (u32)idx);
  KT_EXPECT_EQ(t, pmu_model_read(0x720 + (u32)idx), 0x0133ull | (1ull << 22));
  // A fifth general event does not fit (4 counters; box 2 has no fixed counter).
  uncore_test_event(&ev[4], pmu, 0x0140);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&ev[4]), 0);
  KT_EXPECT_EQ(t, uncore_pmu_event_add(&ev[4], PERF_EF_START), -EINVAL);
  // Counting across the 44-bit wrap.
  pmu_model_set(0x726 + (u32)idx, (1ull << 44) - 5);
  uncore_pmu_event_read(&ev[3]);
  u64 before = (u64)atomic64_read(&ev[3].count);
  pmu_model_uncore_count(0x720 + (u32)idx, 0x726 + (u32)idx, 12);
  // The poll brings every active counter up to date and restarts.
  KT_EXPECT_EQ(t, uncore_pmu_hrtimer(&box->hrtimer), HRT_RESTART);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&ev[3].count) - before, 12ull);
  // ... and across it by more than half the range.
  pmu_model_uncore_count(0x720 + (u32)idx, 0x726 + (u32)idx, (1ull << 44) - 9);
  uncore_pmu_event_read(&ev[3]);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&ev[3].count) - before, (1ull << 44) + 3);
  // Deleting stops the counter; the last one cancels the timer, which then ends.
  for (int i = 0; i < 3; i++) uncore_pmu_event_del(&ev[i], 0);
  KT_EXPECT_TRUE(t, hrtimer_is_queued(&box->hrtimer));
  uncore_pmu_event_del(&ev[3], 0);
  KT_EXPECT_EQ(t, pmu_model_read(0x720 + (u32)idx), 0ull);
  KT_EXPECT_FALSE(t, hrtimer_is_queued(&box->hrtimer));
  KT_EXPECT_EQ(t, uncore_pmu_hrtimer(&box->hrtimer), HRT_NORESTART);
  KT_EXPECT_EQ(t, box->n_events, 0);
  done();
}

void fixed_and_limits(struct ktest *t) {
  use_model(0x5E, 1);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  struct uncore_pmu *pmu = pmu_of(&skl_uncore_cbox, 0);
  static struct perf_event ev[6];
  // Four general counters and the fixed one: five events, the sixth is refused.
  for (int i = 0; i < 6; i++) {
    uncore_test_event(&ev[i], pmu, i == 0 ? 0xFF : 0x0100 | (u64)(0x30 + i));
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&ev[i]), 0);
    KT_EXPECT_EQ(t, uncore_pmu_event_add(&ev[i], PERF_EF_START), i < 5 ? 0 : -EINVAL);
  }
  KT_EXPECT_EQ(t, ev[0].x86.counter, UNCORE_PMC_IDX_FIXED);
  KT_EXPECT_EQ(t, ev[0].x86.config_msr, 0x394u);
  KT_EXPECT_EQ(t, pmu_model_read(0x394), 1ull << 22);
  pmu_model_uncore_count(0x394, 0x395, 7);
  uncore_pmu_event_read(&ev[0]);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&ev[0].count), 7ull);
  for (int i = 0; i < 5; i++) uncore_pmu_event_del(&ev[i], 0);
  // A group of a leader, three siblings and a new member fits only with the fixed counter.
  for (int fixed = 0; fixed < 2; fixed++) {
    for (int i = 0; i < 6; i++) uncore_test_event(&ev[i], pmu, 0x0100 | (u64)(0x30 + i));
    if (fixed) ev[0].attr.config = 0xFF;
    for (int i = 1; i < 5; i++) {
      ev[i].group_leader = &ev[0];
      if (i < 4) list_add_tail(&ev[i].sibling_entry, &ev[0].sibling_list);
    }
    KT_EXPECT_EQ(t, uncore_pmu_event_init(&ev[4]), fixed ? 0 : -EINVAL);
  }
  done();
}

void constraints_and_box7(struct ktest *t) {
  use_model(0x9E, 8);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  static struct perf_event ev[3];
  // The arb box: 0x80 and 0x83 both need counter 0.
  struct uncore_pmu *arb = pmu_of(&snb_uncore_arb, 0);
  static const struct {
    u64 a, b;
    int ret;
    int a_counter;
  } cases[] = {{0x0180, 0x0183, -EINVAL, 0}, {0x0181, 0x0180, 0, 1}, {0x0181, 0x0182, 0, 0}};
  for (const auto &c : cases) {
    uncore_test_event(&ev[0], arb, c.a);
    uncore_test_event(&ev[1], arb, c.b);
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&ev[0]), 0);
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&ev[1]), 0);
    KT_ASSERT_EQ(t, uncore_pmu_event_add(&ev[0], PERF_EF_START), 0);
    KT_EXPECT_EQ(t, uncore_pmu_event_add(&ev[1], PERF_EF_START), c.ret);
    KT_EXPECT_EQ(t, ev[0].x86.counter, c.a_counter);
    uncore_pmu_event_del(&ev[0], 0);
    if (!c.ret) uncore_pmu_event_del(&ev[1], 0);
  }
  // The eighth cbox uses its own register block.
  uncore_test_event(&ev[2], pmu_of(&skl_uncore_cbox, 7), 0x0134);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&ev[2]), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&ev[2], PERF_EF_START), 0);
  KT_EXPECT_EQ(t, ev[2].x86.config_msr, 0xF70u);
  KT_EXPECT_EQ(t, ev[2].x86.counter_msr, 0xF76u);
  KT_EXPECT_EQ(t, pmu_model_read(0xF70), 0x0134ull | (1ull << 22));
  uncore_pmu_event_del(&ev[2], 0);
  done();
}

// A type with two free-running groups on MSRs: one 48-bit counter at
// 0xA55 and eight at 0xAA0, box offsets from a table.
const u32 fr_offsets[] = {0, 0x20};
const struct freerunning_counters fr_groups[] = {
    {0xA55, 0x1, 0, 1, 48, fr_offsets},
    {0xAA0, 0x1, 0x10, 8, 48, nullptr},
};
u64 fr_read(struct uncore_box *, struct perf_event *event) { return x86_pmu_rdmsr(event->x86.counter_msr); }
const struct uncore_box_ops fr_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, fr_read, nullptr, nullptr, nullptr};
const struct uncore_event_desc fr_events[] = {
    {"bw_in_port0", "event=0xff,umask=0x20", "3.814697266e-6", "MiB"},
    {nullptr, nullptr, nullptr, nullptr},
};
struct uncore_unit_type fr_type = {
    "iio_free_running", 0, 2, 48, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, false, false, uncore_access::msr,
    fr_events, fr_groups, nullptr, &fr_ops, {}, nullptr, nullptr,
};
struct uncore_unit_type *fr_types[] = {&fr_type, nullptr};
int fr_init(void) {
  uncore_msr_uncores = fr_types;
  return 0;
}

void free_running(struct ktest *t) {
  use_model(0x5E, 1);
  const struct uncore_model_row row = {0, fr_init, nullptr, nullptr};
  KT_ASSERT_EQ(t, intel_uncore_start(&row), 0);
  KT_EXPECT_TRUE(t, uncore_test_registered("uncore_iio_free_running_1"));
  static struct perf_event e;
  static const struct {
    int box;
    u64 config;
    int ret;
    u32 msr;
  } cases[] = {
      {1, 0x10FF, 0, 0xA75},   // group 1 counter 0, box 1 from the table
      {1, 0x27FF, 0, 0xAB7},   // group 2 counter 7, box 1 x 0x10
      {0, 0x28FF, -EINVAL, 0}, // counter 8 of 8
      {0, 0x30FF, -EINVAL, 0}, // group 3 of 2
      {0, 0xFF, -EINVAL, 0},   // no fixed counter
  };
  for (const auto &c : cases) {
    uncore_test_event(&e, pmu_of(&fr_type, c.box), c.config);
    KT_EXPECT_EQ(t, uncore_pmu_event_init(&e), c.ret);
    if (!c.ret) KT_EXPECT_EQ(t, e.x86.counter_msr, c.msr);
  }
  // Counting across the 48-bit wrap; the timer runs while the event is active.
  pmu_model_set(0xAB7, (1ull << 48) - 2);
  pmu_model_msr_find(0xAB7)->write_mask = (1ull << 48) - 1;
  uncore_test_event(&e, pmu_of(&fr_type, 1), 0x27FF);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&e), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&e, PERF_EF_START), 0);
  struct uncore_box *box = uncore_box_of(pmu_of(&fr_type, 1), 0);
  KT_EXPECT_TRUE(t, hrtimer_is_queued(&box->hrtimer));
  pmu_model_set(0xAB7, 3);
  KT_EXPECT_EQ(t, uncore_pmu_hrtimer(&box->hrtimer), HRT_RESTART);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&e.count), 5ull);
  // A stop without the update flag leaves the count; the next start counts
  // from the counter's value then, and the delete brings it up to date.
  pmu_model_set(0xAB7, 10);
  uncore_pmu_event_stop(&e, 0);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&e.count), 5ull);
  KT_EXPECT_FALSE(t, hrtimer_is_queued(&box->hrtimer));
  uncore_pmu_event_start(&e, 0);
  pmu_model_set(0xAB7, 12);
  uncore_pmu_event_del(&e, 0);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&e.count), 7ull);
  KT_EXPECT_FALSE(t, hrtimer_is_queued(&box->hrtimer));
  // Added without starting, then deleted: never on the active list.
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&e, 0), 0);
  KT_EXPECT_EQ(t, box->n_active, 0);
  uncore_pmu_event_del(&e, 0);
  KT_EXPECT_EQ(t, box->n_active, 0);
  KT_EXPECT_TRUE(t, list_empty(&box->active_list));
  done();
}

// A type declaring more counters than the eight general ones of a box's
// counter index space (the I/O free-running types count their free-running
// counters there): its box schedules eight events, no more, and a group of
// nine general events is refused.
const struct uncore_box_ops wide_ops = {
    nullptr, nullptr, nullptr, nullptr, uncore_freerunning_nop, uncore_freerunning_nop, fr_read, nullptr, nullptr, nullptr,
};
// A made-up MSR type: `counters_` general counters at 0xA06 + i, controls
// at 0xA00 + i, one box.
#define TEST_TYPE(var, name_, counters_, ops_)                                                                       \
  struct uncore_unit_type var = {                                                                                     \
      name_, counters_, 1, 48, 0, 0, 0xA06, 0xA00, 0xFF, 0, 0, 0, 0, 0, nullptr, 0, 0, false, false, uncore_access::msr, \
      nullptr, nullptr, nullptr, ops_, {}, nullptr, nullptr,                                                          \
  }
TEST_TYPE(wide_type, "wide", 0, &wide_ops);
struct uncore_unit_type *wide_types[] = {&wide_type, nullptr};
int wide_init(void) {
  uncore_msr_uncores = wide_types;
  return 0;
}

void counter_index_space(struct ktest *t) {
  static const int declared[] = {9, 17};
  for (int counters : declared) {
    wide_type.num_counters = counters;
    use_model(0x5E, 1);
    const struct uncore_model_row row = {0, wide_init, nullptr, nullptr};
    KT_ASSERT_EQ(t, intel_uncore_start(&row), 0);
    struct uncore_pmu *pmu = pmu_of(&wide_type, 0);
    struct uncore_box *box = uncore_box_of(pmu, 0);
    static struct perf_event ev[10];
    bool added[10] = {};
    for (int i = 0; i < 10; i++) {
      uncore_test_event(&ev[i], pmu, 0x0100 | (u64)(0x30 + i));
      KT_ASSERT_EQ(t, uncore_pmu_event_init(&ev[i]), 0);
      int ret = uncore_pmu_event_add(&ev[i], PERF_EF_START);
      KT_EXPECT_EQ(t, ret, i < 8 ? 0 : -EINVAL);
      added[i] = !ret;
      if (!ret) KT_EXPECT_LT(t, ev[i].x86.counter, UNCORE_PMC_IDX_MAX_GENERIC);
    }
    KT_EXPECT_EQ(t, box->n_events, 8);
    for (int i = 0; i < 10; i++)
      if (added[i]) uncore_pmu_event_del(&ev[i], 0);
    KT_EXPECT_EQ(t, box->n_events, 0);
    KT_EXPECT_EQ(t, box->n_active, 0);
    KT_EXPECT_FALSE(t, hrtimer_is_queued(&box->hrtimer));
    // A leader, six siblings and a new member fit; one sibling more does not.
    for (int siblings = 6; siblings <= 7; siblings++) {
      for (int i = 0; i < 10; i++) uncore_test_event(&ev[i], pmu, 0x0100 | (u64)(0x30 + i));
      for (int i = 1; i <= siblings + 1; i++) {
        ev[i].group_leader = &ev[0];
        if (i <= siblings) list_add_tail(&ev[i].sibling_entry, &ev[0].sibling_list);
      }
      KT_EXPECT_EQ(t, uncore_pmu_event_init(&ev[siblings + 1]), siblings < 7 ? 0 : -EINVAL);
    }
    done();
  }
}

// A failed start gives back every box it took: the second of two types
// registering the same pmu name fails, and every box initialised so far
// is exited again, its pmu unregistered.
int box_inits, box_exits;
void counted_init_box(struct uncore_box *) { box_inits++; }
void counted_exit_box(struct uncore_box *) { box_exits++; }
const struct uncore_box_ops counted_ops = {
    counted_init_box, counted_exit_box, nullptr, nullptr, uncore_freerunning_nop, uncore_freerunning_nop, fr_read,
    nullptr, nullptr, nullptr,
};
TEST_TYPE(counted_type, "counted", 2, &counted_ops);
TEST_TYPE(clash_type_a, "clash", 2, &counted_ops);
TEST_TYPE(clash_type_b, "clash", 2, &counted_ops);
TEST_TYPE(removed_type, "removed", 2, &wide_ops);
#undef TEST_TYPE
struct uncore_unit_type *clash_types[] = {&counted_type, &clash_type_a, &clash_type_b, nullptr};
int clash_init(void) {
  uncore_msr_uncores = clash_types;
  return 0;
}

void failed_start(struct ktest *t) {
  use_model(0x5E, 1);
  box_inits = box_exits = 0;
  const struct uncore_model_row row = {0, clash_init, nullptr, nullptr};
  KT_EXPECT_EQ(t, intel_uncore_start(&row), -EEXIST);
  KT_EXPECT_GT(t, box_inits, 0);
  KT_EXPECT_EQ(t, box_exits, box_inits);
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_counted"));
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_clash"));
  done();
}

// The one CPU going offline leaves the boxes unowned: their pmus go, the
// global control is cleared and no event can be made; coming back online
// it owns them again.
void cpu_offline_online(struct ktest *t) {
  use_model(0x5E, 2);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  static struct perf_event e;
  struct uncore_pmu *pmu = pmu_of(&skl_uncore_cbox, 1);
  for (int round = 0; round < 2; round++) {
    KT_EXPECT_EQ(t, uncore_event_cpu_offline(0), 0);
    KT_EXPECT_FALSE(t, uncore_test_registered("uncore_cbox_1"));
    KT_EXPECT_EQ(t, pmu_model_read(0xE01), 0ull);
    char mask[8];
    uncore_cpumask_show(mask, sizeof(mask));
    KT_EXPECT_STREQ(t, mask, "\n");
    uncore_test_event(&e, pmu, 0x0134);
    KT_EXPECT_EQ(t, uncore_pmu_event_init(&e), -EINVAL);
    KT_EXPECT_EQ(t, uncore_event_cpu_online(0), 0);
    KT_EXPECT_TRUE(t, uncore_test_registered("uncore_cbox_1"));
    KT_EXPECT_EQ(t, pmu_model_read(0xE01), 0x2000001Full);
    KT_EXPECT_EQ(t, atomic_read(&uncore_box_of(pmu, 0)->refcnt), 1);
    uncore_test_event(&e, pmu, 0x0134);
    KT_ASSERT_EQ(t, uncore_pmu_event_init(&e), 0);
    KT_ASSERT_EQ(t, uncore_pmu_event_add(&e, PERF_EF_START), 0);
    uncore_pmu_event_del(&e, 0);
  }
  done();
  KT_EXPECT_EQ(t, pmu_model_read(0xE01), 0ull);
}

// A pmu removed while events are open on it (the driver's exit here; a
// box's PCI function going away does the same): its event, and a CPU-clock
// member of that event's group living in the pmu's context, leave the pmu
// and the context first.  They keep their counts in state exit, and reads,
// enabling and closing afterwards touch nothing of what went.
struct uncore_unit_type *removed_types[] = {&removed_type, nullptr};
int removed_init(void) {
  uncore_msr_uncores = removed_types;
  return 0;
}

void removal_with_open_events(struct ktest *t) {
  use_model(0x5E, 1);
  const struct uncore_model_row row = {0, removed_init, nullptr, nullptr};
  KT_ASSERT_EQ(t, intel_uncore_start(&row), 0);
  struct uncore_pmu *pmu = pmu_of(&removed_type, 0);
  struct perf_open_attr a = {};
  a.type = (u32)pmu->pmu.type;
  a.size = sizeof(a);
  a.config = 0x0134;
  struct perf_event *ev = perf_event_create_kernel_counter(&a, 0, nullptr, nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  KT_EXPECT_EQ(t, ev->state, (int)PERF_STATE_ACTIVE);
  struct perf_open_attr c = {};
  c.type = PERF_TYPE_SOFTWARE;
  c.size = sizeof(c);
  c.config = PERF_COUNT_SW_CPU_CLOCK;
  struct perf_event *clk = perf_event_create(&c, 0, nullptr, ev, nullptr, nullptr, nullptr, -1);
  KT_ASSERT_TRUE(t, !IS_ERR(clk));
  clk->is_kernel_counter = true;
  clk->event_traits |= PERF_EV_SOFTWARE;
  struct perf_ctx *ctx = ev->ctx;
  perf_ctx_get(ctx);
  mutex_lock(&ctx->mutex);
  perf_ctx_install_event(ctx, clk, 0);
  mutex_unlock(&ctx->mutex);
  KT_EXPECT_EQ(t, clk->state, (int)PERF_STATE_ACTIVE);
  pmu_model_set(0xA06 + (u32)ev->x86.counter, 1000);
  u64 enabled, running;
  u64 before = perf_event_read_value(ev, &enabled, &running);
  KT_EXPECT_GE(t, before, 1000ull);
  const struct pmu *old_pmu = &pmu->pmu;
  done();
  KT_ASSERT_EQ(t, ev->state, (int)PERF_STATE_EXIT);
  KT_ASSERT_EQ(t, clk->state, (int)PERF_STATE_EXIT);
  KT_EXPECT_TRUE(t, ev->pmu != old_pmu && ev->ctx != ctx && clk->ctx != ctx);
  KT_EXPECT_TRUE(t, clk->pmu == &perf_cpu_clock_pmu);
  KT_EXPECT_TRUE(t, clk->group_leader == clk);
  KT_EXPECT_EQ(t, ev->sibling_count, 0);
  KT_EXPECT_EQ(t, perf_event_read_value(ev, &enabled, &running), before);
  perf_event_enable(ev);
  perf_event_enable(clk);
  KT_EXPECT_EQ(t, ev->state, (int)PERF_STATE_EXIT);
  KT_EXPECT_EQ(t, clk->state, (int)PERF_STATE_EXIT);
  perf_event_release_kernel(clk);
  perf_event_release_kernel(ev);
}

void sysfs_files(struct ktest *t) {
  use_model(0x5E, 2);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  static const struct {
    const char *group, *name, *text;
  } files[] = {
      {"format", "cmask", "config:24-28\n"},
      {"format", "event", "config:0-7\n"},
      {"events", "clockticks", "event=0xff,umask=0"},
      {nullptr, "cpumask", "0\n"},
  };
  for (const auto &f : files) KT_EXPECT_STREQ(t, uncore_test_show(pmu_of(&skl_uncore_cbox, 1), f.group, f.name), f.text);
  KT_EXPECT_STREQ(t, uncore_test_show(pmu_of(&snb_uncore_arb, 0), "events", "clockticks"), "");
  done();
  const struct uncore_model_row row = {0, fr_init, nullptr, nullptr};
  use_model(0x5E, 1);
  KT_ASSERT_EQ(t, intel_uncore_start(&row), 0);
  KT_EXPECT_STREQ(t, uncore_test_show(pmu_of(&fr_type, 0), "events", "bw_in_port0"), "event=0xff,umask=0x20");
  KT_EXPECT_STREQ(t, uncore_test_show(pmu_of(&fr_type, 0), "events", "bw_in_port0.scale"), "3.814697266e-6");
  KT_EXPECT_STREQ(t, uncore_test_show(pmu_of(&fr_type, 0), "events", "bw_in_port0.unit"), "MiB");
  done();
}

// The client memory controller: free-running groups per model, counting
// across the 32-bit wrap on the 5-second timer, the aliases' scale, and a
// missing device or mapping.
void client_imc(struct ktest *t) {
  static const struct {
    u8 model;
    struct uncore_unit_type *type;
    u64 config;
    int ret;
    u32 reg;
  } cases[] = {
      {0x2A, &snb_uncore_imc, 0x10FF, 0, 0x5050},        // data_reads
      {0x2A, &snb_uncore_imc, 0x20FF, 0, 0x5054},        // data_writes
      {0x2A, &snb_uncore_imc, 0x30FF, -EINVAL, 0},       // group 3 of 2
      {0x3C, &snb_uncore_imc, 0x11FF, -EINVAL, 0},       // counter 1 of 1
      {0x5E, &skl_uncore_imc, 0x30FF, 0, 0x5040},        // gt_requests
      {0x9E, &skl_uncore_imc, 0x50FF, 0, 0x5048},        // io_requests
      {0x5E, &skl_uncore_imc, 0x60FF, -EINVAL, 0},       // group 6 of 5
      {0x5E, &skl_uncore_imc, 0xFF, -EINVAL, 0},         // no fixed counter
  };
  static struct perf_event e;
  for (const auto &c : cases) {
    use_model(c.model, 2);
    KT_ASSERT_EQ(t, intel_uncore_init(), 0);
    KT_EXPECT_TRUE(t, uncore_test_registered("uncore_imc"));
    KT_EXPECT_EQ(t, imc_maps, 1);
    uncore_test_event(&e, pmu_of(c.type, 0), c.config);
    KT_EXPECT_EQ(t, uncore_pmu_event_init(&e), c.ret);
    if (!c.ret) KT_EXPECT_EQ(t, e.x86.counter_msr, c.reg);
    done();
    KT_EXPECT_EQ(t, imc_maps, 0);
  }

  use_model(0x5E, 2);
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  struct uncore_pmu *pmu = pmu_of(&skl_uncore_imc, 0);
  struct uncore_box *box = uncore_box_of(pmu, 0);
  KT_EXPECT_EQ(t, box->hrtimer_duration, SNB_UNCORE_PCI_IMC_HRTIMER_INTERVAL);
  KT_EXPECT_EQ(t, uncore_box_of(pmu_of(&skl_uncore_cbox, 0), 0)->hrtimer_duration, UNCORE_PMU_HRTIMER_INTERVAL);
  KT_EXPECT_STREQ(t, uncore_test_show(pmu, "events", "data_reads"), "event=0xff,umask=0x10");
  KT_EXPECT_STREQ(t, uncore_test_show(pmu, "events", "data_reads.scale"), "6.103515625e-5");
  KT_EXPECT_STREQ(t, uncore_test_show(pmu, "events", "data_writes.unit"), "MiB");
  KT_EXPECT_STREQ(t, uncore_test_show(pmu, "format", "umask"), "config:8-15\n");
  imc_set(0x5050, 0xFFFFFFFE);
  uncore_test_event(&e, pmu, 0x10FF);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&e), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&e, PERF_EF_START), 0);
  KT_EXPECT_TRUE(t, hrtimer_is_queued(&box->hrtimer));
  imc_set(0x5050, 3);
  KT_EXPECT_EQ(t, uncore_pmu_hrtimer(&box->hrtimer), HRT_RESTART);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&e.count), 5ull);
  // An advance of more than half the 32-bit range between two polls still counts forward.
  imc_set(0x5050, 0x90000003);
  KT_EXPECT_EQ(t, uncore_pmu_hrtimer(&box->hrtimer), HRT_RESTART);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&e.count), 0x90000005ull);
  // A register beyond the mapping reads as 0 and leaves the count alone.
  box->io_size = 0x5052;
  KT_EXPECT_EQ(t, uncore_mmio_read_counter32(box, &e), 0ull);
  box->io_size = sizeof(imc_block);
  uncore_pmu_event_del(&e, 0);
  KT_EXPECT_FALSE(t, hrtimer_is_queued(&box->hrtimer));
  done();

  // No memory controller: only the imc is left out.
  use_model(0x5E, 2);
  imc_find_ret = -ENODEV;
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  KT_EXPECT_FALSE(t, uncore_test_registered("uncore_imc"));
  KT_EXPECT_TRUE(t, uncore_test_registered("uncore_cbox_1"));
  done();
  // No mapping: the box has no registers and counts nothing.
  use_model(0x2A, 1);
  imc_map_fails = true;
  KT_ASSERT_EQ(t, intel_uncore_init(), 0);
  uncore_test_event(&e, pmu_of(&snb_uncore_imc, 0), 0x20FF);
  KT_ASSERT_EQ(t, uncore_pmu_event_init(&e), 0);
  KT_ASSERT_EQ(t, uncore_pmu_event_add(&e, PERF_EF_START), 0);
  uncore_pmu_event_read(&e);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&e.count), 0ull);
  uncore_pmu_event_del(&e, 0);
  done();
}

struct ktest_case cases[] = {
    KTEST_CASE(models),
    KTEST_CASE(event_init),
    KTEST_CASE(counting),
    KTEST_CASE(fixed_and_limits),
    KTEST_CASE(constraints_and_box7),
    KTEST_CASE(free_running),
    KTEST_CASE(counter_index_space),
    KTEST_CASE(failed_start),
    KTEST_CASE(cpu_offline_online),
    KTEST_CASE(removal_with_open_events),
    KTEST_CASE(sysfs_files),
    KTEST_CASE(client_imc),
};

}  // namespace

KTEST_SUITE(intel_uncore, cases);
