// Cyrix CS5510/CS5520 IDE: legacy-port channels enabled in configuration
// byte 0x60, the bus-master block in BAR2, and PIO timings as clock counts
// in configuration space.
#include "nolvo/ata_sff.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/iomap.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"

namespace {

struct pio_clocks {
  u8 address, assert, recovery;
};
constexpr pio_clocks cs5520_pio_clocks[5] = {{3, 6, 11}, {2, 5, 6}, {1, 4, 3}, {1, 3, 2}, {1, 2, 1}};

const struct scsi_host_driver_ops cs5520_sht = ATA_BMDMA_SHT("pata_cs5520", 64);

}  // namespace

// Channel command timing, then the drive's read and write timings.
void pata_cs5520_set_piomode(struct ata_port *ap, struct ata_device *adev) {
  struct pci_dev *pdev = to_pci_dev(ap->host->dev);
  unsigned int mode = adev->pio_mode - XFER_PIO_0;
  if (mode > 4)
    mode = 4;
  const pio_clocks &c = cs5520_pio_clocks[mode];
  u8 v = (u8)((c.recovery << 4) | c.assert);
  int ch = (int)ap->port_no, d = (int)adev->dev_index;
  pci_write_config_byte(pdev, 0x62 + ch, v);
  pci_write_config_byte(pdev, 0x64 + 4 * ch + d, v);
  pci_write_config_byte(pdev, 0x66 + 4 * ch + d, v);
}

namespace {

struct ata_port_operations cs5520_port_ops = {
    .qc_prep = ata_bmdma_dumb_qc_prep,
    .cable_detect = ata_cable_40wire,
    .set_piomode = pata_cs5520_set_piomode,
    .inherits = &ata_bmdma_port_ops,
};

int cs5520_init_one(struct pci_dev *pdev, const struct pci_id_entry *id) {
  static const unsigned int cmd_port[] = {0x1f0, 0x170};
  static const unsigned int ctl_port[] = {0x3f6, 0x376};
  struct ata_port_info pi = {
      .flags = ATA_FLAG_SLAVE_POSS,
      .pio_mask = 0x1f,
      .mwdma_mask = (unsigned int)id->driver_value,
      .port_ops = &cs5520_port_ops,
  };
  const struct ata_port_info *ppi[2] = {&ata_dummy_port_info, &ata_dummy_port_info};
  int rc = pcim_enable_device(pdev);
  if (rc)
    return rc;
  u8 pcicfg;
  pci_read_config_byte(pdev, 0x60, &pcicfg);
  if ((pcicfg & 3) == 0)
    return -ENODEV;
  if (pcicfg & 1)
    ppi[0] = &pi;
  if (pcicfg & 2)
    ppi[1] = &pi;
  if (!(pcicfg & 0x40)) {
    dev_printk(KERN_WARNING, &pdev->dev, "DMA mode disabled. Enabling.\n");
    pci_write_config_byte(pdev, 0x60, pcicfg | 0x40);
  }
  struct ata_host *host = ata_host_alloc_pinfo(&pdev->dev, ppi, 2);
  if (!host)
    return -ENOMEM;
  if (pci_enable_device_io(pdev)) {
    pr_err("pata_cs5520: unable to configure BAR2.\n");
    return -ENODEV;
  }
  if (ata_pci_set_dma32(pdev)) {
    pr_err("pata_cs5520: unable to configure DMA mask.\n");
    return -ENODEV;
  }
  void *iomap[5];
  iomap[0] = devm_ioport_map(&pdev->dev, cmd_port[0], 8);
  iomap[1] = devm_ioport_map(&pdev->dev, ctl_port[0], 1);
  iomap[2] = devm_ioport_map(&pdev->dev, cmd_port[1], 8);
  iomap[3] = devm_ioport_map(&pdev->dev, ctl_port[1], 1);
  iomap[4] = pcim_iomap(pdev, 2, 0);
  for (void *p : iomap)
    if (!p)
      return -ENOMEM;
  for (unsigned int i = 0; i < 2; i++) {
    struct ata_ioports *io = &host->ports[i]->ioaddr;
    io->cmd_addr = iomap[2 * i];
    io->ctl_addr = io->altstatus_addr = iomap[2 * i + 1];
    io->bmdma_addr = static_cast<char *>(iomap[4]) + 8 * i;
    ata_sff_std_ports(io);
    ata_port_desc(host->ports[i], "cmd 0x%x ctl 0x%x", cmd_port[i], ctl_port[i]);
    ata_port_pbar_desc(host->ports[i], 2, (long)(8 * i), "bmdma");
  }
  pci_set_master(pdev);
  rc = ata_host_start(host);
  if (rc)
    return rc;
  for (unsigned int i = 0; i < 2; i++) {
    struct ata_port *ap = host->ports[i];
    if (ap->ops == &ata_dummy_port_ops)
      continue;
    unsigned int irq = i ? 15 : 14;
    rc = devm_request_threaded_irq(&pdev->dev, irq, ata_bmdma_interrupt, nullptr, 0, "pata_cs5520", host);
    if (rc)
      return rc;
    ata_port_desc(ap, "irq %u", irq);
  }
  return ata_host_register(host, &cs5520_sht);
}

const struct pci_id_entry cs5520_ids[] = {
    PCI_DEVICE_ID_ENTRY(0x1078, 0x0000),
    PCI_DEVICE_ID_ENTRY(0x1078, 0x0002),
    {},
};

struct pci_driver_record cs5520_driver = {
    .name = "pata_cs5520",
    .id_table = cs5520_ids,
    .probe = cs5520_init_one,
    .remove = ata_pci_remove_one,
};

}  // namespace

static int __init cs5520_init(void) { return pci_register_driver(&cs5520_driver); }
device_initcall(cs5520_init);
