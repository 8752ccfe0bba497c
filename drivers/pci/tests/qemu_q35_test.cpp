// QEMU's q35 machine with a root port and a switch below it: port types,
// bus numbers and windows, extended configuration space and its
// capabilities, device specifiers with paths, link services, and enabling
// through a chain of three bridges.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"

namespace {

// Gives null for an absent function and keeps no reference on a present one.
struct pci_dev *find(unsigned int bus, unsigned int slot, unsigned int fn) {
  struct pci_dev *dev = pci_get_domain_bus_and_slot(0, bus, PCI_DEVFN(slot, fn));
  pci_dev_put(dev);
  return dev;
}

// The chain is root port 00:1c.0, upstream port 01:00.0, downstream port 02:00.0 and endpoint
// 03:00.0. A port's bus range runs from the bus right behind it to the last one below, so the
// ranges narrow on the way down: 1-3, 2-3, 3-3.
void t_topology(struct ktest *t) {
  struct pci_dev *host = find(0, 0, 0), *rp = find(0, 0x1c, 0), *up = find(1, 0, 0), *down = find(2, 0, 0);
  struct pci_dev *edu = find(3, 0, 0);
  KT_ASSERT_TRUE(t, host && rp && up && down && edu);
  KT_EXPECT_EQ(t, host->device, 0x29c0);
  KT_EXPECT_EQ(t, host->class_code, 0x060000u);
  static const struct {
    struct pci_dev *dev;
    int type;
    u8 bus_start, bus_end;
  } ports[] = {
      {rp, PCI_EXP_TYPE_ROOT_PORT, 1, 3},
      {up, PCI_EXP_TYPE_UPSTREAM, 2, 3},
      {down, PCI_EXP_TYPE_DOWNSTREAM, 3, 3},
  };
  for (const auto &p : ports) {
    KT_EXPECT_TRUE(t, pci_is_pcie(p.dev));
    KT_EXPECT_EQ(t, pci_pcie_type(p.dev), p.type);
    KT_EXPECT_EQ(t, p.dev->header_type, PCI_HEADER_TYPE_BRIDGE);
    KT_EXPECT_EQ(t, p.dev->config_space_size, 4096);
    KT_ASSERT_TRUE(t, p.dev->subordinate != nullptr);
    KT_EXPECT_EQ(t, p.dev->subordinate->bus_numbers.start, p.bus_start);
    KT_EXPECT_EQ(t, p.dev->subordinate->bus_numbers.end, p.bus_end);
    KT_EXPECT_FALSE(t, p.dev->subordinate->restriction_flags & PCI_BUS_FLAGS_NO_EXTCFG);
    // Each window holds the one below it.
    struct resource *win = &p.dev->resource[PCI_BRIDGE_RESOURCES + 1];
    KT_EXPECT_TRUE(t, win->flags & IORESOURCE_MEM);
    KT_EXPECT_TRUE(t, win->parent != nullptr);
    KT_EXPECT_TRUE(t, resource_size(win) >= pci_resource_len(edu, 0));
  }
  KT_EXPECT_TRUE(t, up->resource[PCI_BRIDGE_RESOURCES + 1].parent == &rp->resource[PCI_BRIDGE_RESOURCES + 1]);
  KT_EXPECT_TRUE(t, edu->resource[0].parent == &down->resource[PCI_BRIDGE_RESOURCES + 1]);
  // The root bus keeps the range the host bridge's _CRS gives.
  KT_EXPECT_EQ(t, pci_bus_max_busnr(rp->bus), 0xff);
  KT_EXPECT_EQ(t, rp->bus->bus_numbers.end, 0xffu);
  KT_EXPECT_EQ(t, rp->subordinate->bus_numbers.end, 3u);
  // Below a downstream port only device 0 was scanned.
  KT_EXPECT_TRUE(t, find(3, 1, 0) == nullptr);
  // The link speed of the buses behind the ports.
  KT_EXPECT_NE(t, rp->subordinate->max_speed, (u8)PCI_SPEED_UNKNOWN);
  static char text[8192];
  ktest_seq_show(text, sizeof(text), [&](struct seq_file *m) { resource_tree_show(m, &iomem_resource, true); });
  // The two spaces after the newline require the next line to be indented, so it cannot be a
  // top-level entry.
  KT_EXPECT_TRUE(t, strstr(text, " : PCI Bus 0000:01\n  ") != nullptr);
  // A bus takes 32 devices of 8 functions with 4 KiB each, which is 1 MiB, so buses 00 to ff fill
  // the 256 MiB from 0xb0000000.
  KT_EXPECT_TRUE(t, strstr(text, "b0000000-bfffffff : PCI MMCONFIG 0000 [bus 00-ff]\n") != nullptr);
}

void t_extended_capabilities(struct ktest *t) {
  struct pci_dev *rp = find(0, 0x1c, 0), *down = find(2, 0, 0), *host = find(0, 0, 0);
  // The ports carry advanced error reporting in extended space.
  KT_EXPECT_GE(t, pci_find_ext_capability(rp, 0x0001), 0x100);
  KT_EXPECT_GE(t, pci_find_ext_capability(down, 0x0001), 0x100);
  KT_EXPECT_EQ(t, pci_find_ext_capability(rp, 0x7777), 0);
  // The search goes on behind the first hit, so 0 means that the port has a single such
  // capability.
  KT_EXPECT_EQ(t, pci_find_next_ext_capability(rp, pci_find_ext_capability(rp, 0x0001), 0x0001), 0);
  KT_EXPECT_EQ(t, host->config_space_size, 256);
  KT_EXPECT_EQ(t, pci_find_ext_capability(host, 0x0001), 0);
  u32 header = 0;
  KT_EXPECT_EQ(t, pci_read_config_dword(rp, 0x100, &header), 0);
  // The first extended capability header sits at 0x100. Zero there would mean an empty list, all
  // ones a read that no device answered.
  KT_EXPECT_NE(t, header, 0u);
  KT_EXPECT_NE(t, header, 0xffffffffu);
  // PCI Express registers through the capability accessors.
  u16 flags;
  KT_EXPECT_EQ(t, pcie_capability_read_word(rp, PCI_EXP_FLAGS, &flags), 0);
  KT_EXPECT_EQ(t, flags, rp->pcie_caps_reg);
  KT_EXPECT_EQ(t, pcie_get_mps(rp), 128 << 0);
  KT_EXPECT_NE(t, pcie_get_speed_cap(rp), (unsigned int)PCI_SPEED_UNKNOWN);
  KT_EXPECT_NE(t, pcie_get_width_cap(rp), 0xffu);
  KT_EXPECT_GT(t, pcie_bandwidth_available(down, nullptr, nullptr, nullptr), 0u);
}

// A path starts at one function and adds a device.function pair for each bus below it, so the
// lower bus numbers do not appear. 0000:00:1c.0/00.0 leads from the root port to the upstream
// port; two more /00.0 steps pass the downstream port and reach the endpoint.
void t_path_specifiers(struct ktest *t) {
  struct pci_dev *up = find(1, 0, 0), *edu = find(3, 0, 0), *rp = find(0, 0x1c, 0);
  static const struct {
    const char *spec;
    int up, edu, rp;
  } table[] = {
      {"0000:00:1c.0/00.0", 1, 0, 0},
      {"0000:00:1c.0/00.0/00.0/00.0", 0, 1, 0},
      {"00:1c.0", 0, 0, 1},
      {"0000:00:1c.0/01.0", 0, 0, 0},
      {"0000:00:1d.0/00.0", 0, 0, 0},
  };
  for (const auto &c : table) {
    const char *end;
    KT_EXPECT_EQ(t, pci_dev_spec_match(up, c.spec, &end), c.up);
    KT_EXPECT_EQ(t, pci_dev_spec_match(edu, c.spec, &end), c.edu);
    KT_EXPECT_EQ(t, pci_dev_spec_match(rp, c.spec, &end), c.rp);
  }
}

bool recording;
struct pci_dev *enabled_order[8];
int enabled_count;

// The hook can run for enables outside the test, so the recording flag limits the notes to one
// call, and the bound keeps them inside the array.
void note_enable(struct pci_dev *dev) {
  if (recording && enabled_count < 8) enabled_order[enabled_count++] = dev;
}

} // namespace

// Wildcard IDs and class make the hook apply to bridges as well as endpoints, which the order
// check needs.
DECLARE_PCI_FIXUP_SECTION(enable, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_CLASS, 0, note_enable);

namespace {

void t_enable_bridge_chain(struct ktest *t) {
  struct pci_dev *rp = find(0, 0x1c, 0), *up = find(1, 0, 0), *down = find(2, 0, 0), *edu = find(3, 0, 0);
  // The order shows only from a cold start: a bridge that is already enabled would not be enabled
  // again and would be absent from enabled_order.
  KT_ASSERT_EQ(t, rp->enable_count + up->enable_count + down->enable_count, 0);
  recording = true;
  enabled_count = 0;
  KT_ASSERT_EQ(t, pci_enable_device(edu), 0);
  recording = false;
  // The upper bridges first, each made bus master.
  KT_ASSERT_EQ(t, enabled_count, 4);
  KT_EXPECT_TRUE(t, enabled_order[0] == rp);
  KT_EXPECT_TRUE(t, enabled_order[1] == up);
  KT_EXPECT_TRUE(t, enabled_order[2] == down);
  KT_EXPECT_TRUE(t, enabled_order[3] == edu);
  struct pci_dev *bridges[] = {rp, up, down};
  for (struct pci_dev *b : bridges) {
    u16 cmd;
    pci_read_config_word(b, PCI_COMMAND, &cmd);
    // The command register and the flag in pci_dev must agree. Without bus mastering a bridge
    // would not forward the endpoint's DMA upstream.
    KT_EXPECT_TRUE(t, cmd & PCI_COMMAND_MASTER);
    KT_EXPECT_TRUE(t, b->bus_master_on);
    KT_EXPECT_EQ(t, b->enable_count, 1);
  }
  // Bus mastering on a PCI Express function leaves the latency timer alone.
  u8 lat;
  pci_read_config_byte(rp, PCI_LATENCY_TIMER, &lat);
  KT_EXPECT_EQ(t, lat, 0);
  pci_disable_device(edu);
}

// The ICH9 LPC bridge's ACPI/GPIO/TCO block is claimed in slot 13.
void t_lpc_claim(struct ktest *t) {
  struct pci_dev *lpc = find(0, 0x1f, 0);
  KT_ASSERT_TRUE(t, lpc != nullptr);
  // This function is no bridge, so the slot of the first bridge window is free to hold the 128
  // ports.
  const struct resource *r = &lpc->resource[PCI_BRIDGE_RESOURCES];
  KT_EXPECT_EQ(t, r->start, 0x600u);
  KT_EXPECT_EQ(t, r->end, 0x67fu);
  KT_EXPECT_TRUE(t, r->parent != nullptr);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_topology),
    KTEST_CASE(t_extended_capabilities),
    KTEST_CASE(t_path_specifiers),
    KTEST_CASE(t_enable_bridge_chain),
    KTEST_CASE(t_lpc_claim),
};

} // namespace

// The device options fix what the cases look up: addr=1c.0 places the root port, and each bus=
// hangs the next device below the one before, which yields buses 1, 2 and 3.
KTEST_SUITE_CONFIGURED(pci_q35, cases);
KTEST_CONFIG(pci_q35, "switch",
             "-machine q35 -device pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=1c.0 "
             "-device x3130-upstream,id=up,bus=rp1 -device xio3130-downstream,id=dn,bus=up,chassis=2,slot=0 "
             "-device edu,bus=dn",
             "");
