// Operations on registered devices that neither add nor remove them:
// walking and searching children, the match predicates of lookups,
// renaming, moving to a new parent, changing file owners, taking devices
// offline and online (the "online" file) under the hot-plug lock, the
// primary and secondary firmware nodes, managed attribute groups and the
// attribute files bound to a variable.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/kstrtox.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "base.h"

DEFINE_MUTEX(device_hotplug_mutex);

void hotplug_lock(void) { mutex_lock(&device_hotplug_mutex); }
void hotplug_unlock(void) { mutex_unlock(&device_hotplug_mutex); }

// A sysfs writer never sleeps on the lock: code that removes sysfs files may
// hold it while waiting for the writer to leave.
int hotplug_trylock_for_sysfs(void) {
  if (!mutex_trylock(&device_hotplug_mutex)) {
    msleep(5);
    set_task_thread_flag(current_task, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
  }
  return 0;
}

// ---- children -------------------------------------------------------------------------------------

int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data)) {
  if (!parent->core_state) return 0;
  struct klist_iter i;
  klist_iter_init(&parent->core_state->child_list, &i);
  int error = 0;
  struct klist_node *n;
  while (!error && (n = klist_prev(&i)))
    error = fn(container_of(n, struct device_core_state, parent_node)->device, data);
  klist_iter_exit(&i);
  return error;
}

int device_match_name(struct device *dev, const void *name) { return sysfs_streq(dev_name(dev), (const char *)name); }
int device_match_of_node(struct device *dev, const void *np) { return dev->of_node == np; }
int device_match_fwnode(struct device *dev, const void *fwnode) { return dev_fwnode(dev) == fwnode; }
int device_match_devt(struct device *dev, const void *pdevt) { return dev->devt == *(const dev_t *)pdevt; }
int device_match_acpi_dev(struct device *dev, const void *adev) { return acpi_companion(dev) == adev; }
int device_match_any(struct device *dev, const void *unused) { return 1; }

static int match_child_name(struct device *dev, void *name) { return device_match_name(dev, name); }

struct device *device_find_child_by_name(struct device *parent, const char *name) {
  return device_find_child(parent, (void *)name, match_child_name);
}

// ---- rename, move, owner --------------------------------------------------------------------------

int device_rename(struct device *dev, const char *new_name) {
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  int error = -ENOMEM;
  char *old_name = kstrdup(dev_name(dev), GFP_KERNEL);
  if (!old_name) goto out;
  if (dev->class_) {
    error = sysfs_rename_link_ns(&dev->class_->subsys->subsys.kobj, &dev->kobj, old_name, new_name,
                                 dev->kobj.kind->namespace_of ? dev->kobj.kind->namespace_of(&dev->kobj) : nullptr);
    if (error) goto out;
  }
  error = kobject_rename(&dev->kobj, new_name);
out:
  put_device(dev);
  kfree(old_name);
  return error;
}

// Moves the device's node from its old parent's child list to the new one's.
static void device_relink_child(struct device *dev, struct device *old_parent, struct device *new_parent) {
  if (old_parent) klist_remove(&dev->core_state->parent_node);
  if (new_parent) klist_add_tail(&dev->core_state->parent_node, &new_parent->core_state->child_list);
}

static void move_after(struct device *dev, struct device *pos) {
  list_move(&dev->kobj.entry, &pos->kobj.entry);
}

static void move_before(struct device *dev, struct device *pos) {
  list_move_tail(&dev->kobj.entry, &pos->kobj.entry);
}

int device_move(struct device *dev, struct device *new_parent, enum dpm_order order) {
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  int error = 0;
  new_parent = get_device(new_parent);
  struct device *old_parent = dev->parent;
  struct kobject *new_parent_kobj = get_device_parent(dev, new_parent);
  if (IS_ERR(new_parent_kobj)) {
    error = PTR_ERR(new_parent_kobj);
    put_device(new_parent);
    goto out;
  }
  error = kobject_move(&dev->kobj, new_parent_kobj);
  if (error) {
    class_glue_dir_cleanup(dev, new_parent_kobj);
    put_device(new_parent);
    goto out;
  }
  dev->parent = new_parent;
  device_relink_child(dev, old_parent, new_parent);
  if (dev->class_) {
    if (old_parent) sysfs_remove_link(&dev->kobj, "device");
    if (new_parent) error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
    if (error) {
      // Put everything back where it was.
      sysfs_remove_link(&dev->kobj, "device");
      if (old_parent) sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
      if (!kobject_move(&dev->kobj, old_parent ? &old_parent->kobj : nullptr)) {
        dev->parent = old_parent;
        device_relink_child(dev, new_parent, old_parent);
      }
      class_glue_dir_cleanup(dev, new_parent_kobj);
      put_device(new_parent);
      goto out;
    }
  }
  switch (order) {
    case DPM_ORDER_NONE: break;
    case DPM_ORDER_DEV_AFTER_PARENT:
      if (new_parent) move_after(dev, new_parent);
      break;
    case DPM_ORDER_PARENT_BEFORE_DEV:
      if (new_parent) move_before(new_parent, dev);
      break;
    case DPM_ORDER_DEV_LAST: list_move_tail(&dev->kobj.entry, &devices_set->members); break;
  }
  put_device(old_parent);
out:
  put_device(dev);
  return error;
}

int device_change_owner(struct device *dev, u32 uid, u32 gid) {
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  // The last step reaches the class directory; a device without a class is refused.
  int error = -EINVAL;
  if (!dev->class_) goto out;
  error = sysfs_change_owner(&dev->kobj, uid, gid);
  if (error) goto out;
  error = sysfs_file_change_owner(&dev->kobj, dev_attr_uevent.attr.name, uid, gid);
  if (error) goto out;
  error = sysfs_groups_change_owner(&dev->kobj, dev->class_->device_groups, uid, gid);
  if (error) goto out;
  if (dev->type) {
    error = sysfs_groups_change_owner(&dev->kobj, dev->type->groups, uid, gid);
    if (error) goto out;
  }
  error = sysfs_groups_change_owner(&dev->kobj, dev->groups, uid, gid);
  if (error) goto out;
  if (dev->bus && dev->bus->online && dev->bus->offline && !dev->no_offline) {
    error = sysfs_file_change_owner(&dev->kobj, dev_attr_online.attr.name, uid, gid);
    if (error) goto out;
  }
  error = sysfs_link_set_owner(&dev->class_->subsys->subsys.kobj, &dev->kobj, dev_name(dev), uid, gid);
out:
  put_device(dev);
  return error;
}

// ---- offline and online ---------------------------------------------------------------------------

static bool device_supports_offline(struct device *dev) {
  return dev->bus && dev->bus->online && dev->bus->offline;
}

// -16 when a descendant that can go offline is still online.
static int device_check_offline(struct device *dev, void *data) {
  int ret = device_for_each_child(dev, nullptr, device_check_offline);
  if (ret) return ret;
  return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

int device_go_offline(struct device *dev) {
  if (dev->no_offline) return -EPERM;
  int ret = device_for_each_child(dev, nullptr, device_check_offline);
  if (ret) return ret;
  mutex_lock(&dev->mutex);
  if (device_supports_offline(dev)) {
    if (dev->offline) {
      ret = 1;
    } else {
      ret = dev->bus->offline(dev);
      if (!ret) {
        kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
        dev->offline = true;
      }
    }
  }
  mutex_unlock(&dev->mutex);
  return ret;
}

int device_go_online(struct device *dev) {
  int ret = 0;
  mutex_lock(&dev->mutex);
  if (device_supports_offline(dev)) {
    if (dev->offline) {
      ret = dev->bus->online(dev);
      if (!ret) {
        kobject_uevent(&dev->kobj, KOBJ_ONLINE);
        dev->offline = false;
      }
    } else {
      ret = 1;
    }
  }
  mutex_unlock(&dev->mutex);
  return ret;
}

static ssize_t online_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  mutex_lock(&dev->mutex);
  bool val = !dev->offline;
  mutex_unlock(&dev->mutex);
  return sysfs_emit(buf, "%u\n", val);
}

static ssize_t online_store(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t count) {
  bool val;
  int ret = kstrtobool(buf, &val);
  if (ret < 0) return ret;
  ret = hotplug_trylock_for_sysfs();
  if (ret) return ret;
  ret = val ? device_go_online(dev) : device_go_offline(dev);
  hotplug_unlock();
  return ret < 0 ? ret : (ssize_t)count;
}

struct device_attribute_file dev_attr_online = {{"online", 0644}, online_show, online_store};

// ---- firmware nodes -------------------------------------------------------------------------------

static bool fwnode_is_primary(const struct fwnode_handle *fwnode) {
  return fwnode && !IS_ERR(fwnode->secondary);
}

void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode) {
  struct device *parent = dev->parent;
  struct fwnode_handle *fn = dev->fwnode;
  if (fwnode) {
    if (fwnode_is_primary(fn)) fn = fn->secondary;
    if (fn) {
      WARN_ON(fwnode->secondary);
      fwnode->secondary = fn;
    }
    dev->fwnode = fwnode;
  } else if (fwnode_is_primary(fn)) {
    dev->fwnode = fn->secondary;
    if (!(parent && fn == parent->fwnode)) fn->secondary = nullptr;
  } else {
    dev->fwnode = nullptr;
  }
}

void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode) {
  if (fwnode) fwnode->secondary = (struct fwnode_handle *)ERR_PTR(-ENODEV);
  if (fwnode_is_primary(dev->fwnode))
    dev->fwnode->secondary = fwnode;
  else
    dev->fwnode = fwnode;
}

void device_set_of_node_from_dev(struct device *dev, const struct device *dev2) {
  dev->of_node = dev2->of_node;
  dev->of_node_copied = true;
}

// ---- managed groups -------------------------------------------------------------------------------

struct managed_groups {
  const struct sysfs_attribute_group *group;            // one group, or
  const struct sysfs_attribute_group *const *groups;  // a list
};

static void managed_group_release(struct device *dev, void *res) {
  struct managed_groups *m = (struct managed_groups *)res;
  if (m->group) sysfs_remove_group(&dev->kobj, m->group);
  if (m->groups) sysfs_remove_groups(&dev->kobj, (const struct sysfs_attribute_group **)m->groups);
}

static int managed_group_match(struct device *dev, void *res, void *data) {
  struct managed_groups *m = (struct managed_groups *)res;
  return m->group == data || (const void *)m->groups == data;
}

static int devm_add_groups(struct device *dev, const struct sysfs_attribute_group *group,
                           const struct sysfs_attribute_group *const *groups) {
  struct managed_groups *m =
      (struct managed_groups *)devres_alloc(managed_group_release, sizeof(*m), GFP_KERNEL);
  if (!m) return -ENOMEM;
  m->group = group;
  m->groups = groups;
  int error = group ? sysfs_create_group(&dev->kobj, group) : sysfs_create_groups(&dev->kobj, groups);
  if (error) {
    devres_free(m);
    return error;
  }
  devres_add(dev, m);
  return 0;
}

int devm_device_add_group(struct device *dev, const struct sysfs_attribute_group *grp) {
  return devm_add_groups(dev, grp, nullptr);
}

int devm_device_add_groups(struct device *dev, const struct sysfs_attribute_group **groups) {
  return devm_add_groups(dev, nullptr, groups);
}

void devm_device_remove_group(struct device *dev, const struct sysfs_attribute_group *grp) {
  WARN_ON(devres_release(dev, managed_group_release, managed_group_match, (void *)grp));
}

void devm_device_remove_groups(struct device *dev, const struct sysfs_attribute_group **groups) {
  WARN_ON(devres_release(dev, managed_group_release, managed_group_match, (void *)groups));
}

// ---- files bound to a variable --------------------------------------------------------------------

static void *value_of(struct device_attribute_file *attr) {
  return container_of(attr, struct device_value_attribute, attr)->var;
}

ssize_t device_show_ulong(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return sysfs_emit(buf, "%lx\n", *(unsigned long *)value_of(attr));
}

ssize_t device_store_ulong(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t size) {
  unsigned long v;
  int ret = kstrtoul(buf, 0, &v);
  if (ret) return ret;
  *(unsigned long *)value_of(attr) = v;
  return size;
}

ssize_t device_show_int(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return sysfs_emit(buf, "%d\n", *(int *)value_of(attr));
}

ssize_t device_store_int(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t size) {
  int v;
  int ret = kstrtoint(buf, 0, &v);
  if (ret) return ret;
  *(int *)value_of(attr) = v;
  return size;
}

ssize_t device_show_bool(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return sysfs_emit(buf, "%d\n", *(bool *)value_of(attr));
}

ssize_t device_store_bool(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t size) {
  if (kstrtobool(buf, (bool *)value_of(attr)) < 0) return -EINVAL;
  return size;
}
