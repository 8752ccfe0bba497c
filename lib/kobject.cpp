// Kernel objects and sets: naming, reference counting with cleanup at the
// last reference, the sysfs directory an added object gets (with its
// default files and groups), paths, renames and moves, sets with their
// member lists, and the registry of namespace types.
#include "nolvo/kernel.h"
#include "nolvo/dump_stack.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/kernfs.h"
#include "nolvo/kobject.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

// ---- names ----------------------------------------------------------------------------------------

// A single "%s" shares a constant argument instead of copying it.
static const char *kobject_vasprintf_const(const char *fmt, va_list args) {
  if (!strcmp(fmt, "%s")) {
    va_list copy;
    va_copy(copy, args);
    const char *s = va_arg(copy, const char *);
    va_end(copy);
    return kstrdup_const(s, GFP_KERNEL);
  }
  return kvasprintf(GFP_KERNEL, fmt, args);
}

int kobject_format_name(struct kobject *kobj, const char *fmt, va_list args) {
  if (kobj->name && !fmt) return 0;
  const char *s = kobject_vasprintf_const(fmt, args);
  if (!s) return -ENOMEM;
  // A '/' would split the name into two directory levels.
  if (strchr(s, '/')) {
    char *t = kstrdup(s, GFP_KERNEL);
    kfree_const(s);
    if (!t) return -ENOMEM;
    strreplace(t, '/', '!');
    s = t;
  }
  kfree_const(kobj->name);
  kobj->name = s;
  return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int ret = kobject_format_name(kobj, fmt, args);
  va_end(args);
  return ret;
}

// ---- namespace types ------------------------------------------------------------------------------

static const struct kobject_ns_type_ops *kobj_ns_ops_table[KOBJ_NS_TYPES];

static bool kobj_ns_type_valid(enum kobj_ns_type type) { return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES; }

int kobj_ns_type_register(const struct kobject_ns_type_ops *ops) {
  enum kobj_ns_type type = ops->type;
  if (!kobj_ns_type_valid(type)) return -EINVAL;
  if (kobj_ns_ops_table[type]) return -EBUSY;
  kobj_ns_ops_table[type] = ops;
  return 0;
}

bool kobj_ns_type_registered(enum kobj_ns_type type) { return kobj_ns_type_valid(type) && kobj_ns_ops_table[type]; }

const struct kobject_ns_type_ops *kobj_child_ns_ops(struct kobject *parent) {
  if (parent && parent->kind && parent->kind->child_ns_type) return parent->kind->child_ns_type(parent);
  return nullptr;
}

const struct kobject_ns_type_ops *kobj_ns_ops(struct kobject *kobj) { return kobj_child_ns_ops(kobj->parent); }

static const struct kobject_ns_type_ops *kobj_ns_table_of(enum kobj_ns_type type) {
  return kobj_ns_type_valid(type) ? kobj_ns_ops_table[type] : nullptr;
}

bool kobj_ns_current_may_mount(enum kobj_ns_type type) {
  const struct kobject_ns_type_ops *ops = kobj_ns_table_of(type);
  return ops ? ops->may_mount() : true;
}

void *kobj_ns_grab_current(enum kobj_ns_type type) {
  const struct kobject_ns_type_ops *ops = kobj_ns_table_of(type);
  return ops ? ops->grab_current() : nullptr;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk) {
  const struct kobject_ns_type_ops *ops = kobj_ns_table_of(type);
  return ops && ops->netlink_ns ? ops->netlink_ns(sk) : nullptr;
}

const void *kobj_ns_initial(enum kobj_ns_type type) {
  const struct kobject_ns_type_ops *ops = kobj_ns_table_of(type);
  return ops ? ops->initial() : nullptr;
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns) {
  const struct kobject_ns_type_ops *ops = kobj_ns_table_of(type);
  if (ops && ops->drop) ops->drop(ns);
}

const void *kobject_namespace(struct kobject *kobj) {
  const struct kobject_ns_type_ops *ops = kobj_ns_ops(kobj);
  if (!ops || ops->type == KOBJ_NS_TYPE_NONE || !kobj->kind->namespace_of) return nullptr;
  return kobj->kind->namespace_of(kobj);
}

void kobject_owner_ids(struct kobject *kobj, u32 *uid, u32 *gid) {
  *uid = 0;
  *gid = 0;
  if (kobj->kind && kobj->kind->get_ownership) kobj->kind->get_ownership(kobj, uid, gid);
}

// ---- life -----------------------------------------------------------------------------------------

static void kobject_init_internal(struct kobject *kobj) {
  refcount_set(&kobj->refcount, 1);
  INIT_LIST_HEAD(&kobj->entry);
  kobj->in_sysfs = false;
  kobj->add_uevent_sent = false;
  kobj->remove_uevent_sent = false;
  kobj->initialized = true;
}

void kobject_init(struct kobject *kobj, const struct kobject_kind *kind) {
  const char *err;
  if (!kobj) {
    err = "invalid kobject pointer!";
    goto error;
  }
  if (!kind) {
    err = "must have a ktype to be initialized properly!\n";
    goto error;
  }
  if (kobj->initialized) {
    pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n", kobj);
    dump_stack();
  }
  kobject_init_internal(kobj);
  kobj->kind = kind;
  return;
error:
  pr_err("kobject (%p): %s\n", kobj, err);
  dump_stack();
}

struct kobject *kobject_get(struct kobject *kobj) {
  if (kobj) {
    if (!kobj->initialized)
      WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
           kobject_name(kobj), kobj);
    refcount_inc(&kobj->refcount);
  }
  return kobj;
}

struct kobject *kobject_get_unless_zero(struct kobject *kobj) {
  if (!kobj) return nullptr;
  if (!refcount_inc_not_zero(&kobj->refcount)) return nullptr;
  return kobj;
}

static void kobj_kset_join(struct kobject *kobj) {
  if (!kobj->kset) return;
  kobject_get(&kobj->kset->kobj);
  list_add_tail(&kobj->entry, &kobj->kset->members);
}

static void kobj_kset_leave(struct kobject *kobj) {
  if (!kobj->kset) return;
  list_del_init(&kobj->entry);
  kobject_put(&kobj->kset->kobj);
}

// The directory with the kind's default files and groups.
static int kobject_create_dir(struct kobject *kobj) {
  const struct kobject_kind *kind = kobj->kind;
  int error = sysfs_create_kobject_dir(kobj, kobject_namespace(kobj));
  if (error) return error;
  if (kind && kind->default_attrs) {
    error = sysfs_create_files(kobj, kind->default_attrs);
    if (error) goto err;
  }
  if (kind) {
    error = sysfs_create_groups(kobj, kind->default_groups);
    if (error) goto err;
  }
  kernfs_get(kobj->node);
  if (const struct kobject_ns_type_ops *ops = kobj_child_ns_ops(kobj)) {
    BUG_ON(ops->type != KOBJ_NS_TYPE_NET);
    BUG_ON(!kobj_ns_type_registered(ops->type));
    kernfs_enable_ns(kobj->node);
  }
  return 0;
err:
  sysfs_remove_kobject_dir(kobj);
  return error;
}

static int kobject_add_internal(struct kobject *kobj) {
  if (!kobj) return -ENOENT;
  if (!kobj->name || !kobj->name[0]) {
    WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
    return -EINVAL;
  }
  struct kobject *parent = kobject_get(kobj->parent);
  // A member of a set without a parent goes into the set's directory.
  if (kobj->kset) {
    if (!parent) parent = kobject_get(&kobj->kset->kobj);
    kobj_kset_join(kobj);
    kobj->parent = parent;
  }
  int error = kobject_create_dir(kobj);
  if (error) {
    kobj_kset_leave(kobj);
    kobj->parent = nullptr;
    if (error == -EEXIST)
      pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
             "directory.\n",
             "kobject_add_internal", kobject_name(kobj));
    else
      pr_err("%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj), error,
             parent ? kobject_name(parent) : "'none'");
    kobject_put(parent);
    return error;
  }
  kobj->in_sysfs = true;
  return 0;
}

static int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list args) {
  int ret = kobject_format_name(kobj, fmt, args);
  if (ret) {
    pr_err("kobject: can not set name properly!\n");
    return ret;
  }
  kobj->parent = parent;
  return kobject_add_internal(kobj);
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) {
  if (!kobj) return -EINVAL;
  if (!kobj->initialized) {
    pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
           kobject_name(kobj), kobj);
    dump_stack();
    return -EINVAL;
  }
  va_list args;
  va_start(args, fmt);
  int ret = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  return ret;
}

int kobject_init_and_add(struct kobject *kobj, const struct kobject_kind *kind, struct kobject *parent,
                         const char *fmt, ...) {
  kobject_init(kobj, kind);
  va_list args;
  va_start(args, fmt);
  int ret = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  return ret;
}

// Removal from sysfs and from the set; the parent reference stays with the caller.
static void kobject_del_internal(struct kobject *kobj) {
  struct kernfs_node *node = kobj->node;
  if (kobj->kind) sysfs_remove_groups(kobj, kobj->kind->default_groups);
  if (kobj->add_uevent_sent && !kobj->remove_uevent_sent) kobject_uevent(kobj, KOBJ_REMOVE);
  sysfs_remove_kobject_dir(kobj);
  kernfs_put(node);
  kobj->in_sysfs = false;
  kobj_kset_leave(kobj);
  kobj->parent = nullptr;
}

void kobject_del(struct kobject *kobj) {
  if (!kobj) return;
  struct kobject *parent = kobj->parent;
  kobject_del_internal(kobj);
  kobject_put(parent);
}

static void kobject_cleanup(struct kobject *kobj) {
  struct kobject *parent = kobj->parent;
  const struct kobject_kind *kind = kobj->kind;
  const char *name = kobj->name;
  // An object never added holds no parent reference to drop.
  if (kobj->in_sysfs)
    kobject_del_internal(kobj);
  else
    parent = nullptr;
  if (kind && kind->release) kind->release(kobj);
  kfree_const(name);
  kobject_put(parent);
}

void kobject_put(struct kobject *kobj) {
  if (!kobj) return;
  if (!kobj->initialized)
    WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
         kobject_name(kobj), kobj);
  if (refcount_dec_and_test(&kobj->refcount)) kobject_cleanup(kobj);
}

static void plain_kobject_release(struct kobject *kobj) { kfree(kobj); }

const struct kobject_kind plain_kobject_kind = {
    .release = plain_kobject_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent) {
  struct kobject *kobj = (struct kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
  if (!kobj) return nullptr;
  kobject_init(kobj, &plain_kobject_kind);
  int ret = kobject_add(kobj, parent, "%s", name);
  if (ret) {
    pr_warn("%s: kobject_add error: %d\n", "kobject_create_and_add", ret);
    kobject_put(kobj);
    return nullptr;
  }
  return kobj;
}

// ---- paths, renames, moves ------------------------------------------------------------------------

char *kobject_get_path(struct kobject *kobj, gfp_t gfp) {
  size_t length = 1;
  for (struct kobject *p = kobj; p; p = p->parent) {
    if (!p->name) return nullptr;
    length += strlen(p->name) + 1;
  }
  if (length <= 1) return nullptr;
  char *path = (char *)kzalloc(length, gfp);
  if (!path) return nullptr;
  // Filled from the end: the object's own name last.
  --length;
  for (struct kobject *p = kobj; p; p = p->parent) {
    size_t cur = strlen(p->name);
    length -= cur;
    memcpy(path + length, p->name, cur);
    path[--length] = '/';
  }
  return path;
}

// "DEVPATH_OLD=" and the object's path, newly allocated, or null.
static char *kobject_old_devpath(struct kobject *kobj) {
  char *devpath = kobject_get_path(kobj, GFP_KERNEL);
  if (!devpath) return nullptr;
  char *text = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
  if (text) sprintf(text, "DEVPATH_OLD=%s", devpath);
  kfree(devpath);
  return text;
}

int kobject_rename(struct kobject *kobj, const char *new_name) {
  kobj = kobject_get(kobj);
  if (!kobj) return -EINVAL;
  if (!kobj->parent) {
    kobject_put(kobj);
    return -EINVAL;
  }
  int error = -ENOMEM;
  const char *dup_name = nullptr;
  char *envp[2] = {kobject_old_devpath(kobj), nullptr};
  if (!envp[0]) goto out;
  dup_name = kstrdup_const(new_name, GFP_KERNEL);
  if (!dup_name) goto out;
  error = sysfs_rename_kobject_dir(kobj, new_name, kobject_namespace(kobj));
  if (error) goto out;
  {
    // The old name goes; the copy stays.
    const char *old = kobj->name;
    kobj->name = dup_name;
    dup_name = old;
  }
  kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
  kfree_const(dup_name);
  kfree(envp[0]);
  kobject_put(kobj);
  return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent) {
  kobj = kobject_get(kobj);
  if (!kobj) return -EINVAL;
  new_parent = kobject_get(new_parent);
  if (!new_parent && kobj->kset) new_parent = kobject_get(&kobj->kset->kobj);
  int error = -ENOMEM;
  char *envp[2] = {kobject_old_devpath(kobj), nullptr};
  if (!envp[0]) goto out;
  error = sysfs_move_kobject_dir(kobj, new_parent, kobject_namespace(kobj));
  if (error) goto out;
  {
    struct kobject *old_parent = kobj->parent;
    kobj->parent = new_parent;
    new_parent = nullptr;
    kobject_put(old_parent);
  }
  kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
  kobject_put(new_parent);
  kobject_put(kobj);
  kfree(envp[0]);
  return error;
}

// ---- attributes of plain objects ------------------------------------------------------------------

static ssize_t kobj_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct kobject_attribute *kattr = container_of(attr, struct kobject_attribute, attr);
  return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

static ssize_t kobj_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t count) {
  struct kobject_attribute *kattr = container_of(attr, struct kobject_attribute, attr);
  return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

const struct sysfs_ops kobj_sysfs_ops = {
    .show = kobj_attr_show,
    .store = kobj_attr_store,
};
EXPORT_SYMBOL(kobj_sysfs_ops);

// ---- sets -----------------------------------------------------------------------------------------

void kset_prepare(struct kset *kset) {
  kobject_init_internal(&kset->kobj);
  INIT_LIST_HEAD(&kset->members);
}

int kset_register(struct kset *kset) {
  if (!kset) return -EINVAL;
  kset_prepare(kset);
  int err = kobject_add_internal(&kset->kobj);
  if (err) return err;
  kobject_uevent(&kset->kobj, KOBJ_ADD);
  return 0;
}

void kset_unregister(struct kset *kset) {
  if (!kset) return;
  kobject_del(&kset->kobj);
  kobject_put(&kset->kobj);
}

struct kobject *kset_find_obj(struct kset *kset, const char *name) {
  struct kobject *k;
  list_for_each_entry(k, &kset->members, entry) {
    if (kobject_name(k) && !strcmp(kobject_name(k), name)) return kobject_get_unless_zero(k);
  }
  return nullptr;
}

static void kset_release(struct kobject *kobj) { kfree(to_kset(kobj)); }

static void kset_get_ownership(struct kobject *kobj, u32 *uid, u32 *gid) {
  if (kobj->parent) kobject_owner_ids(kobj->parent, uid, gid);
}

const struct kobject_kind kset_default_kind = {
    .release = kset_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .get_ownership = kset_get_ownership,
};

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_hooks *hooks, struct kobject *parent) {
  struct kset *kset = (struct kset *)kzalloc(sizeof(*kset), GFP_KERNEL);
  if (!kset) return nullptr;
  if (kobject_set_name(&kset->kobj, "%s", name)) {
    kfree(kset);
    return nullptr;
  }
  kset->uevent_hooks = hooks;
  kset->kobj.parent = parent;
  kset->kobj.kind = &kset_default_kind;
  kset->kobj.kset = nullptr;
  if (kset_register(kset)) {
    // The set's own reference frees the name and the record.
    kobject_put(&kset->kobj);
    return nullptr;
  }
  return kset;
}
