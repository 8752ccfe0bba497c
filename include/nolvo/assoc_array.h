// The associative array: objects mapped by an index key of any length,
// read 32 bits at a time through the user's operations table.
//
// A 16-way radix tree over the key bits, 4 bits per level; runs of levels
// that every object below shares are skipped by shortcuts holding those
// key bits.  Readers walk it under RCU without locks.  Writers prepare
// each change as an edit (new blocks allocated and filled, the pointer
// stores listed), then commit it, which performs the stores in an order
// that keeps the tree consistent for readers and frees what was replaced
// after a grace period, or discard it.  The user serialises writers from
// the begin call to commit or discard.
#pragma once

#include "nolvo/types.h"
#include "nolvo/rcupdate.h"

// Every pointer in the tree carries its kind in its two low bits: 00 a leaf
// (the user's object, 4-byte aligned), 01 a node, 11 a shortcut.
struct assoc_array_ptr;

#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_KEY_CHUNK_BITS 32
static_assert(sizeof(unsigned long) * 8 == ASSOC_ARRAY_KEY_CHUNK_BITS);

struct assoc_array {
  struct assoc_array_ptr *root_ptr;  // the top node or shortcut, null when empty
  u32 leaf_total;                    // number of leaves
};

struct assoc_array_node {
  struct assoc_array_ptr *back_link;  // the parent node or shortcut; null at the top
  u8 slot_in_parent;                  // the parent node's slot (through a shortcut: 0)
  struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
  u32 leaves_below;                   // leaves in this node's subtree
};

struct assoc_array_shortcut {
  struct assoc_array_ptr *back_link;  // the parent node, or null at the top
  s32 slot_in_parent;
  s32 target_level;                   // the key bit at which the target node decodes
  struct assoc_array_ptr *target_node;
  // The index key's bits from bit 0 up to target_level; the bits at and
  // above target_level in the last word are clear.
  unsigned long key_words[];
};

struct assoc_array_ops {
  // The 32-bit word of the index key holding bit `level` (bits
  // (level & ~31) to (level | 31)).
  unsigned long (*key_chunk)(const void *index_key, int level);
  // The same word of a stored object's key.
  unsigned long (*object_key_chunk)(const void *object, int level);
  // Whether the object has this key.
  bool (*object_matches)(const void *object, const void *index_key);
  // The bit position of the first difference between the object's key and
  // the index key.
  int (*first_difference)(const void *object, const void *index_key);
  void (*release_object)(void *object);
};

// A prepared change.
struct assoc_array_edit {
  struct rcu_entry rcu;
  struct assoc_array *array;
  const struct assoc_array_ops *ops;
  const struct assoc_array_ops *excised_ops;  // frees a dropped subtree's leaves; null keeps them
  struct assoc_array_ptr *new_leaf;
  struct assoc_array_ptr **leaf_slot;
  struct assoc_array_ptr *replaced_leaf;       // freed after the grace period
  struct assoc_array_ptr *new_blocks[3];       // freed by a discard
  struct assoc_array_ptr *excised_block[1];    // freed after the grace period
  struct assoc_array_ptr *dropped_subtree;     // destroyed after the grace period
  struct assoc_array_ptr **backlink_updates[ASSOC_ARRAY_FAN_OUT];
  struct assoc_array_ptr *backlink_target;
  struct assoc_array_node *count_node;         // this node and its ancestors change by count_delta
  s32 count_delta;
  struct {
    struct assoc_array_ptr **ptr;
    struct assoc_array_ptr *to;
  } pointer_updates[2];
  struct {
    u8 *ptr;
    u8 to;
  } slot_number_update[1];
  u8 slot_cache[ASSOC_ARRAY_FAN_OUT + 1];      // key nibbles while splitting (0xff: metadata)
};

static inline void assoc_array_init(struct assoc_array *array) {
  array->root_ptr = nullptr;
  array->leaf_total = 0;
}

// Calls iterator(object, data) for every leaf; a non-zero result stops the
// walk and is returned.  Under RCU beside writers a leaf may be seen twice
// (a node split meanwhile), never missed.
int assoc_array_walk_all(const struct assoc_array *array, int (*iterator)(const void *object, void *data),
                         void *data);
// The object with this key, or null.  Under RCU.
void *assoc_array_find_leaf(const struct assoc_array *array, const struct assoc_array_ops *ops,
                            const void *index_key);

// Prepares the insertion, or replacement, of an object: the edit or
// ERR_PTR(-ENOMEM).
struct assoc_array_edit *assoc_array_insert_begin(struct assoc_array *array, const struct assoc_array_ops *ops,
                                                  const void *index_key, void *object);
// Sets the object of a prepared insertion.
void assoc_array_insert_fill(struct assoc_array_edit *edit, void *object);
// Prepares a removal: the edit, null when no object has that key, or
// ERR_PTR(-ENOMEM).
struct assoc_array_edit *assoc_array_remove_begin(struct assoc_array *array, const struct assoc_array_ops *ops,
                                                  const void *index_key);
// Prepares emptying the array (the leaves are released after the grace
// period): the edit, null when already empty, or ERR_PTR(-ENOMEM).
struct assoc_array_edit *assoc_array_clear_begin(struct assoc_array *array, const struct assoc_array_ops *ops);
// Performs a prepared edit and queues its clean-up after a grace period.
void assoc_array_edit_commit(struct assoc_array_edit *edit);
// Frees an uncommitted edit and its new blocks.
void assoc_array_edit_discard(struct assoc_array_edit *edit);

// Rebuilds the tree keeping the leaves for which keep(object, data) is true
// (keep takes any reference it needs; every old leaf is released after the
// grace period): 0, or -ENOMEM with the tree unchanged.
int assoc_array_collect(struct assoc_array *array, const struct assoc_array_ops *ops,
                        bool (*keep)(void *object, void *data), void *data);
// Destroys the whole tree at once, releasing every leaf when ops is given.
// For trees no reader can see any more.
void assoc_array_drop_all(struct assoc_array *array, const struct assoc_array_ops *ops);

// ---- tagged pointers ------------------------------------------------------------------------------

static inline bool assoc_array_ptr_is_meta(const struct assoc_array_ptr *p) { return (unsigned long)p & 1; }
static inline bool assoc_array_ptr_is_leaf(const struct assoc_array_ptr *p) { return !assoc_array_ptr_is_meta(p); }
static inline bool assoc_array_ptr_is_shortcut(const struct assoc_array_ptr *p) {
  return ((unsigned long)p & 3) == 3;
}
static inline bool assoc_array_ptr_is_node(const struct assoc_array_ptr *p) { return ((unsigned long)p & 3) == 1; }
static inline void *assoc_array_ptr_to_leaf(const struct assoc_array_ptr *p) { return (void *)p; }
static inline struct assoc_array_node *assoc_array_ptr_to_node(const struct assoc_array_ptr *p) {
  return (struct assoc_array_node *)((unsigned long)p - 1);
}
static inline struct assoc_array_shortcut *assoc_array_ptr_to_shortcut(const struct assoc_array_ptr *p) {
  return (struct assoc_array_shortcut *)((unsigned long)p - 3);
}
static inline struct assoc_array_ptr *assoc_array_leaf_to_ptr(const void *leaf) {
  return (struct assoc_array_ptr *)leaf;
}
static inline struct assoc_array_ptr *assoc_array_node_to_ptr(const struct assoc_array_node *n) {
  return (struct assoc_array_ptr *)((unsigned long)n + 1);
}
static inline struct assoc_array_ptr *assoc_array_shortcut_to_ptr(const struct assoc_array_shortcut *s) {
  return (struct assoc_array_ptr *)((unsigned long)s + 3);
}
