// Test kinds for the classifier and action services (see tc_fixtures.h).
// They log the attributes they receive, so that the layout a peer's tool
// sends can be read off its own request.
#include "tc_fixtures.h"
#include "net/netlink.h"
#include "net/net_namespace.h"
#include "net/skbuff.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

namespace {

// These index the tca array in matchall_change; TCA_OPTIONS_ATTR is also the type of the nest that
// matchall_dump writes.
constexpr int TCA_OPTIONS_ATTR = 2;
constexpr int TCA_RATE_ATTR = 5;

// Logs only the first level of the nest: an attribute that is itself a nest shows up as one line
// with its total length. A null nest is logged as having no options.
void log_attrs(const char *who, const struct nlattr *nest) {
  if (!nest) {
    pr_info("%s: no options\n", who);
    return;
  }
  const struct nlattr *pos;
  int rem;
  nla_for_each_nested(pos, nest, rem) pr_info("%s: attr %d len %d\n", who, nla_type(pos), nla_len(pos));
}

// ---- gact -----------------------------------------------------------------------------------------

unsigned int gact_net_id;

int gact_net_init(struct net_namespace *net) {
  tcf_idrinfo_init((struct tcf_idrinfo *)net_generic(net, gact_net_id), net);
  return 0;
}
void gact_net_exit(struct net_namespace *net) {
  tcf_idrinfo_destroy(&gact_fixture_kind, (struct tcf_idrinfo *)net_generic(net, gact_net_id));
}
// Registration reserves an area of .size bytes in each namespace and stores its number in
// gact_net_id. net_generic needs that number, so gact_fixture_idrinfo works only while the kind is
// registered.
struct pernet_ops_record gact_net_ops = {
    .init = gact_net_init, .exit = gact_net_exit, .id = &gact_net_id, .size = sizeof(struct tcf_idrinfo)};

int gact_act(struct skbuff *skb, const struct tc_action *ca, struct tcf_result *res) {
  struct tc_action *a = (struct tc_action *)ca;
  // Read once, because gact_init can replace the action while packets pass. The verdict that is
  // counted and the one that is returned are then the same.
  int verdict = READ_ONCE(a->tcfa_action);
  a->tcfa_tm.lastuse = jiffies;
  // Zero means never used, which gact_dump relies on; only the first packet sets it.
  if (!a->tcfa_tm.firstuse) a->tcfa_tm.firstuse = jiffies;
  tcf_action_update_stats(a, skb->len, 1, verdict == TC_ACT_SHOT, false);
  return verdict;
}

// Writes the parameters and times and returns the number of bytes added, or -1 with the message as
// it was. ref and bind are the caller's own holds and are taken off: a refcnt of 3 with ref 1 is
// reported as 2.
int gact_dump(struct skbuff *skb, struct tc_action *a, int bind, int ref) {
  struct tc_gen_parms p = {a->tcfa_index, 0, a->tcfa_action, (int)refcount_read(&a->tcfa_refcnt) - ref,
                           a->tcfa_bindcnt - bind};
  // Times go out as ages, not as points in time: installed at jiffies 1000 and dumped at 1500
  // gives 500. An action that has seen no packet reports 0 for firstuse.
  struct {
    u64 install, lastuse, expires, firstuse;
  } tm = {jiffies - a->tcfa_tm.install, jiffies - a->tcfa_tm.lastuse, 0,
          a->tcfa_tm.firstuse ? jiffies - a->tcfa_tm.firstuse : 0};
  static_assert(sizeof(tm) == 32, "netlink ABI record");
  // If the second attribute does not fit, trimming back to here also removes the first, so no half
  // record stays in the message.
  u8 *mark = skb->tail;
  if (nla_put(skb, GACT_PARMS, sizeof(p), &p) || nla_put_64bit(skb, GACT_TM, sizeof(tm), &tm, GACT_PAD)) {
    nlmsg_trim(skb, mark);
    return -1;
  }
  return (int)(skb->tail - mark);
}

int gact_lookup(struct net_namespace *net, struct tc_action **a, u32 index) {
  return tcf_idr_search(gact_fixture_idrinfo(net), a, index);
}

// Returns 1 when it created the action, 0 when an existing one was bound or updated, and a
// negative error otherwise. On both successes *a carries a reference that passes to the caller.
int gact_init(struct net_namespace *net, struct nlattr *nla, struct nlattr *est, struct tc_action **a, bool ovr,
              bool bind, bool rtnl_held, struct tcf_proto *tp, u32 flags, struct netlink_extended_ack *extack) {
  log_attrs("gact", nla);
  if (!nla) return -EINVAL;
  struct nlattr *tb[GACT_MAX + 1];
  int err = nla_parse_nested_deprecated(tb, GACT_MAX, nla, nullptr, extack);
  if (err < 0) return err;
  // The parse above had no policy, so this is the only check that the payload is long enough for
  // the memcpy below.
  if (!tb[GACT_PARMS] || nla_len(tb[GACT_PARMS]) < (int)sizeof(struct tc_gen_parms)) return -EINVAL;
  struct tc_gen_parms parm;
  memcpy(&parm, nla_data(tb[GACT_PARMS]), sizeof(parm));
  struct tcf_idrinfo *idrinfo = gact_fixture_idrinfo(net);
  // A copy, since the call may write back an index it picked itself when the request gave 0.
  u32 index = parm.index;
  // 0 means the index was free and is now reserved, 1 means an action already exists and *a holds
  // a reference to it. The reservation must end in a create or a cleanup, the reference in a
  // release or a handover to the caller.
  err = tcf_idr_check_alloc(idrinfo, &index, a, bind);
  int ret;
  if (!err) {
    err = tcf_idr_create_from_flags(idrinfo, index, est, a, &gact_fixture_kind, bind, flags);
    if (err) {
      tcf_idr_cleanup(idrinfo, index);
      return err;
    }
    ret = 1;
  } else if (err == 1) {
    // Binding takes the existing action as it is; the parameters in this request are not applied
    // to it.
    if (bind) return 0;
    if (!ovr) {
      tcf_idr_release(*a, bind);
      return -EEXIST;
    }
    ret = 0;
  } else {
    return err;
  }
  struct tcf_chain *goto_ch = nullptr;
  err = tcf_action_check_ctrlact(parm.action, tp, &goto_ch, extack);
  // Covers both ways in: a new action goes away with its reference, while an existing one only
  // loses the reference taken above.
  if (err < 0) {
    tcf_idr_release(*a, bind);
    return err;
  }
  // Swaps in the new verdict and chain and hands back the old chain, whose reference is dropped
  // only after it has been replaced.
  goto_ch = tcf_action_set_ctrlact(*a, parm.action, goto_ch);
  if (goto_ch) tcf_chain_put_by_act(goto_ch);
  return ret;
}

int gact_walk(struct net_namespace *net, struct skbuff *skb, struct netlink_dump_cb *cb, int type,
              const struct tc_action_kind *kind, struct netlink_extended_ack *extack) {
  return tcf_generic_walker(gact_fixture_idrinfo(net), skb, cb, type, kind, extack);
}

// ---- matchall -------------------------------------------------------------------------------------

struct matchall_element {
  u32 handle;
  u32 classid;
  // Kept only to be reported back by the dump; classification does not look at it.
  u32 flags;
  struct tcf_exts exts;
  // Embedded, so that queueing the delayed free needs no allocation that could fail.
  struct rcu_work_item rwork;
};

// tp->root points straight at the one element a matchall filter can hold, and null means it is
// empty. An empty filter returns TC_ACT_UNSPEC, so classification goes on with the next one.
// Otherwise the packet gets the element's classid and its actions decide the verdict.
int matchall_classify(struct skbuff *skb, const struct tcf_proto *tp, struct tcf_result *res) {
  struct matchall_element *e = (struct matchall_element *)rcu_dereference(tp->root);
  if (!e) return TC_ACT_UNSPEC;
  res->class_handle = 0;
  res->classid = e->classid;
  return tcf_exts_exec(skb, &e->exts, res);
}

int matchall_init(struct tcf_proto *tp) { return 0; }

// Runs from a workqueue after an RCU grace period, when no classifier can still be using the
// element or its actions.
void element_free_work(struct work_item *w) {
  struct matchall_element *e = container_of(to_rcu_work(w), struct matchall_element, rwork);
  tcf_exts_destroy(&e->exts);
  kfree(e);
}

void matchall_destroy(struct tcf_proto *tp, bool rtnl_held, struct netlink_extended_ack *extack) {
  struct matchall_element *e = (struct matchall_element *)tp->root;
  if (!e) return;
  // Unlinks before queueing the free: new packets no longer find the element, and those that
  // already loaded the pointer finish within the grace period.
  RCU_INIT_POINTER(tp->root, nullptr);
  tcf_queue_work(&e->rwork, element_free_work);
}

// Takes no reference, which is why matchall_put has nothing to do. Handle 0 never matches, as
// matchall_change stores 1 in its place.
void *matchall_get(struct tcf_proto *tp, u32 handle) {
  struct matchall_element *e = (struct matchall_element *)tp->root;
  return e && e->handle == handle ? e : nullptr;
}

void matchall_put(struct tcf_proto *tp, void *element) {}

// Only creates: once an element is present, any further change gets -EEXIST, so a filter has to be
// deleted before it can be replaced.
int matchall_change(struct net_namespace *net, struct skbuff *in_skb, struct tcf_proto *tp, unsigned long base,
                    u32 handle, struct nlattr **tca, void **element, u32 flags, bool rtnl_held,
                    struct netlink_extended_ack *extack) {
  log_attrs("matchall", tca[TCA_OPTIONS_ATTR]);
  if (!tca[TCA_OPTIONS_ATTR]) return -EINVAL;
  if (tp->root) return -EEXIST;
  struct nlattr *tb[MATCHALL_MAX + 1];
  int err = nla_parse_nested_deprecated(tb, MATCHALL_MAX, tca[TCA_OPTIONS_ATTR], nullptr, extack);
  if (err < 0) return err;
  // Zeroed memory matters here: classid and flags stay 0 when their attributes are missing, and
  // the dump leaves out zero values.
  struct matchall_element *e = (struct matchall_element *)kzalloc(sizeof(*e), GFP_KERNEL);
  if (!e) return -ENOBUFS;
  err = tcf_exts_init(&e->exts, net, MATCHALL_ACT, 0);
  if (!err) err = tcf_exts_validate(net, tp, tb, tca[TCA_RATE_ATTR], &e->exts, flags, rtnl_held, extack);
  // The element has not been published yet, so it can be freed at once without a grace period.
  if (err) {
    tcf_exts_destroy(&e->exts);
    kfree(e);
    return err;
  }
  e->handle = handle ? handle : 1;
  // Without a policy the length is checked by hand. An attribute shorter than 4 bytes is ignored,
  // not refused.
  if (tb[MATCHALL_CLASSID] && nla_len(tb[MATCHALL_CLASSID]) >= 4) e->classid = nla_get_u32(tb[MATCHALL_CLASSID]);
  if (tb[MATCHALL_FLAGS] && nla_len(tb[MATCHALL_FLAGS]) >= 4) e->flags = nla_get_u32(tb[MATCHALL_FLAGS]);
  // Published last, so that a concurrent classifier sees either no element or a complete one.
  rcu_assign_pointer(tp->root, e);
  *element = e;
  return 0;
}

int matchall_delete(struct tcf_proto *tp, void *element, bool *last, bool rtnl_held,
                    struct netlink_extended_ack *extack) {
  struct matchall_element *e = (struct matchall_element *)element;
  RCU_INIT_POINTER(tp->root, nullptr);
  tcf_queue_work(&e->rwork, element_free_work);
  *last = true;
  return 0;
}

bool matchall_delete_empty(struct tcf_proto *tp) { return !tp->root; }

// Resumes by count: a first pass with skip 0 calls fn and raises count to 1, and a later pass with
// skip 1 only counts the element and does not report it again.
void matchall_walk(struct tcf_proto *tp, struct tcf_walker *arg, bool rtnl_held) {
  struct matchall_element *e = (struct matchall_element *)tp->root;
  if (!e || arg->count < arg->skip) {
    if (e) arg->count++;
    return;
  }
  // An element that did not fit is not counted: the next pass retries it.
  if (arg->fn(tp, e, arg) < 0) {
    arg->stop = 1;
    return;
  }
  arg->count++;
}

int matchall_dump(struct net_namespace *net, struct tcf_proto *tp, void *element, struct skbuff *skb,
                  struct tcmsg *t, bool rtnl_held) {
  struct matchall_element *e = (struct matchall_element *)element;
  if (!e) return (int)skb->len;
  t->tcm_handle = e->handle;
  // Taken before the nest starts, so each failure below removes the whole nest and not just the
  // last attribute.
  u8 *mark = skb->tail;
  struct nlattr *nest = nla_nest_start_noflag(skb, TCA_OPTIONS_ATTR);
  if (!nest) return -1;
  if ((e->classid && nla_put_u32(skb, MATCHALL_CLASSID, e->classid)) ||
      (e->flags && nla_put_u32(skb, MATCHALL_FLAGS, e->flags)) || tcf_exts_dump(skb, &e->exts) < 0) {
    nlmsg_trim(skb, mark);
    return -1;
  }
  nla_nest_end(skb, nest);
  // Called after the nest is closed, so the statistics stand beside the options and not inside
  // them.
  if (tcf_exts_dump_stats(skb, &e->exts) < 0) {
    nlmsg_trim(skb, mark);
    return -1;
  }
  return (int)skb->len;
}

// The kinds register on the command-line switch, for boot tests that drive
// them with a peer's tc; the suites register them themselves.
bool kinds_at_boot;
int kinds_setup(char *s) {
  kinds_at_boot = true;
  return 1;
}
__setup("tc_test_kinds", kinds_setup);

// Command-line options are parsed before late initcalls run, so the switch has its final value
// here.
int kinds_boot_register(void) { return kinds_at_boot ? tc_fixtures_register() : 0; }
late_initcall(kinds_boot_register);

int registered;

}  // namespace

struct tc_action_kind gact_fixture_kind = {
    .kind = "gact",
    .id = 5,
    .size = sizeof(struct tc_action),
    .act = gact_act,
    .dump = gact_dump,
    .lookup = gact_lookup,
    .init = gact_init,
    .walk = gact_walk,
};

struct tcf_proto_ops matchall_fixture_ops = {
    .kind = "matchall",
    .classify = matchall_classify,
    .init = matchall_init,
    .destroy = matchall_destroy,
    .get = matchall_get,
    .put = matchall_put,
    .change = matchall_change,
    .delete_element = matchall_delete,
    .delete_empty = matchall_delete_empty,
    .walk = matchall_walk,
    .dump = matchall_dump,
};

struct tcf_idrinfo *gact_fixture_idrinfo(struct net_namespace *net) {
  return (struct tcf_idrinfo *)net_generic(net, gact_net_id);
}

// Counts its users: the first call registers both kinds, later ones only raise the count. A
// failure undoes what was registered and resets the count to 0, so the next call tries again.
int tc_fixtures_register(void) {
  if (registered++) return 0;
  int err = tcf_register_action(&gact_fixture_kind, &gact_net_ops);
  if (err) {
    registered = 0;
    return err;
  }
  err = register_tcf_proto_ops(&matchall_fixture_ops);
  if (err) {
    tcf_unregister_action(&gact_fixture_kind, &gact_net_ops);
    registered = 0;
  }
  return err;
}

void tc_fixtures_unregister(void) {
  // After two registrations the first call here goes from 2 to 1 and returns, and the second
  // reaches 0 and unregisters. With the count already at 0 the test stops before the decrement, so
  // it never goes negative.
  if (!registered || --registered) return;
  unregister_tcf_proto_ops(&matchall_fixture_ops);
  tcf_unregister_action(&gact_fixture_kind, &gact_net_ops);
}
