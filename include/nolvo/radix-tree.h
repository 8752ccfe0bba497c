// Radix trees: an index-to-pointer map with three tags per entry, on the
// node format of the extensible array (<nolvo/xarray.h>).
//
// The root is an xa_array whose flags hold the allocation flags for the
// tree's nodes (bits 0 to 22) and the root tags (bits 23 to 25).  Lookups
// run under RCU; writers serialise with their own lock.  Callers that
// cannot sleep fill the per-processor preload pool first.
#pragma once

#include "nolvo/xarray.h"

#define RADIX_TREE_MAX_TAGS 3
#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE XA_CHUNK_SIZE
#define RADIX_TREE_MAP_MASK XA_CHUNK_MASK
#define RADIX_TREE_PRELOAD_SIZE 11  // enough nodes for one insertion
#define ROOT_IS_IDR 0x4u
#define ROOT_TAG_SHIFT XA_FLAGS_MARK_SHIFT
#define RADIX_TREE_GFP_MASK ((1u << ROOT_TAG_SHIFT) - 1)

#define RADIX_TREE_INIT(name, mask) XA_ARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) struct xa_array name = RADIX_TREE_INIT(name, mask)
static inline void INIT_RADIX_TREE(struct xa_array *root, gfp_t mask) {
  xa_init_flags(root, mask & RADIX_TREE_GFP_MASK);
}
static inline bool radix_tree_empty(const struct xa_array *root) { return root->top == nullptr; }

// An item stored in a slot must not look like an internal entry.
static inline bool radix_tree_is_internal_node(const void *ptr) { return xa_is_internal(ptr); }

int radix_tree_preload(gfp_t gfp);
int radix_tree_maybe_preload(gfp_t gfp);
int idr_preload(gfp_t gfp);
// Frees every node of a processor's pool when the processor goes away.
int radix_tree_cpu_dead(unsigned int cpu);

int radix_tree_insert(struct xa_array *root, u32 index, void *item);
void *radix_tree_lookup(const struct xa_array *root, u32 index);
void **radix_tree_lookup_slot(const struct xa_array *root, u32 index);
void *__radix_tree_lookup(const struct xa_array *root, u32 index, struct radix_tree_node **nodep,
                          void ***slotp);
void *radix_tree_delete_item(struct xa_array *root, u32 index, void *item);
void *radix_tree_delete(struct xa_array *root, u32 index);
void radix_tree_replace_slot(struct xa_array *root, void **slot, void *item);
void __radix_tree_replace(struct xa_array *root, struct radix_tree_node *node, void **slot,
                          void *item);

void *radix_tree_tag_set(struct xa_array *root, u32 index, unsigned int tag);
void *radix_tree_tag_clear(struct xa_array *root, u32 index, unsigned int tag);
int radix_tree_tag_get(const struct xa_array *root, u32 index, unsigned int tag);
static inline bool radix_tree_tagged(const struct xa_array *root, unsigned int tag) {
  return root->flags & (1u << (ROOT_TAG_SHIFT + tag));
}

// Chunked walks.  A chunk is a run of slots of one leaf (or the root slot);
// `tag_bits` bit 0 belongs to the current slot.
struct radix_tree_chunk_iter {
  u32 index;      // current index
  u32 chunk_end;  // first index after the current chunk
  u32 tag_bits;
  struct radix_tree_node *leaf;
};

#define RADIX_TREE_ITER_TAG_MASK 0x0fu
#define RADIX_TREE_ITER_TAGGED 0x10u
#define RADIX_TREE_ITER_CONTIG 0x20u

void **radix_tree_next_chunk(const struct xa_array *root, struct radix_tree_chunk_iter *iter,
                             unsigned int flags);

static inline void **radix_tree_iter_init(struct radix_tree_chunk_iter *iter, u32 start) {
  iter->index = 0;
  iter->chunk_end = start;
  iter->tag_bits = 0;
  iter->leaf = nullptr;
  return nullptr;
}

// Lets the caller drop its lock: the next chunk starts after the current index.
void **radix_tree_iter_resume(void **slot, struct radix_tree_chunk_iter *iter);
// Makes the walk look at the current index again from a fresh chunk.
static inline void **radix_tree_iter_retry(struct radix_tree_chunk_iter *iter) {
  iter->chunk_end = iter->index;
  iter->tag_bits = 0;
  return nullptr;
}
void *radix_tree_iter_delete(struct xa_array *root, struct radix_tree_chunk_iter *iter,
                             void **slot);

// The next slot of the current chunk, or null when the chunk is done.
static inline void **radix_tree_next_slot(void **slot, struct radix_tree_chunk_iter *iter,
                                          unsigned int flags) {
  if (flags & RADIX_TREE_ITER_TAGGED) {
    iter->tag_bits >>= 1;
    if (!iter->tag_bits) return nullptr;
    unsigned int skip = __builtin_ctz(iter->tag_bits);
    iter->tag_bits >>= skip;
    iter->index += skip + 1;
    return slot + skip + 1;
  }
  u32 left = iter->chunk_end - iter->index;  // slots of the chunk from the current one
  while (left-- > 1) {
    slot++;
    iter->index++;
    if (READ_ONCE(*slot)) return slot;
    if (flags & RADIX_TREE_ITER_CONTIG) {
      iter->chunk_end = 0;  // a hole ends a contiguous walk
      return nullptr;
    }
  }
  return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                  \
  for ((slot) = radix_tree_iter_init((iter), (start));                                     \
       (slot) || ((slot) = radix_tree_next_chunk((root), (iter), 0));                      \
       (slot) = radix_tree_next_slot((slot), (iter), 0))
#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                           \
  for ((slot) = radix_tree_iter_init((iter), (start));                                     \
       (slot) || ((slot) = radix_tree_next_chunk((root), (iter),                           \
                                                 RADIX_TREE_ITER_TAGGED | (tag)));         \
       (slot) = radix_tree_next_slot((slot), (iter), RADIX_TREE_ITER_TAGGED))

unsigned int radix_tree_gang_lookup(const struct xa_array *root, void **results, u32 first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const struct xa_array *root, void **results,
                                        u32 first_index, unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const struct xa_array *root, void ***results,
                                             u32 first_index, unsigned int max_items,
                                             unsigned int tag);

// Internals shared with the IDR.
void **idr_get_free(struct xa_array *root, struct radix_tree_chunk_iter *iter, gfp_t gfp, u32 max);
void radix_tree_iter_tag_clear(struct xa_array *root, const struct radix_tree_chunk_iter *iter,
                               unsigned int tag);
void radix_tree_free_tree(struct xa_array *root);
