// Shrinkers: the callbacks through which caches outside the LRU lists give
// memory back to reclaim.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/list.h"

struct mem_cgroup;

// The argument of the two callbacks.
struct shrink_request {
  gfp_t alloc_flags;
  int node;
  unsigned long to_scan;   // objects the scan may look at
  unsigned long scanned;   // objects it looked at
  struct mem_cgroup *memcg;
};

#define SHRINK_EMPTY_RESULT 0xfffffffeUL  // count: nothing at all
#define SHRINK_ABORT 0xffffffffUL         // scan: no progress possible now

#define SHRINK_PER_NODE 0x1u
#define SHRINK_PER_CGROUP 0x2u
#define SHRINK_NOT_SLAB 0x4u

struct shrinker {
  unsigned long (*count_freeable)(struct shrinker *s, struct shrink_request *req);
  unsigned long (*scan_and_free)(struct shrinker *s, struct shrink_request *req);
  s32 batch_size;          // 0: 128
  s32 seek_cost;           // 0: half the freeable objects each time
  u32 shrinker_flags;      // SHRINK_*
  struct list_head registry_link;
  s32 cgroup_slot;
  s32 *deferred_counts;    // one per node; non-null once prepared
};

// 0 or -ENOMEM.
int shrinker_prepare(struct shrinker *s);
void shrinker_register_prepared(struct shrinker *s);
void shrinker_free_prepared(struct shrinker *s);
int register_shrinker(struct shrinker *s);
void unregister_shrinker(struct shrinker *s);
