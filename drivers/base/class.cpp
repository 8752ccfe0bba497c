// Device classes: /sys/class/<name> with a link per class device, their
// iteration and lookup, class files, interfaces that follow devices coming
// and going, compatibility directories, and the glue directories that hold
// class devices below a parent of another kind.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernfs.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "base.h"

// Keeps the tree of device classes below class_set. Registering a class allocates a
// subsys_core_state, links it with the device_class in both directions and publishes it as a kset;
// the link is cut again when the last reference goes. Until then cls->subsys leads the file,
// iteration and interface functions to the class's device list, and a null there means the class
// is not registered. Glue directories sit in a second kset of the same state, guarded by one
// mutex. classes_init has to run first, since classes and compatibility directories both hang
// below class_set.
struct kset *class_set;

// ---- the class directory --------------------------------------------------------------------------

static void class_release(struct kobject *kobj) {
  struct subsys_core_state *sp = kobj_to_subsys(kobj);
  struct device_class *cls = sp->cls;
  // Cleared before the release hook, because the hook may free cls, as class_create_release does.
  // The kobject is embedded in sp, so sp goes last.
  cls->subsys = nullptr;
  if (cls->release) cls->release(cls);
  kfree(sp);
}

static ssize_t class_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct class_attribute_file *ca = container_of(attr, struct class_attribute_file, attr);
  // A file without a show hook fails with -EIO; hooks receive the device_class, not the kobject.
  return ca->show ? ca->show(kobj_to_subsys(kobj)->cls, ca, buf) : -EIO;
}

static ssize_t class_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t count) {
  struct class_attribute_file *ca = container_of(attr, struct class_attribute_file, attr);
  return ca->store ? ca->store(kobj_to_subsys(kobj)->cls, ca, buf, count) : -EIO;
}

static const struct sysfs_ops class_sysfs_ops = {
    .show = class_attr_show,
    .store = class_attr_store,
};

static const struct kobject_ns_type_ops *class_child_ns_type(struct kobject *kobj) {
  return kobj_to_subsys(kobj)->cls->ns_type;
}

static const struct kobject_kind class_kind = {
    .release = class_release,
    .sysfs_ops = &class_sysfs_ops,
    .child_ns_type = class_child_ns_type,
};

// The klist calls this when it takes a node and the put when it lets go, so a device stays alive
// while it is on the list or under an iterator.
static void klist_class_dev_get(struct klist_node *n) {
  get_device(container_of(n, struct device_core_state, class_node)->device);
}

static void klist_class_dev_put(struct klist_node *n) {
  put_device(container_of(n, struct device_core_state, class_node)->device);
}

// The caller keeps ownership of cls and its name string. The key is the lock class of the
// per-class mutex, so each class can be told apart by lock checking.
int __class_register(struct device_class *cls, void *key) {
  struct subsys_core_state *sp = (struct subsys_core_state *)kzalloc(sizeof(*sp), GFP_KERNEL);
  if (!sp) return -ENOMEM;
  klist_init(&sp->devices, klist_class_dev_get, klist_class_dev_put);
  INIT_LIST_HEAD(&sp->interface_list);
  kset_prepare(&sp->glue_dir_set);
  __mutex_init(&sp->mutex, "subsys mutex", key);
  int error = kobject_set_name(&sp->subsys.kobj, "%s", cls->name);
  if (error) {
    kfree(sp);
    return error;
  }
  // A class that names no directory for its device numbers gets the character device one.
  if (!cls->devnum_dir) cls->devnum_dir = dev_char_dir;
  sp->subsys.kobj.kset = class_set;
  sp->subsys.kobj.kind = &class_kind;
  // Must be set before kset_register: once the directory is published, the attribute and namespace
  // hooks reach the class through sp->cls.
  sp->cls = cls;
  cls->subsys = sp;
  error = kset_register(&sp->subsys);
  if (error) {
    kfree_const(sp->subsys.kobj.name);
    cls->subsys = nullptr;
    // Freed directly, so class_release and the class's own release hook do not run on this path
    // and cls remains the caller's to free.
    kfree(sp);
    return error;
  }
  kobject_get(&sp->subsys.kobj);
  error = sysfs_create_groups(&sp->subsys.kobj, cls->directory_groups);
  kobject_put(&sp->subsys.kobj);
  return error;
}

// Removes the group files while the directory still exists, then drops the registration.
// class_release runs when the last reference goes, which may be later than this return if someone
// still holds one.
void class_unregister(struct device_class *cls) {
  struct subsys_core_state *sp = cls->subsys;
  if (!sp) return;
  sysfs_remove_groups(&sp->subsys.kobj, cls->directory_groups);
  kset_unregister(&sp->subsys);
}

static void class_create_release(struct device_class *cls) { kfree(cls); }

struct device_class *__class_create(struct module *owner, const char *name, void *key) {
  struct device_class *cls = (struct device_class *)kzalloc(sizeof(*cls), GFP_KERNEL);
  if (!cls) return (struct device_class *)ERR_PTR(-ENOMEM);
  cls->name = name;
  cls->owner = owner;
  // Makes the final reference free cls, which is why class_destroy contains no kfree and its
  // caller must not touch cls afterwards.
  cls->release = class_create_release;
  int retval = __class_register(cls, key);
  if (retval) {
    kfree(cls);
    return (struct device_class *)ERR_PTR(retval);
  }
  return cls;
}

void class_destroy(struct device_class *cls) {
  // Accepts the error pointer of a failed __class_create as well as null, so cleanup code can pass
  // its result unchecked.
  if (IS_ERR_OR_NULL(cls)) return;
  class_unregister(cls);
}

int class_create_file_ns(struct device_class *cls, const struct class_attribute_file *attr, const void *ns) {
  if (!cls || !cls->subsys) return -EINVAL;
  return sysfs_create_file_ns(&cls->subsys->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(struct device_class *cls, const struct class_attribute_file *attr, const void *ns) {
  if (cls && cls->subsys) sysfs_remove_file_ns(&cls->subsys->subsys.kobj, &attr->attr, ns);
}

ssize_t show_class_attr_string(struct device_class *cls, struct class_attribute_file *attr, char *buf) {
  return sysfs_emit(buf, "%s\n", container_of(attr, struct class_string_attribute, attr)->str);
}

// ---- devices of a class ---------------------------------------------------------------------------

static struct klist_node *class_node_of(struct device *start) {
  return start ? &start->core_state->class_node : nullptr;
}

// Walking begins after start, or at the head when start is null. The class must be registered, as
// cls->subsys is used without a test. Pair it with class_dev_iter_exit, which drops the hold on
// the current node when a walk stops early.
void class_dev_iter_init(struct class_dev_iter *iter, struct device_class *cls, struct device *start,
                         const struct device_type *type) {
  klist_iter_init_node(&cls->subsys->devices, &iter->ki, class_node_of(start));
  iter->type = type;
}

// Skips devices of another type; a null iter->type accepts them all. The returned device is pinned
// by the iterator only until the next step or the exit, so take a reference to keep it longer.
struct device *class_dev_iter_next(struct class_dev_iter *iter) {
  for (;;) {
    struct klist_node *n = klist_next(&iter->ki);
    if (!n) return nullptr;
    struct device *dev = container_of(n, struct device_core_state, class_node)->device;
    if (!iter->type || iter->type == dev->type) return dev;
  }
}

void class_dev_iter_exit(struct class_dev_iter *iter) { klist_iter_exit(&iter->ki); }

// Iteration before registration is a caller's fault: a warning, and nothing is walked.
static bool class_ready(struct device_class *cls, const char *op) {
  if (cls->subsys) return true;
  WARN(1, "%s called for class '%s' before it was initialized", op, cls->name);
  return false;
}

int class_for_each_device(struct device_class *cls, struct device *start, void *data,
                          int (*fn)(struct device *dev, void *data)) {
  if (!cls || !class_ready(cls, "class_for_each_device")) return -EINVAL;
  return devices_for_each(&cls->subsys->devices, class_node_of(start), CORE_NODE(class_node), data, fn);
}

struct device *class_find_device(struct device_class *cls, struct device *start, const void *data,
                                 int (*match)(struct device *dev, const void *data)) {
  if (!cls || !class_ready(cls, "class_find_device")) return nullptr;
  return devices_find(&cls->subsys->devices, class_node_of(start), CORE_NODE(class_node), data, match);
}

int class_interface_register(struct class_interface *intf) {
  if (!intf || !intf->cls || !intf->cls->subsys) return -ENODEV;
  // An interface without an add_dev hook is still attached, with a null callback in place of the
  // adapter.
  subsys_interface_attach(intf->cls->subsys, &intf->node, CORE_NODE(class_node),
                          intf->add_dev ? interface_add_dev<struct class_interface> : nullptr, intf);
  return 0;
}

void class_interface_unregister(struct class_interface *intf) {
  if (!intf || !intf->cls || !intf->cls->subsys) return;
  subsys_interface_detach(intf->cls->subsys, &intf->node, CORE_NODE(class_node),
                          intf->remove_dev ? interface_remove_dev<struct class_interface> : nullptr, intf);
}

// ---- compatibility directories --------------------------------------------------------------------

struct class_compat *class_compat_register(const char *name) {
  struct class_compat *cls = (struct class_compat *)kmalloc(sizeof(*cls), GFP_KERNEL);
  if (!cls) return nullptr;
  cls->kobj = kobject_create_and_add(name, &class_set->kobj);
  if (!cls->kobj) {
    kfree(cls);
    return nullptr;
  }
  return cls;
}

void class_compat_unregister(struct class_compat *cls) {
  kobject_put(cls->kobj);
  kfree(cls);
}

int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link) {
  int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
  if (error) return error;
  if (device_link) {
    error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
    // Undoes the first link, so a failure leaves neither behind.
    if (error) sysfs_remove_link(cls->kobj, dev_name(dev));
  }
  return error;
}

void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link) {
  if (device_link) sysfs_remove_link(&dev->kobj, "device");
  sysfs_remove_link(cls->kobj, dev_name(dev));
}

// ---- glue directories -----------------------------------------------------------------------------

struct class_glue_dir {
  // Embedded, so the release hook gets back to the allocation with container_of; cls supplies the
  // directory's name and the namespace type of its children.
  struct kobject kobj;
  struct device_class *cls;
};

static DEFINE_MUTEX(glue_dir_mutex);

static void glue_dir_release(struct kobject *kobj) { kfree(container_of(kobj, struct class_glue_dir, kobj)); }

static const struct kobject_ns_type_ops *glue_dir_child_ns_type(struct kobject *kobj) {
  return container_of(kobj, struct class_glue_dir, kobj)->cls->ns_type;
}

static const struct kobject_kind glue_dir_kind = {
    .release = glue_dir_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .child_ns_type = glue_dir_child_ns_type,
};

// Returns the class's directory below parent_kobj, creating it on first use. The caller owns one
// reference either way and gives it back through class_glue_dir_cleanup. On failure the result is
// null and *err is set; on success *err is left alone. Holding the mutex across search and
// creation keeps two callers from both adding the same directory.
struct kobject *class_glue_dir_of(struct device *dev, struct kobject *parent_kobj, int *err) {
  struct device_class *cls = dev->class_;
  struct subsys_core_state *sp = cls->subsys;
  mutex_lock(&glue_dir_mutex);
  struct kobject *k;
  list_for_each_entry(k, &sp->glue_dir_set.members, entry) {
    if (k->parent == parent_kobj) {
      // Taken before unlocking, so a concurrent cleanup sees a count above 1 and keeps the
      // directory.
      kobject_get(k);
      mutex_unlock(&glue_dir_mutex);
      return k;
    }
  }
  struct class_glue_dir *dir = (struct class_glue_dir *)kzalloc(sizeof(*dir), GFP_KERNEL);
  if (!dir) {
    mutex_unlock(&glue_dir_mutex);
    *err = -ENOMEM;
    return nullptr;
  }
  dir->cls = cls;
  kobject_init(&dir->kobj, &glue_dir_kind);
  dir->kobj.kset = &sp->glue_dir_set;
  int retval = kobject_add(&dir->kobj, parent_kobj, "%s", cls->name);
  if (retval) {
    // After kobject_init the memory belongs to the reference count, so the put frees it through
    // glue_dir_release.
    kobject_put(&dir->kobj);
    mutex_unlock(&glue_dir_mutex);
    *err = retval;
    return nullptr;
  }
  mutex_unlock(&glue_dir_mutex);
  return &dir->kobj;
}

void class_glue_dir_cleanup(struct device *dev, struct kobject *glue_dir) {
  // A device's parent may be an ordinary kobject; only members of this class's glue kset are
  // handled here.
  if (!glue_dir || !dev->class_ || glue_dir->kset != &dev->class_->subsys->glue_dir_set) return;
  mutex_lock(&glue_dir_mutex);
  bool has_subdirs = glue_dir->node && glue_dir->node->dir.subdir_count > 0;
  // Deletes the directory only when it has no subdirectories and the caller's reference is the
  // last. If two lookups hold it, the count is 2: the first cleanup merely drops it to 1, and the
  // second deletes and then frees it.
  if (!has_subdirs && refcount_read(&glue_dir->refcount) == 1) kobject_del(glue_dir);
  kobject_put(glue_dir);
  mutex_unlock(&glue_dir_mutex);
}

int classes_init(void) {
  class_set = kset_create_and_add("class", nullptr, nullptr);
  return class_set ? 0 : -ENOMEM;
}
