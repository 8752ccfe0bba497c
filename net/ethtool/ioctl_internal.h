// What the ethtool ioctl's dispatcher shares with the handlers of its
// receive-steering and per-queue commands.
#pragma once

#include "net/ethtool.h"
#include "nolvo/uaccess.h"

namespace ethtool_ioctl {

// 0, or -EFAULT when the user memory could not be read or written whole.
static inline int copy_in(void *to, const void __user *from, size_t n) {
  return _copy_from_user(to, from, n) ? -EFAULT : 0;
}
static inline int copy_out(void __user *to, const void *from, size_t n) {
  return _copy_to_user(to, from, n) ? -EFAULT : 0;
}
static inline void __user *at(void __user *base, size_t off) { return (void __user *)((char __user *)base + off); }

// Flow classification: get (0x29, 0x2d to 0x30) and set (0x2a, 0x31, 0x32).
int get_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr);
int set_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr);
// The RSS indirection table alone (0x38, 0x39).
int get_rxfh_indir(struct net_device *dev, void __user *useraddr);
int set_rxfh_indir(struct net_device *dev, void __user *useraddr);
// The whole RSS configuration (0x46, 0x47).
int get_rxfh(struct net_device *dev, void __user *useraddr);
int set_rxfh(struct net_device *dev, void __user *useraddr);
// A per-queue request (0x4b) with the sub-command the dispatcher read.
int per_queue(struct net_device *dev, void __user *useraddr, u32 sub_cmd);

}  // namespace ethtool_ioctl
