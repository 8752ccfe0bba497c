// Bridges over "tst%d" devices for the bridge suites.
#include "br_fixture.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/bottom_half.h"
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

int tap_rcv(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *pt, struct net_device *) {
  struct tap *t = container_of(pt, struct tap, pt);
  if (skb->pkttype == PACKET_OUTGOING) {
    const u8 *start = skb_mac_header(skb);
    unsigned int len = (unsigned int)(skb->tail - start);
    bool own = t->chatter_of && t->chatter_of->address && len >= ETH_HLEN &&
               !memcmp(start + ETH_ALEN, t->chatter_of->address, ETH_ALEN);
    if (t->ignore_igmp && dev_test::is_stack_chatter(start, len, own)) {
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
