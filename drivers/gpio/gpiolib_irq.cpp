// The interrupt side of GPIO chips: a simple or hierarchical domain per
// chip, chained parents, the wrapping of the driver's irq_chip that locks a
// line used as interrupt against output use and tracks its enable state,
// and the chip's to_irq.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/bitmap.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/gpio_acpi.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "gpiolib.h"

namespace {

#define chip_err(gc, fmt, ...) dev_err(&(gc)->chip_device->dev, "(%s): " fmt, (gc)->chip_device->label, ##__VA_ARGS__)
#define chip_info(gc, fmt, ...) dev_info(&(gc)->chip_device->dev, "(%s): " fmt, (gc)->chip_device->label, ##__VA_ARGS__)

bool parent_has_acpi(const struct gpio_chip *gc) { return gc->parent && acpi_companion(gc->parent); }

// The parent's ACPI handle, which warnings about firmware-described chips name.
acpi_handle parent_acpi_handle(const struct gpio_chip *gc) { return acpi_companion(gc->parent)->handle; }

bool is_irqchip_fwnode(const struct fwnode_handle *fwnode) { return fwnode && fwnode->ops == &irqchip_fwnode_ops; }

}  // namespace

// A null valid_mask means that lines are limited by gpiochip_line_is_valid alone, so a chip
// without the callback needs no allocation. The mask belongs to the irq block until
// gpio_remove_irq_block frees it.
int gpio_irq_valid_mask_init(struct gpio_chip *gc) {
  if (!gc->irq.mark_valid_lines) return 0;
  gc->irq.valid_mask = bitmap_alloc(gc->ngpio, GFP_KERNEL);
  if (!gc->irq.valid_mask) return -ENOMEM;
  bitmap_fill(gc->irq.valid_mask, gc->ngpio);
  gc->irq.mark_valid_lines(gc, gc->irq.valid_mask, gc->ngpio);
  return 0;
}

// Mapping, to_irq, the hierarchy set-up and the removal loop share this test, so they agree on
// which offsets count. The range check has to precede test_bit, because the mask holds just ngpio
// bits.
bool gpiochip_irqchip_irq_valid(const struct gpio_chip *gc, unsigned int offset) {
  if (!gpiochip_line_is_valid(gc, offset)) return false;
  if (!gc->irq.valid_mask) return true;
  return offset < gc->ngpio && test_bit(offset, gc->irq.valid_mask);
}
EXPORT_SYMBOL(gpiochip_irqchip_irq_valid);

// ---- line bookkeeping --------------------------------------------------------------------------------

int gpiochip_lock_as_irq(struct gpio_chip *gc, unsigned int offset) {
  if (offset >= gc->ngpio) return -EINVAL;
  struct gpio_line_desc *desc = &gc->chip_device->lines[offset];
  // The hardware is asked for the direction just on chips that cannot sleep; for the others, or
  // without get_direction, the cached output flag tested below decides.
  if (!gc->can_sleep && gc->get_direction) {
    int dir = gpiod_get_direction(desc);
    if (dir < 0) {
      chip_err(gc, "%s: cannot get GPIO direction\n", "gpiochip_lock_as_irq");
      return dir;
    }
  }
  // A push-pull output would drive the very line it should sense, so it is refused with -EIO. An
  // open-drain output passes, since another device can still pull the released line low.
  if (gpio_flag(desc, GPIO_LINE_IS_OUTPUT) && !gpio_flag(desc, GPIO_LINE_OPEN_DRAIN)) {
    chip_err(gc, "%s: tried to flag a GPIO set as output for IRQ\n", "gpiochip_lock_as_irq");
    return -EIO;
  }
  // USED_AS_IRQ stays set until the line is unlocked, while IRQ_ENABLED follows
  // gpiochip_enable_irq and gpiochip_disable_irq in between. A fresh lock counts as enabled.
  set_bit(GPIO_LINE_USED_AS_IRQ, &desc->flags);
  set_bit(GPIO_LINE_IRQ_ENABLED, &desc->flags);
  if (!desc->label) desc->label = "interrupt";
  return 0;
}
EXPORT_SYMBOL(gpiochip_lock_as_irq);

// Locks are flags, not counts: one unlock clears the state however often the line was locked. A
// consumer's own label stays, as just the text "interrupt" is removed.
void gpiochip_unlock_as_irq(struct gpio_chip *gc, unsigned int offset) {
  if (offset >= gc->ngpio) return;
  struct gpio_line_desc *desc = &gc->chip_device->lines[offset];
  clear_bit(GPIO_LINE_USED_AS_IRQ, &desc->flags);
  clear_bit(GPIO_LINE_IRQ_ENABLED, &desc->flags);
  if (desc->label && !strcmp(desc->label, "interrupt")) desc->label = nullptr;
}
EXPORT_SYMBOL(gpiochip_unlock_as_irq);

void gpiochip_disable_irq(struct gpio_chip *gc, unsigned int offset) {
  if (offset >= gc->ngpio) return;
  struct gpio_line_desc *desc = &gc->chip_device->lines[offset];
  WARN_ON(!gpio_flag(desc, GPIO_LINE_USED_AS_IRQ));
  clear_bit(GPIO_LINE_IRQ_ENABLED, &desc->flags);
}
EXPORT_SYMBOL(gpiochip_disable_irq);

void gpiochip_enable_irq(struct gpio_chip *gc, unsigned int offset) {
  if (offset >= gc->ngpio) return;
  struct gpio_line_desc *desc = &gc->chip_device->lines[offset];
  WARN_ON(!gpio_flag(desc, GPIO_LINE_USED_AS_IRQ));
  // The direction is tested again because it may have changed since the line was locked. The
  // warning does not stop the enable.
  WARN_ON(gpio_flag(desc, GPIO_LINE_IS_OUTPUT) && !gpio_flag(desc, GPIO_LINE_OPEN_DRAIN));
  set_bit(GPIO_LINE_IRQ_ENABLED, &desc->flags);
}
EXPORT_SYMBOL(gpiochip_enable_irq);

// Takes a reference on the module that owns the chip, so its code stays loaded while the interrupt
// is in use, then locks the line. A failed lock drops the reference again, so just a success needs
// a matching gpiochip_relres_irq.
int gpiochip_reqres_irq(struct gpio_chip *gc, unsigned int offset) {
  if (!try_module_get(gc->chip_device->owner)) return -ENODEV;
  int ret = gpiochip_lock_as_irq(gc, offset);
  if (ret) {
    chip_err(gc, "unable to lock HW IRQ %u for IRQ\n", offset);
    module_put(gc->chip_device->owner);
    return ret;
  }
  return 0;
}
EXPORT_SYMBOL(gpiochip_reqres_irq);

void gpiochip_relres_irq(struct gpio_chip *gc, unsigned int offset) {
  gpiochip_unlock_as_irq(gc, offset);
  module_put(gc->chip_device->owner);
}
EXPORT_SYMBOL(gpiochip_relres_irq);

// ---- the wrapped callbacks -----------------------------------------------------------------------------

namespace {

// The chip data must be the gpio_chip, as gpiochip_irq_map and hierarchy_alloc set it, and hwirq
// is used directly as the line offset. The other wrapped callbacks rest on the same two facts.
int gpiochip_irq_reqres(struct irq_data *d) {
  return gpiochip_reqres_irq((struct gpio_chip *)irq_data_get_chip_data(d), (unsigned int)d->hwirq);
}

void gpiochip_irq_relres(struct irq_data *d) {
  gpiochip_relres_irq((struct gpio_chip *)irq_data_get_chip_data(d), (unsigned int)d->hwirq);
}

// The hardware is masked before the flag falls, so the line does not read as disabled while it may
// still fire. The saved callback can be null, because gpio_wrap_irq_chip installs this wrapper
// even if the driver had no chip_mask.
void gpiochip_irq_mask(struct irq_data *d) {
  struct gpio_chip *gc = (struct gpio_chip *)irq_data_get_chip_data(d);
  if (gc->irq.irq_mask) gc->irq.irq_mask(d);
  gpiochip_disable_irq(gc, (unsigned int)d->hwirq);
}

// The reverse order of gpiochip_irq_mask: the flag and its checks come before the hardware can
// deliver the first interrupt.
void gpiochip_irq_unmask(struct irq_data *d) {
  struct gpio_chip *gc = (struct gpio_chip *)irq_data_get_chip_data(d);
  gpiochip_enable_irq(gc, (unsigned int)d->hwirq);
  if (gc->irq.irq_unmask) gc->irq.irq_unmask(d);
}

// The saved callback needs no null test, since this wrapper is installed just when the driver
// supplied chip_enable; gpiochip_irq_disable relies on chip_disable in the same way.
void gpiochip_irq_enable(struct irq_data *d) {
  struct gpio_chip *gc = (struct gpio_chip *)irq_data_get_chip_data(d);
  gpiochip_enable_irq(gc, (unsigned int)d->hwirq);
  gc->irq.irq_enable(d);
}

void gpiochip_irq_disable(struct irq_data *d) {
  struct gpio_chip *gc = (struct gpio_chip *)irq_data_get_chip_data(d);
  gc->irq.irq_disable(d);
  gpiochip_disable_irq(gc, (unsigned int)d->hwirq);
}

// Edits the driver's irq_chip in place: original callbacks move into gc->irq and the wrappers take
// their slots. Disable is preferred to mask, and enable to unmask, so a driver with just chip_mask
// and chip_unmask gets those two wrapped while irq_enable and irq_disable stay null.
void gpio_wrap_irq_chip(struct gpio_chip *gc) {
  struct irq_chip *irqchip = gc->irq.chip;
  if (!irqchip->chip_request_resources && !irqchip->chip_release_resources) {
    irqchip->chip_request_resources = gpiochip_irq_reqres;
    irqchip->chip_release_resources = gpiochip_irq_relres;
  }
  if (WARN_ON(gc->irq.irq_enable)) return;
  // A wrapper already in place means that another gpio_chip wrapped this same irq_chip. Wrapping
  // again would save the wrapper as the original callback, and it would then call itself without
  // end.
  if (irqchip->chip_enable == gpiochip_irq_enable || irqchip->chip_mask == gpiochip_irq_mask) {
    chip_info(gc, "detected irqchip that is shared with multiple gpiochips: please fix the driver.\n");
    return;
  }
  if (irqchip->chip_disable) {
    gc->irq.irq_disable = irqchip->chip_disable;
    irqchip->chip_disable = gpiochip_irq_disable;
  } else {
    gc->irq.irq_mask = irqchip->chip_mask;
    irqchip->chip_mask = gpiochip_irq_mask;
  }
  if (irqchip->chip_enable) {
    gc->irq.irq_enable = irqchip->chip_enable;
    irqchip->chip_enable = gpiochip_irq_enable;
  } else {
    gc->irq.irq_unmask = irqchip->chip_unmask;
    irqchip->chip_unmask = gpiochip_irq_unmask;
  }
  gc->irq.wrapped = true;
}

void gpio_unwrap_irq_chip(struct gpio_chip *gc) {
  struct irq_chip *irqchip = gc->irq.chip;
  // A chip sharing another chip's irq_chip wrapped nothing and restores nothing.
  if (!gc->irq.wrapped) return;
  gc->irq.wrapped = false;
  if (irqchip->chip_request_resources == gpiochip_irq_reqres) {
    irqchip->chip_request_resources = nullptr;
    irqchip->chip_release_resources = nullptr;
  }
  if (irqchip->chip_disable == gpiochip_irq_disable) irqchip->chip_disable = gc->irq.irq_disable;
  // A non-null irq_disable tells that chip_disable was the wrapped slot; irq_mask was then not
  // saved, and restoring it would overwrite chip_mask with null. The irq_enable test for
  // chip_unmask works the same way.
  if (irqchip->chip_mask == gpiochip_irq_mask && !gc->irq.irq_disable) irqchip->chip_mask = gc->irq.irq_mask;
  if (irqchip->chip_enable == gpiochip_irq_enable) irqchip->chip_enable = gc->irq.irq_enable;
  if (irqchip->chip_unmask == gpiochip_irq_unmask && !gc->irq.irq_enable) irqchip->chip_unmask = gc->irq.irq_unmask;
  // Clearing the saved pointers lets the chip be wrapped again, as gpio_wrap_irq_chip warns and
  // gives up while irq_enable is set.
  gc->irq.irq_enable = nullptr;
  gc->irq.irq_disable = nullptr;
  gc->irq.irq_unmask = nullptr;
  gc->irq.irq_mask = nullptr;
}

}  // namespace

// ---- mapping ------------------------------------------------------------------------------------------

int gpiochip_irq_map(struct irq_domain *d, unsigned int irq, unsigned long hwirq) {
  struct gpio_chip *gc = (struct gpio_chip *)d->host_data;
  if (!gpiochip_irqchip_irq_valid(gc, (unsigned int)hwirq)) return -ENXIO;
  irq_set_chip_data(irq, gc);
  irq_set_chip_and_handler(irq, gc->irq.chip, gc->irq.handler);
  if (gc->irq.threaded) irq_set_status_flags(irq, IRQ_NESTED);
  irq_set_status_flags(irq, IRQ_NOPROBE);
  int ret = 0;
  // A single parent serves all lines; otherwise the optional map gives the parent of each line,
  // indexed by hwirq. With several parents and no map, none is recorded and the mapping still
  // succeeds.
  if (gc->irq.num_parents == 1)
    ret = irq_set_parent(irq, gc->irq.parents[0]);
  else if (gc->irq.map)
    ret = irq_set_parent(irq, gc->irq.map[hwirq]);
  if (ret < 0) return ret;
  // The trigger comes last because setting it calls into the irq_chip, which must be attached by
  // then. Zero leaves the trigger untouched.
  if (gc->irq.default_type) irq_set_irq_type(irq, gc->irq.default_type);
  return 0;
}
EXPORT_SYMBOL(gpiochip_irq_map);

void gpiochip_irq_unmap(struct irq_domain *d, unsigned int irq) {
  struct gpio_chip *gc = (struct gpio_chip *)d->host_data;
  if (gc->irq.threaded) irq_clear_status_flags(irq, IRQ_NESTED);
  irq_set_chip_and_handler(irq, nullptr, nullptr);
  irq_set_chip_data(irq, nullptr);
}
EXPORT_SYMBOL(gpiochip_irq_unmap);

// Locks the line when the core activates the interrupt; the error for a line set as output is
// passed back, so the activation fails.
int gpiochip_irq_domain_activate(struct irq_domain *d, struct irq_data *data, bool) {
  return gpiochip_lock_as_irq((struct gpio_chip *)d->host_data, (unsigned int)data->hwirq);
}
EXPORT_SYMBOL(gpiochip_irq_domain_activate);

void gpiochip_irq_domain_deactivate(struct irq_domain *d, struct irq_data *data) {
  gpiochip_unlock_as_irq((struct gpio_chip *)d->host_data, (unsigned int)data->hwirq);
}
EXPORT_SYMBOL(gpiochip_irq_domain_deactivate);

namespace {

int gpiochip_irq_xlate(struct irq_domain *d, const void *node, const u32 *cells, unsigned int count,
                       unsigned long *hwirq, unsigned int *type) {
  return irq_domain_xlate_twocell(d, node, cells, count, hwirq, type);
}

// Serves the simple domain when the driver gives no domain_ops, and the domain made by
// gpiochip_irqchip_add_key. Map and unmap expect the gpio_chip as host_data.
const struct irq_domain_callbacks gpiochip_domain_ops = {
    .map = gpiochip_irq_map, .unmap = gpiochip_irq_unmap, .map_specifier = gpiochip_irq_xlate};

unsigned int identity_child_hwirq(struct gpio_chip *, unsigned int offset) { return offset; }

int hierarchy_translate(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type) {
  if (!is_irqchip_fwnode(fwspec->fwnode)) return -EINVAL;
  if (fwspec->param_count != 2) return -EINVAL;
  WARN_ON(*type == 0 && fwspec->param[1] == 0);
  return irq_domain_translate_twocell(d, fwspec, hwirq, type);
}

// Allocates one interrupt through both levels: the specifier is translated to a hwirq and trigger,
// the driver turns these into the parent's pair, and the parent domain is then asked with a
// specifier from make_parent_spec. The data argument must point to an irq_fwspec, as
// gpio_add_hierarchy passes it.
int hierarchy_alloc(struct irq_domain *d, unsigned int irq, unsigned int nr_irqs, void *data) {
  struct gpio_chip *gc = (struct gpio_chip *)d->host_data;
  struct irq_fwspec *fwspec = (struct irq_fwspec *)data;
  unsigned long hwirq;
  unsigned int type = 0, parent_hwirq = 0, parent_type = 0;
  WARN_ON(nr_irqs != 1);
  int ret = gc->irq.hierarchy_domain_ops.translate(d, fwspec, &hwirq, &type);
  if (ret) return ret;
  ret = gc->irq.translate_to_parent(gc, (unsigned int)hwirq, type, &parent_hwirq, &parent_type);
  if (ret) {
    chip_err(gc, "can't look up hwirq %lu\n", hwirq);
    return ret;
  }
  irq_domain_set_info(d, irq, hwirq, gc->irq.chip, gc, gc->irq.handler, nullptr, nullptr);
  irq_clear_status_flags(irq, IRQ_NOPROBE);
  void *parent_arg = gc->irq.make_parent_spec(gc, parent_hwirq, parent_type);
  if (!parent_arg) return -ENOMEM;
  ret = irq_domain_alloc_irqs_parent(d, irq, 1, parent_arg);
  // An MSI parent may have allocated its interrupt already, so -EEXIST from it counts as success;
  // from another kind of parent it stays an error.
  if (ret == -EEXIST && (d->parent->flags & IRQ_DOMAIN_FLAG_MSI)) ret = 0;
  if (ret) chip_err(gc, "failed to allocate parent hwirq %d for hwirq %lu\n", (int)parent_hwirq, hwirq);
  // The parent specifier is freed on success and failure alike, so a driver's make_parent_spec has
  // to return memory that kfree accepts.
  kfree(parent_arg);
  return ret;
}

// Fills in default callbacks, creates the child domain under parent_domain and, for an irqchip
// node, allocates the interrupts of the valid lines up front. translate_to_parent and fwnode have
// no default, hence the early -EINVAL.
int gpio_add_hierarchy(struct gpio_chip *gc) {
  struct gpio_irq_block *b = &gc->irq;
  if (!b->translate_to_parent || !b->fwnode) {
    chip_err(gc, "missing irqdomain vital data\n");
    return -EINVAL;
  }
  if (!b->line_to_child_hwirq) b->line_to_child_hwirq = identity_child_hwirq;
  if (!b->make_parent_spec) b->make_parent_spec = gpiochip_populate_parent_fwspec_twocell;
  b->hierarchy_domain_ops.activate = gpiochip_irq_domain_activate;
  b->hierarchy_domain_ops.deactivate = gpiochip_irq_domain_deactivate;
  b->hierarchy_domain_ops.alloc = hierarchy_alloc;
  b->hierarchy_domain_ops.free = irq_domain_free_irqs_common;
  if (!b->hierarchy_domain_ops.translate) b->hierarchy_domain_ops.translate = hierarchy_translate;
  b->domain = irq_domain_create_hierarchy(b->parent_domain, 0, gc->ngpio, b->fwnode, &b->hierarchy_domain_ops, gc);
  if (!b->domain) return -ENOMEM;
  if (!is_irqchip_fwnode(b->fwnode)) {
    chip_err(gc, "%s unknown fwnode type proceed anyway\n", "gpiochip_set_hierarchical_irqchip");
    return 0;
  }
  for (unsigned int i = 0; i < gc->ngpio; i++) {
    unsigned int parent_hwirq, parent_type;
    if (!gpiochip_irqchip_irq_valid(gc, i)) continue;
    // A line that the driver cannot translate to a parent interrupt is logged and skipped, so it
    // does not fail the whole chip.
    int ret = b->translate_to_parent(gc, i, IRQ_TYPE_RISING, &parent_hwirq, &parent_type);
    if (ret) {
      chip_err(gc, "skip set-up on hwirq %d\n", (int)i);
      continue;
    }
    struct irq_fwspec spec = {};
    spec.fwnode = b->fwnode;
    spec.param_count = 2;
    spec.param[0] = b->line_to_child_hwirq(gc, i);
    spec.param[1] = IRQ_TYPE_RISING;
    ret = irq_domain_alloc_irqs(b->domain, 1, -1, &spec);
    if (ret < 0)
      chip_err(gc, "can not allocate irq for GPIO line %d parent hwirq %d in hierarchy domain: %d\n", (int)i,
               (int)parent_hwirq, ret);
  }
  return 0;
}

// Gives -EPROBE_DEFER until set-up has finished and -ENXIO for a line that cannot interrupt. A
// simple domain maps the offset itself, while a hierarchical one needs a specifier, because its
// allocation runs through translate and the parent domain.
int gpio_chip_to_irq(struct gpio_chip *gc, unsigned int offset) {
  struct irq_domain *domain = gc->irq.domain;
  if (!gc->irq.initialized) return -EPROBE_DEFER;
  if (!gpiochip_irqchip_irq_valid(gc, offset)) return -ENXIO;
  if (domain->flags & IRQ_DOMAIN_FLAG_HIERARCHY && gc->irq.parent_domain) {
    struct irq_fwspec spec = {};
    spec.fwnode = domain->fwnode;
    spec.param_count = 2;
    spec.param[0] = gc->irq.line_to_child_hwirq(gc, offset);
    spec.param[1] = 0;
    return (int)irq_create_fwspec_mapping(&spec);
  }
  return (int)irq_create_mapping(domain, offset);
}

}  // namespace

// The caller owns the returned memory; null means that the allocation failed, which
// hierarchy_alloc turns into -ENOMEM. parent_domain must be set, as its fwnode is read here.
void *gpiochip_populate_parent_fwspec_twocell(struct gpio_chip *gc, unsigned int parent_hwirq,
                                              unsigned int parent_type) {
  struct irq_fwspec *spec = (struct irq_fwspec *)kzalloc(sizeof(*spec), GFP_KERNEL);
  if (!spec) return nullptr;
  spec->fwnode = gc->irq.parent_domain->fwnode;
  spec->param_count = 2;
  spec->param[0] = parent_hwirq;
  spec->param[1] = parent_type;
  return spec;
}
EXPORT_SYMBOL(gpiochip_populate_parent_fwspec_twocell);

// For parents that read four cells, with the hwirq in cell 1 and the trigger in cell 3: hwirq 37
// with trigger 4 gives {0, 37, 0, 4}.
void *gpiochip_populate_parent_fwspec_fourcell(struct gpio_chip *gc, unsigned int parent_hwirq,
                                               unsigned int parent_type) {
  struct irq_fwspec *spec = (struct irq_fwspec *)kzalloc(sizeof(*spec), GFP_KERNEL);
  if (!spec) return nullptr;
  spec->fwnode = gc->irq.parent_domain->fwnode;
  spec->param_count = 4;
  spec->param[0] = 0;
  spec->param[1] = parent_hwirq;
  spec->param[2] = 0;
  spec->param[3] = parent_type;
  return spec;
}
EXPORT_SYMBOL(gpiochip_populate_parent_fwspec_fourcell);

// ---- set-up and removal ---------------------------------------------------------------------------------

int gpio_add_irq_block(struct gpio_chip *gc, void *lock_key, void *request_key) {
  struct gpio_irq_block *b = &gc->irq;
  if (!b->chip) return 0;
  // Chained handlers run in hard interrupt context, where a chip that has to sleep for register
  // access cannot be served.
  if (b->chained_handler && gc->can_sleep) {
    chip_err(gc, "you cannot have chained interrupts on a chip that may sleep\n");
    return -EINVAL;
  }
  unsigned int type = b->default_type;
  // The parent test must come first, as parent_acpi_handle follows the companion unchecked. A
  // default trigger is dropped for such chips, and the resulting zero makes gpiochip_irq_map leave
  // the trigger alone.
  if (parent_has_acpi(gc) && type != 0) {
    acpi_handle_printk(KERN_WARNING, parent_acpi_handle(gc), "Ignoring %u default trigger\n", type);
    type = 0;
  }
  gc->to_irq = gpio_chip_to_irq;
  // Stored before a domain exists, since gpiochip_irq_map reads default_type and may run as soon
  // as there is one.
  b->default_type = type;
  b->lock_key = lock_key;
  b->request_key = request_key;
  if (b->parent_domain) {
    int ret = gpio_add_hierarchy(gc);
    if (ret) return ret;
  } else {
    b->domain = irq_domain_add_simple(nullptr, gc->ngpio, b->first, b->domain_ops ? b->domain_ops : &gpiochip_domain_ops,
                                      gc);
    if (!b->domain) return -EINVAL;
  }
  if (b->chained_handler) {
    void *data = b->chained_handler_data ? b->chained_handler_data : gc;
    for (unsigned int i = 0; i < b->num_parents; i++)
      irq_set_chained_handler_and_data(b->parents[i], b->chained_handler, data);
  }
  gpio_wrap_irq_chip(gc);
  // The release store makes the domain, callbacks and to_irq written above visible before the
  // flag. ACPI interrupts are requested afterwards, so a to_irq lookup made from there is not
  // answered with -EPROBE_DEFER.
  __atomic_store_n(&b->initialized, true, __ATOMIC_RELEASE);
  acpi_gpiochip_request_interrupts(gc);
  return 0;
}

// Takes the block apart in order: ACPI users, then the chained handlers on the parents, then
// mappings and domain, and the irq_chip wrappers once no mapping uses them. The checks on irqchip
// also cover a chip with a domain but no irq_chip, as gpiochip_irqchip_add_domain can leave it.
void gpio_remove_irq_block(struct gpio_chip *gc) {
  struct gpio_irq_block *b = &gc->irq;
  struct irq_chip *irqchip = b->chip;
  if (irqchip) acpi_gpiochip_free_interrupts(gc);
  if (irqchip && b->chained_handler) {
    for (unsigned int i = 0; i < b->num_parents; i++) irq_set_chained_handler_and_data(b->parents[i], nullptr, nullptr);
  }
  if (b->domain) {
    // Mappings are disposed before irq_domain_remove, which expects an empty domain.
    // irq_find_mapping gives 0 for a line without a mapping.
    for (unsigned int offset = 0; offset < gc->ngpio; offset++) {
      if (!gpiochip_irqchip_irq_valid(gc, offset)) continue;
      unsigned int irq = irq_find_mapping(b->domain, offset);
      if (irq) irq_dispose_mapping(irq);
    }
    irq_domain_remove(b->domain);
    b->domain = nullptr;
  }
  if (irqchip) gpio_unwrap_irq_chip(gc);
  b->initialized = false;
  b->chip = nullptr;
  bitmap_free(b->valid_mask);
  b->valid_mask = nullptr;
}

// ---- legacy set-up after registration ---------------------------------------------------------------------

int gpiochip_irqchip_add_key(struct gpio_chip *gc, struct irq_chip *irqchip, unsigned int first_irq,
                             irq_flow_handler_t handler, unsigned int type, bool threaded, void *lock_key,
                             void *request_key) {
  if (!gc || !irqchip) return -EINVAL;
  if (!gc->parent) {
    chip_err(gc, "missing gpiochip .dev parent pointer\n");
    return -EINVAL;
  }
  gc->irq.threaded = threaded;
  if (parent_has_acpi(gc) && type) {
    acpi_handle_printk(KERN_WARNING, parent_acpi_handle(gc), "Ignoring %d default trigger\n", (int)type);
    type = 0;
  }
  gc->irq.chip = irqchip;
  gc->irq.handler = handler;
  gc->irq.default_type = type;
  gc->to_irq = gpio_chip_to_irq;
  gc->irq.lock_key = lock_key;
  gc->irq.request_key = request_key;
  // The fields that gpiochip_irq_map reads are filled in above, because a nonzero first_irq can
  // map lines while the domain is being added.
  gc->irq.domain = irq_domain_add_simple(nullptr, gc->ngpio, first_irq, &gpiochip_domain_ops, gc);
  if (!gc->irq.domain) {
    // With no irq_chip recorded, a later gpio_remove_irq_block skips the ACPI and unwrapping
    // steps.
    gc->irq.chip = nullptr;
    return -EINVAL;
  }
  gpio_wrap_irq_chip(gc);
  __atomic_store_n(&gc->irq.initialized, true, __ATOMIC_RELEASE);
  acpi_gpiochip_request_interrupts(gc);
  return 0;
}
EXPORT_SYMBOL(gpiochip_irqchip_add_key);

// For a driver that builds its own domain: no irq_chip is set and nothing is wrapped. The chip
// takes the domain over, as gpio_remove_irq_block disposes its mappings and removes it.
int gpiochip_irqchip_add_domain(struct gpio_chip *gc, struct irq_domain *domain) {
  if (!domain) return -EINVAL;
  gc->to_irq = gpio_chip_to_irq;
  gc->irq.domain = domain;
  __atomic_store_n(&gc->irq.initialized, true, __ATOMIC_RELEASE);
  return 0;
}
EXPORT_SYMBOL(gpiochip_irqchip_add_domain);

void gpiochip_set_nested_irqchip(struct gpio_chip *gc, struct irq_chip *, unsigned int) {
  if (!gc->irq.domain) chip_err(gc, "called %s before setting up irqchip\n", "gpiochip_set_cascaded_irqchip");
}
EXPORT_SYMBOL(gpiochip_set_nested_irqchip);
