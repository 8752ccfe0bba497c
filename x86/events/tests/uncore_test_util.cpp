// Helpers of the uncore suites (uncore_test_util.h).
#include "uncore_test_util.h"

#include "nolvo/string.h"

// Prepares perf events for the uncore tests and reads back what a pmu exposes. An event is zeroed
// first and then its list heads are pointed at themselves, so that they read as empty lists. Sysfs
// text comes straight from the show operations, in one page that the next call overwrites.
// Registration is looked up by walking the pmu list under its lock.
void uncore_test_event(struct perf_event *e, struct uncore_pmu *pmu, u64 config, u64 config1, u64 config2) {
  memset(e, 0, sizeof(*e));
  INIT_LIST_HEAD(&e->sibling_list);
  INIT_LIST_HEAD(&e->sibling_entry);
  INIT_LIST_HEAD(&e->active_entry);
  INIT_LIST_HEAD(&e->pmu_entry);
  e->group_leader = e;
  e->pmu = &pmu->pmu;
  e->attr.type = (u32)pmu->pmu.type;
  e->attr.config = config;
  e->attr.config1 = config1;
  e->attr.config2 = config2;
  e->cpu = 0;
  e->state = PERF_STATE_INACTIVE;
}

const char *uncore_test_show(struct uncore_pmu *pmu, const char *group, const char *name) {
  alignas(4096) static char page[4096];
  page[0] = 0;
  auto **groups = (const struct sysfs_attribute_group **)pmu->pmu.sysfs_groups;
  auto *dev = static_cast<struct device *>(pmu->pmu.device);
  for (; groups && *groups; groups++) {
    const struct sysfs_attribute_group *g = *groups;
    // The first test skips a group when just one of the two names is null, so strcmp gets two real
    // strings.
    if ((g->name == nullptr) != (group == nullptr) || (group && strcmp(g->name, group))) continue;
    for (int i = 0; g->attrs[i]; i++) {
      struct sysfs_attribute *a = g->attrs[i];
      if (strcmp(a->name, name)) continue;
      if (g->attr_visible && !g->attr_visible(dev ? &dev->kobj : nullptr, a, i)) continue;
      auto *f = container_of(a, struct device_attribute_file, attr);
      ssize_t n = f->show(dev, f, page);
      page[n > 0 ? n : 0] = 0;
    }
  }
  return page;
}

bool uncore_test_registered(const char *name) {
  struct pmu *p;
  bool found = false;
  mutex_lock(&perf_pmus_lock);
  list_for_each_entry(p, &perf_pmus, pmu_list) if (p->name && !strcmp(p->name, name)) found = true;
  mutex_unlock(&perf_pmus_lock);
  return found;
}
