// Finding the interrupt line of a device that cannot say which it uses:
// every unused line is armed, the spurious ones are dropped, and after the
// device raised its interrupt the line that fired is the answer.
#include "nolvo/kernel.h"
#include "nolvo/async.h"
#include "nolvo/delay.h"
#include "nolvo/interrupt.h"
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/mutex.h"
#include "nolvo/timer.h"

static DEFINE_MUTEX(irq_probe_mutex);

static constexpr unsigned int IRQ_TYPE_PROBE = 0x10;

static bool probe_candidate(struct irq_desc *desc) { return !desc->action && !(desc->status & IRQ_NOPROBE); }

unsigned long probe_irq_on(void) {
  async_synchronize_full();
  mutex_lock(&irq_probe_mutex);
  // Lines that have been pending for long fire now and are not counted.
  for (int i = nr_irqs - 1; i >= 0; i--) {
    struct irq_desc *desc = irq_to_desc((unsigned int)i);
    if (!desc) continue;
    unsigned long flags = irq_desc_lock(desc);
    if (probe_candidate(desc)) {
      struct irq_chip *chip = desc->irq_data.chip;
      if (chip && chip->chip_set_type) chip->chip_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
      irq_line_activate_start(desc, false);
    }
    irq_desc_unlock(desc, flags);
  }
  msleep(20);
  for (int i = nr_irqs - 1; i >= 0; i--) {
    struct irq_desc *desc = irq_to_desc((unsigned int)i);
    if (!desc) continue;
    unsigned long flags = irq_desc_lock(desc);
    if (probe_candidate(desc)) {
      desc->istate |= IRQS_AUTODETECT | IRQS_WAITING;
      if (irq_line_start(desc, false, true)) desc->istate |= IRQS_PENDING;
    }
    irq_desc_unlock(desc, flags);
  }
  msleep(100);
  unsigned long mask = 0;
  for (int i = 0; i < nr_irqs; i++) {
    struct irq_desc *desc = irq_to_desc((unsigned int)i);
    if (!desc) continue;
    unsigned long flags = irq_desc_lock(desc);
    if (desc->istate & IRQS_AUTODETECT) {
      if (!(desc->istate & IRQS_WAITING)) {
        // It fired without being asked: spurious.
        desc->istate &= ~IRQS_AUTODETECT;
        irq_line_stop_deactivate(desc);
      } else if (i < 32) {
        mask |= 1ul << i;
      }
    }
    irq_desc_unlock(desc, flags);
  }
  return mask;
}

// Ends a probe: every armed line is shut down; the lines that fired are
// reported through `fired` (below 32) and the first and the count returned.
static int probe_finish(unsigned long *fired, int *first) {
  int count = 0;
  *first = 0;
  *fired = 0;
  for (int i = 0; i < nr_irqs; i++) {
    struct irq_desc *desc = irq_to_desc((unsigned int)i);
    if (!desc) continue;
    unsigned long flags = irq_desc_lock(desc);
    if (desc->istate & IRQS_AUTODETECT) {
      if (!(desc->istate & IRQS_WAITING)) {
        if (!count++) *first = i;
        if (i < 32) *fired |= 1ul << i;
      }
      desc->istate &= ~IRQS_AUTODETECT;
      irq_line_stop_deactivate(desc);
    }
    irq_desc_unlock(desc, flags);
  }
  mutex_unlock(&irq_probe_mutex);
  return count;
}

int probe_irq_off(unsigned long) {
  unsigned long fired;
  int first;
  int count = probe_finish(&fired, &first);
  return count > 1 ? -first : first;
}

unsigned int probe_irq_mask(unsigned long mask) {
  unsigned long fired;
  int first;
  probe_finish(&fired, &first);
  return (unsigned int)(fired & 0xffff & mask);
}
