// NS/AMD CS5535 IDE: the primary channel, its timings in the companion
// chip's model-specific registers.
#include "nolvo/ata_sff.h"
#include "nolvo/init.h"
#include "nolvo/pci.h"
#include "nolvo/scsi.h"
#include "nolvo/x86/msr.h"

namespace {

// Sets the timings of the two drives on one channel through model-specific registers, with a PIO
// and a DMA register for each drive. Libata calls the cable and mode functions through the
// operations table registered at probe time. Register traffic goes through two replaceable
// function pointers. The PIO and DMA setters both write the DMA register, so each preserves what
// the other keeps there.
constexpr u32 ATAC_CH0D0_PIO = 0x51300020;
constexpr u32 ATAC_CH0D0_DMA = 0x51300021;
constexpr u16 pio_timings[5] = {0xf7f4, 0xf173, 0x8141, 0x5131, 0x1131};
constexpr u16 pio_cmd_timings[5] = {0xf7f4, 0x53f3, 0x13f1, 0x5131, 0x1131};
constexpr u32 mwdma_timings[3] = {0x7f0ffff3, 0x7f035352, 0x7f024241};
constexpr u32 udma_timings[5] = {0x7f7436a1, 0x7f733481, 0x7f723261, 0x7f713161, 0x7f703061};

// The upper half of the 64-bit register is dropped here, and msr_wr writes it as zero. The value
// is stored even when the read fails, so callers must use the return code to notice an error.
int msr_rd(u32 msr, u32 *val) {
  u64 v = 0;
  int rc = msr_read_safe(msr, &v);
  *val = (u32)v;
  return rc;
}
int msr_wr(u32 msr, u32 val) {
  u64 v = val;
  return msr_write_safe(msr, &v);
}

}  // namespace

int (*cs5535_msr_read)(u32 msr, u32 *val) = msr_rd;
int (*cs5535_msr_write)(u32 msr, u32 val) = msr_wr;

int pata_cs5535_cable_detect(struct ata_port *ap) {
  u8 cable = 0;
  pci_read_config_byte(to_pci_dev(ap->host->dev), 0x48, &cable);
  return (cable & 1) ? ATA_CBL_PATA80 : ATA_CBL_PATA40;
}

void pata_cs5535_set_piomode(struct ata_port *ap, struct ata_device *adev) {
  struct ata_device *pair = ata_dev_pair(adev);
  unsigned int mode = adev->pio_mode - XFER_PIO_0;
  unsigned int cmdmode = mode;
  if (pair) {
    unsigned int pairmode = pair->pio_mode - XFER_PIO_0;
    if (pairmode < cmdmode)
      cmdmode = pairmode;
    // The command timing is shared: the other device follows a slower one.
    if (cmdmode < pairmode)
      cs5535_msr_write(ATAC_CH0D0_PIO + 2 * pair->dev_index,
                       (u32)pio_cmd_timings[cmdmode] << 16 | pio_timings[pairmode]);
  }
  // The upper half holds the command timing of the slower drive, the lower half this drive's own
  // timing. With this drive at PIO 2 and its pair at PIO 4, cmdmode is 2: the pair is rewritten as
  // 0x13f11131 and this drive gets 0x13f18141.
  cs5535_msr_write(ATAC_CH0D0_PIO + 2 * adev->dev_index, (u32)pio_cmd_timings[cmdmode] << 16 | pio_timings[mode]);
  u32 dma = 0;
  cs5535_msr_read(ATAC_CH0D0_DMA + 2 * adev->dev_index, &dma);
  // Bit 31 is set in the DMA register while the DMA timing below it stays unchanged.
  cs5535_msr_write(ATAC_CH0D0_DMA + 2 * adev->dev_index, dma | 0x80000000u);
  (void)ap;
}

void pata_cs5535_set_dmamode(struct ata_port *, struct ata_device *adev) {
  u32 reg = 0;
  cs5535_msr_read(ATAC_CH0D0_DMA + 2 * adev->dev_index, &reg);
  // Keeps just the bit that the PIO setter turned on, so the old DMA timing cannot mix with the
  // new one. For UDMA 2 with that bit set, the result is 0xff723261.
  reg &= 0x80000000u;
  u8 mode = adev->dma_mode;
  reg |= mode >= XFER_UDMA_0 ? udma_timings[mode - XFER_UDMA_0] : mwdma_timings[mode - XFER_MW_DMA_0];
  cs5535_msr_write(ATAC_CH0D0_DMA + 2 * adev->dev_index, reg);
}

namespace {

struct ata_port_operations cs5535_port_ops = {
    .cable_detect = pata_cs5535_cable_detect,
    .set_piomode = pata_cs5535_set_piomode,
    .set_dmamode = pata_cs5535_set_dmamode,
    .inherits = &ata_bmdma_port_ops,
};

const struct scsi_host_driver_ops cs5535_sht = ATA_BMDMA_SHT("pata_cs5535", 128);

int cs5535_init_one(struct pci_dev *dev, const struct pci_id_entry *) {
  static const struct ata_port_info info = {
      .flags = ATA_FLAG_SLAVE_POSS, .pio_mask = 0x1f, .mwdma_mask = 0x07, .udma_mask = 0x1f,
      .port_ops = &cs5535_port_ops};
  // The dummy entry keeps libata from driving a second channel.
  const struct ata_port_info *ppi[] = {&info, &ata_dummy_port_info};
  return ata_pci_bmdma_init_one(dev, ppi, &cs5535_sht, nullptr, 0);
}

const struct pci_id_entry cs5535_ids[] = {
    PCI_DEVICE_ID_ENTRY(0x100b, 0x002d),
    PCI_DEVICE_ID_ENTRY(0x1022, 0x208f),
    {},
};

struct pci_driver_record cs5535_driver = {
    .name = "pata_cs5535",
    .id_table = cs5535_ids,
    .probe = cs5535_init_one,
    .remove = ata_pci_remove_one,
};

}  // namespace

static int __init cs5535_init(void) { return pci_register_driver(&cs5535_driver); }
device_initcall(cs5535_init);
