// IGMP as the link layer sees it: message types, the well-formedness check
// that snooping switches run on IGMP packets, and device group membership.
#pragma once

#include "net/checksum.h"
#include "nolvo/compiler.h"

struct skbuff;
struct in_device;

inline constexpr u8 IGMP_HOST_MEMBERSHIP_QUERY = 0x11;
inline constexpr u8 IGMP_HOST_MEMBERSHIP_REPORT = 0x12;
inline constexpr u8 IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16;
inline constexpr u8 IGMP_HOST_LEAVE_MESSAGE = 0x17;
inline constexpr u8 IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22;
inline constexpr u8 IGMP_MRDISC_ADV = 0x30;

// The fixed IGMP header: type, max-response code, checksum, group.
struct igmp_header {
  u8 type;
  u8 code;
  __sum16 csum;
  __be32 group;
};
static_assert(sizeof(struct igmp_header) == 8, "wire format");

// Checks an IPv4 packet at the network header for a well-formed IGMP
// message and sets the transport header behind the IPv4 header: 0 when it
// is one, -ENOMSG when it is not IGMP (or a type not handled here),
// -EINVAL when it is malformed.
int ip_mc_check_igmp(struct skbuff *skb);

// Joins or leaves an IPv4 group on a device's IPv4 settings.
void __ip_mc_inc_group(struct in_device *in_dev, __be32 group, unsigned int mode);
void __ip_mc_dec_group(struct in_device *in_dev, __be32 group);
