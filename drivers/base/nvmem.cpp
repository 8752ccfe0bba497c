// NVMEM providers and cells: registration of a provider on the "nvmem"
// bus with its raw "nvmem" file (and the legacy "eeprom" file), cells from
// the provider, from cell tables and from descriptions, lookups from a
// consumer's connection name to a cell, and bit-field reads and writes.
#include "nolvo/kernel.h"
#include "nolvo/nvmem.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/module.h"
#include "nolvo/notifier.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Keeps a registry of memory providers and serves reads and writes of named cells, which are byte
// spans or bit fields inside a provider. nvmem_register puts the provider on the bus with its raw
// files, then adds cells from the config and the cell tables. A consumer's name leads through the
// lookup list to a provider and a cell, and that get takes a provider reference which the matching
// put returns. Raw files, cells and whole-device calls all end in nvmem_reg_read or
// nvmem_reg_write. Teardown waits until the reference count, guarded by nvmem_provider_lock,
// reaches zero.
struct nvmem_provider {
  // The device's own reference count governs the memory: the last put_device frees the whole
  // structure. The refs field below governs something else, namely when the provider leaves the
  // bus.
  struct device dev;
  struct module *owner;
  struct list_head cells;
  int id;
  // Cell offsets and raw file positions must be multiples of stride, and raw file transfers are
  // whole multiples of word_size. Registration turns a zero in either into 1, so the modulo
  // operations on them have a non-zero divisor.
  int stride;
  int word_size;
  size_t size;
  bool read_only;
  bool root_only;
  unsigned long flags;  // bit 0: the legacy "eeprom" file exists
  struct sysfs_bin_attribute eeprom;
  struct sysfs_bin_attribute bin;
  struct device *base_dev;
  nvmem_reg_read_t reg_read;
  nvmem_reg_write_t reg_write;
  void *priv;
  int type;
  struct gpio_line_desc *wp_gpio;  // the write-protect line, or null
  int refs;  // under nvmem_provider_lock
};

struct nvmem_cell_entry {
  // For a cell on a provider's list this is a private copy, freed with the cell. In the temporary
  // cells of nvmem_device_cell_read and nvmem_device_cell_write it is the description's own
  // pointer and is not freed.
  const char *name;
  int offset;
  // For a bit field this is the number of bytes the field touches, not the size of its value: 4
  // bits starting at bit 6 cover bits 6 to 9, so bytes is 2.
  int bytes;
  int bit_offset;
  int nbits;
  struct nvmem_provider *nvmem;
  struct list_head node;
};

static constexpr unsigned long FLAG_EEPROM = 1;

// This is the inner lock. Adding cells from tables takes it under nvmem_cell_table_lock, and
// resolving a lookup takes it under nvmem_lookup_lock, so neither of those may be acquired while
// it is held.
static DEFINE_MUTEX(nvmem_provider_lock);
static DEFINE_MUTEX(nvmem_cell_table_lock);
static DEFINE_MUTEX(nvmem_lookup_lock);
static LIST_HEAD(nvmem_cell_tables);
static LIST_HEAD(nvmem_lookup_list);
static DEFINE_IDA(nvmem_ida);
// The pointer passed along depends on the event: a provider for NVMEM_ADD and NVMEM_REMOVE, a cell
// for the two cell events. A listener has to check the event before it uses the pointer.
static struct blocking_notifier_head nvmem_notifier;

// Indexed directly by the provider's type. nvmem_register refuses types outside its range check,
// so a new type needs both a name here and a wider check there.
static const char *const nvmem_type_names[] = {"Unknown", "EEPROM", "OTP", "Battery backed"};

static struct bus_type nvmem_bus_type = {.name = "nvmem"};

static inline struct nvmem_provider *to_nvmem(struct device *dev) {
  return container_of(dev, struct nvmem_provider, dev);
}

// The write-protect line: 0 while a write runs, 1 otherwise.
static void nvmem_wp_set(struct nvmem_provider *nvmem, int value) { gpiod_set_value_cansleep(nvmem->wp_gpio, value); }

static int nvmem_reg_read(struct nvmem_provider *nvmem, unsigned int offset, void *val, size_t bytes) {
  return nvmem->reg_read ? nvmem->reg_read(nvmem->priv, offset, val, bytes) : -EINVAL;
}

static int nvmem_reg_write(struct nvmem_provider *nvmem, unsigned int offset, void *val, size_t bytes) {
  if (!nvmem->reg_write) return -EINVAL;
  nvmem_wp_set(nvmem, 0);
  // The result is kept so that the write-protect line goes back to 1 after a failed write as well.
  int ret = nvmem->reg_write(nvmem->priv, offset, val, bytes);
  nvmem_wp_set(nvmem, 1);
  return ret;
}

// ---- the raw files --------------------------------------------------------------------------------

static struct nvmem_provider *bin_owner(struct kobject *kobj, struct sysfs_bin_attribute *attr) {
  // The "eeprom" file hangs below base_dev, whose kobject is not part of a provider, so it carries
  // the provider in private_data. The "nvmem" file leaves that null and sits on the provider's own
  // device.
  return attr->private_data ? (struct nvmem_provider *)attr->private_data : to_nvmem(kobj_to_dev(kobj));
}

// The count that may be moved at pos, or an error.
static ssize_t bin_span(struct nvmem_provider *nvmem, loff_t pos, size_t count, int past_end) {
  // The cast turns a negative position into a huge one, which lands here too. Reads pass 0 for
  // past_end, which means end of file; writes pass -EFBIG.
  if ((u64)pos >= nvmem->size) return past_end;
  if (pos % nvmem->stride) return -EINVAL;
  if (count < (size_t)nvmem->word_size) return -EINVAL;
  // Clamping comes before rounding, so the result can be smaller than one word or even 0. With
  // size 256, stride 1 and word_size 4, 10 bytes at position 250 are cut to 6 and then to 4; at
  // position 254 they are cut to 2 and then to 0.
  if ((u64)pos + count > nvmem->size) count = nvmem->size - pos;
  return count - count % (size_t)nvmem->word_size;
}

static ssize_t nvmem_bin_read(struct file *file, struct kobject *kobj, struct sysfs_bin_attribute *attr, char *buf,
                              loff_t pos, size_t count) {
  struct nvmem_provider *nvmem = bin_owner(kobj, attr);
  ssize_t n = bin_span(nvmem, pos, count, 0);
  if (n <= 0) return n;
  if (!nvmem->reg_read) return -EPERM;
  int rc = nvmem_reg_read(nvmem, pos, buf, n);
  return rc ? rc : n;
}

static ssize_t nvmem_bin_write(struct file *file, struct kobject *kobj, struct sysfs_bin_attribute *attr, char *buf,
                               loff_t pos, size_t count) {
  struct nvmem_provider *nvmem = bin_owner(kobj, attr);
  ssize_t n = bin_span(nvmem, pos, count, -EFBIG);
  if (n <= 0) return n;
  if (!nvmem->reg_write) return -EPERM;
  int rc = nvmem_reg_write(nvmem, pos, buf, n);
  return rc ? rc : n;
}

static u16 nvmem_bin_mode(struct nvmem_provider *nvmem) {
  u16 mode = 0;
  // Each direction needs its callback. A provider with both gets 0644, or 0600 when root_only is
  // set; without reg_read only 0200 remains.
  if (!nvmem->read_only && nvmem->reg_write) mode |= 0200;
  if (nvmem->reg_read) mode |= nvmem->root_only ? 0400 : 0444;
  return mode;
}

static void nvmem_bin_setup(struct nvmem_provider *nvmem, struct sysfs_bin_attribute *attr, const char *name) {
  attr->attr.name = name;
  // Mode and size are taken over at this moment, so the callbacks, size and access flags of the
  // provider must be final before the file is set up.
  attr->attr.mode = nvmem_bin_mode(nvmem);
  attr->size = nvmem->size;
  attr->read = nvmem_bin_read;
  attr->write = nvmem_bin_write;
}

static ssize_t type_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return sysfs_emit(buf, "%s\n", nvmem_type_names[to_nvmem(dev)->type]);
}

static struct device_attribute_file dev_attr_type = {{"type", 0444}, type_show, nullptr};
static struct sysfs_attribute *nvmem_attrs[] = {&dev_attr_type.attr, nullptr};
static const struct sysfs_attribute_group nvmem_group = {.attrs = nvmem_attrs};
static const struct sysfs_attribute_group *nvmem_groups[] = {&nvmem_group, nullptr};

static void nvmem_device_release_final(struct device *dev) {
  struct nvmem_provider *nvmem = to_nvmem(dev);
  // The id is given back only with the last device reference, so its number cannot be handed to a
  // new provider while this one still exists.
  ida_free(&nvmem_ida, nvmem->id);
  gpiod_put(nvmem->wp_gpio);
  kfree(nvmem);
}

static const struct device_type nvmem_provider_type = {
    .groups = nvmem_groups,
    .release = nvmem_device_release_final,
};

// ---- cells ----------------------------------------------------------------------------------------

static void nvmem_cell_drop(struct nvmem_cell_entry *cell) {
  // Listeners are told while the cell is still linked and has its name. The provider lock is not
  // held yet, so a listener may do lookups that take it.
  blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_REMOVE, cell);
  mutex_lock(&nvmem_provider_lock);
  list_del(&cell->node);
  mutex_unlock(&nvmem_provider_lock);
  kfree(cell->name);
  kfree(cell);
}

static void nvmem_cells_drop(struct nvmem_provider *nvmem) {
  struct nvmem_cell_entry *cell, *p;
  list_for_each_entry_safe(cell, p, &nvmem->cells, node) nvmem_cell_drop(cell);
}

static void nvmem_cell_add(struct nvmem_cell_entry *cell) {
  mutex_lock(&nvmem_provider_lock);
  list_add_tail(&cell->node, &cell->nvmem->cells);
  mutex_unlock(&nvmem_provider_lock);
  // Sent after the unlock, because a listener that searches for the new cell takes the same lock.
  blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_ADD, cell);
}

static int nvmem_cell_from_description(struct nvmem_provider *nvmem, const struct nvmem_cell_description *info,
                                       struct nvmem_cell_entry *cell) {
  cell->nvmem = nvmem;
  cell->offset = info->offset;
  cell->bytes = info->bytes;
  cell->name = info->name;
  cell->bit_offset = info->bit_offset;
  cell->nbits = info->nbits;
  // A bit count overrides the described byte count. With bit_offset 4 and nbits 8 the field ends
  // at bit 12, so 2 bytes are moved even though the value fits in one.
  if (cell->nbits) cell->bytes = DIV_ROUND_UP(cell->nbits + cell->bit_offset, 8);
  if (cell->offset % nvmem->stride) {
    dev_err(&nvmem->dev, "cell %s unaligned to nvmem stride %d\n", cell->name ?: "<unknown>", nvmem->stride);
    return -EINVAL;
  }
  return 0;
}

static int nvmem_add_cells(struct nvmem_provider *nvmem, const struct nvmem_cell_description *info, int ncells) {
  for (int i = 0; i < ncells; i++) {
    struct nvmem_cell_entry *cell = (struct nvmem_cell_entry *)kzalloc(sizeof(*cell), GFP_KERNEL);
    if (!cell) return -ENOMEM;
    int rval = nvmem_cell_from_description(nvmem, &info[i], cell);
    if (!rval) {
      // The description may vanish after registration, so the listed cell gets its own name. A
      // null name is accepted; such a cell exists but cannot be found by name.
      cell->name = kstrdup(info[i].name, GFP_KERNEL);
      if (!cell->name && info[i].name) rval = -ENOMEM;
    }
    if (rval) {
      // If the description was refused, the name still points at the caller's string and must not
      // be freed. Cells added in earlier rounds stay on the list, and nvmem_register drops them.
      kfree(cell->name == info[i].name ? nullptr : cell->name);
      kfree(cell);
      return rval;
    }
    nvmem_cell_add(cell);
  }
  return 0;
}

static int nvmem_add_cells_from_table(struct nvmem_provider *nvmem) {
  int rval = 0;
  // Held during the whole walk, so no table can be unlinked while its cells are copied.
  // NVMEM_CELL_ADD listeners run under it here and must not add or delete tables themselves.
  mutex_lock(&nvmem_cell_table_lock);
  struct nvmem_cell_table_entry *table;
  list_for_each_entry(table, &nvmem_cell_tables, node) {
    if (!strcmp(nvmem_dev_name(nvmem), table->provider_name)) {
      rval = nvmem_add_cells(nvmem, table->cells, table->ncells);
      if (rval) break;
    }
  }
  mutex_unlock(&nvmem_cell_table_lock);
  return rval;
}

// ---- registration ---------------------------------------------------------------------------------

struct nvmem_provider *nvmem_register(const struct nvmem_provider_config *config) {
  if (!config->dev) return (struct nvmem_provider *)ERR_PTR(-EINVAL);
  if (!config->reg_read && !config->reg_write) return (struct nvmem_provider *)ERR_PTR(-EINVAL);
  if (config->type < NVMEM_TYPE_UNKNOWN || config->type > NVMEM_TYPE_BATTERY_BACKED)
    return (struct nvmem_provider *)ERR_PTR(-EINVAL);
  struct nvmem_provider *nvmem = (struct nvmem_provider *)kzalloc(sizeof(*nvmem), GFP_KERNEL);
  if (!nvmem) return (struct nvmem_provider *)ERR_PTR(-ENOMEM);
  int rval = ida_alloc(&nvmem_ida, GFP_KERNEL);
  if (rval < 0) {
    kfree(nvmem);
    return (struct nvmem_provider *)ERR_PTR(rval);
  }
  nvmem->id = rval;
  // Either way the provider owns the line from here on, and the final release puts it, including
  // one handed in by the caller.
  if (config->wp_gpio)
    nvmem->wp_gpio = config->wp_gpio;
  else
    nvmem->wp_gpio = gpiod_get_optional(config->dev, "wp", GPIOD_OUT_HIGH);
  if (IS_ERR(nvmem->wp_gpio)) {
    rval = (int)PTR_ERR(nvmem->wp_gpio);
    ida_free(&nvmem_ida, nvmem->id);
    kfree(nvmem);
    return (struct nvmem_provider *)ERR_PTR(rval);
  }
  // This first reference belongs to the registration, and nvmem_unregister gives it back.
  nvmem->refs = 1;
  INIT_LIST_HEAD(&nvmem->cells);
  nvmem->owner = config->owner;
  if (!nvmem->owner && config->dev->driver) nvmem->owner = config->dev->driver->owner;
  nvmem->stride = config->stride ?: 1;
  nvmem->word_size = config->word_size ?: 1;
  nvmem->size = config->size;
  nvmem->root_only = config->root_only;
  nvmem->priv = config->priv;
  nvmem->type = config->type;
  nvmem->reg_read = config->reg_read;
  nvmem->reg_write = config->reg_write;
  nvmem->read_only = device_property_present(config->dev, "read-only") || config->read_only || !nvmem->reg_write;
  // From here on errors must go through put_device, whose release frees the id, the GPIO line and
  // the structure. Freeing them by hand as above would free them twice.
  device_initialize(&nvmem->dev);
  nvmem->dev.type = &nvmem_provider_type;
  nvmem->dev.bus = &nvmem_bus_type;
  nvmem->dev.parent = config->dev;
  // With the name "rtc" and the allocated id 4, -2 gives "rtc4" and -1 gives "rtc". A config id of
  // 0 gives "rtc0", or "nvmem4" when there is no name.
  switch (config->id) {
    case -2: rval = dev_set_name(&nvmem->dev, "%s%d", config->name, nvmem->id); break;
    case -1: rval = dev_set_name(&nvmem->dev, "%s", config->name); break;
    default:
      rval = config->name ? dev_set_name(&nvmem->dev, "%s%d", config->name, config->id)
                          : dev_set_name(&nvmem->dev, "%s%d", "nvmem", nvmem->id);
  }
  if (rval) {
    put_device(&nvmem->dev);
    return (struct nvmem_provider *)ERR_PTR(rval);
  }
  rval = device_add(&nvmem->dev);
  if (rval) {
    put_device(&nvmem->dev);
    return (struct nvmem_provider *)ERR_PTR(rval);
  }
  nvmem_bin_setup(nvmem, &nvmem->bin, "nvmem");
  rval = device_create_bin_file(&nvmem->dev, &nvmem->bin);
  if (rval) goto err_device_del;
  if (config->compat) {
    if (!config->base_dev) {
      rval = -EINVAL;
      goto err_device_del;
    }
    nvmem_bin_setup(nvmem, &nvmem->eeprom, "eeprom");
    nvmem->eeprom.private_data = nvmem;
    rval = device_create_bin_file(config->base_dev, &nvmem->eeprom);
    if (rval) {
      dev_err(&nvmem->dev, "Failed to create eeprom binary file %d\n", rval);
      goto err_device_del;
    }
    nvmem->base_dev = config->base_dev;
    // Set only once the file exists, so that both teardown paths remove it just when it was
    // created.
    nvmem->flags |= FLAG_EEPROM;
  }
  if (config->cells) {
    rval = nvmem_add_cells(nvmem, config->cells, config->ncells);
    if (rval) goto err_teardown;
  }
  rval = nvmem_add_cells_from_table(nvmem);
  if (rval) goto err_teardown;
  // Comes last, so a listener that looks through the provider finds its cells in place; their own
  // NVMEM_CELL_ADD events have already been sent.
  blocking_notifier_call_chain(&nvmem_notifier, NVMEM_ADD, nvmem);
  return nvmem;

err_teardown:
  nvmem_cells_drop(nvmem);
  if (nvmem->flags & FLAG_EEPROM) device_remove_bin_file(nvmem->base_dev, &nvmem->eeprom);
err_device_del:
  // The "nvmem" file has no removal of its own, because it goes with the device's sysfs directory.
  device_del(&nvmem->dev);
  put_device(&nvmem->dev);
  return (struct nvmem_provider *)ERR_PTR(rval);
}

static void nvmem_provider_release(struct nvmem_provider *nvmem) {
  blocking_notifier_call_chain(&nvmem_notifier, NVMEM_REMOVE, nvmem);
  if (nvmem->flags & FLAG_EEPROM) device_remove_bin_file(nvmem->base_dev, &nvmem->eeprom);
  nvmem_cells_drop(nvmem);
  device_unregister(&nvmem->dev);
}

static void nvmem_provider_put_ref(struct nvmem_provider *nvmem) {
  mutex_lock(&nvmem_provider_lock);
  bool last = --nvmem->refs == 0;
  mutex_unlock(&nvmem_provider_lock);
  // Runs after the unlock because the release drops the cells, and nvmem_cell_drop takes the same
  // mutex.
  if (last) nvmem_provider_release(nvmem);
}

// Returns even while consumers still hold the provider; the real teardown then happens in the last
// put. Until that point the callbacks and priv can still be used.
void nvmem_unregister(struct nvmem_provider *nvmem) { nvmem_provider_put_ref(nvmem); }

static void devm_nvmem_release(struct device *dev, void *res) { nvmem_unregister(*(struct nvmem_provider **)res); }

static int devm_nvmem_match(struct device *dev, void *res, void *data) {
  return *(struct nvmem_provider **)res == data;
}

struct nvmem_provider *devm_nvmem_register(struct device *dev, const struct nvmem_provider_config *config) {
  // The devres record is allocated before registering, so nothing can fail between a successful
  // registration and its hand-over to the device.
  struct nvmem_provider **ptr = (struct nvmem_provider **)devres_alloc(devm_nvmem_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct nvmem_provider *)ERR_PTR(-ENOMEM);
  struct nvmem_provider *nvmem = nvmem_register(config);
  if (IS_ERR(nvmem)) {
    devres_free(ptr);
    return nvmem;
  }
  *ptr = nvmem;
  devres_add(dev, ptr);
  return nvmem;
}

int devm_nvmem_unregister(struct device *dev, struct nvmem_provider *nvmem) {
  return devres_release(dev, devm_nvmem_release, devm_nvmem_match, nvmem);
}

const char *nvmem_dev_name(struct nvmem_provider *nvmem) { return dev_name(&nvmem->dev); }

// ---- finding providers ----------------------------------------------------------------------------

static int match_name(struct device *dev, const void *name) { return !strcmp(dev_name(dev), (const char *)name); }

static struct nvmem_provider *nvmem_provider_get_core(const void *data,
                                                      int (*match)(struct device *dev, const void *data)) {
  mutex_lock(&nvmem_provider_lock);
  struct device *dev = bus_find_device(&nvmem_bus_type, nullptr, data, match);
  if (!dev) {
    mutex_unlock(&nvmem_provider_lock);
    // An absent provider may still be registered later, so the caller is told to retry its probe
    // rather than to give up.
    return (struct nvmem_provider *)ERR_PTR(-EPROBE_DEFER);
  }
  struct nvmem_provider *nvmem = to_nvmem(dev);
  if (nvmem->owner && !try_module_get(nvmem->owner)) {
    mutex_unlock(&nvmem_provider_lock);
    dev_err(&nvmem->dev, "could not increase module refcount for cell %s\n", nvmem_dev_name(nvmem));
    put_device(dev);
    return (struct nvmem_provider *)ERR_PTR(-EINVAL);
  }
  // A successful get holds three things: the device reference from bus_find_device, the owner
  // module and this count. nvmem_provider_put_core returns all three.
  nvmem->refs++;
  mutex_unlock(&nvmem_provider_lock);
  return nvmem;
}

static void nvmem_provider_put_core(struct nvmem_provider *nvmem) {
  struct module *owner = nvmem->owner;
  // The structure survives this put, because the registration's device reference is dropped only
  // in device_unregister, which runs after refs has reached zero.
  put_device(&nvmem->dev);
  if (owner) module_put(owner);
  nvmem_provider_put_ref(nvmem);
}

struct nvmem_provider *nvmem_device_get(struct device *dev, const char *name) {
  return nvmem_provider_get_core(name, match_name);
}

struct nvmem_provider *nvmem_device_find(void *data, int (*match)(struct device *dev, const void *data)) {
  return nvmem_provider_get_core(data, match);
}

void nvmem_device_put(struct nvmem_provider *nvmem) { nvmem_provider_put_core(nvmem); }

static void devm_nvmem_device_release(struct device *dev, void *res) {
  nvmem_device_put(*(struct nvmem_provider **)res);
}

// The provider held until `dev` goes (or devm_nvmem_device_put).
struct nvmem_provider *devm_nvmem_device_get(struct device *dev, const char *name) {
  struct nvmem_provider **ptr =
      (struct nvmem_provider **)devres_alloc(devm_nvmem_device_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct nvmem_provider *)ERR_PTR(-ENOMEM);
  struct nvmem_provider *nvmem = nvmem_device_get(dev, name);
  if (IS_ERR(nvmem)) {
    devres_free(ptr);
    return nvmem;
  }
  *ptr = nvmem;
  devres_add(dev, ptr);
  return nvmem;
}

void devm_nvmem_device_put(struct device *dev, struct nvmem_provider *nvmem) {
  int ret = devres_release(dev, devm_nvmem_device_release, devm_nvmem_match, nvmem);
  WARN_ON(ret);
}

// ---- cell lookups ---------------------------------------------------------------------------------

static struct nvmem_cell_entry *nvmem_find_cell_by_name(struct nvmem_provider *nvmem, const char *name) {
  struct nvmem_cell_entry *iter, *cell = nullptr;
  mutex_lock(&nvmem_provider_lock);
  list_for_each_entry(iter, &nvmem->cells, node) {
    if (iter->name && !strcmp(name, iter->name)) {
      cell = iter;
      break;
    }
  }
  // The cell stays valid after the unlock only because the caller holds a provider reference; a
  // registered provider's cells are freed when its last reference goes.
  mutex_unlock(&nvmem_provider_lock);
  return cell;
}

static struct nvmem_cell_entry *nvmem_cell_from_lookup(struct device *dev, const char *con_id) {
  const char *dev_id = dev ? dev_name(dev) : nullptr;
  struct nvmem_cell_entry *cell = (struct nvmem_cell_entry *)ERR_PTR(-ENOENT);
  mutex_lock(&nvmem_lookup_lock);
  struct nvmem_cell_lookup_entry *lookup;
  list_for_each_entry(lookup, &nvmem_lookup_list, node) {
    // Without a device nothing can match and the result stays -ENOENT. The first matching entry
    // decides: whatever its provider or cell lookup yields is returned, and later entries are not
    // tried.
    if (!dev_id || strcmp(lookup->dev_id, dev_id) || strcmp(lookup->con_id, con_id)) continue;
    struct nvmem_provider *nvmem = nvmem_provider_get_core(lookup->provider_name, match_name);
    if (IS_ERR(nvmem)) {
      cell = (struct nvmem_cell_entry *)nvmem;
      break;
    }
    cell = nvmem_find_cell_by_name(nvmem, lookup->cell_name);
    // The cell would have carried the provider reference, so without a cell it has to be returned
    // here.
    if (!cell) {
      nvmem_provider_put_core(nvmem);
      cell = (struct nvmem_cell_entry *)ERR_PTR(-ENOENT);
    }
    break;
  }
  mutex_unlock(&nvmem_lookup_lock);
  return cell;
}

struct nvmem_cell_entry *nvmem_cell_get(struct device *dev, const char *id) {
  if (!id) return (struct nvmem_cell_entry *)ERR_PTR(-EINVAL);
  return nvmem_cell_from_lookup(dev, id);
}

void nvmem_cell_put(struct nvmem_cell_entry *cell) { nvmem_provider_put_core(cell->nvmem); }

static void devm_nvmem_cell_release(struct device *dev, void *res) { nvmem_cell_put(*(struct nvmem_cell_entry **)res); }

static int devm_nvmem_cell_match(struct device *dev, void *res, void *data) {
  return *(struct nvmem_cell_entry **)res == data;
}

// The cell held until `dev` goes (or devm_nvmem_cell_put).
struct nvmem_cell_entry *devm_nvmem_cell_get(struct device *dev, const char *id) {
  struct nvmem_cell_entry **ptr =
      (struct nvmem_cell_entry **)devres_alloc(devm_nvmem_cell_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct nvmem_cell_entry *)ERR_PTR(-ENOMEM);
  struct nvmem_cell_entry *cell = nvmem_cell_get(dev, id);
  if (IS_ERR(cell)) {
    devres_free(ptr);
    return cell;
  }
  *ptr = cell;
  devres_add(dev, ptr);
  return cell;
}

void devm_nvmem_cell_put(struct device *dev, struct nvmem_cell_entry *cell) {
  int ret = devres_release(dev, devm_nvmem_cell_release, devm_nvmem_cell_match, cell);
  WARN_ON(ret);
}

// ---- cell reads and writes ------------------------------------------------------------------------

// Moves a bit field read at bit_offset down to bit 0 and clears what lies beyond nbits.
static void nvmem_shift_read_buffer_in_place(struct nvmem_cell_entry *cell, u8 *buf) {
  int bit_offset = cell->bit_offset;
  u8 *p = buf, *b = buf;
  if (bit_offset) {
    *b++ >>= bit_offset;
    // Each byte's low bits fill the top of the byte before it. With bit_offset 4 and nbits 8, the
    // bytes A0 0B first become 0A, then BA after taking in the B, and the second byte ends as 00.
    for (int i = 1; i < cell->bytes; i++) {
      *p |= (u8)(*b << (8 - bit_offset));
      p = b;
      *b++ >>= bit_offset;
    }
  } else {
    p += cell->bytes - 1;
  }
  // p stands on the last byte in both branches. Bytes beyond the value's own length are cleared
  // from the top down, which leaves p on the last byte of the value: with 2 bytes read and nbits
  // 8, one is cleared.
  int extra = cell->bytes - DIV_ROUND_UP(cell->nbits, 8);
  while (--extra >= 0) *p-- = 0;
  // With nbits 10, for example, the last byte holds 2 bits of the value and is masked with 3.
  if (cell->nbits % 8) *p &= (u8)((1u << (cell->nbits % 8)) - 1);
}

static int nvmem_cell_read_raw(struct nvmem_provider *nvmem, struct nvmem_cell_entry *cell, void *buf, size_t *len) {
  if (!nvmem->reg_read) return -EINVAL;
  int rc = nvmem_reg_read(nvmem, cell->offset, buf, cell->bytes);
  if (rc) return rc;
  if (cell->bit_offset || cell->nbits) nvmem_shift_read_buffer_in_place(cell, (u8 *)buf);
  // This is the span read from the device, so a field of 4 bits across a byte boundary reports 2.
  // Callers that pass their own buffer need room for that span.
  if (len) *len = cell->bytes;
  return 0;
}

void *nvmem_cell_read(struct nvmem_cell_entry *cell, size_t *len) {
  struct nvmem_provider *nvmem = cell->nvmem;
  if (!nvmem) return ERR_PTR(-EINVAL);
  // On success the buffer belongs to the caller, who frees it with kfree.
  u8 *buf = (u8 *)kzalloc(cell->bytes, GFP_KERNEL);
  if (!buf) return ERR_PTR(-ENOMEM);
  int rc = nvmem_cell_read_raw(nvmem, cell, buf, len);
  if (rc) {
    kfree(buf);
    return ERR_PTR(rc);
  }
  return buf;
}

// The value moved up to the cell's bit offset, with the device's bits around the field kept.
static u8 *nvmem_cell_prepare_write_buffer(struct nvmem_cell_entry *cell, const u8 *_buf, size_t len) {
  struct nvmem_provider *nvmem = cell->nvmem;
  int bit_offset = cell->bit_offset;
  u8 *buf = (u8 *)kzalloc(cell->bytes, GFP_KERNEL);
  if (!buf) return (u8 *)ERR_PTR(-ENOMEM);
  // A shorter value is padded with zero bytes and a longer one is cut to the cell's span.
  memcpy(buf, _buf, len < (size_t)cell->bytes ? len : (size_t)cell->bytes);
  u8 *p = buf, *b = buf;
  int rc;
  if (bit_offset) {
    // The byte is saved before the shift because its top bits move into the next byte. With
    // bit_offset 4, the value BA becomes A0 here, and the loop brings the 0B into the second byte.
    u8 pbyte = *b;
    *b <<= bit_offset;
    u8 v;
    rc = nvmem_reg_read(nvmem, cell->offset, &v, 1);
    if (rc) goto err;
    *b++ |= (u8)(GENMASK(bit_offset - 1, 0) & v);
    for (int i = 1; i < cell->bytes; i++) {
      u8 pb = pbyte >> (8 - bit_offset);
      pbyte = *b;
      p = b;
      *b <<= bit_offset;
      *b++ |= pb;
    }
  }
  if ((cell->nbits + bit_offset) % 8) {
    int nbits = cell->nbits;
    // The number of bits the field uses in its last byte. With bit_offset 4 and nbits 8 it is 4,
    // so the low half comes from the value and the high half from the device.
    int tail = (nbits + bit_offset) % 8;
    u8 v;
    p = buf + cell->bytes - 1;
    rc = nvmem_reg_read(nvmem, cell->offset + cell->bytes - 1, &v, 1);
    if (rc) goto err;
    // The device's bits above the field replace whatever the value held there.
    *p = (u8)((*p & GENMASK(tail - 1, 0)) | (GENMASK(7, tail) & v));
  }
  return buf;
err:
  kfree(buf);
  return (u8 *)ERR_PTR(rc);
}

int nvmem_cell_write(struct nvmem_cell_entry *cell, void *buf, size_t len) {
  struct nvmem_provider *nvmem = cell->nvmem;
  if (!nvmem || nvmem->read_only || (cell->bit_offset == 0 && len != (size_t)cell->bytes)) return -EINVAL;
  u8 *data = (u8 *)buf;
  if (cell->bit_offset || cell->nbits) {
    // The device is read (-22 without reg_read) only for the bits around a field that
    // does not start or end on a byte boundary.
    data = nvmem_cell_prepare_write_buffer(cell, (const u8 *)buf, len);
    if (IS_ERR(data)) return PTR_ERR(data);
  }
  int rc = nvmem_reg_write(nvmem, cell->offset, data, cell->bytes);
  // Plain byte cells are written straight from the caller's buffer; only the buffer built for a
  // bit field is ours to free.
  if (data != buf) kfree(data);
  return rc ? rc : (int)len;
}

static int nvmem_cell_read_fixed(struct device *dev, const char *cell_id, void *val, size_t count) {
  struct nvmem_cell_entry *cell = nvmem_cell_get(dev, cell_id);
  if (IS_ERR(cell)) return PTR_ERR(cell);
  size_t len = 0;
  void *buf = nvmem_cell_read(cell, &len);
  int rc = 0;
  // The cell's span must equal the integer's size exactly: a 3-byte cell does not read as u32. The
  // bytes are copied in device order, without any endian conversion.
  if (IS_ERR(buf))
    rc = PTR_ERR(buf);
  else if (len != count)
    rc = -EINVAL;
  else
    memcpy(val, buf, count);
  if (!IS_ERR(buf)) kfree(buf);
  nvmem_cell_put(cell);
  return rc;
}

int nvmem_cell_read_u8(struct device *dev, const char *cell_id, u8 *val) {
  return nvmem_cell_read_fixed(dev, cell_id, val, sizeof(*val));
}
int nvmem_cell_read_u16(struct device *dev, const char *cell_id, u16 *val) {
  return nvmem_cell_read_fixed(dev, cell_id, val, sizeof(*val));
}
int nvmem_cell_read_u32(struct device *dev, const char *cell_id, u32 *val) {
  return nvmem_cell_read_fixed(dev, cell_id, val, sizeof(*val));
}
int nvmem_cell_read_u64(struct device *dev, const char *cell_id, u64 *val) {
  return nvmem_cell_read_fixed(dev, cell_id, val, sizeof(*val));
}

int nvmem_device_read(struct nvmem_provider *nvmem, unsigned int offset, size_t bytes, void *buf) {
  if (!nvmem || !nvmem->reg_read) return -EINVAL;
  int rc = nvmem_reg_read(nvmem, offset, buf, bytes);
  // Success is the byte count, not 0, so callers test for a negative result.
  return rc ? rc : (int)bytes;
}

int nvmem_device_write(struct nvmem_provider *nvmem, unsigned int offset, size_t bytes, void *buf) {
  if (!nvmem || !nvmem->reg_write) return -EINVAL;
  int rc = nvmem_reg_write(nvmem, offset, buf, bytes);
  return rc ? rc : (int)bytes;
}

ssize_t nvmem_device_cell_read(struct nvmem_provider *nvmem, const struct nvmem_cell_description *info, void *buf) {
  if (!nvmem) return -EINVAL;
  // A temporary cell that never joins the provider's list, so no cell events are sent and no
  // lookup can find it.
  struct nvmem_cell_entry cell;
  int rc = nvmem_cell_from_description(nvmem, info, &cell);
  if (rc) return rc;
  size_t len = 0;
  rc = nvmem_cell_read_raw(nvmem, &cell, buf, &len);
  return rc ? rc : (ssize_t)len;
}

int nvmem_device_cell_write(struct nvmem_provider *nvmem, const struct nvmem_cell_description *info, void *buf) {
  if (!nvmem) return -EINVAL;
  struct nvmem_cell_entry cell;
  int rc = nvmem_cell_from_description(nvmem, info, &cell);
  if (rc) return rc;
  // buf must hold cell.bytes bytes, which for a bit field is the span it touches rather than the
  // value's length.
  return nvmem_cell_write(&cell, buf, cell.bytes);
}

// ---- tables, lookups, notifiers -------------------------------------------------------------------

void nvmem_add_cell_table(struct nvmem_cell_table_entry *table) {
  // The table itself is linked, not copied, so it must stay in place until it is deleted. It
  // affects only providers registered afterwards, since tables are read during registration.
  mutex_lock(&nvmem_cell_table_lock);
  list_add_tail(&table->node, &nvmem_cell_tables);
  mutex_unlock(&nvmem_cell_table_lock);
}

void nvmem_del_cell_table(struct nvmem_cell_table_entry *table) {
  mutex_lock(&nvmem_cell_table_lock);
  list_del(&table->node);
  mutex_unlock(&nvmem_cell_table_lock);
}

void nvmem_add_cell_lookups(struct nvmem_cell_lookup_entry *entries, size_t nentries) {
  mutex_lock(&nvmem_lookup_lock);
  // The entries are linked in place and must outlive their stay on the list. Unlike cell tables
  // they are searched at each get, so they may come after the provider.
  for (size_t i = 0; i < nentries; i++) list_add_tail(&entries[i].node, &nvmem_lookup_list);
  mutex_unlock(&nvmem_lookup_lock);
}

void nvmem_del_cell_lookups(struct nvmem_cell_lookup_entry *entries, size_t nentries) {
  mutex_lock(&nvmem_lookup_lock);
  for (size_t i = 0; i < nentries; i++) list_del(&entries[i].node);
  mutex_unlock(&nvmem_lookup_lock);
}

int nvmem_register_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(&nvmem_notifier, nb);
}

int nvmem_unregister_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&nvmem_notifier, nb);
}

static int __init nvmem_init(void) {
  // The chain must be ready before the bus exists, as registering a provider sends events through
  // it.
  blocking_notifier_head_init(&nvmem_notifier);
  return bus_register(&nvmem_bus_type);
}
arch_initcall(nvmem_init);
