// /sys/module for the image's own parameters: every built-in parameter with
// a permission becomes /sys/module/<module>/parameters/<name>, the module
// directory made on first use with its "uevent" file and announced after
// each parameter it receives; a loaded module's "parameters" directory,
// made and removed with its /sys/module directory.
#include "nolvo/kernel.h"
#include "nolvo/kobject.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "internal.h"

namespace {

// One parameter file: the sysfs face and the parameter operations behind it.
struct param_file {
  struct sysfs_attribute attr;
  struct module_attribute mattr;
  char name[MODULE_NAME_LEN];
};

// The directory of one module name of the image.
struct builtin_module {
  struct module_kobject mk;
  char name[MODULE_NAME_LEN];
  struct sysfs_attribute_group group;
  struct sysfs_attribute **attrs;  // null-terminated, `count` files
  unsigned int count, room;
  struct builtin_module *next;
};

struct builtin_module *builtin_modules;

struct sysfs_attribute uevent_attr = {"uevent", 0200};

ssize_t builtin_show(struct kobject *, struct sysfs_attribute *attr, char *buf) {
  if (attr == &uevent_attr) return -EIO;
  return module_attr_show(&container_of(attr, struct param_file, attr)->mattr, buf);
}

ssize_t builtin_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t len) {
  if (attr == &uevent_attr) {
    int err = kobject_uevent_from_text(kobj, buf, len);
    return err ? err : (ssize_t)len;
  }
  return module_attr_store(&container_of(attr, struct param_file, attr)->mattr, buf, len);
}

const struct sysfs_ops builtin_sysfs_ops = {builtin_show, builtin_store};
// The directories stay for the system's life: nothing to free.
void builtin_release(struct kobject *) {}
const struct kobject_kind builtin_kind = {builtin_release, &builtin_sysfs_ops};

struct builtin_module *builtin_module_of(const char *name) {
  for (struct builtin_module *b = builtin_modules; b; b = b->next)
    if (!strcmp(b->name, name)) return b;
  struct builtin_module *b = (struct builtin_module *)kzalloc(sizeof(struct builtin_module), GFP_KERNEL);
  if (!b) return nullptr;
  strscpy(b->name, name, sizeof(b->name));
  b->mk.kobj.kset = module_kset;
  int err = kobject_init_and_add(&b->mk.kobj, &builtin_kind, nullptr, "%s", name);
  if (!err) err = sysfs_create_file(&b->mk.kobj, &uevent_attr);
  if (err) {
    printk(KERN_CRIT "Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
    kobject_put(&b->mk.kobj);
    return nullptr;
  }
  b->group.name = "parameters";
  b->next = builtin_modules;
  builtin_modules = b;
  return b;
}

// Adds the file to the module's "parameters" group, which is made again with it.
int builtin_add_file(struct builtin_module *b, struct param_file *f) {
  if (b->count + 1 >= b->room) {
    unsigned int room = b->room ? b->room * 2 : 8;
    struct sysfs_attribute **attrs = (struct sysfs_attribute **)kzalloc(sizeof(struct sysfs_attribute *) * room, GFP_KERNEL);
    if (!attrs) return -ENOMEM;
    if (b->attrs) memcpy(attrs, b->attrs, sizeof(*attrs) * b->count);
    if (b->count) sysfs_remove_group(&b->mk.kobj, &b->group);
    kfree(b->attrs);
    b->attrs = attrs;
    b->room = room;
  } else if (b->count) {
    sysfs_remove_group(&b->mk.kobj, &b->group);
  }
  b->attrs[b->count++] = &f->attr;
  b->attrs[b->count] = nullptr;
  b->group.attrs = b->attrs;
  int err = sysfs_create_group(&b->mk.kobj, &b->group);
  if (err) {
    // The caller frees the file: it must not stay in the group, and the
    // files before it come back without it.
    b->attrs[--b->count] = nullptr;
    if (b->count) sysfs_create_group(&b->mk.kobj, &b->group);
  }
  return err;
}

}  // namespace

// ---- loaded modules ---------------------------------------------------------------------------

// The "parameters" directory of a loaded module: one file per parameter
// with a permission, made and removed as a whole.
struct module_param_attrs {
  struct sysfs_attribute_group group;
  unsigned int count;
  struct param_file *files;
  struct sysfs_attribute *attrs[];  // count + 1, null-terminated
};

int param_sysfs_add_module(struct module *mod) {
  unsigned int count = 0;
  for (unsigned int i = 0; i < mod->num_kp; i++)
    if (mod->kp[i].perm) count++;
  // A module whose parameters have no file gets no directory.
  if (!count) return 0;
  struct module_param_attrs *mp = (struct module_param_attrs *)kzalloc(
      sizeof(*mp) + sizeof(mp->attrs[0]) * (count + 1), GFP_KERNEL);
  if (!mp) return -ENOMEM;
  mp->files = (struct param_file *)kzalloc(sizeof(struct param_file) * count, GFP_KERNEL);
  if (!mp->files) {
    kfree(mp);
    return -ENOMEM;
  }
  for (unsigned int i = 0; i < mod->num_kp; i++) {
    const struct kernel_param *kp = &mod->kp[i];
    if (!kp->perm) continue;
    struct param_file *f = &mp->files[mp->count];
    strscpy(f->name, kp->name, sizeof(f->name));
    param_attr_init(&f->mattr, kp, f->name);
    f->mattr.mod = mod;
    f->attr.name = f->name;
    f->attr.mode = kp->perm;
    mp->attrs[mp->count++] = &f->attr;
  }
  mp->group.name = "parameters";
  mp->group.attrs = mp->attrs;
  int err = sysfs_create_group(&mod->mkobj.kobj, &mp->group);
  if (err) {
    kfree(mp->files);
    kfree(mp);
    return err;
  }
  mod->mkobj.mp = mp;
  return 0;
}

void param_sysfs_remove_module(struct module *mod) {
  struct module_param_attrs *mp = mod->mkobj.mp;
  if (!mp) return;
  sysfs_remove_group(&mod->mkobj.kobj, &mp->group);
  mod->mkobj.mp = nullptr;
  kfree(mp->files);
  kfree(mp);
}

const struct module_attribute *param_sysfs_file(struct module_kobject *mk, struct sysfs_attribute *attr) {
  struct module_param_attrs *mp = mk->mp;
  if (!mp) return nullptr;
  struct param_file *f = container_of(attr, struct param_file, attr);
  if (f < mp->files || f >= mp->files + mp->count) return nullptr;
  return &f->mattr;
}

int param_sysfs_builtin(void) {
  for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
    if (!kp->perm) continue;
    struct param_file *f = (struct param_file *)kzalloc(sizeof(struct param_file), GFP_KERNEL);
    if (!f) return -ENOMEM;
    char modname[MODULE_NAME_LEN];
    strscpy(f->name, param_sysfs_names(kp, modname), sizeof(f->name));
    param_attr_init(&f->mattr, kp, f->name);
    f->attr.name = f->name;
    f->attr.mode = kp->perm;
    struct builtin_module *b = builtin_module_of(modname);
    if (!b || builtin_add_file(b, f)) {
      kfree(f);
      continue;
    }
    kobject_uevent(&b->mk.kobj, KOBJ_ADD);
  }
  return 0;
}
