// The class "gpio" (/sys/class/gpio): "export" and "unexport", a class
// device per chip (base, label, ngpio) and one per exported line
// (direction, value with edge poll, edge, active_low).
#include "nolvo/kernel.h"
#include "nolvo/ctype.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/kernfs.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "gpiolib.h"

namespace {

// State of one exported line, allocated by __gpiod_export and freed by gpiod_unexport once its
// device is gone. The mutex serializes the attribute files of the line. While edge_select is
// nonzero, irq is requested and value_node holds a reference; at EDGE_NONE neither may be relied
// on.
struct gpio_export_data {
  struct gpio_line_desc *desc;
  struct mutex mutex;
  struct kernfs_node *value_node;
  int irq;
  u8 edge_select;
  bool direction_changeable;
};

// The values serve both as bit masks and as indexes into edge_names: EDGE_BOTH is 1 | 2 = 3, so a
// test of either bit finds it.
enum : u8 { EDGE_NONE = 0, EDGE_FALLING = 1, EDGE_RISING = 2, EDGE_BOTH = 3 };
const char *const edge_names[] = {"none", "falling", "rising", "both"};

// Guards the exported state of lines and the class_dev of chips. Where both locks are needed, as
// in gpiod_unexport, it is taken before the mutex of the line.
DEFINE_MUTEX(gpio_sysfs_mutex);
// Turns true once the class is registered. Before that, exports fail, while
// gpiochip_sysfs_register reports success and leaves the chip to gpiolib_sysfs_init.
bool gpio_class_registered;
struct device_class gpio_class;

struct gpio_export_data *data_of(struct device *dev) { return (struct gpio_export_data *)dev_get_drvdata(dev); }

// ---- line attributes ------------------------------------------------------------------------------------

ssize_t direction_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct gpio_export_data *data = data_of(dev);
  mutex_lock(&data->mutex);
  gpiod_get_direction(data->desc);
  ssize_t n = sysfs_emit(buf, "%s\n", gpio_flag(data->desc, GPIO_LINE_IS_OUTPUT) ? "out" : "in");
  mutex_unlock(&data->mutex);
  return n;
}

ssize_t direction_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  struct gpio_export_data *data = data_of(dev);
  ssize_t status;
  mutex_lock(&data->mutex);
  // "high" and "low" choose direction and level in one call, so the line need not start out at the
  // wrong level. The raw call takes the physical level, whatever active_low says, and plain "out"
  // means low.
  if (sysfs_streq(buf, "high"))
    status = gpiod_direction_output_raw(data->desc, 1);
  else if (sysfs_streq(buf, "out") || sysfs_streq(buf, "low"))
    status = gpiod_direction_output_raw(data->desc, 0);
  else if (sysfs_streq(buf, "in"))
    status = gpiod_direction_input(data->desc);
  else
    status = -EINVAL;
  mutex_unlock(&data->mutex);
  return status ? status : (ssize_t)size;
}

ssize_t value_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct gpio_export_data *data = data_of(dev);
  mutex_lock(&data->mutex);
  int status = gpiod_get_value_cansleep(data->desc);
  mutex_unlock(&data->mutex);
  if (status < 0) return status;
  buf[0] = (char)('0' + status);
  buf[1] = '\n';
  return 2;
}

ssize_t value_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  struct gpio_export_data *data = data_of(dev);
  ssize_t status;
  mutex_lock(&data->mutex);
  if (!gpio_flag(data->desc, GPIO_LINE_IS_OUTPUT)) {
    status = -EPERM;
  } else {
    long value;
    // A lone digit, with or without a newline, skips the general parser: "5\n" gives 5, and a
    // nonzero value counts as 1. Longer text such as "0x1" goes to kstrtol, where base 0 takes the
    // radix from the prefix.
    if (size <= 2 && isdigit(buf[0]) && (size == 1 || buf[1] == '\n')) {
      value = buf[0] - '0';
      status = 0;
    } else {
      status = kstrtol(buf, 0, &value);
    }
    if (status == 0) gpiod_set_value_cansleep(data->desc, value != 0);
  }
  mutex_unlock(&data->mutex);
  return status ? status : (ssize_t)size;
}

// Just wakes those who poll the value file and leaves the line unread, since reading may sleep;
// the woken reader gets the level through value_show.
irqreturn_t gpio_sysfs_irq(int, void *priv) {
  struct gpio_export_data *data = (struct gpio_export_data *)priv;
  kernfs_notify(data->value_node);
  return IRQ_CLAIMED;
}

// Called with the line's mutex held and no edge armed. edge_select is written last, after the node
// reference, the line lock and the interrupt are all held; a failure on the way gives back what
// was taken, in reverse order.
int gpio_sysfs_edge_on(struct device *dev, u8 flags) {
  struct gpio_export_data *data = data_of(dev);
  struct gpio_line_desc *desc = data->desc;
  data->irq = gpiod_to_irq(desc);
  if (data->irq < 0) return -EIO;
  data->value_node = kernfs_find_and_get(dev->kobj.node, "value");
  if (!data->value_node) return -ENODEV;
  unsigned long irq_flags = IRQ_REQ_SHARED;
  bool active_low = gpio_flag(desc, GPIO_LINE_ACTIVE_LOW);
  // User space names logical edges. On an active-low line a logical fall is a physical rise, so
  // "falling" requests IRQ_TYPE_RISING; "both" sets both types under either polarity.
  if (flags & EDGE_FALLING) irq_flags |= active_low ? IRQ_TYPE_RISING : IRQ_TYPE_FALLING;
  if (flags & EDGE_RISING) irq_flags |= active_low ? IRQ_TYPE_FALLING : IRQ_TYPE_RISING;
  struct gpio_chip *gc = desc->chip_device->chip;
  unsigned int offset = gpio_desc_offset(desc);
  int ret = gpiochip_lock_as_irq(gc, offset);
  if (ret < 0) goto err_put;
  ret = request_any_context_irq((unsigned int)data->irq, gpio_sysfs_irq, irq_flags, "gpiolib", data);
  // A successful request may return a positive value that tells the handler's context, so just
  // negative results are errors.
  if (ret < 0) goto err_unlock;
  data->edge_select = flags;
  return 0;
err_unlock:
  gpiochip_unlock_as_irq(gc, offset);
err_put:
  kernfs_put(data->value_node);
  data->value_node = nullptr;
  return ret;
}

void gpio_sysfs_edge_off(struct device *dev) {
  struct gpio_export_data *data = data_of(dev);
  struct gpio_line_desc *desc = data->desc;
  data->edge_select = EDGE_NONE;
  // Must precede kernfs_put: free_irq waits for a running handler, and gpio_sysfs_irq still uses
  // value_node. The caller has to make sure that an edge is armed.
  free_irq((unsigned int)data->irq, data);
  if (desc->chip_device->chip) gpiochip_unlock_as_irq(desc->chip_device->chip, gpio_desc_offset(desc));
  kernfs_put(data->value_node);
  data->value_node = nullptr;
}

ssize_t edge_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct gpio_export_data *data = data_of(dev);
  mutex_lock(&data->mutex);
  ssize_t n = sysfs_emit(buf, "%s\n", edge_names[data->edge_select & 3]);
  mutex_unlock(&data->mutex);
  return n;
}

ssize_t edge_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  struct gpio_export_data *data = data_of(dev);
  int flags = -1;
  for (int i = 0; i < 4; i++)
    if (sysfs_streq(buf, edge_names[i])) flags = i;
  if (flags < 0) return -EINVAL;
  ssize_t status = (ssize_t)size;
  mutex_lock(&data->mutex);
  // Writing the current edge again changes nothing. Otherwise the old edge is released before the
  // new one is armed, so if arming fails the line is left at "none" and the writer gets the error.
  if (flags != data->edge_select) {
    if (data->edge_select) gpio_sysfs_edge_off(dev);
    if (flags) {
      int ret = gpio_sysfs_edge_on(dev, (u8)flags);
      if (ret) status = ret;
    }
  }
  mutex_unlock(&data->mutex);
  return status;
}

ssize_t active_low_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct gpio_export_data *data = data_of(dev);
  mutex_lock(&data->mutex);
  ssize_t n = sysfs_emit(buf, "%d\n", (int)gpio_flag(data->desc, GPIO_LINE_ACTIVE_LOW));
  mutex_unlock(&data->mutex);
  return n;
}

ssize_t active_low_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  struct gpio_export_data *data = data_of(dev);
  long value;
  mutex_lock(&data->mutex);
  int status = (int)kstrtol(buf, 0, &value);
  if (status == 0) {
    bool active_low = value != 0;
    if (active_low != gpio_flag(data->desc, GPIO_LINE_ACTIVE_LOW)) {
      // The flag has to change before re-arming, because gpio_sysfs_edge_on reads it to pick the
      // physical edge. With "falling" armed and active_low going from 0 to 1, the request moves
      // from IRQ_TYPE_FALLING to IRQ_TYPE_RISING.
      assign_bit(GPIO_LINE_ACTIVE_LOW, &data->desc->flags, active_low);
      // A single edge follows the logical edge: re-arm it.
      u8 flags = data->edge_select;
      if (flags == EDGE_FALLING || flags == EDGE_RISING) {
        gpio_sysfs_edge_off(dev);
        status = gpio_sysfs_edge_on(dev, flags);
      }
    }
  }
  mutex_unlock(&data->mutex);
  return status ? status : (ssize_t)size;
}

struct device_attribute_file dev_attr_direction = {{"direction", 0644}, direction_show, direction_store};
// SYSFS_PREALLOC has the buffer allocated when the file is opened, so reading or writing the value
// does not have to allocate one each time.
struct device_attribute_file dev_attr_value = {{"value", SYSFS_PREALLOC | 0644}, value_show, value_store};
struct device_attribute_file dev_attr_edge = {{"edge", 0644}, edge_show, edge_store};
struct device_attribute_file dev_attr_active_low = {{"active_low", 0644}, active_low_show, active_low_store};

// Returning 0 hides a file. "direction" needs a changeable direction, and "edge" needs a line with
// an interrupt that is not fixed as output; the other two files keep their mode.
u16 gpio_is_visible(struct kobject *kobj, struct sysfs_attribute *attr, int) {
  struct device *dev = kobj_to_dev(kobj);
  struct gpio_export_data *data = data_of(dev);
  bool show_direction = data->direction_changeable;
  if (attr == &dev_attr_direction.attr) {
    if (!show_direction) return 0;
  } else if (attr == &dev_attr_edge.attr) {
    if (gpiod_to_irq(data->desc) < 0) return 0;
    if (!show_direction && gpio_flag(data->desc, GPIO_LINE_IS_OUTPUT)) return 0;
  }
  return attr->mode;
}

struct sysfs_attribute *gpio_line_attrs[] = {&dev_attr_direction.attr, &dev_attr_edge.attr, &dev_attr_value.attr,
                                             &dev_attr_active_low.attr, nullptr};
const struct sysfs_attribute_group gpio_line_group = {.attr_visible = gpio_is_visible, .attrs = gpio_line_attrs};
const struct sysfs_attribute_group *gpio_line_groups[] = {&gpio_line_group, nullptr};

// ---- chip attributes -------------------------------------------------------------------------------------

struct gpio_chip *chip_of(struct device *dev) { return (struct gpio_chip *)dev_get_drvdata(dev); }

ssize_t base_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", chip_of(dev)->base);
}
ssize_t label_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%s\n", chip_of(dev)->label ? chip_of(dev)->label : "");
}
ssize_t ngpio_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%u\n", (unsigned int)chip_of(dev)->ngpio);
}

struct device_attribute_file dev_attr_base = {{"base", 0444}, base_show, nullptr};
struct device_attribute_file dev_attr_label = {{"label", 0444}, label_show, nullptr};
struct device_attribute_file dev_attr_ngpio = {{"ngpio", 0444}, ngpio_show, nullptr};
struct sysfs_attribute *gpiochip_attrs[] = {&dev_attr_base.attr, &dev_attr_label.attr, &dev_attr_ngpio.attr,
                                            nullptr};
const struct sysfs_attribute_group gpiochip_group = {.attrs = gpiochip_attrs};
const struct sysfs_attribute_group *gpiochip_groups[] = {&gpiochip_group, nullptr};

// ---- class files -----------------------------------------------------------------------------------------

ssize_t export_store(struct device_class *, struct class_attribute_file *, const char *buf, size_t len) {
  long gpio;
  int status = kstrtol(buf, 0, &gpio);
  if (status < 0) return status;
  struct gpio_line_desc *desc = gpio >= 0 ? gpio_to_desc((unsigned int)gpio) : nullptr;
  if (!desc) {
    pr_warn("%s: invalid GPIO %ld\n", "export_store", gpio);
    return -EINVAL;
  }
  struct gpio_chip *gc = desc->chip_device->chip;
  if (!gc || !gpiochip_line_is_valid(gc, gpio_desc_offset(desc))) {
    pr_warn("%s: GPIO %ld masked\n", "export_store", gpio);
    return -EINVAL;
  }
  status = gpiod_request(desc, "sysfs");
  // -EPROBE_DEFER is a code internal to the kernel, so user space gets -ENODEV in its place.
  if (status) return status == -EPROBE_DEFER ? -ENODEV : status;
  status = gpiod_set_transitory(desc, false);
  if (!status) status = gpiod_export(desc, true);
  if (status < 0) {
    gpiod_put(desc);
    return status;
  }
  // Records that the request was made through this file. unexport_store and
  // gpiochip_sysfs_unregister put just the lines marked so, which leaves a line exported by a
  // driver alone.
  set_bit(GPIO_LINE_SYSFS_OWNED, &desc->flags);
  return (ssize_t)len;
}

ssize_t unexport_store(struct device_class *, struct class_attribute_file *, const char *buf, size_t len) {
  long gpio;
  int status = kstrtol(buf, 0, &gpio);
  if (status < 0) return status;
  struct gpio_line_desc *desc = gpio >= 0 ? gpio_to_desc((unsigned int)gpio) : nullptr;
  if (!desc) {
    pr_warn("%s: invalid GPIO %ld\n", "unexport_store", gpio);
    return -EINVAL;
  }
  // Test and clear are one atomic step, so of two simultaneous writers one puts the line and the
  // other gets -EINVAL.
  if (test_and_clear_bit(GPIO_LINE_SYSFS_OWNED, &desc->flags)) {
    gpiod_put(desc);
    return (ssize_t)len;
  }
  return -EINVAL;
}

struct class_attribute_file class_attr_export = {{"export", 0200}, nullptr, export_store};
struct class_attribute_file class_attr_unexport = {{"unexport", 0200}, nullptr, unexport_store};
struct sysfs_attribute *gpio_class_attrs[] = {&class_attr_export.attr, &class_attr_unexport.attr, nullptr};
const struct sysfs_attribute_group gpio_class_group = {.attrs = gpio_class_attrs};
const struct sysfs_attribute_group *gpio_class_groups[] = {&gpio_class_group, nullptr};

int match_export(struct device *dev, const void *desc) {
  struct gpio_export_data *data = data_of(dev);
  return data && data->desc == desc;
}

// A line device's name: the chosen name with a %d, %i or %u replaced by the
// GPIO number; names come from drivers and firmware, so every other '%' is
// kept as text rather than read as a conversion.
void line_device_name(char *out, size_t size, const char *name, int gpio) {
  size_t n = 0;
  // The bound n + 1 < size keeps one byte for the terminator, so an overlong name is cut: a buffer
  // of 64 holds up to 63 characters.
  for (const char *p = name; *p && n + 1 < size; p++) {
    if (p[0] == '%' && (p[1] == 'd' || p[1] == 'i' || p[1] == 'u')) {
      // Twelve bytes fit the longest int, "-2147483648", which is 11 characters plus the
      // terminator.
      char num[12];
      snprintf(num, sizeof(num), "%d", gpio);
      for (const char *q = num; *q && n + 1 < size; q++) out[n++] = *q;
      p++;
    } else if (p[0] == '%' && p[1] == '%') {
      // A doubled '%' becomes one: "led%%%u" for GPIO 5 gives "led%5".
      out[n++] = '%';
      p++;
    } else {
      out[n++] = *p;
    }
  }
  out[n] = 0;
}

}  // namespace

// ---- kernel interface ---------------------------------------------------------------------------------------

int __gpiod_export(struct gpio_line_desc *desc, bool direction_may_change, const char *name) {
  if (!gpio_class_registered) return -ENOENT;
  if (!desc) return -EINVAL;
  int status;
  mutex_lock(&gpio_sysfs_mutex);
  struct gpio_chip_device *gdev = desc->chip_device;
  struct gpio_chip *gc = gdev->chip;
  struct gpio_export_data *data;
  struct device *dev;
  char devname[64];
  // class_dev is null before the chip has its class device and again after
  // gpiochip_sysfs_unregister, so no line is exported in either state.
  if (!gc || !gdev->class_dev) {
    status = -ENODEV;
    goto out;
  }
  // The line must be requested first, and a second export gets -EPERM, so a line has at most one
  // device.
  if (!gpio_flag(desc, GPIO_LINE_REQUESTED) || gpio_flag(desc, GPIO_LINE_EXPORTED)) {
    status = -EPERM;
    goto out;
  }
  data = (struct gpio_export_data *)kzalloc(sizeof(*data), GFP_KERNEL);
  if (!data) {
    status = -ENOMEM;
    goto out;
  }
  data->desc = desc;
  mutex_init(&data->mutex);
  data->direction_changeable = direction_may_change && gc->direction_input && gc->direction_output;
  if (!name && gc->names) name = gc->names[gpio_desc_offset(desc)];
  line_device_name(devname, sizeof(devname), name ? name : "gpio%u", gpio_desc_number(desc));
  // The data must be complete by now, because gpio_is_visible reads it while the device's files
  // are created. The name is passed through "%s", so a '%' left in it stays text.
  dev = device_create_with_groups(&gpio_class, &gdev->dev, 0, data, gpio_line_groups, "%s", devname);
  if (IS_ERR(dev)) {
    kfree(data);
    status = (int)PTR_ERR(dev);
    goto out;
  }
  set_bit(GPIO_LINE_EXPORTED, &desc->flags);
  status = 0;
out:
  mutex_unlock(&gpio_sysfs_mutex);
  return status;
}
EXPORT_SYMBOL(__gpiod_export);

int gpiod_export_link(struct device *dev, const char *name, struct gpio_line_desc *desc) {
  if (!desc) {
    pr_warn("%s: invalid GPIO\n", "gpiod_export_link");
    return -EINVAL;
  }
  if (!gpio_class_registered) return -ENODEV;
  // The lookup returns the device with a reference, which is dropped once the link is made.
  struct device *cdev = class_find_device(&gpio_class, nullptr, desc, match_export);
  if (!cdev) return -ENODEV;
  int ret = sysfs_create_link(&dev->kobj, &cdev->kobj, name);
  put_device(cdev);
  return ret;
}
EXPORT_SYMBOL(gpiod_export_link);

void gpiod_unexport(struct gpio_line_desc *desc) {
  if (!desc) {
    pr_warn("%s: invalid GPIO\n", "gpiod_unexport");
    return;
  }
  struct device *dev = nullptr;
  struct gpio_export_data *data = nullptr;
  mutex_lock(&gpio_sysfs_mutex);
  if (gpio_flag(desc, GPIO_LINE_EXPORTED) && gpio_class_registered) {
    dev = class_find_device(&gpio_class, nullptr, desc, match_export);
    if (dev) {
      data = data_of(dev);
      clear_bit(GPIO_LINE_EXPORTED, &desc->flags);
      // Removing the device first takes its files away, so no write to "edge" can arm the
      // interrupt again after it is released below. The reference from class_find_device keeps dev
      // valid until put_device, and data is freed after that.
      device_unregister(dev);
      mutex_lock(&data->mutex);
      if (data->edge_select) gpio_sysfs_edge_off(dev);
      mutex_unlock(&data->mutex);
    }
  }
  mutex_unlock(&gpio_sysfs_mutex);
  if (dev) {
    put_device(dev);
    kfree(data);
  }
}
EXPORT_SYMBOL(gpiod_unexport);

int gpiochip_sysfs_register(struct gpio_chip_device *gdev) {
  if (!gpio_class_registered) return 0;
  struct gpio_chip *gc = gdev->chip;
  // A chip without a parent device hangs below its own GPIO device instead.
  struct device *parent = gc->parent ? gc->parent : &gdev->dev;
  struct device *dev =
      device_create_with_groups(&gpio_class, parent, 0, gc, gpiochip_groups, "gpiochip%d", gc->base);
  if (IS_ERR(dev)) return (int)PTR_ERR(dev);
  mutex_lock(&gpio_sysfs_mutex);
  gdev->class_dev = dev;
  mutex_unlock(&gpio_sysfs_mutex);
  return 0;
}

void gpiochip_sysfs_unregister(struct gpio_chip_device *gdev) {
  if (!gdev->class_dev) return;
  device_unregister(gdev->class_dev);
  // Once class_dev is null, __gpiod_export refuses further lines of this chip with -ENODEV.
  mutex_lock(&gpio_sysfs_mutex);
  gdev->class_dev = nullptr;
  mutex_unlock(&gpio_sysfs_mutex);
  for (unsigned int i = 0; i < gdev->ngpio; i++) {
    struct gpio_line_desc *desc = &gdev->lines[i];
    // Lines requested through the "export" file have no driver that would release them, so they
    // are put here when the chip goes away.
    if (test_and_clear_bit(GPIO_LINE_SYSFS_OWNED, &desc->flags)) gpiod_put(desc);
  }
}

namespace {

int gpiolib_sysfs_init(void) {
  gpio_class.name = "gpio";
  gpio_class.directory_groups = gpio_class_groups;
  int status = class_register(&gpio_class);
  if (status < 0) return status;
  gpio_class_registered = true;
  unsigned long flags;
  spin_lock_irqsave(&gpio_list_lock, flags);
  struct gpio_chip_device *gdev;
  list_for_each_entry(gdev, &gpio_chips, list) {
    // Catches up on chips added before the class existed. Those that have a class device already,
    // have lost their chip or are not yet registered are passed over.
    if (gdev->class_dev || !gdev->chip || !device_is_registered(&gdev->dev)) continue;
    // Registering creates a device and takes a mutex, both of which may sleep, so the spinlock
    // cannot be held across the call.
    spin_unlock_irqrestore(&gpio_list_lock, flags);
    status = gpiochip_sysfs_register(gdev);
    spin_lock_irqsave(&gpio_list_lock, flags);
  }
  spin_unlock_irqrestore(&gpio_list_lock, flags);
  return status;
}
postcore_initcall(gpiolib_sysfs_init);

}  // namespace
