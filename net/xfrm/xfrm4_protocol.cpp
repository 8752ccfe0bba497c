// IPv4 receive entry points of IPsec: priority-ordered handler lists for
// ESP, AH and IP compression, the IP protocol records that feed them, ESP
// carried in UDP, and the finish of transport-mode packets.
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/route.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "net/udp.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/softirq.h"
#include "nolvo/string.h"
#include "xfrm_internal.h"

namespace {

// Packets reach these lists by two paths. Plain ESP, AH and IP compression come through the inet
// protocol records into protocol_receive, while ESP in UDP is stripped of its extra header and
// enters xfrm4_rcv_encap. Both offer the packet to one handler after another until one returns
// something other than -EINVAL, and answer with an ICMP port unreachable if none does. After
// decapsulation, xfrm_ipv4_transport_finish repairs the IP header and sends the packet through
// netfilter back to local input. Readers walk the lists under RCU; registration passes the mutex
// below.
struct xfrm4_protocol *esp4_handlers, *ah4_handlers, *ipcomp4_handlers;
DEFINE_MUTEX(xfrm4_protocol_mutex);

// Returns the address of the list head, so registration can change the head itself. Null marks a
// protocol not handled here, which callers must check.
struct xfrm4_protocol **handler_list(u8 protocol) {
  switch (protocol) {
  case IPPROTO_ESP_XFRM:
    return &esp4_handlers;
  case IPPROTO_AH_XFRM:
    return &ah4_handlers;
  case IPPROTO_COMP_XFRM:
    return &ipcomp4_handlers;
  default:
    return nullptr;
  }
}

void unreachable(struct skbuff *skb) {
  __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, &IPCB(skb)->options);
  kfree_skb(skb);
}

// Takes over the packet: a handler that accepts it answers for it, otherwise it is freed here and
// 0 is returned.
int protocol_receive(struct skbuff *skb, struct xfrm4_protocol *list) {
  XFRM_SPI_CB(skb)->tunnel = nullptr;
  rcu_read_lock();
  for (struct xfrm4_protocol *h = READ_ONCE(list); h; h = READ_ONCE(h->next)) {
    int ret = h->handler(skb);
    // -EINVAL means "not mine, try the next one". Any other value, including other errors, ends
    // the walk, so a handler that has freed the packet must not return -EINVAL.
    if (ret != -EINVAL) {
      rcu_read_unlock();
      return ret;
    }
  }
  rcu_read_unlock();
  unreachable(skb);
  return 0;
}

// The convention differs from receive: an error handler returns 0 when it dealt with the error,
// and any other value moves on. Handlers without an err_handler are skipped, and -ENOENT tells the
// caller nobody claimed it.
int protocol_error(struct skbuff *skb, u32 info, struct xfrm4_protocol *list) {
  rcu_read_lock();
  for (struct xfrm4_protocol *h = READ_ONCE(list); h; h = READ_ONCE(h->next))
    if (h->err_handler && !h->err_handler(skb, info)) {
      rcu_read_unlock();
      return 0;
    }
  rcu_read_unlock();
  return -ENOENT;
}

int xfrm_ipv4_esp_receive(struct skbuff *skb) { return protocol_receive(skb, esp4_handlers); }
int xfrm_ipv4_ah_receive(struct skbuff *skb) { return protocol_receive(skb, ah4_handlers); }
int xfrm_ipv4_ipcomp_receive(struct skbuff *skb) { return protocol_receive(skb, ipcomp4_handlers); }
int xfrm_ipv4_esp_error(struct skbuff *skb, u32 info) { return protocol_error(skb, info, esp4_handlers); }
int xfrm_ipv4_ah_error(struct skbuff *skb, u32 info) { return protocol_error(skb, info, ah4_handlers); }
int xfrm_ipv4_ipcomp_error(struct skbuff *skb, u32 info) { return protocol_error(skb, info, ipcomp4_handlers); }

// Exempt from the input policy check, usable in every namespace.
constexpr unsigned int XFRM4_PROTO_FLAGS = 0x3;
const struct inet_protocol_handler esp4_protocol = {xfrm_ipv4_esp_receive, xfrm_ipv4_esp_error, XFRM4_PROTO_FLAGS};
const struct inet_protocol_handler ah4_protocol = {xfrm_ipv4_ah_receive, xfrm_ipv4_ah_error, XFRM4_PROTO_FLAGS};
const struct inet_protocol_handler ipcomp4_protocol = {xfrm_ipv4_ipcomp_receive, xfrm_ipv4_ipcomp_error,
                                                       XFRM4_PROTO_FLAGS};

// Everything other than ESP and AH maps to the IP compression record, so callers must first have
// rejected unknown protocols through handler_list.
const struct inet_protocol_handler *ip_protocol_record(u8 protocol) {
  return protocol == IPPROTO_ESP_XFRM ? &esp4_protocol
         : protocol == IPPROTO_AH_XFRM ? &ah4_protocol
                                       : &ipcomp4_protocol;
}

int xfrm_ipv4_route_input_finish(struct net_namespace *, struct sock *, struct skbuff *skb) {
  return skb_dst(skb)->input(skb);
}

// Continues after the pre-routing hook. A packet without a route gets one from its addresses, then
// is queued so that its input routine runs from the queue instead of nesting on this stack. If
// routing or queueing fails, the packet is still owned here and is freed.
int xfrm_ipv4_receive_finish(struct net_namespace *net, struct sock *, struct skbuff *skb) {
  if (!skb_dst(skb)) {
    const struct ipv4_header *iph = ip_hdr(skb);
    if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
      kfree_skb(skb);
      return 1;
    }
  }
  if (xfrm_trans_queue_net(net, skb, xfrm_ipv4_route_input_finish)) {
    kfree_skb(skb);
    return 1;
  }
  return 0;
}

}  // namespace

// Entry for packets whose encapsulation is already known. It consumes the packet on each path, so
// a return of 0 can also mean it was dropped for lack of a route or a handler.
int xfrm4_rcv_encap(struct skbuff *skb, int nexthdr, __be32 spi, int encap_type) {
  struct xfrm_spi_cb *cb = XFRM_SPI_CB(skb);
  cb->tunnel = nullptr;
  cb->family = XFRM_AF_INET;
  // The destination address sits 16 bytes into an IPv4 header; the control block must be filled
  // before a handler runs.
  cb->daddroff = 16;
  struct xfrm4_protocol **list = handler_list((u8)nexthdr);
  if (list) {
    if (!skb_dst(skb)) {
      const struct ipv4_header *iph = ip_hdr(skb);
      if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
        kfree_skb(skb);
        return 0;
      }
    }
    rcu_read_lock();
    for (struct xfrm4_protocol *h = READ_ONCE(*list); h; h = READ_ONCE(h->next)) {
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

int xfrm4_rcv(struct skbuff *skb) {
  struct xfrm_spi_cb *cb = XFRM_SPI_CB(skb);
  cb->tunnel = nullptr;
  cb->family = XFRM_AF_INET;
  cb->daddroff = 16;
  return xfrm_input(skb, ip_hdr(skb)->protocol, 0, 0);
}

// A protocol without a list is not an error here: 0 is returned and no handler is called.
int xfrm_ipv4_input_callback(struct skbuff *skb, u8 protocol, int err) {
  struct xfrm4_protocol **list = handler_list(protocol);
  if (!list) return 0;
  return xfrm_handlers_callback(list, skb, err);
}

int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol) {
  struct xfrm4_protocol **list = handler_list(protocol);
  if (!list) return -EINVAL;
  // The callback captures the protocol number and adds the matching inet record; deregistration
  // passes its counterpart, which names the same static record.
  return xfrm_handlers_register(
      list, handler, &xfrm4_protocol_mutex,
      [protocol] { return inet_add_protocol(ip_protocol_record(protocol), protocol); }, "xfrm4_protocol_register");
}

int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol) {
  struct xfrm4_protocol **list = handler_list(protocol);
  if (!list) return -EINVAL;
  return xfrm_handlers_deregister(
      list, handler, &xfrm4_protocol_mutex,
      [protocol] { return inet_del_protocol(ip_protocol_record(protocol), protocol); }, "xfrm4_protocol_deregister");
}

// Decides whether a UDP datagram carries ESP. Returns the number of bytes to strip, 0 to leave the
// packet to the socket, or -1 once the packet has been freed. *type_out is written only for a
// positive result.
int xfrm_udp_encap_strip(struct sock *sk, struct skbuff *skb, u8 *type_out) {
  u8 type = udp_sk(sk)->encapsulation_type;
  if (!type) return 0;
  if (skb->len < 8) return 0;
  unsigned int len = skb->len - 8;
  // Makes the UDP header and up to eight payload bytes linear: 9 bytes for a one-byte payload, 16
  // for a 40-byte one. The payload pointer is taken afterwards because the pull can move the data.
  if (!pskb_may_pull(skb, 8 + (len < 8 ? len : 8))) return 0;
  const u8 *payload = skb->data + 8;
  __be32 w0 = 0, w1 = 0;
  if (len >= 4) memcpy(&w0, payload, 4);
  if (len >= 8) memcpy(&w1, payload + 4, 4);
  unsigned int strip;
  // A single 0xff byte is a NAT keepalive, which has done its work by arriving and is dropped.
  if (len == 1 && payload[0] == 0xff) {
    kfree_skb(skb);
    return -1;
  }
  if (type == 1) {
    // Type 1 expects eight zero bytes between the UDP header and ESP, so 8 + 8 = 16 bytes go. The
    // other types strip just the UDP header and need a nonzero first word, the SPI; a zero word
    // leaves the packet to the socket.
    if (len > 16 && !w0 && !w1) strip = 16;
    else return 0;
  } else {
    if (len > 8 && w0) strip = 8;
    else return 0;
  }
  // The caller will rewrite the IP header, so a cloned buffer needs a private copy first.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, SKB_ATOMIC)) {
    kfree_skb(skb);
    return -1;
  }
  *type_out = type;
  return (int)strip;
}

int xfrm_ipv4_udp_encap_receive(struct sock *sk, struct skbuff *skb) {
  u8 type;
  int strip = xfrm_udp_encap_strip(sk, skb, &type);
  // Return values turn around here: 1 hands the packet back for normal UDP delivery, 0 says it was
  // consumed. type is not set on either of these paths.
  if (strip <= 0) return strip == 0 ? 1 : 0;
  struct ipv4_header *iph = ip_hdr(skb);
  unsigned int ihl = (iph->ver_ihl & 0xf) * 4u;
  // The length is reduced in host order and swapped back. With a 20-byte IP header, a 48-byte
  // datagram and 8 bytes to strip, 68 becomes 60.
  iph->tot_len = __builtin_bswap16((u16)(__builtin_bswap16(iph->tot_len) - strip));
  if (skb->len < ihl + (unsigned int)strip) {
    kfree_skb(skb);
    return 0;
  }
  __skb_pull(skb, (unsigned int)strip);
  // The transport header must now point at ESP, where the UDP header used to be followed by it.
  skb_reset_transport_header(skb);
  return xfrm4_rcv_encap(skb, IPPROTO_ESP_XFRM, 0, type);
}

// Restores the IP header of a decapsulated transport-mode packet: the inner protocol replaces ESP
// or AH, and the length is that of the packet as it now stands.
int xfrm_ipv4_transport_finish(struct skbuff *skb, int async) {
  struct ipv4_header *iph = ip_hdr(skb);
  iph->protocol = XFRM_MODE_CB(skb)->protocol;
  // Moves data back to the network header, so that skb->len counts the IP header when the total
  // length is taken from it.
  skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
  iph->tot_len = __builtin_bswap16((u16)skb->len);
  // The checksum covers protocol and length, so it has to be computed after both are written.
  ip_send_check(iph);
  struct xfrm_offload_info *xo = xfrm_offload(skb);
  if (xo && (xo->flags & XFRM_OFFLOAD_GRO)) {
    // The GRO layer takes the packet back: its link-layer header mark sits in front of the network header.
    unsigned int mac_len = skb->dev ? skb->dev->hard_header_len : 0;
    // The comparison keeps the unsigned subtraction from wrapping when there is less room in front
    // than a link-layer header needs.
    if (skb_mac_header_was_set(skb) && skb->network_off >= mac_len) skb->mac_off = (u16)(skb->network_off - mac_len);
    skb_reset_transport_header(skb);
    return 0;
  }
  // The hook takes over the packet and calls the finish routine if the rules accept it, so skb
  // must not be touched afterwards.
  NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
          xfrm_ipv4_receive_finish);
  return 0;
}
