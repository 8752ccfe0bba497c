// The RDMA controller: per group and device, limits on the device handles
// and objects the group's tasks hold.
#pragma once

#include "nolvo/cgroup.h"
#include "nolvo/list.h"

enum rdmacg_resource_kind { RDMACG_RESOURCE_HCA_HANDLE = 0, RDMACG_RESOURCE_HCA_OBJECT = 1, RDMACG_RESOURCE_MAX = 2 };

struct rdma_device_entry {
  struct list_head list_link;
  struct list_head pools;
  const char *name;
};

struct rdma_group {
  struct cgroup_css css;
  struct list_head pools;
};

int rdmacg_register_device(struct rdma_device_entry *device);
void rdmacg_unregister_device(struct rdma_device_entry *device);
int rdmacg_try_charge(struct rdma_group **group, struct rdma_device_entry *device, int kind);
void rdmacg_uncharge(struct rdma_group *group, struct rdma_device_entry *device, int kind);
// The charge from a given group up; the caller holds its reference.
int rdmacg_charge_from(struct rdma_group *group, struct rdma_device_entry *device, int kind);
void rdmacg_uncharge_from(struct rdma_group *group, struct rdma_device_entry *device, struct rdma_group *stop,
                          int kind);
// A group's "max" line parser and the values it holds for a device (-1: no pool).
ssize_t rdmacg_max_set(struct rdma_group *group, char *buf, size_t nbytes);
int rdmacg_value(struct rdma_group *group, struct rdma_device_entry *device, int kind, bool limit);
struct rdma_group *css_rdmacg(struct cgroup_css *css);
