// Device maps in the kernel: stores by ifindex with the update rules of
// both kinds, the hash kind's capacity and walk, and every entry of a
// device leaving both kinds when the device is unregistered.
#include "dev_fixture.h"
#include "net/netdevice.h"
#include "nolvo/bpf_map.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"

namespace {

using namespace dev_test;

// Goes through the kind's own operations: check the attributes, allocate, then set map->ops, which
// the other helpers call through. A value size of 8 has room for a program beside the ifindex, 4
// for the ifindex alone.
struct bpf_map *devmap_new(u32 type, u32 vsize, u32 entries) {
  union bpf_call_attr attr = {};
  attr.create.map_type = type;
  attr.create.key_size = 4;
  attr.create.value_size = vsize;
  attr.create.max_entries = entries;
  const struct bpf_map_kind_ops *ops = bpf_map_kinds[type];
  if (ops->map_alloc_check(&attr)) return nullptr;
  struct bpf_map *map = ops->map_alloc(&attr);
  if (IS_ERR(map)) return nullptr;
  map->ops = ops;
  return map;
}

void devmap_drop(struct bpf_map *map) {
  // The charge is copied out first because map_free releases the map that holds it, and it is
  // ended only after that.
  struct bpf_map_charge charge = map->charge;
  map->charge = {};
  map->ops->map_free(map);
  bpf_map_charge_end(&charge);
}

int put_dev(struct bpf_map *map, u32 key, u32 ifindex, u32 prog = 0, u64 flags = 0) {
  u32 value[2] = {ifindex, prog};
  return map->ops->map_update_elem(map, &key, value, flags);
}

// The ifindex stored under key, 0 for none.
u32 stored(struct bpf_map *map, u32 key) {
  // The looked-up value is valid only inside the read section, so the ifindex is copied out before
  // leaving it.
  rcu_read_lock();
  u32 *v = (u32 *)map->ops->map_lookup_elem(map, &key);
  u32 ifindex = v ? v[0] : 0;
  rcu_read_unlock();
  return ifindex;
}

void array_rules(struct ktest *t) {
  struct net_device *dev = tst_create("dmap%d");
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct bpf_map *map = devmap_new(MAP_DEVMAP, 8, 4);
  KT_ASSERT_TRUE(t, map != nullptr);
  KT_EXPECT_TRUE(t, map->map_flags & MAP_F_PROG_READ_ONLY);
  u32 ifi = (u32)dev->ifindex;
  KT_EXPECT_EQ(t, put_dev(map, 0, ifi), 0);
  KT_EXPECT_EQ(t, stored(map, 0), ifi);
  // Four entries mean keys 0 to 3, so key 4 is the first one out of range.
  KT_EXPECT_EQ(t, put_dev(map, 4, ifi), -E2BIG);
  // Array slots always exist, so this flag is refused even though slot 1 is empty.
  KT_EXPECT_EQ(t, put_dev(map, 1, ifi, 0, UPDATE_NOEXIST), -EEXIST);
  KT_EXPECT_EQ(t, put_dev(map, 1, ifi, 0, 3), -EINVAL);
  KT_EXPECT_EQ(t, put_dev(map, 1, 0x7fff0000), -EINVAL);  // no such device
  KT_EXPECT_EQ(t, put_dev(map, 0, 0, 7), -EINVAL);         // an empty slot cannot carry a program
  KT_EXPECT_EQ(t, stored(map, 0), ifi);
  KT_EXPECT_EQ(t, put_dev(map, 0, 0), 0);                  // ifindex 0 empties the slot
  KT_EXPECT_EQ(t, stored(map, 0), 0u);
  u32 key = 4;
  // The same out-of-range key gives -EINVAL on delete, but -E2BIG on update.
  KT_EXPECT_EQ(t, map->ops->map_delete_elem(map, &key), -EINVAL);
  KT_EXPECT_TRUE(t, devmap_can_have_prog(map));
  devmap_drop(map);
  tst_destroy(dev);
}

void hash_rules(struct ktest *t) {
  struct net_device *dev = tst_create("dmap%d");
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct bpf_map *map = devmap_new(MAP_DEVMAP_HASH, 4, 2);
  KT_ASSERT_TRUE(t, map != nullptr);
  u32 ifi = (u32)dev->ifindex;
  KT_EXPECT_EQ(t, put_dev(map, 100, ifi), 0);
  KT_EXPECT_EQ(t, put_dev(map, 200, ifi), 0);
  KT_EXPECT_EQ(t, put_dev(map, 300, ifi), -E2BIG);  // full
  KT_EXPECT_EQ(t, put_dev(map, 200, ifi), 0);       // a replacement is no new entry
  KT_EXPECT_EQ(t, put_dev(map, 200, ifi, 0, UPDATE_NOEXIST), -EEXIST);
  KT_EXPECT_EQ(t, put_dev(map, 200, 0x7fff0000, 0, UPDATE_NOEXIST), -EEXIST);  // the key counts before the device
  // In the hash kind ifindex 0 does not empty an entry. The map is full here too, yet the bad
  // ifindex is what gets reported.
  KT_EXPECT_EQ(t, put_dev(map, 300, 0), -EINVAL);
  KT_EXPECT_FALSE(t, devmap_can_have_prog(map));
  // The walk gives both keys once, then ends.
  u32 next = 0, seen = 0, sum = 0;
  // A null key starts the walk, and next then serves as both the previous key and the output.
  for (int r = map->ops->map_get_next_key(map, nullptr, &next); !r; r = map->ops->map_get_next_key(map, &next, &next)) {
    seen++;
    sum += next;
    // Stops a walk that never ends; the count of 3 then fails the check below.
    if (seen > 2) break;
  }
  KT_EXPECT_EQ(t, seen, 2u);
  // 100 + 200 = 300, in whichever order they come; one key given twice would make 200 or 400.
  KT_EXPECT_EQ(t, sum, 300u);
  u32 key = 100;
  KT_EXPECT_EQ(t, map->ops->map_delete_elem(map, &key), 0);
  KT_EXPECT_EQ(t, map->ops->map_delete_elem(map, &key), -ENOENT);
  KT_EXPECT_EQ(t, put_dev(map, 300, ifi), 0);  // room again
  // The map is dropped before its device, so no entry is left for unregistration to remove.
  devmap_drop(map);
  tst_destroy(dev);
}

// The departing device takes array slots 0 and 2 around the remaining one in slot 1, and one of
// two hash keys. This shows that the removal finds all of its entries and skips the other
// device's.
void unregistered_device_leaves(struct ktest *t) {
  struct net_device *gone = tst_create("dmap%d"), *stays = tst_create("dmap%d");
  KT_ASSERT_TRUE(t, gone != nullptr && stays != nullptr);
  struct bpf_map *array = devmap_new(MAP_DEVMAP, 4, 3), *hash = devmap_new(MAP_DEVMAP_HASH, 4, 4);
  KT_ASSERT_TRUE(t, array != nullptr && hash != nullptr);
  u32 g = (u32)gone->ifindex, s = (u32)stays->ifindex;
  KT_EXPECT_EQ(t, put_dev(array, 0, g), 0);
  KT_EXPECT_EQ(t, put_dev(array, 1, s), 0);
  KT_EXPECT_EQ(t, put_dev(array, 2, g), 0);
  KT_EXPECT_EQ(t, put_dev(hash, 7, g), 0);
  KT_EXPECT_EQ(t, put_dev(hash, 8, s), 0);
  // Both maps are still alive here, so it is unregistration that has to clear the entries; nothing
  // deletes them by key.
  tst_destroy(gone);
  KT_EXPECT_EQ(t, stored(array, 0), 0u);
  KT_EXPECT_EQ(t, stored(array, 1), s);
  KT_EXPECT_EQ(t, stored(array, 2), 0u);
  KT_EXPECT_EQ(t, stored(hash, 7), 0u);
  KT_EXPECT_EQ(t, stored(hash, 8), s);
  devmap_drop(array);
  devmap_drop(hash);
  tst_destroy(stays);
}

const struct ktest_case cases[] = {
    KTEST_CASE(array_rules),
    KTEST_CASE(hash_rules),
    KTEST_CASE(unregistered_device_leaves),
};

}  // namespace

KTEST_SUITE(bpf_devmap, cases);
