// The CS5535/CS5536 companion chip's 32 GPIO lines in an I/O-port block:
// a fixed-base 32-line chip on the multi-function cell "cs5535-gpio", and
// the chip-specific calls (feature bits, event mapping, interrupt groups)
// for the companion's other drivers.
#include "nolvo/kernel.h"
#include "nolvo/cs5535.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/moduleparam.h"
#include "nolvo/x86/msr.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/io.h"
#include "nolvo/gpio.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "gpio_cs5535."

namespace {

constexpr unsigned long GPIO_DEFAULT_MASK = 0x0F7FFFFF;
constexpr u32 MSR_LBAR_GPIO_IRQ_GROUPS = 0x51400023;

u32 real_in32(u16 port) { return inl(port); }
void real_out32(u32 value, u16 port) { outl(value, port); }
const struct cs5535_gpio_access real_access = {real_in32, real_out32, cs5535_msr_read, cs5535_msr_write};

struct cs5535_gpio_ctx {
  struct gpio_chip chip;
  u16 base;
  struct platform_device *pdev;
  spinlock_t lock;
};

const char *const cs5535_gpio_names[32] = {
    "GPIO0",  "GPIO1",  "GPIO2",  "GPIO3",  "GPIO4",  "GPIO5",  "GPIO6",  "GPIO7",  "GPIO8",  "GPIO9",  "GPIO10",
    "GPIO11", "GPIO12", "GPIO13", "GPIO14", "GPIO15", "GPIO16", "GPIO17", "GPIO18", "GPIO19", "GPIO20", "GPIO21",
    "GPIO22", nullptr,  "GPIO24", "GPIO25", "GPIO26", "GPIO27", "GPIO28", nullptr,  nullptr,  nullptr,
};

struct cs5535_gpio_ctx ctx;

// Writes a set/clear value into a line's bank (lock held).
void errata_outl(u32 value, unsigned int reg) {
  u16 port = (u16)(ctx.base + 0x80 + reg);
  // A high-bank write may clear the other lines' settings after suspend:
  // merge the current state into it (the edge-status registers excepted).
  if (reg != GPIO_POSITIVE_EDGE_STS && reg != GPIO_NEGATIVE_EDGE_STS) {
    u32 cur = cs5535_gpio_io->in32(port);
    if (value & 0xffff0000u)
      value |= cur ^ (value >> 16);
    else
      value |= cur & 0xffffu;
  }
  cs5535_gpio_io->out32(value, port);
}

void set_locked(unsigned int offset, unsigned int reg) {
  if (offset < 16)
    cs5535_gpio_io->out32(1u << offset, (u16)(ctx.base + reg));
  else
    errata_outl(1u << (offset - 16), reg);
}

void clear_locked(unsigned int offset, unsigned int reg) {
  if (offset < 16)
    cs5535_gpio_io->out32(1u << (offset + 16), (u16)(ctx.base + reg));
  else
    errata_outl(1u << offset, reg);
}

int isset_locked(unsigned int offset, unsigned int reg) {
  u16 port = (u16)(ctx.base + reg);
  if (offset >= 16) {
    offset -= 16;
    port = (u16)(port + 0x80);
  }
  return (cs5535_gpio_io->in32(port) & (1u << offset)) ? 1 : 0;
}

int chip_request(struct gpio_chip *, unsigned int offset) {
  unsigned long flags;
  spin_lock_irqsave(&ctx.lock, flags);
  if ((cs5535_gpio_mask & (1ul << offset)) == 0) {
    dev_info(&ctx.pdev->dev, "pin %u is not available (check mask)\n", offset);
    spin_unlock_irqrestore(&ctx.lock, flags);
    return -EINVAL;
  }
  // Plain GPIO function: no auxiliary input or output.
  clear_locked(offset, GPIO_OUTPUT_AUX1);
  clear_locked(offset, GPIO_OUTPUT_AUX2);
  clear_locked(offset, GPIO_INPUT_AUX1);
  spin_unlock_irqrestore(&ctx.lock, flags);
  return 0;
}

int chip_get(struct gpio_chip *, unsigned int offset) { return cs5535_gpio_isset(offset, GPIO_READ_BACK); }

void chip_set(struct gpio_chip *, unsigned int offset, int value) {
  if (value)
    cs5535_gpio_set(offset, GPIO_OUTPUT_VAL);
  else
    cs5535_gpio_clear(offset, GPIO_OUTPUT_VAL);
}

int chip_direction_input(struct gpio_chip *, unsigned int offset) {
  unsigned long flags;
  spin_lock_irqsave(&ctx.lock, flags);
  set_locked(offset, GPIO_INPUT_ENABLE);
  clear_locked(offset, GPIO_OUTPUT_ENABLE);
  spin_unlock_irqrestore(&ctx.lock, flags);
  return 0;
}

int chip_direction_output(struct gpio_chip *, unsigned int offset, int value) {
  unsigned long flags;
  spin_lock_irqsave(&ctx.lock, flags);
  set_locked(offset, GPIO_INPUT_ENABLE);
  set_locked(offset, GPIO_OUTPUT_ENABLE);
  if (value)
    set_locked(offset, GPIO_OUTPUT_VAL);
  else
    clear_locked(offset, GPIO_OUTPUT_VAL);
  spin_unlock_irqrestore(&ctx.lock, flags);
  return 0;
}

int cs5535_gpio_probe(struct platform_device *pdev) {
  struct resource *res = platform_get_resource(pdev, IORESOURCE_IO, 0);
  if (!res) {
    dev_err(&pdev->dev, "can't fetch device resource info\n");
    return -EIO;
  }
  if (!devm_request_region(&pdev->dev, res->start, resource_size(res), pdev->name)) {
    dev_err(&pdev->dev, "can't request region\n");
    return -EIO;
  }
  ctx.base = (u16)res->start;
  ctx.pdev = pdev;
  dev_info(&pdev->dev, "reserved resource region %pR\n", res);
  unsigned long mask_orig = cs5535_gpio_mask;
  cs5535_gpio_mask &= GPIO_DEFAULT_MASK;
  if (mask_orig != cs5535_gpio_mask)
    dev_info(&pdev->dev, "mask changed from 0x%08lX to 0x%08lX\n", mask_orig, cs5535_gpio_mask);
  ctx.chip = {};
  ctx.chip.label = "cs5535-gpio";
  ctx.chip.parent = &pdev->dev;
  ctx.chip.base = 0;
  ctx.chip.ngpio = 32;
  ctx.chip.names = cs5535_gpio_names;
  ctx.chip.request = chip_request;
  ctx.chip.get = chip_get;
  ctx.chip.set = chip_set;
  ctx.chip.direction_input = chip_direction_input;
  ctx.chip.direction_output = chip_direction_output;
  return devm_gpiochip_add_data(&pdev->dev, &ctx.chip, &ctx);
}

struct platform_driver cs5535_gpio_driver = {
    .probe = cs5535_gpio_probe,
    .driver = {.name = "cs5535-gpio"},
};

}  // namespace

const struct cs5535_gpio_access *cs5535_gpio_io = &real_access;
unsigned long cs5535_gpio_mask = GPIO_DEFAULT_MASK;
module_param_named(mask, cs5535_gpio_mask, ulong, 0444);

void cs5535_gpio_set(unsigned int offset, unsigned int reg) {
  unsigned long flags;
  spin_lock_irqsave(&ctx.lock, flags);
  set_locked(offset, reg);
  spin_unlock_irqrestore(&ctx.lock, flags);
}
EXPORT_SYMBOL(cs5535_gpio_set);

void cs5535_gpio_clear(unsigned int offset, unsigned int reg) {
  unsigned long flags;
  spin_lock_irqsave(&ctx.lock, flags);
  clear_locked(offset, reg);
  spin_unlock_irqrestore(&ctx.lock, flags);
}
EXPORT_SYMBOL(cs5535_gpio_clear);

int cs5535_gpio_isset(unsigned int offset, unsigned int reg) {
  unsigned long flags;
  spin_lock_irqsave(&ctx.lock, flags);
  int ret = isset_locked(offset, reg);
  spin_unlock_irqrestore(&ctx.lock, flags);
  return ret;
}
EXPORT_SYMBOL(cs5535_gpio_isset);

void cs5535_gpio_setup_event(unsigned int offset, int pair, int pme) {
  unsigned int reg = GPIO_MAP_X;
  if (offset >= 24)
    reg = GPIO_MAP_W;
  else if (offset >= 16)
    reg = GPIO_MAP_Z;
  else if (offset >= 8)
    reg = GPIO_MAP_Y;
  unsigned int shift = (offset % 8) * 4;
  u32 field = (u32)(pair & 7) | (pme ? 8u : 0u);
  unsigned long flags;
  spin_lock_irqsave(&ctx.lock, flags);
  u32 val = cs5535_gpio_io->in32((u16)(ctx.base + reg));
  val &= ~(0xFu << shift);
  val |= field << shift;
  cs5535_gpio_io->out32(val, (u16)(ctx.base + reg));
  spin_unlock_irqrestore(&ctx.lock, flags);
}
EXPORT_SYMBOL(cs5535_gpio_setup_event);

int cs5535_gpio_set_irq(unsigned int group, unsigned int irq) {
  if (group > 7 || irq > 15) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&ctx.lock, flags);
  u32 lo, hi;
  cs5535_gpio_io->rdmsr(MSR_LBAR_GPIO_IRQ_GROUPS, &lo, &hi);
  lo &= ~(0xFu << (group * 4));
  lo |= (irq & 0xFu) << (group * 4);
  cs5535_gpio_io->wrmsr(MSR_LBAR_GPIO_IRQ_GROUPS, lo, hi);
  spin_unlock_irqrestore(&ctx.lock, flags);
  return 0;
}
EXPORT_SYMBOL(cs5535_gpio_set_irq);

static int cs5535_gpio_init(void) { return platform_driver_register(&cs5535_gpio_driver); }
device_initcall(cs5535_gpio_init);
