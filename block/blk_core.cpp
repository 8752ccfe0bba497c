// Request queues and bio submission: the status and operation tables,
// the queue's life and usage counter, the submission checks and the road
// into bio-based and multi-queue drivers, and "kblockd".
#include "nolvo/blkdev.h"
#include "nolvo/backing-dev.h"
#include "nolvo/debugfs.h"
#include "nolvo/blk_mq.h"
#include "nolvo/bio.h"
#include "nolvo/elevator.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/idr.h"
#include "nolvo/jiffies.h"
#include "nolvo/init.h"
#include "nolvo/iocontext.h"
#include "nolvo/kernel.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/vmstat.h"
#include "nolvo/writeback.h"
#include "blk_internal.h"
#include "blk_throttle.h"

struct workqueue *kblockd_workqueue;

// ---- status and operation tables ----------------------------------------------------------------

namespace {

struct blk_status_row {
  int errno_value;
  const char *name;
};

constexpr blk_status_row blk_errors[BLK_STS_LAST + 1] = {
    {0, ""},
    {-EOPNOTSUPP, "operation not supported"},
    {-ETIMEDOUT, "timeout"},
    {-ENOSPC, "critical space allocation"},
    {-ENOLINK, "recoverable transport"},
    {-EREMOTEIO, "critical target"},
    {-EBADE, "critical nexus"},
    {-ENODATA, "critical medium"},
    {-EILSEQ, "protection"},
    {-ENOMEM, "kernel resource"},
    {-EIO, "I/O"},
    {-EREMCHG, "dm internal retry"},
    {-EAGAIN, "nonblocking retry"},
    {-EBUSY, "device resource"},
    {0, nullptr},
    {-ETOOMANYREFS, "open zones exceeded"},
    {-EOVERFLOW, "active zones exceeded"},
};

const char *const blk_op_name[REQ_OP_LAST] = {
    [REQ_OP_READ] = "READ",
    [REQ_OP_WRITE] = "WRITE",
    [REQ_OP_FLUSH] = "FLUSH",
    [REQ_OP_DISCARD] = "DISCARD",
    [4] = nullptr,
    [REQ_OP_SECURE_ERASE] = "SECURE_ERASE",
    [6] = nullptr,
    [REQ_OP_WRITE_SAME] = "WRITE_SAME",
    [8] = nullptr,
    [REQ_OP_WRITE_ZEROES] = "WRITE_ZEROES",
    [REQ_OP_ZONE_OPEN] = "ZONE_OPEN",
    [REQ_OP_ZONE_CLOSE] = "ZONE_CLOSE",
    [REQ_OP_ZONE_FINISH] = "ZONE_FINISH",
    [REQ_OP_ZONE_APPEND] = "ZONE_APPEND",
    [14] = nullptr,
    [REQ_OP_ZONE_RESET] = "ZONE_RESET",
    [16] = nullptr,
    [REQ_OP_ZONE_RESET_ALL] = "ZONE_RESET_ALL",
    [18] = nullptr, [19] = nullptr, [20] = nullptr, [21] = nullptr, [22] = nullptr, [23] = nullptr,
    [24] = nullptr, [25] = nullptr, [26] = nullptr, [27] = nullptr, [28] = nullptr, [29] = nullptr,
    [30] = nullptr, [31] = nullptr,
    [REQ_OP_SCSI_IN] = "SCSI_IN",
    [REQ_OP_SCSI_OUT] = "SCSI_OUT",
    [REQ_OP_DRV_IN] = "DRV_IN",
    [REQ_OP_DRV_OUT] = "DRV_OUT",
};

} // namespace

int blk_status_to_errno(blk_status_t status) {
  if (WARN_ON_ONCE(status > BLK_STS_LAST)) return -EIO;
  return blk_errors[status].errno_value;
}

blk_status_t errno_to_blk_status(int errno_value) {
  for (unsigned int i = 0; i <= BLK_STS_LAST; i++)
    if (blk_errors[i].errno_value == errno_value) return (blk_status_t)i;
  return BLK_STS_IOERR;
}

const char *blk_status_name(blk_status_t status) {
  if (status > BLK_STS_LAST || !blk_errors[status].name) return "<null>";
  return blk_errors[status].name;
}

const char *blk_op_str(unsigned int op) {
  if (op < REQ_OP_LAST && blk_op_name[op]) return blk_op_name[op];
  return "UNKNOWN";
}

// ---- queue flags --------------------------------------------------------------------------------

void blk_queue_flag_set(unsigned int bit, struct request_queue *q) { set_bit(bit, &q->flags); }
void blk_queue_flag_clear(unsigned int bit, struct request_queue *q) { clear_bit(bit, &q->flags); }
bool blk_queue_flag_test_and_set(unsigned int bit, struct request_queue *q) { return test_and_set_bit(bit, &q->flags); }

// ---- the queue's life ---------------------------------------------------------------------------------

namespace {

struct kmem_cache *blk_requestq_cachep;
DEFINE_IDA(blk_queue_ida);

void queue_usage_release(struct percpu_ref *ref) {
  struct request_queue *q = container_of(ref, struct request_queue, usage);
  wake_up_all(&q->freeze_wait);
}

void queue_timeout_fire(struct wheel_timer *t) {
  struct request_queue *q = container_of(t, struct request_queue, timeout_timer);
  kblockd_schedule_work(&q->timeout_work);
}

// Until the multi-queue layer installs its own time-out work.
void queue_timeout_noop(struct work_item *work) {}

// No run or requeue work of a multi-queue queue may still be pending when
// its hardware queues go.
void queue_cancel_mq_work(struct request_queue *q) {
  cancel_delayed_work_sync(&q->requeue_work);
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) cancel_delayed_work_sync(&h->run_work);
}

void queue_free_rcu(struct rcu_entry *head) {
  struct request_queue *q = container_of(head, struct request_queue, rcu_head);
  kmem_cache_free(blk_requestq_cachep, q);
}

void blk_release_queue_kobj(struct kobject *kobj) {
  struct request_queue *q = container_of(kobj, struct request_queue, kobj);
  if (blk_queue_flag_test(q, QUEUE_FLAG_POLL_STATS_ON)) stat_cb_detach(q, q->poll_cb);
  stat_cb_free(q->poll_cb);
  queue_stats_destroy((struct queue_stats *)q->stat_windows);
  if (queue_is_mq(q)) queue_cancel_mq_work(q);
  // The scheduler lives until the last reference: its requests went at
  // clean-up, its context links and its state go now.
  sched_queue_exit(q);
  blkcg_queue_teardown(q);
  if (q->bdi) bdi_put(q->bdi);
  if (queue_is_mq(q)) queue_release_hctxs(q);
  {
    mutex_guard guard(&q->debugfs_lock);
    debugfs_remove((struct dentry *)q->debugfs_dir);
    q->debugfs_dir = nullptr;
  }
  bioset_exit(&q->split_set);
  ida_free(&blk_queue_ida, (unsigned int)q->id);
  call_rcu(&q->rcu_head, queue_free_rcu);
}

const struct kobject_kind blk_queue_kind = {.release = blk_release_queue_kobj, .sysfs_ops = &queue_sysfs_ops};

int blk_core_start_up(void) {
  kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGH_PRIORITY, 0);
  if (!kblockd_workqueue) panic("Failed to create kblockd\n");
  blk_requestq_cachep = kmem_cache_create("request_queue", sizeof(struct request_queue), 0, SLAB_PANIC, nullptr);
  return 0;
}

} // namespace

subsys_initcall(blk_core_start_up);

struct request_queue *blk_alloc_queue(int node) {
  auto *q = (struct request_queue *)kmem_cache_zalloc(blk_requestq_cachep, GFP_KERNEL);
  if (!q) return nullptr;
  q->merge_hint = nullptr;
  q->id = ida_alloc(&blk_queue_ida, GFP_KERNEL);
  if (q->id < 0) goto fail_q;
  if (bioset_init(&q->split_set, 2, 0, BIOSET_NEED_BVECS)) goto fail_id;
  q->bdi = bdi_alloc();
  if (!q->bdi) goto fail_split;
  q->stat_windows = queue_stats_create();
  if (!q->stat_windows) goto fail_bdi;
  q->node = node;
  init_timer_key(&q->timeout_timer, queue_timeout_fire, 0, "q->timeout_timer", nullptr);
  INIT_WORK(&q->timeout_work, queue_timeout_noop);
  INIT_LIST_HEAD(&q->icq_list);
  INIT_LIST_HEAD(&q->unused_hctx_list);
  INIT_LIST_HEAD(&q->tag_set_list);
  INIT_LIST_HEAD(&q->requeue_list);
  spin_lock_init(&q->queue_lock);
  INIT_LIST_HEAD(&q->blkg_list);
  kobject_init(&q->kobj, &blk_queue_kind);
  __mutex_init(&q->debugfs_lock, "&q->debugfs_mutex", nullptr);
  __mutex_init(&q->sysfs_lock, "&q->sysfs_lock", nullptr);
  __mutex_init(&q->sysfs_dir_lock, "&q->sysfs_dir_lock", nullptr);
  __mutex_init(&q->freeze_lock, "&q->mq_freeze_lock", nullptr);
  __init_waitqueue_head(&q->freeze_wait, "&q->mq_freeze_wq", nullptr);
  if (percpu_ref_init(&q->usage, queue_usage_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL)) goto fail_stats;
  if (blkcg_queue_setup(q)) goto fail_ref;
  q->dma_align_mask = 511;
  blk_set_default_limits(&q->limits);
  q->nr_requests = 128;
  return q;
fail_ref:
  percpu_ref_exit(&q->usage);
fail_stats:
  queue_stats_destroy((struct queue_stats *)q->stat_windows);
fail_bdi:
  bdi_put(q->bdi);
fail_split:
  bioset_exit(&q->split_set);
fail_id:
  ida_free(&blk_queue_ida, (unsigned int)q->id);
fail_q:
  kmem_cache_free(blk_requestq_cachep, q);
  return nullptr;
}

bool blk_get_queue(struct request_queue *q) {
  if (unlikely(blk_queue_dying(q))) return false;
  kobject_get(&q->kobj);
  return true;
}

void blk_put_queue(struct request_queue *q) { kobject_put(&q->kobj); }

void blk_set_queue_dying(struct request_queue *q) {
  blk_queue_flag_set(QUEUE_FLAG_DYING, q);
  blk_freeze_queue_start(q);
  // Tag sleepers notice the queue is dying.
  if (queue_is_mq(q)) queue_wake_tag_waiters(q);
  wake_up_all(&q->freeze_wait);
}

void blk_sync_queue(struct request_queue *q) {
  del_timer(&q->timeout_timer);
  cancel_work_sync(&q->timeout_work);
}

void blk_cleanup_queue(struct request_queue *q) {
  WARN_ON_ONCE(blk_queue_flag_test(q, QUEUE_FLAG_REGISTERED));
  blk_set_queue_dying(q);
  blk_queue_flag_set(QUEUE_FLAG_MERGES_OFF, q);
  blk_queue_flag_set(QUEUE_FLAG_EXT_MERGES_OFF, q);
  blk_mq_freeze_queue(q);
  qos_exit_all(q);
  blk_queue_flag_set(QUEUE_FLAG_DEAD, q);
  del_timer(&q->bdi->laptop_timer);
  blk_sync_queue(q);
  if (queue_is_mq(q)) queue_exit_hctxs(q);
  {
    mutex_guard guard(&q->sysfs_lock);
    if (q->io_sched) scheduler_tags_release_requests(q);
  }
  percpu_ref_exit(&q->usage);
  blk_put_queue(q);
}

// ---- freezing and registration ------------------------------------------------------------------------

// ---- entering a queue -------------------------------------------------------------------------------------

int blk_queue_wait_enter(struct request_queue *q, unsigned int flags) {
  const bool pm = flags & BLK_MQ_REQ_PM;
  for (;;) {
    if (percpu_ref_tryget_live(&q->usage)) {
      if (pm || !atomic_read(&q->pm_only_count)) return 0;
      percpu_ref_put(&q->usage);
    }
    if (flags & BLK_MQ_REQ_NOWAIT) return -EBUSY;
    wait_event(q->freeze_wait,
               (!q->freeze_depth && (pm || !atomic_read(&q->pm_only_count))) || blk_queue_dying(q));
    if (blk_queue_dying(q)) return -ENODEV;
  }
}

void blk_queue_drop_usage(struct request_queue *q) { percpu_ref_put(&q->usage); }

void blk_set_pm_only(struct request_queue *q) { atomic_inc(&q->pm_only_count); }

void blk_clear_pm_only(struct request_queue *q) {
  int pm_only = atomic_dec_return(&q->pm_only_count);
  WARN_ON_ONCE(pm_only < 0);
  if (pm_only == 0) wake_up_all(&q->freeze_wait);
}

bool kblockd_schedule_work(struct work_item *work) { return queue_work(kblockd_workqueue, work); }

bool kblockd_mod_delayed_work_on(int cpu, struct delayed_work_item *dwork, unsigned long delay) {
  return mod_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

bool blk_lld_busy(struct request_queue *q) {
  return queue_is_mq(q) && q->driver_ops->busy ? q->driver_ops->busy(q) : false;
}

void blk_io_schedule(void) { io_schedule(); }

// ---- the submission checks --------------------------------------------------------------------------------

namespace {

DEFINE_RATELIMIT_RECORD(bad_sector_ratelimit, 5 * HZ, 10);

void bio_report_bad_sector(struct bio *bio, u64 limit) {
  if (!__ratelimit(&bad_sector_ratelimit)) return;
  char name[BDEVNAME_SIZE];
  printk(KERN_INFO "attempt to access beyond end of device\n");
  printk(KERN_INFO "%s: rw=%d, want=%llu, limit=%llu\n", bio_devname(bio, name), (int)bio->op_flags,
         (unsigned long long)bio_end_sector(bio), (unsigned long long)limit);
}

// True (and the report) when the bio runs past a device of maxsector sectors.
bool bio_beyond_end(struct bio *bio, u64 maxsector) {
  unsigned int nr = bio_sectors(bio);
  if (nr && maxsector && (nr > maxsector || maxsector - nr < bio->cursor.sector)) {
    bio_report_bad_sector(bio, maxsector);
    return true;
  }
  return false;
}

void readonly_write_check(struct bio *bio, bool read_only, int partno) {
  if (!read_only || !op_is_write(bio_op(bio))) return;
  if ((bio->op_flags & (REQ_PREFLUSH | REQ_FUA_WRITE)) && !bio_sectors(bio)) return;
  char name[BDEVNAME_SIZE];
  WARN_ONCE(1, "Trying to write to read-only block-device %s (partno %d)\n", bio_devname(bio, name), partno);
}

// -1 when the bio may go on, else the status it completes with.
int bio_remap_checks(struct bio *bio) {
  struct gendisk *disk = bio->disk;
  if (bio->partition_no) {
    rcu_read_lock();
    struct disk_part *part = disk_part_slot(disk, bio->partition_no);
    int ret = -1;
    if (!part) {
      ret = BLK_STS_IOERR;
    } else {
      readonly_write_check(bio, part->read_only, bio->partition_no);
      if (bio_sectors(bio)) {
        if (bio_beyond_end(bio, part->sector_count))
          ret = BLK_STS_IOERR;
        else
          bio->cursor.sector += part->first_sector;
      }
    }
    rcu_read_unlock();
    if (ret >= 0) return ret;
    bio->partition_no = 0;
    return -1;
  }
  readonly_write_check(bio, disk->whole.read_only, 0);
  if (bio_beyond_end(bio, get_capacity(disk))) return BLK_STS_IOERR;
  return -1;
}

int op_supported_check(struct bio *bio, struct request_queue *q) {
  switch (bio_op(bio)) {
    case REQ_OP_DISCARD:
      return blk_queue_flag_test(q, QUEUE_FLAG_CAN_DISCARD) ? -1 : BLK_STS_NOTSUPP;
    case REQ_OP_SECURE_ERASE:
      return blk_queue_flag_test(q, QUEUE_FLAG_CAN_SECURE_ERASE) ? -1 : BLK_STS_NOTSUPP;
    case REQ_OP_WRITE_SAME:
      return q->limits.write_same_sectors_cap ? -1 : BLK_STS_NOTSUPP;
    case REQ_OP_WRITE_ZEROES:
      return q->limits.write_zeroes_sectors_cap ? -1 : BLK_STS_NOTSUPP;
    case REQ_OP_ZONE_OPEN:
    case REQ_OP_ZONE_CLOSE:
    case REQ_OP_ZONE_FINISH:
    case REQ_OP_ZONE_APPEND:
    case REQ_OP_ZONE_RESET:
    case REQ_OP_ZONE_RESET_ALL:
      return BLK_STS_NOTSUPP;
    default:
      return -1;
  }
}

// False when the bio was completed (or kept by throttling) instead.
bool submit_bio_checks(struct bio *bio) {
  struct request_queue *q = bio->disk->queue;
  struct task_plug *plug = current_task->plug;
  int status = -1;
  if (plug && plug->nowait) bio->op_flags |= REQ_NO_WAIT;
  if ((bio->op_flags & REQ_NO_WAIT) && !blk_queue_flag_test(q, QUEUE_FLAG_NOWAIT_CAPABLE)) status = BLK_STS_NOTSUPP;
  if (status < 0) status = bio_remap_checks(bio);
  if (status < 0 && (bio->op_flags & (REQ_PREFLUSH | REQ_FUA_WRITE)) &&
      !blk_queue_flag_test(q, QUEUE_FLAG_VOLATILE_CACHE)) {
    bio->op_flags &= ~(REQ_PREFLUSH | REQ_FUA_WRITE);
    if (!bio_sectors(bio)) status = BLK_STS_OK;
  }
  if (status < 0) {
    if (!blk_queue_flag_test(q, QUEUE_FLAG_CAN_POLL)) bio->op_flags &= ~REQ_POLLED;
    status = op_supported_check(bio, q);
  }
  if (status >= 0) {
    bio->status = (blk_status_t)status;
    bio_endio(bio);
    return false;
  }
  if (!current_task->block_io_context) io_ctx_create_for_task(current_task, GFP_ATOMIC, q->node);
  if (!bio->cgroup_link) bio_associate_blkg(bio);
  if (throttle_bio_check(bio)) return false;
  blkcg_bio_account(bio);
  bio_issue_stamp_renew(bio);
  bio_set_flag(bio, BIO_TRACE_COMPLETION);
  return true;
}

// A bio-based driver: bios its submit routine queues run after it returns,
// those for lower devices first, then those for the same queue, then the
// ones that were waiting before.
blk_qc_t submit_bio_drive(struct bio *bio) {
  BUG_ON(bio->list_next);
  struct bio_fifo lists[2];
  bio_fifo_init(&lists[0]);
  bio_fifo_init(&lists[1]);
  current_task->pending_bios = lists;
  blk_qc_t cookie = BLK_QC_T_NONE;
  do {
    struct request_queue *q = bio->disk->queue;
    bool nowait = bio->op_flags & REQ_NO_WAIT;
    if (blk_queue_wait_enter(q, nowait ? BLK_MQ_REQ_NOWAIT : 0)) {
      if (nowait && !blk_queue_dying(q))
        bio_wouldblock_error(bio);
      else
        bio_io_error(bio);
      continue;
    }
    // A bio a stacked driver sent to a multi-queue disk below it goes to
    // the multi-queue layer, which keeps the usage reference.
    if (!bio->disk->ops || !bio->disk->ops->submit_bio) {
      cookie = mq_make_request_from_bio(bio);
      continue;
    }
    lists[1] = lists[0];
    bio_fifo_init(&lists[0]);
    cookie = bio->disk->ops->submit_bio(bio);
    blk_queue_drop_usage(q);
    struct bio_fifo lower, same;
    bio_fifo_init(&lower);
    bio_fifo_init(&same);
    struct bio *b;
    while ((b = bio_fifo_pop(&lists[0]))) bio_fifo_add(b->disk->queue == q ? &same : &lower, b);
    bio_fifo_merge(&lower, &same);
    bio_fifo_merge(&lower, &lists[1]);
    lists[0] = lower;
  } while ((bio = bio_fifo_pop(&lists[0])));
  current_task->pending_bios = nullptr;
  return cookie;
}

blk_qc_t submit_bio_drive_mq(struct bio *bio) {
  struct bio_fifo lists[2];
  bio_fifo_init(&lists[0]);
  bio_fifo_init(&lists[1]);
  current_task->pending_bios = lists;
  blk_qc_t cookie = BLK_QC_T_NONE;
  do {
    struct request_queue *q = bio->disk->queue;
    bool nowait = bio->op_flags & REQ_NO_WAIT;
    if (blk_queue_wait_enter(q, nowait ? BLK_MQ_REQ_NOWAIT : 0)) {
      if (nowait && !blk_queue_dying(q))
        bio_wouldblock_error(bio);
      else
        bio_io_error(bio);
      continue;
    }
    cookie = mq_make_request_from_bio(bio);
  } while ((bio = bio_fifo_pop(&lists[0])));
  current_task->pending_bios = nullptr;
  return cookie;
}

} // namespace

blk_qc_t submit_bio_noacct(struct bio *bio) {
  if (!submit_bio_checks(bio)) return BLK_QC_T_NONE;
  // Inside an outer submission of this task: queue, do not recurse.
  if (current_task->pending_bios) {
    bio_fifo_add(&current_task->pending_bios[0], bio);
    return BLK_QC_T_NONE;
  }
  if (bio->disk->ops && bio->disk->ops->submit_bio) return submit_bio_drive(bio);
  return submit_bio_drive_mq(bio);
}

blk_qc_t submit_bio(struct bio *bio) {
  if ((bio->op_flags & REQ_CGROUP_PUNT) && blkcg_punt_bio_queue(bio)) return BLK_QC_T_NONE;
  if (bio_has_data(bio)) {
    unsigned int count = bio_sectors(bio);
    if (bio_op(bio) == REQ_OP_WRITE_SAME) count = queue_logical_block_size(bio->disk->queue) >> SECTOR_SHIFT;
    if (op_is_write(bio_op(bio)))
      count_vm_events(PGPGOUT, count);
    else
      count_vm_events(PGPGIN, count);
    if (unlikely(block_dump)) {
      char name[BDEVNAME_SIZE];
      printk(KERN_DEBUG "%s(%d): %s block %llu on %s (%u sectors)\n", current_task->comm, current_task->pid,
             op_is_write(bio_op(bio)) ? "WRITE" : "READ", (unsigned long long)bio->cursor.sector,
             bio_devname(bio, name), count);
    }
  }
  return submit_bio_noacct(bio);
}
