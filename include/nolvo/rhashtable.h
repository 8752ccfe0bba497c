// Resizable hash tables: intrusive chained hash tables whose lookups run
// lock-free under RCU while a worker grows or shrinks them.
//
// Objects embed an rhash_head (rhlist_head in the list variant, which keeps
// objects with equal keys on a sub-list behind one chain position).  Each
// chain ends with a nulls marker, the bucket word's own address with bit 0
// set, so a reader whose walk was moved into another chain by a resize can
// tell and start again.  During a resize the old table's `next_table`
// points at the new one and lookups that miss go on there.
//
// The fast paths (lookup, insertion, removal) are inline here; insertion
// falls back to rhashtable_insert_slow when the table is resizing, a chain
// is long, the table is over 100 % or the key is present.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/atomic.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rcupdate.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

struct rhash_head {
  struct rhash_head *next;
};

struct rhlist_head {
  struct rhash_head rhead;
  struct rhlist_head *next;  // the next object with the same key
};

struct rhashtable;

struct rhashtable_compare_arg {
  struct rhashtable *ht;
  const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *obj, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_config {
  u16 expected_count;
  u16 key_length;  // bytes
  u16 key_pos;     // offset of the key in the object
  u16 link_pos;    // offset of the rhash_head in the object
  u32 max_buckets;
  u16 min_buckets;
  bool auto_shrink;
  rht_hashfn_t key_hash;
  rht_obj_hashfn_t object_hash;
  rht_obj_cmpfn_t object_compare;  // 0 when the object matches the key
};

struct bucket_array {
  u32 size;       // a power of two
  u32 nest_bits;  // 0 flat; else hash bits used by the top level of a nested table
  u32 seed;
  struct list_head walker_list;
  struct rcu_entry free_head;  // function word all ones until queued for freeing
  struct bucket_array *next_table;
  struct rhash_head *buckets[];  // flat: `size` words; nested: one pointer to the top level
};

struct rhashtable {
  struct bucket_array *table;
  u32 key_length;  // as the hash function takes it (words for the word hash)
  u32 max_count;
  struct rhashtable_config config;
  bool is_list;
  struct work_item resize_work;
  struct mutex mutex;
  spinlock_t lock;  // walker lists
  atomic_t count;
};

struct rhltable {
  struct rhashtable ht;
};

struct rhashtable_walker_link {
  struct list_head list;
  struct bucket_array *table;
};

struct rhashtable_walker {
  struct rhashtable *owner;
  struct rhash_head *position;
  struct rhlist_head *list_position;
  struct rhashtable_walker_link attachment;
  u32 slot;
  u32 seen;
  bool at_end;
};

#define RHT_ELASTICITY 16u
#define RHT_MIN_BUCKETS 4u

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_config *params);
int rhltable_init(struct rhltable *hlt, const struct rhashtable_config *params);
void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj);
struct rhash_head **rht_bucket_nested(const struct bucket_array *tbl, u32 hash);
struct rhash_head **__rht_bucket_nested(const struct bucket_array *tbl, u32 hash);
struct rhash_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_array *tbl,
                                             u32 hash);
void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_walker *iter);
void rhashtable_walk_exit(struct rhashtable_walker *iter);
int rhashtable_walk_start_check(struct rhashtable_walker *iter);
void *rhashtable_walk_next(struct rhashtable_walker *iter);
void *rhashtable_walk_peek(struct rhashtable_walker *iter);
void rhashtable_walk_stop(struct rhashtable_walker *iter);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *obj, void *arg),
                                 void *arg);
void rhashtable_destroy(struct rhashtable *ht);

static inline void rhltable_destroy(struct rhltable *hlt) { rhashtable_destroy(&hlt->ht); }

// ---------------------------------------------------------------------------
// Chains and buckets.

static __always_inline struct rhash_head *rht_nulls_marker(struct rhash_head *const *bkt) {
  return (struct rhash_head *)((unsigned long)bkt | 1);
}
static __always_inline bool rht_is_a_nulls(const struct rhash_head *p) {
  return (unsigned long)p & 1;
}
// The first object of a bucket, or its marker when it is empty.  Bit 0 of
// the bucket word is the bucket's lock bit and is masked off.
static __always_inline struct rhash_head *rht_ptr(struct rhash_head *const *bkt) {
  struct rhash_head *p = (struct rhash_head *)((unsigned long)rcu_dereference(*bkt) & ~1UL);
  return p ? p : rht_nulls_marker(bkt);
}
// Stores `next` into the link `pprev` of bucket `bkt`; a bucket word holds
// null rather than its own marker.
static __always_inline void rht_set_link(struct rhash_head **pprev, struct rhash_head **bkt,
                                         struct rhash_head *next) {
  if (pprev == bkt && rht_is_a_nulls(next)) next = nullptr;
  rcu_assign_pointer(*pprev, next);
}

// On one processor a bucket lock only holds off bottom halves, so that a
// softirq never changes a chain in the middle of a change; the lock bit is
// never set.
static __always_inline void rht_lock(struct bucket_array *, struct rhash_head **) {
  local_bh_disable();
}
static __always_inline void rht_unlock(struct bucket_array *, struct rhash_head **) {
  local_bh_enable();
}

static __always_inline struct rhash_head **rht_bucket(const struct bucket_array *tbl, u32 hash) {
  return tbl->nest_bits ? rht_bucket_nested(tbl, hash)
                        : (struct rhash_head **)&tbl->buckets[hash];
}
static __always_inline struct rhash_head **rht_bucket_var(struct bucket_array *tbl, u32 hash) {
  return tbl->nest_bits ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}
static __always_inline struct rhash_head **rht_bucket_insert(struct rhashtable *ht,
                                                             struct bucket_array *tbl, u32 hash) {
  return tbl->nest_bits ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

static __always_inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he) {
  return (char *)he - ht->config.link_pos;
}

static __always_inline u32 rht_key_hash(const struct rhashtable *ht, const struct bucket_array *tbl,
                                        const void *key) {
  return ht->config.key_hash(key, ht->key_length, tbl->seed) & (tbl->size - 1);
}
static __always_inline u32 rht_head_hash(const struct rhashtable *ht,
                                         const struct bucket_array *tbl,
                                         const struct rhash_head *he) {
  const char *obj = (const char *)rht_obj(ht, he);
  u32 hash = ht->config.object_hash
                 ? ht->config.object_hash(obj, ht->key_length, tbl->seed)
                 : ht->config.key_hash(obj + ht->config.key_pos, ht->key_length, tbl->seed);
  return hash & (tbl->size - 1);
}

// 0 when the object holding `he` matches `key`.
static __always_inline int rht_compare(struct rhashtable *ht, const void *key,
                                       const struct rhash_head *he) {
  const char *obj = (const char *)rht_obj(ht, he);
  if (ht->config.object_compare) {
    struct rhashtable_compare_arg arg = {ht, key};
    return ht->config.object_compare(&arg, obj);
  }
  return memcmp(obj + ht->config.key_pos, key, ht->config.key_length);
}

// Load rules (n elements, s buckets).
static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_array *tbl) {
  u32 n = (u32)atomic_read(&ht->count);
  return n > (tbl->size / 4) * 3 && (!ht->config.max_buckets || tbl->size < ht->config.max_buckets);
}
static inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_array *tbl) {
  u32 n = (u32)atomic_read(&ht->count);
  return (u64)n < (u64)tbl->size * 3 / 10 && tbl->size > ht->config.min_buckets;
}
static inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_array *tbl) {
  u32 n = (u32)atomic_read(&ht->count);
  return n > tbl->size && (!ht->config.max_buckets || tbl->size < ht->config.max_buckets);
}
static inline bool rht_grow_above_max(const struct rhashtable *ht, const struct bucket_array *) {
  return (u32)atomic_read(&ht->count) >= ht->max_count;
}

// ---------------------------------------------------------------------------
// Fast paths.

// The link of the first object matching `key`, or null.  RCU reader.
static inline struct rhash_head *rhashtable_lookup_link(struct rhashtable *ht, const void *key) {
  struct bucket_array *tbl = rcu_dereference(ht->table);
  do {
    struct rhash_head **bkt = rht_bucket(tbl, rht_key_hash(ht, tbl, key));
    struct rhash_head *he;
    do {
      for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = rcu_dereference(he->next))
        if (!rht_compare(ht, key, he)) return he;
      // Ending on another bucket's marker: an object moved under us; walk again.
    } while (he != rht_nulls_marker(bkt));
    tbl = rcu_dereference(tbl->next_table);
  } while (tbl);
  return nullptr;
}

// The object matching `key` as a T (RCU reader: the caller holds the read lock).
template <typename T = void>
static inline T *rhashtable_lookup(struct rhashtable *ht, const void *key) {
  struct rhash_head *he = rhashtable_lookup_link(ht, key);
  return he ? (T *)rht_obj(ht, he) : nullptr;
}

// As rhashtable_lookup, taking the read lock itself.
template <typename T = void>
static inline T *rhashtable_lookup_fast(struct rhashtable *ht, const void *key) {
  rcu_read_lock();
  T *obj = rhashtable_lookup<T>(ht, key);
  rcu_read_unlock();
  return obj;
}

// The first object with `key` of a list-variant table; the others follow
// through rhlist_head::next.  RCU reader.
static inline struct rhlist_head *rhltable_lookup(struct rhltable *hlt, const void *key) {
  struct rhash_head *he = rhashtable_lookup_link(&hlt->ht, key);
  return he ? container_of(he, struct rhlist_head, rhead) : nullptr;
}

// Null on success, the object already holding the key (plain tables, when a
// key is given), or an error pointer.
static inline void *__rhashtable_insert_fast(struct rhashtable *ht, const void *key,
                                             struct rhash_head *obj) {
  void *data = nullptr;
  rcu_read_lock();
  struct bucket_array *tbl = rcu_dereference(ht->table);
  struct rhash_head **bkt = rht_bucket_insert(ht, tbl, rht_head_hash(ht, tbl, obj));
  if (!bkt) {
    data = ERR_PTR(-ENOMEM);
  } else {
    rht_lock(tbl, bkt);
    unsigned int chain = 0;
    bool slow = rcu_dereference_protected(tbl->next_table, true) != nullptr;
    for (struct rhash_head *he = rht_ptr(bkt); !slow && !rht_is_a_nulls(he);
         he = rcu_dereference_protected(he->next, true)) {
      if (++chain >= RHT_ELASTICITY || (key && !rht_compare(ht, key, he))) slow = true;
    }
    if (!slow && rht_grow_above_max(ht, tbl)) {
      rht_unlock(tbl, bkt);
      data = ERR_PTR(-E2BIG);
    } else if (slow || rht_grow_above_100(ht, tbl)) {
      rht_unlock(tbl, bkt);
      data = rhashtable_insert_slow(ht, key, obj);
    } else {
      RCU_INIT_POINTER(obj->next, rht_ptr(bkt));
      if (ht->is_list) RCU_INIT_POINTER(container_of(obj, struct rhlist_head, rhead)->next, nullptr);
      rcu_assign_pointer(*bkt, obj);
      atomic_inc(&ht->count);
      rht_unlock(tbl, bkt);
      if (rht_grow_above_75(ht, tbl)) schedule_work(&ht->resize_work);
    }
  }
  rcu_read_unlock();
  return data;
}

// Inserts without looking for the key: 0 or a negative error.
static inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj) {
  return PTR_ERR_OR_ZERO(__rhashtable_insert_fast(ht, nullptr, obj));
}

// Inserts unless the key is present: 0, -EEXIST, or another negative error.
static inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj) {
  const char *key = (const char *)rht_obj(ht, obj) + ht->config.key_pos;
  void *data = __rhashtable_insert_fast(ht, key, obj);
  if (IS_ERR(data)) return (int)PTR_ERR(data);
  return data ? -EEXIST : 0;
}

// Adds an object to a list-variant table, in front of those with its key.
static inline int rhltable_insert(struct rhltable *hlt, struct rhlist_head *list) {
  const char *key = (const char *)rht_obj(&hlt->ht, &list->rhead) + hlt->ht.config.key_pos;
  return PTR_ERR_OR_ZERO(__rhashtable_insert_fast(&hlt->ht, key, &list->rhead));
}

static inline int __rhashtable_remove_one(struct rhashtable *ht, struct bucket_array *tbl,
                                          struct rhash_head *obj) {
  struct rhash_head **bkt = rht_bucket_var(tbl, rht_head_hash(ht, tbl, obj));
  if (!bkt) return -ENOENT;
  int err = -ENOENT;
  rht_lock(tbl, bkt);
  struct rhash_head **pprev = bkt;
  for (struct rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he);
       pprev = &he->next, he = rcu_dereference_protected(he->next, true)) {
    if (!ht->is_list) {
      if (he != obj) continue;
      rht_set_link(pprev, bkt, he->next);
      atomic_dec(&ht->count);
      err = 0;
      break;
    }
    struct rhlist_head *head = container_of(he, struct rhlist_head, rhead);
    struct rhlist_head *target = container_of(obj, struct rhlist_head, rhead);
    if (head == target) {
      // The next object with the key, if any, takes the chain position.
      struct rhlist_head *succ = head->next;
      if (succ) {
        RCU_INIT_POINTER(succ->rhead.next, he->next);
        rht_set_link(pprev, bkt, &succ->rhead);
      } else {
        rht_set_link(pprev, bkt, he->next);
        atomic_dec(&ht->count);
      }
      err = 0;
      break;
    }
    for (struct rhlist_head **lpprev = &head->next; *lpprev; lpprev = &(*lpprev)->next) {
      if (*lpprev == target) {
        rcu_assign_pointer(*lpprev, target->next);
        err = 0;
        break;
      }
    }
    if (!err) break;
  }
  rht_unlock(tbl, bkt);
  return err;
}

static inline int __rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj) {
  rcu_read_lock();
  struct bucket_array *tbl = rcu_dereference(ht->table);
  int err;
  // During a resize the object may already sit in a newer table.
  while ((err = __rhashtable_remove_one(ht, tbl, obj)) &&
         (tbl = rcu_dereference(tbl->next_table))) {
  }
  if (!err && ht->config.auto_shrink && rht_shrink_below_30(ht, tbl))
    schedule_work(&ht->resize_work);
  rcu_read_unlock();
  return err;
}

// 0, or -ENOENT when the object is not in the table.
static inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj) {
  return __rhashtable_remove_fast(ht, obj);
}
static inline int rhltable_remove(struct rhltable *hlt, struct rhlist_head *list) {
  return __rhashtable_remove_fast(&hlt->ht, &list->rhead);
}
