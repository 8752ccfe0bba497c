// The idle framework's sysfs files: the global "cpuidle" group on the CPU
// subsystem's root (governors and driver), the per-CPU "cpuidle" directory
// and its "state%d" directories with each state's description, usage
// statistics and the administrator's "disable" switch.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm_types.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "cpuidle_internal.h"

// ---- the global group ----

static ssize_t available_governors_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  ssize_t i = 0;
  struct cpuidle_governor *gov;
  mutex_guard g(&cpuidle_lock);
  list_for_each_entry(gov, &cpuidle_governors, governor_list) {
    // Stops unless a full-length name, its space, the closing newline and the terminator still fit
    // in the page.
    if (i >= (ssize_t)(PAGE_SIZE - (CPUIDLE_NAME_LEN + 2))) break;
    // The precision bounds the read of a name that fills its array without a terminator.
    i += sysfs_emit_at(buf, (int)i, "%.*s ", CPUIDLE_NAME_LEN, gov->name);
  }
  i += sysfs_emit_at(buf, (int)i, "\n");
  return i;
}

static ssize_t current_driver_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  struct cpuidle_driver *drv = cpuidle_get_driver();
  return drv ? sysfs_emit(buf, "%s\n", drv->name) : sysfs_emit(buf, "none\n");
}

static ssize_t current_governor_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  // Switching happens under the same lock, so the governor tested for null is the one whose name
  // is printed.
  mutex_guard g(&cpuidle_lock);
  if (!cpuidle_curr_governor) return sysfs_emit(buf, "none\n");
  return sysfs_emit(buf, "%.*s\n", CPUIDLE_NAME_LEN, cpuidle_curr_governor->name);
}

static ssize_t current_governor_store(struct device *dev, struct device_attribute_file *attr, const char *buf,
                                      size_t count) {
  char name[CPUIDLE_NAME_LEN + 1];
  // At most 16 characters and a terminator are stored, so CPUIDLE_NAME_LEN must not fall below 16
  // without changing this format. Leading blanks are skipped and a trailing newline ends the word,
  // so the output of echo is accepted; blank input gives -EINVAL.
  if (sscanf(buf, "%16s", name) != 1) return -EINVAL;
  mutex_guard g(&cpuidle_lock);
  struct cpuidle_governor *gov;
  list_for_each_entry(gov, &cpuidle_governors, governor_list) {
    // Unlike cpuidle_find_governor this match respects case: "Ladder" does not select "ladder".
    if (!strncmp(gov->name, name, CPUIDLE_NAME_LEN)) {
      int ret = cpuidle_switch_governor(gov);
      // Returning the full count marks the whole write as consumed. Writing the name of the
      // current governor also succeeds, as the switch then returns 0.
      return ret ? ret : (ssize_t)count;
    }
  }
  return -EINVAL;
}

static struct device_attribute_file dev_attr_available_governors = {
    {"available_governors", 0444}, available_governors_show, nullptr};
static struct device_attribute_file dev_attr_current_driver = {{"current_driver", 0444}, current_driver_show,
                                                               nullptr};
static struct device_attribute_file dev_attr_current_governor = {
    {"current_governor", 0644}, current_governor_show, current_governor_store};
// Shares the show function of current_governor but has no store, so it stays read-only.
static struct device_attribute_file dev_attr_current_governor_ro = {
    {"current_governor_ro", 0444}, current_governor_show, nullptr};

// The list ends at the nullptr; new entries go before it.
static struct sysfs_attribute *cpuidle_attrs[] = {
    &dev_attr_available_governors.attr, &dev_attr_current_driver.attr, &dev_attr_current_governor.attr,
    &dev_attr_current_governor_ro.attr, nullptr};
static const struct sysfs_attribute_group cpuidle_attr_group = {"cpuidle", nullptr, nullptr, cpuidle_attrs,
                                                                nullptr};

int cpuidle_add_interface(void) {
  // The group hangs off the CPU subsystem's root device, so that device must exist before this is
  // called.
  if (!cpu_subsys.root_device) return -ENODEV;
  return sysfs_create_group(&cpu_subsys.root_device->kobj, &cpuidle_attr_group);
}

// ---- the per-CPU directory ----

struct cpuidle_device_kobj {
  struct cpuidle_device *dev;
  // Signalled by cpuidle_dir_release when the last reference to kobj goes; whoever frees the
  // structure waits for it first.
  struct completion kobj_unregister;
  struct kobject kobj;
};

// Attributes of the per-CPU directory (it has none of its own yet).
struct cpuidle_attr {
  struct sysfs_attribute attr;
  // Both callbacks run with cpuidle_lock held and must not take it themselves. A null one makes
  // the access fail with -EIO.
  ssize_t (*show)(struct cpuidle_device *dev, char *buf);
  ssize_t (*store)(struct cpuidle_device *dev, const char *buf, size_t count);
};

static ssize_t cpuidle_dir_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  // sysfs passes only the embedded members; container_of steps back from each to the structure
  // around it.
  struct cpuidle_device_kobj *kdev = container_of(kobj, struct cpuidle_device_kobj, kobj);
  struct cpuidle_attr *cattr = container_of(attr, struct cpuidle_attr, attr);
  if (!cattr->show) return -EIO;
  mutex_guard g(&cpuidle_lock);
  return cattr->show(kdev->dev, buf);
}

static ssize_t cpuidle_dir_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t count) {
  struct cpuidle_device_kobj *kdev = container_of(kobj, struct cpuidle_device_kobj, kobj);
  struct cpuidle_attr *cattr = container_of(attr, struct cpuidle_attr, attr);
  if (!cattr->store) return -EIO;
  mutex_guard g(&cpuidle_lock);
  return cattr->store(kdev->dev, buf, count);
}

static const struct sysfs_ops cpuidle_dir_ops = {cpuidle_dir_show, cpuidle_dir_store};

static void cpuidle_dir_release(struct kobject *kobj) {
  // Release only signals and does not free: the waiting remover still needs the completion and
  // calls kfree itself.
  complete(&container_of(kobj, struct cpuidle_device_kobj, kobj)->kobj_unregister);
}

static const struct kobject_kind ktype_cpuidle = {.release = cpuidle_dir_release, .sysfs_ops = &cpuidle_dir_ops};

int cpuidle_add_sysfs(struct cpuidle_device *cdev) {
  struct device *cpu_dev = get_cpu_device(cdev->cpu);
  if (!cpu_dev) return -ENODEV;
  struct cpuidle_device_kobj *kdev = (struct cpuidle_device_kobj *)kzalloc(sizeof(*kdev), GFP_KERNEL);
  if (!kdev) return -ENOMEM;
  kdev->dev = cdev;
  cdev->kobj_dev = kdev;
  // The completion has to be ready before the kobject is set up, because the error path below may
  // already trigger the release that signals it.
  init_completion(&kdev->kobj_unregister);
  int error = kobject_init_and_add(&kdev->kobj, &ktype_cpuidle, &cpu_dev->kobj, "cpuidle");
  if (error) {
    // A failed add still leaves the initial reference, so the object is put and its release
    // awaited before the memory goes, just as in cpuidle_remove_sysfs.
    kobject_put(&kdev->kobj);
    wait_for_completion(&kdev->kobj_unregister);
    kfree(kdev);
    cdev->kobj_dev = nullptr;
    return error;
  }
  // Announced only once the directory exists, so a listener that reacts to the event can find it.
  kobject_uevent(&kdev->kobj, KOBJ_ADD);
  return 0;
}

void cpuidle_remove_sysfs(struct cpuidle_device *cdev) {
  struct cpuidle_device_kobj *kdev = cdev->kobj_dev;
  // Null means the directory was never added or is already gone, which makes a repeated call
  // harmless.
  if (!kdev) return;
  kobject_put(&kdev->kobj);
  // Dropping our reference need not be the last drop. Freeing before the release has run would
  // pull the memory from under another holder.
  wait_for_completion(&kdev->kobj_unregister);
  kfree(kdev);
  cdev->kobj_dev = nullptr;
}

// ---- the state directories ----

struct cpuidle_state_kobj {
  // The state and usage pointers lead into the driver's and device's own tables. They are
  // borrowed, so both tables must outlive the directory.
  struct cpuidle_state *state;
  struct cpuidle_state_usage *state_usage;
  struct cpuidle_device *device;
  struct completion kobj_unregister;
  struct kobject kobj;
};

struct cpuidle_state_attr {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct cpuidle_state *state, struct cpuidle_state_usage *usage, char *buf);
  ssize_t (*store)(struct cpuidle_state *state, struct cpuidle_state_usage *usage, const char *buf, size_t count);
};

static ssize_t show_state_name(struct cpuidle_state *s, struct cpuidle_state_usage *u, char *buf) {
  // An empty name prints as "<null>", so a reader gets a visible word and not a blank line.
  return sysfs_emit(buf, "%.*s\n", CPUIDLE_NAME_LEN, s->name[0] ? s->name : "<null>");
}
static ssize_t show_state_desc(struct cpuidle_state *s, struct cpuidle_state_usage *u, char *buf) {
  return sysfs_emit(buf, "%.*s\n", CPUIDLE_DESC_LEN, s->desc[0] ? s->desc : "<null>");
}
static ssize_t show_state_latency(struct cpuidle_state *s, struct cpuidle_state_usage *u, char *buf) {
  // Stored in nanoseconds, shown in whole microseconds with the remainder dropped: 1,500 ns reads
  // as 1.
  return sysfs_emit(buf, "%llu\n", (unsigned long long)(s->exit_latency_ns / 1000));
}
static ssize_t show_state_residency(struct cpuidle_state *s, struct cpuidle_state_usage *u, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)(s->target_residency_ns / 1000));
}
static ssize_t show_state_power(struct cpuidle_state *s, struct cpuidle_state_usage *u, char *buf) {
  return sysfs_emit(buf, "%u\n", (unsigned int)s->power_usage);
}
static ssize_t show_state_usage(struct cpuidle_state *s, struct cpuidle_state_usage *u, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)u->usage);
}
static ssize_t show_state_rejected(struct cpuidle_state *s, struct cpuidle_state_usage *u, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)u->rejected);
}
static ssize_t show_state_time(struct cpuidle_state *s, struct cpuidle_state_usage *u, char *buf) {
  // The running total is kept in nanoseconds and divided only for display, so short periods still
  // add up: three of 400 ns read as 1, not 0.
  return sysfs_emit(buf, "%llu\n", (unsigned long long)(u->time_ns / 1000));
}
static ssize_t show_state_disable(struct cpuidle_state *s, struct cpuidle_state_usage *u, char *buf) {
  // Only the administrator's bit is shown. The ladder governor tests the whole disable word, so a
  // state that reads 0 here can still be barred by another bit.
  return sysfs_emit(buf, "%llu\n", (unsigned long long)(u->disable & CPUIDLE_STATE_DISABLED_BY_USER));
}
static ssize_t store_state_disable(struct cpuidle_state *s, struct cpuidle_state_usage *u, const char *buf,
                                   size_t count) {
  // The file mode alone does not decide: the writer also needs CAP_SYS_ADMIN, checked before the
  // input is parsed.
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  unsigned int value;
  // Base 0 takes the base from the prefix, so "1" and "0x1" mean the same. Text that is no number
  // returns the error with the state unchanged.
  int err = kstrtouint(buf, 0, &value);
  if (err) return err;
  // Every nonzero value counts as 1, so "2" disables too. Only the user's bit is set or cleared;
  // any other reason for disabling survives a write of 0.
  if (value)
    u->disable |= CPUIDLE_STATE_DISABLED_BY_USER;
  else
    u->disable &= ~CPUIDLE_STATE_DISABLED_BY_USER;
  return (ssize_t)count;
}
static ssize_t show_state_above(struct cpuidle_state *s, struct cpuidle_state_usage *u, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)u->above);
}
static ssize_t show_state_below(struct cpuidle_state *s, struct cpuidle_state_usage *u, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)u->below);
}
static ssize_t show_state_default_status(struct cpuidle_state *s, struct cpuidle_state_usage *u, char *buf) {
  // Reports the driver's flag, not the present setting, so writing to "disable" does not change
  // what this file says.
  return sysfs_emit(buf, (s->flags & CPUIDLE_FLAG_OFF) ? "disabled\n" : "enabled\n");
}

// One word gives the file name, the variable and the function: STATE_ATTR_RO(name) makes the file
// "name" from attr_name and show_state_name. The show function must be defined above its use, and
// the attribute also has to be listed in cpuidle_state_default_attrs to appear.
#define STATE_ATTR_RO(n) static struct cpuidle_state_attr attr_##n = {{#n, 0444}, show_state_##n, nullptr}
STATE_ATTR_RO(name);
STATE_ATTR_RO(desc);
STATE_ATTR_RO(latency);
STATE_ATTR_RO(residency);
STATE_ATTR_RO(power);
STATE_ATTR_RO(usage);
STATE_ATTR_RO(rejected);
STATE_ATTR_RO(time);
// Written out by hand because it has a store function and mode 0644, neither of which the macro
// provides.
static struct cpuidle_state_attr attr_disable = {{"disable", 0644}, show_state_disable, store_state_disable};
STATE_ATTR_RO(above);
STATE_ATTR_RO(below);
STATE_ATTR_RO(default_status);

static struct sysfs_attribute *cpuidle_state_default_attrs[] = {
    &attr_name.attr,     &attr_desc.attr,    &attr_latency.attr, &attr_residency.attr,
    &attr_power.attr,    &attr_usage.attr,   &attr_rejected.attr, &attr_time.attr,
    &attr_disable.attr,  &attr_above.attr,   &attr_below.attr,   &attr_default_status.attr,
    nullptr};

static ssize_t cpuidle_state_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct cpuidle_state_kobj *sk = container_of(kobj, struct cpuidle_state_kobj, kobj);
  struct cpuidle_state_attr *sattr = container_of(attr, struct cpuidle_state_attr, attr);
  // Checked before the call, since an attribute may lack either handler; reading one without a
  // show function gives -EIO.
  if (!sattr->show) return -EIO;
  return sattr->show(sk->state, sk->state_usage, buf);
}

static ssize_t cpuidle_state_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf,
                                   size_t size) {
  struct cpuidle_state_kobj *sk = container_of(kobj, struct cpuidle_state_kobj, kobj);
  struct cpuidle_state_attr *sattr = container_of(attr, struct cpuidle_state_attr, attr);
  // Any write may change which states are usable: the polling limit is
  // worked out again.
  sk->device->poll_limit_ns = 0;
  if (!sattr->store) return -EIO;
  return sattr->store(sk->state, sk->state_usage, buf, size);
}

static const struct sysfs_ops cpuidle_state_sysfs_ops = {cpuidle_state_show, cpuidle_state_store};

static void cpuidle_state_release(struct kobject *kobj) {
  // As with the per-CPU directory, the memory is left for the waiter to free.
  complete(&container_of(kobj, struct cpuidle_state_kobj, kobj)->kobj_unregister);
}

static const struct kobject_kind ktype_state_cpuidle = {.release = cpuidle_state_release,
                                                        .sysfs_ops = &cpuidle_state_sysfs_ops,
                                                        .default_attrs = cpuidle_state_default_attrs};

static void cpuidle_free_state_kobj(struct cpuidle_device *dev, int i) {
  struct cpuidle_state_kobj *sk = dev->kobjs[i];
  // Empty slots are skipped, so the caller may pass a range wider than the set of directories that
  // were created.
  if (!sk) return;
  kobject_put(&sk->kobj);
  wait_for_completion(&sk->kobj_unregister);
  kfree(sk);
  // Clearing the slot keeps a later pass from putting and freeing the same object twice.
  dev->kobjs[i] = nullptr;
}

static void remove_state_dirs(struct cpuidle_device *dev, int count) {
  for (int i = 0; i < count; i++) cpuidle_free_state_kobj(dev, i);
}

int cpuidle_add_device_sysfs(struct cpuidle_device *dev) {
  struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
  struct cpuidle_device_kobj *kdev = dev->kobj_dev;
  // The state directories are created beneath the per-CPU one, so cpuidle_add_sysfs must have
  // succeeded first.
  if (!drv || !kdev) return -EINVAL;
  for (int i = 0; i < drv->state_count; i++) {
    struct cpuidle_state_kobj *sk = (struct cpuidle_state_kobj *)kzalloc(sizeof(*sk), GFP_KERNEL);
    if (!sk) {
      // Undoes the slots filled so far: failing at i = 2 removes state0 and state1, and the caller
      // is left with no partial set.
      remove_state_dirs(dev, i);
      return -ENOMEM;
    }
    // These pointers are set before the kobject is added, because its files can be read as soon as
    // they appear and the handlers use them unchecked.
    sk->state = &drv->states[i];
    sk->state_usage = &dev->states_usage[i];
    sk->device = dev;
    init_completion(&sk->kobj_unregister);
    int ret = kobject_init_and_add(&sk->kobj, &ktype_state_cpuidle, &kdev->kobj, "state%d", i);
    if (ret) {
      // This entry is not yet in dev->kobjs, so remove_state_dirs would miss it; it is put,
      // awaited and freed here, and then the earlier ones are removed.
      kobject_put(&sk->kobj);
      wait_for_completion(&sk->kobj_unregister);
      kfree(sk);
      remove_state_dirs(dev, i);
      return ret;
    }
    kobject_uevent(&sk->kobj, KOBJ_ADD);
    // From here the slot owns the entry, and cpuidle_free_state_kobj will free it.
    dev->kobjs[i] = sk;
  }
  return 0;
}

// Walks every slot and not the driver's state_count, so no driver is needed at removal. Call it
// before cpuidle_remove_sysfs, which frees the parent of these directories.
void cpuidle_remove_device_sysfs(struct cpuidle_device *dev) { remove_state_dirs(dev, CPUIDLE_STATE_MAX); }
