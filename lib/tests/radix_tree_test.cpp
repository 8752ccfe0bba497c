// Tests of the radix tree: a random sequence of inserts, deletes, lookups,
// tag changes and gang lookups against a model with the tree's invariants
// checked after every step, chunked walks (tagged chunks clipped to 32
// slots, contiguous walks, deletion during a walk) and the preload pool.
#include "nolvo/ktest.h"
#include "node_count.h"
#include "nolvo/kernel.h"
#include "nolvo/radix-tree.h"

namespace {

using node_count::live_nodes;
using node_count::nodes_ok;

// Random operations run on a tree while three parallel arrays (pool, model_item, model_tags)
// record what it should hold. After a step, compare_with_model calls check_tree, which reads the
// nodes directly through check_subtree, checks their bookkeeping and lists the entries in index
// order; that list must match the model one for one. build_pool has to run before any comparison,
// because the comparisons rely on pool being sorted and free of duplicates. The remaining cases
// build small trees by hand and state exact results. The random stream starts from a fixed seed,
// so a reported step can be reached again.
struct ktest_rng rng = {0x9e3779b9};
u32 rnd() { return ktest_rng_next(&rng); }
u32 rnd_below(u32 n) { return rnd() % n; }

// The alignment keeps the two low bits of an item's address clear; the tree uses those bits to
// tell plain pointers from value entries and internal entries.
struct item {
  u32 id;
} __aligned(4);
item items[256];

void *const NONE = nullptr;


// ---- invariants ----

struct found_entry {
  u32 index;
  void *item;
  // Bit n stands for tag n, as in model_tags, so the two compare directly.
  u8 tags;
};

// State handed down the recursion. entries goes on counting after out is full, and ok stays false
// once cleared, so one walk can report several faults.
struct tree_check {
  struct ktest *t;
  const struct xa_array *root;
  found_entry *out;
  unsigned int cap;
  unsigned int entries;
  unsigned int nodes;
  bool ok;
};

void fail(tree_check *c) { c->ok = false; }

// Goes depth first in slot order, so entries come out by ascending index. base is the first index
// the node covers and shift the width of one slot: with 64 slots per node, index 700 in a
// two-level tree is slot 10 of the top (10 << 6 = 640) and slot 60 of the leaf whose base is 640.
void check_subtree(tree_check *c, struct radix_tree_node *node, struct radix_tree_node *parent,
                   unsigned int parent_slot, unsigned int shift, u64 base) {
  c->nodes++;
  // After a wrong link or level the positions below mean nothing, so this branch ends here. The
  // top node has no parent, hence no parent_slot to compare.
  if (node->parent != parent || node->level_shift != shift || (parent && node->parent_slot != parent_slot) ||
      node->owner != c->root) {
    KT_FAIL(c->t, "node %p at %llx: bad header", node, (unsigned long long)base);
    return fail(c);
  }
  unsigned int used = 0, values = 0;
  for (unsigned int slot = 0; slot < RADIX_TREE_MAP_SIZE; slot++) {
    void *entry = node->slots[slot];
    // Needs 64 bits: in a tree tall enough for index 0xFFFFFFFF, the last slots of the top node
    // start beyond the 32-bit range.
    u64 index = base + ((u64)slot << shift);
    if (entry) used++;
    if (xa_is_value(entry)) values++;
    // A node found at shift 0 is not followed but falls through to the internal-entry check below;
    // following it would wrap the unsigned shift.
    if (xa_is_node(entry) && shift) {
      for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
        // A tag on an inner slot sums up the child: it is set exactly when at least one slot of
        // the child has that tag.
        if (node_get_mark(node, slot, tag) != node_any_mark(xa_to_node(entry), tag)) {
          KT_FAIL(c->t, "inner tag %u at %llx disagrees with the child", tag, (unsigned long long)index);
          fail(c);
        }
      }
      check_subtree(c, xa_to_node(entry), node, slot, shift - RADIX_TREE_MAP_SHIFT, index);
      continue;
    }
    u8 tags = 0;
    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
      if (node_get_mark(node, slot, tag)) tags |= (u8)(1u << tag);
    if (!entry) {
      if (tags) {
        KT_FAIL(c->t, "empty slot at %llx has tags %x", (unsigned long long)index, tags);
        fail(c);
      }
      continue;
    }
    // Items belong in leaves only, so above shift 0 anything but a node is wrong, and in a leaf
    // any internal entry is.
    if (xa_is_internal(entry) || shift) {
      KT_FAIL(c->t, "unexpected entry %p at %llx (shift %u)", entry, (unsigned long long)index, shift);
      fail(c);
    }
    if (c->entries < c->cap) c->out[c->entries] = {(u32)index, entry, tags};
    c->entries++;
  }
  // Both counters are recounted from the slots. A node with no used slot fails too, since emptying
  // a node must also remove it.
  if (used != node->used || values != node->value_count || !used) {
    KT_FAIL(c->t, "node %p: used %u/%u values %u/%u", node, node->used, used, node->value_count, values);
    fail(c);
  }
}

// Covers the three shapes a tree can have: empty, one entry at index 0 held in root->top without a
// node, and a tree of nodes.
tree_check check_tree(struct ktest *t, const struct xa_array *root, found_entry *out, unsigned int cap) {
  tree_check c = {t, root, out, cap, 0, 0, true};
  void *top = root->top;
  if (!xa_is_node(top)) {
    if (top) {
      u8 tags = 0;
      // Without a node there are no per-slot tags, so the root's tags are those of index 0.
      for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        if (radix_tree_tagged(root, tag)) tags |= (u8)(1u << tag);
      if (cap) out[0] = {0, top, tags};
      c.entries = 1;
    } else if (root->flags & XA_FLAGS_MARK_MASK) {
      KT_FAIL(t, "empty tree with root tags %x", root->flags >> ROOT_TAG_SHIFT);
      c.ok = false;
    }
    return c;
  }
  struct radix_tree_node *node = xa_to_node(top);
  check_subtree(&c, node, nullptr, 0, node->level_shift, 0);
  for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
    if (radix_tree_tagged(root, tag) != node_any_mark(node, tag)) {
      KT_FAIL(t, "root tag %u disagrees with the top node", tag);
      c.ok = false;
    }
  }
  // For example, deleting 700 from a tree with entries at 0 and 700 must bring the item at 0 back
  // into root->top.
  if (node->used == 1 && node->slots[0]) {
    KT_FAIL(t, "top node with only slot 0 should have been shrunk");
    c.ok = false;
  }
  return c;
}

// ---- the model ----

constexpr unsigned int POOL = 160;
// Position i of these arrays describes one index: pool[i] is the index, model_item[i] its item or
// null if absent, model_tags[i] its tags. The tags count only while the item is set; an insert
// resets them.
u32 pool[POOL];
void *model_item[POOL];
u8 model_tags[POOL];
found_entry found[POOL + 4];

void build_pool() {
  // Values around the level boundaries: 63, 4095 and 262143 are the last indices that one, two and
  // three levels can hold, so 64, 4096 and 262144 each force one more level.
  static const u32 fixed[] = {0, 1, 31, 32, 33, 63, 64, 127, 128, 4095, 4096, 262144, 0xFFFFFFFF};
  unsigned int n = 0;
  for (u32 v : fixed) pool[n++] = v;
  while (n < POOL) {
    // Two thirds fall below 400 and fill leaves densely, one sixth below 300000, and one sixth
    // anywhere in the 32-bit range.
    u32 v = rnd_below(3) ? rnd_below(400) : (rnd_below(2) ? rnd_below(300000) : rnd());
    bool dup = false;
    for (unsigned int i = 0; i < n; i++) dup |= pool[i] == v;
    if (!dup) pool[n++] = v;
  }
  // Insertion sort. Ascending order lets the comparisons walk model and tree side by side in one
  // pass.
  for (unsigned int i = 1; i < POOL; i++) {
    u32 v = pool[i];
    unsigned int j = i;
    for (; j && pool[j - 1] > v; j--) pool[j] = pool[j - 1];
    pool[j] = v;
  }
}

void *random_item() {
  u32 k = rnd();
  // Bit 0 picks between a value entry and a pointer. The same item may end up at several indices.
  return (k & 1) ? xa_mk_value(k >> 3) : (void *)&items[(k >> 1) % ARRAY_SIZE(items)];
}

bool compare_with_model(struct ktest *t, const struct xa_array *root) {
  tree_check c = check_tree(t, root, found, ARRAY_SIZE(found));
  unsigned int n = 0;
  for (unsigned int i = 0; i < POOL; i++) {
    if (!model_item[i]) continue;
    // n stays below POOL, so found is read within bounds even when the walk counted more entries
    // than it could store.
    if (n >= c.entries || found[n].index != pool[i] || found[n].item != model_item[i] ||
        found[n].tags != model_tags[i]) {
      KT_FAIL(t, "entry %u differs from the model (%x=%p tags %x)", n, pool[i], model_item[i], model_tags[i]);
      return false;
    }
    n++;
  }
  if (n != c.entries) {
    KT_FAIL(t, "tree holds %u entries, model %u", c.entries, n);
    return false;
  }
  return c.ok;
}

// Gang lookup of up to `max` items from `first` (tagged with `tag`, or all if tag < 0).
void check_gang(struct ktest *t, const struct xa_array *root, u32 first, unsigned int max, int tag) {
  // Sets the limit for max: callers must not ask for more than 24.
  void *results[24];
  void **slots[24];
  unsigned int n = tag < 0 ? radix_tree_gang_lookup(root, results, first, max)
                           : radix_tree_gang_lookup_tag(root, results, first, max, (unsigned int)tag);
  if (tag >= 0) {
    unsigned int ns = radix_tree_gang_lookup_tag_slot(root, slots, first, max, (unsigned int)tag);
    KT_EXPECT_EQ(t, ns, n);
    for (unsigned int k = 0; k < n && k < ns; k++) KT_EXPECT_EQ(t, *slots[k], results[k]);
  }
  unsigned int k = 0;
  for (unsigned int i = 0; i < POOL && k < max; i++) {
    if (pool[i] < first || !model_item[i]) continue;
    if (tag >= 0 && !(model_tags[i] >> tag & 1)) continue;
    if (k >= n || results[k] != model_item[i]) {
      KT_FAIL(t, "gang from %x (tag %d): item %u is %p, want %p", first, tag, k, k < n ? results[k] : nullptr,
              model_item[i]);
      return;
    }
    k++;
  }
  // Catches surplus results; missing or wrong ones were reported in the loop.
  KT_EXPECT_EQ(t, n, k);
}

// ---- cases ----

void t_random_against_model(struct ktest *t) {
  RADIX_TREE(root, GFP_KERNEL);
  build_pool();
  memset(model_item, 0, sizeof(model_item));
  memset(model_tags, 0, sizeof(model_tags));
  long base = live_nodes();

  for (unsigned int step = 0; step < 6000; step++) {
    unsigned int i = rnd_below(POOL);
    u32 index = pool[i];
    // Of nine draws, three insert, two delete, and one each goes to tags, replacement, gang lookup
    // and plain lookup.
    switch (rnd_below(9)) {
    case 0:
    case 1:
    case 2: {
      void *item = random_item();
      int err = radix_tree_insert(&root, index, item);
      KT_EXPECT_EQ(t, err, model_item[i] ? -EEXIST : 0);
      if (!model_item[i]) {
        model_item[i] = item;
        model_tags[i] = 0;
      }
      break;
    }
    case 3:
    case 4: {
      // Deleting with a wrong item leaves the entry alone.
      if (model_item[i] && rnd_below(4) == 0) {
        // items[255] serves as the wrong item, but random_item can have stored it here; then it is
        // the right one and the delete must succeed.
        KT_EXPECT_EQ(t, radix_tree_delete_item(&root, index, (void *)&items[255]), model_item[i] == &items[255] ? model_item[i] : NONE);
        if (model_item[i] == &items[255]) model_item[i] = nullptr;
        break;
      }
      KT_EXPECT_EQ(t, radix_tree_delete(&root, index), model_item[i]);
      model_item[i] = nullptr;
      model_tags[i] = 0;
      break;
    }
    case 5: {  // tags
      unsigned int tag = rnd_below(RADIX_TREE_MAX_TAGS);
      // Tags are set on present entries only, while clearing is also tried on absent ones and must
      // then return null.
      if (model_item[i] && rnd_below(2)) {
        KT_EXPECT_EQ(t, radix_tree_tag_set(&root, index, tag), model_item[i]);
        model_tags[i] |= (u8)(1u << tag);
      } else {
        KT_EXPECT_EQ(t, radix_tree_tag_clear(&root, index, tag), model_item[i]);
        model_tags[i] &= (u8)~(1u << tag);
      }
      KT_EXPECT_EQ(t, radix_tree_tag_get(&root, index, tag), (int)(model_tags[i] >> tag & 1));
      break;
    }
    case 6: {  // replace a present item in place
      if (!model_item[i]) break;
      void **slot = radix_tree_lookup_slot(&root, index);
      KT_ASSERT_TRUE(t, slot != nullptr);
      // A value replaces a value and a pointer a pointer, so the node's value_count needs no
      // change. The entry's tags must survive, as model_tags is left alone.
      void *item = xa_is_value(model_item[i]) ? xa_mk_value(rnd() >> 3) : (void *)&items[rnd_below(255)];
      radix_tree_replace_slot(&root, slot, item);
      model_item[i] = item;
      break;
    }
    case 7: {
      u32 first = rnd_below(2) ? pool[rnd_below(POOL)] : rnd();
      check_gang(t, &root, first, 1 + rnd_below(20), rnd_below(2) ? -1 : (int)rnd_below(RADIX_TREE_MAX_TAGS));
      break;
    }
    default:
      KT_EXPECT_EQ(t, radix_tree_lookup(&root, index), model_item[i]);
      KT_EXPECT_EQ(t, radix_tree_lookup_slot(&root, index) != nullptr, model_item[i] != nullptr);
      break;
    }
    if (!compare_with_model(t, &root)) {
      KT_FAIL(t, "after step %u", step);
      return;
    }
  }

  // Every tagged entry through a full tagged walk.
  for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
    struct radix_tree_chunk_iter iter;
    void **slot;
    unsigned int i = 0;
    radix_tree_for_each_tagged(slot, &root, &iter, 0, tag) {
      while (i < POOL && !(model_item[i] && (model_tags[i] >> tag & 1))) i++;
      KT_ASSERT_LT(t, i, POOL);
      KT_EXPECT_EQ(t, iter.index, pool[i]);
      KT_EXPECT_EQ(t, *slot, model_item[i]);
      i++;
    }
    while (i < POOL && !(model_item[i] && (model_tags[i] >> tag & 1))) i++;
    // No tagged entry may remain after the last one the walk returned.
    KT_EXPECT_EQ(t, i, POOL);
  }

  for (unsigned int i = 0; i < POOL; i++)
    if (model_item[i]) KT_EXPECT_EQ(t, radix_tree_delete(&root, pool[i]), model_item[i]);
  KT_EXPECT_TRUE(t, radix_tree_empty(&root));
  KT_EXPECT_EQ(t, root.flags & XA_FLAGS_MARK_MASK, 0u);
  // With the tree empty, the count of live nodes must be back where it was before the first
  // insert.
  KT_EXPECT_TRUE(t, nodes_ok(base));
}

void t_insert_occupied(struct ktest *t) {
  RADIX_TREE(root, GFP_KERNEL);
  KT_EXPECT_EQ(t, radix_tree_insert(&root, 0, &items[1]), 0);
  KT_EXPECT_EQ(t, root.top, (void *)&items[1]);  // index 0 alone lives in the root
  KT_EXPECT_EQ(t, radix_tree_insert(&root, 0, &items[2]), -EEXIST);
  KT_EXPECT_EQ(t, radix_tree_insert(&root, 700, &items[3]), 0);
  KT_EXPECT_EQ(t, radix_tree_insert(&root, 700, &items[4]), -EEXIST);
  KT_EXPECT_EQ(t, radix_tree_lookup(&root, 0), (void *)&items[1]);
  KT_EXPECT_EQ(t, radix_tree_lookup(&root, 700), (void *)&items[3]);
  KT_EXPECT_EQ(t, radix_tree_lookup(&root, 701), NONE);
  // This index lies beyond the 0 to 4095 that the two levels cover; it must miss, not wrap onto a
  // present slot.
  KT_EXPECT_EQ(t, radix_tree_lookup(&root, 0xFFFFFFFF), NONE);
  // Tags on index 0 survive the tree growing and shrinking around it.
  radix_tree_tag_set(&root, 0, 1);
  KT_EXPECT_EQ(t, radix_tree_delete(&root, 700), (void *)&items[3]);
  KT_EXPECT_EQ(t, root.top, (void *)&items[1]);
  KT_EXPECT_EQ(t, radix_tree_tag_get(&root, 0, 1), 1);
  KT_EXPECT_TRUE(t, radix_tree_tagged(&root, 1));
  KT_EXPECT_EQ(t, radix_tree_insert(&root, 5, &items[5]), 0);
  KT_EXPECT_EQ(t, radix_tree_tag_get(&root, 0, 1), 1);
  KT_EXPECT_EQ(t, radix_tree_tag_get(&root, 5, 1), 0);
  KT_EXPECT_EQ(t, radix_tree_delete(&root, 0), (void *)&items[1]);
  KT_EXPECT_FALSE(t, radix_tree_tagged(&root, 1));
  KT_EXPECT_EQ(t, radix_tree_delete(&root, 5), (void *)&items[5]);
  KT_EXPECT_TRUE(t, radix_tree_empty(&root));
}

void t_tagged_chunks(struct ktest *t) {
  RADIX_TREE(root, GFP_KERNEL);
  for (u32 i = 0; i < 64; i++) {
    radix_tree_insert(&root, 64 + i, &items[i]);
    radix_tree_tag_set(&root, 64 + i, 0);
  }
  // A tagged chunk starting in the first half of a leaf holds at most 32 slots.
  struct radix_tree_chunk_iter iter;
  radix_tree_iter_init(&iter, 64 + 5);
  void **slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 0);
  KT_ASSERT_TRUE(t, slot != nullptr);
  KT_EXPECT_EQ(t, iter.index, 69u);
  // chunk_end is exclusive: the chunk covers 69 to 100.
  KT_EXPECT_EQ(t, iter.chunk_end, 69u + 32);
  unsigned int n = 1;
  while ((slot = radix_tree_next_slot(slot, &iter, RADIX_TREE_ITER_TAGGED))) n++;
  KT_EXPECT_EQ(t, n, 32u);
  // From the second half the chunk runs to the end of the leaf.
  radix_tree_iter_init(&iter, 64 + 40);
  slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 0);
  KT_ASSERT_TRUE(t, slot != nullptr);
  n = 1;
  while ((slot = radix_tree_next_slot(slot, &iter, RADIX_TREE_ITER_TAGGED))) n++;
  // The walk starts at 104, so 128 - 104 = 24 slots are left in the leaf.
  KT_EXPECT_EQ(t, n, 24u);
  KT_EXPECT_EQ(t, iter.chunk_end, 128u);

  // A contiguous walk stops at the first hole.
  radix_tree_delete(&root, 70);
  radix_tree_iter_init(&iter, 64);
  slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_CONTIG);
  KT_ASSERT_TRUE(t, slot != nullptr);
  n = 1;
  while ((slot = radix_tree_next_slot(slot, &iter, RADIX_TREE_ITER_CONTIG))) n++;
  // Indices 64 to 69; the hole is at 70.
  KT_EXPECT_EQ(t, n, 6u);
  // Asking for another chunk must not step over the hole.
  KT_EXPECT_EQ(t, radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_CONTIG), (void **)nullptr);

  // Deleting during a walk, with a resume in between.
  unsigned int seen = 0;
  radix_tree_for_each_slot(slot, &root, &iter, 0) {
    radix_tree_iter_delete(&root, &iter, slot);
    // Resuming gives up the current chunk, so the walk has to look up its next position afresh in
    // a tree that has just lost entries.
    if (++seen % 10 == 0) slot = radix_tree_iter_resume(slot, &iter);
  }
  // 64 entries less the one deleted at 70, each seen once.
  KT_EXPECT_EQ(t, seen, 63u);
  KT_EXPECT_TRUE(t, radix_tree_empty(&root));
}

void t_preload(struct ktest *t) {
  // The pool may hold what another user preloaded.
  radix_tree_cpu_dead(0);
  // Taken after the pool is drained, so that the later differences count only this case's nodes.
  long base = live_nodes();
  KT_EXPECT_EQ(t, radix_tree_preload(GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, nodes_ok(base + RADIX_TREE_PRELOAD_SIZE));
  // Filling a full pool allocates nothing more.
  KT_EXPECT_EQ(t, radix_tree_maybe_preload(GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, radix_tree_maybe_preload(GFP_ATOMIC), 0);
  KT_EXPECT_TRUE(t, nodes_ok(base + RADIX_TREE_PRELOAD_SIZE));
  // A non-sleeping tree takes its nodes from the cache first, the pool after.
  RADIX_TREE(root, GFP_ATOMIC);
  // 1000000 lies between 64^3 and 64^4, so this single insert needs a path of four nodes.
  KT_EXPECT_EQ(t, radix_tree_insert(&root, 1000000, &items[0]), 0);
  KT_EXPECT_EQ(t, radix_tree_lookup(&root, 1000000), (void *)&items[0]);
  radix_tree_delete(&root, 1000000);
  radix_tree_cpu_dead(0);
  KT_EXPECT_TRUE(t, nodes_ok(base));
}

// Only the random case draws from rng, so adding or reordering the others leaves its sequence
// unchanged.
const struct ktest_case radix_tree_cases[] = {
    KTEST_CASE(t_random_against_model),
    KTEST_CASE(t_insert_occupied),
    KTEST_CASE(t_tagged_chunks),
    KTEST_CASE(t_preload),
};

} // namespace

KTEST_SUITE(radix_tree, radix_tree_cases);
