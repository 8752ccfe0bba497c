// The VLAN device: a virtual Ethernet device on one real device that tags
// what it sends with its id and a priority from the egress map, and takes
// what the VLAN core hands it.  Its operations, header creation, priority
// maps and flags.
#include "nolvo/percpu.h"
#include "nolvo/if_vlan.h"
#include "net/dev_ioctl.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/net_namespace.h"
#include "net/neighbour.h"
#include "net/phy.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

// Implements the VLAN device's operations by handing work down to its real device.
// vlan_device_setup installs the operation tables, vlan_dev_init copies limits and addresses from
// the real device and takes a reference on it, and vlan_dev_free gives that back. Opening,
// stopping and changing the address or receive flags keep the real device's unicast list and its
// all-multicast and promiscuous counts balanced. Sending writes the tag into the frame in
// vlan_dev_hard_header or beside it in vlan_dev_start_xmit, with the priority from the egress map.
constexpr netdev_features_t VLAN_HW_FEATURES = 0x384FFD0069ull;
constexpr netdev_features_t VLAN_OFFLOAD_BITS = NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX |
                                                NETIF_F_HW_VLAN_CTAG_FILTER | NETIF_F_HW_VLAN_STAG_TX |
                                                netif_f(46) | NETIF_F_HW_VLAN_STAG_FILTER;
constexpr netdev_features_t VLAN_FCOE_BITS = netif_f(21) | netif_f(35) | netif_f(37);
constexpr netdev_features_t VLAN_TNL_GSO = netif_f(22) | netif_f(23) | netif_f(24) | netif_f(25) | netif_f(26) |
                                           netif_f(27);
constexpr netdev_features_t VLAN_CSUM_KINDS = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;
constexpr netdev_features_t VLAN_SOFT_FEATURES = NETIF_F_GSO | NETIF_F_GRO | NETIF_F_TSO | netif_f(18) |
                                                 netif_f(19) | netif_f(20) | netif_f(30);
// Marks an address copied from the real device. While it stands, the VLAN follows address changes
// below; vlan_dev_set_mac_address ends that with NET_ADDR_SET.
constexpr u8 NET_ADDR_STOLEN = 2;

const struct device_type vlan_type = {.name = "vlan"};

bool real_inserts_tags(const struct net_device *real_dev, __be16 proto) {
  netdev_features_t bit = proto == eth_proto(ETH_P_8021AD) ? NETIF_F_HW_VLAN_STAG_TX : NETIF_F_HW_VLAN_CTAG_TX;
  return real_dev->features & bit;
}

// Without VLAN_FLAG_REORDER_HDR, the tag and inner type are pushed first and the real device then
// puts its header in front, with the VLAN protocol as its type. With the flag set no tag is
// written here, and vlan_dev_start_xmit tags the buffer out of band.
int vlan_dev_hard_header(struct skbuff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                         const void *saddr, unsigned int len) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  unsigned int vhdrlen = 0;
  if (!(vlan->flags & VLAN_FLAG_REORDER_HDR)) {
    u8 *vh = skb_push(skb, VLAN_HLEN);
    u16 tci = (u16)(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb->priority));
    __be16 t = eth_proto(tci);
    memcpy(vh, &t, 2);
    // 802.3 and 802.2 frames carry their length instead of a type.
    __be16 enc = (type != 0x0001 && type != 0x0004) ? eth_proto(type) : eth_proto((u16)len);
    memcpy(vh + 2, &enc, 2);
    skb->protocol = vlan->vlan_proto;
    type = eth_proto_host(vlan->vlan_proto);
    vhdrlen = VLAN_HLEN;
    len += VLAN_HLEN;
  }
  // Filled in before going down, or the real device would use its own address as the source.
  if (!saddr) saddr = dev->address;
  struct net_device *real_dev = vlan->real_dev;
  if (!real_dev->header_ops || !real_dev->header_ops->create) return 0;
  int rc = real_dev->header_ops->create(skb, real_dev, type, daddr, saddr, len);
  // A positive result is the header length, so the tag pushed here is added: 14 becomes 18.
  // Results of zero or less pass through unchanged.
  if (rc > 0) rc += (int)vhdrlen;
  return rc;
}

// Used when the real device inserts tags itself, so no tag is written here whatever the flags say.
// vlan_dev_start_xmit then finds none in the frame and sets it out of band.
int vlan_passthru_hard_header(struct skbuff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                              const void *saddr, unsigned int len) {
  struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;
  if (!saddr) saddr = dev->address;
  if (!real_dev->header_ops || !real_dev->header_ops->create) return 0;
  return real_dev->header_ops->create(skb, real_dev, type, daddr, saddr, len);
}

const struct header_ops vlan_header_ops = {.create = vlan_dev_hard_header, .parse = eth_header_parse};
const struct header_ops vlan_passthru_header_ops = {.create = vlan_passthru_hard_header, .parse = eth_header_parse};

int vlan_dev_start_xmit(struct skbuff *skb, struct net_device *dev) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  __be16 frame_type = 0;
  // The type sits at bytes 12 and 13. A buffer shorter than an Ethernet header leaves frame_type
  // at 0, which matches no VLAN protocol, so it gets a tag.
  if (skb->len >= ETH_HLEN) memcpy(&frame_type, skb->data + 2 * ETH_ALEN, 2);
  // A frame that already shows this VLAN's protocol was tagged by vlan_dev_hard_header or by its
  // sender and is not tagged twice. With VLAN_FLAG_REORDER_HDR a tag is added regardless, which
  // gives stacked tags.
  if (frame_type != vlan->vlan_proto || (vlan->flags & VLAN_FLAG_REORDER_HDR)) {
    u16 tci = (u16)(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb->priority));
    __vlan_hwaccel_put_tag(skb, vlan->vlan_proto, tci);
  }
  skb->dev = vlan->real_dev;
  // Saved now because the buffer may be freed once dev_queue_xmit has it.
  unsigned int len = skb->len;
  int ret = dev_queue_xmit(skb);
  struct vlan_pcpu_counters *st = this_cpu_ptr(vlan->vlan_pcpu_stats);
  // NET_XMIT_CN signals congestion and not the loss of this frame, so it counts as sent.
  if (ret == NET_XMIT_SUCCESS || ret == NET_XMIT_CN) {
    st->tx_packets++;
    st->tx_bytes += len;
  } else {
    st->tx_dropped++;
  }
  return ret;
}

// The reference from vlan_dev_init is dropped here, in the destructor, so vlan->real_dev stays
// valid until the VLAN itself is destroyed.
void vlan_dev_free(struct net_device *dev) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  free_percpu(vlan->vlan_pcpu_stats);
  vlan->vlan_pcpu_stats = nullptr;
  dev_put(vlan->real_dev);
}

int vlan_dev_init(struct net_device *dev) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  struct net_device *real_dev = vlan->real_dev;

  // The flags left out belong to the VLAN itself: it starts down, has its own promiscuous and
  // all-multicast state, and does not take over the real device's master or slave role.
  dev->flags = real_dev->flags & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_MASTER | IFF_SLAVE);
  unsigned long state = real_dev->link_state_bits & ((1ul << LINK_NO_CARRIER) | (1ul << LINK_DORMANT));
  state |= 1ul << LINK_PRESENT;
  if (vlan->flags & VLAN_FLAG_BRIDGE_BINDING) state |= 1ul << LINK_NO_CARRIER;
  dev->link_state_bits =
      (dev->link_state_bits & ~((1ul << LINK_NO_CARRIER) | (1ul << LINK_DORMANT) | (1ul << LINK_PRESENT))) | state;

  dev->hw_feature_mask = VLAN_HW_FEATURES;
  dev->features |= dev->hw_feature_mask | NETIF_F_LLTX;
  dev->gso_size_limit = real_dev->gso_size_limit;
  dev->gso_segment_limit = real_dev->gso_segment_limit;
  if (dev->features & VLAN_OFFLOAD_BITS)
    netdev_warn(real_dev, "VLAN features are set incorrectly.  Q-in-Q configurations may not work correctly.\n");
  dev->vlan_inherit_features = real_dev->vlan_inherit_features & ~VLAN_FCOE_BITS;
  dev->encap_features = vlan_tnl_features(real_dev);
  dev->mpls_feature_mask = real_dev->mpls_feature_mask;
  dev->dev_id = real_dev->dev_id;
  dev->needed_headroom = real_dev->needed_headroom;

  // A nonzero address was chosen before registration and is kept. A zero one is borrowed from the
  // real device and marked, so that later changes are followed.
  if (is_zero_ether_addr(dev->address)) {
    memcpy(dev->address, real_dev->address, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_STOLEN;
  }
  if (is_zero_ether_addr(dev->broadcast)) memcpy(dev->broadcast, real_dev->broadcast, ETH_ALEN);

  if (real_inserts_tags(real_dev, vlan->vlan_proto)) {
    dev->header_ops = &vlan_passthru_header_ops;
    dev->hard_header_len = real_dev->hard_header_len;
  } else {
    dev->header_ops = &vlan_header_ops;
    dev->hard_header_len = (u16)(real_dev->hard_header_len + VLAN_HLEN);
  }
  dev->dev_node.type = &vlan_type;
  vlan->vlan_pcpu_stats = (struct vlan_pcpu_counters *)__alloc_percpu_gfp(sizeof(struct vlan_pcpu_counters), 4, GFP_KERNEL);
  if (!vlan->vlan_pcpu_stats) return -ENOMEM;
  // Taken after the last step that can fail, so a failed init holds no reference.
  dev_hold(real_dev);
  return 0;
}

void vlan_dev_uninit(struct net_device *dev) { vlan_free_egress_map(dev); }

// Failures unwind in reverse order, so the real device's counts end as they began, and the carrier
// is turned off.
int vlan_dev_open(struct net_device *dev) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  struct net_device *real_dev = vlan->real_dev;
  int err;
  if (!(real_dev->flags & IFF_UP) && !(vlan->flags & VLAN_FLAG_LOOSE_BINDING)) return -ENETDOWN;
  bool uc_added = false;
  if (memcmp(dev->address, real_dev->address, ETH_ALEN)) {
    // A borrowed address is refreshed, since the real device may have changed its own while this
    // VLAN was down. A different address needs an entry in the real device's unicast list, or its
    // frames could be filtered out.
    if (dev->addr_assign_type == NET_ADDR_STOLEN) {
      memcpy(dev->address, real_dev->address, ETH_ALEN);
      call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    } else {
      err = dev_uc_add(real_dev, dev->address);
      if (err < 0) goto out;
      uc_added = true;
    }
  }
  if (dev->flags & IFF_ALLMULTI) {
    err = dev_set_allmulti(real_dev, 1);
    if (err < 0) goto del_unicast;
  }
  if (dev->flags & IFF_PROMISC) {
    err = dev_set_promiscuity(real_dev, 1);
    if (err < 0) goto clear_allmulti;
  }
  memcpy(vlan->real_dev_addr, real_dev->address, ETH_ALEN);
  if (netif_carrier_ok(real_dev) && !(vlan->flags & VLAN_FLAG_BRIDGE_BINDING)) netif_carrier_on(dev);
  return 0;
clear_allmulti:
  if (dev->flags & IFF_ALLMULTI) dev_set_allmulti(real_dev, -1);
del_unicast:
  if (uc_added) dev_uc_del(real_dev, dev->address);
out:
  netif_carrier_off(dev);
  return err;
}

int vlan_dev_stop(struct net_device *dev) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  struct net_device *real_dev = vlan->real_dev;
  // Addresses synced down by vlan_dev_set_rx_mode are taken back first, then the counts raised by
  // vlan_dev_open or vlan_dev_change_rx_flags.
  dev_mc_unsync(real_dev, dev);
  dev_uc_unsync(real_dev, dev);
  if (dev->flags & IFF_ALLMULTI) dev_set_allmulti(real_dev, -1);
  if (dev->flags & IFF_PROMISC) dev_set_promiscuity(real_dev, -1);
  if (memcmp(dev->address, real_dev->address, ETH_ALEN)) dev_uc_del(real_dev, dev->address);
  if (!(vlan->flags & VLAN_FLAG_BRIDGE_BINDING)) netif_carrier_off(dev);
  return 0;
}

// The new address is added before the old one is removed, so a failure leaves the old one working.
// A device that is down skips both steps, because vlan_dev_open adds the entry later. An address
// equal to the real device's needs no entry.
int vlan_dev_set_mac_address(struct net_device *dev, void *p) {
  struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;
  const u8 *addr = (const u8 *)((const struct sockaddr_hw *)p)->sa_data;
  if (!is_valid_ether_addr(addr)) return -EADDRNOTAVAIL;
  if (dev->flags & IFF_UP) {
    if (memcmp(addr, real_dev->address, ETH_ALEN)) {
      int err = dev_uc_add(real_dev, addr);
      if (err < 0) return err;
    }
    if (memcmp(dev->address, real_dev->address, ETH_ALEN)) dev_uc_del(real_dev, dev->address);
  }
  memcpy(dev->address, addr, ETH_ALEN);
  dev->addr_assign_type = NET_ADDR_SET;
  return 0;
}

// The real device counts its users, so one VLAN leaving promiscuous mode does not end it for
// another. While the VLAN is down nothing is passed on; vlan_dev_open applies the flags later.
void vlan_dev_change_rx_flags(struct net_device *dev, int change) {
  struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;
  if (!(dev->flags & IFF_UP)) return;
  if (change & IFF_ALLMULTI) dev_set_allmulti(real_dev, (dev->flags & IFF_ALLMULTI) ? 1 : -1);
  if (change & IFF_PROMISC) dev_set_promiscuity(real_dev, (dev->flags & IFF_PROMISC) ? 1 : -1);
}

void vlan_dev_set_rx_mode(struct net_device *dev) {
  struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;
  dev_mc_sync(real_dev, dev);
  dev_uc_sync(real_dev, dev);
}

int vlan_dev_change_mtu(struct net_device *dev, int new_mtu) {
  struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;
  unsigned int max_mtu = real_dev->mtu;
  // With this flag the tag has to fit inside the real device's MTU, so 1500 below allows 1496
  // here; without it the VLAN may use the full 1500.
  if (real_dev->priv_flags & IFF_PHONY_HEADROOM_VLAN) max_mtu -= VLAN_HLEN;
  if ((unsigned int)new_mtu > max_mtu) return -ERANGE;
  dev->mtu = (unsigned int)new_mtu;
  return 0;
}

int vlan_dev_neigh_setup(struct net_device *dev, struct neigh_parms *pa) {
  struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;
  const struct netdev_driver_ops *ops = real_dev->driver_ops;
  if (netif_device_present(real_dev) && ops && ops->ndo_neigh_setup) return ops->ndo_neigh_setup(real_dev, pa);
  return 0;
}

void vlan_dev_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats) {
  unsigned long flags;
  local_irq_save(flags);
  struct vlan_pcpu_counters c = *vlan_dev_priv(dev)->vlan_pcpu_stats;
  local_irq_restore(flags);
  stats->rx_packets += c.rx_packets;
  stats->rx_bytes += c.rx_bytes;
  stats->multicast += c.rx_multicast;
  stats->tx_packets += c.tx_packets;
  stats->tx_bytes += c.tx_bytes;
  stats->rx_errors = c.rx_errors;
  stats->tx_dropped = c.tx_dropped;
}

// Limits the wanted features to what the real device can do on tagged frames, then puts back the
// wanted software features, which do not depend on the real device.
netdev_features_t vlan_dev_fix_features(struct net_device *dev, netdev_features_t features) {
  struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;
  netdev_features_t lower =
      netdev_intersect_features(real_dev->vlan_inherit_features | NETIF_F_RXCSUM, real_dev->features);
  if (lower & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) lower |= NETIF_F_HW_CSUM;
  netdev_features_t old = features;
  features = netdev_intersect_features(features, lower);
  features |= old & VLAN_SOFT_FEATURES;
  return features | NETIF_F_LLTX;
}

int vlan_dev_get_iflink(const struct net_device *dev) { return vlan_dev_priv(dev)->real_dev->ifindex; }

// This hop is the VLAN's encapsulation; the path goes on at the real
// device, and at most two VLANs fit the context.
int vlan_dev_fill_forward_path(struct net_device_path_ctx *ctx, struct net_device_path *path) {
  const struct vlan_dev_state *vlan = vlan_dev_priv(ctx->dev);
  path->type = DEV_PATH_VLAN;
  path->dev = ctx->dev;
  path->data[0] = vlan->vlan_id;
  path->data[1] = vlan->vlan_proto;
  ctx->dev = vlan->real_dev;
  return net_device_path_push_vlan(ctx, vlan->vlan_id, vlan->vlan_proto) ? 0 : -ENOSPC;
}

// The MII and time-stamping requests go to the real device under its own
// name; setting time stamping only from the first namespace.
int vlan_dev_ioctl(struct net_device *dev, struct ifreq_record *ifr, int cmd) {
  struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;
  const struct netdev_driver_ops *ops = real_dev->driver_ops;
  switch (cmd) {
  case 0x89b0:
    if (dev_net(dev) != &init_net) return -EOPNOTSUPP;
    [[fallthrough]];
  case 0x8947:
  case 0x8948:
  case 0x8949:
  case 0x89b1:
    break;
  default:
    return -EOPNOTSUPP;
  }
  if (!netif_device_present(real_dev) || !ops || !ops->ndo_do_ioctl) return -EOPNOTSUPP;
  struct ifreq_record ifrr;
  // A separate record lets the caller's keep the VLAN's name; the data is copied back just on
  // success.
  strscpy(ifrr.name, real_dev->name, sizeof(ifrr.name));
  memcpy(ifrr.data, ifr->data, sizeof(ifrr.data));
  int err = ops->ndo_do_ioctl(real_dev, &ifrr, cmd);
  if (!err) memcpy(ifr->data, ifrr.data, sizeof(ifr->data));
  return err;
}

const struct netdev_driver_ops vlan_netdev_ops = {
    .ndo_init = vlan_dev_init,
    .ndo_uninit = vlan_dev_uninit,
    .ndo_open = vlan_dev_open,
    .ndo_stop = vlan_dev_stop,
    .ndo_start_xmit = vlan_dev_start_xmit,
    .ndo_change_rx_flags = vlan_dev_change_rx_flags,
    .ndo_set_rx_mode = vlan_dev_set_rx_mode,
    .ndo_set_mac_address = vlan_dev_set_mac_address,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = vlan_dev_ioctl,
    .ndo_change_mtu = vlan_dev_change_mtu,
    .ndo_neigh_setup = vlan_dev_neigh_setup,
    .ndo_get_stats64 = vlan_dev_get_stats64,
    .ndo_fix_features = vlan_dev_fix_features,
    .ndo_get_iflink = vlan_dev_get_iflink,
    .ndo_fill_forward_path = vlan_dev_fill_forward_path,
};

void vlan_get_drvinfo(struct net_device *, struct driver_info_record *info) {
  strscpy(info->driver, "802.1Q VLAN Support", sizeof(info->driver));
  strscpy(info->version, "1.8", sizeof(info->version));
  strscpy(info->fw_version, "N/A", sizeof(info->fw_version));
}

int vlan_get_link_ksettings(struct net_device *dev, struct link_settings_record *cmd) {
  return __ethtool_get_link_ksettings(vlan_dev_priv(dev)->real_dev, cmd);
}

// The real device's PHY's time-stamping when it has a timestamper, else the
// real device's, else software receive stamps and no clock.
int vlan_get_ts_info(struct net_device *dev, struct ts_info_record *info) {
  struct net_device *real = vlan_dev_priv(dev)->real_dev;
  struct phy_device *phydev = real->phydev;
  if (phydev && phydev->timestamper && phydev->timestamper->ts_info)
    return phydev->timestamper->ts_info(phydev->timestamper, info);
  if (real->ethtool_ops && real->ethtool_ops->get_ts_info) return real->ethtool_ops->get_ts_info(real, info);
  info->so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  info->phc_index = -1;
  return 0;
}

const struct ethtool_ops vlan_ethtool_ops = {
    .get_drvinfo = vlan_get_drvinfo,
    .get_link = ethtool_op_get_link,
    .get_ts_info = vlan_get_ts_info,
    .get_link_ksettings = vlan_get_link_ksettings,
};

} // namespace

// Offload for encapsulated packets is passed on when the real device has both a tunnel
// segmentation bit and a checksum bit, since the pieces need checksums of their own; otherwise the
// result is 0. The checksum kinds are folded into NETIF_F_HW_CSUM.
netdev_features_t vlan_tnl_features(const struct net_device *real_dev) {
  netdev_features_t ret = real_dev->encap_features;
  if ((ret & VLAN_TNL_GSO) && (ret & VLAN_CSUM_KINDS))
    return (ret & (NETIF_F_TSO | netif_f(18) | netif_f(19) | netif_f(20) | VLAN_TNL_GSO)) | NETIF_F_HW_CSUM;
  return 0;
}

void vlan_device_setup(struct net_device *dev) {
  ether_setup(dev);
  dev->priv_flags |= IFF_802_1Q_VLAN | IFF_NO_QUEUE | IFF_UNICAST_FLT;
  // vlan_dev_start_xmit writes the tag and the device into the buffer, so a sender must not hand
  // it a shared one.
  dev->priv_flags &= ~(IFF_TX_SKB_SHARING | IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
  dev->driver_ops = &vlan_netdev_ops;
  dev->ethtool_ops = &vlan_ethtool_ops;
  dev->free_on_unregister = true;
  dev->private_destructor = vlan_dev_free;
  dev->mtu_min = 0;
  dev->mtu_max = 65535;
  // ether_setup fills in the Ethernet broadcast address; clearing it makes vlan_dev_init take the
  // real device's.
  memset(dev->broadcast, 0, sizeof(dev->broadcast));
}

// Buckets go by the low 4 bits, so priorities 6 and 22 share bucket 6 and the full value is
// compared. An unmapped priority gives 0. The result is already shifted and can be ORed with the
// id.
u16 vlan_dev_get_egress_qos_mask(const struct net_device *dev, u32 skprio) {
  for (const struct vlan_egress_mapping *mp = vlan_dev_priv(dev)->egress_priority_map[skprio & 0xF]; mp;
       mp = mp->next) {
    if (mp->skb_priority == skprio) return mp->vlan_qos;
  }
  return 0;
}

// The counter tracks nonzero entries, so it changes just when an entry goes between zero and
// nonzero. Writing 0 removes a mapping. vlan_prio is cut to 3 bits.
void vlan_set_ingress_map(struct net_device *dev, u32 skb_prio, u16 vlan_prio) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  u32 &slot = vlan->ingress_priority_map[vlan_prio & 7];
  if (slot && !skb_prio) vlan->nr_ingress_mappings--;
  else if (!slot && skb_prio) vlan->nr_ingress_mappings++;
  slot = skb_prio;
}

int vlan_set_egress_map(struct net_device *dev, u32 skb_prio, u16 vlan_prio) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  // Priority 3 is stored as 0x6000; higher bits are cut, so 8 becomes 0.
  u16 vlan_qos = (u16)((vlan_prio << VLAN_PRIO_SHIFT) & VLAN_PRIO_MASK);
  struct vlan_egress_mapping **bucket = &vlan->egress_priority_map[skb_prio & 0xF];
  for (struct vlan_egress_mapping *np = *bucket; np; np = np->next) {
    if (np->skb_priority == skb_prio) {
      // A mapping set to 0 keeps its list entry for reuse and just leaves the count. Entries are
      // freed in vlan_free_egress_map.
      if (np->vlan_qos && !vlan_qos) vlan->nr_egress_mappings--;
      else if (!np->vlan_qos && vlan_qos) vlan->nr_egress_mappings++;
      np->vlan_qos = vlan_qos;
      return 0;
    }
  }
  auto *np = (struct vlan_egress_mapping *)kmalloc(sizeof(struct vlan_egress_mapping), GFP_KERNEL);
  if (!np) return -ENOBUFS;
  np->skb_priority = skb_prio;
  np->vlan_qos = vlan_qos;
  np->next = *bucket;
  *bucket = np;
  if (vlan_qos) vlan->nr_egress_mappings++;
  return 0;
}

void vlan_free_egress_map(struct net_device *dev) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  for (auto &bucket : vlan->egress_priority_map) {
    while (struct vlan_egress_mapping *pm = bucket) {
      bucket = pm->next;
      kfree(pm);
    }
  }
  vlan->nr_egress_mappings = 0;
}

// Bits outside mask keep their value: current flags 0x5 with mask 0x6 and flags 0x2 give 0x3. An
// unknown bit in mask refuses the whole call, while one in flags alone is ignored.
int vlan_change_flags(struct net_device *dev, u32 flags, u32 mask) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  if (mask & ~VLAN_FLAGS_ALL) return -EINVAL;
  vlan->flags = (u16)((vlan->flags & ~mask) | (flags & mask));
  return 0;
}

void vlan_get_real_name(const struct net_device *dev, char *result, size_t size) {
  strscpy(result, vlan_dev_priv(dev)->real_dev->name, size);
}

// False means that the VLAN has an address of its own, and the caller has to adjust the unicast
// list. The notification lets VLANs stacked on this one follow in turn.
bool vlan_take_real_address(struct net_device *vlandev, struct net_device *dev) {
  if (vlandev->addr_assign_type != NET_ADDR_STOLEN) return false;
  memcpy(vlandev->address, dev->address, ETH_ALEN);
  call_netdevice_notifiers(NETDEV_CHANGEADDR, vlandev);
  return true;
}
