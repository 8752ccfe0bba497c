// Resizable hash tables: set-up, bucket tables (flat and nested), the
// resize worker and rehash, the slow insertion path, walkers and
// destruction.  The inline fast paths are in <nolvo/rhashtable.h>.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/jhash.h"
#include "nolvo/random.h"
#include "nolvo/rhashtable.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_util.h"

namespace {

// Nested tables are trees of page-sized arrays of 1024 entries.
constexpr unsigned int NEST_SHIFT = 10;
constexpr unsigned int NEST_ENTRIES = 1u << NEST_SHIFT;
constexpr size_t NEST_PAGE = NEST_ENTRIES * sizeof(void *);
constexpr u32 NESTED_MIN_BUCKETS = 2 * NEST_ENTRIES;

union nested_table {
  union nested_table *table;
  struct rhash_head *bucket;
};
static_assert(sizeof(union nested_table) == sizeof(void *));

// The bucket of every missing level of a nested table; never written.
struct rhash_head *shared_empty_bucket;

inline u32 ilog2_u32(u32 v) { return (u32)__fls(v); }
inline u32 roundup_pow2(u32 v) { return v <= 1 ? 1 : 1u << (32 - __builtin_clz(v - 1)); }
inline u32 rounddown_pow2(u32 v) { return 1u << ilog2_u32(v); }

// Levels below the top level of a nested table.
inline unsigned int nested_levels(const struct bucket_array *tbl) {
  return (ilog2_u32(tbl->size) - tbl->nest_bits) / NEST_SHIFT;
}

inline union nested_table *nested_top(const struct bucket_array *tbl) {
  return (union nested_table *)rcu_dereference(tbl->buckets[0]);
}

u32 default_hash(const void *key, u32 len, u32 seed) { return jhash(key, len, seed); }
u32 default_hash_words(const void *key, u32 len, u32 seed) {
  return jhash2((const u32 *)key, len, seed);
}

void nested_table_free(union nested_table *ntbl, unsigned int levels_below, unsigned int entries) {
  if (levels_below) {
    for (unsigned int i = 0; i < entries; i++)
      if (ntbl[i].table) nested_table_free(ntbl[i].table, levels_below - 1, NEST_ENTRIES);
  }
  kfree(ntbl);
}

void bucket_table_free(struct bucket_array *tbl) {
  if (tbl->nest_bits) nested_table_free(nested_top(tbl), nested_levels(tbl), 1u << tbl->nest_bits);
  kvfree(tbl);
}

void bucket_table_free_rcu(struct rcu_entry *head) {
  bucket_table_free(container_of(head, struct bucket_array, free_head));
}

struct bucket_array *nested_bucket_table_alloc(u32 nbuckets, gfp_t gfp) {
  if (nbuckets < NESTED_MIN_BUCKETS) return nullptr;
  struct bucket_array *tbl =
      (struct bucket_array *)kzalloc(sizeof(*tbl) + sizeof(tbl->buckets[0]), gfp);
  if (!tbl) return nullptr;
  union nested_table *top = (union nested_table *)kzalloc(NEST_PAGE, gfp);
  if (!top) {
    kfree(tbl);
    return nullptr;
  }
  tbl->buckets[0] = (struct rhash_head *)top;
  tbl->nest_bits = (ilog2_u32(nbuckets) - 1) % NEST_SHIFT + 1;
  return tbl;
}

struct bucket_array *bucket_table_alloc(u32 nbuckets, gfp_t gfp) {
  struct bucket_array *tbl = nullptr;
  size_t bytes;
  if (!__builtin_mul_overflow((size_t)nbuckets, sizeof(tbl->buckets[0]), &bytes) &&
      !__builtin_add_overflow(bytes, sizeof(*tbl), &bytes))
    tbl = (struct bucket_array *)kvzalloc(bytes, gfp);
  // Short of one large block where the caller cannot sleep: build the
  // bucket array from page-sized pieces instead.
  if (!tbl && (gfp & ~__GFP_NOFAIL) != GFP_KERNEL) tbl = nested_bucket_table_alloc(nbuckets, gfp);
  if (!tbl) return nullptr;
  tbl->size = nbuckets;
  INIT_LIST_HEAD(&tbl->walker_list);
  rcu_head_init(&tbl->free_head);
  get_random_bytes(&tbl->seed, sizeof(tbl->seed));
  tbl->next_table = nullptr;
  return tbl;
}

// Walks the levels of a nested table to the bucket of `hash`; missing
// levels are allocated when `alloc` (null if that fails), else give null.
struct rhash_head **nested_bucket(const struct bucket_array *tbl, u32 hash, bool alloc) {
  u32 index = hash & (tbl->size - 1);
  union nested_table *ntbl = &nested_top(tbl)[index & ((1u << tbl->nest_bits) - 1)];
  index >>= tbl->nest_bits;
  for (unsigned int level = nested_levels(tbl); level; level--) {
    union nested_table *child = rcu_dereference(ntbl->table);
    if (!child) {
      if (!alloc) return nullptr;
      child = (union nested_table *)kzalloc(NEST_PAGE, GFP_ATOMIC);
      if (!child) return nullptr;
      // Two racing allocations keep the first one installed.
      union nested_table *prev = cmpxchg(&ntbl->table, (union nested_table *)nullptr, child);
      if (prev) {
        kfree(child);
        child = prev;
      }
    }
    ntbl = &child[index & (NEST_ENTRIES - 1)];
    index >>= NEST_SHIFT;
  }
  return &ntbl->bucket;
}

// Installs `newt` as the successor of `old`; -EEXIST when one is there.
int attach_table(struct bucket_array *old, struct bucket_array *newt) {
  if (cmpxchg(&old->next_table, (struct bucket_array *)nullptr, newt) != nullptr) {
    bucket_table_free(newt);
    return -EEXIST;
  }
  return 0;
}

int rehash_alloc(struct bucket_array *old, u32 size) {
  struct bucket_array *newt = bucket_table_alloc(size, GFP_KERNEL);
  if (!newt) return -ENOMEM;
  return attach_table(old, newt);
}

int shrink_table(struct rhashtable *ht) {
  struct bucket_array *old = rcu_dereference_protected(ht->table, true);
  u32 n = (u32)atomic_read(&ht->count);
  u32 size = n ? roundup_pow2(n * 3 / 2) : 0;
  if (size < ht->config.min_buckets) size = ht->config.min_buckets;
  if (old->size <= size) return 0;
  if (old->next_table) return -EEXIST;
  return rehash_alloc(old, size);
}

// The newest table: the end of the chain of successors.
struct bucket_array *last_table(struct bucket_array *tbl) {
  while (struct bucket_array *next = rcu_dereference_protected(tbl->next_table, true)) tbl = next;
  return tbl;
}

// Moves the last entry of an old chain to the head of its bucket in the
// newest table: first linked there, then unlinked here, so that a reader
// never misses it.  Entries go straight to the newest table, so that a
// nested successor, which cannot be filled, is skipped once the worker
// has attached a flat table behind it.
int rehash_one(struct rhashtable *ht, struct bucket_array *old, struct rhash_head **bkt) {
  struct bucket_array *newt = last_table(old);
  if (newt->nest_bits) return -EAGAIN;
  struct rhash_head **pprev = bkt;
  struct rhash_head *he = rht_ptr(bkt);
  if (rht_is_a_nulls(he)) return -ENOENT;
  while (!rht_is_a_nulls(he->next)) {
    pprev = &he->next;
    he = he->next;
  }
  struct rhash_head **nbkt = &newt->buckets[rht_head_hash(ht, newt, he)];
  rht_lock(newt, nbkt);
  RCU_INIT_POINTER(he->next, rht_ptr(nbkt));
  rcu_assign_pointer(*nbkt, he);
  rht_unlock(newt, nbkt);
  rht_set_link(pprev, bkt, rht_nulls_marker(bkt));
  return 0;
}

int rehash_chain(struct rhashtable *ht, u32 old_hash) {
  struct bucket_array *old = rcu_dereference_protected(ht->table, true);
  struct rhash_head **bkt = rht_bucket_var(old, old_hash);
  if (!bkt) return 0;
  rht_lock(old, bkt);
  int err;
  while (!(err = rehash_one(ht, old, bkt))) {
  }
  rht_unlock(old, bkt);
  return err == -ENOENT ? 0 : err;
}

// Moves everything from the current table to its successor and publishes
// the successor.
int rehash_table(struct rhashtable *ht) {
  struct bucket_array *old = rcu_dereference_protected(ht->table, true);
  struct bucket_array *newt = rcu_dereference_protected(old->next_table, true);
  if (!newt) return 0;
  for (u32 hash = 0; hash < old->size; hash++) {
    int err = rehash_chain(ht, hash);
    if (err) return err;
    _cond_resched();
  }
  rcu_assign_pointer(ht->table, newt);

  spin_lock(&ht->lock);
  struct rhashtable_walker_link *link;
  list_for_each_entry(link, &old->walker_list, list) link->table = nullptr;
  spin_unlock(&ht->lock);

  call_rcu(&old->free_head, bucket_table_free_rcu);
  return rcu_dereference_protected(newt->next_table, true) ? -EAGAIN : 0;
}

void resize_worker(struct work_item *work) {
  struct rhashtable *ht = container_of(work, struct rhashtable, resize_work);
  mutex_lock(&ht->mutex);
  struct bucket_array *tbl = last_table(rcu_dereference_protected(ht->table, true));

  int err = 0;
  if (rht_grow_above_75(ht, tbl))
    err = rehash_alloc(tbl, tbl->size * 2);
  else if (ht->config.auto_shrink && rht_shrink_below_30(ht, tbl))
    err = shrink_table(ht);
  else if (tbl->nest_bits)
    err = rehash_alloc(tbl, tbl->size);  // replace the nested table by a flat one

  if (!err || err == -EEXIST) {
    int nerr = rehash_table(ht);
    if (!err) err = nerr;
  }
  mutex_unlock(&ht->mutex);
  if (err) schedule_work(&ht->resize_work);
}

// Starts a rehash from the insertion path (the table's chain ran out of
// elasticity or the table is over 100 %).  0 when the insertion may be
// tried again.
int insert_rehash(struct rhashtable *ht, struct bucket_array *tbl) {
  struct bucket_array *published = rcu_dereference(ht->table);
  u32 size = tbl->size;
  if (rht_grow_above_75(ht, tbl))
    size *= 2;
  else if (published != tbl)
    return rcu_access_pointer(tbl->next_table) ? 0 : -EBUSY;
  // else: same size with a new seed, to break up a long chain

  struct bucket_array *newt = bucket_table_alloc(size, GFP_ATOMIC | __GFP_NOWARN);
  if (!newt) {
    schedule_work(&ht->resize_work);  // retry the allocation in process context
    return -ENOMEM;
  }
  attach_table(tbl, newt);  // another table attached meanwhile is as good
  schedule_work(&ht->resize_work);
  return 0;
}

void *try_insert(struct rhashtable *ht, const void *key, struct rhash_head *obj) {
  struct bucket_array *tbl = rcu_dereference(ht->table);
  for (;;) {
    struct bucket_array *next = rcu_dereference(tbl->next_table);
    u32 hash = rht_head_hash(ht, tbl, obj);
    struct rhash_head **bkt = next ? rht_bucket_var(tbl, hash) : rht_bucket_insert(ht, tbl, hash);
    if (!bkt) {
      if (!next) return ERR_PTR(-ENOMEM);
      tbl = next;  // a missing nested level holds nothing: go on
      continue;
    }

    rht_lock(tbl, bkt);
    int elasticity = RHT_ELASTICITY;
    struct rhash_head **pprev = bkt;
    for (struct rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he);
         pprev = &he->next, he = rcu_dereference_protected(he->next, true)) {
      elasticity--;
      if (!key || rht_compare(ht, key, he)) continue;
      if (!ht->is_list) {
        rht_unlock(tbl, bkt);
        return rht_obj(ht, he);
      }
      // The new object takes the chain position, the old one follows it.
      struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
      RCU_INIT_POINTER(list->next, container_of(he, struct rhlist_head, rhead));
      RCU_INIT_POINTER(obj->next, he->next);
      rht_set_link(pprev, bkt, obj);
      rht_unlock(tbl, bkt);
      return nullptr;
    }

    if (next) {
      rht_unlock(tbl, bkt);
      tbl = next;
      continue;
    }
    if (elasticity > 0 && rht_grow_above_max(ht, tbl)) {
      rht_unlock(tbl, bkt);
      return ERR_PTR(-E2BIG);
    }
    if (elasticity > 0 && !rht_grow_above_100(ht, tbl)) {
      RCU_INIT_POINTER(obj->next, rht_ptr(bkt));
      if (ht->is_list) RCU_INIT_POINTER(container_of(obj, struct rhlist_head, rhead)->next, nullptr);
      rcu_assign_pointer(*bkt, obj);
      atomic_inc(&ht->count);
      rht_unlock(tbl, bkt);
      if (rht_grow_above_75(ht, tbl)) schedule_work(&ht->resize_work);
      return nullptr;
    }
    rht_unlock(tbl, bkt);
    int err = insert_rehash(ht, tbl);
    return ERR_PTR(err ? err : -EAGAIN);
  }
}

// The object after `skip` entries of the walker's slot onwards (list
// elements count one each), or the end of the table.
void *walk_search(struct rhashtable_walker *iter) {
  struct rhashtable *ht = iter->owner;
  struct bucket_array *tbl = iter->attachment.table;
  u32 skip = iter->seen;
  iter->position = nullptr;
  iter->list_position = nullptr;
  if (!tbl) return nullptr;

  for (; iter->slot < tbl->size; iter->slot++) {
    struct rhash_head **bkt = rht_bucket(tbl, iter->slot);
    u32 n = 0;
    for (struct rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he); he = rcu_dereference(he->next)) {
      struct rhlist_head *list = container_of(he, struct rhlist_head, rhead);
      do {
        if (n++ == skip) {
          iter->position = he;
          iter->list_position = list;
          iter->seen = skip + 1;
          return rht_obj(ht, ht->is_list ? &list->rhead : he);
        }
        list = ht->is_list ? rcu_dereference(list->next) : nullptr;
      } while (list);
    }
    skip = 0;
  }

  struct bucket_array *next = rcu_dereference(tbl->next_table);
  if (next) {
    iter->attachment.table = next;
    iter->slot = 0;
    iter->seen = 0;
    return ERR_PTR(-EAGAIN);
  }
  iter->at_end = true;
  return nullptr;
}

} // namespace

struct rhash_head **__rht_bucket_nested(const struct bucket_array *tbl, u32 hash) {
  return nested_bucket(tbl, hash, false);
}

struct rhash_head **rht_bucket_nested(const struct bucket_array *tbl, u32 hash) {
  struct rhash_head **bkt = nested_bucket(tbl, hash, false);
  return bkt ? bkt : &shared_empty_bucket;
}

struct rhash_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_array *tbl,
                                             u32 hash) {
  (void)ht;
  return nested_bucket(tbl, hash, true);
}

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_config *params) {
  if ((!params->key_length && !params->object_hash) ||
      (params->object_hash && !params->object_compare))
    return -EINVAL;

  memset(ht, 0, sizeof(*ht));
  mutex_init(&ht->mutex);
  spin_lock_init(&ht->lock);
  ht->config = *params;

  ht->max_count = 0x80000000u;
  if (ht->config.max_buckets) {
    ht->config.max_buckets = rounddown_pow2(ht->config.max_buckets);
    if (ht->config.max_buckets <= 0x3FFFFFFFu) ht->max_count = 2 * ht->config.max_buckets;
  }
  if (ht->config.min_buckets) {
    // The largest power of two the 16-bit field holds is 0x8000.
    u32 min = roundup_pow2(ht->config.min_buckets);
    ht->config.min_buckets = (u16)(min > 0x8000u ? 0x8000u : min);
  }
  if (ht->config.min_buckets < RHT_MIN_BUCKETS) ht->config.min_buckets = RHT_MIN_BUCKETS;

  u32 size;
  if (ht->config.expected_count) {
    size = roundup_pow2((u32)ht->config.expected_count * 4 / 3);
    if (size < ht->config.min_buckets) size = ht->config.min_buckets;
  } else {
    size = ht->config.min_buckets > 64 ? ht->config.min_buckets : 64;
  }

  ht->key_length = ht->config.key_length;
  if (!ht->config.key_hash) {
    if (!(ht->key_length & 3)) {
      ht->key_length /= 4;
      ht->config.key_hash = default_hash_words;
    } else {
      ht->config.key_hash = default_hash;
    }
  }

  struct bucket_array *tbl = bucket_table_alloc(size, GFP_KERNEL);
  if (!tbl) {
    tbl = bucket_table_alloc(ht->config.min_buckets, GFP_KERNEL | __GFP_NOFAIL);
    if (!tbl) return -ENOMEM;
  }
  atomic_set(&ht->count, 0);
  RCU_INIT_POINTER(ht->table, tbl);
  INIT_WORK(&ht->resize_work, resize_worker);
  return 0;
}

int rhltable_init(struct rhltable *hlt, const struct rhashtable_config *params) {
  int err = rhashtable_init(&hlt->ht, params);
  if (err) return err;
  hlt->ht.is_list = true;
  return 0;
}

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj) {
  void *data;
  do {
    rcu_read_lock();
    data = try_insert(ht, key, obj);
    rcu_read_unlock();
  } while (PTR_ERR(data) == -EAGAIN);
  return data;
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_walker *iter) {
  iter->owner = ht;
  iter->position = nullptr;
  iter->list_position = nullptr;
  iter->slot = 0;
  iter->seen = 0;
  iter->at_end = false;
  spin_lock(&ht->lock);
  iter->attachment.table = rcu_dereference_protected(ht->table, true);
  list_add(&iter->attachment.list, &iter->attachment.table->walker_list);
  spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(struct rhashtable_walker *iter) {
  spin_lock(&iter->owner->lock);
  if (iter->attachment.table) list_del_init(&iter->attachment.list);
  spin_unlock(&iter->owner->lock);
}

int rhashtable_walk_start_check(struct rhashtable_walker *iter) {
  struct rhashtable *ht = iter->owner;
  rcu_read_lock();
  spin_lock(&ht->lock);
  if (iter->attachment.table) list_del_init(&iter->attachment.list);
  spin_unlock(&ht->lock);

  if (iter->at_end) return 0;
  if (!iter->attachment.table) {
    // A rehash finished while the walker was stopped: start over in the
    // current table.  The old position may have been freed by now.
    iter->attachment.table = rcu_dereference(ht->table);
    iter->slot = 0;
    iter->seen = 0;
    iter->position = nullptr;
    iter->list_position = nullptr;
    return -EAGAIN;
  }
  if (iter->position) {
    // Is the current object still in its bucket?  Count the entries up to it.
    struct rhash_head **bkt = rht_bucket(iter->attachment.table, iter->slot);
    u32 seen = 0;
    for (struct rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he); he = rcu_dereference(he->next)) {
      if (!ht->is_list) {
        seen++;
        if (he == iter->position) {
          iter->seen = seen;
          return 0;
        }
        continue;
      }
      for (struct rhlist_head *list = container_of(he, struct rhlist_head, rhead); list;
           list = rcu_dereference(list->next)) {
        seen++;
        if (list == iter->list_position) {
          iter->position = he;
          iter->seen = seen;
          return 0;
        }
      }
    }
    iter->position = nullptr;
    iter->list_position = nullptr;
  }
  return 0;
}

void *rhashtable_walk_next(struct rhashtable_walker *iter) {
  struct rhashtable *ht = iter->owner;
  struct rhash_head *p = iter->position;
  if (p) {
    struct rhlist_head *list = iter->list_position;
    if (ht->is_list && list && (list = rcu_dereference(list->next))) {
      iter->seen++;
      iter->list_position = list;
      return rht_obj(ht, &list->rhead);
    }
    p = rcu_dereference(p->next);
    if (!rht_is_a_nulls(p)) {
      iter->seen++;
      iter->position = p;
      iter->list_position = container_of(p, struct rhlist_head, rhead);
      return rht_obj(ht, p);
    }
    iter->slot++;
    iter->seen = 0;
  }
  return walk_search(iter);
}

void *rhashtable_walk_peek(struct rhashtable_walker *iter) {
  struct rhashtable *ht = iter->owner;
  if (iter->position)
    return rht_obj(ht, ht->is_list ? &iter->list_position->rhead : iter->position);
  // Step back onto the last object returned, if any.
  if (iter->seen) iter->seen--;
  return walk_search(iter);
}

void rhashtable_walk_stop(struct rhashtable_walker *iter) {
  struct rhashtable *ht = iter->owner;
  struct bucket_array *tbl = iter->attachment.table;
  if (tbl) {
    spin_lock(&ht->lock);
    if (rcu_head_after_call_rcu(&tbl->free_head, bucket_table_free_rcu)) {
      iter->attachment.table = nullptr;  // the table is on its way out
    } else {
      WARN_ON_ONCE(tbl->free_head.func != RCU_HEAD_UNQUEUED);
      list_add(&iter->attachment.list, &tbl->walker_list);
    }
    spin_unlock(&ht->lock);
  }
  rcu_read_unlock();
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *obj, void *arg),
                                 void *arg) {
  cancel_work_sync(&ht->resize_work);
  mutex_lock(&ht->mutex);
  struct bucket_array *tbl = rcu_dereference_protected(ht->table, true);
  while (tbl) {
    if (free_fn) {
      for (u32 i = 0; i < tbl->size; i++) {
        struct rhash_head **bkt = rht_bucket_var(tbl, i);
        if (!bkt) continue;
        struct rhash_head *he = rht_ptr(bkt);
        while (!rht_is_a_nulls(he)) {
          struct rhash_head *next = he->next;
          if (ht->is_list) {
            struct rhlist_head *list = container_of(he, struct rhlist_head, rhead);
            while (list) {
              struct rhlist_head *lnext = list->next;
              free_fn(rht_obj(ht, &list->rhead), arg);
              list = lnext;
            }
          } else {
            free_fn(rht_obj(ht, he), arg);
          }
          he = next;
        }
        _cond_resched();
      }
    }
    struct bucket_array *next = tbl->next_table;
    bucket_table_free(tbl);
    tbl = next;
  }
  ht->table = nullptr;
  mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(struct rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }
