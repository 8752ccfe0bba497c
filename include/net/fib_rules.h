// Policy routing rules: per namespace and family an ordered list of rules
// that match packet and flow properties and choose what a route lookup
// consults (a table, a jump further down the list, nothing, or a refusal).
// The families add their selectors and actions through `fib_rules_ops`.
#pragma once

#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"

struct net_namespace;
struct netlink_extended_ack;
struct nla_policy;
struct nlattr;
struct nlmsg_header;
struct notifier_block;
struct skbuff;
struct module;

inline constexpr int RTM_NEWRULE = 32, RTM_DELRULE = 33, RTM_GETRULE = 34;
inline constexpr unsigned int RTNLGRP_IPV4_RULE = 8;

// Rule actions.
enum : u8 { FR_ACT_UNSPEC, FR_ACT_TO_TBL, FR_ACT_GOTO, FR_ACT_NOP, FR_ACT_RES3, FR_ACT_RES4, FR_ACT_BLACKHOLE,
            FR_ACT_UNREACHABLE, FR_ACT_PROHIBIT };

// Rule flags.
inline constexpr u32 FIB_RULE_PERMANENT = 0x1, FIB_RULE_INVERT = 0x2, FIB_RULE_UNRESOLVED = 0x4,
                     FIB_RULE_IIF_DETACHED = 0x8, FIB_RULE_OIF_DETACHED = 0x10;
// Lookup flag: the chosen rule is returned without a reference.
inline constexpr int FIB_LOOKUP_NOREF_RULE = 0x1;

// Attributes of rule messages.
enum : int {
  FRA_UNSPEC, FRA_DST, FRA_SRC, FRA_IIFNAME, FRA_GOTO, FRA_UNUSED2, FRA_PRIORITY, FRA_UNUSED3, FRA_UNUSED4,
  FRA_UNUSED5, FRA_FWMARK, FRA_FLOW, FRA_TUN_ID, FRA_SUPPRESS_IFGROUP, FRA_SUPPRESS_PREFIXLEN, FRA_TABLE,
  FRA_FWMASK, FRA_OIFNAME, FRA_PAD, FRA_L3MDEV, FRA_UID_RANGE, FRA_PROTOCOL, FRA_IP_PROTO, FRA_SPORT_RANGE,
  FRA_DPORT_RANGE, FRA_MAX = FRA_DPORT_RANGE
};

// The fixed part of a rule message.
struct fib_rule_hdr {
  u8 family;
  u8 dst_len;
  u8 src_len;
  u8 tos;
  u8 table;
  u8 res1;
  u8 res2;
  u8 action;
  u32 flags;
};
static_assert(sizeof(struct fib_rule_hdr) == 12, "wire format");

struct fib_rule_uid_range {
  u32 start, end;
};
static_assert(sizeof(struct fib_rule_uid_range) == 8, "wire format");
struct fib_rule_port_range {
  u16 start, end;
};
static_assert(sizeof(struct fib_rule_port_range) == 4, "wire format");

inline constexpr unsigned int RULE_IFNAMSIZ = 16;

// The generic rule; family records start with it.
struct fib_rule {
  struct list_head list;
  int iifindex;  // 0: any; -1: the named device does not exist now
  int oifindex;
  u32 mark;
  u32 mark_mask;
  u32 flags;
  u32 table;
  u8 action;
  u8 l3mdev;
  u8 proto;
  u8 ip_proto;
  u32 target;
  u64 tun_id;  // network order
  struct fib_rule *ctarget;  // the goto's resolved target
  struct net_namespace *fr_net;
  u32 refcnt;
  u32 pref;
  int suppress_ifgroup;
  int suppress_prefixlen;
  char iifname[RULE_IFNAMSIZ];
  char oifname[RULE_IFNAMSIZ];
  struct fib_rule_uid_range uid_range;
  struct fib_rule_port_range sport_range;
  struct fib_rule_port_range dport_range;
  struct rcu_entry rcu;
};

// What a lookup is given and what it returns.
struct fib_lookup_arg {
  void *lookup_ptr;   // the family's result record
  void *result;       // family use
  struct fib_rule *rule;  // the rule that decided
  u32 table;          // an L3 master device's table, for l3mdev rules
  int flags;          // FIB_LOOKUP_NOREF_RULE
};

// The generic selectors a flow offers; families embed it first in their own key.
struct fib_rule_flow {
  int iif;
  int oif;
  u32 mark;
  u32 uid;
  u64 tun_id;
};

struct fib_rules_ops {
  int family;
  struct list_head list;
  int rule_size;
  int addr_size;
  int unresolved_rules;
  int nr_goto_rules;
  unsigned int fib_rules_seq;
  int (*action)(struct fib_rule *rule, const struct fib_rule_flow *fl, int flags, struct fib_lookup_arg *arg);
  bool (*suppress)(struct fib_rule *rule, int flags, struct fib_lookup_arg *arg);
  int (*match)(struct fib_rule *rule, const struct fib_rule_flow *fl, int flags);
  int (*configure)(struct fib_rule *rule, struct skbuff *skb, struct fib_rule_hdr *frh, struct nlattr **tb,
                   struct netlink_extended_ack *extack);
  int (*delete_rule)(struct fib_rule *rule);
  int (*compare)(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb);
  int (*fill)(struct fib_rule *rule, struct skbuff *skb, struct fib_rule_hdr *frh);
  size_t (*nlmsg_payload)(struct fib_rule *rule);
  void (*flush_cache)(struct fib_rules_ops *ops);
  int nlgroup;
  const struct nla_policy *policy;  // FRA_MAX + 1 entries
  struct list_head rules_list;
  struct module *owner;
  struct net_namespace *fro_net;
  struct rcu_entry rcu;
};

// The attribute policy of rule requests (addresses are checked against the family's length).
extern const struct nla_policy fib_rule_policy[FRA_MAX + 1];

// A copy of the template registered for its family in the namespace, or an error pointer.
struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net_namespace *net);
// Unlinks the set and every rule of it.
void fib_rules_unregister(struct fib_rules_ops *ops);
// A kernel rule at the tail of a set not yet in use: 0 or -ENOMEM.
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
// Walks the rules: the deciding action's result (the rule in arg->rule), or -ESRCH when none decided.
int fib_rules_lookup(struct fib_rules_ops *ops, const struct fib_rule_flow *fl, int flags,
                     struct fib_lookup_arg *arg);
// Drops a reference a lookup took.
void fib_rule_put(struct fib_rule *rule);
// True when the rule has no generic selector.
bool fib_rule_matchall(const struct fib_rule *rule);
// Replays the family's rules to one FIB notifier as rule-add events: 0, its error, or -EAFNOSUPPORT.
int fib_rules_dump(struct net_namespace *net, struct notifier_block *nb, int family,
                   struct netlink_extended_ack *extack);
// The family's change sequence (0 without a set); the rtnetlink lock held.
unsigned int fib_rules_seq_read(struct net_namespace *net, int family);

// The rule requests (also used by tests).
int fib_nl_newrule(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack);
int fib_nl_delrule(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack);

#include "net/fib_notifier.h"
// What a rule event carries.
struct fib_rule_notifier_info {
  struct fib_notifier_info info;
  struct fib_rule *rule;
};
