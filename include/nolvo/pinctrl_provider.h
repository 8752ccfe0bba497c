// Pin controllers as their drivers see them: the description of a
// controller's pins and groups, registration, and the GPIO number ranges
// that map onto its pins (shared with the GPIO library).
#pragma once
#include "nolvo/list.h"
#include "nolvo/types.h"

struct device;
struct gpio_chip;
struct module;
struct pinconf_ops;
struct pin_config_item;
struct pinctrl_dev;
struct pinctrl_map;
struct seq_file;

// One pin of the controller: its number, name (null: "PIN<number>") and the driver's data.
struct pinctrl_pin_entry {
  unsigned int number;
  const char *name;
  void *pin_data;
};

// Group operations (group_count and group_label are required).  The two
// map slots of firmware trees are never called here.
struct pinctrl_ops {
  int (*group_count)(struct pinctrl_dev *pctldev);
  const char *(*group_label)(struct pinctrl_dev *pctldev, unsigned int selector);
  int (*get_group_pins)(struct pinctrl_dev *pctldev, unsigned int selector, const unsigned int **pins,
                        unsigned int *num_pins);
  void (*pin_debug_show)(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned int pin);
  int (*dt_node_to_map)(struct pinctrl_dev *pctldev, void *np, struct pinctrl_map **map, unsigned int *num_maps);
  void (*dt_free_map)(struct pinctrl_dev *pctldev, struct pinctrl_map *map, unsigned int num_maps);
};

// Mux operations: accepted, but no mux setting is ever applied.
struct pinmux_ops;

// A controller as its driver describes it (read-only to the core).
struct pinctrl_controller_desc {
  const char *name;
  const struct pinctrl_pin_entry *pins;
  unsigned int npins;
  const struct pinctrl_ops *ctlops;
  const struct pinmux_ops *muxops;
  const struct pinconf_ops *confops;
  struct module *owner;
  unsigned int custom_count;                     // driver-specific configuration parameters
  const unsigned int *custom_param_list;         // their numbers
  const struct pin_config_item *custom_items;    // and display items
  bool link_to_consumers;  // consumers get a device link to the controller when a state is applied
};

// GPIO numbers base .. base + npins - 1 on pins: pins[g - base] when pins
// is given, else pin_base + (g - base).  Owned by whoever registers it; the
// core only links it.
struct pinctrl_gpio_range {
  struct list_head node;
  const char *name;
  unsigned int id;
  unsigned int base;
  unsigned int pin_base;
  const unsigned int *pins;
  unsigned int npins;
  struct gpio_chip *gc;
};

// Registers and publishes (claims hogs, adds debugfs) the controller; an error pointer on failure.
struct pinctrl_dev *pinctrl_register(const struct pinctrl_controller_desc *desc, struct device *dev, void *driver_data);
struct pinctrl_dev *devm_pinctrl_register(struct device *dev, const struct pinctrl_controller_desc *desc,
                                          void *driver_data);
// Registers without publishing: the controller stays out of lookups until pinctrl_enable.
int pinctrl_register_and_init(const struct pinctrl_controller_desc *desc, struct device *dev, void *driver_data,
                              struct pinctrl_dev **pctldev);
int devm_pinctrl_register_and_init(struct device *dev, const struct pinctrl_controller_desc *desc, void *driver_data,
                                   struct pinctrl_dev **pctldev);
int pinctrl_enable(struct pinctrl_dev *pctldev);
void pinctrl_unregister(struct pinctrl_dev *pctldev);
void devm_pinctrl_unregister(struct device *dev, struct pinctrl_dev *pctldev);

const char *pinctrl_dev_get_name(struct pinctrl_dev *pctldev);
const char *pinctrl_dev_get_devname(struct pinctrl_dev *pctldev);
void *pinctrl_dev_get_drvdata(struct pinctrl_dev *pctldev);
// The pin's name, or null (after an error message) when the pin is not registered.
const char *pin_get_name(struct pinctrl_dev *pctldev, unsigned int pin);
int pinctrl_get_group_pins(struct pinctrl_dev *pctldev, const char *group_name, const unsigned int **pins,
                           unsigned int *num_pins);

// GPIO ranges.
void pinctrl_add_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range);
void pinctrl_add_gpio_ranges(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *ranges, unsigned int nranges);
void pinctrl_remove_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range);
// Adds the range to the controller whose device is named devname: the controller, or -517 while it is not registered.
struct pinctrl_dev *pinctrl_find_and_add_gpio_range(const char *devname, struct pinctrl_gpio_range *range);
// The first range of the controller that holds the pin, or null.
struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin(struct pinctrl_dev *pctldev, unsigned int pin);
struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin_nolock(struct pinctrl_dev *pctldev, unsigned int pin);

// The GPIO library's calls, by global GPIO number.
int pinctrl_gpio_request(unsigned int gpio);
void pinctrl_gpio_free(unsigned int gpio);
bool pinctrl_gpio_can_use_line(unsigned int gpio);
int pinctrl_gpio_direction_input(unsigned int gpio);
int pinctrl_gpio_direction_output(unsigned int gpio);
int pinctrl_gpio_set_config(unsigned int gpio, unsigned long config);

// Applies a controller's own "sleep" or "default" state (its hogs).
int pinctrl_force_sleep(struct pinctrl_dev *pctldev);
int pinctrl_force_default(struct pinctrl_dev *pctldev);

// Building map arrays (for drivers that translate their own descriptions).
enum pinctrl_map_type : unsigned int;
int pinctrl_utils_reserve_map(struct pinctrl_dev *pctldev, struct pinctrl_map **map, unsigned int *reserved_maps,
                              unsigned int *num_maps, unsigned int reserve);
int pinctrl_utils_add_map_mux(struct pinctrl_dev *pctldev, struct pinctrl_map **map, unsigned int *reserved_maps,
                              unsigned int *num_maps, const char *group, const char *function);
int pinctrl_utils_add_map_configs(struct pinctrl_dev *pctldev, struct pinctrl_map **map, unsigned int *reserved_maps,
                                  unsigned int *num_maps, const char *group, unsigned long *configs,
                                  unsigned int num_configs, enum pinctrl_map_type type);
int pinctrl_utils_add_config(struct pinctrl_dev *pctldev, unsigned long **configs, unsigned int *num_configs,
                             unsigned long config);
void pinctrl_utils_free_map(struct pinctrl_dev *pctldev, struct pinctrl_map *map, unsigned int num_maps);
