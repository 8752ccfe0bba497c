// IPv6 fragment reassembly through a test device's input: an atomic
// fragment, an echo request in two fragments answered as one, a duplicate
// that leaves the queue alive, an overlap and two different last fragments
// that kill it, the fragments' ECN codepoints, the Parameter Problems for bad lengths and truncated first
// fragments, the time-outs with and without the first fragment, and the
// device the queueing counts go to.
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/inet_frag.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/reassembly.h"
#include "net/skbuff.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/timer.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;
using ip6_dev_fixture::receive;
using ip6_dev_fixture::up_device;

struct answer {
  u8 type, code;
  u32 info;
  unsigned int len;
  bool csum_ok;
  u8 body[64];
};
struct answer_log {
  int count;
  answer last;
} answers;

unsigned int record_answer(void *, struct skbuff *skb, const struct nf_hook_state *) {
  u8 h[48];
  int off = skb_network_offset(skb);
  // Errors and echo replies only: the device's own solicitations and reports do not count.
  if (skb_copy_bits(skb, off, h, 48) || h[6] != 58 || (h[40] >= 128 && h[40] != 129)) return NF_ACCEPT;
  answers.count++;
  answer &a = answers.last;
  a = {};
  a.type = h[40];
  a.code = h[41];
  a.info = (u32)h[44] << 24 | (u32)h[45] << 16 | (u32)h[46] << 8 | h[47];
  a.len = skb->len - (unsigned int)off - 40;
  skb_copy_bits(skb, off + 40, a.body, a.len < 64 ? (int)a.len : 64);
  __wsum sum = skb_checksum(skb, off + 40, (int)a.len, 0);
  a.csum_ok = csum_ipv6_magic(h + 8, h + 24, a.len, 58, sum) == 0;
  return NF_ACCEPT;
}

u64 stat(unsigned int field) { return ip6_stats_read(&init_net, field); }

struct datagram {
  struct in6_addr src, dst;
  u8 nexthdr;
  u32 id;
  u8 data[96];  // the payload after the fragment header, as a whole
  unsigned int len;
};

// One fragment of d: bytes [offset, offset + len) of its payload.
struct skbuff *fragment(struct net_device *dev, const datagram &d, unsigned int offset, unsigned int len, bool more,
                        int payload_field = -1) {
  struct skbuff *skb = dev_test::tst_frame(dev, 0x86dd, 48 + len);
  if (!skb) return nullptr;
  skb_reset_network_header(skb);
  u8 *h = skb->data;
  memset(h, 0, 48);
  h[0] = 0x60;
  unsigned int plen = payload_field >= 0 ? (unsigned int)payload_field : 8 + len;
  h[4] = (u8)(plen >> 8);
  h[5] = (u8)plen;
  h[6] = NEXTHDR_FRAGMENT;
  h[7] = 64;
  memcpy(h + 8, &d.src, 16);
  memcpy(h + 24, &d.dst, 16);
  h[40] = d.nexthdr;
  u16 fo = (u16)((offset & 0xfff8) | (more ? 1 : 0));
  h[42] = (u8)(fo >> 8);
  h[43] = (u8)fo;
  u32 id = __builtin_bswap32(d.id);
  memcpy(h + 44, &id, 4);
  memcpy(h + 48, d.data + offset, len);
  skb->pkttype = PACKET_HOST;
  return skb;
}

// An echo request of 48 bytes (identifier 0x4242, sequence 1, 40 data bytes).
datagram echo(const struct in6_addr &src, const struct in6_addr &dst, u32 id) {
  datagram d = {};
  d.src = src;
  d.dst = dst;
  d.nexthdr = NEXTHDR_ICMP;
  d.id = id;
  d.len = 48;
  d.data[0] = 128;
  d.data[4] = 0x42;
  d.data[5] = 0x42;
  d.data[7] = 1;
  for (unsigned int i = 8; i < d.len; i++) d.data[i] = (u8)(i * 5 + 1);
  __sum16 sum = csum_ipv6_magic(src.s6_addr, dst.s6_addr, d.len, 58, csum_partial(d.data, (int)d.len, 0));
  memcpy(d.data + 2, &sum, 2);
  return d;
}

u16 next_peer = 0x200;
struct in6_addr fresh_peer() { return a6(0x2001, 0xdb8, 0, 0, next_peer++); }

bool is_echo_reply(const datagram &d) {
  const answer &a = answers.last;
  return answers.count == 1 && a.type == 129 && a.len == d.len && a.csum_ok && !memcmp(a.body + 4, d.data + 4, 44);
}

struct fixture {
  struct in6_addr self;
  struct net_device *dev;
  struct nf_hook_ops ops;
};

bool setup(struct fixture *f) {
  f->self = a6(0x2001, 0xdb8, 0, 0, 1);
  f->dev = up_device(f->self);
  if (!f->dev) return false;
  f->ops = {};
  f->ops.hook = record_answer;
  f->ops.pf = NFPROTO_IPV6;
  f->ops.hooknum = NF_INET_POST_ROUTING;
  return nf_register_net_hooks(&init_net, &f->ops, 1) == 0;
}
void teardown(struct fixture *f) {
  nf_unregister_net_hooks(&init_net, &f->ops, 1);
  dev_test::tst_destroy(f->dev);
}

void t_reassembly(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, setup(&f));
  // An atomic fragment goes on at once and counts as reassembled.
  datagram d = echo(fresh_peer(), f.self, 1);
  u64 oks = stat(IP6_MIB_REASMOKS), reqds = stat(IP6_MIB_REASMREQDS);
  answers = {};
  receive(f.dev, fragment(f.dev, d, 0, d.len, false));
  KT_EXPECT_TRUE(t, is_echo_reply(d));
  KT_EXPECT_EQ(t, stat(IP6_MIB_REASMOKS), oks + 1);
  KT_EXPECT_EQ(t, stat(IP6_MIB_REASMREQDS), reqds + 1);

  // Two fragments, in either order, make one answered request.
  for (int reverse = 0; reverse < 2; reverse++) {
    d = echo(fresh_peer(), f.self, 10 + (u32)reverse);
    answers = {};
    oks = stat(IP6_MIB_REASMOKS);
    if (!reverse) {
      receive(f.dev, fragment(f.dev, d, 0, 24, true));
      KT_EXPECT_EQ(t, answers.count, 0);
      receive(f.dev, fragment(f.dev, d, 24, 24, false));
    } else {
      receive(f.dev, fragment(f.dev, d, 24, 24, false));
      receive(f.dev, fragment(f.dev, d, 0, 24, true));
    }
    KT_EXPECT_TRUE(t, is_echo_reply(d));
    KT_EXPECT_EQ(t, stat(IP6_MIB_REASMOKS), oks + 1);
  }

  // An exact duplicate is dropped; the queue lives on and completes.
  d = echo(fresh_peer(), f.self, 20);
  answers = {};
  receive(f.dev, fragment(f.dev, d, 0, 24, true));
  receive(f.dev, fragment(f.dev, d, 0, 24, true));
  receive(f.dev, fragment(f.dev, d, 24, 24, false));
  KT_EXPECT_TRUE(t, is_echo_reply(d));

  // An overlap kills the queue: the rest never completes it.
  d = echo(fresh_peer(), f.self, 30);
  answers = {};
  u64 fails = stat(IP6_MIB_REASMFAILS), overlaps = stat(IP6_MIB_REASM_OVERLAPS);
  receive(f.dev, fragment(f.dev, d, 0, 24, true));
  receive(f.dev, fragment(f.dev, d, 16, 16, true));
  KT_EXPECT_EQ(t, stat(IP6_MIB_REASMFAILS), fails + 1);
  KT_EXPECT_EQ(t, stat(IP6_MIB_REASM_OVERLAPS), overlaps + 1);
  receive(f.dev, fragment(f.dev, d, 24, 24, false));
  KT_EXPECT_EQ(t, answers.count, 0);

  // Two last fragments with different ends kill the queue too.
  d = echo(fresh_peer(), f.self, 40);
  answers = {};
  fails = stat(IP6_MIB_REASMFAILS);
  receive(f.dev, fragment(f.dev, d, 24, 24, false));
  receive(f.dev, fragment(f.dev, d, 24, 16, false));
  KT_EXPECT_EQ(t, stat(IP6_MIB_REASMFAILS), fails + 1);
  receive(f.dev, fragment(f.dev, d, 0, 24, true));
  KT_EXPECT_EQ(t, answers.count, 0);

  // The fragments' ECN codepoints: not-ECT beside ECT or CE fails the datagram; CE beside ECT does not.
  struct {
    u8 first, second;
    bool whole;
  } ecn_rows[] = {{0, 2, false}, {3, 0, false}, {3, 2, true}, {1, 2, true}, {0, 0, true}};
  for (auto &r : ecn_rows) {
    d = echo(fresh_peer(), f.self, 60);
    answers = {};
    fails = stat(IP6_MIB_REASMFAILS);
    struct skbuff *a = fragment(f.dev, d, 0, 24, true), *b = fragment(f.dev, d, 24, 24, false);
    KT_ASSERT_TRUE(t, a && b);
    a->data[1] = (u8)(r.first << 4);
    b->data[1] = (u8)(r.second << 4);
    receive(f.dev, a);
    receive(f.dev, b);
    KT_EXPECT_EQ(t, is_echo_reply(d), r.whole);
    KT_EXPECT_EQ(t, stat(IP6_MIB_REASMFAILS), fails + (r.whole ? 0 : 1));
  }
  teardown(&f);
}

void t_bad_fragments(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, setup(&f));
  struct {
    const char *what;
    unsigned int offset, len;
    bool more;
    u8 nexthdr;
    u8 code;
    u32 pointer;
  } cases[] = {
      {"a middle fragment not a multiple of 8", 8, 20, true, NEXTHDR_ICMP, 0, 4},
      {"a fragment ending past 65535", 65528, 16, false, NEXTHDR_ICMP, 0, 42},
      {"a first fragment with part of a TCP header", 0, 8, true, NEXTHDR_TCP, 3, 0},
  };
  for (auto &c : cases) {
    datagram d = echo(fresh_peer(), f.self, 50);
    d.nexthdr = c.nexthdr;
    answers = {};
    u64 hdr_errors = stat(IP6_MIB_INHDRERRORS);
    struct skbuff *skb = c.offset > 64 ? fragment(f.dev, d, 0, c.len, c.more) : fragment(f.dev, d, c.offset, c.len,
                                                                                           c.more);
    if (c.offset > 64) {
      // Offset field only: the data is irrelevant.
      u16 fo = (u16)((c.offset & 0xfff8) | (c.more ? 1 : 0));
      skb->data[42] = (u8)(fo >> 8);
      skb->data[43] = (u8)fo;
    }
    receive(f.dev, skb);
    if (answers.count != 1 || answers.last.type != 4 || answers.last.code != c.code ||
        answers.last.info != c.pointer)
      KT_FAIL(t, "%s: %d answers, %u/%u at %u", c.what, answers.count, answers.last.type, answers.last.code,
              answers.last.info);
    KT_EXPECT_EQ(t, stat(IP6_MIB_INHDRERRORS), hdr_errors + 1);
  }
  teardown(&f);
}

// Waits (generously) until the counter moves past before.
bool wait_for(unsigned int field, u64 before) {
  for (int i = 0; i < 2000 && stat(field) == before; i++) msleep(5);
  return stat(field) != before;
}

void t_timeouts(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, setup(&f));
  struct fqdir *fqdir = ipv6_fqdir(&init_net);
  KT_ASSERT_TRUE(t, fqdir != nullptr);
  int saved = fqdir->timeout;
  fqdir->timeout = 2;
  // Without its first fragment a queue dies quietly.
  datagram d = echo(fresh_peer(), f.self, 60);
  answers = {};
  u64 timeouts = stat(IP6_MIB_REASMTIMEOUT);
  receive(f.dev, fragment(f.dev, d, 24, 24, false));
  KT_EXPECT_TRUE(t, wait_for(IP6_MIB_REASMTIMEOUT, timeouts));
  dev_test::tst_drain();
  KT_EXPECT_EQ(t, answers.count, 0);
  // With it, the sender hears "fragment reassembly time exceeded" quoting it.
  d = echo(fresh_peer(), f.self, 61);
  answers = {};
  timeouts = stat(IP6_MIB_REASMTIMEOUT);
  receive(f.dev, fragment(f.dev, d, 0, 24, true));
  KT_EXPECT_TRUE(t, wait_for(IP6_MIB_REASMTIMEOUT, timeouts));
  for (int i = 0; i < 2000 && !answers.count; i++) {
    dev_test::tst_drain();
    msleep(5);
  }
  fqdir->timeout = saved;
  KT_ASSERT_EQ(t, answers.count, 1);
  KT_EXPECT_EQ(t, answers.last.type, 3);
  KT_EXPECT_EQ(t, answers.last.code, 1);
  KT_EXPECT_TRUE(t, answers.last.csum_ok);
  // The quote: the first fragment's IPv6 header, then its fragment header.
  KT_EXPECT_EQ(t, answers.last.body[8] >> 4, 6);
  KT_EXPECT_EQ(t, answers.last.body[8 + 6], (u8)NEXTHDR_FRAGMENT);
  teardown(&f);
}

// A fragment for this host that comes in by another device is counted on
// the IPv6 device of its route (the one holding the address), not on the
// device it came in by.
void t_counted_on_route_device(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, setup(&f));
  struct net_device *other = up_device(a6(0x2001, 0xdb8, 0, 0x77, 1));
  KT_ASSERT_TRUE(t, other != nullptr);
  const u64 *mine = __in6_dev_get(f.dev)->stats.ipv6, *theirs = __in6_dev_get(other)->stats.ipv6;
  u64 reqds = mine[IP6_MIB_REASMREQDS], oks = mine[IP6_MIB_REASMOKS];
  u64 other_reqds = theirs[IP6_MIB_REASMREQDS], other_oks = theirs[IP6_MIB_REASMOKS];
  // An atomic fragment, then the first fragment of a datagram left to time out.
  datagram d = echo(fresh_peer(), f.self, 70);
  receive(other, fragment(other, d, 0, d.len, false));
  d = echo(fresh_peer(), f.self, 71);
  receive(other, fragment(other, d, 0, 24, true));
  dev_test::tst_drain();
  KT_EXPECT_EQ(t, mine[IP6_MIB_REASMREQDS], reqds + 2);
  KT_EXPECT_EQ(t, mine[IP6_MIB_REASMOKS], oks + 1);
  KT_EXPECT_EQ(t, theirs[IP6_MIB_REASMREQDS], other_reqds);
  KT_EXPECT_EQ(t, theirs[IP6_MIB_REASMOKS], other_oks);
  dev_test::tst_destroy(other);
  teardown(&f);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_reassembly),
    KTEST_CASE(t_bad_fragments),
    KTEST_CASE(t_timeouts),
    KTEST_CASE(t_counted_on_route_device),
};

} // namespace

KTEST_SUITE(ipv6_reassembly, cases);
