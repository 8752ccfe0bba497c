// The x86 platform's PCI fixups: chipset and firmware defects repaired at
// the early, header, final, enable and resume stages (extra root buses of
// old Intel host bridges, VIA write queues, the nForce2 halt disconnect,
// laptops' CardBus bridges, fixed resources, ASPM masking behind Intel
// root ports, and the shadowed video ROM).
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/dmi.h"
#include "nolvo/ioport.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/pci_x86.h"
#include "../../drivers/pci/pci_internal.h"

int aspm_lnkctl_offset[48];
u16 toshiba_saved_line_size;

// ---- early ----------------------------------------------------------------------------------------

static void pci_fixup_cyrix_5530(struct pci_dev *d) {
  u8 r;
  if (pci_read_config_byte(d, 0x42, &r)) return;
  pci_write_config_byte(d, 0x42, r & ~0x02);
}
DECLARE_PCI_FIXUP(early, 0x1078, 0x0100, pci_fixup_cyrix_5530);
DECLARE_PCI_FIXUP(resume, 0x1078, 0x0100, pci_fixup_cyrix_5530);

// SB600 up to revision 0x2e: the PM register 0x55 through the index pair.
static void pci_fixup_sb600_pm(struct pci_dev *d) {
  u8 rev;
  if (pci_read_config_byte(d, PCI_CLASS_REVISION, &rev) || rev > 0x2e) return;
  outb(0x55, 0xcd6);
  u8 val = inb(0xcd7);
  outb(0x55, 0xcd6);
  outb(val | 0x80, 0xcd7);
}
DECLARE_PCI_FIXUP(early, 0x1002, 0x4385, pci_fixup_sb600_pm);

static void pci_fixup_noncompliant_bars(struct pci_dev *d) { d->bars_noncompliant = true; }
DECLARE_PCI_FIXUP(early, 0x8086, 0x2fc0, pci_fixup_noncompliant_bars);
DECLARE_PCI_FIXUP(early, 0x8086, 0x6f60, pci_fixup_noncompliant_bars);
DECLARE_PCI_FIXUP(early, 0x8086, 0x6fa0, pci_fixup_noncompliant_bars);
DECLARE_PCI_FIXUP(early, 0x8086, 0x6fc0, pci_fixup_noncompliant_bars);
DECLARE_PCI_FIXUP(early, 0x8086, 0xa1ec, pci_fixup_noncompliant_bars);
DECLARE_PCI_FIXUP(early, 0x8086, 0xa1ed, pci_fixup_noncompliant_bars);
DECLARE_PCI_FIXUP(early, 0x8086, 0xa26c, pci_fixup_noncompliant_bars);
DECLARE_PCI_FIXUP(early, 0x8086, 0xa26d, pci_fixup_noncompliant_bars);

// ---- header ---------------------------------------------------------------------------------------

static void scan_extra_root_bus(int busno) {
  if (!pci_find_bus(0, busno)) scan_root_bus_number(busno);
}

static void pci_fixup_i440kx_gx(struct pci_dev *d) {
  u8 busno;
  if (pci_read_config_byte(d, 0x4a, &busno)) return;
  pci_info(d, "i440KX/GX host bridge; secondary bus %02x\n", busno);
  scan_extra_root_bus(busno);
  pcibios_last_bus = -1;
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x84c4, pci_fixup_i440kx_gx);

static void pci_fixup_i450nx(struct pci_dev *d) {
  pci_warn(d, "Searching for i450NX host bridges\n");
  for (int reg = 0xd0; reg <= 0xd3; reg += 3) {
    u8 busno, suba, subb;
    if (pci_read_config_byte(d, reg, &busno) || pci_read_config_byte(d, reg + 1, &suba) ||
        pci_read_config_byte(d, reg + 2, &subb))
      continue;
    if (busno) scan_extra_root_bus(busno);
    if (suba < subb) scan_extra_root_bus(suba + 1);
  }
  pcibios_last_bus = -1;
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x84ca, pci_fixup_i450nx);

static void pci_fixup_umc_ide(struct pci_dev *d) {
  pci_warn(d, "Fixing base address flags\n");
  for (int i = 0; i < 4; i++) d->resource[i].flags |= 1;
}
DECLARE_PCI_FIXUP(header, 0x1060, 0x673a, pci_fixup_umc_ide);

static void pci_fixup_latency(struct pci_dev *) { pci_max_latency_timer = 32; }
DECLARE_PCI_FIXUP(header, 0x1039, 0x5597, pci_fixup_latency);
DECLARE_PCI_FIXUP(header, 0x1039, 0x5598, pci_fixup_latency);

// PIIX4 ACPI: its SCI is wired to IRQ 9.
static void pci_fixup_piix4_acpi(struct pci_dev *d) { d->irq = 9; }
DECLARE_PCI_FIXUP(header, 0x8086, 0x7113, pci_fixup_piix4_acpi);

// VIA north bridges: the memory write queue must be off.
static void pci_fixup_via_northbridge_bug(struct pci_dev *d) {
  int where = 0x55;
  u8 mask = 0x1f;
  if (d->device == 0x3099) {
    pci_write_config_byte(d, PCI_LATENCY_TIMER, 0);
    where = 0x95;
  } else if (d->device == 0x0305 && (d->revision == 0x81 || d->revision == 0x84)) {
    mask = 0x3f;
  }
  u8 v;
  if (pci_read_config_byte(d, where, &v)) return;
  if (v & ~mask) {
    pci_warn(d, "Disabling VIA memory write queue (PCI ID %04x, rev %02x): [%02x] %02x & %02x -> %02x\n",
             d->device, d->revision, where, v, mask, v & mask);
    pci_write_config_byte(d, where, v & mask);
  }
}
DECLARE_PCI_FIXUP(header, 0x1106, 0x0305, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP(header, 0x1106, 0x3102, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP(header, 0x1106, 0x3112, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP(header, 0x1106, 0x3099, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP(resume, 0x1106, 0x0305, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP(resume, 0x1106, 0x3102, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP(resume, 0x1106, 0x3112, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP(resume, 0x1106, 0x3099, pci_fixup_via_northbridge_bug);

// Intel bridges 0x24xx (the ICH hub-to-PCI bridges) decode subtractively.
static void pci_fixup_transparent_bridge(struct pci_dev *d) {
  if ((d->device & 0xff00) == 0x2400) d->subtractive_decode = true;
}
DECLARE_PCI_FIXUP_CLASS(header, 0x8086, PCI_ANY_FIXUP_ID, 0x0604, 8, pci_fixup_transparent_bridge);

static void pci_fixup_nforce2(struct pci_dev *d) {
  u32 val;
  if (pci_read_config_dword(d, 0x6c, &val)) return;
  if ((val & 0x00ff0000u) == 0x00010000u) return;
  pci_warn(d, "nForce2 C1 Halt Disconnect fixup\n");
  pci_write_config_dword(d, 0x6c, (val & 0xff00ffffu) | 0x00010000u);
}
DECLARE_PCI_FIXUP(header, 0x10de, 0x01e0, pci_fixup_nforce2);
DECLARE_PCI_FIXUP(resume, 0x10de, 0x01e0, pci_fixup_nforce2);

static const struct dmi_system_id msi_k8t_dmi_table[] = {
    {.callback = nullptr, .ident = "MSI-K8T-Neo2Fir",
     .matches = {DMI_MATCH(DMI_SYS_VENDOR, "MSI"), DMI_MATCH(DMI_PRODUCT_NAME, "MS-6702E")}},
    {},
};

static void pci_fixup_msi_k8t_onboard_sound(struct pci_dev *d) {
  if (!dmi_check_system(msi_k8t_dmi_table)) return;
  u8 val;
  if (pci_read_config_byte(d, 0x50, &val)) return;
  if (!(val & 0x40)) return;
  pci_write_config_byte(d, 0x50, val & ~0x40);
  pci_read_config_byte(d, 0x50, &val);
  if (val & 0x40)
    pci_info(d, "Detected MSI K8T Neo2-FIR; can't enable onboard soundcard!\n");
  else
    pci_info(d, "Detected MSI K8T Neo2-FIR; enabled onboard soundcard\n");
}
DECLARE_PCI_FIXUP(header, 0x1106, 0x3227, pci_fixup_msi_k8t_onboard_sound);
DECLARE_PCI_FIXUP(resume, 0x1106, 0x3227, pci_fixup_msi_k8t_onboard_sound);

static const struct dmi_system_id toshiba_ohci1394_dmi_table[] = {
    {.callback = nullptr, .ident = "Toshiba PS5 based laptop",
     .matches = {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PS5")}},
    {.callback = nullptr, .ident = "Toshiba PSM4 based laptop",
     .matches = {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PSM4")}},
    {.callback = nullptr, .ident = "Toshiba A40 based laptop",
     .matches = {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PSA40U")}},
    {},
};

static void pci_pre_fixup_toshiba_ohci1394(struct pci_dev *d) {
  if (!dmi_check_system(toshiba_ohci1394_dmi_table)) return;
  d->power_state = PCI_D3cold;
  pci_read_config_word(d, PCI_CACHE_LINE_SIZE, &toshiba_saved_line_size);
}
DECLARE_PCI_FIXUP(header, 0x104c, 0x8032, pci_pre_fixup_toshiba_ohci1394);

static void pci_post_fixup_toshiba_ohci1394(struct pci_dev *d) {
  if (!dmi_check_system(toshiba_ohci1394_dmi_table)) return;
  pci_write_config_word(d, PCI_CACHE_LINE_SIZE, toshiba_saved_line_size);
  u8 line;
  if (pci_read_config_byte(d, PCI_INTERRUPT_LINE, &line) == 0) d->irq = line;
  pci_write_config_dword(d, PCI_BASE_ADDRESS_0, (u32)pci_resource_start(d, 0));
  pci_write_config_dword(d, PCI_BASE_ADDRESS_0 + 4, (u32)pci_resource_start(d, 1));
}
DECLARE_PCI_FIXUP(enable, 0x104c, 0x8032, pci_post_fixup_toshiba_ohci1394);

static void pci_fixup_cyrix_cs5530_video(struct pci_dev *d) { d->resource[0].flags |= IORESOURCE_PCI_FIXED; }
DECLARE_PCI_FIXUP(header, 0x110a, 0x0015, pci_fixup_cyrix_cs5530_video);

static void pci_fixup_sb600_hpet_bar(struct pci_dev *d) {
  struct resource *res = &d->resource[1];
  if (!(res->flags & IORESOURCE_MEM) || !hpet_base_address || res->start != hpet_base_address) return;
  res->flags |= IORESOURCE_PCI_FIXED;
  pci_info(d, "reg 0x14 contains HPET; making it immovable\n");
}
DECLARE_PCI_FIXUP(header, 0x1002, 0x4385, pci_fixup_sb600_hpet_bar);

static void pci_fixup_twinhead_reserve_mem(struct pci_dev *d) {
  if (d->subsystem_vendor != 0x14ff || d->subsystem_device != 0xa003) return;
  pci_info(d, "Reserving memory on Twinhead H12Y\n");
  request_mem_region(0xffb00000u, 0x100000, "twinhead");
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x27b9, pci_fixup_twinhead_reserve_mem);

static void pci_fixup_macbook_pro_poweroff(struct pci_dev *d) {
  if (!dmi_match(DMI_PRODUCT_NAME, "MacBookPro11,4") && !dmi_match(DMI_PRODUCT_NAME, "MacBookPro11,5")) return;
  if (d->bus->number != 0 || d->devfn != 0xe0) return;
  const char *name = "MacBook Pro poweroff workaround";
  struct resource *r = request_mem_region(0x7fa00000u, 0x200000, name);
  if (r)
    pci_info(d, "claimed %s %pR\n", name, r);
  else
    pci_err(d, "can't work around MacBook Pro poweroff issue\n");
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x8c10, pci_fixup_macbook_pro_poweroff);

// A 2 KiB BAR 4 that really decodes 4 MiB.
static void pci_fixup_bar4_size(struct pci_dev *d) {
  struct resource *r = &d->resource[4];
  if (r->end != r->start + 0x7ff) return;
  r->start = 0;
  r->end = 0x3fffff;
  r->flags |= IORESOURCE_UNSET;
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x19e1, pci_fixup_bar4_size);

// ---- final: ASPM masking behind Intel root ports 0x3595-0x359a -------------------------------------

static int aspm_index(struct pci_bus *bus, unsigned int devfn) {
  struct pci_dev *port = bus->bridge_dev;
  if (!port || port->device < 0x3595 || port->device > 0x359a) return -1;
  return (port->device - 0x3595) * 8 + (int)(devfn & 7);
}

static int aspm_masking_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value) {
  return raw_config_read((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

static int aspm_masking_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value) {
  int idx = aspm_index(bus, devfn);
  if (idx >= 0 && aspm_lnkctl_offset[idx] && where == aspm_lnkctl_offset[idx]) value &= ~(u32)3;
  return raw_config_write((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

struct pci_config_ops aspm_masking_config_ops = {nullptr, nullptr, nullptr, aspm_masking_read, aspm_masking_write};

static void pcie_rootport_aspm_quirk(struct pci_dev *pdev) {
  struct pci_bus *pbus = pdev->subordinate;
  if (!pbus) return;
  int base = (pdev->device - 0x3595) * 8;
  if (list_empty(&pbus->device_list)) {
    for (int i = 0; i < 8; i++) aspm_lnkctl_offset[base + i] = 0;
    if (pbus->parent) pbus->ops = pbus->parent->ops;
    return;
  }
  struct pci_dev *dev;
  list_for_each_entry(dev, &pbus->device_list, bus_node)
    aspm_lnkctl_offset[base + (int)(dev->devfn & 7)] = dev->pcie_cap_offset ? dev->pcie_cap_offset + PCI_EXP_LNKCTL : 0;
  pbus->ops = &aspm_masking_config_ops;
  dev_info(&pbus->dev, "writes to ASPM control bits will be ignored\n");
}
DECLARE_PCI_FIXUP(final, 0x8086, 0x3595, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP(final, 0x8086, 0x3596, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP(final, 0x8086, 0x3597, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP(final, 0x8086, 0x3598, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP(final, 0x8086, 0x3599, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP(final, 0x8086, 0x359a, pcie_rootport_aspm_quirk);

// ---- final: the shadowed video ROM ----------------------------------------------------------------

// The display device that answers the legacy VGA range: its ROM lives
// shadowed at 0xc0000-0xdffff.
static void pci_fixup_video(struct pci_dev *pdev) {
  for (struct pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
    struct pci_dev *bridge = bus->bridge_dev;
    if (bridge && (bridge->header_type == PCI_HEADER_TYPE_BRIDGE || bridge->header_type == PCI_HEADER_TYPE_CARDBUS)) {
      u16 config;
      if (pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &config)) return;
      if (!(config & 0x08)) return;
    }
  }
  u16 cmd;
  if (pci_read_config_word(pdev, PCI_COMMAND, &cmd)) return;
  if (!(cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))) return;
  struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  pci_disable_rom(pdev);
  if (res->parent) release_resource(res);
  res->start = 0xc0000;
  res->end = res->start + 0x20000 - 1;
  res->flags = IORESOURCE_MEM | IORESOURCE_ROM_SHADOW | IORESOURCE_PCI_FIXED;
  pci_info(pdev, "Video device with shadowed ROM at %pR\n", res);
}
DECLARE_PCI_FIXUP_CLASS(final, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_ID, 0x0300, 8, pci_fixup_video);

// ---- final: PME support that does not work ----------------------------------------------------------

static void pci_fixup_amd_ehci_pme(struct pci_dev *dev) {
  pci_info(dev, "PME# does not work under D3, disabling it\n");
  dev->pme_states &= ~((1 << PCI_D3hot) | (1 << PCI_D3cold));
}
DECLARE_PCI_FIXUP(final, 0x1022, 0x7808, pci_fixup_amd_ehci_pme);

static void pci_fixup_amd_fch_xhci_pme(struct pci_dev *dev) {
  pci_info(dev, "PME# does not work under D0, disabling it\n");
  dev->pme_states &= ~(1 << PCI_D0);
}
DECLARE_PCI_FIXUP(final, 0x1022, 0x7914, pci_fixup_amd_fch_xhci_pme);
