// Stopping and restarting I/O to SCSI devices, targets and hosts (blocking
// for transports, quiescing for power management) and the device events
// that reach user space as change uevents.
#include "nolvo/scsi.h"

#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/kobject.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"

// Stops and restarts command flow by pairing a change of device state with an operation on the
// device's block queue. Blocking quiesces the queue so that nothing is dispatched, while quiescing
// keeps it running but admits only power-management requests. The target and host functions apply
// the per-device steps to the devices they find. Separately, device events collect on event_list
// under list_lock, and a work item drains them into uevents, so sending one does not itself sleep.
void scsi_block_requests(struct scsi_host *host) { host->host_self_blocked = true; }

void scsi_unblock_requests(struct scsi_host *host) {
  host->host_self_blocked = false;
  scsi_rerun_host_queues(host);
}

// Falls back to SDEV_CREATED_BLOCK when SDEV_BLOCK is refused, so that unblocking can later return
// such a device to SDEV_CREATED. A device already in SDEV_BLOCK counts as blocked even if both
// transitions are refused.
static int device_block_state(struct scsi_device *sdev) {
  int err = scsi_device_set_state(sdev, SDEV_BLOCK);
  if (err) {
    err = scsi_device_set_state(sdev, SDEV_CREATED_BLOCK);
    if (err && sdev->sdev_state != SDEV_BLOCK) return err;
    err = 0;
  }
  return err;
}

// Marks the queue quiesced without waiting, so dispatch already under way may still be running on
// return. It takes no lock itself; the callers here hold state_mutex.
int scsi_internal_device_block_nowait(struct scsi_device *sdev) {
  int err = device_block_state(sdev);
  if (err) return err;
  blk_mq_quiesce_queue_nowait(sdev->request_queue);
  return 0;
}

static int scsi_internal_device_block(struct scsi_device *sdev) {
  mutex_lock(&sdev->state_mutex);
  int err = scsi_internal_device_block_nowait(sdev);
  // The nowait call only marked the queue; this one also waits until running dispatch has
  // finished.
  if (!err) blk_mq_quiesce_queue(sdev->request_queue);
  mutex_unlock(&sdev->state_mutex);
  return err;
}

void scsi_device_unquiesce_queue(struct scsi_device *sdev) { blk_mq_unquiesce_queue(sdev->request_queue); }

// Undoes a block. A device in SDEV_CREATED_BLOCK goes back to SDEV_CREATED when asked for
// SDEV_RUNNING, because it had not been running before. A device in a state not listed gets
// -EINVAL and its queue is left alone.
int scsi_internal_device_unblock_nowait(struct scsi_device *sdev, enum scsi_device_state new_state) {
  if (new_state != SDEV_RUNNING && new_state != SDEV_TRANSPORT_OFFLINE) return -EINVAL;
  switch (sdev->sdev_state) {
    case SDEV_BLOCK:
    case SDEV_TRANSPORT_OFFLINE:
      sdev->sdev_state = new_state;
      break;
    case SDEV_CREATED_BLOCK:
      sdev->sdev_state = new_state == SDEV_TRANSPORT_OFFLINE ? new_state : SDEV_CREATED;
      break;
    // The state stays as it is, but the queue is still released below so that waiting requests are
    // not stuck.
    case SDEV_CANCEL:
    case SDEV_OFFLINE:
      break;
    default:
      return -EINVAL;
  }
  scsi_device_unquiesce_queue(sdev);
  return 0;
}

static void target_block_one(struct scsi_device *sdev, void *) {
  int ret = scsi_internal_device_block(sdev);
  WARN_ONCE(ret, "scsi_internal_device_block(%s) failed: ret = %d\n", dev_name(&sdev->sdev_gendev), ret);
}

static void target_unblock_one(struct scsi_device *sdev, void *data) {
  mutex_lock(&sdev->state_mutex);
  scsi_internal_device_unblock_nowait(sdev, *(enum scsi_device_state *)data);
  mutex_unlock(&sdev->state_mutex);
}

// Returns 1 when dev is not itself a target, which tells scsi_target_block and scsi_target_unblock
// to look for targets among its children instead.
static int target_walk(struct device *dev, void *fn_data, void (*fn)(struct scsi_device *, void *)) {
  if (scsi_is_target_device(dev)) {
    starget_for_each_device(to_scsi_target(dev), fn_data, fn);
    return 0;
  }
  return 1;
}

namespace {
struct target_walk_args {
  void *data;
  void (*fn)(struct scsi_device *, void *);
};
int child_target_walk(struct device *dev, void *data) {
  auto *a = (struct target_walk_args *)data;
  target_walk(dev, a->data, a->fn);
  // A nonzero value would end device_for_each_child, so children that are not targets must not be
  // reported.
  return 0;
}
} // namespace

void scsi_target_block(struct device *dev) {
  if (target_walk(dev, nullptr, target_block_one)) {
    struct target_walk_args a = {nullptr, target_block_one};
    device_for_each_child(dev, &a, child_target_walk);
  }
}

void scsi_target_unblock(struct device *dev, enum scsi_device_state new_state) {
  if (target_walk(dev, &new_state, target_unblock_one)) {
    struct target_walk_args a = {&new_state, target_unblock_one};
    device_for_each_child(dev, &a, child_target_walk);
  }
}

// Marks the devices one by one and then waits once for all of them. A refusal ends the walk:
// devices marked before it stay blocked and the wait is skipped.
int scsi_host_block(struct scsi_host *host) {
  struct scsi_device *sdev;
  int ret = 0;
  shost_for_each_device(sdev, host) {
    mutex_lock(&sdev->state_mutex);
    ret = scsi_internal_device_block_nowait(sdev);
    mutex_unlock(&sdev->state_mutex);
    if (ret) {
      // The iterator holds a reference on the current device and drops it on advancing, so an
      // early exit must drop it here.
      scsi_device_put(sdev);
      return ret;
    }
  }
  // synchronize_rcu covers only dispatch that runs under plain RCU; queues with BLK_MQ_F_BLOCKING
  // dispatch under SRCU.
  WARN_ON_ONCE(host->tag_set.flags & BLK_MQ_F_BLOCKING);
  synchronize_rcu();
  return 0;
}

int scsi_host_unblock(struct scsi_host *host, int new_state) {
  struct scsi_device *sdev;
  shost_for_each_device(sdev, host) {
    mutex_lock(&sdev->state_mutex);
    int ret = scsi_internal_device_unblock_nowait(sdev, (enum scsi_device_state)new_state);
    mutex_unlock(&sdev->state_mutex);
    if (ret) {
      scsi_device_put(sdev);
      return ret;
    }
  }
  return 0;
}

int scsi_device_quiesce(struct scsi_device *sdev) {
  struct request_queue *q = sdev->request_queue;
  // A repeated call by the same task must not raise the pm-only count again, since
  // scsi_device_resume lowers it once.
  if (sdev->quiesced_by == current_task) return 0;
  WARN_ON_ONCE(sdev->quiesced_by);
  blk_set_pm_only(q);
  // Freezing waits for requests already in the queue to finish. The grace period then ensures that
  // later entrants see the pm-only mark before the queue opens again.
  blk_mq_freeze_queue(q);
  synchronize_rcu();
  blk_mq_unfreeze_queue(q);
  mutex_lock(&sdev->state_mutex);
  int err = scsi_device_set_state(sdev, SDEV_QUIESCE);
  if (err == 0) sdev->quiesced_by = current_task;
  else blk_clear_pm_only(q);
  mutex_unlock(&sdev->state_mutex);
  return err;
}

// Copes with a device that was not quiesced or has since changed state: only SDEV_QUIESCE moves to
// running, and the pm-only count drops only if quiesced_by shows that it was taken.
void scsi_device_resume(struct scsi_device *sdev) {
  mutex_lock(&sdev->state_mutex);
  if (sdev->sdev_state == SDEV_QUIESCE) scsi_device_set_state(sdev, SDEV_RUNNING);
  if (sdev->quiesced_by) {
    sdev->quiesced_by = nullptr;
    blk_clear_pm_only(sdev->request_queue);
  }
  mutex_unlock(&sdev->state_mutex);
}

static void quiesce_one(struct scsi_device *sdev, void *) { scsi_device_quiesce(sdev); }
static void resume_one(struct scsi_device *sdev, void *) { scsi_device_resume(sdev); }
void scsi_target_quiesce(struct scsi_target *starget) { starget_for_each_device(starget, nullptr, quiesce_one); }
void scsi_target_resume(struct scsi_target *starget) { starget_for_each_device(starget, nullptr, resume_one); }

void sdev_disable_disk_events(struct scsi_device *sdev) { atomic_inc(&sdev->disk_events_disable_depth); }

void sdev_enable_disk_events(struct scsi_device *sdev) {
  if (WARN_ON_ONCE(atomic_read(&sdev->disk_events_disable_depth) <= 0)) return;
  atomic_dec(&sdev->disk_events_disable_depth);
}

// ---- device events ------------------------------------------------------------------------------------------------------

struct scsi_event *sdev_evt_alloc(enum scsi_device_event type, gfp_t gfpflags) {
  auto *evt = (struct scsi_event *)kzalloc(sizeof(struct scsi_event), gfpflags);
  if (!evt) return nullptr;
  evt->evt_type = type;
  INIT_LIST_HEAD(&evt->node);
  return evt;
}

// Takes over evt, which scsi_evt_thread frees after emitting it.
void sdev_evt_send(struct scsi_device *sdev, struct scsi_event *evt) {
  unsigned long flags;
  spin_lock_irqsave(&sdev->list_lock, flags);
  list_add_tail(&evt->node, &sdev->event_list);
  schedule_work(&sdev->event_work);
  spin_unlock_irqrestore(&sdev->list_lock, flags);
}

void sdev_evt_send_simple(struct scsi_device *sdev, enum scsi_device_event type, gfp_t gfpflags) {
  struct scsi_event *evt = sdev_evt_alloc(type, gfpflags);
  if (!evt) {
    sdev_printk(KERN_ERR, sdev, "event %d eaten due to OOM\n", type);
    return;
  }
  sdev_evt_send(sdev, evt);
}

static void scsi_evt_emit(struct scsi_device *sdev, struct scsi_event *evt) {
  const char *var = nullptr;
  switch (evt->evt_type) {
    case SDEV_EVT_MEDIA_CHANGE: var = "SDEV_MEDIA_CHANGE=1"; break;
    case SDEV_EVT_INQUIRY_CHANGE_REPORTED:
      scsi_rescan_device(&sdev->sdev_gendev);
      var = "SDEV_UA=INQUIRY_DATA_HAS_CHANGED";
      break;
    case SDEV_EVT_CAPACITY_CHANGE_REPORTED: var = "SDEV_UA=CAPACITY_DATA_HAS_CHANGED"; break;
    case SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED: var = "SDEV_UA=THIN_PROVISIONING_SOFT_THRESHOLD_REACHED"; break;
    case SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED: var = "SDEV_UA=MODE_PARAMETERS_CHANGED"; break;
    case SDEV_EVT_LUN_CHANGE_REPORTED: var = "SDEV_UA=REPORTED_LUNS_DATA_HAS_CHANGED"; break;
    case SDEV_EVT_ALUA_STATE_CHANGE_REPORTED: var = "SDEV_UA=ASYMMETRIC_ACCESS_STATE_CHANGED"; break;
    case SDEV_EVT_POWER_ON_RESET_OCCURRED: var = "SDEV_UA=POWER_ON_RESET_OCCURRED"; break;
    default: break;
  }
  // An unlisted type leaves var null, so the change uevent still goes out but carries no extra
  // variable.
  char *envp[2] = {(char *)var, nullptr};
  kobject_uevent_env(&sdev->sdev_gendev.kobj, KOBJ_CHANGE, envp);
}

void scsi_evt_thread(struct work_item *work) {
  struct scsi_device *sdev = container_of(work, struct scsi_device, event_work);
  for (int evt = SDEV_EVT_FIRST; evt <= SDEV_EVT_LAST; evt++)
    if (test_and_clear_bit(evt, &sdev->pending_events))
      sdev_evt_send_simple(sdev, (enum scsi_device_event)evt, GFP_KERNEL);
  while (true) {
    LIST_HEAD(events);
    unsigned long flags;
    spin_lock_irqsave(&sdev->list_lock, flags);
    // Moving the whole list to a local head lets scsi_evt_emit run without the spinlock, so it may
    // sleep. Events added meanwhile are found by the next pass.
    list_splice_init(&sdev->event_list, &events);
    spin_unlock_irqrestore(&sdev->list_lock, flags);
    if (list_empty(&events)) return;
    struct scsi_event *evt, *next;
    list_for_each_entry_safe(evt, next, &events, node) {
      list_del(&evt->node);
      scsi_evt_emit(sdev, evt);
      kfree(evt);
    }
  }
}
