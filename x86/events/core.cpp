// The x86 core PMU: the description record, event initialisation and the
// generic configure, counter reads with the sign-extending update, the
// period set-up, start and stop, the generic counter operations, the
// overflow interrupt and the hardware reservation.
#include "../../kernel/perf/perf_internal.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/mutex.h"
#include "nolvo/sched_clock.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/nmi.h"
#include "nolvo/x86/perf_event.h"
#include "nolvo/x86/perfctr_reserve.h"
#include "nolvo/x86/pmu.h"
#include "pmu_internal.h"

// Drives the processor's general counters through x86_pmu_desc, a table of model values and hooks
// that x86_pmu_bind_hooks completes with the generic functions. x86_pmu_event_init reserves the
// hardware, turns the attributes into hw_config and checks that the event can be placed. Starting
// an event loads its counter with the negative of the events left and enables it; an overflow
// enters perf_event_nmi_handler, and the model's interrupt hook, x86_pmu_handle_irq in the generic
// case, updates the count, sets the next period and reports the sample. The per-CPU state records
// which event sits on which counter, and the handler and the stop-all and start-all loops work
// from it.
struct x86_pmu_record x86_pmu_desc;

namespace {
struct x86_pmu_cpu_state cpu_state0;
}

// Hands out the same state for every caller: there is one processor, so no CPU number is needed.
struct x86_pmu_cpu_state *x86_pmu_this_cpu(void) { return &cpu_state0; }

// Filled in by x86_pmu_bind_hooks once the number of counters is known; until then it allows no
// counter.
struct counter_constraint x86_unconstrained;
const struct counter_constraint x86_empty_constraint = {0, 0, 0, 0, 0, 0, 0};

// Counts open events and holders of exclusive facilities together. While it is zero,
// perf_event_nmi_handler leaves the interrupt to others.
atomic_t x86_active_events;

const struct counter_constraint *x86_get_event_constraints(struct x86_pmu_cpu_state *, int,
                                                          struct perf_event *event) {
  const struct counter_constraint *c = counter_constraint_lookup(x86_pmu_desc.constraints, event->x86.hw_config);
  if (!c) return &x86_unconstrained;
  // The flags of the matching table entry stick to the event, where later steps such as the period
  // set-up test them.
  event->x86.x86_flags |= (u32)c->flags;
  return c;
}

// The first match wins, so a narrow entry has to stand before a broader one. A weight of -1 ends
// the table, and a null table matches nothing.
const struct counter_constraint *counter_constraint_lookup(const struct counter_constraint *table, u64 config) {
  if (!table) return nullptr;
  for (const struct counter_constraint *c = table; c->weight != -1; c++)
    if (counter_constraint_matches(c, config)) return c;
  return nullptr;
}

u32 x86_pmu_config_addr(int index) {
  // Without the hook the registers are consecutive and the index is the offset. The second
  // argument asks for the select register when true and for the counter register when false.
  int off = x86_pmu_desc.msr_offset ? x86_pmu_desc.msr_offset(index, true) : index;
  return x86_pmu_desc.select_msr_base + (u32)off;
}

u32 x86_pmu_event_addr(int index) {
  int off = x86_pmu_desc.msr_offset ? x86_pmu_desc.msr_offset(index, false) : index;
  return x86_pmu_desc.counter_msr_base + (u32)off;
}

u32 x86_pmu_rdpmc_index(int index) {
  return (u32)(x86_pmu_desc.rdpmc_index_of ? x86_pmu_desc.rdpmc_index_of(index) : index);
}

// ---- hardware reservation ----

namespace {

DEFINE_MUTEX(pmc_reserve_mutex);
atomic_t pmc_refcount;

// Takes all counter registers, then all select registers, or nothing: on failure each one already
// taken is given back. If the select register of counter 2 is refused, selects 1 and 0 are
// released and then every counter register.
bool reserve_pmc_hardware(void) {
  int i, n = x86_pmu_desc.generic_counters;
  for (i = 0; i < n; i++)
    if (!reserve_perfctr_nmi(x86_pmu_event_addr(i))) goto perfctr_fail;
  for (i = 0; i < n; i++)
    if (!reserve_evntsel_nmi(x86_pmu_config_addr(i))) goto eventsel_fail;
  return true;
eventsel_fail:
  while (--i >= 0) release_evntsel_nmi(x86_pmu_config_addr(i));
  // All counter registers were taken by this point, so the loop below has to start from n and not
  // from the select that failed.
  i = n;
perfctr_fail:
  while (--i >= 0) release_perfctr_nmi(x86_pmu_event_addr(i));
  return false;
}

void release_pmc_hardware(void) {
  for (int i = 0; i < x86_pmu_desc.generic_counters; i++) {
    release_perfctr_nmi(x86_pmu_event_addr(i));
    release_evntsel_nmi(x86_pmu_config_addr(i));
  }
}

}  // namespace

int x86_reserve_hardware(void) {
  // While someone already holds the hardware a further user just adds a reference, without the
  // mutex. The step from 0 to 1 is refused here and made under the lock.
  if (atomic_inc_not_zero(&pmc_refcount)) return 0;
  int err = 0;
  mutex_lock(&pmc_reserve_mutex);
  // Checked again under the mutex, as another caller may have reserved the hardware while this one
  // waited.
  if (atomic_read(&pmc_refcount) == 0) {
    if (!reserve_pmc_hardware()) err = -EBUSY;
    else reserve_ds_buffers();
    // An overflow interrupt that came while no event was active left the
    // entry masked (nothing handled it): the first event unmasks it.
    if (!err) x86_pmu_lvtpc_write(APIC_LVTPC_DM_NMI);
  }
  // Raised only after the reservation is complete; a count above zero lets others pass the fast
  // path without any check.
  if (!err) atomic_inc(&pmc_refcount);
  mutex_unlock(&pmc_reserve_mutex);
  return err;
}

void x86_release_hardware(void) {
  mutex_lock(&pmc_reserve_mutex);
  // The last reference is dropped under the mutex, so a new first user cannot begin reserving
  // until the registers and buffers are released.
  if (atomic_dec_and_test(&pmc_refcount)) {
    release_pmc_hardware();
    release_ds_buffers();
  }
  mutex_unlock(&pmc_reserve_mutex);
}

// Processor trace shares with the branch facilities where the model says so:
// it is then neither counted nor checked.
int x86_add_exclusive(unsigned int what) {
  if (what >= (unsigned int)X86_EXCL_MAX) return -EINVAL;
  // A facility already in use gains another user without the lock. A first user goes through the
  // mutex, where a user of any other kind means -EBUSY; two first users of different kinds cannot
  // both pass.
  if (!(x86_pmu_desc.lbr_with_trace && what == (unsigned int)X86_EXCL_PT) &&
      !atomic_inc_not_zero(&x86_pmu_desc.exclusive_users[what])) {
    mutex_lock(&pmc_reserve_mutex);
    for (unsigned int i = 0; i < (unsigned int)X86_EXCL_MAX; i++) {
      if (i != what && atomic_read(&x86_pmu_desc.exclusive_users[i])) {
        mutex_unlock(&pmc_reserve_mutex);
        return -EBUSY;
      }
    }
    atomic_inc(&x86_pmu_desc.exclusive_users[what]);
    mutex_unlock(&pmc_reserve_mutex);
  }
  atomic_inc(&x86_active_events);
  return 0;
}

void x86_del_exclusive(unsigned int what) {
  if (what >= (unsigned int)X86_EXCL_MAX) return;
  // Must test the same condition as x86_add_exclusive, or a count that was never raised would be
  // lowered.
  if (!(x86_pmu_desc.lbr_with_trace && what == (unsigned int)X86_EXCL_PT))
    atomic_dec(&x86_pmu_desc.exclusive_users[what]);
  atomic_dec(&x86_active_events);
}

// ---- configuration ----

namespace {

bool is_sampling(struct perf_event *event) { return event->attr.sample_interval != 0; }

bool excludes(struct perf_event *event, u64 flag) { return (event->attr.flags & flag) != 0; }

// Branch-filter bits of the privilege levels and "any branch".
enum : u64 { BR_USER = 0x1, BR_KERNEL = 0x2, BR_ANY = 0x8, BR_CALL_STACK = 1ull << 11 };

// The event's privilege levels as branch-filter bits: user and kernel (the
// processor records no hypervisor level).
u64 event_privilege_bits(struct perf_event *event) {
  u64 m = 0;
  if (!excludes(event, perf_attr_skip_user)) m |= BR_USER;
  if (!excludes(event, perf_attr_skip_kernel)) m |= BR_KERNEL;
  return m;
}

}  // namespace

int x86_pmu_extra_regs(u64 config, struct perf_event *event) {
  const struct extra_msr_rule *r = x86_pmu_desc.companion_rules;
  if (!r) return 0;
  // A rule with msr 0 ends the table, and the first rule whose event matches decides. An event
  // without a rule succeeds and its config1 is not looked at.
  for (; r->msr; r++) {
    if (r->event != (config & r->config_mask)) continue;
    // Bits outside the valid mask are refused here, before the value can reach a register through
    // enable_event_hw.
    if (event->attr.config1 & ~r->valid_mask) return -EINVAL;
    if (!r->accessible) return -ENXIO;
    event->x86.extra_reg.slot = r->slot;
    event->x86.extra_reg.msr = r->msr;
    event->x86.extra_reg.value = event->attr.config1;
    break;
  }
  return 0;
}

namespace {

int set_ext_hw_attr(struct perf_event *event) {
  u64 config = event->attr.config;
  // The config packs three table indices into its low bytes: 0x10003 is cache 3, operation 0,
  // result 1. Each is checked against its limit before the table is read.
  u64 cache = config & 0xFF, op = (config >> 8) & 0xFF, result = (config >> 16) & 0xFF;
  if (cache >= (u64)PERF_COUNT_HW_CACHE_MAX || op >= (u64)PERF_COUNT_HW_CACHE_OP_MAX ||
      result >= (u64)PERF_COUNT_HW_CACHE_RESULT_MAX)
    return -EINVAL;
  if (!x86_pmu_desc.cache_events) return -ENOENT;
  u64 val = x86_pmu_desc.cache_events[cache][op][result];
  // In the table 0 marks a combination the processor does not offer, and all ones a combination
  // that makes no sense.
  if (val == 0) return -ENOENT;
  if (val == ~0ull) return -EINVAL;
  event->x86.hw_config |= val;
  // Overwrites the caller's config1 with the table's value, which x86_pmu_extra_regs then checks
  // and stores like a raw event's.
  event->attr.config1 = x86_pmu_desc.cache_extra_regs ? x86_pmu_desc.cache_extra_regs[cache][op][result] : 0;
  return x86_pmu_extra_regs(val, event);
}

}  // namespace

int x86_setup_perfctr(struct perf_event *event) {
  // A counting event gets the longest period the counter allows. It still overflows now and then,
  // which lets the handler add up the count before the narrow counter wraps unnoticed.
  if (!is_sampling(event)) {
    event->period = x86_pmu_desc.period_max;
    event->period_last = event->period;
    event->period_remaining = (s64)event->period;
  }
  switch (event->attr.type) {
  case PERF_TYPE_RAW:
    return x86_pmu_extra_regs(event->attr.config, event);
  case PERF_TYPE_HW_CACHE:
    return set_ext_hw_attr(event);
  default:
    break;
  }
  u64 id = event->attr.config;
  if (id >= (u64)x86_pmu_desc.generic_event_count || !x86_pmu_desc.generic_event_config) return -EINVAL;
  u64 v = x86_pmu_desc.generic_event_config((int)id);
  if (v == 0) return -ENOENT;
  if (v == ~0ull) return -EINVAL;
  event->x86.hw_config |= v;
  return 0;
}

// Checks the request first, builds hw_config from the privilege levels and raw bits next, and
// leaves the event code of the other types to x86_setup_perfctr, which ORs it in. That order
// matters, because hw_config is assigned afresh here.
int x86_pmu_configure(struct perf_event *event) {
  int precision = perf_event_precision(event);
  if (precision > 0) {
    if (precision > x86_pmu_max_precise()) return -EOPNOTSUPP;
    if (!is_sampling(event)) return -EINVAL;
  }
  if (precision > 1 && ((x86_pmu_desc.perf_capabilities >> 8) & 0xF) < 2) {
    // The IP is fixed up from the branch records: a branch stack the event
    // asks for must take every branch at exactly the event's privileges.
    if (event->attr.sample_kinds & perf_sample_with_branch_stack) {
      u64 br = event->attr.branch_filter;
      if (!(br & BR_ANY) || (br & (BR_USER | BR_KERNEL)) != event_privilege_bits(event)) return -EOPNOTSUPP;
    } else {
      event->attr.branch_filter = BR_ANY | event_privilege_bits(event);
    }
  }
  if (event->attr.branch_filter & BR_CALL_STACK) event->attach_flags |= PERF_ATTACH_TASK_DATA;

  event->x86.hw_config = ARCH_PERFMON_EVENTSEL_INT;
  if (!excludes(event, perf_attr_skip_user)) event->x86.hw_config |= ARCH_PERFMON_EVENTSEL_USR;
  if (!excludes(event, perf_attr_skip_kernel)) event->x86.hw_config |= ARCH_PERFMON_EVENTSEL_OS;
  if (event->attr.type == PERF_TYPE_RAW) event->x86.hw_config |= event->attr.config & X86_RAW_EVENT_MASK;

  if (is_sampling(event) && !excludes(event, perf_attr_use_frequency) && x86_pmu_desc.period_floor) {
    u64 p = event->attr.sample_interval;
    // The floor hook returns the nearest period the hardware accepts from below; if it had to
    // raise the requested one, the request is refused rather than changed silently.
    if (x86_pmu_desc.period_floor(event, p) > p) return -EINVAL;
  }

  // User registers have only the low 32 mask bits. The upper half is open to interrupt registers
  // alone, and then only for a precise event on a PMU with extended registers.
  if ((event->attr.sample_kinds & perf_sample_with_user_regs) && (event->attr.user_regs_mask >> 32)) return -EINVAL;
  if ((event->attr.sample_kinds & perf_sample_with_intr_regs) && (event->attr.intr_regs_mask >> 32) &&
      (!(x86_cpu_pmu.capabilities & PERF_PMU_CAP_EXTENDED_REGS) || precision == 0))
    return -EINVAL;

  return x86_setup_perfctr(event);
}

// ---- event initialisation ----

namespace {

void hw_perf_event_destroy(struct perf_event *) {
  x86_release_hardware();
  atomic_dec(&x86_active_events);
}

}  // namespace

int x86_pmu_event_init(struct perf_event *event) {
  switch (event->attr.type) {
  case PERF_TYPE_HARDWARE:
  case PERF_TYPE_HW_CACHE:
  case PERF_TYPE_RAW:
    break;
  default:
    return -ENOENT;
  }
  // A missing interrupt hook means that no model has set up the description, so there is nothing
  // to open an event on.
  if (!x86_pmu_desc.on_interrupt) return -ENODEV;
  int err = x86_reserve_hardware();
  if (err) return err;
  atomic_inc(&x86_active_events);
  // Set as soon as the reservation and the active count are taken, so the error path below can
  // undo both through the same function that a normal close uses.
  event->on_destroy = hw_perf_event_destroy;

  // No counter, CPU or tag yet: -1 and all ones cannot be mistaken for an earlier placement.
  event->x86.counter = -1;
  event->x86.prev_cpu = -1;
  event->x86.prev_tag = ~0ull;
  event->x86.extra_reg.slot = EXTRA_REG_NONE;
  event->x86.extra_reg.allocated = false;
  event->x86.branch_reg.slot = EXTRA_REG_NONE;
  event->x86.branch_reg.allocated = false;

  err = x86_pmu_desc.configure ? x86_pmu_desc.configure(event) : x86_pmu_configure(event);
  if (!err) err = x86_validate_event_placement(event);
  if (err) {
    if (event->on_destroy) event->on_destroy(event);
    event->on_destroy = nullptr;
    return err;
  }
  if (x86_pmu_desc.rdpmc_mode && !(event->x86.x86_flags & PERF_X86_EVENT_LARGE_PEBS))
    event->x86.x86_flags |= PERF_X86_EVENT_RDPMC_ALLOWED;
  return 0;
}

// ---- counter update and period set-up ----

u64 x86_perf_event_update(struct perf_event *event) {
  // An event without a counter register has nothing to read, and its count stays as it is.
  if (!event->x86.counter_msr) return 0;
  if ((event->x86.x86_flags & PERF_X86_EVENT_TOPDOWN) && x86_pmu_desc.topdown_update)
    return x86_pmu_desc.topdown_update(event);
  int shift = 64 - x86_pmu_desc.counter_bits;
  u64 prev, now;
  // An overflow interrupt can update the same event between the two reads. The exchange then fails
  // and the loop starts over, so each advance of the counter is added once.
  do {
    prev = READ_ONCE(event->last_raw);
    now = x86_pmu_rdpmc(event->x86.rdpmc_number);
  } while (!x86_pmu_cmpxchg64(&event->last_raw, prev, now));
  // Both raw values shifted up to bit 63, the difference shifted back
  // arithmetically: wrap-around of a narrow counter is a small delta.
  s64 delta = (s64)((now << shift) - (prev << shift)) >> shift;
  atomic64_add(delta, &event->count);
  // Counts down to the next sample; zero or below tells x86_perf_event_set_period that the period
  // is over.
  event->period_remaining -= delta;
  return now;
}

// Returns 1 when a period has ended and a new one begins, 0 when the current one goes on.
// x86_pmu_handle_irq reports a sample only for 1.
int x86_perf_event_set_period(struct perf_event *event) {
  if (!event->x86.counter_msr) return 0;
  if ((event->x86.x86_flags & PERF_X86_EVENT_TOPDOWN) && x86_pmu_desc.topdown_set_period)
    return x86_pmu_desc.topdown_set_period(event);
  s64 left = event->period_remaining;
  s64 period = (s64)event->period;
  int ret = 0;
  // More than a whole period late, so the overshoot is dropped and a full period starts; adding
  // one period would still leave nothing to count.
  if (left <= -period) {
    left = period;
    event->period_remaining = left;
    event->period_last = (u64)period;
    ret = 1;
  } else if (left <= 0) {
    // A small overshoot shortens the next period and keeps the average rate: with period 1000 and
    // -30 remaining, 970 events are left.
    left += period;
    event->period_remaining = left;
    event->period_last = (u64)period;
    ret = 1;
  }
  if (left < 2) left = 2;
  // Only the programmed value is cut, not period_remaining. A period longer than the counter can
  // hold runs through several overflows, and this function returns 0 for those in between.
  if ((u64)left > x86_pmu_desc.period_max) left = (s64)x86_pmu_desc.period_max;
  if (x86_pmu_desc.period_floor) left = (s64)x86_pmu_desc.period_floor(event, (u64)left);

  int idx = event->x86.counter;
  if (idx >= 0 && idx < X86_PMC_IDX_MAX) x86_pmu_this_cpu()->last_programmed[idx] = (u64)left;
  // The counter counts up from the negative value and overflows after left events. last_raw keeps
  // the full 64 bits; the shifts in x86_perf_event_update discard the ones the counter lacks.
  event->last_raw = (u64)-left;
  u64 raw = (u64)-left & x86_pmu_desc.counter_mask;
  x86_pmu_wrmsr(event->x86.counter_msr, raw);
  if (event->x86.x86_flags & PERF_X86_EVENT_PAIR) x86_pmu_wrmsr(x86_pmu_event_addr(idx + 1), 0xFFFF);
  if (x86_pmu_desc.counter_write_twice) x86_pmu_wrmsr(event->x86.counter_msr, raw);
  perf_event_update_userpage(event);
  return ret;
}

// ---- start and stop ----

void x86_pmu_start(struct perf_event *event, int flags) {
  int idx = event->x86.counter;
  if (WARN_ON_ONCE(!(event->hw_state & PERF_HES_STOPPED))) return;
  if (WARN_ON_ONCE(idx < 0 || idx >= X86_PMC_IDX_MAX)) return;
  if (flags & PERF_EF_RELOAD) {
    // Reloading overwrites the counter, so whatever it held must already be in the count.
    WARN_ON_ONCE(!(event->hw_state & PERF_HES_UPTODATE));
    x86_perf_event_set_period(event);
  }
  event->hw_state = 0;
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  // The event is entered in the per-CPU state before the hardware is enabled, since an overflow
  // may come at once and the handler finds events only through these fields.
  cpuc->event_on_counter[idx] = event;
  cpuc->counting_mask |= 1ull << idx;
  cpuc->started_mask |= 1ull << idx;
  x86_pmu_desc.start_one(event);
  perf_event_update_userpage(event);
}

void x86_pmu_stop(struct perf_event *event, int flags) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  int idx = event->x86.counter;
  // The counting bit makes a second stop harmless: the hardware is touched and the state changed
  // just once. started_mask is left set.
  if (idx >= 0 && idx < X86_PMC_IDX_MAX && (cpuc->counting_mask & (1ull << idx))) {
    x86_pmu_desc.stop_one(event);
    cpuc->counting_mask &= ~(1ull << idx);
    cpuc->event_on_counter[idx] = nullptr;
    WARN_ON_ONCE(event->hw_state & PERF_HES_STOPPED);
    event->hw_state |= PERF_HES_STOPPED;
  }
  if ((flags & PERF_EF_UPDATE) && !(event->hw_state & PERF_HES_UPTODATE)) {
    // The counter update itself: the driver's read of an automatic-reload
    // event goes through the PEBS flush, which passes over an event that
    // no longer counts.
    x86_perf_event_update(event);
    event->hw_state |= PERF_HES_UPTODATE;
  }
}

// ---- the generic counter operations ----

namespace {

void enable_event_hw(struct x86_pmu_cpu_state *cpuc, struct perf_event *event) {
  // The companion register and the paired counter are set before the event's own select, as the
  // write that sets the enable bit starts the counting.
  if (event->x86.extra_reg.slot != EXTRA_REG_NONE && event->x86.extra_reg.msr)
    x86_pmu_wrmsr(event->x86.extra_reg.msr, event->x86.extra_reg.value);
  if (event->x86.x86_flags & PERF_X86_EVENT_PAIR)
    x86_pmu_wrmsr(x86_pmu_config_addr(event->x86.counter + 1), x86_pmu_desc.pair_enable);
  x86_pmu_wrmsr(event->x86.config_msr, (event->x86.hw_config | ARCH_PERFMON_EVENTSEL_ENABLE) & ~cpuc->exclusion_mask);
}

}  // namespace

void x86_pmu_start_one(struct perf_event *event) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  // While the PMU is disabled nothing is written; the event is already in the per-CPU state, from
  // which x86_pmu_start_all enables it.
  if (!cpuc->is_enabled) return;
  enable_event_hw(cpuc, event);
}

void x86_pmu_stop_one(struct perf_event *event) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  // The event's own counter is halted before the paired one that extends it is cleared.
  x86_pmu_wrmsr(event->x86.config_msr, event->x86.hw_config & ~cpuc->exclusion_mask);
  if (event->x86.x86_flags & PERF_X86_EVENT_PAIR) x86_pmu_wrmsr(x86_pmu_config_addr(event->x86.counter + 1), 0);
}

void x86_pmu_stop_all(void) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  for (int idx = 0; idx < x86_pmu_desc.generic_counters; idx++) {
    if (!(cpuc->counting_mask & (1ull << idx))) continue;
    u64 val = x86_pmu_rdmsr(x86_pmu_config_addr(idx));
    // A select already switched off is skipped, and its write with it. The masks and the event
    // table stay untouched, so x86_pmu_start_all can bring the same events back.
    if (!(val & ARCH_PERFMON_EVENTSEL_ENABLE)) continue;
    x86_pmu_wrmsr(x86_pmu_config_addr(idx), val & ~ARCH_PERFMON_EVENTSEL_ENABLE);
    struct perf_event *event = cpuc->event_on_counter[idx];
    if (event && (event->x86.x86_flags & PERF_X86_EVENT_PAIR)) x86_pmu_wrmsr(x86_pmu_config_addr(idx + 1), 0);
  }
}

void x86_pmu_start_all(int) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  for (int idx = 0; idx < x86_pmu_desc.generic_counters; idx++) {
    struct perf_event *event = cpuc->event_on_counter[idx];
    if (!(cpuc->counting_mask & (1ull << idx)) || !event) continue;
    enable_event_hw(cpuc, event);
  }
}

// ---- the overflow interrupt ----

int x86_pmu_handle_irq(struct saved_regs *regs) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  int handled = 0;
  // The local APIC masks this entry when it delivers the interrupt, so without the write no
  // further overflow would arrive.
  x86_pmu_lvtpc_write(APIC_LVTPC_DM_NMI);
  for (int idx = 0; idx < x86_pmu_desc.generic_counters; idx++) {
    if (!(cpuc->counting_mask & (1ull << idx))) continue;
    struct perf_event *event = cpuc->event_on_counter[idx];
    if (!event) continue;
    u64 val = x86_perf_event_update(event);
    // The counter was programmed with a negative value; with its top bit
    // still set it has not passed zero.
    if (val & (1ull << (x86_pmu_desc.counter_bits - 1))) continue;
    handled++;
    struct perf_sample_info data;
    // Taken before x86_perf_event_set_period, which replaces period_last with the period that
    // starts now.
    perf_sample_init(&data, 0, event->period_last);
    if (!x86_perf_event_set_period(event)) continue;
    // Stopped without PERF_EF_UPDATE, so the event is not marked up to date and a later stop with
    // that flag still collects the rest.
    if (perf_overflow_report(event, &data, regs)) x86_pmu_stop(event, 0);
  }
  if (handled) irq_stat.apic_perf_irqs++;
  return handled;
}

// Returns the number of overflows handled; 0 tells the caller that the interrupt was not from
// these counters. The time spent is reported so that the sampling rate can be held in check.
int perf_event_nmi_handler(unsigned int, struct saved_regs *regs) {
  if (!atomic_read(&x86_active_events)) return 0;
  u64 start = sched_clock();
  int ret = x86_pmu_desc.on_interrupt(regs);
  perf_sample_duration_report(sched_clock() - start);
  return ret;
}

// ---- CPU hot-plug ----

int x86_pmu_prepare_cpu(unsigned int cpu) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  // Cleared before the model's hook runs, so that x86_pmu_online_cpu frees only what this bring-up
  // leaves here.
  cpuc->kfree_on_online[0] = nullptr;
  cpuc->kfree_on_online[1] = nullptr;
  return x86_pmu_desc.on_cpu_prepare ? x86_pmu_desc.on_cpu_prepare((int)cpu) : 0;
}

int x86_pmu_dead_cpu(unsigned int cpu) {
  if (x86_pmu_desc.on_cpu_dead) x86_pmu_desc.on_cpu_dead((int)cpu);
  return 0;
}

int x86_pmu_starting_cpu(unsigned int cpu) {
  if (x86_pmu_desc.on_cpu_starting) x86_pmu_desc.on_cpu_starting((int)cpu);
  return 0;
}

int x86_pmu_dying_cpu(unsigned int cpu) {
  if (x86_pmu_desc.on_cpu_dying) x86_pmu_desc.on_cpu_dying((int)cpu);
  return 0;
}

int x86_pmu_online_cpu(unsigned int) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  // Frees what earlier bring-up steps left for this point. Each pointer is reset, or the next time
  // online would free it again.
  for (void *&p : cpuc->kfree_on_online) {
    kfree(p);
    p = nullptr;
  }
  return 0;
}

// ---- exported information ----

void perf_get_x86_pmu_capability(struct x86_pmu_capability *cap) {
  cap->version = x86_pmu_desc.version;
  cap->num_counters_gp = x86_pmu_desc.generic_counters;
  cap->num_counters_fixed = x86_pmu_desc.fixed_counters;
  cap->bit_width_gp = x86_pmu_desc.counter_bits;
  cap->bit_width_fixed = x86_pmu_desc.counter_bits;
  cap->events_mask = x86_pmu_desc.arch_events_missing;
  cap->events_mask_len = x86_pmu_desc.arch_events_len;
}

struct pmu *x86_get_pmu(void) { return &x86_cpu_pmu; }

int x86_perf_rdpmc_index(struct perf_event *event) { return (int)event->x86.rdpmc_number; }

// ---- the "cpu" pmu ----

namespace {

void x86_pmu_disable(struct pmu *) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  if (!x86_pmu_desc.on_interrupt || !cpuc->is_enabled) return;
  cpuc->nr_new = 0;
  // Cleared before the counters stop, with the barrier keeping the compiler from moving the store.
  // An interrupt in between then finds the PMU disabled, and x86_pmu_start_one turns nothing back
  // on.
  cpuc->is_enabled = 0;
  barrier();
  x86_pmu_desc.stop_all();
}

void x86_pmu_read(struct perf_event *event) { x86_pmu_desc.read_count(event); }

void x86_pmu_context_switch(struct perf_ctx *ctx, bool in) {
  if (x86_pmu_desc.on_context_switch) x86_pmu_desc.on_context_switch(ctx, in);
}

void x86_pmu_swap_task_data(struct perf_ctx *prev, struct perf_ctx *next) {
  if (x86_pmu_desc.swap_lbr_data) x86_pmu_desc.swap_lbr_data(prev, next);
}

int x86_pmu_aux_output_check(struct perf_event *event) {
  // Returns 0 for no: both the capability and the model's hook have to agree.
  if (!(x86_cpu_pmu.capabilities & PERF_PMU_CAP_AUX_OUTPUT)) return 0;
  return x86_pmu_desc.aux_output_ok ? x86_pmu_desc.aux_output_ok(event) : 0;
}

int x86_pmu_validate_period(struct perf_event *event, u64 value) {
  if (x86_pmu_desc.period_check && x86_pmu_desc.period_check(event, value)) return -EINVAL;
  // A period is refused when the hardware would have to lengthen it, the same rule
  // x86_pmu_configure applies at opening. Zero skips this test.
  if (value && x86_pmu_desc.period_floor && x86_pmu_desc.period_floor(event, value) > value) return -EINVAL;
  return 0;
}

}  // namespace

struct pmu x86_cpu_pmu = {
    .sysfs_groups = x86_pmu_attr_groups,
    .task_ctx_kind = perf_hw_context,
    .enable = x86_pmu_enable,
    .disable = x86_pmu_disable,
    .event_init = x86_pmu_event_init,
    .on_map = x86_pmu_on_map,
    .on_unmap = x86_pmu_on_unmap,
    .add = x86_pmu_add,
    .del = x86_pmu_del,
    .start = x86_pmu_start,
    .stop = x86_pmu_stop,
    .read = x86_pmu_read,
    .txn_begin = x86_pmu_txn_begin,
    .txn_commit = x86_pmu_txn_commit,
    .txn_cancel = x86_pmu_txn_cancel,
    .user_counter_index = x86_pmu_user_counter_index,
    .context_switch = x86_pmu_context_switch,
    .swap_task_data = x86_pmu_swap_task_data,
    .aux_output_check = x86_pmu_aux_output_check,
    .validate_period = x86_pmu_validate_period,
};

static void x86_read_count_default(struct perf_event *event) { (void)x86_perf_event_update(event); }

// Fills only the hooks a model left null, so it has to run after the model's set-up and before the
// first event, as the callers use these hooks without a null check.
void x86_pmu_bind_hooks(void) {
  if (!x86_pmu_desc.read_count) x86_pmu_desc.read_count = x86_read_count_default;
  if (!x86_pmu_desc.stop_all) x86_pmu_desc.stop_all = x86_pmu_stop_all;
  if (!x86_pmu_desc.start_all) x86_pmu_desc.start_all = x86_pmu_start_all;
  if (!x86_pmu_desc.start_one) x86_pmu_desc.start_one = x86_pmu_start_one;
  if (!x86_pmu_desc.stop_one) x86_pmu_desc.stop_one = x86_pmu_stop_one;
  if (!x86_pmu_desc.schedule_events) x86_pmu_desc.schedule_events = x86_schedule_events;
  // One bit per general counter: four counters give the mask 0xF.
  x86_unconstrained = counter_constraint_make(0, 0, (1ull << x86_pmu_desc.generic_counters) - 1);
}
