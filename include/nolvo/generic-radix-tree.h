// Generic radix trees: a sparse, growable array addressed by byte offset,
// built from whole zeroed pages that live until the tree is freed.  The
// root word is the top page's address with the depth (0-3) in its two low
// bits; a depth-0 top page is a leaf.  Lookups take no lock.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/types.h"

struct __genradix {
  unsigned long root;
};

struct genradix_iter {
  u32 byte_offset;
  u32 object_index;
};

// The address for the offset, or null (beyond the tree, or a missing page).
void *__genradix_ptr(struct __genradix *radix, u32 offset);
// The same, allocating zeroed pages on the way; null when one cannot be had.
void *__genradix_ptr_alloc(struct __genradix *radix, u32 offset, gfp_t gfp);
// The first object at or after the iterator's offset in an existing leaf.
void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, u32 objs_per_page);
// Makes the leaves for offsets 0 to size exist: 0 or -ENOMEM.
int __genradix_prealloc(struct __genradix *radix, u32 size, gfp_t gfp);
void __genradix_free(struct __genradix *radix);
