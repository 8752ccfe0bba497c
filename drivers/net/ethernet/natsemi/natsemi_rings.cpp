// The NatSemi DP8381x frame path: the descriptor rings, open and close,
// transmit and its reaping, the interrupt handler and the poll, receive,
// the abnormal events, the media timer with its DSPCFG watch, the
// transmit watchdog and MTU changes.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/jiffies.h"
#include "nolvo/mii.h"
#include "nolvo/mm_types.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "net/etherdevice.h"
#include "net/skbuff.h"
#include "natsemi.h"

using namespace natsemi;

// Moves frames between the network stack and the chip through two descriptor rings. Open builds
// the rings, programs the chip and starts the media timer. The interrupt handler just saves the
// status, masks the chip and schedules the poll, which receives, reaps and handles abnormal events
// until the status reads zero, then unmasks. The timer watches the link and DSPCFG and retries
// refills when memory ran out. The timer, the transmit watchdog and MTU changes rebuild rings only
// with the interrupt line disabled and lock held.
#define NS_MSG(np, cls) ((np)->msg_enable & (cls))

// The rings are coherent memory; on this processor stores reach it in
// program order, so a compiler barrier orders them.
static inline void desc_wmb() { __asm__ __volatile__("" ::: "memory"); }

// The result has to be compared with DMA_MAP_FAILED before it goes into a descriptor.
static dma_address map_buf(struct natsemi_private *np, void *p, size_t len, enum dma_direction dir) {
  return dma_map_single_attrs(&np->pci_dev->dev, p, len, dir, 0);
}

// Length and direction must be those given to map_buf: rx_buf_size + 16 for receive, the frame
// length for transmit.
static void unmap_buf(struct natsemi_private *np, dma_address addr, size_t len, enum dma_direction dir) {
  dma_unmap_page_attrs(&np->pci_dev->dev, addr, len, dir, 0);
}

// The two cases meet without a jump: 1500 gives 1522 and 1501 gives 1523. A small MTU such as 576
// still gets 1522.
unsigned int natsemi_rx_buf_size_for(unsigned int mtu) {
  return mtu <= 1500 ? RX_BUF_DEFAULT : mtu + NATSEMI_HEADERS;
}

// ---- rings -------------------------------------------------------------------------------------------

void natsemi_refill_rx(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  // Returns slots in ring order. After open the counters are 32 and 0 and all slots are filled; if
  // the poll then takes 3 frames, cur_rx is 35, dirty_rx is 32, and slots 0, 1 and 2 are handled.
  for (; np->cur_rx - np->dirty_rx > 0; np->dirty_rx++) {
    unsigned int entry = np->dirty_rx % RX_RING_SIZE;
    // A slot keeps its buffer after a copied or bad frame; then just the status word is renewed.
    if (!np->rx_skb[entry]) {
      unsigned int buflen = np->rx_buf_size + 16;
      struct skbuff *skb = netdev_alloc_skb(dev, buflen);
      // dirty_rx stays at this slot, so the next call resumes here.
      if (!skb) break;
      dma_address mapping = map_buf(np, skb->data, buflen, DMA_FROM_DEVICE);
      if (mapping == DMA_MAP_FAILED) {
        __dev_kfree_skb_any(skb);
        break;
      }
      np->rx_skb[entry] = skb;
      np->rx_dma[entry] = mapping;
      np->rx_ring[entry].addr = mapping;
    }
    // Written last: a value without DescOwn gives the slot to the chip, so the address must
    // already be in place.
    np->rx_ring[entry].cmd_status = np->rx_buf_size;
  }
  // Just a completely empty ring counts as out of memory. With even one buffer left, reception
  // goes on and a later refill catches up.
  if (np->cur_rx - np->dirty_rx == RX_RING_SIZE) {
    if (NS_MSG(np, MSG_RX_ERR)) printk(KERN_WARNING "%s: going OOM.\n", dev->name);
    np->oom = 1;
  }
}

static void init_ring_links(struct natsemi_private *np) {
  for (unsigned int i = 0; i < TX_RING_SIZE; i++) {
    np->tx_skb[i] = nullptr;
    // Slot 0 links to ring_dma + 512 + 16, and slot 15 wraps to ring_dma + 512.
    np->tx_ring[i].next_desc = np->ring_dma + TX_RING_OFFSET + 16 * ((i + 1) % TX_RING_SIZE);
    np->tx_ring[i].cmd_status = 0;
  }
  for (unsigned int i = 0; i < RX_RING_SIZE; i++) {
    np->rx_ring[i].next_desc = np->ring_dma + 16 * ((i + 1) % RX_RING_SIZE);
    // On this ring the owner bit marks the slot as the driver's, which keeps the chip off it until
    // the refill gives it a buffer.
    np->rx_ring[i].cmd_status = DescOwn;
    np->rx_skb[i] = nullptr;
  }
}

static void drain_tx(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  for (unsigned int i = 0; i < TX_RING_SIZE; i++) {
    if (np->tx_skb[i]) {
      // The length comes from the skb, so unmapping has to precede the free.
      unmap_buf(np, np->tx_dma[i], np->tx_skb[i]->len, DMA_TO_DEVICE);
      __dev_kfree_skb_any(np->tx_skb[i]);
      // A frame still in the ring here was never reaped, so it counts as dropped and not as sent.
      dev->legacy_stats.tx_dropped++;
    }
    np->tx_skb[i] = nullptr;
  }
}

static void drain_rx(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  // Must still be the size the buffers were mapped with, so an MTU change drains before it sets
  // the new one.
  unsigned int buflen = np->rx_buf_size + 16;
  for (unsigned int i = 0; i < RX_RING_SIZE; i++) {
    np->rx_ring[i].cmd_status = 0;
    // The descriptor stops pointing at the buffer before the buffer is freed. The callers stop the
    // engines first.
    np->rx_ring[i].addr = 0xbadf00d0;
    if (np->rx_skb[i]) {
      unmap_buf(np, np->rx_dma[i], buflen, DMA_FROM_DEVICE);
      __dev_kfree_skb_any(np->rx_skb[i]);
    }
    np->rx_skb[i] = nullptr;
  }
}

// Restarts the ring at slot 0 but keeps the buffers already in it. Counters of 32 and 0 make the
// refill visit each slot and hand it back. The chip has to be pointed at the ring's start again
// afterwards.
static void natsemi_reset_rx_ring(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  np->dirty_rx = 0;
  np->cur_rx = RX_RING_SIZE;
  np->rx_head_desc = &np->rx_ring[0];
  for (unsigned int i = 0; i < RX_RING_SIZE; i++) np->rx_ring[i].cmd_status = DescOwn;
  natsemi_refill_rx(dev);
}

// Frames not yet reaped are dropped, while receive buffers are kept. Both callers have halted the
// chip before this and reprogram its registers after it.
static void natsemi_reset_rings(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  drain_tx(dev);
  np->cur_tx = np->dirty_tx = 0;
  for (unsigned int i = 0; i < TX_RING_SIZE; i++) np->tx_ring[i].cmd_status = 0;
  natsemi_reset_rx_ring(dev);
}

static void dump_ring(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  if (!NS_MSG(np, MSG_PKTDATA)) return;
  printk(KERN_DEBUG "  Tx ring at %p:\n", np->tx_ring);
  for (unsigned int i = 0; i < TX_RING_SIZE; i++)
    printk(KERN_DEBUG " #%d desc. %#08x %#08x %#08x.\n", i, np->tx_ring[i].next_desc, np->tx_ring[i].cmd_status,
           np->tx_ring[i].addr);
  printk(KERN_DEBUG "  Rx ring %p:\n", np->rx_ring);
  for (unsigned int i = 0; i < RX_RING_SIZE; i++)
    printk(KERN_DEBUG " #%d desc. %#08x %#08x %#08x.\n", i, np->rx_ring[i].next_desc, np->rx_ring[i].cmd_status,
           np->rx_ring[i].addr);
}

// ---- open and close ----------------------------------------------------------------------------------

int natsemi_open(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  struct pci_dev *pdev = np->pci_dev;
  natsemi_chip_reset(dev);
  // The line is shared, so the handler can be entered for another device as soon as it is
  // registered.
  int rc = request_irq(pdev->irq, natsemi_interrupt, IRQ_REQ_SHARED, dev->name, dev);
  if (rc) return rc;
  if (NS_MSG(np, MSG_IFUP)) printk(KERN_DEBUG "%s: netdev_open() irq %d.\n", dev->name, (int)pdev->irq);
  np->rx_ring = (struct natsemi_desc *)dma_alloc_coherent(&pdev->dev, RING_BYTES, &np->ring_dma, GFP_KERNEL);
  if (!np->rx_ring) {
    free_irq(pdev->irq, dev);
    return -ENOMEM;
  }
  np->tx_ring = np->rx_ring + RX_RING_SIZE;
  // Has to come before the chip is programmed, because the handler can't schedule a poll on a
  // disabled instance. Close undoes it with napi_disable.
  napi_enable(&np->napi);
  np->cur_tx = np->dirty_tx = 0;
  np->dirty_rx = 0;
  np->cur_rx = RX_RING_SIZE;
  np->oom = 0;
  // The refill below sizes its buffers from this.
  np->rx_buf_size = natsemi_rx_buf_size_for(dev->mtu);
  np->rx_head_desc = &np->rx_ring[0];
  // Clears rx_skb, which the refill reads to decide whether a slot needs a buffer, so it must run
  // first.
  init_ring_links(np);
  natsemi_refill_rx(dev);
  dump_ring(dev);

  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  natsemi_init_registers(dev);
  // Loads the station address as three 16-bit words, low byte first, at filter addresses 0, 2 and
  // 4. Bytes 0x12 and 0x34 give 0x3412.
  for (u32 i = 0; i < 3; i++) {
    u16 mac = (u16)(dev->address[2 * i] | dev->address[2 * i + 1] << 8);
    ns_w32(np, RxFilterAddr, 2 * i);
    ns_w16(np, RxFilterData, mac);
  }
  // The loop used this same register as an index, which left RxFilterEnable clear; this puts the
  // filter mode back.
  ns_w32(np, RxFilterAddr, np->cur_rx_mode);
  spin_unlock_irqrestore(&np->lock, flags);

  netif_start_queue(dev);
  if (NS_MSG(np, MSG_IFUP))
    printk(KERN_DEBUG "%s: Done netdev_open(), status: %#08x.\n", dev->name, ns_r32(np, ChipCmd));
  np->media_next = 0;
  // round_jiffies lines the expiry up with whole seconds, so that it can share a wakeup with other
  // timers.
  mod_timer(&np->media_timer, round_jiffies(jiffies + MEDIA_PERIOD));
  return 0;
}

int natsemi_close(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  struct pci_dev *pdev = np->pci_dev;
  if (NS_MSG(np, MSG_IFDOWN))
    printk(KERN_DEBUG "%s: Shutting down ethercard, status was %#04x.\n", dev->name, ns_r32(np, ChipCmd));
  if (NS_MSG(np, MSG_PKTDATA))
    printk(KERN_DEBUG "%s: Queue pointers were Tx %d / %d,  Rx %d / %d.\n", dev->name, np->cur_tx, np->dirty_tx,
           np->cur_rx, np->dirty_rx);
  // Waits for a running poll and bars new ones. It comes before the timer is deleted because the
  // receive path can arm that timer again.
  napi_disable(&np->napi);
  while (try_to_del_timer_sync(&np->media_timer) < 0) msleep(1);
  // Waits for a running handler to finish. The matching enable_irq follows once the chip is masked
  // and hands_off is set, so a shared interrupt arriving before free_irq finds the handler turning
  // away.
  disable_irq(pdev->irq);
  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  ns_w32(np, IntrEnable, 0);
  (void)ns_r32(np, IntrEnable);
  np->hands_off = 1;
  spin_unlock_irqrestore(&np->lock, flags);
  enable_irq(pdev->irq);
  free_irq(pdev->irq, dev);

  spin_lock_irqsave(&np->lock, flags);
  // The handler is gone. Open does not reset this flag, so it must be back at 0 by the time the
  // device is opened again.
  np->hands_off = 0;
  (void)ns_r32(np, IntrMask);
  (void)ns_r16(np, MICRStatus);
  // Holds the counters still while they are folded into the statistics.
  ns_w32(np, StatsCtrl, StatsFreeze);
  natsemi_stop_engines(dev);
  natsemi_fold_counters(dev);
  spin_unlock_irqrestore(&np->lock, flags);

  netif_carrier_off(dev);
  netif_stop_queue(dev);
  dump_ring(dev);
  // Buffers may be unmapped and freed only now that the engines are stopped, and both drains write
  // or read ring state, so they precede freeing the block.
  drain_rx(dev);
  drain_tx(dev);
  dma_free_coherent(&pdev->dev, RING_BYTES, np->rx_ring, np->ring_dma);
  np->rx_ring = np->tx_ring = nullptr;

  // Both branches restore the saved ClkRun value; the wake-up branch also sets the PME bits and
  // restarts the receiver, with a null ring pointer.
  if (ns_r32(np, WOLCmd) & WakeOptsSummary) {
    // Left listening for wake-up frames, with nowhere to store them.
    if (NS_MSG(np, MSG_WOL)) printk(KERN_INFO "%s: remaining active for wake-on-lan\n", dev->name);
    ns_w32(np, RxRingPtr, 0);
    (void)ns_r32(np, WOLCmd);
    ns_w32(np, ClkRun, np->saved_clkrun | PMEEnable | PMEStatus);
    ns_w32(np, ChipCmd, RxOn);
  } else {
    ns_w32(np, ClkRun, np->saved_clkrun);
  }
  return 0;
}

// ---- transmit ----------------------------------------------------------------------------------------

int natsemi_start_xmit(struct skbuff *skb, struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  unsigned int entry = np->cur_tx % TX_RING_SIZE;
  // The slot may be filled without the lock, since the reaper looks no further than cur_tx, which
  // has not moved yet.
  np->tx_skb[entry] = skb;
  dma_address mapping = map_buf(np, skb->data, skb->len, DMA_TO_DEVICE);
  // The frame is consumed and counted as dropped. The answer is still OK, because any other would
  // have the stack send a freed skb again.
  if (mapping == DMA_MAP_FAILED) {
    np->tx_skb[entry] = nullptr;
    dev_kfree_skb_irq(skb);
    dev->legacy_stats.tx_dropped++;
    return NETDEV_TX_OK;
  }
  np->tx_dma[entry] = mapping;
  np->tx_ring[entry].addr = mapping;
  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  if (!np->hands_off) {
    // Hands the slot over, so the address had to be stored earlier. A 60-byte frame gives
    // 0x8000003c.
    np->tx_ring[entry].cmd_status = DescOwn | skb->len;
    // The descriptor must be written before TxOn sends the chip to look at it.
    desc_wmb();
    np->cur_tx++;
    // At 9 frames in flight finished ones are reaped first, and the queue stops only if that did
    // not help. Stopping at 9 of 16 slots means the next entry is always free when a frame
    // arrives.
    if (np->cur_tx - np->dirty_tx >= TX_QUEUE_STOP) {
      natsemi_reap_tx(dev);
      if (np->cur_tx - np->dirty_tx >= TX_QUEUE_STOP) netif_stop_queue(dev);
    }
    ns_w32(np, ChipCmd, TxOn);
  } else {
    // The chip never saw this frame: cur_tx is unchanged and the slot is simply emptied.
    unmap_buf(np, mapping, skb->len, DMA_TO_DEVICE);
    np->tx_skb[entry] = nullptr;
    dev_kfree_skb_irq(skb);
    dev->legacy_stats.tx_dropped++;
  }
  spin_unlock_irqrestore(&np->lock, flags);
  if (NS_MSG(np, MSG_TX_QUEUED))
    printk(KERN_DEBUG "%s: Transmit frame #%d queued in slot %d.\n", dev->name, np->cur_tx, entry);
  return NETDEV_TX_OK;
}

// Called with `lock` held.
void natsemi_reap_tx(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  for (; np->cur_tx - np->dirty_tx > 0; np->dirty_tx++) {
    unsigned int entry = np->dirty_tx % TX_RING_SIZE;
    u32 status = np->tx_ring[entry].cmd_status;
    // Frames finish in ring order, so the first slot the chip still owns ends the walk.
    if (status & DescOwn) break;
    if (NS_MSG(np, MSG_TX_DONE))
      printk(KERN_DEBUG "%s: tx frame #%d finished, status %#08x.\n", dev->name, np->dirty_tx, status);
    struct skbuff *skb = np->tx_skb[entry];
    if (status & DescPktOK) {
      dev->legacy_stats.tx_packets++;
      if (skb) dev->legacy_stats.tx_bytes += skb->len;
    } else {
      dev->legacy_stats.tx_errors++;
      // One failed frame adds a single tx_errors but may add to several of these detailed
      // counters.
      if (status & (DescTxAbort | DescTxExcColl)) dev->legacy_stats.tx_aborted_errors++;
      if (status & DescTxFIFO) dev->legacy_stats.tx_fifo_errors++;
      if (status & DescTxCarrier) dev->legacy_stats.tx_carrier_errors++;
      if (status & DescTxOOWCol) dev->legacy_stats.tx_window_errors++;
    }
    if (skb) {
      unmap_buf(np, np->tx_dma[entry], skb->len, DMA_TO_DEVICE);
      __dev_kfree_skb_irq(skb, SKB_REASON_CONSUMED);
    }
    np->tx_skb[entry] = nullptr;
  }
  // Stopping at 9 and waking below 6 keeps the queue from flipping at each frame: with 9 in
  // flight, 4 must be reaped first.
  if (netif_queue_stopped(dev) && np->cur_tx - np->dirty_tx < TX_QUEUE_WAKE) netif_wake_queue(dev);
}

// ---- interrupts and the poll -------------------------------------------------------------------------

int natsemi_interrupt(int, void *dev_instance) {
  struct net_device *dev = (struct net_device *)dev_instance;
  struct natsemi_private *np = ns_of(dev);
  // A zero IntrEnable means the interrupt is another device's or a poll is already at work. Going
  // on in that case would overwrite the events the poll is using.
  if (np->hands_off || !ns_r32(np, IntrEnable)) return IRQ_RETVAL(0);
  np->intr_status = ns_r32(np, IntrStatus);
  if (!np->intr_status) return IRQ_RETVAL(0);
  if (NS_MSG(np, MSG_INTR))
    printk(KERN_DEBUG "%s: Interrupt, status %#08x, mask %#08x.\n", dev->name, np->intr_status,
           ns_r32(np, IntrMask));
  if (napi_schedule_prep(&np->napi)) {
    // Masked before the poll is scheduled, since the poll's last step is to unmask. The read that
    // follows pushes the write out to the chip.
    ns_w32(np, IntrEnable, 0);
    (void)ns_r32(np, IntrEnable);
    __napi_schedule(&np->napi);
  } else {
    printk(KERN_WARNING "%s: Ignoring interrupt, status %#08x, mask %#08x.\n", dev->name, np->intr_status,
           ns_r32(np, IntrMask));
  }
  return IRQ_RETVAL(1);
}

int natsemi_poll(struct napi_instance *napi, int budget) {
  struct natsemi_private *np = container_of(napi, struct natsemi_private, napi);
  struct net_device *dev = np->netdev;
  int work_done = 0;
  do {
    if (NS_MSG(np, MSG_INTR))
      printk(KERN_DEBUG "%s: Poll, status %#08x, mask %#08x.\n", dev->name, np->intr_status, ns_r32(np, IntrMask));
    // Each pass gets what is left of the budget: with 64 and 20 frames done, the next pass may
    // take 44.
    if (np->intr_status & RX_EVENTS) work_done += natsemi_rx(dev, budget - work_done);
    if (np->intr_status & TX_EVENTS) {
      spin_lock(&np->lock);
      natsemi_reap_tx(dev);
      spin_unlock(&np->lock);
    }
    if (np->intr_status & IntrAbnormalSummary) natsemi_error_events(dev, np->intr_status);
    // With the budget spent, the poll stays scheduled and the chip masked. The next call starts
    // from the saved intr_status, whose receive bits are still set.
    if (work_done >= budget) return work_done;
    np->intr_status = ns_r32(np, IntrStatus);
  } while (np->intr_status);
  // Completion precedes unmasking. The other way round, an interrupt could arrive while the poll
  // still counts as scheduled and be ignored.
  napi_complete_done(napi, work_done);
  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  if (!np->hands_off) {
    ns_w32(np, IntrEnable, 1);
    (void)ns_r32(np, IntrEnable);
  }
  spin_unlock_irqrestore(&np->lock, flags);
  return work_done;
}

// ---- receive -----------------------------------------------------------------------------------------

static void natsemi_rx_engine_reset(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  // Drops an old completion bit, so the loop below waits for this reset.
  np->intr_status &= ~RxResetDone;
  ns_w32(np, ChipCmd, RxReset);
  int i;
  // Waits at most 400 * 15 = 6000 microseconds, with lock held throughout.
  for (i = 0; i < 400; i++) {
    // Collected with OR, so that other events seen during the wait are kept; the poll handles them
    // once natsemi_rx returns.
    np->intr_status |= ns_r32(np, IntrStatus);
    if (np->intr_status & RxResetDone) break;
    __udelay(15);
  }
  if (i == 400)
    printk(KERN_WARNING "%s: RX reset did not complete in %d usec.\n", dev->name, i * 15);
  else if (NS_MSG(np, MSG_HW))
    printk(KERN_WARNING "%s: RX reset took %d usec.\n", dev->name, i * 15);
  natsemi_reset_rx_ring(dev);
  // The software side restarts at slot 0, so the chip has to as well.
  ns_w32(np, RxRingPtr, np->ring_dma);
  natsemi_check_link(dev);
  spin_unlock_irqrestore(&np->lock, flags);
}

int natsemi_rx(struct net_device *dev, int budget) {
  struct natsemi_private *np = ns_of(dev);
  unsigned int entry = np->cur_rx % RX_RING_SIZE;
  // The number of slots the chip was given. Slots not yet refilled still carry the owner bit, and
  // this count keeps the loop off them: with dirty_rx 30 and cur_rx 32, it may take 30.
  int boguscnt = (int)(np->dirty_rx + RX_RING_SIZE - np->cur_rx);
  s32 desc_status = (s32)np->rx_head_desc->cmd_status;
  unsigned int buflen = np->rx_buf_size + 16;
  int work_done = 0;
  while (desc_status < 0) {  // the owner bit: the chip stored data here
    if (NS_MSG(np, MSG_RX_STATUS))
      printk(KERN_DEBUG "  netdev_rx() entry %d status was %#08x.\n", entry, (u32)desc_status);
    if (--boguscnt < 0) break;
    if (work_done >= budget) break;
    // Bad frames use up budget too, so a flood of them can't hold the poll.
    work_done++;
    // The size field includes the 4-byte CRC: 64 means a 60-byte frame.
    int pkt_len = (int)((u32)desc_status & DescSizeMask) - 4;
    // The mask is DescMore, DescPktOK and DescRxLong together; a good frame has DescPktOK alone
    // among them.
    if (((u32)desc_status & DESC_RX_CHECK) != DescPktOK) {
      if ((u32)desc_status & DescMore) {
        if (NS_MSG(np, MSG_RX_ERR))
          printk(KERN_WARNING "%s: Oversized(?) Ethernet frame spanned multiple buffers, entry %#08x status "
                 "%#08x.\n", dev->name, np->cur_rx, (u32)desc_status);
        dev->legacy_stats.rx_length_errors++;
        // The reset rewinds the counters and the ring, so entry and desc_status no longer hold and
        // the loop has to end.
        natsemi_rx_engine_reset(dev);
        break;
      }
      dev->legacy_stats.rx_errors++;
      u32 s = (u32)desc_status;
      if (s & (DescRxAbort | DescRxOver)) dev->legacy_stats.rx_over_errors++;
      if (s & (DescRxLong | DescRxRunt)) dev->legacy_stats.rx_length_errors++;
      if (s & (DescRxInvalid | DescRxAlign)) dev->legacy_stats.rx_frame_errors++;
      if (s & DescRxCRC) dev->legacy_stats.rx_crc_errors++;
    } else if (pkt_len < 0) {
      // A size field below the CRC's 4 bytes: no frame; the descriptor goes back.
      dev->legacy_stats.rx_errors++;
      dev->legacy_stats.rx_length_errors++;
    } else if ((u32)pkt_len > np->rx_buf_size) {
      // The tail of a frame already counted.
    } else {
      struct skbuff *skb;
      // A short frame is copied to a small skb and the mapped buffer stays in its slot. If that
      // allocation fails, the frame goes up in the ring buffer like a long one.
      if (pkt_len < natsemi_rx_copybreak && (skb = netdev_alloc_skb(dev, (unsigned int)pkt_len + 2)) != nullptr) {
        // Two bytes plus the 14-byte Ethernet header put the IP header on a 16-byte offset.
        skb_reserve(skb, 2);
        // The buffer stays mapped, so it is lent to the processor for the copy and given back to
        // the device after it.
        dma_sync_single_for_cpu(&np->pci_dev->dev, np->rx_dma[entry], np->rx_buf_size, DMA_FROM_DEVICE);
        memcpy(skb_put(skb, (unsigned int)pkt_len), np->rx_skb[entry]->data, (unsigned int)pkt_len);
        dma_sync_single_for_device(&np->pci_dev->dev, np->rx_dma[entry], np->rx_buf_size, DMA_FROM_DEVICE);
      } else {
        unmap_buf(np, np->rx_dma[entry], buflen, DMA_FROM_DEVICE);
        skb = np->rx_skb[entry];
        skb_put(skb, (unsigned int)pkt_len);
        // The stack owns the skb from here on; the null entry makes the refill allocate another.
        np->rx_skb[entry] = nullptr;
      }
      skb->protocol = eth_type_trans(skb, dev);
      netif_receive_skb(skb);
      dev->legacy_stats.rx_packets++;
      dev->legacy_stats.rx_bytes += (unsigned long)pkt_len;
    }
    // Bad frames advance the ring as well, so that their slots are given back.
    entry = (++np->cur_rx) % RX_RING_SIZE;
    np->rx_head_desc = &np->rx_ring[entry];
    desc_status = (s32)np->rx_head_desc->cmd_status;
  }
  natsemi_refill_rx(dev);
  // With no buffers at all the receiver is not restarted; the media timer tries again on the next
  // tick.
  if (np->oom)
    mod_timer(&np->media_timer, jiffies + 1);
  else
    ns_w32(np, ChipCmd, RxOn);
  return work_done;
}

// ---- abnormal events ---------------------------------------------------------------------------------

void natsemi_error_events(struct net_device *dev, u32 intr_status) {
  struct natsemi_private *np = ns_of(dev);
  spin_lock(&np->lock);
  if (intr_status & LinkChange) {
    u16 lpa = natsemi_phy_read(dev, MII_LPA);
    if ((natsemi_phy_read(dev, MII_BMCR) & BMCR_ANENABLE) && NS_MSG(np, MSG_LINK))
      printk(KERN_INFO "%s: Autonegotiation advertising %#04x  partner %#04x.\n", dev->name, np->advertising, lpa);
    (void)ns_r16(np, MICRStatus);
    natsemi_check_link(dev);
  }
  if (intr_status & StatsMax) natsemi_fold_counters(dev);
  if (intr_status & IntrTxUnderrun) {
    // The threshold is the low 6 bits. Starting at 2, it takes 22 raises to reach 46, where
    // raising ends. The field never passes 47, so adding 2 can't carry into the bits above.
    if ((np->tx_config & TxDrthMask) <= TX_DRTH_RAISE_MAX) {
      np->tx_config += 2;
      if (NS_MSG(np, MSG_TX_ERR))
        printk(KERN_NOTICE "%s: increased tx threshold, txcfg %#08x.\n", dev->name, np->tx_config);
    } else if (NS_MSG(np, MSG_TX_ERR)) {
      printk(KERN_NOTICE "%s: tx underrun with maximum tx threshold, txcfg %#08x.\n", dev->name, np->tx_config);
    }
    ns_w32(np, TxConfig, np->tx_config);
  }
  if ((intr_status & WOLPkt) && NS_MSG(np, MSG_WOL))
    printk(KERN_NOTICE "%s: Link wake-up event %#08x\n", dev->name, ns_r32(np, WOLCmd));
  if (intr_status & RxStatusFIFOOver) {
    if (NS_MSG(np, MSG_RX_ERR) && NS_MSG(np, MSG_INTR)) printk(KERN_NOTICE "%s: Rx status FIFO overrun\n", dev->name);
    dev->legacy_stats.rx_fifo_errors++;
    dev->legacy_stats.rx_errors++;
  }
  // A bus error is charged to both directions and logged whatever the message level.
  if (intr_status & IntrPCIErr) {
    printk(KERN_NOTICE "%s: PCI error %#08x\n", dev->name, intr_status & IntrPCIErr);
    dev->legacy_stats.tx_fifo_errors++;
    dev->legacy_stats.tx_errors++;
    dev->legacy_stats.rx_fifo_errors++;
    dev->legacy_stats.rx_errors++;
  }
  spin_unlock(&np->lock);
}

// ---- the media timer, the watchdog and MTU changes ------------------------------------------------------

void natsemi_media_timer(struct wheel_timer *t) {
  struct natsemi_private *np = container_of(t, struct natsemi_private, media_timer);
  struct net_device *dev = np->netdev;
  unsigned int irq = np->pci_dev->irq;
  unsigned long next_tick = MEDIA_PERIOD;
  if (NS_MSG(np, MSG_TIMER)) printk(KERN_DEBUG "%s: Media selection timer tick.\n", dev->name);
  unsigned long flags;
  if (dev->if_port == PORT_TP) {
    spin_lock_irqsave(&np->lock, flags);
    u16 dspcfg = natsemi_read_dspcfg(np);
    // DSPCFG no longer reads back as expected, which is taken as a sign that the PHY was reset and
    // lost its settings.
    if (np->dspcfg_workaround && dspcfg != np->dspcfg) {
      if (!netif_queue_stopped(dev)) {
        // disable_irq waits for a running handler, so the lock is let go around it and taken again
        // with the line quiet.
        spin_unlock_irqrestore(&np->lock, flags);
        if (NS_MSG(np, MSG_DRV)) printk(KERN_NOTICE "%s: possible phy reset: re-initializing\n", dev->name);
        disable_irq(irq);
        spin_lock_irqsave(&np->lock, flags);
        // The order matters: the engines stop before the rings are rebuilt under them, and the
        // registers are programmed once the rings are ready.
        natsemi_stop_engines(dev);
        dump_ring(dev);
        natsemi_reset_rings(dev);
        natsemi_init_registers(dev);
        spin_unlock_irqrestore(&np->lock, flags);
        enable_irq(irq);
      } else {
        // The queue is busy: come back soon.
        next_tick = MEDIA_SOON;
        spin_unlock_irqrestore(&np->lock, flags);
      }
    } else {
      natsemi_check_link(dev);
      spin_unlock_irqrestore(&np->lock, flags);
    }
  } else {
    spin_lock_irqsave(&np->lock, flags);
    natsemi_check_link(dev);
    spin_unlock_irqrestore(&np->lock, flags);
  }
  if (np->oom) {
    disable_irq(irq);
    // Cleared first, because the refill only ever sets it. If it is still 0 afterwards, at least
    // one slot has a buffer and reception can restart.
    np->oom = 0;
    natsemi_refill_rx(dev);
    enable_irq(irq);
    if (!np->oom)
      ns_w32(np, ChipCmd, RxOn);
    else
      next_tick = 1;
  }
  np->media_next = next_tick;
  // A one-tick retry is not rounded, as rounding could put it off to a whole second.
  if (next_tick > 1)
    mod_timer(&np->media_timer, round_jiffies(jiffies + next_tick));
  else
    mod_timer(&np->media_timer, jiffies + next_tick);
}

void natsemi_tx_timeout(struct net_device *dev, unsigned int) {
  struct natsemi_private *np = ns_of(dev);
  unsigned int irq = np->pci_dev->irq;
  disable_irq(irq);
  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  if (!np->hands_off) {
    if (NS_MSG(np, MSG_TX_ERR))
      printk(KERN_WARNING "%s: Transmit timed out, status %#08x, resetting...\n", dev->name,
             ns_r32(np, IntrStatus));
    dump_ring(dev);
    // The chip is reset before the rings are emptied, so it is not sending from buffers as they
    // are freed.
    natsemi_chip_reset(dev);
    natsemi_reset_rings(dev);
    natsemi_init_registers(dev);
  } else {
    printk(KERN_WARNING "%s: tx_timeout while in hands_off state?\n", dev->name);
  }
  spin_unlock_irqrestore(&np->lock, flags);
  enable_irq(irq);
  // Restarts the watchdog's clock, which would otherwise still see the old start time.
  netdev_get_tx_queue(dev, 0)->last_start_jiffies = jiffies;
  dev->legacy_stats.tx_errors++;
  // The transmit ring is empty after the reset, so new frames can be taken.
  netif_wake_queue(dev);
}

int natsemi_change_mtu(struct net_device *dev, int new_mtu) {
  struct natsemi_private *np = ns_of(dev);
  // On a closed device this is all that is needed, since open works out the buffer size from it.
  dev->mtu = (unsigned int)new_mtu;
  if (netif_running(dev)) {
    unsigned int irq = np->pci_dev->irq;
    disable_irq(irq);
    unsigned long flags;
    spin_lock_irqsave(&np->lock, flags);
    natsemi_stop_engines(dev);
    // Unmaps with the old buffer size, so it must precede the next line. The reset that follows
    // then allocates buffers of the new size.
    drain_rx(dev);
    np->rx_buf_size = natsemi_rx_buf_size_for(dev->mtu);
    natsemi_reset_rx_ring(dev);
    ns_w32(np, RxRingPtr, np->ring_dma);
    // Both engines were stopped, so both are started. The transmit ring was not touched, and its
    // queued frames remain.
    ns_w32(np, ChipCmd, RxOn | TxOn);
    spin_unlock_irqrestore(&np->lock, flags);
    enable_irq(irq);
  }
  return 0;
}

// eth_mac_addr changes the address held in dev; natsemi_open is what loads it into the receive
// filter.
const struct netdev_driver_ops natsemi_netdev_ops = {
    .ndo_open = natsemi_open,
    .ndo_stop = natsemi_close,
    .ndo_start_xmit = natsemi_start_xmit,
    .ndo_set_rx_mode = natsemi_set_rx_mode,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = natsemi_ioctl,
    .ndo_change_mtu = natsemi_change_mtu,
    .ndo_tx_timeout = natsemi_tx_timeout,
    .ndo_get_stats = natsemi_get_stats,
};
