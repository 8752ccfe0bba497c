// National Semiconductor GPIO pins as character-device minors: the pin
// operations a chip driver supplies and the read, write and dump helpers
// that implement the file protocol over them ("0"/"1" to read; command
// characters to drive and configure).
#pragma once

#include "nolvo/types.h"

struct device;
struct file;
struct module;

// Configuration bits as the dump names them.
inline constexpr u32 NSC_GPIO_OE = 0x01, NSC_GPIO_PP = 0x02, NSC_GPIO_PUE = 0x04, NSC_GPIO_LOCKED = 0x08,
                     NSC_GPIO_LEVEL = 0x10, NSC_GPIO_HI = 0x20, NSC_GPIO_DEBOUNCE = 0x40;

struct nsc_gpio_pin_ops {
  struct module *owner;
  // New configuration (old & mask) | bits; returns the old one.
  u32 (*config)(unsigned int index, u32 mask, u32 bits);
  void (*dump)(struct nsc_gpio_pin_ops *amp, unsigned int index);
  int (*get)(unsigned int index);
  void (*set)(unsigned int index, int value);
  void (*change)(unsigned int index);
  int (*current)(unsigned int index);
  struct device *device;
};

// The file's private data is the table; the pin is the file's minor.
ssize_t nsc_gpio_read(struct file *file, char *buf, size_t count, loff_t *pos);
ssize_t nsc_gpio_write(struct file *file, const char *buf, size_t count, loff_t *pos);
void nsc_gpio_dump(struct nsc_gpio_pin_ops *amp, unsigned int index);

// The PC8736x Super-I/O's port accesses (each followed by the platform's
// short I/O delay); tests put a register model in their place.
struct pc8736x_port_access {
  u8 (*in)(u16 port);
  void (*out)(u8 value, u16 port);
};
extern const struct pc8736x_port_access *pc8736x_io;
extern int pc8736x_gpio_major;
extern struct nsc_gpio_pin_ops pc8736x_ops;
struct file_ops;
extern const struct file_ops pc8736x_gpio_fops;
// Finds the chip, reserves its ports and registers the device: 0 or an error.
int pc8736x_gpio_init(void);
// Undoes a successful pc8736x_gpio_init.
void pc8736x_gpio_cleanup(void);
