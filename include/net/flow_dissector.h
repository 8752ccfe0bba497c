// The flow dissector: walks a packet's headers and writes what it finds
// into the keys a descriptor names, at the offsets the descriptor gives in
// the caller's record; and the flow hash over a standard key set.
#pragma once

#include "nolvo/types.h"

struct net_namespace;
struct skbuff;

// Key ids (bit numbers of a descriptor's mask).
enum flow_dissector_key_id : u8 {
  FLOW_DISSECTOR_KEY_CONTROL = 0,
  FLOW_DISSECTOR_KEY_BASIC = 1,
  FLOW_DISSECTOR_KEY_IPV4_ADDRS = 2,
  FLOW_DISSECTOR_KEY_IPV6_ADDRS = 3,
  FLOW_DISSECTOR_KEY_PORTS = 4,
  FLOW_DISSECTOR_KEY_ETH_ADDRS = 7,
  FLOW_DISSECTOR_KEY_VLAN = 10,
  FLOW_DISSECTOR_KEY_FLOW_LABEL = 11,
  FLOW_DISSECTOR_KEY_IP = 21,
  FLOW_DISSECTOR_KEY_MAX = 28,
};

// Flags of the control key.
inline constexpr u32 FLOW_DIS_IS_FRAGMENT = 1, FLOW_DIS_FIRST_FRAG = 2, FLOW_DIS_ENCAPSULATION = 4;
// Dissection flags given by the caller.
inline constexpr unsigned int FLOW_DISSECTOR_F_PARSE_1ST_FRAG = 1, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL = 2,
                              FLOW_DISSECTOR_F_STOP_AT_ENCAP = 4;

struct flow_key_control {
  u16 thoff;      // transport header offset
  u16 addr_type;  // the key id of the addresses found
  u32 flags;
};
struct flow_key_basic {
  __be16 n_proto;
  u8 ip_proto;
  u8 padding;
};
struct flow_key_ipv4_addrs {
  __be32 src, dst;
};
struct flow_key_ipv6_addrs {
  u8 src[16], dst[16];
};
struct flow_key_ports {
  union {
    __be32 ports;  // the raw 32-bit word
    struct {
      __be16 src, dst;
    };
  };
};

struct flow_key_eth_addrs {
  u8 dst[6];
  u8 src[6];
};
struct flow_key_vlan {
  u16 vlan_id : 12, vlan_dei : 1, vlan_priority : 3;
  __be16 vlan_tpid;
};
struct flow_key_ip {
  u8 tos;
  u8 ttl;
};

// The standard target record (zeroed before use).
struct flow_key_set {
  struct flow_key_control control;
  struct flow_key_basic basic;
  u32 flow_label;  // host order
  u8 vlan[8];
  u8 cvlan[8];
  __be32 gre_key;
  struct flow_key_ports ports;
  u8 icmp[4];
  union {
    struct flow_key_ipv4_addrs v4addrs;
    struct flow_key_ipv6_addrs v6addrs;
    u32 tipc_key;
  } addrs;
  u32 zero;
};
static_assert(sizeof(flow_key_set) == 80);
static_assert(__builtin_offsetof(flow_key_set, basic) == 8 && __builtin_offsetof(flow_key_set, flow_label) == 12);
static_assert(__builtin_offsetof(flow_key_set, ports) == 36 && __builtin_offsetof(flow_key_set, addrs) == 44);

// Which keys a dissection fills, and where in the caller's record.
struct flow_dissector_desc {
  u32 used_keys;
  u16 offset[FLOW_DISSECTOR_KEY_MAX];
};
struct flow_dissector_key {
  enum flow_dissector_key_id key_id;
  u16 offset;
};

// The descriptor of the flow hash: control, basic, addresses, ports and
// flow label of a flow_key_set.
extern struct flow_dissector_desc flow_keys_dissector;

void skb_flow_dissector_init(struct flow_dissector_desc *desc, const struct flow_dissector_key *keys,
                             unsigned int count);
// Dissects the packet (or data of hlen bytes starting with a header of
// protocol proto at nhoff); true when parsing ended well.
bool __skb_flow_dissect(const struct net_namespace *net, const struct skbuff *skb, struct flow_dissector_desc *desc,
                        void *target, const void *data, __be16 proto, int nhoff, int hlen, unsigned int flags);
// The flow's hash, the same for both directions (the keys are put in order).
u32 flow_hash_from_keys(struct flow_key_set *keys);
// Sets the buffer's software flow hash (and whether it covers ports or a flow label).
void __skb_get_hash(struct skbuff *skb);
// The 32-bit port word of a transport header at thoff, or 0.
__be32 __skb_flow_get_ports(const struct skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen);
