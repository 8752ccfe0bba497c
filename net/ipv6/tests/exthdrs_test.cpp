// IPv6 extension headers on receive, through the whole input path of a
// test device: padding rules, option-count limits, the actions of unknown
// options, Router Alert and Jumbo Payload checks, and routing headers with
// and without segments left. Each case says whether the packet is
// delivered (the no-next-header handler takes it), dropped quietly, or
// answered with a Parameter Problem of a given code and pointer.
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/exthdrs.h"
#include "net/ipv6_sock.h"
#include "net/socket.h"
#include "nolvo/err.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/skbuff.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;
using ip6_dev_fixture::receive;
using ip6_dev_fixture::up_device;

struct answer_log {
  int count;
  u8 type, code;
  u32 pointer;
} answers;

unsigned int record_answer(void *, struct skbuff *skb, const struct nf_hook_state *) {
  u8 h[48];
  int off = skb_network_offset(skb);
  // Errors only: the device's own solicitations and reports do not count.
  if (skb_copy_bits(skb, off, h, 48) == 0 && h[6] == 58 && h[40] < 128) {
    answers.count++;
    answers.type = h[40];
    answers.code = h[41];
    answers.pointer = (u32)h[44] << 24 | (u32)h[45] << 16 | (u32)h[46] << 8 | h[47];
  }
  return NF_ACCEPT;
}

// The first 56 bytes of a packet being forwarded (which is then dropped).
struct forward_log {
  int count;
  u8 h[56];
} forwarded;

unsigned int record_forwarded(void *, struct skbuff *skb, const struct nf_hook_state *) {
  if (skb_copy_bits(skb, skb_network_offset(skb), forwarded.h, 56) == 0) forwarded.count++;
  return NF_DROP;
}

enum class outcome { delivered, dropped, problem };

struct hdr_case {
  const char *what;
  u8 first;            // next header of the IPv6 header: 0, 43 or 60
  u8 bytes[24];        // the extension header from its third byte (its first two are filled in)
  unsigned int len;    // its length, a multiple of 8
  bool multicast;
  outcome want;
  u8 code;
  u32 pointer;
};

struct skbuff *build(struct net_device *dev, const struct in6_addr &src, const struct in6_addr &dst,
                     const hdr_case &c) {
  struct skbuff *skb = ip6_dev_fixture::ipv6_frame(dev, src, dst, c.first, c.len);
  if (!skb) return nullptr;
  u8 *h = skb->data;
  h[40] = NEXTHDR_NONE;
  h[41] = (u8)(c.len / 8 - 1);
  memcpy(h + 42, c.bytes, c.len - 2);
  skb->pkttype = c.multicast ? PACKET_MULTICAST : PACKET_HOST;
  return skb;
}

u64 stat(unsigned int field) { return ip6_stats_read(&init_net, field); }

void run_cases(struct ktest *t, struct net_device *dev, const struct in6_addr &self, const hdr_case *cases, int n) {
  const struct in6_addr group = a6(0xff02, 0, 0, 0, 1);
  static u16 next_peer = 0x100;
  for (int i = 0; i < n; i++) {
    const hdr_case &c = cases[i];
    // A new sender each time, so that no answer waits for the per-peer rate limit.
    const struct in6_addr peer = a6(0x2001, 0xdb8, 0, 0, next_peer++);
    answers = {};
    u64 delivered = stat(IP6_MIB_INDELIVERS);
    receive(dev, build(dev, peer, c.multicast ? group : self, c));
    bool got = stat(IP6_MIB_INDELIVERS) != delivered;
    if (got != (c.want == outcome::delivered)) KT_FAIL(t, "%s: delivered %d", c.what, got);
    if ((answers.count != 0) != (c.want == outcome::problem)) KT_FAIL(t, "%s: %d answers", c.what, answers.count);
    if (c.want == outcome::problem && (answers.type != 4 || answers.code != c.code || answers.pointer != c.pointer))
      KT_FAIL(t, "%s: answer %u/%u at %u", c.what, answers.type, answers.code, answers.pointer);
  }
}

const hdr_case option_cases[] = {
    {"seven Pad1 then a skipped option", 0, {0, 0, 0, 0, 0, 0, 0, 0x1e, 5}, 16, false, outcome::delivered, 0, 0},
    {"eight Pad1", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0x1e, 4}, 16, false, outcome::dropped, 0, 0},
    {"PadN with a non-zero byte", 0, {1, 4, 0, 0, 1, 0}, 8, false, outcome::dropped, 0, 0},
    {"PadN of eight bytes", 0, {1, 6, 0, 0, 0, 0, 0, 0, 1, 4}, 16, false, outcome::dropped, 0, 0},
    {"unknown, action 00", 0, {0x1e, 4, 9, 9, 9, 9}, 8, false, outcome::delivered, 0, 0},
    {"unknown, action 01", 0, {0x5e, 4, 9, 9, 9, 9}, 8, false, outcome::dropped, 0, 0},
    {"unknown, action 10", 0, {0x9e, 4, 9, 9, 9, 9}, 8, false, outcome::problem, 2, 42},
    {"unknown, action 10, to a group", 0, {0x9e, 4, 9, 9, 9, 9}, 8, true, outcome::problem, 2, 42},
    {"unknown, action 11", 0, {0xc5, 4, 9, 9, 9, 9}, 8, false, outcome::problem, 2, 42},
    {"unknown, action 11, to a group", 0, {0xc5, 4, 9, 9, 9, 9}, 8, true, outcome::dropped, 0, 0},
    {"second option unknown, action 10", 0, {0x1e, 0, 0x9e, 2, 0, 0}, 8, false, outcome::problem, 2, 44},
    {"eight options", 0, {0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 1, 4}, 24, false,
     outcome::delivered, 0, 0},
    {"nine options", 0, {0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 1, 2}, 24,
     false, outcome::dropped, 0, 0},
    {"an option running past the header", 0, {0x1e, 9, 0, 0, 0, 0}, 8, false, outcome::dropped, 0, 0},
    {"Router Alert", 0, {5, 2, 0, 0, 1, 0}, 8, false, outcome::delivered, 0, 0},
    {"Router Alert of the wrong length", 0, {5, 3, 0, 0, 0, 0}, 8, false, outcome::dropped, 0, 0},
    {"Jumbo Payload of 65535", 0, {0xc2, 4, 0, 0, 0xff, 0xff}, 8, false, outcome::problem, 0, 44},
    {"Jumbo Payload with a payload length", 0, {0xc2, 4, 0, 1, 0, 0}, 8, false, outcome::problem, 0, 42},
    {"destination options, unknown 11", 60, {0xc5, 4, 9, 9, 9, 9}, 8, false, outcome::problem, 2, 42},
    {"destination options, unknown 00", 60, {0x1e, 4, 9, 9, 9, 9}, 8, false, outcome::delivered, 0, 0},
    {"routing type 0, no segments left", 43, {0, 0, 0, 0, 0, 0}, 8, false, outcome::delivered, 0, 0},
    {"routing type 0, a segment left", 43, {0, 1, 0, 0, 0, 0}, 24, false, outcome::problem, 0, 42},
    {"routing type 2, a segment left", 43, {2, 1, 0, 0, 0, 0}, 24, false, outcome::problem, 0, 42},
};

void t_options(struct ktest *t) {
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1);
  struct net_device *dev = up_device(self);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct nf_hook_ops ops = {};
  ops.hook = record_answer;
  ops.pf = NFPROTO_IPV6;
  ops.hooknum = NF_INET_POST_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  run_cases(t, dev, self, option_cases, (int)(sizeof(option_cases) / sizeof(option_cases[0])));

  // Limits: two options at most, and a negative limit that also refuses unknown options.
  struct ipv6_netns_state *s = ipv6_net(&init_net);
  int hbh = s->max_hbh_opts_cnt, dst = s->max_dst_opts_cnt, hlen = s->max_hbh_opts_len;
  s->max_hbh_opts_cnt = 2;
  s->max_dst_opts_cnt = -2;
  const hdr_case limited[] = {
      {"three options over a limit of two", 0, {5, 2, 0, 0, 0x1e, 0, 0x1e, 0, 0, 0, 0, 0, 0, 0}, 16, false,
       outcome::dropped, 0, 0},
      {"two options within it", 0, {5, 2, 0, 0, 0x1e, 2, 0, 0, 1, 4}, 16, false, outcome::delivered, 0, 0},
      {"an unknown option under a negative limit", 60, {0x1e, 4, 9, 9, 9, 9}, 8, false, outcome::dropped, 0, 0},
  };
  run_cases(t, dev, self, limited, 3);
  s->max_hbh_opts_cnt = hbh;
  s->max_dst_opts_cnt = dst;
  // A header longer than the length limit.
  s->max_hbh_opts_len = 8;
  const hdr_case long_hdr[] = {
      {"a 16-byte header over a limit of 8", 0, {0x1e, 12}, 16, false, outcome::dropped, 0, 0},
      {"an 8-byte header within it", 0, {1, 4}, 8, false, outcome::delivered, 0, 0},
  };
  run_cases(t, dev, self, long_hdr, 2);
  s->max_hbh_opts_len = hlen;

  // Segment routing: dropped while disabled; Segments Left at Hdr Ext Len / 2 is refused.
  const hdr_case srh[] = {
      {"segment routing, disabled", 43, {4, 1, 0, 0, 0, 0}, 24, false, outcome::dropped, 0, 0},
  };
  run_cases(t, dev, self, srh, 1);
  struct inet6_device *idev = __in6_dev_get(dev);
  int all = s->devconf_all->seg6_enabled;
  s->devconf_all->seg6_enabled = 1;
  idev->cnf.seg6_enabled = 1;
  const hdr_case srh_on[] = {
      {"segment routing, Segments Left = Hdr Ext Len / 2", 43, {4, 1, 0, 0, 0, 0}, 24, false, outcome::problem, 0, 43},
      {"segment routing, no segments left", 43, {4, 0, 0, 0, 0, 0}, 24, false, outcome::delivered, 0, 0},
  };
  run_cases(t, dev, self, srh_on, 2);
  s->devconf_all->seg6_enabled = all;

  // RPL source routes (one uncompressed address): dropped while disabled;
  // stepped over with no segments left; a route listing this host is refused.
  const hdr_case rpl_off[] = {
      {"RPL, disabled", 43, {3, 0, 0, 0, 0, 0}, 24, false, outcome::dropped, 0, 0},
  };
  run_cases(t, dev, self, rpl_off, 1);
  int rpl_all = s->devconf_all->rpl_seg_enabled;
  s->devconf_all->rpl_seg_enabled = 1;
  idev->cnf.rpl_seg_enabled = 1;
  const hdr_case rpl_on[] = {
      {"RPL, no segments left", 43, {3, 0, 0, 0, 0, 0}, 24, false, outcome::delivered, 0, 0},
      {"RPL, more segments left than addresses", 43, {3, 2, 0, 0, 0, 0}, 24, false, outcome::problem, 0, 43},
      {"RPL, listing this host", 43, {3, 1, 0, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       24, false, outcome::problem, 0, 0},
  };
  run_cases(t, dev, self, rpl_on, 3);
  // Two addresses compressed to one byte each: the first becomes the
  // destination, this host's address takes its place, and the header
  // leaves (forwarded) compressed against the new destination.
  int fwd = s->devconf_all->forwarding;
  s->devconf_all->forwarding = 1;
  struct nf_hook_ops fwd_ops = {};
  fwd_ops.hook = record_forwarded;
  fwd_ops.pf = NFPROTO_IPV6;
  fwd_ops.hooknum = NF_INET_FORWARD;
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &fwd_ops, 1), 0);
  const hdr_case rpl_route = {"RPL, two compressed addresses", 43, {3, 2, 0xff, 0x60, 0, 0, 0x0a, 0x0b}, 16, false,
                              outcome::dropped, 0, 0};
  forwarded = {};
  receive(dev, build(dev, a6(0x2001, 0xdb8, 0, 0, 0x200), self, rpl_route));
  nf_unregister_net_hooks(&init_net, &fwd_ops, 1);
  s->devconf_all->forwarding = fwd;
  const struct in6_addr next = a6(0x2001, 0xdb8, 0, 0, 0x0a);
  const u8 want_rh[16] = {NEXTHDR_NONE, 1, 3, 1, 0xff, 0x60, 0, 0, 0x01, 0x0b};
  KT_EXPECT_EQ(t, forwarded.count, 1);
  KT_EXPECT_TRUE(t, !memcmp(forwarded.h + 24, &next, 16));
  KT_EXPECT_EQ(t, forwarded.h[5], 16);  // payload length: the header alone
  KT_EXPECT_TRUE(t, !memcmp(forwarded.h + 40, want_rh, 16));
  s->devconf_all->rpl_seg_enabled = rpl_all;
  idev->cnf.rpl_seg_enabled = 0;

  nf_unregister_net_hooks(&init_net, &ops, 1);
  dev_test::tst_destroy(dev);
}

// Option blocks: a rebuild replaces one slot and keeps the others, with
// the lengths following; removing the last header leaves no block; a copy
// is self-contained; the fix-up drops destination options no routing header follows.
void t_option_blocks(struct ktest *t) {
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 17, &sock), 0);
  struct sock *sk = sock->sk;
  const u8 hbh[8] = {0, 0, 1, 4, 0, 0, 0, 0}, dst[16] = {0, 1, 1, 12}, rh[24] = {0, 2, 4, 0, 0};
  struct ipv6_tx_options *a = txoptions_rebuild(sk, nullptr, IPV6_HOPOPTS, hbh);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(a));
  KT_EXPECT_EQ(t, a->opt_nflen, 8);
  KT_EXPECT_EQ(t, a->opt_flen, 0);
  KT_EXPECT_TRUE(t, a->hopopt != hbh && !memcmp(a->hopopt, hbh, 8));
  struct ipv6_tx_options *b = txoptions_rebuild(sk, a, IPV6_RTHDRDSTOPTS, dst);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(b));
  KT_EXPECT_EQ(t, b->opt_nflen, 24);
  KT_EXPECT_TRUE(t, b->hopopt && !memcmp(b->hopopt, hbh, 8) && b->dst0opt && !memcmp(b->dst0opt, dst, 16));
  // Destination options before a routing header, without one: the fix-up leaves them out.
  struct ipv6_tx_options space;
  struct ipv6_tx_options *f = ipv6_fixup_options(&space, b);
  KT_EXPECT_TRUE(t, f == &space && !f->dst0opt && f->hopopt == b->hopopt && f->opt_nflen == 8);
  struct ipv6_tx_options *c = txoptions_rebuild(sk, b, IPV6_RTHDR, rh);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(c));
  KT_EXPECT_EQ(t, c->opt_nflen, 48);
  KT_EXPECT_TRUE(t, ipv6_fixup_options(&space, c) == c);
  struct ipv6_tx_options *d = txoptions_rebuild(sk, c, IPV6_DSTOPTS, dst);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(d));
  KT_EXPECT_EQ(t, d->opt_flen, 16);
  // A copy points into itself only.
  struct ipv6_tx_options *copy = ipv6_dup_options(sk, d);
  KT_ASSERT_TRUE(t, copy != nullptr);
  const u8 *lo = (const u8 *)copy, *hi = lo + copy->tot_len;
  const u8 *hdrs[] = {copy->hopopt, copy->dst0opt, copy->srcrt, copy->dst1opt};
  for (const u8 *h : hdrs) KT_EXPECT_TRUE(t, h >= lo + sizeof(*copy) && h < hi);
  KT_EXPECT_TRUE(t, !memcmp(copy->srcrt, rh, 24) && copy->refcount == 1);
  // Removing the only header leaves nothing.
  KT_EXPECT_TRUE(t, txoptions_rebuild(sk, a, IPV6_HOPOPTS, nullptr) == nullptr);
  struct ipv6_tx_options *blocks[] = {a, b, c, d, copy};
  for (auto *blk : blocks) ipv6_tx_options_release(sk, blk);
  sock_release(sock);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_options),
    KTEST_CASE(t_option_blocks),
};

} // namespace

KTEST_SUITE(ipv6_exthdrs, cases);
