// Per-object local storage: one value per owner object and per storage
// map, kept in a small record the owner carries (a list of elements and a
// 16-slot cache), so a program reaches its value from the owner pointer.
// The owner class (sockets here) supplies the charge, uncharge and
// owner-pointer slots of the map kind.
#pragma once

#include "nolvo/bpf_map.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"

inline constexpr unsigned int BPF_STORAGE_CACHE_SIZE = 16;

struct bpf_local_storage_map_bucket {
  struct list_head list;
  spinlock_t lock;
};

struct bpf_local_storage_map {
  struct bpf_map map;
  struct bpf_local_storage_map_bucket *buckets;
  u32 bucket_log;
  u16 elem_size;
  u16 cache_idx;
};

struct bpf_local_storage;

// What lookups and the owner cache point at: the map, then the value.
struct bpf_local_storage_data {
  struct bpf_local_storage_map *smap;
  alignas(8) u8 data[];
};

struct bpf_local_storage_elem {
  struct list_head map_node;    // in a map bucket (empty when unlinked)
  struct list_head owner_node;  // in the owner storage's list
  struct bpf_local_storage *local_storage;
  struct rcu_entry rcu;
  bool map_linked;
  alignas(64) struct bpf_local_storage_data sdata;
};

struct bpf_local_storage {
  struct bpf_local_storage_data *cache[BPF_STORAGE_CACHE_SIZE];
  struct list_head list;
  void *owner;
  struct rcu_entry rcu;
  spinlock_t lock;
};

// The cache-slot allocator of one owner class.
struct bpf_local_storage_cache {
  spinlock_t lock;
  u64 idx_usage_counts[BPF_STORAGE_CACHE_SIZE];
};

int bpf_obj_storage_map_alloc_check(union bpf_call_attr *attr);
struct bpf_local_storage_map *bpf_obj_storage_map_alloc(union bpf_call_attr *attr);
int bpf_obj_storage_map_check_btf(const struct bpf_map *map, const struct btf *btf, const void *key_type,
                                  const void *value_type);
void bpf_obj_storage_map_free(struct bpf_local_storage_map *smap);
u16 bpf_obj_storage_cache_idx_get(struct bpf_local_storage_cache *cache);
void bpf_obj_storage_cache_idx_put(struct bpf_local_storage_cache *cache, u16 idx);
struct bpf_local_storage_data *bpf_obj_storage_find(struct bpf_local_storage *storage,
                                                    struct bpf_local_storage_map *smap, bool cache_it);
struct bpf_local_storage_data *bpf_obj_storage_set(void *owner, struct bpf_local_storage_map *smap, void *value,
                                                   u64 flags);
struct bpf_local_storage_elem *bpf_obj_storage_elem_alloc(struct bpf_local_storage_map *smap, void *owner,
                                                          void *value, bool charge);
int bpf_obj_storage_alloc(void *owner, struct bpf_local_storage_map *smap, struct bpf_local_storage_elem *first);
void bpf_obj_storage_elem_link_owner(struct bpf_local_storage *storage, struct bpf_local_storage_elem *elem);
void bpf_obj_storage_elem_link_map(struct bpf_local_storage_map *smap, struct bpf_local_storage_elem *elem);
void bpf_obj_storage_elem_unlink_map(struct bpf_local_storage_elem *elem);
bool bpf_obj_storage_elem_unlink_owner_locked(struct bpf_local_storage *storage, struct bpf_local_storage_elem *elem,
                                              bool uncharge);
void bpf_obj_storage_elem_unlink_owner(struct bpf_local_storage_elem *elem);
void bpf_obj_storage_elem_unlink(struct bpf_local_storage_elem *elem);

static inline struct bpf_local_storage_elem *bpf_obj_storage_elem_of(struct bpf_local_storage_data *sdata) {
  return (struct bpf_local_storage_elem *)((u8 *)sdata - __builtin_offsetof(bpf_local_storage_elem, sdata));
}
