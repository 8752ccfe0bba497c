// The AMD core PMU on the register model's AMD processor: the selection by
// family (bases, counters, banner fragments, pairs), host/guest filtering,
// northbridge counter slots shared by two cores, counter pairs on even
// counters, the family-15h table, the overflow wait, the NMI window and an
// event counting and sampling through a real NMI; the uncore PMUs' names,
// configurations by family, counter slots and 48-bit reads; the symbols
// exported for the hypervisor.
#include "../amd/amd_core.h"
#include "../amd/amd_uncore.h"

#include "../pmu_internal.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/gfp.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/nmi.h"
#include "nolvo/x86/processor.h"
#include "pmu_model_amd.h"

namespace {

// Runs the AMD PMU code on simulated registers and compares what it returns and writes with
// expected values. An amd_scope saves the live record, register operations and this CPU's state in
// a static copy, installs the model, runs amd_pmu_init and copies back from saved in its
// destructor; uncore_scope wraps it and adds the uncore set-up. Inside a scope the cases call the
// hooks in x86_pmu_desc or the generic x86_pmu_ functions, then read the model's registers back.
// Tests move the counters themselves with pmu_model_set and pmu_model_amd_count, so the expected
// numbers are exact.
constexpr u64 USR = ARCH_PERFMON_EVENTSEL_USR, OS = ARCH_PERFMON_EVENTSEL_OS, INT = ARCH_PERFMON_EVENTSEL_INT,
              EN = ARCH_PERFMON_EVENTSEL_ENABLE;
constexpr u32 CORE = PMU_MODEL_AMD_PERFCTR_CORE;

// ---- the fixture: the live record and state, put back after each case ----

struct saved_state {
  struct x86_pmu_record desc;
  // The operations are saved as a pointer; the other members are full copies, because a scope
  // overwrites those objects in place.
  const struct x86_pmu_hw_ops *hw;
  struct x86_pmu_cpu_state cpuc;
  struct counter_constraint unconstrained;
} saved;

// Counter-MSR reads (the overflow wait), counted by a wrapper of the model.
u32 watched_msr;
int watched_reads;
// Forwards to pmu_model_ops and not to pmu_model_amd_ops, whose rdmsr the scope points at this
// very function; calling that one would recurse without end.
int counting_rdmsr(u32 msr, u64 *v) {
  if (msr == watched_msr) watched_reads++;
  return pmu_model_ops.rdmsr(msr, v);
}

// The order in the constructor matters: the live state is saved before anything is overwritten,
// and the model has its family and extension bits before amd_pmu_init selects by them. A case must
// look at ret before it uses the record, since an unsupported family leaves it non-zero.
struct amd_scope {
  int ret;
  amd_scope(unsigned family, u32 ext, bool hygon = false) {
    saved.desc = x86_pmu_desc;
    saved.hw = x86_pmu_hw;
    saved.cpuc = *x86_pmu_this_cpu();
    saved.unconstrained = x86_unconstrained;
    // A zeroed state means no events, no pairs and no exclusion mask left from the live PMU;
    // nmi_window and the pair counts depend on that.
    memset(x86_pmu_this_cpu(), 0, sizeof(struct x86_pmu_cpu_state));
    pmu_model_amd_reset(family, ext, hygon);
    pmu_model_amd_ops.rdmsr = counting_rdmsr;
    watched_msr = 0;
    x86_pmu_hw = &pmu_model_amd_ops;
    ret = amd_pmu_init();
    // The hooks are bound only for a record that amd_pmu_init accepted.
    if (!ret) x86_pmu_bind_hooks();
  }
  ~amd_scope() {
    x86_pmu_desc = saved.desc;
    x86_pmu_hw = saved.hw;
    *x86_pmu_this_cpu() = saved.cpuc;
    x86_unconstrained = saved.unconstrained;
  }
};

ktest_capture_buffer<1024> cap;

// Builds by hand an event that is its own group leader and already active, so it can go straight
// to the PMU hooks. Returns null when the allocation fails, which callers must check. An interval
// of 0 gives a plain counting event.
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
  // The whole interval is still to run, so the first start loads the counter with minus the
  // interval; sample_through_nmi checks this with 100.
  e->period_remaining = (s64)interval;
  e->state = PERF_STATE_ACTIVE;
  // Zero is a valid counter number, so "no counter yet" has to be written as -1 over the zeroed
  // memory.
  e->x86.counter = -1;
  e->x86.extra_reg.slot = EXTRA_REG_NONE;
  e->x86.branch_reg.slot = EXTRA_REG_NONE;
  return e;
}

// For events that went through x86_pmu_event_init, which may leave an on_destroy callback to run
// before the memory goes. Events made only with event_new have none and are released with kfree.
void event_free(struct perf_event *e) {
  if (!e) return;
  if (e->on_destroy) e->on_destroy(e);
  kfree(e);
}

// ---- the selection ----

void selection_rows(struct ktest *t) {
  struct {
    unsigned family;
    u32 ext;
    bool hygon;
    int ret;
    const char *name, *fragment;
    int counters;
    u32 select1, counter1;  // the MSRs of counter 1
    u64 cache_refs, pair_enable;
    int nb;
  } rows[] = {
      {5, 0, false, -ENODEV, nullptr, nullptr, 0, 0, 0, 0, 0, 0},
      {0x10, 0, false, 0, "AMD", "", 4, 0xC0010001, 0xC0010005, 0x77d, 0, 1},
      {0x10, CORE, false, 0, "AMD", "core perfctr, ", 6, 0xC0010202, 0xC0010203, 0x77d, 0, 0},
      {0x15, CORE, false, 0, "AMD", "Fam15h core perfctr, ", 6, 0xC0010202, 0xC0010203, 0x77d, 0, 0},
      {0x17, CORE, false, 0, "AMD", "Fam17h+ core perfctr, ", 6, 0xC0010202, 0xC0010203, 0xff60, 0xF004000FF, 0},
      {0x18, CORE, true, 0, "HYGON", "Fam17h+ core perfctr, ", 6, 0xC0010202, 0xC0010203, 0xff60, 0xF004000FF, 0},
  };
  for (auto &r : rows) {
    // Capture starts before the scope because the banner is printed while amd_pmu_init runs in the
    // constructor.
    cap.start();
    amd_scope s(r.family, r.ext, r.hygon);
    cap.stop();
    KT_EXPECT_EQ(t, s.ret, r.ret);
    // A refused family has no name or fragment in its row, so the string checks below must not be
    // reached.
    if (s.ret) continue;
    KT_EXPECT_STREQ(t, x86_pmu_desc.name, r.name);
    // Rows without extension bits must also show no "perfctr" anywhere in the log, so a wrongly
    // detected extension fails too.
    if (!cap.has(r.fragment) || (!r.ext && cap.has("perfctr")))
      KT_FAIL(t, "family %x: \"%s\" wanted, log \"%s\"", r.family, r.fragment, cap.buf);
    KT_EXPECT_EQ(t, x86_pmu_desc.generic_counters, r.counters);
    // Counter 1 shows the register spacing, which counter 0 would hide. In the core layout select
    // and counter registers alternate: counter 1 has 0xC0010202 and 0xC0010203. In the older
    // layout its two registers lie four apart, 0xC0010001 and 0xC0010005.
    KT_EXPECT_EQ(t, x86_pmu_config_addr(1), r.select1);
    KT_EXPECT_EQ(t, x86_pmu_event_addr(1), r.counter1);
    KT_EXPECT_EQ(t, x86_pmu_desc.generic_event_config(2), r.cache_refs);
    KT_EXPECT_EQ(t, x86_pmu_desc.pair_enable, r.pair_enable);
    // The flag and the pair value must agree: a family has both or neither.
    KT_EXPECT_EQ(t, (x86_pmu_desc.pmu_flags & PMU_FL_PAIR) != 0, r.pair_enable != 0);
    KT_EXPECT_EQ(t, (int)x86_pmu_desc.nb_constraints, r.nb);
    KT_EXPECT_EQ(t, x86_pmu_desc.counter_mask, 0xFFFFFFFFFFFFull);
    // The longest period is 47 bits for a 48-bit counter. A counter loaded with minus the period
    // therefore starts with bit 47 set, and a clear bit 47 means it has overflowed.
    KT_EXPECT_EQ(t, x86_pmu_desc.period_max, 0x7FFFFFFFFFFFull);
  }
}

// ---- configure ----

void host_guest(struct ktest *t) {
  amd_scope s(0x10, 0);
  KT_ASSERT_EQ(t, s.ret, 0);
  constexpr u64 EV = (1ull << 32) | 0x00C0;  // event 0x1C0: bits 35-32 kept
  struct {
    u64 flags;
    u64 want;
  } rows[] = {
      {0, EV | USR | OS | INT},
      {perf_attr_skip_host, EV | USR | OS | INT | AMD64_EVENTSEL_GUESTONLY},
      {perf_attr_skip_guest, EV | USR | OS | INT | AMD64_EVENTSEL_HOSTONLY},
      {perf_attr_skip_host | perf_attr_skip_guest, EV | INT},  // counts nothing
      {perf_attr_skip_user | perf_attr_skip_guest, EV | OS | INT | AMD64_EVENTSEL_HOSTONLY},
  };
  for (auto &r : rows) {
    // Bit 40 is added to the raw configuration and appears in no wanted value that comes from EV
    // alone: the caller's bit is dropped, and host or guest filtering follows the attribute flags
    // only.
    struct perf_event *e = event_new(PERF_TYPE_RAW, EV | (1ull << 40), r.flags, 0);
    KT_ASSERT_TRUE(t, e != nullptr);
    KT_EXPECT_EQ(t, x86_pmu_desc.configure(e), 0);
    KT_EXPECT_EQ(t, e->x86.hw_config, r.want);
    kfree(e);
  }
  // A branch stack is refused; a precise event without IBS too.
  struct perf_event *e = event_new(PERF_TYPE_HARDWARE, 0, 0, 1000);
  KT_ASSERT_TRUE(t, e != nullptr);
  e->attr.sample_kinds = perf_sample_with_branch_stack;
  KT_EXPECT_EQ(t, x86_pmu_desc.configure(e), -EOPNOTSUPP);
  // Cleared so that the second refusal can come only from the precise flag.
  e->attr.sample_kinds = 0;
  e->attr.flags = 1ull << 15;
  KT_EXPECT_EQ(t, x86_pmu_desc.configure(e), -EOPNOTSUPP);
  kfree(e);
}

// ---- northbridge slots ----

// Two cores of one node: two counter states sharing one northbridge record.
struct x86_pmu_cpu_state core_a, core_b;

// Follows the ownership of the four northbridge counters while two cores claim and release them.
// The steps depend on each other: each expected mask results from the claims made before it.
void nb_two_cores(struct ktest *t) {
  amd_scope s(0x10, 0);
  KT_ASSERT_EQ(t, s.ret, 0);
  memset(&core_a, 0, sizeof(core_a));
  memset(&core_b, 0, sizeof(core_b));
  struct amd_nb *nb = amd_alloc_nb();
  KT_ASSERT_TRUE(t, nb != nullptr);
  // A new record has no node id yet, and until it gets one constraint_of hands out no slots.
  KT_EXPECT_EQ(t, nb->nb_id, -1);
  core_a.amd_nb = core_b.amd_nb = nb;
  struct perf_event *e[6];
  for (auto &p : e) {
    p = event_new(PERF_TYPE_RAW, 0, 0, 0);
    KT_ASSERT_TRUE(t, p != nullptr);
    p->x86.hw_config = 0x01E0 | USR | OS | INT;  // select bits 7-5 set: a northbridge event
  }
  // Asking for the constraint is not a pure query: for a northbridge event it also claims a slot
  // in nb->owners. Every call of this lambda can change the shared record.
  auto counters = [&](struct x86_pmu_cpu_state *c, struct perf_event *ev) {
    return x86_pmu_desc.constraint_of(c, 0, ev)->counters;
  };
  // Id still unknown: no claim.
  KT_EXPECT_EQ(t, counters(&core_a, e[0]), 0xFull);
  KT_EXPECT_TRUE(t, nb->owners[0] == nullptr);
  // From here on the record counts as known, and the same request that returned 0xF now returns
  // one bit, the claimed counter.
  nb->nb_id = 0;

  KT_EXPECT_EQ(t, counters(&core_a, e[0]), 0x1ull);
  KT_EXPECT_EQ(t, counters(&core_b, e[1]), 0x2ull);  // the other core never gets counter 0
  // Scheduled again (with or without its counter): the same slot.
  KT_EXPECT_EQ(t, counters(&core_a, e[0]), 0x1ull);
  e[1]->x86.counter = 1;
  KT_EXPECT_EQ(t, counters(&core_b, e[1]), 0x2ull);
  KT_EXPECT_EQ(t, counters(&core_a, e[2]), 0x4ull);
  KT_EXPECT_EQ(t, counters(&core_b, e[3]), 0x8ull);
  // The node's counters are all owned.
  const struct counter_constraint *c = x86_pmu_desc.constraint_of(&core_a, 0, e[4]);
  // With all four slots owned the answer is an empty constraint and not a null pointer, so callers
  // can read weight and counters without a check.
  KT_EXPECT_EQ(t, c->weight, 0);
  KT_EXPECT_EQ(t, c->counters, 0ull);
  // A release on one core frees the slot for the other.
  x86_pmu_desc.release_constraint(&core_b, e[1]);
  KT_EXPECT_TRUE(t, nb->owners[1] == nullptr);
  // Slot 1 is the only free one, so the mask is 1 << 1 = 0x2, although the event now belongs to
  // the other core.
  KT_EXPECT_EQ(t, counters(&core_a, e[4]), 0x2ull);
  KT_EXPECT_TRUE(t, nb->owners[1] == e[4]);
  KT_EXPECT_TRUE(t, nb->owners[0] == e[0]);
  // Not a northbridge event, or a scratch state: unconstrained, nothing claimed.
  e[5]->x86.hw_config = 0x0076 | USR | OS | INT;
  KT_EXPECT_TRUE(t, x86_pmu_desc.constraint_of(&core_a, 0, e[5]) == &x86_unconstrained);
  core_b.is_scratch = 1;
  // e[1] is a northbridge event without a slot, so only the scratch mark explains the
  // unconstrained answer; the next check shows that slot 1 kept its owner.
  KT_EXPECT_TRUE(t, x86_pmu_desc.constraint_of(&core_b, 0, e[1]) == &x86_unconstrained);
  KT_EXPECT_TRUE(t, nb->owners[1] == e[4]);
  for (auto &p : e) kfree(p);
  kfree(nb);
}

// ---- family 15h ----

void f15h_table(struct ktest *t) {
  amd_scope s(0x15, CORE);
  KT_ASSERT_EQ(t, s.ret, 0);
  constexpr u64 HI = 1ull << 32;  // event bit 8
  // The low byte of config is the event number and bits 15-8 are the unit mask, which can change
  // the answer: event 0x31 with mask 0x01 may use counters 0-2 (0x07), with mask 0x03 none. A zero
  // mask is an expected result here, not a gap in the table.
  struct {
    u64 config;
    u64 counters;
  } rows[] = {
      {0x002E, 0x09},       {0x0331, 0x00},       {0x0131, 0x07},       {0x0045, 0x07},       {0x002D, 0x08},
      {0x0040, 0x3F},       {0x1100, 0x08},       {0x0100, 0x38},       {0x0304, 0x08},       {0x0204, 0x38},
      {0x0003, 0x08},       {0x0010, 0x38},       {0x00C0, 0x3F},       {HI | 0xC0, 0x38},    {HI | 0x87, 0x01},
      {0x008F, 0x01},       {HI | 0xD6, 0x3F},    {0x00DB, 0x3F},       {0x00D0, 0x07},       {0x0076, 0x07},
      {0x00B0, 0x00},       {0x00E0, 0x00},
  };
  for (auto &r : rows) {
    struct perf_event *e = event_new(PERF_TYPE_RAW, 0, 0, 0);
    KT_ASSERT_TRUE(t, e != nullptr);
    // Written directly, without configure, so that the case tests the table lookup alone.
    e->x86.hw_config = r.config | USR | OS | INT;
    const struct counter_constraint *c = x86_pmu_desc.constraint_of(x86_pmu_this_cpu(), 0, e);
    if (c->counters != r.counters) KT_FAIL(t, "config %llx: counters %llx, want %llx", r.config, c->counters, r.counters);
    KT_EXPECT_EQ(t, c->weight, __builtin_popcountll(r.counters));
    // 0x09 allows counters 0 and 3. It shares counter 0 with 0x07 and counter 3 with 0x38 but lies
    // inside neither, and it is the one mask in these rows that must carry the overlap mark.
    KT_EXPECT_EQ(t, c->overlap, r.counters == 0x09 ? 1 : 0);
    kfree(e);
  }
}

// ---- pairs on the model ----

void pairs_even_counters(struct ktest *t) {
  amd_scope s(0x17, CORE);
  KT_ASSERT_EQ(t, s.ret, 0);
  struct perf_event *e[4];
  const u64 configs[] = {0x0003, 0x0003, 0x0076, 0x0003};
  for (int i = 0; i < 4; i++) {
    e[i] = event_new(PERF_TYPE_RAW, configs[i], 0, 0);
    KT_ASSERT_TRUE(t, e[i] != nullptr);
    KT_ASSERT_EQ(t, x86_pmu_event_init(e[i]), 0);
  }
  KT_EXPECT_TRUE(t, e[0]->x86.x86_flags & PERF_X86_EVENT_PAIR);
  KT_EXPECT_FALSE(t, e[2]->x86.x86_flags & PERF_X86_EVENT_PAIR);
  const struct counter_constraint *c = x86_pmu_desc.constraint_of(x86_pmu_this_cpu(), 0, e[0]);
  // 0x15 is binary 010101: counters 0, 2 and 4, each with its odd neighbour left for the second
  // half of the pair.
  KT_EXPECT_EQ(t, c->counters, 0x15ull);
  KT_EXPECT_EQ(t, c->weight, 3);

  struct pmu *pmu = &x86_cpu_pmu;
  unsigned long flags = arch_local_irq_save();
  // Starting from 0, the nested disable brings the depth to 1 and the matching enable back to 0,
  // where the PMU is really switched on. The select registers are read only after that.
  pmu->disable_depth = 0;
  perf_pmu_disable_nested(pmu);
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, x86_pmu_add(e[i], PERF_EF_START), 0);
  // A third pair leaves three counters for four events, added alone or in
  // a transaction; the pair count stays that of the two placed.
  KT_EXPECT_EQ(t, x86_pmu_add(e[3], PERF_EF_START), -EINVAL);
  KT_EXPECT_EQ(t, x86_pmu_this_cpu()->nr_pairs, 2);
  x86_pmu_txn_begin(pmu, PERF_TXN_ADD);
  // Inside a transaction the add succeeds even though the events cannot all be placed; the test
  // for a fit is left to the commit, and the cancel then takes the event out again.
  KT_EXPECT_EQ(t, x86_pmu_add(e[3], PERF_EF_START), 0);
  KT_EXPECT_EQ(t, x86_pmu_txn_commit(pmu), -EINVAL);
  x86_pmu_txn_cancel(pmu);
  KT_EXPECT_EQ(t, x86_pmu_this_cpu()->nr_pairs, 2);
  perf_pmu_enable_nested(pmu);
  arch_local_irq_restore(flags);

  u64 used = 0;
  for (int i = 0; i < 2; i++) {
    int idx = e[i]->x86.counter;
    KT_EXPECT_TRUE(t, idx == 0 || idx == 2 || idx == 4);
    // Marks both halves of the pair: for idx 2, 3 << 2 = 0xC stands for counters 2 and 3.
    used |= 3ull << idx;
    KT_EXPECT_EQ(t, pmu_model_read(pmu_model_amd_select(idx)), 0x0003 | USR | OS | INT | EN);
    // The odd neighbour's select register holds the record's pair_enable value and not the event's
    // own configuration.
    KT_EXPECT_EQ(t, pmu_model_read(pmu_model_amd_select(idx + 1)), 0xF004000FFull);
  }
  KT_EXPECT_FALSE(t, used & (1ull << e[2]->x86.counter));

  flags = arch_local_irq_save();
  // Three deletes only, since e[3] was refused both times.
  for (int i = 0; i < 3; i++) x86_pmu_del(e[i], 0);
  arch_local_irq_restore(flags);
  KT_EXPECT_EQ(t, x86_pmu_this_cpu()->nr_pairs, 0);
  // Deleting must clear the odd select register too. The check relies on x86.counter still holding
  // the last number after the delete.
  for (int i = 0; i < 2; i++) KT_EXPECT_EQ(t, pmu_model_read(pmu_model_amd_select(e[i]->x86.counter + 1)), 0ull);
  for (auto &p : e) event_free(p);
}

// ---- stop, the overflow wait and the NMI window ----

volatile int overflows_seen;
void count_overflow(struct perf_event *, void *, struct saved_regs *) { overflows_seen++; }
// Static storage, because the handler list refers to it while registered; the name "PMI" is what
// unregister_nmi_handler later finds it by.
struct nmi_action test_pmi = {nullptr, perf_event_nmi_handler, 0, 0, "PMI"};

void stop_wait(struct ktest *t) {
  amd_scope s(0x10, 0);
  KT_ASSERT_EQ(t, s.ret, 0);
  struct perf_event *e = event_new(PERF_TYPE_RAW, 0x76, perf_attr_skip_guest, 0);
  KT_ASSERT_TRUE(t, e != nullptr);
  KT_ASSERT_EQ(t, x86_pmu_desc.configure(e), 0);
  // The event is not scheduled here, so its counter number and register addresses are filled in by
  // hand for stop_one.
  e->x86.counter = 1;
  e->x86.config_msr = x86_pmu_config_addr(1);
  e->x86.counter_msr = x86_pmu_event_addr(1);
  watched_msr = e->x86.counter_msr;
  struct {
    u64 counter;
    int reads;
  } rows[] = {{0x800000000000ull, 1}, {0x7FFFFFFFFFFFull, 50}, {0, 50}};
  // configure gave this event the host-only bit through perf_attr_skip_guest; the exclusion mask
  // must remove it again when the register is written.
  x86_pmu_this_cpu()->exclusion_mask = AMD64_EVENTSEL_HOSTONLY;
  for (auto &r : rows) {
    pmu_model_set(e->x86.counter_msr, r.counter);
    // All ones beforehand, so a stop that wrote nothing, or left old bits in place, would fail the
    // comparison.
    pmu_model_set(e->x86.config_msr, ~0ull);
    watched_reads = 0;
    x86_pmu_desc.stop_one(e);
    KT_EXPECT_EQ(t, watched_reads, r.reads);
    // Written without the enable bit and without the host-only bit.
    KT_EXPECT_EQ(t, pmu_model_read(e->x86.config_msr), 0x76 | USR | OS | INT);
  }
  kfree(e);
}

// The window end itself still counts as inside: an end equal to now is claimed, one tick earlier
// is not, with or without the extension.
void nmi_window(struct ktest *t) {
  struct {
    u32 ext;
    long end;   // window end relative to now
    int claimed;
  } rows[] = {
      {0, 0, 1}, {0, -1, 0}, {CORE, 0, 1}, {CORE, 9, 1}, {CORE, -1, 0},
  };
  for (auto &r : rows) {
    amd_scope s(0x10, r.ext);
    KT_ASSERT_EQ(t, s.ret, 0);
    unsigned long now = jiffies;
    // An end of -1 becomes the largest unsigned value, and the sum wraps round to now - 1.
    amd_nmi_window_end = now + (unsigned long)r.end;
    // The state was zeroed by the scope, so no counter has anything to handle and the result
    // depends on the window alone.
    int got = x86_pmu_desc.on_interrupt(nullptr);
    // If a tick passed during the call, a window ending at now may have closed, so the result is
    // not judged.
    if (jiffies == now) KT_EXPECT_EQ(t, got, r.claimed);
  }
}

// An event counts on the model and its overflow arrives as a real NMI; the
// handled NMI opens the window.
void sample_through_nmi(struct ktest *t) {
  amd_scope s(0x17, CORE);
  KT_ASSERT_EQ(t, s.ret, 0);
  KT_ASSERT_EQ(t, __register_nmi_handler(NMI_LOCAL, &test_pmi), 0);
  struct perf_event *e = event_new(PERF_TYPE_HARDWARE, 0, 0, 100);
  KT_ASSERT_TRUE(t, e != nullptr);
  e->overflow_handler = count_overflow;
  KT_ASSERT_EQ(t, x86_pmu_event_init(e), 0);
  x86_pmu_apic_vector_setup();
  unsigned long flags = arch_local_irq_save();
  x86_cpu_pmu.disable(&x86_cpu_pmu);
  KT_EXPECT_EQ(t, x86_pmu_add(e, PERF_EF_START), 0);
  x86_pmu_enable(&x86_cpu_pmu);
  arch_local_irq_restore(flags);
  int idx = e->x86.counter;
  KT_EXPECT_EQ(t, pmu_model_read(pmu_model_amd_select(idx)), 0x76 | USR | OS | INT | EN);
  // Minus 100 cut to 48 bits is 0xFFFFFFFFFF9C, which overflows after exactly 100 counts.
  KT_EXPECT_EQ(t, pmu_model_read(pmu_model_amd_counter(idx)), (u64)-100 & 0xFFFFFFFFFFFFull);
  overflows_seen = 0;
  // Puts the window in the past, so that a later end can only come from the NMI this case causes.
  amd_nmi_window_end = jiffies - 1;
  // 99 counts bring the counter to 0xFFFFFFFFFFFF, still without overflow; the single count below
  // wraps it to 0 and raises the interrupt.
  KT_EXPECT_FALSE(t, pmu_model_amd_count(idx, 99));
  unsigned long before = jiffies;
  KT_EXPECT_TRUE(t, pmu_model_amd_count(idx, 1));
  // The loop is bounded so that a lost NMI becomes a failed check and not a hang.
  for (int i = 0; i < 1000000 && !overflows_seen; i++) cpu_relax();
  unsigned long after = jiffies;
  KT_EXPECT_EQ(t, overflows_seen, 1);
  KT_EXPECT_EQ(t, atomic64_read(&e->count), 100);
  // The handled NMI opened a window of 10 ticks from its own time (a busy
  // host may stall the guest past the window's end before this reads it).
  KT_EXPECT_FALSE(t, time_before(amd_nmi_window_end, before + 10));
  KT_EXPECT_FALSE(t, time_after(amd_nmi_window_end, after + 10));
  KT_EXPECT_EQ(t, pmu_model_read(pmu_model_amd_counter(idx)), (u64)-100 & 0xFFFFFFFFFFFFull);
  // These 30 counts cause no overflow. The delete must add the unfinished part of the period to
  // the total: 100 + 30 = 130.
  pmu_model_amd_count(idx, 30);
  flags = arch_local_irq_save();
  x86_pmu_del(e, 0);
  arch_local_irq_restore(flags);
  KT_EXPECT_EQ(t, atomic64_read(&e->count), 130);
  KT_EXPECT_EQ(t, pmu_model_read(pmu_model_amd_select(idx)) & EN, 0ull);
  unregister_nmi_handler(NMI_LOCAL, "PMI");
  event_free(e);
}

// ---- the uncore PMUs ----

constexpr u32 UNCORE = PMU_MODEL_AMD_TOPOEXT | PMU_MODEL_AMD_PERFCTR_NB | PMU_MODEL_AMD_PERFCTR_LLC;

// The uncore set-up on the model, torn down at the end of the scope.
struct uncore_scope {
  amd_scope core;
  int ret;
  uncore_scope(unsigned family, u32 ext) : core(family, CORE | ext) {
    cap.start();
    ret = amd_uncore_init();
    cap.stop();
  }
  ~uncore_scope() {
    if (!ret) amd_uncore_exit();
  }
};

// Needs a registered pmu, since its type number is copied into the event. The processor defaults
// to 0 because the uncore PMUs refuse events without one (-EINVAL).
struct perf_event *uncore_event(struct pmu *pmu, u64 config, int cpu = 0) {
  struct perf_event *e = event_new((u32)pmu->type, config, 0, 0);
  if (!e) return nullptr;
  e->pmu = pmu;
  e->cpu = cpu;
  return e;
}

void uncore_names_and_configs(struct ktest *t) {
  // Records that already exist belong to the running system, so the case leaves them alone and
  // ends with a note, without checking anything.
  if (amd_uncore_nb_rec || amd_uncore_llc_rec) {
    ktest_note("the uncore PMUs are registered by this processor's boot");
    return;
  }
  constexpr u64 ALL_SLICES = 0xFull << 48, ALL_THREADS = 0xFFull << 56;
  constexpr u64 F19_ALL = (1ull << 46) | (1ull << 47) | (3ull << 56);
  // Slice and thread bits left empty are filled in, given ones are kept. On family 17h a bare
  // 0x0401 becomes 0xFF0F000000000401, while slices 0x3 stay and only the threads are filled. On
  // 19h a bare 0x0401 becomes 0x0300C00000000401, and a selection given by the caller passes
  // unchanged. On 15h the slice bits are removed.
  struct {
    unsigned family;
    const char *nb, *llc, *line;
    u64 config, want;  // of an LLC event
  } rows[] = {
      {0x15, "amd_nb", "amd_l2", "amd_uncore: 4 AMD amd_l2 counters detected", 0x0401 | (0xFull << 48),
       0x0401},
      {0x16, "amd_nb", "amd_l2", "amd_uncore: 4 AMD amd_nb counters detected", (1ull << 32) | 0x7E, (1ull << 32) | 0x7E},
      {0x17, "amd_df", "amd_l3", "amd_uncore: 6 AMD amd_l3 counters detected", 0x0401, 0x0401 | ALL_SLICES | ALL_THREADS},
      {0x17, "amd_df", "amd_l3", nullptr, 0x0401 | (0x3ull << 48), 0x0401 | (0x3ull << 48) | ALL_THREADS},
      {0x18, "amd_df", "amd_l3", nullptr, 0x0401 | (0x81ull << 56), 0x0401 | ALL_SLICES | (0x81ull << 56)},
      {0x19, "amd_df", "amd_l3", nullptr, 0x0401, 0x0401 | F19_ALL},
      {0x19, "amd_df", "amd_l3", nullptr, 0x0401 | (1ull << 56) | (2ull << 42) | (5ull << 48),
       0x0401 | (1ull << 56) | (2ull << 42) | (5ull << 48)},
  };
  for (auto &r : rows) {
    uncore_scope s(r.family, UNCORE);
    KT_ASSERT_EQ(t, s.ret, 0);
    KT_EXPECT_STREQ(t, amd_nb_pmu.name, r.nb);
    KT_EXPECT_STREQ(t, amd_llc_pmu.name, r.llc);
    if (r.line && !cap.has(r.line)) KT_FAIL(t, "no \"%s\" in \"%s\"", r.line, cap.buf);
    KT_ASSERT_TRUE(t, amd_uncore_llc_rec != nullptr && amd_uncore_nb_rec != nullptr);
    KT_EXPECT_EQ(t, amd_uncore_llc_rec->refcnt, 1);
    struct perf_event *e = uncore_event(&amd_llc_pmu, r.config);
    KT_ASSERT_TRUE(t, e != nullptr);
    KT_EXPECT_EQ(t, amd_llc_pmu.event_init(e), 0);
    if (e->x86.hw_config != r.want)
      KT_FAIL(t, "family %x config %llx: %llx, want %llx", r.family, r.config, e->x86.hw_config, r.want);
    // A per-task event, or one of another pmu.
    e->cpu = -1;
    KT_EXPECT_EQ(t, amd_llc_pmu.event_init(e), -EINVAL);
    e->attr.type = PERF_TYPE_RAW;
    // The processor is still -1 here, so -ENOENT also shows that the type is compared before the
    // processor.
    KT_EXPECT_EQ(t, amd_llc_pmu.event_init(e), -ENOENT);
    kfree(e);
  }
  // Without the topology extensions, or without either counter kind: none.
  uncore_scope none(0x17, PMU_MODEL_AMD_PERFCTR_NB);
  KT_EXPECT_EQ(t, none.ret, -ENODEV);
  uncore_scope none2(0x17, PMU_MODEL_AMD_TOPOEXT);
  KT_EXPECT_EQ(t, none2.ret, -ENODEV);
}

void uncore_slots_and_reads(struct ktest *t) {
  if (amd_uncore_nb_rec || amd_uncore_llc_rec) {
    ktest_note("the uncore PMUs are registered by this processor's boot");
    return;
  }
  uncore_scope s(0x17, UNCORE);
  KT_ASSERT_EQ(t, s.ret, 0);
  // One event more than the six last-level counters, to reach the full case.
  struct perf_event *e[7];
  for (auto &p : e) {
    p = uncore_event(&amd_llc_pmu, 0x0401);
    KT_ASSERT_TRUE(t, p != nullptr);
    KT_ASSERT_EQ(t, amd_llc_pmu.event_init(p), 0);
  }
  for (int i = 0; i < 6; i++) {
    KT_EXPECT_EQ(t, amd_llc_pmu.add(e[i], PERF_EF_START), 0);
    KT_EXPECT_EQ(t, e[i]->hw_idx, i);
    // Control registers lie two apart, with the counter register right after each: slot 2 has
    // control 0xC0010234 and counter 0xC0010235, the one the read test sets.
    KT_EXPECT_EQ(t, e[i]->x86.config_msr, 0xC0010230u + 2u * (u32)i);
    KT_EXPECT_EQ(t, e[i]->x86.rdpmc_number, 10u + (u32)i);
  }
  KT_EXPECT_EQ(t, pmu_model_read(0xC0010232), e[1]->x86.hw_config | EN);
  // A full set refuses the seventh event and leaves the six owners as they were.
  KT_EXPECT_EQ(t, amd_llc_pmu.add(e[6], 0), -EBUSY);
  // Added again: the slot it holds.
  e[3]->hw_idx = -1;
  // The slot is found through the record's events array, not through hw_idx, which was just
  // overwritten.
  KT_EXPECT_EQ(t, amd_llc_pmu.add(e[3], 0), 0);
  KT_EXPECT_EQ(t, e[3]->hw_idx, 3);

  // 48-bit reads: a wrap is a small positive delta.
  struct {
    u64 prev, now;
    s64 delta;
  } reads[] = {{0, 0x1234, 0x1234}, {0xFFFFFFFFFFF0ull, 0x10, 0x20}, {0x100, 0x100, 0}};
  for (auto &r : reads) {
    // The delta is taken modulo 2^48: from 0xFFFFFFFFFFF0 to 0x10 is 0x10 up to the wrap and 0x10
    // after it, 0x20 in all.
    e[2]->last_raw = r.prev;
    atomic64_set(&e[2]->count, 0);
    pmu_model_set(0xC0010235, r.now);
    amd_llc_pmu.read(e[2]);
    KT_EXPECT_EQ(t, atomic64_read(&e[2]->count), r.delta);
    KT_EXPECT_EQ(t, e[2]->last_raw, r.now);
  }
  // A northbridge event takes the northbridge's counters.
  struct perf_event *nb = uncore_event(&amd_nb_pmu, 0x01E0);
  KT_ASSERT_TRUE(t, nb != nullptr);
  KT_EXPECT_EQ(t, amd_nb_pmu.event_init(nb), 0);
  KT_EXPECT_EQ(t, amd_nb_pmu.add(nb, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, nb->x86.config_msr, 0xC0010240u);
  // The northbridge's read numbers start at 6 and the last-level cache's at 10, so the two PMUs
  // never share a number here.
  KT_EXPECT_EQ(t, nb->x86.rdpmc_number, 6u);
  amd_nb_pmu.del(nb, 0);
  kfree(nb);

  // Delete: stopped, the slot free for the seventh.
  amd_llc_pmu.del(e[4], 0);
  KT_EXPECT_EQ(t, e[4]->hw_idx, -1);
  // 0xC0010238 is the control register of slot 4: 0xC0010230 + 2 * 4.
  KT_EXPECT_EQ(t, pmu_model_read(0xC0010238) & EN, 0ull);
  KT_EXPECT_EQ(t, amd_llc_pmu.add(e[6], PERF_EF_START), 0);
  KT_EXPECT_EQ(t, e[6]->hw_idx, 4);
  // e[4] is already out; its former slot 4 is emptied through e[6].
  for (int i = 0; i < 7; i++)
    if (i != 4) amd_llc_pmu.del(e[i], 0);
  // The slots must be empty before the events are freed, or the record would keep pointers to
  // freed memory.
  for (int i = 0; i < 6; i++) KT_EXPECT_TRUE(t, amd_uncore_llc_rec->events[i] == nullptr);
  for (auto &p : e) kfree(p);
}

// A module (the hypervisor's) reaches the virtualisation switches and the
// IBS capability word through the kernel's exported-symbol table.
bool exported(unsigned long value) {
  // Walks the table between its section bounds and compares resolved addresses, not names; an
  // empty table simply gives false.
  for (const struct kernel_symbol *s = __start___ksymtab; s < __stop___ksymtab; s++)
    if (kernel_symbol_value(s) == value) return true;
  return false;
}

void exported_for_the_hypervisor(struct ktest *t) {
  KT_EXPECT_TRUE(t, exported((unsigned long)&amd_pmu_enable_virt));
  KT_EXPECT_TRUE(t, exported((unsigned long)&amd_pmu_disable_virt));
  KT_EXPECT_TRUE(t, exported((unsigned long)&get_ibs_caps));
}

const struct ktest_case cases[] = {
    KTEST_CASE(exported_for_the_hypervisor),
    KTEST_CASE(selection_rows), KTEST_CASE(host_guest),  KTEST_CASE(nb_two_cores),
    KTEST_CASE(f15h_table),     KTEST_CASE(pairs_even_counters), KTEST_CASE(stop_wait),
    KTEST_CASE(nmi_window),     KTEST_CASE(sample_through_nmi), KTEST_CASE(uncore_names_and_configs),
    KTEST_CASE(uncore_slots_and_reads),
};

}  // namespace

KTEST_SUITE(amd_pmu, cases);
