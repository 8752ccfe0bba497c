// The associative array: walks, edits prepared and committed in a
// reader-safe order, garbage collection and destruction.
#include "nolvo/kernel.h"
#include "nolvo/assoc_array.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Stores object pointers in a tree of 16-way nodes, where a node consumes one nibble of the index
// key and a shortcut skips levels that all keys below it share. Lookups, insertions and removals
// start with the same walk by key. A writer then gathers all it needs in an edit record and leaves
// the live tree alone; the commit publishes the change in an order that suits readers, and an RCU
// callback frees what was replaced. An edit is either committed or discarded, once. No lock is
// taken here, so callers must keep writers apart.
constexpr int FAN_OUT = ASSOC_ARRAY_FAN_OUT;
constexpr int STEP = ASSOC_ARRAY_LEVEL_STEP;
constexpr int CHUNK = ASSOC_ARRAY_KEY_CHUNK_BITS;
// Marks a child block in slot_cache. Nibbles run from 0 to 15, so no leaf can produce this value.
constexpr u8 META_SLOT = 0xff;

using ptr_t = struct assoc_array_ptr *;

bool is_meta(const assoc_array_ptr *p) { return assoc_array_ptr_is_meta(p); }
bool is_leaf(const assoc_array_ptr *p) { return assoc_array_ptr_is_leaf(p); }
bool is_shortcut(const assoc_array_ptr *p) { return assoc_array_ptr_is_shortcut(p); }
bool is_node(const assoc_array_ptr *p) { return assoc_array_ptr_is_node(p); }
assoc_array_node *to_node(const assoc_array_ptr *p) { return assoc_array_ptr_to_node(p); }
assoc_array_shortcut *to_shortcut(const assoc_array_ptr *p) { return assoc_array_ptr_to_shortcut(p); }
ptr_t node_ptr(const assoc_array_node *n) { return assoc_array_node_to_ptr(n); }
ptr_t shortcut_ptr(const assoc_array_shortcut *s) { return assoc_array_shortcut_to_ptr(s); }

// The level is absolute and is reduced to a position within its chunk. With 32-bit chunks, level
// 36 shifts by 4, and a chunk of 0x5a3 gives 0xa.
int nibble(unsigned long chunk, int level) { return (int)((chunk >> (level & (CHUNK - 1))) & (FAN_OUT - 1)); }
// Rounds up: with 32-bit chunks, 32 bits need one word and 40 bits need two.
int words_for(int bits) { return (bits + CHUNK - 1) / CHUNK; }
size_t shortcut_size(int words) { return sizeof(assoc_array_shortcut) + (size_t)words * sizeof(unsigned long); }

// The link that points at a block: its parent node's slot, its parent
// shortcut's target, or the array's root.
ptr_t *parent_link(assoc_array *array, ptr_t back_link, int slot) {
  if (!back_link) return &array->root_ptr;
  if (is_shortcut(back_link)) return &to_shortcut(back_link)->target_node;
  return &to_node(back_link)->slots[slot];
}

ptr_t block_back_link(const assoc_array_ptr *p) {
  return is_shortcut(p) ? READ_ONCE(to_shortcut(p)->back_link) : READ_ONCE(to_node(p)->back_link);
}

void free_block(ptr_t p) {
  if (!p) return;
  if (is_shortcut(p))
    kfree(to_shortcut(p));
  else
    kfree(to_node(p));
}

// ---- the walk by index key ------------------------------------------------------------------------

enum class walk_end { empty, terminal_node, wrong_shortcut };

// Only the half that matches the returned walk_end is filled in; after walk_end::empty neither is.
struct walk_result {
  struct {
    assoc_array_node *node;
    int level;
    int slot;
  } terminal;
  struct {
    assoc_array_shortcut *shortcut;
    int start;           // the first level the shortcut covers
    int compared_level;  // the level of the word that differs
    unsigned long dissimilarity;
  } wrong;
};

// The index key's chunks, fetched once per 32-bit word.
struct key_reader {
  const assoc_array_ops *ops;
  const void *key;
  int word = -1;
  unsigned long chunk = 0;
  unsigned long at(int level) {
    if (level / CHUNK != word) {
      word = level / CHUNK;
      chunk = ops->key_chunk(key, word * CHUNK);
    }
    return chunk;
  }
};

// Goes down one nibble per node until the key's slot is empty or holds a leaf. That leaf need not
// match, and a match may sit in another slot of the same node, because leaves take any free slot;
// callers therefore scan the whole node.
walk_end walk_by_key(const assoc_array *array, const assoc_array_ops *ops, const void *index_key,
                     walk_result *result) {
  ptr_t cursor = READ_ONCE(array->root_ptr);
  if (!cursor) return walk_end::empty;
  key_reader key{ops, index_key};
  int level = 0;  // the level the block at the cursor starts at
  for (;;) {
    if (is_shortcut(cursor)) {
      assoc_array_shortcut *sc = to_shortcut(cursor);
      int target = sc->target_level;
      BUG_ON(target < level);
      // Compares one word per step, and only the first step can start inside a word: from level 4
      // to target 72 with 32-bit chunks, the steps are 4, 32 and 64. Bits below the starting level
      // are compared as well, but they agree already, since the key's own path led here.
      for (int sc_level = level; sc_level < target; sc_level = (sc_level / CHUNK + 1) * CHUNK) {
        unsigned long sc_word = sc->key_words[sc_level / CHUNK];
        unsigned long dissimilarity = key.at(sc_level) ^ sc_word;
        // The last word counts only below the target level: for target 40, the word at level 32
        // keeps its low 8 bits. A target on a word boundary never takes this branch, so the mask
        // cannot become zero.
        if ((sc_level / CHUNK + 1) * CHUNK > target) dissimilarity &= (1ul << (target % CHUNK)) - 1;
        if (dissimilarity) {
          result->wrong = {sc, level, sc_level, dissimilarity};
          return walk_end::wrong_shortcut;
        }
      }
      level = target;
      cursor = READ_ONCE(sc->target_node);
    }
    assoc_array_node *node = to_node(cursor);
    int slot = nibble(key.at(level), level);
    ptr_t p = READ_ONCE(node->slots[slot]);
    if (!p || is_leaf(p)) {
      result->terminal = {node, level, slot};
      return walk_end::terminal_node;
    }
    cursor = p;
    level += STEP;
  }
}

// ---- subtree visits -------------------------------------------------------------------------------

// Visits every leaf below `top`: a node's leaves first, then its metadata
// slots in order, climbing back by the back links.  Stops at the first
// non-zero visitor result.
template <typename Visit> int subtree_visit(ptr_t top, Visit &&visit) {
  // There is no stack: the way back up comes from back_link and slot_in_parent, and the back link
  // of `top` marks where the visit must not go.
  ptr_t stop = block_back_link(top);
  ptr_t cursor = top;
  assoc_array_node *node;
  int slot;
descend:
  if (is_shortcut(cursor)) cursor = READ_ONCE(to_shortcut(cursor)->target_node);
  node = to_node(cursor);
  for (int i = 0; i < FAN_OUT; i++) {
    ptr_t p = READ_ONCE(node->slots[i]);
    if (p && is_leaf(p)) {
      int ret = visit(assoc_array_ptr_to_leaf(p));
      if (ret) return ret;
    }
  }
  slot = 0;
resume:
  for (; slot < FAN_OUT; slot++) {
    ptr_t p = READ_ONCE(node->slots[slot]);
    if (p && is_meta(p)) {
      cursor = p;
      goto descend;
    }
  }
  {
    // The node is done: continue in its parent after the slot that led here.
    ptr_t parent = READ_ONCE(node->back_link);
    // Read after the back link, the reverse of the order in which the commit writes the two.
    slot = READ_ONCE(node->slot_in_parent);
    if (parent == stop || node_ptr(node) == top) return 0;
    if (is_shortcut(parent)) {
      assoc_array_shortcut *sc = to_shortcut(parent);
      // `top` may itself be a shortcut; the visit is then over once its target node is done.
      if (parent == top) return 0;
      parent = READ_ONCE(sc->back_link);
      slot = READ_ONCE(sc->slot_in_parent);
      if (parent == stop) return 0;
    }
    node = to_node(parent);
    slot++;
    goto resume;
  }
}

// Destroys the subtree at `top` (no reader can see it any more): leaves
// released when ops is given, each node after its children, each shortcut
// after its target.
void destroy_subtree(ptr_t top, const assoc_array_ops *ops) {
  if (!top) return;
  ptr_t cursor = top, parent = block_back_link(top);
  assoc_array_node *node;
  int slot;
descend:
  if (is_shortcut(cursor)) {
    assoc_array_shortcut *sc = to_shortcut(cursor);
    BUG_ON(sc->back_link != parent);
    parent = cursor;
    cursor = sc->target_node;
    BUG_ON(!cursor || !is_node(cursor));
  }
  node = to_node(cursor);
  BUG_ON(node->back_link != parent);
  for (int i = 0; i < FAN_OUT; i++) {
    ptr_t p = node->slots[i];
    if (p && is_leaf(p)) {
      if (ops) ops->release_object(assoc_array_ptr_to_leaf(p));
      // With the leaf slots cleared, anything the scan below finds is a child block. A child's
      // slot is cleared in the same way once the child is freed.
      node->slots[i] = nullptr;
    }
  }
  slot = 0;
resume:
  for (; slot < FAN_OUT; slot++) {
    ptr_t p = node->slots[slot];
    if (p) {
      parent = node_ptr(node);
      cursor = p;
      goto descend;
    }
  }
  {
    // The links and the comparison with `top` are taken before the kfree, since the node cannot be
    // read afterwards.
    ptr_t up = node->back_link;
    slot = node->slot_in_parent;
    bool done = node_ptr(node) == top;
    kfree(node);
    if (done) return;
    if (is_shortcut(up)) {
      assoc_array_shortcut *sc = to_shortcut(up);
      done = up == top;
      up = sc->back_link;
      slot = sc->slot_in_parent;
      kfree(sc);
      if (done) return;
    }
    node = to_node(up);
    node->slots[slot] = nullptr;
    slot++;
    goto resume;
  }
}

// ---- edits ----------------------------------------------------------------------------------------

assoc_array_edit *edit_alloc(assoc_array *array, const assoc_array_ops *ops) {
  // Zeroed memory matters here: the commit and the clean-up take a null field to mean that the
  // step does not apply.
  auto *edit = (assoc_array_edit *)kzalloc(sizeof(assoc_array_edit), GFP_KERNEL);
  if (!edit) return nullptr;
  edit->array = array;
  edit->ops = ops;
  return edit;
}

assoc_array_node *node_alloc() { return (assoc_array_node *)kzalloc(sizeof(assoc_array_node), GFP_KERNEL); }

// Runs after a grace period, when readers that could have reached the replaced blocks through the
// old pointers are gone.
void edit_cleanup(struct rcu_entry *head) {
  assoc_array_edit *edit = container_of(head, assoc_array_edit, rcu);
  if (edit->replaced_leaf) edit->ops->release_object(assoc_array_ptr_to_leaf(edit->replaced_leaf));
  free_block(edit->excised_block[0]);
  if (edit->dropped_subtree) {
    ptr_t top = edit->dropped_subtree;
    if (is_shortcut(top))
      to_shortcut(top)->back_link = nullptr;
    else
      to_node(top)->back_link = nullptr;
    // excised_ops is set when the tree's leaves lose their reference with it, as in a clear or a
    // collection. After a removal it is null: the other leaves live on in the collapsed node, and
    // the removed one was released above.
    destroy_subtree(top, edit->excised_ops);
  }
  kfree(edit);
}

int leaf_nibble(const assoc_array_ops *ops, ptr_t leaf, int level) {
  return nibble(ops->object_key_chunk(assoc_array_ptr_to_leaf(leaf), level), level);
}

// Splits the full terminal node N at `level` into P (in N's place) and Q
// (in P's slot of the nibble two entries share), placing the new leaf.
// `p` hangs below `parent_back`/`parent_slot` in the finished tree.
void split_full_node(assoc_array_edit *edit, assoc_array_node *n, int level, assoc_array_node *p,
                     assoc_array_node *q, ptr_t parent_back, int parent_slot) {
  const assoc_array_ops *ops = edit->ops;
  u8 *cache = edit->slot_cache;
  // Entries 0 to 15 are filled here. Entry 16 is the new leaf's nibble, which the caller must have
  // stored for this same level.
  for (int i = 0; i < FAN_OUT; i++) {
    ptr_t s = n->slots[i];
    cache[i] = is_meta(s) ? META_SLOT : (u8)leaf_nibble(ops, s, level);
  }
  // Two leaves must share a nibble. With m child blocks there are 17 - m leaves, counting the new
  // one, and none has a nibble whose slot holds a child, which leaves 16 - m values. For m = 2
  // that is 15 leaves on 14 nibbles.
  int s = -1;
  for (int i = 0; i < FAN_OUT && s < 0; i++) {
    if (cache[i] == META_SLOT) continue;
    for (int j = i + 1; j <= FAN_OUT; j++)
      if (cache[j] == cache[i]) {
        s = cache[i];
        break;
      }
  }
  BUG_ON(s < 0);

  p->back_link = parent_back;
  p->slot_in_parent = (u8)parent_slot;
  // P starts with N's count and Q with the old leaves it receives. The new leaf is added by the
  // commit, which climbs from count_node.
  p->leaves_below = n->leaves_below;
  q->back_link = node_ptr(p);
  q->slot_in_parent = (u8)s;
  q->leaves_below = 0;

  int nb = 0;
  for (int i = 0; i < FAN_OUT; i++) {
    ptr_t c = n->slots[i];
    if (cache[i] != META_SLOT) continue;
    // A child block keeps its slot, because the slot is part of its key path. Its back link still
    // names N, which readers may be using, so that change is left to the commit.
    p->slots[i] = c;
    ptr_t *back = is_shortcut(c) ? &to_shortcut(c)->back_link : &to_node(c)->back_link;
    edit->backlink_updates[nb++] = back;
  }
  edit->backlink_target = node_ptr(p);
  // Q takes its slot before the remaining leaves are spread, or next_free could give that slot to
  // one of them.
  p->slots[s] = node_ptr(q);

  // P has room for the rest: at least two leaves go to Q, so of the 17 entries at most 15 stay,
  // next to Q's own slot.
  int q_next = 0, p_free = 0;
  auto next_free = [&]() {
    while (p_free < FAN_OUT && p->slots[p_free]) p_free++;
    BUG_ON(p_free >= FAN_OUT);
    return p_free;
  };
  for (int i = 0; i < FAN_OUT; i++) {
    if (cache[i] == META_SLOT) continue;
    if (cache[i] == s) {
      q->slots[q_next++] = n->slots[i];
      q->leaves_below++;
    } else {
      p->slots[next_free()] = n->slots[i];
    }
  }
  // The new leaf's place is only noted; the slot stays null until the commit stores the leaf. This
  // is why no next_free call may follow.
  if (cache[FAN_OUT] == s) {
    BUG_ON(q_next < 1);
    edit->leaf_slot = &q->slots[q_next];
    edit->count_node = q;
  } else {
    BUG_ON(q_next < 2);
    edit->leaf_slot = &p->slots[next_free()];
    edit->count_node = p;
  }
}

// Inserts at a terminal node that holds no match.
bool insert_into_terminal_node(assoc_array_edit *edit, const void *index_key, const walk_result *result) {
  assoc_array *array = edit->array;
  const assoc_array_ops *ops = edit->ops;
  assoc_array_node *n = result->terminal.node;
  int level = result->terminal.level;

  // Any free slot will do, as lookups scan the whole node. No block is allocated, and the commit
  // stores the leaf straight into the live node.
  for (int i = FAN_OUT - 1; i >= 0; i--)
    if (!n->slots[i]) {
      edit->leaf_slot = &n->slots[i];
      edit->count_node = n;
      return true;
    }

  // Full: N is replaced.
  assoc_array_node *p = node_alloc();
  if (!p) return false;
  // Each new block is recorded as soon as it exists, so that after a later failure
  // assoc_array_edit_discard can free them all.
  edit->new_blocks[0] = node_ptr(p);
  assoc_array_node *q = node_alloc();
  if (!q) return false;
  edit->new_blocks[1] = node_ptr(q);
  edit->excised_block[0] = node_ptr(n);
  edit->pointer_updates[0].ptr = parent_link(array, n->back_link, n->slot_in_parent);

  key_reader key{ops, index_key};
  edit->slot_cache[FAN_OUT] = (u8)nibble(key.at(level), level);
  bool only_leaves = true, clustered = true;
  int first = -1;
  for (int i = 0; i < FAN_OUT; i++) {
    ptr_t s = n->slots[i];
    if (is_meta(s)) {
      only_leaves = false;
      break;
    }
    int nib = leaf_nibble(ops, s, level);
    if (first < 0) first = nib;
    if (nib != first) clustered = false;
  }
  // A plain split works when a child block is present or the 17 nibbles are not all equal.
  // Otherwise P would hold nothing but Q, and Q would need 17 slots.
  if (!only_leaves || !clustered || edit->slot_cache[FAN_OUT] != first) {
    split_full_node(edit, n, level, p, q, n->back_link, n->slot_in_parent);
    edit->pointer_updates[0].to = node_ptr(p);
    return true;
  }

  // All 17 keys share the nibble: a shortcut skips to where they part.
  int diff = INT_MAX;
  for (int i = 0; i < FAN_OUT; i++) {
    int d = ops->first_difference(assoc_array_ptr_to_leaf(n->slots[i]), index_key);
    if (d < diff) diff = d;
  }
  BUG_ON(diff < level + STEP);
  // Rounds down to the nibble that holds the first differing bit: a diff of 42 gives target 40. At
  // least one old leaf differs from the new key there, so the split at this level cannot send all
  // 17 leaves to Q.
  int target = diff & ~(STEP - 1);
  int words = words_for(diff);
  auto *sc = (assoc_array_shortcut *)kzalloc(shortcut_size(words), GFP_KERNEL);
  if (!sc) return false;
  edit->new_blocks[2] = shortcut_ptr(sc);
  sc->back_link = n->back_link;
  sc->slot_in_parent = n->slot_in_parent;
  sc->target_level = target;
  sc->target_node = node_ptr(p);
  // Filled from level 0 even when the shortcut starts further down, because the walk picks words
  // by absolute level.
  for (int w = 0; w < words; w++) sc->key_words[w] = key.at(w * CHUNK);
  if (target % CHUNK) sc->key_words[(target - 1) / CHUNK] &= (1ul << (target % CHUNK)) - 1;
  // The word count comes from diff and can exceed what target needs: with 32-bit chunks, diff 66
  // gives three words while target 64 uses two, so the third is cleared.
  for (int w = words_for(target); w < words; w++) sc->key_words[w] = 0;
  // Replaces the nibble stored for the old level, since the split now happens at target.
  edit->slot_cache[FAN_OUT] = (u8)nibble(key.at(target), target);
  split_full_node(edit, n, target, p, q, shortcut_ptr(sc), 0);
  edit->pointer_updates[0].to = shortcut_ptr(sc);
  return true;
}

// Inserts where the key leaves a shortcut: a node at the first differing
// level takes the shortcut's place, between a leading and a trailing
// shortcut when levels remain on either side.
bool insert_at_wrong_shortcut(assoc_array_edit *edit, const walk_result *result) {
  assoc_array *array = edit->array;
  assoc_array_shortcut *s = result->wrong.shortcut;
  int start = result->wrong.start;
  // The lowest set bit is the first level at which the keys part. A dissimilarity of 0x200 at
  // compared level 32 gives bit 9, rounded down to 8, so d is 40.
  int d = ((__builtin_ctzl(result->wrong.dissimilarity)) & ~(STEP - 1)) +
          (result->wrong.compared_level & ~(CHUNK - 1));
  BUG_ON(d < start || d >= s->target_level);
  BUG_ON(s->back_link && !is_node(s->back_link));

  assoc_array_node *p = node_alloc();
  if (!p) return false;
  edit->new_blocks[0] = node_ptr(p);
  assoc_array_node *target = to_node(s->target_node);
  // Everything that was below the shortcut is now below p; the commit adds the new leaf on top.
  p->leaves_below = target->leaves_below;
  edit->count_node = p;
  edit->excised_block[0] = shortcut_ptr(s);
  edit->pointer_updates[0].ptr = parent_link(array, s->back_link, s->slot_in_parent);

  // The leading shortcut covers the levels from start up to d. When d equals start nothing is left
  // to skip, and p hangs directly where the old shortcut did.
  if (d > start) {
    int words = words_for(d);
    auto *lead = (assoc_array_shortcut *)kzalloc(shortcut_size(words), GFP_KERNEL);
    if (!lead) return false;
    edit->new_blocks[1] = shortcut_ptr(lead);
    memcpy(lead->key_words, s->key_words, (size_t)words * sizeof(unsigned long));
    if (d % CHUNK) lead->key_words[words - 1] &= (1ul << (d % CHUNK)) - 1;
    lead->back_link = s->back_link;
    lead->slot_in_parent = s->slot_in_parent;
    lead->target_level = d;
    lead->target_node = node_ptr(p);
    p->back_link = shortcut_ptr(lead);
    p->slot_in_parent = 0;
    edit->pointer_updates[0].to = shortcut_ptr(lead);
  } else {
    p->back_link = s->back_link;
    p->slot_in_parent = (u8)s->slot_in_parent;
    edit->pointer_updates[0].to = node_ptr(p);
  }

  // The old path goes on in the slot that the shortcut's own key selects. If this nibble was the
  // last one skipped, the old target hangs right below p. Otherwise a trailing shortcut covers the
  // rest: for d 40 and target level 48, the levels from 44 up to 48.
  int slot = nibble(s->key_words[d / CHUNK], d);
  if (s->target_level <= d + STEP) {
    p->slots[slot] = s->target_node;
    // The target moves from behind a shortcut into a node's slot, so its slot number changes along
    // with its back link. Behind a trailing shortcut only the back link changes.
    edit->slot_number_update[0].ptr = &target->slot_in_parent;
    edit->slot_number_update[0].to = (u8)slot;
    edit->backlink_updates[0] = &target->back_link;
    edit->backlink_target = node_ptr(p);
  } else {
    int words = words_for(s->target_level);
    auto *trail = (assoc_array_shortcut *)kzalloc(shortcut_size(words), GFP_KERNEL);
    if (!trail) return false;
    edit->new_blocks[2] = shortcut_ptr(trail);
    memcpy(trail->key_words, s->key_words, (size_t)words * sizeof(unsigned long));
    trail->back_link = node_ptr(p);
    trail->slot_in_parent = slot;
    trail->target_level = s->target_level;
    trail->target_node = s->target_node;
    p->slots[slot] = shortcut_ptr(trail);
    edit->backlink_updates[0] = &target->back_link;
    edit->backlink_target = shortcut_ptr(trail);
  }
  // p has a single occupant, so slot 0 or slot 1 is free. The leaf need not sit in the slot of its
  // own nibble.
  edit->leaf_slot = &p->slots[slot == 0 ? 1 : 0];
  return true;
}

}  // namespace

// ---- readers --------------------------------------------------------------------------------------

int assoc_array_walk_all(const struct assoc_array *array, int (*iterator)(const void *object, void *data),
                         void *data) {
  ptr_t root = READ_ONCE(array->root_ptr);
  if (!root) return 0;
  return subtree_visit(root, [&](void *leaf) { return iterator(leaf, data); });
}

void *assoc_array_find_leaf(const struct assoc_array *array, const struct assoc_array_ops *ops,
                            const void *index_key) {
  walk_result result;
  // An empty array and a key that leaves a shortcut both mean that the key is absent.
  if (walk_by_key(array, ops, index_key, &result) != walk_end::terminal_node) return nullptr;
  assoc_array_node *node = result.terminal.node;
  for (int i = 0; i < FAN_OUT; i++) {
    ptr_t p = READ_ONCE(node->slots[i]);
    if (p && is_leaf(p) && ops->object_matches(assoc_array_ptr_to_leaf(p), index_key))
      return assoc_array_ptr_to_leaf(p);
  }
  return nullptr;
}

// ---- writers --------------------------------------------------------------------------------------

struct assoc_array_edit *assoc_array_insert_begin(struct assoc_array *array, const struct assoc_array_ops *ops,
                                                  const void *index_key, void *object) {
  // A leaf's address must have its low bit clear. A null object passes, and
  // assoc_array_insert_fill can supply the real one before the commit.
  BUG_ON((unsigned long)object & 1);
  assoc_array_edit *edit = edit_alloc(array, ops);
  if (!edit) return (assoc_array_edit *)ERR_PTR(-ENOMEM);
  edit->new_leaf = assoc_array_leaf_to_ptr(object);
  edit->count_delta = 1;

  walk_result result;
  bool ok = true;
  switch (walk_by_key(array, ops, index_key, &result)) {
    case walk_end::empty: {
      assoc_array_node *n = node_alloc();
      if (!n) {
        ok = false;
        break;
      }
      edit->new_blocks[0] = node_ptr(n);
      edit->leaf_slot = &n->slots[0];
      edit->count_node = n;
      edit->pointer_updates[0] = {&array->root_ptr, node_ptr(n)};
      break;
    }
    case walk_end::terminal_node: {
      assoc_array_node *n = result.terminal.node;
      for (int i = 0; i < FAN_OUT; i++) {
        ptr_t p = n->slots[i];
        if (p && is_leaf(p) && ops->object_matches(assoc_array_ptr_to_leaf(p), index_key)) {
          // A replacement: the count does not change.
          edit->leaf_slot = &n->slots[i];
          // count_node stays null, which makes the commit ignore count_delta. The old leaf is
          // released only after the grace period.
          edit->replaced_leaf = p;
          return edit;
        }
      }
      ok = insert_into_terminal_node(edit, index_key, &result);
      break;
    }
    case walk_end::wrong_shortcut:
      ok = insert_at_wrong_shortcut(edit, &result);
      break;
  }
  if (!ok) {
    assoc_array_edit_discard(edit);
    return (assoc_array_edit *)ERR_PTR(-ENOMEM);
  }
  return edit;
}

void assoc_array_insert_fill(struct assoc_array_edit *edit, void *object) {
  BUG_ON(!object || ((unsigned long)object & 1));
  edit->new_leaf = assoc_array_leaf_to_ptr(object);
}

struct assoc_array_edit *assoc_array_remove_begin(struct assoc_array *array, const struct assoc_array_ops *ops,
                                                  const void *index_key) {
  // There are three outcomes: null when the key is not present, an error pointer when memory runs
  // out, and otherwise an edit to commit or discard.
  walk_result result;
  if (walk_by_key(array, ops, index_key, &result) != walk_end::terminal_node) return nullptr;
  assoc_array_node *n = result.terminal.node;
  int found = -1;
  for (int i = 0; i < FAN_OUT && found < 0; i++) {
    ptr_t p = n->slots[i];
    if (p && is_leaf(p) && ops->object_matches(assoc_array_ptr_to_leaf(p), index_key)) found = i;
  }
  if (found < 0) return nullptr;

  assoc_array_edit *edit = edit_alloc(array, ops);
  if (!edit) return (assoc_array_edit *)ERR_PTR(-ENOMEM);
  ptr_t removed = n->slots[found];
  edit->replaced_leaf = removed;

  if (array->leaf_total == 1) {
    // The last leaf: the whole tree goes.
    edit->pointer_updates[0] = {&array->root_ptr, nullptr};
    edit->dropped_subtree = array->root_ptr;
    return edit;
  }

  edit->pointer_updates[0] = {&n->slots[found], nullptr};
  edit->count_node = n;
  edit->count_delta = -1;
  // leaves_below still includes the leaf being removed, so 17 here means 16 afterwards, exactly
  // one full node.
  if (n->leaves_below > FAN_OUT + 1) return edit;

  // Few enough leaves: climb to the highest ancestor that also holds few,
  // and gather its subtree's remaining leaves into one node.
  assoc_array_node *top = n;
  bool climbed = false;
  for (;;) {
    // Shortcuts carry no count and are stepped over, so `top` is a node each time.
    ptr_t up = top->back_link;
    if (up && is_shortcut(up)) up = to_shortcut(up)->back_link;
    if (!up || to_node(up)->leaves_below > FAN_OUT + 1) break;
    top = to_node(up);
    climbed = true;
  }
  bool has_meta = false;
  for (int i = 0; i < FAN_OUT; i++)
    if (n->slots[i] && is_meta(n->slots[i])) has_meta = true;
  // A node with leaves only and no small ancestor has nothing to gather; clearing the one slot is
  // enough.
  if (!has_meta && !climbed) return edit;

  assoc_array_node *collapsed = node_alloc();
  if (!collapsed) {
    kfree(edit);
    return (assoc_array_edit *)ERR_PTR(-ENOMEM);
  }
  edit->new_blocks[0] = node_ptr(collapsed);
  collapsed->back_link = top->back_link;
  collapsed->slot_in_parent = top->slot_in_parent;
  // Still counts the removed leaf; the commit subtracts it here and in every node above.
  collapsed->leaves_below = top->leaves_below;
  int next = 0;
  subtree_visit(node_ptr(top), [&](void *leaf) {
    ptr_t p = assoc_array_leaf_to_ptr(leaf);
    if (p == removed) return 0;
    BUG_ON(next >= FAN_OUT);
    collapsed->slots[next++] = p;
    return 0;
  });
  // Takes the place of the update that would have cleared the leaf's slot. The old subtree stays
  // whole for readers still inside it, and the removed leaf simply has no place in the new node.
  edit->pointer_updates[0] = {parent_link(array, top->back_link, top->slot_in_parent), node_ptr(collapsed)};
  edit->count_node = collapsed;
  edit->dropped_subtree = node_ptr(top);
  return edit;
}

struct assoc_array_edit *assoc_array_clear_begin(struct assoc_array *array, const struct assoc_array_ops *ops) {
  if (!array->root_ptr) return nullptr;
  assoc_array_edit *edit = edit_alloc(array, ops);
  if (!edit) return (assoc_array_edit *)ERR_PTR(-ENOMEM);
  edit->pointer_updates[0] = {&array->root_ptr, nullptr};
  edit->dropped_subtree = array->root_ptr;
  edit->excised_ops = ops;
  return edit;
}

void assoc_array_edit_commit(struct assoc_array_edit *edit) {
  assoc_array *array = edit->array;
  // In a new block this leaf becomes reachable only with the pointer updates below. In a live
  // node, for a free slot or a replacement, this store is itself the publication, hence the
  // release.
  if (edit->leaf_slot) smp_store_release(edit->leaf_slot, edit->new_leaf);
  smp_wmb();
  // Written before the back link, so that the new slot number is already there when the new back
  // link appears. The other way round, a climbing reader could resume at the wrong slot of the new
  // parent.
  if (edit->slot_number_update[0].ptr) WRITE_ONCE(*edit->slot_number_update[0].ptr, edit->slot_number_update[0].to);
  smp_wmb();
  for (auto *back : edit->backlink_updates)
    if (back) WRITE_ONCE(*back, edit->backlink_target);
  smp_wmb();
  // Last, because these stores make the new blocks reachable; their contents and the links back
  // from the old blocks are in place by then.
  for (auto &u : edit->pointer_updates)
    if (u.ptr) smp_store_release(u.ptr, u.to);

  // A root that is now null resets the total. Otherwise the counts change along the back links
  // from count_node to the root, which already lead through the new blocks. Without a count_node,
  // as after a replacement or a collection, they stay as they are.
  if (!array->root_ptr) {
    array->leaf_total = 0;
  } else if (edit->count_node) {
    assoc_array_node *node = edit->count_node;
    for (;;) {
      node->leaves_below += edit->count_delta;
      ptr_t up = node->back_link;
      if (up && is_shortcut(up)) up = to_shortcut(up)->back_link;
      if (!up) break;
      node = to_node(up);
    }
    array->leaf_total += edit->count_delta;
  }
  // From here the edit belongs to the callback, which frees it; the caller must not touch it
  // again.
  call_rcu(&edit->rcu, edit_cleanup);
}

void assoc_array_edit_discard(struct assoc_array_edit *edit) {
  // Preparing an edit changes nothing in the live tree, so freeing the unused blocks undoes it.
  // The new object is not released and remains the caller's.
  for (ptr_t b : edit->new_blocks) free_block(b);
  kfree(edit);
}

void assoc_array_drop_all(struct assoc_array *array, const struct assoc_array_ops *ops) {
  // Blocks are freed at once, without a grace period, so no reader may still be walking the array.
  ptr_t root = array->root_ptr;
  array->root_ptr = nullptr;
  array->leaf_total = 0;
  destroy_subtree(root, ops);
}

// ---- garbage collection ---------------------------------------------------------------------------

namespace {

// Puts `with` where `old` hangs in the new tree (with's back link and slot
// already set).
void link_in_parent(ptr_t *root, ptr_t back_link, int slot, ptr_t with) {
  if (!back_link)
    *root = with;
  else if (is_shortcut(back_link))
    to_shortcut(back_link)->target_node = with;
  else
    to_node(back_link)->slots[slot] = with;
}

u32 child_leaves(ptr_t p) {
  if (is_shortcut(p)) return to_node(to_shortcut(p)->target_node)->leaves_below;
  return to_node(p)->leaves_below;
}

// Folds into a finished copy the children small enough to fit in its free
// slots, again while children remain though few leaves are left below.
void compress_node(assoc_array_node *nn) {
  for (;;) {
    bool folded = false;
    for (int i = 0; i < FAN_OUT; i++) {
      ptr_t c = nn->slots[i];
      if (!c || !is_meta(c)) continue;
      int free_slots = 0;
      for (int j = 0; j < FAN_OUT; j++) free_slots += !nn->slots[j];
      // The child's own slot becomes free too, hence the plus one. With 13 leaves and one child
      // there are 2 free slots, and a child with 3 leaves still fits.
      if (child_leaves(c) > (u32)free_slots + 1) continue;
      // Children are finished before their parent, and a shortcut that remained leads to more than
      // 16 leaves, so it cannot pass the test above.
      BUG_ON(is_shortcut(c));
      assoc_array_node *child = to_node(c);
      nn->slots[i] = nullptr;
      int to = 0;
      for (int j = 0; j < FAN_OUT; j++) {
        ptr_t leaf = child->slots[j];
        if (!leaf) continue;
        // A child this small has already folded in its own children.
        BUG_ON(is_meta(leaf));
        while (nn->slots[to]) to++;
        nn->slots[to] = leaf;
      }
      kfree(child);
      folded = true;
    }
    u32 below = 0;
    bool kept_children = false;
    for (int i = 0; i < FAN_OUT; i++) {
      ptr_t c = nn->slots[i];
      if (!c) continue;
      if (is_leaf(c)) {
        below++;
      } else {
        below += child_leaves(c);
        kept_children = true;
      }
    }
    nn->leaves_below = below;
    // Folding an empty child frees a slot, so a child passed over earlier may fit on the next
    // pass. With at most 16 leaves below, the passes go on until no child is left.
    if (!folded || !kept_children || below > FAN_OUT) return;
  }
}

}  // namespace

int assoc_array_collect(struct assoc_array *array, const struct assoc_array_ops *ops,
                        bool (*keep)(void *object, void *data), void *data) {
  if (!array->root_ptr) return 0;
  assoc_array_edit *edit = edit_alloc(array, ops);
  if (!edit) return -ENOMEM;

  // Both trees are walked in step: cursor and node move through the old one, new_parent and nn
  // through the copy. The old tree is only read, so lookups can continue meanwhile.
  ptr_t new_root = nullptr;
  ptr_t cursor = array->root_ptr;
  ptr_t new_parent = nullptr;  // where the next copy hangs in the new tree
  assoc_array_node *node, *nn;
  int slot;
  u32 total = 0;

descend: {
  // A copy takes the slot number of its original, so children stay in the slots that their keys
  // select.
  int in_slot = is_shortcut(cursor) ? to_shortcut(cursor)->slot_in_parent : to_node(cursor)->slot_in_parent;
  assoc_array_shortcut *sc_copy = nullptr;
  size_t sc_size = 0;
  if (is_shortcut(cursor)) {
    sc_size = shortcut_size(words_for(to_shortcut(cursor)->target_level));
    sc_copy = (assoc_array_shortcut *)kmalloc(sc_size, GFP_KERNEL);
    if (!sc_copy) goto enomem;
  }
  nn = node_alloc();
  if (!nn) {
    kfree(sc_copy);
    goto enomem;
  }
  if (sc_copy) {
    assoc_array_shortcut *sc = to_shortcut(cursor);
    memcpy(sc_copy, sc, sc_size);
    sc_copy->back_link = new_parent;
    sc_copy->target_node = node_ptr(nn);
    // Copies are linked in as soon as they are made, so that the failure path can reach them all
    // from new_root.
    link_in_parent(&new_root, new_parent, in_slot, shortcut_ptr(sc_copy));
    new_parent = shortcut_ptr(sc_copy);
    cursor = sc->target_node;
    in_slot = 0;
  }
  node = to_node(cursor);
  nn->back_link = new_parent;
  nn->slot_in_parent = (u8)in_slot;
  link_in_parent(&new_root, new_parent, in_slot, node_ptr(nn));
  for (int i = 0; i < FAN_OUT; i++) {
    ptr_t p = node->slots[i];
    // A kept leaf is in both trees until the old one is destroyed, so keep must take a reference
    // of its own when it returns true.
    if (p && is_leaf(p) && keep(assoc_array_ptr_to_leaf(p), data)) {
      nn->slots[i] = p;
      nn->leaves_below++;
      total++;
    }
  }
  slot = 0;
}
resume:
  for (; slot < FAN_OUT; slot++) {
    ptr_t p = node->slots[slot];
    if (p && is_meta(p)) {
      new_parent = node_ptr(nn);
      cursor = p;
      goto descend;
    }
  }
  {
    // The copy of this node is complete: compress it and tidy its links.
    compress_node(nn);
    ptr_t placed = node_ptr(nn);
    int occupants = 0;
    ptr_t only = nullptr;
    for (int i = 0; i < FAN_OUT; i++)
      if (nn->slots[i]) {
        occupants++;
        only = nn->slots[i];
      }
    if (occupants == 1 && is_shortcut(only)) {
      // A node holding just a shortcut gives way to it.
      assoc_array_shortcut *sc = to_shortcut(only);
      // A shortcut's key words hold the path from level 0, so it can start at an earlier level
      // without being rewritten; only its links change. The merge with a leading shortcut relies
      // on this too.
      sc->back_link = nn->back_link;
      sc->slot_in_parent = nn->slot_in_parent;
      link_in_parent(&new_root, sc->back_link, sc->slot_in_parent, only);
      kfree(nn);
      placed = only;
      if (sc->back_link && is_shortcut(sc->back_link)) {
        // Two shortcuts in a row: the leading one merges away.
        assoc_array_shortcut *lead = to_shortcut(sc->back_link);
        sc->back_link = lead->back_link;
        sc->slot_in_parent = lead->slot_in_parent;
        link_in_parent(&new_root, sc->back_link, sc->slot_in_parent, only);
        kfree(lead);
      }
    } else if (nn->leaves_below <= FAN_OUT && nn->back_link && is_shortcut(nn->back_link)) {
      // A node with few leaves (and so only leaves) needs no shortcut in front.
      assoc_array_shortcut *lead = to_shortcut(nn->back_link);
      nn->back_link = lead->back_link;
      nn->slot_in_parent = (u8)lead->slot_in_parent;
      link_in_parent(&new_root, nn->back_link, nn->slot_in_parent, placed);
      kfree(lead);
    }

    // Climb in both trees.
    ptr_t new_up = block_back_link(placed);
    if (new_up && is_shortcut(new_up)) new_up = to_shortcut(new_up)->back_link;
    ptr_t up = node->back_link;
    slot = node->slot_in_parent;
    if (up && is_shortcut(up)) {
      slot = to_shortcut(up)->slot_in_parent;
      up = to_shortcut(up)->back_link;
    }
    if (up) {
      node = to_node(up);
      nn = to_node(new_up);
      slot++;
      goto resume;
    }
  }

  // The old tree gives up its reference on every leaf, and kept leaves survive by the one keep
  // took. If nothing was kept, the new root is an empty node rather than null.
  edit->excised_ops = ops;
  edit->dropped_subtree = array->root_ptr;
  edit->pointer_updates[0] = {&array->root_ptr, new_root};
  // Set directly, as this edit has no count_node and the commit leaves the total alone.
  array->leaf_total = total;
  assoc_array_edit_commit(edit);
  return 0;

enomem:
  // The references keep took for the copied leaves are given back.
  destroy_subtree(new_root, ops);
  kfree(edit);
  return -ENOMEM;
}
