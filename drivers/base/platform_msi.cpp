// Platform MSI domains: MSI domains for devices off PCI whose chip writes a
// vector's message through the device driver's callback.  Each device with
// vectors has one shared record carrying a tag from a global allocator; a
// vector's hardware number is the tag above its 11-bit position.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/idr.h"
#include "nolvo/irq.h"
#include "nolvo/platform_msi.h"
#include "nolvo/slab.h"

namespace {

constexpr unsigned int DEV_ID_SHIFT = 11;
constexpr unsigned int MAX_DEV_TAG = (1u << (32 - DEV_ID_SHIFT)) - 1;
static_assert(MAX_DEV_MSIS == 1u << DEV_ID_SHIFT);

DEFINE_IDA(platform_msi_devid_ida);

unsigned long vector_hwirq(struct msi_desc *desc) {
  return ((unsigned long)desc->platform_priv->device_tag << DEV_ID_SHIFT) | desc->vector_index;
}

void platform_msi_entry_store(msi_alloc_args *arg, struct msi_desc *desc) {
  arg->desc = desc;
  arg->hwirq = (u32)vector_hwirq(desc);
}

void platform_msi_write_msg(struct irq_data *data, struct msi_msg *msg) {
  struct msi_desc *desc = irq_data_msi_desc(data);
  desc->platform_priv->message_writer(desc, msg);
}

struct platform_msi_priv *alloc_priv(struct device *dev, unsigned int nvec, irq_write_msi_msg_t writer) {
  if (!dev->msi_domain || !writer || !nvec || nvec > MAX_DEV_MSIS) return (struct platform_msi_priv *)ERR_PTR(-EINVAL);
  if (dev->msi_domain->bus_token != DOMAIN_BUS_PLATFORM_MSI) {
    dev_err(dev, "Incompatible msi_domain, giving up\n");
    return (struct platform_msi_priv *)ERR_PTR(-EINVAL);
  }
  // One set of vectors per device.
  if (!list_empty(&dev->msi_descriptors)) return (struct platform_msi_priv *)ERR_PTR(-EBUSY);
  struct platform_msi_priv *priv = (struct platform_msi_priv *)kzalloc(sizeof(*priv), GFP_KERNEL);
  if (!priv) return (struct platform_msi_priv *)ERR_PTR(-ENOMEM);
  int tag = ida_alloc_range(&platform_msi_devid_ida, 0, MAX_DEV_TAG, GFP_KERNEL);
  if (tag < 0) {
    kfree(priv);
    return (struct platform_msi_priv *)ERR_PTR(tag);
  }
  priv->dev = dev;
  priv->message_writer = writer;
  priv->device_tag = tag;
  return priv;
}

void free_priv(struct platform_msi_priv *priv) {
  ida_free(&platform_msi_devid_ida, (unsigned int)priv->device_tag);
  kfree(priv);
}

// Appends nvec one-vector descriptors, numbered after the device's last
// one; with a base, their interrupts are base + i.  -ENOMEM undoes them.
int alloc_descs(struct device *dev, unsigned int virq, unsigned int nvec, struct platform_msi_priv *priv) {
  unsigned int base = 0;
  if (!list_empty(&dev->msi_descriptors))
    base = list_last_entry(&dev->msi_descriptors, struct msi_desc, link)->vector_index + 1u;
  unsigned int i;
  for (i = 0; i < nvec; i++) {
    struct msi_desc *desc = msi_desc_alloc(dev, 1, nullptr);
    if (!desc) break;
    desc->platform_priv = priv;
    desc->vector_index = (u16)(base + i);
    desc->irq = virq ? virq + i : 0;
    list_add_tail(&desc->link, &dev->msi_descriptors);
  }
  if (i == nvec) return 0;
  // Only the ones made here, newest first.
  while (i--) {
    struct msi_desc *desc = list_last_entry(&dev->msi_descriptors, struct msi_desc, link);
    list_del(&desc->link);
    msi_desc_free(desc);
  }
  return -ENOMEM;
}

void free_descs(struct device *dev, unsigned int base, unsigned int nvec) {
  struct msi_desc *desc, *next;
  list_for_each_entry_safe(desc, next, &dev->msi_descriptors, link) {
    if (desc->vector_index >= base && desc->vector_index < base + nvec) {
      list_del(&desc->link);
      msi_desc_free(desc);
    }
  }
}

} // namespace

struct irq_domain *platform_msi_domain_create(struct fwnode_handle *fwnode, struct msi_domain_params *info,
                                              struct irq_domain *parent) {
  if (info->flags & MSI_FLAG_USE_DEF_DOM_OPS) {
    BUG_ON(!info->ops);
    if (!info->ops->entry_store) info->ops->entry_store = platform_msi_entry_store;
  }
  if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS) {
    struct irq_chip *chip = info->chip;
    BUG_ON(!chip);
    if (!chip->chip_mask) chip->chip_mask = irq_chip_mask_parent;
    if (!chip->chip_unmask) chip->chip_unmask = irq_chip_unmask_parent;
    if (!chip->chip_eoi) chip->chip_eoi = irq_chip_eoi_parent;
    // The affinity default comes with the MSI domain itself.
    if (!chip->chip_write_msi) chip->chip_write_msi = platform_msi_write_msg;
    if (WARN_ON((info->flags & MSI_FLAG_LEVEL_CAPABLE) && !(chip->flags & CHIPF_SUPPORTS_LEVEL_MSI)))
      info->flags &= ~MSI_FLAG_LEVEL_CAPABLE;
  }
  struct irq_domain *domain = msi_irq_domain_create(fwnode, info, parent);
  if (domain) irq_domain_update_bus_token(domain, DOMAIN_BUS_PLATFORM_MSI);
  return domain;
}

int platform_msi_domain_alloc_irqs(struct device *dev, unsigned int nvec, irq_write_msi_msg_t writer) {
  struct platform_msi_priv *priv = alloc_priv(dev, nvec, writer);
  if (IS_ERR(priv)) return (int)PTR_ERR(priv);
  int err = alloc_descs(dev, 0, nvec, priv);
  if (err) {
    free_priv(priv);
    return err;
  }
  err = msi_domain_alloc_vectors(dev->msi_domain, dev, (int)nvec);
  if (err) {
    msi_domain_free_vectors(dev->msi_domain, dev);
    free_descs(dev, 0, MAX_DEV_MSIS);
    free_priv(priv);
  }
  return err;
}

void platform_msi_domain_free_irqs(struct device *dev) {
  if (!list_empty(&dev->msi_descriptors))
    free_priv(list_first_entry(&dev->msi_descriptors, struct msi_desc, link)->platform_priv);
  if (dev->msi_domain) msi_domain_free_vectors(dev->msi_domain, dev);
  free_descs(dev, 0, MAX_DEV_MSIS);
}

void *platform_msi_host_data(struct irq_domain *domain) {
  return ((struct platform_msi_priv *)domain->host_data)->domain_data;
}

struct irq_domain *platform_msi_device_domain_create(struct device *dev, unsigned int nvec, bool is_tree,
                                                     irq_write_msi_msg_t writer,
                                                     const struct irq_domain_callbacks *ops, void *host_data) {
  struct platform_msi_priv *data = alloc_priv(dev, nvec, writer);
  if (IS_ERR(data)) return nullptr;
  data->domain_data = host_data;
  struct irq_domain *domain =
      irq_domain_create_hierarchy(dev->msi_domain, 0, is_tree ? 0 : nvec, dev->fwnode, ops, data);
  if (!domain) {
    free_priv(data);
    return nullptr;
  }
  if (msi_domain_prepare(domain->parent, dev, (int)nvec, &data->arg)) {
    irq_domain_remove(domain);
    free_priv(data);
    return nullptr;
  }
  return domain;
}

void platform_msi_device_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs) {
  struct platform_msi_priv *data = (struct platform_msi_priv *)domain->host_data;
  struct device *dev = data->dev;
  struct msi_desc *desc, *next;
  list_for_each_entry_safe(desc, next, &dev->msi_descriptors, link) {
    if (WARN_ON(!desc->irq || desc->vector_count != 1)) break;
    if (desc->irq < virq || desc->irq >= virq + nr_irqs) continue;
    irq_domain_free_irqs_common(domain, desc->irq, 1);
    list_del(&desc->link);
    msi_desc_free(desc);
  }
}

int platform_msi_device_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs) {
  struct platform_msi_priv *data = (struct platform_msi_priv *)domain->host_data;
  struct device *dev = data->dev;
  int err = alloc_descs(dev, virq, nr_irqs, data);
  if (err) return err;
  // Populate the new vectors in the parent MSI domain: the levels exist
  // already (this runs inside the allocation of the range).
  struct msi_domain_params *info = msi_domain_info_of(domain->parent);
  struct msi_desc *desc;
  for_each_msi_desc(desc, dev) {
    if (WARN_ON(!desc->irq || desc->vector_count != 1)) {
      err = -EINVAL;
      break;
    }
    if (desc->irq < virq || desc->irq >= virq + nr_irqs) continue;
    info->ops->entry_store(&data->arg, desc);
    err = irq_domain_alloc_irqs_parent(domain, desc->irq, 1, &data->arg);
    if (err) break;
    irq_attach_msi_entry_at(desc->irq, desc);
  }
  if (err) platform_msi_device_domain_free(domain, virq, nr_irqs);
  return err;
}
