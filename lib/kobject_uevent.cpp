// Object events: what adding, removing, moving and changing an object
// would announce to user space.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/kobject.h"

// Smallest form: keeps the object's add and remove marks (so deletion knows a "remove" is due) and sends nothing until uevents exist.
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]) {
  if (action == KOBJ_REMOVE) kobj->remove_uevent_sent = true;
  struct kobject *top = kobj;
  while (!top->kset && top->parent) top = top->parent;
  if (!top->kset) return -EINVAL;
  if (kobj->uevent_suppress) return 0;
  if (action == KOBJ_ADD) kobj->add_uevent_sent = true;
  return 0;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }
