// TCP over IPv6 in the kernel: the listener lookup's scoring and bucket
// order, the established lookup of a connected pair, hashing a closed
// socket, the peer address a connection socket reports, the IPv6 SYN
// cookies' MSS classes and checks, the send time of a control-socket reset,
// a listener's ACK for a request, and the checksum a segment leaves with.
#include "../tcp_ipv6_internal.h"
#include "../../ipv4/tests/ipv4_fixture.h"
#include "net/netfilter.h"
#include "nolvo/timekeeping.h"
#include "net/net_namespace.h"
#include "net/scm.h"
#include "net/socket.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

u32 __cookie_v6_init_sequence(const u8 *nh, const struct tcp_header *th, u16 *mssp);
int __cookie_v6_check(const u8 *nh, const struct tcp_header *th, u32 cookie);

namespace {

struct in6_addr addr6(u16 first, u16 last) {
  struct in6_addr a = {};
  a.s6_addr[0] = (u8)(first >> 8);
  a.s6_addr[1] = (u8)first;
  a.s6_addr[14] = (u8)(last >> 8);
  a.s6_addr[15] = (u8)last;
  return a;
}

struct socket *tcp6_socket() {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET6, SOCK_STREAM, 0, &sock)) return nullptr;
  return sock;
}

struct socket *listener6(const struct in6_addr &addr, u16 port, int ifindex = 0) {
  struct socket *sock = tcp6_socket();
  if (!sock) return nullptr;
  struct sock *sk = sock->sk;
  *sk_v6_rcv_saddr(sk) = addr;
  inet_rcv_saddr(sk) = ipv6_addr_any(&addr) ? 0 : __builtin_bswap32(0x7f000006);
  sk->common.bound_ifindex = ifindex;
  if (inet_csk_get_port(sk, port) || inet_csk_listen_start(sk, 16)) {
    sock_release(sock);
    return nullptr;
  }
  return sock;
}

// A socket put straight into the listener table (no bind-conflict rules), and its removal.
struct socket *table_listener(const struct in6_addr &addr, u16 port, int ifindex = 0) {
  struct socket *sock = tcp6_socket();
  if (!sock) return nullptr;
  struct sock *sk = sock->sk;
  *sk_v6_rcv_saddr(sk) = addr;
  sk->common.bound_ifindex = ifindex;
  inet_num(sk) = port;
  sk->common.state = TCP_LISTEN;
  inet6_hash(sk);
  return sock;
}
void table_listener_release(struct socket *sock) {
  if (!sock) return;
  inet_unhash(sock->sk);
  sock->sk->common.state = TCP_CLOSE;
  inet_num(sock->sk) = 0;
  sock_release(sock);
}

struct sock *find_listener(const struct in6_addr &daddr, u16 port, int dif, int sdif = 0) {
  struct in6_addr src = addr6(0x2001, 9);
  return inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, tcp_swab16(40000), &daddr, port, dif,
                               sdif);
}

// A device-bound listener beats an unbound one on [::]:port for packets of
// its device (score 2 against 1); others get the unbound one.
void t_listener_device_score(struct ktest *t) {
  struct socket *any = table_listener(in6addr_any, 5700);
  struct socket *bound = table_listener(in6addr_any, 5700, 1);
  KT_ASSERT_TRUE(t, any && bound);
  struct in6_addr d = addr6(0x2001, 1);
  KT_EXPECT_TRUE(t, find_listener(d, 5700, 1) == bound->sk);
  KT_EXPECT_TRUE(t, find_listener(d, 5700, 7) == any->sk);
  table_listener_release(bound);
  table_listener_release(any);
}

// The exact address's bucket is scanned before ::'s; an unbound socket does
// not take packets that came through a layer-3 slave unless tcp_l3mdev_accept.
void t_listener_exact_first(struct ktest *t) {
  struct in6_addr exact = addr6(0x2001, 1);
  struct socket *any = table_listener(in6addr_any, 5701);
  struct socket *ex = table_listener(exact, 5701);
  KT_ASSERT_TRUE(t, any && ex);
  KT_EXPECT_TRUE(t, find_listener(exact, 5701, 2) == ex->sk);
  KT_EXPECT_TRUE(t, find_listener(addr6(0x2001, 2), 5701, 2) == any->sk);
  KT_EXPECT_TRUE(t, find_listener(addr6(0x2001, 2), 5702, 2) == nullptr);
  KT_EXPECT_TRUE(t, find_listener(addr6(0x2001, 2), 5701, 2, 9) == nullptr);
  int saved = tcp_net(&init_net)->tcp_l3mdev_accept;
  tcp_net(&init_net)->tcp_l3mdev_accept = 1;
  KT_EXPECT_TRUE(t, find_listener(addr6(0x2001, 2), 5701, 2, 9) == any->sk);
  tcp_net(&init_net)->tcp_l3mdev_accept = saved;
  table_listener_release(ex);
  table_listener_release(any);
}

// An unbound IPv6 listener shares the IPv4 bucket of its port, so IPv4
// packets find it; an IPv6-only one is not offered them.
void t_listener_dual_stack(struct ktest *t) {
  struct socket *any = listener6(in6addr_any, 5703);
  KT_ASSERT_TRUE(t, any != nullptr);
  __be32 lo = __builtin_bswap32(0x7f000001);
  KT_EXPECT_TRUE(t, __inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, lo, tcp_swab16(40000), lo, 5703,
                                           1, 0) == any->sk);
  any->sk->common.ipv6_only = 1;
  KT_EXPECT_TRUE(t, __inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, lo, tcp_swab16(40000), lo, 5703,
                                           1, 0) == nullptr);
  sock_release(any);
}

// A closed socket is not hashed, and the result is still 0.
void t_hash_closed(struct ktest *t) {
  struct socket *sock = tcp6_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  KT_EXPECT_EQ(t, sock->sk->common.state, TCP_CLOSE);
  KT_EXPECT_EQ(t, inet6_hash(sock->sk), 0);
  KT_EXPECT_TRUE(t, hlist_unhashed(&sock->sk->common.hash_link));
  sock_release(sock);
}

// The established hash mixes every part of the tuple.
void t_established_hash(struct ktest *t) {
  struct in6_addr a = addr6(0x2001, 1), b = addr6(0x2001, 2);
  u32 h = inet6_ehashfn(&init_net, &a, 80, &b, tcp_swab16(1234));
  KT_EXPECT_EQ(t, h, inet6_ehashfn(&init_net, &a, 80, &b, tcp_swab16(1234)));
  KT_EXPECT_NE(t, h, inet6_ehashfn(&init_net, &b, 80, &a, tcp_swab16(1234)));
  KT_EXPECT_NE(t, h, inet6_ehashfn(&init_net, &a, 81, &b, tcp_swab16(1234)));
  KT_EXPECT_NE(t, h, inet6_ehashfn(&init_net, &a, 80, &b, tcp_swab16(1235)));
  // ::, an IPv4-mapped address and a full one each take their listener bucket rule.
  struct in6_addr m = {};
  m.s6_addr[10] = m.s6_addr[11] = 0xff;
  m.s6_addr[15] = 1;
  KT_EXPECT_EQ(t, inet6_listen_bucket_hash(7, &in6addr_any, 80), inet_lhash_word(0, 7) ^ 80);
  KT_EXPECT_EQ(t, inet6_listen_bucket_hash(7, &m, 80), inet_lhash_word(m.s6_addr32[3], 7) ^ 80);
}

// Where a walk of an established chain ends: its bucket's own end marker.
struct hlist_node *chain_end(unsigned int slot) {
  struct hlist_node *n = tcp_hashinfo.ehash[slot].chain.first;
  while (n && !hlist_is_a_nulls(n)) n = n->next;
  return n;
}

// A connected IPv6 socket is found by its tuple with a reference; a count
// already at 0 finds nothing; an unbound socket is not found through a
// layer-3 slave unless tcp_l3mdev_accept.  Its chain, before and after,
// ends in the bucket's marker (number × 2 + 1), and the unlinked socket
// keeps its forward link for a reader that still stands on it.
void t_established_lookup(struct ktest *t) {
  struct in6_addr local = addr6(0x2001, 0x31), peer = addr6(0x2001, 0x32);
  struct socket *sock = tcp6_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  *sk_v6_rcv_saddr(sk) = local;
  *sk_v6_daddr(sk) = peer;
  inet_num(sk) = 5710;
  inet_dport(sk) = tcp_swab16(1234);
  sk->common.state = TCP_ESTABLISHED;
  unsigned int slot = inet6_ehashfn(&init_net, &local, 5710, &peer, tcp_swab16(1234)) & tcp_hashinfo.ehash_mask;
  KT_EXPECT_TRUE(t, chain_end(slot) == (struct hlist_node *)(unsigned long)(slot * 2 + 1));
  KT_ASSERT_TRUE(t, inet_ehash_nolisten(sk, nullptr, nullptr));
  KT_EXPECT_TRUE(t, chain_end(slot) == hlist_nulls_marker(slot));
  unsigned int refs = refcount_read(&sk->common.refcnt);
  struct sock *found = __inet6_lookup_established(&init_net, &tcp_hashinfo, &peer, tcp_swab16(1234), &local, 5710, 2, 0);
  KT_EXPECT_TRUE(t, found == sk);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs + 1);
  if (found) sock_put(found);
  struct {
    u16 sport, lport;
    int sdif, l3mdev_accept;
    bool found;
  } rows[] = {{1234, 5711, 0, 0, false}, {1235, 5710, 0, 0, false}, {1234, 5710, 9, 0, false},
              {1234, 5710, 9, 1, true}};
  int saved = tcp_net(&init_net)->tcp_l3mdev_accept;
  for (auto &r : rows) {
    tcp_net(&init_net)->tcp_l3mdev_accept = r.l3mdev_accept;
    found = __inet6_lookup_established(&init_net, &tcp_hashinfo, &peer, tcp_swab16(r.sport), &local, r.lport, 2,
                                       r.sdif);
    KT_EXPECT_EQ(t, found == sk, r.found);
    if (found) sock_put(found);
  }
  tcp_net(&init_net)->tcp_l3mdev_accept = saved;
  refcount_set(&sk->common.refcnt, 0);
  KT_EXPECT_TRUE(t, __inet6_lookup_established(&init_net, &tcp_hashinfo, &peer, tcp_swab16(1234), &local, 5710, 2,
                                               0) == nullptr);
  refcount_set(&sk->common.refcnt, refs);
  struct hlist_node *next = sk->common.hash_link.next;
  inet_unhash(sk);
  KT_EXPECT_TRUE(t, hlist_unhashed(&sk->common.hash_link));
  KT_EXPECT_TRUE(t, sk->common.hash_link.next == next);
  KT_EXPECT_TRUE(t, chain_end(slot) == hlist_nulls_marker(slot));
  sk->common.state = TCP_CLOSE;
  inet_num(sk) = 0;
  sock_release(sock);
}

// The peer's address: a link-local peer carries the bound device as its scope.
void t_addr2sockaddr(struct ktest *t) {
  struct socket *sock = tcp6_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  sk->common.bound_ifindex = 3;
  *sk_v6_daddr(sk) = addr6(0xfe80, 1);
  inet_dport(sk) = tcp_swab16(80);
  struct sockaddr_in6 sin6;
  inet6_csk_addr2sockaddr(sk, (struct sockaddr *)&sin6);
  KT_EXPECT_EQ(t, sin6.sin6_family, AF_INET6);
  KT_EXPECT_EQ(t, sin6.sin6_scope_id, 3u);
  KT_EXPECT_EQ(t, sin6.sin6_port, tcp_swab16(80));
  *sk_v6_daddr(sk) = addr6(0x2001, 1);
  inet6_csk_addr2sockaddr(sk, (struct sockaddr *)&sin6);
  KT_EXPECT_EQ(t, sin6.sin6_scope_id, 0u);
  KT_EXPECT_EQ(t, inet_csk(sk)->af_ops->net_header_len, 40);
  sock_release(sock);
}

// A disconnect (connect to AF_UNSPEC) forgets the source address that a
// connect chose, so that the next connect picks its own; one the user bound stays.
void t_disconnect_source(struct ktest *t) {
  const struct in6_addr src = addr6(0x2001, 7);
  const bool binds[] = {false, true};
  for (bool bound : binds) {
    struct socket *sock = tcp6_socket();
    KT_ASSERT_TRUE(t, sock != nullptr);
    struct sock *sk = sock->sk;
    *sk_v6_rcv_saddr(sk) = src;
    inet6_sk(sk)->tx_saddr = src;
    if (bound) sk->user_locks |= SOCK_BINDADDR_LOCK;
    struct sockaddr unspec = {};
    KT_EXPECT_EQ(t, kernel_connect(sock, &unspec, sizeof(unspec), 0), 0);
    struct sockaddr_in6 name = {};
    KT_EXPECT_EQ(t, kernel_getsockname(sock, (struct sockaddr *)&name), (int)sizeof(name));
    KT_EXPECT_EQ(t, ipv6_addr_equal(&name.sin6_addr, &src), bound);
    KT_EXPECT_EQ(t, ipv6_addr_equal(&inet6_sk(sk)->tx_saddr, &src), bound);
    sock_release(sock);
  }
}

// The error queue of an IPv6 connection reads as IPv6: the peer in an IPv6
// name, the record at level 41, type 25.
void t_error_queue(struct ktest *t) {
  struct socket *sock = tcp6_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  inet6_sk(sk)->report_errors = 1;
  struct flowi6 fl6 = {};
  fl6.daddr = addr6(0x2001, 9);
  dgram_queue_local_error(sk, EMSGSIZE, &fl6, 1280);
  KT_ASSERT_TRUE(t, !skb_queue_empty(&sk->error_queue));
  u8 buf[64];
  char control[128] = {};
  struct sockaddr_in6 name = {};
  struct sock_msg msg = {};
  msg.name = &name;
  msg.control = control;
  msg.controllen = sizeof(control);
  struct kvec vec = {buf, sizeof(buf)};
  KT_EXPECT_TRUE(t, kernel_recvmsg(sock, &msg, &vec, 1, sizeof(buf), 0x2000) >= 0);  // MSG_ERRQUEUE
  KT_EXPECT_EQ(t, name.sin6_family, AF_INET6);
  KT_EXPECT_TRUE(t, ipv6_addr_equal(&name.sin6_addr, &fl6.daddr));
  struct cmsg_header h;
  memcpy(&h, control, sizeof(h));
  KT_EXPECT_EQ(t, h.level, 41);
  KT_EXPECT_EQ(t, h.type, 25);
  u32 ee[2];
  memcpy(ee, control + sizeof(h), sizeof(ee));
  KT_EXPECT_EQ(t, ee[0], (u32)EMSGSIZE);
  KT_EXPECT_TRUE(t, skb_queue_empty(&sk->error_queue));
  sock_release(sock);
}

// Sticky destination options set on a connection under way ride in every
// segment: its segment size shrinks by their length; a closed socket's
// header length is left for its connect to set.
void t_sticky_options_mss(struct ktest *t) {
  struct socket *sock = tcp6_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  u8 dstopts[16] = {59, 1, 1, 12};  // PadN over the rest: 16 bytes
  struct sockopt_value v;
  v.kernel = dstopts;
  v.is_kernel = true;
  KT_ASSERT_EQ(t, sock->ops->setsockopt(sock, 41, 59, v, sizeof(dstopts)), 0);  // IPV6_DSTOPTS
  KT_EXPECT_EQ(t, inet_csk(sk)->ext_hdr_len, 0u);
  // Connected as far as the segment size goes: the peer takes 1440-byte segments, no TCP options.
  sk->common.state = TCP_ESTABLISHED;
  tcp_sk(sk)->rx_opt.mss_clamp = 1440;
  tcp_sk(sk)->hdr_len = 20;
  unsigned int before = inet_csk(sk)->sync_mss(sk, 1500);
  KT_EXPECT_EQ(t, before, 1440u);
  KT_ASSERT_EQ(t, sock->ops->setsockopt(sock, 41, 59, v, sizeof(dstopts)), 0);
  KT_EXPECT_EQ(t, inet_csk(sk)->ext_hdr_len, 16u);
  KT_EXPECT_EQ(t, tcp_sk(sk)->mss_cur, before - 16);
  sk->common.state = TCP_CLOSE;
  sock_release(sock);
}

// ---- cookies ----

struct syn6 {
  u8 nh[40];
  struct tcp_header th;
};

syn6 make_syn() {
  syn6 s = {};
  s.nh[0] = 0x60;
  s.nh[6] = 6;
  s.nh[8] = 0x20, s.nh[9] = 0x01, s.nh[23] = 5;
  s.nh[24] = 0x20, s.nh[25] = 0x01, s.nh[39] = 1;
  s.th.source = tcp_swab16(40000);
  s.th.dest = tcp_swab16(80);
  s.th.seq = tcp_swab32(1000);
  return s;
}

// The MSS classes, and a cookie that checks back to its class.
void t_cookie_mss_classes(struct ktest *t) {
  const struct {
    u16 mss, cls;
  } table[] = {{1460, 1440}, {536, 1220}, {9000, 8940}, {1420, 1420}, {1439, 1420}, {8940, 8940}, {1220, 1220}};
  for (auto &c : table) {
    syn6 s = make_syn();
    u16 mss = c.mss;
    u32 cookie = __cookie_v6_init_sequence(s.nh, &s.th, &mss);
    KT_EXPECT_EQ(t, mss, c.cls);
    // The ACK's sequence is the SYN's + 1.
    s.th.seq = tcp_swab32(1001);
    KT_EXPECT_EQ(t, __cookie_v6_check(s.nh, &s.th, cookie), (int)c.cls);
  }
}

// A changed low part, another peer, or another port is refused.
void t_cookie_refused(struct ktest *t) {
  syn6 s = make_syn();
  u16 mss = 1460;
  u32 cookie = __cookie_v6_init_sequence(s.nh, &s.th, &mss);
  s.th.seq = tcp_swab32(1001);
  int bad = 0;
  for (u32 delta = 4; delta < 4 + 64; delta++)
    if (__cookie_v6_check(s.nh, &s.th, cookie + delta) != 0) bad++;
  KT_EXPECT_EQ(t, bad, 0);
  syn6 other = s;
  other.nh[23] = 6;
  KT_EXPECT_EQ(t, __cookie_v6_check(other.nh, &other.th, cookie), 0);
  other = s;
  other.th.source = tcp_swab16(40001);
  KT_EXPECT_EQ(t, __cookie_v6_check(other.nh, &other.th, cookie), 0);
  // The minute counter in the top byte: two minutes back is too old.
  KT_EXPECT_EQ(t, __cookie_v6_check(s.nh, &s.th, cookie - (2u << 24)), 0);
}

// What the control socket sent last: its time stamp, whether it was a
// reset, its traffic class and TCP header.
struct {
  int count;
  s64 timestamp;
  bool rst;
  u8 tclass;
  struct tcp_header th;
} sent_reply;

unsigned int record_reply(void *, struct skbuff *skb, const struct nf_hook_state *) {
  u8 h[60];
  if (skb_copy_bits(skb, skb_network_offset(skb), h, 60) == 0 && h[6] == IPPROTO_TCP_NUM) {
    sent_reply.count++;
    sent_reply.timestamp = skb->timestamp;
    sent_reply.rst = h[53] & TCPHDR_RST;
    sent_reply.tclass = (u8)(((h[0] & 0x0f) << 4) | (h[1] >> 4));
    memcpy(&sent_reply.th, h + 40, sizeof(sent_reply.th));
  }
  return NF_DROP;
}

// A segment from [::1]:sport to [::1]:dport with traffic class tclass, as
// TCP receive hands it on: data at the TCP header, the IPv6 block in place.
struct skbuff *lo_segment(u16 sport, u16 dport, u8 flags, u8 tclass) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *h = skb_put_zero(skb, 60);
  skb_reset_network_header(skb);
  h[0] = (u8)(0x60 | (tclass >> 4));
  h[1] = (u8)(tclass << 4);
  h[5] = 20;
  h[6] = IPPROTO_TCP_NUM;
  h[7] = 64;
  h[23] = h[39] = 1;
  auto *th = (struct tcp_header *)(h + 40);
  th->source = tcp_swab16(sport);
  th->dest = tcp_swab16(dport);
  th->doff_res = 5 << 4;
  th->flags = flags;
  skb_set_transport_header(skb, 40);
  __skb_pull(skb, 40);
  memset(skb->control_block, 0, sizeof(skb->control_block));
  ((struct ipv6_skb_cb *)TCP_SKB_CB(skb)->header.h6)->iif = init_net.loopback_dev->ifindex;
  return skb;
}

// Catches what the control socket sends while it is registered.
struct reply_catcher {
  struct nf_hook_ops ops = {};
  int err;
  reply_catcher() {
    ops.hook = record_reply;
    ops.pf = NFPROTO_IPV6;
    ops.hooknum = NF_INET_LOCAL_OUT;
    sent_reply = {};
    err = nf_register_net_hooks(&init_net, &ops, 1);
  }
  ~reply_catcher() {
    if (!err) nf_unregister_net_hooks(&init_net, &ops, 1);
  }
};

// A reset sent for a socket with a transmit delay leaves at the socket's
// time (now plus the delay), as its own segments do.
void t_reset_transmit_delay(struct ktest *t) {
  bool lo_was_up = false;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&lo_was_up), 0);
  struct socket *sock = tcp6_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  int delay_us = 5000;
  struct sockopt_value v = {};
  v.kernel = &delay_us;
  v.is_kernel = true;
  KT_ASSERT_EQ(t, sock->ops->setsockopt(sock, IPPROTO_TCP_NUM, TCP_TX_DELAY, v, sizeof(delay_us)), 0);
  // A SYN from [::1]:40001 to [::1]:5799.
  struct skbuff *skb = lo_segment(40001, 5799, TCPHDR_SYN, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  s64 before;
  {
    reply_catcher catcher;
    KT_ASSERT_EQ(t, catcher.err, 0);
    before = (s64)ktime_get();
    tcp6_reset_reply(sock->sk, skb);
  }
  KT_EXPECT_EQ(t, sent_reply.count, 1);
  KT_EXPECT_TRUE(t, sent_reply.rst);
  KT_EXPECT_TRUE(t, sent_reply.timestamp >= before + (s64)delay_us * 1000);
  kfree_skb(skb);
  sock_release(sock);
  ipv4_test::loopback_restore(lo_was_up);
}

// A listener's ACK for a request (an out-of-window segment during the
// handshake): the request's next sequence and window, and the traffic class
// of the request's SYN, whatever class the segment answered came with.
void t_request_ack(struct ktest *t) {
  bool lo_was_up = false;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&lo_was_up), 0);
  struct socket *l = listener6(in6addr_loopback, 5798);
  KT_ASSERT_TRUE(t, l != nullptr);
  auto *req = (struct request_sock *)kzalloc(sizeof(struct request_sock), GFP_KERNEL);
  KT_ASSERT_TRUE(t, req != nullptr);
  req->iss = 5000;
  req->req_rcv_nxt = 9001;
  req->req_rcv_wnd = 65535 * 4;
  req->req_rcv_wscale = 2;
  req->req_syn_tos = 0x21;  // DSCP 8, ECN 01: the ECN bits never go out
  struct skbuff *skb = lo_segment(40002, 5798, TCPHDR_ACK, 0x80);
  KT_ASSERT_TRUE(t, skb != nullptr);
  {
    reply_catcher catcher;
    KT_ASSERT_EQ(t, catcher.err, 0);
    tcp6_req_send_ack(l->sk, skb, req);
  }
  KT_EXPECT_EQ(t, sent_reply.count, 1);
  KT_EXPECT_EQ(t, sent_reply.tclass, 0x20);
  KT_EXPECT_EQ(t, tcp_swab32(sent_reply.th.seq), 5001u);
  KT_EXPECT_EQ(t, tcp_swab32(sent_reply.th.ack_seq), 9001u);
  KT_EXPECT_EQ(t, tcp_swab16(sent_reply.th.window), 65535);
  KT_EXPECT_EQ(t, sent_reply.th.flags, TCPHDR_ACK);
  KT_EXPECT_EQ(t, tcp_swab16(sent_reply.th.dest), 40002);
  kfree_skb(skb);
  kfree(req);
  sock_release(l);
  ipv4_test::loopback_restore(lo_was_up);
}

// The checksum a segment leaves with: a partial one holds the pseudo-header
// sum for the device, with the sum's start and field; any other is whole
// here (a SYN-ACK's), over the header and the data's running sum.
void t_checksum_set(struct ktest *t) {
  const struct in6_addr src = addr6(0x2001, 1), dst = addr6(0x2001, 2);
  const u8 kinds[] = {CHECKSUM_PARTIAL, CHECKSUM_NONE};
  for (u8 kind : kinds) {
    struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reserve(skb, 64);
    auto *th = (struct tcp_header *)skb_put_zero(skb, 24);
    skb_reset_transport_header(skb);
    th->source = tcp_swab16(80);
    th->dest = tcp_swab16(40000);
    th->seq = tcp_swab32(0x12345678);
    th->doff_res = 6 << 4;
    th->flags = TCPHDR_SYN | TCPHDR_ACK;
    u8 *mss = (u8 *)(th + 1);
    mss[0] = 2, mss[1] = 4, mss[2] = 0x05, mss[3] = 0xa0;
    skb->ip_summed = kind;
    tcp6_checksum_set(skb, &src, &dst);
    __sum16 pseudo = csum_ipv6_magic(src.s6_addr, dst.s6_addr, 24, IPPROTO_TCP_NUM, 0);
    if (kind == CHECKSUM_PARTIAL) {
      KT_EXPECT_EQ(t, th->check, (__sum16)~pseudo);
      KT_EXPECT_EQ(t, skb->csum_begin_off, (u16)(skb_transport_header(skb) - skb->head));
      KT_EXPECT_EQ(t, skb->csum_field_off, 16);
    } else {
      // The whole segment with its checksum sums to zero.
      KT_EXPECT_EQ(t, csum_ipv6_magic(src.s6_addr, dst.s6_addr, 24, IPPROTO_TCP_NUM, csum_partial(th, 24, 0)),
                   (__sum16)0);
      KT_EXPECT_NE(t, th->check, (__sum16)0);
    }
    kfree_skb(skb);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_sticky_options_mss),
    KTEST_CASE(t_listener_device_score), KTEST_CASE(t_listener_exact_first), KTEST_CASE(t_listener_dual_stack),
    KTEST_CASE(t_hash_closed),           KTEST_CASE(t_established_hash),     KTEST_CASE(t_addr2sockaddr), KTEST_CASE(t_established_lookup),
    KTEST_CASE(t_cookie_mss_classes),    KTEST_CASE(t_cookie_refused),       KTEST_CASE(t_disconnect_source),
    KTEST_CASE(t_error_queue),           KTEST_CASE(t_reset_transmit_delay), KTEST_CASE(t_request_ack),
    KTEST_CASE(t_checksum_set),
};

} // namespace

KTEST_SUITE(tcp6, cases);
