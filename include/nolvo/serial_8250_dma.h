// DMA on 8250 ports: the settings a registering driver passes, and the
// default receive and transmit operations that move the receive buffer and
// the transmit ring through two DMA-engine channels.
#pragma once

#include "nolvo/dmaengine.h"
#include "nolvo/serial_8250.h"

struct uart_8250_dma {
  // 0 when a transfer was started or nothing was to do; -EBUSY without a descriptor.
  int (*tx_dma)(struct uart_8250 *up);
  int (*rx_dma)(struct uart_8250 *up);

  // Channels found by filter when the port's device names none.
  dma_filter_fn fn;
  void *rx_param;
  void *tx_param;

  struct dma_slave_config rxconf;
  struct dma_slave_config txconf;

  struct dma_channel *rxchan;
  struct dma_channel *txchan;

  // Device-side addresses (0: the port's physical base).
  dma_addr_t rx_dma_addr;
  dma_addr_t tx_dma_addr;

  // Memory side: the receive buffer and the mapped transmit ring.
  dma_addr_t rx_addr;
  dma_addr_t tx_addr;

  dma_cookie_t rx_cookie;
  dma_cookie_t tx_cookie;

  void *rx_buf;

  size_t rx_size;  // 0: 4096
  size_t tx_size;  // the transfer in flight

  unsigned char tx_running;
  unsigned char tx_err;
  unsigned char rx_running;
};

int serial8250_tx_dma(struct uart_8250 *up);
int serial8250_rx_dma(struct uart_8250 *up);
// 0, -ENODEV without channels, -EINVAL without their capabilities, -ENOMEM.
int serial8250_request_dma(struct uart_8250 *up);
void serial8250_release_dma(struct uart_8250 *up);
// Ends a running receive early, handing what arrived to the tty.
void serial8250_rx_dma_flush(struct uart_8250 *up);
