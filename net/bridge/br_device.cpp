// The bridge device: its setup and operations, the host's transmit path
// into the bridge, the bridge's hop of a forward path, creation and
// deletion of bridges.
#include "nolvo/percpu.h"
#include "br_netlink.h"
#include "br_private.h"
#include "net/ethtool.h"
#include "net/net_namespace.h"
#include "net/netfilter.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Sets up the bridge as a network device and carries what the host sends into it. Its state is the
// br_bridge in the device's private area, reached through br_of: br_device_setup fills in the
// defaults during allocation, br_device_init allocates counters and tables at registration, and
// br_device_uninit releases them. A transmitted frame passes the VLAN check and is then flooded,
// sent to a multicast group or forwarded to one port, under RCU. Deletion detaches the ports and
// stops the ageing work before the device is unregistered, because both still use those tables.
constexpr netdev_features_t BR_COMMON_FEATURES =
    NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_GSO_MASK;
// The features every port must have for the bridge to keep them.
constexpr netdev_features_t BR_ONE_FOR_ALL =
    NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_GSO | NETIF_F_GSO_ROBUST | NETIF_F_VLAN_CHALLENGED;

// Each step runs when the one before it succeeded, and a failure falls out through the releases of
// what already exists. If mcast_stats_alloc fails, for example, the VLANs, the multicast tables,
// the address table and the counters go in that order, and its error is returned.
int br_device_init(struct net_device *dev) {
  struct br_bridge *br = br_of(dev);
  br->stats = (struct br_stats *)__alloc_percpu_gfp(sizeof(struct br_stats), 4, GFP_KERNEL);
  if (!br->stats) return -ENOMEM;
  int err = br_fdb_table_init(br);
  if (!err) {
    err = mdb_tables_init(br);
    if (!err) {
      err = vlan_bridge_init(br);
      if (!err) {
        err = mcast_stats_alloc(br);
        if (!err) return 0;
        vlan_bridge_flush(br);
      }
      mdb_tables_fini(br);
    }
    br_fdb_table_fini(br);
  }
  free_percpu(br->stats);
  // br_get_stats64 tests this pointer, so it must not keep the freed address.
  br->stats = nullptr;
  return err;
}

// Undoes br_device_init in reverse order, after the multicast state that may still refer to the
// tables has been destroyed.
void br_device_uninit(struct net_device *dev) {
  struct br_bridge *br = br_of(dev);
  mcast_bridge_destroy(br);
  mcast_stats_free(br);
  vlan_bridge_flush(br);
  mdb_tables_fini(br);
  br_fdb_table_fini(br);
  free_percpu(br->stats);
  br->stats = nullptr;
}

int br_device_open(struct net_device *dev) {
  struct br_bridge *br = br_of(dev);
  // This leads back into br_features_combine through ndo_fix_features, so the features match the
  // ports present now.
  netdev_update_features(dev);
  netif_start_queue(dev);
  br_stp_bridge_up(br);
  mcast_bridge_open(br);
  if (br->options & BROPT_MULTICAST_ENABLED) mcast_join_snoopers(br);
  return 0;
}

int br_device_stop(struct net_device *dev) {
  struct br_bridge *br = br_of(dev);
  // The order mirrors br_device_open: spanning tree goes down first and the queue is stopped last.
  br_stp_bridge_down(br);
  mcast_bridge_stop(br);
  if (br->options & BROPT_MULTICAST_ENABLED) mcast_leave_snoopers(br);
  netif_stop_queue(dev);
  return 0;
}

// Returns NETDEV_TX_OK on all paths, dropped frames included, so the stack never requeues a frame
// that may already be gone.
int br_device_xmit(struct skbuff *skb, struct net_device *dev) {
  struct br_bridge *br = br_of(dev);
  // The control block may hold leftovers of the layer above. The BR_CB_MROUTERS_ONLY test below
  // would misread them.
  memset(br_cb(skb), 0, sizeof(struct br_input_cb));
  // The pointer is loaded once, so the null test and the call see the same table.
  const auto *glue = (const struct nf_br_glue_ops *)READ_ONCE(nf_br_ops);
  if (glue && glue->br_dev_xmit_hook && glue->br_dev_xmit_hook(skb)) return NETDEV_TX_OK;
  // Counted before the header is pulled, so 100 bytes of payload count as 114. Frames refused
  // further down are counted too.
  this_cpu_ptr(br->stats)->tx_packets++;
  this_cpu_ptr(br->stats)->tx_bytes += skb->len;
  br_cb(skb)->bridge_dev = dev;
  skb_reset_mac_header(skb);
  if (!pskb_may_pull(skb, ETH_HLEN)) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
  }
  skb_pull(skb, ETH_HLEN);
  rcu_read_lock();
  u16 vid;
  u8 state = BR_STATE_FORWARDING;
  // The skb goes in by address and may be replaced, which is why the destination is read from it
  // only after this call.
  if (!vlan_ingress_allowed(br, rcu_dereference(br->vlan_group), &skb, &vid, &state)) {
    rcu_read_unlock();
    return NETDEV_TX_OK;
  }
  if (br->options & BROPT_NEIGH_SUPPRESS) br_neigh_suppress_frame(skb, br, vid, nullptr);
  const u8 *dest = br_eth_hdr(skb)->h_dest;
  // Broadcast must be tested first: ff:ff:ff:ff:ff:ff also has the group bit set and would
  // otherwise be taken for multicast.
  if (!memcmp(dest, dev->broadcast, ETH_ALEN)) {
    br_flood_ports(br, skb, BR_PKT_BROADCAST, false, true);
  } else if (is_multicast_ether_addr(dest)) {
    if (mcast_snoop_rcv(br, nullptr, skb, vid)) {
      kfree_skb(skb);
    } else {
      struct mdb_group *g = mdb_lookup_for_frame(br, skb, vid);
      // Group delivery needs a querier, since without one the memberships are not kept fresh and
      // listeners could be missed. In that case the frame is flooded.
      if ((g || (br_cb(skb)->flags & BR_CB_MROUTERS_ONLY)) &&
          mcast_querier_present(br, __builtin_bswap16(skb->protocol)))
        br_mcast_deliver(br, g, skb, false, true);
      else
        br_flood_ports(br, skb, BR_PKT_MULTICAST, false, true);
    }
  } else {
    // Learning can move an entry to another port without a lock, hence the single read of dst. It
    // is null for an address of the bridge itself.
    struct br_fdb_entry *f = br_fdb_lookup(br, dest, vid);
    if (f)
      br_forward(READ_ONCE(f->dst), skb, false, true);
    else
      br_flood_ports(br, skb, BR_PKT_UNICAST, false, true);
  }
  rcu_read_unlock();
  return NETDEV_TX_OK;
}

void br_change_rx_flags(struct net_device *dev, int change) {
  if (change & IFF_PROMISC) br_promisc_apply(br_of(dev));
}

void br_set_rx_mode(struct net_device *) {}

int br_device_set_mac(struct net_device *dev, void *p) {
  const struct sockaddr_hw *sa = (const struct sockaddr_hw *)p;
  const u8 *addr = (const u8 *)sa->sa_data;
  // Multicast and all-zero addresses are refused before any state is touched.
  if (!is_valid_ether_addr(addr)) return -EADDRNOTAVAIL;
  if (dev->reg_state != NETREG_REGISTERED) return -EBUSY;
  struct br_bridge *br = br_of(dev);
  spin_lock_bh(&br->lock);
  // br->lock covers both the comparison and the change. Setting the address already in use skips
  // the spanning tree work but still marks the address as set by the user below.
  if (memcmp(dev->address, addr, ETH_ALEN)) br_stp_new_bridge_address(br, addr);
  spin_unlock_bh(&br->lock);
  dev->addr_assign_type = NET_ADDR_SET;
  return 0;
}

constexpr int FAKE_ROUTE_MTU_METRIC = 2;  // the MTU's place among the route metrics, from 1

int br_device_change_mtu(struct net_device *dev, int new_mtu) {
  struct br_bridge *br = br_of(dev);
  dev->mtu = (unsigned int)new_mtu;
  br->options |= BROPT_MTU_SET_BY_USER;
  // Keeps the placeholder route in step with the device, as fake_mtu reads this slot. Metrics are
  // numbered from 1, so metric 2 is metrics[1].
  br->fake_route_metrics.metrics[FAKE_ROUTE_MTU_METRIC - 1] = (u32)new_mtu;
  return 0;
}

// The placeholder route lives in the device's own record: it holds no
// reference on the device and is never counted or freed.
void fake_route_init(struct br_bridge *br) {
  struct route_dst *rt = &br->fake_route;
  rt->dev = br->dev;
  rt->ops = &br_fake_dst_ops;
  // The route stores the address of the bridge's own array as a number, so the array must live as
  // long as the route. Both are part of br_bridge.
  rt->metrics = (unsigned long)br->fake_route_metrics.metrics;
  rt->input = nullptr;
  // A packet sent out through this route is discarded.
  rt->output = dst_discard_out;
  rt->flags = DST_NOCOUNT;
  atomic_set(&rt->refcnt, 1);
  br->fake_route_metrics.metrics[FAKE_ROUTE_MTU_METRIC - 1] = br->dev->mtu;
}

// Null tells the caller that there is no writable copy of the metrics.
u32 *fake_cow_metrics(struct route_dst *, unsigned long) { return nullptr; }
struct neighbour *fake_neigh_lookup(const struct route_dst *, struct skbuff *, const void *) { return nullptr; }
unsigned int fake_mtu(const struct route_dst *dst) { return dst_metrics_ptr(dst)[FAKE_ROUTE_MTU_METRIC - 1]; }

void br_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats) {
  struct br_bridge *br = br_of(dev);
  // This fills the whole record, so it has to come before the additions below.
  netdev_stats_to_stats64(stats, &dev->legacy_stats);
  if (!br->stats) return;
  stats->rx_packets += br->stats->rx_packets;
  stats->rx_bytes += br->stats->rx_bytes;
  stats->tx_packets += br->stats->tx_packets;
  stats->tx_bytes += br->stats->tx_bytes;
}

int br_add_slave(struct net_device *dev, struct net_device *slave, struct netlink_extended_ack *extack) {
  return br_port_attach(br_of(dev), slave, extack);
}

int br_del_slave(struct net_device *dev, struct net_device *slave) { return br_port_detach(br_of(dev), slave); }

netdev_features_t br_features_combine(struct net_device *dev, netdev_features_t features) {
  struct br_bridge *br = br_of(dev);
  // Without ports nothing could bring back the bits cleared below, so the request is returned
  // unchanged.
  if (list_empty(&br->ports)) return features;
  netdev_features_t mask = features;
  // These bits are cleared and must be earned again from the ports; mask limits what the ports can
  // add to what was requested.
  features &= ~BR_ONE_FOR_ALL;
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) features = netdev_increment_features(features, p->dev->features, mask);
  // Requested segmentation bits return whatever the ports offer, except NETIF_F_GSO_ROBUST, which
  // stays with the result of the loop.
  return features | (mask & NETIF_F_GSO_MASK & ~NETIF_F_GSO_ROBUST);
}

// The bridge's hop of a forward path: through the port behind the
// destination, with the VLAN the path carries there.
int br_device_fill_path(struct net_device_path_ctx *ctx, struct net_device_path *path) {
  if (ctx->dev->priv_flags & IFF_BRIDGE_PORT) return -1;
  struct br_bridge *br = br_of(ctx->dev);
  rcu_read_lock();
  // Must precede the lookup, which takes its VLAN from path->data[1].
  vlan_path_pvid(br, ctx, path);
  struct br_fdb_entry *f = br_fdb_lookup(br, ctx->daddr, (u16)path->data[1]);
  struct br_port *dst = f ? READ_ONCE(f->dst) : nullptr;
  if (!dst || vlan_path_mode(dst, path)) {
    rcu_read_unlock();
    return -1;
  }
  path->type = DEV_PATH_BRIDGE;
  path->dev = ctx->dev;
  // The walk continues from the port. This is done inside the RCU section because dst may go away
  // after it; the switch below needs only ctx and path.
  ctx->dev = dst->dev;
  rcu_read_unlock();
  switch (path->data[0]) {
  case BR_PATH_VLAN_TAG:
    // A full VLAN stack ends the path with -ENOSPC, after ctx->dev has already moved to the port.
    if (!net_device_path_push_vlan(ctx, path->data[1], path->data[2])) return -ENOSPC;
    break;
  case BR_PATH_VLAN_UNTAG:
  case BR_PATH_VLAN_UNTAG_HW:
    // An empty stack stays at zero instead of wrapping.
    if (ctx->vlan[0]) ctx->vlan[0]--;
    break;
  default:
    break;
  }
  return 0;
}

const struct device_type br_type = {.name = "bridge"};

} // namespace

struct route_dst_ops br_fake_dst_ops = {
    .family = 2 /* IPv4 */,
    .mtu = fake_mtu,
    .cow_metrics = fake_cow_metrics,
    .neigh_lookup = fake_neigh_lookup,
};

void br_fake_dst_ops_init(void) { atomic64_set(&br_fake_dst_ops.pcpuc_entries, 0); }

const struct netdev_driver_ops br_device_ops = {
    .ndo_init = br_device_init,
    .ndo_uninit = br_device_uninit,
    .ndo_open = br_device_open,
    .ndo_stop = br_device_stop,
    .ndo_start_xmit = br_device_xmit,
    .ndo_features_check = passthru_features_check,
    .ndo_change_rx_flags = br_change_rx_flags,
    .ndo_set_rx_mode = br_set_rx_mode,
    .ndo_set_mac_address = br_device_set_mac,
    .ndo_do_ioctl = br_device_ioctl,
    .ndo_change_mtu = br_device_change_mtu,
    .ndo_get_stats64 = br_get_stats64,
    .ndo_add_slave = br_add_slave,
    .ndo_del_slave = br_del_slave,
    .ndo_fix_features = br_features_combine,
    .ndo_fdb_add = br_fdb_user_add,
    .ndo_fdb_del = br_fdb_user_del,
    .ndo_fdb_dump = br_fdb_dump_entries,
    .ndo_fdb_get = br_fdb_get_entry,
    .ndo_bridge_setlink = br_setlink,
    .ndo_bridge_getlink = br_getlink,
    .ndo_bridge_dellink = br_dellink,
    .ndo_fill_forward_path = br_device_fill_path,
};

namespace {

void br_get_drvinfo(struct net_device *, struct driver_info_record *info) {
  strscpy(info->driver, "bridge", sizeof(info->driver));
  strscpy(info->version, "2.3", sizeof(info->version));
  strscpy(info->fw_version, "N/A", sizeof(info->fw_version));
  strscpy(info->bus_info, "N/A", sizeof(info->bus_info));
}

// The bridge's speed is the highest known speed of its usable ports.
int br_get_link_ksettings(struct net_device *dev, struct link_settings_record *cmd) {
  struct br_bridge *br = br_of(dev);
  cmd->base.duplex = DUPLEX_UNKNOWN;
  cmd->base.port = PORT_OTHER;
  cmd->base.speed = SPEED_UNKNOWN;
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    struct link_settings_record port_ls;
    // A port that is down is not asked, and port_ls is read only when the query returned 0.
    if (!br_link_up(p->dev) || __ethtool_get_link_ksettings(p->dev, &port_ls)) continue;
    if (port_ls.base.speed == SPEED_UNKNOWN) continue;
    // The first known speed replaces SPEED_UNKNOWN without being compared to it. Ports at 1000,
    // unknown and 10000 give 10000.
    if (cmd->base.speed == SPEED_UNKNOWN || port_ls.base.speed > cmd->base.speed) cmd->base.speed = port_ls.base.speed;
  }
  return 0;
}

const struct ethtool_ops br_ethtool_ops = {
    .get_drvinfo = br_get_drvinfo,
    .get_link = ethtool_op_get_link,
    .get_link_ksettings = br_get_link_ksettings,
};

} // namespace

void br_device_setup(struct net_device *dev) {
  u8 addr[ETH_ALEN];
  get_random_bytes(addr, ETH_ALEN);
  // Clears the group bit and sets the locally administered bit: a random first byte of 0x35
  // becomes 0x36.
  addr[0] = (u8)((addr[0] & 0xfe) | 0x02);
  // Comes first because it writes the general Ethernet defaults, some of which are replaced below.
  ether_setup(dev);
  memcpy(dev->address, addr, ETH_ALEN);
  dev->addr_assign_type = 1;  // random
  dev->driver_ops = &br_device_ops;
  dev->ethtool_ops = &br_ethtool_ops;
  dev->dev_node.type = &br_type;
  // The core frees the device after unregistration, so br_bridge_delete does not.
  dev->free_on_unregister = true;
  dev->priv_flags |= IFF_EBRIDGE | IFF_NO_QUEUE;
  dev->mtu_max = 65535;
  dev->features = BR_COMMON_FEATURES | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL | NETIF_F_HW_VLAN_CTAG_TX |
                  NETIF_F_HW_VLAN_STAG_TX;
  dev->hw_feature_mask = BR_COMMON_FEATURES | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
  dev->vlan_inherit_features = BR_COMMON_FEATURES;

  struct br_bridge *br = br_of(dev);
  // fake_route_init below reads the MTU through br->dev, so this must be set by then.
  br->dev = dev;
  INIT_LIST_HEAD(&br->ports);
  INIT_LIST_HEAD(&br->fdb_entries);
  spin_lock_init(&br->lock);
  spin_lock_init(&br->fdb_lock);
  // The two bytes form priority 0x8000, or 32768, the 802.1D default.
  br->bridge_id.prio[0] = 0x80;
  br->bridge_id.prio[1] = 0x00;
  memcpy(br->bridge_id.addr, addr, ETH_ALEN);
  // The bridge takes itself for the root at first. The copy is made once the identifier is
  // complete.
  br->designated_root = br->bridge_id;
  static const u8 group[ETH_ALEN] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};
  memcpy(br->group_addr, group, ETH_ALEN);
  br->stp_enabled = BR_NO_STP;
  br->group_fwd_mask = 0;
  // Times are in jiffies at 100 a second, so the ageing time of 300 seconds is 30000. The running
  // and the configured value start out equal.
  br->max_age = br->cfg_max_age = 20 * 100;
  br->hello_time = br->cfg_hello_time = 2 * 100;
  br->forward_delay = br->cfg_forward_delay = 15 * 100;
  br->ageing_time = br->cfg_ageing_time = 300 * 100;
  br->offload_cache_size = BR_OFFLOAD_CACHE_SIZE_DEFAULT;
  br->offload_cache_reserved = BR_OFFLOAD_CACHE_RESERVED_DEFAULT;
  fake_route_init(br);
  br_stp_timer_init(br);
  mcast_bridge_init(br);
  INIT_DELAYED_WORK(&br->ageing_work, br_fdb_gc);
}

int br_bridge_create(struct net_namespace *net, const char *name) {
  // br_device_setup runs inside this call, so the bridge has its defaults before it can be
  // registered.
  struct net_device *dev = alloc_netdev(sizeof(struct br_bridge), name, NET_NAME_UNKNOWN, br_device_setup);
  if (!dev) return -ENOMEM;
  dev_net_set(dev, net);
  // Made by the legacy ioctls, it is still of the "bridge" kind: routing
  // netlink reports, changes and deletes it like one it made itself.
  dev->link_kind = &br_link_kind;
  int err = register_netdev(dev);
  // An unregistered device is not freed by the core and has to be freed here.
  if (err) free_netdev(dev);
  return err;
}

int br_bridge_delete_by_name(struct net_namespace *net, const char *name) {
  BR_ASSERT_RTNL();
  struct net_device *dev = __dev_get_by_name(net, name);
  if (!dev) return -ENXIO;
  // The name may belong to any device, and br_of would misread the private area of another kind.
  if (!(dev->priv_flags & IFF_EBRIDGE)) return -EPERM;
  if (dev->flags & IFF_UP) return -EBUSY;
  br_bridge_delete(dev, nullptr);
  return 0;
}

void br_bridge_delete(struct net_device *dev, struct list_head *batch) {
  struct br_bridge *br = br_of(dev);
  struct br_port *p, *n;
  // The safe form of the walk is needed because removing a port takes it off this list.
  list_for_each_entry_safe(p, n, &br->ports, list) br_port_remove(p);
  br_neigh_suppress_update(br);
  br_fdb_remove_all(br);
  // Waits for a running br_fdb_gc, which rearms itself and walks entries whose table
  // br_device_uninit destroys.
  cancel_delayed_work_sync(&br->ageing_work);
  br_sysfs_del_bridge(dev);
  unregister_netdevice_queue(dev, batch);
}
