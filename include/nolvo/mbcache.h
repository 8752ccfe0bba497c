// The attribute-block cache: (32-bit key, 64-bit value) pairs such as
// (hash of an attribute block, block number) that let inodes share one
// on-disk block of extended attributes; hashed, kept on a global
// least-recently-used list, bounded by a shrinker and a trimming job.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/shrinker.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

struct mb_cache {
  struct hlist_head *c_buckets;  // 2^c_hash_bits chains
  int c_hash_bits;
  u32 c_entry_limit;  // 16 x chains: trimming starts above it
  struct list_head c_lru;
  u32 c_entry_count;
  spinlock_t c_list_lock;
  struct shrinker c_shrinker;
  struct work_item c_trim_work;
};

struct mb_cache_entry {
  struct list_head e_lru_link;    // on c_lru; points to itself when off it
  struct hlist_node e_hash_link;  // back pointer null when unhashed
  atomic_t e_refs;                // hashed + listed + one per user
  u32 e_hash_key;
  u32 e_recently_used : 1;
  u32 e_shareable : 1;
  u64 e_payload;
};

// Null when memory or the shrinker registration fails.
struct mb_cache *mb_cache_create(int bucket_bits);
void mb_cache_destroy(struct mb_cache *cache);
// 0, -ENOMEM, or -EBUSY when the (key, value) pair is already cached.
int mb_cache_entry_create(struct mb_cache *cache, gfp_t mask, u32 key, u64 value, bool shareable);
void mb_cache_entry_delete(struct mb_cache *cache, u32 key, u64 value);
// The (key, value) entry with a new reference, or null.
struct mb_cache_entry *mb_cache_entry_get(struct mb_cache *cache, u32 key, u64 value);
// Shareable entries with the key, each with a new reference; find_next drops the one given.
struct mb_cache_entry *mb_cache_entry_find_first(struct mb_cache *cache, u32 key);
struct mb_cache_entry *mb_cache_entry_find_next(struct mb_cache *cache, struct mb_cache_entry *entry);
void mb_cache_entry_touch(struct mb_cache *cache, struct mb_cache_entry *entry);
void __mb_cache_entry_free(struct mb_cache_entry *entry);
static inline void mb_cache_entry_put(struct mb_cache *, struct mb_cache_entry *entry) {
  if (atomic_dec_and_test(&entry->e_refs)) __mb_cache_entry_free(entry);
}
// Trims up to n list positions (recycled or freed); returns the number freed.
unsigned long mb_cache_trim(struct mb_cache *cache, unsigned long n);
