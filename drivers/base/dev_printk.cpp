// Device messages: the driver and device name before the text, and beside
// it the structured identity the kernel log keeps with the record; and
// dev_err_probe, which records a deferral's reason instead of printing it.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kdev_t.h"
#include "nolvo/printk.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "net/netdevice.h"
#include "base.h"

// Devices of the "net" class are the nodes embedded in network devices.
static unsigned int device_net_ifindex(const struct device *dev) {
  return (unsigned int)container_of(dev, const struct net_device, dev_node)->ifindex;
}

// The class name takes precedence over the bus name. A device number gives "b8:1" for class
// "block" and "c4:1" for any other; without one, network devices give "n" and the interface index,
// and the rest a form such as "+cpu:cpu0".
void dev_log_identity(const struct device *dev, struct dev_printk_info *info) {
  memset(info, 0, sizeof(*info));
  const char *subsys = dev->class_ ? dev->class_->name : dev->bus ? dev->bus->name : nullptr;
  // With neither class nor bus the structure stays zeroed, and dev_vprintk_emit recognises this by
  // the empty subsystem.
  if (!subsys) return;
  strscpy(info->subsystem, subsys, sizeof(info->subsystem));
  if (MAJOR(dev->devt)) {
    char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
    snprintf(info->device, sizeof(info->device), "%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt));
  } else if (strcmp(subsys, "net") == 0) {
    snprintf(info->device, sizeof(info->device), "n%u", device_net_ifindex(dev));
  } else {
    snprintf(info->device, sizeof(info->device), "+%s:%s", subsys, dev_name(dev));
  }
}

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args) {
  struct dev_printk_info info;
  dev_log_identity(dev, &info);
  // Without a subsystem a null pointer is passed, so the record carries no identity rather than a
  // blank one.
  return vprintk_emit(0, level, info.subsystem[0] ? &info : nullptr, fmt, args);
}

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = dev_vprintk_emit(level, dev, fmt, args);
  va_end(args);
  return r;
}

static void __dev_printk(const char *level, const struct device *dev, struct va_format *vaf) {
  // A level string is a marker byte followed by a digit, so KERN_ERR, with '3' as its second
  // character, gives 3. A null device has no identity to record, and its message goes through
  // plain printk.
  if (dev)
    dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
  else
    printk("%s(NULL device *): %pV", level, vaf);
}

void dev_printk(const char *level, const struct device *dev, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Holds a pointer to args, not a copy, so it can be used only until va_end. "%pV" expands it
  // inside the outer format, which avoids a second buffer.
  struct va_format vaf = {fmt, &args};
  __dev_printk(level, dev, &vaf);
  va_end(args);
}

#define DEFINE_DEV_LEVEL(func, kern_level)                       \
  void func(const struct device *dev, const char *fmt, ...) {    \
    va_list args;                                                \
    va_start(args, fmt);                                         \
    struct va_format vaf = {fmt, &args};                         \
    __dev_printk(kern_level, dev, &vaf);                         \
    va_end(args);                                                \
  }

// Each line defines one function with a fixed level; otherwise they work like dev_printk.
DEFINE_DEV_LEVEL(_dev_emerg, KERN_EMERG)
DEFINE_DEV_LEVEL(_dev_alert, KERN_ALERT)
DEFINE_DEV_LEVEL(_dev_crit, KERN_CRIT)
DEFINE_DEV_LEVEL(_dev_err, KERN_ERR)
DEFINE_DEV_LEVEL(_dev_warn, KERN_WARNING)
DEFINE_DEV_LEVEL(_dev_notice, KERN_NOTICE)
DEFINE_DEV_LEVEL(_dev_info, KERN_INFO)

int dev_err_probe(const struct device *dev, int err, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (err == -EPROBE_DEFER) {
    // Nothing is logged here, since a deferral is expected to resolve itself; the text can be read
    // in "devices_deferred" while the device is parked. The cast is needed because the reason is
    // stored in the device's core state.
    deferral_set_reason((struct device *)dev, fmt, args);
  } else {
    struct va_format vaf = {fmt, &args};
    // "%pe" prints an error pointer by its symbolic name, which is why the number is wrapped with
    // ERR_PTR.
    dev_err(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
  }
  va_end(args);
  // Returned unchanged, so that a probe can log and fail in one return statement.
  return err;
}
