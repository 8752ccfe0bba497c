// Tests of the resizable hash table: a random sequence of inserts,
// removals and lookups against a model with the chains checked after every
// step (every object in exactly one chain, in the bucket its hash names,
// each chain ending with its own bucket's marker), growth and automatic
// shrinking by the worker, the element limit, walkers across a resize, the
// list variant and nested bucket tables.
#include "nolvo/ktest.h"
#include "nolvo/kernel.h"
#include "nolvo/rhashtable.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "nolvo/bottom_half.h"

namespace {

struct ktest_rng rng = {0x85ebca6b};
u32 rnd() { return ktest_rng_next(&rng); }
u32 rnd_below(u32 n) { return rnd() % n; }

struct hobj {
  u32 key;
  struct rhash_head link;
  bool in_table;
  bool seen;
};

struct lobj {
  u32 key;
  struct rhlist_head link;
  u32 seq;
};

constexpr struct rhashtable_config plain_config(u16 expected, u32 max_buckets, u16 min_buckets,
                                                bool shrink) {
  return {expected, sizeof(u32), __builtin_offsetof(hobj, key), __builtin_offsetof(hobj, link),
          max_buckets, min_buckets, shrink, nullptr, nullptr, nullptr};
}

// Waits for the resize worker until it has nothing left to do (bounded).
void run_worker(struct rhashtable *ht) {
  for (int i = 0; i < 16 && flush_work(&ht->resize_work); i++) {
  }
  rcu_barrier();
}

// ---- chain invariants ----

constexpr unsigned int OBJS = 1500;
hobj objs[OBJS];

struct chain_check {
  unsigned int entries;
  bool ok;
};

// Checks every chain of every table of `ht`; marks the objects seen.
chain_check check_chains(struct ktest *t, struct rhashtable *ht, hobj *pool, unsigned int n) {
  chain_check c = {0, true};
  for (unsigned int i = 0; i < n; i++) pool[i].seen = false;
  for (struct bucket_array *tbl = ht->table; tbl; tbl = tbl->next_table) {
    for (u32 hash = 0; hash < tbl->size; hash++) {
      struct rhash_head **bkt = rht_bucket_var(tbl, hash);
      if (!bkt) continue;
      struct rhash_head *he;
      for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
        hobj *o = container_of(he, hobj, link);
        if (o < pool || o >= pool + n || !o->in_table || o->seen || rht_head_hash(ht, tbl, he) != hash) {
          KT_FAIL(t, "bucket %u of a %u-bucket table: stray object %p", hash, tbl->size, o);
          c.ok = false;
          return c;
        }
        o->seen = true;
        c.entries++;
      }
      if (he != rht_nulls_marker(bkt)) {
        KT_FAIL(t, "bucket %u ends with another bucket's marker", hash);
        c.ok = false;
        return c;
      }
    }
  }
  unsigned int in_model = 0;
  for (unsigned int i = 0; i < n; i++) in_model += pool[i].in_table;
  if (c.entries != in_model || (u32)atomic_read(&ht->count) != in_model) {
    KT_FAIL(t, "chains hold %u objects, count %d, model %u", c.entries, atomic_read(&ht->count), in_model);
    c.ok = false;
  }
  return c;
}

// The object holding each key, or null.
constexpr u32 KEYS = 4000;
hobj *holder[KEYS];

void t_random_against_model(struct ktest *t) {
  struct rhashtable ht;
  const struct rhashtable_config cfg = plain_config(0, 0, 0, true);
  KT_ASSERT_EQ(t, rhashtable_init(&ht, &cfg), 0);
  memset(objs, 0, sizeof(objs));
  memset(holder, 0, sizeof(holder));
  unsigned int grown = 0, shrunk = 0;

  for (unsigned int step = 0; step < 16000; step++) {
    hobj *o = &objs[rnd_below(OBJS)];
    u32 r = rnd_below(10);
    bool filling = (step / 2000) % 2 == 0;  // phases of growth and of shrinking
    if (!o->in_table && r < (filling ? 9u : 1u)) {
      o->key = rnd_below(KEYS);
      int err = rhashtable_lookup_insert_fast(&ht, &o->link);
      if (holder[o->key]) {
        KT_EXPECT_EQ(t, err, -EEXIST);
      } else {
        KT_EXPECT_EQ(t, err, 0);
        o->in_table = true;
        holder[o->key] = o;
      }
    } else if (o->in_table && r < (filling ? 2u : 10u)) {
      KT_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &o->link), 0);
      o->in_table = false;
      holder[o->key] = nullptr;
    } else {
      u32 key = rnd_below(KEYS);
      KT_EXPECT_TRUE(t, rhashtable_lookup_fast<hobj>(&ht, &key) == holder[key]);
    }
    if (rnd_below(64) == 0) {
      // The worker runs now and then (as often as it takes); the table
      // then keeps within its load rules.
      u32 before = ht.table->size;
      for (int i = 0; i < 8 && (rht_grow_above_75(&ht, ht.table) || rht_shrink_below_30(&ht, ht.table)); i++) {
        schedule_work(&ht.resize_work);
        run_worker(&ht);
      }
      struct bucket_array *tbl = ht.table;
      grown += tbl->size > before;
      shrunk += tbl->size < before;
      KT_EXPECT_TRUE(t, tbl->next_table == nullptr);
      KT_EXPECT_FALSE(t, rht_grow_above_75(&ht, tbl));
      KT_EXPECT_FALSE(t, rht_shrink_below_30(&ht, tbl));
    }
    if (!check_chains(t, &ht, objs, OBJS).ok) {
      KT_FAIL(t, "after step %u", step);
      rhashtable_destroy(&ht);
      return;
    }
  }
  KT_EXPECT_GT(t, grown, 0u);
  KT_EXPECT_GT(t, shrunk, 0u);
  // Every key through a lookup.
  for (u32 key = 0; key < KEYS; key++) KT_EXPECT_TRUE(t, rhashtable_lookup_fast<hobj>(&ht, &key) == holder[key]);
  // A removal of an object not in the table.
  hobj stray = {1, {nullptr}, false, false};
  KT_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &stray.link), -ENOENT);

  unsigned int freed = 0;
  rhashtable_free_and_destroy(&ht, [](void *obj, void *arg) {
    ((hobj *)obj)->in_table = false;
    (*(unsigned int *)arg)++;
  }, &freed);
  unsigned int in_model = 0;
  for (u32 key = 0; key < KEYS; key++) in_model += holder[key] != nullptr;
  KT_EXPECT_EQ(t, freed, in_model);
}

void t_growth_rules(struct ktest *t) {
  struct rhashtable ht;
  memset(objs, 0, sizeof(objs));
  // No expected count: 64 buckets; the 49th element (49 > 48) queues the worker.
  struct rhashtable_config cfg = plain_config(0, 0, 0, false);
  KT_ASSERT_EQ(t, rhashtable_init(&ht, &cfg), 0);
  KT_EXPECT_EQ(t, ht.table->size, 64u);
  KT_EXPECT_EQ(t, ht.config.min_buckets, 4);
  for (u32 i = 0; i < 48; i++) {
    objs[i].key = i;
    KT_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &objs[i].link), 0);
  }
  KT_EXPECT_FALSE(t, work_pending(&ht.resize_work));
  objs[48].key = 48;
  KT_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &objs[48].link), 0);
  KT_EXPECT_TRUE(t, work_pending(&ht.resize_work));
  run_worker(&ht);
  KT_EXPECT_EQ(t, ht.table->size, 128u);
  for (u32 i = 0; i <= 48; i++) KT_EXPECT_TRUE(t, rhashtable_lookup_fast<hobj>(&ht, &i) == &objs[i]);
  rhashtable_destroy(&ht);

  // An expected count of 100: 100 * 4 / 3 = 133, rounded up to 256.
  cfg = plain_config(100, 0, 0, false);
  KT_ASSERT_EQ(t, rhashtable_init(&ht, &cfg), 0);
  KT_EXPECT_EQ(t, ht.table->size, 256u);
  rhashtable_destroy(&ht);

  // Parameters that cannot work.
  cfg = plain_config(0, 0, 0, false);
  cfg.key_length = 0;
  KT_EXPECT_EQ(t, rhashtable_init(&ht, &cfg), -EINVAL);
  cfg.object_hash = [](const void *, u32, u32) -> u32 { return 0; };
  KT_EXPECT_EQ(t, rhashtable_init(&ht, &cfg), -EINVAL);
}

void t_element_limit(struct ktest *t) {
  struct rhashtable ht;
  memset(objs, 0, sizeof(objs));
  // max_buckets 1000 becomes 512 and the limit 1024.
  struct rhashtable_config cfg = plain_config(0, 1000, 0, false);
  KT_ASSERT_EQ(t, rhashtable_init(&ht, &cfg), 0);
  KT_EXPECT_EQ(t, ht.config.max_buckets, 512u);
  KT_EXPECT_EQ(t, ht.max_count, 1024u);
  for (u32 i = 0; i < 1024; i++) {
    objs[i].key = i;
    objs[i].in_table = true;
    int err = rhashtable_lookup_insert_fast(&ht, &objs[i].link);
    if (err) {
      KT_FAIL(t, "insert %u: %d", i, err);
      break;
    }
    if (i % 32 == 0) run_worker(&ht);
  }
  run_worker(&ht);
  KT_EXPECT_EQ(t, ht.table->size, 512u);
  objs[1024].key = 1024;
  KT_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &objs[1024].link), -E2BIG);
  KT_EXPECT_TRUE(t, check_chains(t, &ht, objs, 1025).ok);
  // A duplicate key.
  objs[1025].key = 7;
  KT_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &objs[1025].link), -EEXIST);
  rhashtable_destroy(&ht);
}

void t_auto_shrink(struct ktest *t) {
  static const struct {
    u32 left;   // elements left after one removal
    u32 size;   // bucket count after the worker
  } cases[] = {
      {75, 128},  // 75 < 256 * 3 / 10: shrink to the power of two above 75 * 3 / 2 = 112
      {76, 256},  // 76 is not below 76
  };
  for (const auto &c : cases) {
    struct rhashtable ht;
    memset(objs, 0, sizeof(objs));
    struct rhashtable_config cfg = plain_config(100, 0, 0, true);
    KT_ASSERT_EQ(t, rhashtable_init(&ht, &cfg), 0);
    KT_ASSERT_EQ(t, ht.table->size, 256u);
    for (u32 i = 0; i <= c.left; i++) {
      objs[i].key = i;
      objs[i].in_table = true;
      KT_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &objs[i].link), 0);
    }
    KT_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &objs[c.left].link), 0);
    objs[c.left].in_table = false;
    schedule_work(&ht.resize_work);  // as if queued for any reason
    run_worker(&ht);
    KT_EXPECT_EQ(t, ht.table->size, c.size);
    KT_EXPECT_TRUE(t, check_chains(t, &ht, objs, c.left + 1).ok);
    rhashtable_destroy(&ht);
  }
}

void t_walker_across_resize(struct ktest *t) {
  struct rhashtable ht;
  memset(objs, 0, sizeof(objs));
  struct rhashtable_config cfg = plain_config(0, 0, 0, false);
  KT_ASSERT_EQ(t, rhashtable_init(&ht, &cfg), 0);
  for (u32 i = 0; i < 40; i++) {
    objs[i].key = i;
    objs[i].in_table = true;
    rhashtable_insert_fast(&ht, &objs[i].link);
  }
  // A full walk sees every object once; peek repeats the current one.
  struct rhashtable_walker walker;
  rhashtable_walk_enter(&ht, &walker);
  KT_EXPECT_EQ(t, rhashtable_walk_start_check(&walker), 0);
  unsigned int n = 0;
  for (auto &o : objs) o.seen = false;
  void *obj;
  while ((obj = rhashtable_walk_next(&walker))) {
    KT_ASSERT_TRUE(t, !IS_ERR(obj));
    hobj *o = (hobj *)obj;
    KT_EXPECT_FALSE(t, o->seen);
    KT_EXPECT_TRUE(t, rhashtable_walk_peek(&walker) == obj);
    o->seen = true;
    n++;
    if (n == 10) {
      // Stop and start again without a resize: the walk goes on.
      rhashtable_walk_stop(&walker);
      KT_EXPECT_EQ(t, rhashtable_walk_start_check(&walker), 0);
    }
  }
  KT_EXPECT_EQ(t, n, 40u);
  rhashtable_walk_stop(&walker);
  rhashtable_walk_exit(&walker);

  // Stop half-way, let a resize complete, and start again: -EAGAIN, and the
  // walk starts over in the new table.
  rhashtable_walk_enter(&ht, &walker);
  KT_EXPECT_EQ(t, rhashtable_walk_start_check(&walker), 0);
  for (int i = 0; i < 15; i++) KT_EXPECT_TRUE(t, rhashtable_walk_next(&walker) != nullptr);
  rhashtable_walk_stop(&walker);
  for (u32 i = 40; i < 60; i++) {
    objs[i].key = i;
    objs[i].in_table = true;
    rhashtable_insert_fast(&ht, &objs[i].link);
  }
  struct bucket_array *old = ht.table;
  run_worker(&ht);
  KT_EXPECT_TRUE(t, ht.table != old);
  KT_EXPECT_EQ(t, rhashtable_walk_start_check(&walker), -EAGAIN);
  n = 0;
  while ((obj = rhashtable_walk_next(&walker))) {
    KT_ASSERT_TRUE(t, !IS_ERR(obj));
    n++;
  }
  KT_EXPECT_EQ(t, n, 60u);
  rhashtable_walk_stop(&walker);
  rhashtable_walk_exit(&walker);
  rhashtable_destroy(&ht);
}

lobj lobjs[8];

void t_list_variant(struct ktest *t) {
  struct rhltable hlt;
  const struct rhashtable_config cfg = {0, sizeof(u32), __builtin_offsetof(lobj, key), __builtin_offsetof(lobj, link),
                                        0, 0, false, nullptr, nullptr, nullptr};
  KT_ASSERT_EQ(t, rhltable_init(&hlt, &cfg), 0);
  for (u32 i = 0; i < 4; i++) {
    lobjs[i].key = 42;
    lobjs[i].seq = i;
    KT_EXPECT_EQ(t, rhltable_insert(&hlt, &lobjs[i].link), 0);
  }
  lobjs[4].key = 7;
  KT_EXPECT_EQ(t, rhltable_insert(&hlt, &lobjs[4].link), 0);
  KT_EXPECT_EQ(t, atomic_read(&hlt.ht.count), 2);  // two chain positions
  // Newest first.
  u32 key = 42, want = 3;
  rcu_read_lock();
  for (struct rhlist_head *l = rhltable_lookup(&hlt, &key); l; l = l->next) {
    KT_EXPECT_EQ(t, container_of(l, lobj, link)->seq, want);
    want--;
  }
  rcu_read_unlock();
  KT_EXPECT_EQ(t, want, (u32)-1);
  // Remove one from the middle and the head.
  KT_EXPECT_EQ(t, rhltable_remove(&hlt, &lobjs[1].link), 0);
  KT_EXPECT_EQ(t, rhltable_remove(&hlt, &lobjs[3].link), 0);
  KT_EXPECT_EQ(t, rhltable_remove(&hlt, &lobjs[3].link), -ENOENT);
  rcu_read_lock();
  struct rhlist_head *l = rhltable_lookup(&hlt, &key);
  KT_EXPECT_TRUE(t, l == &lobjs[2].link);
  KT_EXPECT_TRUE(t, l && l->next == &lobjs[0].link && !l->next->next);
  rcu_read_unlock();
  KT_EXPECT_EQ(t, atomic_read(&hlt.ht.count), 2);
  KT_EXPECT_EQ(t, rhltable_remove(&hlt, &lobjs[2].link), 0);
  KT_EXPECT_EQ(t, rhltable_remove(&hlt, &lobjs[0].link), 0);
  KT_EXPECT_EQ(t, atomic_read(&hlt.ht.count), 1);
  rcu_read_lock();
  KT_EXPECT_TRUE(t, rhltable_lookup(&hlt, &key) == nullptr);
  rcu_read_unlock();
  // A walker counts the list elements one by one.
  for (u32 i = 0; i < 3; i++) rhltable_insert(&hlt, &lobjs[i].link);
  struct rhashtable_walker walker;
  rhashtable_walk_enter(&hlt.ht, &walker);
  rhashtable_walk_start_check(&walker);
  unsigned int n = 0;
  while (void *obj = rhashtable_walk_next(&walker)) n += !IS_ERR(obj);
  rhashtable_walk_stop(&walker);
  rhashtable_walk_exit(&walker);
  KT_EXPECT_EQ(t, n, 4u);
  rhltable_destroy(&hlt);
}

// Growing past the largest flat table the allocator can hand out from the
// insertion path builds a nested table.
// 16384 elements fill the flat 16384-bucket table to 100 %; the next one
// finds it above 100 % and has the insertion path attach a larger table.
// The objects (some 190 KiB) are held only while the suite runs.
constexpr u32 NESTED_OBJS = 16386;
hobj *nested_objs;

int nested_objs_alloc(void) {
  nested_objs = (hobj *)kvcalloc(NESTED_OBJS, sizeof(hobj), GFP_KERNEL);
  return nested_objs ? 0 : -ENOMEM;
}

void nested_objs_free(void) {
  kvfree(nested_objs);
  nested_objs = nullptr;
}

// Takes every free block of at least the given order that an atomic request
// could get, chained through their first words, so that the next large
// atomic allocation fails as it would in fragmented memory.
void *hog_blocks(unsigned int order) {
  void *chain = nullptr;
  while (void *b = (void *)__get_free_pages(GFP_ATOMIC | __GFP_NOWARN, order)) {
    *(void **)b = chain;
    chain = b;
  }
  return chain;
}

void release_blocks(void *chain, unsigned int order) {
  while (chain) {
    void *next = *(void **)chain;
    free_pages((unsigned long)chain, order);
    chain = next;
  }
}

void t_nested_table(struct ktest *t) {
  struct rhashtable ht;
  memset(nested_objs, 0, NESTED_OBJS * sizeof(hobj));
  struct rhashtable_config cfg = plain_config(0, 0, 16384, false);
  KT_ASSERT_EQ(t, rhashtable_init(&ht, &cfg), 0);
  KT_ASSERT_EQ(t, ht.table->size, 16384u);
  // The doubled bucket array (32768 buckets) needs an order-6 block.
  void *hogged = hog_blocks(6);
  for (u32 i = 0; i < NESTED_OBJS; i++) {
    nested_objs[i].key = i * 2654435761u;
    nested_objs[i].in_table = true;
    int err = rhashtable_lookup_insert_fast(&ht, &nested_objs[i].link);
    if (err) {
      KT_FAIL(t, "insert %u: %d", i, err);
      break;
    }
  }
  release_blocks(hogged, 6);
  struct bucket_array *next = ht.table->next_table;
  KT_ASSERT_TRUE(t, next != nullptr);
  KT_EXPECT_EQ(t, next->size, 32768u);
  KT_EXPECT_EQ(t, next->nest_bits, 5u);  // (15 - 1) % 10 + 1
  // Levels nobody inserted into read as the shared empty bucket.
  u32 missing = 0;
  for (u32 hash = 0; hash < next->size; hash++) missing += __rht_bucket_nested(next, hash) == nullptr;
  KT_EXPECT_GT(t, missing, 0u);
  u32 hole = 0;
  while (hole < next->size && __rht_bucket_nested(next, hole)) hole++;
  KT_ASSERT_LT(t, hole, next->size);
  KT_EXPECT_TRUE(t, rht_is_a_nulls(rht_ptr(rht_bucket_nested(next, hole))));
  KT_EXPECT_TRUE(t, check_chains(t, &ht, nested_objs, NESTED_OBJS).ok);
  for (u32 i = 0; i < NESTED_OBJS; i += 97) {
    u32 key = nested_objs[i].key;
    KT_EXPECT_TRUE(t, rhashtable_lookup_fast<hobj>(&ht, &key) == &nested_objs[i]);
  }
  // The object inserted into the nested table is found and removed.
  u32 key = nested_objs[NESTED_OBJS - 1].key;
  KT_EXPECT_TRUE(t, rhashtable_lookup_fast<hobj>(&ht, &key) == &nested_objs[NESTED_OBJS - 1]);
  KT_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &nested_objs[NESTED_OBJS - 1].link), 0);
  nested_objs[NESTED_OBJS - 1].in_table = false;
  KT_EXPECT_TRUE(t, rhashtable_lookup_fast<hobj>(&ht, &key) == nullptr);
  KT_EXPECT_TRUE(t, check_chains(t, &ht, nested_objs, NESTED_OBJS).ok);
  // With memory back, the worker replaces the nested table by a flat one
  // and finishes the resize: one flat table holds every object.
  schedule_work(&ht.resize_work);
  run_worker(&ht);
  KT_EXPECT_TRUE(t, ht.table->next_table == nullptr);
  KT_EXPECT_EQ(t, ht.table->nest_bits, 0u);
  KT_EXPECT_EQ(t, ht.table->size, 32768u);
  KT_EXPECT_TRUE(t, check_chains(t, &ht, nested_objs, NESTED_OBJS).ok);
  for (u32 i = 0; i < NESTED_OBJS - 1; i += 97) {
    u32 k = nested_objs[i].key;
    KT_EXPECT_TRUE(t, rhashtable_lookup_fast<hobj>(&ht, &k) == &nested_objs[i]);
  }
  unsigned int freed = 0;
  rhashtable_free_and_destroy(&ht, [](void *, void *arg) { (*(unsigned int *)arg)++; }, &freed);
  KT_EXPECT_EQ(t, freed, NESTED_OBJS - 1);
}

// A softirq raised while a chain is being changed (here from the compare
// callback, which runs with the bucket locked) waits until the bucket is
// unlocked.
struct bh_probe {
  struct tasklet tasklet;
  bool in_compare;
  unsigned int ran, ran_in_compare;
} probe;

int probe_compare(struct rhashtable_compare_arg *arg, const void *obj) {
  probe.in_compare = true;
  local_bh_disable();
  tasklet_schedule(&probe.tasklet);
  local_bh_enable();  // runs the tasklet here unless the bucket holds bottom halves off
  probe.in_compare = false;
  return *(const u32 *)obj != *(const u32 *)arg->key;
}

void t_bucket_lock_holds_off_softirqs(struct ktest *t) {
  memset(&probe, 0, sizeof(probe));
  tasklet_setup(&probe.tasklet, [](struct tasklet *) {
    probe.ran++;
    probe.ran_in_compare += probe.in_compare;
  });
  struct rhashtable ht;
  struct rhashtable_config cfg = plain_config(0, 0, 0, false);
  cfg.object_compare = probe_compare;
  KT_ASSERT_EQ(t, rhashtable_init(&ht, &cfg), 0);
  memset(objs, 0, 2 * sizeof(objs[0]));
  objs[0].key = objs[1].key = 7;
  KT_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &objs[0].link), 0);
  KT_EXPECT_EQ(t, probe.ran, 0u);
  // The second object's key is present: each chain walk under the bucket
  // lock compares it with the first.
  KT_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &objs[1].link), -EEXIST);
  KT_EXPECT_GT(t, probe.ran, 0u);
  KT_EXPECT_EQ(t, probe.ran_in_compare, 0u);
  tasklet_kill(&probe.tasklet);
  rhashtable_destroy(&ht);
}

const struct ktest_case rhashtable_cases[] = {
    KTEST_CASE(t_random_against_model), KTEST_CASE(t_growth_rules), KTEST_CASE(t_element_limit),
    KTEST_CASE(t_auto_shrink),          KTEST_CASE(t_walker_across_resize), KTEST_CASE(t_list_variant),
    KTEST_CASE(t_nested_table),         KTEST_CASE(t_bucket_lock_holds_off_softirqs),
};

} // namespace

KTEST_SUITE_SETUP(rhashtable, rhashtable_cases, nested_objs_alloc, nested_objs_free);
