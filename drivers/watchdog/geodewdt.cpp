// "geodewdt": the watchdog of the CS5535/CS5536 companion chip, an MFGPT
// timer whose comparator 2 resets the system, on the misc device
// "watchdog" (minor 130) of its own.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/cs5535.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/miscdevice.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/uaccess.h"
#include "geode_wdt_internal.h"

// Turns one MFGPT timer into a watchdog: probing allocates the timer, routes comparator 2 to a
// reset and loads it with the timeout in ticks, but counting begins only once user space opens the
// device. Writes and the keep-alive ioctl restart the count from zero. A close stops the timer if
// the last non-empty write held a 'V'; otherwise the timer runs on and the next open takes it
// over. The handlers share the timer pointer, the timeout and the flag bits, so probing has to
// come before any file operation.
#define GEODEWDT_HZ 500
#define GEODEWDT_MAX_SECONDS 131  // 65535 / 500

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "geodewdt."
int geodewdt_timeout = 60;
module_param_named(timeout, geodewdt_timeout, int, 0);
static bool nowayout;
module_param(nowayout, bool, 0);

// Bit numbers for the bit operations, not masks: they occupy bits 1 and 2 of wdt_flags. The orphan
// bit marks a timer left running by a close without 'V', whose module reference is still held.
enum { WDT_FLAGS_OPEN = 1, WDT_FLAGS_ORPHAN = 2 };
static unsigned long wdt_flags;
// Set by a write that contains 'V' and consumed by the release. With nowayout the write skips its
// scan, so this stays false and a close never stops the timer.
static bool safe_close;
struct cs5535_mfgpt_timer *geodewdt_timer;
static struct platform_device *geodewdt_platform_device;

// Stops the count, zeroes it and sets the enable bit 0x8000 again. Comparator 2 is left alone, so
// the timeout loaded last stays in force.
static void geodewdt_ping(void) {
  cs5535_mfgpt_write(geodewdt_timer, MFGPT_REG_SETUP, 0);
  cs5535_mfgpt_write(geodewdt_timer, MFGPT_REG_COUNTER, 0);
  cs5535_mfgpt_write(geodewdt_timer, MFGPT_REG_SETUP, 0x8000);
}

static void geodewdt_disable(void) {
  cs5535_mfgpt_write(geodewdt_timer, MFGPT_REG_SETUP, 0);
  cs5535_mfgpt_write(geodewdt_timer, MFGPT_REG_COUNTER, 0);
}

// The range check comes first, so a refused value changes neither the registers nor
// geodewdt_timeout. An accepted one is loaded while the counter is stopped and leaves the timer
// running: 131 gives 65500 ticks, while 132 would give 66000, which 16 bits cut to 464, less than
// a second.
int geodewdt_set_heartbeat(int val) {
  if (val < 1 || val > GEODEWDT_MAX_SECONDS) return -EINVAL;
  cs5535_mfgpt_write(geodewdt_timer, MFGPT_REG_SETUP, 0);
  cs5535_mfgpt_write(geodewdt_timer, MFGPT_REG_CMP2, (u16)(val * GEODEWDT_HZ));
  cs5535_mfgpt_write(geodewdt_timer, MFGPT_REG_COUNTER, 0);
  cs5535_mfgpt_write(geodewdt_timer, MFGPT_REG_SETUP, 0x8000);
  geodewdt_timeout = val;
  return 0;
}

// The parameter within what comparator 2 can hold: 0 would reset the
// machine at once and more than 131 s wraps the 16-bit count.
int geodewdt_clamp_parameter(int val) {
  if (val < 1) return 1;
  if (val > GEODEWDT_MAX_SECONDS) return GEODEWDT_MAX_SECONDS;
  return val;
}

static int geodewdt_open(struct inode *inode, struct file *file) {
  if (test_and_set_bit(WDT_FLAGS_OPEN, &wdt_flags)) return -EBUSY;
  // An orphaned timer kept the module reference of its earlier open, so taking it over must not
  // add a second one: the release drops just one.
  if (!test_and_clear_bit(WDT_FLAGS_ORPHAN, &wdt_flags)) __module_get(THIS_MODULE);
  geodewdt_ping();
  return stream_open(inode, file);
}

static int geodewdt_release(struct inode *, struct file *) {
  if (safe_close) {
    geodewdt_disable();
    module_put(THIS_MODULE);
  } else {
    printk(KERN_CRIT "geodewdt: Unexpected close - watchdog is not stopping\n");
    geodewdt_ping();
    set_bit(WDT_FLAGS_ORPHAN, &wdt_flags);
  }
  clear_bit(WDT_FLAGS_OPEN, &wdt_flags);
  safe_close = false;
  return 0;
}

static ssize_t geodewdt_write(struct file *, const char *data, size_t len, loff_t *) {
  if (len) {
    if (!nowayout) {
      // Each non-empty write starts afresh, so "V" followed by "x" ends with safe_close false and
      // the close leaves the timer running.
      safe_close = false;
      for (size_t i = 0; i != len; i++) {
        char c;
        if (_copy_from_user(&c, (const void __user *)(data + i), 1)) return -EFAULT;
        if (c == 'V') safe_close = true;
      }
    }
    geodewdt_ping();
  }
  return (ssize_t)len;
}

static const struct watchdog_ident geodewdt_ident = {WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE, 1,
                                                     "Geode GX/LX WDT"};

static long geodewdt_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
  void __user *argp = (void __user *)arg;
  int interval;
  switch (cmd) {
    case WDIOC_GETSUPPORT:
      return _copy_to_user(argp, &geodewdt_ident, sizeof(geodewdt_ident)) ? -EFAULT : 0;
    case WDIOC_GETSTATUS:
    case WDIOC_GETBOOTSTATUS: {
      int zero = 0;
      return _copy_to_user(argp, &zero, sizeof(zero)) ? -EFAULT : 0;
    }
    case WDIOC_SETOPTIONS: {
      int options, ret = -EINVAL;
      if (_copy_from_user(&options, argp, sizeof(options))) return -EFAULT;
      // The two flags are tested independently, disable first: with both set the timer ends up
      // counting from zero, and with neither the call returns -EINVAL.
      if (options & WDIOS_DISABLECARD) {
        geodewdt_disable();
        ret = 0;
      }
      if (options & WDIOS_ENABLECARD) {
        geodewdt_ping();
        ret = 0;
      }
      return ret;
    }
    case WDIOC_KEEPALIVE:
      geodewdt_ping();
      return 0;
    case WDIOC_SETTIMEOUT:
      if (_copy_from_user(&interval, argp, sizeof(interval))) return -EFAULT;
      if (geodewdt_set_heartbeat(interval)) return -EINVAL;
      [[fallthrough]];
    // Also reached after a successful set, which thereby hands the timeout in force back to the
    // caller.
    case WDIOC_GETTIMEOUT:
      return _copy_to_user(argp, &geodewdt_timeout, sizeof(geodewdt_timeout)) ? -EFAULT : 0;
    default:
      return -ENOTTY;
  }
}

const struct file_ops geodewdt_fops = {
    .write = geodewdt_write,
    .ioctl = geodewdt_ioctl,
    .open = geodewdt_open,
    .release = geodewdt_release,
};

static struct misc_device geodewdt_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "watchdog",
    .ops = &geodewdt_fops,
};

static int geodewdt_probe(struct platform_device *) {
  geodewdt_timer = cs5535_mfgpt_alloc_timer(-1, MFGPT_DOMAIN_WORKING);
  if (!geodewdt_timer) {
    printk(KERN_ERR "geodewdt: No timers were available\n");
    return -ENODEV;
  }
  // The module parameter arrives unchecked, so it is clamped before it is turned into ticks: 1000
  // becomes 131.
  geodewdt_timeout = geodewdt_clamp_parameter(geodewdt_timeout);
  // The enable bit 0x8000 is clear in this value, so the counter stays idle while the reset event
  // and the comparator are set up.
  cs5535_mfgpt_write(geodewdt_timer, MFGPT_REG_SETUP, 0x0306);  // prescaler code 6
  cs5535_mfgpt_toggle_event(geodewdt_timer, MFGPT_CMP2, MFGPT_EVENT_RESET, 1);
  cs5535_mfgpt_write(geodewdt_timer, MFGPT_REG_CMP2, (u16)(geodewdt_timeout * GEODEWDT_HZ));
  return misc_register(&geodewdt_miscdev);
}

static int geodewdt_remove(struct platform_device *) {
  misc_deregister(&geodewdt_miscdev);
  return 0;
}

static void geodewdt_shutdown(struct platform_device *) {
  if (geodewdt_timer) geodewdt_disable();
}

// The probe function is not in this table because the init call passes it to
// __platform_driver_probe.
static struct platform_driver geodewdt_driver = {
    .remove = geodewdt_remove,
    .shutdown = geodewdt_shutdown,
    .driver = {.name = "geodewdt"},
};

static int __init geodewdt_init(void) {
  // The device is registered before the driver so that the probe has something of that name to
  // match; if probing fails, the device is taken back.
  geodewdt_platform_device = platform_device_register_simple("geodewdt", -1, nullptr, 0);
  if (IS_ERR(geodewdt_platform_device)) return (int)PTR_ERR(geodewdt_platform_device);
  int ret = __platform_driver_probe(&geodewdt_driver, geodewdt_probe, nullptr);
  if (ret) {
    platform_device_unregister(geodewdt_platform_device);
    geodewdt_platform_device = nullptr;
  }
  return ret;
}
device_initcall(geodewdt_init);
