// The generic SCSI command ioctls of a queue that carries SCSI commands:
// SG_IO, the legacy send-command request, the optical packet and tray
// commands, the small queries of the generic interface, and the filter of
// commands an opener without the raw-I/O capability may send.
#include "nolvo/blk_scsi_ioctl.h"
#include "nolvo/bdev.h"
#include "nolvo/blk_mq.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/scsi.h"
#include "nolvo/scsi_ioctl.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"

namespace {

// Turns user requests into SCSI passthrough requests on a queue, runs them to completion and
// reports the outcome. scsi_cmd_blk_ioctl first applies the partition check, then scsi_cmd_ioctl
// either answers from the queue's settings or passes a command on. SG_IO and the optical packet
// request meet in sgio_run, the second after being rewritten as an SG_IO header; the legacy
// request has its own path in sg_scsi_ioctl. Both paths copy the command into the request before
// blk_verify_command looks at it, and that check relies on the bitmaps filled at start-up.
constexpr int sg_version_num = 30527;

// Operation codes an opener without the raw-I/O capability may send.
struct cmd_filter {
  unsigned long read_ok[256 / (8 * sizeof(unsigned long))];
  unsigned long write_ok[256 / (8 * sizeof(unsigned long))];
};
struct cmd_filter filter;

constexpr unsigned char read_safe[] = {
    0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
    0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
    0x88, 0x8f, 0x95, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe};
constexpr unsigned char write_safe[] = {0x04, 0x0a, 0x0d, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x41,
                                        0x4c, 0x53, 0x54, 0x55, 0x58, 0x5b, 0x5d, 0x8a, 0x93, 0x94, 0xa1,
                                        0xa2, 0xa3, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea};

int __init cmd_filter_start_up(void) {
  for (unsigned char c : read_safe) __set_bit(c, filter.read_ok);
  for (unsigned char c : write_safe) __set_bit(c, filter.write_ok);
  return 0;
}

// Command length by the top three bits of the opcode: 0x28 >> 5 is 1, giving 10 bytes, and 0x88 >>
// 5 is 4, giving 16.
constexpr unsigned char cdb_size_by_group[8] = {6, 10, 10, 12, 16, 12, 10, 10};

unsigned int queue_sg_timeout(struct request_queue *q) { return q->sg_timeout; }

// The cap of 0x3fffff sectors keeps the byte count within a signed int, which is how the reserved
// size is handed to the user: 0x3fffff << 9 is 2147483136, just under 2^31.
unsigned long max_sg_bytes(struct request_queue *q) {
  return (unsigned long)min(q->limits.sectors_cap, 0x3fffffu) << 9;
}

int put_int(void __user *p, int v) { return _copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 0; }

int get_int(void __user *p, int *v) { return _copy_from_user(v, p, sizeof(*v)) ? -EFAULT : 0; }

// The command bytes of the request, longer than the inline buffer when asked.
int set_cdb_buffer(struct scsi_request *req, unsigned int len) {
  if (len > sizeof(req->__cmd)) {
    req->cmd = (unsigned char *)kzalloc(len, GFP_KERNEL);
    if (!req->cmd) {
      req->cmd = req->__cmd;
      return -ENOMEM;
    }
  }
  return 0;
}

// The tray commands: START STOP UNIT with byte 4 = data.
int send_start_stop(struct request_queue *q, struct gendisk *disk, unsigned char data) {
  struct request *rq = blk_get_request(q, REQ_OP_SCSI_OUT, 0);
  if (IS_ERR(rq)) return PTR_ERR(rq);
  struct scsi_request *req = scsi_req(rq);
  rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
  memset(req->cmd, 0, 6);
  req->cmd[0] = 0x1b;
  req->cmd[4] = data;
  req->cmd_len = 6;
  blk_execute_rq(q, disk, rq, false);
  int err = req->result ? -EIO : 0;
  blk_put_request(rq);
  return err;
}

int cd_send_packet(struct request_queue *q, struct gendisk *disk, unsigned int mode, void __user *arg) {
  struct cdrom_generic_command cgc;
  if (_copy_from_user(&cgc, arg, sizeof(cgc))) return -EFAULT;
  cgc.timeout = (s32)clock_t_to_jiffies((unsigned long)cgc.timeout);
  // The zeroed fields matter: an iovec_count of 0 makes sgio_run take dxferp as one plain buffer,
  // and empty flags mean the request is not queued at the head.
  struct sg_io_hdr hdr = {};
  hdr.interface_id = 'S';
  hdr.cmd_len = sizeof(cgc.cmd);
  hdr.dxfer_len = cgc.buflen;
  switch (cgc.data_direction) {
    case CGC_DATA_UNKNOWN: hdr.dxfer_direction = SG_DXFER_UNKNOWN; break;
    case CGC_DATA_WRITE: hdr.dxfer_direction = SG_DXFER_TO_DEV; break;
    case CGC_DATA_READ: hdr.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case CGC_DATA_NONE: hdr.dxfer_direction = SG_DXFER_NONE; break;
    default: return -EINVAL;
  }
  hdr.dxferp = cgc.buffer;
  if (cgc.sense) {
    hdr.sbp = cgc.sense;
    hdr.mx_sb_len = 64;
  }
  hdr.timeout = jiffies_to_msecs((unsigned long)cgc.timeout);
  hdr.cmdp = (u32)(unsigned long)arg;  // the command bytes are the record's first field
  int err = sgio_run(q, disk, &hdr, mode);
  if (err == -EFAULT) return err;
  // A device status ends the call with -EIO before the record is written back; sgio_run has by
  // then copied out any sense bytes.
  if (hdr.status) return -EIO;
  cgc.stat = err;
  cgc.buflen = (u32)hdr.resid;
  if (_copy_to_user(arg, &cgc, sizeof(cgc))) return -EFAULT;
  return err;
}

} // namespace

core_initcall(cmd_filter_start_up);

void scsi_req_init(struct scsi_request *req) {
  memset(req->__cmd, 0, sizeof(req->__cmd));
  req->cmd = req->__cmd;
  req->cmd_len = sizeof(req->__cmd);
  req->sense_len = 0;
}

void passthru_cmd_free_buf(struct scsi_request *req) {
  // A pointer other than the inline array marks a buffer from set_cdb_buffer. Resetting it
  // afterwards makes a second call harmless.
  if (req->cmd != req->__cmd) kfree(req->cmd);
  req->cmd = req->__cmd;
}

int get_sg_io_hdr(struct sg_io_hdr *hdr, const void __user *argp) {
  return _copy_from_user(hdr, argp, sizeof(*hdr)) ? -EFAULT : 0;
}

int put_sg_io_hdr(const struct sg_io_hdr *hdr, void __user *argp) {
  return _copy_to_user(argp, hdr, sizeof(*hdr)) ? -EFAULT : 0;
}

// Only the first command byte decides. For a caller without the capability, 0x28 passes in any
// mode, while 0x2a, listed just in write_safe, needs BDEV_MODE_WRITE and otherwise gives -EPERM.
int blk_verify_command(const unsigned char *cmd, unsigned int mode) {
  if (capable(CAP_SYS_RAWIO)) return 0;
  if (test_bit(cmd[0], filter.read_ok)) return 0;
  if (test_bit(cmd[0], filter.write_ok) && (mode & BDEV_MODE_WRITE)) return 0;
  return -EPERM;
}

// Runs one SG_IO header to completion. A return of 0 means the command was carried through, not
// that the device accepted it: a device failure is left in the status fields, while negative
// values stand for failed checks, allocations, copies or mappings.
int sgio_run(struct request_queue *q, struct gendisk *disk, struct sg_io_hdr *hdr, unsigned int mode) {
  if (hdr->interface_id != 'S') return -EINVAL;
  if (hdr->dxfer_len > (q->limits.hw_sectors_cap << 9)) return -EIO;
  // With no data the direction field is not examined and the request stays an IN operation.
  unsigned int op = REQ_OP_SCSI_IN;
  if (hdr->dxfer_len) {
    switch (hdr->dxfer_direction) {
      case SG_DXFER_TO_DEV: op = REQ_OP_SCSI_OUT; break;
      case SG_DXFER_FROM_DEV:
      case SG_DXFER_TO_FROM_DEV: op = REQ_OP_SCSI_IN; break;
      default: return -EINVAL;
    }
  }
  struct request *rq = blk_get_request(q, op, 0);
  if (IS_ERR(rq)) return PTR_ERR(rq);
  struct scsi_request *req = scsi_req(rq);
  int ret = set_cdb_buffer(req, hdr->cmd_len);
  // Declared ahead of the first goto, because C++ forbids a jump past an initialised variable into
  // its scope; the braces further down enclose r and uret for the same reason.
  struct bio *bio = nullptr;
  u64 start;
  if (ret) goto out_put;
  ret = -EFAULT;
  // The command is copied into kernel memory first, so the bytes checked are the same bytes that
  // are sent.
  if (_copy_from_user(req->cmd, (void __user *)(unsigned long)hdr->cmdp, hdr->cmd_len)) goto out_free;
  ret = -EPERM;
  if (blk_verify_command(req->cmd, mode)) goto out_free;
  req->cmd_len = hdr->cmd_len;
  rq->timeout = __msecs_to_jiffies(hdr->timeout);
  // A header timeout of 0 falls back to the queue's setting, and a queue setting of 0 to the
  // default; the minimum applies to whichever was chosen.
  if (!rq->timeout) rq->timeout = queue_sg_timeout(q);
  if (!rq->timeout) rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
  if (rq->timeout < BLK_MIN_SG_TIMEOUT) rq->timeout = BLK_MIN_SG_TIMEOUT;
  if (hdr->iovec_count) {
    struct iovec *iov = nullptr;
    struct iov_iter i;
    ssize_t n = import_iovec(op == REQ_OP_SCSI_OUT ? WRITE : READ, (const struct iovec *)(unsigned long)hdr->dxferp,
                             hdr->iovec_count, 0, &iov, &i);
    if (n < 0) {
      ret = (int)n;
      goto out_free;
    }
    iov_iter_truncate(&i, hdr->dxfer_len);
    ret = blk_rq_map_user_iov(q, rq, nullptr, &i, GFP_KERNEL);
    kfree(iov);
  } else if (hdr->dxfer_len) {
    ret = blk_rq_map_user(q, rq, nullptr, (void *)(unsigned long)hdr->dxferp, hdr->dxfer_len, GFP_KERNEL);
  } else {
    ret = 0;
  }
  if (ret) goto out_free;
  // Kept from before execution, so that unmapping starts from the bio the mapping attached,
  // whatever rq->bio holds afterwards.
  bio = rq->bio;
  req->retries = 0;
  start = jiffies;
  blk_execute_rq(q, disk, rq, hdr->flags & SG_FLAG_Q_AT_HEAD);
  hdr->duration = jiffies_to_msecs(jiffies - start);
  {
    // The status word: SCSI status, message, host and driver bytes.
    int r = req->result;
    // For r = 0x08000002 status is 2, masked_status 1, driver_status 8 and the other two 0, so
    // info becomes SG_INFO_CHECK.
    hdr->status = (u8)(r & 0xff);
    hdr->masked_status = (u8)((r >> 1) & 0x7f);
    hdr->msg_status = (u8)((r >> 8) & 0xff);
    hdr->host_status = (u16)((r >> 16) & 0xff);
    hdr->driver_status = (u16)((r >> 24) & 0xff);
    hdr->info = (hdr->masked_status || hdr->host_status || hdr->driver_status) ? SG_INFO_CHECK : 0;
    hdr->resid = (s32)req->resid_len;
    hdr->sb_len_wr = 0;
    ret = 0;
    if (req->sense_len && hdr->sbp) {
      unsigned int len = min((unsigned int)hdr->mx_sb_len, req->sense_len);
      if (_copy_to_user((void __user *)(unsigned long)hdr->sbp, req->sense, len))
        ret = -EFAULT;
      else
        hdr->sb_len_wr = (u8)len;
    }
    // Unmapping runs even when the sense copy failed, or the user mapping would be left behind;
    // the earlier error is the one returned.
    int uret = bio ? blk_rq_unmap_user(bio) : 0;
    if (!ret) ret = uret;
  }
out_free:
  // The command buffer goes first, since req is reached through the request that is released next.
  passthru_cmd_free_buf(req);
out_put:
  blk_put_request(rq);
  return ret;
}

// The user record holds in_len at byte 0, out_len at byte 4, the command at byte 8 and the
// outgoing data right behind the command. Reply data or sense bytes overwrite the record from byte
// 8. A nonzero device status is returned as a positive number.
int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, unsigned int mode, void __user *sic) {
  if (!sic) return -EINVAL;
  auto *u = (unsigned char __user *)sic;
  unsigned int in_len, out_len;
  unsigned char opcode;
  if (_copy_from_user(&in_len, u, 4) || _copy_from_user(&out_len, u + 4, 4)) return -EFAULT;
  if (in_len > PAGE_SIZE || out_len > PAGE_SIZE) return -EINVAL;
  if (_copy_from_user(&opcode, u + 8, 1)) return -EFAULT;
  unsigned int bytes = max(in_len, out_len);
  char *buffer = nullptr;
  if (bytes) {
    // Zeroed because out_len bytes are copied back after success even if the device delivered
    // fewer.
    buffer = (char *)kzalloc(bytes, q->bounce_alloc_flags | GFP_USER | __GFP_NOWARN);
    if (!buffer) return -ENOMEM;
  }
  struct request *rq = blk_get_request(q, in_len ? REQ_OP_SCSI_OUT : REQ_OP_SCSI_IN, 0);
  if (IS_ERR(rq)) {
    kfree(buffer);
    return PTR_ERR(rq);
  }
  struct scsi_request *req = scsi_req(rq);
  unsigned int cmdlen = cdb_size_by_group[opcode >> 5];
  int err = -EFAULT;
  req->cmd_len = (u16)cmdlen;
  if (_copy_from_user(req->cmd, u + 8, cmdlen)) goto out;
  if (in_len && _copy_from_user(buffer, u + 8 + cmdlen, in_len)) goto out;
  err = blk_verify_command(req->cmd, mode);
  if (err) goto out;
  req->retries = 5;
  switch (opcode) {
    case 0x04:  // FORMAT UNIT
    case 0x1d:  // SEND DIAGNOSTIC
      rq->timeout = 2 * 60 * 60 * HZ;
      req->retries = 1;
      break;
    case 0x37:  // READ DEFECT DATA
      rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
      req->retries = 1;
      break;
    case 0xa5:  // MOVE MEDIUM
    case 0xb8:  // READ ELEMENT STATUS
      rq->timeout = 5 * 60 * HZ;
      break;
    default:
      rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
      break;
  }
  if (bytes && blk_rq_map_kern(q, rq, buffer, bytes, GFP_NOIO)) {
    err = DRIVER_ERROR << 24;
    goto out;
  }
  blk_execute_rq(q, disk, rq, false);
  err = req->result & 0xff;
  if (err) {
    if (req->sense_len && req->sense) {
      unsigned int n = min(req->sense_len, 16u);
      if (_copy_to_user(u + 8, req->sense, n)) err = -EFAULT;
    }
  } else if (out_len && _copy_to_user(u + 8, buffer, out_len)) {
    err = -EFAULT;
  }
out:
  blk_put_request(rq);
  kfree(buffer);
  return err;
}

int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *disk, unsigned int mode, unsigned int cmd,
                   void __user *arg) {
  if (!q) return -ENXIO;
  switch (cmd) {
    case SG_GET_VERSION_NUM: return put_int(arg, sg_version_num);
    case SCSI_IOCTL_GET_IDLUN: return put_int(arg, 0);
    case SCSI_IOCTL_GET_BUS_NUMBER: return put_int(arg, 0);
    case SG_SET_TIMEOUT: {
      int v;
      if (get_int(arg, &v)) return -EFAULT;
      // Clock ticks from the user are stored as jiffies, the unit rq->timeout takes;
      // SG_GET_TIMEOUT converts back and hands the value over as the ioctl's result, not through
      // arg.
      q->sg_timeout = (unsigned int)clock_t_to_jiffies((unsigned long)v);
      return 0;
    }
    case SG_GET_TIMEOUT: return (int)jiffies_to_clock_t((long)q->sg_timeout);
    case SG_GET_RESERVED_SIZE:
      return put_int(arg, (int)min((unsigned long)q->sg_reserved_size, max_sg_bytes(q)));
    case SG_SET_RESERVED_SIZE: {
      int v;
      if (get_int(arg, &v)) return -EFAULT;
      // Without this test the cast would turn -1 into a huge value, which would be cut to the
      // maximum and accepted.
      if (v < 0) return -EINVAL;
      q->sg_reserved_size = (unsigned int)min((unsigned long)v, max_sg_bytes(q));
      return 0;
    }
    case SG_EMULATED_HOST: return put_int(arg, 1);
    case SG_IO: {
      struct sg_io_hdr hdr;
      if (get_sg_io_hdr(&hdr, arg)) return -EFAULT;
      int err = sgio_run(q, disk, &hdr, mode);
      if (err == -EFAULT) return err;
      if (put_sg_io_hdr(&hdr, arg)) return -EFAULT;
      return err;
    }
    case CDROM_SEND_PACKET: return cd_send_packet(q, disk, mode, arg);
    case SCSI_IOCTL_SEND_COMMAND:
      printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
             current_task->comm);
      if (!arg) return -EINVAL;
      return sg_scsi_ioctl(q, disk, mode, arg);
    case CDROMCLOSETRAY: return send_start_stop(q, disk, 0x03);
    case CDROMEJECT: return send_start_stop(q, disk, 0x02);
    default: return -ENOTTY;
  }
}

// Partition 0 is the whole disk and needs no capability here. Any other partition needs
// CAP_SYS_RAWIO, since the command goes to the disk's queue and is not confined to the partition.
int scsi_verify_blk_ioctl(struct bdev *bdev, unsigned int cmd) {
  if (bdev && bdev->bd_part_number == 0) return 0;
  if (capable(CAP_SYS_RAWIO)) return 0;
  return -ENOIOCTLCMD;
}

int scsi_cmd_blk_ioctl(struct bdev *bdev, unsigned int mode, unsigned int cmd, void __user *arg) {
  int err = scsi_verify_blk_ioctl(bdev, cmd);
  if (err < 0) return err;
  return scsi_cmd_ioctl(bdev->bd_gendisk->queue, bdev->bd_gendisk, mode, cmd, arg);
}
