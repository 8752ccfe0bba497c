// MDIO buses: allocation, registration with the scan of the 32 addresses,
// the register accessors with per-address statistics, board information,
// and the "mdio_bus" bus type and device class.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/delay.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/hrtimer.h"
#include "nolvo/list.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "net/phy.h"

void mdio_fsleep(unsigned long usecs) {
  if (usecs <= 10) __udelay(usecs);
  else if (usecs <= 20000) usleep_range(usecs, 2 * usecs);
  else msleep((unsigned int)DIV_ROUND_UP(usecs, 1000));
}

// ---- statistics files ------------------------------------------------------------------------------

namespace {

enum stat_field : int { STAT_TRANSFERS = 0, STAT_ERRORS = 1, STAT_WRITES = 2, STAT_READS = 3 };
constexpr const char *stat_names[4] = {"transfers", "errors", "writes", "reads"};

// One statistics file: which counter, and which address (-1: the sum).
struct mdio_stat_attr {
  struct device_attribute_file dattr;
  int field;
  int addr;
  char name[16];
};

u64 stat_value(const struct mdio_bus_stats *s, int field) {
  switch (field) {
    case STAT_TRANSFERS: return s->transfers;
    case STAT_ERRORS: return s->errors;
    case STAT_WRITES: return s->writes;
    default: return s->reads;
  }
}

u64 bus_stat(struct mii_bus *bus, int addr, int field) {
  mutex_lock(&bus->mdio_lock);
  u64 v = 0;
  if (addr < 0) {
    for (int a = 0; a < PHY_MAX_ADDR; a++) v += stat_value(&bus->stats[a], field);
  } else {
    v = stat_value(&bus->stats[addr], field);
  }
  mutex_unlock(&bus->mdio_lock);
  return v;
}

ssize_t bus_stat_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  auto *sa = container_of(attr, struct mdio_stat_attr, dattr);
  struct mii_bus *bus = container_of(dev, struct mii_bus, dev);
  return sysfs_emit(buf, "%llu\n", (unsigned long long)bus_stat(bus, sa->addr, sa->field));
}

ssize_t device_stat_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  auto *sa = container_of(attr, struct mdio_stat_attr, dattr);
  struct mdio_device *mdiodev = to_mdio_device(dev);
  return sysfs_emit(buf, "%llu\n",
                    (unsigned long long)bus_stat(mdiodev->bus, mdiodev->addr, sa->field));
}

constexpr int BUS_STAT_FILES = 4 + 4 * PHY_MAX_ADDR;
struct mdio_stat_attr bus_stat_attrs[BUS_STAT_FILES];
struct sysfs_attribute *bus_stat_list[BUS_STAT_FILES + 1];
struct sysfs_attribute_group bus_stat_group = {"statistics", nullptr, nullptr, bus_stat_list, nullptr};
const struct sysfs_attribute_group *bus_groups[] = {&bus_stat_group, nullptr};

struct mdio_stat_attr device_stat_attrs[4];
struct sysfs_attribute *device_stat_list[5];
struct sysfs_attribute_group device_stat_group = {"statistics", nullptr, nullptr, device_stat_list, nullptr};

void stat_attr_init(struct mdio_stat_attr *a, int field, int addr, bool bus) {
  if (addr < 0) snprintf(a->name, sizeof(a->name), "%s", stat_names[field]);
  else snprintf(a->name, sizeof(a->name), "%s_%d", stat_names[field], addr);
  a->field = field;
  a->addr = addr;
  a->dattr.attr.name = a->name;
  a->dattr.attr.mode = 0444;
  a->dattr.show = bus ? bus_stat_show : device_stat_show;
  a->dattr.store = nullptr;
}

void build_stat_files() {
  int n = 0;
  for (int f = 0; f < 4; f++) {
    stat_attr_init(&bus_stat_attrs[n], f, -1, true);
    bus_stat_list[n] = &bus_stat_attrs[n].dattr.attr;
    n++;
  }
  for (int addr = 0; addr < PHY_MAX_ADDR; addr++)
    for (int f = 0; f < 4; f++) {
      stat_attr_init(&bus_stat_attrs[n], f, addr, true);
      bus_stat_list[n] = &bus_stat_attrs[n].dattr.attr;
      n++;
    }
  bus_stat_list[n] = nullptr;
  for (int f = 0; f < 4; f++) {
    // The device's own address is taken when the file is read.
    stat_attr_init(&device_stat_attrs[f], f, -1, false);
    device_stat_list[f] = &device_stat_attrs[f].dattr.attr;
  }
  device_stat_list[4] = nullptr;
}

}  // namespace

const struct sysfs_attribute_group *mdio_device_groups[] = {&device_stat_group, nullptr};

// ---- the class and the bus type ---------------------------------------------------------------------

namespace {

void mdiobus_release(struct device *d) {
  struct mii_bus *bus = container_of(d, struct mii_bus, dev);
  WARN(bus->state != MDIOBUS_RELEASED && bus->state != MDIOBUS_ALLOCATED,
       "%s: not in RELEASED or ALLOCATED state\n", bus->id);
  kfree(bus);
}

int mdio_bus_match(struct device *dev, struct device_driver *drv) {
  struct mdio_device *mdio = to_mdio_device(dev);
  if (mdio->bus_match) return mdio->bus_match(dev, drv);
  return 0;
}

int mdio_uevent(struct device *, struct uevent_env *) { return 0; }

}  // namespace

struct device_class mdio_bus_class = {
    .name = "mdio_bus",
    .device_release = mdiobus_release,
};

struct bus_type mdio_bus_type = {
    .name = "mdio_bus",
    .device_groups = mdio_device_groups,
    .match = mdio_bus_match,
    .uevent = mdio_uevent,
};

int mdio_bus_init(void) {
  build_stat_files();
  int ret = class_register(&mdio_bus_class);
  if (!ret) {
    ret = bus_register(&mdio_bus_type);
    if (ret) class_unregister(&mdio_bus_class);
  }
  return ret;
}

void mdio_bus_exit(void) {
  bus_unregister(&mdio_bus_type);
  class_unregister(&mdio_bus_class);
}

// ---- allocation -----------------------------------------------------------------------------------

struct mii_bus *mdiobus_alloc_size(size_t size) {
  size_t aligned = ALIGN_UP(sizeof(struct mii_bus), 8);
  struct mii_bus *bus = (struct mii_bus *)kzalloc(aligned + size, GFP_KERNEL);
  if (!bus) return nullptr;
  bus->state = MDIOBUS_ALLOCATED;
  if (size) bus->priv = (u8 *)bus + aligned;
  for (int i = 0; i < PHY_MAX_ADDR; i++) bus->irq[i] = PHY_POLL;
  return bus;
}

namespace {

void devm_mdiobus_free(struct device *, void *res) { mdiobus_free(*(struct mii_bus **)res); }
void devm_mdiobus_unregister(struct device *, void *res) { mdiobus_unregister(*(struct mii_bus **)res); }
int devres_is_bus(struct device *, void *res, void *data) { return *(struct mii_bus **)res == data; }

}  // namespace

struct mii_bus *devm_mdiobus_alloc_size(struct device *dev, int sizeof_priv) {
  struct mii_bus **ptr = (struct mii_bus **)devres_alloc(devm_mdiobus_free, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return nullptr;
  struct mii_bus *bus = mdiobus_alloc_size((size_t)sizeof_priv);
  if (!bus) {
    devres_free(ptr);
    return nullptr;
  }
  bus->devm_allocated = true;
  *ptr = bus;
  devres_add(dev, ptr);
  return bus;
}

void mdiobus_free(struct mii_bus *bus) {
  if (bus->state == MDIOBUS_ALLOCATED) {
    kfree(bus);
    return;
  }
  if (WARN(bus->state != MDIOBUS_UNREGISTERED, "%s: not in UNREGISTERED state\n", bus->id)) return;
  bus->state = MDIOBUS_RELEASED;
  put_device(&bus->dev);
}

// ---- board information ------------------------------------------------------------------------------

namespace {

struct mdio_board_entry {
  struct list_head list;
  struct mdio_board_info board_info;
};

DEFINE_MUTEX(mdio_board_lock);
LIST_HEAD(mdio_board_list);

int mdiobus_create_device(struct mii_bus *bus, struct mdio_board_info *bi) {
  struct mdio_device *mdiodev = mdio_device_create(bus, bi->mdio_addr);
  if (IS_ERR(mdiodev)) return -ENODEV;
  strscpy(mdiodev->modalias, bi->modalias, sizeof(mdiodev->modalias));
  mdiodev->bus_match = mdio_device_bus_match;
  mdiodev->dev.board_data = (void *)bi->platform_data;
  int ret = mdio_device_register(mdiodev);
  if (ret) mdio_device_free(mdiodev);
  return ret;
}

}  // namespace

int mdiobus_register_board_info(const struct mdio_board_info *info, unsigned int n) {
  if (!n) return 0;
  struct mdio_board_entry *be = (struct mdio_board_entry *)kcalloc(n, sizeof(*be), GFP_KERNEL);
  if (!be) return -ENOMEM;
  for (unsigned int i = 0; i < n; i++, be++) {
    be->board_info = info[i];
    mutex_lock(&mdio_board_lock);
    list_add_tail(&be->list, &mdio_board_list);
    mutex_unlock(&mdio_board_lock);
  }
  return 0;
}

int mdiobus_setup_mdiodev_from_board_info(struct mii_bus *bus,
                                          int (*cb)(struct mii_bus *bus, struct mdio_board_info *bi)) {
  mutex_lock(&mdio_board_lock);
  struct mdio_board_entry *be, *tmp;
  list_for_each_entry_safe(be, tmp, &mdio_board_list, list) {
    struct mdio_board_info *bi = &be->board_info;
    if (strcmp(bus->id, bi->bus_id)) continue;
    mutex_unlock(&mdio_board_lock);
    int ret = cb(bus, bi);
    mutex_lock(&mdio_board_lock);
    if (ret) continue;
  }
  mutex_unlock(&mdio_board_lock);
  return 0;
}

// ---- registration -----------------------------------------------------------------------------------

int __mdiobus_register(struct mii_bus *bus, struct module *owner) {
  if (!bus || !bus->name || !bus->read || !bus->write) return -EINVAL;
  // Only a new or an unregistered bus registers; a registered one is in
  // use and a released one is going away.
  if (WARN(bus->state != MDIOBUS_ALLOCATED && bus->state != MDIOBUS_UNREGISTERED,
           "%s: registered in state %d\n", bus->id, bus->state))
    return -EINVAL;

  bus->owner = owner;
  bus->dev.parent = bus->parent;
  bus->dev.class_ = &mdio_bus_class;
  bus->dev.groups = bus_groups;
  dev_set_name(&bus->dev, "%s", bus->id);

  // From here a failed registration frees the bus through its device.
  bus->state = MDIOBUS_UNREGISTERED;
  // A bus registered before keeps its initialised device: it is added again.
  int err = bus->dev.kobj.initialized ? device_add(&bus->dev) : device_register(&bus->dev);
  if (err) {
    pr_err("libphy: mii_bus %s failed to register\n", bus->id);
    return -EINVAL;
  }

  mutex_init(&bus->mdio_lock);
  mutex_init(&bus->shared_lock);

  // The line stays with the bus device across unregistration: a bus
  // registered again pulses the line it already holds.
  struct gpio_line_desc *gpiod = bus->reset_gpiod;
  if (!gpiod) gpiod = devm_gpiod_get_optional(&bus->dev, "reset", GPIOD_OUT_LOW);
  if (IS_ERR(gpiod)) {
    err = (int)PTR_ERR(gpiod);
    dev_err(&bus->dev, "mii_bus %s couldn't get reset GPIO\n", bus->id);
    device_del(&bus->dev);
    return err;
  }
  if (gpiod) {
    bus->reset_gpiod = gpiod;
    gpiod_set_value_cansleep(gpiod, 1);
    mdio_fsleep((unsigned long)bus->reset_delay_us);
    gpiod_set_value_cansleep(gpiod, 0);
    if (bus->reset_post_delay_us > 0) mdio_fsleep((unsigned long)bus->reset_post_delay_us);
  }

  int i = 0;
  if (bus->reset) {
    err = bus->reset(bus);
    if (err) goto error_reset_gpiod;
  }

  for (i = 0; i < PHY_MAX_ADDR; i++) {
    if (bus->phy_mask & (1u << i)) continue;
    struct phy_device *phydev = mdiobus_scan(bus, i);
    if (IS_ERR(phydev) && PTR_ERR(phydev) != -ENODEV) {
      err = (int)PTR_ERR(phydev);
      goto error;
    }
  }

  mdiobus_setup_mdiodev_from_board_info(bus, mdiobus_create_device);

  bus->state = MDIOBUS_REGISTERED;
  return 0;

error:
  while (--i >= 0) {
    struct mdio_device *mdiodev = bus->mdio_map[i];
    if (!mdiodev) continue;
    mdiodev->device_remove(mdiodev);
    mdiodev->device_free(mdiodev);
  }
error_reset_gpiod:
  if (bus->reset_gpiod) gpiod_set_value_cansleep(bus->reset_gpiod, 1);
  device_del(&bus->dev);
  return err;
}

int __devm_mdiobus_register(struct device *dev, struct mii_bus *bus, struct module *owner) {
  // The bus must come from the managed allocation.
  if (WARN_ON(!devres_find(dev, devm_mdiobus_free, devres_is_bus, bus))) return -EINVAL;
  struct mii_bus **ptr = (struct mii_bus **)devres_alloc(devm_mdiobus_unregister, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return -ENOMEM;
  int ret = __mdiobus_register(bus, owner);
  if (ret) {
    devres_free(ptr);
    return ret;
  }
  *ptr = bus;
  devres_add(dev, ptr);
  return 0;
}

void mdiobus_unregister(struct mii_bus *bus) {
  if (WARN_ON_ONCE(bus->state != MDIOBUS_REGISTERED)) return;
  bus->state = MDIOBUS_UNREGISTERED;
  for (int i = 0; i < PHY_MAX_ADDR; i++) {
    struct mdio_device *mdiodev = bus->mdio_map[i];
    if (!mdiodev) continue;
    if (mdiodev->reset_gpio) {
      devm_gpiod_put(&mdiodev->dev, mdiodev->reset_gpio);
      mdiodev->reset_gpio = nullptr;
    }
    mdiodev->device_remove(mdiodev);
    mdiodev->device_free(mdiodev);
  }
  if (bus->reset_gpiod) gpiod_set_value_cansleep(bus->reset_gpiod, 1);
  device_del(&bus->dev);
}

struct phy_device *mdiobus_scan(struct mii_bus *bus, int addr) {
  struct phy_device *phydev = (struct phy_device *)ERR_PTR(-ENODEV);
  switch (bus->probe_capabilities) {
    case MDIOBUS_NO_CAP:
    case MDIOBUS_C22: phydev = get_phy_device(bus, addr, false); break;
    case MDIOBUS_C45: phydev = get_phy_device(bus, addr, true); break;
    case MDIOBUS_C22_C45:
      phydev = get_phy_device(bus, addr, false);
      if (IS_ERR(phydev)) phydev = get_phy_device(bus, addr, true);
      break;
  }
  if (IS_ERR(phydev)) return phydev;
  int err = phy_device_register(phydev);
  if (err) {
    phy_device_free(phydev);
    return (struct phy_device *)ERR_PTR(-ENODEV);
  }
  return phydev;
}

struct mii_bus *mdio_find_bus(const char *mdio_name) {
  struct device *d = class_find_device(&mdio_bus_class, nullptr, mdio_name,
                                       [](struct device *dev, const void *name) {
                                         return (int)(strcmp(dev_name(dev), (const char *)name) == 0);
                                       });
  return d ? container_of(d, struct mii_bus, dev) : nullptr;
}

// ---- register access --------------------------------------------------------------------------------

// An address of 32 or more names no device on the bus and has no counters:
// it is refused before the bus routine is called.
int __mdiobus_read(struct mii_bus *bus, int addr, u32 regnum) {
  if (addr < 0 || addr >= PHY_MAX_ADDR) return -EINVAL;
  WARN_ONCE(!mutex_is_locked(&bus->mdio_lock), "__mdiobus_read() called without the bus lock\n");
  int retval = bus->read(bus, addr, (int)regnum);
  struct mdio_bus_stats *s = &bus->stats[addr];
  s->transfers++;
  if (retval < 0) s->errors++;
  else s->reads++;
  return retval;
}

int __mdiobus_write(struct mii_bus *bus, int addr, u32 regnum, u16 val) {
  if (addr < 0 || addr >= PHY_MAX_ADDR) return -EINVAL;
  WARN_ONCE(!mutex_is_locked(&bus->mdio_lock), "__mdiobus_write() called without the bus lock\n");
  int err = bus->write(bus, addr, (int)regnum, val);
  struct mdio_bus_stats *s = &bus->stats[addr];
  s->transfers++;
  if (err < 0) s->errors++;
  else s->writes++;
  return err;
}

int __mdiobus_modify_changed(struct mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set) {
  int ret = __mdiobus_read(bus, addr, regnum);
  if (ret < 0) return ret;
  u16 n = (u16)((ret & ~mask) | set);
  if (n == ret) return 0;
  ret = __mdiobus_write(bus, addr, regnum, n);
  return ret < 0 ? ret : 1;
}

int mdiobus_read(struct mii_bus *bus, int addr, u32 regnum) {
  mutex_lock(&bus->mdio_lock);
  int r = __mdiobus_read(bus, addr, regnum);
  mutex_unlock(&bus->mdio_lock);
  return r;
}

// Stacked buses: the lock of an outer bus is held while an inner one is
// used; without lock-class annotations the nested forms are the plain ones.
int mdiobus_read_nested(struct mii_bus *bus, int addr, u32 regnum) { return mdiobus_read(bus, addr, regnum); }

int mdiobus_write(struct mii_bus *bus, int addr, u32 regnum, u16 val) {
  mutex_lock(&bus->mdio_lock);
  int r = __mdiobus_write(bus, addr, regnum, val);
  mutex_unlock(&bus->mdio_lock);
  return r;
}

int mdiobus_write_nested(struct mii_bus *bus, int addr, u32 regnum, u16 val) {
  return mdiobus_write(bus, addr, regnum, val);
}

int mdiobus_modify(struct mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set) {
  mutex_lock(&bus->mdio_lock);
  int err = __mdiobus_modify_changed(bus, addr, regnum, mask, set);
  mutex_unlock(&bus->mdio_lock);
  return err < 0 ? err : 0;
}

// ---- devices on the bus ----------------------------------------------------------------------------

int mdiobus_register_device(struct mdio_device *mdiodev) {
  struct mii_bus *bus = mdiodev->bus;
  if (bus->mdio_map[mdiodev->addr]) return -EBUSY;
  if (mdiodev->flags & MDIO_DEVICE_FLAG_PHY) {
    struct gpio_line_desc *gpiod = devm_gpiod_get_optional(&mdiodev->dev, "reset", GPIOD_OUT_LOW);
    if (IS_ERR(gpiod)) return (int)PTR_ERR(gpiod);
    if (gpiod) gpiod_set_consumer_name(gpiod, "PHY reset");
    mdiodev->reset_gpio = gpiod;
    mdio_device_reset(mdiodev, 1);
  }
  bus->mdio_map[mdiodev->addr] = mdiodev;
  return 0;
}

int mdiobus_unregister_device(struct mdio_device *mdiodev) {
  if (mdiodev->bus->mdio_map[mdiodev->addr] != mdiodev) return -EINVAL;
  mdiodev->bus->mdio_map[mdiodev->addr] = nullptr;
  return 0;
}

struct phy_device *mdiobus_get_phy(struct mii_bus *bus, int addr) {
  if (addr < 0 || addr >= PHY_MAX_ADDR) return nullptr;
  struct mdio_device *mdiodev = bus->mdio_map[addr];
  if (!mdiodev || !(mdiodev->flags & MDIO_DEVICE_FLAG_PHY)) return nullptr;
  return container_of(mdiodev, struct phy_device, mdio);
}

bool mdiobus_is_registered_device(struct mii_bus *bus, int addr) {
  return addr >= 0 && addr < PHY_MAX_ADDR && bus->mdio_map[addr];
}
