// The rows of /proc/interrupts: a header with one column per processor,
// one row per line that is in use, and the architecture's summary rows.
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/interrupt.h"
#include "nolvo/seq_file.h"
#include "nolvo/x86/hw_irq.h"

// The width of the first column, set when the header is printed.
static int interrupt_column_width = 3;

int interrupt_list_show(struct seq_file *p, void *v) {
  int i = (int)*(loff_t *)v;
  if (i > nr_irqs) return 0;
  if (i == nr_irqs) return x86_show_interrupt_counts(p, interrupt_column_width);
  if (i == 0) {
    int width = 3;
    for (long j = 1000; width < 10 && j <= nr_irqs; j *= 10) width++;
    interrupt_column_width = width;
    seq_printf(p, "%*s", width + 8, "");
    seq_printf(p, "CPU%-8d", 0);
    seq_putc(p, '\n');
  }
  struct irq_desc *desc = irq_to_desc((unsigned int)i);
  if (!desc || (desc->status & IRQ_NOSHOW)) return 0;
  unsigned int count = irq_count_on_cpu((unsigned int)i, 0);
  if (!count && !desc->action) return 0;
  int width = interrupt_column_width;
  seq_printf(p, "%*d: ", width, i);
  seq_printf(p, "%10u ", desc->kstat_irqs ? count : 0);
  unsigned long flags = irq_desc_lock(desc);
  struct irq_chip *chip = desc->irq_data.chip;
  if (!chip)
    seq_printf(p, " %8s", "None");
  else if (chip->chip_print)
    chip->chip_print(&desc->irq_data, p);
  else
    seq_printf(p, " %8s", chip->name ? chip->name : "-");
  if (desc->irq_data.domain)
    seq_printf(p, " %*d", width, (int)desc->irq_data.hwirq);
  else
    seq_printf(p, " %*s", width, "");
  if (desc->name) seq_printf(p, "-%-8s", desc->name);
  for (struct irq_action *action = desc->action; action; action = action->next)
    seq_printf(p, action == desc->action ? "  %s" : ", %s", action->name);
  seq_putc(p, '\n');
  irq_desc_unlock(desc, flags);
  return 0;
}
