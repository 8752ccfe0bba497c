// TCP over IPv6's offloads: the IPv6 pseudo-header around TCP's shared
// segmentation and receive coalescing.
#include "ip6_offload.h"
#include "net/checksum.h"
#include "net/gro.h"
#include "net/gso.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/tcp.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"

namespace {

// Checks, seeds and completes TCP checksums over the IPv6 pseudo-header, and leaves the splitting
// and merging itself to tcp_gso_segment, tcp_gro_receive and tcp_gro_complete. The three callbacks
// are registered together for the TCP protocol number. Addresses are read at bytes 8 and 24 of the
// IPv6 header, so the network header offset must be set before a callback runs.
const u8 *saddr_of(const struct skbuff *skb) { return skb_network_header(skb) + 8; }
const u8 *daddr_of(const struct skbuff *skb) { return skb_network_header(skb) + 24; }

// The generic receive checksum rules with the IPv6 pseudo header.
bool tcp6_gro_checksum_ok(struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  // A nonzero csum_units vouches for this checksum: one unit is used up and nothing is summed.
  if (cb->csum_units) {
    cb->csum_units--;
    return true;
  }
  // csum_ipv6_magic returns a complemented sum, so ~ restores the plain one. With len 1060 and
  // parse_off 40 the TCP length is 1020.
  __wsum pseudo = ~csum_unfold(csum_ipv6_magic(saddr_of(skb), daddr_of(skb),
                                               skb->len - (unsigned int)cb->parse_off, IPPROTO_TCP_NUM, 0));
  if (cb->csum_ok) return csum_fold(csum_add(cb->gro_csum, pseudo)) == 0;
  cb->gro_csum = pseudo;
  return __skb_gro_checksum_complete(skb) == 0;
}

} // namespace

struct skbuff *tcp6_offload_segment(struct skbuff *skb, u64 features) {
  if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6)) return (struct skbuff *)ERR_PTR(-EINVAL);
  if (!pskb_may_pull(skb, sizeof(struct tcp_header))) return (struct skbuff *)ERR_PTR(-EINVAL);
  // A CHECKSUM_PARTIAL segment already holds the pseudo-header seed. Others get it here, with the
  // offsets that let the sum be finished later.
  if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
    struct tcp_header *th = tcp_hdr(skb);
    th->check = (__sum16)~csum_ipv6_magic(saddr_of(skb), daddr_of(skb), skb->len, IPPROTO_TCP_NUM, 0);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_begin_off = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_field_off = 16;
  }
  return tcp_gso_segment(skb, features);
}

struct skbuff *tcp6_offload_gro_receive(struct list_head *head, struct skbuff *skb) {
  // A packet already marked no_merge skips the checksum but still reaches tcp_gro_receive.
  if (!gro_cb_of(skb)->no_merge && !tcp6_gro_checksum_ok(skb)) {
    gro_cb_of(skb)->no_merge = 1;
    return nullptr;
  }
  return tcp_gro_receive(head, skb);
}

int tcp6_offload_gro_complete(struct skbuff *skb, int thoff) {
  skb_set_transport_header(skb, thoff);
  struct tcp_header *th = tcp_hdr(skb);
  // Merging changed the length, so the seed is computed again.
  th->check = (__sum16)~csum_ipv6_magic(saddr_of(skb), daddr_of(skb), skb->len - (unsigned int)thoff,
                                        IPPROTO_TCP_NUM, 0);
  skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
  return tcp_gro_complete(skb);
}

namespace {

const struct net_offload tcpv6_offload = {tcp6_offload_segment, tcp6_offload_gro_receive, tcp6_offload_gro_complete,
                                          0};

} // namespace

int tcpv6_offload_init(void) { return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP_NUM); }
