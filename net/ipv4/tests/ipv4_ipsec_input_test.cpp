// The IPsec input policy on received IPv4 packets: with an inbound policy
// that asks for ESP on lo, nothing sent in the clear over lo gets through
// (an echo request, a UDP datagram, a TCP SYN to a listener, a raw
// socket's copy, an unknown protocol's error), while the same packets pass
// without the policy.
#include "ipv4_fixture.h"
#include "../af_inet_internal.h"
#include "../../xfrm/tests/xfrm_input_fixture.h"
#include "../../xfrm/tests/xfrm_test_util.h"
#include "net/checksum.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/ktest.h"
#include "nolvo/bottom_half.h"
#include "nolvo/uio.h"

namespace {

using ipv4_test::ip;
const __be32 LO = ip(127, 0, 0, 1);

__be16 be16(u16 v) { return (__be16)__builtin_bswap16(v); }

using namespace xfrm_input_test;

struct socket *kernel_socket(int type, int protocol) { return xfrm_input_test::kernel_socket(AF_INET, type, protocol); }

struct sockaddr_in lo_at(u16 port) { return {AF_INET, be16(port), {LO}, {}}; }

// An IPv4 packet of protocol from 127.0.0.1 to itself through lo, with payload zero bytes.
void local_out(u8 protocol, unsigned int payload) {
  struct ipv4_flow_key fl = {};
  fl.destination = LO;
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  if (IS_ERR(rt)) return;
  struct skbuff *skb = alloc_skb(64 + 20 + payload, GFP_KERNEL);
  if (!skb) {
    ip_rt_put(rt);
    return;
  }
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  auto *iph = (struct ipv4_header *)skb_put_zero(skb, 20 + payload);
  iph->ver_ihl = 0x45;
  iph->ttl = 64;
  iph->protocol = protocol;
  iph->saddr = iph->daddr = LO;
  skb_dst_set(skb, &rt->dst);
  ip_local_out(&init_net, nullptr, skb);
  dev_test::tst_drain();
}

input_passed send_everything(struct ktest *t, u16 base) {
  input_passed p = {};
  // An echo request: answered or not.
  struct socket *pinger = kernel_socket(SOCK_RAW, 1);
  KT_EXPECT_TRUE(t, pinger != nullptr);
  if (pinger) {
    u8 echo[16] = {ICMP_ECHO, 0, 0, 0, 0x12, 0x34, 0, 1};
    __sum16 sum = csum_fold(csum_partial(echo, sizeof(echo), 0));
    memcpy(echo + 2, &sum, 2);
    unsigned long replies = icmp_type_count(&init_net, 256 + ICMP_ECHOREPLY);
    struct sockaddr_in to = lo_at(0);
    KT_EXPECT_EQ(t, send_drained(pinger, &to, sizeof(to), echo, sizeof(echo)), (int)sizeof(echo));
    p.echo_answered = icmp_type_count(&init_net, 256 + ICMP_ECHOREPLY) != replies;
    sock_release(pinger);
  }
  // A datagram to a bound socket, and a connection to a listener.
  struct sockaddr_in udp_at = lo_at(base), tcp_at = lo_at((u16)(base + 1));
  p.udp_read = datagram_read(t, AF_INET, &udp_at, sizeof(udp_at));
  p.tcp_connected = connection_made(t, AF_INET, &tcp_at, sizeof(tcp_at));
  // A raw socket's copy of a protocol it is bound to, and an unknown
  // protocol's "protocol unreachable".
  struct socket *raw = kernel_socket(SOCK_RAW, 253);
  KT_EXPECT_TRUE(t, raw != nullptr);
  if (raw) {
    local_out(253, 8);
    p.raw_copy = recv_nowait(raw) == 28;
    sock_release(raw);
  }
  unsigned long unreach = icmp_type_count(&init_net, 256 + ICMP_DEST_UNREACH);
  local_out(252, 8);
  p.unknown_answered = icmp_type_count(&init_net, 256 + ICMP_DEST_UNREACH) != unreach;
  return p;
}

void t_input_policy_on_lo(struct ktest *t) {
  bool was_up = false;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  const bool passes[] = {false, true};
  for (bool with_policy : passes) {
    if (with_policy) {
      using namespace xfrm_test;
      xfrm_policy *p = policy4(sel4(addr4(127, 0, 0, 0), 8, addr4(127, 0, 0, 0), 8), 1);
      KT_ASSERT_TRUE(t, p != nullptr);
      KT_ASSERT_EQ(t, insert_esp_only_inbound(p), 0);
    }
    input_passed p = send_everything(t, with_policy ? 7200 : 7100);
    expect_input_passed(t, p, !with_policy);
  }
  xfrm_policy_flush(&init_net, 0, false);
  ipv4_test::loopback_restore(was_up);
}

// With "disable_policy" on the receiving device its packets skip the input
// policy, every one of a list received in one go: those routed by the first
// one's route too, as those routed through their socket.
void t_disable_policy_for_every_packet(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  ipv4_setting_set(&in_dev->cnf, DEVCONF_DISABLE_POLICY, 1);
  using namespace xfrm_test;
  xfrm_policy *pol = policy4(sel4(addr4(10, 1, 1, 0), 24, addr4(10, 1, 1, 0), 24), 1);
  KT_ASSERT_TRUE(t, pol != nullptr);
  KT_ASSERT_EQ(t, insert_esp_only_inbound(pol), 0);
  struct socket *raw = kernel_socket(SOCK_RAW, 253);
  KT_ASSERT_TRUE(t, raw != nullptr);
  struct list_head head;
  INIT_LIST_HEAD(&head);
  for (int i = 0; i < 3; i++) {
    ipv4_test::packet_shape shape = {};
    shape.saddr = ip(10, 1, 1, 2);
    shape.daddr = ip(10, 1, 1, 1);
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, shape);
    KT_ASSERT_TRUE(t, skb != nullptr);
    list_add_tail(&skb->list_link, &head);
  }
  local_bh_disable();
  ip_receive_list(&head, nullptr, dev);
  local_bh_enable();
  dev_test::tst_drain();
  int read = 0;
  while (recv_nowait(raw) == 28) read++;
  KT_EXPECT_EQ(t, read, 3);
  sock_release(raw);
  xfrm_policy_flush(&init_net, 0, false);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_input_policy_on_lo),
    KTEST_CASE(t_disable_policy_for_every_packet),
};

} // namespace

KTEST_SUITE(ipv4_ipsec_input, cases);
