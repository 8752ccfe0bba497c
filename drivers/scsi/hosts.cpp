// SCSI hosts: allocation with the driver's defaults, addition to the device
// model with the tag set, removal, the host state machine, references and
// lookups, the per-host work queues; and the device side shared by every
// layer: references, lookups, iteration, the device state machine and the
// queue-depth tracking of queue-full and ramp-up.
#include "nolvo/scsi.h"
#include "nolvo/scsi_proc.h"

#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/idr.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/mm_util.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "scsi_mod."

int scsi_eh_deadline_param = -1;
module_param_named(eh_deadline, scsi_eh_deadline_param, int, 0644);

static DEFINE_IDA(host_index_ida);

// ---- host states ----------------------------------------------------------------------------------------------------

static const char *const host_state_names[] = {nullptr,   "created",  "running",          "cancel",
                                               "deleted", "recovery", "cancel/recovery", "deleted/recovery"};

const char *scsi_host_state_text(enum scsi_host_state state) {
  return (unsigned)state < ARRAY_SIZE(host_state_names) ? host_state_names[state] : nullptr;
}

// Bit s set: the state s may be left for the row's state.
static constexpr u8 B(int s) { return (u8)(1u << s); }
static const u8 host_state_from[8] = {
    0,
    0,                                                            // created: never
    B(SHOST_CREATED) | B(SHOST_RECOVERY),                         // running
    B(SHOST_CREATED) | B(SHOST_RUNNING) | B(SHOST_CANCEL_RECOVERY),  // cancel
    B(SHOST_CANCEL) | B(SHOST_DEL_RECOVERY),                      // deleted
    B(SHOST_RUNNING),                                             // recovery
    B(SHOST_CANCEL) | B(SHOST_RECOVERY),                          // cancel/recovery
    B(SHOST_CANCEL_RECOVERY),                                     // deleted/recovery
};

int scsi_host_change_state(struct scsi_host *host, enum scsi_host_state state) {
  if (host->shost_state == state) return 0;
  if ((unsigned)state >= 8 || !(host_state_from[state] & B(host->shost_state))) return -EINVAL;
  host->shost_state = state;
  return 0;
}

// ---- device states ----------------------------------------------------------------------------------------------------

static const char *const device_state_names[] = {nullptr,   "created", "running",           "cancel",  "deleted",
                                                 "quiesce", "offline", "transport-offline", "blocked", "created-blocked"};

const char *scsi_device_state_text(enum scsi_device_state state) {
  return (unsigned)state < ARRAY_SIZE(device_state_names) ? device_state_names[state] : nullptr;
}

static constexpr u16 D(int s) { return (u16)(1u << s); }
static const u16 device_state_from[10] = {
    0,
    D(SDEV_CREATED_BLOCK),                                                                       // created
    D(SDEV_CREATED) | D(SDEV_QUIESCE) | D(SDEV_OFFLINE) | D(SDEV_TRANSPORT_OFFLINE) | D(SDEV_BLOCK),  // running
    D(SDEV_CREATED) | D(SDEV_RUNNING) | D(SDEV_QUIESCE) | D(SDEV_OFFLINE) | D(SDEV_TRANSPORT_OFFLINE),  // cancel
    D(SDEV_CREATED) | D(SDEV_RUNNING) | D(SDEV_CANCEL) | D(SDEV_OFFLINE) | D(SDEV_TRANSPORT_OFFLINE) |
        D(SDEV_BLOCK) | D(SDEV_CREATED_BLOCK),                                                   // deleted
    D(SDEV_RUNNING) | D(SDEV_OFFLINE) | D(SDEV_TRANSPORT_OFFLINE),                                // quiesce
    D(SDEV_CREATED) | D(SDEV_RUNNING) | D(SDEV_QUIESCE) | D(SDEV_BLOCK),                          // offline
    D(SDEV_CREATED) | D(SDEV_RUNNING) | D(SDEV_QUIESCE) | D(SDEV_BLOCK),                          // transport-offline
    D(SDEV_RUNNING) | D(SDEV_QUIESCE) | D(SDEV_OFFLINE) | D(SDEV_CREATED_BLOCK),                  // blocked
    D(SDEV_CREATED),                                                                             // created-blocked
};

int scsi_device_set_state(struct scsi_device *sdev, enum scsi_device_state state) {
  if (sdev->sdev_state == state) return 0;
  if ((unsigned)state >= 10 || !(device_state_from[state] & D(sdev->sdev_state))) return -EINVAL;
  sdev->sdev_state = state;
  sdev->offline_already = false;
  return 0;
}

// ---- host allocation and release ----------------------------------------------------------------------------------

static struct scsi_transport_template blank_transport_template;

static void scsi_host_dev_release(struct device *dev) {
  struct scsi_host *host = container_of(dev, struct scsi_host, shost_gendev);
  struct device *parent = dev->parent;
  if (host->tmf_work_q) scsi_proc_hostdir_remove(host->hostt);  // allocation reached the directory
  rcu_barrier();
  if (host->tmf_work_q) destroy_workqueue(host->tmf_work_q);
  if (host->ehandler) kthread_stop(host->ehandler);
  if (host->work_q) destroy_workqueue(host->work_q);
  // A class node never added, or taken out again by a failed addition,
  // is never released: its name goes here.
  if (host->shost_state == SHOST_CREATED) kfree_const(host->shost_dev.kobj.name);
  if (host->shost_state != SHOST_CREATED && host->tag_set.tags) scsi_mq_destroy_tags(host);
  kfree(host->shost_data);
  ida_free(&host_index_ida, host->host_no);
  if (host->shost_state != SHOST_CREATED) put_device(parent);
  kfree(host);
}

static void shost_class_release(struct device *dev) {
  put_device(&container_of(dev, struct scsi_host, shost_dev)->shost_gendev);
}

struct device_class shost_class = {
    .name = "scsi_host",
    .device_release = shost_class_release,
};

const struct device_type scsi_host_type = {.name = "scsi_host", .release = scsi_host_dev_release};

bool scsi_is_host_device(const struct device *dev) { return dev->type == &scsi_host_type; }

struct scsi_host *scsi_host_alloc(const struct scsi_host_driver_ops *hostt, int privsize) {
  gfp_t gfp = GFP_KERNEL;
  if (hostt->flags & SHT_UNCHECKED_ISA_DMA) gfp |= GFP_DMA;
  auto *host = (struct scsi_host *)kzalloc(sizeof(struct scsi_host) + privsize, gfp);
  if (!host) return nullptr;
  host->host_lock = &host->default_lock;
  spin_lock_init(host->host_lock);
  host->shost_state = SHOST_CREATED;
  INIT_LIST_HEAD(&host->devices);
  INIT_LIST_HEAD(&host->targets);
  INIT_LIST_HEAD(&host->eh_cmd_q);
  INIT_LIST_HEAD(&host->starved_list);
  init_waitqueue_head(&host->host_wait);
  init_waitqueue_head(&host->eh_wait);
  mutex_init(&host->scan_mutex);

  int index = ida_alloc(&host_index_ida, GFP_KERNEL);
  if (index < 0) {
    kfree(host);
    return nullptr;
  }
  host->host_no = index;
  host->dma_channel = 0xff;
  host->max_channel = 0;
  host->max_id = 8;
  host->max_lun = 8;
  host->transportt = &blank_transport_template;
  host->max_cmd_len = 12;
  host->hostt = hostt;
  host->this_id = hostt->this_id;
  host->can_queue = hostt->can_queue;
  host->sg_tablesize = hostt->sg_tablesize;
  host->sg_prot_tablesize = hostt->sg_prot_tablesize;
  host->cmd_per_lun = hostt->cmd_per_lun;
  host->unchecked_isa_dma = hostt->flags & SHT_UNCHECKED_ISA_DMA;
  host->no_write_same = hostt->flags & SHT_NO_WRITE_SAME;
  host->host_tagset = hostt->flags & SHT_SHARED_TAGS;

  if (scsi_eh_deadline_param == -1 || !hostt->eh_host_reset_handler) {
    host->eh_deadline = -1;
  } else if ((unsigned long long)(unsigned)scsi_eh_deadline_param * HZ > 0x7fffffffull) {
    pr_warn("scsi host%d: eh_deadline %u too large, setting to %u\n", host->host_no, scsi_eh_deadline_param,
            0x7fffffffu / HZ);
    host->eh_deadline = 0x7fffffff;
  } else {
    host->eh_deadline = scsi_eh_deadline_param * HZ;
  }

  u8 mode = (hostt->flags >> SHT_MODE_SHIFT) & 3;
  host->active_mode = mode ? mode : MODE_INITIATOR;
  host->max_host_blocked = hostt->max_host_blocked ? hostt->max_host_blocked : 7;
  host->max_sectors = hostt->max_sectors ? hostt->max_sectors : 1024;
  host->max_segment_size = hostt->max_segment_size ? hostt->max_segment_size : 65536;
  host->dma_boundary = hostt->dma_boundary ? hostt->dma_boundary : 0xffffffff;
  if (hostt->virt_boundary_mask) host->virt_boundary_mask = hostt->virt_boundary_mask;

  device_initialize(&host->shost_gendev);
  dev_set_name(&host->shost_gendev, "host%d", host->host_no);
  host->shost_gendev.bus = &scsi_bus_type;
  host->shost_gendev.type = &scsi_host_type;

  device_initialize(&host->shost_dev);
  host->shost_dev.parent = &host->shost_gendev;
  host->shost_dev.class_ = &shost_class;
  dev_set_name(&host->shost_dev, "host%d", host->host_no);
  host->shost_dev.groups = scsi_shost_groups;

  host->ehandler = kthread_run(scsi_error_handler, host, "scsi_eh_%d", host->host_no);
  if (IS_ERR(host->ehandler)) {
    pr_warn("scsi host%d: error handler thread failed to spawn, error = %ld\n", host->host_no, PTR_ERR(host->ehandler));
    host->ehandler = nullptr;
    put_device(&host->shost_gendev);
    return nullptr;
  }
  host->tmf_work_q = alloc_workqueue("scsi_tmf_%d", WQ_UNBOUND_POOLS | WQ_IN_SYSFS | WQ_MEM_RECLAIM, 1,
                                     host->host_no);
  if (!host->tmf_work_q) {
    pr_err("scsi host%d: failed to create tmf workq\n", host->host_no);
    put_device(&host->shost_gendev);
    return nullptr;
  }
  scsi_proc_hostdir_add(host);
  return host;
}

int scsi_add_host_with_dma(struct scsi_host *host, struct device *parent, struct device *dma_dev) {
  const struct scsi_host_driver_ops *hostt = host->hostt;
  const char *info = hostt->info ? hostt->info(host) : hostt->name;
  pr_info("scsi host%d: %s\n", host->host_no, info ? info : "");
  if (!host->can_queue) {
    pr_err("scsi host%d: can_queue = 0 no longer supported\n", host->host_no);
    return -EINVAL;
  }
  if (host->cmd_per_lun > host->can_queue) host->cmd_per_lun = (s16)host->can_queue;
  int error = scsi_init_sense_cache(host);
  if (error) return error;
  error = scsi_mq_setup_tags(host);
  if (error) return error;
  if (!parent) parent = &platform_bus;
  if (!dma_dev) dma_dev = parent;
  host->shost_gendev.parent = parent;
  host->dma_dev = dma_dev;

  error = device_add(&host->shost_gendev);
  if (error) goto out_tags;
  scsi_host_change_state(host, SHOST_RUNNING);
  get_device(host->shost_gendev.parent);
  get_device(&host->shost_gendev);  // the class node's
  error = device_add(&host->shost_dev);
  if (error) goto out_del_gendev;

  if (host->transportt->host_size) {
    host->shost_data = kzalloc(host->transportt->host_size, GFP_KERNEL);
    if (!host->shost_data) {
      error = -ENOMEM;
      goto out_del_dev;
    }
  }
  if (host->transportt->create_work_queue) {
    // Ordered by its single active item: an explicitly ordered queue cannot be shown in sysfs.
    snprintf(host->work_q_name, sizeof(host->work_q_name), "scsi_wq_%d", host->host_no);
    host->work_q = alloc_workqueue("%s", WQ_UNBOUND_POOLS | WQ_MEM_RECLAIM | WQ_IN_SYSFS, 1,
                                   host->work_q_name);
    if (!host->work_q) {
      error = -EINVAL;
      goto out_del_dev;
    }
  }
  error = scsi_sysfs_publish_host(host);
  if (error) goto out_del_dev;
  scsi_proc_host_add(host);
  return 0;

out_del_dev:
  device_del(&host->shost_dev);
out_del_gendev:
  // Back to created: the release must not drop the parent or tags twice.
  device_del(&host->shost_gendev);
  put_device(&host->shost_gendev);
  put_device(parent);
  host->shost_state = SHOST_CREATED;
out_tags:
  scsi_mq_destroy_tags(host);
  return error;
}

void scsi_remove_host(struct scsi_host *host) {
  unsigned long flags;
  mutex_lock(&host->scan_mutex);
  spin_lock_irqsave(host->host_lock, flags);
  if (scsi_host_change_state(host, SHOST_CANCEL) && scsi_host_change_state(host, SHOST_CANCEL_RECOVERY)) {
    spin_unlock_irqrestore(host->host_lock, flags);
    mutex_unlock(&host->scan_mutex);
    return;
  }
  spin_unlock_irqrestore(host->host_lock, flags);
  flush_workqueue(host->tmf_work_q);
  scsi_remove_all_devices(host);
  mutex_unlock(&host->scan_mutex);
  scsi_proc_host_remove(host);
  spin_lock_irqsave(host->host_lock, flags);
  if (scsi_host_change_state(host, SHOST_DEL)) BUG_ON(scsi_host_change_state(host, SHOST_DEL_RECOVERY));
  spin_unlock_irqrestore(host->host_lock, flags);
  // The transport's class nodes hold the bus node: they go for good here.
  transport_remove_device(&host->shost_gendev);
  transport_destroy_device(&host->shost_gendev);
  device_unregister(&host->shost_dev);
  device_del(&host->shost_gendev);
}

struct scsi_host *scsi_host_get(struct scsi_host *host) {
  if (host->shost_state == SHOST_DEL || !get_device(&host->shost_gendev)) return nullptr;
  return host;
}

void scsi_host_put(struct scsi_host *host) { put_device(&host->shost_gendev); }

static int host_number_matches(struct device *dev, const void *data) {
  return container_of(dev, struct scsi_host, shost_dev)->host_no == *(const unsigned int *)data;
}

struct scsi_host *scsi_host_lookup(unsigned int host_no) {
  struct device *cdev = class_find_device(&shost_class, nullptr, &host_no, host_number_matches);
  if (!cdev) return nullptr;
  struct scsi_host *host = scsi_host_get(container_of(cdev, struct scsi_host, shost_dev));
  put_device(cdev);
  return host;
}

// ---- busy counting and per-host work ----------------------------------------------------------------------------------

namespace {
struct busy_walk {
  struct scsi_host *host;
  bool (*fn)(struct scsi_command *, void *, bool);
  void *data;
};

bool busy_walk_one(struct request *rq, void *data, bool reserved) {
  auto *w = (struct busy_walk *)data;
  struct scsi_command *cmd = blk_mq_rq_to_scmd(rq);
  return w->fn(cmd, w->data, reserved);
}

bool count_inflight(struct scsi_command *cmd, void *data, bool) {
  if (test_bit(SCMD_STATE_INFLIGHT, &cmd->state)) (*(int *)data)++;
  return true;
}

bool complete_one(struct scsi_command *cmd, void *data, bool) {
  scsi_dma_unmap(cmd);
  cmd->result = 0;
  set_host_byte(&cmd->result, (u8) * (int *)data);
  cmd->scsi_done(cmd);
  return true;
}
} // namespace

void scsi_host_busy_iter(struct scsi_host *host, bool (*fn)(struct scsi_command *, void *, bool), void *data) {
  struct busy_walk w = {host, fn, data};
  blk_mq_tagset_busy_iter(&host->tag_set, busy_walk_one, &w);
}

int scsi_host_busy(struct scsi_host *host) {
  int n = 0;
  if (host->tag_set.tags) scsi_host_busy_iter(host, count_inflight, &n);
  return n;
}

void scsi_host_complete_all_commands(struct scsi_host *host, int status) {
  scsi_host_busy_iter(host, complete_one, &status);
}

int scsi_queue_work(struct scsi_host *host, struct work_item *work) {
  if (unlikely(!host->work_q)) {
    pr_err("ERROR: Scsi host '%s' attempted to queue scsi-work, when no workqueue created.\n", host->hostt->name);
    dump_stack();
    return -EINVAL;
  }
  return queue_work(host->work_q, work);
}

void scsi_flush_work(struct scsi_host *host) {
  if (!host->work_q) {
    pr_err("ERROR: Scsi host '%s' attempted to flush scsi-work, when no workqueue created.\n", host->hostt->name);
    dump_stack();
    return;
  }
  flush_workqueue(host->work_q);
}

// ---- device references, lookups and iteration ----------------------------------------------------------------------

int scsi_device_get(struct scsi_device *sdev) {
  if (sdev->sdev_state == SDEV_DEL || sdev->sdev_state == SDEV_CANCEL) return -ENXIO;
  if (!get_device(&sdev->sdev_gendev)) return -ENXIO;
  struct module *mod = sdev->host->hostt->module;
  if (mod && !try_module_get(mod)) {
    put_device(&sdev->sdev_gendev);
    return -ENXIO;
  }
  return 0;
}

void scsi_device_put(struct scsi_device *sdev) {
  struct module *mod = sdev->host->hostt->module;
  put_device(&sdev->sdev_gendev);
  if (mod) module_put(mod);
}

struct scsi_device *__scsi_device_lookup_by_target(struct scsi_target *starget, u64 lun) {
  struct scsi_device *sdev;
  list_for_each_entry(sdev, &starget->devices, same_target_siblings) {
    if (sdev->sdev_state == SDEV_DEL) continue;
    if (sdev->lun == lun) return sdev;
  }
  return nullptr;
}

struct scsi_device *scsi_device_lookup_by_target(struct scsi_target *starget, u64 lun) {
  struct scsi_host *host = dev_to_shost(starget->dev.parent);
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  struct scsi_device *sdev = __scsi_device_lookup_by_target(starget, lun);
  if (sdev && scsi_device_get(sdev)) sdev = nullptr;
  spin_unlock_irqrestore(host->host_lock, flags);
  return sdev;
}

struct scsi_device *__scsi_device_lookup(struct scsi_host *host, u32 channel, u32 id, u64 lun) {
  struct scsi_device *sdev;
  list_for_each_entry(sdev, &host->devices, siblings) {
    if (sdev->sdev_state == SDEV_DEL) continue;
    if (sdev->channel == channel && sdev->id == id && sdev->lun == lun) return sdev;
  }
  return nullptr;
}

struct scsi_device *scsi_device_lookup(struct scsi_host *host, u32 channel, u32 id, u64 lun) {
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  struct scsi_device *sdev = __scsi_device_lookup(host, channel, id, lun);
  if (sdev && scsi_device_get(sdev)) sdev = nullptr;
  spin_unlock_irqrestore(host->host_lock, flags);
  return sdev;
}

struct scsi_device *__scsi_iterate_devices(struct scsi_host *host, struct scsi_device *prev) {
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  struct list_head *pos = prev ? prev->siblings.next : host->devices.next;
  struct scsi_device *next = nullptr;
  for (; pos != &host->devices; pos = pos->next) {
    struct scsi_device *s = list_entry(pos, struct scsi_device, siblings);
    if (!scsi_device_get(s)) {
      next = s;
      break;
    }
  }
  spin_unlock_irqrestore(host->host_lock, flags);
  if (prev) scsi_device_put(prev);
  return next;
}

void starget_for_each_device(struct scsi_target *starget, void *data, void (*fn)(struct scsi_device *, void *)) {
  struct scsi_host *host = dev_to_shost(starget->dev.parent);
  struct scsi_device *sdev;
  shost_for_each_device(sdev, host) {
    if (sdev->channel == starget->channel && sdev->id == starget->id) fn(sdev, data);
  }
}

void __starget_for_each_device(struct scsi_target *starget, void *data, void (*fn)(struct scsi_device *, void *)) {
  struct scsi_host *host = dev_to_shost(starget->dev.parent);
  struct scsi_device *sdev;
  list_for_each_entry(sdev, &host->devices, siblings)
    if (sdev->channel == starget->channel && sdev->id == starget->id) fn(sdev, data);
}

// ---- queue depth ---------------------------------------------------------------------------------------------------------

int scsi_change_queue_depth(struct scsi_device *sdev, int depth) {
  if (depth > 0) sdev->queue_depth = (u16)depth;
  if (sdev->request_queue) blk_set_queue_depth(sdev->request_queue, sdev->queue_depth);
  return sdev->queue_depth;
}

int scsi_track_queue_full(struct scsi_device *sdev, int depth) {
  if ((jiffies >> 4) == (sdev->last_queue_full_time >> 4)) return 0;
  sdev->last_queue_full_time = jiffies;
  if (sdev->last_queue_full_depth != depth) {
    sdev->last_queue_full_count = 1;
    sdev->last_queue_full_depth = (u16)depth;
    return 0;
  }
  sdev->last_queue_full_count++;
  if (sdev->last_queue_full_count <= 10) return 0;
  return scsi_change_queue_depth(sdev, depth);
}

static bool tracks_queue_depth(struct scsi_device *sdev) {
  return sdev->host->hostt->flags & SHT_TRACK_QUEUE_DEPTH;
}

void scsi_handle_queue_full(struct scsi_device *sdev) {
  if (!tracks_queue_depth(sdev)) return;
  struct scsi_host *host = sdev->host;
  struct scsi_device *tmp;
  shost_for_each_device(tmp, host) {
    if (tmp->channel != sdev->channel || tmp->id != sdev->id) continue;
    scsi_track_queue_full(tmp, tmp->queue_depth - 1);
  }
}

void scsi_handle_queue_ramp_up(struct scsi_device *sdev) {
  if (!tracks_queue_depth(sdev)) return;
  if (sdev->queue_depth >= sdev->max_queue_depth) return;
  if (time_before(jiffies, sdev->last_queue_ramp_up + sdev->queue_ramp_up_period)) return;
  if (time_before(jiffies, sdev->last_queue_full_time + sdev->queue_ramp_up_period)) return;
  struct scsi_device *tmp;
  shost_for_each_device(tmp, sdev->host) {
    if (tmp->channel != sdev->channel || tmp->id != sdev->id) continue;
    if (tmp->queue_depth == sdev->max_queue_depth) continue;
    scsi_change_queue_depth(tmp, tmp->queue_depth + 1);
    sdev->last_queue_ramp_up = jiffies;
  }
}
