// IPv4 addresses over routing netlink: the new, delete and dump requests,
// the address notifications to the IPv4 address group, the netconf
// messages that report a few per-device settings, and the IPv4 block of
// link messages.
#include "net/igmp.h"
#include "devinet_internal.h"
#include "fib_kernel_routes.h"
#include "route_internal.h"
#include "net/net_namespace.h"
#include "net/netdev_addr_dump.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

// Joins or leaves the group of an address's address field on its device, on the auto-join socket.
int address_multicast_autojoin(struct sock *sk, bool join, struct in_address *ifa) {
  // The interface is chosen by its index, so the field before it stays zero.
  struct mc_join_request req = {ifa->ifa_address, 0, ifa->ifa_dev->dev->ifindex};
  // Joining and leaving change the membership list of the sock, so its lock is held around the
  // call.
  lock_sock(sk);
  int err = join ? ip_mc_join_group(sk, &req) : ip_mc_leave_group(sk, &req);
  release_sock(sk);
  return err;
}

} // namespace

namespace {

constexpr int RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_NEWNETCONF = 80, RTM_DELNETCONF = 81;
constexpr unsigned int RTNLGRP_IPV4_IFADDR = 5, RTNLGRP_IPV4_NETCONF = 24;
// These numbers are shared with user space and cannot be changed. IFA_MAX sizes the policy and the
// parse tables, so it has to grow with the highest attribute handled.
enum : int {
  IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_LABEL = 3, IFA_BROADCAST = 4, IFA_CACHEINFO = 6, IFA_FLAGS = 8,
  IFA_RT_PRIORITY = 9, IFA_TARGET_NETNSID = 10, IFA_MAX = 10,
};
enum : int {
  NETCONFA_IFINDEX = 1, NETCONFA_FORWARDING = 2, NETCONFA_RP_FILTER = 3, NETCONFA_MC_FORWARDING = 4,
  NETCONFA_PROXY_NEIGH = 5, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN = 6, NETCONFA_BC_FORWARDING = 8, NETCONFA_MAX = 8,
};

// The fixed part ahead of the attributes of an address message: four single bytes and a 32-bit
// index, 8 bytes without padding.
struct address_header {
  u8 family, prefixlen, flags, scope;
  u32 index;
};
static_assert(sizeof(address_header) == 8, "wire format");

// Lifetimes are in seconds and preferred comes first, the reverse of the argument order of
// set_address_lifetime.
struct address_cacheinfo {
  u32 preferred, valid, cstamp, tstamp;
};
static_assert(sizeof(address_cacheinfo) == 16, "wire format");

struct address_policy_table {
  struct nla_policy p[IFA_MAX + 1];
  constexpr address_policy_table() : p{} {
    p[IFA_ADDRESS].type = NLA_U32;
    p[IFA_LOCAL].type = NLA_U32;
    p[IFA_LABEL].type = NLA_STRING;
    // 15 characters leave room for the final zero in the 16-byte label.
    p[IFA_LABEL].len = 15;
    p[IFA_BROADCAST].type = NLA_U32;
    // With no type given, len is the least payload accepted, so copying the whole struct in
    // request_to_address stays inside the attribute.
    p[IFA_CACHEINFO].len = sizeof(address_cacheinfo);
    p[IFA_FLAGS].type = NLA_U32;
    p[IFA_RT_PRIORITY].type = NLA_U32;
    p[IFA_TARGET_NETNSID].type = NLA_S32;
  }
};
constexpr address_policy_table address_policy;

struct netconf_policy_table {
  struct nla_policy p[NETCONFA_MAX + 1];
  constexpr netconf_policy_table() : p{} {
    constexpr int sized[] = {NETCONFA_IFINDEX, NETCONFA_FORWARDING, NETCONFA_RP_FILTER, NETCONFA_PROXY_NEIGH,
                             NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN};
    // As above, 4 is a minimum length, which lets the index be read with nla_get_s32 without a
    // further check.
    for (int i : sized) p[i].len = 4;
  }
};
constexpr netconf_policy_table netconf_policy;

u32 cstamp_delta(unsigned long stamp) { return (u32)(stamp + 30000u); }

int put_cacheinfo(struct skbuff *skb, unsigned long cstamp, unsigned long tstamp, u32 preferred, u32 valid) {
  struct address_cacheinfo ci = {preferred, valid, cstamp_delta(cstamp), cstamp_delta(tstamp)};
  return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

} // namespace

// Adds one complete message to skb or none: when room runs out, the part already written is
// cancelled and -EMSGSIZE returned, so a dump can send what it has and go on later. A negative
// netnsid leaves out the namespace attribute.
int fill_address_message(struct skbuff *skb, const struct in_address *ifa, u32 portid, u32 seq, int event,
                         unsigned int flags, int netnsid) {
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, event, sizeof(address_header), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *h = (address_header *)nlmsg_data(nlh);
  h->family = 2;
  h->prefixlen = ifa->ifa_prefixlen;
  // The header has 8 bits for flags, so higher ones are lost here; IFA_FLAGS below carries all 32.
  h->flags = (u8)ifa->ifa_flags;
  h->scope = ifa->ifa_scope;
  h->index = (u32)ifa->ifa_dev->dev->ifindex;
  if (netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, netnsid)) goto nla_put_failure;
  {
    u32 preferred = INFINITY_LIFE_TIME, valid = INFINITY_LIFE_TIME;
    if (!(ifa->ifa_flags & IFA_F_PERMANENT)) {
      preferred = ifa->ifa_preferred_lft;
      valid = ifa->ifa_valid_lft;
      // Reports what is left, not what was set. With preferred 1800 and valid 3600, 600 seconds
      // after the stamp give 1200 and 3000; after 2000 seconds they are 0 and 1600. The comparison
      // before each subtraction keeps it from wrapping below zero.
      if (preferred != INFINITY_LIFE_TIME) {
        long tval = (long)(jiffies - ifa->ifa_tstamp) / HZ;
        preferred = preferred > (u32)tval ? preferred - (u32)tval : 0;
        if (valid != INFINITY_LIFE_TIME) valid = valid > (u32)tval ? valid - (u32)tval : 0;
      }
    }
    if ((ifa->ifa_address && nla_put(skb, IFA_ADDRESS, 4, &ifa->ifa_address)) ||
        (ifa->ifa_local && nla_put(skb, IFA_LOCAL, 4, &ifa->ifa_local)) ||
        (ifa->ifa_broadcast && nla_put(skb, IFA_BROADCAST, 4, &ifa->ifa_broadcast)) ||
        (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
        nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) ||
        (ifa->ifa_rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->ifa_rt_priority)) ||
        put_cacheinfo(skb, ifa->ifa_cstamp, ifa->ifa_tstamp, preferred, valid))
      goto nla_put_failure;
  }
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void notify_address(int event, struct in_address *ifa, struct nlmsghdr *nlh, u32 portid) {
  // The sequence number of the request is repeated, so the requester can recognise its own change.
  // Changes made by the kernel carry 0.
  const auto *req = (const struct nlmsg_header *)nlh;
  struct net_namespace *net = dev_net(ifa->ifa_dev->dev);
  u32 seq = req ? req->seq : 0;
  // The largest message from this call fills this exactly: 8 for the header, 5 x 8 for the
  // four-byte attributes, 20 for a full label and 20 for the cache info. Another attribute needs a
  // larger size.
  struct skbuff *skb = nlmsg_new(88, GFP_KERNEL);
  int err = -ENOBUFS;
  if (!skb) goto errout;
  err = fill_address_message(skb, ifa, portid, seq, event, 0, -1);
  if (err < 0) {
    // Lack of room here means that the size above no longer matches what fill_address_message
    // writes, hence the warning.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    goto errout;
  }
  rtnl_notify(skb, net, portid, RTNLGRP_IPV4_IFADDR, req, GFP_KERNEL);
  return;
errout:
  // No message could be sent, so the group's listeners get the error on their sockets and can tell
  // that they missed a change.
  rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}

namespace {

// The in_address a new-address request describes, or an error pointer.
struct in_address *request_to_address(struct net_namespace *net, struct nlmsg_header *nlh, u32 *valid_lft,
                                      u32 *prefered_lft, struct netlink_extended_ack *extack) {
  struct nlattr *tb[IFA_MAX + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(address_header), tb, IFA_MAX, address_policy.p, extack);
  if (err < 0) return (struct in_address *)ERR_PTR(err);
  const auto *h = (const address_header *)nlmsg_data(nlh);
  // The local address is the one attribute that a request must carry; the others have defaults
  // below.
  if (h->prefixlen > 32 || !tb[IFA_LOCAL]) return (struct in_address *)ERR_PTR(-EINVAL);
  struct net_device *dev = __dev_get_by_index(net, (int)h->index);
  if (!dev) return (struct in_address *)ERR_PTR(-ENODEV);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return (struct in_address *)ERR_PTR(-ENOBUFS);
  struct in_address *ifa = inet_alloc_address(in_dev);
  if (!ifa) return (struct in_address *)ERR_PTR(-ENOBUFS);
  // Every setting now counts as chosen, so the "default" block no longer changes it.
  in_dev->cnf.state = 0xffffffffu;
  arp_parms_mark_all_set(in_dev->arp_parms);
  // Without a separate address the local one serves for both. They differ on point-to-point links,
  // where IFA_ADDRESS names the peer.
  if (!tb[IFA_ADDRESS]) tb[IFA_ADDRESS] = tb[IFA_LOCAL];
  ifa->ifa_prefixlen = h->prefixlen;
  ifa->ifa_mask = inet_make_mask(h->prefixlen);
  // The attribute wins over the header byte, as flags above bit 7 fit nowhere else.
  ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : h->flags;
  ifa->ifa_scope = h->scope;
  ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
  ifa->ifa_address = nla_get_u32(tb[IFA_ADDRESS]);
  if (tb[IFA_BROADCAST]) ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
  if (tb[IFA_LABEL]) nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], 16);
  else memcpy(ifa->ifa_label, dev->name, 16);
  ifa->ifa_label[15] = 0;
  if (tb[IFA_RT_PRIORITY]) ifa->ifa_rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
  if (tb[IFA_CACHEINFO]) {
    struct address_cacheinfo ci;
    memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
    // A valid lifetime of 0 would be over at once, and an address cannot be preferred for longer
    // than it is valid: preferred 600 with valid 300 is refused. The address was not listed yet,
    // so it is freed without a grace period and the record's reference is returned by hand.
    if (!ci.valid || ci.preferred > ci.valid) {
      ifa->ifa_dev = nullptr;
      kfree(ifa);
      in_dev_put(in_dev);
      return (struct in_address *)ERR_PTR(-EINVAL);
    }
    *valid_lft = ci.valid;
    *prefered_lft = ci.preferred;
  } else {
    *valid_lft = *prefered_lft = INFINITY_LIFE_TIME;
  }
  return ifa;
}

// For an address that was not inserted: no reader can have seen it, so no grace period is needed.
// Once insert_address has been called this must not be used. The record pointer is read before the
// memory goes.
void free_new_address(struct in_address *ifa) {
  struct in_device *in_dev = ifa->ifa_dev;
  kfree(ifa);
  if (in_dev) in_dev_put(in_dev);
}

// Two addresses are the same if mask, subnet and local address agree, the test by which
// insert_address reports -EEXIST. Label, flags and metric play no part.
struct in_address *find_matching_address(const struct in_address *ifa) {
  for (struct in_address *ifa1 = ifa->ifa_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
    if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
        ifa1->ifa_local == ifa->ifa_local)
      return ifa1;
  }
  return nullptr;
}

// Builds a candidate from the request and then either inserts it or, if the address exists, uses
// it just as a carrier of the new metric. Replacing changes metric and lifetimes of the listed
// address; its label, scope and flags other than the lifetime ones stay.
int address_new_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;
  ASSERT_RTNL();
  struct in_address *ifa = request_to_address(net, nlh, &valid_lft, &prefered_lft, extack);
  if (IS_ERR(ifa)) return (int)PTR_ERR(ifa);
  u32 portid = netlink_cb_of(skb)->port;
  struct in_address *existing = find_matching_address(ifa);
  if (!existing) {
    set_address_lifetime(ifa, valid_lft, prefered_lft);
    // The group is joined before the insert, so a failed join means that the address does not
    // appear at all and can be freed directly.
    if (ifa->ifa_flags & IFA_F_MCAUTOJOIN) {
      int err = address_multicast_autojoin(igmp_autojoin_socket(net), true, ifa);
      if (err < 0) {
        free_new_address(ifa);
        return err;
      }
    }
    // From here insert_address owns ifa and frees it on failure.
    return insert_address(ifa, (struct nlmsghdr *)nlh, portid, extack);
  }
  // Saved first, because the candidate is freed in the next step.
  u32 new_metric = ifa->ifa_rt_priority;
  free_new_address(ifa);
  // An existing address may be changed if the request asks to replace and does not also ask for
  // exclusive creation.
  if ((nlh->flags & NLM_F_EXCL) || !(nlh->flags & NLM_F_REPLACE)) return -EEXIST;
  ifa = existing;
  if (ifa->ifa_rt_priority != new_metric) {
    // The route is changed while ifa still carries the old metric; the field follows afterwards.
    fib_prefix_route_set_metric(ifa, new_metric);
    ifa->ifa_rt_priority = new_metric;
  }
  set_address_lifetime(ifa, valid_lft, prefered_lft);
  // The worker may be sleeping towards the old deadline, so it is run again to work out the new
  // one.
  address_lifetime_requeue();
  notify_address(RTM_NEWADDR, ifa, (struct nlmsghdr *)nlh, portid);
  return 0;
}

int address_delete_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  ASSERT_RTNL();
  if (nlh->len < nlmsg_msg_size(sizeof(address_header))) {
    nl_set_err_msg(extack, "Invalid header length");
    return -EINVAL;
  }
  struct nlattr *tb[IFA_MAX + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(address_header), tb, IFA_MAX, address_policy.p, extack);
  if (err < 0) return err;
  const auto *h = (const address_header *)nlmsg_data(nlh);
  struct in_device *in_dev = inetdev_by_index(net, (int)h->index);
  if (!in_dev) return -ENODEV;
  // Removes the first address that passes the tests for the attributes given; an absent attribute
  // is not tested, so a request with none of the three takes the head of the list. IFA_ADDRESS is
  // compared as a prefix: with length 24, host .9 also selects .5 of that subnet, unless IFA_LOCAL
  // narrows it.
  for (struct in_address **ifap = &in_dev->ifa_list, *ifa; (ifa = *ifap); ifap = &ifa->ifa_next) {
    if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL])) continue;
    if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label)) continue;
    if (tb[IFA_ADDRESS] &&
        (h->prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
      continue;
    // The group is left before the delete, which hands ifa over to be freed. A failure to leave
    // does not keep the address.
    if (ipv4_is_multicast(ifa->ifa_address)) address_multicast_autojoin(igmp_autojoin_socket(net), false, ifa);
    delete_address(in_dev, ifap, 1, (struct nlmsghdr *)nlh, netlink_cb_of(skb)->port);
    return 0;
  }
  return -EADDRNOTAVAIL;
}

// The addresses of one device from position s_ip: 0, or the error of the message that did not fit.
int dump_device_addresses(struct skbuff *skb, struct netlink_dump_cb *cb, struct in_device *in_dev, long s_ip,
                          long *ip_out, unsigned int flags, int netnsid) {
  // Counts list positions, skipped ones included, so the value handed back on a full buffer is
  // where the next call resumes.
  long ip = 0;
  for (struct in_address *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, ip++) {
    if (ip < s_ip) continue;
    // The message will start at the present tail; the pointer is kept so that a flag can be added
    // to its header afterwards.
    u8 *mark = skb->tail;
    int err = fill_address_message(skb, ifa, netlink_cb_of(cb->skb)->port, cb->nlh->seq, RTM_NEWADDR, flags, netnsid);
    if (err < 0) {
      *ip_out = ip;
      return err;
    }
    // A message made after the lists changed is marked interrupted.
    if (cb->prev_seq && cb->seq != cb->prev_seq) ((struct nlmsg_header *)mark)->flags |= NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
  }
  *ip_out = 0;
  return 0;
}

// Called again and again until it returns 0; a positive length means that there is data to send,
// and the progress is kept in cb->args. Without strict checking the request's header is ignored,
// and the dump covers all devices of the sock's own namespace.
int address_dump_request(struct skbuff *skb, struct netlink_dump_cb *cb) {
  const struct nlmsg_header *nlh = cb->nlh;
  struct net_namespace *net = sock_net(skb->sk), *tgt = net;
  struct netlink_extended_ack *extack = cb->extack;
  int netnsid = -1, ifindex = 0;
  unsigned int flags = NLM_F_MULTI;
  if (cb->strict_check) {
    if (nlh->len < nlmsg_msg_size(sizeof(address_header))) {
      nl_set_err_msg(extack, "ipv4: Invalid header for address dump request");
      return -EINVAL;
    }
    const auto *h = (const address_header *)nlmsg_data(nlh);
    // The device index is the one header field that works as a filter. Others are refused, so a
    // caller does not take an unfiltered dump for a filtered one.
    if (h->prefixlen || h->flags || h->scope) {
      nl_set_err_msg(extack, "ipv4: Invalid values in header for address dump request");
      return -EINVAL;
    }
    ifindex = (int)h->index;
    if (ifindex) flags |= NLM_F_DUMP_FILTERED;
    struct nlattr *tb[IFA_MAX + 1];
    int err = nlmsg_parse_deprecated_strict(nlh, sizeof(address_header), tb, IFA_MAX, address_policy.p, extack);
    if (err < 0) return err;
    for (int i = 0; i <= IFA_MAX; i++) {
      if (!tb[i]) continue;
      // The accepted attribute has the highest index, so any other is refused before a reference
      // on tgt is taken, and this return has none to drop.
      if (i != IFA_TARGET_NETNSID) {
        nl_set_err_msg(extack, "ipv4: Unsupported attribute in dump request");
        return -EINVAL;
      }
      netnsid = nla_get_s32(tb[i]);
      // The requester must have rights in the namespace it names. tgt now comes with a reference,
      // which is put at the end of the function.
      tgt = rtnl_get_net_ns_capable(netlink_cb_of(cb->skb)->sk, netnsid);
      if (IS_ERR(tgt)) {
        nl_set_err_msg(extack, "ipv4: Invalid target network namespace id");
        return (int)PTR_ERR(tgt);
      }
    }
    if (ifindex) cb->answer_flags = NLM_F_DUMP_FILTERED;
  }
  int err = 0;
  if (ifindex) {
    // args[0] marks the one device's addresses as all sent.
    struct net_device *dev = __dev_get_by_index(tgt, ifindex);
    if (!dev) {
      err = -ENODEV;
    } else if (cb->args[0]) {
      err = 0;
    } else if (struct in_device *in_dev = __in_dev_get_rtnl(dev)) {
      long ip;
      err = dump_device_addresses(skb, cb, in_dev, cb->args[2], &ip, flags, netnsid);
      cb->args[2] = ip;
      if (!err) cb->args[0] = 1;
      // A full buffer is no failure if something was written: the length is returned, and the next
      // call goes on from args[2].
      if (err < 0 && skb->len) err = (int)skb->len;
      if (!err) err = (int)skb->len;
    }
  } else {
    // The sequence joins the counter of address changes with that of the device list, so a change
    // to either between two calls can mark the dump as interrupted.
    err = netdev_addr_dump_walk(
        skb, cb, tgt, [&] { return (u32)atomic_read(&ipv4_route_net_of(tgt)->dev_addr_genid) ^ tgt->dev_base_seq; },
        [&](struct net_device *dev, long skip, long *pos) {
          struct in_device *in_dev = __in_dev_get_rtnl(dev);
          return in_dev ? dump_device_addresses(skb, cb, in_dev, skip, pos, flags, netnsid) : 0;
        });
  }
  if (netnsid >= 0) put_net(tgt);
  return err;
}

// ---- netconf ---------------------------------------------------------------------------------------------------

int netconf_size(int type) {
  // Header plus index attribute, then 8 bytes for each setting asked for: one setting gives 4 + 8
  // + 8 = 20, and type -1 gives 12 + 6 x 8 = 60. It must keep step with the table in
  // fill_netconf_message.
  int size = nlmsg_align(4) + nla_total_size(4);
  bool all = type == -1;
  if (all || type == NETCONFA_FORWARDING) size += nla_total_size(4);
  if (all || type == NETCONFA_RP_FILTER) size += nla_total_size(4);
  if (all || type == NETCONFA_MC_FORWARDING) size += nla_total_size(4);
  if (all || type == NETCONFA_BC_FORWARDING) size += nla_total_size(4);
  if (all || type == NETCONFA_PROXY_NEIGH) size += nla_total_size(4);
  if (all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) size += nla_total_size(4);
  return size;
}

} // namespace

int fill_netconf_message(struct skbuff *skb, int ifindex, const struct ipv4_device_settings *devconf, u32 portid,
                         u32 seq, int event, unsigned int flags, int type) {
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, event, 4, (int)flags);
  if (!nlh) return -EMSGSIZE;
  // Just the first byte is used, for the family. The padding is cleared so that no old buffer
  // contents reach user space.
  memset(nlmsg_data(nlh), 0, 4);
  *(u8 *)nlmsg_data(nlh) = 2;
  bool all = type == -1;
  if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex)) goto nla_put_failure;
  // A null devconf gives a message with the index alone.
  if (devconf) {
    const struct {
      int attr;
      unsigned int setting;
    } values[] = {
        {NETCONFA_FORWARDING, DEVCONF_FORWARDING},           {NETCONFA_RP_FILTER, DEVCONF_RP_FILTER},
        {NETCONFA_MC_FORWARDING, DEVCONF_MC_FORWARDING},     {NETCONFA_BC_FORWARDING, DEVCONF_BC_FORWARDING},
        {NETCONFA_PROXY_NEIGH, DEVCONF_PROXY_ARP},
        {NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN},
    };
    // Type -1 writes all of the table, another type the one matching entry; a type that is not
    // listed adds nothing and is no error.
    for (auto &v : values)
      if ((all || type == v.attr) && nla_put_s32(skb, v.attr, ipv4_setting(devconf, v.setting)))
        goto nla_put_failure;
  }
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// Sends one changed setting, or all with type -1, to the netconf group. Port and sequence are 0,
// as this answers no request. If the message cannot be made, the listeners get the error instead.
void notify_netconf(struct net_namespace *net, int event, int type, int ifindex,
                    const struct ipv4_device_settings *devconf) {
  struct skbuff *skb = nlmsg_new((size_t)netconf_size(type), GFP_KERNEL);
  int err = -ENOBUFS;
  if (!skb) goto errout;
  err = fill_netconf_message(skb, ifindex, devconf, 0, 0, event, 0, type);
  if (err < 0) {
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    goto errout;
  }
  rtnl_notify(skb, net, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_KERNEL);
  return;
errout:
  rtnl_set_sk_err(net, RTNLGRP_IPV4_NETCONF, err);
}

namespace {

int netconf_get_request(struct skbuff *in_skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(in_skb->sk);
  struct nlattr *tb[NETCONFA_MAX + 1];
  if (nlh->len < nlmsg_msg_size(1)) {
    nl_set_err_msg(extack, "ipv4: Invalid header for netconf get request");
    return -EINVAL;
  }
  int err;
  // Older callers may send further attributes, which are ignored; a strict caller has them
  // refused.
  if (!netlink_strict_get_check(in_skb)) {
    err = nlmsg_parse_deprecated(nlh, 1, tb, NETCONFA_MAX, netconf_policy.p, extack);
    if (err) return err;
  } else {
    err = nlmsg_parse_deprecated_strict(nlh, 1, tb, NETCONFA_MAX, netconf_policy.p, extack);
    if (err) return err;
    for (int i = 0; i <= NETCONFA_MAX; i++) {
      if (tb[i] && i != NETCONFA_IFINDEX) {
        nl_set_err_msg(extack, "ipv4: Unsupported attribute in netconf get request");
        return -EINVAL;
      }
    }
  }
  if (!tb[NETCONFA_IFINDEX]) return -EINVAL;
  int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
  const struct ipv4_device_settings *devconf;
  // Two negative indexes stand for blocks that belong to no device: -1 for the namespace-wide
  // settings, -2 for the defaults that new devices copy.
  if (ifindex == -1) {
    devconf = devconf_all(net);
  } else if (ifindex == -2) {
    devconf = &inet_net_defaults(net)->devconf_dflt;
  } else {
    struct net_device *dev = __dev_get_by_index(net, ifindex);
    struct in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
    if (!in_dev) return -EINVAL;
    devconf = &in_dev->cnf;
  }
  // The reply carries all settings, so it is sized and filled with type -1.
  struct skbuff *skb = nlmsg_new((size_t)netconf_size(-1), GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  err = fill_netconf_message(skb, ifindex, devconf, netlink_cb_of(in_skb)->port, nlh->seq, RTM_NEWNETCONF, 0, -1);
  if (err < 0) {
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, net, netlink_cb_of(in_skb)->port);
}

int netconf_dump_request(struct skbuff *skb, struct netlink_dump_cb *cb) {
  const struct nlmsg_header *nlh = cb->nlh;
  struct net_namespace *net = sock_net(skb->sk);
  if (cb->strict_check) {
    if (nlh->len < nlmsg_msg_size(1)) {
      nl_set_err_msg(cb->extack, "ipv4: Invalid header for netconf dump request");
      return -EINVAL;
    }
    // The payload must be the padded header and nothing else, since this dump takes no filters.
    if (nlmsg_len(nlh) != 4) {
      nl_set_err_msg(cb->extack, "ipv4: Invalid data after header in netconf dump request");
      return -EINVAL;
    }
  }
  // args[0] is the hash bucket to go on with and args[1] the position in it, both 0 on the first
  // call.
  long s_h = cb->args[0], s_idx = cb->args[1], h, idx = 0;
  u32 port = netlink_cb_of(cb->skb)->port;
  // s_idx applies to the bucket where the last call stopped; clearing it makes later buckets start
  // from their first device.
  for (h = s_h; h < (long)NETDEV_HASH_ENTRIES; h++, s_idx = 0) {
    idx = 0;
    cb->seq = (u32)atomic_read(&ipv4_route_net_of(net)->dev_addr_genid) ^ net->dev_base_seq;
    struct net_device *dev;
    hlist_for_each_entry(dev, &net->index_hash[h], index_link) {
      if (idx < s_idx) goto cont;
      if (struct in_device *in_dev = __in_dev_get_rtnl(dev)) {
        u8 *mark = skb->tail;
        if (fill_netconf_message(skb, dev->ifindex, &in_dev->cnf, port, nlh->seq, RTM_NEWNETCONF, NLM_F_MULTI, -1) <
            0)
          goto done;
        if (cb->prev_seq && cb->seq != cb->prev_seq) ((struct nlmsg_header *)mark)->flags |= NLM_F_DUMP_INTR;
        cb->prev_seq = cb->seq;
      }
    cont:
      // Devices without an IPv4 record are counted too, so the position does not depend on which
      // of them have one.
      idx++;
    }
  }
  // Past the buckets, h goes on as a step counter: one step for the namespace-wide block, the next
  // for the defaults. A step that does not fit leaves h alone and is tried again on the next call.
  if (h == NETDEV_HASH_ENTRIES) {
    if (fill_netconf_message(skb, -1, devconf_all(net), port, nlh->seq, RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
      goto done;
    h++;
  }
  if (h == NETDEV_HASH_ENTRIES + 1) {
    if (fill_netconf_message(skb, -2, &inet_net_defaults(net)->devconf_dflt, port, nlh->seq, RTM_NEWNETCONF,
                             NLM_F_MULTI, -1) < 0)
      goto done;
    h++;
  }
done:
  cb->args[0] = h;
  cb->args[1] = idx;
  // Once both steps are done, a further call writes nothing and returns 0, which ends the dump.
  return (int)skb->len;
}

// ---- the IPv4 block of link messages ---------------------------------------------------------------------------

int ipv4_link_af_fill(struct skbuff *skb, const struct net_device *dev, u32 ext_filter_mask) {
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  // Tells the link code that there is no IPv4 block for this device, as opposed to the lack of
  // room reported below.
  if (!in_dev) return -ENODATA;
  struct nlattr *nla = nla_reserve(skb, 1, IPV4_DEVCONF_MAX * 4);
  if (!nla) return -EMSGSIZE;
  // The settings go out as one array in a single attribute; ipv4_link_af_size must announce the
  // same number of bytes.
  memcpy(nla_data(nla), in_dev->cnf.data, IPV4_DEVCONF_MAX * 4);
  return 0;
}

size_t ipv4_link_af_size(const struct net_device *dev, u32 ext_filter_mask) {
  return __in_dev_get_rtnl(dev) ? (size_t)nla_total_size(IPV4_DEVCONF_MAX * 4) : 0;
}

int ipv4_link_af_validate(const struct net_device *dev, const struct nlattr *nla) {
  // A null dev passes, so the attributes can be checked before there is a device.
  if (dev && !__in_dev_get_rtnl(dev)) return -EAFNOSUPPORT;
  struct nlattr *tb[2];
  static const struct nla_policy policy[2] = {{}, {NLA_NESTED, 0, 0, {}}};
  int err = nla_parse_nested_deprecated(tb, 1, nla, policy, nullptr);
  if (err < 0) return err;
  if (tb[1]) {
    const struct nlattr *a;
    int rem = nla_len(tb[1]);
    for (a = (const struct nlattr *)nla_data(tb[1]); nla_ok(a, rem); a = nla_next(a, &rem)) {
      int cfgid = nla_type(a);
      // A value needs 4 bytes and a setting number from 1 to IPV4_DEVCONF_MAX. ipv4_link_af_set
      // writes without repeating these tests, so this has to run first.
      if (nla_len(a) < 4 || cfgid <= 0 || cfgid > (int)IPV4_DEVCONF_MAX) return -EINVAL;
    }
  }
  return 0;
}

// Expects attributes that ipv4_link_af_validate has accepted: the nest is parsed without a policy,
// and type and value of each entry are used as they come.
int ipv4_link_af_set(struct net_device *dev, const struct nlattr *nla) {
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return -EAFNOSUPPORT;
  struct nlattr *tb[2];
  int err = nla_parse_nested_deprecated(tb, 1, nla, nullptr, nullptr);
  if (err < 0) return -EINVAL;
  if (tb[1]) {
    const struct nlattr *a;
    int rem = nla_len(tb[1]);
    for (a = (const struct nlattr *)nla_data(tb[1]); nla_ok(a, rem); a = nla_next(a, &rem))
      ipv4_setting_set(&in_dev->cnf, (unsigned int)nla_type(a), (int)nla_get_u32(a));
  }
  return 0;
}

struct rtnl_af_kind inet_af_ops = {
    .list = {}, .family = 2, .fill_link_af = ipv4_link_af_fill, .get_link_af_size = ipv4_link_af_size,
    .validate_link_af = ipv4_link_af_validate, .set_link_af = ipv4_link_af_set, .fill_stats_af = nullptr,
    .get_stats_af_size = nullptr,
};

int __init devinet_netlink_init(void) {
  rtnl_af_register(&inet_af_ops);
  rtnl_register_handler(2, RTM_NEWADDR, address_new_request, nullptr, 0);
  rtnl_register_handler(2, RTM_DELADDR, address_delete_request, nullptr, 0);
  // Registered with a dump handler alone: a single address cannot be requested, but a strict dump
  // can be narrowed to one device.
  rtnl_register_handler(2, 22, nullptr, address_dump_request, 0);
  rtnl_register_handler(2, 82, netconf_get_request, netconf_dump_request, 0);
  return 0;
}

} // namespace

rootfs_initcall(devinet_netlink_init);
