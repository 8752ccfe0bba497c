// What an IPv6 datagram socket is told about its own sends: local errors
// on its error queue, and the path-MTU notice it keeps for the next read.
#include "net/inet_sock.h"
#include "net/ip6_dst.h"
#include "net/ipv6.h"
#include "net/sock_reuseport.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/random.h"
#include "net/ipv6_sock.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/gfp.h"
#include "nolvo/in6.h"
#include "nolvo/string.h"
#include "nolvo/cred.h"
#include "nolvo/file.h"
#include "nolvo/seq_file.h"
#include "nolvo/user_namespace.h"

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

// ---- connect --------------------------------------------------------------------------------------

namespace {

constexpr u8 STATE_ESTABLISHED = 1;

bool dest_needs_scope(const struct in6_addr *a) {
  u32 type = ipv6_addr_type(a);
  if (type & IPV6_ADDR_LINKLOCAL) return true;
  if (!(type & IPV6_ADDR_MULTICAST)) return false;
  u32 scope = ipv6_addr_scope(a);
  return scope == IPV6_ADDR_SCOPE_LINKLOCAL || scope == IPV6_ADDR_SCOPE_NODELOCAL;
}

void set_v4mapped(struct in6_addr *a, __be32 v4) {
  a->s6_addr32[0] = a->s6_addr32[1] = 0;
  a->s6_addr32[2] = __builtin_bswap32(0x0000ffff);
  a->s6_addr32[3] = v4;
}

} // namespace

int dgram_route_refresh(struct sock *sk, bool fix_source) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct flowi6 fl6 = {};
  fl6.proto = (u8)sk->protocol;
  fl6.daddr = *sk_v6_daddr(sk);
  fl6.saddr = np->saddr;
  fl6.mark = sk->mark;
  fl6.uid = sk->uid;
  fl6.flowlabel = np->flow_label;
  fl6.ports = (u32)inet_dport(sk) | (u32)inet_sk(sk)->sport << 16;
  fl6.oif = sk->common.bound_ifindex;
  if (!fl6.oif && ipv6_addr_is_multicast(&fl6.daddr)) fl6.oif = np->mcast_oif;
  struct route_dst *dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, nullptr);
  if (IS_ERR(dst)) return (int)PTR_ERR(dst);
  if (fix_source) {
    if (ipv6_addr_any(&np->saddr)) np->saddr = fl6.saddr;
    if (ipv6_addr_any(sk_v6_rcv_saddr(sk))) {
      *sk_v6_rcv_saddr(sk) = fl6.saddr;
      inet_rcv_saddr(sk) = __builtin_bswap32(0x7f000006);
      if (sk->common.proto->rehash) sk->common.proto->rehash(sk);
    }
  }
  ip6_sk_store_route(sk, dst, &fl6);
  return 0;
}

int __ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  auto *usin = (const struct sockaddr_in6 *)uaddr;
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct sockaddr_in sin = {};
  if (usin->sin6_family == AF_INET) {
    if (sk->common.ipv6_only) return -EAFNOSUPPORT;
    int err = __ip4_datagram_connect(sk, uaddr, addr_len);
    if (err) return err;
    goto mapped;
  }
  if (addr_len < 24) return -EINVAL;
  if (usin->sin6_family != AF_INET6) return -EAFNOSUPPORT;
  {
    __be32 label = np->sndflow ? (usin->sin6_flowinfo & __builtin_bswap32(0x0FFFFFFF)) : 0;
    struct in6_addr daddr = usin->sin6_addr;
    if (ipv6_addr_any(&daddr)) {
      if (ipv6_addr_v4mapped(sk_v6_rcv_saddr(sk)))
        set_v4mapped(&daddr, __builtin_bswap32(0x7f000001));
      else
        daddr = in6addr_loopback;
    }
    if (ipv6_addr_v4mapped(&daddr)) {
      if (sk->common.ipv6_only) return -ENETUNREACH;
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = daddr.s6_addr32[3];
      sin.sin_port = usin->sin6_port;
      int err = __ip4_datagram_connect(sk, (struct sockaddr *)&sin, (int)sizeof(sin));
      if (err) return err;
      goto mapped;
    }
    if (dest_needs_scope(&daddr)) {
      if (addr_len >= 28 && usin->sin6_scope_id) {
        // Smallest form: no device is an L3 slave until L3 master devices come, so the scope must be the bound interface.
        if (sk->common.bound_ifindex && sk->common.bound_ifindex != (int)usin->sin6_scope_id) return -EINVAL;
        sk->common.bound_ifindex = (int)usin->sin6_scope_id;
      }
      if (!sk->common.bound_ifindex && ipv6_addr_is_multicast(&daddr)) sk->common.bound_ifindex = np->mcast_oif;
      if (!sk->common.bound_ifindex) return -EINVAL;
    }
    struct in6_addr old_daddr = *sk_v6_daddr(sk);
    __be32 old_label = np->flow_label;
    __be16 old_port = inet_dport(sk);
    *sk_v6_daddr(sk) = daddr;
    np->flow_label = label;
    inet_dport(sk) = usin->sin6_port;
    int err = dgram_route_refresh(sk, true);
    if (err) {
      *sk_v6_daddr(sk) = old_daddr;
      np->flow_label = old_label;
      inet_dport(sk) = old_port;
      return err;
    }
    reuseport_has_conns_set(sk);
    sk->common.state = STATE_ESTABLISHED;
    u32 h = get_random_u32();
    sk->tx_hash = h ? h : 1;
    return 0;
  }
mapped:
  set_v4mapped(sk_v6_daddr(sk), inet_daddr(sk));
  if (ipv6_addr_any(&np->saddr) || ipv6_addr_v4mapped(&np->saddr)) set_v4mapped(&np->saddr, inet_sk(sk)->saddr);
  if (ipv6_addr_any(sk_v6_rcv_saddr(sk)) || ipv6_addr_v4mapped(sk_v6_rcv_saddr(sk))) {
    set_v4mapped(sk_v6_rcv_saddr(sk), inet_rcv_saddr(sk));
    if (sk->common.proto->rehash) sk->common.proto->rehash(sk);
  }
  return 0;
}

int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  lock_sock(sk);
  int err = __ip6_datagram_connect(sk, uaddr, addr_len);
  release_sock(sk);
  return err;
}

int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  if (addr_len < 2 || ((const struct sockaddr_in6 *)uaddr)->sin6_family != AF_INET6) return -EAFNOSUPPORT;
  return ip6_datagram_connect(sk, uaddr, addr_len);
}

// ---- /proc lines ------------------------------------------------------------------------------------

void dgram_proc_line(struct seq_file *seq, struct sock *sp, u16 srcp, u16 destp, int rqueue, int bucket) {
  const struct in6_addr *src = sk_v6_rcv_saddr(sp), *dest = sk_v6_daddr(sp);
  u32 uid = from_kuid_munged(seq->file->f_cred->userns, sock_i_uid(sp));
  seq_printf(seq,
             "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK "
             "%u\n",
             bucket, src->s6_addr32[0], src->s6_addr32[1], src->s6_addr32[2], src->s6_addr32[3], (unsigned int)srcp,
             dest->s6_addr32[0], dest->s6_addr32[1], dest->s6_addr32[2], dest->s6_addr32[3], (unsigned int)destp,
             (unsigned int)sp->common.state, (u32)sk_wmem_alloc_get(sp), (u32)rqueue, 0u, 0ul, 0u, uid, 0,
             sock_i_ino(sp), (int)refcount_read(&sp->common.refcnt), sp, (u32)atomic_read(&sp->drops));
}
