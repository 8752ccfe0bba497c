// The control messages of IPv6 datagram sockets: which messages a packet
// with extension headers yields for each set of receive options, in which
// order and of which length; which messages of a send are refused.
#include "../../ipv4/tests/ipv4_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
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
  // The traffic class straddles two bytes: the low nibble of 0x62 and the high nibble of 0xc1 make
  // 0x2c, and the remaining 0x1, 0x23, 0x45 make the flow label.
  h[0] = 0x62;
  h[1] = 0xc1;
  h[2] = 0x23;
  h[3] = 0x45;
  h[6] = NEXTHDR_HOP;
  h[7] = 33;
  // The last byte of the destination address, which makes it ::1; the source stays all zero.
  h[24 + 15] = 1;
  h[40] = NEXTHDR_DEST;
  h[48] = NEXTHDR_ROUTING;
  h[56] = NEXTHDR_DEST;
  // Extension header lengths count 8-byte units beyond the first, so 1 means 16 bytes (56 to 71);
  // the option headers keep 0, which means 8.
  h[57] = 1;
  h[72] = NEXTHDR_UDP;
  // Both bytes are equal, so the port reads as 0x0909 in either byte order.
  h[82] = h[83] = 0x09;
  // The offset counts from the IPv6 header, so it is set before the pull moves the data start to
  // the UDP header.
  skb_set_transport_header(skb, 80);
  __skb_pull(skb, 80);
  auto *cb = (struct ipv6_skb_cb *)skb->control_block;
  *cb = {};
  cb->iif = 1;
  cb->flags = IP6SKB_HOPBYHOP;
  // Offsets count from the IPv6 header: 40 + 8 of hop-by-hop gives 48, 8 more gives the routing
  // header at 56, and its 16 bytes put the second options header at 72.
  cb->dst0 = 48;
  cb->srcrt = 56;
  cb->dst1 = 72;
  cb->lastopt = 72;
  cb->frag_max_size = frag_max;
  return skb;
}

// Runs each option set against a fresh packet and walks the control buffer message by message,
// comparing type, length and, for some types, the content. The socket is a zeroed structure on the
// stack with just its IPv6 part attached, so there is nothing to release.
void t_receive_messages(struct ktest *t) {
  struct inet_sock isk = {};
  struct ipv6_sock_info np = {};
  isk.pinet6 = &np;
  struct {
    u32 rx_opts_wanted;
    u16 frag_max;
    // For example, 57016 is type 57 with 16 data bytes, the whole routing header. A frag_max of 0
    // yields no type 77 message even when it is asked for.
    int types[5];  // type * 1000 + data length, 0 ends
  } cases[] = {
      {rx_hopopts | rx_dstopts | rx_rthdr, 0, {54008, 59008, 57016, 59008, 0}},
      {rx_dstopts, 0, {59008, 59008, 0}},
      {rx_rthdr, 0, {57016, 0}},
      {rx_hopopts_old | rx_dstopts_old | rx_rthdr_old, 0, {3008, 4008, 5016, 4008, 0}},
      {rx_hoplimit | rx_tclass | rx_flowinfo, 0, {52004, 67004, 11004, 0}},
      {rx_pktinfo | rx_pktinfo_old | rx_hoplimit_old, 0, {50020, 2020, 8004, 0}},
      {rx_orig_dst | rx_frag_size, 0, {74028, 0}},
      {rx_frag_size, 1280, {77004, 0}},
      {rx_path_mtu, 0, {0}},
  };
  for (auto &c : cases) {
    np.rx_opts_wanted = c.rx_opts_wanted;
    struct skbuff *skb = packet_with_headers(c.frag_max);
    alignas(4) u8 control[512] = {};
    struct sock_msg msg = {};
    msg.control = control;
    msg.controllen = sizeof(control);
    ip6_datagram_recv_ctl((struct sock *)&isk, &msg, skb);
    // The call lowers controllen by the space it fills, so the difference is the number of bytes
    // written.
    size_t used = sizeof(control) - msg.controllen, off = 0;
    for (int i = 0;; i++) {
      int want = i < 5 ? c.types[i] : 0;
      // Fewer than 12 bytes left cannot hold another message header, so the walk ends here; it is
      // a failure only if the row still expects a message.
      if (off + 12 > used) {
        if (want) KT_FAIL(t, "rx_opts_wanted %#x: message %d (%d) missing", c.rx_opts_wanted, i, want);
        break;
      }
      auto *cm = (const struct cmsg_header *)(control + off);
      // The length in the message includes its own 12-byte header, so 8 data bytes are stored as
      // 20.
      int got = cm->type * 1000 + (int)(cm->len - 12);
      if (cm->level != 41 || got != want) KT_FAIL(t, "rx_opts_wanted %#x: message %d is %d/%d, not %d", c.rx_opts_wanted, i, cm->level, got, want);
      if (cm->type == 74) {
        auto *sin = (const struct sockaddr_in6 *)(cm + 1);
        KT_EXPECT_EQ(t, sin->sin6_port, 0x0909);
        KT_EXPECT_EQ(t, sin->sin6_addr.s6_addr[15], 1);
        // The scope stays 0 for ::1 although the packet's interface index is 1.
        KT_EXPECT_EQ(t, sin->sin6_scope_id, 0u);
      } else if (cm->type == 11) {
        // The first header word 0x62c12345 without its version nibble, in network byte order.
        KT_EXPECT_EQ(t, *(const __be32 *)(cm + 1), __builtin_bswap32(0x02c12345u & 0x0fffffffu));
      } else if (cm->type == 67 || cm->type == 52) {
        KT_EXPECT_EQ(t, *(const int *)(cm + 1), cm->type == 67 ? 0x2c : 33);
      } else if (cm->type == 57) {
        KT_EXPECT_EQ(t, ((const u8 *)(cm + 1))[0], NEXTHDR_DEST);
      }
      // A message beyond the expected ones has already failed the comparison above, as its code is
      // never 0; stop instead of reporting the rest.
      if (!want) break;
      off += cmsg_align(cm->len);
    }
    kfree_skb(skb);
  }
}

// One control message of a send: level, type and up to 16 data bytes.
struct send_cmsg {
  int level, type;
  unsigned int len;  // data bytes
  u8 data[16];
};

// The control messages of a send: what each combination is refused with or accepted.
void t_send_messages(struct ktest *t) {
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 0, &sock), 0);
  // Hop-by-hop or destination options header of 8 bytes: next header, length 0, PadN of 4.
  const send_cmsg hdr8 = {41, 0, 8, {0, 0, 1, 4, 0, 0, 0, 0}};
  // Takes the message by value, so one header template serves several types and stays unchanged
  // itself.
  auto with = [](send_cmsg c, int type) {
    c.type = type;
    return c;
  };
  // hop20 holds a valid value, so only its length of 8 instead of 4 can be at fault. The bytes {0,
  // 1} read as 256 on a little-endian machine, one above the largest hop limit; four 0xff bytes
  // are -1, which is accepted.
  const send_cmsg hop20 = {41, 52, 8, {20}}, hop256 = {41, 52, 4, {0, 1}}, hop_unset = {41, 52, 4, {0xff, 0xff, 0xff, 0xff}};
  const send_cmsg rthdr = {41, 57, 8, {0, 0, 0, 0}}, tcp_level = {6, 1, 4, {1}};
  // A 16-byte destination options header: length 1, PadN of 12.
  const send_cmsg hdr16 = {41, 0, 16, {0, 1, 1, 12}};
  struct {
    const char *name;
    send_cmsg msgs[2];
    int count;
    int want;
    // Types 54 and 55 count towards nflen, 59 and the old 4 towards flen. A repeated 55 or 59
    // replaces the earlier header: 16 bytes, then 8, leave 8 and not 24. Refused rows leave these
    // unset, as they are not compared.
    int nflen = 0, flen = 0;  // the lengths a send that is accepted leaves
  } cases[] = {
      {"hop limit of length 20", {hop20}, 1, -22},
      {"hop limit 256", {hop256}, 1, -22},
      {"hop limit -1", {hop_unset}, 1, 0},
      {"routing header", {rthdr}, 1, -22},
      {"two hop-by-hop headers", {with(hdr8, 54), with(hdr8, 54)}, 2, -22},
      {"two old-numbered destination options", {with(hdr8, 4), with(hdr8, 4)}, 2, -22},
      {"old-numbered destination options once", {with(hdr8, 4)}, 1, 0, 0, 8},
      {"destination options before and after", {with(hdr8, 55), with(hdr8, 59)}, 2, 0, 8, 8},
      {"two before the routing header, the last kept", {with(hdr16, 55), with(hdr8, 55)}, 2, 0, 8, 0},
      {"two after the routing header, the last kept", {with(hdr8, 59), with(hdr16, 59)}, 2, 0, 0, 16},
      {"level 6 ignored", {tcp_level}, 1, 0},
  };
  for (auto &c : cases) {
    alignas(4) u8 control[128] = {};
    size_t used = 0;
    for (int i = 0; i < c.count; i++) {
      auto *cm = (struct cmsg_header *)(control + used);
      // The length excludes the padding after the data, while the next message starts at the
      // aligned offset.
      cm->len = (u32)(sizeof(*cm) + c.msgs[i].len);
      cm->level = c.msgs[i].level;
      cm->type = c.msgs[i].type;
      memcpy(cm + 1, c.msgs[i].data, c.msgs[i].len);
      used += cmsg_align(cm->len);
    }
    struct sock_msg msg = {};
    msg.control = control;
    msg.controllen = used;
    struct flowi6 fl6 = {};
    // A new option block for each row: duplicates are judged by what the block already holds, so a
    // header left from an earlier row would change the result.
    struct ipv6_tx_options opt = {};
    struct ipv6_cmsg_cookie ipc6;
    ipv6_cmsg_cookie_init(sock->sk, &ipc6);
    // Attached after the initialisation, since the cookie holds nothing defined before it.
    ipc6.opt = &opt;
    int got = ip6_datagram_send_ctl(&init_net, sock->sk, &msg, &fl6, &ipc6);
    if (got != c.want) KT_FAIL(t, "%s: %d, not %d", c.name, got, c.want);
    if (!got && (opt.opt_nflen != c.nflen || opt.opt_flen != c.flen))
      KT_FAIL(t, "%s: lengths %u/%u, not %d/%d", c.name, opt.opt_nflen, opt.opt_flen, c.nflen, c.flen);
  }

  // Packet information: ::1 is the loopback device's own, a global address
  // serves from any device.
  bool lo_was_up = false;
  // Remembers whether lo was already up, so that the end of the test can put it back as it was.
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&lo_was_up), 0);
  const struct in6_addr global = in6_addr_fixture::a6(0x2001, 0xdb8, 0, 0, 0x77);
  struct net_device *dev = ip6_dev_fixture::up_device(global);
  KT_ASSERT_TRUE(t, dev != nullptr);
  // The first two rows differ only in the interface, which shows that ::1 is tied to lo; the third
  // names an interface that does not hold the address and still passes.
  struct {
    const char *name;
    struct in6_addr addr;
    int ifindex;
    int want;
  } infos[] = {
      {"::1 from a test device", in6addr_loopback, dev->ifindex, -22},
      {"::1 from lo", in6addr_loopback, 1, 0},
      {"the test device's address from lo", global, 1, 0},
  };
  for (auto &c : infos) {
    alignas(4) u8 control[64] = {};
    auto *cm = (struct cmsg_header *)control;
    struct in6_pktinfo info = {c.addr, c.ifindex};
    // 12 bytes of header and 20 of data: a 16-byte address and a 4-byte interface index.
    cm->len = (u32)(sizeof(*cm) + sizeof(info));
    cm->level = 41;
    cm->type = 50;
    memcpy(cm + 1, &info, sizeof(info));
    struct sock_msg msg = {};
    msg.control = control;
    msg.controllen = cmsg_align(cm->len);
    struct flowi6 fl6 = {};
    // These rows carry no extension headers, so no option block is attached.
    struct ipv6_cmsg_cookie ipc6;
    ipv6_cmsg_cookie_init(sock->sk, &ipc6);
    int got = ip6_datagram_send_ctl(&init_net, sock->sk, &msg, &fl6, &ipc6);
    if (got != c.want) KT_FAIL(t, "%s: %d, not %d", c.name, got, c.want);
  }
  dev_test::tst_destroy(dev);
  ipv4_test::loopback_restore(lo_was_up);
  sock_release(sock);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_receive_messages),
    KTEST_CASE(t_send_messages),
};

} // namespace

KTEST_SUITE(ipv6_datagram, cases);
