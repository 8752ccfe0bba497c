// The 8250/16550 family of UARTs: the port record, its registers, the table
// of known chips, and the driver's port registry.
#pragma once
#include "nolvo/hrtimer.h"
#include "nolvo/interrupt.h"
#include "nolvo/list.h"
#include "nolvo/serial_core.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"

// Registers (register n at byte offset n << reg_shift).
enum : int {
  UART_RX = 0,   // read
  UART_TX = 0,   // write
  UART_DLL = 0,  // LCR bit 7 set
  UART_IER = 1,
  UART_DLM = 1,  // LCR bit 7 set
  UART_IIR = 2,  // read
  UART_FCR = 2,  // write
  UART_EFR = 2,  // LCR 0xbf
  UART_LCR = 3,
  UART_MCR = 4,
  UART_LSR = 5,
  UART_ICR = 5,  // 16C950 indexed-register data
  UART_MSR = 6,
  UART_SCR = 7,
  UART_EXCR1 = 2,  // NatSemi, LCR 0xe0
  UART_EXCR2 = 4,
  UART_FCTR = 1,   // XR16850, LCR 0xbf
  UART_TRG = 0,
};

inline constexpr u8 UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08,
                    UART_IER_SLEEP = 0x10, UART_IER_RTOIE = 0x10, UART_IER_UUE = 0x40;
inline constexpr u8 UART_IIR_NO_INT = 0x01, UART_IIR_ID = 0x0e, UART_IIR_THRI = 0x02, UART_IIR_RDI = 0x04,
                    UART_IIR_RLSI = 0x06, UART_IIR_RX_TIMEOUT = 0x0c, UART_IIR_64BYTE_FIFO = 0x20;
inline constexpr u8 UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04,
                    UART_FCR7_64BYTE = 0x20, UART_FCR_TRIGGER_MASK = 0xc0;
inline constexpr u8 UART_LCR_WLEN8 = 0x03, UART_LCR_STOP = 0x04, UART_LCR_PARITY = 0x08, UART_LCR_EPAR = 0x10,
                    UART_LCR_SPAR = 0x20, UART_LCR_SBC = 0x40, UART_LCR_DLAB = 0x80, UART_LCR_CONF_MODE_B = 0xbf;
inline constexpr u8 UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08,
                    UART_MCR_LOOP = 0x10, UART_MCR_AFE = 0x20;
inline constexpr u8 UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08,
                    UART_LSR_BI = 0x10, UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_FIFOE = 0x80,
                    UART_LSR_BRK_ERROR_BITS = 0x1e, UART_LSR_BOTH_EMPTY = 0x60;
inline constexpr u8 UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
                    UART_MSR_ANY_DELTA = 0x0f, UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40,
                    UART_MSR_DCD = 0x80;
inline constexpr u8 UART_EFR_ECB = 0x10, UART_EFR_CTS = 0x80;
// 16C950 indexed registers.
inline constexpr u8 UART_ACR = 0x00, UART_ACR_TXDIS = 0x02, UART_ACR_ICRRD = 0x40, UART_CSR = 0x0c,
                    UART_ID1 = 0x08, UART_ID2 = 0x09, UART_ID3 = 0x0a, UART_REV = 0x0b;

// Chip types (the uart `type`).
enum : unsigned int {
  PORT_UNKNOWN = 0,
  PORT_8250 = 1,
  PORT_16450 = 2,
  PORT_16550 = 3,
  PORT_16550A = 4,
  PORT_CIRRUS = 5,
  PORT_16650 = 6,
  PORT_16650V2 = 7,
  PORT_16750 = 8,
  PORT_STARTECH = 9,
  PORT_16C950 = 10,
  PORT_16654 = 11,
  PORT_16850 = 12,
  PORT_RSA = 13,
  PORT_NS16550A = 14,
  PORT_XSCALE = 15,
  PORT_OCTEON = 17,
  PORT_AR7 = 18,
  PORT_U6_16550A = 19,
  PORT_TEGRA = 20,
  PORT_XR17D15X = 21,
  PORT_LPC3220 = 22,
  PORT_8250_CIR = 23,
  PORT_XR17V35X = 24,
  PORT_BRCM_TRUMANAGE = 25,
  PORT_ALTR_16550_F32 = 26,
  PORT_ALTR_16550_F64 = 27,
  PORT_ALTR_16550_F128 = 28,
  PORT_RT2880 = 29,
  PORT_16550A_FSL64 = 30,
  PORT_NPCM = 40,
  PORT_DA830 = 95,
  PORT_MTK_BTIF = 117,
  PORT_SUNIX = 121,
  PORT_MAX_8250 = 121,
};

// Capabilities.
inline constexpr u32 UART_CAP_NATSEMI = 0x0008, UART_CAP_FIFO = 0x0100, UART_CAP_EFR = 0x0200,
                     UART_CAP_SLEEP = 0x0400, UART_CAP_AFE = 0x0800, UART_CAP_UUE = 0x1000,
                     UART_CAP_RTOIE = 0x2000, UART_CAP_HFIFO = 0x4000, UART_CAP_RPM = 0x8000,
                     UART_CAP_MINI = 0x20000;
// Defects.
inline constexpr u16 UART_BUG_QUOT = 0x01, UART_BUG_TXEN = 0x02, UART_BUG_NOMSR = 0x04, UART_BUG_THRE = 0x08,
                     UART_BUG_PARITY = 0x10, UART_BUG_TXRACE = 0x20;

// Port flags of this driver (bits of the uart `flags`).
inline constexpr u64 UPF_FOURPORT = 0x0002, UPF_SAK = 0x0004, UPF_SKIP_TEST = 0x0040,
                     UPF_HARD_PPS_CD = 0x0800, UPF_BUGGY_UART = 0x4000, UPF_MAGIC_MULTIPLIER = 0x10000,
                     UPF_NO_THRE_TEST = 0x80000, UPF_CONS_FLOW = 0x800000, UPF_SHARE_IRQ = 0x1000000,
                     UPF_EXAR_EFR = 0x2000000, UPF_BUG_THRE = 0x4000000, UPF_IOREMAP = 0x80000000ull;
// Quirks byte.
inline constexpr u8 UPQ_NO_TXEN_TEST = 0x01;

// One entry of the table of chips.
struct serial8250_config {
  const char *name;
  unsigned short fifo_size;
  unsigned short tx_loadsz;
  unsigned char fcr;
  unsigned char rxtrig_bytes[4];
  unsigned int flags;  // capabilities
};
// The entry of a type, or null outside the table.
const struct serial8250_config *serial8250_config_of(unsigned int type);

struct uart_8250;
struct uart_8250_dma;
struct uart_8250_em485;
struct mctrl_gpio_group;

// Per-port interrupt plumbing, installed by the 8250 core.
struct serial8250_irq_ops {
  int (*attach_irq)(struct uart_8250 *up);
  void (*detach_irq)(struct uart_8250 *up);
  void (*arm_port_timer)(struct uart_8250 *up);
};

struct uart_8250 {
  struct uart uart;
  struct wheel_timer timer;      // polling or backup timer
  struct list_head chain_link;   // the ports of one interrupt chain
  u32 capabilities;
  u16 defects;
  bool fifo_parity_bug;
  unsigned int tx_burst;
  u8 acr_shadow, fcr_shadow, ier_shadow, lcr_shadow, mcr_shadow;
  u8 mcr_allowed, mcr_forced;
  u8 current_io_type;            // 0xff: accessors not chosen yet
  u32 tx_active;                 // exchanged atomically, runtime-PM ports only
  u8 scratch_marker;
  struct mctrl_gpio_group *modem_gpios;  // modem lines on GPIO pins, or none
  u8 saved_lsr, saved_msr;
  struct uart_8250_dma *dma_settings;
  const struct serial8250_irq_ops *irq_ops;
  unsigned int (*divisor_read)(struct uart_8250 *up);
  void (*divisor_write)(struct uart_8250 *up, unsigned int value);
  struct uart_8250_em485 *rs485_emulation;
  void (*rs485_start_tx_hook)(struct uart_8250 *up);
  void (*rs485_stop_tx_hook)(struct uart_8250 *up);
  struct delayed_work_item overrun_backoff;
  int overrun_backoff_ms;
};

static inline struct uart_8250 *up_to_u8250(struct uart *u) { return container_of(u, struct uart_8250, uart); }

// Register access through the port's accessors.
static inline unsigned int serial_in(struct uart_8250 *up, int offset) {
  return up->uart.reg_read(&up->uart, offset);
}
static inline void serial_out(struct uart_8250 *up, int offset, int value) {
  up->uart.reg_write(&up->uart, offset, value);
}
void serial_icr_write(struct uart_8250 *up, int offset, int value);
unsigned int serial_icr_read(struct uart_8250 *up, int offset);

// ---- port types and probing ----------------------------------------------

// The operations table, the has-sysrq byte, no accessors chosen yet.
void serial8250_init_port(struct uart_8250 *up);
// Table values for a fixed-type port, accessors for the io type.
void serial8250_set_defaults(struct uart_8250 *up);
// Chooses the register and divisor accessors for the port's io type.
void serial8250_set_io_accessors(struct uart_8250 *up);
extern const struct uart_driver_ops serial8250_driver_ops;
void serial8250_clear_fifos(struct uart_8250 *up);
// The divisor latch as an id (the latch is restored).
unsigned int serial8250_divisor_id(struct uart_8250 *up);
// The receive FIFO depth measured in loop-back.
int serial8250_fifo_size(struct uart_8250 *up);
// The "rx_trig_bytes" value: trigger bytes of the current FCR state, or an error.
int serial8250_rx_trig_get(struct uart_8250 *up);
// Selects the trigger state for a byte count: 0 or an error.
int serial8250_rx_trig_set(struct uart_8250 *up, unsigned char bytes);
extern const struct sysfs_attribute_group serial8250_dev_attr_group;

// ---- port operation --------------------------------------------------------

int serial8250_do_startup(struct uart *u);
void serial8250_do_shutdown(struct uart *u);
void serial8250_do_set_termios(struct uart *u, struct ktermios *termios, const struct ktermios *old);
void serial8250_do_set_ldisc(struct uart *u, struct ktermios *termios);
unsigned int serial8250_do_get_mctrl(struct uart *u);
void serial8250_do_set_mctrl(struct uart *u, unsigned int mctrl);
void serial8250_do_set_divisor(struct uart *u, unsigned int baud, unsigned int quot, unsigned int frac);
void serial8250_do_pm(struct uart *u, unsigned int state, unsigned int oldstate);
// The default interrupt hook: reads IIR; 1 when something was handled.
int serial8250_default_handle_irq(struct uart *u);
int serial8250_handle_irq(struct uart *u, unsigned int iir);
unsigned int serial8250_rx_chars(struct uart_8250 *up, unsigned int lsr);
void serial8250_read_char(struct uart_8250 *up, unsigned int lsr);
void serial8250_tx_chars(struct uart_8250 *up);
unsigned int serial8250_modem_status(struct uart_8250 *up);
void serial8250_clear_and_reinit_fifos(struct uart_8250 *up);
void serial8250_update_uartclk(struct uart *u, unsigned int uartclk);
void serial8250_rpm_get(struct uart_8250 *up);
void serial8250_rpm_put(struct uart_8250 *up);
void serial8250_rpm_get_tx(struct uart_8250 *up);
void serial8250_rpm_put_tx(struct uart_8250 *up);
// The baud rate and divisor of termios for this port.
unsigned int serial8250_get_baud_rate(struct uart *u, struct ktermios *termios, const struct ktermios *old);
unsigned int serial8250_get_divisor(struct uart *u, unsigned int baud, unsigned int *frac);
// The LCR value of a termios cflag (sets the parity-FIFO defect flag).
u8 serial8250_compute_lcr(struct uart_8250 *up, unsigned int c_cflag);
// Polls LSR for `bits`, then CTS with console flow control.
void serial8250_wait_for_xmitr(struct uart_8250 *up, unsigned int bits);
// Stops transmission: clears THRI in IER.
void serial8250_stop_tx(struct uart_8250 *up);

// ---- RS485 emulation ---------------------------------------------------------

// Timing state of a port's software-driven RS485 transceiver.
struct uart_8250_em485 {
  struct hrtimer start_tx_timer;  // the before-send delay
  struct hrtimer stop_tx_timer;   // the after-send delay
  struct hrtimer *active_timer;   // one of the two, or none
  struct uart_8250 *port;
  unsigned int tx_stopped : 1;    // the line is in receive state
};

// The `rs485_config` hook of ports with emulation: 0 or -ENOMEM.
int serial8250_em485_config(struct uart *u, struct ktermios *termios, struct rs485_settings *rs485);
void serial8250_em485_destroy(struct uart_8250 *up);
// The standard start and stop hooks (`rs485_start_tx_hook`, `rs485_stop_tx_hook`).
void serial8250_em485_start_tx(struct uart_8250 *up);
void serial8250_em485_stop_tx(struct uart_8250 *up);

// ---- the core and the port registry ---------------------------------------

inline constexpr unsigned int UART_NR = 16;
extern unsigned int nr_uarts;
extern unsigned int share_irqs;
extern unsigned int skip_txen_test;
extern struct uart_driver_info serial8250_reg;

// The line's table record.
struct uart_8250 *serial8250_get_port(int line);
int serial8250_register_8250_port(const struct uart_8250 *tmpl);
void serial8250_unregister_port(int line);
void serial8250_set_isa_configurator(void (*v)(int line, struct uart *u, u32 *capabilities));
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
// Copies an early port into its table slot: 0, or -19.
int early_serial_setup(const struct uart *tmpl);

// Platform data entries of a "serial8250" platform device (flags 0 ends the list).
struct plat_serial8250_port {
  unsigned long iobase;
  unsigned char *membase;
  phys_addr_t mapbase;
  unsigned int irq;
  unsigned long irqflags;
  unsigned int uartclk;
  void *private_data;
  u8 regshift;
  u8 iotype;
  u8 hub6;
  u8 has_sysrq;
  u64 flags;
  unsigned int type;
  unsigned int (*serial_in)(struct uart *u, int offset);
  void (*serial_out)(struct uart *u, int offset, int value);
  void (*set_termios)(struct uart *u, struct ktermios *nw, const struct ktermios *old);
  void (*set_ldisc)(struct uart *u, struct ktermios *termios);
  unsigned int (*get_mctrl)(struct uart *u);
  int (*handle_irq)(struct uart *u);
  void (*pm)(struct uart *u, unsigned int state, unsigned int old);
  void (*break_hook)(struct uart *u, int on);
};

// Interrupt chains (for tests).
struct serial8250_irq_chain;
struct serial8250_irq_chain *serial8250_find_chain(unsigned int irq);
int serial8250_chain_port_count(unsigned int irq);
irqreturn_t serial8250_interrupt(int irq, void *dev_id);
