// Bus-wide assignment on made-up buses: window sizes with the ISA-alias
// room and the per-order memory alignment, the window registers written
// back, and the retries of "pci=realloc" that release bridge windows.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "fake_pci.h"
#include "../pci_internal.h"

namespace {

struct fake_pci fk;
ktest_capture_buffer<16384> cap;

// A PCI-to-PCI bridge whose windows firmware left closed.
struct fake_fn *closed_bridge(u8 bus, u8 devfn, u8 secondary, u8 subordinate) {
  struct fake_fn *br = fake_fn_add(&fk, bus, devfn, 0x1b36, 0x0001, 0x060400, 1);
  fake_bridge_buses(br, bus, secondary, subordinate);
  fake_poke(br, PCI_IO_BASE, 1, 0xf0);
  fake_poke(br, PCI_IO_LIMIT, 1, 0x00);
  fake_poke(br, PCI_MEMORY_BASE, 2, 0xfff0);
  fake_poke(br, PCI_MEMORY_LIMIT, 2, 0x0000);
  fake_poke(br, PCI_PREF_MEMORY_BASE, 2, 0xfff0);
  fake_poke(br, PCI_PREF_MEMORY_LIMIT, 2, 0x0000);
  return br;
}

bool inside(const struct resource *r, const struct resource *w) {
  return r->parent == w && r->start >= w->start && r->end <= w->end;
}

// Two 4 KiB I/O BARs and a 16-byte one need 16 bytes (with their aliases
// 16) plus 8 KiB, so 12 KiB; 1 MiB and 256 KiB of memory need 2 MiB at the
// 1 MiB alignment.  Every BAR lands in its window and the bridge decodes it.
void t_window_sizes(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *br = closed_bridge(0, PCI_DEVFN(1, 0), 1, 1);
  struct fake_fn *fn = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x8086, 0x100e, 0x020000, 0);
  fake_bar(fn, 0, 0x1000, 1, 0);
  fake_bar(fn, 1, 0x10, 1, 0);
  fake_bar(fn, 2, 0x1000, 1, 0);
  fake_bar(fn, 3, 0x100000, 0, 0);
  fake_bar(fn, 4, 0x40000, 0, 0);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *bridge = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)), *dev = fake_pci_dev(&fk, 1, 0);
  KT_ASSERT_TRUE(t, bridge && dev);
  cap.start();
  pci_bus_size_bridges(fk.root);
  pci_bus_assign_resources(fk.root);
  cap.stop();
  struct resource *io = &bridge->resource[PCI_BRIDGE_RESOURCES], *mem = &bridge->resource[PCI_BRIDGE_RESOURCES + 1],
                  *pref = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
  KT_EXPECT_EQ(t, resource_size(io), 0x3000u);
  KT_EXPECT_EQ(t, io->start & 0xfff, 0u);
  KT_EXPECT_TRUE(t, io->parent == &fk.io_window);
  KT_EXPECT_EQ(t, resource_size(mem), 0x200000u);
  KT_EXPECT_EQ(t, mem->start & 0xfffff, 0u);
  KT_EXPECT_TRUE(t, mem->parent == &fk.mem_window);
  // Nothing prefetchable below: the window is off, in the bridge too.
  KT_EXPECT_EQ(t, pref->flags, 0ul);
  KT_EXPECT_EQ(t, fake_read32(br, PCI_PREF_MEMORY_BASE), 0x0000fff0u);
  for (int i = 0; i < 3; i++) KT_EXPECT_TRUE(t, inside(&dev->resource[i], io));
  for (int i = 3; i < 5; i++) KT_EXPECT_TRUE(t, inside(&dev->resource[i], mem));
  // The BARs hold their places; the bridge's registers hold the windows.
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_BASE_ADDRESS_0 + 12) & ~0xfu, dev->resource[3].start);
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_BASE_ADDRESS_0) & ~0x3u, dev->resource[0].start);
  u32 iobl = fake_read32(br, PCI_IO_BASE) & 0xffff;
  KT_EXPECT_EQ(t, (iobl & 0xf0) << 8, io->start);
  KT_EXPECT_EQ(t, ((iobl >> 8) & 0xf0) << 8, io->end & ~0xfffu);
  KT_EXPECT_EQ(t, fake_read32(br, PCI_IO_BASE_UPPER16), 0u);
  KT_EXPECT_EQ(t, fake_read32(br, PCI_MEMORY_BASE), (mem->start >> 16) | (mem->end & 0xfff00000u));
  KT_EXPECT_TRUE(t, cap.has("PCI bridge to [bus 01]"));
  KT_EXPECT_TRUE(t, cap.has("  bridge window [io  0x"));
  fake_pci_end(&fk);
}

// Behind a bridge with a 64-bit prefetchable window: that window takes the
// 64-bit prefetchable BAR, the memory window the plain one and the 32-bit
// prefetchable one.
void t_prefetchable_split(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *br = closed_bridge(0, PCI_DEVFN(1, 0), 1, 1);
  fake_poke(br, PCI_PREF_MEMORY_BASE, 2, 0xfff1);
  fake_poke(br, PCI_PREF_MEMORY_LIMIT, 2, 0x0001);
  struct fake_fn *fn = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x8086, 0x1572, 0x020000, 0);
  fake_bar(fn, 0, 0x100000, 0xc, 0);  // 64-bit prefetchable
  fake_bar(fn, 2, 0x100000, 0, 0);    // plain
  fake_bar(fn, 3, 0x100000, 0x8, 0);  // 32-bit prefetchable
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *bridge = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)), *dev = fake_pci_dev(&fk, 1, 0);
  KT_ASSERT_TRUE(t, bridge && dev && bridge->has_pref64_window);
  cap.start();
  pci_bus_size_bridges(fk.root);
  pci_bus_assign_resources(fk.root);
  cap.stop();
  struct resource *mem = &bridge->resource[PCI_BRIDGE_RESOURCES + 1], *pref = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
  KT_EXPECT_TRUE(t, pref->flags & IORESOURCE_MEM_64);
  KT_EXPECT_EQ(t, resource_size(pref), 0x100000u);
  KT_EXPECT_EQ(t, resource_size(mem), 0x200000u);
  KT_EXPECT_TRUE(t, inside(&dev->resource[0], pref));
  KT_EXPECT_TRUE(t, inside(&dev->resource[2], mem));
  KT_EXPECT_TRUE(t, inside(&dev->resource[3], mem));
  KT_EXPECT_EQ(t, fake_read32(br, PCI_PREF_MEMORY_BASE) & 0xfff0fff0u, (pref->start >> 16) | (pref->end & 0xfff00000u));
  fake_pci_end(&fk);
}

// Each window-register write, to see their order.
struct reg_write {
  int where, size;
  u32 v;
};
reg_write writes[32];
int nwrites;
void record_write(struct fake_fn *, int where, int size, u32 v) {
  if (nwrites < 32) writes[nwrites++] = {where, size, v};
}

// The upper I/O dword is closed before the base and limit change, then set.
void t_io_upper_first(struct ktest *t) {
  fake_pci_begin(&fk);
  closed_bridge(0, PCI_DEVFN(1, 0), 1, 1);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *bridge = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0));
  struct resource *io = &bridge->resource[PCI_BRIDGE_RESOURCES];
  io->start = 0x2000;
  io->end = 0x2fff;
  io->flags = IORESOURCE_IO;
  nwrites = 0;
  fk.write_hook = record_write;
  cap.start();
  pci_program_bridge(bridge->subordinate);
  cap.stop();
  fk.write_hook = nullptr;
  KT_ASSERT_TRUE(t, nwrites >= 3);
  KT_EXPECT_EQ(t, writes[0].where, PCI_IO_BASE_UPPER16);
  KT_EXPECT_EQ(t, writes[0].v, 0x0000ffffu);
  KT_EXPECT_EQ(t, writes[1].where, PCI_IO_BASE);
  KT_EXPECT_EQ(t, writes[1].v, 0x2020u);
  KT_EXPECT_EQ(t, writes[2].where, PCI_IO_BASE_UPPER16);
  KT_EXPECT_EQ(t, writes[2].v, 0u);
  // The last write is the saved Bridge Control.
  KT_EXPECT_EQ(t, writes[nwrites - 1].where, PCI_BRIDGE_CONTROL);
  fake_pci_end(&fk);
}

// A chain of three bridges with a BAR larger than the whole root window:
// with reallocation on, depth 3 gives four tries; undecided, one try and
// the hint.
void t_realloc_tries(struct ktest *t) {
  struct {
    int setting;
    const char *first;
    const char *last;  // present or absent
    bool last_present;
  } cases[] = {
      {2, "max bus depth: 3 pci_try_num: 4", "No. 4 try to assign unassigned res", true},
      {-1, "Some PCI device resources are unassigned, try booting with pci=realloc", "No. 2 try", false},
  };
  int saved = pci_realloc_setting;
  for (auto &c : cases) {
    fake_pci_begin(&fk);
    closed_bridge(0, PCI_DEVFN(1, 0), 1, 3);
    closed_bridge(1, PCI_DEVFN(0, 0), 2, 3);
    closed_bridge(2, PCI_DEVFN(0, 0), 3, 3);
    struct fake_fn *fn = fake_fn_add(&fk, 3, PCI_DEVFN(0, 0), 0x8086, 0x100e, 0x020000, 0);
    fake_bar(fn, 0, 0x20000000u, 0, 0);
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    pci_realloc_setting = c.setting;
    cap.start();
    pci_assign_root_bus_resources(fk.root);
    cap.stop();
    pci_realloc_setting = saved;
    KT_EXPECT_TRUE(t, cap.has(c.first));
    KT_EXPECT_EQ(t, cap.has(c.last), c.last_present);
    KT_EXPECT_FALSE(t, cap.has("No. 5 try"));
    struct pci_dev *dev = fake_pci_dev(&fk, 3, 0);
    KT_EXPECT_TRUE(t, dev && !dev->resource[0].parent);
    fake_pci_end(&fk);
  }
}

// A firmware window too small for what is behind it: the retry releases
// the leaf bridge's window and sizes it again.
void t_realloc_grows_window(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *br = closed_bridge(0, PCI_DEVFN(1, 0), 1, 1);
  fake_poke(br, PCI_MEMORY_BASE, 2, 0xe010);
  fake_poke(br, PCI_MEMORY_LIMIT, 2, 0xe010);
  struct fake_fn *fn = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x8086, 0x100e, 0x020000, 0);
  fake_bar(fn, 0, 0x200000, 0, 0);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *bridge = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)), *dev = fake_pci_dev(&fk, 1, 0);
  struct resource *mem = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
  KT_ASSERT_EQ(t, pci_claim_resource(bridge, PCI_BRIDGE_RESOURCES + 1), 0);
  int saved = pci_realloc_setting;
  pci_realloc_setting = 2;
  cap.start();
  pci_assign_root_bus_resources(fk.root);
  cap.stop();
  pci_realloc_setting = saved;
  KT_EXPECT_TRUE(t, cap.has("max bus depth: 1 pci_try_num: 2"));
  KT_EXPECT_TRUE(t, cap.has("resource 14 [mem 0xe0100000-0xe01fffff] released"));
  KT_EXPECT_GE(t, resource_size(mem), 0x200000u);
  KT_EXPECT_TRUE(t, inside(&dev->resource[0], mem));
  KT_EXPECT_EQ(t, fake_read32(br, PCI_MEMORY_BASE), (mem->start >> 16) | (mem->end & 0xfff00000u));
  fake_pci_end(&fk);
}

// A CardBus bridge gets two 256-byte I/O windows and its memory windows:
// one prefetchable and one plain of 64 MiB, or, when memory 0 cannot be
// made prefetchable, one plain window of 128 MiB.
void t_cardbus_windows(struct ktest *t) {
  struct {
    bool prefetch_sticks;
    resource_size_t mem0, mem1;
  } cases[] = {{true, 64u << 20, 64u << 20}, {false, 0, 128u << 20}};
  for (auto &c : cases) {
    fake_pci_begin(&fk);
    struct fake_fn *cb = fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x104c, 0xac56, 0x060700, 2);
    fake_bridge_buses(cb, 0, 1, 1);
    if (!c.prefetch_sticks) fake_set_wmask(cb, 0x3c, ~((u32)PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 << 16));
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    struct pci_dev *bridge = fake_pci_dev(&fk, 0, PCI_DEVFN(2, 0));
    KT_ASSERT_TRUE(t, bridge && bridge->subordinate);
    cap.start();
    pci_bus_size_bridges(fk.root);
    pci_bus_assign_resources(fk.root);
    cap.stop();
    struct resource *w = &bridge->resource[PCI_BRIDGE_RESOURCES];
    for (int i = 0; i < 2; i++) {
      KT_EXPECT_TRUE(t, w[i].flags & IORESOURCE_IO);
      KT_EXPECT_EQ(t, resource_size(&w[i]), 256u);
      KT_EXPECT_TRUE(t, w[i].parent == &fk.io_window);
    }
    KT_EXPECT_EQ(t, (bool)(w[2].flags & IORESOURCE_MEM), c.mem0 != 0);
    if (c.mem0) {
      KT_EXPECT_TRUE(t, w[2].flags & IORESOURCE_PREFETCH);
      KT_EXPECT_EQ(t, resource_size(&w[2]), c.mem0);
    }
    KT_EXPECT_TRUE(t, w[3].flags & IORESOURCE_MEM);
    KT_EXPECT_FALSE(t, w[3].flags & IORESOURCE_PREFETCH);
    KT_EXPECT_EQ(t, resource_size(&w[3]), c.mem1);
    KT_EXPECT_TRUE(t, w[3].parent == &fk.mem_window);
    // Memory 1 as the bridge decodes it.
    KT_EXPECT_EQ(t, fake_read32(cb, PCI_CB_MEMORY_BASE_1), w[3].start);
    KT_EXPECT_EQ(t, fake_read32(cb, PCI_CB_MEMORY_LIMIT_1), w[3].end);
    KT_EXPECT_EQ(t, fake_read32(cb, PCI_CB_IO_BASE_0), w[0].start);
    KT_EXPECT_TRUE(t, cap.has("CardBus bridge to [bus 01"));
    fake_pci_end(&fk);
  }
}

// A PCI Express port with the slot's hot-plug capability.
struct fake_fn *port(u8 bus, u8 devfn, int type, bool hotplug, u8 secondary, u8 subordinate) {
  struct fake_fn *br = closed_bridge(bus, devfn, secondary, subordinate);
  u8 pos = fake_pcie_cap(br, type, hotplug, 2);
  if (hotplug) fake_poke(br, pos + PCI_EXP_SLTCAP, 4, PCI_EXP_SLTCAP_HPC);
  return br;
}

// The spare space of a hot-plug root port goes through the switch's
// upstream port (the only bridge on its bus: all of it) to the two
// hot-plug downstream ports below, half each.
void t_hotplug_spare_space(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *rp = port(0, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, true, 1, 4);
  fake_poke(rp, PCI_IO_BASE, 1, 0x20);
  fake_poke(rp, PCI_IO_LIMIT, 1, 0x30);
  fake_poke(rp, PCI_MEMORY_BASE, 2, 0xe000);
  fake_poke(rp, PCI_MEMORY_LIMIT, 2, 0xe3f0);
  fake_poke(rp, PCI_PREF_MEMORY_BASE, 2, 0xe400);
  fake_poke(rp, PCI_PREF_MEMORY_LIMIT, 2, 0xe7f0);
  port(1, PCI_DEVFN(0, 0), PCI_EXP_TYPE_UPSTREAM, false, 2, 4);
  port(2, PCI_DEVFN(0, 0), PCI_EXP_TYPE_DOWNSTREAM, true, 3, 3);
  port(2, PCI_DEVFN(1, 0), PCI_EXP_TYPE_DOWNSTREAM, true, 4, 4);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *root = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)), *up = fake_pci_dev(&fk, 1, 0);
  struct pci_dev *d0 = fake_pci_dev(&fk, 2, PCI_DEVFN(0, 0)), *d1 = fake_pci_dev(&fk, 2, PCI_DEVFN(1, 0));
  KT_ASSERT_TRUE(t, root && up && d0 && d1);
  KT_EXPECT_TRUE(t, root->hotplug_bridge && d0->hotplug_bridge && d1->hotplug_bridge);
  KT_EXPECT_FALSE(t, up->hotplug_bridge);
  for (int i = 0; i < 3; i++) KT_ASSERT_EQ(t, pci_claim_resource(root, PCI_BRIDGE_RESOURCES + i), 0);
  cap.start();
  pci_assign_unassigned_bridge_resources(root);
  cap.stop();
  struct {
    int k;
    resource_size_t whole;
  } kinds[] = {{0, 0x2000}, {1, 64u << 20}, {2, 64u << 20}};
  for (auto &k : kinds) {
    struct resource *rw = &root->resource[PCI_BRIDGE_RESOURCES + k.k], *uw = &up->resource[PCI_BRIDGE_RESOURCES + k.k];
    struct resource *w0 = &d0->resource[PCI_BRIDGE_RESOURCES + k.k], *w1 = &d1->resource[PCI_BRIDGE_RESOURCES + k.k];
    KT_EXPECT_EQ(t, resource_size(uw), k.whole);
    KT_EXPECT_TRUE(t, inside(uw, rw));
    KT_EXPECT_EQ(t, resource_size(w0), k.whole / 2);
    KT_EXPECT_EQ(t, resource_size(w1), k.whole / 2);
    KT_EXPECT_TRUE(t, inside(w0, uw));
    KT_EXPECT_TRUE(t, inside(w1, uw));
  }
  KT_EXPECT_FALSE(t, cap.has("failed to assign"));
  fake_pci_end(&fk);
}

// Growing the window above a BAR that became larger: it is released,
// sized again and placed; when the new size fits nowhere the old window
// comes back where it was; a kind no window has gives -ENOENT.
void t_rebuild_windows(struct ktest *t) {
  struct {
    u32 bar_size;
    unsigned long kind;
    int rc;
  } cases[] = {
      {0x200000, IORESOURCE_MEM, 0},
      {0x20000000, IORESOURCE_MEM, -ENOSPC},
      {0x200000, IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64, -ENOENT},
  };
  for (auto &c : cases) {
    fake_pci_begin(&fk);
    struct fake_fn *br = closed_bridge(0, PCI_DEVFN(1, 0), 1, 1);
    fake_poke(br, PCI_MEMORY_BASE, 2, 0xe010);
    fake_poke(br, PCI_MEMORY_LIMIT, 2, 0xe010);
    struct fake_fn *fn = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x8086, 0x100e, 0x020000, 0);
    fake_bar(fn, 0, c.bar_size, 0, 0);
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    struct pci_dev *bridge = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)), *dev = fake_pci_dev(&fk, 1, 0);
    struct resource *mem = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
    KT_ASSERT_EQ(t, pci_claim_resource(bridge, PCI_BRIDGE_RESOURCES + 1), 0);
    cap.start();
    int rc = pci_rebuild_bridge_windows(bridge, c.kind);
    cap.stop();
    KT_EXPECT_EQ(t, rc, c.rc);
    if (rc == 0) {
      KT_EXPECT_TRUE(t, cap.has("BAR 14: releasing [mem 0xe0100000-0xe01fffff]"));
      KT_EXPECT_GE(t, resource_size(mem), (resource_size_t)c.bar_size);
      KT_EXPECT_TRUE(t, inside(&dev->resource[0], mem));
    } else {
      // As before: the old range, claimed, and in the bridge.
      KT_EXPECT_EQ(t, mem->start, 0xe0100000u);
      KT_EXPECT_EQ(t, mem->end, 0xe01fffffu);
      KT_EXPECT_TRUE(t, mem->parent == &fk.mem_window);
      KT_EXPECT_FALSE(t, dev->resource[0].parent);
    }
    KT_EXPECT_EQ(t, fake_read32(br, PCI_MEMORY_BASE), (mem->start >> 16) | (mem->end & 0xfff00000u));
    fake_pci_end(&fk);
  }
}

// A resizable BAR takes a size its capability lists, and the window above
// it grows to hold it; a size code the capability does not list (one
// beyond the 5-bit field among them), decoding left on, a placed BAR, a
// host bridge that keeps firmware's layout, or no capability are refused
// with the BAR's size control left as it was.
void t_resize_bar(struct ktest *t) {
  struct {
    u32 sizes;  // the capability's size bits (bit 4: 1 MiB, bit 5: 2 MiB ...)
    int code;
    bool decoding, placed, keep_firmware;
    int rc;
  } cases[] = {
      {0x30, 1, false, false, false, 0},
      {0x30, 2, false, false, false, -EINVAL},
      {0x1010, 40, false, false, false, -EINVAL},
      {0x30, 1, true, false, false, -EBUSY},
      {0x30, 1, false, true, false, -EBUSY},
      {0x30, 1, false, false, true, -ENOTSUPP},
      {0, 0, false, false, false, -ENOTSUPP},
  };
  for (auto &c : cases) {
    fake_pci_begin(&fk);
    struct fake_fn *br = port(0, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, false, 1, 1);
    fake_poke(br, PCI_MEMORY_BASE, 2, 0xe010);
    fake_poke(br, PCI_MEMORY_LIMIT, 2, 0xe010);
    struct fake_fn *fn = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x8086, 0x100e, 0x020000, 0);
    fake_bar(fn, 0, 0x100000, 0, 0);
    fake_pcie_cap(fn, PCI_EXP_TYPE_ENDPOINT, false, 2);
    u16 rebar = fake_ext_cap(fn, PCI_EXT_CAP_ID_REBAR, 1, 12);
    fake_write32(fn, rebar + 4, c.sizes);
    fake_write32(fn, rebar + 8, 1u << 5);  // one entry, BAR 0, 1 MiB now
    if (c.decoding) fake_poke(fn, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    struct pci_dev *bridge = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)), *dev = fake_pci_dev(&fk, 1, 0);
    KT_ASSERT_TRUE(t, bridge && dev);
    KT_ASSERT_EQ(t, pci_claim_resource(bridge, PCI_BRIDGE_RESOURCES + 1), 0);
    struct resource *bar = &dev->resource[0], *mem = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
    if (c.placed) {
      KT_ASSERT_EQ(t, pci_assign_resource(dev, 0), 0);
    } else {
      bar->flags |= IORESOURCE_UNSET;
    }
    struct pci_host_bridge *host = pci_find_host_bridge(fk.root);
    if (c.keep_firmware) host->keep_firmware_config = 1;
    cap.start();
    int rc = pci_resize_resource(dev, 0, c.code);
    cap.stop();
    host->keep_firmware_config = 0;
    KT_EXPECT_EQ(t, rc, c.rc);
    u32 ctrl = fake_read32(fn, rebar + 8);
    if (rc == 0) {
      KT_EXPECT_EQ(t, ctrl, (1u << 5) | (1u << 8));
      KT_EXPECT_EQ(t, resource_size(bar), (resource_size_t)0x200000);
      KT_EXPECT_GE(t, resource_size(mem), (resource_size_t)0x200000);
      KT_EXPECT_TRUE(t, inside(bar, mem));
    } else {
      KT_EXPECT_EQ(t, ctrl, 1u << 5);
      KT_EXPECT_EQ(t, resource_size(bar), (resource_size_t)0x100000);
    }
    fake_pci_end(&fk);
  }
}

// Firmware's layout claimed as it is (probe-only): a bridge window that
// reaches out of its parent's is clipped, written back and claimed, and
// the BAR inside it is claimed there.
void t_claim_firmware_layout(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *br = closed_bridge(0, PCI_DEVFN(1, 0), 1, 1);
  fake_poke(br, PCI_MEMORY_BASE, 2, 0xdff0);
  fake_poke(br, PCI_MEMORY_LIMIT, 2, 0xe000);
  struct fake_fn *fn = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x8086, 0x100e, 0x020000, 0);
  fake_bar(fn, 0, 0x1000, 0, 0xe0000000u);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *bridge = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)), *dev = fake_pci_dev(&fk, 1, 0);
  struct resource *mem = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
  cap.start();
  pci_bus_claim_resources(fk.root);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("[mem 0xdff00000-0xe00fffff] clipped to [mem 0xe0000000-0xe00fffff]"));
  KT_EXPECT_EQ(t, mem->start, 0xe0000000u);
  KT_EXPECT_TRUE(t, mem->parent == &fk.mem_window);
  KT_EXPECT_EQ(t, fake_read32(br, PCI_MEMORY_BASE), 0xe000e000u);
  KT_EXPECT_TRUE(t, dev->resource[0].parent == mem);
  fake_pci_end(&fk);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_window_sizes),
    KTEST_CASE(t_prefetchable_split),
    KTEST_CASE(t_rebuild_windows),
    KTEST_CASE(t_resize_bar),
    KTEST_CASE(t_claim_firmware_layout),
    KTEST_CASE(t_cardbus_windows),
    KTEST_CASE(t_hotplug_spare_space),
    KTEST_CASE(t_io_upper_first),
    KTEST_CASE(t_realloc_tries),
    KTEST_CASE(t_realloc_grows_window),
};

} // namespace

KTEST_SUITE(pci_setup_bus, cases);
