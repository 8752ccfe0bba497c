// The serio bus: ports and protocol drivers matched by port identity.
// Registering ports, attaching drivers, rescans and reconnects are queued as
// events (from any context) and carried out in order by one work item under
// serio_mutex; received bytes go to the bound driver with the port lock held.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/mm_types.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/serio.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

// Keeps the tree of serio ports and binds drivers to them through the driver core. A new port is
// initialised at once but joins serio_list, its parent's children and the bus only when the event
// work reaches it; device_add can then match and probe a driver. A driver that calls serio_open
// becomes serio->drv, the target of serio_interrupt, until serio_close. serio_mutex covers changes
// to the tree and the bindings made here, and each port's drv_mutex, taken inside it, covers the
// driver's callbacks. A byte on a port without a driver queues a rescan, which leads back to the
// same work.
static DEFINE_MUTEX(serio_mutex);
static LIST_HEAD(serio_list);
static atomic_t serio_number = ATOMIC_INIT(-1);

// ---- events --------------------------------------------------------------------------------------------

enum serio_event_type : int {
  SERIO_RESCAN_PORT = 0,
  SERIO_RECONNECT_PORT = 1,
  SERIO_RECONNECT_SUBTREE = 2,
  SERIO_REGISTER_PORT = 3,
  SERIO_ATTACH_DRIVER = 4,
};

// object is a serio_port_driver for SERIO_ATTACH_DRIVER and a serio for the other types. It is a
// bare pointer without a reference, so the events of an object must be purged before it is freed.
struct serio_event {
  int type;
  void *object;
  struct module *owner;
  struct list_head node;
};

static LIST_HEAD(serio_event_list);
// Taken with interrupts off, since serio_interrupt queues rescans. It nests inside a port's lock
// there, so no port lock may be taken while this one is held.
static DEFINE_SPINLOCK(serio_event_lock);

static void serio_handle_event(struct work_item *work);
static DECLARE_WORK(serio_event_work, serio_handle_event);

static int serio_queue_event(void *object, struct module *owner, int type) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&serio_event_lock, flags);
  struct serio_event *event;
  // A request like the newest one queued for the object is already on its way.
  list_for_each_entry_reverse(event, &serio_event_list, node) {
    // Only the newest event of the object is compared, because order matters. With a rescan and
    // then a reconnect queued, another rescan is added; a second reconnect would be dropped and
    // reported as success.
    if (event->object == object) {
      if (event->type == type) goto out;
      break;
    }
  }
  // The spinlock is held with interrupts off, so the allocation must not sleep.
  event = (struct serio_event *)kmalloc(sizeof(*event), GFP_ATOMIC);
  if (!event) {
    pr_err("serio: Not enough memory to queue event %d\n", type);
    ret = -ENOMEM;
    goto out;
  }
  // The reference lasts until serio_free_event, which keeps the owner loaded while its event is
  // queued or being handled.
  if (!try_module_get(owner)) {
    pr_warn("serio: Can't get module reference, dropping event %d\n", type);
    kfree(event);
    ret = -EINVAL;
    goto out;
  }
  event->type = type;
  event->object = object;
  event->owner = owner;
  list_add_tail(&event->node, &serio_event_list);
  queue_work(system_long_wq, &serio_event_work);
out:
  spin_unlock_irqrestore(&serio_event_lock, flags);
  return ret;
}

// The event must already be off the list.
static void serio_free_event(struct serio_event *event) {
  module_put(event->owner);
  kfree(event);
}

// Drops further requests that one piece of work has already satisfied. The object is compared by
// address and not touched, so it may be gone by now.
static void serio_remove_duplicate_events(void *object, int type) {
  unsigned long flags;
  spin_lock_irqsave(&serio_event_lock, flags);
  struct serio_event *e, *next;
  list_for_each_entry_safe(e, next, &serio_event_list, node) {
    if (e->object == object && e->type == type) {
      list_del_init(&e->node);
      serio_free_event(e);
    }
  }
  spin_unlock_irqrestore(&serio_event_lock, flags);
}

// Unlinks the oldest event and hands it to the caller, who must free it with serio_free_event.
// Null means the queue is empty.
static struct serio_event *serio_get_event(void) {
  unsigned long flags;
  spin_lock_irqsave(&serio_event_lock, flags);
  struct serio_event *event = list_first_entry_or_null(&serio_event_list, struct serio_event, node);
  if (event) list_del_init(&event->node);
  spin_unlock_irqrestore(&serio_event_lock, flags);
  return event;
}

// Drops every queued event of a port or driver that goes away.
static void serio_remove_pending_events(void *object) {
  unsigned long flags;
  spin_lock_irqsave(&serio_event_lock, flags);
  struct serio_event *e, *next;
  list_for_each_entry_safe(e, next, &serio_event_list, node) {
    if (e->object == object) {
      list_del_init(&e->node);
      serio_free_event(e);
    }
  }
  spin_unlock_irqrestore(&serio_event_lock, flags);
}

// A port still waiting to be registered whose parent is `parent`.
static struct serio *serio_get_pending_child(struct serio *parent) {
  unsigned long flags;
  struct serio *child = nullptr;
  spin_lock_irqsave(&serio_event_lock, flags);
  struct serio_event *e;
  list_for_each_entry(e, &serio_event_list, node) {
    // The type is tested first because object may be a driver, for which the cast to a port would
    // be wrong.
    if (e->type == SERIO_REGISTER_PORT && ((struct serio *)e->object)->parent == parent) {
      child = (struct serio *)e->object;
      break;
    }
  }
  spin_unlock_irqrestore(&serio_event_lock, flags);
  return child;
}

// ---- binding -----------------------------------------------------------------------------------------------

bool serio_match_port(const struct serio_device_id *ids, const struct serio *serio) {
  for (; ids->type || ids->proto; ids++) {
    if ((ids->type == SERIO_ANY || ids->type == serio->id.type) &&
        (ids->proto == SERIO_ANY || ids->proto == serio->id.proto) &&
        (ids->extra == SERIO_ANY || ids->extra == serio->id.extra) &&
        (ids->id == SERIO_ANY || ids->id == serio->id.id))
      return true;
  }
  return false;
}

static int serio_connect_driver(struct serio *serio, struct serio_port_driver *drv) {
  mutex_lock(&serio->drv_mutex);
  int ret = drv->connect(serio, drv);
  mutex_unlock(&serio->drv_mutex);
  return ret;
}

static int serio_reconnect_driver(struct serio *serio) {
  // A port without a driver, or whose driver has no reconnect hook, counts as a failure, so that
  // serio_reconnect_port falls back to a fresh driver search.
  int ret = -1;
  mutex_lock(&serio->drv_mutex);
  if (serio->drv && serio->drv->reconnect) ret = serio->drv->reconnect(serio);
  mutex_unlock(&serio->drv_mutex);
  return ret;
}

static void serio_disconnect_driver(struct serio *serio) {
  mutex_lock(&serio->drv_mutex);
  if (serio->drv && serio->drv->disconnect) serio->drv->disconnect(serio);
  mutex_unlock(&serio->drv_mutex);
}

static void serio_find_driver(struct serio *serio) {
  int error = device_attach(&serio->dev);
  // A deferred probe is not reported, since the driver core tries it again later.
  if (error < 0 && error != -EPROBE_DEFER)
    dev_warn(&serio->dev, "device_attach() failed for %s (%s), error: %d\n", serio->phys, serio->name, error);
}

static void serio_release_driver(struct serio *serio) { device_release_driver(&serio->dev); }

// ---- ports ---------------------------------------------------------------------------------------------------

static void serio_release_port(struct device *dev) {
  struct serio *serio = to_serio_port(dev);
  kfree(serio);
}

// A const object at file scope has internal linkage in C++ unless it was declared extern before,
// so this line also makes the definition further down external.
extern const struct sysfs_attribute_group *const serio_device_attr_groups[];

static void serio_init_port(struct serio *serio) {
  INIT_LIST_HEAD(&serio->node);
  INIT_LIST_HEAD(&serio->child_node);
  INIT_LIST_HEAD(&serio->children);
  spin_lock_init(&serio->lock);
  __mutex_init(&serio->drv_mutex, "&serio->drv_mutex", nullptr);
  device_initialize(&serio->dev);
  // The counter starts at -1, so the first port is named serio0.
  dev_set_name(&serio->dev, "serio%lu", (unsigned long)atomic_inc_return(&serio_number));
  serio->dev.bus = &serio_bus;
  serio->dev.release = serio_release_port;
  serio->dev.groups = (const struct sysfs_attribute_group **)serio_device_attr_groups;
  // parent must be filled in before registration. For a port without one, dev.parent is left as
  // the caller set it, which lets a port hang below some other kind of device.
  if (serio->parent) {
    serio->dev.parent = &serio->parent->dev;
    serio->depth = serio->parent->depth + 1;
  } else {
    serio->depth = 0;
  }
}

static void serio_add_port(struct serio *serio) {
  struct serio *parent = serio->parent;
  if (parent) {
    // The parent's receive path stays paused while its list changes, so code running there can't
    // meet a half-linked child.
    serio_pause_rx(parent);
    list_add_tail(&serio->child_node, &parent->children);
    serio_continue_rx(parent);
  }
  list_add_tail(&serio->node, &serio_list);
  // Starts the port before device_add, because that call may probe a driver which opens the port
  // at once.
  if (serio->start) serio->start(serio);
  int error = device_add(&serio->dev);
  if (error)
    dev_err(&serio->dev, "device_add() failed for %s (%s), error: %d\n", serio->phys, serio->name, error);
}

// Needs serio_mutex, which keeps the event work from picking up a pending child while it is being
// dropped here. The port may be freed by the last line, so callers must not use it afterwards.
static void serio_destroy_port(struct serio *serio) {
  struct serio *child;
  while ((child = serio_get_pending_child(serio)) != nullptr) {
    // Taking the child's events off the queue is what lets the loop advance. The child was never
    // added to the bus, so dropping its initial reference is enough.
    serio_remove_pending_events(child);
    put_device(&child->dev);
  }
  if (serio->stop) serio->stop(serio);
  if (serio->parent) {
    serio_pause_rx(serio->parent);
    list_del_init(&serio->child_node);
    serio_continue_rx(serio->parent);
    serio->parent = nullptr;
  }
  // A port removed before its registration event ran, or whose device_add failed, has no device to
  // delete.
  if (device_is_registered(&serio->dev)) device_del(&serio->dev);
  list_del_init(&serio->node);
  // Must come before the reference is dropped, or the event work could later use a freed port.
  serio_remove_pending_events(serio);
  put_device(&serio->dev);
}

// Releases the drivers of a port and of everything below it, destroying
// the ports below.
static void serio_disconnect_port(struct serio *serio) {
  struct serio *s = serio;
  while (!list_empty(&serio->children)) {
    while (!list_empty(&s->children)) s = list_first_entry(&s->children, struct serio, child_node);
    if (s != serio) {
      // Saved now because serio_destroy_port clears s->parent and may free s.
      struct serio *parent = s->parent;
      serio_release_driver(s);
      serio_destroy_port(s);
      s = parent;
    }
  }
  serio_release_driver(serio);
}

static int serio_reconnect_port(struct serio *serio) {
  int error = serio_reconnect_driver(serio);
  if (error) {
    serio_disconnect_port(serio);
    serio_find_driver(serio);
  }
  // The reconnect error is returned even if the search found another driver; it tells
  // serio_reconnect_subtree that the children no longer exist.
  return error;
}

// Depth first; the children of a port whose reconnect failed are gone.
static void serio_reconnect_subtree(struct serio *root) {
  struct serio *s = root;
  do {
    int error = serio_reconnect_port(s);
    if (!error && !list_empty(&s->children)) {
      s = list_first_entry(&s->children, struct serio, child_node);
      continue;
    }
    // Climbs until a port has a next sibling, or ends the walk on reaching root. With children A
    // and B below root and A1 below A, the order is root, A, A1, B.
    while (s != root) {
      struct serio *parent = s->parent;
      if (!list_is_last(&s->child_node, &parent->children)) {
        s = list_next_entry(s, child_node);
        break;
      }
      s = parent;
    }
  } while (s != root);
}

static void serio_attach_driver(struct serio_port_driver *drv) {
  int error = driver_attach(&drv->driver);
  if (error) pr_warn("serio: driver_attach() failed for %s with error %d\n", drv->driver.name, error);
}

static void serio_handle_event(struct work_item *) {
  mutex_lock(&serio_mutex);
  struct serio_event *event;
  // Empties the queue in one run, since queueing a work item that is already pending doesn't add a
  // second run. serio_event_lock is not held while an event is handled, so handlers may queue
  // more.
  while ((event = serio_get_event()) != nullptr) {
    switch (event->type) {
    case SERIO_REGISTER_PORT: serio_add_port((struct serio *)event->object); break;
    case SERIO_RECONNECT_PORT: serio_reconnect_port((struct serio *)event->object); break;
    case SERIO_RESCAN_PORT:
      serio_disconnect_port((struct serio *)event->object);
      serio_find_driver((struct serio *)event->object);
      break;
    case SERIO_RECONNECT_SUBTREE: serio_reconnect_subtree((struct serio *)event->object); break;
    case SERIO_ATTACH_DRIVER: serio_attach_driver((struct serio_port_driver *)event->object); break;
    }
    serio_remove_duplicate_events(event->object, event->type);
    serio_free_event(event);
  }
  mutex_unlock(&serio_mutex);
}

// Can be called from interrupt context, as serio_interrupt does: it only queues the request. A
// failure to queue is not passed back to the caller.
void serio_rescan(struct serio *serio) { serio_queue_event(serio, nullptr, SERIO_RESCAN_PORT); }
void serio_reconnect(struct serio *serio) { serio_queue_event(serio, nullptr, SERIO_RECONNECT_SUBTREE); }

// The caller fills in the identity, parent and hooks beforehand. On return the port may not be on
// the bus yet, as the event work adds it later.
void __serio_register_port(struct serio *serio, struct module *owner) {
  serio_init_port(serio);
  serio_queue_event(serio, owner, SERIO_REGISTER_PORT);
}

// Works at once instead of queueing, and copes with a port whose registration is still pending. It
// sleeps on serio_mutex, so a hook that the event work runs, such as start, must not call it. The
// pointer is dead once this returns.
void serio_unregister_port(struct serio *serio) {
  mutex_lock(&serio_mutex);
  serio_disconnect_port(serio);
  serio_destroy_port(serio);
  mutex_unlock(&serio_mutex);
}

void serio_unregister_child_port(struct serio *serio) {
  mutex_lock(&serio_mutex);
  struct serio *s, *next;
  // Removes the ports below but leaves the given port and its driver in place. The next entry is
  // fetched ahead because destroying s unlinks it and may free it.
  list_for_each_entry_safe(s, next, &serio->children, child_node) {
    serio_disconnect_port(s);
    serio_destroy_port(s);
  }
  mutex_unlock(&serio_mutex);
}

// ---- port attributes -------------------------------------------------------------------------------------------

static ssize_t serio_show_description(struct device *dev, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%s\n", to_serio_port(dev)->name);
}

// The format must stay equal to the MODALIAS variable in serio_uevent, since module loading
// matches on the same text. Type 2, proto 6 and zeros elsewhere give serio:ty02pr06id00ex00.
static ssize_t modalias_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct serio *serio = to_serio_port(dev);
  return scnprintf(buf, PAGE_SIZE, "serio:ty%02Xpr%02Xid%02Xex%02X\n", serio->id.type, serio->id.proto, serio->id.id,
                   serio->id.extra);
}

static bool word_is(const char *buf, size_t count, const char *word) { return !strncmp(buf, word, count); }

// Binds one chosen driver. It checks the identity table directly instead of going through
// serio_bus_match, so manual_bind on either side doesn't stop it.
static int serio_bind_driver(struct serio *serio, struct serio_port_driver *drv) {
  if (!serio_match_port(drv->id_table, serio)) return 0;
  // device_bind_driver links the device to the driver named here, so this is set first and cleared
  // again on both failure paths.
  serio->dev.driver = &drv->driver;
  if (serio_connect_driver(serio, drv)) {
    serio->dev.driver = nullptr;
    return -ENODEV;
  }
  int error = device_bind_driver(&serio->dev);
  if (error) {
    dev_warn(&serio->dev, "device_bind_driver() failed for %s (%s) and %s, error: %d\n", serio->phys, serio->name,
             drv->description, error);
    // connect has already succeeded at this point and has to be undone.
    serio_disconnect_driver(serio);
    serio->dev.driver = nullptr;
  }
  return error;
}

static ssize_t drvctl_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct serio *serio = to_serio_port(dev);
  // A writer waiting behind a long run of the event work can still be interrupted by a signal.
  int error = mutex_lock_interruptible(&serio_mutex);
  if (error) return error;
  struct device_driver *drv;
  if (word_is(buf, count, "none")) {
    serio_disconnect_port(serio);
  } else if (word_is(buf, count, "reconnect")) {
    serio_reconnect_subtree(serio);
  } else if (word_is(buf, count, "rescan")) {
    serio_disconnect_port(serio);
    serio_find_driver(serio);
    serio_remove_duplicate_events(serio, SERIO_RESCAN_PORT);
  } else if ((drv = driver_find(buf, &serio_bus)) != nullptr) {
    serio_disconnect_port(serio);
    error = serio_bind_driver(serio, to_serio_driver(drv));
    // A rescan still in the queue would detach the driver that was just chosen, so it is dropped.
    serio_remove_duplicate_events(serio, SERIO_RESCAN_PORT);
  } else {
    error = -EINVAL;
  }
  mutex_unlock(&serio_mutex);
  return error ? error : (ssize_t)count;
}

static ssize_t serio_show_bind_mode(struct device *dev, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%s\n", to_serio_port(dev)->manual_bind ? "manual" : "auto");
}

// Writes *manual only for a word it knows; other input leaves the old setting in place.
static int bind_mode_parse(const char *buf, size_t count, bool *manual) {
  if (word_is(buf, count, "manual")) *manual = true;
  else if (word_is(buf, count, "auto")) *manual = false;
  else return -EINVAL;
  return 0;
}

// Affects later matching only; a driver already bound stays bound.
static ssize_t serio_set_bind_mode(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  int error = bind_mode_parse(buf, count, &to_serio_port(dev)->manual_bind);
  return error ? error : (ssize_t)count;
}

static ssize_t firmware_id_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%s\n", to_serio_port(dev)->firmware_id);
}

static struct device_attribute_file dev_attr_description = {{"description", 0444}, serio_show_description, nullptr};
static struct device_attribute_file dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
static struct device_attribute_file dev_attr_drvctl = {{"drvctl", 0200}, nullptr, drvctl_store};
static struct device_attribute_file dev_attr_bind_mode = {{"bind_mode", 0644}, serio_show_bind_mode,
                                                          serio_set_bind_mode};
static struct device_attribute_file dev_attr_firmware_id = {{"firmware_id", 0444}, firmware_id_show, nullptr};
static struct sysfs_attribute *serio_device_attrs[] = {&dev_attr_modalias.attr, &dev_attr_description.attr,
                                                       &dev_attr_drvctl.attr,   &dev_attr_bind_mode.attr,
                                                       &dev_attr_firmware_id.attr, nullptr};
static const struct sysfs_attribute_group serio_device_attr_group = {.attrs = serio_device_attrs};

// Generates a show function and a read-only attribute named after the identity field, printed as
// at least two hex digits: 5 reads as 05.
#define SERIO_ID_ATTR(field)                                                                     \
  static ssize_t id_##field##_show(struct device *dev, struct device_attribute_file *, char *buf) { \
    return scnprintf(buf, PAGE_SIZE, "%02x\n", to_serio_port(dev)->id.field);                     \
  }                                                                                            \
  static struct device_attribute_file dev_attr_id_##field = {{#field, 0444}, id_##field##_show, nullptr};
SERIO_ID_ATTR(type)
SERIO_ID_ATTR(proto)
SERIO_ID_ATTR(id)
SERIO_ID_ATTR(extra)
static struct sysfs_attribute *serio_device_id_attrs[] = {&dev_attr_id_type.attr, &dev_attr_id_proto.attr,
                                                          &dev_attr_id_id.attr, &dev_attr_id_extra.attr, nullptr};
// A named group becomes a subdirectory in sysfs, so these appear as id/type, id/proto and so on,
// while the unnamed group's files sit directly in the port's directory.
static const struct sysfs_attribute_group serio_id_attr_group = {.name = "id", .attrs = serio_device_id_attrs};

const struct sysfs_attribute_group *const serio_device_attr_groups[] = {&serio_id_attr_group,
                                                                         &serio_device_attr_group, nullptr};

// ---- drivers -----------------------------------------------------------------------------------------------------

static ssize_t description_show(struct device_driver *drv, char *buf) {
  const char *d = to_serio_driver(drv)->description;
  return scnprintf(buf, PAGE_SIZE, "%s\n", d ? d : "(none)");
}

static ssize_t bind_mode_show(struct device_driver *drv, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%s\n", to_serio_driver(drv)->manual_bind ? "manual" : "auto");
}

static ssize_t bind_mode_store(struct device_driver *drv, const char *buf, size_t count) {
  int error = bind_mode_parse(buf, count, &to_serio_driver(drv)->manual_bind);
  return error ? error : (ssize_t)count;
}

static struct driver_attribute_file driver_attr_description = {{"description", 0444}, description_show, nullptr};
static struct driver_attribute_file driver_attr_bind_mode = {{"bind_mode", 0644}, bind_mode_show, bind_mode_store};
static struct sysfs_attribute *serio_driver_attrs[] = {&driver_attr_description.attr, &driver_attr_bind_mode.attr,
                                                       nullptr};
static const struct sysfs_attribute_group serio_driver_group = {.attrs = serio_driver_attrs};
static const struct sysfs_attribute_group *serio_driver_groups[] = {&serio_driver_group, nullptr};

int __serio_register_driver(struct serio_port_driver *drv, struct module *owner, const char *module_name) {
  bool manual_bind = drv->manual_bind;
  drv->driver.bus = &serio_bus;
  drv->driver.owner = owner;
  drv->driver.module_name = module_name;
  // No binding while the driver registers: its ports are attached from the
  // event work, in order with the ports' own registrations.
  drv->manual_bind = true;
  int error = driver_register(&drv->driver);
  if (error) {
    pr_err("serio: driver_register() failed for %s, error: %d\n", drv->driver.name, error);
    return error;
  }
  if (!manual_bind) {
    // Must be cleared before the event is queued, because serio_bus_match turns down a manual
    // driver and the event work may run immediately.
    drv->manual_bind = false;
    error = serio_queue_event(drv, nullptr, SERIO_ATTACH_DRIVER);
    if (error) {
      // Without the event nothing would attach the driver to ports already present, so the
      // registration is undone.
      driver_unregister(&drv->driver);
      return error;
    }
  }
  return 0;
}

void serio_unregister_driver(struct serio_port_driver *drv) {
  mutex_lock(&serio_mutex);
  // Makes serio_bus_match refuse this driver, so the searches below can't bind it again.
  drv->manual_bind = true;
  serio_remove_pending_events(drv);
start_over:
  struct serio *serio;
  list_for_each_entry(serio, &serio_list, node) {
    if (serio->drv == drv) {
      serio_disconnect_port(serio);
      serio_find_driver(serio);
      // Disconnecting a port destroys the ports below it, which may include the next entry of
      // serio_list, so the walk starts again from the head.
      goto start_over;
    }
  }
  driver_unregister(&drv->driver);
  mutex_unlock(&serio_mutex);
}

// ---- the receive side ------------------------------------------------------------------------------------------

static void serio_set_drv(struct serio *serio, struct serio_port_driver *drv) {
  serio_pause_rx(serio);
  serio->drv = drv;
  serio_continue_rx(serio);
}

// The driver is set before the port opens, so bytes may reach its interrupt routine before this
// returns; it must be ready for them when it calls. If the open hook fails, the driver is taken
// off again and the result is -1, whatever the hook returned.
int serio_open(struct serio *serio, struct serio_port_driver *drv) {
  serio_set_drv(serio, drv);
  if (serio->open && serio->open(serio)) {
    serio_set_drv(serio, nullptr);
    return -1;
  }
  return 0;
}

// Undoes serio_open in reverse: the hardware is closed first, and the driver can still receive
// bytes until the pointer is cleared.
void serio_close(struct serio *serio) {
  if (serio->close) serio->close(serio);
  serio_set_drv(serio, nullptr);
}

irqreturn_t serio_interrupt(struct serio *serio, unsigned char byte, unsigned int flags) {
  irqreturn_t ret = IRQ_UNCLAIMED;
  unsigned long irqflags;
  spin_lock_irqsave(&serio->lock, irqflags);
  if (serio->drv) {
    // Runs with the port lock held and interrupts off, so the routine must not sleep. The pointer
    // isn't tested, so a driver that opens ports must supply it.
    ret = serio->drv->interrupt(serio, byte, flags);
  } else if (!flags && device_is_registered(&serio->dev)) {
    serio_rescan(serio);
    ret = IRQ_CLAIMED;
  }
  spin_unlock_irqrestore(&serio->lock, irqflags);
  return ret;
}

// ---- the bus -----------------------------------------------------------------------------------------------------

static int serio_bus_match(struct device *dev, struct device_driver *drv) {
  struct serio *serio = to_serio_port(dev);
  struct serio_port_driver *sdrv = to_serio_driver(drv);
  // Manual mode on either side keeps the driver core from pairing the two; writing the driver's
  // name to drvctl still can.
  if (serio->manual_bind || sdrv->manual_bind) return 0;
  return serio_match_port(sdrv->id_table, serio);
}

static int serio_uevent(struct device *dev, struct uevent_env *env) {
  if (!dev) return -ENODEV;
  struct serio *serio = to_serio_port(dev);
  if (add_uevent_var(env, "SERIO_TYPE=%02x", serio->id.type) ||
      add_uevent_var(env, "SERIO_PROTO=%02x", serio->id.proto) ||
      add_uevent_var(env, "SERIO_ID=%02x", serio->id.id) ||
      add_uevent_var(env, "SERIO_EXTRA=%02x", serio->id.extra) ||
      add_uevent_var(env, "MODALIAS=serio:ty%02Xpr%02Xid%02Xex%02X", serio->id.type, serio->id.proto, serio->id.id,
                     serio->id.extra))
    return -ENOMEM;
  // The variable is left out altogether when the port has no firmware ID.
  if (serio->firmware_id[0] && add_uevent_var(env, "SERIO_FIRMWARE_ID=%s", serio->firmware_id)) return -ENOMEM;
  return 0;
}

// The driver core sets dev->driver before it probes, and a connect error goes back to it
// unchanged.
static int serio_driver_probe(struct device *dev) {
  struct serio *serio = to_serio_port(dev);
  return serio_connect_driver(serio, to_serio_driver(dev->driver));
}

static void serio_driver_remove(struct device *dev) { serio_disconnect_driver(to_serio_port(dev)); }

// Calls the driver's cleanup hook rather than disconnect, so the port stays bound.
static void serio_shutdown(struct device *dev) {
  struct serio *serio = to_serio_port(dev);
  mutex_lock(&serio->drv_mutex);
  if (serio->drv && serio->drv->cleanup) serio->drv->cleanup(serio);
  mutex_unlock(&serio->drv_mutex);
}

// device_attach and driver_attach reach the drivers through this table: match first, then probe.
struct bus_type serio_bus = {
    .name = "serio",
    .driver_groups = serio_driver_groups,
    .match = serio_bus_match,
    .uevent = serio_uevent,
    .probe = serio_driver_probe,
    .remove = serio_driver_remove,
    .shutdown = serio_shutdown,
};
EXPORT_SYMBOL(serio_bus);

static int serio_init(void) {
  int error = bus_register(&serio_bus);
  if (error) pr_err("serio: Failed to register serio bus, error: %d\n", error);
  return error;
}
// Runs before the device_initcall level, so the bus exists by the time code at that level
// registers ports or drivers.
subsys_initcall(serio_init);
