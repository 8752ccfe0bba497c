// The device-number map: which object serves a device number, found by
// major in a small hash, the narrowest registered range winning.
#pragma once

#include "nolvo/mutex.h"
#include "nolvo/types.h"

struct module;
struct kobject;

#define DEVNUM_MAP_BUCKETS 255

typedef struct kobject *(*devnum_get_t)(dev_t dev, int *index, void *data);
typedef int (*devnum_lock_t)(dev_t dev, void *data);

struct devnum_probe {
  struct devnum_probe *next;
  dev_t dev;
  unsigned long range;
  struct module *owner;
  devnum_get_t get;
  devnum_lock_t lock;
  void *data;
};

struct devnum_map {
  struct devnum_probe *buckets[DEVNUM_MAP_BUCKETS];
  struct mutex *lock;
};

struct devnum_map *devnum_map_init(devnum_get_t base_probe, struct mutex *lock);
int devnum_map_add(struct devnum_map *map, dev_t dev, unsigned long range, struct module *owner, devnum_get_t get,
                   devnum_lock_t lock, void *data);
void devnum_map_remove(struct devnum_map *map, dev_t dev, unsigned long range);
struct kobject *devnum_map_lookup(struct devnum_map *map, dev_t dev, int *index);
