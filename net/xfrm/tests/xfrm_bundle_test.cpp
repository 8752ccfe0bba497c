// Bundles and the hold queue: output lookups for flows with and without
// policies, the entries built from templates, their validity, and packets
// parked while states are missing and sent once the states come; then the
// packet path through a null transform, out and back in, by mode; and
// packets the GRO layer held resuming.
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/route.h"
#include "net/packet_type.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "net/xfrm.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "xfrm_test_util.h"
#include "../../ipv4/tests/ipv4_fixture.h"

using namespace xfrm_test;

namespace {

constexpr xfrm_address A = addr4(10, 1, 1, 1), B = addr4(10, 1, 1, 2);

// The family's output: counts what bundles send and frees it.
int sent;
int count_output(struct net_namespace *, struct sock *, struct skbuff *skb) {
  __atomic_add_fetch(&sent, 1, __ATOMIC_SEQ_CST);
  kfree_skb(skb);
  return 0;
}

xfrm_state_family_ops test_ops4 = {XFRM_AF_INET, 4, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, count_output, nullptr, nullptr};

struct fixture {
  struct net_device *dev;  // up, with A/24
  struct ipv4_route *rt;
  xfrm_flow fl;
};

// The route of the flow (inserting a policy makes earlier routes stale).
int route_lookup(fixture *f) {
  struct ipv4_flow_key k = {};
  k.destination = B.a4;
  k.source = A.a4;
  k.protocol = 17;
  f->rt = ip_route_output_key_hash(&init_net, &k, nullptr);
  return IS_ERR(f->rt) ? (int)PTR_ERR(f->rt) : 0;
}

bool setup(ktest *t, fixture *f, bool own_output = true);
void teardown(fixture *f, bool own_output = true);

bool setup(ktest *t, fixture *f, bool own_output) {
  sent = 0;
  f->dev = ipv4_test::device_with_address();
  KT_EXPECT_TRUE(t, f->dev != nullptr);
  if (!f->dev) return false;
  // Bundles send through the test's IPv4 output instead of the system's.
  if (own_output) {
    KT_EXPECT_EQ(t, xfrm_state_unregister_afinfo(&xfrm_ipv4_state_ops), 0);
    KT_EXPECT_EQ(t, xfrm_state_register_afinfo(&test_ops4), 0);
  }
  if (route_lookup(f)) {
    KT_EXPECT_EQ(t, PTR_ERR(f->rt), 0);
    if (own_output) {
      xfrm_state_unregister_afinfo(&test_ops4);
      xfrm_state_register_afinfo(&xfrm_ipv4_state_ops);
    }
    dev_test::tst_destroy(f->dev);
    return false;
  }
  memset(&f->fl, 0, sizeof(f->fl));
  f->fl.family = XFRM_AF_INET;
  f->fl.proto = 17;
  f->fl.daddr = B;
  f->fl.saddr = A;
  f->fl.oif = f->rt->dst.dev->ifindex;
  f->fl.sport = __builtin_bswap16(1000);
  f->fl.dport = __builtin_bswap16(2000);
  return true;
}

void teardown(fixture *f, bool own_output) {
  ip_rt_put(f->rt);
  xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
  xfrm_state_flush(&init_net, 0, false, true);
  xfrm_flush_gc();
  ipsec_net(&init_net)->sysctl_larval_drop = 1;
  ipsec_net(&init_net)->default_policy[XFRM_POLICY_OUT] = 2;
  rcu_barrier();
  if (own_output) {
    xfrm_state_unregister_afinfo(&test_ops4);
    xfrm_state_register_afinfo(&xfrm_ipv4_state_ops);
  }
  dev_test::tst_destroy(f->dev);
}

xfrm_template tmpl(u8 mode, u32 reqid) {
  xfrm_template tm;
  memset(&tm, 0, sizeof(tm));
  tm.id.proto = IPPROTO_ESP_XFRM;
  tm.outer_family = XFRM_AF_INET;
  tm.reqid = reqid;
  tm.mode = mode;
  tm.any_algorithm = 1;
  tm.id.daddr = B;
  return tm;
}

xfrm_policy *out_policy(ktest *t, u8 action, int ntmpl, const xfrm_template *tmpls, u8 flags = 0) {
  xfrm_policy *p = policy4(sel4(B, 32, A, 32), 1);
  p->action = action;
  p->flags = flags;
  p->template_count = (u8)ntmpl;
  for (int i = 0; i < ntmpl; i++) p->templates[i] = tmpls[i];
  KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p, false), 0);
  xfrm_pol_put(p);
  return p;
}

xfrm_state *add_state(ktest *t, u8 mode, u32 reqid, u32 spi, int header_len) {
  xfrm_state *x = xfrm_state_alloc(&init_net);
  x->id.daddr = B;
  x->id.spi = __builtin_bswap32(spi);
  x->id.proto = IPPROTO_ESP_XFRM;
  x->props.saddr = A;
  x->props.family = XFRM_AF_INET;
  x->props.reqid = reqid;
  x->props.mode = mode;
  x->props.header_len = header_len;
  x->props.trailer_len = 4;
  x->selector = sel4(B, 32, A, 32);
  x->inner_mode = {mode, XFRM_AF_INET, (u8)(mode == XFRM_MODE_TUNNEL ? XFRM_MODE_FLAG_TUNNEL : 0)};
  x->outer_mode = x->inner_mode;
  x->km.kind = XFRM_STATE_VALID;
  KT_EXPECT_EQ(t, xfrm_state_add(x), 0);
  return x;
}

// A valid ESP state from A to B set up by xfrm_init_state, `extra_header` bytes added to its header room.
xfrm_state *initialised_state(ktest *t, u8 mode, u32 reqid, u32 spi, int extra_header) {
  xfrm_state *x = xfrm_state_alloc(&init_net);
  x->id.daddr = B;
  x->id.spi = __builtin_bswap32(spi);
  x->id.proto = IPPROTO_ESP_XFRM;
  x->props.saddr = A;
  x->props.family = XFRM_AF_INET;
  x->props.reqid = reqid;
  x->props.mode = mode;
  x->props.replay_window = 32;
  x->selector = sel4(B, 32, A, 32);
  KT_EXPECT_EQ(t, xfrm_init_state(x), 0);
  x->props.header_len += extra_header;
  x->km.kind = XFRM_STATE_VALID;
  KT_EXPECT_EQ(t, xfrm_state_add(x), 0);
  return x;
}

// A route reference for one lookup (lookups consume it).
struct route_dst *route_ref(fixture *f) {
  dst_hold(&f->rt->dst);
  return &f->rt->dst;
}

struct skbuff *udp_packet() {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  u8 *p = skb_put(skb, 28);
  memset(p, 0, 28);
  ipv4_header *iph = (ipv4_header *)p;
  iph->ver_ihl = 0x45;
  iph->protocol = 17;
  iph->saddr = A.a4;
  iph->daddr = B.a4;
  p[20] = 0x03, p[21] = 0xe8;
  p[22] = 0x07, p[23] = 0xd0;
  return skb;
}

void bundle_two_transport_states(ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  xfrm_template tm[2] = {tmpl(XFRM_MODE_TRANSPORT, 1), tmpl(XFRM_MODE_TRANSPORT, 2)};
  xfrm_policy *p = out_policy(t, XFRM_POLICY_ALLOW, 2, tm);
  xfrm_state *x1 = add_state(t, XFRM_MODE_TRANSPORT, 1, 0x100, 24);
  xfrm_state *x2 = add_state(t, XFRM_MODE_TRANSPORT, 2, 0x200, 16);
  ip_rt_put(f.rt);
  KT_ASSERT_EQ(t, route_lookup(&f), 0);

  struct route_dst *d = xfrm_lookup(&init_net, route_ref(&f), &f.fl, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  KT_ASSERT_TRUE(t, d != &f.rt->dst);
  struct xfrm_dst *b = xfrm_dst_of(d);
  KT_EXPECT_EQ(t, b->transform_count, 2);
  KT_EXPECT_EQ(t, b->policies[0], p);
  KT_EXPECT_TRUE(t, d->xfrm == x1);
  struct route_dst *second = b->child;
  KT_ASSERT_TRUE(t, second && second->xfrm == x2);
  KT_EXPECT_TRUE(t, xfrm_dst_of(second)->child == &f.rt->dst);
  KT_EXPECT_TRUE(t, b->path == &f.rt->dst);
  // Both entries ride on the same route; the first carries both headers.
  KT_EXPECT_TRUE(t, b->route == &f.rt->dst && xfrm_dst_of(second)->route == &f.rt->dst);
  KT_EXPECT_EQ(t, d->header_len, 40);
  KT_EXPECT_EQ(t, second->header_len, 16);
  KT_EXPECT_EQ(t, d->trailer_len, 8);
  KT_EXPECT_TRUE(t, d->output == count_output);
  KT_EXPECT_FALSE(t, d->flags & DST_XFRM_TUNNEL);
  KT_EXPECT_TRUE(t, d->dev == f.rt->dst.dev);
  unsigned int mtu = ipv4_route_mtu(&f.rt->dst);
  KT_EXPECT_EQ(t, d->ops->mtu(d), mtu - 16 - 24);
  KT_EXPECT_TRUE(t, d->ops->check(d, 0) == d);
  // A state that dies makes the bundle stale.
  xfrm_state_delete(x2);
  KT_EXPECT_TRUE(t, d->ops->check(d, 0) == nullptr);
  dst_release(d);
  teardown(&f);
}

void bundle_tunnel_takes_outer_route(ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  xfrm_template tm = tmpl(XFRM_MODE_TUNNEL, 5);  // source any: the family chooses
  out_policy(t, XFRM_POLICY_ALLOW, 1, &tm);
  xfrm_state *x = add_state(t, XFRM_MODE_TUNNEL, 5, 0x300, 36);
  struct route_dst *d = xfrm_lookup_route(&init_net, route_ref(&f), &f.fl, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  KT_EXPECT_TRUE(t, d->xfrm == x);
  KT_EXPECT_TRUE(t, d->flags & DST_XFRM_TUNNEL);
  struct xfrm_dst *b = xfrm_dst_of(d);
  // The tunnel looked up a route of its own for the outer addresses.
  KT_EXPECT_TRUE(t, b->child != nullptr && b->child->xfrm == nullptr);
  KT_EXPECT_TRUE(t, b->path == b->child);
  KT_EXPECT_EQ(t, d->header_len, 36);
  dst_release(d);
  teardown(&f);
}

// What a lookup gives for the flow under each kind of policy.
void lookup_outcomes(ktest *t) {
  struct row {
    const char *what;
    int policy;  // 0 none, 1 block, 2 allow without templates, 3 allow with a missing state
    u8 pflags;
    int flags;
    int larval_drop;
    int default_out;  // 2 accept, 1 block
    int want;         // 0: the caller's route, 1: a queueing bundle, else the error
  } rows[] = {
      {"no policy", 0, 0, 0, 1, 2, 0},
      {"no policy, icmp", 0, 0, XFRM_LOOKUP_ICMP, 1, 2, -ENOENT},
      {"no policy, a blocking default", 0, 0, 0, 1, 1, -EPERM},
      {"block", 1, 0, 0, 1, 2, -EPERM},
      {"block, icmp without the icmp flag", 1, 0, XFRM_LOOKUP_ICMP, 1, 2, -ENOENT},
      {"pass", 2, 0, 0, 1, 2, 0},
      {"pass, icmp with the icmp flag", 2, XFRM_POLICY_ICMP, XFRM_LOOKUP_ICMP, 1, 2, 0},
      {"missing state, larval drop", 3, 0, XFRM_LOOKUP_QUEUE, 1, 2, -EREMOTE},
      {"missing state, no queue", 3, 0, 0, 0, 2, -EAGAIN},
      {"missing state, queue", 3, 0, XFRM_LOOKUP_QUEUE, 0, 2, 1},
  };
  for (const row &r : rows) {
    fixture f;
    if (!setup(t, &f)) return;
    ipsec_net(&init_net)->sysctl_larval_drop = r.larval_drop;
    ipsec_net(&init_net)->default_policy[XFRM_POLICY_OUT] = (u8)r.default_out;
    xfrm_template tm = tmpl(XFRM_MODE_TRANSPORT, 9);
    if (r.policy == 1) out_policy(t, XFRM_POLICY_BLOCK, 0, nullptr, r.pflags);
    if (r.policy == 2) out_policy(t, XFRM_POLICY_ALLOW, 0, nullptr, r.pflags);
    if (r.policy == 3) out_policy(t, XFRM_POLICY_ALLOW, 1, &tm, r.pflags);
    struct route_dst *d = xfrm_lookup(&init_net, route_ref(&f), &f.fl, nullptr, r.flags | XFRM_LOOKUP_KEEP_DST_REF);
    bool ok;
    if (r.want < 0) {
      ok = IS_ERR(d) && PTR_ERR(d) == r.want;
      dst_release(&f.rt->dst);  // the reference the lookup kept
    } else if (r.want == 0) {
      ok = d == &f.rt->dst;
    } else {
      ok = !IS_ERR(d) && d != &f.rt->dst && (d->flags & DST_XFRM_QUEUE);
    }
    if (!IS_ERR(d)) dst_release(d);
    if (!ok) KT_FAIL(t, "row: %s gave %ld", r.what, IS_ERR(d) ? PTR_ERR(d) : 0L);
    teardown(&f);
  }
}

// With larval drop on, route callers get a blackhole route while states are missing.
void lookup_route_blackhole(ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  xfrm_template tm = tmpl(XFRM_MODE_TRANSPORT, 9);
  out_policy(t, XFRM_POLICY_ALLOW, 1, &tm);
  struct route_dst *d = xfrm_lookup_route(&init_net, route_ref(&f), &f.fl, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  KT_EXPECT_TRUE(t, d != &f.rt->dst);
  KT_EXPECT_TRUE(t, d->output == dst_discard_out);
  dst_release(d);
  teardown(&f);
}

// Packets wait on the hold queue and are sent through the bundle once the
// state is added; the queue takes at most 101.
void hold_queue_released_by_state(ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  recorder rec;
  recorder_start(&rec, true);
  ipsec_net(&init_net)->sysctl_larval_drop = 0;
  xfrm_template tm = tmpl(XFRM_MODE_TRANSPORT, 7);
  xfrm_policy *p = out_policy(t, XFRM_POLICY_ALLOW, 1, &tm);
  struct route_dst *q = xfrm_lookup_route(&init_net, route_ref(&f), &f.fl, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(q));
  KT_EXPECT_TRUE(t, q->flags & DST_XFRM_QUEUE);
  KT_EXPECT_GE(t, rec.acquires, 1);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 102; i++) {
    struct skbuff *skb = udp_packet();
    if (!skb) break;
    dst_hold(q);
    skb_dst_set(skb, q);
    int err = q->output(&init_net, nullptr, skb);
    if (err == 0) accepted++;
    else if (err == -EAGAIN) refused++;
  }
  KT_EXPECT_EQ(t, accepted, 101);
  KT_EXPECT_EQ(t, refused, 1);
  KT_EXPECT_EQ(t, p->hold_queue.packets.qlen, 101u);
  KT_EXPECT_EQ(t, READ_ONCE(sent), 0);
  dst_release(q);

  xfrm_state *x = add_state(t, XFRM_MODE_TRANSPORT, 7, 0x700, 8);
  KT_EXPECT_TRUE(t, x != nullptr);
  KT_EXPECT_TRUE(t, wait_count(&sent, 101, 60));
  KT_EXPECT_EQ(t, READ_ONCE(sent), 101);
  KT_EXPECT_EQ(t, p->hold_queue.packets.qlen, 0u);
  recorder_stop(&rec);
  teardown(&f);
}

// Route output of a flow under a transport policy goes on the bundle.
void route_output_takes_bundle(ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  xfrm_template tm = tmpl(XFRM_MODE_TRANSPORT, 3);
  out_policy(t, XFRM_POLICY_ALLOW, 1, &tm);
  xfrm_state *x = add_state(t, XFRM_MODE_TRANSPORT, 3, 0x333, 8);
  struct ipv4_flow_key k = {};
  k.destination = B.a4;
  k.source = A.a4;
  k.protocol = 17;
  k.source_port = __builtin_bswap16(1000);
  k.dest_port = __builtin_bswap16(2000);
  struct ipv4_route *rt = ip_route_output_flow(&init_net, &k, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  KT_EXPECT_TRUE(t, rt->dst.xfrm == x);
  ip_rt_put(rt);
  // Another destination is not covered by the policy.
  k = {};
  k.destination = addr4(10, 1, 1, 3).a4;
  k.protocol = 17;
  rt = ip_route_output_flow(&init_net, &k, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  KT_EXPECT_TRUE(t, rt->dst.xfrm == nullptr);
  ip_rt_put(rt);
  teardown(&f);
}

// A null ESP-like transform: the header room the mode left holds the SPI,
// the sequence number and the next header; the payload stays as it was.
constexpr int TEST_ESP_HEADER = 12;
int null_esp_init(xfrm_state *x) {
  x->props.header_len = TEST_ESP_HEADER;
  return 0;
}
int null_esp_input(xfrm_state *, struct skbuff *skb) {
  if (!pskb_may_pull(skb, TEST_ESP_HEADER)) return -EINVAL;
  int next = skb->data[11];
  __skb_pull(skb, TEST_ESP_HEADER);
  skb_set_transport_header(skb, -(int)((ip_hdr(skb)->ver_ihl & 0xf) * 4));
  return next;
}
const xfrm_type null_esp = {"null-esp", nullptr, IPPROTO_ESP_XFRM, XFRM_TYPE_REPLAY_PROT, null_esp_init,
                            nullptr, null_esp_input, null_esp_output, nullptr, nullptr};

// The plain route's output, standing in for the wire: keeps each packet's first bytes.
constexpr int WIRE_KEEP = 64;
u8 wire[4][WIRE_KEEP];
unsigned int wire_len[4];
int wire_count;
int wire_output(struct net_namespace *, struct sock *, struct skbuff *skb) {
  if (wire_count < 4) {
    unsigned int n = skb->len < WIRE_KEEP ? skb->len : WIRE_KEEP;
    memcpy(wire[wire_count], skb->data, n);
    wire_len[wire_count] = skb->len;
  }
  wire_count++;
  kfree_skb(skb);
  return 0;
}

struct skbuff *local_udp_packet(struct route_dst *dst) {
  struct skbuff *skb = udp_packet();
  if (!skb) return nullptr;
  ipv4_header *iph = ip_hdr(skb);
  iph->tot_len = __builtin_bswap16(28);
  iph->ttl = 64;
  iph->frag_off = __builtin_bswap16(IP_DF);
  skb_set_transport_header(skb, 20);
  skb->protocol = __builtin_bswap16(0x0800);
  skb_dst_set(skb, dst);
  return skb;
}

// The IPv4 transport finish, standing in for local delivery: keeps what it is given.
int delivered;
u8 delivered_head[32];
unsigned int delivered_len;
int keep_delivered(struct skbuff *skb, int) {
  delivered++;
  delivered_len = skb->len;
  memcpy(delivered_head, skb_network_header(skb), 20);
  memcpy(delivered_head + 20, skb->data, skb->len < 12 ? skb->len : 12);
  kfree_skb(skb);
  return 0;
}

// A frame from the wire, as the IPv4 receive hands it on: past the IP header.
struct skbuff *received(fixture *f, const u8 *frame, unsigned int len) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  memcpy(skb_put(skb, len), frame, len);
  skb->dev = f->dev;
  skb->protocol = __builtin_bswap16(0x0800);
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, 20);
  __skb_pull(skb, 20);
  memset(skb->control_block, 0, sizeof(skb->control_block));
  XFRM_SPI_CB(skb)->family = XFRM_AF_INET;
  XFRM_SPI_CB(skb)->daddroff = 16;
  return skb;
}

// The frames that left are received back: decapsulated and delivered once
// each; a replayed one is counted and not delivered.
void receive_back(ktest *t, fixture *f, xfrm_state *x) {
  auto saved = xfrm_ipv4_state_ops.transport_finish;
  xfrm_ipv4_state_ops.transport_finish = keep_delivered;
  delivered = 0;
  for (int i = 0; i < 3 && i < wire_count; i++) {
    unsigned int n = wire_len[i] < WIRE_KEEP ? wire_len[i] : WIRE_KEEP;
    struct skbuff *skb = received(f, wire[i], n);
    KT_ASSERT_TRUE(t, skb != nullptr);
    local_bh_disable();
    xfrm_input(skb, IPPROTO_ESP_XFRM, 0, 0);
    local_bh_enable();
    KT_EXPECT_EQ(t, delivered, i + 1);
    KT_EXPECT_EQ(t, delivered_len, 8u);  // the UDP header, with the IP header moved up to it
    KT_EXPECT_EQ(t, (unsigned)(delivered_head[2] << 8 | delivered_head[3]), 28u);
    KT_EXPECT_EQ(t, delivered_head[20], 0x03);
  }
  u32 replays = x->stats.replay;
  struct skbuff *skb = received(f, wire[1], wire_len[1] < WIRE_KEEP ? wire_len[1] : WIRE_KEEP);
  KT_ASSERT_TRUE(t, skb != nullptr);
  local_bh_disable();
  xfrm_input(skb, IPPROTO_ESP_XFRM, 0, 0);
  local_bh_enable();
  KT_EXPECT_EQ(t, delivered, 3);
  KT_EXPECT_EQ(t, x->stats.replay, replays + 1);
  // An unknown SPI finds no state and is dropped.
  u8 other[WIRE_KEEP];
  memcpy(other, wire[2], WIRE_KEEP);
  other[23] ^= 1;
  skb = received(f, other, wire_len[2] < WIRE_KEEP ? wire_len[2] : WIRE_KEEP);
  KT_ASSERT_TRUE(t, skb != nullptr);
  local_bh_disable();
  xfrm_input(skb, IPPROTO_ESP_XFRM, 0, 0);
  local_bh_enable();
  KT_EXPECT_EQ(t, delivered, 3);
  xfrm_ipv4_state_ops.transport_finish = saved;
}

// Tunnel frames are decapsulated and received again as from the device;
// the state counts them and refuses a replay.
void receive_tunnel(ktest *t, fixture *f, xfrm_state *x) {
  for (int i = 0; i < 3 && i < wire_count; i++) {
    struct skbuff *skb = received(f, wire[i], wire_len[i] < WIRE_KEEP ? wire_len[i] : WIRE_KEEP);
    KT_ASSERT_TRUE(t, skb != nullptr);
    local_bh_disable();
    xfrm_input(skb, IPPROTO_ESP_XFRM, 0, 0);
    local_bh_enable();
  }
  KT_EXPECT_EQ(t, x->usage.packets, 6u);
  struct skbuff *skb = received(f, wire[0], wire_len[0] < WIRE_KEEP ? wire_len[0] : WIRE_KEEP);
  KT_ASSERT_TRUE(t, skb != nullptr);
  local_bh_disable();
  xfrm_input(skb, IPPROTO_ESP_XFRM, 0, 0);
  local_bh_enable();
  KT_EXPECT_EQ(t, x->usage.packets, 6u);
  KT_EXPECT_EQ(t, x->stats.replay, 1u);
}

// Packets of a flow under a policy leave transformed, with the state's SPI
// and sequence numbers 1, 2, 3; tunnel mode adds an outer header.
void output_by_mode(ktest *t) {
  const u8 modes[] = {XFRM_MODE_TRANSPORT, XFRM_MODE_TUNNEL};
  for (u8 mode : modes) {
    fixture f;
    if (!setup(t, &f, false)) return;
    KT_EXPECT_EQ(t, xfrm_register_type(&null_esp, XFRM_AF_INET), 0);
    xfrm_template tm = tmpl(mode, 11);
    out_policy(t, XFRM_POLICY_ALLOW, 1, &tm);
    xfrm_state *x = initialised_state(t, mode, 11, 0x1234, mode == XFRM_MODE_TUNNEL ? 20 : 0);
    ip_rt_put(f.rt);
    KT_ASSERT_EQ(t, route_lookup(&f), 0);
    struct route_dst *d = xfrm_lookup(&init_net, route_ref(&f), &f.fl, nullptr, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(d) && d->xfrm == x);
    auto saved = f.rt->dst.output;
    f.rt->dst.output = wire_output;
    wire_count = 0;
    for (int i = 0; i < 3; i++) {
      dst_hold(d);
      struct skbuff *skb = local_udp_packet(d);
      KT_ASSERT_TRUE(t, skb != nullptr);
      KT_EXPECT_EQ(t, d->output(&init_net, nullptr, skb), 0);
    }
    f.rt->dst.output = saved;
    KT_EXPECT_EQ(t, wire_count, 3);
    unsigned int outer = mode == XFRM_MODE_TUNNEL ? 20 : 0;
    for (int i = 0; i < 3 && i < wire_count; i++) {
      const u8 *p = wire[i];
      KT_EXPECT_EQ(t, p[0], 0x45);
      KT_EXPECT_EQ(t, p[9], IPPROTO_ESP_XFRM);
      KT_EXPECT_EQ(t, wire_len[i], 28u + TEST_ESP_HEADER + outer);
      KT_EXPECT_EQ(t, (unsigned)(p[2] << 8 | p[3]), wire_len[i]);
      KT_EXPECT_TRUE(t, memcmp(p + 12, &A.a4, 4) == 0 && memcmp(p + 16, &B.a4, 4) == 0);
      u32 spi = (u32)p[20] << 24 | (u32)p[21] << 16 | (u32)p[22] << 8 | p[23];
      u32 seq = (u32)p[24] << 24 | (u32)p[25] << 16 | (u32)p[26] << 8 | p[27];
      KT_EXPECT_EQ(t, spi, 0x1234u);
      KT_EXPECT_EQ(t, seq, (u32)(i + 1));
      if (mode == XFRM_MODE_TUNNEL) {
        // IP-in-IP behind the transform; the inner header follows whole.
        KT_EXPECT_EQ(t, p[31], 4);
        KT_EXPECT_EQ(t, p[32], 0x45);
        KT_EXPECT_EQ(t, p[32 + 9], 17);
      } else {
        KT_EXPECT_EQ(t, p[31], 17);
        KT_EXPECT_EQ(t, p[32], 0x03);  // the UDP source port follows the transform header
      }
    }
    KT_EXPECT_EQ(t, x->usage.packets, 3u);
    if (mode == XFRM_MODE_TRANSPORT) receive_back(t, &f, x);
    else receive_tunnel(t, &f, x);
    dst_release(d);
    teardown(&f, false);
    xfrm_unregister_type(&null_esp, XFRM_AF_INET);
  }
}

// A tunnel inside a tunnel: the post-routing hook runs between the layers,
// the frame carries both, a hook's drop there ends the walk with its
// verdict, and a frame the device then drops ends the walk with the
// device's result, each state having counted it once.
int dropped;
int drop_output(struct net_namespace *, struct sock *, struct skbuff *skb) {
  dropped++;
  kfree_skb(skb);
  return NET_XMIT_DROP;
}

int post_routing_seen;
bool post_routing_drops_esp;
unsigned int post_routing_hook(void *, struct skbuff *skb, const struct nf_hook_state *) {
  post_routing_seen++;
  return post_routing_drops_esp && ip_hdr(skb)->protocol == IPPROTO_ESP_XFRM ? NF_DROP : NF_ACCEPT;
}

void nested_tunnels(ktest *t) {
  fixture f;
  if (!setup(t, &f, false)) return;
  KT_EXPECT_EQ(t, xfrm_register_type(&null_esp, XFRM_AF_INET), 0);
  xfrm_template tm[2] = {tmpl(XFRM_MODE_TUNNEL, 21), tmpl(XFRM_MODE_TUNNEL, 22)};
  out_policy(t, XFRM_POLICY_ALLOW, 2, tm);
  xfrm_state *inner = initialised_state(t, XFRM_MODE_TUNNEL, 21, 0x2101, 20);
  xfrm_state *outer = initialised_state(t, XFRM_MODE_TUNNEL, 22, 0x2202, 20);
  ip_rt_put(f.rt);
  KT_ASSERT_EQ(t, route_lookup(&f), 0);
  struct route_dst *d = xfrm_lookup(&init_net, route_ref(&f), &f.fl, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(d) && d->xfrm == inner);
  KT_ASSERT_TRUE(t, xfrm_dst_of(d)->child && xfrm_dst_of(d)->child->xfrm == outer);
  struct route_dst *path = xfrm_dst_of(d)->path;
  auto saved = path->output;
  struct nf_hook_ops hook = {};
  hook.hook = post_routing_hook;
  hook.pf = NFPROTO_IPV4;
  hook.hooknum = NF_INET_POST_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &hook), 0);
  const struct {
    int (*output)(struct net_namespace *, struct sock *, struct skbuff *);
    bool hook_drops;
    int result;
    int hooks_seen;     // the entry's hook and the one between the layers
    u64 outer_packets;  // what the outer state counted by then
  } sends[] = {
      {wire_output, false, 0, 2, 1},
      {drop_output, false, NET_XMIT_DROP, 2, 2},
      {wire_output, true, -EPERM, 2, 2},
  };
  wire_count = dropped = 0;
  for (const auto &s : sends) {
    path->output = s.output;
    post_routing_drops_esp = s.hook_drops;
    post_routing_seen = 0;
    dst_hold(d);
    struct skbuff *skb = local_udp_packet(d);
    KT_ASSERT_TRUE(t, skb != nullptr);
    KT_EXPECT_EQ(t, d->output(&init_net, nullptr, skb), s.result);
    KT_EXPECT_EQ(t, post_routing_seen, s.hooks_seen);
    KT_EXPECT_EQ(t, outer->usage.packets, s.outer_packets);
  }
  nf_unregister_net_hook(&init_net, &hook);
  path->output = saved;
  KT_EXPECT_EQ(t, wire_count, 1);
  KT_EXPECT_EQ(t, dropped, 1);
  KT_EXPECT_EQ(t, inner->usage.packets, 3u);
  // The outer layer's header and transform, then the inner layer's.
  const u8 *p = wire[0];
  KT_EXPECT_EQ(t, wire_len[0], 28u + 2 * (20u + TEST_ESP_HEADER));
  KT_EXPECT_EQ(t, p[9], IPPROTO_ESP_XFRM);
  auto spi_at = [p](int off) { return (u32)p[off] << 24 | (u32)p[off + 1] << 16 | (u32)p[off + 2] << 8 | p[off + 3]; };
  KT_EXPECT_EQ(t, spi_at(20), 0x2202u);
  KT_EXPECT_EQ(t, p[31], 4);
  KT_EXPECT_EQ(t, p[32], 0x45);
  KT_EXPECT_EQ(t, p[32 + 9], IPPROTO_ESP_XFRM);
  KT_EXPECT_EQ(t, spi_at(52), 0x2101u);
  KT_EXPECT_EQ(t, p[52 + 11], 4);
  dst_release(d);
  teardown(&f, false);
  xfrm_unregister_type(&null_esp, XFRM_AF_INET);
}

// ---- BEET, route optimisation and resuming packets the GRO layer held ----

// Decapsulated packets re-enter the stack: an IPv4 tap on the test device
// keeps the first one whole.
constexpr unsigned int TAP_KEEP = 96;
u8 tapped[TAP_KEEP];
unsigned int tapped_len;
int tap_count;
int ip_tap(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  if (!tap_count) {
    tapped_len = skb->len;
    memcpy(tapped, skb->data, skb->len < TAP_KEEP ? skb->len : TAP_KEEP);
  }
  __atomic_add_fetch(&tap_count, 1, __ATOMIC_SEQ_CST);
  kfree_skb(skb);
  return 0;
}

// Waits (generously: the stack runs the re-entry from a softirq) for a tapped packet.
bool wait_tapped(int want) {
  for (int i = 0; i < 1000 && __atomic_load_n(&tap_count, __ATOMIC_SEQ_CST) < want; i++) {
    softirq_run_pending_now();
    if (__atomic_load_n(&tap_count, __ATOMIC_SEQ_CST) < want) msleep(5);
  }
  return __atomic_load_n(&tap_count, __ATOMIC_SEQ_CST) >= want;
}

// A local UDP packet with optlen bytes of IPv4 options (option bytes 0x94
// then 0x00s; the values do not matter to BEET) and fragment field frag.
struct skbuff *optioned_udp_packet(struct route_dst *dst, unsigned int optlen, u16 frag) {
  struct skbuff *skb = alloc_skb(192, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 96);
  skb_reset_network_header(skb);
  unsigned int hl = 20 + optlen;
  u8 *p = skb_put(skb, hl + 8);
  memset(p, 0, hl + 8);
  ipv4_header *iph = (ipv4_header *)p;
  iph->ver_ihl = (u8)(0x40 | hl / 4);
  iph->tos = 0x28;
  iph->ttl = 33;
  iph->id = __builtin_bswap16(0x4242);
  iph->frag_off = __builtin_bswap16(frag);
  iph->protocol = 17;
  iph->tot_len = __builtin_bswap16((u16)(hl + 8));
  iph->saddr = A.a4;
  iph->daddr = B.a4;
  for (unsigned int i = 0; i < optlen; i++) p[20 + i] = (u8)(0x60 + i);
  p[hl] = 0x03, p[hl + 1] = 0xe8;
  p[hl + 2] = 0x07, p[hl + 3] = 0xd0;
  skb_set_transport_header(skb, (int)hl);
  skb->protocol = __builtin_bswap16(0x0800);
  if (dst) skb_dst_set(skb, dst);
  return skb;
}

u16 header_sum(const u8 *h, unsigned int len) {
  u32 sum = 0;
  for (unsigned int i = 0; i < len; i += 2) sum += (u32)(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (u16)sum;
}

xfrm_state *beet_state(ktest *t, u32 spi) {
  return initialised_state(t, XFRM_MODE_BEET, 21, spi, 8);  // room for the largest pseudo-header of IPv4 options
}

// BEET leaves a 20-byte outer header made from the inner one, with inner
// options behind a pseudo-header (protocol 94) padded to 8 bytes; the
// receiver rebuilds the inner header from the outer fields, the options
// and the state's selector.
void beet_round_trip(ktest *t) {
  struct row {
    unsigned int optlen, pad;
  };
  const row rows[] = {{0, 0}, {4, 0}, {8, 4}, {12, 0}};
  for (const row &r : rows) {
    fixture f;
    if (!setup(t, &f, false)) return;
    KT_EXPECT_EQ(t, xfrm_register_type(&null_esp, XFRM_AF_INET), 0);
    xfrm_template tm = tmpl(XFRM_MODE_BEET, 21);
    out_policy(t, XFRM_POLICY_ALLOW, 1, &tm);
    xfrm_state *x = beet_state(t, 0x5151);
    KT_EXPECT_TRUE(t, x->outer_mode.mode == XFRM_MODE_BEET && (x->outer_mode.flags & XFRM_MODE_FLAG_TUNNEL));
    ip_rt_put(f.rt);
    KT_ASSERT_EQ(t, route_lookup(&f), 0);
    struct route_dst *d = xfrm_lookup(&init_net, route_ref(&f), &f.fl, nullptr, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(d) && d->xfrm == x);
    auto saved = f.rt->dst.output;
    f.rt->dst.output = wire_output;
    wire_count = 0;
    dst_hold(d);
    struct skbuff *skb = optioned_udp_packet(d, r.optlen, 0);
    KT_ASSERT_TRUE(t, skb != nullptr);
    KT_EXPECT_EQ(t, d->output(&init_net, nullptr, skb), 0);
    f.rt->dst.output = saved;
    KT_ASSERT_EQ(t, wire_count, 1);
    const u8 *p = wire[0];
    unsigned int ph = r.optlen ? 4 + r.pad : 0;
    KT_EXPECT_EQ(t, p[0], 0x45);
    KT_EXPECT_EQ(t, p[1], 0x28);
    KT_EXPECT_EQ(t, (unsigned)(p[4] << 8 | p[5]), 0x4242u);
    KT_EXPECT_EQ(t, p[9], IPPROTO_ESP_XFRM);
    KT_EXPECT_EQ(t, wire_len[0], 20u + TEST_ESP_HEADER + ph + r.optlen + 8);
    KT_EXPECT_TRUE(t, memcmp(p + 12, &A.a4, 4) == 0 && memcmp(p + 16, &B.a4, 4) == 0);
    KT_EXPECT_EQ(t, p[31], r.optlen ? 94 : 17);  // the next header the transform carries
    const u8 *after = p + 20 + TEST_ESP_HEADER;
    if (r.optlen) {
      KT_EXPECT_EQ(t, after[0], 17);
      KT_EXPECT_EQ(t, after[1], (u8)(r.optlen / 8));
      KT_EXPECT_EQ(t, after[2], (u8)r.pad);
      for (unsigned int i = 0; i < r.pad; i++) KT_EXPECT_EQ(t, after[4 + i], 1);
      KT_EXPECT_EQ(t, after[ph], 0x60);
      KT_EXPECT_EQ(t, after[ph + r.optlen - 1], (u8)(0x60 + r.optlen - 1));
    }
    KT_EXPECT_EQ(t, after[ph + r.optlen], 0x03);

    // Back in: the inner header comes back with its options, as it left.
    static struct rx_protocol_handler tap;
    tap = {};
    tap.proto_type = eth_proto(ETH_P_IP);
    tap.bound_dev = f.dev;
    tap.receive_fn = ip_tap;
    tap_count = 0;
    dev_add_pack(&tap);
    skb = received(&f, wire[0], wire_len[0]);
    KT_ASSERT_TRUE(t, skb != nullptr);
    local_bh_disable();
    xfrm_input(skb, IPPROTO_ESP_XFRM, 0, 0);
    local_bh_enable();
    KT_EXPECT_TRUE(t, wait_tapped(1));
    dev_remove_pack(&tap);
    if (tap_count) {
      unsigned int hl = 20 + r.optlen;
      KT_EXPECT_EQ(t, tapped_len, hl + 8);
      KT_EXPECT_EQ(t, tapped[0], (u8)(0x40 | hl / 4));
      KT_EXPECT_EQ(t, tapped[1], 0x28);
      KT_EXPECT_EQ(t, (unsigned)(tapped[2] << 8 | tapped[3]), hl + 8);
      KT_EXPECT_EQ(t, (unsigned)(tapped[4] << 8 | tapped[5]), 0x4242u);
      KT_EXPECT_EQ(t, tapped[8], 33);
      KT_EXPECT_EQ(t, tapped[9], 17);
      KT_EXPECT_TRUE(t, memcmp(tapped + 12, &A.a4, 4) == 0 && memcmp(tapped + 16, &B.a4, 4) == 0);
      KT_EXPECT_EQ(t, header_sum(tapped, hl), 0xffffu);
      if (r.optlen) KT_EXPECT_EQ(t, tapped[20], 0x60);
      KT_EXPECT_EQ(t, tapped[hl], 0x03);
    }
    KT_EXPECT_EQ(t, x->usage.packets, 2u);
    dst_release(d);
    teardown(&f, false);
    xfrm_unregister_type(&null_esp, XFRM_AF_INET);
  }
}

// BEET refuses an inner fragment on the way out; on the way in, a
// pseudo-header whose options would be negative, unaligned or longer than
// an IPv4 header holds is dropped.
void beet_refusals(ktest *t) {
  fixture f;
  if (!setup(t, &f, false)) return;
  KT_EXPECT_EQ(t, xfrm_register_type(&null_esp, XFRM_AF_INET), 0);
  xfrm_state *x = beet_state(t, 0x5252);
  const u16 frags[] = {IP_MF, 1, IP_MF | 7};
  for (u16 frag : frags) {
    struct skbuff *skb = optioned_udp_packet(nullptr, 0, frag);
    KT_ASSERT_TRUE(t, skb != nullptr);
    KT_EXPECT_EQ(t, pktgen_xfrm_outer_mode_output(x, skb), -EAFNOSUPPORT);
    kfree_skb(skb);
  }
  struct row {
    u8 hdrlen, pad;
  };
  // Options of 31 * 8 + 8 - 4 = 252, 0 + 8 - 5 = 3 and 0 + 8 - 12 = -4 bytes.
  const row rows[] = {{31, 0}, {0, 1}, {0, 8}};
  static struct rx_protocol_handler tap;
  tap = {};
  tap.proto_type = eth_proto(ETH_P_IP);
  tap.bound_dev = f.dev;
  tap.receive_fn = ip_tap;
  tap_count = 0;
  dev_add_pack(&tap);
  u32 seq = 1;
  for (const row &r : rows) {
    u8 frame[96];
    memset(frame, 0, sizeof(frame));
    frame[0] = 0x45;
    frame[2] = 0, frame[3] = sizeof(frame);
    frame[8] = 64;
    frame[9] = IPPROTO_ESP_XFRM;
    memcpy(frame + 12, &A.a4, 4);
    memcpy(frame + 16, &B.a4, 4);
    frame[20] = 0, frame[21] = 0, frame[22] = 0x52, frame[23] = 0x52;
    frame[27] = (u8)seq++;
    frame[31] = 94;
    u8 *ph = frame + 32;
    ph[0] = 17, ph[1] = r.hdrlen, ph[2] = r.pad;
    struct skbuff *skb = received(&f, frame, sizeof(frame));
    KT_ASSERT_TRUE(t, skb != nullptr);
    local_bh_disable();
    xfrm_input(skb, IPPROTO_ESP_XFRM, 0, 0);
    local_bh_enable();
  }
  // Each frame passed the transform (counted) and went no further.
  KT_EXPECT_EQ(t, x->usage.packets, 3u);
  softirq_run_pending_now();
  msleep(20);
  softirq_run_pending_now();
  KT_EXPECT_EQ(t, tap_count, 0);
  dev_remove_pack(&tap);
  teardown(&f, false);
  xfrm_unregister_type(&null_esp, XFRM_AF_INET);
}

// Route optimisation sends behind the headers the kind names, over IPv6
// only, and stamps the state's last use; IPv4 refuses it.
int ro_hdr_offset(xfrm_state *, struct skbuff *skb, u8 **prevhdr) {
  *prevhdr = skb_network_header(skb) + 6;
  return 40;
}
const xfrm_type ro_type = {"ro-test", nullptr, 43, 0, nullptr, nullptr, nullptr, nullptr, nullptr, ro_hdr_offset};

void route_optimisation_output(ktest *t) {
  xfrm_state *x = xfrm_state_alloc(&init_net);
  KT_ASSERT_TRUE(t, x != nullptr);
  x->type = &ro_type;
  x->props.header_len = 24;
  x->outer_mode = {XFRM_MODE_ROUTEOPTIMIZATION, XFRM_AF_INET6, 0};
  struct skbuff *skb = alloc_skb(192, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, 96);
  skb_reset_network_header(skb);
  u8 *p = skb_put(skb, 48);
  for (int i = 0; i < 48; i++) p[i] = (u8)i;
  p[0] = 0x60;
  skb->protocol = __builtin_bswap16(0x86dd);
  u8 *net_before = skb_network_header(skb);
  x->last_used = 0;
  KT_EXPECT_EQ(t, pktgen_xfrm_outer_mode_output(x, skb), 0);
  // The 40-byte header moved 24 bytes forward; the room behind it is the transform's.
  KT_EXPECT_TRUE(t, skb_network_header(skb) == net_before - 24);
  KT_EXPECT_EQ(t, skb_network_header(skb)[0], 0x60);
  KT_EXPECT_EQ(t, skb_network_header(skb)[39], 39);
  KT_EXPECT_TRUE(t, skb_transport_header(skb) == skb_network_header(skb) + 40);
  KT_EXPECT_TRUE(t, skb_mac_header(skb) == skb_network_header(skb) + 6);
  KT_EXPECT_TRUE(t, skb->data == net_before + 40);
  KT_EXPECT_EQ(t, skb->data[0], 40);
  KT_EXPECT_TRUE(t, x->last_used != 0);
  kfree_skb(skb);
  // The same state over IPv4 is not supported.
  x->outer_mode.family = XFRM_AF_INET;
  skb = optioned_udp_packet(nullptr, 0, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, pktgen_xfrm_outer_mode_output(x, skb), -EOPNOTSUPP);
  kfree_skb(skb);
  x->type = nullptr;
  x->km.kind = XFRM_STATE_DEAD;
  xfrm_state_put(x);
}

// A received frame whose state is in route-optimisation mode is dropped
// after the transform (that mode has no receive side here).
void route_optimisation_input(ktest *t) {
  fixture f;
  if (!setup(t, &f, false)) return;
  KT_EXPECT_EQ(t, xfrm_register_type(&null_esp, XFRM_AF_INET), 0);
  xfrm_state *x = add_state(t, XFRM_MODE_TRANSPORT, 31, 0x3131, TEST_ESP_HEADER);
  x->type = &null_esp;
  x->inner_mode = {XFRM_MODE_ROUTEOPTIMIZATION, XFRM_AF_INET, 0};
  auto saved = xfrm_ipv4_state_ops.transport_finish;
  xfrm_ipv4_state_ops.transport_finish = keep_delivered;
  delivered = 0;
  u8 frame[48];
  memset(frame, 0, sizeof(frame));
  frame[0] = 0x45, frame[3] = sizeof(frame), frame[8] = 64, frame[9] = IPPROTO_ESP_XFRM;
  memcpy(frame + 12, &A.a4, 4);
  memcpy(frame + 16, &B.a4, 4);
  frame[22] = 0x31, frame[23] = 0x31, frame[27] = 1, frame[31] = 17;
  struct skbuff *skb = received(&f, frame, sizeof(frame));
  KT_ASSERT_TRUE(t, skb != nullptr);
  local_bh_disable();
  xfrm_input(skb, IPPROTO_ESP_XFRM, 0, 0);
  local_bh_enable();
  KT_EXPECT_EQ(t, delivered, 0);
  KT_EXPECT_EQ(t, x->usage.packets, 1u);
  x->type = nullptr;
  xfrm_ipv4_state_ops.transport_finish = saved;
  teardown(&f, false);
  xfrm_unregister_type(&null_esp, XFRM_AF_INET);
}

// The GRO layer found the state and may have done the crypto: the packet
// resumes with the state's checks, the offload tail instead of the
// transform when the crypto is done, and an integrity failure counted
// when the GRO layer's check failed.
int tail_calls, input_calls;
int counting_input(xfrm_state *x, struct skbuff *skb) {
  input_calls++;
  return null_esp_input(x, skb);
}
int counting_tail(xfrm_state *x, struct skbuff *skb) {
  tail_calls++;
  return null_esp_input(x, skb);
}
const xfrm_type counting_esp = {"counting-esp", nullptr, IPPROTO_ESP_XFRM, XFRM_TYPE_REPLAY_PROT, null_esp_init,
                                nullptr, counting_input, null_esp_output, nullptr, nullptr};
const xfrm_type_offload counting_offload = {"counting-esp-offload", nullptr, IPPROTO_ESP_XFRM, counting_tail};

struct skbuff *gro_held(fixture *f, xfrm_state *x, u32 seq, u32 flags, u32 status) {
  u8 frame[48];
  memset(frame, 0, sizeof(frame));
  frame[0] = 0x45, frame[3] = sizeof(frame), frame[8] = 64, frame[9] = IPPROTO_ESP_XFRM;
  memcpy(frame + 12, &A.a4, 4);
  memcpy(frame + 16, &B.a4, 4);
  frame[22] = 0x41, frame[23] = 0x41, frame[27] = (u8)seq, frame[31] = 17;
  struct skbuff *skb = received(f, frame, sizeof(frame));
  if (!skb) return nullptr;
  secpath *sp = secpath_set(skb);
  if (!sp) {
    kfree_skb(skb);
    return nullptr;
  }
  xfrm_state_hold(x);
  sp->xvec[sp->len++] = x;
  sp->olen = 1;
  sp->ovec[0] = {};
  sp->ovec[0].flags = flags;
  sp->ovec[0].status = status;
  sp->ovec[0].proto = IPPROTO_ESP_XFRM;
  XFRM_SPI_CB(skb)->seq = __builtin_bswap32(seq);
  return skb;
}

void gro_resume(ktest *t) {
  fixture f;
  if (!setup(t, &f, false)) return;
  xfrm_state *x = add_state(t, XFRM_MODE_TRANSPORT, 41, 0x4141, TEST_ESP_HEADER);
  x->type = &counting_esp;
  x->type_offload = &counting_offload;
  x->props.replay_window = 32;
  KT_EXPECT_EQ(t, xfrm_init_replay(x), 0);
  auto saved = xfrm_ipv4_state_ops.transport_finish;
  xfrm_ipv4_state_ops.transport_finish = keep_delivered;
  struct row {
    u32 seq, flags, status;
    int tails, inputs, delivered, integrity;
  };
  const u32 DONE = XFRM_OFFLOAD_CRYPTO_DONE, OK = XFRM_OFFLOAD_STATUS_SUCCESS;
  const row rows[] = {
      {1, DONE, OK, 1, 0, 1, 0},   // crypto done: the offload tail finishes it
      {2, DONE, 0x8, 0, 0, 0, 1},  // transport ESP authentication failed
      {3, DONE, 0x20, 0, 0, 0, 1}, // tunnel ESP authentication failed
      {4, DONE, 0, 0, 0, 0, 0},    // failed without an authentication verdict
      {5, 0, 0, 0, 1, 1, 0},       // held only: the transform runs
      {1, DONE, OK, 0, 0, 0, 0},   // a replay of sequence 1 is refused before the tail
  };
  for (const row &r : rows) {
    tail_calls = input_calls = delivered = 0;
    u32 integrity = x->stats.integrity_failed;
    struct skbuff *skb = gro_held(&f, x, r.seq, r.flags, r.status);
    KT_ASSERT_TRUE(t, skb != nullptr);
    local_bh_disable();
    xfrm_input(skb, IPPROTO_ESP_XFRM, 0, -2);
    local_bh_enable();
    KT_EXPECT_EQ(t, tail_calls, r.tails);
    KT_EXPECT_EQ(t, input_calls, r.inputs);
    KT_EXPECT_EQ(t, delivered, r.delivered);
    KT_EXPECT_EQ(t, x->stats.integrity_failed - integrity, (u32)r.integrity);
  }
  KT_EXPECT_EQ(t, x->replay.seq, 5u);
  // A state that died while the packet was held drops it.
  x->km.kind = XFRM_STATE_EXPIRED;
  delivered = 0;
  struct skbuff *skb = gro_held(&f, x, 6, DONE, OK);
  KT_ASSERT_TRUE(t, skb != nullptr);
  local_bh_disable();
  xfrm_input(skb, IPPROTO_ESP_XFRM, 0, -2);
  local_bh_enable();
  KT_EXPECT_EQ(t, delivered, 0);
  x->km.kind = XFRM_STATE_VALID;

  // Through the GRO layer end to end: the IPv4 finish hands the packet back
  // and it re-enters the stack as received.
  xfrm_ipv4_state_ops.transport_finish = saved;
  static struct rx_protocol_handler tap;
  tap = {};
  tap.proto_type = eth_proto(ETH_P_IP);
  tap.bound_dev = f.dev;
  tap.receive_fn = ip_tap;
  tap_count = 0;
  dev_add_pack(&tap);
  skb = gro_held(&f, x, 7, DONE | XFRM_OFFLOAD_GRO, OK);
  KT_ASSERT_TRUE(t, skb != nullptr);
  local_bh_disable();
  xfrm_input(skb, IPPROTO_ESP_XFRM, 0, -2);
  local_bh_enable();
  KT_EXPECT_TRUE(t, wait_tapped(1));
  dev_remove_pack(&tap);
  KT_EXPECT_EQ(t, tapped_len, 48u - TEST_ESP_HEADER);
  KT_EXPECT_EQ(t, tapped[9], 17);
  KT_EXPECT_EQ(t, (unsigned)(tapped[2] << 8 | tapped[3]), 48u - TEST_ESP_HEADER);
  x->type = nullptr;
  x->type_offload = nullptr;
  teardown(&f, false);
}

const ktest_case xfrm_bundle_cases[] = {
    {"bundle_two_transport_states", bundle_two_transport_states},
    {"bundle_tunnel_takes_outer_route", bundle_tunnel_takes_outer_route},
    {"lookup_outcomes", lookup_outcomes},
    {"lookup_route_blackhole", lookup_route_blackhole},
    {"hold_queue_released_by_state", hold_queue_released_by_state},
    {"route_output_takes_bundle", route_output_takes_bundle},
    {"output_by_mode", output_by_mode},
    {"nested_tunnels", nested_tunnels},
    {"beet_round_trip", beet_round_trip},
    {"beet_refusals", beet_refusals},
    {"route_optimisation_output", route_optimisation_output},
    {"route_optimisation_input", route_optimisation_input},
    {"gro_resume", gro_resume},
};

}  // namespace

KTEST_SUITE(xfrm_bundle, xfrm_bundle_cases);
