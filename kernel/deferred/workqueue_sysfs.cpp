// The "workqueue" bus and its files: "per_cpu" and "max_active" of every
// published workqueue, "pool_ids", "nice", "cpumask" and "numa" of unbound
// ones, and the bus's own "cpumask".  Reads and writes of the unbound
// files hold workqueue_pools_mutex; a write changes a copy of the
// requested attributes and applies it.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/device.h"
#include "nolvo/init.h"
#include "nolvo/slab.h"
#include "nolvo/errno.h"
#include "nolvo/sprintf.h"
#include "nolvo/sscanf.h"
#include "workqueue_internal.h"

namespace {

// Size passed to scnprintf, matching the page-sized buffer each show is given.
constexpr size_t page_size = 4096;
// Width in bits for both the "%*pb" prints and bitmap_parse, so the masks shown and the masks
// accepted cover the same single CPU.
constexpr int cpu_bits = 1;

// A copy of the requested attributes to change; under workqueue_pools_mutex.
struct wq_pool_attrs *attrs_copy_for_change(struct workqueue *wq) {
  // Null when the allocation fails, so the caller must check before changing it. The caller also
  // frees the copy.
  struct wq_pool_attrs *attrs = workqueue_attrs_alloc();
  if (attrs) workqueue_attrs_copy(attrs, wq->requested_attrs);
  return attrs;
}

// Parses one decimal int the way "%d" does: leading blanks, a sign, digits.
bool parse_int(const char *buf, int *val) { return sscanf(buf, "%d", val) == 1; }

// Applies a changed copy; the written length or the error.
template <typename Change> long attrs_store(struct workqueue *wq, size_t len, Change change) {
  // Held from the copy through the apply. Otherwise, a write to "nice" and one to "numa" could
  // both start from the same old attributes, and the later apply would undo the earlier.
  mutex_lock(&workqueue_pools_mutex);
  struct wq_pool_attrs *attrs = attrs_copy_for_change(wq);
  long ret = -ENOMEM;
  if (attrs) {
    // The callback returns 0 or a negative error. An error skips the apply, so a bad value leaves
    // the workqueue's requested attributes as they were.
    ret = change(attrs);
    if (!ret) ret = workqueue_attrs_apply_locked(wq, attrs);
  }
  mutex_unlock(&workqueue_pools_mutex);
  // The copy is freed here whether or not it was applied, so the apply must not keep this pointer.
  // After a failed allocation the argument is null.
  workqueue_attrs_free(attrs);
  return ret ? ret : (long)len;
}

} // namespace

// ---- the bus and its devices ------------------------------------------------------------

namespace {

// A published workqueue's device.
struct wq_device {
  // Embedded rather than pointed to: container_of gets from the device back to this record, and
  // both are freed together.
  struct device dev;
  struct workqueue *wq;
};

// Valid only for a device embedded in a wq_device, which holds for those workqueue_device_add
// registers.
struct workqueue *dev_wq(struct device *dev) { return container_of(dev, struct wq_device, dev)->wq; }

// Taking the show function as a template argument makes each instantiation a plain function with
// the signature the file table needs, with no per-file wrapper to write.
template <long (*show)(struct workqueue *, char *)>
ssize_t wq_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return show(dev_wq(dev), buf);
}
template <long (*store)(struct workqueue *, const char *, size_t)>
ssize_t wq_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t len) {
  return store(dev_wq(dev), buf, len);
}

struct device_attribute_file wq_common_files[] = {
    {{"per_cpu", 0444}, wq_show<workqueue_per_cpu_show>, nullptr},
    {{"max_active", 0644}, wq_show<workqueue_max_active_show>, wq_store<workqueue_max_active_store>},
};
struct sysfs_attribute *wq_common_attrs[] = {&wq_common_files[0].attr, &wq_common_files[1].attr, nullptr};
const struct sysfs_attribute_group wq_common_group = {.attrs = wq_common_attrs};
// Reached through the bus's device_groups, so these files come with device registration and need
// no device_create_file call.
const struct sysfs_attribute_group *wq_device_groups[] = {&wq_common_group, nullptr};

// Kept out of the common group because their handlers follow requested_attrs and node_pool_wq,
// which only unbound workqueues use. workqueue_device_add creates them one by one.
struct device_attribute_file wq_unbound_files[] = {
    {{"pool_ids", 0444}, wq_show<workqueue_pool_ids_show>, nullptr},
    {{"nice", 0644}, wq_show<workqueue_nice_show>, wq_store<workqueue_nice_store>},
    {{"cpumask", 0644}, wq_show<workqueue_cpumask_show>, wq_store<workqueue_cpumask_store>},
    {{"numa", 0644}, wq_show<workqueue_numa_show>, wq_store<workqueue_numa_store>},
};

ssize_t bus_cpumask_show(struct device *, struct device_attribute_file *, char *buf) {
  return workqueue_bus_cpumask_show(buf);
}
ssize_t bus_cpumask_store(struct device *, struct device_attribute_file *, const char *buf, size_t len) {
  return workqueue_bus_cpumask_store(buf, len);
}
struct device_attribute_file wq_bus_cpumask = {{"cpumask", 0644}, bus_cpumask_show, bus_cpumask_store};
struct sysfs_attribute *wq_bus_attrs[] = {&wq_bus_cpumask.attr, nullptr};
const struct sysfs_attribute_group wq_bus_group = {.attrs = wq_bus_attrs};
const struct sysfs_attribute_group *wq_bus_groups[] = {&wq_bus_group, nullptr};

struct bus_type wq_subsys = {
    .name = "workqueue",
    .device_groups = wq_device_groups,
};

// Runs when the last reference to the device is dropped. It frees the wq_device record and leaves
// the workqueue alone.
void wq_device_release(struct device *dev) { kfree(container_of(dev, struct wq_device, dev)); }

int workqueue_bus_init(void) { return subsys_virtual_register(&wq_subsys, wq_bus_groups); }
core_initcall(workqueue_bus_init);

} // namespace

// On success wq->device points into the new record; on any error it is left unset, so
// workqueue_device_remove then does nothing.
int workqueue_device_add(struct workqueue *wq) {
  if (WARN_ON(wq->flags & WQ_EXPLICIT_ORDER)) return -EINVAL;
  auto *wd = (struct wq_device *)kzalloc(sizeof(struct wq_device), GFP_KERNEL);
  if (!wd) return -ENOMEM;
  wd->wq = wq;
  wd->dev.bus = &wq_subsys;
  wd->dev.release = wq_device_release;
  int err = dev_set_name(&wd->dev, "%s", wq->name);
  if (err) {
    // The device is not registered yet, so the record is freed directly. From device_register on,
    // it must go through the reference count instead.
    kfree(wd);
    return err;
  }
  // The files are in place before anyone hears of the device.
  wd->dev.kobj.uevent_suppress = true;
  err = device_register(&wd->dev);
  if (err) {
    // A failed device_register still leaves a reference to drop; the put ends in
    // wq_device_release, which frees wd.
    put_device(&wd->dev);
    return err;
  }
  if (wq->flags & WQ_UNBOUND_POOLS) {
    for (auto &file : wq_unbound_files) {
      err = device_create_file(&wd->dev, &file);
      if (err) {
        // Takes down the files made so far and drops the reference, so wd must not be touched
        // afterwards.
        device_unregister(&wd->dev);
        return err;
      }
    }
  }
  wd->dev.kobj.uevent_suppress = false;
  // Sends the add event held back during registration, now that the unbound files exist too.
  kobject_uevent(&wd->dev.kobj, KOBJ_ADD);
  wq->device = &wd->dev;
  return 0;
}

void workqueue_device_remove(struct workqueue *wq) {
  // Covers a workqueue that was never published and a repeated call, since the pointer is cleared
  // below.
  if (!wq->device) return;
  device_unregister(wq->device);
  wq->device = nullptr;
}

long workqueue_per_cpu_show(struct workqueue *wq, char *buf) {
  return scnprintf(buf, page_size, "%d\n", (wq->flags & WQ_UNBOUND_POOLS) ? 0 : 1);
}

long workqueue_max_active_show(struct workqueue *wq, char *buf) {
  // Shows the limit that was requested, not the active_limit of a pool workqueue.
  return scnprintf(buf, page_size, "%d\n", wq->requested_max_active);
}

long workqueue_max_active_store(struct workqueue *wq, const char *buf, size_t len) {
  int val;
  // Parsing stops after the digits, so "16\n" gives 16, while "0", "-3" and text without a number
  // are refused.
  if (!parse_int(buf, &val) || val <= 0) return -EINVAL;
  workqueue_set_max_active(wq, val);
  return (long)len;
}

long workqueue_pool_ids_show(struct workqueue *wq, char *buf) {
  mutex_lock(&workqueue_pools_mutex);
  // Prints node 0 and its pool's id; the mutex keeps the pool workqueue in place while the
  // pointers are followed. With id 7 this writes "0:7" and n is 3, the newline goes in with 4093
  // bytes left, and 4 is returned.
  long n = scnprintf(buf, page_size, "%s%d:%d", "", 0, wq->node_pool_wq->pool->id);
  n += scnprintf(buf + n, page_size - (size_t)n, "\n");
  mutex_unlock(&workqueue_pools_mutex);
  return n;
}

long workqueue_nice_show(struct workqueue *wq, char *buf) {
  mutex_lock(&workqueue_pools_mutex);
  long n = scnprintf(buf, page_size, "%d\n", wq->requested_attrs->nice);
  mutex_unlock(&workqueue_pools_mutex);
  return n;
}

long workqueue_nice_store(struct workqueue *wq, const char *buf, size_t len) {
  return attrs_store(wq, len, [buf](struct wq_pool_attrs *attrs) -> long {
    int nice;
    // Both ends are allowed: "-20" and "19" pass, "20" returns -EINVAL before the copy is changed.
    if (!parse_int(buf, &nice) || nice < -20 || nice > 19) return -EINVAL;
    attrs->nice = nice;
    return 0;
  });
}

long workqueue_cpumask_show(struct workqueue *wq, char *buf) {
  mutex_lock(&workqueue_pools_mutex);
  long n = scnprintf(buf, page_size, "%*pb\n", cpu_bits, &wq->requested_attrs->cpumask);
  mutex_unlock(&workqueue_pools_mutex);
  return n;
}

long workqueue_cpumask_store(struct workqueue *wq, const char *buf, size_t len) {
  return attrs_store(wq, len, [buf, len](struct wq_pool_attrs *attrs) -> long {
    unsigned long mask = 0;
    // Parses into a local mask, so the copy's cpumask changes only when the whole parse succeeds.
    int err = bitmap_parse(buf, (unsigned int)len, &mask, cpu_bits);
    if (err) return err;
    attrs->cpumask = mask;
    return 0;
  });
}

long workqueue_numa_show(struct workqueue *wq, char *buf) {
  mutex_lock(&workqueue_pools_mutex);
  // The file has the opposite sense to the field: numa_off false reads as 1.
  long n = scnprintf(buf, page_size, "%d\n", !wq->requested_attrs->numa_off);
  mutex_unlock(&workqueue_pools_mutex);
  return n;
}

long workqueue_numa_store(struct workqueue *wq, const char *buf, size_t len) {
  return attrs_store(wq, len, [buf](struct wq_pool_attrs *attrs) -> long {
    int val;
    if (!parse_int(buf, &val)) return -EINVAL;
    // Any nonzero number turns numa on: "2" stores numa_off as false and reads back as 1.
    attrs->numa_off = !val;
    return 0;
  });
}

long workqueue_bus_cpumask_show(char *buf) {
  mutex_lock(&workqueue_pools_mutex);
  long n = scnprintf(buf, page_size, "%*pb\n", cpu_bits, &unbound_cpumask);
  mutex_unlock(&workqueue_pools_mutex);
  return n;
}

long workqueue_bus_cpumask_store(const char *buf, size_t len) {
  unsigned long mask = 0;
  int err = bitmap_parse(buf, (unsigned int)len, &mask, cpu_bits);
  // Reached only after a good parse, and called without workqueue_pools_mutex held, unlike the
  // apply in attrs_store.
  if (!err) err = workqueue_unbound_cpumask_set(mask);
  return err ? err : (long)len;
}
