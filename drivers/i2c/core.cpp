// The I2C bus core: adapters and their numbers, clients from board records,
// the board list, sysfs and detection, binding clients to drivers, and the
// removal of all of it.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/i2c.h"
#include "nolvo/slab.h"
#include "nolvo/init.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/idr.h"
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/interrupt.h"
#include "nolvo/ioport.h"
#include "nolvo/module.h"
#include "nolvo/fwnode.h"
#include "nolvo/swnode.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/sysfs.h"
#include "nolvo/sscanf.h"
#include "nolvo/bug.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

// Puts adapters and clients as devices on one shared bus, so the callbacks tell them apart by
// dev->type before casting. Registering an adapter reserves a number, adds the device, then
// creates clients from ACPI, the board list and driver detection; registering a driver runs the
// same detection from the other side. Board entries, detection and sysfs create their clients
// through i2c_new_client_device, which checks the address and conflicts first. i2c_core_lock
// guards the number table and the drivers' lists of detected clients, while sysfs-made clients
// have a lock in their adapter. i2c_bus_init must run first, because registration is refused until
// i2c_bus_ready is set.
DEFINE_MUTEX(i2c_core_lock);
static DEFINE_IDR(i2c_adapter_ids);
bool i2c_bus_ready;
// Entries are added under the write side of __i2c_board_lock and walked under the read side when
// an adapter registers. Nothing here removes an entry, so an adapter that is deleted and
// registered again gets its board clients back.
LIST_HEAD(__i2c_board_list);
EXPORT_SYMBOL(__i2c_board_list);
DECLARE_RWSEM(__i2c_board_lock);
EXPORT_SYMBOL(__i2c_board_lock);
// Splits the number space: i2c_add_adapter hands out numbers from here upward, and lower numbers
// are left to adapters that ask for one. It grows in i2c_add_board_entries, so a bus described
// there is not given away dynamically.
int __i2c_first_dynamic_bus_num;
EXPORT_SYMBOL(__i2c_first_dynamic_bus_num);

// Size of the Host Notify interrupt domain, which is indexed by client address: 120 entries cover
// 0x00 to 0x77.
#define I2C_NOTIFY_IRQS 120

namespace {

// ---- bus callbacks --------------------------------------------------------------------------------

int i2c_bus_match(struct device *dev, struct device_driver *drv) {
  // The ACPI match comes first, so a client can bind through its firmware identity even when its
  // name is not in the driver's id_table.
  if (acpi_driver_match_device(dev, drv)) return 1;
  struct i2c_client *client = i2c_verify_client(dev);
  // Adapters sit on this bus too. They are not clients, so they match no driver through the name
  // table.
  if (!client) return 0;
  return i2c_match_id(to_i2c_driver(drv)->id_table, client) != nullptr;
}

int i2c_bus_probe(struct device *dev) {
  struct i2c_client *client = i2c_verify_client(dev);
  if (!client) return 0;
  struct i2c_driver_record *driver = to_i2c_driver(dev->driver);
  // board_irq keeps the interrupt given at creation, while client->irq holds the one in use.
  // Starting from board_irq at every bind lets a rebind look the interrupt up afresh after
  // i2c_bus_remove has cleared client->irq.
  int irq = client->board_irq;
  if (!irq) {
    if (client->flags & I2C_CF_HOST_NOTIFY) {
      struct i2c_adapter *adap = client->adapter;
      // Creates the mapping that i2c_handle_smbus_host_notify later finds by the same address. A
      // ten-bit client, or an adapter without a notify domain, gets 0, meaning no interrupt.
      irq = (adap->notify_domain && !(client->flags & I2C_CF_TENBIT))
                ? (int)irq_create_mapping_affinity(adap->notify_domain, client->address, nullptr)
                : 0;
    } else if (dev->of_node) {
      irq = 0;
    } else if (acpi_companion(dev)) {
      irq = i2c_acpi_get_irq(client);
    }
    // A deferral must go back to the driver core so that the probe is tried again once the
    // interrupt's provider exists. Any other error becomes 0, and the driver is still probed, just
    // without an interrupt.
    if (irq == -EPROBE_DEFER) return irq;
    if (irq < 0) irq = 0;
  }
  client->irq = irq;
  // A driver with no id_table can be bound only through an ACPI match, so it is turned away here
  // if that fails.
  if (!driver->id_table && !acpi_driver_match_device(dev, dev->driver)) return -ENODEV;
  // Wakeup is enabled before the driver's probe, so the driver sees the setting and may change it.
  // A failed probe clears both flags again below, leaving the device as it was while unbound.
  if (client->flags & I2C_CF_WAKE) {
    dev->power.can_wakeup = true;
    dev->power.should_wakeup = true;
  }
  int status;
  // The plain probe wins if a driver sets both. The older form also receives the matching id
  // entry, which is null when the client was matched through ACPI and its name is not in the
  // table. Having neither callback fails the bind with -EINVAL.
  if (driver->probe)
    status = driver->probe(client);
  else if (driver->probe_with_id)
    status = driver->probe_with_id(client, i2c_match_id(driver->id_table, client));
  else
    status = -EINVAL;
  if (status) {
    dev->power.can_wakeup = false;
    dev->power.should_wakeup = false;
  }
  return status;
}

void i2c_bus_remove(struct device *dev) {
  struct i2c_client *client = i2c_verify_client(dev);
  if (!client || !dev->driver) return;
  struct i2c_driver_record *driver = to_i2c_driver(dev->driver);
  if (driver->remove) driver->remove(client);
  // The wakeup flags and irq are reset after the driver's remove has run, since that callback may
  // still need client->irq to release its handler.
  dev->power.can_wakeup = false;
  dev->power.should_wakeup = false;
  client->irq = 0;
}

void i2c_bus_shutdown(struct device *dev) {
  struct i2c_client *client = i2c_verify_client(dev);
  if (!client || !dev->driver) return;
  struct i2c_driver_record *driver = to_i2c_driver(dev->driver);
  // With no shutdown callback there is no one to quiet the chip, so its interrupt line is disabled
  // instead. The test for irq > 0 skips clients that have none.
  if (driver->shutdown)
    driver->shutdown(client);
  else if (client->irq > 0)
    disable_irq((unsigned int)client->irq);
}

// ---- attribute files ------------------------------------------------------------------------------

ssize_t name_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // One attribute serves both device types, as dev_attr_name is listed in the adapter group and
  // the client group. A device that is not a client is therefore taken to be an adapter.
  struct i2c_client *client = i2c_verify_client(dev);
  return sysfs_emit(buf, "%s\n", client ? client->name : to_i2c_adapter(dev)->name);
}

ssize_t modalias_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct i2c_client *client = to_i2c_client(dev);
  if (acpi_companion(dev)) {
    int len = acpi_device_modalias(dev, buf, 4095);
    // Just -ENODEV falls through to the name-based form; a length or another error is returned as
    // it is. A client named "dummy" without an ACPI companion reads "i2c:dummy".
    if (len != -ENODEV) return len;
  }
  return sysfs_emit(buf, "%s%s\n", "i2c:", client->name);
}

// Scans an address as the sysfs files take it: a signed 16-bit number and
// at most a newline after it.
int parse_sysfs_address(struct i2c_adapter *adap, const char *op, const char *text, unsigned short *address) {
  short value;
  char end;
  // %hi picks the base from the prefix, so "0x50" is hexadecimal but "050" is octal and gives
  // 0x28. The %c catches whatever follows the number: nothing gives n == 1, a newline gives n == 2
  // and is accepted, and "0x50 1" is refused because end is a space.
  int n = sscanf(text, "%hi%c", &value, &end);
  if (n < 1) {
    dev_err(&adap->dev, "%s: Can't parse I2C address\n", op);
    return -EINVAL;
  }
  if (n > 1 && end != '\n') {
    dev_err(&adap->dev, "%s: Extra parameters\n", op);
    return -EINVAL;
  }
  *address = (unsigned short)value;
  return 0;
}

// Handles a write of the form "name address". The flag bits travel inside the address, and the
// created client is put on user_clients, the one list that delete_device_store searches.
ssize_t new_device_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct i2c_adapter *adap = to_i2c_adapter(dev);
  struct i2c_board_record record = {};
  const char *blank = strchr(buf, ' ');
  if (!blank) {
    dev_err(dev, "%s: Missing parameters\n", "new_device");
    return -EINVAL;
  }
  // Leaves room for a terminating zero byte, which the cleared record already holds after the
  // copied characters.
  if (blank - buf > I2C_NAME_SIZE - 1) {
    dev_err(dev, "%s: Invalid device name\n", "new_device");
    return -EINVAL;
  }
  memcpy(record.type, buf, (size_t)(blank - buf));
  unsigned short address;
  int res = parse_sysfs_address(adap, "new_device", blank + 1, &address);
  if (res) return res;
  record.address = address;
  // Both bits of 0xa000 must be set to mean a ten-bit address, and 0x1000 then marks a target.
  // Writing 0xa050 gives address 0x050 with I2C_CF_TENBIT; 0xb050 becomes 0x1050 here and 0x050
  // after the next step, with both flags set. The bits must be stripped, or i2c_check_address
  // would reject the address.
  if ((record.address & 0xa000) == 0xa000) {
    record.address &= (u16)~0xa000;
    record.flags |= I2C_CF_TENBIT;
  }
  if (record.address & 0x1000) {
    record.address &= (u16)~0x1000;
    record.flags |= I2C_CF_TARGET;
  }
  struct i2c_client *client = i2c_new_client_device(adap, &record);
  if (IS_ERR(client)) return PTR_ERR(client);
  // The client is linked after it has been registered, so a failed creation leaves nothing on the
  // list. i2c_del_adapter empties the same list under this lock.
  mutex_lock(&adap->userspace_clients_lock);
  list_add_tail(&client->list_link, &adap->user_clients);
  mutex_unlock(&adap->userspace_clients_lock);
  dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", record.type, address);
  return (ssize_t)count;
}

// Removes a client made through new_device. Clients from ACPI, the board list or detection are not
// on user_clients, so asking for one of those ends in -ENOENT.
ssize_t delete_device_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct i2c_adapter *adap = to_i2c_adapter(dev);
  unsigned short address;
  int res = parse_sysfs_address(adap, "delete_device", buf, &address);
  if (res) return res;
  ssize_t result = -ENOENT;
  mutex_lock(&adap->userspace_clients_lock);
  struct i2c_client *client, *next;
  list_for_each_entry_safe(client, next, &adap->user_clients, list_link) {
    // The comparison uses the encoded form, so a ten-bit or target client must be named with its
    // flag bits, as it was when created.
    if (i2c_encoded_address(client) != address) continue;
    dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name, client->address);
    // Unlinking has to come first, because i2c_unregister_device may drop the last reference and
    // free the client together with its list_link.
    list_del(&client->list_link);
    i2c_unregister_device(client);
    result = (ssize_t)count;
    break;
  }
  mutex_unlock(&adap->userspace_clients_lock);
  if (result < 0) dev_err(dev, "%s: Can't find device in list\n", "delete_device");
  return result;
}

struct device_attribute_file dev_attr_name = {{"name", 0444}, name_show, nullptr};
struct device_attribute_file dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
struct device_attribute_file dev_attr_new_device = {{"new_device", 0200}, nullptr, new_device_store};
struct device_attribute_file dev_attr_delete_device = {{"delete_device", 0200}, nullptr, delete_device_store};

struct sysfs_attribute *adapter_attrs[] = {&dev_attr_name.attr, &dev_attr_new_device.attr,
                                           &dev_attr_delete_device.attr, nullptr};
struct sysfs_attribute *client_attrs[] = {&dev_attr_name.attr, &dev_attr_modalias.attr, nullptr};
const struct sysfs_attribute_group adapter_group = {nullptr, nullptr, nullptr, adapter_attrs, nullptr};
const struct sysfs_attribute_group client_group = {nullptr, nullptr, nullptr, client_attrs, nullptr};
const struct sysfs_attribute_group *adapter_groups[] = {&adapter_group, nullptr};
const struct sysfs_attribute_group *client_groups[] = {&client_group, nullptr};

// Reports the same alias string as modalias_show, so that user space loads the same module whether
// it reads the event or the file.
int i2c_client_uevent(struct device *dev, struct uevent_env *env) {
  if (acpi_companion(dev)) {
    int rc = acpi_device_uevent_modalias(dev, env);
    if (rc != -ENODEV) return rc;
  }
  return add_uevent_var(env, "MODALIAS=%s%s", "i2c:", to_i2c_client(dev)->name);
}

// The adapter structure belongs to the driver that registered it, so release does not free it. It
// signals device_gone instead, which tells a waiting i2c_del_adapter that the last reference has
// been dropped.
void i2c_adapter_dev_release(struct device *dev) { complete(&to_i2c_adapter(dev)->device_gone); }
// Clients are allocated in i2c_new_client_device and freed here, when the last device reference
// goes. Once device_initialize has run, a client must be dropped with put_device and not with
// kfree.
void i2c_client_dev_release(struct device *dev) { kfree(to_i2c_client(dev)); }

}  // namespace

struct bus_type i2c_bus_type = {
    .name = "i2c",
    .device_name_prefix = nullptr,
    .root_device = nullptr,
    .directory_groups = nullptr,
    .device_groups = nullptr,
    .driver_groups = nullptr,
    .match = i2c_bus_match,
    .uevent = nullptr,
    .probe = i2c_bus_probe,
    .sync_state = nullptr,
    .remove = i2c_bus_remove,
    .shutdown = i2c_bus_shutdown,
    .online = nullptr,
    .offline = nullptr,
    .dma_setup = nullptr,
    .pm = nullptr,
    .subsys = nullptr,
    .lock_parent_on_probe = false,
};

// The address of this object is also the type tag that i2c_verify_adapter compares against, and
// i2c_client_type plays the same part for clients. A device must have its type set before it is
// added, or the bus callbacks will not recognise it.
const struct device_type i2c_adapter_type = {nullptr, adapter_groups, nullptr, nullptr, i2c_adapter_dev_release,
                                             nullptr};
const struct device_type i2c_client_type = {nullptr, client_groups, i2c_client_uevent, nullptr, i2c_client_dev_release,
                                            nullptr};

struct i2c_adapter *i2c_verify_adapter(struct device *dev) {
  return dev && dev->type == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}

struct i2c_client *i2c_verify_client(struct device *dev) {
  return dev && dev->type == &i2c_client_type ? to_i2c_client(dev) : nullptr;
}

// Looks a client up by exact name. The table must end with an entry whose name is empty, as
// dummy_ids does, since the loop has no other bound. A null table or client gives null, which lets
// i2c_bus_match pass id_table without checking it.
const struct i2c_device_id_entry *i2c_match_id(const struct i2c_device_id_entry *table,
                                               const struct i2c_client *client) {
  if (!table || !client) return nullptr;
  for (; table->name[0]; table++)
    if (strcmp(client->name, table->name) == 0) return table;
  return nullptr;
}

// ---- addresses ------------------------------------------------------------------------------------

int i2c_check_address(unsigned int address, unsigned short flags) {
  if (flags & I2C_CF_TENBIT) return address > 0x3ff ? -EINVAL : 0;
  return (address == 0 || address > 0x7f) ? -EINVAL : 0;
}

// Narrower than i2c_check_address, for scanning addresses nobody has vouched for. A device at 0x03
// can be created explicitly, but 0x03 is not probed.
int i2c_check_probe_address(unsigned int address) {
  return (address < 0x08 || address > 0x77) ? -EINVAL : 0;
}

namespace {

int busy_if_same(struct device *dev, void *data) {
  struct i2c_client *client = i2c_verify_client(dev);
  return client && i2c_encoded_address(client) == *static_cast<u16 *>(data) ? -EBUSY : 0;
}

// Descends through child adapters, so a client anywhere beneath the starting adapter counts.
// device_for_each_child stops at the first nonzero result, which carries -EBUSY straight back up.
int busy_below(struct device *dev, void *data) {
  struct i2c_adapter *child = i2c_verify_adapter(dev);
  if (child) return device_for_each_child(&child->dev, data, busy_below);
  return busy_if_same(dev, data);
}

}  // namespace

// Looks for the address wherever it would share wires with this adapter. On ancestors just their
// direct clients are checked, while below the adapter the whole subtree is. Two sibling child
// adapters may therefore both have a client at 0x50, but neither may if their parent has one
// there.
static int i2c_address_in_use(struct i2c_adapter *adap, u16 encoded) {
  for (struct i2c_adapter *up = i2c_verify_adapter(adap->dev.parent); up; up = i2c_verify_adapter(up->dev.parent))
    if (device_for_each_child(&up->dev, &encoded, busy_if_same)) return -EBUSY;
  return device_for_each_child(&adap->dev, &encoded, busy_below);
}

static int i2c_address_busy(struct i2c_adapter *adap, u16 address) {
  return i2c_address_in_use(adap, address);
}

// Counts the adapters above this one: 0 for a root adapter, 1 for its child. The walk stops at the
// first parent that is not an adapter.
int i2c_adapter_depth(struct i2c_adapter *adap) {
  int depth = 0;
  for (struct i2c_adapter *up = i2c_verify_adapter(adap->dev.parent); up; up = i2c_verify_adapter(up->dev.parent))
    depth++;
  WARN_ONCE(depth >= 8, "adapter depth exceeds lockdep subclass limit\n");
  return depth;
}

// ---- clients --------------------------------------------------------------------------------------

int i2c_irq_from_resources(const struct resource *res, int count) {
  for (int i = 0; i < count; i++, res++) {
    if (!(res->flags & IORESOURCE_IRQ)) continue;
    unsigned int irq = (unsigned int)res->start;
    if (!irq_get_irq_data(irq)) return 0;
    // The trigger type is set only if the resource carries any type bits, which leaves the line's
    // existing setting alone otherwise.
    if (res->flags & 0xff) irq_set_irq_type(irq, (unsigned int)(res->flags & IRQ_TYPE_SENSE_MASK));
    return (int)irq;
  }
  return 0;
}

// Builds and registers a client from a record, and returns an ERR_PTR and not null on failure. The
// name, address and flags are copied, but platform_data, dt_node and fw_node are kept as pointers
// and must outlive the client. A driver may already be bound when this returns, because device_add
// can probe at once.
struct i2c_client *i2c_new_client_device(struct i2c_adapter *adap, const struct i2c_board_record *record) {
  auto *client = static_cast<struct i2c_client *>(kzalloc(sizeof(struct i2c_client), GFP_KERNEL));
  if (!client) return static_cast<struct i2c_client *>(ERR_PTR(-ENOMEM));
  client->adapter = adap;
  client->dev.board_data = record->platform_data;
  client->flags = record->flags;
  client->address = record->address;
  // An interrupt named in the record wins over one in its resource list.
  client->board_irq = record->irq ? record->irq : i2c_irq_from_resources(record->resources, record->resource_count);
  strscpy(client->name, record->type, sizeof(client->name));
  int status = i2c_check_address(client->address, client->flags);
  if (status) {
    dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", client->flags & I2C_CF_TENBIT ? 10 : 7,
            client->address);
    kfree(client);
    return static_cast<struct i2c_client *>(ERR_PTR(-EINVAL));
  }
  // Comparing encoded addresses keeps a seven-bit 0x50 and a ten-bit 0x050 from being taken for
  // the same device.
  status = i2c_address_busy(adap, i2c_encoded_address(client));
  if (status) goto out_free;
  // From here on the device is reference counted, so failures go to out_put. Earlier ones go to
  // out_free, where put_device would act on a device that was not yet set up.
  device_initialize(&client->dev);
  client->dev.parent = &adap->dev;
  client->dev.bus = &i2c_bus_type;
  client->dev.type = &i2c_client_type;
  client->dev.of_node = record->dt_node;
  client->dev.fwnode = record->fw_node;
  {
    // The name comes from the record's device_name if there is one, then from the ACPI device, and
    // otherwise from bus number and address: a seven-bit client at 0x50 on bus 1 becomes "1-0050".
    // The extra block keeps adev out of scope at the labels, since C++ forbids a goto past an
    // initialised variable.
    struct acpi_device *adev = record->fw_node ? to_acpi_device_node(record->fw_node) : nullptr;
    if (adev) {
      acpi_companion_set(&client->dev, adev);
      dev_set_name(&client->dev, "i2c-%s", record->device_name ? record->device_name : dev_name(&adev->dev));
    } else if (record->device_name) {
      dev_set_name(&client->dev, "i2c-%s", record->device_name);
    } else {
      dev_set_name(&client->dev, "%d-%04x", adap->number, i2c_encoded_address(client));
    }
  }
  if (record->properties) {
    status = device_add_properties(&client->dev, record->properties);
    if (status) {
      dev_err(&adap->dev, "Failed to add properties to client %s: %d\n", client->name, status);
      goto out_put;
    }
  }
  status = device_add(&client->dev);
  if (status) {
    if (record->properties) device_remove_properties(&client->dev);
    goto out_put;
  }
  return client;

out_put:
  dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->address, status);
  put_device(&client->dev);  // the release routine frees the client
  return static_cast<struct i2c_client *>(ERR_PTR(status));
out_free:
  dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->address, status);
  kfree(client);
  return static_cast<struct i2c_client *>(ERR_PTR(status));
}

// Takes an error pointer or null without complaint, so the result of a failed creation can be
// passed in. The caller must not use the client afterwards, as this may free it.
void i2c_unregister_device(struct i2c_client *client) {
  if (IS_ERR_OR_NULL(client)) return;
  struct acpi_device *adev = acpi_companion(&client->dev);
  // Clearing the visited mark lets the ACPI code enumerate this device again later.
  if (adev) adev->flags &= ~ACPI_DEV_VISITED;
  device_unregister(&client->dev);
}

namespace {

int dummy_probe(struct i2c_client *) { return 0; }
const struct i2c_device_id_entry dummy_ids[] = {{"dummy", 0}, {"", 0}};

}  // namespace

// Gives placeholder clients a driver that binds and does nothing, which keeps extra addresses of a
// chip reserved. i2c_del_adapter recognises these clients by the name "dummy".
struct i2c_driver_record i2c_dummy_driver = {
    .probe = dummy_probe,
    .driver = {.name = "dummy"},
    .id_table = dummy_ids,
};

struct i2c_client *i2c_new_dummy_device(struct i2c_adapter *adap, u16 address) {
  struct i2c_board_record record = {};
  strscpy(record.type, "dummy", sizeof(record.type));
  record.address = address;
  return i2c_new_client_device(adap, &record);
}

static void devm_dummy_release(struct device *, void *res) {
  i2c_unregister_device(*static_cast<struct i2c_client **>(res));
}

struct i2c_client *devm_i2c_new_dummy_device(struct device *dev, struct i2c_adapter *adap, u16 address) {
  // The slot is allocated before the client, so running out of memory here leaves no client to
  // undo. After devres_add the client is unregistered when dev is unbound, and the caller must not
  // unregister it as well.
  auto **slot = static_cast<struct i2c_client **>(devres_alloc(devm_dummy_release, sizeof(struct i2c_client *),
                                                                GFP_KERNEL));
  if (!slot) return static_cast<struct i2c_client *>(ERR_PTR(-ENOMEM));
  struct i2c_client *client = i2c_new_dummy_device(adap, address);
  if (IS_ERR(client)) {
    devres_free(slot);
    return client;
  }
  *slot = client;
  devres_add(dev, slot);
  return client;
}

struct i2c_client *i2c_new_ancillary_device(struct i2c_client *client, const char *, u16 default_address) {
  return i2c_new_dummy_device(client->adapter, default_address);
}

struct i2c_client *i2c_new_smbus_alert_device(struct i2c_adapter *adap, void *setup) {
  struct i2c_board_record record = {};
  strscpy(record.type, "smbus_alert", sizeof(record.type));
  record.address = 0x0c;
  // The setup pointer reaches the driver as dev.board_data, so it must stay valid as long as the
  // client does.
  record.platform_data = setup;
  return i2c_new_client_device(adap, &record);
}

// ---- probing and detection ------------------------------------------------------------------------

static int i2c_probe_default(struct i2c_adapter *adap, unsigned short address) {
  union smbus_data data;
  int err;
  // Picks a transaction by address and by what the adapter can do. With both capabilities, 0x48
  // gets a quick write, while 0x50 lies in an excluded range and gets a byte read. If the adapter
  // lacks I2C_CAP_READ_BYTE_DATA, 0x73 falls through to the ordinary choices.
  if (address == 0x73 && (adap->class_ & I2C_CLASS_HWMON_BIT) &&
      i2c_check_capabilities(adap, I2C_CAP_READ_BYTE_DATA)) {
    err = i2c_smbus_xfer(adap, address, 0, SMBUS_READ, 0, SMBUS_PROTO_BYTE_DATA, &data);
  } else if (!((address >= 0x30 && address <= 0x37) || (address >= 0x50 && address <= 0x5f)) &&
             i2c_check_capabilities(adap, I2C_CAP_QUICK)) {
    err = i2c_smbus_xfer(adap, address, 0, SMBUS_WRITE, 0, SMBUS_PROTO_QUICK, nullptr);
  } else if (i2c_check_capabilities(adap, I2C_CAP_READ_BYTE)) {
    err = i2c_smbus_xfer(adap, address, 0, SMBUS_READ, 0, SMBUS_PROTO_BYTE, &data);
  } else {
    dev_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n", address);
    err = -EOPNOTSUPP;
  }
  // A nonnegative result means something answered. An unsupported method counts as no device, so
  // the caller moves on.
  return err >= 0;
}

int i2c_probe_func_quick_read(struct i2c_adapter *adap, unsigned short address) {
  return i2c_smbus_xfer(adap, address, 0, SMBUS_READ, 0, SMBUS_PROTO_QUICK, nullptr) >= 0;
}

// Creates a client at the first free address that answers and writes that address into the
// caller's record. The list must end with I2C_ADDRESS_END. An address in use is skipped without
// being probed, and if the chosen one then fails to register, that error is returned and the scan
// does not go on.
struct i2c_client *i2c_new_scanned_device(struct i2c_adapter *adap, struct i2c_board_record *record,
                                          const unsigned short *address_list,
                                          int (*probe)(struct i2c_adapter *adap, unsigned short address)) {
  if (!probe) probe = i2c_probe_default;
  for (; *address_list != I2C_ADDRESS_END; address_list++) {
    unsigned short a = *address_list;
    if (i2c_check_probe_address(a)) {
      dev_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", a);
      continue;
    }
    if (i2c_address_busy(adap, a)) continue;
    if (probe(adap, a)) {
      record->address = a;
      return i2c_new_client_device(adap, record);
    }
  }
  return static_cast<struct i2c_client *>(ERR_PTR(-ENODEV));
}

// Runs a driver's detection on one adapter (the caller holds i2c_core_lock).
static void i2c_run_detection(struct i2c_adapter *adap, struct i2c_driver_record *driver) {
  if (!driver->detect || !driver->scan_addresses) return;
  // An adapter whose class is exactly I2C_CLASS_RETIRING is skipped. If it has that bit along with
  // one the driver shares, detection still runs, but a warning is logged for each device found.
  if (adap->class_ == I2C_CLASS_RETIRING || !(adap->class_ & driver->class_)) return;
  // The scratch client gives detect something to talk through before a real client exists. It is
  // not registered, so detect must not keep a pointer to it.
  auto *scratch = static_cast<struct i2c_client *>(kzalloc(sizeof(struct i2c_client), GFP_KERNEL));
  if (!scratch) return;
  scratch->adapter = adap;
  for (const unsigned short *p = driver->scan_addresses; *p != I2C_ADDRESS_END; p++) {
    unsigned short a = *p;
    if (i2c_check_probe_address(a)) {
      dev_warn(&adap->dev, "Invalid probe address 0x%02x\n", a);
      // An invalid address ends the scan here, whereas i2c_new_scanned_device skips it and goes
      // on.
      break;
    }
    if (i2c_address_busy(adap, a)) continue;
    if (!i2c_probe_default(adap, a)) continue;
    struct i2c_board_record record = {};
    record.address = a;
    scratch->address = a;
    int err = driver->detect(scratch, &record);
    // -ENODEV means the chip is not one of this driver's, and the scan continues. Any other error
    // gives up on the remaining addresses.
    if (err == -ENODEV) continue;
    if (err) break;
    if (!record.type[0]) {
      dev_err(&adap->dev, "%s detection function provided no name for 0x%x\n", driver->driver.name, a);
      continue;
    }
    if (adap->class_ & I2C_CLASS_RETIRING)
      dev_warn(&adap->dev,
               "This adapter will soon drop class based instantiation of devices. Please make sure client 0x%02x "
               "gets instantiated by other means. Check 'Documentation/i2c/instantiating-devices.rst' for "
               "details.\n",
               a);
    struct i2c_client *client = i2c_new_client_device(adap, &record);
    if (IS_ERR(client))
      dev_err(&adap->dev, "Failed creating %s at 0x%02x\n", record.type, a);
    else
      list_add_tail(&client->list_link, &driver->detected_clients);
  }
  kfree(scratch);
}

// ---- adapters -------------------------------------------------------------------------------------

namespace {

void default_lock(struct i2c_adapter *adap, unsigned int) { rt_mutex_lock(&adap->segment_lock); }
int default_try_lock(struct i2c_adapter *adap, unsigned int) { return rt_mutex_trylock(&adap->segment_lock); }
void default_unlock(struct i2c_adapter *adap, unsigned int) { rt_mutex_unlock(&adap->segment_lock); }

int detect_driver_on(struct device_driver *drv, void *data) {
  i2c_run_detection(static_cast<struct i2c_adapter *>(data), to_i2c_driver(drv));
  return 0;
}

// Gives a Host Notify interrupt a dummy chip and a simple handler, since there is no interrupt
// hardware to mask or acknowledge. The event comes from i2c_handle_smbus_host_notify.
int notify_map(struct irq_domain *, unsigned int irq, unsigned long) {
  irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
  return 0;
}

const struct irq_domain_callbacks notify_domain_ops = {.map = notify_map};

}  // namespace

const struct i2c_bus_lock_ops i2c_default_lock_ops = {default_lock, default_try_lock, default_unlock};

// Second half of both add functions, entered with adap->number already reserved. It owns that
// number from then on: every failure path ends at out_list, which gives it back, so the callers do
// no cleanup.
static int i2c_register_adapter_common(struct i2c_adapter *adap) {
  int res;
  if (WARN(!i2c_bus_ready, "adapter '%s' registered before the bus\n", adap->name)) {
    res = -EAGAIN;
    goto out_list;
  }
  if (WARN(!adap->name[0], "i2c adapter has no name")) {
    res = -EINVAL;
    goto out_list;
  }
  if (!adap->xfer_ops) {
    pr_err("i2c-core: adapter '%s': no algo supplied!\n", adap->name);
    res = -EINVAL;
    goto out_list;
  }
  // An adapter may bring its own locking; the default is installed when it has none. Locks, list
  // and completion are set up before device_register, because sysfs and the release routine can
  // use them from that point.
  if (!adap->lock_hooks) adap->lock_hooks = &i2c_default_lock_ops;
  adap->state_bits = 0;
  rt_mutex_init(&adap->segment_lock);
  rt_mutex_init(&adap->mux_segment_lock);
  mutex_init(&adap->userspace_clients_lock);
  INIT_LIST_HEAD(&adap->user_clients);
  init_completion(&adap->device_gone);
  if (adap->timeout == 0) adap->timeout = 100;
  adap->notify_domain = nullptr;
  // The notify domain must exist before any client is created, since i2c_bus_probe maps Host
  // Notify interrupts from it.
  if (i2c_get_capabilities(adap) & I2C_CAP_HOST_NOTIFY) {
    struct fwnode_handle *fw = adap->dev.parent ? adap->dev.parent->fwnode : nullptr;
    adap->notify_domain = __irq_domain_add(fw, I2C_NOTIFY_IRQS, I2C_NOTIFY_IRQS, 0, &notify_domain_ops, adap);
    if (!adap->notify_domain) {
      pr_err("i2c-core: adapter '%s': can't create Host Notify IRQs (%d)\n", adap->name, -ENOMEM);
      res = -ENOMEM;
      goto out_list;
    }
  }
  dev_set_name(&adap->dev, "i2c-%d", adap->number);
  adap->dev.bus = &i2c_bus_type;
  adap->dev.type = &i2c_adapter_type;
  res = device_register(&adap->dev);
  if (res) {
    pr_err("i2c-core: adapter '%s': can't register device (%d)\n", adap->name, res);
    put_device(&adap->dev);
    goto out_domain;
  }
  // Only a deferral undoes the registration; other recovery errors are ignored and the adapter
  // works without recovery. The wait makes sure no one still holds the device when the caller, who
  // may free the adapter, gets control back.
  res = i2c_init_recovery(adap);
  if (res == -EPROBE_DEFER) {
    reinit_completion(&adap->device_gone);
    device_unregister(&adap->dev);
    wait_for_completion(&adap->device_gone);
    goto out_domain;
  }
  i2c_acpi_install_space_handler(adap);
  i2c_acpi_register_devices(adap);
  // Board entries can exist only for numbers below the dynamic range, so higher ones skip the
  // list. The read lock is held while clients are created, so a driver's probe must not call
  // i2c_add_board_entries, which would wait for it.
  if (adap->number < __i2c_first_dynamic_bus_num) {
    down_read(&__i2c_board_lock);
    struct i2c_board_entry *entry;
    list_for_each_entry(entry, &__i2c_board_list, link) {
      if (entry->bus_number != adap->number) continue;
      if (IS_ERR(i2c_new_client_device(adap, &entry->record)))
        dev_err(&adap->dev, "Can't create device at 0x%02x\n", entry->record.address);
    }
    up_read(&__i2c_board_lock);
  }
  mutex_lock(&i2c_core_lock);
  // Covers drivers registered before this adapter; i2c_register_driver covers the opposite order.
  // If both run for the same pair, the second finds the addresses busy and creates nothing twice.
  bus_for_each_drv(&i2c_bus_type, nullptr, adap, detect_driver_on);
  mutex_unlock(&i2c_core_lock);
  return 0;

out_domain:
  if (adap->notify_domain) {
    irq_domain_remove(adap->notify_domain);
    adap->notify_domain = nullptr;
  }
out_list:
  mutex_lock(&i2c_core_lock);
  idr_remove(&i2c_adapter_ids, (u32)adap->number);
  mutex_unlock(&i2c_core_lock);
  return res;
}

int i2c_add_adapter(struct i2c_adapter *adap) {
  mutex_lock(&i2c_core_lock);
  // An end of 0 means no upper limit, so this takes the lowest free number at or above the start
  // of the dynamic range.
  int id = idr_alloc(&i2c_adapter_ids, adap, __i2c_first_dynamic_bus_num, 0, GFP_KERNEL);
  mutex_unlock(&i2c_core_lock);
  if (WARN(id < 0, "couldn't get idr")) return id;
  adap->number = id;
  return i2c_register_adapter_common(adap);
}

int i2c_add_numbered_adapter(struct i2c_adapter *adap) {
  if (adap->number == -1) return i2c_add_adapter(adap);
  mutex_lock(&i2c_core_lock);
  // The end is exclusive, so asking for bus 3 searches from 3 up to but not including 4. If 3 is
  // taken, idr_alloc returns -ENOSPC, which is reported as -EBUSY.
  int id = idr_alloc(&i2c_adapter_ids, adap, adap->number, adap->number + 1, GFP_KERNEL);
  mutex_unlock(&i2c_core_lock);
  if (WARN(id < 0, "couldn't get idr")) return id == -ENOSPC ? -EBUSY : id;
  return i2c_register_adapter_common(adap);
}

namespace {

struct del_walk {
  struct i2c_adapter *adap;
  bool dummies;
};

// Removes the clients that one driver detected on one adapter. The safe iterator is needed because
// unregistering can free the current entry. i2c_core_lock must be held, and both adapter and
// driver removal come through here.
int undetect_driver_on(struct device_driver *drv, void *data) {
  auto *adap = static_cast<struct i2c_adapter *>(data);
  struct i2c_driver_record *driver = to_i2c_driver(drv);
  struct i2c_client *client, *next;
  list_for_each_entry_safe(client, next, &driver->detected_clients, list_link) {
    if (client->adapter != adap) continue;
    list_del(&client->list_link);
    i2c_unregister_device(client);
  }
  return 0;
}

int unregister_child(struct device *dev, void *data) {
  auto *walk = static_cast<struct del_walk *>(data);
  struct i2c_client *client = i2c_verify_client(dev);
  if (client && (walk->dummies || strcmp(client->name, "dummy") != 0)) i2c_unregister_device(client);
  return 0;
}

}  // namespace

// Takes an adapter down in the reverse order of its registration and returns once nothing refers
// to its device, so the caller may then free it. Detected and sysfs clients go first because they
// sit on lists that have to be unlinked; the walk over the children then catches the rest.
void i2c_del_adapter(struct i2c_adapter *adap) {
  mutex_lock(&i2c_core_lock);
  void *found = idr_find(&i2c_adapter_ids, (u32)adap->number);
  mutex_unlock(&i2c_core_lock);
  // Makes deleting an adapter harmless if it was not registered or its number now belongs to
  // another one.
  if (found != adap) return;
  i2c_acpi_remove_space_handler(adap);
  mutex_lock(&i2c_core_lock);
  bus_for_each_drv(&i2c_bus_type, nullptr, adap, undetect_driver_on);
  mutex_unlock(&i2c_core_lock);
  mutex_lock(&adap->userspace_clients_lock);
  struct i2c_client *client, *next;
  list_for_each_entry_safe(client, next, &adap->user_clients, list_link) {
    list_del(&client->list_link);
    i2c_unregister_device(client);
  }
  mutex_unlock(&adap->userspace_clients_lock);
  // Dummies are left for a second pass, because drivers often create them for extra addresses and
  // unregister them in their own remove. Taking them first would leave such a driver with a freed
  // pointer.
  struct del_walk walk = {adap, false};
  device_for_each_child(&adap->dev, &walk, unregister_child);
  walk.dummies = true;
  device_for_each_child(&adap->dev, &walk, unregister_child);
  if (adap->notify_domain) {
    // The mappings go after the clients, whose drivers may have been using them, and before the
    // domain that holds them.
    for (unsigned long hw = 0; hw < I2C_NOTIFY_IRQS; hw++) irq_dispose_mapping(irq_find_mapping(adap->notify_domain, hw));
    irq_domain_remove(adap->notify_domain);
    adap->notify_domain = nullptr;
  }
  // The completion is reset before unregistering so that the wait sees this release and not an
  // earlier one. Resetting it afterwards could wipe out the signal and wait forever.
  reinit_completion(&adap->device_gone);
  device_unregister(&adap->dev);
  wait_for_completion(&adap->device_gone);
  mutex_lock(&i2c_core_lock);
  // The number is released last, so a new adapter cannot take it while the old device name is
  // still in use.
  idr_remove(&i2c_adapter_ids, (u32)adap->number);
  mutex_unlock(&i2c_core_lock);
  // Leaves a cleared device behind, so the same structure can be registered again.
  memset(&adap->dev, 0, sizeof(adap->dev));
}

// Takes two references, on the owning module and on the device, which i2c_put_adapter gives back.
// The lookup and both references happen under i2c_core_lock, so the number cannot be removed in
// between. A negative number or a module being unloaded gives null.
struct i2c_adapter *i2c_get_adapter(int nr) {
  mutex_lock(&i2c_core_lock);
  auto *adap = static_cast<struct i2c_adapter *>(nr >= 0 ? idr_find(&i2c_adapter_ids, (u32)nr) : nullptr);
  if (adap && !try_module_get(adap->owner)) adap = nullptr;
  if (adap) get_device(&adap->dev);
  mutex_unlock(&i2c_core_lock);
  return adap;
}

void i2c_put_adapter(struct i2c_adapter *adap) {
  if (!adap) return;
  // The device goes before the module: after module_put the owner may be unloaded, and the adapter
  // with it.
  put_device(&adap->dev);
  module_put(adap->owner);
}

// Visits adapters as well as clients, so the callback has to check the type. It runs with
// i2c_core_lock held and must not call functions that take it, such as i2c_get_adapter. A nonzero
// result stops the walk and is returned.
int i2c_for_each_dev(void *data, int (*fn)(struct device *dev, void *data)) {
  mutex_lock(&i2c_core_lock);
  int res = bus_for_each_dev(&i2c_bus_type, nullptr, data, fn);
  mutex_unlock(&i2c_core_lock);
  return res;
}

namespace {

struct command_args {
  unsigned int cmd;
  void *arg;
};

int client_command(struct device *dev, void *data) {
  struct i2c_client *client = i2c_verify_client(dev);
  if (!client || !dev->driver) return 0;
  struct i2c_driver_record *driver = to_i2c_driver(dev->driver);
  auto *a = static_cast<struct command_args *>(data);
  // The driver's result is dropped so that one failing client does not end the walk for the
  // others.
  if (driver->command) driver->command(client, a->cmd, a->arg);
  return 0;
}

}  // namespace

void i2c_clients_command(struct i2c_adapter *adap, unsigned int cmd, void *arg) {
  struct command_args a = {cmd, arg};
  device_for_each_child(&adap->dev, &a, client_command);
}

// Turns a notification from a device address into that client's interrupt. The mapping exists only
// if a client with I2C_CF_HOST_NOTIFY was probed at this address; otherwise the result is -ENXIO.
int i2c_handle_smbus_host_notify(struct i2c_adapter *adap, unsigned short address) {
  if (!adap) return -EINVAL;
  unsigned int irq = adap->notify_domain ? irq_find_mapping(adap->notify_domain, address) : 0;
  if (!irq) return -ENXIO;
  generic_handle_irq(irq);
  return 0;
}

void i2c_parse_fw_timings(struct device *dev, struct i2c_bus_timings *t, bool use_defaults) {
  auto read = [&](const char *name, u32 *field, u32 def) {
    // A nonzero return means the property could not be read. Without use_defaults the field then
    // keeps what the caller put there.
    if (device_property_read_u32_array(dev, name, field, 1) && use_defaults) *field = def;
  };
  // The frequency must be read first, because the rise and fall defaults depend on it. At 400000
  // both default to 300 ns, at 1000000 both to 120 ns, and at 100000 they are 1000 and 300.
  read("clock-frequency", &t->bus_freq, 100000);
  u32 f = t->bus_freq;
  read("i2c-scl-rising-time-ns", &t->scl_rise, f <= 100000 ? 1000 : f <= 400000 ? 300 : 120);
  read("i2c-scl-falling-time-ns", &t->scl_fall, f <= 400000 ? 300 : 120);
  read("i2c-scl-internal-delay-ns", &t->scl_delay, 0);
  // Follows the SCL falling time, which must already be settled: if firmware gives 250 for SCL and
  // nothing for SDA, both become 250.
  read("i2c-sda-falling-time-ns", &t->sda_fall, t->scl_fall);
  read("i2c-sda-hold-time-ns", &t->sda_hold, 0);
  read("i2c-digital-filter-width-ns", &t->digital_filter, 0);
  read("i2c-analog-filter-cutoff-frequency", &t->analog_cutoff, 0);
}

int i2c_add_board_entries(int bus_number, const struct i2c_board_record *records, unsigned int count) {
  int status = 0;
  down_write(&__i2c_board_lock);
  // Adding entries for bus 2 while the dynamic range starts at 0 moves the start to 3, so 0 to 2
  // must then be requested by number. This happens even with a count of zero.
  if (bus_number >= __i2c_first_dynamic_bus_num) __i2c_first_dynamic_bus_num = bus_number + 1;
  for (unsigned int i = 0; i < count; i++) {
    auto *entry = static_cast<struct i2c_board_entry *>(kzalloc(sizeof(struct i2c_board_entry), GFP_KERNEL));
    if (!entry) {
      status = -ENOMEM;
      break;
    }
    entry->bus_number = bus_number;
    // A shallow copy. Properties and resources are duplicated below so that the caller may discard
    // its own, but other pointers, such as platform_data, must stay valid for as long as the entry
    // is listed.
    entry->record = records[i];
    if (records[i].properties) {
      struct property_entry *copy = property_entries_dup(records[i].properties);
      if (IS_ERR(copy)) {
        status = (int)PTR_ERR(copy);
        kfree(entry);
        break;
      }
      entry->record.properties = copy;
    }
    if (records[i].resources && records[i].resource_count > 0) {
      void *res = kmemdup(records[i].resources, sizeof(struct resource) * (size_t)records[i].resource_count,
                          GFP_KERNEL);
      if (!res) {
        status = -ENOMEM;
        // This entry is not on the list yet, so its parts are freed by hand. Entries added earlier
        // in the same call stay, even though an error is returned.
        if (entry->record.properties) property_entries_free(entry->record.properties);
        kfree(entry);
        break;
      }
      entry->record.resources = static_cast<const struct resource *>(res);
    }
    list_add_tail(&entry->link, &__i2c_board_list);
  }
  up_write(&__i2c_board_lock);
  return status;
}

// ---- drivers --------------------------------------------------------------------------------------

namespace {

int detect_on_adapter(struct device *dev, void *data) {
  struct i2c_adapter *adap = i2c_verify_adapter(dev);
  if (adap) i2c_run_detection(adap, static_cast<struct i2c_driver_record *>(data));
  return 0;
}

}  // namespace

int i2c_register_driver(struct module *owner, struct i2c_driver_record *driver) {
  if (WARN(!i2c_bus_ready, "i2c driver '%s' registered before the bus\n", driver->driver.name)) return -EAGAIN;
  driver->driver.owner = owner;
  driver->driver.bus = &i2c_bus_type;
  // The list must be ready before driver_register, because an adapter registering at the same
  // moment can find the driver and append detected clients to it.
  INIT_LIST_HEAD(&driver->detected_clients);
  int res = driver_register(&driver->driver);
  if (res) return res;
  mutex_lock(&i2c_core_lock);
  bus_for_each_dev(&i2c_bus_type, nullptr, driver, detect_on_adapter);
  mutex_unlock(&i2c_core_lock);
  return 0;
}

namespace {

int undetect_on_adapter(struct device *dev, void *data) {
  struct i2c_adapter *adap = i2c_verify_adapter(dev);
  if (adap) undetect_driver_on(&static_cast<struct i2c_driver_record *>(data)->driver, adap);
  return 0;
}

}  // namespace

void i2c_del_driver(struct i2c_driver_record *driver) {
  mutex_lock(&i2c_core_lock);
  // Detected clients exist because of this driver, so they are removed with it. Clients from other
  // sources stay registered and are merely unbound by driver_unregister.
  bus_for_each_dev(&i2c_bus_type, nullptr, driver, undetect_on_adapter);
  mutex_unlock(&i2c_core_lock);
  driver_unregister(&driver->driver);
}

static int i2c_bus_init(void) {
  int res = bus_register(&i2c_bus_type);
  if (res) return res;
  // Set before the dummy driver is registered, as i2c_register_driver refuses to work until it is
  // true. It is taken back if that registration fails.
  i2c_bus_ready = true;
  res = i2c_register_driver(nullptr, &i2c_dummy_driver);
  if (res) {
    i2c_bus_ready = false;
    bus_unregister(&i2c_bus_type);
    return res;
  }
  // A missing notifier is only warned about; the bus stays up without it.
  if (i2c_acpi_notifier_init()) pr_warn("i2c-core: can't register the ACPI notifier\n");
  return 0;
}
// Runs at the postcore level, ahead of ordinary device initcalls, so the bus exists before
// built-in drivers at that later level register with it.
postcore_initcall(i2c_bus_init);
