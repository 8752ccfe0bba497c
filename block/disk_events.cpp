// Disk media events: the drivers of removable media report a media change
// or an eject request through their check_events operation; each such disk
// gets an event state that polls the driver on the freezable,
// power-efficient work queue (at its own interval or the system default),
// remembers the events reported and not yet cleared, sends a "change"
// uevent for new ones and answers the block devices' "did the medium
// change?" before they trust cached data.  Polling is blocked while a
// caller needs quiet (an open, an exclusive writer).
#include "nolvo/bdev.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kobject.h"
#include "nolvo/list.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sscanf.h"
#include "nolvo/sysfs.h"
#include "nolvo/workqueue.h"
#include "disk_internal.h"

struct disk_events_state {
  struct list_head node;  // in disk_events_list
  struct gendisk *disk;
  spinlock_t lock;        // block_depth, seen, to_clear (interrupts off)
  struct mutex block_mutex;
  int block_depth;        // polling runs only at 0
  unsigned int seen;      // events reported and not yet cleared
  unsigned int to_clear;  // events the next check is asked to clear
  long interval_ms;       // -1: the system default
  struct delayed_work_item dwork;
};

namespace {

DEFINE_MUTEX(disk_event_list_lock);
LIST_HEAD(disk_events_list);

// The system default interval in milliseconds (0: no polling by default).
unsigned long events_dfl_poll_msecs;

constexpr unsigned int all_events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;

// The poll interval in ticks, 0 for none.
unsigned long poll_jiffies(struct gendisk *disk) {
  struct disk_events_state *ev = disk->events_state;
  long ms = -1;
  if (ev->interval_ms >= 0) ms = ev->interval_ms;
  else if (disk->event_modes & DISK_EVENT_FLAG_POLL) ms = (long)events_dfl_poll_msecs;
  return ms > 0 ? __msecs_to_jiffies((unsigned int)ms) : 0;
}

// Asks the driver, records what is new and sends the uevent for it; the
// bits passed to the driver leave *clearing.
void disk_events_check(struct disk_events_state *ev, unsigned int *clearing) {
  struct gendisk *disk = ev->disk;
  unsigned int clear = *clearing;
  unsigned int events = disk->ops->check_events(disk, clear);
  {
    spin_guard_irq g(&ev->lock);
    events &= ~ev->seen;
    ev->seen |= events;
    *clearing &= ~clear;
    unsigned long intv = poll_jiffies(disk);
    if (!ev->block_depth && intv) queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
  }
  events &= disk->event_caps;
  if (!events || !(disk->event_modes & DISK_EVENT_FLAG_UEVENT)) return;
  char media[] = "DISK_MEDIA_CHANGE=1", eject[] = "DISK_EJECT_REQUEST=1";
  char *envp[3] = {};
  int n = 0;
  if (events & DISK_EVENT_MEDIA_CHANGE) envp[n++] = media;
  if (events & DISK_EVENT_EJECT_REQUEST) envp[n++] = eject;
  kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void events_work(struct work_item *work) {
  auto *ev = container_of(to_delayed_work(work), struct disk_events_state, dwork);
  disk_events_check(ev, &ev->to_clear);
}

void unblock(struct gendisk *disk, bool check_now) {
  struct disk_events_state *ev = disk->events_state;
  spin_guard_irqsave g(&ev->lock);
  if (WARN_ON_ONCE(ev->block_depth <= 0)) return;
  if (--ev->block_depth) return;
  unsigned long intv = poll_jiffies(disk);
  if (check_now) queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
  else if (intv) queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
}

} // namespace

// ---- blocking and flushing --------------------------------------------------------------------------

void disk_events_block(struct gendisk *disk) {
  struct disk_events_state *ev = disk->events_state;
  if (!ev) return;
  mutex_guard m(&ev->block_mutex);
  bool cancel;
  {
    spin_guard_irqsave g(&ev->lock);
    cancel = !ev->block_depth++;
  }
  // The first blocker waits for a running check to end.
  if (cancel) cancel_delayed_work_sync(&ev->dwork);
}

void disk_events_unblock(struct gendisk *disk, bool check_now) {
  if (disk->events_state) unblock(disk, check_now);
}

void disk_events_resume(struct gendisk *disk) { disk_events_unblock(disk, false); }

void disk_events_flush(struct gendisk *disk, unsigned int mask) {
  struct disk_events_state *ev = disk->events_state;
  if (!ev) return;
  spin_guard_irq g(&ev->lock);
  ev->to_clear |= mask;
  if (!ev->block_depth) mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
}

bool bdev_check_media_change(struct bdev *bdev) {
  struct gendisk *disk = bdev->bd_gendisk;
  struct disk_events_state *ev = disk->events_state;
  if (!ev) return false;
  disk_events_block(disk);
  unsigned int clearing;
  {
    spin_guard_irq g(&ev->lock);
    clearing = ev->to_clear | all_events;
    ev->to_clear = 0;
  }
  disk_events_check(ev, &clearing);
  unblock(disk, ev->to_clear != 0);
  unsigned int seen;
  {
    spin_guard_irq g(&ev->lock);
    seen = ev->seen;
    ev->seen &= ~all_events;
  }
  WARN_ON_ONCE(clearing & all_events);
  if (!(seen & DISK_EVENT_MEDIA_CHANGE)) return false;
  if (__invalidate_device(bdev, true)) pr_warn("VFS: busy inodes on changed media %s\n", disk->name);
  set_bit(DISK_STATE_RESCAN_DUE, &disk->state_bits);
  return true;
}

// ---- a disk's life ----------------------------------------------------------------------------------------

void disk_alloc_events(struct gendisk *disk) {
  if (!disk->ops || !disk->ops->check_events || !disk->event_caps) return;
  auto *ev = (struct disk_events_state *)kzalloc(sizeof(struct disk_events_state), GFP_KERNEL);
  if (!ev) {
    pr_warn("%s: failed to initialize events\n", disk->name);
    return;
  }
  INIT_LIST_HEAD(&ev->node);
  ev->disk = disk;
  spin_lock_init(&ev->lock);
  mutex_init(&ev->block_mutex);
  ev->block_depth = 1;  // released when the disk has been added
  ev->interval_ms = -1;
  INIT_DELAYED_WORK(&ev->dwork, events_work);
  disk->events_state = ev;
}

void disk_add_events(struct gendisk *disk) {
  struct disk_events_state *ev = disk->events_state;
  if (!ev) return;
  {
    mutex_guard m(&disk_event_list_lock);
    list_add_tail(&ev->node, &disk_events_list);
  }
  unblock(disk, true);
}

void disk_del_events(struct gendisk *disk) {
  struct disk_events_state *ev = disk->events_state;
  if (!ev) return;
  disk_events_block(disk);
  mutex_guard m(&disk_event_list_lock);
  list_del_init(&ev->node);
}

void disk_release_events(struct gendisk *disk) {
  struct disk_events_state *ev = disk->events_state;
  // A disk that was added is released blocked once, by its deletion.
  WARN_ON_ONCE(ev && ev->block_depth != 1);
  kfree(ev);
  disk->events_state = nullptr;
}

// ---- attributes ---------------------------------------------------------------------------------------------

namespace {

const char *const event_names[] = {"media_change", "eject_request"};

ssize_t events_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct gendisk *disk = dev_to_disk(dev);
  if (!(disk->event_modes & DISK_EVENT_FLAG_UEVENT)) return 0;
  int pos = 0;
  for (unsigned int i = 0; i < ARRAY_SIZE(event_names); i++)
    if (disk->event_caps & (1u << i)) pos += sysfs_emit_at(buf, pos, "%s%s", pos ? " " : "", event_names[i]);
  if (pos) pos += sysfs_emit_at(buf, pos, "\n");
  return pos;
}

ssize_t events_async_show(struct device *, struct device_attribute_file *, char *) { return 0; }

ssize_t events_poll_msecs_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct disk_events_state *ev = dev_to_disk(dev)->events_state;
  return sysfs_emit(buf, "%ld\n", ev ? ev->interval_ms : -1L);
}

ssize_t events_poll_msecs_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct gendisk *disk = dev_to_disk(dev);
  long intv;
  if (!count || sscanf(buf, "%ld", &intv) != 1) return -EINVAL;
  if (intv < -1) return -EINVAL;
  if (!disk->events_state) return -ENODEV;
  disk_events_block(disk);
  disk->events_state->interval_ms = intv;
  unblock(disk, true);
  return (ssize_t)count;
}

struct device_attribute_file dev_attr_events = {{"events", 0444}, events_show, nullptr};
struct device_attribute_file dev_attr_events_async = {{"events_async", 0444}, events_async_show, nullptr};
struct device_attribute_file dev_attr_events_poll_msecs = {{"events_poll_msecs", 0644}, events_poll_msecs_show,
                                                           events_poll_msecs_store};

struct sysfs_attribute *disk_events_attrs[] = {
    &dev_attr_events.attr,
    &dev_attr_events_async.attr,
    &dev_attr_events_poll_msecs.attr,
    nullptr,
};

// A new default: every disk that is not blocked is checked now.
int dfl_poll_msecs_set(const char *val, const struct kernel_param *kp) {
  int ret = param_set_ulong(val, kp);
  if (ret < 0) return ret;
  mutex_guard m(&disk_event_list_lock);
  struct disk_events_state *ev;
  list_for_each_entry(ev, &disk_events_list, node) disk_events_flush(ev->disk, 0);
  return 0;
}

const struct param_ops_table dfl_poll_msecs_ops = {.flags = 0, .set = dfl_poll_msecs_set, .get = param_get_ulong,
                                                   .free = nullptr};

} // namespace

const struct sysfs_attribute_group disk_events_attr_group = {.attrs = disk_events_attrs};

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "block."
module_param_cb(events_dfl_poll_msecs, &dfl_poll_msecs_ops, &events_dfl_poll_msecs, 0644);
