// The bus scan on made-up hierarchies: bridges with firmware's numbers,
// broken ones renumbered, CardBus reservations, PCI Express ports with one
// device, ARI function chains, hot-plug budgets, root buses without a
// bus-number window, the tree walk and duplicate host bridges.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "fake_pci.h"
#include "../pci_internal.h"

namespace {

// Tests here fill one shared fake configuration space with functions and bridge registers, run the
// PCI core on it, and compare the resulting buses, devices, registers and log text with what the
// hierarchy should give. Each hierarchy lives between fake_pci_begin and fake_pci_end, and its
// functions have to be added before the scan that is meant to find them. Log text is captured in a
// second shared object, around the call under test. Most tests scan through fake_pci_scan; those
// that need their own windows or a spare-number budget create the root bus themselves.
struct fake_pci fk;
ktest_capture_buffer<8192> cap;

// The three numbers are what firmware would have left in the bridge. They are not checked here, so
// a test can pass wrong ones, or zeros for a bridge nobody numbered. Class 0x060400 with header
// type 1 makes it a PCI-to-PCI bridge.
struct fake_fn *add_bridge(u8 bus, u8 devfn, u8 pri, u8 sec, u8 sub) {
  struct fake_fn *b = fake_fn_add(&fk, bus, devfn, 0x1b36, 0x0001, 0x060400, 1);
  fake_bridge_buses(b, pri, sec, sub);
  return b;
}

void t_primary_hard_wired(struct ktest *t) {
  fake_pci_begin(&fk);
  // The bridge sits on bus 3 but its primary register reads 0. Secondary and subordinate are both
  // 4, which is a valid range, so the scan keeps firmware's numbers and only logs the mismatch.
  add_bridge(3, PCI_DEVFN(1, 0), 0, 4, 4);
  fake_fn_add(&fk, 4, PCI_DEVFN(0, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 3, false) != nullptr);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("pci 0099:03:01.0: Primary bus is hard wired to 0"));
  struct pci_bus *child = pci_find_bus(FAKE_DOMAIN, 4);
  KT_ASSERT_TRUE(t, child != nullptr);
  // The child records the bus the bridge was really found on, not the 0 in its register.
  KT_EXPECT_EQ(t, child->primary_number, 3);
  KT_EXPECT_STREQ(t, child->name, "PCI Bus 0099:04");
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 4, 0) != nullptr);
  KT_EXPECT_FALSE(t, cap.has("reconfiguring"));
  fake_pci_end(&fk);
}

void t_broken_bridge_renumbered(struct ktest *t) {
  fake_pci_begin(&fk);
  // Secondary 5 lies above subordinate 4, so the range is backwards and cannot be kept.
  struct fake_fn *b = add_bridge(0, PCI_DEVFN(2, 0), 0, 5, 4);
  // Offset 0x1b is the top byte of the bus-number dword, the secondary latency timer. Renumbering
  // has to preserve it: 0x40010100 is timer 0x40, subordinate 1, secondary 1, primary 0.
  fake_poke(b, 0x1b, 1, 0x40);
  // The device waits on bus 1, the number the bridge is going to get, so it is found only if
  // renumbering worked.
  fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("bridge configuration invalid ([bus 05-04]), reconfiguring"));
  // Renumbered in the second pass: the next free number, its end the last found.
  KT_EXPECT_EQ(t, fake_read32(b, PCI_PRIMARY_BUS), 0x40010100u);
  struct pci_bus *child = pci_find_bus(FAKE_DOMAIN, 1);
  KT_ASSERT_TRUE(t, child != nullptr);
  KT_EXPECT_EQ(t, child->bus_numbers.start, 1u);
  KT_EXPECT_EQ(t, child->bus_numbers.end, 1u);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 1, 0) != nullptr);
  KT_EXPECT_TRUE(t, pci_find_bus(FAKE_DOMAIN, 5) == nullptr);
  fake_pci_end(&fk);
}

void t_cardbus_reservation(struct ktest *t) {
  fake_pci_begin(&fk);
  // Class 0x060700 with header type 2 is a CardBus bridge. No bus numbers are set, so the scan has
  // to assign them.
  struct fake_fn *cb = fake_fn_add(&fk, 0, PCI_DEVFN(4, 0), 0x104c, 0xac56, 0x060700, 2);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  // One dword holds primary, secondary, subordinate and latency timer, from the low byte up.
  u32 buses = fake_read32(cb, PCI_PRIMARY_BUS);
  KT_EXPECT_EQ(t, buses & 0xff, 0u);
  KT_EXPECT_EQ(t, (buses >> 8) & 0xff, 1u);
  // Three more numbers are kept for the cards, and the latency timer is 176.
  KT_EXPECT_EQ(t, (buses >> 16) & 0xff, 4u);
  KT_EXPECT_EQ(t, buses >> 24, 0xb0u);
  struct pci_bus *child = pci_find_bus(FAKE_DOMAIN, 1);
  KT_ASSERT_TRUE(t, child != nullptr);
  KT_EXPECT_STREQ(t, child->name, "PCI CardBus 0099:01");
  // The reservation counts although no bus 2 to 4 was added: secondary 1 plus three kept numbers
  // gives 4.
  KT_EXPECT_EQ(t, pci_bus_max_busnr(child), 4);
  fake_pci_end(&fk);
}

// Built twice by the test below, so that both scans see the same hierarchy and differ only in the
// scan option.
void root_port_with_two_devices(void) {
  struct fake_fn *rp = add_bridge(0, PCI_DEVFN(0x1c, 0), 0, 1, 1);
  fake_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, false, 2);
  fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  fake_fn_add(&fk, 1, PCI_DEVFN(1, 0), 0x1234, 0x11e8, 0x00ff00, 0);
}

// A root port's link leads to a single device, so by default just device 0 is probed on bus 1 and
// device 1 stays unseen. With pcie_scan_all the scan tries the other device numbers too.
void t_one_device_below_a_port(struct ktest *t) {
  fake_pci_begin(&fk);
  root_port_with_two_devices();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 1, PCI_DEVFN(0, 0)) != nullptr);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 1, PCI_DEVFN(1, 0)) == nullptr);
  fake_pci_end(&fk);
  // The option changes a global, so the flags are saved here and put back at the end; otherwise
  // later tests would scan with it still on.
  unsigned int flags = pci_scan_flags;
  char word[] = "pcie_scan_all";
  pci_core_option(word);
  fake_pci_begin(&fk);
  root_port_with_two_devices();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 1, PCI_DEVFN(1, 0)) != nullptr);
  fake_pci_end(&fk);
  pci_scan_flags = flags;
}

void t_ari_next_function(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *rp = add_bridge(0, PCI_DEVFN(0x1c, 0), 0, 1, 1);
  // This local cap is the capability's offset and hides the log buffer of the same name.
  u8 cap = fake_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, false, 2);
  rp->ext = true;
  // The port has to advertise ARI forwarding before the scan may turn it on and follow function
  // chains below it.
  fake_write32(rp, cap + PCI_EXP_DEVCAP2, PCI_EXP_DEVCAP2_ARI);
  // Functions 0 -> 2 -> 1: the chain goes backwards and stops.
  static const u8 chain[][2] = {{0, 2}, {2, 1}, {1, 5}};
  for (const auto &c : chain) {
    // Bit 7 of the header type, 0x80, marks a multi-function device.
    struct fake_fn *fn = fake_fn_add(&fk, 1, c[0], 0x8086, 0x10fb, 0x020000, 0x80);
    fake_pcie_cap(fn, PCI_EXP_TYPE_ENDPOINT, false, 2);
    u16 ari = fake_ext_cap(fn, PCI_EXT_CAP_ID_ARI, 1, 8);
    // The next function number sits in bits 8 to 15 of the ARI capability register, so next
    // function 2 is written as 0x0200.
    fake_poke(fn, ari + PCI_ARI_CAP, 2, (u32)c[1] << 8);
  }
  // Function 5 is named by function 1. The chain ends at function 2, whose next number 1 is not
  // higher, so neither 1 nor 5 is found, though a plain probe of functions 0 to 7 would see both.
  fake_fn_add(&fk, 1, 5, 0x8086, 0x10fb, 0x020000, 0);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *port = fake_pci_dev(&fk, 0, PCI_DEVFN(0x1c, 0));
  KT_EXPECT_TRUE(t, port->ari_enabled);
  KT_EXPECT_TRUE(t, fake_read32(rp, cap + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_ARI);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 1, 0) != nullptr);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 1, 2) != nullptr);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 1, 1) == nullptr);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 1, 5) == nullptr);
  fake_pci_end(&fk);
}

void t_hotplug_budget(struct ktest *t) {
  fake_pci_begin(&fk);
  // Two hot-plug ports whose buses firmware left unnumbered.
  for (u8 slot = 1; slot <= 2; slot++) {
    struct fake_fn *p = add_bridge(0, PCI_DEVFN(slot, 0), 0, 0, 0);
    u8 cap = fake_pcie_cap(p, PCI_EXP_TYPE_DOWNSTREAM, true, 2);
    // The slot's hot-plug capable bit is what gives the port a share of the spare numbers.
    fake_write32(p, cap + PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_HPC);
  }
  static struct resource busn;
  // Set afresh on entry, because a static object would keep links and a range from an earlier run.
  busn = {0, 0xff, "fake busn", IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};
  LIST_HEAD(resources);
  pci_add_resource(&resources, &fk.io_window);
  pci_add_resource(&resources, &fk.mem_window);
  pci_add_resource(&resources, &busn);
  // The root is created by hand so that the scan below can be called directly with a number of
  // spare buses.
  fk.root = pci_create_root_bus(nullptr, 0, &fk.ops, &fk.sysdata, &resources);
  KT_ASSERT_TRUE(t, fk.root != nullptr);
  // Ten spare numbers: five for each port.
  unsigned int max = pci_scan_child_bus_extend(fk.root, 10);
  KT_EXPECT_EQ(t, max, 10u);
  // Port 1 takes 1 to 5 and port 2 continues with 6 to 10, which is also why the scan returns 10.
  static const u8 want[2][2] = {{1, 5}, {6, 10}};
  for (u8 slot = 1; slot <= 2; slot++) {
    struct pci_dev *port = fake_pci_dev(&fk, 0, PCI_DEVFN(slot, 0));
    KT_ASSERT_TRUE(t, port && port->subordinate);
    KT_EXPECT_TRUE(t, port->hotplug_bridge);
    KT_EXPECT_EQ(t, port->subordinate->bus_numbers.start, want[slot - 1][0]);
    KT_EXPECT_EQ(t, port->subordinate->bus_numbers.end, want[slot - 1][1]);
  }
  fake_pci_end(&fk);
}

void t_root_without_busn(struct ktest *t) {
  fake_pci_begin(&fk);
  add_bridge(0x20, PCI_DEVFN(1, 0), 0x20, 0x21, 0x22);
  add_bridge(0x21, PCI_DEVFN(0, 0), 0x21, 0x22, 0x22);
  fake_fn_add(&fk, 0x22, 0, 0x1234, 0x11e8, 0x00ff00, 0);
  cap.start();
  // Passing true leaves the root without a bus-number window. The scan then assumes 20-ff and,
  // once it knows the highest bus below, shrinks the end to 0x22.
  struct pci_bus *root = fake_pci_scan(&fk, 0x20, true);
  cap.stop();
  KT_ASSERT_TRUE(t, root != nullptr);
  KT_EXPECT_TRUE(t, cap.has("No busn resource found for root bus, will use [bus 20-ff]"));
  KT_EXPECT_TRUE(t, cap.has("busn_res: [bus 20-ff] end is updated to 22"));
  KT_EXPECT_EQ(t, root->bus_numbers.end, 0x22u);
  KT_EXPECT_EQ(t, pci_bus_max_busnr(root), 0x22);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 0x22, 0) != nullptr);
  fake_pci_end(&fk);
}

// Holds up to 16 visits, so the walked hierarchy must not be larger. The caller sets stop_at
// before the walk.
struct walk_log {
  unsigned int devfns[16];
  u8 buses[16];
  int n, stop_at;
};

// A nonzero return ends the walk. The count is raised before the comparison, so stop_at 2 stops
// right after the second device, and -1 never matches.
int walk_note(struct pci_dev *dev, void *data) {
  struct walk_log *w = (struct walk_log *)data;
  w->buses[w->n] = dev->bus->number;
  w->devfns[w->n] = dev->devfn;
  return ++w->n == w->stop_at;
}

void t_walk_order(struct ktest *t) {
  fake_pci_begin(&fk);
  add_bridge(0, PCI_DEVFN(1, 0), 0, 1, 1);
  fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  fake_fn_add(&fk, 1, PCI_DEVFN(3, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  struct pci_bus *root = fake_pci_scan(&fk, 0, false);
  KT_ASSERT_TRUE(t, root != nullptr);
  struct walk_log w = {};
  w.stop_at = -1;
  pci_walk_bus(root, walk_note, &w);
  KT_ASSERT_EQ(t, w.n, 4);
  // The bridge, the devices behind it, then the rest of the top bus.
  static const u8 want_bus[] = {0, 1, 1, 0};
  static const unsigned int want_devfn[] = {PCI_DEVFN(1, 0), PCI_DEVFN(0, 0), PCI_DEVFN(3, 0), PCI_DEVFN(2, 0)};
  for (int i = 0; i < 4; i++) {
    KT_EXPECT_EQ(t, w.buses[i], want_bus[i]);
    KT_EXPECT_EQ(t, w.devfns[i], want_devfn[i]);
  }
  struct walk_log w2 = {};
  w2.stop_at = 2;
  pci_walk_bus(root, walk_note, &w2);
  KT_EXPECT_EQ(t, w2.n, 2);
  fake_pci_end(&fk);
}

// Bus windows are clipped to the 32-bit bus range before an allocation:
// with a translation offset above a window's start, the part of the
// window below bus address 0 is never handed out, and a window wholly
// below it gives nothing.
void t_alloc_clipped_to_bus_range(struct ktest *t) {
  // A bus address is the CPU address minus the offset. With I/O offset 0x8000, CPU port 0x8000 is
  // bus address 0, so the allocation starts there rather than at the window's start.
  static const struct {
    resource_size_t mem_offset, io_offset;
    unsigned long flags;
    int ret;
    resource_size_t start;  // of the allocation, when it succeeds
  } rows[] = {
      {0, 0, IORESOURCE_MEM, 0, 0xe0000000u},                       // no offset: the window's start
      {0xe8000000u, 0, IORESOURCE_MEM, 0, 0xe8000000u},             // bus 0 is CPU 0xe8000000
      {0, 0x10000, IORESOURCE_IO, -ENOMEM, 0},                      // the I/O window is all below bus 0
      {0, 0x8000, IORESOURCE_IO, 0, 0x8000},
  };
  for (const auto &row : rows) {
    fake_pci_begin(&fk);
    LIST_HEAD(resources);
    pci_add_resource_offset(&resources, &fk.io_window, row.io_offset);
    pci_add_resource_offset(&resources, &fk.mem_window, row.mem_offset);
    fk.root = pci_create_root_bus(nullptr, 0, &fk.ops, &fk.sysdata, &resources);
    KT_ASSERT_TRUE(t, fk.root != nullptr);
    struct resource res = {0, 0xfff, "test", row.flags, 0, nullptr, nullptr, nullptr};
    int ret = pci_bus_alloc_resource(fk.root, &res, 0x1000, 0x1000, 0, 0, nullptr, nullptr);
    KT_EXPECT_EQ(t, ret, row.ret);
    if (ret == 0) {
      KT_EXPECT_EQ(t, res.start, row.start);
      struct pci_bus_region region;
      pcibios_resource_to_bus(fk.root, &region, &res);
      KT_EXPECT_TRUE(t, region.end <= 0xffffffffu);
      // A successful allocation links this stack object into the window's tree, so it has to be
      // taken out before it goes out of scope.
      release_resource(&res);
    }
    fake_pci_end(&fk);
  }
}

// A 64-bit prefetchable bridge window that starts below 4 GiB and ends
// above it keeps the part this system can hold: it ends at 0xffffffff,
// never at an end cut to 32 bits below its start.
void t_pref_window_across_4g(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *br = add_bridge(0, PCI_DEVFN(1, 0), 0, 1, 1);
  // The upper 12 bits give address bits 31 to 20 and the low nibble 1 marks a 64-bit window: base
  // 0xe0000000. The limit registers give 0x1000fffff, which cut to 32 bits would be 0x000fffff,
  // below the base.
  fake_poke(br, PCI_PREF_MEMORY_BASE, 2, 0xe001);
  fake_poke(br, PCI_PREF_MEMORY_LIMIT, 2, 0x0001);
  fake_write32(br, PCI_PREF_BASE_UPPER32, 0);
  fake_write32(br, PCI_PREF_LIMIT_UPPER32, 1);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *bridge = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0));
  KT_ASSERT_TRUE(t, bridge != nullptr);
  struct resource *pref = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
  KT_EXPECT_TRUE(t, pref->flags & IORESOURCE_PREFETCH);
  KT_EXPECT_EQ(t, pref->start, 0xe0000000u);
  KT_EXPECT_EQ(t, pref->end, 0xffffffffu);
  fake_pci_end(&fk);
}

void t_second_host_bridge_refused(struct ktest *t) {
  fake_pci_begin(&fk);
  fake_fn_add(&fk, 0, PCI_DEVFN(0, 0), 0x8086, 0x29c0, 0x060000, 0);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_host_bridge *bridge = pci_alloc_host_bridge(0);
  KT_ASSERT_TRUE(t, bridge != nullptr);
  // Same sysdata and same first bus as the root already scanned, so the new bridge claims a bus
  // that exists.
  bridge->host_sysdata = &fk.sysdata;
  bridge->ops = &fk.ops;
  bridge->first_bus = 0;
  KT_EXPECT_EQ(t, pci_scan_root_bus_bridge(bridge), -EEXIST);
  KT_EXPECT_EQ(t, pci_scan_root_bus_bridge(nullptr), -EINVAL);
  // The refused bridge still belongs to the caller, who has to free it.
  pci_free_host_bridge(bridge);
  fake_pci_end(&fk);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_primary_hard_wired), KTEST_CASE(t_broken_bridge_renumbered), KTEST_CASE(t_cardbus_reservation),
    KTEST_CASE(t_one_device_below_a_port), KTEST_CASE(t_ari_next_function), KTEST_CASE(t_hotplug_budget),
    KTEST_CASE(t_root_without_busn), KTEST_CASE(t_walk_order), KTEST_CASE(t_second_host_bridge_refused), KTEST_CASE(t_alloc_clipped_to_bus_range), KTEST_CASE(t_pref_window_across_4g),
};

} // namespace

KTEST_SUITE(pci_scan, cases);
