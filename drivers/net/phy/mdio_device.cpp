// MDIO devices that are not PHYs, and the plain MDIO drivers that bind to
// them: creation, registration on the bus, reset and driver binding.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "net/phy.h"

namespace {

void mdio_device_release(struct device *dev) { kfree(to_mdio_device(dev)); }

}  // namespace

int mdio_device_bus_match(struct device *dev, struct device_driver *drv) {
  struct mdio_device *mdiodev = to_mdio_device(dev);
  auto *common = container_of(drv, struct mdio_driver_common, driver);
  if (common->flags & MDIO_DEVICE_IS_PHY) return 0;
  return strcmp(mdiodev->modalias, drv->name) == 0;
}

struct mdio_device *mdio_device_create(struct mii_bus *bus, int addr) {
  if (addr < 0 || addr >= PHY_MAX_ADDR) return (struct mdio_device *)ERR_PTR(-EINVAL);
  struct mdio_device *mdiodev = (struct mdio_device *)kzalloc(sizeof(*mdiodev), GFP_KERNEL);
  if (!mdiodev) return (struct mdio_device *)ERR_PTR(-ENOMEM);
  mdiodev->dev.release = mdio_device_release;
  mdiodev->dev.parent = &bus->dev;
  mdiodev->dev.bus = &mdio_bus_type;
  mdiodev->device_free = mdio_device_free;
  mdiodev->device_remove = mdio_device_remove;
  mdiodev->bus = bus;
  mdiodev->addr = addr;
  dev_set_name(&mdiodev->dev, "%s:%02x", bus->id, addr);
  device_initialize(&mdiodev->dev);
  return mdiodev;
}

int mdio_device_register(struct mdio_device *mdiodev) {
  int err = mdiobus_register_device(mdiodev);
  if (err) return err;
  err = device_add(&mdiodev->dev);
  if (err) {
    pr_err("libphy: MDIO %d failed to add\n", mdiodev->addr);
    mdiobus_unregister_device(mdiodev);
    return err;
  }
  return 0;
}

void mdio_device_remove(struct mdio_device *mdiodev) {
  device_del(&mdiodev->dev);
  mdiobus_unregister_device(mdiodev);
}

void mdio_device_free(struct mdio_device *mdiodev) { put_device(&mdiodev->dev); }

void mdio_device_reset(struct mdio_device *mdiodev, int value) {
  if (!mdiodev->reset_gpio && !mdiodev->reset_ctrl) return;
  if (mdiodev->reset_gpio) gpiod_set_value_cansleep(mdiodev->reset_gpio, value);
  unsigned int d = value ? mdiodev->reset_assert_delay : mdiodev->reset_deassert_delay;
  if (d) mdio_fsleep(d);
}

namespace {

struct mdio_driver *to_mdio_driver(struct device_driver *d) {
  return container_of(container_of(d, struct mdio_driver_common, driver), struct mdio_driver, mdiodrv);
}

int mdio_probe(struct device *dev) {
  struct mdio_device *mdiodev = to_mdio_device(dev);
  struct mdio_driver *mdiodrv = to_mdio_driver(dev->driver);
  mdio_device_reset(mdiodev, 0);
  int err = 0;
  if (mdiodrv->probe) {
    err = mdiodrv->probe(mdiodev);
    if (err) mdio_device_reset(mdiodev, 1);
  }
  return err;
}

void mdio_remove(struct device *dev) {
  struct mdio_device *mdiodev = to_mdio_device(dev);
  struct mdio_driver *mdiodrv = to_mdio_driver(dev->driver);
  if (mdiodrv->remove) mdiodrv->remove(mdiodev);
  mdio_device_reset(mdiodev, 1);
}

void mdio_shutdown(struct device *dev) {
  struct mdio_driver *mdiodrv = to_mdio_driver(dev->driver);
  if (mdiodrv->shutdown) mdiodrv->shutdown(to_mdio_device(dev));
}

}  // namespace

int mdio_driver_register(struct mdio_driver *drv) {
  struct device_driver *d = &drv->mdiodrv.driver;
  d->bus = &mdio_bus_type;
  d->probe = mdio_probe;
  d->remove = mdio_remove;
  d->shutdown = mdio_shutdown;
  int ret = driver_register(d);
  if (ret) pr_err("libphy: %s: Error %d in registering driver\n", d->name, ret);
  return ret;
}

void mdio_driver_unregister(struct mdio_driver *drv) { driver_unregister(&drv->mdiodrv.driver); }
