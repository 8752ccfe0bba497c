// bsg: a character device per request queue ("bsg/<name>") that carries
// command requests described by the 160-byte version-4 header.  Two
// flavours share the node code through a small operation table: SCSI
// device queues carry SCSI commands as SG_IO does, and the queues of the
// bsg job library (nolvo/bsg_lib.h) hand transport requests to a driver.
#pragma once

#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct device;
struct file_ops;
struct request;
struct request_queue;

#define BSG_PROTOCOL_SCSI 0
#define BSG_SUB_PROTOCOL_SCSI_CMD 0
#define BSG_SUB_PROTOCOL_SCSI_TRANSPORT 2
#define BSG_FLAG_Q_AT_TAIL 0x10u  // v4_flags: queue at the tail (default: at the head)
#define BSG_MAX_DEVS 32768
#define BSG_REPLY_BYTES 96        // the reply buffer of every job

// ioctls of the node beside SG_IO and the generic SCSI queries.
#define SG_GET_COMMAND_Q 0x2270
#define SG_SET_COMMAND_Q 0x2271

// The version-4 header (user interface: addresses and lengths are numbers).
struct sg_io_v4 {
  s32 magic;          // 'Q'
  u32 proto;          // BSG_PROTOCOL_*
  u32 subproto;       // BSG_SUB_PROTOCOL_*
  u32 req_len;
  u64 req_buf;
  u64 req_tag;
  u32 req_attr;
  u32 req_prio;
  u32 req_extra;
  u32 resp_cap;
  u64 resp_buf;
  u32 out_vec_count;
  u32 out_len;
  u32 in_vec_count;
  u32 in_len;
  u64 out_buf;
  u64 in_buf;
  u32 timeout_ms;
  u32 v4_flags;
  u64 user_cookie;
  u32 in_spare;
  u32 drv_status;     // out
  u32 xport_status;   // out
  u32 dev_status;     // out
  u32 retry_wait;
  u32 info_flags;     // out: 1 when a status is non-zero
  u32 duration_ms;
  u32 resp_written;   // out
  s32 in_residual;    // out
  s32 out_residual;   // out
  u64 gen_tag;
  u32 out_spare;
  u32 pad;
};
static_assert(sizeof(struct sg_io_v4) == 160);
static_assert(__builtin_offsetof(struct sg_io_v4, resp_buf) == 48);
static_assert(__builtin_offsetof(struct sg_io_v4, out_buf) == 72);
static_assert(__builtin_offsetof(struct sg_io_v4, timeout_ms) == 88);
static_assert(__builtin_offsetof(struct sg_io_v4, drv_status) == 108);
static_assert(__builtin_offsetof(struct sg_io_v4, resp_written) == 132);
static_assert(__builtin_offsetof(struct sg_io_v4, gen_tag) == 144);

// A flavour's operations, in slot order.
struct bsg_flavour_ops {
  int (*check_proto)(struct sg_io_v4 *hdr);
  int (*fill_hdr)(struct request *rq, struct sg_io_v4 *hdr, unsigned int mode);
  int (*complete_rq)(struct request *rq, struct sg_io_v4 *hdr);
  void (*free_rq)(struct request *rq);
};

// Registers a node named `name` under `parent` for a multi-queue queue (a
// queue without the multi-queue layer: 0, nothing done).  0 or an error.
int bsg_queue_register(struct request_queue *q, struct device *parent, const char *name,
                       const struct bsg_flavour_ops *ops);
// The SCSI flavour on a queue that carries SCSI commands, named after the parent.
int bsg_scsi_register_queue(struct request_queue *q, struct device *parent);
void bsg_unregister_queue(struct request_queue *q);

// Runs the version-4 header at the user address `arg` on the queue (what
// SG_IO on the node does), with the opener's mode (BDEV_MODE_* bits).
int bsg_v4_run(struct request_queue *q, unsigned int mode, void __user *arg);
// The major of the nodes (valid after start-up), and their file operations.
unsigned int bsg_node_major(void);
extern const struct file_ops bsg_node_fops;
