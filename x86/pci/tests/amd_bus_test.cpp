// The root buses of an AMD northbridge read from a stand-in processor: the
// memory windows of a node cut around the family-10h configuration range
// (below, above, across, inside it, past 4 GiB, with a touching window, and
// with no range), the free memory left to the default node (also when top
// of memory reads 0), and the lines logged for each window.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/list.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/processor.h"
#include "../../kernel/cpu/probe.h"

namespace {

ktest_capture_buffer<4096> cap;

struct range {
  u64 start, end;  // end 0: none
};

// Node 1's windows (up to two base/limit pairs) on a northbridge that has
// two root buses: node 0 link 0 (buses 00-3f, the default) and node 1
// link 0 (40-ff).  Top of memory is 2 GiB; the configuration range, when
// there is one, is [e0000000, efffffff].
struct mmio_case {
  const char *name;
  bool mmconf;
  range window[2];
  const char *line;   // logged for the first window
  range node1[2];     // node 1's memory windows afterwards
  range free_mem[3];  // the default node's memory windows (the free memory)
  bool tom_zero;      // top of memory reads 0 instead of 2 GiB
};

const mmio_case cases[] = {
    {"below", true, {{0xc0000000, 0xcfffffff}}, "node 1 link 0: mmio [c0000000, cfffffff]\n",
     {{0xc0000000, 0xcfffffff}},
     {{0x80000000, 0xbfffffff}, {0xd0000000, 0xdfffffff}, {0xf0000000, 0xffffffff}}},
    {"above", true, {{0xf0000000, 0xf7ffffff}}, "node 1 link 0: mmio [f0000000, f7ffffff]\n",
     {{0xf0000000, 0xf7ffffff}}, {{0x80000000, 0xdfffffff}, {0xf8000000, 0xffffffff}}},
    {"across", true, {{0xd0000000, 0xf7ffffff}},
     "node 1 link 0: mmio [d0000000, f7ffffff] ==> [d0000000, dfffffff] and [f0000000, f7ffffff]\n",
     {{0xd0000000, 0xdfffffff}, {0xf0000000, 0xf7ffffff}}, {{0x80000000, 0xcfffffff}, {0xf8000000, 0xffffffff}}},
    {"low end", true, {{0xd0000000, 0xe7ffffff}},
     "node 1 link 0: mmio [d0000000, e7ffffff] ==> [d0000000, dfffffff]\n", {{0xd0000000, 0xdfffffff}},
     {{0x80000000, 0xcfffffff}, {0xf0000000, 0xffffffff}}},
    {"high end", true, {{0xe8000000, 0xf7ffffff}},
     "node 1 link 0: mmio [e8000000, f7ffffff] ==> [f0000000, f7ffffff]\n", {{0xf0000000, 0xf7ffffff}},
     {{0x80000000, 0xdfffffff}, {0xf8000000, 0xffffffff}}},
    {"inside", true, {{0xe4000000, 0xe7ffffff}}, "node 1 link 0: mmio [e4000000, e7ffffff] ==> none\n", {},
     {{0x80000000, 0xdfffffff}, {0xf0000000, 0xffffffff}}},
    {"exactly", true, {{0xe0000000, 0xefffffff}}, "node 1 link 0: mmio [e0000000, efffffff] ==> none\n", {},
     {{0x80000000, 0xdfffffff}, {0xf0000000, 0xffffffff}}},
    {"past 4 GiB", true, {{0xd0000000, 0x10fffffff}},
     "node 1 link 0: mmio [d0000000, 10fffffff] ==> [d0000000, dfffffff] and [f0000000, 10fffffff]\n",
     {{0xd0000000, 0xdfffffff}, {0xf0000000, 0xffffffff}}, {{0x80000000, 0xcfffffff}}},
    {"touching", true, {{0xd0000000, 0xf7ffffff}, {0xf8000000, 0xfbffffff}},
     "node 1 link 0: mmio [d0000000, f7ffffff] ==> [d0000000, dfffffff] and [f0000000, f7ffffff]\n",
     {{0xd0000000, 0xdfffffff}, {0xf0000000, 0xfbffffff}}, {{0x80000000, 0xcfffffff}, {0xfc000000, 0xffffffff}}},
    {"no range, inside", false, {{0xe4000000, 0xe7ffffff}}, "node 1 link 0: mmio [e4000000, e7ffffff]\n",
     {{0xe4000000, 0xe7ffffff}}, {{0x80000000, 0xe3ffffff}, {0xe8000000, 0xffffffff}}},
    {"no range, across", false, {{0xd0000000, 0xf7ffffff}}, "node 1 link 0: mmio [d0000000, f7ffffff]\n",
     {{0xd0000000, 0xf7ffffff}}, {{0x80000000, 0xcfffffff}, {0xf8000000, 0xffffffff}}},
    // An empty [0, TOM) takes nothing from the free memory.
    {"top of memory 0", false, {{0xd0000000, 0xdfffffff}}, "node 1 link 0: mmio [d0000000, dfffffff]\n",
     {{0xd0000000, 0xdfffffff}}, {{0, 0xcfffffff}, {0xe0000000, 0xffffffff}}, true},
};

// The northbridge's registers for one case: device 1022:1200 at 0:18, its
// bus ranges, default node and link, no I/O windows, and node 1's memory
// windows in the first pairs.
unsigned int northbridge_regs(const mmio_case &c, struct probe_pci_reg *regs) {
  unsigned int n = 0;
  auto reg = [&](u8 fn, u16 offset, u32 value) { regs[n++] = {0, 0x18, fn, offset, value}; };
  reg(0, PCI_VENDOR_ID, 0x12001022);
  reg(0, 0x60, 0);
  reg(0, 0x64, 0);
  reg(1, 0xe0, 0x3f000003);
  reg(1, 0xe4, 0xff400013);
  reg(1, 0xe8, 0);
  reg(1, 0xec, 0);
  for (u16 off = 0xc0; off <= 0xdc; off += 4) reg(1, off, 0);
  for (unsigned int i = 0; i < 8; i++) {
    const range *w = i < 2 && c.window[i].end ? &c.window[i] : nullptr;
    reg(1, (u16)(0x80 + 8 * i), w ? (u32)(w->start >> 8) | 3 : 0);
    reg(1, (u16)(0x84 + 8 * i), w ? ((u32)(w->end >> 8) & 0xffffff00u) | 1 : 0);
  }
  return n;
}

struct root_bus_info *record(int node) {
  struct root_bus_info *info;
  list_for_each_entry(info, &root_bus_infos, list) if (info->node == node && info->link == 0) return info;
  return nullptr;
}

// True when the record's memory windows are exactly `want` (in any order).
bool mem_windows_are(struct root_bus_info *info, const range *want, unsigned int nwant) {
  unsigned int wanted = 0, seen = 0;
  for (unsigned int i = 0; i < nwant; i++) wanted += want[i].end ? 1 : 0;
  struct resource_list_entry *w;
  list_for_each_entry(w, &info->windows, node) {
    if (w->res->flags != IORESOURCE_MEM) continue;
    bool found = false;
    for (unsigned int i = 0; i < nwant && !found; i++)
      found = want[i].end && w->res->start == want[i].start && w->res->end == want[i].end;
    if (!found) return false;
    seen++;
  }
  return seen == wanted;
}

bool io_window_is_whole(struct root_bus_info *info) {
  struct resource_list_entry *w;
  list_for_each_entry(w, &info->windows, node) {
    if (w->res->flags == IORESOURCE_IO) return w->res->start == 0 && w->res->end == 0xffff;
  }
  return false;
}

void free_records(void) {
  while (!list_empty(&root_bus_infos)) {
    struct root_bus_info *info = list_first_entry(&root_bus_infos, struct root_bus_info, list);
    list_del(&info->list);
    pci_free_resource_list(&info->windows);
    kfree(info);
  }
}

void t_mmio_windows(struct ktest *t) {
  LIST_HEAD(saved);
  list_splice_init(&root_bus_infos, &saved);
  const u8 vendor = boot_cpu_data.vendor, family = boot_cpu_data.family;
  boot_cpu_data.vendor = X86_VENDOR_AMD;
  boot_cpu_data.family = 0x10;
  const int level = console_loglevel;
  for (const mmio_case &c : cases) {
    static struct probe_pci_reg regs[40];
    struct probe_msr msrs[] = {
        {0xc001001a, c.tom_zero ? 0 : 0x80000000ULL, true, 0},
        {0xc0010010, 0, true, 0},
        {0xc0010058, c.mmconf ? 0xe0000000ULL | (8 << 2) | 1 : 0, true, 0},
    };
    struct probe_table tab = {};
    tab.pci = regs;
    tab.npci = northbridge_regs(c, regs);
    tab.msrs = msrs;
    tab.nmsrs = 3;
    struct probe_table *old = cpu_probe_install(&tab);
    console_loglevel = 8;  // the windows are logged at debug level
    cap.start();
    int ret = early_root_info_init();
    cap.stop();
    console_loglevel = level;
    cpu_probe_install(old);
    struct root_bus_info *def = record(0), *node1 = record(1);
    bool ok = KT_EXPECT_EQ(t, ret, 0);
    ok &= KT_EXPECT_TRUE(t, def && node1);
    if (def && node1) {
      ok &= KT_EXPECT_TRUE(t, cap.has(c.line));
      ok &= KT_EXPECT_TRUE(t, cap.has(c.tom_zero ? "TOM: 0000000000000000 aka 0M\n" : "TOM: 0000000080000000 aka 2048M\n"));
      ok &= KT_EXPECT_EQ(t, cap.has("Fam 10h mmconf [mem 0xe0000000-0xefffffff]\n"), c.mmconf);
      ok &= KT_EXPECT_EQ(t, cap.count(": mmio ["), c.window[1].end ? 2u : 1u);
      ok &= KT_EXPECT_TRUE(t, mem_windows_are(node1, c.node1, 2));
      ok &= KT_EXPECT_TRUE(t, mem_windows_are(def, c.free_mem, 3));
      ok &= KT_EXPECT_TRUE(t, io_window_is_whole(def));
    }
    if (!ok) ktest_note("case %s: %s", c.name, cap.buf);
    free_records();
  }
  boot_cpu_data.vendor = vendor;
  boot_cpu_data.family = family;
  list_splice(&saved, &root_bus_infos);
}

const struct ktest_case amd_bus_cases[] = {
    KTEST_CASE(t_mmio_windows),
};

}  // namespace

KTEST_SUITE(amd_bus, amd_bus_cases);
