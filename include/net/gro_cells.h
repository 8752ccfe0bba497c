// GRO cells: a tunnel device's private NAPI context per CPU, through which
// decapsulated packets get receive coalescing.
#pragma once

#include "net/napi.h"
#include "net/skbuff.h"
#include "nolvo/percpu.h"

struct net_device;

struct gro_cell {
  struct skb_queue napi_skbs;  // its lock unused: only the owning CPU touches it
  struct napi_instance napi;
};

// What a device holds: its per-CPU cells, or null when not set up.
struct gro_cells {
  struct gro_cell __percpu *cells;
};

// 0 or -ENOMEM.
int gro_cells_init(struct gro_cells *gcells, struct net_device *dev);
// 0 when delivered or queued, 1 when dropped (the buffer is freed).
int gro_cells_receive(struct gro_cells *gcells, struct skbuff *skb);
void gro_cells_destroy(struct gro_cells *gcells);
