// Extensible arrays: sparse arrays of pointer-sized entries indexed by a
// 32-bit index, stored in a tree of 64-slot nodes.
//
// Readers (xa_load, xa_find, xa_find_after, xa_extract, xa_get_mark) run
// under RCU without the lock; every change runs under the array's lock.
// Each entry carries three mark bits, summarised at every level of the
// tree and in the array's flags, so marked searches skip whole subtrees.
// An allocating array (XA_FLAGS_ALLOC) uses mark 0 as its free mark and
// hands out free indices.
//
// The normal interface (xa_*) hides internal entries; the advanced one
// (xas_*) works on a walking state under the caller's locking and may see
// retry and zero entries.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"

// ---------------------------------------------------------------------------
// Entries.  One 32-bit word: 0 empty; bit 0 set a value entry; low bits 00
// a pointer; low bits 10 an internal entry holding n = word >> 2
// (arithmetic): 0..62 sibling, 256 retry, 257 zero, node entries (word
// above 4096), and error entries (n = -4095..-1).

static __always_inline void *xa_mk_value(unsigned long v) {
  WARN_ON((long)v < 0);
  return (void *)((v << 1) | 1);
}
static __always_inline unsigned long xa_to_value(const void *entry) { return (unsigned long)entry >> 1; }
static __always_inline bool xa_is_value(const void *entry) { return (unsigned long)entry & 1; }

static __always_inline void *xa_mk_internal(long n) { return (void *)((unsigned long)n << 2 | 2); }
static __always_inline long xa_to_internal(const void *entry) { return (long)entry >> 2; }
static __always_inline bool xa_is_internal(const void *entry) { return ((unsigned long)entry & 3) == 2; }

#define XA_RETRY_ENTRY xa_mk_internal(256)
#define XA_ZERO_ENTRY xa_mk_internal(257)

static __always_inline bool xa_is_retry(const void *entry) { return entry == XA_RETRY_ENTRY; }
static __always_inline bool xa_is_zero(const void *entry) { return entry == XA_ZERO_ENTRY; }
static __always_inline void *xa_zero_to_null(void *entry) { return xa_is_zero(entry) ? nullptr : entry; }

static __always_inline bool xa_is_err(const void *entry) {
  return xa_is_internal(entry) && (unsigned long)entry >= 0xFFFFC006UL;
}
// The error number of an error entry, 0 for any other entry.
static __always_inline int xa_err(const void *entry) {
  return xa_is_err(entry) ? (int)xa_to_internal(entry) : 0;
}
static __always_inline void *xa_mk_err(int error) { return xa_mk_internal(error); }

static __always_inline void *xa_mk_sibling(unsigned int slot) { return xa_mk_internal(slot); }
static __always_inline bool xa_is_sibling(const void *entry) {
  return xa_is_internal(entry) && (unsigned long)entry < (unsigned long)xa_mk_internal(63);
}
// Entries the normal interface refuses to store: siblings up to retry.
static __always_inline bool xa_is_advanced(const void *entry) {
  return xa_is_internal(entry) && (unsigned long)entry <= (unsigned long)XA_RETRY_ENTRY;
}

// ---------------------------------------------------------------------------
// Nodes.

#define XA_CHUNK_SHIFT 6
#define XA_CHUNK_SIZE 64
#define XA_CHUNK_MASK 63
#define XA_MAX_MARKS 3
#define XA_MARK_LONGS 2  // 64 bits in 32-bit words

typedef unsigned int xa_mark_t;
#define XA_MARK_0 0u
#define XA_MARK_1 1u
#define XA_MARK_2 2u
#define XA_PRESENT 8u       // search filter: every present entry
#define XA_FREE_MARK XA_MARK_0

struct xa_array;

struct radix_tree_node {
  u8 level_shift;   // bit position of the index digit this node decodes
  u8 parent_slot;   // this node's slot in its parent
  u8 used;          // non-empty slots
  u8 value_count;   // slots holding value entries
  struct radix_tree_node *parent;  // also links a state's spare nodes
  struct xa_array *owner;          // 1 once handed to RCU for freeing
  union {
    struct list_head private_list;  // for the array's user; empty when freed
    struct rcu_entry rcu;            // frees the node
  };
  void *slots[XA_CHUNK_SIZE];
  unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS];
};
static_assert(sizeof(struct radix_tree_node) == 300);
static_assert(__builtin_offsetof(struct radix_tree_node, slots) == 20);

#define XA_NODE_FREED ((struct xa_array *)1)

static __always_inline bool xa_is_node(const void *entry) {
  return xa_is_internal(entry) && (unsigned long)entry > 4096 && !xa_is_err(entry);
}
static __always_inline struct radix_tree_node *xa_to_node(const void *entry) {
  return (struct radix_tree_node *)((unsigned long)entry - 2);
}
static __always_inline void *xa_mk_node(const struct radix_tree_node *node) {
  return (void *)((unsigned long)node | 2);
}

// The slab cache every node comes from ("radix_tree_node").
extern struct kmem_cache *radix_tree_node_cachep;

// ---------------------------------------------------------------------------
// The array.

#define XA_FLAGS_LOCK_IRQ 0x1u
#define XA_FLAGS_LOCK_BH 0x2u
#define XA_FLAGS_LOCK_MASK 0x3u
#define XA_FLAGS_TRACK_FREE 0x4u
#define XA_FLAGS_ZERO_BUSY 0x8u
#define XA_FLAGS_ALLOC_WRAPPED 0x10u
#define XA_FLAGS_ACCOUNT 0x20u
#define XA_FLAGS_MARK_SHIFT 23
#define XA_FLAGS_MARK(mark) (1u << (XA_FLAGS_MARK_SHIFT + (mark)))
#define XA_FLAGS_MARK_MASK (7u << XA_FLAGS_MARK_SHIFT)
// An allocating array: every index free, allocation from 0 / from 1.
#define XA_FLAGS_ALLOC (XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK))
#define XA_FLAGS_ALLOC1 (XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY)

struct xa_array {
  spinlock_t lock;
  u32 flags;
  void *top;  // the entry of index 0, or the top node's entry
};

#define XA_ARRAY_INIT(name, fl) {{}, (fl), nullptr}
#define DEFINE_XA_ARRAY_FLAGS(name, fl) struct xa_array name = XA_ARRAY_INIT(name, fl)
#define DEFINE_XA_ARRAY(name) DEFINE_XA_ARRAY_FLAGS(name, 0)
#define DEFINE_XA_ARRAY_ALLOC(name) DEFINE_XA_ARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XA_ARRAY_ALLOC1(name) DEFINE_XA_ARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

static inline void xa_init_flags(struct xa_array *xa, u32 flags) {
  spin_lock_init(&xa->lock);
  xa->flags = flags;
  xa->top = nullptr;
}
static inline void xa_init(struct xa_array *xa) { xa_init_flags(xa, 0); }

static inline bool xa_empty(const struct xa_array *xa) { return READ_ONCE(xa->top) == nullptr; }
static inline bool xa_marked(const struct xa_array *xa, xa_mark_t mark) {
  return xa->flags & XA_FLAGS_MARK(mark);
}
static inline bool xa_track_free(const struct xa_array *xa) { return xa->flags & XA_FLAGS_TRACK_FREE; }
static inline bool xa_zero_busy(const struct xa_array *xa) { return xa->flags & XA_FLAGS_ZERO_BUSY; }

// The array's lock as its kind says (plain, interrupts off, bottom halves off).
void xa_lock_kind(struct xa_array *xa);
void xa_unlock_kind(struct xa_array *xa);
#define xa_lock(xa) spin_lock(&(xa)->lock)
#define xa_unlock(xa) spin_unlock(&(xa)->lock)
#define xa_lock_irqsave(xa, flags) spin_lock_irqsave(&(xa)->lock, flags)
#define xa_unlock_irqrestore(xa, flags) spin_unlock_irqrestore(&(xa)->lock, flags)

// Limits for allocation.
struct xa_limit {
  u32 min;
  u32 max;
};
#define XA_LIMIT(lo, hi) xa_limit{(lo), (hi)}
#define xa_limit_32b XA_LIMIT(0, 0xFFFFFFFFu)
#define xa_limit_31b XA_LIMIT(0, 0x7FFFFFFFu)

// ---------------------------------------------------------------------------
// The normal interface.

void *xa_load(struct xa_array *xa, u32 index);
void *xa_store(struct xa_array *xa, u32 index, void *entry, gfp_t gfp);
void *__xa_store(struct xa_array *xa, u32 index, void *entry, gfp_t gfp);
void *xa_erase(struct xa_array *xa, u32 index);
void *__xa_erase(struct xa_array *xa, u32 index);
int __xa_insert(struct xa_array *xa, u32 index, void *entry, gfp_t gfp);
void *__xa_cmpxchg(struct xa_array *xa, u32 index, void *old, void *entry, gfp_t gfp);
int __xa_alloc(struct xa_array *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp);
int __xa_alloc_cyclic(struct xa_array *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next,
                      gfp_t gfp);
void *xa_find(struct xa_array *xa, u32 *index, u32 max, xa_mark_t filter);
void *xa_find_after(struct xa_array *xa, u32 *index, u32 max, xa_mark_t filter);
unsigned int xa_extract(struct xa_array *xa, void **dst, u32 start, u32 max, unsigned int n,
                        xa_mark_t filter);
bool xa_get_mark(struct xa_array *xa, u32 index, xa_mark_t mark);
void __xa_set_mark(struct xa_array *xa, u32 index, xa_mark_t mark);
void __xa_clear_mark(struct xa_array *xa, u32 index, xa_mark_t mark);
void xa_set_mark(struct xa_array *xa, u32 index, xa_mark_t mark);
void xa_clear_mark(struct xa_array *xa, u32 index, xa_mark_t mark);
void xa_destroy(struct xa_array *xa);

// Locked forms of insertion, exchange and allocation.
static inline int xa_insert(struct xa_array *xa, u32 index, void *entry, gfp_t gfp) {
  xa_lock_kind(xa);
  int err = __xa_insert(xa, index, entry, gfp);
  xa_unlock_kind(xa);
  return err;
}
static inline void *xa_cmpxchg(struct xa_array *xa, u32 index, void *old, void *entry, gfp_t gfp) {
  xa_lock_kind(xa);
  void *curr = __xa_cmpxchg(xa, index, old, entry, gfp);
  xa_unlock_kind(xa);
  return curr;
}
static inline int xa_alloc(struct xa_array *xa, u32 *id, void *entry, struct xa_limit limit,
                           gfp_t gfp) {
  xa_lock_kind(xa);
  int err = __xa_alloc(xa, id, entry, limit, gfp);
  xa_unlock_kind(xa);
  return err;
}
static inline int xa_alloc_cyclic(struct xa_array *xa, u32 *id, void *entry, struct xa_limit limit,
                                  u32 *next, gfp_t gfp) {
  xa_lock_kind(xa);
  int err = __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
  xa_unlock_kind(xa);
  return err;
}

// ---------------------------------------------------------------------------
// The advanced interface.

typedef void (*xa_update_node_t)(struct radix_tree_node *node);

struct xa_walk_state {
  struct xa_array *array;
  u32 index;
  u8 level;        // level of the operation, 0 for single entries
  u8 extra_slots;  // further slots after `slot` that the operation covers
  u8 slot;
  u8 spare;
  struct radix_tree_node *node;         // or XAS_BOUNDS, XAS_RESTART, an error
  struct radix_tree_node *spare_nodes;  // preallocated, linked through parent
  xa_update_node_t on_update;
};

#define XAS_BOUNDS ((struct radix_tree_node *)1)
#define XAS_RESTART ((struct radix_tree_node *)3)

#define XA_WALK_STATE(name, xa, idx) \
  struct xa_walk_state name = {(xa), (idx), 0, 0, 0, 0, XAS_RESTART, nullptr, nullptr}
#define XA_WALK_STATE_ORDER(name, xa, idx, lvl, sibs) \
  struct xa_walk_state name = {(xa), (idx), (lvl), (sibs), 0, 0, XAS_RESTART, nullptr, nullptr}

static __always_inline int xas_error(const struct xa_walk_state *xas) { return xa_err(xas->node); }
static __always_inline void xas_set_err(struct xa_walk_state *xas, int err) {
  xas->node = (struct radix_tree_node *)xa_mk_err(err);
}
// Valid: a real node or null (the position is `top`).
static __always_inline bool xas_valid(const struct xa_walk_state *xas) {
  return ((unsigned long)xas->node & 3) == 0;
}
static __always_inline bool xas_invalid(const struct xa_walk_state *xas) { return !xas_valid(xas); }
static __always_inline bool xas_is_node(const struct xa_walk_state *xas) {
  return xas_valid(xas) && xas->node;
}
static __always_inline void xas_reset(struct xa_walk_state *xas) { xas->node = XAS_RESTART; }
static __always_inline void xas_set(struct xa_walk_state *xas, u32 index) {
  xas->index = index;
  xas->node = XAS_RESTART;
}
static __always_inline void xas_set_update(struct xa_walk_state *xas, xa_update_node_t update) {
  xas->on_update = update;
}
// A retry entry restarts the walk; a zero entry is skipped.  True for both.
static __always_inline bool xas_retry(struct xa_walk_state *xas, const void *entry) {
  if (xa_is_zero(entry)) return true;
  if (!xa_is_retry(entry)) return false;
  xas_reset(xas);
  return true;
}

void *xas_load(struct xa_walk_state *xas);
void *xas_store(struct xa_walk_state *xas, void *entry);
void *xas_find(struct xa_walk_state *xas, u32 max);
void *xas_find_marked(struct xa_walk_state *xas, u32 max, xa_mark_t mark);
void *xas_find_conflict(struct xa_walk_state *xas);
void xas_pause(struct xa_walk_state *xas);
void *__xas_next(struct xa_walk_state *xas);
void *__xas_prev(struct xa_walk_state *xas);
bool xas_get_mark(const struct xa_walk_state *xas, xa_mark_t mark);
void xas_set_mark(const struct xa_walk_state *xas, xa_mark_t mark);
void xas_clear_mark(const struct xa_walk_state *xas, xa_mark_t mark);
void xas_init_marks(const struct xa_walk_state *xas);
bool xas_nomem(struct xa_walk_state *xas, gfp_t gfp);
void xas_create_range(struct xa_walk_state *xas);

// Removes a node its user has emptied (the page cache's shadow nodes).
void xa_delete_node(struct radix_tree_node *node, xa_update_node_t update);

// Node helpers shared with the radix tree.
static __always_inline bool node_get_mark(const struct radix_tree_node *node, unsigned int slot,
                                          xa_mark_t mark) {
  return test_bit(slot, node->marks[mark]);
}
static __always_inline bool node_any_mark(const struct radix_tree_node *node, xa_mark_t mark) {
  return (node->marks[mark][0] | node->marks[mark][1]) != 0;
}
// First set bit of a node's mark at or after `from`; XA_CHUNK_SIZE if none.
static __always_inline unsigned int node_next_mark(const struct radix_tree_node *node,
                                                   xa_mark_t mark, unsigned int from) {
  if (from >= XA_CHUNK_SIZE) return XA_CHUNK_SIZE;
  u64 bits = ((u64)node->marks[mark][1] << 32 | node->marks[mark][0]) >> from;
  return bits ? from + __ffs64(bits) : XA_CHUNK_SIZE;
}
// Highest index a node covers: (64 << level_shift) - 1, clamped to 32 bits.
static __always_inline u32 node_max_index(const struct radix_tree_node *node) {
  u64 span = (u64)XA_CHUNK_SIZE << node->level_shift;
  return span > 0x100000000ULL ? 0xFFFFFFFFu : (u32)(span - 1);
}
