// The start of PCI on x86: the legacy scan of root bus 0 when firmware
// tables do not describe the root buses, the search for peer root buses
// up to the last bus firmware knows, and the root buses' windows.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/x86_init.h"

LIST_HEAD(root_bus_infos);

// ---- root buses --------------------------------------------------------------------------------

static struct root_bus_info *root_bus_info_of(int bus) {
  struct root_bus_info *info;
  list_for_each_entry(info, &root_bus_infos, list) if ((int)info->busn.start == bus) return info;
  return nullptr;
}

void pci_root_bus_resources(int bus, struct list_head *resources) {
  struct root_bus_info *info = root_bus_info_of(bus);
  if (!info) {
    printk(KERN_INFO "PCI: root bus %02x: using default resources\n", bus);
    pci_add_resource(resources, &ioport_resource);
    pci_add_resource(resources, &iomem_resource);
    return;
  }
  printk(KERN_DEBUG "PCI: root bus %02x: hardware-probed resources\n", bus);
  bool found_busn = false;
  struct resource_list_entry *window;
  list_for_each_entry(window, resources, node) if (window->res->flags & IORESOURCE_BUS) found_busn = true;
  if (!found_busn) pci_add_resource(resources, &info->busn);
  list_for_each_entry(window, &info->windows, node) pci_add_resource(resources, window->res);
}

struct pci_bus *scan_root_bus_number(int busnum) {
  struct pci_sysdata *sd = (struct pci_sysdata *)kzalloc(sizeof(*sd), GFP_KERNEL);
  if (!sd) {
    printk(KERN_ERR "PCI: OOM, skipping PCI bus %02x\n", busnum);
    return nullptr;
  }
  struct root_bus_info *info = root_bus_info_of(busnum);
  sd->node = info ? info->node : -1;
  LIST_HEAD(resources);
  pci_root_bus_resources(busnum, &resources);
  printk(KERN_DEBUG "PCI: Probing PCI hardware (bus %02x)\n", busnum);
  struct pci_bus *bus = pci_scan_root_bus(nullptr, busnum, &pci_root_config_ops, sd, &resources);
  if (bus) {
    pci_bus_add_devices(bus);
  } else {
    pci_free_resource_list(&resources);
    kfree(sd);
  }
  return bus;
}

// ---- peer root buses ---------------------------------------------------------------------------

void pcibios_scan_specific_bus(int busn) {
  if (pci_find_bus(0, busn)) return;
  for (unsigned int devfn = 0; devfn < 256; devfn += 8) {
    u32 l;
    if (!raw_config_read(0, (unsigned int)busn, devfn, PCI_VENDOR_ID, 2, &l) && l != 0x0000 && l != 0xffff) {
      printk(KERN_DEBUG "PCI: Discovered peer bus %02x\n", busn);
      scan_root_bus_number(busn);
      return;
    }
  }
}

void pcibios_fixup_peer_bridges(void) {
  if (pcibios_last_bus <= 0 || pcibios_last_bus > 0xff) return;
  for (int n = 0; n <= pcibios_last_bus; n++) pcibios_scan_specific_bus(n);
}

// ---- the subsystem step ------------------------------------------------------------------------

static int pci_legacy_init(void) {
  if (!base_config_ops) return 1;
  printk(KERN_INFO "PCI: Probing PCI hardware\n");
  // Bus 0 may already have come from an ACPI root bridge.
  if (!pci_find_bus(0, 0)) scan_root_bus_number(0);
  return 0;
}

static int pcibios_init(void) {
  if (!base_config_ops && !ext_config_ops) {
    printk(KERN_WARNING "PCI: System does not support PCI\n");
    return 0;
  }
  set_default_cache_line_size();
  pcibios_resource_survey();
  if (pci_breadth_first_sort >= 2) pci_sort_breadthfirst();
  return 0;
}

int __init pci_platform_subsys_init(void) {
  int ret = x86_setup_hooks.pci_setup ? x86_setup_hooks.pci_setup() : 1;
  if (ret) {
    ret = pci_legacy_init();
    if (ret) {
      printk(KERN_INFO "PCI: System does not support PCI\n");
      return -ENODEV;
    }
  }
  pcibios_fixup_peer_bridges();
  if (x86_setup_hooks.pci_irq_setup) x86_setup_hooks.pci_irq_setup();
  return pcibios_init();
}
// After ACPI, whose root bridges come first; this scans what it did not describe.
subsys_initcall_sync(pci_platform_subsys_init);
