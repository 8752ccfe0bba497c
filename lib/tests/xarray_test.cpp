// Tests of the extensible array: a long random sequence against a simple
// model with the tree's invariants checked after every step, allocating
// arrays, marks, the advanced walking state, and the edge cases (index 0
// in `top`, the top index, zero entries, refused internal entries, cyclic
// allocation wrap, nodes going through RCU).
#include "nolvo/ktest.h"
#include "node_count.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/kernel.h"
#include "nolvo/xarray.h"

namespace {

using node_count::live_nodes;
using node_count::nodes_ok;

// ---- deterministic random numbers ----

struct ktest_rng rng = {0x2545f491};
// All random draws share this one generator, seeded with a constant, so a failing step number
// comes back on the next run as long as the same draws happen before it. Adding or removing a draw
// anywhere changes the sequence for everything that follows.
u32 rnd() { return ktest_rng_next(&rng); }
u32 rnd_below(u32 n) { return rnd() % n; }

// Aligned objects to store as pointer entries.
struct item {
  u32 id;
} __aligned(4);
// Only the addresses serve as entries. The alignment of 4 keeps their two low bits clear, which is
// where value and internal entries carry their tag.
item items[64];

// Wraps around the 64 items, so any number may be passed, but 1 and 65 give the same entry.
void *pointer_entry(u32 k) { return &items[k % ARRAY_SIZE(items)]; }

// The empty entry, typed for the checks.
void *const NONE = nullptr;



// ---- tree invariants ----

struct walk_result {
  // Nodes reachable from the top. Callers compare this with the count of live nodes, which exposes
  // a node that was unlinked but not freed.
  unsigned int nodes;
  // Under a top node this counts on past the capacity of the output, so a caller can tell that
  // entries were left out.
  unsigned int entries;
  bool ok;
};

struct expected_entry {
  u32 index;
  void *entry;
  u8 marks;  // bit m: mark m (the free mark of an allocating array excluded)
};

// Checks one node and its subtree; appends the entries found (in index order) to `out`.
void check_node(struct ktest *t, struct xa_array *xa, struct radix_tree_node *node,
                struct radix_tree_node *parent, unsigned int parent_slot, unsigned int shift,
                u64 base, expected_entry *out, unsigned int cap, walk_result *r) {
  r->nodes++;
  // A node that fails here is not descended into: with a wrong shift or position, the indices
  // worked out for its slots would mean nothing.
  if (node->owner != xa || node->parent != parent || node->level_shift != shift ||
      (parent && node->parent_slot != parent_slot)) {
    KT_FAIL(t, "node %p: owner %p parent %p/%u shift %u, want %p %p/%u %u", node, node->owner,
            node->parent, node->parent_slot, node->level_shift, xa, parent, parent_slot, shift);
    r->ok = false;
    return;
  }
  // Recounted from the slots and compared with the node's own counters after the loop.
  unsigned int used = 0, values = 0;
  for (unsigned int slot = 0; slot < XA_CHUNK_SIZE; slot++) {
    void *entry = node->slots[slot];
    // Slot 3 at shift 6 under base 4096 starts at 4096 + 192 = 4288. The sum is 64 bits wide
    // because at shift 30 slot 4 already starts at 2^32, past the last index.
    u64 index = base + ((u64)slot << shift);
    // A zero entry is not null, so it counts as used although it reads as empty.
    if (entry) used++;
    if (xa_is_value(entry)) values++;
    for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
      bool bit = node_get_mark(node, slot, mark);
      bool free_mark = mark == XA_FREE_MARK && xa_track_free(xa);
      bool want;
      // A slot that leads to a child must carry a mark exactly when some slot of the child does;
      // marked searches rely on this to skip whole subtrees.
      if (xa_is_node(entry) && shift) {
        want = node_any_mark(xa_to_node(entry), mark);
      } else if (free_mark) {
        // With free tracking, an empty slot at any level carries the free mark, so an absent
        // subtree counts as free. A reserved index holds a zero entry and must not carry it.
        want = !entry;
      } else {
        want = false;  // leaf marks are compared with the model below
        // What remains is an empty slot, which must have no marks; one left there would make a
        // marked search stop at nothing.
        if (entry) continue;
      }
      if (bit != want) {
        KT_FAIL(t, "index %llx (shift %u slot %u): mark %u is %d, want %d", (unsigned long long)index,
                shift, slot, mark, bit, want);
        r->ok = false;
      }
    }
    if (!entry) continue;
    // At shift 0 there is no level below, so a node entry found there is not followed and falls
    // through to the internal-entry check.
    if (xa_is_node(entry) && shift) {
      check_node(t, xa, xa_to_node(entry), node, slot, shift - XA_CHUNK_SHIFT, index, out, cap, r);
      continue;
    }
    // Zero entries are the one internal kind that may rest in the tree. Retry and sibling entries
    // are reported here.
    if (xa_is_internal(entry) && !xa_is_zero(entry)) {
      KT_FAIL(t, "index %llx holds internal entry %p", (unsigned long long)index, entry);
      r->ok = false;
    }
    if (r->entries < cap) {
      u8 marks = 0;
      for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++)
        if (node_get_mark(node, slot, mark)) marks |= (u8)(1u << mark);
      out[r->entries] = {(u32)index, entry, marks};
    }
    r->entries++;
  }
  // A node without a used slot is an error too, since it should have been freed when its last
  // entry went. Cases that create empty nodes on purpose therefore cannot call this check while
  // those exist.
  if (used != node->used || values != node->value_count || !used) {
    KT_FAIL(t, "node %p: used %u values %u, counted %u %u", node, node->used, node->value_count,
            used, values);
    r->ok = false;
  }
}

// Walks the whole array; fills `out` with its entries in index order.
walk_result check_array(struct ktest *t, struct xa_array *xa, expected_entry *out, unsigned int cap) {
  walk_result r = {0, 0, true};
  void *top = xa->top;
  // Without a node, the top itself is the entry of index 0, and its marks are read from the
  // array's summary bits. With a capacity of 0 this entry is neither recorded nor counted.
  if (!xa_is_node(top)) {
    if (top && cap) {
      u8 marks = 0;
      for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++)
        if (xa_marked(xa, mark)) marks |= (u8)(1u << mark);
      out[0] = {0, top, marks};
      r.entries = 1;
    }
    return r;
  }
  struct radix_tree_node *node = xa_to_node(top);
  // The top node's own shift is passed as the expected one, as the height is not known beforehand.
  // From there down each level must be exactly one chunk shift lower.
  check_node(t, xa, node, nullptr, 0, node->level_shift, 0, out, cap, &r);
  // The array's summary bit for a mark must agree with the top node, just as a parent slot agrees
  // with its child.
  for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
    if (xa_marked(xa, mark) != node_any_mark(node, mark)) {
      KT_FAIL(t, "summary bit of mark %u is %d", mark, xa_marked(xa, mark));
      r.ok = false;
    }
  }
  // A top node with only slot 0 in use would have been shrunk (a zero
  // entry stored at index 0 gets a leaf, as `top` may not hold it).
  void *first = node->slots[0];
  // Slot 0 covers the lowest indices, so a lone child there, or a lone entry at index 0, could
  // take the top's place without any index changing.
  if (node->used == 1 && first && (xa_is_node(first) || (!node->level_shift && !xa_is_zero(first)))) {
    KT_FAIL(t, "top node %p should have been shrunk", node);
    r.ok = false;
  }
  return r;
}

// ---- the model: a sorted pool of interesting indices ----

constexpr unsigned int POOL = 192;
// Strictly ascending once built. The entry and mark arrays run parallel to it, and the random case
// changes the array only at these indices.
u32 pool[POOL];
// Null means that the index is absent, so the entries stored by the random case must not be null.
void *model_entry[POOL];
// Stays 0 wherever the model has no entry; each step of the random case keeps it so.
u8 model_marks[POOL];
// Has 8 places more than the model can fill, so a few surplus entries can still be recorded.
expected_entry seen[POOL + 8];

void build_pool() {
  // Mostly both sides of the points where the tree grows a level (64, 4096, 262144, 2^24, 2^30),
  // plus the ends of the index range. These are not checked for duplicates, so a value added here
  // must be new.
  static const u32 fixed[] = {0,          1,          2,          62,         63,
                              64,         65,         4095,       4096,       4097,
                              262143,     262144,     16777215,   16777216,   0x3FFFFFFF,
                              0x40000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFC0, 0xFFFFFFFE,
                              0xFFFFFFFF};
  unsigned int n = 0;
  for (u32 v : fixed) pool[n++] = v;
  while (n < POOL) {
    u32 v;
    // Mixes index densities: below 300 shares five leaves, below 70000 spreads over three levels,
    // the third range crowds the last 4096 indices, and the rest may fall anywhere.
    switch (rnd_below(4)) {
    case 0: v = rnd_below(300); break;
    case 1: v = rnd_below(70000); break;
    case 2: v = 0xFFFFF000u + rnd_below(0x1000); break;
    default: v = rnd(); break;
    }
    bool dup = false;
    for (unsigned int i = 0; i < n; i++) dup |= pool[i] == v;
    // A duplicate is dropped and drawn again, so the loop ends only with 192 distinct indices.
    if (!dup) pool[n++] = v;
  }
  // Insertion sort: the pool is small.
  for (unsigned int i = 1; i < POOL; i++) {
    u32 v = pool[i];
    unsigned int j = i;
    for (; j && pool[j - 1] > v; j--) pool[j] = pool[j - 1];
    pool[j] = v;
  }
}

// Finds the first pool index not below the one sought. If all are smaller, `lo` ends at POOL,
// which is why the bound is tested before the read. Returns -1 when absent.
int pool_find(u32 index) {
  unsigned int lo = 0, hi = POOL;
  while (lo < hi) {
    unsigned int mid = (lo + hi) / 2;
    if (pool[mid] < index)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < POOL && pool[lo] == index ? (int)lo : -1;
}

// Bit 0 picks the kind. The value is shifted down to 30 bits, within the 31 that a value entry can
// hold.
void *random_entry() {
  u32 k = rnd();
  return (k & 1) ? xa_mk_value(k >> 2) : pointer_entry(k >> 1);
}

bool model_matches(xa_mark_t filter, unsigned int i) {
  if (!model_entry[i]) return false;
  // A filter that is not a mark number, such as XA_PRESENT, accepts any entry. Otherwise the shift
  // binds before the mask, so this tests bit `filter`.
  return filter >= XA_MAX_MARKS || (model_marks[i] >> filter & 1);
}

// Walks [start, max] with xa_find/xa_find_after and with the model.
void check_range_walk(struct ktest *t, struct xa_array *xa, u32 start, u32 max, xa_mark_t filter) {
  // Cursor into the sorted pool; it advances in step with the array's own walk.
  unsigned int i = 0;
  while (i < POOL && pool[i] < start) i++;
  u32 index = start;
  void *entry = xa_find(xa, &index, max, filter);
  for (;;) {
    while (i < POOL && pool[i] <= max && !model_matches(filter, i)) i++;
    bool model_has = i < POOL && pool[i] <= max;
    // Both sides must run out together. If only one has more, that is the failure; in either case
    // the walk is over.
    if (!model_has || !entry) {
      if (model_has != (entry != nullptr))
        KT_FAIL(t, "walk [%x,%x] filter %u: model %s, array %s at %x", start, max, filter,
                model_has ? "has more" : "ended", entry ? "has more" : "ended", index);
      return;
    }
    if (index != pool[i] || entry != model_entry[i]) {
      KT_FAIL(t, "walk [%x,%x] filter %u: got %x=%p, want %x=%p", start, max, filter, index, entry,
              pool[i], model_entry[i]);
      return;
    }
    i++;
    // Continues from the index that the previous find wrote back, so a wrong index there shows up
    // in the next comparison as well.
    entry = xa_find_after(xa, &index, max, filter);
  }
}

bool check_against_model(struct ktest *t, struct xa_array *xa) {
  walk_result r = check_array(t, xa, seen, ARRAY_SIZE(seen));
  unsigned int n = 0;
  for (unsigned int i = 0; i < POOL; i++) {
    if (!model_entry[i]) continue;
    // Both lists are in index order, so the nth entry of the model must be the nth found. The
    // count is tested first because `seen` still holds results of earlier calls beyond it.
    if (n >= r.entries || seen[n].index != pool[i] || seen[n].entry != model_entry[i] ||
        seen[n].marks != model_marks[i]) {
      KT_FAIL(t, "entry %u: array %x=%p/%x, model %x=%p/%x", n, n < r.entries ? seen[n].index : 0,
              n < r.entries ? seen[n].entry : nullptr, n < r.entries ? seen[n].marks : 0, pool[i],
              model_entry[i], model_marks[i]);
      return false;
    }
    n++;
  }
  // Catches surplus entries that lie after the model's last one; an earlier surplus has already
  // failed the comparison above.
  if (n != r.entries) {
    KT_FAIL(t, "array holds %u entries, model %u", r.entries, n);
    return false;
  }
  // Entries may all match while a count or mark inside the tree is wrong, so the structural result
  // decides last.
  return r.ok;
}

// ---- cases ----

void t_random_against_model(struct ktest *t) {
  DEFINE_XA_ARRAY(xa);
  build_pool();
  memset(model_entry, 0, sizeof(model_entry));
  memset(model_marks, 0, sizeof(model_marks));
  // Nodes alive before the case are subtracted out, so later counts concern this array alone.
  long base_nodes = live_nodes();

  for (unsigned int step = 0; step < 4000; step++) {
    unsigned int i = rnd_below(POOL);
    u32 index = pool[i];
    // Of ten equally likely draws, three store and two erase; insert, exchange, marks, range walk
    // and lookup get one each.
    switch (rnd_below(10)) {
    case 0:
    case 1:
    case 2: {  // store
      void *entry = random_entry();
      void *old = xa_store(&xa, index, entry, GFP_KERNEL);
      KT_EXPECT_EQ(t, old, model_entry[i]);
      // A new entry starts without marks, while replacing an existing entry keeps the marks it
      // had.
      if (!model_entry[i]) model_marks[i] = 0;
      model_entry[i] = entry;
      break;
    }
    case 3:
    case 4: {  // erase
      KT_EXPECT_EQ(t, xa_erase(&xa, index), model_entry[i]);
      model_entry[i] = nullptr;
      model_marks[i] = 0;
      break;
    }
    case 5: {  // insert
      void *entry = random_entry();
      int err = xa_insert(&xa, index, entry, GFP_KERNEL);
      KT_EXPECT_EQ(t, err, model_entry[i] ? -EBUSY : 0);
      if (!model_entry[i]) {
        model_entry[i] = entry;
        model_marks[i] = 0;
      }
      break;
    }
    case 6: {  // compare-and-exchange, right or wrong old entry
      void *entry = random_entry();
      // The wrong guess may by chance be the stored pointer, so the model follows the returned
      // entry rather than the coin toss. On an empty index a null guess matches and the exchange
      // stores.
      void *old = rnd_below(2) ? model_entry[i] : pointer_entry(63);
      void *curr = xa_cmpxchg(&xa, index, old, entry, GFP_KERNEL);
      KT_EXPECT_EQ(t, curr, model_entry[i]);
      if (curr == old) {
        if (!model_entry[i]) model_marks[i] = 0;
        model_entry[i] = entry;
      }
      break;
    }
    case 7: {  // marks
      xa_mark_t mark = rnd_below(XA_MAX_MARKS);
      if (rnd_below(2)) {
        xa_set_mark(&xa, index, mark);
        // Setting a mark on an empty index must have no effect, so the model changes only where an
        // entry exists.
        if (model_entry[i]) model_marks[i] |= (u8)(1u << mark);
      } else {
        xa_clear_mark(&xa, index, mark);
        model_marks[i] &= (u8)~(1u << mark);
      }
      KT_EXPECT_EQ(t, xa_get_mark(&xa, index, mark), (bool)(model_marks[i] >> mark & 1));
      break;
    }
    case 8: {  // range walk
      // One start in three is any index at all, so walks also begin in gaps between pool entries.
      // The swap then puts the bounds in order.
      u32 a = rnd_below(3) ? pool[rnd_below(POOL)] : rnd(), b = pool[rnd_below(POOL)];
      if (a > b) nv::swap(a, b);
      xa_mark_t filter = rnd_below(2) ? XA_PRESENT : rnd_below(XA_MAX_MARKS);
      check_range_walk(t, &xa, a, b, filter);
      break;
    }
    default: {  // lookups, in and out of the pool
      KT_EXPECT_EQ(t, xa_load(&xa, index), model_entry[i]);
      u32 other = rnd();
      int j = pool_find(other);
      // A random index is rarely in the pool; when it is, the model's entry is expected instead of
      // null.
      KT_EXPECT_EQ(t, xa_load(&xa, other), j < 0 ? nullptr : model_entry[j]);
      break;
    }
    }
    // Runs after read-only steps too, so the reported step is the one that did the damage.
    if (!check_against_model(t, &xa)) {
      KT_FAIL(t, "after step %u", step);
      return;
    }
    // True at steps 499, 999 and so on up to 3999. The tree check sees only reachable nodes; this
    // comparison also finds leaked ones.
    if (step % 500 == 499) {
      walk_result r = check_array(t, &xa, seen, ARRAY_SIZE(seen));
      KT_EXPECT_TRUE(t, nodes_ok(base_nodes + (long)r.nodes));
    }
  }

  // A bounded extract matches the model's first entries.
  void *dst[16];
  unsigned int n = xa_extract(&xa, dst, 0, 0xFFFFFFFFu, ARRAY_SIZE(dst), XA_PRESENT);
  unsigned int k = 0;
  for (unsigned int i = 0; i < POOL && k < n; i++)
    if (model_entry[i]) KT_EXPECT_EQ(t, dst[k++], model_entry[i]);
  // Fails if the extract returned more entries than the model holds.
  KT_EXPECT_EQ(t, k, n);
  KT_EXPECT_EQ(t, xa_extract(&xa, dst, 0, 0xFFFFFFFFu, 0, XA_PRESENT), 0u);

  xa_destroy(&xa);
  KT_EXPECT_TRUE(t, xa_empty(&xa));
  KT_EXPECT_TRUE(t, nodes_ok(base_nodes));
}

void t_index_zero_in_top(struct ktest *t) {
  DEFINE_XA_ARRAY(xa);
  long base = live_nodes();
  void *a = xa_mk_value(7), *b = pointer_entry(1);
  KT_EXPECT_EQ(t, xa_store(&xa, 0, a, GFP_KERNEL), NONE);
  KT_EXPECT_EQ(t, xa.top, a);  // no node for index 0 alone
  KT_EXPECT_TRUE(t, nodes_ok(base));

  KT_EXPECT_EQ(t, xa_store(&xa, 1, b, GFP_KERNEL), NONE);
  // An assertion rather than an expectation, because the lines below dereference the top as a
  // node.
  KT_ASSERT_TRUE(t, xa_is_node(xa.top));
  struct radix_tree_node *leaf = xa_to_node(xa.top);
  KT_EXPECT_EQ(t, leaf->level_shift, 0);
  KT_EXPECT_EQ(t, leaf->slots[0], a);
  KT_EXPECT_EQ(t, leaf->slots[1], b);
  KT_EXPECT_EQ(t, leaf->used, 2);
  // Only `a` is a value entry; `b` is a pointer, so it counts as used but not as a value.
  KT_EXPECT_EQ(t, leaf->value_count, 1);
  KT_EXPECT_TRUE(t, nodes_ok(base + 1));

  KT_EXPECT_EQ(t, xa_erase(&xa, 1), b);
  KT_EXPECT_EQ(t, xa.top, a);  // shrunk back
  // Readers still inside the old node are sent back to the top.
  KT_EXPECT_EQ(t, leaf->slots[0], XA_RETRY_ENTRY);
  KT_EXPECT_EQ(t, leaf->owner, XA_NODE_FREED);
  KT_EXPECT_TRUE(t, nodes_ok(base));
  KT_EXPECT_EQ(t, xa_load(&xa, 0), a);
  KT_EXPECT_EQ(t, xa_load(&xa, 1), NONE);
  KT_EXPECT_EQ(t, xa_erase(&xa, 0), a);
  KT_EXPECT_TRUE(t, xa_empty(&xa));
}

void t_top_index(struct ktest *t) {
  DEFINE_XA_ARRAY(xa);
  long base = live_nodes();
  void *e = pointer_entry(3);
  KT_EXPECT_EQ(t, xa_store(&xa, 0xFFFFFFFFu, e, GFP_KERNEL), NONE);
  KT_ASSERT_TRUE(t, xa_is_node(xa.top));
  // Each level resolves 6 bits, so a 32-bit index needs shifts 30, 24, 18, 12, 6 and 0.
  KT_EXPECT_EQ(t, xa_to_node(xa.top)->level_shift, 30);
  KT_EXPECT_TRUE(t, nodes_ok(base + 6));  // six levels
  KT_EXPECT_EQ(t, xa_load(&xa, 0xFFFFFFFFu), e);
  // This index shares the leaf of the stored entry, so the lookup goes all the way down.
  // 0x7FFFFFFF falls in slot 1 of the top node, not 3, and ends there.
  KT_EXPECT_EQ(t, xa_load(&xa, 0xFFFFFFFEu), NONE);
  KT_EXPECT_EQ(t, xa_load(&xa, 0x7FFFFFFFu), NONE);

  u32 index = 0;
  KT_EXPECT_EQ(t, xa_find(&xa, &index, 0xFFFFFFFFu, XA_PRESENT), e);
  KT_EXPECT_EQ(t, index, 0xFFFFFFFFu);
  // Nothing lies after the last index.
  KT_EXPECT_EQ(t, xa_find_after(&xa, &index, 0xFFFFFFFFu, XA_PRESENT), NONE);
  KT_EXPECT_EQ(t, index, 0xFFFFFFFFu);
  index = 0;
  KT_EXPECT_EQ(t, xa_find(&xa, &index, 0xFFFFFFFEu, XA_PRESENT), NONE);

  xa_set_mark(&xa, 0xFFFFFFFFu, XA_MARK_2);
  index = 5;
  KT_EXPECT_EQ(t, xa_find(&xa, &index, 0xFFFFFFFFu, XA_MARK_2), e);
  KT_EXPECT_EQ(t, index, 0xFFFFFFFFu);

  KT_EXPECT_EQ(t, xa_erase(&xa, 0xFFFFFFFFu), e);
  KT_EXPECT_TRUE(t, xa_empty(&xa));
  // Erasing the last marked entry must clear the mark all the way up to the array's summary bit.
  KT_EXPECT_FALSE(t, xa_marked(&xa, XA_MARK_2));
  KT_EXPECT_TRUE(t, nodes_ok(base));
}

void t_allocating_array(struct ktest *t) {
  DEFINE_XA_ARRAY_ALLOC(xa);
  long base = live_nodes();
  // A number that no allocation below returns, so a call that fails to write the id is noticed.
  u32 id = 99;
  // Storing null reserves the index with a zero entry.
  KT_EXPECT_EQ(t, xa_store(&xa, 3, nullptr, GFP_KERNEL), NONE);
  KT_EXPECT_EQ(t, xa_load(&xa, 3), NONE);
  KT_EXPECT_EQ(t, xa_insert(&xa, 3, pointer_entry(1), GFP_KERNEL), -EBUSY);
  // Index 3 is missing because it was reserved above.
  static const u32 wants[] = {0, 1, 2, 4};
  for (u32 want : wants) {
    KT_EXPECT_EQ(t, xa_alloc(&xa, &id, pointer_entry(want), xa_limit_32b, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, id, want);
  }
  // Present walks skip the reserved index.
  u32 index = 2;
  KT_EXPECT_EQ(t, xa_find_after(&xa, &index, 100, XA_PRESENT), pointer_entry(4));
  KT_EXPECT_EQ(t, index, 4u);
  // Erasing frees the index again; the lowest free index is handed out.
  KT_EXPECT_EQ(t, xa_erase(&xa, 3), NONE);
  KT_EXPECT_EQ(t, xa_alloc(&xa, &id, pointer_entry(3), xa_limit_32b, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, id, 3u);
  // A full range.
  KT_EXPECT_EQ(t, xa_alloc(&xa, &id, nullptr, XA_LIMIT(0, 4), GFP_KERNEL), -EBUSY);
  // Allocating with null reserves the index just as storing null does, which is why the same
  // one-index range is full on the next try.
  KT_EXPECT_EQ(t, xa_alloc(&xa, &id, nullptr, XA_LIMIT(7, 7), GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, id, 7u);
  KT_EXPECT_EQ(t, xa_alloc(&xa, &id, nullptr, XA_LIMIT(7, 7), GFP_KERNEL), -EBUSY);
  // Allocation far beyond the tree.
  KT_EXPECT_EQ(t, xa_alloc(&xa, &id, pointer_entry(9), XA_LIMIT(0xFFFFFFF0u, 0xFFFFFFFFu), GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, id, 0xFFFFFFF0u);
  xa_destroy(&xa);
  // Once emptied, the array must show free space again at the top, or later allocations would find
  // none.
  KT_EXPECT_TRUE(t, xa_marked(&xa, XA_FREE_MARK));
  KT_EXPECT_TRUE(t, nodes_ok(base));

  // Allocation from 1: index 0 counts as used.
  DEFINE_XA_ARRAY_ALLOC1(xa1);
  KT_EXPECT_EQ(t, xa_alloc(&xa1, &id, pointer_entry(1), xa_limit_32b, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, id, 1u);
  KT_EXPECT_EQ(t, xa_load(&xa1, 0), NONE);
  KT_EXPECT_EQ(t, xa_alloc(&xa1, &id, pointer_entry(2), xa_limit_32b, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, id, 2u);
  KT_EXPECT_EQ(t, xa_erase(&xa1, 1), pointer_entry(1));
  KT_EXPECT_EQ(t, xa_erase(&xa1, 2), pointer_entry(2));
  KT_EXPECT_TRUE(t, xa_empty(&xa1));
  // With index 0 taken by definition, the summary bit is clear when this array is empty, yet the
  // next allocation must still succeed and give 1.
  KT_EXPECT_FALSE(t, xa_marked(&xa1, XA_FREE_MARK));
  KT_EXPECT_EQ(t, xa_alloc(&xa1, &id, pointer_entry(1), xa_limit_32b, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, id, 1u);
  xa_destroy(&xa1);
  KT_EXPECT_TRUE(t, nodes_ok(base));
}

// Random allocation and freeing: each allocation gets the lowest free index.
void t_random_allocation(struct ktest *t) {
  DEFINE_XA_ARRAY_ALLOC(xa);
  // Covers eleven leaves (700 / 64, rounded up), so the free marks of a parent level are exercised
  // as well.
  constexpr u32 RANGE = 700;
  static bool used[RANGE];
  // Static storage keeps its contents between runs, so it is cleared to match the new, empty
  // array.
  memset(used, 0, sizeof(used));
  long base = live_nodes();
  for (unsigned int step = 0; step < 3000; step++) {
    u32 min = rnd_below(4) ? 0 : rnd_below(RANGE);
    if (rnd_below(3)) {
      u32 id = 0, want = min;
      while (want < RANGE && used[want]) want++;
      // Three in four allocations pass null and only reserve the index; the model treats both
      // kinds as used.
      int err = xa_alloc(&xa, &id, rnd_below(4) ? nullptr : pointer_entry(step), XA_LIMIT(min, RANGE - 1), GFP_KERNEL);
      if (want == RANGE) {
        KT_EXPECT_EQ(t, err, -EBUSY);
      } else {
        KT_EXPECT_EQ(t, err, 0);
        KT_EXPECT_EQ(t, id, want);
        used[want] = true;
      }
    } else {
      u32 id = rnd_below(RANGE);
      // The index may already be free; erasing it then changes nothing, and the model agrees.
      xa_erase(&xa, id);
      used[id] = false;
    }
    // With capacity 0 nothing is recorded. What matters here is the structure, above all that free
    // marks sit on exactly the empty slots.
    if (!check_array(t, &xa, seen, 0).ok) {
      KT_FAIL(t, "after step %u", step);
      return;
    }
  }
  xa_destroy(&xa);
  KT_EXPECT_TRUE(t, nodes_ok(base));
}

void t_alloc_cyclic(struct ktest *t) {
  DEFINE_XA_ARRAY_ALLOC(xa);
  u32 id, next = 0xFFFFFFFEu;
  // The cursor at the top of the range.
  KT_EXPECT_EQ(t, xa_alloc_cyclic(&xa, &id, pointer_entry(1), XA_LIMIT(10, 0xFFFFFFFFu), &next, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, id, 0xFFFFFFFEu);
  KT_EXPECT_EQ(t, xa_alloc_cyclic(&xa, &id, pointer_entry(2), XA_LIMIT(10, 0xFFFFFFFFu), &next, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, id, 0xFFFFFFFFu);
  KT_EXPECT_EQ(t, next, 0u);
  KT_EXPECT_TRUE(t, xa.flags & XA_FLAGS_ALLOC_WRAPPED);
  // The next successful allocation reports the wrap.
  KT_EXPECT_EQ(t, xa_alloc_cyclic(&xa, &id, pointer_entry(3), XA_LIMIT(10, 0xFFFFFFFFu), &next, GFP_KERNEL), 1);
  KT_EXPECT_EQ(t, id, 10u);
  KT_EXPECT_FALSE(t, xa.flags & XA_FLAGS_ALLOC_WRAPPED);
  KT_EXPECT_EQ(t, xa_alloc_cyclic(&xa, &id, pointer_entry(4), XA_LIMIT(10, 0xFFFFFFFFu), &next, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, id, 11u);
  // First try from the cursor fails; the second try from min succeeds with 1.
  next = 20;
  // The cursor of 20 lies past the maximum of 19. From 10 on, 10 and 11 are taken, so 12 is handed
  // out and the cursor moves to 13.
  KT_EXPECT_EQ(t, xa_alloc_cyclic(&xa, &id, pointer_entry(5), XA_LIMIT(10, 19), &next, GFP_KERNEL), 1);
  KT_EXPECT_EQ(t, id, 12u);
  KT_EXPECT_EQ(t, next, 13u);
  xa_destroy(&xa);
}

void t_refused_entries(struct ktest *t) {
  DEFINE_XA_ARRAY(xa);
  char buf[512];
  struct ktest_capture cap;
  // The refused calls are expected to warn, so their output goes to a buffer that is searched
  // afterwards. Results are kept in locals and checked once the capture has ended.
  ktest_capture_begin(&cap, buf, sizeof(buf));
  void *r = xa_store(&xa, 5, XA_RETRY_ENTRY, GFP_KERNEL);
  void *s = xa_store(&xa, 5, xa_mk_sibling(3), GFP_KERNEL);
  int i = xa_insert(&xa, 6, XA_RETRY_ENTRY, GFP_KERNEL);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, xa_is_err(r));
  KT_EXPECT_EQ(t, xa_err(r), -EINVAL);
  KT_EXPECT_EQ(t, xa_err(s), -EINVAL);
  KT_EXPECT_EQ(t, i, -EINVAL);
  KT_EXPECT_TRUE(t, xa_empty(&xa));
  KT_EXPECT_TRUE(t, strstr(buf, "WARNING") != nullptr);

  // The zero entry may be stored: it reserves the index and reads as empty.
  KT_EXPECT_EQ(t, xa_store(&xa, 5, XA_ZERO_ENTRY, GFP_KERNEL), NONE);
  KT_EXPECT_EQ(t, xa_load(&xa, 5), NONE);
  KT_EXPECT_EQ(t, xa_insert(&xa, 5, pointer_entry(1), GFP_KERNEL), -EBUSY);
  u32 index = 0;
  KT_EXPECT_EQ(t, xa_find(&xa, &index, 100, XA_PRESENT), NONE);
  KT_EXPECT_EQ(t, xa_erase(&xa, 5), NONE);
  KT_EXPECT_TRUE(t, xa_empty(&xa));

  // Entry encoding.
  KT_EXPECT_EQ(t, (unsigned long)XA_RETRY_ENTRY, 0x402ul);
  KT_EXPECT_EQ(t, (unsigned long)XA_ZERO_ENTRY, 0x406ul);
  KT_EXPECT_EQ(t, (unsigned long)xa_mk_err(-ENOMEM), 0xFFFFFFD2ul);
  KT_EXPECT_EQ(t, xa_to_value(xa_mk_value(0x7FFFFFFF)), 0x7FFFFFFFul);
  // An error has the same low bits as a node entry, so the node test must rule out the whole error
  // range, down to -4095.
  KT_EXPECT_FALSE(t, xa_is_node(xa_mk_err(-4095)));
  KT_EXPECT_TRUE(t, xa_is_advanced(xa_mk_sibling(62)));
  KT_EXPECT_FALSE(t, xa_is_advanced(XA_ZERO_ENTRY));
}

void t_find_after_top(struct ktest *t) {
  DEFINE_XA_ARRAY(xa);
  xa_store(&xa, 0, pointer_entry(1), GFP_KERNEL);
  // Adding 1 to this index would wrap to 0, where the only entry is, so the search must stop
  // instead of returning it.
  u32 index = 0xFFFFFFFFu;
  KT_EXPECT_EQ(t, xa_find_after(&xa, &index, 0xFFFFFFFFu, XA_PRESENT), NONE);
  KT_EXPECT_EQ(t, index, 0xFFFFFFFFu);
  index = 0;
  KT_EXPECT_EQ(t, xa_find_after(&xa, &index, 0xFFFFFFFFu, XA_PRESENT), NONE);
  // An empty array.
  xa_erase(&xa, 0);
  index = 0;
  KT_EXPECT_EQ(t, xa_find(&xa, &index, 0xFFFFFFFFu, XA_PRESENT), NONE);
  KT_EXPECT_EQ(t, xa_load(&xa, 0), NONE);
  KT_EXPECT_FALSE(t, xa_get_mark(&xa, 0, XA_MARK_0));
  xa_destroy(&xa);
}

// Erasing everything of a multi-level array frees every node through RCU.
void t_erase_all(struct ktest *t) {
  DEFINE_XA_ARRAY(xa);
  long base = live_nodes();
  // Indices are 91 apart, more than a leaf covers, so each leaf holds at most one entry and each
  // erase empties one. The last index, 64974, needs three levels.
  for (u32 i = 0; i < 5000; i += 7) xa_store(&xa, i * 13, xa_mk_value(i), GFP_KERNEL);
  walk_result r = check_array(t, &xa, seen, 0);
  KT_EXPECT_TRUE(t, r.ok);
  KT_EXPECT_TRUE(t, nodes_ok(base + (long)r.nodes));
  for (u32 i = 0; i < 5000; i += 7) KT_EXPECT_EQ(t, xa_erase(&xa, i * 13), xa_mk_value(i));
  KT_EXPECT_EQ(t, xa.top, NONE);
  KT_EXPECT_TRUE(t, nodes_ok(base));
}

// ---- the advanced interface ----

unsigned int updates;
void count_update(struct radix_tree_node *) { updates++; }

void t_walking_state(struct ktest *t) {
  DEFINE_XA_ARRAY(xa);
  // Indices 60 to 69 lie across two leaves, with the boundary between 63 and 64.
  for (u32 i = 60; i < 70; i++) xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);

  // Step forward and back across a leaf boundary.
  XA_WALK_STATE(xas, &xa, 62);
  KT_EXPECT_EQ(t, xas_load(&xas), xa_mk_value(62));
  KT_EXPECT_EQ(t, __xas_next(&xas), xa_mk_value(63));
  KT_EXPECT_EQ(t, __xas_next(&xas), xa_mk_value(64));
  KT_EXPECT_EQ(t, xas.index, 64u);
  KT_EXPECT_EQ(t, __xas_prev(&xas), xa_mk_value(63));
  KT_EXPECT_EQ(t, __xas_prev(&xas), xa_mk_value(62));

  // Off the bottom of the tree.
  xas_set(&xas, 0);
  KT_EXPECT_EQ(t, xas_load(&xas), NONE);
  KT_EXPECT_EQ(t, __xas_prev(&xas), NONE);
  // Stepping back from index 0 must leave the state out of bounds rather than wrap to the top
  // index.
  KT_EXPECT_EQ(t, xas.node, XAS_BOUNDS);

  // A paused walk resumes after the current entry.
  xas_set(&xas, 0);
  KT_EXPECT_EQ(t, xas_find(&xas, 1000), xa_mk_value(60));
  xas_pause(&xas);
  KT_EXPECT_EQ(t, xas.node, XAS_RESTART);
  KT_EXPECT_EQ(t, xas_find(&xas, 1000), xa_mk_value(61));
  // 60 and 61 have been found already; the loop adds 62 to 69, making 10.
  unsigned int n = 2;
  while (xas_find(&xas, 1000)) n++;
  KT_EXPECT_EQ(t, n, 10u);

  // The caller may move the index on itself inside a leaf.
  xas_set(&xas, 60);
  KT_EXPECT_EQ(t, xas_find(&xas, 1000), xa_mk_value(60));
  xas.index = 62;
  // A find normally goes on after the current entry. As the index was moved, the entry at 62
  // itself must be returned, not 63.
  KT_EXPECT_EQ(t, xas_find(&xas, 1000), xa_mk_value(62));

  // Marked search and free-slot positions.
  xa_set_mark(&xa, 66, XA_MARK_1);
  xas_set(&xas, 0);
  KT_EXPECT_EQ(t, xas_find_marked(&xas, 1000, XA_MARK_1), xa_mk_value(66));
  KT_EXPECT_EQ(t, xas.index, 66u);
  KT_EXPECT_EQ(t, xas_find_marked(&xas, 1000, XA_MARK_1), NONE);
  xas_set(&xas, 67);
  KT_EXPECT_EQ(t, xas_find_marked(&xas, 1000, XA_MARK_1), NONE);
  KT_EXPECT_EQ(t, xas.node, XAS_RESTART);  // passing max

  // The update callback sees every node that changes.
  updates = 0;
  // The tree has two levels and reaches index 4095, so storing at 5000 makes it grow and changes
  // several nodes.
  XA_WALK_STATE(upd, &xa, 5000);
  xas_set_update(&upd, count_update);
  // The advanced store runs under a lock taken by the caller, unlike the plain calls above.
  xa_lock(&xa);
  xas_store(&upd, xa_mk_value(1));
  xa_unlock(&xa);
  KT_EXPECT_GT(t, updates, 0u);
  xa_destroy(&xa);
}

void t_memory_retry(struct ktest *t) {
  DEFINE_XA_ARRAY(xa);
  long base = live_nodes();
  XA_WALK_STATE(xas, &xa, 100);
  // A state left with -ENOMEM preallocates a node that the next store uses.
  xas_set_err(&xas, -ENOMEM);
  KT_EXPECT_TRUE(t, xas_nomem(&xas, GFP_KERNEL));
  KT_EXPECT_NE(t, xas.spare_nodes, NONE);
  KT_EXPECT_EQ(t, xas.node, XAS_RESTART);
  xa_lock(&xa);
  xas_store(&xas, xa_mk_value(100));
  xa_unlock(&xa);
  KT_EXPECT_EQ(t, xas.spare_nodes, NONE);
  KT_EXPECT_FALSE(t, xas_nomem(&xas, GFP_KERNEL));
  KT_EXPECT_EQ(t, xa_load(&xa, 100), xa_mk_value(100));
  // Spare nodes not used are freed.
  xas_set_err(&xas, -ENOMEM);
  KT_EXPECT_TRUE(t, xas_nomem(&xas, GFP_KERNEL));
  // Setting a new index clears the error, so the next call has nothing to retry and must release
  // the spare node; otherwise the final node count would be one too high.
  xas_set(&xas, 100);
  KT_EXPECT_FALSE(t, xas_nomem(&xas, GFP_KERNEL));
  KT_EXPECT_EQ(t, xas.spare_nodes, NONE);
  xa_destroy(&xa);
  KT_EXPECT_TRUE(t, nodes_ok(base));
}

void t_ranges_and_conflicts(struct ktest *t) {
  DEFINE_XA_ARRAY(xa);
  long base = live_nodes();
  // Create every node for [100, 299] at once.
  XA_WALK_STATE_ORDER(range, &xa, 100, 0, 199);
  xa_lock(&xa);
  xas_create_range(&range);
  xa_unlock(&xa);
  KT_EXPECT_EQ(t, xas_error(&range), 0);
  // Creating the range must leave the state describing the same range, so the caller can go on to
  // store with it.
  KT_EXPECT_EQ(t, range.index, 100u);
  KT_EXPECT_EQ(t, range.extra_slots, 199);
  // Leaves for 64-127, 128-191, 192-255, 256-319 and their parent.
  KT_EXPECT_TRUE(t, nodes_ok(base + 5));

  xa_store(&xa, 130, xa_mk_value(130), GFP_KERNEL);
  xa_store(&xa, 190, xa_mk_value(190), GFP_KERNEL);
  // Conflicts of a store over the 64-index group 128..191 (level 6).
  XA_WALK_STATE_ORDER(group, &xa, 128, 6, 0);
  KT_EXPECT_EQ(t, xas_find_conflict(&group), xa_mk_value(130));
  KT_EXPECT_EQ(t, xas_find_conflict(&group), xa_mk_value(190));
  KT_EXPECT_EQ(t, xas_find_conflict(&group), NONE);
  // Must also free the leaves that were created but hold no entries.
  xa_destroy(&xa);
  KT_EXPECT_TRUE(t, nodes_ok(base));
}

unsigned int deleted_updates;
void note_update(struct radix_tree_node *) { deleted_updates++; }

void t_delete_node(struct ktest *t) {
  DEFINE_XA_ARRAY(xa);
  long base = live_nodes();
  // This entry keeps the two-level tree alive: its leaf is in slot 0 of the top node, and the leaf
  // of 200 is in slot 3.
  xa_store(&xa, 1, xa_mk_value(1), GFP_KERNEL);
  xa_store(&xa, 200, xa_mk_value(2), GFP_KERNEL);
  // Empty the leaf of 200 behind the array's back, as a shadow-node user would.
  XA_WALK_STATE(xas, &xa, 200);
  xas_load(&xas);
  struct radix_tree_node *leaf = xas.node;
  KT_ASSERT_TRUE(t, leaf && leaf->level_shift == 0);
  // 200 is 3 * 64 + 8, so the entry is in slot 8 of its leaf. Both counters are cleared with it,
  // as the node must look empty before it is handed over for deletion.
  leaf->slots[200 & 63] = nullptr;
  leaf->used = 0;
  leaf->value_count = 0;
  deleted_updates = 0;
  xa_lock(&xa);
  xa_delete_node(leaf, note_update);
  xa_unlock(&xa);
  KT_EXPECT_EQ(t, xa_load(&xa, 1), xa_mk_value(1));
  KT_EXPECT_EQ(t, xa_load(&xa, 200), NONE);
  // With the leaf of 200 gone, the top has only slot 0 in use, so this check also requires that
  // the tree was shrunk to a single leaf.
  walk_result r = check_array(t, &xa, seen, 0);
  KT_EXPECT_TRUE(t, r.ok);
  KT_EXPECT_GT(t, deleted_updates, 0u);
  xa_destroy(&xa);
  KT_EXPECT_TRUE(t, nodes_ok(base));
}

// The cases are local to this file, so a new one runs only when it is listed here.
const struct ktest_case xarray_cases[] = {
    KTEST_CASE(t_random_against_model),
    KTEST_CASE(t_index_zero_in_top),
    KTEST_CASE(t_top_index),
    KTEST_CASE(t_allocating_array),
    KTEST_CASE(t_random_allocation),
    KTEST_CASE(t_alloc_cyclic),
    KTEST_CASE(t_refused_entries),
    KTEST_CASE(t_find_after_top),
    KTEST_CASE(t_erase_all),
    KTEST_CASE(t_walking_state),
    KTEST_CASE(t_memory_retry),
    KTEST_CASE(t_ranges_and_conflicts),
    KTEST_CASE(t_delete_node),
};

} // namespace

KTEST_SUITE(xarray, xarray_cases);
