// I2C transfers: the segment lock, the suspended and atomic states, the
// adapter's message limits and the retries of "again"; the generic bus
// recovery with its set-up from GPIO lines and pin states; DMA-safe message
// buffers.
#include "nolvo/kernel.h"
#include "nolvo/i2c.h"
#include "nolvo/slab.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/bug.h"
#include "nolvo/bitops.h"
#include "nolvo/jiffies.h"
#include "nolvo/delay.h"
#include "nolvo/ratelimit.h"
#include "nolvo/spinlock.h"
#include "nolvo/startup.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/pinctrl.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

// Sends message lists through an adapter's own transfer hooks, and frees a bus that a target holds
// stuck. i2c_transfer takes the segment lock and calls __i2c_transfer, which expects that lock to
// be held, refuses a suspended adapter, checks the limits and then calls the hook. Late in
// shutdown or suspend, with interrupts off, the lock is only tried and the atomic hook is
// preferred, since nothing may sleep there. Recovery is separate: i2c_init_recovery completes or
// drops the adapter's recovery record, which i2c_recover_bus relies on later.
bool i2c_in_atomic_mode(void) { return system_state > SYSTEM_RUNNING && irqs_disabled(); }

int __i2c_lock_bus_helper(struct i2c_adapter *adap) {
  if (i2c_in_atomic_mode()) {
    if (!adap->xfer_ops->transfer_atomic && !adap->xfer_ops->smbus_atomic)
      WARN(1, "No atomic I2C transfer handler for '%s'\n", dev_name(&adap->dev));
    // Waiting could never end here: with interrupts off the lock's holder may not get to run
    // again, so a taken lock becomes -EAGAIN for the caller.
    if (!i2c_trylock_bus(adap, I2C_LOCKF_SEGMENT)) return -EAGAIN;
    return 0;
  }
  i2c_lock_bus(adap, I2C_LOCKF_SEGMENT);
  return 0;
}

bool i2c_check_suspended(struct i2c_adapter *adap) {
  if (!test_bit(I2C_ADAPTER_SUSPENDED, &adap->state_bits)) return false;
  // The second bit limits the warning to the first refused transfer; later ones are still refused,
  // but silently.
  if (!test_and_set_bit(I2C_SUSPEND_WARNED, &adap->state_bits))
    WARN(1, "%s %s: Transfer while suspended\n", dev_driver_string(&adap->dev), dev_name(&adap->dev));
  return true;
}

namespace {

DEFINE_RATELIMIT_RECORD(limit_messages, 500, 10);

int limit_error(struct i2c_adapter *adap, const struct i2c_message *msg, const char *reason) {
  if (__ratelimit(&limit_messages))
    dev_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", reason, msg->address,
            (unsigned int)msg->length, (msg->flags & I2C_MF_READ) ? "read" : "write");
  return -EOPNOTSUPP;
}

// Returns 0 or -EOPNOTSUPP. A combined adapter takes at most two messages whatever most_messages
// says. An exact pair is held to first_limit and second_limit in place of the read and write
// limits, while a lone message still gets the ordinary ones. A limit of 0 means none.
int check_limits(struct i2c_adapter *adap, struct i2c_message *msgs, int count) {
  const struct i2c_adapter_limits *q = adap->limits;
  int max = q->most_messages;
  bool check_length = true;
  if (q->flags & I2C_LIMIT_COMBINED) {
    max = 2;
    if (count == 2) {
      if ((q->flags & I2C_LIMIT_COMB_WRITE_FIRST) && (msgs[0].flags & I2C_MF_READ))
        return limit_error(adap, &msgs[0], "1st comb msg must be write");
      if ((q->flags & I2C_LIMIT_COMB_READ_SECOND) && !(msgs[1].flags & I2C_MF_READ))
        return limit_error(adap, &msgs[1], "2nd comb msg must be read");
      if ((q->flags & I2C_LIMIT_COMB_SAME_ADDR) && msgs[0].address != msgs[1].address)
        return limit_error(adap, &msgs[0], "comb msg only to same addr");
      if (q->first_limit && msgs[0].length > q->first_limit) return limit_error(adap, &msgs[0], "msg too long");
      if (q->second_limit && msgs[1].length > q->second_limit) return limit_error(adap, &msgs[1], "msg too long");
      // The zero-length rules in the loop below still apply to a pair; only the length maxima are
      // skipped.
      check_length = false;
    }
  }
  if (max && count > max) return limit_error(adap, &msgs[0], "too many messages");
  for (int i = 0; i < count; i++) {
    u16 len = msgs[i].length;
    if (msgs[i].flags & I2C_MF_READ) {
      if (check_length && q->read_limit && len > q->read_limit) return limit_error(adap, &msgs[i], "msg too long");
      if ((q->flags & I2C_LIMIT_NO_ZERO_LEN_READ) && len == 0) return limit_error(adap, &msgs[i], "no zero length");
    } else {
      if (check_length && q->write_limit && len > q->write_limit) return limit_error(adap, &msgs[i], "msg too long");
      if ((q->flags & I2C_LIMIT_NO_ZERO_LEN_WRITE) && len == 0) return limit_error(adap, &msgs[i], "no zero length");
    }
  }
  return 0;
}

}  // namespace

int __i2c_transfer(struct i2c_adapter *adap, struct i2c_message *msgs, int count) {
  if (WARN(!msgs || count < 1, "i2c transfer of %d messages\n", count)) return -EINVAL;
  if (i2c_check_suspended(adap)) return -ESHUTDOWN;
  if (adap->limits && check_limits(adap, msgs, count)) return -EOPNOTSUPP;
  unsigned long start = jiffies;
  int ret = 0;
  // Only -EAGAIN is retried, so retries = 3 allows up to four calls. The timeout is looked at
  // after a failed attempt, which guarantees the first one and never cuts a running one short.
  for (int attempt = 0; attempt <= adap->retries; attempt++) {
    if (i2c_in_atomic_mode() && adap->xfer_ops->transfer_atomic)
      ret = adap->xfer_ops->transfer_atomic(adap, msgs, count);
    else
      ret = adap->xfer_ops->transfer(adap, msgs, count);
    if (ret != -EAGAIN) break;
    if (time_after(jiffies, start + (unsigned long)adap->timeout)) break;
  }
  return ret;
}

int i2c_transfer(struct i2c_adapter *adap, struct i2c_message *msgs, int count) {
  if (!adap->xfer_ops->transfer) return -EOPNOTSUPP;
  int ret = __i2c_lock_bus_helper(adap);
  if (ret) return ret;
  ret = __i2c_transfer(adap, msgs, count);
  i2c_unlock_bus(adap, I2C_LOCKF_SEGMENT);
  return ret;
}

// Wraps one buffer in a single message. The transfer reports messages done, so 1 is turned into
// the byte count and anything else, errors included, is returned as it came.
int i2c_transfer_buffer_flags(const struct i2c_client *client, u8 *buf, int count, u16 flags) {
  struct i2c_message msg = {client->address, (u16)((client->flags & I2C_CF_TENBIT) | flags), (u16)count, buf};
  int ret = i2c_transfer(client->adapter, &msg, 1);
  return ret == 1 ? count : ret;
}

// Null means either that the message is shorter than the threshold, where DMA is not worthwhile,
// or that allocation failed; the caller has to manage without DMA in both cases. A read gets a
// zeroed bounce buffer, a write a copy of its data. May sleep, because of GFP_KERNEL.
u8 *i2c_get_dma_safe_msg_buf(struct i2c_message *msg, unsigned int threshold) {
  if (!msg->length || msg->length < threshold) return nullptr;
  if (msg->flags & I2C_MF_DMA_SAFE) return msg->data;
  if (msg->flags & I2C_MF_READ) return static_cast<u8 *>(kzalloc(msg->length, GFP_KERNEL));
  return static_cast<u8 *>(kmemdup(msg->data, msg->length, GFP_KERNEL));
}

void i2c_put_dma_safe_msg_buf(u8 *buf, struct i2c_message *msg, bool transferred) {
  // A buffer equal to the message's own data was lent, not allocated, and must not be freed here.
  if (!buf || buf == msg->data) return;
  // Only a completed read has something to copy back; after a failure the message's data stays as
  // it was.
  if (transferred && (msg->flags & I2C_MF_READ)) memcpy(msg->data, buf, msg->length);
  kfree(buf);
}

// ---- bus recovery ---------------------------------------------------------------------------------

int i2c_recover_bus(struct i2c_adapter *adap) {
  if (!adap->recovery) return -EOPNOTSUPP;
  return adap->recovery->recover(adap);
}

// Clocks SCL by hand until the bus reads free. Nine pulses cover the eight data bits and the
// acknowledge a target may still be waiting to finish. Each pulse keeps SCL low for 5 us and high
// for 7.5 us, so a full run takes about 112.5 us plus the cost of the hooks.
int i2c_generic_scl_recovery(struct i2c_adapter *adap) {
  struct i2c_recovery_record *r = adap->recovery;
  if (r->prepare) r->prepare(adap);
  if (r->pin_handle) pinctrl_select_state(r->pin_handle, r->pin_state_gpio);
  r->set_scl(adap, 1);
  __udelay(5);
  if (r->set_sda) r->set_sda(adap, 1);
  __ndelay(2500);
  int ret = 0;
  for (int pulse = 0; pulse < 9; pulse++) {
    // SCL was released just before, so a low level means that something else holds it and more
    // pulses cannot help.
    if (!r->get_scl(adap)) {
      dev_err(&adap->dev, "SCL is stuck low, exit recovery\n");
      ret = -EBUSY;
      break;
    }
    r->set_scl(adap, 0);
    __ndelay(2500);
    if (r->set_sda) r->set_sda(adap, 0);
    __ndelay(2500);
    r->set_scl(adap, 1);
    __udelay(5);
    // SDA rising while SCL is high is a stop condition, so every pulse also offers the targets an
    // end to the transfer.
    if (r->set_sda) r->set_sda(adap, 1);
    __ndelay(2500);
    int free;
    if (r->read_bus_free)
      free = r->read_bus_free(adap);
    else if (r->get_sda)
      free = r->get_sda(adap);
    else {
      // Without a way to read SDA all nine pulses are sent, and this code is turned into 0 after
      // the loop.
      ret = -EOPNOTSUPP;
      continue;
    }
    if (free < 0) {
      ret = free;
    } else if (free == 0) {
      ret = -EBUSY;
    } else {
      ret = 0;
      break;
    }
  }
  if (ret == -EOPNOTSUPP) ret = 0;
  if (r->unprepare) r->unprepare(adap);
  if (r->pin_handle) pinctrl_select_state(r->pin_handle, r->pin_state_normal);
  return ret;
}

namespace {

int gpio_get_scl(struct i2c_adapter *adap) { return gpiod_get_value_cansleep(adap->recovery->scl_line); }
void gpio_set_scl(struct i2c_adapter *adap, int v) { gpiod_set_value_cansleep(adap->recovery->scl_line, v); }
int gpio_get_sda(struct i2c_adapter *adap) { return gpiod_get_value_cansleep(adap->recovery->sda_line); }
void gpio_set_sda(struct i2c_adapter *adap, int v) { gpiod_set_value_cansleep(adap->recovery->sda_line, v); }

// Turns the error pointer into null, so that the callers can test and chain lookups plainly.
struct pinctrl_state *lookup_state(struct pinctrl *p, const char *name) {
  struct pinctrl_state *s = pinctrl_lookup_state(p, name);
  return IS_ERR(s) ? nullptr : s;
}

// The GPIO lines of the generic recovery: 0, or -517 while a line is not yet
// available. The lines are held by the adapter's device: a deferral, which
// unregisters it, forgets the ones got here.
int get_gpio_lines(struct i2c_adapter *adap) {
  struct i2c_recovery_record *r = adap->recovery;
  struct device *dev = &adap->dev;
  bool got_scl = false;
  int ret = 0;
  if (r->pin_handle) pinctrl_select_state(r->pin_handle, r->pin_state_gpio);
  if (!r->scl_line) {
    struct gpio_line_desc *g = devm_gpiod_get(dev, "scl", GPIOD_OUT_HIGH_OPEN_DRAIN);
    if (g == ERR_PTR(-EPROBE_DEFER)) {
      ret = -EPROBE_DEFER;
      goto out;
    }
    if (!IS_ERR(g)) {
      r->scl_line = g;
      got_scl = true;
      // A driver that named no method gets the generic one as soon as an SCL line is found.
      r->recover = i2c_generic_scl_recovery;
      dev_info(dev, "using generic GPIOs for recovery\n");
    }
  }
  if (!r->sda_line) {
    // SCL (when there is one) held low while SDA changes direction, so no
    // target sees a start or stop.
    gpiod_set_value_cansleep(r->scl_line, 0);
    __udelay(10);
    struct gpio_line_desc *g = devm_gpiod_get(dev, "sda", GPIOD_IN);
    __udelay(10);
    // SCL is raised before the result is examined, so no way out of here leaves it low.
    gpiod_set_value_cansleep(r->scl_line, 1);
    if (g == ERR_PTR(-EPROBE_DEFER)) {
      ret = -EPROBE_DEFER;
      // Only a line obtained in this call is forgotten; one the driver supplied stays in the
      // record.
      if (got_scl) r->scl_line = nullptr;
      goto out;
    }
    if (!IS_ERR(g)) r->sda_line = g;
  }
out:
  if (r->pin_handle) pinctrl_select_state(r->pin_handle, r->pin_state_normal);
  return ret;
}

void no_recovery(struct i2c_adapter *adap, int level_err, const char *why) {
  if (level_err)
    dev_err(&adap->dev, "Not using recovery: %s\n", why);
  else
    dev_printk(KERN_DEBUG, &adap->dev, "Not using recovery: %s\n", why);
  // From here on i2c_recover_bus answers -EOPNOTSUPP for this adapter.
  adap->recovery = nullptr;
}

}  // namespace

// Dropping an unusable recovery is not an error: the adapter works without it and 0 is returned.
// Only -EPROBE_DEFER is passed on, so that the caller can try again later.
int i2c_init_recovery(struct i2c_adapter *adap) {
  struct i2c_recovery_record *r = adap->recovery;
  if (!r) return 0;
  if (!r->pin_handle) {
    r->pin_state_normal = nullptr;
    r->pin_state_gpio = nullptr;
  } else {
    if (!r->pin_state_normal) r->pin_state_normal = lookup_state(r->pin_handle, "default");
    if (!r->pin_state_gpio) {
      r->pin_state_gpio = lookup_state(r->pin_handle, "gpio");
      if (!r->pin_state_gpio) r->pin_state_gpio = lookup_state(r->pin_handle, "recovery");
    }
    if (r->pin_state_normal && r->pin_state_gpio) {
      dev_info(&adap->dev, "using pinctrl states for GPIO recovery");
    } else {
      // Half a pair is useless. Clearing the handle lets the other functions take a set pin_handle
      // as proof that both states exist.
      r->pin_handle = nullptr;
      r->pin_state_normal = nullptr;
      r->pin_state_gpio = nullptr;
    }
  }
  // A driver with its own recover method needs no lines, so none are requested.
  if (!r->recover || r->recover == i2c_generic_scl_recovery) {
    int ret = get_gpio_lines(adap);
    if (ret == -EPROBE_DEFER) return ret;
  }
  if (!r->recover) {
    no_recovery(adap, 0, "no suitable method provided");
  } else if (r->scl_line && r->recover == i2c_generic_scl_recovery) {
    r->get_scl = gpio_get_scl;
    r->set_scl = gpio_set_scl;
    if (r->sda_line) {
      r->get_sda = gpio_get_sda;
      // Direction 0 is output. SDA was requested as an input, so it is driven only if the line
      // reports that it can be.
      if (gpiod_get_direction(r->sda_line) == 0) r->set_sda = gpio_set_sda;
    }
  } else if (r->recover == i2c_generic_scl_recovery) {
    // With no SCL line the generic method depends on the driver's own hooks, and it calls both of
    // these unconditionally.
    if (!r->set_scl || !r->get_scl)
      no_recovery(adap, 1, "no {get|set}_scl() found");
    else if (!r->get_sda && !r->set_sda)
      no_recovery(adap, 1, "either get_sda() or set_sda() needed");
  }
  return 0;
}
