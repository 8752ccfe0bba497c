// SCSI scanning: targets are found or made, LUN 0 answers INQUIRY, the
// other LUNs come from REPORT LUNS or from probing in sequence, and every
// answering LUN becomes a configured scsi_device that is then published.
// Host scans may run asynchronously; their devices are published in the
// order the scans started.
#include "nolvo/scsi.h"
#include "nolvo/scsi_devinfo.h"

#include "nolvo/async.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

#undef MODULE_PARAM_PREFIX
// Makes the parameters below appear as scsi_mod.scan, scsi_mod.max_luns and scsi_mod.inq_timeout.
#define MODULE_PARAM_PREFIX "scsi_mod."

// Scan mode: "none", "manual" and "sync" are recognised by name, and other text selects
// asynchronous host scans. The size allows seven characters plus the zero. It is compared anew at
// each scan, so a change affects the next one.
char scsi_scan_type[8] = "sync";
module_param_string(scan, scsi_scan_type, sizeof(scsi_scan_type), 0644);
// Limits the sequential LUN probe, where a device's flags can override it. The REPORT LUNS walk
// checks the host's max_lun instead.
unsigned long long scsi_max_luns = 512;
module_param_named(max_luns, scsi_max_luns, ullong, 0644);
// In seconds. The INQUIRY timeout adds half a second, so the default of 20 gives 20.5 seconds and
// a value of 0 still leaves some time.
unsigned int scsi_inq_timeout = 20;
module_param_named(inq_timeout, scsi_inq_timeout, uint, 0644);

#define SCSI_TIMEOUT (2 * HZ)
#define SCSI_REPORT_LUNS_TIMEOUT (30 * HZ)

static bool scan_disabled() { return !strcmp(scsi_scan_type, "none"); }
static bool scan_manual_only() { return !strcmp(scsi_scan_type, "manual"); }

static u64 scsi_get_device_flags(struct scsi_device *sdev, const unsigned char *vendor, const unsigned char *model) {
  return scsi_get_global_device_flags(sdev, vendor, model);
}

// ---- asynchronous scans ----------------------------------------------------------------------------------------------

struct async_scan_data {
  struct list_head list;
  // Null for an entry that merely waits in the queue, as in scsi_complete_async_scans.
  struct scsi_host *host;
  // Completed when this entry reaches the head of the queue, meaning that everything queued before
  // it has left.
  struct completion prev_finished;
};

// First in, first out: the head is the entry whose turn it is, and its place in the queue fixes
// the order in which devices are published.
static LIST_HEAD(scanning_hosts);
// Guards scanning_hosts and the hand-over from one entry to the next.
static DEFINE_SPINLOCK(async_scan_lock);

// Leaves the queue of scanning hosts and lets the next one go on.
static void async_scan_leave(struct async_scan_data *data) {
  unsigned long flags;
  spin_lock_irqsave(&async_scan_lock, flags);
  list_del(&data->list);
  if (!list_empty(&scanning_hosts)) {
    struct async_scan_data *next = list_first_entry(&scanning_hosts, struct async_scan_data, list);
    // Completed under the lock because the woken owner frees its entry after passing through this
    // function, which needs the same lock. The entry therefore can't disappear while complete()
    // still uses it.
    complete(&next->prev_finished);
  }
  spin_unlock_irqrestore(&async_scan_lock, flags);
}

// Waits for the scans queued so far by joining the queue as an entry without a host. When its turn
// comes, everything ahead has finished; it then leaves and wakes whatever was queued behind it.
// Must not be called from a scan that is itself in the queue, which would wait for itself.
void scsi_complete_async_scans(void) {
  struct async_scan_data *data;
  do {
    unsigned long flags;
    spin_lock_irqsave(&async_scan_lock, flags);
    bool empty = list_empty(&scanning_hosts);
    spin_unlock_irqrestore(&async_scan_lock, flags);
    if (empty) return;
    data = (struct async_scan_data *)kmalloc(sizeof(*data), GFP_KERNEL);
    // The function has no way to report failure, so it sleeps and tries again, unless the queue
    // empties meanwhile.
    if (!data) msleep(1);
  } while (!data);
  data->host = nullptr;
  init_completion(&data->prev_finished);
  unsigned long flags;
  spin_lock_irqsave(&async_scan_lock, flags);
  // The queue may have drained during the allocation. Joining an empty queue here would wait
  // forever, as nobody would be left to complete the entry.
  if (list_empty(&scanning_hosts)) {
    spin_unlock_irqrestore(&async_scan_lock, flags);
    kfree(data);
    return;
  }
  list_add_tail(&data->list, &scanning_hosts);
  spin_unlock_irqrestore(&async_scan_lock, flags);
  pr_info("scsi: waiting for bus probes to complete ...\n");
  wait_for_completion(&data->prev_finished);
  async_scan_leave(data);
  kfree(data);
}

// Scan under the host's scan mutex after waiting for asynchronous scans (unless this host runs one).
static void scan_lock(struct scsi_host *host) {
  // A host that runs its own asynchronous scan is still in the queue, so waiting would never end.
  // The wait comes before the mutex because finishing an asynchronous scan also needs a scan
  // mutex.
  if (!host->async_scan) scsi_complete_async_scans();
  mutex_lock(&host->scan_mutex);
}

// Callers test this under scan_mutex. A host in error recovery still counts as scannable.
static bool host_scannable(struct scsi_host *host) {
  return host->shost_state == SHOST_RUNNING || host->shost_state == SHOST_RECOVERY;
}

// ---- targets ---------------------------------------------------------------------------------------------------------

static void scsi_target_dev_release(struct device *dev) {
  // Fetched before the kfree, because the device is embedded in the target. The reference on the
  // parent was taken in scsi_alloc_target.
  struct device *parent = dev->parent;
  kfree(to_scsi_target(dev));
  put_device(parent);
}

const struct device_type scsi_target_type = {.name = "scsi_target", .release = scsi_target_dev_release};

// Takes the target off the host's list and drops the reference from device_initialize. Memory is
// freed later by the release function, once other references are gone too.
static void scsi_target_destroy(struct scsi_target *starget) {
  struct device *dev = &starget->dev;
  struct scsi_host *host = dev_to_shost(dev->parent);
  BUG_ON(starget->state == STARGET_DEL);
  starget->state = STARGET_DEL;
  transport_destroy_device(dev);
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  // The hook runs under the host lock with interrupts off, so it must not sleep. Its counterpart
  // target_alloc is called without the lock.
  if (host->hostt->target_destroy) host->hostt->target_destroy(starget);
  // From here on scsi_alloc_target no longer finds the dying target, which ends its wait for the
  // same address.
  list_del_init(&starget->siblings);
  spin_unlock_irqrestore(host->host_lock, flags);
  put_device(dev);
}

// Gives up one use of the target; the last one tears it down. reap_ref counts uses and is separate
// from the device reference, which only keeps the memory alive.
void scsi_target_reap(struct scsi_target *starget) {
  if (!refcount_dec_and_test(&starget->reap_ref)) return;
  // In the two created states the target was not yet added to the device tree, so there is nothing
  // to remove from it.
  if (starget->state != STARGET_CREATED && starget->state != STARGET_CREATED_REMOVE) {
    transport_remove_device(&starget->dev);
    device_del(&starget->dev);
  }
  scsi_target_destroy(starget);
}

// Caller must hold the host lock. The result has no reference taken and may already be on its way
// out, so callers have to try reap_ref before using it.
static struct scsi_target *__scsi_find_target(struct device *parent, u32 channel, u32 id) {
  struct scsi_host *host = dev_to_shost(parent);
  struct scsi_target *t;
  list_for_each_entry(t, &host->targets, siblings)
    if (t->id == id && t->channel == channel && t->dev.parent == parent) return t;
  return nullptr;
}

// Returns the target for an address, existing or new, holding one reap_ref and one device
// reference for the caller. Both must be given back, scsi_target_reap first and put_device second.
// The new target is prepared before the lookup, since the allocation may sleep and the lookup
// holds a spinlock.
static struct scsi_target *scsi_alloc_target(struct device *parent, u32 channel, u32 id) {
  struct scsi_host *host = dev_to_shost(parent);
  // The transport's private data lives in the same allocation, behind the target.
  size_t size = sizeof(struct scsi_target) + host->transportt->target_size;
  auto *starget = (struct scsi_target *)kzalloc(size, GFP_KERNEL);
  if (!starget) {
    pr_err("%s: allocation failure\n", "scsi_alloc_target");
    return nullptr;
  }
  struct device *dev = &starget->dev;
  // From here the memory belongs to the reference count: it must be released with put_device and
  // not with kfree.
  device_initialize(dev);
  refcount_set(&starget->reap_ref, 1);
  dev->parent = get_device(parent);
  dev_set_name(dev, "target%d:%d:%d", host->host_no, channel, id);
  dev->bus = &scsi_bus_type;
  dev->type = &scsi_target_type;
  starget->id = id;
  starget->channel = channel;
  starget->can_queue = 0;
  INIT_LIST_HEAD(&starget->siblings);
  INIT_LIST_HEAD(&starget->devices);
  starget->state = STARGET_CREATED;
  starget->scsi_level = 3;
  starget->max_target_blocked = 3;
retry:
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  struct scsi_target *found = __scsi_find_target(parent, channel, id);
  if (found) {
    // A count that has reached zero must not be raised again, as scsi_target_reap is already
    // tearing that target down.
    if (refcount_inc_not_zero(&found->reap_ref)) {
      get_device(&found->dev);
      spin_unlock_irqrestore(host->host_lock, flags);
      // Drops the single reference of the unused new target; its release function frees it and
      // returns the reference on the parent.
      put_device(dev);
      return found;
    }
    // Being reaped: wait for it to go away.
    spin_unlock_irqrestore(host->host_lock, flags);
    msleep(1);
    goto retry;
  }
  // Added under the same lock hold as the failed lookup, so two callers can't both insert a target
  // for one address.
  list_add_tail(&starget->siblings, &host->targets);
  spin_unlock_irqrestore(host->host_lock, flags);
  transport_setup_device(dev);
  if (host->hostt->target_alloc) {
    int error = host->hostt->target_alloc(starget);
    if (error) {
      // The driver uses -ENXIO to say that nothing is at this address, which is ordinary during a
      // scan and not logged.
      if (error != -ENXIO) dev_err(dev, "target allocation failed, error %d\n", error);
      scsi_target_destroy(starget);
      return nullptr;
    }
  }
  // The caller's own reference. The one from device_initialize is dropped by scsi_target_destroy,
  // so without this the target could vanish inside the caller's scsi_target_reap.
  get_device(dev);
  return starget;
}

// ---- devices -----------------------------------------------------------------------------------------------------------

static const char null_ident[] = "nullnullnullnull";

// Makes an unprobed device in state SDEV_CREATED. The caller has to probe it or drop it with
// scsi_device_unpublish. Null means no device, whether from lack of memory or because the driver
// refused.
struct scsi_device *scsi_alloc_sdev(struct scsi_target *starget, u64 lun, void *hostdata) {
  struct scsi_host *host = dev_to_shost(starget->dev.parent);
  auto *sdev = (struct scsi_device *)kzalloc(sizeof(struct scsi_device) + host->transportt->device_size, GFP_KERNEL);
  if (!sdev) goto out;
  // Placeholders until INQUIRY data arrives. Their 16 characters cover the longest field, so code
  // that reads 8, 16 or 4 bytes stays inside the string.
  sdev->vendor = sdev->model = sdev->rev = null_ident;
  sdev->host = host;
  sdev->queue_ramp_up_period = 120 * HZ;
  sdev->id = starget->id;
  sdev->lun = lun;
  sdev->channel = starget->channel;
  mutex_init(&sdev->state_mutex);
  mutex_init(&sdev->inquiry_mutex);
  sdev->sdev_state = SDEV_CREATED;
  INIT_LIST_HEAD(&sdev->siblings);
  INIT_LIST_HEAD(&sdev->same_target_siblings);
  INIT_LIST_HEAD(&sdev->starved_entry);
  INIT_LIST_HEAD(&sdev->event_list);
  spin_lock_init(&sdev->list_lock);
  INIT_WORK(&sdev->event_work, scsi_evt_thread);
  INIT_WORK(&sdev->requeue_work, scsi_requeue_work_run);
  // The device keeps its target alive, even after the scan has returned its own references.
  get_device(&starget->dev);
  sdev->sdev_target = starget;
  sdev->hostdata = hostdata;
  sdev->borken = true;
  sdev->max_device_blocked = 3;
  sdev->type = 0xff;
  sdev->request_queue = scsi_device_alloc_queue(sdev);
  // At this point the embedded device is not set up yet, so the steps are undone by hand. After
  // scsi_sysfs_init_device_nodes the way out is scsi_device_unpublish.
  if (!sdev->request_queue) {
    put_device(&starget->dev);
    kfree(sdev);
    goto out;
  }
  blk_get_queue(sdev->request_queue);  // dropped by the device's release
  // Starts with a depth of at least 1, for a host that leaves cmd_per_lun at 0.
  scsi_change_queue_depth(sdev, host->cmd_per_lun ? host->cmd_per_lun : 1);
  scsi_sysfs_init_device_nodes(sdev);
  if (host->hostt->slave_alloc) {
    int ret = host->hostt->slave_alloc(sdev);
    if (ret) {
      // As with targets, -ENXIO means that there is no such device and passes without a message.
      // Other errors end in the warning below.
      if (ret == -ENXIO) {
        scsi_device_unpublish(sdev);
        return nullptr;
      }
      scsi_device_unpublish(sdev);
      goto out;
    }
  }
  return sdev;
out:
  pr_err("%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
         "scsi_alloc_sdev");
  return nullptr;
}

// Cleans a fixed-width field in place. Once a zero byte is met, the rest becomes blanks too, so
// "AB", 0, "CD" turns into "AB" and three blanks. No terminator is added.
void scsi_sanitize_inquiry_string(unsigned char *s, int len) {
  bool terminated = false;
  for (; len > 0; --len, ++s) {
    if (*s == 0) terminated = true;
    if (terminated || *s < 0x20 || *s > 0x7e) *s = ' ';
  }
}

// INQUIRY in up to three passes: 0 with the data in `result`, else -EIO.
static int scsi_probe_lun(struct scsi_device *sdev, unsigned char *result, int result_len, u64 *bflags) {
  // 36 bytes is the standard INQUIRY data that old devices can deliver, up to the end of the
  // revision field. A length preset on the device takes its place.
  int first_inquiry_len = sdev->inquiry_len ? (int)sdev->inquiry_len : 36;
  int try_inquiry_len = first_inquiry_len, response_len = 0, pass = 1, result_code = 0;
  *bflags = 0;
// Pass 1 asks for the short length, pass 2 for the longer one the device announced, and pass 3
// returns to the short length if pass 2 failed. A device announcing 96 bytes is asked for 36, then
// 96, and on failure 36 again.
next_pass:
  for (int count = 0; count < 3; ++count) {
    unsigned char cmd[6] = {INQUIRY, 0, 0, 0, (u8)try_inquiry_len, 0};
    memset(result, 0, try_inquiry_len);
    struct scsi_sense_hdr sshdr;
    int resid = 0;
    result_code = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, result, try_inquiry_len, &sshdr,
                                   HZ / 2 + HZ * scsi_inq_timeout, 3, &resid);
    if (result_code) {
      // Codes 0x28 and 0x29 report a medium change or a reset. They are expected at first contact
      // and clear once reported, so the command is repeated, up to three tries in all.
      if ((driver_byte(result_code) & DRIVER_SENSE || (status_byte(result_code) & 0xfe) == SAM_STAT_CHECK_CONDITION) &&
          scsi_sense_valid(&sshdr) && sshdr.sense_key == UNIT_ATTENTION &&
          (sshdr.asc == 0x28 || sshdr.asc == 0x29) && sshdr.ascq == 0)
        continue;
    } else if (resid == try_inquiry_len) {
      continue;  // nothing transferred
    }
    break;
  }
  if (result_code == 0) {
    scsi_sanitize_inquiry_string(&result[8], 8);
    scsi_sanitize_inquiry_string(&result[16], 16);
    scsi_sanitize_inquiry_string(&result[32], 4);
    // Byte 4 counts the bytes after itself, so 31 means 36 in total. Totals above 255 don't fit
    // the one length byte of the command and fall back to the first length.
    response_len = result[4] + 5;
    if (response_len > 255) response_len = first_inquiry_len;
    *bflags = scsi_get_device_flags(sdev, &result[8], &result[16]);
    if (pass == 1) {
      int next_len;
      // For flagged devices next_len is 36, which is not above a first length of 36, so the second
      // pass is skipped.
      if (*bflags & BLIST_INQUIRY_36) next_len = 36;
      else if (sdev->inquiry_len) next_len = sdev->inquiry_len;
      else next_len = response_len;
      if (next_len > try_inquiry_len) {
        try_inquiry_len = next_len;
        pass = 2;
        goto next_pass;
      }
    }
  } else if (pass == 2) {
    sdev_printk(KERN_INFO, sdev, "scsi scan: %d byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device\n",
                try_inquiry_len);
    try_inquiry_len = first_inquiry_len;
    pass = 3;
    goto next_pass;
  }
  if (result_code) return -EIO;
  // Keeps the smaller of what was asked for and what the device says it has, so later readers
  // don't rely on bytes that were not requested.
  sdev->inquiry_len = try_inquiry_len < response_len ? try_inquiry_len : response_len;
  // Vendor, model and revision end at byte 35, so at least 36 bytes are kept even if the device
  // claims fewer. The host flag limits the message to once per host.
  if (sdev->inquiry_len < 36) {
    if (!sdev->host->short_inquiry) {
      sdev->host->short_inquiry = true;
      dev_printk(KERN_INFO, &sdev->host->shost_gendev, "scsi scan: INQUIRY result too short (%d), using 36\n",
                 sdev->inquiry_len);
    }
    sdev->inquiry_len = 36;
  }
  sdev->scsi_level = result[2] & 0x07;
  // Makes room for CCS as level 2: ANSI 1 stays 1, ANSI 1 with CCS becomes 2, ANSI 2 becomes 3 and
  // ANSI 5 becomes 6. Level tests elsewhere use these shifted values.
  if (sdev->scsi_level >= 2 || (sdev->scsi_level == 1 && (result[3] & 0x0f) == 1)) sdev->scsi_level++;
  // Copied to the target because scsi_report_lun_scan and the sequential scan decide by the
  // target's level.
  scsi_target(sdev)->scsi_level = sdev->scsi_level;
  // Levels 1 to 3 are SCSI-1, CCS and SCSI-2, which expect the LUN in the command block itself
  // unless the host opts out.
  sdev->lun_in_cdb = sdev->scsi_level >= 1 && sdev->scsi_level <= 3 && !sdev->host->no_scsi2_lun_in_cdb;
  return 0;
}

// Tests for the well-known LUN address format, whose second byte is 0xc1: 0xc101 matches, 1 does
// not.
static bool lun_is_wlun(u64 lun) { return (lun & 0xff00) == 0xc100; }

// Turns a probed device into a configured one from its INQUIRY data and flags. Returns
// SCSI_SCAN_LUN_PRESENT, or SCSI_SCAN_NO_RESPONSE on failure; it doesn't clean up, as the caller
// then unpublishes the device.
static int scsi_add_lun(struct scsi_device *sdev, unsigned char *inq_result, u64 *bflags, bool async) {
  unsigned int len = sdev->inquiry_len > 36 ? sdev->inquiry_len : 36;
  sdev->inquiry = (unsigned char *)kmemdup(inq_result, len, GFP_KERNEL);
  if (!sdev->inquiry) return SCSI_SCAN_NO_RESPONSE;
  // These point into the saved INQUIRY data and are not zero-terminated, so they must be printed
  // or compared with a width, as in "%.8s".
  sdev->vendor = (char *)(sdev->inquiry + 8);
  sdev->model = (char *)(sdev->inquiry + 16);
  sdev->rev = (char *)(sdev->inquiry + 32);
  if (!strncmp(sdev->vendor, "ATA     ", 8)) sdev->allow_restart = true;
  if (*bflags & BLIST_ISROM) {
    sdev->type = TYPE_ROM;
    sdev->removable = true;
  } else {
    sdev->type = inq_result[0] & 0x1f;
    sdev->removable = inq_result[1] & 0x80;
    if (lun_is_wlun(sdev->lun) && sdev->type != TYPE_WLUN) {
      sdev_printk(KERN_WARNING, sdev,
                  "%s: correcting incorrect peripheral device type 0x%x for W-LUN 0x%16llxhN\n", "scsi_add_lun",
                  sdev->type, (unsigned long long)sdev->lun);
      sdev->type = TYPE_WLUN;
    }
  }
  if (sdev->type == TYPE_RBC || sdev->type == TYPE_ROM || (*bflags & BLIST_ISROM)) {
    if (!(*bflags & BLIST_REPORTLUN2) && !(lun_is_wlun(sdev->lun) && sdev->type == TYPE_WLUN))
      *bflags |= BLIST_NOREPORTLUN;
  }
  // The qualifier is in the top three bits and the type in the lower five: 0x25 gives qualifier 1
  // and type 5.
  sdev->inq_periph_qual = (inq_result[0] >> 5) & 7;
  sdev->lockable = sdev->removable;
  sdev->soft_reset = (inq_result[7] & 1) && ((inq_result[3] & 7) == 2);
  if (sdev->scsi_level > 3 || (sdev->inquiry_len > 56 && inq_result[56] & 0x04)) sdev->ppr = true;
  if (inq_result[7] & 0x60) sdev->wdtr = true;
  if (inq_result[7] & 0x10) sdev->sdtr = true;
  sdev_printk(KERN_NOTICE, sdev, "%s %.8s %.16s %.4s PQ: %d ANSI: %d%s\n", scsi_device_type(sdev->type),
              sdev->vendor, sdev->model, sdev->rev, sdev->inq_periph_qual, inq_result[2] & 0x07,
              (inq_result[3] & 0x0f) == 1 ? " CCS" : "");
  // Stored level 3 is SCSI-2, the first with this command queueing bit.
  if (sdev->scsi_level >= 3 && (inq_result[7] & 2) && !(*bflags & BLIST_NOTQ)) {
    sdev->tagged_supported = true;
    sdev->simple_tags = true;
  }
  if (!(*bflags & BLIST_BORKEN)) sdev->borken = false;
  if (*bflags & BLIST_NO_ULD_ATTACH) sdev->no_uld_attach = true;
  if (*bflags & BLIST_SELECT_NO_ATN) sdev->select_no_atn = true;
  if (*bflags & BLIST_MAX_512) blk_queue_max_hw_sectors(sdev->request_queue, 512);
  else if (*bflags & BLIST_MAX_1024) blk_queue_max_hw_sectors(sdev->request_queue, 1024);
  if (*bflags & BLIST_NOSTARTONADD) sdev->no_start_on_add = true;
  if (*bflags & BLIST_SINGLELUN) scsi_target(sdev)->single_lun = true;
  sdev->use_10_for_rw = true;
  if (*bflags & BLIST_NO_RSOC) sdev->no_report_opcodes = true;

  mutex_lock(&sdev->state_mutex);
  int ret = scsi_device_set_state(sdev, SDEV_RUNNING);
  // A device that can't go to running gets a second chance as blocked. It is given up only if both
  // moves are refused.
  if (ret) ret = scsi_device_set_state(sdev, SDEV_BLOCK);
  mutex_unlock(&sdev->state_mutex);
  if (ret) {
    sdev_printk(KERN_ERR, sdev, "in wrong state %s to complete scan\n", scsi_device_state_text(sdev->sdev_state));
    return SCSI_SCAN_NO_RESPONSE;
  }
  // Has to follow the assignment from removable above, which it overrides.
  if (*bflags & BLIST_NOT_LOCKABLE) sdev->lockable = false;
  if (*bflags & BLIST_RETRY_HWERROR) sdev->retry_hwerror = true;
  if (*bflags & BLIST_NO_DIF) sdev->no_dif = true;
  if (*bflags & BLIST_UNMAP_LIMIT_WS) sdev->unmap_limit_for_ws = true;
  sdev->eh_timeout = 10 * HZ;
  // If both flags are set, trying wins over skipping.
  if (*bflags & BLIST_TRY_VPD_PAGES) sdev->try_vpd_pages = true;
  else if (*bflags & BLIST_SKIP_VPD_PAGES) sdev->skip_vpd_pages = true;

  transport_configure_device(&sdev->sdev_gendev);
  // Runs after the flags are applied, so the driver sees them and may adjust them, and before
  // publication, so no user meets a half-configured device.
  if (sdev->host->hostt->slave_configure) {
    ret = sdev->host->hostt->slave_configure(sdev);
    if (ret) {
      if (ret != -ENXIO) sdev_printk(KERN_ERR, sdev, "failed to configure device\n");
      return SCSI_SCAN_NO_RESPONSE;
    }
  }
  if (sdev->scsi_level >= 4) scsi_refresh_vpd_pages(sdev);
  // Read after slave_configure, so a depth chosen there becomes the upper limit.
  sdev->max_queue_depth = sdev->queue_depth;
  sdev->sdev_bflags = *bflags;
  // In an asynchronous scan the device stays unpublished here; scsi_finish_async_scan publishes it
  // when the host's turn comes.
  if (!async && scsi_sysfs_publish_device(sdev)) return SCSI_SCAN_NO_RESPONSE;
  return SCSI_SCAN_LUN_PRESENT;
}

// Probes one LUN and tells three outcomes apart: nothing answered, the target answered but has no
// usable device at this LUN, or the device is present. If sdevp is given and a device is present,
// it receives a reference that the caller must drop. bflagsp gets the device flags found.
int scsi_probe_lun_unit(struct scsi_target *starget, u64 lun, u64 *bflagsp, struct scsi_device **sdevp,
                        enum scsi_scan_mode rescan, void *hostdata) {
  struct scsi_host *host = dev_to_shost(starget->dev.parent);
  struct scsi_device *sdev = scsi_device_lookup_by_target(starget, lun);
  if (sdev) {
    // A known device is returned without a new probe. The exception is an initial scan that meets
    // a device still in the created state, such as the one scsi_report_lun_scan makes for LUN 0;
    // it is probed now.
    if (rescan != SCSI_SCAN_INITIAL || !scsi_device_created(sdev)) {
      if (sdevp) *sdevp = sdev;
      else scsi_device_put(sdev);
      if (bflagsp) *bflagsp = scsi_get_device_flags(sdev, (const unsigned char *)sdev->vendor,
                                                    (const unsigned char *)sdev->model);
      return SCSI_SCAN_LUN_PRESENT;
    }
    // Drops just the lookup's reference; the device itself stays alive through the one from its
    // creation.
    scsi_device_put(sdev);
  } else {
    sdev = scsi_alloc_sdev(starget, lun, hostdata);
  }
  if (!sdev) return SCSI_SCAN_NO_RESPONSE;
  int res = SCSI_SCAN_NO_RESPONSE;
  u64 bflags = 0;
  // 256 bytes cover the longest INQUIRY, 255. Hosts limited to ISA DMA need the buffer in low
  // memory.
  auto *result = (unsigned char *)kmalloc(256, GFP_KERNEL | (host->unchecked_isa_dma ? GFP_DMA : 0));
  if (!result) goto out_free_sdev;
  if (scsi_probe_lun(sdev, result, 256, &bflags)) goto out_free_result;
  if (bflagsp) *bflagsp = bflags;
  // Qualifier 3 (first byte 0x7f, for example) means that the target can't have a device at this
  // LUN, qualifier 1 that none is connected. Well-known LUNs are exempt from the second rule.
  // Reporting the target as present lets the caller go on to other LUNs.
  if (((result[0] >> 5) == 3) || (((result[0] >> 5) == 1 || (starget->pdt_1f_for_no_lun && (result[0] & 0x1f) == 0x1f)) &&
                                  !lun_is_wlun(lun))) {
    res = SCSI_SCAN_TARGET_PRESENT;
    goto out_free_result;
  }
  res = scsi_add_lun(sdev, result, &bflags, host->async_scan);
  if (res == SCSI_SCAN_LUN_PRESENT) {
    if (bflags & BLIST_KEY) {
      sdev->lockable = false;
      sdev_printk(KERN_NOTICE, sdev, "unlocking floptical drive\n");
      // The allocation length 0x2a is 42, the size of buf. The data and the result are ignored;
      // sending the command is the point.
      unsigned char cmd[6] = {MODE_SENSE, 0, 0x2e, 0, 0x2a, 0};
      unsigned char buf[42];
      scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buf, sizeof(buf), nullptr, SCSI_TIMEOUT, 3, nullptr);
    }
  }
out_free_result:
  kfree(result);
out_free_sdev:
  if (res == SCSI_SCAN_LUN_PRESENT) {
    if (sdevp) {
      // If the reference can't be taken, the device is already going away, so it is dropped and
      // reported as absent.
      if (scsi_device_get(sdev) == 0) {
        *sdevp = sdev;
      } else {
        scsi_device_unpublish(sdev);
        res = SCSI_SCAN_NO_RESPONSE;
      }
    }
  } else {
    scsi_device_unpublish(sdev);
  }
  return res;
}

// Probes LUNs upward from 1, as LUN 0 was done before. Without the sparse flag the first LUN that
// isn't present ends the scan, because LUNs are then taken to be contiguous.
static void scsi_sequential_lun_scan(struct scsi_target *starget, u64 bflags, int scsi_level,
                                     enum scsi_scan_mode rescan) {
  struct scsi_host *host = dev_to_shost(starget->dev.parent);
  u64 max_dev_lun = scsi_max_luns < host->max_lun ? scsi_max_luns : host->max_lun;
  bool sparse = false;
  if (bflags & BLIST_SPARSELUN) {
    max_dev_lun = host->max_lun;
    sparse = true;
  }
  if (bflags & BLIST_FORCELUN) max_dev_lun = host->max_lun;
  // The limits are applied in order, so later ones win. With a starting limit of 512, a level 3
  // device is probed at LUNs 1 to 7, a level 4 device at 1 to 255, and one with BLIST_MAX5LUN at 1
  // to 4.
  if (bflags & BLIST_MAX5LUN && max_dev_lun > 5) max_dev_lun = 5;
  if (scsi_level < 4 && !(bflags & BLIST_LARGELUN) && max_dev_lun > 8) max_dev_lun = 8;
  else if (max_dev_lun > 256) max_dev_lun = 256;
  for (u64 lun = 1; lun < max_dev_lun; ++lun)
    if (scsi_probe_lun_unit(starget, lun, nullptr, nullptr, rescan, nullptr) != SCSI_SCAN_LUN_PRESENT && !sparse)
      return;
}

// 0 when REPORT LUNS did the scan, 1 when the caller should probe in sequence.
static int scsi_report_lun_scan(struct scsi_target *starget, u64 bflags, enum scsi_scan_mode rescan) {
  struct scsi_host *host = dev_to_shost(starget->dev.parent);
  if (bflags & BLIST_NOREPORTLUN) return 1;
  // SCSI-1 and CCS devices are not asked, since they predate REPORT LUNS.
  if (starget->scsi_level == 1 || starget->scsi_level == 2) return 1;
  // SCSI-2 or unknown devices are asked only if a flag says they can answer and the host can
  // address more than 8 LUNs; otherwise the sequential probe covers them.
  if ((starget->scsi_level == 0 || starget->scsi_level == 3) && !((bflags & BLIST_REPORTLUN2) && host->max_lun > 8))
    return 1;
  // Returns 0 and not 1: LUN 0 is all there is, so the sequential probe must not run either.
  if (bflags & BLIST_NOLUN) return 0;
  if (starget->no_report_luns) return 1;
  // The command needs a device to go through. LUN 0 may have no usable one, as its probe drops the
  // device when just the target is present, so a temporary device is made.
  struct scsi_device *sdev = scsi_device_lookup_by_target(starget, 0);
  if (!sdev) {
    sdev = scsi_alloc_sdev(starget, 0, nullptr);
    if (!sdev) return 0;
    // Matches the reference that the lookup would have taken, so both ways can end in the same
    // scsi_device_put.
    if (scsi_device_get(sdev)) {
      scsi_device_unpublish(sdev);
      return 0;
    }
  }
  int ret = 0;
  // 512 entries of 8 bytes are 4096 bytes; the first entry is the header, which leaves 511 LUNs.
  unsigned int length = 512 * sizeof(struct scsi_lun);
  unsigned int rereads = 0;
  struct scsi_lun *lun_data;
retry:
  lun_data = (struct scsi_lun *)kmalloc(length, GFP_KERNEL | (host->unchecked_isa_dma ? GFP_DMA : 0));
  if (!lun_data) {
    pr_err("%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
           "scsi_report_lun_scan");
    goto out;
  }
  {
    unsigned char cmd[12] = {REPORT_LUNS, 0, 0, 0, 0, 0, (u8)(length >> 24), (u8)(length >> 16), (u8)(length >> 8),
                             (u8)length};
    int result = 0;
    for (int retries = 0; retries < 3; retries++) {
      struct scsi_sense_hdr sshdr;
      memset(lun_data, 0, length);
      result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, lun_data, length, &sshdr, SCSI_REPORT_LUNS_TIMEOUT, 3,
                                nullptr);
      if (result == 0) break;
      // A unit attention, or a failure without sense data, is tried again. Other sense answers are
      // final and lead to the sequential probe.
      if (scsi_sense_valid(&sshdr) && sshdr.sense_key != UNIT_ATTENTION) break;
    }
    if (result) {
      ret = 1;
      goto out_free;
    }
    const u8 *hdr = lun_data[0].scsi_lun;
    // The header starts with the list length in bytes, high byte first, not counting the 8 header
    // bytes.
    u64 list_len = ((u32)hdr[0] << 24) | ((u32)hdr[1] << 16) | ((u32)hdr[2] << 8) | hdr[3];
    // The list length comes from the device: re-read a few times at most,
    // and never walk past what the buffer holds.
    if (list_len + 8 > length && rereads++ < 3) {
      // A list of 8000 bytes leads to a second read with 8008. The cap keeps the sum within a
      // positive 32-bit value.
      length = (unsigned int)(list_len + 8 < 0x7fffffff ? list_len + 8 : 0x7ffffff8);
      kfree(lun_data);
      goto retry;
    }
    // Limits the walk to the entries inside the buffer when the device still announces more after
    // the last re-read.
    u64 fits = (length - 8) / sizeof(struct scsi_lun);
    unsigned int num_luns = (unsigned int)(list_len / sizeof(struct scsi_lun) < fits ? list_len / sizeof(struct scsi_lun) : fits);
    // Entry 0 is the header, so LUNs start at 1 and the last index is num_luns itself.
    for (unsigned int i = 1; i <= num_luns; i++) {
      u64 lun = scsilun_to_int(&lun_data[i]);
      if (lun > host->max_lun) {
        sdev_printk(KERN_WARNING, sdev, "lun%llu has a LUN larger than allowed by the host adapter\n",
                    (unsigned long long)lun);
        continue;
      }
      int res = scsi_probe_lun_unit(starget, lun, nullptr, nullptr, rescan, nullptr);
      // The device listed this LUN, so silence suggests that it has stopped answering, and the
      // remaining LUNs are not tried.
      if (res == SCSI_SCAN_NO_RESPONSE) {
        sdev_printk(KERN_ERR, sdev, "Unexpected response from lun %llu while scanning, scan aborted\n",
                    (unsigned long long)lun);
        break;
      }
    }
  }
out_free:
  kfree(lun_data);
out:
  // A device still in the created state was not adopted by a probe and served just for this
  // command. It is unpublished while the reference dropped next still keeps it valid.
  if (scsi_device_created(sdev)) scsi_device_unpublish(sdev);
  scsi_device_put(sdev);
  return ret;
}

// Scans one address, either a single LUN or, with the wildcard, LUN 0 followed by the rest.
// Callers hold the host's scan_mutex.
static void __scsi_scan_target(struct device *parent, unsigned int channel, unsigned int id, u64 lun,
                               enum scsi_scan_mode rescan) {
  struct scsi_host *host = dev_to_shost(parent);
  // The host adapter occupies this id itself and must not be probed.
  if (host->this_id == (int)id) return;
  struct scsi_target *starget = scsi_alloc_target(parent, channel, id);
  if (!starget) return;
  if (lun != SCAN_WILD_LUN) {
    scsi_probe_lun_unit(starget, lun, nullptr, nullptr, rescan, nullptr);
  } else {
    u64 bflags = 0;
    int res = scsi_probe_lun_unit(starget, 0, &bflags, nullptr, rescan, nullptr);
    // A target that answers without a device at LUN 0 may still have others, so both outcomes
    // continue with the remaining LUNs.
    if (res == SCSI_SCAN_LUN_PRESENT || res == SCSI_SCAN_TARGET_PRESENT) {
      if (scsi_report_lun_scan(starget, bflags, rescan) != 0)
        scsi_sequential_lun_scan(starget, bflags, starget->scsi_level, rescan);
    }
  }
  // Empty targets disappear here. The device reference is dropped second, so the structure
  // outlives the reaping.
  scsi_target_reap(starget);
  put_device(&starget->dev);
}

void scsi_scan_target(struct device *parent, unsigned int channel, unsigned int id, u64 lun,
                      enum scsi_scan_mode rescan) {
  struct scsi_host *host = dev_to_shost(parent);
  if (scan_disabled()) return;
  if (rescan != SCSI_SCAN_MANUAL && scan_manual_only()) return;
  scan_lock(host);
  // Checked under the mutex, because the host may have changed state during the wait for
  // asynchronous scans.
  if (host_scannable(host)) __scsi_scan_target(parent, channel, id, lun, rescan);
  mutex_unlock(&host->scan_mutex);
}

static void scsi_scan_channel(struct scsi_host *host, unsigned int channel, unsigned int id, u64 lun,
                              enum scsi_scan_mode rescan) {
  if (id != SCAN_WILD_CARD) {
    __scsi_scan_target(&host->shost_gendev, channel, id, lun, rescan);
    return;
  }
  for (unsigned int i = 0; i < host->max_id; i++) {
    // With max_id 8 and reverse ordering the ids run 7, 6, down to 0.
    unsigned int order_id = host->reverse_ordering ? host->max_id - i - 1 : i;
    __scsi_scan_target(&host->shost_gendev, channel, order_id, lun, rescan);
  }
}

// Scans a range in which channel, id and lun may each be a wildcard. Returning 0 means that the
// request was valid, not that a device was found; it is also returned when the scan mode or host
// state prevents the scan.
int scsi_scan_host_range(struct scsi_host *host, unsigned int channel, unsigned int id, u64 lun,
                         enum scsi_scan_mode rescan) {
  // max_channel is itself a valid channel, while max_id and max_lun are one past the last valid
  // value. The wildcards must be tested first, as they would fail the comparisons.
  if ((channel != SCAN_WILD_CARD && channel > host->max_channel) || (id != SCAN_WILD_CARD && id >= host->max_id) ||
      (lun != SCAN_WILD_LUN && lun >= host->max_lun))
    return -EINVAL;
  if (scan_disabled()) return 0;
  if (rescan != SCSI_SCAN_MANUAL && scan_manual_only()) return 0;
  scan_lock(host);
  if (host_scannable(host)) {
    if (channel == SCAN_WILD_CARD) {
      for (unsigned int c = 0; c <= host->max_channel; c++) scsi_scan_channel(host, c, id, lun, rescan);
    } else {
      scsi_scan_channel(host, channel, id, lun, rescan);
    }
  }
  mutex_unlock(&host->scan_mutex);
  return 0;
}

// Drivers that supply scan_finished discover devices themselves. They are polled every 10 ms with
// the elapsed jiffies, so ending a scan that takes too long is up to the hook. Other hosts get a
// full range scan.
static void do_scsi_scan_host(struct scsi_host *host) {
  if (host->hostt->scan_finished) {
    unsigned long start = jiffies;
    if (host->hostt->scan_begin) host->hostt->scan_begin(host);
    while (!host->hostt->scan_finished(host, jiffies - start)) msleep(10);
  } else {
    scsi_scan_host_range(host, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_LUN, SCSI_SCAN_INITIAL);
  }
}

static void scsi_finish_async_scan(struct async_scan_data *data) {
  struct scsi_host *host = data->host;
  mutex_lock(&host->scan_mutex);
  if (!host->async_scan) {
    pr_info("%s called twice\n", "scsi_finish_async_scan");
    dump_stack();
    mutex_unlock(&host->scan_mutex);
    return;
  }
  // Waits for the hosts queued earlier, which keeps device order equal to the order in which the
  // scans started.
  wait_for_completion(&data->prev_finished);
  struct scsi_device *sdev;
  shost_for_each_device(sdev, host) {
    // Devices that are already visible or deleted need nothing more. The others were left
    // unpublished by scsi_add_lun.
    if (sdev->sdev_state == SDEV_DEL || sdev->is_visible) continue;
    // If the host stopped being scannable during the scan, its pending devices are discarded
    // instead of published.
    if (!host_scannable(host) || scsi_sysfs_publish_device(sdev)) scsi_device_unpublish(sdev);
  }
  // Cleared after the devices are published, so a later scan_lock on this host waits for the queue
  // again.
  host->async_scan = false;
  mutex_unlock(&host->scan_mutex);
  // Comes after publication, since leaving allows the next host to publish. The host reference
  // from scsi_prep_async_scan goes last.
  async_scan_leave(data);
  scsi_host_put(host);
  kfree(data);
}

static void do_scan_async(void *data, async_cookie_t) {
  auto *d = (struct async_scan_data *)data;
  do_scsi_scan_host(d->host);
  scsi_finish_async_scan(d);
}

// Queues the host for an asynchronous scan. Null means that the caller should scan synchronously:
// a scan is already under way, memory is short or the host is going away.
static struct async_scan_data *scsi_prep_async_scan(struct scsi_host *host) {
  mutex_lock(&host->scan_mutex);
  if (host->async_scan) {
    pr_debug("%s called twice\n", "scsi_prep_async_scan");
    mutex_unlock(&host->scan_mutex);
    return nullptr;
  }
  auto *data = (struct async_scan_data *)kmalloc(sizeof(struct async_scan_data), GFP_KERNEL);
  if (!data) goto err;
  // Holds the host until scsi_finish_async_scan, since the scan outlives the caller.
  data->host = scsi_host_get(host);
  if (!data->host) {
    kfree(data);
    goto err;
  }
  init_completion(&data->prev_finished);
  // Set before the scan is scheduled, so the scan's own calls to scan_lock don't wait for the
  // queue they are in.
  host->async_scan = true;
  mutex_unlock(&host->scan_mutex);
  unsigned long flags;
  spin_lock_irqsave(&async_scan_lock, flags);
  // With nobody ahead there is no one to signal this entry, so it gets its turn at once. The test
  // must precede the insertion and share its lock hold.
  if (list_empty(&scanning_hosts)) complete(&data->prev_finished);
  list_add_tail(&data->list, &scanning_hosts);
  spin_unlock_irqrestore(&async_scan_lock, flags);
  return data;
err:
  mutex_unlock(&host->scan_mutex);
  return nullptr;
}

// Starts the initial scan of a host. In asynchronous mode it returns before devices exist; callers
// that need them can use scsi_complete_async_scans.
void scsi_scan_host(struct scsi_host *host) {
  if (scan_disabled() || scan_manual_only()) return;
  if (strcmp(scsi_scan_type, "sync")) {
    struct async_scan_data *data = scsi_prep_async_scan(host);
    if (data) {
      async_schedule(do_scan_async, data);
      return;
    }
  }
  do_scsi_scan_host(host);
}

// Probes one address and returns the device with a reference for the caller, or an error pointer,
// not null: -ENODEV if nothing was found and -ENOMEM if no target could be had. Manual mode
// doesn't block it, because the address was asked for explicitly.
struct scsi_device *__scsi_add_device(struct scsi_host *host, u32 channel, u32 id, u64 lun, void *hostdata) {
  struct scsi_device *sdev = (struct scsi_device *)ERR_PTR(-ENODEV);
  if (scan_disabled()) return sdev;
  struct scsi_target *starget = scsi_alloc_target(&host->shost_gendev, channel, id);
  if (!starget) return (struct scsi_device *)ERR_PTR(-ENOMEM);
  scan_lock(host);
  // Rescan mode makes an already known device come back as it is, without a second probe. If the
  // probe fails, sdev keeps its initial -ENODEV.
  if (host_scannable(host)) scsi_probe_lun_unit(starget, lun, nullptr, &sdev, SCSI_SCAN_RESCAN, hostdata);
  mutex_unlock(&host->scan_mutex);
  scsi_target_reap(starget);
  put_device(&starget->dev);
  return sdev;
}

// Same as above for callers that need just success or failure; the reference is dropped and the
// device remains.
int scsi_add_device(struct scsi_host *host, u32 channel, u32 id, u64 lun) {
  struct scsi_device *sdev = __scsi_add_device(host, channel, id, lun, nullptr);
  if (IS_ERR(sdev)) return PTR_ERR(sdev);
  scsi_device_put(sdev);
  return 0;
}

void scsi_rescan_device(struct device *dev) {
  struct scsi_device *sdev = to_scsi_device(dev);
  mutex_lock(&dev->mutex);
  // Done first, so the rescan hooks of the handler and the driver find the new pages.
  scsi_refresh_vpd_pages(sdev);
  if (sdev->handler && sdev->handler->rescan) sdev->handler->rescan(sdev);
  if (dev->driver) {
    struct scsi_driver *drv = container_of(dev->driver, struct scsi_driver, gendrv);
    struct module *mod = dev->driver->owner;
    // The module reference keeps the driver's code loaded during its hook; a module that is
    // already unloading is skipped. The device mutex is held throughout, so the driver stays
    // bound.
    if (!mod || try_module_get(mod)) {
      if (drv->rescan) drv->rescan(dev);
      if (mod) module_put(mod);
    }
  }
  mutex_unlock(&dev->mutex);
}

// Makes a device at the adapter's own id, which normal scans leave out. It is neither probed nor
// published here, and the caller must release it with scsi_free_host_dev. Null if the host isn't
// scannable or an allocation fails.
struct scsi_device *scsi_get_host_dev(struct scsi_host *host) {
  struct scsi_device *sdev = nullptr;
  mutex_lock(&host->scan_mutex);
  if (host_scannable(host)) {
    struct scsi_target *starget = scsi_alloc_target(&host->shost_gendev, 0, host->this_id);
    if (starget) {
      sdev = scsi_alloc_sdev(starget, 0, nullptr);
      // The references from scsi_alloc_target can go even on success, since the new device took
      // its own on the target.
      scsi_target_reap(starget);
      put_device(&starget->dev);
    }
  }
  mutex_unlock(&host->scan_mutex);
  return sdev;
}

void scsi_free_host_dev(struct scsi_device *sdev) {
  // Stops the kernel if it is handed an ordinary device, which must not be released this way.
  BUG_ON(sdev->id != (u32)sdev->host->this_id);
  scsi_device_unpublish(sdev);
}
