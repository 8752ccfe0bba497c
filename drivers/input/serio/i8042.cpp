// The i8042 keyboard controller: its command protocol, the command
// register, the tests and enables of the keyboard (KBD) and auxiliary (AUX)
// ports at probe, the serio port of every usable hardware port, and the
// interrupt handler that turns each received byte into serio_interrupt on
// the right port.  All register access holds i8042_lock (interrupts off).
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/completion.h"
#include "nolvo/delay.h"
#include "nolvo/interrupt.h"
#include "nolvo/notifier.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/x86/io.h"
#include "i8042_internal.h"

// Moves bytes between the serio layer and the controller's two I/O registers. i8042_command keeps
// i8042_lock for a whole exchange, because the interrupt handler reads the same data register and
// would otherwise take the reply. i8042_ctr is a copy of the controller's command register:
// functions change bits in the copy and then write it back whole. Probe quiets the controller,
// sets up AUX and then KBD, each with its handler installed before the port is enabled, and
// registers the serio ports last; removal goes the other way and restores the firmware's register
// value.
DEFINE_SPINLOCK(i8042_lock);
DEFINE_MUTEX(i8042_mutex);
bool i8042_present;
bool i8042_mux_present;
// i8042_ctr is the value in use; i8042_initial_ctr is what the firmware left, read once and put
// back by i8042_controller_reset.
unsigned char i8042_ctr, i8042_initial_ctr;
// Keyboard ACK or NAK bytes still to be swallowed; i8042_panic_blink sets it and i8042_filter
// counts it down.
unsigned int i8042_suppress_kbd_ack;
unsigned long i8042_start_time;
struct i8042_port i8042_ports[I8042_NUM_PORTS];
struct platform_device *i8042_platform_device;

static i8042_filter_fn i8042_platform_filter;
static bool i8042_kbd_irq_registered, i8042_aux_irq_registered;
static struct completion i8042_aux_irq_delivered;

// ---- register access -----------------------------------------------------------------------------------

static u8 port_read_status(void) { return inb((u16)i8042_command_reg); }
static u8 port_read_data(void) { return inb((u16)i8042_data_reg); }
// Status and command share one address: a read gives the status, a write issues a command.
static void port_write_command(u8 value) { outb(value, (u16)i8042_command_reg); }
static void port_write_data(u8 value) { outb(value, (u16)i8042_data_reg); }

const struct i8042_io_ops i8042_port_io = {port_read_status, port_read_data, port_write_command, port_write_data};
// Register access in this driver goes through this pointer, so setting it to another table
// redirects the driver as a whole.
const struct i8042_io_ops *i8042_io = &i8042_port_io;

static inline u8 read_status(void) { return i8042_io->read_status(); }
static inline u8 read_data(void) { return i8042_io->read_data(); }

// Polls for a byte to read, 50 microseconds apart, and returns -1 after I8042_CTL_TIMEOUT tries.
// The caller holds i8042_lock, or the interrupt handler could take the byte first.
static int i8042_wait_read(void) {
  for (int i = 0; i < I8042_CTL_TIMEOUT; i++) {
    if (read_status() & I8042_STR_OBF) return 0;
    __udelay(50);
  }
  return -1;
}

// The controller must have taken the previous byte before another is written, so this precedes
// command and data writes. Returns -1 on timeout, in which case nothing may be written.
static int i8042_wait_write(void) {
  for (int i = 0; i < I8042_CTL_TIMEOUT; i++) {
    if (!(read_status() & I8042_STR_IBF)) return 0;
    __udelay(50);
  }
  return -1;
}

// Throws away up to I8042_BUFFER_SIZE waiting bytes and returns -EIO if yet another one is there,
// which stops it from looping on a controller that keeps reporting data. Takes i8042_lock itself,
// so the caller must not hold it.
int i8042_flush(void) {
  unsigned long flags;
  int ret = 0;
  unsigned int count = 0;
  spin_lock_irqsave(&i8042_lock, flags);
  u8 status;
  while ((status = read_status()) & I8042_STR_OBF) {
    if (count++ >= I8042_BUFFER_SIZE) {
      ret = -EIO;
      break;
    }
    __udelay(50);
    u8 data = read_data();
    i8042_dbg("%02x <- i8042 (flush, %s)\n", data, status & I8042_STR_AUXDATA ? "aux" : "kbd");
  }
  spin_unlock_irqrestore(&i8042_lock, flags);
  return ret;
}

// ---- commands ---------------------------------------------------------------------------------------------

int __i8042_command(unsigned char *param, unsigned int command) {
  if (i8042_noloop && command == I8042_CMD_AUX_LOOP) return -1;
  if (i8042_wait_write()) return -1;
  i8042_dbg("%02x -> i8042 (command)\n", command & 0xff);
  i8042_io->write_command((u8)command);
  for (unsigned int i = 0; i < ((command >> 12) & 0xf); i++) {
    if (i8042_wait_write()) {
      i8042_dbg("     -- i8042 (wait write timeout)\n");
      return -1;
    }
    i8042_dbg("%02x -> i8042 (parameter)\n", param[i]);
    i8042_io->write_data(param[i]);
  }
  for (unsigned int i = 0; i < ((command >> 8) & 0xf); i++) {
    if (i8042_wait_read()) {
      i8042_dbg("     -- i8042 (wait read timeout)\n");
      return -1;
    }
    // An echo from the AUX loop is flagged as AUX data. Without the flag the waiting byte came
    // from the keyboard and is not the reply, so it is left unread.
    if (command == I8042_CMD_AUX_LOOP && !(read_status() & I8042_STR_AUXDATA)) {
      i8042_dbg("     -- i8042 (auxerr)\n");
      return -1;
    }
    param[i] = read_data();
    i8042_dbg("%02x <- i8042 (return)\n", param[i]);
  }
  return 0;
}

// The locked form for general use. Fails with -1 while no controller is known, and must not be
// called with i8042_lock held, for instance from a platform filter.
int i8042_command(unsigned char *param, unsigned int command) {
  if (!i8042_present) return -1;
  unsigned long flags;
  spin_lock_irqsave(&i8042_lock, flags);
  int ret = __i8042_command(param, command);
  spin_unlock_irqrestore(&i8042_lock, flags);
  return ret;
}
EXPORT_SYMBOL(i8042_command);

// This is the mutex that i8042_new_port gives to every port as ps2_cmd_mutex, so holding it keeps
// PS/2 command sequences on the KBD and AUX ports out while the caller runs its own.
void i8042_lock_chip(void) { mutex_lock(&i8042_mutex); }
EXPORT_SYMBOL(i8042_lock_chip);
void i8042_unlock_chip(void) { mutex_unlock(&i8042_mutex); }
EXPORT_SYMBOL(i8042_unlock_chip);

// There is room for one filter; a second gets -EBUSY. The filter is called from the interrupt
// handler with i8042_lock held, so it must not sleep or issue controller commands.
int i8042_install_filter(i8042_filter_fn filter) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&i8042_lock, flags);
  if (i8042_platform_filter) ret = -EBUSY;
  else i8042_platform_filter = filter;
  spin_unlock_irqrestore(&i8042_lock, flags);
  return ret;
}
EXPORT_SYMBOL(i8042_install_filter);

// Only the installed filter can be removed. As filters run under the same lock, no call to it is
// still in progress once this returns.
int i8042_remove_filter(i8042_filter_fn filter) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&i8042_lock, flags);
  if (i8042_platform_filter != filter) ret = -EINVAL;
  else i8042_platform_filter = nullptr;
  spin_unlock_irqrestore(&i8042_lock, flags);
  return ret;
}
EXPORT_SYMBOL(i8042_remove_filter);

// ---- the serio ports' operations ---------------------------------------------------------------------------

static int i8042_kbd_write(struct serio *, unsigned char c) {
  unsigned long flags;
  spin_lock_irqsave(&i8042_lock, flags);
  int ret = i8042_wait_write();
  if (!ret) {
    i8042_dbg("%02x -> i8042 (kbd-data)\n", c);
    i8042_io->write_data(c);
  }
  spin_unlock_irqrestore(&i8042_lock, flags);
  return ret;
}

// Bytes for the AUX side need a controller command in front. A mux of -1 means the single AUX
// port; otherwise its value is added to I8042_CMD_MUX_SEND to select the multiplexed port.
static int i8042_aux_write(struct serio *serio, unsigned char c) {
  struct i8042_port *port = (struct i8042_port *)serio->port_data;
  return i8042_command(&c, port->mux == -1 ? I8042_CMD_AUX_SEND : I8042_CMD_MUX_SEND + (unsigned int)port->mux);
}

// A started port can wake the system and exists.
static int i8042_start(struct serio *serio) {
  struct i8042_port *port = (struct i8042_port *)serio->port_data;
  serio->dev.power.can_wakeup = true;
  // The handler reads exists under this lock and delivers nothing for the port until it is true.
  spin_lock_irq(&i8042_lock);
  port->exists = true;
  spin_unlock_irq(&i8042_lock);
  return 0;
}

static void i8042_stop(struct serio *serio) {
  struct i8042_port *port = (struct i8042_port *)serio->port_data;
  // Clearing both fields under the lock hides the port from later interrupts. A handler that
  // fetched the pointer earlier uses it after dropping the lock, and that is what the waits below
  // are for.
  spin_lock_irq(&i8042_lock);
  port->exists = false;
  port->serio = nullptr;
  spin_unlock_irq(&i8042_lock);
  // No handler may still be using the port when it goes.
  synchronize_irq((unsigned int)i8042_aux_irq);
  synchronize_irq((unsigned int)i8042_kbd_irq);
}

// Switches the port's interrupt off and then port and interrupt on again, so a closed port still
// raises interrupts. A serio that is not the AUX port is treated as KBD; multiplexed ports do not
// use this function as their close.
static void i8042_port_close(struct serio *serio) {
  u8 irq_bit, disable_bit;
  const char *name;
  if (serio == i8042_ports[I8042_AUX_PORT_NO].serio) {
    irq_bit = I8042_CTR_AUXINT;
    disable_bit = I8042_CTR_AUXDIS;
    name = "AUX";
  } else {
    irq_bit = I8042_CTR_KBDINT;
    disable_bit = I8042_CTR_KBDDIS;
    name = "KBD";
  }
  i8042_ctr &= (u8)~irq_bit;
  if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) pr_warn("i8042: Can't write CTR while closing %s port\n", name);
  __udelay(50);
  i8042_ctr &= (u8)~disable_bit;
  i8042_ctr |= irq_bit;
  if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) pr_err("i8042: Can't reactivate %s port\n", name);
  // A byte may have come while the interrupt was off.
  i8042_interrupt(0, nullptr);
}

// ---- the interrupt ----------------------------------------------------------------------------------------------

static bool i8042_filter(unsigned char data, unsigned char status, struct serio *serio) {
  if (i8042_suppress_kbd_ack && !(status & I8042_STR_AUXDATA) && (data == 0xfa || data == 0xfe)) {
    i8042_suppress_kbd_ack--;
    i8042_dbg("Extra keyboard ACK - filtered out\n");
    return true;
  }
  if (i8042_platform_filter && i8042_platform_filter(data, status, serio)) {
    i8042_dbg("Filtered out by platform filter\n");
    return true;
  }
  return false;
}

// Serves both interrupt lines and is also called with irq 0 to poll for a leftover byte. The lock
// covers reading the byte and finding its port; delivery happens after it is dropped.
irqreturn_t i8042_interrupt(int irq, void *) {
  // Both remember the last multiplexed byte for the error case below and are protected by
  // i8042_lock.
  static unsigned long last_transmit;
  static unsigned char last_status;
  unsigned long flags;
  spin_lock_irqsave(&i8042_lock, flags);
  // Read before the data, because the flags describe the byte now waiting and change once it is
  // taken.
  unsigned char status = read_status();
  if (!(status & I8042_STR_OBF)) {
    spin_unlock_irqrestore(&i8042_lock, flags);
    if (irq) i8042_dbg("Interrupt %d, without any data\n", irq);
    return IRQ_UNCLAIMED;
  }
  unsigned char data = read_data();
  unsigned int dfl;
  unsigned int port_no;
  if (i8042_mux_present && (status & I8042_STR_AUXDATA)) {
    dfl = 0;
    if (status & I8042_STR_MUXERR) {
      i8042_dbg("MUX error, status is %02x, data is %02x\n", status, data);
      switch (data) {
      default:
        // The error is about the port that delivered last, if lately.
        if (time_before(jiffies, last_transmit + HZ / 10)) {
          // Within a tenth of a second the byte is credited to the previous port and passed on as
          // ordinary data, with no error flag. Later than that it is handled as a timeout.
          status = last_status;
          break;
        }
        [[fallthrough]];
      case 0xfc:
      case 0xfd:
      case 0xfe:
        // Errors reach the driver as 0xfe together with a flag that tells a timeout from a parity
        // error.
        dfl = SERIO_TIMEOUT;
        data = 0xfe;
        break;
      case 0xff:
        dfl = SERIO_PARITY;
        data = 0xfe;
        break;
      }
    }
    // Bits 6 and 7 of the status give the multiplexed port: with 0x80 set and 0x40 clear the index
    // is 2.
    port_no = I8042_MUX_PORT_NO + ((status >> 6) & 3);
    last_status = status;
    last_transmit = jiffies;
  } else {
    dfl = ((status & I8042_STR_PARITY) ? (unsigned int)SERIO_PARITY : 0u) |
          ((status & I8042_STR_TIMEOUT) && !i8042_notimeout ? (unsigned int)SERIO_TIMEOUT : 0u);
    port_no = (status & I8042_STR_AUXDATA) ? I8042_AUX_PORT_NO : I8042_KBD_PORT_NO;
  }
  struct i8042_port *port = &i8042_ports[port_no];
  // Null for a port that is not started; its byte is still read and filtered, but goes no further.
  struct serio *serio = port->exists ? port->serio : nullptr;
  if (i8042_debug) {
    const char *parity = dfl & SERIO_PARITY ? ", bad parity" : "";
    const char *timeout = dfl & SERIO_TIMEOUT ? ", timeout" : "";
    // With a driver bound, keystrokes are masked in the debug log unless i8042_unmask_kbd_data is
    // set.
    if (port->driver_bound && port_no == I8042_KBD_PORT_NO && !i8042_unmask_kbd_data)
      i8042_dbg("** <- i8042 (interrupt, %d, %d%s%s)\n", port_no, irq, parity, timeout);
    else
      i8042_dbg("%02x <- i8042 (interrupt, %d, %d%s%s)\n", data, port_no, irq, parity, timeout);
  }
  bool filtered = i8042_filter(data, status, serio);
  spin_unlock_irqrestore(&i8042_lock, flags);
  // Called without the lock, since a driver may answer by writing to the port, and the write
  // functions take i8042_lock.
  if (serio && !filtered) serio_interrupt(serio, data, dfl);
  // Claimed even if the byte was dropped, because it has been taken from the controller.
  return IRQ_CLAIMED;
}

// ---- controller set-up --------------------------------------------------------------------------------------------

int i8042_controller_selftest(void) {
  unsigned char param;
  for (int i = 0; i < 6; i++) {
    if (i8042_command(&param, I8042_CMD_CTL_TEST)) {
      pr_err("i8042: i8042 controller selftest timeout\n");
      return -ENODEV;
    }
    if (param == I8042_RET_CTL_TEST) return 0;
    i8042_dbg("i8042 controller selftest: %#x != %#x\n", param, I8042_RET_CTL_TEST);
    msleep(50);
  }
  // Some controllers never answer right but work anyway.
  pr_info("i8042: giving up on controller selftest, continuing anyway...\n");
  return 0;
}

int i8042_controller_init(void) {
  unsigned char ctr[2];
  int n = 0;
  // Reads go alternately into the two slots until they agree, so the last two reads must match.
  // For 0x47, 0x45, 0x45 the loop ends after the third read with 0x45 in both. After ten reads
  // without agreement it gives up.
  do {
    if (n >= 10) {
      pr_err("i8042: Unable to get stable CTR read\n");
      return -EIO;
    }
    if (n) __udelay(50);
    if (i8042_command(&ctr[n++ % 2], I8042_CMD_CTL_RCTR)) {
      pr_err("i8042: Can't read CTR while initializing i8042\n");
      return i8042_probe_defer ? -EPROBE_DEFER : -EIO;
    }
  } while (n < 2 || ctr[0] != ctr[1]);
  // Saved before any bit is changed, as this is the value restored on reset.
  i8042_initial_ctr = i8042_ctr = ctr[0];
  // The keyboard stays disabled and silent until i8042_enable_kbd_port, when its handler is
  // installed.
  i8042_ctr |= I8042_CTR_KBDDIS;
  i8042_ctr &= (u8)~I8042_CTR_KBDINT;
  {
    unsigned long flags;
    spin_lock_irqsave(&i8042_lock, flags);
    // The status bit is inverted: clear means that the keylock is on.
    bool locked = !(read_status() & I8042_STR_KEYLOCK);
    spin_unlock_irqrestore(&i8042_lock, flags);
    if (locked) {
      if (i8042_unlock) i8042_ctr |= I8042_CTR_IGNKEYLOCK;
      else pr_warn("i8042: Warning: Keylock active\n");
    }
  }
  // Firmware that left translation off: the keyboard is driven directly.
  if (!(i8042_ctr & I8042_CTR_XLATE)) i8042_direct = true;
  if (i8042_direct) i8042_ctr &= (u8)~I8042_CTR_XLATE;
  if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
    pr_err("i8042: Can't write CTR while initializing i8042\n");
    return -EIO;
  }
  // Bytes that arrived before the port was disabled would otherwise be taken for replies or key
  // presses.
  i8042_flush();
  return 0;
}

// Switches the multiplexer with three bytes sent through the AUX loop. The first two must come
// back unchanged; any failure returns -1.
int i8042_set_mux_mode(bool multiplex, unsigned char *mux_version) {
  unsigned char param, val;
  i8042_flush();
  param = val = 0xf0;
  if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val) return -1;
  param = val = multiplex ? 0x56 : 0xf6;
  if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val) return -1;
  param = val = multiplex ? 0xa4 : 0xa5;
  // Here the test is reversed: a plain loop echoes the byte, while a multiplexer answers with its
  // version, so an unchanged byte means there is none.
  if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param == val) return -1;
  if (mux_version) *mux_version = param;
  return 0;
}

static int i8042_check_mux(void) {
  unsigned char version;
  if (i8042_set_mux_mode(true, &version)) return -1;
  // One digit in each half of the byte: 0x12 prints as rev 1.2.
  pr_info("i8042: Detected active multiplexing controller, rev %d.%d\n", (version >> 4) & 0xf, version & 0xf);
  i8042_ctr |= I8042_CTR_AUXDIS;
  i8042_ctr &= (u8)~I8042_CTR_AUXINT;
  if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
    pr_err("i8042: Failed to disable AUX port, can't use MUX\n");
    return -EIO;
  }
  // Set last, because from here on the interrupt handler reads port numbers from the status of AUX
  // bytes.
  i8042_mux_present = true;
  return 0;
}

// Disables or enables the AUX side and waits for the register to follow.
static int i8042_toggle_aux(bool on) {
  unsigned char param;
  if (i8042_command(&param, on ? I8042_CMD_AUX_ENABLE : I8042_CMD_AUX_DISABLE)) return -1;
  for (int i = 0; i < 100; i++) {
    __udelay(50);
    if (i8042_command(&param, I8042_CMD_CTL_RCTR)) return -1;
    // The register bit means disabled, so it is inverted before the comparison with on. There are
    // up to 100 checks, 50 microseconds apart.
    if (!(param & I8042_CTR_AUXDIS) == on) return 0;
  }
  return -1;
}

static int i8042_enable_aux_port(void) {
  i8042_ctr &= (u8)~I8042_CTR_AUXDIS;
  i8042_ctr |= I8042_CTR_AUXINT;
  if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
    // Undo the change in the copy, or the next write of i8042_ctr for some other reason would
    // enable the port after all.
    i8042_ctr &= (u8)~I8042_CTR_AUXINT;
    i8042_ctr |= I8042_CTR_AUXDIS;
    pr_err("i8042: Failed to enable AUX port\n");
    return -EIO;
  }
  return 0;
}

static int i8042_enable_kbd_port(void) {
  i8042_ctr &= (u8)~I8042_CTR_KBDDIS;
  i8042_ctr |= I8042_CTR_KBDINT;
  if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
    // As for AUX, the copy goes back to disabled so that later writes do not switch the port on.
    i8042_ctr &= (u8)~I8042_CTR_KBDINT;
    i8042_ctr |= I8042_CTR_KBDDIS;
    pr_err("i8042: Failed to enable KBD port\n");
    return -EIO;
  }
  return 0;
}

static int i8042_enable_mux_ports(void) {
  unsigned char param;
  for (unsigned int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
    // The prefix directs the command after it to port i, so the two must stay together. Their
    // results are ignored: one dead port does not keep the others from being enabled, and the AUX
    // enable at the end decides success.
    i8042_command(&param, I8042_CMD_MUX_PFX + i);
    i8042_command(&param, I8042_CMD_AUX_ENABLE);
  }
  return i8042_enable_aux_port();
}

// Stands in for i8042_interrupt during i8042_check_aux. It consumes and claims whatever byte is
// waiting, but only 0xa5 flagged as AUX data completes the test.
static irqreturn_t i8042_aux_test_irq(int, void *) {
  unsigned long flags;
  irqreturn_t ret = IRQ_UNCLAIMED;
  spin_lock_irqsave(&i8042_lock, flags);
  unsigned char status = read_status();
  if (status & I8042_STR_OBF) {
    unsigned char data = read_data();
    i8042_dbg("%02x <- i8042 (aux_test_irq, %s)\n", data, status & I8042_STR_AUXDATA ? "aux" : "kbd");
    if (data == 0xa5 && (status & I8042_STR_AUXDATA)) complete(&i8042_aux_irq_delivered);
    ret = IRQ_CLAIMED;
  }
  spin_unlock_irqrestore(&i8042_lock, flags);
  return ret;
}

// Returns 0 if the AUX side is usable. ret starts at -1, so the early jumps to out report failure.
// On the way out the port is disabled again in either case; enabling it is left to
// i8042_setup_aux.
int i8042_check_aux(void) {
  int ret = -1;
  bool loop_broken = false, irq_requested = false;
  unsigned char param;
  i8042_flush();
  param = 0x5a;
  int loop = i8042_command(&param, I8042_CMD_AUX_LOOP);
  if (loop || param != 0x5a) {
    // No working loopback: the interface test decides.
    if (i8042_command(&param, I8042_CMD_AUX_TEST) || (param && param != 0xfa && param != 0xff)) goto out;
    // The loop answered, but with the wrong byte, so the interrupt test, which depends on the
    // loop, is skipped.
    if (!loop) loop_broken = true;
  }
  if (i8042_toggle_aux(false)) {
    pr_warn("i8042: Failed to disable AUX port, but continuing anyway... Is this a SiS?\n");
    pr_warn("i8042: If AUX port is really absent please use the 'i8042.noaux' option\n");
  }
  // Failing to disable only earns a warning, but a port that cannot be enabled again counts as
  // absent.
  if (i8042_toggle_aux(true)) goto out;
  if (i8042_kbdreset) {
    pr_warn("i8042: Attempting to reset device connected to KBD port\n");
    i8042_kbd_write(nullptr, 0xff);
  }
  if (i8042_noloop || i8042_bypass_aux_irq_test || loop_broken) {
    ret = 0;
    goto out;
  }
  // Does a byte looped back through the AUX side raise interrupt 12?
  if (request_irq((unsigned int)i8042_aux_irq, i8042_aux_test_irq, IRQ_REQ_SHARED, "i8042", &i8042_ports))
    goto out;
  irq_requested = true;
  // The test needs the AUX interrupt switched on in the controller, and the handler must already
  // be installed.
  if (i8042_enable_aux_port()) goto out;
  {
    unsigned long flags;
    spin_lock_irqsave(&i8042_lock, flags);
    // Prepared under the lock that the test handler takes, so the handler cannot signal the
    // completion before it is ready.
    init_completion(&i8042_aux_irq_delivered);
    param = 0xa5;
    // Masking with 0xf0ff clears the reply count, so the byte is sent but not read back here. It
    // stays in the output buffer for the interrupt handler to collect; reading it here would
    // defeat the test.
    ret = __i8042_command(&param, I8042_CMD_AUX_LOOP & 0xf0ff);
    spin_unlock_irqrestore(&i8042_lock, flags);
  }
  if (ret) goto out;
  if (!wait_for_completion_timeout(&i8042_aux_irq_delivered, __msecs_to_jiffies(250))) {
    i8042_dbg("     -- i8042 (aux irq test timeout)\n");
    // The interrupt never came, so the looped byte may still be waiting; remove it before the next
    // command.
    i8042_flush();
    ret = -1;
  }
out:
  // Silence the port before its handler is freed, so that no AUX interrupt arrives without one.
  i8042_ctr |= I8042_CTR_AUXDIS;
  i8042_ctr &= (u8)~I8042_CTR_AUXINT;
  if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) ret = -1;
  if (irq_requested) free_irq((unsigned int)i8042_aux_irq, &i8042_ports);
  return ret;
}

// Used on failed probe, removal and shutdown. It disables both ports, leaves multiplexed mode,
// optionally repeats the self-test, and writes the firmware's register value last, so that the
// earlier steps cannot disturb it.
void i8042_controller_reset(void) {
  i8042_flush();
  i8042_ctr |= I8042_CTR_KBDDIS | I8042_CTR_AUXDIS;
  i8042_ctr &= (u8) ~(I8042_CTR_KBDINT | I8042_CTR_AUXINT);
  if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) pr_warn("i8042: Can't write CTR while resetting\n");
  if (i8042_mux_present) i8042_set_mux_mode(false, nullptr);
  if (i8042_reset == I8042_RESET_ALWAYS) i8042_controller_selftest();
  if (i8042_command(&i8042_initial_ctr, I8042_CMD_CTL_WCTR)) pr_warn("i8042: Can't restore CTR\n");
}

// ---- ports ---------------------------------------------------------------------------------------------------------

static struct serio *i8042_new_port(unsigned int port_no, const char *firmware_id) {
  struct serio *serio = (struct serio *)kzalloc(sizeof(*serio), GFP_KERNEL);
  if (!serio) return nullptr;
  serio->start = i8042_start;
  serio->stop = i8042_stop;
  serio->ps2_cmd_mutex = &i8042_mutex;
  serio->port_data = &i8042_ports[port_no];
  serio->dev.parent = &i8042_platform_device->dev;
  strscpy(serio->firmware_id, firmware_id, sizeof(serio->firmware_id));
  i8042_ports[port_no].serio = serio;
  return serio;
}

static int i8042_create_kbd_port(void) {
  struct serio *serio = i8042_new_port(I8042_KBD_PORT_NO, i8042_kbd_firmware_id);
  if (!serio) return -ENOMEM;
  // The type tells the keyboard driver whether the controller translates scan codes. i8042_direct
  // is settled in i8042_controller_init, which must therefore run first.
  serio->id.type = i8042_direct ? SERIO_8042 : SERIO_8042_XL;
  // A null write function marks a keyboard that cannot be sent commands.
  serio->write = i8042_dumbkbd ? nullptr : i8042_kbd_write;
  serio->close = i8042_port_close;
  serio->dev.fwnode = i8042_kbd_fwnode;
  strscpy(serio->name, "i8042 KBD port", sizeof(serio->name));
  strscpy(serio->phys, "isa0060/serio0", sizeof(serio->phys));
  i8042_ports[I8042_KBD_PORT_NO].irq = i8042_kbd_irq;
  return 0;
}

// A negative mux makes the single AUX port, 0 and up a multiplexed one. For mux 2 the name is
// "i8042 AUX2 port" and the phys "isa0060/serio3", one higher because serio0 is the keyboard.
static int i8042_create_aux_port(int mux) {
  unsigned int port_no = mux < 0 ? I8042_AUX_PORT_NO : I8042_MUX_PORT_NO + (unsigned int)mux;
  struct serio *serio = i8042_new_port(port_no, i8042_aux_firmware_id);
  if (!serio) return -ENOMEM;
  serio->id.type = SERIO_8042;
  serio->write = i8042_aux_write;
  if (mux < 0) {
    strscpy(serio->name, "i8042 AUX port", sizeof(serio->name));
    strscpy(serio->phys, "isa0060/serio1", sizeof(serio->phys));
    serio->close = i8042_port_close;
  } else {
    snprintf(serio->name, sizeof(serio->name), "i8042 AUX%d port", mux);
    snprintf(serio->phys, sizeof(serio->phys), "isa0060/serio%d", mux + 1);
  }
  i8042_ports[port_no].irq = i8042_aux_irq;
  i8042_ports[port_no].mux = (s8)mux;
  return 0;
}

static void i8042_free_kbd_port(void) {
  kfree(i8042_ports[I8042_KBD_PORT_NO].serio);
  i8042_ports[I8042_KBD_PORT_NO].serio = nullptr;
}

// For ports that were never registered; registered ones go through i8042_unregister_ports. The
// range also covers the multiplexed ports, and kfree ignores empty slots.
static void i8042_free_aux_ports(void) {
  for (unsigned int i = I8042_AUX_PORT_NO; i < I8042_NUM_PORTS; i++) {
    kfree(i8042_ports[i].serio);
    i8042_ports[i].serio = nullptr;
  }
}

static void i8042_register_ports(void) {
  for (unsigned int i = 0; i < I8042_NUM_PORTS; i++) {
    struct serio *serio = i8042_ports[i].serio;
    if (!serio) continue;
    printk(KERN_INFO "serio: %s at %#lx,%#lx irq %d\n", serio->name, i8042_data_reg, i8042_command_reg,
           i8042_ports[i].irq);
    serio_register_port(serio);
  }
}

// Registered ports are handed back to the serio layer and not freed here; only the table's pointer
// is cleared.
static void i8042_unregister_ports(void) {
  for (unsigned int i = 0; i < I8042_NUM_PORTS; i++) {
    if (i8042_ports[i].serio) {
      serio_unregister_port(i8042_ports[i].serio);
      i8042_ports[i].serio = nullptr;
    }
  }
}

// The flags let this run after a partial set-up. The device pointer must be the one given to
// request_irq, since it identifies the handler on a shared line.
static void i8042_free_irqs(void) {
  if (i8042_aux_irq_registered) free_irq((unsigned int)i8042_aux_irq, i8042_platform_device);
  if (i8042_kbd_irq_registered) free_irq((unsigned int)i8042_kbd_irq, i8042_platform_device);
  i8042_aux_irq_registered = i8042_kbd_irq_registered = false;
}

static int i8042_setup_aux(void) {
  // Reported as -ENODEV, which i8042_probe accepts as a machine without an AUX port.
  if (i8042_check_aux()) return -ENODEV;
  int (*enable)(void);
  int error;
  // -1 means not multiplexed; i8042_create_aux_port overwrites it for multiplexed ports.
  for (auto &p : i8042_ports) p.mux = -1;
  // i8042_check_mux also switches the multiplexer on, so when it succeeds the separate ports must
  // be the ones created.
  if (i8042_nomux || i8042_check_mux()) {
    error = i8042_create_aux_port(-1);
    if (error) goto err_free_ports;
    enable = i8042_enable_aux_port;
  } else {
    for (int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
      error = i8042_create_aux_port(i);
      if (error) goto err_free_ports;
    }
    enable = i8042_enable_mux_ports;
  }
  // The handler is installed before enable() lets the first byte through.
  error = request_irq((unsigned int)i8042_aux_irq, i8042_interrupt, IRQ_REQ_SHARED, "i8042", i8042_platform_device);
  if (error) goto err_free_ports;
  error = enable();
  if (error) goto err_free_irq;
  // Set only on full success: the error path below frees the interrupt itself, and i8042_free_irqs
  // must not do so again.
  i8042_aux_irq_registered = true;
  return 0;
err_free_irq:
  free_irq((unsigned int)i8042_aux_irq, i8042_platform_device);
err_free_ports:
  i8042_free_aux_ports();
  return error;
}

// Same order as for AUX: port, handler, enable. On failure it undoes its own steps, so i8042_probe
// need not free the KBD port.
static int i8042_setup_kbd(void) {
  int error = i8042_create_kbd_port();
  if (error) return error;
  error = request_irq((unsigned int)i8042_kbd_irq, i8042_interrupt, IRQ_REQ_SHARED, "i8042", i8042_platform_device);
  if (error) goto err_free_port;
  error = i8042_enable_kbd_port();
  if (error) goto err_free_irq;
  i8042_kbd_irq_registered = true;
  return 0;
err_free_irq:
  free_irq((unsigned int)i8042_kbd_irq, i8042_platform_device);
err_free_port:
  i8042_free_kbd_port();
  return error;
}

// ---- the platform driver -----------------------------------------------------------------------------------------

static int i8042_probe(struct platform_device *pdev) {
  i8042_platform_device = pdev;
  int error;
  if (i8042_reset == I8042_RESET_ALWAYS) {
    error = i8042_controller_selftest();
    if (error) return error;
  }
  error = i8042_controller_init();
  if (error) return error;
  if (i8042_dritek) {
    unsigned char param = 0x90;
    error = i8042_command(&param, I8042_CMD_DRITEK);
    if (error) pr_warn("i8042: Failed to enable DRITEK extension: %d\n", error);
  }
  if (!i8042_noaux) {
    error = i8042_setup_aux();
    // An absent AUX port or a busy interrupt line does not stop the keyboard from being set up;
    // other errors end the probe.
    if (error && error != -ENODEV && error != -EBUSY) goto out_fail;
  }
  if (!i8042_nokbd) {
    error = i8042_setup_kbd();
    if (error) goto out_fail;
  }
  // Last, because drivers may start talking to a port as soon as it is registered and need working
  // interrupts for the replies.
  i8042_register_ports();
  return 0;
out_fail:
  // The ports freed here were never started, so the handler, still installed at this point, does
  // not use their pointers.
  i8042_free_aux_ports();
  i8042_free_irqs();
  i8042_controller_reset();
  return error;
}

static int i8042_remove(struct platform_device *) {
  // Ports go first, while interrupts still work, so drivers being detached can finish their
  // exchanges.
  i8042_unregister_ports();
  i8042_free_irqs();
  i8042_controller_reset();
  return 0;
}

// Puts the controller back as the firmware had it; ports and interrupt handlers stay in place.
static void i8042_shutdown(struct platform_device *) { i8042_controller_reset(); }

struct platform_driver i8042_driver = {
    .probe = i8042_probe,
    .remove = i8042_remove,
    .shutdown = i8042_shutdown,
    .driver = {.name = "i8042"},
};

// Notes which driver sits on the KBD port (the debug output masks its bytes).
static int i8042_kbd_bind_notify(struct notifier_block *, unsigned long action, void *data) {
  struct serio *serio = to_serio_port((struct device *)data);
  // The notifier also hears about other ports; only the KBD port matters here.
  if (serio != i8042_ports[I8042_KBD_PORT_NO].serio) return 0;
  struct i8042_port *port = (struct i8042_port *)serio->port_data;
  if (action == bus_event_driver_bound) port->driver_bound = true;
  else if (action == bus_event_driver_unbound) port->driver_bound = false;
  return 0;
}

struct notifier_block i8042_kbd_bind_notifier = {.notifier_call = i8042_kbd_bind_notify};

// ---- the panic blinker ---------------------------------------------------------------------------------------

long i8042_panic_blink(int state) {
  long delay = 0;
  // Waits one millisecond and returns true once more than 10 have passed, which caps a call at 11
  // ms even if the controller never becomes ready.
  auto wait_ms = [&]() {
    __udelay(1000);
    return ++delay > 10;
  };
  // Bits 0 and 2 of the LED byte are scroll lock and caps lock; 0 turns the LEDs off.
  unsigned char led = state ? 0x05 : 0;
  while (read_status() & I8042_STR_IBF)
    if (wait_ms()) return delay;
  i8042_dbg("%02x -> i8042 (panic blink)\n", 0xed);
  // The keyboard acknowledges both the command and the LED byte. No driver is waiting for those
  // two answers, so i8042_filter drops them; the count is set before the first byte goes out.
  i8042_suppress_kbd_ack = 2;
  i8042_io->write_data(0xed);
  if (wait_ms()) return delay;
  while (read_status() & I8042_STR_IBF)
    if (wait_ms()) return delay;
  if (wait_ms()) return delay;
  i8042_dbg("%02x -> i8042 (panic blink)\n", led);
  i8042_io->write_data(led);
  if (wait_ms()) return delay;
  return delay;
}
