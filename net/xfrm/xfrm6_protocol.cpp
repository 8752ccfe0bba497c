// IPv6 receive entry points of IPsec: priority-ordered handler lists for
// ESP, AH and IP compression, the IPv6 protocol records that feed them, and
// the finish of transport-mode packets.
#include "net/checksum.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "net/udp.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"
#include "xfrm_internal.h"

namespace {

struct xfrm6_protocol *esp6_handlers, *ah6_handlers, *ipcomp6_handlers;
DEFINE_MUTEX(xfrm6_protocol_mutex);

struct ipv6_skb_cb *cb_of(struct skbuff *skb) { return (struct ipv6_skb_cb *)skb->control_block; }

// Returns the address of the list head, since registering or removing a handler may have to change
// the head itself. Null means a protocol other than the three, and every caller tests for it.
struct xfrm6_protocol **handler_list(u8 protocol) {
  switch (protocol) {
  case IPPROTO_ESP_XFRM:
    return &esp6_handlers;
  case IPPROTO_AH_XFRM:
    return &ah6_handlers;
  case IPPROTO_COMP_XFRM:
    return &ipcomp6_handlers;
  default:
    return nullptr;
  }
}

// No handler took the packet: destination unreachable, port unreachable.
void unreachable(struct skbuff *skb) {
  icmp6_send(skb, 1, 4, 0, nullptr, cb_of(skb));
  kfree_skb(skb);
}

// Offers the packet to the handlers in list order. -EINVAL means not mine and moves on; any other
// value, errors included, means the handler has taken the packet and ends the walk. If the first
// returns -EINVAL and the second 0, a third is not asked.
int protocol_receive(struct skbuff *skb, struct xfrm6_protocol *list) {
  XFRM_SPI_CB(skb)->tunnel = nullptr;
  rcu_read_lock();
  for (struct xfrm6_protocol *h = READ_ONCE(list); h; h = READ_ONCE(h->next)) {
    int ret = h->handler(skb);
    if (ret != -EINVAL) {
      rcu_read_unlock();
      return ret;
    }
  }
  rcu_read_unlock();
  unreachable(skb);
  return 0;
}

// The answer is read the other way round from protocol_receive: 0 claims the error, and anything
// else passes it on. The skb is not freed here.
int protocol_error(struct skbuff *skb, u8 type, u8 code, int offset, __be32 info, struct xfrm6_protocol *list) {
  rcu_read_lock();
  for (struct xfrm6_protocol *h = READ_ONCE(list); h; h = READ_ONCE(h->next))
    if (h->err_handler && !h->err_handler(skb, type, code, offset, info)) {
      rcu_read_unlock();
      return 0;
    }
  rcu_read_unlock();
  return -ENOENT;
}

int xfrm_ipv6_esp_receive(struct skbuff *skb) { return protocol_receive(skb, esp6_handlers); }
int xfrm_ipv6_ah_receive(struct skbuff *skb) { return protocol_receive(skb, ah6_handlers); }
int xfrm_ipv6_ipcomp_receive(struct skbuff *skb) { return protocol_receive(skb, ipcomp6_handlers); }
int xfrm_ipv6_esp_error(struct skbuff *skb, void *, u8 type, u8 code, int offset, __be32 info) {
  return protocol_error(skb, type, code, offset, info, esp6_handlers);
}
int xfrm_ipv6_ah_error(struct skbuff *skb, void *, u8 type, u8 code, int offset, __be32 info) {
  return protocol_error(skb, type, code, offset, info, ah6_handlers);
}
int xfrm_ipv6_ipcomp_error(struct skbuff *skb, void *, u8 type, u8 code, int offset, __be32 info) {
  return protocol_error(skb, type, code, offset, info, ipcomp6_handlers);
}

// Exempt from the input policy check.
const struct inet6_protocol_entry esp6_protocol = {xfrm_ipv6_esp_receive, xfrm_ipv6_esp_error, INET6_PROTO_NOPOLICY};
const struct inet6_protocol_entry ah6_protocol = {xfrm_ipv6_ah_receive, xfrm_ipv6_ah_error, INET6_PROTO_NOPOLICY};
const struct inet6_protocol_entry ipcomp6_protocol = {xfrm_ipv6_ipcomp_receive, xfrm_ipv6_ipcomp_error,
                                                      INET6_PROTO_NOPOLICY};

// Anything that is not ESP or AH falls to the IP compression record; both callers have already had
// handler_list reject other protocols.
const struct inet6_protocol_entry *ip6_protocol_record(u8 protocol) {
  return protocol == IPPROTO_ESP_XFRM ? &esp6_protocol
         : protocol == IPPROTO_AH_XFRM ? &ah6_protocol
                                       : &ipcomp6_protocol;
}

// The packet is queued for ipv6_receive_finish rather than passed to it directly, which keeps
// nested transforms from deepening the call stack. If queueing fails, nobody else owns the packet
// and it is freed.
int xfrm_ipv6_receive_finish(struct net_namespace *net, struct sock *, struct skbuff *skb) {
  if (xfrm_trans_queue_net(net, skb, ipv6_receive_finish)) {
    kfree_skb(skb);
    return 1;
  }
  return 0;
}

}  // namespace

int xfrm6_rcv_spi(struct skbuff *skb, int nexthdr, __be32 spi, void *tunnel) {
  struct xfrm_spi_cb *cb = XFRM_SPI_CB(skb);
  cb->tunnel = tunnel;
  cb->family = XFRM_AF_INET6;
  // The IPv6 header has 8 fixed bytes and the 16-byte source address before the destination
  // address, so that one starts at offset 8 + 16 = 24.
  cb->daddroff = 24;
  return xfrm_input(skb, nexthdr, spi, 0);
}

int xfrm6_rcv_tnl(struct skbuff *skb, void *tunnel) {
  return xfrm6_rcv_spi(skb, skb_network_header(skb)[cb_of(skb)->nhoff], 0, tunnel);
}

int xfrm6_rcv(struct skbuff *skb) { return xfrm6_rcv_tnl(skb, nullptr); }

int xfrm6_rcv_encap(struct skbuff *skb, int nexthdr, __be32 spi, int encap_type) {
  struct xfrm_spi_cb *cb = XFRM_SPI_CB(skb);
  cb->tunnel = nullptr;
  cb->family = XFRM_AF_INET6;
  cb->daddroff = 24;
  struct xfrm6_protocol **list = handler_list((u8)nexthdr);
  if (list) {
    // A packet without a route gets one before a handler sees it. If that route carries an error,
    // the packet is dropped without an ICMP message.
    if (!skb_dst(skb)) {
      ip6_route_receive(skb);
      if (skb_dst(skb)->error) {
        kfree_skb(skb);
        return 0;
      }
    }
    rcu_read_lock();
    for (struct xfrm6_protocol *h = READ_ONCE(*list); h; h = READ_ONCE(h->next)) {
      int ret = h->input_handler(skb, nexthdr, spi, encap_type);
      if (ret != -EINVAL) {
        rcu_read_unlock();
        return ret;
      }
    }
    rcu_read_unlock();
  }
  unreachable(skb);
  return 0;
}

int xfrm_ipv6_udp_encap_receive(struct sock *sk, struct skbuff *skb) {
  u8 type;
  int strip = xfrm_udp_encap_strip(sk, skb, &type);
  // A zero strip returns 1, which tells UDP to deliver the datagram as ordinary data. A negative
  // one returns 0, so UDP does not touch the packet again.
  if (strip <= 0) return strip == 0 ? 1 : 0;
  u8 *ip = skb_network_header(skb);
  // The payload length shrinks by the removed encapsulation. With bytes 00 98, a length of 152,
  // and a strip of 8, the new length is 144 and the bytes become 00 90.
  unsigned int plen = (unsigned int)(ip[4] << 8 | ip[5]) - (unsigned int)strip;
  ip[4] = (u8)(plen >> 8);
  ip[5] = (u8)plen;
  if (skb->len < 40 + (unsigned int)strip) {
    kfree_skb(skb);
    return 0;
  }
  __skb_pull(skb, (unsigned int)strip);
  skb_reset_transport_header(skb);
  return xfrm6_rcv_encap(skb, IPPROTO_ESP_XFRM, 0, type);
}

int xfrm6_input_addr(struct skbuff *skb, const xfrm_address *daddr, const xfrm_address *saddr, u8 proto) {
  struct net_namespace *net = dev_net(skb->dev);
  struct secpath *sp = secpath_set(skb);
  // Refuses once len reaches SEC_PATH_MAX - 1, so the append below stops one short of that limit.
  if (!sp || sp->len >= (int)SEC_PATH_MAX - 1) return -1;
  static const xfrm_address any = {};
  // From most to least specific: the exact pair, then the destination with any source, then any
  // pair. A candidate that fails the checks below is put back and the next is tried.
  const xfrm_address *tries[3][2] = {{daddr, saddr}, {daddr, &any}, {&any, &any}};
  struct xfrm_state *x = nullptr;
  for (int i = 0; i < 3 && !x; i++) {
    x = xfrm_state_lookup_byaddr(net, skb->mark, tries[i][0], tries[i][1], proto, XFRM_AF_INET6);
    if (!x) continue;
    spin_lock(&x->lock);
    // Only the exact pair takes a state without the wildcard-receive flag.
    bool ok = (i == 0 || (x->props.flags & XFRM_STATE_WILDRECV)) && x->km.kind == XFRM_STATE_VALID &&
              !xfrm_state_check_expire(x);
    spin_unlock(&x->lock);
    if (ok) ok = x->type && x->type->input && x->type->input(x, skb) > 0;
    if (!ok) {
      xfrm_state_put(x);
      x = nullptr;
    }
  }
  if (!x) return -1;
  // The reference from the lookup passes to the secpath here, so no put follows on this path.
  sp->xvec[sp->len++] = x;
  spin_lock(&x->lock);
  x->usage.bytes += skb->len;
  x->usage.packets++;
  spin_unlock(&x->lock);
  return 1;
}

int xfrm_ipv6_input_callback(struct skbuff *skb, u8 protocol, int err) {
  struct xfrm6_protocol **list = handler_list(protocol);
  if (!list) return 0;
  return xfrm_handlers_callback(list, skb, err);
}

int xfrm6_protocol_register(struct xfrm6_protocol *handler, unsigned char protocol) {
  struct xfrm6_protocol **list = handler_list(protocol);
  if (!list) return -EINVAL;
  return xfrm_handlers_register(
      list, handler, &xfrm6_protocol_mutex,
      [protocol] { return inet6_add_protocol(ip6_protocol_record(protocol), protocol); }, "xfrm6_protocol_register");
}

int xfrm6_protocol_deregister(struct xfrm6_protocol *handler, unsigned char protocol) {
  struct xfrm6_protocol **list = handler_list(protocol);
  if (!list) return -EINVAL;
  return xfrm_handlers_deregister(
      list, handler, &xfrm6_protocol_mutex,
      [protocol] { return inet6_del_protocol(ip6_protocol_record(protocol), protocol); }, "xfrm6_protocol_deregister");
}

int xfrm_ipv6_transport_finish(struct skbuff *skb, int async) {
  // The next-header byte still names the IPsec protocol; it must name the inner one before the
  // packet is dispatched again.
  skb_network_header(skb)[cb_of(skb)->nhoff] = XFRM_MODE_CB(skb)->protocol;
  unsigned int pushed = (unsigned int)(skb->data - skb_network_header(skb));
  skb_push(skb, pushed);
  // After the push skb->len counts from the IPv6 header, while the header's length field leaves
  // out its own 40 bytes. A len of 1248 gives 1208, stored as 04 B8.
  unsigned int plen = skb->len - 40;
  skb_network_header(skb)[4] = (u8)(plen >> 8);
  skb_network_header(skb)[5] = (u8)plen;
  // The receive checksum takes in the header as it now reads.
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_add(skb->csum, csum_partial(skb->data, (int)pushed, 0));
  struct xfrm_offload_info *xo = xfrm_offload(skb);
  if (xo && (xo->flags & XFRM_OFFLOAD_GRO)) {
    unsigned int mac_len = skb->dev ? skb->dev->hard_header_len : 0;
    // The link-layer header offset is set directly before the network header: a network_off of 64
    // and a 14-byte header give 50. The comparison keeps the subtraction from wrapping.
    if (skb_mac_header_was_set(skb) && skb->network_off >= mac_len) skb->mac_off = (u16)(skb->network_off - mac_len);
    skb_reset_transport_header(skb);
    return 0;
  }
  NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
          xfrm_ipv6_receive_finish);
  return 0;
}

int xfrm6_find_1stfragopt(struct xfrm_state *, struct skbuff *skb, u8 **prevhdr) {
  return ip6_find_1stfragopt(skb, prevhdr);
}
