// Extensible arrays: the tree walk, node life cycle, marks, searches and
// index allocation behind <nolvo/xarray.h>.
//
// A tree of height h has its top node at level_shift 6 (h - 1); every node
// decodes 6 index bits.  While only index 0 is in use, `top` holds that
// entry itself.  Writers hold the array's lock.  Lock-free readers are
// protected by publishing only fully built nodes, by filling removed nodes
// with retry entries, and by freeing nodes only after an RCU grace period.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/xarray.h"

struct kmem_cache *radix_tree_node_cachep;

namespace {

// The level of the entry `top` holds when it is not a node.
constexpr int TOP_ENTRY_SHIFT = -XA_CHUNK_SHIFT;

inline void *xa_head(const struct xa_array *xa) { return rcu_dereference(xa->top); }
inline void *xa_slot(const struct radix_tree_node *node, unsigned int slot) {
  return rcu_dereference(node->slots[slot]);
}

// Null, bounds and restart: the walk starts again from `top`.
inline bool xas_top(const struct radix_tree_node *node) { return node <= XAS_RESTART; }

inline void xas_update(struct xa_walk_state *xas, struct radix_tree_node *node) {
  if (xas->on_update) xas->on_update(node);
}

// Range of indices one node covers, and the mask of the bits below it.
inline u64 node_span(const struct radix_tree_node *node) {
  return (u64)XA_CHUNK_SIZE << node->level_shift;
}
inline u64 node_base(u64 pos, const struct radix_tree_node *node) {
  return pos & ~(node_span(node) - 1);
}

inline void array_mark_set(struct xa_array *xa, xa_mark_t mark) {
  if (!(xa->flags & XA_FLAGS_MARK(mark))) xa->flags |= XA_FLAGS_MARK(mark);
}
inline void array_mark_clear(struct xa_array *xa, xa_mark_t mark) {
  if (xa->flags & XA_FLAGS_MARK(mark)) xa->flags &= ~XA_FLAGS_MARK(mark);
}

inline void node_mark_all(struct radix_tree_node *node, xa_mark_t mark) {
  node->marks[mark][0] = ~0UL;
  node->marks[mark][1] = ~0UL;
}

gfp_t node_gfp(const struct xa_array *xa, gfp_t gfp) {
  return (xa->flags & XA_FLAGS_ACCOUNT) ? gfp | __GFP_ACCOUNT : gfp;
}

} // namespace

// RCU callback: returns a node to its cache clean, so that the next
// allocation only has to fill in the header.
void radix_tree_node_rcu_free(struct rcu_entry *head) {
  struct radix_tree_node *node = container_of(head, struct radix_tree_node, rcu);
  memset(node->slots, 0, sizeof(node->slots));
  memset(node->marks, 0, sizeof(node->marks));
  INIT_LIST_HEAD(&node->private_list);
  kmem_cache_free(radix_tree_node_cachep, node);
}

namespace {

void xas_free_node(struct radix_tree_node *node) {
  node->owner = XA_NODE_FREED;
  call_rcu(&node->rcu, radix_tree_node_rcu_free);
}

// Frees the preallocated nodes a state still holds (never published).
void xas_destroy(struct xa_walk_state *xas) {
  while (struct radix_tree_node *node = xas->spare_nodes) {
    xas->spare_nodes = node->parent;
    node->parent = nullptr;
    kmem_cache_free(radix_tree_node_cachep, node);
  }
}

// A node for the position of the state (the state's node is its parent;
// null for a new top node).  Never sleeps: a shortage leaves -ENOMEM in the
// state for the memory-retry step.
struct radix_tree_node *xas_alloc(struct xa_walk_state *xas, unsigned int shift) {
  struct radix_tree_node *parent = xas->node;
  struct radix_tree_node *node = xas->spare_nodes;
  if (node) {
    xas->spare_nodes = node->parent;
  } else {
    node = (struct radix_tree_node *)kmem_cache_alloc(
        radix_tree_node_cachep, node_gfp(xas->array, GFP_NOWAIT | __GFP_NOWARN));
    if (!node) {
      xas_set_err(xas, -ENOMEM);
      return nullptr;
    }
  }
  node->level_shift = (u8)shift;
  node->used = 0;
  node->value_count = 0;
  node->parent = parent;
  node->owner = xas->array;
  if (parent) {
    node->parent_slot = xas->slot;
    parent->used++;
    xas_update(xas, parent);
  } else {
    node->parent_slot = 0;
  }
  return node;
}

// Re-reads the slot a valid state points at.
void *xas_reload(const struct xa_walk_state *xas) {
  if (!xas->node) return xa_head(xas->array);
  return xa_slot(xas->node, xas->slot);
}

void *xas_start(struct xa_walk_state *xas) {
  if (xas_valid(xas)) return xas_reload(xas);
  if (xas_error(xas)) return nullptr;
  void *entry = xa_head(xas->array);
  if (!xa_is_node(entry)) {
    if (xas->index) {
      xas->node = XAS_BOUNDS;
      return nullptr;
    }
  } else if ((xas->index >> xa_to_node(entry)->level_shift) > XA_CHUNK_MASK) {
    xas->node = XAS_BOUNDS;
    return nullptr;
  }
  xas->node = nullptr;
  return entry;
}

void *xas_descend(struct xa_walk_state *xas, struct radix_tree_node *node) {
  unsigned int slot = (xas->index >> node->level_shift) & XA_CHUNK_MASK;
  xas->node = node;
  xas->slot = (u8)slot;
  return xa_slot(node, slot);
}

// The last index a (possibly multi-slot) operation covers.
u32 xas_max(const struct xa_walk_state *xas) {
  u64 last = (u64)xas->index + ((((u64)xas->extra_slots + 1) << xas->level) - 1);
  return last > 0xFFFFFFFFULL ? 0xFFFFFFFFu : (u32)last;
}

// The level_shift the top node needs for the state, or TOP_ENTRY_SHIFT
// when `top` itself can hold the entry.
int xas_needed_shift(const struct xa_walk_state *xas) {
  u32 max = xas_max(xas);
  if (max == 0 && xas->level == 0) return TOP_ENTRY_SHIFT;
  int shift = 0;
  while (shift < 30 && (max >> shift) > XA_CHUNK_MASK) shift += XA_CHUNK_SHIFT;
  if (shift < xas->level) shift = xas->level < 30 ? xas->level : 30;
  return shift;
}

// Adds levels at the top until the tree covers the state's range.  `head`
// is the current top entry (a zero entry for an empty zero-busy array).
// Returns the top's level afterwards; on failure the state holds the error.
int xas_expand(struct xa_walk_state *xas, void *head) {
  struct xa_array *xa = xas->array;
  int needed = xas_needed_shift(xas);
  if (!head) return needed;  // the descent creates the path from the top

  int shift = xa_is_node(head) ? xa_to_node(head)->level_shift : TOP_ENTRY_SHIFT;
  xas->node = nullptr;
  while (shift < needed) {
    struct radix_tree_node *node = xas_alloc(xas, (unsigned int)(shift + XA_CHUNK_SHIFT));
    if (!node) return shift;
    // Seed the marks of slot 0 (the old top) from the array's summary.
    for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
      if (mark == XA_FREE_MARK && xa_track_free(xa)) {
        node_mark_all(node, mark);
        if (!xa_marked(xa, mark)) {
          __clear_bit(0, node->marks[mark]);
          array_mark_set(xa, mark);
        }
      } else if (xa_marked(xa, mark)) {
        __set_bit(0, node->marks[mark]);
      }
    }
    node->used = 1;
    if (xa_is_value(head)) node->value_count = 1;
    RCU_INIT_POINTER(node->slots[0], head);
    if (xa_is_node(head)) {
      struct radix_tree_node *old = xa_to_node(head);
      old->parent_slot = 0;
      old->parent = node;
    }
    head = xa_mk_node(node);
    rcu_assign_pointer(xa->top, head);
    xas_update(xas, node);
    shift += XA_CHUNK_SHIFT;
  }
  return shift;
}

// Makes the slot for the state's index exist (at the state's level) and
// points the state at it; returns its content.  `allow_top` lets `top`
// hold the entry of index 0 itself.
void *xas_create(struct xa_walk_state *xas, bool allow_top) {
  struct xa_array *xa = xas->array;
  struct radix_tree_node *node = xas->node;
  void **slotp;
  void *entry;
  int shift;

  if (xas_top(node)) {
    entry = xa_head(xa);
    xas->node = nullptr;
    if (!entry && xa_zero_busy(xa)) entry = XA_ZERO_ENTRY;
    shift = xas_expand(xas, entry);
    if (xas_error(xas)) return nullptr;
    if (shift == TOP_ENTRY_SHIFT && !allow_top) shift = 0;
    entry = xa_head(xa);
    slotp = &xa->top;
  } else if (xas_error(xas)) {
    return nullptr;
  } else {
    shift = node->level_shift - XA_CHUNK_SHIFT;
    slotp = &node->slots[xas->slot];
    entry = *slotp;
  }

  while (shift >= (int)xas->level) {
    struct radix_tree_node *child;
    if (!entry) {
      child = xas_alloc(xas, (unsigned int)shift);
      if (!child) return nullptr;
      if (xa_track_free(xa)) node_mark_all(child, XA_FREE_MARK);
      rcu_assign_pointer(*slotp, xa_mk_node(child));
    } else if (xa_is_node(entry)) {
      child = xa_to_node(entry);
    } else {
      break;
    }
    entry = xas_descend(xas, child);
    slotp = &child->slots[xas->slot];
    shift -= XA_CHUNK_SHIFT;
  }
  return entry;
}

// Collapses the top while it has a single entry in slot 0.
void xas_shrink(struct xa_walk_state *xas) {
  struct xa_array *xa = xas->array;
  struct radix_tree_node *node = xas->node;
  for (;;) {
    if (node->used != 1) break;
    void *entry = node->slots[0];
    if (!entry) break;
    if (!xa_is_node(entry) && node->level_shift) break;
    if (xa_is_zero(entry) && xa_zero_busy(xa)) entry = nullptr;
    xas->node = XAS_BOUNDS;
    if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
      array_mark_clear(xa, XA_FREE_MARK);
    rcu_assign_pointer(xa->top, entry);
    node->used = 0;
    node->value_count = 0;
    // Readers still inside the old top must not take slot 0 for index 0
    // of a one-node tree any more: send them back to the top.
    if (!xa_is_node(entry)) RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
    xas_update(xas, node);
    xas_free_node(node);
    if (!xa_is_node(entry)) break;
    node = xa_to_node(entry);
    node->parent = nullptr;
  }
}

// Unlinks emptied nodes from the state's node upward, then shrinks.
void xas_delete_node(struct xa_walk_state *xas) {
  struct radix_tree_node *node = xas->node;
  for (;;) {
    if (node->used) break;
    struct radix_tree_node *parent = node->parent;
    xas->slot = node->parent_slot;
    xas->node = parent;
    if (!parent) {
      rcu_assign_pointer(xas->array->top, (void *)nullptr);
      xas->node = XAS_BOUNDS;
      xas_free_node(node);
      return;
    }
    RCU_INIT_POINTER(parent->slots[xas->slot], (void *)nullptr);
    parent->used--;
    xas_update(xas, parent);
    xas_free_node(node);
    node = parent;
  }
  if (!node->parent) xas_shrink(xas);
}

// Frees a whole subtree that has been unlinked: every entry becomes a retry
// entry so that readers still inside it start again from the top.
void xas_free_nodes(struct xa_walk_state *xas, struct radix_tree_node *top) {
  struct radix_tree_node *node = top;
  unsigned int slot = 0;
  for (;;) {
    void *entry = node->slots[slot];
    if (node->level_shift && xa_is_node(entry)) {
      node = xa_to_node(entry);
      slot = 0;
      continue;
    }
    if (entry) RCU_INIT_POINTER(node->slots[slot], XA_RETRY_ENTRY);
    slot++;
    while (slot == XA_CHUNK_SIZE) {
      struct radix_tree_node *parent = node->parent;
      slot = node->parent_slot + 1u;
      node->used = 0;
      xas_update(xas, node);
      xas_free_node(node);
      if (node == top) return;
      node = parent;
    }
  }
}

// Before a store over several slots: a mark held by any covered slot moves
// to the first one.
void xas_squash_marks(const struct xa_walk_state *xas) {
  struct radix_tree_node *node = xas->node;
  unsigned int end = xas->slot + xas->extra_slots + 1u;
  if (end > XA_CHUNK_SIZE) end = XA_CHUNK_SIZE;
  for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
    if (node_next_mark(node, mark, xas->slot + 1u) >= end) continue;
    __set_bit(xas->slot, node->marks[mark]);
    bitmap_clear(node->marks[mark], xas->slot + 1u, end - xas->slot - 1u);
  }
}

void update_node(struct xa_walk_state *xas, struct radix_tree_node *node, int count, int values) {
  if (!node || (!count && !values)) return;
  node->used = (u8)(node->used + count);
  node->value_count = (u8)(node->value_count + values);
  xas_update(xas, node);
  if (count < 0) xas_delete_node(xas);
}

} // namespace

// ---------------------------------------------------------------------------
// The advanced interface.

void *xas_load(struct xa_walk_state *xas) {
  void *entry = xas_start(xas);
  while (xa_is_node(entry)) {
    struct radix_tree_node *node = xa_to_node(entry);
    if (xas->level > node->level_shift) break;
    entry = xas_descend(xas, node);
    if (node->level_shift == 0) break;
  }
  return entry;
}

void *xas_store(struct xa_walk_state *xas, void *entry) {
  void *first;
  if (entry) {
    bool allow_top = !xa_is_node(entry) && !xa_is_zero(entry);
    first = xas_create(xas, allow_top);
  } else {
    first = xas_load(xas);
  }
  if (xas_invalid(xas)) return first;

  struct radix_tree_node *node = xas->node;
  if (node && xas->level < node->level_shift) xas->extra_slots = 0;
  if (first == entry && !xas->extra_slots) return first;

  void **slotp = &xas->array->top;
  unsigned int slot = xas->slot;
  unsigned int last = slot + xas->extra_slots;
  if (last > XA_CHUNK_MASK) last = XA_CHUNK_MASK;
  if (node) {
    slotp = &node->slots[slot];
    if (xas->extra_slots) xas_squash_marks(xas);
  }
  if (!entry) xas_init_marks(xas);

  int count = 0, values = 0;
  void *old = first;
  for (;;) {
    rcu_assign_pointer(*slotp, entry);
    // A node overwritten at the top or in an inner node takes its subtree along.
    if (xa_is_node(old) && (!node || node->level_shift)) xas_free_nodes(xas, xa_to_node(old));
    if (!node) break;
    count += !old - !entry;
    values += !xa_is_value(old) - !xa_is_value(entry);
    if (slot == last) break;
    slot++;
    slotp++;
    old = *slotp;
    if (entry) entry = xa_mk_sibling(xas->slot);
  }
  update_node(xas, node, count, values);
  return first;
}

bool xas_get_mark(const struct xa_walk_state *xas, xa_mark_t mark) {
  if (xas_invalid(xas)) return false;
  if (!xas->node) return xa_marked(xas->array, mark);
  return node_get_mark(xas->node, xas->slot, mark);
}

void xas_set_mark(const struct xa_walk_state *xas, xa_mark_t mark) {
  if (xas_invalid(xas)) return;
  struct radix_tree_node *node = xas->node;
  unsigned int slot = xas->slot;
  while (node) {
    if (test_and_set_bit(slot, node->marks[mark])) return;
    slot = node->parent_slot;
    node = node->parent;
  }
  array_mark_set(xas->array, mark);
}

void xas_clear_mark(const struct xa_walk_state *xas, xa_mark_t mark) {
  if (xas_invalid(xas)) return;
  struct radix_tree_node *node = xas->node;
  unsigned int slot = xas->slot;
  while (node) {
    if (!test_and_clear_bit(slot, node->marks[mark])) return;
    if (node_any_mark(node, mark)) return;
    slot = node->parent_slot;
    node = node->parent;
  }
  array_mark_clear(xas->array, mark);
}

void xas_init_marks(const struct xa_walk_state *xas) {
  for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
    if (mark == XA_FREE_MARK && xa_track_free(xas->array))
      xas_set_mark(xas, mark);
    else
      xas_clear_mark(xas, mark);
  }
}

namespace {

// Where a forward search resumes after the state's current slot.  A leaf
// whose slot no longer matches the index (the caller moved the index on)
// resumes at the index itself.
unsigned int next_slot(const struct xa_walk_state *xas) {
  if (xas->node->level_shift == 0 && xas->slot != (xas->index & XA_CHUNK_MASK))
    return ((xas->index - 1) & XA_CHUNK_MASK) + 1;
  return xas->slot + 1u;
}

// Positions the state at bounds with `pos` as the first index past the
// tree; false (and a restart state) when that lies beyond `max`.
bool set_past_tree(struct xa_walk_state *xas, u64 pos, u32 max) {
  if (pos > max) {
    xas->node = XAS_RESTART;
    return false;
  }
  xas->index = (u32)pos;
  xas->node = XAS_BOUNDS;
  return true;
}

} // namespace

void *xas_find(struct xa_walk_state *xas, u32 max) {
  if (xas_error(xas) || xas->node == XAS_BOUNDS) return nullptr;
  if (xas->index > max) {
    xas->node = XAS_BOUNDS;
    return nullptr;
  }
  if (!xas->node) {
    // At the top entry: index 1 onwards lies outside the tree.
    xas->index = 1;
    xas->node = XAS_BOUNDS;
    return nullptr;
  }

  unsigned int slot;
  if (xas->node == XAS_RESTART) {
    void *entry = xas_load(xas);
    if (entry || !xas_is_node(xas)) return entry;
    slot = xas->slot + 1u;
  } else {
    slot = next_slot(xas);
  }

  struct radix_tree_node *node = xas->node;
  u64 pos = xas->index;
  for (;;) {
    if (slot >= XA_CHUNK_SIZE) {
      if (!node->parent) {
        u64 end = node_base(pos, node) + node_span(node);
        xas->index = end > 0xFFFFFFFFULL ? 0 : (u32)end;
        xas->node = XAS_BOUNDS;
        return nullptr;
      }
      slot = node->parent_slot + 1u;
      node = node->parent;
      continue;
    }
    pos = node_base(pos, node) + ((u64)slot << node->level_shift);
    if (pos > max) {
      if (pos > 0xFFFFFFFFULL) {
        xas->node = XAS_BOUNDS;
      } else {
        xas->node = node;
        xas->slot = (u8)slot;
        xas->index = (u32)pos;
      }
      return nullptr;
    }
    void *entry = xa_slot(node, slot);
    if (node->level_shift && xa_is_node(entry)) {
      node = xa_to_node(entry);
      slot = 0;
      continue;
    }
    if (entry && !xa_is_sibling(entry)) {
      xas->node = node;
      xas->slot = (u8)slot;
      xas->index = (u32)pos;
      return entry;
    }
    slot++;
  }
}

void *xas_find_marked(struct xa_walk_state *xas, u32 max, xa_mark_t mark) {
  struct xa_array *xa = xas->array;
  bool free_search = mark == XA_FREE_MARK && xa_track_free(xa);
  struct radix_tree_node *node;
  unsigned int slot;
  u64 pos = xas->index;

  if (xas_error(xas)) return nullptr;
  if (xas->index > max) {
    xas->node = XAS_RESTART;
    return nullptr;
  }
  if (!xas->node) {
    set_past_tree(xas, 1, max);
    return nullptr;
  }
  if (xas_top(xas->node)) {
    void *entry = xa_head(xa);
    if (!xa_is_node(entry)) {
      if (xas->index == 0 && xa_marked(xa, mark)) {
        xas->node = nullptr;
        xas->slot = 0;
        return entry;
      }
      set_past_tree(xas, xas->index ? xas->index : 1, max);
      return nullptr;
    }
    node = xa_to_node(entry);
    if (pos > node_max_index(node)) {
      set_past_tree(xas, pos, max);
      return nullptr;
    }
    slot = (xas->index >> node->level_shift) & XA_CHUNK_MASK;
  } else {
    node = xas->node;
    slot = next_slot(xas);
  }

  for (;;) {
    unsigned int found = node_next_mark(node, mark, slot);
    if (found >= XA_CHUNK_SIZE) {
      if (!node->parent) {
        set_past_tree(xas, node_base(pos, node) + node_span(node), max);
        return nullptr;
      }
      slot = node->parent_slot + 1u;
      node = node->parent;
      continue;
    }
    // Move to the start of the found slot's range unless the index is in it.
    u64 start = node_base(pos, node) + ((u64)found << node->level_shift);
    if (start > pos) pos = start;
    if (pos > max) {
      if (pos <= 0xFFFFFFFFULL) xas->index = (u32)pos;
      xas->node = XAS_RESTART;
      return nullptr;
    }
    void *entry = xa_slot(node, found);
    if (node->level_shift && xa_is_node(entry)) {
      node = xa_to_node(entry);
      slot = (u32)(pos >> node->level_shift) & XA_CHUNK_MASK;
      continue;
    }
    if (!entry && !free_search) {
      slot = found + 1;  // a mark left on an empty slot: nothing to return
      continue;
    }
    xas->node = node;
    xas->slot = (u8)found;
    xas->index = (u32)pos;
    return entry;
  }
}

void *xas_find_conflict(struct xa_walk_state *xas) {
  struct radix_tree_node *node;
  unsigned int slot;

  if (xas_error(xas)) return nullptr;
  if (xas->node == XAS_RESTART || xas->node == XAS_BOUNDS) {
    void *entry = xas_load(xas);
    if (xas_invalid(xas)) return nullptr;
    if (!xas->node) {
      if (!xa_is_node(entry)) return entry;
      node = xa_to_node(entry);
      slot = 0;
    } else {
      node = xas->node;
      slot = xas->slot;
    }
  } else if (!xas->node) {
    return nullptr;
  } else {
    node = xas->node;
    slot = xas->slot + 1u;
  }

  // The covered slots are first..last of the node at the state's level (or
  // the whole tree when the state covers more than the top node).
  unsigned int first = (xas->index >> xas->level) & XA_CHUNK_MASK;
  unsigned int last = first + xas->extra_slots;
  for (;;) {
    if (node->level_shift == xas->level && (slot > last || slot >= XA_CHUNK_SIZE)) {
      xas->node = node;
      xas->slot = (u8)first;
      return nullptr;
    }
    if (slot >= XA_CHUNK_SIZE) {
      if (!node->parent) {
        xas->node = nullptr;
        xas->slot = 0;
        return nullptr;
      }
      slot = node->parent_slot + 1u;
      node = node->parent;
      continue;
    }
    void *entry = node->slots[slot];
    if (node->level_shift && xa_is_node(entry)) {
      node = xa_to_node(entry);
      slot = 0;
      continue;
    }
    if (entry && !xa_is_sibling(entry)) {
      xas->node = node;
      xas->slot = (u8)slot;
      return entry;
    }
    slot++;
  }
}

void xas_pause(struct xa_walk_state *xas) {
  if (xas_invalid(xas)) return;
  struct radix_tree_node *node = xas->node;
  xas->node = XAS_RESTART;
  if (node) {
    u32 step = 1u << node->level_shift;
    xas->index = (xas->index & ~(step - 1)) + step;
  } else {
    xas->index++;
  }
  if (xas->index == 0) xas->node = XAS_BOUNDS;
}

namespace {

// Descends from (node, slot) through node entries to the state's index.
void *descend_to_index(struct xa_walk_state *xas, struct radix_tree_node *node, unsigned int slot) {
  xas->node = node;
  xas->slot = (u8)slot;
  for (;;) {
    void *entry = xa_slot(xas->node, xas->slot);
    if (!xas->node->level_shift || !xa_is_node(entry)) return entry;
    xas_descend(xas, xa_to_node(entry));
  }
}

} // namespace

void *__xas_next(struct xa_walk_state *xas) {
  bool frozen = xas_error(xas) || xas->node == XAS_RESTART;
  if (!frozen) xas->index++;
  if (!xas->node) {
    xas->node = XAS_BOUNDS;
    return nullptr;
  }
  if (xas_invalid(xas)) return xas_load(xas);

  struct radix_tree_node *node = xas->node;
  unsigned int slot = xas->slot;
  if (slot != ((xas->index >> node->level_shift) & XA_CHUNK_MASK)) slot++;
  while (slot >= XA_CHUNK_SIZE) {
    slot = node->parent_slot + 1u;
    node = node->parent;
    if (!node) {
      xas->node = XAS_BOUNDS;
      return nullptr;
    }
  }
  return descend_to_index(xas, node, slot);
}

void *__xas_prev(struct xa_walk_state *xas) {
  bool frozen = xas_error(xas) || xas->node == XAS_RESTART;
  if (!frozen) xas->index--;
  if (!xas->node) {
    xas->node = XAS_BOUNDS;
    return nullptr;
  }
  if (xas_invalid(xas)) return xas_load(xas);

  struct radix_tree_node *node = xas->node;
  unsigned int slot = xas->slot;
  if (slot != ((xas->index >> node->level_shift) & XA_CHUNK_MASK)) slot = (u8)(slot - 1);
  while (slot == 0xFF) {
    slot = (u8)(node->parent_slot - 1);
    node = node->parent;
    if (!node) {
      xas->node = XAS_BOUNDS;
      return nullptr;
    }
  }
  return descend_to_index(xas, node, slot);
}

bool xas_nomem(struct xa_walk_state *xas, gfp_t gfp) {
  if (xas->node != (struct radix_tree_node *)xa_mk_err(-ENOMEM)) {
    xas_destroy(xas);
    return false;
  }
  struct radix_tree_node *node = (struct radix_tree_node *)kmem_cache_alloc(
      radix_tree_node_cachep, node_gfp(xas->array, gfp));
  if (!node) {
    xas_destroy(xas);
    return false;
  }
  node->parent = xas->spare_nodes;
  xas->spare_nodes = node;
  xas->node = XAS_RESTART;
  return true;
}

namespace {

// The memory-retry step of the normal interface: a sleeping allocation
// happens with the array's lock dropped.
bool __xas_nomem(struct xa_walk_state *xas, gfp_t gfp) {
  if (xas->node != (struct radix_tree_node *)xa_mk_err(-ENOMEM)) {
    xas_destroy(xas);
    return false;
  }
  struct xa_array *xa = xas->array;
  struct radix_tree_node *node;
  if (gfpflags_allow_blocking(gfp)) {
    xa_unlock_kind(xa);
    node = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, node_gfp(xa, gfp));
    xa_lock_kind(xa);
  } else {
    node = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, node_gfp(xa, gfp));
  }
  if (!node) {
    xas_destroy(xas);
    return false;
  }
  node->parent = xas->spare_nodes;
  xas->spare_nodes = node;
  xas->node = XAS_RESTART;
  return true;
}

// The result of a store for the normal interface: the error entry if the
// state failed, else the old entry.
void *xas_result(const struct xa_walk_state *xas, void *curr) {
  if (xas_error(xas)) return xas->node;
  return curr;
}

} // namespace

void xas_create_range(struct xa_walk_state *xas) {
  u32 index = xas->index;
  u8 level = xas->level;
  u8 extra = xas->extra_slots;
  u32 first_leaf = index | XA_CHUNK_MASK;

  xas->index = xas_max(xas);
  xas->level = 0;
  xas->extra_slots = 0;
  for (;;) {
    xas_create(xas, true);
    if (xas_error(xas)) break;
    if (xas->index <= first_leaf) {
      xas->index = index;
      xas->level = level;
      xas->extra_slots = extra;
      xas->node = XAS_RESTART;
      return;
    }
    // The last index of the previous leaf; climb to the lowest node that
    // covers it and create downward from there.
    u32 prev = (xas->index & ~(u32)XA_CHUNK_MASK) - 1;
    struct radix_tree_node *node = xas->node;
    while (node && node_base(prev, node) != node_base(xas->index, node)) node = node->parent;
    xas->index = prev;
    if (node) {
      xas->node = node;
      xas->slot = (u8)((prev >> node->level_shift) & XA_CHUNK_MASK);
    } else {
      xas->node = XAS_RESTART;
    }
  }
  xas->index = index;
  xas->level = level;
  xas->extra_slots = extra;
}

void xa_delete_node(struct radix_tree_node *node, xa_update_node_t update) {
  struct xa_walk_state xas = {
      node->owner,
      (u32)((u64)node->parent_slot << (node->level_shift + XA_CHUNK_SHIFT)),
      (u8)(node->level_shift + XA_CHUNK_SHIFT),
      0,
      node->parent_slot,
      0,
      node->parent,
      nullptr,
      update,
  };
  xas_store(&xas, nullptr);
}

// ---------------------------------------------------------------------------
// The normal interface.

void xa_lock_kind(struct xa_array *xa) {
  switch (xa->flags & XA_FLAGS_LOCK_MASK) {
  case XA_FLAGS_LOCK_IRQ:
    spin_lock_irq(&xa->lock);
    break;
  case XA_FLAGS_LOCK_BH:
    spin_lock_bh(&xa->lock);
    break;
  default:
    spin_lock(&xa->lock);
  }
}

void xa_unlock_kind(struct xa_array *xa) {
  switch (xa->flags & XA_FLAGS_LOCK_MASK) {
  case XA_FLAGS_LOCK_IRQ:
    spin_unlock_irq(&xa->lock);
    break;
  case XA_FLAGS_LOCK_BH:
    spin_unlock_bh(&xa->lock);
    break;
  default:
    spin_unlock(&xa->lock);
  }
}

void *xa_load(struct xa_array *xa, u32 index) {
  XA_WALK_STATE(xas, xa, index);
  void *entry;
  rcu_read_lock();
  do {
    entry = xa_zero_to_null(xas_load(&xas));
  } while (xas_retry(&xas, entry));
  rcu_read_unlock();
  return entry;
}

void *__xa_store(struct xa_array *xa, u32 index, void *entry, gfp_t gfp) {
  if (WARN_ON_ONCE(xa_is_advanced(entry))) return xa_mk_err(-EINVAL);
  if (xa_track_free(xa) && !entry) entry = XA_ZERO_ENTRY;
  XA_WALK_STATE(xas, xa, index);
  void *curr;
  do {
    curr = xas_store(&xas, entry);
    if (xa_track_free(xa)) xas_clear_mark(&xas, XA_FREE_MARK);
  } while (__xas_nomem(&xas, gfp));
  return xas_result(&xas, xa_zero_to_null(curr));
}

void *xa_store(struct xa_array *xa, u32 index, void *entry, gfp_t gfp) {
  xa_lock_kind(xa);
  void *curr = __xa_store(xa, index, entry, gfp);
  xa_unlock_kind(xa);
  return curr;
}

void *__xa_erase(struct xa_array *xa, u32 index) {
  XA_WALK_STATE(xas, xa, index);
  return xa_zero_to_null(xas_store(&xas, nullptr));
}

void *xa_erase(struct xa_array *xa, u32 index) {
  xa_lock_kind(xa);
  void *entry = __xa_erase(xa, index);
  xa_unlock_kind(xa);
  return entry;
}

int __xa_insert(struct xa_array *xa, u32 index, void *entry, gfp_t gfp) {
  if (WARN_ON_ONCE(xa_is_advanced(entry))) return -EINVAL;
  if (!entry) entry = XA_ZERO_ENTRY;
  XA_WALK_STATE(xas, xa, index);
  do {
    void *curr = xas_load(&xas);
    if (!curr) {
      xas_store(&xas, entry);
      if (xa_track_free(xa)) xas_clear_mark(&xas, XA_FREE_MARK);
    } else {
      xas_set_err(&xas, -EBUSY);
    }
  } while (__xas_nomem(&xas, gfp));
  return xas_error(&xas);
}

void *__xa_cmpxchg(struct xa_array *xa, u32 index, void *old, void *entry, gfp_t gfp) {
  if (WARN_ON_ONCE(xa_is_advanced(entry))) return xa_mk_err(-EINVAL);
  XA_WALK_STATE(xas, xa, index);
  void *curr;
  do {
    curr = xas_load(&xas);
    if (curr == old) {
      xas_store(&xas, entry);
      if (xa_track_free(xa) && entry && !curr) xas_clear_mark(&xas, XA_FREE_MARK);
    }
  } while (__xas_nomem(&xas, gfp));
  return xas_result(&xas, xa_zero_to_null(curr));
}

int __xa_alloc(struct xa_array *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp) {
  if (WARN_ON_ONCE(xa_is_advanced(entry))) return -EINVAL;
  if (WARN_ON_ONCE(!xa_track_free(xa))) return -EINVAL;
  if (!entry) entry = XA_ZERO_ENTRY;
  XA_WALK_STATE(xas, xa, limit.min);
  do {
    xas_find_marked(&xas, limit.max, XA_FREE_MARK);
    if (xas.node == XAS_RESTART)
      xas_set_err(&xas, -EBUSY);
    else
      *id = xas.index;
    xas_store(&xas, entry);
    xas_clear_mark(&xas, XA_FREE_MARK);
  } while (__xas_nomem(&xas, gfp));
  return xas_error(&xas);
}

int __xa_alloc_cyclic(struct xa_array *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next,
                      gfp_t gfp) {
  u32 min = limit.min;
  if (*next > limit.min) limit.min = *next;
  int ret = __xa_alloc(xa, id, entry, limit, gfp);
  if (ret == 0 && (xa->flags & XA_FLAGS_ALLOC_WRAPPED)) {
    xa->flags &= ~XA_FLAGS_ALLOC_WRAPPED;
    ret = 1;
  }
  if (ret < 0 && limit.min > min) {
    limit.min = min;
    ret = __xa_alloc(xa, id, entry, limit, gfp);
    if (ret == 0) ret = 1;
  }
  if (ret >= 0) {
    *next = *id + 1;
    if (*next == 0) xa->flags |= XA_FLAGS_ALLOC_WRAPPED;
  }
  return ret;
}

namespace {
void *find_one(struct xa_walk_state *xas, u32 max, xa_mark_t filter) {
  if (filter < XA_MAX_MARKS) return xas_find_marked(xas, max, filter);
  return xas_find(xas, max);
}
} // namespace

void *xa_find(struct xa_array *xa, u32 *indexp, u32 max, xa_mark_t filter) {
  XA_WALK_STATE(xas, xa, *indexp);
  void *entry;
  rcu_read_lock();
  do {
    entry = find_one(&xas, max, filter);
  } while (xas_retry(&xas, entry));
  rcu_read_unlock();
  if (entry) *indexp = xas.index;
  return entry;
}

void *xa_find_after(struct xa_array *xa, u32 *indexp, u32 max, xa_mark_t filter) {
  if (*indexp == 0xFFFFFFFFu) return nullptr;
  XA_WALK_STATE(xas, xa, *indexp + 1);
  void *entry;
  rcu_read_lock();
  for (;;) {
    entry = find_one(&xas, max, filter);
    if (xas_invalid(&xas)) break;
    if (!xas_retry(&xas, entry)) break;
  }
  rcu_read_unlock();
  if (entry) *indexp = xas.index;
  return entry;
}

unsigned int xa_extract(struct xa_array *xa, void **dst, u32 start, u32 max, unsigned int n,
                        xa_mark_t filter) {
  if (!n) return 0;
  XA_WALK_STATE(xas, xa, start);
  unsigned int count = 0;
  rcu_read_lock();
  for (void *entry = find_one(&xas, max, filter); entry; entry = find_one(&xas, max, filter)) {
    if (xas_retry(&xas, entry)) continue;
    dst[count++] = entry;
    if (count == n) break;
  }
  rcu_read_unlock();
  return count;
}

bool xa_get_mark(struct xa_array *xa, u32 index, xa_mark_t mark) {
  XA_WALK_STATE(xas, xa, index);
  bool marked = false;
  rcu_read_lock();
  void *entry = xas_start(&xas);
  while (xas_get_mark(&xas, mark)) {
    if (!xa_is_node(entry)) {
      marked = true;
      break;
    }
    entry = xas_descend(&xas, xa_to_node(entry));
  }
  rcu_read_unlock();
  return marked;
}

void __xa_set_mark(struct xa_array *xa, u32 index, xa_mark_t mark) {
  XA_WALK_STATE(xas, xa, index);
  if (xas_load(&xas)) xas_set_mark(&xas, mark);
}

void __xa_clear_mark(struct xa_array *xa, u32 index, xa_mark_t mark) {
  XA_WALK_STATE(xas, xa, index);
  if (xas_load(&xas)) xas_clear_mark(&xas, mark);
}

void xa_set_mark(struct xa_array *xa, u32 index, xa_mark_t mark) {
  xa_lock_kind(xa);
  __xa_set_mark(xa, index, mark);
  xa_unlock_kind(xa);
}

void xa_clear_mark(struct xa_array *xa, u32 index, xa_mark_t mark) {
  xa_lock_kind(xa);
  __xa_clear_mark(xa, index, mark);
  xa_unlock_kind(xa);
}

void xa_destroy(struct xa_array *xa) {
  XA_WALK_STATE(xas, xa, 0);
  unsigned long flags;
  spin_lock_irqsave(&xa->lock, flags);
  void *entry = xa->top;
  rcu_assign_pointer(xa->top, (void *)nullptr);
  xas.node = nullptr;
  xas_init_marks(&xas);
  if (xa_zero_busy(xa)) array_mark_clear(xa, XA_FREE_MARK);
  if (xa_is_node(entry)) xas_free_nodes(&xas, xa_to_node(entry));
  spin_unlock_irqrestore(&xa->lock, flags);
}
