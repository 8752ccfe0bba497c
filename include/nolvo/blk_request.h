// Block requests: one or more merged bios on their way to a multi-queue
// driver, and the request services of the block core (completion, cloning,
// segment mapping, merging, time-outs, accounting).
#pragma once

#include "nolvo/blkdev.h"
#include "nolvo/list.h"
#include "nolvo/rbtree.h"

struct disk_part;
struct gendisk;
struct scatterlist;

// rq_flags bits.
#define RQF_SORTED (1u << 0)
#define RQF_STARTED (1u << 1)
#define RQF_SOFTBARRIER (1u << 3)
#define RQF_FLUSH_SEQ (1u << 4)
#define RQF_MIXED_MERGE (1u << 5)
#define RQF_MQ_INFLIGHT (1u << 6)
#define RQF_DONTPREP (1u << 7)
#define RQF_QUIET (1u << 11)
#define RQF_ELVPRIV (1u << 12)
#define RQF_IO_STAT (1u << 13)
#define RQF_PM (1u << 15)
#define RQF_STATS (1u << 17)
#define RQF_SPECIAL_PAYLOAD (1u << 18)
#define RQF_MQ_POLL_SLEPT (1u << 20)
#define RQF_TIMED_OUT (1u << 21)
// The mask is the OR of four bits, 0x4001a in all, so testing rq_flags against it with & gives
// non-zero as soon as one of them is set.
#define RQF_NOMERGE_FLAGS (RQF_STARTED | RQF_SOFTBARRIER | RQF_FLUSH_SEQ | RQF_SPECIAL_PAYLOAD)

typedef void (*rq_end_io_fn)(struct request *rq, blk_status_t status);

// The three unions below keep the struct small by overlaying fields that must not be in use at the
// same time. Writing one member of a union destroys the other, so a request has to be off the one
// list or tree before the sharing member is filled in.
struct request {
  struct request_queue *queue;
  struct sw_queue *sw_queue;
  struct hctx *hctx;
  // Holds the operation together with its modifier flags. Compare operations through req_op(),
  // since a direct comparison of this word fails as soon as a flag is set.
  u32 op_flags;
  u32 rq_flags;
  s32 tag;
  s32 sched_tag;
  // Counted in bytes, while sector and stats_sectors count sectors; blk_rq_sectors() converts.
  u32 data_len;
  u64 sector;
  struct bio *bio;
  // The last bio of the chain that begins at bio. Both ends have to change together when the chain
  // does, or an append would link to the wrong bio.
  struct bio *bio_tail;
  struct list_head queue_link;
  // Linking a request on done_link overwrites hash_link, so it must have left the hash by then;
  // unhashing it later would follow list pointers as hash pointers.
  union {
    struct hlist_node hash_link;
    struct list_head done_link;  // on the CPU's completion list
  };
  // A request that carries special_vec cannot be in the sort tree at the same time, because the
  // vector lies over the tree node.
  union {
    struct rb_tree_node sort_node;
    struct bio_vec special_vec;
  };
  // Scheduler data and flush state share this space, so a request that runs through the flush
  // sequence has no room for elv data.
  union {
    struct {
      void *icq;
      void *priv[2];
    } elv;
    struct {
      unsigned int seq;
      struct list_head list;
      rq_end_io_fn saved_end_io;
    } flush;
  };
  struct gendisk *disk;
  struct disk_part *part;
  u64 start_time_ns;
  u64 io_start_time_ns;
  // Sixteen bits hold at most 65535 sectors, just under 32 MiB with 512-byte sectors; a larger
  // count would be cut off.
  u16 stats_sectors;
  u16 nr_phys_segments;
  u16 write_hint;
  u16 ioprio;
  s32 state;
  atomic_t refcount;
  u32 timeout;
  unsigned long deadline;
  u64 completion_area;
  rq_end_io_fn end_io;
  // The callback type takes just the request and a status, so an end_io handler finds any context
  // of its own through this pointer.
  void *end_io_data;
};

static inline unsigned int req_op(const struct request *rq) { return op_of(rq->op_flags); }
// The shift rounds down: with 512-byte sectors 4096 bytes give 8, and a 100-byte transfer gives 0,
// so a result of 0 does not prove that there is no data.
static inline unsigned int blk_rq_sectors(const struct request *rq) { return rq->data_len >> SECTOR_SHIFT; }
static inline u64 blk_rq_pos(const struct request *rq) { return rq->sector; }
static inline bool blk_rq_is_passthrough(const struct request *rq) { return op_is_passthrough(req_op(rq)); }
// The operation is tested first, so the limit matters for discards alone. A cap of 0 or 1 gives
// false and a cap of 2 gives true, since joining separate ranges needs room for at least two in
// one command. The request's queue must be set.
static inline bool blk_discard_mergable(const struct request *rq) {
  return req_op(rq) == REQ_OP_DISCARD && rq->queue->limits.discard_segments_cap > 1;
}
// The bytes of the current single-page segment of a bio.
unsigned int bio_current_bytes(const struct bio *bio);
// A request without a bio yields 0 here, which keeps the null pointer from reaching
// bio_current_bytes().
static inline unsigned int blk_rq_cur_bytes(const struct request *rq) {
  return rq->bio ? bio_current_bytes(rq->bio) : 0;
}

// Appends a bio to a request's chain.
void blk_rq_bio_append(struct request *rq, struct bio *bio);

// ---- completion and request services ----------------------------------------------------------

bool blk_update_request(struct request *rq, blk_status_t error, unsigned int nr_bytes);
void blk_rq_init(struct request_queue *q, struct request *rq);
unsigned int blk_rq_err_bytes(const struct request *rq);
void blk_steal_bios(struct bio_fifo *list, struct request *rq);
typedef int (*bio_ctor_fn)(struct bio *clone, struct bio *src, void *data);
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
                      bio_ctor_fn bio_ctr, void *data);
void blk_rq_unprep_clone(struct request *rq);
blk_status_t blk_insert_cloned_request(struct request_queue *q, struct request *rq);
void blk_dump_rq_flags(struct request *rq, const char *msg);
struct request *blk_get_request(struct request_queue *q, unsigned int op, unsigned int flags);
void blk_put_request(struct request *rq);

// ---- accounting of requests -------------------------------------------------------------------------

void request_io_start_count(struct request *rq);
void request_io_done_count(struct request *rq, u64 now_ns);

// ---- segments and merging ------------------------------------------------------------------------------

enum elv_merge : int { ELEVATOR_NO_MERGE = 0, ELEVATOR_FRONT_MERGE = 1, ELEVATOR_BACK_MERGE = 2, ELEVATOR_DISCARD_MERGE = 3 };
// Zero means success here but "no merge" in elv_merge above, so compare with the named values: a
// plain truth test would take BIO_MERGE_NONE and BIO_MERGE_FAILED for a merge.
enum bio_merge_status : int { BIO_MERGE_OK = 0, BIO_MERGE_NONE = 1, BIO_MERGE_FAILED = 2 };

unsigned int request_count_segments(struct request *rq);
bool rq_mergeable(const struct request *rq);
bool bio_mergeable(const struct bio *bio);
bool request_bio_merge_ok(struct request *rq, struct bio *bio);
// The back-merge test alone: true when the bio with nr_segs segments may
// follow the request's last (else the request stops merging).
bool request_back_merge_fits(struct request *rq, struct bio *bio, unsigned int nr_segs);
enum elv_merge bio_merge_position(struct request *rq, struct bio *bio);
enum bio_merge_status bio_merge_attempt(struct request_queue *q, struct request *rq, struct bio *bio,
                                        unsigned int nr_segs, bool sched_allow_merge);
enum bio_merge_status bio_discard_merge(struct request_queue *q, struct request *rq, struct bio *bio);
bool blk_bio_list_merge(struct request_queue *q, struct list_head *list, struct bio *bio, unsigned int nr_segs);
bool plug_merge_attempt(struct request_queue *q, struct bio *bio, unsigned int nr_segs,
                        struct request **same_queue_rq);
bool blk_mq_sched_try_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs,
                            struct request **merged_request);
bool request_pair_merge(struct request_queue *q, struct request *rq, struct request *next);
int __blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist,
                    struct scatterlist **last_sg);
// The cursor starts out null and is dropped on return. A caller that needs the last entry used,
// for instance to add to the list, has to call __blk_rq_map_sg() with its own pointer.
static inline int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist) {
  struct scatterlist *last = nullptr;
  return __blk_rq_map_sg(q, rq, sglist, &last);
}
void request_timer_add(struct request *rq);
unsigned long request_timeout_cap(unsigned long expiry);
void blk_abort_request(struct request *rq);

// The scheduler's merge glue (a queue without a scheduler has only its merge hint).
enum elv_merge sched_merge_kind(struct request_queue *q, struct request **req, struct bio *bio);
// The type tells which end of the request has moved. For a request of 8 sectors at 100, an
// 8-sector front merge lowers the start to 92, while a back merge keeps the start at 100 and moves
// the end from 108 to 116.
void sched_merged_request(struct request_queue *q, struct request *rq, enum elv_merge type);
void sched_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
struct request *sched_next_request(struct request_queue *q, struct request *rq);
struct request *sched_prev_request(struct request_queue *q, struct request *rq);
