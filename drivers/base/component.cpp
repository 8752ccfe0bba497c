// Component aggregation: a master device lists the components it needs;
// each component registers when its own driver probes, and when the last
// one is there the master's bind runs and binds them all in list order.
// Removing any component or the master takes the whole aggregate down.
// "device_component/<master>" in debugfs lists an aggregate's state.
#include "nolvo/kernel.h"
#include "nolvo/component.h"
#include "nolvo/debugfs.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Ties devices that probe independently into one aggregate. Masters and components wait on two
// global lists; adding either one triggers an attempt to fill the master's match entries, and a
// complete set leads to the master's bind hook, which is expected to call component_bind_all.
// Teardown runs the other way through the master's unbind and component_unbind_all.
// Managed-resource groups on the devices record what the hooks allocate, so a failed or ended
// binding can be rolled back. One mutex is held across all of this, hooks included, so a hook must
// not add or delete masters or components itself.
struct component;

// One requirement of a master. The two public add functions each set one of compare and
// compare_typed and leave the other null; find_component falls back to compare_typed when compare
// is null, so one of them has to be present.
struct component_match_entry {
  void *data;
  int (*compare)(struct device *dev, void *data);
  int (*compare_typed)(struct device *dev, int type, void *data);
  void (*release)(struct device *master, void *data);
  struct component *component;
  bool duplicate;  // an earlier entry took the same component
};

struct component_match {
  size_t capacity;
  size_t count;
  struct component_match_entry *entries;
};

struct component_master {
  struct list_head node;
  bool bound;
  const struct component_master_ops *ops;
  struct device *parent;
  struct component_match *match;
  struct dentry *debugfs;
};

struct component {
  struct list_head node;
  // The master that has claimed this component, or null. It is set as soon as an entry matches,
  // even while other entries are still unfilled, and keeps other masters from taking it.
  struct component_master *master;
  bool bound;
  const struct component_ops *ops;
  int component_type;
  struct device *device;
};

// Serialises everything here, the master and component callbacks included.
static DEFINE_MUTEX(aggregation_mutex);
static LIST_HEAD(master_list);
static LIST_HEAD(component_list);
static struct dentry *component_debugfs_dir;

// The largest array whose size in bytes still fits an unsigned 32-bit length.
static constexpr size_t max_match_entries = 178956971;

// ---- the debug listing ----------------------------------------------------------------------------

static const char dashes[] = "-------------------------------------------------------------";
// 61 dashes plus the terminator, matching the table width: 40 columns, a space and 20 columns.
static_assert(sizeof(dashes) == 62);

static int component_devices_show(struct seq_file *s, void *unused) {
  struct component_master *m = (struct component_master *)s->private_data;
  mutex_lock(&aggregation_mutex);
  seq_printf(s, "%-40s %20s\n", "master name", "status");
  seq_printf(s, "%s\n", dashes);
  seq_printf(s, "%-40s %20s\n\n", dev_name(m->parent), m->bound ? "bound" : "not bound");
  seq_printf(s, "%-40s %20s\n", "device name", "status");
  seq_printf(s, "%s\n", dashes);
  for (size_t i = 0; i < m->match->count; i++) {
    struct component *c = m->match->entries[i].component;
    if (c)
      seq_printf(s, "%-40s %20s\n", dev_name(c->device), c->bound ? "bound" : "not bound");
    else
      seq_printf(s, "%-40s %20s\n", "(unknown)", "not registered");
  }
  mutex_unlock(&aggregation_mutex);
  return 0;
}

static int component_devices_open(struct inode *inode, struct file *file) {
  return single_open(file, component_devices_show, inode->i_private);
}

static const struct file_ops component_devices_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = component_devices_open, .release = single_release};

static int __init component_debug_init(void) {
  component_debugfs_dir = debugfs_create_dir("device_component", nullptr);
  return 0;
}
postcore_initcall(component_debug_init);

// ---- match lists ----------------------------------------------------------------------------------

static void component_match_release(struct device *master, void *res) {
  struct component_match *match = (struct component_match *)res;
  for (size_t i = 0; i < match->count; i++) {
    struct component_match_entry *e = &match->entries[i];
    if (e->release) e->release(master, e->data);
  }
  kfree(match->entries);
}

// Sets the capacity to exactly num, growing or trimming. The old array is freed after the copy, so
// pointers to entries do not survive a call. On failure the old array and capacity stay as they
// were.
static int component_match_realloc(struct component_match *match, size_t num) {
  if (match->capacity == num) return 0;
  if (num >= max_match_entries) return -ENOMEM;
  struct component_match_entry *n =
      (struct component_match_entry *)kmalloc_array(num, sizeof(*n), GFP_KERNEL);
  if (!n) return -ENOMEM;
  if (match->entries) {
    memcpy(n, match->entries, sizeof(*n) * (match->count < num ? match->count : num));
    kfree(match->entries);
  }
  match->entries = n;
  match->capacity = num;
  return 0;
}

static void match_add(struct device *master, struct component_match **matchptr,
                      void (*release)(struct device *, void *), int (*compare)(struct device *, void *),
                      int (*compare_typed)(struct device *, int, void *), void *data) {
  struct component_match *match = *matchptr;
  // Errors stick: once *matchptr holds an error pointer, further adds do nothing, so a driver can
  // add its whole list and let component_master_add_with_match report the failure.
  if (IS_ERR(match)) return;
  if (!match) {
    match = (struct component_match *)devres_alloc(component_match_release, sizeof(*match), GFP_KERNEL);
    if (!match) {
      *matchptr = (struct component_match *)ERR_PTR(-ENOMEM);
      return;
    }
    // From here the master device owns the list, so the error path below can overwrite *matchptr
    // without losing the memory.
    devres_add(master, match);
    *matchptr = match;
  }
  if (match->count == match->capacity) {
    // Grows in steps of 16: the 1st entry allocates 16 slots, the 17th moves the list to 32.
    int ret = component_match_realloc(match, match->capacity + 16);
    if (ret) {
      *matchptr = (struct component_match *)ERR_PTR(ret);
      return;
    }
  }
  struct component_match_entry *e = &match->entries[match->count++];
  e->data = data;
  e->compare = compare;
  e->compare_typed = compare_typed;
  e->release = release;
  e->component = nullptr;
  e->duplicate = false;
}

void component_match_add_release(struct device *master, struct component_match **matchptr,
                                 void (*release)(struct device *, void *), int (*compare)(struct device *, void *),
                                 void *compare_data) {
  match_add(master, matchptr, release, compare, nullptr, compare_data);
}

void component_match_add_typed(struct device *master, struct component_match **matchptr,
                               int (*compare_typed)(struct device *, int, void *), void *compare_data) {
  match_add(master, matchptr, nullptr, nullptr, compare_typed, compare_data);
}

// ---- bring-up and take-down -----------------------------------------------------------------------

static struct component *find_component(struct component_master *m, struct component_match_entry *e) {
  struct component *c;
  list_for_each_entry(c, &component_list, node) {
    // A component already claimed by this same master may match again, which is how duplicates
    // arise; one claimed by another master is passed over.
    if (c->master && c->master != m) continue;
    if (e->compare ? e->compare(c->device, e->data) : e->compare_typed(c->device, c->component_type, e->data))
      return c;
  }
  return nullptr;
}

// True when every entry has its component.
static bool find_components(struct component_master *m) {
  struct component_match *match = m->match;
  for (size_t i = 0; i < match->count; i++) {
    struct component_match_entry *e = &match->entries[i];
    if (e->component) continue;
    struct component *c = find_component(m, e);
    if (!c) return false;
    // Must be read before c->master is set below, otherwise each entry would look like a
    // duplicate. If entries 0 and 2 pick the same component, entry 2 gets the flag and is skipped
    // when binding and unbinding.
    e->duplicate = c->master == m;
    e->component = c;
    c->master = m;
  }
  return true;
}

// Clears the component from the aggregate's entries.
static void remove_component(struct component_master *m, struct component *c) {
  for (size_t i = 0; i < m->match->count; i++)
    if (m->match->entries[i].component == c) m->match->entries[i].component = nullptr;
}

// 1 bound, 0 not yet, or the bind error.
static int try_to_bring_up_master(struct component_master *m, struct component *trigger) {
  if (!find_components(m)) return 0;
  // When a new component triggered the attempt, a master that did not claim it is left alone; its
  // set did not change.
  if (trigger && trigger->master != m) return 0;
  // This group stays open while the master is bound. Closing it is left to devres_release_group
  // with a null id, which picks the latest open group, here or in take_down_master.
  if (!devres_open_group(m->parent, nullptr, GFP_KERNEL)) return -ENOMEM;
  int ret = m->ops->bind(m->parent);
  if (ret < 0) {
    devres_release_group(m->parent, nullptr);
    if (ret != -EPROBE_DEFER) dev_info(m->parent, "master bind failed: %d\n", ret);
    return ret;
  }
  m->bound = true;
  return 1;
}

static int try_to_bring_up_masters(struct component *c) {
  int ret = 0;
  struct component_master *m;
  list_for_each_entry(m, &master_list, node) {
    if (m->bound) continue;
    ret = try_to_bring_up_master(m, c);
    // Ends on success as well as on error, because the new component can belong to just one
    // master.
    if (ret) break;
  }
  return ret;
}

// The unbind hook runs first, while the resources gathered during bind still exist. Does nothing
// for a master that never bound.
static void take_down_master(struct component_master *m) {
  if (m->bound) {
    m->ops->unbind(m->parent);
    devres_release_group(m->parent, nullptr);
    m->bound = false;
  }
}

static void free_master(struct component_master *m) {
  debugfs_remove(m->debugfs);
  list_del(&m->node);
  for (size_t i = 0; i < m->match->count; i++) {
    struct component *c = m->match->entries[i].component;
    // Gives the claimed components back, so they stay registered and can be matched by another
    // master.
    if (c) c->master = nullptr;
  }
  kfree(m);
}

int component_master_add_with_match(struct device *parent, const struct component_master_ops *ops,
                                    struct component_match *match) {
  if (IS_ERR_OR_NULL(match)) return match ? PTR_ERR(match) : -EINVAL;
  // Trims spare slots, as the list is complete now: 17 entries in 32 slots become 17 in 17.
  int ret = component_match_realloc(match, match->count);
  if (ret) return ret;
  struct component_master *m = (struct component_master *)kzalloc(sizeof(*m), GFP_KERNEL);
  if (!m) return -ENOMEM;
  m->parent = parent;
  m->ops = ops;
  m->match = match;
  m->debugfs = debugfs_create_file(dev_name(parent), 0444, component_debugfs_dir, m, &component_devices_fops);
  mutex_lock(&aggregation_mutex);
  list_add(&m->node, &master_list);
  ret = try_to_bring_up_master(m, nullptr);
  // Only a real error undoes the registration. A result of 0 means components are still missing;
  // the master then waits on the list and the caller sees success.
  if (ret < 0) free_master(m);
  mutex_unlock(&aggregation_mutex);
  return ret < 0 ? ret : 0;
}

static struct component_master *master_find(struct device *parent, const struct component_master_ops *ops) {
  struct component_master *m;
  list_for_each_entry(m, &master_list, node) {
    // A null ops matches on the device alone, which is how the bind and unbind helpers look up
    // their master.
    if (m->parent == parent && (!ops || m->ops == ops)) return m;
  }
  return nullptr;
}

void component_master_del(struct device *parent, const struct component_master_ops *ops) {
  mutex_lock(&aggregation_mutex);
  struct component_master *m = master_find(parent, ops);
  if (m) {
    take_down_master(m);
    free_master(m);
  }
  mutex_unlock(&aggregation_mutex);
}

static void component_unbind(struct component *c, struct component_master *m, void *data) {
  WARN_ON(!c->bound);
  if (c->ops && c->ops->unbind) c->ops->unbind(c->device, m->parent, data);
  c->bound = false;
  // Releases the group that component_bind opened under the id c, after the unbind hook has
  // finished with those resources.
  devres_release_group(c->device, c);
}

// Meant to be called from the master's unbind hook, where the mutex is already held. Goes through
// the entries backwards, the reverse of binding, and skips duplicates and components that are not
// bound.
void component_unbind_all(struct device *parent, void *data) {
  WARN_ON(!mutex_is_locked(&aggregation_mutex));
  struct component_master *m = master_find(parent, nullptr);
  if (!m) return;
  for (size_t i = m->match->count; i--;) {
    struct component_match_entry *e = &m->match->entries[i];
    if (!e->duplicate && e->component && e->component->bound) component_unbind(e->component, m, data);
  }
}

static int component_bind(struct component *c, struct component_master *m, void *data) {
  // The master's group marks what the component's bind allocates on the master.
  if (!devres_open_group(m->parent, nullptr, GFP_KERNEL)) return -ENOMEM;
  if (!devres_open_group(c->device, c, GFP_KERNEL)) {
    devres_release_group(m->parent, nullptr);
    return -ENOMEM;
  }
  int ret = c->ops->bind(c->device, m->parent, data);
  if (!ret) {
    c->bound = true;
    // Closed but kept, so component_unbind can later release exactly this component's resources.
    devres_close_group(c->device, nullptr);
    // Removes only the markers. What the hook allocated on the master now counts towards the
    // master's outer group and lives until the whole aggregate comes down.
    devres_remove_group(m->parent, nullptr);
    dev_info(m->parent, "bound %s (ops %ps)\n", dev_name(c->device), (const void *)c->ops);
  } else {
    // Component side first, then the master side; both drop whatever the failed hook had
    // allocated.
    devres_release_group(c->device, nullptr);
    devres_release_group(m->parent, nullptr);
    if (ret != -EPROBE_DEFER)
      dev_err(m->parent, "failed to bind %s (ops %ps): %d\n", dev_name(c->device), (const void *)c->ops, ret);
  }
  return ret;
}

// Meant for the master's bind hook, with the mutex held and the entries already filled by
// find_components. The first failure ends the walk.
int component_bind_all(struct device *parent, void *data) {
  WARN_ON(!mutex_is_locked(&aggregation_mutex));
  struct component_master *m = master_find(parent, nullptr);
  if (!m) return -EINVAL;
  int ret = 0;
  size_t i;
  for (i = 0; i < m->match->count; i++) {
    struct component_match_entry *e = &m->match->entries[i];
    if (e->duplicate) continue;
    ret = component_bind(e->component, m, data);
    if (ret) break;
  }
  if (ret) {
    // Here i is the entry that failed, and component_bind has cleaned up after that one. The
    // post-decrement starts just below it: a failure at entry 2 unbinds 1, then 0.
    while (i--) {
      struct component_match_entry *e = &m->match->entries[i];
      if (!e->duplicate) component_unbind(e->component, m, data);
    }
  }
  return ret;
}

static int __component_add(struct device *dev, const struct component_ops *ops, int type) {
  struct component *c = (struct component *)kzalloc(sizeof(*c), GFP_KERNEL);
  if (!c) return -ENOMEM;
  c->ops = ops;
  c->device = dev;
  c->component_type = type;
  mutex_lock(&aggregation_mutex);
  // Listed before the attempt, since find_component searches this list.
  list_add_tail(&c->node, &component_list);
  int ret = try_to_bring_up_masters(c);
  if (ret < 0) {
    // A failed bind leaves the component claimed, so its entries have to be cleared before it is
    // freed or the master would keep a dangling pointer.
    if (c->master) remove_component(c->master, c);
    list_del(&c->node);
    kfree(c);
  }
  mutex_unlock(&aggregation_mutex);
  return ret < 0 ? ret : 0;
}

int component_add(struct device *dev, const struct component_ops *ops) { return __component_add(dev, ops, 0); }

int component_add_typed(struct device *dev, const struct component_ops *ops, int subcomponent) {
  // Type 0 is what component_add uses for untyped components, so it is refused here.
  if (WARN_ON(subcomponent == 0)) return -EINVAL;
  return __component_add(dev, ops, subcomponent);
}

void component_del(struct device *dev, const struct component_ops *ops) {
  struct component *c = nullptr, *it;
  mutex_lock(&aggregation_mutex);
  list_for_each_entry(it, &component_list, node) {
    if (it->device == dev && it->ops == ops) {
      c = it;
      list_del(&c->node);
      break;
    }
  }
  if (c && c->master) {
    // The whole aggregate is unbound before the component is detached, because
    // component_unbind_all finds the components through the entries. The master stays listed and
    // can bind again once a matching component returns.
    take_down_master(c->master);
    remove_component(c->master, c);
  }
  mutex_unlock(&aggregation_mutex);
  // Deleting something that was never added is reported; the kfree of null that follows has no
  // effect.
  WARN_ON(!c);
  kfree(c);
}
