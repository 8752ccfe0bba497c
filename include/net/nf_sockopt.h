// Netfilter socket options and checksum helpers: packet-filtering modules
// own ranges of IPv4 and IPv6 option numbers, verify transport checksums
// from their hooks and look up routes.
#pragma once

#include "net/checksum.h"
#include "net/socket.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct flowi6;
struct ipv4_flow_key;
struct module;
struct net_namespace;
struct route_dst;
struct skbuff;
struct sock;

struct nf_sockopt_ops {
  struct list_head list;
  u8 pf;
  int set_optmin, set_optmax;  // [min, max)
  int (*set)(struct sock *sk, int optval, struct sockopt_value arg, unsigned int len);
  int get_optmin, get_optmax;
  int (*get)(struct sock *sk, int optval, void __user *user, int *len);
  struct module *owner;
};

int nf_register_sockopt(struct nf_sockopt_ops *reg);
void nf_unregister_sockopt(struct nf_sockopt_ops *reg);
int nf_setsockopt(struct sock *sk, u8 pf, int optval, struct sockopt_value opt, unsigned int len);
int nf_getsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, int __user *len);

__sum16 nf_ip_checksum(struct skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
__sum16 nf_ip6_checksum(struct skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
__sum16 nf_checksum(struct skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol, unsigned short family);
__sum16 nf_checksum_partial(struct skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
                            u8 protocol, unsigned short family);
// The route of a flow key (IPv4: struct ipv4_flow_key, IPv6: struct flowi6).
int nf_route(struct net_namespace *net, struct route_dst **dst, void *fl, bool strict, unsigned short family);
