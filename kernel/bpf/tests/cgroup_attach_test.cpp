// Control-group attachment: the single, override and multi rules along the
// hierarchy, the effective arrays of descendants (own programs first, then
// MULTI ancestors'), their recomputation after a detach in a parent, the
// 64-program limit, replacement, and the cgroup storage created at attach.
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/cgroup.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernfs.h"
#include "nolvo/ktest.h"
#include "nolvo/workqueue.h"
#include "../../cgroups/cgroup_internal.h"
#include "../../cgroups/tests/cgroup_fixture.h"

namespace {

constexpr u32 T = CG_INET_SOCK_CREATE;
constexpr u32 O = CGROUP_ATTACH_OVERRIDE, M = CGROUP_ATTACH_MULTI, R = CGROUP_ATTACH_REPLACE;

using cgroup_fixture::make_group;
using cgroup_fixture::remove_group;

// Programs with references the attachments take over (each attach below gets its own).
struct progs {
  struct bpf_prog *p[4] = {};
  bool ok = true;
  progs() {
    for (auto &prog : p) {
      prog = bpf_prog_alloc(bpf_prog_size(1), 0);
      if (!prog) ok = false;
      else prog->type = 9;
    }
  }
  ~progs() {
    for (auto *prog : p)
      if (prog) bpf_prog_put(prog);
  }
};

struct bpf_prog *ref(struct bpf_prog *prog) {
  bpf_prog_inc(prog);
  return prog;
}

long refs_of(struct bpf_prog *prog) { return (long)atomic64_read(&prog->aux->refs); }

int attach(struct cgroup *g, struct bpf_prog *prog, u32 flags, struct bpf_prog *replace = nullptr) {
  int err = cgroup_bpf_attach_under_mutex(g, ref(prog), replace, nullptr, T, flags);
  if (err) bpf_prog_put(prog);
  return err;
}

// Whether g's effective array is exactly the list.
bool effective_is(struct cgroup *g, struct bpf_prog *const *list, int n) {
  const struct bpf_prog_list_array *a = g->bpf.effective[T];
  for (int i = 0; i < n; i++)
    if (a->items[i].prog != list[i]) return false;
  return a->items[n].prog == nullptr;
}

void settle() {
  rcu_barrier();
  flush_workqueue(system_wq);
}

void single_and_override(struct ktest *t) {
  progs p;
  KT_ASSERT_TRUE(t, p.ok);
  struct cgroup *a = make_group(t, nullptr, "kt_bpf_a");
  KT_ASSERT_TRUE(t, a != nullptr);
  struct cgroup *b = make_group(t, a, "b");
  KT_ASSERT_TRUE(t, b != nullptr);

  // A parent with one program and no flags: nothing may be attached below it.
  KT_EXPECT_EQ(t, attach(a, p.p[0], 0), 0);
  KT_EXPECT_EQ(t, attach(b, p.p[1], 0), -EPERM);
  KT_EXPECT_TRUE(t, effective_is(b, &p.p[0], 1));
  // Attaching again without flags replaces the program in its one entry.
  long before = refs_of(p.p[0]);
  KT_EXPECT_EQ(t, attach(a, p.p[2], 0), 0);
  KT_EXPECT_EQ(t, refs_of(p.p[0]), before - 1);
  KT_EXPECT_TRUE(t, effective_is(a, &p.p[2], 1));
  // Mixing flags on one group is refused; contradictory flags are invalid.
  KT_EXPECT_EQ(t, attach(a, p.p[1], O), -EPERM);
  KT_EXPECT_EQ(t, attach(a, p.p[1], M), -EPERM);
  KT_EXPECT_EQ(t, attach(a, p.p[1], O | M), -EINVAL);
  KT_EXPECT_EQ(t, attach(a, p.p[1], R), -EINVAL);
  // Detaching a single attachment needs no program.
  KT_EXPECT_EQ(t, cgroup_bpf_detach_under_mutex(a, nullptr, nullptr, T), 0);
  KT_EXPECT_EQ(t, cgroup_bpf_detach_under_mutex(a, nullptr, nullptr, T), -ENOENT);
  KT_EXPECT_EQ(t, a->bpf.flags[T], 0u);

  // With OVERRIDE the child's own program replaces the parent's for it.
  KT_EXPECT_EQ(t, attach(a, p.p[0], O), 0);
  KT_EXPECT_EQ(t, attach(b, p.p[1], 0), 0);
  KT_EXPECT_TRUE(t, effective_is(b, &p.p[1], 1));
  KT_EXPECT_TRUE(t, effective_is(a, &p.p[0], 1));
  // Detaching the child's brings the parent's back into the child's array.
  KT_EXPECT_EQ(t, cgroup_bpf_detach_under_mutex(b, nullptr, nullptr, T), 0);
  KT_EXPECT_TRUE(t, effective_is(b, &p.p[0], 1));
  KT_EXPECT_EQ(t, cgroup_bpf_detach_under_mutex(a, p.p[0], nullptr, T), 0);
  KT_EXPECT_TRUE(t, effective_is(b, nullptr, 0));

  remove_group(b);
  remove_group(a);
  settle();
}

void multi_and_effective(struct ktest *t) {
  progs p;
  KT_ASSERT_TRUE(t, p.ok);
  int enabled = atomic_read(&cgroup_bpf_enabled_key);
  struct cgroup *a = make_group(t, nullptr, "kt_bpf_m");
  KT_ASSERT_TRUE(t, a != nullptr);
  struct cgroup *b = make_group(t, a, "b");
  KT_ASSERT_TRUE(t, b != nullptr);

  KT_EXPECT_EQ(t, attach(a, p.p[0], M), 0);
  KT_EXPECT_EQ(t, attach(a, p.p[1], M), 0);
  KT_EXPECT_EQ(t, attach(b, p.p[2], M), 0);
  KT_EXPECT_EQ(t, atomic_read(&cgroup_bpf_enabled_key), enabled + 3);
  {
    struct bpf_prog *const want[] = {p.p[2], p.p[0], p.p[1]};
    KT_EXPECT_TRUE(t, effective_is(b, want, 3));
  }
  // A group made now inherits the arrays at creation.
  struct cgroup *c = make_group(t, b, "c");
  KT_ASSERT_TRUE(t, c != nullptr);
  {
    struct bpf_prog *const want[] = {p.p[2], p.p[0], p.p[1]};
    KT_EXPECT_TRUE(t, effective_is(c, want, 3));
  }
  // The same program twice is invalid; REPLACE naming it swaps it in place.
  KT_EXPECT_EQ(t, attach(a, p.p[0], M), -EINVAL);
  KT_EXPECT_EQ(t, attach(a, p.p[3], M | R, p.p[2]), -ENOENT);
  KT_EXPECT_EQ(t, attach(a, p.p[3], M | R, p.p[0]), 0);
  {
    struct bpf_prog *const want[] = {p.p[2], p.p[3], p.p[1]};
    KT_EXPECT_TRUE(t, effective_is(c, want, 3));
  }
  // A MULTI detach must name its program; a detach in the parent reaches the grandchild.
  KT_EXPECT_EQ(t, cgroup_bpf_detach_under_mutex(a, nullptr, nullptr, T), -EINVAL);
  KT_EXPECT_EQ(t, cgroup_bpf_detach_under_mutex(a, p.p[0], nullptr, T), -ENOENT);
  KT_EXPECT_EQ(t, cgroup_bpf_detach_under_mutex(a, p.p[3], nullptr, T), 0);
  {
    struct bpf_prog *const want[] = {p.p[2], p.p[1]};
    KT_EXPECT_TRUE(t, effective_is(c, want, 2));
    KT_EXPECT_TRUE(t, effective_is(b, want, 2));
  }
  // A single program below a MULTI parent runs before the parent's.
  KT_EXPECT_EQ(t, attach(c, p.p[0], 0), 0);
  {
    struct bpf_prog *const want[] = {p.p[0], p.p[2], p.p[1]};
    KT_EXPECT_TRUE(t, effective_is(c, want, 3));
  }
  KT_EXPECT_EQ(t, cgroup_bpf_detach_under_mutex(c, nullptr, nullptr, T), 0);
  remove_group(c);
  // Removing a group releases its attachments.
  remove_group(b);
  settle();
  KT_EXPECT_EQ(t, cgroup_bpf_detach_under_mutex(a, p.p[1], nullptr, T), 0);
  remove_group(a);
  settle();
  KT_EXPECT_EQ(t, atomic_read(&cgroup_bpf_enabled_key), enabled);
}

void limit_of_64(struct ktest *t) {
  struct cgroup *a = make_group(t, nullptr, "kt_bpf_64");
  KT_ASSERT_TRUE(t, a != nullptr);
  struct bpf_prog *list[65] = {};
  int attached = 0;
  for (int i = 0; i < 65; i++) {
    list[i] = bpf_prog_alloc(bpf_prog_size(1), 0);
    KT_ASSERT_TRUE(t, list[i] != nullptr);
    list[i]->type = 9;
    int err = cgroup_bpf_attach_under_mutex(a, list[i], nullptr, nullptr, T, M);
    if (i < 64) {
      KT_EXPECT_EQ(t, err, 0);
      if (!err) attached++;
    } else {
      KT_EXPECT_EQ(t, err, -E2BIG);
      bpf_prog_put(list[i]);
    }
  }
  KT_EXPECT_EQ(t, attached, 64);
  KT_EXPECT_EQ(t, bpf_prog_list_array_length(a->bpf.effective[T]), 64);
  remove_group(a);  // the release drops the 64 references
  settle();
}

void storage_at_attach(struct ktest *t) {
  union bpf_call_attr attr = {};
  attr.create.map_type = 19;
  attr.create.key_size = 12;
  attr.create.value_size = 8;
  attr.create.max_entries = 1;
  KT_EXPECT_EQ(t, cgroup_storage_map_ops.map_alloc_check(&attr), -EINVAL);
  attr.create.max_entries = 0;
  struct bpf_map *map = cgroup_storage_map_ops.map_alloc(&attr);
  KT_ASSERT_TRUE(t, !IS_ERR(map));
  map->spin_lock_off = -EINVAL;
  map->ops = &cgroup_storage_map_ops;
  attr.create.key_size = 8;
  struct bpf_map *map8 = cgroup_storage_map_ops.map_alloc(&attr);
  KT_ASSERT_TRUE(t, !IS_ERR(map8));
  map8->spin_lock_off = -EINVAL;
  map8->ops = &cgroup_storage_map_ops;

  progs p;
  KT_ASSERT_TRUE(t, p.ok);
  KT_EXPECT_EQ(t, cgroup_storage_assign(p.p[0]->aux, map), 0);
  KT_EXPECT_EQ(t, cgroup_storage_assign(p.p[0]->aux, map8), -EBUSY);  // a second shared map
  KT_EXPECT_EQ(t, cgroup_storage_assign(p.p[1]->aux, map8), 0);
  struct cgroup *a = make_group(t, nullptr, "kt_bpf_st");
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_EQ(t, attach(a, p.p[0], M), 0);
  KT_EXPECT_EQ(t, cgroup_bpf_attach_under_mutex(a, ref(p.p[1]), nullptr, nullptr, CG_INET_EGRESS, M), 0);

  struct { u64 id; u32 type; } __attribute__((packed)) key = {cgroup_id(a), T};
  u64 value = 0x1234, next[2] = {};
  KT_EXPECT_TRUE(t, map->ops->map_lookup_elem(map, &key) != nullptr);
  KT_EXPECT_EQ(t, map->ops->map_update_elem(map, &key, &value, UPDATE_NOEXIST), -EINVAL);
  KT_EXPECT_EQ(t, map->ops->map_update_elem(map, &key, &value, UPDATE_EXIST), 0);
  KT_EXPECT_EQ(t, *(u64 *)map->ops->map_lookup_elem(map, &key), 0x1234ull);
  KT_EXPECT_EQ(t, *(u64 *)cgroup_storage_value((struct bpf_cgroup_storage *)a->bpf.effective[T]->items[0].storage[0]),
               0x1234ull);
  KT_EXPECT_EQ(t, map->ops->map_delete_elem(map, &key), -EINVAL);
  KT_EXPECT_EQ(t, map->ops->map_get_next_key(map, nullptr, next), 0);
  KT_EXPECT_EQ(t, map->ops->map_get_next_key(map, &key, next), -ENOENT);
  key.type = CG_INET_EGRESS;
  KT_EXPECT_TRUE(t, map->ops->map_lookup_elem(map, &key) == nullptr);
  KT_EXPECT_EQ(t, map->ops->map_update_elem(map, &key, &value, 0), -ENOENT);
  // With an 8-byte key the attach type is not part of the key.
  u64 id = cgroup_id(a);
  KT_EXPECT_TRUE(t, map8->ops->map_lookup_elem(map8, &id) != nullptr);

  remove_group(a);
  settle();
  KT_EXPECT_EQ(t, map->ops->map_get_next_key(map, nullptr, next), -ENOENT);
  struct bpf_map *maps[2] = {map, map8};
  for (struct bpf_map *m : maps) {
    struct bpf_map_charge charge = m->charge;
    m->charge = {};
    m->ops->map_free(m);
    bpf_map_charge_end(&charge);
  }
  p.p[0]->aux->cgroup_storage[0] = nullptr;
  p.p[1]->aux->cgroup_storage[0] = nullptr;
}

const struct ktest_case cases[] = {
    KTEST_CASE(single_and_override),
    KTEST_CASE(multi_and_effective),
    KTEST_CASE(limit_of_64),
    KTEST_CASE(storage_at_attach),
};

}  // namespace

KTEST_SUITE(bpf_cgroup, cases);
