// UDP and UDP-Lite over IPv6: the "UDPv6" and "UDPLITEv6" protocol records
// and socket types on the shared UDP tables, the address hashes and the
// scoring lookup of a received datagram's socket, receive (lengths,
// checksums, one socket or every multicast receiver, port unreachable),
// the early socket hint of IPv6 input, ICMPv6 errors about sent
// datagrams, and /proc/net/udp6 and udplite6.
#include "af_inet6_internal.h"
#include "net/route6_exception.h"
#include "net/addrconf.h"
#include "net/tcp.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/ip6_dst.h"
#include "net/ip_tunnels.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/mcast6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "net/sock_reuseport.h"
#include "net/bpf_sock_ctx.h"
#include "net/udp.h"
#include "net/xfrm.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/jhash.h"
#include "nolvo/once.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/random.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"
#include "udp6_internal.h"
#include "../ipv4/af_inet_internal.h"

namespace {

// The socket state a connected datagram socket carries. Only such a socket can get the early
// socket hint, or be told of a hard ICMPv6 error without having asked for error reports.
constexpr u8 STATE_ESTABLISHED = 1;

inline u16 ntoh16(__be16 v) { return (u16)__builtin_bswap16(v); }

// Reads the source address at byte 8 of the IPv6 header, as pkt_daddr reads the destination at
// byte 24. Both go through the network header offset, so they are right only while that offset
// marks the packet's own IPv6 header.
const struct in6_addr *pkt_saddr(const struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 8);
}
const struct in6_addr *pkt_daddr(const struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 24);
}
struct ipv6_skb_cb *ip6_cb(struct skbuff *skb) { return (struct ipv6_skb_cb *)skb->control_block; }

// The interface a packet counts as received on, and the L3 slave's, as TCP
// takes them: through an L3 master, the master's index with the slave's as
// the secondary one.
bool pkt_l3_slave(struct skbuff *skb) { return ip6_cb(skb)->flags & IP6SKB_L3SLAVE; }
// Say the L3 master has index 5 and its slave 3. A packet through the master gives dif 5 and sdif
// 3, so a socket bound to either index matches. A packet arriving on plain device 3 gives dif 3
// and sdif 0.
int pkt_dif(struct skbuff *skb) { return pkt_l3_slave(skb) ? skb->iif : ip6_cb(skb)->iif; }
int pkt_sdif(struct skbuff *skb) { return pkt_l3_slave(skb) ? ip6_cb(skb)->iif : 0; }

// A socket bound to a device takes packets of that device (or of its L3
// slave); an unbound one all but those that came through an L3 master,
// unless the namespace accepts them.
bool device_matches(struct sock *sk, struct net_namespace *net, int dif, int sdif) {
  int bound = sk->common.bound_ifindex;
  if (bound) return bound == dif || bound == sdif;
  return !sdif || net->ipv4.sysctl_udp_l3mdev_accept;
}

// What the shared chain walk hands back to the two callbacks below. They cast the udp_lookup_key
// pointer to this type, so ops must stay the first member. sport is in network order and hnum in
// host order, matching the socket fields each is compared with.
struct udp6_lookup_key {
  struct udp_lookup_key ops;
  struct net_namespace *net;
  const struct in6_addr *saddr, *daddr;
  __be16 sport;
  unsigned short hnum;
  int dif, sdif;
};

// Returns -1 for a socket that must not take the datagram, else one point for each narrower
// setting that matches. A socket connected to the sender's address and port and bound to its
// device gets 3, an unconnected and unbound one 0, and the incoming_cpu test can add one more. A
// field the socket has set must match: it never just lowers the score.
int udp6_key_score(struct sock *sk, const struct udp_lookup_key *k) {
  auto *key = (const struct udp6_lookup_key *)k;
  // IPv4 and IPv6 sockets share the tables, and different ports can share a slot, so namespace,
  // port and family are all checked again here.
  if (sock_net(sk) != key->net || udp_sk(sk)->bound_port != key->hnum || sk->common.family != AF_INET6) return -1;
  // The receive address is compared exactly, with no wildcard case. A socket on the unspecified
  // address is found only when the caller puts that address into key->daddr.
  if (!ipv6_addr_equal(sk_v6_rcv_saddr(sk), key->daddr)) return -1;
  int score = 0;
  if (inet_dport(sk)) {
    if (inet_dport(sk) != key->sport) return -1;
    score++;
  }
  if (!ipv6_addr_any(sk_v6_daddr(sk))) {
    if (!ipv6_addr_equal(sk_v6_daddr(sk), key->saddr)) return -1;
    score++;
  }
  if (sk->common.bound_ifindex) {
    if (!device_matches(sk, key->net, key->dif, key->sdif)) return -1;
    score++;
  } else if (!device_matches(sk, key->net, key->dif, key->sdif)) {
    return -1;
  }
  if (READ_ONCE(sk->common.incoming_cpu) == 0) score++;
  return score;
}

// Uses key->daddr as it stands at the time of the call, so during the wildcard pass of the lookup
// the local address in the hash is the unspecified one.
u32 udp6_key_flow_hash(const struct udp_lookup_key *k) {
  auto *key = (const struct udp6_lookup_key *)k;
  return udp6_flow_hash(key->net, key->daddr, key->hnum, key->saddr, key->sport);
}

// Masking picks the slot from the low bits of the hash. Binding, lookup and multicast delivery
// must all take their hash from udp6_addr_port_hash, or a socket would be filed in one slot and
// searched for in another.
struct udp_hash_slot *addr_slot(struct udp_table *t, unsigned int hash) { return &t->addr_slots[hash & t->slot_mask]; }

} // namespace

unsigned long *udp6_mib(struct net_namespace *net, bool lite) {
  struct ipv6_netns_state *s = ipv6_net(net);
  return lite ? s->mib.udplite : s->mib.udp;
}

// ---- hashes -----------------------------------------------------------------------------------------

u32 udp6_addr_port_hash(const struct net_namespace *net, const struct in6_addr *addr, unsigned short port) {
  u32 h;
  if (ipv6_addr_any(addr))
    h = udp_address_hash(net, 0);
  else if (ipv6_addr_v4mapped(addr))
    h = udp_address_hash(net, addr->s6_addr32[3]);
  else
    h = jhash2(addr->s6_addr32, 4, net->hash_mix);
  // The port is mixed in last and by XOR alone, so the hash for port 0 is the address part, and
  // XORing a port into that part gives the full hash. udp6_get_port relies on this.
  return h ^ port;
}

// Both stay zero until the first udp6_flow_hash call draws them. Code that wants to reproduce a
// flow hash must read them after such a call.
u32 udp6_flow_secret, udp6_remote_secret;

static void fill_flow_secrets() {
  udp6_flow_secret = get_random_u32();
  udp6_remote_secret = get_random_u32();
}

u32 udp6_flow_hash(const struct net_namespace *net, const struct in6_addr *laddr, unsigned short lport,
                   const struct in6_addr *raddr, __be16 rport) {
  // Both secrets are drawn behind the run-once gate, interrupts off until
  // they are stored: a receive arriving during the first draw waits for it
  // instead of drawing them again under a caller that already used them.
  DO_ONCE(fill_flow_secrets);
  // Folds the four words of the remote address into three by XORing the upper two, then hashes
  // them under their own secret. Only the last word of the local address enters the flow hash.
  u32 rwords[3] = {raddr->s6_addr32[0] ^ raddr->s6_addr32[1], raddr->s6_addr32[2], raddr->s6_addr32[3]};
  // The local port is in host order and the remote one as it stands in the header. On a
  // little-endian machine, local port 53 and remote port 0x1234 give 53 << 16 | 0x3412, which is
  // 0x00353412. Swapping the remote port first would change which reuse-group member a flow gets.
  u32 words[3] = {laddr->s6_addr32[3], jhash2(rwords, 3, udp6_remote_secret), ((u32)lport << 16) | (u32)rport};  // rport in network order
  return jhash2(words, 3, udp6_flow_secret + net->hash_mix);
}

// ---- lookup -----------------------------------------------------------------------------------------

struct sock *__udp6_lib_lookup(struct net_namespace *net, const struct in6_addr *saddr, __be16 sport,
                               const struct in6_addr *daddr, __be16 dport, int dif, int sdif,
                               struct udp_table *table, struct skbuff *skb) {
  unsigned short hnum = ntoh16(dport);
  struct udp6_lookup_key key = {{udp6_key_score, udp6_key_flow_hash}, net, saddr, daddr, sport, hnum, dif, sdif};
  // First pass: only sockets bound to exactly this destination address. The result may be null, a
  // socket, or an error pointer when a port-reuse program refused the datagram.
  struct sock *result = udp_lookup_addr_chain(addr_slot(table, udp6_addr_port_hash(net, daddr, hnum)), &key.ops, skb);
  // A connected socket is final. It is returned before the lookup program runs, so a program
  // cannot take over an established flow.
  if (!IS_ERR_OR_NULL(result) && result->common.state == TCP_ESTABLISHED) return result;
  // The program is asked only for the UDP table, never for UDP-Lite, and before the wildcard pass,
  // so its choice wins over sockets on the unspecified address and over an unconnected exact
  // match.
  if (atomic_read(&bpf_sk_lookup_enabled) && table == &udp_table) {
    struct sk_lookup_record rec = {AF_INET6, IPPROTO_UDP_NUM, sport, hnum, 0, 0, saddr->s6_addr, daddr->s6_addr,
                                   nullptr, false};
    struct sock *chosen = bpf_sk_lookup_choose(net, &rec, udp6_key_flow_hash(&key.ops), skb,
                                               (int)sizeof(struct udp_header));
    // An error pointer from the program means the datagram goes to nobody, which is not the same
    // as null, where the normal search goes on.
    if (chosen) return IS_ERR(chosen) ? nullptr : chosen;
  }
  // Runs only on null. An error pointer from the first pass skips the wildcard sockets as well, so
  // a refusal by the exact address's group is not undone by a socket on the unspecified address.
  if (!result) {
    key.daddr = &in6addr_any;
    result = udp_lookup_addr_chain(addr_slot(table, udp6_addr_port_hash(net, &in6addr_any, hnum)), &key.ops, skb);
  }
  // A port-reuse program's refusal: nobody takes the datagram.
  return IS_ERR(result) ? nullptr : result;
}

EXPORT_SYMBOL(__udp6_lib_lookup);

struct sock *udp6_lib_lookup(struct net_namespace *net, const struct in6_addr *saddr, __be16 sport,
                             const struct in6_addr *daddr, __be16 dport, int dif) {
  struct sock *sk = __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, &udp_table, nullptr);
  // The inner lookup returns a socket without a reference, and its count may already have dropped
  // to zero. Such a dying socket is reported as not found. On success the caller owns one
  // reference and must drop it.
  if (sk && !refcount_inc_not_zero(&sk->common.refcnt)) sk = nullptr;
  return sk;
}
EXPORT_SYMBOL(udp6_lib_lookup);

struct sock *udp6_lib_lookup_skb(struct skbuff *skb, __be16 sport, __be16 dport) {
  return __udp6_lib_lookup(dev_net(skb->dev), pkt_saddr(skb), sport, pkt_daddr(skb), dport, pkt_dif(skb),
                           pkt_sdif(skb), &udp_table, nullptr);
}
EXPORT_SYMBOL(udp6_lib_lookup_skb);

// ---- binding ----------------------------------------------------------------------------------------

int udp6_get_port(struct sock *sk, unsigned short snum) {
  struct net_namespace *net = sock_net(sk);
  // Stores the address part alone (port 0), because the port may not be chosen yet when snum is 0.
  // The wildcard hash passed on next already includes snum.
  udp_sk(sk)->port_addr_hash = (u16)udp6_addr_port_hash(net, sk_v6_rcv_saddr(sk), 0);
  return udp_lib_get_port(sk, snum, udp6_addr_port_hash(net, &in6addr_any, snum));
}

void udp6_rehash(struct sock *sk) {
  // After a change of the receive address the socket has to move to the slot of its new address,
  // so this hash includes the bound port, unlike the one stored by udp6_get_port.
  udp_lib_rehash(sk, (u16)udp6_addr_port_hash(sock_net(sk), sk_v6_rcv_saddr(sk), inet_num(sk)));
}

// ---- receive ----------------------------------------------------------------------------------------

namespace {

// A zero checksum field means the sender computed none. Over IPv6 that is refused unless the
// socket has opted in, so the answer can only be given once the receiving socket is known.
bool zero_checksum_refused(struct sock *sk, const struct udp_header *uh) {
  return !uh->check && !udp_sk(sk)->no_checksum6_rx;
}

// The resubmit convention of IPv6 delivery: a positive next header.
int deliver_unicast(struct sock *sk, struct skbuff *skb) { return -udp_deliver_unicast(sk, skb); }

// The multicast counterpart of udp6_lookup_key, cast back in the same way, so ops must stay first.
// The local port is not in it: it goes to udp_mcast_fanout as a separate argument.
struct udp6_mcast_key {
  struct udp_mcast_key ops;
  struct net_namespace *net;
  const struct in6_addr *saddr, *daddr;
  __be16 sport;
  bool zero_check;
  int dif, sdif;
};

// A yes or no for each socket instead of a score, since every match gets a copy. Here a wildcard
// receive address is accepted directly, and the socket's group membership and source filter must
// let the group and sender through.
bool udp6_mcast_match(struct sock *sk, const struct udp_mcast_key *k) {
  auto *key = (const struct udp6_mcast_key *)k;
  if (sock_net(sk) != key->net || sk->common.family != AF_INET6) return false;
  if (inet_dport(sk) && inet_dport(sk) != key->sport) return false;
  if (!ipv6_addr_any(sk_v6_daddr(sk)) && !ipv6_addr_equal(sk_v6_daddr(sk), key->saddr)) return false;
  if (!device_matches(sk, key->net, key->dif, key->sdif)) return false;
  if (!ipv6_addr_any(sk_v6_rcv_saddr(sk)) && !ipv6_addr_equal(sk_v6_rcv_saddr(sk), key->daddr)) return false;
  if (!ipv6_sock_mc_accepts(sk, key->daddr, key->saddr)) return false;
  // A datagram without a checksum is withheld only from sockets that did not opt in. The others
  // still get their copies, so the whole datagram is not rejected up front.
  return !key->zero_check || udp_sk(sk)->no_checksum6_rx;
}

int udp6_deliver_multicast(struct net_namespace *net, struct skbuff *skb, const struct udp_header *uh,
                           struct udp_table *table, bool lite) {
  unsigned short hnum = ntoh16(uh->dest);
  struct udp6_mcast_key key = {{udp6_mcast_match}, net, pkt_saddr(skb), pkt_daddr(skb), uh->source, uh->check == 0,
                               pkt_dif(skb), pkt_sdif(skb)};
  // Two hashes are passed because receivers can sit in two address slots, that of the group itself
  // and that of the unspecified address.
  return udp_mcast_fanout(net, skb, table, hnum, udp6_addr_port_hash(net, key.daddr, hnum),
                          udp6_addr_port_hash(net, &in6addr_any, hnum), &key.ops, lite);
}

// The path of both protocols: check the lengths, set up the checksum, then use an attached socket,
// the multicast receivers or a looked-up socket, in that order. A positive return asks IPv6 input
// to go on with that next header, and 0 means the packet is finished with.
int udp6_input_common(struct skbuff *skb, struct udp_table *table, int proto) {
  struct net_namespace *net = dev_net(skb->dev);
  bool lite = proto == IPPROTO_UDPLITE_NUM;
  bool csum_error = false;
  struct udp_header *uh;
  if (!pskb_may_pull(skb, sizeof(struct udp_header))) goto discard;
  uh = udp_hdr(skb);
  {
    unsigned int ulen = ntoh16(uh->len);
    // A UDP length beyond the received bytes means a truncated datagram. For UDP-Lite this is the
    // only check made here, as its field holds checksum coverage and not the length, so it must
    // not trim the packet.
    if (ulen > skb->len) goto discard;
    if (!lite) {
      if (ulen == 0) ulen = skb->len;  // a jumbo payload carries no length here
      if (ulen < sizeof(struct udp_header)) goto discard;
      // Bytes after the stated length are cut off: with 30 bytes received and a length of 20, the
      // last 10 go. The header pointer is then fetched again, since trimming may have moved the
      // data.
      if (ulen < skb->len) {
        if (pskb_trim_rcsum_slow(skb, ulen)) goto discard;
        uh = udp_hdr(skb);
      }
    }
  }
  if (udp6_csum_init(skb, uh, proto)) goto csum_error;

  if (skb->sk) {
    // Early demultiplexing or a classifier program already found the
    // socket.  The packet holds a reference to it, except when a program
    // lent a full socket that is freed only after a grace period.
    struct sock *sk = skb->sk;
    bool refcounted = !(skb->destructor == sock_pfree && sk_fullsock(sk) && sock_flag(sk, sk_flag::rcu_free));
    // Cleared only after the destructor was read for refcounted. Detaching the socket also keeps
    // the destructor from dropping the reference a second time when the packet is freed, as the
    // code below drops it itself.
    skb->sk = nullptr;
    skb->destructor = nullptr;
    struct route_dst *dst = skb_dst(skb);
    // Remembers the route on the socket so that udp_ipv6_rx_socket_hint can reuse it for later
    // datagrams. The cookie is stored with it because the hint uses it to tell whether that route
    // still holds.
    if (dst && READ_ONCE(sk->rx_dst) != dst && udp_sk_rx_dst_set(sk, dst))
      inet6_sk(sk)->rx_route_cookie = ipv6_route_cookie(rt6_of(dst));
    if (zero_checksum_refused(sk, uh)) {
      if (refcounted) sock_put(sk);
      goto csum_error;
    }
    // The reference must outlast delivery, so it is dropped only after this returns.
    int ret = deliver_unicast(sk, skb);
    if (refcounted) sock_put(sk);
    return ret;
  }
  if (ipv6_addr_is_multicast(pkt_daddr(skb))) return udp6_deliver_multicast(net, skb, uh, table, lite);
  {
    struct sock *sk = __udp6_lib_lookup(net, pkt_saddr(skb), uh->source, pkt_daddr(skb), uh->dest, pkt_dif(skb),
                                        pkt_sdif(skb), table, skb);
    if (sk) {
      // The looked-up socket carries no reference, so unlike the attached case nothing has to be
      // put back on either way out.
      if (zero_checksum_refused(sk, uh)) goto csum_error;
      return deliver_unicast(sk, skb);
    }
  }
  // Nobody is on the port. A datagram without a checksum counts as a checksum error and gets no
  // answer, because no socket is there to accept it.
  if (!uh->check) goto csum_error;
  if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) goto discard;
  // The checksum is verified before the port unreachable error is sent. In a damaged datagram the
  // port or the addresses may be wrong, and the error would blame the wrong flow.
  if (udp_checksum_complete(skb)) goto csum_error;
  udp_mib_inc(net, lite, true, UDP_MIB_NOPORTS);
  icmp6_send(skb, 1, 4, 0, nullptr, ip6_cb(skb));
  kfree_skb(skb);
  return 0;

csum_error:
  // A checksum failure raises two counters, UDP_MIB_CSUMERRORS and UDP_MIB_INERRORS. The other
  // discards raise only the second.
  csum_error = true;
discard:
  if (csum_error) udp_mib_inc(net, lite, true, UDP_MIB_CSUMERRORS);
  udp_mib_inc(net, lite, true, UDP_MIB_INERRORS);
  kfree_skb(skb);
  return 0;
}

} // namespace

int udp_ipv6_receive(struct skbuff *skb) { return udp6_input_common(skb, &udp_table, IPPROTO_UDP_NUM); }
int udplite_ipv6_receive(struct skbuff *skb) { return udp6_input_common(skb, &udplite_table, IPPROTO_UDPLITE_NUM); }

// Runs ahead of udp6_input_common and tries to attach a connected socket and its cached route. It
// is only a shortcut: on any mismatch it leaves the packet untouched, and the full lookup decides
// later.
void udp_ipv6_rx_socket_hint(struct skbuff *skb) {
  if (skb->pkttype != PACKET_HOST) return;
  // The pull may move the packet's data, so header pointers are taken only after it.
  if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct udp_header))) return;
  struct net_namespace *net = dev_net(skb->dev);
  const struct udp_header *uh = udp_hdr(skb);
  const struct in6_addr *saddr = pkt_saddr(skb), *daddr = pkt_daddr(skb);
  unsigned short hnum = ntoh16(uh->dest);
  struct udp_hash_slot *slot = addr_slot(&udp_table, udp6_addr_port_hash(net, daddr, hnum));
  // Only the first socket in the slot is examined, which keeps the cost fixed. A connected socket
  // further down the chain is still found by the full lookup.
  struct hlist_node *n = __atomic_load_n(&slot->head.first, __ATOMIC_ACQUIRE);
  if (!n) return;
  struct sock *sk = &container_of(n, struct udp_sock, addr_chain_node)->inet.sk;
  int dif = skb->dev->ifindex, sdif = pkt_sdif(skb);
  // Both addresses and both ports must match on a connected socket, since no scoring follows that
  // could prefer a better one.
  if (sk->common.state != STATE_ESTABLISHED || sock_net(sk) != net || sk->common.family != AF_INET6 ||
      inet_dport(sk) != uh->source || udp_sk(sk)->bound_port != hnum || !ipv6_addr_equal(sk_v6_daddr(sk), saddr) ||
      !ipv6_addr_equal(sk_v6_rcv_saddr(sk), daddr))
    return;
  int bound = sk->common.bound_ifindex;
  if (bound ? (bound != dif && bound != sdif) : (sdif && !tcp_net(net)->tcp_l3mdev_accept)) return;
  // Fails when the socket is already on its way to being freed. The reference taken here travels
  // with the packet: sock_efree drops it if the packet dies early, otherwise udp6_input_common
  // does.
  if (!refcount_inc_not_zero(&sk->common.refcnt)) return;
  skb->sk = sk;
  skb->destructor = sock_efree;
  struct route_dst *dst = READ_ONCE(sk->rx_dst);
  // A cached route marked obsolete is used only if its own check accepts it with the stored
  // cookie. Otherwise the packet goes on without a route and gets one the usual way.
  if (dst && (!dst->obsolete || (dst->ops->check && dst->ops->check(dst, inet6_sk(sk)->rx_route_cookie))))
    skb_dst_set_noref(skb, dst);
}

// ---- ICMPv6 errors ----------------------------------------------------------------------------------

namespace {

// An ICMPv6 error about a datagram no socket of ours sent: the UDP tunnel
// socket bound to its destination port may claim it (its error lookup hook
// answers 0; *sk is then that socket), else each registered IPv6 tunnel
// encapsulation's handler may take it (*sk stays null).  0 when claimed,
// -ENOENT when nobody did.  The hooks see the quoted IPv6 header as the
// network header and the quoted UDP header as the transport header.
int udp6_tunnel_error_claim(struct net_namespace *net, struct skbuff *skb, void *opt, u8 type, u8 code, int offset,
                            __be32 info, struct udp_table *table, struct sock **sk) {
  const u8 *quoted = skb->data;
  auto *qsaddr = (const struct in6_addr *)(quoted + 8), *qdaddr = (const struct in6_addr *)(quoted + 24);
  auto *uh = (const struct udp_header *)(quoted + offset);
  // Saved as offsets and put back before returning, because the caller goes on to use the packet
  // with its original headers.
  int network_off = skb_network_offset(skb), transport_off = skb_transport_offset(skb);
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, offset);
  int claimed = -ENOENT;
  // Source and destination ports are not swapped here, unlike in the caller's lookup. For a quoted
  // datagram local:7050 to peer:7777, this looks for a local socket on 7777, as a tunnel receives
  // on the port it sends to.
  struct sock *tsk = __udp6_lib_lookup(net, qdaddr, uh->source, qsaddr, uh->dest, pkt_dif(skb), 0, table, skb);
  if (tsk && udp_tunnel_claims_error(tsk, skb)) {
    *sk = tsk;
    claimed = 0;
  }
  // Stops at the first handler that returns 0, and is skipped altogether when the tunnel socket
  // has claimed the error.
  for (int i = 0; claimed && i < MAX_IPTUN_ENCAP_OPS; i++) {
    const struct ip6_tunnel_encap_ops *encap = __atomic_load_n(&ip6tun_encaps[i], __ATOMIC_ACQUIRE);
    if (encap && encap->err_handler && !encap->err_handler(skb, opt, type, code, offset, info)) claimed = 0;
  }
  skb_set_transport_header(skb, transport_off);
  skb_set_network_header(skb, network_off);
  return claimed;
}

int udp6_icmp_error_common(struct skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info,
                           struct udp_table *table) {
  const u8 *quoted = skb->data;
  auto *qsaddr = (const struct in6_addr *)(quoted + 8), *qdaddr = (const struct in6_addr *)(quoted + 24);
  auto *uh = (const struct udp_header *)(skb->data + offset);
  struct net_namespace *net = dev_net(skb->dev);
  // The quoted datagram is one this host sent, so its source is the local side and its destination
  // the remote one. For local:7050 to peer:7777 the lookup wants a socket on port 7050 whose peer,
  // if it has one, is port 7777.
  struct sock *sk = __udp6_lib_lookup(net, qdaddr, uh->dest, qsaddr, uh->source, pkt_dif(skb), pkt_sdif(skb),
                                      table, nullptr);
  bool tunnel = false;
  if (!sk) {
    // No socket sent it: a tunnel may have.
    int claimed =
        udpv6_encap_needed() ? udp6_tunnel_error_claim(net, skb, opt, type, code, offset, info, table, &sk) : -ENOENT;
    // Covers both a switched-off tunnel path and one where nobody claimed the error. Only these
    // count an ICMPv6 input error.
    if (claimed < 0) {
      icmp6_in_error_count(net, __in6_dev_get(skb->dev));
      return claimed;
    }
    if (!sk) return 0;  // an encapsulation's own handler took it
    tunnel = true;
  }
  struct ipv6_sock_info *np = inet6_sk(sk);
  int err;
  int harderr = icmpv6_err_convert(type, code, &err);
  if (type == 2) {
    // Modes 4 and 5 ignore a too-big report entirely: no path MTU is learned and no one is told.
    // The other modes learn it, and all of those except 0 also treat it as a hard error, so a
    // connected socket hears that its datagram was too large.
    if (np->pmtu_mode != 4 && np->pmtu_mode != 5) ip6_sk_update_pmtu(skb, sk, info);
    if (np->pmtu_mode == 4 || np->pmtu_mode == 5) return 0;
    if (np->pmtu_mode != 0) harderr = 1;
  }
  // A redirect only updates routing and is never reported. For a tunnel, the route is looked up
  // from the socket's mark and uid instead of through the socket itself.
  if (type == 137) {
    if (tunnel)
      ip6_redirect(skb, sock_net(sk), pkt_dif(skb), sk->mark, sk->uid);
    else
      ip6_sk_redirect(skb, sk);
    return 0;
  }
  // No user sent the tunnel's packet: nobody is told.
  if (tunnel) return 0;
  // With error reports on, every error is queued and also set as pending, whether hard or not and
  // whether or not the socket is connected. Without them, only a hard error on a connected socket
  // gets through.
  if (np->report_errors) {
    dgram_queue_icmp_error(sk, skb, err, uh->dest, __builtin_bswap32(info), (u8 *)(uh + 1));
  } else if (!harderr || sk->common.state != STATE_ESTABLISHED) {
    return 0;
  }
  WRITE_ONCE(sk->pending_error, err);
  sk->error_report(sk);
  return 0;
}

int udp6_icmp_error(struct skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info) {
  return udp6_icmp_error_common(skb, opt, type, code, offset, info, &udp_table);
}
int udplite6_icmp_error(struct skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info) {
  return udp6_icmp_error_common(skb, opt, type, code, offset, info, &udplite_table);
}

// ---- the protocol records ---------------------------------------------------------------------------

void udp6_close(struct sock *sk, long) { sk_common_release(sk); }
void udplite6_close(struct sock *sk, long timeout) { udp6_close(sk, timeout); }

// Sockets enter the tables only through get_port: a call of the hash slot is a fault.
int udp6_hash_guard(struct sock *) {
  BUG();
  return 0;
}
int udplite6_hash_guard(struct sock *) {
  BUG();
  return 0;
}

int udplite6_sock_setup(struct sock *sk) {
  udp_init_sock(sk);
  // Marks the socket as UDP-Lite for the code it shares with UDP, which otherwise sets it up the
  // same way.
  udp_sk(sk)->coverage_flags = UDPLITE_BIT;
  return 0;
}

// NOPOLICY leaves the IPsec policy check to the handler, which can make it once the socket is
// known. udp6_input_common does so itself when there is no socket.
const struct inet6_protocol_entry udp6_protocol_entry = {udp_ipv6_receive, udp6_icmp_error,
                                                         INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};
const struct inet6_protocol_entry udplite6_protocol_entry = {udplite_ipv6_receive, udplite6_icmp_error,
                                                             INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};

// Fills what the two protocol records have in common. It sets close as well, so any field that
// differs must be assigned after this call.
void fill_common(struct proto *p, const char *name, struct udp_table *table) {
  strcpy(p->name, name);
  p->close = udp6_close;
  p->connect = ip6_datagram_connect;
  p->disconnect = udp_disconnect;
  p->ioctl = udp_ioctl;
  p->destroy = udp6_sock_teardown;
  p->setsockopt = udp6_sockopt_set;
  p->getsockopt = udp6_sockopt_get;
  p->sendmsg = udp6_send_message;
  p->recvmsg = udp6_receive_message;
  p->unhash = udp_lib_unhash;
  p->rehash = udp6_rehash;
  p->get_port = udp6_get_port;
  // Copied from udp_prot when this runs, so udp_prot must already have its value by then.
  p->memory_allocated = udp_prot.memory_allocated;
  p->sysctl_mem = sysctl_udp_mem;
  p->obj_size = sizeof(struct udp6_sock);
  p->h = table;
}

struct inet_socket_type_entry udp6_socket_type = {
    {}, SOCK_DGRAM, IPPROTO_UDP_NUM, &udp6_proto_desc, &inet6_dgram_ops, INET_PROTOSW_PERMANENT};
struct inet_socket_type_entry udplite6_socket_type = {
    {}, SOCK_DGRAM, IPPROTO_UDPLITE_NUM, &udplite6_proto_desc, &inet6_dgram_ops, INET_PROTOSW_PERMANENT};

// ---- /proc/net/udp6 and udplite6 --------------------------------------------------------------------

const struct udp_proc_source udp6_proc_family = {AF_INET6, &udp_table};
const struct udp_proc_source udplite6_proc_family = {AF_INET6, &udplite_table};

int udp6_seq_show_line(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                  "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
    return 0;
  }
  auto *sk = (struct sock *)v;
  int bucket = (int)((struct udp_iter_private *)seq->private_data)->slot_index;
  // Memory of datagrams already read but not yet given back is subtracted, so the receive queue
  // column shows what is still waiting.
  dgram_proc_line(seq, sk, ntoh16(inet_sk(sk)->sport), ntoh16(inet_dport(sk)),
                  sk_rmem_alloc_get(sk) - udp_sk(sk)->release_backlog, bucket);
  return 0;
}

// Serves both files. The udp_proc_source given at creation selects the table and the family to
// list.
const struct seq_ops udp6_seq_ops = {udp_seq_start, udp_seq_stop, udp_seq_next, udp6_seq_show_line};

int udp6_proc_net_add(struct net_namespace *net) {
  if (!proc_create_net_data("udp6", 0444, net->proc_net, &udp6_seq_ops, sizeof(struct udp_iter_private),
                            (void *)&udp6_proc_family))
    return -ENOMEM;
  return 0;
}
void udp6_proc_net_remove(struct net_namespace *net) { remove_proc_entry("udp6", net->proc_net); }

int udplite6_proc_net_add(struct net_namespace *net) {
  if (!proc_create_net_data("udplite6", 0444, net->proc_net, &udp6_seq_ops, sizeof(struct udp_iter_private),
                            (void *)&udplite6_proc_family))
    return -ENOMEM;
  return 0;
}
void udplite6_proc_net_remove(struct net_namespace *net) { remove_proc_entry("udplite6", net->proc_net); }

struct pernet_ops_record udplite6_proc_net_ops = {
    {}, udplite6_proc_net_add, nullptr, udplite6_proc_net_remove, nullptr, nullptr, 0};

} // namespace

// Empty until udp6_proto_register fills them. The socket types above hold only their addresses, so
// the records must be registered before those types are offered to sockets.
struct proto udp6_proto_desc;
struct proto udplite6_proto_desc;

int udp6_proc_add(struct net_namespace *net) { return udp6_proc_net_add(net); }
void udp6_proc_remove(struct net_namespace *net) { udp6_proc_net_remove(net); }

// ---- start-up ---------------------------------------------------------------------------------------

int udp6_proto_register(void) {
  fill_common(&udp6_proto_desc, "UDPv6", &udp_table);
  udp6_proto_desc.hash = udp6_hash_guard;
  udp6_proto_desc.pre_connect = udp6_connect_precheck;
  udp6_proto_desc.init = udp_init_sock;
  udp6_proto_desc.release_cb = ip6_datagram_release_cb;
  udp6_proto_desc.sysctl_rmem_offset = __builtin_offsetof(struct net_namespace, ipv4.sysctl_udp_rmem_min);
  udp6_proto_desc.sysctl_wmem_offset = __builtin_offsetof(struct net_namespace, ipv4.sysctl_udp_wmem_min);
  udp6_proto_desc.diag_destroy = udp_abort;
  int err = proto_register(&udp6_proto_desc, 1);
  if (err) return err;
  fill_common(&udplite6_proto_desc, "UDPLITEv6", &udplite_table);
  udplite6_proto_desc.close = udplite6_close;
  udplite6_proto_desc.hash = udplite6_hash_guard;
  udplite6_proto_desc.init = udplite6_sock_setup;
  err = proto_register(&udplite6_proto_desc, 1);
  // Leaves neither record registered when the second one fails, so the caller has nothing to undo.
  if (err) proto_unregister(&udp6_proto_desc);
  return err;
}

void udp6_proto_unregister(void) {
  proto_unregister(&udplite6_proto_desc);
  proto_unregister(&udp6_proto_desc);
}

namespace {

// A count and not a flag, since several tunnel sockets may need the hooks at once. Each
// udpv6_encap_enable needs one udpv6_encap_disable, and the hooks stay on until the last user is
// gone.
int udpv6_encap_users;

} // namespace

void udpv6_encap_enable(void) { __atomic_fetch_add(&udpv6_encap_users, 1, __ATOMIC_RELAXED); }
EXPORT_SYMBOL(udpv6_encap_enable);

void udpv6_encap_disable(void) { __atomic_fetch_sub(&udpv6_encap_users, 1, __ATOMIC_RELAXED); }

bool udpv6_encap_needed(void) { return __atomic_load_n(&udpv6_encap_users, __ATOMIC_RELAXED) > 0; }

int udp6_register(void) {
  // The packet handler goes in before the socket type and is taken out again if the type is
  // refused. Any failure to add it is reported as -EAGAIN, whatever the actual error was.
  if (inet6_add_protocol(&udp6_protocol_entry, IPPROTO_UDP_NUM) < 0) return -EAGAIN;
  int err = inet6_register_protosw(&udp6_socket_type);
  if (err) inet6_del_protocol(&udp6_protocol_entry, IPPROTO_UDP_NUM);
  return err;
}

void udp6_unregister(void) {
  // The reverse of registration: first no new sockets of this type, then no more packets.
  inet6_unregister_protosw(&udp6_socket_type);
  inet6_del_protocol(&udp6_protocol_entry, IPPROTO_UDP_NUM);
}

int udplite6_register(void) {
  if (inet6_add_protocol(&udplite6_protocol_entry, IPPROTO_UDPLITE_NUM) < 0) return -EAGAIN;
  int err = inet6_register_protosw(&udplite6_socket_type);
  if (err) inet6_del_protocol(&udplite6_protocol_entry, IPPROTO_UDPLITE_NUM);
  return err;
}

void udplite6_unregister(void) {
  inet6_unregister_protosw(&udplite6_socket_type);
  inet6_del_protocol(&udplite6_protocol_entry, IPPROTO_UDPLITE_NUM);
}

int udplite6_proc_register(void) { return register_pernet_subsys(&udplite6_proc_net_ops); }
void udplite6_proc_unregister(void) { unregister_pernet_subsys(&udplite6_proc_net_ops); }
