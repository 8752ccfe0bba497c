// Tests of the IDR and the IDA: random allocation and freeing against a
// model (every allocation must get the lowest free id), the free-tag and
// chunk invariants after every step, reuse order, cyclic allocation, ids
// reserved with a null pointer, the id base, exhausted id spaces, and the
// IDA's value-entry to bitmap conversion.
#include "nolvo/ktest.h"
#include "node_count.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/idr.h"

namespace {

using node_count::live_nodes;
using node_count::nodes_ok;

// Tests the id allocators with random steps and with fixed sequences. Each random case applies a
// step to the allocator and to plain arrays, then check_idr or check_ida compares the whole
// structure with those arrays and a mismatch ends the case. The arrays are global, so these cases
// clear them first. They also take the live node count before allocating, so that nodes left after
// the destroy call show up. The fixed sequences pin down results at range ends, for reserved ids
// and for changes of chunk form.
struct ktest_rng rng = {0x1b873593};
// The seed is constant and the generator is shared, so the values a case draws depend on the draws
// made before it.
u32 rnd() { return ktest_rng_next(&rng); }
u32 rnd_below(u32 n) { return rnd() % n; }

// The alignment keeps the two low bits of each item's address clear; the tree uses low bits to
// tell node and value entries from plain pointers.
struct item {
  u32 id;
} __aligned(4);
item items[64];

void *const NONE = nullptr;


// ---- IDR invariants: free tags mark exactly the free slots ----

struct idr_check {
  struct ktest *t;
  const struct xa_array *root;
  // Starts true and is only cleared, so one bad slot anywhere fails the whole walk.
  bool ok;
  unsigned int nodes;
};

// True when some slot below is free.
bool check_idr_node(idr_check *c, struct radix_tree_node *node, unsigned int shift, u64 base,
                    const bool *used_model, const void *const *ptr_model, u32 model_size) {
  // Here shift is 0 in a leaf, and base is the first id the node covers. With shift 6, slot 2 of
  // an inner node starts at base + 128.
  c->nodes++;
  unsigned int used = 0;
  bool any_free = false;
  for (unsigned int slot = 0; slot < RADIX_TREE_MAP_SIZE; slot++) {
    void *entry = node->slots[slot];
    // Widened before the shift, since ids near the top of a tall tree would not fit 32 bits.
    u64 index = base + ((u64)slot << shift);
    bool free_bit = node_get_mark(node, slot, IDR_FREE);
    if (shift) {
      // An empty inner slot counts as free, because no id below it is taken.
      bool sub_free = true;
      if (entry) {
        used++;
        // A child must point back to this node and slot. If it does not, the walk skips it rather
        // than follow a broken link.
        if (!xa_is_node(entry) || xa_to_node(entry)->parent != node ||
            xa_to_node(entry)->parent_slot != slot) {
          KT_FAIL(c->t, "bad child at %llx", (unsigned long long)index);
          c->ok = false;
          continue;
        }
        sub_free = check_idr_node(c, xa_to_node(entry), shift - RADIX_TREE_MAP_SHIFT, index,
                                  used_model, ptr_model, model_size);
      }
      // The tag must be set exactly when some id below is free; a stale one would hide free ids or
      // lead a search into a full subtree.
      if (free_bit != sub_free) {
        KT_FAIL(c->t, "inner free tag at %llx is %d, want %d", (unsigned long long)index, free_bit, sub_free);
        c->ok = false;
      }
      any_free |= sub_free;
      continue;
    }
    // The last leaf can reach past the model, and ids there must be free and empty.
    bool is_used = index < model_size ? used_model[index] : false;
    const void *want = index < model_size ? ptr_model[index] : nullptr;
    // The free tag and the model's used flag must be opposites, so equal values are the error. The
    // entry is compared separately because a reserved id is taken yet holds null.
    if (free_bit == is_used || entry != want) {
      KT_FAIL(c->t, "id %llx: free tag %d entry %p, model used %d entry %p", (unsigned long long)index,
              free_bit, entry, is_used, want);
      c->ok = false;
    }
    // Counts taken ids rather than non-null entries, so a reserved id also keeps its leaf alive.
    if (is_used) used++;
    any_free |= free_bit;
  }
  // A node with nothing in use is an error too, since it should have been removed from the tree.
  if (used != node->used || !used) {
    KT_FAIL(c->t, "node %p: used %u, counted %u", node, node->used, used);
    c->ok = false;
  }
  return any_free;
}

bool check_idr(struct ktest *t, const struct idr *idr, const bool *used_model,
               const void *const *ptr_model, u32 model_size, unsigned int *nodes = nullptr) {
  idr_check c = {t, &idr->root, true, 0};
  void *top = idr->root.top;
  bool root_free = radix_tree_tagged(&idr->root, IDR_FREE);
  if (xa_is_node(top)) {
    // The walk starts from the top node's own shift, so it works for a tree of any height.
    struct radix_tree_node *node = xa_to_node(top);
    bool any = check_idr_node(&c, node, node->level_shift, 0, used_model, ptr_model, model_size);
    if (root_free != any) {
      KT_FAIL(t, "root free tag %d, tree has free slots: %d", root_free, any);
      c.ok = false;
    }
  } else if (top || root_free != !(model_size && used_model[0])) {
    // Without a node, top must be null, and the root tag must say that an id is free exactly when
    // the model has id 0 free.
    KT_FAIL(t, "tree without nodes: top %p root free %d", top, root_free);
    c.ok = false;
  }
  if (nodes) *nodes = c.nodes;
  return c.ok;
}

// ---- IDR cases ----

constexpr u32 IDS = 900;
// Kept apart from idr_ptr, because a null pointer alone cannot tell a reserved id from a free one.
bool idr_used[IDS];
void *idr_ptr[IDS];

// Of ten draws, five allocate, three remove, one replaces and one looks up. The removals and
// replacements also hit free ids, so their failure results are tested as well.
void t_idr_random(struct ktest *t) {
  DEFINE_IDR(idr);
  memset(idr_used, 0, sizeof(idr_used));
  memset(idr_ptr, 0, sizeof(idr_ptr));
  long base = live_nodes();
  for (unsigned int step = 0; step < 10000; step++) {
    u32 r = rnd_below(10);
    if (r < 5) {
      // Two draws in three start at 0, which packs the low ids and makes reuse of holes common.
      int start = rnd_below(3) ? 0 : (int)rnd_below(IDS);
      // The end is exclusive. Otherwise a window of 1 to 100 ids is used, cut at IDS: start 899
      // with a window of 50 gives 949, cut to 900.
      int end = rnd_below(3) ? (int)IDS : start + 1 + (int)rnd_below(100);
      if (end > (int)IDS) end = IDS;
      void *ptr = rnd_below(5) ? (void *)&items[rnd_below(64)] : nullptr;  // null reserves the id
      // The model's answer is the lowest free id from start; reaching end means the range is full.
      int want = start;
      while (want < end && idr_used[want]) want++;
      int id = idr_alloc(&idr, ptr, start, end, GFP_KERNEL);
      if (want == end) {
        KT_EXPECT_EQ(t, id, -ENOSPC);
      } else {
        KT_EXPECT_EQ(t, id, want);
        // A negative result must not be used as an index into the model.
        if (id >= 0) {
          idr_used[id] = true;
          idr_ptr[id] = ptr;
        }
      }
    } else if (r < 8) {
      u32 id = rnd_below(IDS);
      // Removing a free id gives null, and so does removing a reserved one.
      KT_EXPECT_EQ(t, idr_remove(&idr, id), idr_used[id] ? idr_ptr[id] : NONE);
      idr_used[id] = false;
      idr_ptr[id] = nullptr;
    } else if (r < 9) {
      u32 id = rnd_below(IDS);
      void *ptr = &items[rnd_below(64)];
      // Replacing works on a reserved id too, which then holds an ordinary pointer; only a free id
      // gives an error.
      void *old = idr_replace(&idr, ptr, id);
      if (idr_used[id]) {
        KT_EXPECT_EQ(t, old, idr_ptr[id]);
        idr_ptr[id] = ptr;
      } else {
        KT_EXPECT_EQ(t, PTR_ERR(old), (long)-ENOENT);
      }
    } else {
      u32 id = rnd_below(IDS);
      KT_EXPECT_EQ(t, idr_find(&idr, id), idr_ptr[id]);
      // The next non-null entry at or after id.
      int next = (int)id;
      // The call takes the starting id through next and stores the found id there.
      void *entry = idr_get_next(&idr, &next);
      u32 want = id;
      while (want < IDS && !idr_ptr[want]) want++;
      if (want == IDS) {
        KT_EXPECT_EQ(t, entry, NONE);
      } else {
        KT_EXPECT_EQ(t, next, (int)want);
        KT_EXPECT_EQ(t, entry, idr_ptr[want]);
      }
    }
    // Checked after each step, so a failure names the step that broke the tree.
    if (!check_idr(t, &idr, idr_used, idr_ptr, IDS)) {
      KT_FAIL(t, "after step %u", step);
      return;
    }
  }
  unsigned int nodes;
  check_idr(t, &idr, idr_used, idr_ptr, IDS, &nodes);
  // The live nodes must be the starting count plus those the walk reached; any excess is a node
  // cut from the tree but not freed.
  KT_EXPECT_TRUE(t, nodes_ok(base + (long)nodes));
  // Destroyed with ids still allocated, so this must release the remaining nodes itself.
  idr_destroy(&idr);
  KT_EXPECT_TRUE(t, idr_is_empty(&idr));
  KT_EXPECT_TRUE(t, nodes_ok(base));
}

void t_idr_reuse_order(struct ktest *t) {
  DEFINE_IDR(idr);
  // An end of 0 means no upper limit other than the largest int.
  for (int i = 0; i < 64; i++) KT_EXPECT_EQ(t, idr_alloc(&idr, &items[i], 0, 0, GFP_KERNEL), i);
  KT_EXPECT_EQ(t, idr_remove(&idr, 5), (void *)&items[5]);
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[5], 0, 0, GFP_KERNEL), 5);
  // The hole at 5 is filled again, so the lowest free id is 64.
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[0], 0, 0, GFP_KERNEL), 64);
  // A negative start is refused.
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[0], -1, 0, GFP_KERNEL), -EINVAL);
  // Large ids extend the tree; they are found and removed like any other.
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[7], 0x7FFFFFF0, 0, GFP_KERNEL), 0x7FFFFFF0);
  KT_EXPECT_EQ(t, idr_find(&idr, 0x7FFFFFF0), (void *)&items[7]);
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[7], 0x7FFFFFFF, 0, GFP_KERNEL), 0x7FFFFFFF);
  // The largest id is taken and nothing lies above it, so even an open end has no room.
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[7], 0x7FFFFFFF, 0, GFP_KERNEL), -ENOSPC);
  KT_EXPECT_EQ(t, idr_remove(&idr, 0x7FFFFFF0), (void *)&items[7]);
  KT_EXPECT_EQ(t, idr_remove(&idr, 0x7FFFFFFF), (void *)&items[7]);
  KT_EXPECT_EQ(t, idr_remove(&idr, 0x7FFFFFFF), NONE);
  idr_destroy(&idr);
}

void t_idr_cyclic(struct ktest *t) {
  DEFINE_IDR(idr);
  // Hand out the id just below end, then wrap to start.
  KT_EXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[0], 10, 20, GFP_KERNEL), 10);
  // Moves the cursor by hand to the last id of the range.
  idr.next_id = 19;
  KT_EXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[1], 10, 20, GFP_KERNEL), 19);
  // The cursor has passed 19 and wraps to 10, which is taken, so 11 is next.
  KT_EXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[2], 10, 20, GFP_KERNEL), 11);
  // Fill the rest of [10, 19]; only then does it fail.
  for (int want = 12; want < 19; want++)
    KT_EXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[3], 10, 20, GFP_KERNEL), want);
  KT_EXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[4], 10, 20, GFP_KERNEL), -ENOSPC);
  idr_remove(&idr, 15);
  // 15 is the only free id, so it is found wherever the cursor stands.
  KT_EXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[5], 10, 20, GFP_KERNEL), 15);
  idr_destroy(&idr);
}

// The data points to two numbers, the count of visits and the sum of ids; returning 0 lets the
// walk go on.
int count_visit(int id, void *p, void *data) {
  u32 *sum = (u32 *)data;
  sum[0]++;
  sum[1] += (u32)id;
  (void)p;
  return 0;
}
// A nonzero result stops the walk and becomes the result of idr_for_each.
int stop_at_three(int id, void *, void *) { return id == 3 ? 42 : 0; }

void t_idr_reserved_and_base(struct ktest *t) {
  DEFINE_IDR(idr);
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[0], 0, 0, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL), 1);  // reserved
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[2], 0, 0, GFP_KERNEL), 2);
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[3], 0, 0, GFP_KERNEL), 3);
  KT_EXPECT_EQ(t, idr_find(&idr, 1), NONE);
  u32 sum[2] = {0, 0};
  KT_EXPECT_EQ(t, idr_for_each(&idr, count_visit, sum), 0);
  KT_EXPECT_EQ(t, sum[0], 3u);  // the reserved id is not visited
  // 0 + 2 + 3; the reserved id 1 would have made it 6.
  KT_EXPECT_EQ(t, sum[1], 5u);
  KT_EXPECT_EQ(t, idr_for_each(&idr, stop_at_three, nullptr), 42);
  int next = 1;
  KT_EXPECT_EQ(t, idr_get_next(&idr, &next), (void *)&items[2]);
  KT_EXPECT_EQ(t, next, 2);
  // The reserved id is taken, and idr_remove frees it.
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[4], 1, 2, GFP_KERNEL), -ENOSPC);
  KT_EXPECT_EQ(t, PTR_ERR(idr_replace(&idr, &items[1], 4)), (long)-ENOENT);
  // The old value of a reserved id is null, not an error, which sets it apart from the free id 4
  // above.
  KT_EXPECT_EQ(t, idr_replace(&idr, &items[1], 1), NONE);
  KT_EXPECT_EQ(t, idr_find(&idr, 1), (void *)&items[1]);
  // Storing null does not free the id; it is reserved again until the removal below.
  KT_EXPECT_EQ(t, idr_replace(&idr, nullptr, 1), (void *)&items[1]);
  KT_EXPECT_EQ(t, idr_remove(&idr, 1), NONE);
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[4], 1, 2, GFP_KERNEL), 1);
  idr_destroy(&idr);
  KT_EXPECT_TRUE(t, idr_is_empty(&idr));

  // An IDR whose ids start at 1.
  struct idr based;
  idr_init_base(&based, 1);
  KT_EXPECT_EQ(t, idr_alloc(&based, &items[0], 0, 0, GFP_KERNEL), 1);
  KT_EXPECT_EQ(t, idr_alloc(&based, &items[1], 0, 0, GFP_KERNEL), 2);
  KT_EXPECT_EQ(t, idr_find(&based, 1), (void *)&items[0]);
  KT_EXPECT_EQ(t, idr_find(&based, 0), NONE);
  // Starts below the base, and the search must still report id 1.
  next = 0;
  KT_EXPECT_EQ(t, idr_get_next(&based, &next), (void *)&items[0]);
  KT_EXPECT_EQ(t, next, 1);
  // The range holds only id 0, which lies below the base.
  KT_EXPECT_EQ(t, idr_alloc(&based, &items[2], 0, 1, GFP_KERNEL), -ENOSPC);
  KT_EXPECT_EQ(t, idr_remove(&based, 1), (void *)&items[0]);
  KT_EXPECT_EQ(t, idr_alloc(&based, &items[2], 0, 0, GFP_KERNEL), 1);
  idr_destroy(&based);
}

void t_idr_full_space(struct ktest *t) {
  DEFINE_IDR(idr);
  // Every id of a small range taken, through several leaves.
  for (int i = 0; i < 200; i++) KT_EXPECT_EQ(t, idr_alloc(&idr, &items[i % 64], 0, 200, GFP_KERNEL), i);
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[0], 0, 200, GFP_KERNEL), -ENOSPC);
  // A start inside the full range must not fall back to ids below it or run past its end.
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[0], 150, 200, GFP_KERNEL), -ENOSPC);
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[0], 0, 0, GFP_KERNEL), 200);
  idr_remove(&idr, 130);
  KT_EXPECT_EQ(t, idr_alloc(&idr, &items[0], 0, 200, GFP_KERNEL), 130);
  idr_destroy(&idr);
}

// ---- IDA ----

constexpr u32 IDA_IDS = 5000;
bool ida_model[IDA_IDS];

// Chunk invariants: value entries hold only ids below 31, bitmaps are never
// empty, the free mark is set exactly while a chunk has a clear bit, and
// the ids match the model.
bool check_ida(struct ktest *t, struct ida *ida) {
  bool ok = true;
  u32 chunk = 0;
  unsigned int in_model = 0, in_ida = 0;
  for (u32 id = 0; id < IDA_IDS; id++) in_model += ida_model[id];
  for (void *entry = xa_find(&ida->xa, &chunk, 0xFFFFFFFF, XA_PRESENT); entry;
       entry = xa_find_after(&ida->xa, &chunk, 0xFFFFFFFF, XA_PRESENT)) {
    bool full = false;
    for (u32 bit = 0; bit < IDA_BITMAP_BITS; bit++) {
      bool set;
      if (xa_is_value(entry)) {
        // The bit is compared with IDA_VALUE_BITS first, so a value entry is never shifted by more
        // bits than it holds.
        set = bit < IDA_VALUE_BITS && (xa_to_value(entry) >> bit & 1);
      } else {
        set = test_bit(bit, ((struct ida_leaf_bitmap *)entry)->bitmap);
      }
      // With 1024 ids to a chunk, bit 476 of chunk 1 is id 1500.
      u32 id = chunk * IDA_BITMAP_BITS + bit;
      in_ida += set;
      if (set != (id < IDA_IDS && ida_model[id])) {
        KT_FAIL(t, "id %u: ida %d, model %d", id, set, id < IDA_IDS && ida_model[id]);
        return false;
      }
    }
    if (xa_is_value(entry)) {
      // A value of zero would be a chunk with no ids, which should have been erased.
      ok &= KT_EXPECT_NE(t, xa_to_value(entry), 0ul);
    } else {
      const unsigned long *bits = ((struct ida_leaf_bitmap *)entry)->bitmap;
      ok &= KT_EXPECT_FALSE(t, bitmap_empty(bits, IDA_BITMAP_BITS));
      full = bitmap_full(bits, IDA_BITMAP_BITS);
    }
    // For a value entry full stays false: even with ids 0 to 30 all taken, the chunk can still
    // become a bitmap and take more.
    ok &= KT_EXPECT_EQ(t, xa_get_mark(&ida->xa, chunk, XA_FREE_MARK), !full);
  }
  // The loop sees only chunks that exist, so the totals are what reveal a chunk missing
  // altogether.
  ok &= KT_EXPECT_EQ(t, in_ida, in_model);
  return ok;
}

void t_ida_random(struct ktest *t) {
  DEFINE_IDA(ida);
  memset(ida_model, 0, sizeof(ida_model));
  long base = live_nodes();
  for (unsigned int step = 0; step < 15000; step++) {
    if (rnd_below(5) < 3) {
      // Two draws in three start below 64, so chunk 0 often crosses the limit of a value entry.
      u32 min = rnd_below(3) ? rnd_below(64) : rnd_below(IDA_IDS);
      // Unlike the end of an IDR range, max is inclusive. A min of 4990 plus 299 gives 5289, which
      // is cut to 4999.
      u32 max = rnd_below(3) ? IDA_IDS - 1 : min + rnd_below(300);
      if (max >= IDA_IDS) max = IDA_IDS - 1;
      u32 want = min;
      while (want <= max && ida_model[want]) want++;
      int id = ida_alloc_range(&ida, min, max, GFP_KERNEL);
      if (want > max) {
        KT_EXPECT_EQ(t, id, -ENOSPC);
      } else {
        KT_EXPECT_EQ(t, id, (int)want);
        if (id >= 0) ida_model[id] = true;
      }
    } else {
      // Free an allocated id near a random point.
      u32 id = rnd_below(IDA_IDS);
      while (id < IDA_IDS && !ida_model[id]) id++;
      // No id is allocated from there up, so nothing changed and the check is skipped.
      if (id == IDA_IDS) continue;
      ida_free(&ida, id);
      ida_model[id] = false;
    }
    if (!check_ida(t, &ida)) {
      KT_FAIL(t, "after step %u", step);
      return;
    }
  }
  KT_EXPECT_TRUE(t, check_ida(t, &ida));
  ida_destroy(&ida);
  KT_EXPECT_TRUE(t, ida_is_empty(&ida));
  KT_EXPECT_TRUE(t, nodes_ok(base));
}

void t_ida_chunk_forms(struct ktest *t) {
  DEFINE_IDA(ida);
  for (int i = 0; i <= 30; i++) KT_EXPECT_EQ(t, ida_alloc(&ida, GFP_KERNEL), i);
  void *entry = xa_load(&ida.xa, 0);
  KT_EXPECT_TRUE(t, xa_is_value(entry));  // ids 0..30 live in a value entry
  KT_EXPECT_EQ(t, xa_to_value(entry), 0x7FFFFFFFul);
  KT_EXPECT_EQ(t, ida_alloc(&ida, GFP_KERNEL), 31);
  // Loaded again, because the conversion replaced the entry in the array.
  entry = xa_load(&ida.xa, 0);
  KT_ASSERT_TRUE(t, entry && !xa_is_value(entry));  // converted to a bitmap
  KT_EXPECT_EQ(t, ((struct ida_leaf_bitmap *)entry)->bitmap[0], 0xFFFFFFFFul);
  // Freeing every id of the chunk empties its entry.
  for (int i = 0; i <= 31; i++) ida_free(&ida, i);
  KT_EXPECT_TRUE(t, ida_is_empty(&ida));

  // A first id at or above 31 starts a bitmap directly; a small one a value.
  KT_EXPECT_EQ(t, ida_alloc_range(&ida, 1500, 3000, GFP_KERNEL), 1500);
  // 1500 is bit 476 of chunk 1, too high for a value entry.
  KT_EXPECT_FALSE(t, xa_is_value(xa_load(&ida.xa, 1)));
  KT_EXPECT_EQ(t, ida_alloc_range(&ida, 2048, 3000, GFP_KERNEL), 2048);
  KT_EXPECT_TRUE(t, xa_is_value(xa_load(&ida.xa, 2)));
  // The range limits.
  KT_EXPECT_EQ(t, ida_alloc_range(&ida, 2048, 2048, GFP_KERNEL), -ENOSPC);
  // Ids above the largest int are not handed out, so this range is empty.
  KT_EXPECT_EQ(t, ida_alloc_range(&ida, 0x80000000u, 0xFFFFFFFFu, GFP_KERNEL), -ENOSPC);
  // The upper limit is cut to 0x7FFFFFFF, which leaves exactly one id.
  KT_EXPECT_EQ(t, ida_alloc_range(&ida, 0x7FFFFFFF, 0xFFFFFFFFu, GFP_KERNEL), 0x7FFFFFFF);
  KT_EXPECT_EQ(t, ida_alloc_range(&ida, 0x7FFFFFFF, 0xFFFFFFFFu, GFP_KERNEL), -ENOSPC);
  ida_free(&ida, 0x7FFFFFFF);
  ida_destroy(&ida);
  KT_EXPECT_TRUE(t, ida_is_empty(&ida));
}

void t_ida_free_unallocated(struct ktest *t) {
  DEFINE_IDA(ida);
  KT_EXPECT_EQ(t, ida_alloc(&ida, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, ida_alloc_range(&ida, 100, 200, GFP_KERNEL), 100);
  char buf[1024];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  ida_free(&ida, 5);  // chunk present, bit clear
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(buf, "ida_free called for id=5 which is not allocated.") != nullptr);
  ktest_capture_begin(&cap, buf, sizeof(buf));
  ida_free(&ida, 5000);  // no chunk at all
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(buf, "ida_free called for id=5000 which is not allocated.") != nullptr);
  // A negative id is ignored silently.
  ktest_capture_begin(&cap, buf, sizeof(buf));
  ida_free(&ida, (unsigned int)-3);
  ktest_capture_end(&cap);
  // The buffer held the previous message, so an empty string shows that this capture recorded
  // nothing.
  KT_EXPECT_EQ(t, buf[0], '\0');
  // Nothing changed.
  KT_EXPECT_EQ(t, ida_alloc(&ida, GFP_KERNEL), 1);
  // 100 is still taken, so the refused frees did not disturb the other ids.
  KT_EXPECT_EQ(t, ida_alloc_range(&ida, 100, 200, GFP_KERNEL), 101);
  ida_destroy(&ida);
}

const struct ktest_case idr_cases[] = {
    KTEST_CASE(t_idr_random),
    KTEST_CASE(t_idr_reuse_order),
    KTEST_CASE(t_idr_cyclic),
    KTEST_CASE(t_idr_reserved_and_base),
    KTEST_CASE(t_idr_full_space),
    KTEST_CASE(t_ida_random),
    KTEST_CASE(t_ida_chunk_forms),
    KTEST_CASE(t_ida_free_unallocated),
};

} // namespace

KTEST_SUITE(idr, idr_cases);
