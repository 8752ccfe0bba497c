// Deferred probing: devices whose probe asked to wait are parked and probed
// again whenever another binding succeeds, once all drivers registered at
// the end of boot, and reported when a timeout passes; the recorded
// reasons show in the "devices_deferred" debug file.
#include "nolvo/kernel.h"
#include "nolvo/debugfs.h"
#include "nolvo/file.h"
#include "nolvo/cmdline.h"
#include "nolvo/device.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/seq_file.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/workqueue.h"
#include "base.h"

// Parks devices that cannot be probed yet and retries them from a worker. deferral_add puts a
// device on the pending list, deferral_trigger moves that whole list to the active one and queues
// the worker, and deferral_retry probes the active devices one by one. A device that defers again
// returns to the pending list and waits for the next trigger. deferral_mutex guards both lists and
// the reason texts. Triggers have no effect until deferred_probe_initcall sets deferral_enabled.
static LIST_HEAD(deferral_pending_list);
static LIST_HEAD(deferral_active_list);
static DEFINE_MUTEX(deferral_mutex);
int deferral_trigger_count;
bool deferral_enabled;
static bool boot_init_done;
// In seconds. Zero or a negative value means that no report is scheduled.
int driver_deferred_probe_timeout;

// Seconds in decimal; text that is not one whole number leaves the timeout as it is.
static int __init deferred_probe_timeout_setup(char *str) {
  int timeout;
  if (!kstrtoint(str, 10, &timeout)) driver_deferred_probe_timeout = timeout;
  return 1;
}
__setup("deferred_probe_timeout=", deferred_probe_timeout_setup);

static void deferral_retry(struct work_item *work) {
  mutex_lock(&deferral_mutex);
  // The list is read afresh on each pass, because it can change while the mutex is released below.
  while (!list_empty(&deferral_active_list)) {
    struct device_core_state *p = list_first_entry(&deferral_active_list, struct device_core_state, deferral_entry);
    struct device *dev = p->device;
    // Leaves the entry linked to itself, which deferral_add takes as "not parked"; without that
    // the device could not be parked again.
    list_del_init(&p->deferral_entry);
    // Keeps the device from being freed while the mutex is released.
    get_device(dev);
    kfree(p->deferral_reason);
    p->deferral_reason = nullptr;
    // Probing ends up in deferral_add or deferral_remove, which take this mutex themselves.
    mutex_unlock(&deferral_mutex);
    // Shutdown order follows the new probe order.
    device_pm_move_to_tail(dev);
    bus_probe_device(dev);
    mutex_lock(&deferral_mutex);
    put_device(dev);
  }
  mutex_unlock(&deferral_mutex);
}

static DECLARE_WORK(retry_work, deferral_retry);

void deferral_add(struct device *dev) {
  mutex_lock(&deferral_mutex);
  // A device already on either list keeps its place and is not linked twice.
  if (list_empty(&dev->core_state->deferral_entry))
    list_add_tail(&dev->core_state->deferral_entry, &deferral_pending_list);
  mutex_unlock(&deferral_mutex);
}

void deferral_remove(struct device *dev) {
  mutex_lock(&deferral_mutex);
  // Works for either list, and also for a device that was never parked, whose entry is linked to
  // itself.
  list_del_init(&dev->core_state->deferral_entry);
  kfree(dev->core_state->deferral_reason);
  dev->core_state->deferral_reason = nullptr;
  mutex_unlock(&deferral_mutex);
}

void deferral_trigger(void) {
  if (!__atomic_load_n(&deferral_enabled, __ATOMIC_RELAXED)) return;
  mutex_lock(&deferral_mutex);
  // Counted even when nothing is pending, so that a probe now running can tell that it missed this
  // trigger.
  __atomic_add_fetch(&deferral_trigger_count, 1, __ATOMIC_RELAXED);
  list_splice_tail_init(&deferral_pending_list, &deferral_active_list);
  // With nothing to retry the worker is not woken for nothing.
  bool work = !list_empty(&deferral_active_list);
  mutex_unlock(&deferral_mutex);
  if (work) queue_work(system_wq, &retry_work);
}

void deferral_flush(void) { flush_work(&retry_work); }

void deferral_set_reason(struct device *dev, const char *fmt, va_list args) {
  struct va_format vaf = {fmt, &args};
  mutex_lock(&deferral_mutex);
  // A device keeps only its latest reason.
  kfree(dev->core_state->deferral_reason);
  dev->core_state->deferral_reason = kasprintf(GFP_KERNEL, "%s: %pV", dev_driver_string(dev), &vaf);
  mutex_unlock(&deferral_mutex);
}

int devices_deferred_show(struct seq_file *s, void *unused) {
  mutex_lock(&deferral_mutex);
  struct device_core_state *p;
  list_for_each_entry(p, &deferral_pending_list, deferral_entry) {
    // A reason is expected to end with the message's own newline, so a device without one gets a
    // bare newline instead.
    seq_printf(s, "%s\t%s", dev_name(p->device), p->deferral_reason ? p->deferral_reason : "\n");
  }
  mutex_unlock(&deferral_mutex);
  return 0;
}

static void deferral_timeout_report(struct work_item *work) {
  // Cleared before the last retry, so the probes it starts already see the timeout as expired.
  // What is still pending after the flush is reported.
  driver_deferred_probe_timeout = 0;
  deferral_trigger();
  flush_work(&retry_work);
  mutex_lock(&deferral_mutex);
  struct device_core_state *p;
  list_for_each_entry(p, &deferral_pending_list, deferral_entry) dev_info(p->device, "deferred probe pending\n");
  mutex_unlock(&deferral_mutex);
}

static struct delayed_work_item timeout_report_work;

static int devices_deferred_open(struct inode *, struct file *file) {
  return single_open(file, devices_deferred_show, nullptr);
}
static const struct file_ops devices_deferred_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = devices_deferred_open, .release = single_release};

static void devices_deferred_file_create(void) {
  debugfs_create_file("devices_deferred", 0444, nullptr, nullptr, &devices_deferred_fops);
}

int deferred_probe_initcall(void) {
  devices_deferred_file_create();
  __atomic_store_n(&deferral_enabled, true, __ATOMIC_RELAXED);
  deferral_trigger();
  flush_work(&retry_work);
  boot_init_done = true;
  // A second round for devices that deferred during the first and whose suppliers were bound later
  // in it.
  deferral_trigger();
  flush_work(&retry_work);
  if (driver_deferred_probe_timeout > 0) {
    INIT_DELAYED_WORK(&timeout_report_work, deferral_timeout_report);
    // Converts seconds to ticks: 30 becomes 30 * HZ.
    schedule_delayed_work(&timeout_report_work, (unsigned long)driver_deferred_probe_timeout * HZ);
  }
  return 0;
}
late_initcall(deferred_probe_initcall);

// Tests: the state before the late step, so that they can run it again.
void deferral_state_reset_for_test(void) {
  __atomic_store_n(&deferral_enabled, false, __ATOMIC_RELAXED);
  boot_init_done = false;
}
