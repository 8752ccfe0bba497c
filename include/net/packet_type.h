// The registries of receive handlers by link-layer protocol and of
// segmentation and receive-offload callbacks.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"

struct net_device;
struct net_namespace;
struct skbuff;
struct sock;

// Protocol numbers (network order in the records, host order here).
inline constexpr u16 ETH_P_802_3 = 0x0001;
inline constexpr u16 ETH_P_ALL = 0x0003;
inline constexpr u16 ETH_P_802_2 = 0x0004;
inline constexpr u16 ETH_P_IP = 0x0800;
inline constexpr u16 ETH_P_ARP = 0x0806;
inline constexpr u16 ETH_P_8021Q = 0x8100;
inline constexpr u16 ETH_P_IPV6 = 0x86dd;
inline constexpr u16 ETH_P_MPLS_UC = 0x8847;
inline constexpr u16 ETH_P_MPLS_MC = 0x8848;
inline constexpr u16 ETH_P_8021AD = 0x88a8;
inline constexpr u16 ETH_P_FCOE = 0x8906;
inline constexpr u16 ETH_P_TEB = 0x6558;

inline constexpr unsigned int PTYPE_HASH_SIZE = 16;
inline constexpr unsigned int PTYPE_HASH_MASK = PTYPE_HASH_SIZE - 1;

// One registered receive handler, owned by its registrant.
struct rx_protocol_handler {
  __be16 proto_type;  // 0x0003 (network order): every protocol
  bool skip_outgoing;
  struct net_device *bound_dev;
  int (*receive_fn)(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                    struct net_device *orig_dev);
  void (*receive_list_fn)(struct list_head *list, struct rx_protocol_handler *pt, struct net_device *orig_dev);
  bool (*owner_match_fn)(struct rx_protocol_handler *pt, struct sock *sk);
  struct net_namespace *owner_namespace;
  struct sock *owner_socket;
  struct list_head registry_link;
};

// The segmentation and GRO callbacks of one link-layer protocol.
struct packet_offload {
  __be16 proto_type;
  u16 priority;
  struct skbuff *(*segment_fn)(struct skbuff *skb, u64 features);
  struct skbuff *(*gro_receive_fn)(struct list_head *head, struct skbuff *skb);
  int (*gro_complete_fn)(struct skbuff *skb, int nhoff);
  struct list_head registry_link;
};

// The handler lists, read under RCU.
extern struct list_head global_all_taps;
extern struct list_head protocol_handler_table[PTYPE_HASH_SIZE];
extern struct list_head offload_list;

void dev_add_pack(struct rx_protocol_handler *pt);
void __dev_remove_pack(struct rx_protocol_handler *pt);
void dev_remove_pack(struct rx_protocol_handler *pt);
void dev_add_offload(struct packet_offload *po);
void dev_remove_offload(struct packet_offload *po);
// The list a handler belongs on.
struct list_head *ptype_head(const struct rx_protocol_handler *pt);
// The first offload for a protocol that has a segmentation function, or null.
struct packet_offload *offload_find_segment(__be16 type);
void ptype_registries_init(void);

// A protocol number in network order.
constexpr __be16 eth_proto(u16 host) { return (__be16)((host >> 8) | (host << 8)); }
constexpr u16 eth_proto_host(__be16 net) { return (u16)((net >> 8) | (net << 8)); }
