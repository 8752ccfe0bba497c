// The Intel selection and core driver on a small register model: a row per
// model (fragment, pmu_name, table shapes), the firmware, broken-hardware
// and hypervisor lines of the hardware check, counter clipping, fixed
// counters under a hypervisor, instructions on fixed counter 0, the
// any-thread and lone-metric refusals, the stuck-interrupt reset and the
// exclusion scheme switched off on one processor.
#include "../intel/intel_core.h"
#include "../intel/pt.h"

#include "../../../kernel/perf/perf_internal.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/lbr.h"
#include "nolvo/x86/processor.h"

namespace {

// ---- the register model ------------------------------------------------------------

struct model {
  u32 max_leaf;
  u32 fms;          // CPUID 1 EAX
  bool hypervisor;  // CPUID 1 ECX bit 31
  u32 leaf_a[4];
  u32 leaf7_ebx;    // bit 11 RTM
  u32 msr[96];
  u64 val[96];
  int nmsr;
  u32 stuck_msr;    // writes to it are dropped
  u64 status;       // global status reads this while non-zero
  int status_reads;
  bool lbr_unfreeze; // acknowledging bit 58 lets the records log a branch
};

model m;

u64 *msr_slot(u32 msr, bool create) {
  for (int i = 0; i < m.nmsr; i++)
    if (m.msr[i] == msr) return &m.val[i];
  if (!create || m.nmsr == 96) return nullptr;
  m.msr[m.nmsr] = msr;
  m.val[m.nmsr] = 0;
  return &m.val[m.nmsr++];
}

void model_cpuid(u32 leaf, u32, u32 r[4]) {
  r[0] = r[1] = r[2] = r[3] = 0;
  if (leaf == 0) r[0] = m.max_leaf;
  if (leaf == 1) {
    r[0] = m.fms;
    r[2] = m.hypervisor ? 1u << 31 : 0;
  }
  if (leaf == 7) r[1] = m.leaf7_ebx;
  if (leaf == 0xa && m.max_leaf >= 0xa) memcpy(r, m.leaf_a, sizeof(m.leaf_a));
}

int model_rdmsr(u32 msr, u64 *v) {
  if (msr == 0x38e && m.status) {
    m.status_reads++;
    *v = m.status;
    return 0;
  }
  u64 *p = msr_slot(msr, false);
  *v = p ? *p : 0;
  return 0;
}

constexpr u64 HANDLER_FROM = 0xc0105000, HANDLER_TO = 0xc0105100;

int model_wrmsr(u32 msr, u64 v) {
  if (msr == m.stuck_msr) return 0;
  if (msr == 0x390 && m.lbr_unfreeze) {
    // The acknowledge clears the status bits; with the freeze bit the
    // records run again and log the handler's next branch.
    u64 *st = msr_slot(0x38e, true);
    bool frozen = *st & (1ull << 58);
    *st &= ~v;
    if (frozen && (v & (1ull << 58))) {
      u64 *tos = msr_slot(0x1c9, true);
      *tos = (*tos + 1) & 31;
      *msr_slot(0x680 + (u32)*tos, true) = HANDLER_FROM;
      *msr_slot(0x6c0 + (u32)*tos, true) = HANDLER_TO;
    }
    return 0;
  }
  u64 *p = msr_slot(msr, true);
  if (p) *p = v;
  return 0;
}

// RDPMC of the slots count (fixed counter 3) and of the metrics register.
int model_rdpmc(u32 number, u64 *v) {
  *v = 0;
  if (number == 0x40000003) return model_rdmsr(0x30c, v);
  if (number == 0x20000000) return model_rdmsr(0x329, v);
  return 0;
}
u32 lvtpc;
void model_lvtpc_write(u32 v) { lvtpc = v; }
u32 model_lvtpc_read(void) { return lvtpc; }

const x86_pmu_hw_ops model_ops = {
    "intel-test", model_cpuid, model_rdmsr, model_wrmsr, model_rdpmc, model_lvtpc_write, model_lvtpc_read,
};

// CPUID leaf 0AH: version, 4 counters of 48 bits, 7 events; 3 fixed of 48.
void set_model(u32 model_nr, u32 version, u32 gp = 4, u32 fixed = 3) {
  m = {};
  m.max_leaf = 0xa;
  m.fms = (6u << 8) | ((model_nr & 0xf) << 4) | ((model_nr >> 4) << 16);
  m.leaf_a[0] = version | (gp << 8) | (48u << 16) | (7u << 24);
  m.leaf_a[3] = fixed | (48u << 5);
}

// The live record and access table, put back after each case.
x86_pmu_record saved_desc;
const x86_pmu_hw_ops *saved_hw;
counter_constraint saved_unconstrained;

void enter(void) {
  memcpy(&saved_desc, &x86_pmu_desc, sizeof(saved_desc));
  saved_unconstrained = x86_unconstrained;
  saved_hw = x86_pmu_hw;
  x86_pmu_hw = &model_ops;
}

void leave(void) {
  x86_pmu_hw = saved_hw;
  memcpy(&x86_pmu_desc, &saved_desc, sizeof(saved_desc));
  x86_unconstrained = saved_unconstrained;
}

// The model for one scope (an early return included).
struct model_scope {
  model_scope() { enter(); }
  ~model_scope() { leave(); }
};

int count_rows(const counter_constraint *t, bool fixed_only) {
  int n = 0;
  for (; t && t->weight != -1; t++)
    if (!fixed_only || t->match_mask == X86_CONSTRAINT_FIXED_MASK) n++;
  return n;
}

int count_rules(const extra_msr_rule *r) {
  int n = 0;
  for (; r && r->msr; r++) n++;
  return n;
}

ktest_capture_buffer<2048> cap;

// ---- a row per model -----------------------------------------------------------------

struct row_case {
  u32 model, version;
  const char *fragment, *name;
  int rows, fixed_rows, pebs_rows, rules;
};

const row_case rows[] = {
    {0x0e, 1, "Core events, ", "core", 6, 0, 0, 0},
    {0x17, 2, "Core2 events, ", "core2", 13, 3, 6, 0},
    {0x1e, 2, "Nehalem events, ", "nehalem", 11, 3, 12, 2},
    {0x1c, 2, "Atom events, ", "bonnell", 3, 3, 5, 0},
    {0x37, 2, "Silvermont events, ", "silvermont", 3, 3, 2, 2},
    {0x5c, 2, "Goldmont events, ", "goldmont", 3, 3, 1, 2},
    {0x7a, 2, "Goldmont plus events, ", "goldmont_plus", 3, 3, 0, 2},
    {0x86, 2, "Tremont events, ", "Tremont", 3, 3, 0, 2},
    {0x2c, 2, "Westmere events, ", "westmere", 7, 3, 12, 3},
    {0x2a, 2, "SandyBridge events, ", "sandybridge", 16, 3, 9, 3},
    {0x3a, 2, "IvyBridge events, ", "ivybridge", 17, 3, 10, 3},
    {0x3c, 2, "Haswell events, ", "haswell", 13, 3, 16, 3},
    {0x3d, 2, "Broadwell events, ", "broadwell", 9, 3, 16, 3},
    {0x57, 2, "Knights Landing/Mill events, ", "knights-landing", 3, 3, 2, 2},
    {0x55, 2, "Skylake events, ", "skylake", 9, 3, 16, 4},
    {0x6a, 2, "Icelake events, ", "icelake", 23, 9, 12, 4},
    {0x01, 1, "generic architected perfmon v1, ", "generic_arch_v1", 0, 0, 0, 0},
    {0x01, 2, "generic architected perfmon, ", "generic_arch_v2+", 3, 3, 0, 0},
};

void model_rows(struct ktest *t) {
  for (const row_case &c : rows) {
    model_scope scope;
    set_model(c.model, c.version);
    cap.start();
    int ret = intel_pmu_init();
    cap.stop();
    KT_EXPECT_EQ(t, ret, 0);
    if (!cap.has(c.fragment)) KT_FAIL(t, "model %x: no fragment \"%s\" in \"%s\"", c.model, c.fragment, cap.buf);
    KT_EXPECT_STREQ(t, intel_pmu_name(), c.name);
    KT_EXPECT_STREQ(t, x86_pmu_desc.name, c.version == 1 ? "core" : "Intel");
    KT_EXPECT_EQ(t, count_rows(x86_pmu_desc.constraints, false), c.rows);
    KT_EXPECT_EQ(t, count_rows(x86_pmu_desc.constraints, true), c.fixed_rows);
    KT_EXPECT_EQ(t, count_rows(x86_pmu_desc.pebs_table, false), c.pebs_rows);
    KT_EXPECT_EQ(t, count_rules(x86_pmu_desc.companion_rules), c.rules);
    KT_EXPECT_EQ(t, x86_pmu_desc.fixed_counters, c.version == 1 ? 0 : 3);
    KT_EXPECT_EQ(t, x86_pmu_desc.global_ctrl, c.version == 1 ? 0xfull : 0x70000000full);
  }
}

// The top-down aliases of the events directory per model: the one-thread
// texts, the Skylake ones, and the Goldmont-class texts that stand in for
// the total-slots and recovery aliases.
const char *shown_alias(const char *name) {
  for (const struct sysfs_attribute_group **g = intel_attr_groups(); *g; g++) {
    if (!(*g)->name || strcmp((*g)->name, "events")) continue;
    for (int i = 0; (*g)->attrs[i]; i++) {
      struct sysfs_attribute *a = (*g)->attrs[i];
      if (strcmp(a->name, name) || !(*g)->attr_visible(nullptr, a, i)) continue;
      return container_of(a, struct perf_pmu_events_attr, attr.attr)->event_str;
    }
  }
  return nullptr;
}

void topdown_aliases(struct ktest *t) {
  struct {
    u32 model;
    const char *total, *scale, *recovery, *recovery_scale, *issued;
  } cases[] = {
      {0x2a, "event=0x3c,umask=0x0", "4", "event=0xd,umask=0x3,cmask=1", "4", "event=0xe,umask=0x1"},
      {0x55, "event=0x3c,umask=0x1", "4", "event=0xd,umask=0x1,cmask=1", "4", "event=0xe,umask=0x1"},
      {0x5c, "event=0x3c", "3", "event=0xca,umask=0x02", nullptr, "event=0xe,umask=0x1"},
      {0x7a, "event=0x3c", "3", "event=0xca,umask=0x02", nullptr, "event=0xe,umask=0x1"},
      {0x37, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (auto &c : cases) {
    model_scope scope;
    set_model(c.model, 4);
    KT_ASSERT_EQ(t, intel_pmu_init(), 0);
    const char *want[] = {c.total, c.scale, c.recovery, c.recovery_scale, c.issued};
    const char *names[] = {"topdown-total-slots", "topdown-total-slots.scale", "topdown-recovery-bubbles",
                           "topdown-recovery-bubbles.scale", "topdown-slots-issued"};
    for (int i = 0; i < 5; i++) {
      const char *got = shown_alias(names[i]);
      if (!want[i] ? got != nullptr : (!got || strcmp(got, want[i])))
        KT_FAIL(t, "model %x: %s is \"%s\", not \"%s\"", c.model, names[i], got ? got : "(none)",
                want[i] ? want[i] : "(none)");
    }
  }
}

// The branch-record geometry each model row sets: Goldmont and every later
// small core have the 32-entry records with their INFO MSRs.
void lbr_geometry(struct ktest *t) {
  static const struct {
    u32 model, depth, from, info;
  } cases[] = {
      {0x17, 4, 0x40, 0},     {0x37, 8, 0x40, 0},     {0x1e, 16, 0x680, 0},   {0x5c, 32, 0x680, 0xdc0},
      {0x7a, 32, 0x680, 0xdc0}, {0x86, 32, 0x680, 0xdc0}, {0x57, 8, 0x680, 0}, {0x55, 32, 0x680, 0xdc0},
  };
  for (auto &c : cases) {
    model_scope scope;
    set_model(c.model, 4);
    cap.start();
    KT_ASSERT_EQ(t, intel_pmu_init(), 0);
    cap.stop();
    if (x86_pmu_desc.lbr_nr != c.depth || x86_pmu_desc.lbr_from != c.from || x86_pmu_desc.lbr_info != c.info)
      KT_FAIL(t, "model %x: %u-deep, FROM %x, INFO %x", c.model, x86_pmu_desc.lbr_nr, x86_pmu_desc.lbr_from,
              x86_pmu_desc.lbr_info);
    char line[24];
    snprintf(line, sizeof(line), "%u-deep LBR, ", c.depth);
    KT_EXPECT_TRUE(t, cap.has(line));
  }
}

// The telling rows of the Skylake class, as the boot adjustment leaves them.
void skylake_rows(struct ktest *t) {
  model_scope scope;
  set_model(0x55, 4);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  const counter_constraint *c = x86_pmu_desc.constraints;
  KT_EXPECT_EQ(t, c[0].code, 0x00c0u);
  KT_EXPECT_EQ(t, c[0].counters, (1ull << 32) | 0xf);
  KT_EXPECT_EQ(t, c[0].weight, 5);
  KT_EXPECT_EQ(t, c[1].code, 0x003cu);
  KT_EXPECT_EQ(t, c[2].counters, 1ull << 34);  // fixed counter 2 alone keeps its one counter
  KT_EXPECT_EQ(t, c[3].code, 0x01c0u);
  KT_EXPECT_EQ(t, c[3].match_mask, 0xffffu);
  KT_EXPECT_EQ(t, c[3].counters, 0x2u);
  static const u64 codes[] = {0xd0, 0xd1, 0xd2, 0xcd, 0xc6};
  for (int i = 0; i < 5; i++) {
    KT_EXPECT_EQ(t, c[4 + i].code, codes[i]);
    KT_EXPECT_EQ(t, c[4 + i].match_mask, 0xffu);
    KT_EXPECT_EQ(t, c[4 + i].weight, 4);
  }
  const extra_msr_rule *r = x86_pmu_desc.companion_rules;
  KT_EXPECT_EQ(t, r[0].event, 0x01b7u);
  KT_EXPECT_EQ(t, r[0].msr, 0x1a6u);
  KT_EXPECT_EQ(t, r[0].valid_mask, 0x3fffff8fffull);
  KT_EXPECT_EQ(t, r[3].msr, 0x3f7u);
  KT_EXPECT_EQ(t, r[3].valid_mask, 0x7fff17ull);
  KT_EXPECT_EQ(t, r[3].slot, 4);
}

// ---- counts found in CPUID --------------------------------------------------------------

void counter_counts(struct ktest *t) {
  struct {
    u32 gp, fixed;
    bool hypervisor;
    int want_gp, want_fixed;
    const char *line;
  } cases[] = {
      {40, 3, false, 32, 3, "hw perf events 40 > max(32), clipping!"},
      {4, 6, true, 4, 4, "hw perf events fixed 6 > max(4), clipping!"},
      {4, 0, true, 4, 0, nullptr},   // a hypervisor's 0 fixed counters stay 0
      {4, 0, false, 4, 3, nullptr},  // real hardware has at least 3
  };
  for (auto &c : cases) {
    model_scope scope;
    set_model(0x55, 2, c.gp, c.fixed);
    m.hypervisor = c.hypervisor;
    cap.start();
    KT_EXPECT_EQ(t, intel_pmu_init(), 0);
    cap.stop();
    KT_EXPECT_EQ(t, x86_pmu_desc.generic_counters, c.want_gp);
    KT_EXPECT_EQ(t, x86_pmu_desc.fixed_counters, c.want_fixed);
    KT_EXPECT_EQ(t, x86_pmu_desc.global_ctrl,
                 ((1ull << c.want_gp) - 1) | (((1ull << c.want_fixed) - 1) << 32));
    if (c.line) KT_EXPECT_TRUE(t, cap.has(c.line));
  }
}

// ---- the hardware check --------------------------------------------------------------------

void boot_lines(struct ktest *t) {
  if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL) {
    ktest_note("not an Intel processor: the Intel selection is not reached");
    return;
  }
  struct {
    u32 select0;     // the firmware left counter 0 enabled
    u32 stuck;       // writes to this MSR (the last idle counter's) are dropped
    bool hypervisor;
    bool no_leaf_a;
    int ret;
    const char *lines[2];
  } cases[] = {
      {0x400000, 0, false, false, 0,
       {"Broken BIOS detected, complain to your hardware vendor.",
        "[Firmware Bug]: the BIOS has corrupted hw-PMU resources (MSR 186 is 400000)"}},
      {0, 0xc4, false, false, -ENODEV,
       {"Broken PMU hardware detected, using software events only.", "Failed to access perfctr msr (MSR c4 is 0)"}},
      {0, 0xc4, true, false, -ENODEV, {"PMU not available due to virtualization, using software events only.", nullptr}},
      {0, 0, false, true, -ENODEV, {"no PMU driver, software events only.", nullptr}},
      {0, 0, false, false, 0, {"Performance Events: ", "Skylake events, "}},
  };
  for (auto &c : cases) {
    model_scope scope;
    set_model(0x55, 4);
    m.hypervisor = c.hypervisor;
    m.stuck_msr = c.stuck;
    if (c.no_leaf_a) m.max_leaf = 4;
    if (c.select0) model_wrmsr(0x186, c.select0);
    cap.start();
    int ret = x86_pmu_select_and_check();
    cap.stop();
    KT_EXPECT_EQ(t, ret, c.ret);
    for (const char *l : c.lines)
      if (l && !cap.has(l)) KT_FAIL(t, "no \"%s\" in \"%s\"", l, cap.buf);
    KT_EXPECT_EQ(t, cap.has("Intel PMU driver."), c.ret == 0);
  }
}

// ---- events on the model -------------------------------------------------------------

struct perf_event ev, leader_ev;

void event_setup(struct perf_event *e, u32 type, u64 config) {
  memset(e, 0, sizeof(*e));
  e->attr.type = type;
  e->attr.config = config;
  e->group_leader = e;
  e->x86.counter = -1;
  e->x86.extra_reg.slot = -1;
  e->x86.branch_reg.slot = -1;
}

x86_pmu_cpu_state scratch;

void instructions_on_fixed0(struct ktest *t) {
  model_scope scope;
  set_model(0x55, 4);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  event_setup(&ev, PERF_TYPE_HARDWARE, 1);  // instructions
  KT_ASSERT_EQ(t, x86_pmu_desc.configure(&ev), 0);
  memset(&scratch, 0, sizeof(scratch));
  scratch.is_scratch = 1;
  const counter_constraint *c = x86_pmu_desc.constraint_of(&scratch, 0, &ev);
  KT_EXPECT_TRUE(t, c->counters & (1ull << 32));
  const counter_constraint *list[1] = {c};
  int assign[1] = {-1};
  KT_EXPECT_EQ(t, perf_assign_events(list, 1, c->weight, c->weight, x86_pmu_desc.generic_counters, assign), 0);
  KT_EXPECT_EQ(t, assign[0], 32);
}

void intel_refusals(struct ktest *t) {
  model_scope scope;
  set_model(0x6a, 5);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  x86_pmu_desc.perf_capabilities |= 1ull << 15;  // top-down metrics

  // A lone metric event (retiring), and one under a slots leader.
  event_setup(&ev, PERF_TYPE_RAW, 0x8000);
  KT_EXPECT_EQ(t, x86_pmu_desc.configure(&ev), -EINVAL);
  event_setup(&leader_ev, PERF_TYPE_RAW, 0x0400);
  event_setup(&ev, PERF_TYPE_RAW, 0x8100);
  ev.group_leader = &leader_ev;
  KT_EXPECT_EQ(t, x86_pmu_desc.configure(&ev), 0);
  KT_EXPECT_TRUE(t, ev.event_traits & PERF_EV_SIBLING_ONLY);
  KT_EXPECT_TRUE(t, leader_ev.x86.x86_flags & PERF_X86_EVENT_TOPDOWN);

  // The any-thread bit from a user without CAP_PERFMON at paranoia 2.
  int saved_paranoid = sysctl_perf_event_paranoid;
  sysctl_perf_event_paranoid = 2;
  struct cred *nc = prepare_creds();
  nc->caps_effective &= ~(cap_bit(CAP_PERFMON) | cap_bit(CAP_SYS_ADMIN));
  const struct cred *old = override_creds(nc);
  event_setup(&ev, PERF_TYPE_RAW, 0x53003c | (1ull << 21));
  KT_EXPECT_EQ(t, x86_pmu_desc.configure(&ev), -EACCES);
  revert_creds(old);
  cred_put(nc);
  event_setup(&ev, PERF_TYPE_RAW, 0x3c | (1ull << 21));
  KT_EXPECT_EQ(t, x86_pmu_desc.configure(&ev), 0);
  KT_EXPECT_TRUE(t, ev.x86.hw_config & (1ull << 21));
  sysctl_perf_event_paranoid = saved_paranoid;
}

// Haswell with RTM: a checkpointed event counts on counter 2 only, and is
// refused with a sampling period or with the any-thread bit.
void haswell_checkpointed(struct ktest *t) {
  model_scope scope;
  set_model(0x3c, 3);
  m.leaf7_ebx = 1u << 11;
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  x86_unconstrained = counter_constraint_make(0, 0, 0xf);
  constexpr u64 CP = 1ull << 33;
  struct {
    u64 config, period;
    int ret;
  } cases[] = {
      {0x3c | CP, 0, 0},
      {0x3c | CP, 100000, -EOPNOTSUPP},
      {0x3c | CP | (1ull << 21), 0, -EOPNOTSUPP},
  };
  for (auto &c : cases) {
    event_setup(&ev, PERF_TYPE_RAW, c.config);
    ev.attr.sample_interval = c.period;
    ev.period = c.period;
    KT_EXPECT_EQ(t, x86_pmu_desc.configure(&ev), c.ret);
  }
  event_setup(&ev, PERF_TYPE_RAW, 0x3c | CP);
  KT_ASSERT_EQ(t, x86_pmu_desc.configure(&ev), 0);
  memset(&scratch, 0, sizeof(scratch));
  scratch.is_scratch = 1;
  const counter_constraint *con = x86_pmu_desc.constraint_of(&scratch, 0, &ev);
  KT_EXPECT_EQ(t, con->counters, 0x4u);
}

// Two off-core response events with different values: the second moves to
// the other response register (event 0x01BB, MSR 0x1A7) and the first's
// slot is free again once it is released.
void offcore_second_register(struct ktest *t) {
  model_scope scope;
  set_model(0x55, 4);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  x86_unconstrained = counter_constraint_make(0, 0, 0xf);  // as the boot builds it
  KT_ASSERT_EQ(t, x86_pmu_desc.on_cpu_prepare(0), 0);
  x86_pmu_desc.on_cpu_starting(0);
  static struct perf_event a, b, c;
  event_setup(&a, PERF_TYPE_RAW, 0x01b7);
  a.attr.config1 = 0x10001;
  event_setup(&b, PERF_TYPE_RAW, 0x01b7);
  b.attr.config1 = 0x20002;
  event_setup(&c, PERF_TYPE_RAW, 0x01b7);
  c.attr.config1 = 0x30003;
  KT_EXPECT_EQ(t, x86_pmu_desc.configure(&a), 0);
  KT_EXPECT_EQ(t, x86_pmu_desc.configure(&b), 0);
  KT_EXPECT_EQ(t, x86_pmu_desc.configure(&c), 0);
  struct x86_pmu_cpu_state *s = x86_pmu_this_cpu();
  const counter_constraint *ca = x86_pmu_desc.constraint_of(s, 0, &a);
  const counter_constraint *cb = x86_pmu_desc.constraint_of(s, 1, &b);
  const counter_constraint *cc = x86_pmu_desc.constraint_of(s, 2, &c);
  KT_EXPECT_NE(t, ca->weight, 0);
  KT_EXPECT_EQ(t, a.x86.extra_reg.msr, 0x1a6u);
  KT_EXPECT_NE(t, cb->weight, 0);
  KT_EXPECT_EQ(t, b.x86.extra_reg.msr, 0x1a7u);
  KT_EXPECT_EQ(t, b.x86.hw_config & 0xffff, 0x01bbu);
  KT_EXPECT_EQ(t, cc->weight, 0);  // both registers hold other values
  x86_pmu_desc.release_constraint(s, &a);
  cc = x86_pmu_desc.constraint_of(s, 2, &c);
  KT_EXPECT_NE(t, cc->weight, 0);
  KT_EXPECT_EQ(t, c.x86.extra_reg.msr, 0x1a6u);
  x86_pmu_desc.release_constraint(s, &b);
  x86_pmu_desc.release_constraint(s, &c);
  x86_pmu_desc.on_cpu_dying(0);
  x86_pmu_desc.on_cpu_dead(0);
  KT_EXPECT_TRUE(t, s->shared_regs == nullptr);
}

// Top-down: a metric is slots x its byte / 255; each update adds what grew
// since the last one and starts both registers from 0 again.
void topdown_metrics(struct ktest *t) {
  model_scope scope;
  set_model(0x6a, 5);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  x86_pmu_desc.perf_capabilities |= 1ull << 15;
  struct x86_pmu_cpu_state *s = x86_pmu_this_cpu();
  u64 saved_mask = s->counting_mask;
  struct perf_event *saved_on[2] = {s->event_on_counter[35], s->event_on_counter[49]};
  event_setup(&leader_ev, PERF_TYPE_RAW, 0x0400);
  event_setup(&ev, PERF_TYPE_RAW, 0x8100);  // bad speculation: byte 1
  leader_ev.x86.counter = 35;
  ev.x86.counter = 49;
  s->event_on_counter[35] = &leader_ev;
  s->event_on_counter[49] = &ev;
  s->counting_mask |= (1ull << 35) | (1ull << 49);
  struct {
    u64 slots, metrics, want_slots, want_metric;
  } steps[] = {
      {1000, 0x8000, 1000, 501},   // 1000 x 128 / 255
      {510, 0xff00, 1510, 1011},   // from zero again: 510 x 255 / 255 more
      {0, 0, 1510, 1011},          // nothing grew
  };
  for (auto &st : steps) {
    model_wrmsr(0x30c, st.slots);
    model_wrmsr(0x329, st.metrics);
    x86_pmu_desc.topdown_update(nullptr);
    KT_EXPECT_EQ(t, (u64)atomic64_read(&leader_ev.count), st.want_slots);
    KT_EXPECT_EQ(t, (u64)atomic64_read(&ev.count), st.want_metric);
    u64 v;
    model_rdmsr(0x30c, &v);
    KT_EXPECT_EQ(t, v, 0u);
  }

  // Each event keeps the pair of its own last update: the group stops, a
  // second slots event starts afresh and stops, and the group's slots
  // event, restarted, writes its own pair back, so that its metric counts
  // on from where the group left it.
  static struct perf_event other;
  event_setup(&other, PERF_TYPE_RAW, 0x0400);
  other.x86.counter = 35;
  model_wrmsr(0x30c, 300);
  model_wrmsr(0x329, 0x4000);
  s->counting_mask &= ~(1ull << 35);  // the leader stops first, its metric still counts
  x86_pmu_desc.topdown_update(&leader_ev);
  s->counting_mask &= ~(1ull << 49);
  x86_pmu_desc.topdown_update(&ev);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&leader_ev.count), 1810u);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&ev.count), 1086u);  // + 300 x 64 / 255
  other.period_remaining = (s64)x86_pmu_desc.period_max;
  x86_pmu_desc.topdown_set_period(&other);  // a first start: both registers from 0
  s->event_on_counter[35] = &other;
  model_wrmsr(0x30c, 700);
  model_wrmsr(0x329, 0x2000);
  x86_pmu_desc.topdown_update(&other);  // stopped: its pair stays, the registers run on
  KT_EXPECT_EQ(t, (u64)atomic64_read(&other.count), 700u);
  leader_ev.period_remaining = 1000;
  x86_pmu_desc.topdown_set_period(&leader_ev);
  u64 v;
  model_rdmsr(0x30c, &v);
  KT_EXPECT_EQ(t, v, 300u);
  model_rdmsr(0x329, &v);
  KT_EXPECT_EQ(t, v, 0x4000u);
  s->event_on_counter[35] = &leader_ev;
  s->counting_mask |= (1ull << 35) | (1ull << 49);
  model_wrmsr(0x30c, 500);  // 200 more slots, bad speculation still 64/255
  x86_pmu_desc.topdown_update(nullptr);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&leader_ev.count), 2010u);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&ev.count), 1136u);  // 500 x 64 / 255 - 75
  s->counting_mask = saved_mask;
  s->event_on_counter[35] = saved_on[0];
  s->event_on_counter[49] = saved_on[1];
}

// A global status that never clears: after 100 rounds one warning and a
// reset per interrupt.
void stuck_status(struct ktest *t) {
  model_scope scope;
  set_model(0x55, 4);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  m.status = 1ull << 63;  // an ignored bit: nothing to handle, never acknowledged away
  cap.start();
  x86_pmu_desc.on_interrupt(nullptr);  // the first also dumps the registers
  int reads = m.status_reads;
  x86_pmu_desc.on_interrupt(nullptr);
  cap.stop();
  KT_EXPECT_EQ(t, m.status_reads - reads, 101);
  KT_EXPECT_EQ(t, cap.count("perfevents: irq loop stuck!"), 1u);
  KT_EXPECT_EQ(t, cap.count("core: clearing PMU state on CPU#0"), 2u);
  m.status = 0;
  u64 v;
  model_rdmsr(0x38d, &v);
  KT_EXPECT_EQ(t, v, 0u);  // fixed-counter control cleared
}

// The overflow interrupt reads the branch records before it acknowledges
// the status, whose freeze bit would let them log the handler's own
// branches: the sample gets the records of the overflow.
void records_before_acknowledge(struct ktest *t) {
  model_scope scope;
  set_model(0x55, 4);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  x86_pmu_desc.perf_capabilities = 4;
  intel_pmu_lbr_init(lbr_family::skylake);
  struct intel_lbr_cpu *c = intel_lbr_this_cpu();
  struct intel_lbr_cpu saved = *c;
  memset(c, 0, sizeof(*c));
  c->users = 1;
  m.lbr_unfreeze = true;
  for (u32 i = 0; i < 32; i++) {
    model_wrmsr(0x680 + i, 0x1000 + i);
    model_wrmsr(0x6c0 + i, 0x2000 + i);
  }
  model_wrmsr(0x1c9, 7);
  model_wrmsr(0x38e, (1ull << 58) | 1);
  x86_pmu_desc.on_interrupt(nullptr);
  u64 st;
  model_rdmsr(0x38e, &st);
  KT_EXPECT_EQ(t, st, 0u);
  KT_EXPECT_EQ(t, c->stack.nr, 32u);
  KT_EXPECT_EQ(t, c->stack.entries[0].from, 0x1007u);
  KT_EXPECT_EQ(t, c->stack.entries[0].to, 0x2007u);
  *c = saved;
}

// The trace buffer's status bit goes to the hypervisor's call-back while a
// guest runs, to the host's trace otherwise.
int guest_running, guest_trace_calls;
int test_in_guest(void) { return guest_running; }
void test_guest_trace(void) { guest_trace_calls++; }

void trace_interrupt_in_guest(struct ktest *t) {
  model_scope scope;
  set_model(0x55, 4);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  static struct perf_guest_info_callbacks cbs = {test_in_guest, nullptr, nullptr, test_guest_trace};
  KT_ASSERT_EQ(t, perf_register_guest_info_callbacks(&cbs), 0);
  m.lbr_unfreeze = true;  // the acknowledge clears the status
  for (int in_guest = 1; in_guest >= 0; in_guest--) {
    guest_running = in_guest;
    guest_trace_calls = 0;
    model_wrmsr(0x38e, 1ull << 55);
    KT_EXPECT_EQ(t, x86_pmu_desc.on_interrupt(nullptr), 1);
    KT_EXPECT_EQ(t, guest_trace_calls, in_guest);
  }
  perf_unregister_guest_info_callbacks(&cbs);
}

// Precision 2 on PEBS formats 0 and 1 fixes the IP up from the last branch
// record: such an event uses the branch records (and holds their
// facility) though it asks for no branch stack.
void ip_fixup_uses_records(struct ktest *t) {
  model_scope scope;
  set_model(0x1e, 3);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  x86_pmu_desc.pebs_unusable = 0;
  KT_ASSERT_EQ(t, x86_pmu_desc.lbr_nr, 16u);
  struct {
    int precision;
    u64 kinds;
    int slot;
  } const cases[] = {
      {2, 0, EXTRA_REG_LBR},
      {1, 0, EXTRA_REG_NONE},
  };
  for (auto &c : cases) {
    event_setup(&ev, PERF_TYPE_RAW, 0x01c4);
    ev.attr.flags = (u64)c.precision << 15;
    ev.attr.sample_interval = ev.period = 10000;
    ev.attr.sample_kinds = perf_sample_with_ip | c.kinds;
    KT_ASSERT_EQ(t, x86_reserve_hardware(), 0);
    atomic_inc(&x86_active_events);
    x86_pmu_desc.pebs_in_use = 1;  // the reservation's, without buffers
    KT_ASSERT_EQ(t, x86_pmu_desc.configure(&ev), 0);
    KT_EXPECT_EQ(t, ev.x86.branch_reg.slot, c.slot);
    KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_BTS), c.slot == EXTRA_REG_LBR ? -EBUSY : 0);
    if (c.slot != EXTRA_REG_LBR) x86_del_exclusive(X86_EXCL_BTS);
    if (ev.on_destroy) {
      ev.on_destroy(&ev);
    } else {
      x86_release_hardware();
      atomic_dec(&x86_active_events);
    }
    KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_BTS), 0);
    x86_del_exclusive(X86_EXCL_BTS);
  }
}

// Validation asks for constraints on a scratch state: it neither takes
// nor gives back the processor's shared registers, so an event that holds
// the branch filter keeps it while a group with it is validated, and an
// event with another filter still finds it taken.
void scratch_leaves_shared_registers(struct ktest *t) {
  model_scope scope;
  set_model(0x55, 4);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  x86_unconstrained = counter_constraint_make(0, 0, 0xf);
  KT_ASSERT_EQ(t, x86_pmu_desc.on_cpu_prepare(0), 0);
  x86_pmu_desc.on_cpu_starting(0);
  static struct perf_event a, b;
  static const u64 filters[2] = {0x1bd, 0x3c5};
  struct perf_event *const both[2] = {&a, &b};
  for (int i = 0; i < 2; i++) {
    event_setup(both[i], PERF_TYPE_RAW, 0x3c);
    both[i]->x86.hw_config = 0x3c;
    both[i]->x86.branch_reg.slot = EXTRA_REG_LBR;
    both[i]->x86.branch_reg.value = filters[i];
  }
  struct x86_pmu_cpu_state *s = x86_pmu_this_cpu();
  KT_EXPECT_NE(t, x86_pmu_desc.constraint_of(s, 0, &a)->weight, 0);
  KT_EXPECT_TRUE(t, a.x86.branch_reg.allocated);
  for (struct perf_event *e : both) {
    memset(&scratch, 0, sizeof(scratch));
    scratch.is_scratch = 1;
    KT_EXPECT_NE(t, x86_pmu_desc.constraint_of(&scratch, 0, e)->weight, 0);
    x86_pmu_desc.release_constraint(&scratch, e);
  }
  KT_EXPECT_TRUE(t, a.x86.branch_reg.allocated);
  KT_EXPECT_FALSE(t, b.x86.branch_reg.allocated);
  KT_EXPECT_EQ(t, x86_pmu_desc.constraint_of(s, 1, &b)->weight, 0);  // the filter is a's
  x86_pmu_desc.release_constraint(s, &b);
  x86_pmu_desc.release_constraint(s, &a);
  KT_EXPECT_NE(t, x86_pmu_desc.constraint_of(s, 1, &b)->weight, 0);
  x86_pmu_desc.release_constraint(s, &b);
  x86_pmu_desc.on_cpu_dying(0);
  x86_pmu_desc.on_cpu_dead(0);
}

// SandyBridge's exclusion scheme comes with the boot fix-ups and goes again
// on one processor.
void ht_exclusion_off(struct ktest *t) {
  model_scope scope;
  set_model(0x2a, 3);
  cap.start();
  int ret = intel_pmu_init();
  for (struct x86_pmu_fixup *q = x86_pmu_desc.boot_fixups; q; q = q->next) q->routine();
  bool on = x86_pmu_desc.pmu_flags & PMU_FL_EXCL_ENABLED;
  intel_pmu_late_fixups();
  cap.stop();
  KT_EXPECT_EQ(t, ret, 0);
  KT_EXPECT_TRUE(t, on);
  KT_EXPECT_FALSE(t, x86_pmu_desc.pmu_flags & PMU_FL_EXCL_ENABLED);
  KT_EXPECT_TRUE(t, x86_pmu_desc.sched_begin == nullptr);
  KT_EXPECT_TRUE(t, cap.has("core: PMU erratum BJ122, BV98, HSD29 workaround disabled, HT off"));
}

// CPUID leaf 0AH EBX marks architectural events missing: bits 0-6 stand
// for cycles, instructions, bus cycles, cache references and misses,
// branch instructions and misses; the fix-up turns off the generic id of
// each and names it.
void cpuid_marked_events(struct ktest *t) {
  static const struct {
    int id;
    const char *name;
  } bits[7] = {{0, "cpu cycles"},   {1, "instructions"},        {6, "bus cycles"},    {2, "cache references"},
               {3, "cache misses"}, {4, "branch instructions"}, {5, "branch misses"}};
  for (int bit = 0; bit < 7; bit++) {
    model_scope scope;
    set_model(0x55, 4);
    m.leaf_a[1] = 1u << bit;
    cap.start();
    KT_ASSERT_EQ(t, intel_pmu_init(), 0);
    for (struct x86_pmu_fixup *q = x86_pmu_desc.boot_fixups; q; q = q->next) q->routine();
    cap.stop();
    for (int id = 0; id < 7; id++) {
      u64 config = x86_pmu_desc.generic_event_config(id);
      if (id == bits[bit].id) KT_EXPECT_EQ(t, config, 0u);
      else if (!config) KT_FAIL(t, "bit %d (%s) also turned generic id %d off", bit, bits[bit].name, id);
    }
    char line[80];
    snprintf(line, sizeof(line), "core: CPUID marked event: '%s' unavailable", bits[bit].name);
    KT_EXPECT_TRUE(t, cap.has(line));
  }
}

// PEBS output into processor trace: a precise event may send its records
// into a trace event's AUX area, and into no other event's, only where the
// capability MSR offers it (bit 16).
void aux_output_into_trace(struct ktest *t) {
  model_scope scope;
  set_model(0x6a, 5);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  int saved_caps = x86_cpu_pmu.capabilities;
  x86_cpu_pmu.capabilities |= 0x100;  // events may send output to an AUX event
  static struct perf_event trace, other;
  memset(&trace, 0, sizeof(trace));
  trace.pmu = &pt_pmu;
  memset(&other, 0, sizeof(other));
  other.pmu = &x86_cpu_pmu;
  const struct {
    u64 caps;
    struct perf_event *aux;
    bool ok;
  } cases[] = {
      {1ull << 16, &trace, true},
      {1ull << 16, &other, false},
      {0, &trace, false},
  };
  for (auto &c : cases) {
    x86_pmu_desc.perf_capabilities = c.caps;
    KT_EXPECT_EQ(t, x86_cpu_pmu.aux_output_check(c.aux) != 0, c.ok);
  }
  x86_cpu_pmu.capabilities = saved_caps;
}

// The guest MSR list a hypervisor asks for: global control without the
// counters of host-excluded events on the host side, without those of
// guest-excluded and PEBS events on the guest side; no list without the
// driver's hook.
void guest_msr_list(struct ktest *t) {
  model_scope scope;
  set_model(0x55, 4);
  KT_ASSERT_EQ(t, intel_pmu_init(), 0);
  struct x86_pmu_cpu_state *s = x86_pmu_this_cpu();
  u64 saved[3] = {s->guest_mask, s->host_mask, s->pebs_enabled};
  s->guest_mask = 0x1;   // counter 0: an event that excludes the host
  s->host_mask = 0x2;    // counter 1: one that excludes the guest
  s->pebs_enabled = 0x4; // counter 2: PEBS
  x86_pmu_desc.pebs_lacks_isolation = 0;
  int nr = -1;
  struct x86_pmu_guest_msr *list = perf_guest_get_msrs(&nr);
  KT_ASSERT_EQ(t, nr, 1);
  KT_ASSERT_TRUE(t, list != nullptr);
  KT_EXPECT_EQ(t, list[0].msr, 0x38fu);
  KT_EXPECT_EQ(t, list[0].host, 0x70000000eull);
  KT_EXPECT_EQ(t, list[0].guest, 0x700000009ull);
  x86_pmu_desc.guest_msrs = nullptr;
  nr = -1;
  KT_EXPECT_TRUE(t, perf_guest_get_msrs(&nr) == nullptr);
  KT_EXPECT_EQ(t, nr, 0);
  s->guest_mask = saved[0];
  s->host_mask = saved[1];
  s->pebs_enabled = saved[2];
}

const struct ktest_case cases[] = {
    KTEST_CASE(model_rows),      KTEST_CASE(skylake_rows),   KTEST_CASE(counter_counts),
    KTEST_CASE(boot_lines),      KTEST_CASE(instructions_on_fixed0), KTEST_CASE(intel_refusals),
    KTEST_CASE(haswell_checkpointed), KTEST_CASE(offcore_second_register), KTEST_CASE(topdown_metrics), KTEST_CASE(stuck_status), KTEST_CASE(records_before_acknowledge), KTEST_CASE(ip_fixup_uses_records), KTEST_CASE(scratch_leaves_shared_registers), KTEST_CASE(ht_exclusion_off),
    KTEST_CASE(cpuid_marked_events), KTEST_CASE(aux_output_into_trace), KTEST_CASE(guest_msr_list),
    KTEST_CASE(topdown_aliases), KTEST_CASE(lbr_geometry), KTEST_CASE(trace_interrupt_in_guest),
};

}  // namespace

KTEST_SUITE(intel_pmu, cases);
