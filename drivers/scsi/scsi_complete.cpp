// SCSI command completion: the done callback hands the command to the block
// layer's completion context, where its result is judged.  A success ends
// the request's bytes; retries requeue it with the device backed off; a
// READ(10)/WRITE(10) the device rejects is prepared again as the 6-byte
// form; anything else goes to error handling.
#include "nolvo/scsi.h"

#include "nolvo/bug.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/ratelimit.h"
#include "nolvo/string.h"

// Takes a finished command from the low-level driver's callback to the end of its request.
// scsi_complete_request picks a disposition, and SUCCESS, which only means that no recovery is
// wanted, leads through scsi_command_finish and scsi_complete_io to scsi_request_end. Bytes still
// left are prepared again or judged by scsi_io_completion_action. The result word and the sense
// buffer drive these decisions, and some steps rewrite the host or driver byte for later ones.
// Once scsi_request_end returns false, the command must not be touched.
void scsi_mq_done(struct scsi_command *cmd) {
  // Only the first completion passes; a second one, as when a timeout races with the driver, is
  // dropped so the request completes once.
  if (test_and_set_bit(SCMD_STATE_COMPLETE, &cmd->state)) return;
  blk_mq_complete_request(scsi_cmd_to_rq(cmd));
}

// Whether the command has outlived its retries × timeout budget.
static bool command_expired(struct scsi_command *cmd, unsigned long *waited) {
  if (cmd->allowed == -1) return false;
  // With allowed at 5 and a timeout of 30 seconds, the budget is 180 seconds counted from
  // allocation, so time spent requeued is included. waited reports this budget, not the time
  // elapsed.
  unsigned long limit = (unsigned long)(cmd->allowed + 1) * scsi_cmd_to_rq(cmd)->timeout;
  *waited = limit;
  return time_before(cmd->jiffies_at_alloc + limit, jiffies);
}

// Tells whether fail-fast flags or a pass-through origin rule out another try. Several host bytes
// have their own fail-fast flag; a timeout, or a CHECK CONDITION under DID_OK, is final for
// REQ_FAILFAST_DEV and for pass-through requests.
bool scsi_command_no_retry(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  switch (host_byte(cmd->result)) {
    case DID_OK:
      break;
    case DID_TIME_OUT:
      goto check_type;
    case DID_BUS_BUSY:
      return rq->op_flags & REQ_FAILFAST_TRANSPORT;
    case DID_PARITY:
      return rq->op_flags & REQ_FAILFAST_DEV;
    case DID_ERROR:
      if (msg_byte(cmd->result) == 0 && (status_byte(cmd->result) & 0xfe) == SAM_STAT_RESERVATION_CONFLICT)
        return false;
      [[fallthrough]];
    case DID_SOFT_ERROR:
      return rq->op_flags & REQ_FAILFAST_DRIVER;
  }
  if ((status_byte(cmd->result) & 0xfe) != SAM_STAT_CHECK_CONDITION) return false;
check_type:
  return (rq->op_flags & REQ_FAILFAST_DEV) || blk_rq_is_passthrough(rq);
}

// SUCCESS here means giving up and finishing with the error at hand. The count rises before the
// test, so with allowed at 3 the first three calls may retry and the fourth may not.
static int maybe_retry(struct scsi_command *cmd) {
  if (cmd->allowed != -1 && ++cmd->retries > cmd->allowed) return SUCCESS;
  if (scsi_command_no_retry(cmd)) return SUCCESS;
  return NEEDS_RETRY;
}

// The return value names the next step, not the outcome: SUCCESS finishes the command even if its
// result holds an error. The host byte is judged first, and apart from a reservation conflict
// under DID_ERROR, the SCSI status matters only when that byte is DID_OK.
int scsi_command_disposition(struct scsi_command *cmd) {
  struct scsi_device *sdev = cmd->device;
  if (!scsi_device_online(sdev)) return SUCCESS;
  u8 h = host_byte(cmd->result), s = status_byte(cmd->result) & 0xfe, m = msg_byte(cmd->result);
  switch (h) {
    case DID_PASSTHROUGH:
      set_host_byte(&cmd->result, DID_OK);
      return SUCCESS;
    case DID_OK:
      break;
    case DID_NO_CONNECT:
    case DID_BAD_TARGET:
      return SUCCESS;
    case DID_SOFT_ERROR:
      return maybe_retry(cmd);
    case DID_IMM_RETRY:
      // This case and DID_REQUEUE leave the retry count alone, so only the time budget in
      // scsi_complete_request bounds them.
      return NEEDS_RETRY;
    case DID_REQUEUE:
      return ADD_TO_MLQUEUE;
    case DID_TRANSPORT_DISRUPTED:
      return maybe_retry(cmd);
    case DID_TRANSPORT_FAILFAST:
      return SUCCESS;
    case DID_ERROR:
      if (m == 0 && s == SAM_STAT_RESERVATION_CONFLICT) goto reservation_conflict;
      return maybe_retry(cmd);
    case DID_BUS_BUSY:
    case DID_PARITY:
      return maybe_retry(cmd);
    case DID_ABORT:
      if (cmd->eh_eflags & SCSI_EH_ABORT_SCHEDULED) set_host_byte(&cmd->result, DID_TIME_OUT);
      return SUCCESS;
    case DID_TIME_OUT:
      if (cmd->cmnd && (cmd->cmnd[0] == TEST_UNIT_READY || cmd->cmnd[0] == INQUIRY)) return SUCCESS;
      return FAILED;
    case DID_RESET:
      return SUCCESS;
    case DID_BAD_INTR:
      return FAILED;
    default:
      return FAILED;  // 0x10 and above: not retryable
  }
  if (m != 0) return FAILED;
  switch (s) {
    case SAM_STAT_GOOD:
      if (cmd->cmnd && cmd->cmnd[0] == REPORT_LUNS) scsi_target(sdev)->expecting_lun_change = false;
      scsi_handle_queue_ramp_up(sdev);
      return SUCCESS;
    case SAM_STAT_CHECK_CONDITION: {
      int rtn = scsi_check_sense(cmd);
      return rtn == NEEDS_RETRY ? maybe_retry(cmd) : rtn;
    }
    case SAM_STAT_CONDITION_MET:
    case SAM_STAT_INTERMEDIATE:
    case SAM_STAT_INTERMEDIATE_CONDITION_MET:
    case SAM_STAT_COMMAND_TERMINATED:
    case SAM_STAT_ACA_ACTIVE:
      return SUCCESS;
    case SAM_STAT_BUSY:
      return ADD_TO_MLQUEUE;
    case SAM_STAT_TASK_SET_FULL:
      scsi_handle_queue_full(sdev);
      return ADD_TO_MLQUEUE;
    case SAM_STAT_RESERVATION_CONFLICT:
      goto reservation_conflict;
    case SAM_STAT_TASK_ABORTED:
      return maybe_retry(cmd);
    default:
      return FAILED;
  }
reservation_conflict:
  sdev_printk(KERN_INFO, sdev, "reservation conflict\n");
  set_host_byte(&cmd->result, DID_NEXUS_FAILURE);
  return SUCCESS;
}

// The host bytes that only name the block status are cleared from the
// command's result as well, so a pass-through caller sees the device's
// answer (a CHECK CONDITION) and not a transport failure.
blk_status_t scsi_result_to_block_status(struct scsi_command *cmd, int *result) {
  blk_status_t status;
  switch (host_byte(*result)) {
    case DID_OK:
      // A good status byte alone is not enough: scsi_command_finish sets the driver byte when
      // sense data is present, and a nonzero upper byte makes this an I/O error.
      if (scsi_status_is_good(*result) && (*result & 0xffffff00) == 0) return BLK_STS_OK;
      return BLK_STS_IOERR;
    case DID_TRANSPORT_FAILFAST:
      return BLK_STS_TRANSPORT;
    case DID_TARGET_FAILURE:
      status = BLK_STS_TARGET;
      break;
    case DID_NEXUS_FAILURE:
      status = BLK_STS_NEXUS;
      break;
    case DID_ALLOC_FAILURE:
      status = BLK_STS_NOSPC;
      break;
    case DID_MEDIUM_ERROR:
      status = BLK_STS_MEDIUM;
      break;
    default:
      return BLK_STS_IOERR;
  }
  set_host_byte(result, DID_OK);
  set_host_byte(&cmd->result, DID_OK);
  return status;
}

bool scsi_request_end(struct request *rq, blk_status_t status, unsigned int bytes) {
  struct scsi_command *cmd = blk_mq_rq_to_scmd(rq);
  struct scsi_device *sdev = cmd->device;
  struct request_queue *q = sdev->request_queue;
  // True means that bytes remain, as when 4096 of 8192 are done. Nothing is torn down then, and
  // the caller decides about the rest.
  if (blk_update_request(rq, status, bytes)) return true;
  if (blk_queue_flag_test(q, QUEUE_FLAG_ENTROPY_SOURCE) && rq->disk) add_disk_randomness(rq->disk);
  if (!blk_rq_is_passthrough(rq)) {
    WARN_ON_ONCE(!(cmd->flags & SCMD_INITIALIZED));
    cmd->flags &= ~SCMD_INITIALIZED;
  }
  if (rq->rq_flags & RQF_DONTPREP) {
    struct scsi_driver *drv = blk_rq_is_passthrough(rq) ? nullptr : scsi_cmd_to_driver(cmd);
    if (drv && drv->uninit_command) drv->uninit_command(cmd);
    // Must come before __blk_mq_end_request, after which the command's memory may be reused for
    // another request.
    scsi_free_sgtables(cmd);
  }
  // Ending the request gives up its hold on the queue, so this reference keeps q alive for the
  // rerun.
  blk_get_queue(q);
  __blk_mq_end_request(rq, status);
  scsi_rerun_queue_async(sdev);
  blk_put_queue(q);
  return false;
}

// Prepare the request again: the upper driver builds a fresh command.
static void scsi_mq_requeue_unprepared(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  WARN_ON_ONCE(!(rq->rq_flags & RQF_DONTPREP));
  if (rq->rq_flags & RQF_DONTPREP) {
    // With the flag cleared, the next dispatch builds the command anew, so whatever the old
    // preparation acquired has to be released here.
    rq->rq_flags &= ~RQF_DONTPREP;
    struct scsi_driver *drv = blk_rq_is_passthrough(rq) ? nullptr : scsi_cmd_to_driver(cmd);
    if (drv && drv->uninit_command) drv->uninit_command(cmd);
    scsi_free_sgtables(cmd);
  }
  blk_mq_requeue_request(rq, true);
}

static DEFINE_RATELIMIT_RECORD(io_completion_action_rs, 5 * HZ, 10);

enum class io_action { fail, reprep, retry, delayed_retry };

static void scsi_io_completion_action(struct scsi_command *cmd, int result) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  struct scsi_device *sdev = cmd->device;
  struct scsi_sense_hdr h;
  bool sense_valid = scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &h);
  // Deferred sense reports on an earlier command, so it must not decide the fate of this one.
  bool current = sense_valid && !scsi_sense_is_deferred(&h);
  blk_status_t status = scsi_result_to_block_status(cmd, &result);
  io_action action = io_action::fail;

  if (host_byte(result) == DID_RESET) {
    action = io_action::retry;
  } else if (current) {
    switch (h.sense_key) {
      case UNIT_ATTENTION:
        // On removable media the attention may mean a different medium, so the request fails and
        // the change is recorded. Otherwise the same command can simply be sent again.
        if (sdev->removable) sdev->changed = true;
        else action = io_action::retry;
        break;
      case ILLEGAL_REQUEST:
        if (sdev->use_10_for_rw && h.asc == 0x20 && h.ascq == 0x00 &&
            (cmd->cmnd[0] == READ_10 || cmd->cmnd[0] == WRITE_10)) {
          // With the flag off, preparation can choose the 6-byte form. It also stops a loop:
          // another rejection with ASC 0x20 takes the BLK_STS_TARGET branch below.
          sdev->use_10_for_rw = false;
          action = io_action::reprep;
        } else if (h.asc == 0x10) {
          status = BLK_STS_PROTECTION;
        } else if (h.asc == 0x20 || h.asc == 0x24) {
          status = BLK_STS_TARGET;
        }
        break;
      case ABORTED_COMMAND:
        if (h.asc == 0x10) status = BLK_STS_PROTECTION;
        break;
      case NOT_READY:
        if (h.asc == 0x04) {
          switch (h.ascq) {
            // Conditions that pass with time, such as 0x04 for a format in progress, so a later
            // try can succeed.
            case 0x01: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09:
            case 0x11: case 0x14: case 0x1a: case 0x1b: case 0x1d: case 0x24:
              action = io_action::delayed_retry;
              break;
          }
        }
        break;
      case DATA_PROTECT:
        if ((h.asc == 0x0c && h.ascq == 0x12) || (h.asc == 0x55 && (h.ascq == 0x0e || h.ascq == 0x0f)))
          status = BLK_STS_ZONE_OPEN_RESOURCE;
        break;
      default:
        break;
    }
  }
  unsigned long waited;
  if (action != io_action::fail && command_expired(cmd, &waited)) {
    scmd_printk(KERN_ERR, cmd, "timing out command, waited %lus\n", waited / HZ);
    action = io_action::fail;
  }
  switch (action) {
    case io_action::fail:
      if (!(rq->rq_flags & RQF_QUIET) && __ratelimit(&io_completion_action_rs)) {
        scsi_print_result(cmd, nullptr, FAILED);
        if (driver_byte(result) == DRIVER_SENSE) scsi_print_sense(cmd);
        scsi_print_command(cmd);
      }
      // blk_rq_err_bytes may cover only the leading part of a merged request. If bytes remain
      // after failing that part, control falls through and a new command is prepared for them.
      if (!scsi_request_end(rq, status, blk_rq_err_bytes(rq))) return;
      [[fallthrough]];
    case io_action::reprep:
      scsi_mq_requeue_unprepared(cmd);
      break;
    case io_action::retry:
    case io_action::delayed_retry:
      // Backs the device off before requeueing. RQF_DONTPREP stays set, so the command goes out
      // again as already prepared, with its old result wiped.
      atomic_set(&sdev->device_blocked, sdev->max_device_blocked);
      cmd->result = 0;
      blk_mq_requeue_request(rq, true);
      break;
  }
}

void scsi_complete_io(struct scsi_command *cmd, unsigned int good_bytes) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  // A working copy: zeroing it below forgives the error for the decisions made here, while a
  // pass-through caller still receives cmd->result.
  int result = cmd->result;
  blk_status_t status = BLK_STS_OK;
  if (result) {
    struct scsi_sense_hdr h;
    bool valid = scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &h);
    bool current = valid && !scsi_sense_is_deferred(&h);
    if (blk_rq_is_passthrough(rq)) {
      if (valid) {
        unsigned int len = 8 + cmd->sense_buffer[7];
        cmd->req.sense_len = len < SCSI_SENSE_BUFFERSIZE ? len : SCSI_SENSE_BUFFERSIZE;
      }
      if (current) status = scsi_result_to_block_status(cmd, &result);
    } else if (!rq->data_len && current) {
      // A request without data, such as a flush, has no short byte count to reveal a failure, so
      // its sense must supply the status.
      status = scsi_result_to_block_status(cmd, &result);
    }
    // The device completed the work after recovering, so the error is dropped. ASC 0 with ASCQ
    // 0x1d only returns ATA pass-through information and is not logged.
    if (valid && h.sense_key == RECOVERED_ERROR) {
      if (!(h.asc == 0 && h.ascq == 0x1d) && !(rq->rq_flags & RQF_QUIET)) scsi_print_sense(cmd);
      result = 0;
      status = BLK_STS_OK;
    } else if (status_byte(result) && scsi_status_is_good(result)) {
      result = 0;
      status = BLK_STS_OK;
    }
  }
  if (blk_rq_is_passthrough(rq)) cmd->req.result = cmd->result;
  // Good bytes of a failed data request are completed first: with 4096 of 8192 good, only the
  // remaining 4096 go on to the decisions below.
  if (rq->data_len || status == BLK_STS_OK) {
    if (!scsi_request_end(rq, status, good_bytes)) return;
  }
  if (status != BLK_STS_OK && scsi_command_no_retry(cmd)) {
    if (scsi_request_end(rq, status, blk_rq_err_bytes(rq))) WARN_ONCE(true, "Bytes remaining after failed, no-retry command");
    return;
  }
  if (result == 0) {
    scsi_mq_requeue_unprepared(cmd);
    return;
  }
  scsi_io_completion_action(cmd, result);
}

void scsi_command_finish(struct scsi_command *cmd) {
  struct scsi_device *sdev = cmd->device;
  struct scsi_target *starget = scsi_target(sdev);
  struct scsi_host *host = sdev->host;
  struct request *rq = scsi_cmd_to_rq(cmd);
  scsi_device_unbusy(sdev, cmd);
  if (atomic_read(&host->host_blocked)) atomic_set(&host->host_blocked, 0);
  if (atomic_read(&starget->target_blocked)) atomic_set(&starget->target_blocked, 0);
  if (atomic_read(&sdev->device_blocked)) atomic_set(&sdev->device_blocked, 0);
  // Codes 0x70 to 0x73 cover current and deferred sense in both formats. Marking the driver byte
  // tells later steps that sense is present.
  u8 response_code = cmd->sense_buffer[0] & 0x7f;
  if (response_code >= 0x70 && response_code <= 0x73) set_driver_byte(&cmd->result, DRIVER_SENSE);
  // Pass-through callers read the residual themselves; a filesystem request
  // completes only what its upper driver (or the residual) says arrived.
  unsigned int good = scsi_bufflen(cmd);
  if (!blk_rq_is_passthrough(rq)) {
    struct scsi_driver *drv = scsi_cmd_to_driver(cmd);
    if (drv && drv->done) {
      int done = drv->done(cmd);
      // A driver that returns the full length has found nothing short, so the residual still
      // applies; another value is taken as the good count. For 4096 bytes with a residual of 512,
      // a return of 4096 gives 3584 and a return of 2048 stays 2048.
      if ((unsigned)done == scsi_bufflen(cmd)) good -= scsi_get_resid(cmd);
      else good = done;
    } else {
      good -= scsi_get_resid(cmd);
    }
  }
  scsi_complete_io(cmd, good);
}

void scsi_complete_request(struct request *rq) {
  struct scsi_command *cmd = blk_mq_rq_to_scmd(rq);
  INIT_LIST_HEAD(&cmd->eh_entry);
  atomic_inc(&cmd->device->iodone_cnt);
  if (cmd->result) atomic_inc(&cmd->device->ioerr_cnt);
  int disposition = scsi_command_disposition(cmd);
  unsigned long waited;
  if (disposition != SUCCESS && command_expired(cmd, &waited)) {
    scmd_printk(KERN_ERR, cmd, "timing out command, waited %lus\n", waited / HZ);
    // Out of time, so the command finishes with the error it has instead of being requeued or sent
    // to error handling.
    disposition = SUCCESS;
  }
  switch (disposition) {
    case SUCCESS:
      scsi_command_finish(cmd);
      break;
    case NEEDS_RETRY:
    case ADD_TO_MLQUEUE:
      scsi_requeue_command(cmd, SCSI_MLQUEUE_DEVICE_BUSY);
      break;
    default:
      // The request is not ended on this path; its outcome is left to error handling.
      scsi_error_queue_command(cmd);
      break;
  }
}
