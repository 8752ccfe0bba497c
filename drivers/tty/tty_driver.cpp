// Terminal drivers: allocation, registration of their device-number
// ranges and line devices, line names, and the driver references.
#include "nolvo/tty.h"
#include "nolvo/cdev.h"
#include "nolvo/device.h"
#include "nolvo/kdev_t.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/kstrtox.h"
#include "nolvo/ctype.h"
#include "tty_internal.h"

// Allocates tty drivers, claims their device numbers and creates the devices of their lines.
// Allocation sizes the arrays by the flags, registration puts the driver on the tty_drivers list
// under tty_mutex, and the last reference put tears the rest down. Unregistering gives back only
// the numbers and the list entry, so a put has to follow it. With TTY_DRIVER_DYNAMIC_ALLOC a
// single character device in slot 0 serves the whole range; otherwise registering a line adds one
// for that line.
LIST_HEAD(tty_drivers);

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags) {
  // An unnumbered node carries no index in its name, so a second line would get the same name.
  if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1)) return (struct tty_driver *)ERR_PTR(-EINVAL);
  struct tty_driver *driver = (struct tty_driver *)kzalloc(sizeof(struct tty_driver), GFP_KERNEL);
  if (!driver) return (struct tty_driver *)ERR_PTR(-ENOMEM);
  driver->magic = TTY_DRIVER_MAGIC;
  refcount_set(&driver->kref, 1);
  driver->num = lines;
  driver->owner = owner;
  driver->flags = flags;
  INIT_LIST_HEAD(&driver->tty_drivers);
  unsigned int cdevs = lines;
  // With TTY_DRIVER_DEVPTS_MEM both arrays stay null, which is why later code tests saved_termios
  // before indexing it.
  if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
    driver->line_ttys = (struct tty **)kcalloc(lines, sizeof(*driver->line_ttys), GFP_KERNEL);
    driver->saved_termios = (struct ktermios **)kcalloc(lines, sizeof(*driver->saved_termios), GFP_KERNEL);
    if (!driver->line_ttys || !driver->saved_termios) goto fail;
  }
  if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
    driver->line_ports = (struct tty_port **)kcalloc(lines, sizeof(*driver->line_ports), GFP_KERNEL);
    if (!driver->line_ports) goto fail;
  } else {
    cdevs = 1;
  }
  driver->char_devices = (struct cdev **)kcalloc(cdevs, sizeof(*driver->char_devices), GFP_KERNEL);
  if (!driver->char_devices) goto fail;
  return driver;
fail:
  // The driver was zeroed, so arrays not yet allocated are null here, which kfree accepts.
  kfree(driver->line_ports);
  kfree(driver->line_ttys);
  kfree(driver->saved_termios);
  kfree(driver);
  return (struct tty_driver *)ERR_PTR(-ENOMEM);
}

void tty_set_operations(struct tty_driver *driver, const struct tty_driver_ops *ops) { driver->ops = ops; }

static void destruct_tty_driver(struct tty_driver *driver) {
  // The flag is set at the end of a successful registration. A driver that never got that far has
  // no devices or proc entry to remove, and only its memory is freed.
  if (driver->flags & TTY_DRIVER_INSTALLED) {
    for (unsigned int i = 0; i < driver->num; i++) {
      if (driver->saved_termios) {
        kfree(driver->saved_termios[i]);
        driver->saved_termios[i] = nullptr;
      }
      // A TTY_DRIVER_DYNAMIC_DEV driver registers its lines itself, so it must also unregister
      // them before the last put.
      if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) tty_unregister_device(driver, (int)i);
    }
    proc_tty_remove_driver_file(driver);
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) cdev_del(driver->char_devices[0]);
  }
  kfree(driver->char_devices);
  kfree(driver->line_ports);
  kfree(driver->line_ttys);
  kfree(driver->saved_termios);
  kfree(driver);
}

void tty_driver_kref_put(struct tty_driver *driver) {
  if (driver && refcount_dec_and_test(&driver->kref)) destruct_tty_driver(driver);
}

void put_tty_driver(struct tty_driver *driver) { tty_driver_kref_put(driver); }

// The caller must already hold a reference, and null isn't accepted here, unlike in the put.
struct tty_driver *tty_driver_kref_get(struct tty_driver *driver) {
  refcount_inc(&driver->kref);
  return driver;
}

// A character device with the tty file table for `count` numbers.
static int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count) {
  if (driver->char_devices[index]) cdev_del(driver->char_devices[index]);
  struct cdev *c = cdev_alloc();
  if (!c) return -ENOMEM;
  c->ops = &tty_fops;
  c->owner = driver->owner;
  int err = cdev_add(c, dev, count);
  if (err) {
    // A failed cdev_add leaves the reference from cdev_alloc with this function, and dropping it
    // frees the device.
    kobject_put(&c->kobj);
    return err;
  }
  driver->char_devices[index] = c;
  return 0;
}

void tty_line_name(const struct tty_driver *driver, int index, char *p, size_t size) {
  if (driver->type == TTY_DRIVER_TYPE_PTY) {
    const char *prefix = driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name;
    int n = index + driver->name_number_base;
    // Each letter spans 16 lines: with a number base of 0, index 18 of a slave driver has high
    // digit 1 and low digit 2, giving "ttyq2".
    snprintf(p, size, "%s%c%x", prefix, "pqrstuvwxyzabcde"[(n >> 4) & 0xf], n & 0xf);
  } else if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE) {
    snprintf(p, size, "%s", driver->name);
  } else {
    snprintf(p, size, "%s%d", driver->name, index + driver->name_number_base);
  }
}

// Unlike tty_line_name, this has no pty case: such a driver keeps its own name followed by a
// decimal number.
void tty_record_name(const struct tty_driver *driver, int index, char *p, size_t size) {
  if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
    snprintf(p, size, "%s", driver->name);
  else
    snprintf(p, size, "%s%d", driver->name, index + driver->name_number_base);
}

static void tty_device_release(struct device *dev) { kfree(dev); }

struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index, struct device *parent,
                                        void *drvdata, const struct sysfs_attribute_group **groups) {
  if (index >= driver->num) {
    pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, (int)index);
    return (struct device *)ERR_PTR(-EINVAL);
  }
  char name[64];
  tty_line_name(driver, (int)index, name, sizeof(name));
  struct device *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
  if (!dev) return (struct device *)ERR_PTR(-ENOMEM);
  dev_t devt = MKDEV((unsigned int)driver->major, (unsigned int)driver->minor_start) + index;
  device_initialize(dev);
  dev->devt = devt;
  dev->class_ = tty_class;
  dev->parent = parent;
  dev->release = tty_device_release;
  dev->groups = groups;
  dev_set_drvdata(dev, drvdata);
  // The add event is held back until the character device exists, so user space that reacts to it
  // can open the node.
  dev->kobj.uevent_suppress = true;
  int err = dev_set_name(dev, "%s", name);
  if (!err) err = device_add(dev);
  if (err) {
    // From device_initialize on the device is reference counted, so it is put rather than freed
    // directly, and tty_device_release frees it.
    put_device(dev);
    return (struct device *)ERR_PTR(err);
  }
  if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
    if (driver->saved_termios) {
      // Settings saved under an earlier use of this line are dropped, so that a reused number
      // doesn't inherit them.
      kfree(driver->saved_termios[index]);
      driver->saved_termios[index] = nullptr;
    }
    err = tty_cdev_add(driver, devt, index, 1);
    if (err) {
      // device_add has succeeded by now, so the device must be removed as well as put.
      device_unregister(dev);
      return (struct device *)ERR_PTR(err);
    }
  }
  dev->kobj.uevent_suppress = false;
  kobject_uevent(&dev->kobj, KOBJ_ADD);
  return dev;
}

struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *parent) {
  return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

void tty_unregister_device(struct tty_driver *driver, unsigned int index) {
  device_destroy(tty_class, MKDEV((unsigned int)driver->major, (unsigned int)driver->minor_start) + index);
  // A shared character device stays in place here, since the other lines still depend on it;
  // destruct_tty_driver removes it.
  if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) && driver->char_devices[index]) {
    cdev_del(driver->char_devices[index]);
    driver->char_devices[index] = nullptr;
  }
}

int tty_register_driver(struct tty_driver *driver) {
  dev_t dev;
  int err;
  // A major of 0 asks for a free range. The result is stored back because the line devices compute
  // their numbers from major and minor_start.
  if (!driver->major) {
    err = alloc_chrdev_region(&dev, (unsigned int)driver->minor_start, driver->num, driver->name);
    if (!err) {
      driver->major = (int)MAJOR(dev);
      driver->minor_start = (int)MINOR(dev);
    }
  } else {
    dev = MKDEV((unsigned int)driver->major, (unsigned int)driver->minor_start);
    err = register_chrdev_region(dev, driver->num, driver->name);
  }
  if (err < 0) return err;

  if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
    err = tty_cdev_add(driver, dev, 0, driver->num);
    if (err) goto release_range;
  }

  mutex_lock(&tty_mutex);
  list_add(&driver->tty_drivers, &tty_drivers);
  mutex_unlock(&tty_mutex);

  if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
    for (unsigned int i = 0; i < driver->num; i++) {
      struct device *d = tty_register_device(driver, i, nullptr);
      if (IS_ERR(d)) {
        err = (int)PTR_ERR(d);
        while (i--) tty_unregister_device(driver, i);
        goto unlink;
      }
    }
  }
  proc_tty_add_driver_file(driver);
  // Set last, because destruct_tty_driver takes it to mean that everything above is in place. A
  // failed registration is undone below instead.
  driver->flags |= TTY_DRIVER_INSTALLED;
  return 0;

unlink:
  mutex_lock(&tty_mutex);
  list_del_init(&driver->tty_drivers);
  mutex_unlock(&tty_mutex);
  if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
    cdev_del(driver->char_devices[0]);
    driver->char_devices[0] = nullptr;
  }
release_range:
  unregister_chrdev_region(dev, driver->num);
  return err;
}

// Line devices remain until the last reference is dropped. Until then major and minor_start must
// not change, since tty_unregister_device finds the devices through them.
int tty_unregister_driver(struct tty_driver *driver) {
  unregister_chrdev_region(MKDEV((unsigned int)driver->major, (unsigned int)driver->minor_start), driver->num);
  mutex_lock(&tty_mutex);
  list_del_init(&driver->tty_drivers);
  mutex_unlock(&tty_mutex);
  return 0;
}

int tty_dev_name_to_number(const char *name, dev_t *number) {
  const char *str = name;
  while (*str && !isdigit(*str)) str++;
  if (!*str) return -EINVAL;
  int index;
  // Everything from the first digit on must be a decimal number: "ttyS12" splits into a prefix of
  // 4 characters and index 12, while "ttyS1x" fails here.
  int err = kstrtoint(str, 10, &index);
  if (err) return err;
  size_t prefix_length = (size_t)(str - name);
  mutex_lock(&tty_mutex);
  struct tty_driver *p;
  list_for_each_entry(p, &tty_drivers, tty_drivers) {
    // Comparing lengths first keeps the prefix "tty" from matching a driver named "ttyS". An index
    // beyond the driver's lines doesn't end the search, as another driver may share the name.
    if (prefix_length == strlen(p->name) && !strncmp(name, p->name, prefix_length) && index >= 0 &&
        (unsigned int)index < p->num) {
      *number = MKDEV((unsigned int)p->major, (unsigned int)p->minor_start) + (unsigned int)index;
      mutex_unlock(&tty_mutex);
      return 0;
    }
  }
  mutex_unlock(&tty_mutex);
  return -ENODEV;
}
