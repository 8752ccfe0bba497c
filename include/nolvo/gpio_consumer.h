// GPIO lines as their consumers see them: lines looked up by device and
// connection name (ACPI or machine lookup tables), configured, read and
// driven singly or as arrays, mapped to interrupts and given back; managed
// variants and the legacy interface on global GPIO numbers.
#pragma once
#include "nolvo/types.h"
#include "nolvo/list.h"

struct device;
struct fwnode_handle;
struct gpio_chip;
struct gpio_line_desc;

// Request flags: direction and initial output level.
enum : int {
  GPIOD_FLAGS_BIT_DIR_SET = 0x01,          // dir_set
  GPIOD_FLAGS_BIT_DIR_OUT = 0x02,          // dir_out
  GPIOD_FLAGS_BIT_DIR_VAL = 0x04,          // dir_val
  GPIOD_FLAGS_BIT_OPEN_DRAIN = 0x08,       // open_drain_forced
  GPIOD_FLAGS_BIT_NONEXCLUSIVE = 0x10,     // nonexclusive
  GPIOD_ASIS = 0,
  GPIOD_IN = 1,
  GPIOD_OUT_LOW = 3,
  GPIOD_OUT_HIGH = 7,
  GPIOD_OUT_LOW_OPEN_DRAIN = 11,
  GPIOD_OUT_HIGH_OPEN_DRAIN = 15,
};

// Lookup flags (tables, ACPI, callers).
enum : unsigned long {
  GPIO_LOOKUP_ACTIVE_LOW = 0x01,
  GPIO_LOOKUP_OPEN_DRAIN = 0x02,
  GPIO_LOOKUP_OPEN_SOURCE = 0x04,
  GPIO_LOOKUP_TRANSITORY = 0x08,
  GPIO_LOOKUP_PULL_UP = 0x10,
  GPIO_LOOKUP_PULL_DOWN = 0x20,
};

// A line_offset that means: find the line by name (provider is the name).
constexpr u16 GPIO_LOOKUP_BY_NAME = 0xFFFF;

struct gpio_lookup_entry {
  const char *provider;  // chip label, or line name with GPIO_LOOKUP_BY_NAME; absent ends a table
  u16 line_offset;
  const char *connection;
  unsigned int index;
  unsigned long flags;
};

struct gpio_lookup_table {
  struct list_head list;
  const char *device_name;
  const struct gpio_lookup_entry *table;  // ends with an entry without provider
};

// The fast path of an array: bit i stands for member i and line offset i.
struct gpio_array_info {
  struct gpio_line_desc **desc;
  unsigned int size;
  struct gpio_chip *chip;
  unsigned long *get_mask;
  unsigned long *set_mask;
  unsigned long invert_mask[];
};

struct gpio_desc_array {
  struct gpio_array_info *info;
  unsigned int ndescs;
  struct gpio_line_desc *desc[];
};

// Packed pin configuration: parameter in the low 8 bits, argument above.
enum : unsigned int {
  GPIO_CONFIG_BIAS_DISABLE = 1,
  GPIO_CONFIG_BIAS_PULL_DOWN = 3,
  GPIO_CONFIG_BIAS_PULL_UP = 5,
  GPIO_CONFIG_DRIVE_OPEN_DRAIN = 6,
  GPIO_CONFIG_DRIVE_OPEN_SOURCE = 7,
  GPIO_CONFIG_DRIVE_PUSH_PULL = 8,
  GPIO_CONFIG_INPUT_DEBOUNCE = 11,
  GPIO_CONFIG_PERSIST_STATE = 22,
};
static inline unsigned long gpio_config_pack(unsigned int param, u32 argument) {
  return (unsigned long)(param & 0xFF) | ((unsigned long)argument << 8);
}
static inline unsigned int gpio_config_param(unsigned long config) { return (unsigned int)(config & 0xFF); }
static inline u32 gpio_config_argument(unsigned long config) { return (u32)(config >> 8); }

// Obtaining and releasing.
struct gpio_line_desc *gpiod_get_index(struct device *dev, const char *connection, unsigned int index, int flags);
struct gpio_line_desc *gpiod_get(struct device *dev, const char *connection, int flags);
struct gpio_line_desc *gpiod_get_optional(struct device *dev, const char *connection, int flags);
struct gpio_line_desc *gpiod_get_index_optional(struct device *dev, const char *connection, unsigned int index,
                                                int flags);
int gpiod_count(struct device *dev, const char *connection);
struct gpio_desc_array *gpiod_get_array(struct device *dev, const char *connection, int flags);
struct gpio_desc_array *gpiod_get_array_optional(struct device *dev, const char *connection, int flags);
struct gpio_line_desc *fwnode_get_named_gpiod(struct fwnode_handle *fwnode, const char *propname, int index,
                                              int request_flags, const char *label);
struct gpio_line_desc *fwnode_gpiod_get_index(struct fwnode_handle *fwnode, const char *connection, int index,
                                              int flags, const char *label);
void gpiod_put(struct gpio_line_desc *desc);
void gpiod_put_array(struct gpio_desc_array *array);
void gpiod_add_lookup_table(struct gpio_lookup_table *table);
void gpiod_remove_lookup_table(struct gpio_lookup_table *table);
void gpio_add_lookup_tables(struct gpio_lookup_table **tables, size_t n);

// Managed calls: released with the device.
struct gpio_line_desc *devm_gpiod_get_index(struct device *dev, const char *connection, unsigned int index,
                                            int flags);
struct gpio_line_desc *devm_gpiod_get(struct device *dev, const char *connection, int flags);
struct gpio_line_desc *devm_gpiod_get_optional(struct device *dev, const char *connection, int flags);
struct gpio_line_desc *devm_gpiod_get_index_optional(struct device *dev, const char *connection,
                                                     unsigned int index, int flags);
struct gpio_line_desc *devm_fwnode_gpiod_get_index(struct device *dev, struct fwnode_handle *fwnode,
                                                   const char *connection, int index, int flags,
                                                   const char *label);
struct gpio_desc_array *devm_gpiod_get_array(struct device *dev, const char *connection, int flags);
struct gpio_desc_array *devm_gpiod_get_array_optional(struct device *dev, const char *connection, int flags);
void devm_gpiod_put(struct device *dev, struct gpio_line_desc *desc);
void devm_gpiod_put_array(struct device *dev, struct gpio_desc_array *array);
void devm_gpiod_unhinge(struct device *dev, struct gpio_line_desc *desc);
struct gpio_line_desc *devm_gpiod_get_from_of_node(struct device *dev, const void *node, const char *propname,
                                                   int index, int flags, const char *label);

// Using a line.
int gpiod_get_direction(struct gpio_line_desc *desc);
int gpiod_direction_input(struct gpio_line_desc *desc);
int gpiod_direction_output(struct gpio_line_desc *desc, int value);
int gpiod_direction_output_raw(struct gpio_line_desc *desc, int value);
int gpiod_get_value(const struct gpio_line_desc *desc);
int gpiod_get_raw_value(const struct gpio_line_desc *desc);
int gpiod_get_value_cansleep(const struct gpio_line_desc *desc);
int gpiod_get_raw_value_cansleep(const struct gpio_line_desc *desc);
void gpiod_set_value(struct gpio_line_desc *desc, int value);
void gpiod_set_raw_value(struct gpio_line_desc *desc, int value);
void gpiod_set_value_cansleep(struct gpio_line_desc *desc, int value);
void gpiod_set_raw_value_cansleep(struct gpio_line_desc *desc, int value);
int gpiod_get_array_value(unsigned int array_size, struct gpio_line_desc **desc_array,
                          struct gpio_array_info *array_info, unsigned long *value_bitmap);
int gpiod_get_raw_array_value(unsigned int array_size, struct gpio_line_desc **desc_array,
                              struct gpio_array_info *array_info, unsigned long *value_bitmap);
int gpiod_get_array_value_cansleep(unsigned int array_size, struct gpio_line_desc **desc_array,
                                   struct gpio_array_info *array_info, unsigned long *value_bitmap);
int gpiod_get_raw_array_value_cansleep(unsigned int array_size, struct gpio_line_desc **desc_array,
                                       struct gpio_array_info *array_info, unsigned long *value_bitmap);
int gpiod_set_array_value(unsigned int array_size, struct gpio_line_desc **desc_array,
                          struct gpio_array_info *array_info, unsigned long *value_bitmap);
int gpiod_set_raw_array_value(unsigned int array_size, struct gpio_line_desc **desc_array,
                              struct gpio_array_info *array_info, unsigned long *value_bitmap);
int gpiod_set_array_value_cansleep(unsigned int array_size, struct gpio_line_desc **desc_array,
                                   struct gpio_array_info *array_info, unsigned long *value_bitmap);
int gpiod_set_raw_array_value_cansleep(unsigned int array_size, struct gpio_line_desc **desc_array,
                                       struct gpio_array_info *array_info, unsigned long *value_bitmap);
int gpiod_to_irq(const struct gpio_line_desc *desc);
int gpiod_is_active_low(const struct gpio_line_desc *desc);
void gpiod_toggle_active_low(struct gpio_line_desc *desc);
int gpiod_cansleep(const struct gpio_line_desc *desc);
int gpiod_set_consumer_name(struct gpio_line_desc *desc, const char *name);
int gpiod_set_config(struct gpio_line_desc *desc, unsigned long config);
int gpiod_set_debounce(struct gpio_line_desc *desc, unsigned int usec);
int gpiod_set_transitory(struct gpio_line_desc *desc, bool transitory);

// Legacy integer interface (numbers 0..511).
enum : unsigned long {
  GPIOF_IN = 0x01,
  GPIOF_INIT_HIGH = 0x02,
  GPIOF_ACTIVE_LOW = 0x04,
  GPIOF_OPEN_DRAIN = 0x08,
  GPIOF_OPEN_SOURCE = 0x10,
  GPIOF_EXPORT = 0x20,
  GPIOF_EXPORT_CHANGEABLE = 0x40,
};
struct gpio_legacy_request {
  unsigned int gpio;
  unsigned long flags;
  const char *label;
};
int gpio_request(unsigned int gpio, const char *label);
int gpio_request_one(unsigned int gpio, unsigned long flags, const char *label);
void gpio_free(unsigned int gpio);
int gpio_request_array(const struct gpio_legacy_request *array, size_t num);
void gpio_free_array(const struct gpio_legacy_request *array, size_t num);
int devm_gpio_request(struct device *dev, unsigned int gpio, const char *label);
int devm_gpio_request_one(struct device *dev, unsigned int gpio, unsigned long flags, const char *label);
void devm_gpio_free(struct device *dev, unsigned int gpio);
