// Generic radix trees.
#include "nolvo/atomic.h"
#include "nolvo/errno.h"
#include "nolvo/generic-radix-tree.h"
#include "nolvo/gfp.h"
#include "nolvo/mm.h"

namespace {

// Maps a 32-bit byte offset to zeroed memory, allocating pages only where they are asked for. Each
// node is one page, holding either child pointers or, at the bottom, data. The root word carries
// the node's address and, in the two low bits that page alignment leaves clear, the tree's depth,
// so both change in one exchange. Lookups and insertions take no lock: empty slots are filled by
// compare-and-exchange, and the loser of a race keeps its page for reuse.
constexpr u32 PAGE_BYTES = 4096, PAGE_BITS = 12, CHILD_BITS = 10, DEPTH_MASK = 3;
constexpr u32 CHILDREN = 1u << CHILD_BITS;

struct genradix_node {
  union {
    genradix_node *children[CHILDREN];
    u8 data[PAGE_BYTES];
  };
};
static_assert(sizeof(genradix_node) == PAGE_BYTES);

genradix_node *root_node(unsigned long r) { return (genradix_node *)(r & ~(unsigned long)DEPTH_MASK); }
unsigned int root_depth(unsigned long r) { return (unsigned int)(r & DEPTH_MASK); }

// Bytes a tree of this depth covers, as a shift (depth 3 covers all 32 bits).
unsigned int depth_shift(unsigned int depth) { return PAGE_BITS + CHILD_BITS * depth; }
// Depth 0 covers 4 KiB and depth 1 covers 4 MiB; at depth 2 the shift is 32, which holds any
// offset and must not be carried out on a 32-bit value.
bool fits(u32 offset, unsigned int depth) { return depth_shift(depth) >= 32 || offset < (1u << depth_shift(depth)); }

// Zeroing matters for both uses of a node: a null child means a missing subtree.
genradix_node *alloc_node(gfp_t gfp) { return (genradix_node *)get_zeroed_page(gfp | __GFP_ZERO); }
void free_node(genradix_node *n) { free_page((unsigned long)n); }

void free_recurse(genradix_node *n, unsigned int level) {
  // Level 0 nodes hold data, so their contents must not be followed as pointers.
  if (level)
    for (u32 i = 0; i < CHILDREN; i++)
      if (n->children[i]) free_recurse(n->children[i], level - 1);
  free_node(n);
}

} // namespace

void *__genradix_ptr(struct __genradix *radix, u32 offset) {
  unsigned long r = READ_ONCE(radix->root);
  genradix_node *n = root_node(r);
  unsigned int level = root_depth(r);
  if (!n || !fits(offset, level)) return nullptr;
  while (level--) {
    // At depth 2, offset 0x403010 takes child 1, then child 3, and ends at byte 0x10 of the data
    // page.
    unsigned int shift = CHILD_BITS * level + PAGE_BITS;
    n = READ_ONCE(n->children[(offset >> shift) & (CHILDREN - 1)]);
    if (!n) return nullptr;
  }
  return &n->data[offset & (PAGE_BYTES - 1)];
}

void *__genradix_ptr_alloc(struct __genradix *radix, u32 offset, gfp_t gfp) {
  genradix_node *spare = nullptr;
  unsigned long r = READ_ONCE(radix->root);
  // Grow until the tree reaches the offset.
  for (;;) {
    genradix_node *top = root_node(r);
    unsigned int depth = root_depth(r);
    if (top && fits(offset, depth)) break;
    genradix_node *n = spare ? spare : alloc_node(gfp);
    spare = nullptr;
    if (!n) return nullptr;
    unsigned long nr;
    if (!top) {
      nr = (unsigned long)n;
    } else {
      // The old tree becomes child 0 of the new top, so existing offsets and pointers stay valid.
      n->children[0] = top;
      nr = (unsigned long)n | (depth + 1);
    }
    unsigned long seen = cmpxchg(&radix->root, r, nr);
    if (seen == r) {
      r = nr;
    } else {
      // The page was never published; clearing the slot makes it all zero again, fit for use as
      // any node.
      n->children[0] = nullptr;
      spare = n;
      r = seen;
    }
  }
  genradix_node *n = root_node(r);
  unsigned int level = root_depth(r);
  while (level--) {
    unsigned int shift = CHILD_BITS * level + PAGE_BITS;
    genradix_node **slot = &n->children[(offset >> shift) & (CHILDREN - 1)];
    genradix_node *child = READ_ONCE(*slot);
    if (!child) {
      genradix_node *fresh = spare ? spare : alloc_node(gfp);
      spare = nullptr;
      if (!fresh) return nullptr;
      child = cmpxchg(slot, (genradix_node *)nullptr, fresh);
      if (child)
        spare = fresh;  // another allocator won; keep ours for later
      else
        child = fresh;
    }
    n = child;
  }
  if (spare) free_node(spare);
  return &n->data[offset & (PAGE_BYTES - 1)];
}

void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, u32 objs_per_page) {
restart:
  unsigned long r = READ_ONCE(radix->root);
  genradix_node *n = root_node(r);
  unsigned int level = root_depth(r);
  if (!n || !fits(iter->byte_offset, level)) return nullptr;
  while (level--) {
    unsigned int shift = CHILD_BITS * level + PAGE_BITS;
    u32 i = (iter->byte_offset >> shift) & (CHILDREN - 1);
    while (!READ_ONCE(n->children[i])) {
      // Skip the missing subtree: to the start of the next child's range.
      u64 next = ((u64)iter->byte_offset + (1ull << shift)) & ~((1ull << shift) - 1);
      // The sum is 64 bits wide so that stepping past the last 32-bit offset ends the walk and
      // does not wrap to 0.
      if (next >> 32) return nullptr;
      iter->byte_offset = (u32)next;
      iter->object_index = (iter->byte_offset >> PAGE_BITS) * objs_per_page;
      // Past the last child the offset belongs to another parent, so the descent starts again from
      // the root.
      if (++i == CHILDREN) goto restart;
    }
    n = n->children[i];
  }
  return &n->data[iter->byte_offset & (PAGE_BYTES - 1)];
}

int __genradix_prealloc(struct __genradix *radix, u32 size, gfp_t gfp) {
  // One access per page is enough. The 64-bit counter cannot wrap for sizes near 4 GiB. Pages
  // obtained before a failure stay in the tree.
  for (u64 offset = 0; offset < size; offset += PAGE_BYTES)
    if (!__genradix_ptr_alloc(radix, (u32)offset, gfp)) return -ENOMEM;
  return 0;
}

void __genradix_free(struct __genradix *radix) {
  // Detaching the root leaves an empty, reusable tree, but the pages are freed at once, so no
  // pointer into them may still be in use.
  unsigned long r = xchg(&radix->root, 0ul);
  if (root_node(r)) free_recurse(root_node(r), root_depth(r));
}
