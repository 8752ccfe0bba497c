// The serial core: a UART driver describes itself once and binds one uart per
// line; the core gives each line its terminal, transmit ring, baud-rate and
// divisor rules and modem lines.
#pragma once
#include "nolvo/types.h"
#include "nolvo/atomic.h"
#include "nolvo/spinlock.h"
#include "nolvo/tty.h"
#include "nolvo/wait.h"

#ifndef __user
#define __user
#endif

#include "nolvo/console.h"
struct device;
struct gpio_line_desc;
struct sysfs_attribute_group;
struct uart;

// User-visible records of the serial requests.
struct serial_info {
  int type;
  int line;
  unsigned int port;
  int irq;
  int flags;
  int xmit_fifo_size;
  int custom_divisor;
  int baud_base;
  unsigned short close_delay;
  char io_type;
  char reserved_char[1];
  int hub6;  // index_offset
  unsigned short closing_wait;
  unsigned short closing_wait2;
  u32 iomem_base;
  unsigned short iomem_reg_shift;
  unsigned int port_high;
  unsigned long iomap_base;
};
static_assert(sizeof(struct serial_info) == 60);
static_assert(__builtin_offsetof(struct serial_info, close_delay) == 32);
static_assert(__builtin_offsetof(struct serial_info, io_type) == 34);
static_assert(__builtin_offsetof(struct serial_info, hub6) == 36);
static_assert(__builtin_offsetof(struct serial_info, closing_wait) == 40);
static_assert(__builtin_offsetof(struct serial_info, iomem_base) == 44);
static_assert(__builtin_offsetof(struct serial_info, iomem_reg_shift) == 48);
static_assert(__builtin_offsetof(struct serial_info, port_high) == 52);

struct rs485_settings {
  u32 flags;
  u32 delay_rts_before_send;  // ms
  u32 delay_rts_after_send;   // ms
  u32 padding[5];
};
static_assert(sizeof(struct rs485_settings) == 32);

#define SER_RS485_ENABLED 0x01u
#define SER_RS485_RTS_ON_SEND 0x02u
#define SER_RS485_RTS_AFTER_SEND 0x04u
#define SER_RS485_RX_DURING_TX 0x10u
#define SER_RS485_TERMINATE_BUS 0x20u

struct iso7816_settings {
  u32 flags;
  u32 tg;
  u32 sc_fi;
  u32 sc_di;
  u32 clk;
  u32 reserved[5];
};
static_assert(sizeof(struct iso7816_settings) == 40);

// Io types.
enum : u8 {
  UPIO_PORT = 0,
  UPIO_HUB6 = 1,
  UPIO_MEM = 2,
  UPIO_MEM32 = 3,
  UPIO_AU = 4,
  UPIO_TSI = 5,
  UPIO_MEM32BE = 6,
  UPIO_MEM16 = 7,
};

// Port flags.
inline constexpr u64 UPF_SPD_MASK = 0x1030;
inline constexpr u64 UPF_SPD_HI = 0x0010;    // 57600
inline constexpr u64 UPF_SPD_VHI = 0x0020;   // 115200
inline constexpr u64 UPF_SPD_SHI = 0x1000;   // 230400
inline constexpr u64 UPF_SPD_WARP = 0x1010;  // 460800
inline constexpr u64 UPF_SPD_CUST = 0x0030;  // custom divisor
inline constexpr u64 UPF_AUTO_IRQ = 0x0080;
inline constexpr u64 UPF_LOW_LATENCY = 0x2000;
inline constexpr u64 UPF_SOFT_FLOW = 0x00400000;
inline constexpr u64 UPF_FIXED_TYPE = 0x08000000;
inline constexpr u64 UPF_BOOT_AUTOCONF = 0x10000000;
inline constexpr u64 UPF_FIXED_PORT = 0x20000000;
inline constexpr u64 UPF_DEAD = 0x40000000;
inline constexpr u64 UPF_USR_MASK = 0x3030;
inline constexpr u64 UPF_CHANGE_MASK = 0x17fff;

// Status bits.
inline constexpr u32 UPSTAT_CTS_ENABLE = 0x01;
inline constexpr u32 UPSTAT_DCD_ENABLE = 0x02;
inline constexpr u32 UPSTAT_AUTORTS = 0x04;
inline constexpr u32 UPSTAT_AUTOCTS = 0x08;
inline constexpr u32 UPSTAT_AUTOXOFF = 0x10;
inline constexpr u32 UPSTAT_SYNC_FIFO = 0x20;

#ifndef CRTSCTS
#define CRTSCTS 0x80000000u  // hardware flow control
#endif

// Modem-control bits.
#define TIOCM_DTR 0x002u
#define TIOCM_RTS 0x004u
#define TIOCM_CTS 0x020u
#define TIOCM_CAR 0x040u
#define TIOCM_RNG 0x080u
#define TIOCM_DSR 0x100u
#define TIOCM_OUT1 0x2000u
#define TIOCM_OUT2 0x4000u
#define TIOCM_LOOP 0x8000u

// Power states of a line.
inline constexpr int UART_PM_STATE_ON = 0;
inline constexpr int UART_PM_STATE_OFF = 3;
inline constexpr int UART_PM_STATE_UNDEFINED = 4;

// The transmit ring: one page, at most UART_XMIT_SIZE - 1 bytes queued.
inline constexpr unsigned int UART_XMIT_SIZE = 4096;

struct uart_xmit_ring {
  unsigned char *buf;
  unsigned int head, tail;
};

static inline unsigned int uart_ring_count(const struct uart_xmit_ring *r) {
  return (r->head - r->tail) & (UART_XMIT_SIZE - 1);
}
static inline unsigned int uart_ring_space(const struct uart_xmit_ring *r) {
  return (r->tail - r->head - 1) & (UART_XMIT_SIZE - 1);
}

struct uart_line_state {
  struct tty_port port;
  int power_state;
  struct uart_xmit_ring xmit;
  atomic_t refcount;
  struct wait_queue_head remove_wait;
  struct uart *uart;
};

struct uart_driver_info {
  const char *driver_label;
  const char *device_prefix;
  int major;
  int first_minor;
  int line_count;
  struct console *console_rec;
  struct uart_line_state *line_states;
  struct tty_driver *tty_driver;
};

struct uart_driver_ops {
  unsigned int (*transmitter_empty)(struct uart *u);
  void (*set_mctrl)(struct uart *u, unsigned int mctrl);
  unsigned int (*get_mctrl)(struct uart *u);
  void (*stop_transmit)(struct uart *u);
  void (*start_transmit)(struct uart *u);
  void (*throttle)(struct uart *u);
  void (*unthrottle)(struct uart *u);
  void (*send_xchar)(struct uart *u, char ch);
  void (*stop_receive)(struct uart *u);
  void (*enable_modem_status)(struct uart *u);
  void (*break_ctl)(struct uart *u, int on);
  int (*startup)(struct uart *u);
  void (*shutdown)(struct uart *u);
  void (*flush_buffer)(struct uart *u);
  void (*set_termios)(struct uart *u, struct ktermios *nw, const struct ktermios *old);
  void (*set_ldisc)(struct uart *u, struct ktermios *termios);
  void (*pm)(struct uart *u, unsigned int state, unsigned int oldstate);
  const char *(*type_name)(struct uart *u);
  void (*release_resources)(struct uart *u);
  int (*request_resources)(struct uart *u);
  void (*configure_port)(struct uart *u, int flags);
  int (*verify_settings)(struct uart *u, struct serial_info *ser);
  int (*ioctl)(struct uart *u, unsigned int cmd, unsigned long arg);
};

// Counters of a line, in the order the icount request reports them.
struct uart_line_counters {
  u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

struct uart {
  spinlock_t lock;
  unsigned long io_port;
  unsigned char *mapped_base;
  unsigned int (*reg_read)(struct uart *u, int offset);
  void (*reg_write)(struct uart *u, int offset, int value);
  void (*set_termios)(struct uart *u, struct ktermios *nw, const struct ktermios *old);
  void (*set_ldisc)(struct uart *u, struct ktermios *termios);
  unsigned int (*get_mctrl)(struct uart *u);
  void (*set_mctrl)(struct uart *u, unsigned int mctrl);
  unsigned int (*get_divisor)(struct uart *u, unsigned int baud, unsigned int *frac);
  void (*set_divisor)(struct uart *u, unsigned int baud, unsigned int quot, unsigned int frac);
  int (*startup)(struct uart *u);
  void (*shutdown)(struct uart *u);
  void (*throttle)(struct uart *u);
  void (*unthrottle)(struct uart *u);
  int (*handle_irq)(struct uart *u);
  void (*pm)(struct uart *u, unsigned int state, unsigned int old);
  void (*break_hook)(struct uart *u, int on);
  int (*rs485_config)(struct uart *u, struct ktermios *termios, struct rs485_settings *rs485);
  int (*iso7816_config)(struct uart *u, struct iso7816_settings *iso7816);
  unsigned int irq;
  unsigned long irq_flags;
  unsigned int uartclk;
  unsigned int fifo_size;
  u8 pending_xchar;
  u8 reg_shift;
  u8 io_type;
  u8 quirks;
  u8 has_sysrq;
  unsigned int status_report_mask;
  unsigned int status_drop_mask;
  struct uart_line_state *state;
  struct uart_line_counters line_counters;
  struct console *cons;
  u64 flags;
  u32 status;
  int cts_stopped;
  unsigned int mctrl;
  unsigned int timeout;
  unsigned int type;
  const struct uart_driver_ops *ops;
  unsigned int custom_divisor;
  unsigned int line;
  unsigned int minor;
  phys_addr_t iomem_base;
  phys_addr_t map_size;
  struct device *dev;
  u8 index_offset;
  u8 suspended;
  u8 console_reinit_pending;
  const char *name;
  const struct sysfs_attribute_group *extra_attr_group;
  const struct sysfs_attribute_group **tty_attr_groups;
  struct rs485_settings rs485;
  struct gpio_line_desc *rs485_termination_gpio;
  struct iso7816_settings iso7816;
  void *private_data;
};

// Whether the uart's line is its driver console's line.
static inline bool uart_is_console_line(const struct uart *u) {
  return u->cons && u->cons->index == (short)u->line;
}

// Whether a and b describe the same hardware.
int uart_match_port(const struct uart *a, const struct uart *b);
// Sets the drain time of a full FIFO at this line setting and baud.
void uart_update_timeout(struct uart *u, unsigned int cflag, unsigned int baud);
// The baud rate of termios within [min, max], rewriting termios when outside;
// 0 after two failed passes.
unsigned int uart_get_baud_rate(struct uart *u, struct ktermios *termios, const struct ktermios *old,
                                unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart *u, unsigned int baud);
// Sets and clears modem-control outputs; the hardware sees a change only.
void uart_modify_mctrl(struct uart *u, unsigned int set, unsigned int clear);
static inline void uart_set_mctrl(struct uart *u, unsigned int set) { uart_modify_mctrl(u, set, 0); }
static inline void uart_clear_mctrl(struct uart *u, unsigned int clear) { uart_modify_mctrl(u, 0, clear); }
void uart_xchar_out(struct uart *u, int offset);

// A reference on the line's uart for one request, or null when none is
// bound or its removal has begun.
struct uart *uart_port_ref(struct uart_line_state *state);
void uart_port_deref(struct uart *u);

// Copies into the ring in contiguous chunks; the number of bytes queued.
unsigned int uart_ring_write(struct uart_xmit_ring *ring, const unsigned char *buf, unsigned int count);

// Serial requests on a bound uart.
struct seq_file;
// The get-serial record of the line (closing wait 0xffff means no wait).
void uart_fill_serial_info(struct uart_line_state *state, struct uart *u, struct serial_info *info);
// One RTS mode, delays of at most 100 ms, reserved words zeroed.
void uart_sanitize_rs485(struct uart *u, struct rs485_settings *rs485);
int uart_get_rs485(struct uart *u, void __user *arg);
int uart_set_rs485(struct tty *tty, struct uart *u, void __user *arg);
int uart_get_iso7816(struct uart *u, void __user *arg);
int uart_set_iso7816(struct uart *u, void __user *arg);
// The modem-line text of a /proc line: " RTS|DTR" and the like, or empty.
void uart_mctrl_text(unsigned int mctrl, unsigned int status, char buf[32]);
void uart_proc_header(struct seq_file *m);
void uart_proc_line(struct seq_file *m, struct uart_line_state *state, struct uart *u, bool with_status);

// A driver's lines as terminals.
inline constexpr short SERIAL_TYPE_NORMAL = 1;
int uart_register_driver(struct uart_driver_info *drv);
void uart_unregister_driver(struct uart_driver_info *drv);
// Binds the uart to its line, configures and reports it, registers its tty device.
int uart_add_one_port(struct uart_driver_info *drv, struct uart *u);
// Unbinds the uart once no request holds it.
int uart_remove_one_port(struct uart_driver_info *drv, struct uart *u);
// Quiets a running line for suspend, and brings it back.
int uart_suspend_port(struct uart_driver_info *drv, struct uart *u);
int uart_resume_port(struct uart_driver_info *drv, struct uart *u);

// Driver helpers, called with the port lock held where the hardware reports.
void uart_write_wakeup(struct uart *u);
// Queues a received character with its flag, and an overrun marker after it.
void uart_insert_char(struct uart *u, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag);
void uart_handle_dcd_change(struct uart *u, bool active);
void uart_handle_cts_change(struct uart *u, bool active);
// The RS485 settings from the device's firmware properties.
int uart_get_rs485_mode(struct uart *u);

// Serial consoles.
// "115200n8r": baud, then optionally parity, bits and flow; absent parts
// keep the caller's values.
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
// Programs the line for a console (CREAD | HUPCL | CLOCAL) and keeps the
// settings in the console record: 0.
int uart_set_options(struct uart *u, struct console *co, int baud, int parity, int bits, int flow);
// Writes through putchar, a carriage return before each line feed.
void uart_console_write(struct uart *u, const char *s, unsigned int count,
                        void (*putchar)(struct uart *, unsigned char));
struct tty_driver *uart_console_device(struct console *co, int *index);
// An early-console address: "mmio,", "mmio16,", "mmio32,", "mmio32be,",
// "mmio32native,", "io," or a bare "0x" address; 0 or -EINVAL.
int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options);

// The sysfs files of every serial tty device.
extern const struct sysfs_attribute_group uart_attr_group;
