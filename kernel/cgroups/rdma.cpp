// The RDMA controller: a pool per group and device holds each kind's limit
// and usage; a charge climbs from the task's group to the root and fails
// with -EAGAIN where a limit would be passed.
#include "nolvo/kernel.h"
#include "nolvo/cgroup_rdma.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "cgroup_internal.h"

// Pools are made on demand by pool_get and freed once they hold neither a charge nor a limit, so a
// missing pool stands for no usage and no limits. rdmacg_try_charge pins the current task's group
// and charges it with its ancestors; rdmacg_uncharge undoes both. Writes to "max" set limits
// through the same pools, and reads list the registered devices. One mutex guards the device list,
// both lists each pool is on, and the counters. A device has to be registered before it is
// charged, since registering initialises its pool list.
#define RDMACG_MAX 2147483647
#define RDMACG_MAX_STR "max"

static const char *const rdmacg_kind_names[RDMACG_RESOURCE_MAX] = {"hca_handle", "hca_object"};

struct rdmacg_resource {
  s32 max;
  s32 usage;
};

// Sits on two lists at once, its group's and its device's, so that either side can find and free
// it when it goes away.
struct resource_pool {
  struct rdma_device_entry *device;
  struct rdmacg_resource resources[RDMACG_RESOURCE_MAX];
  struct list_head group_link;
  struct list_head device_link;
  // Sum of usage over all kinds, so the emptiness test needs no loop.
  u64 usage_total;
  // Number of kinds whose max is RDMACG_MAX; it must change along with max, or the pool would be
  // freed while limited or kept while empty.
  int unlimited_count;
};

static DEFINE_MUTEX(rdmacg_mutex);
static LIST_HEAD(rdmacg_devices);

// Null in gives null out, which is how the walks over parent_rdmacg end after the root.
struct rdma_group *css_rdmacg(struct cgroup_css *css) { return css ? container_of(css, struct rdma_group, css) : nullptr; }
static struct rdma_group *parent_rdmacg(struct rdma_group *g) { return css_rdmacg(g->css.parent); }

static struct resource_pool *pool_find(struct rdma_group *g, struct rdma_device_entry *device) {
  struct resource_pool *rpool;
  list_for_each_entry(rpool, &g->pools, group_link) if (rpool->device == device) return rpool;
  return nullptr;
}

// Gives an ERR_PTR on failure, never null. A new pool starts unlimited and uncharged, so a caller
// that leaves it so must pass it to pool_free_if_empty. Call with rdmacg_mutex held.
static struct resource_pool *pool_get(struct rdma_group *g, struct rdma_device_entry *device) {
  struct resource_pool *rpool = pool_find(g, device);
  if (rpool) return rpool;
  rpool = (struct resource_pool *)kzalloc(sizeof(*rpool), GFP_KERNEL);
  if (!rpool) return (struct resource_pool *)ERR_PTR(-ENOMEM);
  rpool->device = device;
  for (int i = 0; i < RDMACG_RESOURCE_MAX; i++) rpool->resources[i].max = RDMACG_MAX;
  rpool->unlimited_count = RDMACG_RESOURCE_MAX;
  list_add_tail(&rpool->group_link, &g->pools);
  list_add(&rpool->device_link, &device->pools);
  return rpool;
}

static void pool_free(struct resource_pool *rpool) {
  list_del(&rpool->group_link);
  list_del(&rpool->device_link);
  kfree(rpool);
}

static void pool_free_if_empty(struct resource_pool *rpool) {
  if (!rpool->usage_total && rpool->unlimited_count == RDMACG_RESOURCE_MAX) pool_free(rpool);
}

// May free the pool, so it must not be used afterwards. A missing pool, as after the device was
// unregistered, only gives a warning.
static void uncharge_locked(struct rdma_group *g, struct rdma_device_entry *device, int kind) {
  struct resource_pool *rpool = pool_find(g, device);
  if (!rpool) {
    pr_warn("Invalid device %p or rdma cgroup %p\n", (void *)device, (void *)g);
    return;
  }
  rpool->resources[kind].usage--;
  WARN_ON_ONCE(rpool->resources[kind].usage < 0);
  rpool->usage_total--;
  pool_free_if_empty(rpool);
}

// Uncharges group and its ancestors up to but not including stop; a null stop means through the
// root.
void rdmacg_uncharge_from(struct rdma_group *group, struct rdma_device_entry *device, struct rdma_group *stop,
                          int kind) {
  mutex_lock(&rdmacg_mutex);
  for (struct rdma_group *g = group; g && g != stop; g = parent_rdmacg(g)) uncharge_locked(g, device, kind);
  mutex_unlock(&rdmacg_mutex);
}

int rdmacg_charge_from(struct rdma_group *group, struct rdma_device_entry *device, int kind) {
  if (kind < 0 || kind >= RDMACG_RESOURCE_MAX) return -EINVAL;
  int ret = 0;
  struct rdma_group *g;
  mutex_lock(&rdmacg_mutex);
  for (g = group; g; g = parent_rdmacg(g)) {
    struct resource_pool *rpool = pool_get(g, device);
    if (IS_ERR(rpool)) {
      ret = (int)PTR_ERR(rpool);
      break;
    }
    // A limit lowered below the usage is kept and only blocks new charges: with usage 5 and max 3,
    // charges fail until usage has fallen to 2.
    if (rpool->resources[kind].usage + 1 > rpool->resources[kind].max) {
      pool_free_if_empty(rpool);
      ret = -EAGAIN;
      break;
    }
    rpool->resources[kind].usage++;
    rpool->usage_total++;
  }
  mutex_unlock(&rdmacg_mutex);
  // g is the group that failed and was not charged, so it is the stop. If the root refuses a
  // charge from A/B, only B and A are given back. The mutex is dropped first because
  // rdmacg_uncharge_from takes it itself.
  if (ret) rdmacg_uncharge_from(group, device, g, kind);
  return ret;
}

int rdmacg_try_charge(struct rdma_group **group, struct rdma_device_entry *device, int kind) {
  if (kind < 0 || kind >= RDMACG_RESOURCE_MAX) return -EINVAL;
  struct cgroup_css *css;
  for (;;) {
    rcu_read_lock();
    css = task_css(current_task, rdma_cgrp_id);
    // The tryget can fail on a state that is going away; the loop then yields and looks up the
    // task's state afresh.
    bool got = css && css_tryget(css);
    rcu_read_unlock();
    if (got) break;
    if (!css) return -EINVAL;
    schedule();
  }
  struct rdma_group *g = css_rdmacg(css);
  int ret = rdmacg_charge_from(g, device, kind);
  if (ret) {
    // On success the reference is kept instead, and rdmacg_uncharge drops it.
    css_put(css);
    return ret;
  }
  *group = g;
  return 0;
}

void rdmacg_uncharge(struct rdma_group *group, struct rdma_device_entry *device, int kind) {
  if (kind < 0 || kind >= RDMACG_RESOURCE_MAX) return;
  rdmacg_uncharge_from(group, device, nullptr, kind);
  // Comes last, as this put may drop the last reference to the group whose pools were just walked.
  css_put(&group->css);
}

int rdmacg_register_device(struct rdma_device_entry *device) {
  INIT_LIST_HEAD(&device->list_link);
  INIT_LIST_HEAD(&device->pools);
  mutex_lock(&rdmacg_mutex);
  list_add_tail(&device->list_link, &rdmacg_devices);
  mutex_unlock(&rdmacg_mutex);
  return 0;
}

void rdmacg_unregister_device(struct rdma_device_entry *device) {
  struct resource_pool *rpool, *next;
  mutex_lock(&rdmacg_mutex);
  list_del_init(&device->list_link);
  // Frees charged pools too, so the safe iterator is needed and a later uncharge finds no pool.
  list_for_each_entry_safe(rpool, next, &device->pools, device_link) pool_free(rpool);
  mutex_unlock(&rdmacg_mutex);
}

// Without a pool both limit and usage read as -1, unlike the files, which show "max" and 0.
int rdmacg_value(struct rdma_group *group, struct rdma_device_entry *device, int kind, bool limit) {
  mutex_lock(&rdmacg_mutex);
  struct resource_pool *rpool = pool_find(group, device);
  int v = rpool ? (limit ? rpool->resources[kind].max : rpool->resources[kind].usage) : -1;
  mutex_unlock(&rdmacg_mutex);
  return v;
}

// "kind=value" words after the device name; -EINVAL for anything else.
static int parse_limits(char *words, int *values, unsigned long *mask) {
  char *word;
  while ((word = strsep(&words, " ")) != nullptr) {
    // Repeated spaces give empty words, which are skipped.
    if (!*word) continue;
    char *value = strchr(word, '=');
    if (!value) return -EINVAL;
    *value++ = 0;
    int kind = -1;
    for (int i = 0; i < RDMACG_RESOURCE_MAX; i++)
      if (!strcmp(word, rdmacg_kind_names[i])) kind = i;
    if (kind < 0) return -EINVAL;
    int v;
    if (!strcmp(value, RDMACG_MAX_STR)) {
      v = RDMACG_MAX;
    } else {
      // kstrtoint would accept a leading sign, so the first character must be a digit.
      if (*value < '0' || *value > '9') return -EINVAL;
      int err = kstrtoint(value, 10, &v);
      if (err || v < 0) return -EINVAL;
    }
    // If a kind is repeated the last value wins. "hca_object=5" stores 5 in values[1] and sets
    // mask to 2.
    values[kind] = v;
    *mask |= 1UL << kind;
  }
  return 0;
}

ssize_t rdmacg_max_set(struct rdma_group *group, char *buf, size_t nbytes) {
  char *options = strim(buf);
  char *name = strsep(&options, " ");
  if (!name || !*name) return -EINVAL;
  int *values = (int *)kzalloc(sizeof(int) * RDMACG_RESOURCE_MAX, GFP_KERNEL);
  if (!values) return -ENOMEM;
  unsigned long mask = 0;
  // All words are parsed before any limit changes, so a bad word leaves every limit as it was. A
  // device name alone is accepted and changes nothing.
  int ret = options ? parse_limits(options, values, &mask) : 0;
  if (ret) goto out;
  mutex_lock(&rdmacg_mutex);
  {
    struct rdma_device_entry *device = nullptr, *d;
    list_for_each_entry(d, &rdmacg_devices, list_link) if (!strcmp(d->name, name)) device = d;
    if (!device) {
      ret = -ENODEV;
      goto unlock;
    }
    struct resource_pool *rpool = pool_get(group, device);
    if (IS_ERR(rpool)) {
      ret = (int)PTR_ERR(rpool);
      goto unlock;
    }
    for (int i = 0; i < RDMACG_RESOURCE_MAX; i++) {
      // The mask tells a kind that was not named from one set to 0.
      if (!(mask & (1UL << i))) continue;
      bool was = rpool->resources[i].max == RDMACG_MAX, now = values[i] == RDMACG_MAX;
      rpool->resources[i].max = values[i];
      // Going from max to 5 adds -1, from 5 to max adds 1, and from 5 to 7 adds 0.
      rpool->unlimited_count += (int)now - (int)was;
    }
    // Frees the pool if this write lifted its last limit, or if pool_get made it and no limit was
    // set.
    pool_free_if_empty(rpool);
  }
unlock:
  mutex_unlock(&rdmacg_mutex);
out:
  kfree(values);
  return ret ? ret : (ssize_t)nbytes;
}

static ssize_t rdmacg_max_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  return rdmacg_max_set(css_rdmacg(of_css(of)), buf, nbytes);
}

static int rdmacg_show(struct seq_file *sf, bool limit) {
  struct rdma_group *g = css_rdmacg(seq_css(sf));
  struct rdma_device_entry *device;
  mutex_lock(&rdmacg_mutex);
  list_for_each_entry(device, &rdmacg_devices, list_link) {
    struct resource_pool *rpool = pool_find(g, device);
    seq_printf(sf, "%s ", device->name);
    for (int i = 0; i < RDMACG_RESOURCE_MAX; i++) {
      // A device without a pool still gets its line, such as "dev0 hca_handle=max hca_object=max".
      int v = rpool ? (limit ? rpool->resources[i].max : rpool->resources[i].usage) : (limit ? RDMACG_MAX : 0);
      seq_printf(sf, "%s=", rdmacg_kind_names[i]);
      if (limit && v == RDMACG_MAX)
        seq_printf(sf, "%s ", RDMACG_MAX_STR);
      else
        seq_printf(sf, "%d ", v);
    }
    seq_puts(sf, "\n");
  }
  mutex_unlock(&rdmacg_mutex);
  return 0;
}
static int rdmacg_max_show(struct seq_file *sf, void *v) { return rdmacg_show(sf, true); }
static int rdmacg_current_show(struct seq_file *sf, void *v) { return rdmacg_show(sf, false); }

static struct cgroup_css *rdmacg_css_alloc(struct cgroup_css *parent) {
  struct rdma_group *g = (struct rdma_group *)kzalloc(sizeof(*g), GFP_KERNEL);
  if (!g) return (struct cgroup_css *)ERR_PTR(-ENOMEM);
  INIT_LIST_HEAD(&g->pools);
  return &g->css;
}

// Every limit of a group going away is lifted; a pool without charges then
// carries nothing and goes now (left behind, it would outlive the group on
// its device's list), a charged one with its last uncharge.
static void rdmacg_css_offline(struct cgroup_css *css) {
  struct rdma_group *g = css_rdmacg(css);
  struct resource_pool *rpool, *next;
  mutex_lock(&rdmacg_mutex);
  list_for_each_entry_safe(rpool, next, &g->pools, group_link) {
    for (int i = 0; i < RDMACG_RESOURCE_MAX; i++) rpool->resources[i].max = RDMACG_MAX;
    rpool->unlimited_count = RDMACG_RESOURCE_MAX;
    pool_free_if_empty(rpool);
  }
  mutex_unlock(&rdmacg_mutex);
}

// Pools link into the group's list head, so they must be gone by now; the reference held by each
// charge from rdmacg_try_charge delays this until it is uncharged.
static void rdmacg_css_free(struct cgroup_css *css) { kfree(css_rdmacg(css)); }

// The root has neither file, though charges are counted in its pools as well.
static struct cgroup_file_type rdmacg_files[] = {
    {.name = "max", .flags = CFTYPE_NOT_ON_ROOT, .show = rdmacg_max_show, .write = rdmacg_max_write},
    {.name = "current", .flags = CFTYPE_NOT_ON_ROOT, .show = rdmacg_current_show},
    {},
};

struct cgroup_subsys rdma_cgrp_subsys = {
    .css_alloc = rdmacg_css_alloc,
    .state_offline = rdmacg_css_offline,
    .css_free = rdmacg_css_free,
    .v2_files = rdmacg_files,
    .v1_files = rdmacg_files,
};
