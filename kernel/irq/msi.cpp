// The generic MSI layer: descriptors, MSI interrupt domains stacked on a
// parent, the default callbacks their owners inherit, and the allocation
// of a device's vectors with the messages written at activation.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/msi.h"
#include "nolvo/device.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/hw_irq.h"

// Vectors are allocated from the descriptors on a device's list: each descriptor gets one block of
// interrupt numbers, the parent domain allocates its level first, and the owner's callbacks then
// set up the MSI level. A message is composed at activation and again after an affinity change, by
// the nearest level of the hierarchy able to do so, and written through the MSI level's chip. The
// domain's host_data is the msi_domain_params given at creation, where the operations find flags,
// chip and callbacks. The callbacks must therefore be filled in by msi_irq_domain_create before
// any vectors are requested.
int pci_msi_mask_disabled;

// ---- descriptors -------------------------------------------------------------------------------

struct msi_desc *msi_desc_alloc(struct device *dev, int count, const struct irq_affinity_desc *affinity) {
  // The zeroed memory matters: irq 0 is what generic_free_lines reads as a descriptor without
  // lines.
  struct msi_desc *desc = (struct msi_desc *)kzalloc(sizeof(*desc), GFP_KERNEL);
  if (!desc) return nullptr;
  INIT_LIST_HEAD(&desc->link);
  desc->dev = dev;
  desc->vector_count = (u32)count;
  if (affinity) {
    // The descriptor owns a private copy with one entry per vector, released in msi_desc_free.
    // Without a mask the pointer stays null, and allocation passes that null on.
    desc->affinity = (struct irq_affinity_desc *)kmalloc(sizeof(*affinity) * (size_t)count, GFP_KERNEL);
    if (!desc->affinity) {
      kfree(desc);
      return nullptr;
    }
    memcpy(desc->affinity, affinity, sizeof(*affinity) * (size_t)count);
  }
  return desc;
}

// The list link is left alone, so a descriptor still on a device's list has to be unlinked before
// it is freed.
void msi_desc_free(struct msi_desc *desc) {
  if (!desc) return;
  kfree(desc->affinity);
  kfree(desc);
}

struct msi_desc *irq_msi_desc(unsigned int irq) {
  struct irq_desc *d = irq_to_desc(irq);
  return d ? d->irq_common_data.msi_desc : nullptr;
}

int irq_attach_msi_entry_at(unsigned int irq, struct msi_desc *desc) {
  for (u32 i = 0; i < desc->vector_count; i++) {
    struct irq_desc *d = irq_to_desc(irq + i);
    if (!d) return -EINVAL;
    d->irq_common_data.msi_desc = desc;
  }
  desc->irq = irq;
  return 0;
}

void msi_desc_get_cached_msg(struct msi_desc *desc, struct msi_msg *msg) { *msg = desc->msg; }

// When the line has no MSI descriptor, msg is left untouched, so the caller has to initialise it.
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg) {
  struct msi_desc *desc = irq_msi_desc(irq);
  if (desc) msi_desc_get_cached_msg(desc, msg);
}

// Walks from the given level towards the root and stops at the first chip that can compose. That
// chip is handed the irq_data of its own level, not the one the walk started from.
int irq_hierarchy_compose_msi_msg(struct irq_data *data, struct msi_msg *msg) {
  for (struct irq_data *d = data; d; d = d->parent_data)
    if (d->chip && d->chip->chip_compose_msi) {
      d->chip->chip_compose_msi(d, msg);
      return 0;
    }
  return -ENOSYS;
}

// ---- the domain's operations -------------------------------------------------------------------

struct msi_domain_params *msi_domain_info_of(struct irq_domain *domain) {
  return (struct msi_domain_params *)domain->host_data;
}

// Only level-capable pairs may carry a second message.
static void msi_check_level(struct irq_domain *domain, struct msi_msg *msg) {
  struct msi_domain_params *info = msi_domain_info_of(domain);
  // Both the domain and its chip must declare level support. Otherwise a non-zero second message
  // raises a warning, which relies on callers passing a zeroed pair.
  if ((info->flags & MSI_FLAG_LEVEL_CAPABLE) && (info->chip->flags & CHIPF_SUPPORTS_LEVEL_MSI)) return;
  WARN_ON(msg[1].address_lo || msg[1].address_hi || msg[1].data);
}

static int msi_domain_activate(struct irq_domain *domain, struct irq_data *data, bool reserve) {
  struct msi_msg msg[2] = {};
  // A hierarchy in which no level can compose a message is a setup error with no way to continue,
  // hence the BUG_ON rather than an error return.
  BUG_ON(irq_hierarchy_compose_msi_msg(data, msg));
  msi_check_level(domain, msg);
  if (data->chip->chip_write_msi) data->chip->chip_write_msi(data, msg);
  return 0;
}

static void msi_domain_deactivate(struct irq_domain *domain, struct irq_data *data) {
  // Writing an all-zero pair replaces the address and data set at activation, so the device no
  // longer holds the old message.
  struct msi_msg msg[2] = {};
  if (data->chip->chip_write_msi) data->chip->chip_write_msi(data, msg);
}

// The parent chooses the new target, which can change the address or data, so the message is
// composed afresh and rewritten. IRQ_SET_MASK_OK_DONE means nothing is left to do here, and after
// a negative result the old message stays in place.
static int msi_domain_set_affinity(struct irq_data *data, const unsigned long *mask, bool force) {
  struct irq_data *parent = data->parent_data;
  if (!parent || !parent->chip->chip_set_affinity) return -EINVAL;
  int ret = parent->chip->chip_set_affinity(parent, mask, force);
  if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE) {
    struct msi_msg msg[2] = {};
    BUG_ON(irq_hierarchy_compose_msi_msg(data, msg));
    msi_check_level(data->domain, msg);
    if (data->chip->chip_write_msi) data->chip->chip_write_msi(data, msg);
  }
  return ret;
}

static int msi_domain_alloc(struct irq_domain *domain, unsigned int irq, unsigned int count, void *arg) {
  struct msi_domain_params *info = msi_domain_info_of(domain);
  struct msi_domain_callbacks *ops = info->ops;
  msi_alloc_args *a = (msi_alloc_args *)arg;
  unsigned long hwirq = ops->hwirq_of(info, a);
  if (irq_find_mapping(domain, hwirq) > 0) return -EEXIST;
  // The parent's level comes first; a failure there returns before any line_init has run, so this
  // level has nothing to undo.
  if (domain->parent) {
    int ret = irq_domain_alloc_irqs_parent(domain, irq, count, arg);
    if (ret < 0) return ret;
  }
  for (unsigned int i = 0; i < count; i++) {
    int ret = ops->line_init(domain, info, irq + i, hwirq + i, a);
    if (ret < 0) {
      // Only lines whose line_init succeeded are passed to line_free, newest first. With a count
      // of 4 and a failure at i = 2, that is irq + 1 and then irq + 0, after which the whole block
      // of 4 is released.
      if (ops->line_free)
        for (unsigned int j = i; j-- > 0;) ops->line_free(domain, info, irq + j);
      irq_domain_free_irqs_reset_handlers(domain, irq, count);
      return ret;
    }
  }
  return 0;
}

static void msi_domain_free(struct irq_domain *domain, unsigned int irq, unsigned int count) {
  struct msi_domain_params *info = msi_domain_info_of(domain);
  if (info->ops->line_free)
    for (unsigned int i = 0; i < count; i++) info->ops->line_free(domain, info, irq + i);
  irq_domain_free_irqs_reset_handlers(domain, irq, count);
}

static const struct irq_domain_callbacks msi_domain_ops_table = {
    .alloc = msi_domain_alloc,
    .free = msi_domain_free,
    .activate = msi_domain_activate,
    .deactivate = msi_domain_deactivate,
};

// ---- defaults ------------------------------------------------------------------------------------

static unsigned long default_hwirq_of(struct msi_domain_params *, msi_alloc_args *arg) { return arg->hwirq; }

static int default_line_init(struct irq_domain *domain, struct msi_domain_params *info, unsigned int irq,
                             unsigned long hwirq, msi_alloc_args *) {
  irq_domain_set_hwirq_and_chip(domain, irq, hwirq, info->chip, info->chip_data);
  // The flow handler is installed only if it comes with a name, and handler_data only together
  // with a handler.
  if (info->handler && info->handler_name) {
    __irq_set_handler(irq, info->handler, false, info->handler_name);
    if (info->handler_data) irq_set_handler_data(irq, info->handler_data);
  }
  return 0;
}

static int default_args_check(struct irq_domain *, struct msi_domain_params *, struct device *) { return 0; }

// generic_alloc_lines passes an uninitialised stack variable, so an owner that supplies its own
// args_prepare must initialise whatever its other callbacks read.
static int default_args_prepare(struct irq_domain *, struct device *, int, msi_alloc_args *arg) {
  memset(arg, 0, sizeof(*arg));
  return 0;
}

// Only the descriptor is recorded. After the default args_prepare, hwirq is still 0 for every
// entry, so with several descriptors an owner's callback has to supply distinct numbers, or the
// second allocation meets the mapping of the first and gets -EEXIST.
static void default_entry_store(msi_alloc_args *arg, struct msi_desc *desc) { arg->desc = desc; }

static int generic_alloc_lines(struct irq_domain *domain, struct device *dev, int count);
static void generic_free_lines(struct irq_domain *domain, struct device *dev);

const struct msi_domain_callbacks msi_domain_callbacks_default = {
    .hwirq_of = default_hwirq_of,
    .line_init = default_line_init,
    .line_free = nullptr,
    .args_check = default_args_check,
    .args_prepare = default_args_prepare,
    .args_finish = nullptr,
    .entry_store = default_entry_store,
    .error_hook = nullptr,
    .alloc_lines = generic_alloc_lines,
    .free_lines = generic_free_lines,
};

struct irq_domain *msi_irq_domain_create(struct fwnode_handle *fwnode, struct msi_domain_params *info,
                                         struct irq_domain *parent) {
  if (info->flags & MSI_FLAG_USE_DEF_DOM_OPS) {
    struct msi_domain_callbacks *ops = info->ops;
    if (!ops) {
      // The cast drops const from a shared table, but it is already complete and the comparison
      // below keeps it from being written.
      info->ops = const_cast<struct msi_domain_callbacks *>(&msi_domain_callbacks_default);
    } else {
      // Gaps are filled in the owner's own structure, which must be writable. The hooks line_free,
      // args_finish and error_hook may stay null because they are tested before each use.
      if (!ops->hwirq_of) ops->hwirq_of = default_hwirq_of;
      if (!ops->line_init) ops->line_init = default_line_init;
      if (!ops->args_check) ops->args_check = default_args_check;
      if (!ops->args_prepare) ops->args_prepare = default_args_prepare;
      if (!ops->entry_store) ops->entry_store = default_entry_store;
    }
  }
  if (info->ops && info->ops != &msi_domain_callbacks_default) {
    // These two are filled in even without MSI_FLAG_USE_DEF_DOM_OPS, since
    // msi_domain_alloc_vectors and msi_domain_free_vectors call them without a null test.
    if (!info->ops->alloc_lines) info->ops->alloc_lines = generic_alloc_lines;
    if (!info->ops->free_lines) info->ops->free_lines = generic_free_lines;
  }
  if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS) {
    struct irq_chip *chip = info->chip;
    BUG_ON(!chip || !chip->chip_mask || !chip->chip_unmask);
    if (!chip->chip_set_affinity) chip->chip_set_affinity = msi_domain_set_affinity;
  }
  // The domain keeps info as its host_data, so info must live as long as the domain.
  struct irq_domain *domain =
      irq_domain_create_hierarchy(parent, IRQ_DOMAIN_FLAG_MSI, 0, fwnode, &msi_domain_ops_table, info);
  if (domain && !domain->name && info->chip) domain->name = info->chip->name;
  return domain;
}

// If args_check refuses the device, arg has not been prepared and must not be used.
int msi_domain_prepare(struct irq_domain *domain, struct device *dev, int count, msi_alloc_args *arg) {
  struct msi_domain_params *info = msi_domain_info_of(domain);
  int ret = info->ops->args_check(domain, info, dev);
  if (ret) return ret;
  return info->ops->args_prepare(domain, dev, count, arg);
}

int msi_domain_alloc_vectors(struct irq_domain *domain, struct device *dev, int count) {
  return msi_domain_info_of(domain)->ops->alloc_lines(domain, dev, count);
}

void msi_domain_free_vectors(struct irq_domain *domain, struct device *dev) {
  msi_domain_info_of(domain)->ops->free_lines(domain, dev);
}

// Reservation mode is for the PCI-side MSI domains only: bus token 3 and
// token 10.  Platform MSI domains (token 4) always get their vector at once.
static constexpr int kReservableBusToken = 10;

static bool reservation_possible(struct irq_domain *domain, struct device *dev) {
  struct msi_domain_params *info = msi_domain_info_of(domain);
  if (domain->bus_token != DOMAIN_BUS_PCI_MSI && domain->bus_token != kReservableBusToken) return false;
  if (!(info->flags & MSI_FLAG_MUST_REACTIVATE)) return false;
  if (pci_msi_mask_disabled) return false;
  if (list_empty(&dev->msi_descriptors)) return false;
  struct msi_desc *first = list_first_entry(&dev->msi_descriptors, struct msi_desc, link);
  // The first descriptor answers for the whole device. MSI-X entries can be masked individually,
  // while plain MSI qualifies only with can_mask.
  return first->for_msix || first->can_mask;
}

static int generic_alloc_lines(struct irq_domain *domain, struct device *dev, int count) {
  struct msi_domain_params *info = msi_domain_info_of(domain);
  struct msi_domain_callbacks *ops = info->ops;
  msi_alloc_args arg;
  int ret = msi_domain_prepare(domain, dev, count, &arg);
  if (ret) return ret;
  struct msi_desc *desc;
  for_each_msi_desc(desc, dev) {
    ops->entry_store(&arg, desc);
    int virq = irq_domain_allocate_irqs(domain, -1, desc->vector_count, -1, &arg, false, desc->affinity);
    if (virq < 0) {
      ret = -ENOSPC;
      // The hook sees the original error in virq and decides the final code; without a hook every
      // failure becomes -ENOSPC.
      if (ops->error_hook) ret = ops->error_hook(domain, desc, virq);
      if (ops->args_finish) ops->args_finish(&arg, ret);
      return ret;
    }
    irq_attach_msi_entry_at((unsigned int)virq, desc);
  }
  // The arguments are finished before activation starts, so nothing in the activation pass may
  // depend on them.
  if (ops->args_finish) ops->args_finish(&arg, 0);
  bool can_reserve = reservation_possible(domain, dev);
  if (info->flags & MSI_FLAG_ACTIVATE_EARLY) {
    for_each_msi_desc(desc, dev) {
      for (u32 i = 0; i < desc->vector_count; i++) {
        struct irq_data *d = irq_domain_get_irq_data(domain, desc->irq + i);
        if (!can_reserve) {
          // With the reservable mark gone and can_reserve false, activation has to assign a real
          // vector now.
          irqd_clear(d, IRQL_RESERVABLE);
          if (domain->flags & IRQ_DOMAIN_MSI_NOMASK_QUIRK) irqd_set(d, IRQL_MSI_NOMASK);
        }
        ret = irq_domain_activate_line(d, can_reserve);
        if (ret) {
          ops->free_lines(domain, dev);
          return ret;
        }
      }
    }
  }
  // Reserved vectors are really assigned when the interrupt is requested.
  if (can_reserve)
    for_each_msi_desc(desc, dev) for (u32 i = 0; i < desc->vector_count; i++)
        irqd_clear(irq_domain_get_irq_data(domain, desc->irq + i), IRQL_ACTIVATED);
  return 0;
}

static void generic_free_lines(struct irq_domain *domain, struct device *dev) {
  struct msi_desc *desc;
  for_each_msi_desc(desc, dev) {
    // Zero means that this descriptor never got lines or has already given them back, so a partly
    // allocated list can be passed, and so can one that was freed before.
    if (!desc->irq) continue;
    for (u32 i = 0; i < desc->vector_count; i++) {
      struct irq_data *d = irq_domain_get_irq_data(domain, desc->irq + i);
      // Deactivation must precede the release below, while the irq_data still exists. Lines that
      // were only reserved had the activated bit cleared and are skipped.
      if (d && irqd_test(d, IRQL_ACTIVATED)) irq_domain_deactivate_line(d);
    }
    for (u32 i = 0; i < desc->vector_count; i++) {
      struct irq_desc *d = irq_to_desc(desc->irq + i);
      // Without this, irq_msi_desc on a reused number could return a descriptor that has since
      // been freed.
      if (d) d->irq_common_data.msi_desc = nullptr;
    }
    irq_domain_release_irqs(desc->irq, desc->vector_count);
    desc->irq = 0;
  }
}

// For lines whose numbers and levels were allocated elsewhere: called from
// inside the allocation of a domain stacked on this one, with the domain
// list held, so only this domain's own allocation runs for each number.
// Any error releases every line of the range again.
int msi_domain_fill_lines(struct irq_domain *domain, struct device *dev, unsigned int first, unsigned int count,
                          msi_alloc_args *arg) {
  struct msi_domain_params *info = msi_domain_info_of(domain);
  struct msi_desc *desc;
  int ret = 0;
  for_each_msi_desc(desc, dev) {
    // This is checked before the range test, so one descriptor without a number, or with several
    // vectors, fails the call even if it lies outside the range.
    if (WARN_ON(!desc->irq || desc->vector_count != 1)) {
      ret = -EINVAL;
      break;
    }
    if (desc->irq < first || desc->irq >= first + count) continue;
    // The caller must have prepared arg already, as only the per-descriptor part is stored here.
    info->ops->entry_store(arg, desc);
    ret = domain->ops->alloc(domain, desc->irq, 1, arg);
    if (ret < 0) break;
    irq_attach_msi_entry_at(desc->irq, desc);
    ret = 0;
  }
  if (ret < 0)
    for_each_msi_desc(desc, dev) if (desc->irq >= first && desc->irq < first + count)
        irq_domain_free_irqs_common(domain, desc->irq, 1);
  return ret;
}
