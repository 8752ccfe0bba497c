// Address Translation Services: recording the capability, enabling it with
// a Smallest Translation Unit (a VF uses its PF's), restoring it after a
// reset, and the queue depth and page-alignment questions.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "pci_internal.h"

void pci_ats_setup(struct pci_dev *dev) {
  if (pci_ats_off) return;
  dev->ats_cap_offset = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS);
}

bool pci_ats_supported(struct pci_dev *dev) { return dev->ats_cap_offset && !dev->not_trusted; }
EXPORT_SYMBOL(pci_ats_supported);

static u16 ats_control_of(struct pci_dev *dev) {
  u16 ctrl = PCI_ATS_CTRL_ENABLE;
  if (!dev->is_vf) ctrl |= PCI_ATS_CTRL_STU(dev->ats_stu_shift - PCI_ATS_MIN_STU);
  return ctrl;
}

int pci_enable_ats(struct pci_dev *dev, int ps) {
  if (!pci_ats_supported(dev)) return -EINVAL;
  if (WARN_ON(dev->ats_active)) return -EBUSY;
  if (ps < PCI_ATS_MIN_STU) return -EINVAL;
  // A VF's translations come in its PF's unit.
  if (dev->is_vf) {
    if (dev->parent_pf->ats_stu_shift != ps) return -EINVAL;
  } else {
    dev->ats_stu_shift = (u8)ps;
  }
  pci_write_config_word(dev, dev->ats_cap_offset + PCI_ATS_CTRL, ats_control_of(dev));
  dev->ats_active = 1;
  return 0;
}
EXPORT_SYMBOL(pci_enable_ats);

void pci_disable_ats(struct pci_dev *dev) {
  if (WARN_ON(!dev->ats_active)) return;
  u16 ctrl;
  pci_read_config_word(dev, dev->ats_cap_offset + PCI_ATS_CTRL, &ctrl);
  ctrl &= ~PCI_ATS_CTRL_ENABLE;
  pci_write_config_word(dev, dev->ats_cap_offset + PCI_ATS_CTRL, ctrl);
  dev->ats_active = 0;
}
EXPORT_SYMBOL(pci_disable_ats);

void pci_ats_restore(struct pci_dev *dev) {
  if (!dev->ats_active) return;
  pci_write_config_word(dev, dev->ats_cap_offset + PCI_ATS_CTRL, ats_control_of(dev));
}

int pci_ats_invalidate_depth(struct pci_dev *dev) {
  if (!dev->ats_cap_offset) return -EINVAL;
  if (dev->is_vf) return 0;
  u16 cap;
  pci_read_config_word(dev, dev->ats_cap_offset + PCI_ATS_CAP, &cap);
  return PCI_ATS_CAP_QDEP(cap) ? PCI_ATS_CAP_QDEP(cap) : PCI_ATS_MAX_QDEP;
}

int pci_ats_requires_page_alignment(struct pci_dev *dev) {
  if (!dev->ats_cap_offset) return 0;
  u16 cap;
  pci_read_config_word(dev, dev->ats_cap_offset + PCI_ATS_CAP, &cap);
  return (cap & PCI_ATS_CAP_PAGE_ALIGNED) ? 1 : 0;
}
