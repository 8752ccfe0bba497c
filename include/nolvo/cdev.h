// Character devices: reserved regions of device numbers by name, and the
// cdev objects that bind file operations to a range; opening a character
// node finds its cdev and installs the driver's operations.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/kobject.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct device;
struct file;
struct file_ops;
struct inode;
struct module;
struct seq_file;

#define CHRDEV_MAJOR_MAX 512
#define CHRDEV_NAME_LEN 64

struct cdev {
  struct kobject kobj;
  struct module *owner;
  const struct file_ops *ops;
  struct list_head list;  // inodes that cache this cdev
  dev_t dev;
  unsigned int count;
};

int register_chrdev_region(dev_t from, unsigned int count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_ops *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);

void cdev_init(struct cdev *cdev, const struct file_ops *fops);
struct cdev *cdev_alloc(void);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count);
void cdev_del(struct cdev *cdev);
void cdev_set_parent(struct cdev *cdev, struct kobject *kobj);
int cdev_device_add(struct cdev *cdev, struct device *dev);
void cdev_device_del(struct cdev *cdev, struct device *dev);

int chrdev_file_open(struct inode *inode, struct file *file);
void cdev_unpin(struct cdev *cdev);
void cdev_forget_inode(struct inode *inode);
// The "%3d %s\n" lines of one major for /proc/devices.
void chrdev_show_major(struct seq_file *f, unsigned int major);
// Start-up: the device-number map of character devices.
void chrdev_setup(void);
