// The ISA DMA channel registry and /proc/dma.
#include "nolvo/atomic.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/isa_dma.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"

namespace {
// Keeps a table of which ISA DMA channels are claimed, hands them out and takes them back by an
// atomic swap of each entry's lock word, and lists the claimed ones in /proc/dma.
struct dma_channel {
  unsigned int lock;  // 0 free, 1 claimed
  const char *device_id;
};
dma_channel dma_chan_busy[MAX_DMA_CHANNELS] = {
    {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {1, "cascade"},
    {0, nullptr}, {0, nullptr}, {0, nullptr},
};
} // namespace

int request_dma(unsigned int channel, const char *owner) {
  if (channel >= MAX_DMA_CHANNELS) return -EINVAL;
  // The swap tests and claims in one step: of two racing callers one sees 0 and wins, the other
  // gets -EBUSY.
  if (xchg(&dma_chan_busy[channel].lock, 1u) != 0) return -EBUSY;
  // Only the pointer is stored, so the owner string must outlive the claim.
  dma_chan_busy[channel].device_id = owner;
  return 0;
}
EXPORT_SYMBOL(request_dma);

void free_dma(unsigned int channel) {
  if (channel >= MAX_DMA_CHANNELS) {
    printk(KERN_WARNING "Trying to free DMA%d\n", channel);
    return;
  }
  if (xchg(&dma_chan_busy[channel].lock, 0u) == 0) printk(KERN_WARNING "Trying to free free DMA%d\n", channel);
}
EXPORT_SYMBOL(free_dma);

int proc_dma_show(struct seq_file *m, void *v) {
  for (int i = 0; i < MAX_DMA_CHANNELS; i++)
    if (READ_ONCE(dma_chan_busy[i].lock)) seq_printf(m, "%2d: %s\n", i, dma_chan_busy[i].device_id);
  return 0;
}

static int __init proc_dma_init(void) {
  proc_create_single_data("dma", 0, nullptr, proc_dma_show, nullptr);
  return 0;
}
device_initcall(proc_dma_init);
