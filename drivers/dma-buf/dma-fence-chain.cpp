// Fence chains: each link holds the fence of one point of a timeline and
// the link before it, so that the latest link stands for the whole
// history.  Walking a chain unlinks the points already signalled.
#include "nolvo/dma-fence.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/kernel.h"
#include "nolvo/rcupdate.h"

namespace {

const char *chain_driver_name(struct dma_fence *) { return "dma_fence_chain"; }
const char *chain_timeline_name(struct dma_fence *) { return "unbound"; }

// The previous link with a reference, or null.
struct dma_fence *chain_get_prev(struct dma_fence_chain *chain) {
  struct dma_fence *prev;
  rcu_read_lock();
  for (;;) {
    prev = __atomic_load_n(&chain->previous, __ATOMIC_ACQUIRE);
    if (!prev || dma_fence_get_rcu(prev)) break;
    // being freed: it has been replaced meanwhile, read again
  }
  rcu_read_unlock();
  return prev;
}

bool chain_enable_signalling(struct dma_fence *fence);

void chain_work(struct irq_work *work) {
  struct dma_fence_chain *chain = container_of(work, struct dma_fence_chain, work);
  if (!chain_enable_signalling(&chain->base)) dma_fence_signal(&chain->base);
  dma_fence_put(&chain->base);
}

void chain_point_signalled(struct dma_fence *f, struct fence_callback *cb) {
  struct dma_fence_chain *chain = container_of(cb, struct dma_fence_chain, cb);
  irq_work_queue(&chain->work);
  dma_fence_put(f);
}

// Hangs the chain's callback on the first fence of its history that is
// still pending; false when every one has signalled.
bool chain_enable_signalling(struct dma_fence *fence) {
  struct dma_fence_chain *head = to_dma_fence_chain(fence);
  dma_fence_get(&head->base);
  struct dma_fence *iter;
  dma_fence_chain_for_each(iter, &head->base) {
    struct dma_fence_chain *link = to_dma_fence_chain(iter);
    struct dma_fence *f = link ? link->point_fence : iter;
    dma_fence_get(f);
    if (!dma_fence_add_callback(f, &head->cb, chain_point_signalled)) {
      // the callback keeps `f` and the head's reference
      dma_fence_put(iter);
      return true;
    }
    dma_fence_put(f);
  }
  dma_fence_put(&head->base);
  return false;
}

bool chain_is_signalled(struct dma_fence *fence) {
  struct dma_fence *iter;
  dma_fence_chain_for_each(iter, fence) {
    struct dma_fence_chain *link = to_dma_fence_chain(iter);
    struct dma_fence *f = link ? link->point_fence : iter;
    if (!dma_fence_is_signaled(f)) {
      dma_fence_put(iter);
      return false;
    }
  }
  return true;
}

void chain_release(struct dma_fence *fence) {
  struct dma_fence_chain *chain = container_of(fence, struct dma_fence_chain, base);
  // Unlink the links only this one holds, one at a time, so that a long
  // history is freed without recursion.
  for (;;) {
    struct dma_fence *prev = chain->previous;
    struct dma_fence_chain *prev_chain = to_dma_fence_chain(prev);
    if (!prev_chain || refcount_read(&prev->refs) > 1) break;
    chain->previous = prev_chain->previous;
    prev_chain->previous = nullptr;
    dma_fence_put(prev);
  }
  dma_fence_put(chain->previous);
  dma_fence_put(chain->point_fence);
  dma_fence_free(fence);
}

}  // namespace

const struct fence_ops_table dma_fence_chain_ops = {
    true, chain_driver_name, chain_timeline_name, chain_enable_signalling, chain_is_signalled,
    nullptr, chain_release, nullptr, nullptr,
};

void dma_fence_chain_init(struct dma_fence_chain *chain, struct dma_fence *prev, struct dma_fence *fence,
                          u64 seqno) {
  struct dma_fence_chain *prev_chain = to_dma_fence_chain(prev);
  spin_lock_init(&chain->lock);
  chain->previous = prev;
  chain->point_fence = fence;
  chain->previous_seqno = 0;
  u64 context;
  if (prev_chain && __dma_fence_is_later(seqno, prev->seqno, prev->ops)) {
    context = prev->context;
    chain->previous_seqno = prev->seqno;
  } else {
    context = dma_fence_context_alloc(1);
    // A point never goes back behind the one it follows.
    if (prev_chain && __dma_fence_is_later(prev->seqno, seqno, prev->ops)) seqno = prev->seqno;
  }
  init_irq_work(&chain->work, chain_work);
  dma_fence_init(&chain->base, &dma_fence_chain_ops, &chain->lock, context, seqno);
}
EXPORT_SYMBOL(dma_fence_chain_init);

struct dma_fence *dma_fence_chain_walk(struct dma_fence *fence) {
  struct dma_fence_chain *chain = to_dma_fence_chain(fence);
  if (!chain) {
    dma_fence_put(fence);
    return nullptr;
  }
  struct dma_fence *prev;
  while ((prev = chain_get_prev(chain))) {
    struct dma_fence_chain *prev_chain = to_dma_fence_chain(prev);
    struct dma_fence *replacement;
    if (prev_chain) {
      if (!dma_fence_is_signaled(prev_chain->point_fence)) break;
      replacement = chain_get_prev(prev_chain);
    } else {
      if (!dma_fence_is_signaled(prev)) break;
      replacement = nullptr;
    }
    // Concurrent walkers agree through the swap: the winner hands the
    // link's reference over, the loser drops its replacement.
    struct dma_fence *expected = prev;
    if (__atomic_compare_exchange_n(&chain->previous, &expected, replacement, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      dma_fence_put(prev);
    else
      dma_fence_put(replacement);
    dma_fence_put(prev);
  }
  dma_fence_put(fence);
  return prev;
}
EXPORT_SYMBOL(dma_fence_chain_walk);

int dma_fence_chain_find_seqno(struct dma_fence **pfence, u64 seqno) {
  if (!seqno) return 0;
  struct dma_fence_chain *chain = to_dma_fence_chain(*pfence);
  if (!chain || chain->base.seqno < seqno) return -EINVAL;
  dma_fence_chain_for_each(*pfence, &chain->base) {
    struct dma_fence_chain *link = to_dma_fence_chain(*pfence);
    if ((*pfence)->context != chain->base.context || !link || link->previous_seqno < seqno) break;
  }
  dma_fence_put(&chain->base);
  return 0;
}
EXPORT_SYMBOL(dma_fence_chain_find_seqno);
