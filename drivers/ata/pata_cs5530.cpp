// Cyrix CS5530 IDE: the chip's master and legacy functions are set up, and
// timing words sit in I/O registers next to the bus-master block.
#include "nolvo/ata_sff.h"
#include "nolvo/dmi.h"
#include "nolvo/init.h"
#include "nolvo/iomap.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"

namespace {

// Programs PIO and DMA timing words for each drive in registers addressed from the channel's
// bus-master block. Probing enables the PCI function, applies the chip set-up and then hands the
// port descriptions to libata, which calls the mode setters through the operations table. The DMA
// setter records the device it programmed in the port's private_data. The issue hook compares the
// next command's device with that record, because both drives of a channel share one Ultra-DMA
// enable bit. The mode masks given at probe time keep the table indexes in range.
constexpr u32 pio_timings[2][5] = {
    {0x00009172, 0x00012171, 0x00020080, 0x00032010, 0x00040010},
    {0xd1329172, 0x71212171, 0x30200080, 0x20102010, 0x00100010},
};
constexpr u32 mwdma_timings[3] = {0x00077771, 0x00012121, 0x00002020};
constexpr u32 udma_timings[3] = {0x00921250, 0x00911140, 0x00911030};

// Each channel has a 16-byte timing block: a PIO word and a DMA word for device 0 at +0 and +4,
// and for device 1 at +8 and +12. Clearing the low four bits gives both channels the same starting
// point. A port 1 bus-master address of 0xf008, for example, becomes 0xf000 + 0x20 + 0x10 =
// 0xf030.
char *timing_base(struct ata_port *ap) {
  unsigned long bm = reinterpret_cast<unsigned long>(ap->ioaddr.bmdma_addr);
  return reinterpret_cast<char *>((bm & ~0x0ful) + 0x20 + 0x10 * ap->port_no);
}

}  // namespace

void pata_cs5530_set_piomode(struct ata_port *ap, struct ata_device *adev) {
  char *base = timing_base(ap);
  // Bit 31 of device 0's DMA word selects the table row for both drives.
  unsigned int format = ioread32(base + 4) >> 31;
  iowrite32(pio_timings[format][adev->pio_mode - XFER_PIO_0], base + 8 * adev->dev_index);
}

void pata_cs5530_set_dmamode(struct ata_port *ap, struct ata_device *adev) {
  char *base = timing_base(ap);
  u8 mode = adev->dma_mode;
  bool udma = mode >= XFER_UDMA_0;
  u32 timing = udma ? udma_timings[mode - XFER_UDMA_0] : mwdma_timings[mode - XFER_MW_DMA_0];
  u32 reg = ioread32(base + 4);
  // Bit 31 has to survive the rewrite of device 0's word, or later PIO set-ups would pick row 0.
  timing |= reg & 0x80000000u;
  if (adev->dev_index == 0) {
    iowrite32(timing, base + 4);
  } else {
    // Device 1's Ultra-DMA enable lives in device 0's word.
    reg = udma ? (reg | 0x00100000u) : (reg & ~0x00100000u);
    // This changes bit 20 alone and keeps device 0's timing. The device 0 branch needs no such
    // step, since the UDMA table values already carry that bit and the multiword ones have it
    // clear.
    iowrite32(reg, base + 4);
    iowrite32(timing, base + 12);
  }
  char *status = static_cast<char *>(ap->ioaddr.bmdma_addr) + ATA_DMA_STATUS;
  // Marks the drive as DMA capable: bit 5 for device 0, bit 6 for device 1.
  iowrite8(ioread8(status) | (u8)(1u << (5 + adev->dev_index)), status);
  ap->private_data = adev;
}

// Switching between a UDMA and a multiword-DMA device re-programs the channel.
unsigned int pata_cs5530_qc_issue(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  struct ata_device *adev = qc->dev;
  struct ata_device *prev = static_cast<struct ata_device *>(ap->private_data);
  // With no recorded device, the same device, or two drives using the same kind of DMA, the shared
  // bit already fits and nothing is rewritten.
  if (ata_dma_enabled(adev) && adev != prev && prev &&
      ata_dev_uses_udma(adev) != ata_dev_uses_udma(prev))
    pata_cs5530_set_dmamode(ap, adev);
  return ata_bmdma_qc_issue(qc);
}

namespace {

struct ata_port_operations cs5530_port_ops = {
    .qc_prep = ata_bmdma_dumb_qc_prep,
    .qc_issue = pata_cs5530_qc_issue,
    .cable_detect = ata_cable_40wire,
    .set_piomode = pata_cs5530_set_piomode,
    .set_dmamode = pata_cs5530_set_dmamode,
    .inherits = &ata_bmdma_port_ops,
};

const struct scsi_host_driver_ops cs5530_sht = ATA_BMDMA_SHT("pata_cs5530", 64);

// The master and legacy functions of the chip get their fixed set-up.
int cs5530_init_chip(void) {
  struct pci_dev *master = nullptr, *legacy = nullptr, *dev = nullptr;
  while ((dev = pci_get_device(0x1078, PCI_ANY_ID, dev))) {
    // pci_get_device drops the reference on the device passed back to it, so a function kept
    // beyond the loop needs a reference of its own.
    if (dev->device == 0x0001 && !master)
      master = pci_dev_get(dev);
    else if (dev->device == 0x0100 && !legacy)
      legacy = pci_dev_get(dev);
  }
  int rc = -ENODEV;
  if (!master) {
    pr_err("pata_cs5530: unable to locate PCI MASTER function\n");
  } else if (!legacy) {
    pr_err("pata_cs5530: unable to locate CS5530 LEGACY function\n");
  } else {
    pci_set_master(legacy);
    pci_try_set_mwi(legacy);
    pci_write_config_byte(legacy, 0x0c, 0x04);
    pci_write_config_word(legacy, 0xd0, 0x5006);
    pci_write_config_byte(master, 0x40, 0x1e);
    pci_write_config_byte(master, 0x41, 0x14);
    pci_write_config_byte(master, 0x42, 0x00);
    pci_write_config_byte(master, 0x43, 0xc1);
    rc = 0;
  }
  if (master)
    pci_dev_put(master);
  if (legacy)
    pci_dev_put(legacy);
  return rc;
}

int cs5530_init_one(struct pci_dev *pdev, const struct pci_id_entry *) {
  static const struct ata_port_info info = {
      .flags = ATA_FLAG_SLAVE_POSS, .pio_mask = 0x1f, .mwdma_mask = 0x07, .udma_mask = 0x07,
      .port_ops = &cs5530_port_ops};
  static const struct ata_port_info pio_only = {
      .flags = ATA_FLAG_SLAVE_POSS, .pio_mask = 0x1f, .port_ops = &cs5530_port_ops};
  // With a null second entry, libata uses the first description for both channels.
  const struct ata_port_info *ppi[] = {&info, nullptr};
  int rc = pcim_enable_device(pdev);
  if (rc)
    return rc;
  rc = cs5530_init_chip();
  if (rc)
    return rc;
  // The Palmax PD1100's docking port cannot do DMA.
  if (dmi_match(DMI_SYS_VENDOR, "Cyrix") && dmi_match(DMI_PRODUCT_NAME, "Caddis")) {
    pr_info("Palmax PD1100: Disabling DMA on docking port.\n");
    ppi[1] = &pio_only;
  }
  return ata_pci_bmdma_init_one(pdev, ppi, &cs5530_sht, nullptr, 0);
}

const struct pci_id_entry cs5530_ids[] = {
    PCI_DEVICE_ID_ENTRY(0x1078, 0x0102),
    {},
};

struct pci_driver_record cs5530_driver = {
    .name = "pata_cs5530",
    .id_table = cs5530_ids,
    .probe = cs5530_init_one,
    .remove = ata_pci_remove_one,
};

}  // namespace

static int __init cs5530_init(void) { return pci_register_driver(&cs5530_driver); }
device_initcall(cs5530_init);
