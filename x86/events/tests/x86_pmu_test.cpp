// The x86 core PMU on the register model: configure (raw bits, generic and
// cache events, companion registers, refusals), the counter reservation,
// the period set-up, the sign-extending update, overflows delivered as real
// NMIs, the assignment search (fallback points, fixed counters, weights,
// limits, pairs), add, delete, enable and transactions, the sysfs files and
// "rdpmc", user-space counter reads and the sample flags.
#include "../pmu_internal.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/nmi.h"
#include "nolvo/x86/perfctr_reserve.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/tlbflush.h"
#include "pmu_model.h"
#include "../../../drivers/base/tests/device_fixture.h"

namespace {

// ---- the fixture: a model description on the generic hooks ----

const u64 generic_map[10] = {0x003c, 0x00c0, 0x4f2e, 0x412e, 0x00c4, 0x00c5, 0x013c, 0, ~0ull, 0x0300};

// Does no range check. Ids stay below 10 through generic_event_count, which model_setup sets to
// the length of the map. Two entries stand for refusals: id 7 holds 0 and gives -ENOENT, id 8
// holds all ones and gives -EINVAL.
u64 map_generic(int id) { return generic_map[id]; }

// Indexed by cache, operation and result, the order in which CACHE() packs them. An entry of 0 is
// refused with -ENOENT and an entry of all ones with -EINVAL; model_setup fills in one valid and
// one invalid entry.
u64 cache_table[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];
// Companion values under the same indices. Opening a cache event puts the value into attr.config1,
// so the L1D read event ends up with 0x55 there.
u64 cache_extra[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];

// Event 0xc0 may use general-purpose counters 0 to 3 or, through bit 32, fixed counter 0. Event
// 0x48 has the mask 0x4, which is counter 2 alone.
struct counter_constraint test_constraints[] = {
    counter_constraint_make(0x00c0, X86_CONSTRAINT_FIXED_MASK, (1ull << 32) | 0xF),  // instructions
    EVENT_CONSTRAINT(0x48, 0x4),
    EVENT_CONSTRAINT_END,
};

// Ties an event code to a companion register and the bits its value may have. With the mask 0xff,
// config1 = 0x12 is accepted for 0x01b7 and 0x100 is refused. The accessible flags are set by
// model_setup.
struct extra_msr_rule test_rules[] = {
    EXTRA_MSR_RULE(0x01b7, 0x1a6, 0xffff, 0xff, EXTRA_REG_RSP_0),
    EXTRA_MSR_RULE(0x01bb, 0x1a7, 0xffff, 0xff, EXTRA_REG_RSP_1),
    EXTRA_MSR_RULE_END,
};

// The state that model_setup overwrites and model_teardown puts back. There is one slot, so a
// second setup before the teardown would save the model in place of the real state.
struct saved_state {
  struct x86_pmu_record desc;
  const struct x86_pmu_hw_ops *hw;
  struct x86_pmu_cpu_state cpuc;
  struct counter_constraint unconstrained;
} saved;

int after_del_calls;
// Installed as the after_del hook; add_del_txn uses the count to see that a delete reaches the
// hook inside a transaction as well as outside one.
void count_after_del(struct perf_event *) { after_del_calls++; }

// Puts a processor with the given counters in place of the real description: gp general-purpose
// and fixed fixed-function counters, each `bits` wide, and period_max as the longest period
// programmed at once. Saving comes first, then the wipe, then the new description, and the hooks
// are bound when it is complete. Cases change single fields of x86_pmu_desc afterwards.
void model_setup(int gp, int fixed, int bits, u64 period_max) {
  saved.desc = x86_pmu_desc;
  saved.hw = x86_pmu_hw;
  saved.cpuc = *x86_pmu_this_cpu();
  saved.unconstrained = x86_unconstrained;
  memset(&x86_pmu_desc, 0, sizeof(x86_pmu_desc));
  memset(x86_pmu_this_cpu(), 0, sizeof(struct x86_pmu_cpu_state));
  pmu_model_reset(gp, fixed, bits);
  // From here on the PMU code reaches the model's registers through these operations.
  x86_pmu_hw = &pmu_model_ops;

  // The tables and rules are shared by all cases, so they get their starting values on each setup.
  memset(cache_table, 0, sizeof(cache_table));
  memset(cache_extra, 0, sizeof(cache_extra));
  cache_table[0][0][0] = 0x0143;  // L1D read access
  cache_extra[0][0][0] = 0x55;
  cache_table[0][1][1] = ~0ull;   // L1D write miss: not valid
  test_rules[0].accessible = true;
  test_rules[1].accessible = false;

  struct x86_pmu_record *d = &x86_pmu_desc;
  d->name = "model";
  d->version = 1;
  d->on_interrupt = x86_pmu_handle_irq;
  d->select_msr_base = MSR_ARCH_PERFMON_EVENTSEL0;
  d->counter_msr_base = MSR_ARCH_PERFMON_PERFCTR0;
  d->generic_event_config = map_generic;
  d->generic_event_count = 10;
  d->generic_counters = gp;
  d->fixed_counters = fixed;
  d->counter_bits = bits;
  // 48 bits give 0xFFFFFFFFFFFF. The shift needs a width below 64.
  d->counter_mask = (1ull << bits) - 1;
  d->has_apic = 1;
  d->period_max = period_max;
  d->constraint_of = x86_get_event_constraints;
  d->constraints = test_constraints;
  d->companion_rules = test_rules;
  // Mode 1 is what the "rdpmc" file shows at first, and it lets configure_table expect the
  // RDPMC_ALLOWED flag on each opened event.
  d->rdpmc_mode = 1;
  d->events_show = x86_event_sysfs_show;
  d->cache_events = cache_table;
  d->cache_extra_regs = cache_extra;
  d->after_del = count_after_del;
  x86_pmu_bind_hooks();
  after_del_calls = 0;
}

// Cases destroy their events before this call, so that on_destroy still runs under the description
// the events were opened with. The rdpmc switch counts are not part of the saved state; a case
// that moves them has to bring them back itself.
void model_teardown(void) {
  x86_pmu_desc = saved.desc;
  x86_pmu_hw = saved.hw;
  *x86_pmu_this_cpu() = saved.cpuc;
  x86_unconstrained = saved.unconstrained;
}

// Makes a zeroed event that leads its own group, or returns null when memory is short. It is not
// opened yet: the caller runs x86_pmu_event_init, or fills in the x86 fields by hand. An interval
// of 0 makes a counting event, any other value a sampling one.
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
  // With a whole interval remaining, the first period set-up programs all of it: an interval of
  // 100 starts the counter at -100.
  e->period_remaining = (s64)interval;
  e->state = PERF_STATE_ACTIVE;
  return e;
}

// Serves opened and refused events alike, because a refused open leaves on_destroy null. Cases
// that skip x86_pmu_event_init use plain kfree, as there is nothing to give back.
void event_free(struct perf_event *e) {
  if (!e) return;
  if (e->on_destroy) e->on_destroy(e);
  kfree(e);
}

// ---- configure ----

constexpr u64 USR = ARCH_PERFMON_EVENTSEL_USR, OS = ARCH_PERFMON_EVENTSEL_OS, INT = ARCH_PERFMON_EVENTSEL_INT;
// One byte for each field: CACHE(0, 1, 1) is 0x10100, which selects cache_table[0][1][1].
constexpr u64 CACHE(u64 c, u64 op, u64 res) { return c | (op << 8) | (res << 16); }

// Opens one event per row and compares the result code and the select value. Each event is
// destroyed before the next row, and the active count must be back at 0 after a success and after
// a refusal.
void configure_table(struct ktest *t) {
  struct row {
    const char *what;
    u32 type;
    u64 config, flags, config1, user_regs;
    int ret;
    u64 hw_config;
  };
  // Bits of the select register that a raw configuration may not decide. User and kernel counting
  // come from the attribute flags instead, and the interrupt bit is added to each event, so the
  // expected values carry USR, OS and INT whatever the row passes here.
  const u64 priv_and_more = (1ull << 16) | (1ull << 17) | (1ull << 19) | (1ull << 20) | (1ull << 21) | (1ull << 22);
  // In the row for edge, inv and cmask, 0x058400c0 holds cmask 5 and bits 23 and 18. Adding USR,
  // OS and INT (0x130000) gives 0x059700c0. The precision row sets the field at bit 15 to 1, while
  // the model without PEBS allows 0.
  const row rows[] = {
      {"raw: bits 16, 17, 19-22 ignored", PERF_TYPE_RAW, 0x00c0 | priv_and_more, 0, 0, 0, 0, 0x00c0 | USR | OS | INT},
      {"raw: no user mode", PERF_TYPE_RAW, 0x00c0 | priv_and_more, perf_attr_skip_user, 0, 0, 0, 0x00c0 | OS | INT},
      {"raw: no kernel mode", PERF_TYPE_RAW, 0x00c0 | priv_and_more, perf_attr_skip_kernel, 0, 0, 0, 0x00c0 | USR | INT},
      {"raw: edge, inv, cmask kept", PERF_TYPE_RAW, 0x058400c0, 0, 0, 0, 0, 0x059700c0},
      {"raw: transaction bits dropped", PERF_TYPE_RAW, 0x3000000c0ull, 0, 0, 0, 0, 0x00c0 | USR | OS | INT},
      {"hardware: instructions", PERF_TYPE_HARDWARE, 1, 0, 0, 0, 0, 0x00c0 | USR | OS | INT},
      {"hardware: unsupported", PERF_TYPE_HARDWARE, 7, 0, 0, 0, -ENOENT, 0},
      {"hardware: not valid", PERF_TYPE_HARDWARE, 8, 0, 0, 0, -EINVAL, 0},
      {"hardware: id past the map", PERF_TYPE_HARDWARE, 10, 0, 0, 0, -EINVAL, 0},
      {"cache: L1D read access", PERF_TYPE_HW_CACHE, CACHE(0, 0, 0), 0, 0, 0, 0, 0x0143 | USR | OS | INT},
      {"cache: bits 24 up ignored", PERF_TYPE_HW_CACHE, CACHE(0, 0, 0) | (0xFFull << 24), 0, 0, 0, 0, 0x0143 | USR | OS | INT},
      {"cache: result 2", PERF_TYPE_HW_CACHE, CACHE(0, 0, 2), 0, 0, 0, -EINVAL, 0},
      {"cache: operation 3", PERF_TYPE_HW_CACHE, CACHE(0, 3, 0), 0, 0, 0, -EINVAL, 0},
      {"cache: cache 7", PERF_TYPE_HW_CACHE, CACHE(7, 0, 0), 0, 0, 0, -EINVAL, 0},
      {"cache: entry 0", PERF_TYPE_HW_CACHE, CACHE(1, 0, 0), 0, 0, 0, -ENOENT, 0},
      {"cache: entry all ones", PERF_TYPE_HW_CACHE, CACHE(0, 1, 1), 0, 0, 0, -EINVAL, 0},
      {"software type", PERF_TYPE_SOFTWARE, 0, 0, 0, 0, -ENOENT, 0},
      {"breakpoint type", PERF_TYPE_BREAKPOINT, 0, 0, 0, 0, -ENOENT, 0},
      {"precision above max_precise", PERF_TYPE_RAW, 0x00c0, 1ull << 15, 0, 0, -EOPNOTSUPP, 0},
      {"extended user registers", PERF_TYPE_RAW, 0x00c0, 0, 0, 1ull << 32, -EINVAL, 0},
      {"companion value in range", PERF_TYPE_RAW, 0x01b7, 0, 0x12, 0, 0, 0x01b7 | USR | OS | INT},
      {"companion value out of range", PERF_TYPE_RAW, 0x01b7, 0, 0x100, 0, -EINVAL, 0},
      {"companion register inaccessible", PERF_TYPE_RAW, 0x01bb, 0, 0x1, 0, -ENXIO, 0},
  };
  model_setup(4, 0, 48, 0x7FFFFFFF);
  for (const row &r : rows) {
    struct perf_event *e = event_new(r.type, r.config, r.flags, 0);
    if (!e) break;
    e->attr.config1 = r.config1;
    e->attr.user_regs_mask = r.user_regs;
    // The register mask is requested only by the row that has one; its bit 32 is what gets the
    // event refused.
    if (r.user_regs) e->attr.sample_kinds = perf_sample_with_user_regs;
    int ret = x86_pmu_event_init(e);
    // The check returns whether it held, so the row is named only on a failure.
    if (!KT_EXPECT_EQ(t, ret, r.ret)) printk(KERN_INFO "row: %s\n", r.what);
    if (ret == 0) {
      if (!KT_EXPECT_EQ(t, e->x86.hw_config, r.hw_config)) printk(KERN_INFO "row: %s\n", r.what);
      // Opening reserves the hardware but places nothing: the counter stays -1 until the event is
      // added and scheduled.
      KT_EXPECT_EQ(t, e->x86.counter, -1);
      KT_EXPECT_TRUE(t, (e->x86.x86_flags & PERF_X86_EVENT_RDPMC_ALLOWED) != 0);
      // A counting event runs with the longest period.
      KT_EXPECT_EQ(t, e->period, 0x7FFFFFFFull);
    } else {
      // Without a destructor, event_free below only frees the memory and cannot release a
      // reservation twice.
      KT_EXPECT_TRUE(t, e->on_destroy == nullptr);
    }
    event_free(e);
    KT_EXPECT_EQ(t, atomic_read(&x86_active_events), 0);
  }
  // The cache event's companion value and the companion register slot.
  struct perf_event *e = event_new(PERF_TYPE_HW_CACHE, CACHE(0, 0, 0), 0, 0);
  KT_EXPECT_EQ(t, x86_pmu_event_init(e), 0);
  // The event was made with config1 = 0, so 0x55 can only come from cache_extra.
  KT_EXPECT_EQ(t, e->attr.config1, 0x55ull);
  event_free(e);
  e = event_new(PERF_TYPE_RAW, 0x01b7, 0, 0);
  e->attr.config1 = 0x12;
  KT_EXPECT_EQ(t, x86_pmu_event_init(e), 0);
  // The first rule matched: its register and slot are copied to the event, and config1 becomes the
  // value to write there.
  KT_EXPECT_EQ(t, e->x86.extra_reg.msr, 0x1a6u);
  KT_EXPECT_EQ(t, e->x86.extra_reg.value, 0x12ull);
  KT_EXPECT_EQ(t, e->x86.extra_reg.slot, (int)EXTRA_REG_RSP_0);
  event_free(e);
  // Without a PMU: -ENODEV.
  x86_pmu_desc.on_interrupt = nullptr;
  e = event_new(PERF_TYPE_RAW, 0x00c0, 0, 0);
  KT_EXPECT_EQ(t, x86_pmu_event_init(e), -ENODEV);
  event_free(e);
  model_teardown();
}

// Precision 2 on a PEBS format below 2 takes the IP from the branch
// records: a branch stack the event asks for must take any branch at the
// event's user and kernel levels (the hypervisor level is not recorded);
// without one the event gets any branch at those levels.
void precise_branch_filter(struct ktest *t) {
  // Bits of the branch filter, named here to keep the rows short.
  constexpr u64 ANY = 0x8, U = 0x1, K = 0x2, HV = 0x4;
  struct row {
    const char *what;
    u64 flags, filter;
    bool stack;
    int ret;
    u64 filter_after;
  };
  // In the third row the event counts user and kernel but the filter has only ANY and U, so K is
  // missing and the open is refused. In the fifth row the event excludes the kernel, and the same
  // filter is enough. Without a stack the filter is filled in: skip_kernel alone gives ANY | U,
  // with no hypervisor bit. filter_after is compared only for accepted rows.
  const row rows[] = {
      {"any, user and kernel", 0, ANY | U | K, true, 0, ANY | U | K},
      {"any at every level", 0, ANY | U | K | HV, true, 0, ANY | U | K | HV},
      {"user only asked, kernel counted", 0, ANY | U, true, -EOPNOTSUPP, 0},
      {"calls only", 0, 0x10 | U | K, true, -EOPNOTSUPP, 0},
      {"user event, user branches", perf_attr_skip_kernel | perf_attr_skip_hypervisor, ANY | U, true, 0, ANY | U},
      {"no stack: any at the event's levels", perf_attr_skip_kernel, 0, false, 0, ANY | U},
      {"no stack, every level", 0, 0, false, 0, ANY | U | K},
  };
  model_setup(4, 0, 48, 0x7FFFFFFF);
  x86_pmu_desc.pebs_in_use = 1;  // with branch records: max_precise 2
  x86_pmu_desc.lbr_nr = 4;
  // Must hold before the rows run: precision above the maximum is refused with -EOPNOTSUPP too, so
  // the refusal rows would otherwise pass for another reason.
  KT_ASSERT_EQ(t, x86_pmu_max_precise(), 2);
  for (const row &r : rows) {
    // The precision field starts at bit 15 of the flags, so 2ull << 15 asks for precision 2. The
    // interval makes it a sampling event.
    struct perf_event *e = event_new(PERF_TYPE_RAW, 0x00c0, r.flags | (2ull << 15), 1000);
    if (!e) break;
    e->attr.branch_filter = r.filter;
    if (r.stack) e->attr.sample_kinds = perf_sample_with_branch_stack;
    // Configures the event without the rest of the open, so no counters are reserved and kfree is
    // enough.
    int ret = x86_pmu_configure(e);
    if (!KT_EXPECT_EQ(t, ret, r.ret)) printk(KERN_INFO "row: %s\n", r.what);
    if (!ret && !KT_EXPECT_EQ(t, e->attr.branch_filter, r.filter_after)) printk(KERN_INFO "row: %s\n", r.what);
    kfree(e);
  }
  model_teardown();
}

// Takes the register of counter 2 first, so that opening an event fails partway through the
// reservation, and then checks the rollback and the lifetime of a successful reservation.
void reservation_busy(struct ktest *t) {
  model_setup(4, 0, 48, 0x7FFFFFFF);
  u32 msr = MSR_ARCH_PERFMON_PERFCTR0 + 2;
  // A bit number outside the reservation map means that this processor's registers are not
  // tracked. Taking one would then cause no conflict, and the case has nothing to test.
  if (perfctr_msr_to_bit_on(&boot_cpu_data, msr) >= PERFCTR_RESERVE_BITS) {
    printk(KERN_INFO "x86_pmu: counter reservation not tracked on this processor\n");
    model_teardown();
    return;
  }
  // Returns 1 when the register was free and 0 when it is taken.
  KT_ASSERT_EQ(t, reserve_perfctr_nmi(msr), 1);
  struct perf_event *e = event_new(PERF_TYPE_RAW, 0x00c0, 0, 0);
  KT_EXPECT_EQ(t, x86_pmu_event_init(e), -EBUSY);
  KT_EXPECT_EQ(t, atomic_read(&x86_active_events), 0);
  // Everything taken before the busy register was given back.
  KT_EXPECT_EQ(t, reserve_perfctr_nmi(MSR_ARCH_PERFMON_PERFCTR0), 1);
  // Both test reservations have to go before the next open, which takes all four counters and
  // would find them busy.
  release_perfctr_nmi(MSR_ARCH_PERFMON_PERFCTR0);
  release_perfctr_nmi(msr);
  KT_EXPECT_EQ(t, x86_pmu_event_init(e), 0);
  // Held while the event lives, released by its destruction.
  KT_EXPECT_EQ(t, reserve_perfctr_nmi(msr), 0);
  // Destroying the last event gives the registers back, which the next reservation shows by
  // succeeding.
  event_free(e);
  KT_EXPECT_EQ(t, reserve_perfctr_nmi(msr), 1);
  release_perfctr_nmi(msr);
  model_teardown();
}

// The three exclusive facilities; processor trace beside the others where
// the model allows it.  Each take counts as an active event.
void exclusive_facilities(struct ktest *t) {
  model_setup(4, 0, 48, 0x7FFFFFFF);
  // A facility may be taken more than once and each take is counted. While it is held the other
  // two are refused, and a refused take adds nothing: two takes and two refusals leave the count
  // at 2.
  KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_LBR), 0);
  KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_LBR), 0);
  KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_BTS), -EBUSY);
  KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_PT), -EBUSY);
  KT_EXPECT_EQ(t, atomic_read(&x86_active_events), 2);
  x86_pmu_desc.lbr_with_trace = true;
  KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_PT), 0);
  // Three takes succeeded, so three releases follow, one for each.
  x86_del_exclusive(X86_EXCL_PT);
  x86_del_exclusive(X86_EXCL_LBR);
  x86_del_exclusive(X86_EXCL_LBR);
  x86_pmu_desc.lbr_with_trace = false;
  // BTS is free only after both LBR takes were released; one left over would give -EBUSY here.
  KT_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_BTS), 0);
  x86_del_exclusive(X86_EXCL_BTS);
  KT_EXPECT_EQ(t, atomic_read(&x86_active_events), 0);
  model_teardown();
}

// ---- periods and the update ----

struct perf_event *event_on_counter0(u64 period) {
  // Puts the event on counter 0 by hand, without opening or scheduling it, so that the period
  // set-up and the update can be tested alone. Nothing is reserved, and the callers release it
  // with kfree.
  struct perf_event *e = event_new(PERF_TYPE_RAW, 0x00c0, 0, period);
  if (!e) return nullptr;
  e->x86.counter = 0;
  e->x86.config_msr = MSR_ARCH_PERFMON_EVENTSEL0;
  e->x86.counter_msr = MSR_ARCH_PERFMON_PERFCTR0;
  e->x86.rdpmc_number = 0;
  return e;
}

// The model minimum used by period_table: 5 and 16 become 32, while 64 stays as it is.
u64 floor32(struct perf_event *, u64 period) { return period < 32 ? 32 : period; }

// Runs the period set-up on a chosen remainder. The return value is 1 when a new period was
// started and 0 when the current one goes on. The counter gets the negated distance, so that it
// overflows after that many events.
void period_table(struct ktest *t) {
  struct row {
    u64 period;
    s64 remaining;
    s64 left;        // programmed
    int ret;
    s64 remaining_after;
  };
  // With period 1000 and -999 remaining, adding a period leaves 1. The counter is programmed with
  // 2, but period_remaining keeps the true 1. In the last row only 0x7FFFFFFF is programmed, while
  // the remainder keeps the whole 0x100000000, so the rest is counted in later rounds.
  const row rows[] = {
      {1000, -2000, 1000, 1, 1000},  // at or below -period: one full period
      {1000, -1000, 1000, 1, 1000},
      {1000, -999, 2, 1, 1},         // a new period of 1 programs 2
      {1000, 0, 1000, 1, 1000},
      {1000, 1, 2, 0, 1},
      {1000, 500, 500, 0, 500},
      {0x100000000ull, 0x100000000ll, 0x7FFFFFFF, 0, 0x100000000ll},  // clipped to period_max
  };
  model_setup(4, 0, 48, 0x7FFFFFFF);
  for (const row &r : rows) {
    struct perf_event *e = event_on_counter0(r.period);
    if (!e) break;
    e->period_remaining = r.remaining;
    KT_EXPECT_EQ(t, x86_perf_event_set_period(e), r.ret);
    KT_EXPECT_EQ(t, e->period_remaining, r.remaining_after);
    // last_raw holds the full 64-bit negative value, while the register keeps its low 48 bits: for
    // 2 these are ...FFFE in 64 bits and 0xFFFFFFFFFFFE. last_programmed has the positive
    // distance.
    KT_EXPECT_EQ(t, e->last_raw, (u64)-r.left);
    KT_EXPECT_EQ(t, pmu_model_read(MSR_ARCH_PERFMON_PERFCTR0), (u64)-r.left & ((1ull << 48) - 1));
    KT_EXPECT_EQ(t, x86_pmu_this_cpu()->last_programmed[0], (u64)r.left);
    // period_last is checked only where a new period began.
    if (r.ret) KT_EXPECT_EQ(t, e->period_last, r.period);
    kfree(e);
  }
  // A model minimum: the programmed value is raised, a period the
  // minimum would change is refused at open and at a period change.
  x86_pmu_desc.period_floor = floor32;
  struct perf_event *e = event_on_counter0(1000);
  KT_ASSERT_TRUE(t, e != nullptr);
  // Five events remain, but the counter is programmed with -32 because of the minimum.
  e->period_remaining = 5;
  x86_perf_event_set_period(e);
  KT_EXPECT_EQ(t, e->last_raw, (u64)-32);
  KT_EXPECT_EQ(t, x86_cpu_pmu.validate_period(e, 16), -EINVAL);
  KT_EXPECT_EQ(t, x86_cpu_pmu.validate_period(e, 64), 0);
  // floor32 would turn 0 into 32, yet 0 is accepted: the minimum does not apply to a period of
  // zero.
  KT_EXPECT_EQ(t, x86_cpu_pmu.validate_period(e, 0), 0);
  kfree(e);
  // The same rule at open: 16 would be raised to 32, so the event is refused.
  e = event_new(PERF_TYPE_RAW, 0x00c0, 0, 16);
  KT_EXPECT_EQ(t, x86_pmu_event_init(e), -EINVAL);
  event_free(e);
  model_teardown();
}

// Moves the counter from prev to now and checks what the update adds. The difference is taken
// within the counter's width and its top bit is read as a sign.
void update_sign_extends(struct ktest *t) {
  struct row {
    int bits;
    u64 prev, now;
    s64 delta;
  };
  // In the first row 0x10 - 0xFFFFFFFFFFF0 is 0x20 within 48 bits, so wrapping past zero loses
  // nothing. In the 40-bit row the difference has all 40 bits set and counts as -1.
  const row rows[] = {
      {48, 0xFFFFFFFFFFF0ull, 0x10, 0x20},   // wrapped past zero
      {48, 0x100, 0x180, 0x80},
      {32, 0xFFFFFF00ull, 0x100, 0x200},
      {40, 0, 0xFFFFFFFFFFull, -1},          // the top bit is a sign
      {48, 0x800000000000ull, 0x7FFFFFFFFFFFull, -1},
  };
  for (const row &r : rows) {
    // The width changes from row to row, so each row has its own setup and teardown. The period
    // limit is half the counter's range, 0x7FFFFFFF for 32 bits, which leaves the top bit free for
    // the sign.
    model_setup(2, 0, r.bits, (1ull << (r.bits - 1)) - 1);
    struct perf_event *e = event_on_counter0(0);
    if (!e) break;
    e->last_raw = r.prev;
    e->period_remaining = 1000;
    pmu_model_set(MSR_ARCH_PERFMON_PERFCTR0, r.now);
    KT_EXPECT_EQ(t, x86_perf_event_update(e), r.now);
    KT_EXPECT_EQ(t, atomic64_read(&e->count), r.delta);
    // What was counted is taken off the remainder: 1000 - 0x20 is 968, and a delta of -1 raises it
    // to 1001.
    KT_EXPECT_EQ(t, e->period_remaining, 1000 - r.delta);
    KT_EXPECT_EQ(t, e->last_raw, r.now);
    kfree(e);
    model_teardown();
  }
}

// ---- overflows as real NMIs ----

volatile int overflows_seen;
// Runs from the NMI while the test spins on the counter, which is volatile so that the wait loops
// read it afresh each time.
void count_overflow(struct perf_event *, void *, struct saved_regs *) { overflows_seen++; }

// The name is also the key by which overflow_nmi unregisters the handler.
struct nmi_action test_pmi = {nullptr, perf_event_nmi_handler, 0, 0, "PMI"};

// Follows a period from scheduling to delivery: two events are placed, the model counts until one
// overflows, and the NMI it sends runs the real handler, which has to count, call back and program
// the next period.
void overflow_nmi(struct ktest *t) {
  model_setup(2, 0, 48, 0x7FFFFFFF);
  // With no constraints, both events may take either counter, and they are placed in the order of
  // their adding.
  x86_pmu_desc.constraints = nullptr;
  KT_ASSERT_EQ(t, __register_nmi_handler(NMI_LOCAL, &test_pmi), 0);
  struct perf_event *a = event_new(PERF_TYPE_HARDWARE, 1, 0, 100);
  struct perf_event *b = event_new(PERF_TYPE_HARDWARE, 0, 0, 1000);
  KT_ASSERT_TRUE(t, a && b);
  a->overflow_handler = count_overflow;
  b->overflow_handler = count_overflow;
  KT_ASSERT_EQ(t, x86_pmu_event_init(a), 0);
  KT_ASSERT_EQ(t, x86_pmu_event_init(b), 0);
  x86_pmu_apic_vector_setup();
  KT_EXPECT_EQ(t, pmu_model_regs.lvtpc, (u32)APIC_LVTPC_DM_NMI);

  // Interrupts stay off and the PMU disabled while both events are added; the enable then programs
  // them together.
  unsigned long flags = arch_local_irq_save();
  x86_cpu_pmu.disable(&x86_cpu_pmu);
  KT_EXPECT_EQ(t, x86_pmu_add(a, PERF_EF_START), 0);
  KT_EXPECT_EQ(t, x86_pmu_add(b, PERF_EF_START), 0);
  x86_pmu_enable(&x86_cpu_pmu);
  arch_local_irq_restore(flags);
  KT_EXPECT_EQ(t, a->x86.counter, 0);
  KT_EXPECT_EQ(t, b->x86.counter, 1);
  KT_EXPECT_EQ(t, pmu_model_read(MSR_ARCH_PERFMON_EVENTSEL0), 0x00c0 | USR | OS | INT | ARCH_PERFMON_EVENTSEL_ENABLE);
  KT_EXPECT_EQ(t, pmu_model_read(MSR_ARCH_PERFMON_PERFCTR0), (u64)-100 & ((1ull << 48) - 1));

  overflows_seen = 0;
  u32 perf_irqs = irq_stat.apic_perf_irqs;
  // Counter 0 starts at -100. After 99 events it stands at -1 and has not overflowed; the single
  // event further down takes it to 0 and raises the interrupt.
  KT_EXPECT_FALSE(t, pmu_model_count(0, 99));
  KT_EXPECT_FALSE(t, pmu_model_count(1, 10));
  KT_EXPECT_TRUE(t, pmu_model_count(0, 1));
  // The wait is bounded, so a lost NMI shows up as a failed check and not as a hang.
  for (int i = 0; i < 1000000 && !overflows_seen; i++) cpu_relax();
  KT_EXPECT_EQ(t, overflows_seen, 1);  // counter 1 still has its top bit set
  KT_EXPECT_EQ(t, pmu_model_regs.nmis_sent, 1u);
  // Compared with the value read before, because the interrupt statistic is not reset for the
  // test.
  KT_EXPECT_EQ(t, irq_stat.apic_perf_irqs, perf_irqs + 1);
  KT_EXPECT_EQ(t, atomic64_read(&a->count), 100);
  // The handler re-armed the entry and programmed the next period.
  KT_EXPECT_EQ(t, pmu_model_regs.lvtpc, (u32)APIC_LVTPC_DM_NMI);
  KT_EXPECT_EQ(t, pmu_model_read(MSR_ARCH_PERFMON_PERFCTR0), (u64)-100 & ((1ull << 48) - 1));
  // A second period overflows again.
  KT_EXPECT_TRUE(t, pmu_model_count(0, 100));
  for (int i = 0; i < 1000000 && overflows_seen < 2; i++) cpu_relax();
  KT_EXPECT_EQ(t, overflows_seen, 2);

  flags = arch_local_irq_save();
  x86_pmu_del(a, 0);
  x86_pmu_del(b, 0);
  arch_local_irq_restore(flags);
  // Counter 1 never completed its period of 1000, yet its 10 events must be in the count once the
  // event is removed.
  KT_EXPECT_EQ(t, atomic64_read(&b->count), 10);
  unregister_nmi_handler(NMI_LOCAL, "PMI");
  event_free(a);
  event_free(b);
  // No active event: an NMI is not ours.
  KT_EXPECT_EQ(t, perf_event_nmi_handler(NMI_LOCAL, nullptr), 0);
  model_teardown();
}

// ---- the assignment search ----

void assign_table(struct ktest *t) {
  // Index 32 in an assignment is fixed counter 0, so its bit in a counter mask is bit 32.
  constexpr u64 FIX0 = 1ull << 32;
  struct ev {
    u64 counters;
    int flags, overlap;
  };
  struct row {
    const char *what;
    int n;
    ev evs[4];
    int gpmax;
    int unassigned;
    int assign[4];
  };
  // In the first row 0x9 allows counters 0 and 3. Taking 0 leaves only counter 1 for the two
  // events on 0x3, so the search goes back to the marked event and moves it to 3, which gives {3,
  // 0, 1}. Without the mark it does not go back and one event is left over. In the pair row the
  // first event fills counters 0 and 1, so the next gets 2.
  const row rows[] = {
      {"overlap fallback moves the first event", 3, {{0x9, 0, 1}, {0x3, 0, 0}, {0x3, 0, 0}}, 4, 0, {3, 0, 1}},
      {"without the overlap mark it fails", 3, {{0x9, 0, 0}, {0x3, 0, 0}, {0x3, 0, 0}}, 4, 1, {}},
      {"instructions take fixed counter 0", 2, {{FIX0 | 0xF, 0, 0}, {0xF, 0, 0}}, 4, 0, {32, 0}},
      {"counter-0 event placed first", 2, {{0xF, 0, 0}, {0x1, 0, 0}}, 4, 0, {1, 0}},
      {"third event on two counters", 3, {{0x3, 0, 0}, {0x3, 0, 0}, {0x3, 0, 0}}, 2, 1, {}},
      {"general-purpose limit", 2, {{0xF, 0, 0}, {0xF, 0, 0}}, 1, 1, {}},
      {"a counter pair takes two", 2, {{0xF, PERF_X86_EVENT_PAIR, 0}, {0xF, 0, 0}}, 4, 0, {0, 2}},
  };
  for (const row &r : rows) {
    struct counter_constraint cs[4];
    const struct counter_constraint *cp[4];
    // The range of weights the search is to cover. Events with fewer possible counters go first,
    // which is why the one limited to counter 0 gets it although it is second in its row.
    int wmin = 64, wmax = 0;
    for (int i = 0; i < r.n; i++) {
      // Event code and mask are 0 because the search is handed its constraints directly; only
      // counters, flags and the overlap mark matter here.
      cs[i] = counter_constraint_make(0, 0, r.evs[i].counters, r.evs[i].flags, r.evs[i].overlap);
      cp[i] = &cs[i];
      if (cs[i].weight < wmin) wmin = cs[i].weight;
      if (cs[i].weight > wmax) wmax = cs[i].weight;
    }
    int assign[4] = {-1, -1, -1, -1};
    int left = perf_assign_events(cp, r.n, wmin, wmax, r.gpmax, assign);
    if (!KT_EXPECT_EQ(t, left, r.unassigned)) printk(KERN_INFO "row: %s\n", r.what);
    // A failed search promises no assignment, so the array is checked only for complete ones.
    if (r.unassigned) continue;
    for (int i = 0; i < r.n; i++)
      if (!KT_EXPECT_EQ(t, assign[i], r.assign[i])) printk(KERN_INFO "row: %s, event %d\n", r.what, i);
  }
}

// ---- add, delete, enable, transactions ----

void add_del_txn(struct ktest *t) {
  // Three counters; events 0x11 and 0x13 both want counter 0.
  model_setup(3, 0, 48, 0x7FFFFFFF);
  static struct counter_constraint only0[] = {EVENT_CONSTRAINT(0x11, 0x1), EVENT_CONSTRAINT(0x13, 0x1),
                                              UEVENT_CONSTRAINT(0x8000, 0x1), EVENT_CONSTRAINT_END};
  x86_pmu_desc.constraints = only0;
  struct perf_event *e[3];
  for (int i = 0; i < 3; i++) {
    // The codes are 0x11, 0x12 and 0x13. The first and the last are limited to counter 0, while
    // 0x12 may go to any of the three.
    e[i] = event_new(PERF_TYPE_RAW, 0x11 + (u64)i, 0, 0);
    KT_ASSERT_TRUE(t, e[i] != nullptr);
    KT_ASSERT_EQ(t, x86_pmu_event_init(e[i]), 0);
  }
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  struct pmu *pmu = &x86_cpu_pmu;
  // Interrupts stay off for the whole sequence, so that nothing else runs on this CPU and changes
  // the state cpuc points to between the checks.
  unsigned long flags = arch_local_irq_save();
  // Starts the nesting from a known depth, as the check for balanced disables further down expects
  // 0.
  pmu->disable_depth = 0;
  perf_pmu_disable_nested(pmu);
  KT_EXPECT_EQ(t, x86_pmu_add(e[0], PERF_EF_START), 0);
  KT_EXPECT_EQ(t, x86_pmu_add(e[1], PERF_EF_START), 0);
  // No counter for the third: refused, and the first two stay.
  KT_EXPECT_EQ(t, x86_pmu_add(e[2], PERF_EF_START), -EINVAL);
  KT_EXPECT_EQ(t, cpuc->nr_collected, 2);
  // Accepted events count as new until the enable writes them to counters; after it nr_new is 0.
  KT_EXPECT_EQ(t, cpuc->nr_new, 2);
  // A refused top-down metric event leaves no metric counted.
  x86_pmu_desc.perf_capabilities = 1ull << 15;
  struct perf_event *metric = event_new(PERF_TYPE_RAW, 0x8000, 0, 0);
  KT_ASSERT_TRUE(t, metric != nullptr);
  // This event is not opened, so its select value is set by hand and kfree releases it.
  metric->x86.hw_config = 0x8000 | USR | OS | INT;
  // only0 limits 0x8000 to counter 0, which e[0] already needs. The metric counted while
  // collecting has to be taken back together with the event.
  KT_EXPECT_EQ(t, x86_pmu_add(metric, PERF_EF_START), -EINVAL);
  KT_EXPECT_EQ(t, cpuc->nr_metrics, 0);
  KT_EXPECT_EQ(t, cpuc->nr_collected, 2);
  x86_pmu_desc.perf_capabilities = 0;
  kfree(metric);
  perf_pmu_enable_nested(pmu);
  KT_EXPECT_EQ(t, e[0]->x86.counter, 0);
  KT_EXPECT_EQ(t, e[1]->x86.counter, 1);
  KT_EXPECT_EQ(t, cpuc->nr_new, 0);
  KT_EXPECT_EQ(t, pmu_model_read(MSR_ARCH_PERFMON_EVENTSEL0 + 1), 0x12 | USR | OS | INT | ARCH_PERFMON_EVENTSEL_ENABLE);
  // A tag changes when an event is programmed onto a counter anew. Equal tags later show that
  // rescheduling left the event where it was.
  u64 tag0 = e[0]->x86.prev_tag, tag1 = e[1]->x86.prev_tag;

  // An add transaction defers the check to the commit; a failed commit
  // leaves it open, and the cancel shrinks the collection back.
  x86_pmu_txn_begin(pmu, PERF_TXN_ADD);
  // Accepted although counter 0 is taken, because inside the transaction only the collection
  // limits are checked. The commit tries the whole placement and fails.
  KT_EXPECT_EQ(t, x86_pmu_add(e[2], PERF_EF_START), 0);
  KT_EXPECT_EQ(t, cpuc->nr_collected, 3);
  KT_EXPECT_EQ(t, x86_pmu_txn_commit(pmu), -EINVAL);
  KT_EXPECT_EQ(t, cpuc->txn_kind, (unsigned int)PERF_TXN_ADD);
  // Deleting inside the transaction only calls after_del.
  x86_pmu_del(e[2], 0);
  KT_EXPECT_EQ(t, after_del_calls, 1);
  KT_EXPECT_EQ(t, cpuc->nr_collected, 3);
  x86_pmu_txn_cancel(pmu);
  KT_EXPECT_EQ(t, cpuc->txn_kind, 0u);
  KT_EXPECT_EQ(t, cpuc->nr_collected, 2);
  KT_EXPECT_EQ(t, cpuc->nr_new, 0);
  // The begin disables the PMU and a failed commit does not enable it again; the cancel does, so
  // the depth is balanced.
  KT_EXPECT_EQ(t, pmu->disable_depth, 0);
  // The placed events kept their counters without a new tag.
  KT_EXPECT_EQ(t, e[0]->x86.prev_tag, tag0);
  KT_EXPECT_EQ(t, e[0]->x86.counter, 0);

  // Deleting the first event frees counter 0 for the third.
  perf_pmu_disable_nested(pmu);
  // Outside a transaction the delete really removes the event: the collection shrinks to one and
  // the enable bit of counter 0 is cleared.
  x86_pmu_del(e[0], 0);
  KT_EXPECT_EQ(t, after_del_calls, 2);
  KT_EXPECT_EQ(t, cpuc->nr_collected, 1);
  KT_EXPECT_EQ(t, pmu_model_read(MSR_ARCH_PERFMON_EVENTSEL0) & ARCH_PERFMON_EVENTSEL_ENABLE, 0ull);
  x86_pmu_txn_begin(pmu, PERF_TXN_ADD);
  KT_EXPECT_EQ(t, x86_pmu_add(e[2], PERF_EF_START), 0);
  // Now 0x13 can have counter 0 while 0x12 stays on counter 1, so the commit succeeds. The outer
  // disable still holds, and the registers are checked after the enable that follows.
  KT_EXPECT_EQ(t, x86_pmu_txn_commit(pmu), 0);
  perf_pmu_enable_nested(pmu);
  // The placed event still owns its counter and is left alone.
  KT_EXPECT_EQ(t, e[1]->x86.counter, 1);
  KT_EXPECT_EQ(t, e[2]->x86.counter, 0);
  KT_EXPECT_EQ(t, e[1]->x86.prev_tag, tag1);
  KT_EXPECT_EQ(t, pmu_model_read(MSR_ARCH_PERFMON_EVENTSEL0), 0x13 | USR | OS | INT | ARCH_PERFMON_EVENTSEL_ENABLE);
  KT_EXPECT_EQ(t, pmu_model_read(MSR_ARCH_PERFMON_EVENTSEL0 + 1), 0x12 | USR | OS | INT | ARCH_PERFMON_EVENTSEL_ENABLE);

  // An event added without the start flag stays stopped.
  perf_pmu_disable_nested(pmu);
  x86_pmu_del(e[2], 0);
  KT_EXPECT_EQ(t, x86_pmu_add(e[0], 0), 0);
  perf_pmu_enable_nested(pmu);
  // The event owns counter 0, but it is marked stopped and its enable bit stays clear.
  KT_EXPECT_TRUE(t, (e[0]->hw_state & PERF_HES_ARCH) != 0);
  KT_EXPECT_EQ(t, e[0]->x86.counter, 0);
  KT_EXPECT_EQ(t, pmu_model_read(MSR_ARCH_PERFMON_EVENTSEL0) & ARCH_PERFMON_EVENTSEL_ENABLE, 0ull);
  x86_pmu_del(e[0], 0);
  x86_pmu_del(e[1], 0);
  KT_EXPECT_EQ(t, cpuc->nr_collected, 0);
  arch_local_irq_restore(flags);
  for (int i = 0; i < 3; i++) event_free(e[i]);
  model_teardown();
}

// Collection limits inside an add transaction (no schedule pass): the count
// is held against the limit plus the metrics already counted before a
// metric event counts itself, and a fifth metric event is refused.
void collection_limits(struct ktest *t) {
  model_setup(2, 0, 48, 0x7FFFFFFF);
  x86_pmu_desc.perf_capabilities = 1ull << 15;  // top-down metrics
  struct perf_event *e[7];
  // Entries 0 and 1 are ordinary events and entries 2 to 6 are metrics. The last repeats 0x8000 so
  // that there is a fifth metric to refuse.
  const u64 configs[7] = {0x11, 0x12, 0x8000, 0x8100, 0x8200, 0x8300, 0x8000};
  for (int i = 0; i < 7; i++) {
    e[i] = event_new(PERF_TYPE_RAW, configs[i], 0, 0);
    KT_ASSERT_TRUE(t, e[i] != nullptr);
  }
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  struct pmu *pmu = &x86_cpu_pmu;
  unsigned long flags = arch_local_irq_save();
  pmu->disable_depth = 0;
  struct row {
    const char *what;
    int adds[6];  // indices into e, -1 ends
    int refused;  // index of the add refused with -EINVAL, -1 none
    int collected, metrics;
  };
  // With two counters, the first row is full at 2 and its metric is refused, since 2 is not below
  // 2 + 0. In the second row each accepted metric raises the limit by one: 1 against 2, 2 against
  // 3, 3 against 4 and 4 against 5. In the last row the fifth metric would pass that test with 4
  // against 6, and is refused for being the fifth.
  const row rows[] = {
      {"a metric at a full collection", {0, 1, 2, -1}, 2, 2, 0},
      {"four metrics beside one event", {0, 2, 3, 4, 5, -1}, -1, 5, 4},
      {"a fifth metric", {2, 3, 4, 5, 6, -1}, 4, 4, 4},
  };
  for (const row &r : rows) {
    x86_pmu_txn_begin(pmu, PERF_TXN_ADD);
    for (int i = 0; i < 6 && r.adds[i] >= 0; i++) {
      // `refused` is a position in adds, not an index into e.
      int want = i == r.refused ? -EINVAL : 0;
      if (!KT_EXPECT_EQ(t, x86_pmu_add(e[r.adds[i]], PERF_EF_START), want)) printk(KERN_INFO "row: %s\n", r.what);
    }
    KT_EXPECT_EQ(t, cpuc->nr_collected, r.collected);
    KT_EXPECT_EQ(t, cpuc->nr_metrics, r.metrics);
    // The cancel has to take both counts back to 0, which also gives the next row an empty
    // collection.
    x86_pmu_txn_cancel(pmu);
    KT_EXPECT_EQ(t, cpuc->nr_collected, 0);
    KT_EXPECT_EQ(t, cpuc->nr_metrics, 0);
  }
  arch_local_irq_restore(flags);
  for (int i = 0; i < 7; i++) kfree(e[i]);
  model_teardown();
}

// Opening an event tries out its whole group on an empty PMU. The leader must be set before the
// open, because the trial collects the leader, its linked siblings and the new event.
void group_validation(struct ktest *t) {
  model_setup(2, 0, 48, 0x7FFFFFFF);
  x86_pmu_desc.constraints = nullptr;
  struct perf_event *leader = event_new(PERF_TYPE_RAW, 0x11, 0, 0);
  struct perf_event *sib = event_new(PERF_TYPE_RAW, 0x12, 0, 0);
  struct perf_event *third = event_new(PERF_TYPE_RAW, 0x13, 0, 0);
  KT_ASSERT_TRUE(t, leader && sib && third);
  KT_ASSERT_EQ(t, x86_pmu_event_init(leader), 0);
  sib->group_leader = leader;
  KT_EXPECT_EQ(t, x86_pmu_event_init(sib), 0);
  // Linked only after its own open, which had already counted it as the new event.
  list_add_tail(&sib->sibling_entry, &leader->sibling_list);
  third->group_leader = leader;
  // A group of three on two counters does not validate.
  KT_EXPECT_EQ(t, x86_pmu_event_init(third), -EINVAL);
  // An event no counter can take does not validate alone.
  static struct counter_constraint none[] = {EVENT_CONSTRAINT(0x48, 0), EVENT_CONSTRAINT_END};
  x86_pmu_desc.constraints = none;
  struct perf_event *lone = event_new(PERF_TYPE_RAW, 0x48, 0, 0);
  // The mask 0 leaves no counter at all, so even a group of one is refused.
  KT_EXPECT_EQ(t, x86_pmu_event_init(lone), -EINVAL);
  event_free(lone);
  // Unlinked before it is freed, so that the leader's list does not point at released memory.
  list_del(&sib->sibling_entry);
  event_free(third);
  event_free(sib);
  event_free(leader);
  KT_EXPECT_EQ(t, atomic_read(&x86_active_events), 0);
  model_teardown();
}

// ---- sysfs files, rdpmc and user pages ----

struct device_attribute_file *group_attr(const struct sysfs_attribute_group *g, const char *name) {
  // Walks the list up to its null end and returns the file that holds the matching attribute, or
  // null. It pays no regard to attr_visible, so hidden files are found too; sysfs_files relies on
  // this for "stalled-cycles-frontend".
  for (struct sysfs_attribute **a = g->attrs; *a; a++)
    if (!strcmp((*a)->name, name)) return container_of(*a, struct device_attribute_file, attr);
  return nullptr;
}

// Calls the show, store and visibility operations directly, with no mounted sysfs and a null
// device. registered_cpu_pmu reads the same files through the file system.
void sysfs_files(struct ktest *t) {
  model_setup(4, 0, 48, 0x7FFFFFFF);
  char *page = (char *)get_zeroed_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  const struct sysfs_attribute_group *top = x86_pmu_attr_groups[0], *events = x86_pmu_attr_groups[2],
                                     *caps = x86_pmu_attr_groups[3];
  KT_EXPECT_TRUE(t, top->name == nullptr);
  KT_EXPECT_STREQ(t, x86_pmu_attr_groups[1]->name, "format");
  KT_EXPECT_STREQ(t, events->name, "events");
  KT_EXPECT_STREQ(t, caps->name, "caps");

  // "rdpmc": 2 then 0 leaves one "never" reference and no "always" one.
  struct device_attribute_file *rdpmc = group_attr(top, "rdpmc");
  KT_ASSERT_TRUE(t, rdpmc != nullptr);
  KT_EXPECT_EQ(t, rdpmc->attr.mode, 0600);
  // Other users may hold references on these switches, so the checks are relative to the starting
  // values.
  int never0 = atomic_read(&rdpmc_never), always0 = atomic_read(&rdpmc_always);
  KT_EXPECT_EQ(t, rdpmc->show(nullptr, rdpmc, page), 2);
  KT_EXPECT_STREQ(t, page, "1\n");
  // A store returns the number of bytes taken. Mode 2 holds a reference on rdpmc_always and mode 0
  // one on rdpmc_never; going from one to the other drops the old reference.
  KT_EXPECT_EQ(t, rdpmc->store(nullptr, rdpmc, "2\n", 2), 2);
  KT_EXPECT_EQ(t, atomic_read(&rdpmc_always), always0 + 1);
  KT_EXPECT_EQ(t, rdpmc->store(nullptr, rdpmc, "0", 1), 1);
  KT_EXPECT_EQ(t, atomic_read(&rdpmc_never), never0 + 1);
  KT_EXPECT_EQ(t, atomic_read(&rdpmc_always), always0);
  KT_EXPECT_EQ(t, rdpmc->store(nullptr, rdpmc, "3", 1), -EINVAL);
  KT_EXPECT_EQ(t, rdpmc->store(nullptr, rdpmc, "x", 1), -EINVAL);
  // A number past the word's range is above 2 too.
  KT_EXPECT_EQ(t, rdpmc->store(nullptr, rdpmc, "99999999999999999999", 20), -EINVAL);
  x86_pmu_desc.rdpmc_unusable = 1;
  KT_EXPECT_EQ(t, rdpmc->store(nullptr, rdpmc, "1", 1), -ENOTSUPP);
  x86_pmu_desc.rdpmc_unusable = 0;
  // Going back to mode 1 drops the last reference. It has to happen before the teardown, which
  // restores the mode but not the two counts.
  KT_EXPECT_EQ(t, rdpmc->store(nullptr, rdpmc, "1", 1), 1);
  KT_EXPECT_EQ(t, atomic_read(&rdpmc_never), never0);
  KT_EXPECT_EQ(t, x86_pmu_desc.rdpmc_mode, 1);

  // "events": generic ids the model lacks are hidden.
  struct device_attribute_file *ins = group_attr(events, "instructions");
  KT_ASSERT_TRUE(t, ins != nullptr);
  // The index passed here is the generic event id: 1 for instructions and 7 for the stalled
  // cycles, whose map entry is 0.
  KT_EXPECT_EQ(t, events->attr_visible(nullptr, &ins->attr, 1), 0444);
  KT_EXPECT_GT(t, ins->show(nullptr, ins, page), 0);
  KT_EXPECT_STREQ(t, page, "event=0xc0\n");
  struct device_attribute_file *stalled = group_attr(events, "stalled-cycles-frontend");
  KT_ASSERT_TRUE(t, stalled != nullptr);
  KT_EXPECT_EQ(t, events->attr_visible(nullptr, &stalled->attr, 7), 0);
  // With a count of 1 only id 0 is left, so instructions is hidden although its map entry is still
  // valid.
  x86_pmu_desc.generic_event_count = 1;
  KT_EXPECT_EQ(t, events->attr_visible(nullptr, &ins->attr, 1), 0);
  x86_pmu_desc.generic_event_count = 10;

  struct row {
    u64 config;
    const char *text;
  };
  // The umask is left out when it is 0, and the event code is printed even when it is 0. In the
  // last row bits 20 and 22 are set, the interrupt and enable bits, and neither appears in the
  // text.
  const row rows[] = {
      {0x00c0, "event=0xc0\n"},
      {0x013c, "event=0x3c,umask=0x01\n"},
      {0x00c4 | (1ull << 18) | (1ull << 19) | (1ull << 21) | (1ull << 23), "event=0xc4,edge,pc,any,inv\n"},
      {0x05a3 | (1ull << 23) | (3ull << 24), "event=0xa3,umask=0x05,inv,cmask=0x03\n"},
      {0x0000 | (1ull << 20) | (1ull << 22), "event=0x00\n"},
  };
  for (const row &r : rows) {
    x86_event_sysfs_show(page, r.config);
    KT_EXPECT_STREQ(t, page, r.text);
  }

  // "format" lists and "caps".
  struct sysfs_attribute_group fmt = {"format", nullptr, nullptr, x86_intel_format_attrs, nullptr};
  struct device_attribute_file *any = group_attr(&fmt, "any");
  KT_ASSERT_TRUE(t, any != nullptr);
  any->show(nullptr, any, page);
  KT_EXPECT_STREQ(t, page, "config:21\n");
  struct sysfs_attribute_group fmt1 = {"format", nullptr, nullptr, x86_intel_v1_format_attrs, nullptr};
  KT_EXPECT_TRUE(t, group_attr(&fmt1, "any") == nullptr);
  struct device_attribute_file *cmask = group_attr(&fmt1, "cmask");
  KT_ASSERT_TRUE(t, cmask != nullptr);
  cmask->show(nullptr, cmask, page);
  KT_EXPECT_STREQ(t, page, "config:24-31\n");
  struct device_attribute_file *mp = group_attr(caps, "max_precise");
  KT_ASSERT_TRUE(t, mp != nullptr);
  mp->show(nullptr, mp, page);
  KT_EXPECT_STREQ(t, page, "0\n");
  x86_pmu_desc.pebs_in_use = 1;
  // Puts 2 into the PEBS format field, which starts at bit 8. The same file read before gave 0, so
  // the value is worked out at each read.
  x86_pmu_desc.perf_capabilities = 2ull << 8;
  mp->show(nullptr, mp, page);
  KT_EXPECT_STREQ(t, page, "2\n");
  free_pages((unsigned long)page, 0);
  model_teardown();
}

void user_reads(struct ktest *t) {
  model_setup(4, 0, 48, 0x7FFFFFFF);
  struct perf_event *e = event_new(PERF_TYPE_RAW, 0x00c0, 0, 0);
  KT_ASSERT_TRUE(t, e != nullptr);
  KT_ASSERT_EQ(t, x86_pmu_event_init(e), 0);
  e->x86.rdpmc_number = 1;
  // The index is the rdpmc number plus one, because 0 tells user space that it may not read the
  // counter, as the check near the end of this case shows.
  KT_EXPECT_EQ(t, x86_pmu_user_counter_index(e), 2);

  // Mapping counts of an address space.
  struct x86_mm_context *ctx = x86_mm_context_of(&init_mm);
  int before = atomic_read(&ctx->perf_rdpmc_allowed);
  x86_pmu_on_map(e, &init_mm);
  x86_pmu_on_map(e, &init_mm);
  KT_EXPECT_EQ(t, atomic_read(&ctx->perf_rdpmc_allowed), before + 2);
  x86_pmu_on_unmap(e, &init_mm);
  x86_pmu_on_unmap(e, &init_mm);
  KT_EXPECT_EQ(t, atomic_read(&ctx->perf_rdpmc_allowed), before);

  // This CPU's PCE bit follows the two switches and the mapping count of
  // the address space it runs (interrupts off, so that no task switch
  // changes that address space meanwhile).
  struct {
    int never, always, maps;
    bool pce;
  } const pce_cases[] = {
      {0, 0, 0, false}, {0, 0, 1, true}, {1, 0, 1, false}, {0, 1, 0, true}, {1, 1, 0, true}, {0, 0, 0, false},
  };
  // One result for each case, plus two for the mapping and unmapping after the loop. They are
  // stored while interrupts are off and checked once they are on again.
  bool pce_seen[sizeof(pce_cases) / sizeof(pce_cases[0]) + 2] = {};
  bool pce_run = false;
  unsigned long irqf;
  local_irq_save(irqf);
  struct mm_struct *cur = cpu_tlbstate.loaded_mm;
  struct x86_mm_context *cctx = cur ? x86_mm_context_of(cur) : nullptr;
  // The cases overwrite the three counts, so they run only if all of them are 0. The last row sets
  // them back to 0, which leaves things as they were and makes the mapping after the loop a first
  // one.
  if (cctx && (cctx->cpu_mask & 1) && atomic_read(&cctx->perf_rdpmc_allowed) == 0 && atomic_read(&rdpmc_never) == 0 &&
      atomic_read(&rdpmc_always) == 0) {
    pce_run = true;
    size_t i = 0;
    for (const auto &c : pce_cases) {
      atomic_set(&rdpmc_never, c.never);
      atomic_set(&rdpmc_always, c.always);
      atomic_set(&cctx->perf_rdpmc_allowed, c.maps);
      // Sets the bit when always is held, or when never is not held and there is a mapping. So {1,
      // 1, 0} gives true and {1, 0, 1} gives false.
      x86_cr4_update_pce();
      pce_seen[i++] = (read_cr4() & X86_CR4_PCE) != 0;
    }
    // A first mapping of the running address space sets it, the last
    // unmapping clears it.
    x86_pmu_on_map(e, cur);
    pce_seen[i++] = (read_cr4() & X86_CR4_PCE) != 0;
    x86_pmu_on_unmap(e, cur);
    pce_seen[i++] = (read_cr4() & X86_CR4_PCE) != 0;
  }
  local_irq_restore(irqf);
  if (pce_run) {
    size_t i = 0;
    for (const auto &c : pce_cases) KT_EXPECT_EQ(t, pce_seen[i++], c.pce);
    KT_EXPECT_TRUE(t, pce_seen[i]);
    KT_EXPECT_FALSE(t, pce_seen[i + 1]);
  } else {
    printk(KERN_INFO "x86_pmu: no address space of its own, or rdpmc switches held; PCE cases skipped\n");
  }

  // The user page's architecture fields.
  struct perf_user_page *up = (struct perf_user_page *)kzalloc(sizeof(*up), GFP_KERNEL);
  KT_ASSERT_TRUE(t, up != nullptr);
  // Presets bits 3, 4 and 5 so that the update has something to clear; bit 5 is not its concern
  // and must survive.
  up->user_caps = (1ull << 3) | (1ull << 4) | (1ull << 5);
  arch_perf_update_userpage(e, up, 12345);
  KT_EXPECT_EQ(t, up->counter_width, 48);
  KT_EXPECT_TRUE(t, (up->user_caps & (1ull << 2)) != 0);
  KT_EXPECT_TRUE(t, (up->user_caps & (1ull << 5)) != 0);  // untouched
  // Whether time can be read from user space depends on the processor's time stamp counter, so
  // both outcomes are checked.
  bool tsc_time = (up->user_caps & (1ull << 3)) != 0;
  if (tsc_time) {
    KT_EXPECT_NE(t, up->tc_mult, 0u);
    KT_EXPECT_TRUE(t, (up->user_caps & (1ull << 4)) != 0);
    KT_EXPECT_EQ(t, up->tc_offset, up->tc_zero - 12345);
    // An event with a clock of its own cannot use the zero-based conversion, so bit 4 goes away
    // while the rest of the update runs as before.
    e->attr.flags |= perf_attr_use_clock_id;
    arch_perf_update_userpage(e, up, 12345);
    KT_EXPECT_TRUE(t, (up->user_caps & (1ull << 4)) == 0);
  } else {
    KT_EXPECT_TRUE(t, (up->user_caps & (1ull << 4)) == 0);
  }
  e->x86.x86_flags &= ~PERF_X86_EVENT_RDPMC_ALLOWED;
  KT_EXPECT_EQ(t, x86_pmu_user_counter_index(e), 0);
  arch_perf_update_userpage(e, up, 12345);
  KT_EXPECT_TRUE(t, (up->user_caps & (1ull << 2)) == 0);
  kfree(up);
  event_free(e);
  model_teardown();
}

void sample_flags(struct ktest *t) {
  struct row {
    unsigned long cs, flags, ip;
    u16 misc;
    unsigned long want_ip;
  };
  // The low two bits of cs give the privilege level: 0x7 and 0x103 both end in 3 and count as user
  // mode, misc 2. Bit 2 of 0x7 selects the LDT, and 0x103 >> 3 is entry 32. Bit 3 in flags marks
  // an exact IP and adds 0x4000.
  const row rows[] = {
      {__USER_CS, 0x202, 0x8048000, 2, 0x8048000},
      {__KERNEL_CS, 0x202, 0xC0100000, 1, 0xC0100000},
      {__USER_CS, 0x202 | 0x8, 0x8048000, 2 | 0x4000, 0x8048000},  // exact IP
      {0x7, 0x202, 0x1000, 2, 0x1000},                            // LDT selector: no base
      {0x103, 0x202, 0x1000, 2, 0x1000},                          // past the table: no base
  };
  for (const row &r : rows) {
    struct saved_regs regs = {};
    regs.cs = r.cs;
    regs.flags = r.flags;
    regs.ip = r.ip;
    KT_EXPECT_EQ(t, perf_misc_flags(&regs), r.misc);
    KT_EXPECT_EQ(t, perf_instruction_pointer(&regs), r.want_ip);
  }
}

// "cpu" registered over the model: its files under the event_source bus,
// and a kernel counter going through the core onto a model counter.
void registered_cpu_pmu(struct ktest *t) {
  // A second pmu of the raw type cannot be registered beside the first, so the case gives way to a
  // real one.
  if (perf_pmu_by_type(PERF_TYPE_RAW)) {
    printk(KERN_INFO "x86_pmu: a raw-type pmu is registered already\n");
    return;
  }
  model_setup(4, 0, 48, 0x7FFFFFFF);
  // The format list and the groups have to be in place before the registration, which creates the
  // files from them.
  x86_pmu_desc.format_attributes = x86_intel_v1_format_attrs;
  x86_pmu_attr_groups_setup();
  KT_ASSERT_EQ(t, perf_pmu_register(&x86_cpu_pmu, "cpu", PERF_TYPE_RAW), 0);
  {
    // Lives in a block of its own, so the view is gone before the counter is opened.
    device_fixture::sysfs_view sys;
    KT_EXPECT_STREQ(t, sys.read("bus/event_source/devices/cpu/type"), "4\n");
    KT_EXPECT_STREQ(t, sys.read("bus/event_source/devices/cpu/rdpmc"), "1\n");
    KT_EXPECT_STREQ(t, sys.read("bus/event_source/devices/cpu/format/cmask"), "config:24-31\n");
    KT_EXPECT_FALSE(t, device_fixture::sys_exists(sys.mnt, "bus/event_source/devices/cpu/format/any"));
    KT_EXPECT_STREQ(t, sys.read("bus/event_source/devices/cpu/events/branch-instructions"), "event=0xc4\n");
    // A file that attr_visible hides is not created at all.
    KT_EXPECT_FALSE(t, device_fixture::sys_exists(sys.mnt, "bus/event_source/devices/cpu/events/stalled-cycles-frontend"));
    KT_EXPECT_STREQ(t, sys.read("bus/event_source/devices/cpu/caps/max_precise"), "0\n");
    KT_EXPECT_EQ(t, sys.write("bus/event_source/devices/cpu/rdpmc", "2"), 1);
    // The write takes effect on this CPU at once: mode 2 sets the bit and mode 0 clears it. The
    // last write returns to mode 1, so that no reference on the switches is left.
    KT_EXPECT_TRUE(t, (read_cr4() & X86_CR4_PCE) != 0);
    KT_EXPECT_EQ(t, sys.write("bus/event_source/devices/cpu/rdpmc", "0"), 1);
    KT_EXPECT_TRUE(t, (read_cr4() & X86_CR4_PCE) == 0);
    KT_EXPECT_EQ(t, sys.write("bus/event_source/devices/cpu/rdpmc", "1"), 1);
  }
  struct perf_open_attr attr = {};
  // The event has the hardware type, yet it reaches this pmu, which is registered for raw events.
  // Id 4 becomes 0x00c4, and skipping the kernel leaves out the OS bit.
  attr.type = PERF_TYPE_HARDWARE;
  attr.size = PERF_ATTR_SIZE_CURRENT;
  attr.config = 4;  // branch instructions
  attr.flags = perf_attr_skip_kernel;
  struct perf_event *e = perf_event_create_kernel_counter(&attr, 0, nullptr, nullptr, nullptr);
  if (KT_EXPECT_FALSE(t, IS_ERR(e))) {
    KT_EXPECT_EQ(t, pmu_model_read(MSR_ARCH_PERFMON_EVENTSEL0), 0x00c4 | USR | INT | ARCH_PERFMON_EVENTSEL_ENABLE);
    // Counted in the model's register only; the read has to fetch the 1234 from there while the
    // event is still running.
    pmu_model_count(0, 1234);
    u64 enabled, running;
    KT_EXPECT_EQ(t, perf_event_read_value(e, &enabled, &running), 1234ull);
    perf_event_release_kernel(e);
    KT_EXPECT_EQ(t, pmu_model_read(MSR_ARCH_PERFMON_EVENTSEL0) & ARCH_PERFMON_EVENTSEL_ENABLE, 0ull);
  }
  KT_EXPECT_EQ(t, atomic_read(&x86_active_events), 0);
  perf_pmu_unregister(&x86_cpu_pmu);
  model_teardown();
}

// The register dump (SysRq 'p'): the global registers from version 2,
// then each counter's select, count and last programmed value.
void register_dump(struct ktest *t) {
  model_setup(2, 1, 48, 0x7FFFFFFF);
  // Model_setup gives version 1, for which the global registers are not part of the dump.
  x86_pmu_desc.version = 2;
  // Each register gets a value of its own, so that a line showing the wrong register does not
  // match.
  pmu_model_set(MSR_CORE_PERF_GLOBAL_CTRL, 0x100000003ull);
  pmu_model_set(MSR_ARCH_PERFMON_EVENTSEL0 + 1, 0x5300c4);
  pmu_model_set(MSR_ARCH_PERFMON_FIXED_CTR0, 0x77);
  x86_pmu_this_cpu()->counting_mask = 0x2;
  x86_pmu_this_cpu()->last_programmed[1] = 0x64;
  static char buf[2048];
  struct ktest_capture c;
  ktest_capture_begin(&c, buf, sizeof(buf));
  x86_pmu_print_debug_registers();
  ktest_capture_end(&c);
  const char *lines[] = {
      "CPU#0: ctrl:       0000000100000003\n",
      "CPU#0: active:     0000000000000002\n",
      "CPU#0:   gen-PMC1 ctrl:  00000000005300c4\n",
      "CPU#0:   gen-PMC1 left:  0000000000000064\n",
      "CPU#0: fixed-PMC0 count: 0000000000000077\n",
  };
  // Looks for each line anywhere in the output, so further lines and their order do not matter.
  for (const char *l : lines)
    if (!KT_EXPECT_TRUE(t, strstr(buf, l) != nullptr)) printk(KERN_INFO "missing: %s", l);
  KT_EXPECT_TRUE(t, strstr(buf, "pebs:") == nullptr);
  // Without general-purpose counters nothing is printed.
  x86_pmu_desc.generic_counters = 0;
  ktest_capture_begin(&c, buf, sizeof(buf));
  x86_pmu_print_debug_registers();
  ktest_capture_end(&c);
  KT_EXPECT_EQ(t, c.len, 0u);
  model_teardown();
}

// The cases share the saved slot and the tables, but those that need the model set it up
// themselves, so they do not depend on this order.
const struct ktest_case cases[] = {
    KTEST_CASE(configure_table), KTEST_CASE(precise_branch_filter), KTEST_CASE(reservation_busy), KTEST_CASE(exclusive_facilities), KTEST_CASE(period_table),
    KTEST_CASE(update_sign_extends), KTEST_CASE(overflow_nmi), KTEST_CASE(assign_table),
    KTEST_CASE(add_del_txn), KTEST_CASE(collection_limits), KTEST_CASE(group_validation), KTEST_CASE(sysfs_files),
    KTEST_CASE(user_reads), KTEST_CASE(sample_flags), KTEST_CASE(registered_cpu_pmu),
    KTEST_CASE(register_dump),
};

}  // namespace

KTEST_SUITE(x86_pmu, cases);
// The model under a processor of the other vendor (the real CPU is not touched).
KTEST_CONFIG(x86_pmu, "max", "-cpu max", "");
