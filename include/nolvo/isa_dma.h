// The ISA DMA channel registry: eight channels that drivers claim by
// number; channel 4 is the cascade between the two controllers.
#pragma once

#include "nolvo/types.h"

#define MAX_DMA_CHANNELS 8

// Non-zero when a south bridge that can hang on ISA DMA is present (1,
// set by the PCI quirks) or the processor is a Cyrix MediaGX (2).
extern int isa_dma_bridge_buggy;

// 0, -EINVAL for a channel above 7, -EBUSY when it is claimed.
int request_dma(unsigned int channel, const char *owner);
void free_dma(unsigned int channel);

struct seq_file;
// The lines of /proc/dma.
int proc_dma_show(struct seq_file *m, void *v);
