// Minors of the shared USB major 180: interface drivers take one with a
// device in the class "usbmisc", and opening the node is routed to the
// owning driver's file operations.
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"
#include "nolvo/cdev.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"

// Lets USB interface drivers share one character major through a table that maps each minor to a
// driver's file operations. usb_register_dev claims the first free slot at or above the driver's
// base and creates the device; usb_major_open later looks that slot up and swaps the operations
// into the opened file. minor_rwsem guards the table, and init_usb_class_mutex guards a counted
// device class that appears with the first registration and goes with the last.
#define MAX_USB_MINORS 256

static const struct file_ops *usb_minors[MAX_USB_MINORS];
static DECLARE_RWSEM(minor_rwsem);
static DEFINE_MUTEX(init_usb_class_mutex);

struct usb_class_ref {
  int ref;
  struct device_class *cls;
};
static struct usb_class_ref *usb_class;

int usb_major_open(struct inode *inode, struct file *file) {
  unsigned int minor = MINOR(inode->i_rdev);
  down_read(&minor_rwsem);
  const struct file_ops *new_fops = minor < MAX_USB_MINORS ? usb_minors[minor] : nullptr;
  int err = -ENODEV;
  // The read lock is held from the lookup until the driver's open returns, so a deregistration
  // waits in down_write meanwhile. An out-of-range minor, an empty slot or a module that cannot be
  // pinned gives -ENODEV.
  if (!new_fops || !try_module_get(new_fops->owner)) goto done;
  module_put(file->f_op ? file->f_op->owner : nullptr);
  file->f_op = new_fops;
  err = file->f_op->open ? file->f_op->open(inode, file) : 0;
done:
  up_read(&minor_rwsem);
  return err;
}

static const struct file_ops usb_fops = {
    .owner = nullptr,
    .open = usb_major_open,
};

static char *usb_class_devnode(struct device *dev, u16 *mode) {
  struct usb_minor_driver *drv = (struct usb_minor_driver *)dev_get_drvdata(dev);
  if (!drv || !drv->devnode) return nullptr;
  return drv->devnode(dev, mode);
}

// Callers hold init_usb_class_mutex. When class_create fails, the holder is freed and the pointer
// reset, so the next registration tries again instead of counting up a class that does not exist.
static int init_usb_class(void) {
  if (usb_class) {
    usb_class->ref++;
    return 0;
  }
  usb_class = (struct usb_class_ref *)kmalloc(sizeof(*usb_class), GFP_KERNEL);
  if (!usb_class) {
    pr_err("class_create failed for usb devices\n");
    return -ENOMEM;
  }
  usb_class->ref = 1;
  usb_class->cls = class_create(nullptr, "usbmisc");
  if (IS_ERR(usb_class->cls)) {
    int result = (int)PTR_ERR(usb_class->cls);
    pr_err("class_create failed for usb devices\n");
    kfree(usb_class);
    usb_class = nullptr;
    return result;
  }
  usb_class->cls->devnode = usb_class_devnode;
  return 0;
}

static void release_usb_class(void) {
  if (--usb_class->ref) return;
  class_destroy(usb_class->cls);
  kfree(usb_class);
  usb_class = nullptr;
}

static void destroy_usb_class(void) {
  mutex_lock(&init_usb_class_mutex);
  if (usb_class) release_usb_class();
  mutex_unlock(&init_usb_class_mutex);
}

int usb_major_init(void) {
  int error = __register_chrdev(USB_MAJOR, 0, MAX_USB_MINORS, "usb", &usb_fops);
  if (error) pr_err("Unable to get major %d for usb devices\n", USB_MAJOR);
  return error;
}

void usb_major_cleanup(void) { __unregister_chrdev(USB_MAJOR, 0, MAX_USB_MINORS, "usb"); }

int usb_register_dev(struct usb_interface *intf, struct usb_minor_driver *class_driver) {
  if (!class_driver->fops) return -EINVAL;
  if (intf->minor >= 0) return -EADDRINUSE;

  mutex_lock(&init_usb_class_mutex);
  int retval = init_usb_class();
  mutex_unlock(&init_usb_class_mutex);
  if (retval) return retval;

  int minor_base = class_driver->minor_base < 0 ? 0 : class_driver->minor_base;
  int minor;
  down_write(&minor_rwsem);
  for (minor = minor_base; minor < MAX_USB_MINORS; minor++) {
    if (usb_minors[minor]) continue;
    usb_minors[minor] = class_driver->fops;
    intf->minor = minor;
    break;
  }
  up_write(&minor_rwsem);
  // The minor was negative on entry, so it is still negative only if the loop found no free slot.
  // The class reference taken above is then given back.
  if (intf->minor < 0) {
    destroy_usb_class();
    return -EXFULL;
  }

  char name[20];
  // The number in the name counts from the driver's base, not from zero: with the name "usb/lp%d",
  // base 16 and minor 18 the result is "usb/lp2", and the part after the last slash, "lp2", names
  // the device.
  snprintf(name, sizeof(name), class_driver->name, minor - minor_base);
  const char *temp = strrchr(name, '/');
  temp = temp ? temp + 1 : name;
  intf->usb_dev = device_create(usb_class->cls, &intf->dev, MKDEV(USB_MAJOR, (unsigned int)minor), class_driver,
                                "%s", temp);
  if (IS_ERR(intf->usb_dev)) {
    int err = (int)PTR_ERR(intf->usb_dev);
    down_write(&minor_rwsem);
    usb_minors[minor] = nullptr;
    intf->minor = -1;
    up_write(&minor_rwsem);
    intf->usb_dev = nullptr;
    destroy_usb_class();
    return err;
  }
  return 0;
}

void usb_deregister_dev(struct usb_interface *intf, struct usb_minor_driver *) {
  if (intf->minor == -1) return;
  // The device goes first, while its slot is still taken, so that no other registration can be
  // given the same device number before the old device is gone.
  device_destroy(usb_class->cls, MKDEV(USB_MAJOR, (unsigned int)intf->minor));
  down_write(&minor_rwsem);
  usb_minors[intf->minor] = nullptr;
  up_write(&minor_rwsem);
  intf->usb_dev = nullptr;
  intf->minor = -1;
  destroy_usb_class();
}
