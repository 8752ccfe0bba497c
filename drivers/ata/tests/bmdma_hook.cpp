// A boot-time test hook for bus-master DMA under emulation: firmware that
// leaves the drive-DMA-capable bits of the bus-master status clear makes
// the generic IDE driver run PIO; with the hook word set they are written
// (0x60, both drives) on every IDE function before drivers bind.
#include "nolvo/init.h"
#include "nolvo/iomap.h"
#include "nolvo/moduleparam.h"
#include "nolvo/pci.h"
#include "nolvo/pci_regs.h"
#include "nolvo/printk.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ata_test."

static int bmdma_drive_dma;
module_param(bmdma_drive_dma, int, 0444);

static int __init bmdma_hook_init(void) {
  if (!bmdma_drive_dma)
    return 0;
  struct pci_dev *pdev = nullptr;
  while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
    if ((pdev->class_code >> 8) != PCI_CLASS_STORAGE_IDE)
      continue;
    unsigned long base = (unsigned long)pci_resource_start(pdev, 4);
    if (!base || !(pci_resource_flags(pdev, 4) & IORESOURCE_IO))
      continue;
    for (unsigned long ch = 0; ch < 2; ch++) {
      void *st = ioport_map(base + 8 * ch + 2, 1);
      if (!st)
        continue;
      iowrite8(0x60, st);
      ioport_unmap(st);
    }
    dev_printk(KERN_INFO, &pdev->dev, "test hook: drives marked DMA-capable\n");
  }
  return 0;
}
fs_initcall(bmdma_hook_init);
