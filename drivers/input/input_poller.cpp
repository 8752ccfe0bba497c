// Polled input devices: while a device with a poller is open, its poll
// function runs at a fixed interval from a work item on the freezable
// system queue; "poll", "max" and "min" show and change the interval.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/input.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm_types.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"
#include "input_internal.h"

// Runs a driver's poll function again and again through a delayed work item that queues itself
// after each run. input_setup_polling attaches a poller to the device and has to come before the
// interval setters, which only log an error without one. Finalizing fills in the values left at 0,
// starting polls once and queues the work, and stopping cancels it. The sysfs store changes the
// interval under the input device's mutex and requeues the work if the device is in use.
struct input_dev_poller {
  void (*poll)(struct input_dev *dev);
  unsigned int poll_interval;  // milliseconds; 0: no polling
  unsigned int poll_interval_max;
  unsigned int poll_interval_min;
  struct input_dev *input;
  struct delayed_work_item work;
};

static void input_dev_poller_queue_work(struct input_dev_poller *poller) {
  unsigned long delay = __msecs_to_jiffies(poller->poll_interval);
  // Delays of a second or more are rounded to whole seconds so that such timers expire together;
  // 500 ms stays as asked, while 2500 ms may shift.
  if (delay >= HZ) delay = round_jiffies_relative(delay);
  queue_delayed_work(system_freezable_wq, &poller->work, delay);
}

static void input_dev_poller_work(struct work_item *work) {
  struct input_dev_poller *poller = container_of(to_delayed_work(work), struct input_dev_poller, work);
  poller->poll(poller->input);
  // Queued only after poll returns, so polls of one device do not overlap and the time between two
  // starts is the interval plus the time poll took.
  input_dev_poller_queue_work(poller);
}

void input_dev_poller_finalize(struct input_dev_poller *poller) {
  // The order matters: the maximum falls back to the interval after that got its own default. With
  // nothing set both become 500 and the minimum stays 0, so sysfs can shorten the interval but not
  // lengthen it.
  if (!poller->poll_interval) poller->poll_interval = 500;
  if (!poller->poll_interval_max) poller->poll_interval_max = poller->poll_interval;
}

void input_dev_poller_start(struct input_dev_poller *poller) {
  if (poller->poll_interval > 0) {
    // The first poll runs directly in the caller, so a reading is there at once instead of one
    // interval later.
    poller->poll(poller->input);
    input_dev_poller_queue_work(poller);
  }
}

// Waits for a running poll and also defeats its requeueing, so nothing runs after the return. The
// poll function must not call it, as it would wait for itself.
void input_dev_poller_stop(struct input_dev_poller *poller) { cancel_delayed_work_sync(&poller->work); }

int input_setup_polling(struct input_dev *dev, void (*poll_fn)(struct input_dev *dev)) {
  struct input_dev_poller *poller = (struct input_dev_poller *)kzalloc(sizeof(*poller), GFP_KERNEL);
  if (!poller) {
    dev_err(dev->dev.parent ? dev->dev.parent : &dev->dev, "%s: unable to allocate poller structure\n",
            "input_setup_polling");
    return -ENOMEM;
  }
  // The work is initialized before the poller becomes reachable through dev->poller. The interval
  // and both limits are still 0 from kzalloc.
  INIT_DELAYED_WORK(&poller->work, input_dev_poller_work);
  poller->input = dev;
  poller->poll = poll_fn;
  dev->poller = poller;
  return 0;
}

static bool input_dev_ensure_poller(struct input_dev *dev) {
  if (!dev->poller) {
    dev_err(dev->dev.parent ? dev->dev.parent : &dev->dev, "poller structure has not been set up\n");
    return false;
  }
  return true;
}

// Only stores the value: it is not compared with the limits, and work already queued keeps its old
// delay.
void input_set_poll_interval(struct input_dev *dev, unsigned int interval) {
  if (input_dev_ensure_poller(dev)) dev->poller->poll_interval = interval;
}
void input_set_min_poll_interval(struct input_dev *dev, unsigned int interval) {
  if (input_dev_ensure_poller(dev)) dev->poller->poll_interval_min = interval;
}
void input_set_max_poll_interval(struct input_dev *dev, unsigned int interval) {
  if (input_dev_ensure_poller(dev)) dev->poller->poll_interval_max = interval;
}
int input_get_poll_interval(struct input_dev *dev) {
  if (!dev->poller) return -EINVAL;
  return (int)dev->poller->poll_interval;
}

// ---- the sysfs group ------------------------------------------------------------------------------

static ssize_t input_poll_show(struct device *d, struct device_attribute_file *, char *buf) {
  // The poller needs no null check in these show and store functions, since the group's visibility
  // test hides the files without one.
  return scnprintf(buf, PAGE_SIZE, "%d\n", to_input_dev(d)->poller->poll_interval);
}

static ssize_t input_poll_store(struct device *d, struct device_attribute_file *, const char *buf, size_t count) {
  struct input_dev *input = to_input_dev(d);
  struct input_dev_poller *poller = input->poller;
  unsigned int interval;
  int err = kstrtouint(buf, 10, &interval);
  if (err) return err;
  // Both limits are allowed values. 0 passes only while the minimum is 0, and it ends the polling
  // below.
  if (interval < poller->poll_interval_min || interval > poller->poll_interval_max) return -EINVAL;
  mutex_lock(&input->mutex);
  poller->poll_interval = interval;
  // An unused device has no work queued; the next start picks up the new interval.
  if (input->users) {
    // Without the cancel, going from 10000 ms to 100 ms could first wait out the rest of the old
    // ten seconds.
    cancel_delayed_work_sync(&poller->work);
    if (poller->poll_interval > 0) input_dev_poller_queue_work(poller);
  }
  mutex_unlock(&input->mutex);
  return (ssize_t)count;
}

static ssize_t input_max_show(struct device *d, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%d\n", to_input_dev(d)->poller->poll_interval_max);
}
static ssize_t input_min_show(struct device *d, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%d\n", to_input_dev(d)->poller->poll_interval_min);
}

static struct device_attribute_file dev_attr_poll = {{"poll", 0644}, input_poll_show, input_poll_store};
static struct device_attribute_file dev_attr_max = {{"max", 0444}, input_max_show, nullptr};
static struct device_attribute_file dev_attr_min = {{"min", 0444}, input_min_show, nullptr};
static struct sysfs_attribute *input_poller_attrs[] = {&dev_attr_poll.attr, &dev_attr_max.attr, &dev_attr_min.attr,
                                                       nullptr};
// The files are there on polled devices only.
static u16 input_poller_attrs_visible(struct kobject *kobj, struct sysfs_attribute *attr, int) {
  return to_input_dev(kobj_to_dev(kobj))->poller ? attr->mode : 0;
}
const struct sysfs_attribute_group input_poller_attribute_group = {.attr_visible = input_poller_attrs_visible,
                                                                   .attrs = input_poller_attrs};
const struct sysfs_attribute_group *const input_poller_attribute_groups[] = {&input_poller_attribute_group, nullptr};
