// Network devices as the socket-buffer code sees them.
#pragma once

#include "nolvo/types.h"

struct skbuff;

// Smallest form: the name, features and index of a device; the device registry brings the full record.
struct net_device {
  char name[16];
  u64 features;
  int ifindex;
};

// Reports a device whose complete checksum proved wrong.
void netdev_rx_csum_fault(struct net_device *dev, struct skbuff *skb);
// Frees a buffer from any context.
void __dev_kfree_skb_any(struct skbuff *skb);
