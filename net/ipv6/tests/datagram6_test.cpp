// The receive control messages of IPv6 datagram sockets: which messages a
// packet with extension headers yields for each set of receive options, in
// which order and of which length.
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/scm.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

// IPv6 header (flow label 0x12345, traffic class 0x2c, hop limit 33), then
// hop-by-hop (8), destination options (8), a routing header (16), destination
// options (8) and a UDP header with destination port 0x0909.
struct skbuff *packet_with_headers(u16 frag_max) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  skb_reset_network_header(skb);
  u8 *h = skb_put_zero(skb, 88);
  h[0] = 0x62;
  h[1] = 0xc1;
  h[2] = 0x23;
  h[3] = 0x45;
  h[6] = NEXTHDR_HOP;
  h[7] = 33;
  h[24 + 15] = 1;
  h[40] = NEXTHDR_DEST;
  h[48] = NEXTHDR_ROUTING;
  h[56] = NEXTHDR_DEST;
  h[57] = 1;
  h[72] = NEXTHDR_UDP;
  h[82] = h[83] = 0x09;
  skb_set_transport_header(skb, 80);
  __skb_pull(skb, 80);
  auto *cb = (struct ipv6_skb_cb *)skb->control_block;
  *cb = {};
  cb->iif = 1;
  cb->flags = IP6SKB_HOPBYHOP;
  cb->dst0 = 48;
  cb->srcrt = 56;
  cb->dst1 = 72;
  cb->lastopt = 72;
  cb->frag_max_size = frag_max;
  return skb;
}

void t_receive_messages(struct ktest *t) {
  struct inet_sock isk = {};
  struct ipv6_sock_info np = {};
  isk.pinet6 = &np;
  struct {
    u32 rxopt;
    u16 frag_max;
    int types[5];  // type * 1000 + data length, 0 ends
  } cases[] = {
      {RXOPT_HOPOPTS | RXOPT_DSTOPTS | RXOPT_RTHDR, 0, {54008, 59008, 57016, 59008, 0}},
      {RXOPT_DSTOPTS, 0, {59008, 59008, 0}},
      {RXOPT_RTHDR, 0, {57016, 0}},
      {RXOPT_HOPOPTS_OLD | RXOPT_DSTOPTS_OLD | RXOPT_RTHDR_OLD, 0, {3008, 4008, 5016, 4008, 0}},
      {RXOPT_HOPLIMIT | RXOPT_TCLASS | RXOPT_FLOWINFO, 0, {52004, 67004, 11004, 0}},
      {RXOPT_PKTINFO | RXOPT_PKTINFO_OLD | RXOPT_HOPLIMIT_OLD, 0, {50020, 2020, 8004, 0}},
      {RXOPT_ORIG_DST | RXOPT_FRAG_SIZE, 0, {74028, 0}},
      {RXOPT_FRAG_SIZE, 1280, {77004, 0}},
      {RXOPT_PATH_MTU, 0, {0}},
  };
  for (auto &c : cases) {
    np.rxopt = c.rxopt;
    struct skbuff *skb = packet_with_headers(c.frag_max);
    alignas(4) u8 control[512] = {};
    struct sock_msg msg = {};
    msg.control = control;
    msg.controllen = sizeof(control);
    ip6_datagram_recv_ctl((struct sock *)&isk, &msg, skb);
    size_t used = sizeof(control) - msg.controllen, off = 0;
    for (int i = 0;; i++) {
      int want = i < 5 ? c.types[i] : 0;
      if (off + 12 > used) {
        if (want) KT_FAIL(t, "rxopt %#x: message %d (%d) missing", c.rxopt, i, want);
        break;
      }
      auto *cm = (const struct cmsg_header *)(control + off);
      int got = cm->type * 1000 + (int)(cm->len - 12);
      if (cm->level != 41 || got != want) KT_FAIL(t, "rxopt %#x: message %d is %d/%d, not %d", c.rxopt, i, cm->level, got, want);
      if (cm->type == 74) {
        auto *sin = (const struct sockaddr_in6 *)(cm + 1);
        KT_EXPECT_EQ(t, sin->sin6_port, 0x0909);
        KT_EXPECT_EQ(t, sin->sin6_addr.s6_addr[15], 1);
        KT_EXPECT_EQ(t, sin->sin6_scope_id, 0u);
      } else if (cm->type == 11) {
        KT_EXPECT_EQ(t, *(const __be32 *)(cm + 1), __builtin_bswap32(0x02c12345u & 0x0fffffffu));
      } else if (cm->type == 67 || cm->type == 52) {
        KT_EXPECT_EQ(t, *(const int *)(cm + 1), cm->type == 67 ? 0x2c : 33);
      } else if (cm->type == 57) {
        KT_EXPECT_EQ(t, ((const u8 *)(cm + 1))[0], NEXTHDR_DEST);
      }
      if (!want) break;
      off += cmsg_align(cm->len);
    }
    kfree_skb(skb);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_receive_messages),
};

} // namespace

KTEST_SUITE(ipv6_datagram, cases);
