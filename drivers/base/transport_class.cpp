// Attribute containers and the transport classes built on them.  Every
// walk of the registry holds its mutex, so callbacks may sleep but must not
// register or unregister containers.
#include "nolvo/transport_class.h"

#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/sysfs.h"

// Keeps a list of containers and pairs each device with those that match it. Setup creates one
// record with an embedded class device per matching container; add, configure and remove then walk
// these records, and destroy unlinks and frees them. Containers flagged as having no class devices
// get no record, and their hooks are called with null instead. The transport functions at the end
// are thin callbacks over the generic walks and expect the order setup, add, configure, remove,
// destroy.
static LIST_HEAD(container_registry);
static DEFINE_MUTEX(container_registry_lock);

// Appending makes the walks follow registration order. Devices set up earlier are not revisited,
// so a container registered later has no class device for them.
int attribute_container_register(struct attribute_container *cont) {
  INIT_LIST_HEAD(&cont->class_devices);
  mutex_lock(&container_registry_lock);
  list_add_tail(&cont->node, &container_registry);
  mutex_unlock(&container_registry_lock);
  return 0;
}

// The check and the unlinking happen under one hold of the lock, so no setup can add a class
// device in between. On -EBUSY the container stays registered and must not be freed.
int attribute_container_unregister(struct attribute_container *cont) {
  int ret = -EBUSY;
  mutex_lock(&container_registry_lock);
  if (list_empty(&cont->class_devices)) {
    list_del(&cont->node);
    ret = 0;
  }
  mutex_unlock(&container_registry_lock);
  return ret;
}

// Valid only for class devices created by `container_attach_device`, which are embedded in such a
// record.
static struct container_member *member_of(struct device *classdev) {
  return container_of(classdev, struct container_member, classdev);
}

struct attribute_container *attribute_container_classdev_to_container(struct device *classdev) {
  return member_of(classdev)->cont;
}

// Finds the record by its parent pointer and returns null if there is none. It takes no reference,
// so the result lasts only as long as the record does.
struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev) {
  struct container_member *m;
  list_for_each_entry(m, &cont->class_devices, node)
    if (m->classdev.parent == dev) return &m->classdev;
  return nullptr;
}

static bool container_applies(struct attribute_container *cont, struct device *dev) {
  // A container without a match function applies to every device.
  return !cont->match || cont->match(cont, dev);
}

// The class device's last reference: free the record and let go of the parent.
static void member_release(struct device *classdev) {
  // Read before the free, because the class device is part of the record being freed. The put
  // pairs with the reference taken when the record was made.
  struct device *parent = classdev->parent;
  kfree(member_of(classdev));
  put_device(parent);
}

// Gives the device a record in each matching container. With `fn`, the class device is only
// initialised and adding it is left to a later step. Existing records are not looked for, so a
// second call for the same device would make a second set.
void container_attach_device(struct device *dev, container_fn fn) {
  struct attribute_container *cont;
  mutex_lock(&container_registry_lock);
  list_for_each_entry(cont, &container_registry, node) {
    if (cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS) continue;
    if (!container_applies(cont, dev)) continue;
    struct container_member *m = (struct container_member *)kzalloc(sizeof(struct container_member), GFP_KERNEL);
    if (!m) {
      dev_err(dev, "failed to allocate class container\n");
      // One failed allocation does not stop the walk; the device simply has no class device in
      // this container, and the later steps pass over it.
      continue;
    }
    m->cont = cont;
    // From here on the record is reference counted and is freed through its release function. The
    // first reference is the one the destroy step puts.
    device_initialize(&m->classdev);
    // The parent has to outlive the class device; `member_release` gives this reference back.
    m->classdev.parent = get_device(dev);
    m->classdev.class_ = cont->cls;
    m->classdev.release = member_release;
    dev_set_name(&m->classdev, "%s", dev_name(dev));
    if (fn) fn(cont, dev, &m->classdev);
    else container_add_class_device(&m->classdev);
    // Linked only after the callback, so a search of the container from within `fn` does not find
    // this class device yet.
    list_add_tail(&m->node, &cont->class_devices);
  }
  mutex_unlock(&container_registry_lock);
}

// Unlinks the device's records and passes each to `fn`, which then has to drop the reference.
// Without `fn`, the files are removed and the class device is unregistered here.
void container_detach_device(struct device *dev, container_fn fn) {
  struct attribute_container *cont;
  mutex_lock(&container_registry_lock);
  list_for_each_entry(cont, &container_registry, node) {
    if (cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS) continue;
    if (!container_applies(cont, dev)) continue;
    struct container_member *m, *next;
    // The safe form of the walk is needed because the record may be freed inside the loop.
    list_for_each_entry_safe(m, next, &cont->class_devices, node) {
      if (m->classdev.parent != dev) continue;
      // Has to come before the callback: that may drop the last reference and free the list node
      // with the record.
      list_del_init(&m->node);
      if (fn) {
        fn(cont, dev, &m->classdev);
      } else {
        container_remove_attributes(&m->classdev);
        device_unregister(&m->classdev);
      }
    }
  }
  mutex_unlock(&container_registry_lock);
}

// Adds the class device first, as its files need its directory. If a file fails, the error is
// returned with the device still added, and the caller has to take it down, as
// `transport_add_classdev` does.
int container_add_class_device(struct device *classdev) {
  int error = device_add(classdev);
  if (error) return error;
  struct attribute_container *cont = member_of(classdev)->cont;
  // A container carries either a group or a list of files, never both.
  BUG_ON(cont->grp && cont->attrs);
  if (cont->grp) return sysfs_create_group(&classdev->kobj, cont->grp);
  for (int i = 0; cont->attrs && cont->attrs[i]; i++) {
    error = device_create_file(classdev, cont->attrs[i]);
    if (error) return error;
  }
  return 0;
}

// Gives the function above the callback signature, so that it can be passed to the walks.
int container_add_class_device_cb(struct attribute_container *, struct device *, struct device *classdev) {
  return container_add_class_device(classdev);
}

void container_remove_attributes(struct device *classdev) {
  struct attribute_container *cont = member_of(classdev)->cont;
  if (cont->grp) {
    sysfs_remove_group(&classdev->kobj, cont->grp);
    return;
  }
  for (int i = 0; cont->attrs && cont->attrs[i]; i++) device_remove_file(classdev, cont->attrs[i]);
}

// Takes the class device out of the system but keeps its initial reference, so the record stays
// valid and listed until destroy.
void container_delete_class_device(struct device *classdev) {
  container_remove_attributes(classdev);
  device_del(classdev);
}

// Calls `fn` for each class device of the device, or once with null for a flagged container, and
// ignores the results. The walk is not the safe form, so `fn` must not unlink or free a record.
void container_for_each_class_device(struct device *dev, container_fn fn) {
  struct attribute_container *cont;
  mutex_lock(&container_registry_lock);
  list_for_each_entry(cont, &container_registry, node) {
    if (!container_applies(cont, dev)) continue;
    if (cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS) {
      fn(cont, dev, nullptr);
      continue;
    }
    struct container_member *m;
    list_for_each_entry(m, &cont->class_devices, node)
      if (m->classdev.parent == dev) fn(cont, dev, &m->classdev);
  }
  mutex_unlock(&container_registry_lock);
}

// Undo, in walk order, every call of fn that succeeded before (stop_cont, stop_dev).
static void undo_until(struct device *dev, container_fn undo, struct attribute_container *stop_cont,
                       struct device *stop_dev) {
  struct attribute_container *cont;
  // Takes no lock: the caller already holds the registry mutex, and it cannot be taken twice.
  list_for_each_entry(cont, &container_registry, node) {
    if (!container_applies(cont, dev)) continue;
    if (cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS) {
      if (cont == stop_cont) return;
      undo(cont, dev, nullptr);
      continue;
    }
    struct container_member *m;
    list_for_each_entry(m, &cont->class_devices, node) {
      if (m->classdev.parent != dev) continue;
      // Stops before the class device that failed, since its own callback has to clean up after
      // itself.
      if (cont == stop_cont && &m->classdev == stop_dev) return;
      undo(cont, dev, &m->classdev);
    }
    // Containers after this one were never reached by `fn`, so undoing them would take down what
    // was not set up.
    if (cont == stop_cont) return;
  }
}

// Stops at the first error, undoes the earlier successes and returns that error. If a device is in
// containers A and B and B fails, `undo` is called for A's class device only.
int container_for_each_class_device_undoable(struct device *dev, container_fn fn, container_fn undo) {
  struct attribute_container *cont;
  int ret = 0;
  mutex_lock(&container_registry_lock);
  list_for_each_entry(cont, &container_registry, node) {
    if (!container_applies(cont, dev)) continue;
    if (cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS) {
      ret = fn(cont, dev, nullptr);
      if (ret) goto fail_at_null;
      continue;
    }
    struct container_member *m;
    list_for_each_entry(m, &cont->class_devices, node) {
      if (m->classdev.parent != dev) continue;
      ret = fn(cont, dev, &m->classdev);
      if (ret) {
        // Without an undo function there is only a warning: the error is still returned, and what
        // succeeded before stays in place.
        if (WARN_ON(!undo)) goto out;
        undo_until(dev, undo, cont, &m->classdev);
        goto out;
      }
    }
  }
  goto out;
fail_at_null:
  // The jump left the loop with `cont` at the failing container. It has no class device, so the
  // container alone marks where the undo stops.
  if (!WARN_ON(!undo)) undo_until(dev, undo, cont, nullptr);
out:
  mutex_unlock(&container_registry_lock);
  return ret;
}

// Runs once per matching container, whether or not it holds class devices, and ignores the
// results.
void container_for_each_match(struct device *dev, int (*fn)(struct attribute_container *cont, struct device *dev)) {
  struct attribute_container *cont;
  mutex_lock(&container_registry_lock);
  list_for_each_entry(cont, &container_registry, node)
    if (container_applies(cont, dev)) fn(cont, dev);
  mutex_unlock(&container_registry_lock);
}

// ---- transport classes --------------------------------------------------------------------------------------

static struct transport_class *class_of(struct attribute_container *cont) {
  // Holds only if `cls` points to the class inside a `transport_class`, so containers used with
  // the transport functions must not carry a bare class.
  return container_of(cont->cls, struct transport_class, cls);
}

int transport_class_register(struct transport_class *tclass) { return class_register(&tclass->cls); }
void transport_class_unregister(struct transport_class *tclass) { class_unregister(&tclass->cls); }

// The anonymous classes' hooks: nothing to do.
static int anon_transport_dummy(struct attribute_container *, struct device *, struct device *) { return 0; }

// Registers only the container and not the class. Setup and remove are overwritten, whatever the
// caller had put there, while configure is kept. The dummy remove hook doubles as the mark by
// which the remove and destroy steps recognise an anonymous class.
int anon_transport_class_register(struct anon_transport_class *atc) {
  atc->container.cls = &atc->tclass.cls;
  atc->container.flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
  int error = attribute_container_register(&atc->container);
  if (error) return error;
  atc->tclass.setup = anon_transport_dummy;
  atc->tclass.remove = anon_transport_dummy;
  return 0;
}

void anon_transport_class_unregister(struct anon_transport_class *atc) {
  // The call inside the check does the actual work. It cannot find the container busy, because
  // setup skips flagged containers and their list stays empty.
  BUG_ON(attribute_container_unregister(&atc->container));
}

// The hook's result is dropped, so a setup hook cannot stop the walk or report an error.
static int transport_setup_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev) {
  struct transport_class *tclass = class_of(cont);
  if (tclass->setup) tclass->setup(cont, dev, classdev);
  return 0;
}

void transport_setup_device(struct device *dev) { container_attach_device(dev, transport_setup_classdev); }

// Serves both as the remove step and as the undo of a failed add, so the remove hook also runs for
// class devices that are undone. The hook comes first, while the files still exist.
static int transport_remove_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev) {
  struct transport_class *tclass = class_of(cont);
  if (tclass->remove) tclass->remove(cont, dev, classdev);
  // A class device whose add failed (or was undone) is no longer registered:
  // an owner that goes on to remove the device does not take it down twice.
  if (tclass->remove != anon_transport_dummy && device_is_registered(classdev)) {
    auto *tcont = container_of(cont, struct transport_attr_container, ac);
    if (tcont->stats_group) sysfs_remove_group(&classdev->kobj, tcont->stats_group);
    container_delete_class_device(classdev);
  }
  return 0;
}

// Null means an anonymous class, with nothing to add. The statistics group comes last, after the
// class device and its own files are in place.
static int transport_add_classdev(struct attribute_container *cont, struct device *, struct device *classdev) {
  if (!classdev) return 0;
  int error = container_add_class_device(classdev);
  auto *tcont = container_of(cont, struct transport_attr_container, ac);
  if (!error && tcont->stats_group) error = sysfs_create_group(&classdev->kobj, tcont->stats_group);
  // The undo covers only the class devices before this one: a class device
  // added before one of its files failed is taken down here, or the owner's
  // destroy step would free it while it is still registered.
  if (error && device_is_registered(classdev)) container_delete_class_device(classdev);
  return error;
}

// Returns 0 or the first error. Even after an error the records from setup remain, so the owner
// still has to call `transport_destroy_device`.
int transport_add_device(struct device *dev) {
  return container_for_each_class_device_undoable(dev, transport_add_classdev, transport_remove_classdev);
}

static int transport_configure_classdev(struct attribute_container *cont, struct device *dev,
                                        struct device *classdev) {
  struct transport_class *tclass = class_of(cont);
  if (tclass->configure) tclass->configure(cont, dev, classdev);
  return 0;
}

void transport_configure_device(struct device *dev) {
  container_for_each_class_device(dev, transport_configure_classdev);
}

void transport_remove_device(struct device *dev) { container_for_each_class_device(dev, transport_remove_classdev); }

// The record is already unlinked here. This puts the reference from its initialisation, and if
// that was the last one, `member_release` frees it.
static int transport_destroy_classdev(struct attribute_container *cont, struct device *, struct device *classdev) {
  if (class_of(cont)->remove != anon_transport_dummy) put_device(classdev);
  return 0;
}

// Comes last, after remove: it only drops references and does not take a class device out of
// sysfs. Afterwards the containers can be unregistered, as far as no other device has records in
// them.
void transport_destroy_device(struct device *dev) { container_detach_device(dev, transport_destroy_classdev); }
