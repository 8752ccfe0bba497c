// ARP: IPv4 next hops on Ethernet-like devices resolved to link-layer
// addresses. The IPv4 instance of the neighbour table ("arp_cache") with
// its entry set-up and solicitation, the building and sending of ARP
// packets, the receive policy of the per-device settings (ignore,
// announce, filter, accept, proxy, gratuitous drops), the ARP ioctls,
// /proc/net/arp and the reaction to device events.
#include "net/arp.h"
#include "net/dst_metadata.h"
#include "net/inet_sock.h"
#include "net/ip_fib.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/notifier.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "devinet_internal.h"
#include "route_internal.h"

namespace {

constexpr u16 ARPHRD_NETROM = 0, ARPHRD_AX25 = 3, ARPHRD_IEEE802 = 6, ARPHRD_DLCI = 15, ARPHRD_IEEE1394 = 24,
              ARPHRD_INFINIBAND = 32, ARPHRD_LOOPBACK = 772, ARPHRD_IEEE802_TR = 800, ARPHRD_IPGRE = 778,
              ARPHRD_FDDI = 774;
constexpr u16 AX25_P_IP = 0x00cc, ETH_P_IP_TYPE = 0x0800;
// A byte of the control block past what the proxy queue keeps there: set on a replayed request.
constexpr u8 NEIGH_CB_PROXY_REPLAYED = 0x1;
constexpr unsigned int NEIGH_CB_FLAGS_AT = 12;

inline __be16 be16(u16 v) { return __builtin_bswap16(v); }
inline u16 host16(__be16 v) { return __builtin_bswap16(v); }

u32 arp_key_hash(const void *key, const struct net_device *dev, const u32 *seeds) {
  u32 k;
  memcpy(&k, key, 4);
  return (k ^ (u32)(unsigned long)dev) * seeds[0];
}

bool arp_key_equal(const struct neighbour *n, const void *key) { return !memcmp(n->key, key, 4); }
int arp_key_multicast(const void *key) {
  __be32 a;
  memcpy(&a, key, 4);
  return ipv4_is_multicast(a);
}

int arp_entry_init(struct neighbour *n);
void arp_send_probe(struct neighbour *n, struct skbuff *skb);
void arp_report_failure(struct neighbour *n, struct skbuff *skb);
void arp_proxy_redo(struct skbuff *skb);

const struct neigh_entry_ops arp_ops_direct = {AF_INET, nullptr, nullptr, neigh_direct_output, neigh_direct_output};
const struct neigh_entry_ops arp_ops_header_cache = {AF_INET, arp_send_probe, arp_report_failure,
                                                     neigh_resolve_output, neigh_resolve_output};
const struct neigh_entry_ops arp_ops_resolving = {AF_INET, arp_send_probe, arp_report_failure, neigh_resolve_output,
                                                  neigh_connected_output};

inline int devconf_max(const struct in_device *in_dev, unsigned int i) {
  int a = ipv4_setting(devconf_all(dev_net(in_dev->dev)), i), b = ipv4_setting(&in_dev->cnf, i);
  return a > b ? a : b;
}

// The bytes of an ARP packet: sender hardware, sender IP, target hardware, target IP.
struct arp_fields {
  const u8 *sha;
  __be32 sip;
  const u8 *tha;  // null on IEEE 1394
  __be32 tip;
};

void arp_fields_of(const struct net_device *dev, const u8 *p, struct arp_fields *f) {
  const u8 *q = p + sizeof(struct arp_header);
  f->sha = q;
  q += dev->addr_len;
  memcpy(&f->sip, q, 4);
  q += 4;
  if (dev->type == ARPHRD_IEEE1394) {
    f->tha = nullptr;
  } else {
    f->tha = q;
    q += dev->addr_len;
  }
  memcpy(&f->tip, q, 4);
}

} // namespace

struct neigh_table arp_tbl = {
    .family = AF_INET,
    .entry_size = 0,
    .key_len = 4,
    .protocol = __builtin_bswap16(0x0800),
    .hash = arp_key_hash,
    .key_equal = arp_key_equal,
    .constructor = arp_entry_init,
    .proxy_constructor = nullptr,
    .proxy_destructor = nullptr,
    .proxy_handle = arp_proxy_redo,
    .key_is_multicast = arp_key_multicast,
    .may_add = nullptr,
    .id = "arp_cache",
    .default_tunables = {
        .net = nullptr, .dev = nullptr, .list = {}, .entry_setup = nullptr, .table = &arp_tbl,
        .sysctl_table = nullptr, .dead = false, .refcnt = {}, .rcu = {}, .reachable_time = 3000,
        .data = {3, 3, 0, 0, 100, 3000, 500, 6000, 180224, 64, 100, 80, 100}, .data_state = 0,
    },
    .tunables_list = {},
    .gc_interval = 3000,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

unsigned int arp_hdr_len(const struct net_device *dev) {
  if (dev->type == ARPHRD_IEEE1394) return sizeof(struct arp_header) + dev->addr_len + 8;
  return sizeof(struct arp_header) + 2 * (dev->addr_len + 4u);
}

int arp_multicast_map(__be32 addr, u8 *haddr, const struct net_device *dev, int dir) {
  switch (dev->type) {
  case ARPHRD_ETHER:
  case ARPHRD_FDDI:
  case ARPHRD_IEEE802: {
    u32 a = host_of(addr);
    const u8 mc[6] = {0x01, 0x00, 0x5e, (u8)((a >> 16) & 0x7f), (u8)(a >> 8), (u8)a};
    memcpy(haddr, mc, 6);
    return 0;
  }
  case ARPHRD_IPGRE: {
    __be32 b;
    memcpy(&b, dev->broadcast, 4);
    memcpy(haddr, b ? (const void *)dev->broadcast : (const void *)&addr, 4);
    return 0;
  }
  default:
    // IP over InfiniBand groups are not derived: no such devices exist here.
    if (dir) {
      memcpy(haddr, dev->broadcast, dev->addr_len);
      return 0;
    }
  }
  return -EINVAL;
}

namespace {

int arp_entry_init(struct neighbour *n) {
  struct net_device *dev = n->dev;
  __be32 addr;
  if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) memset(n->key, 0, 4);
  memcpy(&addr, n->key, 4);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return -EINVAL;
  n->addr_type = (u8)inet_addr_type_dev_table(dev_net(dev), dev, addr);
  if (in_dev->arp_parms) {
    auto *p = (struct neigh_tunables *)in_dev->arp_parms;
    refcount_dec(&n->tunables->refcnt);  // the table default's, never the last
    refcount_inc(&p->refcnt);
    n->tunables = p;
  }
  if (!dev->header_ops) {
    n->state = NUD_NOARP;
    n->ops = &arp_ops_direct;
    n->output = neigh_direct_output;
    return 0;
  }
  if (n->addr_type == RTN_MULTICAST_TYPE) {
    n->state = NUD_NOARP;
    arp_multicast_map(addr, n->link_addr, dev, 1);
  } else if ((dev->flags & IFF_NOARP) || (dev->flags & IFF_LOOPBACK)) {
    n->state = NUD_NOARP;
    memcpy(n->link_addr, dev->address, dev->addr_len);
  } else if (n->addr_type == RTN_BROADCAST_TYPE || (dev->flags & IFF_POINTOPOINT)) {
    n->state = NUD_NOARP;
    memcpy(n->link_addr, dev->broadcast, dev->addr_len);
  }
  n->ops = dev->header_ops->cache ? &arp_ops_header_cache : &arp_ops_resolving;
  n->output = (n->state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
  return 0;
}

void arp_send_with_route(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
                         const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw, struct route_dst *dst) {
  if (dev->flags & IFF_NOARP) return;
  struct skbuff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
  if (!skb) return;
  if (dst) {
    dst_hold(dst);
    skb_dst_set(skb, dst);
  }
  arp_xmit(skb);
}

void arp_send_probe(struct neighbour *n, struct skbuff *skb) {
  struct net_device *dev = n->dev;
  __be32 target;
  memcpy(&target, n->key, 4);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return;
  __be32 saddr = 0;
  struct net_namespace *net = dev_net(dev);
  switch (devconf_max(in_dev, DEVCONF_ARP_ANNOUNCE)) {
  case 1:
    if (skb && inet_addr_type_dev_table(net, dev, ip_hdr(skb)->saddr) == RTN_LOCAL_TYPE &&
        address_on_link(in_dev, target, ip_hdr(skb)->saddr))
      saddr = ip_hdr(skb)->saddr;
    break;
  case 2: break;
  default:
    if (skb && inet_addr_type_dev_table(net, dev, ip_hdr(skb)->saddr) == RTN_LOCAL_TYPE) saddr = ip_hdr(skb)->saddr;
    break;
  }
  if (!saddr) saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
  int probes = atomic_read(&n->probes) - neigh_var(n->tunables, NEIGH_VAR_UCAST_PROBES);
  u8 dst_ha[32];
  const u8 *dst_hw = nullptr;
  if (probes < 0) {
    if (!(n->state & NUD_VALID)) pr_debug("arp: trying to ucast probe in NUD_INVALID\n");
    u32 seq;
    do {
      seq = seqcount_read_begin(&n->addr_seq);
      memcpy(dst_ha, n->link_addr, dev->addr_len);
    } while (seqcount_read_retry(&n->addr_seq, seq));
    dst_hw = dst_ha;
  } else if (probes - neigh_var(n->tunables, NEIGH_VAR_APP_PROBES) < 0) {
    neigh_app_ns(n);
    return;
  }
  struct route_dst *dst = nullptr;
  if (skb && !(dev->priv_flags & IFF_XMIT_DST_RELEASE)) dst = skb_dst(skb);
  arp_send_with_route(ARPOP_REQUEST, ETH_P_ARP_TYPE, target, dev, saddr, dst_hw, dev->address, nullptr, dst);
}

void arp_report_failure(struct neighbour *n, struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  if (dst && dst->ops && dst->ops->link_failure) dst->ops->link_failure(skb);
  kfree_skb(skb);
}

int arp_xmit_finish(struct net_namespace *net, struct sock *sk, struct skbuff *skb) { return dev_queue_xmit(skb); }

} // namespace

struct skbuff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
                          const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw) {
  unsigned int hlen = ip_link_reserve(dev), tlen = dev->needed_tailroom;
  unsigned int len = arp_hdr_len(dev);
  struct skbuff *skb = alloc_skb(len + hlen + tlen, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, (int)hlen);
  skb_reset_network_header(skb);
  u8 *p = skb_put(skb, len);
  skb->dev = dev;
  skb->protocol = be16(ETH_P_ARP_TYPE);
  if (!src_hw) src_hw = dev->address;
  if (!dest_hw) dest_hw = dev->broadcast;
  if (dev->header_ops && dev->header_ops->create &&
      dev->header_ops->create(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
    kfree_skb(skb);
    return nullptr;
  }
  auto *arp = (struct arp_header *)p;
  arp->hw_type = be16(dev->type);
  arp->proto_type = be16(dev->type == ARPHRD_AX25 || dev->type == ARPHRD_NETROM ? AX25_P_IP : ETH_P_IP_TYPE);
  arp->hw_len = (u8)dev->addr_len;
  arp->proto_len = 4;
  arp->op = be16((u16)type);
  u8 *q = p + sizeof(*arp);
  memcpy(q, src_hw, dev->addr_len);
  q += dev->addr_len;
  memcpy(q, &src_ip, 4);
  q += 4;
  if (dev->type != ARPHRD_IEEE1394) {
    if (target_hw) memcpy(q, target_hw, dev->addr_len);
    else memset(q, 0, dev->addr_len);
    q += dev->addr_len;
  }
  memcpy(q, &dest_ip, 4);
  return skb;
}

void arp_xmit(struct skbuff *skb) {
  NF_HOOK(NFPROTO_ARP, 1, dev_net(skb->dev), nullptr, skb, nullptr, skb->dev, arp_xmit_finish);
}

void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip, const u8 *dest_hw,
              const u8 *src_hw, const u8 *target_hw) {
  arp_send_with_route(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}

// ---- the receive policy ------------------------------------------------------------------------------------

namespace {

// 1: stay silent.
int arp_ignore_test(struct in_device *in_dev, __be32 sip, __be32 tip) {
  struct net_namespace *net = dev_net(in_dev->dev);
  switch (devconf_max(in_dev, DEVCONF_ARP_IGNORE)) {
  case 0: return 0;
  case 1: return !inet_confirm_addr(net, in_dev, 0, tip, RT_SCOPE_HOST);
  case 2: return !inet_confirm_addr(net, in_dev, sip, tip, RT_SCOPE_HOST);
  case 3: return !inet_confirm_addr(net, nullptr, 0, tip, RT_SCOPE_LINK);
  case 4: case 5: case 6: case 7: return 0;
  case 8: return 1;
  default: return 0;
  }
}

int arp_filter_test(__be32 sip, __be32 tip, struct net_device *dev) {
  struct net_namespace *net = dev_net(dev);
  struct ipv4_flow_key fl = {};
  fl.destination = sip;
  fl.source = tip;
  fl.out_ifindex = l3mdev_master_ifindex_rcu(dev);
  struct ipv4_route *rt = ip_route_output_key_hash(net, &fl, nullptr);
  if (IS_ERR(rt)) return 1;
  int flag = 0;
  if (rt->dst.dev != dev) {
    ext_stats_inc(net, TCPEXT_ARPFILTER);
    flag = 1;
  }
  ip_rt_put(rt);
  return flag;
}

bool arp_forward_proxy(struct in_device *in_dev, struct net_device *dev, struct ipv4_route *rt) {
  if (rt->dst.dev == dev) return false;
  if (!in_dev_any(in_dev, DEVCONF_PROXY_ARP)) return false;
  int imi = ipv4_setting(&in_dev->cnf, DEVCONF_MEDIUM_ID);
  if (imi == 0) return true;
  if (imi == -1) return false;
  struct in_device *out = __in_dev_get_rtnl(rt->dst.dev);
  if (!out) return false;
  int omi = ipv4_setting(&out->cnf, DEVCONF_MEDIUM_ID);
  return omi != imi && omi != -1;
}

bool arp_pvlan_proxy(struct in_device *in_dev, struct net_device *dev, struct ipv4_route *rt, __be32 sip, __be32 tip) {
  if (rt->dst.dev != dev) return false;
  if (sip == tip) return false;
  return ipv4_setting(&in_dev->cnf, DEVCONF_PROXY_ARP_PVLAN) != 0;
}

int arp_handle_packet(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  // Replies to a request that came through a metadata tunnel go back through it.
  struct route_dst *reply_dst = nullptr;
  int rc = 1;
  if (!in_dev) goto drop;
  {
    auto *arp = (const struct arp_header *)skb_network_header(skb);
    u16 hw = host16(arp->hw_type), pro = host16(arp->proto_type), op = host16(arp->op);
    switch (dev->type) {
    case ARPHRD_NETROM:
      if (pro != AX25_P_IP || hw != 0) goto drop;
      break;
    case ARPHRD_AX25:
      if (pro != AX25_P_IP || hw != ARPHRD_AX25) goto drop;
      break;
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802:
      if ((hw != ARPHRD_ETHER && hw != ARPHRD_IEEE802) || pro != ETH_P_IP_TYPE) goto drop;
      break;
    default:
      if (pro != ETH_P_IP_TYPE || hw != dev->type) goto drop;
      break;
    }
    if (op != ARPOP_REQUEST && op != ARPOP_REPLY) goto drop;

    struct arp_fields f;
    arp_fields_of(dev, (const u8 *)arp, &f);
    if (ipv4_is_multicast(f.tip) ||
        (!in_dev_any(in_dev, DEVCONF_ROUTE_LOCALNET) && ipv4_is_loopback(f.tip)) ||
        (f.sip == f.tip && in_dev_any(in_dev, DEVCONF_DROP_GRATUITOUS_ARP)))
      goto drop;
    const u8 *sha = f.sha;
    if (dev->type == ARPHRD_DLCI) sha = dev->broadcast;
    if (op == ARPOP_REQUEST && skb_metadata_dst(skb))
      reply_dst = (struct route_dst *)iptunnel_metadata_reply(skb_metadata_dst(skb), GFP_ATOMIC);

    if (f.sip == 0) {
      // Duplicate address detection: answered to 0.0.0.0, no entry made.
      if (op == ARPOP_REQUEST && inet_addr_type_dev_table(net, dev, f.tip) == RTN_LOCAL_TYPE &&
          !arp_ignore_test(in_dev, f.sip, f.tip))
        arp_send_with_route(ARPOP_REPLY, ETH_P_ARP_TYPE, f.sip, dev, f.tip, sha, dev->address, sha, reply_dst);
      goto consume;
    }

    if (op == ARPOP_REQUEST && ip_route_input_noref(skb, f.tip, f.sip, 0, dev) == 0) {
      struct ipv4_route *rt = skb_rtable(skb);
      if (rt->route_type == RTN_LOCAL_TYPE) {
        int dont_send = arp_ignore_test(in_dev, f.sip, f.tip);
        if (!dont_send && in_dev_any(in_dev, DEVCONF_ARP_FILTER)) dont_send = arp_filter_test(f.sip, f.tip, dev);
        if (!dont_send) {
          struct neighbour *n = neigh_event_ns(&arp_tbl, sha, &f.sip, dev);
          if (n) {
            arp_send_with_route(ARPOP_REPLY, ETH_P_ARP_TYPE, f.sip, dev, f.tip, sha, dev->address, sha, reply_dst);
            neigh_release(n);
          }
        }
        goto consume;
      }
      if (in_dev_forwarding(in_dev) && rt->route_type == RTN_UNICAST_TYPE &&
          (arp_forward_proxy(in_dev, dev, rt) || arp_pvlan_proxy(in_dev, dev, rt, f.sip, f.tip) ||
           (rt->dst.dev != dev && pneigh_lookup(&arp_tbl, net, &f.tip, dev, false)))) {
        struct neighbour *n = neigh_event_ns(&arp_tbl, sha, &f.sip, dev);
        if (n) neigh_release(n);
        auto *tun = (struct neigh_tunables *)in_dev->arp_parms;
        if ((skb->control_block[NEIGH_CB_FLAGS_AT] & NEIGH_CB_PROXY_REPLAYED) || skb->pkttype == PACKET_HOST ||
            !tun || neigh_var(tun, NEIGH_VAR_PROXY_DELAY) == 0) {
          arp_send_with_route(ARPOP_REPLY, ETH_P_ARP_TYPE, f.sip, dev, f.tip, sha, dev->address, sha, reply_dst);
        } else {
          pneigh_enqueue(&arp_tbl, tun, skb);
          if (reply_dst) dst_release(reply_dst);
          return 0;
        }
        goto consume;
      }
    }

    // The table update.
    struct neighbour *n = neigh_lookup(&arp_tbl, &f.sip, dev);
    int addr_type = -1;
    bool accept = in_dev_any(in_dev, DEVCONF_ARP_ACCEPT);
    bool is_garp = false;
    if (n || accept) {
      is_garp = f.sip == f.tip;
      if (is_garp && op == ARPOP_REPLY) is_garp = f.tha && !memcmp(f.tha, sha, dev->addr_len);
      else if (op == ARPOP_REPLY) is_garp = false;
      if (is_garp) {
        addr_type = (int)inet_addr_type_dev_table(net, dev, f.sip);
        if (addr_type != RTN_UNICAST_TYPE) is_garp = false;
      }
    }
    if (accept && !n) {
      if (!is_garp && op == ARPOP_REPLY) {
        if (addr_type < 0) addr_type = (int)inet_addr_type_dev_table(net, dev, f.sip);
      }
      if (is_garp || (op == ARPOP_REPLY && addr_type == RTN_UNICAST_TYPE)) {
        n = __neigh_create(&arp_tbl, &f.sip, dev, true);
        if (IS_ERR(n)) n = nullptr;
      }
    }
    if (n) {
      int locktime = neigh_var(n->tunables, NEIGH_VAR_LOCKTIME);
      bool override = time_after(jiffies, n->updated_at + (unsigned long)locktime) || is_garp;
      u8 state = (op == ARPOP_REPLY && skb->pkttype == PACKET_HOST) ? NUD_REACHABLE : NUD_STALE;
      neigh_update(n, sha, state, override ? NEIGH_UPD_OVERRIDE : 0, 0);
      neigh_release(n);
    }
  }
consume:
  rc = 0;
drop:
  kfree_skb(skb);
  if (reply_dst) dst_release(reply_dst);
  return rc;
}

void arp_proxy_redo(struct skbuff *skb) {
  skb->control_block[NEIGH_CB_FLAGS_AT] |= NEIGH_CB_PROXY_REPLAYED;
  arp_handle_packet(dev_net(skb->dev), nullptr, skb);
}

} // namespace

int arp_receive(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                struct net_device *orig_dev) {
  if ((dev->flags & IFF_NOARP) || skb->pkttype == PACKET_OTHERHOST || skb->pkttype == PACKET_LOOPBACK) {
    kfree_skb(skb);
    return 0;
  }
  if (skb_shared(skb)) {
    struct skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    if (!nskb) return 1;
    skb = nskb;
  }
  if (!pskb_may_pull(skb, arp_hdr_len(dev))) goto drop;
  {
    auto *arp = (const struct arp_header *)skb_network_header(skb);
    if (arp->hw_len != dev->addr_len || arp->proto_len != 4) goto drop;
  }
  memset(skb->control_block, 0, sizeof(skb->control_block));
  return NF_HOOK(NFPROTO_ARP, 0, dev_net(dev), nullptr, skb, dev, nullptr, arp_handle_packet);
drop:
  kfree_skb(skb);
  return 1;
}

// ---- the entries the IPv4 output uses ------------------------------------------------------------------------

struct neighbour *ipv4_neigh_for_nexthop(struct net_device *dev, __be32 nexthop) {
  if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) nexthop = 0;
  struct neighbour *n = neigh_lookup(&arp_tbl, &nexthop, dev);
  if (n) return n;
  return __neigh_create(&arp_tbl, &nexthop, dev, true);
}

int neigh_output_packet(struct neighbour *n, struct skbuff *skb, bool skip_cache) {
  if (!skip_cache && (READ_ONCE(n->state) & NUD_CONNECTED) && READ_ONCE(n->header_cache.hh_len))
    return neigh_hh_output(&n->header_cache, skb);
  return n->output(n, skb);
}

// ---- ioctls ----------------------------------------------------------------------------------------------

int arp_invalidate_entry(struct net_device *dev, __be32 ip, bool force) {
  struct neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
  if (!n) return -ENXIO;
  int err = 0;
  if (!(n->state & NUD_VALID) || force) {
    if (n->state & ~NUD_NOARP) err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    // Our reference goes first: the table's is then the last and the entry leaves.
    spin_lock_bh(&arp_tbl.lock);
    neigh_release(n);
    neigh_remove_if_unused(&arp_tbl, n);
    spin_unlock_bh(&arp_tbl.lock);
    return err;
  }
  neigh_release(n);
  return err;
}

namespace {

inline __be32 sin_addr_of(const u8 *sa) {
  __be32 a;
  memcpy(&a, sa + 4, 4);
  return a;
}
inline u16 sa_family_of(const u8 *sa) {
  u16 f;
  memcpy(&f, sa, 2);
  return f;
}

int arp_set_proxy(struct net_namespace *net, struct net_device *dev, bool on) {
  if (!dev) {
    ipv4_setting_set(devconf_all(net), DEVCONF_PROXY_ARP, on);
    return 0;
  }
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return -ENXIO;
  ipv4_setting_set(&in_dev->cnf, DEVCONF_PROXY_ARP, on);
  return 0;
}

struct net_device *dev_for_address(struct net_namespace *net, __be32 ip, int *err) {
  struct ipv4_flow_key fl = {};
  fl.destination = ip;
  fl.tos = RTO_ONLINK;
  struct ipv4_route *rt = ip_route_output_key_hash(net, &fl, nullptr);
  if (IS_ERR(rt)) {
    *err = (int)PTR_ERR(rt);
    return nullptr;
  }
  struct net_device *dev = rt->dst.dev;
  ip_rt_put(rt);
  if (!dev) *err = -EINVAL;
  return dev;
}

int arp_req_set(struct net_namespace *net, struct arp_request *r, struct net_device *dev) {
  __be32 ip = sin_addr_of(r->arp_pa);
  if (r->arp_flags & ATF_PUBL) {
    __be32 mask = sin_addr_of(r->arp_netmask);
    if (mask && mask != 0xffffffffu) return -EINVAL;
    if (!dev && (r->arp_flags & ATF_COM)) {
      dev = dev_getbyhwaddr_rcu(net, sa_family_of(r->arp_ha), r->arp_ha + 2);
      if (!dev) return -ENODEV;
    }
    if (mask) return pneigh_lookup(&arp_tbl, net, &ip, dev, true) ? 0 : -ENOBUFS;
    return arp_set_proxy(net, dev, true);
  }
  if (r->arp_flags & ATF_PERM) r->arp_flags |= ATF_COM;
  int err = 0;
  if (!dev) {
    dev = dev_for_address(net, ip, &err);
    if (!dev) return err ? err : -EINVAL;
  }
  if (sa_family_of(r->arp_ha) != dev->type) return -EINVAL;
  struct neighbour *n = __neigh_create(&arp_tbl, &ip, dev, true);
  if (IS_ERR(n)) return (int)PTR_ERR(n);
  u8 state = NUD_STALE;
  if (r->arp_flags & ATF_PERM) state = NUD_PERMANENT;
  err = neigh_update(n, (r->arp_flags & ATF_COM) ? r->arp_ha + 2 : nullptr, state,
                     NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
  neigh_release(n);
  return err;
}

int arp_state_flags(const struct neighbour *n) {
  if (n->state & NUD_PERMANENT) return ATF_PERM | ATF_COM;
  if (n->state & NUD_VALID) return ATF_COM;
  return 0;
}

int arp_req_get(struct arp_request *r, struct net_device *dev) {
  __be32 ip = sin_addr_of(r->arp_pa);
  struct neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
  if (!n) return -ENXIO;
  int err = -ENXIO;
  if (!(n->state & NUD_NOARP)) {
    u32 seq;
    do {
      seq = seqcount_read_begin(&n->addr_seq);
      memcpy(r->arp_ha + 2, n->link_addr, dev->addr_len);
    } while (seqcount_read_retry(&n->addr_seq, seq));
    r->arp_flags = arp_state_flags(n);
    u16 type = dev->type;
    memcpy(r->arp_ha, &type, 2);
    memset(r->arp_dev, 0, sizeof(r->arp_dev));
    strncpy(r->arp_dev, dev->name, 15);
    err = 0;
  }
  neigh_release(n);
  return err;
}

int arp_req_delete(struct net_namespace *net, struct arp_request *r, struct net_device *dev) {
  __be32 ip = sin_addr_of(r->arp_pa);
  if (r->arp_flags & ATF_PUBL) {
    __be32 mask = sin_addr_of(r->arp_netmask);
    if (mask == 0xffffffffu) return proxy_neigh_delete(&arp_tbl, net, &ip, dev);
    if (mask) return -EINVAL;
    return arp_set_proxy(net, dev, false);
  }
  int err = 0;
  if (!dev) {
    dev = dev_for_address(net, ip, &err);
    if (!dev) return err ? err : -EINVAL;
  }
  return arp_invalidate_entry(dev, ip, true);
}

} // namespace

int arp_ioctl_request(struct net_namespace *net, unsigned int cmd, void __user *arg) {
  switch (cmd) {
  case 0x8953:
  case 0x8955:
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
    break;
  case 0x8954: break;
  default: return -EINVAL;
  }
  struct arp_request r;
  if (_copy_from_user(&r, arg, sizeof(r))) return -EFAULT;
  int err = arp_request_run(net, cmd, &r);
  if (cmd == 0x8954 && !err && _copy_to_user(arg, &r, sizeof(r))) err = -EFAULT;
  return err;
}

int arp_request_run(struct net_namespace *net, unsigned int cmd, struct arp_request *req) {
  struct arp_request &r = *req;
  if (sa_family_of(r.arp_pa) != AF_INET) return -EPFNOSUPPORT;
  if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB))) return -EINVAL;
  if (!(r.arp_flags & ATF_NETMASK)) {
    __be32 all = 0xffffffffu;
    memcpy(r.arp_netmask + 4, &all, 4);
  }
  r.arp_dev[15] = 0;
  rtnl_lock();
  int err = 0;
  struct net_device *dev = nullptr;
  if (r.arp_dev[0]) {
    dev = __dev_get_by_name(net, r.arp_dev);
    if (!dev) {
      err = -ENODEV;
    } else if (!sa_family_of(r.arp_ha)) {
      u16 type = dev->type;
      memcpy(r.arp_ha, &type, 2);
    } else if ((r.arp_flags & ATF_COM) && sa_family_of(r.arp_ha) != dev->type) {
      err = -EINVAL;
    }
  } else if (cmd == 0x8954) {
    err = -ENODEV;
  }
  if (!err) {
    switch (cmd) {
    case 0x8953: err = arp_req_delete(net, &r, dev); break;
    case 0x8955: err = arp_req_set(net, &r, dev); break;
    case 0x8954: err = arp_req_get(&r, dev); break;
    }
  }
  rtnl_unlock();
  return err;
}

// ---- what the device address code calls -----------------------------------------------------------------

struct neigh_parms *arp_parms_alloc(struct net_device *dev) {
  return (struct neigh_parms *)neigh_parms_alloc(dev, &arp_tbl);
}
void arp_parms_release(struct neigh_parms *parms) {
  if (parms) neigh_parms_release(&arp_tbl, (struct neigh_tunables *)parms);
}
void arp_parms_mark_all_set(struct neigh_parms *parms) {
  if (parms) ((struct neigh_tunables *)parms)->data_state = (1u << NEIGH_VAR_DATA_MAX) - 1;
}
void arp_ifdown(struct net_device *dev) { neigh_ifdown(&arp_tbl, dev); }
void arp_device_down(struct net_device *dev) { neigh_ifdown(&arp_tbl, dev); }
void arp_send_gratuitous(struct net_device *dev, __be32 addr) {
  arp_send(ARPOP_REQUEST, ETH_P_ARP_TYPE, addr, dev, addr, nullptr, dev->address, nullptr);
}
void arp_invalidate(struct net_device *dev, __be32 addr) { arp_invalidate_entry(dev, addr, false); }

// ---- /proc/net/arp ----------------------------------------------------------------------------------------

namespace {

void arp_format_hw(char *out, const struct net_device *dev, const u8 *ha) {
  if (dev->type == ARPHRD_AX25 || dev->type == ARPHRD_NETROM) {
    char *p = out;
    for (int i = 0; i < 6; i++) {
      char c = (char)(ha[i] >> 1);
      if (c != ' ') *p++ = c;
    }
    int ssid = (ha[6] >> 1) & 15;
    *p++ = '-';
    if (ssid > 9) *p++ = '1', ssid -= 10;
    *p++ = (char)('0' + ssid);
    *p = 0;
    if (out[0] == 0 || out[0] == '-') strcpy(out, "*");
    return;
  }
  static const char hex[] = "0123456789abcdef";
  unsigned int n = dev->addr_len > 9 ? 9 : dev->addr_len;
  char *p = out;
  for (unsigned int k = 0; k < n; k++) {
    if (k) *p++ = ':';
    *p++ = hex[ha[k] >> 4];
    *p++ = hex[ha[k] & 15];
  }
  *p = 0;
}

void *arp_seq_start(struct seq_file *seq, loff_t *pos) {
  return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

int arp_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
    return 0;
  }
  auto *st = (struct neigh_seq_state *)seq->private_data;
  char ip[20];
  if (st->flags & NEIGH_SEQ_IS_PNEIGH) {
    auto *p = (struct proxy_neigh_entry *)v;
    snprintf(ip, sizeof(ip), "%pI4", p->key);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, p->dev ? p->dev->type : 0, 0x0c,
               "00:00:00:00:00:00", p->dev ? p->dev->name : "*");
    return 0;
  }
  auto *n = (struct neighbour *)v;
  char hw[3 * 9 + 1];
  u8 ha[32];
  u32 seqc;
  do {
    seqc = seqcount_read_begin(&n->addr_seq);
    memcpy(ha, n->link_addr, sizeof(ha));
  } while (seqcount_read_retry(&n->addr_seq, seqc));
  arp_format_hw(hw, n->dev, ha);
  snprintf(ip, sizeof(ip), "%pI4", n->key);
  seq_printf(seq, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", ip, n->dev->type, arp_state_flags(n), hw,
             n->dev->name);
  return 0;
}

const struct seq_ops arp_seq_ops = {arp_seq_start, neigh_seq_stop, neigh_seq_next, arp_seq_show};

int arp_net_init(struct net_namespace *net) {
  if (!proc_create_net("arp", 0444, net->proc_net, &arp_seq_ops, sizeof(struct neigh_seq_state))) return -ENOMEM;
  return 0;
}
void arp_net_exit(struct net_namespace *net) { remove_proc_entry("arp", net->proc_net); }
struct pernet_ops_record arp_net_ops = {{}, arp_net_init, nullptr, arp_net_exit, nullptr, nullptr, 0};

int arp_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (event == NETDEV_CHANGEADDR) {
    neigh_changeaddr(&arp_tbl, dev);
    ip_route_cache_flush(dev_net(dev));
  } else if (event == NETDEV_CHANGE) {
    auto *info = (const struct netdev_notifier_change_info *)ptr;
    if (info->flags_changed & IFF_NOARP) neigh_changeaddr(&arp_tbl, dev);
    if (!netif_carrier_ok(dev)) neigh_carrier_down(&arp_tbl, dev);
  }
  return NOTIFY_DONE;
}

struct notifier_block arp_netdev_notifier = {arp_netdev_event, nullptr, 0};

struct rx_protocol_handler arp_packet_type = {
    .proto_type = __builtin_bswap16(ETH_P_ARP_TYPE),
    .skip_outgoing = false,
    .bound_dev = nullptr,
    .receive_fn = arp_receive,
    .receive_list_fn = nullptr,
    .owner_match_fn = nullptr,
    .owner_namespace = nullptr,
    .owner_socket = nullptr,
    .registry_link = {},
};

} // namespace

void arp_init(void) {
  neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
  dev_add_pack(&arp_packet_type);
  register_pernet_subsys(&arp_net_ops);
  neigh_sysctl_register(nullptr, &arp_tbl.default_tunables, nullptr);
  register_netdevice_notifier(&arp_netdev_notifier);
}
