// IPv6 policy-routing rules: the IPv6 rule record with its prefix and
// traffic-class selectors, the two rules every namespace starts with
// (0 -> local, 32766 -> main), and the two lookups that walk the rules once
// a namespace has rules of its own (a route for packets, a table result for
// the lookup hook), with the two-table fast path before that.
#include "net/addrconf.h"
#include "net/fib_rules.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ip_fib.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/l3mdev.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

// These callbacks plug IPv6 into the shared rule engine, which casts nothing itself: each callback
// turns the generic rule or flow back into the IPv6 record that starts with it. For each rule the
// engine tests the selectors, runs the action and may then suppress the route found; -EAGAIN from
// an action sends it on to the next rule. One argument record travels through the walk, and its
// `lookup` pointer decides whether a route or a table result comes back. Configuring a rule sets
// the namespace's custom-rules flag, which switches both lookups from the direct local-then-main
// path to the engine.
constexpr int FAMILY = 10;
constexpr unsigned int RTNLGRP_IPV6_RULE = 19;
constexpr u8 FR_ACT_POLICY_FAILED = 12;
// Rule flag: the source test is left to the action. It sits apart from the permanent flag (0x1),
// so that such a rule can still be deleted.
constexpr u32 FIB6_RULE_FIND_SADDR = 0x10000;

// `common` must stay the first member, since the callbacks cast a `fib_rule` pointer straight to
// this type. A prefix length of 0 or a traffic class of 0 means that selector is not tested.
struct fib6_policy_rule {
  struct fib_rule common;
  struct in6_addr src_addr;
  int src_plen;
  struct in6_addr dst_addr;
  int dst_plen;
  u8 tclass;
};

// What the engine walks with: its selectors, then the IPv6 flow.
struct fib6_rule_flow {
  // First for the same reason as in the rule record: the engine passes a pointer to this member,
  // and the callbacks cast it back to reach `fl6`.
  struct fib_rule_flow common;
  struct flowi6 *fl6;
};

// What an action works with. The result form fills `res`; the route form
// calls `lookup` and leaves its route in `rt`.
struct fib6_rule_arg {
  pol_lookup_t lookup;  // null: the result form
  const struct skbuff *skb;
  struct fib6_lookup_result *res;
  int oif;
  // Still null after the walk when no rule left a route; the route lookup then falls back to the
  // null entry.
  struct rt6_entry *rt;
};

// The selectors are copied by position, so their order must follow `fib_rule_flow`. Later changes
// to the flow do not reach the copies.
struct fib6_rule_flow make_flow(struct flowi6 *fl6) {
  return {{fl6->iif, fl6->oif, fl6->mark, fl6->uid, fl6->tun_id}, fl6};
}

// With the no-reference flag there is normally nothing to drop, but a route on the uncached list
// carries a reference even then. Without that second test such a route would leak.
void release_route(struct rt6_entry *rt, int flags) {
  if (!(flags & RT6_LOOKUP_F_DST_NOREF) || rt6_on_uncached_list(rt)) dst_release(&rt->dst);
}

// Setup and removal both use this test to move the same counter, so it must give the same answer
// at both times; otherwise the count drifts.
bool rule_needs_dissection(const struct fib_rule *r) {
  return r->iifindex != 1 && (r->ip_proto || (r->sport_range.start && r->sport_range.end) ||
                              (r->dport_range.start && r->dport_range.end));
}

// A range with either end 0 is unset and accepts any port. Both ends are inclusive: 1000 to 2000
// accepts 1000 and 2000 but not 2001.
bool in_port_range(const struct fib_rule_port_range *r, u16 port_host) {
  if (!r->start || !r->end) return true;
  return port_host >= r->start && port_host <= r->end;
}

// Picks a source on dev and keeps it only when it lies in the rule's source prefix.
int fib6_rule_source_check(const struct fib6_policy_rule *r, struct flowi6 *fl6, const struct net_device *dev,
                           int flags) {
  struct in6_addr saddr;
  // Bits 3 to 5 of the lookup flags hold the source-address preferences; flags 0x28 give
  // preference value 5.
  if (ipv6_dev_get_saddr(r->common.fr_net, dev, &fl6->daddr, (unsigned int)(flags >> 3) & 7, &saddr)) return -EAGAIN;
  if (!ipv6_prefix_equal(&saddr, &r->src_addr, (unsigned int)r->src_plen)) return -EAGAIN;
  // Written only after the prefix test, so a rule that is passed over leaves the flow's source
  // untouched for the next one.
  fl6->saddr = saddr;
  return 0;
}

// The counterpart of the selector test, which lets a flow without a source through when the rule
// has this flag. A source the caller already set was tested there and is not replaced.
bool wants_source_check(const struct fib6_policy_rule *r, int flags) {
  return (r->common.flags & FIB6_RULE_FIND_SADDR) && r->src_plen && !(flags & RT6_LOOKUP_F_HAS_SADDR);
}

struct fib6_table *rule_table(struct fib_rule *rule, const struct fib_lookup_arg *arg) {
  return fib6_get_table(rule->fr_net, rule->l3mdev ? arg->table : rule->table);
}

int apply_result_form(struct fib6_policy_rule *r, struct flowi6 *fl6, int flags, struct fib_lookup_arg *arg) {
  struct fib_rule *rule = &r->common;
  auto *a = (struct fib6_rule_arg *)arg->result;
  switch (rule->action) {
    case FR_ACT_TO_TBL: break;
    case FR_ACT_UNREACHABLE: return -ENETUNREACH;
    case FR_ACT_PROHIBIT: return -EACCES;
    default: return -EINVAL;
  }
  struct fib6_table *table = rule_table(rule, arg);
  if (!table) return -EAGAIN;
  struct net_namespace *net = rule->fr_net;
  int err = fib6_table_select(net, table, a->oif, fl6, a->res, flags);
  // A selection error and a null entry both mean this table has no answer, so the walk goes on
  // instead of ending with the error.
  if (err || a->res->f6i == ipv6_net(net)->fib6_null_entry) return -EAGAIN;
  if (wants_source_check(r, flags)) return fib6_rule_source_check(r, fl6, a->res->nh->dev, flags);
  return 0;
}

int apply_route_form(struct fib6_policy_rule *r, struct flowi6 *fl6, int flags, struct fib_lookup_arg *arg) {
  struct fib_rule *rule = &r->common;
  struct net_namespace *net = rule->fr_net;
  struct ipv6_netns_state *s = ipv6_net(net);
  auto *a = (struct fib6_rule_arg *)arg->result;
  struct rt6_entry *reject;
  int err;
  switch (rule->action) {
    case FR_ACT_TO_TBL: reject = nullptr; break;
    case FR_ACT_UNREACHABLE: reject = s->ip6_null_entry, err = -ENETUNREACH; break;
    case FR_ACT_PROHIBIT: reject = s->ip6_prohibit_entry, err = -EACCES; break;
    case FR_ACT_POLICY_FAILED: reject = s->ip6_policy_failed_entry, err = -EACCES; break;
    default: reject = s->ip6_blk_hole_entry, err = -EINVAL; break;
  }
  if (reject) {
    // The reject entries are shared by the namespace. Taking a reference here lets the caller
    // release them exactly as it would a route that was looked up.
    if (!(flags & RT6_LOOKUP_F_DST_NOREF)) dst_hold(&reject->dst);
    a->rt = reject;
    return err;
  }
  struct fib6_table *table = rule_table(rule, arg);
  if (!table) return -EAGAIN;
  struct rt6_entry *rt = a->lookup(net, table, fl6, a->skb, flags);
  if (rt != s->ip6_null_entry) {
    // A route without an `idev` offers no device to choose a source on, so it counts as a failed
    // check.
    if (wants_source_check(r, flags) &&
        (!rt->idev || fib6_rule_source_check(r, fl6, rt->idev->dev, flags) == -EAGAIN))
      goto again;
    err = rt->dst.error;
    // A route may carry an error of its own, such as unreachable. It is then the answer and ends
    // the walk, with the route kept in `a->rt`; only -EAGAIN moves on.
    if (err != -EAGAIN) {
      a->rt = rt;
      return err;
    }
  }
again:
  // The rejected route is released and the slot cleared together, so the caller can't pick up a
  // route that is no longer held.
  release_route(rt, flags);
  a->rt = nullptr;
  return -EAGAIN;
}

int fib6_rule_apply(struct fib_rule *rule, const struct fib_rule_flow *flow, int flags, struct fib_lookup_arg *arg) {
  auto *r = (struct fib6_policy_rule *)rule;
  struct flowi6 *fl6 = ((const struct fib6_rule_flow *)flow)->fl6;
  if (!((struct fib6_rule_arg *)arg->result)->lookup) return apply_result_form(r, fl6, flags, arg);
  return apply_route_form(r, fl6, flags, arg);
}

// Returning true discards the action's route. The result form leaves `rt` null, so nothing is
// dropped there.
bool fib6_rule_drop_result(struct fib_rule *rule, int flags, struct fib_lookup_arg *arg) {
  auto *a = (struct fib6_rule_arg *)arg->result;
  struct rt6_entry *rt = a->rt;
  if (!rt) return false;
  const struct net_device *dev = rt->idev ? rt->idev->dev : nullptr;
  // The prefix test drops routes that are too general: with a limit of 0 a default route goes and
  // a /64 stays. A group of -1 means no group was set.
  if (rt->dst_key.plen <= rule->suppress_prefixlen ||
      (rule->suppress_ifgroup != -1 && dev && dev->device_group == rule->suppress_ifgroup)) {
    release_route(rt, flags);
    a->rt = nullptr;
    return true;
  }
  return false;
}

int fib6_rule_selects(struct fib_rule *rule, const struct fib_rule_flow *flow, int flags) {
  const auto *r = (const struct fib6_policy_rule *)rule;
  const struct flowi6 *fl6 = ((const struct fib6_rule_flow *)flow)->fl6;
  if (r->dst_plen && !ipv6_prefix_equal(&fl6->daddr, &r->dst_addr, (unsigned int)r->dst_plen)) return 0;
  if (r->src_plen) {
    // A flow without a source can't satisfy a source prefix yet. It matches only if the action
    // will choose a source and check it afterwards.
    if (flags & RT6_LOOKUP_F_HAS_SADDR) {
      if (!ipv6_prefix_equal(&fl6->saddr, &r->src_addr, (unsigned int)r->src_plen)) return 0;
    } else if (!(rule->flags & FIB6_RULE_FIND_SADDR)) {
      return 0;
    }
  }
  // The class sits in bits 20 to 27 of the host-order flow word, and the cast cuts off the bits
  // above: 0x6b812345 shifted gives 0x6b8, which becomes class 0xb8.
  if (r->tclass && r->tclass != (u8)(__builtin_bswap32(fl6->flowlabel) >> 20)) return 0;
  if (rule->ip_proto && rule->ip_proto != fl6->proto) return 0;
  // The ports word holds the destination port first, then the source port (both network order).
  u16 dport = __builtin_bswap16((u16)(fl6->ports & 0xffff)), sport = __builtin_bswap16((u16)(fl6->ports >> 16));
  if (!in_port_range(&rule->sport_range, sport) || !in_port_range(&rule->dport_range, dport)) return 0;
  return 1;
}

int fib6_rule_setup(struct fib_rule *rule, struct skbuff *, struct fib_rule_hdr *frh, struct nlattr **tb,
                    struct netlink_extended_ack *extack) {
  struct net_namespace *net = rule->fr_net;
  auto *r = (struct fib6_policy_rule *)rule;
  // An l3mdev rule has no table of its own: the master's is taken at lookup.
  if (rule->action == FR_ACT_TO_TBL && !rule->l3mdev) {
    if (rule->table == 0) {
      nl_set_err_msg(extack, "Invalid table");
      return -EINVAL;
    }
    // The table is created when the rule is added if it does not exist yet, so the rule can come
    // before the table's first route.
    if (!fib6_new_table(net, rule->table)) return -ENOBUFS;
  }
  // The attribute pointer is not tested here: a nonzero length must arrive with its 16-byte
  // address attribute.
  if (frh->src_len) memcpy(&r->src_addr, nla_data(tb[FRA_SRC]), 16);
  if (frh->dst_len) memcpy(&r->dst_addr, nla_data(tb[FRA_DST]), 16);
  r->src_plen = frh->src_len;
  r->dst_plen = frh->dst_len;
  r->tclass = frh->tos;
  struct ipv6_netns_state *s = ipv6_net(net);
  // Counted after the last step that can fail, so a refused rule leaves neither the counter nor
  // the flag changed. Removing a rule does not clear the flag, so the namespace stays on the
  // engine path.
  if (rule_needs_dissection(rule)) s->fib6_rules_require_fldissect++;
  s->fib6_has_custom_rules = true;
  return 0;
}

int fib6_rule_removed(struct fib_rule *rule) {
  struct ipv6_netns_state *s = ipv6_net(rule->fr_net);
  // The test for zero keeps the counter from wrapping, because namespace setup resets it after the
  // default rules are added.
  if (s->fib6_rules_require_fldissect && rule_needs_dissection(rule)) s->fib6_rules_require_fldissect--;
  return 0;
}

// Only what the request names is compared. A request giving just a destination /64 also matches a
// rule that has a source prefix or a traffic class as well.
int fib6_rule_same(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb) {
  const auto *r = (const struct fib6_policy_rule *)rule;
  if (frh->src_len && r->src_plen != frh->src_len) return 0;
  if (frh->dst_len && r->dst_plen != frh->dst_len) return 0;
  if (frh->tos && r->tclass != frh->tos) return 0;
  if (tb[FRA_SRC] && nla_memcmp(tb[FRA_SRC], &r->src_addr, 16)) return 0;
  if (tb[FRA_DST] && nla_memcmp(tb[FRA_DST], &r->dst_addr, 16)) return 0;
  return 1;
}

int fib6_rule_put_attrs(struct fib_rule *rule, struct skbuff *skb, struct fib_rule_hdr *frh) {
  const auto *r = (const struct fib6_policy_rule *)rule;
  frh->dst_len = (u8)r->dst_plen;
  frh->src_len = (u8)r->src_plen;
  frh->tos = r->tclass;
  // An address is sent only with a nonzero prefix length. -ENOBUFS means the message had no room
  // left for it.
  if ((r->dst_plen && nla_put(skb, FRA_DST, 16, &r->dst_addr)) ||
      (r->src_plen && nla_put(skb, FRA_SRC, 16, &r->src_addr)))
    return -ENOBUFS;
  return 0;
}

// Room for both addresses, each 16 bytes plus a 4-byte attribute header: 40 bytes. It must cover
// all that `fib6_rule_put_attrs` can add.
size_t fib6_rule_attr_space(struct fib_rule *) { return (size_t)nla_total_size(16) * 2; }

// A constant template: lookups use the pointer that registration returns for each namespace.
// `rule_size` must be the full IPv6 record, or the callbacks would write past the engine's
// allocation.
const struct fib_rules_ops fib6_rules_kind = {
    .family = FAMILY,
    .list = {},
    .rule_size = sizeof(struct fib6_policy_rule),
    .addr_size = 16,
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .fib_rules_seq = 0,
    .action = fib6_rule_apply,
    .suppress = fib6_rule_drop_result,
    .match = fib6_rule_selects,
    .configure = fib6_rule_setup,
    .delete_rule = fib6_rule_removed,
    .compare = fib6_rule_same,
    .fill = fib6_rule_put_attrs,
    .nlmsg_payload = fib6_rule_attr_space,
    .flush_cache = nullptr,
    .nlgroup = RTNLGRP_IPV6_RULE,
    .policy = fib_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

int fib6_rules_netns_setup(struct net_namespace *net) {
  struct fib_rules_ops *ops = fib_rules_register(&fib6_rules_kind, net);
  if (IS_ERR(ops)) return (int)PTR_ERR(ops);
  int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
  if (!err) err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
  if (err) {
    fib_rules_unregister(ops);
    return err;
  }
  struct ipv6_netns_state *s = ipv6_net(net);
  // Stored only once both default rules are in, so a failed setup leaves no pointer to an
  // unregistered rule set.
  s->fib6_rules_ops = ops;
  s->fib6_rules_require_fldissect = 0;
  return 0;
}

void fib6_rules_netns_teardown(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  rtnl_lock();
  fib_rules_unregister(s->fib6_rules_ops);
  rtnl_unlock();
  // `walk_rules` uses this pointer without a null test, so no rule walk may start in the namespace
  // from here on.
  s->fib6_rules_ops = nullptr;
}

struct pernet_ops_record fib6_rules_net_ops = {
    .list = {},
    .init = fib6_rules_netns_setup,
    .exit_early = nullptr,
    .exit = fib6_rules_netns_teardown,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

// Runs the rule list for a flow; the filled argument tells the caller what the deciding rule left.
int walk_rules(struct net_namespace *net, struct flowi6 *fl6, int flags, struct fib6_rule_arg *a) {
  rcu_read_lock();
  // Must run before `make_flow`, which copies the selectors out of the flow.
  l3mdev_update_flow6(net, fl6);
  rcu_read_unlock();
  struct fib6_rule_flow flow = make_flow(fl6);
  struct fib_lookup_arg arg = {};
  arg.result = a;
  // Asks the engine not to take a reference on the deciding rule; nothing here would drop one.
  arg.flags = FIB_LOOKUP_NOREF_RULE;
  return fib_rules_lookup(ipv6_net(net)->fib6_rules_ops, &flow.common, flags, &arg);
}

} // namespace

// Never returns null: failure is a reject entry whose `dst.error` the caller has to read. The
// caller owns a reference unless it passed the no-reference flag.
struct route_dst *fib6_policy_route_lookup(struct net_namespace *net, struct flowi6 *fl6, const struct skbuff *skb,
                                           int flags, pol_lookup_t lookup) {
  struct ipv6_netns_state *s = ipv6_net(net);
  if (s->fib6_has_custom_rules) {
    struct fib6_rule_arg a = {lookup, skb, nullptr, 0, nullptr};
    // The walk's return value is not needed, as a reject or error route carries its error itself.
    walk_rules(net, fl6, flags, &a);
    if (a.rt) return &a.rt->dst;
  } else {
    struct rt6_entry *rt = lookup(net, s->fib6_local_tbl, fl6, skb, flags);
    // A miss in the local table goes on to main, but a local route with another error of its own
    // is final.
    if (rt != s->ip6_null_entry && rt->dst.error != -EAGAIN) return &rt->dst;
    release_route(rt, flags);
    rt = lookup(net, s->fib6_main_tbl, fl6, skb, flags);
    if (rt->dst.error != -EAGAIN) return &rt->dst;
    release_route(rt, flags);
  }
  struct rt6_entry *unreachable = s->ip6_null_entry;
  if (!(flags & RT6_LOOKUP_F_DST_NOREF)) dst_hold(&unreachable->dst);
  return &unreachable->dst;
}

int fib6_lookup_result(struct net_namespace *net, int oif, struct flowi6 *fl6, struct fib6_lookup_result *res,
                       int flags) {
  struct ipv6_netns_state *s = ipv6_net(net);
  if (s->fib6_has_custom_rules) {
    struct fib6_rule_arg a = {nullptr, nullptr, res, oif, nullptr};
    // The result form hands back no route for the caller to release, hence the added no-reference
    // flag.
    return walk_rules(net, fl6, flags | RT6_LOOKUP_F_DST_NOREF, &a);
  }
  int err = fib6_table_select(net, s->fib6_local_tbl, oif, fl6, res, flags);
  // An error from the local table is replaced by main's outcome, so a miss in both leaves whatever
  // main's selection put in `res`.
  if (err || res->f6i == s->fib6_null_entry) err = fib6_table_select(net, s->fib6_main_tbl, oif, fl6, res, flags);
  return err;
}

// True for a rule that selects nothing and only points to main or local. The priority is not
// looked at, so an added catch-all rule to main counts too.
bool fib6_rule_default(const struct fib_rule *rule) {
  const auto *r = (const struct fib6_policy_rule *)rule;
  if (r->dst_plen || r->src_plen || r->tclass) return false;
  if (!fib_rule_matchall(rule) || rule->action != FR_ACT_TO_TBL) return false;
  return rule->table == RT_TABLE_MAIN || rule->table == RT_TABLE_LOCAL;
}

int fib6_rules_notifier_replay(struct net_namespace *net, struct notifier_block *nb,
                               struct netlink_extended_ack *extack) {
  return fib_rules_dump(net, nb, FAMILY, extack);
}

unsigned int fib6_rules_change_seq(struct net_namespace *net) { return fib_rules_seq_read(net, FAMILY); }

// Registration also runs the setup for namespaces that already exist, so its failure can come from
// one of them.
int fib6_rules_subsys_setup(void) { return register_pernet_subsys(&fib6_rules_net_ops); }
void fib6_rules_subsys_teardown(void) { unregister_pernet_subsys(&fib6_rules_net_ops); }
