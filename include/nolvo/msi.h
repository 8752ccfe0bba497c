// Message-signalled interrupts: the per-vector descriptors a device keeps,
// MSI interrupt domains (stacked on the vector domain) with their owners'
// callback tables, and the generic allocation of a device's vectors.
#pragma once

#include "nolvo/types.h"
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/list.h"

struct device;
struct platform_msi_priv;

// One MSI block or one MSI-X entry of a device, on dev->msi_descriptors.
struct msi_desc {
  struct list_head link;
  u32 irq;                            // first interrupt number, 0 = none yet
  u32 vector_count;                   // interrupt numbers covered
  struct device *dev;
  struct msi_msg msg;                 // the cached message
  struct irq_affinity_desc *affinity; // one record per vector, or null
  u32 mask_cache;                     // MSI: mask bits; MSI-X: Vector Control
  u16 for_msix : 1, enabled_log2 : 3, capable_log2 : 3, can_mask : 1, addr64 : 1, beyond_table : 1;
  u16 table_index;                    // MSI-X table index (MSI: vector index)
  u32 intx_irq;                       // the INTx line when MSI was enabled
  union {
    u32 mask_reg_offset;              // MSI: configuration offset of Mask Bits
    void *table_map;                  // MSI-X: the mapped table
  };
  void (*after_write)(struct msi_desc *desc, void *data);
  void *after_write_data;
  // Platform MSI: the device's shared record and the vector's position.
  struct platform_msi_priv *platform_priv;
  u16 vector_index;
};

#define for_each_msi_desc(desc, dev) list_for_each_entry((desc), &(dev)->msi_descriptors, link)

// Flags of msi_domain_params.
#define MSI_FLAG_USE_DEF_DOM_OPS 0x1u
#define MSI_FLAG_USE_DEF_CHIP_OPS 0x2u
#define MSI_FLAG_MULTI_PCI_MSI 0x4u
#define MSI_FLAG_PCI_MSIX 0x8u
#define MSI_FLAG_ACTIVATE_EARLY 0x10u
#define MSI_FLAG_MUST_REACTIVATE 0x20u
#define MSI_FLAG_LEVEL_CAPABLE 0x40u
// Chip flag: the chip can send level-triggered message pairs.
#define CHIPF_SUPPORTS_LEVEL_MSI 0x80u
// Domain flag: the devices below cannot always mask their vectors.
#define IRQ_DOMAIN_MSI_NOMASK_QUIRK 0x40u
// Line state bits the MSI layer sets.
#define IRQL_MSI_NOMASK 0x8000000u
#define IRQL_RESERVABLE IRQL_CAN_RESERVE
// Bus token of PCI MSI domains.
#define DOMAIN_BUS_PCI_MSI 3
#define DOMAIN_BUS_PLATFORM_MSI 4
// The parent's answer when it already wrote what was needed.
#define IRQ_SET_MASK_OK_DONE 2

// What the architecture passes down an allocation (x86: irq_alloc_request).
struct irq_alloc_request;
typedef struct irq_alloc_request msi_alloc_args;

struct msi_domain_params;
struct msi_domain_callbacks {
  unsigned long (*hwirq_of)(struct msi_domain_params *info, msi_alloc_args *arg);
  int (*line_init)(struct irq_domain *domain, struct msi_domain_params *info, unsigned int irq,
                   unsigned long hwirq, msi_alloc_args *arg);
  void (*line_free)(struct irq_domain *domain, struct msi_domain_params *info, unsigned int irq);
  int (*args_check)(struct irq_domain *domain, struct msi_domain_params *info, struct device *dev);
  int (*args_prepare)(struct irq_domain *domain, struct device *dev, int count, msi_alloc_args *arg);
  void (*args_finish)(msi_alloc_args *arg, int result);
  void (*entry_store)(msi_alloc_args *arg, struct msi_desc *desc);
  int (*error_hook)(struct irq_domain *domain, struct msi_desc *desc, int error);
  int (*alloc_lines)(struct irq_domain *domain, struct device *dev, int count);
  void (*free_lines)(struct irq_domain *domain, struct device *dev);
};

// An owner's description of an MSI domain (the domain's host data).
struct msi_domain_params {
  u32 flags;
  struct msi_domain_callbacks *ops;
  struct irq_chip *chip;
  void *chip_data;
  irq_flow_handler_t handler;
  void *handler_data;
  const char *handler_name;
  void *data;
};

extern const struct msi_domain_callbacks msi_domain_callbacks_default;
// Whether masking is ignored everywhere (a hypervisor owns it).
extern int pci_msi_mask_disabled;

struct irq_domain *msi_irq_domain_create(struct fwnode_handle *fwnode, struct msi_domain_params *info,
                                         struct irq_domain *parent);
int msi_domain_prepare(struct irq_domain *domain, struct device *dev, int count, msi_alloc_args *arg);
int msi_domain_alloc_vectors(struct irq_domain *domain, struct device *dev, int count);
void msi_domain_free_vectors(struct irq_domain *domain, struct device *dev);
struct msi_domain_params *msi_domain_info_of(struct irq_domain *domain);
int msi_domain_fill_lines(struct irq_domain *domain, struct device *dev, unsigned int first, unsigned int count,
                          msi_alloc_args *arg);
struct msi_desc *msi_desc_alloc(struct device *dev, int count, const struct irq_affinity_desc *affinity);
void msi_desc_free(struct msi_desc *desc);
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg);
void msi_desc_get_cached_msg(struct msi_desc *desc, struct msi_msg *msg);
int irq_hierarchy_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);
// Binds interrupt numbers irq .. irq + desc->vector_count - 1 to desc.
int irq_attach_msi_entry_at(unsigned int irq, struct msi_desc *desc);
static inline struct msi_desc *irq_data_msi_desc(struct irq_data *d) { return d->common->msi_desc; }
struct msi_desc *irq_msi_desc(unsigned int irq);
