// The pin-control core's own records and the calls its files share.
#pragma once
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/pinconf.h"
#include "nolvo/pinctrl.h"
#include "nolvo/pinctrl_machine.h"
#include "nolvo/pinctrl_provider.h"
#include "nolvo/radix-tree.h"

struct dentry;
struct device;
struct module;
struct seq_file;

// One registered controller.
struct pinctrl_dev {
  struct list_head node;  // in the controller list
  const struct pinctrl_controller_desc *desc;
  struct xa_array pin_tree;  // pin number -> pinctrl_pin_record
  struct list_head gpio_ranges;
  struct device *dev;
  struct module *owner;
  void *driver_data;
  struct pinctrl *own_handle;  // the hog handle, or an error value
  struct pinctrl_state *own_default;
  struct pinctrl_state *own_sleep;
  struct mutex mutex;  // the tree, the ranges and operations on the controller
  struct dentry *debug_dir;
};

struct pinctrl_pin_record {
  struct pinctrl_dev *pctldev;
  const char *name;
  bool name_generated;  // "PIN%u", freed with the record
  void *pin_data;
};

// A consumer's handle.
struct pinctrl {
  struct list_head node;  // in the handle list
  struct device *dev;
  struct list_head states;
  struct pinctrl_state *state;  // the current state, or null
  int users;                    // under pinctrl_handles_mutex
};

struct pinctrl_state {
  struct list_head node;
  const char *name;
  struct list_head settings;
};

struct pinctrl_setting_mux {
  const char *group;
  const char *function;
};

struct pinctrl_setting_configs {
  unsigned int group_or_pin;  // pin number or group selector
  unsigned long *configs;     // the map's array (not copied)
  unsigned int num_configs;
};

struct pinctrl_setting {
  struct list_head node;
  enum pinctrl_map_type type;
  struct pinctrl_dev *pctldev;
  const char *dev_name;
  union {
    struct pinctrl_setting_mux mux;
    struct pinctrl_setting_configs configs;
  } data;
};

// One registered map array.
struct pinctrl_maps_block {
  struct list_head node;
  const struct pinctrl_map *maps;
  unsigned int num_maps;
};

extern struct mutex pinctrl_controllers_mutex;
extern struct list_head pinctrl_controllers;
extern struct mutex pinctrl_map_blocks_mutex;
extern struct list_head pinctrl_map_blocks;
extern struct mutex pinctrl_handles_mutex;
extern struct list_head pinctrl_handles;

// core.cpp
struct pinctrl_dev *pinctrl_find_by_devname(const char *devname);
int pinctrl_group_selector(struct pinctrl_dev *pctldev, const char *name);
int pinctrl_pin_by_name(struct pinctrl_dev *pctldev, const char *name);
struct pinctrl_pin_record *pinctrl_pin_record_of(struct pinctrl_dev *pctldev, unsigned int pin);

// state.cpp
struct pinctrl *pinctrl_build_handle(struct device *dev, struct pinctrl_dev *hog_pctldev);
void pinctrl_put_handle(struct pinctrl *p);
int pinctrl_apply_state(struct pinctrl *p, struct pinctrl_state *state);
const char *pinctrl_map_type_name(unsigned int type);

// pinconf.cpp
int pinconf_ops_check(struct pinctrl_dev *pctldev);
int pinconf_map_check(const struct pinctrl_map *map, int index);
int pinconf_setting_from_map(const struct pinctrl_map *map, struct pinctrl_setting *setting);
int pinconf_setting_apply(const struct pinctrl_setting *setting);
int pinconf_pin_set(struct pinctrl_dev *pctldev, unsigned int pin, unsigned long *configs, unsigned int n);
int pinconf_pin_get(struct pinctrl_dev *pctldev, unsigned int pin, unsigned long *config);
int pinconf_group_get(const char *devname, const char *group, unsigned long *config);
void pinconf_generic_dump_items(struct pinctrl_dev *pctldev, struct seq_file *s, const char *group_name,
                                unsigned int pin);
void pinconf_print_configs(struct seq_file *s, struct pinctrl_dev *pctldev, const unsigned long *configs,
                           unsigned int n);

// debugfs.cpp
void pinctrl_debugfs_add_controller(struct pinctrl_dev *pctldev);
void pinctrl_debugfs_remove_controller(struct pinctrl_dev *pctldev);
void pinctrl_debugfs_init(void);
// Tests: runs the show function of the named file (per-controller files need pctldev).
int pinctrl_debugfs_show_for_test(const char *file, struct pinctrl_dev *pctldev, struct seq_file *s);

// gpio_bridge.cpp: the GPIO library's chip of a global GPIO number.
struct pinctrl_gpio_chip_info {
  unsigned int base;
  unsigned int ngpio;
  const char *label;
};
bool pinctrl_gpio_chip_of(unsigned int gpio, struct pinctrl_gpio_chip_info *info);
