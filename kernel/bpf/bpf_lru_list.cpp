// The free list of preallocated maps and the approximate LRU of the LRU
// hash kinds.  The LRU keeps active, inactive and free lists; refills
// rotate them (referenced nodes go to the active list), take free nodes,
// and shrink the inactive list through the hash map's removal callback
// when too few are free.  The common form hands nodes out through the
// CPU's local free and pending lists in batches of 128.  Every list is
// guarded by disabling interrupts for one operation.
#include "bpf_lru_list.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/spinlock.h"

// ---- free list ----------------------------------------------------------------------------------

int pcpu_freelist_init(struct pcpu_freelist *s) {
  // A null head is the empty list, and pop returns null for it.
  s->head = nullptr;
  return 0;
}

void pcpu_freelist_destroy(struct pcpu_freelist *s) { s->head = nullptr; }

// The two functions with leading underscores leave interrupt state alone, so the caller must have
// interrupts disabled; the plain versions below do that themselves.
void __pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node) {
  node->next = s->head;
  s->head = node;
}

struct pcpu_freelist_node *__pcpu_freelist_pop(struct pcpu_freelist *s) {
  struct pcpu_freelist_node *node = s->head;
  if (node) s->head = node->next;
  return node;
}

void pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node) {
  unsigned long flags;
  local_irq_save(flags);
  __pcpu_freelist_push(s, node);
  local_irq_restore(flags);
}

struct pcpu_freelist_node *pcpu_freelist_pop(struct pcpu_freelist *s) {
  unsigned long flags;
  local_irq_save(flags);
  struct pcpu_freelist_node *node = __pcpu_freelist_pop(s);
  local_irq_restore(flags);
  return node;
}

// Threads count elements of one block onto the list, linking the node found node_off bytes into
// each. Pushing at the head reverses the order: with count 3, elements 2, 1 and 0 are popped in
// turn.
void pcpu_freelist_populate(struct pcpu_freelist *s, void *block, u32 node_off, u32 elem_size, u32 count) {
  unsigned long flags;
  local_irq_save(flags);
  for (u32 i = 0; i < count; i++)
    __pcpu_freelist_push(s, (struct pcpu_freelist_node *)((u8 *)block + (size_t)i * elem_size + node_off));
  local_irq_restore(flags);
}

// ---- LRU ----------------------------------------------------------------------------------------

namespace {

// Free and local nodes have no counter; the two counts exist so that rotate can compare the active
// and inactive lists.
bool counted(u8 type) { return type == LRU_ACTIVE || type == LRU_INACTIVE; }
bool list_type(u8 type) { return type <= LRU_FREE; }

void node_store_hash(struct bpf_lru *lru, struct bpf_lru_node *node, u32 hash) {
  *(u32 *)((u8 *)node + lru->hash_offset) = hash;
}

// Leaves the rotation cursor valid when its node moves.
void cursor_off(struct bpf_lru_list *l, struct bpf_lru_node *node) {
  // The cursor has to step to prev before the node is moved, because afterwards prev would lead
  // into a different list.
  if (l->next_inactive_rotation == &node->list) l->next_inactive_rotation = l->next_inactive_rotation->prev;
}

// Moves a node between the common lists or to the front of its own, and clears its reference mark,
// so it must be used again to count as referenced. Nodes on the local lists are refused, since
// their type has no place in this bookkeeping.
void node_move(struct bpf_lru_list *l, struct bpf_lru_node *node, u8 tgt) {
  if (WARN_ON_ONCE(!list_type(node->type) || !list_type(tgt))) return;
  if (node->type != tgt) {
    if (counted(node->type)) l->counts[node->type]--;
    if (counted(tgt)) l->counts[tgt]++;
    node->type = tgt;
  }
  node->ref = 0;
  cursor_off(l, node);
  list_move(&node->list, &l->lists[tgt]);
}

// Unlike node_move, the target may be a local free list, so the list and the type to record are
// passed separately.
void node_move_to_free(struct bpf_lru_list *l, struct bpf_lru_node *node, struct list_head *free_list, u8 free_type) {
  if (WARN_ON_ONCE(!list_type(node->type))) return;
  if (counted(node->type)) l->counts[node->type]--;
  cursor_off(l, node);
  node->ref = 0;
  node->type = free_type;
  list_move(&node->list, free_list);
}

// A pending node enters the common lists.
void node_move_in(struct bpf_lru_list *l, struct bpf_lru_node *node, u8 tgt) {
  l->counts[tgt]++;
  node->type = tgt;
  node->ref = 0;
  list_move(&node->list, &l->lists[tgt]);
}

// Walks from the oldest end. Referenced nodes go back to the front for another round and the rest
// become inactive, up to nr_scans nodes.
void rotate_active(struct bpf_lru *lru, struct bpf_lru_list *l) {
  struct list_head *active = &l->lists[LRU_ACTIVE];
  if (list_empty(active)) return;
  // Referenced nodes are put back in front during the walk, so the original first node is
  // remembered as the place to stop; otherwise the walk would meet the same nodes twice.
  struct bpf_lru_node *first = list_first_entry(active, struct bpf_lru_node, list);
  struct bpf_lru_node *node, *tmp;
  u32 i = 0;
  list_for_each_entry_safe_reverse(node, tmp, active, list) {
    node_move(l, node, node->ref ? LRU_ACTIVE : LRU_INACTIVE);
    if (++i == lru->nr_scans || node == first) break;
  }
}

// Promotes referenced nodes from a window of the inactive list and leaves the rest in place. The
// cursor remembers where the window ended, so repeated calls cover the whole list in turn instead
// of looking at the same tail.
void rotate_inactive(struct bpf_lru *lru, struct bpf_lru_list *l) {
  struct list_head *inactive = &l->lists[LRU_INACTIVE];
  if (list_empty(inactive)) return;
  // The node just after the cursor is the last one a full circle reaches. If that is the list
  // head, which is no node, the one beyond it is used.
  struct list_head *last = l->next_inactive_rotation->next;
  if (last == inactive) last = last->next;
  struct list_head *cur = l->next_inactive_rotation, *next = cur;
  u32 i = 0;
  while (i < lru->nr_scans) {
    // Steps over the list head without counting it as a scanned node.
    if (cur == inactive) {
      cur = cur->prev;
      continue;
    }
    struct bpf_lru_node *node = list_entry(cur, struct bpf_lru_node, list);
    // Read before the move, which would otherwise carry cur off to the active list.
    next = cur->prev;
    if (node->ref) node_move(l, node, LRU_ACTIVE);
    if (cur == last) break;
    cur = next;
    i++;
  }
  // Set after the loop, overriding any step made by cursor_off while nodes were moved.
  l->next_inactive_rotation = next;
}

void rotate(struct bpf_lru *lru, struct bpf_lru_list *l) {
  // Active nodes are demoted only while they outnumber the inactive ones: with 10 inactive and 30
  // active the active list is scanned too, with 30 and 10 it isn't.
  if (l->counts[LRU_INACTIVE] < l->counts[LRU_ACTIVE]) rotate_active(lru, l);
  rotate_inactive(lru, l);
}

// Scans up to nr_scans nodes from the oldest end and returns how many were freed. The map's
// callback must agree before a node is taken; if it refuses, the node stays where it is but still
// counts as scanned.
u32 shrink_inactive(struct bpf_lru *lru, struct bpf_lru_list *l, u32 target, struct list_head *free_list,
                    u8 free_type) {
  struct bpf_lru_node *node, *tmp;
  u32 freed = 0, i = 0;
  list_for_each_entry_safe_reverse(node, tmp, &l->lists[LRU_INACTIVE], list) {
    if (node->ref) {
      node_move(l, node, LRU_ACTIVE);
    } else if (lru->del_from_htab(lru->del_arg, node)) {
      node_move_to_free(l, node, free_list, free_type);
      if (++freed == target) break;
    }
    if (++i == lru->nr_scans) break;
  }
  return freed;
}

u32 shrink(struct bpf_lru *lru, struct bpf_lru_list *l, u32 target, struct list_head *free_list, u8 free_type) {
  u32 freed = shrink_inactive(lru, l, target, free_list, free_type);
  if (freed) return freed;
  // Nothing unreferenced: take the oldest node the map lets go, referenced or not.
  struct list_head *force = !list_empty(&l->lists[LRU_INACTIVE]) ? &l->lists[LRU_INACTIVE] : &l->lists[LRU_ACTIVE];
  struct bpf_lru_node *node, *tmp;
  list_for_each_entry_safe_reverse(node, tmp, force, list) {
    if (lru->del_from_htab(lru->del_arg, node)) {
      node_move_to_free(l, node, free_list, free_type);
      return 1;
    }
  }
  return 0;
}

// Rotates on each call, and shrinks only if the free list is empty. The node handed out is already
// on the inactive list with its hash stored; null means the map would release nothing.
struct bpf_lru_node *percpu_pop_free(struct bpf_lru *lru, u32 hash) {
  struct bpf_lru_list *l = &lru->common;
  unsigned long flags;
  local_irq_save(flags);
  rotate(lru, l);
  struct list_head *free_list = &l->lists[LRU_FREE];
  if (list_empty(free_list)) shrink(lru, l, LRU_PERCPU_FREE_TARGET, free_list, LRU_FREE);
  struct bpf_lru_node *node = list_first_entry_or_null(free_list, struct bpf_lru_node, list);
  if (node) {
    node_store_hash(lru, node, hash);
    node->ref = 0;
    node_move(l, node, LRU_INACTIVE);
  }
  local_irq_restore(flags);
  return node;
}

// Pending nodes go back into the common lists, then the local free list is refilled.
void refill_local(struct bpf_lru *lru, struct bpf_lru_locallist *loc) {
  struct bpf_lru_list *l = &lru->common;
  struct bpf_lru_node *node, *tmp;
  // Walked from the oldest end with insertion at the front, so nodes keep their relative age in
  // the common lists.
  list_for_each_entry_safe_reverse(node, tmp, &loc->pending, list)
    node_move_in(l, node, node->ref ? LRU_ACTIVE : LRU_INACTIVE);
  rotate(lru, l);
  u32 moved = 0;
  list_for_each_entry_safe(node, tmp, &l->lists[LRU_FREE], list) {
    node_move_to_free(l, node, &loc->free, LRU_LOCAL_FREE);
    if (++moved == LRU_LOCAL_FREE_TARGET) break;
  }
  // Evicts just the shortfall: if 100 free nodes were found for a batch of 128, shrink is asked
  // for 28. It may free fewer, or none at all.
  if (moved < LRU_LOCAL_FREE_TARGET) shrink(lru, l, LRU_LOCAL_FREE_TARGET - moved, &loc->free, LRU_LOCAL_FREE);
}

// The hash is stored before the caller fills the element, so that the removal callback can find
// the element's bucket from the node later.
void add_pending(struct bpf_lru *lru, struct bpf_lru_locallist *loc, struct bpf_lru_node *node, u32 hash) {
  node_store_hash(lru, node, hash);
  node->cpu = 0;
  node->type = LRU_LOCAL_PENDING;
  node->ref = 0;
  list_move(&node->list, &loc->pending);
}

// A pending node the map lets go: unreferenced ones first.
struct bpf_lru_node *pop_pending(struct bpf_lru *lru, struct bpf_lru_locallist *loc) {
  struct bpf_lru_node *node;
  // The first pass respects the reference mark, the second ignores it, so a full map can still
  // give up a node that is in use.
  for (int pass = 0; pass < 2; pass++) {
    list_for_each_entry_reverse(node, &loc->pending, list) {
      if ((!node->ref || pass) && lru->del_from_htab(lru->del_arg, node)) {
        // list_del_init leaves the node linked to itself, which lets add_pending use list_move on
        // it right after.
        list_del_init(&node->list);
        return node;
      }
    }
  }
  return nullptr;
}

// Serves from the local free list, refills that from the common lists when it is empty, and as a
// last resort evicts a pending node. A node handed out waits on the pending list until the next
// refill takes it into the common lists.
struct bpf_lru_node *common_pop_free(struct bpf_lru *lru, u32 hash) {
  struct bpf_lru_locallist *loc = &lru->local;
  unsigned long flags;
  local_irq_save(flags);
  struct bpf_lru_node *node = list_first_entry_or_null(&loc->free, struct bpf_lru_node, list);
  if (!node) {
    refill_local(lru, loc);
    node = list_first_entry_or_null(&loc->free, struct bpf_lru_node, list);
  }
  if (!node) {
    // Steal: the only other place a node can be is this CPU's pending list.
    node = pop_pending(lru, loc);
    loc->next_steal = 0;
  }
  if (node) add_pending(lru, loc, node, hash);
  local_irq_restore(flags);
  return node;
}

}  // namespace

int bpf_lru_init(struct bpf_lru *lru, bool percpu, u32 hash_offset, bpf_lru_del_fn del, void *arg) {
  struct bpf_lru_list *l = &lru->common;
  for (auto &head : l->lists) INIT_LIST_HEAD(&head);
  l->counts[0] = l->counts[1] = 0;
  // The list head itself is a valid cursor for an empty list; rotate_inactive steps past it to the
  // oldest node.
  l->next_inactive_rotation = &l->lists[LRU_INACTIVE];
  INIT_LIST_HEAD(&lru->local.free);
  INIT_LIST_HEAD(&lru->local.pending);
  lru->local.next_steal = 0;
  lru->percpu = percpu;
  lru->del_from_htab = del;
  lru->del_arg = arg;
  lru->hash_offset = hash_offset;
  // The scan limit equals the batch size of the chosen form, so one pass looks at no more nodes
  // than it would like to free.
  lru->nr_scans = percpu ? LRU_PERCPU_FREE_TARGET : LRU_LOCAL_FREE_TARGET;
  return 0;
}

void bpf_lru_destroy(struct bpf_lru *) {}

// Expects bpf_lru_init to have run, because it adds to the common free list. In the common form
// the nodes reach the local free list through refills.
void bpf_lru_populate(struct bpf_lru *lru, void *block, u32 node_off, u32 elem_size, u32 count) {
  struct bpf_lru_list *l = &lru->common;
  for (u32 i = 0; i < count; i++) {
    auto *node = (struct bpf_lru_node *)((u8 *)block + (size_t)i * elem_size + node_off);
    node->cpu = 0;
    node->type = LRU_FREE;
    node->ref = 0;
    list_add(&node->list, &l->lists[LRU_FREE]);
  }
}

struct bpf_lru_node *bpf_lru_pop_free(struct bpf_lru *lru, u32 hash) {
  return lru->percpu ? percpu_pop_free(lru, hash) : common_pop_free(lru, hash);
}

// Takes back a node that isn't free yet. A pending node returns to the local free list, where the
// next pop finds it first; others go to the common free list with the counts adjusted.
void bpf_lru_push_free(struct bpf_lru *lru, struct bpf_lru_node *node) {
  // Pushing a free node again would put it in line to be handed out while it may belong to
  // someone, so it is refused with a warning.
  if (WARN_ON_ONCE(node->type == LRU_FREE || node->type == LRU_LOCAL_FREE)) return;
  unsigned long flags;
  local_irq_save(flags);
  if (!lru->percpu && node->type == LRU_LOCAL_PENDING) {
    node->ref = 0;
    node->type = LRU_LOCAL_FREE;
    list_move(&node->list, &lru->local.free);
  } else {
    node_move(&lru->common, node, LRU_FREE);
  }
  local_irq_restore(flags);
}
