// What the i8042 controller driver and its platform detection share.
#pragma once

#include "nolvo/i8042.h"
#include "nolvo/jiffies.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/serio.h"
#include "nolvo/spinlock.h"

struct platform_device;
struct dmi_system_id;
struct pnp_device;
struct fwnode_handle;

// Status register bits.
enum : u8 {
  I8042_STR_OBF = 0x01,
  I8042_STR_IBF = 0x02,
  I8042_STR_MUXERR = 0x04,
  I8042_STR_KEYLOCK = 0x10,
  I8042_STR_AUXDATA = 0x20,
  I8042_STR_TIMEOUT = 0x40,
  I8042_STR_PARITY = 0x80,
};

// Command (control) register bits.
enum : u8 {
  I8042_CTR_KBDINT = 0x01,
  I8042_CTR_AUXINT = 0x02,
  I8042_CTR_IGNKEYLOCK = 0x08,
  I8042_CTR_KBDDIS = 0x10,
  I8042_CTR_AUXDIS = 0x20,
  I8042_CTR_XLATE = 0x40,
};

#define I8042_CTL_TIMEOUT 10000  // polls of 50 us
#define I8042_BUFFER_SIZE 16
#define I8042_RET_CTL_TEST 0x55

#define I8042_KBD_PORT_NO 0
#define I8042_AUX_PORT_NO 1
#define I8042_MUX_PORT_NO 2
#define I8042_NUM_MUX_PORTS 4
#define I8042_NUM_PORTS (I8042_NUM_MUX_PORTS + 2)

struct i8042_port {
  struct serio *serio;
  int irq;
  bool exists;
  bool driver_bound;
  s8 mux;
};

// Register access.  The default goes to the I/O ports; the tests put a
// model of the controller in its place.
struct i8042_io_ops {
  u8 (*read_status)(void);
  u8 (*read_data)(void);
  void (*write_command)(u8 value);
  void (*write_data)(u8 value);
};
extern const struct i8042_io_ops i8042_port_io;
extern const struct i8042_io_ops *i8042_io;

// Self-test policy.
enum : int { I8042_RESET_NEVER = 0, I8042_RESET_ALWAYS = 1, I8042_RESET_ON_S2RAM = 2 };

// Parameters.
extern bool i8042_nokbd, i8042_noaux, i8042_nomux, i8042_unlock, i8042_probe_defer, i8042_direct, i8042_dumbkbd,
    i8042_noloop, i8042_notimeout, i8042_kbdreset, i8042_dritek, i8042_nopnp, i8042_debug, i8042_unmask_kbd_data;
extern int i8042_reset;

// Where the controller is.
extern unsigned long i8042_data_reg, i8042_command_reg;
extern int i8042_kbd_irq, i8042_aux_irq;
extern bool i8042_bypass_aux_irq_test;
#define I8042_PNP_NAME_LEN 32
#define I8042_FIRMWARE_ID_LEN 128
extern char i8042_kbd_firmware_id[I8042_FIRMWARE_ID_LEN], i8042_aux_firmware_id[I8042_FIRMWARE_ID_LEN];
extern struct fwnode_handle *i8042_kbd_fwnode;  // the KBD PnP device's, or null

// Controller state.
extern spinlock_t i8042_lock;
extern struct mutex i8042_mutex;
extern bool i8042_present;
extern bool i8042_mux_present;
extern unsigned char i8042_ctr, i8042_initial_ctr;
extern unsigned int i8042_suppress_kbd_ack;
extern unsigned long i8042_start_time;
extern struct i8042_port i8042_ports[I8042_NUM_PORTS];
extern struct platform_device *i8042_platform_device;

#define i8042_dbg(fmt, ...)                                                                              \
  do {                                                                                                   \
    if (i8042_debug)                                                                                     \
      printk(KERN_DEBUG "i8042: [%d] " fmt, (int)(jiffies - i8042_start_time), ##__VA_ARGS__);           \
  } while (0)

// The controller side (i8042.cpp).
int __i8042_command(unsigned char *param, unsigned int command);
int i8042_flush(void);
int i8042_controller_selftest(void);
int i8042_controller_init(void);
void i8042_controller_reset(void);
int i8042_check_aux(void);
int i8042_set_mux_mode(bool multiplex, unsigned char *mux_version);
irqreturn_t i8042_interrupt(int irq, void *dev_id);
long i8042_panic_blink(int state);
extern struct platform_driver i8042_driver;
extern struct notifier_block i8042_kbd_bind_notifier;

// Platform detection (i8042_platform.cpp).
struct i8042_pnp_found {
  unsigned int kbd_devices, aux_devices;
  char kbd_name[I8042_PNP_NAME_LEN], aux_name[I8042_PNP_NAME_LEN];
  unsigned long data_reg, command_reg;
  int kbd_irq, aux_irq;  // 0: none
};
// Records a PnP device's name (with its card's) and its firmware id text.
void i8042_pnp_describe(struct pnp_device *dev, char *name, char *firmware_id);
// Applies what the PnP probes found: false when the controller is not
// there after all (no device, and the platform does not expect one).
bool i8042_pnp_adopt(const struct i8042_pnp_found *found, bool laptop_chassis);
// Applies the machine tables, asking `matches` whether each table matches.
void i8042_apply_machine_quirks(bool (*matches)(const struct dmi_system_id *table));
extern const struct dmi_system_id i8042_dmi_nomux_table[], i8042_dmi_forcemux_table[],
    i8042_dmi_reset_table[], i8042_dmi_noselftest_table[], i8042_dmi_noloop_table[];
