// Interrupt routing without ACPI: the chipset routers' registers, the
// table checks, the choice of an IRQ for a function and its sharing, the
// enable hook's complaints, the penalties of legacy devices, and the
// routing table the firmware of this machine carries.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/mm_types.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/pgtable.h"
#include "../../../drivers/pci/tests/fake_pci.h"

namespace {

ktest_capture_buffer<8192> cap;
struct fake_pci fk;

// ---- a register model for the routers behind I/O ports and the ELCR ------------------------------
struct port_model {
  u8 sw_index, sw_regs[256];    // ServerWorks: 0xc00 index, 0xc01 data
  u8 pico_index, pico_regs[256];  // PicoPower: 0x24 index, 0x26 data
  u8 elcr[2];
  int elcr_writes;
} pm;

u8 model_in(u16 port) {
  switch (port) {
  case 0xc01: return pm.sw_regs[pm.sw_index];
  case 0x26: return pm.pico_regs[pm.pico_index];
  case 0x4d0:
  case 0x4d1: return pm.elcr[port - 0x4d0];
  default: return 0xff;
  }
}
void model_out(u8 v, u16 port) {
  switch (port) {
  case 0xc00: pm.sw_index = v; break;
  case 0xc01: pm.sw_regs[pm.sw_index] = v; break;
  case 0x24: pm.pico_index = v; break;
  case 0x26: pm.pico_regs[pm.pico_index] = v; break;
  case 0x4d0:
  case 0x4d1:
    pm.elcr[port - 0x4d0] = v;
    pm.elcr_writes++;
    break;
  default: break;
  }
}
const struct pirq_port_ops model_ports = {model_in, model_out};

// The routing state a case changes, put back afterwards.
struct saved_state {
  struct pirq_routing_table *table;
  bool from_bios;
  struct pci_dev *router_dev;
  struct pirq_router router;
  int penalty[16];
  int irq_mask;
  u32 probe_flags;
  u16 elcr_mask;
  const struct pirq_port_ops *ports;
  void save() {
    table = pirq_table;
    from_bios = pirq_table_from_bios;
    router_dev = pirq_router_dev;
    router = pirq_router;
    memcpy(penalty, pirq_penalty, sizeof(penalty));
    irq_mask = pcibios_irq_mask;
    probe_flags = pci_probe_flags;
    elcr_mask = elcr_level_mask;
    ports = pirq_ports;
    memset(&pm, 0, sizeof(pm));
    pirq_ports = &model_ports;
    elcr_level_mask = 0;
    pcibios_irq_mask = 0xfff8;
  }
  void restore() {
    pirq_table = table;
    pirq_table_from_bios = from_bios;
    pirq_router_dev = router_dev;
    pirq_router = router;
    memcpy(pirq_penalty, penalty, sizeof(penalty));
    pcibios_irq_mask = irq_mask;
    pci_probe_flags = probe_flags;
    elcr_level_mask = elcr_mask;
    pirq_ports = ports;
  }
} saved;

u8 cfg_byte(struct fake_fn *fn, int where) { return (u8)(fake_read32(fn, where & ~3) >> ((where & 3) * 8)); }

// ---- the router families -------------------------------------------------------------------------
// Each row: the router function, the name the search gives it, and one
// set: the register (config byte, or a port model index) and the byte
// expected there afterwards; get then reads the IRQ back.
enum where_kind { CFG, SW_PORT, PICO_PORT };
struct family_row {
  u16 vendor, device;
  const char *name;
  int link, irq;
  where_kind kind;
  int reg;
  u8 before, after;
};
const family_row family_rows[] = {
    {0x8086, 0x7000, "PIIX/ICH", 0x61, 10, CFG, 0x61, 0x80, 0x0a},
    {0x8086, 0x1c45, "PIIX/ICH", 0x6b, 11, CFG, 0x6b, 0x80, 0x0b},
    {0x8086, 0x2917, "PIIX/ICH", 0x60, 5, CFG, 0x60, 0x80, 0x05},
    {0x10b9, 0x1533, "ALI", 3, 10, CFG, 0x49, 0x70, 0x73},       // code 3, nibble 2
    {0x10b9, 0x1563, "ALI", 16, 15, CFG, 0x4f, 0x00, 0xf0},      // code 15, nibble 15
    {0x1283, 0xe886, "ITE", 1, 11, CFG, 0x43, 0x05, 0xb5},       // nibble 1
    {0x1283, 0xe886, "ITE", 2, 9, CFG, 0x43, 0xb0, 0xb9},        // nibble 0
    {0x1106, 0x0586, "VIA", 1, 5, CFG, 0x56, 0x02, 0x52},        // 586: nibble 3
    {0x1106, 0x0586, "VIA", 3, 7, CFG, 0x57, 0x10, 0x70},        // 586: nibble 5
    {0x1106, 0x0686, "VIA", 4, 9, CFG, 0x57, 0x03, 0x93},        // link 4: nibble 5
    {0x1106, 0x3227, "VIA", 1, 10, CFG, 0x55, 0x00, 0xa0},       // nibble 1
    {0x1045, 0xc700, "OPTI", 0x21, 7, CFG, 0xb9, 0x30, 0x37},    // nibble 2
    {0x1039, 0x0008, "SIS", 2, 10, CFG, 0x42, 0xff, 0x7a},       // keeps bits 4-6
    {0x1039, 0x0008, "SIS", 2, 0, CFG, 0x42, 0x35, 0xb0},        // IRQ 0: disabled
    {0x1039, 0x0008, "SIS", 0x62, 11, CFG, 0x62, 0x80, 0x0b},    // links above 4 are registers
    {0x1078, 0x0002, "NatSemi", 1, 11, CFG, 0x5c, 0x04, 0xb4},   // nibble 1
    {0x1004, 0x0102, "VLSI 82C534", 3, 5, CFG, 0x75, 0x60, 0x65},
    {0x1166, 0x0201, "ServerWorks", 0x13, 10, SW_PORT, 0x13, 0x00, 0x0a},
    {0x1022, 0x740b, "AMD756", 1, 9, CFG, 0x56, 0xf0, 0xf9},
    {0x1022, 0x7413, "AMD766", 4, 11, CFG, 0x57, 0x0c, 0xbc},
    {0x1022, 0x7443, "AMD768", 2, 11, CFG, 0x56, 0x03, 0xb3},
    {0x1066, 0x0002, "PicoPower PT86C523", 4, 9, PICO_PORT, 0x11, 0x05, 0x95},
    {0x1066, 0x8002, "PicoPower PT86C523 rev. BB+", 1, 3, PICO_PORT, 0x10, 0x50, 0x53},
    // Not a router of its family: the table's router stays "default".
    {0x8086, 0x2918, "default", 0, 0, CFG, 0, 0, 0},
    {0x1022, 0x7440, "default", 0, 0, CFG, 0, 0, 0},
};

void t_router_families(struct ktest *t) {
  saved.save();
  struct pirq_routing_table rt = {};
  rt.signature = PIRQ_SIGNATURE;
  for (const family_row &row : family_rows) {
    fake_pci_begin(&fk);
    struct fake_fn *rfn = fake_fn_add(&fk, 0, PCI_DEVFN(7, 0), row.vendor, row.device, 0x060100, 0);
    struct fake_fn *dfn = fake_fn_add(&fk, 0, PCI_DEVFN(3, 0), 0x1234, 0x5678, 0x020000, 0);
    struct pci_dev *router = fake_bare_dev(&fk, rfn), *dev = fake_bare_dev(&fk, dfn);
    struct pirq_router r = {};
    cap.start();
    pirq_find_router(&r, &rt, router);
    cap.stop();
    KT_EXPECT_STREQ(t, r.name, row.name);
    if (strcmp(row.name, "default")) {
      char line[96];
      snprintf(line, sizeof(line), "%s IRQ router [%04x:%04x]", row.name, row.vendor, row.device);
      KT_EXPECT_TRUE(t, cap.has(line));
      KT_ASSERT_TRUE(t, r.get && r.set);
      if (row.kind == CFG) fake_poke(rfn, row.reg, 1, row.before);
      if (row.kind == SW_PORT) pm.sw_regs[row.reg] = row.before;
      if (row.kind == PICO_PORT) pm.pico_regs[row.reg] = row.before;
      KT_EXPECT_EQ(t, r.set(router, dev, row.link, row.irq), 1);
      u8 now = row.kind == CFG ? cfg_byte(rfn, row.reg) : row.kind == SW_PORT ? pm.sw_regs[row.reg] : pm.pico_regs[row.reg];
      KT_EXPECT_EQ(t, now, row.after);
      KT_EXPECT_EQ(t, r.get(router, dev, row.link), row.irq);
    } else {
      KT_EXPECT_TRUE(t, r.get == nullptr && r.set == nullptr);
    }
    fake_bare_dev_free(router);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
  saved.restore();
}

// The table's compatible router outranks the function's own ids; a 586
// named on a later VIA bridge routes as that bridge; a table the BIOS
// built selects the BIOS; a missing router function leaves "default".
void t_router_search(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *rfn = fake_fn_add(&fk, 0, PCI_DEVFN(7, 0), 0x1106, 0x0686, 0x060100, 0);
  struct pci_dev *router = fake_bare_dev(&fk, rfn);
  struct pirq_routing_table rt = {};
  rt.signature = PIRQ_SIGNATURE;
  rt.router_vendor = 0x1106;
  rt.router_device = 0x0586;
  struct pirq_router r = {};
  pirq_find_router(&r, &rt, router);
  KT_EXPECT_STREQ(t, r.name, "VIA");
  fake_poke(rfn, 0x55, 1, 0);
  fake_poke(rfn, 0x56, 1, 0);
  r.set(router, router, 1, 10);
  KT_EXPECT_EQ(t, cfg_byte(rfn, 0x55), 0xa0);  // nibble 1, not the 586's nibble 3
  KT_EXPECT_EQ(t, cfg_byte(rfn, 0x56), 0x00);
  // A compatible ALI on a VIA function: the ALI row probes the table's id.
  rt.router_vendor = 0x10b9;
  rt.router_device = 0x1533;
  pirq_find_router(&r, &rt, router);
  KT_EXPECT_STREQ(t, r.name, "ALI");
  pirq_find_router(&r, &rt, nullptr);
  KT_EXPECT_STREQ(t, r.name, "default");
  rt.signature = 0;
  pirq_find_router(&r, &rt, nullptr);
  KT_EXPECT_STREQ(t, r.name, "BIOS");
  KT_EXPECT_TRUE(t, r.get == nullptr && r.set != nullptr);
  fake_bare_dev_free(router);
  fake_pci_end(&fk);
}

// Links a router cannot route are refused, and nothing is written: the AMD
// set on links above 4, ALI for IRQs without a code, VLSI above link 8.
void t_router_refusals(struct ktest *t) {
  saved.save();
  static const struct {
    u16 vendor, device;
    int link, irq;
  } rows[] = {
      {0x1022, 0x7443, 5, 11}, {0x1022, 0x740b, 0x60, 10}, {0x10b9, 0x1533, 2, 2},
      {0x10b9, 0x1533, 2, 8},  {0x1004, 0x0102, 9, 5},
  };
  struct pirq_routing_table rt = {};
  rt.signature = PIRQ_SIGNATURE;
  for (const auto &row : rows) {
    fake_pci_begin(&fk);
    struct fake_fn *rfn = fake_fn_add(&fk, 0, PCI_DEVFN(7, 0), row.vendor, row.device, 0x060100, 0);
    struct pci_dev *router = fake_bare_dev(&fk, rfn);
    struct pirq_router r = {};
    pirq_find_router(&r, &rt, router);
    int writes = rfn->writes;
    cap.start();
    KT_EXPECT_EQ(t, r.set(router, router, row.link, row.irq), 0);
    KT_EXPECT_EQ(t, r.get(router, router, row.link), 0);
    cap.stop();
    KT_EXPECT_EQ(t, rfn->writes, writes);
    if (row.vendor == 0x1004) KT_EXPECT_TRUE(t, cap.has("VLSI router PIRQ escape (9)"));
    if (row.vendor == 0x1022) {
      char line[80];
      snprintf(line, sizeof(line), "AMD756: dev [%04x:%04x], router PIRQ %d set IRQ %d", row.vendor, row.device,
               row.link, row.irq);
      KT_EXPECT_TRUE(t, cap.has(line));
    }
    fake_bare_dev_free(router);
    fake_pci_end(&fk);
  }
  saved.restore();
}

// ---- choosing IRQs -------------------------------------------------------------------------------
// Bus 0x40 of the made-up hierarchy: a PIIX router at 01.0 and functions
// behind slots the table below describes.
constexpr u8 BUS = 0x40;
alignas(4) u8 tt_buf[32 + 8 * 16];
struct pirq_routing_table *tth() { return (struct pirq_routing_table *)tt_buf; }

void slot_entry(int i, u8 slot, u8 link, u16 bitmap) {
  tth()->slots[i] = {};
  tth()->slots[i].bus = BUS;
  tth()->slots[i].devfn = (u8)PCI_DEVFN(slot, 0);
  tth()->slots[i].pins[0].link = link;
  tth()->slots[i].pins[0].bitmap = bitmap;
}

struct fake_fn *pin_fn(u8 slot, u32 class_code, u8 line) {
  struct fake_fn *fn = fake_fn_add(&fk, BUS, PCI_DEVFN(slot, 0), 0x1234, (u16)(0x100 + slot), class_code, 0);
  fake_poke(fn, PCI_INTERRUPT_PIN, 1, 1);
  fake_poke(fn, PCI_INTERRUPT_LINE, 1, line);
  return fn;
}

struct fake_fn *router_fn;

// The hierarchy and table; routers' route registers start disabled.
bool routing_begin(struct ktest *t) {
  saved.save();
  fake_pci_begin(&fk);
  router_fn = fake_fn_add(&fk, BUS, PCI_DEVFN(1, 0), 0x8086, 0x7000, 0x060100, 0);
  for (int reg = 0x60; reg < 0x64; reg++) fake_poke(router_fn, reg, 1, 0x80);
  pin_fn(3, 0x020000, 0);         // two NICs on link 0x60
  pin_fn(4, 0x020000, 0);
  pin_fn(5, 0x030000, 0);         // VGA on link 0x61
  pin_fn(7, 0x020000, 0);         // hardcoded link
  pin_fn(8, 0x030000, 10);        // VGA on a link with one IRQ
  pin_fn(9, 0x010180, 0);         // legacy-mode IDE, no slot entry
  pin_fn(10, 0x010185, 0);        // native-mode IDE, no slot entry
  memset(tt_buf, 0, sizeof(tt_buf));
  tth()->signature = PIRQ_SIGNATURE;
  tth()->version = PIRQ_VERSION;
  tth()->size = 32 + 5 * 16;
  slot_entry(0, 3, 0x60, 0x0e20);
  slot_entry(1, 4, 0x60, 0x0e20);
  slot_entry(2, 5, 0x61, 0x0e20);
  slot_entry(3, 7, 0xf3, 0x0e20);
  slot_entry(4, 8, 0x62, 0x0400);
  if (!fake_pci_scan(&fk, BUS, false)) return false;
  pirq_table = tth();
  pirq_table_from_bios = false;
  pirq_router_dev = fake_pci_dev(&fk, BUS, PCI_DEVFN(1, 0));
  pirq_find_router(&pirq_router, tth(), pirq_router_dev);
  KT_EXPECT_STREQ(t, pirq_router.name, "PIIX/ICH");
  for (int i = 0; i < 16; i++) pirq_penalty[i] = 1000;
  pirq_penalty[5] = pirq_penalty[9] = pirq_penalty[10] = pirq_penalty[11] = 0;
  return true;
}

void routing_end(void) {
  fake_pci_end(&fk);
  saved.restore();
}

struct pci_dev *slot_dev(u8 slot) { return fake_pci_dev(&fk, BUS, PCI_DEVFN(slot, 0)); }

// Assign mode takes the lowest IRQ of the lowest penalty the mask allows,
// programs the router, marks the IRQ level-triggered and hands it to the
// other function on the link, which then counts as a user.
void t_assign_and_share(struct ktest *t) {
  KT_ASSERT_TRUE(t, !io_apic_assign_pci_irqs());
  KT_ASSERT_TRUE(t, routing_begin(t));
  struct pci_dev *nic = slot_dev(3), *nic2 = slot_dev(4);
  // Without assign nothing is chosen.
  KT_EXPECT_EQ(t, pirq_lookup_irq(nic, 0), 0);
  cap.start();
  KT_EXPECT_EQ(t, pirq_lookup_irq(nic, 1), 1);
  cap.stop();
  KT_EXPECT_EQ(t, nic->irq, 5u);
  KT_EXPECT_EQ(t, cfg_byte(router_fn, 0x60), 5u);
  KT_EXPECT_TRUE(t, cap.has("assigned PCI INT A -> IRQ 5"));
  KT_EXPECT_EQ(t, pm.elcr[0], 0x20u);
  KT_EXPECT_EQ(t, elcr_level_mask, 0x20u);
  KT_EXPECT_EQ(t, nic2->irq, 5u);
  char line[80];
  snprintf(line, sizeof(line), "sharing IRQ 5 with %s", pci_name(nic2));
  KT_EXPECT_TRUE(t, cap.has(line));
  KT_EXPECT_EQ(t, pirq_penalty[5], 2);
  // The second function now finds the route; the ELCR is written once.
  cap.start();
  KT_EXPECT_EQ(t, pirq_lookup_irq(nic2, 1), 1);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("found PCI INT A -> IRQ 5"));
  KT_EXPECT_EQ(t, pm.elcr_writes, 1);
  routing_end();
}

// A line that disagrees with the mask is kept with a warning, or dropped
// under "pci=usepirqmask"; a hardcoded link never touches the router.
void t_mask_and_hardcoded(struct ktest *t) {
  KT_ASSERT_TRUE(t, !io_apic_assign_pci_irqs());
  KT_ASSERT_TRUE(t, routing_begin(t));
  struct pci_dev *nic = slot_dev(3), *hard = slot_dev(7);
  nic->irq = 7;
  cap.start();
  KT_EXPECT_EQ(t, pirq_lookup_irq(nic, 1), 1);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("IRQ 7 doesn't match PIRQ mask 0xe20; try pci=usepirqmask"));
  KT_EXPECT_EQ(t, cfg_byte(router_fn, 0x60), 7u);
  fake_poke(router_fn, 0x60, 1, 0x80);
  nic->irq = 7;
  slot_dev(4)->irq = 0;
  pci_probe_flags |= PCI_USE_PIRQ_MASK;
  KT_EXPECT_EQ(t, pirq_lookup_irq(nic, 1), 1);
  KT_EXPECT_EQ(t, nic->irq, 5u);
  int writes = router_fn->writes;
  cap.start();
  KT_EXPECT_EQ(t, pirq_lookup_irq(hard, 1), 1);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("hardcoded PCI INT A -> IRQ 3"));
  KT_EXPECT_EQ(t, hard->irq, 3u);
  KT_EXPECT_EQ(t, router_fn->writes, writes);
  routing_end();
}

// A VGA controller is never routed through set: with a free route and a
// wide mask it gets nothing, with a one-IRQ mask its line is "guessed",
// and a route already set is "found".
void t_vga_never_set(struct ktest *t) {
  KT_ASSERT_TRUE(t, !io_apic_assign_pci_irqs());
  KT_ASSERT_TRUE(t, routing_begin(t));
  struct pci_dev *vga = slot_dev(5), *vga1 = slot_dev(8);
  int writes = router_fn->writes;
  KT_EXPECT_EQ(t, pirq_lookup_irq(vga, 1), 0);
  KT_EXPECT_EQ(t, vga->irq, 0u);
  cap.start();
  KT_EXPECT_EQ(t, pirq_lookup_irq(vga1, 1), 1);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("guessed PCI INT A -> IRQ 10"));
  KT_EXPECT_EQ(t, router_fn->writes, writes);
  fake_poke(router_fn, 0x61, 1, 11);
  cap.start();
  KT_EXPECT_EQ(t, pirq_lookup_irq(vga, 1), 1);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("found PCI INT A -> IRQ 11"));
  KT_EXPECT_EQ(t, vga->irq, 11u);
  routing_end();
}

// A router that refuses the link leaves the function without an IRQ: the
// AMD routers have four links only.
void t_refused_route_unassigned(struct ktest *t) {
  KT_ASSERT_TRUE(t, !io_apic_assign_pci_irqs());
  KT_ASSERT_TRUE(t, routing_begin(t));
  struct fake_fn *amd = fake_fn_add(&fk, BUS, PCI_DEVFN(1, 1), 0x1022, 0x7443, 0x060100, 0);
  struct pci_dev *router = fake_bare_dev(&fk, amd);
  tth()->router_vendor = 0x1022;
  tth()->router_device = 0x7443;
  pirq_find_router(&pirq_router, tth(), router);
  pirq_router_dev = router;
  KT_EXPECT_STREQ(t, pirq_router.name, "AMD768");
  struct pci_dev *nic = slot_dev(3);
  cap.start();
  KT_EXPECT_EQ(t, pirq_lookup_irq(nic, 1), 0);
  cap.stop();
  KT_EXPECT_EQ(t, nic->irq, 0u);
  KT_EXPECT_FALSE(t, cap.has("PCI INT A -> IRQ"));
  KT_EXPECT_EQ(t, amd->writes, 0);
  // On link 1 the same router programs the route.
  slot_entry(0, 3, 1, 0x0e20);
  KT_EXPECT_EQ(t, pirq_lookup_irq(nic, 1), 1);
  KT_EXPECT_EQ(t, cfg_byte(amd, 0x56) & 0xf, 5u);
  fake_bare_dev_free(router);
  routing_end();
}

// The enable hook: a legacy-mode IDE controller without an IRQ is silent,
// a native one is told about "pci=biosirq"; a routed function is quiet.
void t_enable_hook(struct ktest *t) {
  KT_ASSERT_TRUE(t, !io_apic_assign_pci_irqs());
  KT_ASSERT_TRUE(t, routing_begin(t));
  cap.start();
  KT_EXPECT_EQ(t, legacy_irq_enable(slot_dev(9)), 0);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("can't find IRQ"));
  cap.start();
  KT_EXPECT_EQ(t, legacy_irq_enable(slot_dev(10)), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("can't find IRQ for PCI INT A; please try using pci=biosirq"));
  pci_probe_flags |= PCI_BIOS_IRQ_SCAN;
  cap.start();
  legacy_irq_enable(slot_dev(10));
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("can't find IRQ for PCI INT A"));
  KT_EXPECT_FALSE(t, cap.has("pci=biosirq"));
  KT_EXPECT_EQ(t, legacy_irq_enable(slot_dev(3)), 0);
  KT_EXPECT_EQ(t, slot_dev(3)->irq, 5u);
  routing_end();
}

// The fix-up drops lines the penalties rule out and lines above 15, counts
// the users of the rest, and looks up the functions left without one.
void t_fixup(struct ktest *t) {
  KT_ASSERT_TRUE(t, !io_apic_assign_pci_irqs());
  KT_ASSERT_TRUE(t, routing_begin(t));
  struct pci_dev *nic = slot_dev(3), *nic2 = slot_dev(4), *hard = slot_dev(7);
  fake_poke(router_fn, 0x60, 1, 9);
  nic->irq = 20;
  nic2->irq = 4;  // penalty 1000: not firmware's to give
  slot_dev(8)->irq = 10;
  pirq_fixup_irqs();
  KT_EXPECT_EQ(t, nic->irq, 9u);
  KT_EXPECT_EQ(t, nic2->irq, 9u);
  KT_EXPECT_EQ(t, hard->irq, 3u);
  KT_EXPECT_EQ(t, slot_dev(8)->irq, 10u);
  KT_EXPECT_EQ(t, pirq_penalty[4], 1000);
  KT_EXPECT_GE(t, pirq_penalty[10], 1);
  routing_end();
}

// Legacy devices add to the penalties when ACPI does not route.
void t_isa_penalties(struct ktest *t) {
  KT_ASSERT_TRUE(t, acpi_noirq != 0);
  saved.save();
  int p3 = pirq_penalty[3], p4 = pirq_penalty[4];
  pcibios_note_isa_irq_use(3, true);
  pcibios_note_isa_irq_use(4, false);
  pcibios_note_isa_irq_use(16, true);
  pcibios_note_isa_irq_use(-1, true);
  KT_EXPECT_EQ(t, pirq_penalty[3], p3 + 1000);
  KT_EXPECT_EQ(t, pirq_penalty[4], p4 + 100);
  saved.restore();
}

// ---- the table -----------------------------------------------------------------------------------

u8 table_sum(const u8 *p, unsigned int n) {
  u8 s = 0;
  for (unsigned int i = 0; i < n; i++) s = (u8)(s + p[i]);
  return s;
}

// The checks on a table: signature, version, a size that is a multiple of
// 16 and at least 32, and a zero checksum.
void t_table_checks(struct ktest *t) {
  static u8 buf[64];
  struct pirq_routing_table *h = (struct pirq_routing_table *)buf;
  static const struct {
    u32 signature;
    u16 version, size;
    bool fix_sum, valid;
  } rows[] = {
      {PIRQ_SIGNATURE, PIRQ_VERSION, 48, true, true},  {PIRQ_SIGNATURE, PIRQ_VERSION, 32, true, true},
      {PIRQ_SIGNATURE, PIRQ_VERSION, 48, false, false}, {PIRQ_SIGNATURE, 0x0101, 48, true, false},
      {PIRQ_SIGNATURE, PIRQ_VERSION, 40, true, false}, {PIRQ_SIGNATURE, PIRQ_VERSION, 16, true, false},
      {0x52495025, PIRQ_VERSION, 48, true, false},     {PIRQ_SIGNATURE, PIRQ_VERSION, 0, true, false},
  };
  for (const auto &row : rows) {
    memset(buf, 0, sizeof(buf));
    h->signature = row.signature;
    h->version = row.version;
    h->size = row.size;
    buf[40] = 0x5a;
    unsigned int n = row.size ? row.size : 32;
    h->checksum = 0;
    h->checksum = (u8)(0 - table_sum(buf, n > sizeof(buf) ? sizeof(buf) : n));
    if (!row.fix_sum) h->checksum++;
    KT_EXPECT_EQ(t, pirq_table_valid(buf, sizeof(buf)), row.valid);
  }
  // A size that runs past what is there is refused.
  h->signature = PIRQ_SIGNATURE;
  h->version = PIRQ_VERSION;
  h->size = 64;
  h->checksum = 0;
  h->checksum = (u8)(0 - table_sum(buf, 64));
  KT_EXPECT_TRUE(t, pirq_table_valid(buf, 64));
  KT_EXPECT_FALSE(t, pirq_table_valid(buf, 48));
  // Addresses outside the BIOS area or off a paragraph are not looked at.
  KT_EXPECT_TRUE(t, pirq_check_table(0x1000) == nullptr);
  KT_EXPECT_TRUE(t, pirq_check_table(0xf5c88) == nullptr);
  KT_EXPECT_TRUE(t, pirq_check_table(0xffff0) == nullptr);
}

// A table built from the PCI BIOS's routing options: zero signature, the
// BIOS's exclusive IRQs and its slots; sizes beyond the page are refused.
void t_bios_table_build(struct ktest *t) {
  static struct pirq_slot_entry answer[2];
  memset(answer, 0, sizeof(answer));
  answer[0].devfn = PCI_DEVFN(1, 0);
  answer[0].pins[0] = {0x60, 0xdef8};
  answer[1].devfn = PCI_DEVFN(2, 0);
  answer[1].pins[0] = {0x61, 0xdef8};
  cap.start();
  struct pirq_routing_table *rt = pirq_build_bios_table(answer, sizeof(answer), 0x0a00);
  cap.stop();
  KT_ASSERT_TRUE(t, rt != nullptr);
  KT_EXPECT_TRUE(t, cap.has("PCI: Using BIOS Interrupt Routing Table"));
  KT_EXPECT_EQ(t, rt->signature, 0u);
  KT_EXPECT_EQ(t, rt->size, 64u);
  KT_EXPECT_EQ(t, rt->exclusive_irqs, 0x0a00u);
  KT_EXPECT_EQ(t, pirq_slot_count(rt), 2);
  KT_EXPECT_EQ(t, memcmp(rt->slots, answer, sizeof(answer)), 0);
  kfree(rt);
  KT_EXPECT_TRUE(t, pirq_build_bios_table(answer, 0, 0) == nullptr);
  KT_EXPECT_TRUE(t, pirq_build_bios_table(answer, PAGE_SIZE + 16, 0) == nullptr);
}

// ---- this machine's table --------------------------------------------------------------------------
// SeaBIOS on the pc machine: the table in the BIOS area names the PIIX3 at
// 00:01.0 and links 0x60-0x63, each with the IRQs 0xdef8.
void t_firmware_table(struct ktest *t) {
  struct pirq_routing_table *rt = pirq_scan_rom();
  KT_ASSERT_TRUE(t, rt != nullptr);
  KT_EXPECT_EQ(t, (unsigned long)rt, (unsigned long)__va(0xf5c80));
  KT_EXPECT_EQ(t, rt->router_bus, 0u);
  KT_EXPECT_EQ(t, rt->router_devfn, (unsigned)PCI_DEVFN(1, 0));
  int n = pirq_slot_count(rt);
  KT_EXPECT_EQ(t, n, 6);
  for (int i = 0; i < n; i++)
    for (int pin = 0; pin < 4; pin++) {
      KT_EXPECT_EQ(t, rt->slots[i].pins[pin].link & 0xfc, 0x60u);
      KT_EXPECT_EQ(t, rt->slots[i].pins[pin].bitmap, 0xdef8u);
    }
  // The start-up found the same table and the PIIX router.
  KT_EXPECT_TRUE(t, pirq_table == rt);
  KT_EXPECT_STREQ(t, pirq_router.name, "PIIX/ICH");
  KT_ASSERT_TRUE(t, pirq_router_dev != nullptr);
  KT_EXPECT_EQ(t, pirq_router_dev->device, 0x7000u);
  // SeaBIOS's 32-bit routing-options call reads its buffer descriptor at
  // a 16-bit offset, so the table is built from a recorded answer: the
  // same slots and exclusive IRQs.
  struct pirq_routing_table *bios = pirq_build_bios_table(rt->slots, (unsigned)n * 16, rt->exclusive_irqs);
  KT_ASSERT_TRUE(t, bios != nullptr);
  KT_EXPECT_EQ(t, bios->signature, 0u);
  KT_EXPECT_EQ(t, pirq_slot_count(bios), n);
  KT_EXPECT_EQ(t, memcmp(bios->slots, rt->slots, (size_t)n * 16), 0);
  struct pirq_router r = {};
  pirq_find_router(&r, bios, pirq_router_dev);
  KT_EXPECT_STREQ(t, r.name, "BIOS");
  kfree(bios);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_router_families),   KTEST_CASE(t_router_search),    KTEST_CASE(t_router_refusals),
    KTEST_CASE(t_assign_and_share),  KTEST_CASE(t_mask_and_hardcoded), KTEST_CASE(t_vga_never_set),
    KTEST_CASE(t_refused_route_unassigned), KTEST_CASE(t_enable_hook), KTEST_CASE(t_fixup),
    KTEST_CASE(t_isa_penalties),     KTEST_CASE(t_table_checks),     KTEST_CASE(t_bios_table_build),
    KTEST_CASE(t_firmware_table),
};

} // namespace

KTEST_SUITE_CONFIGURED(pirq, cases);
KTEST_CONFIG(pirq, "acpi-off", "", "acpi=off");
