// Fences: the completion of one piece of asynchronous work.  A producer
// puts fences on a timeline (a context) with rising sequence numbers and
// signals each once; consumers test them, wait for them or hang callbacks
// on them.  Fence arrays stand for several fences (all or any of them);
// fence chains link the points of one timeline so that a whole history is
// waited for through its latest point.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/bitops.h"
#include "nolvo/irq_work.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"

struct dma_fence;
struct fence_callback;

// dma_fence.flags
#define DMA_FENCE_FLAG_SIGNALED_BIT 0
#define DMA_FENCE_FLAG_TIMESTAMP_BIT 1
#define DMA_FENCE_FLAG_ENABLE_SIGNAL_BIT 2
#define DMA_FENCE_FLAG_USER_BITS 3

typedef void (*dma_fence_func_t)(struct dma_fence *fence, struct fence_callback *cb);

// A callback hung on a fence; its link points to itself when not queued.
struct fence_callback {
  struct list_head node;
  dma_fence_func_t func;
};

struct fence_ops_table {
  bool wide_seqno;  // compare sequence numbers in 64 bits, else in 32
  const char *(*driver_name)(struct dma_fence *fence);
  const char *(*timeline_name)(struct dma_fence *fence);
  // False when the fence turns out to be done already.
  bool (*enable_signalling)(struct dma_fence *fence);
  bool (*is_signalled)(struct dma_fence *fence);
  long (*wait)(struct dma_fence *fence, bool intr, long timeout);
  void (*release)(struct dma_fence *fence);
  void (*fence_value_str)(struct dma_fence *fence, char *str, int size);
  void (*timeline_value_str)(struct dma_fence *fence, char *str, int size);
};

struct dma_fence {
  spinlock_t *lock;
  const struct fence_ops_table *ops;
  // Pending callbacks until signalled, then the signal time; the grace
  // period of the final free reuses the same storage.
  union {
    struct list_head callbacks;
    s64 signal_time;
    struct rcu_entry rcu;
  };
  u64 context;
  u64 seqno;
  unsigned long flags;
  refcount_t refs;
  int error;
};

// ---- references --------------------------------------------------------------

void dma_fence_release(struct dma_fence *fence);
void dma_fence_free(struct dma_fence *fence);

static inline struct dma_fence *dma_fence_get(struct dma_fence *fence) {
  if (fence) refcount_inc(&fence->refs);
  return fence;
}
static inline void dma_fence_put(struct dma_fence *fence) {
  if (fence && refcount_dec_and_test(&fence->refs)) dma_fence_release(fence);
}
// A reference on a fence found under RCU, or null when it is being freed.
static inline struct dma_fence *dma_fence_get_rcu(struct dma_fence *fence) {
  return refcount_inc_not_zero(&fence->refs) ? fence : nullptr;
}

// ---- life ----------------------------------------------------------------------

u64 dma_fence_context_alloc(unsigned int num);
void dma_fence_init(struct dma_fence *fence, const struct fence_ops_table *ops, spinlock_t *lock, u64 context,
                    u64 seqno);
int dma_fence_signal(struct dma_fence *fence);
int dma_fence_signal_locked(struct dma_fence *fence);
int dma_fence_signal_timestamp_locked(struct dma_fence *fence, s64 timestamp);
void dma_fence_enable_sw_signaling(struct dma_fence *fence);
int dma_fence_add_callback(struct dma_fence *fence, struct fence_callback *cb, dma_fence_func_t func);
bool dma_fence_remove_callback(struct dma_fence *fence, struct fence_callback *cb);
int dma_fence_get_status(struct dma_fence *fence);
long dma_fence_wait_timeout(struct dma_fence *fence, bool intr, long timeout);
long dma_fence_default_wait(struct dma_fence *fence, bool intr, long timeout);
long dma_fence_wait_any_timeout(struct dma_fence **fences, u32 count, bool intr, long timeout, u32 *idx);
struct dma_fence *dma_fence_get_stub(void);
bool dma_fence_match_context(struct dma_fence *fence, u64 context);

static inline long dma_fence_wait(struct dma_fence *fence, bool intr) {
  long ret = dma_fence_wait_timeout(fence, intr, 0x7fffffffL);
  return ret < 0 ? ret : 0;
}

static inline void dma_fence_set_error(struct dma_fence *fence, int error) { fence->error = error; }

static inline bool dma_fence_is_signaled_locked(struct dma_fence *fence) {
  if (test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &fence->flags)) return true;
  if (fence->ops->is_signalled && fence->ops->is_signalled(fence)) {
    dma_fence_signal_locked(fence);
    return true;
  }
  return false;
}
static inline bool dma_fence_is_signaled(struct dma_fence *fence) {
  if (test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &fence->flags)) return true;
  if (fence->ops->is_signalled && fence->ops->is_signalled(fence)) {
    dma_fence_signal(fence);
    return true;
  }
  return false;
}

// Whether sequence number f1 is later than f2 on a timeline with these ops.
static inline bool __dma_fence_is_later(u64 f1, u64 f2, const struct fence_ops_table *ops) {
  if (ops->wide_seqno) return f1 > f2;
  return (s32)((u32)f1 - (u32)f2) > 0;
}
static inline bool dma_fence_is_later(struct dma_fence *f1, struct dma_fence *f2) {
  if (f1->context != f2->context) return false;
  return __dma_fence_is_later(f1->seqno, f2->seqno, f1->ops);
}
// The later of two fences of one context (null when they differ).
static inline struct dma_fence *dma_fence_later(struct dma_fence *f1, struct dma_fence *f2) {
  if (f1->context != f2->context) return nullptr;
  return dma_fence_is_later(f1, f2) ? f1 : f2;
}

// ---- fence arrays -----------------------------------------------------------------

struct dma_fence_array;
struct dma_fence_array_cb {
  struct fence_callback cb;
  struct dma_fence_array *array;
};

struct dma_fence_array {
  struct dma_fence base;
  spinlock_t lock;
  unsigned int member_count;
  atomic_t pending_count;
  struct dma_fence **fences;
  struct irq_work work;
  struct dma_fence_array_cb callbacks[];
};

extern const struct fence_ops_table dma_fence_array_ops;

static inline bool dma_fence_is_array(struct dma_fence *fence) { return fence->ops == &dma_fence_array_ops; }
static inline struct dma_fence_array *to_dma_fence_array(struct dma_fence *fence) {
  if (!fence || fence->ops != &dma_fence_array_ops) return nullptr;
  return container_of(fence, struct dma_fence_array, base);
}

// Takes ownership of `fences` (an array from kmalloc) and their references.
struct dma_fence_array *dma_fence_array_create(int count, struct dma_fence **fences, u64 context, unsigned int seqno,
                                               bool signal_on_any);

// ---- fence chains --------------------------------------------------------------------

struct dma_fence_chain {
  struct dma_fence base;
  spinlock_t lock;
  struct dma_fence *previous;  // replaced atomically; read under RCU
  u64 previous_seqno;
  struct dma_fence *point_fence;
  struct fence_callback cb;
  struct irq_work work;
};

extern const struct fence_ops_table dma_fence_chain_ops;

static inline bool dma_fence_is_chain(struct dma_fence *fence) { return fence->ops == &dma_fence_chain_ops; }
static inline struct dma_fence_chain *to_dma_fence_chain(struct dma_fence *fence) {
  if (!fence || fence->ops != &dma_fence_chain_ops) return nullptr;
  return container_of(fence, struct dma_fence_chain, base);
}

void dma_fence_chain_init(struct dma_fence_chain *chain, struct dma_fence *prev, struct dma_fence *fence,
                          u64 seqno);
struct dma_fence *dma_fence_chain_walk(struct dma_fence *fence);
int dma_fence_chain_find_seqno(struct dma_fence **pfence, u64 seqno);

// Walks a chain from `head`, dropping signalled links; `iter` holds a
// reference while inside the loop.
#define dma_fence_chain_for_each(iter, head) \
  for (iter = dma_fence_get(head); iter; iter = dma_fence_chain_walk(iter))
