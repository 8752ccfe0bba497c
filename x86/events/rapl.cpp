// The "power" pmu: the running-average-power-limit energy counters of the
// package, its cores, its memory, its graphics and the platform, counted
// in 2^-32 Joules.  The 32-bit counters wrap within minutes, so a timer of
// the die updates its active events before they can wrap twice.
#include "probe.h"

#include "../../kernel/perf/perf_internal.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/sprintf.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/pmu.h"
#include "nolvo/x86/processor.h"

namespace {

// Array indexes; the config value of a domain is its index plus one, 1 for the cores up to 5 for
// the platform.
enum : int { RAPL_CORES = 0, RAPL_PKG = 1, RAPL_RAM = 2, RAPL_GPU = 3, RAPL_PSYS = 4, RAPL_DOMAINS = 5 };
// Each bit is 1 shifted by the domain's index, which rapl_test relies on.
enum : u8 { B_CORES = 1, B_PKG = 2, B_RAM = 4, B_GPU = 8, B_PSYS = 16 };
// The quirk column of intel_rows uses these as plain numbers. Both non-zero quirks fix the memory
// unit at 2^-16 Joules; the second also sets the platform unit to 2^0, a whole Joule per count.
enum : u8 { QUIRK_NONE = 0, QUIRK_DRAM_16 = 1, QUIRK_DRAM_16_PSYS_0 = 2 };

const char *const domain_names[RAPL_DOMAINS] = {"pp0-core", "package", "dram", "pp1-gpu", "psys"};
const u32 intel_energy_msrs[RAPL_DOMAINS] = {0x639, 0x611, 0x619, 0x641, 0x64D};

// Intel family 6 models and their domains.
struct rapl_model_row {
  u8 model;
  u8 events;
  u8 quirk;
};

// Searched by model for family 6 only; a model without a row gets no "power" pmu. An events value
// of 0x1F means all five domains (1 + 2 + 4 + 8 + 16).
const struct rapl_model_row intel_rows[] = {
    {0x2A, B_CORES | B_PKG | B_GPU, 0},         {0x3A, B_CORES | B_PKG | B_GPU, 0},
    {0x2D, B_CORES | B_PKG | B_RAM, 0},         {0x3E, B_CORES | B_PKG | B_RAM, 0},
    {0x3C, B_CORES | B_PKG | B_RAM | B_GPU, 0}, {0x45, B_CORES | B_PKG | B_RAM | B_GPU, 0},
    {0x46, B_CORES | B_PKG | B_RAM | B_GPU, 0}, {0x3D, B_CORES | B_PKG | B_RAM | B_GPU, 0},
    {0x47, B_CORES | B_PKG | B_RAM | B_GPU, 0}, {0x5C, B_CORES | B_PKG | B_RAM | B_GPU, 0},
    {0x5F, B_CORES | B_PKG | B_RAM | B_GPU, 0}, {0x7A, B_CORES | B_PKG | B_RAM | B_GPU, 0},
    {0x3F, B_CORES | B_PKG | B_RAM, 1},         {0x4F, B_CORES | B_PKG | B_RAM, 1},
    {0x56, B_CORES | B_PKG | B_RAM, 1},         {0x55, B_CORES | B_PKG | B_RAM, 1},
    {0x6C, B_CORES | B_PKG | B_RAM, 1},         {0x6A, B_CORES | B_PKG | B_RAM, 1},
    {0x57, B_PKG | B_RAM, 1},                   {0x85, B_PKG | B_RAM, 1},
    {0x4E, 0x1F, 0}, {0x5E, 0x1F, 0}, {0x8E, 0x1F, 0}, {0x9E, 0x1F, 0}, {0x66, 0x1F, 0},
    {0x7E, 0x1F, 0}, {0x7D, 0x1F, 0}, {0xA6, 0x1F, 0}, {0xA5, 0x1F, 0},
    {0x8F, B_CORES | B_PKG | B_RAM | B_PSYS, 2},
};

// The scale is 2^-32, matching what rapl_scale produces: a count of 4294967296 is shown as 1
// Joule. It is the same for every domain, since differences in hardware units are removed before
// counting.
#define RAPL_ATTRS(n, ename, text)                                                                           \
  struct perf_pmu_events_attr ev_##n = {{{ename, 0444}, perf_event_sysfs_show, nullptr}, 0, text};           \
  struct perf_pmu_events_attr ev_##n##_unit = {{{ename ".unit", 0444}, perf_event_sysfs_show, nullptr}, 0,   \
                                               "Joules"};                                                    \
  struct perf_pmu_events_attr ev_##n##_scale = {{{ename ".scale", 0444}, perf_event_sysfs_show, nullptr}, 0, \
                                                "2.3283064365386962890625e-10"};                             \
  struct sysfs_attribute *a_##n[] = {&ev_##n.attr.attr, &ev_##n##_unit.attr.attr, &ev_##n##_scale.attr.attr,  \
                                     nullptr};                                                               \
  struct sysfs_attribute_group g_##n = {"events", nullptr, nullptr, a_##n, nullptr}

RAPL_ATTRS(cores, "energy-cores", "event=0x01");
RAPL_ATTRS(pkg, "energy-pkg", "event=0x02");
RAPL_ATTRS(ram, "energy-ram", "event=0x03");
RAPL_ATTRS(gpu, "energy-gpu", "event=0x04");
RAPL_ATTRS(psys, "energy-psys", "event=0x05");

// Filled in by rapl_pmu_init_for, because the registers depend on the vendor.
struct perf_msr rapl_msrs[RAPL_DOMAINS];
struct sysfs_attribute_group *const domain_groups[RAPL_DOMAINS] = {&g_cores, &g_pkg, &g_ram, &g_gpu, &g_psys};

X86_FORMAT_ATTR(f_event, "event", "config:0-7");
struct sysfs_attribute *format_attrs[] = {&f_event.attr.attr, nullptr};
const struct sysfs_attribute_group format_group = {"format", nullptr, nullptr, format_attrs, nullptr};
struct sysfs_attribute *no_attrs[] = {nullptr};
const struct sysfs_attribute_group events_group = {"events", nullptr, nullptr, no_attrs, nullptr};

// Declared ahead because the attribute below needs its address, while the body needs die.
ssize_t cpumask_show(struct device *, struct device_attribute_file *, char *page);
struct device_attribute_file cpumask_attr = {{"cpumask", 0444}, cpumask_show, nullptr};
struct sysfs_attribute *cpumask_attrs[] = {&cpumask_attr.attr, nullptr};
const struct sysfs_attribute_group cpumask_group = {nullptr, nullptr, nullptr, cpumask_attrs, nullptr};

const struct sysfs_attribute_group *rapl_groups[] = {&cpumask_group, &events_group, &format_group, nullptr};
const struct sysfs_attribute_group *rapl_update_groups[] = {&g_cores, &g_pkg, &g_ram, &g_gpu, &g_psys, nullptr};

// The die's record: its reading CPU, its active events and their timer.
struct rapl_die {
  int cpu;
  int n_active;
  struct list_head active_list;
  spinlock_t lock;
  struct hrtimer timer;
  s64 timer_interval;  // ns
};

struct rapl_die *die;
unsigned long rapl_avail;
u8 rapl_events_mask;
// Exponents: a value of 14 means that one count of the domain is 2^-14 Joules.
int hw_unit[RAPL_DOMAINS];
u64 timer_ms;
int online_state;

// Prints an empty line while no CPU is the reader.
ssize_t cpumask_show(struct device *, struct device_attribute_file *, char *page) {
  return die && die->cpu >= 0 ? snprintf(page, 4096, "%d\n", die->cpu) : snprintf(page, 4096, "\n");
}

// Called by perf_msr_probe with a pointer to rapl_events_mask; a domain the model lacks is
// rejected before its register is touched.
bool rapl_test(int idx, void *data) { return *(u8 *)data & (1u << idx); }

u64 rapl_read_counter(struct perf_event *event) { return x86_pmu_rdmsr(event->x86.counter_msr); }

// Adds the energy since the last update to the event's count. The timer and a reader may both get
// here; the compare-and-exchange on last_raw gives each stretch to just one of them.
u64 rapl_update(struct perf_event *event) {
  u64 now;
  u64 prev = perf_free_running_update(event, rapl_read_counter, &now);
  // The counters are 32 bits wide.
  s64 delta = (s64)((now << 32) - (prev << 32));
  // Shifting both values up drops everything above bit 31, so a single wrap cancels out: from
  // 0xFFFFFFF0 to 0x10 the result is 0x20, or 32 counts. The shift back is signed, so a step of
  // 2^31 counts or more would turn negative; the timer interval is chosen with that limit in mind.
  delta >>= 32;
  s64 sdelta = (s64)rapl_scale(event, (u64)delta);
  atomic64_add(sdelta, &event->count);
  return now;
}

void timer_start(void) { hrtimer_start(&die->timer, die->timer_interval, HRT_REL | HRT_PINNED); }

// Folds in every active event and rearms itself. With no active event it lets the timer end, which
// also covers a rapl_stop that could not cancel it because it was already firing.
enum hrtimer_restart rapl_timer_fn(struct hrtimer *timer) {
  unsigned long flags;
  if (!die->n_active) return HRT_NORESTART;
  spin_lock_irqsave(&die->lock, flags);
  struct perf_event *event;
  list_for_each_entry(event, &die->active_list, hash_entry) rapl_update(event);
  spin_unlock_irqrestore(&die->lock, flags);
  hrtimer_forward(timer, ktime_get(), die->timer_interval);
  return HRT_RESTART;
}

// An event already running is left alone, as adding it a second time would corrupt the list.
void rapl_start(struct perf_event *event, int) {
  unsigned long flags;
  if (!(event->hw_state & PERF_HES_STOPPED)) return;
  // Interrupts are off while the lock is held, since the timer callback takes the same lock from
  // interrupt context.
  spin_lock_irqsave(&die->lock, flags);
  // Clears both flags: the event is no longer stopped, and its count no longer up to date.
  event->hw_state = 0;
  list_add_tail(&event->hash_entry, &die->active_list);
  // The baseline for the next update; energy used while the event was stopped is left out.
  event->last_raw = rapl_read_counter(event);
  // The first active event starts the timer; later ones share it.
  if (++die->n_active == 1) timer_start();
  spin_unlock_irqrestore(&die->lock, flags);
}

// May be called again on a stopped event, as when rapl_del follows a stop: the first part is then
// skipped, so n_active drops only once. The final update is taken once too, guarded by
// PERF_HES_UPTODATE, and a stop without PERF_EF_UPDATE leaves it for a later call.
void rapl_stop(struct perf_event *event, int flags_in) {
  unsigned long flags;
  spin_lock_irqsave(&die->lock, flags);
  if (!(event->hw_state & PERF_HES_STOPPED)) {
    // Must not wait for a running callback: that callback may be waiting for the lock held here.
    if (--die->n_active == 0) hrtimer_try_to_cancel(&die->timer);
    list_del_init(&event->hash_entry);
    event->hw_state |= PERF_HES_STOPPED;
  }
  if ((flags_in & PERF_EF_UPDATE) && !(event->hw_state & PERF_HES_UPTODATE)) {
    rapl_update(event);
    event->hw_state |= PERF_HES_UPTODATE;
  }
  spin_unlock_irqrestore(&die->lock, flags);
}

int rapl_add(struct perf_event *event, int flags) {
  // Starts out as stopped, which rapl_start requires, and up to date, so that deleting an event
  // that never ran adds nothing.
  event->hw_state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
  if (flags & PERF_EF_START) rapl_start(event, 0);
  return 0;
}

void rapl_del(struct perf_event *event, int) { rapl_stop(event, PERF_EF_UPDATE); }

void rapl_read(struct perf_event *event) { rapl_update(event); }

// Accepts config 1 to 5 if the probe found that domain, and refuses sampling. A config of 3 tests
// bit 2 of rapl_avail and takes the register of rapl_msrs[2], the memory.
int rapl_event_init(struct perf_event *event) {
  if ((int)event->attr.type != event->pmu->type) return -ENOENT;
  u64 cfg = event->attr.config;
  if (cfg & ~0xFFull) return -EINVAL;
  if (cfg == 0 || cfg > RAPL_DOMAINS) return -EINVAL;
  int bit = (int)cfg - 1;
  if (!(rapl_avail & (1ul << bit))) return -EINVAL;
  if (perf_is_sampling(event)) return -EINVAL;
  event->event_traits |= PERF_EV_READ_ANY_PKG;
  if (!die || die->cpu < 0) return -EINVAL;
  // Whatever CPU the caller asked for, the event is moved to the reader, the one CPU that
  // "cpumask" names.
  event->cpu = die->cpu;
  event->x86.hw_config = cfg;
  event->x86.counter_msr = (u32)rapl_msrs[bit].msr;
  event->hw_idx = -1;
  INIT_LIST_HEAD(&event->hash_entry);
  return 0;
}

// The first CPU to come up becomes the reader; later ones change nothing.
int rapl_cpu_online(unsigned int cpu) {
  if (die->cpu < 0) die->cpu = (int)cpu;
  return 0;
}

// One processor: the reader never goes away, so there is no other CPU
// to take its events over.
int rapl_cpu_offline(unsigned int cpu) {
  if (die->cpu == (int)cpu) die->cpu = -1;
  return 0;
}

// Also used when setup fails before die is allocated, as kfree ignores null. Clearing rapl_avail
// makes rapl_event_init refuse every domain.
void free_all(void) {
  kfree(die);
  die = nullptr;
  rapl_avail = 0;
}

}  // namespace

// The energy-counter domains live on a die; events read from any CPU of it.
struct pmu rapl_pmu = {
    .sysfs_groups = rapl_groups,
    .update_attr_groups = rapl_update_groups,
    .capabilities = PERF_PMU_CAP_NO_EXCLUDE,
    .task_ctx_kind = perf_invalid_context,
    .event_init = rapl_event_init,
    .add = rapl_add,
    .del = rapl_del,
    .start = rapl_start,
    .stop = rapl_stop,
    .read = rapl_read,
};

u64 rapl_timer_ms(void) { return timer_ms; }

// Takes the config value, not the index; -1 for an id outside 1 to 5.
int rapl_domain_unit(int id) { return id >= 1 && id <= RAPL_DOMAINS ? hw_unit[id - 1] : -1; }

// Turns hardware counts into units of 2^-32 Joules. With a unit of 14 the shift is 18, so 32
// counts become 8388608, which is 2^-9 Joules either way. An invalid domain yields 0 and so leaves
// the event's count unchanged.
u64 rapl_scale(struct perf_event *event, u64 delta) {
  int cfg = (int)event->x86.hw_config;
  if (cfg < 1 || cfg > RAPL_DOMAINS) {
    pr_warn("RAPL PMU: Invalid domain %d, failed to scale data\n", cfg);
    return 0;
  }
  // Scaled to 2^-32 Joules.
  return delta << (32 - hw_unit[cfg - 1]);
}

void rapl_event_update(struct perf_event *event) { rapl_update(event); }

// Picks domains and registers by processor, probes them, reads the energy unit, then sets up the
// die, its CPU callbacks and the pmu, in that order. An unsupported processor returns -ENODEV
// before anything is changed; later failures go through the fail label.
int rapl_pmu_init_for(u8 vendor, u8 family, u8 model) {
  u8 events = 0, quirk = QUIRK_NONE;
  u32 unit_msr;
  bool amd = false;
  if (vendor == X86_VENDOR_INTEL && family == 6) {
    bool found = false;
    for (const auto &r : intel_rows) {
      if (r.model == model) {
        events = r.events;
        quirk = r.quirk;
        found = true;
        break;
      }
    }
    if (!found) return -ENODEV;
    unit_msr = 0x606;
  } else if ((vendor == X86_VENDOR_AMD && (family == 0x17 || family == 0x19)) ||
             (vendor == X86_VENDOR_HYGON && family == 0x18)) {
    events = B_PKG;
    unit_msr = 0xC0010299;
    amd = true;
  } else {
    return -ENODEV;
  }

  for (int i = 0; i < RAPL_DOMAINS; i++) {
    // On AMD and Hygon only the package has a register here. The other entries get 0, which the
    // probe treats as missing after hiding their files.
    rapl_msrs[i] = {amd ? (i == RAPL_PKG ? 0xC001029Bull : 0) : intel_energy_msrs[i], domain_groups[i], rapl_test,
                    false};
  }
  rapl_events_mask = events;
  // The mask has to be stored first, since rapl_test reads it through the pointer. Zero is not
  // allowed here: a counter that reads 0 is taken as absent.
  rapl_avail = perf_msr_probe(rapl_msrs, RAPL_DOMAINS, false, &rapl_events_mask);

  int ret;
  u64 units;
  if (x86_pmu_rdmsr_safe(unit_msr, &units)) {
    ret = -1;
    goto fail;
  }
  {
    // Bits 8 to 12 hold the exponent, so it is at most 31 and the shifts by 31 or 32 minus the
    // unit stay valid. The inner block keeps this variable out of the path of the goto above,
    // which C++ would otherwise reject.
    int unit = (int)((units >> 8) & 0x1F);
    for (int i = 0; i < RAPL_DOMAINS; i++) hw_unit[i] = unit;
    // Overrides come after the common unit has been stored, or the loop would overwrite them.
    if (quirk == QUIRK_DRAM_16 || quirk == QUIRK_DRAM_16_PSYS_0) hw_unit[RAPL_RAM] = 16;
    if (quirk == QUIRK_DRAM_16_PSYS_0) hw_unit[RAPL_PSYS] = 0;
    // With a unit of 14 this is 5 << 17 = 655360 ms. At 200 Watts that is 131072 Joules, or 2^31
    // counts: half the counter's range, and the limit of the signed difference in rapl_update.
    timer_ms = 5ull << (31 - hw_unit[0]);
  }

  die = (struct rapl_die *)kzalloc(sizeof(*die), GFP_KERNEL);
  if (!die) {
    ret = -ENOMEM;
    goto fail;
  }
  // No reader yet; rapl_cpu_online looks for a negative value.
  die->cpu = -1;
  INIT_LIST_HEAD(&die->active_list);
  spin_lock_init(&die->lock);
  die->timer_interval = (s64)(timer_ms * 1000000ull);
  hrtimer_init(&die->timer, CLOCK_MONOTONIC, HRT_REL | HRT_PINNED | HRT_HARD);
  die->timer.callback = rapl_timer_fn;

  // The callback also runs for CPUs that are already up, so die must be complete by now, and a
  // reader is chosen before the pmu is registered. Success returns the state number given out,
  // which is needed to remove it.
  ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "perf/x86/rapl:online", true, rapl_cpu_online, rapl_cpu_offline,
                            false);
  if (ret < 0) goto fail;
  online_state = ret;
  ret = perf_pmu_register(&rapl_pmu, "power", -1);
  if (ret) {
    __cpuhp_remove_state(online_state, false);
    goto fail;
  }

  pr_info("RAPL PMU: API unit is 2^-32 Joules, %d fixed counters, %llu ms ovfl timer\n",
          __builtin_popcountl(rapl_avail), timer_ms);
  for (int i = 0; i < RAPL_DOMAINS; i++)
    if (rapl_avail & (1ul << i)) pr_info("RAPL PMU: hw unit of domain %s 2^-%d Joules\n", domain_names[i], hw_unit[i]);
  return 0;

fail:
  pr_warn("RAPL PMU: Initialization failed (%d), disabled\n", ret);
  free_all();
  return ret;
}

// Unregisters first, so no new events arrive, then removes the CPU callbacks, which use die, and
// only then frees it.
void rapl_pmu_exit(void) {
  perf_pmu_unregister(&rapl_pmu);
  __cpuhp_remove_state(online_state, false);
  free_all();
}

// The result is dropped, so a processor without these counters does not count as a failed
// initcall.
static int rapl_pmu_init(void) {
  (void)rapl_pmu_init_for(boot_cpu_data.x86_vendor, boot_cpu_data.x86, boot_cpu_data.x86_model);
  return 0;
}
device_initcall(rapl_pmu_init);
