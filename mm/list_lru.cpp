// List LRUs: one counted list per container and its walk.
#include "nolvo/list_lru.h"

#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/spinlock.h"
#include "nolvo/mutex.h"
#include "nolvo/shrinker.h"
#include "nolvo/slab.h"

namespace {
// Every set-up container, for the growth and reparenting of per-group lists.
LIST_HEAD(list_lru_registry);
DEFINE_MUTEX(list_lru_registry_mutex);
} // namespace

int __list_lru_init(struct list_lru *lru, bool cgroup_aware, struct shrinker *shrinker) {
  lru->shrinker_slot = shrinker ? shrinker->cgroup_slot : -1;
  lru->cgroup_aware = cgroup_aware;
  lru->per_node = (struct list_lru_per_node *)kzalloc(sizeof(*lru->per_node), GFP_KERNEL);
  if (!lru->per_node) return -ENOMEM;
  INIT_LIST_HEAD(&lru->per_node->local.head);
  mutex_lock(&list_lru_registry_mutex);
  list_add(&lru->registry_link, &list_lru_registry);
  mutex_unlock(&list_lru_registry_mutex);
  return 0;
}

void list_lru_destroy(struct list_lru *lru) {
  if (!lru->per_node) return;
  mutex_lock(&list_lru_registry_mutex);
  list_del(&lru->registry_link);
  mutex_unlock(&list_lru_registry_mutex);
  kfree(lru->per_node);
  lru->per_node = nullptr;
  lru->shrinker_slot = -1;
}

bool list_lru_add(struct list_lru *lru, struct list_head *item) {
  if (!list_empty(item)) return false;
  struct list_lru_per_node *n = lru->per_node;
  list_add_tail(item, &n->local.head);
  n->local.item_count++;
  n->item_count++;
  return true;
}

bool list_lru_del(struct list_lru *lru, struct list_head *item) {
  if (list_empty(item)) return false;
  struct list_lru_per_node *n = lru->per_node;
  list_del_init(item);
  n->local.item_count--;
  n->item_count--;
  return true;
}

void list_lru_isolate(struct list_lru_list *list, struct list_head *item) {
  list_del_init(item);
  list->item_count--;
}

void list_lru_isolate_move(struct list_lru_list *list, struct list_head *item, struct list_head *head) {
  list_move(item, head);
  list->item_count--;
}

unsigned long list_lru_count_one(struct list_lru *lru, int node, struct mem_cgroup *memcg) {
  s32 n = lru->per_node->local.item_count;
  return n > 0 ? (unsigned long)n : 0;
}

unsigned long list_lru_count_node(struct list_lru *lru, int node) {
  s32 n = lru->per_node->item_count;
  return n > 0 ? (unsigned long)n : 0;
}

unsigned long list_lru_walk_one(struct list_lru *lru, int node, struct mem_cgroup *memcg, list_lru_walk_cb cb,
                                void *arg, unsigned long *budget) {
  struct list_lru_per_node *n = lru->per_node;
  struct list_lru_list *list = &n->local;
  unsigned long removed = 0;
restart:
  struct list_head *item, *next;
  list_for_each_safe(item, next, &list->head) {
    // The budget goes down before the call, so items that keep asking for a
    // restart still end the walk.
    if (!*budget) break;
    --*budget;
    switch (cb(item, list, arg)) {
    case WALK_REMOVED:
      removed++;
      n->item_count--;
      break;
    case WALK_REMOVED_RESTART:
      removed++;
      n->item_count--;
      goto restart;
    case WALK_ROTATE:
      list_move_tail(item, &list->head);
      break;
    case WALK_SKIP:
      break;
    case WALK_RESTART:
      goto restart;
    default:
      BUG();
    }
  }
  return removed;
}

unsigned long list_lru_walk_one_irqoff(struct list_lru *lru, int node, struct mem_cgroup *memcg, list_lru_walk_cb cb,
                                       void *arg, unsigned long *budget) {
  local_irq_disable();
  unsigned long removed = list_lru_walk_one(lru, node, memcg, cb, arg, budget);
  local_irq_enable();
  return removed;
}

unsigned long list_lru_walk_node(struct list_lru *lru, int node, list_lru_walk_cb cb, void *arg,
                                 unsigned long *budget) {
  return list_lru_walk_one(lru, node, nullptr, cb, arg, budget);
}
