// Rule requests for tests: one add or delete handed to the rule engine's
// request handlers as a kernel socket of the initial namespace sends it.
#pragma once

#include "net/fib_rules.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "nolvo/string.h"

// One request; a negative value leaves its attribute out.
struct rule_req {
  u8 action;
  s64 priority, table, goto_target;
  const char *iifname;
  u32 flags;
  u8 tos;
  u8 dst_len;
  __be32 dst;
  s64 suppress_prefixlen;
};

static inline struct socket *rule_requester() {
  static struct socket *s;
  if (!s && sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) s = nullptr;
  return s;
}

// Hands the built request nlh in skb (consumed) to the add or delete handler
// as sent from sock (the initial namespace's requester when null): its
// result; *msg its message.
static inline int rule_request_send(int type, struct skbuff *skb, struct nlmsg_header *nlh, const char **msg,
                                    struct socket *sock = nullptr) {
  nlh->len = (u32)(skb->tail - (u8 *)nlh);
  skb->sk = (sock ? sock : rule_requester())->sk;
  struct netlink_extended_ack ext = {};
  rtnl_lock();
  int err = type == RTM_NEWRULE ? fib_nl_newrule(skb, nlh, &ext) : fib_nl_delrule(skb, nlh, &ext);
  rtnl_unlock();
  skb->sk = nullptr;
  kfree_skb(skb);
  if (msg) *msg = ext.msg;
  return err;
}

// The handler's result; *msg its message.  sock: a requester of another namespace.
static inline int rule_request(int type, u8 family, const rule_req &r, const char **msg = nullptr,
                               struct socket *sock = nullptr) {
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = family;
  frh->action = r.action;
  frh->flags = r.flags;
  frh->tos = r.tos;
  frh->dst_len = r.dst_len;
  if (r.dst_len) nla_put(skb, FRA_DST, 4, &r.dst);
  if (r.priority >= 0) nla_put_u32(skb, FRA_PRIORITY, (u32)r.priority);
  if (r.table >= 0) nla_put_u32(skb, FRA_TABLE, (u32)r.table);
  if (r.goto_target >= 0) nla_put_u32(skb, FRA_GOTO, (u32)r.goto_target);
  if (r.iifname) nla_put_string(skb, FRA_IIFNAME, r.iifname);
  if (r.suppress_prefixlen >= 0) nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, (u32)r.suppress_prefixlen);
  return rule_request_send(type, skb, nlh, msg, sock);
}
