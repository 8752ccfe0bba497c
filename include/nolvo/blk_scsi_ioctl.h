// The generic SCSI command ioctls of a queue that carries SCSI commands:
// SG_IO and its header, the legacy send-command request, the optical
// packet and tray commands, and the command filter for unprivileged
// openers.
#pragma once

#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct bdev;
struct gendisk;
struct request;
struct request_queue;
struct scsi_request;

#define SG_IO 0x2285
#define SG_GET_VERSION_NUM 0x2282
#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SG_GET_RESERVED_SIZE 0x2272
#define SG_SET_RESERVED_SIZE 0x2275
#define SG_EMULATED_HOST 0x2203
#define CDROM_SEND_PACKET 0x5393
#define CDROMCLOSETRAY 0x5319
#define CDROMEJECT 0x5309

#define SG_DXFER_NONE (-1)
#define SG_DXFER_TO_DEV (-2)
#define SG_DXFER_FROM_DEV (-3)
#define SG_DXFER_TO_FROM_DEV (-4)
#define SG_DXFER_UNKNOWN (-5)
#define SG_FLAG_Q_AT_HEAD 0x20
#define SG_INFO_CHECK 0x1

#define BLK_DEFAULT_SG_TIMEOUT (60 * HZ)
#define BLK_MIN_SG_TIMEOUT (7 * HZ)

struct sg_io_hdr {
  s32 interface_id;
  s32 dxfer_direction;
  u8 cmd_len;
  u8 mx_sb_len;
  u16 iovec_count;
  u32 dxfer_len;
  u32 dxferp;
  u32 cmdp;
  u32 sbp;
  u32 timeout;
  u32 flags;
  s32 pack_id;
  u32 usr_ptr;
  u8 status;
  u8 masked_status;
  u8 msg_status;
  u8 sb_len_wr;
  u16 host_status;
  u16 driver_status;
  s32 resid;
  u32 duration;
  u32 info;
};
static_assert(sizeof(struct sg_io_hdr) == 64);

struct cdrom_generic_command {
  u8 cmd[12];
  u32 buffer;
  u32 buflen;
  s32 stat;
  u32 sense;
  u8 data_direction;
  s32 quiet;
  s32 timeout;
  u32 reserved;
};
static_assert(sizeof(struct cdrom_generic_command) == 44);
#define CGC_DATA_UNKNOWN 0
#define CGC_DATA_WRITE 1
#define CGC_DATA_READ 2
#define CGC_DATA_NONE 3

// The pass-through command record at the head of a SCSI queue's request payload.
static inline struct scsi_request *scsi_req(struct request *rq);
void scsi_req_init(struct scsi_request *req);
// Releases the command bytes of a record when they are not its inline buffer.
void passthru_cmd_free_buf(struct scsi_request *req);
// The 64-byte header from and to user memory: 0 or -EFAULT.
int get_sg_io_hdr(struct sg_io_hdr *hdr, const void __user *argp);
int put_sg_io_hdr(const struct sg_io_hdr *hdr, void __user *argp);
int blk_verify_command(const unsigned char *cmd, unsigned int mode);
int scsi_verify_blk_ioctl(struct bdev *bdev, unsigned int cmd);
int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *disk, unsigned int mode, unsigned int cmd,
                   void __user *arg);
int scsi_cmd_blk_ioctl(struct bdev *bdev, unsigned int mode, unsigned int cmd, void __user *arg);
int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, unsigned int mode, void __user *sic);
int sgio_run(struct request_queue *q, struct gendisk *disk, struct sg_io_hdr *hdr, unsigned int mode);

#include "nolvo/blk_mq.h"
static inline struct scsi_request *scsi_req(struct request *rq) { return (struct scsi_request *)blk_mq_rq_to_pdu(rq); }
