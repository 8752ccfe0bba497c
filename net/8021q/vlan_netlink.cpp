// The "vlan" link kind: VLAN devices made, changed, removed and reported
// over routing netlink.
#include "nolvo/if_vlan.h"
#include "net/etherdevice.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

// The link attributes the kind reads (the core's numbering).
enum : int { IFLA_ADDRESS = 1, IFLA_MTU = 4, IFLA_LINK = 5 };
enum : int { IFLA_VLAN_ID = 1, IFLA_VLAN_FLAGS = 2, IFLA_VLAN_EGRESS_QOS = 3, IFLA_VLAN_INGRESS_QOS = 4,
             IFLA_VLAN_PROTOCOL = 5, IFLA_VLAN_MAX = 5 };
enum : int { IFLA_VLAN_QOS_MAPPING = 1 };

struct vlan_flags_attr {
  u32 flags;
  u32 mask;
};
struct vlan_qos_mapping {
  u32 from;
  u32 to;
};
static_assert(sizeof(vlan_flags_attr) == 8 && sizeof(vlan_qos_mapping) == 8, "netlink ABI");

const struct nla_policy vlan_policy[IFLA_VLAN_MAX + 1] = {
    [0] = {},
    [IFLA_VLAN_ID] = {.type = NLA_U16},
    [IFLA_VLAN_FLAGS] = {.type = NLA_UNSPEC, .len = sizeof(vlan_flags_attr)},
    [IFLA_VLAN_EGRESS_QOS] = {.type = NLA_NESTED},
    [IFLA_VLAN_INGRESS_QOS] = {.type = NLA_NESTED},
    [IFLA_VLAN_PROTOCOL] = {.type = NLA_U16},
};

int vlan_validate_qos(const struct nlattr *attr) {
  const struct nlattr *nla;
  int rem;
  nla_for_each_nested(nla, attr, rem) {
    if (nla_type(nla) != IFLA_VLAN_QOS_MAPPING || nla_len(nla) < (int)sizeof(vlan_qos_mapping)) return -EINVAL;
  }
  return 0;
}

int vlan_validate(struct nlattr *tb[], struct nlattr *data[], struct netlink_extended_ack *extack) {
  if (tb[IFLA_ADDRESS]) {
    if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN) {
      nl_set_err_msg(extack, "8021q: Invalid link address");
      return -EINVAL;
    }
    if (!is_valid_ether_addr((const u8 *)nla_data(tb[IFLA_ADDRESS]))) {
      nl_set_err_msg(extack, "8021q: Invalid link address");
      return -EADDRNOTAVAIL;
    }
  }
  if (!data) {
    nl_set_err_msg(extack, "8021q: VLAN properties not specified");
    return -EINVAL;
  }
  if (data[IFLA_VLAN_PROTOCOL]) {
    __be16 p = (__be16)nla_get_u16(data[IFLA_VLAN_PROTOCOL]);
    if (p != eth_proto(ETH_P_8021Q) && p != eth_proto(ETH_P_8021AD)) {
      nl_set_err_msg(extack, "8021q: Invalid VLAN protocol");
      return -EPROTONOSUPPORT;
    }
  }
  if (data[IFLA_VLAN_ID] && nla_get_u16(data[IFLA_VLAN_ID]) >= VLAN_N_VID - 1) {
    nl_set_err_msg(extack, "8021q: Invalid VLAN id");
    return -ERANGE;
  }
  if (data[IFLA_VLAN_FLAGS]) {
    if (nla_len(data[IFLA_VLAN_FLAGS]) < (int)sizeof(vlan_flags_attr)) {
      nl_set_err_msg(extack, "8021q: Invalid VLAN flags");
      return -EINVAL;
    }
    vlan_flags_attr f;
    memcpy(&f, nla_data(data[IFLA_VLAN_FLAGS]), sizeof(f));
    if ((f.flags & f.mask) & ~VLAN_FLAGS_ALL) {
      nl_set_err_msg(extack, "8021q: Invalid VLAN flags");
      return -EINVAL;
    }
  }
  if (data[IFLA_VLAN_INGRESS_QOS]) {
    if (int err = vlan_validate_qos(data[IFLA_VLAN_INGRESS_QOS])) {
      nl_set_err_msg(extack, "8021q: Invalid ingress QOS map");
      return err;
    }
  }
  if (data[IFLA_VLAN_EGRESS_QOS]) {
    if (int err = vlan_validate_qos(data[IFLA_VLAN_EGRESS_QOS])) {
      nl_set_err_msg(extack, "8021q: Invalid egress QOS map");
      return err;
    }
  }
  return 0;
}

vlan_qos_mapping qos_of(const struct nlattr *nla) {
  vlan_qos_mapping m;
  memcpy(&m, nla_data(nla), sizeof(m));
  return m;
}

int vlan_changelink(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
                    struct netlink_extended_ack *extack) {
  if (!data) return 0;
  if (data[IFLA_VLAN_FLAGS]) {
    vlan_flags_attr f;
    memcpy(&f, nla_data(data[IFLA_VLAN_FLAGS]), sizeof(f));
    if (int err = vlan_change_flags(dev, f.flags, f.mask)) return err;
  }
  const struct nlattr *nla;
  int rem;
  if (data[IFLA_VLAN_INGRESS_QOS]) {
    nla_for_each_nested(nla, data[IFLA_VLAN_INGRESS_QOS], rem) {
      vlan_qos_mapping m = qos_of(nla);
      vlan_set_ingress_map(dev, m.to, (u16)m.from);
    }
  }
  if (data[IFLA_VLAN_EGRESS_QOS]) {
    nla_for_each_nested(nla, data[IFLA_VLAN_EGRESS_QOS], rem) {
      vlan_qos_mapping m = qos_of(nla);
      if (int err = vlan_set_egress_map(dev, m.from, (u16)m.to)) return err;
    }
  }
  return 0;
}

int vlan_newlink(struct net_namespace *src_net, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
                 struct netlink_extended_ack *extack) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  if (!data || !data[IFLA_VLAN_ID]) {
    nl_set_err_msg(extack, "8021q: VLAN id not specified");
    return -EINVAL;
  }
  if (!tb[IFLA_LINK]) {
    nl_set_err_msg(extack, "8021q: link not specified");
    return -EINVAL;
  }
  struct net_device *real_dev = __dev_get_by_index(src_net, (int)nla_get_u32(tb[IFLA_LINK]));
  if (!real_dev) {
    nl_set_err_msg(extack, "8021q: link does not exist");
    return -ENODEV;
  }
  __be16 proto = data[IFLA_VLAN_PROTOCOL] ? (__be16)nla_get_u16(data[IFLA_VLAN_PROTOCOL]) : eth_proto(ETH_P_8021Q);
  vlan->vlan_proto = proto;
  vlan->vlan_id = nla_get_u16(data[IFLA_VLAN_ID]);
  vlan->real_dev = real_dev;
  dev->priv_flags = (dev->priv_flags & ~IFF_XMIT_DST_RELEASE) | (real_dev->priv_flags & IFF_XMIT_DST_RELEASE);
  vlan->flags = VLAN_FLAG_REORDER_HDR;
  int err = vlan_check_real_device(real_dev, proto, vlan->vlan_id, extack);
  if (err < 0) return err;
  unsigned int max_mtu = real_dev->mtu;
  if (real_dev->priv_flags & IFF_PHONY_HEADROOM_VLAN) max_mtu -= VLAN_HLEN;
  if (!tb[IFLA_MTU])
    dev->mtu = max_mtu;
  else if (dev->mtu > max_mtu)
    return -EINVAL;
  err = vlan_changelink(dev, tb, data, extack);
  if (!err) err = vlan_register_device(dev, extack);
  if (err) vlan_free_egress_map(dev);
  return err;
}

void vlan_dellink(struct net_device *dev, struct list_head *head) { vlan_unregister_device(dev, head); }

size_t vlan_qos_map_size(unsigned int n) { return n ? 8 + 12 * n : 0; }

size_t vlan_get_size(const struct net_device *dev) {
  const struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  return 28 + vlan_qos_map_size(vlan->nr_ingress_mappings) + vlan_qos_map_size(vlan->nr_egress_mappings);
}

int vlan_fill_info(struct skbuff *skb, const struct net_device *dev) {
  const struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  if (nla_put_u16(skb, IFLA_VLAN_PROTOCOL, (u16)vlan->vlan_proto) || nla_put_u16(skb, IFLA_VLAN_ID, vlan->vlan_id))
    return -EMSGSIZE;
  if (vlan->flags) {
    vlan_flags_attr f = {vlan->flags, 0xffffffff};
    if (nla_put(skb, IFLA_VLAN_FLAGS, sizeof(f), &f)) return -EMSGSIZE;
  }
  if (vlan->nr_ingress_mappings) {
    struct nlattr *nest = nla_nest_start_noflag(skb, IFLA_VLAN_INGRESS_QOS);
    if (!nest) return -EMSGSIZE;
    for (u32 i = 0; i < 8; i++) {
      if (!vlan->ingress_priority_map[i]) continue;
      vlan_qos_mapping m = {i, vlan->ingress_priority_map[i]};
      if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof(m), &m)) return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
  }
  if (vlan->nr_egress_mappings) {
    struct nlattr *nest = nla_nest_start_noflag(skb, IFLA_VLAN_EGRESS_QOS);
    if (!nest) return -EMSGSIZE;
    for (const struct vlan_egress_mapping *bucket : vlan->egress_priority_map) {
      for (const struct vlan_egress_mapping *pm = bucket; pm; pm = pm->next) {
        if (!pm->vlan_qos) continue;
        vlan_qos_mapping m = {pm->skb_priority, (u32)((pm->vlan_qos >> VLAN_PRIO_SHIFT) & 7)};
        if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof(m), &m)) return -EMSGSIZE;
      }
    }
    nla_nest_end(skb, nest);
  }
  return 0;
}

struct net_namespace *vlan_get_link_net(const struct net_device *dev) {
  return dev_net(vlan_dev_priv(dev)->real_dev);
}

} // namespace

struct rtnl_link_kind vlan_link_kind = {
    .kind = "vlan",
    .priv_size = sizeof(struct vlan_dev_state),
    .setup = vlan_device_setup,
    .maxtype = IFLA_VLAN_MAX,
    .policy = vlan_policy,
    .validate = vlan_validate,
    .newlink = vlan_newlink,
    .changelink = vlan_changelink,
    .dellink = vlan_dellink,
    .get_size = vlan_get_size,
    .fill_info = vlan_fill_info,
    .get_link_net = vlan_get_link_net,
};
