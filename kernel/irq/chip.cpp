// Chips and flow handling: the built-in chips, installing chips and flow
// handlers (chained ones too), the line start/stop/enable/disable/mask
// helpers, the flow handlers, the helpers that forward chip operations to
// the parent level of a hierarchy, and the resend of lost edges.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/once.h"
#include "nolvo/percpu.h"
#include "nolvo/softirq.h"

// ---------------------------------------------------------------------------
// Built-in chips.

static unsigned int chip_noop_startup(struct irq_data *) { return 0; }
static void chip_noop(struct irq_data *) {}

void ack_bad_irq(unsigned int irq);
void irq_report_bad(struct irq_desc *desc);

// An interrupt on a line without a real chip: report it as bad.
static void chip_none_ack(struct irq_data *data) {
  // The descriptor may be missing, so the detailed report depends on the lookup, while ack_bad_irq
  // gets the bare number either way.
  struct irq_desc *desc = irq_to_desc(data->irq);
  if (desc) irq_report_bad(desc);
  ack_bad_irq(data->irq);
}

// Besides being a chip, this object is a marker: irq_do_set_handler compares chip pointers with
// its address to tell that a level has no real chip. It has no mask or unmask operation, so
// irq_line_mask leaves a line on it unmarked.
struct irq_chip irq_chip_none = {
    .name = "none",
    .chip_startup = chip_noop_startup,
    .chip_shutdown = chip_noop,
    .chip_enable = chip_noop,
    .chip_disable = chip_noop,
    .chip_ack = chip_none_ack,
    .flags = CHIPF_NO_WAKE_CALL,
};

// For lines that need no hardware access. Its address differs from irq_chip_none, so flow handlers
// can be installed on it, and its empty mask operations let the helpers below keep IRQL_MASKED up
// to date as for a real chip.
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

// ---------------------------------------------------------------------------
// Installing chips and handlers.

int irq_set_chip(unsigned int irq, struct irq_chip *chip) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  unsigned long flags = irq_desc_lock(desc);
  // A null chip becomes the placeholder, because the helpers and flow handlers below read the
  // chip's fields without testing the pointer.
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

// Chip data sits in irq_data, which each level of a hierarchy has for itself; this sets the one
// embedded in the descriptor. Handler data sits in the descriptor's common part instead.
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

// Clearing comes before setting, so a bit named in both masks ends up set, and bits outside
// IRQ_SETTINGS_MASK are left alone. With clear = IRQ_LEVEL | IRQ_NOPROBE and set = IRQ_LEVEL,
// IRQ_NOPROBE goes and IRQ_LEVEL stays.
void irq_modify_status(unsigned int irq, u32 clear, u32 set) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  unsigned long flags = irq_desc_lock(desc);
  // Depth 0 means the line is already enabled, so asking now that it not be enabled automatically
  // comes too late.
  WARN_ON_ONCE((set & IRQ_NOAUTOEN) && desc->depth == 0);
  desc->status = (desc->status & ~(clear & IRQ_SETTINGS_MASK)) | (set & IRQ_SETTINGS_MASK);
  // The state bits mirror the settings and are rebuilt from desc->status. The trigger is saved
  // first, because the wipe removes it and the status may name no type; in that case the old
  // trigger is put back.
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

// The placeholder action of a line whose flow handler demultiplexes child
// lines: it keeps the line in use and is never meant to run.
static irqreturn_t chained_placeholder_handler(int irq, void *) {
  WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
  return IRQ_UNCLAIMED;
}

// One object shared by the chained lines. Its presence makes desc->action non-null, which the flow
// handlers and the autoprobe code take as a line in use.
struct irq_action chained_placeholder = {
    .handler = chained_placeholder_handler,
};

// Installs a flow handler, or takes one away when handle is null or handle_bad_irq. Both callers
// hold the descriptor through irq_get_desc_buslock, and the state, depth and action changes here
// rely on that.
static void irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, bool is_chained,
                               const char *name) {
  if (!handle) {
    handle = handle_bad_irq;
  } else {
    // Looks upward for the first level with a real chip. If the descriptor's own chip is the
    // placeholder but its parent has a real one, an ordinary handler is accepted; a chained one is
    // refused, since it is started right here through the descriptor's own chip. With no real chip
    // at any level nothing is installed.
    struct irq_data *data = &desc->irq_data;
    while (data && data->chip == &irq_chip_none) data = data->parent_data;
    if (WARN_ON(!data)) return;
    if (WARN_ON(is_chained && data != &desc->irq_data)) return;
  }
  // Taking the handler away silences the line first, then leaves it disabled at depth 1, so a
  // single enable would balance it. Masking is skipped for the placeholder chip, whose ack would
  // report a bad interrupt.
  if (handle == handle_bad_irq) {
    if (desc->irq_data.chip != &irq_chip_none) irq_line_mask_ack(desc);
    desc->irq_common_data.state |= IRQL_DISABLED;
    if (is_chained) desc->action = nullptr;
    desc->depth = 1;
  }
  desc->handle_irq = handle;
  desc->name = name;
  if (handle != handle_bad_irq && is_chained) {
    unsigned int type = irqd_get_trigger_type(&desc->irq_data);
    if (type != IRQ_TYPE_NONE) {
      irq_set_trigger(desc, type);
      // The handler is stored again so that whatever the trigger change may have left in
      // handle_irq does not replace the chained one.
      desc->handle_irq = handle;
    }
    // A chained line belongs to its demultiplexer, so it is closed to probing, to ordinary
    // requests and to threading. The settings and the placeholder action are in place before the
    // line starts, since it may fire at once.
    desc->status |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
    desc->action = &chained_placeholder;
    irq_line_activate_start(desc, true);
  }
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, bool is_chained, const char *name) {
  unsigned long flags;
  struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, false);
  if (!desc) return;
  irq_do_set_handler(desc, handle, is_chained, name);
  irq_put_desc_busunlock(desc, flags);
}

// The data is stored before the handler, under the same lock, because installing a chained handler
// starts the line and the handler may need its data for the very first interrupt.
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data) {
  unsigned long flags;
  struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, false);
  if (!desc) return;
  desc->irq_common_data.handler_data = data;
  irq_do_set_handler(desc, handle, true, nullptr);
  irq_put_desc_busunlock(desc, flags);
}

// The chip has to go first: irq_do_set_handler refuses a handler while no level has a real chip.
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

// The chip is called only when the recorded state says the line is unmasked, so repeated calls
// cost no hardware access. Without a chip_mask operation the flag stays clear, and the line still
// counts as unmasked.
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

// A combined operation is used even on a line already masked, since the acknowledge is still owed.
// In the separate form the mask precedes the acknowledge, so that a level input still asserted
// cannot interrupt again in between.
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

// Finishes a line kept masked for its thread. handle_fasteoi_irq withholds the end-of-interrupt
// from chips with CHIPF_EOI_AFTER_THREAD, so it is sent here, before the unmask.
void irq_line_unmask_after_thread(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  if ((chip->flags & CHIPF_EOI_AFTER_THREAD) && chip->chip_eoi) chip->chip_eoi(&desc->irq_data);
  irq_line_unmask(desc);
}

// A per-CPU line is tracked by one bit per processor in percpu_enabled. The line-wide disabled and
// masked flags are not touched, since they could not describe processors that differ.
void irq_line_enable_on_cpu(struct irq_desc *desc, unsigned int cpu) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->chip_enable)
    chip->chip_enable(&desc->irq_data);
  else if (chip->chip_unmask)
    chip->chip_unmask(&desc->irq_data);
  if (desc->percpu_enabled) set_bit(cpu, desc->percpu_enabled);
}

void irq_line_disable_on_cpu(struct irq_desc *desc, unsigned int cpu) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->chip_disable)
    chip->chip_disable(&desc->irq_data);
  else if (chip->chip_mask)
    chip->chip_mask(&desc->irq_data);
  if (desc->percpu_enabled) clear_bit(cpu, desc->percpu_enabled);
}

// An enabled line may still be masked, so it gets just the unmask. For a disabled one, chip_enable
// is taken to unmask as well, which is why IRQL_MASKED is cleared without calling irq_line_unmask.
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
    // A lazily disabled line may still be open in hardware; a caller that wants it masked gets
    // that here even though the line is already disabled.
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

// Resets the disable depth to 0 whatever it was. The result is that of chip_startup, or 0 if it
// was not called; probe_irq_on takes a nonzero value to mean that an interrupt was already
// pending.
int irq_line_start(struct irq_desc *desc, bool resend, bool force) {
  int ret = 0;
  desc->depth = 0;
  // chip_startup runs once per start; until irq_line_stop clears IRQL_STARTED, further calls just
  // enable the line.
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

// A managed line is skipped and reported as success, so its activation must come from elsewhere.
int irq_line_activate(struct irq_desc *desc) {
  if (*line_state(desc) & IRQL_MANAGED) return 0;
  return irq_domain_activate_line(&desc->irq_data, false);
}

// Activation must succeed before the line starts. On failure this warns, leaves the line stopped
// and returns 0, so the result does not tell the two apart.
int irq_line_activate_start(struct irq_desc *desc, bool resend) {
  if (WARN_ON(irq_line_activate(desc))) return 0;
  return irq_line_start(desc, resend, true);
}

// Does nothing on a line that is not started, so stopping twice is harmless. Without chip_shutdown
// the disable is forced to mask in hardware, because a lazily disabled line could still fire after
// the stop.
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

// The line is silenced before its domain resources are given back. Deactivation happens even if
// the line was not started, which undoes an activation that was never followed by a start.
void irq_line_stop_deactivate(struct irq_desc *desc) {
  irq_line_stop(desc);
  irq_domain_deactivate_line(&desc->irq_data);
}

// ---------------------------------------------------------------------------
// Resend of an interrupt that arrived while the line could not take it.
// Level lines are raised again by the hardware; an edge line is re-raised
// by its chip or, failing that, replayed by a tasklet.

static unsigned long irq_resend_bits[BITS_TO_LONGS(IRQ_BITMAP_SIZE)];
static struct tasklet irq_resend_tasklet;
static bool irq_resend_ready;

// Tasklet body: replays queued numbers, lowest first, searching from the start each time so that
// bits set meanwhile are found too. A number without a descriptor is dropped.
static void irq_resend_run(unsigned long) {
  for (;;) {
    unsigned long irq = find_first_bit(irq_resend_bits, (unsigned long)nr_irqs);
    if (irq >= (unsigned long)nr_irqs) break;
    // Cleared before the handler runs: a replay queued again during the handler then sets the bit
    // anew instead of being wiped afterwards.
    clear_bit(irq, irq_resend_bits);
    struct irq_desc *desc = irq_to_desc((unsigned int)irq);
    if (!desc) continue;
    // Flow handlers expect local interrupts off, as on a real interrupt. They take the descriptor
    // lock themselves, so it is not held here.
    unsigned long flags = arch_local_irq_save();
    desc->handle_irq(desc);
    arch_local_irq_restore(flags);
  }
}

// A freed number forgets its queued replay: the next owner of the number
// must not get it.
void irq_resend_forget(unsigned int irq) {
  if (irq < IRQ_BITMAP_SIZE) clear_bit(irq, irq_resend_bits);
}

// Callers set the bit in irq_resend_bits first, so the tasklet finds it when it runs. The tasklet
// is initialised on first use.
static void irq_resend_schedule(void) {
  if (!irq_resend_ready) {
    tasklet_init(&irq_resend_tasklet, irq_resend_run, 0);
    irq_resend_ready = true;
  }
  tasklet_schedule(&irq_resend_tasklet);
}

// Replays a pending interrupt, or with inject one that was not recorded. IRQS_REPLAY allows a
// single replay at a time: it stays set until a flow handler clears it, and until then calls on an
// edge line answer -EBUSY and keep the pending mark.
int irq_check_resend(struct irq_desc *desc, bool inject) {
  if (desc->status & IRQ_LEVEL) {
    desc->istate &= ~IRQS_PENDING;
    return -EINVAL;
  }
  if (desc->istate & IRQS_REPLAY) return -EBUSY;
  if (!(desc->istate & IRQS_PENDING) && !inject) return 0;
  desc->istate &= ~IRQS_PENDING;
  struct irq_chip *chip = desc->irq_data.chip;
  // The line's own chip is tried first, then its parents. Zero means that none could raise the
  // interrupt in hardware, and the software replay takes over.
  int done = chip->chip_retrigger ? chip->chip_retrigger(&desc->irq_data)
                                  : irq_chip_retrigger_hierarchy(&desc->irq_data);
  if (!done) {
    unsigned int irq = desc->irq_data.irq;
    if (desc->status & IRQ_NESTED) {
      if (!desc->parent_irq) return -EINVAL;
      irq = desc->parent_irq;
    }
    set_bit(irq, irq_resend_bits);
    irq_resend_schedule();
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

// The line is masked for the whole handling, because a level input stays asserted until the device
// is served and would interrupt again at once. On the early exits it stays masked until something
// enables it.
void handle_level_irq(struct irq_desc *desc) {
  unsigned long flags = irq_desc_lock(desc);
  irq_line_mask_ack(desc);
  if (!irq_line_may_run(desc)) goto out;
  // Clearing IRQS_WAITING is what tells the autoprobe code that the line fired. It has to come
  // before the action test, since a probed line has no action.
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

// The same checks as the level handler, but with no chip operation at all, for lines that need no
// masking or acknowledge of their own.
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

void handle_fasteoi_irq(struct irq_desc *desc) {
  unsigned long flags = irq_desc_lock(desc);
  struct irq_chip *chip = desc->irq_data.chip;
  if (!irq_line_may_run(desc)) goto out;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (!desc->action || irq_desc_disabled(desc)) {
    desc->istate |= IRQS_PENDING;
    // A disabled line may still be open in hardware, so the first interrupt that arrives masks it.
    irq_line_mask(desc);
    goto out;
  }
  irq_desc_count(desc);
  if (desc->istate & IRQS_KEEP_MASKED) irq_line_mask(desc);
  irq_handle_event(desc);
  // An ordinary line just gets its end-of-interrupt. One kept masked is also unmasked if it is
  // enabled and no thread is outstanding. Otherwise it stays masked, and the end-of-interrupt goes
  // out now unless the chip wants it after the thread.
  if (!(desc->istate & IRQS_KEEP_MASKED)) {
    if (chip->chip_eoi) chip->chip_eoi(&desc->irq_data);
  } else if (!irq_desc_disabled(desc) && irq_desc_masked(desc) && !desc->threads_oneshot) {
    if (chip->chip_eoi) chip->chip_eoi(&desc->irq_data);
    irq_line_unmask(desc);
  } else if (!(chip->flags & CHIPF_EOI_AFTER_THREAD)) {
    if (chip->chip_eoi) chip->chip_eoi(&desc->irq_data);
  }
  irq_desc_unlock(desc, flags);
  return;
out:
  // An interrupt that was not handled is still ended at the chip, except where
  // CHIPF_EOI_HANDLED_ONLY forbids it.
  if (!(chip->flags & CHIPF_EOI_HANDLED_ONLY) && chip->chip_eoi) chip->chip_eoi(&desc->irq_data);
  irq_desc_unlock(desc, flags);
}

void handle_edge_irq(struct irq_desc *desc) {
  unsigned long flags = irq_desc_lock(desc);
  struct irq_chip *chip = desc->irq_data.chip;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  // An edge is not repeated by the hardware, so one that cannot be handled now, even because the
  // actions are already running, is recorded as pending. The running loop below or a later resend
  // picks it up.
  if (!irq_line_may_run(desc) || irq_desc_disabled(desc) || !desc->action) {
    desc->istate |= IRQS_PENDING;
    irq_line_mask_ack(desc);
    goto out;
  }
  irq_desc_count(desc);
  if (chip->chip_ack) chip->chip_ack(&desc->irq_data);
  do {
    // Tested on each pass, since the action may have gone while the previous pass ran; the line is
    // then left masked.
    if (!desc->action) {
      irq_line_mask(desc);
      goto out;
    }
    // Another edge came while the actions ran: it was masked then, so
    // unmask before running them again.
    if ((desc->istate & IRQS_PENDING) && !irq_desc_disabled(desc) && irq_desc_masked(desc))
      irq_line_unmask(desc);
    irq_handle_event(desc);
  } while ((desc->istate & IRQS_PENDING) && !irq_desc_disabled(desc));
out:
  irq_desc_unlock(desc, flags);
}

// Leaves the interrupt out of the statistics. Because it bypasses irq_handle_event, it clears the
// pending mark and sets and clears the running mark itself.
void handle_untracked_irq(struct irq_desc *desc) {
  unsigned long flags = irq_desc_lock(desc);
  if (!irq_line_may_run(desc)) goto out;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (!desc->action || irq_desc_disabled(desc)) {
    desc->istate |= IRQS_PENDING;
    goto out;
  }
  desc->istate &= ~IRQS_PENDING;
  *line_state(desc) |= IRQL_RUNNING;
  {
    unsigned int action_flags = 0;
    irq_call_actions(desc, &action_flags);
  }
  *line_state(desc) &= ~IRQL_RUNNING;
out:
  irq_desc_unlock(desc, flags);
}

extern bool noirqdebug;
void irq_note_result(struct irq_desc *desc, unsigned int result);

// Runs in the context of the parent's handler thread and calls the thread functions directly; the
// actions' primary handlers are not used. IRQL_RUNNING stands in for the lock while they run,
// keeping other flow handlers out.
void handle_nested_irq(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  unsigned long flags = irq_desc_lock(desc);
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (!desc->action || irq_desc_disabled(desc)) {
    desc->istate |= IRQS_PENDING;
    irq_desc_unlock(desc, flags);
    return;
  }
  irq_desc_count(desc);
  *line_state(desc) |= IRQL_RUNNING;
  irq_desc_unlock(desc, flags);
  unsigned int result = IRQ_UNCLAIMED;
  for (struct irq_action *action = desc->action; action; action = action->next)
    if (action->thread_fn) result |= (unsigned int)action->thread_fn((int)irq, action->dev_id);
  if (!noirqdebug) irq_note_result(desc, result);
  flags = irq_desc_lock(desc);
  *line_state(desc) &= ~IRQL_RUNNING;
  irq_desc_unlock(desc, flags);
}

static inline void irq_count_local(struct irq_desc *desc) {
  if (desc->kstat_irqs) (*desc->kstat_irqs)++;
  irq_global_count++;
}

// Takes no lock and sets no running mark, as the line is private to the processor handling it.
void handle_cpu_local_irq(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  irq_count_local(desc);
  if (chip->chip_ack) chip->chip_ack(&desc->irq_data);
  irq_call_actions_noted(desc);
  if (chip->chip_eoi) chip->chip_eoi(&desc->irq_data);
}

static void *percpu_dev_id_of(struct irq_action *action) { return action->percpu_dev_id; }

// Like handle_cpu_local_irq, but calls a single action, passing its per-CPU device id.
void handle_cpu_local_devid_irq(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  struct irq_action *action = desc->action;
  unsigned int irq = desc->irq_data.irq;
  irq_count_local(desc);
  if (chip->chip_ack) chip->chip_ack(&desc->irq_data);
  if (action) {
    action->handler((int)irq, percpu_dev_id_of(action));
  } else {
    bool enabled = desc->percpu_enabled && test_bit(0, desc->percpu_enabled);
    if (enabled) irq_line_disable_on_cpu(desc, 0);
    printk_once(KERN_ERR "Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, 0);
  }
  if (chip->chip_eoi) chip->chip_eoi(&desc->irq_data);
}

// The end-of-interrupt precedes the handler, so the chip may deliver further interrupts while the
// handler is still working.
void handle_cpu_local_devid_eoi_first(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  struct irq_action *action = desc->action;
  irq_count_local(desc);
  if (chip->chip_eoi) chip->chip_eoi(&desc->irq_data);
  if (action) action->handler((int)desc->irq_data.irq, percpu_dev_id_of(action));
}

// Takes no descriptor lock: a non-maskable interrupt may have arrived while this processor held
// it, and waiting would hang. Only the first action is called.
void handle_fasteoi_nmi(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  struct irq_action *action = desc->action;
  irq_count_local(desc);
  if (action) action->handler((int)desc->irq_data.irq, action->dev_id);
  if (chip->chip_eoi) chip->chip_eoi(&desc->irq_data);
}

void handle_cpu_local_devid_nmi(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  struct irq_action *action = desc->action;
  irq_count_local(desc);
  if (action) action->handler((int)desc->irq_data.irq, percpu_dev_id_of(action));
  if (chip->chip_eoi) chip->chip_eoi(&desc->irq_data);
}

// ---------------------------------------------------------------------------
// Processor up and down: the chips' online and offline operations.

static void irq_chips_cpu_walk(bool up) {
  for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc) continue;
    unsigned long flags = irq_desc_lock(desc);
    struct irq_chip *chip = desc->irq_data.chip;
    void (*op)(struct irq_data *) = up ? chip->chip_cpu_online : chip->chip_cpu_offline;
    // Chips with CHIPF_ONOFF_ENABLED_ONLY are told about a processor only for lines that are
    // enabled; other chips with the operation are told for each of their lines.
    if (op && (!(chip->flags & CHIPF_ONOFF_ENABLED_ONLY) || !irq_desc_disabled(desc))) op(&desc->irq_data);
    irq_desc_unlock(desc, flags);
  }
}

void irq_chips_cpu_up(void) { irq_chips_cpu_walk(true); }
void irq_chips_cpu_down(void) { irq_chips_cpu_walk(false); }

// ---------------------------------------------------------------------------
// Forwarding to the parent level.

void irq_chip_enable_parent(struct irq_data *data) {
  data = data->parent_data;
  if (data->chip->chip_enable)
    data->chip->chip_enable(data);
  else
    data->chip->chip_unmask(data);
}

void irq_chip_disable_parent(struct irq_data *data) {
  data = data->parent_data;
  if (data->chip->chip_disable)
    data->chip->chip_disable(data);
  else
    data->chip->chip_mask(data);
}

void irq_chip_ack_parent(struct irq_data *data) {
  data = data->parent_data;
  data->chip->chip_ack(data);
}

void irq_chip_mask_parent(struct irq_data *data) {
  data = data->parent_data;
  data->chip->chip_mask(data);
}

void irq_chip_mask_ack_parent(struct irq_data *data) {
  data = data->parent_data;
  data->chip->chip_mask_ack(data);
}

void irq_chip_unmask_parent(struct irq_data *data) {
  data = data->parent_data;
  data->chip->chip_unmask(data);
}

void irq_chip_eoi_parent(struct irq_data *data) {
  data = data->parent_data;
  data->chip->chip_eoi(data);
}

// A parent chip without the operation answers -ENOSYS, so the caller learns that the affinity was
// not changed.
int irq_chip_set_affinity_parent(struct irq_data *data, const unsigned long *mask, bool force) {
  data = data->parent_data;
  return data->chip->chip_set_affinity ? data->chip->chip_set_affinity(data, mask, force) : -ENOSYS;
}

int irq_chip_set_type_parent(struct irq_data *data, unsigned int type) {
  data = data->parent_data;
  return data->chip->chip_set_type ? data->chip->chip_set_type(data, type) : -ENOSYS;
}

int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *info) {
  data = data->parent_data;
  return data->chip->chip_set_vcpu_affinity ? data->chip->chip_set_vcpu_affinity(data, info) : -ENOSYS;
}

int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on) {
  data = data->parent_data;
  // The parent declared that wake-up needs no call, so this counts as success even if it has no
  // chip_set_wake.
  if (data->chip->flags & CHIPF_NO_WAKE_CALL) return 0;
  return data->chip->chip_set_wake ? data->chip->chip_set_wake(data, on) : -ENOSYS;
}

// A missing operation means that there is nothing to claim and counts as success, unlike the
// setters above.
int irq_chip_request_resources_parent(struct irq_data *data) {
  data = data->parent_data;
  return data->chip->chip_request_resources ? data->chip->chip_request_resources(data) : 0;
}

void irq_chip_release_resources_parent(struct irq_data *data) {
  data = data->parent_data;
  if (data->chip->chip_release_resources) data->chip->chip_release_resources(data);
}

int irq_chip_set_parent_state(struct irq_data *data, enum irqchip_state which, bool val) {
  data = data->parent_data;
  if (!data || !data->chip->chip_set_state) return 0;
  return data->chip->chip_set_state(data, which, val);
}

// With no parent, or a parent that cannot tell, this returns 0 and leaves *state unwritten, so the
// caller should give it a value first.
int irq_chip_get_parent_state(struct irq_data *data, enum irqchip_state which, bool *state) {
  data = data->parent_data;
  if (!data || !data->chip->chip_get_state) return 0;
  return data->chip->chip_get_state(data, which, state);
}

// Begins at the parent, as irq_check_resend turns here when the line's own chip has no retrigger.
// The nearest ancestor that has one decides the result, and levels without a chip are passed over.
int irq_chip_retrigger_hierarchy(struct irq_data *data) {
  for (data = data->parent_data; data; data = data->parent_data)
    if (data->chip && data->chip->chip_retrigger) return data->chip->chip_retrigger(data);
  return 0;
}
