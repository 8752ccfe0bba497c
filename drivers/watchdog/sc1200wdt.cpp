// "sc1200wdt": the watchdog of the PC87307/PC97307 and SC1200 Super-I/O,
// behind the power-management index/data port pair (io, io + 1), on the
// misc device "watchdog" (minor 130) of its own.  Its timeout register
// counts minutes: 0 stops the watchdog.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/miscdevice.h"
#include "nolvo/moduleparam.h"
#include "nolvo/pnp.h"
#include "nolvo/printk.h"
#include "nolvo/reboot.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/io.h"
#include "geode_wdt_internal.h"

// Drives a watchdog that counts minutes through an index port and a data port. Start-up learns the
// port pair from PnP or the io parameter, checks the chip, then registers the reboot notifier and
// the misc device. Opening arms the timer, writes and the keep-alive ioctl reload it, and a close
// stops it only after a 'V'. sc1200wdt_io must be set before any register access, and
// sc1200wdt_timeout is kept in minutes although the timeout ioctls speak seconds. Hardware access
// goes through sc1200wdt_ports, which lets a test put a model in place of the ports.
constexpr u8 PMC3 = 4, WDTO = 5, WDCF = 6, WDST = 7;
constexpr u8 KBC_IRQ = 0x01, MSE_IRQ = 0x02, UART1_IRQ = 0x04, UART2_IRQ = 0x08;
constexpr int MAX_TIMEOUT = 255;  // minutes

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "sc1200wdt."
// -1 means that the port is not known yet; start-up fails if neither the parameter nor the PnP
// probe has replaced it.
int sc1200wdt_io = -1;
module_param_named(io, sc1200wdt_io, int, 0);
int sc1200wdt_timeout = 1;  // minutes
module_param_named(timeout, sc1200wdt_timeout, int, 0);
int sc1200wdt_isapnp = 1;
module_param_named(isapnp, sc1200wdt_isapnp, int, 0);
static bool nowayout;
module_param(nowayout, bool, 0);

static unsigned long open_flag;
// Holds 42 once a write has contained 'V' and 0 otherwise; the release compares it with 42.
static char expect_close;
static struct pnp_device *wdt_dev;
// Length of the range claimed by the PnP probe, kept so that the removal releases exactly what was
// claimed.
static int io_len = 2;

static u8 real_inb(u16 port) { return inb(port); }
static void real_outb(u8 v, u16 port) { outb(v, port); }
static const struct sc1200wdt_port_ops real_ports = {real_inb, real_outb};
const struct sc1200wdt_port_ops *sc1200wdt_ports = &real_ports;

// A write to port 0x80 is the customary short I/O delay on PCs. It goes through the replaceable
// operations too, so a model sees it as well.
static void io_delay(void) { sc1200wdt_ports->outb(0, 0x80); }

// The index has to go out first, because the data port reaches whichever register was selected
// last. With io at 0x2e, arming one minute writes 5 to 0x2e and then 1 to 0x2f.
static inline void sc1200wdt_write_data(u8 index, u8 data) {
  sc1200wdt_ports->outb(index, (u16)sc1200wdt_io);
  io_delay();
  sc1200wdt_ports->outb(data, (u16)(sc1200wdt_io + 1));
}

static inline u8 sc1200wdt_read_data(u8 index) {
  sc1200wdt_ports->outb(index, (u16)sc1200wdt_io);
  io_delay();
  return sc1200wdt_ports->inb((u16)(sc1200wdt_io + 1));
}

// Reads WDCF back so that its upper four bits survive: 0xa0 becomes 0xaf. The timeout is written
// last, when the triggers are already set. It must lie within 1-255, since 0 stops the watchdog
// and the cast would turn 256 into 0.
static void sc1200wdt_start(void) {
  u8 reg = sc1200wdt_read_data(WDCF);
  reg |= KBC_IRQ | MSE_IRQ | UART1_IRQ | UART2_IRQ;  // these also trigger the output
  sc1200wdt_write_data(WDCF, reg);
  sc1200wdt_write_data(WDTO, (u8)sc1200wdt_timeout);
}

static void sc1200wdt_stop(void) { sc1200wdt_write_data(WDTO, 0); }

// Bit 0 of WDST is reported inverted: clear gives WDIOF_KEEPALIVEPING, set gives 0.
static int sc1200wdt_status(void) {
  u8 ret = sc1200wdt_read_data(WDST);
  return (ret & 0x01) ? 0 : WDIOF_KEEPALIVEPING;
}

// The minutes register holds 1-255 while armed (0 stops it).
int sc1200wdt_clamp_parameter(int minutes) {
  if (minutes < 1) return 1;
  if (minutes > MAX_TIMEOUT) return MAX_TIMEOUT;
  return minutes;
}

static int sc1200wdt_open(struct inode *inode, struct file *file) {
  if (test_and_set_bit(0, &open_flag)) return -EBUSY;
  // The parameter is clamped on open, before it first reaches the register; the clamped value is
  // stored, so WDIOC_GETTIMEOUT reports what is really armed.
  sc1200wdt_timeout = sc1200wdt_clamp_parameter(sc1200wdt_timeout);
  sc1200wdt_start();
  printk(KERN_INFO "sc1200wdt: Watchdog enabled, timeout = %d min(s)", sc1200wdt_timeout);
  return stream_open(inode, file);
}

static const struct watchdog_ident sc1200wdt_ident = {WDIOF_KEEPALIVEPING | WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE, 0,
                                                      "PC87307/PC97307"};

static long sc1200wdt_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
  void __user *argp = (void __user *)arg;
  int new_timeout, v;
  switch (cmd) {
    case WDIOC_GETSUPPORT:
      return _copy_to_user(argp, &sc1200wdt_ident, sizeof(sc1200wdt_ident)) ? -EFAULT : 0;
    case WDIOC_GETSTATUS:
      v = sc1200wdt_status();
      return _copy_to_user(argp, &v, sizeof(v)) ? -EFAULT : 0;
    case WDIOC_GETBOOTSTATUS:
      v = 0;
      return _copy_to_user(argp, &v, sizeof(v)) ? -EFAULT : 0;
    case WDIOC_SETOPTIONS: {
      int options, retval = -EINVAL;
      if (_copy_from_user(&options, argp, sizeof(options))) return -EFAULT;
      // Disable is handled before enable, so a call with both flags leaves the watchdog armed; a
      // call with neither gets -EINVAL.
      if (options & WDIOS_DISABLECARD) {
        sc1200wdt_stop();
        retval = 0;
      }
      if (options & WDIOS_ENABLECARD) {
        sc1200wdt_start();
        retval = 0;
      }
      return retval;
    }
    case WDIOC_KEEPALIVE:
      sc1200wdt_write_data(WDTO, (u8)sc1200wdt_timeout);
      return 0;
    case WDIOC_SETTIMEOUT:
      if (_copy_from_user(&new_timeout, argp, sizeof(new_timeout))) return -EFAULT;
      // In whole minutes; below a minute would write 0, which stops the
      // watchdog while the call succeeds: 1-59 s arm one minute.
      if (new_timeout < 1) return -EINVAL;
      // The division drops the remainder: 119 s arms one minute and 15359 s arms 255, while 15360
      // s gives 256 and is refused before the stored timeout changes.
      new_timeout = new_timeout < 60 ? 1 : new_timeout / 60;
      if (new_timeout > MAX_TIMEOUT) return -EINVAL;
      sc1200wdt_timeout = new_timeout;
      sc1200wdt_write_data(WDTO, (u8)sc1200wdt_timeout);
      [[fallthrough]];
    case WDIOC_GETTIMEOUT:
      // Back in seconds, so after a set the caller sees the rounded value: 60 for a request of
      // 119.
      v = sc1200wdt_timeout * 60;
      return _copy_to_user(argp, &v, sizeof(v)) ? -EFAULT : 0;
    default:
      return -ENOTTY;
  }
}

static int sc1200wdt_release(struct inode *, struct file *) {
  // Without the mark the register is reloaded, so the full timeout runs from the moment of the
  // close.
  if (expect_close == 42) {
    sc1200wdt_stop();
    printk(KERN_INFO "sc1200wdt: Watchdog disabled\n");
  } else {
    sc1200wdt_write_data(WDTO, (u8)sc1200wdt_timeout);
    printk(KERN_CRIT "sc1200wdt: Unexpected close!, timeout = %d min(s)\n", sc1200wdt_timeout);
  }
  clear_bit(0, &open_flag);
  expect_close = 0;
  return 0;
}

static ssize_t sc1200wdt_write(struct file *, const char *data, size_t len, loff_t *) {
  if (len) {
    if (!nowayout) {
      // Only the last non-empty write before the close decides, so an earlier 'V' is forgotten
      // here. With nowayout the scan is skipped and the mark stays 0.
      expect_close = 0;
      for (size_t i = 0; i != len; i++) {
        char c;
        if (_copy_from_user(&c, (const void __user *)(data + i), 1)) return -EFAULT;
        if (c == 'V') expect_close = 42;
      }
    }
    sc1200wdt_write_data(WDTO, (u8)sc1200wdt_timeout);
    return (ssize_t)len;
  }
  return 0;
}

static int sc1200wdt_notify_sys(struct notifier_block *, unsigned long code, void *) {
  if (code == SYS_RESTART || code == SYS_HALT) sc1200wdt_stop();
  return NOTIFY_DONE;
}

struct notifier_block sc1200wdt_notifier = {sc1200wdt_notify_sys, nullptr, 0};

const struct file_ops sc1200wdt_fops = {
    .write = sc1200wdt_write,
    .ioctl = sc1200wdt_ioctl,
    .open = sc1200wdt_open,
    .release = sc1200wdt_release,
};

struct misc_device sc1200wdt_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "watchdog",
    .ops = &sc1200wdt_fops,
};

// Only the low four bits are compared, so 0x3e passes as well as 0x0e. This needs sc1200wdt_io to
// be set already.
static int sc1200wdt_probe(void) {
  // The chip identifies its power-management block in register 4.
  if ((sc1200wdt_read_data(PMC3) & 0x0f) != 0x0e) return -ENODEV;
  return 0;
}

static int scl200wdt_pnp_probe(struct pnp_device *dev, const struct pnp_match_id *) {
  // Just one device is served: a second match is refused while wdt_dev is set.
  if (wdt_dev || !sc1200wdt_isapnp) return -EBUSY;
  struct resource *res = pnp_get_resource(dev, IORESOURCE_IO, 0);
  if (!res) return -ENODEV;
  sc1200wdt_io = (int)res->start;
  io_len = (int)resource_size(res);
  if (!request_region(res->start, (resource_size_t)io_len, "sc1200wdt")) {
    printk(KERN_ERR "sc1200wdt: Unable to register IO port %#x\n", sc1200wdt_io);
    return -EBUSY;
  }
  printk(KERN_INFO "sc1200wdt: PnP device found at io port %#x/%d\n", sc1200wdt_io, io_len);
  // Set only after the range has been claimed, since the removal takes a non-null wdt_dev as proof
  // that there is a range to release.
  wdt_dev = dev;
  return 0;
}

static void scl200wdt_pnp_remove(struct pnp_device *) {
  if (wdt_dev) {
    release_region((resource_size_t)sc1200wdt_io, (resource_size_t)io_len);
    wdt_dev = nullptr;
  }
}

static const struct pnp_match_id scl200wdt_pnp_devices[] = {
    {"NSC0800", 0},
    {"", 0},
};

static struct pnp_device_driver scl200wdt_pnp_driver = {
    .name = "scl200wdt",
    .id_table = scl200wdt_pnp_devices,
    .probe = scl200wdt_pnp_probe,
    .remove = scl200wdt_pnp_remove,
};

// The start-up: the PnP probe, or the "io" parameter, names the port pair.
int sc1200wdt_start_up(void) {
  printk(KERN_INFO "sc1200wdt: %s\n", "build 20020303");
  int ret;
  if (sc1200wdt_isapnp) {
    // Registering runs the probe for a matching device that is already present, so sc1200wdt_io
    // may have been filled in when this returns.
    ret = pnp_register_driver(&scl200wdt_pnp_driver);
    if (ret) return ret;
  }
  // Catches both PnP finding no device and PnP being switched off without an io parameter.
  if (sc1200wdt_io == -1) {
    printk(KERN_ERR "sc1200wdt: io parameter must be specified\n");
    ret = -EINVAL;
    goto out_pnp;
  }
  // The port is known now: the PnP driver goes (the removal releases the
  // range a found device claimed) and the pair at io is claimed here.
  if (sc1200wdt_isapnp) {
    pnp_unregister_driver(&scl200wdt_pnp_driver);
    // Cleared so that the error path below does not unregister the driver a second time.
    sc1200wdt_isapnp = 0;
  }
  if (!request_region((resource_size_t)sc1200wdt_io, 2, "sc1200wdt")) {
    printk(KERN_ERR "sc1200wdt: Unable to register IO port %#x\n", sc1200wdt_io);
    ret = -EBUSY;
    goto out_pnp;
  }
  ret = sc1200wdt_probe();
  if (ret) goto out_io;
  ret = register_reboot_notifier(&sc1200wdt_notifier);
  if (ret) {
    printk(KERN_ERR "sc1200wdt: Unable to register reboot notifier err = %d\n", ret);
    goto out_io;
  }
  // The misc device comes last because user space can open it as soon as it is registered; by then
  // the ports are claimed and the chip is checked.
  ret = misc_register(&sc1200wdt_miscdev);
  if (ret) {
    printk(KERN_ERR "sc1200wdt: Unable to register miscdev on minor %d\n", WATCHDOG_MINOR);
    unregister_reboot_notifier(&sc1200wdt_notifier);
    goto out_io;
  }
  return 0;
// The labels undo the steps in reverse and fall through. By out_io sc1200wdt_isapnp is already 0,
// so the PnP driver is unregistered below only when the port was never found.
out_io:
  release_region((resource_size_t)sc1200wdt_io, 2);
out_pnp:
  if (sc1200wdt_isapnp) pnp_unregister_driver(&scl200wdt_pnp_driver);
  return ret;
}

static int __init sc1200wdt_init(void) { return sc1200wdt_start_up(); }
device_initcall(sc1200wdt_init);
