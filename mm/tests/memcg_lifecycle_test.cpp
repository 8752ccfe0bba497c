// Tests of memory-group lifetime support: ID references that move to the
// nearest online ancestor, the ID leaving the table at its last
// reference, shrinker-map growth and bits, and the boot words.
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/shrinker.h"
#include "nolvo/vmscan.h"
#include "nolvo/string.h"
#include "memcg_fixture.h"

namespace {

using memcg_fixture::controller_on;
using memcg_fixture::group_init;
using memcg_fixture::test_group;

void t_id_refs(struct ktest *t) {
  static struct test_group parent, child;
  group_init(&parent, nullptr);
  group_init(&child, &parent.memcg);
  KT_ASSERT_EQ(t, memcg_id_register(&parent.memcg), 0);
  KT_ASSERT_EQ(t, memcg_id_register(&child.memcg), 0);
  unsigned short child_id = child.memcg.id;
  // The ID pins the group.
  css_get(&child.memcg.css);
  KT_EXPECT_EQ(t, memcg_id_get_online(&child.memcg), &child.memcg);
  KT_EXPECT_EQ(t, atomic_read(&child.memcg.id_refs), 2);
  memcg_id_put_many(&child.memcg, 2);   // offline and its record gone
  KT_EXPECT_TRUE(t, memcg_from_id(child_id) == nullptr);
  // An offline group's swap record is kept by the nearest online ancestor.
  KT_EXPECT_EQ(t, memcg_id_get_online(&child.memcg), &parent.memcg);
  KT_EXPECT_EQ(t, atomic_read(&parent.memcg.id_refs), 2);
  KT_EXPECT_EQ(t, atomic_read(&child.memcg.id_refs), 0);
  memcg_id_put_many(&parent.memcg, 1);
  KT_EXPECT_EQ(t, memcg_from_id(parent.memcg.id), &parent.memcg);
  memcg_id_unregister(&parent.memcg);
  css_unlink(&child.memcg.css);
  css_unlink(&parent.memcg.css);
}

void t_shrinker_maps(struct ktest *t) {
  static struct test_group g;
  controller_on on;
  group_init(&g, nullptr);
  KT_EXPECT_EQ(t, memcg_shrinker_map_alloc(&memcg_root), 0);
  KT_EXPECT_TRUE(t, memcg_node(&memcg_root, 0)->shrinker_map == nullptr);
  KT_ASSERT_EQ(t, memcg_shrinker_map_alloc(&g.memcg), 0);
  unsigned int size = memcg_shrinker_map_size;
  // Bit size*8-1 fits; the next one grows every map by a word.
  KT_EXPECT_EQ(t, memcg_expand_shrinker_maps((int)(size * 8) - 1), 0);
  KT_EXPECT_EQ(t, memcg_shrinker_map_size, size);
  KT_EXPECT_EQ(t, memcg_expand_shrinker_maps((int)(size * 8)), 0);
  KT_EXPECT_EQ(t, memcg_shrinker_map_size, size + 4);
  rcu_read_lock();
  const unsigned char *bytes = (const unsigned char *)memcg_shrinker_bits(&g.memcg);
  bool ones = true, zeros = true;
  for (unsigned int i = 0; i < size; i++) ones = ones && bytes[i] == 0xff;
  for (unsigned int i = size; i < size + 4; i++) zeros = zeros && bytes[i] == 0;
  rcu_read_unlock();
  KT_EXPECT_TRUE(t, ones);
  KT_EXPECT_TRUE(t, zeros);
  // Bits: set in range, ignored for a negative ID, the root or no group.
  memcg_set_shrinker_bit(&g.memcg, 0, (int)(size * 8) + 1);
  memcg_set_shrinker_bit(&g.memcg, 0, -1);
  memcg_set_shrinker_bit(&memcg_root, 0, 3);
  memcg_set_shrinker_bit(nullptr, 0, 3);
  rcu_read_lock();
  KT_EXPECT_TRUE(t, test_bit(size * 8 + 1, memcg_shrinker_bits(&g.memcg)));
  KT_EXPECT_TRUE(t, !test_bit(size * 8 + 2, memcg_shrinker_bits(&g.memcg)));
  rcu_read_unlock();
  synchronize_rcu();
  memcg_shrinker_map_free(&g.memcg);
  css_unlink(&g.memcg.css);
}

void t_boot_words(struct ktest *t) {
  struct word_case {
    const char *value;
    bool nosocket, nokmem;
  } cases[] = {
      {"nokmem,,nosocket", true, true},
      {"nosocket", true, false},
      {"nokmem,other", false, true},
      {"", false, false},
  };
  bool saved_socket = memcg_nosocket, saved_kmem = memcg_nokmem;
  for (const auto &c : cases) {
    char buf[32];
    strscpy(buf, c.value, sizeof(buf));
    memcg_nosocket = memcg_nokmem = false;
    KT_EXPECT_EQ(t, memcg_parse_boot_words(buf), 1);
    if (memcg_nosocket != c.nosocket || memcg_nokmem != c.nokmem)
      KT_FAIL(t, "\"%s\": nosocket %d nokmem %d", c.value, memcg_nosocket, memcg_nokmem);
  }
  memcg_nosocket = saved_socket;
  memcg_nokmem = saved_kmem;
}

unsigned long objects;
struct mem_cgroup *asked_for;
unsigned long count_objects(struct shrinker *, struct shrink_request *req) {
  asked_for = req->memcg;
  return objects ? objects : SHRINK_EMPTY_RESULT;
}
unsigned long scan_objects(struct shrinker *, struct shrink_request *req) {
  unsigned long n = min(req->to_scan, objects);
  objects -= n;
  return n;
}

// A per-group shrinker gets an id, is asked for a group only while the
// group's bit is set, and an empty answer clears the bit.
void t_group_shrinker(struct ktest *t) {
  static struct test_group g;
  controller_on on;
  group_init(&g, nullptr);
  KT_ASSERT_EQ(t, memcg_shrinker_map_alloc(&g.memcg), 0);
  static struct shrinker s;
  memset(&s, 0, sizeof(s));
  s.count_freeable = count_objects;
  s.scan_and_free = scan_objects;
  s.shrinker_flags = SHRINK_PER_CGROUP | SHRINK_NOT_SLAB;
  KT_ASSERT_EQ(t, register_shrinker(&s), 0);
  KT_ASSERT_TRUE(t, s.cgroup_slot >= 0);
  KT_EXPECT_TRUE(t, (unsigned int)s.cgroup_slot < memcg_shrinker_map_size * 8);
  unsigned long *bits;
  rcu_read_lock();
  bits = memcg_shrinker_bits(&g.memcg);
  rcu_read_unlock();
  memset(bits, 0, memcg_shrinker_map_size);

  objects = 1000;
  asked_for = nullptr;
  KT_EXPECT_EQ(t, shrink_slab_cgroup(GFP_KERNEL, 0, &g.memcg, 0), 0ul);   // no bit, not asked
  KT_EXPECT_TRUE(t, asked_for == nullptr);
  memcg_set_shrinker_bit(&g.memcg, 0, s.cgroup_slot);
  unsigned long freed = shrink_slab_cgroup(GFP_KERNEL, 0, &g.memcg, 0);
  KT_EXPECT_TRUE(t, freed > 0 && freed <= 500);   // at most half of what it holds
  KT_EXPECT_EQ(t, asked_for, &g.memcg);
  KT_EXPECT_TRUE(t, test_bit((unsigned int)s.cgroup_slot, bits));
  objects = 0;
  shrink_slab_cgroup(GFP_KERNEL, 0, &g.memcg, 0);
  KT_EXPECT_TRUE(t, !test_bit((unsigned int)s.cgroup_slot, bits));
  int id = s.cgroup_slot;
  unregister_shrinker(&s);
  memcg_set_shrinker_bit(&g.memcg, 0, id);
  asked_for = nullptr;
  shrink_slab_cgroup(GFP_KERNEL, 0, &g.memcg, 0);   // the id maps to nothing: bit cleared
  KT_EXPECT_TRUE(t, asked_for == nullptr);
  KT_EXPECT_TRUE(t, !test_bit((unsigned int)id, bits));
  synchronize_rcu();
  memcg_shrinker_map_free(&g.memcg);
  css_unlink(&g.memcg.css);
}

const struct ktest_case memcg_lifecycle_cases[] = {
    KTEST_CASE(t_group_shrinker),
    KTEST_CASE(t_id_refs),
    KTEST_CASE(t_shrinker_maps),
    KTEST_CASE(t_boot_words),
};

} // namespace

KTEST_SUITE(memcg_lifecycle, memcg_lifecycle_cases);
