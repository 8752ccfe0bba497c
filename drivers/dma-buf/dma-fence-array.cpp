// Fence arrays: one fence standing for several, signalled when all of
// them (or, for signal-on-any arrays, the first) have signalled.  The
// array's error holds a pending marker until then; the first member error
// seen replaces it.
#include "nolvo/dma-fence.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"

namespace {

// Puts one fence in front of a caller's list of fences by counting down as members signal.
// dma_fence_array_create sets the count, array_enable_signalling hangs callbacks on the members,
// and array_member_signalled lowers the count. The step that reaches zero queues
// array_signal_work, which signals the array away from the member's lock. Members may signal at
// the same time under different locks, so these functions change pending_count and the marker by
// atomic operations.
constexpr int PENDING_ERROR = 1;

const char *array_driver_name(struct dma_fence *) { return "dma_fence_array"; }
const char *array_timeline_name(struct dma_fence *) { return "unbound"; }

void set_pending_error(struct dma_fence_array *array, int error) {
  // Only the first error replaces the marker.
  int expected = PENDING_ERROR;
  // A zero error must not take the marker's place, or a later member's error would find nothing to
  // swap and be lost. With -EIO first and -EINVAL second, only the first swap finds 1, so -EIO
  // stays.
  if (error)
    __atomic_compare_exchange_n(&array->base.error, &expected, error, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void clear_pending_error(struct dma_fence_array *array) {
  int expected = PENDING_ERROR;
  __atomic_compare_exchange_n(&array->base.error, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Runs outside the member's signalling: signals the array.
void array_signal_work(struct irq_work *work) {
  struct dma_fence_array *array = container_of(work, struct dma_fence_array, work);
  clear_pending_error(array);
  dma_fence_signal(&array->base);
  // Drops the reference that the last member callback left in place for this work.
  dma_fence_put(&array->base);
}

void array_member_signalled(struct dma_fence *f, struct fence_callback *cb) {
  struct dma_fence_array *array = container_of(cb, struct dma_fence_array_cb, cb)->array;
  set_pending_error(array, f->error);
  // On a signal-on-any array the count can go from 1 to 0 to -1; only the step to exactly zero
  // queues the work.
  if (atomic_dec_and_test(&array->pending_count))
    irq_work_queue(&array->work);
  else
    dma_fence_put(&array->base);
}

bool array_enable_signalling(struct dma_fence *fence) {
  struct dma_fence_array *array = container_of(fence, struct dma_fence_array, base);
  for (unsigned int i = 0; i < array->member_count; i++) {
    struct dma_fence_array_cb *cb = &array->callbacks[i];
    cb->array = array;
    // Each queued callback holds a reference on the array.
    dma_fence_get(&array->base);
    // Nonzero means the callback was not queued, so its reference goes back and the member is
    // counted here instead.
    if (dma_fence_add_callback(array->fences[i], &cb->cb, array_member_signalled)) {
      set_pending_error(array, array->fences[i]->error);
      dma_fence_put(&array->base);
      if (atomic_dec_and_test(&array->pending_count)) {
        clear_pending_error(array);
        // False makes enable_signalling_locked signal the array; array->lock is already held
        // there, so calling dma_fence_signal here would deadlock.
        return false;
      }
    }
  }
  return true;
}

bool array_is_signalled(struct dma_fence *fence) {
  struct dma_fence_array *array = container_of(fence, struct dma_fence_array, base);
  if (atomic_read(&array->pending_count) > 0) return false;
  clear_pending_error(array);
  return true;
}

void array_release(struct dma_fence *fence) {
  struct dma_fence_array *array = container_of(fence, struct dma_fence_array, base);
  for (unsigned int i = 0; i < array->member_count; i++) dma_fence_put(array->fences[i]);
  // The pointer list came from the caller of dma_fence_array_create and is freed here, so it has
  // to be a kmalloc block.
  kfree(array->fences);
  dma_fence_free(fence);
}

}  // namespace

const struct fence_ops_table dma_fence_array_ops = {
    false, array_driver_name, array_timeline_name, array_enable_signalling, array_is_signalled,
    nullptr, array_release, nullptr, nullptr,
};

struct dma_fence_array *dma_fence_array_create(int count, struct dma_fence **fences, u64 context, unsigned int seqno,
                                               bool signal_on_any) {
  if (WARN_ON(count <= 0 || !fences)) return nullptr;
  size_t size = sizeof(struct dma_fence_array) + (size_t)count * sizeof(struct dma_fence_array_cb);
  struct dma_fence_array *array = (struct dma_fence_array *)kzalloc(size, GFP_KERNEL);
  if (!array) return nullptr;
  spin_lock_init(&array->lock);
  dma_fence_init(&array->base, &dma_fence_array_ops, &array->lock, context, seqno);
  init_irq_work(&array->work, array_signal_work);
  array->member_count = (unsigned int)count;
  atomic_set(&array->pending_count, signal_on_any ? 1 : count);
  array->fences = fences;
  // Has to follow dma_fence_init, which sets the error to zero.
  array->base.error = PENDING_ERROR;
  return array;
}
EXPORT_SYMBOL(dma_fence_array_create);
