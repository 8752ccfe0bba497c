// The free-running counter pmus on a register model: the shared probe, the
// energy pmu's model rows, units, timer and scaling, its refusals, the
// "msr" pmu's probe with zero allowed and its special counts, and the
// C-state pmus' model rows.
#include "../probe.h"

#include "../../../kernel/perf/perf_internal.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/x86/pmu.h"
#include "nolvo/x86/processor.h"

namespace {

// ---- the register model: MSRs that exist, the rest fault ---------------------

struct model {
  u32 msr[32];
  u64 val[32];
  int nmsr;
};
model m;

u64 *slot(u32 msr) {
  for (int i = 0; i < m.nmsr; i++)
    if (m.msr[i] == msr) return &m.val[i];
  return nullptr;
}

void set_msr(u32 msr, u64 v) {
  u64 *p = slot(msr);
  if (!p && m.nmsr < 32) {
    m.msr[m.nmsr] = msr;
    p = &m.val[m.nmsr++];
  }
  if (p) *p = v;
}

void model_cpuid(u32, u32, u32 r[4]) { r[0] = r[1] = r[2] = r[3] = 0; }
int model_rdmsr(u32 msr, u64 *v) {
  u64 *p = slot(msr);
  if (!p) return -EIO;
  *v = *p;
  return 0;
}
int model_wrmsr(u32, u64) { return -EIO; }
int model_rdpmc(u32, u64 *) { return -EIO; }
void model_lvtpc_write(u32) {}
u32 model_lvtpc_read(void) { return 0; }

const x86_pmu_hw_ops model_ops = {
    "msr-pmus-test", model_cpuid, model_rdmsr, model_wrmsr, model_rdpmc, model_lvtpc_write, model_lvtpc_read,
};

struct model_scope {
  const x86_pmu_hw_ops *saved;
  model_scope() {
    m = {};
    saved = x86_pmu_hw;
    x86_pmu_hw = &model_ops;
  }
  ~model_scope() { x86_pmu_hw = saved; }
};

ktest_capture_buffer<2048> cap;

void event_setup(struct perf_event *e, struct pmu *pmu, u64 config) {
  memset(e, 0, sizeof(*e));
  e->pmu = pmu;
  e->attr.type = (u32)pmu->type;
  e->attr.config = config;
  e->group_leader = e;
  e->cpu = -1;
  e->hw_idx = -1;
  INIT_LIST_HEAD(&e->hash_entry);
}

// ---- the probe ---------------------------------------------------------------

bool odd_only(int idx, void *) { return idx & 1; }

struct sysfs_attribute_group groups[6];

void probe_table(struct ktest *t) {
  model_scope scope;
  set_msr(0x10, 5);
  set_msr(0x11, 0);
  set_msr(0x12, 7);
  struct perf_msr table[6] = {
      {0, &groups[0], nullptr, true},        // always there
      {0x10, &groups[1], nullptr, false},    // reads 5
      {0x11, &groups[2], nullptr, false},    // reads 0
      {0x99, &groups[3], nullptr, false},    // faults
      {0, &groups[4], nullptr, false},       // no MSR
      {0x12, &groups[5], odd_only, false},   // its test says no (index 5 is odd: yes)
  };
  KT_EXPECT_EQ(t, perf_msr_probe(table, 6, false, nullptr), 0x23ul);
  KT_EXPECT_TRUE(t, groups[1].attr_visible == nullptr);
  KT_EXPECT_TRUE(t, groups[2].attr_visible != nullptr);
  KT_EXPECT_TRUE(t, groups[3].attr_visible != nullptr);
  KT_EXPECT_EQ(t, perf_msr_probe(table, 6, true, nullptr), 0x27ul);
  KT_EXPECT_TRUE(t, groups[2].attr_visible == nullptr);
  table[5].test = [](int, void *) { return false; };
  KT_EXPECT_EQ(t, perf_msr_probe(table, 6, true, nullptr), 0x07ul);
  // The count must be 1 to 31.
  struct perf_msr big[32] = {};
  for (auto &e : big) e.no_check = true;
  KT_EXPECT_EQ(t, perf_msr_probe(big, 32, true, nullptr), 0ul);
  KT_EXPECT_EQ(t, perf_msr_probe(big, 31, true, nullptr), 0x7FFFFFFFul);
  KT_EXPECT_EQ(t, perf_msr_probe(big, 0, true, nullptr), 0ul);
}

// ---- RAPL -------------------------------------------------------------------

struct rapl_case {
  u8 vendor, family, model;
  u64 units;          // the power-unit MSR (bits 12-8 energy unit)
  bool ram_zero;      // the DRAM counter reads 0
  int ret;
  const char *line;   // a line of the boot summary
  int units_of[5];    // per domain id 1-5; -1 not checked
};

const rapl_case rapl_cases[] = {
    {X86_VENDOR_INTEL, 6, 0x2A, 0xE00, false, 0, "RAPL PMU: API unit is 2^-32 Joules, 3 fixed counters, 655360 ms ovfl timer",
     {14, 14, 14, 14, 14}},
    {X86_VENDOR_INTEL, 6, 0x3F, 0xE00, false, 0, "RAPL PMU: hw unit of domain dram 2^-16 Joules", {14, 14, 16, 14, 14}},
    {X86_VENDOR_INTEL, 6, 0x8F, 0xE00, false, 0, "4 fixed counters", {14, 14, 16, 14, 0}},
    // An MSR that reads 0 hides its domain.
    {X86_VENDOR_INTEL, 6, 0x4E, 0x1000, true, 0, "RAPL PMU: API unit is 2^-32 Joules, 4 fixed counters, 163840 ms ovfl timer",
     {16, 16, 16, 16, 16}},
    {X86_VENDOR_AMD, 0x17, 0x31, 0xE00, false, 0, "RAPL PMU: hw unit of domain package 2^-14 Joules", {-1, 14, -1, -1, -1}},
    {X86_VENDOR_HYGON, 0x18, 0x00, 0xE00, false, 0, "1 fixed counters", {-1, 14, -1, -1, -1}},
    {X86_VENDOR_INTEL, 6, 0x0F, 0xE00, false, -ENODEV, nullptr, {-1, -1, -1, -1, -1}},
    {X86_VENDOR_AMD, 0x10, 0x02, 0xE00, false, -ENODEV, nullptr, {-1, -1, -1, -1, -1}},
};

void rapl_setup_msrs(bool amd, u64 units, bool ram_zero) {
  if (amd) {
    set_msr(0xC0010299, units);
    set_msr(0xC001029B, 1);
    return;
  }
  set_msr(0x606, units);
  const u32 energy[5] = {0x639, 0x611, 0x619, 0x641, 0x64D};
  for (int i = 0; i < 5; i++) set_msr(energy[i], 1);
  if (ram_zero) set_msr(0x619, 0);
}

void rapl_rows(struct ktest *t) {
  for (const auto &c : rapl_cases) {
    model_scope scope;
    rapl_setup_msrs(c.vendor != X86_VENDOR_INTEL, c.units, c.ram_zero);
    cap.start();
    int ret = rapl_pmu_init_for(c.vendor, c.family, c.model);
    cap.stop();
    KT_EXPECT_EQ(t, ret, c.ret);
    if (c.line) KT_EXPECT_TRUE(t, cap.has(c.line));
    if (ret) continue;
    for (int id = 1; id <= 5; id++)
      if (c.units_of[id - 1] >= 0) KT_EXPECT_EQ(t, rapl_domain_unit(id), c.units_of[id - 1]);
    if (c.ram_zero) KT_EXPECT_FALSE(t, cap.has("domain dram"));
    rapl_pmu_exit();
  }
  // The power-unit MSR faults: the failure line, nothing registered.
  model_scope scope;
  set_msr(0x611, 1);
  cap.start();
  KT_EXPECT_EQ(t, rapl_pmu_init_for(X86_VENDOR_INTEL, 6, 0x2A), -1);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("RAPL PMU: Initialization failed (-1), disabled"));
}

struct perf_event ev;

// Unit 14: a 5 x 2^17 ms timer, one step of the counter is 2^18 in
// 2^-32 J; a wrap of the 32-bit counter counts as the short distance;
// the refusals.
void rapl_counting(struct ktest *t) {
  model_scope scope;
  rapl_setup_msrs(false, 0xE00, false);
  cap.start();
  KT_ASSERT_EQ(t, rapl_pmu_init_for(X86_VENDOR_INTEL, 6, 0x2D), 0);  // cores, pkg, ram
  cap.stop();
  KT_EXPECT_EQ(t, rapl_timer_ms(), 5ull << 17);

  struct {
    u64 config;
    u64 period;
    int ret;
  } const refusals[] = {
      {0x106, 0, -EINVAL}, {0, 0, -EINVAL}, {6, 0, -EINVAL}, {4, 0, -EINVAL} /* gpu absent */, {2, 1000, -EINVAL},
      {2, 0, 0},
  };
  for (const auto &r : refusals) {
    event_setup(&ev, &rapl_pmu, r.config);
    ev.attr.sample_interval = r.period;
    KT_EXPECT_EQ(t, rapl_pmu.event_init(&ev), r.ret);
  }
  event_setup(&ev, &rapl_pmu, 2);
  ev.attr.type = (u32)rapl_pmu.type + 1;
  KT_EXPECT_EQ(t, rapl_pmu.event_init(&ev), -ENOENT);

  event_setup(&ev, &rapl_pmu, 2);  // energy-pkg
  KT_ASSERT_EQ(t, rapl_pmu.event_init(&ev), 0);
  KT_EXPECT_EQ(t, ev.cpu, 0);
  KT_EXPECT_TRUE(t, ev.event_traits & PERF_EV_READ_ANY_PKG);
  set_msr(0x611, 0xFFFFFFFF);
  rapl_pmu.add(&ev, PERF_EF_START);
  set_msr(0x611, 0x100000000ull);  // one step, bit 32 beyond the counter
  rapl_pmu.read(&ev);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&ev.count), 1ull << 18);
  set_msr(0x611, 0x100000003ull);
  rapl_pmu.del(&ev, PERF_EF_UPDATE);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&ev.count), 4ull << 18);
  // An id beyond the domains adds nothing.
  ev.x86.hw_config = 9;
  cap.start();
  KT_EXPECT_EQ(t, rapl_scale(&ev, 5), 0u);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("RAPL PMU: Invalid domain 9, failed to scale data"));
  rapl_pmu_exit();
}

// ---- the "msr" pmu --------------------------------------------------------------

void msr_events(struct ktest *t) {
  model_scope scope;
  set_msr(0xE8, 0);           // aperf reads 0: still there
  set_msr(0x34, 0xFFFFFFF0);  // smi
  set_msr(0x19C, 0);
  KT_EXPECT_EQ(t, msr_pmu_probe(), 0x93ul);  // tsc, aperf, smi, thermal margin

  struct {
    u64 config;
    int ret;
  } const inits[] = {{0, 0}, {1, 0}, {2, -EINVAL}, {8, -EINVAL}, {7, 0}};
  for (const auto &c : inits) {
    event_setup(&ev, &msr_pmu, c.config);
    KT_EXPECT_EQ(t, msr_pmu.event_init(&ev), c.ret);
  }

  // The SMI count wraps at 32 bits.
  event_setup(&ev, &msr_pmu, 4);
  KT_ASSERT_EQ(t, msr_pmu.event_init(&ev), 0);
  msr_pmu.add(&ev, PERF_EF_START);
  set_msr(0x34, 0x100000005ull);
  msr_pmu.read(&ev);
  KT_EXPECT_EQ(t, atomic64_read(&ev.count), 0x15);
  msr_pmu.del(&ev, PERF_EF_UPDATE);

  // The thermal margin is set, not added: -1 while the reading is not valid.
  event_setup(&ev, &msr_pmu, 7);
  KT_ASSERT_EQ(t, msr_pmu.event_init(&ev), 0);
  msr_pmu.add(&ev, PERF_EF_START);
  set_msr(0x19C, (1ull << 31) | (0x2Aull << 16));
  msr_pmu.read(&ev);
  KT_EXPECT_EQ(t, atomic64_read(&ev.count), 0x2A);
  msr_pmu.read(&ev);
  KT_EXPECT_EQ(t, atomic64_read(&ev.count), 0x2A);
  set_msr(0x19C, 0x2Aull << 16);
  msr_pmu.read(&ev);
  KT_EXPECT_EQ(t, atomic64_read(&ev.count), -1);
  msr_pmu.del(&ev, PERF_EF_UPDATE);

  // The TSC counts.
  event_setup(&ev, &msr_pmu, 0);
  KT_ASSERT_EQ(t, msr_pmu.event_init(&ev), 0);
  msr_pmu.add(&ev, PERF_EF_START);
  for (volatile int i = 0; i < 1000; i = i + 1) {
  }
  msr_pmu.del(&ev, PERF_EF_UPDATE);
  KT_EXPECT_GT(t, atomic64_read(&ev.count), 0);

  x86_pmu_hw = scope.saved;
  msr_pmu_probe();
}

// ---- C-state pmus ---------------------------------------------------------------

struct cstate_case {
  u8 model;
  bool hypervisor;
  u32 pkg_c6_msr;         // where package c6 lives (0: not set)
  int ret;
  unsigned long core, pkg;
};

const cstate_case cstate_cases[] = {
    {0x1E, false, 0x3F9, 0, 0x6, 0xE},
    {0x45, false, 0x3F9, 0, 0xE, 0x7F},
    {0x37, false, 0x3FA, 0, 0x5, 0x4},  // package c6 at 0x3FA
    {0x57, false, 0x3FF, 0, 0x4, 0x7},  // package c6 at 0x3FF
    {0x5C, false, 0x3F9, 0, 0x7, 0x47},
    {0x7E, false, 0x3F9, 0, 0xC, 0x7F},
    {0x45, true, 0x3F9, -ENODEV, 0, 0},  // under a hypervisor
    {0x0F, false, 0x3F9, -ENODEV, 0, 0},  // not in the table
    {0x45, false, 0, -ENODEV, 0, 0},      // no residency MSR at all
};

void cstate_rows(struct ktest *t) {
  for (const auto &c : cstate_cases) {
    model_scope scope;
    if (c.pkg_c6_msr) {
      const u32 msrs[] = {0x660, 0x3FC, 0x3FD, 0x3FE, 0x60D, 0x3F8, 0x3FA, 0x630, 0x631, 0x632};
      for (u32 r : msrs) set_msr(r, 0);  // zero allowed
      set_msr(c.pkg_c6_msr, 0);
    }
    int ret = cstate_pmu_init_for(X86_VENDOR_INTEL, 6, c.model, c.hypervisor);
    KT_EXPECT_EQ(t, ret, c.ret);
    if (ret) continue;
    KT_EXPECT_EQ(t, cstate_core_events, c.core);
    KT_EXPECT_EQ(t, cstate_pkg_events, c.pkg);
    event_setup(&ev, &cstate_pkg_pmu, 2);
    KT_EXPECT_EQ(t, cstate_pkg_pmu.event_init(&ev), (c.pkg & 4) ? 0 : -EINVAL);
    if (c.pkg & 4) {
      KT_EXPECT_EQ(t, ev.x86.counter_msr, c.pkg_c6_msr);
      set_msr(c.pkg_c6_msr, 100);
      cstate_pkg_pmu.add(&ev, PERF_EF_START);
      set_msr(c.pkg_c6_msr, 350);
      cstate_pkg_pmu.del(&ev, PERF_EF_UPDATE);
      KT_EXPECT_EQ(t, atomic64_read(&ev.count), 250);
    }
    event_setup(&ev, &cstate_core_pmu, 4);
    if (c.core) KT_EXPECT_EQ(t, cstate_core_pmu.event_init(&ev), -EINVAL);
    cstate_pmu_exit();
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(probe_table), KTEST_CASE(rapl_rows), KTEST_CASE(rapl_counting),
    KTEST_CASE(msr_events),  KTEST_CASE(cstate_rows),
};

}  // namespace

KTEST_SUITE(msr_pmus, cases);
