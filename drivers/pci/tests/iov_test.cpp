// SR-IOV and ATS on a register model of a physical function: VF BAR sizing,
// the enable rules of InitialVFs, TotalVFs and VF Migration, VFs added and
// removed on the PF's bus and on a bus of their own, VF BARs placed and
// kept while enabled, restoring after a reset, the "sriov_numvfs" file with
// a driver using the simple configure call, and ATS enabling.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "fake_pci.h"
#include "../pci_internal.h"

namespace {

// Runs the kernel's SR-IOV and ATS code against registers in memory and checks return codes, the
// pci_dev records and the raw capability contents. The SR-IOV cases describe a PF as a pf_shape;
// scan_pf builds and scans it, and writes to its control register then make its VFs appear or
// vanish through iov_on_write. Enabling succeeds only once pci_assign_resource has placed the VF
// BAR. The hierarchy, the model and the capture buffer are shared by the cases, so these cannot
// run side by side. The ATS case needs no scan and works on bare device records.
struct fake_pci fk;
ktest_capture_buffer<8192> cap;

constexpr u16 PF_VENDOR = 0x1b36, PF_DEVICE = 0x0077, VF_DEVICE = 0x0078;

// The PF of the model: its SR-IOV capability, and the VFs that answer while
// VF Enable is set.
struct iov_model {
  struct fake_fn *pf;
  // Offset of the SR-IOV capability in the PF's configuration space; the registers below are
  // addressed relative to it.
  u16 cap;
  // The hierarchy owns these functions; only the first nvfs entries are set.
  struct fake_fn *vfs[8];
  int nvfs;
};
iov_model model;

// Called after the write has been merged into the registers. Only a write that starts at the
// control register counts, so NumVFs must be written before VF Enable: with NumVFs 2, setting VF
// Enable makes vfs[0] and vfs[1] answer, and clearing it hides them all.
void iov_on_write(struct fake_fn *fn, int where, int) {
  iov_model *m = (iov_model *)fn->model;
  if (where != m->cap + PCI_SRIOV_CTRL) return;
  bool on = fake_read32(fn, m->cap + PCI_SRIOV_CTRL) & PCI_SRIOV_CTRL_VFE;
  u16 num = (u16)fake_read32(fn, m->cap + PCI_SRIOV_NUM_VF);
  for (int i = 0; i < m->nvfs; i++) m->vfs[i]->present = on && i < num;
}

// What a case can vary in the PF and its VFs; make_pf turns it into register contents.
struct pf_shape {
  u16 initial, total;
  // Sets the VF Migration capability bit, with which InitialVFs may be lower than TotalVFs.
  bool migration;
  u32 vf_bar_size;   // BAR 0 of each VF (32-bit memory)
  // VF i answers at pf_devfn + offset + stride * i, counted across buses.
  u16 offset, stride;
  u8 pf_devfn;
};

// A PCI Express endpoint PF on bus 0 with the SR-IOV capability, and its
// VFs (absent until enabled).
struct fake_fn *make_pf(const pf_shape &s) {
  // Forgets the previous case's functions, which its hierarchy has already freed.
  memset(&model, 0, sizeof(model));
  struct fake_fn *pf = fake_fn_add(&fk, 0, s.pf_devfn, PF_VENDOR, PF_DEVICE, 0x010802, 0);
  fake_pcie_cap(pf, PCI_EXP_TYPE_ENDPOINT, false, 2);
  u16 c = fake_ext_cap(pf, PCI_EXT_CAP_ID_SRIOV, 1, 0x40);
  model.pf = pf;
  model.cap = c;
  fake_write32(pf, c + PCI_SRIOV_CAP, s.migration ? PCI_SRIOV_CAP_VFM : 0);
  fake_set_wmask(pf, c + PCI_SRIOV_CAP, 0);
  // TotalVFs goes in the upper half, InitialVFs in the lower; the zero write mask then makes both
  // read-only, as for the other fixed registers here.
  fake_write32(pf, c + PCI_SRIOV_INITIAL_VF, (u32)s.total << 16 | s.initial);
  fake_set_wmask(pf, c + PCI_SRIOV_INITIAL_VF, 0);
  fake_write32(pf, c + PCI_SRIOV_NUM_VF, (u32)s.pf_devfn << 16);  // function link: the PF itself
  // Only NumVFs is writable; the function link in the upper half keeps its value.
  fake_set_wmask(pf, c + PCI_SRIOV_NUM_VF, 0xffff);
  fake_write32(pf, c + PCI_SRIOV_VF_OFFSET, (u32)s.stride << 16 | s.offset);
  fake_set_wmask(pf, c + PCI_SRIOV_VF_OFFSET, 0);
  // The VF device id is the upper half of this dword, where the core must take it from, since the
  // VFs' own ids read as all ones.
  fake_write32(pf, c + 0x18, (u32)VF_DEVICE << 16);
  fake_set_wmask(pf, c + 0x18, 0);
  fake_write32(pf, c + PCI_SRIOV_SUP_PGSIZE, 0x553);  // 4K, 8K, 64K, ...: the system page size is 4K
  fake_set_wmask(pf, c + PCI_SRIOV_SUP_PGSIZE, 0);
  // A VF BAR that takes no writes reads back 0 when sized and so counts as unimplemented. Only BAR
  // 0 gets a size mask: 0x4000 bytes give 0xffffc000.
  for (int i = 0; i < 6; i++) fake_set_wmask(pf, c + PCI_SRIOV_BAR + 4 * i, 0);
  if (s.vf_bar_size) fake_set_wmask(pf, c + PCI_SRIOV_BAR, ~(s.vf_bar_size - 1) & ~0xfu);
  pf->model = &model;
  pf->on_write = iov_on_write;
  for (int i = 0; i < s.total && i < 8; i++) {
    // The sum is a routing id, bus in the high byte and devfn in the low one: devfn 0 with offset
    // 0x100 gives 0x100, which is bus 1, devfn 0.
    unsigned int r = s.pf_devfn + s.offset + (unsigned int)s.stride * (unsigned int)i;
    // VF ids read as all ones; VF 0's class is what every VF gets.
    struct fake_fn *vf = fake_fn_add(&fk, (u8)(r >> 8), (u8)r, 0xffff, 0xffff, i ? 0x0c0330 : 0x010802, 0);
    fake_pcie_cap(vf, PCI_EXP_TYPE_ENDPOINT, false, 2);
    // fake_fn_add makes functions present, so the VF is hidden here to keep the first scan from
    // finding it as an ordinary device.
    vf->present = false;
    model.vfs[model.nvfs++] = vf;
  }
  return pf;
}

// Starts a fresh hierarchy and returns the scanned PF, or null. The VF BAR is still unplaced at
// this point; cases that enable VFs assign it themselves.
struct pci_dev *scan_pf(const pf_shape &s) {
  fake_pci_begin(&fk);
  make_pf(s);
  struct pci_bus *root = fake_pci_scan(&fk, 0, false);
  if (!root) return nullptr;
  pci_bus_add_devices(root);
  return fake_pci_dev(&fk, 0, s.pf_devfn);
}

// Two VFs of 16 KiB each at devfns 01.1 and 01.2, right after the PF at 01.0.
const pf_shape plain = {2, 2, false, 0x4000, 1, 1, PCI_DEVFN(1, 0)};

void t_init_and_bar_size(struct ktest *t) {
  struct init_case {
    u32 vf_bar_size;
    u16 total;
    bool is_pf;
  };
  // A VF BAR smaller than the 4 KiB page (0x800) or a TotalVFs of 0 leaves the function without
  // SR-IOV.
  const init_case cases[] = {{0x4000, 2, true}, {0x1000, 2, true}, {0x800, 2, false}, {0x4000, 0, false}};
  for (const init_case &c : cases) {
    pf_shape s = plain;
    s.vf_bar_size = c.vf_bar_size;
    s.total = s.initial = c.total;
    cap.start();
    struct pci_dev *pf = scan_pf(s);
    cap.stop();
    if (!KT_EXPECT_TRUE(t, pf != nullptr)) continue;
    KT_EXPECT_EQ(t, pf->is_pf, c.is_pf);
    if (c.is_pf) {
      // The PF's resource covers the BARs of all VFs together: 0x4000 for each of 2 VFs is 0x8000.
      KT_EXPECT_EQ(t, resource_size(&pf->resource[PCI_IOV_RESOURCES]), (resource_size_t)c.vf_bar_size * c.total);
      KT_EXPECT_EQ(t, pci_sriov_get_totalvfs(pf), c.total);
      KT_EXPECT_EQ(t, pf->pf_state->vf_device, VF_DEVICE);
      // Bit 0 selects 4 KiB pages, which the supported-sizes register offers.
      KT_EXPECT_EQ(t, fake_read32(model.pf, model.cap + PCI_SRIOV_SYS_PGSIZE), 1u);
      KT_EXPECT_TRUE(t, cap.has("VF(n) BAR0 space: [mem"));
    } else {
      // Nothing of SR-IOV is left behind.
      for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++) KT_EXPECT_EQ(t, pf->resource[i].flags, 0ul);
      KT_EXPECT_EQ(t, pci_num_vf(pf), 0);
      // A function that did not become a PF refuses with -ENOSYS, whatever its registers hold.
      KT_EXPECT_EQ(t, pci_enable_sriov(pf, 1), -ENOSYS);
    }
    fake_pci_end(&fk);
  }
}

void t_enable_rules(struct ktest *t) {
  struct rule_case {
    u16 initial, total;
    bool migration;
    int nr;
    int expect;
  };
  // In order: InitialVFs below TotalVFs without migration; InitialVFs above TotalVFs; more VFs
  // asked for than TotalVFs; 6 VFs with only 4 initial ones, allowed by migration; and a plain 6
  // of 8.
  const rule_case cases[] = {
      {4, 8, false, 1, -EIO},    {9, 8, true, 1, -EIO},   {8, 8, false, 9, -EINVAL},
      {4, 8, true, 6, 0},        {8, 8, false, 6, 0},
  };
  for (const rule_case &c : cases) {
    pf_shape s = {c.initial, c.total, c.migration, 0x1000, 1, 1, PCI_DEVFN(1, 0)};
    struct pci_dev *pf = scan_pf(s);
    if (!KT_EXPECT_TRUE(t, pf != nullptr && pf->is_pf)) continue;
    // Not placed yet: no VF can decode.
    cap.start();
    // The InitialVFs check comes before the resource check, so a bad capability gives -EIO even
    // while the BAR is unplaced; the other rows get as far as -ENOMEM.
    int pre = c.expect == -EIO ? -EIO : -ENOMEM;
    KT_EXPECT_EQ(t, pci_enable_sriov(pf, 1), pre);
    cap.stop();
    if (pre == -ENOMEM) KT_EXPECT_TRUE(t, cap.has("not enough MMIO resources for SR-IOV"));
    KT_ASSERT_EQ(t, pci_assign_resource(pf, PCI_IOV_RESOURCES), 0);
    int rc = pci_enable_sriov(pf, c.nr);
    KT_EXPECT_EQ(t, rc, c.expect);
    u16 numvfs = (u16)fake_read32(model.pf, model.cap + PCI_SRIOV_NUM_VF);
    u16 ctrl = (u16)fake_read32(model.pf, model.cap + PCI_SRIOV_CTRL);
    if (rc == 0) {
      KT_EXPECT_EQ(t, pci_num_vf(pf), c.nr);
      KT_EXPECT_EQ(t, numvfs, c.nr);
      KT_EXPECT_EQ(t, ctrl & (PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE), PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
      // VFs are added up to InitialVFs.
      KT_EXPECT_EQ(t, pf->pf_state->initial_vfs, c.nr < c.initial ? c.nr : c.initial);
      // The number of VFs cannot be changed while some are enabled; they have to be disabled
      // first.
      KT_EXPECT_EQ(t, pci_enable_sriov(pf, 1), -EINVAL);
      pci_disable_sriov(pf);
      // Read again after disabling, so that the checks below serve both the failed rows and the
      // enabled ones.
      numvfs = (u16)fake_read32(model.pf, model.cap + PCI_SRIOV_NUM_VF);
      ctrl = (u16)fake_read32(model.pf, model.cap + PCI_SRIOV_CTRL);
    }
    // Failed or disabled: VF Enable clear and NumVFs 0.
    KT_EXPECT_EQ(t, numvfs, 0);
    KT_EXPECT_EQ(t, ctrl & PCI_SRIOV_CTRL_VFE, 0);
    KT_EXPECT_EQ(t, pci_num_vf(pf), 0);
    fake_pci_end(&fk);
  }
}

void t_vf_lifecycle(struct ktest *t) {
  struct pci_dev *pf = scan_pf(plain);
  KT_ASSERT_TRUE(t, pf != nullptr && pf->is_pf);
  KT_ASSERT_EQ(t, pci_assign_resource(pf, PCI_IOV_RESOURCES), 0);
  struct resource *iov_bar = &pf->resource[PCI_IOV_RESOURCES];
  // The placement reached the VF BAR register, aligned to one VF's share.
  KT_EXPECT_EQ(t, fake_read32(model.pf, model.cap + PCI_SRIOV_BAR), (u32)iov_bar->start);
  // The 0x8000-byte window needs only the 0x4000 alignment of a single VF's BAR, not that of its
  // full size.
  KT_EXPECT_EQ(t, iov_bar->start & 0x3fff, 0u);
  KT_ASSERT_EQ(t, pci_enable_sriov(pf, 2), 0);
  // Enabling VFs must also leave the PF's own memory decoding on.
  KT_EXPECT_TRUE(t, fake_read32(model.pf, PCI_COMMAND) & PCI_COMMAND_MEMORY);
  for (int i = 0; i < 2; i++) {
    struct pci_dev *vf = fake_pci_dev(&fk, 0, (u8)(PCI_DEVFN(1, 0) + 1 + i));
    if (!KT_EXPECT_TRUE(t, vf != nullptr)) continue;
    KT_EXPECT_TRUE(t, vf->is_vf && vf->parent_pf == pf && pci_physfn(vf) == pf);
    // The vendor comes from the PF and the device id from the capability, as the VF's own id
    // registers hold 0xffff.
    KT_EXPECT_EQ(t, vf->vendor, PF_VENDOR);
    KT_EXPECT_EQ(t, vf->device, VF_DEVICE);
    // VF 1's registers say 0x0c0330, so this passes for it only if the class was taken from VF 0.
    KT_EXPECT_EQ(t, vf->class_code, 0x010802u);
    // VF i gets the i-th slice of the PF's window: VF 1 starts 0x4000 above it. The slices are
    // children of the window in the resource tree.
    KT_EXPECT_EQ(t, vf->resource[0].start, iov_bar->start + 0x4000u * (unsigned)i);
    KT_EXPECT_EQ(t, resource_size(&vf->resource[0]), 0x4000u);
    KT_EXPECT_TRUE(t, vf->resource[0].parent == iov_bar);
    KT_EXPECT_TRUE(t, pci_upstream_bridge(vf) == pci_upstream_bridge(pf));
  }
  // VF BARs stay where they are while the VFs decode them.
  u32 bar = fake_read32(model.pf, model.cap + PCI_SRIOV_BAR);
  cap.start();
  pci_sriov_write_vf_bar(pf, PCI_IOV_RESOURCES);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("can't update enabled VF BAR0"));
  KT_EXPECT_EQ(t, fake_read32(model.pf, model.cap + PCI_SRIOV_BAR), bar);
  // A reset clears the capability; restoring brings all of it back.
  u32 pgsz = fake_read32(model.pf, model.cap + PCI_SRIOV_SYS_PGSIZE);
  // These pokes bypass on_write, so the VFs stay present as the registers are cleared and the core
  // still counts them as enabled; that is the state the restore starts from.
  fake_poke(model.pf, model.cap + PCI_SRIOV_CTRL, 2, 0);
  fake_poke(model.pf, model.cap + PCI_SRIOV_NUM_VF, 2, 0);
  fake_poke(model.pf, model.cap + PCI_SRIOV_SYS_PGSIZE, 4, 0);
  fake_poke(model.pf, model.cap + PCI_SRIOV_BAR, 4, 0);
  pci_sriov_restore(pf);
  KT_EXPECT_EQ(t, fake_read32(model.pf, model.cap + PCI_SRIOV_BAR), bar);
  KT_EXPECT_EQ(t, fake_read32(model.pf, model.cap + PCI_SRIOV_SYS_PGSIZE), pgsz);
  KT_EXPECT_EQ(t, fake_read32(model.pf, model.cap + PCI_SRIOV_NUM_VF) & 0xffff, 2u);
  KT_EXPECT_EQ(t, fake_read32(model.pf, model.cap + PCI_SRIOV_CTRL) & 0xffff,
               (u32)(PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE));
  pci_disable_sriov(pf);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 0, PCI_DEVFN(1, 1)) == nullptr);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 0, PCI_DEVFN(1, 2)) == nullptr);
  // Each VF's slice must be released when it is removed, or the PF's window would keep a child.
  KT_EXPECT_TRUE(t, iov_bar->child == nullptr);
  fake_pci_end(&fk);
}

// A First VF Offset of 0x100 puts the VF on the next bus.
void t_vf_on_its_own_bus(struct ktest *t) {
  // With the PF at devfn 0, the single VF has routing id 0x100: bus 1, devfn 0.
  pf_shape s = {1, 1, false, 0x1000, 0x100, 1, PCI_DEVFN(0, 0)};
  struct pci_dev *pf = scan_pf(s);
  KT_ASSERT_TRUE(t, pf != nullptr && pf->is_pf);
  KT_EXPECT_EQ(t, pf->pf_state->vf_bus_max, 1);
  // One bus beyond the PF's own has to be reserved for its VFs.
  KT_EXPECT_EQ(t, pci_sriov_extra_buses(pf->bus), 1);
  KT_EXPECT_EQ(t, pci_vf_bus_number(pf, 0), 1);
  KT_EXPECT_EQ(t, pci_vf_devfn(pf, 0), 0);
  KT_ASSERT_EQ(t, pci_assign_resource(pf, PCI_IOV_RESOURCES), 0);
  // Outside the bus's bus-number range: refused.
  resource_size_t end = pf->bus->bus_numbers.end;
  // Shrinks the range to bus 0 so that the VF's bus 1 falls outside it; the saved end is put back
  // before the attempt that must succeed.
  pf->bus->bus_numbers.end = 0;
  cap.start();
  KT_EXPECT_EQ(t, pci_enable_sriov(pf, 1), -ENOMEM);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("can't enable 1 VFs (bus 01 out of range of"));
  pf->bus->bus_numbers.end = end;
  KT_ASSERT_EQ(t, pci_enable_sriov(pf, 1), 0);
  struct pci_bus *vbus = pci_find_bus(FAKE_DOMAIN, 1);
  KT_ASSERT_TRUE(t, vbus != nullptr);
  // The VF's bus has no bridge above it and hangs directly off the PF's bus; it goes away with its
  // last VF, as checked after disabling.
  KT_EXPECT_TRUE(t, vbus->parent == pf->bus);
  KT_EXPECT_EQ(t, vbus->bus_numbers.end, 1u);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 1, 0) != nullptr);
  pci_disable_sriov(pf);
  KT_EXPECT_TRUE(t, pci_find_bus(FAKE_DOMAIN, 1) == nullptr);
  fake_pci_end(&fk);
}

// Counts calls that reach the driver. The table below compares differences, so each row sees only
// its own calls.
int configure_calls;
int kt_sriov_configure(struct pci_dev *dev, int n) {
  configure_calls++;
  return pci_sriov_configure_simple(dev, n);
}
int kt_probe(struct pci_dev *, const struct pci_id_entry *) { return 0; }
// Matches the PF alone: VFs carry VF_DEVICE, so the driver does not bind to them. The empty entry
// ends the list.
const struct pci_id_entry kt_ids[] = {PCI_DEVICE_ID_ENTRY(PF_VENDOR, PF_DEVICE), {}};
struct pci_driver_record kt_driver = {
    .name = "kt-sriov", .id_table = kt_ids, .probe = kt_probe, .sriov_configure = kt_sriov_configure};

// Finds an attribute by name in the group's null-terminated list, so the test can call its show
// and store directly without going through sysfs. Null if there is none.
struct device_attribute_file *sriov_file(const char *name) {
  for (struct sysfs_attribute **a = sriov_dev_attr_group.attrs; *a; a++)
    if (!strcmp((*a)->name, name)) return container_of(*a, struct device_attribute_file, attr);
  return nullptr;
}

void t_numvfs_file(struct ktest *t) {
  pf_shape s = plain;
  struct pci_dev *pf = scan_pf(s);
  KT_ASSERT_TRUE(t, pf != nullptr && pf->is_pf);
  KT_ASSERT_EQ(t, pci_assign_resource(pf, PCI_IOV_RESOURCES), 0);
  struct device_attribute_file *numvfs = sriov_file("sriov_numvfs");
  KT_ASSERT_TRUE(t, numvfs != nullptr);
  char *page = (char *)get_zeroed_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  // No driver: nothing can configure VFs.
  cap.start();
  KT_EXPECT_EQ(t, numvfs->store(&pf->dev, numvfs, "1", 1), -ENOENT);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Driver does not support SRIOV configuration via sysfs"));
  KT_ASSERT_EQ(t, pci_register_driver(&kt_driver), 0);
  KT_ASSERT_TRUE(t, pf->bound_driver == &kt_driver);
  configure_calls = 0;
  struct store_case {
    const char *text;
    ssize_t expect;
    int calls;     // configure calls it makes
    u16 num_vfs;   // afterwards
  };
  // The rows build on each other. "3" exceeds the 2 VFs and "x" is no number, so neither reaches
  // the driver; writing the current count succeeds without a call; "0x2" enables two; "1" is then
  // refused until "0" has disabled them. A successful store returns the length of its text.
  const store_case cases[] = {
      {"3", -ERANGE, 0, 0}, {"x", -EINVAL, 0, 0}, {"0", 1, 0, 0},  {"0x2", 3, 1, 2},
      {"2", 1, 0, 2},       {"1", -EBUSY, 0, 2},  {"0", 1, 1, 0},
  };
  for (const store_case &c : cases) {
    int calls = configure_calls;
    cap.start();
    KT_EXPECT_EQ(t, numvfs->store(&pf->dev, numvfs, c.text, strlen(c.text)), c.expect);
    cap.stop();
    KT_EXPECT_EQ(t, configure_calls - calls, c.calls);
    KT_EXPECT_EQ(t, pci_num_vf(pf), c.num_vfs);
    if (c.expect == -EBUSY) KT_EXPECT_TRUE(t, cap.has("2 VFs already enabled. Disable before enabling 1 VFs"));
    if (c.num_vfs) {
      KT_EXPECT_GT(t, numvfs->show(&pf->dev, numvfs, page), 0);
      KT_EXPECT_STREQ(t, page, "2\n");
    }
  }
  // A driver limit, returned to TotalVFs when the driver goes.
  KT_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 3), -EINVAL);
  // With the limit at 1, the "2" accepted earlier is now out of range, and sriov_totalvfs shows
  // the limit instead of the hardware's 2.
  KT_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 1), 0);
  KT_EXPECT_EQ(t, numvfs->store(&pf->dev, numvfs, "2", 1), -ERANGE);
  struct device_attribute_file *total = sriov_file("sriov_totalvfs");
  KT_EXPECT_GT(t, total->show(&pf->dev, total, page), 0);
  KT_EXPECT_STREQ(t, page, "1\n");
  pci_unregister_driver(&kt_driver);
  // Unregistering the driver lifts its limit, so the full TotalVFs of 2 is back.
  KT_EXPECT_EQ(t, pci_sriov_get_totalvfs(pf), 2);
  struct device_attribute_file *autoprobe = sriov_file("sriov_drivers_autoprobe");
  KT_EXPECT_EQ(t, autoprobe->store(&pf->dev, autoprobe, "maybe", 5), -EINVAL);
  KT_EXPECT_EQ(t, autoprobe->store(&pf->dev, autoprobe, "0", 1), 1);
  KT_EXPECT_FALSE(t, pf->pf_state->drivers_autoprobe);
  free_pages((unsigned long)page, 0);
  fake_pci_end(&fk);
}

void t_ats(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(3, 0), 0x1234, 0x0001, 0x020000, 0);
  fake_pcie_cap(fn, PCI_EXP_TYPE_ENDPOINT, false, 2);
  u16 ats = fake_ext_cap(fn, PCI_EXT_CAP_ID_ATS, 1, 8);
  struct fake_fn *plain_fn = fake_fn_add(&fk, 0, PCI_DEVFN(4, 0), 0x1234, 0x0002, 0x020000, 0);
  // Makes extended space answer with zeros, so the search for ATS ends at an empty list instead of
  // failing reads. The same registers later take the control write of the VF.
  plain_fn->ext = true;
  // ATS setup and enabling touch only configuration space, so bare records are enough.
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  struct pci_dev *none = fake_bare_dev(&fk, plain_fn);
  KT_ASSERT_TRUE(t, dev != nullptr && none != nullptr);
  pci_ats_setup(dev);
  pci_ats_setup(none);
  KT_EXPECT_EQ(t, dev->ats_cap_offset, ats);
  KT_EXPECT_TRUE(t, pci_ats_supported(dev));
  KT_EXPECT_FALSE(t, pci_ats_supported(none));
  KT_EXPECT_EQ(t, pci_enable_ats(none, 12), -EINVAL);
  KT_EXPECT_EQ(t, pci_ats_invalidate_depth(none), -EINVAL);
  KT_EXPECT_EQ(t, pci_ats_requires_page_alignment(none), 0);
  // Depth 0 reads as 32; the page-alignment bit.
  struct depth_case {
    u16 cap;
    int depth, aligned;
  };
  // The low five bits are the queue depth, with 0 standing for 32, and bit 5 asks for page-aligned
  // requests: 0x0025 is depth 5, aligned.
  const depth_case depths[] = {{0x0000, 32, 0}, {0x0025, 5, 1}, {0x001f, 31, 0}};
  for (const depth_case &c : depths) {
    fake_poke(fn, ats + PCI_ATS_CAP, 2, c.cap);
    KT_EXPECT_EQ(t, pci_ats_invalidate_depth(dev), c.depth);
    KT_EXPECT_EQ(t, pci_ats_requires_page_alignment(dev), c.aligned);
  }
  // A page shift of 11 is below the smallest translation unit, 4 KiB (shift 12).
  KT_EXPECT_EQ(t, pci_enable_ats(dev, 11), -EINVAL);
  struct stu_case {
    int ps;
    u32 ctrl;
  };
  // The control value is the enable bit 0x8000 plus the page shift less 12: shift 21 gives 0x8009.
  const stu_case stus[] = {{12, 0x8000}, {13, 0x8001}, {21, 0x8009}};
  for (const stu_case &c : stus) {
    KT_EXPECT_EQ(t, pci_enable_ats(dev, c.ps), 0);
    // The control register is the upper half of the dword that fake_read32 returns, hence the
    // shift by 16.
    KT_EXPECT_EQ(t, fake_read32(fn, ats + PCI_ATS_CTRL) >> 16, c.ctrl);
    pci_disable_ats(dev);
    KT_EXPECT_EQ(t, fake_read32(fn, ats + PCI_ATS_CTRL) >> 16 & 0x8000, 0u);
  }
  KT_EXPECT_EQ(t, pci_enable_ats(dev, 13), 0);
  cap.start();
  KT_EXPECT_EQ(t, pci_enable_ats(dev, 13), -EBUSY);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("WARNING"));
  // Restoring after a reset.
  fake_poke(fn, ats + PCI_ATS_CTRL, 2, 0);
  // Rebuilds the register from what the device record remembers: enabled, with shift 13.
  pci_ats_restore(dev);
  KT_EXPECT_EQ(t, fake_read32(fn, ats + PCI_ATS_CTRL) >> 16, 0x8001u);
  // A VF uses its PF's unit and writes none of its own.
  none->is_vf = 1;
  // Turns the second record into a VF of the first by hand, pointing it at the same capability
  // offset in its own registers.
  none->parent_pf = dev;
  none->ats_cap_offset = ats;
  struct pci_dev *vf = none;
  // The PF was enabled with shift 13, so a VF asking for 12 is refused.
  KT_EXPECT_EQ(t, pci_enable_ats(vf, 12), -EINVAL);
  fake_poke(fn, ats + PCI_ATS_CTRL, 2, 0);
  KT_EXPECT_EQ(t, pci_enable_ats(vf, 13), 0);
  // The VF's own register gets the enable bit alone; its unit field stays 0 although shift 13 was
  // asked for.
  KT_EXPECT_EQ(t, fake_read32(plain_fn, ats + PCI_ATS_CTRL) >> 16, 0x8000u);
  // A VF reports depth 0, unlike a PF, where a zero field means 32.
  KT_EXPECT_EQ(t, pci_ats_invalidate_depth(vf), 0);
  vf->is_vf = 0;
  vf->parent_pf = nullptr;
  // An untrusted function is refused.
  pci_disable_ats(dev);
  dev->not_trusted = 1;
  KT_EXPECT_EQ(t, pci_enable_ats(dev, 12), -EINVAL);
  fake_bare_dev_free(dev);
  fake_bare_dev_free(none);
  fake_pci_end(&fk);
}

// The SR-IOV and ATS calls of drivers are exported.
void t_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(pci_enable_sriov), KTEST_EXPORT(pci_disable_sriov), KTEST_EXPORT(pci_num_vf),
      KTEST_EXPORT(pci_vfs_assigned), KTEST_EXPORT(pci_sriov_set_totalvfs), KTEST_EXPORT(pci_sriov_get_totalvfs),
      KTEST_EXPORT(pci_sriov_configure_simple), KTEST_EXPORT(pci_ats_supported), KTEST_EXPORT(pci_enable_ats),
      KTEST_EXPORT(pci_disable_ats)
  };
  ktest_expect_exported(t, exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_init_and_bar_size), KTEST_CASE(t_enable_rules), KTEST_CASE(t_vf_lifecycle),
    KTEST_CASE(t_vf_on_its_own_bus), KTEST_CASE(t_numvfs_file),  KTEST_CASE(t_ats),
    KTEST_CASE(t_exported),
};

}  // namespace

KTEST_SUITE(pci_sriov, cases);
