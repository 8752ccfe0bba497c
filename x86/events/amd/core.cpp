// The AMD core PMU (Hygon's too): four 48-bit counters at 0xC0010000 and
// 0xC0010004, or six with interleaved select and counter registers from
// 0xC0010200 (the core-counter extension); northbridge events that claim
// one counter across the cores of a node, the family-15h constraint table,
// counter pairs from family 17h, host/guest filtering, the overflow wait
// and the NMI window of the interrupt handler.
#include "amd_core.h"

#include "../pmu_internal.h"
#include "nolvo/bug.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/gfp.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

// Describes the AMD and Hygon core counters to the shared x86 PMU code. amd_pmu_init reads the
// processor's family and features and fills x86_pmu_desc, through which the shared code then
// reaches the hooks here. An event first gets its select value from amd_core_hw_config, and a
// constraint hook later names the counters that may carry it. On processors without the
// core-counter extension, northbridge events also claim a slot in the CPU's amd_nb record, which
// the prepare, starting and dead hooks manage. Stopping waits for pending overflows, and the
// interrupt hook claims late NMIs for a short time.
u16 amd_get_nb_id(int cpu);

unsigned long amd_nmi_window_end;

namespace {

// ---- the processor ----

struct amd_cpu {
  unsigned family;
  bool hygon;
  bool perfctr_core;
};
amd_cpu cpu;

void read_cpu(void) {
  u32 r[4];
  x86_pmu_cpuid(0, 0, r);
  // r[1] is EBX, which holds just the first four letters of the vendor string, "Hygo".
  cpu.hygon = r[1] == 0x6f677948;  // "HygonGenuine"
  x86_pmu_cpuid(1, 0, r);
  cpu.family = (r[0] >> 8) & 0xf;
  // The extended family field counts only when the base field is 0xf: a leaf 1 value of 0x00800f11
  // gives 0xf + 0x08 = 0x17.
  if (cpu.family == 0xf) cpu.family += (r[0] >> 20) & 0xff;
  x86_pmu_cpuid(0x80000000, 0, r);
  u32 max_ext = r[0];
  cpu.perfctr_core = false;
  // An extended leaf may be read only up to the reported maximum; below that perfctr_core stays
  // false and the four-counter layout is used.
  if (max_ext >= 0x80000001) {
    x86_pmu_cpuid(0x80000001, 0, r);
    cpu.perfctr_core = r[2] & (1u << 23);
  }
}

unsigned long nmi_window;

// ---- events ----

const u64 amd_generic[PERF_COUNT_HW_MAX] = {0x0076, 0x00c0, 0x077d, 0x077e, 0x00c2, 0x00c3, 0, 0x00d0, 0x00d1, 0};
const u64 amd_f17h_generic[PERF_COUNT_HW_MAX] = {0x0076, 0x00c0, 0xff60, 0x0964, 0x00c2, 0x00c3, 0, 0x0287, 0x0187, 0};

u64 amd_event_config(int id) { return amd_generic[id]; }
u64 amd_f17h_event_config(int id) { return amd_f17h_generic[id]; }

constexpr u64 X = ~0ull;  // not valid
// [cache][operation][result]: read, write, prefetch; access, miss.
const u64 amd_cache[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX] = {
    {{0x0040, 0x0141}, {0, 0}, {0x0267, 0x0167}},     // L1 data
    {{0x0080, 0x0081}, {X, X}, {0x014b, 0}},          // L1 instruction
    {{0x037d, 0x037e}, {0x017f, 0}, {0, 0}},          // last level
    {{0x0040, 0x0746}, {0, 0}, {0, 0}},               // data TLB
    {{0x0080, 0x0385}, {X, X}, {X, X}},               // instruction TLB
    {{0x00c2, 0x00c3}, {X, X}, {X, X}},               // branch unit
    {{0xb8e9, 0x98e9}, {X, X}, {X, X}},               // node memory
};
const u64 amd_f17h_cache[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX] = {
    {{0x0040, 0xc860}, {0, 0}, {0xff5a, 0}},
    {{0x0080, 0x0081}, {X, X}, {0, 0}},
    {{0, 0}, {0, 0}, {0, 0}},
    {{0xff45, 0xf045}, {0, 0}, {0, 0}},
    {{0x0084, 0xff85}, {X, X}, {X, X}},
    {{0x00c2, 0x00c3}, {X, X}, {X, X}},
    {{0, 0}, {X, X}, {X, X}},
};

bool excludes(struct perf_event *event, u64 flag) { return (event->attr.flags & flag) != 0; }

int amd_core_hw_config(struct perf_event *event) {
  // -ENOENT declines the event so that ibs_event_init can take it. Without IBS the capability word
  // is 0 and the event carries on here.
  if (perf_event_precision(event) && get_ibs_caps()) return -ENOENT;  // IBS takes precise events
  if (event->attr.sample_kinds & perf_sample_with_branch_stack) return -EOPNOTSUPP;
  int ret = x86_pmu_configure(event);
  if (ret) return ret;
  // The mask passes bits 0-15, 18 and 23-35, the same ones the sysfs format attributes below
  // offer. Enable and mode bits in the user's raw value are dropped.
  if (event->attr.type == PERF_TYPE_RAW) event->x86.hw_config |= event->attr.config & AMD64_RAW_EVENT_MASK;
  // This flag steers the family-17h hooks: the event is then limited to pair_constraint and is
  // given back through nr_pairs.
  if ((x86_pmu_desc.pmu_flags & PMU_FL_PAIR) && amd_get_event_code(event->x86.hw_config) == 0x003)
    event->x86.x86_flags |= PERF_X86_EVENT_PAIR;

  bool skip_host = excludes(event, perf_attr_skip_host), skip_guest = excludes(event, perf_attr_skip_guest);
  if (skip_host && skip_guest)
    // Both mode bits set would count in both: count nothing instead.
    event->x86.hw_config &= ~(ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_OS);
  else if (skip_host)
    event->x86.hw_config |= AMD64_EVENTSEL_GUESTONLY;
  else if (skip_guest)
    event->x86.hw_config |= AMD64_EVENTSEL_HOSTONLY;
  return 0;
}

// ---- the northbridge look-up ----

bool is_nb_event(struct perf_event *event) {
  // All three bits must be set, so selects 0xE0 to 0xFF qualify while 0xC0 does not.
  return (event->x86.hw_config & AMD64_NB_EVENT_GROUP) == AMD64_NB_EVENT_GROUP;
}

struct perf_event *cmpxchg_owner(struct perf_event **slot, struct perf_event *old, struct perf_event *val) {
  // Returns what the slot held before, so a result equal to old means that the swap took place.
  return __sync_val_compare_and_swap(slot, old, val);
}

// Claims one counter for a northbridge event among the cores that share the record. Slots change
// hands by compare-and-swap because another core may be claiming at the same moment. The first
// free slot is taken, but the search goes on for the event's previous counter or a slot it already
// owns, and the earlier claim is dropped when one is found, so the event ends with at most one.
// The result allows exactly that counter, or none when no slot could be had.
const struct counter_constraint *nb_constraint(struct x86_pmu_cpu_state *cpuc, struct perf_event *event) {
  struct amd_nb *nb = cpuc->amd_nb;
  // A record whose id is still -1 has not been through the starting hook and is not used. A
  // scratch state returns here too, leaving the owners untouched.
  if (!is_nb_event(event) || !nb || nb->nb_id == -1 || cpuc->is_scratch) return &x86_unconstrained;

  int new_idx = -1;
  for (int i = 0; i < X86_PMC_IDX_MAX; i++) {
    if (!(x86_unconstrained.counters & (1ull << i))) continue;
    struct perf_event *old;
    // Example: the event last ran on counter 2 and owns nothing. Free slot 0 is claimed, slot 1 is
    // passed over, and slot 2 is tried because it matches; if it is free, slot 0 is handed back
    // and new_idx becomes 2.
    if (new_idx == -1 || event->x86.counter == i)
      old = cmpxchg_owner(&nb->owners[i], nullptr, event);
    else if (nb->owners[i] == event)
      old = event;
    else
      continue;
    if (old && old != event) continue;
    if (new_idx != -1) cmpxchg_owner(&nb->owners[new_idx], event, nullptr);
    new_idx = i;
    // The event already owned this slot, so no better choice can follow.
    if (old == event) break;
  }
  if (new_idx == -1) return &x86_empty_constraint;
  return &nb->event_constraints[new_idx];
}

void nb_release(struct x86_pmu_cpu_state *cpuc, struct perf_event *event) {
  struct amd_nb *nb = cpuc->amd_nb;
  if (!nb || !is_nb_event(event)) return;
  // The swap succeeds only on a slot that holds this very event, so releasing an event without a
  // claim changes nothing.
  for (int i = 0; i < x86_pmu_desc.generic_counters; i++)
    if (cmpxchg_owner(&nb->owners[i], event, nullptr) == event) break;
}

const struct counter_constraint *amd_get_event_constraints(struct x86_pmu_cpu_state *cpuc, int,
                                                          struct perf_event *event) {
  return nb_constraint(cpuc, event);
}

// ---- family 15h ----

enum : u64 { F15_3 = 0x08, F15_03 = 0x09, F15_0_2 = 0x07, F15_3_5 = 0x38, F15_0_5 = 0x3f, F15_0 = 0x01 };

// In these masks bit i stands for counter i: 0x09 allows counters 0 and 3, and 0x38 allows 3 to 5.
const struct counter_constraint f15_c3 = counter_constraint_make(0, 0, F15_3);
const struct counter_constraint f15_c03 = counter_constraint_make(0, 0, F15_03, 0, 1);
const struct counter_constraint f15_c0_2 = counter_constraint_make(0, 0, F15_0_2);
const struct counter_constraint f15_c3_5 = counter_constraint_make(0, 0, F15_3_5);
const struct counter_constraint f15_c0_5 = counter_constraint_make(0, 0, F15_0_5);
const struct counter_constraint f15_c0 = counter_constraint_make(0, 0, F15_0);

// Chooses by event group (select bits 7-4) first and by the full 12-bit code within the group.
// Example: a configuration of 0x1000000C0 has group 0xC0 and code 0x1C0, so it may use counters 3
// to 5, while plain 0xC0 may use all six.
const struct counter_constraint *amd_get_event_constraints_f15h(struct x86_pmu_cpu_state *, int,
                                                               struct perf_event *event) {
  u64 config = event->x86.hw_config;
  unsigned code = (unsigned)amd_get_event_code(config);
  unsigned bits = __builtin_popcountll((config >> 8) & 0xFF);
  switch (config & 0xF0) {
  case 0x00:
  case 0x10:
    switch (code) {
    case 0x000:
      // Bits in both halves of the unit mask tie the event to counter 3; with either half empty it
      // gets counters 3 to 5.
      if (!(config & 0xF000) || !(config & 0x0F00)) break;
      return &f15_c3;
    case 0x004:
      // Two or more unit mask bits need counter 3: 0x0304 has two and is tied to it, 0x0104 has
      // one and is not.
      if (bits <= 1) break;
      return &f15_c3;
    case 0x003:
    case 0x00B:
    case 0x00D:
      return &f15_c3;
    }
    return &f15_c3_5;
  case 0x20: case 0x30: case 0x40: case 0x50:
    switch (code) {
    case 0x023: case 0x043: case 0x045: case 0x046: case 0x054: case 0x055:
      return &f15_c0_2;
    case 0x02D:
      return &f15_c3;
    case 0x02E:
      return &f15_c03;
    case 0x031:
      // With more than one unit mask bit this event has no counter at all, and scheduling it must
      // fail.
      return bits <= 1 ? &f15_c0_2 : &x86_empty_constraint;
    }
    return &f15_c0_5;
  case 0xC0:
    return code == 0x1C0 ? &f15_c3_5 : &f15_c0_5;
  case 0x60: case 0x70: case 0x80: case 0x90: case 0xD0:
    switch (code) {
    case 0x08F: case 0x187: case 0x188:
      return &f15_c0;
    case 0x0DB: case 0x0DC: case 0x0DD: case 0x0DE: case 0x0DF: case 0x1D6: case 0x1D8:
      return &f15_c0_5;
    }
    return &f15_c0_2;
  default:  // 0xA0-0xBF, 0xE0-0xFF: the event cannot be counted
    return &x86_empty_constraint;
  }
}

// ---- family 17h and later: counter pairs ----

struct counter_constraint pair_constraint;

const struct counter_constraint *amd_get_event_constraints_f17h(struct x86_pmu_cpu_state *, int,
                                                               struct perf_event *event) {
  if (event->x86.x86_flags & PERF_X86_EVENT_PAIR) return &pair_constraint;
  return &x86_unconstrained;
}

// The pair release: a pair event gives its count back.
void amd_put_event_constraints_f17h(struct x86_pmu_cpu_state *cpuc, struct perf_event *event) {
  if (event->x86.x86_flags & PERF_X86_EVENT_PAIR) --cpuc->nr_pairs;
}

// ---- stop and the overflow wait ----

bool in_nmi_context(void) { return (__preempt_count & NMI_MASK) != 0; }

// AMD counters keep their overflow until the handler reloads them: wait
// (up to 50 µs) for the counter's top bit.
void amd_pmu_wait_on_overflow(int idx) {
  for (int i = 0; i < 50; i++) {
    u64 counter = x86_pmu_rdmsr(x86_pmu_event_addr(idx));
    // A counter is loaded with a negated period, so its top bit is set while it counts up and
    // clear once it has overflowed. A set bit therefore means that no reload is pending.
    if (counter & (1ull << (x86_pmu_desc.counter_bits - 1))) break;
    __udelay(1);
  }
}

void amd_pmu_stop_all(void) {
  x86_pmu_stop_all();
  // Waiting inside an NMI would be useless: the handler that reloads the counter cannot run until
  // this NMI returns.
  if (in_nmi_context()) return;
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  for (int idx = 0; idx < x86_pmu_desc.generic_counters; idx++)
    if (cpuc->counting_mask & (1ull << idx)) amd_pmu_wait_on_overflow(idx);
}

void amd_pmu_stop_one(struct perf_event *event) {
  x86_pmu_stop_one(event);  // without the enable bit and the exclusion mask; the pair's upper select 0
  if (!in_nmi_context()) amd_pmu_wait_on_overflow(event->x86.counter);
}

// ---- the interrupt ----

int amd_pmu_handle_irq(struct saved_regs *regs) {
  int handled = x86_pmu_handle_irq(regs);
  if (handled) {
    // Each handled interrupt opens the window anew. With a length of 0, an unhandled NMI is still
    // claimed within the same jiffy, since time_after is false for equal times.
    amd_nmi_window_end = jiffies + nmi_window;
    return handled;
  }
  // An NMI of a counter that overflowed while another was handled: claimed
  // within the window.
  return time_after(jiffies, amd_nmi_window_end) ? 0 : 1;
}

// ---- the northbridge record hooks ----

int amd_pmu_cpu_prepare(int) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  WARN_ON_ONCE(cpuc->amd_nb);
  // With the core-counter extension nb_constraints is 0, so no record is made and the later hooks
  // return early.
  if (!x86_pmu_desc.nb_constraints) return 0;
  // The allocation may sleep, so it is done in this step and the starting hook only fills in the
  // id.
  cpuc->amd_nb = amd_alloc_nb();
  return cpuc->amd_nb ? 0 : -ENOMEM;
}

void amd_pmu_cpu_starting(int cpu_nr) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  // Keeps the host-only bit out of the select registers until amd_pmu_enable_virt clears this
  // mask.
  cpuc->exclusion_mask = AMD64_EVENTSEL_HOSTONLY;
  if (!x86_pmu_desc.nb_constraints || !cpuc->amd_nb) return;
  int nb_id = amd_get_nb_id(cpu_nr);
  WARN_ON_ONCE(nb_id == 0xFF);
  // One processor: no other online CPU has a record to share.
  cpuc->amd_nb->nb_id = nb_id;
  cpuc->amd_nb->refcnt++;
}

void amd_pmu_cpu_dead(int) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  struct amd_nb *nb = cpuc->amd_nb;
  if (!x86_pmu_desc.nb_constraints || !nb) return;
  // An id of -1 means the starting hook never took its reference, so the record is freed without
  // touching the count.
  if (nb->nb_id == -1 || --nb->refcnt == 0) kfree(nb);
  cpuc->amd_nb = nullptr;
}

// ---- sysfs ----

ssize_t amd_event_sysfs_show(char *page, u64 config) {
  return x86_event_sysfs_show_code(page, amd_get_event_code(config), config);
}

// Bits 32-35 are the upper four bits of the event code: a configuration of 0x100000087 reads back
// as event 0x187.
X86_FORMAT_ATTR(format_event, "event", "config:0-7,32-35");
X86_FORMAT_ATTR(format_umask, "umask", "config:8-15");
X86_FORMAT_ATTR(format_edge, "edge", "config:18");
X86_FORMAT_ATTR(format_inv, "inv", "config:23");
X86_FORMAT_ATTR(format_cmask, "cmask", "config:24-31");

struct sysfs_attribute *amd_format_attrs[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_inv.attr.attr,   &format_cmask.attr.attr, nullptr,
};

// Select and counter MSRs interleave: the offset of each index is computed
// once and kept.
int msr_offsets[X86_PMC_IDX_MAX];
u64 msr_offsets_known;

int amd_msr_offset(int index, bool) {
  // Indexes outside the table are computed without being stored, which keeps the shift and the
  // array access below in range.
  if (index < 0 || index >= X86_PMC_IDX_MAX) return 2 * index;
  if (!(msr_offsets_known & (1ull << index))) {
    // Index 3 gives 6, hence select register 0xC0010206 and counter register 0xC0010207.
    msr_offsets[index] = 2 * index;
    msr_offsets_known |= 1ull << index;
  }
  return msr_offsets[index];
}

}  // namespace

struct amd_nb *amd_alloc_nb(void) {
  struct amd_nb *nb = (struct amd_nb *)kzalloc(sizeof(*nb), GFP_KERNEL);
  if (!nb) return nullptr;
  nb->nb_id = -1;
  // Relies on amd_pmu_init having set generic_counters; entry i allows counter i and no other.
  for (int i = 0; i < x86_pmu_desc.generic_counters; i++)
    nb->event_constraints[i] = counter_constraint_make(0, 0, 1ull << i);
  return nb;
}

void amd_pmu_enable_virt(void) {
  // The mask is applied when select registers are written, so running events are stopped and
  // started to pick up the change.
  x86_pmu_this_cpu()->exclusion_mask = 0;
  x86_pmu_desc.stop_all();
  x86_pmu_desc.start_all(0);
}
EXPORT_SYMBOL(amd_pmu_enable_virt);

void amd_pmu_disable_virt(void) {
  x86_pmu_this_cpu()->exclusion_mask = AMD64_EVENTSEL_HOSTONLY;
  x86_pmu_desc.stop_all();
  x86_pmu_desc.start_all(0);
}
EXPORT_SYMBOL(amd_pmu_disable_virt);

int amd_pmu_init(void) {
  read_cpu();
  if (cpu.family < 6) return -ENODEV;

  // Hooks left unset below stay null or zero, such as msr_offset in the four-counter layout.
  memset(&x86_pmu_desc, 0, sizeof(x86_pmu_desc));
  struct x86_pmu_record *d = &x86_pmu_desc;
  d->name = cpu.hygon ? "HYGON" : "AMD";
  d->on_interrupt = amd_pmu_handle_irq;
  d->stop_all = amd_pmu_stop_all;
  d->stop_one = amd_pmu_stop_one;
  d->configure = amd_core_hw_config;
  d->select_msr_base = MSR_K7_EVNTSEL0;
  d->counter_msr_base = MSR_K7_PERFCTR0;
  d->generic_event_config = amd_event_config;
  d->generic_event_count = PERF_COUNT_HW_MAX;
  d->generic_counters = 4;
  d->counter_bits = 48;
  d->counter_mask = (1ull << 48) - 1;
  d->has_apic = 1;
  // The largest period is one bit short of the counter width, so that the negated value loaded
  // always has bit 47 set, the bit amd_pmu_wait_on_overflow tests.
  d->period_max = (1ull << 47) - 1;
  d->constraint_of = amd_get_event_constraints;
  d->release_constraint = nb_release;
  d->format_attributes = amd_format_attrs;
  d->events_show = amd_event_sysfs_show;
  d->on_cpu_prepare = amd_pmu_cpu_prepare;
  d->on_cpu_starting = amd_pmu_cpu_starting;
  d->on_cpu_dead = amd_pmu_cpu_dead;
  d->nb_constraints = 1;
  nmi_window = 0;

  // Overrides the defaults above, so it has to come after them. Six counters replace four, and
  // northbridge events no longer need a shared claim.
  if (cpu.perfctr_core) {
    d->select_msr_base = MSR_F15H_PERF_CTL;
    d->counter_msr_base = MSR_F15H_PERF_CTR;
    d->msr_offset = amd_msr_offset;
    d->generic_counters = 6;
    d->nb_constraints = 0;
    nmi_window = 10;
    if (cpu.family == 0x15) {
      pr_cont("Fam15h ");
      d->constraint_of = amd_get_event_constraints_f15h;
    }
    if (cpu.family >= 0x17) {
      pr_cont("Fam17h+ ");
      // Every even counter below the last, the upper half taken too.
      u64 even = 0;
      // With six counters i runs over 0, 2 and 4, giving the mask 0x15 and a weight of 3. A pair
      // occupies an even counter and the odd one above it.
      for (int i = 0; i < d->generic_counters - 1; i += 2) even |= 1ull << i;
      pair_constraint = counter_constraint_make(0, 0, even, PERF_X86_EVENT_PAIR);
      pair_constraint.weight = d->generic_counters / 2;
      d->constraint_of = amd_get_event_constraints_f17h;
      d->release_constraint = amd_put_event_constraints_f17h;
      d->pair_enable = 0xF004000FFull;
      d->pmu_flags |= PMU_FL_PAIR;
    }
    pr_cont("core perfctr, ");
  }
  // Stands outside the extension test because the event tables depend on the family alone.
  if (cpu.family >= 0x17) {
    d->generic_event_config = amd_f17h_event_config;
    d->cache_events = amd_f17h_cache;
  } else {
    d->cache_events = amd_cache;
  }
  // The window starts out expired, so an unhandled NMI before the first overflow is not claimed.
  amd_nmi_window_end = jiffies - 1;
  return 0;
}
