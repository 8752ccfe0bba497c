// The rows of /proc/interrupts: a header with one column per processor,
// one row per line that is in use, and the architecture's summary rows.
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/interrupt.h"
#include "nolvo/seq_file.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/mutex.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/x86/hw_irq.h"

// The width of the first column, set when the header is printed.
static int interrupt_column_width = 3;

int interrupt_list_show(struct seq_file *p, void *v) {
  int i = (int)*(loff_t *)v;
  // Positions below nr_irqs are lines, and the position equal to nr_irqs yields the summary rows.
  if (i > nr_irqs) return 0;
  if (i == nr_irqs) return x86_show_interrupt_counts(p, interrupt_column_width);
  if (i == 0) {
    int width = 3;
    // One more column is added for each digit beyond three, up to ten: 256 lines give a width of
    // 3, while 4352 give 4, because 1000 fits and 10000 does not.
    for (long j = 1000; width < 10 && j <= nr_irqs; j *= 10) width++;
    interrupt_column_width = width;
    seq_printf(p, "%*s", width + 8, "");
    seq_printf(p, "CPU%-8d", 0);
    seq_putc(p, '\n');
  }
  struct irq_desc *desc = irq_to_desc((unsigned int)i);
  if (!desc || (desc->status & IRQ_NOSHOW)) return 0;
  unsigned int count = irq_count_on_cpu((unsigned int)i, 0);
  // A line nobody uses, or a demultiplexing one with only its placeholder,
  // is shown once it has counted an interrupt.
  if (!count && (!desc->action || desc->action == &chained_placeholder)) return 0;
  int width = interrupt_column_width;
  seq_printf(p, "%*d: ", width, i);
  seq_printf(p, "%10u ", desc->kstat_irqs ? count : 0);
  // Held until the row is complete, so that the action list and its names stay put while they are
  // printed.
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

// ---------------------------------------------------------------------------
// /proc/irq: a directory per line with its spurious-detection counters, and
// one per named handler.

static struct proc_dir_entry *irq_proc_root;
static DEFINE_MUTEX(irq_proc_mutex);

static int irq_spurious_show(struct seq_file *m, void *) {
  struct irq_desc *desc = (struct irq_desc *)m->private_data;
  seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count, desc->irqs_unhandled,
             jiffies_to_msecs(desc->last_unhandled));
  return 0;
}

void irq_proc_add_line(unsigned int irq, struct irq_desc *desc) {
  // Lines set up before the root directory exists are turned away here and picked up later by the
  // loop in irq_proc_init.
  if (!irq_proc_root || desc->irq_data.chip == &irq_chip_none) return;
  mutex_lock(&irq_proc_mutex);
  // Testing under the mutex lets concurrent callers create only one directory for the line.
  if (!desc->dir) {
    char name[16];
    snprintf(name, sizeof(name), "%u", irq);
    desc->dir = proc_mkdir(name, irq_proc_root);
    if (desc->dir) proc_create_single_data("spurious", 0444, desc->dir, irq_spurious_show, desc);
  }
  mutex_unlock(&irq_proc_mutex);
}

// Handler directories are not removed here. irq_proc_remove_action does nothing once desc->dir is
// null, so it has to run for the line's handlers first.
void irq_proc_remove_line(unsigned int irq, struct irq_desc *desc) {
  if (!irq_proc_root || !desc->dir) return;
  mutex_lock(&irq_proc_mutex);
  remove_proc_entry("spurious", desc->dir);
  char name[16];
  snprintf(name, sizeof(name), "%u", irq);
  remove_proc_entry(name, irq_proc_root);
  desc->dir = nullptr;
  mutex_unlock(&irq_proc_mutex);
}

// Among handlers of one name on a line, only one gets a directory, since two entries of the same
// name would collide. Handlers without a name get none.
void irq_proc_add_action(unsigned int irq, struct irq_action *action) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !desc->dir || action->dir || !action->name) return;
  bool taken = false;
  unsigned long flags = irq_desc_lock(desc);
  for (struct irq_action *a = desc->action; a; a = a->next)
    if (a != action && a->name && !strcmp(a->name, action->name)) taken = true;
  // The lock is dropped before proc_mkdir, which may sleep while allocating memory.
  irq_desc_unlock(desc, flags);
  if (taken) return;
  char name[128];
  // Names are cut to 127 characters, and irq_proc_remove_action cuts them the same way so that its
  // lookup matches.
  strscpy(name, action->name, sizeof(name));
  action->dir = proc_mkdir(name, desc->dir);
}

void irq_proc_remove_action(unsigned int irq, struct irq_action *action) {
  struct irq_desc *desc = irq_to_desc(irq);
  // A handler that shared its name with another has no directory of its own, so removing it leaves
  // the other's entry alone.
  if (!action->dir || !desc || !desc->dir) return;
  char name[128];
  strscpy(name, action->name, sizeof(name));
  remove_proc_entry(name, desc->dir);
  action->dir = nullptr;
}

void __init irq_proc_init(void) {
  irq_proc_root = proc_mkdir("irq", nullptr);
  if (!irq_proc_root) return;
  for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc) continue;
    // The line's directory must come first, because irq_proc_add_action returns early without it.
    irq_proc_add_line(irq, desc);
    for (struct irq_action *a = desc->action; a; a = a->next) irq_proc_add_action(irq, a);
  }
}
