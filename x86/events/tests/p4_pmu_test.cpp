// The Netburst driver on the register model's CCCR and ESCR registers: the
// boot lines and the description, configure (masked raw bits, the binding,
// event-mask and metric refusals, generic and cache events), the scheduling
// pass (the cycles event's alternative encoding, kept and re-added
// counters, the second thread's configuration), counting on the model
// with overflows as real NMIs, with and without the overflow flag, and
// (booted with "pmu_model=netburst") the registered driver's format files,
// counting and sampling.
#include "../intel/intel_core.h"

#include "../pmu_internal.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/gfp.h"
#include "nolvo/jiffies.h"
#include "nolvo/perf_event.h"
#include "nolvo/sched.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/nmi.h"
#include "nolvo/x86/processor.h"
#include "pmu_model.h"
#include "pmu_model_p4.h"
#include "../../../drivers/base/tests/device_fixture.h"

namespace {

// ---- the fixture ----

struct saved_state {
  struct x86_pmu_record desc;
  const struct x86_pmu_hw_ops *hw;
  struct x86_pmu_cpu_state cpuc;
  struct counter_constraint unconstrained;
} saved;

void enter(void) {
  saved.desc = x86_pmu_desc;
  saved.hw = x86_pmu_hw;
  saved.cpuc = *x86_pmu_this_cpu();
  saved.unconstrained = x86_unconstrained;
  memset(x86_pmu_this_cpu(), 0, sizeof(struct x86_pmu_cpu_state));
  pmu_model_p4_paused = true;
  x86_pmu_hw = &pmu_model_p4_ops;
}

void leave(void) {
  x86_pmu_desc = saved.desc;
  x86_pmu_hw = saved.hw;
  *x86_pmu_this_cpu() = saved.cpuc;
  x86_unconstrained = saved.unconstrained;
  pmu_model_p4_paused = false;
}

// A Netburst of `model` with its driver in place.
struct p4_scope {
  int ret;
  explicit p4_scope(u32 model, bool avail = true) {
    enter();
    pmu_model_p4_reset(model, avail);
    ret = p4_pmu_init();
    if (!ret) x86_pmu_bind_hooks();
  }
  ~p4_scope() { leave(); }
};

ktest_capture_buffer<1024> cap;

struct perf_event *event_new(u32 type, u64 config, u64 flags, u64 interval) {
  struct perf_event *e = (struct perf_event *)kzalloc(sizeof(*e), GFP_KERNEL);
  if (!e) return nullptr;
  INIT_LIST_HEAD(&e->sibling_list);
  INIT_LIST_HEAD(&e->sibling_entry);
  e->group_leader = e;
  e->pmu = &x86_cpu_pmu;
  e->attr.type = type;
  e->attr.size = PERF_ATTR_SIZE_CURRENT;
  e->attr.config = config;
  e->attr.flags = flags;
  e->attr.sample_interval = interval;
  e->period = interval;
  e->period_last = interval;
  e->period_remaining = (s64)interval;
  e->state = PERF_STATE_ACTIVE;
  return e;
}

void event_free(struct perf_event *e) {
  if (!e) return;
  if (e->on_destroy) e->on_destroy(e);
  kfree(e);
}

constexpr u64 HI(u64 v) { return v << 32; }
constexpr u64 BIND(u64 i) { return i << 57; }
constexpr u64 EMASK(u64 m) { return m << 32; }  // ESCR positions 9-24
constexpr u64 SELECT(u64 s) { return s << 13; }
constexpr u64 T0_OS = 1ull << 35, T0_USR = 1ull << 34, T1_OS = 1ull << 33, T1_USR = 1ull << 32;
constexpr u64 PMI_T0 = 1ull << 26, PMI_T1 = 1ull << 27, HT = 1ull << 63;
constexpr u64 BASE = 0x30000 | PMI_T0 | T0_OS | T0_USR;
constexpr u64 ALIAS_MASK = HI(0x7FFFFFF0) | 0x01FC0000;
constexpr u64 CACHE(u64 c, u64 op, u64 res) { return c | (op << 8) | (res << 16); }

// ---- boot ----

void boot_lines(struct ktest *t) {
  struct {
    u32 model;
    bool avail;
    int ret;
    const char *line;
  } rows[] = {
      {2, false, -ENODEV, "unsupported Netburst CPU model 2 "},
      {6, false, -ENODEV, "unsupported Netburst CPU model 6 "},
      {3, true, 0, "Netburst events, "},
  };
  for (auto &r : rows) {
    enter();
    pmu_model_p4_reset(r.model, r.avail);
    pmu_model_p4_regs.cccr[5] = 0x3000;  // left enabled before boot
    cap.start();
    int ret = p4_pmu_init();
    cap.stop();
    KT_EXPECT_EQ(t, ret, r.ret);
    if (!cap.has(r.line)) KT_FAIL(t, "model %u: no \"%s\" in \"%s\"", r.model, r.line, cap.buf);
    KT_EXPECT_EQ(t, pmu_model_p4_regs.cccr[5], r.ret ? 0x3000ull : 0ull);
    if (!ret) {
      KT_EXPECT_STREQ(t, x86_pmu_desc.name, "Netburst P4/Xeon");
      KT_EXPECT_EQ(t, x86_pmu_desc.generic_counters, 18);
      KT_EXPECT_EQ(t, x86_pmu_desc.counter_bits, 40);
      KT_EXPECT_EQ(t, x86_pmu_desc.counter_mask, 0xFFFFFFFFFFull);
      KT_EXPECT_EQ(t, x86_pmu_desc.period_max, 0x7FFFFFFFFFull);
      KT_EXPECT_EQ(t, x86_pmu_desc.counter_write_twice, 1);
      KT_EXPECT_EQ(t, x86_pmu_config_addr(17), 0x371u);
      KT_EXPECT_EQ(t, x86_pmu_event_addr(17), 0x311u);
    }
    leave();
  }

  // The whole selection, through the Intel vendor branch.
  if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL) {
    ktest_note("not an Intel processor: the Intel selection is not reached");
    return;
  }
  struct {
    bool avail;
    const char *line;
  } sel[] = {
      {false, "Performance Events: unsupported Netburst CPU model 2 no PMU driver, software events only."},
      {true, "Performance Events: Netburst events, Netburst P4/Xeon PMU driver."},
  };
  for (auto &r : sel) {
    enter();
    pmu_model_p4_reset(2, r.avail);
    cap.start();
    int ret = x86_pmu_select_and_check();
    cap.stop();
    KT_EXPECT_EQ(t, ret, r.avail ? 0 : -ENODEV);
    if (!cap.has(r.line)) KT_FAIL(t, "no \"%s\" in \"%s\"", r.line, cap.buf);
    leave();
  }
}

// ---- configure ----

void configure_table(struct ktest *t) {
  // Bits a raw configuration may not set: privilege and thread bits,
  // enable, ESCR select, interrupt targets, cascade and overflow.
  const u64 junk = HI(0xF) | HT | (1ull << 12) | SELECT(7) | PMI_T0 | PMI_T1 | (1ull << 30) | (1ull << 31);
  struct row {
    const char *what;
    u32 type;
    u64 config, flags;
    u32 model;
    int ret;
    u64 hw_config;
  } rows[] = {
      {"cycles", PERF_TYPE_HARDWARE, 0, 0, 2, 0, 0x3000020000000200ull | SELECT(6) | BASE},
      {"cycles, kernel skipped", PERF_TYPE_HARDWARE, 0, perf_attr_skip_kernel, 2, 0,
       (0x3000020000000200ull | SELECT(6) | BASE) & ~T0_OS},
      {"instructions, user skipped", PERF_TYPE_HARDWARE, 1, perf_attr_skip_user, 2, 0,
       (0x4C000A0000000000ull | SELECT(4) | BASE) & ~T0_USR},
      {"bus cycles", PERF_TYPE_HARDWARE, 6, 0, 2, 0, 0x1800060001040000ull | SELECT(6) | BASE},
      {"stalled cycles: none", PERF_TYPE_HARDWARE, 7, 0, 2, -ENOENT, 0},
      {"raw: binding 38, forbidden bits dropped", PERF_TYPE_RAW, BIND(38) | EMASK(0xA00) | 0xF00000 | junk, 0, 2, 0,
       BIND(38) | EMASK(0xA00) | 0xF00000 | SELECT(4) | BASE},
      {"raw: metric 9", PERF_TYPE_RAW, BIND(37) | EMASK(0x200) | 9, 0, 2, 0,
       BIND(37) | EMASK(0x200) | 9 | SELECT(5) | BASE},
      {"raw: binding 46", PERF_TYPE_RAW, BIND(46), 0, 3, -EINVAL, 0},
      {"raw: binding 45 on model 2", PERF_TYPE_RAW, BIND(45) | EMASK(0x200), 0, 2, -EINVAL, 0},
      {"raw: binding 45 on model 6", PERF_TYPE_RAW, BIND(45) | EMASK(0x200), 0, 6, 0,
       BIND(45) | EMASK(0x200) | SELECT(4) | BASE},
      {"raw: event mask outside the binding's", PERF_TYPE_RAW, BIND(24) | EMASK(0x400), 0, 2, -EINVAL, 0},
      {"raw: event mask, top bit outside", PERF_TYPE_RAW, BIND(0) | EMASK(0x10000), 0, 2, -EINVAL, 0},
      {"raw: metric-enable request", PERF_TYPE_RAW, BIND(37) | EMASK(0x200) | 0x80, 0, 2, -EINVAL, 0},
      {"raw: metric 10", PERF_TYPE_RAW, BIND(37) | EMASK(0x200) | 10, 0, 2, -EINVAL, 0},
      {"cache: L1D read miss", PERF_TYPE_HW_CACHE, CACHE(0, 0, 1), 0, 2, 0, 0x4A0002000000A001ull | BASE},
      {"cache: ITLB read miss", PERF_TYPE_HW_CACHE, CACHE(4, 0, 1), 0, 2, 0, 0x0400040000006000ull | BASE},
      {"cache: ITLB write", PERF_TYPE_HW_CACHE, CACHE(4, 1, 0), 0, 2, -EINVAL, 0},
      {"cache: node", PERF_TYPE_HW_CACHE, CACHE(6, 0, 1), 0, 2, -EINVAL, 0},
      {"cache: L1I", PERF_TYPE_HW_CACHE, CACHE(1, 0, 0), 0, 2, -ENOENT, 0},
  };
  for (const row &r : rows) {
    p4_scope scope(r.model);
    KT_ASSERT_EQ(t, scope.ret, 0);
    struct perf_event *e = event_new(r.type, r.config, r.flags, 0);
    KT_ASSERT_TRUE(t, e);
    int ret = x86_pmu_event_init(e);
    if (ret != r.ret) KT_FAIL(t, "%s: %d, not %d", r.what, ret, r.ret);
    if (!ret && e->x86.hw_config != r.hw_config)
      KT_FAIL(t, "%s: %Lx, not %Lx", r.what, e->x86.hw_config, r.hw_config);
    event_free(e);
  }
}

// ---- scheduling ----

struct x86_pmu_cpu_state st;

// Configured events in a scratch state; the pass's result.
int schedule(struct perf_event *const *events, int n, int *assign) {
  memset(&st, 0, sizeof(st));
  st.is_scratch = 1;
  for (int i = 0; i < n; i++) st.collected[i] = events[i];
  return x86_pmu_desc.schedule_events(&st, n, assign);
}

void alias_switch(struct ktest *t) {
  p4_scope scope(2);
  KT_ASSERT_EQ(t, scope.ret, 0);
  struct perf_event *e[3];
  for (auto &p : e) {
    p = event_new(PERF_TYPE_HARDWARE, 0, 0, 0);
    KT_ASSERT_TRUE(t, p);
    KT_ASSERT_EQ(t, x86_pmu_event_init(p), 0);
  }
  int assign[3] = {-1, -1, -1};
  KT_EXPECT_EQ(t, schedule(e, 2, assign), 0);
  KT_EXPECT_EQ(t, assign[0], 0);
  KT_EXPECT_EQ(t, assign[1], 12);
  // The second one stays on the alternative encoding (binding 36), with
  // its privileges, thread mode, interrupt target and mark, and select 5.
  KT_EXPECT_EQ(t, e[1]->x86.hw_config & ALIAS_MASK, HI(0x4801FE00) | 0xFC0000);
  KT_EXPECT_EQ(t, e[1]->x86.hw_config & ~ALIAS_MASK, BASE | 0x200 | SELECT(5));
  KT_EXPECT_EQ(t, e[0]->x86.hw_config & ALIAS_MASK, HI(0x30000200));

  // A third finds counter 0 taken, then the alternative ESCR: it cannot be placed.
  for (auto &p : e) p->x86.hw_config = x86_pmu_desc.generic_event_config(0) | BASE;
  KT_EXPECT_EQ(t, schedule(e, 3, nullptr), -EINVAL);

  // Without the mark there is no alternative.
  for (auto &p : e) p->x86.hw_config = (x86_pmu_desc.generic_event_config(0) | BASE) & ~0x200ull;
  KT_EXPECT_EQ(t, schedule(e, 2, nullptr), -EINVAL);
  for (auto p : e) event_free(p);
}

void counters_kept_and_moved(struct ktest *t) {
  p4_scope scope(2);
  KT_ASSERT_EQ(t, scope.ret, 0);
  // Binding 38 (ESCR 0x3B8) and binding 35 (ESCR 0x3CC) share counters 12, 13, 16.
  struct perf_event *a = event_new(PERF_TYPE_RAW, BIND(38) | EMASK(0x200), 0, 0);
  struct perf_event *b = event_new(PERF_TYPE_RAW, BIND(35) | EMASK(0x200), 0, 0);
  KT_ASSERT_TRUE(t, a && b);
  KT_ASSERT_EQ(t, x86_pmu_event_init(a), 0);
  KT_ASSERT_EQ(t, x86_pmu_event_init(b), 0);
  struct {
    const char *what;
    bool a_first;
    int a_counter;
    int want_a, want_b;
  } rows[] = {
      {"a keeps counter 16", true, 16, 16, 12},
      {"both new", true, -1, 12, 13},
      {"a re-added: its old counter 12 went to b", false, 12, 13, 12},
  };
  for (auto &r : rows) {
    a->x86.counter = r.a_counter;
    b->x86.counter = -1;
    struct perf_event *list[2] = {r.a_first ? a : b, r.a_first ? b : a};
    int assign[2] = {-1, -1};
    KT_EXPECT_EQ(t, schedule(list, 2, assign), 0);
    int got_a = assign[r.a_first ? 0 : 1], got_b = assign[r.a_first ? 1 : 0];
    if (got_a != r.want_a || got_b != r.want_b)
      KT_FAIL(t, "%s: a on %d, b on %d, not %d and %d", r.what, got_a, got_b, r.want_a, r.want_b);
  }

  // A configuration for the second thread moves to the first and loses its counter.
  a->x86.counter = 5;
  a->x86.hw_config = (a->x86.hw_config & ~(T0_OS | T0_USR | PMI_T0)) | HT | T1_OS | T1_USR | PMI_T1;
  int assign[1] = {-1};
  KT_EXPECT_EQ(t, schedule(&a, 1, assign), 0);
  KT_EXPECT_EQ(t, assign[0], 12);
  KT_EXPECT_EQ(t, a->x86.counter, -1);
  KT_EXPECT_EQ(t, a->x86.hw_config, BIND(38) | EMASK(0x200) | SELECT(4) | BASE);

  // Two events of one ESCR with no alternative: the second is refused.
  struct perf_event *two[2] = {a, a};
  a->x86.counter = -1;
  KT_EXPECT_EQ(t, schedule(two, 2, nullptr), -EINVAL);
  event_free(a);
  event_free(b);
}

// ---- counting and the overflow NMI ----

int overflows_seen;
void count_overflow(struct perf_event *, void *, struct saved_regs *) { overflows_seen++; }
struct nmi_action test_pmi = {nullptr, perf_event_nmi_handler, 0, 0, "PMI"};

void wait_overflows(int n) {
  for (int i = 0; i < 1000000 && overflows_seen < n; i++) cpu_relax();
}

void counting_and_nmi(struct ktest *t) {
  p4_scope scope(3);
  KT_ASSERT_EQ(t, scope.ret, 0);
  // Booted on the model, the boot's own handler is in place.
  bool own_pmi = saved.hw != &pmu_model_p4_ops;
  if (own_pmi) KT_ASSERT_EQ(t, __register_nmi_handler(NMI_LOCAL, &test_pmi), 0);
  struct perf_event *cyc = event_new(PERF_TYPE_HARDWARE, 0, 0, 100);
  struct perf_event *l1d = event_new(PERF_TYPE_HW_CACHE, CACHE(0, 0, 1), 0, 0);
  KT_ASSERT_TRUE(t, cyc && l1d);
  cyc->overflow_handler = count_overflow;
  KT_ASSERT_EQ(t, x86_pmu_event_init(cyc), 0);
  KT_ASSERT_EQ(t, x86_pmu_event_init(l1d), 0);
  x86_pmu_apic_vector_setup();

  unsigned long flags = arch_local_irq_save();
  x86_cpu_pmu.disable(&x86_cpu_pmu);
  KT_EXPECT_EQ(t, x86_pmu_add(cyc, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, x86_pmu_add(l1d, PERF_EF_START), 0);
  x86_pmu_enable(&x86_cpu_pmu);
  arch_local_irq_restore(flags);

  struct pmu_model_p4 *p = &pmu_model_p4_regs;
  KT_EXPECT_EQ(t, cyc->x86.counter, 0);
  KT_EXPECT_EQ(t, l1d->x86.counter, 12);
  // ESCRs carry the real event codes, CCCRs the enable bit without the driver's bits.
  KT_EXPECT_EQ(t, p->escr[0x3A2 - 0x3A0], (0x13ull << 25) | 0x200 | 0xC);
  KT_EXPECT_EQ(t, p->cccr[0], 0x30000 | PMI_T0 | SELECT(6) | 0x1000);
  KT_EXPECT_EQ(t, p->escr[0x3CC - 0x3A0], (0x09ull << 25) | 0x200 | 0xC);
  KT_EXPECT_EQ(t, p->cccr[12], 0x30000 | PMI_T0 | SELECT(5) | 0x1000);
  KT_EXPECT_EQ(t, p->pebs_enable, 0x1000001ull);  // metric 1
  KT_EXPECT_EQ(t, p->matrix_vert, 1ull);
  KT_EXPECT_EQ(t, p->counter[0], (u64)-100 & 0xFFFFFFFFFFull);

  overflows_seen = 0;
  u32 perf_irqs = irq_stat.apic_perf_irqs;
  KT_EXPECT_FALSE(t, pmu_model_p4_count(0, 99));
  KT_EXPECT_FALSE(t, pmu_model_p4_count(12, 10));
  KT_EXPECT_TRUE(t, pmu_model_p4_count(0, 1));
  wait_overflows(1);
  KT_EXPECT_EQ(t, overflows_seen, 1);
  KT_EXPECT_EQ(t, irq_stat.apic_perf_irqs, perf_irqs + 1);
  KT_EXPECT_EQ(t, atomic64_read(&cyc->count), 100);
  KT_EXPECT_EQ(t, p->cccr[0] & (1ull << 31), 0ull);  // the flag was cleared
  KT_EXPECT_EQ(t, pmu_model_regs.lvtpc, (u32)APIC_LVTPC_DM_NMI);
  KT_EXPECT_EQ(t, p->counter[0], (u64)-100 & 0xFFFFFFFFFFull);

  // The counter passed zero without the flag: still an overflow.
  p->counter[0] = 3;
  apic_send_self_ipi(2);
  wait_overflows(2);
  KT_EXPECT_EQ(t, overflows_seen, 2);
  KT_EXPECT_EQ(t, irq_stat.apic_perf_irqs, perf_irqs + 2);  // handled: the NMI was ours
  KT_EXPECT_EQ(t, atomic64_read(&cyc->count), 203);

  // A stopped counter's CCCR has neither enable nor a pending overflow flag.
  p->cccr[0] |= 1ull << 31;
  flags = arch_local_irq_save();
  x86_pmu_del(cyc, 0);
  KT_EXPECT_EQ(t, p->cccr[0], 0x30000 | PMI_T0 | SELECT(6));
  // An interrupt in flight for it is claimed once.
  KT_EXPECT_EQ(t, x86_pmu_desc.on_interrupt(nullptr), 1);
  KT_EXPECT_EQ(t, x86_pmu_desc.on_interrupt(nullptr), 0);
  x86_pmu_del(l1d, 0);
  arch_local_irq_restore(flags);
  KT_EXPECT_EQ(t, atomic64_read(&l1d->count), 10);
  if (own_pmi) unregister_nmi_handler(NMI_LOCAL, "PMI");
  event_free(cyc);
  event_free(l1d);
}

// Under "pmu_model=netburst" the boot registered the driver over the
// model, whose enabled counters advance every tick: a cycles event samples
// through the overflow NMI and an instructions event counts.
void model_boot(struct ktest *t) {
  if (x86_pmu_hw != &pmu_model_p4_ops) {
    ktest_note("booted without the Netburst model");
    return;
  }
  KT_EXPECT_STREQ(t, x86_pmu_desc.name, "Netburst P4/Xeon");
  {
    device_fixture::sysfs_view sys;
    KT_EXPECT_STREQ(t, sys.read("bus/event_source/devices/cpu/format/cccr"), "config:0-31\n");
    KT_EXPECT_STREQ(t, sys.read("bus/event_source/devices/cpu/format/escr"), "config:32-62\n");
    KT_EXPECT_STREQ(t, sys.read("bus/event_source/devices/cpu/format/ht"), "config:63\n");
    KT_EXPECT_FALSE(t, device_fixture::sys_exists(sys.mnt, "bus/event_source/devices/cpu/format/event"));
  }
  struct perf_open_attr a = {};
  a.type = PERF_TYPE_HARDWARE;
  a.size = sizeof(a);
  a.config = 0;
  a.sample_interval = 1000000;
  overflows_seen = 0;
  unsigned int nmis = pmu_model_regs.nmis_sent;
  struct perf_event *cyc = perf_event_create_kernel_counter(&a, -1, current_task, count_overflow, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(cyc));
  a.config = 1;
  a.sample_interval = 0;
  struct perf_event *ins = perf_event_create_kernel_counter(&a, -1, current_task, nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ins));
  // At 200,000 events a tick, an overflow is due every fifth tick: 3 are
  // asked of 50 of the model's ticks.  (They are counted, not the jiffies:
  // on a loaded host the jiffies can leap by many ticks while the model's
  // timer runs once.)
  unsigned long ticks = pmu_model_p4_ticks, end = jiffies + 60 * HZ;
  while (time_before(jiffies, end) && overflows_seen < 3 && pmu_model_p4_ticks - ticks < 50) cpu_relax();
  u64 en, run;
  u64 n = perf_event_read_value(ins, &en, &run);
  if (!KT_EXPECT_GE(t, overflows_seen, 3))
    ktest_note("%lu model ticks, entry 0x%x", pmu_model_p4_ticks - ticks, pmu_model_regs.lvtpc);
  KT_EXPECT_GT(t, n, 0ull);
  KT_EXPECT_GT(t, pmu_model_regs.nmis_sent, nmis);
  perf_event_release_kernel(cyc);
  perf_event_release_kernel(ins);
}

const struct ktest_case cases[] = {
    KTEST_CASE(boot_lines),   KTEST_CASE(configure_table), KTEST_CASE(alias_switch),
    KTEST_CASE(counters_kept_and_moved), KTEST_CASE(counting_and_nmi), KTEST_CASE(model_boot),
};

}  // namespace

KTEST_SUITE(p4_pmu, cases);
KTEST_CONFIG(p4_pmu, "netburst", "", "pmu_model=netburst");
// The model's counters advance on a timer of every tick: its ticks and the
// overflows they bring are counted against the guest's own clock.
KTEST_TIMING(p4_pmu);
