// Bus-master DMA on SFF ports (the PCI IDE DMA engine: PRD tables, engine
// start and stop, its interrupt and error hooks) and the set-up of PCI IDE
// functions: their register ranges, legacy or native interrupts, and the
// host's registration.
#include "nolvo/ata_sff.h"
#include "nolvo/bug.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/interrupt.h"
#include "nolvo/iomap.h"
#include "nolvo/pci.h"
#include "nolvo/pci_regs.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

int ata_sff_host_intr(struct ata_host *host, unsigned int (*port_intr)(struct ata_port *, struct ata_queued_cmd *));
unsigned int ata_sff_port_intr_body(struct ata_port *ap, struct ata_queued_cmd *qc, bool hsmv_on_idle);

namespace {

void *bm(struct ata_port *ap, unsigned int ofs) { return static_cast<char *>(ap->ioaddr.bmdma_addr) + ofs; }

void bmdma_disable_dma(struct ata_host *host, const char *reason) {
  dev_printk(KERN_ERR, host->dev, "BMDMA: %s, falling back to PIO\n", reason);
  for (unsigned int i = 0; i < 2 && i < host->n_ports; i++) {
    host->ports[i]->mwdma_mask = 0;
    host->ports[i]->udma_mask = 0;
  }
}

bool port_is_dummy(struct ata_port *ap) { return ap->ops == &ata_dummy_port_ops; }

void make_dummy(struct ata_port *ap) { ap->ops = &ata_dummy_port_ops; }

// Ends a set-up done inside a resource group: kept on success, released on
// failure. Returns rc.
int close_devres_group(struct device *dev, int rc) {
  if (rc == 0)
    devres_remove_group(dev, nullptr);
  else
    devres_release_group(dev, nullptr);
  return rc;
}

}  // namespace

unsigned int ata_bmdma_fill_prd(struct ata_bmdma_prd *prd, struct scatterlist *sgl, unsigned int n_elem, bool dumb) {
  unsigned int pi = 0;
  struct scatterlist *sg;
  unsigned int si;
  for_each_sg(sgl, sg, n_elem, si) {
    u32 addr = sg->dma_address;
    u32 sg_len = sg->dma_length;
    while (sg_len && pi < ATA_PRD_ENTRIES) {
      u32 offset = addr & 0xffff;
      u32 len = sg_len;
      if (offset + sg_len > 0x10000)
        len = 0x10000 - offset;
      if (dumb && (len & 0xffff) == 0 && pi + 1 < ATA_PRD_ENTRIES) {
        // Chipsets that do not read 0 as 65536 get two halves.
        prd[pi].addr = addr;
        prd[pi].flags_len = 0x8000;
        pi++;
        prd[pi].addr = addr + 0x8000;
        prd[pi].flags_len = 0x8000;
      } else {
        prd[pi].addr = addr;
        prd[pi].flags_len = len & 0xffff;
      }
      pi++;
      sg_len -= len;
      addr += len;
    }
  }
  if (pi)
    prd[pi - 1].flags_len |= ATA_PRD_EOT;
  return pi;
}

unsigned int ata_bmdma_qc_prep(struct ata_queued_cmd *qc) {
  if (qc->flags & ATA_QCFLAG_DMAMAP)
    ata_bmdma_fill_prd(qc->ap->bmdma_prd, qc->sg, qc->n_elem, false);
  return 0;
}

unsigned int ata_bmdma_dumb_qc_prep(struct ata_queued_cmd *qc) {
  if (qc->flags & ATA_QCFLAG_DMAMAP)
    ata_bmdma_fill_prd(qc->ap->bmdma_prd, qc->sg, qc->n_elem, true);
  return 0;
}

void ata_bmdma_setup(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  bool rw = qc->tf.flags & ATA_TFLAG_WRITE;
  // The table must be in memory before the controller learns its address.
  __sync_synchronize();
  iowrite32(ap->bmdma_prd_dma, bm(ap, ATA_DMA_TABLE_OFS));
  u8 dmactl = ioread8(bm(ap, ATA_DMA_CMD));
  dmactl &= ~(ATA_DMA_WR | ATA_DMA_START);
  if (!rw)
    dmactl |= ATA_DMA_WR;
  iowrite8(dmactl, bm(ap, ATA_DMA_CMD));
  ap->ops->sff_exec_command(ap, &qc->tf);
}

void ata_bmdma_start(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  u8 dmactl = ioread8(bm(ap, ATA_DMA_CMD));
  iowrite8(dmactl | ATA_DMA_START, bm(ap, ATA_DMA_CMD));
}

void ata_bmdma_stop(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  iowrite8(ioread8(bm(ap, ATA_DMA_CMD)) & ~ATA_DMA_START, bm(ap, ATA_DMA_CMD));
  ata_sff_dma_pause(ap);
}

u8 ata_bmdma_status(struct ata_port *ap) { return ioread8(bm(ap, ATA_DMA_STATUS)); }

void ata_bmdma_irq_clear(struct ata_port *ap) {
  if (!ap->ioaddr.bmdma_addr)
    return;
  iowrite8(ioread8(bm(ap, ATA_DMA_STATUS)), bm(ap, ATA_DMA_STATUS));
}

unsigned int ata_bmdma_qc_issue(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  struct ata_link *link = qc->dev->link;
  if (!ata_is_dma(qc->tf.protocol))
    return ata_sff_qc_issue(qc);
  ata_dev_select(ap, qc->dev->dev_index);
  switch (qc->tf.protocol) {
  case ATA_PROT_DMA:
    WARN_ON_ONCE(qc->tf.flags & ATA_TFLAG_POLLING);
    ap->ops->sff_tf_load(ap, &qc->tf);
    ap->ops->bmdma_setup(qc);
    ap->ops->bmdma_start(qc);
    ap->hsm_state = HSM_LAST;
    break;
  case ATAPI_PROT_DMA:
    WARN_ON_ONCE(qc->tf.flags & ATA_TFLAG_POLLING);
    ap->ops->sff_tf_load(ap, &qc->tf);
    ap->ops->bmdma_setup(qc);
    ap->hsm_state = HSM_FIRST;
    if (!(qc->dev->flags & ATA_DFLAG_CDB_INTR))
      ata_sff_queue_pio_task(link, 0);
    break;
  default:
    WARN_ON_ONCE(1);
    return AC_ERR_SYSTEM;
  }
  return 0;
}

unsigned int ata_bmdma_port_intr(struct ata_port *ap, struct ata_queued_cmd *qc) {
  struct ata_eh_info *ehi = &qc->dev->link->eh_info;
  u8 host_stat = 0;
  bool bmdma_stopped = false;
  if (ap->hsm_state == HSM_LAST && ata_is_dma(qc->tf.protocol)) {
    host_stat = ap->ops->bmdma_status(ap);
    // Without the engine's interrupt bit the interrupt is not ours.
    if (!(host_stat & ATA_DMA_INTR)) {
      ap->stats_idle_irq++;
      return 0;
    }
    ap->ops->bmdma_stop(qc);
    bmdma_stopped = true;
    if (host_stat & ATA_DMA_ERR) {
      qc->err_mask |= AC_ERR_HOST_BUS;
      ap->hsm_state = HSM_ERR;
    }
  }
  unsigned int handled = ata_sff_port_intr_body(ap, qc, bmdma_stopped);
  if (qc->err_mask && ata_is_dma(qc->tf.protocol))
    ata_ehi_push_desc(ehi, "BMDMA stat 0x%x", host_stat);
  return handled;
}

int ata_bmdma_interrupt(int, void *dev_instance) {
  return ata_sff_host_intr(static_cast<struct ata_host *>(dev_instance), ata_bmdma_port_intr);
}

void ata_bmdma_error_handler(struct ata_port *ap) {
  struct ata_queued_cmd *qc = ata_qc_from_tag(ap, ap->link.active_tag);
  if (qc && !(qc->flags & ATA_QCFLAG_FAILED))
    qc = nullptr;
  bool thaw = false;
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  if (qc && ata_is_dma(qc->tf.protocol)) {
    u8 host_stat = ap->ops->bmdma_status(ap);
    // A time-out the engine reports as a bus error is a bus error.
    if (qc->err_mask == AC_ERR_TIMEOUT && (host_stat & ATA_DMA_ERR)) {
      qc->err_mask = AC_ERR_HOST_BUS;
      thaw = true;
    }
    ap->ops->bmdma_stop(qc);
    if (thaw) {
      ap->ops->sff_check_status(ap);
      if (ap->ops->sff_irq_clear)
        ap->ops->sff_irq_clear(ap);
    }
  }
  spin_unlock_irqrestore(ap->lock, flags);
  if (thaw)
    ata_port_thaw(ap);
  ata_sff_error_handler(ap);
}

void ata_bmdma_post_internal_cmd(struct ata_queued_cmd *qc) {
  if (!ata_is_dma(qc->tf.protocol))
    return;
  unsigned long flags = _spin_lock_irqsave(qc->ap->lock);
  qc->ap->ops->bmdma_stop(qc);
  spin_unlock_irqrestore(qc->ap->lock, flags);
}

int ata_bmdma_port_start(struct ata_port *ap) {
  if (!ap->mwdma_mask && !ap->udma_mask)
    return 0;
  dma_address dma;
  ap->bmdma_prd = static_cast<struct ata_bmdma_prd *>(
      dmam_alloc_attrs(ap->host->dev, ATA_PRD_TBL_SZ, &dma, GFP_KERNEL, 0));
  if (!ap->bmdma_prd)
    return -ENOMEM;
  ap->bmdma_prd_dma = dma;
  return 0;
}

int ata_bmdma_port_start32(struct ata_port *ap) {
  ap->pflags |= ATA_PFLAG_PIO32 | ATA_PFLAG_PIO32CHANGE;
  return ata_bmdma_port_start(ap);
}

struct ata_port_operations ata_bmdma_port_ops = {
    .qc_prep = ata_bmdma_qc_prep,
    .qc_issue = ata_bmdma_qc_issue,
    .error_handler = ata_bmdma_error_handler,
    .post_internal_cmd = ata_bmdma_post_internal_cmd,
    .port_start = ata_bmdma_port_start,
    .sff_irq_clear = ata_bmdma_irq_clear,
    .bmdma_setup = ata_bmdma_setup,
    .bmdma_start = ata_bmdma_start,
    .bmdma_stop = ata_bmdma_stop,
    .bmdma_status = ata_bmdma_status,
    .inherits = &ata_sff_port_ops,
};

struct ata_port_operations ata_bmdma32_port_ops = {
    .port_start = ata_bmdma_port_start32,
    .sff_data_xfer = ata_sff_data_xfer32,
    .inherits = &ata_bmdma_port_ops,
};

// ---- PCI IDE functions ---------------------------------------------------------------------------

int ata_pci_set_dma32(struct pci_dev *pdev) {
  int rc = dma_set_mask(&pdev->dev, 0xffffffffull);
  return rc ? rc : dma_set_coherent_mask(&pdev->dev, 0xffffffffull);
}

int ata_pci_bmdma_clear_simplex(struct pci_dev *pdev) {
  unsigned long bmdma = (unsigned long)pci_resource_start(pdev, 4);
  if (!bmdma)
    return -ENOENT;
  void *st = ioport_map(bmdma + 2, 1);
  if (!st)
    return -ENOMEM;
  u8 simplex = ioread8(st);
  iowrite8(simplex & 0x60, st);
  simplex = ioread8(st);
  ioport_unmap(st);
  return (simplex & 0x80) ? -EOPNOTSUPP : 0;
}

void ata_pci_bmdma_init(struct ata_host *host) {
  struct pci_dev *pdev = to_pci_dev(host->dev);
  if (!pci_resource_start(pdev, 4)) {
    bmdma_disable_dma(host, "BAR4 is zero");
    return;
  }
  if (dma_set_mask(&pdev->dev, 0xffffffffull) || dma_set_coherent_mask(&pdev->dev, 0xffffffffull))
    bmdma_disable_dma(host, "failed to set dma mask");
  if (pcim_iomap_regions(pdev, 1 << 4, dev_driver_string(host->dev))) {
    bmdma_disable_dma(host, "failed to request/iomap BAR4");
    return;
  }
  host->iomap = pcim_iomap_table(pdev);
  for (unsigned int i = 0; i < 2 && i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    if (port_is_dummy(ap))
      continue;
    void *base = static_cast<char *>(host->iomap[4]) + 8 * i;
    ap->ioaddr.bmdma_addr = base;
    if (!(ap->flags & ATA_FLAG_IGN_SIMPLEX) && (ioread8(static_cast<char *>(base) + 2) & 0x80))
      host->flags |= ATA_HOST_SIMPLEX;
    ata_port_desc(ap, "bmdma 0x%llx", (unsigned long long)pci_resource_start(pdev, 4) + 8 * i);
  }
}

int ata_pci_sff_init_host(struct ata_host *host) {
  struct device *gdev = host->dev;
  struct pci_dev *pdev = to_pci_dev(gdev);
  unsigned int mask = 0;
  for (unsigned int i = 0; i < 2 && i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    if (port_is_dummy(ap))
      continue;
    int base = (int)i * 2;
    if (!pci_resource_start(pdev, base) || !pci_resource_len(pdev, base) || !pci_resource_start(pdev, base + 1) ||
        !pci_resource_len(pdev, base + 1)) {
      make_dummy(ap);
      continue;
    }
    int rc = pcim_iomap_regions(pdev, 0x3 << base, dev_driver_string(gdev));
    if (rc) {
      dev_printk(KERN_WARNING, gdev, "failed to request/iomap BARs for port %u (errno=%d)\n", i, rc);
      if (rc == -EBUSY)
        pcim_pin_device(pdev);
      make_dummy(ap);
      continue;
    }
    host->iomap = pcim_iomap_table(pdev);
    void *const *iomap = host->iomap;
    ap->ioaddr.cmd_addr = iomap[base];
    // The control register is at offset 2 of a native range; a legacy
    // range starts at it already (0x3f6, 0x376), so the offset is ORed in.
    ap->ioaddr.altstatus_addr = ap->ioaddr.ctl_addr = reinterpret_cast<void *>((unsigned long)iomap[base + 1] | 2);
    ata_sff_std_ports(&ap->ioaddr);
    ata_port_desc(ap, "cmd 0x%llx ctl 0x%llx", (unsigned long long)pci_resource_start(pdev, base),
                  (unsigned long long)pci_resource_start(pdev, base + 1));
    mask |= 1u << i;
  }
  if (!mask) {
    dev_printk(KERN_ERR, gdev, "no available native port\n");
    return -ENODEV;
  }
  return 0;
}

int ata_pci_sff_prepare_host(struct pci_dev *pdev, const struct ata_port_info *const *ppi,
                             struct ata_host **r_host) {
  void *group = devres_open_group(&pdev->dev, nullptr, GFP_KERNEL);
  if (!group)
    return -ENOMEM;
  struct ata_host *host = ata_host_alloc_pinfo(&pdev->dev, ppi, 2);
  int rc;
  if (!host) {
    dev_printk(KERN_ERR, &pdev->dev, "failed to allocate ATA host\n");
    rc = -ENOMEM;
    goto err_out;
  }
  rc = ata_pci_sff_init_host(host);
  if (rc)
    goto err_out;
  devres_remove_group(&pdev->dev, group);
  *r_host = host;
  return 0;
err_out:
  devres_release_group(&pdev->dev, group);
  return rc;
}

int ata_pci_bmdma_prepare_host(struct pci_dev *pdev, const struct ata_port_info *const *ppi,
                               struct ata_host **r_host) {
  int rc = ata_pci_sff_prepare_host(pdev, ppi, r_host);
  if (rc)
    return rc;
  ata_pci_bmdma_init(*r_host);
  return 0;
}

int ata_pci_sff_activate_host(struct ata_host *host, int (*irq_handler)(int, void *),
                              const struct scsi_host_driver_ops *sht) {
  struct device *dev = host->dev;
  struct pci_dev *pdev = to_pci_dev(dev);
  const char *drv_name = dev_driver_string(host->dev);
  int legacy_mode = 0;
  int rc = ata_host_start(host);
  if (rc)
    return rc;
  if ((pdev->class_code >> 8) == PCI_CLASS_STORAGE_IDE) {
    u8 tmp8 = 0, mask = 0;
    pci_read_config_byte(pdev, PCI_CLASS_PROG, &tmp8);
    if (!port_is_dummy(host->ports[0]))
      mask |= 1 << 0;
    if (!port_is_dummy(host->ports[1]))
      mask |= 1 << 2;
    if ((tmp8 & mask) != mask)
      legacy_mode = 1;
  }
  if (!devres_open_group(dev, nullptr, GFP_KERNEL))
    return -ENOMEM;
  if (!legacy_mode && pdev->irq) {
    rc = devm_request_threaded_irq(dev, pdev->irq, irq_handler, nullptr, IRQ_REQ_SHARED, drv_name, host);
    if (rc)
      goto out;
    for (unsigned int i = 0; i < 2; i++)
      if (!port_is_dummy(host->ports[i]))
        ata_port_desc(host->ports[i], "irq %u", pdev->irq);
  } else if (legacy_mode) {
    for (unsigned int i = 0; i < 2; i++) {
      if (port_is_dummy(host->ports[i]))
        continue;
      unsigned int irq = i ? 15 : 14;
      rc = devm_request_threaded_irq(dev, irq, irq_handler, nullptr, IRQ_REQ_SHARED, drv_name, host);
      if (rc)
        goto out;
      ata_port_desc(host->ports[i], "irq %u", irq);
    }
  }
  rc = ata_host_register(host, sht);
out:
  return close_devres_group(dev, rc);
}

namespace {

int pci_init_host_common(struct pci_dev *pdev, const struct ata_port_info *const *ppi,
                         const struct scsi_host_driver_ops *sht, void *host_priv, int hflag, bool bmdma) {
  struct device *dev = &pdev->dev;
  const struct ata_port_info *pi = nullptr;
  for (int i = 0; i < 2 && ppi[i]; i++) {
    if (ppi[i]->port_ops != &ata_dummy_port_ops) {
      pi = ppi[i];
      break;
    }
  }
  if (!pi) {
    dev_printk(KERN_ERR, dev, "no valid port_info specified\n");
    return -EINVAL;
  }
  if (!devres_open_group(dev, nullptr, GFP_KERNEL))
    return -ENOMEM;
  struct ata_host *host = nullptr;
  int rc = pcim_enable_device(pdev);
  if (rc)
    goto out;
  rc = bmdma ? ata_pci_bmdma_prepare_host(pdev, ppi, &host) : ata_pci_sff_prepare_host(pdev, ppi, &host);
  if (rc)
    goto out;
  host->private_data = host_priv;
  host->flags |= (unsigned long)hflag;
  if (bmdma) {
    pci_set_master(pdev);
    rc = ata_pci_sff_activate_host(host, ata_bmdma_interrupt, sht);
  } else {
    rc = ata_pci_sff_activate_host(host, ata_sff_interrupt, sht);
  }
out:
  return close_devres_group(dev, rc);
}

}  // namespace

int ata_pci_sff_init_one(struct pci_dev *pdev, const struct ata_port_info *const *ppi,
                         const struct scsi_host_driver_ops *sht, void *host_priv, int hflags) {
  return pci_init_host_common(pdev, ppi, sht, host_priv, hflags, false);
}

int ata_pci_bmdma_init_one(struct pci_dev *pdev, const struct ata_port_info *const *ppi,
                           const struct scsi_host_driver_ops *sht, void *host_priv, int hflags) {
  return pci_init_host_common(pdev, ppi, sht, host_priv, hflags, true);
}
