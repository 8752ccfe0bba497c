// Chips and flow handling: the built-in chips, installing chips and flow
// handlers, the line start/stop/enable/disable/mask helpers, the level and
// simple flow handlers, and the resend check.  Only the flow handlers that
// the 8259 lines need exist so far (level, plus simple for software lines).
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/once.h"

// ---------------------------------------------------------------------------
// Built-in chips.

static unsigned int chip_noop_startup(struct irq_data *) { return 0; }
static void chip_noop(struct irq_data *) {}

void ack_bad_irq(unsigned int irq);
void irq_report_bad(struct irq_desc *desc);

// An interrupt on a line without a real chip: report it as bad.
static void chip_none_ack(struct irq_data *data) {
  struct irq_desc *desc = irq_to_desc(data->irq);
  if (desc) irq_report_bad(desc);
  ack_bad_irq(data->irq);
}

struct irq_chip irq_chip_none = {
    .name = "none",
    .chip_startup = chip_noop_startup,
    .chip_shutdown = chip_noop,
    .chip_enable = chip_noop,
    .chip_disable = chip_noop,
    .chip_ack = chip_none_ack,
    .flags = CHIPF_NO_WAKE_CALL,
};

struct irq_chip dummy_irq_chip = {
    .name = "dummy",
    .chip_startup = chip_noop_startup,
    .chip_shutdown = chip_noop,
    .chip_enable = chip_noop,
    .chip_disable = chip_noop,
    .chip_ack = chip_noop,
    .chip_mask = chip_noop,
    .chip_unmask = chip_noop,
    .flags = CHIPF_NO_WAKE_CALL,
};

struct irq_domain *default_irq_domain;

// ---------------------------------------------------------------------------
// Domain activation of a line: every level from the lowest up.

static int irq_domain_activate_level(struct irq_data *data, bool reserve) {
  if (!data) return 0;
  int ret = irq_domain_activate_level(data->parent_data, reserve);
  if (ret) return ret;
  struct irq_domain *domain = data->domain;
  if (domain && domain->ops && domain->ops->activate) {
    ret = domain->ops->activate(domain, data, reserve);
    if (ret && data->parent_data) {
      struct irq_domain *pd = data->parent_data->domain;
      if (pd && pd->ops && pd->ops->deactivate) pd->ops->deactivate(pd, data->parent_data);
    }
  }
  return ret;
}

static void irq_domain_deactivate_level(struct irq_data *data) {
  if (!data) return;
  struct irq_domain *domain = data->domain;
  if (domain && domain->ops && domain->ops->deactivate) domain->ops->deactivate(domain, data);
  irq_domain_deactivate_level(data->parent_data);
}

int irq_domain_activate_line(struct irq_data *data, bool reserve) {
  if (irqd_test(data, IRQL_ACTIVATED)) return 0;
  int ret = irq_domain_activate_level(data, reserve);
  if (!ret) irqd_set(data, IRQL_ACTIVATED);
  return ret;
}

void irq_domain_deactivate_line(struct irq_data *data) {
  if (!irqd_test(data, IRQL_ACTIVATED)) return;
  irq_domain_deactivate_level(data);
  irqd_clear(data, IRQL_ACTIVATED);
}

// ---------------------------------------------------------------------------
// Installing chips and handlers.

int irq_set_chip(unsigned int irq, struct irq_chip *chip) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  unsigned long flags = irq_desc_lock(desc);
  desc->irq_data.chip = chip ? chip : &irq_chip_none;
  irq_desc_unlock(desc, flags);
  return 0;
}

int irq_set_handler_data(unsigned int irq, void *data) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  desc->irq_common_data.handler_data = data;
  return 0;
}

int irq_set_chip_data(unsigned int irq, void *data) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  desc->irq_data.chip_data = data;
  return 0;
}

struct irq_data *irq_get_irq_data(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  return desc ? &desc->irq_data : nullptr;
}

int irq_set_irq_type(unsigned int irq, unsigned int type) {
  unsigned long flags;
  struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, true);
  if (!desc) return -EINVAL;
  int ret = irq_set_trigger(desc, type);
  irq_put_desc_busunlock(desc, flags);
  return ret;
}

void irq_modify_status(unsigned int irq, u32 clear, u32 set) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  unsigned long flags = irq_desc_lock(desc);
  WARN_ON_ONCE((set & IRQ_NOAUTOEN) && desc->depth == 0);
  desc->status = (desc->status & ~(clear & IRQ_SETTINGS_MASK)) | (set & IRQ_SETTINGS_MASK);
  u32 *state = &desc->irq_common_data.state;
  u32 trigger = *state & IRQL_TRIGGER_MASK;
  *state &= ~(IRQL_NOBALANCE | IRQL_PERCPU | IRQL_TRIGGER_MASK | IRQL_LEVEL | IRQL_MOVE_PROCCTX);
  if (desc->status & IRQ_NOBALANCE) *state |= IRQL_NOBALANCE;
  if (desc->status & IRQ_PER_CPU) *state |= IRQL_PERCPU;
  if (desc->status & IRQ_MOVE_PROCCTX) *state |= IRQL_MOVE_PROCCTX;
  if (desc->status & IRQ_LEVEL) *state |= IRQL_LEVEL;
  u32 type = desc->status & IRQ_TYPE_SENSE_MASK;
  *state |= type ? type : trigger;
  irq_desc_unlock(desc, flags);
}

static void irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, bool is_chained,
                               const char *name) {
  if (!handle) {
    handle = handle_bad_irq;
  } else {
    struct irq_data *data = &desc->irq_data;
    while (data && data->chip == &irq_chip_none) data = data->parent_data;
    if (WARN_ON(!data)) return;
    if (WARN_ON(is_chained && data != &desc->irq_data)) return;
  }
  if (handle == handle_bad_irq) {
    if (desc->irq_data.chip != &irq_chip_none) irq_line_mask_ack(desc);
    desc->irq_common_data.state |= IRQL_DISABLED;
    if (is_chained) desc->action = nullptr;
    desc->depth = 1;
  }
  desc->handle_irq = handle;
  desc->name = name;
  // Chained (demultiplexing) handlers come with the chained-interrupt
  // support; no controller of this machine uses one yet.
  WARN_ON_ONCE(is_chained && handle != handle_bad_irq);
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, bool is_chained, const char *name) {
  unsigned long flags;
  struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, false);
  if (!desc) return;
  irq_do_set_handler(desc, handle, is_chained, name);
  irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name) {
  irq_set_chip(irq, chip);
  __irq_set_handler(irq, handle, false, name);
}

int irq_chip_power_up(struct irq_data *) { return 0; }
void irq_chip_power_down(struct irq_data *) {}

// ---------------------------------------------------------------------------
// Line state helpers.

static inline u32 *line_state(struct irq_desc *desc) { return &desc->irq_common_data.state; }

void irq_line_mask(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (!irq_desc_masked(desc) && chip->chip_mask) {
    chip->chip_mask(&desc->irq_data);
    *line_state(desc) |= IRQL_MASKED;
  }
}

void irq_line_unmask(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (irq_desc_masked(desc) && chip->chip_unmask) {
    chip->chip_unmask(&desc->irq_data);
    *line_state(desc) &= ~IRQL_MASKED;
  }
}

void irq_line_mask_ack(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->chip_mask_ack) {
    chip->chip_mask_ack(&desc->irq_data);
    *line_state(desc) |= IRQL_MASKED;
  } else {
    irq_line_mask(desc);
    if (chip->chip_ack) chip->chip_ack(&desc->irq_data);
  }
}

void irq_line_enable(struct irq_desc *desc) {
  if (!irq_desc_disabled(desc)) {
    irq_line_unmask(desc);
    return;
  }
  *line_state(desc) &= ~IRQL_DISABLED;
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->chip_enable) {
    chip->chip_enable(&desc->irq_data);
    *line_state(desc) &= ~IRQL_MASKED;
  } else {
    irq_line_unmask(desc);
  }
}

// Lazy: the line stays unmasked in hardware until its next interrupt, which
// the flow handler marks pending and masks, unless the line asks for eager
// disabling.
static void irq_line_disable_masking(struct irq_desc *desc, bool mask) {
  if (irq_desc_disabled(desc)) {
    if (mask) irq_line_mask(desc);
    return;
  }
  *line_state(desc) |= IRQL_DISABLED;
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->chip_disable) {
    chip->chip_disable(&desc->irq_data);
    *line_state(desc) |= IRQL_MASKED;
  } else if (mask) {
    irq_line_mask(desc);
  }
}

void irq_line_disable(struct irq_desc *desc) {
  irq_line_disable_masking(desc, (desc->status & IRQ_EAGER_DISABLE) != 0);
}

int irq_line_start(struct irq_desc *desc, bool resend, bool force) {
  int ret = 0;
  desc->depth = 0;
  if (*line_state(desc) & IRQL_STARTED) {
    irq_line_enable(desc);
  } else {
    WARN_ON_ONCE(!(*line_state(desc) & IRQL_ACTIVATED));
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->chip_startup) {
      ret = (int)chip->chip_startup(&desc->irq_data);
      *line_state(desc) &= ~(IRQL_DISABLED | IRQL_MASKED);
    } else {
      irq_line_enable(desc);
    }
    *line_state(desc) |= IRQL_STARTED;
  }
  if (resend) irq_check_resend(desc, false);
  return ret;
}

int irq_line_activate(struct irq_desc *desc) {
  if (*line_state(desc) & IRQL_MANAGED) return 0;
  return irq_domain_activate_line(&desc->irq_data, false);
}

int irq_line_activate_start(struct irq_desc *desc, bool resend) {
  if (WARN_ON(irq_line_activate(desc))) return 0;
  return irq_line_start(desc, resend, true);
}

void irq_line_stop(struct irq_desc *desc) {
  if (!(*line_state(desc) & IRQL_STARTED)) return;
  desc->depth = 1;
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->chip_shutdown) {
    chip->chip_shutdown(&desc->irq_data);
    *line_state(desc) |= IRQL_DISABLED | IRQL_MASKED;
  } else {
    irq_line_disable_masking(desc, true);
  }
  *line_state(desc) &= ~IRQL_STARTED;
}

void irq_line_stop_deactivate(struct irq_desc *desc) {
  irq_line_stop(desc);
  irq_domain_deactivate_line(&desc->irq_data);
}

// Resend of an interrupt that arrived while the line could not take it.
// Level lines are raised again by the hardware; an edge line is re-raised
// by its chip.  The software resend (a tasklet replaying the line) comes
// with the edge flow handler: until then an edge that the chip cannot
// re-raise stays pending.
int irq_check_resend(struct irq_desc *desc, bool inject) {
  if (desc->status & IRQ_LEVEL) {
    desc->istate &= ~IRQS_PENDING;
    return -EINVAL;
  }
  if (desc->istate & IRQS_REPLAY) return -EBUSY;
  if (!(desc->istate & IRQS_PENDING) && !inject) return 0;
  desc->istate &= ~IRQS_PENDING;
  struct irq_chip *chip = desc->irq_data.chip;
  int done = 0;
  if (chip->chip_retrigger) {
    done = chip->chip_retrigger(&desc->irq_data);
  } else {
    for (struct irq_data *d = desc->irq_data.parent_data; d && !done; d = d->parent_data)
      if (d->chip && d->chip->chip_retrigger) done = d->chip->chip_retrigger(d);
  }
  if (!done) {
    desc->istate |= IRQS_PENDING;
    return -ENOSYS;
  }
  desc->istate |= IRQS_REPLAY;
  return 0;
}

// ---------------------------------------------------------------------------
// Flow handlers.

// May the actions run now?  Not while they already run (one CPU: only a
// poll of the line by spurious recovery could be under way).
static bool irq_line_may_run(struct irq_desc *desc) {
  if (!(*line_state(desc) & (IRQL_RUNNING | IRQL_WAKE_ARMED))) return true;
  if (desc->istate & IRQS_POLLING)
    WARN_ONCE(1, "irq poll in progress on cpu %d for irq %d\n", 0, desc->irq_data.irq);
  return false;
}

// Unmask after handling when the line is enabled, masked, and no one-shot
// thread still has to run.
static void irq_cond_unmask(struct irq_desc *desc) {
  if (!irq_desc_disabled(desc) && irq_desc_masked(desc) && !desc->threads_oneshot)
    irq_line_unmask(desc);
}

void handle_level_irq(struct irq_desc *desc) {
  unsigned long flags = irq_desc_lock(desc);
  irq_line_mask_ack(desc);
  if (!irq_line_may_run(desc)) goto out;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (!desc->action || irq_desc_disabled(desc)) {
    desc->istate |= IRQS_PENDING;
    goto out;
  }
  irq_desc_count(desc);
  irq_handle_event(desc);
  irq_cond_unmask(desc);
out:
  irq_desc_unlock(desc, flags);
}

void handle_simple_irq(struct irq_desc *desc) {
  unsigned long flags = irq_desc_lock(desc);
  if (!irq_line_may_run(desc)) goto out;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (!desc->action || irq_desc_disabled(desc)) {
    desc->istate |= IRQS_PENDING;
    goto out;
  }
  irq_desc_count(desc);
  irq_handle_event(desc);
out:
  irq_desc_unlock(desc, flags);
}
