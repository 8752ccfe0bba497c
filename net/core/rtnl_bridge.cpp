// Forwarding-database and bridge-port requests of routing netlink (family
// 7): add, delete, get and dump of entries, routed to a port's bridge
// master, to the device itself, or to the defaults that keep static entries
// on the device's address lists; and the dump, set and delete of
// bridge-port settings with their group-1 notifications.
#include "net/rtnl_bridge.h"
#include "net/etherdevice.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

constexpr int RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30;
constexpr unsigned int RTNLGRP_LINK = 1, RTNLGRP_NEIGH = 3;


enum : int {
  IFLA_ADDRESS = 1, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_LINK = 5, IFLA_MASTER = 10, IFLA_PROTINFO = 12,
  IFLA_OPERSTATE = 16, IFLA_AF_SPEC = 26, IFLA_EXT_MASK = 29, IFLA_MAX = 55,
};
enum : int { IFLA_BRIDGE_FLAGS = 0, IFLA_BRIDGE_MODE = 1 };

// The table has an entry for each attribute type up to IFLA_MAX because the parser indexes it by
// type. Just the extension mask has a rule, which must be a 32-bit value.
struct bridge_dump_policy_table {
  struct nla_policy p[IFLA_MAX + 1];
  constexpr bridge_dump_policy_table() : p{} { p[IFLA_EXT_MASK] = {.type = NLA_U32}; }
};
constexpr bridge_dump_policy_table bridge_dump_policy;

// Requires the flag and a master together, so callers that see true can use the master without a
// null test.
bool is_bridge_port(struct net_device *dev) {
  return (dev->priv_flags & IFF_BRIDGE_PORT) && netdev_master_upper_dev_get(dev) != nullptr;
}
bool is_bridge_master(const struct net_device *dev) { return (dev->priv_flags & IFF_EBRIDGE) != 0; }

// The 01:80:c2:00:00:0x block, which bridges never forward.
bool is_link_local_addr(const u8 *a) {
  // The last byte may have any low nibble: 01:80:c2:00:00:0e matches, while 01:80:c2:00:00:10 does
  // not, because 0x10 & 0xf0 is nonzero.
  return a[0] == 0x01 && a[1] == 0x80 && a[2] == 0xc2 && a[3] == 0 && a[4] == 0 && (a[5] & 0xf0) == 0;
}
// The default add and delete both choose the list through this test, so an entry is looked for
// where it was put. Link-local group addresses count as unicast here although their multicast bit
// is set.
bool goes_to_unicast_list(const u8 *a) { return !is_multicast_ether_addr(a) || is_link_local_addr(a); }

// A missing attribute is valid and gives VLAN 0, which means no VLAN to the code that follows. A
// present one must hold 1 to 4094; an explicit 0 or 4095 is refused.
int fdb_vid_parse(const struct nlattr *vlan_attr, u16 *vid, struct netlink_extended_ack *extack) {
  *vid = 0;
  if (!vlan_attr) return 0;
  if (nla_len(vlan_attr) != sizeof(u16)) {
    nl_set_err_msg(extack, "invalid vlan attribute size");
    return -EINVAL;
  }
  u16 v = nla_get_u16(vlan_attr);
  if (!v || v >= 4095) {
    nl_set_err_msg(extack, "invalid vlan id");
    return -EINVAL;
  }
  *vid = v;
  return 0;
}

// Appends one complete entry message to the buffer or nothing at all. A dump relies on this: after
// -EMSGSIZE the entries already in the buffer are still whole and can be sent.
int rtnl_fdb_put_entry(struct skbuff *skb, struct net_device *dev, const u8 *addr, u16 vid, u32 portid, u32 seq,
                  int type, u8 ntf_flags, int nlflags, u16 state) {
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct fdb_msg), nlflags);
  if (!nlh) return -EMSGSIZE;
  struct fdb_msg *ndm = (struct fdb_msg *)nlmsg_data(nlh);
  ndm->family = PF_BRIDGE;
  ndm->pad1 = 0;
  ndm->pad2 = 0;
  ndm->flags = ntf_flags;
  ndm->type = 0;
  ndm->ifindex = dev->ifindex;
  ndm->state = state;
  // The VLAN attribute is left out when vid is 0, so its absence tells the reader that the entry
  // has no VLAN.
  if (nla_put(skb, FDB_ATTR_LLADDR, ETH_ALEN, addr) || (vid && nla_put_u16(skb, FDB_ATTR_VLAN, vid))) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Tells RTNLGRP_NEIGH about an entry changed on the device itself, hence NTF_SELF. The size of 32
// is 12 bytes of header, 12 for the address attribute and 8 for the VLAN attribute, each with
// padding. The allocation is atomic, so this does not sleep for memory.
void rtnl_fdb_notify_change(struct net_device *dev, const u8 *addr, u16 vid, int type, u16 state) {
  struct net_namespace *net = dev_net(dev);
  // Header, address and VLAN.
  struct skbuff *skb = nlmsg_new(32, GFP_ATOMIC);
  int err = -ENOBUFS;
  if (skb) {
    err = rtnl_fdb_put_entry(skb, dev, addr, vid, 0, 0, type, NTF_SELF, 0, state);
    if (!err) {
      rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  // Reached when no message could be built: listeners get an error on their sockets, from which
  // they can tell that they missed a change.
  rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// The checks add and delete share: the device, the address and the VLAN.
int fdb_request_parse(struct skbuff *skb, struct nlmsg_header *nlh, struct nlattr *tb[], struct net_device **devp,
                      u16 *vid, bool add, struct netlink_extended_ack *extack) {
  // No policy is passed, so attribute lengths are not checked by the parser; the address and VLAN
  // sizes are tested by hand below.
  int err = nlmsg_parse_deprecated(nlh, sizeof(struct fdb_msg), tb, FDB_ATTR_MAX, nullptr, extack);
  if (err < 0) return err;
  const struct fdb_msg *ndm = (const struct fdb_msg *)nlmsg_data(nlh);
  if (ndm->ifindex == 0) {
    nl_set_err_msg(extack, "invalid ifindex");
    return -EINVAL;
  }
  // No reference is taken on the device. It stays valid for the handler because handlers
  // registered with flags 0 run under the rtnl lock.
  struct net_device *dev = __dev_get_by_index(sock_net(skb->sk), ndm->ifindex);
  if (!dev) {
    nl_set_err_msg(extack, "unknown ifindex");
    return -ENODEV;
  }
  if (!tb[FDB_ATTR_LLADDR] || nla_len(tb[FDB_ATTR_LLADDR]) != ETH_ALEN) {
    nl_set_err_msg(extack, "invalid address");
    return -EINVAL;
  }
  if (dev->type != ARPHRD_ETHER) {
    nl_set_err_msg(extack, add ? "FDB add only supported for Ethernet devices"
                               : "FDB delete only supported for Ethernet devices");
    return -EINVAL;
  }
  err = fdb_vid_parse(tb[FDB_ATTR_VLAN], vid, extack);
  if (err) return err;
  *devp = dev;
  return 0;
}

// Adds the entry at the port's bridge master, on the device itself, or both, as the request flags
// say. Without flags the master is meant. If neither branch applies, for example with NTF_MASTER
// on a device that is no bridge port, the initial -EOPNOTSUPP is returned.
int rtnl_fdb_new(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct nlattr *tb[FDB_ATTR_MAX + 1];
  struct net_device *dev;
  u16 vid;
  int err = fdb_request_parse(skb, nlh, tb, &dev, &vid, true, extack);
  if (err) return err;
  struct fdb_msg *ndm = (struct fdb_msg *)nlmsg_data(nlh);
  const u8 *addr = (const u8 *)nla_data(tb[FDB_ATTR_LLADDR]);
  err = -EOPNOTSUPP;
  if ((!ndm->flags || (ndm->flags & NTF_MASTER)) && is_bridge_port(dev)) {
    struct net_device *br_dev = netdev_master_upper_dev_get(dev);
    if (!br_dev->driver_ops->ndo_fdb_add) return -EOPNOTSUPP;
    err = br_dev->driver_ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->flags, extack);
    // A failure at the master ends the request before the device is tried. The reverse does not
    // hold: if the device fails afterwards, the master keeps its new entry.
    if (err) return err;
    // Each part that succeeds clears its flag in the request message itself, so the bits left over
    // show what was not done. With both flags set and the device failing, NTF_SELF remains.
    ndm->flags &= (u8)~NTF_MASTER;
  }
  if (ndm->flags & NTF_SELF) {
    if (dev->driver_ops->ndo_fdb_add)
      err = dev->driver_ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->flags, extack);
    else
      err = ndo_dflt_fdb_add(ndm, tb, dev, addr, vid, nlh->flags);
    if (!err) {
      rtnl_fdb_notify_change(dev, addr, vid, RTM_NEWNEIGH, ndm->state);
      ndm->flags &= (u8)~NTF_SELF;
    }
  }
  return err;
}

// Follows the same routing as rtnl_fdb_new, including the default to the master when no flags are
// given and the clearing of flags for finished parts. It makes a capability check of its own
// before parsing.
int rtnl_fdb_delete(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  if (!netlink_capable(skb, CAP_NET_ADMIN)) return -EPERM;
  struct nlattr *tb[FDB_ATTR_MAX + 1];
  struct net_device *dev;
  u16 vid;
  int err = fdb_request_parse(skb, nlh, tb, &dev, &vid, false, extack);
  if (err) return err;
  struct fdb_msg *ndm = (struct fdb_msg *)nlmsg_data(nlh);
  const u8 *addr = (const u8 *)nla_data(tb[FDB_ATTR_LLADDR]);
  err = -EOPNOTSUPP;
  if ((!ndm->flags || (ndm->flags & NTF_MASTER)) && is_bridge_port(dev)) {
    struct net_device *br_dev = netdev_master_upper_dev_get(dev);
    if (!br_dev->driver_ops->ndo_fdb_del) return -EOPNOTSUPP;
    err = br_dev->driver_ops->ndo_fdb_del(ndm, tb, dev, addr, vid);
    if (err) return err;
    ndm->flags &= (u8)~NTF_MASTER;
  }
  if (ndm->flags & NTF_SELF) {
    if (dev->driver_ops->ndo_fdb_del)
      err = dev->driver_ops->ndo_fdb_del(ndm, tb, dev, addr, vid);
    else
      err = ndo_dflt_fdb_del(ndm, tb, dev, addr, vid);
    // The notification is sent for the device's own entry after the removal has succeeded, so
    // listeners are not told of a failed delete.
    if (!err) {
      rtnl_fdb_notify_change(dev, addr, vid, RTM_DELNEIGH, ndm->state);
      ndm->flags &= (u8)~NTF_SELF;
    }
  }
  return err;
}

// Looks up one address in one place and unicasts the answer to the requester. The header is held
// to strict rules, then the attributes are gathered, then the device whose ndo_fdb_get answers is
// chosen: a named master, the master of a named port, or the named device itself.
int rtnl_fdb_get_entry(struct skbuff *in_skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(in_skb->sk);
  if (nlh->len < nlmsg_msg_size(sizeof(struct fdb_msg))) {
    nl_set_err_msg(extack, "Invalid header for fdb get request");
    return -EINVAL;
  }
  const struct fdb_msg *ndm = (const struct fdb_msg *)nlmsg_data(nlh);
  if (ndm->pad1 || ndm->pad2 || ndm->state || ndm->type) {
    nl_set_err_msg(extack, "Invalid values in header for fdb get request");
    return -EINVAL;
  }
  if (ndm->flags & ~(NTF_SELF | NTF_MASTER)) {
    nl_set_err_msg(extack, "Invalid flags in header for fdb get request");
    return -EINVAL;
  }
  struct nlattr *tb[FDB_ATTR_MAX + 1];
  int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct fdb_msg), tb, FDB_ATTR_MAX, neigh_attr_policy(),
                                          extack);
  if (err < 0) return err;
  const u8 *addr = nullptr;
  u16 vid = 0;
  int br_idx = 0;
  // Attributes are walked by type so that one this lookup does not know is refused instead of
  // ignored. FDB_ATTR_VNI is let through unread here, and the driver still receives it in tb.
  for (int i = 0; i <= FDB_ATTR_MAX; i++) {
    if (!tb[i]) continue;
    switch (i) {
    case FDB_ATTR_LLADDR:
      if (nla_len(tb[i]) != ETH_ALEN) {
        nl_set_err_msg(extack, "Invalid address in fdb get request");
        return -EINVAL;
      }
      addr = (const u8 *)nla_data(tb[i]);
      break;
    case FDB_ATTR_VLAN:
      err = fdb_vid_parse(tb[i], &vid, extack);
      if (err) return err;
      break;
    case FDB_ATTR_VNI:
      break;
    case FDB_ATTR_MASTER:
      br_idx = (int)nla_get_u32(tb[i]);
      break;
    default:
      nl_set_err_msg(extack, "Unsupported attribute in fdb get request");
      return -EINVAL;
    }
  }
  if (!addr) {
    nl_set_err_msg(extack, "Missing lookup address for fdb get request");
    return -EINVAL;
  }
  struct net_device *dev = nullptr, *br_dev = nullptr;
  const struct netdev_driver_ops *ops = nullptr;
  if (ndm->ifindex) {
    dev = __dev_get_by_index(net, ndm->ifindex);
    if (!dev) {
      nl_set_err_msg(extack, "Unknown device ifindex");
      return -ENODEV;
    }
  }
  // A master index of 0 is treated as if the attribute were absent.
  if (br_idx) {
    if (dev) {
      nl_set_err_msg(extack, "Master and device are mutually exclusive");
      return -EINVAL;
    }
    br_dev = __dev_get_by_index(net, br_idx);
    if (!br_dev) {
      nl_set_err_msg(extack, "Invalid master ifindex");
      return -EINVAL;
    }
    ops = br_dev->driver_ops;
  }
  if (dev) {
    // As for add and delete, no flags means the master. When both flags are given the master wins
    // and the device itself is not asked.
    if (!ndm->flags || (ndm->flags & NTF_MASTER)) {
      if (!(dev->priv_flags & IFF_BRIDGE_PORT)) {
        nl_set_err_msg(extack, "Device is not a bridge port");
        return -EINVAL;
      }
      br_dev = netdev_master_upper_dev_get(dev);
      if (!br_dev) {
        nl_set_err_msg(extack, "Master of device not found");
        return -EINVAL;
      }
      ops = br_dev->driver_ops;
    } else {
      if (!(ndm->flags & NTF_SELF)) {
        nl_set_err_msg(extack, "Missing NTF_SELF");
        return -EINVAL;
      }
      ops = dev->driver_ops;
    }
  }
  if (!br_dev && !dev) {
    nl_set_err_msg(extack, "No device specified");
    return -ENODEV;
  }
  if (!ops || !ops->ndo_fdb_get) {
    nl_set_err_msg(extack, "Fdb get operation not supported by device");
    return -EOPNOTSUPP;
  }
  struct skbuff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  // When a master answers, the operation receives the master as its device, even if the request
  // named one of its ports.
  if (br_dev) dev = br_dev;
  err = ops->ndo_fdb_get(skb, tb, dev, addr, vid, netlink_cb_of(in_skb)->port, nlh->seq, extack);
  // The reply buffer belongs to this function until rtnl_unicast takes it over, so it has to be
  // freed when the lookup fails.
  if (err) {
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, net, netlink_cb_of(in_skb)->port);
}

// Checks a dump request from a requester that asked for strict parsing: except for family and
// interface index, the header fields must be zero, and unknown attributes are errors. The outputs
// are written only for filters found, so the caller sets them to 0 beforehand.
int fdb_dump_strict_check(const struct nlmsg_header *nlh, int *br_idx, int *brport_idx,
                          struct netlink_extended_ack *extack) {
  if (nlh->len < nlmsg_msg_size(sizeof(struct fdb_msg))) {
    nl_set_err_msg(extack, "Invalid header for fdb dump request");
    return -EINVAL;
  }
  const struct fdb_msg *ndm = (const struct fdb_msg *)nlmsg_data(nlh);
  if (ndm->pad1 || ndm->pad2 || ndm->state || ndm->flags || ndm->type) {
    nl_set_err_msg(extack, "Invalid values in header for fdb dump request");
    return -EINVAL;
  }
  *brport_idx = ndm->ifindex;
  struct nlattr *tb[FDB_ATTR_MAX + 1];
  int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct fdb_msg), tb, FDB_ATTR_MAX, nullptr, extack);
  if (err < 0) return err;
  for (int i = 0; i <= FDB_ATTR_MAX; i++) {
    if (!tb[i]) continue;
    switch (i) {
    // An index attribute replaces the index taken from the header above.
    case FDB_ATTR_IFINDEX:
      if (nla_len(tb[i]) != sizeof(u32)) {
        nl_set_err_msg(extack, "Invalid IFINDEX attribute in fdb dump request");
        return -EINVAL;
      }
      *brport_idx = (int)nla_get_u32(tb[i]);
      break;
    case FDB_ATTR_MASTER:
      if (nla_len(tb[i]) != sizeof(u32)) {
        nl_set_err_msg(extack, "Invalid MASTER attribute in fdb dump request");
        return -EINVAL;
      }
      *br_idx = (int)nla_get_u32(tb[i]);
      break;
    default:
      nl_set_err_msg(extack, "Unsupported attribute in fdb dump request");
      return -EINVAL;
    }
  }
  return 0;
}

// Older requesters send the neighbour header, perhaps with one 4-byte
// attribute, or a link header whose index and master attribute filter.
int rtnl_fdb_dump_legacy_check(const struct nlmsg_header *nlh, int *br_idx, int *brport_idx,
                          struct netlink_extended_ack *extack) {
  // The two accepted neighbour forms are told apart by length alone, the second being longer by an
  // attribute with 4 bytes of header and 4 of data. Both leave the filters untouched. Other
  // lengths are parsed as a link header.
  int payload = nlmsg_len(nlh);
  if (payload == (int)sizeof(struct fdb_msg) || payload == (int)sizeof(struct fdb_msg) + 8) return 0;
  struct nlattr *tb[IFLA_MASTER + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(struct ifinfo_header), tb, IFLA_MASTER, nullptr, extack);
  if (err < 0) return -EINVAL;
  if (tb[IFLA_MASTER]) {
    if (nla_len(tb[IFLA_MASTER]) < (int)sizeof(u32)) return -EINVAL;
    *br_idx = (int)nla_get_u32(tb[IFLA_MASTER]);
  }
  *brport_idx = ((const struct ifinfo_header *)nlmsg_data(nlh))->index;
  return 0;
}

// Walks the namespace's devices by index hash bucket and, for each one that passes the filters,
// dumps the master's entries for that port and then the device's own. When the buffer fills, the
// position is saved in cb->args, and the next call repeats the walk up to it.
int rtnl_fdb_dump_all(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk);
  int br_idx = 0, brport_idx = 0;
  int err = cb->strict_check ? fdb_dump_strict_check(cb->nlh, &br_idx, &brport_idx, cb->extack)
                             : rtnl_fdb_dump_legacy_check(cb->nlh, &br_idx, &brport_idx, cb->extack);
  if (err < 0) return err;
  struct net_device *br_dev = nullptr;
  const struct netdev_driver_ops *ops = nullptr;
  if (br_idx) {
    br_dev = __dev_get_by_index(net, br_idx);
    if (!br_dev) return -ENODEV;
    ops = br_dev->driver_ops;
  }
  long s_h = cb->args[0], s_idx = cb->args[1], h, idx = 0;
  int fidx = 0;
  for (h = s_h; h < (long)NETDEV_HASH_ENTRIES; h++, s_idx = 0) {
    idx = 0;
    struct net_device *dev;
    hlist_for_each_entry(dev, &net->index_hash[h], index_link) {
      const struct netdev_driver_ops *cops = nullptr;
      struct net_device *master = netdev_master_upper_dev_get(dev);
      // Filtered devices skip the increment of idx below. The filters come from the same request
      // in each round, so the count still leads back to the same device.
      if (brport_idx && dev->ifindex != brport_idx) continue;
      if (!br_idx) {
        if (is_bridge_port(dev)) {
          br_dev = master;
          cops = br_dev->driver_ops;
        }
      } else {
        // With a bridge named, what remains is the ports whose master is that bridge, plus bridge
        // devices. A port of another bridge passes the first test and fails the second.
        if (dev != br_dev && !is_bridge_port(dev)) continue;
        if (br_dev != master && !is_bridge_master(dev)) continue;
        cops = ops;
      }
      if (idx >= s_idx) {
        // Entry positions start again for each device. The master's dump and the device's own dump
        // share this counter, so the second one continues the numbering where the first stopped.
        fidx = 0;
        if (is_bridge_port(dev) && cops && cops->ndo_fdb_dump) {
          err = cops->ndo_fdb_dump(skb, cb, br_dev, dev, &fidx);
          if (err == -EMSGSIZE) goto out;
        }
        if (dev->driver_ops->ndo_fdb_dump)
          err = dev->driver_ops->ndo_fdb_dump(skb, cb, dev, nullptr, &fidx);
        else
          err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, &fidx);
        // A full buffer is the one error that stops the walk. Others are passed over, such as the
        // -EINVAL that the default dump returns for a device that is not Ethernet.
        if (err == -EMSGSIZE) goto out;
        // The next device starts from its first entry.
        cb->args[2] = 0;
        fidx = 0;
      }
      idx++;
    }
  }
out:
  // The cursor is bucket, device within the bucket, and entry within the device. If entry 7 of the
  // second device in bucket 5 did not fit, 5, 1 and 7 are saved. At the end of the walk the bucket
  // equals NETDEV_HASH_ENTRIES, so the next call adds nothing and returns 0.
  cb->args[0] = h;
  cb->args[1] = idx;
  cb->args[2] = fidx;
  return (int)skb->len;
}

// Writes the addresses of one list as permanent entries, passing over those sent in an earlier
// round. The index is raised after a successful write, so an entry that did not fit is the first
// one tried next time. The caller holds the device's address list lock.
int populate_fdb(struct skbuff *skb, struct netlink_dump_cb *cb, struct net_device *dev, int *idx,
                 struct netdev_hw_addr_list *list) {
  u32 portid = netlink_cb_of(cb->skb)->port, seq = cb->nlh->seq;
  struct hw_addr_entry *ha;
  netdev_hw_addr_list_for_each(ha, list) {
    if (*idx >= cb->args[2]) {
      int err = rtnl_fdb_put_entry(skb, dev, ha->addr, 0, portid, seq, RTM_NEWNEIGH, NTF_SELF, NLM_F_MULTI,
                              NUD_PERMANENT_STATE);
      if (err < 0) return err;
    }
    *idx += 1;
  }
  return 0;
}

// ---- bridge links ---------------------------------------------------------------------------------------

int rtnl_bridge_link_dump_check(const struct nlmsg_header *nlh, bool strict, u32 *filter_mask,
                           struct netlink_extended_ack *extack) {
  // Strict requests must have a zero header apart from the family and may carry no attribute but
  // the extension mask. For others the same mask is read and the rest is ignored.
  struct nlattr *tb[IFLA_MAX + 1];
  int err;
  if (strict) {
    if (nlh->len < nlmsg_msg_size(sizeof(struct ifinfo_header))) {
      nl_set_err_msg(extack, "Invalid header for bridge link dump");
      return -EINVAL;
    }
    const struct ifinfo_header *ifm = (const struct ifinfo_header *)nlmsg_data(nlh);
    if (ifm->pad || ifm->type || ifm->flags || ifm->change || ifm->index) {
      nl_set_err_msg(extack, "Invalid values in header for bridge link dump request");
      return -EINVAL;
    }
    err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct ifinfo_header), tb, IFLA_MAX, bridge_dump_policy.p,
                                        extack);
  } else {
    err = nlmsg_parse_deprecated(nlh, sizeof(struct ifinfo_header), tb, IFLA_MAX, bridge_dump_policy.p, extack);
  }
  if (err < 0) return err;
  for (int i = 0; i <= IFLA_MAX; i++) {
    if (!tb[i]) continue;
    if (i == IFLA_EXT_MASK) {
      *filter_mask = nla_get_u32(tb[i]);
    } else if (strict) {
      nl_set_err_msg(extack, "Unsupported attribute in bridge link dump request");
      return -EINVAL;
    }
  }
  return 0;
}

// Asks for bridge settings from each device's master and then from the device itself, wherever
// getlink is implemented. The counter numbers these calls, not devices, because one device can
// produce two messages and the buffer may fill between them.
int rtnl_bridge_link_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk);
  u32 portid = netlink_cb_of(cb->skb)->port, seq = cb->nlh->seq, filter_mask = 0;
  int err = rtnl_bridge_link_dump_check(cb->nlh, cb->strict_check, &filter_mask, cb->extack);
  // A malformed request is tolerated from requesters without strict checking; the dump then goes
  // on with whatever mask was read, 0 by default.
  if (err < 0 && cb->strict_check) return err;
  long idx = 0;
  struct net_device *dev;
  for_each_netdev(net, dev) {
    struct net_device *master = netdev_master_upper_dev_get(dev);
    if (master && master->driver_ops->ndo_bridge_getlink) {
      if (idx >= cb->args[0]) {
        err = master->driver_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
        // -EOPNOTSUPP means this device has nothing to show and is counted like a success. Other
        // errors stop before the increment, so the same call is repeated in the next round.
        if (err < 0 && err != -EOPNOTSUPP) goto stop;
      }
      idx++;
    }
    if (dev->driver_ops->ndo_bridge_getlink) {
      if (idx >= cb->args[0]) {
        err = dev->driver_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
        if (err < 0 && err != -EOPNOTSUPP) goto stop;
      }
      idx++;
    }
  }
  cb->args[0] = idx;
  return (int)skb->len;
stop:
  cb->args[0] = idx;
  // Messages already in the buffer are delivered before an error is reported. An error on an empty
  // buffer is returned as it is, since even one message could not be written.
  return skb->len ? (int)skb->len : err;
}

// Announces a device's bridge settings after a change made on the device itself. A device without
// getlink has nothing to announce, which counts as success.
int rtnl_bridge_link_notify(struct net_device *dev) {
  struct net_namespace *net = dev_net(dev);
  if (!dev->driver_ops->ndo_bridge_getlink) return 0;
  // Link header, name, address, MTU, state, master, link, flags and mode.
  struct skbuff *skb = nlmsg_new(136, GFP_ATOMIC);
  int err = -ENOMEM;
  if (skb) {
    err = dev->driver_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0, 0);
    if (err >= 0) {
      // Only ports fill a message; the bridge itself leaves it empty.
      if (!skb->len) {
        kfree_skb(skb);
        return 0;
      }
      rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
      return 0;
    }
    // This error means the size given to nlmsg_new above was too small for what getlink wrote,
    // hence the warning.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_LINK, err);
  return err;
}

// The set and delete requests differ only in the operation they call: that
// of ops on port, -EOPNOTSUPP when it is missing.
int bridge_link_op(const struct netdev_driver_ops *ops, struct net_device *port, struct nlmsg_header *nlh,
                   u16 flags, struct netlink_extended_ack *extack, bool set) {
  // The set operation also receives extack for its error text; the delete operation has no such
  // parameter.
  if (set) return ops->ndo_bridge_setlink ? ops->ndo_bridge_setlink(port, nlh, flags, extack) : -EOPNOTSUPP;
  return ops->ndo_bridge_dellink ? ops->ndo_bridge_dellink(port, nlh, flags) : -EOPNOTSUPP;
}

// Applies a bridge-port request to the master, to the device, or to both. The flags come from the
// nested attribute and are passed to the operations together with the whole message, from which
// they read the settings themselves.
int bridge_link_change(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack, bool set) {
  struct net_namespace *net = sock_net(skb->sk);
  if (nlmsg_len(nlh) < (int)sizeof(struct ifinfo_header)) return -EINVAL;
  const struct ifinfo_header *ifm = (const struct ifinfo_header *)nlmsg_data(nlh);
  if (ifm->family != PF_BRIDGE) return -EPFNOSUPPORT;
  struct net_device *dev = __dev_get_by_index(net, ifm->index);
  if (!dev) {
    nl_set_err_msg(extack, "unknown ifindex");
    return -ENODEV;
  }
  struct nlattr *flags_attr = nullptr;
  u16 flags = 0;
  struct nlattr *br_spec =
      nla_find(nlmsg_attrdata(nlh, sizeof(struct ifinfo_header)), nlmsg_attrlen(nlh, sizeof(struct ifinfo_header)),
               IFLA_AF_SPEC);
  if (br_spec) {
    struct nlattr *attr;
    int rem;
    // The first flags attribute is used and its position kept, because the remaining flags are
    // written back into it at the end. Without one, flags stays 0 and the master is chosen.
    nla_for_each_nested(attr, br_spec, rem) {
      if (nla_type(attr) != IFLA_BRIDGE_FLAGS) continue;
      if (nla_len(attr) < (int)sizeof(flags)) return -EINVAL;
      flags_attr = attr;
      flags = nla_get_u16(attr);
      break;
    }
  }
  int err = 0;
  // No flags or the master flag sends the request to the upper device. If that fails the function
  // returns at once, leaving the device untouched and the flags in the message as they came.
  if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
    struct net_device *br_dev = netdev_master_upper_dev_get(dev);
    if (!br_dev) return -EOPNOTSUPP;
    err = bridge_link_op(br_dev->driver_ops, dev, nlh, flags, extack, set);
    if (err) return err;
    flags &= (u16)~BRIDGE_FLAGS_MASTER;
  }
  if (flags & BRIDGE_FLAGS_SELF) {
    err = bridge_link_op(dev->driver_ops, dev, nlh, flags, extack, set);
    // The notification follows a successful change on the device, and its result becomes the
    // result of the request. An error returned here can therefore mean that the change was made
    // but could not be announced.
    if (!err) {
      flags &= (u16)~BRIDGE_FLAGS_SELF;
      err = rtnl_bridge_link_notify(dev);
    }
  }
  // Stores the flags still outstanding in the request: if the master succeeded and the device
  // failed, the self bit remains. memcpy is used because the attribute data is raw message bytes.
  if (flags_attr) memcpy(nla_data(flags_attr), &flags, sizeof(flags));
  return err;
}

int rtnl_bridge_link_set(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  return bridge_link_change(skb, nlh, extack, true);
}

int rtnl_bridge_link_del(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  return bridge_link_change(skb, nlh, extack, false);
}

// Port-flag bits and the attribute each is shown in, in message order.
struct port_flag_attr {
  u32 mask;
  int attr;
};
constexpr port_flag_attr port_flag_attrs[] = {
    {0x1, 4},   {0x2, 5},   {0x8, 7},   {0x4, 6},    {0x20, 8},       {0x200, 11},
    {0x40, 9},  {0x100, 10}, {0x800, 27}, {0x4000, 30}, {0x100000, 37},
};

} // namespace

// ---- the defaults ---------------------------------------------------------------------------------------

int ndo_dflt_fdb_add(struct fdb_msg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                     u16 vid, u16 flags) {
  // A state of 0 is accepted as unspecified; any other state must include the permanent bit,
  // because the device's address lists have no ageing entries.
  if (ndm->state && !(ndm->state & NUD_PERMANENT_STATE)) {
    pr_info("%s: FDB only supports static addresses\n", dev->name);
    return -EINVAL;
  }
  if (vid) {
    pr_info("%s: vlans aren't supported yet for dev_uc|mc_add()\n", dev->name);
    return -EINVAL;
  }
  // The exclusive add reports an address that is already listed as -EEXIST. That becomes success
  // below unless the request carried NLM_F_EXCL, so repeating an add is harmless by default.
  int err = goes_to_unicast_list(addr) ? dev_uc_add_excl(dev, addr) : dev_mc_add_excl(dev, addr);
  // Adding an entry that is there already is an error only when asked to be exclusive.
  if (err == -EEXIST && !(flags & NLM_F_EXCL)) err = 0;
  return err;
}

int ndo_dflt_fdb_del(struct fdb_msg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                     u16 vid) {
  // Stricter than the add: here a state of 0 is refused too, so the request must name the entry as
  // permanent.
  if (!(ndm->state & NUD_PERMANENT_STATE)) {
    pr_info("%s: FDB only supports static addresses\n", dev->name);
    return -EINVAL;
  }
  return goes_to_unicast_list(addr) ? dev_uc_del(dev, addr) : dev_mc_del(dev, addr);
}

int ndo_dflt_fdb_dump(struct skbuff *skb, struct netlink_dump_cb *cb, struct net_device *dev,
                      struct net_device *filter_dev, int *idx) {
  if (dev->type != ARPHRD_ETHER) return -EINVAL;
  // The lock keeps both address lists steady during the walk, and taking it with bottom halves off
  // prevents a deadlock with softirq users of the same lock. The multicast list continues the
  // unicast list's numbering, so one saved index covers both.
  spin_lock_bh(&dev->addr_list_lock);
  int err = populate_fdb(skb, cb, dev, idx, &dev->uc);
  if (!err) err = populate_fdb(skb, cb, dev, idx, &dev->mc);
  spin_unlock_bh(&dev->addr_list_lock);
  return err;
}

// Builds the standard bridge settings message for drivers, from the mode and port flags they pass
// in. vlan_fill may be null; if given, it adds its attributes inside the bridge nest. The result
// is 0 with a finished message, or an error with the buffer as it was before.
int ndo_dflt_bridge_getlink(struct skbuff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode, u32 flags,
                            u32 mask, int nlflags, u32 filter_mask,
                            int (*vlan_fill)(struct skbuff *skb, struct net_device *dev, u32 filter_mask)) {
  struct nlmsg_header *nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(struct ifinfo_header), nlflags);
  if (!nlh) return -EMSGSIZE;
  struct ifinfo_header *ifm = (struct ifinfo_header *)nlmsg_data(nlh);
  ifm->family = PF_BRIDGE;
  ifm->pad = 0;
  ifm->type = dev->type;
  ifm->index = dev->ifindex;
  ifm->flags = dev_get_flags(dev);
  ifm->change = 0;
  // A device that is not running is reported as down, whatever state it has stored.
  u8 operstate = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
  struct net_device *master = netdev_master_upper_dev_get(dev);
  int err = -EMSGSIZE;
  // Optional attributes are written only where they say something: a master if there is one, an
  // address if it has a length, and a lower link if it differs from the device itself.
  if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
      nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
      (master && nla_put_u32(skb, IFLA_MASTER, (u32)master->ifindex)) ||
      (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->address)) ||
      (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev))))
    goto fail;
  {
    struct nlattr *br_afspec = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
    if (!br_afspec) goto fail;
    if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF)) goto fail;
    if (mode != BRIDGE_MODE_UNDEF && nla_put_u16(skb, IFLA_BRIDGE_MODE, mode)) goto fail;
    if (vlan_fill) {
      err = vlan_fill(skb, dev, filter_mask);
      if (err) goto fail;
      // A successful vlan_fill has set err to 0, so it must be restored; otherwise a failure
      // further down would cancel the message and still report success.
      err = -EMSGSIZE;
    }
    nla_nest_end(skb, br_afspec);
  }
  {
    struct nlattr *protinfo = nla_nest_start(skb, IFLA_PROTINFO);
    if (!protinfo) goto fail;
    // The mask tells which flags the driver knows and flags gives their values. With 0x1 in the
    // mask and not in flags, attribute 4 is written as 0; with 0x1 missing from the mask, the
    // attribute is left out.
    for (const auto &pf : port_flag_attrs) {
      if ((mask & pf.mask) && nla_put_u8(skb, pf.attr, (flags & pf.mask) ? 1 : 0)) goto fail;
    }
    nla_nest_end(skb, protinfo);
  }
  nlmsg_end(skb, nlh);
  return 0;
fail:
  // Cancelling the message trims the buffer back to its start, which also discards any nest left
  // open.
  nlmsg_cancel(skb, nlh);
  return err;
}

// Flags of 0 leave out RTNL_FLAG_DOIT_UNLOCKED, and the handlers depend on that: they look devices
// up and follow master links without taking references. RTM_GETLINK has a dump but no single get
// here, so rtnl_dispatch tries PF_UNSPEC for the latter.
void rtnl_bridge_init(void) {
  rtnl_register_handler(PF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_new, nullptr, 0);
  rtnl_register_handler(PF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_delete, nullptr, 0);
  rtnl_register_handler(PF_BRIDGE, RTM_GETNEIGH, rtnl_fdb_get_entry, rtnl_fdb_dump_all, 0);
  rtnl_register_handler(PF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_link_dump, 0);
  rtnl_register_handler(PF_BRIDGE, RTM_DELLINK, rtnl_bridge_link_del, nullptr, 0);
  rtnl_register_handler(PF_BRIDGE, RTM_SETLINK, rtnl_bridge_link_set, nullptr, 0);
}
