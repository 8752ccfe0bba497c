// PCI interrupt routing without ACPI: the firmware's routing table ($PIR,
// found in the BIOS area or built by the PCI BIOS), the chipset routers
// that map its links to ISA IRQs, the penalties that choose an IRQ, the
// edge/level control of the chosen ones, and the enable and disable hooks
// of a function's legacy interrupt.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/bug.h"
#include "nolvo/dmi.h"
#include "nolvo/interrupt.h"
#include "nolvo/io.h"
#include "nolvo/mm.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/i8259.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/x86_init.h"

// Routes legacy PCI interrupts from the firmware's slot table. pirq_setup finds a table and picks
// the router whose get and set methods read and program the chipset; pirq_lookup_irq then takes a
// function's slot entry and link, finds or chooses an IRQ, and spreads it to the functions on the
// same link. The table, the router and the penalties are shared state, so setup has to come before
// lookups. When the IO-APICs assign PCI interrupts, lookups return 0 and legacy_irq_enable uses
// the MP table's routes instead.
struct pirq_routing_table *pirq_table;
// True only when pirq_table is a heap copy that drop_table must free. A table found in the BIOS
// area is used in place and must never reach kfree.
bool pirq_table_from_bios;
struct pci_dev *pirq_router_dev;
// Either method may be null. get returns the link's IRQ, or 0 when none is routed; set returns
// nonzero only when the route was programmed. The default router has neither, which leaves
// pirq_lookup_irq with hardcoded links and single-IRQ masks.
struct pirq_router pirq_router = {"default", nullptr, nullptr};
// A lower penalty is preferred. IRQs 0-2 start highest, 13-15 next, and 5 and 9-11 start free at
// 0, as does 8. Each function counted on an IRQ adds 1, so load spreads between IRQs that are
// otherwise equal.
int pirq_penalty[16] = {1000000, 1000000, 1000000, 1000, 1000, 0,      1000,   1000,
                        0,       0,       0,       0,    1000, 100000, 100000, 100000};
// IRQs already made level-triggered, one bit each, so that elcr_mark_level touches the port once
// per IRQ.
u16 elcr_level_mask;
bool hp_irq9_quirk, acer_tm360_quirk;

namespace {
u8 port_in(u16 port) { return inb(port); }
void port_out(u8 value, u16 port) { outb(value, port); }
const struct pirq_port_ops native_ports = {port_in, port_out};
} // namespace
// Port access goes through this pointer for the ELCR and for the routers that use I/O ports, so
// replacing it redirects them together.
const struct pirq_port_ops *pirq_ports = &native_ports;

// The switch between the two routing worlds: it needs MP interrupt entries, IO-APIC support left
// on and at least one IO-APIC. It is evaluated afresh on each call.
bool io_apic_assign_pci_irqs(void) { return mp_irq_entries && !ioapic_support_is_off() && ioapic_count() > 0; }

// ---- the table -----------------------------------------------------------------------------------

namespace {
constexpr unsigned long BIOS_AREA_START = 0xf0000, BIOS_AREA_END = 0x100000;

// The size must be a multiple of 16 and at least 32 bytes. This also keeps a size of 0 from
// passing the checksum as an empty sum.
bool header_ok(const struct pirq_routing_table *h) {
  return h->signature == PIRQ_SIGNATURE && h->version == PIRQ_VERSION && !(h->size & 15) && h->size > 31;
}
} // namespace

bool pirq_table_valid(const void *table, unsigned long avail) {
  const struct pirq_routing_table *h = (const struct pirq_routing_table *)table;
  // The order matters: the header may be read only once avail covers it, and the checksum loop may
  // run only once h->size is known to fit in avail.
  if (avail < sizeof(*h) || !header_ok(h) || h->size > avail) return false;
  const u8 *p = (const u8 *)table;
  u8 sum = 0;
  for (unsigned int i = 0; i < h->size; i++) sum = (u8)(sum + p[i]);
  // The bytes of the whole table, checksum included, must add up to 0 modulo 256.
  return sum == 0;
}

// Only tables inside the BIOS area are taken: that is where firmware puts
// them, and what the direct mapping is sure to cover.
struct pirq_routing_table *pirq_check_table(unsigned long phys) {
  // The whole header must fit below 1 MiB, and the address must lie on a 16-byte boundary;
  // pirq_table_valid then checks that the slots fit as well.
  if (phys < BIOS_AREA_START || phys + sizeof(struct pirq_routing_table) > BIOS_AREA_END || (phys & 15))
    return nullptr;
  void *p = __va(phys);
  return pirq_table_valid(p, BIOS_AREA_END - phys) ? (struct pirq_routing_table *)p : nullptr;
}

struct pirq_routing_table *pirq_scan_rom(void) {
  // Steps by 16 because pirq_check_table accepts no other alignment. The first valid table wins.
  for (unsigned long phys = BIOS_AREA_START; phys < BIOS_AREA_END; phys += 16) {
    struct pirq_routing_table *rt = pirq_check_table(phys);
    if (rt) {
      printk(KERN_DEBUG "PCI: Interrupt Routing Table found at 0x%lx\n", phys);
      return rt;
    }
  }
  return nullptr;
}

struct pirq_routing_table *pirq_build_bios_table(const void *slots, unsigned int size, u16 exclusive) {
  // The upper limit also keeps the sum stored in the 16-bit size field from wrapping.
  if (!size || size > PAGE_SIZE) return nullptr;
  // The zeroed header leaves signature at 0, and that is how pirq_setup and pirq_find_router later
  // recognise a table built from the PCI BIOS. Filling in a signature here would send it to the
  // chipset routers.
  struct pirq_routing_table *rt = (struct pirq_routing_table *)kzalloc(sizeof(*rt) + size, GFP_KERNEL);
  if (!rt) return nullptr;
  rt->size = (u16)(size + sizeof(*rt));
  rt->exclusive_irqs = exclusive;
  memcpy(rt->slots, slots, size);
  printk(KERN_INFO "PCI: Using BIOS Interrupt Routing Table\n");
  return rt;
}

const struct pirq_slot_entry *pirq_find_entry(struct pci_dev *dev) {
  const struct pirq_routing_table *rt = pirq_table;
  if (!rt) return nullptr;
  int n = pirq_slot_count(rt);
  for (int i = 0; i < n; i++) {
    const struct pirq_slot_entry *e = &rt->slots[i];
    // Only the slot is compared, not the function: all functions of a device share one entry, and
    // the interrupt pin picks the link within it.
    if (e->bus == dev->bus->number && PCI_SLOT(e->devfn) == PCI_SLOT(dev->devfn)) return e;
  }
  return nullptr;
}

// ---- router registers ----------------------------------------------------------------------------

int pirq_nibble_read(struct pci_dev *router, unsigned int base, unsigned int n) {
  u8 x = 0;
  // Two links share a byte, even n in the low half and odd n in the high half. With base 0x48, n =
  // 5 is the high nibble of register 0x4a.
  pci_read_config_byte(router, (int)(base + (n >> 1)), &x);
  return (n & 1) ? x >> 4 : x & 0xf;
}

void pirq_nibble_write(struct pci_dev *router, unsigned int base, unsigned int n, unsigned int value) {
  int reg = (int)(base + (n >> 1));
  u8 x = 0;
  pci_read_config_byte(router, reg, &x);
  // The other half of the byte belongs to another link and must survive the write.
  u8 v = (n & 1) ? (u8)((x & 0x0f) | ((value & 0xf) << 4)) : (u8)((x & 0xf0) | (value & 0xf));
  if (v != x) pci_write_config_byte(router, reg, v);
}

void elcr_mark_level(int irq) {
  // Repeated calls for an IRQ end here, as do numbers outside the 16 ISA IRQs.
  if (irq < 0 || irq > 15 || (elcr_level_mask & (1u << irq))) return;
  elcr_level_mask = (u16)(elcr_level_mask | (1u << irq));
  printk(KERN_DEBUG "PCI: setting IRQ %u as level-triggered\n", (unsigned)irq);
  // IRQs 0-7 use the first ELCR port and 8-15 the one after it. IRQ 11 is bit 3 (0x08) of the
  // second port.
  u16 port = (u16)(PIC_ELCR1 + irq / 8);
  u8 val = pirq_ports->in(port);
  if (!(val & (1u << (irq & 7)))) pirq_ports->out((u8)(val | (1u << (irq & 7))), port);
}

namespace {

// Intel PIIX and ICH: one route byte per link, at register = link; bit 7
// disables the route.
int piix_get(struct pci_dev *router, struct pci_dev *, int link) {
  // Preset to the disabled value, so a read that stores nothing counts as no route.
  u8 x = 0x80;
  pci_read_config_byte(router, link, &x);
  // Any value of 16 or more, such as 0x80 or 0x8b, means unrouted and is reported as 0.
  return x < 16 ? x : 0;
}
int piix_set(struct pci_dev *router, struct pci_dev *, int link, int irq) {
  pci_write_config_byte(router, link, (u8)irq);
  return 1;
}

// ALi: 16 links in the nibbles at 0x48, coded.
const u8 ali_irq_of_code[16] = {0, 9, 3, 10, 4, 5, 7, 6, 1, 11, 0, 12, 0, 14, 0, 15};
// The inverse of ali_irq_of_code: IRQ 11 has code 9, and code 9 reads back as 11. A 0 marks an IRQ
// the router cannot deliver, such as 2, 8 or 13. The two tables must change together.
const u8 ali_code_of_irq[16] = {0, 8, 0, 2, 4, 5, 7, 6, 0, 1, 3, 9, 11, 0, 13, 15};
int ali_get(struct pci_dev *router, struct pci_dev *, int link) {
  if (WARN_ON_ONCE(link < 1 || link > 16)) return 0;
  return ali_irq_of_code[pirq_nibble_read(router, 0x48, (unsigned)link - 1)];
}
int ali_set(struct pci_dev *router, struct pci_dev *, int link, int irq) {
  if (WARN_ON_ONCE(link < 1 || link > 16) || irq < 0 || irq > 15) return 0;
  unsigned int code = ali_code_of_irq[irq];
  // Writing code 0 would unroute the link, so the caller is told that nothing was set.
  if (!code) return 0;
  pirq_nibble_write(router, 0x48, (unsigned)link - 1, code);
  return 1;
}

// ITE 8330G: links 1-4, nibbles out of order at 0x43.
const u8 ite_nibble[4] = {1, 0, 2, 3};
int ite_get(struct pci_dev *router, struct pci_dev *, int link) {
  if (WARN_ON_ONCE(link < 1 || link > 4)) return 0;
  return pirq_nibble_read(router, 0x43, ite_nibble[link - 1]);
}
int ite_set(struct pci_dev *router, struct pci_dev *, int link, int irq) {
  if (WARN_ON_ONCE(link < 1 || link > 4)) return 0;
  pirq_nibble_write(router, 0x43, ite_nibble[link - 1], (unsigned)irq);
  return 1;
}

// VIA: the 586 keeps links 1-5 in its own order; the later bridges use the
// link as the nibble, link 4 at nibble 5.
const u8 via586_nibble[5] = {3, 2, 5, 1, 1};
int via586_get(struct pci_dev *router, struct pci_dev *, int link) {
  if (WARN_ON_ONCE(link < 1 || link > 5)) return 0;
  return pirq_nibble_read(router, 0x55, via586_nibble[link - 1]);
}
int via586_set(struct pci_dev *router, struct pci_dev *, int link, int irq) {
  if (WARN_ON_ONCE(link < 1 || link > 5)) return 0;
  pirq_nibble_write(router, 0x55, via586_nibble[link - 1], (unsigned)irq);
  return 1;
}
int via_get(struct pci_dev *router, struct pci_dev *, int link) {
  // Link 2 is the low nibble of register 0x56; link 4 is the high nibble of 0x57.
  return pirq_nibble_read(router, 0x55, link == 4 ? 5 : (unsigned)link);
}
int via_set(struct pci_dev *router, struct pci_dev *, int link, int irq) {
  pirq_nibble_write(router, 0x55, link == 4 ? 5 : (unsigned)link, (unsigned)irq);
  return 1;
}

// OPTi 82C700: the link's high nibble picks the nibble at 0xb8.
int opti_get(struct pci_dev *router, struct pci_dev *, int link) {
  // Link 0x32 selects nibble 3, the high half of register 0xb9.
  return pirq_nibble_read(router, 0xb8, (unsigned)link >> 4);
}
int opti_set(struct pci_dev *router, struct pci_dev *, int link, int irq) {
  pirq_nibble_write(router, 0xb8, (unsigned)link >> 4, (unsigned)irq);
  return 1;
}

// SiS: one byte per link (links 1-4 at 0x41-0x44), bit 7 disables.
int sis_reg(int link) { return (link >= 1 && link <= 4) ? link + 0x40 : link; }
int sis_get(struct pci_dev *router, struct pci_dev *, int link) {
  u8 x = 0x80;
  pci_read_config_byte(router, sis_reg(link), &x);
  return (x & 0x80) ? 0 : (x & 0x0f);
}
int sis_set(struct pci_dev *router, struct pci_dev *, int link, int irq) {
  int reg = sis_reg(link);
  u8 x = 0;
  pci_read_config_byte(router, reg, &x);
  // Bits 4-6 are kept. IRQ 0 sets the disable bit, while any other IRQ clears it and fills the low
  // nibble.
  x = (u8)((x & 0x70) | (irq ? (irq & 0x0f) : 0x80));
  pci_write_config_byte(router, reg, x);
  return 1;
}

// National Semiconductor (Cyrix) 5520: nibbles at 0x5c, pairs swapped.
int cyrix_get(struct pci_dev *router, struct pci_dev *, int link) {
  // The XOR swaps neighbours: link 1 uses nibble 1, the high half of register 0x5c, and link 2
  // uses nibble 0.
  return pirq_nibble_read(router, 0x5c, ((unsigned)link - 1) ^ 1);
}
int cyrix_set(struct pci_dev *router, struct pci_dev *, int link, int irq) {
  pirq_nibble_write(router, 0x5c, ((unsigned)link - 1) ^ 1, (unsigned)irq);
  return 1;
}

// VLSI 82C534: eight links in the nibbles at 0x74.
int vlsi_get(struct pci_dev *router, struct pci_dev *dev, int link) {
  WARN_ON_ONCE(link >= 9);
  if (link > 8) {
    pci_info(dev, "VLSI router PIRQ escape (%d)\n", link);
    return 0;
  }
  return pirq_nibble_read(router, 0x74, (unsigned)link - 1);
}
int vlsi_set(struct pci_dev *router, struct pci_dev *dev, int link, int irq) {
  WARN_ON_ONCE(link >= 9);
  if (link > 8) {
    pci_info(dev, "VLSI router PIRQ escape (%d)\n", link);
    return 0;
  }
  pirq_nibble_write(router, 0x74, (unsigned)link - 1, (unsigned)irq);
  return 1;
}

// ServerWorks: an index port and a data port.
int serverworks_get(struct pci_dev *, struct pci_dev *, int link) {
  // The index must be written before the data port is used, since it selects which link the data
  // port shows.
  pirq_ports->out((u8)link, 0xc00);
  return pirq_ports->in(0xc01) & 0xf;
}
int serverworks_set(struct pci_dev *, struct pci_dev *, int link, int irq) {
  pirq_ports->out((u8)link, 0xc00);
  pirq_ports->out((u8)irq, 0xc01);
  return 1;
}

// AMD 756/766/768: four links in the nibbles at 0x56.  Other links are not
// routed: get finds nothing and set reports that it could not.
int amd_get(struct pci_dev *router, struct pci_dev *dev, int link) {
  int irq = 0;
  if (link >= 1 && link <= 4) irq = pirq_nibble_read(router, 0x56, (unsigned)link - 1);
  // Logged for links outside 1-4 too, then with IRQ 0.
  pci_info(dev, "AMD756: dev [%04x:%04x], router PIRQ %d get IRQ %d\n", dev->vendor, dev->device, link, irq);
  return irq;
}
int amd_set(struct pci_dev *router, struct pci_dev *dev, int link, int irq) {
  pci_info(dev, "AMD756: dev [%04x:%04x], router PIRQ %d set IRQ %d\n", dev->vendor, dev->device, link, irq);
  if (link < 1 || link > 4) return 0;
  pirq_nibble_write(router, 0x56, (unsigned)link - 1, (unsigned)irq);
  return 1;
}

// PicoPower PT86C523: index port 0x24 picks the register of a link pair,
// data port 0x26 holds the pair's nibbles.
int pico_get(struct pci_dev *, struct pci_dev *, int link) {
  unsigned int n = (unsigned)link - 1;
  // Links 1 and 2 use index 0x10, links 3 and 4 use 0x11, and so on.
  pirq_ports->out((u8)(0x10 + (n >> 1)), 0x24);
  u8 x = pirq_ports->in(0x26);
  return (n & 1) ? x >> 4 : x & 0xf;
}
int pico_set(struct pci_dev *, struct pci_dev *, int link, int irq) {
  unsigned int n = (unsigned)link - 1;
  pirq_ports->out((u8)(0x10 + (n >> 1)), 0x24);
  u8 x = pirq_ports->in(0x26);
  // The data port still shows the register selected above, so the merged byte goes back to the
  // same pair.
  x = (n & 1) ? (u8)((x & 0x0f) | ((irq & 0xf) << 4)) : (u8)((x & 0xf0) | (irq & 0xf));
  pirq_ports->out(x, 0x26);
  return 1;
}

// The PCI BIOS as router: the pin as the top bridge sees it.
int bios_set(struct pci_dev *, struct pci_dev *dev, int, int irq) {
  struct pci_dev *bridge = nullptr;
  int pin = pci_pin_at_root(dev, &bridge);
  // Without a valid pin and a bridge there is nothing to hand to the BIOS, and 0 reports that no
  // route was set.
  if (pin <= 0 || !bridge) return 0;
  // The pin is 1-based here, while the BIOS call is given 0 for INTA.
  return pcibios_set_irq_routing(bridge, pin - 1, irq) ? 1 : 0;
}

// ---- the router families -------------------------------------------------------------------------

bool intel_probe(struct pirq_router *r, struct pci_dev *, u16 device) {
  // The 440GX's routing is broken: its table must not be followed.
  static const struct pci_id_entry gx[] = {PCI_DEVICE_ID_ENTRY(0x8086, 0x71a0), PCI_DEVICE_ID_ENTRY(0x8086, 0x71a2), {}};
  if (pci_dev_present(gx)) return false;
  static const u16 ids[] = {0x122e, 0x1234, 0x1d40, 0x1d41, 0x2410, 0x2420, 0x2440, 0x244c, 0x2450, 0x2480,
                            0x248c, 0x24c0, 0x24d0, 0x25a1, 0x2640, 0x2641, 0x2670, 0x27b0, 0x27b8, 0x27b9,
                            0x27bc, 0x27bd, 0x2810, 0x2811, 0x2812, 0x2814, 0x2815, 0x2910, 0x2912, 0x2913,
                            0x2914, 0x2917, 0x2919, 0x3a14, 0x3a16, 0x3a18, 0x3a1a, 0x5031, 0x7000, 0x7110,
                            0x7198};
  // Whole ranges of device IDs are accepted besides the single ones listed above.
  bool ok = (device >= 0x1c41 && device <= 0x1c5f) || (device >= 0x1e40 && device <= 0x1e5f) ||
            (device >= 0x2310 && device <= 0x231f) || (device >= 0x3b00 && device <= 0x3b1f);
  for (u16 id : ids) ok = ok || id == device;
  // Returns before *r is touched, so a refused probe leaves the default router in place. The other
  // probes keep the same rule.
  if (!ok) return false;
  *r = {"PIIX/ICH", piix_get, piix_set};
  return true;
}

bool ali_probe(struct pirq_router *r, struct pci_dev *, u16 device) {
  if (device != 0x1533 && device != 0x1563) return false;
  *r = {"ALI", ali_get, ali_set};
  return true;
}

bool ite_probe(struct pirq_router *r, struct pci_dev *, u16 device) {
  if (device != 0xe886) return false;
  *r = {"ITE", ite_get, ite_set};
  return true;
}

bool via_probe(struct pirq_router *r, struct pci_dev *router, u16 device) {
  // A table naming the 586 on a later bridge means the later bridge.
  if (device == 0x0586 && (router->device == 0x0686 || router->device == 0x3177 || router->device == 0x3227))
    device = router->device;
  switch (device) {
  case 0x0586: *r = {"VIA", via586_get, via586_set}; return true;
  case 0x0596:
  case 0x0686:
  case 0x3147:
  case 0x3177:
  case 0x3227:
  case 0x8231: *r = {"VIA", via_get, via_set}; return true;
  default: return false;
  }
}

bool opti_probe(struct pirq_router *r, struct pci_dev *, u16 device) {
  if (device != 0xc700) return false;
  *r = {"OPTI", opti_get, opti_set};
  return true;
}

bool sis_probe(struct pirq_router *r, struct pci_dev *, u16 device) {
  if (device != 0x0008) return false;
  *r = {"SIS", sis_get, sis_set};
  return true;
}

bool cyrix_probe(struct pirq_router *r, struct pci_dev *, u16 device) {
  if (device != 0x0002) return false;
  *r = {"NatSemi", cyrix_get, cyrix_set};
  return true;
}

bool vlsi_probe(struct pirq_router *r, struct pci_dev *, u16 device) {
  if (device != 0x0102) return false;
  *r = {"VLSI 82C534", vlsi_get, vlsi_set};
  return true;
}

bool serverworks_probe(struct pirq_router *r, struct pci_dev *, u16 device) {
  if (device != 0x0200 && device != 0x0201) return false;
  *r = {"ServerWorks", serverworks_get, serverworks_set};
  return true;
}

bool amd_probe(struct pirq_router *r, struct pci_dev *, u16 device) {
  const char *name;
  switch (device) {
  case 0x740b: name = "AMD756"; break;
  case 0x7413: name = "AMD766"; break;
  case 0x7443: name = "AMD768"; break;
  default: return false;
  }
  *r = {name, amd_get, amd_set};
  return true;
}

bool pico_probe(struct pirq_router *r, struct pci_dev *, u16 device) {
  const char *name;
  switch (device) {
  case 0x0002: name = "PicoPower PT86C523"; break;
  case 0x8002: name = "PicoPower PT86C523 rev. BB+"; break;
  default: return false;
  }
  *r = {name, pico_get, pico_set};
  return true;
}

// A probe gets the device ID to judge as an argument, because it may come from the routing table
// and not from the chip in router_dev.
struct router_family {
  u16 vendor;
  bool (*probe)(struct pirq_router *r, struct pci_dev *router, u16 device);
};
const struct router_family router_families[] = {
    {0x8086, intel_probe}, {0x10b9, ali_probe},  {0x1283, ite_probe},         {0x1106, via_probe},
    {0x1045, opti_probe},  {0x1039, sis_probe},  {0x1078, cyrix_probe},       {0x1004, vlsi_probe},
    {0x1166, serverworks_probe}, {0x1022, amd_probe}, {0x1066, pico_probe},
};

} // namespace

void pirq_find_router(struct pirq_router *r, const struct pirq_routing_table *rt, struct pci_dev *router_dev) {
  // A table built by pirq_build_bios_table has no signature, so routes are set through the PCI
  // BIOS and cannot be read back.
  if (!rt->signature) {
    *r = {"BIOS", nullptr, bios_set};
    return;
  }
  *r = {"default", nullptr, nullptr};
  if (!router_dev) return;
  for (const struct router_family &f : router_families) {
    bool taken = false;
    // The router named by the table has priority within a family; the chip's own ID is used only
    // when the table's vendor is a different one. If the table names an unlisted Intel part but
    // the chip is a VIA bridge, the Intel probe fails and the VIA entry can still match on the
    // chip.
    if (rt->router_vendor == f.vendor)
      taken = f.probe(r, router_dev, rt->router_device);
    else if (router_dev->vendor == f.vendor)
      taken = f.probe(r, router_dev, router_dev->device);
    if (taken) {
      pci_info(router_dev, "%s IRQ router [%04x:%04x]\n", r->name, router_dev->vendor, router_dev->device);
      return;
    }
  }
}

// ---- choosing an IRQ -----------------------------------------------------------------------------

namespace {
// The range check comes first because shifting by an IRQ of 32 or more would be undefined.
bool in_mask(unsigned int irq, u32 mask) { return irq < 16 && (mask & (1u << irq)); }

// The pin register when it names INTA-INTD, else 0.
u8 read_pin(struct pci_dev *dev) {
  u8 pin = 0;
  pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
  // Callers index pins[] with pin - 1, so values above 4 must not get through.
  return pin <= 4 ? pin : 0;
}
} // namespace

// Returns 1 when the function's link has an IRQ and 0 when the caller must look elsewhere. assign
// allows a new IRQ to be picked by penalty; with 0 only routes that exist, or an IRQ the function
// already has, are used.
int pirq_lookup_irq(struct pci_dev *dev, int assign) {
  u8 pin = read_pin(dev);
  if (!pin) return 0;
  if (io_apic_assign_pci_irqs() || !pirq_table) return 0;
  const struct pirq_slot_entry *info = pirq_find_entry(dev);
  if (!info) return 0;
  int link = info->pins[pin - 1].link;
  u32 mask = info->pins[pin - 1].bitmap;
  // Link 0 means that the pin is not connected to the router.
  if (!link) return 0;
  mask &= (u32)pcibios_irq_mask;
  struct pirq_router *r = &pirq_router;
  bool use_mask = (pci_probe_flags & PCI_USE_PIRQ_MASK) != 0;

  // On this machine a function on link 0x59 that reports IRQ 9 is moved to 11: in its field, in
  // its interrupt line register and in the router.
  if (hp_irq9_quirk && link == 0x59 && dev->irq == 9) {
    dev->irq = 11;
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 11);
    if (r->set) r->set(pirq_router_dev, dev, link, 11);
  }
  if (acer_tm360_quirk && dev->irq == 11 && dev->vendor == 0x1217) {
    // The table's link and mask are both replaced; mask 0x400 allows IRQ 10 alone. The IRQ is then
    // read back from the router, or becomes 0 if the router has no get.
    link = 0x68;
    mask = 0x400;
    dev->irq = r->get ? (unsigned)r->get(pirq_router_dev, dev, link) : 0;
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)dev->irq);
  }

  unsigned int newirq = dev->irq;
  // With mask 0x0c00 (IRQs 10 and 11), a function on IRQ 9 lands here. It keeps 9 with a warning
  // unless usepirqmask is set, in which case a new IRQ is looked for.
  if (newirq && !in_mask(newirq, mask)) {
    if (use_mask)
      newirq = 0;
    else
      pci_warn(dev, "IRQ %d doesn't match PIRQ mask %#x; try pci=usepirqmask\n", newirq, mask);
  }
  if (!newirq && assign) {
    for (unsigned int i = 0; i < 16; i++) {
      if (!(mask & (1u << i))) continue;
      // newirq starts at 0, whose very high penalty makes it the value to beat. With mask 0x0c00
      // and penalties of 3 for IRQ 10 and 1 for IRQ 11, the result is 11. Ties go to the lower
      // number, and newirq stays 0 if no IRQ can be requested for sharing.
      if (pirq_penalty[i] < pirq_penalty[newirq] && irq_can_request(i, IRQ_REQ_SHARED)) newirq = i;
    }
  }

  const char *msg = nullptr;
  unsigned int irq = 0;
  // Links 0xf0-0xff carry the IRQ in their low nibble and need no router: 0xfb means IRQ 11.
  if ((link & 0xf0) == 0xf0) {
    irq = (unsigned)link & 0xf;
    msg = "hardcoded";
  } else if (r->get) {
    unsigned int got = (unsigned)r->get(pirq_router_dev, dev, link);
    // A route already in the chipset is kept, since other functions may depend on it; under
    // usepirqmask it must also lie in the mask.
    if (got && (!use_mask || in_mask(got, mask))) {
      irq = got;
      msg = "found";
      elcr_mark_level((int)irq);
    }
  }
  // Reached with msg still null, that is, with no hardcoded or existing route. A new route is
  // never programmed for a VGA display function.
  if (!msg && newirq && r->set && (dev->class_code >> 8) != PCI_CLASS_DISPLAY_VGA) {
    if (r->set(pirq_router_dev, dev, link, (int)newirq)) {
      // The trigger mode is changed only after the router has accepted the IRQ.
      elcr_mark_level((int)newirq);
      irq = newirq;
      msg = "assigned";
    }
  }
  if (!irq) {
    // The router could not help, but the mask leaves one choice: mask 0x0800 with newirq 11 can
    // only mean IRQ 11. With two bits set this fails and 0 is returned.
    if (newirq && newirq < 16 && mask == (1u << newirq)) {
      msg = "guessed";
      irq = newirq;
    } else {
      return 0;
    }
  }
  pci_info(dev, "%s PCI INT %c -> IRQ %d\n", msg, 'A' + pin - 1, irq);

  // Every function on the same link gets the IRQ, unless it has another
  // one of its own.
  struct pci_dev *dev2 = nullptr;
  while ((dev2 = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev2)) != nullptr) {
    u8 pin2 = read_pin(dev2);
    if (!pin2) continue;
    const struct pirq_slot_entry *info2 = pirq_find_entry(dev2);
    if (!info2 || info2->pins[pin2 - 1].link != link) continue;
    // Under usepirqmask a differing IRQ outside the mask does not count as the function's own and
    // is replaced.
    if (dev2->irq && dev2->irq != irq && (!use_mask || in_mask(dev2->irq, mask))) continue;
    // The walk meets dev as well, and in the ordinary case this is where its own irq field gets
    // the result.
    dev2->irq = irq;
    // Counted per function, so that the next choice by penalty sees the real load.
    if (irq < 16) pirq_penalty[irq]++;
    if (dev != dev2) pci_info(dev, "sharing IRQ %d with %s\n", irq, pci_name(dev2));
  }
  return 1;
}

// Two passes: the first counts every firmware IRQ still believed, the second fills the gaps.
// Merging them would let lookups run on incomplete penalties.
void pirq_fixup_irqs(void) {
  struct pci_dev *dev = nullptr;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
    // Lines 16 and above are not ISA IRQs; firmware's value on an IRQ the
    // penalties rule out for PCI is not trusted either.
    if (dev->irq >= 16) dev->irq = 0;
    // IRQ 3 at 1000 is cleared, while IRQ 14 at 100000 is kept. The index is in range only because
    // larger values were set to 0 just above. Functions without an IRQ count towards IRQ 0.
    if (pirq_penalty[dev->irq] >= 100 && pirq_penalty[dev->irq] < 100000) dev->irq = 0;
    pirq_penalty[dev->irq]++;
  }
  if (io_apic_assign_pci_irqs()) return;
  dev = nullptr;
  // No new IRQ is assigned here: these functions have irq 0 and assign is 0, so only hardcoded
  // links and routes already in the chipset can succeed.
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
    if (read_pin(dev) && !dev->irq) pirq_lookup_irq(dev, 0);
}

// ---- the hooks -----------------------------------------------------------------------------------

int legacy_irq_enable(struct pci_dev *dev) {
  u8 pin = 0;
  pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
  // No pin means no interrupt to route. Failures further down are only logged, and the function
  // returns 0 on every path.
  if (!pin || pirq_lookup_irq(dev, 1)) return 0;
  const char *msg = "";
  if (io_apic_assign_pci_irqs()) {
    // Already mapped by an earlier call, so the mapping is not requested a second time.
    if (dev->irq_routed && (int)dev->irq > 0) return 0;
    u8 p = pin;
    int irq = IO_APIC_get_PCI_irq_vector(dev->bus->number, (int)PCI_SLOT(dev->devfn), p - 1);
    struct pci_dev *child = dev;
    // The MP table may list only the bridge's slot. Each step moves one bus up and converts the
    // pin to the one the bridge presents, until a route is found or the root bus is reached.
    while (irq < 0 && child->bus->parent && child->bus->bridge_dev) {
      struct pci_dev *bridge = child->bus->bridge_dev;
      p = pci_swizzle_pin(child, p);
      irq = IO_APIC_get_PCI_irq_vector(bridge->bus->number, (int)PCI_SLOT(bridge->devfn), p - 1);
      if (irq >= 0) pci_warn(dev, "using bridge %s INT %c to get IRQ %d\n", pci_name(bridge), 'A' + p - 1, irq);
      child = bridge;
    }
    if (irq >= 0) {
      // Marks the IRQ as coming from an IO-APIC mapping, which legacy_irq_disable must see before
      // it releases anything.
      dev->irq_routed = 1;
      dev->irq = (unsigned)irq;
      pci_info(dev, "PCI->APIC IRQ transform: INT %c -> IRQ %d\n", 'A' + pin - 1, irq);
      return 0;
    }
    msg = "; probably buggy MP table";
  } else if (dev->irq) {
    return 0;
  } else if (!(pci_probe_flags & PCI_BIOS_IRQ_SCAN)) {
    msg = "; please try using pci=biosirq";
  }
  // A legacy-mode IDE controller uses IRQs 14 and 15, not its pin.
  if ((dev->class_code >> 8) == PCI_CLASS_STORAGE_IDE && !(dev->class_code & 5)) return 0;
  pci_warn(dev, "can't find IRQ for PCI INT %c%s\n", 'A' + pin - 1, msg);
  return 0;
}

void legacy_irq_disable(struct pci_dev *dev) {
  // irq_routed keeps an IRQ that firmware supplied from being released as if it were a mapping.
  if (io_apic_assign_pci_irqs() && dev->irq_routed && dev->irq) {
    // The mapping is released while dev->irq still holds its number. Clearing both fields
    // afterwards lets a later enable map it again.
    ioapic_irq_mapping_put(dev->irq);
    dev->irq_routed = 0;
    dev->irq = 0;
  }
}

void pcibios_note_isa_irq_use(int irq, bool active) {
  // Without noacpi, ACPI keeps the penalties and pirq_penalty stays untouched.
  if (!acpi_noirq) {
    acpi_irq_add_isa_penalty(irq, active);
    return;
  }
  // Either amount lifts an IRQ that started at 0 to the limit of 100 in pirq_fixup_irqs, so
  // firmware values on it are cleared from then on. Active use weighs ten times as much when an
  // IRQ is chosen.
  if (irq >= 0 && irq < 16) pirq_penalty[irq] += active ? 1000 : 100;
}

// ---- start-up ------------------------------------------------------------------------------------

namespace {
int hp_irq9(const struct dmi_system_id *d) {
  if (!hp_irq9_quirk) printk(KERN_INFO "%s detected - fixing broken IRQ routing\n", d->ident);
  hp_irq9_quirk = true;
  return 0;
}
int acer_tm360(const struct dmi_system_id *d) {
  if (!acer_tm360_quirk) printk(KERN_INFO "%s detected - fixing broken IRQ routing\n", d->ident);
  acer_tm360_quirk = true;
  return 0;
}
// Both callbacks only set a flag; the work is done in pirq_lookup_irq.
const struct dmi_system_id pirq_dmi_quirks[] = {
    {hp_irq9,
     "HP Pavilion N5400 Series Laptop",
     {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_BIOS_VERSION, "GE.M1.03"),
      DMI_MATCH(DMI_PRODUCT_VERSION, "HP Pavilion Notebook Model GE"), DMI_MATCH(DMI_BOARD_VERSION, "OmniBook N32N-736")},
     nullptr},
    {acer_tm360,
     "Acer TravelMate 36x Laptop",
     {DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360")},
     nullptr},
    {},
};

// Frees the heap copy only, but clears the pointer and the flag together in both cases, so a
// second call does nothing.
void drop_table(void) {
  if (pirq_table_from_bios) kfree(pirq_table);
  pirq_table = nullptr;
  pirq_table_from_bios = false;
}
} // namespace

void pirq_setup(void) {
  if (!base_config_ops) return;
  dmi_check_system(pirq_dmi_quirks);
  // Makes a repeated setup start clean, without leaking an earlier heap copy.
  drop_table();
  if (pirq_table_address) {
    pirq_table = pirq_check_table(pirq_table_address);
    if (!pirq_table) printk(KERN_WARNING "PCI: PIRQ table NOT found at pirqaddr\n");
  }
  // Also the fallback when the given address held no valid table.
  if (!pirq_table) pirq_table = pirq_scan_rom();
  // The BIOS is asked last, and only when biosirq was given.
  if (!pirq_table && (pci_probe_flags & PCI_BIOS_IRQ_SCAN)) {
    pirq_table = pcibios_get_irq_routing_table();
    pirq_table_from_bios = pirq_table != nullptr;
  }
  if (pirq_table) {
    // Root buses the table names that the scan has not met.
    bool seen[256] = {};
    int n = pirq_slot_count(pirq_table);
    for (int i = 0; i < n; i++) {
      int b = pirq_table->slots[i].bus;
      // Bus 0 is left out, and seen[] keeps a bus with many slots from being looked up again.
      // Scanning comes before the router is looked up, because the router may sit on one of these
      // buses.
      if (b && !seen[b]) {
        seen[b] = true;
        if (!pci_find_bus(0, b)) scan_root_bus_number(b);
      }
    }
    pcibios_last_bus = -1;
    // Drops the reference from an earlier setup before the pointer is replaced.
    pci_dev_put(pirq_router_dev);
    pirq_router_dev = pirq_table->signature
                          ? pci_get_domain_bus_and_slot(0, pirq_table->router_bus, pirq_table->router_devfn)
                          : nullptr;
    pirq_find_router(&pirq_router, pirq_table, pirq_router_dev);
    // IRQs outside the exclusive set get 100 more, enough to reach the limit in pirq_fixup_irqs.
    // If only 10 and 11 are exclusive, IRQ 9 goes from 0 to 100 and loses to both when one is
    // chosen.
    if (pirq_table->exclusive_irqs)
      for (int i = 0; i < 16; i++)
        if (!(pirq_table->exclusive_irqs & (1u << i))) pirq_penalty[i] += 100;
    // Comes last in this block: the bus scan, the router and the penalties have taken what they
    // need from the table, and the IO-APIC path does not read it.
    if (io_apic_assign_pci_irqs()) drop_table();
  }
  // Runs once the table, router and penalties are settled.
  if (x86_setup_hooks.pci_irq_fixup) x86_setup_hooks.pci_irq_fixup();
  // With routeirq, interrupts are routed for all devices at once instead of waiting for each one
  // to be enabled.
  if (io_apic_assign_pci_irqs() && pci_route_all_irqs) {
    printk(KERN_INFO "PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified\n");
    struct pci_dev *dev = nullptr;
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) legacy_irq_enable(dev);
  }
}
