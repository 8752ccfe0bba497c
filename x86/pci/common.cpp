// The platform hooks the PCI core calls on x86: new buses and devices,
// enabling and disabling, interrupts, bus numbering, and the default
// cache-line size taken from the processor.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/bootparam.h"
#include "nolvo/startup.h"
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/pci.h"
#include "nolvo/pci_acpi.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/processor.h"

int (*pci_irq_enable_hook)(struct pci_dev *dev) = legacy_irq_enable;
void (*pci_irq_disable_hook)(struct pci_dev *dev) = legacy_irq_disable;

// ---- buses -------------------------------------------------------------------------------------

void pcibios_fixup_bus(struct pci_bus *b) {
  pci_read_bridge_bases(b);
  struct pci_dev *dev;
  list_for_each_entry(dev, &b->device_list, bus_node) {
    if (pci_probe_flags & PCI_NOASSIGN_BARS) {
      for (int bar = 0; bar <= PCI_STD_RESOURCE_END; bar++) {
        struct resource *res = &dev->resource[bar];
        if (res->start == 0 && res->end != 0) {
          res->end = 0;
          res->flags = 0;
        }
      }
    }
    if (pci_probe_flags & PCI_NOASSIGN_ROMS) {
      struct resource *rom = &dev->resource[PCI_ROM_RESOURCE];
      if (!rom->parent && rom->start == 0) {
        rom->start = 0;
        rom->end = 0;
        rom->flags = 0;
      }
    }
  }
}

// New and departing buses go to the ACPI glue (a root bus asks its
// companion whether the power-on reset delay may be skipped).
int pcibios_add_bus(struct pci_bus *bus) {
  pci_acpi_root_bus_added(bus);
  return 0;
}

void pcibios_remove_bus(struct pci_bus *bus) { pci_acpi_root_bus_removed(bus); }

// A host bridge without a firmware node gets the ACPI companion its bus's
// platform data names (a root bridge described by ACPI).
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge) {
  struct pci_sysdata *sd = (struct pci_sysdata *)bridge->bus->host_sysdata;
  if (!bridge->dev.fwnode && sd && sd->companion) acpi_companion_set(&bridge->dev, (struct acpi_device *)sd->companion);
  return 0;
}

bool pcibios_assign_all_busses(void) { return (pci_probe_flags & PCI_ASSIGN_ALL_BUSSES) != 0; }

void pcibios_bus_add_device(struct pci_dev *dev) {}

// ---- devices -----------------------------------------------------------------------------------

namespace {
// A PCI option-ROM image the boot loader passed: the setup-data element
// of type 3, its image right behind this header.
constexpr u32 SETUP_PCI_ROM = 3;
struct __packed pci_setup_rom {
  u64 next;
  u32 type;
  u32 len;
  u16 vendor;
  u16 devid;
  u64 pcilen;
  u32 segment;
  u32 bus;
  u32 device;
  u32 function;
};
static_assert(sizeof(pci_setup_rom) == 44);

// What the platform keeps per function.
struct pci_platform_data {
  u64 rom_phys;
  u64 rom_len;
};
} // namespace

// The boot loader's chain is walked node by node; of each node only its
// fixed header and record are mapped, never the length it claims.
int pcibios_add_device(struct pci_dev *dev) {
  u64 pa_data = boot_block.setup_data;
  while (pa_data) {
    struct pci_setup_rom *rom = (struct pci_setup_rom *)memremap(pa_data, sizeof(*rom), MEMREMAP_WB);
    if (!rom) return -ENOMEM;
    if (rom->type == SETUP_PCI_ROM && rom->len + 16ull >= sizeof(*rom) &&
        (u32)pci_domain_nr(dev->bus) == rom->segment && dev->bus->number == rom->bus &&
        PCI_SLOT(dev->devfn) == rom->device && PCI_FUNC(dev->devfn) == rom->function &&
        dev->vendor == rom->vendor && dev->device == rom->devid) {
      struct pci_platform_data *pd = (struct pci_platform_data *)dev->platform_data;
      if (!pd) pd = (struct pci_platform_data *)kzalloc(sizeof(*pd), GFP_KERNEL);
      if (pd) {
        pd->rom_phys = pa_data + sizeof(*rom);
        pd->rom_len = rom->pcilen;
        dev->platform_data = pd;
      }
    }
    pa_data = rom->next;
    memunmap(rom);
  }
  dev->host_sysdata = dev->bus->host_sysdata;
  return 0;
}

void *pcibios_dev_rom_image(struct pci_dev *dev, size_t *size) {
  struct pci_platform_data *pd = (struct pci_platform_data *)dev->platform_data;
  if (!pd || !pd->rom_len) return nullptr;
  *size = (size_t)pd->rom_len;
  return (void *)(unsigned long)pd->rom_phys;
}

int pcibios_enable_device(struct pci_dev *dev, int mask) {
  int err = pci_decode_enable(dev, mask);
  if (err < 0) return err;
  if (!pci_msi_or_msix_on(dev)) return pci_irq_enable_hook ? pci_irq_enable_hook(dev) : 0;
  return 0;
}

void pcibios_disable_device(struct pci_dev *dev) {
  if (!pci_msi_or_msix_on(dev) && pci_irq_disable_hook) pci_irq_disable_hook(dev);
}

void pcibios_release_device(struct pci_dev *dev) {
  if (--dev->enable_count >= 0) pcibios_disable_device(dev);
  kfree(dev->platform_data);
  dev->platform_data = nullptr;
}

int pcibios_alloc_irq(struct pci_dev *dev) { return 0; }
void pcibios_free_irq(struct pci_dev *dev) {}

// ---- cache lines -------------------------------------------------------------------------------

void set_default_cache_line_size(void) {
  if (boot_cpu_data.clflush_size) {
    pci_default_cache_line_units = (u8)(boot_cpu_data.clflush_size >> 2);
    printk(KERN_DEBUG "PCI: pci_cache_line_size set to %d bytes\n", pci_default_cache_line_units << 2);
  } else {
    pci_default_cache_line_units = 32 >> 2;
    printk(KERN_INFO "PCI: Unknown cacheline size. Setting to 32 bytes\n");
  }
}
