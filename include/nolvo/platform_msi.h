// Message-signalled interrupts of devices off PCI: MSI domains whose chip
// writes each vector's message through a callback of the device's driver,
// the vectors of a device in them, and per-device domains for devices that
// manage their own MSI space.
#pragma once

#include "nolvo/msi.h"
#include "nolvo/x86/hw_irq.h"

// The driver's callback that writes one vector's message to its device.
typedef void (*irq_write_msi_msg_t)(struct msi_desc *desc, struct msi_msg *msg);

inline constexpr unsigned int MAX_DEV_MSIS = 2048;

struct platform_msi_priv {
  struct device *dev;
  void *domain_data;                   // a per-device domain's host data
  irq_write_msi_msg_t message_writer;
  msi_alloc_args arg;                  // prepared by the parent of a per-device domain
  int device_tag;                      // 0..0x1fffff
};

struct irq_domain *platform_msi_domain_create(struct fwnode_handle *fwnode, struct msi_domain_params *info,
                                              struct irq_domain *parent);
// 0, or -EINVAL, -EBUSY, -ENOMEM or the domain's error.
int platform_msi_domain_alloc_irqs(struct device *dev, unsigned int nvec, irq_write_msi_msg_t writer);
void platform_msi_domain_free_irqs(struct device *dev);
// The host data given when the per-device domain was made.
void *platform_msi_host_data(struct irq_domain *domain);
struct irq_domain *platform_msi_device_domain_create(struct device *dev, unsigned int nvec, bool is_tree,
                                                     irq_write_msi_msg_t writer,
                                                     const struct irq_domain_callbacks *ops, void *host_data);
// The allocation and freeing a per-device domain's own callbacks call.
int platform_msi_device_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
void platform_msi_device_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
