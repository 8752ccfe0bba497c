// "scx200_wdt": the watchdog of the SCx200's configuration block (count-down
// at offset 0, configuration at 2, status at 4), on the misc device
// "watchdog" (minor 130) of its own.  It counts 32 times a second in 16 bits.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/miscdevice.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/reboot.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/iosf_mbi.h"
#include "geode_wdt_internal.h"

// Runs a watchdog from a 16-bit count-down that is kept alive by writing the same reload value
// again. Init claims the ports, clamps the margin, derives the reload value and leaves the timer
// disabled until the device is opened. Writes and the keep-alive ioctl reload it; a close disables
// it only after a 'V' and without nowayout. A change of scx200_wdt_margin takes effect only
// through scx200_wdt_update_margin, because the ping writes the stored reload value.
constexpr u16 SCx200_WDT_OFFSET = 0x00, SCx200_WDT_SIZE = 0x05;
// Two words and a status byte, offsets 0-4, which is why init claims five ports.
constexpr u16 SCx200_WDT_WDTO = 0x00, SCx200_WDT_WDCNFG = 0x02, SCx200_WDT_WDSTS = 0x04;
constexpr u8 SCx200_WDT_WDSTS_WDOVF = 0x01;
constexpr u16 W_ENABLE = 0x00fa;  // 32.768 kHz reference, reset on expiry
constexpr u16 W_DISABLE = 0x0000;
// The largest margin whose 32 counts a second fit the 16-bit register
// without wrapping to 0 (which disables the watchdog).
constexpr int MAX_MARGIN = 2047;

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "scx200_wdt."
int scx200_wdt_margin = 60;
module_param_named(margin, scx200_wdt_margin, int, 0);
static bool nowayout;
module_param(nowayout, bool, 0);

// The margin in counts, 1920 for 60 s. It must be computed before the first ping, as a reload of 0
// would not arm anything.
u16 scx200_wdt_reload;
static unsigned long open_lock;
static char expect_close;

static void real_outw(u16 v, u16 port) { outw(v, port); }
static void real_outb(u8 v, u16 port) { outb(v, port); }
static const struct scx200_wdt_port_ops real_ports = {real_outw, real_outb};
const struct scx200_wdt_port_ops *scx200_wdt_ports = &real_ports;

// Computed from scx200_cb_base on each call, so a test can point the driver at its model after
// start-up.
static u16 base(void) { return (u16)(scx200_cb_base + SCx200_WDT_OFFSET); }

static void scx200_wdt_ping(void) { scx200_wdt_ports->outw(scx200_wdt_reload, base() + SCx200_WDT_WDTO); }

static void scx200_wdt_update_margin(void) {
  printk(KERN_INFO "scx200_wdt: timer margin %d seconds\n", scx200_wdt_margin);
  // The cast does not check the range, so callers must: 2047 gives 65504, but 2048 gives 65536,
  // which becomes 0.
  scx200_wdt_reload = (u16)(scx200_wdt_margin * 32);
}

static void scx200_wdt_enable(void) {
  // A zero count holds the watchdog off while the status and configuration are written; the ping
  // at the end loads the real count and so starts it.
  scx200_wdt_ports->outw(0, base() + SCx200_WDT_WDTO);
  scx200_wdt_ports->outb(SCx200_WDT_WDSTS_WDOVF, base() + SCx200_WDT_WDSTS);
  scx200_wdt_ports->outw(W_ENABLE, base() + SCx200_WDT_WDCNFG);
  scx200_wdt_ping();
}

// The same sequence as for enabling, but it ends with W_DISABLE and leaves the count at 0.
static void scx200_wdt_disable(void) {
  scx200_wdt_ports->outw(0, base() + SCx200_WDT_WDTO);
  scx200_wdt_ports->outb(SCx200_WDT_WDSTS_WDOVF, base() + SCx200_WDT_WDSTS);
  scx200_wdt_ports->outw(W_DISABLE, base() + SCx200_WDT_WDCNFG);
}

int scx200_wdt_clamp_parameter(int seconds) {
  if (seconds < 1) return 1;
  if (seconds > MAX_MARGIN) return MAX_MARGIN;
  return seconds;
}

static int scx200_wdt_open(struct inode *inode, struct file *file) {
  if (test_and_set_bit(0, &open_lock)) return -EBUSY;
  scx200_wdt_enable();
  return stream_open(inode, file);
}

static int scx200_wdt_release(struct inode *, struct file *) {
  // There are three outcomes: no 'V' warns and leaves the timer running, 'V' with nowayout leaves
  // it running silently, and 'V' alone disables it.
  if (expect_close != 42)
    printk(KERN_WARNING "scx200_wdt: watchdog device closed unexpectedly, will not disable the watchdog timer\n");
  else if (!nowayout)
    scx200_wdt_disable();
  expect_close = 0;
  clear_bit(0, &open_lock);
  return 0;
}

static int scx200_wdt_notify_sys(struct notifier_block *, unsigned long code, void *) {
  // A restart code is not acted on, so the count-down keeps running through a restart.
  if ((code == SYS_HALT || code == SYS_POWER_OFF) && !nowayout) scx200_wdt_disable();
  return NOTIFY_DONE;
}

static struct notifier_block scx200_wdt_notifier = {scx200_wdt_notify_sys, nullptr, 0};

static ssize_t scx200_wdt_write(struct file *, const char *data, size_t len, loff_t *) {
  if (len) {
    // The reload comes before the bytes are read, so even a write that ends in -EFAULT has pinged
    // the watchdog.
    scx200_wdt_ping();
    expect_close = 0;
    for (size_t i = 0; i != len; i++) {
      char c;
      if (_copy_from_user(&c, (const void __user *)(data + i), 1)) return -EFAULT;
      if (c == 'V') expect_close = 42;
    }
    return (ssize_t)len;
  }
  return 0;
}

static const struct watchdog_ident scx200_wdt_ident = {WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE, 1,
                                                       "NatSemi SCx200 Watchdog"};

static long scx200_wdt_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
  void __user *argp = (void __user *)arg;
  int v;
  switch (cmd) {
    case WDIOC_GETSUPPORT:
      return _copy_to_user(argp, &scx200_wdt_ident, sizeof(scx200_wdt_ident)) ? -EFAULT : 0;
    case WDIOC_GETSTATUS:
    case WDIOC_GETBOOTSTATUS:
      v = 0;
      return _copy_to_user(argp, &v, sizeof(v)) ? -EFAULT : 0;
    case WDIOC_KEEPALIVE:
      scx200_wdt_ping();
      return 0;
    case WDIOC_SETTIMEOUT:
      if (_copy_from_user(&v, argp, sizeof(v))) return -EFAULT;
      // Checked before anything is stored, so a refused value leaves both the margin and the
      // running count as they were.
      if (v < 1 || v > MAX_MARGIN) return -EINVAL;
      scx200_wdt_margin = v;
      // Must precede the ping, which would otherwise load the old reload value.
      scx200_wdt_update_margin();
      scx200_wdt_ping();
      [[fallthrough]];
    case WDIOC_GETTIMEOUT:
      return _copy_to_user(argp, &scx200_wdt_margin, sizeof(scx200_wdt_margin)) ? -EFAULT : 0;
    default:
      // WDIOC_SETOPTIONS ends here too, so no ioctl can switch this watchdog off.
      return -ENOTTY;
  }
}

const struct file_ops scx200_wdt_fops = {
    .write = scx200_wdt_write,
    .ioctl = scx200_wdt_ioctl,
    .open = scx200_wdt_open,
    .release = scx200_wdt_release,
};

static struct misc_device scx200_wdt_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "watchdog",
    .ops = &scx200_wdt_fops,
};

static int __init scx200_wdt_init(void) {
  // A zero base means there is no configuration block to drive, and base() would point at port 0.
  if (scx200_cb_base == 0) return -ENODEV;
  if (!request_region(base(), SCx200_WDT_SIZE, "NatSemi SCx200 Watchdog")) {
    printk(KERN_WARNING "scx200_wdt: watchdog I/O region busy\n");
    return -EBUSY;
  }
  scx200_wdt_margin = scx200_wdt_clamp_parameter(scx200_wdt_margin);
  scx200_wdt_update_margin();
  // Puts the hardware into a known stopped state, whatever it was left in, before anyone can open
  // the device.
  scx200_wdt_disable();
  int r = register_reboot_notifier(&scx200_wdt_notifier);
  if (r) {
    printk(KERN_ERR "scx200_wdt: unable to register reboot notifier\n");
    release_region(base(), SCx200_WDT_SIZE);
    return r;
  }
  // Registered last, since an open may follow at once; a failure undoes the notifier and the port
  // claim.
  r = misc_register(&scx200_wdt_miscdev);
  if (r) {
    unregister_reboot_notifier(&scx200_wdt_notifier);
    release_region(base(), SCx200_WDT_SIZE);
    return r;
  }
  return 0;
}
device_initcall(scx200_wdt_init);
