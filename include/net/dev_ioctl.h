// The interface ioctls that sockets hand to the device core: the records
// they copy and the two entry points.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct net_namespace;

// The interface request (user ABI): the device name and the request's data.
inline constexpr unsigned int IFNAMSIZ = 16;
struct ifreq_record {
  char name[IFNAMSIZ];
  u8 data[16];
};
static_assert(sizeof(struct ifreq_record) == 32, "user ABI record");

// The interface-list request (user ABI): the buffer's length and address.
struct ifconf_record {
  int len;
  u32 buf;  // user address of an array of interface requests
};
static_assert(sizeof(struct ifconf_record) == 8, "user ABI record");

// The hardware map of an interface request (user ABI).
struct ifmap_record {
  u32 mem_start;
  u32 mem_end;
  u16 base_addr;
  u8 irq;
  u8 dma;
  u8 port;
};
static_assert(sizeof(struct ifmap_record) == 16, "user ABI record");

struct net_device;

// Runs an interface request; *need_copyout says whether it changed the record.
int device_ioctl(struct net_namespace *net, unsigned int cmd, struct ifreq_record *ifr, bool *need_copyout);
// Fills the list request's buffer with records of `size` bytes.
int device_list_addresses(struct net_namespace *net, struct ifconf_record *ifc, int size);
// Asks for the module of a device name that is not there yet.
void dev_load(struct net_namespace *net, const char *name);
// Writes the device's IPv4 address records of `size` bytes at `buf` (or,
// with a null buffer, counts them): the bytes used or -EFAULT.
int ipv4_interface_list(struct net_device *dev, char __user *buf, int len, int size);
