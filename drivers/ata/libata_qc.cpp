// ATA queued commands: claiming by tag, submission through the port's
// operation table, completion and its hand-over to error handling, and the
// synchronous internal command the library sends on its own.
#include "nolvo/ata.h"
#include "nolvo/ata_sff.h"
#include "nolvo/bug.h"
#include "nolvo/completion.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/jiffies.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "libata."
// Seconds an internal command waits when its caller names no time; 0
// leaves it to the table below.
int ata_probe_timeout;
module_param(ata_probe_timeout, int, 0444);

namespace {

// Internal-command timeouts by command byte, in ms, one try per column.
struct timeout_row {
  u8 cmds[2];
  unsigned int ms[3];
};
constexpr timeout_row timeout_table[] = {
    {{0xec, 0xa1}, {5000, 10000, 30000}},
    {{0x2f, 0x47}, {15000, 15000, 0}},
    {{0xf8, 0x27}, {5000, 10000, 0}},
    {{0xf9, 0x37}, {5000, 10000, 0}},
    {{0xef, 0xef}, {5000, 10000, 0}},
    {{0x91, 0x91}, {5000, 10000, 0}},
    {{0xe7, 0xea}, {15000, 15000, 30000}},
};
constexpr unsigned int ATA_TMOUT_DEFAULT = 5000;

int timeout_row_of(u8 cmd) {
  for (unsigned int i = 0; i < sizeof(timeout_table) / sizeof(timeout_table[0]); i++)
    if (timeout_table[i].cmds[0] == cmd || timeout_table[i].cmds[1] == cmd)
      return (int)i;
  return -1;
}

unsigned int row_len(int row) {
  unsigned int n = 0;
  while (n < 3 && timeout_table[row].ms[n])
    n++;
  return n;
}

void qc_reinit(struct ata_queued_cmd *qc) {
  qc->dma_dir = DMA_NONE;
  qc->sg = nullptr;
  qc->flags = 0;
  qc->cursg = nullptr;
  qc->cursg_ofs = 0;
  qc->nbytes = qc->extrabytes = qc->curbytes = 0;
  qc->n_elem = 0;
  qc->err_mask = 0;
  qc->sect_size = ATA_SECT_SIZE;
  memset(&qc->tf, 0, sizeof(qc->tf));
  qc->tf.ctl = qc->ap ? qc->ap->ctl : 0;
  qc->tf.device = qc->dev && qc->dev->dev_index ? 0xb0 : 0xa0;
  memset(&qc->result_tf, 0, sizeof(qc->result_tf));
  qc->result_tf.command = 0x40;
  qc->result_tf.feature = 0;
}

void fill_result_tf(struct ata_queued_cmd *qc) {
  qc->result_tf.flags = qc->tf.flags;
  if (qc->ap->ops->qc_fill_rtf)
    qc->ap->ops->qc_fill_rtf(qc);
}

// A failed command goes to error handling: marked failed, the port's error
// pending; the SCSI command's abort brings it to the error handler.
void ata_qc_fail_to_eh(struct ata_queued_cmd *qc) {
  qc->flags |= ATA_QCFLAG_FAILED;
  ata_eh_set_pending(qc->ap, true);
  // The SCSI command is aborted at once, which brings it to the error
  // handler thread and so to the port's recovery.
  ata_qc_abort_scsicmd(qc);
}

void internal_done(struct ata_queued_cmd *qc) { complete(static_cast<struct completion *>(qc->private_data)); }

}  // namespace

unsigned int ata_internal_cmd_timeout(struct ata_device *dev, u8 cmd) {
  int row = timeout_row_of(cmd);
  if (row < 0)
    return ATA_TMOUT_DEFAULT;
  unsigned int idx = dev->cmd_timeout_idx[row];
  if (idx >= row_len(row))
    idx = row_len(row) - 1;
  return timeout_table[row].ms[idx];
}

struct ata_queued_cmd *ata_qc_claim(struct ata_device *dev, unsigned int tag) {
  struct ata_port *ap = dev->link->ap;
  if (ap->pflags & ATA_PFLAG_FROZEN)
    return nullptr;
  if (ap->flags & ATA_FLAG_SAS_HOST) {
    int t = ata_sas_tag_get(ap);
    if (t < 0)
      return nullptr;
    tag = (unsigned int)t;
  }
  if (tag > ATA_TAG_INTERNAL)
    return nullptr;
  struct ata_queued_cmd *qc = &ap->qcmd[tag];
  qc->tag = qc->hw_tag = tag;
  qc->scsicmd = nullptr;
  qc->ap = ap;
  qc->dev = dev;
  qc_reinit(qc);
  return qc;
}

void ata_qc_release(struct ata_queued_cmd *qc) {
  qc->flags = 0;
  if (qc->tag <= ATA_TAG_INTERNAL) {
    if (qc->ap->flags & ATA_FLAG_SAS_HOST)
      ata_sas_tag_put(qc->ap, qc->tag);
    qc->tag = ATA_TAG_POISON;
  }
}

void ata_sg_attach(struct ata_queued_cmd *qc, struct scatterlist *sg, unsigned int n_elem) {
  qc->sg = sg;
  qc->n_elem = n_elem;
  qc->cursg = sg;
}

void ata_qc_submit(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  struct ata_link *link = qc->dev->link;
  u8 prot = qc->tf.protocol;
  WARN_ON(ap->ops->error_handler && link->active_tag != ATA_TAG_POISON);
  if (ata_is_ncq(prot)) {
    if (!link->sactive)
      ap->nr_active_links++;
    link->sactive |= 1u << qc->hw_tag;
  } else {
    ap->nr_active_links++;
    link->active_tag = qc->tag;
  }
  qc->flags |= ATA_QCFLAG_ACTIVE;
  ap->qc_active |= 1ull << qc->tag;

  if (ata_is_data(prot) && (!qc->sg || !qc->n_elem || !qc->nbytes)) {
    qc->err_mask |= AC_ERR_SYSTEM;
    ata_qc_complete(qc);
    return;
  }
  if (ata_is_dma(prot) || (ata_is_pio(prot) && (ap->flags & ATA_FLAG_PIO_DMA))) {
    int n = dma_map_sg_attrs(ap->dev, qc->sg, (int)qc->n_elem, (enum dma_direction)qc->dma_dir, 0);
    if (n < 1) {
      qc->err_mask |= AC_ERR_SYSTEM;
      ata_qc_complete(qc);
      return;
    }
    qc->orig_n_elem = qc->n_elem;
    qc->n_elem = (unsigned int)n;
    qc->flags |= ATA_QCFLAG_DMAMAP;
  }
  if (qc->dev->flags & ATA_DFLAG_SLEEPING) {
    // Only a reset wakes the device: its commands go to error handling,
    // which resets the link and retries them.
    link->eh_info.action |= ATA_EH_RESET;
    ata_ehi_push_desc(&link->eh_info, "waking up from sleep");
    ata_link_abort(link);
    return;
  }
  // Only a refusal by prep or issue completes here: a port may already
  // have completed the command from inside its issue call.
  unsigned int refused = ap->ops->qc_prep ? ap->ops->qc_prep(qc) : 0;
  if (!refused)
    refused = ap->ops->qc_issue ? ap->ops->qc_issue(qc) : AC_ERR_SYSTEM;
  if (refused) {
    qc->err_mask |= refused;
    ata_qc_complete(qc);
  }
}

void ata_qc_finish(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  struct ata_link *link = qc->dev->link;
  WARN_ON(!(qc->flags & ATA_QCFLAG_ACTIVE));
  if (qc->flags & ATA_QCFLAG_DMAMAP) {
    dma_unmap_sg_attrs(ap->dev, qc->sg, (int)qc->orig_n_elem, (enum dma_direction)qc->dma_dir, 0);
    qc->flags &= ~ATA_QCFLAG_DMAMAP;
    qc->n_elem = qc->orig_n_elem;
  }
  if (ata_is_ncq(qc->tf.protocol)) {
    link->sactive &= ~(1u << qc->hw_tag);
    if (!link->sactive)
      ap->nr_active_links--;
  } else {
    link->active_tag = ATA_TAG_POISON;
    ap->nr_active_links--;
  }
  if ((qc->flags & ATA_QCFLAG_CLEAR_EXCL) && ap->excl_link == link)
    ap->excl_link = nullptr;
  qc->flags &= ~ATA_QCFLAG_ACTIVE;
  ap->qc_active &= ~(1ull << qc->tag);
  if (qc->complete_fn)
    qc->complete_fn(qc);
}

void ata_qc_complete(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  struct ata_device *dev = qc->dev;
  if (!ap->ops->error_handler) {
    if (qc->flags & ATA_QCFLAG_EH_SCHEDULED)
      return;
    if (qc->err_mask || (qc->flags & ATA_QCFLAG_RESULT_TF))
      fill_result_tf(qc);
    ata_qc_finish(qc);
    return;
  }
  if (qc->err_mask)
    qc->flags |= ATA_QCFLAG_FAILED;
  if (qc->tag == ATA_TAG_INTERNAL) {
    fill_result_tf(qc);
    ata_qc_finish(qc);
    return;
  }
  if (qc->flags & ATA_QCFLAG_FAILED) {
    fill_result_tf(qc);
    ata_qc_fail_to_eh(qc);
    return;
  }
  WARN_ON(ap->pflags & ATA_PFLAG_FROZEN);
  if (qc->flags & ATA_QCFLAG_RESULT_TF)
    fill_result_tf(qc);
  switch (qc->tf.command) {
    case 0xef:
      if (qc->tf.feature != 0x02 && qc->tf.feature != 0x82 && qc->tf.feature != 0xaa && qc->tf.feature != 0x55)
        break;
      [[fallthrough]];
    case 0x91:
    case 0xc6:
      dev->link->eh_info.dev_action[dev->dev_index] |= 0x1;
      if (ap->ops->sched_eh)
        ap->ops->sched_eh(ap);
      break;
    case 0xe6:
      dev->flags |= ATA_DFLAG_SLEEPING;
      break;
    default:
      break;
  }
  if ((dev->flags & ATA_DFLAG_DUBIOUS_XFER) && ata_is_data(qc->tf.protocol) &&
      !(ata_is_pio(qc->tf.protocol) && dev->mwdma_mask | dev->udma_mask))
    dev->flags &= ~ATA_DFLAG_DUBIOUS_XFER;
  ata_qc_finish(qc);
}

int ata_qc_complete_multiple(struct ata_port *ap, u64 qc_active) {
  u64 cur = ap->qc_active;
  if (cur & (1ull << ATA_TAG_INTERNAL)) {
    qc_active |= (qc_active & 1) << ATA_TAG_INTERNAL;
    qc_active &= ~1ull;
  }
  u64 done = cur ^ qc_active;
  if (done & qc_active) {
    ata_port_printk(ap, KERN_ERR, "illegal qc_active transition (%08llx->%08llx)\n", (unsigned long long)cur,
                    (unsigned long long)qc_active);
    return -EINVAL;
  }
  int n = 0;
  for (unsigned int tag = 0; tag <= ATA_TAG_INTERNAL; tag++) {
    if (!(done & (1ull << tag)))
      continue;
    struct ata_queued_cmd *qc = &ap->qcmd[tag];
    if (ap->ops->error_handler && (!(qc->flags & ATA_QCFLAG_ACTIVE) || (qc->flags & ATA_QCFLAG_FAILED)))
      continue;
    ata_qc_complete(qc);
    n++;
  }
  return n;
}

u64 ata_qc_get_active(struct ata_port *ap) {
  u64 active = ap->qc_active;
  if (active & (1ull << ATA_TAG_INTERNAL)) {
    active |= 1;
    active &= ~(1ull << ATA_TAG_INTERNAL);
  }
  return active;
}

int ata_std_qc_defer(struct ata_queued_cmd *qc) {
  struct ata_link *link = qc->dev->link;
  if (ata_is_ncq(qc->tf.protocol))
    return link->active_tag == ATA_TAG_POISON ? 0 : 1;
  return (link->active_tag == ATA_TAG_POISON && !link->sactive) ? 0 : 1;
}

int atapi_dma_allowed(struct ata_queued_cmd *qc) {
  // Transfers of other than a multiple of 16 bytes go by PIO unless the
  // device is known to take any length by DMA.
  if (!(qc->dev->horkage & ATA_HORKAGE_ATAPI_MOD16_DMA) && (qc->nbytes & 15))
    return 1;
  if (qc->ap->ops->check_atapi_dma)
    return qc->ap->ops->check_atapi_dma(qc);
  return 0;
}

unsigned int ata_internal_cmd_sg(struct ata_device *dev, struct ata_taskfile *tf, const u8 *cdb, int dma_dir,
                                 struct scatterlist *sgl, unsigned int n_elem, unsigned int timeout_ms) {
  struct ata_link *link = dev->link;
  struct ata_port *ap = link->ap;
  unsigned long irqflags = _spin_lock_irqsave(ap->lock);
  if (ap->pflags & ATA_PFLAG_FROZEN) {
    spin_unlock_irqrestore(ap->lock, irqflags);
    return AC_ERR_SYSTEM;
  }
  struct ata_queued_cmd *qc = &ap->qcmd[ATA_TAG_INTERNAL];
  qc->tag = ATA_TAG_INTERNAL;
  qc->hw_tag = 0;
  qc->scsicmd = nullptr;
  qc->ap = ap;
  qc->dev = dev;
  qc_reinit(qc);

  unsigned int saved_tag = link->active_tag;
  u32 saved_sactive = link->sactive;
  u64 saved_qc_active = ap->qc_active;
  int saved_links = ap->nr_active_links;
  link->active_tag = ATA_TAG_POISON;
  link->sactive = 0;
  ap->qc_active = 0;
  ap->nr_active_links = 0;

  qc->tf = *tf;
  if (cdb)
    memcpy(qc->cdb, cdb, sizeof(qc->cdb));
  if (tf->protocol == ATAPI_PROT_DMA && (dev->flags & ATA_DFLAG_DMADIR) && dma_dir == DMA_FROM_DEVICE)
    qc->tf.feature |= 0x04;
  qc->flags |= ATA_QCFLAG_RESULT_TF;
  qc->dma_dir = dma_dir;
  if (dma_dir != DMA_NONE) {
    unsigned int bytes = 0;
    struct scatterlist *sg = sgl;
    for (unsigned int i = 0; i < n_elem && sg; i++, sg = sg_next(sg))
      bytes += sg->length;
    ata_sg_attach(qc, sgl, n_elem);
    qc->nbytes = bytes;
  }
  struct completion wait;
  init_completion(&wait);
  qc->private_data = &wait;
  qc->complete_fn = internal_done;
  ata_qc_submit(qc);
  spin_unlock_irqrestore(ap->lock, irqflags);

  int row = -1;
  if (!timeout_ms) {
    if (ata_probe_timeout) {
      timeout_ms = (unsigned int)ata_probe_timeout * 1000;
    } else {
      timeout_ms = ata_internal_cmd_timeout(dev, tf->command);
      row = timeout_row_of(tf->command);
    }
  }
  // Other ports of the host may run their error handling meanwhile.
  bool eh_owner = ap->host->eh_owner == current_task;
  if (eh_owner)
    ata_eh_unlock(ap);
  unsigned long left = wait_for_completion_timeout(&wait, __msecs_to_jiffies(timeout_ms));
  if (eh_owner)
    ata_eh_lock(ap);
  // A polled command's work must not run on once the command is given back.
  ata_sff_flush_pio_task(ap);
  bool timed_out = false;
  if (!left) {
    irqflags = _spin_lock_irqsave(ap->lock);
    if (qc->flags & ATA_QCFLAG_ACTIVE) {
      timed_out = true;
      qc->err_mask |= AC_ERR_TIMEOUT;
      // The freeze aborts it, and the port is reset by error handling.
      if (ap->ops->error_handler)
        ata_port_freeze(ap);
      else
        ata_qc_complete(qc);
      if (ap->msg_enable & 0x8)
        ata_dev_warn(dev, "qc timeout (cmd 0x%x)\n", tf->command);
    }
    spin_unlock_irqrestore(ap->lock, irqflags);
  }
  if (ap->ops->post_internal_cmd)
    ap->ops->post_internal_cmd(qc);
  if (qc->flags & ATA_QCFLAG_FAILED) {
    if (qc->result_tf.command & 0x21)
      qc->err_mask |= AC_ERR_DEV;
    if (!qc->err_mask)
      qc->err_mask |= AC_ERR_OTHER;
    if (qc->err_mask & ~AC_ERR_OTHER)
      qc->err_mask &= ~AC_ERR_OTHER;
  } else if (qc->tf.command == 0x0b) {
    qc->result_tf.command |= 0x02;
  }
  irqflags = _spin_lock_irqsave(ap->lock);
  *tf = qc->result_tf;
  unsigned int err_mask = qc->err_mask;
  ata_qc_release(qc);
  link->active_tag = saved_tag;
  link->sactive = saved_sactive;
  ap->qc_active = saved_qc_active;
  ap->nr_active_links = saved_links;
  spin_unlock_irqrestore(ap->lock, irqflags);
  if (timed_out && row >= 0 && dev->cmd_timeout_idx[row] + 1u < row_len(row))
    dev->cmd_timeout_idx[row]++;
  return err_mask;
}

unsigned int ata_internal_cmd(struct ata_device *dev, struct ata_taskfile *tf, const u8 *cdb, int dma_dir, void *buf,
                              unsigned int buflen, unsigned int timeout_ms) {
  struct scatterlist sg;
  struct scatterlist *psg = nullptr;
  unsigned int n = 0;
  if (dma_dir != DMA_NONE) {
    sg_init_one(&sg, buf, buflen);
    psg = &sg;
    n = 1;
  }
  return ata_internal_cmd_sg(dev, tf, cdb, dma_dir, psg, n, timeout_ms);
}

unsigned int ata_dev_set_feature(struct ata_device *dev, u8 subcmd, u8 action) {
  struct ata_taskfile tf = {};
  tf.command = 0xef;
  tf.feature = subcmd;
  tf.nsect = action;
  tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  tf.protocol = ATA_PROT_NODATA;
  tf.device = dev->dev_index ? 0xb0 : 0xa0;
  unsigned int timeout = 0;
  if (subcmd == 0x07)
    timeout = ata_probe_timeout ? (unsigned int)ata_probe_timeout * 1000 : 30000;
  return ata_internal_cmd(dev, &tf, nullptr, DMA_NONE, nullptr, 0, timeout);
}
