// The files of the "workqueue" bus: "per_cpu" and "max_active" of every
// published workqueue, "pool_ids", "nice", "cpumask" and "numa" of unbound
// ones, and the bus's own "cpumask".  Reads and writes of the unbound
// files hold workqueue_pools_mutex; a write changes a copy of the
// requested attributes and applies it.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/errno.h"
#include "nolvo/sprintf.h"
#include "nolvo/sscanf.h"
#include "workqueue_internal.h"

namespace {

constexpr size_t page_size = 4096;
constexpr int cpu_bits = 1;

// A copy of the requested attributes to change; under workqueue_pools_mutex.
struct wq_pool_attrs *attrs_copy_for_change(struct workqueue *wq) {
  struct wq_pool_attrs *attrs = workqueue_attrs_alloc();
  if (attrs) workqueue_attrs_copy(attrs, wq->requested_attrs);
  return attrs;
}

// Parses one decimal int the way "%d" does: leading blanks, a sign, digits.
bool parse_int(const char *buf, int *val) { return sscanf(buf, "%d", val) == 1; }

// Applies a changed copy; the written length or the error.
template <typename Change> long attrs_store(struct workqueue *wq, size_t len, Change change) {
  mutex_lock(&workqueue_pools_mutex);
  struct wq_pool_attrs *attrs = attrs_copy_for_change(wq);
  long ret = -ENOMEM;
  if (attrs) {
    ret = change(attrs);
    if (!ret) ret = workqueue_attrs_apply_locked(wq, attrs);
  }
  mutex_unlock(&workqueue_pools_mutex);
  workqueue_attrs_free(attrs);
  return ret ? ret : (long)len;
}

} // namespace

// Smallest form: refuses what may not be published; the device and its files come with the device model.
int workqueue_device_add(struct workqueue *wq) {
  if (WARN_ON(wq->flags & WQ_EXPLICIT_ORDER)) return -EINVAL;
  return 0;
}

long workqueue_per_cpu_show(struct workqueue *wq, char *buf) {
  return scnprintf(buf, page_size, "%d\n", (wq->flags & WQ_UNBOUND_POOLS) ? 0 : 1);
}

long workqueue_max_active_show(struct workqueue *wq, char *buf) {
  return scnprintf(buf, page_size, "%d\n", wq->requested_max_active);
}

long workqueue_max_active_store(struct workqueue *wq, const char *buf, size_t len) {
  int val;
  if (!parse_int(buf, &val) || val <= 0) return -EINVAL;
  workqueue_set_max_active(wq, val);
  return (long)len;
}

long workqueue_pool_ids_show(struct workqueue *wq, char *buf) {
  mutex_lock(&workqueue_pools_mutex);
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
    int err = bitmap_parse(buf, (unsigned int)len, &mask, cpu_bits);
    if (err) return err;
    attrs->cpumask = mask;
    return 0;
  });
}

long workqueue_numa_show(struct workqueue *wq, char *buf) {
  mutex_lock(&workqueue_pools_mutex);
  long n = scnprintf(buf, page_size, "%d\n", !wq->requested_attrs->numa_off);
  mutex_unlock(&workqueue_pools_mutex);
  return n;
}

long workqueue_numa_store(struct workqueue *wq, const char *buf, size_t len) {
  return attrs_store(wq, len, [buf](struct wq_pool_attrs *attrs) -> long {
    int val;
    if (!parse_int(buf, &val)) return -EINVAL;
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
  if (!err) err = workqueue_unbound_cpumask_set(mask);
  return err ? err : (long)len;
}
