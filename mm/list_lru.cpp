// List LRUs: counted lists of reclaimable objects per container, one for
// objects charged to no memory group and, in a cgroup-aware container, one
// per kernel-memory group index, so a group's reclaim counts and walks the
// objects charged to it; and their walk.
#include "nolvo/list_lru.h"

#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm_util.h"
#include "nolvo/mutex.h"
#include "nolvo/rcupdate.h"
#include "nolvo/shrinker.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"

// The array holds pointers to the lists, not the lists themselves. Growth can then replace the
// array while the list heads, which the linked objects point to, stay where they are.
struct list_lru_cgroup_array {
  struct rcu_entry rcu;
  struct list_lru_list *lists[];
};

namespace {
// Every set-up container, for the growth and reparenting of per-group lists.
LIST_HEAD(list_lru_registry);
// Also held while growth swaps a container's array and while reparenting moves objects. Set-up and
// teardown take it inside the memcg_cache_ids read lock, and that order must be kept.
DEFINE_MUTEX(list_lru_registry_mutex);

// The zeroed slots matter: after a partly failed lists_create, lists_free can be given the full
// range, since kfree accepts the null slots.
struct list_lru_cgroup_array *array_alloc(int count) {
  size_t bytes = sizeof(struct list_lru_cgroup_array) + (size_t)count * sizeof(struct list_lru_list *);
  return (struct list_lru_cgroup_array *)kvmalloc(bytes, GFP_KERNEL | __GFP_ZERO);
}

// Lists for indices from..to-1 of a; false when one cannot be had.
bool lists_create(struct list_lru_cgroup_array *a, int from, int to) {
  for (int i = from; i < to; i++) {
    auto *l = (struct list_lru_list *)kzalloc(sizeof(struct list_lru_list), GFP_KERNEL);
    // The lists made so far stay in the array, and the caller has to free them.
    if (!l) return false;
    INIT_LIST_HEAD(&l->head);
    a->lists[i] = l;
  }
  return true;
}

void lists_free(struct list_lru_cgroup_array *a, int from, int to) {
  for (int i = from; i < to; i++) {
    kfree(a->lists[i]);
    a->lists[i] = nullptr;
  }
}

// Frees the array alone. Its lists were handed on to the larger array that replaced it.
void array_free_rcu(struct rcu_entry *head) { kvfree(container_of(head, struct list_lru_cgroup_array, rcu)); }

// The group owning an object's memory (in a cgroup-aware container) and
// its kernel-memory index, or none and -1.  Under RCU.
int object_index(const struct list_lru *lru, const void *item, struct mem_cgroup **memcg) {
  *memcg = lru->cgroup_aware ? memcg_from_object(item) : nullptr;
  return *memcg ? READ_ONCE((*memcg)->kmem_id) : -1;
}

// A negative index, or a container without per-group arrays, ends at the shared local list. The
// index is not checked against the array's length, so it must lie below the count the array was
// made for.
struct list_lru_list *list_of(struct list_lru_per_node *n, int index) {
  if (n->cgroup_lists && index >= 0) return n->cgroup_lists->lists[index];
  return &n->local;
}
} // namespace

int __list_lru_init(struct list_lru *lru, bool cgroup_aware, struct shrinker *shrinker) {
  lru->shrinker_slot = shrinker ? shrinker->cgroup_slot : -1;
  lru->cgroup_aware = cgroup_aware;
  lru->per_node = (struct list_lru_per_node *)kzalloc(sizeof(*lru->per_node), GFP_KERNEL);
  if (!lru->per_node) return -ENOMEM;
  INIT_LIST_HEAD(&lru->per_node->local.head);
  // Held from sizing the array until the container is registered. If the number of indices grew in
  // between, the growth would not find this container and its array would stay too short.
  memcg_cache_ids_read_lock();
  if (cgroup_aware) {
    struct list_lru_cgroup_array *a = array_alloc(memcg_cache_id_count);
    if (!a || !lists_create(a, 0, memcg_cache_id_count)) {
      if (a) lists_free(a, 0, memcg_cache_id_count);
      kvfree(a);
      memcg_cache_ids_read_unlock();
      kfree(lru->per_node);
      // The null pointer turns a later list_lru_destroy of this container into a no-op.
      lru->per_node = nullptr;
      return -ENOMEM;
    }
    lru->per_node->cgroup_lists = a;
  }
  mutex_lock(&list_lru_registry_mutex);
  list_add(&lru->registry_link, &list_lru_registry);
  mutex_unlock(&list_lru_registry_mutex);
  memcg_cache_ids_read_unlock();
  return 0;
}

// Objects still linked are not unlinked or freed here, so the container should be emptied first. A
// second call returns at once because per_node is null by then.
void list_lru_destroy(struct list_lru *lru) {
  if (!lru->per_node) return;
  memcg_cache_ids_read_lock();
  // Unregistering comes before the freeing, since growth and reparenting find containers through
  // the registry and would otherwise reach freed lists.
  mutex_lock(&list_lru_registry_mutex);
  list_del(&lru->registry_link);
  mutex_unlock(&list_lru_registry_mutex);
  struct list_lru_cgroup_array *a = lru->per_node->cgroup_lists;
  if (a) {
    lists_free(a, 0, memcg_cache_id_count);
    kvfree(a);
  }
  memcg_cache_ids_read_unlock();
  kfree(lru->per_node);
  lru->per_node = nullptr;
  lru->shrinker_slot = -1;
}

// The item's link must be initialised, because an empty link is what marks it as being on no list.
// An item that is already linked is left alone and false is returned. Two counts go up: that of
// the chosen list and that of the whole node.
bool list_lru_add(struct list_lru *lru, struct list_head *item) {
  if (!list_empty(item)) return false;
  struct list_lru_per_node *n = lru->per_node;
  struct mem_cgroup *memcg;
  unsigned long flags;
  local_irq_save(flags);
  rcu_read_lock();
  int index = object_index(lru, item, &memcg);
  struct list_lru_list *l = list_of(n, index);
  list_add_tail(item, &l->head);
  // The group's first object here: reclaim of the group asks this shrinker.
  if (l->item_count++ == 0 && index >= 0) memcg_set_shrinker_bit(memcg, 0, lru->shrinker_slot);
  // The group pointer was last used for the shrinker bit above, so the RCU section has to reach
  // this far.
  rcu_read_unlock();
  n->item_count++;
  local_irq_restore(flags);
  return true;
}

// The count goes down on the list that the object's group selects now, so the group's index must
// still lead to the list holding the item. The link is reinitialised, which makes a second delete
// return false and lets the item be added again.
bool list_lru_del(struct list_lru *lru, struct list_head *item) {
  if (list_empty(item)) return false;
  struct list_lru_per_node *n = lru->per_node;
  struct mem_cgroup *memcg;
  unsigned long flags;
  local_irq_save(flags);
  rcu_read_lock();
  int index = object_index(lru, item, &memcg);
  rcu_read_unlock();
  list_del_init(item);
  list_of(n, index)->item_count--;
  n->item_count--;
  local_irq_restore(flags);
  return true;
}

// For walk callbacks. It lowers the list's count but not the node's; walk_list does that when the
// callback returns one of the removed results, so a callback using this must return one.
void list_lru_isolate(struct list_lru_list *list, struct list_head *item) {
  list_del_init(item);
  list->item_count--;
}

// Counts as list_lru_isolate does, but the item stays linked on the caller's list, so list_lru_add
// refuses it until it is taken off there.
void list_lru_isolate_move(struct list_lru_list *list, struct list_head *item, struct list_head *head) {
  list_move(item, head);
  list->item_count--;
}

static int group_index(const struct list_lru *lru, struct mem_cgroup *memcg) {
  return (lru->cgroup_aware && memcg) ? memcg->kmem_id : -1;
}

unsigned long list_lru_count_one(struct list_lru *lru, int node, struct mem_cgroup *memcg) {
  (void)node;
  s32 n = list_of(lru->per_node, group_index(lru, memcg))->item_count;
  // The count is signed; a negative reading is reported as 0, as the cast would turn -1 into a
  // huge number.
  return n > 0 ? (unsigned long)n : 0;
}

// Reads the one counter kept across the local and the per-group lists, so no group has to be
// visited.
unsigned long list_lru_count_node(struct list_lru *lru, int node) {
  s32 n = lru->per_node->item_count;
  return n > 0 ? (unsigned long)n : 0;
}

// Returns the number of items removed, while the budget pays for every callback whatever its
// result. Three items with a budget of 5, two removed and one skipped, return 2 and leave a budget
// of 2.
static unsigned long walk_list(struct list_lru_per_node *n, int index, list_lru_walk_cb cb, void *arg,
                               unsigned long *budget) {
  struct list_lru_list *list = list_of(n, index);
  unsigned long removed = 0;
// The iterator remembers one neighbour ahead. A callback during which the list may have changed
// has to ask for a restart, since that neighbour may be gone.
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
      // A rotated item can come up again in the same walk, and the budget is what ends it: with A,
      // B and C all rotating and a budget of 5, the callback sees A, B, C, A, B.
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

unsigned long list_lru_walk_one(struct list_lru *lru, int node, struct mem_cgroup *memcg, list_lru_walk_cb cb,
                                void *arg, unsigned long *budget) {
  (void)node;
  return walk_list(lru->per_node, group_index(lru, memcg), cb, arg, budget);
}

// Interrupts are switched on at the end whatever their state was before, so call it with
// interrupts enabled.
unsigned long list_lru_walk_one_irqoff(struct list_lru *lru, int node, struct mem_cgroup *memcg, list_lru_walk_cb cb,
                                       void *arg, unsigned long *budget) {
  local_irq_disable();
  unsigned long removed = list_lru_walk_one(lru, node, memcg, cb, arg, budget);
  local_irq_enable();
  return removed;
}

unsigned long list_lru_walk_node(struct list_lru *lru, int node, list_lru_walk_cb cb, void *arg,
                                 unsigned long *budget) {
  (void)node;
  struct list_lru_per_node *n = lru->per_node;
  unsigned long removed = walk_list(n, -1, cb, arg, budget);
  // Without arrays list_of would return the local list for every index, and the loop below would
  // walk it again and again.
  if (!lru->cgroup_aware || !n->cgroup_lists) return removed;
  memcg_cache_ids_read_lock();
  // The lists share one budget, so the lower indices are served first and the loop stops when
  // nothing is left.
  for (int i = 0; i < memcg_cache_id_count && *budget; i++) removed += walk_list(n, i, cb, arg, budget);
  memcg_cache_ids_read_unlock();
  return removed;
}

int list_lru_grow_cgroup_arrays(int old_count, int new_count) {
  int ret = 0;
  mutex_lock(&list_lru_registry_mutex);
  struct list_lru *lru;
  list_for_each_entry(lru, &list_lru_registry, registry_link) {
    struct list_lru_per_node *n = lru->per_node;
    if (!lru->cgroup_aware || !n->cgroup_lists) continue;
    struct list_lru_cgroup_array *a = array_alloc(new_count);
    // New lists are made before the old pointers are copied in, so a failure frees just the new
    // range and the lists in use are not touched.
    if (!a || !lists_create(a, old_count, new_count)) {
      if (a) lists_free(a, old_count, new_count);
      kvfree(a);
      ret = -ENOMEM;
      break;
    }
    struct list_lru_cgroup_array *old = n->cgroup_lists;
    for (int i = 0; i < old_count; i++) a->lists[i] = old->lists[i];
    unsigned long flags;
    local_irq_save(flags);
    // The array is complete before this store makes it visible. The old one goes through RCU
    // because a reader may still be using it.
    WRITE_ONCE(n->cgroup_lists, a);
    local_irq_restore(flags);
    call_rcu(&old->rcu, array_free_rcu);
  }
  if (ret) {
    // The containers grown before the failure give the new lists back;
    // their arrays stay larger, unused past the old count.
    struct list_lru *failed = lru;
    list_for_each_entry(lru, &list_lru_registry, registry_link) {
      // The mutex has been held throughout, so the order is unchanged and the containers before
      // the failed one are exactly those already grown.
      if (lru == failed) break;
      struct list_lru_per_node *n = lru->per_node;
      if (lru->cgroup_aware && n->cgroup_lists) lists_free(n->cgroup_lists, old_count, new_count);
    }
  }
  mutex_unlock(&list_lru_registry_mutex);
  return ret;
}

// Moves a group's objects behind its parent's own, or to the local list if the parent has no
// index. With 3 objects in the group and 4 in the parent, the counts become 0 and 7, and the
// node's count stays as it is.
void list_lru_reparent_cgroup(int index, struct mem_cgroup *parent) {
  mutex_lock(&list_lru_registry_mutex);
  struct list_lru *lru;
  list_for_each_entry(lru, &list_lru_registry, registry_link) {
    struct list_lru_per_node *n = lru->per_node;
    if (!lru->cgroup_aware || !n->cgroup_lists) continue;
    unsigned long flags;
    local_irq_save(flags);
    struct list_lru_list *src = n->cgroup_lists->lists[index], *dst = list_of(n, parent->kmem_id);
    list_splice_tail_init(&src->head, &dst->head);
    if (src->item_count) {
      dst->item_count += src->item_count;
      // These objects did not pass through list_lru_add, so the parent's bit has to be set here
      // for its reclaim to ask this shrinker.
      if (parent->kmem_id >= 0) memcg_set_shrinker_bit(parent, 0, lru->shrinker_slot);
      src->item_count = 0;
    }
    local_irq_restore(flags);
  }
  mutex_unlock(&list_lru_registry_mutex);
}
