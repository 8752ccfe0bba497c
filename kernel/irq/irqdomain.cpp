// Interrupt domains: the translation of a controller's hardware numbers into
// interrupt numbers with its reverse map (a linear array for the low
// numbers, a radix tree above), hierarchies of domains whose interrupts have
// one level of interrupt data per domain, their allocation, trimming and
// activation, and named firmware nodes for controllers without one.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/phy.h"
#include "nolvo/radix-tree.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// Domains register on one global list, where firmware interrupt specifiers are matched to them. A
// mapping request translates the specifier, looks in the reverse map, and on a miss allocates a
// descriptor. That descriptor is then bound either to one domain through ops->map, or to a chain
// of domains through ops->alloc. In a hierarchy the irq_data embedded in the descriptor belongs to
// the outermost domain, and parent_data leads towards the root. Teardown hides the line from new
// requests and waits for running handlers before it clears the map and frees anything.
static LIST_HEAD(irq_domain_list);
// Guards more than the list: the select, match, map, alloc and free callbacks are called from here
// with it held. The mutex is not recursive, so such a callback must not call a function that takes
// it, for example irq_find_matching_fwspec or irq_domain_associate.
static DEFINE_MUTEX(irq_domain_list_mutex);
struct irq_domain *default_irq_domain;
// Incremented before use, so the first domain without a usable node is named "unknown-1".
static int irq_domain_unknown_count;

// ---------------------------------------------------------------------------
// Named firmware nodes.

static const char *irqchip_fwnode_get_name(const struct fwnode_handle *fwnode) {
  return container_of(fwnode, struct fw_name_node, fwnode)->name;
}

const struct fwnode_ops irqchip_fwnode_ops = {
    .get_name = irqchip_fwnode_get_name,
};

// The address of the ops table serves as the type tag. Only after this test may container_of turn
// the handle into a fw_name_node, because other kinds of node are not embedded in one.
static inline bool is_fw_name_node(const struct fwnode_handle *fwnode) {
  return fwnode && fwnode->ops == &irqchip_fwnode_ops;
}

// Builds the node together with a name it owns: name "pic" with id 2 gives "pic-2" for the
// NAMED_ID kind, and the default kind prints the address that pa points to. Returns the embedded
// handle, or null if memory runs out.
struct fwnode_handle *__irq_domain_alloc_fwnode(int kind, int id, const char *name, u64 *pa) {
  struct fw_name_node *node = (struct fw_name_node *)kzalloc(sizeof(*node), GFP_KERNEL);
  char *n;
  switch (kind) {
  case IRQCHIP_FWNODE_NAMED: n = kasprintf(GFP_KERNEL, "%s", name); break;
  case IRQCHIP_FWNODE_NAMED_ID: n = kasprintf(GFP_KERNEL, "%s-%d", name, id); break;
  default: n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa); break;
  }
  // Both allocations are checked together. kfree accepts null, so whichever of the two succeeded
  // is released here.
  if (!node || !n) {
    kfree(n);
    kfree(node);
    return nullptr;
  }
  node->kind = kind;
  node->name = n;
  node->pa = pa;
  node->fwnode.ops = &irqchip_fwnode_ops;
  return &node->fwnode;
}

// A domain built on this node still needs it: its name may point at node->name, and
// irq_domain_remove drops a reference on the handle. Remove the domain first.
void irq_domain_free_fwnode(struct fwnode_handle *fwnode) {
  if (WARN_ON(!is_fw_name_node(fwnode))) return;
  struct fw_name_node *node = container_of(fwnode, struct fw_name_node, fwnode);
  kfree(node->name);
  kfree(node);
}

// ---------------------------------------------------------------------------
// Creation and removal.

struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, unsigned int size, unsigned long hwirq_limit,
                                    unsigned int direct_max, const struct irq_domain_callbacks *ops,
                                    void *host_data) {
  // The linear reverse map is allocated in the same block, one zeroed entry for each of the size
  // low hardware numbers. Zero there means "not mapped".
  struct irq_domain *domain =
      (struct irq_domain *)kzalloc(sizeof(*domain) + sizeof(unsigned int) * size, GFP_KERNEL);
  if (!domain) return nullptr;
  if (is_fw_name_node(fwnode)) {
    struct fw_name_node *node = container_of(fwnode, struct fw_name_node, fwnode);
    domain->fwnode = fwnode;
    // Named kinds get their own copy of the string. For the other kind the domain borrows
    // node->name, so the flag stays clear and the string is not freed with the domain.
    if (node->kind == IRQCHIP_FWNODE_NAMED || node->kind == IRQCHIP_FWNODE_NAMED_ID) {
      char *name = kstrdup(node->name, GFP_KERNEL);
      if (!name) {
        kfree(domain);
        return nullptr;
      }
      domain->name = name;
      domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    } else {
      domain->name = node->name;
    }
  } else if (fwnode && fwnode->ops) {
    char *name = kasprintf(GFP_KERNEL, "%pfw", fwnode);
    if (!name) {
      kfree(domain);
      return nullptr;
    }
    // Slashes in the node's path become colons, so "/soc/pic" turns into ":soc:pic".
    for (char *p = name; *p; p++)
      if (*p == '/') *p = ':';
    domain->fwnode = fwnode;
    domain->name = name;
    domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
  }
  // Reached without a node, or with one that has no ops table. In the second case domain->fwnode
  // stays null, so no reference is taken and matching by node will not find this domain.
  if (!domain->name) {
    if (fwnode) printk(KERN_ERR "irq: Invalid fwnode type for irqdomain\n");
    char *name = kasprintf(GFP_KERNEL, "unknown-%d", ++irq_domain_unknown_count);
    if (!name) {
      kfree(domain);
      return nullptr;
    }
    domain->name = name;
    domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
  }
  // The domain keeps its node for as long as it exists.
  if (domain->fwnode) fwnode_handle_get(domain->fwnode);
  INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
  mutex_init(&domain->revmap_tree_mutex);
  domain->ops = ops;
  domain->host_data = host_data;
  domain->hwirq_limit = hwirq_limit;
  domain->revmap_size = size;
  domain->revmap_direct_max_irq = direct_max;
  // Having an alloc callback is what makes a domain hierarchical. irq_create_fwspec_mapping and
  // irq_dispose_mapping choose their path by this flag.
  if (ops && ops->alloc) domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;
  // The domain can be found by other code from here on, so the fields above are filled in first.
  mutex_lock(&irq_domain_list_mutex);
  list_add(&domain->link, &irq_domain_list);
  mutex_unlock(&irq_domain_list_mutex);
  return domain;
}

struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, u32 flags, unsigned int size,
                                               struct fwnode_handle *fwnode,
                                               const struct irq_domain_callbacks *ops, void *host_data) {
  // A size of 0 means no linear map and no practical limit on hardware numbers, so all mappings go
  // to the tree. Otherwise the size is also the limit: with 64, numbers 0 to 63 fit in the linear
  // map.
  struct irq_domain *domain = __irq_domain_add(fwnode, size, size ? size : ~0ul, 0, ops, host_data);
  if (domain) {
    domain->flags |= flags;
    domain->parent = parent;
  }
  return domain;
}

// Mappings are expected to be disposed of beforehand; the warning reports entries left in the
// tree. The name is freed only if the domain owns it, as it may belong to the firmware node.
void irq_domain_remove(struct irq_domain *domain) {
  mutex_lock(&irq_domain_list_mutex);
  WARN_ON(!radix_tree_empty(&domain->revmap_tree));
  list_del(&domain->link);
  if (default_irq_domain == domain) default_irq_domain = nullptr;
  mutex_unlock(&irq_domain_list_mutex);
  if (domain->fwnode) fwnode_handle_put(domain->fwnode);
  if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED) kfree(domain->name);
  kfree(domain);
}

void irq_domain_update_bus_token(struct irq_domain *domain, int bus_token) {
  if (domain->bus_token == bus_token) return;
  mutex_lock(&irq_domain_list_mutex);
  domain->bus_token = bus_token;
  // The new name is built from the old one, which can therefore be freed only afterwards. Token 3
  // turns "pic" into "pic-3", and a later change to 4 gives "pic-3-4". If the allocation fails,
  // the token still changes and the old name stays.
  char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, bus_token);
  if (name) {
    if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED) kfree(domain->name);
    domain->name = name;
    domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
  }
  mutex_unlock(&irq_domain_list_mutex);
}

void irq_set_default_host(struct irq_domain *domain) { default_irq_domain = domain; }
struct irq_domain *irq_default_host_get(void) { return default_irq_domain; }

// Returns the first match on the list, or null. A domain's select callback is preferred but is
// asked only when the specifier has cells; then comes match, and without either the node and bus
// token are compared directly.
struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, int bus_token) {
  struct irq_domain *found = nullptr;
  mutex_lock(&irq_domain_list_mutex);
  struct irq_domain *d;
  list_for_each_entry(d, &irq_domain_list, link) {
    bool rc;
    if (d->ops && d->ops->select && fwspec->param_count)
      rc = d->ops->select(d, fwspec, bus_token);
    else if (d->ops && d->ops->match)
      rc = d->ops->match(d, fwspec->fwnode, bus_token);
    else
      rc = fwspec->fwnode && d->fwnode == fwspec->fwnode &&
           (bus_token == DOMAIN_BUS_ANY || d->bus_token == bus_token);
    if (rc) {
      found = d;
      break;
    }
  }
  mutex_unlock(&irq_domain_list_mutex);
  return found;
}

// True only if each MSI domain has the remap flag on itself or on one of its ancestors. With no
// MSI domain registered the answer is also true.
bool irq_domain_check_msi_remap(void) {
  bool ret = true;
  mutex_lock(&irq_domain_list_mutex);
  struct irq_domain *d;
  list_for_each_entry(d, &irq_domain_list, link) {
    if (!(d->flags & IRQ_DOMAIN_FLAG_MSI)) continue;
    bool remap = false;
    for (struct irq_domain *h = d; h; h = h->parent)
      if (h->flags & IRQ_DOMAIN_FLAG_MSI_REMAP) remap = true;
    if (!remap) {
      ret = false;
      break;
    }
  }
  mutex_unlock(&irq_domain_list_mutex);
  return ret;
}

// ---------------------------------------------------------------------------
// Reverse map.

static void revmap_set(struct irq_domain *domain, struct irq_data *data) {
  if (data->hwirq < domain->revmap_size) {
    domain->linear_revmap[data->hwirq] = data->irq;
  } else {
    mutex_lock(&domain->revmap_tree_mutex);
    radix_tree_insert(&domain->revmap_tree, (u32)data->hwirq, data);
    mutex_unlock(&domain->revmap_tree_mutex);
  }
}

// Uses data->hwirq as the key, so it has to run before that field is reset.
static void revmap_clear(struct irq_domain *domain, struct irq_data *data) {
  if (data->hwirq < domain->revmap_size) {
    domain->linear_revmap[data->hwirq] = 0;
  } else {
    mutex_lock(&domain->revmap_tree_mutex);
    radix_tree_delete(&domain->revmap_tree, (u32)data->hwirq);
    mutex_unlock(&domain->revmap_tree_mutex);
  }
}

// After a level moved in memory, point its tree entry at the new place.
static void revmap_fix(struct irq_domain *domain, struct irq_data *data) {
  // The linear array holds interrupt numbers, which do not change when an irq_data is copied
  // elsewhere, so nothing needs fixing there.
  if (data->hwirq < domain->revmap_size) return;
  mutex_lock(&domain->revmap_tree_mutex);
  void **slot = radix_tree_lookup_slot(&domain->revmap_tree, (u32)data->hwirq);
  if (slot) radix_tree_replace_slot(&domain->revmap_tree, slot, data);
  mutex_unlock(&domain->revmap_tree_mutex);
}

// Returns 0 when there is no mapping. A null domain stands for the default one.
unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq) {
  if (!domain) domain = default_irq_domain;
  if (!domain) return 0;
  // In the direct range the interrupt number equals the hardware number, so no map is needed. The
  // irq_data must confirm it, since that interrupt may belong to another domain; if it does not,
  // the lookup goes on in the maps.
  if (hwirq < domain->revmap_direct_max_irq) {
    struct irq_data *data = irq_domain_get_irq_data(domain, (unsigned int)hwirq);
    if (data && data->hwirq == hwirq) return (unsigned int)hwirq;
  }
  if (hwirq < domain->revmap_size) return domain->linear_revmap[hwirq];
  struct irq_data *data = (struct irq_data *)radix_tree_lookup(&domain->revmap_tree, (u32)hwirq);
  return data ? data->irq : 0;
}

// ---------------------------------------------------------------------------
// Non-hierarchical mappings.

int irq_domain_associate(struct irq_domain *domain, unsigned int irq, unsigned long hwirq) {
  if (WARN(hwirq >= domain->hwirq_limit, "error: hwirq 0x%x is too large for %s\n", (unsigned int)hwirq,
           domain->name))
    return -EINVAL;
  struct irq_data *data = irq_get_irq_data(irq);
  if (WARN(!data, "error: virq%i is not allocated", irq)) return -EINVAL;
  if (WARN(data->domain, "error: virq%i is already associated", irq)) return -EINVAL;
  mutex_lock(&irq_domain_list_mutex);
  // Set before the map callback so that the callback can find its level through the interrupt
  // number. Both fields are undone if it refuses.
  data->hwirq = hwirq;
  data->domain = domain;
  if (domain->ops && domain->ops->map) {
    int ret = domain->ops->map(domain, irq, hwirq);
    if (ret) {
      // -EPERM is a refusal without a log message; other errors are logged.
      if (ret != -EPERM)
        printk(KERN_INFO "irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq,
               irq, ret);
      data->domain = nullptr;
      data->hwirq = 0;
      mutex_unlock(&irq_domain_list_mutex);
      return ret;
    }
    if (!domain->name && data->chip) domain->name = data->chip->name;
  }
  domain->mapcount++;
  // The mapping is entered only after the callback has accepted it, so a refusal leaves nothing in
  // the reverse map to remove.
  revmap_set(domain, data);
  mutex_unlock(&irq_domain_list_mutex);
  // Drivers may request the line only now that its domain, callback setup and reverse map entry
  // are in place.
  irq_clear_status_flags(irq, IRQ_NOREQUEST);
  return 0;
}

// The result of each call is dropped, so one refused number does not stop the rest from being
// mapped.
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
                               int count) {
  for (int i = 0; i < count; i++) irq_domain_associate(domain, irq_base + (unsigned int)i, hwirq_base + (unsigned long)i);
}

static void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq) {
  struct irq_data *data = irq_get_irq_data(irq);
  if (WARN(!data || data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq)) return;
  // The order matters: block new requests, remove chip and handler, then wait for a handler still
  // running on another CPU. Only after that may unmap take away what the handler could be using.
  irq_set_status_flags(irq, IRQ_NOREQUEST);
  irq_set_chip_and_handler(irq, nullptr, nullptr);
  synchronize_irq(irq);
  if (domain->ops && domain->ops->unmap) domain->ops->unmap(domain, irq);
  mutex_lock(&irq_domain_list_mutex);
  // Must come before data->hwirq is zeroed, otherwise the entry for hardware number 0 would be
  // cleared instead.
  revmap_clear(domain, data);
  data->domain = nullptr;
  data->hwirq = 0;
  domain->mapcount--;
  mutex_unlock(&irq_domain_list_mutex);
}

// Returns the existing mapping if there is one, otherwise allocates a descriptor and associates
// it. 0 means failure.
unsigned int irq_create_mapping_affinity(struct irq_domain *domain, unsigned long hwirq,
                                         const struct irq_affinity_desc *affinity) {
  if (!domain) domain = default_irq_domain;
  if (!domain) {
    WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping_affinity", hwirq);
    return 0;
  }
  unsigned int virq = irq_find_mapping(domain, hwirq);
  if (virq) return virq;
  // The search starts near the hardware number, so the two often agree. With nr_irqs 64, hwirq 70
  // gives hint 6, and hwirq 64 gives 0, which is raised to 1 because interrupt 0 means "none". If
  // nothing is found from the hint on, the next attempt searches from 1.
  unsigned int hint = (unsigned int)(hwirq % (unsigned long)nr_irqs);
  if (!hint) hint = 1;
  int irq = __irq_alloc_descs(-1, hint, 1, -1, nullptr, affinity);
  if (irq <= 0) irq = __irq_alloc_descs(-1, 1, 1, -1, nullptr, affinity);
  if (irq <= 0) return 0;
  if (irq_domain_associate(domain, (unsigned int)irq, hwirq)) {
    irq_free_descs((unsigned int)irq, 1);
    return 0;
  }
  return (unsigned int)irq;
}

// For controllers whose hardware number can be chosen freely: the allocated interrupt number is
// itself used as the hwirq. It must lie below revmap_direct_max_irq, or irq_find_mapping could not
// use its direct path, so a larger one is given back.
unsigned int irq_create_direct_mapping(struct irq_domain *domain) {
  if (!domain) domain = default_irq_domain;
  if (!domain) return 0;
  int irq = __irq_alloc_descs(-1, 1, 1, -1, nullptr, nullptr);
  if (irq <= 0) return 0;
  if ((unsigned int)irq >= domain->revmap_direct_max_irq) {
    printk(KERN_ERR "irq: ERROR: no free irqs available below %i maximum\n", domain->revmap_direct_max_irq);
    irq_free_descs((unsigned int)irq, 1);
    return 0;
  }
  if (irq_domain_associate(domain, (unsigned int)irq, (unsigned long)irq)) {
    irq_free_descs((unsigned int)irq, 1);
    return 0;
  }
  return (unsigned int)irq;
}

// Asks for exactly irq_base and the count - 1 numbers after it. The result tells whether the
// descriptors were obtained, not whether each association succeeded.
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
                               int count) {
  int ret = __irq_alloc_descs((int)irq_base, irq_base, (unsigned int)count, -1, nullptr, nullptr);
  if (ret < 0) return ret;
  irq_domain_associate_many(domain, irq_base, hwirq_base, count);
  return 0;
}

struct irq_domain *irq_domain_add_simple(struct fwnode_handle *node, unsigned int size, unsigned int first_irq,
                                         const struct irq_domain_callbacks *ops, void *host_data) {
  struct irq_domain *domain = __irq_domain_add(node, size, size, 0, ops, host_data);
  if (!domain) return nullptr;
  // A first_irq of 0 creates no mappings now and leaves them to be made on demand. Otherwise
  // hardware numbers 0 to size - 1 are mapped at once, and a failed descriptor allocation is
  // tolerated because the descriptors may already exist.
  if (first_irq > 0) {
    if (__irq_alloc_descs((int)first_irq, first_irq, size, -1, nullptr, nullptr) < 0)
      printk(KERN_INFO "irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
    irq_domain_associate_many(domain, first_irq, 0, (int)size);
  }
  return domain;
}

struct irq_domain *irq_domain_add_legacy(struct fwnode_handle *node, unsigned int size, unsigned int first_irq,
                                         unsigned long first_hwirq, const struct irq_domain_callbacks *ops,
                                         void *host_data) {
  // The linear map is indexed from 0, so it also covers the numbers below first_hwirq. With
  // first_hwirq 16 and size 8 it has 24 entries, and 16 to 23 are mapped. Descriptors are not
  // allocated here; they must exist already.
  unsigned int total = (unsigned int)first_hwirq + size;
  struct irq_domain *domain = __irq_domain_add(node, total, total, 0, ops, host_data);
  if (domain) irq_domain_associate_many(domain, first_irq, first_hwirq, (int)size);
  return domain;
}

// Turns a firmware specifier into an interrupt number, reusing an existing mapping where the
// trigger types agree. Returns 0 on any failure.
unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec) {
  struct irq_domain *domain;
  if (fwspec->fwnode) {
    // One node can have several domains with different bus tokens, so the wired one is tried
    // before accepting whichever matches.
    domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
    if (!domain) domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
  } else {
    domain = default_irq_domain;
  }
  if (!domain) {
    printk(KERN_WARNING "irq: no irq domain found for %s !\n", "<no-node>");
    return 0;
  }
  unsigned long hwirq;
  unsigned int type = IRQ_TYPE_NONE;
  if (domain->ops && domain->ops->translate) {
    if (domain->ops->translate(domain, fwspec, &hwirq, &type)) return 0;
  } else if (domain->ops && domain->ops->map_specifier) {
    if (domain->ops->map_specifier(domain, fwspec->fwnode, fwspec->param, (unsigned int)fwspec->param_count,
                                   &hwirq, &type))
      return 0;
  } else {
    // Without a translation callback the first cell is taken as the hardware number and the
    // trigger type stays unset.
    hwirq = fwspec->param[0];
  }
  if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK)) type &= IRQ_TYPE_SENSE_MASK;

  unsigned int virq = irq_find_mapping(domain, hwirq);
  if (virq) {
    struct irq_data *data = irq_get_irq_data(virq);
    // A caller without a preference, or with the same type, shares the mapping. If no type was
    // recorded yet, the caller's is adopted; two different types cannot share one line, so that
    // request fails.
    if (type == IRQ_TYPE_NONE || type == irqd_get_trigger_type(data)) return virq;
    if (irqd_get_trigger_type(data) == IRQ_TYPE_NONE) {
      irqd_set_trigger_type(data, type);
      return virq;
    }
    printk(KERN_WARNING "irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, "<no-node>");
    return 0;
  }
  if (domain->flags & IRQ_DOMAIN_FLAG_HIERARCHY) {
    // The specifier is passed through as the argument of the domain's alloc callback.
    int irq = irq_domain_alloc_irqs(domain, 1, -1, fwspec);
    if (irq <= 0) return 0;
    virq = (unsigned int)irq;
  } else {
    virq = irq_create_mapping_affinity(domain, hwirq, nullptr);
    if (!virq) return 0;
  }
  struct irq_data *data = irq_get_irq_data(virq);
  if (!data) {
    if (domain->flags & IRQ_DOMAIN_FLAG_HIERARCHY)
      irq_domain_release_irqs(virq, 1);
    else
      irq_dispose_mapping(virq);
    return 0;
  }
  irqd_set_trigger_type(data, type);
  return virq;
}

unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data) {
  struct irq_fwspec fwspec = {};
  int count = irq_data->args_count;
  if (count < 0) count = 0;
  // The cell count is held between 0 and the size of fwspec.param, and cells beyond that are
  // dropped.
  if (count > (int)ARRAY_SIZE(fwspec.param)) count = (int)ARRAY_SIZE(fwspec.param);
  fwspec.fwnode = irq_data->np;
  fwspec.param_count = count;
  for (int i = 0; i < count; i++) fwspec.param[i] = irq_data->args[i];
  return irq_create_fwspec_mapping(&fwspec);
}

// Undoes a mapping of either kind. Interrupt 0 and numbers without a descriptor are ignored.
void irq_dispose_mapping(unsigned int irq) {
  struct irq_data *data = irq ? irq_get_irq_data(irq) : nullptr;
  if (!data) return;
  struct irq_domain *domain = data->domain;
  if (WARN_ON(!domain)) return;
  if (domain->flags & IRQ_DOMAIN_FLAG_HIERARCHY) {
    irq_domain_release_irqs(irq, 1);
  } else {
    irq_domain_disassociate(domain, irq);
    irq_free_descs(irq, 1);
  }
}

// ---------------------------------------------------------------------------
// Hierarchies.

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  for (struct irq_data *d = &desc->irq_data; d; d = d->parent_data)
    if (d->domain == domain) return d;
  return nullptr;
}

int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int irq, unsigned long hwirq,
                                  struct irq_chip *chip, void *chip_data) {
  struct irq_data *data = irq_domain_get_irq_data(domain, irq);
  if (!data) return -ENOENT;
  data->hwirq = hwirq;
  // A null chip is replaced by irq_chip_none because irq_domain_trim_hierarchy rejects a level
  // whose chip is still null.
  data->chip = chip ? chip : &irq_chip_none;
  data->chip_data = chip_data;
  return 0;
}

void irq_domain_set_info(struct irq_domain *domain, unsigned int irq, unsigned long hwirq,
                         struct irq_chip *chip, void *chip_data, irq_flow_handler_t handler,
                         void *handler_data, const char *handler_name) {
  irq_domain_set_hwirq_and_chip(domain, irq, hwirq, chip, chip_data);
  __irq_set_handler(irq, handler, false, handler_name);
  irq_set_handler_data(irq, handler_data);
}

// Keeps the domain pointer and the chain links. As the hardware number is lost here, the reverse
// map entry must be cleared before.
void irq_domain_reset_irq_data(struct irq_data *data) {
  data->hwirq = 0;
  data->chip = &irq_chip_none;
  data->chip_data = nullptr;
}

// For use inside an alloc callback, to let the next domain set up its own level. It takes no lock,
// as irq_domain_allocate_irqs already holds the list mutex around the callback.
int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int count,
                                 void *arg) {
  if (!domain->parent || !domain->parent->ops || !domain->parent->ops->alloc) return -ENOSYS;
  return domain->parent->ops->alloc(domain->parent, irq_base, count, arg);
}

void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int count) {
  if (domain->parent && domain->parent->ops && domain->parent->ops->free)
    domain->parent->ops->free(domain->parent, irq_base, count);
}

void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int irq, unsigned int count) {
  for (unsigned int i = 0; i < count; i++) {
    // Levels removed by trimming are not found and are skipped, but the parent's free callback
    // still runs for the whole range.
    struct irq_data *data = irq_domain_get_irq_data(domain, irq + i);
    if (data) irq_domain_reset_irq_data(data);
  }
  irq_domain_free_irqs_parent(domain, irq, count);
}

void irq_domain_free_irqs_reset_handlers(struct irq_domain *domain, unsigned int irq, unsigned int count) {
  for (unsigned int i = 0; i < count; i++) {
    irq_set_handler_data(irq + i, nullptr);
    __irq_set_handler(irq + i, nullptr, false, nullptr);
  }
  irq_domain_free_irqs_common(domain, irq, count);
}

// Frees the levels above the embedded one, which is part of the descriptor and stays. The chain is
// detached first, so the descriptor does not point at freed memory.
static void irq_domain_free_levels(unsigned int irq, unsigned int count) {
  for (unsigned int i = 0; i < count; i++) {
    struct irq_desc *desc = irq_to_desc(irq + i);
    if (!desc) continue;
    struct irq_data *d = desc->irq_data.parent_data;
    desc->irq_data.parent_data = nullptr;
    while (d) {
      struct irq_data *next = d->parent_data;
      kfree(d);
      d = next;
    }
  }
}

// Gives each interrupt one irq_data per domain: a domain with two ancestors uses the embedded one
// and allocates two more. All levels share the interrupt number and the common data.
static int irq_domain_add_levels(struct irq_domain *domain, unsigned int irq, unsigned int count) {
  for (unsigned int i = 0; i < count; i++) {
    struct irq_desc *desc = irq_to_desc(irq + i);
    struct irq_data *top = &desc->irq_data;
    top->domain = domain;
    for (struct irq_domain *p = domain->parent; p; p = p->parent) {
      struct irq_data *level = (struct irq_data *)kzalloc(sizeof(*level), GFP_KERNEL);
      if (!level) {
        // Each level is linked as soon as it exists, so i + 1 also covers the partly built chain
        // of the current interrupt.
        irq_domain_free_levels(irq, i + 1);
        return -ENOMEM;
      }
      level->irq = top->irq;
      level->common = top->common;
      level->chip = nullptr;
      level->domain = p;
      top->parent_data = level;
      top = level;
    }
  }
  return 0;
}

// The levels below a cut (chip holding -ENOTCONN) are dropped.
static int irq_domain_trim_hierarchy(unsigned int irq) {
  struct irq_data *top = irq_get_irq_data(irq);
  if (!top->chip || IS_ERR(top->chip)) return -EINVAL;
  struct irq_data *tail = nullptr;
  struct irq_data *cut = nullptr;
  for (struct irq_data *d = top; d; d = d->parent_data) {
    bool err_chip = IS_ERR(d->chip);
    if ((d->chip && !err_chip && tail) || (!d->chip && !tail)) return -EINVAL;
    if (err_chip) {
      if (PTR_ERR(d->chip) != -ENOTCONN) return -EINVAL;
      if (!tail) {
        tail = d;
        cut = d;
      }
    }
  }
  if (!tail) return 0;
  printk(KERN_INFO "irq: IRQ%d: trimming hierarchy from %s\n", irq, cut->domain->name);
  // The cut is never at the top, since an error chip there was rejected above, so this walk always
  // finds a predecessor.
  struct irq_data *prev = top;
  while (prev->parent_data != tail) prev = prev->parent_data;
  prev->parent_data = nullptr;
  for (struct irq_data *d = tail; d;) {
    struct irq_data *next = d->parent_data;
    kfree(d);
    d = next;
  }
  return 0;
}

// Only marks the level. The removal happens in irq_domain_trim_hierarchy, after the alloc callback
// has returned.
int irq_domain_cut_hierarchy(struct irq_domain *domain, unsigned int irq) {
  struct irq_data *data = irq_domain_get_irq_data(domain, irq);
  if (!data) return -EINVAL;
  data->chip = (struct irq_chip *)ERR_PTR(-ENOTCONN);
  return 0;
}

// Allocates count consecutive interrupts with their full chains and returns the first number or a
// negative error. With realloc and a valid irq_base the caller's descriptors are used, and they
// are not freed on failure.
int irq_domain_allocate_irqs(struct irq_domain *domain, int irq_base, unsigned int count, int node, void *arg,
                             bool realloc, const struct irq_affinity_desc *affinity) {
  if (!domain) domain = default_irq_domain;
  if (!domain) {
    WARN(1, "domain is NULL; cannot allocate IRQ\n");
    return -EINVAL;
  }
  int virq;
  if (realloc && irq_base >= 0) {
    virq = irq_base;
  } else {
    // Without a fixed base the search starts at 1, which keeps interrupt 0 out of use.
    unsigned int from = irq_base >= 0 ? (unsigned int)irq_base : 1;
    virq = __irq_alloc_descs(irq_base, from, count, node, nullptr, affinity);
    if (virq < 0) return virq;
  }
  unsigned int first = (unsigned int)virq;
  int ret = irq_domain_add_levels(domain, first, count);
  if (ret) {
    if (!realloc) irq_free_descs(first, count);
    return ret;
  }
  mutex_lock(&irq_domain_list_mutex);
  if (!domain->ops || !domain->ops->alloc) {
    ret = -ENOSYS;
  } else {
    ret = domain->ops->alloc(domain, first, count, arg);
  }
  if (ret < 0) goto fail;
  // All chains are trimmed before any is entered in a reverse map, so the failure path has no map
  // entries or counts to undo.
  for (unsigned int i = 0; i < count; i++) {
    ret = irq_domain_trim_hierarchy(first + i);
    if (ret) {
      if (domain->ops->free) domain->ops->free(domain, first, count);
      goto fail;
    }
  }
  for (unsigned int i = 0; i < count; i++) {
    for (struct irq_data *d = irq_get_irq_data(first + i); d; d = d->parent_data) {
      d->domain->mapcount++;
      revmap_set(d->domain, d);
      if (!d->domain->name && d->chip) d->domain->name = d->chip->name;
    }
    irq_clear_status_flags(first + i, IRQ_NOREQUEST);
  }
  mutex_unlock(&irq_domain_list_mutex);
  return virq;

fail:
  mutex_unlock(&irq_domain_list_mutex);
  irq_domain_free_levels(first, count);
  // Clearing the domain marks the interrupt as unassociated again; it has to be done while the
  // descriptors still exist.
  for (unsigned int i = 0; i < count; i++) irq_get_irq_data(first + i)->domain = nullptr;
  if (!realloc) irq_free_descs(first, count);
  return ret;
}

void irq_domain_release_irqs(unsigned int irq, unsigned int count) {
  struct irq_data *data = irq_get_irq_data(irq);
  if (WARN(!data || !data->domain || !data->domain->ops || !data->domain->ops->free,
           "NULL pointer, cannot free irq\n"))
    return;
  struct irq_domain *domain = data->domain;
  mutex_lock(&irq_domain_list_mutex);
  // All reverse map entries go before any free callback runs, because those callbacks may reset
  // data->hwirq, the key needed to find the entry.
  for (unsigned int i = 0; i < count; i++) {
    irq_set_status_flags(irq + i, IRQ_NOREQUEST);
    irq_set_chip_and_handler(irq + i, nullptr, nullptr);
    synchronize_irq(irq + i);
    for (struct irq_data *d = irq_get_irq_data(irq + i); d; d = d->parent_data) {
      if (!d->domain) continue;
      d->domain->mapcount--;
      revmap_clear(d->domain, d);
    }
  }
  for (unsigned int i = 0; i < count; i++)
    if (irq_domain_get_irq_data(domain, irq + i)) domain->ops->free(domain, irq + i, 1);
  mutex_unlock(&irq_domain_list_mutex);
  // The levels are reached through the descriptors, so these are released last.
  irq_domain_free_levels(irq, count);
  for (unsigned int i = 0; i < count; i++) irq_get_irq_data(irq + i)->domain = nullptr;
  irq_free_descs(irq, count);
}

// Adds a domain on top of an existing chain whose outermost domain is its parent. The line must
// have no handler installed. The embedded irq_data has to remain the outermost level, so its
// content moves to a new block and it is reused for the new domain.
int irq_domain_push_irq(struct irq_domain *domain, int irq, void *arg) {
  if (!domain) return -EINVAL;
  if (WARN_ON(!(domain->flags & IRQ_DOMAIN_FLAG_HIERARCHY))) return -EINVAL;
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  if (!desc) return -EINVAL;
  struct irq_data *top = &desc->irq_data;
  if (top->domain != domain->parent) return -EINVAL;
  if (WARN_ON(desc->action)) return -EBUSY;
  struct irq_data *moved = (struct irq_data *)kzalloc(sizeof(*moved), GFP_KERNEL);
  if (!moved) return -ENOMEM;
  mutex_lock(&irq_domain_list_mutex);
  *moved = *top;
  top->parent_data = moved;
  top->domain = domain;
  top->mask = 0;
  top->hwirq = 0;
  top->chip = nullptr;
  top->chip_data = nullptr;
  // The callback sees the new chain already linked. If it fails, copying the saved content back
  // restores the old chain, including its parent_data.
  int ret = domain->ops->alloc ? domain->ops->alloc(domain, (unsigned int)irq, 1, arg) : -ENOSYS;
  if (ret < 0) {
    *top = *moved;
    kfree(moved);
  } else {
    // The former top level now lives at another address, which a tree entry for it must follow.
    if (moved->domain) revmap_fix(moved->domain, moved);
    domain->mapcount++;
    revmap_set(domain, top);
    if (!top->chip) top->chip = &irq_chip_none;
  }
  mutex_unlock(&irq_domain_list_mutex);
  return ret;
}

// Reverse of irq_domain_push_irq: the parent's content is copied into the embedded irq_data, which
// also takes over the rest of the chain.
int irq_domain_pop_irq(struct irq_domain *domain, int irq) {
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  if (!domain || !desc) return -EINVAL;
  struct irq_data *top = &desc->irq_data;
  if (WARN_ON(top->domain != domain)) return -EINVAL;
  struct irq_data *parent = top->parent_data;
  if (WARN_ON(!parent)) return -EINVAL;
  mutex_lock(&irq_domain_list_mutex);
  // Done before the free callback, which may reset the hardware number used as the key.
  revmap_clear(domain, top);
  domain->mapcount--;
  if (domain->ops->free) domain->ops->free(domain, (unsigned int)irq, 1);
  *top = *parent;
  // A tree entry may still point at the parent's block, so it is redirected before that block is
  // freed.
  if (top->domain) revmap_fix(top->domain, top);
  mutex_unlock(&irq_domain_list_mutex);
  kfree(parent);
  return 0;
}

// ---------------------------------------------------------------------------
// Activation: bottom-up, undone top-down.

static void irq_domain_deactivate_levels(struct irq_data *data) {
  for (; data; data = data->parent_data) {
    struct irq_domain *domain = data->domain;
    if (domain && domain->ops && domain->ops->deactivate) domain->ops->deactivate(domain, data);
  }
}

// Recurses to the root first, so a level is activated only after its parents. In a chain C, B, A
// with A as root, a failure in B deactivates A and C is never activated. Frames further out just
// pass the error on, as the undo is already done.
static int irq_domain_activate_levels(struct irq_data *data, bool reserve) {
  if (!data) return 0;
  int ret = irq_domain_activate_levels(data->parent_data, reserve);
  if (ret) return ret;
  struct irq_domain *domain = data->domain;
  if (domain && domain->ops && domain->ops->activate) {
    ret = domain->ops->activate(domain, data, reserve);
    if (ret) irq_domain_deactivate_levels(data->parent_data);
  }
  return ret;
}

// The flag makes repeated calls harmless: activation is skipped when already done, and the flag is
// set only on success.
int irq_domain_activate_line(struct irq_data *data, bool reserve) {
  if (irqd_test(data, IRQL_ACTIVATED)) return 0;
  int ret = irq_domain_activate_levels(data, reserve);
  if (!ret) irqd_set(data, IRQL_ACTIVATED);
  return ret;
}

void irq_domain_deactivate_line(struct irq_data *data) {
  if (!irqd_test(data, IRQL_ACTIVATED)) return;
  irq_domain_deactivate_levels(data);
  irqd_clear(data, IRQL_ACTIVATED);
}

// ---------------------------------------------------------------------------
// Translation helpers.

int irq_domain_xlate_onecell(struct irq_domain *, const void *, const u32 *cells, unsigned int count,
                             unsigned long *hwirq, unsigned int *type) {
  // The cell count is checked before cells is read, as in the other helpers below.
  if (WARN_ON(count < 1)) return -EINVAL;
  *hwirq = cells[0];
  *type = IRQ_TYPE_NONE;
  return 0;
}

// The second cell is masked to the trigger bits, so the type passes the range check in
// irq_create_fwspec_mapping.
int irq_domain_xlate_twocell(struct irq_domain *, const void *, const u32 *cells, unsigned int count,
                             unsigned long *hwirq, unsigned int *type) {
  if (WARN_ON(count < 2)) return -EINVAL;
  *hwirq = cells[0];
  *type = cells[1] & IRQ_TYPE_SENSE_MASK;
  return 0;
}

// Accepts both forms: with a single cell the trigger type is left unset, with more the second cell
// supplies it.
int irq_domain_xlate_onetwocell(struct irq_domain *, const void *, const u32 *cells, unsigned int count,
                                unsigned long *hwirq, unsigned int *type) {
  if (WARN_ON(count < 1)) return -EINVAL;
  *hwirq = cells[0];
  *type = count > 1 ? cells[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
  return 0;
}

// Counterpart of irq_domain_xlate_onecell with the signature of the translate callback, which
// receives the whole fwspec instead of a node and a cell array.
int irq_domain_translate_onecell(struct irq_domain *, struct irq_fwspec *fwspec, unsigned long *hwirq,
                                 unsigned int *type) {
  if (WARN_ON(fwspec->param_count < 1)) return -EINVAL;
  *hwirq = fwspec->param[0];
  *type = IRQ_TYPE_NONE;
  return 0;
}

int irq_domain_translate_twocell(struct irq_domain *, struct irq_fwspec *fwspec, unsigned long *hwirq,
                                 unsigned int *type) {
  if (WARN_ON(fwspec->param_count < 2)) return -EINVAL;
  *hwirq = fwspec->param[0];
  *type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
  return 0;
}
