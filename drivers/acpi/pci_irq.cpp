// PCI interrupt routing through _PRT: a function's pin is looked up in the
// routing table of the bridge above it (swizzled up through bridges that
// have none), giving a fixed GSI or an interrupt link, and the GSI is
// registered with the interrupt code when the device is enabled.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/irq.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/x86_init.h"

int acpi_register_gsi(void *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi(u32 gsi);
int acpi_legacy_irq_gsi_lookup(unsigned int isa_irq, u32 *gsi);
void acpi_pci_link_prime_penalties(void);

struct acpi_prt_entry {
  u16 segment;
  u8 bus;
  u16 device;
  u8 pin;  // 1 = INTA
  acpi_handle link;
  u32 index;
};

static inline char pin_name(int pin) { return (char)('A' + pin - 1); }

// ---- firmware corrections ------------------------------------------------------------------------

struct prt_quirk {
  struct dmi_system_id system[2];
  u16 segment;
  u8 bus, device, pin;  // pin 0 = INTA here, as in _PRT
  const char *source, *actual_source;
};

static const struct prt_quirk prt_quirks[] = {
    {{{nullptr, "Medion MD9580-F laptop",
       {DMI_MATCH(DMI_SYS_VENDOR, "MEDIONNB"), DMI_MATCH(DMI_PRODUCT_NAME, "A555")}, nullptr},
      {}},
     0, 0, 0x09, 0, "\\_SB_.PCI0.ISA_.LNKA", "\\_SB_.PCI0.ISA_.LNKB"},
    {{{nullptr, "Dell Optiplex GX1",
       {DMI_MATCH(DMI_SYS_VENDOR, "Dell Computer Corporation"), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex GX1 600S+")},
       nullptr},
      {}},
     0, 0, 0x0d, 0, "\\_SB_.LNKB", "\\_SB_.LNKA"},
    {{{nullptr, "HP t5710",
       {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "hp t5000 series"),
        DMI_MATCH(DMI_BOARD_NAME, "098Ch")},
       nullptr},
      {}},
     0, 0, 0x01, 0, "\\_SB_.PCI0.LNK1", "\\_SB_.PCI0.LNK3"},
};

static void do_prt_fixups(struct acpi_prt_entry *entry, struct acpi_pci_routing_table *prt) {
  for (const struct prt_quirk &q : prt_quirks) {
    if (!dmi_check_system(q.system)) continue;
    if (q.segment == entry->segment && q.bus == entry->bus && q.device == entry->device && q.pin + 1 == entry->pin &&
        !strcmp(prt->source, q.source) && strlen(prt->source) >= strlen(q.actual_source)) {
      pr_warn("ACPI: firmware reports %04x:%02x:%02x PCI INT %c connected to %s; changing to %s\n", entry->segment,
              entry->bus, entry->device, pin_name(entry->pin), prt->source, q.actual_source);
      strscpy(prt->source, q.actual_source, sizeof(prt->source));
    }
  }
}

// ---- the bridge's routing table ------------------------------------------------------------------

// The ACPI handle of the bridge a bus hangs from: the root bridge's
// companion for a root bus, else the child of the upper bridge's handle
// with the bridge's address.
static acpi_handle bus_bridge_handle(struct pci_bus *bus) {
  if (pci_is_root_bus(bus)) {
    struct pci_sysdata *sd = (struct pci_sysdata *)bus->host_sysdata;
    struct acpi_device *adev = sd ? (struct acpi_device *)sd->companion : nullptr;
    return adev ? adev->handle : nullptr;
  }
  struct pci_dev *bridge = bus->bridge_dev;
  if (!bridge) return nullptr;
  struct acpi_device *companion = acpi_companion(&bridge->dev);
  if (companion) return companion->handle;
  acpi_handle parent = bus_bridge_handle(bridge->bus);
  struct acpi_device *padev;
  if (!parent || acpi_bus_get_device(parent, &padev)) return nullptr;
  u64 adr = (u64)PCI_SLOT(bridge->devfn) << 16 | PCI_FUNC(bridge->devfn);
  struct acpi_device *child = acpi_find_child_device(padev, adr, false);
  return child ? child->handle : nullptr;
}

static struct acpi_prt_entry *prt_find(struct pci_dev *dev, struct pci_bus *bus, unsigned int devfn, int pin) {
  acpi_handle handle = bus_bridge_handle(bus);
  if (!handle) return nullptr;
  struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
  if (acpi_get_irq_routing_table(handle, &buffer)) return nullptr;
  struct acpi_prt_entry *entry = nullptr;
  u32 device = (bus->bridge_dev && bus->bridge_dev->ari_enabled) ? 0 : PCI_SLOT(devfn);
  struct acpi_pci_routing_table *prt = (struct acpi_pci_routing_table *)buffer.pointer;
  for (; prt && prt->length; prt = (struct acpi_pci_routing_table *)((u8 *)prt + prt->length)) {
    if (((prt->address >> 16) & 0xffff) != device || prt->pin + 1 != (u32)pin) continue;
    entry = (struct acpi_prt_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
    if (!entry) break;
    entry->segment = (u16)pci_domain_nr(bus);
    entry->bus = (u8)bus->number;
    entry->device = (u16)device;
    entry->pin = (u8)pin;
    do_prt_fixups(entry, prt);
    entry->index = prt->source_index;
    if (prt->source[0] && acpi_get_handle(handle, prt->source, &entry->link)) entry->link = nullptr;
    if (prt->source[0] && !entry->link) {
      // A link the namespace does not have routes nothing.
      kfree(entry);
      entry = nullptr;
    }
    break;
  }
  kfree(buffer.pointer);
  return entry;
}

// The reroute variant of the first bridge above the bus that has one
// (set by the chipset fixups), or 0.
static int bridge_reroute_variant(struct pci_bus *bus) {
  for (; bus; bus = bus->parent)
    if (bus->bridge_dev && bus->bridge_dev->irq_reroute_variant) return bus->bridge_dev->irq_reroute_variant;
  return 0;
}

// Chipsets that send a boot interrupt on the legacy line as well take the
// device's interrupt on the rerouted input instead.
static void reroute_boot_interrupt(struct pci_dev *dev, struct acpi_prt_entry *entry) {
  if (ioapic_quirk_off || ioapic_reroute_off) return;
  switch (bridge_reroute_variant(dev->bus)) {
  case 0: return;
  case 1: {
    u32 rerouted = (entry->index % 4) + 16;
    dev_info(&dev->dev, "PCI IRQ %d -> rerouted to legacy IRQ %d\n", (int)entry->index, (int)rerouted);
    entry->index = rerouted;
    return;
  }
  default: dev_warn(&dev->dev, "Cannot reroute IRQ %d to legacy IRQ: unknown mapping\n", (int)entry->index); return;
  }
}

// Lookup with the pin swizzled up through bridges without an entry.
static struct acpi_prt_entry *prt_lookup(struct pci_dev *dev, int pin) {
  struct acpi_prt_entry *entry = prt_find(dev, dev->bus, dev->devfn, pin);
  if (entry) {
    reroute_boot_interrupt(dev, entry);
    return entry;
  }
  struct pci_dev *cur = dev;
  u8 bridge_pin = 0;
  while (!pci_is_root_bus(cur->bus)) {
    struct pci_dev *bridge = cur->bus->bridge_dev;
    if (!bridge) break;
    pin = pci_swizzle_pin(cur, (u8)pin);
    if ((bridge->class_code >> 8) == 0x0607) {
      // Behind a CardBus bridge the bridge's own pin is what is wired.
      bridge_pin = bridge->intx_pin;
      if (!bridge_pin) return nullptr;
      pin = bridge_pin;
    }
    entry = prt_find(bridge, bridge->bus, bridge->devfn, pin);
    if (entry) return entry;
    cur = bridge;
  }
  dev_warn(&dev->dev, "can't derive routing for PCI INT %c\n", pin_name(dev->intx_pin));
  return nullptr;
}

// ---- enabling ------------------------------------------------------------------------------------

int acpi_prt_irq_enable(struct pci_dev *dev) {
  int pin = dev->intx_pin;
  if (!pin) return 0;
  if (dev->irq_routed && dev->irq > 0) return 0;
  struct acpi_prt_entry *entry = prt_lookup(dev, pin);
  if (!entry && (dev->class_code >> 8) == 0x0101 && !(dev->class_code & 0x5)) return 0;
  int gsi, triggering = ACPI_LEVEL_SENSITIVE, polarity = ACPI_ACTIVE_LOW;
  if (entry) {
    gsi = entry->link ? acpi_pci_link_allocate_irq(entry->link, (int)entry->index, &triggering, &polarity, nullptr)
                      : (int)entry->index;
  } else {
    gsi = -1;
  }
  kfree(entry);
  if (gsi < 0) {
    u32 isa_gsi;
    if (dev->irq == 0xff) {
      dev->irq = IRQ_NOTCONNECTED;
      dev_warn(&dev->dev, "PCI INT %c: not connected\n", pin_name(pin));
    } else if (dev->irq >= 1 && dev->irq <= 15 && acpi_isa_irq_available((int)dev->irq) &&
               !acpi_legacy_irq_gsi_lookup(dev->irq, &isa_gsi)) {
      dev_warn(&dev->dev, "PCI INT %c: no GSI - using ISA IRQ %d\n", pin_name(pin), dev->irq);
      int irq = acpi_register_gsi(&dev->dev, isa_gsi, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
      if (irq >= 0) dev->irq = (unsigned int)irq;
    } else {
      dev_warn(&dev->dev, "PCI INT %c: no GSI\n", pin_name(pin));
    }
    return 0;
  }
  int irq = acpi_register_gsi(&dev->dev, (u32)gsi, triggering, polarity);
  if (irq < 0) {
    dev_warn(&dev->dev, "PCI INT %c: failed to register GSI\n", pin_name(pin));
    return irq;
  }
  dev->irq = (unsigned int)irq;
  dev->irq_routed = true;
  return 0;
}

void acpi_prt_irq_disable(struct pci_dev *dev) {
  if (!dev->intx_pin || !dev->irq_routed || dev->irq <= 0) return;
  struct acpi_prt_entry *entry = prt_lookup(dev, dev->intx_pin);
  if (!entry) return;
  int gsi = entry->link ? acpi_pci_link_free_irq(entry->link) : (int)entry->index;
  kfree(entry);
  if (gsi >= 0) {
    acpi_unregister_gsi((u32)gsi);
    dev->irq_routed = false;
  }
}

// The platform's PCI start-up hook: routing through _PRT unless ACPI
// interrupt handling is off, in which case the legacy routers take over.
int pci_acpi_init(void) {
  if (acpi_noirq) return -ENODEV;
  pr_info("PCI: Using ACPI for IRQ routing\n");
  acpi_pci_link_prime_penalties();
  pci_irq_enable_hook = acpi_prt_irq_enable;
  pci_irq_disable_hook = acpi_prt_irq_disable;
  x86_setup_hooks.pci_irq_setup = nullptr;
  if (pci_route_all_irqs) {
    pr_info("PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified\n");
    // Every function below every root bus.
    for (struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); dev;
         dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))
      acpi_prt_irq_enable(dev);
  }
  return 0;
}
