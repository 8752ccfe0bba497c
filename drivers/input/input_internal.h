// What the files of the input core share among themselves.
#pragma once

#include "nolvo/input.h"

// The registered devices and handlers, both under input_mutex.
extern struct list_head input_dev_list;
extern struct list_head input_handler_list;
extern struct mutex input_mutex;

// Delivers a packet to the device's open handles (interrupts off).
void input_pass_values(struct input_dev *dev, struct input_event_value *vals, unsigned int count);
// The uevent keys of an input device.
int input_dev_uevent(struct device *device, struct uevent_env *env);
// The release of the embedded device: frees the record.
void input_dev_release(struct device *device);
// Bumps the registration counter and wakes its pollers.
void input_wakeup_procfs_readers(void);

// The poller of a polled device: defaults at registration, start at the
// first open, stop at the last close; its sysfs group.
void input_dev_poller_finalize(struct input_dev_poller *poller);
void input_dev_poller_start(struct input_dev_poller *poller);
void input_dev_poller_stop(struct input_dev_poller *poller);
extern const struct sysfs_attribute_group *const input_poller_attribute_groups[];
extern const struct sysfs_attribute_group input_poller_attribute_group;
