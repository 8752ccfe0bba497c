// Console back-end binding: the registry of text back ends, binding ranges
// of VTs to them, unbinding and unregistration, and the "vtconsole" class
// whose "vtcon%i" devices let an administrator bind and unbind.
#include "nolvo/kernel.h"
#include "nolvo/mm_types.h"
#include "nolvo/console.h"
#include "nolvo/device.h"
#include "nolvo/init.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kstrtox.h"
#include "nolvo/module.h"
#include "nolvo/vt.h"
#include "nolvo/workqueue.h"
#include "vt_internal.h"

enum : unsigned int { CON_DRIVER_LOADABLE = 1, CON_DRIVER_INITIAL = 2, CON_DRIVER_HAS_DEVICE = 4, CON_DRIVER_ZOMBIE = 8 };

struct backend_entry {
  const struct text_console_ops *ops;
  const char *description;
  struct device *device;
  int node;
  int first, last;
  unsigned int flags;
};

static struct backend_entry backend_registry[MAX_NR_CON_DRIVER];
struct device_class *vtconsole_class;

static struct backend_entry *entry_of(const struct text_console_ops *ops) {
  for (auto &e : backend_registry)
    if (e.ops == ops) return &e;
  return nullptr;
}

const char *backend_description(const struct text_console_ops *ops) {
  struct backend_entry *e = entry_of(ops);
  return e ? e->description : nullptr;
}

bool con_is_bound(const struct text_console_ops *ops) {
  for (auto *b : backend_of_vt)
    if (b == ops) return true;
  return false;
}

void backend_registry_enter_boot(const struct text_console_ops *ops, const char *desc) {
  for (unsigned int i = 0; i < MAX_NR_CON_DRIVER; i++) {
    struct backend_entry *e = &backend_registry[i];
    if (e->ops || (e->flags & CON_DRIVER_ZOMBIE)) continue;
    e->ops = ops;
    e->description = desc;
    e->node = (int)i;
    e->first = 0;
    e->last = MAX_NR_CONSOLES - 1;
    e->flags = CON_DRIVER_INITIAL;
    return;
  }
}

int backend_bind(const struct text_console_ops *ops, int first, int last, int deflt) {
  if (!try_module_get(ops->owner_module)) return -ENODEV;
  struct backend_entry *e = entry_of(ops);
  if (!e) {
    module_put(ops->owner_module);
    return -ENODEV;
  }
  if (!(e->flags & CON_DRIVER_INITIAL)) {
    ops->probe();
    e->flags |= CON_DRIVER_INITIAL;
  }
  if (deflt) {
    if (default_backend) module_put(default_backend->owner_module);
    __module_get(ops->owner_module);
    default_backend = ops;
  }
  first = max(first, e->first);
  last = min(last, e->last);
  struct vc_record *changed = nullptr, *visible = nullptr;
  for (int i = first; i <= last; i++) {
    if (backend_of_vt[i]) module_put(backend_of_vt[i]->owner_module);
    __module_get(ops->owner_module);
    backend_of_vt[i] = ops;
    struct vc_record *vc = vc_cons[i].vc;
    if (!vc || !vc->backend) continue;
    changed = vc;
    if (con_is_visible(vc)) {
      visible = vc;
      vc_sync_to_buffer(vc);
    }
    bool had_color = vc->has_color;
    vc->backend->detach(vc);
    vc->screen_start = (unsigned long)vc->screen_buffer;
    vt_visual_setup(vc, (unsigned int)i, 0);
    // The set-up dropped the VT's map; a back end without maps of its own
    // would leave it with none.
    if (!*vc->unimap_location) con_set_default_unimap(vc);
    vc_map_origin(vc);
    refresh_attributes(vc);
    if (had_color != (bool)vc->has_color) vc_reset_cell_attrs(vc);
  }
  printk(KERN_INFO "Console: switching ");
  if (!deflt) printk(KERN_CONT "consoles %d-%d ", first + 1, last + 1);
  if (changed) {
    printk(KERN_CONT "to %s %s %dx%d\n", changed->has_color ? "colour" : "mono", e->description, changed->columns,
           changed->rows);
    if (visible) redraw_screen(visible, 0);
  } else {
    printk(KERN_CONT "to %s\n", e->description);
  }
  module_put(ops->owner_module);
  return 0;
}

// ---- the vtcon devices ---------------------------------------------------------------------

static ssize_t bind_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct backend_entry *e = (struct backend_entry *)dev_get_drvdata(dev);
  console_lock();
  int bound = e->ops && con_is_bound(e->ops);
  console_unlock();
  return snprintf(buf, PAGE_SIZE, "%i\n", bound);
}

static void bind_from_boot_backend(struct backend_entry *e) {
  const struct text_console_ops *boot = nullptr;
  for (auto &x : backend_registry)
    if (x.ops && !(x.flags & CON_DRIVER_LOADABLE)) {
      boot = x.ops;
      break;
    }
  if (!boot) return;
  for (;;) {
    int first = -1, last = -1;
    for (int i = e->first; i <= e->last; i++) {
      if (backend_of_vt[i] == boot) {
        if (first < 0) first = i;
        last = i;
      } else if (first >= 0) {
        break;
      }
    }
    if (first < 0) return;
    // A bind that fails (the back end's module is going away) leaves the
    // run where it was: stop rather than find it again for ever.
    if (backend_bind(e->ops, first, last, first == 0 && last == MAX_NR_CONSOLES - 1)) return;
  }
}

static void unbind_runs(struct backend_entry *e) {
  for (;;) {
    int first = -1, last = -1;
    for (int i = e->first; i <= e->last; i++) {
      if (backend_of_vt[i] == e->ops) {
        if (first < 0) first = i;
        last = i;
      } else if (first >= 0) {
        break;
      }
    }
    if (first < 0) return;
    if (do_unbind_con_driver(e->ops, first, last, first == 0 && last == MAX_NR_CONSOLES - 1)) return;
  }
}

static ssize_t bind_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct backend_entry *e = (struct backend_entry *)dev_get_drvdata(dev);
  unsigned long bind = simple_strtoul(buf, nullptr, 0);
  console_lock();
  if (e->ops && (e->flags & CON_DRIVER_LOADABLE)) {
    if (bind) bind_from_boot_backend(e);
    else unbind_runs(e);
  }
  console_unlock();
  return (ssize_t)count;
}

static ssize_t name_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct backend_entry *e = (struct backend_entry *)dev_get_drvdata(dev);
  return snprintf(buf, PAGE_SIZE, "%s %s\n", (e->flags & CON_DRIVER_LOADABLE) ? "(M)" : "(S)",
                  e->description ? e->description : "");
}

static struct device_attribute_file dev_attr_bind = {{"bind", 0644}, bind_show, bind_store};
static struct device_attribute_file dev_attr_name = {{"name", 0444}, name_show, nullptr};
static struct sysfs_attribute *vtcon_attrs[] = {&dev_attr_bind.attr, &dev_attr_name.attr, nullptr};
static const struct sysfs_attribute_group vtcon_group = {.attrs = vtcon_attrs};
static const struct sysfs_attribute_group *vtcon_groups[] = {&vtcon_group, nullptr};

static void backend_make_device(struct backend_entry *e) {
  if (!vtconsole_class) return;
  struct device *d = device_create_with_groups(vtconsole_class, nullptr, MKDEV(0, (unsigned int)e->node), e,
                                               vtcon_groups, "vtcon%i", e->node);
  if (IS_ERR(d)) {
    printk(KERN_WARNING "Unable to create device for %s; errno = %ld\n", e->description, PTR_ERR(d));
    e->device = nullptr;
    return;
  }
  e->device = d;
  e->flags |= CON_DRIVER_HAS_DEVICE;
}

// ---- registration -------------------------------------------------------------------------------

int do_take_over_console(const struct text_console_ops *ops, int first, int last, int deflt) {
  if (!try_module_get(ops->owner_module)) return -ENODEV;
  if (!entry_of(ops)) {
    const char *desc = ops->probe();
    if (!desc) {
      module_put(ops->owner_module);
      return -ENODEV;
    }
    struct backend_entry *e = nullptr;
    for (unsigned int i = 0; i < MAX_NR_CON_DRIVER; i++) {
      struct backend_entry *x = &backend_registry[i];
      if (!x->ops && !(x->flags & CON_DRIVER_ZOMBIE)) {
        e = x;
        e->node = (int)i;
        break;
      }
    }
    if (!e) {
      module_put(ops->owner_module);
      return -EINVAL;
    }
    e->ops = ops;
    e->description = desc;
    // The range is kept within the VT table: binding and unbinding index
    // backend_of_vt over it.
    e->first = max(first, 0);
    e->last = min(last, MAX_NR_CONSOLES - 1);
    e->flags = CON_DRIVER_LOADABLE | CON_DRIVER_INITIAL;
    backend_make_device(e);
  }
  module_put(ops->owner_module);
  backend_bind(ops, first, last, deflt);
  return 0;
}

int do_unbind_con_driver(const struct text_console_ops *ops, int first, int last, int deflt) {
  if (!try_module_get(ops->owner_module)) return -ENODEV;
  struct backend_entry *e = entry_of(ops);
  if (!e || !(e->flags & CON_DRIVER_LOADABLE)) {
    module_put(ops->owner_module);
    return -ENODEV;
  }
  const struct text_console_ops *repl = nullptr;
  struct backend_entry *re = nullptr;
  for (auto &x : backend_registry)
    if (x.ops && x.ops != ops) {
      repl = x.ops;
      re = &x;
      break;
    }
  if (!repl) {
    module_put(ops->owner_module);
    return -ENODEV;
  }
  if (!con_is_bound(ops)) {
    module_put(ops->owner_module);
    return 0;
  }
  first = max(first, e->first);
  last = min(last, e->last);
  for (int i = first; i <= last; i++) {
    if (backend_of_vt[i] != ops) continue;
    module_put(ops->owner_module);
    backend_of_vt[i] = nullptr;
  }
  if (!con_is_bound(repl)) {
    const struct text_console_ops *keep = default_backend;
    repl->probe();
    re->flags |= CON_DRIVER_INITIAL;
    default_backend = keep;
  }
  if (!con_is_bound(ops)) e->flags &= ~CON_DRIVER_INITIAL;
  backend_bind(repl, first, last, deflt);
  module_put(ops->owner_module);
  return 0;
}

static void backend_removal_work(struct work_item *) {
  console_lock();
  for (auto &e : backend_registry) {
    if (!(e.flags & CON_DRIVER_ZOMBIE)) continue;
    if (e.flags & CON_DRIVER_HAS_DEVICE) {
      e.flags &= ~CON_DRIVER_HAS_DEVICE;
      console_unlock();
      device_destroy(vtconsole_class, MKDEV(0, (unsigned int)e.node));
      console_lock();
    }
    e.description = nullptr;
    e.device = nullptr;
    e.node = 0;
    e.first = e.last = 0;
    e.flags = 0;
  }
  console_unlock();
}
static DECLARE_WORK(backend_removal, backend_removal_work);

int do_unregister_con_driver(const struct text_console_ops *ops) {
  if (con_is_bound(ops)) return -EBUSY;
  if (ops == default_backend) return -EINVAL;
  struct backend_entry *e = entry_of(ops);
  if (!e) return -ENODEV;
  e->ops = nullptr;
  e->flags = CON_DRIVER_ZOMBIE;
  schedule_work(&backend_removal);
  return 0;
}

void give_up_console(const struct text_console_ops *ops) {
  console_lock();
  do_unregister_con_driver(ops);
  console_unlock();
}

int vtconsole_class_init(void) {
  struct device_class *c = class_create(nullptr, "vtconsole");
  if (IS_ERR(c)) {
    printk(KERN_WARNING "Unable to create vt console class; errno = %ld\n", PTR_ERR(c));
    return 0;
  }
  vtconsole_class = c;
  console_lock();
  for (auto &e : backend_registry)
    if (e.ops && !(e.flags & CON_DRIVER_HAS_DEVICE)) backend_make_device(&e);
  console_unlock();
  return 0;
}
core_initcall(vtconsole_class_init);
