// RS485 emulation on 8250 ports: the driver switches a half-duplex
// transceiver in software, raising the line to "send" before a
// transmission (optionally waiting a set delay) and, once the transmitter
// has fully drained, waiting again and switching back to "receive",
// optionally dropping what was received meanwhile.  The delays run on
// high-resolution timers; their callbacks take the port lock and act only
// while their timer is still the active one.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/hrtimer.h"
#include "nolvo/serial_8250.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/time.h"
#include "8250.h"

namespace {

// (ms / 1000) s + (ms mod 1000) ms, relative.
void start_timer_ms(struct hrtimer *timer, u32 ms) {
  s64 t = (s64)(ms / 1000) * NSEC_PER_SEC + (s64)(ms % 1000) * NSEC_PER_MSEC;
  hrtimer_start(timer, t, HRT_REL);
}

void stop_hook(struct uart_8250 *up) {
  if (up->rs485_stop_tx_hook) up->rs485_stop_tx_hook(up);
}

enum hrtimer_restart handle_start_tx(struct hrtimer *t) {
  struct uart_8250_em485 *em485 = container_of(t, struct uart_8250_em485, start_tx_timer);
  struct uart_8250 *up = em485->port;
  unsigned long flags;
  spin_lock_irqsave(&up->uart.lock, flags);
  if (em485->active_timer == &em485->start_tx_timer) {
    serial8250_start_tx_now(up);
    em485->active_timer = nullptr;
  }
  spin_unlock_irqrestore(&up->uart.lock, flags);
  return HRT_NORESTART;
}

enum hrtimer_restart handle_stop_tx(struct hrtimer *t) {
  struct uart_8250_em485 *em485 = container_of(t, struct uart_8250_em485, stop_tx_timer);
  struct uart_8250 *up = em485->port;
  unsigned long flags;
  spin_lock_irqsave(&up->uart.lock, flags);
  if (em485->active_timer == &em485->stop_tx_timer) {
    stop_hook(up);
    em485->active_timer = nullptr;
    em485->tx_stopped = 1;
  }
  spin_unlock_irqrestore(&up->uart.lock, flags);
  return HRT_NORESTART;
}

int em485_init(struct uart_8250 *up) {
  if (!up->rs485_emulation) {
    // Called under the port lock: no sleeping allocation.
    struct uart_8250_em485 *em485 = (struct uart_8250_em485 *)kmalloc(sizeof(*em485), GFP_ATOMIC);
    if (!em485) return -ENOMEM;
    hrtimer_init(&em485->start_tx_timer, CLOCK_MONOTONIC, HRT_REL);
    hrtimer_init(&em485->stop_tx_timer, CLOCK_MONOTONIC, HRT_REL);
    em485->start_tx_timer.callback = handle_start_tx;
    em485->stop_tx_timer.callback = handle_stop_tx;
    em485->port = up;
    em485->active_timer = nullptr;
    em485->tx_stopped = 1;
    up->rs485_emulation = em485;
  }
  // Put the line into receive state.
  if (up->rs485_emulation->tx_stopped) stop_hook(up);
  return 0;
}

} // namespace

void serial8250_em485_destroy(struct uart_8250 *up) {
  struct uart_8250_em485 *em485 = up->rs485_emulation;
  if (!em485) return;
  hrtimer_cancel(&em485->start_tx_timer);
  hrtimer_cancel(&em485->stop_tx_timer);
  kfree(em485);
  up->rs485_emulation = nullptr;
}

int serial8250_em485_config(struct uart *u, struct ktermios *, struct rs485_settings *rs485) {
  struct uart_8250 *up = up_to_u8250(u);
  if (!rs485) rs485 = &u->rs485;
  // Exactly one of the two RTS levels: RTS high while sending by default.
  if (!(rs485->flags & SER_RS485_RTS_ON_SEND) == !(rs485->flags & SER_RS485_RTS_AFTER_SEND)) {
    rs485->flags |= SER_RS485_RTS_ON_SEND;
    rs485->flags &= ~SER_RS485_RTS_AFTER_SEND;
  }
  gpiod_set_value(u->rs485_termination_gpio, (rs485->flags & SER_RS485_TERMINATE_BUS) ? 1 : 0);
  if (!(rs485->flags & SER_RS485_ENABLED)) {
    serial8250_em485_destroy(up);
    return 0;
  }
  // The receive state is set by the new settings' RTS level, not the old
  // one; on failure the port keeps what it had.
  struct rs485_settings old = u->rs485;
  u->rs485 = *rs485;
  int ret = em485_init(up);
  if (ret) u->rs485 = old;
  return ret;
}

void serial8250_em485_start_tx(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  unsigned int mcr = serial8250_in_MCR(up);
  if (!(u->rs485.flags & SER_RS485_RX_DURING_TX)) u->ops->stop_receive(u);
  if (u->rs485.flags & SER_RS485_RTS_ON_SEND) mcr |= UART_MCR_RTS;
  else mcr &= ~(unsigned int)UART_MCR_RTS;
  serial8250_out_MCR(up, mcr);
}

void serial8250_em485_stop_tx(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  unsigned int mcr = serial8250_in_MCR(up);
  if (u->rs485.flags & SER_RS485_RTS_AFTER_SEND) mcr |= UART_MCR_RTS;
  else mcr &= ~(unsigned int)UART_MCR_RTS;
  serial8250_out_MCR(up, mcr);
  // What arrived while sending was our own echo: drop it, listen again.
  if (!(u->rs485.flags & SER_RS485_RX_DURING_TX)) {
    serial8250_clear_and_reinit_fifos(up);
    up->ier_shadow |= UART_IER_RLSI | UART_IER_RDI;
    serial_out(up, UART_IER, up->ier_shadow);
  }
}

void serial8250_em485_begin_tx(struct uart_8250 *up) {
  struct uart_8250_em485 *em485 = up->rs485_emulation;
  // A delayed start is pending: it enables the transmitter when it fires.
  if (em485->active_timer == &em485->start_tx_timer) return;
  // Not waiting: a stop callback already running sees it is no longer active.
  if (em485->active_timer == &em485->stop_tx_timer) hrtimer_try_to_cancel(&em485->stop_tx_timer);
  em485->active_timer = nullptr;
  if (em485->tx_stopped) {
    em485->tx_stopped = 0;
    if (up->rs485_start_tx_hook) up->rs485_start_tx_hook(up);
    if (up->uart.rs485.delay_rts_before_send > 0) {
      start_timer_ms(&em485->start_tx_timer, up->uart.rs485.delay_rts_before_send);
      em485->active_timer = &em485->start_tx_timer;
      return;
    }
  }
  serial8250_start_tx_now(up);
}

void serial8250_em485_end_tx(struct uart_8250 *up) {
  struct uart_8250_em485 *em485 = up->rs485_emulation;
  if (up->uart.rs485.delay_rts_after_send > 0) {
    em485->active_timer = &em485->stop_tx_timer;
    start_timer_ms(&em485->stop_tx_timer, up->uart.rs485.delay_rts_after_send);
  } else {
    stop_hook(up);
    em485->active_timer = nullptr;
    em485->tx_stopped = 1;
  }
}
