// The GPIO library's spine: registering and removing chips in the global
// number space 0..511, their chip devices on the bus "gpio", line
// descriptors and names, claiming and releasing lines, own lines and hogs,
// the bridge to pin-controller ranges, start-up and the debugfs file "gpio".
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/cdev.h"
#include "nolvo/debugfs.h"
#include "nolvo/dump_stack.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fwnode.h"
#include "nolvo/gpio_acpi.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/mm_util.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/pinctrl_provider.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "gpiolib.h"

// Keeps one list of registered chips, sorted by base, and serves lookups by number, by name or by
// a match callback from it. Registration builds a chip device, reserves its numbers under
// gpio_list_lock, then fills in names, directions, pin ranges, hogs and interrupts, and publishes
// the device once gpio_core_ready is set. Consumers, own lines and hogs share one claim and one
// release path, both built around the REQUESTED flag. Removal detaches the driver's chip at once,
// but the chip device stays on the list until its last reference is dropped. The list lock is a
// spinlock, so it is let go around driver callbacks that may sleep.
DEFINE_SPINLOCK(gpio_list_lock);
// Sorted by base and free of overlaps; both range allocation and insertion rely on that order. A
// removed chip stays here with a null chip pointer until gpiodevice_release runs, so a walker that
// needs the driver's side has to test gdev->chip.
LIST_HEAD(gpio_chips);
// False until gpiolib_dev_init has registered the bus. Chips added before then are only listed,
// and their device setup is done by that function.
bool gpio_core_ready;

namespace {

// Supplies the N in the device name "gpiochipN". It is independent of the line numbers: the first
// chip may be gpiochip0 and yet own GPIOs 480..511.
DEFINE_IDA(gpio_ida);
// Guards gpio_hogs and serialises hogging. It is a mutex because claiming a line under it can call
// a driver's request callback, which may sleep. It is taken before gpio_list_lock, not inside it.
DEFINE_MUTEX(gpio_hogs_lock);
LIST_HEAD(gpio_hogs);
dev_t gpio_devt;

struct bus_type gpio_bus_type = {.name = "gpio"};

// Both macros read the label through gc->chip_device, so they work only between the label's
// allocation and the point where chip_device is cleared. The early checks in registration
// therefore print gc->label directly.
#define chip_err(gc, fmt, ...) dev_err(&(gc)->chip_device->dev, "(%s): " fmt, (gc)->chip_device->label, ##__VA_ARGS__)
#define chip_warn(gc, fmt, ...) dev_warn(&(gc)->chip_device->dev, "(%s): " fmt, (gc)->chip_device->label, ##__VA_ARGS__)

// Runs on the last put of the chip device. Only here does the chip leave the list, so its number
// range and id stay reserved while a consumer still holds a line. It takes gpio_list_lock itself,
// so the final put_device must not happen with that lock held.
void gpiodevice_release(struct device *dev) {
  struct gpio_chip_device *gdev = container_of(dev, struct gpio_chip_device, dev);
  unsigned long flags;
  spin_lock_irqsave(&gpio_list_lock, flags);
  list_del(&gdev->list);
  spin_unlock_irqrestore(&gpio_list_lock, flags);
  ida_free(&gpio_ida, (unsigned int)gdev->id);
  // The label came from kstrdup_const, which may hand back a read-only constant instead of a heap
  // copy, so plain kfree would be wrong here.
  kfree_const(gdev->label);
  kfree(gdev->lines);
  kfree(gdev);
}

// Step 4: the highest free range of ngpio numbers, or -28.
int gpiochip_find_base(int ngpio) {
  int base = GPIO_NUMBER_SPACE - ngpio;
  struct gpio_chip_device *gdev;
  list_for_each_entry_reverse(gdev, &gpio_chips, list) {
    if (gdev->base + gdev->ngpio <= base) break;
    base = gdev->base - ngpio;
  }
  // A chip that fits nowhere drives the candidate below zero: 600 lines give 512 - 600 = -88.
  if (base < 0 || base >= GPIO_NUMBER_SPACE) {
    pr_err("%s: cannot find free range\n", "gpiochip_find_base");
    return -ENOSPC;
  }
  return base;
}

// Step 5: insert keeping the list sorted by base, or -16 on overlap.
int gpiodev_add_to_list(struct gpio_chip_device *gdev) {
  if (list_empty(&gpio_chips)) {
    list_add_tail(&gdev->list, &gpio_chips);
    return 0;
  }
  struct gpio_chip_device *first = list_first_entry(&gpio_chips, struct gpio_chip_device, list);
  if (gdev->base + gdev->ngpio <= first->base) {
    list_add(&gdev->list, &gpio_chips);
    return 0;
  }
  struct gpio_chip_device *last = list_last_entry(&gpio_chips, struct gpio_chip_device, list);
  if (last->base + last->ngpio <= gdev->base) {
    list_add_tail(&gdev->list, &gpio_chips);
    return 0;
  }
  struct gpio_chip_device *prev, *next;
  list_for_each_entry(prev, &gpio_chips, list) {
    // The last chip's successor is the list head, which is not embedded in a chip device, so the
    // loop must stop before converting it.
    if (prev->list.next == &gpio_chips) break;
    next = list_entry(prev->list.next, struct gpio_chip_device, list);
    if (prev->base + prev->ngpio <= gdev->base && gdev->base + gdev->ngpio <= next->base) {
      list_add(&gdev->list, &prev->list);
      return 0;
    }
  }
  dev_err(&gdev->dev, "GPIO integer space overlap, cannot add chip\n");
  return -EBUSY;
}

// The lookup covers this chip too, as it is already listed, but its own names are still null
// during the first loop. A duplicate inside gc->names therefore gives no warning. A collision is
// only reported: the name is set anyway, and gpio_line_by_name returns the match on the chip with
// the lowest base. The lookup takes the list lock, so call this without it.
void gpiochip_set_desc_names(struct gpio_chip *gc) {
  struct gpio_chip_device *gdev = gc->chip_device;
  for (unsigned int i = 0; i < gc->ngpio; i++) {
    if (gc->names[i] && gpio_line_by_name(gc->names[i]))
      dev_warn(&gdev->dev, "Detected name collision for GPIO name '%s'\n", gc->names[i]);
  }
  for (unsigned int i = 0; i < gc->ngpio; i++) gdev->lines[i].name = gc->names[i];
}

// The names come from the firmware node, in two reads: the first, with no buffer, only yields the
// count. A missing node or property is not an error and leaves the lines unnamed. Unlike
// gpiochip_set_desc_names, this does not look for collisions.
int devprop_gpiochip_set_names(struct gpio_chip *gc) {
  struct gpio_chip_device *gdev = gc->chip_device;
  struct fwnode_handle *fwnode = gdev->dev.fwnode;
  if (!fwnode) return 0;
  int count = fwnode_property_read_string_array(fwnode, "gpio-line-names", nullptr, 0);
  if (count < 0) return 0;
  if (count > gdev->ngpio) {
    dev_warn(&gdev->dev, "gpio-line-names is length %d but should be at most length %d", count, gdev->ngpio);
    // Trimming protects the lines array in the loop below: 40 names for a 32-line chip would
    // otherwise write past its end.
    count = gdev->ngpio;
  }
  const char **names = (const char **)kcalloc((size_t)count, sizeof(*names), GFP_KERNEL);
  if (!names) return -ENOMEM;
  int ret = fwnode_property_read_string_array(fwnode, "gpio-line-names", names, (size_t)count);
  if (ret < 0) {
    dev_warn(&gdev->dev, "failed to read GPIO line names\n");
    kfree(names);
    return ret;
  }
  for (int i = 0; i < count; i++) gdev->lines[i].name = names[i];
  // Only the array of pointers is freed. The descriptors go on pointing at the strings themselves,
  // which must outlive them.
  kfree(names);
  return 0;
}

// The mask starts with every line valid and the driver's callback removes the unusable ones.
// Without a callback no mask exists, which gpiochip_line_is_valid reads as every line being
// usable.
int gpiochip_alloc_valid_mask(struct gpio_chip *gc) {
  if (!gc->mark_valid_lines) return 0;
  gc->valid_mask = bitmap_alloc(gc->ngpio, GFP_KERNEL);
  if (!gc->valid_mask) return -ENOMEM;
  bitmap_fill(gc->valid_mask, gc->ngpio);
  gc->mark_valid_lines(gc, gc->valid_mask, gc->ngpio);
  return 0;
}

void gpiochip_free_valid_mask(struct gpio_chip *gc) {
  bitmap_free(gc->valid_mask);
  // Cleared so that later validity checks see no mask rather than freed memory.
  gc->valid_mask = nullptr;
}

// Must run while gdev->chip is still set, since gpio_line_release reads the driver's free callback
// through it. Own lines that a driver claimed without hogging lack the HOGGED flag and are left to
// the driver.
void gpiochip_free_hogs(struct gpio_chip *gc) {
  struct gpio_chip_device *gdev = gc->chip_device;
  for (unsigned int i = 0; i < gdev->ngpio; i++)
    if (gpio_flag(&gdev->lines[i], GPIO_LINE_HOGGED)) gpiochip_free_own_desc(&gdev->lines[i]);
}

void gpiochip_machine_hog(struct gpio_chip *gc, struct gpio_hog_entry *hog) {
  struct gpio_line_desc *desc = gpiochip_get_desc(gc, hog->line_offset);
  if (IS_ERR(desc)) {
    chip_err(gc, "%s: unable to get GPIO desc: %ld\n", "gpiochip_machine_hog", PTR_ERR(desc));
    return;
  }
  // An entry can be reached twice: gpiod_add_hogs may find a chip that is listed but has not yet
  // come to its own gpiochip_machine_hogs call. The second visit ends here instead of failing with
  // -EBUSY.
  if (gpio_flag(desc, GPIO_LINE_HOGGED)) return;
  int ret = gpio_hog_line(desc, hog->line_name, hog->lookup_flags, hog->request_flags);
  // A hog that cannot be claimed is logged and dropped; it does not make the chip's registration
  // fail.
  if (ret < 0)
    pr_err("gpio-%d (%s): %s: unable to hog GPIO line (%s:%u): %d\n", gpio_desc_number(desc),
           desc->label ? desc->label : "?", "gpiochip_machine_hog", hog->chip_label, hog->line_offset, ret);
}

void gpiochip_machine_hogs(struct gpio_chip *gc) {
  mutex_lock(&gpio_hogs_lock);
  struct gpio_hog_entry *hog;
  list_for_each_entry(hog, &gpio_hogs, list)
    if (!strcmp(gc->chip_device->label, hog->chip_label)) gpiochip_machine_hog(gc, hog);
  mutex_unlock(&gpio_hogs_lock);
}

// Step 14: the device in the device model and its sysfs class device.
int gpiochip_setup_dev(struct gpio_chip_device *gdev) {
  int ret = device_add(&gdev->dev);
  if (ret) return ret;
  ret = gpiochip_sysfs_register(gdev);
  if (ret) {
    // Undoes device_add, so a failure leaves the device unregistered and the caller has nothing of
    // this step to reverse.
    device_del(&gdev->dev);
    return ret;
  }
  // The hook is null until both steps have succeeded. A chip that never got this far has it
  // installed by gpiochip_remove or by the late error path of registration, just before the final
  // put.
  gdev->dev.release = gpiodevice_release;
  return 0;
}

}  // namespace

// ---- registration ----------------------------------------------------------------------------------

int gpiochip_add_data_with_key(struct gpio_chip *gc, void *data, void *lock_key, void *request_key) {
  unsigned long flags;
  int ret = 0;
  int base = gc->base;
  struct gpio_chip_device *gdev = (struct gpio_chip_device *)kzalloc(sizeof(*gdev), GFP_KERNEL);
  if (!gdev) return -ENOMEM;
  gdev->dev.bus = &gpio_bus_type;
  gdev->chip = gc;
  gc->chip_device = gdev;
  if (gc->parent) {
    gdev->dev.parent = gc->parent;
    gdev->dev.fwnode = gc->parent->fwnode;
  }
  gdev->id = ida_alloc(&gpio_ida, GFP_KERNEL);
  if (gdev->id < 0) {
    ret = gdev->id;
    goto err_free_gdev;
  }
  ret = dev_set_name(&gdev->dev, "gpiochip%d", gdev->id);
  if (ret) goto err_free_ida;
  // This gives the device its first reference, which belongs to the registration and is dropped in
  // gpiochip_remove or in the late error path.
  device_initialize(&gdev->dev);
  dev_set_drvdata(&gdev->dev, gdev);
  // This is the module gpiod_request pins for each consumer. The parent's driver is preferred, and
  // gc->owner serves chips without a bound parent.
  if (gc->parent && gc->parent->driver)
    gdev->owner = gc->parent->driver->owner;
  else
    gdev->owner = gc->owner;
  INIT_LIST_HEAD(&gdev->list);

  // A chip with zero lines still gets one element, so a null result can only mean lack of memory
  // and the zero-line case reaches its own -EINVAL below.
  gdev->lines = (struct gpio_line_desc *)kcalloc(gc->ngpio ? gc->ngpio : 1, sizeof(*gdev->lines), GFP_KERNEL);
  if (!gdev->lines) {
    ret = -ENOMEM;
    goto err_free_dev_name;
  }
  if (gc->ngpio == 0) {
    dev_err(&gdev->dev, "(%s): tried to insert a GPIO chip with zero lines\n", gc->label ? gc->label : "unknown");
    ret = -EINVAL;
    goto err_free_descs;
  }
  if (gc->ngpio > GPIO_NUMBER_SPACE)
    dev_warn(&gdev->dev, "(%s): line cnt %u is greater than fast path cnt %u\n", gc->label ? gc->label : "unknown",
             (unsigned int)gc->ngpio, (unsigned int)GPIO_NUMBER_SPACE);
  gdev->label = kstrdup_const(gc->label ? gc->label : "unknown", GFP_KERNEL);
  if (!gdev->label) {
    ret = -ENOMEM;
    goto err_free_descs;
  }
  gdev->ngpio = gc->ngpio;
  gdev->data = data;

  // The lock spans both finding a base and inserting the chip, so two chips registering at once
  // cannot be given the same range.
  spin_lock_irqsave(&gpio_list_lock, flags);
  if (base < 0) {
    ret = gpiochip_find_base(gc->ngpio);
    if (ret < 0) {
      spin_unlock_irqrestore(&gpio_list_lock, flags);
      goto err_free_label;
    }
    base = ret;
    // Written back because the generic pin-control helpers compute global numbers from gc->base.
    gc->base = base;
  }
  gdev->base = base;
  ret = gpiodev_add_to_list(gdev);
  if (ret) {
    spin_unlock_irqrestore(&gpio_list_lock, flags);
    goto err_free_label;
  }
  // Set before the lock is dropped: from then on a lookup can return one of these lines, and its
  // users follow chip_device without a check.
  for (unsigned int i = 0; i < gc->ngpio; i++) gdev->lines[i].chip_device = gdev;
  spin_unlock_irqrestore(&gpio_list_lock, flags);

  blocking_notifier_head_init(&gdev->notifier);
  INIT_LIST_HEAD(&gdev->pin_ranges);

  if (gc->names)
    gpiochip_set_desc_names(gc);
  else {
    ret = devprop_gpiochip_set_names(gc);
    if (ret) goto err_remove_from_list;
  }
  ret = gpiochip_alloc_valid_mask(gc);
  if (ret) goto err_remove_from_list;

  for (unsigned int i = 0; i < gc->ngpio; i++) {
    struct gpio_line_desc *desc = &gdev->lines[i];
    // get_direction returns 0 for output, so the negation sets the flag for outputs only; a
    // negative error counts as input. When the hardware cannot be asked, a chip with no
    // direction_input callback is taken to be output-only.
    if (gc->get_direction && gpiochip_line_is_valid(gc, i))
      assign_bit(GPIO_LINE_IS_OUTPUT, &desc->flags, !gc->get_direction(gc, i));
    else
      assign_bit(GPIO_LINE_IS_OUTPUT, &desc->flags, !gc->direction_input);
  }

  // Comes before the hogs. Claiming a hog may call gpiochip_generic_request, which does nothing
  // while the range list is empty, so the pin controller would not be told about the hogged pin.
  if (gc->add_pin_ranges) {
    ret = gc->add_pin_ranges(gc);
    if (ret) goto err_remove_pin_ranges;
  }

  acpi_gpio_chip_attach(gc);
  gpiochip_machine_hogs(gc);

  ret = gpio_irq_valid_mask_init(gc);
  if (ret) goto err_free_hogs;
  if (gc->irq.hw_init) {
    ret = gc->irq.hw_init(gc);
    if (ret) goto err_remove_irq;
  }
  ret = gpio_add_irq_block(gc, lock_key, request_key);
  if (ret) goto err_remove_irq;

  // Comes last, so the device appears in the device model only when its lines, hogs and interrupts
  // are in place.
  if (gpio_core_ready) {
    ret = gpiochip_setup_dev(gdev);
    if (ret) goto err_remove_irq;
  }
  return 0;

err_remove_irq:
  gpio_remove_irq_block(gc);
err_free_hogs:
  acpi_gpio_chip_detach(gc);
  gpiochip_free_hogs(gc);
err_remove_pin_ranges:
  gpiochip_remove_pin_ranges(gc);
  gpiochip_free_valid_mask(gc);
err_remove_from_list:
  // Once listed, the chip may be held by a reader (the debugfs listing) or
  // by a consumer that found one of its lines: it goes as a removed chip
  // does, its last reference taking it off the list and freeing it.
  gdev->chip = nullptr;
  gdev->data = nullptr;
  pr_err("%s: GPIOs %d..%d (%s) failed to register, %d\n", "gpiochip_add_data_with_key", base,
         base + (int)gc->ngpio - 1, gc->label ? gc->label : "generic", ret);
  gc->chip_device = nullptr;
  gdev->dev.release = gpiodevice_release;
  // May free gdev at once, so nothing after this line may touch it. If someone else holds a
  // reference, the range stays occupied until they let go.
  put_device(&gdev->dev);
  return ret;
// From here on the chip was not listed and nobody else can hold it, so its parts are freed
// directly and the release hook is not used. That includes the name allocated by dev_set_name.
err_free_label:
  kfree_const(gdev->label);
err_free_descs:
  kfree(gdev->lines);
err_free_dev_name:
  kfree(gdev->dev.kobj.name);
  gdev->dev.kobj.name = nullptr;
err_free_ida:
  ida_free(&gpio_ida, (unsigned int)gdev->id);
err_free_gdev:
  pr_err("%s: GPIOs %d..%d (%s) failed to register, %d\n", "gpiochip_add_data_with_key", base,
         base + (int)gc->ngpio - 1, gc->label ? gc->label : "generic", ret);
  gc->chip_device = nullptr;
  kfree(gdev);
  return ret;
}
EXPORT_SYMBOL(gpiochip_add_data_with_key);

// The order matters. Hogs go first, while the free callback is reachable through gdev->chip and
// the pin ranges still exist for gpiochip_generic_free. Then the chip pointer is cleared, so
// gpiochip_find skips the device and gpiod_to_chip returns null. gc->chip_device is cleared near
// the end because the helpers in between use it.
void gpiochip_remove(struct gpio_chip *gc) {
  struct gpio_chip_device *gdev = gc->chip_device;
  unsigned long flags;
  gpiochip_sysfs_unregister(gdev);
  gpiochip_free_hogs(gc);
  gdev->chip = nullptr;
  gpio_remove_irq_block(gc);
  acpi_gpio_chip_detach(gc);
  gpiochip_remove_pin_ranges(gc);
  gpiochip_free_valid_mask(gc);
  gdev->data = nullptr;
  bool busy = false;
  spin_lock_irqsave(&gpio_list_lock, flags);
  // A claimed line has a non-null label, "?" if none was given, so the label alone shows that it
  // is in use. Removal goes ahead regardless, with only a message.
  for (unsigned int i = 0; i < gdev->ngpio; i++)
    if (gdev->lines[i].label) busy = true;
  spin_unlock_irqrestore(&gpio_list_lock, flags);
  if (busy) dev_crit(&gdev->dev, "REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED\n");
  // Not true for a chip removed before gpiolib_dev_init ran or whose device setup failed there;
  // device_del would then undo an add that did not happen.
  if (device_is_registered(&gdev->dev)) device_del(&gdev->dev);
  if (!gdev->dev.release) gdev->dev.release = gpiodevice_release;
  gc->chip_device = nullptr;
  put_device(&gdev->dev);
}
EXPORT_SYMBOL(gpiochip_remove);

namespace {
void devm_gpio_chip_release(void *data) { gpiochip_remove((struct gpio_chip *)data); }
}  // namespace

int devm_gpiochip_add_data_with_key(struct device *dev, struct gpio_chip *gc, void *data, void *lock_key,
                                    void *request_key) {
  int ret = gpiochip_add_data_with_key(gc, data, lock_key, request_key);
  if (ret < 0) return ret;
  ret = devm_add_action(dev, devm_gpio_chip_release, gc);
  // Without the action nothing would remove the chip when dev goes away, so the registration is
  // undone at once and the error returned.
  if (ret) gpiochip_remove(gc);
  return ret;
}
EXPORT_SYMBOL(devm_gpiochip_add_data_with_key);

// Valid only while the chip is registered, as it goes through gc->chip_device, which removal
// clears.
void *gpiochip_get_data(struct gpio_chip *gc) { return gc->chip_device->data; }
EXPORT_SYMBOL(gpiochip_get_data);

// The match callback runs under a spinlock with interrupts off, so it must not sleep or call
// anything here that takes gpio_list_lock. A non-zero return ends the search. The chip is returned
// without a reference, so the caller must make sure it is not removed meanwhile.
struct gpio_chip *gpiochip_find(void *data, int (*match)(struct gpio_chip *gc, void *data)) {
  unsigned long flags;
  struct gpio_chip *found = nullptr;
  spin_lock_irqsave(&gpio_list_lock, flags);
  struct gpio_chip_device *gdev;
  list_for_each_entry(gdev, &gpio_chips, list) {
    if (gdev->chip && match(gdev->chip, data)) {
      found = gdev->chip;
      break;
    }
  }
  spin_unlock_irqrestore(&gpio_list_lock, flags);
  return found;
}
EXPORT_SYMBOL(gpiochip_find);

// ---- lines -----------------------------------------------------------------------------------------

struct gpio_line_desc *gpiochip_get_desc(struct gpio_chip *gc, unsigned int offset) {
  struct gpio_chip_device *gdev = gc->chip_device;
  if (offset >= gdev->ngpio) return (struct gpio_line_desc *)ERR_PTR(-EINVAL);
  return &gdev->lines[offset];
}
EXPORT_SYMBOL(gpiochip_get_desc);

struct gpio_line_desc *gpio_to_desc(unsigned int gpio) {
  struct gpio_line_desc *found = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&gpio_list_lock, flags);
  struct gpio_chip_device *gdev;
  list_for_each_entry(gdev, &gpio_chips, list) {
    // For a chip at base 480 with 32 lines, GPIO 485 passes (480 <= 485 < 512) and gives lines[5].
    if (gdev->base <= (int)gpio && (int)gpio < gdev->base + gdev->ngpio) {
      found = &gdev->lines[gpio - (unsigned int)gdev->base];
      break;
    }
  }
  spin_unlock_irqrestore(&gpio_list_lock, flags);
  // A number inside the space that no chip owns returns null quietly; only one outside it, such as
  // 512, also warns.
  if (!found && gpio >= (unsigned int)GPIO_NUMBER_SPACE) WARN(1, "invalid GPIO %d\n", (int)gpio);
  return found;
}
EXPORT_SYMBOL(gpio_to_desc);

int desc_to_gpio(const struct gpio_line_desc *desc) { return gpio_desc_number(desc); }
EXPORT_SYMBOL(desc_to_gpio);

// Null for a line whose chip has been removed, even though the descriptor is still in memory.
struct gpio_chip *gpiod_to_chip(const struct gpio_line_desc *desc) {
  if (!desc || !desc->chip_device) return nullptr;
  return desc->chip_device->chip;
}
EXPORT_SYMBOL(gpiod_to_chip);

const char *gpiochip_is_requested(struct gpio_chip *gc, unsigned int offset) {
  if (offset >= gc->ngpio) return nullptr;
  struct gpio_line_desc *desc = &gc->chip_device->lines[offset];
  // The flag decides, so null means free or out of range, and a line claimed without a label gives
  // "?".
  if (!gpio_flag(desc, GPIO_LINE_REQUESTED)) return nullptr;
  return desc->label;
}
EXPORT_SYMBOL(gpiochip_is_requested);

bool gpiochip_line_is_irq(struct gpio_chip *gc, unsigned int offset) {
  return offset < gc->ngpio && gpio_flag(&gc->chip_device->lines[offset], GPIO_LINE_USED_AS_IRQ);
}
EXPORT_SYMBOL(gpiochip_line_is_irq);
bool gpiochip_line_is_open_drain(struct gpio_chip *gc, unsigned int offset) {
  return offset < gc->ngpio && gpio_flag(&gc->chip_device->lines[offset], GPIO_LINE_OPEN_DRAIN);
}
EXPORT_SYMBOL(gpiochip_line_is_open_drain);
bool gpiochip_line_is_open_source(struct gpio_chip *gc, unsigned int offset) {
  return offset < gc->ngpio && gpio_flag(&gc->chip_device->lines[offset], GPIO_LINE_OPEN_SOURCE);
}
EXPORT_SYMBOL(gpiochip_line_is_open_source);
bool gpiochip_line_is_persistent(struct gpio_chip *gc, unsigned int offset) {
  if (offset >= gc->ngpio) return false;
  return !gpio_flag(&gc->chip_device->lines[offset], GPIO_LINE_TRANSITORY);
}
EXPORT_SYMBOL(gpiochip_line_is_persistent);
// Without a mask the offset is not range-checked: any offset counts as valid.
bool gpiochip_line_is_valid(const struct gpio_chip *gc, unsigned int offset) {
  if (!gc->valid_mask) return true;
  return offset < gc->ngpio && test_bit(offset, gc->valid_mask);
}
EXPORT_SYMBOL(gpiochip_line_is_valid);

// A linear search in order of base, so the lowest-numbered line wins if names repeat.
struct gpio_line_desc *gpio_line_by_name(const char *name) {
  if (!name) return nullptr;
  struct gpio_line_desc *found = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&gpio_list_lock, flags);
  struct gpio_chip_device *gdev;
  list_for_each_entry(gdev, &gpio_chips, list) {
    for (unsigned int i = 0; i < gdev->ngpio; i++) {
      if (gdev->lines[i].name && !strcmp(gdev->lines[i].name, name)) {
        found = &gdev->lines[i];
        goto out;
      }
    }
  }
out:
  spin_unlock_irqrestore(&gpio_list_lock, flags);
  return found;
}

// The notifier chain is a blocking one, so call this from a context that may sleep and without
// gpio_list_lock.
void gpio_notify(struct gpio_line_desc *desc, unsigned long event) {
  blocking_notifier_call_chain(&desc->chip_device->notifier, event, desc);
}

// Takes no module or device reference; gpiod_request adds those for outside consumers. The label
// is copied before locking because a GFP_KERNEL allocation may sleep.
int gpio_line_claim(struct gpio_line_desc *desc, const char *label) {
  struct gpio_chip *gc = desc->chip_device->chip;
  unsigned long flags;
  int ret = 0;
  const char *copy = nullptr;
  if (label) {
    copy = kstrdup_const(label, GFP_KERNEL);
    if (!copy) return -ENOMEM;
  }
  spin_lock_irqsave(&gpio_list_lock, flags);
  // The atomic test-and-set is what decides ownership. The flag is already set when the lock is
  // dropped for the driver's callback, so a second claimer gets -EBUSY meanwhile.
  if (test_and_set_bit(GPIO_LINE_REQUESTED, &desc->flags)) {
    spin_unlock_irqrestore(&gpio_list_lock, flags);
    kfree_const(copy);
    return -EBUSY;
  }
  desc->label = copy ? copy : "?";
  if (gc->request) {
    spin_unlock_irqrestore(&gpio_list_lock, flags);
    unsigned int offset = gpio_desc_offset(desc);
    // The valid mask is consulted only on chips that have a request callback.
    ret = gpiochip_line_is_valid(gc, offset) ? gc->request(gc, offset) : -EINVAL;
    spin_lock_irqsave(&gpio_list_lock, flags);
    if (ret < 0) {
      // A refused claim must leave no label behind, since gpiochip_remove reads a label as a line
      // in use.
      desc->label = nullptr;
      kfree_const(copy);
      clear_bit(GPIO_LINE_REQUESTED, &desc->flags);
      spin_unlock_irqrestore(&gpio_list_lock, flags);
      return ret;
    }
  }
  spin_unlock_irqrestore(&gpio_list_lock, flags);
  if (gc->get_direction) gpiod_get_direction(desc);
  return ret;
}

int gpiod_request(struct gpio_line_desc *desc, const char *label) {
  int ret = gpio_validate_desc(desc, "gpiod_request");
  // A zero from the validation is turned into -EINVAL, so that a caller does not mistake a line
  // that was not claimed for success.
  if (ret <= 0) return ret ? ret : -EINVAL;
  struct gpio_chip_device *gdev = desc->chip_device;
  // Pinned before the claim, because the claim may call into the driver's code. If the module
  // cannot be pinned, the caller is told to retry later.
  if (!try_module_get(gdev->owner)) return -EPROBE_DEFER;
  ret = gpio_line_claim(desc, label);
  if (ret < 0)
    module_put(gdev->owner);
  else
    get_device(&gdev->dev);
  return ret;
}

bool gpio_line_release(struct gpio_line_desc *desc) {
  bool ret = false;
  unsigned long flags;
  gpiod_unexport(desc);
  spin_lock_irqsave(&gpio_list_lock, flags);
  struct gpio_chip *gc = desc->chip_device->chip;
  // A line of a removed chip is still released, so that the last put of
  // its consumer drops the references that keep the chip device alive.
  if (gpio_flag(desc, GPIO_LINE_REQUESTED)) {
    // The REQUESTED flag stays set while the lock is dropped, so nobody can claim the line until
    // the driver has finished freeing it.
    if (gc && gc->free) {
      spin_unlock_irqrestore(&gpio_list_lock, flags);
      gc->free(gc, gpio_desc_offset(desc));
      spin_lock_irqsave(&gpio_list_lock, flags);
    }
    const char *label = desc->label;
    desc->label = nullptr;
    // "?" is the literal stored by gpio_line_claim when there was no label, not a copy, so it is
    // not freed.
    if (label && strcmp(label, "?")) kfree_const(label);
    static constexpr unsigned int cleared[] = {
        GPIO_LINE_ACTIVE_LOW, GPIO_LINE_REQUESTED,  GPIO_LINE_OPEN_DRAIN,    GPIO_LINE_OPEN_SOURCE, GPIO_LINE_PULL_UP,
        GPIO_LINE_PULL_DOWN,  GPIO_LINE_BIAS_DISABLE, 16, 17, GPIO_LINE_HOGGED};
    // Resets the settings of this use so that they do not leak into the next claim.
    // GPIO_LINE_IS_OUTPUT is not in the table, so the recorded direction survives.
    for (unsigned int bit : cleared) clear_bit(bit, &desc->flags);
    ret = true;
  }
  spin_unlock_irqrestore(&gpio_list_lock, flags);
  // Sent after unlocking, because the blocking chain may sleep, and only if the line really was
  // claimed.
  if (ret) gpio_notify(desc, GPIO_LINE_CHANGED_RELEASED);
  return ret;
}

// For a chip's driver to use its own lines. It goes straight to gpio_line_claim, so the driver
// does not pin its own module, which would keep it from being unloaded. Pair it with
// gpiochip_free_own_desc.
struct gpio_line_desc *gpiochip_request_own_desc(struct gpio_chip *gc, unsigned int offset, const char *label,
                                                 unsigned long lookup_flags, int request_flags) {
  struct gpio_line_desc *desc = gpiochip_get_desc(gc, offset);
  if (IS_ERR(desc)) {
    chip_err(gc, "failed to get GPIO descriptor\n");
    return desc;
  }
  int ret = gpio_line_claim(desc, label);
  if (ret < 0) return (struct gpio_line_desc *)ERR_PTR(ret);
  ret = gpio_apply_lookup_flags(desc, label, lookup_flags, request_flags);
  if (ret) {
    chip_err(gc, "setup of own GPIO %s failed\n", label);
    // Setup failed after the claim succeeded, so the line must be given back or it would stay
    // busy.
    gpio_line_release(desc);
    return (struct gpio_line_desc *)ERR_PTR(ret);
  }
  return desc;
}
EXPORT_SYMBOL(gpiochip_request_own_desc);

void gpiochip_free_own_desc(struct gpio_line_desc *desc) {
  if (desc) gpio_line_release(desc);
}
EXPORT_SYMBOL(gpiochip_free_own_desc);

int gpio_hog_line(struct gpio_line_desc *desc, const char *name, unsigned long lookup_flags, int request_flags) {
  struct gpio_chip *gc = desc->chip_device->chip;
  unsigned int offset = gpio_desc_offset(desc);
  struct gpio_line_desc *local = gpiochip_request_own_desc(gc, offset, name, lookup_flags, request_flags);
  if (IS_ERR(local)) {
    int ret = (int)PTR_ERR(local);
    pr_err("requesting hog GPIO %s (chip %s, offset %d) failed, %d\n", name, gc->label ? gc->label : "",
           (int)offset, ret);
    return ret;
  }
  // This flag is how gpiochip_free_hogs finds the line later; gpio_line_release clears it again.
  set_bit(GPIO_LINE_HOGGED, &desc->flags);
  bool out = gpio_flag(desc, GPIO_LINE_IS_OUTPUT);
  pr_info("gpio-%d (%s): hogged as %s%s\n", gpio_desc_number(desc), desc->label ? desc->label : "?",
          out ? "output" : "input", out ? ((request_flags & GPIOD_FLAGS_BIT_DIR_VAL) ? "/high" : "/low") : "");
  return 0;
}

// The array ends at the first entry with a null chip_label. Entries are linked into gpio_hogs in
// place and stay there, so the array must remain allocated. Each is queued before the chip is
// looked up: a chip already listed is hogged now, a later one finds the entry when it registers.
void gpiod_add_hogs(struct gpio_hog_entry *hogs) {
  mutex_lock(&gpio_hogs_lock);
  for (struct gpio_hog_entry *hog = hogs; hog->chip_label; hog++) {
    list_add_tail(&hog->list, &gpio_hogs);
    struct gpio_chip *gc = gpiochip_find((void *)hog->chip_label, [](struct gpio_chip *c, void *label) -> int {
      return c->chip_device->label && !strcmp(c->chip_device->label, (const char *)label);
    });
    if (gc) gpiochip_machine_hog(gc, hog);
  }
  mutex_unlock(&gpio_hogs_lock);
}
EXPORT_SYMBOL(gpiod_add_hogs);

// ---- the bridge to pin controllers -----------------------------------------------------------------

int gpiochip_add_pin_range(struct gpio_chip *gc, const char *pinctl_name, unsigned int gpio_offset,
                           unsigned int pin_offset, unsigned int npins) {
  struct gpio_chip_device *gdev = gc->chip_device;
  struct gpio_pin_range_link *pin_range = (struct gpio_pin_range_link *)kzalloc(sizeof(*pin_range), GFP_KERNEL);
  if (!pin_range) {
    chip_err(gc, "failed to allocate pin ranges\n");
    return -ENOMEM;
  }
  // Borrowed, not copied: the label is freed in gpiodevice_release, after removal has withdrawn
  // the ranges.
  pin_range->range.name = gdev->label;
  pin_range->range.id = gpio_offset;
  pin_range->range.base = (unsigned int)gdev->base + gpio_offset;
  pin_range->range.pin_base = pin_offset;
  pin_range->range.npins = npins;
  pin_range->range.gc = gc;
  pin_range->pctldev = pinctrl_find_and_add_gpio_range(pinctl_name, &pin_range->range);
  if (IS_ERR(pin_range->pctldev)) {
    int ret = (int)PTR_ERR(pin_range->pctldev);
    chip_err(gc, "could not create pin range\n");
    kfree(pin_range);
    return ret;
  }
  list_add_tail(&pin_range->node, &gdev->pin_ranges);
  return 0;
}
EXPORT_SYMBOL(gpiochip_add_pin_range);

int gpiochip_add_pingroup_range(struct gpio_chip *gc, struct pinctrl_dev *pctldev, unsigned int gpio_offset,
                                const char *pin_group) {
  struct gpio_chip_device *gdev = gc->chip_device;
  struct gpio_pin_range_link *pin_range = (struct gpio_pin_range_link *)kzalloc(sizeof(*pin_range), GFP_KERNEL);
  if (!pin_range) {
    chip_err(gc, "failed to allocate pin ranges\n");
    return -ENOMEM;
  }
  pin_range->range.name = gdev->label;
  pin_range->range.id = gpio_offset;
  pin_range->range.base = (unsigned int)gdev->base + gpio_offset;
  pin_range->range.gc = gc;
  pin_range->pctldev = pctldev;
  // Here the pins come as the group's own list instead of a start and a run, so they need not be
  // consecutive. The count comes from the group as well.
  int ret = pinctrl_get_group_pins(pctldev, pin_group, &pin_range->range.pins, &pin_range->range.npins);
  if (ret < 0) {
    kfree(pin_range);
    return ret;
  }
  pinctrl_add_gpio_range(pctldev, &pin_range->range);
  list_add_tail(&pin_range->node, &gdev->pin_ranges);
  return 0;
}
EXPORT_SYMBOL(gpiochip_add_pingroup_range);

void gpiochip_remove_pin_ranges(struct gpio_chip *gc) {
  struct gpio_chip_device *gdev = gc->chip_device;
  struct gpio_pin_range_link *pin_range, *tmp;
  // The safe variant is needed because each entry is freed inside the loop. The range is withdrawn
  // from the pin controller before the memory holding it goes.
  list_for_each_entry_safe(pin_range, tmp, &gdev->pin_ranges, node) {
    list_del(&pin_range->node);
    pinctrl_remove_gpio_range(pin_range->pctldev, &pin_range->range);
    kfree(pin_range);
  }
}
EXPORT_SYMBOL(gpiochip_remove_pin_ranges);

// Usable as a chip's request callback. A chip without pin ranges has no pin controller to ask, so
// the claim simply succeeds; gpiochip_generic_free applies the same test to stay symmetrical.
int gpiochip_generic_request(struct gpio_chip *gc, unsigned int offset) {
  if (list_empty(&gc->chip_device->pin_ranges)) return 0;
  return pinctrl_gpio_request((unsigned int)gc->base + offset);
}
EXPORT_SYMBOL(gpiochip_generic_request);

void gpiochip_generic_free(struct gpio_chip *gc, unsigned int offset) {
  if (list_empty(&gc->chip_device->pin_ranges)) return;
  pinctrl_gpio_free((unsigned int)gc->base + offset);
}
EXPORT_SYMBOL(gpiochip_generic_free);

int gpiochip_generic_config(struct gpio_chip *gc, unsigned int offset, unsigned long config) {
  return pinctrl_gpio_set_config((unsigned int)gc->base + offset, config);
}
EXPORT_SYMBOL(gpiochip_generic_config);

// ---- debugfs ----------------------------------------------------------------------------------------

namespace {

// The default listing, used when the chip has no debug_show. Free lines appear only if they are
// named; claimed ones show direction and level.
void gpiolib_dbg_show(struct seq_file *s, struct gpio_chip_device *gdev) {
  struct gpio_chip *gc = gdev->chip;
  for (unsigned int i = 0; i < gdev->ngpio; i++) {
    struct gpio_line_desc *desc = &gdev->lines[i];
    int gpio = gdev->base + (int)i;
    if (!gpio_flag(desc, GPIO_LINE_REQUESTED)) {
      if (desc->name) seq_printf(s, " gpio-%-3d (%-20.20s)\n", gpio, desc->name);
      continue;
    }
    gpiod_get_direction(desc);
    bool is_out = gpio_flag(desc, GPIO_LINE_IS_OUTPUT);
    // A chip without a get callback yields -1, and like a failed read it prints as "?".
    int value = gc->get ? gc->get(gc, i) : -1;
    seq_printf(s, " gpio-%-3d (%-20.20s|%-20.20s) %s %s %s%s", gpio, desc->name ? desc->name : "", desc->label,
               is_out ? "out" : "in ", value < 0 ? "?  " : value ? "hi" : "lo",
               gpio_flag(desc, GPIO_LINE_USED_AS_IRQ) ? "IRQ " : "",
               gpio_flag(desc, GPIO_LINE_ACTIVE_LOW) ? "ACTIVE LOW" : "");
    seq_puts(s, "\n");
  }
}

void gpiolib_chip_show(struct seq_file *s, struct gpio_chip_device *gdev, const char *sep) {
  struct gpio_chip *gc = gdev->chip;
  // Removed, but kept on the list by a reference. The driver's chip is gone, so only the device
  // name can be printed.
  if (!gc) {
    seq_printf(s, "%s%s: (dangling chip)", sep, dev_name(&gdev->dev));
    return;
  }
  seq_printf(s, "%s%s: GPIOs %d-%d", sep, dev_name(&gdev->dev), gdev->base, gdev->base + gdev->ngpio - 1);
  if (gc->parent)
    seq_printf(s, ", parent: %s/%s", gc->parent->bus ? gc->parent->bus->name : "no-bus", dev_name(gc->parent));
  if (gc->label) seq_printf(s, ", %s", gc->label);
  if (gc->can_sleep) seq_printf(s, ", can sleep");
  seq_printf(s, ":\n");
  if (gc->debug_show)
    gc->debug_show(s, gc);
  else
    gpiolib_dbg_show(s, gdev);
}

// The chip after `pos` in the list with a reference taken (one whose last
// reference is already gone is on its way out and skipped), or none.
// Called with the list lock held.
struct gpio_chip_device *gpiolib_hold_next(struct list_head *pos) {
  for (pos = pos->next; pos != &gpio_chips; pos = pos->next) {
    struct gpio_chip_device *gdev = list_entry(pos, struct gpio_chip_device, list);
    // A plain get could revive a device whose count is already zero and whose release is waiting
    // for the list lock.
    if (kobject_get_unless_zero(&gdev->dev.kobj)) return gdev;
  }
  return nullptr;
}

}  // namespace

int gpiolib_debugfs_show(struct seq_file *s, void *) {
  // The lock is held only to step along the list, since the chips'
  // callbacks may sleep; the reference keeps the chip shown on the list
  // (and in memory) even if it is removed meanwhile, so that the next step
  // starts from it.
  unsigned long flags;
  spin_lock_irqsave(&gpio_list_lock, flags);
  struct gpio_chip_device *gdev = gpiolib_hold_next(&gpio_chips);
  spin_unlock_irqrestore(&gpio_list_lock, flags);
  for (bool first = true; gdev; first = false) {
    gpiolib_chip_show(s, gdev, first ? "" : "\n");
    spin_lock_irqsave(&gpio_list_lock, flags);
    struct gpio_chip_device *next = gpiolib_hold_next(&gdev->list);
    spin_unlock_irqrestore(&gpio_list_lock, flags);
    // The next chip is looked up first, because this put may unlink and free gdev. It comes after
    // unlocking because the release hook takes the same lock.
    put_device(&gdev->dev);
    gdev = next;
  }
  return 0;
}

namespace {

int gpiolib_open(struct inode *, struct file *file) { return single_open(file, gpiolib_debugfs_show, nullptr); }
const struct file_ops gpiolib_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = gpiolib_open, .release = single_release};

// ---- start-up ---------------------------------------------------------------------------------------

int gpiolib_dev_init(void) {
  int ret = bus_register(&gpio_bus_type);
  if (ret < 0) {
    pr_err("gpiolib: could not register GPIO bus type\n");
    return ret;
  }
  ret = alloc_chrdev_region(&gpio_devt, 0, 256, "gpiochip");
  if (ret < 0) {
    pr_err("gpiolib: failed to allocate char dev region\n");
    // Undoes the bus registration, so a failed start leaves nothing registered and gpio_core_ready
    // stays false.
    bus_unregister(&gpio_bus_type);
    return ret;
  }
  // From now on registration sets up its own devices; the loop below catches up on the chips
  // listed earlier.
  gpio_core_ready = true;
  struct gpio_chip_device *gdev;
  list_for_each_entry(gdev, &gpio_chips, list) {
    ret = gpiochip_setup_dev(gdev);
    // One chip's failure does not stop the others or the start-up. That chip stays listed without
    // a registered device.
    if (ret) dev_err(&gdev->dev, "Failed to initialize gpio device (%d)\n", ret);
  }
  return 0;
}
core_initcall(gpiolib_dev_init);

int gpiolib_debugfs_init(void) {
  debugfs_create_file("gpio", 0444, nullptr, nullptr, &gpiolib_fops);
  return 0;
}
// Runs at a later initcall level than gpiolib_dev_init. The result of creating the file is
// ignored, as the library works without it.
subsys_initcall(gpiolib_debugfs_init);

}  // namespace
