// Tests of the device-number map: the narrowest range wins, numbers nobody
// registered reach the base entry, failing lock and get steps, and a
// registration spanning more majors than there are buckets.
#include "nolvo/kernel.h"
#include "nolvo/devnum_map.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kobject.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"

namespace {

struct kobject obj_wide, obj_narrow;
unsigned int base_calls;
bool narrow_get_fails;

struct kobject *base_get(dev_t dev, int *index, void *data) {
  base_calls++;
  return nullptr;
}

struct kobject *data_get(dev_t dev, int *index, void *data) {
  if (data == &obj_narrow && narrow_get_fails) return nullptr;
  return (struct kobject *)data;
}

int refuse_lock(dev_t dev, void *data) { return -1; }

DEFINE_MUTEX(test_map_lock);

// Entries of the registration starting at dev, over all buckets.
unsigned int entries_of(struct devnum_map *map, dev_t dev, unsigned int *buckets) {
  unsigned int n = 0;
  *buckets = 0;
  for (unsigned int i = 0; i < DEVNUM_MAP_BUCKETS; i++) {
    unsigned int here = 0;
    for (struct devnum_probe *p = map->buckets[i]; p; p = p->next) here += p->dev == dev;
    n += here;
    *buckets += here != 0;
  }
  return n;
}

} // namespace

static void t_narrowest_wins(struct ktest *t) {
  struct devnum_map *map = devnum_map_init(base_get, &test_map_lock);
  KT_ASSERT_TRUE(t, map != nullptr);
  base_calls = 0;
  narrow_get_fails = false;
  KT_EXPECT_EQ(t, devnum_map_add(map, MKDEV(4, 0), 1u << MINORBITS, nullptr, data_get, nullptr, &obj_wide), 0);
  int index = -1;
  KT_EXPECT_TRUE(t, devnum_map_lookup(map, MKDEV(4, 64), &index) == &obj_wide);
  KT_EXPECT_EQ(t, index, 64);
  // Added later, but narrower: it sorts first.
  KT_EXPECT_EQ(t, devnum_map_add(map, MKDEV(4, 64), 1, nullptr, data_get, nullptr, &obj_narrow), 0);
  KT_EXPECT_TRUE(t, devnum_map_lookup(map, MKDEV(4, 64), &index) == &obj_narrow);
  KT_EXPECT_EQ(t, index, 0);
  KT_EXPECT_TRUE(t, devnum_map_lookup(map, MKDEV(4, 65), &index) == &obj_wide);
  // A get that fails retries narrower ranges only: the wider one is not taken.
  narrow_get_fails = true;
  KT_EXPECT_TRUE(t, devnum_map_lookup(map, MKDEV(4, 64), &index) == nullptr);
  narrow_get_fails = false;
  // Nobody registered 9:1: the base entry answers.
  KT_EXPECT_TRUE(t, devnum_map_lookup(map, MKDEV(9, 1), &index) == nullptr);
  KT_EXPECT_EQ(t, base_calls, 1u);
  devnum_map_remove(map, MKDEV(4, 64), 1);
  KT_EXPECT_TRUE(t, devnum_map_lookup(map, MKDEV(4, 64), &index) == &obj_wide);
  // A lock step that refuses fails the lookup: what follows is wider, and no longer considered.
  KT_EXPECT_EQ(t, devnum_map_add(map, MKDEV(4, 64), 1, nullptr, data_get, refuse_lock, &obj_narrow), 0);
  KT_EXPECT_TRUE(t, devnum_map_lookup(map, MKDEV(4, 64), &index) == nullptr);
  KT_EXPECT_TRUE(t, devnum_map_lookup(map, MKDEV(4, 63), &index) == &obj_wide);
  devnum_map_remove(map, MKDEV(4, 64), 1);
  devnum_map_remove(map, MKDEV(4, 0), 1u << MINORBITS);
  unsigned int buckets;
  KT_EXPECT_EQ(t, entries_of(map, MKDEV(4, 0), &buckets), 0u);
  kfree(map->buckets[0]);
  kfree(map);
}

static void t_wide_registration(struct ktest *t) {
  struct devnum_map *map = devnum_map_init(base_get, &test_map_lock);
  KT_ASSERT_TRUE(t, map != nullptr);
  const dev_t first = MKDEV(100, 0);
  const unsigned long range = 300ul << MINORBITS;
  KT_EXPECT_EQ(t, devnum_map_add(map, first, range, nullptr, data_get, nullptr, &obj_wide), 0);
  unsigned int buckets;
  KT_EXPECT_EQ(t, entries_of(map, first, &buckets), 255u);
  KT_EXPECT_EQ(t, buckets, 255u);
  int index;
  // The last major wraps around to bucket 144.
  KT_EXPECT_TRUE(t, devnum_map_lookup(map, MKDEV(399, 5), &index) == &obj_wide);
  KT_EXPECT_TRUE(t, devnum_map_lookup(map, MKDEV(400, 0), &index) == nullptr);
  devnum_map_remove(map, first, range);
  KT_EXPECT_EQ(t, entries_of(map, first, &buckets), 0u);
  kfree(map->buckets[0]);
  kfree(map);
}

static const struct ktest_case devnum_map_cases[] = {
    KTEST_CASE(t_narrowest_wins),
    KTEST_CASE(t_wide_registration),
};
KTEST_SUITE(devnum_map, devnum_map_cases);
