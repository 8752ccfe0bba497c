// ATA error handling as far as probing and unloading need it: scheduling
// and waiting, resetting the links a probe asks for, reading and applying
// IDENTIFY data of the devices found, and unloading a port at detach.
#include "nolvo/ata.h"
#include "nolvo/ata_sff.h"
#include "nolvo/sprintf.h"
#include "nolvo/bug.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int ATA_TMOUT_BOOT_MS = 30000;

void link_reset(struct ata_link *link, unsigned int *classes) {
  struct ata_port *ap = link->ap;
  const struct ata_port_operations *ops = ap->ops;
  unsigned long deadline = jiffies + __msecs_to_jiffies(ATA_TMOUT_BOOT_MS);
  classes[0] = classes[1] = ATA_DEV_UNKNOWN;
  int rc = ops->prereset ? ops->prereset(link, deadline) : 0;
  if (rc)
    return;
  // The standard SATA hard reset needs the SATA registers.
  auto hardreset = ops->hardreset;
  if ((hardreset == sata_std_hardreset || hardreset == sata_sff_hardreset) && !sata_scr_valid(&ap->link))
    hardreset = nullptr;
  if (link->flags & ATA_LFLAG_NO_HRST)
    hardreset = nullptr;
  auto softreset = (link->flags & ATA_LFLAG_NO_SRST) ? nullptr : ops->softreset;
  rc = -EAGAIN;
  if (hardreset)
    rc = hardreset(link, classes, deadline);
  if (rc == -EAGAIN && softreset)
    rc = softreset(link, classes, deadline);
  if (rc && rc != -EAGAIN) {
    classes[0] = classes[1] = ATA_DEV_NONE;
    return;
  }
  for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
    if (classes[i] == ATA_DEV_UNKNOWN && (link->flags & ATA_LFLAG_ASSUME_ATA))
      classes[i] = ATA_DEV_ATA;
  if (ops->postreset)
    ops->postreset(link, classes);
}

u64 id_capacity(const u16 *id, bool lba48) {
  if (lba48)
    return (u64)id[100] | ((u64)id[101] << 16) | ((u64)id[102] << 32) | ((u64)id[103] << 48);
  return (u64)id[60] | ((u64)id[61] << 16);
}

int highest_bit(unsigned int mask) {
  for (int i = 31; i >= 0; i--)
    if (mask & (1u << i))
      return i;
  return -1;
}

// Smallest form: a device is configured from IDENTIFY's addressing, capacity, geometry and DMA words only; the device identification and configuration service brings the rest.
void dev_configure(struct ata_device *dev) {
  struct ata_port *ap = dev->link->ap;
  const u16 *id = dev->id;
  dev->flags &= ~0xfffUL;
  dev->multi_count = 0;
  if (dev->class_ == ATA_DEV_ATAPI) {
    dev->cdb_len = (id[0] & 0x3) == 1 ? 16 : 12;
    dev->n_sectors = 0;
  } else {
    dev->cdb_len = 32;
    if (id[49] & 0x200) {
      dev->flags |= ATA_DFLAG_LBA;
      if (ata_id_word_valid(id[83]) && (id[83] & 0x400) && (id[86] & 0x400))
        dev->flags |= ATA_DFLAG_LBA48;
      dev->n_sectors = id_capacity(id, dev->flags & ATA_DFLAG_LBA48);
    } else {
      dev->cylinders = id[1];
      dev->heads = id[3];
      dev->sectors = id[6];
      dev->n_sectors = (u64)dev->cylinders * dev->heads * dev->sectors;
    }
    dev->n_native_sectors = dev->n_sectors;
  }
  dev->max_sectors = (dev->flags & ATA_DFLAG_LBA48) ? 1024 : 256;
  int udma = (id[53] & 0x4) ? highest_bit(id[88] & 0xff & ap->udma_mask) : -1;
  int mwdma = highest_bit(id[63] & 0x7 & ap->mwdma_mask);
  dev->pio_mode = 0x08;
  if (udma >= 0)
    dev->dma_mode = (u8)(0x40 + udma);
  else if (mwdma >= 0)
    dev->dma_mode = (u8)(0x20 + mwdma);
  else
    dev->dma_mode = 0xff;
  if (dev->dma_mode == 0xff)
    dev->flags |= ATA_DFLAG_PIO;
  dev->xfer_mode = dev->dma_mode != 0xff ? dev->dma_mode : dev->pio_mode;
}

// IDENTIFY, polled: presence detection by signature is unreliable on some
// controllers. A device that aborts one IDENTIFY gets the other kind once.
// -ENOENT means no device answered.
int dev_read_id(struct ata_device *dev) {
  bool tried_other = false;
  unsigned int cls = dev->class_;
retry:
  struct ata_taskfile tf = {};
  tf.command = cls == ATA_DEV_ATAPI ? 0xa1 : 0xec;
  tf.protocol = ATA_PROT_PIO;
  tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_POLLING;
  tf.device = dev->dev_index ? 0xb0 : 0xa0;
  unsigned int err_mask = ata_internal_cmd(dev, &tf, nullptr, 2 /* from the device */, dev->id, ATA_SECT_SIZE, 0);
  if (!err_mask) {
    dev->class_ = cls;
    return 0;
  }
  if (err_mask & AC_ERR_NODEV_HINT) {
    ata_dev_printk(dev, KERN_DEBUG, "NODEV after polling detection\n");
    return -ENOENT;
  }
  if ((err_mask == AC_ERR_DEV) && (tf.feature & 0x04)) {
    if (!tried_other) {
      tried_other = true;
      cls = cls == ATA_DEV_ATA ? ATA_DEV_ATAPI : ATA_DEV_ATA;
      goto retry;
    }
    ata_dev_printk(dev, KERN_DEBUG, "both IDENTIFYs aborted, assuming NODEV\n");
    return -ENOENT;
  }
  ata_dev_warn(dev, "failed to IDENTIFY (%s, err_mask=0x%x)\n", "I/O error", err_mask);
  return -EIO;
}

// Probe the devices the working information names on one link.
void link_probe(struct ata_link *link, const unsigned int *classes) {
  unsigned int mask = link->eh_context_info.probe_mask;
  struct ata_device *dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ALL))) {
    if (!(mask & (1u << dev->dev_index)))
      continue;
    unsigned int c = classes[dev->dev_index];
    dev->class_ = c == ATA_DEV_UNKNOWN ? ATA_DEV_NONE : c;
    if (!ata_dev_enabled(dev))
      continue;
    if (dev->class_ != ATA_DEV_ATA && dev->class_ != ATA_DEV_ATAPI && dev->class_ != ATA_DEV_ZAC) {
      dev->class_++;  // a kind this system does not drive
      continue;
    }
    int rc = dev_read_id(dev);
    if (rc == -ENOENT) {
      // Nothing there: the slot is empty, not a device that failed.
      dev->class_ = ATA_DEV_NONE;
      link->eh_context_info.probe_mask &= ~(1u << dev->dev_index);
      continue;
    }
    if (rc) {
      dev->class_++;
      link->eh_context_info.probe_mask &= ~(1u << dev->dev_index);
      continue;
    }
    dev->horkage |= ata_dev_quirks(dev);
    if (dev->horkage & ATA_HORKAGE_DISABLE) {
      ata_dev_printk(dev, KERN_INFO, "unsupported device, disabling\n");
      dev->class_++;
      link->eh_context_info.probe_mask &= ~(1u << dev->dev_index);
      continue;
    }
    dev_configure(dev);
    link->eh_context_info.probe_mask &= ~(1u << dev->dev_index);
  }
}

void unload(struct ata_port *ap) {
  struct ata_link *link = nullptr;
  while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
    if (sata_scr_valid(link))
      sata_scr_write(link, SCR_CONTROL, link->saved_scontrol & 0xff0);
    struct ata_device *dev = nullptr;
    while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED)))
      dev->class_++;
  }
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  if (ap->ops->freeze)
    ap->ops->freeze(ap);
  ap->pflags |= ATA_PFLAG_FROZEN | ATA_PFLAG_UNLOADED;
  ap->pflags &= ~ATA_PFLAG_EH_PENDING;
  spin_unlock_irqrestore(ap->lock, flags);
}

// Resets the link and thaws its port: the port is thawed once a reset has run.
void reset_and_thaw(struct ata_link *link, unsigned int *classes) {
  struct ata_port *ap = link->ap;
  link_reset(link, classes);
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  ap->pflags &= ~ATA_PFLAG_FROZEN;
  if (ap->ops->thaw)
    ap->ops->thaw(ap);
  spin_unlock_irqrestore(ap->lock, flags);
}

}  // namespace

struct ata_queued_cmd *ata_qc_from_tag(struct ata_port *ap, unsigned int tag) {
  if (tag > ATA_TAG_INTERNAL)
    return nullptr;
  struct ata_queued_cmd *qc = &ap->qcmd[tag];
  return (qc->flags & ATA_QCFLAG_ACTIVE) ? qc : nullptr;
}

void ata_ehi_push_desc(struct ata_eh_info *ehi, const char *fmt, ...) {
  if (ehi->desc_len && ehi->desc_len < (int)sizeof(ehi->desc) - 2) {
    ehi->desc[ehi->desc_len++] = ',';
    ehi->desc[ehi->desc_len++] = ' ';
    ehi->desc[ehi->desc_len] = 0;
  }
  va_list args;
  va_start(args, fmt);
  ehi->desc_len += vscnprintf(ehi->desc + ehi->desc_len, sizeof(ehi->desc) - (size_t)ehi->desc_len, fmt, args);
  va_end(args);
}

// Called under the port lock: interrupts off at the controller, error
// handling scheduled, and every active command handed to it as failed.
void ata_port_freeze(struct ata_port *ap) {
  if (ap->ops->freeze)
    ap->ops->freeze(ap);
  ap->pflags |= ATA_PFLAG_FROZEN;
  ata_port_schedule_eh(ap);
  for (unsigned int tag = 0; tag <= ATA_TAG_INTERNAL; tag++) {
    struct ata_queued_cmd *qc = ata_qc_from_tag(ap, tag);
    if (!qc)
      continue;
    qc->flags |= ATA_QCFLAG_FAILED;
    ata_qc_complete(qc);
  }
}

void ata_eh_lock(struct ata_port *ap) {
  mutex_lock(&ap->host->eh_mutex);
  WARN_ON(ap->host->eh_owner);
  ap->host->eh_owner = current_task;
}

void ata_eh_unlock(struct ata_port *ap) {
  WARN_ON(ap->host->eh_owner != current_task);
  ap->host->eh_owner = nullptr;
  mutex_unlock(&ap->host->eh_mutex);
}

void ata_port_schedule_eh(struct ata_port *ap) {
  if (ap->ops->sched_eh)
    ap->ops->sched_eh(ap);
}

// Smallest form: scheduling marks error handling pending, and the waiter runs it; the ATA error handler brings the SCSI error thread's run and the drain timer.
void ata_std_sched_eh(struct ata_port *ap) {
  if (ap->pflags & ATA_PFLAG_INITIALIZING)
    return;
  ap->pflags |= ATA_PFLAG_EH_PENDING;
}

void ata_std_end_eh(struct ata_port *ap) {
  if (ap->scsi_host)
    ap->scsi_host->host_eh_scheduled = 0;
}

// Smallest form: error handling resets the links a probe asks for and identifies their devices; the ATA error handler brings analysis, speed-down and recovery.
void ata_std_error_handler(struct ata_port *ap) {
  struct ata_link *link = nullptr;
  while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
    struct ata_eh_info *ehc = &link->eh_context_info;
    if (!(ehc->action & ATA_EH_RESET))
      continue;
    // A probe that froze the port (a device that is not there violates the
    // protocol) is followed by another reset; three rounds at most.
    for (int round = 0; round < 3; round++) {
      unsigned int classes[ATA_MAX_DEVICES];
      reset_and_thaw(link, classes);
      link_probe(link, classes);
      if (!(ap->pflags & ATA_PFLAG_FROZEN))
        break;
      ehc->probe_mask = 0;
    }
    if (ap->pflags & ATA_PFLAG_FROZEN) {
      unsigned int classes[ATA_MAX_DEVICES];
      reset_and_thaw(link, classes);
    }
    ehc->action &= ~ATA_EH_RESET;
    if (!ata_dev_next(nullptr, link, ATA_DITER_ENABLED))
      continue;
    // A parallel port learns its cable before the modes are chosen.
    if (ap->ops->cable_detect && !(ap->flags & ATA_FLAG_SATA))
      ap->cbl = ap->ops->cable_detect(ap);
    struct ata_device *failed = nullptr;
    if (ap->ops->set_mode)
      ap->ops->set_mode(link, &failed);
    else if (!(ap->flags & ATA_FLAG_SATA))
      ata_do_set_mode(link, &failed);
  }
}

// Smallest form: the waiting task runs the pending error handling itself; the ATA error handler brings the SCSI error thread's strategy.
void ata_port_wait_eh(struct ata_port *ap) {
  ata_eh_lock(ap);
  for (int repeats = 5; repeats > 0; repeats--) {
    unsigned long flags = _spin_lock_irqsave(ap->lock);
    if (!(ap->pflags & ATA_PFLAG_EH_PENDING)) {
      spin_unlock_irqrestore(ap->lock, flags);
      break;
    }
    struct ata_link *link = nullptr;
    while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
      link->eh_context_info = link->eh_info;
      memset(&link->eh_info, 0, sizeof(link->eh_info));
    }
    ap->pflags |= ATA_PFLAG_EH_IN_PROGRESS;
    ap->pflags &= ~ATA_PFLAG_EH_PENDING;
    spin_unlock_irqrestore(ap->lock, flags);
    if (!(ap->pflags & (ATA_PFLAG_UNLOADING | ATA_PFLAG_SUSPENDED))) {
      if (ap->ops->error_handler)
        ap->ops->error_handler(ap);
    } else if ((ap->pflags & ATA_PFLAG_UNLOADING) && !(ap->pflags & ATA_PFLAG_UNLOADED)) {
      unload(ap);
    }
  }
  if (ap->ops->end_eh)
    ap->ops->end_eh(ap);
  ata_eh_unlock(ap);
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  ap->pflags &= ~(ATA_PFLAG_LOADING | ATA_PFLAG_EH_IN_PROGRESS | ATA_PFLAG_RECOVERED | ATA_PFLAG_SCSI_HOTPLUG);
  spin_unlock_irqrestore(ap->lock, flags);
}

// Smallest form: the old-scheme bus probe resets through phy_reset and identifies each device once, without tries or transfer-mode setting; the ATA device configuration service brings the rest.
int ata_bus_probe(struct ata_port *ap) {
  if (ap->ops->phy_reset)
    ap->ops->phy_reset(ap);
  unsigned int classes[ATA_MAX_DEVICES];
  for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
    classes[i] = ap->link.device[i].class_;
  ap->link.eh_context_info.probe_mask = ATA_ALL_DEVICES;
  ap->pflags &= ~ATA_PFLAG_FROZEN;
  link_probe(&ap->link, classes);
  return ata_dev_next(nullptr, &ap->link, ATA_DITER_ENABLED) ? 0 : -ENODEV;
}
