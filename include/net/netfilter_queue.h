// Netfilter packet queueing: a hook's queue verdict hands the packet to
// the namespace's queue handler (a back end that passes packets to user
// space), which later reinjects it with a new verdict; traversal then
// resumes after the hook that queued it.
#pragma once

#include "net/netfilter.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct module;

struct nf_queue_entry {
  struct list_head list;
  struct skbuff *skb;
  unsigned int id;
  unsigned int hook_index;
  struct net_device *physin, *physout;  // a bridged packet's physical devices
  struct nf_hook_state state;
  u16 size;                             // the entry and its routing key
  // The routing key follows (IPv4 16 bytes, IPv6 36).
};

struct ip_rt_info {
  __be32 daddr, saddr;
  u8 tos;
  u32 mark;
};
static_assert(sizeof(struct ip_rt_info) == 16);
struct ip6_rt_info {
  u8 daddr[16], saddr[16];
  u32 mark;
};
static_assert(sizeof(struct ip6_rt_info) == 36);

static inline void *nf_queue_entry_reroute(struct nf_queue_entry *e) { return (void *)(e + 1); }

struct nf_queue_handler {
  int (*outfn)(struct nf_queue_entry *entry, unsigned int queuenum);
  void (*nf_hook_drop)(struct net_namespace *net);
};

void nf_register_queue_handler(struct net_namespace *net, const struct nf_queue_handler *qh);
void nf_unregister_queue_handler(struct net_namespace *net);
void nf_queue_nf_hook_drop(struct net_namespace *net);
bool nf_queue_entry_get_refs(struct nf_queue_entry *entry);
void nf_queue_entry_free(struct nf_queue_entry *entry);
void nf_reinject(struct nf_queue_entry *entry, unsigned int verdict);
