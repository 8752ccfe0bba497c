// Hash maps: values whose embedded lock word the caller's buffer never
// sets, locked updates that copy into the element in place, and the hash of
// maps holding one reference on each stored inner map.
#include "nolvo/bpf_map.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/workqueue.h"

namespace {

struct bpf_map *hash_new(u32 flags, s32 lock_off) {
  union bpf_call_attr attr = {};
  attr.create.map_type = MAP_HASH;
  attr.create.key_size = 4;
  attr.create.value_size = 12;
  attr.create.max_entries = 4;
  attr.create.map_flags = flags;
  const struct bpf_map_kind_ops *ops = bpf_map_kinds[MAP_HASH];
  if (ops->map_alloc_check(&attr)) return nullptr;
  struct bpf_map *map = ops->map_alloc(&attr);
  if (IS_ERR(map)) return nullptr;
  map->ops = ops;
  map->spin_lock_off = lock_off;  // as the value's BTF would set it
  return map;
}

void hash_drop(struct bpf_map *map) {
  struct bpf_map_charge charge = map->charge;
  map->charge = {};
  map->ops->map_free(map);
  bpf_map_charge_end(&charge);
}

// Values with a lock word at offset 4, preallocated and on demand.
void locked_values(struct ktest *t) {
  const u32 kinds[] = {0, MAP_F_NO_PREALLOC};
  for (u32 flags : kinds) {
    struct bpf_map *map = hash_new(flags, 4);
    KT_ASSERT_TRUE(t, map != nullptr);
    const struct bpf_map_kind_ops *ops = map->ops;
    u32 k1 = 1, k2 = 2;
    u32 v[3] = {1, 0xdeadbeef, 3};
    KT_EXPECT_EQ(t, ops->map_update_elem(map, &k1, v, UPDATE_ANY), 0);
    u32 *p = (u32 *)ops->map_lookup_elem(map, &k1);
    KT_ASSERT_TRUE(t, p != nullptr);
    KT_EXPECT_EQ(t, p[0], 1u);
    KT_EXPECT_EQ(t, p[1], 0u);  // the caller's lock word is not copied
    KT_EXPECT_EQ(t, p[2], 3u);
    // A locked update of a present key writes the same element.
    u32 w[3] = {5, 0xffffffff, 6};
    KT_EXPECT_EQ(t, ops->map_update_elem(map, &k1, w, UPDATE_ANY | UPDATE_LOCK), 0);
    KT_EXPECT_TRUE(t, ops->map_lookup_elem(map, &k1) == p);
    KT_EXPECT_EQ(t, p[0], 5u);
    KT_EXPECT_EQ(t, p[1], 0u);
    KT_EXPECT_EQ(t, p[2], 6u);
    KT_EXPECT_EQ(t, ops->map_update_elem(map, &k1, v, UPDATE_NOEXIST | UPDATE_LOCK), -EEXIST);
    KT_EXPECT_EQ(t, ops->map_update_elem(map, &k2, v, UPDATE_EXIST | UPDATE_LOCK), -ENOENT);
    KT_EXPECT_EQ(t, ops->map_update_elem(map, &k2, w, UPDATE_LOCK), 0);
    u32 *q = (u32 *)ops->map_lookup_elem(map, &k2);
    KT_ASSERT_TRUE(t, q != nullptr);
    KT_EXPECT_EQ(t, q[1], 0u);
    KT_EXPECT_EQ(t, q[2], 6u);
    const u64 bad[] = {3, 8, 1ull << 32, UPDATE_LOCK | 3};
    for (u64 f : bad) KT_EXPECT_EQ(t, ops->map_update_elem(map, &k1, v, f), -EINVAL);
    hash_drop(map);
  }
  // Without a lock in the value the whole value is copied; the lock flag is refused.
  struct bpf_map *map = hash_new(0, -EINVAL);
  KT_ASSERT_TRUE(t, map != nullptr);
  u32 k = 7, v[3] = {1, 2, 3};
  KT_EXPECT_EQ(t, map->ops->map_update_elem(map, &k, v, UPDATE_LOCK), -EINVAL);
  KT_EXPECT_EQ(t, map->ops->map_update_elem(map, &k, v, UPDATE_ANY), 0);
  u32 *p = (u32 *)map->ops->map_lookup_elem(map, &k);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_EXPECT_EQ(t, p[1], 2u);
  hash_drop(map);
}

void settle() {
  task_work_run_all();
  flush_delayed_fput();
  flush_workqueue(system_wq);  // maps drop their references from there
}

long create(u32 type, u32 key_size, u32 value_size, u32 entries, u32 inner_fd = 0, u32 flags = 0) {
  union bpf_call_attr attr = {};
  attr.create.map_type = type;
  attr.create.key_size = key_size;
  attr.create.value_size = value_size;
  attr.create.max_entries = entries;
  attr.create.inner_fd = inner_fd;
  attr.create.map_flags = flags;
  return bpf_cmd_map_create(&attr, nullptr);
}

s64 refs_of(int fd) {
  struct bpf_map *map = bpf_map_by_fd(fd);
  if (IS_ERR(map)) return -1;
  s64 n = atomic64_read(&map->refs) - 1;
  bpf_map_put(map);
  return n;
}

void close_fd(long fd) { __close_fd(current_task->files, (unsigned int)fd); }

// The hash of maps, through the commands' store and read: every stored map
// holds one reference, given back on replace, delete, a failed store and free.
void hash_of_maps(struct ktest *t) {
  const u32 flag_kinds[] = {0, MAP_F_NO_PREALLOC};
  for (u32 flags : flag_kinds) {
    long inner = create(MAP_ARRAY, 4, 8, 1), other = create(MAP_HASH, 4, 8, 1);
    KT_ASSERT_GE(t, inner, 0);
    KT_ASSERT_GE(t, other, 0);
    KT_EXPECT_EQ(t, create(MAP_HASH_OF_MAPS, 4, 8, 2, (u32)inner, flags), -EINVAL);  // values are 4 bytes
    long outer = create(MAP_HASH_OF_MAPS, 4, 4, 2, (u32)inner, flags);
    KT_ASSERT_GE(t, outer, 0);
    KT_EXPECT_EQ(t, create(MAP_HASH_OF_MAPS, 4, 4, 2, (u32)outer), -EINVAL);  // no map-in-map inside
    struct bpf_map *map = bpf_map_by_fd((int)outer);
    struct bpf_map *in = bpf_map_by_fd((int)inner);
    KT_ASSERT_TRUE(t, !IS_ERR(map) && !IS_ERR(in));
    s64 base = refs_of((int)inner);
    KT_EXPECT_TRUE(t, map->ops->map_btf_name && !strcmp(map->ops->map_btf_name, "bpf_htab"));
    u32 k1 = 1, k2 = 2, k3 = 3, fd = (u32)inner, ofd = (u32)other, id = 0;
    KT_EXPECT_EQ(t, bpf_map_write_value(map, nullptr, &k1, &fd, UPDATE_ANY), 0);
    KT_EXPECT_EQ(t, refs_of((int)inner), base + 1);
    KT_EXPECT_EQ(t, bpf_map_read_value(map, &k1, &id, 0), 0);
    KT_EXPECT_EQ(t, id, in->id);
    KT_EXPECT_TRUE(t, map->ops->map_lookup_elem(map, &k1) == in);
    KT_EXPECT_TRUE(t, map->ops->map_lookup_elem(map, &k2) == nullptr);
    KT_EXPECT_EQ(t, bpf_map_read_value(map, &k2, &id, 0), -ENOENT);
    // Replaced by itself: the old reference goes back.
    KT_EXPECT_EQ(t, bpf_map_write_value(map, nullptr, &k1, &fd, UPDATE_EXIST), 0);
    KT_EXPECT_EQ(t, refs_of((int)inner), base + 1);
    // Refused stores keep nothing.
    KT_EXPECT_EQ(t, bpf_map_write_value(map, nullptr, &k1, &fd, UPDATE_NOEXIST), -EEXIST);
    KT_EXPECT_EQ(t, bpf_map_write_value(map, nullptr, &k2, &ofd, UPDATE_ANY), -EINVAL);  // not like the template
    KT_EXPECT_EQ(t, bpf_map_write_value(map, nullptr, &k2, &fd, UPDATE_ANY), 0);
    KT_EXPECT_EQ(t, bpf_map_write_value(map, nullptr, &k3, &fd, UPDATE_ANY), -E2BIG);  // full
    KT_EXPECT_EQ(t, refs_of((int)inner), base + 2);
    u32 next = 0;
    KT_EXPECT_EQ(t, map->ops->map_get_next_key(map, nullptr, &next), 0);
    KT_EXPECT_TRUE(t, next == 1 || next == 2);
    KT_EXPECT_EQ(t, map->ops->map_delete_elem(map, &k1), 0);
    KT_EXPECT_EQ(t, map->ops->map_delete_elem(map, &k1), -ENOENT);
    KT_EXPECT_EQ(t, refs_of((int)inner), base + 1);
    KT_EXPECT_TRUE(t, map->ops->map_update_elem == nullptr);  // programs cannot store
    bpf_map_put(in);
    bpf_map_put(map);
    // The last reference of the outer map gives back what it still holds.
    close_fd(outer);
    settle();
    KT_EXPECT_EQ(t, refs_of((int)inner), base - 1);
    close_fd(inner);
    close_fd(other);
    settle();
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(locked_values),
    KTEST_CASE(hash_of_maps),
};

}  // namespace

KTEST_SUITE(bpf_htab, cases);
