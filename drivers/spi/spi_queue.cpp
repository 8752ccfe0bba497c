// The SPI message queue: a queued controller's pump thread takes messages
// one at a time, prepares the hardware, maps the buffers for DMA (with the
// dummy buffers a controller that must send or receive needs), runs the
// message and finalises it; the default runner drives the chip select,
// delays and time-outs; suspend and resume stop and start the queue.
// The queue, the current message and the state flags change with
// interrupts disabled (one processor: that is the queue lock).
#include "nolvo/spi.h"
#include "nolvo/bug.h"
#include "nolvo/delay.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/dmaengine.h"
#include "nolvo/platform_device.h"
#include "nolvo/errno.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/gpio.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/highmem.h"
#include "nolvo/hrtimer.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/pgtable.h"
#include "spi_internal.h"

namespace {

// Holds interrupts off for the life of the object, so an early return or a return expression
// evaluated inside the scope still leaves with the saved state restored. Scopes may nest, because
// the saved flags are put back instead of interrupts being switched on.
struct irq_off {
  unsigned long flags;
  irq_off() { local_irq_save(flags); }
  ~irq_off() { local_irq_restore(flags); }
};

void spi_pump_work(struct kthread_work *work) {
  // The true argument marks the worker thread's context, which spi_pump_step requires before it
  // frees the dummy buffers and unprepares the hardware.
  spi_pump_step(container_of(work, struct spi_controller, pump_messages), true);
}

void queue_pump(struct spi_controller *ctlr) { kthread_queue_work(ctlr->kworker, &ctlr->pump_messages); }

int spi_start_queue(struct spi_controller *ctlr) {
  irq_off g;
  // A queue that still has work in progress is refused just like one already running, so cur_msg
  // below cannot be cleared under a message being run.
  if (ctlr->running || ctlr->busy) return -EBUSY;
  ctlr->running = true;
  ctlr->cur_msg = nullptr;
  // Messages left on the list would otherwise wait for the next enqueue; with an empty list the
  // step finds nothing to do and returns.
  queue_pump(ctlr);
  return 0;
}

}  // namespace

void spi_set_thread_rt(struct spi_controller *ctlr) {
  // Without a worker there is no thread whose priority could be raised, so the call quietly does
  // nothing.
  if (!ctlr->kworker || !ctlr->kworker->task) return;
  dev_info(&ctlr->dev, "will run message pump with realtime priority\n");
  sched_set_fifo(ctlr->kworker->task);
}

int spi_controller_initialize_queue(struct spi_controller *ctlr) {
  ctlr->running = false;
  ctlr->busy = false;
  ctlr->kworker = kthread_create_worker(0, "%s", dev_name(&ctlr->dev));
  if (IS_ERR(ctlr->kworker)) {
    int err = (int)PTR_ERR(ctlr->kworker);
    // Later code tests kworker against null, so the error pointer must not stay in the field. The
    // error code is taken out of it first.
    ctlr->kworker = nullptr;
    dev_err(&ctlr->dev, "failed to create message pump kworker\n");
    dev_err(&ctlr->dev, "problem initializing queue\n");
    return err;
  }
  kthread_init_work(&ctlr->pump_messages, spi_pump_work);
  if (ctlr->rt) spi_set_thread_rt(ctlr);
  // A controller that brought its own submit or run_message keeps it; the queue's routines fill in
  // just the empty hooks. This has to precede the queue start, since a pump step calls run_message
  // without testing it.
  if (!ctlr->submit) ctlr->submit = spi_enqueue_message;
  if (!ctlr->run_message) ctlr->run_message = spi_default_run_message;
  ctlr->queued = true;
  int ret = spi_start_queue(ctlr);
  if (ret) {
    dev_err(&ctlr->dev, "problem starting queue\n");
    spi_destroy_queue(ctlr);  // says "problem destroying queue" itself
    return ret;
  }
  return 0;
}

// Waits for the queue to drain, then refuses new messages. It gives up after 500 sleeps of 10 to
// 11 ms, about 5 seconds, and returns -EBUSY with the queue still running. It sleeps, so the
// caller must be able to.
int spi_stop_queue(struct spi_controller *ctlr) {
  unsigned long flags;
  local_irq_save(flags);
  for (unsigned int limit = 500; (!list_empty(&ctlr->queue) || ctlr->busy) && limit; limit--) {
    // Interrupts come back on for the sleep, as the pump needs to run to empty the queue. The loop
    // condition is then tested again with them off.
    local_irq_restore(flags);
    usleep_range(10000, 11000);
    local_irq_save(flags);
  }
  int ret = 0;
  // The test and the clearing of running share one interrupts-off section; otherwise a message
  // could be enqueued between them and be stranded in a stopped queue.
  if (!list_empty(&ctlr->queue) || ctlr->busy)
    ret = -EBUSY;
  else
    ctlr->running = false;
  local_irq_restore(flags);
  if (ret) dev_warn(&ctlr->dev, "could not stop message queue\n");
  return ret;
}

// The worker is destroyed after the queue has stopped. If stopping fails, the worker stays in
// place, because messages may still depend on it.
int spi_destroy_queue(struct spi_controller *ctlr) {
  int ret = spi_stop_queue(ctlr);
  if (ret) {
    dev_err(&ctlr->dev, "problem destroying queue\n");
    return ret;
  }
  if (ctlr->kworker) kthread_destroy_worker(ctlr->kworker);
  ctlr->kworker = nullptr;
  return 0;
}

int spi_controller_suspend(struct spi_controller *ctlr) {
  // A controller without this queue has nothing to stop, which counts as success.
  if (!ctlr->queued) return 0;
  int ret = spi_stop_queue(ctlr);
  if (ret) dev_err(&ctlr->dev, "queue stop failed\n");
  return ret;
}

int spi_controller_resume(struct spi_controller *ctlr) {
  if (!ctlr->queued) return 0;
  int ret = spi_start_queue(ctlr);
  if (ret) dev_err(&ctlr->dev, "queue restart failed\n");
  return ret;
}

// Queues the message and returns before it has run; the result arrives through msg->status and the
// completion callback. A stopped queue answers -ESHUTDOWN and leaves the message untouched.
int spi_enqueue_message(struct spi_dev *spi, struct spi_msg *msg) {
  struct spi_controller *ctlr = spi->controller;
  irq_off g;
  if (!ctlr->running) return -ESHUTDOWN;
  msg->actual_length = 0;
  // The default runner takes any other value to mean that the message has ended, so this must be
  // set before the message can be picked up.
  msg->status = -EINPROGRESS;
  list_add_tail(&msg->queue, &ctlr->queue);
  // When the controller is busy no kick is needed: spi_finalize_current_message queues the pump
  // after the current message, and that step finds this one.
  if (!ctlr->busy) queue_pump(ctlr);
  return 0;
}

// Peeks at the head without removing it; returns null when the queue is empty. spi_pump_step is
// what takes a message off the list.
struct spi_msg *spi_get_next_queued_message(struct spi_controller *ctlr) {
  irq_off g;
  return list_empty(&ctlr->queue) ? nullptr : list_first_entry(&ctlr->queue, struct spi_msg, queue);
}

// Wakes the default runner, which waits on this completion after run_transfer returned a positive
// value.
void spi_finalize_current_transfer(struct spi_controller *ctlr) { complete(&ctlr->xfer_completion); }

// Runs one pump step in the caller's context instead of waiting for the worker thread. The step
// may sleep on io_mutex, and it returns without running anything if another message is current.
void spi_run_pump_now(struct spi_controller *ctlr) {
  if (ctlr->queued) spi_pump_step(ctlr, false);
}

// ---- DMA mapping -----------------------------------------------------------------------------------

namespace {

bool in_kmap_window(const void *buf) {
  unsigned long a = (unsigned long)buf, base = pkmap_base();
  return a >= base && a < base + LAST_PKMAP * 4096ul;
}

// Builds a scatter list for buf and maps it for the device. The segments are counted first because
// the table is allocated at its final size, so the counting and filling loops must cut the buffer
// in the same places. On failure the table is freed again; an address that is neither paged nor
// linear gives -EINVAL.
int spi_dma_map_buffer(struct spi_controller *ctlr, struct device *dev, struct sg_table *sgt, void *buf, size_t len,
                       enum dma_direction dir) {
  const struct device_dma_parameters *parms = (const struct device_dma_parameters *)dev->dma_parameters;
  // A device that states no segment limit, or a limit of 0, is given 65536 bytes.
  size_t max_seg_size = parms && parms->max_segment_size ? parms->max_segment_size : 65536;
  // Pages adjacent in these two address ranges need not be adjacent in physical memory, so a
  // segment may not run across a page end.
  bool paged = is_vmalloc_addr(buf) || in_kmap_window(buf);
  unsigned int desc_len, sgs;
  if (paged) {
    desc_len = (unsigned int)(max_seg_size < 4096 ? max_seg_size : 4096);
    // A segment also stops at every page end: with a limit that does not
    // divide the page, the pieces of each page are counted on their own.
    sgs = 0;
    // Just the first page can start part-way in. For 8192 bytes at page offset 100 the pieces are
    // 3996, 4096 and 100 bytes, so a 4096-byte limit gives 3 segments.
    size_t off = (unsigned long)buf & 4095;
    for (size_t left = len; left;) {
      size_t piece = left < 4096 - off ? left : 4096 - off;
      sgs += (unsigned int)((piece + desc_len - 1) / desc_len);
      left -= piece;
      off = 0;
    }
  } else if (__virt_addr_valid((unsigned long)buf)) {
    desc_len = (unsigned int)(max_seg_size < ctlr->max_dma_len ? max_seg_size : ctlr->max_dma_len);
    // Linear memory is physically contiguous, so segments may cross pages and the length is simply
    // divided, rounding up: 10000 bytes with a 4096-byte limit give 3 segments.
    sgs = (unsigned int)((len + desc_len - 1) / desc_len);
  } else {
    return -EINVAL;
  }
  int ret = sg_alloc_table(sgt, sgs, GFP_KERNEL);
  if (ret) return ret;
  struct scatterlist *sg = sgt->sgl;
  for (unsigned int i = 0; i < sgs; i++) {
    size_t min;
    if (paged) {
      size_t in_page = 4096 - ((unsigned long)buf & 4095);
      min = len < desc_len ? len : desc_len;
      if (min > in_page) min = in_page;
      struct page *vm_page = is_vmalloc_addr(buf) ? vmalloc_to_page(buf) : kmap_to_page(buf);
      if (!vm_page) {
        sg_free_table(sgt);
        return -ENOMEM;
      }
      sg_set_page(sg, vm_page, (unsigned int)min, (unsigned int)((unsigned long)buf & 4095));
    } else {
      min = len < desc_len ? len : desc_len;
      sg_set_page(sg, virt_to_page(buf), (unsigned int)min, (unsigned int)((unsigned long)buf & 4095));
    }
    buf = (u8 *)buf + min;
    len -= min;
    sg = sg_next(sg);
  }
  ret = dma_map_sg_attrs(dev, sgt->sgl, (int)sgt->orig_nents, dir, 0);
  // A mapping count of 0 also means failure, and is turned into an error so that the caller does
  // not read it as success.
  if (!ret) ret = -ENOMEM;
  if (ret < 0) {
    sg_free_table(sgt);
    return ret;
  }
  // The mapping may merge neighbouring segments, so nents can be smaller than orig_nents.
  // Unmapping must still be given orig_nents, the count that was passed in.
  sgt->nents = (unsigned int)ret;
  return 0;
}

void spi_dma_unmap_buffer(struct device *dev, struct sg_table *sgt, enum dma_direction dir) {
  // A count of 0 marks a table that is not mapped, which makes the call harmless for a direction
  // that had no buffer and for a second call on the same table.
  if (sgt->orig_nents) {
    dma_unmap_sg_attrs(dev, sgt->sgl, (int)sgt->orig_nents, dir, 0);
    sg_free_table(sgt);
    sgt->orig_nents = 0;
    sgt->nents = 0;
  }
}

// DMA addresses belong to the device that does the transfer: the channel's own device when there
// is a channel, otherwise the controller's parent.
struct device *map_dev(struct spi_controller *ctlr, struct dma_channel *chan) {
  return chan ? chan->device->dev : ctlr->dev.parent;
}

void spi_unmap_buf(struct spi_controller *ctlr, struct spi_msg *msg) {
  // The flag is cleared at the end, so finalisation does nothing here if the runner already
  // unmapped the message to fall back from DMA.
  if (!ctlr->cur_msg_mapped || !ctlr->can_dma) return;
  struct device *tx_dev = map_dev(ctlr, ctlr->dma_tx), *rx_dev = map_dev(ctlr, ctlr->dma_rx);
  struct spi_transfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    if (!ctlr->can_dma(ctlr, msg->spi, xfer)) continue;
    spi_dma_unmap_buffer(rx_dev, &xfer->rx_sg, DMA_FROM_DEVICE);
    spi_dma_unmap_buffer(tx_dev, &xfer->tx_sg, DMA_TO_DEVICE);
  }
  ctlr->cur_msg_mapped = false;
}

// Unmaps the accepted transfers before the one whose mapping failed: the
// message is not marked mapped, so finalisation would leave them mapped.
void spi_unmap_before(struct spi_controller *ctlr, struct spi_msg *msg, struct spi_transfer *failed,
                      struct device *tx_dev, struct device *rx_dev) {
  struct spi_transfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    if (xfer == failed) break;
    if (!ctlr->can_dma(ctlr, msg->spi, xfer)) continue;
    spi_dma_unmap_buffer(rx_dev, &xfer->rx_sg, DMA_FROM_DEVICE);
    spi_dma_unmap_buffer(tx_dev, &xfer->tx_sg, DMA_TO_DEVICE);
  }
}

int spi_map_buf_all(struct spi_controller *ctlr, struct spi_msg *msg) {
  if (!ctlr->can_dma) return 0;
  struct device *tx_dev = map_dev(ctlr, ctlr->dma_tx), *rx_dev = map_dev(ctlr, ctlr->dma_rx);
  struct spi_transfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    if (!ctlr->can_dma(ctlr, msg->spi, xfer)) continue;
    if (xfer->tx_buf) {
      int ret = spi_dma_map_buffer(ctlr, tx_dev, &xfer->tx_sg, (void *)xfer->tx_buf, xfer->len, DMA_TO_DEVICE);
      if (ret) {
        spi_unmap_before(ctlr, msg, xfer, tx_dev, rx_dev);
        return ret;
      }
    }
    if (xfer->rx_buf) {
      int ret = spi_dma_map_buffer(ctlr, rx_dev, &xfer->rx_sg, xfer->rx_buf, xfer->len, DMA_FROM_DEVICE);
      if (ret) {
        // spi_unmap_before stops ahead of the failed transfer, so that transfer's own transmit
        // mapping has to be undone here.
        spi_dma_unmap_buffer(tx_dev, &xfer->tx_sg, DMA_TO_DEVICE);
        spi_unmap_before(ctlr, msg, xfer, tx_dev, rx_dev);
        return ret;
      }
    }
  }
  ctlr->cur_msg_mapped = true;
  return 0;
}

int spi_map_msg(struct spi_controller *ctlr, struct spi_msg *msg) {
  // In three-wire mode one data line serves both directions, so a transfer that goes one way must
  // not be given a buffer for the other.
  if ((ctlr->flags & (SPI_CF_MUST_RX | SPI_CF_MUST_TX)) && !(msg->spi->mode & SPI_MODE_3WIRE)) {
    size_t max_tx = 0, max_rx = 0;
    struct spi_transfer *xfer;
    list_for_each_entry(xfer, &msg->transfers, transfer_list) {
      // One dummy serves the whole message, so it needs the size of its longest one-way transfer:
      // lengths 4, 16 and 8 without a transmit buffer ask for 16 bytes.
      if ((ctlr->flags & SPI_CF_MUST_TX) && !xfer->tx_buf && xfer->len > max_tx) max_tx = xfer->len;
      if ((ctlr->flags & SPI_CF_MUST_RX) && !xfer->rx_buf && xfer->len > max_rx) max_rx = xfer->len;
    }
    if (max_tx) {
      void *tmp = krealloc(ctlr->dummy_tx, max_tx, GFP_KERNEL | GFP_DMA);
      // The old buffer survives a failed krealloc and is still held in dummy_tx, so it is freed
      // later when the pump goes idle.
      if (!tmp) return -ENOMEM;
      // krealloc keeps old bytes: the new tail is zeroed, and so is what an earlier message left.
      memset(tmp, 0, max_tx);
      ctlr->dummy_tx = tmp;
      ctlr->dummy_tx_len = max_tx;
    }
    if (max_rx) {
      // No zeroing here, since this buffer's contents are received data that nobody reads.
      void *tmp = krealloc(ctlr->dummy_rx, max_rx, GFP_KERNEL | GFP_DMA);
      if (!tmp) return -ENOMEM;
      ctlr->dummy_rx = tmp;
      ctlr->dummy_rx_len = max_rx;
    }
    if (max_tx || max_rx) {
      list_for_each_entry(xfer, &msg->transfers, transfer_list) {
        // Transfers of length 0 did not count towards the dummy size and move no data, so they
        // keep their null pointers.
        if (!xfer->len) continue;
        if (!xfer->tx_buf) xfer->tx_buf = ctlr->dummy_tx;
        if (!xfer->rx_buf) xfer->rx_buf = ctlr->dummy_rx;
      }
    }
  }
  // Mapping comes after the dummies are filled in, so that they are mapped like the message's own
  // buffers.
  return spi_map_buf_all(ctlr, msg);
}

void spi_unmap_msg(struct spi_controller *ctlr, struct spi_msg *msg) {
  struct spi_transfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    // Dummies are recognised by address and taken out again, so the submitter gets its transfers
    // back as it made them and no pointer outlives the dummy, which is freed when the pump goes
    // idle.
    if (xfer->tx_buf && xfer->tx_buf == ctlr->dummy_tx) xfer->tx_buf = nullptr;
    if (xfer->rx_buf && xfer->rx_buf == ctlr->dummy_rx) xfer->rx_buf = nullptr;
  }
  spi_unmap_buf(ctlr, msg);
}

void stamp_pre_all(struct spi_msg *msg) {
  struct spi_transfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    xfer->ptp_sts_word_pre = 0;
    if (xfer->ptp_sts) ktime_get_real_ts64(&xfer->ptp_sts->pre);
  }
}

}  // namespace

// ---- the pump --------------------------------------------------------------------------------------

void spi_pump_step(struct spi_controller *ctlr, bool in_kthread) {
  unsigned long flags;
  local_irq_save(flags);
  // One message at a time: whoever runs the current one queues the pump again on finalising it, so
  // returning here loses nothing.
  if (ctlr->cur_msg) {
    local_irq_restore(flags);
    return;
  }
  // The worker thread is freeing the dummies and unpreparing the hardware with interrupts on.
  // Starting a message now would collide with that, so the step is put off by queueing it again.
  if (ctlr->idling) {
    queue_pump(ctlr);
    local_irq_restore(flags);
    return;
  }
  if (list_empty(&ctlr->queue) || !ctlr->running) {
    if (!ctlr->busy) {
      local_irq_restore(flags);
      return;
    }
    // Teardown is left to the worker thread. A caller's step just hands over, or clears busy
    // itself when there is nothing to free or unprepare.
    if (!in_kthread) {
      if (ctlr->dummy_rx || ctlr->dummy_tx || ctlr->unprepare_hardware)
        queue_pump(ctlr);
      else
        ctlr->busy = false;
      local_irq_restore(flags);
      return;
    }
    // Clearing busy in the section that saw the queue empty makes an enqueue during the teardown
    // kick the pump, and makes the next message prepare the hardware again. Meanwhile idling holds
    // other steps off.
    ctlr->busy = false;
    ctlr->idling = true;
    local_irq_restore(flags);
    kfree(ctlr->dummy_rx);
    ctlr->dummy_rx = nullptr;
    ctlr->dummy_rx_len = 0;
    kfree(ctlr->dummy_tx);
    ctlr->dummy_tx = nullptr;
    ctlr->dummy_tx_len = 0;
    if (ctlr->unprepare_hardware && ctlr->unprepare_hardware(ctlr))
      dev_err(&ctlr->dev, "failed to unprepare transfer hardware\n");
    local_irq_save(flags);
    ctlr->idling = false;
    local_irq_restore(flags);
    return;
  }
  struct spi_msg *msg = list_first_entry(&ctlr->queue, struct spi_msg, queue);
  ctlr->cur_msg = msg;
  list_del_init(&msg->queue);
  // The old value is read before busy is set: hardware is prepared on the change from idle to
  // busy, not again for messages that follow back to back.
  bool was_busy = ctlr->busy;
  ctlr->busy = true;
  local_irq_restore(flags);

  // Taken after interrupts are restored because it can sleep. It stays held through finalisation,
  // so the message's completion callback runs under it on these paths and must not take it.
  mutex_lock(&ctlr->io_mutex);
  int ret;
  if (!was_busy && ctlr->prepare_hardware) {
    ret = ctlr->prepare_hardware(ctlr);
    if (ret) {
      dev_err(&ctlr->dev, "failed to prepare transfer hardware: %d\n", ret);
      msg->status = ret;
      // Finalising hands the error to the submitter. As cur_msg_prepared is not yet set,
      // unprepare_message is skipped.
      spi_finalize_current_message(ctlr);
      mutex_unlock(&ctlr->io_mutex);
      return;
    }
  }
  if (ctlr->prepare_message) {
    ret = ctlr->prepare_message(ctlr, msg);
    if (ret) {
      dev_err(&ctlr->dev, "failed to prepare message: %d\n", ret);
      msg->status = ret;
      spi_finalize_current_message(ctlr);
      mutex_unlock(&ctlr->io_mutex);
      return;
    }
    ctlr->cur_msg_prepared = true;
  }
  ret = spi_map_msg(ctlr, msg);
  if (ret) {
    msg->status = ret;
    spi_finalize_current_message(ctlr);
    mutex_unlock(&ctlr->io_mutex);
    return;
  }
  // Without run_transfer the single transfers cannot be timed, so all are stamped just before the
  // message, and finalisation stamps their ends. With run_transfer the default runner stamps each
  // one.
  if (!ctlr->ptp_sts_supported && !ctlr->run_transfer) stamp_pre_all(msg);
  ret = ctlr->run_message(ctlr, msg);
  // run_message is responsible for finalising, on errors too, as the default runner does. The
  // message may already be back with its submitter, so it must not be touched from here on.
  if (ret) {
    dev_err(&ctlr->dev, "failed to transfer one message from queue\n");
    mutex_unlock(&ctlr->io_mutex);
    return;
  }
  mutex_unlock(&ctlr->io_mutex);
  _cond_resched();
}

// Ends the current message: undoes its mapping and preparation, lets the pump go on, then calls
// the submitter back. The status must be set beforehand. Without a current message it does
// nothing.
void spi_finalize_current_message(struct spi_controller *ctlr) {
  struct spi_msg *mesg;
  {
    irq_off g;
    mesg = ctlr->cur_msg;
  }
  if (!mesg) return;
  struct spi_transfer *xfer;
  if (!ctlr->ptp_sts_supported && !ctlr->run_transfer) {
    list_for_each_entry(xfer, &mesg->transfers, transfer_list) {
      if (xfer->ptp_sts) ktime_get_real_ts64(&xfer->ptp_sts->post);
      xfer->ptp_sts_word_post = xfer->len;
    }
  }
  if (ctlr->ptp_sts_supported) {
    list_for_each_entry(xfer, &mesg->transfers, transfer_list) WARN_ON_ONCE(xfer->ptp_sts && !xfer->timestamped);
  }
  // Unmapping must come before the resources are released, because the release can put replaced
  // transfers back, and it is the replacements that were mapped.
  spi_unmap_msg(ctlr, mesg);
  spi_res_release(ctlr, mesg);
  if (ctlr->cur_msg_prepared && ctlr->unprepare_message) {
    int ret = ctlr->unprepare_message(ctlr, mesg);
    if (ret) dev_err(&ctlr->dev, "failed to unprepare message: %d\n", ret);
  }
  {
    irq_off g;
    // cur_msg stays set until the unprepare hook is done, which keeps the next message from
    // starting. It must be null by the time the queued step runs, or that step would return at
    // once.
    ctlr->cur_msg = nullptr;
    ctlr->cur_msg_prepared = false;
    ctlr->fallback = false;
    // Queued even when no message waits, since that step is the one that takes the controller from
    // busy to idle.
    queue_pump(ctlr);
  }
  mesg->state = nullptr;
  // Comes last: the callback may free the message or submit it again, so nothing may read it
  // afterwards.
  if (mesg->complete) mesg->complete(mesg->context);
}

// ---- chip select and the default runner ----------------------------------------------------------------

void spi_drive_chip_select(struct spi_dev *spi, bool enable, bool force) {
  struct spi_controller *ctlr = spi->controller;
  bool activate = enable;
  bool mode_high = spi->mode & SPI_MODE_CS_HIGH;
  // A repeated request with the same polarity is dropped, which also avoids its delays. So when a
  // message ended with the select left on, the next one's activation changes nothing; force
  // overrides this.
  if (!force && enable == ctlr->last_cs_enable && mode_high == ctlr->last_cs_mode_high) return;
  ctlr->last_cs_enable = enable;
  ctlr->last_cs_mode_high = mode_high;
  if (!ctlr->set_cs_timing && activate) spi_delay_exec(&ctlr->cs_setup, nullptr);
  // The hold time has to pass while the device is still selected, so it precedes the change of
  // level.
  if (!ctlr->set_cs_timing && !activate) spi_delay_exec(&ctlr->cs_hold, nullptr);
  if (mode_high) enable = !enable;
  // From here level is the electrical level of the line. Selecting an active-low device gives 0;
  // with SPI_MODE_CS_HIGH, enable was flipped first and selecting gives 1.
  bool level = !enable;
  if (spi_uses_gpio_cs(spi)) {
    if (!(spi->mode & SPI_MODE_NO_CS)) {
      if (spi->cs_gpiod) {
        if (acpi_companion(&spi->dev))
          gpiod_set_value_cansleep(spi->cs_gpiod, level);
        else
          gpiod_set_value_cansleep(spi->cs_gpiod, activate);
      } else {
        gpiod_set_raw_value_cansleep(gpio_to_desc((unsigned int)spi->cs_gpio), level);
      }
    }
    if ((ctlr->flags & SPI_CF_GPIO_SS) && ctlr->drive_cs) ctlr->drive_cs(spi, level);
  } else if (ctlr->drive_cs) {
    ctlr->drive_cs(spi, level);
  }
  if (!ctlr->set_cs_timing && !activate) spi_delay_exec(&ctlr->cs_inactive, nullptr);
}

namespace {

void spi_cs_change_delay(struct spi_msg *msg, struct spi_transfer *xfer) {
  const struct spi_delay_spec *d = &xfer->cs_change_delay;
  // A zero value in microseconds, as in a zeroed transfer, means the default of 10 us; zero in
  // another unit means no delay.
  if (!d->value) {
    if (d->unit == SPI_DELAY_UNIT_USECS) __udelay(10);
    return;
  }
  if (spi_delay_exec(d, xfer) < 0) {
    static bool warned;
    if (!warned) {
      warned = true;
      dev_err(&msg->spi->dev, "Use of unsupported delay unit %i, using default of 10us\n", d->unit);
    }
    __udelay(10);
  }
}

}  // namespace

// Runs the transfers in order under one chip-select period, stops at the first failure, and
// finalises the message on every path. The result goes both into msg->status and to the caller.
int spi_default_run_message(struct spi_controller *ctlr, struct spi_msg *msg) {
  struct spi_dev *spi = msg->spi;
  struct spi_statistics *statm = &ctlr->statistics, *stats = &spi->statistics;
  bool keep_cs = false;
  int ret = 0;
  spi_drive_chip_select(spi, true, false);
  spi_statistics_count(statm, &spi_statistics::messages);
  spi_statistics_count(stats, &spi_statistics::messages);
  struct spi_transfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    spi_statistics_add_transfer_stats(statm, xfer, ctlr);
    spi_statistics_add_transfer_stats(stats, xfer, ctlr);
    if (!ctlr->ptp_sts_supported) {
      xfer->ptp_sts_word_pre = 0;
      if (xfer->ptp_sts) ktime_get_real_ts64(&xfer->ptp_sts->pre);
    }
    if ((xfer->tx_buf || xfer->rx_buf) && xfer->len) {
      // Must come before the transfer starts: it drops a completion left from an earlier transfer,
      // and done later it could wipe out this one's.
      reinit_completion(&ctlr->xfer_completion);
    fallback_pio:
      ret = ctlr->run_transfer(ctlr, spi, xfer);
      if (ret < 0) {
        // The driver reports that DMA never started, so the same transfer is tried again without
        // it. Unmapping clears cur_msg_mapped, so this happens at most once per message, and
        // fallback stays set for the remaining transfers.
        if (ctlr->cur_msg_mapped && (xfer->error & SPI_TRANS_FAIL_NO_START)) {
          spi_unmap_buf(ctlr, msg);
          ctlr->fallback = true;
          xfer->error &= (u16)~SPI_TRANS_FAIL_NO_START;
          goto fallback_pio;
        }
        spi_statistics_count(statm, &spi_statistics::errors);
        spi_statistics_count(stats, &spi_statistics::errors);
        dev_err(&spi->dev, "SPI transfer failed: %d\n", ret);
        break;
      }
      // A positive value means the transfer is still running and will signal xfer_completion; 0
      // means it is already done.
      if (ret > 0) {
        u32 speed = xfer->speed_hz ? xfer->speed_hz : 100000;
        // Bits times 1000 over the clock rate is the ideal time in ms; doubling and adding 200
        // leaves slack. 65536 bytes at 100000 Hz take 5242 ms, so the wait is 10684 ms. The
        // product needs 64 bits, as it passes 32 bits from 536871 bytes on.
        u64 ms = 8000ull * xfer->len / speed;
        ms = ms * 2 + 200;
        if (ms > 0xffffffffull) ms = 0xffffffffull;
        ret = 0;
        if (!wait_for_completion_timeout(&ctlr->xfer_completion, __msecs_to_jiffies((unsigned int)ms))) {
          spi_statistics_count(statm, &spi_statistics::timedout);
          spi_statistics_count(stats, &spi_statistics::timedout);
          dev_err(&spi->dev, "SPI transfer timed out\n");
          msg->status = -ETIMEDOUT;
          ret = -ETIMEDOUT;
        }
      }
    } else if (xfer->len) {
      dev_err(&spi->dev, "Bufferless transfer has length %u\n", xfer->len);
    }
    if (!ctlr->ptp_sts_supported) {
      if (xfer->ptp_sts) ktime_get_real_ts64(&xfer->ptp_sts->post);
      xfer->ptp_sts_word_post = xfer->len;
    }
    // Reached with another status after a time-out, or when the driver set one itself. The
    // transfer is then not added to actual_length.
    if (msg->status != -EINPROGRESS) break;
    if (xfer->delay_usecs)
      __udelay(xfer->delay_usecs);
    else
      spi_delay_exec(&xfer->delay, xfer);
    if (spi_xfer_cs_change(xfer)) {
      // On the last transfer the flag has the opposite sense: the device stays selected after the
      // message instead of being toggled between transfers.
      if (list_is_last(&xfer->transfer_list, &msg->transfers)) {
        keep_cs = true;
      } else {
        spi_drive_chip_select(spi, false, false);
        spi_cs_change_delay(msg, xfer);
        spi_drive_chip_select(spi, true, false);
      }
    }
    msg->actual_length += xfer->len;
  }
  // An error overrides the wish to stay selected, so a failed message releases the device.
  if (ret || !keep_cs) spi_drive_chip_select(spi, false, false);
  // A status set during the run is kept; otherwise ret decides, with 0 for success. It must be
  // final before handle_error and the completion callback see it.
  if (msg->status == -EINPROGRESS) msg->status = ret;
  if (msg->status && ctlr->handle_error) ctlr->handle_error(ctlr, msg);
  spi_finalize_current_message(ctlr);
  return ret;
}

// ---- chip-select timing --------------------------------------------------------------------------------

int spi_set_cs_timing(struct spi_dev *spi, struct spi_delay_spec *setup, struct spi_delay_spec *hold,
                      struct spi_delay_spec *inactive) {
  struct spi_controller *ctlr = spi->controller;
  if (ctlr->set_cs_timing) return ctlr->set_cs_timing(spi, setup, hold, inactive);
  // A delay in clock cycles needs a transfer's speed to convert, and the chip-select delays run
  // without a transfer. All three are checked before any is stored, so a refusal leaves the old
  // timing in force.
  if ((setup && setup->unit == SPI_DELAY_UNIT_SCK) || (hold && hold->unit == SPI_DELAY_UNIT_SCK) ||
      (inactive && inactive->unit == SPI_DELAY_UNIT_SCK)) {
    dev_err(&spi->dev, "Clock-cycle delays for CS not supported in SW mode\n");
    return -ENOTSUPP;
  }
  // A null argument resets that delay to zero instead of keeping the previous value. The values
  // are stored in the controller, so they apply to all its devices.
  ctlr->cs_setup = setup ? *setup : spi_delay_spec{};
  ctlr->cs_hold = hold ? *hold : spi_delay_spec{};
  ctlr->cs_inactive = inactive ? *inactive : spi_delay_spec{};
  return 0;
}
