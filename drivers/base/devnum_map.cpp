// The device-number map: registrations by range, one entry per major they
// cover (at most one per bucket), each bucket sorted by range so that the
// narrowest registration containing a number is found first.
#include "nolvo/kernel.h"
#include "nolvo/devnum_map.h"
#include "nolvo/errno.h"
#include "nolvo/kdev_t.h"
#include "nolvo/module.h"
#include "nolvo/slab.h"

// Finds the object behind a device number through hash buckets keyed by major number. Adding links
// one block of entries into the buckets its range covers, removing unlinks them by exact dev and
// range, and lookup walks a single bucket and calls the probe of the narrowest match. The mutex
// given to devnum_map_init guards the chains but is not held while a probe runs. A catch-all entry
// ends each chain.
int devnum_map_add(struct devnum_map *map, dev_t dev, unsigned long range, struct module *owner, devnum_get_t get,
                   devnum_lock_t lock, void *data) {
  unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  // Majors that differ by a multiple of the bucket count share a bucket, so more entries than
  // buckets would put one range into a chain twice.
  if (n > DEVNUM_MAP_BUCKETS) n = DEVNUM_MAP_BUCKETS;
  struct devnum_probe *p = (struct devnum_probe *)kmalloc_array(n, sizeof(*p), GFP_KERNEL);
  if (!p) return -ENOMEM;
  for (unsigned int i = 0; i < n; i++) p[i] = {nullptr, dev, range, owner, get, lock, data};
  mutex_lock(map->lock);
  unsigned int index = MAJOR(dev);
  for (unsigned int i = 0; i < n; i++, index++) {
    struct devnum_probe **s = &map->buckets[index % DEVNUM_MAP_BUCKETS];
    while (*s && (*s)->range < range) s = &(*s)->next;
    p[i].next = *s;
    *s = &p[i];
  }
  mutex_unlock(map->lock);
  return 0;
}

void devnum_map_remove(struct devnum_map *map, dev_t dev, unsigned long range) {
  unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  if (n > DEVNUM_MAP_BUCKETS) n = DEVNUM_MAP_BUCKETS;
  struct devnum_probe *found = nullptr;
  mutex_lock(map->lock);
  unsigned int index = MAJOR(dev);
  for (unsigned int i = 0; i < n; i++, index++) {
    for (struct devnum_probe **s = &map->buckets[index % DEVNUM_MAP_BUCKETS]; *s; s = &(*s)->next) {
      struct devnum_probe *p = *s;
      if (p->dev == dev && p->range == range) {
        *s = p->next;
        if (!found) found = p;
        break;
      }
    }
  }
  mutex_unlock(map->lock);
  // The entries were allocated as one block; the first unlinked one starts it.
  kfree(found);
}

struct kobject *devnum_map_lookup(struct devnum_map *map, dev_t dev, int *index) {
  // ~0ul admits even the catch-all, whose range - 1 is one less. After a probe returns null, a new
  // scan accepts just entries narrower than the one tried, such as one registered during that
  // probe, so the retries come to an end.
  unsigned long best = ~0ul;
retry:
  mutex_lock(map->lock);
  for (struct devnum_probe *p = map->buckets[MAJOR(dev) % DEVNUM_MAP_BUCKETS]; p; p = p->next) {
    if (p->dev > dev || p->dev + p->range - 1 < dev) continue;
    // Sorted by range: nothing narrower follows.
    if (p->range - 1 >= best) break;
    if (!try_module_get(p->owner)) continue;
    struct module *owner = p->owner;
    devnum_get_t probe = p->get;
    void *data = p->data;
    best = p->range - 1;
    *index = dev - p->dev;
    // best is already set, so after a refusal the next covering entry, which is at least as wide,
    // ends the search.
    if (p->lock && p->lock(dev, data) < 0) {
      module_put(owner);
      continue;
    }
    // The probe runs unlocked and may change the map, so p must not be used from here on, hence
    // the copies. The module reference keeps the probe's code in place.
    mutex_unlock(map->lock);
    struct kobject *kobj = probe(dev, index, data);
    module_put(owner);
    if (kobj) return kobj;
    goto retry;
  }
  mutex_unlock(map->lock);
  return nullptr;
}

struct devnum_map *devnum_map_init(devnum_get_t base_probe, struct mutex *lock) {
  struct devnum_map *map = (struct devnum_map *)kzalloc(sizeof(*map), GFP_KERNEL);
  struct devnum_probe *base = (struct devnum_probe *)kzalloc(sizeof(*base), GFP_KERNEL);
  if (!map || !base) {
    kfree(map);
    kfree(base);
    return nullptr;
  }
  // Starting at 1 leaves device number 0 outside the catch-all.
  base->dev = 1;
  base->range = ~0ul;
  base->get = base_probe;
  // One entry can serve all buckets because it stays last in each, with a null next.
  for (unsigned int i = 0; i < DEVNUM_MAP_BUCKETS; i++) map->buckets[i] = base;
  map->lock = lock;
  return map;
}
