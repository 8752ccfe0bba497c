// A DMA controller in software for the tests: memory-to-memory copies
// done by the processor when issued, and slave transfers whose "device"
// side is memory too, moved only when a test advances them, so that
// residue, pause and termination can be watched.  Bus addresses are
// physical addresses of low memory.
#pragma once

#include "nolvo/dmaengine.h"
#include "nolvo/spinlock.h"

struct platform_device;

#define SOFT_DMA_MAX_CHANNELS 4

struct soft_dma_chan {
  struct dma_channel chan;
  spinlock_t lock;
  struct list_head submitted;  // not yet issued
  struct list_head issued;     // in order; the head is the one running
  struct dma_slave_config config;
  bool paused;
  int alloc_calls, free_calls, terminate_calls;
};

struct soft_dma {
  struct dma_controller ddev;
  struct dma_controller_ops ops;
  struct soft_dma_chan chans[SOFT_DMA_MAX_CHANNELS];
  int nr_chans;
  int release_calls;
};

// Fills `sd` with `nr_chans` channels, the capabilities in `caps` and the
// operations they need, for the controller device `dev`; registering is
// left to the test.
void soft_dma_init(struct soft_dma *sd, struct device *dev, int nr_chans, u16 caps);
// Moves up to `bytes` of the running slave transfer of `chan`; completes
// it (running its callback) when nothing is left.  The bytes moved.
size_t soft_dma_advance(struct soft_dma_chan *chan, size_t bytes);

static inline dma_addr_t soft_dma_bus(const void *p) { return (dma_addr_t)((unsigned long)p - 0xc0000000ul); }
static inline void *soft_dma_virt(dma_addr_t a) { return (void *)((unsigned long)a + 0xc0000000ul); }
static inline struct soft_dma_chan *to_soft_chan(struct dma_channel *c) {
  return container_of(c, struct soft_dma_chan, chan);
}
