// Reservation objects: the exclusive fence and the shared list, room
// reserved ahead, changes bracketed by the change counter, and the
// lock-free readers (snapshots, signalled tests, waits).  Old lists are
// freed after a grace period so that readers may still walk them.
#include "nolvo/dma-resv.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/export.h"
#include "nolvo/kernel.h"
#include "nolvo/seqcount.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"

// Tracks the fences that users of a shared object have to wait for. Writers hold the object's
// lock, make room with dma_resv_reserve_shared before dma_resv_add_shared_fence, and publish
// inside a write_section, dropping replaced references only afterwards. Readers take no lock:
// under RCU they load pointers and take references that fail if a fence is already being freed.
// The snapshot, test and wait functions also compare change_seq and start over when it has moved.
// Setting an exclusive fence empties the shared list but keeps its room.
DEFINE_WW_CLASS(reservation_ww_class);

namespace {

constexpr size_t list_bytes(unsigned int n) {
  return sizeof(struct dma_resv_fence_list) + (size_t)n * sizeof(struct dma_fence *);
}

// A list with room for at least `n` fences; its capacity is what the block holds.
struct dma_resv_fence_list *list_alloc(unsigned int n) {
  // The slots are left unset, so only those below shared_used may be read.
  auto *list = (struct dma_resv_fence_list *)kmalloc(list_bytes(n), GFP_KERNEL);
  if (!list) return nullptr;
  list->shared_used = 0;
  // The allocator may round a block up, and the spare bytes become slots. With 8-byte pointers, a
  // 24-byte header and a 64-byte block, a request for 4 gives (64 - 24) / 8 = 5.
  list->shared_capacity = (u32)((ksize(list) - sizeof(*list)) / sizeof(struct dma_fence *));
  return list;
}

// Drops the list's fences and frees it after a grace period.
void list_free(struct dma_resv_fence_list *list) {
  if (!list) return;
  for (u32 i = 0; i < list->shared_used; i++) dma_fence_put(list->shared[i]);
  kfree_rcu(list, rcu);
}

// Writers: interrupts stay off inside a change so that no reader on this
// processor spins on an odd counter.
struct write_section {
  u32 *seq;
  unsigned long flags;
  explicit write_section(u32 *s) : seq(s) {
    local_irq_save(flags);
    seqcount_write_begin(seq);
  }
  ~write_section() {
    // The counter is made even before interrupts come back; the other order would let a handler on
    // this processor meet an odd value.
    seqcount_write_end(seq);
    local_irq_restore(flags);
  }
};

// A reference on the fence `*p` still points at, or null.
struct dma_fence *get_rcu_safe(struct dma_fence **p) {
  for (;;) {
    struct dma_fence *fence = __atomic_load_n(p, __ATOMIC_ACQUIRE);
    if (!fence) return nullptr;
    // A fence whose count has reached zero cannot be revived, so the pointer is loaded again to
    // find its replacement.
    if (!dma_fence_get_rcu(fence)) continue;
    // The pointer may have been swapped between the load and the reference, so a fence is returned
    // only if it is still the current one.
    if (fence == __atomic_load_n(p, __ATOMIC_ACQUIRE)) return fence;
    dma_fence_put(fence);
  }
}

// 1 signalled, 0 pending, -1 being freed (the caller retries).
int test_signaled_single(struct dma_fence *passed) {
  // The flag can be read under the caller's RCU read lock alone; the fuller test below may run the
  // fence's own hook and so holds a reference.
  if (test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &passed->flags)) return 1;
  struct dma_fence *fence = dma_fence_get_rcu(passed);
  if (!fence) return -1;
  int ret = dma_fence_is_signaled(fence);
  dma_fence_put(fence);
  return ret;
}

}  // namespace

void dma_resv_init(struct dma_resv *obj) {
  ww_mutex_init(&obj->lock);
  obj->change_seq = 0;
  obj->exclusive_fence = nullptr;
  obj->shared_list = nullptr;
}
EXPORT_SYMBOL(dma_resv_init);

void dma_resv_fini(struct dma_resv *obj) {
  dma_fence_put(obj->exclusive_fence);
  obj->exclusive_fence = nullptr;
  struct dma_resv_fence_list *list = obj->shared_list;
  obj->shared_list = nullptr;
  if (list) {
    for (u32 i = 0; i < list->shared_used; i++) dma_fence_put(list->shared[i]);
    // Freed at once, without a grace period, so no lock-free reader may still be using the object.
    kfree(list);
  }
}
EXPORT_SYMBOL(dma_resv_fini);

// Makes room for num_fences later calls of dma_resv_add_shared_fence, which cannot fail for lack
// of memory. The object's lock must be held, since the old list is read and replaced here without
// other protection.
int dma_resv_reserve_shared(struct dma_resv *obj, unsigned int num_fences) {
  struct dma_resv_fence_list *old = obj->shared_list;
  unsigned int max;
  if (old && old->shared_capacity) {
    if (old->shared_used + num_fences <= old->shared_capacity) return 0;
    max = old->shared_used + num_fences;
    // Growth at least doubles the room. With 7 of 8 slots used and 2 wanted, 9 is raised to 16;
    // with 20 wanted, 27 stays. A first list starts at 4 and doubles until it fits, so 5 wanted
    // gives 8.
    if (max < old->shared_capacity * 2) max = old->shared_capacity * 2;
  } else {
    max = 4;
    while (max < num_fences) max <<= 1;
  }
  struct dma_resv_fence_list *list = list_alloc(max);
  if (!list) return -ENOMEM;
  // Pending fences move to the front in order; signalled ones to the back,
  // outside the count, to be dropped once the new list is published.
  u32 j = 0, k = list->shared_capacity;
  for (u32 i = 0; old && i < old->shared_used; i++) {
    struct dma_fence *fence = old->shared[i];
    if (dma_fence_is_signaled(fence))
      list->shared[--k] = fence;
    else
      list->shared[j++] = fence;
  }
  list->shared_used = j;
  {
    write_section w(&obj->change_seq);
    __atomic_store_n(&obj->shared_list, list, __ATOMIC_RELEASE);
  }
  if (!old) return 0;
  // These are the signalled fences parked at the back; their references are dropped only now that
  // readers can find the new list.
  for (u32 i = k; i < list->shared_capacity; i++) dma_fence_put(list->shared[i]);
  // Only the block is freed. Its references were moved to the new list or dropped just above, so
  // list_free here would drop them twice.
  kfree_rcu(old, rcu);
  return 0;
}
EXPORT_SYMBOL(dma_resv_reserve_shared);

void dma_resv_add_shared_fence(struct dma_resv *obj, struct dma_fence *fence) {
  struct dma_resv_fence_list *list = obj->shared_list;
  BUG_ON(!list);  // room must have been reserved
  // The lock is held: the list only changes here.  The slot is the first
  // fence of the same context or already signalled, else the next free one.
  u32 count = list->shared_used, i;
  struct dma_fence *old = nullptr;
  for (i = 0; i < count; i++) {
    struct dma_fence *cur = list->shared[i];
    // Fences of one context signal in order, so a newer one stands for the older and can take its
    // slot. This keeps the list from growing with each submission.
    if (cur->context == fence->context || dma_fence_is_signaled(cur)) {
      old = cur;
      break;
    }
  }
  if (!old) {
    // No slot could be reused, so i equals count and names the first free slot, which must lie
    // within the reserved room.
    BUG_ON(count >= list->shared_capacity);
    count++;
  }
  // The list takes its own reference; the caller keeps the one it came with.
  dma_fence_get(fence);
  {
    write_section w(&obj->change_seq);
    __atomic_store_n(&list->shared[i], fence, __ATOMIC_RELEASE);
    // The count is stored after the slot, so a raised count never covers a slot that is still
    // unset.
    __atomic_store_n(&list->shared_used, count, __ATOMIC_RELEASE);
  }
  // Dropping the last reference may run a release hook, so it waits until interrupts are back on.
  dma_fence_put(old);
}
EXPORT_SYMBOL(dma_resv_add_shared_fence);

void dma_resv_add_excl_fence(struct dma_resv *obj, struct dma_fence *fence) {
  struct dma_fence *old = obj->exclusive_fence;
  struct dma_resv_fence_list *list = obj->shared_list;
  // Remembered now because the change below sets shared_used to zero. The slots keep their
  // pointers, so with 3 fences the loop afterwards still drops 2, 1 and 0.
  u32 n = list ? list->shared_used : 0;
  dma_fence_get(fence);
  {
    write_section w(&obj->change_seq);
    __atomic_store_n(&obj->exclusive_fence, fence, __ATOMIC_RELEASE);
    if (list) __atomic_store_n(&list->shared_used, 0u, __ATOMIC_RELEASE);
  }
  while (n--) dma_fence_put(list->shared[n]);
  dma_fence_put(old);
}
EXPORT_SYMBOL(dma_resv_add_excl_fence);

int dma_resv_copy_fences(struct dma_resv *dst, struct dma_resv *src) {
  struct dma_resv_fence_list *dst_list = nullptr;
  rcu_read_lock();
  struct dma_resv_fence_list *src_list = __atomic_load_n(&src->shared_list, __ATOMIC_ACQUIRE);
  for (;;) {
    if (!src_list) {
      dst_list = nullptr;
      break;
    }
    u32 count = src_list->shared_used;
    // The allocation may sleep, which an RCU read section forbids. The source list can be freed
    // meanwhile, so its pointer is loaded again afterwards.
    rcu_read_unlock();
    dst_list = list_alloc(count ? count : 1);
    if (!dst_list) return -ENOMEM;
    rcu_read_lock();
    src_list = __atomic_load_n(&src->shared_list, __ATOMIC_ACQUIRE);
    // The list vanished or outgrew the copy, for instance 3 fences where room was made for 2. The
    // copy holds no references yet, so a plain kfree is enough.
    if (!src_list || src_list->shared_used > count) {
      kfree(dst_list);
      dst_list = nullptr;
      continue;
    }
    bool again = false;
    for (u32 i = 0; i < src_list->shared_used; i++) {
      struct dma_fence *fence = __atomic_load_n(&src_list->shared[i], __ATOMIC_ACQUIRE);
      // Signalled fences are left out, so the copy may be shorter than its source.
      if (test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &fence->flags)) continue;
      if (!dma_fence_get_rcu(fence)) {
        again = true;
        break;
      }
      if (dma_fence_is_signaled(fence)) {
        dma_fence_put(fence);
        continue;
      }
      dst_list->shared[dst_list->shared_used++] = fence;
    }
    if (!again) break;
    // Unlike the plain kfree above, this also drops the references collected before the failed
    // one.
    list_free(dst_list);
    dst_list = nullptr;
    src_list = __atomic_load_n(&src->shared_list, __ATOMIC_ACQUIRE);
  }
  // The reference taken here is handed to dst, so it is not dropped at the end.
  struct dma_fence *excl = get_rcu_safe(&src->exclusive_fence);
  rcu_read_unlock();

  struct dma_resv_fence_list *old_list = dst->shared_list;
  struct dma_fence *old = dst->exclusive_fence;
  {
    write_section w(&dst->change_seq);
    __atomic_store_n(&dst->exclusive_fence, excl, __ATOMIC_RELEASE);
    __atomic_store_n(&dst->shared_list, dst_list, __ATOMIC_RELEASE);
  }
  list_free(old_list);
  dma_fence_put(old);
  return 0;
}
EXPORT_SYMBOL(dma_resv_copy_fences);

struct dma_fence *dma_resv_get_excl_rcu(struct dma_resv *obj) {
  rcu_read_lock();
  struct dma_fence *fence = get_rcu_safe(&obj->exclusive_fence);
  rcu_read_unlock();
  return fence;
}
EXPORT_SYMBOL(dma_resv_get_excl_rcu);

int dma_resv_get_fences_rcu(struct dma_resv *obj, struct dma_fence **pfence_excl, unsigned int *pshared_count,
                            struct dma_fence ***pshared) {
  // Kept across retries and resized by krealloc, so a new pass reuses the block.
  struct dma_fence **shared = nullptr;
  struct dma_fence *excl = nullptr;
  unsigned int count = 0;
  for (;;) {
    count = 0;
    rcu_read_lock();
    u32 seq = seqcount_read_begin(&obj->change_seq);
    excl = __atomic_load_n(&obj->exclusive_fence, __ATOMIC_ACQUIRE);
    if (excl && !dma_fence_get_rcu(excl)) {
      rcu_read_unlock();
      continue;
    }
    struct dma_resv_fence_list *list = __atomic_load_n(&obj->shared_list, __ATOMIC_ACQUIRE);
    size_t size = 0;
    if (list) size += sizeof(*shared) * list->shared_capacity;
    // Without a separate place for the exclusive fence it is appended to the array, which needs
    // one more slot: a capacity of 4 then asks for 5 pointers.
    if (!pfence_excl && excl) size += sizeof(*shared);
    unsigned int i = 0;
    if (size) {
      // Inside the RCU read section the allocation must not sleep. On failure krealloc leaves the
      // old block alone, so shared is still valid for the second attempt.
      auto **grown = (struct dma_fence **)krealloc(shared, size, GFP_NOWAIT | __GFP_NOWARN);
      if (!grown) {
        // Grow where sleeping is allowed, then take the snapshot again.
        dma_fence_put(excl);
        excl = nullptr;
        rcu_read_unlock();
        grown = (struct dma_fence **)krealloc(shared, size, GFP_KERNEL);
        if (!grown) {
          kfree(shared);
          if (pfence_excl) *pfence_excl = nullptr;
          *pshared_count = 0;
          *pshared = nullptr;
          return -ENOMEM;
        }
        shared = grown;
        // The lists may have changed while sleeping, so nothing read in this pass is kept except
        // the larger block.
        continue;
      }
      shared = grown;
      count = list ? list->shared_used : 0;
      for (; i < count; i++) {
        shared[i] = __atomic_load_n(&list->shared[i], __ATOMIC_ACQUIRE);
        if (!dma_fence_get_rcu(shared[i])) break;
      }
    }
    // If i stopped short of count, a fence was already being freed; a moved counter means the set
    // may mix old and new fences. Either way the references go back and the pass is repeated.
    if (i != count || seqcount_read_retry(&obj->change_seq, seq)) {
      while (i--) dma_fence_put(shared[i]);
      dma_fence_put(excl);
      rcu_read_unlock();
      continue;
    }
    rcu_read_unlock();
    break;
  }
  if (pfence_excl)
    *pfence_excl = excl;
  else if (excl)
    shared[count++] = excl;
  // With nothing to report the caller gets a null array and a count of zero, and has no block to
  // free.
  if (!count) {
    kfree(shared);
    shared = nullptr;
  }
  *pshared_count = count;
  *pshared = shared;
  return 0;
}
EXPORT_SYMBOL(dma_resv_get_fences_rcu);

bool dma_resv_test_signaled_rcu(struct dma_resv *obj, bool test_all) {
  bool ret;
  rcu_read_lock();
retry:
  ret = true;
  {
    u32 count = 0;
    u32 seq = seqcount_read_begin(&obj->change_seq);
    if (test_all) {
      struct dma_resv_fence_list *list = __atomic_load_n(&obj->shared_list, __ATOMIC_ACQUIRE);
      if (list) count = list->shared_used;
      for (u32 i = 0; i < count; i++) {
        int r = test_signaled_single(__atomic_load_n(&list->shared[i], __ATOMIC_ACQUIRE));
        // The fence is being freed, so its slot should already have changed; the retry starts with
        // a fresh counter and list.
        if (r < 0) goto retry;
        ret = r;
        if (!ret) break;
      }
      // The result counts only if no writer changed the object while the list was walked.
      if (seqcount_read_retry(&obj->change_seq, seq)) goto retry;
    }
    if (!count) {
      struct dma_fence *excl = __atomic_load_n(&obj->exclusive_fence, __ATOMIC_ACQUIRE);
      if (excl) {
        int r = test_signaled_single(excl);
        if (r < 0) goto retry;
        if (seqcount_read_retry(&obj->change_seq, seq)) goto retry;
        ret = r;
      }
    }
  }
  rcu_read_unlock();
  return ret;
}
EXPORT_SYMBOL(dma_resv_test_signaled_rcu);

long dma_resv_wait_timeout_rcu(struct dma_resv *obj, bool wait_all, bool intr, long timeout) {
  // Starting from 1 for a zero timeout keeps a result of 0 from meaning that nothing was pending.
  long ret = timeout ? timeout : 1;
  for (;;) {
    u32 count = 0;
    int index = -1;
    rcu_read_lock();
    u32 seq = seqcount_read_begin(&obj->change_seq);
    struct dma_fence *fence = __atomic_load_n(&obj->exclusive_fence, __ATOMIC_ACQUIRE);
    if (fence && !test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &fence->flags)) {
      if (!dma_fence_get_rcu(fence)) {
        rcu_read_unlock();
        continue;
      }
      if (dma_fence_is_signaled(fence)) {
        dma_fence_put(fence);
        fence = nullptr;
      }
    } else {
      fence = nullptr;
    }
    bool again = false;
    if (wait_all) {
      struct dma_resv_fence_list *list = __atomic_load_n(&obj->shared_list, __ATOMIC_ACQUIRE);
      if (list) count = list->shared_used;
      for (u32 i = 0; !fence && i < count; i++) {
        struct dma_fence *lfence = __atomic_load_n(&list->shared[i], __ATOMIC_ACQUIRE);
        if (test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &lfence->flags)) continue;
        // The fence is on its way out, so the list is read afresh after leaving the RCU section.
        if (!dma_fence_get_rcu(lfence)) {
          again = true;
          break;
        }
        if (dma_fence_is_signaled(lfence)) {
          dma_fence_put(lfence);
          continue;
        }
        fence = lfence;
        // Records how far this pass got. With 3 shared fences, stopping at index 1 means another
        // pass, while index 2 is the last, as 0 and 1 were already seen signalled.
        index = (int)i;
      }
    }
    rcu_read_unlock();
    if (again) continue;
    if (!fence) return ret;
    // Checked with the reference held but before sleeping, so that the wait is not spent on a
    // fence that has since been replaced.
    if (seqcount_read_retry(&obj->change_seq, seq)) {
      dma_fence_put(fence);
      continue;
    }
    // The remaining time feeds the next wait, so the timeout covers all fences together: if 100
    // leaves 60 after the first, the second gets 60.
    ret = dma_fence_wait_timeout(fence, intr, ret);
    dma_fence_put(fence);
    // Zero is a timeout and a negative value an error, and both end the wait. Without wait_all
    // only the exclusive fence mattered, so one wait settles it.
    if (ret <= 0 || !wait_all) return ret;
    // Waiting for everything: after the exclusive fence look again when
    // there are shared fences at all, after a shared one when more follow,
    // so that a positive result means every fence has signalled.
    if (index < 0 ? count == 0 : (u32)index + 1 >= count) return ret;
  }
}
EXPORT_SYMBOL(dma_resv_wait_timeout_rcu);
