// The software DMA controller of the tests.
#include "soft_dma.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/list.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Simulates a DMA controller in ordinary memory. A prep call allocates a descriptor, its submit
// hook gives it a cookie and queues it on the channel's submitted list, and issue_pending moves
// that list to the issued one. Copies at the head run right there, while a slave transfer stays at
// the head until soft_dma_advance has moved its bytes. Both paths finish in complete_desc, which
// drops the channel lock around the callback. terminate_all empties both lists without running
// callbacks.
struct soft_desc {
  struct dma_async_tx_descriptor tx;
  struct list_head node;
  enum dma_transfer_direction dir;
  dma_addr_t dst, src;  // memory addresses (the device side from the slave set-up)
  size_t len;
  // Bytes moved so far, at most len; tx_status reports len - done as the residue.
  size_t done;
};

struct soft_desc *to_desc(struct dma_async_tx_descriptor *tx) { return container_of(tx, struct soft_desc, tx); }

dma_cookie_t soft_submit(struct dma_async_tx_descriptor *tx) {
  struct soft_dma_chan *sc = to_soft_chan(tx->chan);
  unsigned long flags;
  // The cookie is assigned and the descriptor queued under one hold of the lock, so the list order
  // matches the cookie order.
  spin_lock_irqsave(&sc->lock, flags);
  dma_cookie_t cookie = dma_cookie_assign(tx);
  list_add_tail(&to_desc(tx)->node, &sc->submitted);
  spin_unlock_irqrestore(&sc->lock, flags);
  return cookie;
}

struct soft_desc *new_desc(struct dma_channel *chan, enum dma_transfer_direction dir, dma_addr_t dst,
                           dma_addr_t src, size_t len, unsigned long flags) {
  // GFP_ATOMIC because a prep call may come from a context that cannot sleep. The zeroed memory
  // also gives done its starting value of 0.
  auto *d = (struct soft_desc *)kzalloc(sizeof(struct soft_desc), GFP_ATOMIC);
  if (!d) return nullptr;
  dma_async_tx_descriptor_init(&d->tx, chan);
  d->tx.cookie = DMA_COOKIE_NOT_SUBMITTED;
  d->tx.flags = flags;
  d->tx.tx_submit = soft_submit;
  INIT_LIST_HEAD(&d->node);
  d->dir = dir;
  d->dst = dst;
  d->src = src;
  d->len = len;
  return d;
}

// Lock held; the descriptor leaves the list and is freed after its callback.
void complete_desc(struct soft_dma_chan *sc, struct soft_desc *d, unsigned long *flags) {
  list_del_init(&d->node);
  // The cookie is completed before the callback runs, so a status query from inside the callback
  // already sees the transfer as finished.
  dma_cookie_complete(&d->tx);
  sc->chan.local->bytes_transferred += d->len;
  if (d->dir == DMA_MEM_TO_MEM) sc->chan.local->memcpy_count++;
  // The callback runs unlocked so that it can submit or issue more work on this channel. The lists
  // may have changed by the time the lock is held again, so callers must look at the head afresh
  // and must not touch d. The flags come in by pointer because the second spin_lock_irqsave stores
  // a new state for the caller to restore.
  spin_unlock_irqrestore(&sc->lock, *flags);
  struct dmaengine_result result = {DMA_TRANS_NOERROR, 0};
  dmaengine_desc_callback_invoke(&d->tx, &result);
  kfree(d);
  spin_lock_irqsave(&sc->lock, *flags);
}

struct dma_async_tx_descriptor *prep_memcpy(struct dma_channel *chan, dma_addr_t dst, dma_addr_t src, size_t len,
                                            unsigned long flags) {
  struct soft_desc *d = new_desc(chan, DMA_MEM_TO_MEM, dst, src, len, flags);
  return d ? &d->tx : nullptr;
}

struct dma_async_tx_descriptor *prep_interrupt(struct dma_channel *chan, unsigned long flags) {
  // An interrupt descriptor is a copy of length 0: it moves nothing but still completes its
  // cookie, runs its callback and counts in memcpy_count.
  return prep_memcpy(chan, 0, 0, 0, flags);
}

struct dma_async_tx_descriptor *prep_slave_sg(struct dma_channel *chan, struct scatterlist *sgl, unsigned int sg_len,
                                              enum dma_transfer_direction dir, unsigned long flags, void *) {
  struct soft_dma_chan *sc = to_soft_chan(chan);
  if (sg_len != 1 || (dir != DMA_DEV_TO_MEM && dir != DMA_MEM_TO_DEV)) return nullptr;
  dma_addr_t mem = sgl->dma_address;
  size_t len = sgl->dma_length;
  // The device address is read from the slave configuration now, so a later config call does not
  // change descriptors already prepared.
  struct soft_desc *d = dir == DMA_DEV_TO_MEM ? new_desc(chan, dir, mem, sc->config.src_addr, len, flags)
                                              : new_desc(chan, dir, sc->config.dst_addr, mem, len, flags);
  return d ? &d->tx : nullptr;
}

int config(struct dma_channel *chan, struct dma_slave_config *cfg) {
  to_soft_chan(chan)->config = *cfg;
  return 0;
}

int pause(struct dma_channel *chan) {
  // Only a flag: issue_pending still moves submitted work to the issued list, but runs none of it,
  // and soft_dma_advance moves 0 bytes.
  to_soft_chan(chan)->paused = true;
  return 0;
}

int resume(struct dma_channel *chan) {
  // Starts nothing by itself; waiting work goes on with the next issue_pending or
  // soft_dma_advance.
  to_soft_chan(chan)->paused = false;
  return 0;
}

int terminate_all(struct dma_channel *chan) {
  struct soft_dma_chan *sc = to_soft_chan(chan);
  unsigned long flags;
  spin_lock_irqsave(&sc->lock, flags);
  sc->terminate_calls++;
  // Descriptors on both lists are freed with neither a callback nor a completed cookie. The pause
  // flag is cleared below too, so work issued afterwards can run.
  struct list_head *lists[] = {&sc->submitted, &sc->issued};
  for (auto *l : lists) {
    while (!list_empty(l)) {
      struct soft_desc *d = list_first_entry(l, struct soft_desc, node);
      list_del(&d->node);
      kfree(d);
    }
  }
  sc->paused = false;
  spin_unlock_irqrestore(&sc->lock, flags);
  return 0;
}

enum dma_status tx_status(struct dma_channel *chan, dma_cookie_t cookie, struct dma_tx_state *state) {
  struct soft_dma_chan *sc = to_soft_chan(chan);
  enum dma_status status = dma_cookie_status(chan, cookie, state);
  if (status == DMA_COMPLETE) return status;
  unsigned long flags;
  spin_lock_irqsave(&sc->lock, flags);
  struct soft_desc *d;
  struct list_head *lists[] = {&sc->issued, &sc->submitted};
  for (auto *l : lists) {
    list_for_each_entry(d, l, node) {
      // With len 100 and done 30 the residue is 70; a descriptor not yet started reports its whole
      // length.
      if (d->tx.cookie == cookie) dma_set_residue(state, (u32)(d->len - d->done));
    }
  }
  if (sc->paused) status = DMA_PAUSED;
  spin_unlock_irqrestore(&sc->lock, flags);
  return status;
}

// Copies run at once; slave transfers wait for soft_dma_advance.
void issue_pending(struct dma_channel *chan) {
  struct soft_dma_chan *sc = to_soft_chan(chan);
  unsigned long flags;
  spin_lock_irqsave(&sc->lock, flags);
  list_splice_tail_init(&sc->submitted, &sc->issued);
  while (!list_empty(&sc->issued) && !sc->paused) {
    struct soft_desc *d = list_first_entry(&sc->issued, struct soft_desc, node);
    // A slave transfer at the head stops the loop, which keeps the issue order: copies queued
    // behind it wait even though they could run at once.
    if (d->dir != DMA_MEM_TO_MEM) break;
    // A length of 0 comes with addresses of 0 from prep_interrupt, so the copy is skipped.
    if (d->len) memcpy(soft_dma_virt(d->dst), soft_dma_virt(d->src), d->len);
    d->done = d->len;
    complete_desc(sc, d, &flags);
  }
  spin_unlock_irqrestore(&sc->lock, flags);
}

int alloc_chan_resources(struct dma_channel *chan) {
  to_soft_chan(chan)->alloc_calls++;
  dma_cookie_init(chan);
  return 1;
}

void free_chan_resources(struct dma_channel *chan) {
  to_soft_chan(chan)->free_calls++;
  // Frees what is still queued; terminate_calls therefore goes up here as well.
  terminate_all(chan);
}

void release(struct dma_controller *device) { container_of(device, struct soft_dma, ddev)->release_calls++; }

}  // namespace

void soft_dma_init(struct soft_dma *sd, struct device *dev, int nr_chans, u16 caps) {
  memset(sd, 0, sizeof(*sd));
  sd->ddev.dev = dev;
  sd->ddev.capability_mask.bits = caps;
  INIT_LIST_HEAD(&sd->ddev.channels);
  sd->ops.alloc_chan_resources = alloc_chan_resources;
  sd->ops.free_chan_resources = free_chan_resources;
  // An operation whose capability is not in caps stays null from the memset above.
  if (caps & (1u << DMA_MEMCPY)) sd->ops.prep_dma_memcpy = prep_memcpy;
  if (caps & (1u << DMA_INTERRUPT)) sd->ops.prep_dma_interrupt = prep_interrupt;
  if (caps & (1u << DMA_SLAVE)) sd->ops.prep_slave_sg = prep_slave_sg;
  sd->ops.config = config;
  sd->ops.pause = pause;
  sd->ops.resume = resume;
  sd->ops.terminate_all = terminate_all;
  sd->ops.tx_status = tx_status;
  sd->ops.issue_pending = issue_pending;
  sd->ops.release = release;
  sd->ddev.ops = &sd->ops;
  sd->ddev.source_widths = sd->ddev.destination_widths = 1u << DMA_SLAVE_BUSWIDTH_1_BYTE;
  sd->ddev.transfer_directions = (1u << DMA_DEV_TO_MEM) | (1u << DMA_MEM_TO_DEV);
  sd->ddev.residue_reporting = DMA_RESIDUE_GRANULARITY_BURST;
  sd->nr_chans = nr_chans;
  for (int i = 0; i < nr_chans && i < SOFT_DMA_MAX_CHANNELS; i++) {
    struct soft_dma_chan *sc = &sd->chans[i];
    spin_lock_init(&sc->lock);
    INIT_LIST_HEAD(&sc->submitted);
    INIT_LIST_HEAD(&sc->issued);
    sc->chan.device = &sd->ddev;
    dma_cookie_init(&sc->chan);
    list_add_tail(&sc->chan.device_node, &sd->ddev.channels);
  }
}

size_t soft_dma_advance(struct soft_dma_chan *sc, size_t bytes) {
  unsigned long flags;
  spin_lock_irqsave(&sc->lock, flags);
  size_t moved = 0;
  if (!sc->paused && !list_empty(&sc->issued)) {
    struct soft_desc *d = list_first_entry(&sc->issued, struct soft_desc, node);
    size_t n = d->len - d->done;
    // One call works on the head descriptor alone. With len 10, done 8 and bytes 5, n becomes 2,
    // and the 3 bytes left over are not carried to the next descriptor.
    if (n > bytes) n = bytes;
    memcpy((u8 *)soft_dma_virt(d->dst) + d->done, (u8 *)soft_dma_virt(d->src) + d->done, n);
    d->done += n;
    // Kept in a local because complete_desc frees d.
    moved = n;
    if (d->done == d->len) complete_desc(sc, d, &flags);
  }
  spin_unlock_irqrestore(&sc->lock, flags);
  return moved;
}
