// The bsg job library: a transport driver's own multi-queue request queue
// with a bsg node of the transport flavour.  Each request is a job: the
// request bytes copied in, the data mapped into scatter-gather lists (a
// bidirectional job carries its incoming data on a second request), a
// reply buffer per request slot, and a reference count whose last drop
// ends the request.
#include "nolvo/bsg_lib.h"
#include "nolvo/bsg.h"
#include "nolvo/jiffies.h"
#include "nolvo/blk_scsi_ioctl.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/memblock.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

// The tag set of a job queue and the driver's functions.
struct bsg_job_queue_set {
  // Embedded, so that set_of can get from a queue's tag set back to this record. The record must
  // therefore live as long as the tag set.
  struct tag_set tags;
  bsg_job_fn job_fn;
  // May be null; bsg_timeout then answers BLK_EH_DONE by itself.
  bsg_timeout_fn timeout_fn;
};

// Valid only for queues made by bsg_setup_queue, whose tag set sits inside a bsg_job_queue_set.
struct bsg_job_queue_set *set_of(struct request_queue *q) {
  return container_of(q->tag_set, struct bsg_job_queue_set, tags);
}

bool user_ptr(u64 v, void __user **p) {
  if (v >> 32) return false;
  *p = (void __user *)(unsigned long)v;
  return true;
}

// ---- the transport flavour ------------------------------------------------------------------------------

int transport_check_proto(struct sg_io_v4 *hdr) {
  if (hdr->proto != BSG_PROTOCOL_SCSI || hdr->subproto != BSG_SUB_PROTOCOL_SCSI_TRANSPORT) return -EINVAL;
  // Transport requests are not checked command by command as SCSI ones are, so the capability is
  // required before a request is even allocated.
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  return 0;
}

// Copies the request bytes and, for a bidirectional job, maps the incoming data on a second
// request. On failure it frees what it took, since bsg_v4_run calls free_rq only after this has
// succeeded.
int transport_fill_hdr(struct request *rq, struct sg_io_v4 *hdr, unsigned int mode) {
  struct bsg_job *job = bsg_job_of(rq);
  void __user *src;
  if (!user_ptr(hdr->req_buf, &src)) return -EFAULT;
  // No allocation holds more; the copy would only warn about the size.
  if (hdr->req_len > (u32)INT_MAX) return -ENOMEM;
  void *copy = memdup_user(src, hdr->req_len);
  if (IS_ERR(copy)) return (int)PTR_ERR(copy);
  job->cmd_copy = copy;
  job->cmd_copy_len = hdr->req_len;
  job->in_request = nullptr;
  job->in_bio = nullptr;
  // With at most one direction in use, bsg_v4_run maps the data on the main request and no second
  // one is needed.
  if (!hdr->out_len || !hdr->in_len) return 0;
  struct request *in = blk_get_request(rq->queue, REQ_OP_SCSI_IN, 0);
  int err;
  void __user *in_buf;
  if (IS_ERR(in)) {
    err = (int)PTR_ERR(in);
    goto free_copy;
  }
  err = user_ptr(hdr->in_buf, &in_buf) ? blk_rq_map_user(rq->queue, in, nullptr, in_buf, hdr->in_len, GFP_KERNEL)
                                       : -EFAULT;
  if (err) {
    blk_put_request(in);
    goto free_copy;
  }
  job->in_request = in;
  // Kept apart from the request, so that transport_free_rq can unmap from the original head of the
  // bio list.
  job->in_bio = in->bio;
  return 0;
free_copy:
  kfree(job->cmd_copy);
  job->cmd_copy = nullptr;
  return err;
}

int transport_complete_rq(struct request *rq, struct sg_io_v4 *hdr) {
  struct bsg_job *job = bsg_job_of(rq);
  int ret = 0;
  // A negative status is split like any other: -5 is 0xfffffffb and gives 0xfb, 0xff and 0xff. The
  // caller doesn't see these, because bsg_v4_run skips writing the header back when an error is
  // returned.
  u32 word = (u32)job->status;
  hdr->dev_status = word & 0xff;
  hdr->xport_status = (word >> 16) & 0xff;
  hdr->drv_status = (word >> 24) & 0xff;
  hdr->info_flags = (hdr->dev_status || hdr->xport_status || hdr->drv_status) ? 1 : 0;
  hdr->resp_written = 0;
  // A failed job answers with its error alone, the reply's first word.
  if (job->status < 0) {
    // The reply is still copied out on this path, though the header is not, so up to four bytes of
    // it reach the caller's buffer.
    job->reply_bytes = sizeof(u32);
    ret = job->status;
  }
  if (job->reply_bytes && hdr->resp_buf) {
    unsigned int len = min(hdr->resp_cap, job->reply_bytes);
    void __user *resp;
    if (!user_ptr(hdr->resp_buf, &resp) || _copy_to_user(resp, job->reply_buf, len))
      ret = -EFAULT;
    else
      hdr->resp_written = len;
  }
  hdr->out_residual = 0;
  hdr->in_residual = 0;
  if (job->in_request) {
    // Guards the unsigned subtraction below. A payload of 4096 bytes with 1000 received leaves a
    // residual of 3096; a larger received count would wrap, so it is warned about and the residual
    // stays 0.
    if (job->in_received > job->in_payload.bytes)
      WARN_ONCE(1, "bsg: more data received than the job's incoming payload\n");
    else
      hdr->in_residual = (s32)(job->in_payload.bytes - job->in_received);
  }
  return ret;
}

// Runs in the submitter after the request has finished, or after a failed mapping of the main
// data. The second request's pages are unmapped before that request is put.
void transport_free_rq(struct request *rq) {
  struct bsg_job *job = bsg_job_of(rq);
  if (job->in_request) {
    blk_rq_unmap_user(job->in_bio);
    blk_put_request(job->in_request);
    job->in_request = nullptr;
    job->in_bio = nullptr;
  }
  kfree(job->cmd_copy);
  job->cmd_copy = nullptr;
}

const struct bsg_flavour_ops transport_flavour = {
    .check_proto = transport_check_proto,
    .fill_hdr = transport_fill_hdr,
    .complete_rq = transport_complete_rq,
    .free_rq = transport_free_rq,
};

// ---- jobs ----------------------------------------------------------------------------------------------

// A request's data as a scatter-gather list of its segment count.
int map_payload(struct request *rq, struct bsg_buffer *buf) {
  // Cleared first, so that a request without data or a failed allocation leaves a null list that
  // release_payloads can take.
  buf->seg_count = 0;
  buf->bytes = 0;
  buf->segs = nullptr;
  if (!rq->nr_phys_segments) return 0;
  buf->segs = (struct scatterlist *)kcalloc(rq->nr_phys_segments, sizeof(struct scatterlist), GFP_KERNEL);
  if (!buf->segs) return -ENOMEM;
  sg_init_table(buf->segs, rq->nr_phys_segments);
  buf->seg_count = blk_rq_map_sg(rq->queue, rq, buf->segs);
  buf->bytes = rq->data_len;
  return 0;
}

// Clearing the pointers makes a repeated call harmless, and a null list is fine for kfree.
void release_payloads(struct bsg_job *job) {
  kfree(job->out_payload.segs);
  kfree(job->in_payload.segs);
  job->out_payload.segs = nullptr;
  job->in_payload.segs = nullptr;
}

// Fills the job of a starting request: false when memory ran out (the job's status says so).
bool prepare_job(struct device *dev, struct request *rq) {
  struct bsg_job *job = bsg_job_of(rq);
  job->timeout_ticks = rq->timeout;
  if (map_payload(rq, &job->out_payload)) goto failed;
  if (job->in_request && map_payload(job->in_request, &job->in_payload)) {
    release_payloads(job);
    goto failed;
  }
  // The device reference is taken only after both mappings worked, so a failed prepare_job leaves
  // nothing for bsg_queue_rq to drop.
  job->owner_dev = dev;
  get_device(dev);
  refcount_set(&job->refs, 1);
  return true;
failed:
  job->status = -ENOMEM;
  return false;
}

// The last reference: the device reference, the lists, and the request's end.
void job_teardown(struct bsg_job *job) {
  // The order matters: ending the request wakes the submitter, which may release it, and the job
  // lives in the request's own memory. Nothing may touch the job after that call.
  put_device(job->owner_dev);
  release_payloads(job);
  blk_mq_end_request(bsg_job_request(job), BLK_STS_OK);
}

blk_status_t bsg_queue_rq(struct hctx *hctx, const struct mq_queue_data *bd) {
  struct request_queue *q = hctx->queue;
  auto *dev = (struct device *)q->queuedata;
  struct request *rq = bd->rq;
  struct bsg_job *job = bsg_job_of(rq);
  blk_mq_start_request(rq);
  // A reference for this function alone, besides the one prepare_job takes for the job. The driver
  // may finish the job before job_fn returns, and that drops the job's reference.
  if (!get_device(dev)) return BLK_STS_IOERR;
  blk_status_t sts = BLK_STS_IOERR;
  if (prepare_job(dev, rq)) {
    // Once the driver has accepted the job it may already be finished and gone, so the success
    // branch does not look at it again.
    int ret = set_of(q)->job_fn(job);
    if (!ret) {
      sts = BLK_STS_OK;
    } else {
      // The driver did not take the job: the dispatcher ends the request,
      // so the job's own references go here, and the error is its status.
      if (!job->status) job->status = ret < 0 ? ret : -EIO;
      put_device(job->owner_dev);
      release_payloads(job);
    }
  }
  put_device(dev);
  return sts;
}

int bsg_timeout(struct request *rq, bool reserved) {
  struct bsg_job_queue_set *set = set_of(rq->queue);
  return set->timeout_fn ? set->timeout_fn(rq) : BLK_EH_DONE;
}

// Drops the reference set by prepare_job when the request completes. If the driver holds another
// from bsg_job_get, the request ends only at the matching bsg_job_put.
void bsg_finish(struct request *rq) { bsg_job_put(bsg_job_of(rq)); }

// Allocates the reply buffer once for each request slot; it is reused by every job in that slot
// until bsg_exit_request frees it.
int bsg_init_request(struct tag_set *set, struct request *rq, unsigned int hctx_index, unsigned int node) {
  struct bsg_job *job = bsg_job_of(rq);
  job->reply_buf = kzalloc(BSG_REPLY_BYTES, GFP_KERNEL);
  return job->reply_buf ? 0 : -ENOMEM;
}

void bsg_exit_request(struct tag_set *set, struct request *rq, unsigned int hctx_index) {
  struct bsg_job *job = bsg_job_of(rq);
  kfree(job->reply_buf);
  job->reply_buf = nullptr;
}

// Resets the job before each use of the slot. The reply buffer pointer is carried over the memset,
// which would otherwise leak it, and the driver's data starts right behind the job.
void bsg_initialize_rq(struct request *rq) {
  struct bsg_job *job = bsg_job_of(rq);
  void *reply = job->reply_buf;
  memset(job, 0, sizeof(*job));
  job->reply_buf = reply;
  job->reply_bytes = BSG_REPLY_BYTES;
  job->driver_data = job + 1;
}

const struct mq_ops bsg_mq_ops = {
    .queue_rq = bsg_queue_rq,
    .timeout = bsg_timeout,
    .finish = bsg_finish,
    .init_request = bsg_init_request,
    .exit_request = bsg_exit_request,
    .initialize_rq_fn = bsg_initialize_rq,
};

} // namespace

void bsg_job_done(struct bsg_job *job, int status, unsigned int received) {
  // The results are stored before completion, because completing can drop the last reference and
  // wake the submitter.
  job->status = status;
  job->in_received = received;
  blk_mq_complete_request(bsg_job_request(job));
}
EXPORT_SYMBOL_GPL(bsg_job_done);

// Returns false once the count has reached zero, so a job being torn down can't be revived; the
// caller must check.
bool bsg_job_get(struct bsg_job *job) { return refcount_inc_not_zero(&job->refs); }
EXPORT_SYMBOL_GPL(bsg_job_get);

void bsg_job_put(struct bsg_job *job) {
  if (refcount_dec_and_test(&job->refs)) job_teardown(job);
}
EXPORT_SYMBOL_GPL(bsg_job_put);

struct request_queue *bsg_setup_queue(struct device *dev, const char *name, bsg_job_fn job_fn,
                                      bsg_timeout_fn timeout_fn, int driver_data_size) {
  auto *set = (struct bsg_job_queue_set *)kzalloc(sizeof(struct bsg_job_queue_set), GFP_KERNEL);
  if (!set) return (struct request_queue *)ERR_PTR(-ENOMEM);
  set->job_fn = job_fn;
  set->timeout_fn = timeout_fn;
  struct tag_set *tags = &set->tags;
  tags->ops = &bsg_mq_ops;
  tags->nr_hw_queues = 1;
  tags->queue_depth = 128;
  tags->numa_node = NUMA_NO_NODE;
  // Every request slot has room for the job followed by the driver's own data, which driver_data
  // points to.
  tags->cmd_size = sizeof(struct bsg_job) + (unsigned int)driver_data_size;
  // Blocking is declared because bsg_queue_rq allocates with GFP_KERNEL and so may sleep.
  tags->flags = BLK_MQ_F_NO_SCHED | BLK_MQ_F_BLOCKING;
  int ret = blk_mq_alloc_tag_set(tags);
  if (ret) {
    kfree(set);
    return (struct request_queue *)ERR_PTR(ret);
  }
  struct request_queue *q = blk_mq_init_queue(tags);
  if (IS_ERR(q)) {
    blk_mq_free_tag_set(tags);
    kfree(set);
    return q;
  }
  // Set before registration: once the node exists a command can arrive, and bsg_queue_rq reads the
  // device from here.
  q->queuedata = dev;
  blk_queue_rq_timeout(q, BLK_DEFAULT_SG_TIMEOUT);
  ret = bsg_queue_register(q, dev, name, &transport_flavour);
  if (ret) {
    printk(KERN_ERR "%s: bsg interface failed to initialize - register queue\n", dev_name(dev));
    // Undone in reverse order: the queue uses the tag set, and the tag set lies inside the record
    // freed last.
    blk_cleanup_queue(q);
    blk_mq_free_tag_set(tags);
    kfree(set);
    return (struct request_queue *)ERR_PTR(ret);
  }
  return q;
}
EXPORT_SYMBOL_GPL(bsg_setup_queue);

void bsg_remove_queue(struct request_queue *q) {
  if (!q) return;
  // Looked up first, while the queue is still there to lead to it. The node goes next, so no new
  // opens arrive, then the queue, and the memory under it last.
  struct bsg_job_queue_set *set = set_of(q);
  bsg_unregister_queue(q);
  blk_cleanup_queue(q);
  blk_mq_free_tag_set(&set->tags);
  kfree(set);
}
EXPORT_SYMBOL_GPL(bsg_remove_queue);
