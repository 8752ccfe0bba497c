// The I2C algorithm for PCF8584-type controllers: detection and set-up of
// the chip, then messages as S1 commands with polls of the pending-interrupt
// bit.  SMBus goes through the core's emulation; no ten-bit addresses.
#include "nolvo/kernel.h"
#include "nolvo/i2c_algo_pcf.h"
#include "nolvo/errno.h"
#include "nolvo/delay.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"

#undef MODULE_PARAM_PREFIX
// Gives the parameter below the full name i2c_algo_pcf.i2c_debug.
#define MODULE_PARAM_PREFIX "i2c_algo_pcf."

// Mode 0644 lets root change the level at run time. Most failures in set-up and addressing are
// logged only above level 1, and the START and STOP marks only above 8.
int i2c_debug;
module_param(i2c_debug, int, 0644);

namespace {

// S1 commands.
constexpr int CMD_PIN = 0x80;    // S0 selected, serial interface off
// Differs from CMD_PIN by bit 0x20, the bit pcf_init looks for when it reads the selection back.
constexpr int CMD_S2 = 0xa0;     // S2 selected
constexpr int CMD_IDLE = 0xc1;
constexpr int CMD_START = 0xc5;
// CMD_START without bit 0x80.
constexpr int CMD_REPSTART = 0x45;
constexpr int CMD_STOP = 0xc3;
constexpr int CMD_ESO = 0x40;    // the next received byte is not acknowledged
// S1 status bits.
constexpr int ST_PIN = 0x80;
// The last bit received: set after a sent byte, it means the receiver did not acknowledge.
constexpr int ST_LRB = 0x08;
constexpr int ST_LAB = 0x02;
// Active low: the bit is set while the bus is free.
constexpr int ST_BB = 0x01;

// Limits both polling loops: up to 15 pauses, with a status read before the first and after each.
constexpr int POLLS = 15;

struct pcf_chip_ops *ops_of(struct i2c_adapter *adap) { return static_cast<struct pcf_chip_ops *>(adap->algo_private); }

int get_s1(struct pcf_chip_ops *p) { return p->read_reg(p->chip_context, 1); }
void set_s1(struct pcf_chip_ops *p, int v) { p->write_reg(p->chip_context, 1, v); }
int get_s0(struct pcf_chip_ops *p) { return p->read_reg(p->chip_context, 0); }
void set_s0(struct pcf_chip_ops *p, int v) { p->write_reg(p->chip_context, 0, v); }

void pcf_start(struct pcf_chip_ops *p) {
  if (i2c_debug > 8) printk(KERN_DEBUG "S ");
  set_s1(p, CMD_START);
}

void pcf_repstart(struct pcf_chip_ops *p) {
  if (i2c_debug > 8) printk(KERN_DEBUG " Sr ");
  set_s1(p, CMD_REPSTART);
}

void pcf_stop(struct pcf_chip_ops *p) {
  if (i2c_debug > 8) printk(KERN_DEBUG "P\n");
  set_s1(p, CMD_STOP);
}

// Clears the lost-arbitration condition by resetting the interface and enabling it again. The
// optional delay, in milliseconds, gives the transfer that won the bus time to finish; it
// busy-waits.
void handle_lab(struct pcf_chip_ops *p, int status) {
  if (i2c_debug > 1) printk(KERN_INFO "i2c-algo-pcf.o: lost arbitration (CSR 0x%02x)\n", status);
  set_s1(p, CMD_PIN);
  set_s1(p, CMD_ESO);
  if (p->arbitration_delay_ms > 0)
    for (int ms = 0; ms < p->arbitration_delay_ms; ms++) __udelay(1000);
  if (i2c_debug > 1) printk(KERN_INFO "i2c-algo-pcf.o: reset LAB condition (CSR 0x%02x)\n", get_s1(p));
}

// Gives up after 15 pauses of 100 microseconds, about 1.5 ms in all.
int wait_bus_free(struct pcf_chip_ops *p) {
  int status = get_s1(p);
  for (int tries = 0; !(status & ST_BB); tries++) {
    if (tries == POLLS) {
      printk(KERN_ERR "Timeout waiting for Bus Busy\n");
      return -ETIMEDOUT;
    }
    __udelay(100);
    status = get_s1(p);
  }
  return 0;
}

// 0 when the byte is done, -EINTR after lost arbitration, -ETIMEDOUT while
// it is still pending; *status is the last S1 read.
int wait_pin(struct pcf_chip_ops *p, int *status) {
  *status = get_s1(p);
  // PIN is active low as well: while it is set, the byte is still under way. The board's hook
  // supplies the pause between polls.
  for (int tries = 0; (*status & ST_PIN) && tries < POLLS; tries++) {
    p->wait_pin(p->chip_context);
    *status = get_s1(p);
  }
  // Lost arbitration is tested before the timeout, so it wins when both hold. handle_lab has then
  // already reset the chip, and callers return without sending a STOP.
  if (*status & ST_LAB) {
    handle_lab(p, *status);
    return -EINTR;
  }
  if (*status & ST_PIN) return -ETIMEDOUT;
  return 0;
}

// Detection and set-up are one sequence: each register is selected through S1, written through S0
// and read back. The first mismatch ends it with -ENXIO.
int pcf_init(struct pcf_chip_ops *p) {
  if (i2c_debug > 2) printk(KERN_DEBUG "i2c-algo-pcf.o: PCF state 0x%02x\n", get_s1(p));
  set_s1(p, CMD_PIN);
  int v = get_s1(p);
  if ((v & 0x7f) != 0) {
    if (i2c_debug > 1) printk(KERN_ERR "i2c-algo-pcf.o: PCF detection failed -- can't select S0 (0x%02x).\n", v);
    return -ENXIO;
  }
  int own = p->own_address(p->chip_context);
  // With S0 selected and the serial interface off, this write sets the controller's own address
  // instead of sending a byte.
  set_s0(p, own);
  v = get_s0(p);
  if (v != own) {
    if (i2c_debug > 1) printk(KERN_ERR "i2c-algo-pcf.o: PCF detection failed -- can't set S0 (0x%02x).\n", v);
    return -ENXIO;
  }
  set_s1(p, CMD_S2);
  v = get_s1(p);
  if ((v & 0x7f) != 0x20) {
    if (i2c_debug > 1) printk(KERN_ERR "i2c-algo-pcf.o: PCF detection failed -- can't select S2 (0x%02x).\n", v);
    return -ENXIO;
  }
  int clock = p->clock_setting(p->chip_context);
  set_s0(p, clock);
  v = get_s0(p);
  // Only the low five bits are compared, so the board's clock setting has to fit in them.
  if ((v & 0x1f) != clock) {
    if (i2c_debug > 1) printk(KERN_ERR "i2c-algo-pcf.o: PCF detection failed -- can't set S2 (0x%02x).\n", v);
    return -ENXIO;
  }
  set_s1(p, CMD_IDLE);
  v = get_s1(p);
  // An idle chip shows exactly these two bits: no byte pending and the bus free.
  if (v != (ST_PIN | ST_BB)) {
    if (i2c_debug > 1) printk(KERN_ERR "i2c-algo-pcf.o: PCF detection failed -- can't select S1` (0x%02x).\n", v);
    return -ENXIO;
  }
  return 0;
}

// Returns n, -EINTR after lost arbitration, or -EREMOTEIO on a timeout or a missing acknowledge.
// On success it also issues the STOP, or the repeated start for the next message.
int write_bytes(struct i2c_adapter *adap, struct pcf_chip_ops *p, const u8 *buf, int n, bool last) {
  for (int i = 0; i < n; i++) {
    set_s0(p, buf[i]);
    int status;
    int r = wait_pin(p, &status);
    if (r == -EINTR) return r;
    if (r) {
      pcf_stop(p);
      dev_err(&adap->dev, "i2c_write: error - timeout.\n");
      return -EREMOTEIO;
    }
    if (status & ST_LRB) {
      pcf_stop(p);
      dev_err(&adap->dev, "i2c_write: error - no ack.\n");
      return -EREMOTEIO;
    }
  }
  if (last)
    pcf_stop(p);
  else
    pcf_repstart(p);
  return n;
}

// Each read of S0 returns the previous byte and starts the next, so data trails the loop by one.
// For n = 2, turn 0 discards its value, turn 1 stores buf[0] and turn 2 stores buf[1].
int read_bytes(struct i2c_adapter *adap, struct pcf_chip_ops *p, u8 *buf, int n, bool last) {
  // n + 1 reads of S0: the first only starts the reception.
  for (int i = 0; i <= n; i++) {
    int status;
    int r = wait_pin(p, &status);
    if (r == -EINTR) return r;
    if (r) {
      pcf_stop(p);
      dev_err(&adap->dev, "pcf_readbytes timed out.\n");
      return -1;
    }
    // In the last turn a missing acknowledge is expected, since turn n - 1 asked for it to end the
    // read.
    if ((status & ST_LRB) && i < n) {
      pcf_stop(p);
      dev_err(&adap->dev, "i2c_read: i2c_inb, No ack.\n");
      return -1;
    }
    // Must come before the S0 read of this turn, which starts the final byte; that byte then goes
    // unacknowledged and the target stops sending.
    if (i == n - 1) {
      set_s1(p, CMD_ESO);
    } else if (i == n) {
      // The bus is stopped or restarted before the final S0 read, so that reading it does not
      // start yet another byte.
      if (last)
        pcf_stop(p);
      else
        pcf_repstart(p);
    }
    int v = get_s0(p);
    if (i) buf[i - 1] = (u8)v;
  }
  return n;
}

// Returns the number of completed messages or a negative error. A failure while addressing gives
// the error; one in the data phase ends the loop and leaves the count reached so far.
int pcf_transfer(struct i2c_adapter *adap, struct i2c_message *msgs, int count) {
  struct pcf_chip_ops *p = ops_of(adap);
  if (p->begin_transfer) p->begin_transfer(p->chip_context);
  int result = 0;
  if (wait_bus_free(p)) {
    if (i2c_debug > 1) printk(KERN_ERR "i2c-algo-pcf.o: Timeout waiting for BB in pcf_xfer\n");
    result = -EIO;
  }
  for (int i = 0; result >= 0 && i < count; i++) {
    struct i2c_message *m = &msgs[i];
    bool read = m->flags & I2C_MF_READ;
    if (i2c_debug > 1)
      printk(KERN_DEBUG "i2c-algo-pcf.o: Doing %s %d bytes to 0x%02x - %d of %d messages\n", read ? "read" : "write",
             m->length, m->address, i + 1, count);
    int addr = (m->address << 1) | (read ? 1 : 0);
    // Inverts only the direction bit on the wire: a read from 0x50 sends 0xa0 instead of 0xa1,
    // while the data phase still reads.
    if (m->flags & I2C_MF_FLIP_RW) addr ^= 1;
    set_s0(p, addr);
    // The first START goes out after its address is in S0. For later messages the data phase of
    // the previous one has already issued the repeated start, so loading S0 is enough.
    if (i == 0) pcf_start(p);
    int status;
    int r = wait_pin(p, &status);
    if (r == -EINTR) {
      result = r;
      break;
    }
    if (r) {
      pcf_stop(p);
      if (i2c_debug > 1) printk(KERN_ERR "i2c-algo-pcf.o: Timeout waiting for PIN(1) in pcf_xfer\n");
      result = -EREMOTEIO;
      break;
    }
    if (status & ST_LRB) {
      pcf_stop(p);
      if (i2c_debug > 1) printk(KERN_ERR "i2c-algo-pcf.o: No LRB(1) in pcf_xfer\n");
      result = -EREMOTEIO;
      break;
    }
    if (i2c_debug > 2)
      printk(KERN_DEBUG "i2c-algo-pcf.o: Msg %d, addr=0x%x, flags=0x%x, len=%d\n", i, m->address, m->flags,
             m->length);
    bool last = i + 1 == count;
    if (read) {
      r = read_bytes(adap, p, m->data, m->length, last);
      if (i2c_debug > 1) {
        if (r != m->length)
          printk(KERN_DEBUG "i2c-algo-pcf.o: fail: only read %d bytes.\n", r);
        else
          printk(KERN_DEBUG "i2c-algo-pcf.o: read %d bytes.\n", r);
      }
    } else {
      r = write_bytes(adap, p, m->data, m->length, last);
      if (i2c_debug > 1) {
        if (r != m->length)
          printk(KERN_DEBUG "i2c-algo-pcf.o: fail: only wrote %d bytes.\n", r);
        else
          printk(KERN_DEBUG "i2c-algo-pcf.o: wrote %d bytes.\n", r);
      }
    }
    if (r < 0) break;
    result = i + 1;
  }
  // Failures leave the loop with break rather than return, so this hook runs for each
  // begin_transfer, even when the bus was never free.
  if (p->end_transfer) p->end_transfer(p->chip_context);
  return result;
}

u32 pcf_capabilities(struct i2c_adapter *) {
  return I2C_CAP_I2C | I2C_CAP_MANGLING | I2C_CAP_PEC | 0x00ff0000u | I2C_CAP_WRITE_BLOCK_DATA |
         I2C_CAP_READ_I2C_BLOCK | I2C_CAP_WRITE_I2C_BLOCK;
}

const struct i2c_transfer_ops pcf_algo = {pcf_transfer, nullptr, nullptr, nullptr, pcf_capabilities};

}  // namespace

// A chip that fails detection is not registered; the error from pcf_init goes to the caller.
int i2c_pcf_add_bus(struct i2c_adapter *adap) {
  struct pcf_chip_ops *p = ops_of(adap);
  adap->xfer_ops = &pcf_algo;
  int r = pcf_init(p);
  if (r) return r;
  printk(KERN_DEBUG "i2c-algo-pcf.o: detected and initialized PCF8584.\n");
  return i2c_add_adapter(adap);
}
