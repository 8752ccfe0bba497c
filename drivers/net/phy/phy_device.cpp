// PHY devices: reading the identifiers, creation and registration on the
// bus, the sysfs files, fixups, PHY drivers and their matching and probing,
// attaching to an interface and detaching, suspend and resume, hardware
// initialisation, loopback and package sharing.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kmod.h"
#include "nolvo/list.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "net/netdevice.h"
#include "net/phy.h"

// Takes a PHY from its first identifier read to its use by a network interface. get_phy_device
// reads the id and builds the device, phy_device_register applies fixups and adds it to the bus,
// and a successful match leads to phy_probe, which fills in the supported modes. Attaching takes
// references on the device and on the modules behind it, binds a generic driver when none is bound
// and initialises the hardware; phy_detach gives those references back. The PHY's own lock covers
// probing, resume and loopback, while the fixup list and the shared package data each have a
// separate mutex.
const char *phy_modes(int interface) {
  if (interface < 0 || interface >= PHY_INTERFACE_MODE_MAX) return "unknown";
  return phy_mode_names[interface];
}

// ---- sysfs files ------------------------------------------------------------------------------------

namespace {

ssize_t phy_id_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // The precision pads the id to eight hex digits, so 0x1234 is shown as 0x00001234.
  return sysfs_emit(buf, "0x%.8lx\n", (unsigned long)to_phy_device(dev)->phy_id);
}

ssize_t phy_interface_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct phy_device *phydev = to_phy_device(dev);
  // An internal PHY reports "internal" whatever interface mode is stored in it.
  const char *mode = phy_is_internal(phydev) ? "internal" : phy_modes(phydev->interface);
  return sysfs_emit(buf, "%s\n", mode);
}

ssize_t phy_has_fixups_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", to_phy_device(dev)->has_fixups ? 1 : 0);
}

ssize_t phy_standalone_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", !to_phy_device(dev)->attached_dev);
}

struct device_attribute_file dev_attr_phy_id = {{"phy_id", 0444}, phy_id_show, nullptr};
struct device_attribute_file dev_attr_phy_interface = {{"phy_interface", 0444}, phy_interface_show, nullptr};
struct device_attribute_file dev_attr_phy_has_fixups = {{"phy_has_fixups", 0444}, phy_has_fixups_show, nullptr};
// Not part of phy_dev_attrs: phy_attach_direct creates this file when a PHY is attached without a
// network interface, and phy_detach removes it again.
struct device_attribute_file dev_attr_phy_standalone = {{"phy_standalone", 0444}, phy_standalone_show, nullptr};

struct sysfs_attribute *phy_dev_attrs[] = {&dev_attr_phy_id.attr, &dev_attr_phy_interface.attr,
                                           &dev_attr_phy_has_fixups.attr, nullptr};
struct sysfs_attribute_group phy_dev_group = {nullptr, nullptr, nullptr, phy_dev_attrs, nullptr};
const struct sysfs_attribute_group *phy_dev_groups[] = {&phy_dev_group, nullptr};

// Runs when the last device reference is dropped. The device is embedded in the phy_device, so
// this frees the whole allocation made by phy_device_create.
void phy_device_release(struct device *dev) { kfree(to_phy_device(dev)); }

const struct device_type mdio_bus_phy_type = {
    .name = "PHY",
    .groups = phy_dev_groups,
    .release = phy_device_release,
};

// ---- fixups -----------------------------------------------------------------------------------------

constexpr const char *PHY_ANY_ID = "MATCH ANY PHY";
// Wildcard for the id: phy_needs_fixup tests for this value separately, because an ordinary masked
// comparison with it would match almost no PHY.
constexpr u32 PHY_ANY_UID = 0xffffffff;

// One registered workaround. It applies when both the bus name and the masked id fit, and either
// of them may be a wildcard.
struct phy_fixup {
  struct list_head list;
  char bus_id[64];
  u32 phy_uid;
  u32 phy_uid_mask;
  int (*run)(struct phy_device *phydev);
};

LIST_HEAD(phy_fixup_list);
// Guards phy_fixup_list and stays held while the run callbacks execute, so a callback must not
// register or unregister fixups or it would deadlock on this mutex.
DEFINE_MUTEX(phy_fixup_lock);

bool phy_needs_fixup(struct phy_device *phydev, struct phy_fixup *fixup) {
  if (strcmp(fixup->bus_id, phydev_name(phydev)) != 0 && strcmp(fixup->bus_id, PHY_ANY_ID) != 0) return false;
  // The mask is applied to both sides. With uid 0x1230 and mask 0xfffffff0, a PHY with id 0x1235
  // passes and one with id 0x1245 does not.
  if ((fixup->phy_uid & fixup->phy_uid_mask) != (phydev->phy_id & fixup->phy_uid_mask) &&
      fixup->phy_uid != PHY_ANY_UID)
    return false;
  return true;
}

// Runs the matching fixups in the order of their registration and stops at the first negative
// result; those that ran before it are not undone. It is called at registration and again from
// each phy_init_hw that gets past the soft reset, so a fixup has to tolerate being run repeatedly
// on the same PHY.
int phy_scan_fixups(struct phy_device *phydev) {
  mutex_lock(&phy_fixup_lock);
  struct phy_fixup *fixup;
  list_for_each_entry(fixup, &phy_fixup_list, list) {
    if (!phy_needs_fixup(phydev, fixup)) continue;
    int err = fixup->run(phydev);
    if (err < 0) {
      mutex_unlock(&phy_fixup_lock);
      return err;
    }
    phydev->has_fixups = true;
  }
  mutex_unlock(&phy_fixup_lock);
  return 0;
}

}  // namespace

int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(struct phy_device *)) {
  struct phy_fixup *fixup = (struct phy_fixup *)kzalloc(sizeof(*fixup), GFP_KERNEL);
  if (!fixup) return -ENOMEM;
  // The name is copied, so the caller may reuse its string. The stored copy holds at most 63
  // characters and a terminator.
  strscpy(fixup->bus_id, bus_id, sizeof(fixup->bus_id));
  fixup->phy_uid = phy_uid;
  fixup->phy_uid_mask = phy_uid_mask;
  fixup->run = run;
  mutex_lock(&phy_fixup_lock);
  list_add_tail(&fixup->list, &phy_fixup_list);
  mutex_unlock(&phy_fixup_lock);
  return 0;
}

int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(struct phy_device *)) {
  return phy_register_fixup(PHY_ANY_ID, phy_uid, phy_uid_mask, run);
}

// Matches by bus name alone: the wildcard uid makes phy_needs_fixup accept whatever id the PHY
// has.
int phy_register_fixup_for_id(const char *bus_id, int (*run)(struct phy_device *)) {
  return phy_register_fixup(bus_id, PHY_ANY_UID, 0xffffffff, run);
}

// Removes the first entry that fits and returns -ENODEV if there is none. The run callback is not
// compared, so two fixups registered with the same name and id need two calls, and the earlier one
// goes first. The name is compared literally here, so the wildcard name finds just the entries
// registered with it.
int phy_unregister_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask) {
  int ret = -ENODEV;
  mutex_lock(&phy_fixup_lock);
  struct phy_fixup *fixup, *tmp;
  // The safe form of the loop keeps the next entry in tmp, since the current one is freed inside
  // the body.
  list_for_each_entry_safe(fixup, tmp, &phy_fixup_list, list) {
    if (strcmp(fixup->bus_id, bus_id) == 0 && (fixup->phy_uid & phy_uid_mask) == (phy_uid & phy_uid_mask)) {
      list_del(&fixup->list);
      kfree(fixup);
      ret = 0;
      break;
    }
  }
  mutex_unlock(&phy_fixup_lock);
  return ret;
}

int phy_unregister_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask) {
  return phy_unregister_fixup(PHY_ANY_ID, phy_uid, phy_uid_mask);
}

int phy_unregister_fixup_for_id(const char *bus_id) { return phy_unregister_fixup(bus_id, PHY_ANY_UID, 0xffffffff); }

// ---- matching ---------------------------------------------------------------------------------------

namespace {

bool phy_id_compare(u32 a, u32 b, u32 mask) { return (a & mask) == (b & mask); }

int phy_bus_match(struct device *dev, struct device_driver *drv) {
  struct phy_device *phydev = to_phy_device(dev);
  struct phy_driver *phydrv = to_phy_driver(drv);
  // Drivers that did not go through phy_driver_register lack this flag and never match a PHY here.
  if (!(phydrv->mdiodrv.flags & MDIO_DEVICE_IS_PHY)) return 0;
  // A driver's own match function replaces the id comparison completely; its result is final even
  // when it is zero.
  if (phydrv->match_phy_device) return phydrv->match_phy_device(phydev);
  // A clause 45 PHY has an id for each device in the package, and one fitting id is enough.
  // Entries of 0xffffffff hold no id and are skipped, so that a driver with a loose mask cannot
  // match on them.
  if (phydev->is_c45) {
    for (int i = 1; i < 32; i++) {
      if (!(phydev->c45_ids.devices_in_package & (1u << i))) continue;
      u32 id = phydev->c45_ids.device_ids[i];
      if (id == 0xffffffff) continue;
      if (phy_id_compare(id, phydrv->phy_id, phydrv->phy_id_mask)) return 1;
    }
    return 0;
  }
  return phy_id_compare(phydev->phy_id, phydrv->phy_id, phydrv->phy_id_mask) ? 1 : 0;
}

}  // namespace

// Writes the id as 32 binary digits, highest bit first, after a five-character prefix. With the
// terminator that makes 5 + 32 + 1 = 38 bytes, the size of the array. For id 0x80000001 the digits
// are a 1, thirty 0s and a 1.
void phy_module_alias(char out[38], u32 id) {
  memcpy(out, "mdio:", 5);
  for (int i = 0; i < 32; i++) out[5 + i] = (id >> (31 - i)) & 1 ? '1' : '0';
  out[37] = 0;
}

// ---- creation -------------------------------------------------------------------------------------

namespace {

int phy_request_driver_module(struct phy_device *dev, u32 phy_id) {
  char alias[38];
  phy_module_alias(alias, phy_id);
  int ret = request_module("%s", alias);
  // A module that does not exist is fine: the generic driver serves.
  if (ret < 0 && ret != -ENOENT) {
    pr_err("error %d loading PHY driver module for ID 0x%08lx\n", ret, (unsigned long)phy_id);
    return ret;
  }
  (void)dev;
  return 0;
}

void phy_mdio_device_free(struct mdio_device *mdiodev) {
  phy_device_free(container_of(mdiodev, struct phy_device, mdio));
}

void phy_mdio_device_remove(struct mdio_device *mdiodev) {
  phy_device_remove(container_of(mdiodev, struct phy_device, mdio));
}

}  // namespace

// Allocates and fills the device without adding it to the bus; phy_device_register does that.
// Errors come back as ERR_PTR values, never as null. On success the caller holds the initial
// reference, which phy_device_free drops.
struct phy_device *phy_device_create(struct mii_bus *bus, int addr, u32 phy_id, bool is_c45,
                                     const struct phy_c45_device_ids *c45_ids) {
  if (addr < 0 || addr >= PHY_MAX_ADDR) return (struct phy_device *)ERR_PTR(-EINVAL);
  struct phy_device *dev = (struct phy_device *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) return (struct phy_device *)ERR_PTR(-ENOMEM);
  struct mdio_device *mdiodev = &dev->mdio;
  mdiodev->dev.parent = &bus->dev;
  mdiodev->dev.bus = &mdio_bus_type;
  mdiodev->dev.type = &mdio_bus_phy_type;
  mdiodev->bus = bus;
  mdiodev->bus_match = phy_bus_match;
  mdiodev->addr = addr;
  mdiodev->flags = MDIO_DEVICE_FLAG_PHY;
  mdiodev->device_free = phy_mdio_device_free;
  mdiodev->device_remove = phy_mdio_device_remove;

  dev->speed = SPEED_NONE;
  dev->duplex = DUPLEX_NONE;
  dev->pause = 0;
  dev->asym_pause = 0;
  dev->link = 0;
  dev->port = PORT_TP;
  dev->interface = PHY_INTERFACE_MODE_GMII;
  dev->autoneg = 1;
  dev->is_c45 = is_c45;
  dev->phy_id = phy_id;
  // The id table is copied, so the caller may keep it on its stack, as get_phy_device does.
  if (c45_ids) dev->c45_ids = *c45_ids;
  dev->irq = bus->irq[addr];
  // The address is two hex digits: address 10 on a bus with id "mdio0" gives "mdio0:0a".
  // phy_connect and phy_attach look the PHY up by this name, and fixups compare against it.
  dev_set_name(&mdiodev->dev, "%s:%02x", bus->id, addr);
  dev->state = PHY_DOWN;
  mutex_init(&dev->lock);
  INIT_DELAYED_WORK(&dev->state_queue, phy_state_machine);

  int ret = 0;
  // Both conditions are needed: get_phy_device passes a table for clause 22 PHYs too, but filled
  // with 0xffffffff, and those must request a module by the single phy_id instead.
  if (is_c45 && c45_ids) {
    for (int i = 1; i < 32; i++) {
      if (!(c45_ids->mmds_present & (1u << i))) continue;
      if (c45_ids->device_ids[i] == 0xffffffff) continue;
      ret = phy_request_driver_module(dev, c45_ids->device_ids[i]);
      if (ret) break;
    }
  } else {
    ret = phy_request_driver_module(dev, phy_id);
  }
  // This has to come before the error check. It sets up the reference count that put_device relies
  // on, and from here on the memory must be released through put_device rather than by a plain
  // kfree.
  device_initialize(&mdiodev->dev);
  if (ret) {
    put_device(&mdiodev->dev);
    return (struct phy_device *)ERR_PTR(ret);
  }
  return dev;
}

// ---- reading identifiers ----------------------------------------------------------------------------

namespace {

enum : u16 { MII_PHYSID1 = 2, MII_PHYSID2 = 3, MDIO_DEVS1 = 5, MDIO_DEVS2 = 6, MDIO_STAT2 = 8 };

// Rejects ids whose low 29 bits are all ones, whatever the top three bits hold. An undriven bus
// typically reads as all ones, so 0xffffffff is refused. Zero passes.
bool valid_phy_id(u32 id) { return (id & 0x1fffffff) != 0x1fffffff; }

// Whether MMD 30 or 31 exists: register 8 bits 15-14 read 1 and 0.
int phy_c45_probe_present(struct mii_bus *bus, int prtad, int devad) {
  int val = mdiobus_read(bus, prtad, mdiobus_c45_addr(devad, MDIO_STAT2));
  if (val < 0) return val;
  return (val & 0xc000) == 0x8000;
}

// Builds a bitmap in which bit n stands for device n, the upper half coming from the second
// register. Reads of 0x4000 and 0x001a give 0x4000001a, meaning devices 1, 3, 4 and 30. If the
// second read fails, the output already holds the upper half, so it must not be used after an
// error.
int get_phy_c45_devs_in_pkg(struct mii_bus *bus, int addr, int dev_addr, u32 *devices_in_package) {
  int phy_reg = mdiobus_read(bus, addr, mdiobus_c45_addr(dev_addr, MDIO_DEVS2));
  if (phy_reg < 0) return -EIO;
  *devices_in_package = (u32)phy_reg << 16;
  phy_reg = mdiobus_read(bus, addr, mdiobus_c45_addr(dev_addr, MDIO_DEVS1));
  if (phy_reg < 0) return -EIO;
  *devices_in_package |= (u32)phy_reg;
  return 0;
}

// Works in two passes: first find a device that reports a believable package bitmap, then read the
// id of each device named in it. The bitmap fields of the result are written at the very end, so
// after an error the table may be partly filled and must be discarded.
int get_phy_c45_ids(struct mii_bus *bus, int addr, struct phy_c45_device_ids *c45_ids) {
  u32 devs_in_pkg = 0;
  const int num_ids = 32;
  int i, ret, phy_reg;
  // The search goes on while the bitmap is empty or reads as ones, and ends at the first device
  // that gives something else.
  for (i = 1; i < num_ids && (!devs_in_pkg || !valid_phy_id(devs_in_pkg)); i++) {
    if (i == 30 || i == 31) {
      ret = phy_c45_probe_present(bus, addr, i);
      if (ret < 0) return -EIO;
      if (!ret) continue;
    }
    phy_reg = get_phy_c45_devs_in_pkg(bus, addr, i, &devs_in_pkg);
    if (phy_reg < 0) return -EIO;
  }
  if (!valid_phy_id(devs_in_pkg)) {
    // Some PHYs answer only at MMD 0.
    phy_reg = get_phy_c45_devs_in_pkg(bus, addr, 0, &devs_in_pkg);
    if (phy_reg < 0) return -EIO;
    if (!valid_phy_id(devs_in_pkg)) return -ENODEV;
  }
  // Presetting the entries marks them as having no id. Devices skipped below keep that value,
  // which phy_bus_match and phy_device_create test for.
  for (i = 1; i < num_ids; i++) {
    c45_ids->device_ids[i] = 0xffffffff;
  }
  for (i = 1; i < num_ids; i++) {
    if (!(devs_in_pkg & (1u << i))) continue;
    // The bitmap alone is not trusted for these two devices; each must also confirm its presence,
    // otherwise its id stays unset although its bit remains in the bitmap.
    if (i == 30 || i == 31) {
      ret = phy_c45_probe_present(bus, addr, i);
      if (ret < 0) return ret;
      if (!ret) continue;
    }
    phy_reg = mdiobus_read(bus, addr, mdiobus_c45_addr(i, MII_PHYSID1));
    if (phy_reg < 0) return -EIO;
    c45_ids->device_ids[i] = (u32)phy_reg << 16;
    phy_reg = mdiobus_read(bus, addr, mdiobus_c45_addr(i, MII_PHYSID2));
    if (phy_reg < 0) return -EIO;
    c45_ids->device_ids[i] |= (u32)phy_reg;
  }
  c45_ids->devices_in_package = devs_in_pkg;
  // Bit 0 is cleared because device 0 is never probed for an id: a bitmap of 0x1b leaves 0x1a
  // here.
  c45_ids->mmds_present = devs_in_pkg & ~1u;
  return 0;
}

int get_phy_c22_id(struct mii_bus *bus, int addr, u32 *phy_id) {
  int phy_reg = mdiobus_read(bus, addr, MII_PHYSID1);
  // Both of these read errors are reported as -ENODEV, as if no PHY sat at the address, while
  // other errors become -EIO. A caller can thus tell an empty address from a failing bus.
  if (phy_reg < 0) return (phy_reg == -EIO || phy_reg == -ENODEV) ? -ENODEV : -EIO;
  *phy_id = (u32)phy_reg << 16;
  phy_reg = mdiobus_read(bus, addr, MII_PHYSID2);
  if (phy_reg < 0) return (phy_reg == -EIO || phy_reg == -ENODEV) ? -ENODEV : -EIO;
  *phy_id |= (u32)phy_reg;
  if ((*phy_id & 0x1fffffff) == 0x1fffffff) return -ENODEV;
  return 0;
}

}  // namespace

struct phy_device *get_phy_device(struct mii_bus *bus, int addr, bool is_c45) {
  struct phy_c45_device_ids c45_ids;
  u32 phy_id = 0;
  c45_ids.devices_in_package = 0;
  c45_ids.mmds_present = 0;
  // Fills the table with the no-id marker, so it is valid input for phy_device_create even when
  // the clause 22 path leaves it untouched.
  memset(c45_ids.device_ids, 0xff, sizeof(c45_ids.device_ids));
  int r = is_c45 ? get_phy_c45_ids(bus, addr, &c45_ids) : get_phy_c22_id(bus, addr, &phy_id);
  if (r) return (struct phy_device *)ERR_PTR(r);
  return phy_device_create(bus, addr, phy_id, is_c45, &c45_ids);
}

// ---- registration ---------------------------------------------------------------------------------

int phy_device_register(struct phy_device *phydev) {
  int err = mdiobus_register_device(&phydev->mdio);
  if (err) return err;
  // Releases the reset before the fixups run, since they may need to talk to the PHY; the failure
  // path and phy_device_remove pass 1 to assert it again.
  mdio_device_reset(&phydev->mdio, 0);
  // Must precede device_add, which makes the device visible to drivers: a PHY may need its fixup
  // before a driver probes it.
  err = phy_scan_fixups(phydev);
  if (err) {
    dev_err(&phydev->mdio.dev, "failed to initialize\n");
    goto out;
  }
  err = device_add(&phydev->mdio.dev);
  if (err) {
    dev_err(&phydev->mdio.dev, "failed to add\n");
    goto out;
  }
  return 0;
out:
  mdio_device_reset(&phydev->mdio, 1);
  mdiobus_unregister_device(&phydev->mdio);
  return err;
}

// Undoes phy_device_register in reverse order. The memory stays until the reference from creation
// is dropped, so phy_device_free is still needed afterwards.
void phy_device_remove(struct phy_device *phydev) {
  device_del(&phydev->mdio.dev);
  mdio_device_reset(&phydev->mdio, 1);
  mdiobus_unregister_device(&phydev->mdio);
}

void phy_device_free(struct phy_device *phydev) { put_device(&phydev->mdio.dev); }

// Returns the PHY with the lowest address on the bus, or null if there is none. The reference
// count is not raised here.
struct phy_device *phy_find_first(struct mii_bus *bus) {
  for (int addr = 0; addr < PHY_MAX_ADDR; addr++) {
    struct phy_device *phydev = mdiobus_get_phy(bus, addr);
    if (phydev) return phydev;
  }
  return nullptr;
}

// ---- drivers --------------------------------------------------------------------------------------

namespace {

// Called by the driver core, and directly by phy_attach_direct for the generic drivers. A failure
// puts the PHY back into reset and clears drv, so other functions see it as having no driver.
int phy_probe(struct device *dev) {
  struct phy_device *phydev = to_phy_device(dev);
  struct phy_driver *phydrv = to_phy_driver(dev->driver);
  int err = 0;
  phydev->drv = phydrv;
  // Interrupts need both hooks, one to acknowledge and one to configure. If either is missing, a
  // valid interrupt number is replaced by polling.
  if ((!phydrv->ack_interrupt || !phydrv->config_intr) && phy_interrupt_is_valid(phydev)) phydev->irq = PHY_POLL;
  if (phydrv->flags & PHY_IS_INTERNAL) phydev->is_internal = true;

  mutex_lock(&phydev->lock);
  mdio_device_reset(&phydev->mdio, 0);
  if (phydrv->probe) {
    err = phydrv->probe(phydev);
    if (err) goto out;
  }
  // The modes come from the first source available: the driver's fixed list, its own reading
  // function, then the generic reading that suits the PHY's clause.
  if (phydrv->features) {
    linkmode_copy(phydev->supported, phydrv->features);
  } else if (phydrv->get_features) {
    err = phydrv->get_features(phydev);
  } else if (phydev->is_c45) {
    err = genphy_c45_pma_read_abilities(phydev);
  } else {
    err = genphy_read_abilities(phydev);
  }
  if (err) goto out;

  if (!linkmode_test_bit(LINK_MODE_Autoneg, phydev->supported)) phydev->autoneg = 0;
  if (linkmode_test_bit(LINK_MODE_1000baseT_Half, phydev->supported) ||
      linkmode_test_bit(LINK_MODE_1000baseT_Full, phydev->supported))
    phydev->is_gigabit_capable = 1;
  phy_advertise_supported(phydev);
  // A PHY that reports neither pause mode gets both, while one that reports either keeps its own
  // choice. This comes after phy_advertise_supported, so that call works from the set without the
  // added bits.
  if (!linkmode_test_bit(LINK_MODE_Pause, phydev->supported) &&
      !linkmode_test_bit(LINK_MODE_Asym_Pause, phydev->supported)) {
    linkmode_set_bit(LINK_MODE_Pause, phydev->supported);
    linkmode_set_bit(LINK_MODE_Asym_Pause, phydev->supported);
  }
  phydev->state = PHY_READY;
out:
  if (err) mdio_device_reset(&phydev->mdio, 1);
  mutex_unlock(&phydev->lock);
  if (err) phydev->drv = nullptr;
  return err;
}

void phy_remove(struct device *dev) {
  struct phy_device *phydev = to_phy_device(dev);
  // Done before the lock is taken, because this call waits for a running state machine; waiting
  // with the lock held could deadlock if that work wants the same lock.
  cancel_delayed_work_sync(&phydev->state_queue);
  mutex_lock(&phydev->lock);
  phydev->state = PHY_DOWN;
  mutex_unlock(&phydev->lock);
  phydev->sfp_bus = nullptr;
  if (phydev->drv && phydev->drv->remove) phydev->drv->remove(phydev);
  mdio_device_reset(&phydev->mdio, 1);
  phydev->drv = nullptr;
}

}  // namespace

// Turns a phy_driver into a driver on the MDIO bus. Setting both the fixed feature list and the
// reading function is refused, as phy_probe would silently ignore the second.
int phy_driver_register(struct phy_driver *new_driver, struct module *owner) {
  if (WARN_ON(new_driver->features && new_driver->get_features)) {
    pr_err("libphy: %s: features and get_features must not both be set\n", new_driver->name);
    return -EINVAL;
  }
  new_driver->mdiodrv.flags |= MDIO_DEVICE_IS_PHY;
  struct device_driver *d = &new_driver->mdiodrv.driver;
  d->name = new_driver->name;
  d->bus = &mdio_bus_type;
  d->probe = phy_probe;
  d->remove = phy_remove;
  d->owner = owner;
  // Makes probing happen within the registration instead of in the background, so matching PHYs
  // already on the bus have been tried when driver_register returns.
  d->probe_mode = PROBE_FORCE_SYNCHRONOUS;
  int retval = driver_register(d);
  if (retval) {
    pr_err("libphy: %s: Error %d in registering driver\n", new_driver->name, retval);
    return retval;
  }
  return 0;
}

// All or nothing: if entry 2 fails, entries 1 and 0 are unregistered in that order and the error
// is returned.
int phy_drivers_register(struct phy_driver *new_driver, int n, struct module *owner) {
  for (int i = 0; i < n; i++) {
    int ret = phy_driver_register(new_driver + i, owner);
    if (ret) {
      while (i-- > 0) phy_driver_unregister(new_driver + i);
      return ret;
    }
  }
  return 0;
}

void phy_driver_unregister(struct phy_driver *drv) { driver_unregister(&drv->mdiodrv.driver); }

void phy_drivers_unregister(struct phy_driver *drv, int n) {
  for (int i = 0; i < n; i++) phy_driver_unregister(drv + i);
}

bool phy_driver_is_genphy(struct phy_device *phydev) {
  return phydev->mdio.dev.driver == &genphy_driver.mdiodrv.driver;
}

bool phy_driver_is_genphy_10g(struct phy_device *phydev) {
  return phydev->mdio.dev.driver == &genphy_c45_driver.mdiodrv.driver;
}

// ---- suspend, resume, hardware initialisation -----------------------------------------------------------

int phy_suspend(struct phy_device *phydev) {
  if (phydev->suspended) return 0;
  struct wol_record wol = {};
  wol.cmd = 5;  // get wake-on-LAN
  phy_ethtool_get_wol(phydev, &wol);
  struct net_device *netdev = phydev->attached_dev;
  if (wol.wolopts || (netdev && netdev->wol_enabled)) return -EBUSY;
  struct phy_driver *phydrv = phydev->drv;
  if (!phydrv || !phydrv->suspend) return 0;
  int ret = phydrv->suspend(phydev);
  if (!ret) phydev->suspended = true;
  return ret;
}

// Does not take the lock itself; phy_resume wraps it with phydev->lock, which is not recursive.
// The suspended flag is not consulted, so the hook runs even on a PHY that is awake.
int __phy_resume(struct phy_device *phydev) {
  struct phy_driver *phydrv = phydev->drv;
  if (!phydrv || !phydrv->resume) return 0;
  int ret = phydrv->resume(phydev);
  if (!ret) phydev->suspended = false;
  return ret;
}

int phy_resume(struct phy_device *phydev) {
  mutex_lock(&phydev->lock);
  int ret = __phy_resume(phydev);
  mutex_unlock(&phydev->lock);
  return ret;
}

// Brings the PHY into a working state: reset released, soft reset, fixups, then the driver's
// configuration. Fixups follow the soft reset because a reset can wipe the registers they write,
// and precede config_init so that the driver has the last word. Without a driver just the reset
// line is handled.
int phy_init_hw(struct phy_device *phydev) {
  mdio_device_reset(&phydev->mdio, 0);
  if (!phydev->drv) return 0;
  int ret = 0;
  if (phydev->drv->soft_reset) {
    ret = phydev->drv->soft_reset(phydev);
    // A successful soft reset is taken to have woken the PHY, so a later phy_suspend will not
    // return early.
    if (!ret) phydev->suspended = 0;
  }
  if (ret < 0) return ret;
  ret = phy_scan_fixups(phydev);
  if (ret < 0) return ret;
  if (phydev->drv->config_init) {
    ret = phydev->drv->config_init(phydev);
    if (ret < 0) return ret;
  }
  if (phydev->drv->config_intr) {
    ret = phydev->drv->config_intr(phydev);
    if (ret < 0) return ret;
  }
  return 0;
}

// Returns 1 if the reset was pulsed, 0 if the driver does not ask for it, and -ENODEV for a null
// PHY or one without a driver. A positive result is therefore not an error.
int phy_reset_after_clk_enable(struct phy_device *phydev) {
  if (!phydev || !phydev->drv) return -ENODEV;
  if (phydev->drv->flags & PHY_RST_AFTER_CLK_EN) {
    mdio_device_reset(&phydev->mdio, 1);
    mdio_device_reset(&phydev->mdio, 0);
    return 1;
  }
  return 0;
}

// The enabled flag makes requests strictly alternate: enabling twice gives -EBUSY and disabling
// when off gives -EINVAL. It changes only after the driver succeeded, so a failed attempt can be
// repeated.
int phy_loopback(struct phy_device *phydev, bool enable) {
  int ret = 0;
  mutex_lock(&phydev->lock);
  if (enable && phydev->loopback_enabled) {
    ret = -EBUSY;
  } else if (!enable && !phydev->loopback_enabled) {
    ret = -EINVAL;
  } else if (phydev->drv && phydev->drv->set_loopback) {
    ret = phydev->drv->set_loopback(phydev, enable);
    if (!ret) phydev->loopback_enabled = enable;
  } else {
    ret = -EOPNOTSUPP;
  }
  mutex_unlock(&phydev->lock);
  return ret;
}

// ---- attaching ------------------------------------------------------------------------------------

namespace {

void phy_link_change(struct phy_device *phydev, bool up) {
  struct net_device *netdev = phydev->attached_dev;
  if (up) netif_carrier_on(netdev);
  else netif_carrier_off(netdev);
  if (phydev->adjust_link) phydev->adjust_link(netdev);
  if (phydev->timestamper && phydev->timestamper->link_state)
    phydev->timestamper->link_state(phydev->timestamper, phydev);
}

}  // namespace

// Ties a PHY to an interface, or to none when dev is null. References are taken in the order bus
// module, device, driver module, and the labels at the end drop them in reverse. Up to the point
// where attached_dev is set, failures use those labels; a failing phy_init_hw goes through
// phy_detach instead, because by then the PHY is recorded as attached.
int phy_attach_direct(struct net_device *dev, struct phy_device *phydev, u32 flags, int interface) {
  struct mii_bus *bus = phydev->mdio.bus;
  struct device *d = &phydev->mdio.dev;
  struct module *ndev_owner = nullptr;
  bool using_genphy = false;
  int err;

  // The interface's driver is the driver of the device it sits on.
  if (dev && dev->dev_node.parent && dev->dev_node.parent->driver) ndev_owner = dev->dev_node.parent->driver->owner;
  bool bus_taken = false;
  // When the interface's own driver also provides the bus, no reference is taken: a module holding
  // a reference on itself could not be unloaded. The outcome is remembered in bus_module_taken so
  // that phy_detach drops exactly what was taken.
  if (ndev_owner != bus->owner) {
    if (!try_module_get(bus->owner)) {
      dev_err(&phydev->mdio.dev, "failed to get the bus module\n");
      return -EIO;
    }
    bus_taken = true;
  }

  get_device(d);

  if (!d->driver) {
    // No specific driver matched, so a generic one is set by hand. The core did not choose it,
    // which is why its probe and the binding are called explicitly below.
    d->driver = phydev->is_c45 ? &genphy_c45_driver.mdiodrv.driver : &genphy_driver.mdiodrv.driver;
    using_genphy = true;
  }
  if (!try_module_get(d->driver->owner)) {
    dev_err(d, "failed to get the device driver module\n");
    err = -EIO;
    goto error_put_device;
  }
  if (using_genphy) {
    err = d->driver->probe(d);
    if (err) goto error_module_put;
    err = device_bind_driver(d);
    if (err) {
      // The probe succeeded: undo it before the driver goes.
      d->driver->remove(d);
      goto error_module_put;
    }
  }
  if (phydev->attached_dev) {
    // Only this call's references are dropped: the attachment there is
    // stays as it is.
    dev_err(dev ? &dev->dev_node : d, "PHY already attached\n");
    err = -EBUSY;
    goto error_module_put;
  }
  // Tells phy_detach to unbind the generic driver again, so that a specific driver can bind to the
  // PHY later.
  phydev->generic_bound = using_genphy;
  phydev->bus_module_taken = bus_taken;

  phydev->phy_link_change = phy_link_change;
  if (dev) {
    phydev->attached_dev = dev;
    dev->phydev = phydev;
  }

  phydev->sysfs_links = false;
  if (dev) {
    // The links are a convenience: a failure here does not stop the attachment, and err is
    // overwritten by phy_init_hw below.
    err = sysfs_create_link(&phydev->mdio.dev.kobj, &dev->dev_node.kobj, "attached_dev");
    if (!err) {
      err = sysfs_create_link_nowarn(&dev->dev_node.kobj, &phydev->mdio.dev.kobj, "phydev");
      if (err) {
        dev_err(&dev->dev_node, "could not add device link to %s err %d\n", kobject_name(&phydev->mdio.dev.kobj),
                err);
      }
      phydev->sysfs_links = true;
    }
  } else {
    if (device_create_file(&phydev->mdio.dev, &dev_attr_phy_standalone))
      dev_err(&phydev->mdio.dev, "error creating 'phy_standalone' sysfs entry\n");
  }

  phydev->dev_flags |= flags;
  phydev->interface = interface;
  phydev->state = PHY_READY;
  if (using_genphy) phydev->port = PORT_MII;

  // The carrier starts off and is raised by phy_link_change once the link is reported up.
  if (dev) netif_carrier_off(phydev->attached_dev);

  err = phy_init_hw(phydev);
  if (err) goto error;
  err = phy_disable_interrupts(phydev);
  if (err) return err;
  phy_resume(phydev);
  return 0;

error:
  // The device and module references are dropped by the detach.
  phy_detach(phydev);
  return err;

error_module_put:
  // The owner is read through d->driver, so this must happen before the pointer is cleared under
  // the next label.
  module_put(d->driver->owner);
error_put_device:
  if (using_genphy) d->driver = nullptr;
  put_device(d);
  if (bus_taken) module_put(bus->owner);
  return err;
}

int phy_connect_direct(struct net_device *dev, struct phy_device *phydev, void (*handler)(struct net_device *),
                       int interface) {
  if (!dev) return -EINVAL;
  int rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
  if (rc) return rc;
  // Set after the attach, and cleared by phy_disconnect. The PHY is connected but not started at
  // this point.
  phydev->adjust_link = handler;
  if (phy_interrupt_is_valid(phydev)) phy_request_interrupt(phydev);
  return 0;
}

struct phy_device *phy_connect(struct net_device *dev, const char *bus_id, void (*handler)(struct net_device *),
                               int interface) {
  struct device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
  if (!d) {
    pr_err("libphy: PHY %s not found\n", bus_id);
    return (struct phy_device *)ERR_PTR(-ENODEV);
  }
  struct phy_device *phydev = to_phy_device(d);
  int rc = phy_connect_direct(dev, phydev, handler, interface);
  // Drops the reference from the lookup; a successful attach holds its own, which keeps the
  // returned pointer valid until phy_detach.
  put_device(d);
  if (rc) return (struct phy_device *)ERR_PTR(rc);
  return phydev;
}

// Like phy_connect, but installs no link handler and requests no interrupt. Its counterpart is
// phy_detach rather than phy_disconnect.
struct phy_device *phy_attach(struct net_device *dev, const char *bus_id, int interface) {
  if (!dev) return (struct phy_device *)ERR_PTR(-EINVAL);
  struct device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
  if (!d) {
    pr_err("libphy: PHY %s not found\n", bus_id);
    return (struct phy_device *)ERR_PTR(-ENODEV);
  }
  struct phy_device *phydev = to_phy_device(d);
  int rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
  put_device(d);
  if (rc) return (struct phy_device *)ERR_PTR(rc);
  return phydev;
}

void phy_detach(struct phy_device *phydev) {
  struct net_device *dev = phydev->attached_dev;
  if (phydev->drv && phydev->drv->detach) phydev->drv->detach(phydev);

  if (phydev->sysfs_links) {
    if (dev) sysfs_remove_link(&dev->dev_node.kobj, "phydev");
    sysfs_remove_link(&phydev->mdio.dev.kobj, "attached_dev");
  }
  if (!phydev->attached_dev) device_remove_file(&phydev->mdio.dev, &dev_attr_phy_standalone);
  // Must run while attached_dev is still set, because phy_suspend checks the interface's
  // wake-on-LAN setting through it. Its result is ignored, so a refusal does not stop the detach.
  phy_suspend(phydev);
  if (dev) {
    phydev->attached_dev->phydev = nullptr;
    phydev->attached_dev = nullptr;
  }
  phydev->phy_link_change = nullptr;

  struct device_driver *drv = phydev->mdio.dev.driver;
  if (drv) module_put(drv->owner);
  // Only a driver bound by phy_attach_direct is released here; a driver bound by the core stays
  // bound for the next attachment.
  if (phydev->generic_bound && (phy_driver_is_genphy(phydev) || phy_driver_is_genphy_10g(phydev))) {
    device_release_driver(&phydev->mdio.dev);
    phydev->generic_bound = false;
  }

  mdio_device_reset(&phydev->mdio, 1);
  // The PHY may go with its last reference: read the bus first.
  struct mii_bus *bus = phydev->mdio.bus;
  bool bus_taken = phydev->bus_module_taken;
  phydev->bus_module_taken = false;
  put_device(&phydev->mdio.dev);
  if (bus_taken) module_put(bus->owner);
}

// Reverses phy_connect: the state machine is stopped and the interrupt freed before the handler
// and the interface go away, so neither can report a link change to an interface that is gone.
void phy_disconnect(struct phy_device *phydev) {
  if (phy_is_started(phydev)) phy_stop(phydev);
  if (phy_interrupt_is_valid(phydev)) phy_free_interrupt(phydev);
  phydev->adjust_link = nullptr;
  phy_detach(phydev);
}

// ---- packages -------------------------------------------------------------------------------------

int phy_package_join(struct phy_device *phydev, int addr, size_t priv_size) {
  struct mii_bus *bus = phydev->mdio.bus;
  if (addr < 0 || addr >= PHY_MAX_ADDR) return -EINVAL;
  int ret = 0;
  mutex_lock(&bus->shared_lock);
  struct phy_package_shared *shared = bus->shared[addr];
  if (!shared) {
    shared = (struct phy_package_shared *)kzalloc(sizeof(*shared), GFP_KERNEL);
    if (!shared) {
      ret = -ENOMEM;
      goto out;
    }
    if (priv_size) {
      shared->priv = kzalloc(priv_size, GFP_KERNEL);
      if (!shared->priv) {
        kfree(shared);
        ret = -ENOMEM;
        goto out;
      }
      shared->priv_size = priv_size;
    }
    shared->addr = addr;
    shared->refcnt = 1;
    // Published after the private area has been allocated, so a failed allocation leaves no
    // half-built entry for others to find.
    bus->shared[addr] = shared;
  } else {
    if (priv_size && priv_size != shared->priv_size) {
      ret = -EINVAL;
      goto out;
    }
    shared->refcnt++;
  }
  phydev->shared = shared;
out:
  mutex_unlock(&bus->shared_lock);
  return ret;
}

void phy_package_leave(struct phy_device *phydev) {
  struct phy_package_shared *shared = phydev->shared;
  struct mii_bus *bus = phydev->mdio.bus;
  if (!shared) return;
  mutex_lock(&bus->shared_lock);
  // Counted and unlinked under the same lock as joining, so a PHY that joins at the same moment
  // cannot pick up a block about to be freed.
  if (--shared->refcnt == 0) {
    bus->shared[shared->addr] = nullptr;
    kfree(shared->priv);
    kfree(shared);
  }
  mutex_unlock(&bus->shared_lock);
  phydev->shared = nullptr;
}

namespace {

void devm_phy_package_leave(struct device *, void *res) { phy_package_leave(*(struct phy_device **)res); }

}  // namespace

int devm_phy_package_join(struct device *dev, struct phy_device *phydev, int addr, size_t priv_size) {
  // The record is allocated before joining, so running out of memory here leaves nothing to undo.
  // Once added, it makes the PHY leave the package when dev is released.
  struct phy_device **ptr = (struct phy_device **)devres_alloc(devm_phy_package_leave, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return -ENOMEM;
  int ret = phy_package_join(phydev, addr, priv_size);
  if (!ret) {
    *ptr = phydev;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
  }
  return ret;
}

// ---- messages, delays, odds and ends ----------------------------------------------------------------

char *phy_attached_info_irq(struct phy_device *phydev) {
  switch (phydev->irq) {
    case PHY_POLL: return kasprintf(GFP_KERNEL, "%s", "POLL");
    case PHY_MAC_INTERRUPT: return kasprintf(GFP_KERNEL, "%s", "IGNORE");
    default: return kasprintf(GFP_KERNEL, "%d", phydev->irq);
  }
}

void phy_attached_print(struct phy_device *phydev, const char *fmt, ...) {
  const char *drv_name = phydev->drv ? phydev->drv->name : "unbound";
  char *irq_str = phy_attached_info_irq(phydev);
  const char *irq = irq_str ? irq_str : "?";
  if (!fmt) {
    dev_info(&phydev->mdio.dev, "attached PHY driver [%s] (mii_bus:phy_addr=%s, irq=%s)\n", drv_name,
             phydev_name(phydev), irq);
  } else {
    char tail[128];
    va_list ap;
    va_start(ap, fmt);
    // Output beyond 127 characters is cut. No newline is added in this branch, so the caller's
    // format has to supply it.
    vsnprintf(tail, sizeof(tail), fmt, ap);
    va_end(ap);
    dev_info(&phydev->mdio.dev, "attached PHY driver [%s] (mii_bus:phy_addr=%s, irq=%s)%s", drv_name,
             phydev_name(phydev), irq, tail);
  }
  kfree(irq_str);
}

void phy_attached_info(struct phy_device *phydev) { phy_attached_print(phydev, nullptr); }

// Returns 1 or 0 as a yes or no for the given direction, not a length of time. In RGMII_RXID mode
// it is 1 for receive and 0 for transmit; in RGMII_ID mode it is 1 for both. Passing a table of
// delays, that is size above 0, gives -EINVAL.
s32 phy_get_internal_delay(struct phy_device *phydev, struct device *, const int *, int size, bool is_rx) {
  // No firmware delay property is read: only the interface mode answers.
  if (size > 0) return -EINVAL;
  int m = phydev->interface;
  if (is_rx) return m == PHY_INTERFACE_MODE_RGMII_ID || m == PHY_INTERFACE_MODE_RGMII_RXID ? 1 : 0;
  return m == PHY_INTERFACE_MODE_RGMII_ID || m == PHY_INTERFACE_MODE_RGMII_TXID ? 1 : 0;
}

int phy_sfp_attach(void *upstream, void *) {
  ((struct phy_device *)upstream)->sfp_bus_attached = true;
  return 0;
}

void phy_sfp_detach(void *upstream, void *) { ((struct phy_device *)upstream)->sfp_bus_attached = false; }

// No firmware describes an SFP cage, so no PHY has an SFP bus.
int phy_sfp_probe(struct phy_device *, const void *) { return 0; }

// Fails without touching the bus, as does the write version below.
int genphy_read_mmd_unsupported(struct phy_device *, int, u16) { return -EOPNOTSUPP; }
int genphy_write_mmd_unsupported(struct phy_device *, int, u16, u16) { return -EOPNOTSUPP; }
