// The generic driver for PCI IDE functions that need no timing set-up: the
// firmware's modes are kept, and a device uses DMA only when the firmware
// marked it DMA-capable in the bus-master status register.
#include "nolvo/ata_sff.h"
#include "nolvo/init.h"
#include "nolvo/iomap.h"
#include "nolvo/moduleparam.h"
#include "nolvo/pci.h"
#include "nolvo/pci_regs.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ata_generic."

namespace {

// Also bind every IDE-class function and every Intel IDE function.
int all_generic_ide;

}  // namespace

// The firmware's modes kept: DMA for a device the bus-master status (or the
// force-DMA entry) marks DMA-capable, PIO 0 for the others.
int ata_generic_set_mode(struct ata_link *link, struct ata_device **) {
  struct ata_port *ap = link->ap;
  const struct pci_id_entry *id = static_cast<const struct pci_id_entry *>(ap->host->private_data);
  unsigned int dma_enabled = 0;
  if (id && (id->driver_value & ATA_GEN_FORCE_DMA))
    dma_enabled = 0xff;
  else if (ap->ioaddr.bmdma_addr)
    dma_enabled = ioread8(static_cast<char *>(ap->ioaddr.bmdma_addr) + ATA_DMA_STATUS);
  struct ata_device *dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
    dev->pio_mode = XFER_PIO_0;
    dev->dma_mode = XFER_MW_DMA_0;
    if (dma_enabled & (1u << (5 + dev->dev_index))) {
      unsigned int xfer_mask = ata_id_xfermask(dev->id);
      const char *name;
      if (xfer_mask & 0xfff80) {
        name = ata_mode_string(xfer_mask);
      } else {
        name = "DMA";
        xfer_mask |= ata_xfer_mode2mask(XFER_MW_DMA_0);
      }
      ata_dev_printk(dev, KERN_INFO, "configured for %s\n", name);
      dev->xfer_mode = ata_xfer_mask2mode(xfer_mask);
      dev->xfer_shift = (unsigned int)ata_xfer_mode2shift(dev->xfer_mode);
      dev->flags &= ~ATA_DFLAG_PIO;
    } else {
      ata_dev_printk(dev, KERN_INFO, "configured for PIO\n");
      dev->xfer_mode = XFER_PIO_0;
      dev->xfer_shift = 0;
      dev->flags |= ATA_DFLAG_PIO;
    }
  }
  return 0;
}

namespace {

struct ata_port_operations generic_port_ops = {
    .cable_detect = ata_cable_unknown,
    .set_mode = ata_generic_set_mode,
    .inherits = &ata_bmdma_port_ops,
};

const struct scsi_host_driver_ops generic_sht = ATA_BMDMA_SHT("ata_generic", 128);

// An Intel IDE-R (remote redirection) function has no timing registers:
// its word 0x40 reads 0 and does not take a write.
bool is_intel_ider(struct pci_dev *dev) {
  u32 r;
  u16 t;
  pci_read_config_dword(dev, 0xf8, &r);
  if (r)
    return false;
  pci_read_config_word(dev, 0x40, &t);
  if (t)
    return false;
  pci_write_config_word(dev, 0x40, 1);
  pci_read_config_word(dev, 0x40, &t);
  if (t) {
    pci_write_config_word(dev, 0x40, 0);
    return false;
  }
  return true;
}

int generic_init_one(struct pci_dev *dev, const struct pci_id_entry *id) {
  static const struct ata_port_info info = {
      .flags = ATA_FLAG_SLAVE_POSS,
      .pio_mask = 0x1f,
      .mwdma_mask = 0x07,
      .udma_mask = 0x3f,
      .port_ops = &generic_port_ops,
  };
  const struct ata_port_info *ppi[] = {&info, nullptr};
  if ((id->driver_value & ATA_GEN_CLASS_MATCH) && !all_generic_ide)
    return -ENODEV;
  if ((id->driver_value & ATA_GEN_INTEL_IDER) && !all_generic_ide && !is_intel_ider(dev))
    return -ENODEV;
  // These two chips put their second controller on the odd function.
  if (((dev->vendor == 0x1060 && dev->device == 0x886a) || (dev->vendor == 0x1045 && dev->device == 0xc558)) &&
      !(PCI_FUNC(dev->devfn) & 1))
    return -ENODEV;
  u16 command;
  pci_read_config_word(dev, PCI_COMMAND, &command);
  if (!(command & PCI_COMMAND_IO))
    return -ENODEV;
  if (dev->vendor == 0x10b9)
    ata_pci_bmdma_clear_simplex(dev);
  if (dev->vendor == 0x1002) {
    int rc = pcim_enable_device(dev);
    if (rc < 0)
      return rc;
    pcim_pin_device(dev);
  }
  return ata_pci_bmdma_init_one(dev, ppi, &generic_sht, const_cast<struct pci_id_entry *>(id), 0);
}

const struct pci_id_entry generic_ids[] = {
    PCI_DEVICE_ID_ENTRY(0x1042, 0x3020), PCI_DEVICE_ID_ENTRY(0x9412, 0x6565), PCI_DEVICE_ID_ENTRY(0x1060, 0x0101),
    PCI_DEVICE_ID_ENTRY(0x1060, 0x886a), PCI_DEVICE_ID_ENTRY(0x1060, 0x673a), PCI_DEVICE_ID_ENTRY(0x3388, 0x8013),
    PCI_DEVICE_ID_ENTRY(0x1106, 0x0561), PCI_DEVICE_ID_ENTRY(0x1045, 0xc558),
    {0x16ca, 0x0001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, ATA_GEN_FORCE_DMA},
    PCI_DEVICE_ID_ENTRY(0x1179, 0x0101), PCI_DEVICE_ID_ENTRY(0x1179, 0x0102), PCI_DEVICE_ID_ENTRY(0x1179, 0x0103),
    PCI_DEVICE_ID_ENTRY(0x1179, 0x0105),
    {0x8086, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_STORAGE_IDE << 8, 0xffff00, ATA_GEN_INTEL_IDER},
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_STORAGE_IDE << 8, 0xffff00, ATA_GEN_CLASS_MATCH},
    {},
};

struct pci_driver_record generic_driver = {
    .name = "ata_generic",
    .id_table = generic_ids,
    .probe = generic_init_one,
    .remove = ata_pci_remove_one,
};

}  // namespace

module_param(all_generic_ide, int, 0);

static int __init ata_generic_init(void) { return pci_register_driver(&generic_driver); }
device_initcall(ata_generic_init);
