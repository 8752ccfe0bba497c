// SCSI error handling.  A timed-out command is first aborted from the
// host's abort work queue; commands that cannot simply be retried go to
// the host's error queue, and once every command in flight has failed the
// error-handler thread recovers them: REQUEST SENSE, then START STOP UNIT,
// device, target, bus and host resets, each rung only for what the
// previous one left, and at last offlining.  eh_deadline bounds the
// device-level rungs.  The sense decision table is shared with completion.
#include "nolvo/scsi.h"
#include "nolvo/scsi_devinfo.h"

#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/uaccess.h"

#define HOST_RESET_SETTLE_TIME (10 * HZ)

bool scsi_host_eh_past_deadline(struct scsi_host *host) {
  if (!host->last_reset || host->eh_deadline == -1) return false;
  if (host->eh_deadline < 0) return true;
  return time_after_eq(jiffies, host->last_reset + (unsigned long)host->eh_deadline);
}

static void stamp_last_reset(struct scsi_host *host) {
  if (host->eh_deadline != -1 && !host->last_reset) host->last_reset = jiffies;
}

void scsi_eh_wakeup(struct scsi_host *host) {
  if ((u32)scsi_host_busy(host) == host->host_failed && host->ehandler) wake_up_process(host->ehandler);
}

void scsi_schedule_eh(struct scsi_host *host) {
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  if (scsi_host_change_state(host, SHOST_RECOVERY) == 0 ||
      scsi_host_change_state(host, SHOST_CANCEL_RECOVERY) == 0) {
    host->host_eh_scheduled++;
    scsi_eh_wakeup(host);
  }
  spin_unlock_irqrestore(host->host_lock, flags);
}

static void scsi_eh_inc_host_failed(struct rcu_entry *head) {
  struct scsi_command *cmd = container_of(head, struct scsi_command, rcu);
  struct scsi_host *host = cmd->device->host;
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  host->host_failed++;
  scsi_eh_wakeup(host);
  spin_unlock_irqrestore(host->host_lock, flags);
}

void scsi_error_queue_command(struct scsi_command *cmd) {
  struct scsi_host *host = cmd->device->host;
  struct request *rq = scsi_cmd_to_rq(cmd);
  WARN_ON_ONCE(!host->ehandler);
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  if (scsi_host_change_state(host, SHOST_RECOVERY)) WARN_ON(scsi_host_change_state(host, SHOST_CANCEL_RECOVERY));
  stamp_last_reset(host);
  if (!blk_rq_is_passthrough(rq)) {
    struct scsi_driver *drv = scsi_cmd_to_driver(cmd);
    if (drv && drv->eh_reset) drv->eh_reset(cmd);
  }
  list_add_tail(&cmd->eh_entry, &host->eh_cmd_q);
  spin_unlock_irqrestore(host->host_lock, flags);
  // The count grows only after every earlier dispatch attempt is done with the command.
  call_rcu(&cmd->rcu, scsi_eh_inc_host_failed);
}

// ---- time-outs and the first-level abort ---------------------------------------------------------------------------------

int scsi_timeout(struct request *rq, bool) {
  struct scsi_command *cmd = blk_mq_rq_to_scmd(rq);
  struct scsi_host *host = cmd->device->host;
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  stamp_last_reset(host);
  spin_unlock_irqrestore(host->host_lock, flags);
  if (host->hostt->command_timed_out) {
    int rtn = host->hostt->command_timed_out(cmd);
    if (rtn) return rtn;
  }
  if (test_and_set_bit(SCMD_STATE_COMPLETE, &cmd->state)) return BLK_EH_RESET_TIMER;
  if (!(cmd->eh_eflags & SCSI_EH_ABORT_SCHEDULED)) {
    spin_lock_irqsave(host->host_lock, flags);
    stamp_last_reset(host);
    spin_unlock_irqrestore(host->host_lock, flags);
    cmd->eh_eflags |= SCSI_EH_ABORT_SCHEDULED;
    queue_delayed_work(host->tmf_work_q, &cmd->abort_work, 1);
    return BLK_EH_DONE;
  }
  BUG_ON(work_busy(&cmd->abort_work.work) & WORK_BUSY_PENDING);
  set_host_byte(&cmd->result, DID_TIME_OUT);
  scsi_error_queue_command(cmd);
  return BLK_EH_DONE;
}

void scsi_abort_work_run(struct work_item *work) {
  struct scsi_command *cmd = container_of(work, struct scsi_command, abort_work.work);
  struct scsi_host *host = cmd->device->host;
  if (!scsi_host_eh_past_deadline(host) && host->hostt->eh_abort_handler &&
      host->hostt->eh_abort_handler(cmd) == SUCCESS) {
    set_host_byte(&cmd->result, DID_TIME_OUT);
    if (!scsi_host_eh_past_deadline(host)) {
      if (scsi_command_no_retry(cmd) || (cmd->allowed != -1 && ++cmd->retries > cmd->allowed))
        scsi_command_finish(cmd);
      else
        scsi_requeue_command(cmd, SCSI_MLQUEUE_EH_RETRY);
      return;
    }
  }
  scsi_error_queue_command(cmd);
}

// ---- the sense decision table -----------------------------------------------------------------------------------------------

static void report_unit_attention(struct scsi_device *sdev, const struct scsi_sense_hdr *h) {
  enum scsi_device_event evt = (enum scsi_device_event)0;
  if (h->asc == 0x3f && h->ascq == 0x03) {
    sdev_printk(KERN_WARNING, sdev, "Inquiry data has changed");
    evt = SDEV_EVT_INQUIRY_CHANGE_REPORTED;
  } else if (h->asc == 0x3f && h->ascq == 0x0e) {
    scsi_target(sdev)->expecting_lun_change = true;
    sdev_printk(KERN_WARNING, sdev,
                "Warning! Received an indication that the LUN assignments on this target have changed. "
                "The Nolvo SCSI layer does not automatically remap LUN assignments.\n");
    evt = SDEV_EVT_LUN_CHANGE_REPORTED;
  } else if (h->asc == 0x3f) {
    sdev_printk(KERN_WARNING, sdev,
                "Warning! Received an indication that the operating parameters on this target have changed. "
                "The Nolvo SCSI layer does not automatically adjust these parameters.\n");
  }
  if (h->asc == 0x38 && h->ascq == 0x07) {
    sdev_printk(KERN_WARNING, sdev,
                "Warning! Received an indication that the LUN reached a thin provisioning soft threshold.\n");
    evt = SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED;
  }
  if (h->asc == 0x29) {
    evt = SDEV_EVT_POWER_ON_RESET_OCCURRED;
    sdev_printk(KERN_WARNING, sdev, "Power-on or device reset occurred\n");
  } else if (h->asc == 0x2a && h->ascq == 0x01) {
    evt = SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED;
    sdev_printk(KERN_WARNING, sdev, "Mode parameters changed");
  } else if (h->asc == 0x2a && h->ascq == 0x06) {
    evt = SDEV_EVT_ALUA_STATE_CHANGE_REPORTED;
    sdev_printk(KERN_WARNING, sdev, "Asymmetric access state changed");
  } else if (h->asc == 0x2a && h->ascq == 0x09) {
    evt = SDEV_EVT_CAPACITY_CHANGE_REPORTED;
    sdev_printk(KERN_WARNING, sdev, "Capacity data has changed");
  } else if (h->asc == 0x2a) {
    sdev_printk(KERN_WARNING, sdev, "Parameters changed");
  }
  if (evt) {
    set_bit(evt, &sdev->pending_events);
    schedule_work(&sdev->event_work);
  }
}

// The stream-command bits (file mark, end of medium, incorrect length).
static bool stream_bits_set(const u8 *sense, const struct scsi_sense_hdr *h) {
  if (h->response_code < 0x72) return sense[2] & 0xe0;
  if (h->additional_length > 3) {
    const u8 *d = sense + 8;
    if (d[0] == 0x04 && (d[3] & 0xe0)) return true;
  }
  return false;
}

static bool quirk_retry_itf(struct scsi_device *sdev) { return sdev->sdev_bflags & BLIST_RETRY_ITF; }
static bool quirk_retry_asc_c1(struct scsi_device *sdev) { return sdev->sdev_bflags & BLIST_RETRY_ASC_C1; }

static bool sent_by_recovery(struct scsi_command *cmd) { return cmd->cmnd != cmd->req.cmd; }

// The command holds sense data of response code 0x70-0x73.
static bool has_valid_sense(const struct scsi_command *cmd) {
  struct scsi_sense_hdr h;
  return scsi_command_normalize_sense(cmd, &h) && scsi_sense_valid(&h);
}

int scsi_check_sense(struct scsi_command *cmd) {
  struct scsi_device *sdev = cmd->device;
  struct scsi_sense_hdr h;
  if (!scsi_command_normalize_sense(cmd, &h) || !scsi_sense_valid(&h)) return FAILED;
  if (h.sense_key == UNIT_ATTENTION) report_unit_attention(sdev, &h);
  if (scsi_sense_is_deferred(&h)) return NEEDS_RETRY;
  if (sdev->handler && sdev->handler->check_sense) {
    int rc = sdev->handler->check_sense(sdev, &h);
    if (rc != SCSI_RETURN_NOT_HANDLED) return rc;
  }
  if (cmd->cmnd[0] == TEST_UNIT_READY && !sent_by_recovery(cmd)) return SUCCESS;
  if (stream_bits_set(cmd->sense_buffer, &h)) return SUCCESS;
  switch (h.sense_key) {
    case NO_SENSE:
    case RECOVERED_ERROR:
    case VENDOR_SPECIFIC:
    case 0xc:
    case 0xf:
      return SUCCESS;
    case ABORTED_COMMAND:
      if (h.asc == 0x10) return SUCCESS;
      if (h.asc == 0x44 && quirk_retry_itf(sdev)) return ADD_TO_MLQUEUE;
      if (h.asc == 0xc1 && h.ascq == 0x01 && quirk_retry_asc_c1(sdev)) return ADD_TO_MLQUEUE;
      return NEEDS_RETRY;
    case NOT_READY:
    case UNIT_ATTENTION:
      if (sdev->expecting_cc_ua) {
        if (h.asc != 0x28 || h.ascq != 0x00) {
          sdev->expecting_cc_ua = false;
          return NEEDS_RETRY;
        }
      }
      if (scsi_target(sdev)->expecting_lun_change && h.asc == 0x3f) return h.ascq == 0x0e ? NEEDS_RETRY : SUCCESS;
      if (h.asc == 0x04 && h.ascq == 0x01) return NEEDS_RETRY;
      if (h.asc == 0x04 && h.ascq == 0x02 && sdev->allow_restart) return FAILED;
      return SUCCESS;
    case MEDIUM_ERROR:
      if (h.asc == 0x11 || h.asc == 0x13 || h.asc == 0x14) {
        set_host_byte(&cmd->result, DID_MEDIUM_ERROR);
        return SUCCESS;
      }
      return NEEDS_RETRY;
    case HARDWARE_ERROR:
      if (sdev->retry_hwerror) return ADD_TO_MLQUEUE;
      set_host_byte(&cmd->result, DID_TARGET_FAILURE);
      return SUCCESS;
    case ILLEGAL_REQUEST:
      switch (h.asc) {
        case 0x20: case 0x21: case 0x22: case 0x24: case 0x26: case 0x27:
          set_host_byte(&cmd->result, DID_TARGET_FAILURE);
          break;
      }
      return SUCCESS;
    case DATA_PROTECT:
      set_host_byte(&cmd->result, (h.asc == 0x27 && h.ascq == 0x07) ? DID_ALLOC_FAILURE : DID_TARGET_FAILURE);
      return SUCCESS;
    case BLANK_CHECK:
    case COPY_ABORTED:
    case VOLUME_OVERFLOW:
    case MISCOMPARE:
      set_host_byte(&cmd->result, DID_TARGET_FAILURE);
      return SUCCESS;
    default:
      return SUCCESS;
  }
}

// ---- recovery commands ---------------------------------------------------------------------------------------------------------

void scsi_eh_prep_cmnd(struct scsi_command *cmd, struct scsi_eh_save *ses, unsigned char *cmnd, int cmnd_size,
                       unsigned int sense_bytes) {
  struct scsi_device *sdev = cmd->device;
  ses->cmd_len = (u8)cmd->cmd_len;
  ses->prot_op = cmd->prot_op;
  ses->data_direction = cmd->sc_data_direction;
  ses->cmnd = cmd->cmnd;
  ses->sdb = cmd->sdb;
  ses->result = cmd->result;
  ses->resid_len = cmd->req.resid_len;
  ses->underflow = cmd->underflow;
  ses->eh_eflags = cmd->eh_eflags;
  cmd->prot_op = 0;
  cmd->eh_eflags = 0;
  cmd->cmnd = ses->eh_cmnd;
  memset(cmd->cmnd, 0, sizeof(ses->eh_cmnd));
  memset(&cmd->sdb, 0, sizeof(cmd->sdb));
  cmd->result = 0;
  cmd->req.resid_len = 0;
  if (sense_bytes) {
    unsigned int len = sense_bytes < SCSI_SENSE_BUFFERSIZE ? sense_bytes : SCSI_SENSE_BUFFERSIZE;
    cmd->sdb.length = len;
    sg_init_one(&ses->sense_sgl, cmd->sense_buffer, len);
    cmd->sdb.table.sgl = &ses->sense_sgl;
    cmd->sdb.table.nents = cmd->sdb.table.orig_nents = 1;
    cmd->sc_data_direction = DMA_FROM_DEVICE;
    cmd->cmnd[0] = REQUEST_SENSE;
    cmd->cmnd[4] = (u8)len;
  } else {
    cmd->sc_data_direction = DMA_NONE;
    if (cmnd) {
      BUG_ON(cmnd_size > (int)sizeof(ses->eh_cmnd));
      memcpy(cmd->cmnd, cmnd, cmnd_size);
    }
  }
  cmd->cmd_len = (u16)scsi_command_size(cmd->cmnd);
  cmd->underflow = 0;
  if (sdev->scsi_level >= 1 && sdev->scsi_level <= 3)
    cmd->cmnd[1] = (cmd->cmnd[1] & 0x1f) | (u8)((sdev->lun << 5) & 0xe0);
  memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
}

void scsi_eh_restore_cmnd(struct scsi_command *cmd, struct scsi_eh_save *ses) {
  cmd->cmd_len = ses->cmd_len;
  cmd->cmnd = ses->cmnd;
  cmd->sc_data_direction = ses->data_direction;
  cmd->sdb = ses->sdb;
  cmd->result = ses->result;
  cmd->req.resid_len = ses->resid_len;
  cmd->underflow = ses->underflow;
  cmd->prot_op = ses->prot_op;
  cmd->eh_eflags = ses->eh_eflags;
}

static void scsi_eh_done(struct scsi_command *cmd) {
  struct completion *eh_action = cmd->device->host->eh_action;
  if (eh_action) complete(eh_action);
}

static int scsi_eh_completed_normally(struct scsi_command *cmd) {
  if (host_byte(cmd->result) == DID_RESET) return scsi_check_sense(cmd);
  if (host_byte(cmd->result) != DID_OK || msg_byte(cmd->result)) return FAILED;
  switch (status_byte(cmd->result) & 0xfe) {
    case SAM_STAT_GOOD:
      scsi_handle_queue_ramp_up(cmd->device);
      return SUCCESS;
    case SAM_STAT_CHECK_CONDITION:
      return scsi_check_sense(cmd);
    case SAM_STAT_CONDITION_MET:
    case SAM_STAT_INTERMEDIATE:
    case SAM_STAT_INTERMEDIATE_CONDITION_MET:
    case SAM_STAT_COMMAND_TERMINATED:
      return SUCCESS;
    case SAM_STAT_RESERVATION_CONFLICT:
      return cmd->cmnd[0] == TEST_UNIT_READY ? SUCCESS : FAILED;
    case SAM_STAT_TASK_SET_FULL:
      scsi_handle_queue_full(cmd->device);
      return NEEDS_RETRY;
    case SAM_STAT_BUSY:
      return NEEDS_RETRY;
    default:
      return FAILED;
  }
}

static void mark_device_reset(struct scsi_device *sdev, void *) {
  sdev->was_reset = true;
  sdev->expecting_cc_ua = true;
}

static int scsi_try_bus_device_reset(struct scsi_command *cmd) {
  const struct scsi_host_driver_ops *hostt = cmd->device->host->hostt;
  if (!hostt->eh_device_reset_handler) return FAILED;
  int rtn = hostt->eh_device_reset_handler(cmd);
  if (rtn == SUCCESS) mark_device_reset(cmd->device, nullptr);
  return rtn;
}

static int scsi_try_target_reset(struct scsi_command *cmd) {
  struct scsi_host *host = cmd->device->host;
  if (!host->hostt->eh_target_reset_handler) return FAILED;
  int rtn = host->hostt->eh_target_reset_handler(cmd);
  if (rtn == SUCCESS) {
    unsigned long flags;
    spin_lock_irqsave(host->host_lock, flags);
    __starget_for_each_device(scsi_target(cmd->device), nullptr, mark_device_reset);
    spin_unlock_irqrestore(host->host_lock, flags);
  }
  return rtn;
}

static void mark_channel_reset(struct scsi_host *host, u32 channel) {
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  struct scsi_device *sdev;
  list_for_each_entry(sdev, &host->devices, siblings)
    if (sdev->channel == channel) mark_device_reset(sdev, nullptr);
  spin_unlock_irqrestore(host->host_lock, flags);
}

static int try_bus_or_host_reset(struct scsi_command *cmd, int (*handler)(struct scsi_command *)) {
  struct scsi_host *host = cmd->device->host;
  if (!handler) return FAILED;
  int rtn = handler(cmd);
  if (rtn == SUCCESS) {
    if (!(host->hostt->flags & SHT_SKIP_SETTLE_DELAY)) msleep(jiffies_to_msecs(HOST_RESET_SETTLE_TIME));
    mark_channel_reset(host, cmd->device->channel);
  }
  return rtn;
}

static int scsi_try_bus_reset(struct scsi_command *cmd) {
  return try_bus_or_host_reset(cmd, cmd->device->host->hostt->eh_bus_reset_handler);
}
static int scsi_try_host_reset(struct scsi_command *cmd) {
  return try_bus_or_host_reset(cmd, cmd->device->host->hostt->eh_host_reset_handler);
}

static int scsi_try_to_abort_cmd(struct scsi_command *cmd) {
  const struct scsi_host_driver_ops *hostt = cmd->device->host->hostt;
  return hostt->eh_abort_handler ? hostt->eh_abort_handler(cmd) : FAILED;
}

// A recovery command that timed out: escalate on it until one step succeeds.
static void scsi_abort_eh_cmnd(struct scsi_command *cmd) {
  if (scsi_try_to_abort_cmd(cmd) == SUCCESS) return;
  if (scsi_try_bus_device_reset(cmd) == SUCCESS) return;
  if (scsi_try_target_reset(cmd) == SUCCESS) return;
  if (scsi_try_bus_reset(cmd) == SUCCESS) return;
  scsi_try_host_reset(cmd);
}

static int scsi_send_eh_cmnd(struct scsi_command *cmd, unsigned char *cmnd, int cmnd_size, int timeout,
                             unsigned int sense_bytes) {
  struct scsi_device *sdev = cmd->device;
  struct scsi_host *host = sdev->host;
  struct scsi_eh_save ses;
  long timeleft = timeout;
  const long stall = HZ / 10;
  int rtn;
  struct completion done;
retry:
  scsi_eh_prep_cmnd(cmd, &ses, cmnd, cmnd_size, sense_bytes);
  init_completion(&done);
  host->eh_action = &done;
  cmd->scsi_done = scsi_eh_done;
  mutex_lock(&sdev->state_mutex);
  while (sdev->sdev_state == SDEV_BLOCK && timeleft > 0) {
    mutex_unlock(&sdev->state_mutex);
    long s = timeleft < stall ? timeleft : stall;
    msleep(jiffies_to_msecs(s));
    timeleft -= s;
    mutex_lock(&sdev->state_mutex);
  }
  if (sdev->sdev_state != SDEV_BLOCK) rtn = host->hostt->queuecommand(host, cmd);
  else rtn = FAILED;
  mutex_unlock(&sdev->state_mutex);
  if (rtn) {
    if (rtn != FAILED && timeleft > stall) {
      scsi_eh_restore_cmnd(cmd, &ses);
      timeleft -= stall;
      msleep(jiffies_to_msecs(stall));
      goto retry;
    }
    host->eh_action = nullptr;
    scsi_eh_restore_cmnd(cmd, &ses);
    return FAILED;
  }
  timeleft = (long)wait_for_completion_timeout(&done, (unsigned long)timeleft);
  host->eh_action = nullptr;
  if (timeleft) {
    rtn = scsi_eh_completed_normally(cmd);
    if (rtn == ADD_TO_MLQUEUE) rtn = NEEDS_RETRY;
    if (rtn != SUCCESS && rtn != NEEDS_RETRY && rtn != FAILED) rtn = FAILED;
  } else {
    scsi_abort_eh_cmnd(cmd);
    rtn = FAILED;
  }
  scsi_eh_restore_cmnd(cmd, &ses);
  return rtn;
}

static int scsi_request_sense(struct scsi_command *cmd) {
  return scsi_send_eh_cmnd(cmd, nullptr, 0, cmd->device->eh_timeout, ~0u);
}

static int scsi_eh_action(struct scsi_command *cmd, int rtn) {
  if (!blk_rq_is_passthrough(scsi_cmd_to_rq(cmd))) {
    struct scsi_driver *drv = scsi_cmd_to_driver(cmd);
    if (drv && drv->eh_action) rtn = drv->eh_action(cmd, rtn);
  }
  return rtn;
}

void scsi_eh_finish_cmd(struct scsi_command *cmd, struct list_head *done_q) { list_move_tail(&cmd->eh_entry, done_q); }

bool scsi_eh_get_sense(struct list_head *work_q, struct list_head *done_q) {
  struct scsi_command *cmd, *next;
  list_for_each_entry_safe(cmd, next, work_q, eh_entry) {
    if ((cmd->eh_eflags & SCSI_EH_ABORT_SCHEDULED) || has_valid_sense(cmd)) continue;
    if (scsi_host_eh_past_deadline(cmd->device->host)) break;
    if ((status_byte(cmd->result) & 0xfe) != SAM_STAT_CHECK_CONDITION) continue;
    if (scsi_request_sense(cmd) != SUCCESS) continue;
    int rtn = scsi_command_disposition(cmd);
    if (rtn == SUCCESS) {
      if (cmd->allowed == -1) cmd->retries = cmd->allowed = 1;
      else cmd->retries = cmd->allowed;
      scsi_eh_finish_cmd(cmd, done_q);
    } else if (rtn == NEEDS_RETRY) {
      scsi_eh_finish_cmd(cmd, done_q);
    }
  }
  return list_empty(work_q);
}

static bool scsi_eh_tur_ready(struct scsi_command *cmd) {
  static unsigned char tur[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
  int rtn = scsi_send_eh_cmnd(cmd, tur, 6, cmd->device->eh_timeout, 0);
  if (rtn == NEEDS_RETRY) {
    rtn = scsi_send_eh_cmnd(cmd, tur, 6, cmd->device->eh_timeout, 0);
    if (rtn == NEEDS_RETRY) return true;
  }
  return rtn == SUCCESS;
}

static bool scsi_eh_stu_ok(struct scsi_command *cmd) {
  static unsigned char stu[6] = {START_STOP, 0, 0, 0, 1, 0};
  if (!cmd->device->allow_restart) return false;
  int timeout = cmd->device->request_queue->rq_timeout;
  int rtn = scsi_send_eh_cmnd(cmd, stu, 6, timeout, 0);
  if (rtn == NEEDS_RETRY) rtn = scsi_send_eh_cmnd(cmd, stu, 6, timeout, 0);
  return rtn == SUCCESS;
}

// Finish the device's commands on the work list whose upper-driver verdict passes `keep`.
static void finish_device_cmds(struct scsi_device *sdev, struct list_head *work_q, struct list_head *done_q, int rtn,
                               bool only_success) {
  struct scsi_command *cmd, *next;
  list_for_each_entry_safe(cmd, next, work_q, eh_entry) {
    if (cmd->device != sdev) continue;
    int v = scsi_eh_action(cmd, rtn);
    if (only_success ? v == SUCCESS : v != FAILED) scsi_eh_finish_cmd(cmd, done_q);
  }
}

static bool scsi_eh_stu(struct scsi_host *host, struct list_head *work_q, struct list_head *done_q) {
  struct scsi_device *sdev;
  shost_for_each_device(sdev, host) {
    if (scsi_host_eh_past_deadline(host)) {
      scsi_device_put(sdev);
      break;
    }
    struct scsi_command *stu_cmd = nullptr, *cmd;
    list_for_each_entry(cmd, work_q, eh_entry) {
      if (cmd->device == sdev && has_valid_sense(cmd) && scsi_check_sense(cmd) == FAILED) {
        stu_cmd = cmd;
        break;
      }
    }
    if (!stu_cmd) continue;
    if (scsi_eh_stu_ok(stu_cmd) && (!scsi_device_online(sdev) || scsi_eh_tur_ready(stu_cmd)))
      finish_device_cmds(sdev, work_q, done_q, SUCCESS, true);
  }
  return list_empty(work_q);
}

static bool scsi_eh_bus_device_reset(struct scsi_host *host, struct list_head *work_q, struct list_head *done_q) {
  struct scsi_device *sdev;
  shost_for_each_device(sdev, host) {
    if (scsi_host_eh_past_deadline(host)) {
      scsi_device_put(sdev);
      break;
    }
    struct scsi_command *bdr = nullptr, *cmd, *next;
    list_for_each_entry(cmd, work_q, eh_entry) {
      if (cmd->device == sdev) {
        bdr = cmd;
        break;
      }
    }
    if (!bdr) continue;
    int rtn = scsi_try_bus_device_reset(bdr);
    if (rtn == FAST_IO_FAIL) {
      list_for_each_entry_safe(cmd, next, work_q, eh_entry)
        if (cmd->device == sdev) scsi_eh_finish_cmd(cmd, done_q);
    } else if (rtn == SUCCESS && (!scsi_device_online(sdev) || scsi_eh_tur_ready(bdr))) {
      finish_device_cmds(sdev, work_q, done_q, rtn, false);
    }
  }
  return list_empty(work_q);
}

// Commands on the check list are finished when their device proves ready, else they go back to work.
static bool scsi_eh_test_devices(struct list_head *cmd_list, struct list_head *work_q, struct list_head *done_q,
                                 bool try_stu) {
  while (!list_empty(cmd_list)) {
    struct scsi_command *cmd = list_entry(cmd_list->next, struct scsi_command, eh_entry);
    struct scsi_device *sdev = cmd->device;
    if (!try_stu && scsi_host_eh_past_deadline(sdev->host)) {
      list_splice_init(cmd_list, work_q);
      break;
    }
    bool finish = !scsi_device_online(sdev) || (try_stu && scsi_eh_stu_ok(cmd) && scsi_eh_tur_ready(cmd)) ||
                  scsi_eh_tur_ready(cmd);
    struct scsi_command *next;
    list_for_each_entry_safe(cmd, next, cmd_list, eh_entry) {
      if (cmd->device != sdev) continue;
      if (finish && (try_stu || scsi_eh_action(cmd, SUCCESS) == SUCCESS)) scsi_eh_finish_cmd(cmd, done_q);
      else list_move_tail(&cmd->eh_entry, work_q);
    }
  }
  return list_empty(work_q);
}

static bool scsi_eh_target_reset(struct scsi_host *host, struct list_head *work_q, struct list_head *done_q) {
  LIST_HEAD(tmp_list);
  LIST_HEAD(check_list);
  list_splice_init(work_q, &tmp_list);
  while (!list_empty(&tmp_list)) {
    if (scsi_host_eh_past_deadline(host)) {
      list_splice_init(&check_list, work_q);
      list_splice_init(&tmp_list, work_q);
      return list_empty(work_q);
    }
    struct scsi_command *first = list_entry(tmp_list.next, struct scsi_command, eh_entry);
    u32 id = first->device->id, channel = first->device->channel;
    int rtn = scsi_try_target_reset(first);
    struct scsi_command *cmd, *next;
    list_for_each_entry_safe(cmd, next, &tmp_list, eh_entry) {
      if (cmd->device->id != id || cmd->device->channel != channel) continue;
      if (rtn == SUCCESS) list_move_tail(&cmd->eh_entry, &check_list);
      else if (rtn == FAST_IO_FAIL) scsi_eh_finish_cmd(cmd, done_q);
      else list_move_tail(&cmd->eh_entry, work_q);
    }
  }
  return scsi_eh_test_devices(&check_list, work_q, done_q, false);
}

static bool scsi_eh_bus_reset(struct scsi_host *host, struct list_head *work_q, struct list_head *done_q) {
  LIST_HEAD(check_list);
  for (u32 channel = 0; channel <= host->max_channel; channel++) {
    if (scsi_host_eh_past_deadline(host)) {
      list_splice_init(&check_list, work_q);
      return list_empty(work_q);
    }
    struct scsi_command *chan_cmd = nullptr, *cmd, *next;
    list_for_each_entry(cmd, work_q, eh_entry) {
      if (cmd->device->channel == channel) {
        chan_cmd = cmd;
        break;
      }
    }
    if (!chan_cmd) continue;
    int rtn = scsi_try_bus_reset(chan_cmd);
    if (rtn != SUCCESS && rtn != FAST_IO_FAIL) continue;
    list_for_each_entry_safe(cmd, next, work_q, eh_entry) {
      if (cmd->device->channel != channel) continue;
      if (rtn == FAST_IO_FAIL) scsi_eh_finish_cmd(cmd, done_q);
      else list_move_tail(&cmd->eh_entry, &check_list);
    }
  }
  return scsi_eh_test_devices(&check_list, work_q, done_q, false);
}

static bool scsi_eh_host_reset(struct list_head *work_q, struct list_head *done_q) {
  LIST_HEAD(check_list);
  if (list_empty(work_q)) return true;
  struct scsi_command *first = list_entry(work_q->next, struct scsi_command, eh_entry);
  int rtn = scsi_try_host_reset(first);
  if (rtn == SUCCESS) {
    list_splice_init(work_q, &check_list);
  } else if (rtn == FAST_IO_FAIL) {
    struct scsi_command *cmd, *next;
    list_for_each_entry_safe(cmd, next, work_q, eh_entry) scsi_eh_finish_cmd(cmd, done_q);
  }
  return scsi_eh_test_devices(&check_list, work_q, done_q, true);
}

static void scsi_eh_offline_sdevs(struct list_head *work_q, struct list_head *done_q) {
  struct scsi_command *cmd, *next;
  list_for_each_entry_safe(cmd, next, work_q, eh_entry) {
    struct scsi_device *sdev = cmd->device;
    sdev_printk(KERN_INFO, sdev, "Device offlined - not ready after error recovery\n");
    mutex_lock(&sdev->state_mutex);
    scsi_device_set_state(sdev, SDEV_OFFLINE);
    mutex_unlock(&sdev->state_mutex);
    scsi_eh_finish_cmd(cmd, done_q);
  }
}

void scsi_eh_ready_devs(struct scsi_host *host, struct list_head *work_q, struct list_head *done_q) {
  if (!scsi_eh_stu(host, work_q, done_q))
    if (!scsi_eh_bus_device_reset(host, work_q, done_q))
      if (!scsi_eh_target_reset(host, work_q, done_q))
        if (!scsi_eh_bus_reset(host, work_q, done_q))
          if (!scsi_eh_host_reset(work_q, done_q)) scsi_eh_offline_sdevs(work_q, done_q);
}

void scsi_eh_flush_done_q(struct list_head *done_q) {
  struct scsi_command *cmd, *next;
  list_for_each_entry_safe(cmd, next, done_q, eh_entry) {
    list_del_init(&cmd->eh_entry);
    if (scsi_device_online(cmd->device) && !scsi_command_no_retry(cmd) &&
        (cmd->allowed == -1 || ++cmd->retries <= cmd->allowed)) {
      scsi_requeue_command(cmd, SCSI_MLQUEUE_EH_RETRY);
    } else {
      if (!cmd->result) set_driver_byte(&cmd->result, DRIVER_TIMEOUT);
      scsi_command_finish(cmd);
    }
  }
}

static void scsi_unjam_host(struct scsi_host *host) {
  LIST_HEAD(eh_work_q);
  LIST_HEAD(eh_done_q);
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  list_splice_init(&host->eh_cmd_q, &eh_work_q);
  spin_unlock_irqrestore(host->host_lock, flags);
  if (!scsi_eh_get_sense(&eh_work_q, &eh_done_q)) scsi_eh_ready_devs(host, &eh_work_q, &eh_done_q);
  spin_lock_irqsave(host->host_lock, flags);
  if (host->eh_deadline != -1) host->last_reset = 0;
  spin_unlock_irqrestore(host->host_lock, flags);
  scsi_eh_flush_done_q(&eh_done_q);
}

static void eh_lock_door_done(struct request *rq, blk_status_t) { blk_put_request(rq); }

// Lock the medium again after a reset unlocked it.
static void scsi_eh_lock_door(struct scsi_device *sdev) {
  struct request *rq = blk_get_request(sdev->request_queue, REQ_OP_SCSI_IN, 0);
  if (IS_ERR(rq)) return;
  struct scsi_request *req = &blk_mq_rq_to_scmd(rq)->req;
  req->cmd[0] = ALLOW_MEDIUM_REMOVAL;
  req->cmd[4] = 1;
  req->cmd_len = 6;
  req->retries = 5;
  rq->rq_flags |= RQF_QUIET;
  rq->timeout = 10 * HZ;
  blk_execute_rq_nowait(sdev->request_queue, nullptr, rq, true, eh_lock_door_done);
}

static void scsi_restart_operations(struct scsi_host *host) {
  struct scsi_device *sdev;
  shost_for_each_device(sdev, host) {
    if (scsi_device_online(sdev) && sdev->was_reset && sdev->locked) {
      scsi_eh_lock_door(sdev);
      sdev->was_reset = false;
    }
  }
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  if (scsi_host_change_state(host, SHOST_RUNNING))
    if (scsi_host_change_state(host, SHOST_CANCEL)) BUG_ON(scsi_host_change_state(host, SHOST_DEL));
  spin_unlock_irqrestore(host->host_lock, flags);
  wake_up(&host->host_wait);
  scsi_rerun_host_queues(host);
  spin_lock_irqsave(host->host_lock, flags);
  if (host->host_eh_scheduled)
    if (scsi_host_change_state(host, SHOST_RECOVERY)) WARN_ON(scsi_host_change_state(host, SHOST_CANCEL_RECOVERY));
  spin_unlock_irqrestore(host->host_lock, flags);
}

int scsi_error_handler(void *data) {
  auto *host = (struct scsi_host *)data;
  while (true) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    if ((host->host_failed == 0 && host->host_eh_scheduled == 0) || host->host_failed != (u32)scsi_host_busy(host)) {
      schedule();
      continue;
    }
    __set_current_state(TASK_RUNNING);
    if (host->transportt->eh_strategy_handler) host->transportt->eh_strategy_handler(host);
    else scsi_unjam_host(host);
    host->host_failed = 0;
    scsi_restart_operations(host);
  }
  __set_current_state(TASK_RUNNING);
  host->ehandler = nullptr;
  return 0;
}

bool scsi_block_when_processing_errors(struct scsi_device *sdev) {
  wait_event(sdev->host->host_wait, !scsi_host_in_recovery(sdev->host));
  return scsi_device_online(sdev);
}

void scsi_report_bus_reset(struct scsi_host *host, int channel) { mark_channel_reset(host, (u32)channel); }

void scsi_report_device_reset(struct scsi_host *host, int channel, int target) {
  struct scsi_device *sdev;
  list_for_each_entry(sdev, &host->devices, siblings)
    if (sdev->channel == (u32)channel && sdev->id == (u32)target) mark_device_reset(sdev, nullptr);
}

// ---- the reset ioctl ------------------------------------------------------------------------------------------------------------

int scsi_reset_by_kind(struct scsi_device *dev, int kind) {
  struct scsi_host *host = dev->host;
  if (kind & ~0x1ff) return -EIO;
  size_t size = sizeof(struct request) + sizeof(struct scsi_command) + host->hostt->cmd_size;
  auto *rq = (struct request *)kzalloc(size, GFP_KERNEL);
  if (!rq) return -EIO;
  struct scsi_command *cmd = blk_mq_rq_to_scmd(rq);
  rq->queue = dev->request_queue;
  rq->tag = -1;
  cmd->device = dev;
  cmd->request = rq;
  cmd->cmnd = cmd->req.cmd = cmd->req.__cmd;
  unsigned char sense[SCSI_SENSE_BUFFERSIZE];
  cmd->sense_buffer = sense;
  cmd->scsi_done = scsi_eh_done;
  INIT_LIST_HEAD(&cmd->eh_entry);
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  host->tmf_in_progress = true;
  spin_unlock_irqrestore(host->host_lock, flags);
  bool escalate = !(kind & SG_SCSI_RESET_NO_ESCALATE);
  int rtn = FAILED;
  switch (kind & 0xff) {
    case SG_SCSI_RESET_NOTHING:
      rtn = SUCCESS;
      break;
    case SG_SCSI_RESET_DEVICE:
      rtn = scsi_try_bus_device_reset(cmd);
      if (rtn == SUCCESS || !escalate) break;
      [[fallthrough]];
    case SG_SCSI_RESET_TARGET:
      rtn = scsi_try_target_reset(cmd);
      if (rtn == SUCCESS || !escalate) break;
      [[fallthrough]];
    case SG_SCSI_RESET_BUS:
      rtn = scsi_try_bus_reset(cmd);
      if (rtn == SUCCESS || !escalate) break;
      [[fallthrough]];
    case SG_SCSI_RESET_HOST:
      rtn = scsi_try_host_reset(cmd);
      break;
    default:
      rtn = FAILED;
  }
  spin_lock_irqsave(host->host_lock, flags);
  host->tmf_in_progress = false;
  spin_unlock_irqrestore(host->host_lock, flags);
  wake_up(&host->host_wait);
  scsi_rerun_host_queues(host);
  kfree(rq);
  return rtn == SUCCESS ? 0 : -EIO;
}

int scsi_ioctl_reset(struct scsi_device *dev, int *arg) {
  if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
  int kind;
  if (_copy_from_user(&kind, arg, sizeof(kind))) return -EFAULT;
  return scsi_reset_by_kind(dev, kind);
}
