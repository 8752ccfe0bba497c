// National Semiconductor SC1200 IDE: timing words in configuration space by
// the PCI clock the chip runs at, one channel at a time.
#include "nolvo/ata_sff.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/pci.h"
#include "nolvo/scsi.h"

namespace {

// Chooses timing words by transfer mode and PCI clock and writes them into a 16-byte block of
// configuration space for each channel. Libata reaches the setters and command hooks through the
// operations table. The DMA setter leaves its device in private_data for the issue hook to
// compare, while the defer hook looks at the other channel's active commands before letting a new
// one start.
constexpr u32 pio_timings[4][5] = {
    {0x00009172, 0x00012171, 0x00020080, 0x00032010, 0x00040010},  // format 0, 33 MHz
    {0xd1329172, 0x71212171, 0x30200080, 0x20102010, 0x00100010},  // format 1, 33 MHz
    {0xfaa3f4f3, 0xc23232b2, 0x513101c1, 0x31213121, 0x10211021},  // format 1, 48 MHz
    {0xfff4fff4, 0xf35353d3, 0x814102f1, 0x42314231, 0x11311131},  // format 1, 66 MHz
};
constexpr u32 udma_timing[3][3] = {
    {0x00921250, 0x00911140, 0x00911030}, {0x00932470, 0x00922260, 0x00922140}, {0x009436a1, 0x00933481, 0x00923261}};
constexpr u32 mwdma_timing[3][3] = {
    {0x00077771, 0x00012121, 0x00002020}, {0x000bbbb2, 0x00024241, 0x00013131}, {0x000ffff3, 0x00035352, 0x00015151}};

// The PCI clock from the chip's own ports: 0 = 33, 1 = 48, 2 = 66 MHz.
int chip_clock() {
  u8 chip_id = inb(0x903c), silicon_rev = inb(0x903d);
  if (chip_id == 0x04 && silicon_rev < 1)
    return 0;
  // Bits 8 and 9 hold the clock selection. The value 3 is folded to 0, which keeps the result
  // within the three rows of the DMA tables.
  int clock = (inw(0x901e) >> 8) & 3;
  return clock == 3 ? 0 : clock;
}

}  // namespace

// Both setters call through this pointer and use the result as an array index without checking it,
// so a replacement must also return 0, 1 or 2.
int (*sc1200_clock)(void) = chip_clock;

void pata_sc1200_set_piomode(struct ata_port *ap, struct ata_device *adev) {
  struct pci_dev *pdev = to_pci_dev(ap->host->dev);
  int base = 0x40 + 0x10 * (int)ap->port_no;
  u32 format;
  pci_read_config_dword(pdev, base + 4, &format);
  // The table row is the format bit plus the clock index.
  unsigned int row = (format >> 31) + (unsigned int)sc1200_clock();
  pci_write_config_dword(pdev, base + 8 * (int)adev->dev_index, pio_timings[row][adev->pio_mode - XFER_PIO_0]);
}

void pata_sc1200_set_dmamode(struct ata_port *ap, struct ata_device *adev) {
  struct pci_dev *pdev = to_pci_dev(ap->host->dev);
  int base = 0x40 + 0x10 * (int)ap->port_no;
  int clock = sc1200_clock();
  u8 mode = adev->dma_mode;
  u32 timing = mode >= XFER_UDMA_0 ? udma_timing[clock][mode - XFER_UDMA_0] : mwdma_timing[clock][mode - XFER_MW_DMA_0];
  if (adev->dev_index == 0) {
    u32 reg;
    pci_read_config_dword(pdev, base + 4, &reg);
    // Device 0's DMA word also holds the PIO format bit in bit 31. It is kept here because the PIO
    // setter reads it for both drives.
    pci_write_config_dword(pdev, base + 4, (reg & 0x80000000u) | timing);
  } else {
    pci_write_config_dword(pdev, base + 12, timing);
  }
  ap->private_data = adev;
}

// Switching between a UDMA and a multiword-DMA device re-programs the channel.
unsigned int pata_sc1200_qc_issue(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  struct ata_device *adev = qc->dev;
  struct ata_device *prev = static_cast<struct ata_device *>(ap->private_data);
  // A command from the device programmed last, or from one using the same kind of DMA, goes
  // straight to issue. Until the first DMA set-up private_data is null and the check is skipped.
  if (ata_dma_enabled(adev) && adev != prev && prev &&
      ata_dev_uses_udma(adev) != ata_dev_uses_udma(prev))
    pata_sc1200_set_dmamode(ap, adev);
  return ata_bmdma_qc_issue(qc);
}

// The two channels never run commands at the same time.
int pata_sc1200_qc_defer(struct ata_queued_cmd *qc) {
  struct ata_host *host = qc->ap->host;
  // Exclusive-or with 1 maps port 0 to port 1 and back.
  struct ata_port *alt = host->ports[1 ^ qc->ap->port_no];
  int rc = ata_std_qc_defer(qc);
  if (rc)
    return rc;
  // The usual libata rules are applied first and their answer is passed on unchanged. A nonzero
  // result postpones the command, so one arriving on port 0 while port 1 has active commands is
  // held back and tried again later.
  if (alt && alt->qc_active)
    return 2;
  return 0;
}

namespace {

struct ata_port_operations sc1200_port_ops = {
    .qc_defer = pata_sc1200_qc_defer,
    .qc_prep = ata_bmdma_dumb_qc_prep,
    .qc_issue = pata_sc1200_qc_issue,
    .cable_detect = ata_cable_40wire,
    .set_piomode = pata_sc1200_set_piomode,
    .set_dmamode = pata_sc1200_set_dmamode,
    .inherits = &ata_bmdma_port_ops,
};

const struct scsi_host_driver_ops sc1200_sht = ATA_BMDMA_SHT("pata_sc1200", 64);

int sc1200_init_one(struct pci_dev *dev, const struct pci_id_entry *) {
  static const struct ata_port_info info = {
      .flags = ATA_FLAG_SLAVE_POSS, .pio_mask = 0x1f, .mwdma_mask = 0x07, .udma_mask = 0x07,
      .port_ops = &sc1200_port_ops};
  // The null entry makes the second channel share the first one's description, and with it the
  // defer hook that serialises the two.
  const struct ata_port_info *ppi[] = {&info, nullptr};
  return ata_pci_bmdma_init_one(dev, ppi, &sc1200_sht, nullptr, 0);
}

const struct pci_id_entry sc1200_ids[] = {
    PCI_DEVICE_ID_ENTRY(0x100b, 0x0502),
    {},
};

struct pci_driver_record sc1200_driver = {
    .name = "pata_sc1200",
    .id_table = sc1200_ids,
    .probe = sc1200_init_one,
    .remove = ata_pci_remove_one,
};

}  // namespace

static int __init sc1200_init(void) { return pci_register_driver(&sc1200_driver); }
device_initcall(sc1200_init);
