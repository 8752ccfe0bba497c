// The I2C algorithm for PCA9564 and PCA9665 controllers: the two chips are
// told apart by the PCA9665's indirect registers, the bus clock is set from
// the board's request, and messages run as a state machine on the chip's
// status codes.  SMBus goes through the core's emulation; no ten-bit
// addresses and no protocol mangling.
#include "nolvo/kernel.h"
#include "nolvo/i2c_algo_pca.h"
#include "nolvo/errno.h"
#include "nolvo/delay.h"
#include "nolvo/jiffies.h"
#include "nolvo/timer.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"

#undef MODULE_PARAM_PREFIX
// Parameters defined here carry this prefix, so the one below is set as i2c_algo_pca.i2c_debug.
#define MODULE_PARAM_PREFIX "i2c_algo_pca."

// Levels add up: above 0 brackets each transfer, above 1 dumps the messages and traces the bus
// steps, above 2 also logs the status code of each step. Permission 0 keeps the parameter out of
// sysfs.
int i2c_pca_debug;
module_param_named(i2c_debug, i2c_pca_debug, int, 0);

namespace {

// The cast is unchecked: algo_private must point to the chip operations before the adapter is
// handed to either add function.
struct pca_chip_ops *ops_of(struct i2c_adapter *adap) { return static_cast<struct pca_chip_ops *>(adap->algo_private); }

int rd(struct pca_chip_ops *p, int reg) { return p->reg_read(p->chip_context, reg); }
void wr(struct pca_chip_ops *p, int reg, int v) { p->reg_write(p->chip_context, reg, v); }
int wait(struct pca_chip_ops *p) { return p->wait_done(p->chip_context); }

void trace(const char *s) {
  if (i2c_pca_debug > 1) printk(KERN_DEBUG "%s", s);
}

// STA takes the number of the indirect register and ADR then carries its value. The order matters,
// because a value written first would land in whichever register was selected before.
void iwrite(struct pca_chip_ops *p, int reg, int v) {
  wr(p, I2C_PCA_STA, reg);
  wr(p, I2C_PCA_ADR, v);
}

// Changing the control register by read and write back keeps the enable bit and, on the PCA9564,
// the clock code that pca_reset put there. Clearing SI lets the chip go on; a return of 0 from the
// wait makes pca_transfer give up with -EIO.
int pca_start(struct pca_chip_ops *p, const char *what) {
  int c = rd(p, I2C_PCA_CON);
  c |= I2C_PCA_CON_STA;
  c &= ~(I2C_PCA_CON_STO | I2C_PCA_CON_SI);
  trace(what);
  wr(p, I2C_PCA_CON, c);
  return wait(p);
}

// Nothing waits for the STOP here. The next pca_transfer sees it finished when its first loop
// reads status 0xf8.
void pca_stop(struct pca_chip_ops *p) {
  int c = rd(p, I2C_PCA_CON);
  c |= I2C_PCA_CON_STO;
  c &= ~(I2C_PCA_CON_STA | I2C_PCA_CON_SI);
  trace("=== STOP\n");
  wr(p, I2C_PCA_CON, c);
}

int pca_address(struct pca_chip_ops *p, const struct i2c_message *m) {
  int c = rd(p, I2C_PCA_CON);
  bool read = m->flags & I2C_MF_READ;
  // Seven address bits, then the direction: address 0x50 gives 0xa1 for a read and 0xa0 for a
  // write.
  int byte = ((m->address & 0x7f) << 1) | (read ? 1 : 0);
  if (i2c_pca_debug > 1)
    printk(KERN_DEBUG "=== SLAVE ADDRESS %#04x+%c=%#04x\n", m->address, read ? 'R' : 'W', byte);
  // The data register has to be loaded before the next write clears SI, since that write is what
  // sends the byte.
  wr(p, I2C_PCA_DAT, byte);
  wr(p, I2C_PCA_CON, c & ~(I2C_PCA_CON_STA | I2C_PCA_CON_STO | I2C_PCA_CON_SI));
  return wait(p);
}

int pca_tx_byte(struct pca_chip_ops *p, u8 b) {
  int c = rd(p, I2C_PCA_CON);
  if (i2c_pca_debug > 1) printk(KERN_DEBUG "=== WRITE %#04x\n", b);
  wr(p, I2C_PCA_DAT, b);
  wr(p, I2C_PCA_CON, c & ~(I2C_PCA_CON_STA | I2C_PCA_CON_STO | I2C_PCA_CON_SI));
  return wait(p);
}

// The ack argument only labels the trace. Whether the byte was acknowledged was settled by the
// pca_rx_ack call before it arrived.
void pca_rx_byte(struct pca_chip_ops *p, u8 *b, bool ack) {
  *b = (u8)rd(p, I2C_PCA_DAT);
  if (i2c_pca_debug > 1) printk(KERN_DEBUG "=== READ %#04x %s\n", *b, ack ? "ACK" : "NACK");
}

// Works one byte ahead: AA decides the answer to the byte about to be received. With AA set that
// byte ends in status 0x50, without it in 0x58.
int pca_rx_ack(struct pca_chip_ops *p, bool ack) {
  int c = rd(p, I2C_PCA_CON);
  c &= ~(I2C_PCA_CON_STO | I2C_PCA_CON_STA | I2C_PCA_CON_SI | I2C_PCA_CON_AA);
  if (ack) c |= I2C_PCA_CON_AA;
  wr(p, I2C_PCA_CON, c);
  return wait(p);
}

// Serves both first set-up and recovery from bus errors, so it reapplies the stored mode and clock
// each time. chip_kind and the clock fields must be filled in before the call.
void pca_reset(struct pca_chip_ops *p) {
  if (p->chip_kind == I2C_PCA_CHIP_9665) {
    wr(p, I2C_PCA_STA, I2C_PCA_IPRESET);
    // The software reset needs these two values in this order, with the pointer still on the
    // preset register.
    wr(p, I2C_PCA_ADR, 0xa5);
    wr(p, I2C_PCA_ADR, 0x5a);
    iwrite(p, I2C_PCA_IMODE, p->speed_mode);
    iwrite(p, I2C_PCA_ISCLL, p->scl_low_count);
    iwrite(p, I2C_PCA_ISCLH, p->scl_high_count);
    wr(p, I2C_PCA_CON, I2C_PCA_CON_ENSIO);
  } else {
    p->chip_reset(p->chip_context);
    // The clock code shares the control register with the command bits, which is why the other
    // helpers modify that register instead of overwriting it.
    wr(p, I2C_PCA_CON, I2C_PCA_CON_ENSIO | p->clock_code);
  }
}

// Reads show only their header, as their buffers hold nothing from the bus yet; writes list every
// byte.
void dump_messages(const struct i2c_message *msgs, int count) {
  for (int i = 0; i < count; i++) {
    const struct i2c_message *m = &msgs[i];
    if (m->flags & I2C_MF_READ) {
      printk(KERN_INFO "    [%02d] RD %d bytes from %#02x [%#02x, ...]\n", i, m->length, m->address & 0x7f,
             ((m->address & 0x7f) << 1) | 1);
      continue;
    }
    printk(KERN_INFO "    [%02d] WR %d bytes to %#02x [%#02x%s", i, m->length, m->address, (m->address & 0x7f) << 1,
           m->length ? ", " : "");
    for (int b = 0; b < m->length; b++) printk(KERN_CONT "%#04x%s", m->data[b], b + 1 == m->length ? "" : ", ");
    printk(KERN_CONT "]\n");
  }
}

// Returns count when all messages went through, else a negative error. Each turn of the main loop
// reads the status code, takes the one step it calls for and waits for that step to complete.
int pca_transfer(struct i2c_adapter *adap, struct i2c_message *msgs, int count) {
  struct pca_chip_ops *p = ops_of(adap);
  // The adapter timeout, in jiffies, limits only this wait for an idle bus. Later steps depend on
  // the chip's own wait_done.
  unsigned long give_up = jiffies + (unsigned long)adap->timeout;
  int state = rd(p, I2C_PCA_STA);
  while (state != 0xf8) {
    if (time_after(jiffies, give_up)) return -EBUSY;
    msleep(10);
    state = rd(p, I2C_PCA_STA);
  }
  if (i2c_pca_debug > 0) printk(KERN_DEBUG "{{{ XFER %d messages\n", count);
  if (i2c_pca_debug > 1) dump_messages(msgs, count);

  // The default for failures: branches that set done without a result of their own report -EIO.
  int result = -EIO;
  int curmsg = 0;
  int numbytes = 0;
  bool done = false;
  // After a message: the next one starts with a repeated start, the last ends with a stop.
  auto next_message = [&]() -> bool {
    curmsg++;
    numbytes = 0;
    // After the last message curmsg equals count, which also ends the main loop. A STOP has no
    // completion to wait for, so this counts as success.
    if (curmsg == count) {
      pca_stop(p);
      result = count;
      return true;
    }
    return pca_start(p, "=== REPEATED START\n") != 0;
  };
  while (curmsg < count && !done) {
    struct i2c_message *m = &msgs[curmsg];
    state = rd(p, I2C_PCA_STA);
    if (i2c_pca_debug > 2) printk(KERN_DEBUG "STATE is 0x%02x\n", state);
    bool ok = true;
    // A two-byte write passes 0xf8 (start), 0x08 (address), 0x18 (first byte), 0x28 (second byte)
    // and 0x28 again, where numbytes equals the length and next_message takes over.
    switch (state) {
    case 0xf8:
      ok = pca_start(p, "=== START\n") != 0;
      break;
    case 0x08:
    case 0x10:
      ok = pca_address(p, m) != 0;
      break;
    case 0x18:
    case 0x28:
      // Status 0x18 follows an acknowledged address and 0x28 an acknowledged byte. A write of
      // length 0 therefore goes straight from the address to next_message.
      if (numbytes < m->length) {
        ok = pca_tx_byte(p, m->data[numbytes++]) != 0;
        break;
      }
      ok = next_message();
      break;
    case 0x20:
      trace("NOT ACK received after SLA+W\n");
      pca_stop(p);
      result = -ENXIO;
      done = true;
      break;
    case 0x40:
      // A one-byte read must refuse its first byte, because that byte is also the last.
      ok = pca_rx_ack(p, m->length > 1) != 0;
      break;
    case 0x50:
      if (numbytes < m->length) {
        pca_rx_byte(p, &m->data[numbytes], true);
        numbytes++;
        // With length 3, the first byte leaves numbytes at 1 and 1 < 2 acknowledges the second;
        // that one leaves 2, so the third is refused and arrives with status 0x58.
        ok = pca_rx_ack(p, numbytes < m->length - 1) != 0;
        break;
      }
      ok = next_message();
      break;
    case 0x48:
      trace("NOT ACK received after SLA+R\n");
      pca_stop(p);
      result = -ENXIO;
      done = true;
      break;
    case 0x30:
      trace("NOT ACK received after data byte\n");
      pca_stop(p);
      done = true;
      break;
    case 0x38:
      trace("Arbitration lost\n");
      // Start again: the chip sends it once the bus is free.
      pca_start(p, "=== START\n");
      done = true;
      break;
    case 0x58:
      // A refused byte is expected only at the end of a read. Here it is stored without another
      // pca_rx_ack, and the bus moves on to the next message.
      if (numbytes == m->length - 1) {
        pca_rx_byte(p, &m->data[numbytes], false);
        ok = next_message();
        break;
      }
      if (i2c_pca_debug > 1)
        printk(KERN_DEBUG "NOT ACK sent after data byte received. Not final byte. numbytes %d. len %d\n", numbytes,
               m->length);
      pca_stop(p);
      done = true;
      break;
    // With a line held low a STOP cannot get through, so the chip is reset and its clock settings
    // are restored.
    case 0x70:
      trace("BUS ERROR - SDA Stuck low\n");
      pca_reset(p);
      done = true;
      break;
    case 0x78:
    case 0x90:
      trace("BUS ERROR - SCL Stuck low\n");
      pca_reset(p);
      done = true;
      break;
    case 0x00:
      trace("BUS ERROR - Illegal START or STOP\n");
      pca_reset(p);
      done = true;
      break;
    default:
      dev_err(&adap->dev, "unhandled SIO state 0x%02x\n", state);
      break;
    }
    if (!ok) {
      result = -EIO;
      done = true;
    }
  }
  if (!done) result = count;
  if (i2c_pca_debug > 0)
    printk(KERN_DEBUG "}}} transferred %d/%d messages. status is %#04x. control is %#04x\n", curmsg, count,
           rd(p, I2C_PCA_STA), rd(p, I2C_PCA_CON));
  return result;
}

u32 pca_capabilities(struct i2c_adapter *) {
  return I2C_CAP_I2C | I2C_CAP_PEC | 0x00ff0000u | I2C_CAP_WRITE_BLOCK_DATA | I2C_CAP_READ_I2C_BLOCK |
         I2C_CAP_WRITE_I2C_BLOCK;
}

const struct i2c_transfer_ops pca_algo = {pca_transfer, nullptr, nullptr, nullptr, pca_capabilities};

// The index of a rate is the code written to the control register, so the order is fixed.
constexpr int pca9564_clocks[8] = {330000, 288000, 217000, 146000, 88000, 59000, 44000, 36000};

void init_9564(struct i2c_adapter *adap, struct pca_chip_ops *p) {
  int clock = p->requested_clock;
  // Index 5 is the 59 kHz default, kept when the request matches no entry.
  int code = 5;
  // Small values count as an index: 3 selects 146000 Hz. Larger ones must match an entry exactly,
  // so 88000 gives code 4 but 90000 falls back to the default.
  if (clock >= 0 && clock <= 7) {
    printk(KERN_WARNING "%s: Choosing the clock frequency based on index is deprecated. Use the nominal frequency.\n",
           adap->name);
    code = clock;
  } else {
    int i = 0;
    while (i < 8 && pca9564_clocks[i] != clock) i++;
    if (i < 8)
      code = i;
    else
      printk(KERN_WARNING "%s: Invalid I2C clock speed selected. Using default 59kHz.\n", adap->name);
  }
  printk(KERN_INFO "%s: Clock frequency is %dkHz\n", adap->name, pca9564_clocks[code] / 1000);
  p->clock_code = code;
  pca_reset(p);
}

// A row applies to clocks strictly greater than above. min_low and min_high set the ratio of the
// two SCL phases, and rise_fall is the part of the period lost to the edges.
struct speed_row {
  int above, mode, min_low, min_high, rise_fall;
};
constexpr speed_row speeds[4] = {
    {1000000, 3, 14, 5, 22}, {400000, 2, 17, 9, 22}, {100000, 1, 44, 20, 58}, {-1, 0, 157, 134, 127}};

void init_9665(struct i2c_adapter *adap, struct pca_chip_ops *p) {
  int clock = p->requested_clock;
  if (clock > 1265800) {
    printk(KERN_WARNING "%s: I2C clock speed too high. Using 1265.8kHz.\n", adap->name);
    clock = 1265800;
  }
  if (clock < 60300) {
    printk(KERN_WARNING "%s: I2C clock speed too low. Using 60.3kHz.\n", adap->name);
    clock = 60300;
  }
  // Working in units of 100 Hz keeps the products below within an int. It also drops the
  // remainder, so the rate logged at the end is a multiple of 100.
  int k = clock / 100;
  // 400000 is not above 400000, so it gets the third row, mode 1. The last row's -1 is below any
  // clamped clock and ends the search.
  const speed_row *row = &speeds[0];
  while (clock <= row->above) row++;
  // One SCL period is 3 × (low + high) + rise + fall = 1000000 / k.
  int budget = 1000000 - k * row->rise_fall;
  int low, high;
  if (k < 648) {
    // The low count is at its 8-bit maximum; the high count takes the rest of the period.
    low = 255;
    // At the 60300 Hz limit k is 603 and budget 923419; divided by 1809 that is 510, leaving 255
    // for the high count, so both counts are at their maximum.
    high = budget / (3 * k) - 255;
  } else {
    // For 400000 Hz k is 4000 and budget 768000: low is 768000 * 44 / (12000 * 64) = 44 and high
    // is 20.
    low = budget * row->min_low / (3 * k * (row->min_high + row->min_low));
    high = low * row->min_high / row->min_low;
  }
  p->speed_mode = row->mode;
  p->scl_low_count = low;
  p->scl_high_count = high;
  pca_reset(p);
  printk(KERN_INFO "%s: Clock frequency is %dHz\n", adap->name, k * 100);
}

void pca_init(struct i2c_adapter *adap) {
  struct pca_chip_ops *p = ops_of(adap);
  adap->xfer_ops = &pca_algo;
  // Tells the chips apart: 0xaa goes to one indirect register and 0 to another, then the first is
  // read back. With indirect registers 0xaa survives; on the PCA9564 both writes hit the same
  // address register and 0 is left.
  wr(p, I2C_PCA_STA, I2C_PCA_IADR);
  wr(p, I2C_PCA_ADR, 0xaa);
  wr(p, I2C_PCA_STA, I2C_PCA_ITO);
  wr(p, I2C_PCA_ADR, 0x00);
  wr(p, I2C_PCA_STA, I2C_PCA_IADR);
  if (rd(p, I2C_PCA_ADR) == 0xaa) {
    printk(KERN_INFO "%s: PCA9665 detected.\n", adap->name);
    p->chip_kind = I2C_PCA_CHIP_9665;
    init_9665(adap, p);
  } else {
    printk(KERN_INFO "%s: PCA9564 detected.\n", adap->name);
    p->chip_kind = I2C_PCA_CHIP_9564;
    init_9564(adap, p);
  }
  // The oscillator settles.
  __udelay(500);
}

}  // namespace

// The chip is ready before registration, because the core may start transfers as soon as the
// adapter is known.
int i2c_pca_add_bus(struct i2c_adapter *adap) {
  pca_init(adap);
  return i2c_add_adapter(adap);
}

int i2c_pca_add_numbered_bus(struct i2c_adapter *adap) {
  pca_init(adap);
  return i2c_add_numbered_adapter(adap);
}
