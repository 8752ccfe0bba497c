// MSI and MSI-X of PCI functions: programming both capabilities, one
// descriptor per block or table entry, the interrupt numbers from the
// function's MSI domain, masking for the "PCI-MSI" chip, restoring after a
// reset, the "msi_irqs" files, and the defaults of a PCI MSI domain.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/kstrtox.h"
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/spinlock.h"
#include "nolvo/msi.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/clockchips.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/x86_init.h"
#include "pci_internal.h"

// Moves a device from its INTx line to message interrupts and back, with the list
// dev.msi_descriptors as the state everything shares. The enabling functions retry msi_setup or
// msix_setup with fewer vectors when these return a positive count. Setup fills the descriptors,
// gets numbers from the domain and adds the sysfs files before it lets interrupts through. Masking
// and message writes go through a descriptor and keep its mask_cache and msg current, which
// restoring relies on. msi_on and msix_on exclude each other and tell the disable, lookup and
// restore functions which kind is live.
static int msi_globally_on = 1;

int pci_msi_enabled(void) { return msi_globally_on; }
EXPORT_SYMBOL(pci_msi_enabled);
void pci_msi_forbid_all(void) { msi_globally_on = 0; }
EXPORT_SYMBOL(pci_msi_forbid_all);

static inline struct pci_dev *desc_pdev(struct msi_desc *desc) { return to_pci_dev(desc->dev); }
struct pci_dev *msi_desc_to_pci_dev(struct msi_desc *desc) { return desc_pdev(desc); }
EXPORT_SYMBOL(msi_desc_to_pci_dev);
void *msi_desc_to_pci_sysdata(struct msi_desc *desc) { return desc_pdev(desc)->bus->host_sysdata; }
EXPORT_SYMBOL(msi_desc_to_pci_sysdata);

// A single flagged bus between the device and the root is enough to refuse, since messages travel
// up through all of them. Refusing nvec below 1 also means that the setup functions start with at
// least one vector.
static bool pci_msi_allowed(struct pci_dev *dev, int nvec) {
  if (!msi_globally_on || !dev || dev->msi_forbidden || nvec < 1) return false;
  for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent)
    if (bus->restriction_flags & PCI_BUS_FLAGS_NO_MSI) return false;
  return true;
}

static struct irq_domain *dev_msi_domain(struct pci_dev *dev) { return dev->dev.msi_domain; }

// ---- capability registers ------------------------------------------------------------------------

static inline int msi_ctrl(struct pci_dev *dev) { return dev->msi_cap_offset + PCI_MSI_FLAGS; }
static inline int msix_ctrl(struct pci_dev *dev) { return dev->msix_cap_offset + PCI_MSIX_FLAGS; }

// Clears before it sets, so a field can be replaced in one write by passing its mask in clear and
// its new value in set. Bits named in neither are written back as read.
static void msi_control_update(struct pci_dev *dev, u16 clear, u16 set) {
  u16 ctrl;
  pci_read_config_word(dev, msi_ctrl(dev), &ctrl);
  pci_write_config_word(dev, msi_ctrl(dev), (u16)((ctrl & ~clear) | set));
}

static void msix_control_update(struct pci_dev *dev, u16 clear, u16 set) {
  u16 ctrl;
  pci_read_config_word(dev, msix_ctrl(dev), &ctrl);
  pci_write_config_word(dev, msix_ctrl(dev), (u16)((ctrl & ~clear) | set));
}

// The capability holds the count as a power of two: a field value of 3 gives 1 << 3 = 8 vectors.
// This is what the function can offer, not what is enabled.
int pci_msi_vec_count(struct pci_dev *dev) {
  if (!dev->msi_cap_offset) return -EINVAL;
  u16 ctrl;
  pci_read_config_word(dev, msi_ctrl(dev), &ctrl);
  return 1 << ((ctrl & PCI_MSI_FLAGS_QMASK) >> 1);
}
EXPORT_SYMBOL(pci_msi_vec_count);

// The size field holds the last index, not the count, so a field of 16 means 17 entries.
int pci_msix_vec_count(struct pci_dev *dev) {
  if (!dev->msix_cap_offset) return -EINVAL;
  u16 ctrl;
  pci_read_config_word(dev, msix_ctrl(dev), &ctrl);
  return (ctrl & PCI_MSIX_FLAGS_QSIZE) + 1;
}
EXPORT_SYMBOL(pci_msix_vec_count);

static inline void *msix_entry_addr(struct msi_desc *desc) {
  return (u8 *)desc->table_map + (size_t)desc->table_index * PCI_MSIX_ENTRY_SIZE;
}

// ---- masking ------------------------------------------------------------------------------------

static void msi_block_mask(struct msi_desc *desc, u32 mask, u32 flag) {
  if (pci_msi_mask_disabled || !desc->can_mask) return;
  // One cached word serves the whole block. With local interrupts off, a handler on this CPU can't
  // change it between the update and the register write.
  unsigned long flags = arch_local_irq_save();
  desc->mask_cache = (desc->mask_cache & ~mask) | flag;
  pci_write_config_dword(desc_pdev(desc), (int)desc->mask_reg_offset, desc->mask_cache);
  arch_local_irq_restore(flags);
}

static void msix_entry_mask(struct msi_desc *desc, bool mask) {
  // An entry beyond the table has no register behind it, so touching its address would reach past
  // the mapping.
  if (pci_msi_mask_disabled || desc->beyond_table) return;
  void *ctl = (u8 *)msix_entry_addr(desc) + PCI_MSIX_ENTRY_VECTOR_CTRL;
  desc->mask_cache = mask ? desc->mask_cache | PCI_MSIX_ENTRY_CTRL_MASKBIT
                          : desc->mask_cache & ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
  writel(desc->mask_cache, ctl);
  // Reading back pushes the posted write out to the device, so the mask is in force when this
  // returns.
  readl(desc->table_map);
}

// Gives one bit for each vector the function is capable of, not just the enabled ones:
// capable_log2 3 gives n = 8 and 0xff. With 5, n is 32 and shifting a 32-bit one that far is
// undefined, hence the constant.
static u32 msi_block_all(struct msi_desc *desc) {
  unsigned int n = 1u << desc->capable_log2;
  return n >= 32 ? 0xffffffffu : (1u << n) - 1;
}

static void pci_msi_mask_or_unmask(struct irq_data *data, bool mask) {
  struct msi_desc *desc = irq_data_msi_desc(data);
  if (!desc) return;
  if (desc->for_msix) {
    msix_entry_mask(desc, mask);
  } else {
    // The bit is the distance from the block's first number: with desc->irq 40, number 43 has bit
    // 3, mask 0x8. MSI-X needs no such step, as each entry has its own descriptor.
    u32 bit = 1u << (data->irq - desc->irq);
    msi_block_mask(desc, bit, mask ? bit : 0);
  }
}

void pci_msi_mask_irq(struct irq_data *data) { pci_msi_mask_or_unmask(data, true); }
EXPORT_SYMBOL(pci_msi_mask_irq);
void pci_msi_unmask_irq(struct irq_data *data) { pci_msi_mask_or_unmask(data, false); }
EXPORT_SYMBOL(pci_msi_unmask_irq);

// ---- messages -----------------------------------------------------------------------------------

static void write_msi_msg_desc(struct msi_desc *desc, struct msi_msg *msg) {
  struct pci_dev *dev = desc_pdev(desc);
  if (dev->power_state != PCI_D0 || dev->channel_state == pci_channel_io_perm_failure) {
    // Only the cache: the message is written again when the function wakes.
  } else if (desc->for_msix) {
    if (!desc->beyond_table) {
      void *base = msix_entry_addr(desc);
      bool unmasked = !(desc->mask_cache & PCI_MSIX_ENTRY_CTRL_MASKBIT);
      // The message takes three separate writes. Masking the entry meanwhile keeps the device from
      // sending a mix of old address and new data; an entry that was already masked stays so.
      if (unmasked) msix_entry_mask(desc, true);
      writel(msg->address_lo, (u8 *)base + PCI_MSIX_ENTRY_LOWER_ADDR);
      writel(msg->address_hi, (u8 *)base + PCI_MSIX_ENTRY_UPPER_ADDR);
      writel(msg->data, (u8 *)base + PCI_MSIX_ENTRY_DATA);
      if (unmasked) msix_entry_mask(desc, false);
      // The read flushes the posted writes, so the new message is in the table before the caller
      // goes on.
      readl((u8 *)base + PCI_MSIX_ENTRY_DATA);
    }
  } else {
    int pos = dev->msi_cap_offset;
    u16 ctrl;
    pci_read_config_word(dev, msi_ctrl(dev), &ctrl);
    // The enabled count is written along with the message, as a power of two in bits 4 to 6:
    // enabled_log2 3 becomes 0x30, eight vectors.
    ctrl = (u16)((ctrl & ~PCI_MSI_FLAGS_QSIZE) | (desc->enabled_log2 << 4));
    pci_write_config_word(dev, msi_ctrl(dev), ctrl);
    pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, msg->address_lo);
    // The 64-bit layout has an extra address word, which moves the data register, so the offset
    // has to follow addr64.
    if (desc->addr64) {
      pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, msg->address_hi);
      pci_write_config_word(dev, pos + PCI_MSI_DATA_64, (u16)msg->data);
    } else {
      pci_write_config_word(dev, pos + PCI_MSI_DATA_32, (u16)msg->data);
    }
    pci_read_config_word(dev, msi_ctrl(dev), &ctrl);
  }
  // The copy must be made even if no register was written: restoring replays it and
  // msi_addr_above_4g inspects it. The after_write hook likewise runs in each case.
  desc->msg = *msg;
  if (desc->after_write) desc->after_write(desc, desc->after_write_data);
}

void pci_write_msi_msg(unsigned int irq, struct msi_msg *msg) {
  struct msi_desc *desc = irq_msi_desc(irq);
  if (desc) write_msi_msg_desc(desc, msg);
}
EXPORT_SYMBOL(pci_write_msi_msg);

// Reads from the hardware, not from desc->msg. When one of the warnings fires, msg is left as the
// caller passed it.
void pci_read_msi_msg(struct msi_desc *desc, struct msi_msg *msg) {
  struct pci_dev *dev = desc_pdev(desc);
  // Asking a function that is not powered, or for a virtual entry, is the caller's error.
  if (WARN_ON(dev->power_state != PCI_D0) || WARN_ON(desc->for_msix && desc->beyond_table)) return;
  if (desc->for_msix) {
    void *base = msix_entry_addr(desc);
    msg->address_lo = readl((u8 *)base + PCI_MSIX_ENTRY_LOWER_ADDR);
    msg->address_hi = readl((u8 *)base + PCI_MSIX_ENTRY_UPPER_ADDR);
    msg->data = readl((u8 *)base + PCI_MSIX_ENTRY_DATA);
    return;
  }
  int pos = dev->msi_cap_offset;
  u16 data;
  pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, &msg->address_lo);
  if (desc->addr64) {
    pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, &msg->address_hi);
    pci_read_config_word(dev, pos + PCI_MSI_DATA_64, &data);
  } else {
    // A 32-bit capability has no upper address register, so the field is cleared rather than left
    // with whatever the caller had there.
    msg->address_hi = 0;
    pci_read_config_word(dev, pos + PCI_MSI_DATA_32, &data);
  }
  msg->data = data;
}

// The chip's write slot: an MSI block gets one message, for its first number.
static void pci_msi_chip_write(struct irq_data *data, struct msi_msg *msg) {
  struct msi_desc *desc = irq_data_msi_desc(data);
  if (desc && data->irq == desc->irq) write_msi_msg_desc(desc, msg);
}

// ---- "msi_irqs" ----------------------------------------------------------------------------------

namespace {
struct msi_irq_attr {
  struct device_attribute_file file;
  // A 32-bit number has at most ten digits, so 12 bytes hold the name and its terminator.
  char name[12];
};
// Owns both arrays. The entries of list point into attrs, and each attribute's name points into
// its own msi_irq_attr, so everything must stay allocated until the group is removed.
struct msi_sysfs {
  struct sysfs_attribute_group group;
  struct msi_irq_attr *attrs;
  struct sysfs_attribute **list;
};
}  // namespace

// The file name is itself the interrupt number, so it is parsed back to find the descriptor.
// Comparing the device refuses a number that belongs to some other device.
static ssize_t msi_mode_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  unsigned long irq;
  if (kstrtoul(attr->attr.name, 10, &irq)) return -EINVAL;
  struct msi_desc *desc = irq_msi_desc((unsigned int)irq);
  if (!desc || desc->dev != dev) return -ENODEV;
  return sysfs_emit(buf, "%s\n", desc->for_msix ? "msix" : "msi");
}

// Makes one file per interrupt number, not per descriptor: an MSI block of four starting at 40
// gives the files 40 to 43.
static int msi_sysfs_create(struct pci_dev *pdev) {
  unsigned int n = 0;
  struct msi_desc *desc;
  for_each_msi_desc(desc, &pdev->dev) n += desc->vector_count;
  // Bounds the count so that n + 1 pointers can't overflow the size calculation.
  if (n >= 0x7fffffffu / sizeof(struct sysfs_attribute *)) return -ENOMEM;
  struct msi_sysfs *s = (struct msi_sysfs *)kzalloc(sizeof(*s), GFP_KERNEL);
  if (!s) return -ENOMEM;
  s->attrs = (struct msi_irq_attr *)kcalloc(n, sizeof(*s->attrs), GFP_KERNEL);
  // The additional zeroed slot is the null pointer that ends the attribute list.
  s->list = (struct sysfs_attribute **)kcalloc(n + 1, sizeof(*s->list), GFP_KERNEL);
  if (!s->attrs || !s->list) {
    kfree(s->attrs);
    kfree(s->list);
    kfree(s);
    return -ENOMEM;
  }
  unsigned int i = 0;
  for_each_msi_desc(desc, &pdev->dev) for (u32 v = 0; v < desc->vector_count; v++, i++) {
      struct msi_irq_attr *a = &s->attrs[i];
      scnprintf(a->name, sizeof(a->name), "%u", desc->irq + v);
      a->file.attr.name = a->name;
      a->file.attr.mode = 0444;
      a->file.show = msi_mode_show;
      s->list[i] = &a->file.attr;
    }
  s->group.name = "msi_irqs";
  s->group.attrs = s->list;
  int ret = sysfs_create_group(&pdev->dev.kobj, &s->group);
  if (ret) {
    kfree(s->attrs);
    kfree(s->list);
    kfree(s);
    return ret;
  }
  // Stored only once the group exists. If creation fails, the pointer stays null and the release
  // that follows in setup doesn't remove or free anything twice.
  pdev->msi_sysfs = s;
  return 0;
}

static void msi_sysfs_remove(struct pci_dev *pdev) {
  struct msi_sysfs *s = (struct msi_sysfs *)pdev->msi_sysfs;
  if (!s) return;
  // The group goes before the memory, because its files still point into attrs.
  sysfs_remove_group(&pdev->dev.kobj, &s->group);
  kfree(s->attrs);
  kfree(s->list);
  kfree(s);
  pdev->msi_sysfs = nullptr;
}

// ---- release -------------------------------------------------------------------------------------

static void pci_msi_release_all(struct pci_dev *dev) {
  struct msi_desc *desc, *n;
  for_each_msi_desc(desc, &dev->dev) if (desc->irq) for (u32 i = 0; i < desc->vector_count; i++) {
        struct irq_desc *d = irq_to_desc(desc->irq + i);
        // Drivers free their handlers before the vectors.
        WARN_ON(d && d->action);
      }
  msi_sysfs_remove(dev);
  struct irq_domain *domain = dev_msi_domain(dev);
  if (domain) msi_domain_free_vectors(domain, &dev->dev);
  // All MSI-X descriptors of a device share one mapping. It is remembered here and unmapped once,
  // after the vectors are freed, as masking an entry writes through it.
  void *table = nullptr;
  list_for_each_entry_safe(desc, n, &dev->dev.msi_descriptors, link) {
    if (desc->for_msix) table = desc->table_map;
    list_del(&desc->link);
    msi_desc_free(desc);
  }
  if (table) iounmap(table);
}

static int pci_msi_domain_alloc(struct pci_dev *dev, int nvec) {
  struct irq_domain *domain = dev_msi_domain(dev);
  if (!domain) return -ENOSYS;
  return msi_domain_alloc_vectors(domain, &dev->dev, nvec);
}

// Looks at the cached messages, so the answer means something only after the domain has had its
// chance to write them.
static bool msi_addr_above_4g(struct pci_dev *dev) {
  struct msi_desc *desc;
  for_each_msi_desc(desc, &dev->dev) if (desc->msg.address_hi) return true;
  return false;
}

// ---- MSI -----------------------------------------------------------------------------------------

static int msi_setup(struct pci_dev *dev, int nvec, const struct irq_affinity_desc *affd) {
  msi_control_update(dev, PCI_MSI_FLAGS_ENABLE, 0);
  struct msi_desc *desc = msi_desc_alloc(&dev->dev, nvec, affd);
  if (!desc) return -ENOMEM;
  u16 ctrl;
  pci_read_config_word(dev, msi_ctrl(dev), &ctrl);
  desc->can_mask = (ctrl & PCI_MSI_FLAGS_MASKBIT) || (dev->dev_flags & PCI_DEV_FLAGS_HAS_MSI_MASKING);
  desc->addr64 = (ctrl & PCI_MSI_FLAGS_64BIT) != 0;
  desc->capable_log2 = (ctrl & PCI_MSI_FLAGS_QMASK) >> 1;
  // Rounds up to a power of two, the only counts the register can express: nvec 5 gives fls(4) =
  // 3, thus eight, while nvec 4 gives fls(3) = 2, exactly four.
  desc->enabled_log2 = (u16)(nvec <= 1 ? 0 : fls((unsigned int)nvec - 1));
  desc->table_index = 0;
  // Kept because dev->irq is overwritten below; pci_disable_msi puts it back.
  desc->intx_irq = dev->irq;
  desc->mask_reg_offset = (u32)dev->msi_cap_offset + (desc->addr64 ? PCI_MSI_MASK_64 : PCI_MSI_MASK_32);
  if (desc->can_mask) pci_read_config_dword(dev, (int)desc->mask_reg_offset, &desc->mask_cache);
  u32 all = msi_block_all(desc);
  // Masks all vectors the function is capable of, so none can fire before its handler is ready.
  // The cache was read from the register just before, which preserves the remaining bits.
  msi_block_mask(desc, all, all);
  // The descriptor must be on the list before numbers are requested, since pci_msi_args_check
  // finds it there.
  list_add_tail(&desc->link, &dev->dev.msi_descriptors);

  int ret = pci_msi_domain_alloc(dev, nvec);
  if (ret) goto fail;
  if (dev->msi64_broken && msi_addr_above_4g(dev)) {
    pci_err(dev, "Device has broken 64-bit MSI but arch tried to assign one above 4G\n");
    ret = -EIO;
    goto fail;
  }
  ret = msi_sysfs_create(dev);
  if (ret) goto fail;
  // The line is switched off before MSI is switched on, so that the function doesn't signal both
  // ways. Flagged devices have their INTx setting left alone, here and wherever it would be
  // switched back.
  if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG)) pci_intx(dev, 0);
  msi_control_update(dev, 0, PCI_MSI_FLAGS_ENABLE);
  dev->msi_on = true;
  dev->irq = desc->irq;
  return 0;
fail:
  // Unmasking has to come before the release, which frees desc.
  msi_block_mask(desc, all, 0);
  pci_msi_release_all(dev);
  return ret;
}

// Returns the number of vectors enabled, between minvec and maxvec, or a negative error. With a
// capability of 16 and a request for 1 to 8, the first try is 8; if setup answers 1, the next try
// is 1, whereas a minvec of 2 would end in -ENOSPC.
static int pci_msi_enable_block(struct pci_dev *dev, int minvec, int maxvec, const struct irq_affinity_desc *affd) {
  if (!pci_msi_allowed(dev, minvec) || dev->power_state != PCI_D0) return -EINVAL;
  if (dev->msix_on) {
    pci_info(dev, "can't enable MSI (MSI-X already enabled)\n");
    return -EINVAL;
  }
  if (maxvec < minvec) return -ERANGE;
  if (WARN_ON(dev->msi_on)) return -EINVAL;
  int nvec = pci_msi_vec_count(dev);
  if (nvec < 0) return nvec;
  if (nvec > maxvec) nvec = maxvec;
  if (nvec < minvec) return -ENOSPC;
  for (;;) {
    int r = msi_setup(dev, nvec, affd);
    if (r == 0) return nvec;
    if (r < 0) return r;
    if (r < minvec) return -ENOSPC;
    nvec = r;
  }
}

// Callers expect 0 for success, so the positive count of 1 is folded into it.
int pci_enable_msi(struct pci_dev *dev) {
  int r = pci_msi_enable_block(dev, 1, 1, nullptr);
  return r < 0 ? r : 0;
}
EXPORT_SYMBOL(pci_enable_msi);

// Does nothing unless MSI is on, which lets pci_free_irq_vectors call it unconditionally. The
// capability is switched off first, so lifting the mask bits afterwards can't release a message.
void pci_disable_msi(struct pci_dev *dev) {
  if (!msi_globally_on || !dev || !dev->msi_on) return;
  msi_control_update(dev, PCI_MSI_FLAGS_ENABLE, 0);
  if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG)) pci_intx(dev, 1);
  dev->msi_on = false;
  struct msi_desc *desc = list_first_entry(&dev->dev.msi_descriptors, struct msi_desc, link);
  msi_block_mask(desc, msi_block_all(desc), 0);
  // The line's number must be taken from the descriptor before pci_msi_release_all frees it.
  dev->irq = desc->intx_irq;
  pci_msi_release_all(dev);
}
EXPORT_SYMBOL(pci_disable_msi);

// ---- MSI-X ---------------------------------------------------------------------------------------

static void *msix_map_table(struct pci_dev *dev, int nr_entries) {
  u32 table;
  pci_read_config_dword(dev, dev->msix_cap_offset + PCI_MSIX_TABLE, &table);
  int bir = (int)(table & PCI_MSIX_TABLE_BIR);
  struct resource *r = &dev->resource[bir];
  if (!r->flags || (r->flags & IORESOURCE_UNSET)) return nullptr;
  return ioremap_uc(r->start + (table & ~(u32)PCI_MSIX_TABLE_BIR), (unsigned long)nr_entries * PCI_MSIX_ENTRY_SIZE);
}

// Creates a descriptor per vector, all sharing one table mapping. A positive result is the number
// of descriptors that got an interrupt number, for pci_msix_enable_range to retry with.
static int msix_setup(struct pci_dev *dev, struct msix_entry *entries, int nvec, const struct irq_affinity_desc *affd) {
  // The capability is on while the table is worked on, but the function-wide mask holds back all
  // vectors until the end of setup.
  msix_control_update(dev, 0, PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
  u16 ctrl;
  pci_read_config_word(dev, msix_ctrl(dev), &ctrl);
  int tsize = (ctrl & PCI_MSIX_FLAGS_QSIZE) + 1;
  void *base = msix_map_table(dev, tsize);
  int ret = 0;
  if (!base) {
    ret = -ENOMEM;
    goto out_disable;
  }
  for (int i = 0; i < nvec; i++) {
    struct msi_desc *desc = msi_desc_alloc(&dev->dev, 1, affd ? &affd[i] : nullptr);
    if (!desc) {
      ret = -ENOMEM;
      goto out_free;
    }
    desc->for_msix = true;
    desc->addr64 = true;
    // Without entries, descriptor i uses table entry i, so a driver's vector index equals the
    // table index that pci_irq_vector compares.
    desc->table_index = entries ? entries[i].entry : (u16)i;
    // Indexes past the table occur only with virtual vectors. They get a number and a descriptor,
    // but no register access.
    desc->beyond_table = desc->table_index >= tsize;
    desc->intx_irq = dev->irq;
    desc->table_map = base;
    if (!desc->beyond_table)
      desc->mask_cache = readl((u8 *)msix_entry_addr(desc) + PCI_MSIX_ENTRY_VECTOR_CTRL);
    list_add_tail(&desc->link, &dev->dev.msi_descriptors);
  }
  ret = pci_msi_domain_alloc(dev, nvec);
  if (ret) {
    // Tell the caller how many did get a number, so that it can retry.
    int got = 0;
    struct msi_desc *desc;
    for_each_msi_desc(desc, &dev->dev) if (desc->irq) got++;
    if (got) ret = got;
    goto out_free;
  }
  if (dev->msi64_broken && msi_addr_above_4g(dev)) {
    pci_err(dev, "Device has broken 64-bit MSI but arch tried to assign one above 4G\n");
    ret = -EIO;
    goto out_free;
  }
  if (entries) {
    int i = 0;
    struct msi_desc *desc;
    // Descriptors were added at the tail in the order of entries, so walking the list matches them
    // up again by position.
    for_each_msi_desc(desc, &dev->dev) entries[i++].vector = desc->irq;
  }
  ret = msi_sysfs_create(dev);
  if (ret) goto out_free;
  if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG)) pci_intx(dev, 0);
  dev->msix_on = true;
  // Covers the whole table, including entries without a descriptor. Otherwise, lifting the
  // function-wide mask could let an unused entry fire with a stale message.
  if (!pci_msi_mask_disabled)
    for (int i = 0; i < tsize; i++)
      writel(PCI_MSIX_ENTRY_CTRL_MASKBIT, (u8 *)base + i * PCI_MSIX_ENTRY_SIZE + PCI_MSIX_ENTRY_VECTOR_CTRL);
  msix_control_update(dev, PCI_MSIX_FLAGS_MASKALL, 0);
  return 0;

out_free:
  // An empty list means the very first allocation failed. No descriptor then holds the mapping and
  // the release can't find it, so it is unmapped here; in other cases the release does it.
  if (list_empty(&dev->dev.msi_descriptors)) iounmap(base);
  pci_msi_release_all(dev);
out_disable:
  msix_control_update(dev, PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL, 0);
  return ret;
}

// Tries maxvec first and comes down as far as minvec. Returns the count enabled or a negative
// error; virt allows more vectors than the table has entries.
static int pci_msix_enable_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec,
                                 const struct irq_affinity_desc *affd, bool virt) {
  if (maxvec < minvec) return -ERANGE;
  if (WARN_ON(dev->msix_on)) return -EINVAL;
  int nvec = maxvec;
  for (;;) {
    int r;
    if (!pci_msi_allowed(dev, nvec) || dev->power_state != PCI_D0) return -EINVAL;
    int n = pci_msix_vec_count(dev);
    if (n < 0) return n;
    if (nvec > n && !virt) {
      // Handled like a short allocation, before any hardware is touched: asking for 32 from a
      // table of 17 sets r to 17 and goes round again, provided minvec allows it.
      r = n;
    } else {
      if (entries)
        for (int i = 0; i < nvec; i++) {
          if (!virt && entries[i].entry >= n) return -EINVAL;
          // Two vectors on the same table entry would overwrite each other's message, so
          // duplicates are refused.
          for (int j = i + 1; j < nvec; j++)
            if (entries[i].entry == entries[j].entry) return -EINVAL;
        }
      if (dev->msi_on) {
        pci_info(dev, "can't enable MSI-X (MSI IRQ already assigned)\n");
        return -EINVAL;
      }
      r = msix_setup(dev, entries, nvec, affd);
    }
    if (r == 0) return nvec;
    if (r < 0) return r;
    if (r < minvec) return -ENOSPC;
    nvec = r;
  }
}

int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec) {
  return pci_msix_enable_range(dev, entries, minvec, maxvec, nullptr, false);
}
EXPORT_SYMBOL(pci_enable_msix_range);

void pci_disable_msix(struct pci_dev *dev) {
  if (!msi_globally_on || !dev || !dev->msix_on) return;
  // A permanently failed device can't be reached, so only the software state is torn down, with no
  // table or config access.
  if (dev->channel_state == pci_channel_io_perm_failure) {
    dev->msix_on = false;
    pci_msi_release_all(dev);
    return;
  }
  struct msi_desc *desc;
  // Each entry is masked while the capability is still on, so no vector fires during the teardown.
  for_each_msi_desc(desc, &dev->dev) msix_entry_mask(desc, true);
  msix_control_update(dev, PCI_MSIX_FLAGS_ENABLE, 0);
  if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG)) pci_intx(dev, 1);
  dev->msix_on = false;
  pci_msi_release_all(dev);
}
EXPORT_SYMBOL(pci_disable_msix);

// ---- the combined request --------------------------------------------------------------------------

int pci_alloc_irq_vectors_affinity(struct pci_dev *dev, unsigned int min_vecs, unsigned int max_vecs,
                                   unsigned int flags, struct irq_affinity *affd) {
  struct irq_affinity none = {};
  if (flags & PCI_IRQ_AFFINITY) {
    if (!affd) affd = &none;
  } else if (affd) {
    WARN_ON(1);
    affd = nullptr;
  }
  // This is the answer if no requested kind applies. Otherwise, the error of the last kind tried
  // is returned: a failed MSI attempt hides the one from MSI-X.
  int ret = -ENOSPC;
  if (flags & PCI_IRQ_MSIX) {
    ret = pci_msix_enable_range(dev, nullptr, (int)min_vecs, (int)max_vecs, nullptr, (flags & PCI_IRQ_VIRTUAL) != 0);
    if (ret > 0) return ret;
  }
  if (flags & PCI_IRQ_MSI) {
    ret = pci_msi_enable_block(dev, (int)min_vecs, (int)max_vecs, nullptr);
    if (ret > 0) return ret;
  }
  // The line is a single interrupt, so it only satisfies callers content with one vector, and only
  // if the device has a line at all.
  if ((flags & PCI_IRQ_LEGACY) && min_vecs == 1 && dev->irq) {
    pci_intx(dev, 1);
    return 1;
  }
  return ret;
}
EXPORT_SYMBOL(pci_alloc_irq_vectors_affinity);

void pci_free_irq_vectors(struct pci_dev *dev) {
  pci_disable_msix(dev);
  pci_disable_msi(dev);
}
EXPORT_SYMBOL(pci_free_irq_vectors);

// For MSI-X, nr is matched with the table index, not the position in the list: a driver that
// enabled entries 5 and 9 must ask for 5 or 9. For MSI it is an offset into the block, and with
// neither on, only 0 is valid.
int pci_irq_vector(struct pci_dev *dev, unsigned int nr) {
  struct msi_desc *desc;
  if (dev->msix_on) {
    for_each_msi_desc(desc, &dev->dev) if (desc->table_index == nr) return (int)desc->irq;
  } else if (dev->msi_on) {
    desc = list_first_entry(&dev->dev.msi_descriptors, struct msi_desc, link);
    if (nr < desc->vector_count) return (int)(desc->irq + nr);
  } else if (nr == 0) {
    return (int)dev->irq;
  }
  WARN_ON(1);
  return -EINVAL;
}
EXPORT_SYMBOL(pci_irq_vector);

// Null means no affinity was recorded or nr doesn't exist. An MSI block keeps one mask per vector
// in its single descriptor, while an MSI-X descriptor holds just its own, hence index 0.
const unsigned long *pci_irq_get_affinity(struct pci_dev *dev, unsigned int nr) {
  struct msi_desc *desc;
  if (dev->msix_on) {
    for_each_msi_desc(desc, &dev->dev) if (desc->table_index == nr)
        return desc->affinity ? &desc->affinity[0].mask : nullptr;
    return nullptr;
  }
  if (dev->msi_on) {
    desc = list_first_entry(&dev->dev.msi_descriptors, struct msi_desc, link);
    if (nr >= desc->vector_count || !desc->affinity) return nullptr;
    return &desc->affinity[nr].mask;
  }
  return cpu_possible_mask_word;
}
EXPORT_SYMBOL(pci_irq_get_affinity);

// ---- restore -------------------------------------------------------------------------------------

void pci_msi_default_restore(struct pci_dev *dev) {
  struct msi_desc *desc;
  for_each_msi_desc(desc, &dev->dev) {
    struct msi_msg msg = desc->msg;
    write_msi_msg_desc(desc, &msg);
  }
}

static void restore_messages(struct pci_dev *dev) { x86_msi_restore_hook(dev); }

// Needs the descriptors from the original setup and does nothing if neither kind is on. Both
// branches hold interrupts back until messages and masks are in place again.
void pci_restore_msi_state(struct pci_dev *dev) {
  if (dev->msi_on) {
    struct msi_desc *desc = list_first_entry(&dev->dev.msi_descriptors, struct msi_desc, link);
    if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG)) pci_intx(dev, 0);
    msi_control_update(dev, PCI_MSI_FLAGS_ENABLE, 0);
    restore_messages(dev);
    // Passing the cache as the new bits leaves its value unchanged, so this only writes it back to
    // the register.
    msi_block_mask(desc, msi_block_all(desc), desc->mask_cache);
    // The count and the enable bit go out in one write, so MSI never runs with a wrong block size.
    msi_control_update(dev, PCI_MSI_FLAGS_QSIZE, (u16)(desc->enabled_log2 << 4 | PCI_MSI_FLAGS_ENABLE));
  } else if (dev->msix_on) {
    if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG)) pci_intx(dev, 0);
    msix_control_update(dev, 0, PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
    restore_messages(dev);
    struct msi_desc *desc;
    // Passes each entry its own cached state, which rewrites the control word without changing
    // whether it is masked.
    for_each_msi_desc(desc, &dev->dev) msix_entry_mask(desc, (desc->mask_cache & PCI_MSIX_ENTRY_CTRL_MASKBIT) != 0);
    msix_control_update(dev, PCI_MSIX_FLAGS_MASKALL, 0);
  }
}
EXPORT_SYMBOL(pci_restore_msi_state);

// ---- PCI MSI domains -------------------------------------------------------------------------------

static unsigned long pci_msi_hwirq(struct pci_dev *dev, struct msi_desc *desc) {
  return (unsigned long)pci_domain_nr(dev->bus) << 27 | (unsigned long)((dev->bus->number << 8) | dev->devfn) << 11 |
         desc->table_index;
}

static void pci_msi_entry_store(msi_alloc_args *arg, struct msi_desc *desc) {
  arg->desc = desc;
  arg->hwirq = (u32)pci_msi_hwirq(desc_pdev(desc), desc);
}

// Reads only the first descriptor, as a device never mixes both kinds. The 1 for an MSI block in a
// domain without multi-vector support is a count to retry with, not an error code; an empty list
// passes.
static int pci_msi_args_check(struct irq_domain *domain, struct msi_domain_params *info, struct device *dev) {
  struct msi_desc *desc = list_first_entry_or_null(&dev->msi_descriptors, struct msi_desc, link);
  if (!desc) return 0;
  if (!desc->for_msix) {
    if (desc->vector_count > 1 && !(info->flags & MSI_FLAG_MULTI_PCI_MSI)) return 1;
    return 0;
  }
  return (info->flags & MSI_FLAG_PCI_MSIX) ? 0 : -ENOTSUPP;
}

// Turns lack of space for an MSI block into 1, the count a retry can use. MSI-X and single vectors
// keep their error.
static int pci_msi_error_hook(struct irq_domain *, struct msi_desc *desc, int error) {
  if (!desc->for_msix && desc->vector_count >= 2 && error == -ENOSPC) return 1;
  return error;
}

static struct msi_domain_callbacks pci_msi_default_callbacks = {
    .args_check = pci_msi_args_check,
    .entry_store = pci_msi_entry_store,
    .error_hook = pci_msi_error_hook,
};

// Completes info in place, so info, its chip and any callback table must be writable. The chip is
// needed whatever the flags say, since its own flags are changed below.
struct irq_domain *pci_msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_params *info,
                                             struct irq_domain *parent) {
  if (WARN_ON(info->flags & MSI_FLAG_LEVEL_CAPABLE)) return nullptr;
  if (info->flags & MSI_FLAG_USE_DEF_DOM_OPS) {
    if (!info->ops) {
      info->ops = &pci_msi_default_callbacks;
    } else {
      // Only empty slots are filled, so a domain can override some callbacks and inherit the rest.
      if (!info->ops->entry_store) info->ops->entry_store = pci_msi_entry_store;
      if (!info->ops->args_check) info->ops->args_check = pci_msi_args_check;
      if (!info->ops->error_hook) info->ops->error_hook = pci_msi_error_hook;
    }
  }
  if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS) {
    struct irq_chip *chip = info->chip;
    BUG_ON(!chip);
    if (!chip->chip_write_msi) chip->chip_write_msi = pci_msi_chip_write;
    if (!chip->chip_mask) chip->chip_mask = pci_msi_mask_irq;
    if (!chip->chip_unmask) chip->chip_unmask = pci_msi_unmask_irq;
  }
  info->flags |= MSI_FLAG_ACTIVATE_EARLY | MSI_FLAG_MUST_REACTIVATE;
  info->chip->flags |= CHIPF_ONESHOT_SAFE;
  struct irq_domain *domain = msi_irq_domain_create(fwnode, info, parent);
  // This token is what pci_has_special_msi_domain checks to recognize an ordinary PCI MSI domain.
  if (domain) irq_domain_update_bus_token(domain, DOMAIN_BUS_PCI_MSI);
  return domain;
}
EXPORT_SYMBOL(pci_msi_create_irq_domain);

// The function's requester id after its DMA aliases and the bridges above
// it: an alias reported by a function on another bus than the id found so
// far, or on another bus itself, replaces that id.
static int msi_alias_note(struct pci_dev *pdev, u16 alias, void *data) {
  u32 *id = (u32 *)data;
  u32 bus = *id >> 8;
  // Starting from 0x0300, alias 0x0308 reported on bus 3 changes nothing, but 0x0200 reported by a
  // bridge on bus 2 becomes the id. Later aliases are then compared with bus 2.
  if (pdev->bus->number != bus || (u32)(alias >> 8) != bus) *id = alias;
  return 0;
}

static u32 alias_walk(struct pci_dev *dev) {
  u32 id = (u32)(dev->bus->number << 8) | dev->devfn;
  pci_walk_dma_aliases(dev, msi_alias_note, &id);
  return id;
}

u32 pci_msi_requester_id(struct irq_domain *, struct pci_dev *dev) { return alias_walk(dev); }

// No firmware table names a device's own MSI domain here.
struct irq_domain *pci_msi_device_domain(struct pci_dev *dev) {
  alias_walk(dev);
  return nullptr;
}

// The device's own domain takes precedence over that of its bus. Having no domain at all counts as
// special too.
bool pci_has_special_msi_domain(struct pci_dev *dev) {
  struct irq_domain *d = dev_msi_domain(dev);
  if (!d) d = (struct irq_domain *)dev->bus->msi;
  return !d || d->bus_token != DOMAIN_BUS_PCI_MSI;
}

// The platform's PCI-MSI domain, which root buses without one of their own use.
struct irq_domain *pci_msi_platform_domain;
