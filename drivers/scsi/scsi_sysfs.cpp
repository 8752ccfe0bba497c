// SCSI objects in the device model: the "scsi" bus with host, target and
// device nodes, the "scsi_device" and "scsi_host" classes, the attribute
// files of hosts and devices, publication of devices found by scanning and
// their orderly removal.
#include "nolvo/scsi.h"
#include "nolvo/bsg.h"
#include "nolvo/scsi_devinfo.h"
#include "nolvo/scsi_proc.h"

#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/ctype.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/limits.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

// ---- the bus and the device class ---------------------------------------------------------------------------------

static int scsi_bus_match(struct device *dev, struct device_driver *) {
  // The bus also carries host and target nodes, which have other device types. They are turned
  // away here because to_scsi_device makes sense only for a node embedded in a scsi_device.
  if (dev->type != &scsi_dev_type) return 0;
  struct scsi_device *sdev = to_scsi_device(dev);
  if (sdev->no_uld_attach) return 0;
  // In INQUIRY data a peripheral qualifier of 0 means that a unit is connected at this LUN. With
  // any other value the node may still be published, but no driver on this bus is offered it.
  return sdev->inq_periph_qual == 0;
}

static int scsi_bus_uevent(struct device *dev, struct uevent_env *env) {
  if (dev->type != &scsi_dev_type) return 0;
  // The type is padded to two hex digits, so type 5 gives "scsi:t-0x05". The modalias file prints
  // the same text; change both together, or a module lookup based on the file will differ from one
  // based on the event.
  add_uevent_var(env, "MODALIAS=scsi:t-0x%02x", to_scsi_device(dev)->type);
  return 0;
}

struct bus_type scsi_bus_type = {
    .name = "scsi",
    .match = scsi_bus_match,
    .uevent = scsi_bus_uevent,
};

// Runs when the last reference to sdev_dev goes, and gives back the reference to sdev_gendev that
// scsi_sysfs_init_device_nodes took for it. Both nodes are embedded in one scsi_device, whose
// memory goes with sdev_gendev, so this reference keeps the memory alive for as long as the class
// node is in use.
static void sdev_class_release(struct device *dev) {
  put_device(&container_of(dev, struct scsi_device, sdev_dev)->sdev_gendev);
}

struct device_class sdev_class = {
    .name = "scsi_device",
    .device_release = sdev_class_release,
};

int scsi_register_driver(struct device_driver *drv) {
  // The bus must be set before driver_register, which files the driver under its bus and offers it
  // the devices already there.
  drv->bus = &scsi_bus_type;
  return driver_register(drv);
}

int scsi_register_interface(struct class_interface *intf) {
  intf->cls = &sdev_class;
  return class_interface_register(intf);
}

// The address of the type object is a node's identity, so this test is cheap and needs no lock.
// Make it before casting an unknown node with to_scsi_device.
bool scsi_is_sdev_device(const struct device *dev) { return dev->type == &scsi_dev_type; }
bool scsi_is_target_device(const struct device *dev) { return dev->type == &scsi_target_type; }

int scsi_sysfs_register_bus(void) {
  int error = bus_register(&scsi_bus_type);
  if (error) return error;
  error = class_register(&sdev_class);
  // The two registrations stand or fall together: when the class fails, the bus is taken back, so
  // a caller that sees an error has nothing to undo.
  if (error) bus_unregister(&scsi_bus_type);
  return error;
}

void scsi_sysfs_unregister_bus(void) {
  class_unregister(&sdev_class);
  bus_unregister(&scsi_bus_type);
}

// ---- device release ------------------------------------------------------------------------------------------------------

static void scsi_device_release_work(struct work_item *work) {
  // Final teardown of a device, run as a work item because cancel_work_sync, the mutex and
  // synchronize_rcu can all sleep. The host, parent and module pointers are read up front, since
  // parent and mod are still needed after sdev has been freed.
  struct scsi_device *sdev = container_of(work, struct scsi_device, ew.work);
  struct scsi_host *host = sdev->host;
  struct device *parent = sdev->sdev_gendev.parent;
  struct module *mod = sdev->release_holds_module ? sdev->host->hostt->module : nullptr;
  unsigned long flags;
  // A removed device stays on the host and target lists until this point, which is why the walkers
  // in scsi_remove_target and scsi_remove_all_devices have to skip SDEV_DEL entries. Unlinking
  // under host_lock ensures that no walker holding the lock can step onto memory about to be
  // freed.
  spin_lock_irqsave(host->host_lock, flags);
  list_del(&sdev->siblings);
  list_del(&sdev->same_target_siblings);
  list_del(&sdev->starved_entry);
  spin_unlock_irqrestore(host->host_lock, flags);
  // The event work has to be finished before the loop below empties event_list, because the loop
  // takes no lock and frees each entry.
  cancel_work_sync(&sdev->event_work);
  struct scsi_event *evt, *next;
  list_for_each_entry_safe(evt, next, &sdev->event_list, node) {
    list_del(&evt->node);
    kfree(evt);
  }
  if (sdev->request_queue) blk_put_queue(sdev->request_queue);
  mutex_lock(&sdev->inquiry_mutex);
  // vpd_read may still be copying from one of these pages under rcu_read_lock. So the pointers are
  // cleared first, synchronize_rcu waits for readers that fetched an old one, and only then are
  // the pages freed. Pages that were never read are null, which kfree accepts.
  struct scsi_vpd *pages[4] = {sdev->vpd_pg0, sdev->vpd_pg80, sdev->vpd_pg83, sdev->vpd_pg89};
  sdev->vpd_pg0 = sdev->vpd_pg80 = sdev->vpd_pg83 = sdev->vpd_pg89 = nullptr;
  mutex_unlock(&sdev->inquiry_mutex);
  synchronize_rcu();
  for (auto *p : pages) kfree(p);
  kfree(sdev->inquiry);
  kfree(sdev);
  // The parent is the target's node, and its reference goes only after the device that depended on
  // it. The module reference is dropped last, because from then on the host driver may be
  // unloaded.
  if (parent) put_device(parent);
  if (mod) module_put(mod);
}

static void scsi_device_dev_release(struct device *dev) {
  struct scsi_device *sdev = to_scsi_device(dev);
  // The last put_device may come from a context that cannot sleep, so the real work is handed to
  // scsi_device_release_work. The module reference taken here keeps the host driver loaded until
  // that work has run, and the flag tells the work whether there is a reference to drop.
  struct module *mod = sdev->host->hostt->module;
  // The module may be going away: then the teardown drops no module reference.
  sdev->release_holds_module = mod && try_module_get(mod);
  // The work item is embedded in the device, so deferring the release needs no allocation that
  // could fail.
  execute_in_process_context(scsi_device_release_work, &sdev->ew);
}

// ---- device attributes ----------------------------------------------------------------------------------------------------

#define SDEV_SHOW(field, fmt)                                                                          \
  static ssize_t field##_show(struct device *dev, struct device_attribute_file *, char *buf) {        \
    return sysfs_emit(buf, fmt, to_scsi_device(dev)->field);                                         \
  }                                                                                                  \
  static struct device_attribute_file dev_attr_##field = {{#field, 0444}, field##_show, nullptr};

// Each use creates a read-only show method and its dev_attr_ object. The field name doubles as the
// file name, so renaming the field in scsi_device also renames a file that user space sees.
SDEV_SHOW(type, "%d\n")
SDEV_SHOW(scsi_level, "%d\n")

static ssize_t device_blocked_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", atomic_read(&to_scsi_device(dev)->device_blocked));
}
static struct device_attribute_file dev_attr_device_blocked = {{"device_blocked", 0444}, device_blocked_show, nullptr};

static ssize_t device_busy_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", atomic_read(&to_scsi_device(dev)->device_busy));
}
static struct device_attribute_file dev_attr_device_busy = {{"device_busy", 0444}, device_busy_show, nullptr};

static ssize_t vendor_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // INQUIRY text fields have fixed widths of 8, 16 and 4 characters and no closing NUL. The
  // precision in the format stops the read at the end of the field; a plain %s would run on into
  // the bytes behind it.
  return sysfs_emit(buf, "%.8s\n", to_scsi_device(dev)->vendor);
}
static ssize_t model_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%.16s\n", to_scsi_device(dev)->model);
}
static ssize_t rev_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%.4s\n", to_scsi_device(dev)->rev);
}
static struct device_attribute_file dev_attr_vendor = {{"vendor", 0444}, vendor_show, nullptr};
static struct device_attribute_file dev_attr_model = {{"model", 0444}, model_show, nullptr};
static struct device_attribute_file dev_attr_rev = {{"rev", 0444}, rev_show, nullptr};

// The written text is ignored: any write starts a rescan, and the writer gets its count back.
static ssize_t rescan_store(struct device *dev, struct device_attribute_file *, const char *, size_t count) {
  scsi_rescan_device(dev);
  return count;
}
static struct device_attribute_file dev_attr_rescan = {{"rescan", 0200}, nullptr, rescan_store};

static ssize_t delete_store(struct device *dev, struct device_attribute_file *attr, const char *, size_t count) {
  struct scsi_device *sdev = to_scsi_device(dev);
  // The reference keeps sdev valid across its own removal and fails when the device can no longer
  // be taken. When several writers race, device_remove_file_self returns true to one of them, so
  // the removal is started once. The put may drop the last reference, so neither sdev nor dev may
  // be used after it.
  if (scsi_device_get(sdev)) return -ENODEV;
  // Removing the device removes this very file: let go of its active protection first.
  if (device_remove_file_self(dev, attr)) scsi_remove_device(sdev);
  scsi_device_put(sdev);
  return count;
}
static struct device_attribute_file dev_attr_delete = {{"delete", 0200}, nullptr, delete_store};

// The state named by buf, which must be followed directly by a newline; 0 when none matches.
static int state_from_text(const char *buf, size_t count) {
  // Tries the name of each state in enum order. Demanding a newline right after the name stops a
  // longer word from matching by its beginning, and count > len makes sure that buf[len] belongs
  // to the input: a name of 7 characters needs a write of at least 8.
  for (int s = SDEV_CREATED; s <= SDEV_CREATED_BLOCK; s++) {
    const char *name = scsi_device_state_text((enum scsi_device_state)s);
    size_t len = strlen(name);
    if (count > len && !strncmp(buf, name, len) && buf[len] == '\n') return s;
  }
  return 0;
}

static ssize_t state_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_device *sdev = to_scsi_device(dev);
  int state = state_from_text(buf, count);
  // User space may ask for these two states only; the others belong to the scanning, blocking and
  // removal code.
  if (state != SDEV_RUNNING && state != SDEV_OFFLINE) return -EINVAL;
  // scsi_device_unpublish changes the state under the same mutex, so the check of the current
  // state and the change that follows act as one step.
  mutex_lock(&sdev->state_mutex);
  // A device in another state, such as SDEV_CANCEL during removal, is left alone, so a write
  // cannot bring it back to life.
  if (sdev->sdev_state != SDEV_RUNNING && sdev->sdev_state != SDEV_OFFLINE) {
    mutex_unlock(&sdev->state_mutex);
    return -EINVAL;
  }
  // Asking a running device to run succeeds without touching it: no state change, no queue run and
  // no rescan.
  if (sdev->sdev_state == SDEV_RUNNING && state == SDEV_RUNNING) {
    mutex_unlock(&sdev->state_mutex);
    return count;
  }
  // Must be read before the state is changed, because the steps after the unlock depend on where
  // the device came from.
  bool was_offline = sdev->sdev_state == SDEV_OFFLINE;
  int ret = scsi_device_set_state(sdev, (enum scsi_device_state)state);
  mutex_unlock(&sdev->state_mutex);
  if (ret) return -EINVAL;
  // A device coming back from offline may have requests waiting, so its queues are started, and it
  // may have changed in the meantime, so it is scanned again. Both happen after state_mutex has
  // been released, so the rescan does not run under it.
  if (was_offline && state == SDEV_RUNNING) {
    blk_mq_run_hw_queues(sdev->request_queue, true);
    scsi_rescan_device(dev);
  }
  return count;
}

static ssize_t state_show(struct device *dev, struct device_attribute_file *, char *buf) {
  const char *name = scsi_device_state_text(to_scsi_device(dev)->sdev_state);
  return name ? sysfs_emit(buf, "%s\n", name) : -EINVAL;
}
static struct device_attribute_file dev_attr_state = {{"state", 0644}, state_show, state_store};

static ssize_t timeout_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // The queue keeps its timeout in ticks and the file speaks in seconds, so a remainder is lost:
  // with HZ at 250, 7600 ticks read as 30.
  return sysfs_emit(buf, "%d\n", to_scsi_device(dev)->request_queue->rq_timeout / HZ);
}
static ssize_t timeout_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  // Read as a signed number so that a negative value can be recognised and refused. With HZ at
  // 1000 the largest value accepted is 2147483 seconds.
  int timeout;
  // In ticks the time must fit the queue's word, not wrap to a shorter one.
  if (sscanf(buf, "%d\n", &timeout) != 1 || timeout < 0 || timeout > INT_MAX / HZ) return -EINVAL;
  blk_queue_rq_timeout(to_scsi_device(dev)->request_queue, timeout * HZ);
  return count;
}
static struct device_attribute_file dev_attr_timeout = {{"timeout", 0644}, timeout_show, timeout_store};

static ssize_t eh_timeout_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%u\n", to_scsi_device(dev)->eh_timeout / HZ);
}
static ssize_t eh_timeout_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  // Being allowed to open the file is not enough here: the writer must hold CAP_SYS_ADMIN as well,
  // unlike for the timeout file.
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  unsigned int eh_timeout;
  // The parser's own error is handed to the writer, so a number too large for the type is told
  // apart from malformed text. The limit after it concerns ticks: with HZ at 1000, 4294967 seconds
  // still fit and 4294968 do not.
  int err = kstrtouint(buf, 10, &eh_timeout);
  if (err) return err;
  if (eh_timeout > UINT_MAX / HZ) return -EINVAL;  // would wrap to a shorter time
  to_scsi_device(dev)->eh_timeout = eh_timeout * HZ;
  return count;
}
static struct device_attribute_file dev_attr_eh_timeout = {{"eh_timeout", 0644}, eh_timeout_show, eh_timeout_store};

static ssize_t iocounterbits_show(struct device *, struct device_attribute_file *, char *buf) {
  // Width in bits of the request counters below, which are 32-bit atomics. A reader that samples
  // them needs it to compute differences across a wrap.
  return sysfs_emit(buf, "%d\n", 32);
}
static struct device_attribute_file dev_attr_iocounterbits = {{"iocounterbits", 0444}, iocounterbits_show, nullptr};

#define SDEV_COUNTER(name)                                                                                   \
  static ssize_t name##_show(struct device *dev, struct device_attribute_file *, char *buf) {              \
    return sysfs_emit(buf, "0x%llx\n", (unsigned long long)(long long)atomic_read(&to_scsi_device(dev)->name)); \
  }                                                                                                        \
  static struct device_attribute_file dev_attr_##name = {{#name, 0444}, name##_show, nullptr};
// The counters are printed in hex with an 0x prefix, unlike the decimal files around them. Each
// read is a snapshot of one counter, so two files read one after the other need not agree with
// each other.
SDEV_COUNTER(iorequest_cnt)
SDEV_COUNTER(iodone_cnt)
SDEV_COUNTER(ioerr_cnt)

static ssize_t modalias_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "scsi:t-0x%02x\n", to_scsi_device(dev)->type);
}
static struct device_attribute_file dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

static ssize_t queue_depth_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", to_scsi_device(dev)->queue_depth);
}
static ssize_t queue_depth_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_device *sdev = to_scsi_device(dev);
  const struct scsi_host_driver_ops *hostt = sdev->host->hostt;
  // Backs up scsi_sdev_attr_visible, which makes the file read-only when the host driver has no
  // such method.
  if (!hostt->change_queue_depth) return -EINVAL;
  // Parsed in 64 bits and compared with the range 1 to can_queue before it is narrowed to int.
  // That way 4294967297 is refused instead of being cut down to 1. Base 0 accepts both 32 and
  // 0x20.
  unsigned long long depth;
  if (kstrtoull(strim((char *)buf), 0, &depth) || depth < 1 || depth > (unsigned long long)sdev->host->can_queue)
    return -EINVAL;
  int ret = hostt->change_queue_depth(sdev, (int)depth);
  if (ret < 0) return ret;
  // Taken from queue_depth as it stands after the driver's method ran, not from the number
  // written, because the driver may settle on another depth.
  sdev->max_queue_depth = sdev->queue_depth;
  return count;
}
static struct device_attribute_file dev_attr_queue_depth = {{"queue_depth", 0644}, queue_depth_show,
                                                            queue_depth_store};

static ssize_t queue_type_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct scsi_device *sdev = to_scsi_device(dev);
  // Tagged queuing has to be both supported by the device and switched on; either one missing
  // reads as "none".
  return sysfs_emit(buf, "%s\n", sdev->tagged_supported && sdev->simple_tags ? "simple" : "none");
}
static ssize_t queue_type_store(struct device *dev, struct device_attribute_file *, const char *, size_t count) {
  struct scsi_device *sdev = to_scsi_device(dev);
  // The value written is never looked at. A device with tag support logs a notice and reports
  // success, so tools that still write here keep working; one without tag support answers with an
  // error.
  if (!sdev->tagged_supported) return -EINVAL;
  sdev_printk(KERN_INFO, sdev, "ignoring write to deprecated queue_type attribute");
  return count;
}
static struct device_attribute_file dev_attr_queue_type = {{"queue_type", 0644}, queue_type_show, queue_type_store};

static ssize_t wwid_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // A positive result is the length of the identifier, and the newline goes directly behind it: 20
  // characters become 21 bytes. Zero and negative error codes are returned unchanged.
  ssize_t count = scsi_vpd_lun_id(to_scsi_device(dev), buf, PAGE_SIZE);
  if (count > 0) {
    buf[count] = '\n';
    count++;
  }
  return count;
}
static struct device_attribute_file dev_attr_wwid = {{"wwid", 0444}, wwid_show, nullptr};

static ssize_t blacklist_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // Builds one line of words from the set bits, lowest first. For flags 0x5 it prints the names of
  // bits 0 and 2 with a space between them; a bit without a name appears as INVALID_BIT(n), so it
  // is not lost. The separator depends on len, so the first word gets none. With no bit set the
  // file is empty, without even a newline.
  u64 flags = to_scsi_device(dev)->sdev_bflags;
  ssize_t len = 0;
  for (int i = 0; i < 64; i++) {
    if (!(flags & (1ull << i))) continue;
    // scnprintf returns what it really stored, not what it wanted to store, so len stays below
    // PAGE_SIZE and the remaining space cannot wrap below zero.
    const char *name = scsi_devinfo_flag_name(i);
    if (name) len += scnprintf(buf + len, PAGE_SIZE - len, "%s%s", len ? " " : "", name);
    else len += scnprintf(buf + len, PAGE_SIZE - len, "%sINVALID_BIT(%d)", len ? " " : "", i);
  }
  if (len) len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
  return len;
}
static struct device_attribute_file dev_attr_blacklist = {{"blacklist", 0444}, blacklist_show, nullptr};

static ssize_t ramp_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%u\n", jiffies_to_msecs(to_scsi_device(dev)->queue_ramp_up_period));
}
static ssize_t ramp_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  unsigned int period;
  // Milliseconds are converted to ticks for storage and back for display, so a value can change on
  // the way: with a tick of 10 ms, 15 is rounded up to 2 ticks and reads back as 20.
  if (kstrtouint(strim((char *)buf), 10, &period)) return -EINVAL;
  to_scsi_device(dev)->queue_ramp_up_period = __msecs_to_jiffies(period);
  return count;
}
static struct device_attribute_file dev_attr_queue_ramp_up_period = {{"queue_ramp_up_period", 0644}, ramp_show,
                                                                     ramp_store};

#define SDEV_EVT_ATTR(name, bit)                                                                             \
  static ssize_t name##_show(struct device *dev, struct device_attribute_file *, char *buf) {              \
    return sysfs_emit(buf, "%d\n", test_bit(bit, &to_scsi_device(dev)->supported_events) ? 1 : 0);       \
  }                                                                                                        \
  static ssize_t name##_store(struct device *dev, struct device_attribute_file *, const char *buf,         \
                              size_t count) {                                                              \
    unsigned int val;                                                                                      \
    if (kstrtouint(strim((char *)buf), 0, &val) || val > 1) return -EINVAL;                               \
    if (val) set_bit(bit, &to_scsi_device(dev)->supported_events);                                        \
    else clear_bit(bit, &to_scsi_device(dev)->supported_events);                                          \
    return count;                                                                                          \
  }                                                                                                        \
  static struct device_attribute_file dev_attr_##name = {{#name, 0644}, name##_show, name##_store};
// Each store method accepts just 0 or 1. All these flags are bits of the one supported_events
// field, so they are changed with the atomic set_bit and clear_bit; a plain read and write back
// could lose a change made through a neighbouring file at the same moment.
SDEV_EVT_ATTR(evt_media_change, SDEV_EVT_MEDIA_CHANGE)
SDEV_EVT_ATTR(evt_inquiry_change_reported, SDEV_EVT_INQUIRY_CHANGE_REPORTED)
SDEV_EVT_ATTR(evt_capacity_change_reported, SDEV_EVT_CAPACITY_CHANGE_REPORTED)
SDEV_EVT_ATTR(evt_soft_threshold_reached, SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED)
SDEV_EVT_ATTR(evt_mode_parameter_change_reported, SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED)
SDEV_EVT_ATTR(evt_lun_change_reported, SDEV_EVT_LUN_CHANGE_REPORTED)

static struct sysfs_attribute *scsi_sdev_attrs[] = {
    &dev_attr_device_blocked.attr, &dev_attr_type.attr, &dev_attr_scsi_level.attr, &dev_attr_device_busy.attr,
    &dev_attr_vendor.attr, &dev_attr_model.attr, &dev_attr_rev.attr, &dev_attr_rescan.attr, &dev_attr_delete.attr,
    &dev_attr_state.attr, &dev_attr_timeout.attr, &dev_attr_eh_timeout.attr, &dev_attr_iocounterbits.attr,
    &dev_attr_iorequest_cnt.attr, &dev_attr_iodone_cnt.attr, &dev_attr_ioerr_cnt.attr, &dev_attr_modalias.attr,
    &dev_attr_queue_depth.attr, &dev_attr_queue_type.attr, &dev_attr_wwid.attr, &dev_attr_blacklist.attr,
    &dev_attr_queue_ramp_up_period.attr, &dev_attr_evt_media_change.attr,
    &dev_attr_evt_inquiry_change_reported.attr, &dev_attr_evt_capacity_change_reported.attr,
    &dev_attr_evt_soft_threshold_reached.attr, &dev_attr_evt_mode_parameter_change_reported.attr,
    &dev_attr_evt_lun_change_reported.attr, nullptr};

// Binary files over the stored INQUIRY data and VPD copies.
static ssize_t copy_out(const unsigned char *data, size_t len, char *buf, loff_t off, size_t count) {
  // Reading at or past the end returns 0, which the reader takes as end of file. This test must
  // come first, because len - off below would wrap if off were larger. With len 96, off 90 and
  // count 64, 6 bytes are copied.
  if ((size_t)off >= len) return 0;
  if (count > len - off) count = len - off;
  memcpy(buf, data + off, count);
  return count;
}

static ssize_t inquiry_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf,
                            loff_t off, size_t count) {
  struct scsi_device *sdev = to_scsi_device(kobj_to_dev(kobj));
  if (!sdev->inquiry) return -EINVAL;
  return copy_out(sdev->inquiry, sdev->inquiry_len, buf, off, count);
}
static struct sysfs_bin_attribute dev_attr_inquiry = {{"inquiry", 0444}, 0, nullptr, inquiry_read, nullptr, nullptr};

// Maps the page code kept in an attribute's private_data to the device's pointer for that page. It
// returns the address of the pointer, so vpd_read can fetch it under RCU and the visibility check
// can simply test it. Codes not listed fall to page 0x89, so a new page needs its own case here as
// well as an attribute.
static struct scsi_vpd **vpd_slot(struct scsi_device *sdev, int which) {
  switch (which) {
    case 0x00: return &sdev->vpd_pg0;
    case 0x80: return &sdev->vpd_pg80;
    case 0x83: return &sdev->vpd_pg83;
    default: return &sdev->vpd_pg89;
  }
}

static ssize_t vpd_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *attr, char *buf,
                        loff_t off, size_t count) {
  struct scsi_device *sdev = to_scsi_device(kobj_to_dev(kobj));
  // The read section has to span the copy, not just the fetch of the pointer: the page can be
  // freed one grace period after it is unhooked. A page that has gone since the file was created
  // gives -EINVAL.
  rcu_read_lock();
  struct scsi_vpd *vpd = rcu_dereference(*vpd_slot(sdev, (int)(unsigned long)attr->private_data));
  ssize_t ret = vpd ? copy_out(vpd->data, vpd->len, buf, off, count) : -EINVAL;
  rcu_read_unlock();
  return ret;
}
// One read method serves all the VPD files; private_data carries the page code that vpd_slot
// switches on. For page 0 this is a null pointer, which is fine because it is used as a number and
// never followed.
static struct sysfs_bin_attribute dev_attr_vpd_pg0 = {{"vpd_pg0", 0444}, 0, (void *)0x00, vpd_read, nullptr, nullptr};
static struct sysfs_bin_attribute dev_attr_vpd_pg80 = {{"vpd_pg80", 0444}, 0, (void *)0x80, vpd_read, nullptr, nullptr};
static struct sysfs_bin_attribute dev_attr_vpd_pg83 = {{"vpd_pg83", 0444}, 0, (void *)0x83, vpd_read, nullptr, nullptr};
static struct sysfs_bin_attribute dev_attr_vpd_pg89 = {{"vpd_pg89", 0444}, 0, (void *)0x89, vpd_read, nullptr, nullptr};
static struct sysfs_bin_attribute *scsi_sdev_bin_attrs[] = {&dev_attr_vpd_pg0, &dev_attr_vpd_pg83, &dev_attr_vpd_pg80,
                                                             &dev_attr_vpd_pg89, &dev_attr_inquiry, nullptr};

// Decides for each device which files appear and with what mode; a mode of 0 leaves the file out.
// Without change_queue_depth in the host driver, queue_depth becomes read-only and
// queue_ramp_up_period does not appear.
static u16 scsi_sdev_attr_visible(struct kobject *kobj, struct sysfs_attribute *attr, int) {
  struct scsi_device *sdev = to_scsi_device(kobj_to_dev(kobj));
  bool can_change = sdev->host->hostt->change_queue_depth;
  if (attr == &dev_attr_queue_depth.attr) return can_change ? 0644 : 0444;
  if (attr == &dev_attr_queue_ramp_up_period.attr) return can_change ? attr->mode : 0;
  return attr->mode;
}

static u16 scsi_sdev_bin_visible(struct kobject *kobj, struct sysfs_bin_attribute *attr, int) {
  struct scsi_device *sdev = to_scsi_device(kobj_to_dev(kobj));
  if (attr == &dev_attr_inquiry) return attr->attr.mode;
  // A VPD file is created only if its page is present when the attribute group is set up, so the
  // pages have to be read before the device is added. The pointer is just compared with null and
  // not followed, so no RCU section is needed.
  return *vpd_slot(sdev, (int)(unsigned long)attr->private_data) ? attr->attr.mode : 0;
}

static const struct sysfs_attribute_group scsi_sdev_attr_group = {
    .attr_visible = scsi_sdev_attr_visible,
    .bin_attr_visible = scsi_sdev_bin_visible,
    .attrs = scsi_sdev_attrs,
    .bin_attrs = scsi_sdev_bin_attrs,
};
static const struct sysfs_attribute_group *scsi_sdev_attr_groups[] = {&scsi_sdev_attr_group, nullptr};

// Besides supplying the files and the release method, the address of this object marks a node as a
// SCSI device: scsi_bus_match, scsi_bus_uevent and scsi_is_sdev_device compare against it.
const struct device_type scsi_dev_type = {
    .name = "scsi_device",
    .groups = scsi_sdev_attr_groups,
    .release = scsi_device_dev_release,
};

// ---- host attributes -------------------------------------------------------------------------------------------------------

static struct scsi_host *class_to_shost(struct device *dev) { return container_of(dev, struct scsi_host, shost_dev); }

#define SHOST_SHOW(field, fmt, cast)                                                                      \
  static ssize_t field##_show(struct device *dev, struct device_attribute_file *, char *buf) {           \
    return sysfs_emit(buf, fmt, (cast)class_to_shost(dev)->field);                                      \
  }                                                                                                     \
  static struct device_attribute_file shost_attr_##field = {{#field, 0444}, field##_show, nullptr};
// The cast has to agree with the printf format, since the value goes through variable arguments.
// When the format of one of these files changes, its cast must change with it.
SHOST_SHOW(unique_id, "%u\n", unsigned int)
SHOST_SHOW(cmd_per_lun, "%hd\n", short)
SHOST_SHOW(can_queue, "%hd\n", short)
SHOST_SHOW(sg_tablesize, "%hu\n", unsigned short)
SHOST_SHOW(sg_prot_tablesize, "%hu\n", unsigned short)
SHOST_SHOW(unchecked_isa_dma, "%d\n", int)
SHOST_SHOW(prot_capabilities, "%u\n", unsigned int)
SHOST_SHOW(prot_guard_type, "%hd\n", short)

static ssize_t nr_hw_queues_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", class_to_shost(dev)->tag_set.nr_hw_queues);
}
static struct device_attribute_file shost_attr_nr_hw_queues = {{"nr_hw_queues", 0444}, nr_hw_queues_show, nullptr};

static ssize_t use_blk_mq_show(struct device *, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "1\n");
}
static struct device_attribute_file shost_attr_use_blk_mq = {{"use_blk_mq", 0444}, use_blk_mq_show, nullptr};

static ssize_t host_busy_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", scsi_host_busy(class_to_shost(dev)));
}
static struct device_attribute_file shost_attr_host_busy = {{"host_busy", 0444}, host_busy_show, nullptr};

static ssize_t proc_name_show(struct device *dev, struct device_attribute_file *, char *buf) {
  const char *name = class_to_shost(dev)->hostt->proc_name;
  // A driver without a proc_name yields an empty line instead of passing null to the formatter.
  return sysfs_emit(buf, "%s\n", name ? name : "");
}
static struct device_attribute_file shost_attr_proc_name = {{"proc_name", 0444}, proc_name_show, nullptr};

// One scan field: "-" for any, else a number in any base that must fill the field.
static int scan_field(const char *s, unsigned long long *val) {
  // Only a lone "-" is the wildcard, returned as all ones. Something like "-1" goes on to the
  // number parser, which finds no digit at its start and so gets refused.
  if (s[0] == '-' && s[1] == 0) {
    *val = ~0ull;
    return 0;
  }
  char *end;
  *val = simple_strtoull(s, &end, 0);
  // Both tests are needed: end == s catches text without any digits, and a character left at end
  // catches trailing junk such as "12x".
  return (*end || end == s) ? -EINVAL : 0;
}

// Exactly three whitespace-separated fields of at most 10, 10 and 16
// characters; a longer field is refused, never split into two.
static int scan_fields(const char *buf, size_t count, char fields[3][17]) {
  // These are the longest fields allowed; the rows of 17 bytes hold the widest one and its NUL.
  // The scan is bounded by count and also stops at a NUL byte. "0 0 -" followed by a newline is
  // split into "0", "0" and "-".
  static constexpr size_t widths[3] = {10, 10, 16};
  const char *p = buf, *end = buf + count;
  for (int i = 0; i < 3; i++) {
    while (p < end && isspace(*p)) p++;
    const char *start = p;
    while (p < end && *p && !isspace(*p)) p++;
    size_t len = (size_t)(p - start);
    // The length is checked before the copy, so memcpy stays inside its row. A first field of 11
    // digits is refused as a whole; a reader that split by width would have passed the last digit
    // on as the start of the id.
    if (!len || len > widths[i]) return -EINVAL;
    memcpy(fields[i], start, len);
    fields[i][len] = 0;
  }
  while (p < end && isspace(*p)) p++;
  // After the third field only whitespace may follow, so "0 1 2 3" is refused rather than scanned
  // as its first three numbers.
  return p < end && *p ? -EINVAL : 0;
}

static ssize_t scan_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_host *host = class_to_shost(dev);
  char f[3][17];
  if (scan_fields(buf, count, f)) return -EINVAL;
  // All three are parsed in 64 bits, so that a value too large for a channel or id can be noticed:
  // 4294967301 fits the ten characters allowed but would turn into 5 if cut to 32 bits.
  unsigned long long channel, id, lun;
  if (scan_field(f[0], &channel) || scan_field(f[1], &id) || scan_field(f[2], &lun)) return -EINVAL;
  // A channel or id past 32 bits names no address; cut short it would name another.
  if ((channel != ~0ull && channel > UINT_MAX) || (id != ~0ull && id > UINT_MAX)) return -EINVAL;
  // The 64-bit wildcard is translated into the one the scan code uses for channel and id. The LUN
  // stays 64 bits wide and is passed on as parsed, with all ones for "-".
  unsigned int c = channel == ~0ull ? SCAN_WILD_CARD : (unsigned int)channel;
  unsigned int i = id == ~0ull ? SCAN_WILD_CARD : (unsigned int)id;
  int res;
  // A transport with its own user_scan takes the request over completely; otherwise the generic
  // range scan runs, marked as manually requested.
  if (host->transportt->user_scan) res = host->transportt->user_scan(host, c, i, lun);
  else res = scsi_scan_host_range(host, c, i, lun, SCSI_SCAN_MANUAL);
  return res ? res : (ssize_t)count;
}
static struct device_attribute_file shost_attr_scan = {{"scan", 0200}, nullptr, scan_store};

static ssize_t shost_state_show(struct device *dev, struct device_attribute_file *, char *buf) {
  const char *name = scsi_host_state_text(class_to_shost(dev)->shost_state);
  return name ? sysfs_emit(buf, "%s\n", name) : -EINVAL;
}
static ssize_t shost_state_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_host *host = class_to_shost(dev);
  // Matches names in the same way as state_from_text: the whole name, directly followed by a
  // newline. An unknown name and a transition that scsi_host_change_state refuses both end in
  // -EINVAL.
  for (int s = SHOST_CREATED; s <= SHOST_DEL_RECOVERY; s++) {
    const char *name = scsi_host_state_text((enum scsi_host_state)s);
    size_t len = strlen(name);
    if (count > len && !strncmp(buf, name, len) && buf[len] == '\n') {
      // The host lock keeps the error handler's own changes from meeting this one.
      unsigned long flags;
      spin_lock_irqsave(host->host_lock, flags);
      int ret = scsi_host_change_state(host, (enum scsi_host_state)s);
      spin_unlock_irqrestore(host->host_lock, flags);
      return ret ? -EINVAL : (ssize_t)count;
    }
  }
  return -EINVAL;
}
static struct device_attribute_file shost_attr_state = {{"state", 0644}, shost_state_show, shost_state_store};

static ssize_t mode_words(char *buf, unsigned int mode) {
  ssize_t len = 0;
  // Both bits set give "Initiator, Target"; the comma is written only if a first word is already
  // there. With neither bit the line is empty apart from its newline.
  if (mode & MODE_INITIATOR) len = scnprintf(buf, PAGE_SIZE, "%s", "Initiator");
  if (mode & MODE_TARGET) len += scnprintf(buf + len, PAGE_SIZE - len, "%s%s", len ? ", " : "", "Target");
  len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
  return len;
}

static ssize_t supported_mode_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // The mode sits in two bits of the template's flags. A driver that sets neither counts as an
  // initiator, whereas an active mode of zero is reported as unknown.
  unsigned int mode = (class_to_shost(dev)->hostt->flags >> SHT_MODE_SHIFT) & 3;
  return mode_words(buf, mode ? mode : MODE_INITIATOR);
}
static struct device_attribute_file shost_attr_supported_mode = {{"supported_mode", 0644}, supported_mode_show,
                                                                 nullptr};

static ssize_t active_mode_show(struct device *dev, struct device_attribute_file *, char *buf) {
  unsigned int mode = class_to_shost(dev)->active_mode;
  if (!mode) return sysfs_emit(buf, "unknown\n");
  return mode_words(buf, mode);
}
static struct device_attribute_file shost_attr_active_mode = {{"active_mode", 0644}, active_mode_show, nullptr};

static ssize_t host_reset_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_host *host = class_to_shost(dev);
  // The word itself, with newlines around it allowed.
  const char *w = buf;
  // Trimming moves w and shrinks n without writing to the buffer: for "adapter" with a newline on
  // both sides, 9 bytes shrink to 7. The trimmed word has no NUL behind it, so it is compared by
  // length and memcmp; the exact length also rejects longer words that merely start the same way.
  size_t n = count;
  while (n && *w == '\n') w++, n--;
  while (n && w[n - 1] == '\n') n--;
  int type;
  if (n == 7 && !memcmp(w, "adapter", 7)) type = SCSI_ADAPTER_RESET;
  else if (n == 8 && !memcmp(w, "firmware", 8)) type = SCSI_FIRMWARE_RESET;
  else return -EINVAL;
  // Tested after the word, so a misspelled type gets -EINVAL on every host and -EOPNOTSUPP is left
  // for hosts whose driver has no reset method.
  if (!host->hostt->host_reset) return -EOPNOTSUPP;
  int ret = host->hostt->host_reset(host, type);
  return ret ? ret : (ssize_t)count;
}
static struct device_attribute_file shost_attr_host_reset = {{"host_reset", 0200}, nullptr, host_reset_store};

static ssize_t eh_deadline_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct scsi_host *host = class_to_shost(dev);
  // -1 stands for no deadline and has to be tested before the division. A deadline of 0 ticks is
  // something else and reads as 0.
  if (host->eh_deadline == -1) return sysfs_emit(buf, "off\n");
  return sysfs_emit(buf, "%u\n", (unsigned int)host->eh_deadline / HZ);
}
static ssize_t eh_deadline_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_host *host = class_to_shost(dev);
  // The setting is refused when the transport runs its own error strategy, and also when the
  // driver has no host reset handler.
  if (host->transportt && host->transportt->eh_strategy_handler) return -EINVAL;
  if (!host->hostt->eh_host_reset_handler) return -EINVAL;
  int deadline = -1;
  // Only the first three characters are compared, so the newline after "off" need not be stripped.
  // In that case deadline keeps its -1; otherwise the text must be a decimal number of seconds.
  if (strncmp(buf, "off", 3)) {
    unsigned long long secs;
    int err = kstrtoull(strim((char *)buf), 10, &secs);
    if (err) return err;
    if (secs * HZ > 0x7fffffffull) return -EINVAL;
    deadline = (int)(secs * HZ);
  }
  unsigned long flags;
  // The recovery test and the assignment share one hold of the host lock, so recovery cannot be
  // seen as idle and have its deadline changed after it has begun. During recovery the old
  // deadline stays and the writer gets -EBUSY.
  spin_lock_irqsave(host->host_lock, flags);
  int ret = count;
  if (scsi_host_in_recovery(host)) ret = -EBUSY;
  else host->eh_deadline = deadline;
  spin_unlock_irqrestore(host->host_lock, flags);
  return ret;
}
static struct device_attribute_file shost_attr_eh_deadline = {{"eh_deadline", 0644}, eh_deadline_show,
                                                              eh_deadline_store};

static struct sysfs_attribute *scsi_shost_attrs[] = {
    &shost_attr_unique_id.attr,      &shost_attr_use_blk_mq.attr,     &shost_attr_host_busy.attr,
    &shost_attr_cmd_per_lun.attr,    &shost_attr_can_queue.attr,      &shost_attr_sg_tablesize.attr,
    &shost_attr_sg_prot_tablesize.attr, &shost_attr_unchecked_isa_dma.attr, &shost_attr_proc_name.attr,
    &shost_attr_scan.attr,           &shost_attr_state.attr,          &shost_attr_supported_mode.attr,
    &shost_attr_active_mode.attr,    &shost_attr_host_reset.attr,     &shost_attr_prot_capabilities.attr,
    &shost_attr_prot_guard_type.attr, &shost_attr_eh_deadline.attr,   &shost_attr_nr_hw_queues.attr,
    nullptr};
static const struct sysfs_attribute_group scsi_shost_attr_group = {.attrs = scsi_shost_attrs};
const struct sysfs_attribute_group *scsi_shost_groups[] = {&scsi_shost_attr_group, nullptr};

// ---- publication and removal --------------------------------------------------------------------------------------------

void scsi_sysfs_init_device_nodes(struct scsi_device *sdev) {
  // Prepares both nodes of a new device and links it into the lists, without making anything
  // visible in sysfs. Once device_initialize has run, the structure belongs to its reference
  // counts: it has to be given up through put_device, never by a direct kfree.
  struct scsi_host *host = sdev->host;
  struct scsi_target *starget = sdev->sdev_target;
  device_initialize(&sdev->sdev_gendev);
  sdev->sdev_gendev.parent = &starget->dev;  // the reference scsi_alloc_sdev took
  sdev->sdev_gendev.bus = &scsi_bus_type;
  sdev->sdev_gendev.type = &scsi_dev_type;
  // The name is host:channel:id:lun, for example "2:0:1:0". The class node below gets the same
  // name without a clash, because it is filed under the class and not on the bus.
  dev_set_name(&sdev->sdev_gendev, "%d:%d:%d:%llu", host->host_no, sdev->channel, sdev->id,
               (unsigned long long)sdev->lun);
  device_initialize(&sdev->sdev_dev);
  // This extra reference makes the class node hold the bus node, and with it the whole structure.
  // sdev_class_release gives it back.
  sdev->sdev_dev.parent = get_device(&sdev->sdev_gendev);
  sdev->sdev_dev.class_ = &sdev_class;
  dev_set_name(&sdev->sdev_dev, "%d:%d:%d:%llu", host->host_no, sdev->channel, sdev->id,
               (unsigned long long)sdev->lun);
  sdev->scsi_level = starget->scsi_level;
  // Levels 1 to 3 carry the LUN inside the command block unless the host opts out. For other
  // levels the flag is not touched.
  if (sdev->scsi_level >= 1 && sdev->scsi_level <= 3 && !host->no_scsi2_lun_in_cdb) sdev->lun_in_cdb = true;
  transport_setup_device(&sdev->sdev_gendev);
  unsigned long flags;
  // From here on, anyone walking the lists under host_lock can find the device although it is not
  // published yet. is_visible tells scsi_device_unpublish the two cases apart.
  spin_lock_irqsave(host->host_lock, flags);
  list_add_tail(&sdev->same_target_siblings, &starget->devices);
  list_add_tail(&sdev->siblings, &host->devices);
  spin_unlock_irqrestore(host->host_lock, flags);
  // Each device holds its target through reap_ref; the matching scsi_target_reap is in
  // scsi_device_unpublish.
  refcount_inc(&starget->reap_ref);
}

static int scsi_target_add(struct scsi_target *starget) {
  // The first device published on a target brings the target's node with it; for later ones the
  // state has moved on and there is nothing to do.
  if (starget->state != STARGET_CREATED) return 0;
  int error = device_add(&starget->dev);
  if (error) {
    dev_err(&starget->dev, "target device_add failed, error %d\n", error);
    return error;
  }
  transport_add_device(&starget->dev);
  // Set only after device_add has succeeded. A failed attempt leaves STARGET_CREATED, so the next
  // device on this target tries again.
  starget->state = STARGET_RUNNING;
  starget->dev.power.async_suspend = true;
  return 0;
}

int scsi_sysfs_publish_device(struct scsi_device *sdev) {
  struct scsi_target *starget = sdev->sdev_target;
  struct scsi_host *host = sdev->host;
  // Nodes are added from the top down, target, then device, then class node, because a parent has
  // to be in the tree before its child.
  int error = scsi_target_add(starget);
  if (error) return error;
  transport_configure_device(&starget->dev);
  // Both nodes may be suspended beside other devices.
  sdev->sdev_gendev.power.async_suspend = true;
  // Adding the node to the bus can bind a matching driver at once, so everything a driver relies
  // on must be set up by now. On failure is_visible is still false, and scsi_device_unpublish will
  // then skip the steps that undo publication.
  error = device_add(&sdev->sdev_gendev);
  if (error) {
    sdev_printk(KERN_INFO, sdev, "failed to add device: %d\n", error);
    return error;
  }
  sdev->sdev_dev.power.async_suspend = true;
  error = device_add(&sdev->sdev_dev);
  if (error) {
    sdev_printk(KERN_INFO, sdev, "failed to add class device: %d\n", error);
    // The bus node must come out again here: with is_visible still false, scsi_device_unpublish
    // would not remove it.
    device_del(&sdev->sdev_gendev);
    return error;
  }
  transport_add_device(&sdev->sdev_gendev);
  // From this point scsi_device_unpublish takes the full path. The later error returns rely on
  // this and leave the nodes in place, to be taken down by that method.
  sdev->is_visible = true;
  error = bsg_scsi_register_queue(sdev->request_queue, &sdev->sdev_gendev);
  // The device stays published without its node.
  if (error) sdev_printk(KERN_INFO, sdev, "Failed to register bsg queue, errno=%d\n", error);
  // Clears a bsg failure; otherwise a host driver without extra attributes would have that error
  // returned as the result of publishing.
  error = 0;
  for (int i = 0; host->hostt->sdev_attrs && host->hostt->sdev_attrs[i]; i++) {
    error = device_create_file(&sdev->sdev_gendev, host->hostt->sdev_attrs[i]);
    if (error) return error;
  }
  if (host->hostt->sdev_groups) error = device_add_groups(&sdev->sdev_gendev, host->hostt->sdev_groups);
  return error;
}

int scsi_sysfs_publish_host(struct scsi_host *host) {
  // The driver's list ends with a null entry and may be absent altogether, in which case only the
  // transport steps below remain.
  for (int i = 0; host->hostt->shost_attrs && host->hostt->shost_attrs[i]; i++) {
    int error = device_create_file(&host->shost_dev, host->hostt->shost_attrs[i]);
    if (error) return error;
  }
  // The driver's files sit on the class node shost_dev, but the transport classes work on
  // shost_gendev. They need their setup step before the add, and the add before the configure
  // step.
  transport_setup_device(&host->shost_gendev);
  transport_add_device(&host->shost_gendev);
  transport_configure_device(&host->shost_gendev);
  return 0;
}

void scsi_device_unpublish(struct scsi_device *sdev) {
  struct device *dev = &sdev->sdev_gendev;
  // A second removal of the same device ends here, so the references given up at the end of this
  // method are dropped just once.
  if (sdev->sdev_state == SDEV_DEL) return;
  if (sdev->is_visible) {
    mutex_lock(&sdev->state_mutex);
    // SDEV_CANCEL is the normal first step and lasts while the driver lets go of the device. If
    // the current state does not permit it, for example because the device is blocked, the device
    // goes straight to SDEV_DEL and its queue is set going again, so that waiting requests can
    // finish with an error instead of hanging the teardown. If both changes are refused, nothing
    // is torn down.
    int res = scsi_device_set_state(sdev, SDEV_CANCEL);
    if (res) {
      res = scsi_device_set_state(sdev, SDEV_DEL);
      if (!res) scsi_device_unquiesce_queue(sdev);
    }
    mutex_unlock(&sdev->state_mutex);
    if (res) return;
    // Undoes scsi_sysfs_publish_device from the last step to the first. The class node has to go
    // before the bus node that is its parent. device_del also unbinds the driver, yet sdev stays
    // valid, because the initial reference is not dropped until the end.
    if (sdev->host->hostt->sdev_groups) device_remove_groups(dev, sdev->host->hostt->sdev_groups);
    bsg_unregister_queue(sdev->request_queue);
    device_unregister(&sdev->sdev_dev);
    transport_remove_device(dev);
    device_del(dev);
  } else {
    // The class node was never added, so there is only its initial reference to drop. Its release
    // then gives back the reference it held on the bus node, just as device_unregister leads to in
    // the other branch.
    put_device(&sdev->sdev_dev);
  }
  mutex_lock(&sdev->state_mutex);
  scsi_device_set_state(sdev, SDEV_DEL);
  mutex_unlock(&sdev->state_mutex);
  // The order matters: cleaning up the queue ends the requests, cancelling requeue_work then waits
  // out the last worker that could touch the device, and only after that may slave_destroy let the
  // host driver discard its own data for it.
  blk_cleanup_queue(sdev->request_queue);
  cancel_work_sync(&sdev->requeue_work);
  if (sdev->host->hostt->slave_destroy) sdev->host->hostt->slave_destroy(sdev);
  transport_destroy_device(dev);
  // Gives back the reap_ref taken in scsi_sysfs_init_device_nodes. The put_device after it may
  // free sdev, so it has to stay last; if someone else still holds a reference, the structure
  // lives on in state SDEV_DEL.
  scsi_target_reap(scsi_target(sdev));
  put_device(dev);
}

void scsi_remove_device(struct scsi_device *sdev) {
  struct scsi_host *host = sdev->host;
  // Holding scan_mutex keeps a scan of this host from running while the device is being taken
  // down. The mutex can sleep, so this must not be called with host_lock held.
  mutex_lock(&host->scan_mutex);
  scsi_device_unpublish(sdev);
  mutex_unlock(&host->scan_mutex);
}

static bool target_at_or_under(struct scsi_target *starget, struct device *dev) {
  // Accepts the target itself or its direct parent, so passing the parent removes all targets
  // immediately below it. Deeper ancestors do not match.
  return &starget->dev == dev || starget->dev.parent == dev;
}

void scsi_remove_target(struct device *dev) {
  struct scsi_host *host = dev_to_shost(dev);
  if (!host) return;
  unsigned long flags;
// Removal needs host_lock released, and the list may change meanwhile, so the search begins again
// from the head after each target. It comes to an end because a handled target has been marked and
// is skipped the next time.
restart:
  spin_lock_irqsave(host->host_lock, flags);
  struct scsi_target *starget = nullptr, *t;
  list_for_each_entry(t, &host->targets, siblings) {
    if (t->state == STARGET_DEL || t->state == STARGET_REMOVE || t->state == STARGET_CREATED_REMOVE) continue;
    if (target_at_or_under(t, dev)) {
      starget = t;
      break;
    }
  }
  if (!starget) {
    spin_unlock_irqrestore(host->host_lock, flags);
    return;
  }
  // Taken while the lock still protects the list entry, this keeps the target in existence after
  // the unlock. The scsi_target_reap at the end of the round pairs with it.
  refcount_inc(&starget->reap_ref);
  // The two marks preserve whether the target's node was ever added: STARGET_CREATED means that
  // scsi_target_add has not succeeded for it.
  starget->state = starget->state == STARGET_CREATED ? STARGET_CREATED_REMOVE : STARGET_REMOVE;
  spin_unlock_irqrestore(host->host_lock, flags);
  while (true) {
    spin_lock_irqsave(host->host_lock, flags);
    struct scsi_device *victim = nullptr, *sdev;
    list_for_each_entry(sdev, &host->devices, siblings) {
      // Devices are picked from the host's list by channel and id, and one at a time, since
      // scsi_remove_device sleeps and cannot run under the spinlock.
      if (sdev->channel != starget->channel || sdev->id != starget->id) continue;
      // Devices already deleted or on their way out are skipped; they can remain listed long after
      // removal, and picking them again would keep this loop busy. The reference taken next keeps
      // the victim valid until the put_device after its removal.
      if (sdev->sdev_state == SDEV_DEL || sdev->sdev_state == SDEV_CANCEL) continue;
      if (!get_device(&sdev->sdev_gendev)) continue;
      victim = sdev;
      break;
    }
    spin_unlock_irqrestore(host->host_lock, flags);
    if (!victim) break;
    scsi_remove_device(victim);
    put_device(&victim->sdev_gendev);
  }
  scsi_target_reap(starget);
  goto restart;
}

void scsi_remove_all_devices(struct scsi_host *host) {
  unsigned long flags;
  while (true) {
    // Each round searches from the head again, because the lock is released for the removal and
    // the neighbours may have gone by then. A deleted device stays on the list until its last
    // reference is dropped, hence the check for SDEV_DEL.
    spin_lock_irqsave(host->host_lock, flags);
    struct scsi_device *victim = nullptr, *sdev;
    list_for_each_entry(sdev, &host->devices, siblings) {
      if (sdev->sdev_state == SDEV_DEL) continue;
      victim = sdev;
      break;
    }
    spin_unlock_irqrestore(host->host_lock, flags);
    if (!victim) return;
    // Called directly and not through scsi_remove_device, so scan_mutex is not taken here and a
    // caller that already holds it does not deadlock.
    scsi_device_unpublish(victim);
  }
}

// ---- start-up --------------------------------------------------------------------------------------------------------------

static int __init scsi_core_setup(void) {
  // The host class, the bus with the device class, the proc files and the device list come up in
  // this order. A failure jumps to the label that undoes the last step that succeeded and falls
  // through the rest: when scsi_init_devinfo fails, all three earlier steps are undone, newest
  // first.
  int error = class_register(&shost_class);
  if (error) return error;
  error = scsi_sysfs_register_bus();
  if (error) goto out_class;
  error = scsi_init_procfs();
  if (error) goto out_bus;
  error = scsi_init_devinfo();
  if (error) goto out_proc;
  return 0;
out_proc:
  scsi_exit_procfs();
out_bus:
  scsi_sysfs_unregister_bus();
out_class:
  class_unregister(&shost_class);
  return error;
}
// The subsystem level runs before ordinary device initcalls, so the bus and classes exist by the
// time built-in host drivers register.
subsys_initcall(scsi_core_setup);
