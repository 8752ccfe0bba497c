// The RTL-8139C+ frame path: the two 64-descriptor rings, open and close,
// transmit with segmentation, checksum and VLAN offload, the interrupt
// handler with transmit reclaim and link changes, the receive poll, the
// transmit watchdog and MTU changes.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/mm_types.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "net/etherdevice.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "net/napi.h"
#include "8139cp.h"

using namespace cp;

static inline struct cp_adapter *cp_of(struct net_device *dev) { return (struct cp_adapter *)netdev_priv(dev); }

// Descriptor words reach memory in program order on this processor; the
// chip reads them over PCI.  A compiler barrier orders them; a locked
// operation orders a read after the chip's writes.
static inline void desc_wmb() { __asm__ __volatile__("" ::: "memory"); }
static inline void full_mb() { __asm__ __volatile__("lock; addl $0,0(%%esp)" ::: "memory", "cc"); }

// The mask wraps the index because the ring size is a power of two: with 64 slots, 63 is followed
// by 0.
static inline unsigned int next_slot(unsigned int n) { return (n + 1) & (RING_SIZE - 1); }

static dma_address map_buf(struct cp_adapter *cp, void *p, size_t len, enum dma_direction dir) {
  return dma_map_single_attrs(&cp->pdev->dev, p, len, dir, 0);
}

static void unmap_buf(struct cp_adapter *cp, dma_address addr, size_t len, enum dma_direction dir) {
  dma_unmap_page_attrs(&cp->pdev->dev, addr, len, dir, 0);
}

// Above 1500 the buffer holds the MTU, the 14-byte Ethernet header and 8 bytes more, so an MTU of
// 2000 gives 2022. The stored result sizes the allocation, the mapping and the unmapping of
// receive buffers alike, so it must not change while buffers are mapped.
unsigned int cp_rx_buf_size_for(unsigned int mtu) { return mtu > 1500 ? mtu + ETH_HLEN + 8 : RX_BUF_DEFAULT; }

// ---- rings --------------------------------------------------------------------------------------

static void cp_give_rx(struct cp_adapter *cp, unsigned int slot) {
  struct cp_desc *d = &cp->rx_ring[slot];
  d->opts2 = 0;
  d->addr = cp->rx_dma[slot];
  // Setting DescOwn hands the slot to the chip, so the address must be in memory first; otherwise
  // the chip could write a frame through a stale address.
  desc_wmb();
  // The word is replaced whole, so the buffer size and, in slot 63, RingEnd have to be written
  // again at each hand-back.
  d->opts1 = DescOwn | cp->rx_buf_size | (slot == RING_SIZE - 1 ? RingEnd : 0);
}

// Releases whatever the skb tables still hold, in all slots and without looking at head or tail,
// then zeroes the tables so that a second call finds nothing. The chip must not be running, and
// the descriptor memory must still exist because the transmit addresses are read from it.
static void cp_clean_rings(struct cp_adapter *cp) {
  for (unsigned int i = 0; i < RING_SIZE; i++) {
    if (cp->rx_skb[i]) {
      unmap_buf(cp, cp->rx_dma[i], cp->rx_buf_size, DMA_FROM_DEVICE);
      __dev_kfree_skb_any(cp->rx_skb[i]);
    }
  }
  for (unsigned int i = 0; i < RING_SIZE; i++) {
    struct skbuff *skb = cp->tx_skb[i];
    if (!skb) continue;
    unmap_buf(cp, (dma_address)cp->tx_ring[i].addr, cp->tx_opts[i] & 0xffff, DMA_TO_DEVICE);
    // All slots of a fragmented frame point to the same skb, so it is freed at the LastFrag slot
    // alone: a head with two fragments is unmapped three times and freed once.
    if (cp->tx_opts[i] & LastFrag) __dev_kfree_skb_any(skb);
    cp->netdev->legacy_stats.tx_dropped++;
  }
  // The discarded frames will not reach netdev_tx_completed_queue, so the count of bytes in flight
  // has to restart from zero.
  netdev_tx_reset_queue(netdev_get_tx_queue(cp->netdev, 0));
  memset(cp->rx_ring, 0, sizeof(struct cp_desc) * RING_SIZE);
  memset(cp->tx_ring, 0, sizeof(struct cp_desc) * RING_SIZE);
  memset(cp->tx_opts, 0, sizeof(cp->tx_opts));
  memset(cp->rx_skb, 0, sizeof(cp->rx_skb));
  memset(cp->tx_skb, 0, sizeof(cp->tx_skb));
}

static int cp_init_rings(struct cp_adapter *cp) {
  memset(cp->tx_ring, 0, sizeof(struct cp_desc) * RING_SIZE);
  cp->tx_ring[RING_SIZE - 1].opts1 = RingEnd;
  memset(cp->tx_opts, 0, sizeof(cp->tx_opts));
  cp->rx_tail = 0;
  cp->tx_head = cp->tx_tail = 0;
  for (unsigned int i = 0; i < RING_SIZE; i++) {
    // cp_tx_timeout gets here with the lock held and interrupts off, so the allocation may not
    // sleep.
    struct skbuff *skb = __netdev_alloc_skb_ip_align(cp->netdev, cp->rx_buf_size, GFP_ATOMIC);
    if (!skb) goto err;
    dma_address mapping = map_buf(cp, skb->data, cp->rx_buf_size, DMA_FROM_DEVICE);
    if (mapping == DMA_MAP_FAILED) {
      // This skb is not in rx_skb yet, so cp_clean_rings would not find it; the buffers of earlier
      // slots are released there.
      kfree_skb(skb);
      goto err;
    }
    cp->rx_skb[i] = skb;
    cp->rx_dma[i] = mapping;
    cp_give_rx(cp, i);
  }
  return 0;
err:
  cp_clean_rings(cp);
  return -ENOMEM;
}

// ---- open and close -----------------------------------------------------------------------------

static int cp_alloc_rings(struct cp_adapter *cp) {
  void *mem = dma_alloc_coherent(&cp->pdev->dev, RING_BYTES, &cp->ring_dma, GFP_KERNEL);
  if (!mem) return -ENOMEM;
  cp->rx_ring = (struct cp_desc *)mem;
  // One coherent block holds both rings, receive first, which is why a single free through rx_ring
  // releases both.
  cp->tx_ring = &cp->rx_ring[RING_SIZE];
  int rc = cp_init_rings(cp);
  if (rc < 0) dma_free_coherent(&cp->pdev->dev, RING_BYTES, cp->rx_ring, cp->ring_dma);
  return rc;
}

static void cp_free_rings(struct cp_adapter *cp) {
  cp_clean_rings(cp);
  dma_free_coherent(&cp->pdev->dev, RING_BYTES, cp->rx_ring, cp->ring_dma);
  cp->rx_ring = cp->tx_ring = nullptr;
}

int cp_open(struct net_device *dev) {
  struct cp_adapter *cp = cp_of(dev);
  int rc = cp_alloc_rings(cp);
  if (rc) return rc;
  // The poll must be enabled before the interrupt is requested, since the handler may schedule it
  // at once. The interrupt mask is opened after request_irq has succeeded, and the queue is
  // started last, when rings, chip and handler are all in place.
  napi_enable(&cp->napi);
  cp_init_chip(cp);
  rc = request_irq(cp->pdev->irq, cp_interrupt, IRQ_REQ_SHARED, dev->name, dev);
  if (rc) {
    napi_disable(&cp->napi);
    cp_stop_chip(cp);
    cp_free_rings(cp);
    return rc;
  }
  cpw16_f(cp, IntrMask, cp_intr_mask);
  netif_carrier_off(dev);
  mii_check_media(&cp->mii, cp->msg_enable & NETIF_MSG_LINK, 1);
  netif_start_queue(dev);
  return 0;
}

int cp_close(struct net_device *dev) {
  struct cp_adapter *cp = cp_of(dev);
  // napi_disable waits for a running poll and may sleep, so it comes before the spinlock is taken.
  napi_disable(&cp->napi);
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  netif_stop_queue(dev);
  netif_carrier_off(dev);
  cp_stop_chip(cp);
  spin_unlock_irqrestore(&cp->lock, flags);
  // free_irq waits for a handler in progress, and that handler may be waiting for cp->lock, so the
  // lock is released first. The rings can go only afterwards, because cp_tx_reclaim reads them
  // from the handler.
  free_irq(cp->pdev->irq, dev);
  cp_free_rings(cp);
  return 0;
}

// ---- transmit -----------------------------------------------------------------------------------

static inline u16 swab16(u16 v) { return (u16)(v << 8 | v >> 8); }

int cp_xmit(struct skbuff *skb, struct net_device *dev) {
  struct cp_adapter *cp = cp_of(dev);
  unsigned long flags;
  unsigned int nfrags = skb_shinfo(skb)->nr_frags;
  spin_lock_irqsave(&cp->lock, flags);
  // A frame takes one descriptor for its head and one for each fragment, and the test asks for one
  // more than that: with 3 fragments it needs 4 and goes on with at least 5 free. NETDEV_TX_BUSY
  // leaves the skb with the caller, so it is not freed here.
  if (cp_tx_free(cp) <= nfrags + 1) {
    netif_stop_queue(dev);
    spin_unlock_irqrestore(&cp->lock, flags);
    netdev_err(dev, "BUG! Tx Ring full when queue awake!\n");
    return NETDEV_TX_BUSY;
  }
  unsigned int entry = cp->tx_head;
  unsigned int mss = skb_shinfo(skb)->gso_size;
  // The descriptor takes the VLAN tag with its bytes swapped, so tag 0x0123 is stored as 0x2301;
  // cp_rx_walk swaps it back on receive.
  u32 opts2 = skb->vlan_tag_present ? TxVlanTag | swab16(skb->vlan_tag) : 0;
  u32 opts1 = DescOwn;
  if (mss > MSSMask) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "netdevice: %s%s: Net bug: GSO size %d too large for 8139CP\n", "", dev->name, (int)mss);
    }
    goto out_dma_error;
  }
  // Segmentation takes precedence over the plain checksum request: a frame with a segment size
  // gets LargeSend and the size, and the protocol test below is skipped.
  if (mss) {
    opts1 |= LargeSend | (mss << MSSShift);
  } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
    // Byte 9 of the IPv4 header is the protocol, 6 for TCP and 17 for UDP. Any other Ethernet
    // protocol yields 0 and so ends in the drop branch.
    u8 proto = skb->protocol == eth_proto(ETH_P_IP) ? skb_network_header(skb)[9] : 0;
    if (proto == 6) {
      opts1 |= IPCS | TCPCS;
    } else if (proto == 17) {
      opts1 |= IPCS | UDPCS;
    } else {
      static bool warned;
      if (!warned) {
        warned = true;
        printk(KERN_WARNING "Net bug: asked to checksum invalid Legacy IP packet\n");
      }
      goto out_dma_error;
    }
  }

  if (nfrags == 0) {
    struct cp_desc *txd = &cp->tx_ring[entry];
    u32 len = skb->len;
    dma_address mapping = map_buf(cp, skb->data, len, DMA_TO_DEVICE);
    if (mapping == DMA_MAP_FAILED) goto out_dma_error;
    txd->opts2 = opts2;
    txd->addr = mapping;
    desc_wmb();
    opts1 |= len | FirstFrag | LastFrag | (entry == RING_SIZE - 1 ? RingEnd : 0);
    txd->opts1 = opts1;
    desc_wmb();
    // The chip may already own the descriptor here, but the interrupt handler reclaims under the
    // same lock, so it cannot see the slot before skb and tx_opts are filled in. tx_opts keeps the
    // mapped length for the later unmap.
    cp->tx_skb[entry] = skb;
    cp->tx_opts[entry] = opts1;
    entry = next_slot(entry);
  } else {
    unsigned int first_entry = entry;
    u32 first_len = skb_headlen(skb);
    dma_address first_mapping = map_buf(cp, skb->data, first_len, DMA_TO_DEVICE);
    if (first_mapping == DMA_MAP_FAILED) goto out_dma_error;
    cp->tx_skb[entry] = skb;
    for (unsigned int frag = 0; frag < nfrags; frag++) {
      const struct frag_desc *f = &skb_shinfo(skb)->frags[frag];
      u32 len = f->size;
      entry = next_slot(entry);
      dma_address mapping = dma_map_page_attrs(&cp->pdev->dev, f->page, f->offset, len, DMA_TO_DEVICE, 0);
      if (mapping == DMA_MAP_FAILED) {
        // Undo the head and the fragments mapped so far.
        unmap_buf(cp, first_mapping, first_len, DMA_TO_DEVICE);
        // The slot at entry is left out because its mapping is the one that failed. With the head
        // in 62 and the failure in slot 1, slots 63 and 0 are unmapped, and 63 keeps its RingEnd.
        // tx_head has not moved, so the next frame reuses these slots.
        for (unsigned int i = next_slot(first_entry); i != entry; i = next_slot(i)) {
          unmap_buf(cp, (dma_address)cp->tx_ring[i].addr, cp->tx_opts[i] & 0xffff, DMA_TO_DEVICE);
          cp->tx_ring[i].opts1 = i == RING_SIZE - 1 ? RingEnd : 0;
          cp->tx_opts[i] = 0;
          cp->tx_skb[i] = nullptr;
        }
        cp->tx_skb[first_entry] = nullptr;
        goto out_dma_error;
      }
      struct cp_desc *txd = &cp->tx_ring[entry];
      u32 ctrl = opts1 | len | (entry == RING_SIZE - 1 ? RingEnd : 0) | (frag == nfrags - 1 ? LastFrag : 0);
      txd->opts2 = opts2;
      txd->addr = mapping;
      desc_wmb();
      txd->opts1 = ctrl;
      desc_wmb();
      cp->tx_opts[entry] = ctrl;
      cp->tx_skb[entry] = skb;
    }
    // The head last, so the chip cannot start the frame before its fragments are in place.
    struct cp_desc *txd = &cp->tx_ring[first_entry];
    u32 ctrl = opts1 | first_len | FirstFrag | (first_entry == RING_SIZE - 1 ? RingEnd : 0);
    txd->opts2 = opts2;
    txd->addr = first_mapping;
    desc_wmb();
    txd->opts1 = ctrl;
    desc_wmb();
    cp->tx_opts[first_entry] = ctrl;
    entry = next_slot(entry);
  }
  cp->tx_head = entry;
  // The same skb->len must be reported once on completion, or the queue's byte count drifts.
  // Reading it after the chip has the frame is possible because reclaim, which frees the skb, is
  // held off by the lock.
  netdev_tx_sent_queue(netdev_get_tx_queue(dev, 0), skb->len);
  if (cp_tx_free(cp) <= TX_WAKE_THRESH) netif_stop_queue(dev);
  spin_unlock_irqrestore(&cp->lock, flags);
  cpw8(cp, TxPoll, NormalTxPoll);
  return NETDEV_TX_OK;

// The skb is freed and counted as dropped, so the result must be NETDEV_TX_OK; with NETDEV_TX_BUSY
// the stack would send a freed skb again.
out_dma_error:
  __dev_kfree_skb_any(skb);
  dev->legacy_stats.tx_dropped++;
  spin_unlock_irqrestore(&cp->lock, flags);
  cpw8(cp, TxPoll, NormalTxPoll);
  return NETDEV_TX_OK;
}

// Runs with cp->lock held and moves tx_tail towards tx_head, stopping at the first descriptor the
// chip still owns, so frames complete in ring order. It reopens the queue that cp_xmit stopped
// once more than TX_WAKE_THRESH descriptors are free.
void cp_tx_reclaim(struct cp_adapter *cp) {
  struct net_device *dev = cp->netdev;
  unsigned int tx_head = cp->tx_head, tx_tail = cp->tx_tail;
  unsigned int bytes_done = 0;
  while (tx_tail != tx_head) {
    full_mb();
    u32 status = READ_ONCE(cp->tx_ring[tx_tail].opts1);
    if (status & DescOwn) break;
    struct skbuff *skb = cp->tx_skb[tx_tail];
    if (skb) {
      unmap_buf(cp, (dma_address)cp->tx_ring[tx_tail].addr, cp->tx_opts[tx_tail] & 0xffff, DMA_TO_DEVICE);
      // Fragments before the last are just unmapped; statistics, byte count and free happen once
      // per frame, on its last descriptor.
      if (status & LastFrag) {
        if (status & (TxError | TxFIFOUnder)) {
          dev->legacy_stats.tx_errors++;
          if (status & TxOWC) dev->legacy_stats.tx_window_errors++;
          if (status & TxMaxCol) dev->legacy_stats.tx_aborted_errors++;
          if (status & TxLinkFail) dev->legacy_stats.tx_carrier_errors++;
          if (status & TxFIFOUnder) dev->legacy_stats.tx_fifo_errors++;
        } else {
          dev->legacy_stats.collisions += (status >> TxColCntShift) & TxColCntMask;
          dev->legacy_stats.tx_packets++;
          dev->legacy_stats.tx_bytes += skb->len;
        }
        // Failed frames count here too, since cp_xmit reported their bytes as sent.
        bytes_done += skb->len;
        dev_kfree_skb_irq(skb);
      }
    }
    cp->tx_skb[tx_tail] = nullptr;
    tx_tail = next_slot(tx_tail);
  }
  cp->tx_tail = tx_tail;
  netdev_tx_completed_queue(netdev_get_tx_queue(dev, 0), bytes_done);
  if (netif_queue_stopped(dev) && cp_tx_free(cp) > TX_WAKE_THRESH) netif_wake_queue(dev);
}

// ---- interrupts ----------------------------------------------------------------------------------

int cp_interrupt(int irq, void *dev_instance) {
  struct net_device *dev = (struct net_device *)dev_instance;
  if (!dev) return IRQ_UNCLAIMED;
  struct cp_adapter *cp = cp_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  // The line is shared. A zero mask means this chip has no interrupt enabled, so the call belongs
  // to another device; a status of 0xffff is what a PCI read returns when no device answers.
  if (!cpr16(cp, IntrMask)) {
    spin_unlock_irqrestore(&cp->lock, flags);
    return IRQ_UNCLAIMED;
  }
  u16 status = cpr16(cp, IntrStatus);
  if (!status || status == 0xffff) {
    spin_unlock_irqrestore(&cp->lock, flags);
    return IRQ_UNCLAIMED;
  }
  // Receive bits are left set for cp_poll to acknowledge. The others are cleared before they are
  // handled, so an event arriving meanwhile raises its bit again.
  cpw16(cp, IntrStatus, status & (u16)~cp_rx_intr_mask);
  if (!netif_running(dev)) {
    cpw16(cp, IntrMask, 0);
    spin_unlock_irqrestore(&cp->lock, flags);
    return IRQ_CLAIMED;
  }
  if ((status & cp_rx_intr_mask) && napi_schedule_prep(&cp->napi)) {
    // Receive interrupts stay masked from here until cp_poll has emptied the ring and restores the
    // full mask; transmit and link events still come through.
    cpw16_f(cp, IntrMask, cp_norx_intr_mask);
    __napi_schedule(&cp->napi);
  }
  if (status & cp_tx_intr_mask) cp_tx_reclaim(cp);
  if (status & LinkChg) mii_check_media(&cp->mii, cp->msg_enable & NETIF_MSG_LINK, 0);
  spin_unlock_irqrestore(&cp->lock, flags);
  if (status & PciErr) {
    u16 pci_status;
    pci_read_config_word(cp->pdev, PCI_STATUS, &pci_status);
    // Bits of the PCI status register are cleared by writing ones, so writing back the value just
    // read clears the errors it showed.
    pci_write_config_word(cp->pdev, PCI_STATUS, pci_status);
    netdev_err(dev, "PCI bus error, status=%04x, PCI status=%04x\n", status, pci_status);
  }
  return IRQ_CLAIMED;
}

// ---- receive ------------------------------------------------------------------------------------

static void cp_rx_err_acct(struct cp_adapter *cp, u32 status, u32 len) {
  struct net_device_stats *s = &cp->netdev->legacy_stats;
  // The tests are independent, so one bad frame can raise several of the detailed counters.
  s->rx_errors++;
  if (status & RxErrFrame) s->rx_frame_errors++;
  if (status & RxErrCRC) s->rx_crc_errors++;
  if (status & (RxErrRunt | RxErrLong)) s->rx_length_errors++;
  if ((status & (FirstFrag | LastFrag)) != (FirstFrag | LastFrag)) s->rx_length_errors++;
  if (status & RxErrFIFO) s->rx_fifo_errors++;
}

static inline bool cp_rx_csum_ok(u32 status) {
  unsigned int protocol = (status >> 16) & 0x3;
  // False only means that the chip did not vouch for the frame; ip_summed is then left alone and
  // the stack checks the sum itself.
  return (protocol == RxProtoTCP && !(status & TCPFail)) || (protocol == RxProtoUDP && !(status & UDPFail));
}

// Takes frames from rx_tail on until the budget is used or a chip-owned slot is met, which sets
// empty. Dropped frames do not count towards the budget, and their slot goes back to the chip with
// its old buffer.
int cp_rx_walk(struct cp_adapter *cp, int budget, bool *empty) {
  struct net_device *dev = cp->netdev;
  unsigned int rx_tail = cp->rx_tail;
  int rx = 0;
  *empty = false;
  while (rx < budget) {
    struct cp_desc *desc = &cp->rx_ring[rx_tail];
    u32 status = READ_ONCE(desc->opts1);
    if (status & DescOwn) {
      *empty = true;
      break;
    }
    u32 opts2 = desc->opts2;
    struct skbuff *skb = cp->rx_skb[rx_tail];
    u32 field = status & RxLengthMask;
    if ((status & (FirstFrag | LastFrag)) != (FirstFrag | LastFrag)) {
      cp_rx_err_acct(cp, status, field);
      dev->legacy_stats.rx_dropped++;
      cp->rx_frags++;
      goto rx_next;
    }
    if (status & (RxError | RxErrFIFO)) {
      cp_rx_err_acct(cp, status, field);
      goto rx_next;
    }
    // The chip's length includes the 4-byte CRC; one below 4 or beyond the
    // buffer would make the buffer's length a lie, so the frame is dropped.
    if (field < 4 || field > cp->rx_buf_size) {
      dev->legacy_stats.rx_errors++;
      dev->legacy_stats.rx_length_errors++;
      goto rx_next;
    }
    {
      u32 len = field - 4;
      // The replacement is allocated and mapped before the full buffer is given up, so a failure
      // costs one frame and leaves no slot without a buffer.
      struct skbuff *new_skb = __napi_alloc_skb(&cp->napi, cp->rx_buf_size, GFP_ATOMIC);
      if (!new_skb) {
        dev->legacy_stats.rx_dropped++;
        goto rx_next;
      }
      dma_address new_mapping = map_buf(cp, new_skb->data, cp->rx_buf_size, DMA_FROM_DEVICE);
      if (new_mapping == DMA_MAP_FAILED) {
        dev->legacy_stats.rx_dropped++;
        kfree_skb(new_skb);
        goto rx_next;
      }
      unmap_buf(cp, cp->rx_dma[rx_tail], cp->rx_buf_size, DMA_FROM_DEVICE);
      if (cp_rx_csum_ok(status)) skb->ip_summed = CHECKSUM_UNNECESSARY;
      __skb_put(skb, len);
      cp->rx_skb[rx_tail] = new_skb;
      cp->rx_dma[rx_tail] = new_mapping;
      skb->protocol = eth_type_trans(skb, dev);
      dev->legacy_stats.rx_packets++;
      dev->legacy_stats.rx_bytes += skb->len;
      if (opts2 & RxVlanTagged) {
        skb->vlan_tpid = eth_proto(ETH_P_8021Q);
        skb->vlan_tag = swab16((u16)(opts2 & 0xffff));
        skb->vlan_tag_present = 1;
      }
      napi_gro_receive(&cp->napi, skb);
      rx++;
    }
  rx_next:
    cp_give_rx(cp, rx_tail);
    rx_tail = next_slot(rx_tail);
  }
  cp->rx_tail = rx_tail;
  return rx;
}

int cp_poll(struct napi_instance *napi, int budget) {
  struct cp_adapter *cp = container_of(napi, struct cp_adapter, napi);
  // Acknowledged before the walk: a frame that arrives after the last slot was looked at sets the
  // bit again and interrupts once the mask is restored.
  cpw16(cp, IntrStatus, cp_rx_intr_mask);
  bool empty;
  int rx = cp_rx_walk(cp, budget, &empty);
  // Using up the whole budget must not complete the poll; returning the budget keeps it scheduled.
  if (empty && rx < budget && napi_complete_done(napi, rx)) {
    unsigned long flags;
    spin_lock_irqsave(&cp->lock, flags);
    cpw16_f(cp, IntrMask, cp_intr_mask);
    spin_unlock_irqrestore(&cp->lock, flags);
  }
  return rx;
}

// ---- watchdog and MTU -----------------------------------------------------------------------------

void cp_tx_timeout(struct net_device *dev, unsigned int txqueue) {
  struct cp_adapter *cp = cp_of(dev);
  netdev_warn(dev, "Transmit timeout, status %2x %4x %4x %4x\n", cpr8(cp, Cmd), cpr16(cp, CpCmd),
              cpr16(cp, IntrStatus), cpr16(cp, IntrMask));
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  cp_stop_chip(cp);
  cp_clean_rings(cp);
  if (cp_init_rings(cp) < 0) {
    // Started without receive buffers the chip would fill the ones just
    // freed: it stays stopped with the queue, and the next timeout retries.
    netif_stop_queue(dev);
    spin_unlock_irqrestore(&cp->lock, flags);
    netdev_err(dev, "no memory for the receive ring, the chip stays stopped\n");
    return;
  }
  cp_start_chip(cp);
  cp_write_rx_filter(cp);
  // Receive interrupts stay off because the poll is scheduled directly below, and cp_poll restores
  // the full mask when it completes.
  cpw16_f(cp, IntrMask, cp_norx_intr_mask);
  netif_wake_queue(dev);
  napi_schedule(&cp->napi);
  spin_unlock_irqrestore(&cp->lock, flags);
}

int cp_change_mtu(struct net_device *dev, int new_mtu) {
  struct cp_adapter *cp = cp_of(dev);
  if (!netif_running(dev)) {
    dev->mtu = (unsigned int)new_mtu;
    cp->rx_buf_size = cp_rx_buf_size_for((unsigned int)new_mtu);
    return 0;
  }
  // The close must see the old rx_buf_size, since cp_clean_rings unmaps with it; the new size
  // takes effect with the buffers that cp_open allocates.
  cp_close(dev);
  dev->mtu = (unsigned int)new_mtu;
  cp->rx_buf_size = cp_rx_buf_size_for((unsigned int)new_mtu);
  return cp_open(dev);
}

const struct netdev_driver_ops cp_netdev_ops = {
    .ndo_open = cp_open,
    .ndo_stop = cp_close,
    .ndo_start_xmit = cp_xmit,
    .ndo_features_check = cp_features_check,
    .ndo_set_rx_mode = cp_set_rx_mode,
    .ndo_set_mac_address = cp_set_mac_address,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = cp_ioctl,
    .ndo_change_mtu = cp_change_mtu,
    .ndo_tx_timeout = cp_tx_timeout,
    .ndo_get_stats = cp_get_stats,
    .ndo_set_features = cp_set_features,
};
