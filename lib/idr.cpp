// Id allocators: the IDR (ids for pointers, on a radix tree with a free
// tag) and the IDA (bare ids, on an allocating extensible array of
// 1024-id bitmaps).
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/idr.h"

// ---------------------------------------------------------------------------
// IDR

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, u32 max, gfp_t gfp) {
  struct xa_array *root = &idr->root;
  // A root that was set up without the IDR flags gets them here with one warning, because the
  // search below relies on the free tag.
  if (WARN_ON_ONCE(!(root->flags & ROOT_IS_IDR))) root->flags |= IDR_ROOT_FLAGS;
  // No id of the range lies at or above the base.
  if (max < idr->first_id) return -ENOSPC;

  struct radix_tree_chunk_iter iter;
  // Tree indexes are ids minus first_id. With first_id 1, a *nextid of 5 starts at index 4, which
  // comes back as id 5 if free; a *nextid of 0 starts at index 0, which is id 1.
  radix_tree_iter_init(&iter, *nextid < idr->first_id ? 0 : *nextid - idr->first_id);
  void **slot = idr_get_free(root, &iter, gfp, max - idr->first_id);
  // *nextid keeps its old value on failure, and idr_alloc_cyclic relies on that when it decides
  // whether to search again.
  if (IS_ERR(slot)) return (int)PTR_ERR(slot);

  *nextid = iter.index + idr->first_id;
  __radix_tree_replace(root, iter.leaf, slot, ptr);
  // The tag, not the pointer, marks an id as taken, so a null ptr still uses up its id.
  radix_tree_iter_tag_clear(root, &iter, IDR_FREE);
  return 0;
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp) {
  if (WARN_ON_ONCE(start < 0)) return -EINVAL;
  u32 id = (u32)start;
  // end is exclusive and max inclusive: start 5 with end 6 allows just id 5. An end of 0 or less
  // allows ids up to INT_MAX, which keeps an id from looking like a negative error.
  int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? (u32)end - 1 : (u32)INT_MAX, gfp);
  if (ret) return ret;
  return (int)id;
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp) {
  if (WARN_ON_ONCE(start < 0)) return -EINVAL;
  u32 max = end > 0 ? (u32)end - 1 : (u32)INT_MAX;
  u32 id = idr->next_id;
  // After id INT_MAX, next_id is 0x80000000, negative as an int, so the search goes back to start.
  if ((int)id < start) id = (u32)start;
  int err = idr_alloc_u32(idr, ptr, &id, max, gfp);
  // The ids below next_id have not been tried yet. With start 1, end 4, next_id 3 and id 3 taken,
  // the first search covers id 3 alone and the second covers 1 to 3.
  if (err == -ENOSPC && id > (u32)start) {
    id = (u32)start;
    err = idr_alloc_u32(idr, ptr, &id, max, gfp);
  }
  if (err) return err;
  idr->next_id = id + 1;
  return (int)id;
}

void *idr_find(const struct idr *idr, u32 id) {
  if (id < idr->first_id) return nullptr;
  return radix_tree_lookup(&idr->root, id - idr->first_id);
}

void *idr_remove(struct idr *idr, u32 id) {
  if (id < idr->first_id) return nullptr;
  // The null last argument removes whatever pointer is stored without comparing it. The object
  // behind the returned pointer is not freed.
  return radix_tree_delete_item(&idr->root, id - idr->first_id, nullptr);
}

void *idr_replace(struct idr *idr, void *ptr, u32 id) {
  if (id < idr->first_id) return ERR_PTR(-ENOENT);
  u32 index = id - idr->first_id;
  struct radix_tree_node *node = nullptr;
  void **slot = nullptr;
  void *entry = __radix_tree_lookup(&idr->root, index, &node, &slot);
  // A node can have a slot for an id that is not allocated, so the free tag must be checked too.
  // Errors are ERR_PTR values because null can be a stored pointer.
  if (!slot || radix_tree_tag_get(&idr->root, index, IDR_FREE)) return ERR_PTR(-ENOENT);
  __radix_tree_replace(&idr->root, node, slot, ptr);
  return entry;
}

int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data) {
  struct radix_tree_chunk_iter iter;
  void **slot;
  radix_tree_for_each_slot(slot, &idr->root, &iter, 0) {
    u32 id = iter.index + idr->first_id;
    if (WARN_ON_ONCE(id > (u32)INT_MAX)) break;
    int ret = fn((int)id, rcu_dereference_raw(*slot), data);
    if (ret) return ret;
  }
  return 0;
}

void *idr_get_next_ul(struct idr *idr, u32 *nextid) {
  u32 start = *nextid < idr->first_id ? 0 : *nextid - idr->first_id;
  struct radix_tree_chunk_iter iter;
  void **slot;
  void *entry = nullptr;
  radix_tree_for_each_slot(slot, &idr->root, &iter, start) {
    entry = rcu_dereference_raw(*slot);
    if (!entry) continue;
    if (!xa_is_internal(entry)) break;
    // An internal entry means the tree changed under the walk: a retry entry in a node, or a node
    // that took the place of a single entry in the root. Either way the same index is looked up
    // again.
    if (slot != &idr->root.top && !xa_is_retry(entry)) break;
    slot = radix_tree_iter_retry(&iter);
  }
  // The walk ran out of entries and *nextid stays as it was. The search includes *nextid itself,
  // so a caller adds one to go on.
  if (!slot) return nullptr;
  *nextid = iter.index + idr->first_id;
  return entry;
}

void *idr_get_next(struct idr *idr, int *nextid) {
  u32 id = (u32)*nextid;
  void *entry = idr_get_next_ul(idr, &id);
  if (WARN_ON_ONCE(id > (u32)INT_MAX)) return nullptr;
  *nextid = (int)id;
  return entry;
}

void idr_destroy(struct idr *idr) {
  radix_tree_free_tree(&idr->root);
  // With the tag back on the emptied root, later allocations find free ids again. The stored
  // objects are not freed, and first_id and next_id keep their values.
  idr->root.flags |= 1u << (ROOT_TAG_SHIFT + IDR_FREE);
}

// ---------------------------------------------------------------------------
// IDA

namespace {

// The two need_ results ask ida_alloc_range to get memory with the lock dropped and then search
// again.
enum class ida_step { done, no_space, need_bitmap, need_node };

struct ida_attempt {
  unsigned int min, max;
  unsigned int chunk_min;  // min / 1024
  unsigned int bit;        // where the search starts in the current chunk
  struct ida_leaf_bitmap *spare;
  int id;
};

struct ida_leaf_bitmap *take_bitmap(ida_attempt *a) {
  struct ida_leaf_bitmap *bitmap = a->spare;
  if (bitmap) {
    a->spare = nullptr;
    return bitmap;
  }
  // The array lock is held with interrupts off, so this allocation must not sleep; null leads to
  // need_bitmap.
  return (struct ida_leaf_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
}

inline u64 ida_id(u32 chunk, unsigned int bit) { return (u64)chunk * IDA_BITMAP_BITS + bit; }

// One search with the array locked.
ida_step ida_search(struct xa_walk_state *xas, ida_attempt *a) {
  for (;;) {
    void *entry = xas_find_marked(xas, a->max / IDA_BITMAP_BITS, XA_FREE_MARK);
    if (xas->node == XAS_RESTART) return ida_step::no_space;
    u32 chunk = xas->index;
    // min limits only its own chunk. A min of 1030 means chunk 1 from bit 6, while chunk 2 is
    // searched from bit 0.
    if (chunk > a->chunk_min) a->bit = 0;
    if (ida_id(chunk, a->bit) > a->max) return ida_step::no_space;

    struct ida_leaf_bitmap *bitmap;
    if (xa_is_value(entry)) {
      unsigned long tmp = xa_to_value(entry);
      if (a->bit < IDA_VALUE_BITS) {
        unsigned int bit = (unsigned int)find_next_zero_bit(&tmp, IDA_VALUE_BITS, a->bit);
        if (ida_id(chunk, bit) > a->max) return ida_step::no_space;
        if (bit < IDA_VALUE_BITS) {
          // The low ids of a chunk are kept as bits in the entry itself, so such a chunk needs no
          // bitmap.
          xas_store(xas, xa_mk_value(tmp | 1UL << bit));
          if (xas_error(xas)) return ida_step::need_node;
          a->id = (int)ida_id(chunk, bit);
          return ida_step::done;
        }
        a->bit = bit;
      }
      // The chunk needs ids past the value entry's bits: convert to a bitmap.
      bitmap = take_bitmap(a);
      if (!bitmap) return ida_step::need_bitmap;
      bitmap->bitmap[0] = tmp;
      xas_store(xas, bitmap);
      if (xas_error(xas)) {
        // A spare must be all zero, since take_bitmap hands it out as a fresh bitmap; the copied
        // ids are therefore wiped again.
        bitmap->bitmap[0] = 0;
        a->spare = bitmap;
        return ida_step::need_node;
      }
    } else if (entry) {
      bitmap = (struct ida_leaf_bitmap *)entry;
    } else {
      // A chunk without an entry.
      if (a->bit < IDA_VALUE_BITS) {
        xas_store(xas, xa_mk_value(1UL << a->bit));
        if (xas_error(xas)) return ida_step::need_node;
        a->id = (int)ida_id(chunk, a->bit);
        return ida_step::done;
      }
      bitmap = take_bitmap(a);
      if (!bitmap) return ida_step::need_bitmap;
      __set_bit(a->bit, bitmap->bitmap);
      xas_store(xas, bitmap);
      if (xas_error(xas)) {
        __clear_bit(a->bit, bitmap->bitmap);
        a->spare = bitmap;
        return ida_step::need_node;
      }
      a->id = (int)ida_id(chunk, a->bit);
      return ida_step::done;
    }

    unsigned int bit = (unsigned int)find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, a->bit);
    if (ida_id(chunk, bit) > a->max) return ida_step::no_space;
    if (bit == IDA_BITMAP_BITS) {
      a->bit = 0;  // full after all: try the next chunk with the free mark
      continue;
    }
    __set_bit(bit, bitmap->bitmap);
    // A full chunk loses the mark so that later searches pass over it; ida_free sets it again.
    if (bitmap_full(bitmap->bitmap, IDA_BITMAP_BITS)) xas_clear_mark(xas, XA_FREE_MARK);
    a->id = (int)ida_id(chunk, bit);
    return ida_step::done;
  }
}

} // namespace

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp) {
  if ((int)min < 0) return -ENOSPC;
  if ((int)max < 0) max = INT_MAX;
  if (min > max) return -ENOSPC;

  ida_attempt a = {min, max, min / IDA_BITMAP_BITS, min % IDA_BITMAP_BITS, nullptr, 0};
  XA_WALK_STATE(xas, &ida->xa, a.chunk_min);
  int ret;
  for (;;) {
    unsigned long flags;
    xa_lock_irqsave(&ida->xa, flags);
    ida_step step = ida_search(&xas, &a);
    xa_unlock_irqrestore(&ida->xa, flags);

    if (step == ida_step::need_bitmap) {
      a.spare = (struct ida_leaf_bitmap *)kzalloc(sizeof(*a.spare), gfp);
      if (!a.spare) {
        ret = -ENOMEM;
        break;
      }
    } else if (step == ida_step::need_node) {
      if (!xas_nomem(&xas, gfp)) {
        ret = -ENOMEM;
        break;
      }
    } else {
      ret = step == ida_step::done ? a.id : -ENOSPC;
      break;
    }
    // Start again from min with the memory in hand.
    xas_set(&xas, a.chunk_min);
    a.bit = min % IDA_BITMAP_BITS;
  }
  xas.node = XAS_RESTART;
  xas_nomem(&xas, gfp);  // frees preallocated nodes that were not used
  kfree(a.spare);
  return ret;
}

void ida_free(struct ida *ida, unsigned int id) {
  if ((int)id < 0) return;
  XA_WALK_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
  unsigned int bit = id % IDA_BITMAP_BITS;
  unsigned long flags;
  bool freed = false;
  struct ida_leaf_bitmap *empty = nullptr;

  xa_lock_irqsave(&ida->xa, flags);
  void *entry = xas_load(&xas);
  if (xa_is_value(entry)) {
    unsigned long v = xa_to_value(entry);
    if (bit < IDA_VALUE_BITS && (v & (1UL << bit))) {
      v &= ~(1UL << bit);
      xas_store(&xas, v ? xa_mk_value(v) : nullptr);
      freed = true;
    }
  } else if (entry) {
    struct ida_leaf_bitmap *bitmap = (struct ida_leaf_bitmap *)entry;
    if (test_bit(bit, bitmap->bitmap)) {
      __clear_bit(bit, bitmap->bitmap);
      // The chunk may have been full and without the mark; unless it is set again, ida_search
      // would not find the freed id.
      xas_set_mark(&xas, XA_FREE_MARK);
      if (bitmap_empty(bitmap->bitmap, IDA_BITMAP_BITS)) {
        xas_store(&xas, nullptr);
        empty = bitmap;
      }
      freed = true;
    }
  }
  xa_unlock_irqrestore(&ida->xa, flags);
  kfree(empty);
  if (!freed) WARN(1, "ida_free called for id=%d which is not allocated.\n", (int)id);
}

void ida_destroy(struct ida *ida) {
  XA_WALK_STATE(xas, &ida->xa, 0);
  unsigned long flags;
  xa_lock_irqsave(&ida->xa, flags);
  for (void *entry = xas_find(&xas, 0xFFFFFFFFu); entry; entry = xas_find(&xas, 0xFFFFFFFFu)) {
    // A value entry holds its ids in the pointer word and has no memory behind it.
    if (!xa_is_value(entry)) kfree(entry);
    xas_store(&xas, nullptr);
  }
  xa_unlock_irqrestore(&ida->xa, flags);
}
