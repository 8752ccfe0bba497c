// A plain fence for the tests: allocated, named "ktest" on the timeline
// "ktest-timeline", signalled by hand.
#pragma once

#include "nolvo/dma-fence.h"
#include "nolvo/slab.h"

namespace test_fence {

// Supplies hand-signalled fences whose lock lives in the same allocation as the fence, so make()
// allocates once and the lock lasts as long as the fence does.
struct fence_box {
  // First member, so a fence pointer is also the address of the whole allocation.
  struct dma_fence base;
  spinlock_t lock;
};

inline const char *driver_name(struct dma_fence *) { return "ktest"; }
inline const char *timeline_name(struct dma_fence *) { return "ktest-timeline"; }
inline constexpr struct fence_ops_table ops = {
    false, driver_name, timeline_name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Returns null when the allocation fails. The lock is set up before dma_fence_init is handed its
// address.
inline struct dma_fence *make(u64 context, u64 seqno) {
  struct fence_box *box = (struct fence_box *)kzalloc(sizeof(*box), GFP_KERNEL);
  if (!box) return nullptr;
  spin_lock_init(&box->lock);
  dma_fence_init(&box->base, &ops, &box->lock, context, seqno);
  return &box->base;
}

inline struct dma_fence *make_signalled(u64 context, u64 seqno) {
  struct dma_fence *f = make(context, seqno);
  if (f) dma_fence_signal(f);
  return f;
}

}  // namespace test_fence
