// The VIA Rhine frame path: the two 64-descriptor rings (and Rhine I's
// bounce buffers), open and close, transmit, the interrupt handler that
// leaves all work to NAPI, the poll with receive, reclaim and transmit
// error recovery, the slow-event and reset tasks, the receive filter with
// the management adapter's address CAM, the VLAN CAM and statistics.
#include "nolvo/bitrev.h"
#include "nolvo/kernel.h"
#include "nolvo/bottom_half.h"
#include "nolvo/crc32.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/spinlock.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm_types.h"
#include "nolvo/string.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/packet_type.h"
#include "net/skb_vlan.h"
#include "net/skbuff.h"
#include "via-rhine.h"

using namespace rhine;

// Descriptor words reach memory in program order on this processor; a
// compiler barrier keeps them so.
static inline void desc_wmb() { __asm__ __volatile__("" ::: "memory"); }

// Callers compare the result with DMA_MAP_FAILED before they put it in a descriptor.
static dma_address map_buf(struct rhine_adapter *rp, void *p, size_t len, enum dma_direction dir) {
  return dma_map_single_attrs(rp->parent, p, len, dir, 0);
}
static void unmap_buf(struct rhine_adapter *rp, dma_address addr, size_t len, enum dma_direction dir) {
  dma_unmap_page_attrs(rp->parent, addr, len, dir, 0);
}

static constexpr unsigned int RING_BYTES = RX_RING_SIZE * sizeof(struct rx_desc) + TX_RING_SIZE * sizeof(struct tx_desc);
static constexpr unsigned int BOUNCE_BYTES = PKT_BUF_SZ * TX_RING_SIZE;
static_assert(BOUNCE_BYTES == 98304, "bounce area");

// ---- events ------------------------------------------------------------------------------------------

u32 rhine_get_events(struct rhine_adapter *rp) {
  // Bits 0-15 come from IntrStatus. On rqStatusWBRace adapters IntrStatus2 supplies bits 16-23, so
  // its bit 3 turns up as IntrTxDescRace, 0x80000.
  u32 intr_status = rh_r16(rp, IntrStatus);
  if (rp->quirks & rqStatusWBRace) intr_status |= (u32)rh_r8(rp, IntrStatus2) << 16;
  return intr_status;
}

static void rhine_ack_events(struct rhine_adapter *rp, u32 mask) {
  // Splits the mask the way rhine_get_events joined it: 0x80002 writes 0x08 to IntrStatus2 and
  // 0x0002 to IntrStatus. Only the bits passed in are acknowledged.
  if (rp->quirks & rqStatusWBRace) rh_w8(rp, IntrStatus2, (u8)(mask >> 16));
  rh_w16(rp, IntrStatus, (u16)mask);
}

// ---- rings -------------------------------------------------------------------------------------------

static int alloc_ring(struct net_device *dev) {
  struct rhine_adapter *rp = rhine_of(dev);
  dma_address ring_dma;
  // Both rings share one block of 2048 bytes, receive first. The pointers stay local until the
  // bounce area has been obtained too, so a failure leaves no ring pointer set in the record.
  void *ring = dma_alloc_coherent(rp->parent, RING_BYTES, &ring_dma, GFP_ATOMIC);
  if (!ring) {
    netdev_err(dev, "Could not allocate DMA memory\n");
    return -ENOMEM;
  }
  // Only these adapters copy frames before sending; 64 slots of 1536 bytes make 98304 bytes.
  if (rp->quirks & rqRhineI) {
    rp->tx_bounce_area = (u8 *)dma_alloc_coherent(rp->parent, BOUNCE_BYTES, &rp->tx_bounce_area_bus, GFP_ATOMIC);
    if (!rp->tx_bounce_area) {
      dma_free_coherent(rp->parent, RING_BYTES, ring, ring_dma);
      return -ENOMEM;
    }
  }
  rp->rx_ring = (struct rx_desc *)ring;
  rp->tx_ring = (struct tx_desc *)((u8 *)ring + RX_RING_SIZE * sizeof(struct rx_desc));
  rp->rx_ring_bus = ring_dma;
  rp->tx_ring_bus = ring_dma + RX_RING_SIZE * sizeof(struct rx_desc);
  return 0;
}

static void free_ring(struct rhine_adapter *rp) {
  dma_free_coherent(rp->parent, RING_BYTES, rp->rx_ring, rp->rx_ring_bus);
  // The pointer doubles as the flag that a bounce area exists, which is why it is cleared
  // afterwards. The buffers must be released before this call, since free_rbufs and free_tbufs
  // still write to the descriptors.
  if (rp->tx_bounce_area) dma_free_coherent(rp->parent, BOUNCE_BYTES, rp->tx_bounce_area, rp->tx_bounce_area_bus);
  rp->tx_bounce_area = nullptr;
  rp->rx_ring = nullptr;
  rp->tx_ring = nullptr;
}

static void rhine_give_rx(struct rhine_adapter *rp, unsigned int entry) {
  // The barrier keeps a new buffer address ahead of DescOwn; otherwise the chip could take the
  // entry while it still holds the old address. The store that follows also wipes the length and
  // result bits of the previous frame.
  desc_wmb();
  rp->rx_ring[entry].rx_status = DescOwn;
}

static void free_rbufs(struct rhine_adapter *rp) {
  for (unsigned int i = 0; i < RX_RING_SIZE; i++) {
    rp->rx_ring[i].rx_status = 0;
    // Leaves a recognisable address in an entry that no longer has a buffer.
    rp->rx_ring[i].addr = BadAddress;
    // Slots may be empty when alloc_rbufs gives up halfway, so only filled ones are unmapped and
    // freed.
    if (rp->rx_skbs[i]) {
      unmap_buf(rp, rp->rx_skb_bus[i], rp->rx_buf_size, DMA_FROM_DEVICE);
      __dev_kfree_skb_any(rp->rx_skbs[i]);
    }
    rp->rx_skbs[i] = nullptr;
  }
}

static int alloc_rbufs(struct net_device *dev) {
  struct rhine_adapter *rp = rhine_of(dev);
  // An MTU of 1500 gives 1536 bytes, an MTU of 2000 gives 2032.
  rp->rx_buf_size = dev->mtu <= 1500 ? PKT_BUF_SZ : dev->mtu + 32;
  dma_address next = rp->rx_ring_bus;
  for (unsigned int i = 0; i < RX_RING_SIZE; i++) {
    rp->rx_ring[i].rx_status = 0;
    rp->rx_ring[i].desc_length = rp->rx_buf_size;
    next += sizeof(struct rx_desc);
    rp->rx_ring[i].next_desc = (u32)next;
    // Clearing every slot before the first allocation lets free_rbufs run after a failure at any
    // entry.
    rp->rx_skbs[i] = nullptr;
  }
  // Closes the ring. The loop left this link 1024 bytes past the start, which is the first
  // transmit descriptor.
  rp->rx_ring[RX_RING_SIZE - 1].next_desc = (u32)rp->rx_ring_bus;
  for (unsigned int i = 0; i < RX_RING_SIZE; i++) {
    struct skbuff *skb = __netdev_alloc_skb(dev, rp->rx_buf_size, GFP_ATOMIC);
    if (!skb) {
      free_rbufs(rp);
      return -ENOMEM;
    }
    dma_address mapping = map_buf(rp, skb->data, rp->rx_buf_size, DMA_FROM_DEVICE);
    // This buffer is not yet in rx_skbs, so it is freed here and free_rbufs deals with the earlier
    // ones.
    if (mapping == DMA_MAP_FAILED) {
      __dev_kfree_skb_any(skb);
      if (rp->msg_enable & NETIF_MSG_DRV) netdev_err(dev, "Rx DMA mapping failure\n");
      free_rbufs(rp);
      return -EIO;
    }
    rp->rx_skbs[i] = skb;
    rp->rx_skb_bus[i] = mapping;
    rp->rx_ring[i].addr = (u32)mapping;
  }
  rp->cur_rx = 0;
  // Ownership passes to the chip only after all 64 entries have buffers, so a failed allocation
  // never leaves the chip owning part of the ring.
  for (unsigned int i = 0; i < RX_RING_SIZE; i++) rhine_give_rx(rp, i);
  return 0;
}

static void alloc_tbufs(struct net_device *dev) {
  struct rhine_adapter *rp = rhine_of(dev);
  // With equal counters the ring is empty and the next frame uses entry 0, matching the TxRingPtr
  // value that init_registers loads.
  rp->dirty_tx = rp->cur_tx = 0;
  dma_address next = rp->tx_ring_bus;
  for (unsigned int i = 0; i < TX_RING_SIZE; i++) {
    rp->tx_skbs[i] = nullptr;
    rp->tx_skb_bus[i] = 0;
    rp->tx_ring[i].tx_status = 0;
    rp->tx_ring[i].desc_length = TxCtrlFlags;
    next += sizeof(struct tx_desc);
    rp->tx_ring[i].next_desc = (u32)next;
    // Each entry keeps its own fixed slice: entry 2 starts at byte 3072.
    if (rp->quirks & rqRhineI) rp->tx_bounce[i] = &rp->tx_bounce_area[i * PKT_BUF_SZ];
  }
  rp->tx_ring[TX_RING_SIZE - 1].next_desc = (u32)rp->tx_ring_bus;
  // Forgets bytes reported as sent but never completed. After a reset those frames are gone, and
  // stale counts would hold the queue back.
  netdev_tx_reset_queue(netdev_get_tx_queue(dev, 0));
}

static void free_tbufs(struct rhine_adapter *rp) {
  for (unsigned int i = 0; i < TX_RING_SIZE; i++) {
    rp->tx_ring[i].tx_status = 0;
    rp->tx_ring[i].desc_length = TxCtrlFlags;
    rp->tx_ring[i].addr = BadAddress;
    struct skbuff *skb = rp->tx_skbs[i];
    if (skb) {
      // A bounced frame has address 0 here and was never mapped, so only its buffer is freed.
      if (rp->tx_skb_bus[i]) unmap_buf(rp, rp->tx_skb_bus[i], skb->len, DMA_TO_DEVICE);
      __dev_kfree_skb_any(skb);
    }
    rp->tx_skbs[i] = nullptr;
    rp->tx_skb_bus[i] = 0;
  }
}

// ---- register set-up ---------------------------------------------------------------------------------

static void rhine_cam_mask(struct rhine_adapter *rp, u8 con, u32 mask) {
  // CamCon selects the table whose mask follows: callers pass 0x01 for multicast addresses and
  // 0x03 for VLAN ids. Bit n of the mask enables entry n, and the last write deselects the CAM.
  rh_w8(rp, CamCon, con);
  desc_wmb();
  rh_w32(rp, CamMask, mask);
  rh_w8(rp, CamCon, 0);
}

static void rhine_set_cam(struct rhine_adapter *rp, unsigned int idx, const u8 *addr) {
  rh_w8(rp, CamCon, 0x01);
  desc_wmb();
  rh_w8(rp, CamAddr, (u8)idx);
  // The CAM takes its data at the offsets of the multicast filter: the six address bytes go to
  // 0x10-0x15, so they run into MulticastFilter1. CamCon must therefore be selected before these
  // writes and cleared after them.
  for (unsigned int i = 0; i < ETH_ALEN; i++) rh_w8(rp, MulticastFilter0 + i, addr[i]);
  __udelay(10);
  desc_wmb();
  rh_w8(rp, CamCon, 0x05);
  __udelay(10);
  rh_w8(rp, CamCon, 0);
}

static void rhine_set_vlan_cam(struct rhine_adapter *rp, unsigned int idx, u16 vid) {
  rh_w8(rp, CamCon, 0x03);
  desc_wmb();
  rh_w8(rp, CamAddr, (u8)idx);
  // The VLAN id goes to offsets 0x16-0x17, just behind the bytes that an address entry uses.
  rh_w16(rp, MulticastFilter0 + 6, vid);
  __udelay(10);
  desc_wmb();
  rh_w8(rp, CamCon, 0x05);
  __udelay(10);
  rh_w8(rp, CamCon, 0);
}

// Loads the whole register state after a chip reset, for both open and the reset task. The rings
// must be ready, and NAPI must be disabled on entry because it is enabled here.
static void init_registers(struct net_device *dev) {
  struct rhine_adapter *rp = rhine_of(dev);
  for (unsigned int i = 0; i < ETH_ALEN; i++) rh_w8(rp, StationAddr + i, dev->address[i]);
  rh_w16(rp, PCIBusConfig, 0x0006);
  // A restart goes back to the lowest threshold; underruns raise it again through
  // rhine_kick_tx_threshold.
  rp->tx_thresh = 0x20;
  rh_w8(rp, TxConfig, rp->tx_thresh);
  rh_w32(rp, RxRingPtr, (u32)rp->rx_ring_bus);
  rh_w32(rp, TxRingPtr, (u32)rp->tx_ring_bus);
  rhine_set_rx_mode(dev);
  if (rp->quirks & rqMgmt) {
    rhine_cam_mask(rp, 0x03, 0);
    rhine_cam_mask(rp, 0x01, 0);
    rh_w8(rp, TxConfig, rh_r8(rp, TxConfig) | 0x01);
    rh_w8(rp, PCIBusConfig1, rh_r8(rp, PCIBusConfig1) & 0x7f);
  }
  // Must come before interrupts are enabled: the handler masks the chip and relies on the poll to
  // unmask it, so a poll that cannot run would leave the chip silent.
  napi_enable(&rp->napi);
  rh_w16(rp, IntrEnable, (u16)IntrNormal);
  rh_w16(rp, ChipCmd, CmdStartAll);
  rhine_check_media(dev, 1);
}

// ---- open and close ----------------------------------------------------------------------------------

int rhine_open(struct net_device *dev) {
  struct rhine_adapter *rp = rhine_of(dev);
  // Each later failure releases what was obtained before it in reverse order, so a failed open
  // holds neither the interrupt line nor memory.
  int rc = request_irq((unsigned int)rp->irq, rhine_interrupt, IRQ_REQ_SHARED, dev->name, dev);
  if (rc) return rc;
  rc = alloc_ring(dev);
  if (rc < 0) {
    free_irq((unsigned int)rp->irq, dev);
    return rc;
  }
  rc = alloc_rbufs(dev);
  if (rc < 0) {
    free_ring(rp);
    free_irq((unsigned int)rp->irq, dev);
    return rc;
  }
  alloc_tbufs(dev);
  rhine_enable_mmio(rp);
  rhine_power_init(dev);
  rhine_chip_reset(dev);
  mutex_lock(&rp->task_lock);
  // Set before init_registers enables interrupts. A link event arriving while this was false would
  // make the slow task return without acknowledging it or restoring the interrupt mask.
  rp->task_enable = true;
  mutex_unlock(&rp->task_lock);
  init_registers(dev);
  netif_start_queue(dev);
  return 0;
}

int rhine_close(struct net_device *dev) {
  struct rhine_adapter *rp = rhine_of(dev);
  mutex_lock(&rp->task_lock);
  // Clearing the flag under the lock waits for a running task to finish; a task that starts later
  // sees false and returns.
  rp->task_enable = false;
  mutex_unlock(&rp->task_lock);
  // Done without task_lock, because the tasks take that lock and waiting for them while holding it
  // would deadlock. The reset task must be gone before napi_disable, since it disables and enables
  // NAPI itself.
  cancel_work_sync(&rp->slow_event_task);
  cancel_work_sync(&rp->reset_task);
  napi_disable(&rp->napi);
  netif_stop_queue(dev);
  rh_w8(rp, TxConfig, (u8)(rp->tx_thresh | 0x02));
  rh_w16(rp, IntrEnable, 0);
  rh_w16(rp, ChipCmd, CmdStop);
  // After this the handler can no longer run for this device. Then the buffers go, and the rings
  // last, because freeing the buffers writes to the descriptors.
  free_irq((unsigned int)rp->irq, dev);
  free_rbufs(rp);
  free_tbufs(rp);
  free_ring(rp);
  return 0;
}

// ---- transmit ----------------------------------------------------------------------------------------

// Word 0's tag to insert: the VLAN id in bits 16-27, the priority in 28-30.
static u32 rhine_tx_vlan_word(u16 tci) { return ((u32)(tci & 0x0fff) | (u32)((tci & 0xe000) >> 1)) << 16; }

static void rhine_tx_queue_check(struct net_device *dev, struct rhine_adapter *rp) {
  // With 58 or more frames in flight the queue stops. Reclaim may free entries between the test
  // and the stop and see a queue still running, so the count is read again; without that the queue
  // could stay stopped with nobody to wake it.
  if (READ_ONCE(rp->cur_tx) - READ_ONCE(rp->dirty_tx) >= TX_QUEUE_LEN) {
    netif_stop_queue(dev);
    __asm__ __volatile__("" ::: "memory");
    if (READ_ONCE(rp->cur_tx) - READ_ONCE(rp->dirty_tx) < TX_QUEUE_LEN) netif_wake_queue(dev);
  }
}

int rhine_start_tx(struct skbuff *skb, struct net_device *dev) {
  struct rhine_adapter *rp = rhine_of(dev);
  unsigned int entry = rp->cur_tx % TX_RING_SIZE;
  // skb_pad frees the buffer when it fails, so the frame counts as consumed and must not be
  // touched. On success it zeroes the tail but leaves skb->len alone, which is why the length is
  // raised to 60 separately below.
  if (skb->len < ETH_ZLEN_PAD && skb_pad(skb, (int)(ETH_ZLEN_PAD - skb->len))) return NETDEV_TX_OK;
  rp->tx_skbs[entry] = skb;
  // These adapters get a direct mapping only for a 4-byte aligned, unfragmented frame without a
  // pending checksum. Other frames are gathered into the entry's bounce slice, with the checksum
  // filled in during the copy.
  if ((rp->quirks & rqRhineI) &&
      (((unsigned long)skb->data & 3) || skb_shinfo(skb)->nr_frags != 0 || skb->ip_summed == CHECKSUM_PARTIAL)) {
    // A bounce slice holds 1536 bytes; a longer frame would run into the slice of the next entry.
    if (skb->len > PKT_BUF_SZ) {
      __dev_kfree_skb_any(skb);
      rp->tx_skbs[entry] = nullptr;
      dev->legacy_stats.tx_dropped++;
      return NETDEV_TX_OK;
    }
    skb_copy_and_csum_dev(skb, rp->tx_bounce[entry]);
    if (skb->len < ETH_ZLEN_PAD) memset(rp->tx_bounce[entry] + skb->len, 0, ETH_ZLEN_PAD - skb->len);
    // Tells rhine_tx and free_tbufs that there is nothing to unmap.
    rp->tx_skb_bus[entry] = 0;
    // The slice's offset in the area is the same on the bus: entry 2 gives tx_bounce_area_bus +
    // 3072.
    rp->tx_ring[entry].addr = (u32)(rp->tx_bounce_area_bus + (rp->tx_bounce[entry] - rp->tx_bounce_area));
  } else {
    dma_address mapping = map_buf(rp, skb->data, skb->len, DMA_TO_DEVICE);
    if (mapping == DMA_MAP_FAILED) {
      __dev_kfree_skb_any(skb);
      rp->tx_skbs[entry] = nullptr;
      dev->legacy_stats.tx_dropped++;
      return NETDEV_TX_OK;
    }
    rp->tx_skb_bus[entry] = mapping;
    rp->tx_ring[entry].addr = (u32)mapping;
  }
  u32 len = skb->len > ETH_ZLEN_PAD ? skb->len : ETH_ZLEN_PAD;
  // A 42-byte frame is announced as 60 bytes. Assigning the whole word also removes TxVlanInsert
  // left by the previous user of the entry.
  rp->tx_ring[entry].desc_length = TxCtrlFlags | len;
  bool tagged = skb->vlan_tag_present;
  if (tagged) {
    // Id 5 with priority 5 is tag 0xa005 and becomes 0x50050000. The priority moves down one bit,
    // so bit 31 stays free for DescOwn.
    rp->tx_ring[entry].tx_status = rhine_tx_vlan_word(skb->vlan_tag);
    rp->tx_ring[entry].desc_length |= TxVlanInsert;
  } else {
    rp->tx_ring[entry].tx_status = 0;
  }
  // Reports skb->len, not the padded length, because rhine_tx completes the same number of bytes;
  // the two must agree or the queue's byte count drifts.
  netdev_tx_sent_queue(netdev_get_tx_queue(dev, 0), skb->len);
  desc_wmb();
  // The chip may fetch the entry from this store on, so address, length and tag have to be in
  // memory before it.
  rp->tx_ring[entry].tx_status |= DescOwn;
  desc_wmb();
  // Published after the descriptor is complete, since reclaim looks at every entry below cur_tx
  // and takes one without DescOwn as finished.
  WRITE_ONCE(rp->cur_tx, rp->cur_tx + 1);
  if (tagged) rh_w8(rp, TQWake, rh_r8(rp, TQWake) | 0x80);
  // Automatic polling is off, so the frame waits until this bit is set. The register read that
  // follows pushes the write out to the device.
  rh_w8(rp, ChipCmd1, rh_r8(rp, ChipCmd1) | Cmd1TxDemand);
  (void)rh_r8(rp, StationAddr);
  rhine_tx_queue_check(dev, rp);
  return NETDEV_TX_OK;
}

// ---- interrupts and the poll -------------------------------------------------------------------------

int rhine_interrupt(int, void *dev_instance) {
  struct net_device *dev = (struct net_device *)dev_instance;
  struct rhine_adapter *rp = rhine_of(dev);
  int handled = 0;
  u32 status = rhine_get_events(rp);
  // The line is shared, so a status without these bits is reported as not handled and other
  // devices get their turn.
  if (status & IntrNapiMask) {
    handled = 1;
    // Nothing is acknowledged here. The chip stays masked until the poll has read and acknowledged
    // the events and writes IntrEnable again.
    rh_w16(rp, IntrEnable, 0);
    napi_schedule(&rp->napi);
  }
  if ((status & IntrWicked) && (rp->msg_enable & NETIF_MSG_INTR))
    netdev_err(dev, "Something Wicked happened! %08x\n", status);
  return IRQ_RETVAL(handled);
}

void rhine_update_tally(struct rhine_adapter *rp) {
  struct net_device *dev = rp->netdev;
  dev->legacy_stats.rx_crc_errors += rh_r16(rp, RxCRCErrs);
  dev->legacy_stats.rx_missed_errors += rh_r16(rp, RxMissed);
  // One 32-bit write covers both counters, RxMissed at 0x7c and RxCRCErrs at 0x7e. They are added
  // to the totals first, so each reading counts once.
  rh_w32(rp, RxMissed, 0);
  (void)rh_r16(rp, RxCRCErrs);
  (void)rh_r16(rp, RxMissed);
}

int rhine_napipoll(struct napi_instance *napi, int budget) {
  struct rhine_adapter *rp = container_of(napi, struct rhine_adapter, napi);
  struct net_device *dev = rp->netdev;
  u16 enable_mask = (u16)IntrNormal;
  int work_done = 0;
  u32 status = rhine_get_events(rp);
  // Acknowledged before the work starts, so an event arriving meanwhile sets its bit anew and
  // causes another poll. Slow events stay pending because rhine_slow_event_task reads them from
  // the chip itself.
  rhine_ack_events(rp, status & ~IntrSlow);
  if (status & IntrRxAll) work_done += rhine_rx(dev, budget);
  if (status & IntrTxAll) {
    if (status & IntrTxErrSummary) {
      unsigned int i = 0;
      // Waits for the transmitter to go idle after an error, at most 1024 rounds of 10
      // microseconds, about 10 ms.
      while (i < RHINE_POLL_COUNT && (rh_r8(rp, ChipCmd) & CmdTxOn)) {
        __udelay(10);
        i++;
      }
      if ((rh_r8(rp, ChipCmd) & CmdTxOn) && (rp->msg_enable & NETIF_MSG_TX_ERR)) netdev_warn(dev, "Tx still on\n");
    }
    // Reclaim comes first so that dirty_tx points at the first unfinished frame, where
    // rhine_tx_err restarts the chip.
    rhine_tx(dev);
    if (status & IntrTxErrSummary) rhine_tx_err(rp, status);
  }
  if (status & IntrStatsMax) rhine_update_tally(rp);
  if (status & IntrSlow) {
    // 0xfeff becomes 0xbebf. The slow events are still unacknowledged and would interrupt again at
    // once; the slow task restores the full mask.
    enable_mask &= (u16)~IntrSlow;
    schedule_work(&rp->slow_event_task);
  }
  // With the budget used up, NAPI stays scheduled and interrupts stay masked, and the next poll
  // carries on.
  if (work_done < budget) {
    napi_complete_done(napi, work_done);
    rh_w16(rp, IntrEnable, enable_mask);
  }
  return work_done;
}

// ---- receive -----------------------------------------------------------------------------------------

// The chip stores a removed VLAN tag in the ring buffer after the frame,
// big-endian, on the next 4-byte boundary; a place beyond the buffer gives 0.
static u16 rhine_rx_vlan_tci(const u8 *buf, u32 data_size, u32 buf_size) {
  // Rounds up to a 4-byte boundary and skips two bytes: a data_size of 65 gives 68 + 2 = 70, so
  // the tag is read from bytes 70 and 71.
  unsigned int off = ((data_size + 3) & ~3u) + 2;
  // In a 1536-byte buffer, a data_size of 1532 still fits exactly, while 1533 would need bytes
  // 1538 and 1539 and yields 0.
  if (off + 2 > buf_size) return 0;
  return (u16)(buf[off] << 8 | buf[off + 1]);
}

int rhine_rx(struct net_device *dev, int limit) {
  struct rhine_adapter *rp = rhine_of(dev);
  unsigned int entry = rp->cur_rx % RX_RING_SIZE;
  int count;
  for (count = 0; count < limit; ++count) {
    struct rx_desc *desc = &rp->rx_ring[entry];
    u32 desc_status = READ_ONCE(desc->rx_status);
    // Entries are filled in ring order, so the first one still owned by the chip ends the pass.
    if (desc_status & DescOwn) break;
    u32 desc_length = desc->desc_length;
    // The length includes the 4-byte frame check sequence: status 0x00400300 means 64 bytes
    // received, a whole frame without errors, and 60 bytes passed up.
    u32 data_size = (desc_status >> 16) & 0x7fff;
    // Both RxWhole bits must be set for a frame that lies in a single buffer. One frame can raise
    // several of the detailed error counters.
    if ((desc_status & RxWhole) != RxWhole || (desc_status & RxErrBits)) {
      if ((desc_status & RxWhole) != RxWhole) {
        netdev_warn(dev, "Oversized Ethernet frame spanned multiple buffers, entry %#x length %d status %08x!\n",
                    entry, (int)data_size, desc_status);
        dev->legacy_stats.rx_length_errors++;
      } else {
        dev->legacy_stats.rx_errors++;
        if (desc_status & RxErrLength) dev->legacy_stats.rx_length_errors++;
        if (desc_status & RxErrFIFO) dev->legacy_stats.rx_fifo_errors++;
        if (desc_status & RxErrFrame) dev->legacy_stats.rx_frame_errors++;
        if (desc_status & RxErrCRC) dev->legacy_stats.rx_crc_errors++;
      }
    } else if (data_size < 4 || data_size > rp->rx_buf_size) {
      // A length the chip could not have meant: the frame would overrun its buffer.
      dev->legacy_stats.rx_errors++;
      dev->legacy_stats.rx_length_errors++;
    } else {
      int pkt_len = (int)data_size - 4;
      bool tagged = desc_length & RxVlanTagged;
      u16 vlan_tci = 0;
      struct skbuff *skb;
      if (pkt_len < rhine_rx_copybreak) {
        skb = __netdev_alloc_skb_ip_align(dev, (unsigned int)pkt_len, GFP_ATOMIC);
        // On a drop the old buffer stays mapped in its entry, so the ring never loses a buffer
        // when memory runs short.
        if (!skb) goto drop;
        // The buffer stays mapped for the chip, so it is lent to the processor for the copy and
        // handed back afterwards.
        dma_sync_single_for_cpu(rp->parent, rp->rx_skb_bus[entry], rp->rx_buf_size, DMA_FROM_DEVICE);
        memcpy(skb->data, rp->rx_skbs[entry]->data, (size_t)pkt_len);
        // The tag stays behind in the ring buffer: the copy holds the frame alone.
        if (tagged) vlan_tci = rhine_rx_vlan_tci(rp->rx_skbs[entry]->data, data_size, rp->rx_buf_size);
        dma_sync_single_for_device(rp->parent, rp->rx_skb_bus[entry], rp->rx_buf_size, DMA_FROM_DEVICE);
      } else {
        // The replacement is allocated and mapped before the filled buffer leaves the ring, so
        // either failure can still take the drop path.
        struct skbuff *fresh = __netdev_alloc_skb(dev, rp->rx_buf_size, GFP_ATOMIC);
        if (!fresh) goto drop;
        dma_address mapping = map_buf(rp, fresh->data, rp->rx_buf_size, DMA_FROM_DEVICE);
        if (mapping == DMA_MAP_FAILED) {
          __dev_kfree_skb_any(fresh);
          if (rp->msg_enable & NETIF_MSG_DRV) netdev_err(dev, "Rx DMA mapping failure\n");
          goto drop;
        }
        skb = rp->rx_skbs[entry];
        unmap_buf(rp, rp->rx_skb_bus[entry], rp->rx_buf_size, DMA_FROM_DEVICE);
        rp->rx_skbs[entry] = fresh;
        rp->rx_skb_bus[entry] = mapping;
        desc->addr = (u32)mapping;
        // Read after the unmap, which makes the buffer's contents valid for the processor.
        if (tagged) vlan_tci = rhine_rx_vlan_tci(skb->data, data_size, rp->rx_buf_size);
      }
      __skb_put(skb, (unsigned int)pkt_len);
      if (tagged) __vlan_hwaccel_put_tag(skb, eth_proto(ETH_P_8021Q), vlan_tci);
      skb->protocol = eth_type_trans(skb, dev);
      netif_receive_skb(skb);
      rp->rx_bytes += (u64)pkt_len;
      rp->rx_packets++;
      goto next;
    drop:
      dev->legacy_stats.rx_dropped++;
    }
  next:
    // Good, bad and dropped frames all come through here, which keeps the entry in use and cur_rx
    // in step with the chip.
    rhine_give_rx(rp, entry);  // after the new buffer address
    entry = (++rp->cur_rx) % RX_RING_SIZE;
  }
  return count;
}

// ---- reclaim and transmit errors ---------------------------------------------------------------------

void rhine_tx(struct net_device *dev) {
  struct rhine_adapter *rp = rhine_of(dev);
  struct tx_queue *txq = netdev_get_tx_queue(dev, 0);
  u32 dirty_tx = rp->dirty_tx, cur_tx = READ_ONCE(rp->cur_tx);
  unsigned int pkts_compl = 0, bytes_compl = 0;
  while (dirty_tx != cur_tx) {
    unsigned int entry = dirty_tx % TX_RING_SIZE;
    u32 txstatus = READ_ONCE(rp->tx_ring[entry].tx_status);
    // The chip works in order, so nothing behind an entry it still owns can be finished.
    if (txstatus & DescOwn) break;
    struct skbuff *skb = rp->tx_skbs[entry];
    if (txstatus & TxErrSummary) {
      dev->legacy_stats.tx_errors++;
      if (txstatus & TxErrCarrier) dev->legacy_stats.tx_carrier_errors++;
      if (txstatus & TxErrWindow) dev->legacy_stats.tx_window_errors++;
      if (txstatus & TxErrAbort) dev->legacy_stats.tx_aborted_errors++;
      if (txstatus & TxErrHeartbeat) dev->legacy_stats.tx_heartbeat_errors++;
      // The frame is neither counted as complete nor freed: DescOwn is set again and dirty_tx
      // stays on it, so rhine_tx_err restarts the chip at this entry. tx_errors grows with each
      // failed try.
      if ((txstatus & TxErrFIFO) || ((rp->quirks & rqRhineI) && (txstatus & TxErrFIFORhineI))) {
        dev->legacy_stats.tx_fifo_errors++;
        // Sent again as it was handed over: a tagged frame keeps its tag.
        u32 tag = (skb && (rp->tx_ring[entry].desc_length & TxVlanInsert)) ? rhine_tx_vlan_word(skb->vlan_tag) : 0;
        rp->tx_ring[entry].tx_status = DescOwn | tag;
        break;
      }
    } else {
      // The collision count sits in bits 3-6 on these adapters and in bits 0-3 on the others:
      // status 0x18 means 3 here.
      if (rp->quirks & rqRhineI)
        dev->legacy_stats.collisions += (txstatus >> 3) & 0x0f;
      else
        dev->legacy_stats.collisions += txstatus & 0x0f;
      if (skb) {
        rp->tx_bytes += skb->len;
        rp->tx_packets++;
      }
    }
    if (skb) {
      if (rp->tx_skb_bus[entry]) unmap_buf(rp, rp->tx_skb_bus[entry], skb->len, DMA_TO_DEVICE);
      // Uses the length given to netdev_tx_sent_queue, and reads it before the buffer is released.
      bytes_compl += skb->len;
      pkts_compl++;
      dev_consume_skb_any(skb);
    }
    rp->tx_skbs[entry] = nullptr;
    dirty_tx++;
  }
  // Published once the slots are cleared, because rhine_start_tx may reuse an entry as soon as the
  // difference shrinks.
  WRITE_ONCE(rp->dirty_tx, dirty_tx);
  netdev_tx_completed_queue(txq, bytes_compl);
  (void)pkts_compl;
  // Counterpart of rhine_tx_queue_check. A sender may fill the ring again right after the wake, so
  // the count is tested once more and the queue stopped if needed.
  if (READ_ONCE(rp->cur_tx) - dirty_tx < TX_QUEUE_LEN && netif_queue_stopped(dev)) {
    netif_wake_queue(dev);
    __asm__ __volatile__("" ::: "memory");
    if (READ_ONCE(rp->cur_tx) - READ_ONCE(rp->dirty_tx) >= TX_QUEUE_LEN) netif_stop_queue(dev);
  }
}

static void rhine_kick_tx_threshold(struct rhine_adapter *rp) {
  // Stops at 0xe0: a further step would make 0x100, which wraps to 0 in a u8. The low five bits of
  // TxConfig are kept.
  if (rp->tx_thresh < 0xe0) {
    rp->tx_thresh = (u8)(rp->tx_thresh + 0x20);
    rh_w8(rp, TxConfig, (u8)((rh_r8(rp, TxConfig) & 0x1f) | rp->tx_thresh));
  }
}

void rhine_tx_err(struct rhine_adapter *rp, u32 status) {
  struct net_device *dev = rp->netdev;
  bool say = rp->msg_enable & NETIF_MSG_TX_ERR;
  if ((status & IntrTxAborted) && say) netdev_info(dev, "Abort %08x, frame dropped\n", status);
  if (status & IntrTxUnderrun) {
    rhine_kick_tx_threshold(rp);
    if (say) netdev_info(dev, "Transmitter underrun, Tx threshold now %02x\n", rp->tx_thresh);
  }
  if ((status & IntrTxDescRace) && say) netdev_info(dev, "Tx descriptor write-back race\n");
  // True only when IntrTxError is the sole error bit, so an underrun does not raise the threshold
  // twice in one call.
  if ((status & IntrTxErrSummary) == IntrTxError) {
    rhine_kick_tx_threshold(rp);
    if (say) netdev_info(dev, "Unspecified error. Tx threshold now %02x\n", rp->tx_thresh);
  }
  // Restart the transmitter at the first frame not reclaimed.
  u32 now = rhine_get_events(rp);
  // A fresh error is not acknowledged here, so its bit stays set for the next poll, which does the
  // restart.
  if (!(now & IntrTxErrSummary)) {
    unsigned int entry = rp->dirty_tx % TX_RING_SIZE;
    // With dirty_tx at 70 the entry is 6, and the chip resumes 96 bytes into the ring. The pointer
    // has to be set before the transmitter is switched on.
    rh_w32(rp, TxRingPtr, (u32)(rp->tx_ring_bus + entry * sizeof(struct tx_desc)));
    rh_w8(rp, ChipCmd, rh_r8(rp, ChipCmd) | CmdTxOn);
    if (rp->tx_ring[entry].desc_length & TxVlanInsert) rh_w8(rp, TQWake, rh_r8(rp, TQWake) | 0x80);
    rh_w8(rp, ChipCmd1, rh_r8(rp, ChipCmd1) | Cmd1TxDemand);
    (void)rh_r8(rp, StationAddr);
  } else if (say) {
    netdev_warn(dev, "another error occurred %08x\n", now);
  }
}

// ---- work tasks and the watchdog ---------------------------------------------------------------------

void rhine_slow_event_task(struct work_item *work) {
  struct rhine_adapter *rp = container_of(work, struct rhine_adapter, slow_event_task);
  struct net_device *dev = rp->netdev;
  mutex_lock(&rp->task_lock);
  if (!rp->task_enable) {
    mutex_unlock(&rp->task_lock);
    return;
  }
  u32 intr_status = rhine_get_events(rp);
  // Only link and PCI error bits are cleared; receive and transmit events remain for the poll.
  // Acknowledging before the media check lets a link change during the check raise a new event.
  rhine_ack_events(rp, intr_status & IntrSlow);
  if (intr_status & IntrLinkChange) rhine_check_media(dev, 0);
  if ((intr_status & IntrPCIErr) && (rp->msg_enable & NETIF_MSG_HW)) netdev_warn(dev, "PCI error\n");
  // Brings back the slow events that rhine_napipoll left out of the mask.
  rh_w16(rp, IntrEnable, (u16)IntrNormal);
  mutex_unlock(&rp->task_lock);
}

// The watchdog notes the interrupt status and queues the reset task, which
// reports it with the PHY status read under task_lock, so that the read
// never interleaves with another PHY access.
void rhine_tx_timeout(struct net_device *dev, unsigned int) {
  struct rhine_adapter *rp = rhine_of(dev);
  rp->timeout_status = rh_r16(rp, IntrStatus);
  schedule_work(&rp->reset_task);
}

void rhine_reset_task(struct work_item *work) {
  struct rhine_adapter *rp = container_of(work, struct rhine_adapter, reset_task);
  struct net_device *dev = rp->netdev;
  mutex_lock(&rp->task_lock);
  if (!rp->task_enable) {
    mutex_unlock(&rp->task_lock);
    return;
  }
  netdev_warn(dev, "Transmit timed out, status %04x, PHY status %04x, resetting...\n", rp->timeout_status,
              rhine_mdio_read(dev, rp->mii.phy_address, MII_BMSR));
  // Keeps the poll off the rings while they are rebuilt; init_registers contains the matching
  // napi_enable.
  napi_disable(&rp->napi);
  netif_tx_stop_all_queues(dev);
  local_bh_disable();
  // Frames not yet sent are dropped and the transmit ring starts empty. Receive buffers are kept:
  // their entries are only handed back to the chip and counted from 0.
  free_tbufs(rp);
  alloc_tbufs(dev);
  rp->cur_rx = 0;
  for (unsigned int i = 0; i < RX_RING_SIZE; i++) rhine_give_rx(rp, i);
  rhine_chip_reset(dev);
  init_registers(dev);
  local_bh_enable();
  // Restarts the watchdog's clock; with the old time it could report another timeout at once.
  netdev_get_tx_queue(dev, 0)->last_start_jiffies = jiffies;
  dev->legacy_stats.tx_errors++;
  netif_wake_queue(dev);
  mutex_unlock(&rp->task_lock);
}

// ---- receive filter and VLANs ------------------------------------------------------------------------

void rhine_set_rx_mode(struct net_device *dev) {
  struct rhine_adapter *rp = rhine_of(dev);
  u32 mc_filter[2] = {0, 0};
  u8 rx_mode = 0x0c;
  if (dev->flags & IFF_PROMISC) {
    rx_mode = 0x1c;
    rh_w32(rp, MulticastFilter0, 0xffffffffu);
    rh_w32(rp, MulticastFilter1, 0xffffffffu);
  } else if (netdev_mc_count(dev) > 32 || (dev->flags & IFF_ALLMULTI)) {
    rh_w32(rp, MulticastFilter0, 0xffffffffu);
    rh_w32(rp, MulticastFilter1, 0xffffffffu);
  } else if (rp->quirks & rqMgmt) {
    unsigned int i = 0;
    u32 mCAMmask = 0;
    struct hw_addr_entry *ha;
    netdev_hw_addr_list_for_each(ha, &dev->mc) {
      // Keeps the shift below in range, as 1u << 32 is undefined.
      if (i == 32) break;
      rhine_set_cam(rp, i, ha->addr);
      mCAMmask |= 1u << i;
      i++;
    }
    // Entries are enabled together once loaded: three addresses give mask 0x7, and older entries
    // above them are switched off.
    rhine_cam_mask(rp, 0x01, mCAMmask);
  } else {
    struct hw_addr_entry *ha;
    netdev_hw_addr_list_for_each(ha, &dev->mc) {
      // The top six bits of the reversed CRC choose one of 64 filter bits: 37 sets bit 5 of the
      // second register. Addresses that share a bit are let through together.
      unsigned int bit_nr = bitrev32(crc32_le(~0u, ha->addr, ETH_ALEN)) >> 26;
      mc_filter[bit_nr >> 5] |= 1u << (bit_nr & 31);
    }
    rh_w32(rp, MulticastFilter0, mc_filter[0]);
    rh_w32(rp, MulticastFilter1, mc_filter[1]);
  }
  if (rp->quirks & rqMgmt) {
    u8 cfg1 = rh_r8(rp, PCIBusConfig1);
    rh_w8(rp, PCIBusConfig1, (dev->flags & IFF_PROMISC) ? (u8)(cfg1 & 0x7f) : (u8)(cfg1 | 0x80));
  }
  // Leaving promiscuous mode takes the all-unicast bit away again.
  rh_w8(rp, RxConfig, (u8)((rh_r8(rp, RxConfig) & ~0x1c) | rx_mode));
}

static void rhine_update_vcam(struct rhine_adapter *rp) {
  unsigned int i = 0;
  u32 vCAMmask = 0;
  // Rebuilds the table from active_vlans on each change, in ascending order. Ids 5 and 100 get
  // entries 0 and 1 and mask 0x3; only the 32 lowest active ids get an entry.
  for (unsigned int vid = 0; vid < 4096 && i < 32; vid++) {
    if (!(rp->active_vlans[vid / (8 * sizeof(unsigned long))] & (1ul << (vid % (8 * sizeof(unsigned long))))))
      continue;
    rhine_set_vlan_cam(rp, i, (u16)vid);
    vCAMmask |= 1u << i;
    i++;
  }
  rhine_cam_mask(rp, 0x03, vCAMmask);
}

static int rhine_vlan_rx_add_vid(struct net_device *dev, __be16, u16 vid) {
  struct rhine_adapter *rp = rhine_of(dev);
  // The bitmap ends at id 4095, so a larger id would touch memory beyond it.
  if (vid >= 4096) return -EINVAL;
  local_bh_disable();
  rp->active_vlans[vid / (8 * sizeof(unsigned long))] |= 1ul << (vid % (8 * sizeof(unsigned long)));
  rhine_update_vcam(rp);
  local_bh_enable();
  return 0;
}

static int rhine_vlan_rx_kill_vid(struct net_device *dev, __be16, u16 vid) {
  struct rhine_adapter *rp = rhine_of(dev);
  if (vid >= 4096) return -EINVAL;
  local_bh_disable();
  // Clearing the bit is enough to remove the id, because the rebuild leaves it out and the new
  // mask covers only the entries just loaded.
  rp->active_vlans[vid / (8 * sizeof(unsigned long))] &= ~(1ul << (vid % (8 * sizeof(unsigned long))));
  rhine_update_vcam(rp);
  local_bh_enable();
  return 0;
}

// ---- statistics --------------------------------------------------------------------------------------

static void rhine_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats) {
  struct rhine_adapter *rp = rhine_of(dev);
  // The poll also runs rhine_update_tally; with bottom halves off it cannot cut in on this CPU
  // between reading the chip's counters and clearing them.
  local_bh_disable();
  rhine_update_tally(rp);
  local_bh_enable();
  netdev_stats_to_stats64(stats, &dev->legacy_stats);
  unsigned long flags;
  local_irq_save(flags);
  // Written after the conversion, which fills the whole result from legacy_stats, while good
  // frames are counted only in the adapter record. Interrupts are off so that packets and bytes
  // are read as a pair on this CPU.
  stats->rx_packets = rp->rx_packets;
  stats->rx_bytes = rp->rx_bytes;
  local_irq_restore(flags);
  local_irq_save(flags);
  stats->tx_packets = rp->tx_packets;
  stats->tx_bytes = rp->tx_bytes;
  local_irq_restore(flags);
}

const struct netdev_driver_ops rhine_netdev_ops = {
    .ndo_open = rhine_open,
    .ndo_stop = rhine_close,
    .ndo_start_xmit = rhine_start_tx,
    .ndo_set_rx_mode = rhine_set_rx_mode,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = rhine_ioctl,
    .ndo_tx_timeout = rhine_tx_timeout,
    .ndo_get_stats64 = rhine_get_stats64,
    .ndo_vlan_rx_add_vid = rhine_vlan_rx_add_vid,
    .ndo_vlan_rx_kill_vid = rhine_vlan_rx_kill_vid,
};
