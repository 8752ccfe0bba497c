// The IPsec policies on IPv6 packets: with an inbound policy
// that asks for ESP on ::1, nothing sent in the clear over lo gets through
// (an echo request, a UDP datagram, a TCP SYN to a listener, a raw
// socket's copy, an unknown next header's parameter problem), while the
// same packets pass without the policy; a device whose addresses were
// made with "disable_policy" set takes cleartext packets despite it; and
// the forward policy, which "disable_policy" of the receiving device or of
// "all" lifts; and an outbound policy that blocks ICMPv6 errors to the peer.
#include "../../core/tests/dev_fixture.h"
#include "../../ipv4/tests/ipv4_fixture.h"
#include "../../xfrm/tests/xfrm_input_fixture.h"
#include "../../xfrm/tests/xfrm_test_util.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/inet_sock.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/netfilter.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/xfrm.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"

namespace {

using in6_addr_fixture::a6;
struct in6_addr lo6() { return a6(0, 0, 0, 0, 1); }

__be16 be16(u16 v) { return (__be16)__builtin_bswap16(v); }

using namespace xfrm_input_test;

struct socket *kernel_socket6(int type, int protocol) {
  return xfrm_input_test::kernel_socket(AF_INET6, type, protocol);
}

struct sockaddr_in6 at(const struct in6_addr &a, u16 port) {
  struct sockaddr_in6 s = {};
  s.sin6_family = AF_INET6;
  s.sin6_port = be16(port);
  s.sin6_addr = a;
  return s;
}

// An IPv6 packet of next header `nexthdr` from ::1 to itself through lo,
// with payload zero bytes.
void local_out6(u8 nexthdr, unsigned int payload) {
  struct flowi6 fl6 = {};
  fl6.daddr = lo6();
  struct route_dst *dst = ip6_route_output_flags(&init_net, nullptr, &fl6, 0);
  if (dst->error) {
    dst_release(dst);
    return;
  }
  struct skbuff *skb = alloc_skb(64 + 40 + payload, GFP_KERNEL);
  if (!skb) {
    dst_release(dst);
    return;
  }
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  u8 *h = (u8 *)skb_put_zero(skb, 40 + payload);
  h[0] = 0x60;
  h[5] = (u8)payload;
  h[6] = nexthdr;
  h[7] = 64;
  const struct in6_addr lo = lo6();
  memcpy(h + 8, &lo, 16);
  memcpy(h + 24, &lo, 16);
  skb->protocol = be16(0x86dd);
  skb_dst_set(skb, dst);
  ip6_local_out(&init_net, nullptr, skb);
  dev_test::tst_drain();
}

unsigned long icmp6_out(u8 type) { return ipv6_net(&init_net)->mib.icmpv6msg[256 + type]; }

input_passed send_everything(struct ktest *t, u16 base) {
  input_passed p = {};
  // An echo request: answered or not.
  struct socket *pinger = kernel_socket6(SOCK_RAW, 58);
  KT_EXPECT_TRUE(t, pinger != nullptr);
  if (pinger) {
    const u8 echo[16] = {128, 0, 0, 0, 0x12, 0x34, 0, 1};
    unsigned long replies = icmp6_out(129);
    struct sockaddr_in6 to = at(lo6(), 0);
    KT_EXPECT_EQ(t, send_drained(pinger, &to, sizeof(to), echo, sizeof(echo)), (int)sizeof(echo));
    p.echo_answered = icmp6_out(129) != replies;
    sock_release(pinger);
  }
  // A datagram to a bound socket, and a connection to a listener.
  struct sockaddr_in6 udp_at = at(lo6(), base), tcp_at = at(lo6(), (u16)(base + 1));
  p.udp_read = datagram_read(t, AF_INET6, &udp_at, sizeof(udp_at));
  p.tcp_connected = connection_made(t, AF_INET6, &tcp_at, sizeof(tcp_at));
  // A raw socket's copy of a next header it is bound to, and an unknown
  // next header's parameter problem.
  struct socket *raw = kernel_socket6(SOCK_RAW, 253);
  KT_EXPECT_TRUE(t, raw != nullptr);
  if (raw) {
    local_out6(253, 8);
    p.raw_copy = recv_nowait(raw) == 8;
    sock_release(raw);
  }
  unsigned long problems = icmp6_out(4);
  u64 unknown = ip6_stats_read(&init_net, IP6_MIB_INUNKNOWNPROTOS);
  local_out6(252, 8);
  p.unknown_answered = icmp6_out(4) != problems;
  KT_EXPECT_EQ(t, ip6_stats_read(&init_net, IP6_MIB_INUNKNOWNPROTOS) - unknown, p.unknown_answered ? 1u : 0u);
  return p;
}

// An inbound policy for src -> dst (both /plen) that asks for ESP in transport mode.
void esp_only_inbound(struct ktest *t, const struct in6_addr &dst, const struct in6_addr &src, u8 plen) {
  using namespace xfrm_test;
  xfrm_selector sel;
  memset(&sel, 0, sizeof(sel));
  memcpy(sel.daddr.bytes, &dst, 16);
  memcpy(sel.saddr.bytes, &src, 16);
  sel.dst_prefix_len = sel.src_prefix_len = plen;
  sel.family = XFRM_AF_INET6;
  xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
  KT_ASSERT_TRUE(t, p != nullptr);
  p->selector = sel;
  p->priority = 1;
  p->family = XFRM_AF_INET6;
  KT_ASSERT_EQ(t, insert_esp_only_inbound(p), 0);
}

void t_input_policy_on_lo(struct ktest *t) {
  bool was_up = false;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  const bool passes[] = {false, true};
  for (bool with_policy : passes) {
    if (with_policy) esp_only_inbound(t, lo6(), lo6(), 128);
    input_passed p = send_everything(t, with_policy ? 7400 : 7300);
    expect_input_passed(t, p, !with_policy);
  }
  xfrm_policy_flush(&init_net, 0, false);
  ipv4_test::loopback_restore(was_up);
}

// A cleartext packet of next header 253 from the peer, received on a test
// device: a raw socket's copy passes without a policy, not with an ESP-only
// one, and again with that policy when the address was added while the
// device's "disable_policy" was set (its local route is exempt).
void t_disable_policy(struct ktest *t) {
  const struct in6_addr self = a6(0x2001, 0xdb8, 0x5e, 0, 1), peer = a6(0x2001, 0xdb8, 0x5e, 0, 2);
  const struct {
    bool policy, disable_policy, copied;
  } cases[] = {
      {false, false, true},
      {true, false, false},
      {true, true, true},
  };
  for (auto &c : cases) {
    struct net_device *dev = dev_test::tst_create();
    KT_ASSERT_TRUE(t, dev != nullptr);
    KT_ASSERT_EQ(t, dev_test::tst_open(dev), 0);
    __in6_dev_get(dev)->cnf.disable_policy = c.disable_policy;
    KT_ASSERT_EQ(t, ip6_dev_fixture::add_addr(dev, self), 0);
    if (c.policy) esp_only_inbound(t, self, peer, 128);
    struct socket *raw = kernel_socket6(SOCK_RAW, 253);
    KT_ASSERT_TRUE(t, raw != nullptr);
    struct skbuff *skb = ip6_dev_fixture::ipv6_frame(dev, peer, self, 253, 8);
    KT_ASSERT_TRUE(t, skb != nullptr);
    ip6_dev_fixture::receive(dev, skb);
    KT_EXPECT_EQ(t, recv_nowait(raw) == 8, c.copied);
    KT_EXPECT_EQ(t, atomic_read(&raw->sk->drops), c.copied ? 0 : 1);
    sock_release(raw);
    xfrm_policy_flush(&init_net, 0, false);
    dev_test::tst_destroy(dev);
  }
}

// An ICMPv6 error leaves only where the output policies let it: an unknown
// next header from the peer is answered without a policy, and not while an
// outbound policy blocks what goes from us to the peer.
void t_errors_follow_output_policy(struct ktest *t) {
  const struct in6_addr self = a6(0x2001, 0xdb8, 0x61, 0, 1);
  struct net_device *dev = ip6_dev_fixture::up_device(self);
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct {
    bool block;
    unsigned long answered;
  } cases[] = {{false, 1}, {true, 0}};
  u16 n = 0x10;
  for (auto &c : cases) {
    const struct in6_addr peer = a6(0x2001, 0xdb8, 0x61, 0, n++);  // errors are limited per peer
    if (c.block) {
      xfrm_selector sel;
      memset(&sel, 0, sizeof(sel));
      memcpy(sel.daddr.bytes, &peer, 16);
      memcpy(sel.saddr.bytes, &self, 16);
      sel.dst_prefix_len = sel.src_prefix_len = 128;
      sel.family = XFRM_AF_INET6;
      xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
      KT_ASSERT_TRUE(t, p != nullptr);
      p->selector = sel;
      p->priority = 1;
      p->family = XFRM_AF_INET6;
      p->action = XFRM_POLICY_BLOCK;
      int err = xfrm_policy_insert(XFRM_POLICY_OUT, p, false);
      xfrm_pol_put(p);
      KT_ASSERT_EQ(t, err, 0);
    }
    unsigned long problems = icmp6_out(4);
    struct skbuff *skb = ip6_dev_fixture::ipv6_frame(dev, peer, self, 253, 8);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->pkttype = PACKET_HOST;
    ip6_dev_fixture::receive(dev, skb);
    KT_EXPECT_EQ(t, icmp6_out(4) - problems, c.answered);
    xfrm_policy_flush(&init_net, 0, false);
  }
  dev_test::tst_destroy(dev);
}

int forwarded;
unsigned int count_forward(void *, struct skbuff *, const struct nf_hook_state *) {
  forwarded++;
  return NF_DROP;
}

// A cleartext packet forwarded between two test devices under an ESP-only
// forward policy: refused (counted as a discard of the receiving device),
// unless "disable_policy" is set on the receiving device or on "all".
void t_forward_policy(struct ktest *t) {
  const struct in6_addr peer = a6(0x2001, 0xdb8, 0x5f, 0, 2), far = a6(0x2001, 0xdb8, 0x60, 0, 9);
  struct net_device *in = ip6_dev_fixture::up_device(a6(0x2001, 0xdb8, 0x5f, 0, 1));
  struct net_device *out = ip6_dev_fixture::up_device(a6(0x2001, 0xdb8, 0x60, 0, 1));
  KT_ASSERT_TRUE(t, in && out);
  struct ipv6_netns_state *s = ipv6_net(&init_net);
  const int saved_forwarding = s->devconf_all->forwarding, saved_disable = s->devconf_all->disable_policy;
  s->devconf_all->forwarding = 1;
  struct nf_hook_ops ops = {};
  ops.hook = count_forward;
  ops.pf = NFPROTO_IPV6;
  ops.hooknum = NF_INET_FORWARD;
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  const struct {
    const char *what;
    bool policy, disable_in, disable_all;
    int forwarded;
  } cases[] = {
      {"no policy", false, false, false, 1},
      {"policy", true, false, false, 0},
      {"policy, receiving device exempt", true, true, false, 1},
      {"policy, all exempt", true, false, true, 1},
  };
  for (auto &c : cases) {
    if (c.policy) {
      using namespace xfrm_test;
      xfrm_selector sel;
      memset(&sel, 0, sizeof(sel));
      memcpy(sel.daddr.bytes, &far, 16);
      sel.dst_prefix_len = 128;
      sel.family = XFRM_AF_INET6;
      xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
      KT_ASSERT_TRUE(t, p != nullptr);
      p->selector = sel;
      p->priority = 1;
      p->family = XFRM_AF_INET6;
      p->template_count = 1;
      p->templates[0].id.proto = IPPROTO_ESP_XFRM;
      p->templates[0].mode = XFRM_MODE_TRANSPORT;
      p->templates[0].any_algorithm = 1;
      int err = xfrm_policy_insert(XFRM_POLICY_FWD, p, false);
      xfrm_pol_put(p);
      KT_ASSERT_EQ(t, err, 0);
    }
    __in6_dev_get(in)->cnf.disable_policy = c.disable_in;
    s->devconf_all->disable_policy = c.disable_all;
    struct skbuff *skb = ip6_dev_fixture::ipv6_frame(in, peer, far, 59, 8);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->pkttype = PACKET_HOST;
    forwarded = 0;
    u64 discards = __in6_dev_get(in)->stats.ipv6[IP6_MIB_INDISCARDS];
    ip6_dev_fixture::receive(in, skb);
    if (forwarded != c.forwarded) KT_FAIL(t, "%s: forwarded %d", c.what, forwarded);
    if (__in6_dev_get(in)->stats.ipv6[IP6_MIB_INDISCARDS] - discards != (u64)(1 - c.forwarded))
      KT_FAIL(t, "%s: discard count", c.what);
    xfrm_policy_flush(&init_net, 0, false);
  }
  s->devconf_all->disable_policy = saved_disable;
  s->devconf_all->forwarding = saved_forwarding;
  nf_unregister_net_hooks(&init_net, &ops, 1);
  dev_test::tst_destroy(in);
  dev_test::tst_destroy(out);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_input_policy_on_lo),
    KTEST_CASE(t_disable_policy),
    KTEST_CASE(t_errors_follow_output_policy),
    KTEST_CASE(t_forward_policy),
};

} // namespace

KTEST_SUITE(ip6_ipsec_input, cases);
