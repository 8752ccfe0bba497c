// Policy lookup for a flow and the input check of received packets against
// the transforms they went through.
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/netfilter.h"
#include "net/route.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "xfrm_test_util.h"

using namespace xfrm_test;

namespace {

constexpr xfrm_address A = addr4(10, 40, 0, 1), B = addr4(10, 40, 0, 2);

// A UDP/IPv4 packet from A:1000 to B:2000 (or, fragmented, with no ports).
struct skbuff *udp_packet(bool fragment) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  skb_reset_network_header(skb);
  u8 *p = skb_put(skb, 28);
  memset(p, 0, 28);
  ipv4_header *iph = (ipv4_header *)p;
  iph->ver_ihl = 0x45;
  iph->protocol = 17;
  iph->saddr = A.a4;
  iph->daddr = B.a4;
  if (fragment) iph->frag_off = __builtin_bswap16(IP_MF);
  p[20] = 0x03, p[21] = 0xe8;  // source port 1000
  p[22] = 0x07, p[23] = 0xd0;  // destination port 2000
  return skb;
}

// An IPv4 packet from A to B of protocol `proto` carrying `payload`.
struct skbuff *ipv4_packet(u8 proto, const u8 *payload, unsigned int len) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  skb_reset_network_header(skb);
  u8 *p = skb_put(skb, 20 + len);
  memset(p, 0, 20);
  ipv4_header *iph = (ipv4_header *)p;
  iph->ver_ihl = 0x45;
  iph->protocol = proto;
  iph->saddr = A.a4;
  iph->daddr = B.a4;
  memcpy(p + 20, payload, len);
  return skb;
}

xfrm_policy *insert(ktest *t, const xfrm_selector &sel, u32 priority, int dir) {
  xfrm_policy *p = policy4(sel, priority);
  KT_EXPECT_EQ(t, xfrm_policy_insert(dir, p, false), 0);
  xfrm_pol_put(p);
  return p;
}

void lookup_decode(ktest *t) {
  struct skbuff *skb = udp_packet(false);
  KT_ASSERT_TRUE(t, skb != nullptr);
  xfrm_flow fl;
  KT_EXPECT_EQ(t, __xfrm_decode_session(skb, &fl, XFRM_AF_INET, false), 0);
  KT_EXPECT_EQ(t, fl.proto, 17);
  KT_EXPECT_EQ(t, fl.sport, __builtin_bswap16(1000));
  KT_EXPECT_EQ(t, fl.dport, __builtin_bswap16(2000));
  KT_EXPECT_EQ(t, fl.daddr.a4, B.a4);
  KT_EXPECT_EQ(t, __xfrm_decode_session(skb, &fl, XFRM_AF_INET, true), 0);
  KT_EXPECT_EQ(t, fl.daddr.a4, A.a4);
  KT_EXPECT_EQ(t, fl.dport, __builtin_bswap16(1000));
  KT_EXPECT_EQ(t, __xfrm_decode_session(skb, &fl, 7, false), -EAFNOSUPPORT);
  kfree_skb(skb);
  // A fragment matches on addresses and protocol only.
  skb = udp_packet(true);
  KT_EXPECT_EQ(t, __xfrm_decode_session(skb, &fl, XFRM_AF_INET, false), 0);
  KT_EXPECT_EQ(t, fl.sport, 0);
  KT_EXPECT_EQ(t, fl.dport, 0);
  kfree_skb(skb);

  // The upper-layer fields by protocol: ICMP type and code (protocol 58 is
  // ICMPv6 and carries none over IPv4), the SPI of ESP and AH, the CPI of IP
  // compression, the GRE key behind an optional checksum word.
  struct {
    u8 proto;
    u8 payload[12];
    u8 type, code;
    u32 spi, key;  // as the bytes read in order
  } const rows[] = {
      {1, {8, 3}, 8, 3, 0, 0},
      {58, {128, 0}, 0, 0, 0, 0},
      {50, {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1}, 0, 0, 0x11223344, 0},
      {51, {50, 4, 0, 0, 0x55, 0x66, 0x77, 0x88}, 0, 0, 0x55667788, 0},
      {108, {17, 0, 0x12, 0x34}, 0, 0, 0x00001234, 0},
      {47, {0x20, 0, 0x08, 0, 0xa1, 0xa2, 0xa3, 0xa4}, 0, 0, 0, 0xa1a2a3a4},
      {47, {0xa0, 0, 0x08, 0, 0xff, 0xff, 0, 0, 0xb1, 0xb2, 0xb3, 0xb4}, 0, 0, 0, 0xb1b2b3b4},
      {47, {0x00, 0, 0x08, 0, 0xa1, 0xa2, 0xa3, 0xa4}, 0, 0, 0, 0},
  };
  for (const auto &r : rows) {
    skb = ipv4_packet(r.proto, r.payload, sizeof(r.payload));
    KT_ASSERT_TRUE(t, skb != nullptr);
    memset(&fl, 0xee, sizeof(fl));
    KT_EXPECT_EQ(t, __xfrm_decode_session(skb, &fl, XFRM_AF_INET, false), 0);
    bool ok = KT_EXPECT_EQ(t, fl.proto, r.proto);
    ok &= KT_EXPECT_EQ(t, fl.icmp_type, r.type);
    ok &= KT_EXPECT_EQ(t, fl.icmp_code, r.code);
    ok &= KT_EXPECT_EQ(t, fl.spi, __builtin_bswap32(r.spi));
    ok &= KT_EXPECT_EQ(t, fl.gre_key, __builtin_bswap32(r.key));
    ok &= KT_EXPECT_EQ(t, fl.sport, 0);
    if (!ok) ktest_note("protocol %u", r.proto);
    kfree_skb(skb);
  }
}

// IPv6 flows: the walk starts at the next-header byte the receive path
// recorded (the fixed header's when none is) and steps over hop-by-hop,
// routing, destination-options and fragment headers by their own lengths;
// behind a fragment header no upper-layer fields are read.  A recorded byte
// in an extension header names the header behind that one.  Local delivery
// decodes with the data already past all of them.
void lookup_decode_ipv6(ktest *t) {
  struct {
    u8 next;         // the fixed header's next header
    u8 chain[24];    // extension headers, then the upper-layer header
    unsigned int len;
    u16 nhoff;       // as the receive path leaves it
    bool reverse;
    u8 proto, type, code;
    u16 sport, dport;
    unsigned int pulled;  // local delivery: the data at the upper-layer header
  } const rows[] = {
      {17, {0x03, 0xe8, 0x07, 0xd0}, 8, 6, false, 17, 0, 0, 1000, 2000},
      {17, {0x03, 0xe8, 0x07, 0xd0}, 8, 6, true, 17, 0, 0, 2000, 1000},
      // A listener report behind a hop-by-hop header with Router Alert.
      {0, {58, 0, 5, 2, 0, 0, 1, 0, 143, 0}, 16, 40, false, 58, 143, 0, 0, 0},
      // Destination options of 16 bytes, then TCP.
      {60, {6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x50, 0x9c, 0x40}, 24, 40, false, 6, 0, 0, 80, 40000},
      // A first fragment being forwarded: protocol only.
      {44, {17, 0, 0, 1, 0, 0, 0, 9, 0x03, 0xe8, 0x07, 0xd0}, 16, 6, false, 17, 0, 0, 0, 0},
      // An atomic fragment delivered: the recorded byte is its fragment
      // header's, so the datagram is whole and its ports count.
      {44, {17, 0, 0, 0, 0, 0, 0, 9, 0x03, 0xe8, 0x07, 0xd0}, 16, 40, false, 17, 0, 0, 1000, 2000},
      // Hop-by-hop, then destination options recorded at 48, then UDP.
      {0, {60, 0, 1, 4, 0, 0, 0, 0, 17, 0, 1, 4, 0, 0, 0, 0, 0x03, 0xe8, 0x07, 0xd0}, 24, 48, false, 17, 0, 0, 1000, 2000},
      // The same as delivered locally, the headers already passed.
      {60, {6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x50, 0x9c, 0x40}, 24, 40, false, 6, 0, 0, 80, 40000, 56},
      {0, {58, 0, 5, 2, 0, 0, 1, 0, 143, 0}, 16, 40, true, 58, 143, 0, 0, 0, 48},
      {0, {60, 0, 1, 4, 0, 0, 0, 0, 17, 0, 1, 4, 0, 0, 0, 0, 0x03, 0xe8, 0x07, 0xd0}, 24, 48, true, 17, 0, 0, 2000, 1000, 56},
      // No record (a packet the receive path never saw).
      {60, {6, 0, 1, 4, 0, 0, 0, 0, 0x00, 0x50, 0x9c, 0x40}, 16, 0, false, 6, 0, 0, 80, 40000},
      // ICMP (1) has no fields over IPv6; ESP ends the walk.
      {1, {8, 3}, 8, 6, false, 1, 0, 0, 0, 0},
      {50, {0x11, 0x22, 0x33, 0x44}, 8, 6, false, 50, 0, 0, 0, 0},
  };
  const u8 src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const u8 dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  for (const auto &r : rows) {
    struct skbuff *skb = alloc_skb(160, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reserve(skb, 32);
    skb_reset_network_header(skb);
    u8 *p = skb_put(skb, 40 + r.len);
    memset(p, 0, 40 + r.len);
    p[0] = 0x60;
    p[5] = (u8)r.len;
    p[6] = r.next;
    p[7] = 64;
    memcpy(p + 8, src, 16);
    memcpy(p + 24, dst, 16);
    memcpy(p + 40, r.chain, r.len < sizeof(r.chain) ? r.len : sizeof(r.chain));
    ((struct ipv6_skb_cb *)skb->control_block)->nhoff = r.nhoff;
    __skb_pull(skb, r.pulled);
    xfrm_flow fl;
    memset(&fl, 0xee, sizeof(fl));
    KT_EXPECT_EQ(t, __xfrm_decode_session(skb, &fl, XFRM_AF_INET6, r.reverse), 0);
    bool ok = KT_EXPECT_EQ(t, fl.proto, r.proto);
    ok &= KT_EXPECT_EQ(t, memcmp(fl.daddr.bytes, r.reverse ? src : dst, 16), 0);
    ok &= KT_EXPECT_EQ(t, memcmp(fl.saddr.bytes, r.reverse ? dst : src, 16), 0);
    ok &= KT_EXPECT_EQ(t, fl.icmp_type, r.type);
    ok &= KT_EXPECT_EQ(t, fl.icmp_code, r.code);
    ok &= KT_EXPECT_EQ(t, fl.sport, __builtin_bswap16(r.sport));
    ok &= KT_EXPECT_EQ(t, fl.dport, __builtin_bswap16(r.dport));
    ok &= KT_EXPECT_EQ(t, fl.spi, 0u);
    if (!ok) ktest_note("next header %u, %u bytes, reverse %d, pulled %u", r.next, r.len, r.reverse, r.pulled);
    kfree_skb(skb);
  }
}

void lookup_exact_against_prefixed(ktest *t) {
  struct skbuff *skb = udp_packet(false);
  xfrm_flow fl;
  __xfrm_decode_session(skb, &fl, XFRM_AF_INET, false);
  xfrm_policy *exact = insert(t, sel4(B, 32, A, 32), 10, XFRM_POLICY_OUT);
  xfrm_policy *pref = insert(t, sel4(addr4(10, 40, 0, 0), 24, A, 32), 5, XFRM_POLICY_OUT);
  xfrm_policy *f = policy_lookup_by_type(&init_net, 0, &fl, XFRM_AF_INET, XFRM_POLICY_OUT, 0);
  KT_EXPECT_EQ(t, f, pref);
  if (f) xfrm_pol_put(f);
  // Equal priorities: a prefixed policy of position 0 beats the exact one.
  xfrm_policy_flush(&init_net, 0, false);
  exact = insert(t, sel4(B, 32, A, 32), 5, XFRM_POLICY_OUT);
  pref = insert(t, sel4(addr4(10, 40, 0, 0), 24, A, 32), 5, XFRM_POLICY_OUT);
  f = policy_lookup_by_type(&init_net, 0, &fl, XFRM_AF_INET, XFRM_POLICY_OUT, 0);
  KT_EXPECT_EQ(t, f, pref);
  if (f) xfrm_pol_put(f);
  // Another direction, another mark: nothing.
  f = policy_lookup_by_type(&init_net, 0, &fl, XFRM_AF_INET, XFRM_POLICY_IN, 0);
  KT_EXPECT_TRUE(t, f == nullptr);
  fl.dport = __builtin_bswap16(2001);
  exact->selector.dport = __builtin_bswap16(2000);
  exact->selector.dport_mask = 0xffff;
  pref->selector.proto = 6;
  f = policy_lookup_by_type(&init_net, 0, &fl, XFRM_AF_INET, XFRM_POLICY_OUT, 0);
  KT_EXPECT_TRUE(t, f == nullptr);
  xfrm_policy_flush(&init_net, 0, false);
  kfree_skb(skb);
}

int rejects;
int count_reject(xfrm_state *, struct skbuff *, const struct xfrm_flow *) {
  rejects++;
  return 0;
}
const xfrm_type reject_type = {"test-reject", nullptr, IPPROTO_ESP_XFRM, 0, nullptr, nullptr, nullptr,
                               nullptr, count_reject, nullptr};

xfrm_state *tunnel_state(u8 mode, u32 reqid) {
  xfrm_state *x = xfrm_state_alloc(&init_net);
  x->id.proto = IPPROTO_ESP_XFRM;
  x->props.mode = mode;
  x->props.family = XFRM_AF_INET;
  x->props.reqid = reqid;
  x->type = &reject_type;
  return x;
}

void drop_state(xfrm_state *x) {
  x->type = nullptr;
  x->km.kind = XFRM_STATE_DEAD;
  xfrm_state_put(x);
}

void add_to_path(struct skbuff *skb, xfrm_state *x) {
  bool fresh = skb_ext_find(skb, SKB_EXT_SEC_PATH) == nullptr;
  secpath *sp = (secpath *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
  if (fresh) sp->len = sp->olen = 0;  // a new record is not cleared
  xfrm_state_hold(x);
  sp->xvec[sp->len++] = x;
}

void check_input(ktest *t) {
  xfrm_state *tun = tunnel_state(XFRM_MODE_TUNNEL, 1);
  rejects = 0;
  // No policy: a packet in the clear passes, one that came out of a tunnel
  // does not, and the tunnel state's reject hook hears of it.
  struct skbuff *skb = udp_packet(false);
  KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, XFRM_AF_INET), 1);
  add_to_path(skb, tun);
  KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, XFRM_AF_INET), 0);
  KT_EXPECT_EQ(t, rejects, 1);

  // A policy whose only template is optional and in transport mode accepts
  // an empty security path.
  struct skbuff *clear = udp_packet(false);
  xfrm_policy *p = insert(t, sel4(B, 32, A, 32), 1, XFRM_POLICY_IN);
  p->template_count = 1;
  p->templates[0].id.proto = IPPROTO_ESP_XFRM;
  p->templates[0].mode = XFRM_MODE_TRANSPORT;
  p->templates[0].optional = 1;
  p->templates[0].any_algorithm = 1;
  KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, clear, XFRM_AF_INET), 1);
  // Made mandatory, the empty path is refused ...
  p->templates[0].optional = 0;
  KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, clear, XFRM_AF_INET), 0);
  // ... and a tunnel template accepts the tunnel state's packet.
  p->templates[0].mode = XFRM_MODE_TUNNEL;
  KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, XFRM_AF_INET), 1);
  // Without "any algorithm" the state's authentication algorithm must have
  // its bit in the template's bitmap; numbers from 32 up have none.
  struct {
    u8 alg;
    u32 bitmap;
    int want;
  } const algs[] = {{1, 1u << 1, 1}, {2, 1u << 1, 0}, {33, 1u << 1, 0}, {251, 1u << 27, 0}};
  p->templates[0].any_algorithm = 0;
  for (const auto &a : algs) {
    tun->props.auth_alg_id = a.alg;
    p->templates[0].auth_algorithms = a.bitmap;
    if (!KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, XFRM_AF_INET), a.want))
      ktest_note("algorithm %u", a.alg);
  }
  p->templates[0].any_algorithm = 1;
  // A template asking for another request id refuses it at that state.
  p->templates[0].reqid = 2;
  rejects = 0;
  KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, XFRM_AF_INET), 0);
  KT_EXPECT_EQ(t, rejects, 1);
  // A blocking policy refuses without a reject call.
  p->action = XFRM_POLICY_BLOCK;
  rejects = 0;
  KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, clear, XFRM_AF_INET), 0);
  KT_EXPECT_EQ(t, rejects, 0);
  xfrm_policy_flush(&init_net, 0, false);

  // The default for a direction without policies can block.
  struct ipsec_namespace_state *ns = ipsec_net(&init_net);
  ns->default_policy[XFRM_POLICY_FWD] = XFRM_POLICY_BLOCK;
  KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_FWD, clear, XFRM_AF_INET), 0);
  ns->default_policy[XFRM_POLICY_FWD] = 2;
  KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_FWD, clear, XFRM_AF_INET), 1);
  kfree_skb(clear);
  kfree_skb(skb);
  drop_state(tun);
  xfrm_flush_gc();
}

// A NAT module's decode hook gives the input check the flow from before
// translation: a packet whose source was translated from A meets A's policy.
constexpr xfrm_address C = addr4(10, 40, 0, 3);
void untranslate_source(struct skbuff *, struct xfrm_flow *fl, u16) { fl->saddr = A; }
const struct nf_nat_hook_ops test_nat = {untranslate_source};

void check_input_nat(ktest *t) {
  insert(t, sel4(B, 32, A, 32), 1, XFRM_POLICY_IN)->action = XFRM_POLICY_BLOCK;
  struct skbuff *skb = udp_packet(false);
  KT_ASSERT_TRUE(t, skb != nullptr);
  ip_hdr(skb)->saddr = C.a4;
  KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, XFRM_AF_INET), 1);
  WRITE_ONCE(nf_nat_hook, &test_nat);
  KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, XFRM_AF_INET), 0);
  WRITE_ONCE(nf_nat_hook, nullptr);
  kfree_skb(skb);
  xfrm_policy_flush(&init_net, 0, false);
}

const ktest_case xfrm_lookup_cases[] = {
    KTEST_CASE(lookup_decode),
    KTEST_CASE(lookup_decode_ipv6),
    KTEST_CASE(lookup_exact_against_prefixed),
    KTEST_CASE(check_input),
    KTEST_CASE(check_input_nat),
};

}  // namespace

KTEST_SUITE(xfrm_lookup, xfrm_lookup_cases);
