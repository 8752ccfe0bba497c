// The test build's "gpio-test" controller (see gpio_test_chip.h).
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/irqdesc.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "gpio_test_chip.h"

#undef MODULE_PARAM_PREFIX
// Simulates a GPIO controller in memory: the callbacks recover the test chip from its embedded
// gpio_chip and work on per-line arrays and call counters. Whatever can alter a level runs through
// changing, which compares levels before and after and lets edge count the difference and raise
// the interrupt. Callers set the options in the struct first, since gpio_test_chip_add picks the
// callbacks from them.
#define MODULE_PARAM_PREFIX "gpio_test."

namespace {
bool enable;
}
// Mode 0444 makes it read-only at run time; the boot chip's init function reads it once.
module_param(enable, bool, 0444);

namespace {

struct gpio_test_chip *to_test(struct gpio_chip *gc) { return container_of(gc, struct gpio_test_chip, gc); }

int physical(const struct gpio_test_chip *c, unsigned int offset) {
  if (c->loopback && (offset & 1)) return physical(c, offset - 1);
  return c->is_out[offset] ? c->out[offset] : c->input[offset];
}

// Raises the interrupt of a line whose level went from `before` to `after`.
void edge(struct gpio_test_chip *c, unsigned int offset, int before, int after) {
  if (before == after) return;
  // Counted before the interrupt checks, so masked lines and chips without interrupts count their
  // changes too.
  c->changes[offset]++;
  // An edge on a masked line is dropped, not remembered; unmasking does not replay it.
  if (!c->with_irq || !c->gc.irq.domain || c->irq_masked[offset]) return;
  unsigned int type = c->irq_type[offset];
  // Level triggers fire once, on reaching the active level, and do not repeat while it holds.
  bool fire = (after && (type & (IRQ_TYPE_RISING | IRQ_TYPE_HIGH))) || (!after && (type & (IRQ_TYPE_FALLING | IRQ_TYPE_LOW)));
  if (!fire) return;
  unsigned int irq = irq_find_mapping(c->gc.irq.domain, offset);
  if (!irq) return;
  unsigned long flags;
  // The handler expects interrupts off, as in a real interrupt, while tests get here from task
  // context.
  local_irq_save(flags);
  generic_handle_irq(irq);
  local_irq_restore(flags);
}

// Runs `change` on line `offset` and reports the edges it made.
template <typename F>
void changing(struct gpio_test_chip *c, unsigned int offset, F change) {
  int before = physical(c, offset);
  int before_odd = (c->loopback && !(offset & 1) && offset + 1 < c->gc.ngpio) ? physical(c, offset + 1) : 0;
  change();
  edge(c, offset, before, physical(c, offset));
  if (c->loopback && !(offset & 1) && offset + 1 < c->gc.ngpio)
    edge(c, offset + 1, before_odd, physical(c, offset + 1));
}

int t_request(struct gpio_chip *gc, unsigned int offset) {
  struct gpio_test_chip *c = to_test(gc);
  // Counts refused requests as well, since the hook runs afterwards.
  c->requests++;
  return c->request_hook ? c->request_hook(c, offset) : 0;
}
void t_free(struct gpio_chip *gc, unsigned int) { to_test(gc)->frees++; }
int t_get_direction(struct gpio_chip *gc, unsigned int offset) { return to_test(gc)->is_out[offset] ? 0 : 1; }
// Can itself make an edge: a line driven high whose input[] is 0 falls when it turns into an
// input.
int t_direction_input(struct gpio_chip *gc, unsigned int offset) {
  struct gpio_test_chip *c = to_test(gc);
  changing(c, offset, [&] { c->is_out[offset] = 0; });
  return 0;
}
int t_direction_output(struct gpio_chip *gc, unsigned int offset, int value) {
  struct gpio_test_chip *c = to_test(gc);
  // Direction and level change inside one step, so a stale out[] value never shows up as an extra
  // edge.
  changing(c, offset, [&] {
    c->is_out[offset] = 1;
    c->out[offset] = value ? 1 : 0;
  });
  return 0;
}
int t_get(struct gpio_chip *gc, unsigned int offset) {
  struct gpio_test_chip *c = to_test(gc);
  c->gets++;
  return physical(c, offset);
}
int t_get_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits) {
  struct gpio_test_chip *c = to_test(gc);
  c->get_multiples++;
  // Bits outside the mask keep what the caller had in them.
  for (unsigned int i = 0; i < gc->ngpio; i++)
    if (test_bit(i, mask)) assign_bit(i, bits, physical(c, i));
  return 0;
}
void t_set(struct gpio_chip *gc, unsigned int offset, int value) {
  struct gpio_test_chip *c = to_test(gc);
  c->sets++;
  // On an input this just stores the level, which shows once the line becomes an output.
  changing(c, offset, [&] { c->out[offset] = value ? 1 : 0; });
}
void t_set_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits) {
  struct gpio_test_chip *c = to_test(gc);
  c->set_multiples++;
  // Lines change one after another, each with its own edges, though the call counts once.
  for (unsigned int i = 0; i < gc->ngpio; i++)
    if (test_bit(i, mask)) changing(c, i, [&] { c->out[i] = test_bit(i, bits) ? 1 : 0; });
}
int t_set_config(struct gpio_chip *gc, unsigned int offset, unsigned long config) {
  struct gpio_test_chip *c = to_test(gc);
  // Recorded even when the answer is an error, so tests can see what was asked.
  c->last_config[offset] = config;
  return c->set_config_result;
}

struct gpio_test_chip *irq_test(struct irq_data *d) {
  return to_test((struct gpio_chip *)irq_data_get_chip_data(d));
}
void t_irq_mask(struct irq_data *d) { irq_test(d)->irq_masked[d->hwirq] = true; }
void t_irq_unmask(struct irq_data *d) { irq_test(d)->irq_masked[d->hwirq] = false; }
int t_irq_set_type(struct irq_data *d, unsigned int type) {
  irq_test(d)->irq_type[d->hwirq] = type & IRQ_TYPE_SENSE_MASK;
  return 0;
}

void t_mark_valid(struct gpio_chip *gc, unsigned long *valid_mask, unsigned int ngpio) {
  struct gpio_test_chip *c = to_test(gc);
  // invalid_lines is a single long, so lines from BITS_PER_LONG up cannot be marked, and the bound
  // keeps the shift in range.
  for (unsigned int i = 0; i < ngpio && i < BITS_PER_LONG; i++)
    if (c->invalid_lines & (1ul << i)) clear_bit(i, valid_mask);
}

}  // namespace

// Reads the level without counting a get, so checks do not disturb the counters.
int gpio_test_chip_level(const struct gpio_test_chip *c, unsigned int offset) { return physical(c, offset); }

void gpio_test_chip_drive(struct gpio_test_chip *c, unsigned int offset, int value) {
  changing(c, offset, [&] { c->input[offset] = value ? 1 : 0; });
}

int gpio_test_chip_add(struct gpio_test_chip *c, const char *label, u16 ngpio, int base, struct device *parent) {
  // The per-line arrays have this fixed size.
  if (ngpio > GPIO_TEST_MAX_LINES) return -EINVAL;
  struct gpio_chip *gc = &c->gc;
  // Clears just the gpio_chip; options, levels and counters in the rest of the struct survive, so
  // a caller reusing a chip resets those itself.
  memset(gc, 0, sizeof(*gc));
  gc->label = label;
  gc->parent = parent;
  gc->base = base;
  gc->ngpio = ngpio;
  gc->request = t_request;
  gc->free = t_free;
  if (!c->no_get_direction) gc->get_direction = t_get_direction;
  gc->direction_input = t_direction_input;
  gc->direction_output = t_direction_output;
  gc->get = t_get;
  gc->get_multiple = t_get_multiple;
  gc->set = t_set;
  gc->set_multiple = t_set_multiple;
  gc->set_config = t_set_config;
  gc->names = c->names;
  gc->add_pin_ranges = c->add_pin_ranges;
  if (c->invalid_lines) gc->mark_valid_lines = t_mark_valid;
  if (c->with_irq) {
    // Registration can replace callbacks in an irq_chip with wrappers, so the chip's own one is
    // rebuilt for each add.
    memset(&c->irqchip, 0, sizeof(c->irqchip));
    c->irqchip.name = "gpio-test";
    c->irqchip.chip_mask = t_irq_mask;
    c->irqchip.chip_unmask = t_irq_unmask;
    c->irqchip.chip_set_type = t_irq_set_type;
    gc->irq.chip = c->shared_irqchip ? c->shared_irqchip : &c->irqchip;
    gc->irq.handler = handle_simple_irq;
    gc->irq.hw_init = c->hw_init;
    gc->irq.default_type = c->default_type;
  }
  return gpiochip_add_data(gc, c);
}

// Leaves the counters and arrays alone, so a test can still read them after removal.
void gpio_test_chip_remove(struct gpio_test_chip *c) { gpiochip_remove(&c->gc); }

// "gpio_test.enable=1": a 32-line loopback chip with interrupts for the
// user-space tests, its line 5 held by the kernel.
namespace {

gpio_test_chip boot_chip;

int gpio_test_boot_chip(void) {
  if (!enable) return 0;
  boot_chip.loopback = true;
  boot_chip.with_irq = true;
  int ret = gpio_test_chip_add(&boot_chip, "gpio-test", 32, -1, nullptr);
  if (ret) {
    pr_err("gpio-test: registration failed, %d\n", ret);
    return ret;
  }
  struct gpio_line_desc *held = gpiochip_request_own_desc(&boot_chip.gc, 5, "kernel", 0, GPIOD_OUT_LOW);
  pr_info("gpio-test: 32 lines at %d%s\n", boot_chip.gc.base, IS_ERR(held) ? ", line 5 not held" : "");
  return 0;
}
late_initcall(gpio_test_boot_chip);

}  // namespace
