// Internals shared by the files of the 8250 driver.
#pragma once
#include "nolvo/serial_8250.h"

#ifndef CS5
#define CS5 0x00u
#define CS6 0x10u
#define CS7 0x20u
#endif
#ifndef CMSPAR
#define CMSPAR 0x40000000u
#endif
inline constexpr int N_PPS_LDISC = 18;

// The transmit start slot (the port lock is held).
void serial8250_start_tx_op(struct uart *u);
// Enables the transmitter interrupt (the start slot without RS485 timing).
void serial8250_start_tx_now(struct uart_8250 *up);
// RS485 emulation: a transmission begins (start slot) and the transmitter
// has drained (stop path, THRE and TEMT seen).
void serial8250_em485_begin_tx(struct uart_8250 *up);
void serial8250_em485_end_tx(struct uart_8250 *up);
// MCR as driven, merged with the modem lines on GPIO pins, and its write
// mirrored to them.
unsigned int serial8250_in_MCR(struct uart_8250 *up);
void serial8250_out_MCR(struct uart_8250 *up, unsigned int mcr);

// The console record and its start-up.
extern struct console serial8250_console;
// The ports of the table in use: "8250.nr_uarts", at most the table's size.
unsigned int serial8250_ports_in_use(void);
// Sets up the legacy ports of the table once.
void serial8250_isa_init_ports(void);
int serial8250_tx_threshold_handle_irq(struct uart *u);

// The legacy platform device, once made.
extern struct device *serial8250_legacy_device;
// Makes the legacy platform device, adds the table ports to it and registers
// the platform driver.
int serial8250_legacy_setup(void);
// The PnP driver "serial", registered before the legacy ports.
int serial8250_pnp_init(void);
void serial8250_pnp_exit(void);
void serial8250_register_ports(struct uart_driver_info *drv, struct device *dev);
// The NatSemi high-speed switch, with LCR 0xe0.
void serial8250_natsemi_high_speed(struct uart_8250 *up);
