// Extended-match trees: boolean expressions of small match kinds that
// classifier kinds evaluate on a packet.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"

struct module;
struct net_namespace;
struct nlattr;
struct skbuff;
struct tcf_proto;
struct tcf_pkt_info;

// Element flags: the relation to the next element of the same list, and
// modifiers.
inline constexpr u16 TCF_EM_REL_END = 0, TCF_EM_REL_AND = 1, TCF_EM_REL_OR = 2, TCF_EM_REL_MASK = 3;
inline constexpr u16 TCF_EM_INVERT = 4, TCF_EM_SIMPLE = 8;
inline constexpr u16 TCF_EM_CONTAINER = 0;
// The deepest nesting of containers evaluation follows.
inline constexpr int CONFIG_NET_EMATCH_STACK = 32;
// Attributes of a tree.
inline constexpr int TCA_EMATCH_TREE_HDR = 1, TCA_EMATCH_TREE_LIST = 2;

struct tcf_ematch_tree_hdr {
  u16 nmatches;
  u16 progid;
};
static_assert(sizeof(struct tcf_ematch_tree_hdr) == 4, "netlink ABI record");

// The header of each element in the netlink list; its data follows.
struct tcf_ematch_hdr {
  u16 matchid;
  u16 kind;
  u16 flags;
  u16 pad;
};
static_assert(sizeof(struct tcf_ematch_hdr) == 8, "netlink ABI record");

struct tcf_ematch_ops;

struct tcf_ematch {
  const struct tcf_ematch_ops *ops;  // null for a container
  unsigned long data;                // private copy, simple value or container target
  unsigned int datalen;
  u16 matchid;
  u16 flags;
  struct net_namespace *net;
};

struct tcf_ematch_ops {
  int kind;
  int datalen;
  int (*change)(struct net_namespace *net, void *data, int len, struct tcf_ematch *m);
  int (*match)(struct skbuff *skb, struct tcf_ematch *m, struct tcf_pkt_info *info);
  void (*destroy)(struct tcf_ematch *m);
  int (*dump)(struct skbuff *skb, struct tcf_ematch *m);
  struct module *owner;
  struct list_head link;
};

struct tcf_ematch_tree {
  struct tcf_ematch_tree_hdr hdr;
  struct tcf_ematch *matches;
};

int tcf_em_register(struct tcf_ematch_ops *ops);
void tcf_em_unregister(struct tcf_ematch_ops *ops);
int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree);
void tcf_em_tree_destroy(struct tcf_ematch_tree *tree);
int tcf_em_tree_dump(struct skbuff *skb, struct tcf_ematch_tree *tree, int tlv);
// 1 match, 0 no match, -1 when containers nest deeper than the stack.
int __tcf_em_tree_match(struct skbuff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info);
// An empty tree matches.
static inline int tcf_em_tree_match(struct skbuff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info) {
  return tree->hdr.nmatches ? __tcf_em_tree_match(skb, tree, info) : 1;
}
