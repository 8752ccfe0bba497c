// The stack-trace map's store, which only the stack helpers reach: ids per
// distinct stack, the copy back with zero fill, bucket collisions with and
// without id reuse, the element supply running out, and skipped frames.
// Beside it, the program array's clearing after its last user reference.
#include "../bpf_array.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/jhash.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/workqueue.h"

namespace {

constexpr u64 REUSE = 0x400, FAST_CMP = 0x200;

struct bpf_map *stack_map_new(u32 depth, u32 entries) {
  union bpf_call_attr attr = {};
  attr.create.map_type = MAP_STACK_TRACE;
  attr.create.key_size = 4;
  attr.create.value_size = depth * 8;
  attr.create.max_entries = entries;
  const struct bpf_map_kind_ops *ops = bpf_map_kinds[MAP_STACK_TRACE];
  if (ops->map_alloc_check(&attr)) return nullptr;
  struct bpf_map *map = ops->map_alloc(&attr);
  if (IS_ERR(map)) return nullptr;
  map->ops = ops;
  return map;
}

void stack_map_drop(struct bpf_map *map) {
  struct bpf_map_charge charge = map->charge;
  map->charge = {};
  map->ops->map_free(map);
  bpf_map_charge_end(&charge);
}

u32 bucket_of(const u64 *ips, u32 n, u32 buckets) { return jhash2((const u32 *)ips, n * 2, 0) & (buckets - 1); }

void ids_and_copy(struct ktest *t) {
  struct bpf_map *map = stack_map_new(4, 8);
  KT_ASSERT_TRUE(t, map != nullptr);
  u64 chain[] = {0xc0100000, 0xc0100010, 0xc0100020};
  // The full stack and the one without its first frame land in different buckets.
  while (bucket_of(chain, 3, 8) == bucket_of(chain + 1, 2, 8)) chain[2] += 16;
  int id = stack_map_store_ips(map, chain, 3, 0);
  KT_ASSERT_GE(t, id, 0);
  KT_EXPECT_EQ(t, (u32)id, bucket_of(chain, 3, 8));
  KT_EXPECT_EQ(t, stack_map_store_ips(map, chain, 3, 0), id);  // the same stack, the same id
  u64 value[4];
  memset(value, 0xff, sizeof(value));
  u32 key = (u32)id;
  KT_EXPECT_EQ(t, stack_map_copy(map, &key, value), 0);
  KT_EXPECT_EQ(t, value[0], chain[0]);
  KT_EXPECT_EQ(t, value[2], chain[2]);
  KT_EXPECT_EQ(t, value[3], 0ull);  // zero past the frames
  // One skipped frame is another stack, of two frames.
  int skipped = stack_map_store_ips(map, chain, 3, 1);
  KT_EXPECT_EQ(t, (u32)skipped, bucket_of(chain + 1, 2, 8));
  KT_EXPECT_EQ(t, stack_map_store_ips(map, chain, 3, 3), -EFAULT);
  u32 next = 0;
  KT_EXPECT_EQ(t, map->ops->map_get_next_key(map, nullptr, &next), 0);
  KT_EXPECT_EQ(t, next, (u32)(id < skipped ? id : skipped));
  KT_EXPECT_EQ(t, map->ops->map_delete_elem(map, &key), 0);
  KT_EXPECT_EQ(t, map->ops->map_delete_elem(map, &key), -ENOENT);
  KT_EXPECT_EQ(t, stack_map_copy(map, &key, value), -ENOENT);
  stack_map_drop(map);
}

void collisions(struct ktest *t) {
  struct bpf_map *map = stack_map_new(2, 3);  // four buckets
  KT_ASSERT_TRUE(t, map != nullptr);
  u64 a[] = {0xc0200000, 0xc0200004};
  u64 b[] = {0xc0300000, 0};
  u32 target = bucket_of(a, 2, 4);
  for (u64 i = 1; bucket_of(b, 2, 4) != target; i++) b[1] = i;
  int id = stack_map_store_ips(map, a, 2, 0);
  KT_EXPECT_EQ(t, (u32)id, target);
  KT_EXPECT_EQ(t, stack_map_store_ips(map, b, 2, 0), -EEXIST);
  KT_EXPECT_EQ(t, stack_map_store_ips(map, b, 2, REUSE), id);
  u64 value[2];
  u32 key = (u32)id;
  KT_EXPECT_EQ(t, stack_map_copy(map, &key, value), 0);
  KT_EXPECT_EQ(t, value[0], b[0]);  // the bucket now holds the second stack
  KT_EXPECT_EQ(t, stack_map_store_ips(map, a, 2, REUSE), id);
  stack_map_drop(map);
}

void supply_runs_out(struct ktest *t) {
  struct bpf_map *map = stack_map_new(1, 1);  // one element, one bucket
  KT_ASSERT_TRUE(t, map != nullptr);
  const u64 a = 0xc0400000, b = 0xc0500000;
  KT_EXPECT_EQ(t, stack_map_store_ips(map, &a, 1, 0), 0);
  KT_EXPECT_EQ(t, stack_map_store_ips(map, &b, 1, REUSE), -ENOMEM);
  KT_EXPECT_EQ(t, stack_map_store_ips(map, &a, 1, FAST_CMP), 0);
  u32 key = 0;
  KT_EXPECT_EQ(t, map->ops->map_delete_elem(map, &key), 0);
  KT_EXPECT_EQ(t, stack_map_store_ips(map, &b, 1, 0), 0);  // the freed element serves again
  stack_map_drop(map);
}

void settle() {
  task_work_run_all();
  flush_delayed_fput();
  flush_workqueue(system_wq);
}

// The last user reference of a program array empties it from a work item
// while a program still holds the map; user references that come back (by
// id) and go again before that work ran share its one run and reference.
void prog_array_user_refs(struct ktest *t) {
  union bpf_call_attr attr = {};
  attr.create.map_type = MAP_PROG_ARRAY;
  attr.create.key_size = 4;
  attr.create.value_size = 4;
  attr.create.max_entries = 2;
  int fd = (int)bpf_cmd_map_create(&attr, nullptr);
  KT_ASSERT_GE(t, fd, 0);
  struct bpf_map *map = bpf_map_by_fd(fd);  // as a program holds it
  KT_ASSERT_TRUE(t, !IS_ERR(map));
  void **slots = array_ptrs(array_of(map));
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  KT_ASSERT_TRUE(t, prog != nullptr);
  prog->type = 1;
  slots[1] = prog;  // the slot's reference
  __close_fd(current_task->files, (unsigned int)fd);
  settle();
  KT_EXPECT_TRUE(t, slots[1] == nullptr);
  KT_EXPECT_EQ(t, atomic64_read(&map->refs), 1);
  // Twice back and gone again, with no chance for the work to run between.
  for (int i = 0; i < 2; i++) {
    bpf_map_inc_with_uref(map);
    bpf_map_drop_user_ref(map);
  }
  settle();
  KT_EXPECT_EQ(t, atomic64_read(&map->refs), 1);
  bpf_map_put(map);
  settle();
}

const struct ktest_case cases[] = {
    KTEST_CASE(ids_and_copy),
    KTEST_CASE(collisions),
    KTEST_CASE(supply_runs_out),
    KTEST_CASE(prog_array_user_refs),
};

}  // namespace

KTEST_SUITE(bpf_stack_map, cases);
