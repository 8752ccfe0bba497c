// The policy-routing rule engine: the per-namespace rule sets of the
// families, the ordered rule list with its goto links, the lookup walk,
// device tracking by name, the rule requests of routing netlink and the
// replay of rules to FIB notifiers.
#include "net/l3mdev.h"
#include "net/fib_rules.h"
#include "net/fib_notifier.h"
#include "net/ip_tunnels.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/module.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"

namespace {

// One per namespace, allocated by the pernet code from .size; the list holds one rule set per
// family.
struct fib_rules_net {
  struct list_head rules_ops;
};
// Set when fib_rules_net_ops is registered; rules_ops_of depends on it.
unsigned int fib_rules_net_id;

struct list_head *rules_ops_of(struct net_namespace *net) {
  return &((struct fib_rules_net *)net_generic(net, fib_rules_net_id))->rules_ops;
}

// Stands for no uid selector. uid_range_parse refuses the invalid uid 0xffffffff, so a request
// cannot produce this range, and the plain range test in rule_match accepts each uid with it.
constexpr struct fib_rule_uid_range UID_RANGE_UNSET = {0, 0xffffffffu};

bool uid_range_set(const struct fib_rule_uid_range *r) { return r->start != 0 || r->end != 0xffffffffu; }
// A zeroed range counts as not given, which is how kzalloc leaves it.
bool port_range_set(const struct fib_rule_port_range *r) { return r->start && r->end; }
// Accepts 80-80 and 1-65534, and refuses 0-80, 90-80 and a range that ends at 65535. Since 0 is
// refused, an accepted range also passes port_range_set.
bool port_range_valid(const struct fib_rule_port_range *r) {
  return r->start >= 1 && r->start <= r->end && r->end <= 65534;
}
bool port_range_equal(const struct fib_rule_port_range *a, const struct fib_rule_port_range *b) {
  return a->start == b->start && a->end == b->end;
}

void rule_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct fib_rule, rcu)); }
void ops_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct fib_rules_ops, rcu)); }

// The returned set is pinned through its module, and the caller must give it back with
// rules_ops_put. Null covers both an unknown family and a module that is being unloaded.
struct fib_rules_ops *lookup_rules_ops(struct net_namespace *net, int family) {
  struct fib_rules_ops *ops;
  list_for_each_entry(ops, rules_ops_of(net), list) {
    if (ops->family == family) return try_module_get(ops->owner) ? ops : nullptr;
  }
  return nullptr;
}
void rules_ops_put(struct fib_rules_ops *ops) { module_put(ops->owner); }

// An l3mdev rule matches a flow whose output or input device is an L3 master and takes its table.
bool l3mdev_rule_match(const struct fib_rule *rule, const struct fib_rule_flow *fl, struct fib_lookup_arg *arg) {
  rcu_read_lock();
  // A result other than 1 counts as no match. The table found goes into arg, because such a rule
  // has none of its own.
  bool ok = l3mdev_rule_table_match(rule->fr_net, fl, arg) == 1;
  rcu_read_unlock();
  return ok;
}

// Tests the selectors common to the families first and asks the family's match only when all of
// them agree. A selector left at zero sets no condition.
bool rule_match(struct fib_rule *rule, struct fib_rules_ops *ops, const struct fib_rule_flow *fl, int flags,
                struct fib_lookup_arg *arg) {
  bool ret = false;
  // An index of -1 belongs to a name without a device. It is not zero, so the condition stays in
  // force and no real interface index satisfies it.
  if (rule->iifindex && rule->iifindex != fl->iif) goto out;
  if (rule->oifindex && rule->oifindex != fl->oif) goto out;
  // Only bits in the mask count: mark 0x10 with mask 0xff accepts a flow mark of 0x210 and refuses
  // 0x11.
  if ((rule->mark ^ fl->mark) & rule->mark_mask) goto out;
  if (rule->tun_id && rule->tun_id != fl->tun_id) goto out;
  if (rule->l3mdev && !l3mdev_rule_match(rule, fl, arg)) goto out;
  if (fl->uid < rule->uid_range.start || fl->uid > rule->uid_range.end) goto out;
  ret = ops->match(rule, fl, flags) != 0;
out:
  // Failed tests arrive here too, so the inversion covers all conditions together: an inverted
  // rule for uid 1000 alone matches the flows of the other uids.
  return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

void notify_rule_change(int event, struct fib_rule *rule, struct fib_rules_ops *ops, struct nlmsg_header *nlh,
                        u32 port);

// Used for replays to one subscriber. fib_rules_seq stays as it is, since raising it here would
// make register_fib_notifier see a change after each replay.
int call_rule_notifier(struct notifier_block *nb, unsigned long event, struct fib_rule *rule, int family,
                       struct netlink_extended_ack *extack) {
  struct fib_rule_notifier_info info = {{family, extack}, rule};
  return call_fib_notifier(nb, event, &info.info);
}

int call_rule_notifiers(struct net_namespace *net, unsigned long event, struct fib_rule *rule,
                        struct fib_rules_ops *ops, struct netlink_extended_ack *extack) {
  struct fib_rule_notifier_info info = {{ops->family, extack}, rule};
  // Raised before the notifiers run, and it stays raised if one of them refuses, so a subscriber
  // in the middle of registering notices the event through its sequence sum.
  ops->fib_rules_seq++;
  return call_fib_notifiers(net, event, &info.info);
}

} // namespace

// The position in the table is the attribute number, so the empty entries must stay. For binary
// attributes the length is only an upper bound, and the parsers check the exact size themselves.
const struct nla_policy fib_rule_policy[FRA_MAX + 1] = {
    {},                                          // FRA_UNSPEC
    {.type = NLA_BINARY},                        // FRA_DST
    {.type = NLA_BINARY},                        // FRA_SRC
    {.type = NLA_STRING, .len = RULE_IFNAMSIZ - 1},  // FRA_IIFNAME
    {.type = NLA_U32},                           // FRA_GOTO
    {}, {.type = NLA_U32}, {}, {}, {},           // FRA_PRIORITY between unused types
    {.type = NLA_U32},                           // FRA_FWMARK
    {.type = NLA_U32},                           // FRA_FLOW
    {.type = NLA_U64},                           // FRA_TUN_ID
    {.type = NLA_U32},                           // FRA_SUPPRESS_IFGROUP
    {.type = NLA_U32},                           // FRA_SUPPRESS_PREFIXLEN
    {.type = NLA_U32},                           // FRA_TABLE
    {.type = NLA_U32},                           // FRA_FWMASK
    {.type = NLA_STRING, .len = RULE_IFNAMSIZ - 1},  // FRA_OIFNAME
    {},                                          // FRA_PAD
    {.type = NLA_U8},                            // FRA_L3MDEV
    {.type = NLA_BINARY, .len = sizeof(struct fib_rule_uid_range)},   // FRA_UID_RANGE
    {.type = NLA_U8},                            // FRA_PROTOCOL
    {.type = NLA_U8},                            // FRA_IP_PROTO
    {.type = NLA_BINARY, .len = sizeof(struct fib_rule_port_range)},  // FRA_SPORT_RANGE
    {.type = NLA_BINARY, .len = sizeof(struct fib_rule_port_range)},  // FRA_DPORT_RANGE
};

// ---- sets and lookups ---------------------------------------------------------------------------------

struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net_namespace *net) {
  // Rules are allocated with rule_size bytes and used as struct fib_rule, so a family's rule must
  // begin with that structure and be no smaller. The hooks listed here are called without a null
  // test later on.
  if (tmpl->rule_size < (int)sizeof(struct fib_rule) || !tmpl->match || !tmpl->configure || !tmpl->compare ||
      !tmpl->fill || !tmpl->action)
    return (struct fib_rules_ops *)ERR_PTR(-EINVAL);
  struct fib_rules_ops *o;
  list_for_each_entry(o, rules_ops_of(net), list) {
    if (o->family == tmpl->family) return (struct fib_rules_ops *)ERR_PTR(-EEXIST);
  }
  auto *ops = (struct fib_rules_ops *)kmalloc(sizeof(struct fib_rules_ops), GFP_KERNEL);
  if (!ops) return (struct fib_rules_ops *)ERR_PTR(-ENOMEM);
  *ops = *tmpl;
  // The copied list head still refers to the template and must be set up again for the copy.
  INIT_LIST_HEAD(&ops->rules_list);
  ops->fro_net = net;
  // The set must be complete before a walker can find it in the list.
  smp_wmb();
  list_add_tail(&ops->list, rules_ops_of(net));
  return ops;
}

void fib_rule_put(struct fib_rule *rule) {
  if (--rule->refcnt == 0) call_rcu(&rule->rcu, rule_free_rcu);
}

// Takes the pointer fib_rules_register returned. Unlike a delete request, this removes permanent
// rules as well and ignores the result of delete_rule.
void fib_rules_unregister(struct fib_rules_ops *ops) {
  list_del(&ops->list);
  struct fib_rule *rule, *tmp;
  list_for_each_entry_safe(rule, tmp, &ops->rules_list, list) {
    list_del(&rule->list);
    if (ops->delete_rule) ops->delete_rule(rule);
    fib_rule_put(rule);
  }
  call_rcu(&ops->rcu, ops_free_rcu);
}

// Appends without sorting and without telling notifiers, so defaults must be added in rising
// priority before the set is in use. Requests later rely on the list being sorted.
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags) {
  auto *r = (struct fib_rule *)kzalloc((size_t)ops->rule_size, GFP_KERNEL);
  if (!r) return -ENOMEM;
  r->refcnt = 1;
  r->action = FR_ACT_TO_TBL;
  r->pref = pref;
  r->table = table;
  r->flags = flags;
  r->proto = 2;  // the kernel's
  r->fr_net = ops->fro_net;
  r->uid_range = UID_RANGE_UNSET;
  // Here -1 means no suppression; 0 is a real value, so the zero from kzalloc will not do.
  r->suppress_prefixlen = -1;
  r->suppress_ifgroup = -1;
  list_add_tail(&r->list, &ops->rules_list);
  return 0;
}

// Looks at common selectors only; address prefixes are in the family's part of the rule. A rule
// with any flag set, such as inversion, does not qualify.
bool fib_rule_matchall(const struct fib_rule *rule) {
  if (rule->iifindex || rule->oifindex || rule->mark || rule->tun_id || rule->flags) return false;
  if (rule->suppress_ifgroup != -1 || rule->suppress_prefixlen != -1) return false;
  if (uid_range_set(&rule->uid_range)) return false;
  if (port_range_set(&rule->sport_range) || port_range_set(&rule->dport_range)) return false;
  return true;
}

// Walks the rules in list order, which is priority order, until an action gives a final answer. An
// action that returns -EAGAIN, a suppressed result and a goto without a target all pass the flow
// on to the next rule. Reaching the end gives -ESRCH.
int fib_rules_lookup(struct fib_rules_ops *ops, const struct fib_rule_flow *fl, int flags,
                     struct fib_lookup_arg *arg) {
  int err;
  rcu_read_lock();
  for (struct list_head *pos = rcu_dereference(ops->rules_list.next); pos != &ops->rules_list;
       pos = rcu_dereference(pos->next)) {
    struct fib_rule *rule = list_entry(pos, struct fib_rule, list);
  jumped:
    if (!rule_match(rule, ops, fl, flags, arg)) continue;
    if (rule->action == FR_ACT_GOTO) {
      struct fib_rule *target = rcu_dereference(rule->ctarget);
      if (!target) continue;
      rule = target;
      // The loop position moves along, so the walk goes on behind the target: when rule 100 jumps
      // to 300, rule 200 is skipped. The target is tested like any other rule and may itself be a
      // goto.
      pos = &rule->list;
      goto jumped;
    }
    if (rule->action == FR_ACT_NOP) continue;
    err = ops->action(rule, fl, flags, arg);
    // The action succeeded, but the family may still turn its result down; later rules then get
    // their turn as if this one had not matched.
    if (!err && ops->suppress && ops->suppress(rule, flags, arg)) continue;
    if (err != -EAGAIN) {
      if (!(arg->flags & FIB_LOOKUP_NOREF_RULE)) {
        if (!rule->refcnt) {
          err = -ESRCH;
          goto out;
        }
        rule->refcnt++;
      }
      // Set for errors as well, so the caller can tell which rule ended the lookup.
      arg->rule = rule;
      goto out;
    }
  }
  err = -ESRCH;
out:
  rcu_read_unlock();
  return err;
}

// Sends the family's rules to one subscriber in list order and stops at the first error it
// returns.
int fib_rules_dump(struct net_namespace *net, struct notifier_block *nb, int family,
                   struct netlink_extended_ack *extack) {
  struct fib_rules_ops *ops = lookup_rules_ops(net, family);
  if (!ops) return -EAFNOSUPPORT;
  int err = 0;
  struct fib_rule *rule;
  list_for_each_entry(rule, &ops->rules_list, list) {
    err = call_rule_notifier(nb, FIB_EVENT_RULE_ADD, rule, family, extack);
    if (err) break;
  }
  rules_ops_put(ops);
  return err;
}

unsigned int fib_rules_seq_read(struct net_namespace *net, int family) {
  ASSERT_RTNL();
  struct fib_rules_ops *ops = lookup_rules_ops(net, family);
  // A family without rules adds nothing to the sum that validates a replay.
  if (!ops) return 0;
  unsigned int seq = ops->fib_rules_seq;
  rules_ops_put(ops);
  return seq;
}

// ---- requests -----------------------------------------------------------------------------------------

namespace {

// The user-chosen parts of a parsed request.
struct rule_request {
  // Not linked into a list yet. It belongs to whoever called parse_request, which must link it or
  // free it.
  struct fib_rule *rule;
  // False when the priority was derived instead of given. rule_find must not compare it then, as
  // the derived value says nothing about the rule that is wanted.
  bool user_priority;
};

// The buffer must hold RULE_IFNAMSIZ bytes. An index of -1 records that no such device exists yet,
// and attach_rules fills it in when one appears.
void name_to_index(struct net_namespace *net, const struct nlattr *nla, char *name, int *index) {
  // The attribute need not end in a zero byte, so the copy goes by its length, cut to leave room
  // for one.
  int n = nla_len(nla);
  if (n > (int)RULE_IFNAMSIZ - 1) n = RULE_IFNAMSIZ - 1;
  __builtin_memcpy(name, nla_data(nla), (size_t)n);
  name[n] = 0;
  // Rules compare whole name buffers: nothing may follow the name's end.
  size_t len = strlen(name);
  __builtin_memset(name + len, 0, RULE_IFNAMSIZ - len);
  struct net_device *dev = __dev_get_by_name(net, name);
  *index = dev ? dev->ifindex : -1;
}

// The ids arrive as the caller's user namespace numbers them and are stored as kernel ids. Their
// order is checked after the mapping, since rule_match compares the mapped values.
bool uid_range_parse(const struct nlattr *nla, struct fib_rule_uid_range *out) {
  if (nla_len(nla) != (int)sizeof(*out)) return false;
  struct fib_rule_uid_range in;
  __builtin_memcpy(&in, nla_data(nla), sizeof(in));
  struct user_namespace *ns = current_user_ns();
  out->start = make_kuid(ns, in.start);
  out->end = make_kuid(ns, in.end);
  return uid_valid(out->start) && uid_valid(out->end) && out->start <= out->end;
}

bool port_range_parse(const struct nlattr *nla, struct fib_rule_port_range *out) {
  if (nla_len(nla) != (int)sizeof(*out)) return false;
  __builtin_memcpy(out, nla_data(nla), sizeof(*out));
  return port_range_valid(out);
}

// Builds a rule from the parts common to the families; ops->configure adds the family's part
// later. Selectors the request leaves out stay zero. On failure the rule is freed here and
// req->rule is not set.
int rule_from_request(struct net_namespace *net, struct nlmsg_header *nlh, struct netlink_extended_ack *extack,
                      struct fib_rules_ops *ops, struct nlattr **tb, struct rule_request *req) {
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  int err = -EINVAL;
  // Addresses of 4 bytes allow prefixes up to 32 bits, and addresses of 16 bytes up to 128.
  const int max_len = ops->addr_size * 8;
  if (frh->src_len &&
      (!tb[FRA_SRC] || nla_len(tb[FRA_SRC]) != ops->addr_size || frh->src_len > max_len)) {
    nl_set_err_msg(extack, "Invalid source address");
    return err;
  }
  if (frh->dst_len &&
      (!tb[FRA_DST] || nla_len(tb[FRA_DST]) != ops->addr_size || frh->dst_len > max_len)) {
    nl_set_err_msg(extack, "Invalid dst address");
    return err;
  }
  auto *r = (struct fib_rule *)kzalloc((size_t)ops->rule_size, GFP_KERNEL);
  if (!r) return -ENOMEM;
  r->refcnt = 1;
  r->fr_net = net;
  req->user_priority = false;
  if (tb[FRA_PRIORITY]) {
    r->pref = nla_get_u32(tb[FRA_PRIORITY]);
    req->user_priority = true;
  } else {
    // One below the second rule, so a new rule goes in front of main and default.
    struct list_head *first = ops->rules_list.next;
    // With priorities 0, 32766 and 32767 in the list a new rule gets 32765, and the one after it
    // 32764. With fewer than two rules the priority stays 0.
    if (first != &ops->rules_list && first->next != &ops->rules_list) {
      struct fib_rule *second = list_entry(first->next, struct fib_rule, list);
      if (second->pref) r->pref = second->pref - 1;
    }
  }
  r->proto = tb[FRA_PROTOCOL] ? nla_get_u8(tb[FRA_PROTOCOL]) : 0;
  if (tb[FRA_IIFNAME]) name_to_index(net, tb[FRA_IIFNAME], r->iifname, &r->iifindex);
  if (tb[FRA_OIFNAME]) name_to_index(net, tb[FRA_OIFNAME], r->oifname, &r->oifindex);
  if (tb[FRA_FWMARK]) {
    r->mark = nla_get_u32(tb[FRA_FWMARK]);
    // A nonzero mark without a mask compares all bits. A mask attribute replaces this below, and
    // also works with mark 0: mask 0xff then asks for flows whose low eight bits are clear.
    if (r->mark) r->mark_mask = 0xffffffffu;
  }
  if (tb[FRA_FWMASK]) r->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
  if (tb[FRA_TUN_ID]) r->tun_id = nla_get_u64(tb[FRA_TUN_ID]);
  if (tb[FRA_L3MDEV]) {
    r->l3mdev = nla_get_u8(tb[FRA_L3MDEV]);
    if (r->l3mdev != 1) {
      nl_set_err_msg(extack, "Invalid l3mdev attribute");
      goto fail;
    }
  }
  r->action = frh->action;
  r->flags = frh->flags;
  // The header has only one byte for the table, so ids above 255 must come in the attribute.
  r->table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
  r->suppress_prefixlen = tb[FRA_SUPPRESS_PREFIXLEN] ? (int)nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]) : -1;
  r->suppress_ifgroup = tb[FRA_SUPPRESS_IFGROUP] ? (int)nla_get_u32(tb[FRA_SUPPRESS_IFGROUP]) : -1;
  if (tb[FRA_GOTO]) {
    if (r->action != FR_ACT_GOTO) {
      nl_set_err_msg(extack, "Unexpected goto");
      goto fail;
    }
    r->target = nla_get_u32(tb[FRA_GOTO]);
    // Jumps may only go forward: rule 100 can go to 101 but not to 100. In the sorted list each
    // goto therefore moves ahead, which keeps fib_rules_lookup from looping. The priority must be
    // settled before this test.
    if (r->target <= r->pref) {
      nl_set_err_msg(extack, "Backward goto not supported");
      goto fail;
    }
  } else if (r->action == FR_ACT_GOTO) {
    nl_set_err_msg(extack, "Missing goto target for action goto");
    goto fail;
  }
  if (r->l3mdev && r->table) {
    nl_set_err_msg(extack, "l3mdev and table are mutually exclusive");
    goto fail;
  }
  if (tb[FRA_UID_RANGE]) {
    // The ids are translated through the caller's user namespace, so it has to be the one that
    // owns the network namespace.
    if (current_user_ns() != net->user_ns) {
      nl_set_err_msg(extack, "No permission to set uid");
      err = -EPERM;
      goto fail;
    }
    if (!uid_range_parse(tb[FRA_UID_RANGE], &r->uid_range)) {
      nl_set_err_msg(extack, "Invalid uid range");
      goto fail;
    }
  } else {
    r->uid_range = UID_RANGE_UNSET;
  }
  if (tb[FRA_IP_PROTO]) r->ip_proto = nla_get_u8(tb[FRA_IP_PROTO]);
  if (tb[FRA_SPORT_RANGE] && !port_range_parse(tb[FRA_SPORT_RANGE], &r->sport_range)) {
    nl_set_err_msg(extack, "Invalid sport range");
    goto fail;
  }
  if (tb[FRA_DPORT_RANGE] && !port_range_parse(tb[FRA_DPORT_RANGE], &r->dport_range)) {
    nl_set_err_msg(extack, "Invalid dport range");
    goto fail;
  }
  req->rule = r;
  return 0;
fail:
  // No list or reader has seen the rule yet, so it needs no grace period.
  kfree(r);
  return err;
}

// Compares the values as they are, where a zero or -1 is a value like any other; in rule_find they
// mean that the request did not name the selector.
bool rule_exists(struct fib_rules_ops *ops, struct fib_rule_hdr *frh, struct nlattr **tb,
                 const struct fib_rule *rule) {
  struct fib_rule *r;
  list_for_each_entry(r, &ops->rules_list, list) {
    if (r->action != rule->action || r->table != rule->table || r->pref != rule->pref) continue;
    if (__builtin_memcmp(r->iifname, rule->iifname, RULE_IFNAMSIZ) ||
        __builtin_memcmp(r->oifname, rule->oifname, RULE_IFNAMSIZ))
      continue;
    if (r->mark != rule->mark || r->mark_mask != rule->mark_mask) continue;
    if (r->suppress_ifgroup != rule->suppress_ifgroup || r->suppress_prefixlen != rule->suppress_prefixlen)
      continue;
    if (r->tun_id != rule->tun_id || r->fr_net != rule->fr_net || r->l3mdev != rule->l3mdev) continue;
    if (r->uid_range.start != rule->uid_range.start || r->uid_range.end != rule->uid_range.end) continue;
    if (r->ip_proto != rule->ip_proto || r->proto != rule->proto) continue;
    if (!port_range_equal(&r->sport_range, &rule->sport_range) ||
        !port_range_equal(&r->dport_range, &rule->dport_range))
      continue;
    // The family compares its own selectors against the raw request, because they are not in the
    // parsed rule yet.
    if (!ops->compare(r, frh, tb)) continue;
    return true;
  }
  return false;
}

// The first rule that agrees with every selector the delete request gave.
struct fib_rule *rule_find(struct fib_rules_ops *ops, struct fib_rule_hdr *frh, struct nlattr **tb,
                           const struct fib_rule *rule, bool user_priority) {
  struct fib_rule *r;
  list_for_each_entry(r, &ops->rules_list, list) {
    // Zero stands for not given, so a request with nothing but priority 100 finds the first rule
    // of that priority. The suppress fields use -1 for this, since 0 is a real value there.
    if (rule->action && r->action != rule->action) continue;
    if (rule->table && r->table != rule->table) continue;
    if (user_priority && r->pref != rule->pref) continue;
    if (rule->iifname[0] && __builtin_memcmp(r->iifname, rule->iifname, RULE_IFNAMSIZ)) continue;
    if (rule->oifname[0] && __builtin_memcmp(r->oifname, rule->oifname, RULE_IFNAMSIZ)) continue;
    if (rule->mark && r->mark != rule->mark) continue;
    if (rule->suppress_ifgroup != -1 && r->suppress_ifgroup != rule->suppress_ifgroup) continue;
    if (rule->suppress_prefixlen != -1 && r->suppress_prefixlen != rule->suppress_prefixlen) continue;
    if (rule->mark_mask && r->mark_mask != rule->mark_mask) continue;
    if (rule->tun_id && r->tun_id != rule->tun_id) continue;
    if (r->fr_net != rule->fr_net) continue;
    if (rule->l3mdev && r->l3mdev != rule->l3mdev) continue;
    if (uid_range_set(&rule->uid_range) &&
        (r->uid_range.start != rule->uid_range.start || r->uid_range.end != rule->uid_range.end))
      continue;
    if (rule->ip_proto && r->ip_proto != rule->ip_proto) continue;
    if (rule->proto && r->proto != rule->proto) continue;
    if (port_range_set(&rule->sport_range) && !port_range_equal(&r->sport_range, &rule->sport_range)) continue;
    if (port_range_set(&rule->dport_range) && !port_range_equal(&r->dport_range, &rule->dport_range)) continue;
    if (!ops->compare(r, frh, tb)) continue;
    return r;
  }
  return nullptr;
}

// The checks and parsing add and delete share; the set is returned pinned.
int parse_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack,
                  struct fib_rules_ops **opsp, struct nlattr **tb, struct rule_request *req) {
  struct net_namespace *net = sock_net(skb->sk);
  // The header must lie wholly inside the message before its family is read.
  if (nlh->len < nlmsg_msg_size(sizeof(struct fib_rule_hdr))) {
    nl_set_err_msg(extack, "Invalid msg length");
    return -EINVAL;
  }
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  struct fib_rules_ops *ops = lookup_rules_ops(net, frh->family);
  if (!ops) {
    nl_set_err_msg(extack, "Rule family not supported");
    return -EAFNOSUPPORT;
  }
  int err = nlmsg_parse_deprecated(nlh, sizeof(*frh), tb, FRA_MAX, ops->policy, extack);
  if (err < 0) {
    nl_set_err_msg(extack, "Error parsing msg");
    rules_ops_put(ops);
    return err;
  }
  // On success the caller has two things to give back: the parsed rule and the pin on the set.
  err = rule_from_request(net, nlh, extack, ops, tb, req);
  if (err) {
    rules_ops_put(ops);
    return err;
  }
  *opsp = ops;
  return 0;
}

} // namespace

int fib_nl_newrule(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  struct nlattr *tb[FRA_MAX + 1];
  struct fib_rules_ops *ops;
  struct rule_request req;
  int err = parse_request(skb, nlh, extack, &ops, tb, &req);
  if (err) return err;
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  struct fib_rule *rule = req.rule, *r, *last = nullptr;
  bool unresolved = false;
  // Only NLM_F_EXCL asks for this test; without it an equal rule is added a second time.
  if ((nlh->flags & NLM_F_EXCL) && rule_exists(ops, frh, tb, rule)) {
    err = -EEXIST;
    goto fail;
  }
  err = ops->configure(rule, skb, frh, tb, extack);
  // Subscribers hear of the rule before it is linked, so when one refuses, the list and the goto
  // counts need no undoing.
  if (!err) err = call_rule_notifiers(net, FIB_EVENT_RULE_ADD, rule, ops, extack);
  if (err) goto fail;
  // The goto's target: the first rule of its priority.
  list_for_each_entry(r, &ops->rules_list, list) {
    if (r->pref == rule->target) {
      rcu_assign_pointer(rule->ctarget, r);
      break;
    }
  }
  if (!rule->ctarget) unresolved = true;
  // In front of the first rule of a greater priority: equal priorities keep their order.
  list_for_each_entry(r, &ops->rules_list, list) {
    // Among priorities 0, 100, 100 and 200, a new rule of 100 goes behind the second 100. Gotos to
    // 100 thus keep pointing at the first rule of that priority.
    if (r->pref > rule->pref) break;
    last = r;
  }
  // The rule's fields and its target must be visible before a lookup can reach it through the
  // list.
  smp_wmb();
  // Without a smaller or equal priority in the list, the new rule becomes the first.
  if (last) list_add(&rule->list, &last->list);
  else list_add(&rule->list, &ops->rules_list);
  if (ops->unresolved_rules) {
    list_for_each_entry(r, &ops->rules_list, list) {
      // Connects gotos that were added before their target: a waiting jump to 300 gets its target
      // when a rule of 300 arrives. The scan ends as soon as nothing is waiting.
      if (r->action == FR_ACT_GOTO && r->target == rule->pref && !r->ctarget) {
        rcu_assign_pointer(r->ctarget, rule);
        if (--ops->unresolved_rules == 0) break;
      }
    }
  }
  if (rule->action == FR_ACT_GOTO) {
    // nr_goto_rules counts the gotos in the list and unresolved_rules those among them without a
    // target. fib_nl_delrule must keep both in step.
    ops->nr_goto_rules++;
    if (unresolved) ops->unresolved_rules++;
  }
  // Matching on the tunnel id needs the tunnel metadata of received packets.
  if (rule->tun_id) ip_tunnel_need_metadata();
  notify_rule_change(RTM_NEWRULE, rule, ops, nlh, netlink_cb_of(skb)->port);
  // Cached results may have been chosen without the new rule, so they are flushed once lookups can
  // see it.
  if (ops->flush_cache) ops->flush_cache(ops);
  rules_ops_put(ops);
  return 0;
fail:
  // The failures that lead here happen before the rule is linked, so it can be freed directly.
  kfree(rule);
  rules_ops_put(ops);
  return err;
}

int fib_nl_delrule(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  struct nlattr *tb[FRA_MAX + 1];
  struct fib_rules_ops *ops;
  struct rule_request req;
  int err = parse_request(skb, nlh, extack, &ops, tb, &req);
  if (err) return err;
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  struct fib_rule *rule = rule_find(ops, frh, tb, req.rule, req.user_priority), *r, *next = nullptr;
  // The parsed rule served only as a search pattern; frh and tb point into the message and do not
  // depend on it.
  kfree(req.rule);
  if (!rule) {
    err = -ENOENT;
    goto out;
  }
  if (rule->flags & FIB_RULE_PERMANENT) {
    err = -EPERM;
    goto out;
  }
  // The family may refuse too. It is asked before anything is undone, so a refusal leaves the list
  // and the counts as they were.
  if (ops->delete_rule && (err = ops->delete_rule(rule))) goto out;
  // The rule after it of the same priority takes over the gotos that jumped here.
  if (rule->list.next != &ops->rules_list) {
    struct fib_rule *n = list_entry(rule->list.next, struct fib_rule, list);
    // With two rules of priority 300, deleting the first moves its gotos to the second. If the
    // next rule is 400 instead, next stays null and they have to wait.
    if (n->pref == rule->pref) next = n;
  }
  if (rule->tun_id) ip_tunnel_unneed_metadata();
  // Unlinked for writers only: a lookup standing on the rule still finds its way on.
  __list_del_entry(&rule->list);
  if (rule->action == FR_ACT_GOTO) {
    ops->nr_goto_rules--;
    // A goto that was still waiting leaves both counts.
    if (!rule->ctarget) ops->unresolved_rules--;
  }
  // Gotos that jumped here move on to that rule, or wait for one.
  if (ops->nr_goto_rules > 0) {
    list_for_each_entry(r, &ops->rules_list, list) {
      if (r->ctarget != rule) continue;
      rcu_assign_pointer(r->ctarget, next);
      if (!next) ops->unresolved_rules++;
    }
  }
  call_rule_notifiers(net, FIB_EVENT_RULE_DEL, rule, ops, nullptr);
  notify_rule_change(RTM_DELRULE, rule, ops, nlh, netlink_cb_of(skb)->port);
  // The notifiers and the message above still read the rule, so the list's reference goes only
  // now.
  fib_rule_put(rule);
  if (ops->flush_cache) ops->flush_cache(ops);
  err = 0;
out:
  rules_ops_put(ops);
  return err;
}

// ---- messages -----------------------------------------------------------------------------------------

namespace {

// Must cover whatever rule_fill can write: two names, seven 32-bit values (table, both suppress
// values, priority, mark, mask, goto), the 64-bit tunnel id with its padding, three single bytes
// and the ranges. An attribute added there needs its share here, or the notification fails.
size_t rule_nlmsg_size(struct fib_rules_ops *ops, struct fib_rule *rule) {
  size_t payload = nlmsg_align(sizeof(struct fib_rule_hdr)) + nla_total_size(RULE_IFNAMSIZ) * 2 +
                   nla_total_size(4) * 7 + nla_total_size(8) + nla_total_size(0) + nla_total_size(1) * 3 +
                   nla_total_size(sizeof(struct fib_rule_uid_range)) +
                   nla_total_size(sizeof(struct fib_rule_port_range)) * 2;
  if (ops->nlmsg_payload) payload += ops->nlmsg_payload(rule);
  return payload;
}

// Writes one rule as a complete message or leaves nothing behind, so a dump can end cleanly at a
// full buffer and go on with the same rule later.
int rule_fill(struct skbuff *skb, struct fib_rule *rule, u32 port, u32 seq, int type, int flags,
              struct fib_rules_ops *ops) {
  struct nlmsg_header *nlh = nlmsg_put(skb, port, seq, type, sizeof(struct fib_rule_hdr), flags);
  if (!nlh) return -EMSGSIZE;
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  __builtin_memset(frh, 0, sizeof(*frh));
  frh->family = (u8)ops->family;
  // An id too large for the header's byte appears there as 252, with the full value in FRA_TABLE:
  // table 1000 gives 252 and 1000.
  frh->table = rule->table < 256 ? (u8)rule->table : 252;
  frh->action = rule->action;
  frh->flags = rule->flags;
  // Tells readers that the goto currently has no rule to jump to.
  if (rule->action == FR_ACT_GOTO && !rcu_access_pointer(rule->ctarget)) frh->flags |= FIB_RULE_UNRESOLVED;
  if (nla_put_u32(skb, FRA_TABLE, rule->table) ||
      nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, (u32)rule->suppress_prefixlen) ||
      nla_put_u8(skb, FRA_PROTOCOL, rule->proto))
    goto full;
  if (rule->iifname[0]) {
    if (nla_put_string(skb, FRA_IIFNAME, rule->iifname)) goto full;
    // The name is known but has no device at present; the flag lets readers tell this from a bound
    // rule.
    if (rule->iifindex == -1) frh->flags |= FIB_RULE_IIF_DETACHED;
  }
  if (rule->oifname[0]) {
    if (nla_put_string(skb, FRA_OIFNAME, rule->oifname)) goto full;
    if (rule->oifindex == -1) frh->flags |= FIB_RULE_OIF_DETACHED;
  }
  // The mask goes out with any nonzero mark, even when it is 0, since a reader that repeats the
  // request without a mask would get one of all bits.
  if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
      (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
      ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
      (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)) ||
      (rule->tun_id && nla_put_u64_64bit(skb, FRA_TUN_ID, rule->tun_id, FRA_PAD)) ||
      (rule->l3mdev && nla_put_u8(skb, FRA_L3MDEV, rule->l3mdev)))
    goto full;
  if (uid_range_set(&rule->uid_range)) {
    struct user_namespace *ns = current_user_ns();
    // The ids go back to the numbering of the current user namespace; an id with no mapping there
    // is shown as the overflow id.
    struct fib_rule_uid_range out = {from_kuid_munged(ns, rule->uid_range.start),
                                     from_kuid_munged(ns, rule->uid_range.end)};
    if (nla_put(skb, FRA_UID_RANGE, sizeof(out), &out)) goto full;
  }
  if ((port_range_set(&rule->sport_range) &&
       nla_put(skb, FRA_SPORT_RANGE, sizeof(rule->sport_range), &rule->sport_range)) ||
      (port_range_set(&rule->dport_range) &&
       nla_put(skb, FRA_DPORT_RANGE, sizeof(rule->dport_range), &rule->dport_range)) ||
      (rule->ip_proto && nla_put_u8(skb, FRA_IP_PROTO, rule->ip_proto)) ||
      (rule->suppress_ifgroup != -1 && nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, (u32)rule->suppress_ifgroup)))
    goto full;
  if (ops->fill(rule, skb, frh) < 0) goto full;
  nlmsg_end(skb, nlh);
  return 0;
full:
  // Removes the half-written message, so what earlier calls put into the buffer stays valid.
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// Tells the netlink listeners of the family's group about a change. The rule is already added or
// removed by then, so a failure here does not undo it.
void notify_rule_change(int event, struct fib_rule *rule, struct fib_rules_ops *ops, struct nlmsg_header *nlh,
                        u32 port) {
  struct net_namespace *net = ops->fro_net;
  struct skbuff *skb = nlmsg_new(rule_nlmsg_size(ops, rule), GFP_KERNEL);
  int err = -ENOBUFS;
  if (!skb) goto errout;
  err = rule_fill(skb, rule, port, nlh ? nlh->seq : 0, event, 0, ops);
  if (err < 0) {
    // Running out of room means rule_nlmsg_size counted too little for this rule.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    goto errout;
  }
  rtnl_notify(skb, net, port, (u32)ops->nlgroup, nlh, GFP_KERNEL);
  return;
errout:
  // Marks the error on the listeners' sockets, so they learn that a message was lost and can read
  // the rules again.
  rtnl_set_sk_err(net, (u32)ops->nlgroup, err);
}

// Dump position: args[0] the set, args[1] the rule within it.
int dump_rules(struct skbuff *skb, struct netlink_dump_cb *cb, struct fib_rules_ops *ops) {
  int idx = 0, err = 0;
  struct fib_rule *rule;
  list_for_each_entry(rule, &ops->rules_list, list) {
    // When args[1] is 5, rules 0 to 4 were sent by earlier calls and are passed over.
    if (idx++ < cb->args[1]) continue;
    err = rule_fill(skb, rule, netlink_cb_of(cb->skb)->port, cb->nlh->seq, RTM_NEWRULE, NLM_F_MULTI, ops);
    if (err) {
      // The rule did not fit, so the position steps back to it and the next call starts with it.
      idx--;
      break;
    }
  }
  cb->args[1] = idx;
  return err;
}

// Used for strict dumps: apart from the family, the header fields must be zero and no attributes
// may follow, since the dump would not act on them.
int valid_dump_request(const struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  if (nlh->len < nlmsg_msg_size(sizeof(struct fib_rule_hdr))) {
    nl_set_err_msg(extack, "Invalid header for fib rule dump request");
    return -EINVAL;
  }
  auto *frh = (const struct fib_rule_hdr *)nlmsg_data(nlh);
  if (frh->dst_len || frh->src_len || frh->tos || frh->table || frh->res1 || frh->res2 || frh->action ||
      frh->flags) {
    nl_set_err_msg(extack, "Invalid values in header for fib rule dump request");
    return -EINVAL;
  }
  if (nlmsg_attrlen(nlh, sizeof(*frh))) {
    nl_set_err_msg(extack, "Invalid data after header in fib rule dump request");
    return -EINVAL;
  }
  return 0;
}

int fib_nl_dumprule(struct skbuff *skb, struct netlink_dump_cb *cb) {
  const struct nlmsg_header *nlh = cb->nlh;
  struct net_namespace *net = sock_net(skb->sk);
  if (cb->strict_check) {
    int err = valid_dump_request(nlh, cb->extack);
    if (err < 0) return err;
  }
  // Without strict checking the message may be shorter than the full header, so only the first
  // byte, the family, is relied on. Zero, or no payload, selects the rules of all families.
  u8 family = nlh->len >= nlmsg_msg_size(1) ? *(const u8 *)nlmsg_data(nlh) : 0;
  if (family) {
    struct fib_rules_ops *ops = lookup_rules_ops(net, family);
    if (!ops) return -EAFNOSUPPORT;
    int err = dump_rules(skb, cb, ops);
    rules_ops_put(ops);
    // A positive length asks netlink to call again for the rest. Zero ends the dump, and what this
    // call wrote still goes out.
    return err ? (int)skb->len : 0;
  }
  int idx = 0;
  struct fib_rules_ops *ops;
  list_for_each_entry(ops, rules_ops_of(net), list) {
    // Passes over sets finished by earlier calls and sets whose module is going away. Both still
    // count in idx, which keeps the numbering the same from call to call.
    if (idx < cb->args[0] || !try_module_get(ops->owner)) {
      idx++;
      continue;
    }
    int err = dump_rules(skb, cb, ops);
    module_put(ops->owner);
    // The buffer is full: idx stays on this set, and args[1] keeps the rule to resume with.
    if (err) break;
    // The next set has to start from its first rule.
    cb->args[1] = 0;
    idx++;
  }
  cb->args[0] = idx;
  return (int)skb->len;
}

// ---- device tracking ----------------------------------------------------------------------------------

void attach_rules(struct list_head *rules, struct net_device *dev) {
  struct fib_rule *rule;
  list_for_each_entry(rule, rules, list) {
    if (rule->iifindex == -1 && !strcmp(dev->name, rule->iifname)) rule->iifindex = dev->ifindex;
    if (rule->oifindex == -1 && !strcmp(dev->name, rule->oifname)) rule->oifindex = dev->ifindex;
  }
}

// Goes by index and keeps the name, so the rule can be bound again when a device of that name
// appears.
void detach_rules(struct list_head *rules, struct net_device *dev) {
  struct fib_rule *rule;
  list_for_each_entry(rule, rules, list) {
    if (rule->iifindex == dev->ifindex) rule->iifindex = -1;
    if (rule->oifindex == dev->ifindex) rule->oifindex = -1;
  }
}

int fib_rules_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  struct net_namespace *net = dev_net(dev);
  struct fib_rules_ops *ops;
  ASSERT_RTNL();
  switch (event) {
    case NETDEV_REGISTER:
      list_for_each_entry(ops, rules_ops_of(net), list) attach_rules(&ops->rules_list, dev);
      break;
    // Unbinding comes first, because afterwards the index would also match rules just bound to the
    // new name. When eth0 becomes lan0, rules for eth0 go back to waiting and rules for lan0 take
    // the device.
    case NETDEV_CHANGENAME:
      list_for_each_entry(ops, rules_ops_of(net), list) {
        detach_rules(&ops->rules_list, dev);
        attach_rules(&ops->rules_list, dev);
      }
      break;
    case NETDEV_UNREGISTER:
      list_for_each_entry(ops, rules_ops_of(net), list) detach_rules(&ops->rules_list, dev);
      break;
    default:
      break;
  }
  return NOTIFY_DONE;
}
struct notifier_block fib_rules_notifier = {fib_rules_event, nullptr, 0};

int fib_rules_net_init(struct net_namespace *net) {
  INIT_LIST_HEAD(rules_ops_of(net));
  return 0;
}
// Families must have unregistered their rule sets before the namespace ends.
void fib_rules_net_exit(struct net_namespace *net) { WARN_ON_ONCE(!list_empty(rules_ops_of(net))); }

struct pernet_ops_record fib_rules_net_ops = {
    .list = {},
    .init = fib_rules_net_init,
    .exit_early = nullptr,
    .exit = fib_rules_net_exit,
    .exit_many = nullptr,
    .id = &fib_rules_net_id,
    .size = sizeof(struct fib_rules_net),
};

// Registers the request handlers first, then the per-namespace state and the device notifier. A
// failure takes back what was done before it, and the handlers go in each case.
int __init fib_rules_init(void) {
  rtnl_register_handler(PF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr, 0);
  rtnl_register_handler(PF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr, 0);
  rtnl_register_handler(PF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule, 0);
  int err = register_pernet_subsys(&fib_rules_net_ops);
  if (err < 0) goto fail;
  err = register_netdevice_notifier(&fib_rules_notifier);
  if (err < 0) {
    // The per-namespace state was already registered and must go before the shared unwinding
    // below.
    unregister_pernet_subsys(&fib_rules_net_ops);
    goto fail;
  }
  return 0;
fail:
  rtnl_unregister(PF_UNSPEC, RTM_NEWRULE);
  rtnl_unregister(PF_UNSPEC, RTM_DELRULE);
  rtnl_unregister(PF_UNSPEC, RTM_GETRULE);
  return err;
}

} // namespace

subsys_initcall(fib_rules_init);
