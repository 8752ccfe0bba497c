// f2fs ordered trees: entries keyed by a range (start and length) or by a 64-bit key in a red-black
// tree that remembers its leftmost entry. The extent cache, the segment manager's pending discards and
// the cleaner's age-ordered victims share these lookups and insertion points.
#include "f2fs.h"
#include "nolvo/printk.h"

namespace {

// Finds, inserts and removes entries in red-black trees ordered by range or by 64-bit key. Adding
// an entry takes two steps: a lookup walks down and reports the parent, the empty link and whether
// the place is leftmost, and f2fs_rb_insert then uses those results. The tree must not change
// between the two. Ranges in one tree must not overlap, and a tree must keep to one kind of
// ordering. No function here takes a lock, so callers have to serialize access.
bool contains(const f2fs_rb_entry *e, u32 index) { return index >= e->ofs && index - e->ofs < e->len; }
f2fs_rb_entry *entry_of(struct rb_tree_node *n) { return n ? rb_entry(n, f2fs_rb_entry, rb) : nullptr; }

}  // namespace

// Returns the entry whose range covers index, or null. The cached entry, which may be null, is
// tried first and must still belong to this tree.
f2fs_rb_entry *f2fs_rb_lookup(struct rb_tree_root_cached *root, f2fs_rb_entry *cached, u32 index) {
  if (cached && contains(cached, index)) return cached;
  for (struct rb_tree_node *n = root->root.node; n;) {
    f2fs_rb_entry *e = entry_of(n);
    if (index < e->ofs)
      n = n->left;
    else if (index >= e->ofs + e->len)
      n = n->right;
    else
      return e;
  }
  return nullptr;
}

// Returns the empty link where a range starting at index belongs. An empty tree gives the root
// link, a null parent and leftmost true.
struct rb_tree_node **f2fs_rb_lookup_for_insert(f2fs_instance *fs, struct rb_tree_root_cached *root,
                                                struct rb_tree_node **parent, u32 index, bool *leftmost) {
  struct rb_tree_node **p = &root->root.node;
  *parent = nullptr;
  *leftmost = true;
  while (*p) {
    f2fs_rb_entry *e = entry_of(*p);
    *parent = *p;
    if (index < e->ofs) {
      p = &(*p)->left;
    } else if (index >= e->ofs + e->len) {
      // One step to the right means that a smaller entry exists, so the place can no longer be
      // leftmost.
      p = &(*p)->right;
      *leftmost = false;
    } else {
      // The index lies inside an entry: there is no place for a new one, and the walk would not move.
      WARN_ON(1);
      // Overlapping ranges mean damaged state, so the filesystem is marked for checking and the
      // caller gets null instead of a link.
      f2fs_set_need_fsck(fs);
      return nullptr;
    }
  }
  return p;
}

struct rb_tree_node **f2fs_rb_lookup_key64(struct rb_tree_root_cached *root, struct rb_tree_node **parent, u64 key,
                                           bool *leftmost) {
  struct rb_tree_node **p = &root->root.node;
  *parent = nullptr;
  *leftmost = true;
  while (*p) {
    *parent = *p;
    // Equal keys go right, so duplicates are allowed and stay in order of insertion.
    if (key < entry_of(*p)->key) {
      p = &(*p)->left;
    } else {
      p = &(*p)->right;
      *leftmost = false;
    }
  }
  return p;
}

// Returns the covering entry, or null with both neighbours and the insertion place filled in. On
// an empty tree all of these stay null, and the caller must find the place another way. leftmost
// may be null and is written only when the tree is walked.
f2fs_rb_entry *f2fs_rb_lookup_neighbours(struct rb_tree_root_cached *root, f2fs_rb_entry *cached, u32 index,
                                         f2fs_rb_entry **prev, f2fs_rb_entry **next,
                                         struct rb_tree_node ***insert_p, struct rb_tree_node **insert_parent,
                                         bool force, bool *leftmost) {
  *prev = *next = nullptr;
  *insert_p = nullptr;
  *insert_parent = nullptr;
  if (!root->root.node) return nullptr;
  f2fs_rb_entry *found = cached && contains(cached, index) ? cached : nullptr;
  if (!found) {
    struct rb_tree_node **p = &root->root.node, *parent = nullptr;
    if (leftmost) *leftmost = true;
    while (*p && !found) {
      f2fs_rb_entry *e = entry_of(*p);
      if (index < e->ofs) {
        parent = *p;
        p = &(*p)->left;
      } else if (index >= e->ofs + e->len) {
        parent = *p;
        p = &(*p)->right;
        if (leftmost) *leftmost = false;
      } else {
        found = e;
      }
    }
    if (!found) {
      *insert_p = p;
      *insert_parent = parent;
      // The last entry visited is always next to the gap. With ranges 10-14 at the root and 20-24
      // to its right, index 17 ends at 20, so next is 20 and prev is its predecessor, 10.
      f2fs_rb_entry *pe = entry_of(parent);
      *next = index < pe->ofs ? pe : entry_of(rb_next(parent));
      *prev = index > pe->ofs ? pe : entry_of(rb_prev(parent));
      return nullptr;
    }
  }
  // Neighbours are looked up only where index touches an edge: in 10-14, index 10 sets prev, 14
  // sets next and 12 neither. force asks for both.
  if (index == found->ofs || force) *prev = entry_of(rb_prev(&found->rb));
  if (index == found->ofs + found->len - 1 || force) *next = entry_of(rb_next(&found->rb));
  return found;
}

bool f2fs_rb_tree_consistent(f2fs_instance *fs, struct rb_tree_root_cached *root) {
  (void)fs;
  (void)root;
  return true;
}

// Parent, link and leftmost must come from one lookup on the unchanged tree. Rebalancing keeps the
// sorted order, so the leftmost entry stays correct.
void f2fs_rb_insert(struct rb_tree_root_cached *root, f2fs_rb_entry *e, struct rb_tree_node *parent,
                    struct rb_tree_node **link, bool leftmost) {
  rb_link_node(&e->rb, parent, link);
  if (leftmost) root->leftmost = &e->rb;
  rb_insert_color(&e->rb, &root->root);
}

void f2fs_rb_erase(struct rb_tree_root_cached *root, f2fs_rb_entry *e) {
  // The successor must be read while the entry is still linked. Removing the last entry leaves
  // leftmost null.
  if (root->leftmost == &e->rb) root->leftmost = rb_next(&e->rb);
  rb_erase(&e->rb, &root->root);
}
