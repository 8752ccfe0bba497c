// Request services of the block core: completing a request's bytes bio by
// bio, initialising, cloning, stealing bios, inserting clones, reports.
#include "nolvo/blk_mq.h"
#include "nolvo/blk_request.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/iocontext.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "blk_internal.h"

namespace {

// Finishes a request by taking completed bytes off the front of its bio chain, and builds, moves
// and drops such chains. The chain runs from rq->bio to rq->bio_tail through list_next, and
// rq->bio alone tells whether it is empty, because the tail may be left behind. For a clone,
// blk_rq_prep_clone fills a request with copies of another's bios, blk_insert_cloned_request
// checks it against the target queue's limits and issues it, and blk_rq_unprep_clone drops the
// copies. Error lines share this record, which lets 10 through in 5 seconds.
DEFINE_RATELIMIT_RECORD(req_error_ratelimit, 5 * HZ, 10);

void print_req_error(struct request *rq, blk_status_t status, const char *caller) {
  if (!___ratelimit(&req_error_ratelimit, "print_req_error")) return;
  printk(KERN_ERR "%s: %s error, dev %s, sector %llu op 0x%x:(%s) flags 0x%x phys_seg %u prio class %u\n", caller,
         blk_status_name(status), rq->disk ? rq->disk->name : "?", (unsigned long long)blk_rq_pos(rq), req_op(rq),
         blk_op_str(req_op(rq)), rq->op_flags & ~REQ_OP_MASK, rq->nr_phys_segments, IOPRIO_PRIO_CLASS(rq->ioprio));
}

// The completed part of one bio of the request.
void req_bio_endio(struct request *rq, struct bio *bio, unsigned int nbytes, blk_status_t status) {
  // Success is not written, so an error from an earlier part of the bio survives a later part that
  // went well.
  if (status) bio->status = status;
  if (rq->rq_flags & RQF_QUIET) bio_set_flag(bio, BIO_QUIET);
  bio_advance(bio, nbytes);
  if (req_op(rq) == REQ_OP_ZONE_APPEND && status == BLK_STS_OK) {
    // A zone append completes whole, at the place the data went.
    if (bio->cursor.bytes_left)
      bio->status = BLK_STS_IOERR;
    else
      bio->cursor.sector = rq->sector;
  }
  // A bio ends when its last byte is consumed. In a flush sequence the request keeps its bios
  // un-ended, since they are still needed afterwards.
  if (!bio->cursor.bytes_left && !(rq->rq_flags & RQF_FLUSH_SEQ)) bio_endio(bio);
}

void account_completion(struct request *rq, unsigned int bytes) {
  if (!rq->part || !rq->disk || !(rq->rq_flags & RQF_IO_STAT)) return;
  unsigned int g = op_stat_group(req_op(rq));
  rq->part->stats.sectors[g] += bytes >> SECTOR_SHIFT;
  // Bytes on a numbered partition count twice, for the partition and for the whole disk; a part
  // with number 0 adds to its own figures alone.
  if (rq->part->number) rq->disk->whole.stats.sectors[g] += bytes >> SECTOR_SHIFT;
}

} // namespace

// Returns true while the request still has bios to finish. With two bios of 4096 bytes and
// nr_bytes 6144, the first bio ends, the second advances by 2048, sector grows by 12, data_len
// drops to 2048 and the result is true.
bool blk_update_request(struct request *rq, blk_status_t error, unsigned int nr_bytes) {
  WARN_ON_ONCE(error > BLK_STS_LAST);
  if (!rq->bio) return false;
  if (unlikely(error && !blk_rq_is_passthrough(rq) && !(rq->rq_flags & RQF_QUIET)))
    print_req_error(rq, error, "blk_update_request");
  account_completion(rq, nr_bytes);

  unsigned int total = 0;
  // A bio with nothing left (an empty flush, a data step already done)
  // completes as well.
  while (rq->bio && (nr_bytes || !rq->bio->cursor.bytes_left)) {
    struct bio *bio = rq->bio;
    unsigned int n = min(bio->cursor.bytes_left, nr_bytes);
    // The bio is unlinked before req_bio_endio, which may hand it back to its owner; after that
    // its list_next must not be read.
    if (nr_bytes >= bio->cursor.bytes_left) rq->bio = bio->list_next;
    bio_clear_flag(bio, BIO_TRACE_COMPLETION);
    req_bio_endio(rq, bio, n, error);
    total += n;
    nr_bytes -= n;
  }
  // The last bio stays the tail: flush sequencing gives it back to the request.
  if (!rq->bio) {
    rq->data_len = 0;
    return false;
  }

  rq->data_len -= total;
  // The sector of a passthrough request is left as it was, as it is no position on the disk that
  // moves with the data.
  if (!blk_rq_is_passthrough(rq)) rq->sector += total >> SECTOR_SHIFT;
  // A mixed request takes the fail-fast bits of its new first bio.
  if (rq->rq_flags & RQF_MIXED_MERGE) {
    // blk_rq_err_bytes compares the bios with the request's bits, so these must match the bio now
    // at the front.
    rq->op_flags &= ~REQ_FAILFAST_MASK;
    rq->op_flags |= rq->bio->op_flags & REQ_FAILFAST_MASK;
  }
  if (!(rq->rq_flags & RQF_SPECIAL_PAYLOAD)) {
    // The remaining length can't be less than the current piece of the first bio; if it is, the
    // state is logged and the length raised to that piece.
    if (rq->data_len < blk_rq_cur_bytes(rq)) {
      blk_dump_rq_flags(rq, "request botched");
      rq->data_len = blk_rq_cur_bytes(rq);
    }
    rq->nr_phys_segments = (u16)request_count_segments(rq);
  }
  return true;
}

void blk_rq_init(struct request_queue *q, struct request *rq) {
  // Everything is cleared first, so the values below are the ones that must differ from zero: 0
  // would be a valid sector and a valid tag.
  memset(rq, 0, sizeof(*rq));
  rq->queue = q;
  INIT_LIST_HEAD(&rq->queue_link);
  rq->sector = ~0ull;
  rq->tag = -1;
  rq->sched_tag = -1;
  rq->start_time_ns = (u64)ktime_get();
  rq->part = nullptr;
}

// Whether the chain is empty is judged by rq->bio, not by the tail, because blk_update_request
// leaves the old tail in place when the last bio is done.
void blk_rq_bio_append(struct request *rq, struct bio *bio) {
  bio->list_next = nullptr;
  if (rq->bio)
    rq->bio_tail->list_next = bio;
  else
    rq->bio = bio;
  rq->bio_tail = bio;
}

// Gives the bytes that may be failed together. In a mixed request these are the leading bios
// carrying all the request's fail-fast bits: with bits set on bios of 4096 and 4096 but not on a
// third, the result is 8192.
unsigned int blk_rq_err_bytes(const struct request *rq) {
  if (!(rq->rq_flags & RQF_MIXED_MERGE)) return rq->data_len;
  unsigned int ff = rq->op_flags & REQ_FAILFAST_MASK;
  unsigned int bytes = 0;
  for (struct bio *bio = rq->bio; bio; bio = bio->list_next) {
    if ((bio->op_flags & ff) != ff) break;
    bytes += bio->cursor.bytes_left;
  }
  // A zero result with data left would let a caller fail nothing and make no progress.
  BUG_ON(rq->data_len && !bytes);
  return bytes;
}

// Splices the whole chain onto the list in one step, whatever its length. The request ends up
// without bios or bytes, so a later blk_update_request returns false at once.
void blk_steal_bios(struct bio_fifo *list, struct request *rq) {
  if (rq->bio) {
    if (list->tail)
      list->tail->list_next = rq->bio;
    else
      list->head = rq->bio;
    list->tail = rq->bio_tail;
    rq->bio = nullptr;
    rq->bio_tail = nullptr;
  }
  rq->data_len = 0;
}

void blk_rq_unprep_clone(struct request *rq) {
  struct bio *bio;
  while ((bio = rq->bio)) {
    rq->bio = bio->list_next;
    bio_put(bio);
  }
  rq->bio_tail = nullptr;
}

// The request should start without bios, because the failure path puts whatever hangs on it. Any
// non-zero result of the constructor is reported as -ENOMEM.
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
                      bio_ctor_fn bio_ctr, void *data) {
  if (!bs) bs = &fs_bio_set;
  for (struct bio *src = rq_src->bio; src; src = src->list_next) {
    struct bio *clone = bio_clone_fast(src, gfp_mask, bs);
    if (!clone) goto free_and_out;
    if (bio_ctr && bio_ctr(clone, src, data)) {
      // This clone is not on the chain yet, so blk_rq_unprep_clone would miss it.
      bio_put(clone);
      goto free_and_out;
    }
    blk_rq_bio_append(rq, clone);
  }
  rq->sector = rq_src->sector;
  rq->data_len = rq_src->data_len;
  if (rq_src->rq_flags & RQF_SPECIAL_PAYLOAD) {
    rq->rq_flags |= RQF_SPECIAL_PAYLOAD;
    rq->special_vec = rq_src->special_vec;
  }
  rq->nr_phys_segments = rq_src->nr_phys_segments;
  rq->ioprio = rq_src->ioprio;
  return 0;
free_and_out:
  blk_rq_unprep_clone(rq);
  return -ENOMEM;
}

blk_status_t blk_insert_cloned_request(struct request_queue *q, struct request *rq) {
  unsigned int op = req_op(rq);
  unsigned int limit;
  if (op_is_discard(op))
    limit = min(q->limits.discard_sectors_cap, 8388607u);
  else if (op == REQ_OP_WRITE_SAME)
    limit = q->limits.write_same_sectors_cap;
  else if (op == REQ_OP_WRITE_ZEROES)
    limit = q->limits.write_zeroes_sectors_cap;
  else
    limit = q->limits.sectors_cap;
  if (blk_rq_sectors(rq) > limit) {
    // A limit of zero means the queue doesn't take this operation, which is told apart from a
    // request that is merely too large.
    if (!limit) return BLK_STS_NOTSUPP;
    printk(KERN_ERR "%s: over max size limit. (%u > %u)\n", "blk_cloned_rq_check_limits", blk_rq_sectors(rq),
           limit);
    return BLK_STS_IOERR;
  }
  // The count copied from the source request is replaced before it is held against this queue's
  // cap.
  rq->nr_phys_segments = (u16)request_count_segments(rq);
  if (rq->nr_phys_segments > q->limits.segments_cap) {
    printk(KERN_ERR "%s: over max segments limit. (%hu > %hu)\n", "blk_cloned_rq_check_limits",
           rq->nr_phys_segments, q->limits.segments_cap);
    return BLK_STS_IOERR;
  }
  if (blk_queue_flag_test(q, QUEUE_FLAG_COUNT_IO)) request_io_start_count(rq);
  return mq_issue_request_now(rq, true);
}

void blk_dump_rq_flags(struct request *rq, const char *msg) {
  printk(KERN_INFO "%s: dev %s: flags=%llx\n", msg, rq->disk ? rq->disk->name : "?",
         (unsigned long long)rq->op_flags);
  printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq),
         blk_rq_cur_bytes(rq) >> SECTOR_SHIFT);
  printk(KERN_INFO "  bio %p, biotail %p, len %u\n", rq->bio, rq->bio_tail, rq->data_len);
}

struct request *blk_get_request(struct request_queue *q, unsigned int op, unsigned int flags) {
  WARN_ON_ONCE(op & REQ_NO_WAIT);
  WARN_ON_ONCE(flags & ~(BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_PM));
  struct request *rq = blk_mq_alloc_request(q, op, flags);
  // The driver's hook is optional. A failed allocation comes back as an error pointer, so callers
  // test it with IS_ERR and not for null.
  if (!IS_ERR(rq) && q->driver_ops->initialize_rq_fn) q->driver_ops->initialize_rq_fn(rq);
  return rq;
}

void blk_put_request(struct request *rq) { blk_mq_free_request(rq); }
