// UDP checksums over IPv6 and driver-sent ICMPv6 errors: the receive-side
// coverage and verification rules of UDP and UDP-Lite, the three ways a
// sent datagram's checksum is filled, and the source an error quotes for a
// translated packet.
#include "../../core/tests/dev_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/net_namespace.h"
#include "net/netfilter.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "net/ipv6.h"
#include "net/nf_conntrack.h"
#include "net/skbuff.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

const u8 SRC[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 DST[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

u8 *udp_of(struct skbuff *skb) { return skb_transport_header(skb); }
void put16(u8 *p, u16 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}

// An IPv6 datagram of protocol `proto` with an 8-byte UDP header and
// `payload` bytes; the data starts at the UDP header.  The length field is
// `lenfield` (UDP-Lite: the coverage), the checksum is right over
// `cov` bytes (0: the whole datagram) unless `bad`, or zero when `zero`.
struct skbuff *datagram(u8 proto, unsigned int payload, u16 lenfield, unsigned int cov, bool bad, bool zero) {
  struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
  skb_reserve(skb, 16);
  skb_reset_network_header(skb);
  u8 *h = skb_put_zero(skb, 40);
  unsigned int ulen = 8 + payload;
  h[0] = 0x60;
  put16(h + 4, (u16)ulen);
  h[6] = proto;
  h[7] = 64;
  memcpy(h + 8, SRC, 16);
  memcpy(h + 24, DST, 16);
  u8 *u = skb_put_zero(skb, ulen);
  put16(u, 1000);
  put16(u + 2, 2000);
  put16(u + 4, lenfield);
  for (unsigned int i = 0; i < payload; i++) u[8 + i] = (u8)(i * 7 + 3);
  __sum16 sum = csum_ipv6_magic(SRC, DST, ulen, proto, csum_partial(u, (int)(cov ? cov : ulen), 0));
  if (!sum) sum = (__sum16)0xffff;
  if (bad) sum = (__sum16)(sum ^ 0x0100);
  if (zero) sum = 0;
  memcpy(u + 6, &sum, 2);
  skb_set_transport_header(skb, 40);
  skb_pull(skb, 40);
  return skb;
}

__wsum pseudo(unsigned int len, u8 proto) {
  return csum_unfold((__sum16)~csum_ipv6_magic(SRC, DST, len, proto, 0));
}

void t_csum_init(struct ktest *t) {
  constexpr u8 NONE = CHECKSUM_NONE, CPL = CHECKSUM_COMPLETE, OK = CHECKSUM_UNNECESSARY;
  enum Dev { NO_SUM, DEVICE_RIGHT, DEVICE_WRONG, SOFT_WRONG };
  struct {
    const char *what;
    u8 proto;
    unsigned int payload;
    u16 lenfield;  // 0xffff: the datagram's length
    unsigned int cov;
    bool bad, zero;
    u8 summed;
    Dev dev;
    int want;
    u8 want_summed;
    bool want_verified, want_partial, want_pseudo;
  } cases[] = {
      {"lite zero sum", 136, 12, 0, 0, false, true, NONE, NO_SUM, 1, NONE, false, false, false},
      {"udp zero sum", 17, 12, 0xffff, 0, false, true, NONE, NO_SUM, 0, NONE, true, false, false},
      {"lite coverage 7", 136, 12, 7, 0, false, false, NONE, NO_SUM, 1, NONE, false, false, false},
      {"lite coverage past the end", 136, 12, 21, 0, false, false, NONE, NO_SUM, 1, NONE, false, false, false},
      {"lite partial", 136, 12, 8, 8, false, false, CPL, DEVICE_RIGHT, 0, NONE, false, true, true},
      {"lite full by 0", 136, 12, 0, 0, false, false, NONE, NO_SUM, 0, CPL, true, false, false},
      {"lite full by length", 136, 12, 20, 0, false, false, NONE, NO_SUM, 0, CPL, true, false, false},
      {"udp short good", 17, 12, 0xffff, 0, false, false, NONE, NO_SUM, 0, CPL, true, false, false},
      {"udp short bad", 17, 12, 0xffff, 0, true, false, NONE, NO_SUM, 1, CPL, false, false, false},
      {"udp long bad: later", 17, 100, 0xffff, 0, true, false, NONE, NO_SUM, 0, NONE, false, false, true},
      {"udp device sum right", 17, 100, 0xffff, 0, false, false, CPL, DEVICE_RIGHT, 0, CPL, true, false, false},
      {"udp device sum wrong: dropped", 17, 100, 0xffff, 0, false, false, CPL, DEVICE_WRONG, 0, NONE, false,
       false, true},
      {"udp software sum wrong", 17, 100, 0xffff, 0, false, false, CPL, SOFT_WRONG, 1, CPL, false, false, true},
      {"udp already verified", 17, 12, 0xffff, 0, true, false, OK, NO_SUM, 0, OK, false, false, false},
  };
  for (auto &c : cases) {
    u16 lenfield = c.lenfield == 0xffff ? (u16)(8 + c.payload) : c.lenfield;
    struct skbuff *skb = datagram(c.proto, c.payload, lenfield, c.cov, c.bad, c.zero);
    skb->ip_summed = c.summed;
    __wsum data = csum_partial(skb->data, (int)skb->len, 0);
    if (c.dev == DEVICE_RIGHT) skb->csum = data;
    if (c.dev == DEVICE_WRONG || c.dev == SOFT_WRONG) skb->csum = csum_add(data, 0x1234);
    if (c.dev == SOFT_WRONG) skb->csum_complete_sw = 1;
    int got = udp6_csum_init(skb, (struct udp_header *)udp_of(skb), c.proto);
    const struct udp6_rx_cb *cb = (const struct udp6_rx_cb *)skb->control_block;
    if (got != c.want) KT_FAIL(t, "%s: %d, want %d", c.what, got, c.want);
    if (got == 0) {
      if (skb->ip_summed != c.want_summed) KT_FAIL(t, "%s: summed %u, want %u", c.what, skb->ip_summed, c.want_summed);
      if ((bool)skb->csum_verified != c.want_verified) KT_FAIL(t, "%s: verified %u", c.what, skb->csum_verified);
      if ((bool)cb->partial_coverage != c.want_partial) KT_FAIL(t, "%s: partial %u", c.what, cb->partial_coverage);
      u16 want_cov = c.want_partial ? lenfield : (u16)skb->len;
      if (cb->csum_coverage != want_cov) KT_FAIL(t, "%s: coverage %u, want %u", c.what, cb->csum_coverage, want_cov);
      if (c.want_pseudo && skb->csum != pseudo(skb->len, c.proto)) KT_FAIL(t, "%s: no pseudo-header sum", c.what);
    }
    kfree_skb(skb);
  }
}

// The datagram's checksum as a receiver checks it: 0 when right.
__sum16 receiver_check(struct skbuff *skb) {
  return csum_ipv6_magic(SRC, DST, skb->len, 17, csum_partial(skb->data, (int)skb->len, 0));
}

// Completes the pending checksum as a device does.
void device_complete(struct skbuff *skb) {
  int start = skb_checksum_start_offset(skb);
  u8 *field = skb->data + start + skb->csum_field_off;
  __sum16 sum = csum_fold(csum_partial(skb->data + start, (int)skb->len - start, 0));
  memcpy(field, &sum, 2);
  skb->ip_summed = CHECKSUM_NONE;
}

__sum16 field_of(struct skbuff *skb) {
  __sum16 v;
  memcpy(&v, udp_of(skb) + 6, 2);
  return v;
}

void t_set_csum(struct ktest *t) {
  const struct in6_addr *s = (const struct in6_addr *)SRC, *d = (const struct in6_addr *)DST;
  constexpr unsigned int LEN = 40;
  __sum16 folded_pseudo = (__sum16)~csum_ipv6_magic(SRC, DST, LEN, 17, 0);

  // No checksum wanted.
  struct skbuff *skb = datagram(17, LEN - 8, LEN, 0, false, false);
  udp6_set_csum(true, skb, s, d, LEN);
  KT_EXPECT_EQ(t, field_of(skb), 0);
  kfree_skb(skb);

  // Segmentation offload: the segments complete it; the field holds the pseudo-header.
  skb = datagram(17, LEN - 8, LEN, 0, false, true);
  skb_shinfo(skb)->gso_size = 16;
  udp6_set_csum(false, skb, s, d, LEN);
  KT_EXPECT_EQ(t, field_of(skb), folded_pseudo);
  skb_shinfo(skb)->gso_size = 0;
  kfree_skb(skb);

  // Left to the device: it completes from the UDP header on.
  skb = datagram(17, LEN - 8, LEN, 0, false, true);
  udp6_set_csum(false, skb, s, d, LEN);
  KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
  KT_EXPECT_EQ(t, skb_checksum_start_offset(skb), 0);
  KT_EXPECT_EQ(t, skb->csum_field_off, 6);
  KT_EXPECT_EQ(t, field_of(skb), folded_pseudo);
  device_complete(skb);
  KT_EXPECT_EQ(t, receiver_check(skb), 0);
  kfree_skb(skb);

  // An inner checksum is still pending (a tunnelled datagram): the outer
  // one is computed now and checks once the device has done the inner.
  // Even and odd inner starts, and a payload word that makes the sum 0.
  struct {
    int inner;     // from the UDP header
    bool mangle;   // choose bytes 8..9 so the computed field would be 0
  } cases[] = {{16, false}, {13, false}, {16, true}};
  for (auto &c : cases) {
    skb = datagram(17, LEN - 8, LEN, 0, false, true);
    u8 *u = udp_of(skb);
    put16(u + 8, 0);
    const __sum16 inner_pseudo = (__sum16)0x5a5a;
    memcpy(u + c.inner + 2, &inner_pseudo, 2);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_begin_off = (u16)(u + c.inner - skb->head);
    skb->csum_field_off = 2;
    if (c.mangle) {
      udp6_set_csum(false, skb, s, d, LEN);
      __sum16 r = field_of(skb);
      memcpy(u + 8, &r, 2);
    }
    udp6_set_csum(false, skb, s, d, LEN);
    if (c.mangle && field_of(skb) != 0xffff) KT_FAIL(t, "inner %d: zero sum sent as %#x", c.inner, field_of(skb));
    KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
    device_complete(skb);
    if (receiver_check(skb) != 0) KT_FAIL(t, "inner %d: outer checksum wrong after completion", c.inner);
    kfree_skb(skb);
  }
}

// The destination of the last ICMPv6 message seen at post-routing.
u8 error_dst[16];
int errors_seen;
unsigned int record_error(void *, struct skbuff *skb, const struct nf_hook_state *) {
  u8 h[40];
  if (!skb_copy_bits(skb, skb_network_offset(skb), h, 40) && h[6] == 58) {
    memcpy(error_dst, h + 24, 16);
    errors_seen++;
  }
  return NF_ACCEPT;
}

// Sends a driver error about `skb` (received on dev) and returns whether
// the error went to (and so quoted as its source) `want`.
bool error_quotes(struct skbuff *skb, struct net_device *dev, const u8 *want) {
  skb->dev = dev;
  skb->pkttype = PACKET_HOST;
  errors_seen = 0;
  icmpv6_ndo_send(skb, 1, 4, 0);
  return errors_seen == 1 && !memcmp(error_dst, want, 16);
}

void t_ndo_send(struct ktest *t) {
  alignas(8) static struct nf_conntrack ct;
  const u8 orig[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  // A device that owns the datagrams' destination and reaches both sources.
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, dev_test::tst_open(dev), 0);
  struct in6_addr own, other;
  memcpy(&own, DST, 16);
  memcpy(&other, orig, 16);
  other.s6_addr[15] = 2;
  KT_ASSERT_EQ(t, ip6_dev_fixture::add_addr(dev, own), 0);
  KT_ASSERT_EQ(t, ip6_dev_fixture::add_addr(dev, other), 0);
  struct nf_hook_ops ops = {};
  ops.hook = record_error;
  ops.pf = NFPROTO_IPV6;
  ops.hooknum = NF_INET_POST_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  struct {
    const char *what;
    bool tracked, translated, shared;
    const u8 *quoted;
  } cases[] = {
      {"untracked", false, false, false, SRC},
      {"tracked, not translated", true, false, false, SRC},
      {"translated", true, true, false, orig},
      {"translated, shared", true, true, true, orig},
  };
  for (auto &c : cases) {
    atomic_set(&ct.use, 1);
    ct.status = c.translated ? IPS_SRC_NAT : 0;
    memcpy(&ct.orig_src, orig, 16);
    struct skbuff *skb = datagram(17, 12, 20, 0, false, false);
    if (c.tracked) skb->conntrack = (unsigned long)&ct;
    if (c.shared) skb_get(skb);
    if (!error_quotes(skb, dev, c.quoted)) KT_FAIL(t, "%s: the error did not quote its sender", c.what);
    // The packet itself keeps its translated source.
    if (memcmp(skb_network_header(skb) + 8, SRC, 16)) KT_FAIL(t, "%s: source not restored", c.what);
    if (c.shared) {
      KT_EXPECT_EQ(t, refcount_read(&skb->refs), 2u);
      kfree_skb(skb);
    }
    skb->conntrack = 0;
    kfree_skb(skb);
  }
  nf_unregister_net_hooks(&init_net, &ops, 1);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_csum_init),
    KTEST_CASE(t_set_csum),
    KTEST_CASE(t_ndo_send),
};

} // namespace

KTEST_SUITE(ip6_checksum, cases);
