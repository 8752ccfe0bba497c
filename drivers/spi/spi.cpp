// The SPI bus spine: the "spi" bus and the "spi_master" class, controller
// numbering and registration, chip-select lines, devices from board
// records, from ACPI SpiSerialBus resources and from callers, spi_setup,
// driver binding and the teardown of all of it.
#include "nolvo/spi.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/gpio_acpi.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/kobject.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/quirks.h"
#include "spi_internal.h"

namespace {

// Connects controllers with the devices behind their chip selects, whichever of the two appears
// first. Registration takes a bus number, adds the controller to the device tree, starts its
// queue, then creates devices from stored board records and from an ACPI namespace walk; a board
// record or ACPI event that arrives later searches the registered controllers instead. Every path
// creates devices through spi_alloc_device and spi_add_device, and the latter runs spi_setup
// before the device becomes visible to drivers. Each device holds a reference on its controller.
// Teardown runs in reverse: devices, queue, controller, and the bus number last.
constexpr u8 ACPI_RESOURCE_SERIAL_TYPE_SPI = 2;
constexpr u8 ACPI_SPI_SECOND_PHASE = 1;  // ClockPhase
constexpr u8 ACPI_SPI_START_HIGH = 1;    // ClockPolarity

// Maps a bus number to its controller. A number is taken before the controller is added to the
// device tree and given back on a failed registration or at the end of unregistration.
DEFINE_IDR(spi_bus_number_ids);
LIST_HEAD(spi_controllers);
LIST_HEAD(spi_board_records);
DEFINE_MUTEX(spi_board_mutex);  // the number allocator and both lists
// It also serialises additions against each other, so the chip-select check and the device_add in
// spi_add_device act as one step.
DEFINE_MUTEX(spi_add_mutex);    // device addition against controller removal

// One stored board record. Entries stay on spi_board_records so that a controller registered later
// can still create its devices from them.
struct spi_board_entry {
  struct list_head list;
  struct spi_board_record board_info;
};

// ---- device attributes -----------------------------------------------------------------------------

ssize_t modalias_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // The ACPI name is preferred. Only -ENODEV leads on to the "spi:" form; any other result, a
  // length or another error, is returned as it is.
  int len = acpi_device_modalias(dev, buf, 4095);
  if (len != -ENODEV) return len;
  return sysfs_emit(buf, "%s%s\n", "spi:", to_spi_dev(dev)->modalias);
}

ssize_t driver_override_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // The device mutex is held until the string has been printed, not just while the pointer is
  // read. A device with no override shows an empty line.
  mutex_lock(&dev->mutex);
  const char *o = to_spi_dev(dev)->driver_override;
  ssize_t len = sysfs_emit(buf, "%s\n", o ? o : "");
  mutex_unlock(&dev->mutex);
  return len;
}

ssize_t driver_override_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  // Success reports the whole count as consumed, since a smaller value would make the writer send
  // the rest again.
  int rc = driver_set_override(dev, &to_spi_dev(dev)->driver_override, buf, count);
  return rc ? rc : (ssize_t)count;
}

struct device_attribute_file spi_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
struct device_attribute_file spi_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
                                                         driver_override_store};
struct sysfs_attribute *spi_dev_attrs[] = {&spi_attr_modalias.attr, &spi_attr_driver_override.attr, nullptr};
const struct sysfs_attribute_group spi_dev_group = {nullptr, nullptr, nullptr, spi_dev_attrs, nullptr};
const struct sysfs_attribute_group *spi_dev_groups[] = {&spi_dev_group, &spi_statistics_group, nullptr};
const struct sysfs_attribute_group *spi_controller_groups[] = {&spi_statistics_group, nullptr};

// ---- the bus ---------------------------------------------------------------------------------------

int spi_bus_match(struct device *dev, struct device_driver *drv) {
  const struct spi_dev *spi = to_spi_dev(dev);
  // An override decides alone: with "foo" set, only a driver named "foo" matches, even if ACPI or
  // an id table would have chosen another.
  if (spi->driver_override) return !strcmp(spi->driver_override, drv->name);
  if (acpi_driver_match_device(dev, drv)) return 1;
  const struct spi_driver_record *sdrv = to_spi_driver(drv);
  // A driver with an id table is judged by that table only; its own name is compared just when it
  // has none. The table ends at the first entry with an empty name.
  if (sdrv->id_table) {
    for (const struct spi_id_entry *id = sdrv->id_table; id->name[0]; id++)
      if (!strcmp(spi->modalias, id->name)) return 1;
    return 0;
  }
  return !strcmp(spi->modalias, drv->name);
}

int spi_bus_uevent(struct device *dev, struct uevent_env *env) {
  int rc = acpi_device_uevent_modalias(dev, env);
  // As in modalias_show, only -ENODEV falls through, so an event gets either the ACPI modalias or
  // the "spi:" one.
  if (rc != -ENODEV) return rc;
  return add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_dev(dev)->modalias);
}

int spi_bind_probe(struct device *dev) {
  struct spi_driver_record *sdrv = to_spi_driver(dev->driver);
  // A driver without a probe callback still binds, because 0 counts as success.
  return sdrv->probe ? sdrv->probe(to_spi_dev(dev)) : 0;
}

void spi_bind_remove(struct device *dev) {
  struct spi_driver_record *sdrv = to_spi_driver(dev->driver);
  if (sdrv->remove) sdrv->remove(to_spi_dev(dev));
}

void spi_bind_shutdown(struct device *dev) {
  // Shutdown may reach a device that no driver is bound to, and to_spi_driver needs a real driver
  // pointer.
  if (!dev->driver) return;
  struct spi_driver_record *sdrv = to_spi_driver(dev->driver);
  if (sdrv->shutdown) sdrv->shutdown(to_spi_dev(dev));
}

// Runs when the last reference is dropped. The driver's private area lies in the same allocation,
// so it goes at the same moment and must not be used after that.
void spi_controller_free(struct device *dev) {
  kfree(container_of(dev, struct spi_controller, dev));
}

// Runs on the last device reference. It gives back the controller reference taken in
// spi_alloc_device, which is what keeps the controller in memory as long as any of its devices
// exists.
void spi_dev_free(struct device *dev) {
  struct spi_dev *spi = to_spi_dev(dev);
  spi_controller_put(spi->controller);
  kfree(spi->driver_override);
  kfree(spi);
}

}  // namespace

struct bus_type spi_bus_type = {
    .name = "spi",
    .device_groups = spi_dev_groups,
    .match = spi_bus_match,
    .uevent = spi_bus_uevent,
};

struct device_class spi_controller_class = {
    .name = "spi_master",
    .device_groups = spi_controller_groups,
    .device_release = spi_controller_free,
};

// ---- controllers -----------------------------------------------------------------------------------

struct spi_controller *__spi_alloc_controller(struct device *parent, unsigned int size, bool target) {
  if (!parent) return nullptr;
  // The driver's private area follows the controller in one zeroed block, starting at the
  // structure size rounded up to 8. It is reached through the device's drvdata, so a driver that
  // replaces drvdata loses that pointer.
  size_t room = ALIGN_UP(sizeof(struct spi_controller), 8);
  if (size > 0x10000000u) return nullptr;
  struct spi_controller *ctlr = (struct spi_controller *)kzalloc(room + size, GFP_KERNEL);
  if (!ctlr) return nullptr;
  device_initialize(&ctlr->dev);
  ctlr->dev.parent = parent;
  ctlr->target = target;
  // A negative number asks spi_register_controller to pick one. A driver that wants a fixed bus
  // number sets it between allocation and registration.
  ctlr->bus_num = -1;
  ctlr->num_chipselect = 1;
  ctlr->dev.class_ = &spi_controller_class;
  ctlr->unused_native_cs = -1;
  // An initialised link makes the list_del_init in spi_unregister_controller harmless for a
  // controller that is not on the list.
  INIT_LIST_HEAD(&ctlr->link);
  INIT_LIST_HEAD(&ctlr->queue);
  dev_set_drvdata(&ctlr->dev, (u8 *)ctlr + room);
  return ctlr;
}

namespace {

// The devres payload is a pointer to the controller, not the controller itself, hence the double
// indirection. This drops the allocation reference that spi_unregister_controller leaves alone for
// managed controllers.
void spi_devm_put_controller(struct device *, void *res) {
  spi_controller_put(*(struct spi_controller **)res);
}

void spi_devm_unregister(struct device *, void *res) {
  spi_unregister_controller(*(struct spi_controller **)res);
}

int spi_bus_number_match(struct device *dev, const void *data) {
  // Both sides are promoted to int, so a controller still at -1 does not match a search for 65535.
  return container_of(dev, struct spi_controller, dev)->bus_num == *(const u16 *)data;
}

// Devices of the board records for this controller's bus number; under spi_board_mutex.
void spi_match_controller_to_boardinfo(struct spi_controller *ctlr, const struct spi_board_record *bi) {
  if (ctlr->bus_num != bi->bus_num) return;
  if (!spi_new_device(ctlr, bi)) dev_err(ctlr->dev.parent, "can't create new device for %s\n", bi->modalias);
}

acpi_status spi_acpi_walk_cb(acpi_handle handle, u32, void *data, void **);

// Takes spi_board_mutex itself, so the caller must not hold it.
void spi_free_bus_number(struct spi_controller *ctlr) {
  mutex_lock(&spi_board_mutex);
  idr_remove(&spi_bus_number_ids, (u32)ctlr->bus_num);
  mutex_unlock(&spi_board_mutex);
}

// The "cs" GPIOs of the controller's device, through the GPIO library:
// descriptors, the native chip selects beside them, the first free native
// one.
int spi_get_gpio_descs(struct spi_controller *ctlr) {
  struct device *dev = &ctlr->dev;
  int nb = gpiod_count(dev->parent, "cs");
  // -ENOENT means the parent has no "cs" GPIOs and is treated as zero lines. Other errors stop the
  // registration.
  if (nb < 0 && nb != -ENOENT) return nb;
  if (nb < 0) nb = 0;
  // The larger of the GPIO count and the driver's own count wins: 4 GPIOs with num_chipselect 1
  // give 4 chip selects, while 2 GPIOs with num_chipselect 4 keep 4, and the zeroed array leaves
  // entries 2 and 3 without a GPIO.
  unsigned int num_cs = nb > ctlr->num_chipselect ? (unsigned int)nb : ctlr->num_chipselect;
  ctlr->num_chipselect = (u16)num_cs;
  u32 native_mask = 0;
  bool any_gpio = false;
  if (nb) {
    // The array belongs to the parent device, not to the controller, so it is released with the
    // parent's managed resources.
    struct gpio_line_desc **cs = (struct gpio_line_desc **)devm_kzalloc(dev->parent, num_cs * sizeof(*cs), GFP_KERNEL);
    if (!cs) return -ENOMEM;
    ctlr->cs_gpiods = cs;
    for (int i = 0; i < nb; i++) {
      cs[i] = devm_gpiod_get_index_optional(dev->parent, "cs", (unsigned int)i, GPIOD_OUT_LOW);
      if (IS_ERR(cs[i])) return (int)PTR_ERR(cs[i]);
      if (cs[i]) {
        any_gpio = true;
        char name[48];
        snprintf(name, sizeof(name), "%s CS%d", dev_name(dev), i);
        gpiod_set_consumer_name(cs[i], name);
      } else {
        // An index without a GPIO stands for a native chip select of the same number, so it must
        // be below max_native_cs when the driver states a limit. A limit of 0 means no check.
        if (ctlr->max_native_cs && i >= ctlr->max_native_cs) {
          dev_err(dev, "Invalid native chip select %d\n", i);
          return -EINVAL;
        }
        if (i < 32) native_mask |= 1u << i;
      }
    }
  }
  // The lowest clear bit is the first native select not in use. With natives 0 and 1 in use the
  // mask is 0x3 and the result is 2; a full mask has no clear bit, and counting zeros of 0 is
  // undefined, hence the -1.
  ctlr->unused_native_cs = native_mask == 0xffffffffu ? -1 : (s8)__builtin_ctz(~native_mask);
  // A controller with SPI_CF_GPIO_SS needs a spare native select beside its GPIO ones. With
  // max_native_cs 2 and natives 0 and 1 both in use, the first free one would be 2, which does not
  // exist, so registration fails.
  if ((ctlr->flags & SPI_CF_GPIO_SS) && any_gpio && ctlr->max_native_cs &&
      ctlr->unused_native_cs >= ctlr->max_native_cs) {
    dev_err(dev, "No unused native chip select available\n");
    return -EINVAL;
  }
  // From here on spi_setup accepts active-high chip selects for each device of this controller.
  ctlr->mode_bits |= SPI_MODE_CS_HIGH;
  return 0;
}

}  // namespace

struct spi_controller *__devm_spi_alloc_controller(struct device *parent, unsigned int size, bool target) {
  // The devres record is allocated first, so once the controller exists nothing can fail before it
  // is handed to the parent.
  struct spi_controller **ptr =
      (struct spi_controller **)devres_alloc(spi_devm_put_controller, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return nullptr;
  struct spi_controller *ctlr = __spi_alloc_controller(parent, size, target);
  if (!ctlr) {
    devres_free(ptr);
    return nullptr;
  }
  // Tells spi_unregister_controller not to drop the allocation reference, because the devres
  // action will. Without the flag it would be dropped twice.
  ctlr->devm_allocated = true;
  *ptr = ctlr;
  devres_add(parent, ptr);
  return ctlr;
}

int spi_register_controller(struct spi_controller *ctlr) {
  struct device *dev = ctlr->dev.parent;
  if (!dev) return -ENODEV;
  // With mem_ops present only its execute callback is looked at; otherwise at least one of the
  // three message paths must be there.
  if (ctlr->mem_ops ? !ctlr->mem_ops->execute : !(ctlr->submit || ctlr->run_transfer || ctlr->run_message))
    return -EINVAL;

  mutex_lock(&spi_board_mutex);
  int id;
  if (ctlr->bus_num >= 0) {
    // The range holds exactly one number: for bus 3 it is 3 up to but excluding 4. A full range
    // therefore means the number is taken, which is reported as -EBUSY.
    id = idr_alloc(&spi_bus_number_ids, ctlr, ctlr->bus_num, ctlr->bus_num + 1, GFP_KERNEL);
    if (id < 0) {
      mutex_unlock(&spi_board_mutex);
      WARN(1, "couldn't get idr");
      return id == -ENOSPC ? -EBUSY : id;
    }
  } else {
    // The end is exclusive, so the highest number handed out is 0x7fff, the largest that fits the
    // s16 bus_num.
    id = idr_alloc(&spi_bus_number_ids, ctlr, 0, 0x8000, GFP_KERNEL);
    if (id < 0) {
      mutex_unlock(&spi_board_mutex);
      WARN(1, "couldn't get idr");
      return id;
    }
  }
  ctlr->bus_num = (s16)id;
  mutex_unlock(&spi_board_mutex);

  // Locks, queue head and completion must be ready before device_add makes the controller visible.
  INIT_LIST_HEAD(&ctlr->queue);
  mutex_init(&ctlr->io_mutex);
  mutex_init(&ctlr->bus_lock_mutex);
  ctlr->bus_lock_flag = false;
  init_completion(&ctlr->xfer_completion);
  if (!ctlr->max_dma_len) ctlr->max_dma_len = 0x7fffffff;
  dev_set_name(&ctlr->dev, "spi%u", (unsigned int)ctlr->bus_num);

  int status = 0;
  if (ctlr->use_gpio_descriptors) {
    status = spi_get_gpio_descs(ctlr);
    if (status) goto free_bus_id;
  }
  if (!ctlr->num_chipselect) {
    status = -EINVAL;
    goto free_bus_id;
  }
  status = device_add(&ctlr->dev);
  if (status < 0) goto free_bus_id;

  // A controller with its own submit gets no queue, and neither does one that has only mem_ops. If
  // the queue cannot start, the device is already in the tree and has to be taken out before the
  // number is freed.
  if (ctlr->submit) {
    dev_info(dev, "controller is unqueued, this is deprecated\n");
  } else if (ctlr->run_transfer || ctlr->run_message) {
    status = spi_controller_initialize_queue(ctlr);
    if (status) {
      device_del(&ctlr->dev);
      goto free_bus_id;
    }
  }

  // Linking the controller and scanning the records happen under one hold of the mutex. A record
  // added at the same time is therefore seen either by this scan or by the controller loop in
  // spi_add_board_records, not by both and not by neither.
  mutex_lock(&spi_board_mutex);
  list_add_tail(&ctlr->link, &spi_controllers);
  {
    struct spi_board_entry *bi;
    list_for_each_entry(bi, &spi_board_records, list) spi_match_controller_to_boardinfo(ctlr, &bi->board_info);
  }
  mutex_unlock(&spi_board_mutex);

  {
    // The walk covers the whole namespace, as a device may name this controller from anywhere in
    // it; spi_acpi_parse_resource turns down devices of other controllers. A failed walk is only a
    // warning and the controller stays registered.
    struct acpi_device *adev = acpi_companion(dev);
    if (adev && adev->handle) {
      acpi_status st = acpi_walk_namespace(ACPI_TYPE_DEVICE, acpi_gbl_root_node, 32, spi_acpi_walk_cb, nullptr, ctlr,
                                           nullptr);
      if (st != AE_OK) dev_warn(&ctlr->dev, "failed to enumerate SPI slaves\n");
    }
  }
  return 0;

free_bus_id:
  spi_free_bus_number(ctlr);
  return status;
}

int devm_spi_register_controller(struct device *parent, struct spi_controller *ctlr) {
  struct spi_controller **ptr = (struct spi_controller **)devres_alloc(spi_devm_unregister, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return -ENOMEM;
  // The devres action is added only after registration succeeded, so a failed controller is not
  // unregistered later.
  int rc = spi_register_controller(ctlr);
  if (rc) {
    devres_free(ptr);
    return rc;
  }
  *ptr = ctlr;
  devres_add(parent, ptr);
  return 0;
}

namespace {

int spi_unregister_one(struct device *dev, void *) {
  // The controller may have children that are not SPI devices; they are passed over. Returning 0
  // keeps the walk going to the next child.
  if (dev->bus != &spi_bus_type) return 0;
  spi_unregister_device(to_spi_dev(dev));
  return 0;
}

}  // namespace

void spi_unregister_controller(struct spi_controller *ctlr) {
  // spi_board_mutex is never taken under spi_add_mutex: registration and
  // new board records add devices (taking spi_add_mutex) while they hold
  // spi_board_mutex. So the number is looked up and the controller leaves
  // spi_controllers (no board record adds to it any more) first, and the
  // number is freed last.
  int id = ctlr->bus_num;
  mutex_lock(&spi_board_mutex);
  struct spi_controller *found = (struct spi_controller *)idr_find(&spi_bus_number_ids, (u32)id);
  list_del_init(&ctlr->link);
  mutex_unlock(&spi_board_mutex);
  // Held across the whole removal. An addition waiting for it finds the controller no longer
  // registered afterwards and fails with -ENODEV. Devices go before the queue, so their drivers'
  // remove callbacks run while the queue still exists.
  mutex_lock(&spi_add_mutex);
  device_for_each_child(&ctlr->dev, nullptr, spi_unregister_one);
  if (ctlr->queued) {
    if (spi_destroy_queue(ctlr)) dev_err(&ctlr->dev, "queue remove failed\n");
  }
  device_del(&ctlr->dev);
  // The flag is copied because put_device may free the controller. After that only the saved id
  // and the pointer value are used, and the pointer is compared but not followed.
  bool managed = ctlr->devm_allocated;
  if (!managed) put_device(&ctlr->dev);
  mutex_unlock(&spi_add_mutex);
  mutex_lock(&spi_board_mutex);
  // The number is freed only if it was this controller's at the start; another controller's entry
  // stays untouched.
  if (found == ctlr) idr_remove(&spi_bus_number_ids, (u32)id);
  mutex_unlock(&spi_board_mutex);
}

// The controller comes back with the reference taken by the search, which the caller has to drop.
struct spi_controller *spi_busnum_to_master(u16 bus_num) {
  struct device *dev = class_find_device(&spi_controller_class, nullptr, &bus_num, spi_bus_number_match);
  return dev ? container_of(dev, struct spi_controller, dev) : nullptr;
}

// ---- devices ---------------------------------------------------------------------------------------

struct spi_dev *spi_alloc_device(struct spi_controller *ctlr) {
  // This reference belongs to the new device and is returned by spi_dev_free, or just below if the
  // allocation fails.
  if (!spi_controller_get(ctlr)) return nullptr;
  struct spi_dev *spi = (struct spi_dev *)kzalloc(sizeof(*spi), GFP_KERNEL);
  if (!spi) {
    spi_controller_put(ctlr);
    return nullptr;
  }
  spi->controller = spi->master = ctlr;
  spi->dev.parent = &ctlr->dev;
  spi->dev.bus = &spi_bus_type;
  spi->dev.release = spi_dev_free;
  spi->cs_gpio = SPI_NO_GPIO_CS;
  // Default bits of the controller. ACPI enumeration adds its bits to them, while spi_new_device
  // replaces them with the mode of the board record.
  spi->mode = ctlr->default_mode_bits;
  device_initialize(&spi->dev);
  return spi;
}

namespace {

// A nonzero result ends the bus walk and becomes the status in spi_add_device. The device itself
// is passed over.
int spi_cs_busy_check(struct device *dev, void *data) {
  struct spi_dev *spi = to_spi_dev(dev), *other = (struct spi_dev *)data;
  if (spi == other) return 0;
  if (spi->controller == other->controller && spi->chip_select == other->chip_select) return -EBUSY;
  return 0;
}

}  // namespace

int spi_add_device(struct spi_dev *spi) {
  struct spi_controller *ctlr = spi->controller;
  struct device *dev = ctlr->dev.parent;
  // Valid selects run from 0 to num_chipselect - 1. This also keeps the index into cs_gpiods below
  // in range.
  if (spi->chip_select >= ctlr->num_chipselect) {
    dev_err(dev, "cs%d >= max %d\n", spi->chip_select, ctlr->num_chipselect);
    return -EINVAL;
  }
  // A device with an ACPI companion is named after it. Others get controller and select, for
  // example "spi0.1" for select 1 on bus 0.
  struct acpi_device *adev = acpi_companion(&spi->dev);
  if (adev)
    dev_set_name(&spi->dev, "spi-%s", dev_name(&adev->dev));
  else
    dev_set_name(&spi->dev, "%s.%u", dev_name(&ctlr->dev), (unsigned int)spi->chip_select);

  mutex_lock(&spi_add_mutex);
  int status = bus_for_each_dev(&spi_bus_type, nullptr, spi, spi_cs_busy_check);
  if (status) {
    dev_err(dev, "chipselect %d already in use\n", spi->chip_select);
    goto done;
  }
  if (!device_is_registered(&ctlr->dev)) {
    status = -ENODEV;
    goto done;
  }
  // The line must be known before spi_setup, which reads cs_gpio and drives the chip select.
  // Descriptors take precedence over the numbered GPIOs.
  if (ctlr->cs_gpiods)
    spi->cs_gpiod = ctlr->cs_gpiods[spi->chip_select];
  else if (ctlr->cs_gpios)
    spi->cs_gpio = ctlr->cs_gpios[spi->chip_select];
  // Setup comes before device_add because adding can bind a driver at once, and its probe may
  // start transfers. If adding fails, cleanup undoes what the controller's setup did.
  status = spi_setup(spi);
  if (status < 0) {
    dev_err(dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
    goto done;
  }
  status = device_add(&spi->dev);
  if (status < 0) {
    dev_err(dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);
    if (ctlr->cleanup) ctlr->cleanup(spi);
  }
done:
  mutex_unlock(&spi_add_mutex);
  return status;
}

// Returns the added device, or null after releasing everything it had taken.
struct spi_dev *spi_new_device(struct spi_controller *ctlr, const struct spi_board_record *chip) {
  struct spi_dev *proxy = spi_alloc_device(ctlr);
  if (!proxy) return nullptr;
  // A name that fills the field without a terminator only warns; strscpy then cuts it to fit.
  WARN_ON(strnlen(chip->modalias, SPI_NAME_SIZE) >= SPI_NAME_SIZE);
  proxy->chip_select = (u8)chip->chip_select;
  proxy->max_speed_hz = chip->max_speed_hz;
  proxy->mode = chip->mode;
  proxy->irq = chip->irq;
  strscpy(proxy->modalias, chip->modalias, sizeof(proxy->modalias));
  proxy->dev.board_data = (void *)chip->platform_data;
  proxy->controller_data = chip->controller_data;
  proxy->controller_state = nullptr;
  // Properties are attached before the device is added, so that a driver's probe can already read
  // them.
  if (chip->properties) {
    int rc = device_add_properties(&proxy->dev, chip->properties);
    if (rc) {
      dev_err(&ctlr->dev, "failed to add properties to '%s': %d\n", chip->modalias, rc);
      spi_dev_put(proxy);
      return nullptr;
    }
  }
  if (spi_add_device(proxy) < 0) {
    if (chip->properties) device_remove_properties(&proxy->dev);
    spi_dev_put(proxy);
    return nullptr;
  }
  return proxy;
}

void spi_unregister_device(struct spi_dev *spi) {
  if (!spi) return;
  struct acpi_device *adev = acpi_companion(&spi->dev);
  // Clearing the mark lets ACPI enumeration create a device for this node again.
  if (adev) adev->flags &= ~ACPI_DEV_VISITED;
  device_del(&spi->dev);
  // Cleanup runs after device_del, when the driver is already unbound, and before the put, which
  // may free the device.
  if (spi->controller->cleanup) spi->controller->cleanup(spi);
  put_device(&spi->dev);
}

int spi_add_board_records(const struct spi_board_record *info, unsigned int n) {
  if (!n) return 0;
  struct spi_board_entry *bi = (struct spi_board_entry *)kcalloc(n, sizeof(*bi), GFP_KERNEL);
  if (!bi) return -ENOMEM;
  for (unsigned int i = 0; i < n; i++, bi++, info++) {
    // The copy is shallow and only the properties are duplicated. What platform_data and
    // controller_data point to must stay valid, since a controller may be registered much later.
    bi->board_info = *info;
    if (info->properties) {
      bi->board_info.properties = property_entries_dup(info->properties);
      if (IS_ERR(bi->board_info.properties)) return (int)PTR_ERR(bi->board_info.properties);
    }
    mutex_lock(&spi_board_mutex);
    list_add_tail(&bi->list, &spi_board_records);
    struct spi_controller *ctlr;
    list_for_each_entry(ctlr, &spi_controllers, link) spi_match_controller_to_boardinfo(ctlr, &bi->board_info);
    mutex_unlock(&spi_board_mutex);
  }
  return 0;
}

// Checks the requested mode against the controller, fills in defaults and then programs the
// hardware. It can be called again after a driver changes mode, speed or word size.
int spi_setup(struct spi_dev *spi) {
  struct spi_controller *ctlr = spi->controller;
  if (((spi->mode & SPI_MODE_TX_DUAL) && (spi->mode & SPI_MODE_TX_QUAD)) ||
      ((spi->mode & SPI_MODE_RX_DUAL) && (spi->mode & SPI_MODE_RX_QUAD))) {
    dev_err(&spi->dev, "setup: can not select dual and quad at the same time\n");
    return -EINVAL;
  }
  if ((spi->mode & SPI_MODE_3WIRE) && (spi->mode & SPI_MODE_MULTI_LINE)) return -EINVAL;
  // Collects what the controller lacks. Missing dual or quad lines are dropped with a warning and
  // the device runs without them, but any other missing bit is an error: an unsupported
  // SPI_MODE_TX_QUAD is ignored, an unsupported SPI_MODE_LSB_FIRST gives -EINVAL.
  u32 bad = spi->mode & ~(ctlr->mode_bits | SPI_MODE_CS_WORD);
  // With a numbered GPIO as chip select, active-high needs no support from the controller.
  if (spi_gpio_number_valid(spi->cs_gpio)) bad &= ~SPI_MODE_CS_HIGH;
  if (bad & SPI_MODE_MULTI_LINE) {
    dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", bad & SPI_MODE_MULTI_LINE);
    spi->mode &= ~(bad & SPI_MODE_MULTI_LINE);
    bad &= ~SPI_MODE_MULTI_LINE;
  }
  if (bad) {
    dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad);
    return -EINVAL;
  }
  if (!spi->bits_per_word) spi->bits_per_word = 8;
  // Bit n - 1 of the mask stands for n-bit words, so 8 bits need 0x80. The test against 32 comes
  // first because a larger shift would be undefined. An empty mask accepts every size.
  if (ctlr->bits_per_word_mask &&
      (spi->bits_per_word > 32 || !(ctlr->bits_per_word_mask & (1u << (spi->bits_per_word - 1)))))
    return -EINVAL;
  if (!spi->max_speed_hz) spi->max_speed_hz = ctlr->max_speed_hz;
  // The controller's setup and the chip-select change happen under one hold of io_mutex, apart
  // from other users of that lock.
  mutex_lock(&ctlr->io_mutex);
  int status = ctlr->setup ? ctlr->setup(spi) : 0;
  spi_drive_chip_select(spi, false, true);
  mutex_unlock(&ctlr->io_mutex);
  // One real-time device makes the whole controller real-time. The flag keeps later setups from
  // repeating the change, and nothing here takes it back.
  if (spi->rt && !ctlr->rt) {
    ctlr->rt = true;
    spi_set_thread_rt(ctlr);
  }
  return status;
}

// ---- drivers ---------------------------------------------------------------------------------------

int __spi_register_driver(struct module *owner, struct spi_driver_record *sdrv) {
  sdrv->driver.owner = owner;
  sdrv->driver.bus = &spi_bus_type;
  sdrv->driver.probe = spi_bind_probe;
  sdrv->driver.remove = spi_bind_remove;
  // The wrapper is installed only for drivers with a shutdown callback, which still tests for it
  // before the call.
  if (sdrv->shutdown) sdrv->driver.shutdown = spi_bind_shutdown;
  return driver_register(&sdrv->driver);
}

// Gives the table entry of the bound driver. It is null without a driver, and also when the match
// came from an override or from ACPI and the table does not hold the modalias.
const struct spi_id_entry *spi_get_device_id(const struct spi_dev *spi) {
  if (!spi->dev.driver) return nullptr;
  const struct spi_driver_record *sdrv = to_spi_driver(spi->dev.driver);
  if (!sdrv->id_table) return nullptr;
  for (const struct spi_id_entry *id = sdrv->id_table; id->name[0]; id++)
    if (!strcmp(spi->modalias, id->name)) return id;
  return nullptr;
}

// ---- ACPI enumeration ------------------------------------------------------------------------------

namespace {

// Collects what the resource walk finds for one ACPI device on one controller. A max_speed_hz
// still at 0 afterwards means no usable SPI connection was found; a negative irq means no
// interrupt resource.
struct acpi_spi_lookup {
  struct spi_controller *ctlr;
  struct acpi_device *adev;
  u32 max_speed_hz;
  u32 mode;
  int irq;
  u8 bits_per_word;
  u8 chip_select;
  int error;
};

int spi_acpi_parse_resource(struct acpi_resource *ares, void *data) {
  struct acpi_spi_lookup *lookup = (struct acpi_spi_lookup *)data;
  struct spi_controller *ctlr = lookup->ctlr;
  if (ares->type == ACPI_RESOURCE_TYPE_SERIAL_BUS) {
    // SPI type data: ConnectionSpeed (4), DataBitLength, ClockPhase,
    // ClockPolarity, DeviceSelection (2); flags bit 1: device polarity.
    const struct acpi_resource_common_serialbus *sb = &ares->data.common_serial_bus;
    // Nine bytes are needed because the device selection ends at td[8]. Other serial buses are
    // skipped without an error.
    if (sb->type != ACPI_RESOURCE_SERIAL_TYPE_SPI || sb->type_data_length < 9) return 1;
    const u8 *td = sb->type_data;
    char path[128];
    u16 n = sb->resource_source.string_length;
    // The length must leave room for the terminator in the buffer, so at most 127 characters are
    // accepted.
    if (!sb->resource_source.string_ptr || n >= sizeof(path)) return -ENODEV;
    memcpy(path, sb->resource_source.string_ptr, n);
    path[n] = 0;
    acpi_handle parent = nullptr;
    struct acpi_device *pdev = acpi_companion(ctlr->dev.parent);
    // The path is resolved from the device's own node and must lead to this controller's ACPI
    // node. The namespace walk is repeated for each controller, so this test is what gives a
    // device to the right one.
    if (acpi_get_handle(lookup->adev->handle, path, &parent) != AE_OK || !pdev || pdev->handle != parent)
      return -ENODEV;
    int cs = td[7] | td[8] << 8;
    // The controller may number its selects differently from the firmware; a negative translation
    // ends the parsing with that error.
    if (ctlr->translate_cs) {
      cs = ctlr->translate_cs(ctlr, (unsigned int)cs);
      if (cs < 0) return cs;
    }
    lookup->chip_select = (u8)cs;
    // Little-endian: the bytes 40 42 0f 00 make 0x000f4240, which is 1000000 Hz.
    lookup->max_speed_hz = (u32)td[0] | (u32)td[1] << 8 | (u32)td[2] << 16 | (u32)td[3] << 24;
    lookup->bits_per_word = td[4];
    if (td[5] == ACPI_SPI_SECOND_PHASE) lookup->mode |= SPI_MODE_CPHA;
    if (td[6] == ACPI_SPI_START_HIGH) lookup->mode |= SPI_MODE_CPOL;
    if (sb->type_specific_flags & 0x2) lookup->mode |= SPI_MODE_CS_HIGH;
  } else if (lookup->irq < 0) {
    struct resource r;
    if (acpi_dev_resource_interrupt(ares, 0, &r)) lookup->irq = (int)r.start;
  }
  return 1;  // nothing is kept in the list
}

// On Apple machines the speed and mode may stand in buffer properties of the device.
void spi_acpi_apple_properties(struct acpi_device *adev, struct acpi_spi_lookup *lookup) {
  const union acpi_object *obj;
  if (!acpi_dev_get_property(adev, "spiSclkPeriod", ACPI_TYPE_BUFFER, &obj) && obj->buffer.length >= 4) {
    u32 period = obj->buffer.pointer[0] | obj->buffer.pointer[1] << 8 | obj->buffer.pointer[2] << 16 |
                 (u32)obj->buffer.pointer[3] << 24;
    // The property is a clock period in nanoseconds: 125 gives 8000000 Hz. A period of 0 is
    // skipped, as it would divide by zero.
    if (period) lookup->max_speed_hz = 1000000000u / period;
  }
  if (!acpi_dev_get_property(adev, "spiWordSize", ACPI_TYPE_BUFFER, &obj) && obj->buffer.length == 8)
    lookup->bits_per_word = obj->buffer.pointer[0];
  if (!acpi_dev_get_property(adev, "spiBitOrder", ACPI_TYPE_BUFFER, &obj) && obj->buffer.length == 8 &&
      !obj->buffer.pointer[0])
    lookup->mode |= SPI_MODE_LSB_FIRST;
  if (!acpi_dev_get_property(adev, "spiSPO", ACPI_TYPE_BUFFER, &obj) && obj->buffer.length == 8 &&
      obj->buffer.pointer[0])
    lookup->mode |= SPI_MODE_CPOL;
  if (!acpi_dev_get_property(adev, "spiSPH", ACPI_TYPE_BUFFER, &obj) && obj->buffer.length == 8 &&
      obj->buffer.pointer[0])
    lookup->mode |= SPI_MODE_CPHA;
}

acpi_status spi_acpi_add_device(struct spi_controller *ctlr, struct acpi_device *adev) {
  // A marked node already has its device, so walks from several controllers do not create it
  // twice. AE_OK is returned for skipped nodes as well, because any other status would end the
  // walk for all the remaining ones.
  if (acpi_bus_get_status(adev) || !acpi_device_is_present(adev) || (adev->flags & ACPI_DEV_VISITED)) return AE_OK;
  struct acpi_spi_lookup lookup = {};
  lookup.ctlr = ctlr;
  lookup.adev = adev;
  lookup.irq = -1;
  struct list_head list;
  INIT_LIST_HEAD(&list);
  int ret = acpi_dev_get_resources(adev, &list, spi_acpi_parse_resource, &lookup);
  acpi_dev_free_resource_list(&list);
  if (ret < 0) return AE_OK;
  // Used only when the resources gave no speed, and only for direct children of the controller's
  // node, since here no resource names the controller. The chip select then stays 0.
  if (!lookup.max_speed_hz && x86_machine_is_apple) {
    struct acpi_device *pdev = acpi_companion(ctlr->dev.parent);
    if (pdev && adev->parent == pdev) spi_acpi_apple_properties(adev, &lookup);
  }
  if (!lookup.max_speed_hz) return AE_OK;

  struct spi_dev *spi = spi_alloc_device(ctlr);
  if (!spi) {
    dev_err(&ctlr->dev, "failed to allocate SPI device for %s\n", dev_name(&adev->dev));
    return AE_NO_MEMORY;
  }
  acpi_companion_set(&spi->dev, adev);
  spi->max_speed_hz = lookup.max_speed_hz;
  spi->mode |= lookup.mode;
  spi->irq = lookup.irq;
  spi->bits_per_word = lookup.bits_per_word;
  spi->chip_select = lookup.chip_select;
  strscpy(spi->modalias, acpi_device_hid(adev), sizeof(spi->modalias));
  // Without an interrupt resource, the device's first GPIO interrupt is tried.
  if (spi->irq < 0) spi->irq = acpi_dev_gpio_irq_get_by(adev, nullptr, 0);
  // The mark is set before the device is added and taken back on failure, so a later enumeration
  // can try again.
  adev->flags |= ACPI_DEV_VISITED;
  if (spi_add_device(spi)) {
    adev->flags &= ~ACPI_DEV_VISITED;
    dev_err(&ctlr->dev, "failed to add SPI device %s from ACPI\n", dev_name(&adev->dev));
    spi_dev_put(spi);
  }
  return AE_OK;
}

acpi_status spi_acpi_walk_cb(acpi_handle handle, u32, void *data, void **) {
  struct acpi_device *adev;
  if (acpi_bus_get_device(handle, &adev)) return AE_OK;
  return spi_acpi_add_device((struct spi_controller *)data, adev);
}

int spi_acpi_controller_match(struct device *dev, const void *data) {
  struct acpi_device *pdev = acpi_companion(dev->parent);
  return pdev && pdev == (const struct acpi_device *)data;
}

int spi_acpi_device_match(struct device *dev, const void *data) {
  return acpi_companion(dev) == (const struct acpi_device *)data;
}

int spi_acpi_reconfig(struct notifier_block *, unsigned long value, void *arg) {
  struct acpi_device *adev = (struct acpi_device *)arg;
  // Value 0 announces a new ACPI device and 1 one that goes away. A new device whose controller is
  // not registered yet needs nothing here, because the controller's own walk will find it.
  if (value == 0) {
    struct device *cdev = class_find_device(&spi_controller_class, nullptr, adev->parent, spi_acpi_controller_match);
    if (!cdev) return NOTIFY_OK;
    spi_acpi_add_device(container_of(cdev, struct spi_controller, dev), adev);
    put_device(cdev);
  } else if (value == 1) {
    if (!(adev->flags & ACPI_DEV_VISITED)) return NOTIFY_OK;
    struct device *dev = bus_find_device(&spi_bus_type, nullptr, adev, spi_acpi_device_match);
    if (!dev) return NOTIFY_OK;
    spi_unregister_device(to_spi_dev(dev));
    // This drops only the reference taken by the search; spi_unregister_device has already dropped
    // the one from creation.
    put_device(dev);
  }
  return NOTIFY_OK;
}

struct notifier_block spi_acpi_reconfig_block = {spi_acpi_reconfig, nullptr, 0};

int spi_core_init(void) {
  // The shared buffer is allocated before the bus exists, so no transfer can find it missing. Each
  // later failure undoes the earlier steps, while a failed notifier registration only warns and
  // leaves the bus usable.
  spi_small_buf = (u8 *)kmalloc(SPI_BUFSIZ, GFP_KERNEL);
  if (!spi_small_buf) return -ENOMEM;
  int status = bus_register(&spi_bus_type);
  if (status < 0) goto err0;
  status = class_register(&spi_controller_class);
  if (status < 0) {
    bus_unregister(&spi_bus_type);
    goto err0;
  }
  WARN_ON(acpi_reconfig_notifier_register(&spi_acpi_reconfig_block));
  return 0;
err0:
  kfree(spi_small_buf);
  spi_small_buf = nullptr;
  return status;
}

}  // namespace

// Runs at postcore level, so the bus and the class exist before drivers at later initcall levels
// register with them.
postcore_initcall(spi_core_init);
