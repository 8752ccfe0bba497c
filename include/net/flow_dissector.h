// The flow dissector: walks a packet's headers and writes what it finds
// into the keys a descriptor names, at the offsets the descriptor gives in
// the caller's record; and the flow hashes over a standard key set.
#pragma once

#include "nolvo/types.h"

struct net_namespace;
struct skbuff;
struct flowi6;

// Key ids (bit numbers of a descriptor's mask).
enum flow_dissector_key_id : u8 {
  FLOW_DISSECTOR_KEY_CONTROL = 0,
  FLOW_DISSECTOR_KEY_BASIC = 1,
  FLOW_DISSECTOR_KEY_IPV4_ADDRS = 2,
  FLOW_DISSECTOR_KEY_IPV6_ADDRS = 3,
  FLOW_DISSECTOR_KEY_PORTS = 4,
  FLOW_DISSECTOR_KEY_PORTS_RANGE = 5,
  FLOW_DISSECTOR_KEY_ICMP = 6,
  FLOW_DISSECTOR_KEY_ETH_ADDRS = 7,
  FLOW_DISSECTOR_KEY_TIPC = 8,
  FLOW_DISSECTOR_KEY_ARP = 9,
  FLOW_DISSECTOR_KEY_VLAN = 10,
  FLOW_DISSECTOR_KEY_FLOW_LABEL = 11,
  FLOW_DISSECTOR_KEY_GRE_KEYID = 12,
  FLOW_DISSECTOR_KEY_MPLS_ENTROPY = 13,
  FLOW_DISSECTOR_KEY_ENC_KEYID = 14,
  FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS = 15,
  FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS = 16,
  FLOW_DISSECTOR_KEY_ENC_CONTROL = 17,
  FLOW_DISSECTOR_KEY_ENC_PORTS = 18,
  FLOW_DISSECTOR_KEY_MPLS = 19,
  FLOW_DISSECTOR_KEY_TCP = 20,
  FLOW_DISSECTOR_KEY_IP = 21,
  FLOW_DISSECTOR_KEY_CVLAN = 22,
  FLOW_DISSECTOR_KEY_ENC_IP = 23,
  FLOW_DISSECTOR_KEY_ENC_OPTS = 24,
  FLOW_DISSECTOR_KEY_META = 25,
  FLOW_DISSECTOR_KEY_CT = 26,
  FLOW_DISSECTOR_KEY_HASH = 27,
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
struct flow_key_icmp {
  u8 type, code;
  u16 id;  // echo identifier, host order
};
struct flow_key_eth_addrs {
  u8 dst[6], src[6];
};
struct flow_key_tipc {
  __be32 key;
};
struct flow_key_arp {
  __be32 sip, tip;
  u8 op;
  u8 sha[6], tha[6];
};
struct flow_key_vlan {
  u16 vlan_id : 12, vlan_dei : 1, vlan_priority : 3;
  __be16 vlan_tpid;      // the tag protocol that led to the tag
  __be16 vlan_eth_type;  // the protocol the tag encapsulates
  u16 padding;
};
struct flow_key_keyid {
  __be32 keyid;
};
inline constexpr int FLOW_DIS_MPLS_MAX = 7;
struct flow_key_mpls_lse {
  u32 mpls_ttl : 8, mpls_bos : 1, mpls_tc : 3, mpls_label : 20;
};
struct flow_key_mpls {
  struct flow_key_mpls_lse ls[FLOW_DIS_MPLS_MAX];
  u32 used_lses;  // bit i: entry i filled
};
struct flow_key_tcp {
  __be16 flags;
};
struct flow_key_ip {
  u8 tos, ttl;
};
struct flow_key_meta {
  int ingress_ifindex;
};
struct flow_key_hash {
  u32 hash;
};
struct flow_key_ct {
  u16 ct_state;  // the entry's state through the caller's map
  u16 ct_zone;
  u32 ct_mark;
  u32 ct_labels[4];
};
struct flow_key_enc_opts {
  u8 data[255];
  u8 len;
  __be16 dst_opt_type;  // the option kind's tunnel flag
};
static_assert(sizeof(flow_key_vlan) == 8 && sizeof(flow_key_mpls) == 32);

// The standard target record (zeroed before use).
struct flow_key_set {
  struct flow_key_control control;
  struct flow_key_basic basic;
  u32 flow_label;  // host order
  struct flow_key_vlan vlan;
  struct flow_key_vlan cvlan;
  __be32 gre_key;
  struct flow_key_ports ports;
  struct flow_key_icmp icmp;
  union {
    struct flow_key_ipv4_addrs v4addrs;
    struct flow_key_ipv6_addrs v6addrs;
    __be32 tipc_key;
  } addrs;
  u32 zero;
};
static_assert(sizeof(flow_key_set) == 80);
static_assert(__builtin_offsetof(flow_key_set, basic) == 8 && __builtin_offsetof(flow_key_set, flow_label) == 12);
static_assert(__builtin_offsetof(flow_key_set, vlan) == 16 && __builtin_offsetof(flow_key_set, cvlan) == 24);
static_assert(__builtin_offsetof(flow_key_set, gre_key) == 32 && __builtin_offsetof(flow_key_set, icmp) == 40);
static_assert(__builtin_offsetof(flow_key_set, ports) == 36 && __builtin_offsetof(flow_key_set, addrs) == 44);

// Control and basic keys only.
struct flow_key_set_basic {
  struct flow_key_control control;
  struct flow_key_basic basic;
};

// The innermost network addresses of dissected keys copied into hash keys
// (for IPv6 with the flow label and protocol); false when the keys hold
// neither kind of address.
static inline bool flow_keys_copy_inner_addrs(const struct flow_key_set *keys, struct flow_key_set *hash_keys) {
  if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
    hash_keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
    hash_keys->addrs.v4addrs = keys->addrs.v4addrs;
    return true;
  }
  if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
    hash_keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    hash_keys->addrs.v6addrs = keys->addrs.v6addrs;
    hash_keys->flow_label = keys->flow_label;
    hash_keys->basic.ip_proto = keys->basic.ip_proto;
    return true;
  }
  return false;
}

// Which keys a dissection fills, and where in the caller's record.
struct flow_dissector_desc {
  u32 used_keys;
  u16 offset[FLOW_DISSECTOR_KEY_MAX];
};
struct flow_dissector_key {
  enum flow_dissector_key_id key_id;
  unsigned int offset;
};

static inline bool dissector_uses_key(const struct flow_dissector_desc *desc, enum flow_dissector_key_id id) {
  return desc->used_keys & (1u << id);
}
static inline void *skb_flow_dissector_target(const struct flow_dissector_desc *desc, enum flow_dissector_key_id id,
                                              void *target) {
  return (u8 *)target + desc->offset[id];
}

// The descriptors built at start-up: the flow hash's (control, basic,
// addresses, ports, VLAN, flow label, GRE key of a flow_key_set), the
// symmetric hash's (control, basic, addresses, ports) and the basic one.
extern struct flow_dissector_desc flow_keys_dissector;
extern struct flow_dissector_desc flow_keys_dissector_symmetric;
extern struct flow_dissector_desc flow_keys_basic_dissector;

// Builds a descriptor; a duplicate key, an offset above 65535 or a missing
// control or basic key is fatal.
void skb_flow_dissector_init(struct flow_dissector_desc *desc, const struct flow_dissector_key *keys,
                             unsigned int count);
// Dissects the packet (or data of hlen bytes starting with a header of
// protocol proto at nhoff); true when parsing ended well.
// The record a flow-dissector program fills (56 bytes).
struct bpf_flow_keys {
  u16 nhoff, thoff;
  __be16 addr_proto;
  u8 is_frag, is_first_frag, is_encap, ip_proto;
  __be16 n_proto, sport, dport;
  union {
    struct {
      __be32 ipv4_src, ipv4_dst;
    };
    struct {
      u32 ipv6_src[4], ipv6_dst[4];
    };
  };
  u32 flags;
  __be32 flow_label;
};
static_assert(sizeof(bpf_flow_keys) == 56 && __builtin_offsetof(bpf_flow_keys, ipv4_src) == 16 &&
                  __builtin_offsetof(bpf_flow_keys, flags) == 48,
              "user ABI record");
struct bpf_prog;
// Runs a flow-dissector program on the data (hlen bytes, the network header
// at nhoff): its verdict, with the keys it filled and their offsets clamped.
u32 flow_dissect_with_prog(const struct bpf_prog *prog, const struct skbuff *skb, const void *data, __be16 proto,
                           int nhoff, int hlen, struct bpf_flow_keys *keys, unsigned int flags);

bool __skb_flow_dissect(const struct net_namespace *net, const struct skbuff *skb, struct flow_dissector_desc *desc,
                        void *target, const void *data, __be16 proto, int nhoff, int hlen, unsigned int flags);

// The flow's hash, the same for both directions (the keys are put in order).
u32 flow_hash_from_keys(struct flow_key_set *keys);
// Sets the buffer's software flow hash (and whether it covers ports or a flow label).
void __skb_get_hash(struct skbuff *skb);
u32 __skb_get_hash_symmetric(const struct skbuff *skb);
// The hash with the caller's 16-byte key instead of the boot secret.
u32 skb_get_hash_perturb(const struct skbuff *skb, const void *key);
u32 __get_hash_from_flowi6(const struct flowi6 *fl6, struct flow_key_set *keys);
// 16 bytes: network and transport protocol, ports, IPv4 source and destination, rest zero.
void make_flow_keys_digest(u8 digest[16], const struct flow_key_set *keys);
__be32 flow_get_u32_src(const struct flow_key_set *keys);
__be32 flow_get_u32_dst(const struct flow_key_set *keys);

// The 32-bit port word of a transport header at thoff, or 0.
__be32 __skb_flow_get_ports(const struct skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen);
void skb_flow_get_icmp_tci(const struct skbuff *skb, struct flow_key_icmp *key, const void *data, int thoff,
                           int hlen);

// Keys from the buffer's metadata: ingress interface, hash, and the tunnel
// keys of the tunnel information its route carries.
void skb_flow_dissect_meta(const struct skbuff *skb, struct flow_dissector_desc *desc, void *target);
void skb_flow_dissect_hash(const struct skbuff *skb, struct flow_dissector_desc *desc, void *target);
// The connection-tracking key of the entry the buffer refers to (none: the
// key is left as it is); its state is mapped through state_map when it is
// below map_size, else 0.
void skb_flow_dissect_ct(const struct skbuff *skb, struct flow_dissector_desc *desc, void *target,
                         const u16 *state_map, unsigned int map_size);
void skb_flow_dissect_tunnel_info(const struct skbuff *skb, struct flow_dissector_desc *desc, void *target);

// The offset of the payload behind the transport header, 0 when dissection fails.
u32 skb_payload_offset(const struct skbuff *skb);
u32 skb_get_payload_offset(const struct skbuff *skb, const void *data, const struct flow_key_set_basic *keys,
                           int hlen);
