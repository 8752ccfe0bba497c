// Interrupt descriptors: allocation and numbering, lookup, counting and the
// start-up of the preallocated lines.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/io_apic.h"

int nr_irqs = NR_IRQS;
u8 force_irqthreads;
unsigned long irq_global_count;

static unsigned long irq_allocated_bits[BITS_TO_LONGS(IRQ_BITMAP_SIZE)];
// Number to descriptor.  A plain table: lookups are one index and need no
// lock; the descriptors themselves are allocated only for numbers in use.
static struct irq_desc *irq_desc_map[IRQ_BITMAP_SIZE];
static DEFINE_MUTEX(irq_desc_mutex);

static int __init setup_forced_irqthreads(char *) {
  force_irqthreads = 1;
  return 1;
}
early_param("threadirqs", setup_forced_irqthreads);

struct irq_desc *irq_to_desc(unsigned int irq) {
  if (irq >= IRQ_BITMAP_SIZE) return nullptr;
  return READ_ONCE(irq_desc_map[irq]);
}

// ---------------------------------------------------------------------------
// /sys/kernel/irq/<n>: one directory per descriptor, read-only files.

extern struct kobject *kernel_kobj;
static struct kobject *irq_sysfs_root;

static inline struct irq_desc *kobj_to_desc(struct kobject *kobj) {
  return container_of(kobj, struct irq_desc, kobj);
}

static ssize_t per_cpu_count_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  struct irq_desc *desc = kobj_to_desc(kobj);
  unsigned long flags = irq_desc_lock(desc);
  unsigned int count = desc->kstat_irqs ? *desc->kstat_irqs : 0;
  irq_desc_unlock(desc, flags);
  return sysfs_emit(buf, "%u\n", count);
}

static ssize_t chip_name_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  struct irq_desc *desc = kobj_to_desc(kobj);
  ssize_t ret = 0;
  unsigned long flags = irq_desc_lock(desc);
  if (desc->irq_data.chip && desc->irq_data.chip->name) ret = sysfs_emit(buf, "%s\n", desc->irq_data.chip->name);
  irq_desc_unlock(desc, flags);
  return ret;
}

static ssize_t hwirq_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  struct irq_desc *desc = kobj_to_desc(kobj);
  ssize_t ret = 0;
  unsigned long flags = irq_desc_lock(desc);
  if (desc->irq_data.domain) ret = sysfs_emit(buf, "%d\n", (int)desc->irq_data.hwirq);
  irq_desc_unlock(desc, flags);
  return ret;
}

// One state bit of the line, as one of two words.
static ssize_t state_bit_show(struct kobject *kobj, char *buf, unsigned int bit, const char *set,
                              const char *clear) {
  struct irq_desc *desc = kobj_to_desc(kobj);
  unsigned long flags = irq_desc_lock(desc);
  bool on = (desc->irq_common_data.state & bit) != 0;
  irq_desc_unlock(desc, flags);
  return sysfs_emit(buf, "%s\n", on ? set : clear);
}

static ssize_t type_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  return state_bit_show(kobj, buf, IRQL_LEVEL, "level", "edge");
}

static ssize_t wakeup_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  return state_bit_show(kobj, buf, IRQL_WAKE_SOURCE, "enabled", "disabled");
}

static ssize_t name_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  struct irq_desc *desc = kobj_to_desc(kobj);
  ssize_t ret = 0;
  unsigned long flags = irq_desc_lock(desc);
  if (desc->name) ret = sysfs_emit(buf, "%s\n", desc->name);
  irq_desc_unlock(desc, flags);
  return ret;
}

static ssize_t actions_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  struct irq_desc *desc = kobj_to_desc(kobj);
  int ret = 0;
  const char *sep = "";
  unsigned long flags = irq_desc_lock(desc);
  for (struct irq_action *action = desc->action; action; action = action->next) {
    ret += sysfs_emit_at(buf, ret, "%s%s", sep, action->name ? action->name : "");
    sep = ",";
  }
  irq_desc_unlock(desc, flags);
  if (ret) ret += sysfs_emit_at(buf, ret, "\n");
  return ret;
}

static struct kobject_attribute irq_attr_per_cpu_count = {{"per_cpu_count", 0444}, per_cpu_count_show, nullptr};
static struct kobject_attribute irq_attr_chip_name = {{"chip_name", 0444}, chip_name_show, nullptr};
static struct kobject_attribute irq_attr_hwirq = {{"hwirq", 0444}, hwirq_show, nullptr};
static struct kobject_attribute irq_attr_type = {{"type", 0444}, type_show, nullptr};
static struct kobject_attribute irq_attr_wakeup = {{"wakeup", 0444}, wakeup_show, nullptr};
static struct kobject_attribute irq_attr_name = {{"name", 0444}, name_show, nullptr};
static struct kobject_attribute irq_attr_actions = {{"actions", 0444}, actions_show, nullptr};
static struct sysfs_attribute *irq_attrs[] = {
    &irq_attr_per_cpu_count.attr, &irq_attr_chip_name.attr, &irq_attr_hwirq.attr, &irq_attr_type.attr,
    &irq_attr_wakeup.attr,        &irq_attr_name.attr,      &irq_attr_actions.attr, nullptr,
};
static struct sysfs_attribute_group irq_attr_group = {nullptr, nullptr, nullptr, irq_attrs, nullptr};
static const struct sysfs_attribute_group *irq_attr_groups[] = {&irq_attr_group, nullptr};

static void irq_kobj_release(struct kobject *kobj) {
  struct irq_desc *desc = kobj_to_desc(kobj);
  kfree(desc->percpu_enabled);
  kfree(desc->kstat_irqs);
  kfree(desc);
}

static const struct kobject_kind irq_kobj_kind = {irq_kobj_release, &kobj_sysfs_ops, nullptr, irq_attr_groups,
                                                  nullptr,          nullptr,         nullptr};

// Called with irq_desc_mutex held.  A line whose directory cannot be made
// still works; it is only missing from /sys/kernel/irq.
static void irq_sysfs_add(unsigned int irq, struct irq_desc *desc) {
  if (!irq_sysfs_root) return;
  if (kobject_add(&desc->kobj, irq_sysfs_root, "%u", irq))
    printk(KERN_WARNING "Failed to add kobject for irq %u\n", irq);
}

static int __init irq_sysfs_setup(void) {
  irq_sysfs_root = kobject_create_and_add("irq", kernel_kobj);
  if (!irq_sysfs_root) return -ENOMEM;
  mutex_lock(&irq_desc_mutex);
  for (unsigned int irq = 0; irq < IRQ_BITMAP_SIZE; irq++) {
    struct irq_desc *desc = irq_desc_map[irq];
    if (desc) irq_sysfs_add(irq, desc);
  }
  mutex_unlock(&irq_desc_mutex);
  return 0;
}
postcore_initcall(irq_sysfs_setup);

static struct irq_desc *irq_desc_alloc(unsigned int irq, u32 line_state_bits, struct module *owner) {
  struct irq_desc *desc = (struct irq_desc *)kzalloc(sizeof(*desc), GFP_KERNEL);
  if (!desc) return nullptr;
  desc->kstat_irqs = (unsigned int *)kzalloc(sizeof(unsigned int), GFP_KERNEL);
  if (!desc->kstat_irqs) {
    kfree(desc);
    return nullptr;
  }
  __mutex_init(&desc->request_mutex, "&desc->request_mutex", nullptr);
  __init_waitqueue_head(&desc->wait_for_threads, "&desc->wait_for_threads", nullptr);
  desc->irq_data.common = &desc->irq_common_data;
  desc->owner = owner;
  desc->irq_common_data.state |= IRQL_DISABLED | IRQL_MASKED;
  desc->status &= ~IRQ_SETTINGS_MASK;
  desc->irq_common_data.handler_data = nullptr;
  desc->irq_common_data.msi_desc = nullptr;
  desc->irq_data.irq = irq;
  desc->irq_data.chip = &irq_chip_none;
  desc->irq_data.chip_data = nullptr;
  desc->handle_irq = handle_bad_irq;
  desc->depth = 1;
  desc->name = nullptr;
  desc->irq_common_data.state |= line_state_bits;
  kobject_init(&desc->kobj, &irq_kobj_kind);
  return desc;
}

static void irq_desc_free(unsigned int irq) {
  struct irq_desc *desc = irq_desc_map[irq];
  if (!desc) return;
  irq_proc_remove_line(irq, desc);
  WRITE_ONCE(irq_desc_map[irq], nullptr);
  // Readers look descriptors up only with interrupts disabled on this one
  // CPU, so none can still hold this one once we run here with the entry
  // cleared: the grace period is over at once.
  // The memory goes with the last reference to the directory.
  if (desc->kobj.in_sysfs) kobject_del(&desc->kobj);
  kobject_put(&desc->kobj);
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
                      const struct irq_affinity_desc *affinity) {
  if (!cnt) return -EINVAL;
  if (irq >= 0) {
    if (from > (unsigned int)irq) return -EINVAL;
    from = (unsigned int)irq;
  } else {
    // Numbers below the I/O APIC's pins are kept for those pins, which are
    // mapped when a device first asks for its line.
    unsigned int lower = ioapic_first_dynamic_irq(from);
    if (lower > from) from = lower;
  }
  if (cnt > IRQ_BITMAP_SIZE || from > IRQ_BITMAP_SIZE - cnt) return irq >= 0 ? -EEXIST : -ENOMEM;

  mutex_lock(&irq_desc_mutex);
  int ret;
  unsigned long start = bitmap_find_next_zero_area(irq_allocated_bits, IRQ_BITMAP_SIZE, from, cnt, 0);
  if (irq >= 0 && start != (unsigned long)irq) {
    ret = -EEXIST;
    goto out;
  }
  if (start + cnt > IRQ_BITMAP_SIZE) {
    ret = -ENOMEM;
    goto out;
  }
  if (start + cnt > (unsigned long)nr_irqs) nr_irqs = (int)(start + cnt);
  if (affinity) {
    for (unsigned int i = 0; i < cnt; i++) {
      if (!affinity[i].mask) {
        ret = -EINVAL;
        goto out;
      }
    }
  }
  for (unsigned int i = 0; i < cnt; i++) {
    u32 bits = affinity && affinity[i].is_managed ? IRQL_MANAGED | IRQL_MANAGED_DOWN : 0;
    struct irq_desc *desc = irq_desc_alloc((unsigned int)start + i, bits, owner);
    if (!desc) {
      while (i--) irq_desc_free((unsigned int)start + i);
      ret = -ENOMEM;
      goto out;
    }
    WRITE_ONCE(irq_desc_map[start + i], desc);
    irq_sysfs_add((unsigned int)start + i, desc);
  }
  bitmap_set(irq_allocated_bits, (unsigned int)start, (int)cnt);
  ret = (int)start;
out:
  mutex_unlock(&irq_desc_mutex);
  return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt) {
  if (from >= (unsigned int)nr_irqs || cnt > (unsigned int)nr_irqs - from) return;
  mutex_lock(&irq_desc_mutex);
  for (unsigned int i = 0; i < cnt; i++) {
    irq_resend_forget(from + i);
    irq_desc_free(from + i);
  }
  bitmap_clear(irq_allocated_bits, from, (int)cnt);
  mutex_unlock(&irq_desc_mutex);
}

// The first allocated line at or after n; the number of lines when none.
unsigned int irq_next_allocated(unsigned int n) {
  unsigned int lines = (unsigned int)nr_irqs;
  if (n >= lines) return lines;
  return (unsigned int)find_next_bit(irq_allocated_bits, lines, n);
}

int generic_handle_irq(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  desc->handle_irq(desc);
  return 0;
}

struct irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags, bool reject_percpu) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  if (reject_percpu && irq_desc_is_percpu_devid(desc)) return nullptr;
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->chip_lock_bus) chip->chip_lock_bus(&desc->irq_data);
  *flags = irq_desc_lock(desc);
  return desc;
}

void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags) {
  irq_desc_unlock(desc, flags);
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->chip_sync_unlock_bus) chip->chip_sync_unlock_bus(&desc->irq_data);
}

// ---------------------------------------------------------------------------
// Per-CPU-devid lines.

int irq_mark_percpu_devid(unsigned int irq, const unsigned long *partition) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || desc->percpu_enabled) return -EINVAL;
  desc->percpu_enabled = (unsigned long *)kzalloc(sizeof(unsigned long), GFP_KERNEL);
  if (!desc->percpu_enabled) return -ENOMEM;
  desc->percpu_affinity = partition;
  irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PERCPU_IDS);
  return 0;
}

static const unsigned long all_cpus_mask = 1;

int irq_mark_percpu_devid_all(unsigned int irq) { return irq_mark_percpu_devid(irq, &all_cpus_mask); }

int irq_get_percpu_devid_partition(unsigned int irq, unsigned long *mask_out) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !desc->percpu_enabled) return -EINVAL;
  if (mask_out) *mask_out = desc->percpu_affinity ? *desc->percpu_affinity : all_cpus_mask;
  return 0;
}

// ---------------------------------------------------------------------------
// Counts.

unsigned int irq_count_this_cpu(unsigned int irq) { return irq_count_on_cpu(irq, 0); }

unsigned int irq_count_on_cpu(unsigned int irq, int cpu) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !desc->kstat_irqs || cpu != 0) return 0;
  return *desc->kstat_irqs;
}

unsigned int irq_total_count(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !desc->kstat_irqs) return 0;
  if ((desc->irq_common_data.state & IRQL_PERCPU) || irq_desc_is_percpu_devid(desc) ||
      (desc->istate & IRQS_AS_NMI))
    return *desc->kstat_irqs;
  return desc->tot_count;
}

unsigned int irq_total_count_user(unsigned int irq) { return irq_total_count(irq); }

// ---------------------------------------------------------------------------
// Start-up.

void __init irq_setup_early(void) {
  int count = arch_irq_lines_probe();
  printk(KERN_INFO "NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, count);
  if (WARN_ON(nr_irqs > IRQ_BITMAP_SIZE)) nr_irqs = IRQ_BITMAP_SIZE;
  if (WARN_ON(count > IRQ_BITMAP_SIZE)) count = IRQ_BITMAP_SIZE;
  if (count < 0) count = 0;
  if (nr_irqs < count) nr_irqs = count;
  for (int i = 0; i < count; i++) {
    struct irq_desc *desc = irq_desc_alloc((unsigned int)i, 0, nullptr);
    if (!desc) panic("irq_setup_early: no memory for interrupt descriptors\n");
    irq_desc_map[i] = desc;
  }
  bitmap_set(irq_allocated_bits, 0, count);
  arch_early_irq_setup();
}
