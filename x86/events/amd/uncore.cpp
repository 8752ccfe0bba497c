// The AMD uncore PMUs: the northbridge (data fabric from family 17h)
// counters "amd_nb"/"amd_df" and the last-level-cache counters
// "amd_l2"/"amd_l3", each shared by the CPUs of a node or cache, counting
// only (no interrupt), their counter slots claimed by compare-and-exchange.
#include "amd_uncore.h"

#include "../pmu_internal.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

// Reads CPUID to choose the names, counter numbers and config formats of two counting PMUs,
// registers them, and lets hot-plug callbacks build and free the record behind each.
// uncore_event_init ties an event to its record's CPU, uncore_add claims a slot and derives the
// MSR numbers from it, uncore_start and uncore_stop switch the control register, uncore_read adds
// the counter's advance to the count, and uncore_del gives the slot back. Both PMUs run the same
// functions, which find their record through event_to_uncore. The slot arrays in the records are
// the state that events compete for.
u16 amd_get_nb_id(int cpu);

// Null until uncore_cpu_up_prepare has allocated them and again after uncore_cpu_dead;
// uncore_event_init and uncore_add answer -ENODEV while they are null.
struct amd_uncore *amd_uncore_nb_rec, *amd_uncore_llc_rec;

namespace {

// Control and counter registers alternate from these bases: slot 2 of the northbridge has its
// control at 0xC0010244 and its counter at 0xC0010245.
constexpr u32 MSR_F16H_L2I_PERF_CTL = 0xC0010230, MSR_F15H_NB_PERF_CTL = 0xC0010240;
// The RDPMC numbers run on without overlap: four northbridge slots read as 6 to 9, and up to six
// cache slots as 10 to 15.
constexpr int RDPMC_BASE_NB = 6, RDPMC_BASE_LLC = 10;

unsigned family;
bool hygon, have_nb, have_llc;
int num_counters_nb, num_counters_llc;
u32 nb_mask, llc_mask;  // the active-CPU masks (bit = CPU)

bool is_nb(struct perf_event *event) { return event->pmu->type == amd_nb_pmu.type; }

struct amd_uncore *event_to_uncore(struct perf_event *event) {
  return is_nb(event) ? amd_uncore_nb_rec : amd_uncore_llc_rec;
}

// Returns what the slot held before, so the exchange took place exactly when the result equals
// old.
struct perf_event *cmpxchg_slot(struct perf_event **slot, struct perf_event *old, struct perf_event *val) {
  return __sync_val_compare_and_swap(slot, old, val);
}

// Shifting the difference up 16 bits drops everything above bit 47, and the arithmetic shift back
// restores the size. From 0xFFFFFFFFFFFF to 5 the delta is therefore 6, not a huge negative
// number. With no overflow interrupt to help, a counter has to be read before it advances by 2^47,
// where the sign would flip.
void uncore_read(struct perf_event *event) {
  u64 prev = event->last_raw;
  u64 now = x86_pmu_rdpmc(event->x86.rdpmc_number);
  event->last_raw = now;
  s64 delta = (s64)((now - prev) << 16) >> 16;  // 48-bit counters
  atomic64_add(delta, &event->count);
}

void uncore_start(struct perf_event *event, int flags) {
  // The counter is written before the enable bit is set, so counting resumes from the value the
  // next uncore_read subtracts.
  if (flags & PERF_EF_RELOAD) x86_pmu_wrmsr(event->x86.counter_msr, event->last_raw);
  event->hw_state = 0;
  x86_pmu_wrmsr(event->x86.config_msr, event->x86.hw_config | ARCH_PERFMON_EVENTSEL_ENABLE);
  perf_event_update_userpage(event);
}

void uncore_stop(struct perf_event *event, int flags) {
  // Writing hw_config without the enable bit halts the counter first; the read below then sees its
  // final value.
  x86_pmu_wrmsr(event->x86.config_msr, event->x86.hw_config);
  event->hw_state |= PERF_HES_STOPPED;
  // PERF_HES_UPTODATE marks a count that already includes the hardware value, so a second stop
  // does not read the counter again.
  if ((flags & PERF_EF_UPDATE) && !(event->hw_state & PERF_HES_UPTODATE)) {
    uncore_read(event);
    event->hw_state |= PERF_HES_UPTODATE;
  }
}

int uncore_add(struct perf_event *event, int flags) {
  struct amd_uncore *u = event_to_uncore(event);
  if (!u) return -ENODEV;
  int i;
  // The event's earlier slot is tried first, then every slot is searched for it, and only then is
  // a free one claimed. Claiming first could give one event two slots, and uncore_del releases
  // just one.
  if (event->hw_idx != -1 && u->events[event->hw_idx] == event) goto out;
  for (i = 0; i < u->num_counters; i++) {
    if (u->events[i] == event) {
      event->hw_idx = i;
      goto out;
    }
  }
  event->hw_idx = -1;
  for (i = 0; i < u->num_counters; i++) {
    // Another event may take the slot between a look and a store, so the test for null and the
    // claim are a single atomic step.
    if (cmpxchg_slot(&u->events[i], nullptr, event) == nullptr) {
      event->hw_idx = i;
      break;
    }
  }
out:
  if (event->hw_idx == -1) return -EBUSY;
  // Slot 3 of the northbridge gives control 0xC0010246, counter 0xC0010247 and RDPMC number 9.
  event->x86.config_msr = u->msr_base + 2u * (u32)event->hw_idx;
  event->x86.counter_msr = event->x86.config_msr + 1;
  event->x86.rdpmc_number = (u32)(u->rdpmc_base + event->hw_idx);
  // Stopped and up to date is the state of an event that has not run: if it is deleted without a
  // start, uncore_stop skips the counter read.
  event->hw_state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
  if (flags & PERF_EF_START) uncore_start(event, PERF_EF_RELOAD);
  return 0;
}

void uncore_del(struct perf_event *event, int) {
  struct amd_uncore *u = event_to_uncore(event);
  // The counter is halted and read while the slot is still owned; once the slot is released,
  // another event may program the same registers.
  uncore_stop(event, PERF_EF_UPDATE);
  if (u)
    for (int i = 0; i < u->num_counters; i++)
      if (cmpxchg_slot(&u->events[i], event, nullptr) == event) break;
  event->hw_idx = -1;
}

int uncore_event_init(struct perf_event *event) {
  if (event->attr.type != (u32)event->pmu->type) return -ENOENT;
  u64 config = event->attr.config;
  // Keeps config bits 0 to 15 and 32 to 35 and drops the rest; the cache branch below adds its own
  // selection bits back.
  event->x86.hw_config = config & (0xFFFFull | (0xFull << 32));
  event->hw_idx = -1;
  if (event->cpu < 0) return -EINVAL;  // counts per CPU only

  if (!is_nb(event) && family >= 0x17) {
    if (family <= 0x18) {
      // An empty slice or thread mask means all of them, since zero would select nothing. With
      // slicemask 0 and threadmask 0x03, bits 48 to 51 are all set and of the thread bits only 56
      // and 57.
      u64 slices = (config >> 48) & 0xF, threads = (config >> 56) & 0xFF;
      event->x86.hw_config |= (slices ? slices : 0xFull) << 48;
      event->x86.hw_config |= (threads ? threads : 0xFFull) << 56;
    } else if (!(config & (3ull << 56))) {
      // Without a threadmask the event counts every slice, every core and both threads; a coreid
      // or sliceid given alone is not used.
      event->x86.hw_config |= (1ull << 46) | (1ull << 47) | (3ull << 56);
    } else {
      // With a threadmask the caller's selection is taken as it stands, so leaving the other
      // fields zero means core 0 and slice 0.
      event->x86.hw_config |= config & ((7ull << 42) | (1ull << 46) | (1ull << 47) | (7ull << 48) | (3ull << 56));
    }
  }

  struct amd_uncore *u = event_to_uncore(event);
  if (!u) return -ENODEV;
  // Whatever CPU the caller named, the event moves to the one that owns the record, so all events
  // of a node or cache meet on the same slots.
  event->cpu = u->cpu;
  return 0;
}

// ---- sysfs ----


ssize_t cpumask_list(char *buf, u32 mask) {
  // n is both the length so far and the test for a first entry: mask 0b101 prints "0,2", and an
  // empty mask prints just the newline.
  int n = 0;
  for (int cpu = 0; cpu < 32; cpu++)
    if (mask & (1u << cpu)) n += sysfs_emit_at(buf, n, n ? ",%d" : "%d", cpu);
  n += sysfs_emit_at(buf, n, "\n");
  return n;
}

ssize_t nb_cpumask_show(struct device *, struct device_attribute_file *, char *buf) { return cpumask_list(buf, nb_mask); }
ssize_t llc_cpumask_show(struct device *, struct device_attribute_file *, char *buf) {
  return cpumask_list(buf, llc_mask);
}

struct device_attribute_file nb_cpumask = {{"cpumask", 0444}, nb_cpumask_show, nullptr};
struct device_attribute_file llc_cpumask = {{"cpumask", 0444}, llc_cpumask_show, nullptr};
struct sysfs_attribute *nb_attrs[] = {&nb_cpumask.attr, nullptr};
struct sysfs_attribute *llc_attrs[] = {&llc_cpumask.attr, nullptr};
struct sysfs_attribute_group nb_attr_group = {nullptr, nullptr, nullptr, nb_attrs, nullptr};
struct sysfs_attribute_group llc_attr_group = {nullptr, nullptr, nullptr, llc_attrs, nullptr};

X86_FORMAT_ATTR(format_event12, "event", "config:0-7,32-35");
X86_FORMAT_ATTR(format_event14, "event", "config:0-7,32-35,59-60");
X86_FORMAT_ATTR(format_event8, "event", "config:0-7");
X86_FORMAT_ATTR(format_umask, "umask", "config:8-15");
X86_FORMAT_ATTR(format_slicemask, "slicemask", "config:48-51");
X86_FORMAT_ATTR(format_threadmask8, "threadmask", "config:56-63");
X86_FORMAT_ATTR(format_coreid, "coreid", "config:42-44");
X86_FORMAT_ATTR(format_enallslices, "enallslices", "config:46");
X86_FORMAT_ATTR(format_enallcores, "enallcores", "config:47");
X86_FORMAT_ATTR(format_sliceid, "sliceid", "config:48-50");
X86_FORMAT_ATTR(format_threadmask2, "threadmask", "config:56-57");

struct sysfs_attribute *nb_format_attrs[3] = {&format_event12.attr.attr, &format_umask.attr.attr, nullptr};
// Eight entries hold the longest set, seven formats and the closing null. amd_uncore_init rewrites
// the list for the family before the PMU is registered.
struct sysfs_attribute *llc_format_attrs[8] = {&format_event12.attr.attr, &format_umask.attr.attr, nullptr};
struct sysfs_attribute_group nb_format_group = {"format", nullptr, nullptr, nb_format_attrs, nullptr};
struct sysfs_attribute_group llc_format_group = {"format", nullptr, nullptr, llc_format_attrs, nullptr};
const struct sysfs_attribute_group *nb_groups[] = {&nb_attr_group, &nb_format_group, nullptr};
const struct sysfs_attribute_group *llc_groups[] = {&llc_attr_group, &llc_format_group, nullptr};

// ---- records and hot-plug ----

struct amd_uncore *uncore_alloc(int cpu, int counters, int rdpmc_base, u32 msr_base, struct pmu *pmu, u32 *mask) {
  // The zeroed memory matters: every slot starts out null, which is free to uncore_add, and the
  // reference count starts at 0.
  struct amd_uncore *u = (struct amd_uncore *)kzalloc(sizeof(*u), GFP_KERNEL);
  if (!u) return nullptr;
  u->id = -1;
  u->cpu = cpu;
  u->num_counters = counters;
  u->rdpmc_base = rdpmc_base;
  u->msr_base = msr_base;
  u->active_mask = mask;
  u->pmu = pmu;
  return u;
}

int uncore_cpu_up_prepare(unsigned int cpu) {
  if (have_nb) {
    amd_uncore_nb_rec = uncore_alloc((int)cpu, num_counters_nb, RDPMC_BASE_NB, MSR_F15H_NB_PERF_CTL, &amd_nb_pmu,
                                     &nb_mask);
    if (!amd_uncore_nb_rec) goto fail;
  }
  if (have_llc) {
    amd_uncore_llc_rec = uncore_alloc((int)cpu, num_counters_llc, RDPMC_BASE_LLC, MSR_F16H_L2I_PERF_CTL,
                                      &amd_llc_pmu, &llc_mask);
    if (!amd_uncore_llc_rec) goto fail;
  }
  return 0;
fail:
  // Reached with the cache record null, so only the northbridge record can need freeing; it may be
  // null as well, which kfree accepts.
  kfree(amd_uncore_nb_rec);
  amd_uncore_nb_rec = nullptr;
  return -ENOMEM;
}

int uncore_cpu_starting(unsigned int cpu) {
  // One processor: no sibling has a record to share, so each record gets
  // its id and its first reference here.
  if (amd_uncore_nb_rec) {
    u32 r[4];
    x86_pmu_cpuid(0x8000001e, 0, r);
    amd_uncore_nb_rec->id = (int)(r[2] & 0xFF);
    amd_uncore_nb_rec->refcnt++;
  }
  if (amd_uncore_llc_rec) {
    amd_uncore_llc_rec->id = amd_get_nb_id((int)cpu);
    amd_uncore_llc_rec->refcnt++;
  }
  return 0;
}

int uncore_cpu_online(unsigned int cpu) {
  struct amd_uncore *recs[] = {amd_uncore_nb_rec, amd_uncore_llc_rec};
  // The CPU shows up in the cpumask file only at this last step, when its record has an id and a
  // reference.
  for (struct amd_uncore *u : recs)
    if (u && u->cpu == (int)cpu) *u->active_mask |= 1u << cpu;
  return 0;
}

// With one processor no other CPU shares a record to hand the events to.
int uncore_cpu_down_prepare(unsigned int) { return 0; }

int uncore_cpu_dead(unsigned int cpu) {
  struct amd_uncore **recs[] = {&amd_uncore_nb_rec, &amd_uncore_llc_rec};
  for (struct amd_uncore **p : recs) {
    struct amd_uncore *u = *p;
    if (!u) continue;
    // The mask is reached through the record, so its bit is cleared before the record can be
    // freed.
    if (u->cpu == (int)cpu) *u->active_mask &= ~(1u << cpu);
    // The reference from uncore_cpu_starting drops from 1 to 0 here. A record that never got that
    // far goes from 0 to -1, and the <= test frees it too.
    if (--u->refcnt <= 0) kfree(u);
    *p = nullptr;
  }
  return 0;
}

// The two dynamic states get their numbers at set-up, and removal needs them; the starting state
// has a fixed number.
int prepare_state, online_state;

// Both kinds count only, CPU-wide, with the same operations.
constexpr struct pmu uncore_pmu_of(const struct sysfs_attribute_group **groups) {
  struct pmu p = {};
  p.sysfs_groups = groups;
  p.capabilities = PERF_PMU_CAP_NO_INTERRUPT | PERF_PMU_CAP_NO_EXCLUDE;
  p.task_ctx_kind = perf_invalid_context;
  p.event_init = uncore_event_init;
  p.add = uncore_add;
  p.del = uncore_del;
  p.start = uncore_start;
  p.stop = uncore_stop;
  p.read = uncore_read;
  return p;
}

}  // namespace

struct pmu amd_nb_pmu = uncore_pmu_of(nb_groups);
struct pmu amd_llc_pmu = uncore_pmu_of(llc_groups);

const char *amd_uncore_nb_name, *amd_uncore_llc_name;

// Returns 0 or a negative error. The family-dependent names and format lists must be settled
// before registration, and the hot-plug states come last because their callbacks use the flags and
// counter numbers set here.
int amd_uncore_init(void) {
  u32 r[4];
  x86_pmu_cpuid(0, 0, r);
  bool amd = r[1] == 0x68747541;  // "AuthenticAMD"
  hygon = r[1] == 0x6f677948;     // "HygonGenuine"
  if (!amd && !hygon) return -ENODEV;
  x86_pmu_cpuid(1, 0, r);
  family = (r[0] >> 8) & 0xf;
  // The extended family counts only when the base field is full: base 0xF plus extended 0xA is
  // family 0x19.
  if (family == 0xf) family += (r[0] >> 20) & 0xff;
  x86_pmu_cpuid(0x80000000, 0, r);
  // The highest extended leaf is checked first, because a leaf beyond it returns no meaningful
  // feature bits.
  if (r[0] < 0x80000001) return -ENODEV;
  x86_pmu_cpuid(0x80000001, 0, r);
  // uncore_cpu_starting reads leaf 0x8000001e, which comes with this feature.
  if (!(r[2] & (1u << 22))) return -ENODEV;  // topology extensions
  have_nb = r[2] & (1u << 24);
  have_llc = r[2] & (1u << 28);

  num_counters_nb = 4;
  num_counters_llc = family >= 0x17 ? 6 : 4;
  amd_uncore_nb_name = family >= 0x17 ? "amd_df" : "amd_nb";
  amd_uncore_llc_name = family >= 0x17 ? "amd_l3" : "amd_l2";
  nb_format_attrs[0] = family >= 0x17 ? &format_event14.attr.attr : &format_event12.attr.attr;
  int n = 0;
  if (family >= 0x19) {
    struct sysfs_attribute *l[] = {&format_event8.attr.attr, &format_umask.attr.attr, &format_coreid.attr.attr,
                                   &format_enallslices.attr.attr, &format_enallcores.attr.attr,
                                   &format_sliceid.attr.attr, &format_threadmask2.attr.attr};
    for (auto *a : l) llc_format_attrs[n++] = a;
  } else if (family >= 0x17) {
    struct sysfs_attribute *l[] = {&format_event8.attr.attr, &format_umask.attr.attr, &format_slicemask.attr.attr,
                                   &format_threadmask8.attr.attr};
    for (auto *a : l) llc_format_attrs[n++] = a;
  } else {
    llc_format_attrs[n++] = &format_event12.attr.attr;
    llc_format_attrs[n++] = &format_umask.attr.attr;
  }
  llc_format_attrs[n] = nullptr;

  int ret;
  if (!have_nb && !have_llc) return -ENODEV;
  const char *vendor = hygon ? "HYGON" : "AMD";
  if (have_nb) {
    ret = perf_pmu_register(&amd_nb_pmu, amd_uncore_nb_name, -1);
    if (ret) return ret;
    pr_info("amd_uncore: %d %s %s counters detected\n", num_counters_nb, vendor, amd_uncore_nb_name);
  }
  if (have_llc) {
    ret = perf_pmu_register(&amd_llc_pmu, amd_uncore_llc_name, -1);
    if (ret) goto fail_nb;
    pr_info("amd_uncore: %d %s %s counters detected\n", num_counters_llc, vendor, amd_uncore_llc_name);
  }

  // The order of the three states is the life of a record: prepare allocates it, starting gives it
  // id and reference, online publishes its CPU.
  ret = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "perf/x86/amd/uncore:prepare", true, uncore_cpu_up_prepare,
                            uncore_cpu_dead, false);
  if (ret < 0) goto fail_llc;
  prepare_state = ret;
  ret = __cpuhp_setup_state(CPUHP_AP_PERF_X86_AMD_UNCORE_STARTING, "perf/x86/amd/uncore:starting", true,
                            uncore_cpu_starting, nullptr, false);
  if (ret < 0) goto fail_prep;
  ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "perf/x86/amd/uncore:online", true, uncore_cpu_online,
                            uncore_cpu_down_prepare, false);
  if (ret < 0) goto fail_start;
  online_state = ret;
  return 0;

// The labels fall through, undoing the completed steps in reverse order.
fail_start:
  __cpuhp_remove_state(CPUHP_AP_PERF_X86_AMD_UNCORE_STARTING, false);
fail_prep:
  __cpuhp_remove_state(prepare_state, true);
fail_llc:
  if (have_llc) perf_pmu_unregister(&amd_llc_pmu);
fail_nb:
  if (have_nb) perf_pmu_unregister(&amd_nb_pmu);
  return ret;
}

void amd_uncore_exit(void) {
  __cpuhp_remove_state(online_state, false);
  __cpuhp_remove_state(CPUHP_AP_PERF_X86_AMD_UNCORE_STARTING, false);
  // Prepare is the one state removed with true, as its teardown, uncore_cpu_dead, is what frees
  // the records.
  __cpuhp_remove_state(prepare_state, true);
  if (have_llc) perf_pmu_unregister(&amd_llc_pmu);
  if (have_nb) perf_pmu_unregister(&amd_nb_pmu);
}

static int amd_uncore_boot(void) {
  (void)amd_uncore_init();
  return 0;
}
device_initcall(amd_uncore_boot);
