// The x86 resource survey: firmware's bridge windows and BARs claimed
// before anything is assigned (enabled BARs first, then disabled ones),
// the firmware addresses of BARs that could not be claimed, expansion ROM
// claims, and the alignment rule for new ranges.
#include "nolvo/kernel.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/init.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/pci_x86.h"

// The lowest address new memory ranges get: the start of the gap E820
// leaves for devices.
unsigned long pcibios_min_mem = 0x10000000;

// ---- alignment ---------------------------------------------------------------------------------

// An I/O range may sit at an ISA alias behind a bridge without ISA enable.
static bool skip_isa_ioresource_align(struct pci_dev *dev) {
  return (pci_probe_flags & PCI_CAN_SKIP_ISA_ALIGN) && !(dev->bus->bridge_control & PCI_BRIDGE_CTL_ISA);
}

resource_size_t pcibios_align_resource(void *data, const struct resource *res, resource_size_t size,
                                       resource_size_t align) {
  struct pci_dev *dev = (struct pci_dev *)data;
  resource_size_t start = res->start;
  if (res->flags & IORESOURCE_IO) {
    if (skip_isa_ioresource_align(dev)) return start;
    if (start & 0x300) start = (start + 0x3ff) & ~(resource_size_t)0x3ff;
  } else if (res->flags & IORESOURCE_MEM) {
    // The BIOS area below 1 MiB is never handed out.
    if (start < 0x100000) start = 0x100000;
  }
  return start;
}

// ---- firmware addresses of BARs that could not be claimed ----------------------------------------

bool fw_bar_addresses_done;

namespace {
struct fw_bar_record {
  struct list_head list;
  struct pci_dev *dev;
  resource_size_t fw_addr[PCI_STD_RESOURCE_END + 1];
};
LIST_HEAD(fw_bar_addresses);

struct fw_bar_record *fw_bar_record_of(struct pci_dev *dev) {
  struct fw_bar_record *r;
  list_for_each_entry(r, &fw_bar_addresses, list) if (r->dev == dev) return r;
  return nullptr;
}

void pcibios_save_fw_addr(struct pci_dev *dev, int idx, resource_size_t fw_addr) {
  if (fw_bar_addresses_done || idx > PCI_STD_RESOURCE_END) return;
  unsigned long flags;
  local_irq_save(flags);
  struct fw_bar_record *r = fw_bar_record_of(dev);
  local_irq_restore(flags);
  if (!r) {
    r = (struct fw_bar_record *)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r) return;
    r->dev = pci_dev_get(dev);
    local_irq_save(flags);
    list_add_tail(&r->list, &fw_bar_addresses);
    local_irq_restore(flags);
  }
  r->fw_addr[idx] = fw_addr;
}

} // namespace

void pcibios_fw_addr_list_del(void) {
  unsigned long flags;
  local_irq_save(flags);
  LIST_HEAD(gone);
  list_splice_init(&fw_bar_addresses, &gone);
  fw_bar_addresses_done = true;
  local_irq_restore(flags);
  struct fw_bar_record *r, *n;
  list_for_each_entry_safe(r, n, &gone, list) {
    list_del(&r->list);
    pci_dev_put(r->dev);
    kfree(r);
  }
}

resource_size_t pcibios_fw_bar_address(struct pci_dev *dev, int idx) {
  if (idx > PCI_STD_RESOURCE_END) return 0;
  unsigned long flags;
  local_irq_save(flags);
  resource_size_t addr = 0;
  if (!fw_bar_addresses_done) {
    struct fw_bar_record *r = fw_bar_record_of(dev);
    if (r) addr = r->fw_addr[idx];
  }
  local_irq_restore(flags);
  return addr;
}

// ---- the survey --------------------------------------------------------------------------------

static void pcibios_allocate_bridge_resources(struct pci_dev *dev) {
  for (int idx = PCI_BRIDGE_RESOURCES; idx < PCI_NUM_RESOURCES; idx++) {
    struct resource *r = &dev->resource[idx];
    if (!r->flags || r->parent) continue;
    if (!r->start || pci_claim_resource(dev, idx) < 0) {
      r->start = 0;
      r->end = 0;
      r->flags = 0;
    }
  }
}

static void pcibios_allocate_bus_resources(struct pci_bus *bus) {
  if (bus->bridge_dev) pcibios_allocate_bridge_resources(bus->bridge_dev);
  struct pci_bus *child;
  list_for_each_entry(child, &bus->child_buses, sibling_node) pcibios_allocate_bus_resources(child);
}

static void pcibios_allocate_dev_resources(struct pci_dev *dev, int pass) {
  u16 command;
  pci_read_config_word(dev, PCI_COMMAND, &command);
  for (int idx = 0; idx <= PCI_IOV_RESOURCE_END; idx++) {
    if (idx == PCI_ROM_RESOURCE) continue;
    struct resource *r = &dev->resource[idx];
    if (r->parent || !r->start) continue;
    int disabled;
    if (r->flags & IORESOURCE_IO)
      disabled = !(command & PCI_COMMAND_IO);
    else
      disabled = !(command & PCI_COMMAND_MEMORY);
    if (pass != disabled) continue;
    if (pci_claim_resource(dev, idx) < 0) {
      if (r->flags & IORESOURCE_PCI_FIXED) {
        pci_info(dev, "BAR %d %pR is immovable\n", idx, r);
      } else {
        // Kept for the assignment code to try again.
        pcibios_save_fw_addr(dev, idx, r->start);
        r->end -= r->start;
        r->start = 0;
      }
    }
  }
  if (!pass) {
    struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
    if ((r->flags & IORESOURCE_ROM_ENABLE) && dev->rom_bar_offset) {
      // The ROM stays switched off until a driver asks for it.
      r->flags &= ~IORESOURCE_ROM_ENABLE;
      u32 reg;
      pci_read_config_dword(dev, dev->rom_bar_offset, &reg);
      pci_write_config_dword(dev, dev->rom_bar_offset, reg & ~(u32)PCI_ROM_ADDRESS_ENABLE);
    }
  }
}

static void pcibios_allocate_resources(struct pci_bus *bus, int pass) {
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) pcibios_allocate_dev_resources(dev, pass);
  struct pci_bus *child;
  list_for_each_entry(child, &bus->child_buses, sibling_node) pcibios_allocate_resources(child, pass);
}

void pcibios_resource_survey_bus(struct pci_bus *bus) {
  pcibios_allocate_bus_resources(bus);
  pcibios_allocate_resources(bus, 0);
  pcibios_allocate_resources(bus, 1);
}

void pcibios_resource_survey(void) {
  if (pci_mem_start != 0xaeedbabe) pcibios_min_mem = pci_mem_start;
  struct pci_bus *bus;
  list_for_each_entry(bus, &pci_root_buses, sibling_node) pcibios_allocate_bus_resources(bus);
  list_for_each_entry(bus, &pci_root_buses, sibling_node) pcibios_allocate_resources(bus, 0);
  list_for_each_entry(bus, &pci_root_buses, sibling_node) pcibios_allocate_resources(bus, 1);
  x86_late_resource_insert();
}

// ---- expansion ROMs and the rest of the assignment -------------------------------------------------

static void pcibios_allocate_dev_rom_resource(struct pci_dev *dev) {
  struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
  if (!r->flags || !r->start || r->parent) return;
  if (pci_claim_resource(dev, PCI_ROM_RESOURCE) < 0) {
    r->end -= r->start;
    r->start = 0;
  }
}

static void pcibios_allocate_rom_resources(struct pci_bus *bus) {
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) pcibios_allocate_dev_rom_resource(dev);
  struct pci_bus *child;
  list_for_each_entry(child, &bus->child_buses, sibling_node) pcibios_allocate_rom_resources(child);
}

static int __init pcibios_assign_resources(void) {
  if (!(pci_probe_flags & PCI_ASSIGN_ROMS)) {
    struct pci_bus *bus;
    list_for_each_entry(bus, &pci_root_buses, sibling_node) pcibios_allocate_rom_resources(bus);
  }
  pci_assign_unassigned_resources();
  pcibios_fw_addr_list_del();
  return 0;
}
fs_initcall(pcibios_assign_resources);

// The late E820 reservations (their own late step then finds nothing left
// to do) and the IO-APICs' register windows.
void x86_late_resource_insert(void) {
  e820__insert_deferred_resources();
  ioapic_insert_resources();
}
