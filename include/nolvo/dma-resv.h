// Reservation objects: the fences that guard a shared buffer, at most one
// exclusive fence (the last writer) and any number of shared fences
// (readers).  Writers hold the object's wound-wait lock; readers take
// lock-free snapshots under the change counter and retry when it moved.
#pragma once

#include "nolvo/dma-fence.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"
#include "nolvo/ww_mutex.h"

struct dma_resv_fence_list {
  struct rcu_entry rcu;
  u32 shared_used;
  u32 shared_capacity;  // pointers that fit in the block
  struct dma_fence *shared[];
};

struct dma_resv {
  struct ww_mutex lock;
  u32 change_seq;  // odd while a change is in progress
  struct dma_fence *exclusive_fence;
  struct dma_resv_fence_list *shared_list;
};

// The lock class every reservation object's lock belongs to.
extern struct ww_class reservation_ww_class;

void dma_resv_init(struct dma_resv *obj);
void dma_resv_fini(struct dma_resv *obj);

static inline int dma_resv_lock(struct dma_resv *obj, struct acquire_context *ctx) {
  return ww_mutex_lock(&obj->lock, ctx);
}
static inline int dma_resv_lock_interruptible(struct dma_resv *obj, struct acquire_context *ctx) {
  return ww_mutex_lock_interruptible(&obj->lock, ctx);
}
static inline void dma_resv_unlock(struct dma_resv *obj) { ww_mutex_unlock(&obj->lock); }
static inline bool dma_resv_is_locked(struct dma_resv *obj) { return mutex_is_locked(&obj->lock.base); }

// Lock held.
static inline struct dma_fence *dma_resv_get_excl(struct dma_resv *obj) { return obj->exclusive_fence; }
static inline struct dma_resv_fence_list *dma_resv_get_list(struct dma_resv *obj) { return obj->shared_list; }

int dma_resv_reserve_shared(struct dma_resv *obj, unsigned int num_fences);
void dma_resv_add_shared_fence(struct dma_resv *obj, struct dma_fence *fence);
void dma_resv_add_excl_fence(struct dma_resv *obj, struct dma_fence *fence);
int dma_resv_copy_fences(struct dma_resv *dst, struct dma_resv *src);

// Lock-free readers.
struct dma_fence *dma_resv_get_excl_rcu(struct dma_resv *obj);
int dma_resv_get_fences_rcu(struct dma_resv *obj, struct dma_fence **pfence_excl, unsigned int *pshared_count,
                            struct dma_fence ***pshared);
bool dma_resv_test_signaled_rcu(struct dma_resv *obj, bool test_all);
long dma_resv_wait_timeout_rcu(struct dma_resv *obj, bool wait_all, bool intr, long timeout);
