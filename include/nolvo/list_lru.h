// List LRUs: containers of reclaimable objects that are not page-cache
// pages (dentries, inodes), each a counted list with a walk for shrinkers.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"

struct shrinker;
struct mem_cgroup;

// One list and its items.
struct list_lru_list {
  struct list_head head;
  s32 item_count;
};

// One list per kernel-memory group index, read with interrupts disabled
// and freed after a grace period when it grows.
struct list_lru_cgroup_array;

// The lists of one node (one node in this build): objects charged to no
// group (every object of a container that is not cgroup-aware), and one
// list per kernel-memory group index.
struct list_lru_per_node {
  struct list_lru_list local;
  struct list_lru_cgroup_array *cgroup_lists;  // null when not cgroup-aware
  s32 item_count;                              // over all lists
};

struct list_lru {
  struct list_lru_per_node *per_node;  // null when not set up
  struct list_head registry_link;      // in the list of set-up containers
  s32 shrinker_slot;                   // of the shrinker that reclaims it, or -1
  bool cgroup_aware;
};

// What a walk callback did with its item.
enum list_lru_walk_result : int {
  WALK_REMOVED = 0,          // taken off with list_lru_isolate / list_lru_isolate_move
  WALK_REMOVED_RESTART = 1,  // removed; start again from the head
  WALK_ROTATE = 2,           // move it to the tail
  WALK_SKIP = 3,
  WALK_RESTART = 4,          // not removed; start again from the head
};

typedef enum list_lru_walk_result (*list_lru_walk_cb)(struct list_head *item, struct list_lru_list *list,
                                                      void *arg);

// 0, or -ENOMEM.
int __list_lru_init(struct list_lru *lru, bool cgroup_aware, struct shrinker *shrinker);
void list_lru_destroy(struct list_lru *lru);
// Appends at the tail: false when the item's link is not empty (already listed).
bool list_lru_add(struct list_lru *lru, struct list_head *item);
// False when the item's link is empty.
bool list_lru_del(struct list_lru *lru, struct list_head *item);
// Inside a walk: off the list / onto another list head.
void list_lru_isolate(struct list_lru_list *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_list *list, struct list_head *item, struct list_head *head);
unsigned long list_lru_count_one(struct list_lru *lru, int node, struct mem_cgroup *memcg);
unsigned long list_lru_count_node(struct list_lru *lru, int node);
static inline unsigned long list_lru_count(struct list_lru *lru) { return list_lru_count_node(lru, 0); }
// Walks from the oldest item while *budget is not 0 (one per item
// visited): the items removed.
unsigned long list_lru_walk_one(struct list_lru *lru, int node, struct mem_cgroup *memcg, list_lru_walk_cb cb,
                                void *arg, unsigned long *budget);
// The same with interrupts disabled for the whole walk.
unsigned long list_lru_walk_one_irqoff(struct list_lru *lru, int node, struct mem_cgroup *memcg, list_lru_walk_cb cb,
                                       void *arg, unsigned long *budget);
// Walks the node's lists: the ungrouped one, then each group index's.
unsigned long list_lru_walk_node(struct list_lru *lru, int node, list_lru_walk_cb cb, void *arg,
                                 unsigned long *budget);
// The memory controller's calls: every cgroup-aware container gets lists
// for new_count group indices (0 or -ENOMEM); the lists of a group index
// going offline move to the parent's.
int list_lru_grow_cgroup_arrays(int old_count, int new_count);
void list_lru_reparent_cgroup(int index, struct mem_cgroup *parent);
