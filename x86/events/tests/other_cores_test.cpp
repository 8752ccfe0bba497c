// The core PMUs outside the architectural Intel scheme on a small register
// model: P6's model rows and RDPMC erratum, its single enable bit and the
// do-nothing event that stops a counter, its counter constraints.
#include "../intel/intel_core.h"
#include "../zhaoxin/zhaoxin_core.h"

#include "../pmu_internal.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

struct model {
  u32 max_leaf, fms;
  u32 leaf_a[4];
  u64 stuck_status;  // MSR 0x2D reads this while non-zero
  int acks;          // writes to MSR 0x2E
  u32 msr[16];
  u64 val[16];
  int nmsr;
};
model m;

u64 *slot(u32 msr, bool create) {
  for (int i = 0; i < m.nmsr; i++)
    if (m.msr[i] == msr) return &m.val[i];
  if (!create || m.nmsr == 16) return nullptr;
  m.msr[m.nmsr] = msr;
  m.val[m.nmsr] = 0;
  return &m.val[m.nmsr++];
}

void model_cpuid(u32 leaf, u32, u32 r[4]) {
  r[0] = r[1] = r[2] = r[3] = 0;
  if (leaf == 0) r[0] = m.max_leaf;
  if (leaf == 1) r[0] = m.fms;
  if (leaf == 0xA && m.max_leaf >= 0xA) memcpy(r, m.leaf_a, sizeof(m.leaf_a));
}
int model_rdmsr(u32 msr, u64 *v) {
  if ((msr == 0x2D || msr == 0x38E) && m.stuck_status) {
    *v = m.stuck_status;
    return 0;
  }
  u64 *p = slot(msr, false);
  *v = p ? *p : 0;
  return 0;
}
int model_wrmsr(u32 msr, u64 v) {
  if (msr == 0x2E || msr == 0x390) m.acks++;
  *slot(msr, true) = v;
  return 0;
}
int model_rdpmc(u32, u64 *v) {
  *v = 0;
  return 0;
}
void model_lvtpc_write(u32) {}
u32 model_lvtpc_read(void) { return 0; }

const x86_pmu_hw_ops model_ops = {
    "other-cores-test", model_cpuid, model_rdmsr, model_wrmsr, model_rdpmc, model_lvtpc_write, model_lvtpc_read,
};

x86_pmu_record saved_desc;
const x86_pmu_hw_ops *saved_hw;

struct model_scope {
  model_scope() {
    memcpy(&saved_desc, &x86_pmu_desc, sizeof(saved_desc));
    saved_hw = x86_pmu_hw;
    x86_pmu_hw = &model_ops;
    m = {};
  }
  ~model_scope() {
    x86_pmu_hw = saved_hw;
    memcpy(&x86_pmu_desc, &saved_desc, sizeof(saved_desc));
  }
};

void set_p6(u32 model_nr, u32 stepping) {
  m.max_leaf = 2;
  m.fms = (6u << 8) | ((model_nr & 0xf) << 4) | ((model_nr >> 4) << 16) | stepping;
}

ktest_capture_buffer<16384> cap;

// ---- P6 ---------------------------------------------------------------------

struct p6_case {
  u32 model, stepping;
  int ret;
  bool rdpmc_unusable;
};

const p6_case p6_cases[] = {
    {1, 8, 0, true},  {1, 9, 0, false}, {3, 0, 0, false},       {5, 0, 0, false},
    {7, 3, 0, false}, {0xB, 1, 0, false}, {0xD, 6, 0, false},   {4, 0, -ENODEV, false},
    {2, 0, -ENODEV, false}, {0xC, 0, -ENODEV, false}, {0xF, 0, -ENODEV, false},
};

void p6_models(struct ktest *t) {
  for (const auto &c : p6_cases) {
    model_scope scope;
    set_p6(c.model, c.stepping);
    cap.start();
    int ret = intel_pmu_init();
    if (!ret) {
      x86_pmu_desc.rdpmc_mode = 1;
      for (struct x86_pmu_fixup *q = x86_pmu_desc.boot_fixups; q; q = q->next) q->routine();
    }
    cap.stop();
    KT_EXPECT_EQ(t, ret, c.ret);
    if (ret) {
      char line[40];
      snprintf(line, sizeof(line), "unsupported p6 CPU model %u ", c.model);
      KT_EXPECT_TRUE(t, cap.has(line));
      continue;
    }
    KT_EXPECT_STREQ(t, x86_pmu_desc.name, "p6");
    KT_EXPECT_EQ(t, x86_pmu_desc.generic_counters, 2);
    KT_EXPECT_EQ(t, x86_pmu_desc.counter_mask, 0xFFFFFFFFull);
    KT_EXPECT_EQ(t, x86_pmu_desc.generic_event_count, 8);
    KT_EXPECT_EQ(t, x86_pmu_desc.rdpmc_unusable, c.rdpmc_unusable ? 1 : 0);
    KT_EXPECT_EQ(t, x86_pmu_desc.rdpmc_mode, c.rdpmc_unusable ? 0 : 1);
    KT_EXPECT_EQ(t, cap.has("Userspace RDPMC support disabled due to a CPU erratum"), c.rdpmc_unusable);
  }
}

struct perf_event ev;

// The selects share bit 22 of the first: stop_all and start_all flip only
// that bit; a counter is stopped by the do-nothing event; while the PMU is
// on, a write to a select keeps the shared enable.
void p6_enable_bit(struct ktest *t) {
  model_scope scope;
  set_p6(7, 0);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  int saved_enabled = cpuc->is_enabled;

  model_wrmsr(0x186, 0x4300C0);
  x86_pmu_desc.stop_all();
  KT_EXPECT_EQ(t, *slot(0x186, false), 0x0300C0ull);
  x86_pmu_desc.start_all(0);
  KT_EXPECT_EQ(t, *slot(0x186, false), 0x4300C0ull);

  memset(&ev, 0, sizeof(ev));
  ev.x86.config_msr = 0x187;
  ev.x86.hw_config = 0x130079;
  cpuc->is_enabled = 0;
  x86_pmu_desc.start_one(&ev);
  KT_EXPECT_EQ(t, *slot(0x187, false), 0x130079ull);
  x86_pmu_desc.stop_one(&ev);
  KT_EXPECT_EQ(t, *slot(0x187, false), 0x2Eull);

  ev.x86.config_msr = 0x186;
  cpuc->is_enabled = 1;
  x86_pmu_desc.stop_one(&ev);  // counter 0 stops, counter 1 keeps counting
  KT_EXPECT_EQ(t, *slot(0x186, false), 0x2Eull | ARCH_PERFMON_EVENTSEL_ENABLE);
  x86_pmu_desc.start_one(&ev);
  KT_EXPECT_EQ(t, *slot(0x186, false), 0x130079ull | ARCH_PERFMON_EVENTSEL_ENABLE);
  cpuc->is_enabled = saved_enabled;

  // Constraints: 0xC1, 0x10, 0x14 on counter 0; 0x11-0x13 on counter 1.
  const struct {
    u64 config, counters;
  } rows[] = {{0xC1, 1}, {0x10, 1}, {0x14, 1}, {0x11, 2}, {0x12, 2}, {0x13, 2}, {0x79, 0}};
  for (const auto &r : rows) {
    const counter_constraint *c = counter_constraint_lookup(x86_pmu_desc.constraints, 0x130000 | r.config);
    KT_EXPECT_EQ(t, c ? c->counters : 0, r.counters);
  }
  KT_EXPECT_EQ(t, x86_pmu_desc.generic_event_config(0), 0x79ull);
  KT_EXPECT_EQ(t, x86_pmu_desc.generic_event_config(7), 0xA2ull);
}

// ---- Knights Corner ---------------------------------------------------------------

// Counter 1 starts and stops through its select 0x29; the global control
// gates bits 1-0.
void knc_counting(struct ktest *t) {
  model_scope scope;
  m.max_leaf = 2;
  m.fms = 0xB << 8;
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  KT_EXPECT_STREQ(t, x86_pmu_desc.name, "knc");
  KT_EXPECT_EQ(t, x86_pmu_desc.counter_mask, (1ull << 40) - 1);
  KT_EXPECT_EQ(t, x86_pmu_desc.period_max, 0x7FFFFFFFFFull);
  KT_EXPECT_EQ(t, x86_pmu_config_addr(1), 0x29u);
  KT_EXPECT_EQ(t, x86_pmu_event_addr(1), 0x21u);
  memset(&ev, 0, sizeof(ev));
  ev.x86.config_msr = x86_pmu_config_addr(1);
  ev.x86.hw_config = 0x13002A;
  x86_pmu_desc.start_one(&ev);
  KT_EXPECT_EQ(t, *slot(0x29, false), 0x13002Aull | ARCH_PERFMON_EVENTSEL_ENABLE);
  x86_pmu_desc.stop_one(&ev);
  KT_EXPECT_EQ(t, *slot(0x29, false), 0x13002Aull);
  model_wrmsr(0x2F, 0x4);
  x86_pmu_desc.start_all(0);
  KT_EXPECT_EQ(t, *slot(0x2F, false), 0x7ull);
  x86_pmu_desc.stop_all();
  KT_EXPECT_EQ(t, *slot(0x2F, false), 0x4ull);
  const counter_constraint *c = counter_constraint_lookup(x86_pmu_desc.constraints, 0xFF);
  KT_EXPECT_EQ(t, c ? c->counters : 0, 1ull);
  KT_EXPECT_TRUE(t, counter_constraint_lookup(x86_pmu_desc.constraints, 0xC5) == nullptr);
  KT_EXPECT_EQ(t, x86_pmu_desc.cache_events[0][0][0], 0x100000ull);  // L1D read access
}

// A status that never clears: 101 acknowledgements per interrupt, the
// warning the first time only, the register dump every time.
void knc_stuck_status(struct ktest *t) {
  model_scope scope;
  m.max_leaf = 2;
  m.fms = 0xB << 8;
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  m.stuck_status = 1ull << 5;  // no counter: nothing to handle
  cap.start();
  x86_pmu_desc.on_interrupt(nullptr);
  int first = m.acks;
  x86_pmu_desc.on_interrupt(nullptr);
  cap.stop();
  KT_EXPECT_EQ(t, first, 101);
  KT_EXPECT_EQ(t, m.acks, 202);
  KT_EXPECT_EQ(t, cap.count("perf: irq loop stuck!"), 1u);
  KT_EXPECT_EQ(t, cap.count("CPU#0: active:"), 2u);
  m.stuck_status = 0;
  KT_EXPECT_EQ(t, x86_pmu_desc.on_interrupt(nullptr), 0);
}

// ---- Zhaoxin ---------------------------------------------------------------------

// CPUID leaf 0AH: version, 4 counters of `width` bits, event-mask length
// `len`, missing events `missing`; 3 fixed counters.
void set_zhaoxin(u32 family, u32 model_nr, u32 version, u32 len = 7, u32 missing = 0, u32 width = 48) {
  m.max_leaf = 0xA;
  u32 fam = family > 0xF ? 0xF : family;
  m.fms = (fam << 8) | ((model_nr & 0xf) << 4) | ((model_nr >> 4) << 16) |
          (family > 0xF ? (family - 0xF) << 20 : 0);
  m.leaf_a[0] = version | (4u << 8) | (width << 16) | (len << 24);
  m.leaf_a[1] = missing;
  m.leaf_a[3] = 3;
}

struct zx_case {
  u32 family, model, version, len, missing, width;
  int ret;
  const char *line;
  u64 id1, id4;              // instructions, branch instructions
  u64 period_max;
  bool cache;                // a cache table
  u64 l1d_read;              // its L1D read access
  int constraints;           // rows of the constraint table
};

// ZXC's period limit is half its counter mask (of 40 bits here), the
// others' 0x7FFFFFFFFFFF whatever the width.
const zx_case zx_cases[] = {
    {6, 0x0F, 2, 7, 0, 48, 0, "ZXC events, ", 0, 0, 0x7FFFFFFFFFFFull, false, 0, 1},
    {6, 0x19, 2, 7, 0, 40, 0, "ZXC events, ", 0, 0, 0x7FFFFFFFFFull, false, 0, 1},
    {7, 0x1B, 2, 7, 0, 40, 0, "ZXD events, ", 0xC0, 0x700, 0x7FFFFFFFFFFFull, true, 0x42, 3},
    {7, 0x3B, 2, 7, 0, 48, 0, "ZXE events, ", 0xC0, 0x28, 0x7FFFFFFFFFFFull, true, 0x568, 3},
    {7, 0x1B, 2, 7, 0x2, 48, 0, "core: CPUID marked event: 'instructions' unavailable", 0, 0x700,
     0x7FFFFFFFFFFFull, true, 0x42, 3},
    {7, 0x1B, 3, 7, 0, 48, -ENODEV, nullptr, 0, 0, 0, false, 0, 0},  // version 3
    {7, 0x1B, 2, 5, 0, 48, -ENODEV, nullptr, 0, 0, 0, false, 0, 0},  // event-mask length below 6
    {7, 0x2B, 2, 7, 0, 48, -ENODEV, nullptr, 0, 0, 0, false, 0, 0},  // another family-7 model
    {6, 0x0E, 2, 7, 0, 48, -ENODEV, nullptr, 0, 0, 0, false, 0, 0},
};

void zhaoxin_models(struct ktest *t) {
  for (const auto &c : zx_cases) {
    model_scope scope;
    set_zhaoxin(c.family, c.model, c.version, c.len, c.missing, c.width);
    cap.start();
    int ret = zhaoxin_pmu_init();
    if (!ret)
      for (struct x86_pmu_fixup *q = x86_pmu_desc.boot_fixups; q; q = q->next) q->routine();
    cap.stop();
    KT_EXPECT_EQ(t, ret, c.ret);
    KT_EXPECT_TRUE(t, cap.has("core: Welcome to zhaoxin pmu!"));
    if (ret) continue;
    KT_EXPECT_TRUE(t, cap.has(c.line));
    KT_EXPECT_STREQ(t, x86_pmu_desc.name, "zhaoxin");
    KT_EXPECT_EQ(t, x86_pmu_desc.version, 2);
    KT_EXPECT_EQ(t, x86_pmu_desc.generic_event_config(1), c.id1);
    KT_EXPECT_EQ(t, x86_pmu_desc.generic_event_config(4), c.id4);
    KT_EXPECT_EQ(t, x86_pmu_desc.global_ctrl, 0x70000000Full);
    bool zxc = c.family == 6;
    KT_EXPECT_EQ(t, x86_pmu_desc.period_max, c.period_max);
    KT_EXPECT_EQ(t, (bool)x86_pmu_desc.ack_while_enabled, zxc);
    KT_EXPECT_EQ(t, x86_pmu_desc.cache_events != nullptr, c.cache);
    if (c.cache) KT_EXPECT_EQ(t, x86_pmu_desc.cache_events[0][0][0], c.l1d_read);
    int rows = 0;
    for (const counter_constraint *k = x86_pmu_desc.constraints; k->weight != -1; k++) {
      rows++;
      KT_EXPECT_EQ(t, k->counters & 0xF, 0xFull);  // every general-purpose counter
      KT_EXPECT_EQ(t, k->weight, 5);
    }
    KT_EXPECT_EQ(t, rows, c.constraints);
  }
}

// Fixed counters have a 4-bit field each: interrupt, user, kernel; the
// constraint look-up compares the whole configuration; a status that never
// clears ends after 100 passes.
void zhaoxin_counting(struct ktest *t) {
  model_scope scope;
  set_zhaoxin(7, 0x1B, 2);
  KT_ASSERT_EQ(t, zhaoxin_pmu_init(), 0);
  memset(&ev, 0, sizeof(ev));
  ev.x86.counter = INTEL_PMC_IDX_FIXED + 1;
  ev.x86.hw_config = 0x82 | ARCH_PERFMON_EVENTSEL_USR;
  model_wrmsr(0x38D, 0xFFF);
  x86_pmu_desc.start_one(&ev);
  KT_EXPECT_EQ(t, *slot(0x38D, false), 0xFAFull);
  ev.x86.hw_config |= ARCH_PERFMON_EVENTSEL_OS;
  x86_pmu_desc.start_one(&ev);
  KT_EXPECT_EQ(t, *slot(0x38D, false), 0xFBFull);
  x86_pmu_desc.stop_one(&ev);
  KT_EXPECT_EQ(t, *slot(0x38D, false), 0xF0Full);

  const struct {
    u64 config, counters;
  } rows[] = {{0xC0, 0x10000000Full}, {0x82, 0x20000000Full}, {0x83, 0x40000000Full},
              {0x1C0, 0} /* a unit mask: no match */, {0xC0 | (1ull << 18), 0} /* edge */};
  for (const auto &r : rows) {
    ev.x86.hw_config = r.config;
    const counter_constraint *c = x86_pmu_desc.constraint_of(nullptr, 0, &ev);
    if (r.counters) KT_EXPECT_EQ(t, c->counters, r.counters);
    else KT_EXPECT_TRUE(t, c == &x86_unconstrained);
  }

  m.stuck_status = 1ull << 20;  // no counter there
  m.acks = 0;
  cap.start();
  x86_pmu_desc.on_interrupt(nullptr);
  cap.stop();
  m.stuck_status = 0;
  KT_EXPECT_EQ(t, m.acks, 100);
  KT_EXPECT_EQ(t, *slot(0x38F, false), x86_pmu_desc.global_ctrl);
}

const struct ktest_case cases[] = {
    KTEST_CASE(zhaoxin_models),
    KTEST_CASE(zhaoxin_counting),
    KTEST_CASE(p6_models),
    KTEST_CASE(p6_enable_bit),
    KTEST_CASE(knc_counting),
    KTEST_CASE(knc_stuck_status),
};

}  // namespace

KTEST_SUITE(other_cores, cases);
