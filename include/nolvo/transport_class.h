// Attribute containers and transport classes: a container attaches a
// class device of its own class to every device it matches, so that one
// device carries the attributes of several transport classes.  The owner
// of the device calls the transport_* steps at each stage of its life.
#pragma once

#include "nolvo/device.h"
#include "nolvo/list.h"

struct attribute_container;

// Do not create class devices: triggers see a null class device.
#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x1u

struct attribute_container {
  struct list_head node;           // on the container registry, in registration order
  struct list_head class_devices;  // container_member records
  struct device_class *cls;
  const struct sysfs_attribute_group *grp;
  struct device_attribute_file **attrs;  // null-terminated
  int (*match)(struct attribute_container *cont, struct device *dev);
  unsigned long flags;
};

struct container_member {
  struct list_head node;
  struct attribute_container *cont;
  struct device classdev;
};

typedef int (*container_fn)(struct attribute_container *cont, struct device *dev, struct device *classdev);

int attribute_container_register(struct attribute_container *cont);
// 0, or -EBUSY while class devices remain (the container stays registered).
int attribute_container_unregister(struct attribute_container *cont);
struct attribute_container *attribute_container_classdev_to_container(struct device *classdev);
struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev);
void container_attach_device(struct device *dev, container_fn fn);
void container_detach_device(struct device *dev, container_fn fn);
int container_add_class_device(struct device *classdev);
int container_add_class_device_cb(struct attribute_container *cont, struct device *dev, struct device *classdev);
void container_remove_attributes(struct device *classdev);
void container_delete_class_device(struct device *classdev);
void container_for_each_class_device(struct device *dev, container_fn fn);
int container_for_each_class_device_undoable(struct device *dev, container_fn fn, container_fn undo);
void container_for_each_match(struct device *dev, int (*fn)(struct attribute_container *cont, struct device *dev));

struct transport_class {
  struct device_class cls;
  int (*setup)(struct attribute_container *cont, struct device *dev, struct device *classdev);
  int (*configure)(struct attribute_container *cont, struct device *dev, struct device *classdev);
  int (*remove)(struct attribute_container *cont, struct device *dev, struct device *classdev);
};

struct transport_attr_container {
  struct attribute_container ac;
  const struct sysfs_attribute_group *stats_group;
};

struct anon_transport_class {
  struct transport_class tclass;
  struct attribute_container container;
};

int transport_class_register(struct transport_class *tclass);
void transport_class_unregister(struct transport_class *tclass);
int anon_transport_class_register(struct anon_transport_class *atc);
void anon_transport_class_unregister(struct anon_transport_class *atc);

void transport_setup_device(struct device *dev);
int transport_add_device(struct device *dev);
void transport_configure_device(struct device *dev);
void transport_remove_device(struct device *dev);
void transport_destroy_device(struct device *dev);
