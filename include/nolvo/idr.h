// Integer id allocators.
//
// The IDR maps ids (signed 32-bit, from `first_id` up) to pointers on a
// radix tree whose tag 0 marks free slots.  The IDA hands out ids without
// pointers, on an allocating extensible array whose entries are bitmaps of
// 1024 ids (a value entry while a chunk's ids are all below 31).
#pragma once

#include "nolvo/radix-tree.h"
#include "nolvo/limits.h"

#define IDR_FREE 0
// An empty IDR root: the IDR bit and every index free.
#define IDR_ROOT_FLAGS (ROOT_IS_IDR | (1u << ROOT_TAG_SHIFT))

struct idr {
  struct xa_array root;
  u32 first_id;  // the id of index 0
  u32 next_id;   // where idr_alloc_cyclic starts
};

#define IDR_INIT_BASE(name, base) {RADIX_TREE_INIT(name, IDR_ROOT_FLAGS), (base), 0}
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

static inline void idr_init_base(struct idr *idr, int base) {
  xa_init_flags(&idr->root, IDR_ROOT_FLAGS);
  idr->first_id = (u32)base;
  idr->next_id = 0;
}
static inline void idr_init(struct idr *idr) { idr_init_base(idr, 0); }
static inline bool idr_is_empty(const struct idr *idr) {
  return radix_tree_empty(&idr->root) && radix_tree_tagged(&idr->root, IDR_FREE);
}

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, u32 max, gfp_t gfp);
int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_find(const struct idr *idr, u32 id);
void *idr_remove(struct idr *idr, u32 id);
void *idr_replace(struct idr *idr, void *ptr, u32 id);
int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next_ul(struct idr *idr, u32 *nextid);
void *idr_get_next(struct idr *idr, int *nextid);
void idr_destroy(struct idr *idr);

// ---------------------------------------------------------------------------

#define IDA_CHUNK_BYTES 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_BYTES / sizeof(unsigned long))
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * BITS_PER_LONG)  // 1024
#define IDA_VALUE_BITS (BITS_PER_LONG - 1)                  // ids a value entry holds

struct ida_leaf_bitmap {
  unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(struct ida_leaf_bitmap) == 128);

struct ida {
  struct xa_array xa;
};

#define IDA_FLAGS (XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC)
#define IDA_INIT(name) {XA_ARRAY_INIT(name, IDA_FLAGS)}
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

static inline void ida_init(struct ida *ida) { xa_init_flags(&ida->xa, IDA_FLAGS); }
static inline bool ida_is_empty(const struct ida *ida) { return xa_empty(&ida->xa); }

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
static inline int ida_alloc(struct ida *ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0u, gfp); }
void ida_free(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);
