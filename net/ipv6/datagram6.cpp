// What an IPv6 datagram socket is told about its own sends: local errors
// on its error queue, and the path-MTU notice it keeps for the next read.
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/gfp.h"
#include "nolvo/in6.h"
#include "nolvo/string.h"

namespace {

// The notice kept with a path-MTU report: the destination and the MTU.
struct ip6_mtu_notice {
  struct sockaddr_in6 addr;
  u32 mtu;
};
static_assert(sizeof(struct ip6_mtu_notice) == 32, "user ABI record (level 41, type 61)");

// A 40-byte packet holding an IPv6 header with only its version and destination set.
struct skbuff *header_packet(const struct in6_addr *daddr) {
  struct skbuff *skb = alloc_skb(40, GFP_ATOMIC);
  if (!skb) return nullptr;
  u8 *h = skb_put(skb, 40);
  skb_reset_network_header(skb);
  memset(h, 0, 40);
  h[0] = 0x60;
  memcpy(h + 24, daddr, 16);
  return skb;
}

} // namespace

void dgram_queue_local_error(struct sock *sk, int err, const struct flowi6 *fl6, u32 info) {
  if (!inet6_sk(sk)->recverr) return;
  struct skbuff *skb = header_packet(&fl6->daddr);
  if (!skb) return;
  struct skb_err_cb *serr = skb_err(skb);
  memset(serr, 0, sizeof(*serr));
  serr->ee.ee_errno = (u32)err;
  serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
  serr->ee.ee_info = info;
  serr->addr_offset = 24;
  memcpy(&serr->port, &fl6->ports, 2);  // the destination port leads the ports word
  __skb_pull(skb, 40);
  skb_reset_transport_header(skb);
  if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
}

void dgram_note_path_mtu(struct sock *sk, const struct flowi6 *fl6, u32 mtu) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  if (!(np->rxopt & RXOPT_PATH_MTU)) return;
  struct skbuff *skb = header_packet(&fl6->daddr);
  if (!skb) return;
  struct ip6_mtu_notice notice = {};
  notice.addr.sin6_family = AF_INET6;
  notice.addr.sin6_addr = fl6->daddr;
  notice.addr.sin6_scope_id = (u32)fl6->oif;
  notice.mtu = mtu;
  memcpy(skb->control_block, &notice, sizeof(notice));
  __skb_pull(skb, 40);
  skb_reset_transport_header(skb);
  struct skbuff *old = __atomic_exchange_n(&np->rxpmtu, skb, __ATOMIC_ACQ_REL);
  kfree_skb(old);
}
