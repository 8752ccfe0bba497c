// AMD CS5536 IDE: the primary channel only, its timings in four registers
// reached through PCI configuration space or, with `pata_cs5536.msr`, the
// companion chip's model-specific registers.
#include "nolvo/ata_sff.h"
#include "nolvo/dmi.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"
#include "nolvo/x86/msr.h"

#undef MODULE_PARAM_PREFIX
// Drives one IDE channel whose timings sit in shared registers, with separate bit fields for the
// two drives. The mode setters read a register, replace the fields they own and write it back, so
// the other drive's settings survive. Every access passes through a pair of helpers that choose
// between PCI configuration space and model-specific registers. Probing reads the configuration
// register first and registers the channel if firmware left it enabled.
#define MODULE_PARAM_PREFIX "pata_cs5536."

namespace {

int use_msr;

enum : int { CFG = 0, DTC = 2, CAST = 3, ETC = 4 };
constexpr u32 MSR_IDE_BASE = 0x51300010;

constexpr u8 pio_timings[5] = {0x98, 0x55, 0x32, 0x21, 0x20};
constexpr u8 pio_addr_setup[5] = {0x02, 0x01, 0x00, 0x00, 0x00};
constexpr u8 pio_cmd_timings[5] = {0x99, 0x92, 0x90, 0x22, 0x20};
constexpr u8 mwdma_timings[3] = {0x67, 0x21, 0x20};
constexpr u8 udma_timings[6] = {0xc2, 0xc1, 0xc0, 0xc4, 0xc5, 0xc6};

// On failure the caller's value is left untouched, so callers preset it to zero before reading.
int msr_rw_read(u32 msr, u32 *val) {
  u64 v;
  int rc = msr_read_safe(msr, &v);
  if (!rc)
    *val = (u32)v;
  return rc;
}
int msr_rw_write(u32 msr, u32 val) {
  u64 v = val;
  return msr_write_safe(msr, &v);
}

}  // namespace

// The register access of the MSR form; tests put their own in.
int (*cs5536_msr_read)(u32 msr, u32 *val) = msr_rw_read;
int (*cs5536_msr_write)(u32 msr, u32 val) = msr_rw_write;

namespace {

// The same register number serves both routes, as an index for the MSR form and as a dword offset
// for PCI: CAST is 0x51300013 in one and 0x40 + 12 = 0x4c in the other.
int cs5536_read(struct pci_dev *pdev, int reg, u32 *val) {
  if (use_msr)
    return cs5536_msr_read(MSR_IDE_BASE + (u32)reg, val);
  return pci_read_config_dword(pdev, 0x40 + 4 * reg, val);
}

int cs5536_write(struct pci_dev *pdev, int reg, u32 val) {
  if (use_msr)
    return cs5536_msr_write(MSR_IDE_BASE + (u32)reg, val);
  return pci_write_config_dword(pdev, 0x40 + 4 * reg, val);
}

// Device 0 owns bits 31 to 24 and device 1 bits 23 to 16. PIO and multiword DMA set-up both write
// this byte, so the later call decides its value.
void program_drive_timing(struct ata_device *adev, u8 timing) {
  struct pci_dev *pdev = to_pci_dev(adev->link->ap->host->dev);
  int shift = adev->dev_index ? 16 : 24;
  u32 dtc = 0;
  cs5536_read(pdev, DTC, &dtc);
  dtc = (dtc & ~(0xffu << shift)) | ((u32)timing << shift);
  cs5536_write(pdev, DTC, dtc);
}

}  // namespace

int pata_cs5536_cable_detect(struct ata_port *ap) {
  u32 cfg = 0;
  cs5536_read(to_pci_dev(ap->host->dev), CFG, &cfg);
  return (cfg & 0x30000) ? ATA_CBL_PATA80 : ATA_CBL_PATA40;
}

void pata_cs5536_set_piomode(struct ata_port *ap, struct ata_device *adev) {
  struct pci_dev *pdev = to_pci_dev(ap->host->dev);
  struct ata_device *pair = ata_dev_pair(adev);
  unsigned int mode = adev->pio_mode - XFER_PIO_0;
  unsigned int cmdmode = mode;
  // One command timing byte serves both drives, so it must suit the slower one. With this drive at
  // PIO 3 and its pair at PIO 1, the drive timing is 0x21 but the command byte is 0x92.
  if (pair && (unsigned int)(pair->pio_mode - XFER_PIO_0) < cmdmode)
    cmdmode = pair->pio_mode - XFER_PIO_0;
  program_drive_timing(adev, pio_timings[mode]);
  int ashift = adev->dev_index ? 4 : 6;
  u32 cast = 0;
  cs5536_read(pdev, CAST, &cast);
  // Clears this drive's two address set-up bits and the shared command byte; the other drive's
  // set-up bits stay.
  cast &= ~((3u << ashift) | (0xffu << 24));
  cast |= ((u32)pio_addr_setup[mode] << ashift) | ((u32)pio_cmd_timings[cmdmode] << 24);
  cs5536_write(pdev, CAST, cast);
}

void pata_cs5536_set_dmamode(struct ata_port *ap, struct ata_device *adev) {
  struct pci_dev *pdev = to_pci_dev(ap->host->dev);
  int shift = adev->dev_index ? 16 : 24;
  u32 etc = 0;
  cs5536_read(pdev, ETC, &etc);
  if (adev->dma_mode >= XFER_UDMA_0) {
    // All the table values have the top two bits set, the same bits that the multiword branch
    // clears. UDMA 3 on device 1 puts 0xc4 into bits 23 to 16.
    etc = (etc & ~(0xffu << shift)) | ((u32)udma_timings[adev->dma_mode - XFER_UDMA_0] << shift);
  } else {
    // Multiword DMA: Ultra-DMA off for the drive, the drive timing set.
    etc &= ~(0xc0u << shift);
    program_drive_timing(adev, mwdma_timings[adev->dma_mode - XFER_MW_DMA_0]);
  }
  cs5536_write(pdev, ETC, etc);
}

namespace {

struct ata_port_operations cs5536_port_ops = {
    .cable_detect = pata_cs5536_cable_detect,
    .set_piomode = pata_cs5536_set_piomode,
    .set_dmamode = pata_cs5536_set_dmamode,
    .inherits = &ata_bmdma32_port_ops,
};

const struct scsi_host_driver_ops cs5536_sht = ATA_BMDMA_SHT("pata_cs5536", 128);

int cs5536_init_one(struct pci_dev *dev, const struct pci_id_entry *) {
  static const struct ata_port_info info = {
      .flags = ATA_FLAG_SLAVE_POSS, .pio_mask = 0x1f, .mwdma_mask = 0x07, .udma_mask = 0x3f,
      .port_ops = &cs5536_port_ops};
  static const struct ata_port_info no_dma_info = {
      .flags = ATA_FLAG_SLAVE_POSS, .pio_mask = 0x1f, .port_ops = &cs5536_port_ops};
  // The second channel is a dummy. Replacing the first entry below removes both DMA masks, so
  // libata picks PIO modes for that board.
  const struct ata_port_info *ppi[] = {&info, &ata_dummy_port_info};
  // The Bachmann OT200 wires the channel for PIO only.
  if (dmi_match(DMI_SYS_VENDOR, "Bachmann electronic") && dmi_match(DMI_PRODUCT_NAME, "OT200") &&
      dmi_match(DMI_PRODUCT_VERSION, "1"))
    ppi[0] = &no_dma_info;
  if (use_msr)
    pr_info("pata_cs5536: Using MSR regs instead of PCI\n");
  u32 cfg = 0;
  cs5536_read(dev, CFG, &cfg);
  // A failed MSR read leaves cfg at zero and so ends here too, before any port is registered.
  if (!(cfg & 0x2)) {
    pr_err("pata_cs5536: disabled by BIOS\n");
    return -ENODEV;
  }
  return ata_pci_bmdma_init_one(dev, ppi, &cs5536_sht, nullptr, 0);
}

const struct pci_id_entry cs5536_ids[] = {
    PCI_DEVICE_ID_ENTRY(0x1022, 0x209a),
    PCI_DEVICE_ID_ENTRY(0x1022, 0x2092),
    {},
};

struct pci_driver_record cs5536_driver = {
    .name = "pata_cs5536",
    .id_table = cs5536_ids,
    .probe = cs5536_init_one,
    .remove = ata_pci_remove_one,
};

}  // namespace

// The prefix defined above makes the full parameter name pata_cs5536.msr. Mode 0644 lets root
// change it at run time, and the helpers test it on each access, so a change applies from the next
// one.
module_param_named(msr, use_msr, int, 0644);

static int __init cs5536_init(void) { return pci_register_driver(&cs5536_driver); }
device_initcall(cs5536_init);
