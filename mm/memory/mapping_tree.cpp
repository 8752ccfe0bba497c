// The interval trees of file pages: one per file mapping over the areas
// that map the file, one per anon_vma over its chain links, each ordered by
// the first page index an area maps and augmented with the largest last
// index of a subtree.
#include "nolvo/interval_tree_generic.h"
#include "nolvo/mm.h"
#include "nolvo/rmap.h"

namespace {

// Binds two record types, areas and chain links, to one generic interval tree by telling it
// through a traits struct where a record keeps its node, its first and last index and its subtree
// maximum. The free functions only forward to the two instantiations, so ordering and augmentation
// are the work of the generic header. A walk begins with the first call and hands each result,
// with the same index range, to the next call. No wrapper takes a lock itself, so the caller has
// to keep the tree stable during a walk.
struct file_tree_traits {
  using record = struct vm_area_struct;
  using value = unsigned long;
  static struct rb_tree_node *node(record *a) { return &a->file_tree_node; }
  // Steps back from the embedded node to its record by a fixed offset, so a null node must be
  // caught before the call: it need not come back as null.
  static record *entry(const struct rb_tree_node *rb) {
    return rb_entry((struct rb_tree_node *)rb, struct vm_area_struct, file_tree_node);
  }
  static unsigned long start(const record *a) { return a->file_pgoff; }
  // The last index is inclusive: an area of 4 pages at index 10 covers 10 to 13.
  static unsigned long own(const record *a) { return vma_last_pgoff(a); }
  static unsigned long &aug(record *a) { return a->file_tree_last; }
};
using file_tree = interval_tree_of<file_tree_traits>;

struct chain_tree_traits {
  using record = struct anon_vma_chain;
  using value = unsigned long;
  static struct rb_tree_node *node(record *l) { return &l->tree_node; }
  static record *entry(const struct rb_tree_node *rb) {
    return rb_entry((struct rb_tree_node *)rb, struct anon_vma_chain, tree_node);
  }
  // A link covers the pages of its area.
  static unsigned long start(const record *l) { return file_tree_traits::start(l->area); }
  // Both bounds are read through the area at each call, not copied into the link. An area's range
  // must therefore not change while its links are in a tree, or order and subtree maxima stop
  // matching.
  static unsigned long own(const record *l) { return file_tree_traits::own(l->area); }
  static unsigned long &aug(record *l) { return l->tree_last; }
};
using chain_tree = interval_tree_of<chain_tree_traits>;

} // namespace

void file_tree_insert(struct vm_area_struct *area, struct rb_tree_root_cached *tree) {
  file_tree::insert(area, tree);
}
void file_tree_insert_after(struct vm_area_struct *area, struct vm_area_struct *prev,
                            struct rb_tree_root_cached *tree) {
  file_tree::insert_after(area, prev, tree);
}
void file_tree_remove(struct vm_area_struct *area, struct rb_tree_root_cached *tree) {
  file_tree::remove(area, tree);
}
struct vm_area_struct *file_tree_first(struct rb_tree_root_cached *tree, unsigned long first,
                                       unsigned long last) {
  return file_tree::iter_first(tree, first, last);
}
struct vm_area_struct *file_tree_next(struct vm_area_struct *area, unsigned long first, unsigned long last) {
  return file_tree::iter_next(area, first, last);
}

void chain_tree_insert(struct anon_vma_chain *link, struct rb_tree_root_cached *tree) {
  chain_tree::insert(link, tree);
}
void chain_tree_remove(struct anon_vma_chain *link, struct rb_tree_root_cached *tree) {
  chain_tree::remove(link, tree);
}
struct anon_vma_chain *chain_tree_first(struct rb_tree_root_cached *tree, unsigned long first,
                                        unsigned long last) {
  return chain_tree::iter_first(tree, first, last);
}
struct anon_vma_chain *chain_tree_next(struct anon_vma_chain *link, unsigned long first, unsigned long last) {
  return chain_tree::iter_next(link, first, last);
}
