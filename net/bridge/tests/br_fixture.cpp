// Bridges over "tst%d" devices for the bridge suites.
#include "br_fixture.h"
#include "net/addrconf.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "net/netlink.h"
#include "net/socket.h"
#include "nolvo/bottom_half.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace br_test {

void port_mac(u8 *mac, unsigned int n) {
  const u8 m[ETH_ALEN] = {0x02, 0, 0, 0, 0x0b, (u8)n};
  memcpy(mac, m, ETH_ALEN);
}

bool rig_make(struct rig *r, const char *name, unsigned int n, bool open) {
  memset(r, 0, sizeof(*r));
  if (br_bridge_create(&init_net, name)) return false;
  rtnl_lock();
  r->br_dev = __dev_get_by_name(&init_net, name);
  rtnl_unlock();
  r->br = br_of(r->br_dev);
  for (unsigned int i = 0; i < n; i++) {
    struct net_device *dev = dev_test::tst_create();
    if (!dev) {
      rig_destroy(r);
      return false;
    }
    port_mac(dev->address, i + 1);
    // No IPv6 on the ports: their own solicitations and reports (sent some ticks after they come
    // up, without a link header) would add to the frames the cases count and see.
    if (struct inet6_device *idev = __in6_dev_get(dev)) idev->cnf.disable_ipv6 = 1;
    // The bridge device's own reports and solicitations are not the tests' traffic.
    dev_test::tst(dev)->skip_chatter_of = r->br_dev;
    r->port_dev[r->nports++] = dev;
    dev_test::tst_open(dev);
    rtnl_lock();
    int err = br_port_attach(r->br, dev, nullptr);
    rtnl_unlock();
    if (err) {
      rig_destroy(r);
      return false;
    }
  }
  if (open) {
    rtnl_lock();
    dev_open(r->br_dev, nullptr);
    rtnl_unlock();
  }
  return true;
}

void rig_destroy(struct rig *r) {
  // The ports outlive the bridge device by a moment: they stop comparing with it first.
  for (unsigned int i = 0; i < r->nports; i++) dev_test::tst(r->port_dev[i])->skip_chatter_of = nullptr;
  if (r->br_dev) {
    rtnl_lock();
    dev_close(r->br_dev);
    br_bridge_delete(r->br_dev, nullptr);
    rtnl_unlock();
  }
  for (unsigned int i = 0; i < r->nports; i++) dev_test::tst_destroy(r->port_dev[i]);
  memset(r, 0, sizeof(*r));
}

struct socket *vlan_listener(u32 port) {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, port, 0};
  int group = 33;
  struct sockopt_value v = {};
  v.kernel = &group;
  v.is_kernel = true;
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a)) ||
      s->ops->setsockopt(s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, v, sizeof(group))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

unsigned int read_notices(struct socket *s, struct notice *out, unsigned int max) {
  static u8 in[4096] __aligned(4);
  unsigned int n = 0;
  for (;;) {
    struct sockaddr_storage name = {};
    struct sock_msg msg = {};
    msg.name = &name;
    struct kvec kv = {in, sizeof(in)};
    int len = kernel_recvmsg(s, &msg, &kv, 1, sizeof(in), MSG_DONTWAIT);
    if (len <= 0) return n;
    const struct nlmsg_header *nlh = (const struct nlmsg_header *)in;
    for (int left = len; nlmsg_ok(nlh, left); nlh = nlmsg_next(nlh, &left)) {
      if (n == max) return n + 1;
      // The 8-byte VLAN message header, then one entry: 1 info {flags, vid}, 2 range end.
      u32 ifi;
      memcpy(&ifi, (const u8 *)nlmsg_data(nlh) + 4, 4);
      struct notice got = {nlh->type, (int)ifi, 0, 0};
      struct nlattr *entry = nla_find(nlmsg_attrdata(nlh, 8), nlmsg_attrlen(nlh, 8), 1);
      if (entry) {
        struct nlattr *info = nla_find_nested(entry, 1), *range = nla_find_nested(entry, 2);
        if (info && nla_len(info) >= 4) memcpy(&got.first, (const u8 *)nla_data(info) + 2, 2);
        got.last = range ? nla_get_u16(range) : got.first;
      }
      out[n++] = got;
    }
  }
}

void expect_notices(struct ktest *t, struct socket *s, const struct notice *want, unsigned int nwant) {
  struct notice got[8];
  unsigned int n = read_notices(s, got, 8);
  KT_EXPECT_EQ(t, n, nwant);
  for (unsigned int i = 0; i < n && i < nwant; i++) {
    bool ok = got[i].type == want[i].type && got[i].ifindex == want[i].ifindex &&
              (!want[i].first || (got[i].first == want[i].first && got[i].last == want[i].last));
    if (!ok)
      KT_FAIL(t, "notice %u: type %d for %d vlans %u-%u, wanted type %d for %d vlans %u-%u", i, got[i].type,
              got[i].ifindex, got[i].first, got[i].last, want[i].type, want[i].ifindex, want[i].first, want[i].last);
  }
}

struct br_port *rig_port(struct rig *r, unsigned int i) { return br_port_of(r->port_dev[i]); }

unsigned int rig_sent(struct rig *r, unsigned int i) { return dev_test::tst(r->port_dev[i])->xmit_count; }

void rig_receive(struct rig *r, unsigned int i, const u8 *dest, const u8 *src, u16 type, unsigned int len) {
  struct net_device *dev = r->port_dev[i];
  struct skbuff *skb = dev_test::tst_frame(dev, type, ETH_HLEN + len);
  if (!skb) return;
  struct ethhdr *eh = (struct ethhdr *)skb->data;
  memcpy(eh->h_dest, dest, ETH_ALEN);
  memcpy(eh->h_source, src, ETH_ALEN);
  eh->h_proto = eth_proto(type);
  skb->protocol = eth_type_trans(skb, dev);
  local_bh_disable();
  netif_receive_skb(skb);
  local_bh_enable();
}

namespace {

// The type of an Ethernet frame behind up to two 802.1Q or 802.1ad tags, 0 when it is cut short;
// `payload` gets the offset of what follows the type.
u16 frame_type(const u8 *f, unsigned int len, unsigned int *payload = nullptr) {
  unsigned int off = 12;
  for (int tags = 0;; tags++) {
    if (len < off + 2) return 0;
    u16 type = (u16)((f[off] << 8) | f[off + 1]);
    if ((type != 0x8100 && type != 0x88A8) || tags == 2) {
      if (payload) *payload = off + 2;
      return type;
    }
    off += 4;
  }
}

// An ARP request behind up to two VLAN tags: the IPv4 side of a device's own solicitations.
bool is_arp_request(const u8 *f, unsigned int len) {
  unsigned int arp = 0;
  return frame_type(f, len, &arp) == 0x0806 && len >= arp + 8 && f[arp + 6] == 0 && f[arp + 7] == 1;
}

int tap_rcv(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *pt, struct net_device *) {
  struct tap *t = container_of(pt, struct tap, pt);
  if (skb->pkttype == PACKET_OUTGOING) {
    const u8 *start = skb_mac_header(skb);
    unsigned int len = (unsigned int)(skb->tail - start);
    bool own = t->chatter_of && t->chatter_of->address && len >= ETH_HLEN &&
               !memcmp(start + ETH_ALEN, t->chatter_of->address, ETH_ALEN);
    if ((t->ignore_igmp && (dev_test::is_stack_chatter(start, len, own) || (own && is_arp_request(start, len)))) ||
        (t->only_type && frame_type(start, len) != t->only_type) ||
        (t->only_src && (len < ETH_HLEN || memcmp(start + ETH_ALEN, t->only_src, ETH_ALEN)))) {
      kfree_skb(skb);
      return 0;
    }
    t->len = len < sizeof(t->frame) ? len : sizeof(t->frame);
    memcpy(t->frame, start, t->len);
    t->count++;
  }
  kfree_skb(skb);
  return 0;
}

} // namespace

void tap_attach(struct tap *t, struct net_device *dev) {
  memset(t, 0, sizeof(*t));
  t->pt.proto_type = eth_proto(0x0003);
  t->pt.bound_dev = dev;
  t->pt.receive_fn = tap_rcv;
  dev_add_pack(&t->pt);
}

void tap_detach(struct tap *t) { dev_remove_pack(&t->pt); }

} // namespace br_test
