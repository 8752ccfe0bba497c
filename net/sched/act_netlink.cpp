// Stand-alone traffic-control actions over routing netlink: create or
// replace (48), delete or flush a kind (49), read (50) and list one kind's
// actions (50, dump), and the generic walker kinds use to flush and dump.
#include "net/act_api.h"
#include "net/netlink.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"

namespace {

// Turns routing-netlink requests into calls on the action tables and sends the answers and
// notifications. action_request checks rights and header, then hands over to the add path or to
// the shared read and delete path; a delete with F_ROOT becomes a flush. Read and delete collect
// referenced actions in an array, and each exit has to give back what is left in it. Listing and
// flushing go through the kind's walk callback, for which tcf_generic_walker is the ready-made
// body, and a listing carries its state between messages in cb->args.
inline constexpr int RTM_NEWACTION = 48, RTM_DELACTION = 49, RTM_GETACTION = 50;
inline constexpr unsigned int RTNLGRP_TC = 4;
// F_ROOT and F_REPLACE are the same bit, so the message type decides: on a delete it asks for a
// flush, on a new action it allows replacing an existing one.
inline constexpr u16 F_MULTI = 0x2, F_ECHO = 0x8, F_ROOT = 0x100, F_REPLACE = 0x100;
inline constexpr size_t NOTIFY_SIZE = 3840;
inline constexpr int TCA_ROOT_TAB = 1, TCA_ROOT_FLAGS = 2, TCA_ROOT_COUNT = 3, TCA_ROOT_TIME_DELTA = 4;
inline constexpr int TCA_ROOT_MAX = 4;
inline constexpr u32 TCA_ACT_FLAG_LARGE_DUMP_ON = 1;
inline constexpr int TCA_FCNT = 6;

// The 4-byte header of action messages.
struct tcamsg {
  u8 tca_family;
  u8 tca_pad1;
  u16 tca_pad2;
};
static_assert(sizeof(struct tcamsg) == 4, "netlink ABI record");

struct root_policy_table {
  struct nla_policy p[TCA_ROOT_MAX + 1];
  constexpr root_policy_table() : p{} {
    p[TCA_ROOT_FLAGS].type = NLA_BITFIELD32;
    p[TCA_ROOT_FLAGS].bitfield32_valid = TCA_ACT_FLAG_LARGE_DUMP_ON;
    p[TCA_ROOT_TIME_DELTA].type = NLA_U32;
  }
};
constexpr root_policy_table root_policy;

// Writes one complete message and returns the buffer length, which is positive, or -1 after
// trimming back to where it began. The header length is set last, once the attributes are in.
int fill_message(struct skbuff *skb, struct tc_action *actions[], u32 port, u32 seq, u16 flags, int event, int bind,
                 int ref) {
  u8 *mark = skb->tail;
  struct nlmsg_header *nlh = nlmsg_put(skb, port, seq, event, sizeof(struct tcamsg), flags);
  if (!nlh) return -1;
  struct tcamsg *t = (struct tcamsg *)nlmsg_data(nlh);
  memset(t, 0, sizeof(*t));
  struct nlattr *nest = nla_nest_start_noflag(skb, TCA_ROOT_TAB);
  if (!nest || tcf_action_dump_list(skb, actions, bind, ref, false) < 0) {
    nlmsg_trim(skb, mark);
    return -1;
  }
  nla_nest_end(skb, nest);
  nlh->len = (u32)(skb->tail - (u8 *)nlh);
  return (int)skb->len;
}

// Drops the request's references on the actions still in the array.  A
// delete clears each slot as it handles it, so a cleared slot may lie before
// the actions left: every slot is looked at.
void release_collected(struct tc_action *actions[]) {
  for (int i = 0; i < TCA_ACT_MAX_PRIO; i++) {
    if (!actions[i]) continue;
    tcf_idr_release(actions[i], false);
    actions[i] = nullptr;
  }
}

int action_add(struct net_namespace *net, struct nlattr *nla, struct nlmsg_header *n, u32 portid, bool ovr,
               struct netlink_extended_ack *extack) {
  struct tc_action *actions[TCA_ACT_MAX_PRIO] = {};
  int init_res[TCA_ACT_MAX_PRIO] = {};
  size_t attr_size = 0;
  int ret = 0;
  // tcf_action_create_list returns -EAGAIN after it let go of the rtnl mutex to load a module, so
  // the request runs again from the start. After ten rounds the error goes to the requester.
  for (int loop = 0; loop < 10; loop++) {
    ret = tcf_action_create_list(net, nullptr, nla, nullptr, nullptr, ovr, false, actions, init_res, &attr_size, true,
                                 extack);
    if (ret != -EAGAIN) break;
  }
  if (ret < 0) return ret;
  // From here on the actions are published, and a failed notification changes only the return
  // value: the new actions stay.
  struct skbuff *skb = nlmsg_new(attr_size > NOTIFY_SIZE ? attr_size : NOTIFY_SIZE, GFP_KERNEL);
  if (!skb) {
    ret = -ENOBUFS;
  } else if (fill_message(skb, actions, portid, n->seq, n->flags, RTM_NEWACTION, 0, 0) <= 0) {
    nl_set_err_msg(extack, "Failed to fill netlink attributes while adding TC action");
    kfree_skb(skb);
    ret = -EINVAL;
  } else {
    ret = rtnl_notify_and_echo(skb, net, portid, RTNLGRP_TC, n->flags & F_ECHO);
  }
  // Created actions keep their creation reference in the table; references
  // taken on existing ones go.
  for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++)
    if (!init_res[i]) tcf_idr_release(actions[i], false);
  return ret < 0 ? ret : 0;
}

int action_flush(struct net_namespace *net, struct nlattr *nla, struct nlmsg_header *n, u32 portid,
                 struct netlink_extended_ack *extack) {
  struct skbuff *skb = nlmsg_new(NOTIFY_SIZE, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  struct nlattr *tb[TCA_ACT_MAX + 1];
  int err = nla_parse_nested_deprecated(tb, TCA_ACT_MAX, nla, tcf_action_entry_policy(), extack);
  if (err < 0) {
    kfree_skb(skb);
    return err;
  }
  const struct tc_action_kind *kind = tc_action_kind_lookup_attr(tb[TCA_ACT_KIND]);
  if (!kind) {
    nl_set_err_msg(extack, "Cannot flush unknown TC action");
    kfree_skb(skb);
    return -EINVAL;
  }
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, n->seq, RTM_DELACTION, sizeof(struct tcamsg), 0);
  if (!nlh) {
    nl_set_err_msg(extack, "Failed to create TC action flush notification");
    module_put(kind->owner);
    kfree_skb(skb);
    return -EINVAL;
  }
  memset(nlmsg_data(nlh), 0, sizeof(struct tcamsg));
  struct nlattr *nest = nla_nest_start_noflag(skb, TCA_ROOT_TAB);
  if (!nest) {
    nl_set_err_msg(extack, "Failed to add new netlink message");
    module_put(kind->owner);
    kfree_skb(skb);
    return -EINVAL;
  }
  struct netlink_dump_cb dcb = {};
  // For RTM_DELACTION the walk removes actions and reports them in skb. The buffer, header and
  // nest are prepared beforehand, so a failure there leaves the table untouched. A result of 0
  // means nothing was flushed, and then no notification is sent.
  err = kind->walk(net, skb, &dcb, RTM_DELACTION, kind, extack);
  if (err <= 0) {
    nla_nest_cancel(skb, nest);
    module_put(kind->owner);
    kfree_skb(skb);
    return err;
  }
  nla_nest_end(skb, nest);
  nlh->len = (u32)(skb->tail - (u8 *)nlh);
  nlh->flags |= F_ROOT;
  module_put(kind->owner);
  err = rtnl_notify_and_echo(skb, net, portid, RTNLGRP_TC, n->flags & F_ECHO);
  if (err < 0) nl_set_err_msg(extack, "Failed to send TC action flush notification");
  return err < 0 ? err : 0;
}

// One entry of a get or delete request: the action with a reference.
struct tc_action *entry_lookup(struct net_namespace *net, struct nlattr *nla, struct netlink_extended_ack *extack) {
  struct nlattr *tb[TCA_ACT_MAX + 1];
  int err = nla_parse_nested_deprecated(tb, TCA_ACT_MAX, nla, tcf_action_entry_policy(), extack);
  if (err < 0) return (struct tc_action *)ERR_PTR(err);
  if (!tb[TCA_ACT_INDEX] || nla_len(tb[TCA_ACT_INDEX]) < 4) {
    nl_set_err_msg(extack, "Invalid TC action index value");
    return (struct tc_action *)ERR_PTR(-EINVAL);
  }
  u32 index = nla_get_u32(tb[TCA_ACT_INDEX]);
  const struct tc_action_kind *kind = tc_action_kind_lookup_attr(tb[TCA_ACT_KIND]);
  if (!kind) {
    nl_set_err_msg(extack, "Specified TC action kind not found");
    return (struct tc_action *)ERR_PTR(-EINVAL);
  }
  struct tc_action *a = nullptr;
  if (kind->lookup(net, &a, index) == 0) {
    nl_set_err_msg(extack, "TC action with specified index not found");
    module_put(kind->owner);
    return (struct tc_action *)ERR_PTR(-ENOENT);
  }
  // The kind's module can be put already: the action found holds a module reference of its own
  // from tcf_idr_create.
  module_put(kind->owner);
  return a;
}

// Two references go for each action: the one entry_lookup took and the creation reference. With a
// count of 2, tcf_idr_release leaves 1 and the decrement under the lock reaches 0, which unlinks
// and frees. An error stops the loop: actions already handled stay deleted, and later ones remain
// in the array for release_collected.
int delete_actions(struct tc_action *actions[]) {
  for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
    struct tc_action *a = actions[i];
    const struct tc_action_kind *kind = a->ops;
    struct tcf_idrinfo *idrinfo = a->idrinfo;
    u32 index = a->tcfa_index;
    actions[i] = nullptr;
    if (tcf_idr_release(a, false)) continue;  // someone deleted it meanwhile
    mutex_lock(&idrinfo->lock);
    // After the release above, a may be freed by someone else at any moment, so the action is
    // looked up again by its saved index. idrinfo and index were copied out beforehand for this
    // reason.
    struct tc_action *p = (struct tc_action *)idr_find(&idrinfo->action_idr, index);
    if (IS_ERR_OR_NULL(p)) {
      mutex_unlock(&idrinfo->lock);
      return -ENOENT;
    }
    // A bound action is refused with its creation reference intact. The lookup reference is
    // already gone and the slot cleared, so release_collected will not drop it twice.
    if (p->tcfa_bindcnt > 0) {
      mutex_unlock(&idrinfo->lock);
      return -EPERM;
    }
    bool last = refcount_dec_and_test(&p->tcfa_refcnt);
    if (last) WARN_ON(p != idr_remove(&idrinfo->action_idr, index));
    mutex_unlock(&idrinfo->lock);
    // Freeing happens after the unlock; with the index removed, no lookup can reach the action any
    // more.
    if (last) tcf_action_destroy_unlinked(p);
    (void)kind;
  }
  return 0;
}

int action_get_delete(struct net_namespace *net, struct nlattr *nla, struct nlmsg_header *n, u32 portid, int event,
                      struct netlink_extended_ack *extack) {
  struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
  int ret = nla_parse_nested_deprecated(tb, TCA_ACT_MAX_PRIO, nla, nullptr, extack);
  if (ret < 0) return ret;
  // A flush reads only the first entry, which names the kind. No index is needed, so this comes
  // before the entries are looked up.
  if (event == RTM_DELACTION && (n->flags & F_ROOT)) {
    if (!tb[1]) {
      nl_set_err_msg(extack, "Invalid netlink attributes while flushing TC action");
      return -EINVAL;
    }
    return action_flush(net, tb[1], n, portid, extack);
  }
  struct tc_action *actions[TCA_ACT_MAX_PRIO] = {};
  size_t attr_size = 0;
  // The array starts out zeroed and is filled from slot 0, so on a failed lookup release_collected
  // drops exactly the references taken so far.
  for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
    struct tc_action *a = entry_lookup(net, tb[i], extack);
    if (IS_ERR(a)) {
      release_collected(actions);
      return (int)PTR_ERR(a);
    }
    actions[i - 1] = a;
    attr_size += tcf_action_fill_size(a);
  }
  if (event == RTM_GETACTION) {
    struct skbuff *skb = nlmsg_new(NOTIFY_SIZE, GFP_KERNEL);
    if (!skb) {
      ret = -ENOBUFS;
    } else if (fill_message(skb, actions, portid, n->seq, 0, event, 0, 1) <= 0) {
      nl_set_err_msg(extack, "Failed to fill netlink attributes while adding TC action");
      kfree_skb(skb);
      ret = -EINVAL;
    } else {
      ret = rtnl_unicast(skb, net, portid);
    }
    release_collected(actions);
    return ret;
  }
  attr_size += 24;
  struct skbuff *skb = nlmsg_new(attr_size > NOTIFY_SIZE ? attr_size : NOTIFY_SIZE, GFP_KERNEL);
  if (!skb) {
    release_collected(actions);
    return -ENOBUFS;
  }
  // The notification is written before the delete, because afterwards the actions may no longer
  // exist to be dumped. It is sent only if the delete succeeds.
  if (fill_message(skb, actions, portid, n->seq, 0, RTM_DELACTION, 0, 2) <= 0) {
    nl_set_err_msg(extack, "Failed to fill netlink TC action attributes");
    kfree_skb(skb);
    release_collected(actions);
    return -EINVAL;
  }
  ret = delete_actions(actions);
  if (ret < 0) {
    nl_set_err_msg(extack, "Failed to delete TC action");
    kfree_skb(skb);
    release_collected(actions);
    return ret;
  }
  ret = rtnl_notify_and_echo(skb, net, portid, RTNLGRP_TC, n->flags & F_ECHO);
  return ret < 0 ? ret : 0;
}

int action_request(struct skbuff *skb, struct nlmsg_header *n, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  u32 portid = netlink_cb_of(skb)->port;
  // Reading needs no privilege; creating, replacing, deleting and flushing need CAP_NET_ADMIN.
  if (n->type != RTM_GETACTION && !netlink_capable(skb, CAP_NET_ADMIN)) return -EPERM;
  if (n->len < nlmsg_msg_size(sizeof(struct tcamsg))) {
    nl_set_err_msg(extack, "Invalid header length");
    return -EINVAL;
  }
  struct nlattr *tca[TCA_ROOT_MAX + 1];
  int ret = nlmsg_parse_deprecated(n, sizeof(struct tcamsg), tca, TCA_ROOT_MAX, nullptr, extack);
  if (ret < 0) return ret;
  if (!tca[TCA_ROOT_TAB]) {
    nl_set_err_msg(extack, "Netlink action attributes missing");
    return -EINVAL;
  }
  switch (n->type) {
  case RTM_NEWACTION:
    return action_add(net, tca[TCA_ROOT_TAB], n, portid, n->flags & F_REPLACE, extack);
  case RTM_DELACTION:
  case RTM_GETACTION:
    return action_get_delete(net, tca[TCA_ROOT_TAB], n, portid, n->type, extack);
  default:
    return -EINVAL;
  }
}

// Fills one message of a listing and is called again until it adds nothing. The kind is taken from
// the first entry of the request, and a missing or unknown kind gives an empty listing instead of
// an error.
int action_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk);
  const struct nlmsg_header *req = cb->nlh;
  if (req->len < nlmsg_msg_size(sizeof(struct tcamsg))) {
    nl_set_err_msg(cb->extack, "Invalid header length");
    return -EINVAL;
  }
  struct nlattr *tb[TCA_ROOT_MAX + 1];
  int ret = nlmsg_parse_deprecated(req, sizeof(struct tcamsg), tb, TCA_ROOT_MAX, root_policy.p, cb->extack);
  if (ret < 0) return ret;
  struct nlattr *kind_attr = nullptr;
  if (tb[TCA_ROOT_TAB]) {
    struct nlattr *list[TCA_ACT_MAX_PRIO + 1];
    if (nla_parse_nested_deprecated(list, TCA_ACT_MAX_PRIO, tb[TCA_ROOT_TAB], nullptr, nullptr) >= 0 && list[1]) {
      struct nlattr *entry[TCA_ACT_MAX + 1];
      if (nla_parse_nested_deprecated(entry, TCA_ACT_MAX, list[1], tcf_action_entry_policy(), nullptr) >= 0)
        kind_attr = entry[TCA_ACT_KIND];
    }
  }
  if (!kind_attr) {
    pr_info("tc_dump_action: action bad kind\n");
    return 0;
  }
  const struct tc_action_kind *kind = tc_action_kind_lookup_attr(kind_attr);
  if (!kind) return 0;
  cb->args[2] = tb[TCA_ROOT_FLAGS] ? (long)((const struct nla_bitfield32 *)nla_data(tb[TCA_ROOT_FLAGS]))->value : 0;
  u32 delta = tb[TCA_ROOT_TIME_DELTA] ? nla_get_u32(tb[TCA_ROOT_TIME_DELTA]) : 0;
  // The time limit becomes an absolute jiffies value: with a delta of 5000 ms it lies five seconds
  // back, and walker_dump passes over actions last used before it. Zero means no limit.
  cb->args[3] = delta ? (long)(jiffies - __msecs_to_jiffies(delta)) : 0;
  u8 *mark = skb->tail;
  struct nlmsg_header *nlh = nlmsg_put(skb, netlink_cb_of(cb->skb)->port, req->seq, req->type, sizeof(struct tcamsg), 0);
  if (!nlh) goto out;
  {
    memset(nlmsg_data(nlh), 0, sizeof(struct tcamsg));
    // The count is written as 0 and its place remembered, since the number of actions is known
    // only after the walk. The real value is patched in below.
    struct nlattr *count_attr = (struct nlattr *)skb->tail;
    if (nla_put_u32(skb, TCA_ROOT_COUNT, 0)) goto trim;
    struct nlattr *nest = nla_nest_start_noflag(skb, TCA_ROOT_TAB);
    if (!nest) goto trim;
    ret = kind->walk(net, skb, cb, RTM_GETACTION, kind, nullptr);
    if (ret <= 0) goto trim;
    nla_nest_end(skb, nest);
    *(u32 *)nla_data(count_attr) = (u32)cb->args[1];
    // walker_dump sets this slot only for large dumps, so the count stays 0 without that flag.
    // Clearing it keeps one message's count out of the next.
    cb->args[1] = 0;
    nlh->len = (u32)(skb->tail - (u8 *)nlh);
    if (netlink_cb_of(cb->skb)->port) nlh->flags |= F_MULTI;
    goto out;
  }
// Nothing placed also ends here: the header is trimmed off again, and with an otherwise empty
// buffer the return value is 0.
trim:
  nlmsg_trim(skb, mark);
out:
  module_put(kind->owner);
  return (int)skb->len;
}

int act_netlink_init() {
  rtnl_register_handler(0, RTM_NEWACTION, action_request, nullptr, 0);
  rtnl_register_handler(0, RTM_DELACTION, action_request, nullptr, 0);
  // Reading is the one type with a dump handler, which serves the listing of a kind.
  rtnl_register_handler(0, RTM_GETACTION, action_request, action_dump, 0);
  return 0;
}
subsys_initcall(act_netlink_init);

// Drops the creation reference of each action, stopping at the first one that is bound. If actions
// 1 and 2 are free and 3 is bound, two are flushed and 2 is returned; if the first one met is
// bound, the message is trimmed and the result is -EPERM. Reserved indexes are passed over.
int walker_flush(struct tcf_idrinfo *idrinfo, struct skbuff *skb, const struct tc_action_kind *kind,
                 struct netlink_extended_ack *extack) {
  u8 *mark = skb->tail;
  struct nlattr *nest = nla_nest_start_noflag(skb, 0);
  if (!nest || nla_put_string(skb, TCA_ACT_KIND, kind->kind)) {
    nlmsg_trim(skb, mark);
    return -EINVAL;
  }
  int n = 0;
  mutex_lock(&idrinfo->lock);
  u32 id = 0;
  void *p;
  while ((p = idr_get_next_ul(&idrinfo->action_idr, &id))) {
    u32 next = id + 1;
    if (!IS_ERR(p)) {
      struct tc_action *a = (struct tc_action *)p;
      if (a->tcfa_bindcnt > 0) {
        if (!n) {
          mutex_unlock(&idrinfo->lock);
          nlmsg_trim(skb, mark);
          return -EPERM;
        }
        nl_set_err_msg(extack, "Unable to flush all TC actions");
        break;
      }
      // The table lock is held during the whole walk, so the action is unlinked here and freed
      // with tcf_action_destroy_unlinked; tcf_idr_release would take the same mutex again. A
      // kind's cleanup may thus run under this lock and must not take it. An action that another
      // request still references stays in the table but is counted all the same.
      if (refcount_dec_and_test(&a->tcfa_refcnt)) {
        idr_remove(&idrinfo->action_idr, id);
        tcf_action_destroy_unlinked(a);
      }
      n++;
    }
    // After index 0xFFFFFFFF next is 0, and going on would start the walk over.
    if (!next) break;
    id = next;
  }
  mutex_unlock(&idrinfo->lock);
  int err = nla_put_u32(skb, TCA_FCNT, (u32)n);
  if (err) {
    nlmsg_trim(skb, mark);
    return err;
  }
  nla_nest_end(skb, nest);
  return n;
}

// Resumes by position in the table, not by index. Take indexes 3, 7 and 9 at positions 0, 1 and 2:
// if 9 no longer fits, pos falls back to 1, args[0] becomes 2, and the next message starts with 9.
// Returns the number of actions placed, so 0 ends the listing.
int walker_dump(struct tcf_idrinfo *idrinfo, struct skbuff *skb, struct netlink_dump_cb *cb) {
  u32 s_i = (u32)cb->args[0];
  u32 flags = (u32)cb->args[2];
  unsigned long since = (unsigned long)cb->args[3];
  int placed = 0;
  mutex_lock(&idrinfo->lock);
  u32 id = 0;
  // The last position reached: entries passed over (before the resume
  // position, reserved, unused since the limit) are consumed with it.
  long pos = -1;
  void *p;
  while ((p = idr_get_next_ul(&idrinfo->action_idr, &id))) {
    u32 next = id + 1;
    pos++;
    if (pos < (long)s_i || IS_ERR(p)) goto next_entry;
    {
      struct tc_action *a = (struct tc_action *)p;
      // time_after compares by signed difference, so the test still holds when jiffies wraps
      // around.
      if (since && time_after(since, (unsigned long)a->tcfa_tm.lastuse)) goto next_entry;
      u8 *mark = skb->tail;
      struct nlattr *nest = nla_nest_start_noflag(skb, placed);
      if (!nest || tcf_action_dump_1(skb, a, 0, 0) < 0) {
        // Not consumed: the next message starts with it.
        nlmsg_trim(skb, mark);
        pos--;
        break;
      }
      nla_nest_end(skb, nest);
      placed++;
      // Without the large-dump flag a message ends after TCA_ACT_MAX_PRIO actions; with it, only
      // the room in the buffer limits the message.
      if (placed >= TCA_ACT_MAX_PRIO && !(flags & TCA_ACT_FLAG_LARGE_DUMP_ON)) break;
    }
  next_entry:
    if (!next) break;
    id = next;
  }
  mutex_unlock(&idrinfo->lock);
  // If pos is still -1, the table was empty or its first action did not fit, and the resume
  // position stays as it was.
  if (pos >= 0) cb->args[0] = pos + 1;
  if ((flags & TCA_ACT_FLAG_LARGE_DUMP_ON) && placed) cb->args[1] = placed;
  return placed;
}

}  // namespace

int tcf_generic_walker(struct tcf_idrinfo *idrinfo, struct skbuff *skb, struct netlink_dump_cb *cb, int type,
                       const struct tc_action_kind *kind, struct netlink_extended_ack *extack) {
  if (type == RTM_DELACTION) return walker_flush(idrinfo, skb, kind, extack);
  if (type == RTM_GETACTION) return walker_dump(idrinfo, skb, cb);
  pr_warn("tcf_generic_walker: unknown command %d\n", type);
  return -EINVAL;
}
