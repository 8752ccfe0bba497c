// Device records: initialisation, registration and removal with their
// exact unwinding, the directory a device lands in, the "uevent" and "dev"
// files and the links of a device, its uevent keys, the release at the last
// reference, device_create, root devices and the top of the sysfs tree.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/module.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kdev_t.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "base.h"

struct kset *devices_set;
struct kobject *dev_dir;
struct kobject *dev_block_dir;
struct kobject *dev_char_dir;


// ---- names, references ----------------------------------------------------------------------------

int dev_set_name(struct device *dev, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int err = kobject_format_name(&dev->kobj, fmt, args);
  va_end(args);
  return err;
}

struct device *get_device(struct device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(struct device *dev) {
  if (dev) kobject_put(&dev->kobj);
}

int kill_device(struct device *dev) {
  if (dev->core_state->dead) return 0;
  dev->core_state->dead = true;
  return 1;
}

const char *dev_driver_string(const struct device *dev) {
  struct device_driver *drv = __atomic_load_n(&dev->driver, __ATOMIC_RELAXED);
  if (drv) return drv->name;
  if (dev->bus) return dev->bus->name;
  if (dev->class_) return dev->class_->name;
  return "";
}

// ---- the device kind ------------------------------------------------------------------------------

static void device_kobject_release(struct kobject *kobj) {
  struct device *dev = kobj_to_dev(kobj);
  struct device_core_state *p = dev->core_state;
  devres_unwind_device(dev);
  kfree(dev->dma_offset_map);
  dev->dma_offset_map = nullptr;
  if (dev->release)
    dev->release(dev);
  else if (dev->type && dev->type->release)
    dev->type->release(dev);
  else if (dev->class_ && dev->class_->device_release)
    dev->class_->device_release(dev);
  else
    WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed. See "
                     "Documentation/core-api/kobject.rst.\n",
         dev_name(dev));
  kfree(p);
}

static const void *device_namespace(struct kobject *kobj) {
  struct device *dev = kobj_to_dev(kobj);
  if (dev->class_ && dev->class_->namespace_of) return dev->class_->namespace_of(dev);
  return nullptr;
}

static void device_get_ownership(struct kobject *kobj, u32 *uid, u32 *gid) {
  struct device *dev = kobj_to_dev(kobj);
  if (dev->class_ && dev->class_->file_owner) dev->class_->file_owner(dev, uid, gid);
}

static ssize_t dev_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct device_attribute_file *dev_attr = container_of(attr, struct device_attribute_file, attr);
  struct device *dev = kobj_to_dev(kobj);
  if (!dev_attr->show) return -EIO;
  ssize_t ret = dev_attr->show(dev, dev_attr, buf);
  if (ret >= (ssize_t)PAGE_SIZE) printk("dev_attr_show: %pS returned bad count\n", (void *)dev_attr->show);
  return ret;
}

static ssize_t dev_attr_write(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t count) {
  struct device_attribute_file *dev_attr = container_of(attr, struct device_attribute_file, attr);
  return dev_attr->store ? dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count) : -EIO;
}

static const struct sysfs_ops dev_sysfs_ops = {
    .show = dev_attr_show,
    .store = dev_attr_write,
};

const struct kobject_kind device_kobject_kind = {
    .release = device_kobject_release,
    .sysfs_ops = &dev_sysfs_ops,
    .namespace_of = device_namespace,
    .get_ownership = device_get_ownership,
};

// ---- uevent keys ----------------------------------------------------------------------------------

static int dev_uevent_filter(struct kset *kset, struct kobject *kobj) {
  if (kobj->kind != &device_kobject_kind) return 0;
  struct device *dev = kobj_to_dev(kobj);
  return dev->bus || dev->class_;
}

const char *device_uevent_name(struct device *dev) {
  if (dev->bus) return dev->bus->name;
  if (dev->class_) return dev->class_->name;
  return nullptr;
}

static const char *dev_uevent_name(struct kset *kset, struct kobject *kobj) {
  return device_uevent_name(kobj_to_dev(kobj));
}

// The device-node name: the kind's or the class's choice, else the device
// name with '!' turned into '/'.  *tmp receives what the caller frees.
static const char *device_get_devnode(struct device *dev, u16 *mode, u32 *uid, u32 *gid, char **tmp) {
  *tmp = nullptr;
  if (dev->type && dev->type->devnode) *tmp = dev->type->devnode(dev, mode, uid, gid);
  if (*tmp) return *tmp;
  if (dev->class_ && dev->class_->devnode) *tmp = dev->class_->devnode(dev, mode);
  if (*tmp) return *tmp;
  const char *name = dev_name(dev);
  if (!strchr(name, '!')) return name;
  char *s = kstrdup(name, GFP_KERNEL);
  if (!s) return nullptr;
  strreplace(s, '!', '/');
  return *tmp = s;
}

int device_uevent_keys(struct device *dev, struct uevent_env *env) {
  int retval = 0;
  if (MAJOR(dev->devt)) {
    add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
    add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
    u16 mode = 0;
    u32 uid = 0, gid = 0;
    char *tmp;
    const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
    if (name) {
      add_uevent_var(env, "DEVNAME=%s", name);
      if (mode) add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
      if (uid) add_uevent_var(env, "DEVUID=%u", uid);
      if (gid) add_uevent_var(env, "DEVGID=%u", gid);
      kfree(tmp);
    }
  }
  if (dev->type && dev->type->name) add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
  if (dev->driver) add_uevent_var(env, "DRIVER=%s", dev->driver->name);
  if (dev->bus && dev->bus->uevent) retval = dev->bus->uevent(dev, env);
  if (dev->class_ && dev->class_->device_uevent) retval = dev->class_->device_uevent(dev, env);
  if (dev->type && dev->type->uevent) retval = dev->type->uevent(dev, env);
  return retval;
}

static int dev_uevent(struct kset *kset, struct kobject *kobj, struct uevent_env *env) {
  return device_uevent_keys(kobj_to_dev(kobj), env);
}

static const struct kset_uevent_hooks device_uevent_hooks = {
    .filter = dev_uevent_filter,
    .name = dev_uevent_name,
    .uevent = dev_uevent,
};

// ---- standard files -------------------------------------------------------------------------------

static ssize_t uevent_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  struct kobject *top = &dev->kobj;
  while (!top->kset && top->parent) top = top->parent;
  struct kset *kset = top->kset;
  if (!kset || !kset->uevent_hooks || !kset->uevent_hooks->uevent) return 0;
  if (kset->uevent_hooks->filter && !kset->uevent_hooks->filter(kset, &dev->kobj)) return 0;
  struct uevent_env *env = (struct uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
  if (!env) return -ENOMEM;
  int len = 0;
  if (!kset->uevent_hooks->uevent(kset, &dev->kobj, env))
    for (int i = 0; i < env->envp_idx; i++) len += sysfs_emit_at(buf, len, "%s\n", env->envp[i]);
  kfree(env);
  return len;
}

static ssize_t uevent_store(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t count) {
  int rc = kobject_uevent_from_text(&dev->kobj, buf, count);
  if (rc) {
    dev_err(dev, "uevent: failed to send synthetic uevent\n");
    return rc;
  }
  return count;
}

struct device_attribute_file dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};

static ssize_t dev_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

struct device_attribute_file dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};

int device_create_file(struct device *dev, const struct device_attribute_file *attr) {
  if (!dev) return 0;
  WARN((attr->attr.mode & 0222) && !attr->store, "Attribute %s: write permission without 'store'\n",
       attr->attr.name);
  WARN((attr->attr.mode & 0444) && !attr->show, "Attribute %s: read permission without 'show'\n",
       attr->attr.name);
  return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, const struct device_attribute_file *attr) {
  if (dev) sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(struct device *dev, const struct device_attribute_file *attr) {
  return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(struct device *dev, const struct sysfs_bin_attribute *attr) {
  return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(struct device *dev, const struct sysfs_bin_attribute *attr) {
  if (dev) sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(struct device *dev, const struct sysfs_attribute_group **groups) {
  return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct sysfs_attribute_group **groups) {
  sysfs_remove_groups(&dev->kobj, groups);
}

static int device_add_attrs(struct device *dev) {
  struct device_class *cls = dev->class_;
  const struct device_type *type = dev->type;
  int error;
  if (cls) {
    error = device_add_groups(dev, cls->device_groups);
    if (error) return error;
  }
  if (type) {
    error = device_add_groups(dev, type->groups);
    if (error) goto err_class_groups;
  }
  error = device_add_groups(dev, dev->groups);
  if (error) goto err_type_groups;
  if (dev->bus && dev->bus->online && dev->bus->offline && !dev->no_offline) {
    error = device_create_file(dev, &dev_attr_online);
    if (error) goto err_dev_groups;
  }
  return 0;
err_dev_groups:
  device_remove_groups(dev, dev->groups);
err_type_groups:
  if (type) device_remove_groups(dev, type->groups);
err_class_groups:
  if (cls) device_remove_groups(dev, cls->device_groups);
  return error;
}

static void device_remove_attrs(struct device *dev) {
  device_remove_file(dev, &dev_attr_online);
  device_remove_groups(dev, dev->groups);
  if (dev->type) device_remove_groups(dev, dev->type->groups);
  if (dev->class_) device_remove_groups(dev, dev->class_->device_groups);
}

static int device_add_class_symlinks(struct device *dev) {
  struct device_class *cls = dev->class_;
  if (!cls) return 0;
  int error = sysfs_create_link(&dev->kobj, &cls->subsys->subsys.kobj, "subsystem");
  if (error) return error;
  bool device_link = dev->parent && dev->type != &partition_device_type;
  if (device_link) {
    error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
    if (error) goto out_subsys;
  }
  error = sysfs_create_link(&cls->subsys->subsys.kobj, &dev->kobj, dev_name(dev));
  if (error) goto out_device;
  return 0;
out_device:
  if (device_link) sysfs_remove_link(&dev->kobj, "device");
out_subsys:
  sysfs_remove_link(&dev->kobj, "subsystem");
  return error;
}

static void device_remove_class_symlinks(struct device *dev) {
  if (!dev->class_) return;
  if (dev->parent) sysfs_remove_link(&dev->kobj, "device");
  sysfs_remove_link(&dev->kobj, "subsystem");
  // In a namespace-tagged class directory the link carries the device's tag.
  sysfs_remove_link_with_ns(&dev->class_->subsys->subsys.kobj, &dev->kobj, dev_name(dev));
}

// The directory that holds the device's "%u:%u" link.
static struct kobject *device_devnum_dir(struct device *dev) {
  return dev->class_ ? dev->class_->devnum_dir : dev_char_dir;
}

static int device_create_devnum_link(struct device *dev) {
  char name[24];
  snprintf(name, sizeof(name), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
  return sysfs_create_link(device_devnum_dir(dev), &dev->kobj, name);
}

static void device_remove_devnum_link(struct device *dev) {
  char name[24];
  snprintf(name, sizeof(name), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
  sysfs_remove_link(device_devnum_dir(dev), name);
}

// ---- the directory a device lands in --------------------------------------------------------------

static DEFINE_MUTEX(virtual_dir_mutex);
struct kobject *virtual_dir;

struct kobject *virtual_device_parent(void) {
  mutex_lock(&virtual_dir_mutex);
  if (!virtual_dir) virtual_dir = kobject_create_and_add("virtual", &devices_set->kobj);
  mutex_unlock(&virtual_dir_mutex);
  return virtual_dir;
}

// A glue directory comes with a reference of its own, which the cleanup drops.
struct kobject *get_device_parent(struct device *dev, struct device *parent) {
  if (dev->class_) {
    if (!parent) {
      struct kobject *vdir = virtual_device_parent();
      if (!vdir) return (struct kobject *)ERR_PTR(-ENOMEM);
      int err = 0;
      struct kobject *k = class_glue_dir_of(dev, vdir, &err);
      return k ? k : (struct kobject *)ERR_PTR(err);
    }
    if (parent->class_ && !dev->class_->ns_type) return &parent->kobj;
    int err = 0;
    struct kobject *k = class_glue_dir_of(dev, &parent->kobj, &err);
    return k ? k : (struct kobject *)ERR_PTR(err);
  }
  if (!parent && dev->bus && dev->bus->root_device) return &dev->bus->root_device->kobj;
  return parent ? &parent->kobj : nullptr;
}

// ---- registration ---------------------------------------------------------------------------------

static void klist_children_get(struct klist_node *n) {
  struct device_core_state *p = container_of(n, struct device_core_state, parent_node);
  get_device(p->device);
}

static void klist_children_put(struct klist_node *n) {
  struct device_core_state *p = container_of(n, struct device_core_state, parent_node);
  put_device(p->device);
}

static int device_core_state_init(struct device *dev) {
  dev->core_state = (struct device_core_state *)kzalloc(sizeof(*dev->core_state), GFP_KERNEL);
  if (!dev->core_state) return -ENOMEM;
  dev->core_state->device = dev;
  klist_init(&dev->core_state->child_list, klist_children_get, klist_children_put);
  INIT_LIST_HEAD(&dev->core_state->deferral_entry);
  return 0;
}

void device_initialize(struct device *dev) {
  dev->kobj.kset = devices_set;
  kobject_init(&dev->kobj, &device_kobject_kind);
  INIT_LIST_HEAD(&dev->dma_pool_list);
  mutex_init(&dev->mutex);
  spin_lock_init(&dev->devres_list_lock);
  INIT_LIST_HEAD(&dev->devres_list);
  if (!dev->power.initialized) dev->power.initialized = true;
  dev->link_state = DL_DEV_NO_DRIVER;
  INIT_LIST_HEAD(&dev->msi_descriptors);
  INIT_LIST_HEAD(&dev->supplier_links);
  INIT_LIST_HEAD(&dev->consumer_links);
  INIT_LIST_HEAD(&dev->supplier_wait_entry);
  INIT_LIST_HEAD(&dev->sync_state_entry);
}

static void device_add_to_class(struct device *dev) {
  struct subsys_core_state *sp = dev->class_->subsys;
  mutex_lock(&sp->mutex);
  klist_add_tail(&dev->core_state->class_node, &sp->devices);
  struct class_interface *intf;
  list_for_each_entry(intf, &sp->interface_list, node) {
    if (intf->add_dev) intf->add_dev(dev, intf);
  }
  mutex_unlock(&sp->mutex);
}

static void device_remove_from_class(struct device *dev) {
  struct subsys_core_state *sp = dev->class_->subsys;
  mutex_lock(&sp->mutex);
  struct class_interface *intf;
  list_for_each_entry(intf, &sp->interface_list, node) {
    if (intf->remove_dev) intf->remove_dev(dev, intf);
  }
  klist_del(&dev->core_state->class_node);
  mutex_unlock(&sp->mutex);
}

int device_add(struct device *dev) {
  struct device *parent = nullptr;
  struct kobject *kobj;
  int error = -EINVAL;

  dev = get_device(dev);
  if (!dev) return -EINVAL;
  if (!dev->core_state) {
    error = device_core_state_init(dev);
    if (error) {
      put_device(dev);
      return error;
    }
  }
  if (dev->initial_name) {
    error = dev_set_name(dev, "%s", dev->initial_name);
    dev->initial_name = nullptr;
    if (error) goto name_error;
  }
  if (!dev_name(dev) && dev->bus && dev->bus->device_name_prefix) {
    error = dev_set_name(dev, "%s%u", dev->bus->device_name_prefix, dev->id);
    if (error) goto name_error;
  }
  if (!dev_name(dev)) {
    error = -EINVAL;
    goto name_error;
  }

  parent = get_device(dev->parent);
  kobj = get_device_parent(dev, parent);
  if (IS_ERR(kobj)) {
    error = PTR_ERR(kobj);
    goto parent_error;
  }
  if (kobj) dev->kobj.parent = kobj;

  error = kobject_add(&dev->kobj, dev->kobj.parent, "%s", kobject_name(&dev->kobj));
  if (error) {
    class_glue_dir_cleanup(dev, kobj);
    goto parent_error;
  }
  device_platform_notify(dev, 0);

  error = device_create_file(dev, &dev_attr_uevent);
  if (error) goto attr_error;
  error = device_add_class_symlinks(dev);
  if (error) goto symlink_error;
  error = device_add_attrs(dev);
  if (error) goto attrs_error;
  error = bus_add_device(dev);
  if (error) goto bus_error;
  if (MAJOR(dev->devt)) {
    error = device_create_file(dev, &dev_attr_dev);
    if (error) goto devnum_error;
    error = device_create_devnum_link(dev);
    if (error) goto devnum_link_error;
  }
  bus_notify(dev, bus_event_device_added);
  kobject_uevent(&dev->kobj, KOBJ_ADD);
  // Only the first device of a firmware node links to the node's suppliers.
  if (!IS_ERR_OR_NULL(dev->fwnode) && !dev->fwnode->dev) {
    dev->fwnode->dev = dev;
    fw_devlink_link_device(dev);
  }
  bus_probe_device(dev);
  if (parent) klist_add_tail(&dev->core_state->parent_node, &parent->core_state->child_list);
  if (dev->class_) device_add_to_class(dev);
  put_device(dev);
  return 0;

devnum_link_error:
  device_remove_file(dev, &dev_attr_dev);
devnum_error:
  bus_remove_device(dev);
bus_error:
  device_remove_attrs(dev);
attrs_error:
  device_remove_class_symlinks(dev);
symlink_error:
  device_remove_file(dev, &dev_attr_uevent);
attr_error:
  device_platform_notify(dev, 1);
  kobject_uevent(&dev->kobj, KOBJ_REMOVE);
  {
    struct kobject *glue_dir = dev->kobj.parent;
    kobject_del(&dev->kobj);
    class_glue_dir_cleanup(dev, glue_dir);
  }
parent_error:
  put_device(parent);
name_error:
  kfree(dev->core_state);
  dev->core_state = nullptr;
  put_device(dev);
  return error;
}

int device_register(struct device *dev) {
  device_initialize(dev);
  return device_add(dev);
}

void device_del(struct device *dev) {
  struct device *parent = dev->parent;
  mutex_lock(&dev->mutex);
  kill_device(dev);
  mutex_unlock(&dev->mutex);
  if (!IS_ERR_OR_NULL(dev->fwnode) && dev->fwnode->dev == dev) dev->fwnode->dev = nullptr;

  unsigned int noio = current_task->flags & PF_MEMALLOC_NOIO;
  current_task->flags |= PF_MEMALLOC_NOIO;
  bus_notify(dev, bus_event_device_removing);
  if (parent) klist_del(&dev->core_state->parent_node);
  if (MAJOR(dev->devt)) {
    device_remove_devnum_link(dev);
    device_remove_file(dev, &dev_attr_dev);
  }
  if (dev->class_) {
    device_remove_class_symlinks(dev);
    device_remove_from_class(dev);
  }
  device_remove_file(dev, &dev_attr_uevent);
  device_remove_attrs(dev);
  bus_remove_device(dev);
  deferral_remove(dev);
  device_platform_notify(dev, 1);
  // Properties that device_add_properties attached sit in a software node
  // beside the device's own node; they go with the device.
  if (!IS_ERR_OR_NULL(dev->fwnode) && !is_software_node(dev->fwnode) && is_software_node(dev->fwnode->secondary))
    device_remove_properties(dev);
  device_links_purge(dev);
  bus_notify(dev, bus_event_device_removed);
  kobject_uevent(&dev->kobj, KOBJ_REMOVE);
  struct kobject *glue_dir = dev->kobj.parent;
  kobject_del(&dev->kobj);
  class_glue_dir_cleanup(dev, glue_dir);
  if (!noio) current_task->flags &= ~PF_MEMALLOC_NOIO;
  put_device(parent);
}

void device_unregister(struct device *dev) {
  device_del(dev);
  put_device(dev);
}

// ---- lists of devices -----------------------------------------------------------------------------

static struct device *next_device(struct klist_iter *i, size_t node_offset) {
  struct klist_node *n = klist_next(i);
  return n ? ((struct device_core_state *)((char *)n - node_offset))->device : nullptr;
}

int devices_for_each(struct klist *k, struct klist_node *start, size_t node_offset, void *data,
                     int (*fn)(struct device *dev, void *data)) {
  struct klist_iter i;
  struct device *dev;
  int error = 0;
  klist_iter_init_node(k, &i, start);
  while (!error && (dev = next_device(&i, node_offset))) error = fn(dev, data);
  klist_iter_exit(&i);
  return error;
}

struct device *devices_find(struct klist *k, struct klist_node *start, size_t node_offset, const void *data,
                            int (*match)(struct device *dev, const void *data)) {
  struct klist_iter i;
  struct device *dev;
  klist_iter_init_node(k, &i, start);
  while ((dev = next_device(&i, node_offset)))
    if (match(dev, data) && get_device(dev)) break;
  klist_iter_exit(&i);
  return dev;
}

struct interface_call {
  void (*each)(struct device *dev, void *intf);
  void *intf;
};

static int interface_call_one(struct device *dev, void *data) {
  struct interface_call *c = (struct interface_call *)data;
  c->each(dev, c->intf);
  return 0;
}

void subsys_interface_attach(struct subsys_core_state *sp, struct list_head *node, size_t node_offset,
                             void (*each)(struct device *dev, void *intf), void *intf) {
  struct interface_call c = {each, intf};
  kobject_get(&sp->subsys.kobj);
  mutex_lock(&sp->mutex);
  list_add_tail(node, &sp->interface_list);
  if (each) devices_for_each(&sp->devices, nullptr, node_offset, &c, interface_call_one);
  mutex_unlock(&sp->mutex);
}

void subsys_interface_detach(struct subsys_core_state *sp, struct list_head *node, size_t node_offset,
                             void (*each)(struct device *dev, void *intf), void *intf) {
  struct interface_call c = {each, intf};
  mutex_lock(&sp->mutex);
  list_del_init(node);
  if (each) devices_for_each(&sp->devices, nullptr, node_offset, &c, interface_call_one);
  mutex_unlock(&sp->mutex);
  kobject_put(&sp->subsys.kobj);
}

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data)) {
  if (!parent->core_state) return 0;
  return devices_for_each(&parent->core_state->child_list, nullptr, CORE_NODE(parent_node), data, fn);
}

struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data)) {
  if (!parent || !parent->core_state) return nullptr;
  return devices_find(&parent->core_state->child_list, nullptr, CORE_NODE(parent_node), data,
                      (int (*)(struct device *, const void *))match);
}

// ---- device_create, root devices ------------------------------------------------------------------

static void device_create_release(struct device *dev) { kfree(dev); }

struct device *device_create_vargs(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
                                   const struct sysfs_attribute_group **groups, const char *fmt, va_list args) {
  struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) return (struct device *)ERR_PTR(-ENOMEM);
  device_initialize(dev);
  dev->devt = devt;
  dev->class_ = cls;
  dev->parent = parent;
  dev->groups = groups;
  dev->release = device_create_release;
  dev_set_drvdata(dev, drvdata);
  int retval = kobject_format_name(&dev->kobj, fmt, args);
  if (!retval) retval = device_add(dev);
  if (retval) {
    put_device(dev);
    return (struct device *)ERR_PTR(retval);
  }
  return dev;
}

struct device *device_create(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) {
  if (IS_ERR_OR_NULL(cls)) return (struct device *)ERR_PTR(-ENODEV);
  va_list args;
  va_start(args, fmt);
  struct device *dev = device_create_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
  va_end(args);
  return dev;
}

struct device *device_create_with_groups(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
                                         const struct sysfs_attribute_group **groups, const char *fmt, ...) {
  if (IS_ERR_OR_NULL(cls)) return (struct device *)ERR_PTR(-ENODEV);
  va_list args;
  va_start(args, fmt);
  struct device *dev = device_create_vargs(cls, parent, devt, drvdata, groups, fmt, args);
  va_end(args);
  return dev;
}

static int device_devt_match(struct device *dev, const void *devt) { return dev->devt == *(const dev_t *)devt; }

void device_destroy(struct device_class *cls, dev_t devt) {
  struct device *dev = class_find_device(cls, nullptr, &devt, device_devt_match);
  if (dev) {
    put_device(dev);
    device_unregister(dev);
  }
}

struct root_device {
  struct device dev;
  struct module *owner;
};

static void root_device_release(struct device *dev) { kfree(container_of(dev, struct root_device, dev)); }

// A root device registered by a module links to the module's directory.
static int root_device_link_module(struct root_device *root, struct module *owner) {
  if (!owner) return 0;
  return sysfs_create_link(&root->dev.kobj, &owner->mkobj.kobj, "module");
}

struct device *__root_device_register(const char *name, struct module *owner) {
  struct root_device *root = (struct root_device *)kzalloc(sizeof(*root), GFP_KERNEL);
  if (!root) return (struct device *)ERR_PTR(-ENOMEM);
  int err = dev_set_name(&root->dev, "%s", name);
  if (err) {
    kfree(root);
    return (struct device *)ERR_PTR(err);
  }
  root->dev.release = root_device_release;
  err = device_register(&root->dev);
  if (err) {
    put_device(&root->dev);
    return (struct device *)ERR_PTR(err);
  }
  if (owner) {
    err = root_device_link_module(root, owner);
    if (err) {
      device_unregister(&root->dev);
      return (struct device *)ERR_PTR(err);
    }
    root->owner = owner;
  }
  return &root->dev;
}

void root_device_unregister(struct device *dev) {
  struct root_device *root = container_of(dev, struct root_device, dev);
  if (root->owner) sysfs_remove_link(&dev->kobj, "module");
  device_unregister(dev);
}

// ---- start-up -------------------------------------------------------------------------------------

int devices_init(void) {
  devices_set = kset_create_and_add("devices", &device_uevent_hooks, nullptr);
  if (!devices_set) return -ENOMEM;
  dev_dir = kobject_create_and_add("dev", nullptr);
  if (!dev_dir) goto dev_error;
  dev_block_dir = kobject_create_and_add("block", dev_dir);
  if (!dev_block_dir) goto block_error;
  dev_char_dir = kobject_create_and_add("char", dev_dir);
  if (!dev_char_dir) goto char_error;
  return 0;
char_error:
  kobject_put(dev_block_dir);
block_error:
  kobject_put(dev_dir);
dev_error:
  kset_unregister(devices_set);
  return -ENOMEM;
}
