// The block layer's queues: the request queue with its limits and flags,
// the block status codes, bio submission, task plugs, request completion,
// splitting and merging, I/O accounting.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/bio.h"
#include "nolvo/compiler.h"
#include "nolvo/kobject.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/percpu-refcount.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rbtree.h"
#include "nolvo/spinlock.h"
#include "nolvo/blk-stat.h"
#include "nolvo/timer.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

struct bdev;
struct bdi;
struct disk_part;
struct gendisk;
struct hctx;
struct request;
struct scatterlist;
struct seq_file;
struct sw_queue;
struct swq_container;
struct tag_set;
struct task_struct;

// ---- block status ------------------------------------------------------------------------------

typedef u8 blk_status_t;
enum : blk_status_t {
  BLK_STS_OK = 0,
  BLK_STS_NOTSUPP = 1,
  BLK_STS_TIMEOUT = 2,
  BLK_STS_NOSPC = 3,
  BLK_STS_TRANSPORT = 4,
  BLK_STS_TARGET = 5,
  BLK_STS_NEXUS = 6,
  BLK_STS_MEDIUM = 7,
  BLK_STS_PROTECTION = 8,
  BLK_STS_RESOURCE = 9,
  BLK_STS_IOERR = 10,
  BLK_STS_DM_REQUEUE = 11,
  BLK_STS_AGAIN = 12,
  BLK_STS_DEV_RESOURCE = 13,
  BLK_STS_ZONE_RESOURCE = 14,
  BLK_STS_ZONE_OPEN_RESOURCE = 15,
  BLK_STS_ZONE_ACTIVE_RESOURCE = 16,
};
#define BLK_STS_LAST 16

int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int errno_value);
// The status's name in error reports ("" for success, "<null>" for a row without one).
const char *blk_status_name(blk_status_t status);
const char *blk_op_str(unsigned int op);

// ---- limits ---------------------------------------------------------------------------------------

enum blk_zoned_model : u8 { BLK_ZONED_NONE = 0, BLK_ZONED_HA = 1, BLK_ZONED_HM = 2 };

struct io_limits {
  unsigned long highest_direct_pfn;
  unsigned long boundary_mask;
  unsigned long gap_mask;
  u32 hw_sectors_cap;
  u32 dev_sectors_cap;
  u32 chunk_len;
  u32 sectors_cap;
  u32 segment_bytes_cap;
  u32 phys_block;
  u32 logical_block;
  u32 align_offset;
  u32 min_io;
  u32 opt_io;
  u32 discard_sectors_cap;
  u32 hw_discard_sectors_cap;
  u32 write_same_sectors_cap;
  u32 write_zeroes_sectors_cap;
  u32 zone_append_sectors_cap;
  u32 discard_grain;
  u32 discard_offset;
  u16 segments_cap;
  u16 integrity_segments_cap;
  u16 discard_segments_cap;
  u8 misaligned_flag;
  u8 discard_misaligned_flag;
  u8 partial_stripe_costly;
  enum blk_zoned_model zone_model;
};

// ---- the queue ------------------------------------------------------------------------------------

// Queue flags (bits of request_queue::flags).
enum queue_flag_bit : unsigned int {
  QUEUE_FLAG_DYING = 1,
  QUEUE_FLAG_MERGES_OFF = 3,
  QUEUE_FLAG_SAME_CPU_COMPLETE = 4,
  QUEUE_FLAG_SOLID_STATE = 6,
  QUEUE_FLAG_COUNT_IO = 7,
  QUEUE_FLAG_CAN_DISCARD = 8,
  QUEUE_FLAG_EXT_MERGES_OFF = 9,
  QUEUE_FLAG_ENTROPY_SOURCE = 10,
  QUEUE_FLAG_CAN_SECURE_ERASE = 11,
  QUEUE_FLAG_SAME_CPU_FORCE = 12,
  QUEUE_FLAG_DEAD = 13,
  QUEUE_FLAG_INIT_DONE = 14,
  QUEUE_FLAG_STABLE_PAGES = 15,
  QUEUE_FLAG_CAN_POLL = 16,
  QUEUE_FLAG_VOLATILE_CACHE = 17,
  QUEUE_FLAG_HAS_FUA = 18,
  QUEUE_FLAG_DAX_CAPABLE = 19,
  QUEUE_FLAG_STATS = 20,
  QUEUE_FLAG_POLL_STATS_ON = 21,
  QUEUE_FLAG_REGISTERED = 22,
  QUEUE_FLAG_SCSI_PASSTHROUGH = 23,  // the queue carries SCSI commands
  QUEUE_FLAG_QUIESCED = 24,
  QUEUE_FLAG_HCTX_ACTIVE = 28,
  QUEUE_FLAG_NOWAIT_CAPABLE = 29,
};

struct mq_queue_data {
  struct request *rq;
  bool last;
};

// A multi-queue driver's operations, in slot order.
struct mq_ops {
  blk_status_t (*queue_rq)(struct hctx *hctx, const struct mq_queue_data *bd);
  void (*commit_rqs)(struct hctx *hctx);
  bool (*get_budget)(struct request_queue *q);
  void (*put_budget)(struct request_queue *q);
  int (*timeout)(struct request *rq, bool reserved);  // 0 done, 1 reset the timer
  int (*poll)(struct hctx *hctx);
  void (*finish)(struct request *rq);
  int (*init_hctx)(struct hctx *hctx, void *data, unsigned int index);
  void (*exit_hctx)(struct hctx *hctx, unsigned int index);
  int (*init_request)(struct tag_set *set, struct request *rq, unsigned int hctx_index, unsigned int node);
  void (*exit_request)(struct tag_set *set, struct request *rq, unsigned int hctx_index);
  void (*initialize_rq_fn)(struct request *rq);
  void (*cleanup_rq)(struct request *rq);
  bool (*busy)(struct request_queue *q);
  int (*map_queues)(struct tag_set *set);
  void (*show_rq)(struct seq_file *seq, struct request *rq);
};

struct throttle_queue_state;
struct stat_callback;
struct bsg_flavour_ops;

// A queue's bsg node (nolvo/bsg.h).
struct bsg_class_device {
  struct device *class_dev;  // none while not registered
  int minor;
  struct request_queue *queue;
  const struct bsg_flavour_ops *ops;
};
struct request_queue {
  struct request *merge_hint;
  void *io_sched;
  struct percpu_ref usage;
  void *stat_windows;
  void *qos_chain;
  const struct mq_ops *driver_ops;  // none for a bio-based driver's queue
  struct bdi *bdi;
  unsigned long flags;              // QUEUE_FLAG_* bits
  atomic_t pm_only_count;
  int id;
  gfp_t bounce_alloc_flags;
  struct kobject kobj;
  unsigned int nr_requests;
  unsigned int dma_pad_mask;
  unsigned int dma_align_mask;
  unsigned int rq_timeout;
  int poll_delay_ns;
  struct stat_callback *poll_cb;     // the poll statistics window
  struct stat_sample poll_stat[16];  // the published means of its buckets
  struct wheel_timer timeout_timer;
  struct work_item timeout_work;
  struct io_limits limits;
  unsigned int required_sched_features;
  int node;
  struct mutex debugfs_lock;
  struct mutex sysfs_lock;
  struct mutex sysfs_dir_lock;
  int freeze_depth;
  struct wait_queue_head freeze_wait;
  struct mutex freeze_lock;
  struct tag_set *tag_set;
  struct bio_set split_set;
  void *debugfs_dir;
  struct list_head icq_list;        // I/O context links of this queue
  unsigned int mq_queue_depth;
  bool mq_sysfs_registered;          // the "mq" directories exist
  struct rcu_entry rcu_head;
  // The multi-queue layer's part.
  void *queuedata;                   // the driver's
  struct sw_queue *queue_ctx;        // the CPU's staging queue
  struct swq_container *mq_kobj;     // owns the staging-queue area
  struct hctx **queue_hw_ctx;
  unsigned int nr_hw_queues;
  unsigned int hctx_slots;           // size of queue_hw_ctx
  struct list_head unused_hctx_list; // retired hardware queues
  struct list_head tag_set_list;     // on the tag set's queue list
  struct list_head requeue_list;
  struct delayed_work_item requeue_work;
  unsigned int sg_reserved_size;
  unsigned int sg_timeout;           // the pass-through timeout in ticks (0: the default)
  atomic_t nr_active_shared;         // requests on driver tags when one bitmap serves every hardware queue
  // The block control group's part.
  spinlock_t queue_lock;             // taken with interrupts disabled
  struct blkg *root_blkg;            // the root control group's group
  struct list_head blkg_list;        // every group of the queue, newest first
  unsigned long blkcg_pols;          // active policies, one bit per policy id
  struct throttle_queue_state *td;   // the throttling policy's state
  struct bsg_class_device bsg_dev;
};

static inline bool blk_queue_flag_test(const struct request_queue *q, unsigned int bit) {
  return q->flags & (1ul << bit);
}
void blk_queue_flag_set(unsigned int bit, struct request_queue *q);
void blk_queue_flag_clear(unsigned int bit, struct request_queue *q);
bool blk_queue_flag_test_and_set(unsigned int bit, struct request_queue *q);
static inline bool blk_queue_dying(const struct request_queue *q) { return blk_queue_flag_test(q, QUEUE_FLAG_DYING); }
static inline bool queue_is_mq(const struct request_queue *q) { return q->driver_ops != nullptr; }
static inline unsigned int queue_logical_block_size(const struct request_queue *q) {
  return q && q->limits.logical_block ? q->limits.logical_block : 512;
}

extern struct workqueue *kblockd_workqueue;

struct request_queue *blk_alloc_queue(int node);
bool blk_get_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);
void blk_set_queue_dying(struct request_queue *q);
void blk_cleanup_queue(struct request_queue *q);
void blk_sync_queue(struct request_queue *q);
#define BLK_MQ_REQ_NOWAIT 0x1u
#define BLK_MQ_REQ_RESERVED 0x2u
#define BLK_MQ_REQ_PM 0x4u
int blk_queue_wait_enter(struct request_queue *q, unsigned int flags);
void blk_queue_drop_usage(struct request_queue *q);
void blk_set_pm_only(struct request_queue *q);
void blk_clear_pm_only(struct request_queue *q);
bool kblockd_schedule_work(struct work_item *work);
bool kblockd_mod_delayed_work_on(int cpu, struct delayed_work_item *dwork, unsigned long delay);
bool blk_lld_busy(struct request_queue *q);
// Queue registration with its disk, and the freeze that lets a queue drain.
int blk_register_queue(struct gendisk *disk);
void queue_sysfs_unregister(struct gendisk *disk);
void blk_freeze_queue_start(struct request_queue *q);
void blk_mq_freeze_queue_wait(struct request_queue *q);
void blk_mq_freeze_queue(struct request_queue *q);
void blk_mq_unfreeze_queue(struct request_queue *q);
// A usage reference without waiting: false once the count is dead and zero.
bool blk_queue_try_usage(struct request_queue *q);

// Submission: never fails to the caller; refused bios complete with a status.
#define BLK_QC_T_NONE 0xffffffffu
typedef u32 blk_qc_t;
blk_qc_t submit_bio(struct bio *bio);
blk_qc_t submit_bio_noacct(struct bio *bio);
void blk_io_schedule(void);

// ---- limits setters ---------------------------------------------------------------------------------

extern unsigned long blk_max_low_pfn;
extern unsigned long blk_max_pfn;

void blk_set_default_limits(struct io_limits *lim);
void blk_set_stacking_limits(struct io_limits *lim);
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout);
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max);
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max);
void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_required_elevator_features(struct request_queue *q, unsigned int features);
void blk_limits_io_opt(struct io_limits *limits, unsigned int opt);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max);
void blk_queue_max_zone_append_sectors(struct request_queue *q, unsigned int max);
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset);
void blk_limits_io_min(struct io_limits *limits, unsigned int min);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_update_readahead(struct request_queue *q);
void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
struct device;
bool blk_queue_can_use_dma_map_merging(struct request_queue *q, struct device *dev);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_set_zoned(struct gendisk *disk, int model);
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua);
void blk_set_queue_depth(struct request_queue *q, unsigned int depth);
int blk_stack_limits(struct io_limits *t, struct io_limits *b, u64 start);
void disk_stack_limits(struct gendisk *disk, struct bdev *bdev, u64 offset);

// ---- plugging -------------------------------------------------------------------------------------

struct task_plug {
  struct list_head mq_list;   // plugged requests
  struct list_head cb_list;   // unplug callbacks
  unsigned short rq_count;
  bool multiple_queues;
  bool nowait;
};

struct unplug_callback;
typedef void (*unplug_fn)(struct unplug_callback *cb, bool from_schedule);
struct unplug_callback {
  struct list_head list;
  unplug_fn callback;
  void *data;
};

void blk_start_plug(struct task_plug *plug);
void blk_finish_plug(struct task_plug *plug);
void blk_plug_flush_pending(struct task_plug *plug, bool from_schedule);
struct unplug_callback *blk_check_plugged(unplug_fn fn, void *data, int size);
// Flushes the current task's plug before it sleeps.
void blk_flush_plug_from_sleep(struct task_struct *tsk);
static inline bool plug_has_pending(const struct task_plug *plug) {
  return plug && (!list_empty(&plug->mq_list) || !list_empty(&plug->cb_list));
}
// Requests on a plug: the batch rule (flush at 32 requests, 64 with
// several queues, or after a request of 128 KiB) and the plain append.
#define BLK_MAX_REQUEST_COUNT 32
#define BLK_PLUG_FLUSH_SIZE (128u * 1024)
void plug_add_request(struct task_plug *plug, struct request *rq);
void plug_add_request_batched(struct task_plug *plug, struct request *rq);
void plug_flush_requests(struct task_plug *plug, bool from_schedule);

// ---- I/O accounting --------------------------------------------------------------------------------

unsigned long disk_start_io_acct(struct gendisk *disk, unsigned int sectors, unsigned int op);
void disk_end_io_acct(struct gendisk *disk, unsigned int op, unsigned long start_time);
unsigned long part_start_io_acct(struct gendisk *disk, struct disk_part **part, struct bio *bio);
void part_end_io_acct(struct disk_part *part, struct bio *bio, unsigned long start_time);
// The statistics group of an operation: 0 read, 1 write, 2 discard, 3 flush.
unsigned int op_stat_group(unsigned int op);

// ---- splitting, segments, merging ---------------------------------------------------------------------

void blk_queue_split(struct bio **bio);
void bio_split_for_queue(struct bio **bio, unsigned int *nr_segs);
unsigned int request_sector_limit(struct request_queue *q, u32 op_flags, u64 sector);

extern unsigned long timeout_round_mask;

// ---- zeroing and discard ------------------------------------------------------------------------------

// Flags of blkdev_issue_zeroout: keep the blocks allocated; no fall-back to writing zero pages.
#define BLKDEV_ZERO_NOUNMAP 0x1u
#define BLKDEV_ZERO_NOFALLBACK 0x2u
int blkdev_issue_zeroout(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned int flags);
// Flag of blkdev_issue_discard: a secure erase instead of a discard.
#define BLKDEV_DISCARD_SECURE 0x1ul
int blkdev_issue_discard(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned long flags);
// The same leaving the chain's last bio in *biop for the caller to submit.
int __blkdev_issue_discard(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned long flags,
                           struct bio **biop);
int __blkdev_issue_zeroout(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, struct bio **biop,
                           unsigned int flags);
int blkdev_issue_write_same(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, struct page *page);
// A new bio from fs_bio_set; the previous one, if any, chained to it and submitted.
struct bio *bio_chain_next(struct bio *prev, unsigned int nr_vecs, gfp_t gfp);
