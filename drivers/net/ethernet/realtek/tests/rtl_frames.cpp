// Frames for the RTL8139-family suites on QEMU's rtl8139 with user
// networking: ARP, DHCP and UDP frames from eth0's address to slirp, and a
// handler that notes slirp's answers.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "net/etherdevice.h"
#include "net/net_namespace.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "rtl_frames.h"

namespace rtl_frames {

const u8 our_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const u8 slirp_mac[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};


struct net_device *eth0() {
  struct net_device *dev = dev_get_by_name(&init_net, "eth0");
  if (dev) dev_put(dev);
  return dev;
}

bool wait_for(bool (*cond)(void), int tenths_of_ms) {
  for (int i = 0; i < tenths_of_ms && !cond(); i++) msleep(10);
  return cond();
}

// ---- frames -----------------------------------------------------------------------------------

void put16(u8 *p, u16 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
void put32(u8 *p, u32 v) {
  put16(p, (u16)(v >> 16));
  put16(p + 2, (u16)v);
}
u16 get16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
u32 get32(const u8 *p) { return (u32)get16(p) << 16 | get16(p + 2); }

u16 ip_csum(const u8 *p, unsigned int len) {
  u32 sum = 0;
  for (unsigned int i = 0; i + 1 < len; i += 2) sum += get16(p + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (u16)~sum;
}

// A frame of `len` bytes after the Ethernet header, zeroed, headers left to the caller.
struct skbuff *frame(const u8 *dst, u16 proto, unsigned int len) {
  unsigned int total = ETH_HLEN + len < 60 ? 60 : ETH_HLEN + len;
  struct skbuff *skb = alloc_skb(total + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *p = skb_put_zero(skb, total);
  memcpy(p, dst, 6);
  memcpy(p + 6, our_mac, 6);
  put16(p + 12, proto);
  skb->dev = eth0();
  skb->protocol = eth_proto(proto);
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, ETH_HLEN);
  return skb;
}

// IPv4 and UDP headers at the network header; returns the UDP payload.
u8 *ip_udp(struct skbuff *skb, u32 src, u32 dst, u16 sport, u16 dport, unsigned int payload) {
  u8 *ip = skb_network_header(skb);
  ip[0] = 0x45;
  put16(ip + 2, (u16)(20 + 8 + payload));
  ip[8] = 64;
  ip[9] = 17;
  put32(ip + 12, src);
  put32(ip + 16, dst);
  put16(ip + 10, ip_csum(ip, 20));
  u8 *udp = ip + 20;
  put16(udp, sport);
  put16(udp + 2, dport);
  put16(udp + 4, (u16)(8 + payload));
  return udp + 8;
}

struct skbuff *arp_request(u32 target) {
  struct skbuff *skb = frame(bcast, ETH_P_ARP, 28);
  u8 *a = skb_network_header(skb);
  put16(a, 1);
  put16(a + 2, ETH_P_IP);
  a[4] = 6;
  a[5] = 4;
  put16(a + 6, 1);
  memcpy(a + 8, our_mac, 6);
  put32(a + 14, OUR_IP);
  put32(a + 24, target);
  return skb;
}

struct skbuff *dhcp_discover(u32 xid) {
  struct skbuff *skb = frame(bcast, ETH_P_IP, 20 + 8 + 300);
  u8 *b = ip_udp(skb, 0, 0xffffffffu, 68, 67, 300);
  b[0] = 1;  // request
  b[1] = 1;
  b[2] = 6;
  put32(b + 4, xid);
  put16(b + 10, 0x8000);  // broadcast reply
  memcpy(b + 28, our_mac, 6);
  put32(b + 236, 0x63825363);
  b[240] = 53;
  b[241] = 1;
  b[242] = 1;  // discover
  b[243] = 255;
  return skb;
}

// A UDP frame to the gateway's discard port carrying `text`.
struct skbuff *udp_marked(const char *text) {
  unsigned int n = (unsigned int)strlen(text);
  struct skbuff *skb = frame(slirp_mac, ETH_P_IP, 20 + 8 + n);
  memcpy(ip_udp(skb, OUR_IP, GW_IP, 4000, 9, n), text, n);
  return skb;
}

int xmit(struct skbuff *skb) { return dev_queue_xmit(skb); }

// ---- what comes back --------------------------------------------------------------------------------

struct seen_frames seen;

int on_frame(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *, struct net_device *) {
  seen.frames++;
  const u8 *p = skb->data;
  if (skb->protocol == eth_proto(ETH_P_ARP) && skb->len >= 28 && get16(p + 6) == 2) {
    memcpy(seen.arp_sender, p + 8, 6);
    seen.arp_reply = true;
  } else if (skb->protocol == eth_proto(ETH_P_IP) && skb->len >= 20 + 8 + 244 && p[9] == 17 &&
             get16(p + 22) == 68) {
    const u8 *b = p + 28;
    if (b[0] == 2 && get32(b + 4) == seen.xid && get32(b + 236) == 0x63825363 && b[240] == 53 && b[242] == 2) {
      seen.offered = get32(b + 16);
      seen.dhcp_offer = true;
    }
  }
  kfree_skb(skb);
  return 0;
}

struct rx_protocol_handler arp_handler, ip_handler;

static void listen_for(struct rx_protocol_handler *h, struct net_device *dev, u16 proto) {
  *h = {};
  h->proto_type = eth_proto(proto);
  h->bound_dev = dev;
  h->receive_fn = on_frame;
  dev_add_pack(h);
}

void listen_on(struct net_device *dev) {
  listen_for(&arp_handler, dev, ETH_P_ARP);
  listen_for(&ip_handler, dev, ETH_P_IP);
}

bool arp_replied() { return seen.arp_reply; }
bool dhcp_offered() { return seen.dhcp_offer; }

// Asks for the gateway's address and waits for the answer; a loaded host may keep the guest from
// seeing it within one wait, so the question is asked up to three times.
bool arp_round_trip() {
  seen.arp_reply = false;
  for (int tries = 0; tries < 3 && !seen.arp_reply; tries++) {
    xmit(arp_request(GW_IP));
    wait_for(arp_replied);
  }
  return seen.arp_reply && !memcmp(seen.arp_sender, slirp_mac, 6);
}

bool arp_and_dhcp(struct ktest *t, u32 xid) {
  memset(&seen, 0, sizeof(seen));
  KT_EXPECT_TRUE(t, arp_round_trip());
  seen.xid = xid;
  xmit(dhcp_discover(seen.xid));
  if (!KT_EXPECT_TRUE(t, wait_for(dhcp_offered))) return false;
  return KT_EXPECT_EQ(t, seen.offered, OUR_IP);
}

void open_and_ask_gateway(struct ktest *t, struct net_device *dev) {
  rtnl_lock();
  int rc = dev_open(dev, nullptr);
  rtnl_unlock();
  KT_ASSERT_EQ(t, rc, 0);
  listen_for(&arp_handler, dev, ETH_P_ARP);
  KT_EXPECT_TRUE(t, arp_round_trip());
  dev_remove_pack(&arp_handler);
}

}  // namespace rtl_frames
