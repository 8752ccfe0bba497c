// Serial ATA links: the taskfile in a Register FIS, the status and control
// registers, debounce, resume and COMRESET, link speed limits, link power
// through SControl, the NCQ command error log, and the tags and entry points
// of ports on SAS hosts.
#include "nolvo/ata.h"
#include "nolvo/bug.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"


// Drives a SATA link through its status, control and error registers, which are reached through
// the port's scr_read and scr_write hooks. A hard reset compares the speed field in SControl with
// the link's mask of allowed speeds, applies a changed limit while the phy is offline, issues
// COMRESET, then resumes and debounces the link. After a failed queued command, the device's error
// log is read to find the tag at fault and to move the error from the link to that command. The
// last functions let a SAS host create ports, hand out tags and pass commands on for SCSI
// translation.
const unsigned long sata_deb_timing_normal[3] = {5, 100, 2000};
// The three values are milliseconds read by sata_link_debounce: poll interval, time the state must
// hold, and overall limit. This row polls every 25 ms and wants 500 ms of stability within 2
// seconds.
const unsigned long sata_deb_timing_hotplug[3] = {25, 500, 2000};
const unsigned long sata_deb_timing_long[3] = {100, 2000, 5000};

// Fills 20 bytes, so the caller's buffer must hold at least that many. Bit 7 of byte 1 marks a
// command rather than a device control update, and the low nibble is the port multiplier port: pmp
// 2 with is_cmd set gives 0x82.
void ata_tf_to_fis(const struct ata_taskfile *tf, u8 pmp, int is_cmd, u8 *fis) {
  fis[0] = ATA_FIS_TYPE_REG_H2D;
  fis[1] = (u8)((pmp & 0xf) | (is_cmd ? 0x80 : 0));
  fis[2] = tf->command;
  fis[3] = tf->feature;
  fis[4] = tf->lbal;
  fis[5] = tf->lbam;
  fis[6] = tf->lbah;
  fis[7] = tf->device;
  fis[8] = tf->hob_lbal;
  fis[9] = tf->hob_lbam;
  fis[10] = tf->hob_lbah;
  fis[11] = tf->hob_feature;
  fis[12] = tf->nsect;
  fis[13] = tf->hob_nsect;
  fis[14] = 0;
  fis[15] = tf->ctl;
  // The auxiliary field goes out low byte first: 0x00000100 puts 0x01 in byte 17.
  for (unsigned int i = 0; i < 4; i++)
    fis[16 + i] = (u8)(tf->auxiliary >> (8 * i));
}

// A FIS from the device carries status and error in bytes 2 and 3, so afterwards tf->command is
// the status and tf->feature the error. Fields not assigned here, such as flags and protocol, keep
// the caller's values.
void ata_tf_from_fis(const u8 *fis, struct ata_taskfile *tf) {
  tf->command = fis[2];
  tf->feature = fis[3];
  tf->lbal = fis[4];
  tf->lbam = fis[5];
  tf->lbah = fis[6];
  tf->device = fis[7];
  tf->hob_lbal = fis[8];
  tf->hob_lbam = fis[9];
  tf->hob_lbah = fis[10];
  tf->nsect = fis[12];
  tf->hob_nsect = fis[13];
}

// Tests for reading alone; scr_write is optional and is checked in sata_scr_write.
bool sata_scr_valid(struct ata_link *link) {
  struct ata_port *ap = link->ap;
  return (ap->flags & ATA_FLAG_SATA) && ap->ops && ap->ops->scr_read;
}

int sata_scr_read(struct ata_link *link, unsigned int reg, u32 *val) {
  if (!sata_scr_valid(link))
    return -EOPNOTSUPP;
  return link->ap->ops->scr_read(link, reg, val);
}

int sata_scr_write(struct ata_link *link, unsigned int reg, u32 val) {
  if (!sata_scr_valid(link) || !link->ap->ops->scr_write)
    return -EOPNOTSUPP;
  return link->ap->ops->scr_write(link, reg, val);
}

// The read-back pushes a posted write out to the controller, so a delay that follows is measured
// from when the register really changed. It can call the hook directly because the successful
// write has already shown that scr_read exists.
int sata_scr_write_flush(struct ata_link *link, unsigned int reg, u32 val) {
  int rc = sata_scr_write(link, reg, val);
  if (rc)
    return rc;
  u32 dummy;
  return link->ap->ops->scr_read(link, reg, &dummy);
}

// Takes a generation number as found in the SStatus and SControl speed fields, not a mask: 1 gives
// "1.5 Gbps". Zero and values above 3 would index outside the table.
const char *sata_spd_name(unsigned int spd) {
  static const char *const names[] = {"1.5 Gbps", "3.0 Gbps", "6.0 Gbps"};
  if (spd == 0 || spd > 3)
    return "<unknown>";
  return names[spd - 1];
}

namespace {

// Highest set bit, 1-based; 0 for an empty mask.
unsigned int fls32(u32 v) {
  unsigned int n = 0;
  while (v) {
    n++;
    v >>= 1;
  }
  return n;
}

// The speed field SControl should hold for the link's limit: 0 (none)
// when every generation is allowed.
u32 target_spd(struct ata_link *link) {
  u32 limit = link->sata_spd_limit;
  if (limit == ~0u)
    return 0;
  // Bit n-1 of the mask stands for generation n, so the highest set bit is the limit: 0x3 allows
  // generations 1 and 2 and gives 2.
  return fls32(limit);
}

}  // namespace

int sata_link_spd_init(struct ata_link *link) {
  u32 scontrol;
  int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (rc)
    return rc;
  link->saved_scontrol = scontrol;
  u32 spd = (scontrol >> 4) & 0xf;
  // A field of 2 gives (1 << 2) - 1 = 0x3 and keeps generations 1 and 2. Zero means no limit;
  // without the test it would clear the whole mask.
  if (spd)
    link->hw_sata_spd_limit &= (1u << spd) - 1;
  link->sata_spd_limit = link->hw_sata_spd_limit;
  return 0;
}

// Returns 0 when SControl already holds the wanted limit, 1 when it was changed, or a negative
// errno. A new limit counts at the next speed negotiation, so sata_link_hardreset follows this
// with COMRESET.
int sata_set_spd(struct ata_link *link) {
  u32 scontrol;
  int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (rc)
    return rc;
  u32 target = target_spd(link);
  if (((scontrol >> 4) & 0xf) == target)
    return 0;
  scontrol = (scontrol & ~0xf0u) | ((target & 0xf) << 4);
  rc = sata_scr_write(link, SCR_CONTROL, scontrol);
  return rc ? rc : 1;
}

// Lowers the limit in memory without touching the hardware. The next sata_link_hardreset sees that
// SControl no longer matches the mask and applies it. -EINVAL means that nothing slower is left to
// try.
int sata_link_slow_down(struct ata_link *link, u32 spd_limit) {
  if (!sata_scr_valid(link))
    return -EOPNOTSUPP;
  u32 sstatus, spd;
  // Detection value 3 means a device is present and communicating, so the live speed is valid;
  // otherwise the speed last recorded for the link is used.
  if (sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xf) == 0x3)
    spd = (sstatus >> 4) & 0xf;
  else
    spd = link->sata_spd;
  u32 mask = link->sata_spd_limit;
  if (mask <= 1 || spd <= 1)
    return -EINVAL;
  // Drop the highest allowed generation and every one at or above the
  // current speed.
  mask &= ~(1u << (fls32(mask) - 1));
  // With 0x7 allowed and a current speed of 2, the step above leaves 0x3 and this one leaves 0x1,
  // so the link does not retry the speed it is running at.
  if (spd <= 32)
    mask &= spd >= 32 ? ~0u : (1u << (spd - 1)) - 1;
  if (!mask)
    return -EINVAL;
  if (spd_limit) {
    // spd_limit is the highest generation the caller accepts. If no allowed speed is that low,
    // mask & (~mask + 1) isolates the lowest set bit, so the slowest allowed one is taken: 0x6
    // gives 0x2.
    u32 below = spd_limit >= 32 ? mask : mask & ((1u << spd_limit) - 1);
    mask = below ? below : mask & (~mask + 1);
  }
  link->sata_spd_limit = mask;
  ata_link_warn(link, "limiting SATA link speed to %s\n", sata_spd_name(fls32(mask)));
  return 0;
}

// Changes the power fields of SControl and keeps the others. Bits 8 to 10 each forbid one
// low-power state: partial, slumber and device sleep.
int sata_link_scr_lpm(struct ata_link *link, int policy, bool spm_wakeup) {
  u32 scontrol;
  bool woken = false;
  int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (rc)
    return rc;
  switch (policy) {
    case ATA_LPM_MAX_POWER:
      scontrol |= 0x700;
      if (spm_wakeup) {
        // The value 4 in bits 12 to 15 requests a transition to the active state.
        scontrol |= 0x4000;
        woken = true;
      }
      break;
    case ATA_LPM_MED_POWER:
      // Clearing bit 8 permits partial, while slumber and device sleep stay forbidden.
      scontrol &= ~0x100u;
      scontrol |= 0x600;
      break;
    case ATA_LPM_MED_POWER_WITH_DIPM:
    case ATA_LPM_MIN_POWER_WITH_PARTIAL:
    case ATA_LPM_MIN_POWER:
      if (ata_dev_next(nullptr, link, ATA_DITER_ENABLED)) {
        scontrol &= ~0x700u;
      } else {
        // No device on the link: take the phy offline.
        scontrol = (scontrol & ~0xfu) | 0x4;
      }
      break;
    default:
      WARN_ON(1);
      break;
  }
  rc = sata_scr_write(link, SCR_CONTROL, scontrol);
  if (rc)
    return rc;
  // A link asked out of a power state gets the time to come out.
  if (woken)
    ata_msleep(link->ap, 10);
  // Power transitions toggle the phy's ready state and raise this bit. It is cleared in the
  // recorded error as well as in SError, or the transition would look like a hotplug event.
  link->eh_context_info.serror &= ~SERR_PHYRDY_CHG;
  return sata_scr_write(link, SCR_ERROR, SERR_PHYRDY_CHG);
}

// Phy changes count as side effects of power management while a power-saving policy is in force,
// and for 10 seconds after a policy change flagged by ATA_LFLAG_CHANGED.
bool sata_lpm_ignore_phy_events(struct ata_link *link) {
  if (link->lpm_policy > ATA_LPM_MAX_POWER)
    return true;
  return (link->flags & ATA_LFLAG_CHANGED) &&
         time_before(jiffies, link->last_lpm_change + __msecs_to_jiffies(10000));
}

// Searches from the tag after the last one given out and wraps: with 32 tags and last tag 31, the
// first candidate is 32 % 32 = 0. Returns -1 when no tag is free; with 0 tags the loop does not
// run, so the modulo never divides by zero. No lock is taken here or in ata_sas_tag_put, so the
// caller must serialize them.
int ata_sas_tag_get(struct ata_port *ap) {
  unsigned int max = ap->host ? ap->host->n_tags : ATA_MAX_QUEUE;
  if (max > ATA_MAX_QUEUE)
    max = ATA_MAX_QUEUE;
  for (unsigned int i = 1; i <= max; i++) {
    unsigned int tag = (ap->sas_last_tag + i) % max;
    if (tag == ATA_TAG_INTERNAL)
      continue;
    if (!(ap->sas_tag_allocated & (1ull << tag))) {
      ap->sas_tag_allocated |= 1ull << tag;
      ap->sas_last_tag = tag;
      return (int)tag;
    }
  }
  return -1;
}

void ata_sas_tag_put(struct ata_port *ap, unsigned int tag) {
  // Shifting a 64-bit value by 64 or more is undefined, so larger tags are ignored.
  if (tag < 64)
    ap->sas_tag_allocated &= ~(1ull << tag);
}

// Succeeds once the detection field of SStatus has kept one value for the required duration. That
// value may be 0, no device, so the caller must still check whether the link is online.
int sata_link_debounce(struct ata_link *link, const unsigned long *params, unsigned long deadline) {
  unsigned long interval = params[0], duration = params[1];
  unsigned long limit = jiffies + __msecs_to_jiffies((unsigned int)params[2]);
  if (time_before(limit, deadline))
    deadline = limit;
  u32 cur;
  int rc = sata_scr_read(link, SCR_STATUS, &cur);
  if (rc)
    return rc;
  cur &= 0xf;
  u32 last = cur;
  unsigned long last_jiffies = jiffies;
  for (;;) {
    ata_msleep(link->ap, (unsigned int)interval);
    rc = sata_scr_read(link, SCR_STATUS, &cur);
    if (rc)
      return rc;
    cur &= 0xf;
    if (cur == last) {
      // A device present without communication yet may still come up.
      if (cur == 1 && time_before(jiffies, deadline))
        continue;
      // After the deadline the value 1 reaches this test too and is accepted as stable.
      if (time_after(jiffies, last_jiffies + __msecs_to_jiffies((unsigned int)duration)))
        return 0;
      continue;
    }
    // A change restarts the stable period. The deadline is tested for failure here alone, so a
    // link that has stopped changing may finish its period past it.
    last = cur;
    last_jiffies = jiffies;
    if (time_after(jiffies, deadline))
      return -EPIPE;
  }
}

int sata_link_resume(struct ata_link *link, const unsigned long *params, unsigned long deadline) {
  int tries = 5;
  u32 scontrol, serror;
  int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (rc)
    return rc;
  // No power-state request, keep the speed limit, forbid partial and slumber.
  do {
    // The zero detection field ends the COMRESET or offline request that sata_link_hardreset left
    // in SControl. The write is repeated, up to five times in all, until the read-back shows that
    // it took.
    scontrol = (scontrol & 0x0f0) | 0x300;
    rc = sata_scr_write(link, SCR_CONTROL, scontrol);
    if (rc)
      return rc;
    if (!(link->flags & ATA_LFLAG_NO_DEBOUNCE_DELAY))
      ata_msleep(link->ap, 200);
    rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
    if (rc)
      return rc;
  } while ((scontrol & 0xf0f) != 0x300 && --tries);
  if ((scontrol & 0xf0f) != 0x300) {
    ata_link_warn(link, "failed to resume link (SControl %X)\n", scontrol);
    // A link that will not resume is logged but reported as 0; sata_link_hardreset then judges it
    // by SStatus.
    return 0;
  }
  if (tries < 5)
    ata_link_warn(link, "link resume succeeded after %d retries\n", 5 - tries);
  rc = sata_link_debounce(link, params, deadline);
  if (rc)
    return rc;
  rc = sata_scr_read(link, SCR_ERROR, &serror);
  // SError bits clear when written as 1, so writing back the value just read clears exactly the
  // errors seen.
  if (!rc)
    rc = sata_scr_write(link, SCR_ERROR, serror);
  return rc == -EINVAL ? 0 : rc;
}

// A return of 0 with *online false means the reset went through but no device is communicating.
// *online stays true for success and for -EAGAIN, and is cleared on other errors.
int sata_link_hardreset(struct ata_link *link, const unsigned long *timing, unsigned long deadline, bool *online,
                        int (*check_ready)(struct ata_link *link)) {
  u32 scontrol, sstatus;
  int rc;
  if (online)
    *online = false;
  // A failed read counts as needing the speed set, so that the read inside the branch runs again
  // and yields the errno.
  bool set_spd = sata_scr_read(link, SCR_CONTROL, &scontrol) != 0 || ((scontrol >> 4) & 0xf) != target_spd(link);
  if (set_spd) {
    // A new speed limit takes the phy offline first.
    rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
    if (rc)
      goto out;
    rc = sata_scr_write(link, SCR_CONTROL, (scontrol & 0x0f0) | 0x304);
    if (rc)
      goto out;
    sata_set_spd(link);
  }
  rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (rc)
    goto out;
  // Detection value 1 starts COMRESET, which lasts until sata_link_resume writes 0 there. The
  // flush makes the 1 ms below start after the write has arrived.
  rc = sata_scr_write_flush(link, SCR_CONTROL, (scontrol & 0x0f0) | 0x301);
  if (rc)
    goto out;
  ata_msleep(link->ap, 1);
  rc = sata_link_resume(link, timing, deadline);
  if (rc)
    goto out;
  if (sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xf) != 0x3)
    goto out;
  if (online)
    *online = true;
  if (check_ready)
    rc = ata_link_wait_ready(link, deadline, check_ready);
out:
  if (rc && rc != -EAGAIN) {
    if (online)
      *online = false;
    ata_link_err(link, "COMRESET failed (errno=%d)\n", rc);
  }
  return rc;
}

int sata_std_hardreset(struct ata_link *link, unsigned int *classes, unsigned long deadline) {
  const unsigned long *timing =
      (link->eh_context_info.flags & ATA_EHI_HOTPLUGGED) ? sata_deb_timing_hotplug : sata_deb_timing_normal;
  bool online;
  int rc = sata_link_hardreset(link, timing, deadline, &online, nullptr);
  // An online link still needs a soft reset to classify the device.
  return online ? -EAGAIN : rc;
}

int sata_async_notification(struct ata_port *ap) {
  if (!(ap->flags & ATA_FLAG_AN))
    return 0;
  u32 sntf;
  // The pending notification bits are cleared by writing back the ones that were set.
  if (sata_scr_read(&ap->link, SCR_NOTIFICATION, &sntf) == 0)
    sata_scr_write(&ap->link, SCR_NOTIFICATION, sntf);
  struct ata_device *dev = &ap->link.device[0];
  if (dev->class_ == ATA_DEV_ATAPI && (dev->flags & ATA_DFLAG_AN))
    ata_scsi_media_changed(dev);
  return 0;
}

// ---- the NCQ command error log -----------------------------------------------------------------

namespace {

// Log 10h names the failed queued command and its result registers.
int read_ncq_log(struct ata_device *dev, unsigned int *tag, struct ata_taskfile *tf) {
  struct ata_port *ap = dev->link->ap;
  u8 *buf = ap->sector_buf;
  unsigned int err_mask = ata_read_log_page(dev, 0x10, 0, buf, 1);
  if (err_mask)
    return -EIO;
  u8 csum = 0;
  // A correct page sums to 0 modulo 256. A mismatch is logged and the page is still used.
  for (unsigned int i = 0; i < ATA_SECT_SIZE; i++)
    csum = (u8)(csum + buf[i]);
  if (csum)
    ata_dev_warn(dev, "invalid checksum 0x%x on log page 10h\n", csum);
  // Bit 7 says the failed command was not a queued one, so the page holds no tag.
  if (buf[0] & 0x80)
    return -ENOENT;
  *tag = buf[0] & 0x1f;
  tf->command = buf[2];
  tf->feature = buf[3];
  tf->lbal = buf[4];
  tf->lbam = buf[5];
  tf->lbah = buf[6];
  tf->device = buf[7];
  tf->hob_lbal = buf[8];
  tf->hob_lbam = buf[9];
  tf->hob_lbah = buf[10];
  tf->nsect = buf[12];
  tf->hob_nsect = buf[13];
  // Words 76 and 78 show whether the device reports sense data in this log. Key, ASC and ASCQ are
  // packed from the top: 05, 21, 00 become 0x052100.
  const u16 *id = dev->id;
  if (dev->class_ == ATA_DEV_ZAC && id[76] != 0 && id[76] != 0xffff && (id[78] & 0x80))
    tf->auxiliary = (u32)buf[14] << 16 | (u32)buf[15] << 8 | buf[16];
  return 0;
}

}  // namespace

void ata_eh_analyze_ncq_error(struct ata_link *link) {
  struct ata_port *ap = link->ap;
  struct ata_eh_info *ehc = &link->eh_context_info;
  struct ata_device *dev = &link->device[0];
  if (ap->pflags & ATA_PFLAG_FROZEN)
    return;
  if (!link->sactive || !(ehc->err_mask & AC_ERR_DEV))
    return;
  // A failed command that already carries an error has been identified by other means, so the log
  // is left unread.
  for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
    struct ata_queued_cmd *qc = &ap->qcmd[tag];
    if ((qc->flags & ATA_QCFLAG_FAILED) && qc->err_mask)
      return;
  }
  struct ata_taskfile tf = {};
  unsigned int tag = 0;
  int rc = read_ncq_log(dev, &tag, &tf);
  if (rc) {
    ata_link_err(link, "failed to read log page 10h (errno=%d)\n", rc);
    return;
  }
  // Without this check a stale tag would mark a slot with no active command as failed.
  if (!(link->sactive & (1u << tag))) {
    ata_link_err(link, "log page 10h reported inactive tag %d\n", (int)tag);
    return;
  }
  struct ata_queued_cmd *qc = &ap->qcmd[tag];
  qc->result_tf = tf;
  qc->result_tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
  qc->err_mask |= AC_ERR_DEV | AC_ERR_NCQ;
  // Bit 1 of the status announces sense data. It is stored now and flagged valid, so xlat_done
  // sets the status without building sense data over it.
  if (dev->class_ == ATA_DEV_ZAC && qc->scsicmd && ((tf.command & 0x02) || tf.auxiliary)) {
    ata_scsi_sense_set(dev, qc->scsicmd, (u8)(tf.auxiliary >> 16), (u8)(tf.auxiliary >> 8), (u8)tf.auxiliary);
    u64 block = ata_tf_block_addr(&qc->result_tf, dev);
    if (block != ~0ull)
      scsi_set_sense_information(qc->scsicmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, block);
    qc->flags |= ATA_QCFLAG_SENSE_VALID;
  }
  // The error now belongs to one command, so it is taken off the link.
  ehc->err_mask &= ~AC_ERR_DEV;
}

// ---- SAS hosts ------------------------------------------------------------------------------------

struct ata_port *ata_sas_port_alloc(struct ata_host *host, const struct ata_port_info *port_info,
                                    struct scsi_host *shost) {
  struct ata_port *ap = ata_port_alloc(host);
  if (!ap)
    return nullptr;
  ap->port_no = 0;
  ap->lock = &host->lock;
  ap->pio_mask = port_info->pio_mask;
  ap->mwdma_mask = port_info->mwdma_mask;
  ap->udma_mask = port_info->udma_mask;
  ap->flags |= port_info->flags;
  ap->ops = port_info->port_ops;
  ap->cbl = ATA_CBL_SATA;
  ap->scsi_host = shost;
  return ap;
}

// The print id is taken after a successful port_start, so a failed start uses up no number.
int ata_sas_port_init(struct ata_port *ap) {
  int rc = ap->ops->port_start ? ap->ops->port_start(ap) : 0;
  if (!rc)
    ap->print_id = ata_next_print_id();
  return rc;
}

int ata_sas_port_start(struct ata_port *ap) {
  // The old error scheme has no handler to thaw the port later.
  if (!ap->ops->error_handler)
    ap->pflags &= ~ATA_PFLAG_FROZEN;
  return 0;
}

void ata_sas_port_stop(struct ata_port *) {}

// port_stop still needs the port, so it runs before the memory is freed.
void ata_sas_port_destroy(struct ata_port *ap) {
  if (ap->ops->port_stop)
    ap->ops->port_stop(ap);
  kfree(ap);
}

int ata_sas_async_probe(struct ata_port *ap) {
  ata_port_probe_async(ap);
  return 0;
}

int ata_sas_sync_probe(struct ata_port *ap) { return ata_port_probe(ap); }


int ata_sas_slave_configure(struct scsi_device *sdev, struct ata_port *ap) {
  ata_scsi_sdev_config(sdev);
  return ata_scsi_dev_config(sdev, &ap->link.device[0]);
}

int ata_sas_queuecmd(struct scsi_command *cmd, struct ata_port *ap) {
  struct ata_device *dev = &ap->link.device[0];
  if (ata_dev_enabled(dev))
    return ata_scsi_dispatch(cmd, dev);
  // The command is completed here, so 0 is returned; a busy code would have the SCSI layer issue
  // it again.
  cmd->result = DID_BAD_TARGET << 16;
  cmd->scsi_done(cmd);
  return 0;
}
