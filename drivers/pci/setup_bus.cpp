// Bus-wide resource assignment: the windows of every bridge sized bottom-up
// for what lies below it, placed top-down inside the parent's windows and
// programmed into the bridge, then every BAR placed inside its bridge's
// windows; retries that release bridge windows when something did not
// fit, spare space handed to hot-plug bridges, and the window registers of
// PCI-to-PCI and CardBus bridges.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "pci_internal.h"

// The kind bits of a resource that decide which window it needs.
static constexpr unsigned long PCI_RES_TYPE_MASK =
    IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;

// One entry of a work list of one assignment pass.
struct pci_resource_plan {
  struct list_head node;
  struct resource *res;
  struct pci_dev *dev;
  // A copy of the resource's range and flags, taken when add_to_list makes the entry; entries made
  // by pdev_sort_resources leave these zero.
  resource_size_t start, end;
  unsigned long flags;
  resource_size_t add_size;   // the optional extra wanted
  resource_size_t add_align;  // and its alignment
};

// `a` must be a power of two for the mask to work, and zero returns `v` unchanged. For example,
// 0x1234 aligned to 0x1000 is 0x2233 & ~0xfff = 0x2000.
static inline resource_size_t align_up(resource_size_t v, resource_size_t a) { return a ? (v + a - 1) & ~(a - 1) : v; }
// `res` must be an element of dev->resource, since the index is its distance from the start of
// that array.
static inline int resource_index(const struct pci_dev *dev, const struct resource *res) {
  return (int)(res - dev->resource);
}
// Zero flags mark a resource as absent; pdev_sort_resources skips it until something sets the
// flags again.
static void reset_resource(struct resource *res) {
  res->start = 0;
  res->end = 0;
  res->flags = 0;
}
// A 32-bit resource's size; an empty one (end below start) has none.
static inline resource_size_t res_size(const struct resource *res) {
  return res->end < res->start ? 0 : resource_size(res);
}

// Copies the resource's current range and flags, so an entry can serve as a request for extra
// space or as a snapshot to restore from. The resource itself is only pointed to and stays part of
// its device. On -ENOMEM the list is unchanged.
static int add_to_list(struct list_head *head, struct pci_dev *dev, struct resource *res, resource_size_t add_size,
                       resource_size_t add_align) {
  struct pci_resource_plan *tmp = (struct pci_resource_plan *)kzalloc(sizeof(*tmp), GFP_KERNEL);
  if (!tmp) return -ENOMEM;
  tmp->res = res;
  tmp->dev = dev;
  tmp->start = res->start;
  tmp->end = res->end;
  tmp->flags = res->flags;
  tmp->add_size = add_size;
  tmp->add_align = add_align;
  list_add_tail(&tmp->node, head);
  return 0;
}

// The safe walk fetches the successor before an entry is freed. The head ends up empty and usable
// again, which the retry loops rely on.
static void free_list(struct list_head *head) {
  struct pci_resource_plan *p, *tmp;
  list_for_each_entry_safe(p, tmp, head, node) {
    list_del(&p->node);
    kfree(p);
  }
}

// The address of the resource identifies an entry. A null list is allowed and finds nothing, so
// callers can pass an optional list straight through.
static struct pci_resource_plan *res_to_plan(struct list_head *head, struct resource *res) {
  if (!head) return nullptr;
  struct pci_resource_plan *p;
  list_for_each_entry(p, head, node) {
    if (p->res == res) return p;
  }
  return nullptr;
}

static void remove_from_list(struct list_head *head, struct resource *res) {
  struct pci_resource_plan *p = res_to_plan(head, res);
  if (!p) return;
  list_del(&p->node);
  kfree(p);
}

// Zero stands both for no entry and for an entry without extra, so the result can be added without
// a check.
static resource_size_t get_res_add_size(struct list_head *head, struct resource *res) {
  struct pci_resource_plan *p = res_to_plan(head, res);
  return p ? p->add_size : 0;
}

static resource_size_t get_res_add_align(struct list_head *head, struct resource *res) {
  struct pci_resource_plan *p = res_to_plan(head, res);
  return p ? p->add_align : 0;
}

// ---- the sorted list of one bus --------------------------------------------------------------------

static resource_size_t plan_alignment(const struct pci_resource_plan *p) {
  return pci_resource_alignment(p->dev, p->res);
}

// Inserts before the first entry of smaller alignment (largest first,
// ties in device and index order).
static void insert_by_alignment(struct list_head *head, struct pci_resource_plan *p, resource_size_t align) {
  struct list_head *pos = head;
  struct pci_resource_plan *e;
  list_for_each_entry(e, head, node) {
    if (plan_alignment(e) < align) {
      pos = &e->node;
      break;
    }
  }
  list_add_tail(&p->node, pos);
}

// Collects the resources of one function that still need a place: flags set, not fixed, no parent
// yet. They are merged into `head`, which may already hold those of other functions, so a whole
// bus can be placed in one order of alignment.
static void pdev_sort_resources(struct pci_dev *dev, struct list_head *head) {
  u16 class_base = (u16)(dev->class_code >> 8);
  // Functions without a class, host bridges, and interrupt controllers that
  // already decode are left as firmware set them.
  if (class_base == 0 || class_base == PCI_CLASS_BRIDGE_HOST) return;
  if (class_base == 0x0800) {
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) return;
  }
  for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
    struct resource *r = &dev->resource[i];
    // A fixed resource cannot be moved to suit the sort; pdev_assign_fixed_resources places it by
    // its address.
    if (r->flags & IORESOURCE_PCI_FIXED) continue;
    if (!(r->flags) || r->parent) continue;
    resource_size_t r_align = pci_resource_alignment(dev, r);
    if (!r_align) {
      pci_warn(dev, "BAR %d: %pR has bogus alignment\n", i, r);
      continue;
    }
    struct pci_resource_plan *p = (struct pci_resource_plan *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p) panic("%s: kzalloc() failed!\n", "pdev_sort_resources");
    p->res = r;
    p->dev = dev;
    insert_by_alignment(head, p, r_align);
  }
}

// Must a placed entry be released when the kinds in `mask` failed?
static bool pci_need_to_release(unsigned long mask, struct resource *res) {
  // I/O and memory come from separate windows, so an I/O entry gives way only to an I/O failure.
  // For memory it depends on the window: after a plain memory failure, a prefetchable BAR in a
  // prefetchable window stays, while one placed in the memory window is released.
  if (res->flags & IORESOURCE_IO) return mask & IORESOURCE_IO;
  if (res->flags & IORESOURCE_PREFETCH) {
    if (mask & IORESOURCE_PREFETCH) return true;
    // Placed in a non-prefetchable window: memory failed there too.
    if ((mask & IORESOURCE_MEM) && res->parent && !(res->parent->flags & IORESOURCE_PREFETCH)) return true;
    return false;
  }
  if (res->flags & IORESOURCE_MEM) return mask & IORESOURCE_MEM;
  return false;
}

// Tries the entries in list order, so the largest alignment goes first while there is the most
// room. An empty entry is skipped with its flags kept, which lets reassign_resources_sorted place
// it later from its extra alone.
static void assign_requested_resources_sorted(struct list_head *head, struct list_head *fail_head) {
  struct pci_resource_plan *p;
  list_for_each_entry(p, head, node) {
    struct resource *res = p->res;
    int idx = resource_index(p->dev, res);
    if (!res_size(res) || !pci_assign_resource(p->dev, idx)) continue;
    if (fail_head) {
      // A ROM that firmware did not enable is no loss.
      if (!(idx == PCI_ROM_RESOURCE && !(res->flags & IORESOURCE_ROM_ENABLE)))
        add_to_list(fail_head, p->dev, res, 0, 0);
    }
    // Must follow add_to_list, which copies the range and flags that are cleared here.
    reset_resource(res);
  }
}

// The optional extras of the entries of `head`.
static void reassign_resources_sorted(struct list_head *realloc_head, struct list_head *head) {
  struct pci_resource_plan *add, *tmp;
  list_for_each_entry_safe(add, tmp, realloc_head, node) {
    struct resource *res = add->res;
    // The resource was cleared after a failure or disabled, so there is nothing to extend and the
    // request is dropped.
    if (!res->flags) goto out;
    {
      bool found = false;
      struct pci_resource_plan *p;
      list_for_each_entry(p, head, node) {
        if (p->res == res) {
          found = true;
          break;
        }
      }
      // The list of extras spans the whole tree. This one belongs to another bus and stays queued
      // until that bus is handled.
      if (!found) continue;
      int idx = resource_index(add->dev, res);
      resource_size_t add_size = add->add_size, align = add->add_align;
      // Nothing was required, so the extra is placed by itself. With add_align 0x100000 and
      // add_size 0x200000 the range asked for is 0x100000-0x2fffff. If that fails, only something
      // optional is lost, and it is not recorded as a failure.
      if (!res_size(res)) {
        res->start = align;
        res->end = res->start + add_size - 1;
        if (pci_assign_resource(add->dev, idx)) reset_resource(res);
      } else {
        // The required part was handled before; what remains is to grow it. A failure here is only
        // logged.
        res->flags |= add->flags & (IORESOURCE_STARTALIGN | IORESOURCE_SIZEALIGN);
        if (pci_grow_resource(add->dev, idx, add_size, align))
          pci_info(add->dev, "failed to add %llx res[%d]=%pR\n", (unsigned long long)add_size, idx, res);
      }
    }
  out:
    list_del(&add->node);
    kfree(add);
  }
}

// Places the entries of `head` and frees the list. With extras queued it first tries everything at
// full size. If that fails, it backs out whatever shares a kind with a failure, places the
// required sizes, and then adds the extras one by one where room is left. `save_head` must be
// filled before any resource is enlarged, as it is the only record of the required sizes.
static void __assign_resources_sorted(struct list_head *head, struct list_head *realloc_head,
                                      struct list_head *fail_head) {
  LIST_HEAD(save_head);
  LIST_HEAD(local_fail_head);
  struct pci_resource_plan *p, *tmp;
  unsigned long fail_type = 0;
  if (!realloc_head || list_empty(realloc_head)) goto requested_and_reassign;
  // Everything with its extras first.
  list_for_each_entry(p, head, node) {
    if (add_to_list(&save_head, p->dev, p->res, 0, 0)) {
      free_list(&save_head);
      goto requested_and_reassign;
    }
  }
  list_for_each_entry_safe(p, tmp, head, node) {
    struct resource *res = p->res;
    // Moving the end enlarges the request: 0x100000-0x2fffff with an extra of 0x100000 becomes
    // 0x100000-0x3fffff, 3 MiB instead of 2 MiB.
    res->end += get_res_add_size(realloc_head, res);
    // With IORESOURCE_STARTALIGN the start holds an alignment and not an address. That is why a
    // stricter alignment for the extras is applied below by moving the whole range, and why the
    // entry then has to change its place in the list.
    if (!(res->flags & IORESOURCE_STARTALIGN)) continue;
    resource_size_t add_align = get_res_add_align(realloc_head, res);
    if (add_align > res->start) {
      resource_size_t size = res_size(res);
      res->start = add_align;
      res->end = add_align + size - 1;
      // Back into alignment order.
      list_del(&p->node);
      struct list_head *pos = head;
      struct pci_resource_plan *e;
      list_for_each_entry(e, head, node) {
        if (plan_alignment(e) < add_align) {
          pos = &e->node;
          break;
        }
      }
      list_add_tail(&p->node, pos);
    }
  }
  // These failures are provisional, so they go to a local list; the caller's `fail_head` is to see
  // only those of the pass with the required sizes.
  assign_requested_resources_sorted(head, &local_fail_head);
  if (list_empty(&local_fail_head)) {
    // The extras are now part of the placed sizes, so their requests are used up.
    list_for_each_entry(p, head, node) remove_from_list(realloc_head, p->res);
    free_list(&save_head);
    free_list(head);
    return;
  }
  // Release what shares a kind that failed, and start again without extras.
  list_for_each_entry(p, &local_fail_head, node) fail_type |= p->flags & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
  list_for_each_entry_safe(p, tmp, head, node) {
    struct resource *res = p->res;
    // Placed, and of a kind that did not fail: it keeps its place, extras included. It leaves all
    // three lists so that neither the restore nor the second pass touches it.
    if (res->parent && !pci_need_to_release(fail_type, res)) {
      remove_from_list(realloc_head, res);
      remove_from_list(&save_head, res);
      list_del(&p->node);
      kfree(p);
    }
  }
  free_list(&local_fail_head);
  list_for_each_entry(p, head, node) {
    // The release has to come before the restore below, because a range must not change while the
    // resource is linked into the tree.
    if (p->res->parent) release_resource(p->res);
  }
  // This also brings back the flags of entries that the first pass cleared when they failed.
  list_for_each_entry(p, &save_head, node) {
    p->res->start = p->start;
    p->res->end = p->end;
    p->res->flags = p->flags;
  }
  free_list(&save_head);
// Reached after a failed full-size pass, and directly when no extras are queued or the snapshot
// ran out of memory. In each case the resources have their required sizes here.
requested_and_reassign:
  assign_requested_resources_sorted(head, fail_head);
  if (realloc_head) reassign_resources_sorted(realloc_head, head);
  free_list(head);
}

static void pdev_assign_resources_sorted(struct pci_dev *dev, struct list_head *add_head,
                                         struct list_head *fail_head) {
  LIST_HEAD(head);
  pdev_sort_resources(dev, &head);
  __assign_resources_sorted(&head, add_head, fail_head);
}

// The functions of the bus are sorted into one list before anything is placed. Bridge windows are
// resources of those functions, so they compete with BARs by alignment, and the buses behind the
// bridges have to wait until these windows have addresses.
static void pbus_assign_resources_sorted(const struct pci_bus *bus, struct list_head *realloc_head,
                                         struct list_head *fail_head) {
  LIST_HEAD(head);
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) pdev_sort_resources(dev, &head);
  __assign_resources_sorted(&head, realloc_head, fail_head);
}

// ---- programming bridges -----------------------------------------------------------------------

void pci_setup_cardbus(struct pci_bus *bus) {
  struct pci_dev *bridge = bus->bridge_dev;
  struct pci_bus_region region;
  pci_info(bridge, "CardBus bridge to %pR\n", &bus->bus_numbers);
  // Two I/O windows, then two memory windows, in the order of the bridge's window resources. Each
  // limit register lies 4 bytes above its base register.
  static constexpr int regs[4] = {PCI_CB_IO_BASE_0, PCI_CB_IO_BASE_1, PCI_CB_MEMORY_BASE_0, PCI_CB_MEMORY_BASE_1};
  for (int i = 0; i < 4; i++) {
    struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
    unsigned long want = i < 2 ? IORESOURCE_IO : IORESOURCE_MEM;
    // A window without the expected kind is skipped, and its registers keep what they held.
    if (!(res->flags & want)) continue;
    pci_info(bridge, "  bridge window %pR\n", res);
    // The registers take bus addresses, which can differ from the CPU addresses kept in the
    // resource.
    pcibios_resource_to_bus(bridge->bus, &region, res);
    pci_write_config_dword(bridge, regs[i], (u32)region.start);
    pci_write_config_dword(bridge, regs[i] + 4, (u32)region.end);
  }
}

static void pci_setup_bridge_io(struct pci_dev *bridge) {
  struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 0];
  struct pci_bus_region region;
  // 0xf0 keeps address bits 15 to 12, a step of 4 KiB; 0xfc also keeps bits 11 and 10, a step of 1
  // KiB.
  u32 io_mask = bridge->io_window_1k_granular ? 0xfc : 0xf0;
  u16 l;
  u32 io_upper16;
  pcibios_resource_to_bus(bridge->bus, &region, res);
  if (res->flags & IORESOURCE_IO) {
    // For 0x2000-0x3fff in 4 KiB steps the base is 0x20 and the limit 0x30, so the word becomes
    // 0x3020. The low bits of the limit are not stored; the bridge takes them as ones.
    u8 base = (u8)((region.start >> 8) & io_mask), limit = (u8)((region.end >> 8) & io_mask);
    l = (u16)(((u16)limit << 8) | base);
    io_upper16 = ((u32)region.end & 0xffff0000u) | ((u32)region.start >> 16);
    pci_info(bridge, "  bridge window %pR\n", res);
  } else {
    // A base of 0xf0 above a limit of 0x00 closes the window.
    l = 0x00f0;
    io_upper16 = 0;
  }
  // The upper halves are closed first, so that the window never spans
  // what the old upper halves and the new lower ones would make.
  pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
  pci_write_config_word(bridge, PCI_IO_BASE, l);
  pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, io_upper16);
}

static void pci_setup_bridge_mmio(struct pci_dev *bridge) {
  struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
  struct pci_bus_region region;
  u32 l;
  pcibios_resource_to_bus(bridge->bus, &region, res);
  if (res->flags & IORESOURCE_MEM) {
    // The base goes into the low half and the limit into the high half, both in steps of 1 MiB.
    // For 0xe0000000-0xe01fffff that is 0xe000 and 0xe0100000, together 0xe010e000.
    l = (u32)((region.start >> 16) & 0xfff0) | ((u32)region.end & 0xfff00000u);
    pci_info(bridge, "  bridge window %pR\n", res);
  } else {
    // Again a base above the limit, so the bridge forwards no memory through this window.
    l = 0x0000fff0;
  }
  pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
}

static void pci_setup_bridge_mmio_pref(struct pci_dev *bridge) {
  struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
  struct pci_bus_region region;
  u32 l;
  // With the upper limit at zero, an old upper base above zero keeps the window closed while the
  // lower halves change. Both upper halves end up zero, so the window is programmed below 4 GiB.
  pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
  pcibios_resource_to_bus(bridge->bus, &region, res);
  if (res->flags & IORESOURCE_PREFETCH) {
    l = (u32)((region.start >> 16) & 0xfff0) | ((u32)region.end & 0xfff00000u);
    pci_info(bridge, "  bridge window %pR\n", res);
  } else {
    l = 0x0000fff0;
  }
  pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
  pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0);
  pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
}

// The windows of the kinds in `type` (I/O, memory, prefetchable).
static void __pci_program_bridge(struct pci_bus *bus, unsigned long type) {
  struct pci_dev *bridge = bus->bridge_dev;
  pci_info(bridge, "PCI bridge to %pR\n", &bus->bus_numbers);
  if (type & IORESOURCE_IO) pci_setup_bridge_io(bridge);
  if (type & IORESOURCE_MEM) pci_setup_bridge_mmio(bridge);
  if (type & IORESOURCE_PREFETCH) pci_setup_bridge_mmio_pref(bridge);
  // Written from the bus's stored value whichever kinds were asked for, so a change to
  // bridge_control reaches the hardware with the next programming.
  pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_control);
}

void pci_program_bridge(struct pci_bus *bus) {
  __pci_program_bridge(bus, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
}

// ---- sizing ------------------------------------------------------------------------------------

void pci_fixup_cardbus(struct pci_bus *bus) {}

// The step in which a bridge can place a window: 1 MiB for memory, 4 KiB for I/O, or 1 KiB for I/O
// on a bridge that supports it. The sizing functions never align a window below this.
static resource_size_t window_alignment(struct pci_bus *bus, unsigned long type) {
  resource_size_t align = 1;
  if (type & IORESOURCE_MEM) {
    align = 1u << 20;
  } else if (type & IORESOURCE_IO) {
    align = (bus->bridge_dev && bus->bridge_dev->io_window_1k_granular) ? 0x400 : 0x1000;
  }
  // The platform asks for no more than byte alignment.
  return max(align, (resource_size_t)1);
}

// The first unassigned window of the bus of that kind, or else an assigned one.
static struct resource *find_bus_resource_of_type(struct pci_bus *bus, unsigned long type_mask, unsigned long type) {
  struct resource *r, *r_assigned = nullptr;
  // A null slot below PCI_BRIDGE_RESOURCE_NUM does not end the walk; from there on the first null
  // does.
  for (int i = 0; (r = pci_bus_resource_n(bus, i)) || i < PCI_BRIDGE_RESOURCE_NUM; i++) {
    if (!r || r == &ioport_resource || r == &iomem_resource) continue;
    if ((r->flags & type_mask) != type) continue;
    // A window without a parent can still be resized, so it wins at once. A placed one is
    // remembered only to tell the caller that such a window exists.
    if (!r->parent) return r;
    if (!r_assigned) r_assigned = r;
  }
  return r_assigned;
}

// The window's current size; a window that is one byte long was never set.
static resource_size_t old_window_size(const struct resource *r) {
  resource_size_t s = res_size(r);
  return s == 1 ? 0 : s;
}

// `size` sums the resources below 0x400 bytes and `size1` the larger ones, which get no alias
// room. With size 0x180, size1 0x1000 and align 0x1000, the small part becomes 0x80 + (0x100 << 2)
// = 0x480, the sum 0x1480, and the result 0x2000.
static resource_size_t calculate_iosize(resource_size_t size, resource_size_t min_size, resource_size_t size1,
                                        resource_size_t add_size, resource_size_t children_add_size,
                                        resource_size_t old_size, resource_size_t align) {
  if (size < min_size) size = min_size;
  size = max(size, add_size) + children_add_size;
  // Room for the ISA aliases of every 1 KiB block.
  size = (size & 0xff) + ((size & ~(resource_size_t)0xff) << 2);
  size += size1;
  if (size < old_size) size = old_size;
  return align_up(size, align);
}

// The window's own extra counts only as far as it exceeds the size, while the children's extras
// come on top. 3 MiB with an add_size of 2 MiB and 1 MiB from the children gives 4 MiB. The old
// size is a lower bound, so a window does not shrink on a retry.
static resource_size_t calculate_memsize(resource_size_t size, resource_size_t min_size, resource_size_t add_size,
                                         resource_size_t children_add_size, resource_size_t old_size,
                                         resource_size_t align) {
  if (size < min_size) size = min_size;
  size = max(size, add_size) + children_add_size;
  if (size < old_size) size = old_size;
  return align_up(size, align);
}

// Clearing the flags keeps the window out of the sorted list and makes the programming functions
// write it as closed.
static void disable_window(struct pci_bus *bus, struct resource *b_res) {
  if (bus->bridge_dev && (b_res->start || b_res->end))
    pci_info(bus->bridge_dev, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->bus_numbers);
  b_res->flags = 0;
}

// The buses below must be sized first, because the windows of their bridges are counted here like
// any other resource on this bus. `min_size` is required space, `add_size` is optional and goes to
// `realloc_head`. A missing or already placed window is left alone.
static void pbus_size_io(struct pci_bus *bus, resource_size_t min_size, resource_size_t add_size,
                         struct list_head *realloc_head) {
  struct resource *b_res = find_bus_resource_of_type(bus, IORESOURCE_IO, IORESOURCE_IO);
  if (!b_res || b_res->parent) return;
  resource_size_t min_align = window_alignment(bus, IORESOURCE_IO);
  resource_size_t size = 0, size1 = 0, children_add_size = 0;
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
      struct resource *r = &dev->resource[i];
      if (r->parent || !(r->flags & IORESOURCE_IO)) continue;
      resource_size_t r_size = res_size(r);
      if (r_size < 0x400)
        size += r_size;
      else
        size1 += r_size;
      resource_size_t align = pci_resource_alignment(dev, r);
      // The window must be aligned at least as strictly as the strictest resource inside it.
      if (align > min_align) min_align = align;
      if (realloc_head) children_add_size += get_res_add_size(realloc_head, r);
    }
  }
  resource_size_t old = old_window_size(b_res);
  resource_size_t size0 = calculate_iosize(size, min_size, size1, 0, 0, old, min_align);
  // size0 is what must fit and sizex what would be nice to have. Without a list, or without any
  // extras, the two are equal and nothing is queued.
  resource_size_t sizex = (!realloc_head || (!add_size && !children_add_size))
                              ? size0
                              : calculate_iosize(size, min_size, size1, add_size, children_add_size, old, min_align);
  if (!size0 && !sizex) {
    disable_window(bus, b_res);
    return;
  }
  // Not an address yet: with IORESOURCE_STARTALIGN the start carries the alignment. If size0 is
  // zero the end lands one below the start, for example 0x1000-0xfff, an empty window that only
  // the queued extra can fill.
  b_res->start = min_align;
  b_res->end = b_res->start + size0 - 1;
  b_res->flags |= IORESOURCE_STARTALIGN;
  if (sizex > size0 && realloc_head) {
    add_to_list(realloc_head, bus->bridge_dev, b_res, sizex - size0, min_align);
    pci_info(bus->bridge_dev, "bridge window %pR to %pR add_size %llx\n", b_res, &bus->bus_numbers,
             (unsigned long long)(sizex - size0));
  }
}

// One slot per power of two from 1 MiB (order 0) to 2 GiB (order 11).
enum : int { MEM_ORDERS = 32 - 20 };

// Sizes the one window whose flags, under `mask` and the prefetch bit, equal `type`. -ENOSPC means
// that the bus has no such window, which tells the caller to try another kind. A window that is
// already placed, or that turns out to be unneeded, still returns 0.
static int pbus_size_mem(struct pci_bus *bus, unsigned long mask, unsigned long type, unsigned long type2,
                         unsigned long type3, resource_size_t min_size, resource_size_t add_size,
                         struct list_head *realloc_head) {
  struct resource *b_res = find_bus_resource_of_type(bus, mask | IORESOURCE_PREFETCH, type);
  if (!b_res) return -ENOSPC;
  if (b_res->parent) return 0;
  u64 aligns[MEM_ORDERS] = {};
  int max_order = 0;
  u64 size = 0;
  resource_size_t children_add_size = 0, add_align = 0;
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
      struct resource *r = &dev->resource[i];
      if (r->parent || (r->flags & IORESOURCE_PCI_FIXED)) continue;
      unsigned long f = r->flags & mask;
      if (f != type && f != type2 && f != type3) continue;
      resource_size_t r_size = res_size(r);
      resource_size_t align = pci_resource_alignment(dev, r);
      // SR-IOV BARs are optional: they only come as extras.
      if (realloc_head && i >= PCI_IOV_RESOURCES && i <= PCI_IOV_RESOURCE_END) {
        // The BAR becomes empty, so from here on its size survives only in r_size and in the
        // queued entry.
        r->end = r->start - 1;
        add_to_list(realloc_head, dev, r, r_size, align);
        children_add_size += r_size;
        if (align > add_align) add_align = align;
        continue;
      }
      if (!align) continue;  // reported when the bus's list is sorted
      // 8 MiB has bit 23 set and becomes order 3. Alignments below 1 MiB all count as order 0.
      int order = (int)__fls(align) - 20;
      if (order < 0) order = 0;
      if (order >= MEM_ORDERS) continue;
      // A resource smaller than its alignment is charged a full alignment step.
      size += max(r_size, align);
      // A resource larger than its alignment stays out of the packing sums, though it still counts
      // towards the size and max_order.
      if (r_size <= align) aligns[order] += align;
      if (order > max_order) max_order = order;
      if (realloc_head) {
        children_add_size += get_res_add_size(realloc_head, r);
        add_align = max(get_res_add_align(realloc_head, r), add_align);
      }
    }
  }
  // The smallest alignment that still packs the smaller orders below the
  // largest one.
  u64 min_align = 0, lower = 0;
  // Take a 1 MiB and an 8 MiB BAR. Order 0 sets min_align and `lower` to 1 MiB. At order 1 the
  // rounded sum, 2 MiB, is not below 2 MiB. At order 2 it is below 4 MiB, so min_align becomes 2
  // MiB; at order 3 the sum is 4 MiB, below 8 MiB, so it becomes 4 MiB. The 9 MiB needed are
  // rounded to 12 MiB. A window at 4 MiB then holds the small BAR at 4 MiB and the large one at 8
  // MiB, although it is aligned to only half the large BAR.
  for (int order = 0; order <= max_order; order++) {
    u64 align1 = 1ull << (order + 20);
    if (!lower)
      min_align = align1;
    else if (((lower + min_align + min_align - 1) / min_align) * min_align < align1)
      min_align = align1 >> 1;
    lower += aligns[order];
  }
  if (min_align < window_alignment(bus, b_res->flags)) min_align = window_alignment(bus, b_res->flags);
  if (size > 0xffffffffull) size = 0xffffffffull;  // cannot fit; the placement then fails
  resource_size_t old = old_window_size(b_res);
  resource_size_t size0 = calculate_memsize((resource_size_t)size, min_size, 0, 0, old, (resource_size_t)min_align);
  // The extras may need a stricter alignment than the required part, so sizex is rounded with its
  // own value while size0 keeps min_align.
  add_align = max((resource_size_t)min_align, add_align);
  resource_size_t sizex = (!realloc_head || (!add_size && !children_add_size))
                              ? size0
                              : calculate_memsize((resource_size_t)size, min_size, add_size, children_add_size, old,
                                                  add_align);
  if (!size0 && !sizex) {
    disable_window(bus, b_res);
    return 0;
  }
  b_res->start = (resource_size_t)min_align;
  b_res->end = b_res->start + size0 - 1;
  b_res->flags |= IORESOURCE_STARTALIGN;
  if (sizex > size0 && realloc_head) {
    add_to_list(realloc_head, bus->bridge_dev, b_res, sizex - size0, add_align);
    pci_info(bus->bridge_dev, "bridge window %pR to %pR add_size %llx add_align %llx\n", b_res, &bus->bus_numbers,
             (unsigned long long)(sizex - size0), (unsigned long long)add_align);
  }
  return 0;
}

// Gives the four windows of a CardBus bridge sizes from the platform settings; nothing behind the
// bridge is looked at. Windows that are already placed keep their range. With a list, a window is
// left empty and its whole size queued as an extra, so a lack of room for it is not a failure.
static void pci_bus_size_cardbus(struct pci_bus *bus, struct list_head *realloc_head) {
  struct pci_dev *bridge = bus->bridge_dev;
  struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
  // Doubled as long as memory 1 has to serve alone; cut to a single share below once memory 0
  // takes prefetchable memory.
  resource_size_t b_res_3_size = pci_cardbus_mem_size * 2;
  u16 ctrl;
  for (int i = 0; i < 2; i++) {
    if (b_res[i].parent) continue;
    b_res[i].start = pci_cardbus_io_size;
    b_res[i].end = b_res[i].start + pci_cardbus_io_size - 1;
    b_res[i].flags |= IORESOURCE_IO | IORESOURCE_STARTALIGN;
    if (realloc_head) {
      // The end drops to one below the start: with a size of 0x100, 0x100-0x1ff becomes
      // 0x100-0xff, and the required size is zero.
      b_res[i].end -= pci_cardbus_io_size;
      add_to_list(realloc_head, bridge, &b_res[i], pci_cardbus_io_size, pci_cardbus_io_size);
    }
  }
  // Memory 1 never prefetches; memory 0 does if the bridge lets it.
  pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
  if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
    ctrl &= ~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1;
    pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
    pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
  }
  if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
    ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
    pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
    // Read back because a bridge that cannot prefetch through memory 0 leaves the bit clear, and
    // the choice below goes by what the bridge kept.
    pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
  }
  if (!b_res[2].parent) {
    if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0) {
      b_res[2].start = pci_cardbus_mem_size;
      b_res[2].end = b_res[2].start + pci_cardbus_mem_size - 1;
      b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_STARTALIGN;
      if (realloc_head) {
        b_res[2].end -= pci_cardbus_mem_size;
        add_to_list(realloc_head, bridge, &b_res[2], pci_cardbus_mem_size, pci_cardbus_mem_size);
      }
      b_res_3_size = pci_cardbus_mem_size;
    }
  } else if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0) {
    b_res_3_size = pci_cardbus_mem_size;
  }
  if (!b_res[3].parent) {
    b_res[3].start = pci_cardbus_mem_size;
    b_res[3].end = b_res[3].start + b_res_3_size - 1;
    b_res[3].flags |= IORESOURCE_MEM | IORESOURCE_STARTALIGN;
    if (realloc_head) {
      b_res[3].end -= b_res_3_size;
      add_to_list(realloc_head, bridge, &b_res[3], b_res_3_size, pci_cardbus_mem_size);
    }
  }
}

// Marks a PCI-to-PCI bridge's windows by what the bridge implements.
static void pci_bridge_check_ranges(struct pci_bus *bus) {
  struct pci_dev *bridge = bus->bridge_dev;
  struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
  // Set on each sizing pass, because disable_window and restore_failed clear the flags. A
  // PCI-to-PCI bridge always has a memory window; the other two are optional and depend on what
  // was found in the bridge.
  b_res[1].flags |= IORESOURCE_MEM;
  if (bridge->has_io_window) b_res[0].flags |= IORESOURCE_IO;
  if (bridge->has_pref_window) {
    b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
    if (bridge->has_pref64_window) b_res[2].flags |= IORESOURCE_MEM_64 | PCI_PREF_RANGE_TYPE_64;
  }
}

// Works bottom-up: the bridges on this bus have their windows sized by the recursion before the
// window leading to this bus is, since that one must hold theirs. A null `realloc_head` turns the
// hot-plug reserves into required space; with a list they are optional.
static void __pci_bus_size_bridges(struct pci_bus *bus, struct list_head *realloc_head) {
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    struct pci_bus *b = dev->subordinate;
    if (!b) continue;
    if ((dev->class_code >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
      pci_bus_size_cardbus(b, realloc_head);
    else
      __pci_bus_size_bridges(b, realloc_head);
  }
  struct resource *pref = nullptr;
  int hdr_type;
  if (pci_is_root_bus(bus)) {
    struct pci_host_bridge *host = pci_find_host_bridge(bus);
    // No PCI bridge leads to a root bus, so its own windows are sized only if the host bridge asks
    // for it. The buses below have been sized by now in either case.
    if (!host || !host->sizes_root_windows) return;
    struct resource *r;
    for (int i = 0; (r = pci_bus_resource_n(bus, i)) || i < PCI_BRIDGE_RESOURCE_NUM; i++) {
      if (r && (r->flags & IORESOURCE_PREFETCH)) {
        pref = r;
        break;
      }
    }
    hdr_type = -1;
  } else {
    pref = &bus->bridge_dev->resource[PCI_BRIDGE_RESOURCES + 2];
    hdr_type = bus->bridge_dev->header_type;
  }
  if (hdr_type == PCI_HEADER_TYPE_CARDBUS) return;
  resource_size_t extra_io = 0, extra_mmio = 0, extra_pref = 0;
  if (hdr_type == PCI_HEADER_TYPE_BRIDGE) {
    pci_bridge_check_ranges(bus);
    if (bus->bridge_dev->hotplug_bridge) {
      extra_io = pci_hotplug_io_size;
      extra_mmio = pci_hotplug_mmio_size;
      extra_pref = pci_hotplug_mmio_pref_size;
    }
  }
  // Without a list the hot-plug reserve is the minimum size. With one the minimum is zero and the
  // reserve is queued as an extra. The memory windows below follow the same rule.
  pbus_size_io(bus, realloc_head ? 0 : extra_io, extra_io, realloc_head);
  unsigned long mask = IORESOURCE_MEM, prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH, type2 = 0, type3 = 0;
  int ret = -ENOSPC;
  if (pref && (pref->flags & IORESOURCE_MEM_64)) {
    prefmask |= IORESOURCE_MEM_64;
    // With the same value as mask and as types, only resources that are both prefetchable and
    // 64-bit count towards this window.
    ret = pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, realloc_head ? 0 : extra_pref, extra_pref,
                        realloc_head);
    if (ret == 0) {
      // The memory window takes everything else.
      mask = prefmask;
      // type2 is then 32-bit prefetchable memory and type3 is 64-bit memory that does not
      // prefetch. Neither may go into the 64-bit prefetchable window.
      type2 = prefmask & ~IORESOURCE_MEM_64;
      type3 = prefmask & ~IORESOURCE_PREFETCH;
    }
  }
  if (!type2) {
    // With the 64-bit flag out of the mask, 32-bit and 64-bit prefetchable resources count alike
    // for this window.
    prefmask &= ~IORESOURCE_MEM_64;
    ret = pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, realloc_head ? 0 : extra_pref, extra_pref,
                        realloc_head);
    if (ret == 0) {
      mask = prefmask;
      type2 = type3 = IORESOURCE_MEM;
    } else {
      // There is no prefetchable window to hold the hot-plug reserve, so it is added to that of
      // the memory window.
      extra_mmio += extra_pref;
    }
  }
  pbus_size_mem(bus, mask, IORESOURCE_MEM, type2, type3, realloc_head ? 0 : extra_mmio, extra_mmio, realloc_head);
}

void pci_bus_size_bridges(struct pci_bus *bus) { __pci_bus_size_bridges(bus, nullptr); }

// ---- assigning ---------------------------------------------------------------------------------

// A fixed resource goes into the first window, here or above, that holds it.
static void pdev_assign_fixed_resources(struct pci_dev *dev) {
  for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
    struct resource *r = &dev->resource[i];
    if (r->parent || !r->start || !r->flags) continue;
    if (!(r->flags & IORESOURCE_PCI_FIXED) || !(r->flags & (IORESOURCE_IO | IORESOURCE_MEM))) continue;
    unsigned long kind = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    for (struct pci_bus *b = dev->bus; b; b = b->parent) {
      struct resource *w;
      bool done = false;
      for (int n = 0; (w = pci_bus_resource_n(b, n)) || n < PCI_BRIDGE_RESOURCE_NUM; n++) {
        // The kind bits must agree exactly, so a fixed prefetchable resource is not put into a
        // plain memory window here.
        if (!w || (w->flags & kind) != (r->flags & kind)) continue;
        if (w->start > r->start || w->end < r->end) continue;
        request_resource(w, r);
        done = true;
        break;
      }
      if (done) break;
    }
  }
}

// Works top-down: the windows of the bridges on this bus are placed first, and only then can the
// recursion place what lies behind them. A bridge is programmed after its subtree is done. Both
// lists are shared by the whole recursion, and either may be null.
static void __pci_bus_assign_resources(const struct pci_bus *bus, struct list_head *realloc_head,
                                       struct list_head *fail_head) {
  pbus_assign_resources_sorted(bus, realloc_head, fail_head);
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    pdev_assign_fixed_resources(dev);
    struct pci_bus *b = dev->subordinate;
    if (!b) continue;
    __pci_bus_assign_resources(b, realloc_head, fail_head);
    switch (dev->header_type) {
    case PCI_HEADER_TYPE_BRIDGE:
      // An enabled bridge keeps its registers here. Callers that move the windows of such bridges
      // have to program them themselves, as pci_rebuild_bridge_windows does.
      if (!pci_is_enabled(dev)) pci_program_bridge(b);
      break;
    case PCI_HEADER_TYPE_CARDBUS: pci_setup_cardbus(b); break;
    default:
      pci_info(dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
      break;
    }
  }
}

void pci_bus_assign_resources(const struct pci_bus *bus) { __pci_bus_assign_resources(bus, nullptr, nullptr); }

// Starts one level higher than __pci_bus_assign_resources, with the bridge's own BARs and windows.
// The bridge is programmed even if it is already enabled. Its subordinate bus must exist.
static void __pci_bridge_assign_resources(struct pci_dev *bridge, struct list_head *add_head,
                                          struct list_head *fail_head) {
  struct pci_bus *b = bridge->subordinate;
  pdev_assign_resources_sorted(bridge, add_head, fail_head);
  __pci_bus_assign_resources(b, add_head, fail_head);
  switch (bridge->class_code >> 8) {
  case PCI_CLASS_BRIDGE_PCI: pci_program_bridge(b); break;
  case PCI_CLASS_BRIDGE_CARDBUS: pci_setup_cardbus(b); break;
  default:
    pci_info(bridge, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
    break;
  }
}

// ---- claiming firmware's layout ----------------------------------------------------------------

static int pci_claim_bridge_resource(struct pci_dev *bridge, int i) {
  if (pci_claim_resource(bridge, i) == 0) return 0;
  if ((bridge->class_code >> 8) != PCI_CLASS_BRIDGE_PCI) return 0;
  // The refused claim marked the range unset; it is still firmware's, and
  // the clip reports it as such.
  struct resource *r = &bridge->resource[i];
  r->flags &= ~IORESOURCE_UNSET;
  // Shrinks the window to what the windows above can hold. If nothing was clipped the refusal
  // stands, and the range is marked unset again.
  if (!pci_dev_clip_to_bus(bridge, i)) {
    r->flags |= IORESOURCE_UNSET;
    return -EINVAL;
  }
  unsigned long kind = i == PCI_BRIDGE_RESOURCES ? IORESOURCE_IO
                       : i == PCI_BRIDGE_RESOURCES + 1 ? IORESOURCE_MEM
                       : i == PCI_BRIDGE_RESOURCES + 2 ? IORESOURCE_PREFETCH
                                                       : 0;
  if (!kind) return -EINVAL;
  // The bridge must decode the clipped range before it is claimed. Only the registers of this one
  // kind are rewritten, so the other windows keep working.
  __pci_program_bridge(bridge->subordinate, kind);
  return pci_claim_resource(bridge, i);
}

// Goes from parent to child, since a window can be claimed only inside one that is already in the
// resource tree. On a root bus there is no bridge to read, and only the recursion runs.
static void pci_bus_allocate_resources(struct pci_bus *b) {
  if (!pci_is_root_bus(b)) {
    pci_read_bridge_bases(b);
    struct pci_dev *bridge = b->bridge_dev;
    for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
      struct resource *r = &bridge->resource[i];
      if (!r->flags || r->parent) continue;
      pci_claim_bridge_resource(bridge, i);
    }
  }
  struct pci_bus *child;
  list_for_each_entry(child, &b->child_buses, sibling_node) pci_bus_allocate_resources(child);
}

static void pci_bus_allocate_dev_resources(struct pci_bus *b) {
  struct pci_dev *dev;
  list_for_each_entry(dev, &b->device_list, bus_node) {
    for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
      struct resource *r = &dev->resource[i];
      // A start of zero is taken to mean that firmware assigned nothing; such a BAR is left to the
      // assignment passes.
      if (!r->flags || r->parent || !r->start) continue;
      pci_claim_resource(dev, i);
    }
  }
  struct pci_bus *child;
  list_for_each_entry(child, &b->child_buses, sibling_node) pci_bus_allocate_dev_resources(child);
}

// The windows of the whole tree come first, because a BAR is claimed inside its bridge's window.
void pci_bus_claim_resources(struct pci_bus *b) {
  pci_bus_allocate_resources(b);
  pci_bus_allocate_dev_resources(b);
}

// ---- releasing bridge windows for a retry ------------------------------------------------------

enum release_type { leaf_only, whole_subtree };

// Frees the one window of this bus's bridge that a failed resource of kind `type` depends on,
// along with everything placed inside it. A window that is not placed is left as it is.
static void pci_bridge_release_resources(struct pci_bus *bus, unsigned long type) {
  struct pci_dev *dev = bus->bridge_dev;
  struct resource *b_res = &dev->resource[PCI_BRIDGE_RESOURCES];
  int idx;
  // Follows the sizing rules. A prefetchable resource used window 2 if that window is 32-bit, or
  // if both are 64-bit. A 32-bit prefetchable resource under a 64-bit window went into window 1,
  // so that is the one to release.
  if (type & IORESOURCE_IO)
    idx = 0;
  else if (!(type & IORESOURCE_PREFETCH))
    idx = 1;
  else if ((type & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_MEM_64))
    idx = 2;
  else if (!(b_res[2].flags & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_PREFETCH))
    idx = 2;
  else
    idx = 1;
  struct resource *r = &b_res[idx];
  if (!r->parent) return;
  resource_release_children(r);
  if (release_resource(r)) return;
  unsigned long old_flags = r->flags;
  pci_info(dev, "resource %d %pR released\n", PCI_BRIDGE_RESOURCES + idx, r);
  // Keeps the size while dropping the address: 0xe0000000-0xe01fffff becomes 0-0x1fffff.
  // old_window_size then reports 2 MiB, and the next sizing does not go below that.
  r->end = resource_size(r) - 1;
  r->start = 0;
  r->flags = 0;
  // The window is closed in the bridge until it is placed again.
  unsigned long kind = old_flags & PCI_RES_TYPE_MASK;
  // A prefetchable window carries the memory flag too. Without this line the memory window's
  // registers would be rewritten along with it.
  if (kind & IORESOURCE_PREFETCH) kind = IORESOURCE_PREFETCH;
  __pci_program_bridge(bus, kind);
  // The flags were zero only so that the programming wrote a closed window. The next sizing needs
  // the kind again to find this window.
  r->flags = old_flags;
}

// With whole_subtree the bridges below are released before the one leading to this bus. With
// leaf_only nothing below is visited, and this bus's bridge is released only if the bus has no
// further bridge on it.
static void pci_bus_release_bridge_resources(struct pci_bus *bus, unsigned long type, enum release_type rel_type) {
  bool is_leaf_bridge = true;
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    struct pci_bus *b = dev->subordinate;
    if (!b) continue;
    is_leaf_bridge = false;
    if ((dev->class_code >> 8) != PCI_CLASS_BRIDGE_PCI) continue;
    if (rel_type == whole_subtree) pci_bus_release_bridge_resources(b, type, whole_subtree);
  }
  if (pci_is_root_bus(bus)) return;
  if ((bus->bridge_dev->class_code >> 8) != PCI_CLASS_BRIDGE_PCI) return;
  if (rel_type == whole_subtree || is_leaf_bridge) pci_bridge_release_resources(bus, type);
}

// Puts the failed resources back as they were before the pass.
static void restore_failed(struct list_head *fail_head) {
  struct pci_resource_plan *p;
  list_for_each_entry(p, fail_head, node) {
    struct resource *res = p->res;
    res->start = p->start;
    res->end = p->end;
    res->flags = p->flags;
    int idx = resource_index(p->dev, res);
    // A failed window is not wanted back at its old size. Its flags are dropped, and
    // pci_bridge_check_ranges sets the kind again when the next pass sizes it.
    if (pci_is_bridge(p->dev) && idx >= PCI_BRIDGE_RESOURCES && idx <= PCI_BRIDGE_RESOURCE_END) res->flags = 0;
  }
  free_list(fail_head);
}

// ---- whole trees -------------------------------------------------------------------------------

static void pci_bus_dump_res(struct pci_bus *bus) {
  struct resource *res;
  for (int i = 0; (res = pci_bus_resource_n(bus, i)) || i < PCI_BRIDGE_RESOURCE_NUM; i++) {
    if (!res || !res->end || !res->flags) continue;
    dev_info(&bus->dev, "resource %d %pR\n", i, res);
  }
}

void pci_bus_log_windows(struct pci_bus *bus) {
  pci_bus_dump_res(bus);
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    if (dev->subordinate) pci_bus_log_windows(dev->subordinate);
  }
}

// Counts the levels below the bus: 0 without child buses, 2 for a chain of two bridges.
static int pci_bus_get_depth(struct pci_bus *bus) {
  int depth = 0;
  struct pci_bus *child;
  list_for_each_entry(child, &bus->child_buses, sibling_node) {
    int ret = pci_bus_get_depth(child);
    if (ret + 1 > depth) depth = ret + 1;
  }
  return depth;
}

void pci_assign_root_bus_resources(struct pci_bus *bus) {
  LIST_HEAD(realloc_head);
  LIST_HEAD(fail_head);
  int tried_times = 0, pci_try_num = 1;
  if (pci_realloc_setting == 2) {
    int max_depth = pci_bus_get_depth(bus);
    // A tree of depth 2 gets three tries: a first one, one after releasing leaf windows, and one
    // after releasing whole subtrees.
    pci_try_num = max_depth + 1;
    dev_info(&bus->dev, "max bus depth: %d pci_try_num: %d\n", max_depth, pci_try_num);
  }
  for (;;) {
    // Optional extras only on the last try, when everything required fits.
    struct list_head *add_list = tried_times + 1 == pci_try_num ? &realloc_head : nullptr;
    // With a null list, hot-plug reserves and SR-IOV BARs are sized as required space, so a lack
    // of room for them leads to a retry. With the list they are optional. A single try is also the
    // last one, so it gets the list.
    __pci_bus_size_bridges(bus, add_list);
    __pci_bus_assign_resources(bus, add_list, &fail_head);
    if (add_list) free_list(add_list);
    tried_times++;
    if (list_empty(&fail_head)) break;
    if (tried_times >= pci_try_num) {
      if (pci_realloc_setting == -1)
        dev_info(&bus->dev, "Some PCI device resources are unassigned, try booting with pci=realloc\n");
      free_list(&fail_head);
      break;
    }
    dev_info(&bus->dev, "No. %d try to assign unassigned res\n", tried_times + 1);
    enum release_type rel_type = tried_times + 1 > 2 ? whole_subtree : leaf_only;
    struct pci_resource_plan *p;
    list_for_each_entry(p, &fail_head, node)
      pci_bus_release_bridge_resources(p->dev->bus, p->flags & PCI_RES_TYPE_MASK, rel_type);
    // Has to follow the releases, which read the kinds from the list that this call frees.
    restore_failed(&fail_head);
  }
  pci_bus_log_windows(bus);
}

void pci_assign_unassigned_resources(void) {
  struct pci_bus *root;
  list_for_each_entry(root, &pci_root_buses, sibling_node) pci_assign_root_bus_resources(root);
}

// ---- handing out spare space to hot-plug bridges -----------------------------------------------

struct pci_span {
  resource_size_t start, size;
};

// Moves the start up to the alignment and takes the padding off the size. With start 0x1800, size
// 0x4000 and align 0x1000 the padding is 0x800, which leaves 0x2000 and 0x3800. If the padding
// uses up the span, the size becomes zero instead of wrapping.
static void span_align(struct pci_span *s, resource_size_t align) {
  resource_size_t aligned = align_up(s->start, align);
  resource_size_t pad = aligned - s->start;
  s->size = pad >= s->size ? 0 : s->size - pad;
  s->start = aligned;
}

// The window takes the whole available size; where it goes is still the
// allocator's choice, at the window's own alignment.
static void adjust_bridge_window(struct resource *res, struct list_head *add_list, const struct pci_span *avail) {
  // A placed window is not resized here, and with nothing available an unplaced one keeps its
  // computed size.
  if (res->parent || !avail->size) return;
  res->end = res->start + avail->size - 1;
  // The window now takes all the space there is, so an extra on top of it could not fit.
  remove_from_list(add_list, res);
}

// Hands the spans down the tree by value, so each level trims its own copies. Only the size of a
// span ends up in a window; its start is used to work out how much alignment padding the bridges
// will cost.
static void pci_bus_distribute_available_resources(struct pci_bus *bus, struct list_head *add_list,
                                                   struct pci_span io, struct pci_span mmio,
                                                   struct pci_span mmio_pref) {
  struct pci_dev *bridge = bus->bridge_dev;
  struct resource *io_res = &bridge->resource[PCI_BRIDGE_RESOURCES + 0];
  struct resource *mmio_res = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
  struct resource *pref_res = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
  if (!io_res->parent) span_align(&io, window_alignment(bus, IORESOURCE_IO));
  if (!mmio_res->parent) span_align(&mmio, window_alignment(bus, IORESOURCE_MEM));
  if (!pref_res->parent) span_align(&mmio_pref, window_alignment(bus, IORESOURCE_MEM | IORESOURCE_PREFETCH));
  adjust_bridge_window(io_res, add_list, &io);
  adjust_bridge_window(mmio_res, add_list, &mmio);
  adjust_bridge_window(pref_res, add_list, &mmio_pref);
  unsigned int hotplug_bridges = 0, normal_bridges = 0;
  struct pci_dev *dev;
  for_each_pci_bridge(dev, bus) {
    if (dev->hotplug_bridge)
      hotplug_bridges++;
    else
      normal_bridges++;
  }
  // One bridge alone gets everything, to hand on below it.
  if (hotplug_bridges + normal_bridges == 1) {
    dev = list_first_entry(&bus->device_list, struct pci_dev, bus_node);
    if (dev->subordinate) pci_bus_distribute_available_resources(dev->subordinate, add_list, io, mmio, mmio_pref);
    return;
  }
  // The shares below are divided by this count, so zero must not get past here.
  if (!hotplug_bridges) return;
  // What the normal bridges need comes off first.
  struct pci_span *spans[3] = {&io, &mmio, &mmio_pref};
  for_each_pci_bridge(dev, bus) {
    if (dev->hotplug_bridge) continue;
    for (int k = 0; k < 3; k++) {
      struct resource *res = &dev->resource[PCI_BRIDGE_RESOURCES + k];
      if (res->parent) continue;
      resource_size_t align = pci_resource_alignment(dev, res);
      resource_size_t pad = align ? align_up(spans[k]->start, align) - spans[k]->start : 0;
      resource_size_t used = pad + res_size(res);
      // The bridge needs all that is left or more, so the span is emptied; subtracting would wrap
      // below zero.
      if (used >= spans[k]->size) {
        spans[k]->start += spans[k]->size;
        spans[k]->size = 0;
      } else {
        spans[k]->start += used;
        spans[k]->size -= used;
      }
    }
  }
  // Equal shares, rounded down: 6 MiB over two hot-plug bridges gives 3 MiB each, the second
  // starting 3 MiB above the first. Each recursion aligns its share again, so a share can lose
  // some padding.
  resource_size_t io_per_b = io.size / hotplug_bridges, mmio_per_b = mmio.size / hotplug_bridges,
                  pref_per_b = mmio_pref.size / hotplug_bridges;
  for_each_pci_bridge(dev, bus) {
    if (!dev->subordinate || !dev->hotplug_bridge) continue;
    struct pci_span a = {io.start, io_per_b}, b = {mmio.start, mmio_per_b}, c = {mmio_pref.start, pref_per_b};
    pci_bus_distribute_available_resources(dev->subordinate, add_list, a, b, c);
    io.start += io_per_b;
    mmio.start += mmio_per_b;
    mmio_pref.start += pref_per_b;
  }
}

// Takes the spans from the bridge's own windows, so it must run after they are sized. A window
// without flags is disabled and offers no space, whatever its range says.
static void pci_bridge_distribute_available_resources(struct pci_dev *bridge, struct list_head *add_list) {
  if (!bridge->hotplug_bridge) return;
  struct pci_span s[3];
  for (int k = 0; k < 3; k++) {
    struct resource *r = &bridge->resource[PCI_BRIDGE_RESOURCES + k];
    s[k].start = r->start;
    s[k].size = r->flags ? res_size(r) : 0;
  }
  pci_bus_distribute_available_resources(bridge->subordinate, add_list, s[0], s[1], s[2]);
}

// Sizes and assigns everything below one bridge in at most two tries. Before the second, the
// windows that the failed resources depend on are released through whole subtrees. The bridge is
// re-enabled and made bus master even if something found no place.
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge) {
  if (!bridge || !bridge->subordinate) return;
  struct pci_bus *parent = bridge->subordinate;
  LIST_HEAD(add_list);
  LIST_HEAD(fail_head);
  for (int tried_times = 0;;) {
    __pci_bus_size_bridges(parent, &add_list);
    // Belongs between the two calls around it: it enlarges windows that were just sized and
    // removes requests for extras that the assignment would otherwise act on.
    pci_bridge_distribute_available_resources(bridge, &add_list);
    __pci_bridge_assign_resources(bridge, &add_list, &fail_head);
    free_list(&add_list);
    tried_times++;
    if (list_empty(&fail_head)) break;
    if (tried_times >= 2) {
      free_list(&fail_head);
      break;
    }
    printk(KERN_DEBUG "PCI: No. %d try to assign unassigned res\n", tried_times + 1);
    struct pci_resource_plan *p;
    list_for_each_entry(p, &fail_head, node)
      pci_bus_release_bridge_resources(p->dev->bus, p->flags & PCI_RES_TYPE_MASK, whole_subtree);
    restore_failed(&fail_head);
  }
  int retval = pci_reenable_device(bridge);
  if (retval) pci_err(bridge, "Error reenabling bridge (%d)\n", retval);
  pci_set_master(bridge);
}

// The windows of the bridge above `bus` stay as they are, so the devices and the newly sized
// windows must fit into them. Failures are not collected, and there is no second try.
void pci_assign_unassigned_bus_resources(struct pci_bus *bus) {
  LIST_HEAD(add_list);
  down_read(&pci_topology_lock);
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    if (dev->subordinate) __pci_bus_size_bridges(dev->subordinate, &add_list);
  }
  up_read(&pci_topology_lock);
  __pci_bus_assign_resources(bus, &add_list, nullptr);
  free_list(&add_list);
}

// ---- growing the windows above one bridge ------------------------------------------------------

int pci_rebuild_bridge_windows(struct pci_dev *bridge, unsigned long type) {
  // `saved` holds the released windows from the lowest bridge upwards, `added` the optional
  // extras, and `failed` what found no place. An entry in `failed` leads to the rollback.
  LIST_HEAD(saved);
  LIST_HEAD(added);
  LIST_HEAD(failed);
  int ret = 0;
  down_read(&pci_topology_lock);
  type &= PCI_RES_TYPE_MASK;
  struct pci_dev *next = bridge;
  // Climbs towards the root and releases one window of exactly this kind on each bridge, stopping
  // at the first bridge where none can be released. `bridge` is then the topmost one visited, and
  // everything below it is sized and placed again.
  do {
    bridge = next;
    int i;
    for (i = PCI_BRIDGE_RESOURCES; i < PCI_BRIDGE_RESOURCE_END; i++) {
      struct resource *res = &bridge->resource[i];
      if ((res->flags ^ type) & PCI_RES_TYPE_MASK) continue;
      // A window still holding something stays.
      if (res->child) continue;
      if (add_to_list(&saved, bridge, res, 0, 0)) {
        ret = -ENOMEM;
        goto cleanup;
      }
      pci_info(bridge, "BAR %d: releasing %pR\n", i, res);
      if (res->parent) release_resource(res);
      // The range 0-0 is one byte long, which old_window_size takes as never set, so the old size
      // is not a lower bound for the new one.
      res->start = 0;
      res->end = 0;
      break;
    }
    if (i == PCI_BRIDGE_RESOURCE_END) break;
    next = bridge->bus ? bridge->bus->bridge_dev : nullptr;
  } while (next);
  // No window of this kind could be released on the first bridge, so nothing has changed and there
  // is nothing to undo.
  if (list_empty(&saved)) {
    up_read(&pci_topology_lock);
    return -ENOENT;
  }
  __pci_bus_size_bridges(bridge->subordinate, &added);
  __pci_bridge_assign_resources(bridge, &added, &failed);
  free_list(&added);
  if (!list_empty(&failed)) {
    ret = -ENOSPC;
    goto cleanup;
  }
  {
    struct pci_resource_plan *p;
    list_for_each_entry(p, &saved, node) {
      // The topmost one was just programmed.
      if (bridge == p->dev) continue;
      bridge = p->dev;
      // Needed here because __pci_bus_assign_resources skips bridges that are already enabled.
      pci_program_bridge(bridge->subordinate);
    }
  }
  free_list(&saved);
  up_read(&pci_topology_lock);
  return 0;
cleanup:
  {
    struct pci_resource_plan *p;
    // The failed entries are restored before the saved ones, so a window on both lists ends up
    // with the range it had before the release.
    list_for_each_entry(p, &failed, node) {
      p->res->start = p->start;
      p->res->end = p->end;
      p->res->flags = p->flags;
    }
    free_list(&failed);
    list_for_each_entry(p, &saved, node) {
      struct resource *res = p->res;
      res->start = p->start;
      res->end = p->end;
      res->flags = p->flags;
      pci_claim_resource(p->dev, resource_index(p->dev, res));
      // The registers may already hold the attempted layout, so the bridge is programmed again
      // after its window's range is restored.
      pci_program_bridge(p->dev->subordinate);
    }
  }
  free_list(&saved);
  up_read(&pci_topology_lock);
  return ret;
}
