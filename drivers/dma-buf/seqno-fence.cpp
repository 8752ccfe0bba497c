// Seqno fences: a producer's fence around a sequence value kept in a
// shared buffer.  The operations are the producer's; the fence holds the
// buffer until it is released.
#include "nolvo/dma-buf.h"
#include "nolvo/bug.h"
#include "nolvo/export.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"

namespace {

// The cast holds only for fences set up by seqno_fence_init, since base must sit inside a struct
// seqno_fence.
struct seqno_fence *seqno_of(struct dma_fence *fence) { return container_of(fence, struct seqno_fence, base); }

const char *seqno_driver_name(struct dma_fence *fence) { return seqno_of(fence)->ops->driver_name(fence); }
const char *seqno_timeline_name(struct dma_fence *fence) { return seqno_of(fence)->ops->timeline_name(fence); }

bool seqno_enable_signalling(struct dma_fence *fence) {
  const struct fence_ops_table *ops = seqno_of(fence)->ops;
  // A producer without this hook counts as enabled; false would tell the fence core that the fence
  // has already signalled.
  return ops->enable_signalling ? ops->enable_signalling(fence) : true;
}

bool seqno_is_signalled(struct dma_fence *fence) {
  const struct fence_ops_table *ops = seqno_of(fence)->ops;
  return ops->is_signalled && ops->is_signalled(fence);
}

long seqno_wait(struct dma_fence *fence, bool intr, long timeout) {
  const struct fence_ops_table *ops = seqno_of(fence)->ops;
  return ops->wait ? ops->wait(fence, intr, timeout) : dma_fence_default_wait(fence, intr, timeout);
}

// The buffer reference goes first, so a producer's release hook must not lean on it. That hook
// then has to free the fence itself, as the default free is skipped.
void seqno_release(struct dma_fence *fence) {
  struct seqno_fence *f = seqno_of(fence);
  dma_buf_put(f->sync_buf);
  if (f->ops->release)
    f->ops->release(fence);
  else
    dma_fence_free(&f->base);
}

}  // namespace

// The initialisers are positional and must follow the field order of fence_ops_table.
const struct fence_ops_table seqno_fence_ops = {
    false, seqno_driver_name, seqno_timeline_name, seqno_enable_signalling, seqno_is_signalled,
    seqno_wait, seqno_release, nullptr, nullptr,
};

void seqno_fence_init(struct seqno_fence *fence, spinlock_t *lock, struct dma_buf *sync_buf, u64 context,
                      u32 seqno_ofs, u32 seqno, enum seqno_fence_condition cond,
                      const struct fence_ops_table *ops) {
  // The two name hooks are mandatory because their forwarders call them untested; the other four
  // have fallbacks.
  BUG_ON(!fence || !sync_buf || !ops || !ops->driver_name || !ops->timeline_name);
  // This reference pairs with dma_buf_put in seqno_release.
  get_file(sync_buf->file);
  // Set before dma_fence_init, because the table given there forwards through this pointer.
  fence->ops = ops;
  dma_fence_init(&fence->base, &seqno_fence_ops, lock, context, seqno);
  fence->sync_buf = sync_buf;
  fence->seqno_ofs = seqno_ofs;
  fence->condition = cond;
}
EXPORT_SYMBOL(seqno_fence_init);
