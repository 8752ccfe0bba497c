// Interrupt vectors: the vector table the interrupt entry reads, the root
// interrupt domain "VECTOR" with its per-interrupt vector records, the
// "APIC" chip, and the start-up marking of system and legacy vectors.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/bitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/init.h"
#include "nolvo/irqdesc.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/x86_init.h"
#include "nolvo/x86/i8259.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/io_apic.h"

// Hands out interrupt vectors and keeps three records in step: this table from vector to
// descriptor, the allocation matrix, and a per-line record in the root level's chip_data. A line
// without a requested mask normally starts with a mere reservation and points at the shutdown
// vector; activation picks a real vector, enters it in the table and refreshes the destination
// that messages are composed from. Deactivation and freeing undo this. The domain callbacks pick
// and clear vectors with local interrupts off, and the matrix must exist before the start-up
// marking runs.
vector_irq_t vector_to_irq;

static struct vector_matrix *vector_matrix;
// Working mask of vector_pick_any, shared by all lines; its content counts only within one call,
// made with local interrupts off.
static unsigned long vector_scratch_mask;
static const unsigned long cpu_online_mask_word = 1;  // CPU 0

struct irq_domain *x86_vector_domain;
EXPORT_SYMBOL_GPL(x86_vector_domain);

u32 apic_dest_id_of_cpu(unsigned int cpu);
void apic_ipi_send_cpu(unsigned int cpu, unsigned int vector);
extern bool lapic_disabled;

void vector_space_lock(void) {}
void vector_space_unlock(void) {}

// Stores the mask pointer and not the mask, so the caller's mask must stay valid until the
// allocation has read it.
void irq_alloc_request_init(struct irq_alloc_request *req, const unsigned long *mask) {
  *req = irq_alloc_request{};
  req->mask = mask;
}

void irq_alloc_request_copy(struct irq_alloc_request *dst, const struct irq_alloc_request *src) {
  if (src)
    *dst = *src;
  else
    *dst = irq_alloc_request{};
}

static inline bool cpu_online(unsigned int cpu) { return cpu == 0; }

// The cast holds only for the vector domain's own level; other levels may keep something else in
// chip_data.
static inline struct apic_vector_data *apic_chip_data(struct irq_data *data) {
  return data ? (struct apic_vector_data *)data->chip_data : nullptr;
}

// The level of a line that belongs to `domain`.
static struct irq_data *domain_level_of(struct irq_domain *domain, unsigned int irq) {
  return irq_domain_get_irq_data(domain, irq);
}

// Climbs to the root level, so a caller may pass any level of the line. The result is the live
// record, not a copy, and is null when the root has no record.
struct irq_vector_cfg *irqd_cfg(struct irq_data *data) {
  if (!data) return nullptr;
  while (data->parent_data) data = data->parent_data;
  struct apic_vector_data *apicd = apic_chip_data(data);
  return apicd ? &apicd->cfg : nullptr;
}
EXPORT_SYMBOL_GPL(irqd_cfg);

// The cfg part is what messages are composed from. It can name the shutdown vector while
// apicd->vector is 0, so the two must not be taken for the same thing.
static void vector_cfg_set(struct apic_vector_data *apicd, unsigned int vector, unsigned int cpu) {
  apicd->cfg.vector = vector;
  apicd->cfg.dest_id = apic_dest_id_of_cpu(cpu);
}

static void vector_update(struct irq_data *data, unsigned int newvec, unsigned int newcpu) {
  struct apic_vector_data *apicd = apic_chip_data(data);
  struct irq_desc *desc = irq_to_desc(data->irq);
  bool managed = irqd_test(data, IRQL_MANAGED);
  apicd->old_vector = 0;
  // A former vector on an online CPU may still have an interrupt under way, so it is kept as
  // old_vector until vector_clear releases it. On an offline CPU nothing can arrive, and it goes
  // back to the matrix at once.
  if (apicd->vector && apicd->vector != MANAGED_IRQ_SHUTDOWN_VECTOR) {
    if (cpu_online(apicd->cpu)) {
      apicd->old_vector = apicd->vector;
      apicd->old_cpu = apicd->cpu;
      apicd->flags |= APICD_MOVING;
      WARN_ON_ONCE(apicd->cpu == newcpu);
    } else {
      irq_matrix_free_vector(vector_matrix, apicd->cpu, apicd->vector, managed);
    }
  }
  apicd->vector = newvec;
  apicd->cpu = newcpu;
  // Overwriting a descriptor would cut another line off from its interrupts; an empty slot or a
  // marker may be replaced.
  BUG_ON(vector_entry_is_desc(vector_to_irq[newvec]));
  WRITE_ONCE(vector_to_irq[newvec], desc);
}

static void vector_point_at_shutdown(struct apic_vector_data *apicd) {
  vector_cfg_set(apicd, MANAGED_IRQ_SHUTDOWN_VECTOR, 0);
}

// Returns 0 both when the present vector is kept and when a new one is taken; on an error the
// line's record is unchanged.
static int vector_pick_on_mask(struct irq_data *data, const unsigned long *mask) {
  struct apic_vector_data *apicd = apic_chip_data(data);
  bool reserved = (apicd->flags & APICD_RESERVED) != 0;
  // With a vector on CPU 0 and mask 1 the line keeps what it has, and neither the matrix nor cfg
  // is touched.
  if (apicd->vector && cpu_online(apicd->cpu) && (*mask & (1ul << apicd->cpu))) return 0;
  // There is room for one old vector only, so a second move before the first is cleaned up would
  // lose track of it.
  if ((apicd->flags & APICD_MOVING) || !list_empty(&apicd->cleanup_node)) return -EBUSY;
  unsigned int cpu;
  int vector = irq_matrix_alloc_vector(vector_matrix, mask, reserved, &cpu);
  if (vector < 0) return vector;
  // The table entry is written before cfg, so that a message composed from cfg already finds the
  // line's descriptor.
  vector_update(data, (unsigned int)vector, cpu);
  vector_cfg_set(apicd, (unsigned int)vector, cpu);
  return 0;
}

// The affinity of a line is all online CPUs: CPU 0.
static int vector_pick_any(struct irq_data *data) {
  vector_scratch_mask = cpu_online_mask_word;
  // Zero means success here. A failed try leaves the line's record as it was and can be repeated;
  // the caller sees the error of the last one.
  if (!vector_pick_on_mask(data, &vector_scratch_mask)) return 0;
  if (!vector_pick_on_mask(data, &vector_scratch_mask)) return 0;
  if (!vector_pick_on_mask(data, &cpu_online_mask_word)) return 0;
  return vector_pick_on_mask(data, &cpu_online_mask_word);
}

static void vector_take_reservation(struct irq_data *data) {
  struct apic_vector_data *apicd = apic_chip_data(data);
  irq_matrix_reserve_one(vector_matrix);
  // RESERVED says the line holds a reservation now, RESERVABLE that deactivation may return it to
  // that state. Freeing relies on RESERVED to give back exactly what was counted.
  apicd->flags |= APICD_RESERVABLE | APICD_RESERVED;
  irqd_set(data, IRQL_CAN_RESERVE);
  vector_point_at_shutdown(apicd);
}

static void vector_free_one(unsigned int vector, unsigned int cpu, bool managed) {
  // The marker goes in before the number returns to the matrix; in the other order it could
  // overwrite the descriptor of the vector's next owner.
  WRITE_ONCE(vector_to_irq[vector], VEC_SHUTDOWN);
  irq_matrix_free_vector(vector_matrix, cpu, vector, managed);
}

// Releases the current and the old vector and ends a pending move. It leaves cfg and the
// reservation flags alone, so a caller that keeps the line must then take a reservation or point
// it at the shutdown vector.
static void vector_clear(struct irq_data *data) {
  struct apic_vector_data *apicd = apic_chip_data(data);
  bool managed = irqd_test(data, IRQL_MANAGED);
  if (apicd->vector) {
    vector_free_one(apicd->vector, apicd->cpu, managed);
    apicd->vector = 0;
  }
  if (apicd->old_vector) {
    vector_free_one(apicd->old_vector, apicd->old_cpu, managed);
    apicd->old_vector = 0;
  }
  apicd->flags &= ~APICD_MOVING;
  // Reinitialising the node makes list_empty true again, which vector_pick_on_mask demands before
  // it picks a vector.
  if (!list_empty(&apicd->cleanup_node)) list_del_init(&apicd->cleanup_node);
}

// ---------------------------------------------------------------------------
// The "APIC" chip.

static void vector_ack(struct irq_data *) { apic_eoi(); }

static int vector_retrigger(struct irq_data *data) {
  struct apic_vector_data *apicd = apic_chip_data(data);
  // Interrupts stay off so that the CPU and vector used for the IPI belong together.
  unsigned long flags = arch_local_irq_save();
  apic_ipi_send_cpu(apicd->cpu, apicd->vector);
  arch_local_irq_restore(flags);
  return 1;
}

static void vector_msi_compose(struct irq_data *data, struct msi_msg *msg) { msi_message_compose(irqd_cfg(data), msg); }

static struct irq_chip lapic_vector_chip = {
    .name = "APIC",
    .chip_ack = vector_ack,
    .chip_retrigger = vector_retrigger,
    .chip_compose_msi = vector_msi_compose,
};

// ---------------------------------------------------------------------------
// Domain operations.

static void vector_data_detach(struct irq_data *data) {
  data->chip = &irq_chip_none;
  data->chip_data = nullptr;
  data->hwirq = 0;
}

void vector_domain_free(struct irq_domain *domain, unsigned int irq, unsigned int count) {
  for (unsigned int i = 0; i < count; i++) {
    struct irq_data *data = domain_level_of(domain, irq + i);
    // A level without a record is skipped, so a range that was only partly set up can be freed.
    if (!data || !data->chip_data) continue;
    struct apic_vector_data *apicd = apic_chip_data(data);
    unsigned long flags = arch_local_irq_save();
    vector_clear(data);
    // This test works after vector_clear because that call drops only the MOVING flag.
    if (apicd->flags & APICD_RESERVED) irq_matrix_unreserve_one(vector_matrix);
    if (apicd->flags & APICD_MANAGED) irq_matrix_release_managed_vector(vector_matrix, &cpu_online_mask_word);
    // Detached before the kfree, so that the level no longer points at the record when its memory
    // goes.
    vector_data_detach(data);
    arch_local_irq_restore(flags);
    kfree(apicd);
  }
}

// Gives each line a record and then one of three starts: a managed reservation, a vector from the
// requested mask, or a plain reservation. An already active legacy line instead keeps its fixed
// vector.
int vector_domain_alloc(struct irq_domain *domain, unsigned int irq, unsigned int count, void *arg) {
  struct irq_alloc_request *req = (struct irq_alloc_request *)arg;
  if (lapic_disabled) return -ENXIO;
  if (req && (req->flags & X86_IRQ_ALLOC_CONTIGUOUS_VECTORS) && count > 1) return -ENOSYS;

  for (unsigned int i = 0; i < count; i++) {
    struct irq_data *data = domain_level_of(domain, irq + i);
    BUG_ON(!data);
    WARN_ON_ONCE(data->chip_data);
    struct apic_vector_data *apicd = (struct apic_vector_data *)kzalloc(sizeof(*apicd), GFP_KERNEL);
    int err;
    if (!apicd) {
      err = -ENOMEM;
      goto error;
    }
    // A zeroed list head does not count as empty; without this, vector_pick_on_mask would return
    // -EBUSY for a new line.
    INIT_LIST_HEAD(&apicd->cleanup_node);
    apicd->irq = irq + i;
    data->chip = &lapic_vector_chip;
    data->chip_data = apicd;
    data->hwirq = irq + i;
    irqd_set(data, IRQL_SINGLE_TARGET | IRQL_HANDLE_ENFORCE_IRQCTX | IRQL_AFFINITY_ON_ACTIVATE);

    if (req && (req->flags & X86_IRQ_ALLOC_LEGACY)) {
      apicd->vector = ISA_IRQ_VECTOR(irq + i);
      apicd->cpu = 0;
      unsigned long flags = arch_local_irq_save();
      // An active line must not lose its vector, so only cfg is filled in and the reservation
      // steps are skipped.
      if (irqd_test(data, IRQL_ACTIVATED)) {
        vector_cfg_set(apicd, apicd->vector, 0);
        arch_local_irq_restore(flags);
        continue;
      }
      apicd->flags |= APICD_RESERVABLE;
      irqd_set(data, IRQL_CAN_RESERVE);
      // The fixed vector returns to the matrix, and the line carries on below like any other.
      vector_clear(data);
      arch_local_irq_restore(flags);
    }

    if (irqd_test(data, IRQL_MANAGED)) {
      apicd->flags |= APICD_MANAGED;
      err = irq_matrix_reserve_managed_vector(vector_matrix, &cpu_online_mask_word);
    } else if (req && req->mask) {
      unsigned long flags = arch_local_irq_save();
      // CPUs that are not online are dropped from the request: mask 0b101 becomes 0b001.
      unsigned long mask = *req->mask & cpu_online_mask_word;
      err = vector_pick_on_mask(data, &mask);
      arch_local_irq_restore(flags);
    } else {
      unsigned long flags = arch_local_irq_save();
      vector_take_reservation(data);
      arch_local_irq_restore(flags);
      err = 0;
    }
    if (err) {
      // The failing line is undone by hand, since the call below covers only the earlier ones: a
      // failure at i = 2 frees irq and irq + 1. A failed kzalloc jumps past this, having nothing
      // to detach.
      vector_data_detach(data);
      kfree(apicd);
    error:
      if (i) vector_domain_free(domain, irq, i);
      return err;
    }
  }
  return 0;
}

static int vector_activate_managed(struct irq_data *data) {
  struct apic_vector_data *apicd = apic_chip_data(data);
  unsigned long mask = cpu_online_mask_word;
  if (WARN_ON_ONCE(!mask)) {
    printk(KERN_ERR "Managed startup for irq %u, but no CPU\n", data->irq);
    return -EINVAL;
  }
  if (apicd->vector && cpu_online(apicd->cpu) && (mask & (1ul << apicd->cpu))) return 0;
  unsigned int cpu;
  int vector = irq_matrix_alloc_managed_vector(vector_matrix, &mask, &cpu);
  // Allocation set a vector aside for managed lines, so running out here is unexpected and earns a
  // warning.
  if (WARN_ON_ONCE(vector < 0)) {
    printk(KERN_ERR "Managed startup irq %u, no vector available\n", data->irq);
    return vector;
  }
  vector_update(data, (unsigned int)vector, cpu);
  vector_cfg_set(apicd, (unsigned int)vector, cpu);
  return 0;
}

int vector_domain_activate(struct irq_domain *domain, struct irq_data *data, bool reserve) {
  struct apic_vector_data *apicd = apic_chip_data(data);
  int ret = 0;
  unsigned long flags = arch_local_irq_save();
  if (!(apicd->flags & (APICD_MANAGED | APICD_RESERVABLE))) {
    // Lines with neither flag got their vector at allocation, so this returns early while that
    // vector's CPU is online.
    vector_pick_any(data);
  } else if (reserve || irqd_test(data, IRQL_MANAGED_DOWN)) {
    // No vector is used up yet; the line only gets a valid target until a later activation without
    // `reserve`.
    vector_point_at_shutdown(apicd);
  } else if (apicd->flags & APICD_MANAGED) {
    ret = vector_activate_managed(data);
  } else if (apicd->flags & APICD_RESERVED) {
    ret = vector_pick_any(data);
    if (!ret) {
      // The reservation has become a vector, so freeing must not give it back a second time. If
      // CAN_RESERVE has been withdrawn, RESERVABLE goes too, and deactivation then leaves the
      // vector with the line.
      apicd->flags &= ~APICD_RESERVED;
      if (!irqd_test(data, IRQL_CAN_RESERVE)) apicd->flags &= ~APICD_RESERVABLE;
    }
  }
  arch_local_irq_restore(flags);
  return ret;
}

void vector_domain_deactivate(struct irq_domain *domain, struct irq_data *data) {
  struct apic_vector_data *apicd = apic_chip_data(data);
  // Lines with neither flag keep their vector while inactive, and a line that still holds its
  // reservation has no vector to release.
  if (!(apicd->flags & (APICD_MANAGED | APICD_RESERVABLE)) || (apicd->flags & APICD_RESERVED)) return;
  unsigned long flags = arch_local_irq_save();
  vector_clear(data);
  if (apicd->flags & APICD_RESERVABLE)
    vector_take_reservation(data);
  else
    vector_point_at_shutdown(apicd);
  arch_local_irq_restore(flags);
}

static const struct irq_domain_callbacks x86_vector_domain_ops = {
    .alloc = vector_domain_alloc,
    .free = vector_domain_free,
    .activate = vector_domain_activate,
    .deactivate = vector_domain_deactivate,
};

// ---------------------------------------------------------------------------
// Start-up.

int __init x86_probe_nr_irqs(void) {
  int lines = legacy_pic->line_count;
  unsigned int gsi = ioapic_highest_gsi();
  int nr;
  if (nr_irqs > NR_VECTORS) nr_irqs = NR_VECTORS;
  // With 16 legacy lines, a highest GSI of 16 gives 48 and one of 23 gives 16 + 23 + 8 + 368 =
  // 415. The result can only lower nr_irqs.
  if (gsi <= 16)
    nr = lines + (int)gsi + 16;
  else
    nr = lines + (int)gsi + 8 + 16 * (int)gsi;
  if (nr < nr_irqs) nr_irqs = nr;
  return legacy_pic->probe();
}

void __init x86_vector_init(void) {
  struct fwnode_handle *fn = irq_domain_alloc_named_fwnode("VECTOR");
  BUG_ON(!fn);
  // Created before the IO-APIC set-up below. Failure stops the boot, because every line's
  // hierarchy ends in this domain.
  x86_vector_domain = irq_domain_create_hierarchy(nullptr, 0, 0, fn, &x86_vector_domain_ops, nullptr);
  BUG_ON(!x86_vector_domain);
  irq_set_default_host(x86_vector_domain);
  vector_matrix = irq_matrix_new(NR_VECTORS, FIRST_EXTERNAL_VECTOR, FIRST_SYSTEM_VECTOR);
  BUG_ON(!vector_matrix);
  ioapic_early_setup();
}

void __init vector_mark_system_vectors(void) {
  // System vectors are marked before the CPU comes up in the matrix, so that none of them is
  // handed to a line.
  for (unsigned int v = 0; v < NR_VECTORS; v++)
    if (test_bit(v, system_vectors)) irq_matrix_assign_system_vector(vector_matrix, v, false);
  if (legacy_pic->line_count > 1)
    irq_matrix_assign_system_vector(vector_matrix, ISA_IRQ_VECTOR(PIC_CASCADE_IR), false);
  irq_matrix_cpu_up(vector_matrix);
  // Each legacy line keeps its fixed vector, which delivers its descriptor.
  for (int n = 0; n < legacy_pic->line_count; n++) {
    if (n == PIC_CASCADE_IR) continue;
    // Assigned as an ordinary vector, not a system one, so that vector_domain_alloc can later
    // release it through vector_clear.
    irq_matrix_assign_vector(vector_matrix, ISA_IRQ_VECTOR(n));
    struct irq_desc *desc = irq_to_desc((unsigned int)n);
    if (desc) WRITE_ONCE(vector_to_irq[ISA_IRQ_VECTOR(n)], desc);
  }
}

void __init vector_mark_legacy_vectors(void) {
  // With an IO-APIC the legacy vectors stay ordinary and can be released. Without one they are
  // pinned; `true` is passed because vector_mark_system_vectors has already assigned them.
  if (ioapic_count()) return;
  for (int n = 0; n < legacy_pic->line_count; n++) {
    if (n == PIC_CASCADE_IR) continue;
    irq_matrix_assign_system_vector(vector_matrix, ISA_IRQ_VECTOR(n), true);
  }
}

// A line handed (back) to the 8259: its fixed vector becomes a system
// vector that delivers the line's descriptor.
void vector_mark_line_legacy(unsigned int irq) {
  unsigned int v = ISA_IRQ_VECTOR(irq);
  unsigned long flags = arch_local_irq_save();
  // The test keeps a vector from being marked twice, and the last argument tells the matrix
  // whether it replaces an existing allocation.
  if (!test_bit(v, vector_matrix->system_map))
    irq_matrix_assign_system_vector(vector_matrix, v, test_bit(v, vector_matrix->map.alloc_map));
  struct irq_desc *desc = irq_to_desc(irq);
  if (desc) WRITE_ONCE(vector_to_irq[v], desc);
  arch_local_irq_restore(flags);
}

// The matrix the vector domain allocates from (for the tests).
struct vector_matrix *x86_vector_matrix(void) { return vector_matrix; }

int arch_irq_lines_probe(void) { return x86_probe_nr_irqs(); }

int arch_early_irq_setup(void) {
  x86_vector_init();
  return 0;
}
