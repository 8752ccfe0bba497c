// SR-IOV: a physical function's capability read when it is found, its VF
// BARs sized, virtual functions enabled and disabled (a pci_dev each, on
// the PF's bus or on buses of their own), the capability kept across
// resets, and the PF's sriov_* files in sysfs.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/kobject.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mutex.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/sysfs.h"
#include "nolvo/timer.h"
#include "pci_internal.h"

// ---- numbering ---------------------------------------------------------------------------------

static unsigned int vf_routing_id(struct pci_dev *dev, int vf_id) {
  struct sriov_state *iov = dev->pf_state;
  // The sum can pass 0xff, and the part above the low eight bits counts buses beyond the PF's.
  // With devfn 0, first offset 0x80 and stride 2, VF 64 gets 0x80 + 128 = 0x100: the next bus,
  // devfn 0.
  return dev->devfn + iov->first_offset + (unsigned int)iov->vf_stride * (unsigned int)vf_id;
}

// Depends on the offset and stride last read by pci_iov_set_numvfs, so the answer for a VF can
// change when NumVFs does.
int pci_vf_bus_number(struct pci_dev *dev, int vf_id) {
  if (!dev->is_pf) return -EINVAL;
  return dev->bus->number + (int)(vf_routing_id(dev, vf_id) >> 8);
}

int pci_vf_devfn(struct pci_dev *dev, int vf_id) {
  if (!dev->is_pf) return -EINVAL;
  return (int)(vf_routing_id(dev, vf_id) & 0xff);
}

// NumVFs, and the First VF Offset and VF Stride that follow from it.
static void pci_iov_set_numvfs(struct pci_dev *dev, int nr_virtfn) {
  struct sriov_state *iov = dev->pf_state;
  pci_write_config_word(dev, iov->cap_offset + PCI_SRIOV_NUM_VF, (u16)nr_virtfn);
  // Read again after each write because a device may change both values with NumVFs. The numbering
  // functions above use these stored copies.
  pci_read_config_word(dev, iov->cap_offset + PCI_SRIOV_VF_OFFSET, &iov->first_offset);
  pci_read_config_word(dev, iov->cap_offset + PCI_SRIOV_VF_STRIDE, &iov->vf_stride);
}

// ---- adding and removing VFs -------------------------------------------------------------------

static struct pci_bus *virtfn_add_bus(struct pci_bus *bus, int busnr) {
  if (bus->number == busnr) return bus;
  struct pci_bus *child = pci_find_bus(pci_domain_nr(bus), busnr);
  // An earlier VF may already have brought this bus into being.
  if (child) return child;
  child = pci_add_new_bus(bus, nullptr, busnr);
  if (!child) return nullptr;
  // The new bus has no bridge of its own and claims just its own number.
  pci_bus_insert_busn_res(child, busnr, busnr);
  return child;
}

static void virtfn_remove_bus(struct pci_bus *physbus, struct pci_bus *virtbus) {
  // A bus made for VFs goes once its last device has left; the PF's own bus is left alone. Callers
  // must therefore remove the VF first.
  if (physbus != virtbus && list_empty(&virtbus->device_list)) pci_remove_bus(virtbus);
}

// What VF 0 reports, kept for every VF.
static void pci_read_vf_config_common(struct pci_dev *virtfn) {
  struct sriov_state *iov = virtfn->parent_pf->pf_state;
  pci_read_config_dword(virtfn, PCI_CLASS_REVISION, &iov->vf_class);
  pci_read_config_byte(virtfn, PCI_HEADER_TYPE, &iov->vf_header_type);
  pci_read_config_word(virtfn, PCI_SUBSYSTEM_VENDOR_ID, &iov->vf_subsystem_vendor);
  pci_read_config_word(virtfn, PCI_SUBSYSTEM_ID, &iov->vf_subsystem_device);
}

// Creates the pci_dev for one VF, carves its BARs out of the PF's ranges, registers it and links
// the two in sysfs. It runs after VF Enable is set, because VF 0's config space is read here. On
// failure it undoes its own steps, including a bus it added.
static int pci_vf_add(struct pci_dev *dev, int id) {
  struct sriov_state *iov = dev->pf_state;
  char buf[16];
  int rc = -ENOMEM;
  struct pci_bus *bus = virtfn_add_bus(dev->bus, pci_vf_bus_number(dev, id));
  if (!bus) return -ENOMEM;
  struct pci_dev *virtfn = pci_alloc_dev(bus);
  if (!virtfn) goto failed0;
  virtfn->devfn = (unsigned int)pci_vf_devfn(dev, id);
  virtfn->vendor = dev->vendor;
  // The VF device ID comes from the PF's SR-IOV capability.
  virtfn->device = iov->vf_device;
  virtfn->is_vf = 1;
  // Each VF holds a reference on its PF; pci_vf_remove or the failure paths drop it.
  virtfn->parent_pf = pci_dev_get(dev);
  // A VF does not implement the Memory Space bit in Command; the PF's VF MSE bit governs decoding
  // for all of them.
  virtfn->command_memory_absent = 1;
  // Must come before pci_dev_read_header and for VF 0 first, since the values are kept for the VFs
  // that follow.
  if (id == 0) pci_read_vf_config_common(virtfn);
  rc = pci_dev_read_header(virtfn);
  if (rc) {
    // The VF is not registered yet, so its references on the PF and the bus, its name and its
    // memory are given back by hand.
    pci_dev_put(dev);
    put_device(&bus->dev);
    kfree(virtfn->dev.kobj.name);
    kfree(virtfn);
    goto failed0;
  }
  virtfn->dev.parent = dev->dev.parent;
  virtfn->is_multifunction = 0;
  for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
    struct resource *res = &dev->resource[i + PCI_IOV_RESOURCES];
    // A VF BAR whose PF range was not placed gives the VF no resource.
    if (!res->parent) continue;
    struct resource *vr = &virtfn->resource[i];
    vr->name = pci_name(virtfn);
    vr->flags = res->flags;
    // Shares lie end to end: with a share of 0x4000, VF 3 covers start + 0xc000 to start + 0xffff.
    vr->start = res->start + iov->vf_bar_size[i] * (resource_size_t)id;
    vr->end = vr->start + iov->vf_bar_size[i] - 1;
    // The PF's range holds every VF's share: this cannot collide.
    WARN_ON(request_resource(res, vr));
  }
  pci_dev_register_new(virtfn, virtfn->bus);
  scnprintf(buf, sizeof(buf), "virtfn%u", (unsigned int)id);
  rc = sysfs_create_link(&dev->dev.kobj, &virtfn->dev.kobj, buf);
  if (rc) goto failed1;
  rc = sysfs_create_link(&virtfn->dev.kobj, &dev->dev.kobj, "physfn");
  if (rc) goto failed2;
  kobject_uevent(&virtfn->dev.kobj, KOBJ_CHANGE);
  // Comes after both links exist, so a driver that binds here finds them.
  pci_bus_add_device(virtfn);
  return 0;
failed2:
  sysfs_remove_link(&dev->dev.kobj, buf);
failed1:
  pci_stop_and_remove_bus_device(virtfn);
  pci_dev_put(dev);
failed0:
  virtfn_remove_bus(dev->bus, bus);
  return rc;
}

static void pci_vf_remove(struct pci_dev *dev, int id) {
  struct pci_dev *virtfn =
      pci_get_domain_bus_and_slot(pci_domain_nr(dev->bus), (unsigned int)pci_vf_bus_number(dev, id),
                                  (unsigned int)pci_vf_devfn(dev, id));
  // A VF may be absent, for instance when the scan was skipped or fewer VFs were created than
  // NumVFs says.
  if (!virtfn) return;
  char buf[16];
  scnprintf(buf, sizeof(buf), "virtfn%u", (unsigned int)id);
  sysfs_remove_link(&dev->dev.kobj, buf);
  // A VF removed on its own has no directory left to hold the link.
  if (virtfn->dev.kobj.node) sysfs_remove_link(&virtfn->dev.kobj, "physfn");
  // Fetched before the removal, as the bus is needed afterwards to see whether it has become
  // empty.
  struct pci_bus *bus = virtfn->bus;
  pci_stop_and_remove_bus_device(virtfn);
  virtfn_remove_bus(dev->bus, bus);
  pci_dev_put(virtfn);  // the look-up's
  pci_dev_put(dev);     // the VF's
}

// ---- enabling and disabling --------------------------------------------------------------------

// The platform's hooks: nothing to do on this one.
static int pcibios_sriov_enable(struct pci_dev *, u16) { return 0; }
static int pcibios_sriov_disable(struct pci_dev *) { return 0; }

static void sriov_write_control(struct pci_dev *dev, unsigned int wait_ms) {
  struct sriov_state *iov = dev->pf_state;
  // Config accesses that honour this lock are held off until the VFs have had time to appear or go
  // away.
  pci_cfg_access_lock(dev);
  pci_write_config_word(dev, iov->cap_offset + PCI_SRIOV_CTRL, iov->control);
  msleep(wait_ms);
  pci_cfg_access_unlock(dev);
}

static int sriov_add_vfs(struct pci_dev *dev, int num_vfs) {
  // The VFs are still enabled in hardware, but no pci_dev is made for them.
  if (dev->skip_vf_scan) return 0;
  for (int i = 0; i < num_vfs; i++) {
    int rc = pci_vf_add(dev, i);
    if (rc) {
      while (i--) pci_vf_remove(dev, i);
      return rc;
    }
  }
  return 0;
}

// Checks the count, the BAR space and the bus range before touching the device, then sets NumVFs,
// turns the VFs on and adds them. num_vfs is stored last, so nonzero means fully enabled. An error
// after the VFs are on turns them off again before NumVFs goes back to 0.
static int sriov_enable(struct pci_dev *dev, int nr_virtfn) {
  struct sriov_state *iov = dev->pf_state;
  if (!nr_virtfn) return 0;
  // A change of count has to go through zero.
  if (iov->num_vfs) return -EINVAL;
  u16 initial;
  pci_read_config_word(dev, iov->cap_offset + PCI_SRIOV_INITIAL_VF, &initial);
  bool migration = iov->capabilities & PCI_SRIOV_CAP_VFM;
  // InitialVFs may be below TotalVFs only with VF migration. A device with 64 total and 32 initial
  // is refused with -EIO unless it has that capability.
  if (initial > iov->total_vfs || (!migration && initial != iov->total_vfs)) return -EIO;
  if (nr_virtfn < 0 || nr_virtfn > iov->total_vfs || (!migration && nr_virtfn > initial)) return -EINVAL;
  int nres = 0, bars = 0;
  for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
    bars |= 1 << (i + PCI_IOV_RESOURCES);
    if (dev->resource[i + PCI_IOV_RESOURCES].parent) nres++;
  }
  // Each VF BAR found at discovery must have been given address space.
  if (nres != iov->bar_count) {
    pci_err(dev, "not enough MMIO resources for SR-IOV\n");
    return -ENOMEM;
  }
  int bus = pci_vf_bus_number(dev, nr_virtfn - 1);
  // The last VF has the highest routing ID, so checking its bus covers the others.
  if (bus > (int)dev->bus->bus_numbers.end) {
    pci_err(dev, "can't enable %d VFs (bus %02x out of range of %pR)\n", nr_virtfn, bus, &dev->bus->bus_numbers);
    return -ENOMEM;
  }
  if (pci_decode_enable(dev, bars)) {
    pci_err(dev, "SR-IOV: IOV BARS not allocated\n");
    return -ENOMEM;
  }
  // A function link naming another function means this PF depends on it. That function must exist
  // and be a PF, and the dependency is shown in sysfs as dep_link.
  if (iov->func_link != dev->devfn) {
    struct pci_dev *pdev = pci_get_slot(dev->bus, iov->func_link);
    if (!pdev) return -ENODEV;
    if (!pdev->is_pf) {
      pci_dev_put(pdev);
      return -ENOSYS;
    }
    int rc = sysfs_create_link(&dev->dev.kobj, &pdev->dev.kobj, "dep_link");
    pci_dev_put(pdev);
    if (rc) return rc;
  }
  iov->initial_vfs = initial;
  // The lower of the two counts is created: with migration, 32 initial and 48 requested, NumVFs
  // becomes 48 but 32 devices are added.
  if (nr_virtfn < initial) iov->initial_vfs = (u16)nr_virtfn;
  int rc = pcibios_sriov_enable(dev, iov->initial_vfs);
  if (rc) goto err_dep;
  // NumVFs must be written while VF Enable is still clear.
  pci_iov_set_numvfs(dev, nr_virtfn);
  iov->control |= PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE;
  // VFs need 100 ms after being enabled before their config space may be accessed.
  sriov_write_control(dev, 100);
  rc = sriov_add_vfs(dev, iov->initial_vfs);
  if (rc) goto err_vfs;
  kobject_uevent(&dev->dev.kobj, KOBJ_CHANGE);
  iov->num_vfs = (u16)nr_virtfn;
  return 0;
err_vfs:
  iov->control &= ~(PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
  sriov_write_control(dev, 1000);
  pcibios_sriov_disable(dev);
err_dep:
  if (iov->func_link != dev->devfn) sysfs_remove_link(&dev->dev.kobj, "dep_link");
  pci_iov_set_numvfs(dev, 0);
  return rc;
}

static void sriov_disable(struct pci_dev *dev) {
  struct sriov_state *iov = dev->pf_state;
  if (!iov->num_vfs) return;
  // Devices go before VF Enable is cleared, so that drivers can still reach their VFs while
  // unbinding.
  for (int i = 0; i < iov->num_vfs; i++) pci_vf_remove(dev, i);
  iov->control &= ~(PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
  // After VF Enable is cleared, software must wait a full second before it relies on the change.
  sriov_write_control(dev, 1000);
  pcibios_sriov_disable(dev);
  if (iov->func_link != dev->devfn) sysfs_remove_link(&dev->dev.kobj, "dep_link");
  iov->num_vfs = 0;
  // Follows the clearing of VF Enable, as NumVFs may not change while it is set.
  pci_iov_set_numvfs(dev, 0);
}

// ---- the capability when the PF is found ---------------------------------------------------------

static int sriov_init(struct pci_dev *dev, int pos) {
  u16 ctrl, total;
  pci_read_config_word(dev, pos + PCI_SRIOV_CTRL, &ctrl);
  // VFs left on from before this kernel took over are switched off, as the settings below cannot
  // be changed under them.
  if (ctrl & PCI_SRIOV_CTRL_VFE) {
    pci_write_config_word(dev, pos + PCI_SRIOV_CTRL, 0);
    msleep(1000);
  }
  // A second PF on the bus joins the first one's state.
  struct pci_dev *pdev, *dep = nullptr;
  down_read(&pci_topology_lock);
  list_for_each_entry(pdev, &dev->bus->device_list, bus_node) {
    if (pdev->is_pf) {
      dep = pdev;
      break;
    }
  }
  up_read(&pci_topology_lock);
  ctrl = 0;
  // ARI is set just on the first PF of the bus, and only if the bridge above has it enabled. It
  // lets VFs use function numbers above 7.
  if (!dep && dev->bus->bridge_dev && dev->bus->bridge_dev->ari_enabled) ctrl |= PCI_SRIOV_CTRL_ARI;
  pci_write_config_word(dev, pos + PCI_SRIOV_CTRL, ctrl);
  pci_read_config_word(dev, pos + PCI_SRIOV_TOTAL_VF, &total);
  // No VFs at all is not an error; the function simply does not become a PF.
  if (!total) return 0;
  u32 pgsz;
  pci_read_config_dword(dev, pos + PCI_SRIOV_SUP_PGSIZE, &pgsz);
  if (!pgsz) return -EIO;
  // Keeps the lowest set bit, the smallest page size offered: 0x6 & ~0x5 gives 0x2.
  pgsz &= ~(pgsz - 1);
  pci_write_config_dword(dev, pos + PCI_SRIOV_SYS_PGSIZE, pgsz);

  int rc = 0, nres = 0;
  struct sriov_state *iov = (struct sriov_state *)kzalloc(sizeof(*iov), GFP_KERNEL);
  if (!iov) return -ENOMEM;
  for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
    struct resource *res = &dev->resource[i + PCI_IOV_RESOURCES];
    int bar64;
    // A fixed resource already has its range, so the BAR is not probed; its flags alone tell
    // whether it is 64-bit.
    if (res->flags & IORESOURCE_PCI_FIXED)
      bar64 = (res->flags & IORESOURCE_MEM_64) ? 1 : 0;
    else
      bar64 = pci_bar_probe(dev, false, res, (unsigned int)(pos + PCI_SRIOV_BAR + i * 4));
    if (!res->flags) continue;
    // Each VF's share is whole pages.
    if (resource_size(res) & 4095) {
      rc = -EIO;
      goto failed;
    }
    // The probe gives the size for one VF. It is kept before the range is stretched to hold all of
    // them: 0x4000 for 8 VFs makes the range 0x20000 long.
    iov->vf_bar_size[i] = resource_size(res);
    res->end = res->start + resource_size(res) * total - 1;
    pci_info(dev, "VF(n) BAR%d space: %pR (contains BAR%d for %d VFs)\n", i, res, i, total);
    // A 64-bit BAR uses the next slot for its upper half, which must not be probed as a BAR.
    i += bar64;
    nres++;
  }
  iov->cap_offset = pos;
  iov->bar_count = nres;
  iov->control = ctrl;
  iov->total_vfs = total;
  iov->driver_vf_limit = total;
  pci_read_config_word(dev, pos + PCI_SRIOV_VF_DID, &iov->vf_device);
  iov->page_size = pgsz;
  iov->drivers_autoprobe = true;
  pci_read_config_dword(dev, pos + PCI_SRIOV_CAP, &iov->capabilities);
  pci_read_config_byte(dev, pos + PCI_SRIOV_FUNC_LINK, &iov->func_link);
  // For a root complex integrated endpoint the device bits are taken from the PF: devfn 0x11 with
  // link 0 gives 0x10.
  if (pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END) iov->func_link = (u8)((dev->devfn & 0xf8) | (iov->func_link & 7));
  iov->dep_pf = dep ? dep : dev;
  // Set before the loop below, because pci_iov_set_numvfs reads pf_state and pci_vf_bus_number
  // fails unless is_pf is set.
  dev->pf_state = iov;
  dev->is_pf = 1;
  // The highest bus any VF count can need.
  for (int nr = total; nr; nr--) {
    pci_iov_set_numvfs(dev, nr);
    // Offset 0 would put VF 0 on the PF's own routing ID, and stride 0 would give several VFs the
    // same one.
    if (!iov->first_offset || (nr > 1 && !iov->vf_stride)) {
      rc = -EIO;
      break;
    }
    int busnr = pci_vf_bus_number(dev, nr - 1);
    if (busnr > iov->vf_bus_max) iov->vf_bus_max = (u8)busnr;
  }
  // The loop left its last trial value in the register; no VFs are enabled yet.
  pci_iov_set_numvfs(dev, 0);
  if (rc) {
    dev->is_pf = 0;
    dev->pf_state = nullptr;
    goto failed;
  }
  // Taken only on success and given back in pci_sriov_free.
  if (dep) pci_dev_get(dep);
  return 0;
failed:
  // Without flags, the VF ranges no longer ask for address space.
  for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) dev->resource[i + PCI_IOV_RESOURCES].flags = 0;
  kfree(iov);
  return rc;
}

int pci_sriov_setup(struct pci_dev *dev) {
  if (!pci_is_pcie(dev)) return -ENODEV;
  u16 pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_SRIOV);
  if (!pos) return -ENODEV;
  return sriov_init(dev, pos);
}

void pci_sriov_free(struct pci_dev *dev) {
  if (!dev->is_pf) return;
  struct sriov_state *iov = dev->pf_state;
  // Whoever releases a PF disabled its VFs first.
  WARN_ON(iov->num_vfs);
  // A PF that is its own dep_pf holds no reference on itself.
  if (iov->dep_pf != dev) pci_dev_put(iov->dep_pf);
  kfree(iov);
  dev->pf_state = nullptr;
  dev->is_pf = 0;
}

void pci_sriov_driver_gone(struct pci_dev *dev) {
  if (!dev->is_pf) return;
  struct sriov_state *iov = dev->pf_state;
  // The limit was the departing driver's choice, so the next driver starts from the hardware's
  // total.
  iov->driver_vf_limit = iov->total_vfs;
  if (iov->num_vfs) pci_warn(dev, "driver left SR-IOV enabled after remove\n");
}

// ---- VF BARs -------------------------------------------------------------------------------------

void pci_sriov_write_vf_bar(struct pci_dev *dev, int resno) {
  if (!dev->is_pf || resno < PCI_IOV_RESOURCES || resno > PCI_IOV_RESOURCE_END) return;
  struct sriov_state *iov = dev->pf_state;
  struct resource *res = &dev->resource[resno];
  int vf_bar = resno - PCI_IOV_RESOURCES;
  u16 ctrl;
  // VF BARs are fixed while VFs decode them.
  pci_read_config_word(dev, iov->cap_offset + PCI_SRIOV_CTRL, &ctrl);
  if ((ctrl & PCI_SRIOV_CTRL_VFE) && (ctrl & PCI_SRIOV_CTRL_MSE)) {
    pr_err("%s %s: can't update enabled VF BAR%d %pR\n", dev_driver_string(&dev->dev), pci_name(dev), vf_bar, res);
    WARN_ON(1);
    return;
  }
  // Empty and unplaced resources have no address to write, and fixed ones may not be moved.
  if (!res->flags || (res->flags & (IORESOURCE_UNSET | IORESOURCE_PCI_FIXED))) return;
  struct pci_bus_region region;
  pcibios_resource_to_bus(dev->bus, &region, res);
  u32 newv = (u32)region.start | (u32)(res->flags & 0xf);
  int reg = iov->cap_offset + PCI_SRIOV_BAR + 4 * vf_bar;
  pci_write_config_dword(dev, reg, newv);
  if (res->flags & IORESOURCE_MEM_64) pci_write_config_dword(dev, reg + 4, 0);
}

resource_size_t pci_sriov_vf_bar_size(struct pci_dev *dev, int resno) {
  if (!dev->is_pf || resno < PCI_IOV_RESOURCES || resno > PCI_IOV_RESOURCE_END) return 0;
  return dev->pf_state->vf_bar_size[resno - PCI_IOV_RESOURCES];
}

// ---- after a reset -------------------------------------------------------------------------------

void pci_sriov_restore(struct pci_dev *dev) {
  if (!dev->is_pf) return;
  struct sriov_state *iov = dev->pf_state;
  u16 ctrl;
  pci_read_config_word(dev, iov->cap_offset + PCI_SRIOV_CTRL, &ctrl);
  // VF Enable still being set means the capability kept its state.
  if (ctrl & PCI_SRIOV_CTRL_VFE) return;
  // ARI first: it changes the offset and stride the VFs take.
  ctrl &= ~PCI_SRIOV_CTRL_ARI;
  ctrl |= iov->control & PCI_SRIOV_CTRL_ARI;
  pci_write_config_word(dev, iov->cap_offset + PCI_SRIOV_CTRL, ctrl);
  for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++) pci_sriov_write_vf_bar(dev, i);
  pci_write_config_dword(dev, iov->cap_offset + PCI_SRIOV_SYS_PGSIZE, iov->page_size);
  // Uses the count of enabled VFs, so a PF without VFs gets 0.
  pci_iov_set_numvfs(dev, iov->num_vfs);
  pci_write_config_word(dev, iov->cap_offset + PCI_SRIOV_CTRL, iov->control);
  if (iov->control & PCI_SRIOV_CTRL_VFE) msleep(100);
}

// ---- bus numbers ---------------------------------------------------------------------------------

int pci_sriov_extra_buses(struct pci_bus *bus) {
  int max = 0;
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    if (dev->is_pf && dev->pf_state->vf_bus_max > max) max = dev->pf_state->vf_bus_max;
  }
  return max ? max - bus->number : 0;
}

// ---- the exported calls --------------------------------------------------------------------------

int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn) {
  if (!dev->is_pf) return -ENOSYS;
  return sriov_enable(dev, nr_virtfn);
}
EXPORT_SYMBOL(pci_enable_sriov);

void pci_disable_sriov(struct pci_dev *dev) {
  if (!dev->is_pf) return;
  sriov_disable(dev);
}
EXPORT_SYMBOL(pci_disable_sriov);

int pci_num_vf(struct pci_dev *dev) { return dev->is_pf ? dev->pf_state->num_vfs : 0; }
EXPORT_SYMBOL(pci_num_vf);

// Counts this PF's VFs that carry the assigned flag. The look-up is by bus and devfn, so the
// result is checked to be a VF of this very PF, and its reference is dropped each time.
int pci_vfs_assigned(struct pci_dev *dev) {
  if (!dev->is_pf) return 0;
  int count = 0;
  for (int i = 0; i < dev->pf_state->num_vfs; i++) {
    struct pci_dev *vf =
        pci_get_domain_bus_and_slot(pci_domain_nr(dev->bus), (unsigned int)pci_vf_bus_number(dev, i),
                                    (unsigned int)pci_vf_devfn(dev, i));
    if (!vf) continue;
    if (vf->is_vf && vf->parent_pf == dev && (vf->dev_flags & PCI_DEV_FLAGS_ASSIGNED)) count++;
    pci_dev_put(vf);
  }
  return count;
}
EXPORT_SYMBOL(pci_vfs_assigned);

// Lets a driver offer fewer VFs than the hardware has. The limit is what sysfs reports and
// enforces; sriov_enable itself checks against the hardware total. Refused with -EBUSY while VFs
// are on.
int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs) {
  if (!dev->is_pf) return -ENOSYS;
  struct sriov_state *iov = dev->pf_state;
  if (numvfs > iov->total_vfs) return -EINVAL;
  if (iov->control & PCI_SRIOV_CTRL_VFE) return -EBUSY;
  iov->driver_vf_limit = numvfs;
  return 0;
}
EXPORT_SYMBOL(pci_sriov_set_totalvfs);

int pci_sriov_get_totalvfs(struct pci_dev *dev) { return dev->is_pf ? dev->pf_state->driver_vf_limit : 0; }
EXPORT_SYMBOL(pci_sriov_get_totalvfs);

void pci_sriov_set_autoprobe(struct pci_dev *dev, bool auto_probe) {
  if (dev->is_pf) dev->pf_state->drivers_autoprobe = auto_probe;
}

bool pci_vf_may_autoprobe(struct pci_dev *dev) {
  // Functions that are not VFs may always probe, and a VF with driver_override may too; any other
  // VF follows its PF's setting.
  return !dev->is_vf || dev->driver_override || dev->parent_pf->pf_state->drivers_autoprobe;
}

// Follows the return convention that sriov_numvfs_store expects from sriov_configure: the number
// of VFs enabled, 0 after disabling, or a negative error.
int pci_sriov_configure_simple(struct pci_dev *dev, int nr_virtfn) {
  if (!dev->is_pf) return -ENODEV;
  if (pci_vfs_assigned(dev)) {
    pci_warn(dev, "Cannot modify SR-IOV while VFs are assigned\n");
    return -EPERM;
  }
  if (nr_virtfn == 0) {
    sriov_disable(dev);
    return 0;
  }
  int rc = sriov_enable(dev, nr_virtfn);
  return rc < 0 ? rc : nr_virtfn;
}
EXPORT_SYMBOL(pci_sriov_configure_simple);

// ---- sysfs ---------------------------------------------------------------------------------------

static ssize_t sriov_totalvfs_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%u\n", pci_sriov_get_totalvfs(to_pci_dev(dev)));
}

static ssize_t sriov_numvfs_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct pci_dev *pdev = to_pci_dev(dev);
  // The store holds this mutex while the driver works, so a reader waits and sees the count after
  // the change.
  mutex_lock(&dev->mutex);
  u16 num_vfs = pdev->pf_state->num_vfs;
  mutex_unlock(&dev->mutex);
  return sysfs_emit(buf, "%u\n", num_vfs);
}

// Hands the change to the bound driver and does not enable VFs itself. The device mutex keeps that
// driver bound during the call. Success returns count, the number of bytes taken, and not the
// number of VFs.
static ssize_t sriov_numvfs_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct pci_dev *pdev = to_pci_dev(dev);
  u16 num_vfs;
  int ret = kstrtou16(buf, 0, &num_vfs);
  if (ret < 0) return ret;
  if (num_vfs > pci_sriov_get_totalvfs(pdev)) return -ERANGE;
  mutex_lock(&dev->mutex);
  struct pci_driver_record *drv = pdev->bound_driver;
  // Asking for the present count succeeds without calling the driver, as ret is still 0 from the
  // parse.
  if (num_vfs == pdev->pf_state->num_vfs) goto exit;
  if (!drv || !drv->sriov_configure) {
    pci_info(pdev, "Driver does not support SRIOV configuration via sysfs\n");
    ret = -ENOENT;
    goto exit;
  }
  if (num_vfs == 0) {
    ret = drv->sriov_configure(pdev, 0);
    goto exit;
  }
  // Going from 4 to 8 needs a write of 0 in between.
  if (pdev->pf_state->num_vfs) {
    pci_warn(pdev, "%d VFs already enabled. Disable before enabling %d VFs\n", pdev->pf_state->num_vfs, num_vfs);
    ret = -EBUSY;
    goto exit;
  }
  ret = drv->sriov_configure(pdev, num_vfs);
  if (ret < 0) goto exit;
  // A driver may enable fewer than asked; that is logged, and the write still succeeds.
  if (ret != num_vfs) pci_warn(pdev, "%d VFs requested; only %d enabled\n", num_vfs, ret);
exit:
  mutex_unlock(&dev->mutex);
  return ret < 0 ? ret : (ssize_t)count;
}

static ssize_t sriov_offset_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%u\n", to_pci_dev(dev)->pf_state->first_offset);
}

static ssize_t sriov_stride_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%u\n", to_pci_dev(dev)->pf_state->vf_stride);
}

static ssize_t sriov_vf_device_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%x\n", to_pci_dev(dev)->pf_state->vf_device);
}

static ssize_t sriov_drivers_autoprobe_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%u\n", to_pci_dev(dev)->pf_state->drivers_autoprobe);
}

static ssize_t sriov_drivers_autoprobe_store(struct device *dev, struct device_attribute_file *, const char *buf,
                                             size_t count) {
  bool drivers_autoprobe;
  if (kstrtobool(buf, &drivers_autoprobe) < 0) return -EINVAL;
  // Read when a VF is matched to a driver, so VFs already bound stay as they are.
  to_pci_dev(dev)->pf_state->drivers_autoprobe = drivers_autoprobe;
  return (ssize_t)count;
}

static struct device_attribute_file dev_attr_sriov_totalvfs = {{"sriov_totalvfs", 0444}, sriov_totalvfs_show, nullptr};
static struct device_attribute_file dev_attr_sriov_numvfs = {{"sriov_numvfs", 0644}, sriov_numvfs_show,
                                                             sriov_numvfs_store};
static struct device_attribute_file dev_attr_sriov_offset = {{"sriov_offset", 0444}, sriov_offset_show, nullptr};
static struct device_attribute_file dev_attr_sriov_stride = {{"sriov_stride", 0444}, sriov_stride_show, nullptr};
static struct device_attribute_file dev_attr_sriov_vf_device = {{"sriov_vf_device", 0444}, sriov_vf_device_show,
                                                                nullptr};
static struct device_attribute_file dev_attr_sriov_drivers_autoprobe = {
    {"sriov_drivers_autoprobe", 0644}, sriov_drivers_autoprobe_show, sriov_drivers_autoprobe_store};

static struct sysfs_attribute *sriov_dev_attrs[] = {
    &dev_attr_sriov_totalvfs.attr,  &dev_attr_sriov_numvfs.attr,    &dev_attr_sriov_offset.attr,
    &dev_attr_sriov_stride.attr,    &dev_attr_sriov_vf_device.attr, &dev_attr_sriov_drivers_autoprobe.attr,
    nullptr};

// Mode 0 hides a file, so functions that are not PFs show none of the group. Most handlers above
// read pf_state without a check and rely on this.
static u16 sriov_attrs_visible(struct kobject *kobj, struct sysfs_attribute *a, int) {
  struct device *dev = container_of(kobj, struct device, kobj);
  return to_pci_dev(dev)->is_pf ? a->mode : 0;
}

const struct sysfs_attribute_group sriov_dev_attr_group = {nullptr, sriov_attrs_visible, nullptr, sriov_dev_attrs,
                                                           nullptr};
