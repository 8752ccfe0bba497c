// Proxy ARP and neighbour suppression: the bridge answers ARP requests and
// IPv6 neighbour solicitations from the host's neighbour tables instead of
// flooding them, for ports that ask for it. Besides a reply the only
// result is the frame's answered mark, which keeps flooding away from
// proxyarp_wifi and neigh_suppress ports.
#include "br_private.h"
#include "net/arp.h"
#include "net/checksum.h"
#include "net/inetdevice.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/ndisc.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/skb_vlan.h"
#include "nolvo/if_vlan.h"
#include "nolvo/string.h"

namespace {

constexpr u16 ARPOP_RREQUEST = 3, ARPOP_RREPLY = 4;
constexpr u16 ARPHRD_IEEE1394 = 24;
constexpr unsigned int IPV6_HDR_LEN = 40;
constexpr u8 IPPROTO_ICMPV6_NUM = 58;

void mark_answered(struct skbuff *skb) { br_cb(skb)->flags |= BR_CB_PROXYARP_REPLIED; }

// Whether an address is the host's own on the device or on any device
// above it (a VLAN or other upper device of the bridge), under RCU.
int dev_has_ip4(struct net_device *dev, void *priv) {
  __be32 ip = *(const __be32 *)priv;
  struct in_device *in_dev = (struct in_device *)READ_ONCE(dev->ip_ptr);
  return in_dev && inet_confirm_addr(dev_net(dev), in_dev, 0, ip, RT_SCOPE_HOST) == ip;
}

bool local_ip4(struct net_device *dev, __be32 ip) {
  return dev_has_ip4(dev, &ip) || netdev_walk_all_upper_dev_rcu(dev, dev_has_ip4, &ip);
}

int dev_has_ip6(struct net_device *dev, void *priv) {
  return ipv6_chk_addr(dev_net(dev), (const struct in6_addr *)priv, dev, 0);
}

bool local_ip6(struct net_device *dev, struct in6_addr *addr) {
  return dev_has_ip6(dev, addr) || netdev_walk_all_upper_dev_rcu(dev, dev_has_ip6, addr);
}

u16 pvid_of(struct vlan_member_set *vg) { return vg ? READ_ONCE(vg->pvid) : 0; }

// The device whose neighbour table answers: the VLAN device of `vid` above
// the bridge, or the bridge itself without a VLAN.
struct net_device *lookup_device(struct br_bridge *br, u16 vid) {
  if (!vid) return br->dev;
  return __vlan_find_dev_deep_rcu(br->dev, br->vlan_proto, vid);
}

// A reply built for a VLAN: tagged like the request unless that VLAN is the
// port's (or, for the host, the bridge's) PVID; to the port, or back up to
// the host for requests the host sent.
void send_vlan_reply(struct skbuff *reply, struct skbuff *request, struct br_bridge *br, u16 vid,
                     struct br_port *p, bool arp) {
  u16 pvid = p ? pvid_of(rcu_dereference(p->vlan_group)) : pvid_of(rcu_dereference(br->vlan_group));
  if (vid != pvid) __vlan_hwaccel_put_tag(reply, request->vlan_tpid, request->vlan_tag);
  if (p) {
    if (arp)
      arp_xmit(reply);
    else
      dev_queue_xmit(reply);
    return;
  }
  skb_reset_mac_header(reply);
  reply->protocol = eth_type_trans(reply, request->dev);
  reply->pkttype = PACKET_HOST;
  reply->ip_summed = CHECKSUM_UNNECESSARY;
  netif_rx_ni(reply);
}

void arp_reply(struct skbuff *request, struct br_bridge *br, u16 vid, struct br_port *p, const u8 *neigh_mac,
               __be32 tip, const u8 *sha, __be32 sip) {
  struct net_device *dev = request->dev;
  if (!vid) {
    arp_send(ARPOP_REPLY, ETH_P_ARP_TYPE, sip, dev, tip, sha, neigh_mac, sha);
    return;
  }
  struct skbuff *reply = arp_create(ARPOP_REPLY, ETH_P_ARP_TYPE, sip, dev, tip, sha, neigh_mac, sha);
  if (!reply) return;
  send_vlan_reply(reply, request, br, vid, p, true);
}

struct ipv6_fixed_header {
  u8 vtc[4];  // version, traffic class, flow label
  __be16 payload_len;
  u8 next_header;
  u8 hop_limit;
  struct in6_addr saddr, daddr;
};
static_assert(sizeof(ipv6_fixed_header) == IPV6_HDR_LEN, "wire format");

struct nd_lladdr_option {
  u8 type, len;
  u8 addr[ETH_ALEN];
};
static_assert(sizeof(nd_lladdr_option) == 8, "wire format");

// The Ethernet destination of the advertisement: the solicitation's source
// link-layer option, else its Ethernet source; false when an option of
// length 0 makes the solicitation unusable.
bool solicitation_source(struct skbuff *skb, u8 *dest) {
  memcpy(dest, br_eth_hdr(skb)->h_source, ETH_ALEN);
  int off = (int)(IPV6_HDR_LEN + sizeof(struct nd_msg));
  int end = (int)skb->len;
  while (off + 2 <= end) {
    u8 opt[2];
    if (skb_copy_bits(skb, off, opt, 2)) break;
    if (!opt[1]) return false;
    int len = opt[1] * 8;
    if (opt[0] == ND_OPT_SOURCE_LL_ADDR && len >= 8 && off + 8 <= end) {
      struct nd_lladdr_option o;
      if (!skb_copy_bits(skb, off, &o, sizeof(o))) memcpy(dest, o.addr, ETH_ALEN);
      break;
    }
    off += len;
  }
  return true;
}

void nd_advertise(struct skbuff *request, struct br_bridge *br, u16 vid, struct br_port *p, struct neighbour *n,
                  const struct ipv6_fixed_header *req_ip, const struct nd_msg *ns) {
  u8 dest[ETH_ALEN];
  if (!solicitation_source(request, dest)) return;
  struct net_device *dev = request->dev;
  unsigned int icmp_len = sizeof(struct nd_msg) + sizeof(struct nd_lladdr_option);
  struct skbuff *reply = netdev_alloc_skb(dev, ETH_HLEN + IPV6_HDR_LEN + icmp_len + 16);
  if (!reply) return;
  skb_reserve(reply, 16);
  reply->dev = dev;
  reply->protocol = eth_proto(0x86DD);
  skb_reset_mac_header(reply);
  struct ethhdr *eth = (struct ethhdr *)skb_put(reply, ETH_HLEN);
  memcpy(eth->h_dest, dest, ETH_ALEN);
  memcpy(eth->h_source, n->link_addr, ETH_ALEN);
  eth->h_proto = eth_proto(0x86DD);
  skb_pull(reply, ETH_HLEN);
  skb_reset_network_header(reply);
  struct ipv6_fixed_header *ip = (struct ipv6_fixed_header *)skb_put(reply, IPV6_HDR_LEN);
  // Version 6 with the solicitation's traffic class, flow label 0.
  ip->vtc[0] = (u8)(0x60 | (req_ip->vtc[0] & 0x0f));
  ip->vtc[1] = (u8)(req_ip->vtc[1] & 0xf0);
  ip->vtc[2] = ip->vtc[3] = 0;
  ip->payload_len = __builtin_bswap16((u16)icmp_len);
  ip->next_header = IPPROTO_ICMPV6_NUM;
  ip->hop_limit = 255;
  ip->saddr = ns->target;
  ip->daddr = req_ip->saddr;
  struct nd_msg *na = (struct nd_msg *)skb_put(reply, sizeof(struct nd_msg));
  memset(na, 0, sizeof(*na));
  na->type = NDISC_NEIGHBOUR_ADVERTISEMENT;
  na->flags = (u8)(((n->flags & NTF_ROUTER) ? ND_NA_ROUTER : 0) | ND_NA_SOLICITED | ND_NA_OVERRIDE);
  na->target = ns->target;
  struct nd_lladdr_option *opt = (struct nd_lladdr_option *)skb_put(reply, sizeof(struct nd_lladdr_option));
  opt->type = ND_OPT_TARGET_LL_ADDR;
  opt->len = 1;
  memcpy(opt->addr, n->link_addr, ETH_ALEN);
  na->csum = csum_ipv6_magic(ip->saddr.s6_addr, ip->daddr.s6_addr, icmp_len, IPPROTO_ICMPV6_NUM,
                             csum_partial(na, (int)icmp_len, 0));
  skb_push(reply, ETH_HLEN);
  if (vid) {
    send_vlan_reply(reply, request, br, vid, p, false);
    return;
  }
  if (p) {
    dev_queue_xmit(reply);
    return;
  }
  skb_reset_mac_header(reply);
  reply->protocol = eth_type_trans(reply, dev);
  reply->pkttype = PACKET_HOST;
  reply->ip_summed = CHECKSUM_UNNECESSARY;
  netif_rx_ni(reply);
}

} // namespace

// The bridge option follows whether any port suppresses neighbour messages.
void br_neigh_suppress_update(struct br_bridge *br) {
  bool any = false;
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (READ_ONCE(p->flags) & BR_NEIGH_SUPPRESS) {
      any = true;
      break;
    }
  }
  if (any)
    br->options |= BROPT_NEIGH_SUPPRESS;
  else
    br->options &= ~BROPT_NEIGH_SUPPRESS;
}

// The neighbour step of a frame on the bridge, data at its network header:
// ARP and RARP always, IPv6 neighbour discovery while some port suppresses.
void br_neigh_suppress_frame(struct skbuff *skb, struct br_bridge *br, u16 vid, struct br_port *p) {
  __be16 proto = skb->protocol;
  if (proto == eth_proto(0x0806) || proto == eth_proto(0x8035)) {
    br_arp_suppress(skb, br, vid, p);
    return;
  }
  if (proto != eth_proto(0x86DD) || !(br->options & BROPT_NEIGH_SUPPRESS)) return;
  struct ipv6_fixed_header ip;
  struct nd_msg buf;
  if (skb_copy_bits(skb, 0, &ip, sizeof(ip)) || ip.next_header != IPPROTO_ICMPV6_NUM) return;
  struct nd_msg *msg = br_nd_message(skb, &buf);
  if (msg) br_nd_suppress(skb, br, vid, p, msg);
}

// An ARP or RARP frame, data at its ARP header, under RCU.
void br_arp_suppress(struct skbuff *skb, struct br_bridge *br, u16 vid, struct br_port *p) {
  struct net_device *dev = br->dev;
  br_cb(skb)->flags &= (u8)~BR_CB_PROXYARP_REPLIED;
  if (dev->flags & IFF_NOARP) return;
  if (!pskb_may_pull(skb, arp_hdr_len(dev))) return;
  const struct arp_header *arp = (const struct arp_header *)skb->data;
  if (arp->proto_type != eth_proto(0x0800) || arp->hw_len != dev->addr_len || arp->proto_len != 4) return;
  const u8 *sha = (const u8 *)(arp + 1);
  __be32 sip, tip;
  memcpy(&sip, sha + dev->addr_len, 4);
  unsigned int tip_off = dev->addr_len + 4 + (dev->type == ARPHRD_IEEE1394 ? 0 : dev->addr_len);
  memcpy(&tip, sha + tip_off, 4);
  u32 tip_host = __builtin_bswap32(tip);
  if ((tip_host >> 24) == 127 || (tip_host >> 28) == 0xe) return;
  u16 op = __builtin_bswap16(arp->op);
  bool suppress = br->options & BROPT_NEIGH_SUPPRESS;
  if (suppress) {
    if (p && (p->flags & BR_NEIGH_SUPPRESS)) return;
    // A probe or a gratuitous announcement.
    if (op != ARPOP_RREQUEST && op != ARPOP_RREPLY && (sip == 0 || sip == tip)) {
      mark_answered(skb);
      return;
    }
  }
  if (op != ARPOP_REQUEST) return;
  struct net_device *vlandev = lookup_device(br, vid);
  if (!vlandev) return;
  if (suppress && local_ip4(vlandev, tip)) {
    mark_answered(skb);  // the host answers itself
    return;
  }
  struct neighbour *n = neigh_lookup(&arp_tbl, &tip, vlandev);
  if (!n) return;
  if (READ_ONCE(n->state) & NUD_VALID) {
    struct br_fdb_entry *f = br_fdb_lookup(br, n->link_addr, vid);
    if (f) {
      struct br_port *owner = READ_ONCE(f->dst);
      if ((p && (p->flags & BR_PROXYARP)) ||
          (owner && (READ_ONCE(owner->flags) & (BR_PROXYARP_WIFI | BR_NEIGH_SUPPRESS)))) {
        u8 mac[ETH_ALEN], requester[ETH_ALEN];
        memcpy(mac, n->link_addr, ETH_ALEN);
        memcpy(requester, sha, ETH_ALEN);
        arp_reply(skb, br, vid, p, mac, tip, requester, sip);
        mark_answered(skb);
      } else if (suppress) {
        mark_answered(skb);
      }
    }
  }
  neigh_release(n);
}

struct nd_msg *br_nd_message(struct skbuff *skb, struct nd_msg *buf) {
  if (skb_copy_bits(skb, (int)IPV6_HDR_LEN, buf, sizeof(*buf))) return nullptr;
  if (buf->code != 0) return nullptr;
  if (buf->type != NDISC_NEIGHBOUR_SOLICITATION && buf->type != NDISC_NEIGHBOUR_ADVERTISEMENT) return nullptr;
  return buf;
}

// An IPv6 neighbour-discovery frame, data at its IPv6 header, under RCU.
void br_nd_suppress(struct skbuff *skb, struct br_bridge *br, u16 vid, struct br_port *p, struct nd_msg *msg) {
  br_cb(skb)->flags &= (u8)~BR_CB_PROXYARP_REPLIED;
  if (p && (p->flags & BR_NEIGH_SUPPRESS)) return;
  if (msg->type == NDISC_NEIGHBOUR_ADVERTISEMENT) {
    if (!(msg->flags & ND_NA_SOLICITED)) mark_answered(skb);
    return;
  }
  struct ipv6_fixed_header ip;
  if (skb_copy_bits(skb, 0, &ip, sizeof(ip))) return;
  // Duplicate-address detection is never answered by proxy.
  if (ipv6_addr_any(&ip.saddr) || ipv6_addr_equal(&ip.saddr, &ip.daddr)) {
    mark_answered(skb);
    return;
  }
  struct net_device *vlandev = lookup_device(br, vid);
  if (!vlandev) return;
  struct in6_addr target = msg->target;
  if (local_ip6(vlandev, &target)) {
    mark_answered(skb);
    return;
  }
  struct neighbour *n = neigh_lookup(&nd_tbl, &target, vlandev);
  if (!n) return;
  if (READ_ONCE(n->state) & NUD_VALID) {
    struct br_fdb_entry *f = br_fdb_lookup(br, n->link_addr, vid);
    if (f) {
      struct br_port *owner = READ_ONCE(f->dst);
      if (owner && (READ_ONCE(owner->flags) & BR_NEIGH_SUPPRESS)) {
        nd_advertise(skb, br, vid, p, n, &ip, msg);
        mark_answered(skb);
      } else if (br->options & BROPT_NEIGH_SUPPRESS) {
        mark_answered(skb);
      }
    }
  }
  neigh_release(n);
}
