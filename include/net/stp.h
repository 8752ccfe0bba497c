// The bridge group protocols on LLC SAP 0x42: spanning tree (group address
// all zero) and the GARP applications (group addresses ending in 0x20..0x2F).
#pragma once

#include "nolvo/types.h"

struct skbuff;
struct net_device;

struct stp_proto {
  unsigned char group_address[6];
  void (*rcv)(const struct stp_proto *proto, struct skbuff *skb, struct net_device *dev);
  void *data;
};

// 0, -ENOMEM when SAP 0x42 cannot be opened, -EINVAL for a group address
// that is neither all zero nor in the GARP range.
int stp_proto_register(const struct stp_proto *proto);
void stp_proto_unregister(const struct stp_proto *proto);
