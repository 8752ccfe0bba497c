// The "queue" directory of a disk: the queue's limits and flags as files,
// the tunable ones writable, every file run under the queue's sysfs lock;
// its registration with the disk (with the scheduler's "iosched" directory
// and the multi-queue directories) and its removal; the debugfs directory
// "block/<disk>".
#include "nolvo/backing-dev.h"
#include "nolvo/blk-qos.h"
#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/debugfs.h"
#include "nolvo/device.h"
#include "nolvo/elevator.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/init.h"
#include "nolvo/spinlock.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "blk_internal.h"
#include "blk_throttle.h"

// Shows a queue's settings as files and ties their lifetime to the disk's registration. The table
// queue_attrs pairs file names with handlers; queue_sysfs_start_up turns it into the pointer list
// that sysfs wants. A read or write enters through queue_attr_show or queue_attr_store, which
// finds the queue from its kobject, takes sysfs_lock and calls the handler, so a handler must not
// take that lock itself. blk_register_queue builds the directory step by step and undoes its steps
// on failure; queue_sysfs_unregister takes it down. Where both are needed, sysfs_dir_lock is taken
// before sysfs_lock.
struct dentry *blk_debugfs_root;

namespace {

// The sysfs attribute is embedded so that container_of can lead from the pointer sysfs passes back
// to the two handlers.
struct queue_attr {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct request_queue *q, char *page);
  ssize_t (*store)(struct request_queue *q, const char *page, size_t count);
};

// An unsigned decimal: count, or -22 for text that does not parse.
ssize_t parse_ulong(const char *page, size_t count, unsigned long *v) {
  // Text that is no number and a number too large for the type are reported alike.
  return kstrtoul(page, 10, v) ? -EINVAL : (ssize_t)count;
}

ssize_t show_u(char *page, unsigned long v) { return sysfs_emit(page, "%lu\n", v); }
ssize_t show_ull(char *page, unsigned long long v) { return sysfs_emit(page, "%llu\n", v); }

ssize_t nr_requests_show(struct request_queue *q, char *page) { return show_u(page, q->nr_requests); }
ssize_t nr_requests_store(struct request_queue *q, const char *page, size_t count) {
  // Resizing goes through queue_set_nr_requests, which applies to multi-queue devices, so other
  // queues refuse the write.
  if (!queue_is_mq(q)) return -EINVAL;
  unsigned long v;
  ssize_t ret = parse_ulong(page, count, &v);
  if (ret < 0) return ret;
  // A small value is raised instead of refused: after writing 1 the request is for 4.
  if (v < 4) v = 4;
  int err = queue_set_nr_requests(q, (unsigned int)v);
  return err ? err : ret;
}

// Kept in pages and shown in KiB, so 32 pages read as 128.
ssize_t ra_show(struct request_queue *q, char *page) { return show_u(page, q->bdi->readahead_pages << (PAGE_SHIFT - 10)); }
ssize_t ra_store(struct request_queue *q, const char *page, size_t count) {
  unsigned long v;
  ssize_t ret = parse_ulong(page, count, &v);
  if (ret < 0) return ret;
  // Rounds down to whole pages: 130 is stored as 32 pages and reads back as 128, and anything
  // below 4 turns read-ahead off.
  q->bdi->readahead_pages = (unsigned int)(v >> (PAGE_SHIFT - 10));
  return ret;
}

// Two sectors make a KiB, and an odd count loses its half: 255 sectors show as 127.
ssize_t max_hw_sectors_show(struct request_queue *q, char *page) { return show_u(page, q->limits.hw_sectors_cap >> 1); }
ssize_t max_sectors_show(struct request_queue *q, char *page) { return show_u(page, q->limits.sectors_cap >> 1); }
ssize_t max_sectors_store(struct request_queue *q, const char *page, size_t count) {
  unsigned long v;
  ssize_t ret = parse_ulong(page, count, &v);
  if (ret < 0) return ret;
  unsigned long hw = q->limits.hw_sectors_cap >> 1, dev = q->limits.dev_sectors_cap >> 1;
  // A cap of zero sets no bound, so the other one decides. With hardware 255 and device 0 the
  // ceiling is 127, and values from 4 to 127 KiB are accepted.
  unsigned long ceiling = hw && dev ? min(hw, dev) : (hw ? hw : dev);
  if (v < (PAGE_SIZE >> 10) || v > ceiling) return -EINVAL;
  unsigned long flags;
  // The cap and the read-ahead figure derived from it change together; with interrupts off,
  // nothing on this processor sees one without the other.
  local_irq_save(flags);
  q->limits.sectors_cap = (u32)(v << 1);
  q->bdi->optimal_io_pages = (unsigned int)(v >> (PAGE_SHIFT - 10));
  local_irq_restore(flags);
  return ret;
}

ssize_t max_segments_show(struct request_queue *q, char *page) { return show_u(page, q->limits.segments_cap); }
ssize_t max_discard_segments_show(struct request_queue *q, char *page) {
  return show_u(page, q->limits.discard_segments_cap);
}
ssize_t max_integrity_segments_show(struct request_queue *q, char *page) {
  return show_u(page, q->limits.integrity_segments_cap);
}
ssize_t max_segment_size_show(struct request_queue *q, char *page) { return show_u(page, q->limits.segment_bytes_cap); }
ssize_t lbs_show(struct request_queue *q, char *page) { return show_u(page, queue_logical_block_size(q)); }
ssize_t pbs_show(struct request_queue *q, char *page) { return show_u(page, q->limits.phys_block); }
ssize_t chunk_show(struct request_queue *q, char *page) { return show_u(page, q->limits.chunk_len); }
ssize_t min_io_show(struct request_queue *q, char *page) { return show_u(page, q->limits.min_io); }
ssize_t opt_io_show(struct request_queue *q, char *page) { return show_u(page, q->limits.opt_io); }
ssize_t discard_grain_show(struct request_queue *q, char *page) { return show_u(page, q->limits.discard_grain); }
ssize_t discard_max_show(struct request_queue *q, char *page) {
  // Widened before the shift, since a 32-bit sector count times 512 may not fit 32 bits.
  return show_ull(page, (unsigned long long)q->limits.discard_sectors_cap << 9);
}
ssize_t discard_max_store(struct request_queue *q, const char *page, size_t count) {
  unsigned long long v;
  // Must be a multiple of the grain, which the mask test takes to be a power of two: with 4096,
  // 8192 passes and 6144 fails. A grain of 0 turns the mask into all ones, so any bit set is
  // refused.
  if (kstrtoull(page, 10, &v)) return -EINVAL;
  // Whole grains only; with no grain, only 0.
  if (v & ((unsigned long long)q->limits.discard_grain - 1)) return -EINVAL;
  v >>= 9;
  // Too large a value is cut to the hardware cap and the write succeeds, unlike max_sectors_kb,
  // which refuses it. The comparison is made in 64 bits, before the cast.
  if (v > q->limits.hw_discard_sectors_cap) v = q->limits.hw_discard_sectors_cap;
  q->limits.discard_sectors_cap = (u32)v;
  return (ssize_t)count;
}
ssize_t discard_max_hw_show(struct request_queue *q, char *page) {
  return show_ull(page, (unsigned long long)q->limits.hw_discard_sectors_cap << 9);
}
// Serves the files whose value is fixed at 0 for this system.
ssize_t zero_show(struct request_queue *q, char *page) { return show_u(page, 0); }
ssize_t write_same_show(struct request_queue *q, char *page) {
  return show_ull(page, (unsigned long long)q->limits.write_same_sectors_cap << 9);
}
ssize_t write_zeroes_show(struct request_queue *q, char *page) {
  return show_ull(page, (unsigned long long)q->limits.write_zeroes_sectors_cap << 9);
}
ssize_t zone_append_show(struct request_queue *q, char *page) {
  return show_ull(page, (unsigned long long)q->limits.zone_append_sectors_cap << 9);
}
ssize_t zoned_show(struct request_queue *q, char *page) { return sysfs_emit(page, "none\n"); }

// A flag shown as 0 or 1 and set by a non-zero value (inverted: set by 0).
template <unsigned int Bit, bool Inverted> ssize_t flag_show(struct request_queue *q, char *page) {
  // For "rotational" the bit is QUEUE_FLAG_SOLID_STATE and inverted, so a queue with the flag set
  // reads 0.
  return show_u(page, blk_queue_flag_test(q, Bit) != Inverted);
}
template <unsigned int Bit, bool Inverted> ssize_t flag_store(struct request_queue *q, const char *page, size_t count) {
  unsigned long v;
  ssize_t ret = parse_ulong(page, count, &v);
  if (ret < 0) return ret;
  // Writing 1 to "rotational" gives true != true, so the solid-state flag is cleared; writing 0
  // sets it.
  if ((v != 0) != Inverted)
    blk_queue_flag_set(Bit, q);
  else
    blk_queue_flag_clear(Bit, q);
  return ret;
}

ssize_t nomerges_show(struct request_queue *q, char *page) {
  // Reads 2 with all merging off, 1 with just the extended merges off and 0 with neither flag.
  return show_u(page, 2 * blk_queue_flag_test(q, QUEUE_FLAG_MERGES_OFF) + blk_queue_flag_test(q, QUEUE_FLAG_EXT_MERGES_OFF));
}
ssize_t nomerges_store(struct request_queue *q, const char *page, size_t count) {
  unsigned long v;
  ssize_t ret = parse_ulong(page, count, &v);
  if (ret < 0) return ret;
  // Both flags are cleared first so that at most one is set afterwards. 2 selects the first, any
  // other non-zero value the second, and 0 leaves both clear.
  blk_queue_flag_clear(QUEUE_FLAG_MERGES_OFF, q);
  blk_queue_flag_clear(QUEUE_FLAG_EXT_MERGES_OFF, q);
  if (v == 2)
    blk_queue_flag_set(QUEUE_FLAG_MERGES_OFF, q);
  else if (v)
    blk_queue_flag_set(QUEUE_FLAG_EXT_MERGES_OFF, q);
  return ret;
}

ssize_t rq_affinity_show(struct request_queue *q, char *page) {
  // The force flag doubles the value: 1 for completion on the same CPU, 2 when it is forced as
  // well, and 0 without the first flag even if force is set.
  return show_u(page, (unsigned long)blk_queue_flag_test(q, QUEUE_FLAG_SAME_CPU_COMPLETE)
                          << blk_queue_flag_test(q, QUEUE_FLAG_SAME_CPU_FORCE));
}
// One processor: there is no other CPU to complete on.
ssize_t rq_affinity_store(struct request_queue *q, const char *page, size_t count) { return -EINVAL; }

ssize_t io_poll_store(struct request_queue *q, const char *page, size_t count) {
  struct tag_set *set = q->tag_set;
  // The number of maps is tested before the poll map is looked at. Without poll queues nothing
  // could serve a polled request, so even writing 0 is refused.
  if (!set || set->nr_maps <= HCTX_TYPE_POLL || !set->map[HCTX_TYPE_POLL].nr_queues) return -EINVAL;
  return flag_store<QUEUE_FLAG_CAN_POLL, false>(q, page, count);
}

ssize_t write_cache_show(struct request_queue *q, char *page) {
  return sysfs_emit(page, blk_queue_flag_test(q, QUEUE_FLAG_VOLATILE_CACHE) ? "write back\n" : "write through\n");
}
ssize_t write_cache_store(struct request_queue *q, const char *page, size_t count) {
  // Compares prefixes, so the newline that echo adds does no harm. Only the queue's flag changes
  // here; no command goes to the device.
  if (!strncmp(page, "write back", 10))
    blk_queue_flag_set(QUEUE_FLAG_VOLATILE_CACHE, q);
  else if (!strncmp(page, "write through", 13) || !strncmp(page, "none", 4))
    blk_queue_flag_clear(QUEUE_FLAG_VOLATILE_CACHE, q);
  else
    return -EINVAL;
  return (ssize_t)count;
}

// Walks the queue's policy chain for the one with id 0. Without it, reading and writing
// wbt_lat_usec both fail with -EINVAL.
bool has_wbt(struct request_queue *q) {
  for (auto *p = (struct qos_policy *)q->qos_chain; p; p = p->next) {
    if (p->id == 0) return true;
  }
  return false;
}
ssize_t wbt_show(struct request_queue *q, char *page) { return has_wbt(q) ? show_ull(page, 0) : -EINVAL; }
ssize_t wbt_store(struct request_queue *q, const char *page, size_t count) {
  long long v;
  if (kstrtoll(page, 10, &v) || v < -1 || !has_wbt(q)) return -EINVAL;
  if (v != -1 && v != 0) {
    blk_mq_freeze_queue(q);
    // The quiesce lies inside the freeze, and the two are undone in the reverse order.
    blk_mq_quiesce_queue(q);
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
  }
  return (ssize_t)count;
}

ssize_t poll_delay_show(struct request_queue *q, char *page) {
  // Kept in nanoseconds and shown in microseconds. The special value -1 is passed through, because
  // -1 / 1000 would show as 0.
  return sysfs_emit(page, "%d\n", q->poll_delay_ns == -1 ? -1 : q->poll_delay_ns / 1000);
}
ssize_t poll_delay_store(struct request_queue *q, const char *page, size_t count) {
  // The delay matters only to a driver that can poll, so others refuse the write.
  if (!q->driver_ops || !q->driver_ops->poll) return -EINVAL;
  int v;
  int err = kstrtoint(page, 10, &v);
  if (err) return err;
  if (v < -1) return -EINVAL;
  q->poll_delay_ns = v == -1 ? -1 : v * 1000;
  return (ssize_t)count;
}

ssize_t io_timeout_show(struct request_queue *q, char *page) {
  // The timeout is kept in jiffies, so a value written in milliseconds may read back rounded to a
  // tick.
  return sysfs_emit(page, "%u\n", jiffies_to_msecs(q->rq_timeout));
}
ssize_t io_timeout_store(struct request_queue *q, const char *page, size_t count) {
  unsigned int v;
  // Zero is refused, as it would make a request time out as soon as it starts.
  if (kstrtouint(page, 10, &v) || !v) return -EINVAL;
  blk_queue_rq_timeout(q, __msecs_to_jiffies(v));
  return (ssize_t)count;
}

#define QA(n, mode, sh, st) {{n, mode}, sh, st}
// The parentheses keep the comma between the template arguments from splitting the macro's own
// arguments.
#define QA_FLAG(n, bit, inv) QA(n, 0644, (flag_show<bit, inv>), (flag_store<bit, inv>))

// A read-only file has mode 0444 and a null store; a writable one has 0644 and a handler. The
// names are what user programs open, so they can't be changed freely.
struct queue_attr queue_attrs[] = {
    QA("nr_requests", 0644, nr_requests_show, nr_requests_store),
    QA("read_ahead_kb", 0644, ra_show, ra_store),
    QA("max_hw_sectors_kb", 0444, max_hw_sectors_show, nullptr),
    QA("max_sectors_kb", 0644, max_sectors_show, max_sectors_store),
    QA("max_segments", 0444, max_segments_show, nullptr),
    QA("max_discard_segments", 0444, max_discard_segments_show, nullptr),
    QA("max_integrity_segments", 0444, max_integrity_segments_show, nullptr),
    QA("max_segment_size", 0444, max_segment_size_show, nullptr),
    QA("scheduler", 0644, scheduler_attr_show, scheduler_attr_store),
    QA("hw_sector_size", 0444, lbs_show, nullptr),
    QA("logical_block_size", 0444, lbs_show, nullptr),
    QA("physical_block_size", 0444, pbs_show, nullptr),
    QA("chunk_sectors", 0444, chunk_show, nullptr),
    QA("minimum_io_size", 0444, min_io_show, nullptr),
    QA("optimal_io_size", 0444, opt_io_show, nullptr),
    QA("discard_granularity", 0444, discard_grain_show, nullptr),
    QA("discard_max_bytes", 0644, discard_max_show, discard_max_store),
    QA("discard_max_hw_bytes", 0444, discard_max_hw_show, nullptr),
    QA("discard_zeroes_data", 0444, zero_show, nullptr),
    QA("write_same_max_bytes", 0444, write_same_show, nullptr),
    QA("write_zeroes_max_bytes", 0444, write_zeroes_show, nullptr),
    QA("zone_append_max_bytes", 0444, zone_append_show, nullptr),
    QA_FLAG("rotational", QUEUE_FLAG_SOLID_STATE, true),
    QA("zoned", 0444, zoned_show, nullptr),
    QA("nr_zones", 0444, zero_show, nullptr),
    QA("max_open_zones", 0444, zero_show, nullptr),
    QA("max_active_zones", 0444, zero_show, nullptr),
    QA("nomerges", 0644, nomerges_show, nomerges_store),
    QA("rq_affinity", 0644, rq_affinity_show, rq_affinity_store),
    QA_FLAG("iostats", QUEUE_FLAG_COUNT_IO, false),
    QA_FLAG("stable_writes", QUEUE_FLAG_STABLE_PAGES, false),
    QA_FLAG("add_random", QUEUE_FLAG_ENTROPY_SOURCE, false),
    QA("io_poll", 0644, (flag_show<QUEUE_FLAG_CAN_POLL, false>), io_poll_store),
    QA("write_cache", 0644, write_cache_show, write_cache_store),
    QA("fua", 0444, (flag_show<QUEUE_FLAG_HAS_FUA, false>), nullptr),
    QA("dax", 0444, (flag_show<QUEUE_FLAG_DAX_CAPABLE, false>), nullptr),
    QA("wbt_lat_usec", 0644, wbt_show, wbt_store),
    QA("io_poll_delay", 0644, poll_delay_show, poll_delay_store),
    QA("io_timeout", 0644, io_timeout_show, io_timeout_store),
};
// A file added to or taken from the table must be matched here.
static_assert(ARRAY_SIZE(queue_attrs) == 39);

// One slot longer than the table: the last stays null and ends the list for sysfs. The rest is
// filled by queue_sysfs_start_up.
struct sysfs_attribute *queue_attr_list[ARRAY_SIZE(queue_attrs) + 1];

// Asked by sysfs when the group is created; 0 hides a file and any other result is its mode.
// io_timeout appears only if the driver has a timeout handler, so driver_ops must be set before
// registration.
u16 queue_attr_visible(struct kobject *kobj, struct sysfs_attribute *attr, int n) {
  struct request_queue *q = container_of(kobj, struct request_queue, kobj);
  const char *name = attr->name;
  if (!strcmp(name, "max_open_zones") || !strcmp(name, "max_active_zones")) return 0;
  if (!strcmp(name, "io_timeout") && !(q->driver_ops && q->driver_ops->timeout)) return 0;
  return attr->mode;
}

// Without a name the files go straight into "queue" and not into a directory below it.
const struct sysfs_attribute_group queue_attr_group = {.name = nullptr, .attr_visible = queue_attr_visible,
                                                       .attrs = queue_attr_list};

ssize_t queue_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *page) {
  auto *a = container_of(attr, struct queue_attr, attr);
  if (!a->show) return -EIO;
  struct request_queue *q = container_of(kobj, struct request_queue, kobj);
  // The guard holds the lock until the handler has returned, so files of the same queue never run
  // at the same time.
  mutex_guard guard(&q->sysfs_lock);
  return a->show(q, page);
}

ssize_t queue_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *page, size_t count) {
  auto *a = container_of(attr, struct queue_attr, attr);
  // Covers a file without a store handler, such as max_segments, should a write get past its mode.
  if (!a->store) return -EIO;
  struct request_queue *q = container_of(kobj, struct request_queue, kobj);
  mutex_guard guard(&q->sysfs_lock);
  return a->store(q, page, count);
}

int __init queue_sysfs_start_up(void) {
  // This has to run before the first disk registers, or the group would be created from an empty
  // list.
  for (size_t i = 0; i < ARRAY_SIZE(queue_attrs); i++) queue_attr_list[i] = &queue_attrs[i].attr;
  blk_debugfs_root = debugfs_create_dir("block", nullptr);
  return 0;
}

} // namespace

subsys_initcall(queue_sysfs_start_up);

// Both functions reach the queue through container_of, so these operations fit only a kobject
// embedded in a request_queue.
const struct sysfs_ops queue_sysfs_ops = {queue_attr_show, queue_attr_store};

// Adds the "queue" directory below the disk's own, then its files, the debugfs directory, the
// multi-queue directories and the scheduler's. Returns 0 or a negative error.
int blk_register_queue(struct gendisk *disk) {
  struct request_queue *q = disk->queue;
  if (WARN_ON(!q)) return -ENXIO;
  struct device *dev = disk_to_dev(disk);
  if (blk_queue_flag_test(q, QUEUE_FLAG_REGISTERED))
    printk_once(KERN_WARNING "%s is registering an already registered queue\n", dev_name(dev));
  // The usage counter changes to its per-CPU form on the first registration; a queue registered
  // again finds the flag set and skips this.
  if (!blk_queue_flag_test_and_set(QUEUE_FLAG_INIT_DONE, q)) percpu_ref_switch_to_percpu(&q->usage);
  // Done here because the driver has set its limits by now.
  blk_queue_update_readahead(q);

  mutex_guard dir_guard(&q->sysfs_dir_lock);
  // A disk that was never published has no directory to hold "queue".
  if (!dev->kobj.in_sysfs) return -ENOENT;
  // This reference keeps the disk's device alive while the queue's directory sits below it. The
  // error paths drop it, and otherwise queue_sysfs_unregister does.
  get_device(dev);
  int err = kobject_add(&q->kobj, &dev->kobj, "%s", "queue");
  if (err) {
    put_device(dev);
    return err;
  }
  err = sysfs_create_group(&q->kobj, &queue_attr_group);
  if (err) {
    kobject_del(&q->kobj);
    put_device(dev);
    return err;
  }
  {
    mutex_guard dbg(&q->debugfs_lock);
    // Named after the disk's device, below the "block" directory made at start-up.
    q->debugfs_dir = debugfs_create_dir(kobject_name(&dev->kobj), blk_debugfs_root);
  }
  if (queue_is_mq(q)) {
    err = queue_mq_sysfs_add(dev, q);
    if (err) {
      kobject_del(&q->kobj);
      put_device(dev);
      return err;
    }
  }
  {
    // Writes to the "scheduler" file run under this lock too, so io_sched can't be changed that
    // way between the test and the registration.
    mutex_guard guard(&q->sysfs_lock);
    if (q->io_sched) {
      err = sched_sysfs_register(q, false);
      if (err) {
        // Undone in the reverse order of creation; deleting the kobject takes the group's files
        // with it.
        if (queue_is_mq(q)) queue_mq_sysfs_remove(dev, q);
        kobject_del(&q->kobj);
        put_device(dev);
        return err;
      }
    }
    // Set once nothing more can fail, so queue_sysfs_unregister ignores a queue whose registration
    // broke off.
    blk_queue_flag_set(QUEUE_FLAG_REGISTERED, q);
    throttle_queue_register(q);
    // The events come last, so a listener that reacts to them finds the files in place.
    kobject_uevent(&q->kobj, KOBJ_ADD);
    if (q->io_sched) kobject_uevent(&queue_sched(q)->kobj, KOBJ_ADD);
  }
  return 0;
}

void queue_sysfs_unregister(struct gendisk *disk) {
  struct request_queue *q = disk->queue;
  if (WARN_ON(!q)) return;
  // Nothing was built for such a queue, and no device reference is held that would have to be
  // dropped.
  if (!blk_queue_flag_test(q, QUEUE_FLAG_REGISTERED)) return;
  {
    mutex_guard guard(&q->sysfs_lock);
    // The flag goes first, under the lock it was set with, so the queue counts as unregistered
    // before its directories start to vanish.
    blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
  }
  {
    mutex_guard dir_guard(&q->sysfs_dir_lock);
    // The directories below "queue" are removed before "queue" itself.
    if (queue_is_mq(q) && q->mq_sysfs_registered) queue_mq_sysfs_remove(disk_to_dev(disk), q);
    {
      // Held just for the scheduler's part. Deleting the kobject below waits for file handlers
      // still running, and those need this lock, so keeping it would deadlock.
      mutex_guard guard(&q->sysfs_lock);
      sched_sysfs_unregister(q);
    }
    // Sent while the directory still exists, so that the event can name its path.
    kobject_uevent(&q->kobj, KOBJ_REMOVE);
    kobject_del(&q->kobj);
  }
  // The debugfs directory stays until the queue's final release.
  put_device(disk_to_dev(disk));
}
