// GPIO controllers as the library sees them: the chip a controller driver
// fills in and registers, the library's chip device and line descriptors,
// the interrupt block, hogs and the global GPIO numbers 0..511.
#pragma once
#include "nolvo/types.h"
#include "nolvo/device.h"
#include "nolvo/list.h"
#include "nolvo/notifier.h"
#include "nolvo/irq.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/pinctrl_provider.h"

struct seq_file;
struct module;
struct irq_desc;
struct pinctrl_dev;
struct device_class;

// The size of the global GPIO number space.
constexpr int GPIO_NUMBER_SPACE = 512;

struct gpio_chip;

// The interrupt side of a chip (see gpio_chip::irq).
struct gpio_irq_block {
  struct irq_chip *chip;                     // absent: no interrupts
  struct irq_domain *domain;                 // library-owned or given with gpiochip_irqchip_add_domain
  const struct irq_domain_callbacks *domain_ops;
  struct fwnode_handle *fwnode;              // of a hierarchical domain
  struct irq_domain *parent_domain;          // present: build a hierarchy
  int (*translate_to_parent)(struct gpio_chip *gc, unsigned int child_hwirq, unsigned int child_type,
                             unsigned int *parent_hwirq, unsigned int *parent_type);
  void *(*make_parent_spec)(struct gpio_chip *gc, unsigned int parent_hwirq, unsigned int parent_type);
  unsigned int (*line_to_child_hwirq)(struct gpio_chip *gc, unsigned int offset);
  struct irq_domain_callbacks hierarchy_domain_ops;
  irq_flow_handler_t handler;
  unsigned int default_type;
  void *lock_key, *request_key;
  irq_flow_handler_t chained_handler;
  void *chained_handler_data;
  unsigned int num_parents;
  unsigned int *parents;
  unsigned int *map;
  bool threaded;
  int (*hw_init)(struct gpio_chip *gc);
  void (*mark_valid_lines)(struct gpio_chip *gc, unsigned long *valid_mask, unsigned int ngpio);
  bool initialized;                          // library-owned, written last
  bool wrapped;                              // library-owned: this chip wrapped `chip`
  unsigned long *valid_mask;                 // library-owned
  unsigned int first;
  // The driver's callbacks the library wrapped (library-owned).
  void (*irq_enable)(struct irq_data *d);
  void (*irq_disable)(struct irq_data *d);
  void (*irq_unmask)(struct irq_data *d);
  void (*irq_mask)(struct irq_data *d);
};

// A GPIO controller, filled by its driver; the library writes chip_device,
// base (dynamic bases) and valid_mask.
struct gpio_chip {
  const char *label;
  struct gpio_chip_device *chip_device;
  struct device *parent;
  struct module *owner;
  int (*request)(struct gpio_chip *gc, unsigned int offset);
  void (*free)(struct gpio_chip *gc, unsigned int offset);
  int (*get_direction)(struct gpio_chip *gc, unsigned int offset);  // 1 input, 0 output
  int (*direction_input)(struct gpio_chip *gc, unsigned int offset);
  int (*direction_output)(struct gpio_chip *gc, unsigned int offset, int value);
  int (*get)(struct gpio_chip *gc, unsigned int offset);
  int (*get_multiple)(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits);
  void (*set)(struct gpio_chip *gc, unsigned int offset, int value);
  void (*set_multiple)(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits);
  int (*set_config)(struct gpio_chip *gc, unsigned int offset, unsigned long config);
  int (*to_irq)(struct gpio_chip *gc, unsigned int offset);
  void (*debug_show)(struct seq_file *s, struct gpio_chip *gc);
  void (*mark_valid_lines)(struct gpio_chip *gc, unsigned long *valid_mask, unsigned int ngpio);
  int (*add_pin_ranges)(struct gpio_chip *gc);
  int base;  // negative: dynamic, overwritten with the chosen base
  u16 ngpio;
  const char *const *names;
  bool can_sleep;
  struct gpio_irq_block irq;
  unsigned long *valid_mask;
};

// Descriptor flag bits.
enum gpio_line_flag : unsigned int {
  GPIO_LINE_REQUESTED = 0,
  GPIO_LINE_IS_OUTPUT = 1,
  GPIO_LINE_EXPORTED = 2,
  GPIO_LINE_SYSFS_OWNED = 3,
  GPIO_LINE_ACTIVE_LOW = 6,
  GPIO_LINE_OPEN_DRAIN = 7,
  GPIO_LINE_OPEN_SOURCE = 8,
  GPIO_LINE_USED_AS_IRQ = 9,
  GPIO_LINE_IRQ_ENABLED = 10,
  GPIO_LINE_HOGGED = 11,
  GPIO_LINE_TRANSITORY = 12,
  GPIO_LINE_PULL_UP = 13,
  GPIO_LINE_PULL_DOWN = 14,
  GPIO_LINE_BIAS_DISABLE = 15,
};

// One line of a registered chip.
struct gpio_line_desc {
  struct gpio_chip_device *chip_device;
  unsigned long flags;
  const char *label;  // consumer label (owned copy or constant)
  const char *name;   // borrowed line name
};

// The library's record of a registered chip.
struct gpio_chip_device {
  int id;
  struct device dev;
  struct device *class_dev;
  struct module *owner;
  struct gpio_chip *chip;  // cleared at removal
  struct gpio_line_desc *lines;
  int base;
  u16 ngpio;
  const char *label;
  void *data;
  struct list_head list;
  struct blocking_notifier_head notifier;
  struct list_head pin_ranges;
};

// A chip's range of lines on a pin controller's pins (library-owned):
// range.name is the chip label, range.id the first line offset, range.base
// the GPIO number of that line.
struct gpio_pin_range_link {
  struct list_head node;
  struct pinctrl_dev *pctldev;
  struct pinctrl_gpio_range range;
};

// Notifier events of a chip device (the descriptor is the data).
enum : unsigned long { GPIO_LINE_CHANGED_REQUESTED = 1, GPIO_LINE_CHANGED_RELEASED = 2 };

// A machine hog (arrays end with an entry without chip_label).
struct gpio_hog_entry {
  struct list_head list;
  const char *chip_label;
  u16 line_offset;
  const char *line_name;
  unsigned long lookup_flags;
  int request_flags;
};

// Registration.
int gpiochip_add_data_with_key(struct gpio_chip *gc, void *data, void *lock_key, void *request_key);
static inline int gpiochip_add_data(struct gpio_chip *gc, void *data) {
  return gpiochip_add_data_with_key(gc, data, nullptr, nullptr);
}
int devm_gpiochip_add_data_with_key(struct device *dev, struct gpio_chip *gc, void *data, void *lock_key,
                                    void *request_key);
static inline int devm_gpiochip_add_data(struct device *dev, struct gpio_chip *gc, void *data) {
  return devm_gpiochip_add_data_with_key(dev, gc, data, nullptr, nullptr);
}
void gpiochip_remove(struct gpio_chip *gc);
void *gpiochip_get_data(struct gpio_chip *gc);
struct gpio_chip *gpiochip_find(void *data, int (*match)(struct gpio_chip *gc, void *data));

// Lines.
struct gpio_line_desc *gpiochip_get_desc(struct gpio_chip *gc, unsigned int offset);
struct gpio_line_desc *gpio_to_desc(unsigned int gpio);
int desc_to_gpio(const struct gpio_line_desc *desc);
struct gpio_chip *gpiod_to_chip(const struct gpio_line_desc *desc);
const char *gpiochip_is_requested(struct gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_irq(struct gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_open_drain(struct gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_open_source(struct gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_persistent(struct gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_valid(const struct gpio_chip *gc, unsigned int offset);
struct gpio_line_desc *gpiochip_request_own_desc(struct gpio_chip *gc, unsigned int offset, const char *label,
                                                 unsigned long lookup_flags, int request_flags);
void gpiochip_free_own_desc(struct gpio_line_desc *desc);
void gpiod_add_hogs(struct gpio_hog_entry *hogs);

// The bridge to pin controllers.
int gpiochip_add_pin_range(struct gpio_chip *gc, const char *pinctl_name, unsigned int gpio_offset,
                           unsigned int pin_offset, unsigned int npins);
int gpiochip_add_pingroup_range(struct gpio_chip *gc, struct pinctrl_dev *pctldev, unsigned int gpio_offset,
                                const char *pin_group);
void gpiochip_remove_pin_ranges(struct gpio_chip *gc);
int gpiochip_generic_request(struct gpio_chip *gc, unsigned int offset);
void gpiochip_generic_free(struct gpio_chip *gc, unsigned int offset);
int gpiochip_generic_config(struct gpio_chip *gc, unsigned int offset, unsigned long config);

// Interrupts.
int gpiochip_irqchip_add_key(struct gpio_chip *gc, struct irq_chip *irqchip, unsigned int first_irq,
                             irq_flow_handler_t handler, unsigned int type, bool threaded, void *lock_key,
                             void *request_key);
int gpiochip_irqchip_add_domain(struct gpio_chip *gc, struct irq_domain *domain);
void gpiochip_set_nested_irqchip(struct gpio_chip *gc, struct irq_chip *irqchip, unsigned int parent_irq);
bool gpiochip_irqchip_irq_valid(const struct gpio_chip *gc, unsigned int offset);
int gpiochip_lock_as_irq(struct gpio_chip *gc, unsigned int offset);
void gpiochip_unlock_as_irq(struct gpio_chip *gc, unsigned int offset);
int gpiochip_reqres_irq(struct gpio_chip *gc, unsigned int offset);
void gpiochip_relres_irq(struct gpio_chip *gc, unsigned int offset);
void gpiochip_enable_irq(struct gpio_chip *gc, unsigned int offset);
void gpiochip_disable_irq(struct gpio_chip *gc, unsigned int offset);
int gpiochip_irq_map(struct irq_domain *d, unsigned int irq, unsigned long hwirq);
void gpiochip_irq_unmap(struct irq_domain *d, unsigned int irq);
int gpiochip_irq_domain_activate(struct irq_domain *d, struct irq_data *data, bool reserve);
void gpiochip_irq_domain_deactivate(struct irq_domain *d, struct irq_data *data);
void *gpiochip_populate_parent_fwspec_twocell(struct gpio_chip *gc, unsigned int parent_hwirq,
                                              unsigned int parent_type);
void *gpiochip_populate_parent_fwspec_fourcell(struct gpio_chip *gc, unsigned int parent_hwirq,
                                               unsigned int parent_type);

// The sysfs class.
int __gpiod_export(struct gpio_line_desc *desc, bool direction_may_change, const char *name);
static inline int gpiod_export(struct gpio_line_desc *desc, bool direction_may_change) {
  return __gpiod_export(desc, direction_may_change, nullptr);
}
int gpiod_export_link(struct device *dev, const char *name, struct gpio_line_desc *desc);
void gpiod_unexport(struct gpio_line_desc *desc);
