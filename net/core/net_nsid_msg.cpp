// The namespace-id messages of routing netlink: RTM_NEWNSID gives a peer an
// id, RTM_GETNSID reads one or dumps a table, and every change goes out as
// RTM_NEWNSID or RTM_DELNSID to the namespace-id group.
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "net_ns_internal.h"

namespace {

const struct nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
    {.type = NLA_UNSPEC},  // NETNSA_NONE
    {.type = NLA_S32},     // NETNSA_NSID
    {.type = NLA_U32},     // NETNSA_PID
    {.type = NLA_U32},     // NETNSA_FD
    {.type = NLA_S32},     // NETNSA_TARGET_NSID
    {},                    // NETNSA_CURRENT_NSID: replies only
};

struct net_fill_args {
  u32 port;
  u32 seq;
  int flags;
  int cmd;
  int nsid;
  bool add_ref;
  int ref_nsid;
};

inline constexpr size_t rtnl_net_get_size(void) {
  return nlmsg_align(sizeof(struct rtnl_family_header)) + nla_total_size(sizeof(s32)) +
         nla_total_size(sizeof(s32));
}

int rtnl_net_fill(struct skbuff *skb, const struct net_fill_args *args) {
  struct nlmsg_header *nlh = nlmsg_put(skb, args->port, args->seq, args->cmd, sizeof(struct rtnl_family_header),
                                       args->flags);
  if (!nlh) return -EMSGSIZE;
  ((struct rtnl_family_header *)nlmsg_data(nlh))->family = PF_UNSPEC;
  if (nla_put_s32(skb, NETNSA_NSID, args->nsid) ||
      (args->add_ref && nla_put_s32(skb, NETNSA_CURRENT_NSID, args->ref_nsid))) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// The peer a request names by process or by namespace file (nla: the attribute used).
struct net_namespace *peer_by_attr(struct nlattr **tb, struct nlattr **nla) {
  if (tb[NETNSA_PID]) {
    *nla = tb[NETNSA_PID];
    return get_net_ns_by_pid((int)nla_get_u32(tb[NETNSA_PID]));
  }
  if (tb[NETNSA_FD]) {
    *nla = tb[NETNSA_FD];
    return get_net_ns_by_fd((int)nla_get_u32(tb[NETNSA_FD]));
  }
  *nla = nullptr;
  return nullptr;
}

int rtnl_net_newid(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  struct nlattr *tb[NETNSA_MAX + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(struct rtnl_family_header), tb, NETNSA_MAX, rtnl_net_policy, extack);
  if (err < 0) return err;
  if (!tb[NETNSA_NSID]) {
    nl_set_err_msg(extack, "nsid is missing");
    return -EINVAL;
  }
  int nsid = nla_get_s32(tb[NETNSA_NSID]);
  struct nlattr *nla;
  struct net_namespace *peer = peer_by_attr(tb, &nla);
  if (!nla) {
    nl_set_err_msg(extack, "Peer netns reference is missing");
    return -EINVAL;
  }
  if (IS_ERR(peer)) {
    nl_set_err_msg_attr(extack, nla, "Peer netns reference is invalid");
    return (int)PTR_ERR(peer);
  }
  spin_lock_bh(&net->nsid_lock);
  if (netns_id_of_locked(net, peer) >= 0) {
    spin_unlock_bh(&net->nsid_lock);
    nl_set_err_msg_attr(extack, nla, "Peer netns already has a nsid assigned");
    put_net(peer);
    return -EEXIST;
  }
  err = netns_id_alloc_locked(net, peer, nsid);
  spin_unlock_bh(&net->nsid_lock);
  if (err >= 0) {
    rtnl_net_notifyid(net, RTM_NEWNSID, err, netlink_cb_of(skb)->port, nlh, GFP_KERNEL);
    err = 0;
  } else if (err == -ENOSPC && nsid >= 0) {
    nl_set_err_msg_attr(extack, tb[NETNSA_NSID], "The specified nsid is already used");
    err = -EEXIST;
  }
  put_net(peer);
  return err;
}

int rtnl_net_valid_getid_req(struct skbuff *skb, const struct nlmsg_header *nlh, struct nlattr **tb,
                             struct netlink_extended_ack *extack) {
  if (nlmsg_len(nlh) < (int)sizeof(struct rtnl_family_header)) {
    nl_set_err_msg(extack, "Invalid header length");
    return -EINVAL;
  }
  if (!netlink_strict_get_check(skb))
    return nlmsg_parse_deprecated(nlh, sizeof(struct rtnl_family_header), tb, NETNSA_MAX, rtnl_net_policy, extack);
  int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct rtnl_family_header), tb, NETNSA_MAX, rtnl_net_policy,
                                          extack);
  if (err) return err;
  for (int i = 0; i <= NETNSA_MAX; i++) {
    if (!tb[i]) continue;
    switch (i) {
      case NETNSA_PID:
      case NETNSA_FD:
      case NETNSA_NSID:
      case NETNSA_TARGET_NSID:
        break;
      default:
        nl_set_err_msg(extack, "Unsupported attribute in peer netns getid request");
        return -EINVAL;
    }
  }
  return 0;
}

int rtnl_net_getid(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  struct nlattr *tb[NETNSA_MAX + 1];
  struct net_fill_args args = {
      .port = netlink_cb_of(skb)->port, .seq = nlh->seq, .flags = 0, .cmd = RTM_NEWNSID,
      .nsid = -1, .add_ref = false, .ref_nsid = -1,
  };
  int err = rtnl_net_valid_getid_req(skb, nlh, tb, extack);
  if (err < 0) return err;
  struct nlattr *nla;
  struct net_namespace *peer = peer_by_attr(tb, &nla);
  if (!nla && tb[NETNSA_NSID]) {
    nla = tb[NETNSA_NSID];
    peer = net_ns_lookup_by_id(net, nla_get_s32(nla));
    if (!peer) peer = (struct net_namespace *)ERR_PTR(-ENOENT);
  }
  if (!nla) {
    nl_set_err_msg(extack, "Peer netns reference is missing");
    return -EINVAL;
  }
  if (IS_ERR(peer)) {
    nl_set_err_msg_attr(extack, nla, "Peer netns reference is invalid");
    return (int)PTR_ERR(peer);
  }
  struct net_namespace *target = net;
  struct skbuff *msg;
  if (tb[NETNSA_TARGET_NSID]) {
    target = rtnl_get_net_ns_capable(netlink_cb_of(skb)->sk, nla_get_s32(tb[NETNSA_TARGET_NSID]));
    if (IS_ERR(target)) {
      nl_set_err_msg_attr(extack, tb[NETNSA_TARGET_NSID], "Target netns reference is invalid");
      err = (int)PTR_ERR(target);
      target = net;
      goto out;
    }
    args.add_ref = true;
    args.ref_nsid = peernet2id(net, peer);
  }
  msg = nlmsg_new(rtnl_net_get_size(), GFP_KERNEL);
  if (!msg) {
    err = -ENOMEM;
    goto out;
  }
  args.nsid = peernet2id(target, peer);
  err = rtnl_net_fill(msg, &args);
  if (err < 0) {
    nlmsg_free(msg);
    goto out;
  }
  err = rtnl_unicast(msg, net, netlink_cb_of(skb)->port);
out:
  if (args.add_ref) put_net(target);
  put_net(peer);
  return err;
}

struct rtnl_net_dump_state {
  struct net_namespace *tgt_net;
  struct net_namespace *ref_net;
  struct skbuff *skb;
  struct net_fill_args args;
  int idx;
  int s_idx;
};

int rtnl_net_dumpid_one(int id, void *peer, void *data) {
  struct rtnl_net_dump_state *st = (struct rtnl_net_dump_state *)data;
  if (st->idx >= st->s_idx) {
    st->args.nsid = id;
    if (st->args.add_ref) st->args.ref_nsid = netns_id_of_locked(st->ref_net, (struct net_namespace *)peer);
    int ret = rtnl_net_fill(st->skb, &st->args);
    if (ret < 0) return ret;
  }
  st->idx++;
  return 0;
}

int rtnl_valid_dump_net_req(const struct nlmsg_header *nlh, struct sock *sk, struct rtnl_net_dump_state *st,
                            struct netlink_dump_cb *cb) {
  struct netlink_extended_ack *extack = cb->extack;
  struct nlattr *tb[NETNSA_MAX + 1];
  int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct rtnl_family_header), tb, NETNSA_MAX, rtnl_net_policy,
                                          extack);
  if (err < 0) return err;
  for (int i = 0; i <= NETNSA_MAX; i++) {
    if (!tb[i]) continue;
    if (i != NETNSA_TARGET_NSID) {
      nl_set_err_msg_attr(extack, tb[i], "Unsupported attribute in dump request");
      return -EINVAL;
    }
    struct net_namespace *net = rtnl_get_net_ns_capable(sk, nla_get_s32(tb[i]));
    if (IS_ERR(net)) {
      nl_set_err_msg_attr(extack, tb[i], "Invalid target network namespace id");
      return (int)PTR_ERR(net);
    }
    st->args.add_ref = true;
    st->ref_net = sock_net(sk);
    st->tgt_net = net;
  }
  return 0;
}

int rtnl_net_dumpid(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct rtnl_net_dump_state st = {
      .tgt_net = sock_net(skb->sk),
      .ref_net = nullptr,
      .skb = skb,
      .args = {.port = netlink_cb_of(cb->skb)->port, .seq = cb->nlh->seq, .flags = NLM_F_MULTI, .cmd = RTM_NEWNSID,
               .nsid = -1, .add_ref = false, .ref_nsid = -1},
      .idx = 0,
      .s_idx = (int)cb->args[0],
  };
  int err = 0;
  if (cb->strict_check) err = rtnl_valid_dump_net_req(cb->nlh, skb->sk, &st, cb);
  if (err >= 0) {
    spin_lock_bh(&st.tgt_net->nsid_lock);
    idr_for_each(&st.tgt_net->netns_ids, rtnl_net_dumpid_one, &st);
    spin_unlock_bh(&st.tgt_net->nsid_lock);
    cb->args[0] = st.idx;
  }
  if (st.args.add_ref) put_net(st.tgt_net);
  return err < 0 ? err : (int)skb->len;
}

} // namespace

void rtnl_net_notifyid(struct net_namespace *net, int cmd, int id, u32 portid, const struct nlmsg_header *nlh,
                       gfp_t gfp) {
  struct net_fill_args args = {
      .port = portid, .seq = nlh ? nlh->seq : 0, .flags = 0, .cmd = cmd, .nsid = id, .add_ref = false, .ref_nsid = -1,
  };
  int err = -ENOMEM;
  struct skbuff *msg = nlmsg_new(rtnl_net_get_size(), gfp);
  if (msg) {
    err = rtnl_net_fill(msg, &args);
    if (err >= 0) {
      rtnl_notify(msg, net, portid, RTNLGRP_NSID, nlh, gfp);
      return;
    }
    nlmsg_free(msg);
  }
  rtnl_set_sk_err(net, RTNLGRP_NSID, err);
}

void netns_ids_setup(void) {
  rtnl_register_handler(PF_UNSPEC, RTM_NEWNSID, rtnl_net_newid, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
  rtnl_register_handler(PF_UNSPEC, RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid, RTNL_FLAG_DOIT_UNLOCKED);
}
