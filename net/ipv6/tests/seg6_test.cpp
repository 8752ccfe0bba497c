// Segment routing: the header check, the "SEG6" and "SEG6LOCAL" route
// encapsulations (their refusals, and packets through routes carrying
// them between two test devices: encapsulation and insertion, End advancing
// the segment list, End.DX6 decapsulating; the MTU of such routes), and
// the segment-routing
// program helpers' refusals and header insertion.
#include "../../core/tests/dev_fixture.h"
#include "../../ipv4/tests/ipv4_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/bpf_net.h"
#include "net/dst.h"
#include "net/genetlink.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/lwtunnel.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/seg6.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/fdtable.h"
#include "nolvo/filter.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sched.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;
using in6_addr_fixture::a6_net;

// ---- building headers and attributes ----------------------------------------------------------------

// An SRH with n segments (segs[0] first in the list) and extra bytes of TLVs.
unsigned int make_srh(u8 *out, const struct in6_addr *segs, int n, u8 left, u8 nexthdr = 59) {
  auto *srh = (struct ipv6_sr_hdr *)out;
  memset(out, 0, 8);
  srh->nexthdr = nexthdr;
  srh->hdrlen = (u8)(n * 2);
  srh->type = 4;
  srh->segments_left = left;
  srh->first_segment = (u8)(n - 1);
  memcpy(srh->segments, segs, 16u * n);
  return 8u + 16u * n;
}

struct attr_buf {
  alignas(4) u8 b[512];
  int len = 0;
  struct nlattr *put(u16 type, const void *data, int n) {
    auto *a = (struct nlattr *)(b + len);
    a->type = type;
    a->len = (u16)(4 + n);
    if (n) memcpy(a + 1, data, (size_t)n);
    len += (4 + n + 3) & ~3;
    return a;
  }
  struct nlattr *begin(u16 type) { return put(type, nullptr, 0); }
  void end(struct nlattr *nest) { nest->len = (u16)(b + len - (u8 *)nest); }
  struct nlattr *first() { return (struct nlattr *)b; }
};

// The nested "SEG6" attribute: mode, then the header.
void seg6_attr(attr_buf &a, int mode, const u8 *srh, unsigned int srhlen) {
  u8 info[4 + 256];
  memcpy(info, &mode, 4);
  memcpy(info + 4, srh, srhlen);
  struct nlattr *nest = a.begin(22);
  a.put(1, info, (int)(4 + srhlen));
  a.end(nest);
}

int build(u16 kind, attr_buf &a, unsigned int family, struct tunnel_state **lws) {
  *lws = nullptr;
  return lwtunnel_build_state(&init_net, kind, a.first(), family, nullptr, lws, nullptr);
}

// ---- the header check --------------------------------------------------------------------------------

void t_srh_check(struct ktest *t) {
  struct in6_addr segs[2] = {a6(0xfd02, 0, 0, 0, 2), a6(0xfd03, 0, 0, 0, 3)};
  struct srh_case {
    const char *what;
    u8 hdrlen, type, left, last;
    u8 tlv[8];  // bytes after the two segments
    int len;
    bool reduced;
    bool want;
  };
  const srh_case cases[] = {
      {"two segments, no TLVs", 4, 4, 1, 1, {}, 40, false, true},
      {"a trailing single byte", 5, 4, 1, 1, {1, 5}, 48, false, false},
      {"one PadN TLV of eight bytes", 5, 4, 1, 1, {4, 6}, 48, false, true},
      {"a TLV running past the header", 5, 4, 1, 1, {4, 7}, 48, false, false},
      {"two TLVs filling the area", 5, 4, 1, 1, {0, 0, 0, 4}, 48, false, true},
      {"routing type 0", 4, 0, 1, 1, {}, 40, false, false},
      {"length other than the header's", 4, 4, 1, 1, {}, 48, false, false},
      {"Segments Left = Last Entry + 1, reduced", 4, 4, 2, 1, {}, 40, true, true},
      {"Segments Left = Last Entry + 1, not reduced", 4, 4, 2, 1, {}, 40, false, false},
      {"Segments Left = Last Entry + 2, reduced", 4, 4, 3, 1, {}, 40, true, false},
      {"Last Entry beyond the header", 4, 4, 0, 2, {}, 40, false, false},
  };
  for (const auto &c : cases) {
    alignas(4) u8 h[64] = {};
    auto *srh = (struct ipv6_sr_hdr *)h;
    srh->nexthdr = 59;
    srh->hdrlen = c.hdrlen;
    srh->type = c.type;
    srh->segments_left = c.left;
    srh->first_segment = c.last;
    memcpy(srh->segments, segs, 32);
    memcpy(h + 40, c.tlv, 8);
    if (seg6_srh_check(srh, c.len, c.reduced) != c.want) KT_FAIL(t, "%s: not %d", c.what, c.want);
  }
}

// ---- the "SEG6" family ----------------------------------------------------------------------------------

struct genl_client {
  struct socket *s = nullptr;
  alignas(4) u8 in[1024];
  bool open() {
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s)) return false;
    struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
    return kernel_bind(s, (struct sockaddr *)&a, sizeof(a)) == 0;
  }
  // Sends command cmd (with an address attribute of n bytes when given); the acknowledgement's
  // error, or 1 with the reply's address in *addr.
  int call(u8 cmd, const void *attr, u16 n, struct in6_addr *addr = nullptr) {
    alignas(4) u8 buf[64] = {};
    auto *nlh = (struct nlmsg_header *)buf;
    nlh->type = (u16)seg6_genl_family.id;
    nlh->flags = (u16)(NLM_F_REQUEST | NLM_F_ACK);
    nlh->seq = 5;
    nlh->len = NLMSG_HDRLEN + GENL_HDRLEN;
    buf[NLMSG_HDRLEN] = cmd;
    if (attr) {
      auto *a = (struct nlattr *)(buf + nlh->len);
      a->len = (u16)(NLA_HDRLEN + n);
      a->type = 1;
      memcpy(a + 1, attr, n);
      nlh->len += (u32)nla_align(a->len);
    }
    struct sockaddr_netlink to = {AF_NETLINK, 0, 0, 0};
    struct sock_msg msg = {};
    msg.name = &to;
    msg.namelen = sizeof(to);
    struct kvec v = {buf, nlh->len};
    if (kernel_sendmsg(s, &msg, &v, 1, nlh->len) != (int)nlh->len) return -1000;
    int got_reply = 0;
    for (int rounds = 0; rounds < 8; rounds++) {
      struct sock_msg rmsg = {};
      struct kvec rv = {in, sizeof(in)};
      int len = kernel_recvmsg(s, &rmsg, &rv, 1, sizeof(in), MSG_DONTWAIT);
      if (len <= 0) return got_reply ? 1 : -1000;
      for (int off = 0; off + (int)NLMSG_HDRLEN <= len;) {
        auto *h = (struct nlmsg_header *)(in + off);
        if (h->type == NLMSG_ERROR) {
          int err = ((struct nlmsg_error_record *)nlmsg_data(h))->error;
          return err ? err : (got_reply ? 1 : 0);
        }
        const u8 *p = (const u8 *)h + NLMSG_HDRLEN + GENL_HDRLEN;
        auto *a = (const struct nlattr *)p;
        if (addr && h->len >= NLMSG_HDRLEN + GENL_HDRLEN + 20 && a->type == 1 && a->len == 20) {
          memcpy(addr, a + 1, 16);
          got_reply = 1;
        }
        off += (int)nlmsg_align(h->len);
      }
    }
    return got_reply;
  }
  ~genl_client() {
    if (s) sock_release(s);
  }
};

void t_genl(struct ktest *t) {
  genl_client c;
  KT_ASSERT_TRUE(t, c.open());
  struct in6_addr got = a6(1);
  struct in6_addr saved = *seg6_pernet(&init_net)->tun_src;
  KT_EXPECT_EQ(t, c.call(1, nullptr, 0), -EOPNOTSUPP);  // keyed-hash keys are refused
  KT_EXPECT_EQ(t, c.call(3, nullptr, 0), -EINVAL);      // no address
  // A short address is taken with zeros after it.
  u8 four[4] = {0xfc, 0, 0, 0x07};
  KT_EXPECT_EQ(t, c.call(3, four, 4), 0);
  KT_EXPECT_EQ(t, c.call(4, nullptr, 0, &got), 1);
  struct in6_addr want = {};
  memcpy(&want, four, 4);
  KT_EXPECT_TRUE(t, memcmp(&got, &want, 16) == 0);
  KT_EXPECT_EQ(t, c.call(3, &saved, 16), 0);
  KT_EXPECT_EQ(t, c.call(4, nullptr, 0, &got), 1);
  KT_EXPECT_TRUE(t, memcmp(&got, &saved, 16) == 0);
}

// ---- route encapsulations: their attributes ---------------------------------------------------------------

void t_encap_build(struct ktest *t) {
  struct in6_addr seg = a6(0xfd02, 0, 0, 0, 2);
  alignas(4) u8 srh[64];
  unsigned int n = make_srh(srh, &seg, 1, 0);
  struct tunnel_state *lws;
  attr_buf inl, enc, shrt;
  seg6_attr(inl, SEG6_IPTUNNEL_MODE_INLINE, srh, n);
  KT_EXPECT_EQ(t, build(LWTUNNEL_ENCAP_SEG6, inl, AF_INET, &lws), -EINVAL);
  KT_EXPECT_EQ(t, build(LWTUNNEL_ENCAP_SEG6, inl, AF_INET6, &lws), 0);
  KT_EXPECT_EQ(t, lws->headroom, n);
  struct tunnel_state *inl_state = lws;
  seg6_attr(enc, SEG6_IPTUNNEL_MODE_ENCAP, srh, n);
  KT_EXPECT_EQ(t, build(LWTUNNEL_ENCAP_SEG6, enc, AF_INET, &lws), 0);
  KT_EXPECT_EQ(t, lws->headroom, n + 40);
  KT_EXPECT_EQ(t, lws->flags, LWTUNNEL_STATE_INPUT_REDIRECT | LWTUNNEL_STATE_OUTPUT_REDIRECT);
  KT_EXPECT_EQ(t, lwtunnel_cmp_encap(lws, inl_state), 1);
  KT_EXPECT_EQ(t, lwtunnel_get_encap_size(lws), nla_total_size(8 * srh[1] + 16));
  lwtstate_put(lws);
  lwtstate_put(inl_state);
  // 27 bytes: one short of the mode, an 8-byte header and one segment.
  struct nlattr *nest = shrt.begin(22);
  u8 info[27] = {1};
  memcpy(info + 4, srh, 23);
  shrt.put(1, info, 27);
  shrt.end(nest);
  KT_EXPECT_EQ(t, build(LWTUNNEL_ENCAP_SEG6, shrt, AF_INET6, &lws), -EINVAL);
  attr_buf mode9;
  seg6_attr(mode9, 9, srh, n);
  KT_EXPECT_EQ(t, build(LWTUNNEL_ENCAP_SEG6, mode9, AF_INET6, &lws), -EINVAL);

  // Local actions.
  struct local_case {
    const char *what;
    u32 action;
    int attr;  // 0: none
    int attr_len;
    unsigned int family;
    int want;
  };
  const local_case cases[] = {
      {"End", 1, 0, 0, AF_INET6, 0},
      {"End for IPv4", 1, 0, 0, AF_INET, -EINVAL},
      {"action 8", 8, 0, 0, AF_INET6, -EINVAL},
      {"End.X without a next hop", 2, 0, 0, AF_INET6, -EINVAL},
      {"End.X", 2, 5, 16, AF_INET6, 0},
      {"End.X, a 4-byte next hop", 2, 5, 4, AF_INET6, -EINVAL},
      {"End.T", 3, 3, 4, AF_INET6, 0},
      {"End.B6, a 16-byte header", 9, 2, 16, AF_INET6, -EINVAL},
      {"End.B6", 9, 2, (int)n, AF_INET6, 0},
      {"End.B6.Encaps", 10, 2, (int)n, AF_INET6, 0},
      {"End.BPF without a program", 15, 0, 0, AF_INET6, -EINVAL},
  };
  for (const auto &c : cases) {
    attr_buf a;
    struct nlattr *ln = a.begin(22);
    a.put(1, &c.action, 4);
    if (c.attr) {
      u8 value[64] = {};
      if (c.attr == 2) memcpy(value, srh, n);
      a.put((u16)c.attr, value, c.attr_len);
    }
    a.end(ln);
    int err = build(LWTUNNEL_ENCAP_SEG6_LOCAL, a, c.family, &lws);
    if (err != c.want) KT_FAIL(t, "%s: %d", c.what, err);
    if (!err) {
      if (c.action == 10) KT_EXPECT_EQ(t, lws->headroom, 40 + n);
      lwtstate_put(lws);
    }
  }
}

// ---- packets through the routes ----------------------------------------------------------------------------

struct seen_log {
  int count;
  u8 pkt[160];
  unsigned int len;
  int inner_transport;  // the inner transport header, from the network header
} seen;

unsigned int record_forward(void *, struct skbuff *skb, const struct nf_hook_state *) {
  seen.count++;
  seen.inner_transport = (int)skb->inner_transport_off - (int)skb->network_off;
  seen.len = skb->len - (unsigned int)skb_network_offset(skb);
  unsigned int n = seen.len < sizeof(seen.pkt) ? seen.len : sizeof(seen.pkt);
  memset(seen.pkt, 0, sizeof(seen.pkt));
  skb_copy_bits(skb, skb_network_offset(skb), seen.pkt, (int)n);
  return NF_DROP;
}

struct rig {
  struct net_device *in = nullptr, *out = nullptr;
  struct nf_hook_ops ops = {};
  int forwarding = 0, flowlabel = 0;
  bool hooked = false;

  bool up() {
    in = ip6_dev_fixture::up_device(a6(0x2001, 0xdb8, 0, 0, 1));
    out = ip6_dev_fixture::up_device(a6_net(0x2001, 0xdb8, 1, 1));
    if (!in || !out) return false;
    struct ipv6_netns_state *s = ipv6_net(&init_net);
    forwarding = s->devconf_all->forwarding;
    flowlabel = s->seg6_flowlabel;
    s->devconf_all->forwarding = 1;
    ops.hook = record_forward;
    ops.pf = NFPROTO_IPV6;
    ops.hooknum = NF_INET_FORWARD;
    hooked = nf_register_net_hooks(&init_net, &ops, 1) == 0;
    // The segments' networks are behind the second device.
    return hooked && add(a6(0xfd02), 16, out, nullptr, 0) == 0;
  }
  // Brings the rig up for a case, or undoes what came up and fails the case.
  bool start(struct ktest *t) {
    if (up()) return true;
    down();
    KT_FAIL(t, "rig");
    return false;
  }
  void down() {
    struct ipv6_netns_state *s = ipv6_net(&init_net);
    s->devconf_all->forwarding = forwarding;
    s->seg6_flowlabel = flowlabel;
    if (hooked) nf_unregister_net_hooks(&init_net, &ops, 1);
    if (in) dev_test::tst_destroy(in);
    if (out) dev_test::tst_destroy(out);
  }
  int add(const struct in6_addr &dst, int plen, struct net_device *dev, attr_buf *encap, u16 kind) {
    struct ip6_route_config cfg = {};
    cfg.table = RT6_TABLE_MAIN;
    cfg.metric = 1024;
    cfg.dst_len = plen;
    cfg.ifindex = dev->ifindex;
    cfg.flags = RTF6_UP;
    cfg.protocol = 3;
    cfg.type = 1;
    cfg.dst = dst;
    cfg.nlinfo.net = &init_net;
    if (encap) {
      cfg.encap = encap->first();
      cfg.encap_type = kind;
    }
    rtnl_lock();
    int err = ip6_route_config_add(&cfg, GFP_KERNEL, nullptr);
    rtnl_unlock();
    return err;
  }
  // A packet from 2001:db8::99 to dst on the first device: ext (an extension header or an
  // inner packet) behind the IPv6 header, whose next header is nexthdr.
  void receive(const struct in6_addr &dst, u8 nexthdr, const u8 *ext, unsigned int extlen, u32 label = 0) {
    struct skbuff *skb = dev_test::tst_frame(in, 0x86dd, 40 + extlen);
    if (!skb) return;
    skb_reset_network_header(skb);
    u8 *h = skb->data;
    memset(h, 0, 40);
    h[0] = 0x60;
    h[1] = (u8)(label >> 16);
    h[2] = (u8)(label >> 8);
    h[3] = (u8)label;
    h[4] = (u8)(extlen >> 8);
    h[5] = (u8)extlen;
    h[6] = nexthdr;
    h[7] = 64;
    struct in6_addr src = a6(0x2001, 0xdb8, 0, 0, 0x99);
    memcpy(h + 8, &src, 16);
    memcpy(h + 24, &dst, 16);
    memcpy(h + 40, ext, extlen);
    skb->pkttype = PACKET_HOST;
    seen = {};
    ip6_dev_fixture::receive(in, skb);
  }
};

bool addr_at(const u8 *p, const struct in6_addr &a) { return memcmp(p, &a, 16) == 0; }

// An inner IPv6 packet without payload, labelled.
unsigned int inner_packet(u8 *p, const struct in6_addr &dst, u32 label) {
  memset(p, 0, 40);
  p[0] = 0x60 | 0x0a;  // traffic class 0xa0
  p[1] = (u8)(label >> 16);
  p[2] = (u8)(label >> 8);
  p[3] = (u8)label;
  p[6] = 59;
  p[7] = 33;
  struct in6_addr src = a6(0x2001, 0xdb8, 0, 0, 0x98);
  memcpy(p + 8, &src, 16);
  memcpy(p + 24, &dst, 16);
  return 40;
}

void t_encap_packets(struct ktest *t) {
  rig r;
  if (!r.start(t)) return;
  struct in6_addr seg = a6(0xfd02, 0, 0, 0, 2);
  alignas(4) u8 srh[64];
  unsigned int n = make_srh(srh, &seg, 1, 0);
  attr_buf enc;
  seg6_attr(enc, SEG6_IPTUNNEL_MODE_ENCAP, srh, n);
  KT_ASSERT_EQ(t, r.add(a6(0xfd05), 16, r.out, &enc, LWTUNNEL_ENCAP_SEG6), 0);
  struct ipv6_netns_state *s = ipv6_net(&init_net);
  const struct in6_addr target = a6(0xfd05, 0, 0, 0, 5);
  u8 payload[8] = {};

  // Tunnel source unset: the device's chosen address; the flow label copied from the packet.
  s->seg6_flowlabel = 0;
  r.receive(target, 59, payload, 8, 0x12345);
  KT_ASSERT_EQ(t, seen.count, 1);
  KT_EXPECT_EQ(t, seen.len, 40u + n + 48u);
  KT_EXPECT_EQ(t, seen.pkt[6], 43);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 24, seg));
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 8, a6_net(0x2001, 0xdb8, 1, 1)));
  KT_EXPECT_EQ(t, (seen.pkt[1] & 0xf) << 16 | seen.pkt[2] << 8 | seen.pkt[3], 0x12345);
  KT_EXPECT_EQ(t, seen.pkt[7], 64 - 1);  // the inner hop limit, less the forwarding step
  KT_EXPECT_EQ(t, seen.pkt[40], 41);     // the header's next header: the inner packet
  KT_EXPECT_EQ(t, seen.pkt[43], 0);
  KT_EXPECT_EQ(t, seen.pkt[5], n + 48);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 40 + n + 24, target));

  // A list too long for the packet's headroom: the head is made larger, and
  // the inner transport header still points behind the inner IPv6 header.
  {
    struct in6_addr segs[3] = {a6(0xfd02, 0, 0, 0, 3), a6(0xfd02, 0, 0, 0, 4), seg};
    alignas(4) u8 srh3[64];
    unsigned int n3 = make_srh(srh3, segs, 3, 0);
    attr_buf enc3;
    seg6_attr(enc3, SEG6_IPTUNNEL_MODE_ENCAP, srh3, n3);
    KT_ASSERT_EQ(t, r.add(a6(0xfd08), 16, r.out, &enc3, LWTUNNEL_ENCAP_SEG6), 0);
    r.receive(a6(0xfd08, 0, 0, 0, 8), 59, payload, 8);
    KT_ASSERT_EQ(t, seen.count, 1);
    KT_EXPECT_EQ(t, seen.len, 40u + n3 + 48u);
    KT_EXPECT_EQ(t, seen.inner_transport, (int)(40 + n3 + 40));
  }

  // A configured tunnel source; "seg6_flowlabel" -1 gives label 0 even for an IPv6 inner packet.
  struct seg6_netns_state *sd = seg6_pernet(&init_net);
  struct in6_addr saved = *sd->tun_src;
  *sd->tun_src = a6(0xfc00, 0, 0, 0, 1);
  s->seg6_flowlabel = -1;
  r.receive(target, 59, payload, 8, 0x12345);
  KT_ASSERT_EQ(t, seen.count, 1);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 8, a6(0xfc00, 0, 0, 0, 1)));
  KT_EXPECT_EQ(t, (seen.pkt[1] & 0xf) << 16 | seen.pkt[2] << 8 | seen.pkt[3], 0);
  *sd->tun_src = saved;
  s->seg6_flowlabel = 0;

  // Insertion: the list's first slot takes the packet's own destination, the last one is visited first.
  struct in6_addr two[2] = {{}, seg};
  n = make_srh(srh, two, 2, 1);
  attr_buf inl;
  seg6_attr(inl, SEG6_IPTUNNEL_MODE_INLINE, srh, n);
  KT_ASSERT_EQ(t, r.add(a6(0xfd06), 16, r.out, &inl, LWTUNNEL_ENCAP_SEG6), 0);
  const struct in6_addr target6 = a6(0xfd06, 0, 0, 0, 6);
  r.receive(target6, 59, payload, 8);
  KT_ASSERT_EQ(t, seen.count, 1);
  KT_EXPECT_EQ(t, seen.len, 40u + n + 8u);
  KT_EXPECT_EQ(t, seen.pkt[6], 43);
  KT_EXPECT_EQ(t, seen.pkt[40], 59);
  KT_EXPECT_EQ(t, seen.pkt[43], 1);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 24, seg));
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 48, target6));
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 8, a6(0x2001, 0xdb8, 0, 0, 0x99)));
  KT_EXPECT_EQ(t, seen.pkt[5], n + 8);

  // Layer-2 encapsulation: the received frame, its Ethernet header included, behind the header.
  n = make_srh(srh, &seg, 1, 0);
  attr_buf l2;
  seg6_attr(l2, SEG6_IPTUNNEL_MODE_L2ENCAP, srh, n);
  KT_ASSERT_EQ(t, r.add(a6(0xfd07), 16, r.out, &l2, LWTUNNEL_ENCAP_SEG6), 0);
  struct skbuff *skb = dev_test::tst_frame(r.in, 0x86dd, 14 + 48);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *f = skb->data;
  const u8 eth[14] = {0x52, 0x54, 0, 0, 0, 1, 0x52, 0x54, 0, 0, 0, 2, 0x86, 0xdd};
  memcpy(f, eth, 14);
  memset(f + 14, 0, 48);
  f[14] = 0x60;
  f[14 + 5] = 8;
  f[14 + 6] = 59;
  f[14 + 7] = 64;
  const struct in6_addr src = a6(0x2001, 0xdb8, 0, 0, 0x99), target7 = a6(0xfd07, 0, 0, 0, 7);
  memcpy(f + 14 + 8, &src, 16);
  memcpy(f + 14 + 24, &target7, 16);
  skb->link_hdr_len = 14;
  skb_pull(skb, 14);
  skb_reset_network_header(skb);
  skb->pkttype = PACKET_HOST;
  seen = {};
  ip6_dev_fixture::receive(r.in, skb);
  KT_ASSERT_EQ(t, seen.count, 1);
  KT_EXPECT_EQ(t, seen.len, 40u + n + 14u + 48u);
  KT_EXPECT_EQ(t, seen.pkt[40], 143);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 24, seg));
  KT_EXPECT_MEMEQ(t, seen.pkt + 40 + n, eth, 14);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 40 + n + 14 + 24, target7));
  r.down();
}

// The MTU of a route that encapsulates is its device's less the room the
// encapsulation puts in front (the outer header and the segment list, or
// the segment list alone when inserted); layer-2 encapsulation takes over
// input only and leaves the device's MTU.
void t_encap_mtu(struct ktest *t) {
  rig r;
  if (!r.start(t)) return;
  struct in6_addr seg = a6(0xfd02, 0, 0, 0, 2);
  alignas(4) u8 srh[64];
  unsigned int n = make_srh(srh, &seg, 1, 0);
  const unsigned int dev_mtu = (unsigned int)__in6_dev_get(r.out)->cnf.mtu;
  const struct {
    int mode;
    u16 prefix;
    unsigned int mtu;
  } cases[] = {
      {SEG6_IPTUNNEL_MODE_ENCAP, 0xfd05, dev_mtu - 40 - n},
      {SEG6_IPTUNNEL_MODE_INLINE, 0xfd06, dev_mtu - n},
      {SEG6_IPTUNNEL_MODE_L2ENCAP, 0xfd07, dev_mtu},
  };
  for (auto &c : cases) {
    attr_buf a;
    seg6_attr(a, c.mode, srh, n);
    KT_ASSERT_EQ(t, r.add(a6(c.prefix), 16, r.out, &a, LWTUNNEL_ENCAP_SEG6), 0);
    struct flowi6 fl6 = {};
    fl6.daddr = a6(c.prefix, 0, 0, 0, 5);
    struct route_dst *dst = ip6_route_output_flags(&init_net, nullptr, &fl6, 0);
    KT_EXPECT_EQ(t, dst->error, 0);
    if (!dst->error && dst->ops->mtu(dst) != c.mtu) KT_FAIL(t, "mode %d: mtu %u, not %u", c.mode, dst->ops->mtu(dst), c.mtu);
    dst_release(dst);
  }
  r.down();
}

attr_buf local_action_attrs[9];

void t_local_actions(struct ktest *t) {
  // The actions' attributes are built in the suite's buffers, each copied
  // as its route is added: nine of them on this frame took more than half
  // of the case's kernel stack, and the receive path on top of it left an
  // interrupt and a preemption little room.
  for (attr_buf &b : local_action_attrs) b.len = 0;
  attr_buf &end = local_action_attrs[0], &dx = local_action_attrs[1], &x2 = local_action_attrs[2],
           &xa = local_action_attrs[3], &b6a = local_action_attrs[4], &b6ea = local_action_attrs[5],
           &d6 = local_action_attrs[6], &et = local_action_attrs[7], &x4 = local_action_attrs[8];
  rig r;
  if (!r.start(t)) return;
  const struct in6_addr sid = a6(0xfc00, 0, 0, 0, 0x100), dx6 = a6(0xfc00, 0, 0, 0, 0x101);
  const struct in6_addr next = a6(0xfd02, 0, 0, 0, 2);
  u32 action = SEG6_LOCAL_ACTION_END;
  struct nlattr *nest = end.begin(22);
  end.put(1, &action, 4);
  end.end(nest);
  KT_ASSERT_EQ(t, r.add(sid, 128, r.in, &end, LWTUNNEL_ENCAP_SEG6_LOCAL), 0);
  action = SEG6_LOCAL_ACTION_END_DX6;
  struct in6_addr any = {};
  nest = dx.begin(22);
  dx.put(1, &action, 4);
  dx.put(5, &any, 16);
  dx.end(nest);
  KT_ASSERT_EQ(t, r.add(dx6, 128, r.in, &dx, LWTUNNEL_ENCAP_SEG6_LOCAL), 0);

  // End: one segment left; it becomes the destination and the packet goes on.
  struct in6_addr list[2] = {next, sid};
  alignas(4) u8 srh[64];
  unsigned int n = make_srh(srh, list, 2, 1);
  r.receive(sid, 43, srh, n);
  KT_ASSERT_EQ(t, seen.count, 1);
  KT_EXPECT_EQ(t, seen.pkt[43], 0);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 24, next));
  // No segment left, or no header at all: dropped.
  n = make_srh(srh, list, 2, 0);
  r.receive(sid, 43, srh, n);
  KT_EXPECT_EQ(t, seen.count, 0);
  u8 nothing[8] = {};
  r.receive(sid, 59, nothing, 8);
  KT_EXPECT_EQ(t, seen.count, 0);

  // End.DX6 with next hop ::: the inner packet goes where its own destination says.
  u8 inner[40];
  const struct in6_addr inner_dst = a6(0xfd02, 0, 0, 0, 7);
  inner_packet(inner, inner_dst, 0);
  r.receive(dx6, 41, inner, 40);
  KT_ASSERT_EQ(t, seen.count, 1);
  KT_EXPECT_EQ(t, seen.len, 40u);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 24, inner_dst));
  KT_EXPECT_EQ(t, seen.pkt[6], 59);
  // End.DX2: the inner Ethernet frame leaves by the second device as it is; a length
  // instead of a type, or a device that is down, drops it.
  const struct in6_addr dx2 = a6(0xfc00, 0, 0, 0, 0x102);
  action = SEG6_LOCAL_ACTION_END_DX2;
  u32 oif = (u32)r.out->ifindex;
  nest = x2.begin(22);
  x2.put(1, &action, 4);
  x2.put(7, &oif, 4);
  x2.end(nest);
  KT_ASSERT_EQ(t, r.add(dx2, 128, r.in, &x2, LWTUNNEL_ENCAP_SEG6_LOCAL), 0);
  u8 frame[14 + 28] = {0x52, 0x54, 0, 0, 0, 3, 0x52, 0x54, 0, 0, 0, 4, 0x08, 0x00, 0x45};
  struct dev_test::tst_priv *out = dev_test::tst(r.out);
  unsigned int sent = out->xmit_count;
  r.receive(dx2, 143, frame, sizeof(frame));
  KT_EXPECT_EQ(t, out->xmit_count, sent + 1);
  KT_EXPECT_EQ(t, out->last_len, (u32)sizeof(frame));
  KT_EXPECT_MEMEQ(t, out->last_head, frame, 16);
  frame[12] = 0x05;
  frame[13] = 0xff;
  sent = out->xmit_count;
  r.receive(dx2, 143, frame, sizeof(frame));
  KT_EXPECT_EQ(t, out->xmit_count, sent);

  // A header with a segment still left is not decapsulated.
  alignas(4) u8 outer[64 + 40];
  struct in6_addr l2[2] = {dx6, next};
  n = make_srh(outer, l2, 2, 1, 41);
  memcpy(outer + n, inner, 40);
  r.receive(dx6, 43, outer, n + 40);
  KT_EXPECT_EQ(t, seen.count, 0);

  // End.X goes to its next hop; End.B6 inserts its list in front of the packet's; End.B6.Encaps
  // advances the packet's list and puts it in an outer packet with its own.
  const struct in6_addr ex = a6(0xfc00, 0, 0, 0, 0x105), b6 = a6(0xfc00, 0, 0, 0, 0x106),
                        b6e = a6(0xfc00, 0, 0, 0, 0x107);
  const struct in6_addr policy_seg = a6(0xfd02, 0, 0, 0, 5), nh = a6(0xfd02, 0, 0, 0, 0x99);
  alignas(4) u8 policy[64];
  struct in6_addr plist[2] = {{}, policy_seg};
  unsigned int pn = make_srh(policy, plist, 2, 1);
  action = SEG6_LOCAL_ACTION_END_X;
  nest = xa.begin(22);
  xa.put(1, &action, 4);
  xa.put(5, &nh, 16);
  xa.end(nest);
  KT_ASSERT_EQ(t, r.add(ex, 128, r.in, &xa, LWTUNNEL_ENCAP_SEG6_LOCAL), 0);
  action = SEG6_LOCAL_ACTION_END_B6;
  nest = b6a.begin(22);
  b6a.put(1, &action, 4);
  b6a.put(2, policy, (int)pn);
  b6a.end(nest);
  KT_ASSERT_EQ(t, r.add(b6, 128, r.in, &b6a, LWTUNNEL_ENCAP_SEG6_LOCAL), 0);
  action = SEG6_LOCAL_ACTION_END_B6_ENCAP;
  struct in6_addr one_seg = policy_seg;
  alignas(4) u8 epolicy[32];
  unsigned int en = make_srh(epolicy, &one_seg, 1, 0);
  nest = b6ea.begin(22);
  b6ea.put(1, &action, 4);
  b6ea.put(2, epolicy, (int)en);
  b6ea.end(nest);
  KT_ASSERT_EQ(t, r.add(b6e, 128, r.in, &b6ea, LWTUNNEL_ENCAP_SEG6_LOCAL), 0);

  struct in6_addr xl[2] = {next, ex};
  n = make_srh(srh, xl, 2, 1);
  r.receive(ex, 43, srh, n);
  KT_ASSERT_EQ(t, seen.count, 1);
  KT_EXPECT_EQ(t, seen.pkt[43], 0);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 24, next));

  struct in6_addr bl[2] = {next, b6};
  n = make_srh(srh, bl, 2, 1);
  r.receive(b6, 43, srh, n);
  KT_ASSERT_EQ(t, seen.count, 1);
  KT_EXPECT_EQ(t, seen.len, 40u + pn + n);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 24, policy_seg));
  KT_EXPECT_EQ(t, seen.pkt[40], 43);  // the packet's own header follows the inserted one
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 48, b6));
  KT_EXPECT_EQ(t, seen.pkt[40 + pn + 3], 1);

  struct in6_addr el[2] = {next, b6e};
  n = make_srh(srh, el, 2, 1);
  r.receive(b6e, 43, srh, n);
  KT_ASSERT_EQ(t, seen.count, 1);
  KT_EXPECT_EQ(t, seen.len, 40u + en + 40u + n);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 24, policy_seg));
  KT_EXPECT_EQ(t, seen.pkt[40], 41);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 40 + en + 24, next));  // advanced
  KT_EXPECT_EQ(t, seen.pkt[40 + en + 40 + 3], 0);

  // End.DT6 delivers to a local address of its table; End.T, routing in the same table, does not.
  const struct in6_addr dt6 = a6(0xfc00, 0, 0, 0, 0x103), end_t = a6(0xfc00, 0, 0, 0, 0x104);
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1);
  u32 local_table = 255;
  action = SEG6_LOCAL_ACTION_END_DT6;
  nest = d6.begin(22);
  d6.put(1, &action, 4);
  d6.put(3, &local_table, 4);
  d6.end(nest);
  KT_ASSERT_EQ(t, r.add(dt6, 128, r.in, &d6, LWTUNNEL_ENCAP_SEG6_LOCAL), 0);
  action = SEG6_LOCAL_ACTION_END_T;
  nest = et.begin(22);
  et.put(1, &action, 4);
  et.put(3, &local_table, 4);
  et.end(nest);
  KT_ASSERT_EQ(t, r.add(end_t, 128, r.in, &et, LWTUNNEL_ENCAP_SEG6_LOCAL), 0);
  inner_packet(inner, self, 0);
  u64 delivered = ip6_stats_read(&init_net, IP6_MIB_INDELIVERS);
  r.receive(dt6, 41, inner, 40);
  KT_EXPECT_EQ(t, ip6_stats_read(&init_net, IP6_MIB_INDELIVERS), delivered + 1);
  struct in6_addr to_self[2] = {self, end_t};
  n = make_srh(srh, to_self, 2, 1);
  delivered = ip6_stats_read(&init_net, IP6_MIB_INDELIVERS);
  r.receive(end_t, 43, srh, n);
  KT_EXPECT_EQ(t, ip6_stats_read(&init_net, IP6_MIB_INDELIVERS), delivered);
  KT_EXPECT_EQ(t, seen.count, 0);

  // End.DX4 with no next hop: the inner IPv4 packet goes where its own destination says.
  using ipv4_test::ip;
  KT_ASSERT_EQ(t, ipv4_test::add_address(r.in, ip(10, 1, 1, 1), 24), 0);
  KT_ASSERT_EQ(t, ipv4_test::add_address(r.out, ip(10, 2, 2, 1), 24), 0);
  struct net_device *both[2] = {r.in, r.out};
  for (struct net_device *d : both) ipv4_setting_set(&__in_dev_get_rtnl(d)->cnf, DEVCONF_FORWARDING, 1);
  struct nf_hook_ops ops4 = {};
  ops4.hook = record_forward;
  ops4.pf = NFPROTO_IPV4;
  ops4.hooknum = NF_INET_FORWARD;
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops4, 1), 0);
  const struct in6_addr dx4 = a6(0xfc00, 0, 0, 0, 0x108);
  action = SEG6_LOCAL_ACTION_END_DX4;
  u8 no_nh[4] = {};
  nest = x4.begin(22);
  x4.put(1, &action, 4);
  x4.put(4, no_nh, 4);
  x4.end(nest);
  int added = r.add(dx4, 128, r.in, &x4, LWTUNNEL_ENCAP_SEG6_LOCAL);
  KT_EXPECT_EQ(t, added, 0);
  alignas(4) u8 inner4[28] = {};
  auto *iph = (struct ipv4_header *)inner4;
  iph->ver_ihl = 0x45;
  iph->tot_len = __builtin_bswap16(28);
  iph->ttl = 64;
  iph->protocol = 253;
  iph->saddr = ip(10, 1, 1, 9);
  iph->daddr = ip(10, 2, 2, 7);
  ip_send_check(iph);
  if (!added) {
    r.receive(dx4, 4, inner4, sizeof(inner4));
    KT_EXPECT_EQ(t, seen.count, 1);
    KT_EXPECT_EQ(t, seen.len, 28u);
    KT_EXPECT_MEMEQ(t, seen.pkt + 12, inner4 + 12, 8);
  }
  nf_unregister_net_hooks(&init_net, &ops4, 1);

  // Last, as it takes the second device down: End.DX2 to a device that is down drops.
  frame[12] = 0x08;
  frame[13] = 0x00;
  rtnl_lock();
  dev_close(r.out);
  rtnl_unlock();
  r.receive(dx2, 143, frame, sizeof(frame));
  KT_EXPECT_EQ(t, out->xmit_count, sent);
  r.down();
}

// End.BPF: a program's verdict 0 goes on with the advanced packet; an illegal verdict drops it
// and is reported once.
struct bpf_prog *verdict_prog(int verdict) {
  struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size(2), 0);
  if (!p) return nullptr;
  p->type = BPF_PROG_TYPE_LWT_SEG6LOCAL;
  p->len = 2;
  p->insnsi[0] = bpf_raw_insn(0xb7, 0, 0, 0, verdict);  // r0 = verdict
  p->insnsi[1] = bpf_raw_insn(0x95, 0, 0, 0, 0);        // exit
  int err = 0;
  p = bpf_prog_select_runtime(p, &err);
  return err ? nullptr : p;
}

int add_bpf_route(rig &r, const struct in6_addr &sid, int verdict) {
  struct bpf_prog *p = verdict_prog(verdict);
  if (!p) return -ENOMEM;
  int fd = bpf_prog_open_fd(p);
  if (fd < 0) return fd;
  attr_buf a;
  u32 action = SEG6_LOCAL_ACTION_END_BPF;
  struct nlattr *nest = a.begin(22);
  a.put(1, &action, 4);
  struct nlattr *prog = a.begin(8);
  a.put(1, &fd, 4);
  a.put(2, "verdict", 8);
  a.end(prog);
  a.end(nest);
  int err = r.add(sid, 128, r.in, &a, LWTUNNEL_ENCAP_SEG6_LOCAL);
  __close_fd(current_task->files, (unsigned int)fd);
  return err;
}

void t_end_bpf(struct ktest *t) {
  rig r;
  if (!r.start(t)) return;
  const struct in6_addr ok_sid = a6(0xfc00, 0, 0, 0, 0x200), bad_sid = a6(0xfc00, 0, 0, 0, 0x201);
  const struct in6_addr next = a6(0xfd02, 0, 0, 0, 2);
  KT_ASSERT_EQ(t, add_bpf_route(r, ok_sid, 0), 0);
  KT_ASSERT_EQ(t, add_bpf_route(r, bad_sid, 5), 0);
  struct in6_addr list[2] = {next, ok_sid};
  alignas(4) u8 srh[64];
  unsigned int n = make_srh(srh, list, 2, 1);
  r.receive(ok_sid, 43, srh, n);
  KT_ASSERT_EQ(t, seen.count, 1);
  KT_EXPECT_EQ(t, seen.pkt[43], 0);
  KT_EXPECT_TRUE(t, addr_at(seen.pkt + 24, next));
  KT_EXPECT_TRUE(t, seg6_bpf_srh_state_get()->srh == nullptr);

  static char log[2048];
  struct ktest_capture cap = {};
  ktest_capture_begin(&cap, log, sizeof(log));
  list[1] = bad_sid;
  n = make_srh(srh, list, 2, 1);
  r.receive(bad_sid, 43, srh, n);
  int first = seen.count;
  r.receive(bad_sid, 43, srh, n);
  ktest_capture_end(&cap);
  KT_EXPECT_EQ(t, first + seen.count, 0);
  const char *msg = "bpf-seg6local: Illegal return value 5";
  const char *at = strstr(log, msg);
  KT_EXPECT_TRUE(t, at != nullptr);
  if (at) KT_EXPECT_TRUE(t, strstr(at + 1, msg) == nullptr);
  r.down();
}

// ---- program helpers ------------------------------------------------------------------------------------

u64 call(const struct helper_proto &p, struct skbuff *skb, u64 a, u64 b, u64 c) {
  return p.func((u64)(unsigned long)skb, a, b, c, 0);
}

void t_bpf_helpers(struct ktest *t) {
  rig r;
  if (!r.start(t)) return;
  struct seg6_bpf_srh_state *state = seg6_bpf_srh_state_get();
  struct in6_addr list[2] = {a6(0xfd02, 0, 0, 0, 2), a6(0xfd02, 0, 0, 0, 3)};
  alignas(4) u8 srh[64];
  unsigned int n = make_srh(srh, list, 2, 1);
  // A packet with the header and eight bytes of TLV (one PadN) behind it.
  srh[1] = 5;
  u8 padn[8] = {4, 6};
  memcpy(srh + n, padn, 8);
  n += 8;
  struct skbuff *skb = dev_test::tst_frame(r.in, 0x86dd, 40 + n);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reset_network_header(skb);
  memset(skb->data, 0, 40);
  skb->data[0] = 0x60;
  skb->data[5] = (u8)n;
  skb->data[6] = 43;
  skb->data[7] = 64;
  memcpy(skb->data + 24, &list[1], 16);
  memcpy(skb->data + 40, srh, n);

  // Without a header handed to the program every helper refuses.
  u8 tag[2] = {0x12, 0x34};
  KT_EXPECT_EQ(t, (s64)call(seg6_store_bytes_proto, skb, 46, (u64)(unsigned long)tag, 2), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(seg6_adjust_srh_proto, skb, 40 + 40, 8, 0), -EINVAL);

  state->srh = (struct ipv6_sr_hdr *)(skb->data + 40);
  state->hdrlen = (u16)(5 * 8);
  state->valid = true;
  // The tag keeps the header valid; a TLV byte does not; segments and the fixed bytes are refused.
  KT_EXPECT_EQ(t, (s64)call(seg6_store_bytes_proto, skb, 46, (u64)(unsigned long)tag, 2), 0);
  KT_EXPECT_EQ(t, skb->data[46], 0x12);
  KT_EXPECT_TRUE(t, state->valid);
  KT_EXPECT_EQ(t, (s64)call(seg6_store_bytes_proto, skb, 40 + 8, (u64)(unsigned long)tag, 2), -EFAULT);
  KT_EXPECT_EQ(t, (s64)call(seg6_store_bytes_proto, skb, 40 + 24, (u64)(unsigned long)tag, 2), -EFAULT);
  KT_EXPECT_EQ(t, (s64)call(seg6_store_bytes_proto, skb, 40 + 31, (u64)(unsigned long)tag, 2), -EFAULT);
  KT_EXPECT_EQ(t, (s64)call(seg6_store_bytes_proto, skb, 40 + 3, (u64)(unsigned long)tag, 2), -EFAULT);
  KT_EXPECT_EQ(t, (s64)call(seg6_store_bytes_proto, skb, 40 + 47, (u64)(unsigned long)tag, 2), -EFAULT);
  // An offset whose end wraps around lies before the packet, not inside the header.
  u8 before = skb->data[-1];
  KT_EXPECT_EQ(t, (s64)call(seg6_store_bytes_proto, skb, ~0ull, (u64)(unsigned long)tag, 2), -EFAULT);
  KT_EXPECT_EQ(t, skb->data[-1], before);
  // The writable area begins 16 bytes per segment from the header's start: the last segment's
  // final 8 bytes are in it (rewritten with what they hold) and the header is no longer valid.
  u8 same[2] = {skb->data[40 + 32], skb->data[40 + 33]};
  KT_EXPECT_EQ(t, (s64)call(seg6_store_bytes_proto, skb, 40 + 32, (u64)(unsigned long)same, 2), 0);
  KT_EXPECT_FALSE(t, state->valid);
  state->valid = true;
  u8 pad[2] = {0, 0};
  KT_EXPECT_EQ(t, (s64)call(seg6_store_bytes_proto, skb, 40 + 44, (u64)(unsigned long)pad, 2), 0);
  KT_EXPECT_FALSE(t, state->valid);
  KT_EXPECT_TRUE(t, seg6local_srh_revalidate(skb));

  // Adjusting: inside the segment list refused; growing the TLV area by 8 and shrinking it back.
  KT_EXPECT_EQ(t, (s64)call(seg6_adjust_srh_proto, skb, 40 + 24, 8, 0), -EFAULT);
  KT_EXPECT_EQ(t, (s64)call(seg6_adjust_srh_proto, skb, 40 + 48, (u64)(s64)-8, 0), -EFAULT);
  unsigned int len = skb->len;
  KT_EXPECT_EQ(t, (s64)call(seg6_adjust_srh_proto, skb, 40 + 48, 8, 0), 0);
  KT_EXPECT_EQ(t, skb->len, len + 8);
  KT_EXPECT_EQ(t, state->hdrlen, 48);
  KT_EXPECT_EQ(t, skb->data[5], (u8)(n + 8));
  KT_EXPECT_FALSE(t, state->valid);
  // The new bytes are zero; an 8-byte PadN there keeps the area consistent.
  skb->data[40 + 48] = 4;
  skb->data[40 + 49] = 6;
  KT_EXPECT_TRUE(t, seg6local_srh_revalidate(skb));
  KT_EXPECT_EQ(t, skb->data[41], 6);
  KT_EXPECT_EQ(t, (s64)call(seg6_adjust_srh_proto, skb, 40 + 48, (u64)(s64)-8, 0), 0);
  KT_EXPECT_EQ(t, skb->len, len);
  KT_EXPECT_TRUE(t, seg6local_srh_revalidate(skb));

  // Actions: a next hop needs 16 bytes; unknown actions are refused.
  u32 table = 254;
  KT_EXPECT_EQ(t, (s64)call(seg6_action_proto, skb, SEG6_LOCAL_ACTION_END_X, (u64)(unsigned long)&table, 4),
               -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(seg6_action_proto, skb, 1, (u64)(unsigned long)&table, 4), -EINVAL);
  state->valid = false;
  state->hdrlen = 44;  // not a multiple of 8: the header cannot be valid again
  KT_EXPECT_EQ(t, (s64)call(seg6_action_proto, skb, SEG6_LOCAL_ACTION_END_T, (u64)(unsigned long)&table, 4),
               -EBADMSG);
  state->srh = nullptr;
  state->valid = false;

  // Pushing a header: a bad type, an IPv4 packet for insertion, the transmit variant.
  struct in6_addr one = a6(0xfd02, 0, 0, 0, 9);
  alignas(4) u8 add[24];
  unsigned int addlen = make_srh(add, &one, 1, 0);
  KT_EXPECT_EQ(t, (s64)call(lwt_in_push_encap_proto, skb, 2, (u64)(unsigned long)add, addlen), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(lwt_xmit_push_encap_proto, skb, 0, (u64)(unsigned long)add, addlen), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(lwt_in_push_encap_proto, skb, 0, (u64)(unsigned long)add, 20), -EINVAL);
  // The packet needs a route: the one its own destination has.
  skb->dev = r.in;
  ip6_route_receive(skb);
  skb->protocol = __builtin_bswap16(0x0800);
  KT_EXPECT_EQ(t, (s64)call(lwt_in_push_encap_proto, skb, 1, (u64)(unsigned long)add, addlen), -EBADMSG);
  skb->protocol = __builtin_bswap16(0x86dd);
  len = skb->len;
  KT_EXPECT_EQ(t, (s64)call(lwt_in_push_encap_proto, skb, 0, (u64)(unsigned long)add, addlen), 0);
  KT_EXPECT_EQ(t, skb->len, len + 40 + addlen);
  const u8 *ip = skb_network_header(skb);
  KT_EXPECT_EQ(t, ip[6], 43);
  KT_EXPECT_EQ(t, ip[40], 41);
  KT_EXPECT_TRUE(t, addr_at(ip + 24, one));
  KT_EXPECT_EQ(t, skb_transport_header(skb) - ip, 40);
  KT_EXPECT_TRUE(t, skb_dst(skb) != nullptr);
  kfree_skb(skb);
  r.down();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_srh_check),
    KTEST_CASE(t_genl),
    KTEST_CASE(t_encap_build),
    KTEST_CASE(t_encap_packets),
    KTEST_CASE(t_encap_mtu),
    KTEST_CASE(t_local_actions),
    KTEST_CASE(t_end_bpf),
    KTEST_CASE(t_bpf_helpers),
};

}  // namespace

KTEST_SUITE(seg6, cases);
