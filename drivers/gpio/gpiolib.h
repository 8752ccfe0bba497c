// The GPIO library's internals shared by its files: the chip list and its
// lock, claiming and releasing lines, descriptor checks, the sysfs and
// interrupt sides' hooks into registration.
#pragma once
#include "nolvo/gpio.h"
#include "nolvo/bitops.h"
#include "nolvo/spinlock.h"

extern spinlock_t gpio_list_lock;
extern struct list_head gpio_chips;  // sorted by base
extern bool gpio_core_ready;

static inline unsigned int gpio_desc_offset(const struct gpio_line_desc *desc) {
  return (unsigned int)(desc - desc->chip_device->lines);
}
static inline int gpio_desc_number(const struct gpio_line_desc *desc) {
  return desc->chip_device->base + (int)gpio_desc_offset(desc);
}
static inline bool gpio_flag(const struct gpio_line_desc *desc, unsigned int bit) {
  return test_bit(bit, &desc->flags);
}

// 1: go on, 0 or negative: return that (messages name `func`).
int gpio_validate_desc(const struct gpio_line_desc *desc, const char *func);
int gpiod_request(struct gpio_line_desc *desc, const char *label);
int gpio_line_claim(struct gpio_line_desc *desc, const char *label);
bool gpio_line_release(struct gpio_line_desc *desc);
int gpio_hog_line(struct gpio_line_desc *desc, const char *name, unsigned long lookup_flags, int request_flags);
struct gpio_line_desc *gpio_line_by_name(const char *name);
int gpio_apply_lookup_flags(struct gpio_line_desc *desc, const char *connection, unsigned long lookup_flags,
                            int request_flags);
void gpio_notify(struct gpio_line_desc *desc, unsigned long event);
// Drives an open-drain or open-source line, or sets it with the chip's set.
void gpio_set_value_commit(struct gpio_line_desc *desc, int value);

// The text of the debugfs file "gpio".
int gpiolib_debugfs_show(struct seq_file *s, void *unused);

// Interrupt side (registration steps and removal).
int gpio_irq_valid_mask_init(struct gpio_chip *gc);
int gpio_add_irq_block(struct gpio_chip *gc, void *lock_key, void *request_key);
void gpio_remove_irq_block(struct gpio_chip *gc);

// Sysfs class side.
int gpiochip_sysfs_register(struct gpio_chip_device *gdev);
void gpiochip_sysfs_unregister(struct gpio_chip_device *gdev);
