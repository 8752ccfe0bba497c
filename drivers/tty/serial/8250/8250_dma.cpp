// DMA on 8250 ports: received data lands in a coherent buffer through a
// device-to-memory channel, and the transmit ring goes out through a
// memory-to-device channel, one contiguous stretch per transfer.  The
// completions take the port lock; a transmit that cannot be started leaves
// the register path to take over.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/errno.h"
#include "nolvo/mm_types.h"
#include "nolvo/serial_8250_dma.h"
#include "nolvo/spinlock.h"
#include "nolvo/tty.h"
#include "8250.h"

namespace {

// Moves an 8250 port's bytes by DMA, with the running flags, sizes and cookies kept in the port's
// uart_8250_dma settings. serial8250_request_dma has to succeed first, since it claims both
// channels, allocates the receive buffer and maps the transmit ring. A transmit then carries
// itself on: serial8250_tx_dma sends one stretch, and tx_complete advances the tail and asks for
// the next until the ring is empty, output is stopped or a start fails. Receiving runs one buffer
// at a time, ended by its callback or early by the flush, and another serial8250_rx_dma call
// starts the next.
constexpr size_t DEFAULT_RX_SIZE = 4096;

struct device *chan_dev(struct dma_channel *chan) { return chan->device->dev; }

void tx_complete(void *param) {
  struct uart_8250 *up = (struct uart_8250 *)param;
  struct uart_8250_dma *dma = up->dma_settings;
  struct uart *u = &up->uart;
  struct uart_xmit_ring *xmit = &u->state->xmit;
  // Gives the ring back to the CPU; serial8250_tx_dma hands it to the device again before each
  // start.
  dma_sync_single_for_cpu(chan_dev(dma->txchan), dma->tx_addr, UART_XMIT_SIZE, DMA_TO_DEVICE);
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  // Has to drop before tx_dma is called below: serial8250_tx_dma returns at once while the flag is
  // set.
  dma->tx_running = 0;
  // tx_size still describes the finished transfer here. The mask wraps the tail and relies on a
  // power-of-two ring: with 4096 bytes, 4000 + 96 becomes 0.
  xmit->tail = (xmit->tail + (unsigned int)dma->tx_size) & (UART_XMIT_SIZE - 1);
  u->line_counters.tx += (u32)dma->tx_size;
  if (uart_ring_count(xmit) < 256) uart_write_wakeup(u);
  // A transfer that cannot start hands the rest to the register path.
  if (dma->tx_dma(up) && !(up->ier_shadow & UART_IER_THRI)) {
    up->ier_shadow |= UART_IER_THRI;
    serial_out(up, UART_IER, up->ier_shadow);
  }
  spin_unlock_irqrestore(&u->lock, flags);
}

// Takes no lock itself: rx_dma_done wraps it in the port lock, and the flush calls it directly.
void rx_complete(void *param) {
  struct uart_8250 *up = (struct uart_8250 *)param;
  struct uart_8250_dma *dma = up->dma_settings;
  struct tty_port *tport = &up->uart.state->port;
  dma->rx_running = 0;
  struct dma_tx_state state = {};
  dmaengine_tx_status(dma->rxchan, dma->rx_cookie, &state);
  // The residue is the part the channel did not fill: 4096 requested with 4000 left gives 96
  // bytes. A residue above rx_size yields 0 instead of an unsigned wrap.
  size_t count = dma->rx_size > state.residue ? dma->rx_size - state.residue : 0;
  tty_insert_flip_string(tport, (const unsigned char *)dma->rx_buf, count);
  up->uart.line_counters.rx += (u32)count;
  tty_flip_buffer_push(tport);
}

void rx_dma_done(void *param) {
  struct uart_8250 *up = (struct uart_8250 *)param;
  unsigned long flags;
  spin_lock_irqsave(&up->uart.lock, flags);
  rx_complete(up);
  spin_unlock_irqrestore(&up->uart.lock, flags);
}

// A channel by the port's name for it, else by the settings' filter.
struct dma_channel *find_channel(struct uart_8250 *up, const char *name, void *param) {
  // A failed name lookup is not final, it falls through to the filter. Null needs its own test
  // because IS_ERR is false for it.
  struct dma_channel *chan = up->uart.dev ? dma_request_chan(up->uart.dev, name) : nullptr;
  if (chan && !IS_ERR(chan)) return chan;
  struct uart_8250_dma *dma = up->dma_settings;
  if (!dma->fn || !param) return nullptr;
  dma_cap_mask_t mask;
  dma_cap_zero(&mask);
  dma_cap_set(DMA_SLAVE, &mask);
  return dma_request_channel(&mask, dma->fn, param);
}

} // namespace

int serial8250_tx_dma(struct uart_8250 *up) {
  struct uart_8250_dma *dma = up->dma_settings;
  struct uart *u = &up->uart;
  struct uart_xmit_ring *xmit = &u->state->xmit;
  if (dma->tx_running) {
    // A high-priority character jumps the transfer through the register.
    if (u->pending_xchar) {
      // The pause keeps the channel from feeding the transmitter while the character is written;
      // the transfer then continues where it stopped.
      dmaengine_pause(dma->txchan);
      uart_xchar_out(u, UART_TX);
      dmaengine_resume(dma->txchan);
    }
    return 0;
  }
  if (u->pending_xchar) uart_xchar_out(u, UART_TX);
  struct tty *tty = u->state->port.tty;
  // Nothing to send counts as success, so tx_complete does not turn on the THRI interrupt for it.
  if ((tty && tty->stopped) || u->cts_stopped || !uart_ring_count(xmit)) {
    serial8250_rpm_put_tx(up);
    return 0;
  }
  // The stretch from the tail to the end of the ring, at most what is queued.
  size_t to_end = UART_XMIT_SIZE - xmit->tail;
  size_t pending = uart_ring_count(xmit);
  // A transfer cannot wrap. With a 4096-byte ring, tail 4000 and 300 bytes queued, this one takes
  // 96 and the completion starts the other 204 from offset 0.
  dma->tx_size = pending < to_end ? pending : to_end;
  struct dma_async_tx_descriptor *desc = dmaengine_prep_slave_single(
      dma->txchan, dma->tx_addr + xmit->tail, dma->tx_size, DMA_MEM_TO_DEV, DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
  if (!desc) {
    // Remembered so that the next successful start switches THRI off again.
    dma->tx_err = 1;
    return -EBUSY;
  }
  dma->tx_running = 1;
  desc->callback = tx_complete;
  desc->callback_param = up;
  dma->tx_cookie = dmaengine_submit(desc);
  // Must come before the channel is started, or the device could read stale ring contents.
  dma_sync_single_for_device(chan_dev(dma->txchan), dma->tx_addr, UART_XMIT_SIZE, DMA_TO_DEVICE);
  dma_async_issue_pending(dma->txchan);
  if (dma->tx_err) {
    // The register path is no longer needed.
    dma->tx_err = 0;
    if (up->ier_shadow & UART_IER_THRI) {
      up->ier_shadow &= (u8)~UART_IER_THRI;
      serial_out(up, UART_IER, up->ier_shadow);
    }
  }
  return 0;
}

int serial8250_rx_dma(struct uart_8250 *up) {
  struct uart_8250_dma *dma = up->dma_settings;
  if (dma->rx_running) return 0;
  struct dma_async_tx_descriptor *desc = dmaengine_prep_slave_single(
      dma->rxchan, dma->rx_addr, dma->rx_size, DMA_DEV_TO_MEM, DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
  if (!desc) return -EBUSY;
  dma->rx_running = 1;
  desc->callback = rx_dma_done;
  desc->callback_param = up;
  dma->rx_cookie = dmaengine_submit(desc);
  dma_async_issue_pending(dma->rxchan);
  return 0;
}

void serial8250_rx_dma_flush(struct uart_8250 *up) {
  struct uart_8250_dma *dma = up->dma_settings;
  if (!dma->rx_running) return;
  // The order matters: the pause holds the residue still while rx_complete reads it, and the data
  // is copied out before the terminate drops the transfer.
  dmaengine_pause(dma->rxchan);
  rx_complete(up);
  dmaengine_terminate_async(dma->rxchan);
}

int serial8250_request_dma(struct uart_8250 *up) {
  struct uart_8250_dma *dma = up->dma_settings;
  struct uart *u = &up->uart;
  phys_addr_t base = u->iomem_base;
  dma->rxconf = {};
  dma->rxconf.direction = DMA_DEV_TO_MEM;
  dma->rxconf.src_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
  dma->rxconf.src_addr = dma->rx_dma_addr ? dma->rx_dma_addr : (dma_addr_t)base;
  dma->txconf = {};
  dma->txconf.direction = DMA_MEM_TO_DEV;
  dma->txconf.dst_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
  dma->txconf.dst_addr = dma->tx_dma_addr ? dma->tx_dma_addr : (dma_addr_t)base;

  dma->rxchan = find_channel(up, "rx", dma->rx_param);
  if (!dma->rxchan) return -ENODEV;
  int ret;
  struct dma_slave_caps caps;
  // Receiving needs pause, terminate and a residue finer than a descriptor.
  ret = dma_get_slave_caps(dma->rxchan, &caps);
  if (ret || !caps.cmd_pause || !caps.cmd_terminate ||
      caps.residue_granularity == DMA_RESIDUE_GRANULARITY_DESCRIPTOR) {
    ret = -EINVAL;
    goto release_rx;
  }
  dmaengine_slave_config(dma->rxchan, &dma->rxconf);

  dma->txchan = find_channel(up, "tx", dma->tx_param);
  if (!dma->txchan) {
    ret = -ENODEV;
    goto release_rx;
  }
  ret = dma_get_slave_caps(dma->txchan, &caps);
  if (ret || !caps.cmd_terminate) {
    ret = -EINVAL;
    goto release_tx;
  }
  dmaengine_slave_config(dma->txchan, &dma->txconf);

  if (!dma->rx_size) dma->rx_size = DEFAULT_RX_SIZE;
  dma->rx_buf = dma_alloc_coherent(chan_dev(dma->rxchan), dma->rx_size, &dma->rx_addr, GFP_KERNEL);
  if (!dma->rx_buf) {
    ret = -ENOMEM;
    goto release_tx;
  }
  {
    unsigned char *ring = u->state->xmit.buf;
    dma->tx_addr = dma_map_page_attrs(chan_dev(dma->txchan), virt_to_page(ring),
                                      (unsigned long)ring & (PAGE_SIZE - 1), UART_XMIT_SIZE, DMA_TO_DEVICE, 0);
  }
  if (dma->tx_addr == DMA_MAP_FAILED) {
    dma_free_coherent(chan_dev(dma->rxchan), dma->rx_size, dma->rx_buf, dma->rx_addr);
    dma->rx_buf = nullptr;
    ret = -ENOMEM;
    goto release_tx;
  }
  return 0;

// The labels fall through, so a failure with both channels held releases transmit first and then
// receive.
release_tx:
  dma_release_channel(dma->txchan);
  dma->txchan = nullptr;
release_rx:
  dma_release_channel(dma->rxchan);
  dma->rxchan = nullptr;
  return ret;
}

// Requires a successful serial8250_request_dma, since beyond the settings pointer nothing is
// tested. Each channel is stopped by the waiting terminate before its memory goes, so no transfer
// is left running into a freed buffer or an unmapped ring.
void serial8250_release_dma(struct uart_8250 *up) {
  struct uart_8250_dma *dma = up->dma_settings;
  if (!dma) return;
  dmaengine_terminate_sync(dma->rxchan);
  dma_free_coherent(chan_dev(dma->rxchan), dma->rx_size, dma->rx_buf, dma->rx_addr);
  dma_release_channel(dma->rxchan);
  dma->rxchan = nullptr;
  dma->rx_buf = nullptr;
  dmaengine_terminate_sync(dma->txchan);
  dma_unmap_page_attrs(chan_dev(dma->txchan), dma->tx_addr, UART_XMIT_SIZE, DMA_TO_DEVICE, 0);
  dma_release_channel(dma->txchan);
  dma->txchan = nullptr;
  dma->tx_running = 0;
}
