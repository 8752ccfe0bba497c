// ATA error handling in the SCSI error-handler thread of a port's SCSI
// host: failed and timed-out commands are collected, analysed from their
// result registers and reported; the port's error handler resets what
// needs it; then every failed command is retried or completed with sense.
#include "nolvo/ata.h"
#include "nolvo/ata_sff.h"
#include "nolvo/blk_request.h"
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

// What a failed command's registers say, and whether it is worth another try.
void analyse_qc(struct ata_queued_cmd *qc, struct ata_eh_info *ehc) {
  const struct ata_taskfile *rtf = &qc->result_tf;
  u8 stat = rtf->command, err = rtf->feature;
  if ((stat & (ATA_BUSY | ATA_DRQ)) || !(stat & ATA_DRDY)) {
    qc->err_mask |= AC_ERR_HSM;
  } else if (stat & (ATA_ERR | ATA_DF)) {
    qc->err_mask |= AC_ERR_DEV;
    if (qc->dev->class_ == ATA_DEV_ATA || qc->dev->class_ == ATA_DEV_ZAC) {
      if (err & 0x80)
        qc->err_mask |= AC_ERR_ATA_BUS;
      if (err & 0x41)
        qc->err_mask |= AC_ERR_MEDIA;
      if (err & 0x10)
        qc->err_mask |= AC_ERR_INVALID;
    }
  }
  if (qc->err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT | AC_ERR_ATA_BUS))
    ehc->action |= ATA_EH_RESET;
  if (qc->err_mask & AC_ERR_ATA_BUS)
    qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID);
  if (qc->err_mask & ~AC_ERR_OTHER)
    qc->err_mask &= ~AC_ERR_OTHER;
  unsigned int m = qc->err_mask;
  if ((!(m & AC_ERR_MEDIA) && (qc->flags & ATA_QCFLAG_IO)) || (!(m & AC_ERR_INVALID) && m != AC_ERR_DEV))
    qc->flags |= ATA_QCFLAG_RETRY;
  ehc->err_mask |= m;
  ehc->dev = qc->dev;
}

void report(struct ata_port *ap, struct ata_eh_info *ehc) {
  bool any = false;
  for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
    struct ata_queued_cmd *qc = &ap->qcmd[tag];
    if ((qc->flags & ATA_QCFLAG_ACTIVE) && (qc->flags & ATA_QCFLAG_FAILED) && qc->err_mask)
      any = true;
  }
  if (!any)
    return;
  const char *frozen = (ap->pflags & ATA_PFLAG_FROZEN) ? " frozen" : "";
  if (ehc->dev)
    ata_dev_err(ehc->dev, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s\n", ehc->err_mask,
                ap->link.sactive, ehc->serror, ehc->action, frozen);
  else
    ata_link_err(&ap->link, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s\n", ehc->err_mask,
                 ap->link.sactive, ehc->serror, ehc->action, frozen);
  if (ehc->desc[0])
    ata_link_err(&ap->link, "%s\n", ehc->desc);
  for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
    struct ata_queued_cmd *qc = &ap->qcmd[tag];
    if (!(qc->flags & ATA_QCFLAG_ACTIVE) || !(qc->flags & ATA_QCFLAG_FAILED) || !qc->err_mask)
      continue;
    const struct ata_taskfile *c = &qc->tf, *r = &qc->result_tf;
    char data[40] = "";
    if (ata_is_data(c->protocol))
      snprintf(data, sizeof(data), " %s %u %s", prot_name(c->protocol), qc->nbytes,
               qc->dma_dir == DMA_BIDIRECTIONAL ? "bidi" : qc->dma_dir == DMA_TO_DEVICE ? "out" : "in");
    ata_dev_err(qc->dev,
                "cmd %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x tag %d%s\n         "
                "res %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x Emask 0x%x (%s)%s\n",
                c->command, c->feature, c->nsect, c->lbal, c->lbam, c->lbah, c->hob_feature, c->hob_nsect,
                c->hob_lbal, c->hob_lbam, c->hob_lbah, c->device, qc->tag, data, r->command, r->feature, r->nsect,
                r->lbal, r->lbam, r->lbah, r->hob_feature, r->hob_nsect, r->hob_lbal, r->hob_lbam, r->hob_lbah,
                r->device, qc->err_mask, err_reason(qc->err_mask), (qc->err_mask & AC_ERR_NCQ) ? " <F>" : "");
  }
}

void eh_scsidone(struct scsi_command *) {}

}  // namespace

void ata_qc_abort_scsicmd(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  if (cmd && cmd->device && cmd->device->request_queue)
    blk_abort_request(scsi_cmd_to_rq(cmd));
}

// The SCSI host's recovery strategy for an ATA port.
void ata_scsi_error(struct scsi_host *host) {
  struct ata_port *ap = ata_shost_to_port(host);
  LIST_HEAD(work_q);
  LIST_HEAD(done_q);
  unsigned long hflags;
  spin_lock_irqsave(host->host_lock, hflags);
  list_splice_init(&host->eh_cmd_q, &work_q);
  spin_unlock_irqrestore(host->host_lock, hflags);

  ata_eh_lock(ap);
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  // Commands the mid-layer gave up on: failed ones were handed over, the
  // others timed out and are taken from the port here.
  struct scsi_command *scmd, *next;
  list_for_each_entry_safe(scmd, next, &work_q, eh_entry) {
    struct ata_queued_cmd *found = nullptr;
    for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
      struct ata_queued_cmd *qc = &ap->qcmd[tag];
      if ((qc->flags & ATA_QCFLAG_ACTIVE) && qc->scsicmd == scmd) {
        found = qc;
        break;
      }
    }
    if (found) {
      if (!(found->flags & ATA_QCFLAG_FAILED)) {
        found->err_mask |= AC_ERR_TIMEOUT;
        found->flags |= ATA_QCFLAG_FAILED;
        if (ap->ops->qc_fill_rtf)
          ap->ops->qc_fill_rtf(found);
      }
    } else {
      // Completed meanwhile: nothing of it is left on the port.
      scsi_eh_finish_cmd(scmd, &done_q);
    }
  }
  struct ata_eh_info *ehc = &ap->link.eh_context_info;
  *ehc = ap->link.eh_info;
  memset(&ap->link.eh_info, 0, sizeof(ap->link.eh_info));
  for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
    struct ata_queued_cmd *qc = &ap->qcmd[tag];
    if ((qc->flags & ATA_QCFLAG_ACTIVE) && (qc->flags & ATA_QCFLAG_FAILED))
      analyse_qc(qc, ehc);
  }
  if (ehc->action & ATA_EH_RESET) {
    // The interrupt path keeps away from the port while it is reset.
    if (ap->ops->freeze)
      ap->ops->freeze(ap);
    ap->pflags |= ATA_PFLAG_FROZEN;
  }
  report(ap, ehc);
  ap->pflags |= ATA_PFLAG_EH_IN_PROGRESS;
  ap->pflags &= ~ATA_PFLAG_EH_PENDING;
  spin_unlock_irqrestore(ap->lock, flags);

  // The port's own handler: engine stopped, FIFO drained, links reset.
  ehc->probe_mask = 0;
  if (ap->ops->error_handler)
    ap->ops->error_handler(ap);

  flags = _spin_lock_irqsave(ap->lock);
  for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
    struct ata_queued_cmd *qc = &ap->qcmd[tag];
    if (!(qc->flags & ATA_QCFLAG_ACTIVE) || !(qc->flags & ATA_QCFLAG_FAILED) || !qc->scsicmd)
      continue;
    struct scsi_command *cmd = qc->scsicmd;
    bool retry = qc->flags & ATA_QCFLAG_RETRY;
    if (!qc->err_mask) {
      // Nothing went wrong with it: another try that does not count.
      memset(&qc->result_tf, 0, sizeof(qc->result_tf));
      cmd->allowed++;
      retry = true;
    }
    if (!retry)
      cmd->retries = cmd->allowed;
    qc->scsidone = eh_scsidone;
    ata_qc_finish(qc);
    scsi_eh_finish_cmd(cmd, &done_q);
  }
  ap->pflags &= ~(ATA_PFLAG_EH_IN_PROGRESS | ATA_PFLAG_FROZEN);
  spin_unlock_irqrestore(ap->lock, flags);
  if (ap->ops->end_eh)
    ap->ops->end_eh(ap);
  ata_eh_unlock(ap);
  scsi_eh_flush_done_q(&done_q);
}

// The mid-layer's side of the ATA ports: recovery by the strategy above.
struct scsi_transport_template ata_scsi_transport_template = {
    .eh_strategy_handler = ata_scsi_error,
};
