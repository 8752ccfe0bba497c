// GRO cells: decapsulated packets queued per CPU and polled through a
// NAPI instance of the tunnel device, so that receive coalescing sees them.
#include "net/gro_cells.h"
#include "net/netdevice.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/percpu.h"
#include "nolvo/rcupdate.h"

namespace {

int gro_cell_poll(struct napi_instance *napi, int budget) {
  struct gro_cell *cell = container_of(napi, struct gro_cell, napi);
  int work_done = 0;
  while (work_done < budget) {
    struct skbuff *skb = __skb_dequeue(&cell->napi_skbs);
    if (!skb) break;
    napi_gro_receive(napi, skb);
    work_done++;
  }
  if (work_done < budget) napi_complete_done(napi, work_done);
  return work_done;
}

} // namespace

int gro_cells_init(struct gro_cells *gcells, struct net_device *dev) {
  gcells->cells = (struct gro_cell __percpu *)__alloc_percpu_gfp(sizeof(struct gro_cell), alignof(struct gro_cell),
                                                                   GFP_KERNEL | __GFP_ZERO);
  if (!gcells->cells) return -ENOMEM;
  int i;
  for_each_possible_cpu(i) {
    struct gro_cell *cell = per_cpu_ptr(gcells->cells, i);
    __skb_queue_head_init(&cell->napi_skbs);
    // Busy polling never finds the cell: it gets no busy-poll id.
    set_bit(NAPI_ST_NO_ID, &cell->napi.napi_state);
    netif_napi_add(dev, &cell->napi, gro_cell_poll, NAPI_POLL_WEIGHT);
    napi_enable(&cell->napi);
  }
  return 0;
}

int gro_cells_receive(struct gro_cells *gcells, struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  int res;
  rcu_read_lock();
  if (unlikely(!(dev->flags & IFF_UP))) goto drop;
  if (!gcells->cells || skb_cloned(skb) || !(dev->features & NETIF_F_GRO) || dev->generic_xdp_prog) {
    res = netif_rx(skb);
    goto unlock;
  }
  {
    struct gro_cell *cell = this_cpu_ptr(gcells->cells);
    if (skb_queue_len(&cell->napi_skbs) > (u32)netdev_max_backlog) goto drop;
    __skb_queue_tail(&cell->napi_skbs, skb);
    if (skb_queue_len(&cell->napi_skbs) == 1) napi_schedule(&cell->napi);
    res = 0;
    goto unlock;
  }
drop:
  __atomic_fetch_add(&dev->core_rx_dropped, 1, __ATOMIC_RELAXED);
  kfree_skb(skb);
  res = 1;
unlock:
  rcu_read_unlock();
  return res;
}

void gro_cells_destroy(struct gro_cells *gcells) {
  if (!gcells->cells) return;
  int i;
  for_each_possible_cpu(i) {
    struct gro_cell *cell = per_cpu_ptr(gcells->cells, i);
    napi_disable(&cell->napi);
    __netif_napi_del(&cell->napi);
    __skb_queue_purge(&cell->napi_skbs);
  }
  // Receivers that looked at the cells may still be running.
  synchronize_net();
  free_percpu(gcells->cells);
  gcells->cells = nullptr;
}
