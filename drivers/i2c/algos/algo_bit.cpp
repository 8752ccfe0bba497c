// The bit-banging I2C algorithm: start, repeated start and stop, 7-bit and
// 10-bit addressing with retries, bytes with their acknowledges, clock
// stretching with a timeout, the mangling message flags, and a bus test at
// registration.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/i2c_algo_bit.h"
#include "nolvo/errno.h"
#include "nolvo/delay.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/x86/processor.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "i2c_algo_bit."

int bit_test;
module_param(bit_test, int, 0444);

namespace {

const struct i2c_adapter_limits no_clock_stretch = {I2C_LIMIT_NO_CLOCK_STRETCH, 0, 0, 0, 0, 0};

struct bit_line_ops *ops_of(struct i2c_adapter *adap) { return static_cast<struct bit_line_ops *>(adap->algo_private); }

void wait_us(int us) {
  if (us > 0) __udelay((unsigned long)us);
}

void sda_low(struct bit_line_ops *b) {
  b->drive_sda(b->line_context, 0);
  wait_us((b->half_period_us + 1) / 2);
}

void sda_high(struct bit_line_ops *b) {
  b->drive_sda(b->line_context, 1);
  wait_us((b->half_period_us + 1) / 2);
}

void scl_low(struct bit_line_ops *b) {
  b->drive_scl(b->line_context, 0);
  wait_us(b->half_period_us / 2);
}

// Releases SCL and waits while a target stretches the clock.
int scl_high(struct bit_line_ops *b) {
  b->drive_scl(b->line_context, 1);
  if (!b->sense_scl) {
    wait_us(b->half_period_us);
    return 0;
  }
  unsigned long start = jiffies;
  while (!b->sense_scl(b->line_context)) {
    if (time_after(jiffies, start + (unsigned long)b->stretch_timeout)) {
      if (b->sense_scl(b->line_context)) break;
      return -ETIMEDOUT;
    }
    cpu_relax();
  }
  wait_us(b->half_period_us);
  return 0;
}

void bit_start(struct bit_line_ops *b) {
  b->drive_sda(b->line_context, 0);
  wait_us(b->half_period_us);
  scl_low(b);
}

void bit_repstart(struct bit_line_ops *b) {
  sda_high(b);
  scl_high(b);
  b->drive_sda(b->line_context, 0);
  wait_us(b->half_period_us);
  scl_low(b);
}

void bit_stop(struct bit_line_ops *b) {
  sda_low(b);
  scl_high(b);
  b->drive_sda(b->line_context, 1);
  wait_us(b->half_period_us);
}

// 1 acknowledged, 0 not acknowledged, -110 on a clock timeout.
int bit_put_byte(struct bit_line_ops *b, u8 byte) {
  for (int i = 7; i >= 0; i--) {
    b->drive_sda(b->line_context, (byte >> i) & 1);
    wait_us((b->half_period_us + 1) / 2);
    if (scl_high(b) < 0) return -ETIMEDOUT;
    scl_low(b);
  }
  sda_high(b);
  if (scl_high(b) < 0) return -ETIMEDOUT;
  int ack = !b->sense_sda(b->line_context);
  scl_low(b);
  return ack;
}

int bit_get_byte(struct bit_line_ops *b) {
  int value = 0;
  sda_high(b);
  for (int i = 0; i < 8; i++) {
    if (scl_high(b) < 0) return -ETIMEDOUT;
    value = (value << 1) | (b->sense_sda(b->line_context) ? 1 : 0);
    b->drive_scl(b->line_context, 0);
    wait_us(i == 7 ? b->half_period_us / 2 : b->half_period_us);
  }
  return value;
}

int bit_send_ack(struct i2c_adapter *adap, struct bit_line_ops *b, bool ack) {
  if (ack) b->drive_sda(b->line_context, 0);
  wait_us((b->half_period_us + 1) / 2);
  if (scl_high(b) < 0) {
    dev_err(&adap->dev, "readbytes: ack/nak timeout\n");
    return -ETIMEDOUT;
  }
  scl_low(b);
  return 0;
}

int bit_try_address(struct bit_line_ops *b, u8 byte, int retries) {
  int ret = 0;
  for (int i = 0; i <= retries; i++) {
    ret = bit_put_byte(b, byte);
    if (ret == 1 || i == retries) break;
    bit_stop(b);
    wait_us(b->half_period_us);
    yield();
    bit_start(b);
  }
  return ret;
}

int bit_address(struct i2c_adapter *adap, struct bit_line_ops *b, const struct i2c_message *msg) {
  bool nak_ok = msg->flags & I2C_MF_IGNORE_NAK;
  int retries = nak_ok ? 0 : adap->retries;
  if (msg->flags & I2C_MF_TENBIT) {
    u8 first = (u8)(0xf0 | ((msg->address >> 7) & 0x06));
    int ret = bit_try_address(b, first, retries);
    if (ret != 1 && !nak_ok) {
      dev_err(&adap->dev, "died at extended address code\n");
      return -ENXIO;
    }
    ret = bit_put_byte(b, (u8)(msg->address & 0xff));
    if (ret != 1 && !nak_ok) {
      dev_err(&adap->dev, "died at 2nd address code\n");
      return -ENXIO;
    }
    if (msg->flags & I2C_MF_READ) {
      bit_repstart(b);
      ret = bit_try_address(b, (u8)(first | 1), retries);
      if (ret != 1 && !nak_ok) {
        dev_err(&adap->dev, "died at repeated address code\n");
        return -EIO;
      }
    }
    return 0;
  }
  u8 byte = (u8)((msg->address << 1) | ((msg->flags & I2C_MF_READ) ? 1 : 0));
  if (msg->flags & I2C_MF_FLIP_RW) byte ^= 1;
  int ret = bit_try_address(b, byte, retries);
  if (ret != 1 && !nak_ok) return -ENXIO;
  return 0;
}

int bit_read(struct i2c_adapter *adap, struct bit_line_ops *b, struct i2c_message *msg) {
  int done = 0;
  int remaining = msg->length;
  u8 *p = msg->data;
  while (remaining > 0) {
    int v = bit_get_byte(b);
    if (v < 0) break;
    *p++ = (u8)v;
    done++;
    remaining--;
    if (done == 1 && (msg->flags & I2C_MF_LEN_FIRST)) {
      if (v == 0 || v > SMBUS_BLOCK_MAX) {
        if (!(msg->flags & I2C_MF_NO_READ_ACK)) bit_send_ack(adap, b, false);
        dev_err(&adap->dev, "readbytes: invalid block length (%d)\n", v);
        return -EPROTO;
      }
      remaining += v;
      msg->length = (u16)(msg->length + v);
    }
    if (!(msg->flags & I2C_MF_NO_READ_ACK) && bit_send_ack(adap, b, remaining > 0) < 0) return -ETIMEDOUT;
  }
  return done < msg->length ? -EIO : 0;
}

int bit_write(struct i2c_adapter *adap, struct bit_line_ops *b, const struct i2c_message *msg) {
  for (u16 i = 0; i < msg->length; i++) {
    int ret = bit_put_byte(b, msg->data[i]);
    if (ret == 1 || (ret == 0 && (msg->flags & I2C_MF_IGNORE_NAK))) continue;
    if (ret == 0) {
      dev_err(&adap->dev, "sendbytes: NAK bailout.\n");
      return -EIO;
    }
    dev_err(&adap->dev, "sendbytes: error %d\n", ret);
    return ret;
  }
  return 0;
}

int bit_transfer(struct i2c_adapter *adap, struct i2c_message *msgs, int count) {
  struct bit_line_ops *b = ops_of(adap);
  if (b->before_transfer) {
    int ret = b->before_transfer(adap);
    if (ret < 0) return ret;
  }
  bit_start(b);
  int ret = count;
  for (int i = 0; i < count; i++) {
    struct i2c_message *msg = &msgs[i];
    if (!(msg->flags & I2C_MF_NO_START)) {
      if (i) {
        if (msgs[i - 1].flags & I2C_MF_STOP) {
          bit_stop(b);
          bit_start(b);
        } else {
          bit_repstart(b);
        }
      }
      int err = bit_address(adap, b, msg);
      if (err) {
        ret = err;
        break;
      }
    }
    int err = (msg->flags & I2C_MF_READ) ? bit_read(adap, b, msg) : bit_write(adap, b, msg);
    if (err) {
      ret = err;
      break;
    }
  }
  bit_stop(b);
  if (b->after_transfer) b->after_transfer(adap);
  return ret;
}

int bit_transfer_atomic(struct i2c_adapter *adap, struct i2c_message *msgs, int count) {
  if (!ops_of(adap)->atomic_capable) dev_warn(&adap->dev, "not flagged for atomic transfers\n");
  return bit_transfer(adap, msgs, count);
}

u32 bit_capabilities(struct i2c_adapter *) {
  return I2C_CAP_I2C | I2C_CAP_TENBIT | I2C_CAP_MANGLING | I2C_CAP_PEC | I2C_CAP_NO_START | 0x0fff8000u;
}

// A line's level in the bus test; an unreadable SCL is taken to be what was last driven.
int test_scl(struct bit_line_ops *b, int driven) { return b->sense_scl ? b->sense_scl(b->line_context) : driven; }
int test_sda(struct bit_line_ops *b) { return b->sense_sda(b->line_context); }

int bit_test_bus(struct i2c_adapter *adap) {
  struct bit_line_ops *b = ops_of(adap);
  const char *name = adap->name;
  if (b->before_transfer && b->before_transfer(adap) < 0) return -ENODEV;
  if (!b->sense_scl) pr_info("%s: Testing SDA only, SCL is not readable\n", name);
  int scl = test_scl(b, 1), sda = test_sda(b);
  if (!scl || !sda) {
    pr_warn("%s: bus seems to be busy (scl=%d, sda=%d)\n", name, scl, sda);
    goto bail;
  }
  sda_low(b);
  if (test_sda(b)) {
    pr_warn("%s: SDA stuck high!\n", name);
    goto bail;
  }
  if (!test_scl(b, 1)) {
    pr_warn("%s: SCL unexpected low while pulling SDA low!\n", name);
    goto bail;
  }
  sda_high(b);
  if (!test_sda(b)) {
    pr_warn("%s: SDA stuck low!\n", name);
    goto bail;
  }
  if (!test_scl(b, 1)) {
    pr_warn("%s: SCL unexpected low while pulling SDA high!\n", name);
    goto bail;
  }
  scl_low(b);
  if (test_scl(b, 0)) {
    pr_warn("%s: SCL stuck high!\n", name);
    goto bail;
  }
  if (!test_sda(b)) {
    pr_warn("%s: SDA unexpected low while pulling SCL low!\n", name);
    goto bail;
  }
  scl_high(b);
  if (!test_scl(b, 1)) {
    pr_warn("%s: SCL stuck low!\n", name);
    goto bail;
  }
  if (!test_sda(b)) {
    pr_warn("%s: SDA unexpected low while pulling SCL high!\n", name);
    goto bail;
  }
  if (b->after_transfer) b->after_transfer(adap);
  pr_info("%s: Test OK\n", name);
  return 0;
bail:
  sda_high(b);
  scl_high(b);
  if (b->after_transfer) b->after_transfer(adap);
  return -ENODEV;
}

int bit_add(struct i2c_adapter *adap, int (*add)(struct i2c_adapter *)) {
  struct bit_line_ops *b = ops_of(adap);
  if (bit_test) {
    int ret = bit_test_bus(adap);
    if (bit_test >= 2 && ret < 0) return -ENODEV;
  }
  adap->xfer_ops = &i2c_bit_algo;
  adap->retries = 3;
  if (!b->sense_scl) adap->limits = &no_clock_stretch;
  int ret = add(adap);
  if (ret) return ret;
  if (!b->sense_scl) {
    dev_warn(&adap->dev, "Not I2C compliant: can't read SCL\n");
    dev_warn(&adap->dev, "Bus may be unreliable\n");
  }
  return 0;
}

}  // namespace

const struct i2c_transfer_ops i2c_bit_algo = {bit_transfer, bit_transfer_atomic, nullptr, nullptr, bit_capabilities};
EXPORT_SYMBOL(i2c_bit_algo);

int i2c_bit_add_bus(struct i2c_adapter *adap) { return bit_add(adap, i2c_add_adapter); }
int i2c_bit_add_numbered_bus(struct i2c_adapter *adap) { return bit_add(adap, i2c_add_numbered_adapter); }
