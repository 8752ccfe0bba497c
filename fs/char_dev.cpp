// Character devices: regions of device numbers reserved by name (255
// buckets by major), dynamic majors, cdev objects registered in the
// device-number map, and the open of a character node, which finds the
// node's cdev, pins it and installs the driver's file operations.
#include "nolvo/kernel.h"
#include "nolvo/cdev.h"
#include "nolvo/device.h"
#include "nolvo/devnum_map.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

#define CHRDEV_BUCKETS 255
#define CHRDEV_DYN_HIGH_START 254
#define CHRDEV_DYN_HIGH_END 234
#define CHRDEV_DYN_EXT_START 511
#define CHRDEV_DYN_EXT_END 384

struct chrdev_region {
  struct chrdev_region *next;
  unsigned int major;
  unsigned int base_minor;
  int minor_count;
  char name[CHRDEV_NAME_LEN];
  struct cdev *cdev;
};

static struct chrdev_region *chrdev_region_table[CHRDEV_BUCKETS];
// Also serialises the device-number map.
static DEFINE_MUTEX(chrdev_region_lock);
static struct devnum_map *cdev_map;
// Guards the inodes' cached cdev and the cdevs' inode lists.
static DEFINE_SPINLOCK(cdev_lock);

static unsigned int major_to_index(unsigned int major) { return major % CHRDEV_BUCKETS; }

void chrdev_show_major(struct seq_file *f, unsigned int major) {
  mutex_lock(&chrdev_region_lock);
  for (struct chrdev_region *cd = chrdev_region_table[major_to_index(major)]; cd; cd = cd->next)
    if (cd->major == major) seq_printf(f, "%3d %s\n", cd->major, cd->name);
  mutex_unlock(&chrdev_region_lock);
}

// The first free dynamic major, or -EBUSY; the lock is held.
static int find_dynamic_major(void) {
  for (int i = CHRDEV_DYN_HIGH_START; i >= CHRDEV_DYN_HIGH_END; i--)
    if (!chrdev_region_table[i]) return i;
  for (int i = CHRDEV_DYN_EXT_START; i >= CHRDEV_DYN_EXT_END; i--) {
    struct chrdev_region *cd = chrdev_region_table[major_to_index(i)];
    while (cd && cd->major != (unsigned int)i) cd = cd->next;
    if (!cd) return i;
  }
  return -EBUSY;
}

static struct chrdev_region *chrdev_region_reserve(unsigned int major, unsigned int baseminor, int minorct,
                                                   const char *name) {
  if (major >= CHRDEV_MAJOR_MAX) {
    pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
           CHRDEV_MAJOR_MAX - 1);
    return (struct chrdev_region *)ERR_PTR(-EINVAL);
  }
  // Compared unsigned: a count past INT_MAX would otherwise pass as negative.
  if (baseminor > MINORMASK + 1 || (unsigned int)minorct > MINORMASK + 1 - baseminor) {
    pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a single "
           "major\n",
           name, baseminor, baseminor + minorct - 1, 0u, MINORMASK);
    return (struct chrdev_region *)ERR_PTR(-EINVAL);
  }
  struct chrdev_region *cd = (struct chrdev_region *)kzalloc(sizeof(*cd), GFP_KERNEL);
  if (!cd) return (struct chrdev_region *)ERR_PTR(-ENOMEM);
  int ret;
  mutex_lock(&chrdev_region_lock);
  if (major == 0) {
    ret = find_dynamic_major();
    if (ret < 0) {
      pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
      goto out;
    }
    major = ret;
  }
  {
    ret = -EBUSY;
    unsigned int i = major_to_index(major);
    struct chrdev_region *prev = nullptr, *curr;
    for (curr = chrdev_region_table[i]; curr; prev = curr, curr = curr->next) {
      if (curr->major < major) continue;
      if (curr->major > major) break;
      if (curr->base_minor + curr->minor_count <= baseminor) continue;
      if (curr->base_minor >= baseminor + minorct) break;
      goto out;
    }
    cd->major = major;
    cd->base_minor = baseminor;
    cd->minor_count = minorct;
    strscpy(cd->name, name, sizeof(cd->name));
    if (!prev) {
      cd->next = curr;
      chrdev_region_table[i] = cd;
    } else {
      cd->next = prev->next;
      prev->next = cd;
    }
  }
  mutex_unlock(&chrdev_region_lock);
  return cd;
out:
  mutex_unlock(&chrdev_region_lock);
  kfree(cd);
  return (struct chrdev_region *)ERR_PTR(ret);
}

static struct chrdev_region *chrdev_region_release(unsigned int major, unsigned int baseminor, int minorct) {
  struct chrdev_region *cd = nullptr;
  mutex_lock(&chrdev_region_lock);
  for (struct chrdev_region **cp = &chrdev_region_table[major_to_index(major)]; *cp; cp = &(*cp)->next) {
    if ((*cp)->major == major && (*cp)->base_minor == baseminor && (*cp)->minor_count == minorct) {
      cd = *cp;
      *cp = cd->next;
      break;
    }
  }
  mutex_unlock(&chrdev_region_lock);
  return cd;
}

// The next piece boundary: the next major's minor 0, or the end.
static dev_t piece_end(dev_t n, dev_t to) {
  dev_t next = MKDEV(MAJOR(n) + 1, 0);
  return next > to ? to : next;
}

int register_chrdev_region(dev_t from, unsigned int count, const char *name) {
  dev_t to = from + count, n, next;
  for (n = from; n < to; n = next) {
    next = piece_end(n, to);
    struct chrdev_region *cd = chrdev_region_reserve(MAJOR(n), MINOR(n), next - n, name);
    if (IS_ERR(cd)) {
      int err = PTR_ERR(cd);
      to = n;
      for (n = from; n < to; n = next) {
        next = piece_end(n, to);
        kfree(chrdev_region_release(MAJOR(n), MINOR(n), next - n));
      }
      return err;
    }
  }
  return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name) {
  struct chrdev_region *cd = chrdev_region_reserve(0, baseminor, count, name);
  if (IS_ERR(cd)) return PTR_ERR(cd);
  *dev = MKDEV(cd->major, cd->base_minor);
  return 0;
}

void unregister_chrdev_region(dev_t from, unsigned int count) {
  dev_t to = from + count, next;
  for (dev_t n = from; n < to; n = next) {
    next = piece_end(n, to);
    kfree(chrdev_region_release(MAJOR(n), MINOR(n), next - n));
  }
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_ops *fops) {
  struct chrdev_region *cd = chrdev_region_reserve(major, baseminor, count, name);
  if (IS_ERR(cd)) return PTR_ERR(cd);
  int err = -ENOMEM;
  struct cdev *cdev = cdev_alloc();
  if (!cdev) goto out_region;
  cdev->owner = fops->owner;
  cdev->ops = fops;
  kobject_set_name(&cdev->kobj, "%s", name);
  err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
  if (err) goto out_cdev;
  cd->cdev = cdev;
  return major ? 0 : cd->major;
out_cdev:
  kobject_put(&cdev->kobj);
out_region:
  kfree(chrdev_region_release(cd->major, baseminor, count));
  return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name) {
  struct chrdev_region *cd = chrdev_region_release(major, baseminor, count);
  if (cd && cd->cdev) cdev_del(cd->cdev);
  kfree(cd);
}

// ---- cdev objects ---------------------------------------------------------------------------------

// Takes the module and an object reference, unless the object is already dying.
static struct kobject *cdev_get(struct cdev *p) {
  struct module *owner = p->owner;
  if (owner && !try_module_get(owner)) return nullptr;
  struct kobject *kobj = kobject_get_unless_zero(&p->kobj);
  if (!kobj) module_put(owner);
  return kobj;
}

void cdev_unpin(struct cdev *p) {
  if (!p) return;
  struct module *owner = p->owner;
  kobject_put(&p->kobj);
  module_put(owner);
}

// The inodes that cached the object forget it.
static void cdev_purge(struct cdev *cdev) {
  unsigned long flags;
  spin_lock_irqsave(&cdev_lock, flags);
  while (!list_empty(&cdev->list)) {
    struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
    list_del_init(&inode->i_devices);
    inode->i_cdev = nullptr;
  }
  spin_unlock_irqrestore(&cdev_lock, flags);
}

static void cdev_default_release(struct kobject *kobj) {
  struct cdev *p = container_of(kobj, struct cdev, kobj);
  struct kobject *parent = kobj->parent;
  cdev_purge(p);
  kobject_put(parent);
}

static void cdev_dynamic_release(struct kobject *kobj) {
  struct cdev *p = container_of(kobj, struct cdev, kobj);
  struct kobject *parent = kobj->parent;
  cdev_purge(p);
  kfree(p);
  kobject_put(parent);
}

static const struct kobject_kind cdev_default_kind = {.release = cdev_default_release};
static const struct kobject_kind cdev_dynamic_kind = {.release = cdev_dynamic_release};

void cdev_init(struct cdev *cdev, const struct file_ops *fops) {
  memset(cdev, 0, sizeof(*cdev));
  INIT_LIST_HEAD(&cdev->list);
  kobject_init(&cdev->kobj, &cdev_default_kind);
  cdev->ops = fops;
}

struct cdev *cdev_alloc(void) {
  struct cdev *p = (struct cdev *)kzalloc(sizeof(*p), GFP_KERNEL);
  if (p) {
    INIT_LIST_HEAD(&p->list);
    kobject_init(&p->kobj, &cdev_dynamic_kind);
  }
  return p;
}

static struct kobject *exact_match(dev_t dev, int *part, void *data) { return &((struct cdev *)data)->kobj; }

static int exact_lock(dev_t dev, void *data) { return cdev_get((struct cdev *)data) ? 0 : -1; }

int cdev_add(struct cdev *p, dev_t dev, unsigned int count) {
  p->dev = dev;
  p->count = count;
  if (WARN_ON(dev == 0)) return -EBUSY;
  int error = devnum_map_add(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
  if (error) return error;
  kobject_get(p->kobj.parent);
  return 0;
}

void cdev_del(struct cdev *p) {
  devnum_map_remove(cdev_map, p->dev, p->count);
  kobject_put(&p->kobj);
}

void cdev_set_parent(struct cdev *p, struct kobject *kobj) {
  WARN_ON(!kobj->initialized);
  p->kobj.parent = kobj;
}

int cdev_device_add(struct cdev *cdev, struct device *dev) {
  if (dev->devt) {
    cdev_set_parent(cdev, &dev->kobj);
    int rc = cdev_add(cdev, dev->devt, 1);
    if (rc) return rc;
  }
  int rc = device_add(dev);
  if (rc && dev->devt) cdev_del(cdev);
  return rc;
}

void cdev_device_del(struct cdev *cdev, struct device *dev) {
  device_del(dev);
  if (dev->devt) cdev_del(cdev);
}

void cdev_forget_inode(struct inode *inode) {
  unsigned long flags;
  spin_lock_irqsave(&cdev_lock, flags);
  list_del_init(&inode->i_devices);
  inode->i_cdev = nullptr;
  inode->i_mapping = &inode->i_data;
  spin_unlock_irqrestore(&cdev_lock, flags);
}

// ---- opening a node -------------------------------------------------------------------------------

int chrdev_file_open(struct inode *inode, struct file *filp) {
  struct cdev *p, *found = nullptr;
  int ret = 0;
  unsigned long flags;
  spin_lock_irqsave(&cdev_lock, flags);
  p = inode->i_cdev;
  if (!p) {
    spin_unlock_irqrestore(&cdev_lock, flags);
    int idx;
    struct kobject *kobj = devnum_map_lookup(cdev_map, inode->i_rdev, &idx);
    if (!kobj) return -ENXIO;
    found = container_of(kobj, struct cdev, kobj);
    spin_lock_irqsave(&cdev_lock, flags);
    // Someone may have cached one meanwhile.
    p = inode->i_cdev;
    if (!p) {
      inode->i_cdev = p = found;
      list_add(&inode->i_devices, &p->list);
      found = nullptr;
    } else if (!cdev_get(p)) {
      ret = -ENXIO;
    }
  } else if (!cdev_get(p)) {
    ret = -ENXIO;
  }
  spin_unlock_irqrestore(&cdev_lock, flags);
  cdev_unpin(found);
  if (ret) return ret;

  const struct file_ops *fops = p->ops;
  if (!fops || !try_module_get(fops->owner)) {
    cdev_unpin(p);
    return -ENXIO;
  }
  module_put(filp->f_op ? filp->f_op->owner : nullptr);
  filp->f_op = fops;
  if (filp->f_op->open) {
    ret = filp->f_op->open(inode, filp);
    if (ret) {
      cdev_unpin(p);
      return ret;
    }
  }
  return 0;
}

// Numbers nobody bound: ask for the module named after them.
static struct kobject *base_probe(dev_t dev, int *index, void *data) {
  if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0) request_module("char-major-%d", MAJOR(dev));
  return nullptr;
}

void chrdev_setup(void) { cdev_map = devnum_map_init(base_probe, &chrdev_region_lock); }
