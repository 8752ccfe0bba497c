// Filter extensions: the actions a classifier kind's filter element holds,
// created bound to the element from its attributes, swapped on change,
// released with the element and dumped inside the element's options.
#include "net/act_api.h"
#include "net/netlink.h"
#include "net/skbuff.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/module.h"
#include "nolvo/slab.h"

// Records the attribute numbers under which this element may receive actions; zero switches that
// form off. On -ENOMEM the array pointer is null, which tcf_exts_destroy accepts.
int tcf_exts_init(struct tcf_exts *exts, struct net_namespace *net, int action, int police) {
  exts->type = 0;
  exts->nr_actions = 0;
  exts->net = net;
  exts->action = action;
  exts->police = police;
  exts->actions = (struct tc_action **)kzalloc(sizeof(struct tc_action *) * TCA_ACT_MAX_PRIO, GFP_KERNEL);
  return exts->actions ? 0 : -ENOMEM;
}

int tcf_exts_validate(struct net_namespace *net, struct tcf_proto *tp, struct nlattr **tb, struct nlattr *rate_tlv,
                      struct tcf_exts *exts, bool ovr, bool rtnl_held, struct netlink_extended_ack *extack) {
  // The police form wins when both attributes are present; with neither, the result is 0 and no
  // action is added.
  if (exts->police && tb[exts->police]) {
    const struct tc_action_kind *kind = tc_action_load_kind("police", nullptr, rtnl_held, extack);
    if (IS_ERR(kind)) return (int)PTR_ERR(kind);
    int init_res;
    struct tc_action *a = tcf_action_create_one(net, tp, tb[exts->police], rate_tlv, "police", ovr, true, kind,
                                                 &init_res, rtnl_held, extack);
    // The kind was needed only for the create call, so its module reference is dropped on success
    // and failure alike.
    module_put(kind->owner);
    if (IS_ERR(a)) return (int)PTR_ERR(a);
    // This mark makes tcf_exts_dump nest the action under the police attribute instead of the
    // action one.
    a->type = exts->type = TCA_OLD_COMPAT;
    exts->actions[0] = a;
    exts->nr_actions = 1;
    tcf_idr_insert_many(exts->actions);
  } else if (exts->action && tb[exts->action]) {
    int init_res[TCA_ACT_MAX_PRIO] = {};
    size_t attr_size = 0;
    int err = tcf_action_create_list(net, tp, tb[exts->action], rate_tlv, nullptr, ovr, true, exts->actions, init_res,
                                     &attr_size, rtnl_held, extack);
    if (err < 0) return err;
    // A non-negative result is the number of actions created.
    exts->nr_actions = err;
  }
  return 0;
}

void tcf_exts_destroy(struct tcf_exts *exts) {
  if (exts->actions) {
    tcf_action_release_array(exts->actions, true);
    kfree(exts->actions);
    // With the pointer and the count cleared, a second destroy of the same element does nothing.
    exts->actions = nullptr;
  }
  exts->nr_actions = 0;
}

void tcf_exts_change(struct tcf_exts *dst, struct tcf_exts *src) {
  // The structure copy hands src's array to dst, so src must not be destroyed afterwards. The old
  // set is released last, when dst already holds the new one.
  struct tcf_exts old = *dst;
  *dst = *src;
  tcf_exts_destroy(&old);
}

int tcf_exts_dump(struct skbuff *skb, struct tcf_exts *exts) {
  if (!exts->action || !tcf_exts_has_actions(exts)) return 0;
  // Whatever is written after this point is trimmed on failure, so no half-filled nest stays in
  // the message.
  u8 *mark = skb->tail;
  struct nlattr *nest;
  if (exts->type == TCA_OLD_COMPAT && exts->police) {
    struct tc_action *a = exts->actions[0];
    nest = nla_nest_start_noflag(skb, exts->police);
    if (!nest || !a || a->ops->dump(skb, a, 0, 0) < 0) goto fail;
    nla_nest_end(skb, nest);
    return 0;
  }
  nest = nla_nest_start_noflag(skb, exts->action);
  if (!nest || tcf_action_dump_list(skb, exts->actions, 0, 0, false) < 0) goto fail;
  nla_nest_end(skb, nest);
  return 0;
fail:
  nlmsg_trim(skb, mark);
  return -1;
}

int tcf_exts_terse_dump(struct skbuff *skb, struct tcf_exts *exts) {
  if (!exts->action || !tcf_exts_has_actions(exts)) return 0;
  u8 *mark = skb->tail;
  struct nlattr *nest = nla_nest_start_noflag(skb, exts->action);
  if (!nest || tcf_action_dump_list(skb, exts->actions, 0, 0, true) < 0) {
    nlmsg_trim(skb, mark);
    return -1;
  }
  nla_nest_end(skb, nest);
  return 0;
}

int tcf_exts_dump_stats(struct skbuff *skb, struct tcf_exts *exts) {
  // Only the first action feeds the old-style statistics; an element without actions adds nothing
  // and succeeds.
  struct tc_action *a = exts->nr_actions ? exts->actions[0] : nullptr;
  if (a && tcf_action_copy_stats_compat(skb, a) < 0) return -1;
  return 0;
}
