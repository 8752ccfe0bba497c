// Radix trees: insertion, lookup, deletion, tags, chunked walks and the
// preload pool, on the extensible array's node format.  The IDR (idr.cpp)
// shares the free-slot search kept here.
#include "nolvo/kernel.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/radix-tree.h"
#include "nolvo/sched.h"
#include "../startup/boot_services.h"

#ifndef SLAB_RECLAIM_ACCOUNT
#define SLAB_RECLAIM_ACCOUNT 0x00020000u
#endif

// Stores pointers under 32-bit indices in a tree of 64-slot nodes, each level taking six bits of
// the index; a lone entry at index 0 can sit directly in root->top. Insertion grows the tree
// upward through extend and downward through create, while removal clears a slot, then delete_node
// frees emptied nodes and shrink lowers the top. Tag bits summarise the subtree below each slot so
// searches skip branches, and an IDR uses one tag to mark free slots. Readers may run under RCU,
// but writers take no lock here and rely on callers to serialise them.
void radix_tree_node_rcu_free(struct rcu_entry *head);

namespace {

// The preload pool of the (only) processor.
struct radix_tree_preload_pool {
  unsigned int nr;
  struct radix_tree_node *nodes;  // linked through parent
};
radix_tree_preload_pool preload_pool;

constexpr unsigned int IDR_FREE = 0;
constexpr gfp_t ZONE_BITS = 0xfu;

inline bool is_idr(const struct xa_array *root) { return root->flags & ROOT_IS_IDR; }
// Nodes are allocated with the flags kept in the root, minus the zone bits and the IDR marker, so
// neither reaches the slab allocator.
inline gfp_t root_gfp(const struct xa_array *root) {
  return root->flags & RADIX_TREE_GFP_MASK & ~ZONE_BITS & ~ROOT_IS_IDR;
}

inline bool root_tag_get(const struct xa_array *root, unsigned int tag) {
  return root->flags & (1u << (ROOT_TAG_SHIFT + tag));
}
inline void root_tag_set(struct xa_array *root, unsigned int tag) {
  root->flags |= 1u << (ROOT_TAG_SHIFT + tag);
}
inline void root_tag_clear(struct xa_array *root, unsigned int tag) {
  root->flags &= ~(1u << (ROOT_TAG_SHIFT + tag));
}
inline void root_tag_clear_all(struct xa_array *root) { root->flags &= RADIX_TREE_GFP_MASK; }

inline bool tag_get(const struct radix_tree_node *node, unsigned int tag, unsigned int slot) {
  return test_bit(slot, node->marks[tag]);
}
inline void tag_set(struct radix_tree_node *node, unsigned int tag, unsigned int slot) {
  __set_bit(slot, node->marks[tag]);
}
inline void tag_clear(struct radix_tree_node *node, unsigned int tag, unsigned int slot) {
  __clear_bit(slot, node->marks[tag]);
}
// The marks of the 64 slots span two 32-bit words, so both are filled.
inline void all_tag_set(struct radix_tree_node *node, unsigned int tag) {
  node->marks[tag][0] = ~0UL;
  node->marks[tag][1] = ~0UL;
}
// A null node stands for an entry held directly in root->top; its tags live in the root flags and
// `slot` is ignored.
inline bool node_tag_get(const struct xa_array *root, const struct radix_tree_node *node,
                         unsigned int tag, unsigned int slot) {
  return node ? tag_get(node, tag, slot) : root_tag_get(root, tag);
}

// Highest index a tree whose top node has `shift` covers (64 << shift) - 1.
inline u64 shift_max_index(unsigned int shift) { return ((u64)XA_CHUNK_SIZE << shift) - 1; }

// The top entry; `*max` is the highest index it covers.  Returns the
// span shift: the top node's level_shift + 6, or 0 when `top` is no node.
unsigned int load_root(const struct xa_array *root, void **topp, u64 *max) {
  void *top = rcu_dereference(root->top);
  *topp = top;
  if (xa_is_node(top)) {
    struct radix_tree_node *node = xa_to_node(top);
    *max = shift_max_index(node->level_shift);
    // A top node with level_shift 6 covers 0 to 4095 and gives 12, the level_shift of a node added
    // above it.
    return node->level_shift + RADIX_TREE_MAP_SHIFT;
  }
  *max = 0;
  // An empty tree and one with a bare entry look alike here: both cover index 0 alone, so callers
  // must test the entry itself.
  return 0;
}

inline unsigned int slot_of(const struct radix_tree_node *node, void *const *slot) {
  return (unsigned int)(slot - node->slots);
}

// Writes just the header fields, so slots, marks and the list head must already be in the state
// the cache constructor gave them. The caller links the node into the tree.
struct radix_tree_node *node_alloc(gfp_t gfp, struct radix_tree_node *parent,
                                   struct xa_array *root, unsigned int shift, unsigned int slot,
                                   unsigned int used) {
  struct radix_tree_node *node = nullptr;
  // Outside interrupts, a caller that may not block tries the cache quietly first and falls back
  // on the preload pool. Other callers use the cache alone and leave the pool untouched.
  if (!gfpflags_allow_blocking(gfp) && !in_interrupt()) {
    node = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN);
    if (!node && preload_pool.nr) {
      node = preload_pool.nodes;
      // The pool link must be read before `parent` is overwritten with the real parent below.
      preload_pool.nodes = node->parent;
      preload_pool.nr--;
    }
  } else {
    node = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
  }
  if (!node) return nullptr;
  node->level_shift = (u8)shift;
  node->parent_slot = (u8)slot;
  node->used = (u8)used;
  node->value_count = 0;
  node->parent = parent;
  node->owner = root;
  return node;
}

// The node must already be unlinked. Readers may still be inside it, so its memory is handed back
// through an RCU callback instead of being freed at once.
void node_free(struct radix_tree_node *node) {
  WARN_ON_ONCE(!list_empty(&node->private_list));
  node->owner = XA_NODE_FREED;
  call_rcu(&node->rcu, radix_tree_node_rcu_free);
}

// Tops the pool up to `nr` and does nothing when it already holds that many. On failure the nodes
// added so far stay in the pool.
int preload_fill(gfp_t gfp, unsigned int nr) {
  // A pooled node may end up in a tree unrelated to this caller, so it is not charged to the
  // caller.
  gfp &= ~__GFP_ACCOUNT;
  while (preload_pool.nr < nr) {
    struct radix_tree_node *node =
        (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
    if (!node) return -ENOMEM;
    node->parent = preload_pool.nodes;
    preload_pool.nodes = node;
    preload_pool.nr++;
  }
  return 0;
}

// Adds levels at the top until the tree covers `index`.  `shift` is the
// current span shift.  Returns the new span shift or -ENOMEM.
int extend(struct xa_array *root, gfp_t gfp, u32 index, unsigned int shift) {
  // Finds the level_shift the top must have: index 5000 passes 63 and 4095 but fits in 262143,
  // giving 12 and a returned span shift of 18.
  unsigned int maxshift = 0;
  while (index > shift_max_index(maxshift)) maxshift += RADIX_TREE_MAP_SHIFT;

  void *entry = rcu_dereference_protected(root->top, true);
  // An empty tree needs no nodes to carry old content upward, so the caller's descent builds the
  // path. An IDR whose root is not marked free has a null pointer stored as a live entry, which
  // must be kept.
  if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE))) goto out;

  // The caller has checked that `index` lies beyond the current top, so at least one level is
  // needed. If an allocation fails midway, the levels already added remain and form a valid,
  // taller tree.
  do {
    struct radix_tree_node *node = node_alloc(gfp, nullptr, root, shift, 0, 1);
    if (!node) return -ENOMEM;
    if (is_idr(root)) {
      // All 64 slots of a new IDR level start free. If the old tree was full, slot 0 is marked
      // used, and the root becomes free again because slots 1 to 63 now have room.
      all_tag_set(node, IDR_FREE);
      if (!root_tag_get(root, IDR_FREE)) {
        tag_clear(node, IDR_FREE, 0);
        root_tag_set(root, IDR_FREE);
      }
    } else {
      // The old tree moves under slot 0, so that slot inherits each tag the root carries; without
      // this, tagged searches would miss everything below.
      for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        if (root_tag_get(root, tag)) tag_set(node, tag, 0);
    }
    // For a 32-bit index the loop reaches at most shift 30.
    BUG_ON(shift > 32);
    if (xa_is_node(entry)) {
      struct radix_tree_node *old = xa_to_node(entry);
      old->parent_slot = 0;
      old->parent = node;
    } else if (xa_is_value(entry)) {
      // A bare value entry becomes a direct child of the new bottom node and must be counted
      // there.
      node->value_count = 1;
    }
    // The slot is filled before the node is published, so a reader arriving through the new top
    // finds the old content.
    node->slots[0] = entry;
    entry = xa_mk_node(node);
    rcu_assign_pointer(root->top, entry);
    shift += RADIX_TREE_MAP_SHIFT;
  } while (shift <= maxshift);
out:
  return (int)(maxshift + RADIX_TREE_MAP_SHIFT);
}

// Collapses the top while it has only slot 0 (an IDR keeps a leaf top).
bool shrink(struct xa_array *root) {
  bool shrunk = false;
  for (;;) {
    void *top = rcu_dereference_protected(root->top, true);
    if (!xa_is_node(top)) break;
    struct radix_tree_node *node = xa_to_node(top);
    if (node->used != 1) break;
    void *child = node->slots[0];
    // The single used slot is not slot 0, so dropping this level would change the indices of what
    // lies below.
    if (!child) break;
    // A plain entry can move into root->top just from a bottom-level node, where slot 0 means
    // index 0.
    if (!xa_is_node(child) && (node->level_shift || is_idr(root))) break;
    if (xa_is_node(child)) xa_to_node(child)->parent = nullptr;
    // The old top may be free because of slots 1 to 63, which now disappear; the root must then
    // reflect the state of slot 0 alone.
    if (is_idr(root) && !tag_get(node, IDR_FREE, 0)) root_tag_clear(root, IDR_FREE);
    rcu_assign_pointer(root->top, child);
    node->used = 0;
    // Readers still in the old top restart rather than take slot 0 as
    // belonging to the new one.
    if (!xa_is_node(child)) RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
    node_free(node);
    shrunk = true;
  }
  return shrunk;
}

// Removes emptied nodes from `node` upward; true when any was freed.
bool delete_node(struct xa_array *root, struct radix_tree_node *node) {
  bool deleted = false;
  do {
    if (node->used) {
      // A node still in use ends the climb. If it is the top, it may now hold slot 0 alone and be
      // collapsible.
      if (node == xa_to_node(rcu_dereference_protected(root->top, true)))
        deleted |= shrink(root);
      return deleted;
    }
    // The parent is fetched before the node is given up, and its own count drops in turn, so a
    // chain of emptied nodes unwinds in one call.
    struct radix_tree_node *parent = node->parent;
    if (parent) {
      RCU_INIT_POINTER(parent->slots[node->parent_slot], (void *)nullptr);
      parent->used--;
    } else {
      // An empty ordinary tree has nothing to tag. An IDR keeps its root flags, since an empty IDR
      // must still read as free.
      if (!is_idr(root)) root_tag_clear_all(root);
      RCU_INIT_POINTER(root->top, (void *)nullptr);
    }
    node_free(node);
    deleted = true;
    node = parent;
  } while (node);
  return deleted;
}

// Walks down to the slot for `index`, creating missing nodes.
int create(struct xa_array *root, u32 index, struct radix_tree_node **nodep, void ***slotp) {
  gfp_t gfp = root_gfp(root);
  void *child;
  u64 max;
  unsigned int shift = load_root(root, &child, &max);

  if (index > max) {
    int err = extend(root, gfp, index, shift);
    if (err < 0) return err;
    shift = (unsigned int)err;
    child = rcu_dereference_protected(root->top, true);
  }

  struct radix_tree_node *node = nullptr;
  void **slot = &root->top;
  unsigned int offset = 0;
  while (shift > 0) {
    // For index 5000 with span shift 18, the levels are 12, 6 and 0 and the offsets are 1, 14 and
    // 8, since 4096 + 14 * 64 + 8 = 5000.
    shift -= RADIX_TREE_MAP_SHIFT;
    if (!child) {
      struct radix_tree_node *fresh = node_alloc(gfp, node, root, shift, offset, 0);
      if (!fresh) return -ENOMEM;
      child = xa_mk_node(fresh);
      rcu_assign_pointer(*slot, child);
      // The new child occupies a slot of its parent; delete_node undoes this count when the child
      // goes.
      if (node) node->used++;
    } else if (!xa_is_node(child)) {
      break;
    }
    node = xa_to_node(child);
    offset = (index >> node->level_shift) & RADIX_TREE_MAP_MASK;
    slot = &node->slots[offset];
    child = rcu_dereference_protected(*slot, true);
  }
  *nodep = node;
  *slotp = slot;
  return 0;
}

// Works from the leaf upward. A bit already set means that all ancestors and the root are set too,
// so the climb can stop there.
void node_tag_set(struct xa_array *root, struct radix_tree_node *node, unsigned int tag,
                  unsigned int slot) {
  while (node) {
    if (tag_get(node, tag, slot)) return;
    tag_set(node, tag, slot);
    slot = node->parent_slot;
    node = node->parent;
  }
  if (!root_tag_get(root, tag)) root_tag_set(root, tag);
}

// The mirror of node_tag_set: an ancestor's bit goes just when no other slot of the node below
// carries the tag, so a sibling's tag keeps the path marked.
void node_tag_clear(struct xa_array *root, struct radix_tree_node *node, unsigned int tag,
                    unsigned int slot) {
  while (node) {
    if (!tag_get(node, tag, slot)) return;
    tag_clear(node, tag, slot);
    if (node_any_mark(node, tag)) return;
    slot = node->parent_slot;
    node = node->parent;
  }
  if (root_tag_get(root, tag)) root_tag_clear(root, tag);
}

// Occupancy change of replacing `old` by `item` in a slot.
int calculate_count(const struct xa_array *root, const struct radix_tree_node *node,
                    void **slot, void *item, void *old) {
  // An IDR judges occupancy by the free tag, not by the pointer, because null is a legal stored
  // value. A used slot stays counted whatever replaces it, and a free, empty slot counts as one
  // more even when `item` is null.
  if (is_idr(root)) {
    bool free = node_tag_get(root, node, IDR_FREE, node ? slot_of(node, slot) : 0);
    if (!free) return 0;
    if (!old) return 1;
  }
  return !!item - !!old;
}

void replace_slot(void **slot, void *item, struct radix_tree_node *node, int count, int values) {
  // An entry in root->top has no node and so no counts to keep.
  if (node && (count || values)) {
    node->used = (u8)(node->used + count);
    node->value_count = (u8)(node->value_count + values);
  }
  rcu_assign_pointer(*slot, item);
}

// The slot must be occupied, since the count drops by one unconditionally. Returns true when nodes
// were freed, after which `node` and `slot` may be stale.
bool __delete(struct xa_array *root, struct radix_tree_node *node, void **slot) {
  void *old = rcu_dereference_protected(*slot, true);
  int values = xa_is_value(old) ? -1 : 0;
  unsigned int offset = node ? slot_of(node, slot) : 0;
  // Tags are updated while the node is still linked, because the climb uses its parent pointers.
  // An IDR marks the slot free; an ordinary tree clears each tag so that a later insert finds the
  // slot clean.
  if (is_idr(root)) {
    node_tag_set(root, node, IDR_FREE, offset);
  } else {
    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
      node_tag_clear(root, node, tag, offset);
  }
  replace_slot(slot, nullptr, node, -1, values);
  return node && delete_node(root, node);
}

// The tag bits of a chunk starting at `slot` of `node`.
void set_iter_tags(struct radix_tree_chunk_iter *iter, const struct radix_tree_node *node,
                   unsigned int slot, unsigned int tag) {
  // Slot 5 takes 27 bits from the first word and 5 from the second, and the chunk ends 32 indices
  // on. Slot 40 starts at bit 8 of the second word, where 24 slots remain and the node's own end
  // already fits.
  unsigned int word = slot / BITS_PER_LONG, bit = slot % BITS_PER_LONG;
  iter->tag_bits = node->marks[tag][word] >> bit;
  if (word == 0) {
    // Join the second word's bits and keep the chunk to 32 slots.
    if (bit) iter->tag_bits |= node->marks[tag][1] << (BITS_PER_LONG - bit);
    iter->chunk_end = iter->index + BITS_PER_LONG;
  }
}

} // namespace

void __init radix_tree_cache_setup(void) {
  radix_tree_node_cachep =
      kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node), 0,
                        SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, [](void *p) {
                          // node_alloc depends on this zeroed state for slots and marks, so a node
                          // must be back in it before it returns to the cache.
                          struct radix_tree_node *node = (struct radix_tree_node *)p;
                          memset(node, 0, sizeof(*node));
                          INIT_LIST_HEAD(&node->private_list);
                        });
  if (!radix_tree_node_cachep) panic("radix_tree_node: cannot create the node cache");
  // A processor that goes away frees the nodes of its preload pool.
  int ret = __cpuhp_setup_state(CPUHP_RADIX_DEAD, "lib/radix:dead", false, nullptr, radix_tree_cpu_dead, false);
  BUG_ON(ret < 0);
}

int radix_tree_cpu_dead(unsigned int cpu) {
  (void)cpu;
  while (struct radix_tree_node *node = preload_pool.nodes) {
    preload_pool.nodes = node->parent;
    // The pool borrowed `parent` as its link; clearing it restores the constructed state.
    node->parent = nullptr;
    kmem_cache_free(radix_tree_node_cachep, node);
    preload_pool.nr--;
  }
  return 0;
}

// Meant to run where blocking is allowed, before a section that must insert without blocking;
// node_alloc there falls back on the pool.
int radix_tree_preload(gfp_t gfp) {
  WARN_ON_ONCE(!gfpflags_allow_blocking(gfp));
  return preload_fill(gfp, RADIX_TREE_PRELOAD_SIZE);
}

// A caller that cannot block gets 0 without any filling, so success does not promise that the pool
// holds nodes.
int radix_tree_maybe_preload(gfp_t gfp) {
  if (gfpflags_allow_blocking(gfp)) return preload_fill(gfp, RADIX_TREE_PRELOAD_SIZE);
  return 0;
}

int idr_preload(gfp_t gfp) { return preload_fill(gfp, RADIX_TREE_PRELOAD_SIZE); }

// Returns 0, -ENOMEM or -EEXIST. An occupied slot is left alone, and in that case create added no
// nodes, since any slot it adds is empty.
int radix_tree_insert(struct xa_array *root, u32 index, void *item) {
  BUG_ON(radix_tree_is_internal_node(item));
  struct radix_tree_node *node;
  void **slot;
  int err = create(root, index, &node, &slot);
  if (err) return err;
  if (*slot) return -EEXIST;
  rcu_assign_pointer(*slot, item);
  if (node) {
    unsigned int offset = slot_of(node, slot);
    node->used++;
    if (xa_is_value(item)) node->value_count++;
    // An empty slot must carry no tags, a state __delete maintains; a leftover bit would silently
    // tag the new item.
    BUG_ON(tag_get(node, 0, offset) || tag_get(node, 1, offset) || tag_get(node, 2, offset));
  } else {
    BUG_ON(root->flags & XA_FLAGS_MARK_MASK);
  }
  return 0;
}

// An index beyond the tree returns null without touching `*nodep` or `*slotp`, so callers that
// read them must preset them. Within the tree they are set even when the entry is null, and the
// slot may then belong to an upper level.
void *__radix_tree_lookup(const struct xa_array *root, u32 index, struct radix_tree_node **nodep,
                          void ***slotp) {
  struct radix_tree_node *parent;
  void **slot;
  void *entry;
restart:
  parent = nullptr;
  slot = (void **)&root->top;
  u64 max;
  load_root(root, &entry, &max);
  if (index > max) return nullptr;
  while (xa_is_node(entry)) {
    parent = xa_to_node(entry);
    unsigned int offset = (index >> parent->level_shift) & RADIX_TREE_MAP_MASK;
    slot = &parent->slots[offset];
    entry = rcu_dereference(*slot);
    // shrink left this marker in a retired top whose entry moved to root->top, so the walk starts
    // over from the current root.
    if (xa_is_retry(entry)) goto restart;
    // Whatever a bottom-level slot holds is the result and is not followed as a node.
    if (parent->level_shift == 0) break;
  }
  if (nodep) *nodep = parent;
  if (slotp) *slotp = slot;
  return entry;
}

void *radix_tree_lookup(const struct xa_array *root, u32 index) {
  return __radix_tree_lookup(root, index, nullptr, nullptr);
}

// Null covers both an index outside the tree and a slot holding null.
void **radix_tree_lookup_slot(const struct xa_array *root, u32 index) {
  void **slot;
  if (!__radix_tree_lookup(root, index, nullptr, &slot)) return nullptr;
  return slot;
}

// Deletes when `item` is null or equals the stored entry, and returns the removed entry.
void *radix_tree_delete_item(struct xa_array *root, u32 index, void *item) {
  struct radix_tree_node *node = nullptr;
  void **slot = nullptr;
  void *entry = __radix_tree_lookup(root, index, &node, &slot);
  if (!slot) return nullptr;
  // In an IDR a null entry may be allocated; the free tag tells it from an empty slot, and
  // deletion then goes ahead although null is returned.
  if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, node ? slot_of(node, slot) : 0)))
    return nullptr;
  if (item && entry != item) return nullptr;
  __delete(root, node, slot);
  return entry;
}

void *radix_tree_delete(struct xa_array *root, u32 index) {
  return radix_tree_delete_item(root, index, nullptr);
}

void radix_tree_replace_slot(struct xa_array *root, void **slot, void *item) {
  void *old = rcu_dereference_protected(*slot, true);
  // The change in value entries is -1, 0 or 1: swapping a pointer for a value gives 1, a value for
  // another value 0.
  int values = !!xa_is_value(item) - !!xa_is_value(old);
  int count = calculate_count(root, nullptr, slot, item, old);
  // Node counts cannot be adjusted without the node: only `top` may change occupancy here.
  WARN_ON_ONCE(slot != &root->top && (count || values));
  replace_slot(slot, item, nullptr, 0, 0);
}

// Storing null can empty the node, and delete_node may then free it, so `node` and `slot` must not
// be used afterwards. Tags are not changed.
void __radix_tree_replace(struct xa_array *root, struct radix_tree_node *node, void **slot,
                          void *item) {
  void *old = rcu_dereference_protected(*slot, true);
  int values = !!xa_is_value(item) - !!xa_is_value(old);
  // When filling a new IDR slot, its free tag must still be set at this point; if it were cleared
  // first, the count would come out as 0 and the node would be under-counted.
  int count = calculate_count(root, node, slot, item, old);
  WARN_ON_ONCE(!node && slot != &root->top && (count || values));
  replace_slot(slot, item, node, count, values);
  if (node) delete_node(root, node);
}

void *radix_tree_tag_set(struct xa_array *root, u32 index, unsigned int tag) {
  void *entry;
  u64 max;
  load_root(root, &entry, &max);
  BUG_ON(index > max);
  while (xa_is_node(entry)) {
    struct radix_tree_node *parent = xa_to_node(entry);
    unsigned int offset = (index >> parent->level_shift) & RADIX_TREE_MAP_MASK;
    entry = parent->slots[offset];
    // Tagging requires an existing path, because a tag above an empty slot would lead searches to
    // nothing.
    BUG_ON(!entry);
    if (!tag_get(parent, tag, offset)) tag_set(parent, tag, offset);
  }
  if (!root_tag_get(root, tag)) root_tag_set(root, tag);
  return entry;
}

// The descent finds the leaf first because clearing has to go upward, checking each node for other
// tagged slots. A missing entry changes nothing.
void *radix_tree_tag_clear(struct xa_array *root, u32 index, unsigned int tag) {
  void *entry;
  u64 max;
  load_root(root, &entry, &max);
  if (index > max) return nullptr;
  struct radix_tree_node *parent = nullptr;
  unsigned int offset = 0;
  while (xa_is_node(entry)) {
    parent = xa_to_node(entry);
    offset = (index >> parent->level_shift) & RADIX_TREE_MAP_MASK;
    entry = parent->slots[offset];
  }
  if (entry) node_tag_clear(root, parent, tag, offset);
  return entry;
}

int radix_tree_tag_get(const struct xa_array *root, u32 index, unsigned int tag) {
  if (!root_tag_get(root, tag)) return 0;
  void *entry;
  u64 max;
  load_root(root, &entry, &max);
  if (index > max) return 0;
  while (xa_is_node(entry)) {
    struct radix_tree_node *parent = xa_to_node(entry);
    unsigned int offset = (index >> parent->level_shift) & RADIX_TREE_MAP_MASK;
    // A clear bit at any level proves that nothing below is tagged, so the walk can end before the
    // leaf.
    if (!tag_get(parent, tag, offset)) return 0;
    entry = rcu_dereference(parent->slots[offset]);
    // The tag bit was already read as set, so that answer stands without a restart.
    if (xa_is_retry(entry)) break;
  }
  return 1;
}

void **radix_tree_next_chunk(const struct xa_array *root, struct radix_tree_chunk_iter *iter,
                             unsigned int flags) {
  unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
  if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag)) return nullptr;

  // The walk resumes at chunk_end; 0 after a non-zero index means it wrapped.
  u64 index = iter->chunk_end;
  // The last chunk ends at 2^32, which truncates to 0 in the 32-bit field. A fresh walk from 0
  // differs by having index 0 as well.
  if (!index && iter->index) return nullptr;

restart:
  void *child;
  u64 max;
  load_root(root, &child, &max);
  if (index > max || !child) return nullptr;
  if (!xa_is_node(child)) {
    iter->index = (u32)index;
    iter->chunk_end = (u32)max + 1;
    iter->tag_bits = 1;
    iter->leaf = nullptr;
    return (void **)&root->top;
  }

  struct radix_tree_node *node;
  unsigned int offset;
  do {
    node = xa_to_node(child);
    offset = (u32)(index >> node->level_shift) & RADIX_TREE_MAP_MASK;
    bool hole = (flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset)
                                                 : !rcu_dereference(node->slots[offset]);
    if (hole) {
      // A contiguous walk ends at the first gap instead of searching past it.
      if (flags & RADIX_TREE_ITER_CONTIG) return nullptr;
      if (flags & RADIX_TREE_ITER_TAGGED) {
        offset = node_next_mark(node, tag, offset + 1);
      } else {
        while (++offset < RADIX_TREE_MAP_SIZE)
          if (rcu_dereference(node->slots[offset])) break;
      }
      // The low bits are dropped so the next level starts at its first slot. In a level_shift 6
      // node, index 70 is slot 1; if slot 3 is the next used one, the index becomes 192.
      index &= ~shift_max_index(node->level_shift);
      index += (u64)offset << node->level_shift;
      if (index > 0xFFFFFFFFULL) return nullptr;  // wrapped past the last index
      // Nothing is left in this node, and the index now points just past it, so the search
      // continues from the root.
      if (offset == RADIX_TREE_MAP_SIZE) goto restart;
    }
    child = rcu_dereference(node->slots[offset]);
    // The slot was emptied after it was tested; start again at the same index.
    if (!child) goto restart;
    // The marker goes back to the caller through the slot, and gang_lookup answers it with
    // radix_tree_iter_retry.
    if (xa_is_retry(child)) break;
  } while (node->level_shift && xa_is_node(child));

  iter->index = (u32)index;
  // In a bottom node, index 73 gives (73 | 63) + 1 = 128.
  u64 end = (index | shift_max_index(node->level_shift)) + 1;
  iter->chunk_end = (u32)end;  // 0 for the last chunk of the index space
  iter->leaf = node;
  // This must follow the index and chunk_end stores: it reads the first and may shorten the
  // second.
  if (flags & RADIX_TREE_ITER_TAGGED) set_iter_tags(iter, node, offset, tag);
  return &node->slots[offset];
}

void **radix_tree_iter_resume(void **slot, struct radix_tree_chunk_iter *iter) {
  (void)slot;
  // Ends the current chunk so the walk re-enters from the root at the next index. After 0xFFFFFFFF
  // this wraps to 0, which radix_tree_next_chunk takes as the end.
  iter->chunk_end = iter->index + 1;
  iter->tag_bits = 0;
  return nullptr;
}

void *radix_tree_iter_delete(struct xa_array *root, struct radix_tree_chunk_iter *iter,
                             void **slot) {
  void *entry = *slot;
  // The leaf goes just when it is empty or is a top left with slot 0 alone, so skipping to the
  // chunk's end passes over no later entry.
  if (__delete(root, iter->leaf, slot)) {
    // Nodes went away: continue with a fresh chunk.
    iter->index = iter->chunk_end;
    iter->tag_bits = 0;
  }
  return entry;
}

namespace {
template <bool Slots>
unsigned int gang_lookup(const struct xa_array *root, void **results, u32 first_index,
                         unsigned int max_items, unsigned int flags) {
  // The limit is tested after each stored result, so a limit of 0 would never match and must be
  // caught first.
  if (!max_items) return 0;
  struct radix_tree_chunk_iter iter;
  unsigned int found = 0;
  for (void **slot = radix_tree_iter_init(&iter, first_index);
       slot || (slot = radix_tree_next_chunk(root, &iter, flags));
       slot = radix_tree_next_slot(slot, &iter, flags)) {
    void *entry = rcu_dereference(*slot);
    // An untagged chunk starts at a used slot but can contain empty ones after it.
    if (!entry) continue;
    if (xa_is_internal(entry)) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    results[found] = Slots ? (void *)slot : entry;
    if (++found == max_items) break;
  }
  return found;
}
} // namespace

unsigned int radix_tree_gang_lookup(const struct xa_array *root, void **results, u32 first_index,
                                    unsigned int max_items) {
  return gang_lookup<false>(root, results, first_index, max_items, 0);
}

unsigned int radix_tree_gang_lookup_tag(const struct xa_array *root, void **results,
                                        u32 first_index, unsigned int max_items, unsigned int tag) {
  return gang_lookup<false>(root, results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag);
}

unsigned int radix_tree_gang_lookup_tag_slot(const struct xa_array *root, void ***results,
                                             u32 first_index, unsigned int max_items,
                                             unsigned int tag) {
  return gang_lookup<true>(root, (void **)results, first_index, max_items,
                           RADIX_TREE_ITER_TAGGED | tag);
}

// ---------------------------------------------------------------------------
// Shared with the IDR.

void radix_tree_iter_tag_clear(struct xa_array *root, const struct radix_tree_chunk_iter *iter,
                               unsigned int tag) {
  // Without a leaf the entry is root->top itself, and the root flag alone is cleared.
  unsigned int offset = iter->leaf ? iter->index & RADIX_TREE_MAP_MASK : 0;
  node_tag_clear(root, iter->leaf, tag, offset);
}

// The first free slot at or after iter->chunk_end and not above `max`,
// creating the path to it; the iterator is left on it.
void **idr_get_free(struct xa_array *root, struct radix_tree_chunk_iter *iter, gfp_t gfp, u32 max) {
  u64 start = iter->chunk_end;
  struct radix_tree_node *node;
  void **slot;
  unsigned int offset;

grow:
  void *child;
  u64 maxindex;
  unsigned int shift = load_root(root, &child, &maxindex);
  // A clear root tag means every slot the tree covers is taken, so the search moves past its end:
  // a full 64-slot tree puts `start` at 64.
  if (!root_tag_get(root, IDR_FREE) && start <= maxindex) start = maxindex + 1;
  if (start > max) return (void **)ERR_PTR(-ENOSPC);
  if (start > maxindex) {
    int err = extend(root, gfp, (u32)start, shift);
    if (err < 0) return (void **)ERR_PTR(err);
    shift = (unsigned int)err;
    child = rcu_dereference_protected(root->top, true);
  }
  // Index 0 gets a bottom node instead of living in root->top, matching shrink, which keeps an
  // IDR's leaf top.
  if (start == 0 && shift == 0) shift = RADIX_TREE_MAP_SHIFT;

  node = nullptr;
  slot = &root->top;
  offset = 0;
  while (shift) {
    shift -= RADIX_TREE_MAP_SHIFT;
    if (!child) {
      struct radix_tree_node *fresh = node_alloc(gfp, node, root, shift, offset, 0);
      if (!fresh) return (void **)ERR_PTR(-ENOMEM);
      all_tag_set(fresh, IDR_FREE);
      child = xa_mk_node(fresh);
      rcu_assign_pointer(*slot, child);
      if (node) node->used++;
    } else if (!xa_is_node(child)) {
      break;
    }
    node = xa_to_node(child);
    offset = (u32)(start >> node->level_shift) & RADIX_TREE_MAP_MASK;
    // Find a free slot here, climbing to the parent when the node has none left.
    for (;;) {
      unsigned int found = node_next_mark(node, IDR_FREE, offset);
      if (found != offset) {
        // From 70, with slot 9 the next free one in a bottom node, `start` becomes 64 + 9 = 73.
        // With none free it becomes 128, the first index of the next sibling.
        start = (start & ~shift_max_index(node->level_shift)) + ((u64)found << node->level_shift);
        if (start > max) return (void **)ERR_PTR(-ENOSPC);
        offset = found;
      }
      if (found < RADIX_TREE_MAP_SIZE) break;
      offset = node->parent_slot + 1u;
      node = node->parent;
      // Even the top has no room from here on, and `start` is now just past the tree, so the retry
      // extends it.
      if (!node) goto grow;
    }
    // The climb may have ended levels higher, so the descent resumes from the node actually
    // reached.
    shift = node->level_shift;
    slot = &node->slots[offset];
    child = rcu_dereference_protected(*slot, true);
  }

  iter->index = (u32)start;
  iter->chunk_end = node ? (u32)((start | shift_max_index(node->level_shift)) + 1) : 1;
  iter->leaf = node;
  // One bit, because the iterator stands for this single slot.
  iter->tag_bits = 1;
  return slot;
}

// Frees every node of the tree through RCU and empties it.
void radix_tree_free_tree(struct xa_array *root) {
  void *top = rcu_dereference_protected(root->top, true);
  RCU_INIT_POINTER(root->top, (void *)nullptr);
  if (!xa_is_node(top)) return;
  struct radix_tree_node *subtree = xa_to_node(top);
  struct radix_tree_node *node = subtree;
  unsigned int offset = 0;
  for (;;) {
    void *entry = node->slots[offset];
    // Entries of a bottom node are user items and are not descended into.
    if (node->level_shift && xa_is_node(entry)) {
      node = xa_to_node(entry);
      offset = 0;
      continue;
    }
    offset++;
    while (offset == RADIX_TREE_MAP_SIZE) {
      struct radix_tree_node *old = node;
      // The way back is read before the node is handed over. A parent whose last slot this was is
      // finished too, so the loop continues upward to the top.
      offset = node->parent_slot + 1u;
      node = node->parent;
      node_free(old);
      if (old == subtree) return;
    }
  }
}
