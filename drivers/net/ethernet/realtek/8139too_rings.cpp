// The RTL8139/RTL8129 frame path: open and close, the copying transmit
// into the four transmit buffers, the interrupt handler with transmit
// completion and the rare events, the poll that walks the receive ring
// buffer, the receive-error recovery and the transmit-timeout recovery
// the media thread runs.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/jiffies.h"
#include "nolvo/pci.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "net/etherdevice.h"
#include "net/napi.h"
#include "net/skbuff.h"
#include "8139too.h"

using namespace rtl8139;

// The buffers are coherent memory the chip reaches over PCI; on this
// processor stores and loads reach it in program order, so a compiler
// barrier orders them, and a locked operation is the full barrier.
static inline void buf_barrier() { __asm__ __volatile__("" ::: "memory"); }
// A locked add of 0 to the top of the stack changes nothing in memory, but also keeps a later load
// from passing an earlier store, which a compiler barrier cannot do.
static inline void full_mb() { __asm__ __volatile__("lock; addl $0,0(%%esp)" ::: "memory", "cc"); }

// Boards that report link changes by interrupt need no periodic media check and leave early with
// have_thread at 0. CH_8139_K gets the thread whatever its board flags say.
static void rtl8139_start_thread(struct rtl8139_adapter *tp) {
  tp->have_thread = 0;
  if (tp->chipset == CH_8139_K)
    tp->have_thread = 1;
  else if (tp->drv_flags & HAS_LNK_CHNG)
    return;
  tp->have_thread = 1;
  tp->watchdog_fired = 0;
  schedule_delayed_work(&tp->thread, rtl8139_next_tick);
}

int rtl8139_open(struct net_device *dev) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  struct pci_dev *pdev = tp->pci_dev;
  // The line is shared, so dev is passed as the cookie, and free_irq must be given the same
  // pointer to remove this handler and not another device's.
  int rc = request_irq(pdev->irq, rtl8139_interrupt, IRQ_REQ_SHARED, dev->name, dev);
  if (rc) return rc;
  tp->tx_bufs = (u8 *)dma_alloc_coherent(&pdev->dev, TX_BUF_TOT_LEN, &tp->tx_bufs_dma, GFP_KERNEL);
  tp->rx_ring = (u8 *)dma_alloc_coherent(&pdev->dev, RX_BUF_TOT_LEN, &tp->rx_ring_dma, GFP_KERNEL);
  // Either allocation may have failed alone, so the interrupt is released and whichever buffer
  // exists is freed. The pointers go back to null as after a close.
  if (!tp->tx_bufs || !tp->rx_ring) {
    free_irq(pdev->irq, dev);
    if (tp->tx_bufs) dma_free_coherent(&pdev->dev, TX_BUF_TOT_LEN, tp->tx_bufs, tp->tx_bufs_dma);
    if (tp->rx_ring) dma_free_coherent(&pdev->dev, RX_BUF_TOT_LEN, tp->rx_ring, tp->rx_ring_dma);
    tp->tx_bufs = nullptr;
    tp->rx_ring = nullptr;
    return -ENOMEM;
  }
  // Enabled before the chip starts, so that the first receive interrupt finds a poll it can
  // schedule.
  napi_enable(&tp->napi);
  tp->mii.full_duplex = tp->mii.force_media;
  tp->tx_flag = TX_FIFO_THRESH_START;
  tp->cur_rx = 0;
  tp->cur_tx = tp->dirty_tx = 0;
  tp->fifo_copy_timeout = 0;
  // Buffer i starts at i * 1792, so buffer 2 lies at 3584 within the block.
  for (unsigned int i = 0; i < NUM_TX_DESC; i++) tp->tx_buf[i] = tp->tx_bufs + i * TX_BUF_SIZE;
  // Comes after the buffers, counters and threshold are in place, because the chip and the
  // interrupt handler may use them from here on.
  rtl8139_hw_start(dev);
  netif_start_queue(dev);
  rtl8139_start_thread(tp);
  return 0;
}

int rtl8139_close(struct net_device *dev) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  struct pci_dev *pdev = tp->pci_dev;
  netif_stop_queue(dev);
  // Waits for a running poll to end and keeps new ones from being scheduled; the poll reads
  // rx_ring, which is freed below.
  napi_disable(&tp->napi);
  unsigned long flags;
  spin_lock_irqsave(&tp->lock, flags);
  // Clears the receive and transmit enables before the buffers are freed, so the chip is not left
  // writing into memory that has been given back.
  rtl_w8(tp, ChipCmd, 0);
  rtl_w16(tp, IntrMask, 0);
  // The chip's count is added to the running total and then zeroed, so the same missed frames are
  // not added twice.
  dev->legacy_stats.rx_missed_errors += rtl_r32(tp, RxMissed);
  rtl_w32(tp, RxMissed, 0);
  spin_unlock_irqrestore(&tp->lock, flags);
  // Returns after a handler still running on another processor has finished. It must stay outside
  // the lock, which that handler takes, and ahead of the frees.
  free_irq(pdev->irq, dev);
  tp->cur_tx = tp->dirty_tx = 0;
  dma_free_coherent(&pdev->dev, RX_BUF_TOT_LEN, tp->rx_ring, tp->rx_ring_dma);
  dma_free_coherent(&pdev->dev, TX_BUF_TOT_LEN, tp->tx_bufs, tp->tx_bufs_dma);
  tp->rx_ring = nullptr;
  tp->tx_bufs = nullptr;
  // Left unlocked, with the clock halted where the chip can.
  rtl_w8(tp, Cfg9346, Cfg9346_Unlock);
  if (rtl_chip_info[tp->chipset].flags & HasHltClk) rtl_w8(tp, HltClk, HltClk_Halt);
  return 0;
}

// ---- transmit ------------------------------------------------------------------------------------------

int rtl8139_start_xmit(struct skbuff *skb, struct net_device *dev) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  // The slot is chosen before the lock is taken. This relies on the stack running one transmit at
  // a time per queue, since nothing else advances cur_tx while the queue runs.
  unsigned int entry = (unsigned int)(tp->cur_tx % NUM_TX_DESC);
  unsigned int len = skb->len;
  // The longest frame accepted is 1791 bytes. A longer one is freed and counted, and still
  // reported as OK, because the buffer is gone and the stack must not send it again.
  if (len >= TX_BUF_SIZE) {
    __dev_kfree_skb_any(skb);
    dev->legacy_stats.tx_dropped++;
    return NETDEV_TX_OK;
  }
  // The chip is told to send at least 60 bytes, so the slot is zeroed first; otherwise the padding
  // would carry bytes of an earlier frame.
  if (len < ETH_ZLEN_PAD) memset(tp->tx_buf[entry], 0, ETH_ZLEN_PAD);
  skb_copy_and_csum_dev(skb, tp->tx_buf[entry]);
  // The data now sits in the slot, so the buffer can go at once. Completion works from the
  // counters and the status register alone.
  dev_consume_skb_any(skb);
  unsigned long flags;
  spin_lock_irqsave(&tp->lock, flags);
  // The frame's bytes must be stored before the register write that hands the slot to the chip.
  buf_barrier();
  // This write starts the transmission. With the starting threshold, a 42-byte frame gives 0x80000
  // | 60 = 0x8003c.
  rtl_w32_f(tp, TxStatus0 + entry * 4, tp->tx_flag | (len < ETH_ZLEN_PAD ? ETH_ZLEN_PAD : len));
  tp->cur_tx++;
  // All four slots are in use: with dirty_tx at 0, the fourth frame brings cur_tx to 4 and stops
  // the queue. Done under the lock, so a completion cannot slip between the count and the stop.
  if (tp->cur_tx - NUM_TX_DESC == tp->dirty_tx) netif_stop_queue(dev);
  spin_unlock_irqrestore(&tp->lock, flags);
  return NETDEV_TX_OK;
}

// Called with `lock` held.
void rtl8139_tx_interrupt(struct net_device *dev, struct rtl8139_adapter *tp) {
  // Works on a local copy, so the new position is published once, after the loop.
  unsigned long dirty_tx = tp->dirty_tx;
  while (dirty_tx < tp->cur_tx) {
    unsigned int entry = (unsigned int)(dirty_tx % NUM_TX_DESC);
    u32 txstatus = rtl_r32(tp, TxStatus0 + entry * 4);
    // None of the finishing bits is set, so the chip still has this slot. Slots are reaped in the
    // order they were filled, and the later ones wait as well.
    if (!(txstatus & (TxStatOK | TxUnderrun | TxAborted))) break;
    if (txstatus & (TxOutOfWindow | TxAborted)) {
      dev->legacy_stats.tx_errors++;
      if (txstatus & TxAborted) {
        dev->legacy_stats.tx_aborted_errors++;
        // An aborted frame needs the abort cleared in TxConfig as well as the TxErr status
        // acknowledged.
        rtl_w32(tp, TxConfig, TxConfigClearAbort);
        rtl_w16(tp, IntrStatus, TxErr);
        buf_barrier();
      }
      if (txstatus & TxCarrierLost) dev->legacy_stats.tx_carrier_errors++;
      if (txstatus & TxOutOfWindow) dev->legacy_stats.tx_window_errors++;
    } else {
      if (txstatus & TxUnderrun) {
        // Each underrun raises the threshold for later frames, from 0x80000 to at most 0x300000,
        // which takes 20 steps. The frame itself still counts as sent.
        if (tp->tx_flag < TX_FIFO_THRESH_MAX) tp->tx_flag += TX_FIFO_THRESH_STEP;
        dev->legacy_stats.tx_fifo_errors++;
      }
      // Bits 24 to 27 hold the collision count, and the low 11 bits below hold the length: a
      // status of 0x0300803c adds 3 collisions and 60 bytes.
      dev->legacy_stats.collisions += (txstatus >> 24) & 15;
      tp->tx_stats.packets++;
      tp->tx_stats.bytes += txstatus & 0x7ff;
    }
    dirty_tx++;
  }
  // More than four frames in flight is impossible, so the counters have drifted apart; the
  // completed count is moved on by one full round of slots.
  if (tp->cur_tx - dirty_tx > NUM_TX_DESC) {
    netdev_err(dev, "Out-of-sync dirty pointer, %ld vs. %ld\n", (long)dirty_tx, (long)tp->cur_tx);
    dirty_tx += NUM_TX_DESC;
  }
  if (tp->dirty_tx != dirty_tx) {
    tp->dirty_tx = dirty_tx;
    // The new dirty_tx must be visible before the queue's stopped state is examined, or a transmit
    // on another processor could miss the freed slots.
    full_mb();
    netif_wake_queue(dev);
  }
}

// ---- receive --------------------------------------------------------------------------------------------

static void rtl8139_rx_err(u32 rx_status, struct net_device *dev, struct rtl8139_adapter *tp) {
  dev->legacy_stats.rx_errors++;
  if (!(rx_status & RxStatusOK)) {
    if (rx_status & (RxBadSymbol | RxBadAlign)) dev->legacy_stats.rx_frame_errors++;
    if (rx_status & (RxRunt | RxTooLong)) dev->legacy_stats.rx_length_errors++;
    if (rx_status & RxCRCErr) dev->legacy_stats.rx_crc_errors++;
  } else {
    // A good status with an impossible length: the header itself is corrupt.
    tp->rx_lost_in_ring++;
  }
  u8 tmp8 = rtl_r8(tp, ChipCmd);
  // Only the receive enable is toggled; writing tmp8 back leaves the transmitter as it was.
  rtl_w8(tp, ChipCmd, tmp8 & (u8)~CmdRxEnb);
  rtl_w8(tp, ChipCmd, tmp8);
  rtl_w32(tp, RxConfig, tp->rx_config);
  tp->cur_rx = 0;
}

// Clears the receive bits that the interrupt handler leaves pending. An overflow adds one receive
// error per acknowledgement, not one per lost frame.
static void rtl8139_isr_ack(struct net_device *dev, struct rtl8139_adapter *tp) {
  u16 status = rtl_r16(tp, IntrStatus);
  if (status & RxAckBits) {
    if (status & (RxFIFOOver | RxOverflow)) {
      dev->legacy_stats.rx_errors++;
      if (status & RxFIFOOver) dev->legacy_stats.rx_fifo_errors++;
    }
    rtl_w16_f(tp, IntrStatus, RxAckBits);
  }
}

// Returns the number of frames consumed, the full budget while a frame is still being copied in,
// or -1 after a receiver restart. The caller holds rx_lock.
int rtl8139_rx(struct net_device *dev, struct rtl8139_adapter *tp, int budget) {
  int received = 0;
  unsigned int cur_rx = tp->cur_rx;
  unsigned int rx_size = 0;
  const u8 *rx_ring = tp->rx_ring;
  while (netif_running(dev) && received < budget && !(rtl_r8(tp, ChipCmd) & RxBufEmpty)) {
    // Records start on 4-byte boundaries, so the header cannot straddle the ring's end: the last
    // possible start, 32764, ends it at 32767.
    unsigned int ring_offset = cur_rx % RX_BUF_LEN;
    buf_barrier();
    u32 rx_status = (u32)rx_ring[ring_offset] | (u32)rx_ring[ring_offset + 1] << 8 |
                    (u32)rx_ring[ring_offset + 2] << 16 | (u32)rx_ring[ring_offset + 3] << 24;
    // The header's upper half is the length, including the 4-byte checksum, and the lower half the
    // status. 0x00400001 is a good frame of 64 bytes, passed up as 60 unless the checksum is
    // wanted.
    rx_size = rx_status >> 16;
    unsigned int pkt_size = (dev->features & NETIF_F_RXFCS) ? rx_size : rx_size - 4;

    // The chip is still copying the frame in: wait up to two ticks for it.
    if (rx_size == RX_EARLY_LEN) {
      // The first sighting sets the deadline, and later polls compare against it. Once it has
      // passed, the receiver is restarted.
      if (!tp->fifo_copy_timeout) {
        tp->fifo_copy_timeout = jiffies + 2;
      } else if (time_after(jiffies, tp->fifo_copy_timeout)) {
        tp->fifo_copy_timeout = 0;
        rtl8139_rx_err(rx_status, dev, tp);
        return -1;
      }
      tp->early_rx++;
      break;
    }
    tp->fifo_copy_timeout = 0;

    // A length below 4 would make pkt_size wrap to a huge number, so the limits are checked before
    // it is used.
    bool in_bounds = rx_size >= RX_MIN_LEN && rx_size <= RX_MAX_LEN;
    if (!in_bounds || !(rx_status & RxStatusOK)) {
      bool keep = false;
      // With NETIF_F_RXALL a damaged frame is passed up if its length is plausible and the fault
      // is a bad checksum or a runt. The length has to be right, since it also locates the next
      // record.
      if ((dev->features & NETIF_F_RXALL) && in_bounds && !(rx_status & RxStatusOK)) {
        dev->legacy_stats.rx_errors++;
        if (rx_status & RxCRCErr) {
          dev->legacy_stats.rx_crc_errors++;
          keep = true;
        } else if (rx_status & RxRunt) {
          dev->legacy_stats.rx_length_errors++;
          keep = true;
        }
      }
      if (!keep) {
        rtl8139_rx_err(rx_status, dev, tp);
        return -1;
      }
    }

    struct skbuff *skb = __napi_alloc_skb(&tp->napi, pkt_size, GFP_ATOMIC);
    if (skb) {
      memcpy(skb_put(skb, pkt_size), &rx_ring[ring_offset + 4], pkt_size);
      skb->protocol = eth_type_trans(skb, dev);
      tp->rx_stats.packets++;
      tp->rx_stats.bytes += pkt_size;
      netif_receive_skb(skb);
    } else {
      // Without memory the frame is lost, but the offset still moves on and the frame counts
      // against the budget, so the ring keeps draining.
      dev->legacy_stats.rx_dropped++;
    }
    received++;
    // Steps over the 4-byte header and the data, rounded up to 4. From 0, a length of 64 leads to
    // 68 and a length of 65 to 72.
    cur_rx = (cur_rx + rx_size + 4 + 3) & ~3u;
    // The chip's read pointer is kept 16 bytes behind the driver's offset: for 68 it is given 52.
    rtl_w16(tp, RxBufPtr, (u16)(cur_rx - 16));
    rtl8139_isr_ack(dev, tp);
  }
  // Covers the passes that end without the acknowledgement in the loop: nothing received, or a
  // stop at a half-copied frame.
  if (!received || rx_size == RX_EARLY_LEN) rtl8139_isr_ack(dev, tp);
  tp->cur_rx = cur_rx;
  // While a frame is still being copied the poll stays scheduled.
  if (tp->fifo_copy_timeout) received = budget;
  return received;
}

int rtl8139_poll(struct napi_instance *napi, int budget) {
  struct rtl8139_adapter *tp = container_of(napi, struct rtl8139_adapter, napi);
  struct net_device *dev = tp->netdev;
  int work_done = 0;
  spin_lock(&tp->rx_lock);
  // The receive bits are acknowledged frame by frame, those of frames still
  // in the ring too: after a poll that stopped at its budget they are clear
  // while frames wait, so a ring that is not empty is read as well, or its
  // frames would wait for another one to arrive.
  if ((rtl_r16(tp, IntrStatus) & RxAckBits) || !(rtl_r8(tp, ChipCmd) & RxBufEmpty))
    work_done = rtl8139_rx(dev, tp, budget);
  // After a receiver restart the poll is finished; the core counts work
  // into its budget, so the restart reports none.
  if (work_done < 0) work_done = 0;
  if (work_done < budget) {
    unsigned long flags;
    // The handler masks receive interrupts and schedules the poll under this lock. Without it, an
    // interrupt between the completion and the write could schedule a new poll, whose mask would
    // then be undone here.
    spin_lock_irqsave(&tp->lock, flags);
    if (napi_complete_done(napi, work_done)) rtl_w16_f(tp, IntrMask, rtl8139_intr_mask);
    spin_unlock_irqrestore(&tp->lock, flags);
  }
  spin_unlock(&tp->rx_lock);
  return work_done;
}

// ---- interrupts -----------------------------------------------------------------------------------------

static void rtl8139_weird_interrupt(struct net_device *dev, struct rtl8139_adapter *tp, u16 status,
                                    bool link_changed) {
  dev->legacy_stats.rx_missed_errors += rtl_r32(tp, RxMissed);
  rtl_w32(tp, RxMissed, 0);
  // RxUnderrun also signals a link change. When CSCR confirms one, the media is checked and the
  // bit dropped, so it is not counted as a receive error.
  if ((status & RxUnderrun) && link_changed && (tp->drv_flags & HAS_LNK_CHNG)) {
    if (tp->phys[0] >= 0) mii_check_media(&tp->mii, tp->msg_enable & NETIF_MSG_LINK, 0);
    status &= (u16)~RxUnderrun;
  }
  if (status & (RxUnderrun | RxErr)) dev->legacy_stats.rx_errors++;
  if (status & PCSTimeout) dev->legacy_stats.rx_length_errors++;
  if (status & RxUnderrun) dev->legacy_stats.rx_fifo_errors++;
  if (status & PCIErr) {
    u16 pci_cmd_status = 0;
    pci_read_config_word(tp->pci_dev, PCI_STATUS, &pci_cmd_status);
    // PCI status error bits are cleared by writing ones, so writing back the value just read
    // clears those that were set.
    pci_write_config_word(tp->pci_dev, PCI_STATUS, pci_cmd_status);
    netdev_err(dev, "PCI Bus error %04x\n", pci_cmd_status);
  }
}

int rtl8139_interrupt(int, void *dev_instance) {
  struct net_device *dev = (struct net_device *)dev_instance;
  struct rtl8139_adapter *tp = rtl_of(dev);
  int handled = 0;
  spin_lock(&tp->lock);
  u16 status = rtl_r16(tp, IntrStatus);
  // None of this chip's sources is pending, so the shared line was raised by another device and
  // the interrupt is reported as not handled.
  if (!(status & rtl8139_intr_mask)) goto out;
  handled = 1;
  // All ones is what a read returns when the device no longer answers on the bus, so no bit of it
  // can be believed.
  if (status == 0xffff) goto out;
  if (!netif_running(dev)) {
    rtl_w16(tp, IntrMask, 0);
    goto out;
  }
  {
    bool link_changed = false;
    // Read before the status is acknowledged below, while the cause of the interrupt can still be
    // told.
    if (status & RxUnderrun) link_changed = rtl_r16(tp, CSCR) & CSCR_LinkChangeBit;
    // Receive bits are left for the poll, and TxErr until the slots have been reaped. A status of
    // 0x0005 therefore acknowledges just TxOK, 0x0004.
    u16 ackstat = status & (u16)~(RxAckBits | TxErr);
    if (ackstat) rtl_w16(tp, IntrStatus, ackstat);
    if ((status & RxAckBits) && napi_schedule_prep(&tp->napi)) {
      // This mask is the full one without RxAckBits: 0xc07f less 0x0051 is 0xc02e. Transmit and
      // error interrupts keep coming while the poll works.
      rtl_w16_f(tp, IntrMask, rtl8139_norx_intr_mask);
      __napi_schedule(&tp->napi);
    }
    if (status & (PCIErr | PCSTimeout | RxUnderrun | RxErr)) rtl8139_weird_interrupt(dev, tp, status, link_changed);
    if (status & (TxOK | TxErr)) {
      rtl8139_tx_interrupt(dev, tp);
      if (status & TxErr) rtl_w16(tp, IntrStatus, TxErr);
    }
  }
out:
  spin_unlock(&tp->lock);
  return IRQ_RETVAL(handled);
}

// ---- transmit watchdog ----------------------------------------------------------------------------------

void rtl8139_tx_timeout(struct net_device *dev, unsigned int) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  tp->watchdog_fired = 1;
  // Recovery has to sleep, so it is left to the media thread. Where that already runs
  // periodically, the flag is enough and waits for its next turn.
  if (!tp->have_thread) schedule_delayed_work(&tp->thread, rtl8139_next_tick);
}

// In the media thread, under the routing-netlink lock.
void rtl8139_tx_timeout_task(struct rtl8139_adapter *tp) {
  struct net_device *dev = tp->netdev;
  napi_disable(&tp->napi);
  netif_stop_queue(dev);
  // Waits out a transmit that got past the queue check before the stop, so none is still using a
  // slot when the counters are reset.
  synchronize_rcu();
  tp->tx_timeouts++;
  u8 tmp8 = rtl_r8(tp, ChipCmd);
  // Writing just the receive enable turns the transmitter off.
  if (tmp8 & CmdTxEnb) rtl_w8(tp, ChipCmd, CmdRxEnb);
  spin_lock_bh(&tp->rx_lock);
  rtl_w16(tp, IntrMask, 0);
  unsigned long flags;
  // The handler can still run for another device on the shared line, so both counters are reset in
  // one step under its lock. Frames in flight are given up; their buffers were freed when they
  // were copied.
  spin_lock_irqsave(&tp->lock, flags);
  tp->cur_tx = tp->dirty_tx = 0;
  spin_unlock_irqrestore(&tp->lock, flags);
  // Must precede the restart, so that a receive interrupt from the restarted chip can schedule the
  // poll. A poll that starts at once waits for rx_lock until the recovery is done.
  napi_enable(&tp->napi);
  rtl8139_hw_start(dev);
  netif_wake_queue(dev);
  spin_unlock_bh(&tp->rx_lock);
}

const struct netdev_driver_ops rtl8139_netdev_ops = {
    .ndo_open = rtl8139_open,
    .ndo_stop = rtl8139_close,
    .ndo_start_xmit = rtl8139_start_xmit,
    .ndo_set_rx_mode = rtl8139_set_rx_mode,
    .ndo_set_mac_address = rtl8139_set_mac_address,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = rtl8139_ioctl,
    .ndo_tx_timeout = rtl8139_tx_timeout,
    .ndo_get_stats64 = rtl8139_get_stats64,
    .ndo_set_features = rtl8139_set_features,
};
