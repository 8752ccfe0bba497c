// The I2C core's ACPI binding: devices with an I2cSerialBus connection to a
// registered adapter become clients (at adapter registration and on
// reconfiguration events), the bus speed the firmware's devices need, and
// a client's interrupt from its resources, and the GenericSerialBus
// region through which firmware methods reach the adapter's devices.
#include "nolvo/kernel.h"
#include "nolvo/i2c.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/gpio_acpi.h"
#include "nolvo/ioport.h"
#include "nolvo/notifier.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/limits.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

#define ACPI_SERIAL_BUS_TYPE_I2C 1u

namespace {

// What the I2C type data of a serial-bus connection says.
struct i2c_acpi_connection {
  u16 address;
  u32 speed;
  u8 access_mode;  // 1: ten-bit addresses
  const struct acpi_resource_source *source;
};

struct i2c_acpi_lookup_state {
  struct i2c_board_record *record;
  acpi_handle controller_handle;
  acpi_handle own_handle;
  acpi_handle wanted_controller;
  int seen;
  int wanted_index;
  u32 found_speed;
  u32 lowest_speed;
  u32 forced_speed;
};

const struct acpi_device_id never_enumerated[] = {{"KRVVIDEO", 0, 0, 0}, {"", 0, 0, 0}};
const struct acpi_device_id fast_only[] = {{"MSSL1680", 0, 0, 0}, {"", 0, 0, 0}};

// The I2C connection of a serial-bus resource: the type data holds the
// speed (4 bytes) and the address (2 bytes); bit 0 of the flags is ten-bit mode.
bool i2c_acpi_get_i2c_resource(const struct acpi_resource *res, struct i2c_acpi_connection *out) {
  if (res->type != ACPI_RESOURCE_TYPE_SERIAL_BUS) return false;
  const struct acpi_resource_common_serialbus *b = &res->data.common_serial_bus;
  if (b->type != ACPI_SERIAL_BUS_TYPE_I2C || b->type_data_length < 6) return false;
  const u8 *d = b->type_data;
  out->speed = (u32)(d[0] | d[1] << 8 | d[2] << 16 | (u32)d[3] << 24);
  out->address = (u16)(d[4] | d[5] << 8);
  out->access_mode = b->type_specific_flags & 1;
  out->source = &b->resource_source;
  return true;
}

// Resolves the controller a connection names, relative to the device.
acpi_handle controller_of(const struct i2c_acpi_connection *c, acpi_handle own) {
  char path[128];
  size_t len = c->source->string_length;
  if (!c->source->string_ptr || len == 0 || len >= sizeof(path)) return nullptr;
  memcpy(path, c->source->string_ptr, len);
  path[len] = 0;
  acpi_handle h = nullptr;
  return acpi_get_handle(own, path, &h) ? nullptr : h;
}

int i2c_acpi_take_resource(struct acpi_resource *res, void *data) {
  auto *st = static_cast<struct i2c_acpi_lookup_state *>(data);
  struct i2c_acpi_connection c;
  if (st->record->address || !i2c_acpi_get_i2c_resource(res, &c)) return 1;
  if (st->wanted_index != -1 && st->seen++ != st->wanted_index) return 1;
  acpi_handle controller = controller_of(&c, st->own_handle);
  if (!controller) return 1;
  st->controller_handle = controller;
  st->record->address = c.address;
  st->found_speed = c.speed;
  if (c.access_mode == 1) st->record->flags |= I2C_CF_TENBIT;
  return 1;  // the list keeps none of the resources
}

int i2c_acpi_lookup(struct acpi_device *adev, struct i2c_acpi_lookup_state *st) {
  if (acpi_bus_get_status(adev) || !acpi_device_is_present(adev)) return -EINVAL;
  if (!acpi_match_device_ids(adev, never_enumerated)) return -ENODEV;
  memset(st->record, 0, sizeof(*st->record));
  st->own_handle = adev->handle;
  LIST_HEAD(resources);
  int ret = acpi_dev_get_resources(adev, &resources, i2c_acpi_take_resource, st);
  acpi_dev_free_resource_list(&resources);
  if (ret < 0 || !st->record->address) return -EINVAL;
  return 0;
}

acpi_handle adapter_handle(struct i2c_adapter *adap) {
  struct acpi_device *a = acpi_companion(&adap->dev);
  return a ? a->handle : nullptr;
}

int i2c_acpi_board_record_of(struct acpi_device *adev, struct i2c_board_record *record, struct i2c_adapter *adap,
                             acpi_handle *controller) {
  if ((adev->flags & (ACPI_DEV_INITIALIZED | ACPI_DEV_VISITED)) == (ACPI_DEV_INITIALIZED | ACPI_DEV_VISITED))
    return -EINVAL;
  struct i2c_acpi_lookup_state st = {};
  st.record = record;
  st.wanted_index = -1;
  int ret = i2c_acpi_lookup(adev, &st);
  if (ret) return ret;
  if (adap) {
    if (adapter_handle(adap) != st.controller_handle) return -ENODEV;
  } else {
    struct acpi_device *ctl = nullptr;
    if (acpi_bus_get_device(st.controller_handle, &ctl) || acpi_bus_get_status(ctl) || !acpi_device_is_present(ctl))
      return -ENODEV;
  }
  record->fw_node = &adev->fwnode;
  if (controller) *controller = st.controller_handle;
  acpi_set_modalias(adev, dev_name(&adev->dev), record->type, sizeof(record->type));
  return 0;
}

void i2c_acpi_register_device(struct i2c_adapter *adap, struct acpi_device *adev, struct i2c_board_record *record) {
  adev->flags |= ACPI_DEV_VISITED;
  if (IS_ERR(i2c_new_client_device(adap, record)))
    dev_err(&adap->dev, "failed to add I2C device %s from ACPI\n", dev_name(&adev->dev));
}

acpi_status add_child(acpi_handle handle, u32, void *data, void **) {
  auto *adap = static_cast<struct i2c_adapter *>(data);
  struct acpi_device *adev = nullptr;
  if (acpi_bus_get_device(handle, &adev)) return AE_OK;
  struct i2c_board_record record;
  if (i2c_acpi_board_record_of(adev, &record, adap, nullptr)) return AE_OK;
  i2c_acpi_register_device(adap, adev, &record);
  return AE_OK;
}

int match_acpi_handle(struct device *dev, const void *data) {
  struct i2c_adapter *adap = i2c_verify_adapter(dev);
  return adap && adapter_handle(adap) == data;
}

struct i2c_adapter *i2c_acpi_find_adapter_by_handle(acpi_handle handle) {
  struct device *dev = bus_find_device(&i2c_bus_type, nullptr, handle, match_acpi_handle);
  return dev ? i2c_verify_adapter(dev) : nullptr;
}

int match_companion(struct device *dev, const void *data) { return acpi_companion(dev) == data; }

int i2c_acpi_notify(struct notifier_block *, unsigned long event, void *data) {
  auto *adev = static_cast<struct acpi_device *>(data);
  if (event == 0) {
    struct i2c_board_record record;
    acpi_handle controller = nullptr;
    if (i2c_acpi_board_record_of(adev, &record, nullptr, &controller)) return NOTIFY_OK;
    struct i2c_adapter *adap = i2c_acpi_find_adapter_by_handle(controller);
    if (!adap) return NOTIFY_OK;
    i2c_acpi_register_device(adap, adev, &record);
    put_device(&adap->dev);
  } else if (event == 1) {
    if ((adev->flags & (ACPI_DEV_INITIALIZED | ACPI_DEV_VISITED)) != (ACPI_DEV_INITIALIZED | ACPI_DEV_VISITED))
      return NOTIFY_OK;
    struct device *dev = bus_find_device(&i2c_bus_type, nullptr, adev, match_companion);
    if (!dev) return NOTIFY_OK;
    struct i2c_client *client = i2c_verify_client(dev);
    if (client) i2c_unregister_device(client);
    put_device(dev);
  }
  return NOTIFY_OK;
}

struct notifier_block i2c_acpi_notifier = {.notifier_call = i2c_acpi_notify};

acpi_status speed_of_child(acpi_handle handle, u32, void *data, void **) {
  auto *st = static_cast<struct i2c_acpi_lookup_state *>(data);
  struct acpi_device *adev = nullptr;
  if (acpi_bus_get_device(handle, &adev)) return AE_OK;
  if (i2c_acpi_lookup(adev, st) || st->controller_handle != st->wanted_controller) return AE_OK;
  if (st->found_speed < st->lowest_speed) st->lowest_speed = st->found_speed;
  if (!acpi_match_device_ids(adev, fast_only)) st->forced_speed = 400000;
  return AE_OK;
}

}  // namespace

u32 i2c_acpi_find_bus_speed(struct device *dev) {
  struct acpi_device *ctl = acpi_companion(dev);
  if (!ctl) return 0;
  struct i2c_board_record record;
  struct i2c_acpi_lookup_state st = {};
  st.record = &record;
  st.wanted_controller = ctl->handle;
  st.wanted_index = -1;
  st.lowest_speed = UINT_MAX;
  if (acpi_walk_namespace(ACPI_TYPE_DEVICE, nullptr, 32, speed_of_child, nullptr, &st, nullptr)) {
    dev_warn(dev, "unable to find I2C bus speed from ACPI\n");
    return 0;
  }
  if (st.forced_speed) {
    if (st.forced_speed != st.lowest_speed)
      dev_warn(dev, "[Firmware Bug]: DSDT uses known not-working I2C bus speed %d, forcing it to %d\n",
               (int)st.lowest_speed, (int)st.forced_speed);
    return st.forced_speed;
  }
  return st.lowest_speed != UINT_MAX ? st.lowest_speed : 0;
}

struct i2c_client *i2c_acpi_new_device(struct device *dev, int index, struct i2c_board_record *record) {
  struct acpi_device *adev = acpi_companion(dev);
  if (!adev) return static_cast<struct i2c_client *>(ERR_PTR(-ENODEV));
  // The caller's record keeps what it set (the type, properties); only
  // the connection at `index` is added to it.
  struct i2c_acpi_lookup_state st = {};
  st.record = record;
  st.own_handle = adev->handle;
  st.wanted_index = index;
  LIST_HEAD(resources);
  int ret = acpi_dev_get_resources(adev, &resources, i2c_acpi_take_resource, &st);
  acpi_dev_free_resource_list(&resources);
  if (ret < 0) return static_cast<struct i2c_client *>(ERR_PTR(ret));
  if (!record->address) return static_cast<struct i2c_client *>(ERR_PTR(-EADDRNOTAVAIL));
  struct i2c_adapter *adap = i2c_acpi_find_adapter_by_handle(st.controller_handle);
  if (!adap) return static_cast<struct i2c_client *>(ERR_PTR(-EPROBE_DEFER));
  struct i2c_client *client = i2c_new_client_device(adap, record);
  put_device(&adap->dev);
  return client;
}

int i2c_acpi_get_irq(struct i2c_client *client) {
  struct acpi_device *adev = acpi_companion(&client->dev);
  if (!adev) return -ENOENT;
  LIST_HEAD(resources);
  int ret = acpi_dev_get_resources(adev, &resources, nullptr, nullptr);
  if (ret < 0) return ret;
  int irq = -ENOENT;
  struct resource_list_entry *entry;
  list_for_each_entry(entry, &resources, node) {
    if (entry->res->flags & IORESOURCE_IRQ) {
      irq = i2c_irq_from_resources(entry->res, 1);
      break;
    }
  }
  acpi_dev_free_resource_list(&resources);
  if (irq == -ENOENT) irq = acpi_dev_gpio_irq_get_by(adev, nullptr, 0);
  return irq;
}

void i2c_acpi_register_devices(struct i2c_adapter *adap) {
  if (!adapter_handle(adap)) return;
  if (acpi_walk_namespace(ACPI_TYPE_DEVICE, nullptr, 32, add_child, nullptr, adap, nullptr))
    dev_warn(&adap->dev, "failed to enumerate I2C slaves\n");
  struct acpi_device *parent = adap->dev.parent ? acpi_companion(adap->dev.parent) : nullptr;
  if (parent) acpi_walk_dep_device_list(parent->handle);
}

namespace {

// The GenericSerialBus handler's context: the connection of the field
// being accessed (filled by the interpreter before each access) and the
// adapter the controller drives.
struct i2c_acpi_space_context {
  struct acpi_connection_info connection;
  struct i2c_adapter *adapter;
};

// The key of the context attached to the controller's node.
void i2c_acpi_space_data(acpi_handle, void *) {}

acpi_handle parent_handle(struct i2c_adapter *adap) {
  struct acpi_device *a = adap->dev.parent ? acpi_companion(adap->dev.parent) : nullptr;
  return a ? a->handle : nullptr;
}

acpi_status first_resource(struct acpi_resource *res, void *data) {
  *static_cast<struct acpi_resource *>(data) = *res;
  return AE_CTRL_TERMINATE;
}

// The AttribBytes protocol: the command written, then `len` bytes read
// in a second message.
int multibyte_read(struct i2c_client *client, u8 command, u8 *data, u32 len) {
  u8 *buffer = static_cast<u8 *>(kzalloc(len ? len : 1, GFP_KERNEL));
  if (!buffer) return AE_NO_MEMORY;
  struct i2c_message msgs[2] = {
      {client->address, (u16)(client->flags & I2C_CF_TENBIT), 1, &command},
      {client->address, (u16)((client->flags & I2C_CF_TENBIT) | I2C_MF_READ), (u16)len, buffer},
  };
  int ret = i2c_transfer(client->adapter, msgs, 2);
  if (ret < 0) {
    // No acknowledge is what some firmware expects of an absent device.
    if (ret != -EREMOTEIO)
      dev_err(&client->adapter->dev,
              "i2c read %d bytes from client@%#x starting at reg %#x failed, error: %d\n", (int)len,
              client->address, command, ret);
  } else if (ret != 2) {
    ret = -EIO;
  } else {
    memcpy(data, buffer, len);
    ret = 0;
  }
  kfree(buffer);
  return ret;
}

int multibyte_write(struct i2c_client *client, u8 command, const u8 *data, u32 len) {
  u8 *buffer = static_cast<u8 *>(kzalloc(len + 1, GFP_KERNEL));
  if (!buffer) return AE_NO_MEMORY;
  buffer[0] = command;
  memcpy(buffer + 1, data, len);
  struct i2c_message msg = {client->address, (u16)(client->flags & I2C_CF_TENBIT), (u16)(len + 1), buffer};
  int ret = i2c_transfer(client->adapter, &msg, 1);
  if (ret < 0)
    dev_err(&client->adapter->dev, "i2c write failed: %d\n", ret);
  else if (ret != 1)
    ret = -EIO;
  else
    ret = 0;
  kfree(buffer);
  return ret;
}

// An access of a GenericSerialBus field: `value` is the field's data
// buffer (status, length, data), its size the interpreter's for the
// protocol in bits 16-31 of `function`; the command is the field's offset.
acpi_status i2c_acpi_space_handler(u32 function, u64 address, u32, u64 *value, void *handler_context, void *) {
  auto *ctx = static_cast<struct i2c_acpi_space_context *>(handler_context);
  u8 *gsb = reinterpret_cast<u8 *>(value);
  struct acpi_resource ares = {};
  acpi_status status = AE_BAD_PARAMETER;
  if (ctx->connection.connection)
    status = acpi_walk_resource_buffer(ctx->connection.connection, ctx->connection.length, first_resource, &ares);
  if (status == AE_CTRL_TERMINATE) status = AE_OK;
  if (status) return status;
  auto *client = static_cast<struct i2c_client *>(kzalloc(sizeof(struct i2c_client), GFP_KERNEL));
  if (!client) return AE_NO_MEMORY;
  struct i2c_acpi_connection c;
  if (!gsb || !i2c_acpi_get_i2c_resource(&ares, &c)) {
    kfree(client);
    return AE_BAD_PARAMETER;
  }
  client->adapter = ctx->adapter;
  client->address = c.address;
  if (c.access_mode == 1) client->flags |= I2C_CF_TENBIT;

  u32 accessor = function >> 16;
  bool write = function & ACPI_WRITE;
  u8 command = (u8)address;
  u8 *data = gsb + 2;
  int ret = 0;
  switch (accessor) {
    case ACPI_GSB_ATTRIB_SEND_RECEIVE:
      if (write) {
        ret = i2c_smbus_write_byte(client, data[0]);
      } else {
        ret = i2c_smbus_read_byte(client);
        if (ret >= 0) {
          data[0] = (u8)ret;
          ret = 0;
        }
      }
      break;
    case ACPI_GSB_ATTRIB_BYTE:
      if (write) {
        ret = i2c_smbus_write_byte_data(client, command, data[0]);
      } else {
        ret = i2c_smbus_read_byte_data(client, command);
        if (ret >= 0) {
          data[0] = (u8)ret;
          ret = 0;
        }
      }
      break;
    case ACPI_GSB_ATTRIB_WORD:
      if (write) {
        ret = i2c_smbus_write_word_data(client, command, (u16)(data[0] | data[1] << 8));
      } else {
        ret = i2c_smbus_read_word_data(client, command);
        if (ret >= 0) {
          data[0] = (u8)ret;
          data[1] = (u8)(ret >> 8);
          ret = 0;
        }
      }
      break;
    case ACPI_GSB_ATTRIB_BLOCK:
      if (write) {
        ret = i2c_smbus_write_block_data(client, command, gsb[1], data);
      } else {
        ret = i2c_smbus_read_block_data(client, command, data);
        if (ret >= 0) {
          gsb[1] = (u8)ret;
          ret = 0;
        }
      }
      break;
    case ACPI_GSB_ATTRIB_MULTIBYTE:
      if (write)
        ret = multibyte_write(client, command, data, ctx->connection.access_length);
      else
        ret = multibyte_read(client, command, data, ctx->connection.access_length);
      break;
    default:
      dev_warn(&ctx->adapter->dev, "protocol 0x%02x not supported for client 0x%02x\n", accessor, client->address);
      kfree(client);
      return AE_BAD_PARAMETER;
  }
  gsb[0] = (u8)ret;
  kfree(client);
  return AE_OK;
}

}  // namespace

int i2c_acpi_install_space_handler(struct i2c_adapter *adap) {
  acpi_handle handle = parent_handle(adap);
  if (!handle) return -ENODEV;
  auto *ctx = static_cast<struct i2c_acpi_space_context *>(kzalloc(sizeof(struct i2c_acpi_space_context), GFP_KERNEL));
  if (!ctx) return -ENOMEM;
  ctx->adapter = adap;
  if (acpi_attach_data(handle, i2c_acpi_space_data, ctx)) {
    kfree(ctx);
    return -ENOMEM;
  }
  if (acpi_install_address_space_handler(handle, ACPI_ADR_SPACE_GSBUS, i2c_acpi_space_handler, nullptr, ctx)) {
    dev_err(&adap->dev, "Error installing i2c space handler\n");
    acpi_detach_data(handle, i2c_acpi_space_data);
    kfree(ctx);
    return -ENOMEM;
  }
  return 0;
}

void i2c_acpi_remove_space_handler(struct i2c_adapter *adap) {
  acpi_handle handle = parent_handle(adap);
  if (!handle) return;
  acpi_remove_address_space_handler(handle, ACPI_ADR_SPACE_GSBUS, i2c_acpi_space_handler);
  void *ctx = nullptr;
  if (acpi_get_data(handle, i2c_acpi_space_data, &ctx) == AE_OK) {
    acpi_detach_data(handle, i2c_acpi_space_data);
    kfree(ctx);
  }
}

int i2c_acpi_notifier_init(void) { return acpi_reconfig_notifier_register(&i2c_acpi_notifier); }
