// ATA error handling in the SCSI error-handler thread of a port's SCSI
// host: failed and timed-out commands are collected, analysed from their
// result registers and reported; the port's error handler resets what
// needs it; then every failed command is retried or completed with sense.
#include "nolvo/ata.h"
#include "nolvo/ata_sff.h"
#include "nolvo/blk_request.h"
#include "nolvo/bug.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

const char *prot_name(u8 prot) {
  switch (prot) {
  case ATA_PROT_NODATA:
  case ATAPI_PROT_NODATA:
    return "nodata";
  case ATA_PROT_PIO:
  case ATAPI_PROT_PIO:
    return "pio";
  case ATA_PROT_DMA:
  case ATAPI_PROT_DMA:
    return "dma";
  case ATA_PROT_NCQ:
    return "ncq dma";
  case ATA_PROT_NCQ_NODATA:
    return "ncq nodata";
  default:
    return "unknown";
  }
}

// A mask can hold several causes but one name is given: the rows are tried in order and the first
// matching bit wins, so their order is a priority. AC_ERR_TIMEOUT together with AC_ERR_DEV reads
// as "timeout"; AC_ERR_OTHER alone matches no row and gives "unknown error".
const char *err_reason(unsigned int m) {
  static const struct {
    unsigned int bit;
    const char *name;
  } reasons[] = {{AC_ERR_HOST_BUS, "host bus error"}, {AC_ERR_ATA_BUS, "ATA bus error"},
                 {AC_ERR_TIMEOUT, "timeout"},         {AC_ERR_HSM, "HSM violation"},
                 {AC_ERR_SYSTEM, "internal error"},   {AC_ERR_MEDIA, "media error"},
                 {AC_ERR_INVALID, "invalid argument"}, {AC_ERR_DEV, "device error"},
                 {AC_ERR_NCQ, "NCQ error"},           {AC_ERR_NODEV_HINT, "Polling detection error"}};
  for (const auto &r : reasons)
    if (m & r.bit)
      return r.name;
  return "unknown error";
}

// A zoned disk that flags sense data gives it through REQUEST SENSE DATA EXT.
void zac_request_sense(struct ata_queued_cmd *qc) {
  struct ata_device *dev = qc->dev;
  struct scsi_command *cmd = qc->scsicmd;
  // A frozen port gets no further command from here; the failed command goes on with the device
  // error analyze_tf has already put in its mask.
  if (qc->ap->pflags & ATA_PFLAG_FROZEN) {
    ata_dev_warn(dev, "sense data available but port frozen\n");
    return;
  }
  if (!cmd || (qc->flags & ATA_QCFLAG_SENSE_VALID))
    return;
  // Word 86 and the validity marks of words 119 and 120 come first. Then bit 0x40 must be set in
  // both: in 119 the feature is offered, in 120 it is switched on, which configure_sata_settings
  // does when it finds the first without the second.
  const u16 *id = dev->id;
  bool words_valid = (id[86] & 0x8000) && ata_id_word_valid(id[119]) && ata_id_word_valid(id[120]);
  if (!words_valid || !(id[119] & 0x40) || !(id[120] & 0x40)) {
    ata_dev_warn(dev, "sense data reporting disabled\n");
    return;
  }
  struct ata_taskfile tf = {};
  tf.command = 0x0b;
  tf.protocol = ATA_PROT_NODATA;
  tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA48;
  tf.device = (u8)(0x40 | (dev->dev_index ? 0x10 : 0));
  unsigned int err_mask = ata_internal_cmd(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
  // The command has left its result registers in tf, so tf.command is now the returned status and
  // no longer the opcode, and the three LBA bytes carry the sense.
  if (!err_mask && (tf.command & 0x02)) {
    ata_scsi_sense_set(dev, cmd, tf.lbah, tf.lbam, tf.lbal);
    qc->flags |= ATA_QCFLAG_SENSE_VALID;
  } else {
    ata_dev_warn(dev, "request sense failed stat %02x emask %x\n", tf.command, err_mask);
  }
}

// What a failed command's result registers say: its error mask grows, and
// the actions it asks for are returned.
unsigned int analyze_tf(struct ata_queued_cmd *qc) {
  const struct ata_taskfile *rtf = &qc->result_tf;
  u8 stat = rtf->command, err = rtf->feature;
  // The error register is read further only when the device is idle and ready. A status of 0x50
  // passes; 0x58, with data request still set, or 0x00 counts as a protocol violation and ends the
  // analysis with a reset.
  if ((stat & (ATA_BUSY | ATA_DRQ)) || !(stat & ATA_DRDY)) {
    qc->err_mask |= AC_ERR_HSM;
    return ATA_EH_RESET;
  }
  if (stat & (ATA_ERR | ATA_DF)) {
    qc->err_mask |= AC_ERR_DEV;
    // With a device fault the sense-data bit means nothing.
    if (qc->dev->class_ == ATA_DEV_ZAC && !(stat & ATA_DF) && (stat & 0x02))
      zac_request_sense(qc);
    if (qc->dev->class_ == ATA_DEV_ATA || qc->dev->class_ == ATA_DEV_ZAC) {
      // Each bit adds its cause on top of AC_ERR_DEV. An error register of 0xc0 gives device, bus
      // and media errors here; analyze_link then keeps just the bus error of the three.
      if (err & 0x80)
        qc->err_mask |= AC_ERR_ATA_BUS;
      if (err & 0x41)
        qc->err_mask |= AC_ERR_MEDIA;
      if (err & 0x10)
        qc->err_mask |= AC_ERR_INVALID;
    } else if (qc->dev->class_ == ATA_DEV_ATAPI && !(qc->ap->pflags & ATA_PFLAG_FROZEN) && qc->scsicmd) {
      // The packet device tells what went wrong through REQUEST SENSE.
      unsigned int tmp = atapi_sense_request(qc->dev, qc->scsicmd->sense_buffer, err >> 4);
      // A request that fails hands its own error bits to the command it was made for, so a
      // time-out while fetching sense also leads to the reset below.
      if (!tmp)
        qc->flags |= ATA_QCFLAG_SENSE_VALID;
      else
        qc->err_mask |= tmp;
    }
  }
  if (qc->flags & ATA_QCFLAG_SENSE_VALID && qc->scsicmd) {
    int disp = scsi_check_sense(qc->scsicmd);
    if (disp == NEEDS_RETRY || disp == ADD_TO_MLQUEUE) {
      qc->flags |= ATA_QCFLAG_RETRY;
      qc->err_mask |= AC_ERR_OTHER;
    } else if (disp != SUCCESS) {
      qc->err_mask |= AC_ERR_HSM;
    }
  }
  if (qc->err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT | AC_ERR_ATA_BUS))
    return ATA_EH_RESET;
  return 0;
}

// SError bits that say the link itself failed.
void analyze_serror(struct ata_link *link) {
  struct ata_eh_info *ehc = &link->eh_context_info;
  u32 serror = 0;
  int rc = sata_scr_read(link, SCR_ERROR, &serror);
  // A link without these registers answers -EOPNOTSUPP, which is normal and says nothing. Another
  // failure leaves the link's state unknown, so it is reset and its devices are probed again.
  if (rc) {
    if (rc != -EOPNOTSUPP) {
      ehc->probe_mask |= ATA_ALL_DEVICES;
      ehc->action |= ATA_EH_RESET;
      ehc->err_mask |= AC_ERR_OTHER;
    }
    return;
  }
  ehc->serror |= serror;
  // The tests are independent and their causes add up: 0x500 gives both a bus error and a protocol
  // violation.
  if (serror & 0x300) {
    ehc->err_mask |= AC_ERR_ATA_BUS;
    ehc->action |= ATA_EH_RESET;
  }
  if (serror & 0x400) {
    ehc->err_mask |= AC_ERR_HSM;
    ehc->action |= ATA_EH_RESET;
  }
  if (serror & 0x800) {
    ehc->err_mask |= AC_ERR_SYSTEM;
    ehc->action |= ATA_EH_RESET;
  }
  // Without link power management a PHY change or a device exchange is a hot-plug.
  if (link->lpm_policy <= 1 && (serror & ((1u << 16) | (1u << 26)))) {
    ehc->probe_mask |= ATA_ALL_DEVICES;
    ehc->flags |= ATA_EHI_HOTPLUGGED;
    ehc->action |= ATA_EH_RESET | ATA_EH_ENABLE_LINK;
    ehc->err_mask |= AC_ERR_ATA_BUS;
  }
}

// Works in three stages: errors of the link itself, then each failed command on it, then the
// action that follows from all of them together. The gathered all_err_mask and eflags are also
// what ata_eh_slow_down puts on the device's record.
void analyze_link(struct ata_link *link) {
  struct ata_port *ap = link->ap;
  struct ata_eh_info *ehc = &link->eh_context_info;
  if (ehc->flags & ATA_EHI_NO_AUTOPSY)
    return;
  analyze_serror(link);
  ata_eh_analyze_ncq_error(link);
  // AC_ERR_OTHER means an unknown cause, so it stays only while it stands alone. The mask must be
  // settled before the loop, because each failed command inherits it.
  if (ehc->err_mask & ~AC_ERR_OTHER)
    ehc->err_mask &= ~AC_ERR_OTHER;
  unsigned int all_err_mask = ehc->err_mask, eflags = 0;
  int nr_failed = 0, nr_quiet = 0;
  for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
    struct ata_queued_cmd *qc = &ap->qcmd[tag];
    // The tags belong to the whole port, so commands for devices on another link are passed over
    // here.
    if (!(qc->flags & ATA_QCFLAG_ACTIVE) || !(qc->flags & ATA_QCFLAG_FAILED) || !qc->dev || qc->dev->link != link)
      continue;
    qc->err_mask |= ehc->err_mask;
    ehc->action |= analyze_tf(qc);
    // After a bus error the registers may have been garbled on their way, so the device causes
    // read from them are not believed.
    if (qc->err_mask & AC_ERR_ATA_BUS)
      qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID);
    if (qc->err_mask & ~AC_ERR_OTHER)
      qc->err_mask &= ~AC_ERR_OTHER;
    unsigned int m = qc->err_mask;
    // Valid sense already explains the failure, and a mask emptied here makes
    // ata_eh_complete_failed complete the command with that sense. Without sense, I/O is retried
    // unless the medium failed. Other commands are also given up on an invalid argument or a bare
    // device error: AC_ERR_DEV alone is final, AC_ERR_DEV with AC_ERR_TIMEOUT is retried.
    if (qc->flags & ATA_QCFLAG_SENSE_VALID)
      qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_OTHER);
    else if (!(m & AC_ERR_MEDIA) && ((qc->flags & ATA_QCFLAG_IO) || (!(m & AC_ERR_INVALID) && m != AC_ERR_DEV)))
      qc->flags |= ATA_QCFLAG_RETRY;  // a media error is the medium's: trying again reads no better
    // The link's own mask stays the link's: a command's errors are not
    // handed on to the other commands failed with it.
    ehc->dev = qc->dev;
    all_err_mask |= qc->err_mask;
    if (qc->flags & ATA_QCFLAG_IO)
      eflags |= ATA_EFLAG_IS_IO;
    if (qc->flags & ATA_QCFLAG_QUIET)
      nr_quiet++;
    nr_failed++;
  }
  if (nr_failed && nr_quiet == nr_failed)
    ehc->flags |= ATA_EHI_QUIET;
  // A frozen port, a protocol violation or a time-out leaves the device in a state that needs a
  // reset. Otherwise the device is revalidated, after any I/O error, but for other commands only
  // when there was more than a plain device error.
  if ((ap->pflags & ATA_PFLAG_FROZEN) || (all_err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT)))
    ehc->action |= ATA_EH_RESET;
  else if (((eflags & ATA_EFLAG_IS_IO) && all_err_mask) || (!(eflags & ATA_EFLAG_IS_IO) && (all_err_mask & ~AC_ERR_DEV)))
    ehc->action |= ATA_EH_REVALIDATE;
  // Per-device actions move from the link to the device involved, sparing its neighbour. With
  // several failed commands that is the device of the highest failed tag, as the loop overwrites
  // ehc->dev.
  if (ehc->dev) {
    ehc->dev_action[ehc->dev->dev_index] |= ehc->action & ATA_EH_PERDEV_MASK;
    ehc->action &= ~ATA_EH_PERDEV_MASK;
  } else if (!(ap->flags & ATA_FLAG_SLAVE_POSS) && ata_dev_enabled(&link->device[0])) {
    // No command failed, but the link has room for one device only, so the link's error goes on
    // that device's record.
    ehc->dev = &link->device[0];
  }
  if (ehc->dev) {
    if (ehc->dev->flags & ATA_DFLAG_DUBIOUS_XFER)
      eflags |= ATA_EFLAG_DUBIOUS_XFER;
    ehc->action |= ata_eh_slow_down(ehc->dev, eflags, all_err_mask);
  }
}

void analyse(struct ata_port *ap) {
  analyze_link(&ap->link);
  struct ata_link *slave = ap->slave_link;
  if (!slave)
    return;
  struct ata_eh_info *mehc = &ap->link.eh_context_info, *sehc = &slave->eh_context_info;
  // Must come before the slave's analysis, which tests ATA_EHI_NO_AUTOPSY first thing.
  sehc->flags |= mehc->flags & (ATA_EHI_NO_AUTOPSY | ATA_EHI_QUIET);
  analyze_link(slave);
  // The slave's findings are the master's to act on.
  mehc->action |= sehc->action;
  mehc->dev_action[1] |= sehc->dev_action[0];
  mehc->flags |= sehc->flags;
  // Cleared once merged, so that nothing is left on the slave link to be acted on twice.
  sehc->action = 0;
  sehc->dev_action[0] = 0;
  sehc->flags = 0;
}

void report_link(struct ata_link *link) {
  struct ata_port *ap = link->ap;
  struct ata_eh_info *ehc = &link->eh_context_info;
  if (ehc->flags & ATA_EHI_QUIET)
    return;
  int nr_failed = 0;
  for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
    struct ata_queued_cmd *qc = &ap->qcmd[tag];
    if (!(qc->flags & ATA_QCFLAG_ACTIVE) || !(qc->flags & ATA_QCFLAG_FAILED) || !qc->dev || qc->dev->link != link)
      continue;
    // A quiet command's plain device error, or a failure fully told by its sense, is no reason for
    // a report. Once something else is, the second loop prints each failed command with an error
    // mask, the quiet ones included.
    if (((qc->flags & ATA_QCFLAG_QUIET) && qc->err_mask == AC_ERR_DEV) ||
        ((qc->flags & ATA_QCFLAG_SENSE_VALID) && !qc->err_mask))
      continue;
    nr_failed++;
  }
  if (!nr_failed && !ehc->err_mask)
    return;
  char tries[16] = "";
  // ata_scsi_cmd_error_handler starts eh_repeats at ATA_EH_MAX_REPEATS, so the number is left out
  // until it has dropped below that.
  if (ap->eh_repeats < (int)ATA_EH_MAX_REPEATS)
    snprintf(tries, sizeof(tries), " t%d", ap->eh_repeats);
  const char *frozen = (ap->pflags & ATA_PFLAG_FROZEN) ? " frozen" : "";
  if (ehc->dev)
    ata_dev_err(ehc->dev, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s%s\n", ehc->err_mask,
                link->sactive, ehc->serror, ehc->action, frozen, tries);
  else
    ata_link_err(link, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s%s\n", ehc->err_mask, link->sactive,
                 ehc->serror, ehc->action, frozen, tries);
  if (ehc->desc[0]) {
    if (ehc->dev)
      ata_dev_err(ehc->dev, "%s\n", ehc->desc);
    else
      ata_link_err(link, "%s\n", ehc->desc);
  }
  for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
    struct ata_queued_cmd *qc = &ap->qcmd[tag];
    if (!(qc->flags & ATA_QCFLAG_ACTIVE) || !(qc->flags & ATA_QCFLAG_FAILED) || !qc->err_mask || !qc->dev ||
        qc->dev->link != link)
      continue;
    const struct ata_taskfile *c = &qc->tf, *r = &qc->result_tf;
    char data[40] = "";
    if (ata_is_data(c->protocol))
      snprintf(data, sizeof(data), " %s %u %s", prot_name(c->protocol), qc->nbytes,
               qc->dma_dir == DMA_BIDIRECTIONAL ? "bidi" : qc->dma_dir == DMA_TO_DEVICE ? "out" : "in");
    // A packet command shows its packet, the one the SCSI layer sent when
    // there is one.
    char cdb_buf[70] = "";
    if (ata_is_atapi(c->protocol)) {
      const u8 *cdb = qc->cdb;
      size_t cdb_len = qc->dev->cdb_len;
      if (qc->scsicmd && qc->scsicmd->cmnd) {
        cdb = qc->scsicmd->cmnd;
        cdb_len = qc->scsicmd->cmd_len;
      }
      __scsi_format_command(cdb_buf, sizeof(cdb_buf), cdb, cdb_len);
    }
    ata_dev_err(qc->dev,
                "cmd %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x tag %d%s\n         %s"
                "res %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x Emask 0x%x (%s)%s\n",
                c->command, c->feature, c->nsect, c->lbal, c->lbam, c->lbah, c->hob_feature, c->hob_nsect,
                c->hob_lbal, c->hob_lbam, c->hob_lbah, c->device, qc->tag, data, cdb_buf, r->command, r->feature, r->nsect,
                r->lbal, r->lbam, r->lbah, r->hob_feature, r->hob_nsect, r->hob_lbal, r->hob_lbam, r->hob_lbah,
                r->device, qc->err_mask, err_reason(qc->err_mask), (qc->err_mask & AC_ERR_NCQ) ? " <F>" : "");
  }
}

// Takes the place of a command's completion callback in ata_eh_complete_failed. The SCSI command
// is handed on by scsi_eh_finish_cmd there, and the real callback would complete it a second time.
void eh_scsidone(struct scsi_command *) {}

}  // namespace

// Fills the buffer with a header and the given key before asking, so the key is there even if the
// device returns little. The key comes from the upper half of the error register: 0x60 gives 6.
// The buffer must hold SCSI_SENSE_BUFFERSIZE bytes; zero is returned on success.
unsigned int atapi_sense_request(struct ata_device *dev, u8 *sense_buf, u8 sense_key) {
  struct ata_port *ap = dev->link->ap;
  const u8 cdb[16] = {0x03, 0, 0, 0, SCSI_SENSE_BUFFERSIZE};
  memset(sense_buf, 0, SCSI_SENSE_BUFFERSIZE);
  sense_buf[0] = 0x70;
  sense_buf[2] = sense_key;
  struct ata_taskfile tf = {};
  tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  tf.command = 0xa0;
  tf.device = dev->dev_index ? 0xb0 : 0xa0;
  tf.ctl = ap->ctl;
  if (ap->flags & ATA_FLAG_PIO_DMA) {
    tf.protocol = ATAPI_PROT_DMA;
    tf.feature |= 0x01;
  } else {
    tf.protocol = ATAPI_PROT_PIO;
    tf.lbam = SCSI_SENSE_BUFFERSIZE;
    tf.lbah = 0;
  }
  return ata_internal_cmd(dev, &tf, cdb, DMA_FROM_DEVICE, sense_buf, SCSI_SENSE_BUFFERSIZE, 0);
}

unsigned int atapi_unit_ready(struct ata_device *dev, u8 *r_sense_key) {
  struct ata_port *ap = dev->link->ap;
  const u8 cdb[16] = {};
  struct ata_taskfile tf = {};
  tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  tf.command = 0xa0;
  tf.device = dev->dev_index ? 0xb0 : 0xa0;
  tf.ctl = ap->ctl;
  tf.protocol = ATAPI_PROT_NODATA;
  unsigned int err_mask = ata_internal_cmd(dev, &tf, cdb, DMA_NONE, nullptr, 0, 0);
  // The key is written only for a plain device error. On any other result the caller's variable
  // keeps its old value, so the return value has to be looked at first.
  if (err_mask == AC_ERR_DEV)
    *r_sense_key = tf.feature >> 4;
  return err_mask;
}

// Sends the command down the block layer's time-out path, which brings it to error handling. A
// command with no SCSI command, device or queue behind it is left alone.
void ata_qc_abort_scsicmd(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  if (cmd && cmd->device && cmd->device->request_queue)
    blk_abort_request(scsi_cmd_to_rq(cmd));
}

void ata_eh_analyse(struct ata_port *ap) { analyse(ap); }

void ata_eh_report(struct ata_port *ap) {
  struct ata_link *link = nullptr;
  while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST)))
    report_link(link);
}

// Every failed command goes back to the SCSI layer: completed with its
// error, or retried; a command without error is retried without counting.
void ata_eh_complete_failed(struct ata_port *ap, struct list_head *done_q) {
  for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
    struct ata_queued_cmd *qc = &ap->qcmd[tag];
    if (!(qc->flags & ATA_QCFLAG_ACTIVE) || !(qc->flags & ATA_QCFLAG_FAILED))
      continue;
    struct scsi_command *cmd = qc->scsicmd;
    bool retry;
    if (qc->err_mask) {
      retry = qc->flags & ATA_QCFLAG_RETRY;
    } else if (qc->flags & ATA_QCFLAG_SENSE_VALID) {
      retry = false;
    } else {
      // Neither error nor sense: the command was merely caught in another's failure. Its registers
      // are zeroed so that no stale status is taken for an error of its own.
      memset(&qc->result_tf, 0, sizeof(qc->result_tf));
      if (cmd)
        cmd->allowed++;
      retry = true;
    }
    unsigned long flags = _spin_lock_irqsave(ap->lock);
    if (cmd) {
      // With retries equal to allowed the SCSI layer sees no attempt left and completes the
      // command instead of queueing it again.
      if (!retry)
        cmd->retries = cmd->allowed;
      qc->scsidone = eh_scsidone;
    }
    ata_qc_finish(qc);
    spin_unlock_irqrestore(ap->lock, flags);
    if (cmd)
      scsi_eh_finish_cmd(cmd, done_q);
  }
  // No link is busy once error handling has given every command back.
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  WARN_ON(ap->nr_active_links);
  ap->nr_active_links = 0;
  spin_unlock_irqrestore(ap->lock, flags);
}

void ata_scsi_cmd_error_handler(struct scsi_host *host, struct ata_port *ap, struct list_head *eh_work_q) {
  (void)host;
  // Flushed before the commands are sorted, and outside the port lock, because waiting is not
  // possible with interrupts off.
  ata_sff_flush_pio_task(ap);
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  if (ap->ops->error_handler) {
    // A command whose interrupt went missing completes here instead of
    // counting as a time-out.
    if (ap->ops->lost_interrupt)
      ap->ops->lost_interrupt(ap);
    int nr_timedout = 0;
    struct scsi_command *scmd, *next;
    // The safe form of the walk is needed because scsi_eh_finish_cmd moves the current entry to
    // another list.
    list_for_each_entry_safe(scmd, next, eh_work_q, eh_entry) {
      struct ata_queued_cmd *found = nullptr;
      for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        struct ata_queued_cmd *qc = &ap->qcmd[tag];
        if ((qc->flags & ATA_QCFLAG_ACTIVE) && qc->scsicmd == scmd) {
          found = qc;
          break;
        }
      }
      if (found) {
        // One already marked failed has its own error; one still unmarked is what timed out.
        // Without ATA_QCFLAG_FAILED neither analyze_link nor ata_eh_complete_failed would pick it
        // up.
        if (!(found->flags & ATA_QCFLAG_FAILED)) {
          found->err_mask |= AC_ERR_TIMEOUT;
          found->flags |= ATA_QCFLAG_FAILED;
          nr_timedout++;
        }
      } else {
        // It completed normally after its time-out: nothing to retry.
        scmd->retries = scmd->allowed;
        scsi_eh_finish_cmd(scmd, &ap->eh_done_q);
      }
    }
    if (nr_timedout)
      ata_eh_freeze_port_locked(ap);
    ap->eh_repeats = (int)ATA_EH_MAX_REPEATS;
  }
  spin_unlock_irqrestore(ap->lock, flags);
}

// The SCSI host's recovery strategy for an ATA port.
void ata_scsi_eh_strategy(struct scsi_host *host) {
  struct ata_port *ap = ata_shost_to_port(host);
  LIST_HEAD(work_q);
  unsigned long hflags;
  spin_lock_irqsave(host->host_lock, hflags);
  // Moving the whole queue to a private list leaves the host's empty and lets the rest run without
  // the host lock.
  list_splice_init(&host->eh_cmd_q, &work_q);
  spin_unlock_irqrestore(host->host_lock, hflags);
  ata_scsi_cmd_error_handler(host, ap, &work_q);
  ata_scsi_port_error_handler(host, ap);
}
