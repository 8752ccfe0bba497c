// The bsg job library: a transport driver (an iSCSI or SAS transport class)
// gets a multi-queue request queue of its own with a bsg node, whose
// requests reach the driver's job function as jobs carrying the request
// bytes, the data as scatter-gather lists and a reply buffer.
#pragma once

#include "nolvo/blk_mq.h"
#include "nolvo/refcount.h"

struct device;
struct scatterlist;

// One direction of a job's data.
struct bsg_buffer {
  u32 bytes;
  int seg_count;
  struct scatterlist *segs;
};

// The payload of every request of a job queue, followed by the driver's data.
struct bsg_job {
  struct device *owner_dev;  // the transport's device (one reference)
  refcount_t refs;
  unsigned int timeout_ticks;
  void *cmd_copy;            // the request bytes
  u32 cmd_copy_len;
  void *reply_buf;           // BSG_REPLY_BYTES, allocated once per request slot
  u32 reply_bytes;           // BSG_REPLY_BYTES at each start
  struct bsg_buffer out_payload;
  struct bsg_buffer in_payload;
  int status;                // the driver's result: a negative error or a status word
  u32 in_received;           // bytes the driver received
  struct request *in_request;  // the incoming data of a bidirectional job
  struct bio *in_bio;
  void *driver_data;         // the driver's data right after the job
};

typedef int (*bsg_job_fn)(struct bsg_job *job);
// A request's time-out: BLK_EH_DONE or BLK_EH_RESET_TIMER.
typedef int (*bsg_timeout_fn)(struct request *rq);

// A job queue for `dev` with a node named `name`; the queue or an error pointer.
struct request_queue *bsg_setup_queue(struct device *dev, const char *name, bsg_job_fn job_fn,
                                      bsg_timeout_fn timeout_fn, int driver_data_size);
// Unregisters the node and removes the queue with its tag set (null: nothing).
void bsg_remove_queue(struct request_queue *q);
// Stores the driver's result and received length and completes the job's request.
void bsg_job_done(struct bsg_job *job, int status, unsigned int received);
// A reference unless the count is 0: whether it was taken.
bool bsg_job_get(struct bsg_job *job);
// Drops a reference; the last ends the request.
void bsg_job_put(struct bsg_job *job);
static inline struct bsg_job *bsg_job_of(struct request *rq) { return (struct bsg_job *)blk_mq_rq_to_pdu(rq); }
static inline struct request *bsg_job_request(struct bsg_job *job) { return blk_mq_rq_from_pdu(job); }
