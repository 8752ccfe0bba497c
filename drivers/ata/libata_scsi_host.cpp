// The SCSI side of ATA ports: one SCSI host per port, one SCSI device per
// enabled ATA device (channel 0, target = device number, LUN 0), and the
// set-up of each SCSI device and its queue from the ATA device.
#include "nolvo/ata.h"
#include "nolvo/blkdev.h"
#include "nolvo/err.h"
#include "nolvo/printk.h"
#include "nolvo/jiffies.h"
#include "nolvo/scsi.h"
#include "nolvo/slab.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"

// Ties each ATA port to a SCSI host and keeps its SCSI devices in step with the ATA devices.
// ata_scsi_hosts_create registers the hosts, ata_scsi_port_scan adds a SCSI device for enabled ATA
// devices that lack one, and ata_scsi_slave_config fills it in from the IDENTIFY data. dev->sdev
// is the shared link: ata_scsi_dev_config sets it as its last step, and the detach path or
// ata_scsi_slave_destroy clears it under ap->lock. The hotplug work detaches first and scans
// afterwards, holding scsi_scan_mutex, which the rescan work takes too.
struct ata_device *ata_scsi_dev_lookup(struct ata_port *ap, struct scsi_device *sdev) {
  unsigned int slots = (ap->flags & ATA_FLAG_SLAVE_POSS) ? 2 : 1;
  if (sdev->channel != 0 || sdev->lun != 0 || sdev->id >= slots)
    return nullptr;
  struct ata_device *dev = (sdev->id == 1 && ap->slave_link) ? &ap->slave_link->device[0] : &ap->link.device[sdev->id];
  return ata_dev_enabled(dev) ? dev : nullptr;
}

namespace {

unsigned int devno(const struct ata_device *dev) { return (unsigned int)dev->link->pmp + dev->dev_index; }

// Undoes the first n hosts from the last to the first, so a failure at port 2 removes ports 1 and
// 0. The failing port is the caller's to clean up.
void remove_hosts(struct ata_host *host, unsigned int n) {
  while (n-- > 0) {
    struct ata_port *ap = host->ports[n];
    scsi_remove_host(ap->scsi_host);
    scsi_host_put(ap->scsi_host);
    ap->scsi_host = nullptr;
  }
}

}  // namespace

int ata_scsi_hosts_create(struct ata_host *host, const struct scsi_host_driver_ops *sht) {
  if (!ata_scsi_transport_template)
    return -ENOMEM;  // the transport failed to start
  for (unsigned int i = 0; i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    struct scsi_host *shost = scsi_host_alloc(sht, sizeof(struct ata_port *));
    if (!shost) {
      remove_hosts(host, i);
      return -ENOMEM;
    }
    *static_cast<struct ata_port **>(static_cast<void *>(shost->hostdata)) = ap;
    // The back pointer in hostdata and the limits below have to be in place before
    // scsi_add_host_with_dma, since the host can be used from then on.
    ap->scsi_host = shost;
    shost->transportt = ata_scsi_transport_template;
    shost->unique_id = ap->print_id;
    shost->max_id = 16;
    shost->max_lun = 1;
    shost->max_channel = 1;
    shost->max_cmd_len = 32;
    shost->max_host_blocked = 1;
    int rc = scsi_add_host_with_dma(shost, &ap->sysfs_dev, ap->host->dev);
    if (rc) {
      scsi_host_put(shost);
      ap->scsi_host = nullptr;
      remove_hosts(host, i);
      return rc;
    }
  }
  return 0;
}

// Repeats passes until no enabled device lacks a SCSI device or the rest is left to the hotplug
// task. With sync set, a device that keeps failing gets six passes: the first records it in
// last_failed, four more count tries down from 5 to 1, and the sixth ends the waiting.
void ata_scsi_port_scan(struct ata_port *ap, bool sync) {
  int tries = 5;
  struct ata_device *last_failed = nullptr;
  for (;;) {
    struct ata_device *failed = nullptr;
    struct ata_link *link = nullptr;
    while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
      struct ata_device *dev = nullptr;
      while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
        if (dev->sdev)
          continue;
        struct scsi_device *sdev = __scsi_add_device(ap->scsi_host, 0, devno(dev), 0, nullptr);
        // The reference from the add is dropped at once; dev->sdev, set during configuration,
        // tells whether it worked.
        if (!IS_ERR(sdev))
          scsi_device_put(sdev);
        if (!dev->sdev && !failed)
          failed = dev;
      }
    }
    if (!failed)
      return;
    if (sync) {
      // Progress (another device failing) does not count as a try.
      if (failed != last_failed) {
        last_failed = failed;
        msleep(100);
        continue;
      }
      if (--tries > 0) {
        msleep(100);
        continue;
      }
      ata_port_printk(ap, KERN_ERR,
                      "WARNING: synchronous SCSI scan failed without making any progress, switching to async\n");
    }
    // The hotplug work calls this function again with sync false, so a failing device is tried
    // about once a second.
    queue_delayed_work(system_long_wq, &ap->hotplug_task, round_jiffies_relative(HZ));
    return;
  }
}

void ata_scsi_media_changed(struct ata_device *dev) {
  if (dev->sdev)
    sdev_evt_send_simple(dev->sdev, SDEV_EVT_MEDIA_CHANGE, GFP_ATOMIC);
}

int ata_scsi_dev_offline(struct ata_device *dev) {
  if (!dev->sdev)
    return 0;
  scsi_device_set_state(dev->sdev, SDEV_OFFLINE);
  return 1;
}

namespace {

// SCSI devices of ATA devices that error handling detached are removed.
void detach_link_devices(struct ata_link *link) {
  struct ata_port *ap = link->ap;
  struct ata_device *dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ALL))) {
    unsigned long flags = _spin_lock_irqsave(ap->lock);
    if (!(dev->flags & ATA_DFLAG_DETACHED)) {
      spin_unlock_irqrestore(ap->lock, flags);
      continue;
    }
    // Clearing the flag under the lock claims the detach, so a later pass does not repeat it. The
    // lock is then dropped because taking scan_mutex can sleep, and is taken again inside it to
    // unlink dev->sdev.
    dev->flags &= ~(unsigned long)ATA_DFLAG_DETACHED;
    spin_unlock_irqrestore(ap->lock, flags);
    mutex_lock(&ap->scsi_host->scan_mutex);
    flags = _spin_lock_irqsave(ap->lock);
    struct scsi_device *sdev = dev->sdev;
    dev->sdev = nullptr;
    if (sdev)
      scsi_device_get(sdev);
    spin_unlock_irqrestore(ap->lock, flags);
    mutex_unlock(&ap->scsi_host->scan_mutex);
    if (sdev) {
      scsi_device_set_state(sdev, SDEV_OFFLINE);
      ata_dev_printk(dev, KERN_INFO, "detaching (SCSI %s)\n", dev_name(&sdev->sdev_gendev));
      // Removal can sleep and so comes after both locks are released. dev->sdev is already null
      // here, so ata_scsi_slave_destroy finds no match and schedules no further error handling.
      scsi_remove_device(sdev);
      scsi_device_put(sdev);
    }
  }
}

}  // namespace

void ata_scsi_hotplug_work(struct work_item *work) {
  struct ata_port *ap = container_of(work, struct ata_port, hotplug_task.work);
  if ((ap->pflags & ATA_PFLAG_UNLOADING) || !ap->scsi_host)
    return;
  mutex_lock(&ap->scsi_scan_mutex);
  struct ata_link *link = nullptr;
  while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST)))
    detach_link_devices(link);
  ata_scsi_port_scan(ap, false);
  mutex_unlock(&ap->scsi_scan_mutex);
}

void ata_scsi_rescan_work(struct work_item *work) {
  struct ata_port *ap = container_of(work, struct ata_port, scsi_rescan_task);
  mutex_lock(&ap->scsi_scan_mutex);
  struct ata_link *link = nullptr;
  while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
    struct ata_device *dev = nullptr;
    while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
      unsigned long flags = _spin_lock_irqsave(ap->lock);
      struct scsi_device *sdev = dev->sdev;
      // The reference is taken under ap->lock and keeps the device alive through the rescan, which
      // runs without the spinlock because it can sleep.
      if (!sdev || scsi_device_get(sdev)) {
        spin_unlock_irqrestore(ap->lock, flags);
        continue;
      }
      spin_unlock_irqrestore(ap->lock, flags);
      scsi_rescan_device(&sdev->sdev_gendev);
      scsi_device_put(sdev);
    }
  }
  mutex_unlock(&ap->scsi_scan_mutex);
}

int ata_scsi_dev_config(struct scsi_device *sdev, struct ata_device *dev) {
  struct request_queue *q = sdev->request_queue;
  const u16 *id = dev->id;
  // ATA-8 or later: a version bit from 8 up.
  bool ata8 = id[80] != 0xffff && (id[80] & 0x7f00);
  // Bits 13 and 14 of word 84 must both be set as well. A word 80 of 0x01f0 passes the version
  // test, while 0x00f0 does not and gets the flag.
  if (!(ata8 && (id[84] & 0x6000) == 0x6000))
    dev->flags |= ATA_DFLAG_NO_UNLOAD;
  blk_queue_max_hw_sectors(q, dev->max_sectors ? dev->max_sectors : 256);
  if (dev->class_ == ATA_DEV_ATAPI) {
    sdev->sector_size = ATA_SECT_SIZE;
    blk_queue_update_dma_pad(q, 3);
    // A packet command may bring more than its buffer holds: the rest goes
    // to the drain buffer, one entry after the request's own.
    if (!sdev->dma_drain_buf) {
      // One segment is held back for the drain entry: a cap of 128 leaves 127. The buffer stays
      // until ata_scsi_slave_destroy frees it, so a repeated configuration skips this block.
      blk_queue_max_segments(q, (unsigned short)(q->limits.segments_cap - 1));
      sdev->dma_drain_buf = kmalloc(ATAPI_MAX_DRAIN, GFP_KERNEL);
      if (!sdev->dma_drain_buf) {
        ata_dev_err(dev, "drain buffer allocation failed\n");
        return -ENOMEM;
      }
      sdev->dma_drain_len = ATAPI_MAX_DRAIN;
    }
  } else {
    unsigned int ss = ATA_SECT_SIZE;
    // Words 117 and 118 give the sector size in 16-bit words, low half first, hence the doubling:
    // 2048 words make 4096 bytes. Without bit 12 of word 106 it stays ATA_SECT_SIZE.
    if (ata_id_word_valid(id[106]) && (id[106] & 0x1000))
      ss = 2u * ((u32)id[117] | ((u32)id[118] << 16));
    sdev->sector_size = ss;
    sdev->manage_start_stop = 1;
    if (ss > 4096)
      ata_dev_warn(dev, "sector_size=%u > PAGE_SIZE, PIO may malfunction\n", ss);
  }
  blk_queue_dma_alignment(q, (int)sdev->sector_size - 1);
  if (dev->flags & ATA_DFLAG_AN)
    sdev->supported_events |= 1ul << SDEV_EVT_MEDIA_CHANGE;
  if (ata_ncq_usable(dev)) {
    // The field holds the depth less one: 31 means 32, which a host with can_queue 31 cuts to 31.
    int depth = (id[75] & 0x1f) + 1;
    if (depth > sdev->host->can_queue)
      depth = sdev->host->can_queue;
    scsi_change_queue_depth(sdev, depth);
  }
  if (dev->flags & ATA_DFLAG_TRUSTED)
    sdev->security_supported = 1;
  // Set last, so a failed allocation above leaves it null and ata_scsi_port_scan counts the device
  // as failed.
  dev->sdev = sdev;
  return 0;
}

void ata_scsi_sdev_config(struct scsi_device *sdev) {
  sdev->use_10_for_rw = 1;
  sdev->use_10_for_ms = 1;
  sdev->no_write_same = 1;
  sdev->max_device_blocked = 1;
}

int ata_scsi_slave_config(struct scsi_device *sdev) {
  struct ata_port *ap = ata_shost_to_port(sdev->host);
  ata_scsi_sdev_config(sdev);
  struct ata_device *dev = ata_scsi_dev_lookup(ap, sdev);
  return dev ? ata_scsi_dev_config(sdev, dev) : 0;
}

void ata_scsi_slave_destroy(struct scsi_device *sdev) {
  struct ata_port *ap = ata_shost_to_port(sdev->host);
  kfree(sdev->dma_drain_buf);
  sdev->dma_drain_buf = nullptr;
  sdev->dma_drain_len = 0;
  if (!ap->ops->error_handler)
    return;
  // The device is found by its link to the SCSI device: one disabled at
  // unload keeps no pointer to a SCSI device that is gone.
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  struct ata_link *link = nullptr;
  while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
    struct ata_device *dev = nullptr;
    while ((dev = ata_dev_next(dev, link, ATA_DITER_ALL))) {
      if (dev->sdev != sdev)
        continue;
      dev->sdev = nullptr;
      dev->flags |= ATA_DFLAG_DETACH;
      ata_port_schedule_eh(ap);
    }
  }
  spin_unlock_irqrestore(ap->lock, flags);
}
