// NVMEM: small non-volatile memories behind one interface, shown whole as
// the "nvmem" file of /sys/bus/nvmem/devices/<name>, with named cells that
// consumers read and write, bit fields included.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"

struct device;
struct gpio_line_desc;
struct module;
struct notifier_block;
struct nvmem_provider;
struct nvmem_cell_entry;

enum nvmem_type : int {
  NVMEM_TYPE_UNKNOWN = 0,
  NVMEM_TYPE_EEPROM = 1,
  NVMEM_TYPE_OTP = 2,
  NVMEM_TYPE_BATTERY_BACKED = 3,
};

typedef int (*nvmem_reg_read_t)(void *priv, unsigned int offset, void *val, size_t bytes);
typedef int (*nvmem_reg_write_t)(void *priv, unsigned int offset, void *val, size_t bytes);

struct nvmem_cell_description {
  const char *name;
  unsigned int offset;
  unsigned int bytes;
  unsigned int bit_offset;
  unsigned int nbits;
};

struct nvmem_provider_config {
  struct device *dev;
  const char *name;
  int id;  // -2 automatic, -1 none
  struct module *owner;
  struct gpio_line_desc *wp_gpio;  // the write-protect line; null: the device's line "wp", if any
  const struct nvmem_cell_description *cells;
  int ncells;
  int type;  // enum nvmem_type
  bool read_only;
  bool root_only;
  bool no_of_node;
  bool compat;
  struct device *base_dev;
  nvmem_reg_read_t reg_read;
  nvmem_reg_write_t reg_write;
  int size;
  int word_size;
  int stride;
  void *priv;
};

struct nvmem_cell_table_entry {
  const char *provider_name;
  const struct nvmem_cell_description *cells;
  size_t ncells;
  struct list_head node;
};

struct nvmem_cell_lookup_entry {
  const char *provider_name;
  const char *cell_name;
  const char *dev_id;
  const char *con_id;
  struct list_head node;
};

// Notifier events; the data is the provider or the cell.
enum : unsigned long {
  NVMEM_ADD = 1,
  NVMEM_REMOVE = 2,
  NVMEM_CELL_ADD = 3,
  NVMEM_CELL_REMOVE = 4,
};

struct nvmem_provider *nvmem_register(const struct nvmem_provider_config *config);
void nvmem_unregister(struct nvmem_provider *nvmem);
struct nvmem_provider *devm_nvmem_register(struct device *dev, const struct nvmem_provider_config *config);
int devm_nvmem_unregister(struct device *dev, struct nvmem_provider *nvmem);
struct nvmem_provider *nvmem_device_get(struct device *dev, const char *name);
struct nvmem_provider *nvmem_device_find(void *data, int (*match)(struct device *dev, const void *data));
void nvmem_device_put(struct nvmem_provider *nvmem);
struct nvmem_provider *devm_nvmem_device_get(struct device *dev, const char *name);
void devm_nvmem_device_put(struct device *dev, struct nvmem_provider *nvmem);
int nvmem_device_read(struct nvmem_provider *nvmem, unsigned int offset, size_t bytes, void *buf);
int nvmem_device_write(struct nvmem_provider *nvmem, unsigned int offset, size_t bytes, void *buf);
ssize_t nvmem_device_cell_read(struct nvmem_provider *nvmem, const struct nvmem_cell_description *info, void *buf);
int nvmem_device_cell_write(struct nvmem_provider *nvmem, const struct nvmem_cell_description *info, void *buf);
const char *nvmem_dev_name(struct nvmem_provider *nvmem);

struct nvmem_cell_entry *nvmem_cell_get(struct device *dev, const char *id);
void nvmem_cell_put(struct nvmem_cell_entry *cell);
struct nvmem_cell_entry *devm_nvmem_cell_get(struct device *dev, const char *id);
void devm_nvmem_cell_put(struct device *dev, struct nvmem_cell_entry *cell);
// A new buffer (the caller frees it) of the cell's bytes, or an error pointer.
void *nvmem_cell_read(struct nvmem_cell_entry *cell, size_t *len);
int nvmem_cell_write(struct nvmem_cell_entry *cell, void *buf, size_t len);
int nvmem_cell_read_u8(struct device *dev, const char *cell_id, u8 *val);
int nvmem_cell_read_u16(struct device *dev, const char *cell_id, u16 *val);
int nvmem_cell_read_u32(struct device *dev, const char *cell_id, u32 *val);
int nvmem_cell_read_u64(struct device *dev, const char *cell_id, u64 *val);

void nvmem_add_cell_table(struct nvmem_cell_table_entry *table);
void nvmem_del_cell_table(struct nvmem_cell_table_entry *table);
void nvmem_add_cell_lookups(struct nvmem_cell_lookup_entry *entries, size_t nentries);
void nvmem_del_cell_lookups(struct nvmem_cell_lookup_entry *entries, size_t nentries);
int nvmem_register_notifier(struct notifier_block *nb);
int nvmem_unregister_notifier(struct notifier_block *nb);
