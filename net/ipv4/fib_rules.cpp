// IPv4 policy-routing rules: the IPv4 rule record with its prefix, TOS,
// protocol and port selectors, the three rules every namespace starts with
// (local, main, default), the policy lookup routing uses once a namespace
// has rules of its own, and the IPv4 provider of the FIB notifier replay.
#include "net/nexthop.h"
#include "net/fib_rules.h"
#include "net/fib_notifier.h"
#include "net/ip_fib.h"
#include "net/l3mdev.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/route.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"

namespace {

constexpr int AF_INET_FAMILY = 2;

struct ipv4_rule {
  struct fib_rule common;
  u8 dst_len;
  u8 src_len;
  u8 tos;
  __be32 src;
  __be32 srcmask;
  __be32 dst;
  __be32 dstmask;
  u32 tclassid;
};

struct ipv4_rules_net {
  struct fib_rules_ops *rules_ops;
  struct fib_notifier_ops *notifier_ops;
  bool has_custom_rules;
  int rules_require_fldissect;
};
unsigned int ipv4_rules_net_id;

struct ipv4_rules_net *rules_net(struct net_namespace *net) {
  return (struct ipv4_rules_net *)net_generic(net, ipv4_rules_net_id);
}

// What the engine walks with: its selectors, then the IPv4 key.
struct ipv4_rule_flow {
  struct fib_rule_flow common;
  const struct fib_flow_key *key;
};

__be32 prefix_mask(u8 len) { return len ? __builtin_bswap32(~0u << (32 - len)) : 0; }

constexpr u8 IPTOS_RT_BITS = 0x1e;

bool rule_needs_dissection(const struct fib_rule *r) {
  return r->iifindex != 1 && (r->ip_proto || (r->sport_range.start && r->sport_range.end) ||
                              (r->dport_range.start && r->dport_range.end));
}

bool in_port_range(const struct fib_rule_port_range *r, __be16 port) {
  if (!r->start || !r->end) return true;
  u16 p = __builtin_bswap16(port);
  return p >= r->start && p <= r->end;
}

int ipv4_rule_match(struct fib_rule *rule, const struct fib_rule_flow *flow, int) {
  const auto *r = (const struct ipv4_rule *)rule;
  const struct fib_flow_key *fl = ((const struct ipv4_rule_flow *)flow)->key;
  if (((fl->saddr ^ r->src) & r->srcmask) || ((fl->daddr ^ r->dst) & r->dstmask)) return 0;
  if (r->tos && r->tos != fl->tos) return 0;
  if (rule->ip_proto && rule->ip_proto != fl->proto) return 0;
  if (!in_port_range(&rule->sport_range, fl->sport) || !in_port_range(&rule->dport_range, fl->dport)) return 0;
  return 1;
}

int ipv4_rule_action(struct fib_rule *rule, const struct fib_rule_flow *flow, int flags,
                     struct fib_lookup_arg *arg) {
  switch (rule->action) {
    case FR_ACT_TO_TBL: break;
    case FR_ACT_UNREACHABLE: return -ENETUNREACH;
    case FR_ACT_PROHIBIT: return -EACCES;
    default: return -EINVAL;
  }
  u32 id = rule->l3mdev ? arg->table : rule->table;
  struct fib_table *tb = fib_table_find(rule->fr_net, id);
  if (!tb) return -EAGAIN;
  return fib_table_lookup(tb, ((const struct ipv4_rule_flow *)flow)->key,
                          (struct fib_lookup_result *)arg->result, flags);
}

bool ipv4_rule_suppress(struct fib_rule *rule, int flags, struct fib_lookup_arg *arg) {
  auto *res = (struct fib_lookup_result *)arg->result;
  struct net_device *dev = res->info ? fib_info_nhc(res->info, 0)->dev : nullptr;
  if ((int)res->prefix_len <= rule->suppress_prefixlen ||
      (rule->suppress_ifgroup != -1 && dev && dev->device_group == rule->suppress_ifgroup)) {
    if (!(flags & FIB_LOOKUP_NOREF) && res->info) fib_info_client_put(res->info);
    return true;
  }
  return false;
}

int ipv4_rule_configure(struct fib_rule *rule, struct skbuff *, struct fib_rule_hdr *frh, struct nlattr **tb,
                        struct netlink_extended_ack *extack) {
  struct net_namespace *net = rule->fr_net;
  auto *r = (struct ipv4_rule *)rule;
  if (frh->tos & ~IPTOS_RT_BITS) {
    nl_set_err_msg(extack, "Invalid tos");
    return -EINVAL;
  }
  int err = fib_tables_split(net);
  if (err) return err;
  if (rule->table == 0 && rule->action == FR_ACT_TO_TBL && !rule->l3mdev) {
    // The first id without a table.
    u32 id = 1;
    while (id && fib_table_find(net, id)) id++;
    if (!id || !fib_new_table(net, id)) return -ENOBUFS;
    rule->table = id;
  }
  if (frh->src_len) __builtin_memcpy(&r->src, nla_data(tb[FRA_SRC]), 4);
  if (frh->dst_len) __builtin_memcpy(&r->dst, nla_data(tb[FRA_DST]), 4);
  if (tb[FRA_FLOW]) {
    r->tclassid = nla_get_u32(tb[FRA_FLOW]);
    if (r->tclassid) fib_class_id_users_add(net, 1);
  }
  if (rule_needs_dissection(rule)) rules_net(net)->rules_require_fldissect++;
  r->src_len = frh->src_len;
  r->srcmask = prefix_mask(r->src_len);
  r->dst_len = frh->dst_len;
  r->dstmask = prefix_mask(r->dst_len);
  r->tos = frh->tos;
  rules_net(net)->has_custom_rules = true;
  return 0;
}

int ipv4_rule_delete(struct fib_rule *rule) {
  struct net_namespace *net = rule->fr_net;
  auto *r = (struct ipv4_rule *)rule;
  int err = fib_tables_split(net);
  if (err) return err;
  if (r->tclassid) fib_class_id_users_add(net, -1);
  struct ipv4_rules_net *rn = rules_net(net);
  rn->has_custom_rules = true;
  if (rn->rules_require_fldissect && rule_needs_dissection(rule)) rn->rules_require_fldissect--;
  return 0;
}

int ipv4_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb) {
  const auto *r = (const struct ipv4_rule *)rule;
  if (frh->src_len && r->src_len != frh->src_len) return 0;
  if (frh->dst_len && r->dst_len != frh->dst_len) return 0;
  if (frh->tos && r->tos != frh->tos) return 0;
  if (tb[FRA_FLOW] && r->tclassid != nla_get_u32(tb[FRA_FLOW])) return 0;
  if (frh->src_len && __builtin_memcmp(&r->src, nla_data(tb[FRA_SRC]), 4)) return 0;
  if (frh->dst_len && __builtin_memcmp(&r->dst, nla_data(tb[FRA_DST]), 4)) return 0;
  return 1;
}

int ipv4_rule_fill(struct fib_rule *rule, struct skbuff *skb, struct fib_rule_hdr *frh) {
  const auto *r = (const struct ipv4_rule *)rule;
  frh->dst_len = r->dst_len;
  frh->src_len = r->src_len;
  frh->tos = r->tos;
  if ((r->dst_len && nla_put(skb, FRA_DST, 4, &r->dst)) || (r->src_len && nla_put(skb, FRA_SRC, 4, &r->src)) ||
      (r->tclassid && nla_put_u32(skb, FRA_FLOW, r->tclassid)))
    return -ENOBUFS;
  return 0;
}

size_t ipv4_rule_nlmsg_payload(struct fib_rule *) { return (size_t)nla_total_size(4) * 3; }

void ipv4_rule_flush_cache(struct fib_rules_ops *ops) { ip_route_cache_flush(ops->fro_net); }

const struct fib_rules_ops ipv4_rules_ops_template = {
    .family = AF_INET_FAMILY,
    .list = {},
    .rule_size = sizeof(struct ipv4_rule),
    .addr_size = 4,
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .fib_rules_seq = 0,
    .action = ipv4_rule_action,
    .suppress = ipv4_rule_suppress,
    .match = ipv4_rule_match,
    .configure = ipv4_rule_configure,
    .delete_rule = ipv4_rule_delete,
    .compare = ipv4_rule_compare,
    .fill = ipv4_rule_fill,
    .nlmsg_payload = ipv4_rule_nlmsg_payload,
    .flush_cache = ipv4_rule_flush_cache,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = fib_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

// The IPv4 provider of the notifier replay: its rules and routes.
const struct fib_notifier_ops ipv4_notifier_ops_template = {
    .family = AF_INET_FAMILY,
    .list = {},
    .fib_seq_read = fib4_notifier_sequence,
    .fib_dump = fib4_notifier_dump,
    .owner = nullptr,
    .rcu = {},
};

int ipv4_rules_init(struct net_namespace *net) {
  struct fib_rules_ops *ops = fib_rules_register(&ipv4_rules_ops_template, net);
  if (IS_ERR(ops)) return (int)PTR_ERR(ops);
  int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
  if (!err) err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
  if (!err) err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
  if (err) {
    fib_rules_unregister(ops);
    return err;
  }
  struct fib_notifier_ops *nops = fib_notifier_ops_register(&ipv4_notifier_ops_template, net);
  if (IS_ERR(nops)) {
    fib_rules_unregister(ops);
    return (int)PTR_ERR(nops);
  }
  struct ipv4_rules_net *rn = rules_net(net);
  rn->rules_ops = ops;
  rn->notifier_ops = nops;
  rn->has_custom_rules = false;
  rn->rules_require_fldissect = 0;
  return 0;
}

void ipv4_rules_exit(struct net_namespace *net) {
  struct ipv4_rules_net *rn = rules_net(net);
  fib_notifier_ops_unregister(rn->notifier_ops);
  fib_rules_unregister(rn->rules_ops);
  rn->rules_ops = nullptr;
  rn->notifier_ops = nullptr;
}

struct pernet_ops_record ipv4_rules_net_ops = {
    .list = {},
    .init = ipv4_rules_init,
    .exit_early = nullptr,
    .exit = ipv4_rules_exit,
    .exit_many = nullptr,
    .id = &ipv4_rules_net_id,
    .size = sizeof(struct ipv4_rules_net),
};

int __init ipv4_rules_setup(void) { return register_pernet_subsys(&ipv4_rules_net_ops); }

} // namespace

bool fib4_has_custom_rules(struct net_namespace *net) { return rules_net(net)->has_custom_rules; }
bool fib4_rules_need_dissection(struct net_namespace *net) {
  return READ_ONCE(rules_net(net)->rules_require_fldissect) > 0;
}

int __fib_lookup(struct net_namespace *net, const struct fib_flow_key *fl, struct fib_lookup_result *res,
                 int flags) {
  // An interface enslaved to an L3 master stands for its master (marked so
  // that any of the master's nexthops will do).
  struct fib_flow_key key = *fl;
  struct ipv4_flow_key l3 = {};
  l3.out_ifindex = key.oif;
  l3.in_ifindex = key.iif;
  l3mdev_update_flow(net, &l3);
  if (l3.flow_flags & FLOWI_FLAG_L3MDEV_SRC) {
    key.oif = l3.out_ifindex;
    key.iif = l3.in_ifindex;
    key.flags |= FLOWI_FLAG_SKIP_NH_OIF;
    fl = &key;
  }
  struct ipv4_rule_flow flow = {{fl->iif, fl->oif, fl->mark, fl->uid, fl->tun_id}, fl};
  struct fib_lookup_arg arg = {};
  arg.result = res;
  arg.flags = FIB_LOOKUP_NOREF_RULE;
  int err = fib_rules_lookup(rules_net(net)->rules_ops, &flow.common, flags, &arg);
  res->class_id = arg.rule ? ((struct ipv4_rule *)arg.rule)->tclassid : 0;
  return err == -ESRCH ? -ENETUNREACH : err;
}

int ipv4_rules_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack) {
  return fib_rules_dump(net, nb, AF_INET_FAMILY, extack);
}

unsigned int ipv4_rules_sequence(struct net_namespace *net) { return fib_rules_seq_read(net, AF_INET_FAMILY); }

bool fib4_rule_default(const struct fib_rule *rule) {
  const auto *r = (const struct ipv4_rule *)rule;
  if (!fib_rule_matchall(rule) || rule->action != FR_ACT_TO_TBL || rule->l3mdev) return false;
  if (r->dst_len || r->src_len || r->tos) return false;
  return rule->table == RT_TABLE_LOCAL || rule->table == RT_TABLE_MAIN || rule->table == RT_TABLE_DEFAULT;
}

fs_initcall(ipv4_rules_setup);
