// The file protocol of NatSemi GPIO pins, shared by the chip drivers: a read
// gives the pin's level as "0" or "1"; a write is a string of commands, each
// applied in turn, and an unknown character is reported and makes the write
// fail once the rest has been applied.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/kdev_t.h"
#include "nolvo/nsc_gpio.h"
#include "nolvo/printk.h"
#include "nolvo/uaccess.h"

static unsigned int file_pin(struct file *file) { return MINOR(file_inode(file)->i_rdev); }

void nsc_gpio_dump(struct nsc_gpio_pin_ops *amp, unsigned int index) {
  // Mask ~0 and no bits: the configuration is read and written back unchanged.
  u32 config = amp->config(index, ~0u, 0);
  dev_info(amp->device, "io%02u: 0x%04x %s %s %s %s %s %s %s\tio:%d/%d\n", index, config,
           (config & NSC_GPIO_OE) ? "OE" : "TS", (config & NSC_GPIO_PP) ? "PP" : "OD",
           (config & NSC_GPIO_PUE) ? "PUE" : "PUD", (config & NSC_GPIO_LOCKED) ? "LOCKED" : "",
           (config & NSC_GPIO_LEVEL) ? "LEVEL" : "EDGE", (config & NSC_GPIO_HI) ? "HI" : "LO",
           (config & NSC_GPIO_DEBOUNCE) ? "DEBOUNCE" : "", amp->get(index), amp->current(index));
}

ssize_t nsc_gpio_write(struct file *file, const char *buf, size_t count, loff_t *) {
  struct nsc_gpio_pin_ops *amp = (struct nsc_gpio_pin_ops *)file->private_data;
  unsigned int m = file_pin(file);
  int errors = 0;
  for (size_t i = 0; i < count; i++) {
    char c;
    if (get_user(c, buf + i)) return -EFAULT;
    switch (c) {
    case '0': amp->set(m, 0); break;
    case '1': amp->set(m, 1); break;
    case 'O': amp->config(m, ~1u, 1); break;
    case 'o': amp->config(m, ~1u, 0); break;
    case 'T': amp->config(m, ~2u, 2); break;
    case 't': amp->config(m, ~2u, 0); break;
    case 'P': amp->config(m, ~4u, 4); break;
    case 'p': amp->config(m, ~4u, 0); break;
    case 'v': amp->dump(amp, m); break;
    case '\n': break;
    default:
      dev_err(amp->device, "io%2d bad setting: chr<0x%2x>\n", m, (int)(signed char)c);
      errors++;
      break;
    }
  }
  return errors ? -EINVAL : (ssize_t)count;
}

ssize_t nsc_gpio_read(struct file *file, char *buf, size_t count, loff_t *) {
  struct nsc_gpio_pin_ops *amp = (struct nsc_gpio_pin_ops *)file->private_data;
  // A buffer of no bytes has no room for the level.
  if (!count) return 0;
  char c = amp->get(file_pin(file)) ? '1' : '0';
  // One character on every call, wherever the position: the file has no end.
  if (_copy_to_user(buf, &c, 1)) return -EFAULT;
  return 1;
}

static int nsc_gpio_setup(void) {
  pr_debug("nsc_gpio initializing\n");
  return 0;
}
fs_initcall(nsc_gpio_setup);
