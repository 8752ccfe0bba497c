// The "tst%d" test driver.
#include "dev_fixture.h"
#include "net/dst_metadata.h"
#include "net/etherdevice.h"
#include "nolvo/bottom_half.h"
#include "nolvo/softirq.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace dev_test {

// Implements a fake Ethernet driver whose settings and records live in each device's private area,
// where a test sets them and reads them back. A transmitted frame reaches tst_xmit, which discards
// background multicast and neighbour traffic first, then counts the frame and disposes of it by
// the device's mode. Creation registers the device but leaves it down, so tst_open comes before
// normal sending. Frames that go back through the receive path are processed later, and tst_drain
// gives that work a bounded time to finish.
bool is_stack_chatter(const u8 *f, unsigned int len, bool solicits) {
  if (len < ETH_HLEN + 20) return false;
  const u8 *ip = f + ETH_HLEN;
  if (f[12] == 0x08 && f[13] == 0x00) {
    // IPv4 with protocol 2 (IGMP): reports of versions 1-3 and the leave.
    unsigned int ihl = (ip[0] & 15u) * 4;
    // The length test makes ip[ihl] readable: with ihl 24 the frame must exceed 38 bytes.
    if (ihl < 20 || ip[9] != 2 || len <= ETH_HLEN + ihl) return false;
    u8 type = ip[ihl];
    return type == 0x12 || type == 0x16 || type == 0x17 || type == 0x22;
  }
  if (f[12] != 0x86 || f[13] != 0xdd || len < ETH_HLEN + 40 + 1) return false;
  // IPv6: ICMPv6 (58) straight after the header or after one hop-by-hop
  // header (0), as listener messages carry the router-alert option.
  unsigned int off = 40;
  u8 next = ip[6];
  if (next == 0) {
    if (len < ETH_HLEN + 40 + 8) return false;
    next = ip[40];
    // The extension length counts 8-byte units beyond the first, so 0 gives off = 48.
    off += 8u * (ip[41] + 1u);
  }
  if (next != 58 || len <= ETH_HLEN + off) return false;
  u8 type = ip[off];
  if (type == 131 || type == 132 || type == 143) return true;
  // Router (133) and neighbour (135) solicitations.
  return solicits && (type == 133 || type == 135);
}

namespace {

int tst_init(struct net_device *dev) {
  tst(dev)->init_calls++;
  return 0;
}
void tst_uninit(struct net_device *dev) { tst(dev)->uninit_calls++; }
int tst_ndo_open(struct net_device *dev) {
  tst(dev)->open_calls++;
  return 0;
}
int tst_stop(struct net_device *dev) {
  tst(dev)->stop_calls++;
  return 0;
}
void tst_change_rx_flags(struct net_device *dev, int flags) {
  tst(dev)->rx_flags_calls++;
  tst(dev)->last_rx_flags = flags;
}

// An IPv6 multicast listener message (behind the hop-by-hop header IPv6 gives it).
bool listener_message(const struct skbuff *skb) {
  // The furthest byte read is h[48] behind a 14-byte Ethernet header; paged data is not reachable
  // through skb->data.
  if (skb->protocol != eth_proto(ETH_P_IPV6) || skb_is_nonlinear(skb) || skb->len < 14 + 49) return false;
  const u8 *h = skb->data;
  if (h[12] == 0x86 && h[13] == 0xdd) h += 14;
  if ((h[0] >> 4) != 6 || h[6] != 0 || h[40] != 58) return false;
  return h[48] == 130 || h[48] == 131 || h[48] == 132 || h[48] == 143;
}

int tst_xmit(struct skbuff *skb, struct net_device *dev) {
  struct tst_priv *p = tst(dev);
  // Devices that come up report their IPv6 groups by themselves some ticks later; the records of
  // the cases leave those reports out (taps still see them).
  if ((p->skip_chatter_of && p->skip_chatter_of->address && skb->len >= ETH_HLEN &&
       !memcmp(skb->data + ETH_ALEN, p->skip_chatter_of->address, ETH_ALEN) &&
       is_stack_chatter(skb->data, skb_headlen(skb), true)) ||
      (!p->keep_listener_messages && listener_message(skb))) {
    // Runs before the mode switch, so even a busy device consumes these frames and reports
    // success.
    kfree_skb(skb);
    return NETDEV_TX_OK;
  }
  p->xmit_count++;
  switch (p->mode) {
  case tst_mode::busy:
    // Busy leaves the frame with the caller, so it must not be freed here.
    return NETDEV_TX_BUSY;
  case tst_mode::drop:
    kfree_skb(skb);
    return NET_XMIT_DROP;
  case tst_mode::forward:
    skb->dev = p->next;
    // dev_queue_xmit takes over the frame, hence the direct return past the final kfree_skb.
    p->forward_rc = dev_queue_xmit(skb);
    return NETDEV_TX_OK;
  case tst_mode::reenter:
    // Changed before resending, so a nested call is recorded instead of recursing again.
    p->mode = tst_mode::record;
    p->forward_rc = dev_queue_xmit(skb);
    return NETDEV_TX_OK;
  case tst_mode::loopback:
    skb->protocol = skb->protocol ? skb->protocol : eth_proto(ETH_P_IP);
    netif_rx(skb);
    return NETDEV_TX_OK;
  case tst_mode::record:
    p->last_cb0 = *(u32 *)skb->control_block;
    p->last_len = skb->len;
    p->last_protocol = skb->protocol;
    p->last_tc_index = skb->tc_class_index;
    // A 10-byte frame leaves last_head[10] to [15] as they were.
    memcpy(p->last_head, skb->data, skb->len < 16 ? skb->len : 16);
    if (const struct tunnel_metadata *info = skb_tunnel_info(skb)) {
      p->last_had_tunnel = true;
      p->last_tunnel_id = info->key.tun_id;
    } else {
      // last_tunnel_id keeps its old value; check this flag first.
      p->last_had_tunnel = false;
    }
    break;
  }
  kfree_skb(skb);
  return NETDEV_TX_OK;
}

} // namespace

void tst_setup(struct net_device *dev) {
  dev->driver_ops = &tst_ops;
  dev->type = ARPHRD_ETHER;
  dev->addr_len = 6;
  dev->mtu = 1500;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  dev->features = NETIF_F_SG | NETIF_F_HW_CSUM;
  dev->priv_flags |= IFF_NO_QUEUE;  // a virtual device: sent straight to the driver
}

const struct netdev_driver_ops tst_ops = {
    .ndo_init = tst_init,
    .ndo_uninit = tst_uninit,
    .ndo_open = tst_ndo_open,
    .ndo_stop = tst_stop,
    .ndo_start_xmit = tst_xmit,
    .ndo_change_rx_flags = tst_change_rx_flags,
};

struct net_device *tst_create(const char *name, int ifindex, tst_mode mode) {
  struct net_device *dev = alloc_netdev(sizeof(struct tst_priv), name, NET_NAME_ENUM, tst_setup);
  if (!dev) return nullptr;
  tst(dev)->mode = mode;
  dev->ifindex = ifindex;
  // Devices created here share this address, so the source match in tst_xmit cannot tell them
  // apart.
  static const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
  memcpy(dev->address, mac, 6);
  // Unregistering then frees the device, so tst_destroy does not; a failed registration still
  // needs the explicit free below.
  dev->free_on_unregister = true;
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  return dev;
}

void tst_destroy(struct net_device *dev) {
  if (dev) unregister_netdev(dev);
}

int tst_open(struct net_device *dev) {
  rtnl_lock();
  int err = dev_open(dev, nullptr);
  rtnl_unlock();
  return err;
}

struct skbuff *tst_frame(struct net_device *dev, u16 proto, unsigned int len) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  // Headroom must be reserved before skb_put, while the buffer is empty.
  skb_reserve(skb, 64);
  memset(skb_put(skb, len), 0x5a, len);
  skb->dev = dev;
  skb->protocol = eth_proto(proto);
  skb_reset_mac_header(skb);
  return skb;
}

void tst_drain(void) {
  for (int i = 0; i < 200; i++) {
    if (!skb_queue_len(&softnet_state.backlog_input) && !skb_queue_len(&softnet_state.backlog_work) &&
        !(softirq_pending() & (1u << NET_RX_SOFTIRQ)))
      return;
    local_bh_disable();
    // Re-enabling bottom halves runs pending softirqs; the sleep then lets other contexts
    // progress, for at most 200 rounds.
    local_bh_enable();
    msleep(1);
  }
}

} // namespace dev_test
