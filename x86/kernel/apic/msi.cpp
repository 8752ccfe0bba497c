// The x86 side of PCI MSI: the "PCI-MSI" domain stacked directly on the
// vector domain, the preparation of its allocation requests, its chip, and
// the affinity change that copes with functions that cannot mask.  Also the
// chipset fix-ups a few embedded boards need before a reboot.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/irqdesc.h"
#include "nolvo/msi.h"
#include "nolvo/pci.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/x86_init.h"

// Builds the address and data words of interrupt messages from a line's vector record and stacks
// an MSI domain on the vector domain. An affinity change goes to the parent chip first; the
// message is then composed from the record at the root of the line's hierarchy and written through
// the line's own chip. Allocation requests get their type and flags here before the vector domain
// sees them. The last part matches chipsets by PCI id and runs a register sequence for each one
// found.
void msi_message_compose(const struct irq_vector_cfg *cfg, struct msi_msg *msg) {
  msg->address_hi = 0;
  // The destination id sits in bits 12 to 19, so id 3 gives 0xfee03000, or 0xfee03004 with logical
  // destinations.
  msg->address_lo = 0xfee00000u | (cfg->dest_id & 0xff) << 12 | (apic && apic->msi_dest_logical ? 4u : 0u);
  msg->data = cfg->vector | 0x4000u;
}

void msi_message_update(struct irq_data *data, const struct irq_vector_cfg *cfg) {
  struct msi_msg msg[2] = {};
  msi_message_compose(cfg, msg);
  data->chip->chip_write_msi(data, msg);
}

static bool lapic_vector_pending(u32 vector) {
  if (!apic || !apic->reg_read) return false;
  // The request bits lie in 32-bit words 0x10 apart, so vector 0x41 is bit 1 of the word at 0x220.
  return (apic->reg_read(0x200 + (vector / 32) * 0x10) >> (vector % 32)) & 1;
}

int msi_affinity_change(struct irq_data *data, const unsigned long *mask, bool force) {
  struct irq_data *parent = data->parent_data;
  struct irq_vector_cfg *cfg = irqd_cfg(data);
  // Copied by value, because cfg points at the live record and the tests below need the vector and
  // destination from before the parent's change.
  struct irq_vector_cfg old = *cfg;
  if (!parent->chip->chip_set_affinity) return -EINVAL;
  int ret = parent->chip->chip_set_affinity(parent, mask, force);
  if (ret < 0 || ret == IRQ_SET_MASK_OK_DONE) return ret;
  // One update is enough if the function can mask, the line is not started or was parked, or only
  // one of vector and destination changes: no half-written message can then pair a wrong vector
  // with a wrong CPU.
  if (!irqd_test(data, IRQL_MSI_NOMASK) || cfg->vector == old.vector ||
      old.vector == MANAGED_IRQ_SHUTDOWN_VECTOR || !irqd_test(data, IRQL_STARTED) || cfg->dest_id == old.dest_id) {
    msi_message_update(data, cfg);
    return ret;
  }
  // The function cannot mask: move the vector first on the old destination,
  // so that no message goes to a vector nobody listens on.
  vector_space_lock();
  if (!vector_to_irq[cfg->vector]) vector_to_irq[cfg->vector] = VEC_RETRIGGER;
  // Going from CPU 0, vector 0x31 to CPU 1, vector 0x42 writes (0, 0x42) and then (1, 0x42), so
  // each update changes one half of the message.
  struct irq_vector_cfg step = {old.dest_id, cfg->vector};
  msi_message_update(data, &step);
  msi_message_update(data, cfg);
  vector_space_unlock();
  // Checked only after the final write: an interrupt that reached this CPU under the new vector is
  // sent again to the new destination.
  if (lapic_vector_pending(cfg->vector)) data->chip->chip_retrigger(data);
  return ret;
}

static struct irq_chip pci_msi_chip = {
    .name = "PCI-MSI",
    .chip_ack = irq_chip_ack_parent,
    .chip_mask = pci_msi_mask_irq,
    .chip_unmask = pci_msi_unmask_irq,
    .chip_set_affinity = msi_affinity_change,
    .chip_retrigger = irq_chip_retrigger_hierarchy,
    // Affinity is set before start-up; no wake-up call reaches the chip.
    .flags = 0x410,
};

int pci_msi_prepare(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_args *arg) {
  irq_alloc_request_init(arg, nullptr);
  // The first descriptor decides for the whole device; an empty list is treated as plain MSI.
  struct msi_desc *desc = list_first_entry_or_null(&dev->msi_descriptors, struct msi_desc, link);
  if (desc && desc->for_msix) {
    arg->type = X86_IRQ_ALLOC_TYPE_PCI_MSIX;
  } else {
    arg->type = X86_IRQ_ALLOC_TYPE_PCI_MSI;
    // Plain MSI has one data word whose low bits select the vector, so several vectors must be
    // adjacent. The vector domain answers such a request for more than one line with -ENOSYS.
    arg->flags |= X86_IRQ_ALLOC_CONTIGUOUS_VECTORS;
  }
  return 0;
}
EXPORT_SYMBOL_GPL(pci_msi_prepare);

static struct msi_domain_callbacks pci_msi_domain_ops = {
    .args_prepare = pci_msi_prepare,
};

static struct msi_domain_params pci_msi_domain_info = {
    .flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_PCI_MSIX,
    .ops = &pci_msi_domain_ops,
    .chip = &pci_msi_chip,
    .chip_data = nullptr,
    .handler = handle_edge_irq,
    .handler_data = nullptr,
    .handler_name = "edge",
    .data = nullptr,
};

struct irq_domain *pci_msi_domain_setup(void) {
  if (lapic_disabled) return nullptr;
  struct fwnode_handle *fn = irq_domain_alloc_named_fwnode("PCI-MSI");
  if (!fn) return nullptr;
  struct irq_domain *d = pci_msi_create_irq_domain(fn, &pci_msi_domain_info, x86_vector_domain);
  if (!d) {
    // The name node still belongs to this function when domain creation fails.
    irq_domain_free_fwnode(fn);
    printk(KERN_WARNING "Failed to initialize PCI-MSI irqdomain.\n");
    return nullptr;
  }
  d->flags |= IRQ_DOMAIN_MSI_NOMASK_QUIRK;
  return d;
}

// The platform hook: the domain becomes the one root buses use.
void x86_pci_msi_domain_create(void) { pci_msi_platform_domain = pci_msi_domain_setup(); }

// ---- reboot fix-ups ----------------------------------------------------------------------------

static void reboot_fixup_cfg44(struct pci_dev *dev) {
  pci_write_config_byte(dev, 0x44, 0x01);
  __udelay(50);
}

static void reboot_fixup_divil(struct pci_dev *) {
  u64 v = 1;
  msr_write_safe(0x51400017, &v);
  __udelay(50);
}

static void reboot_fixup_port92(struct pci_dev *) {
  // Selects bus 0, device 7, function 0, register 0x40 for the data port, so this write must come
  // before both accesses to 0xcfc.
  outl(0x80003840u, 0xcf8);
  u32 v = inl(0xcfc);
  outl(v | 0x1600u, 0xcfc);
  outb(1, 0x92);
}

static void reboot_fixup_cf9(struct pci_dev *) {
  for (int i = 0; i < 10; i++) {
    outb(0x02, 0xcf9);
    __udelay(50);
  }
}

static const struct {
  u16 vendor, device;
  void (*fixup)(struct pci_dev *dev);
} reboot_fixups[] = {
    {0x1078, 0x0100, reboot_fixup_cfg44}, {0x1022, 0x2090, reboot_fixup_divil},
    {0x100b, 0x0510, reboot_fixup_cfg44}, {0x17f3, 0x6030, reboot_fixup_port92},
    {0x8086, 0x0708, reboot_fixup_cf9},
};

void reboot_fixups_run(void) {
  if (in_interrupt()) return;
  for (const auto &f : reboot_fixups) {
    // Starting from null finds the first device with these ids. The reference taken here is
    // dropped only after the fix-up has finished with the device.
    struct pci_dev *dev = pci_get_device(f.vendor, f.device, nullptr);
    if (!dev) continue;
    f.fixup(dev);
    pci_dev_put(dev);
  }
}
