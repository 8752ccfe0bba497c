// The "cstate_core" and "cstate_pkg" pmus: counting events on the
// free-running C-state residency counters of a core and of the package.
// No sampling; the first CPU of the package reads for it.
#include "../probe.h"

#include "../../../kernel/perf/perf_internal.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/sprintf.h"
#include "nolvo/printk.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/pmu.h"
#include "nolvo/x86/processor.h"

namespace {

// An event's config value is its index in core_msrs or pkg_msrs and its bit number in the event
// masks, so these counts bound both: core configs run 0 to 3, package configs 0 to 6.
enum : int { CORE_EVENT_MAX = 4, PKG_EVENT_MAX = 7 };
// Each bit is 1 shifted by the event's index in core_msrs: C7 is 8, bit 3, and entry 3 is the C7
// counter. Reordering one side without the other enables the wrong event.
enum : u8 { C1 = 1, C3 = 2, C6 = 4, C7 = 8 };
// The same rule for pkg_msrs, whose first entry is C2: P6 is bit 2 and P10 bit 6. PALL is all
// seven bits.
enum : u8 { P2 = 1, P3 = 2, P6 = 4, P7 = 8, P8 = 16, P9 = 32, P10 = 64, PALL = 0x7F };
enum : u8 { QUIRK_NONE = 0, QUIRK_PKG_C6_3FA = 1, QUIRK_PKG_C6_3FF = 2 };

struct cstate_row {
  u8 model;
  u8 core, pkg, quirk;
};

// Intel family 6.
const struct cstate_row rows[] = {
    {0x1E, C3 | C6, P3 | P6 | P7, 0}, {0x1A, C3 | C6, P3 | P6 | P7, 0}, {0x2E, C3 | C6, P3 | P6 | P7, 0},
    {0x25, C3 | C6, P3 | P6 | P7, 0}, {0x2C, C3 | C6, P3 | P6 | P7, 0}, {0x2F, C3 | C6, P3 | P6 | P7, 0},
    {0x2A, C3 | C6 | C7, P2 | P3 | P6 | P7, 0}, {0x2D, C3 | C6 | C7, P2 | P3 | P6 | P7, 0},
    {0x3A, C3 | C6 | C7, P2 | P3 | P6 | P7, 0}, {0x3E, C3 | C6 | C7, P2 | P3 | P6 | P7, 0},
    {0x3C, C3 | C6 | C7, P2 | P3 | P6 | P7, 0}, {0x3F, C3 | C6 | C7, P2 | P3 | P6 | P7, 0},
    {0x46, C3 | C6 | C7, P2 | P3 | P6 | P7, 0}, {0x3D, C3 | C6 | C7, P2 | P3 | P6 | P7, 0},
    {0x56, C3 | C6 | C7, P2 | P3 | P6 | P7, 0}, {0x47, C3 | C6 | C7, P2 | P3 | P6 | P7, 0},
    {0x4F, C3 | C6 | C7, P2 | P3 | P6 | P7, 0}, {0x4E, C3 | C6 | C7, P2 | P3 | P6 | P7, 0},
    {0x5E, C3 | C6 | C7, P2 | P3 | P6 | P7, 0}, {0x55, C3 | C6 | C7, P2 | P3 | P6 | P7, 0},
    {0x45, C3 | C6 | C7, PALL, 0}, {0x8E, C3 | C6 | C7, PALL, 0}, {0x9E, C3 | C6 | C7, PALL, 0},
    {0xA6, C3 | C6 | C7, PALL, 0}, {0xA5, C3 | C6 | C7, PALL, 0},
    {0x37, C1 | C6, P6, QUIRK_PKG_C6_3FA}, {0x4D, C1 | C6, P6, QUIRK_PKG_C6_3FA}, {0x4C, C1 | C6, P6, QUIRK_PKG_C6_3FA},
    {0x66, C1 | C3 | C6 | C7, PALL, 0},
    {0x57, C6, P2 | P3 | P6, QUIRK_PKG_C6_3FF}, {0x85, C6, P2 | P3 | P6, QUIRK_PKG_C6_3FF},
    {0x5C, C1 | C3 | C6, P2 | P3 | P6 | P10, 0}, {0x5F, C1 | C3 | C6, P2 | P3 | P6 | P10, 0},
    {0x7A, C1 | C3 | C6, P2 | P3 | P6 | P10, 0}, {0x86, C1 | C3 | C6, P2 | P3 | P6 | P10, 0},
    {0x96, C1 | C3 | C6, P2 | P3 | P6 | P10, 0}, {0x9C, C1 | C3 | C6, P2 | P3 | P6 | P10, 0},
    {0x7E, C6 | C7, PALL, 0}, {0x7D, C6 | C7, PALL, 0}, {0x8C, C6 | C7, PALL, 0}, {0x8D, C6 | C7, PALL, 0},
};

// Builds the attribute, its null-terminated list and a group for one event. Each event has a group
// of its own because a perf_msr entry points to one group, so a single event's file can be handled
// apart from the others.
#define CSTATE_EVENT(n, ename, text)                                                              \
  struct perf_pmu_events_attr ev_##n = {{{ename, 0444}, perf_event_sysfs_show, nullptr}, 0, text}; \
  struct sysfs_attribute *a_##n[] = {&ev_##n.attr.attr, nullptr};                                  \
  struct sysfs_attribute_group g_##n = {"events", nullptr, nullptr, a_##n, nullptr}

// The number in the text is the config a user passes, so it has to equal the index in core_msrs:
// "event=0x01" selects entry 1, MSR 0x3FC, the C3 counter.
CSTATE_EVENT(core_c1, "c1-residency", "event=0x00");
CSTATE_EVENT(core_c3, "c3-residency", "event=0x01");
CSTATE_EVENT(core_c6, "c6-residency", "event=0x02");
CSTATE_EVENT(core_c7, "c7-residency", "event=0x03");
CSTATE_EVENT(pkg_c2, "c2-residency", "event=0x00");
CSTATE_EVENT(pkg_c3, "c3-residency", "event=0x01");
CSTATE_EVENT(pkg_c6, "c6-residency", "event=0x02");
CSTATE_EVENT(pkg_c7, "c7-residency", "event=0x03");
CSTATE_EVENT(pkg_c8, "c8-residency", "event=0x04");
CSTATE_EVENT(pkg_c9, "c9-residency", "event=0x05");
CSTATE_EVENT(pkg_c10, "c10-residency", "event=0x06");

// `data` must point to a u8 mask, as core_model_mask and pkg_model_mask are. With C3 | C6 (6),
// indexes 1 and 2 pass and 0 and 3 fail.
bool cstate_test(int idx, void *data) { return *(u8 *)data & (1u << idx); }

struct perf_msr core_msrs[CORE_EVENT_MAX] = {
    {0x660, &g_core_c1, cstate_test, false},
    {0x3FC, &g_core_c3, cstate_test, false},
    {0x3FD, &g_core_c6, cstate_test, false},
    {0x3FE, &g_core_c7, cstate_test, false},
};

// Indexed like pkg_group_of and pkg_msrs. Entry 2, the C6 counter, is only the default: some
// models keep it in another register, which cstate_pmu_init_for puts into pkg_msrs and not here.
const u64 pkg_msr_numbers[PKG_EVENT_MAX] = {0x60D, 0x3F8, 0x3F9, 0x3FA, 0x630, 0x631, 0x632};
struct sysfs_attribute_group *const pkg_group_of[PKG_EVENT_MAX] = {&g_pkg_c2, &g_pkg_c3, &g_pkg_c6, &g_pkg_c7,
                                                                   &g_pkg_c8, &g_pkg_c9, &g_pkg_c10};
struct perf_msr pkg_msrs[PKG_EVENT_MAX];

X86_FORMAT_ATTR(f_event, "event", "config:0-63");
struct sysfs_attribute *format_attrs[] = {&f_event.attr.attr, nullptr};
const struct sysfs_attribute_group format_group = {"format", nullptr, nullptr, format_attrs, nullptr};
struct sysfs_attribute *no_attrs[] = {nullptr};
// An events directory without files of its own; the per-event groups in core_update and pkg_update
// carry the same name.
const struct sysfs_attribute_group events_group = {"events", nullptr, nullptr, no_attrs, nullptr};

// The CPU whose reads count for each pmu, or -1 while there is none. The hotplug callbacks set and
// clear them, the cpumask files print them (an empty line for -1), and cstate_event_init refuses
// events while they are -1.
int core_cpu = -1, pkg_cpu = -1;

ssize_t core_cpumask_show(struct device *, struct device_attribute_file *, char *page) {
  return core_cpu >= 0 ? snprintf(page, 4096, "%d\n", core_cpu) : snprintf(page, 4096, "\n");
}
ssize_t pkg_cpumask_show(struct device *, struct device_attribute_file *, char *page) {
  return pkg_cpu >= 0 ? snprintf(page, 4096, "%d\n", pkg_cpu) : snprintf(page, 4096, "\n");
}
struct device_attribute_file core_cpumask = {{"cpumask", 0444}, core_cpumask_show, nullptr};
struct device_attribute_file pkg_cpumask = {{"cpumask", 0444}, pkg_cpumask_show, nullptr};
struct sysfs_attribute *core_cpumask_attrs[] = {&core_cpumask.attr, nullptr};
struct sysfs_attribute *pkg_cpumask_attrs[] = {&pkg_cpumask.attr, nullptr};
const struct sysfs_attribute_group core_cpumask_group = {nullptr, nullptr, nullptr, core_cpumask_attrs, nullptr};
const struct sysfs_attribute_group pkg_cpumask_group = {nullptr, nullptr, nullptr, pkg_cpumask_attrs, nullptr};

const struct sysfs_attribute_group *core_groups[] = {&core_cpumask_group, &events_group, &format_group, nullptr};
const struct sysfs_attribute_group *pkg_groups[] = {&pkg_cpumask_group, &events_group, &format_group, nullptr};
const struct sysfs_attribute_group *core_update[] = {&g_core_c1, &g_core_c3, &g_core_c6, &g_core_c7, nullptr};
const struct sysfs_attribute_group *pkg_update[] = {&g_pkg_c2, &g_pkg_c3, &g_pkg_c6, &g_pkg_c7,
                                                    &g_pkg_c8, &g_pkg_c9, &g_pkg_c10, nullptr};

u8 core_model_mask, pkg_model_mask;
int starting_state, online_state;
// Registration of one pmu may fail while the other stays, so cstate_pmu_exit needs to know which
// one to unregister.
bool core_registered, pkg_registered;

int cstate_event_init(struct perf_event *event) {
  // -ENOENT tells the perf core that the event belongs to another pmu; the -EINVAL returns below
  // reject an event that is meant for this one.
  if ((int)event->attr.type != event->pmu->type) return -ENOENT;
  if (perf_is_sampling(event)) return -EINVAL;
  u64 cfg = event->attr.config;
  const struct perf_msr *msr;
  int cpu;
  if (event->pmu == &cstate_core_pmu) {
    // The range test comes first: config is a user's 64-bit value, and only a small one may be
    // used as a shift count and, below, as an array index. The mask then rejects events that the
    // probe did not find.
    if (cfg >= CORE_EVENT_MAX || !(cstate_core_events & (1ul << cfg))) return -EINVAL;
    msr = &core_msrs[cfg];
    cpu = core_cpu;
  } else {
    if (cfg >= PKG_EVENT_MAX || !(cstate_pkg_events & (1ul << cfg))) return -EINVAL;
    msr = &pkg_msrs[cfg];
    cpu = pkg_cpu;
  }
  if (cpu < 0) return -EINVAL;
  // The event is moved to the reading CPU, whichever CPU the caller named.
  event->cpu = cpu;
  event->x86.hw_config = cfg;
  event->x86.counter_msr = (u32)msr->msr;
  event->hw_idx = -1;
  return 0;
}

u64 cstate_read_counter(struct perf_event *event) { return x86_pmu_rdmsr(event->x86.counter_msr); }

void cstate_update(struct perf_event *event) {
  u64 now;
  // The difference is unsigned, so a wrap of the 64-bit value still counts correctly: from 2^64 -
  // 10 to 5 gives 15.
  u64 prev = perf_free_running_update(event, cstate_read_counter, &now);
  atomic64_add((s64)(now - prev), &event->count);
}

// The counter runs all the time and can't be cleared, so starting only notes its present value;
// residency from before the start is then left out of the count.
void cstate_start(struct perf_event *event, int) { event->last_raw = cstate_read_counter(event); }
void cstate_stop(struct perf_event *event, int) { cstate_update(event); }
void cstate_del(struct perf_event *event, int) { cstate_stop(event, PERF_EF_UPDATE); }
// Cannot fail for lack of a counter: events only read a register, so any number of them can share
// it. Without PERF_EF_START the base value is left for a later start to take.
int cstate_add(struct perf_event *event, int flags) {
  if (flags & PERF_EF_START) cstate_start(event, flags);
  return 0;
}

// The first CPU of the core and of the package reads for them.
int cstate_cpu_starting(unsigned int) { return 0; }
// A later CPU does not displace the first: with CPU 0 reading, CPU 1 coming online changes
// nothing.
int cstate_cpu_online(unsigned int cpu) {
  if (core_cpu < 0) core_cpu = (int)cpu;
  if (pkg_cpu < 0) pkg_cpu = (int)cpu;
  return 0;
}
// One processor: no other CPU can take the events over.
int cstate_cpu_offline(unsigned int cpu) {
  if (core_cpu == (int)cpu) core_cpu = -1;
  if (pkg_cpu == (int)cpu) pkg_cpu = -1;
  return 0;
}

// The core and the package pmu differ only in their groups.
constexpr struct pmu cstate_pmu_of(const struct sysfs_attribute_group **groups,
                                   const struct sysfs_attribute_group **update) {
  struct pmu p = {};
  p.sysfs_groups = groups;
  p.update_attr_groups = update;
  p.capabilities = PERF_PMU_CAP_NO_INTERRUPT | PERF_PMU_CAP_NO_EXCLUDE;
  // Residency belongs to a core or a package and not to a task, so the events are kept out of task
  // contexts.
  p.task_ctx_kind = perf_invalid_context;
  p.event_init = cstate_event_init;
  p.add = cstate_add;
  p.del = cstate_del;
  p.start = cstate_start;
  p.stop = cstate_stop;
  p.read = cstate_update;
  return p;
}

}  // namespace

// Bit n is set when event n can be used. Zero means that the pmu has no events or could not be
// registered, and cstate_event_init then refuses every config.
unsigned long cstate_core_events, cstate_pkg_events;

struct pmu cstate_core_pmu = cstate_pmu_of(core_groups, core_update);
struct pmu cstate_pkg_pmu = cstate_pmu_of(pkg_groups, pkg_update);

// Takes the processor's identity as arguments; cstate_pmu_init passes the boot CPU's. It picks the
// model's row, probes the registers, sets up the hotplug states and then registers the pmus.
int cstate_pmu_init_for(u8 vendor, u8 family, u8 model, bool hypervisor) {
  if (hypervisor) return -ENODEV;
  if (vendor != X86_VENDOR_INTEL || family != 6) return -ENODEV;
  const struct cstate_row *row = nullptr;
  for (const auto &r : rows)
    if (r.model == model) row = &r;
  if (!row) return -ENODEV;

  // Filled afresh on each call, so that a register number changed for one model below does not
  // remain for the next call.
  for (int i = 0; i < PKG_EVENT_MAX; i++) pkg_msrs[i] = {pkg_msr_numbers[i], pkg_group_of[i], cstate_test, false};
  // 0x3FA is also the default number of the package C7 counter. The rows with this quirk have P6
  // alone, so no second event reads the register.
  if (row->quirk == QUIRK_PKG_C6_3FA) pkg_msrs[2].msr = 0x3FA;
  if (row->quirk == QUIRK_PKG_C6_3FF) pkg_msrs[2].msr = 0x3FF;
  // The masks must be in place before the probes, which get their addresses as the data for
  // cstate_test.
  core_model_mask = row->core;
  pkg_model_mask = row->pkg;
  cstate_core_events = perf_msr_probe(core_msrs, CORE_EVENT_MAX, true, &core_model_mask);
  cstate_pkg_events = perf_msr_probe(pkg_msrs, PKG_EVENT_MAX, true, &pkg_model_mask);
  // Leaves before any hotplug state exists, so there is nothing to undo.
  if (!cstate_core_events && !cstate_pkg_events) return -ENODEV;

  int ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "perf/x86/cstate:starting", true, cstate_cpu_starting,
                                nullptr, false);
  if (ret < 0) return ret;
  // A dynamic state gets its number at set-up, and removal needs that number.
  starting_state = ret;
  // Set up before the pmus are registered, so that a reading CPU is known by the time events can
  // be opened.
  ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "perf/x86/cstate:online", true, cstate_cpu_online,
                            cstate_cpu_offline, false);
  if (ret < 0) {
    __cpuhp_remove_state(starting_state, false);
    return ret;
  }
  online_state = ret;

  if (cstate_core_events) {
    if (perf_pmu_register(&cstate_core_pmu, "cstate_core", -1)) {
      pr_info("Failed to register cstate core pmu\n");
      // A failed registration only withdraws this pmu's events; the other pmu is still tried and
      // the function still returns 0.
      cstate_core_events = 0;
    } else {
      core_registered = true;
    }
  }
  if (cstate_pkg_events) {
    if (perf_pmu_register(&cstate_pkg_pmu, "cstate_pkg", -1)) {
      pr_info("Failed to register cstate pkg pmu\n");
      cstate_pkg_events = 0;
    } else {
      pkg_registered = true;
    }
  }
  return 0;
}

void cstate_pmu_exit(void) {
  // The pmus go first, while the hotplug states and the reading CPUs they depend on still exist.
  if (core_registered) perf_pmu_unregister(&cstate_core_pmu);
  if (pkg_registered) perf_pmu_unregister(&cstate_pkg_pmu);
  core_registered = pkg_registered = false;
  __cpuhp_remove_state(online_state, false);
  __cpuhp_remove_state(starting_state, false);
  cstate_core_events = cstate_pkg_events = 0;
  // The states are removed without running their callbacks, so cstate_cpu_offline does not reset
  // these; a later init would otherwise start with old CPU numbers.
  core_cpu = pkg_cpu = -1;
}

// The result is dropped on purpose: a processor without a row in the table is no failure of the
// initcall.
static int cstate_pmu_init(void) {
  (void)cstate_pmu_init_for(boot_cpu_data.x86_vendor, boot_cpu_data.x86, boot_cpu_data.x86_model,
                            boot_cpu_has(X86_FEATURE_HYPERVISOR));
  return 0;
}
device_initcall(cstate_pmu_init);
