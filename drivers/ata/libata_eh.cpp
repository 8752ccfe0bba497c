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
#include "nolvo/timer.h"

namespace {

constexpr unsigned int ATA_TMOUT_BOOT_MS = 30000;

// The reset cycle with the port's own methods; the standard SATA hard
// reset needs the SATA registers.
int link_reset(struct ata_link *link) {
  struct ata_port *ap = link->ap;
  const struct ata_port_operations *ops = ap->ops;
  auto hardreset = ops->hardreset;
  if ((hardreset == sata_std_hardreset || hardreset == sata_sff_hardreset) && !sata_scr_valid(&ap->link))
    hardreset = nullptr;
  unsigned int classify = 0;
  struct ata_device *dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ALL)))
    if (dev->class_ == ATA_DEV_UNKNOWN)
      classify++;
  return ata_eh_reset(link, classify, ops->prereset, ops->softreset, hardreset, ops->postreset);
}

// Probe the devices the working information names on one link: the mask
// of the devices found and configured. A device whose configuration failed
// goes back to unknown and is reported with the error.
unsigned int link_probe(struct ata_link *link, const unsigned int *classes, struct ata_device **r_failed,
                        int *r_err) {
  unsigned int fresh = 0;
  unsigned int mask = link->eh_context_info.probe_mask;
  struct ata_device *dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ALL))) {
    // Devices that stayed are revalidated, not probed; a slot out of tries waits.
    if (!(mask & (1u << dev->dev_index)) || ata_dev_enabled(dev) || link->eh_work.tries[dev->dev_index] <= 0)
      continue;
    unsigned int c = classes[dev->dev_index];
    dev->class_ = c == ATA_DEV_UNKNOWN ? ATA_DEV_NONE : c;
    // A fresh probe: the modes the device may use start from all.
    dev->horkage = 0;
    dev->spdn_cnt = 0;
    dev->pio_mask = dev->mwdma_mask = dev->udma_mask = ~0u;
    if (!ata_dev_enabled(dev))
      continue;
    unsigned int bit = 1u << dev->dev_index;
    if (dev->class_ == ATA_DEV_PMP) {
      // A port multiplier is recognised, never attached.
      dev->class_ = ATA_DEV_UNKNOWN;
      link->eh_context_info.probe_mask &= ~bit;
      *r_failed = dev;
      *r_err = -EINVAL;
      return fresh;
    }
    unsigned int cls = dev->class_;
    int rc = ata_dev_read_id(dev, &cls, ATA_READID_POSTRESET, dev->id);
    dev->class_ = cls;
    if (rc == -ENOENT) {
      // Nothing there: the slot is empty, not a device that failed; the
      // port its polled IDENTIFY froze goes on with the other slot.
      dev->class_ = ATA_DEV_NONE;
      link->eh_context_info.probe_mask &= ~(1u << dev->dev_index);
      if (link->ap->pflags & ATA_PFLAG_FROZEN)
        ata_port_thaw(link->ap);
      continue;
    }
    if (rc) {
      // The device spends a try; the next pass resets and asks again.
      dev->class_ = ATA_DEV_UNKNOWN;
      link->eh_context_info.probe_mask &= ~bit;
      *r_failed = dev;
      *r_err = rc;
      return fresh;
    }
    if (!ata_dev_enabled(dev)) {  // a SEMB device that did not answer
      link->eh_context_info.probe_mask &= ~(1u << dev->dev_index);
      continue;
    }
    link->eh_context_info.flags |= ATA_EHI_PRINTINFO;
    rc = ata_dev_configure(dev);
    link->eh_context_info.flags &= ~ATA_EHI_PRINTINFO;
    link->eh_context_info.probe_mask &= ~(1u << dev->dev_index);
    if (rc) {
      dev->class_ = ATA_DEV_UNKNOWN;
      *r_failed = dev;
      *r_err = rc;
      return fresh;
    }
    if (!ata_dev_enabled(dev))
      continue;
    ata_ering_clear(&dev->ering);
    fresh |= bit;
    unsigned long flags = _spin_lock_irqsave(link->ap->lock);
    link->ap->pflags |= ATA_PFLAG_SCSI_HOTPLUG;
    spin_unlock_irqrestore(link->ap->lock, flags);
  }
  return fresh;
}

void unload(struct ata_port *ap) {
  struct ata_link *link = nullptr;
  while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
    if (sata_scr_valid(link))
      sata_scr_write(link, SCR_CONTROL, link->saved_scontrol & 0xff0);
    struct ata_device *dev = nullptr;
    while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED)))
      ata_dev_disable(dev);
  }
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  if (ap->ops->freeze)
    ap->ops->freeze(ap);
  ap->pflags |= ATA_PFLAG_FROZEN | ATA_PFLAG_UNLOADED;
  ap->pflags &= ~ATA_PFLAG_EH_PENDING;
  spin_unlock_irqrestore(ap->lock, flags);
}


}  // namespace

struct ata_queued_cmd *ata_qc_from_tag(struct ata_port *ap, unsigned int tag) {
  if (tag > ATA_TAG_INTERNAL)
    return nullptr;
  struct ata_queued_cmd *qc = &ap->qcmd[tag];
  return (qc->flags & ATA_QCFLAG_ACTIVE) ? qc : nullptr;
}

namespace {

void ehi_vpush_desc(struct ata_eh_info *ehi, const char *fmt, va_list args) {
  ehi->desc_len += vscnprintf(ehi->desc + ehi->desc_len, sizeof(ehi->desc) - (size_t)ehi->desc_len, fmt, args);
}

}  // namespace

void __ata_ehi_push_desc(struct ata_eh_info *ehi, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ehi_vpush_desc(ehi, fmt, args);
  va_end(args);
}

void ata_ehi_push_desc(struct ata_eh_info *ehi, const char *fmt, ...) {
  if (ehi->desc_len)
    __ata_ehi_push_desc(ehi, ", ");
  va_list args;
  va_start(args, fmt);
  ehi_vpush_desc(ehi, fmt, args);
  va_end(args);
}

void ata_ehi_clear_desc(struct ata_eh_info *ehi) {
  ehi->desc[0] = 0;
  ehi->desc_len = 0;
}

// Command names are not built in.
const char *ata_get_cmd_descript(u8 command) {
  (void)command;
  return nullptr;
}

namespace {

// Active commands error handling does not own yet.
unsigned int count_drainable(struct ata_port *ap) {
  unsigned int n = 0;
  for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
    struct ata_queued_cmd *qc = &ap->qcmd[tag];
    if ((qc->flags & ATA_QCFLAG_ACTIVE) && !(qc->flags & ATA_QCFLAG_FAILED))
      n++;
  }
  return n;
}

int abort_commands(struct ata_port *ap, struct ata_link *link) {
  int nr_aborted = 0;
  ata_eh_set_pending(ap, false);
  for (unsigned int tag = 0; tag <= ATA_TAG_INTERNAL; tag++) {
    struct ata_queued_cmd *qc = ata_qc_from_tag(ap, tag);
    // The old scheme takes every active command; error handling keeps
    // the ones it already owns.
    if (!qc || (ap->ops->error_handler && (qc->flags & ATA_QCFLAG_FAILED)))
      continue;
    if (link && qc->dev && qc->dev->link != link)
      continue;
    qc->flags |= ATA_QCFLAG_FAILED;
    ata_qc_complete(qc);
    nr_aborted++;
  }
  if (!nr_aborted)
    ata_port_schedule_eh(ap);
  return nr_aborted;
}

}  // namespace

// Error handling becomes pending; with `fastdrain`, commands still running
// get 3 s without progress before the port is frozen on them.
void ata_eh_set_pending(struct ata_port *ap, bool fastdrain) {
  if (ap->pflags & ATA_PFLAG_EH_PENDING)
    return;
  ap->pflags |= ATA_PFLAG_EH_PENDING;
  if (!fastdrain)
    return;
  unsigned int cnt = count_drainable(ap);
  if (!cnt)
    return;
  ap->fastdrain_cnt = cnt;
  mod_timer(&ap->fastdrain_timer, jiffies + __msecs_to_jiffies(ATA_EH_FASTDRAIN_MS));
}

void ata_eh_fastdrain_timerfn(struct wheel_timer *t) {
  struct ata_port *ap = container_of(t, struct ata_port, fastdrain_timer);
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  unsigned int cnt = count_drainable(ap);
  if (cnt) {
    if (cnt == ap->fastdrain_cnt) {
      // No progress: what is left is timed out and the port frozen on it.
      for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        struct ata_queued_cmd *qc = &ap->qcmd[tag];
        if ((qc->flags & ATA_QCFLAG_ACTIVE) && !(qc->flags & ATA_QCFLAG_FAILED))
          qc->err_mask |= AC_ERR_TIMEOUT;
      }
      ata_port_freeze(ap);
    } else {
      ap->fastdrain_cnt = cnt;
      mod_timer(&ap->fastdrain_timer, jiffies + __msecs_to_jiffies(ATA_EH_FASTDRAIN_MS));
    }
  }
  spin_unlock_irqrestore(ap->lock, flags);
}

void ata_eh_port_init(struct ata_port *ap) {
  init_timer_key(&ap->fastdrain_timer, ata_eh_fastdrain_timerfn, 0, "ata_eh_fastdrain", nullptr);
  init_waitqueue_head(&ap->eh_wait_q);
  INIT_LIST_HEAD(&ap->eh_done_q);
  INIT_DELAYED_WORK(&ap->hotplug_task, ata_scsi_hotplug_work);
  INIT_WORK(&ap->scsi_rescan_task, ata_scsi_rescan_work);
  init_completion(&ap->park_req_pending);
}

int ata_link_abort(struct ata_link *link) { return abort_commands(link->ap, link); }
int ata_port_abort(struct ata_port *ap) { return abort_commands(ap, nullptr); }

void ata_eh_freeze_port_locked(struct ata_port *ap) {
  if (ap->ops->freeze)
    ap->ops->freeze(ap);
  ap->pflags |= ATA_PFLAG_FROZEN;
}

// Called under the port lock: interrupts off at the controller, and every
// active command handed to error handling as failed.
int ata_port_freeze(struct ata_port *ap) {
  ata_eh_freeze_port_locked(ap);
  return ata_port_abort(ap);
}

void ata_eh_freeze_port(struct ata_port *ap) {
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  ata_eh_freeze_port_locked(ap);
  spin_unlock_irqrestore(ap->lock, flags);
}

void ata_port_thaw(struct ata_port *ap) {
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  ap->pflags &= ~ATA_PFLAG_FROZEN;
  if (ap->ops->thaw)
    ap->ops->thaw(ap);
  spin_unlock_irqrestore(ap->lock, flags);
}

void ata_dev_disable(struct ata_device *dev) {
  if (!ata_dev_enabled(dev))
    return;
  if (dev->link->ap->msg_enable & 0x1)
    ata_dev_warn(dev, "disabled\n");
  ata_dev_slow_down(dev, ATA_DNXFER_FORCE_PIO0 | ATA_DNXFER_QUIET);
  dev->class_++;
  // From now on the ring counts probe failures.
  ata_ering_clear(&dev->ering);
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

void ata_std_sched_eh(struct ata_port *ap) {
  if (ap->pflags & ATA_PFLAG_INITIALIZING)
    return;
  ata_eh_set_pending(ap, true);
  if (ap->scsi_host)
    scsi_schedule_eh(ap->scsi_host);
}

void ata_std_end_eh(struct ata_port *ap) {
  if (ap->scsi_host)
    ap->scsi_host->host_eh_scheduled = 0;
}

namespace {

// Marks the devices whose transfer mode or NCQ use changed in this run as
// not yet proven, and the others' newest error as made in a proven mode.
int link_mode_set(struct ata_link *link, struct ata_device **failed) {
  struct ata_port *ap = link->ap;
  struct ata_eh_work *w = &link->eh_work;
  struct ata_device *dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
    if (dev->flags & ATA_DFLAG_DUBIOUS_XFER)
      continue;
    struct ata_ering_entry *ent = &dev->ering.ring[dev->ering.cursor];
    if (ent->err_mask)
      ent->eflags &= ~ATA_EFLAG_DUBIOUS_XFER;
  }
  int rc = ap->ops->set_mode ? ap->ops->set_mode(link, failed) : ata_do_set_mode(link, failed);
  dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
    bool was_ncq = w->saved_ncq_enabled & (1u << dev->dev_index);
    if (dev->xfer_mode != w->saved_xfer_mode[dev->dev_index] || ata_ncq_usable(dev) != was_ncq)
      dev->flags |= ATA_DFLAG_DUBIOUS_XFER;
  }
  return rc;
}

// The ATA device is gone: disabled, and its SCSI device offline until the
// hot-plug task removes it.
void eh_dev_detach(struct ata_device *dev) {
  struct ata_link *link = dev->link;
  struct ata_port *ap = link->ap;
  struct ata_eh_work *w = &link->eh_work;
  ata_dev_disable(dev);
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  dev->flags &= ~(unsigned long)ATA_DFLAG_DETACH;
  if (ata_scsi_dev_offline(dev)) {
    dev->flags |= ATA_DFLAG_DETACHED;
    ap->pflags |= ATA_PFLAG_SCSI_HOTPLUG;
  }
  link->eh_info.dev_action[dev->dev_index] &= ~ATA_EH_PERDEV_MASK;
  link->eh_context_info.dev_action[dev->dev_index] &= ~ATA_EH_PERDEV_MASK;
  w->saved_xfer_mode[dev->dev_index] = 0;
  w->saved_ncq_enabled &= ~(1u << dev->dev_index);
  spin_unlock_irqrestore(ap->lock, flags);
}

int count_recent_probe(struct ata_ering_entry *ent, void *arg) {
  auto *a = static_cast<u64 *>(arg);  // {since, count}
  if ((ent->eflags & ATA_EFLAG_OLD_ER) || ent->timestamp < a[0])
    return -1;
  a[1]++;
  return 0;
}

// A slot in the probe mask is probed once a run: whatever was there is
// detached and the slot starts afresh after a reset. Repeated probes
// within a minute bring the link down to 1.5 Gbps.
bool dev_probe_schedule(struct ata_device *dev) {
  struct ata_link *link = dev->link;
  struct ata_eh_info *ehc = &link->eh_context_info;
  struct ata_eh_work *w = &link->eh_work;
  unsigned int bit = 1u << dev->dev_index;
  if (!(ehc->probe_mask & bit) || (w->did_probe_mask & bit))
    return false;
  eh_dev_detach(dev);
  ata_dev_reset_state(dev);
  ehc->action |= ATA_EH_RESET;
  w->did_probe_mask |= bit;
  // A link in a deep power state is woken for the probe.
  if (link->lpm_policy > ATA_LPM_MAX_POWER && link->ap->ops->set_lpm)
    link->ap->ops->set_lpm(link, ATA_LPM_MAX_POWER, 0x1);
  ata_ering_record(&dev->ering, 0, AC_ERR_OTHER);
  u64 arg[2] = {0, 0};
  u64 now = get_jiffies_64();
  arg[0] = now > 60ull * HZ ? now - 60ull * HZ : 0;
  ata_ering_map(&dev->ering, count_recent_probe, arg);
  if (arg[1] > 2)
    sata_link_slow_down(link, 1);
  return true;
}

// A device that failed recovery spends a try; out of tries it is disabled,
// and a device that answers as another one (or none) is probed afresh.
void dev_recovery_failed(struct ata_device *dev, int err) {
  struct ata_link *link = dev->link;
  struct ata_eh_info *ehc = &link->eh_context_info;
  struct ata_eh_work *w = &link->eh_work;
  int *tries = &w->tries[dev->dev_index];
  struct ata_link *phys = (link->ap->slave_link && dev->dev_index) ? link->ap->slave_link : link;
  if (err != -EAGAIN)
    (*tries)--;
  if (err == -ENODEV)
    ehc->probe_mask |= 1u << dev->dev_index;
  if (err == -ENODEV || err == -EINVAL)
    *tries = *tries < 1 ? *tries : 1;
  if ((err == -ENODEV || err == -EINVAL || err == -EIO) && *tries == 1) {
    // The last chance runs slower.
    sata_link_slow_down(phys, 0);
    if (dev->pio_mode > 0x08)
      ata_dev_slow_down(dev, ATA_DNXFER_PIO);
  }
  if (ata_dev_enabled(dev) && *tries <= 0) {
    ata_dev_disable(dev);
    if (ata_dev_phys_offline(dev))
      eh_dev_detach(dev);
    if (dev_probe_schedule(dev)) {
      *tries = (int)ATA_EH_DEV_TRIES;
      memset(dev->cmd_timeout_idx, 0, sizeof(dev->cmd_timeout_idx));
    }
  } else {
    ehc->action |= ATA_EH_RESET;
  }
}

int unit_attention_clear(struct ata_device *dev);
int dev_flush_retry(struct ata_device *dev);
int link_lpm_apply(struct ata_link *link, int policy, struct ata_device **r_failed);

// The first half of a pass over a link: reset when asked and probe the
// slots the reset found; the mask of the devices attached goes to *fresh.
// 0, or the error and the device to blame.
int link_reset_probe(struct ata_link *link, unsigned int *fresh, struct ata_device **failed, bool *reset_failed) {
  struct ata_port *ap = link->ap;
  struct ata_eh_info *ehc = &link->eh_context_info;
  unsigned int *classes = link->eh_work.classes;
  classes[0] = classes[1] = ATA_DEV_UNKNOWN;
  if (ehc->action & ATA_EH_RESET) {
    // Slots forgotten after a failure are probed again.
    struct ata_device *d = nullptr;
    while ((d = ata_dev_next(d, link, ATA_DITER_ALL)))
      if (d->class_ == ATA_DEV_UNKNOWN)
        ehc->probe_mask |= 1u << d->dev_index;
    // A probe that froze the port (a device that is not there violates the
    // protocol) is followed by another reset; three rounds at most.
    for (int round = 0; round < 3; round++) {
      int rc = link_reset(link);
      if (rc) {
        ata_link_err(link, "reset failed, giving up\n");
        *reset_failed = true;
        return rc;
      }
      int probe_err = 0;
      *fresh |= link_probe(link, classes, failed, &probe_err);
      if (probe_err)
        return probe_err;
      if (!(ap->pflags & ATA_PFLAG_FROZEN))
        break;
      ehc->probe_mask = 0;
    }
    if (ap->pflags & ATA_PFLAG_FROZEN && link_reset(link)) {
      ata_link_err(link, "reset failed, giving up\n");
      *reset_failed = true;
      return -EIO;
    }
    // The port learns its cable before the modes are chosen.
    if (ap->ops->cable_detect && (ehc->flags & ATA_EHI_DID_RESET))
      ap->cbl = ap->ops->cable_detect(ap);
  }
  return 0;
}

// The second half: revalidate the devices that stayed, set the transfer
// modes, clear unit attentions, retry a failed flush, apply link power.
// 0, or the error and the device to blame.
int recover_link(struct ata_link *link, unsigned int fresh, struct ata_device **failed) {
  struct ata_port *ap = link->ap;
  struct ata_eh_info *ehc = &link->eh_context_info;
  unsigned int *classes = link->eh_work.classes;
  bool quiet = ehc->flags & ATA_EHI_QUIET;
  struct ata_device *dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED_REVERSE))) {
    unsigned int i = dev->dev_index;
    if (fresh & (1u << i)) {
      ehc->flags |= ATA_EHI_SETMODE;
      continue;
    }
    if (!((ehc->action | ehc->dev_action[i]) & ATA_EH_REVALIDATE))
      continue;
    if (!quiet)
      ap->pflags |= ATA_PFLAG_RECOVERED;
    // Nothing answers behind a link that is down.
    if (ata_dev_phys_offline(dev)) {
      *failed = dev;
      return -EIO;
    }
    unsigned int c = classes[i] == ATA_DEV_UNKNOWN ? dev->class_ : classes[i];
    int rc = ata_dev_recheck(dev, c, (ehc->flags & ATA_EHI_DID_RESET) ? ATA_READID_POSTRESET : 0);
    if (rc) {
      *failed = dev;
      return rc;
    }
    ehc->dev_action[i] &= ~ATA_EH_REVALIDATE;
    ehc->flags |= ATA_EHI_SETMODE;
    // Its SCSI device reads capacity and attributes again.
    schedule_work(&ap->scsi_rescan_task);
  }
  ehc->action &= ~ATA_EH_REVALIDATE;
  if ((ehc->flags & ATA_EHI_SETMODE) && ata_dev_next(nullptr, link, ATA_DITER_ENABLED)) {
    int rc = link_mode_set(link, failed);
    if (rc)
      return rc;
  }
  ehc->flags &= ~ATA_EHI_SETMODE;
  // After a reset an ATAPI device reports a unit attention.
  if (ehc->flags & ATA_EHI_DID_RESET) {
    dev = nullptr;
    while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
      if (dev->class_ != ATA_DEV_ATAPI)
        continue;
      int rc = unit_attention_clear(dev);
      if (rc) {
        *failed = dev;
        return rc;
      }
    }
  }
  dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
    if (dev->class_ != ATA_DEV_ATA && dev->class_ != ATA_DEV_ZAC)
      continue;
    int rc = dev_flush_retry(dev);
    if (rc) {
      *failed = dev;
      return rc;
    }
  }
  if (link->lpm_policy != ap->target_lpm_policy) {
    int rc = link_lpm_apply(link, ap->target_lpm_policy, failed);
    if (rc)
      return rc;
  }
  return 0;
}

// A unit attention after a reset is read away, five times at most.
int unit_attention_clear(struct ata_device *dev) {
  for (int tries = 0; tries < 5; tries++) {
    u8 sense_key = 0;
    unsigned int err_mask = atapi_unit_ready(dev, &sense_key);
    if (err_mask && err_mask != AC_ERR_DEV) {
      ata_dev_warn(dev, "TEST_UNIT_READY failed (err_mask=0x%x)\n", err_mask);
      return -EIO;
    }
    if (!err_mask || sense_key != 0x06)
      return 0;
    err_mask = atapi_sense_request(dev, dev->link->ap->sector_buf, sense_key);
    if (err_mask) {
      ata_dev_warn(dev, "failed to clear UNIT ATTENTION (err_mask=0x%x)\n", err_mask);
      return -EIO;
    }
  }
  ata_dev_warn(dev, "UNIT ATTENTION persists after %d tries\n", 5);
  return 0;
}

// A cache flush that failed other than by a device error is sent again;
// the SCSI layer then retries the command.
int dev_flush_retry(struct ata_device *dev) {
  struct ata_link *link = dev->link;
  struct ata_port *ap = link->ap;
  if (link->active_tag >= ATA_MAX_QUEUE)
    return 0;
  struct ata_queued_cmd *qc = &ap->qcmd[link->active_tag];
  if (!(qc->flags & ATA_QCFLAG_ACTIVE) || !(qc->flags & ATA_QCFLAG_FAILED) || qc->dev != dev ||
      (qc->tf.command != 0xea && qc->tf.command != 0xe7) || (qc->err_mask & AC_ERR_DEV))
    return 0;
  ata_dev_warn(dev, "retrying FLUSH 0x%x Emask 0x%x\n", qc->tf.command, qc->err_mask);
  struct ata_taskfile tf = {};
  tf.command = qc->tf.command;
  tf.flags = ATA_TFLAG_DEVICE;
  tf.protocol = ATA_PROT_NODATA;
  tf.device = dev->dev_index ? 0xb0 : 0xa0;
  unsigned int err_mask = ata_internal_cmd(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
  if (!err_mask) {
    if (qc->scsicmd && qc->scsicmd->allowed < 1)
      qc->scsicmd->allowed = 1;
    return 0;
  }
  ata_dev_warn(dev, "FLUSH failed Emask 0x%x\n", err_mask);
  int rc = -EIO;
  if (err_mask & AC_ERR_DEV) {
    qc->err_mask |= AC_ERR_DEV;
    qc->result_tf = tf;
    if (!(ap->pflags & ATA_PFLAG_FROZEN))
      rc = 0;
  }
  return rc;
}

// Link power to the port's target policy; device-initiated power
// management off before a faster policy, on after a deeper one.
int link_lpm_apply(struct ata_link *link, int policy, struct ata_device **r_failed) {
  struct ata_port *ap = link->ap;
  struct ata_link *slave = ap->slave_link;
  if ((link->flags & ATA_LFLAG_NO_LPM) || !ap->ops->set_lpm)
    return 0;
  int old_policy = link->lpm_policy;
  unsigned int hints = 0x1 | 0x2;
  struct ata_device *link_dev = nullptr, *lpm_dev = nullptr, *dev = nullptr;
  int rc = 0;
  auto dipm_of = [&](struct ata_device *d) {
    return ata_id_word_valid_sata(d->id) && (d->id[78] & 0x8) && !(ap->flags & ATA_FLAG_NO_DIPM);
  };
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
    bool hipm = ata_id_word_valid_sata(dev->id) && (dev->id[76] & 0x200);
    bool dipm = dipm_of(dev);
    if (!link_dev)
      link_dev = dev;
    if (!lpm_dev && (hipm || dipm))
      lpm_dev = dev;
    hints &= ~0x1u;
    if (!hipm)
      hints &= ~0x2u;
    if (policy < ATA_LPM_MED_POWER_WITH_DIPM && dipm) {
      unsigned int err_mask = ata_dev_set_feature(dev, 0x90, 0x03);
      if (err_mask && err_mask != AC_ERR_DEV) {
        ata_dev_warn(dev, "failed to disable DIPM, Emask 0x%x\n", err_mask);
        rc = -EIO;
        goto fail_dev;
      }
    }
  }
  rc = ap->ops->set_lpm(link, policy, hints);
  if (!rc && slave)
    rc = ap->ops->set_lpm(slave, policy, hints);
  if (rc == -EOPNOTSUPP) {
    link->flags |= ATA_LFLAG_NO_LPM;
    return 0;
  }
  if (rc) {
    dev = lpm_dev ? lpm_dev : link_dev;
    goto fail_dev;
  }
  link->lpm_policy = policy;
  if (slave)
    slave->lpm_policy = policy;
  dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
    if (policy >= ATA_LPM_MED_POWER_WITH_DIPM && dipm_of(dev)) {
      unsigned int err_mask = ata_dev_set_feature(dev, 0x10, 0x03);
      if (err_mask && err_mask != AC_ERR_DEV) {
        ata_dev_warn(dev, "failed to enable DIPM, Emask 0x%x\n", err_mask);
        rc = -EIO;
        goto fail_dev;
      }
    }
  }
  link->last_lpm_change = jiffies;
  link->flags |= ATA_LFLAG_CHANGED;
  return 0;
fail_dev:
  link->lpm_policy = old_policy;
  if (slave)
    slave->lpm_policy = old_policy;
  if (!dev || link->eh_work.tries[dev->dev_index] <= 2) {
    ata_link_warn(link, "disabling LPM on the link\n");
    link->flags |= ATA_LFLAG_NO_LPM;
  }
  *r_failed = dev;
  return rc;
}

// Heads are parked by IDLE IMMEDIATE with the unload feature (the device
// confirms with LBA low 0xC4) and brought back by CHECK POWER MODE.
unsigned int dev_head_park(struct ata_device *dev, bool park) {
  struct ata_port *ap = dev->link->ap;
  struct ata_eh_work *w = &dev->link->eh_work;
  unsigned int bit = 1u << dev->dev_index;
  struct ata_taskfile tf = {};
  tf.device = dev->dev_index ? 0xb0 : 0xa0;
  tf.ctl = ap->ctl;
  tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  tf.protocol = ATA_PROT_NODATA;
  if (park) {
    w->unloaded_mask |= bit;
    tf.command = 0xe1;
    tf.feature = 0x44;
    tf.lbal = 0x4c;
    tf.lbam = 0x4e;
    tf.lbah = 0x55;
  } else {
    w->unloaded_mask &= ~bit;
    tf.command = 0xe5;
  }
  unsigned int err_mask = ata_internal_cmd(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
  if (park && (err_mask || tf.lbal != 0xc4)) {
    ata_dev_err(dev, "head unload failed!\n");
    w->unloaded_mask &= ~bit;
  }
  return err_mask;
}

// Parks the heads asked for until the latest deadline; new requests
// meanwhile extend it. Then every parked device is brought back.
void park_heads(struct ata_port *ap) {
  for (;;) {
    unsigned long flags = _spin_lock_irqsave(ap->lock);
    reinit_completion(&ap->park_req_pending);
    struct ata_link *link = nullptr;
    while ((link = ata_link_next(link, ap, ATA_LITER_EDGE)))
      for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++) {
        link->eh_context_info.dev_action[i] |= link->eh_info.dev_action[i] & ATA_EH_PARK;
        link->eh_info.dev_action[i] &= ~ATA_EH_PARK;
      }
    spin_unlock_irqrestore(ap->lock, flags);
    unsigned long now = jiffies, deadline = now;
    link = nullptr;
    while ((link = ata_link_next(link, ap, ATA_LITER_EDGE))) {
      struct ata_device *dev = nullptr;
      while ((dev = ata_dev_next(dev, link, ATA_DITER_ALL))) {
        if ((dev->class_ != ATA_DEV_ATA && dev->class_ != ATA_DEV_ZAC) ||
            !(link->eh_context_info.dev_action[dev->dev_index] & ATA_EH_PARK))
          continue;
        if (time_after(dev->park_deadline, deadline))
          deadline = dev->park_deadline;
        else if (time_before_eq(dev->park_deadline, now))
          continue;
        if (!(link->eh_work.unloaded_mask & (1u << dev->dev_index)))
          dev_head_park(dev, true);
      }
    }
    now = jiffies;
    if (time_before_eq(deadline, now))
      break;
    ata_eh_unlock(ap);
    unsigned long left = wait_for_completion_timeout(&ap->park_req_pending, deadline - now);
    ata_eh_lock(ap);
    if (!left)
      break;
  }
  struct ata_link *link = nullptr;
  while ((link = ata_link_next(link, ap, ATA_LITER_EDGE))) {
    struct ata_device *dev = nullptr;
    while ((dev = ata_dev_next(dev, link, ATA_DITER_ALL))) {
      if (!(link->eh_work.unloaded_mask & (1u << dev->dev_index)))
        continue;
      dev_head_park(dev, false);
      link->eh_context_info.dev_action[dev->dev_index] &= ~ATA_EH_PARK;
    }
  }
}

// Recovery: each link repaired in turn; a failure spends a try of the
// device to blame and the whole pass runs again.
int recover(struct ata_port *ap, struct ata_link **r_failed_link) {
  struct ata_link *link = nullptr;
  while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
    struct ata_eh_info *ehc = &link->eh_context_info;
    for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++) {
      link->eh_work.tries[i] = (link->flags & ATA_LFLAG_NO_RETRY) ? 1 : (int)ATA_EH_DEV_TRIES;
      ehc->action |= ehc->dev_action[i] & ~ATA_EH_PERDEV_MASK;
      ehc->dev_action[i] &= ATA_EH_PERDEV_MASK;
    }
    struct ata_device *dev = nullptr;
    while ((dev = ata_dev_next(dev, link, ATA_DITER_ALL))) {
      if (dev->flags & ATA_DFLAG_DETACH)
        eh_dev_detach(dev);
      if (!ata_dev_enabled(dev))
        dev_probe_schedule(dev);
    }
    if (ehc->action & ATA_EH_ENABLE_LINK) {
      unsigned long flags = _spin_lock_irqsave(ap->lock);
      link->flags &= ~ATA_LFLAG_DISABLED;
      spin_unlock_irqrestore(ap->lock, flags);
      ehc->action &= ~ATA_EH_ENABLE_LINK;
    }
  }
  int rc = 0;
  // Each round spends a try of some device; this bounds the rounds.
  for (unsigned int round = 0; round <= 2 * ATA_MAX_DEVICES * ATA_EH_DEV_TRIES; round++) {
    if (ap->pflags & ATA_PFLAG_UNLOADING)
      return 0;
    rc = 0;
    unsigned int fresh[2] = {0, 0};
    int probe_rc[2] = {0, 0};
    struct ata_device *probe_failed[2] = {nullptr, nullptr};
    link = nullptr;
    while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
      struct ata_eh_info *ehc = &link->eh_context_info;
      if ((link->flags & ATA_LFLAG_DISABLED) || (ehc->flags & ATA_EHI_NO_RECOVERY)) {
        ehc->action = 0;
        continue;
      }
      // An empty link whose slots are all accounted for is not reset again.
      if (!(ap->pflags & ATA_PFLAG_FROZEN) && !ata_dev_next(nullptr, link, ATA_DITER_ENABLED) &&
          (!(ehc->action & ATA_EH_RESET) || (ehc->flags & ATA_EHI_DID_RESET))) {
        bool accounted = true;
        struct ata_device *d = nullptr;
        while ((d = ata_dev_next(d, link, ATA_DITER_ALL)))
          if (d->class_ == ATA_DEV_UNKNOWN && link->eh_work.classes[d->dev_index] != ATA_DEV_NONE)
            accounted = false;
        if (accounted)
          ehc->action = 0;
      }
      bool reset_failed = false;
      unsigned int n = (unsigned int)link->pmp & 1;
      probe_rc[n] = link_reset_probe(link, &fresh[n], &probe_failed[n], &reset_failed);
      if (reset_failed) {
        *r_failed_link = link;
        return probe_rc[n];
      }
    }
    // Heads asked to park stay parked until their deadlines, after the
    // resets and before the devices are checked again.
    park_heads(ap);
    link = nullptr;
    while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
      struct ata_eh_info *ehc = &link->eh_context_info;
      if ((link->flags & ATA_LFLAG_DISABLED) || (ehc->flags & ATA_EHI_NO_RECOVERY))
        continue;
      unsigned int n = (unsigned int)link->pmp & 1;
      struct ata_device *failed = probe_failed[n];
      int err = probe_rc[n] ? probe_rc[n] : recover_link(link, fresh[n], &failed);
      if (!err) {
        ehc->flags = 0;
        continue;
      }
      rc = err;
      *r_failed_link = link;
      if (failed)
        dev_recovery_failed(failed, err);
      if (ap->pflags & ATA_PFLAG_FROZEN)
        break;
    }
    if (!rc)
      return 0;
  }
  return rc;
}

}  // namespace

int atapi_unit_attention_clear(struct ata_device *dev) { return unit_attention_clear(dev); }
int ata_link_lpm_apply(struct ata_link *link, int policy, struct ata_device **r_failed) {
  return link_lpm_apply(link, policy, r_failed);
}

void ata_eh_run(struct ata_port *ap) {
  ata_eh_analyse(ap);
  ata_eh_report(ap);
  struct ata_link *failed_link = nullptr;
  if (recover(ap, &failed_link)) {
    struct ata_device *dev = nullptr;
    while ((dev = ata_dev_next(dev, &ap->link, ATA_DITER_ALL)))
      ata_dev_disable(dev);
  }
  ata_eh_complete_failed(ap, &ap->eh_done_q);
}

void ata_std_error_handler(struct ata_port *ap) { ata_eh_run(ap); }

void ata_scsi_port_error_handler(struct scsi_host *host, struct ata_port *ap) {
  (void)host;
  if (ap->ops->error_handler) {
    ata_eh_lock(ap);
    for (;;) {
      del_timer(&ap->fastdrain_timer);
      unsigned long flags = _spin_lock_irqsave(ap->lock);
      struct ata_link *link = nullptr;
      while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
        struct ata_eh_work *w = &link->eh_work;
        memset(w->tries, 0, sizeof(w->tries));
        link->eh_context_info = link->eh_info;
        memset(&link->eh_info, 0, sizeof(link->eh_info));
        struct ata_device *dev = nullptr;
        while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
          w->saved_xfer_mode[dev->dev_index] = dev->xfer_mode;
          if (ata_ncq_usable(dev))
            w->saved_ncq_enabled |= 1u << dev->dev_index;
          else
            w->saved_ncq_enabled &= ~(1u << dev->dev_index);
        }
      }
      ap->pflags |= ATA_PFLAG_EH_IN_PROGRESS;
      ap->pflags &= ~ATA_PFLAG_EH_PENDING;
      ap->excl_link = nullptr;
      spin_unlock_irqrestore(ap->lock, flags);
      if (!(ap->pflags & (ATA_PFLAG_UNLOADING | ATA_PFLAG_SUSPENDED))) {
        ap->ops->error_handler(ap);
      } else {
        if ((ap->pflags & ATA_PFLAG_UNLOADING) && !(ap->pflags & ATA_PFLAG_UNLOADED))
          unload(ap);
        ata_eh_complete_failed(ap, &ap->eh_done_q);
      }
      flags = _spin_lock_irqsave(ap->lock);
      if (ap->pflags & ATA_PFLAG_EH_PENDING) {
        if (--ap->eh_repeats > 0) {
          spin_unlock_irqrestore(ap->lock, flags);
          continue;
        }
        ata_port_printk(ap, KERN_ERR, "EH pending after %d tries, giving up\n", (int)ATA_EH_MAX_REPEATS);
        ap->pflags &= ~ATA_PFLAG_EH_PENDING;
      }
      link = nullptr;
      while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST)))
        memset(&link->eh_info, 0, sizeof(link->eh_info));
      spin_unlock_irqrestore(ap->lock, flags);
      break;
    }
    if (ap->ops->end_eh)
      ap->ops->end_eh(ap);
    ata_eh_unlock(ap);
  } else if (ap->ops->eng_timeout) {
    ap->ops->eng_timeout(ap);
  }
  scsi_eh_flush_done_q(&ap->eh_done_q);
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  if (ap->pflags & ATA_PFLAG_LOADING)
    ap->pflags &= ~ATA_PFLAG_LOADING;
  else if ((ap->pflags & ATA_PFLAG_SCSI_HOTPLUG) && !(ap->flags & ATA_FLAG_SAS_HOST))
    queue_delayed_work(system_long_wq, &ap->hotplug_task, 0);
  if (ap->pflags & ATA_PFLAG_RECOVERED)
    ata_port_info(ap, "EH complete\n");
  ap->pflags &= ~(ATA_PFLAG_SCSI_HOTPLUG | ATA_PFLAG_RECOVERED | ATA_PFLAG_EH_IN_PROGRESS);
  wake_up_all(&ap->eh_wait_q);
  spin_unlock_irqrestore(ap->lock, flags);
}

void ata_port_wait_eh(struct ata_port *ap) {
  struct scsi_host *host = ap->scsi_host;
  if (!host || !host->ehandler) {
    // No error thread to hand the work to: the waiting task runs it.
    if (ap->pflags & ATA_PFLAG_EH_PENDING) {
      ap->eh_repeats = (int)ATA_EH_MAX_REPEATS;
      ata_scsi_port_error_handler(host, ap);
    }
    return;
  }
  for (;;) {
    wait_event(ap->eh_wait_q, !(READ_ONCE(ap->pflags) & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS)));
    if (!scsi_host_in_recovery(host))
      return;
    msleep(10);
  }
}

// The probe of a port without error handling: reset, identify (last device
// first), cable, configure and set the modes; each device has three tries,
// a failing one is slowed down on its last and disabled after it.
int ata_bus_probe(struct ata_port *ap) {
  struct ata_link *link = &ap->link;
  int tries[ATA_MAX_DEVICES];
  for (int &n : tries)
    n = (int)ATA_EH_DEV_TRIES;
  link->eh_context_info.probe_mask = ATA_ALL_DEVICES;
  for (;;) {
    ata_link_reset_xfer_modes(ap, link);
    if (ap->ops->phy_reset)
      ap->ops->phy_reset(ap);
    ap->pflags &= ~ATA_PFLAG_FROZEN;
    struct ata_device *dev = nullptr;
    while ((dev = ata_dev_next(dev, link, ATA_DITER_ALL))) {
      if (dev->class_ == ATA_DEV_UNKNOWN)
        dev->class_ = ATA_DEV_NONE;
      // A device out of tries stays disabled, whatever the reset found.
      else if (tries[dev->dev_index] <= 0 && ata_class_enabled(dev->class_))
        dev->class_++;
    }
    int rc = 0;
    struct ata_device *failed = nullptr;
    dev = nullptr;
    while (!rc && (dev = ata_dev_next(dev, link, ATA_DITER_ENABLED_REVERSE))) {
      rc = ata_dev_read_id(dev, &dev->class_, ATA_READID_POSTRESET, dev->id);
      failed = dev;
    }
    if (!rc) {
      if (ap->ops->cable_detect)
        ap->cbl = ap->ops->cable_detect(ap);
      dev = nullptr;
      while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED)))
        if (dev->id[93] == 0 && (s16)dev->id[80] >= 0x20)
          ap->cbl = ATA_CBL_SATA;
      dev = nullptr;
      while (!rc && (dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
        link->eh_context_info.flags |= ATA_EHI_PRINTINFO;
        rc = ata_dev_configure(dev);
        link->eh_context_info.flags &= ~ATA_EHI_PRINTINFO;
        failed = dev;
      }
    }
    if (!rc) {
      failed = nullptr;
      rc = link_mode_set(link, &failed);
    }
    if (!rc)
      return ata_dev_next(nullptr, link, ATA_DITER_ENABLED) ? 0 : -ENODEV;
    if (!failed)
      return rc;
    int *t = &tries[failed->dev_index];
    (*t)--;
    if (rc == -EINVAL)
      *t = 0;
    else if (rc == -ENODEV && *t > 1)
      *t = 1;
    if ((rc == -EINVAL || rc == -ENODEV || rc == -EIO) && *t == 1) {
      sata_link_slow_down(link, 0);
      ata_dev_slow_down(failed, ATA_DNXFER_PIO);
    }
    if (*t <= 0)
      ata_dev_disable(failed);
  }
}
