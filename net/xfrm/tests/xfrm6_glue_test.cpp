// The IPv6 family of IPsec: its records and setting, tunnel-endpoint lookups
// and source choice, bundle entries over IPv6 routes (a device without IPv6,
// a departing device), and packets through a null transform by mode and
// family: transport, tunnel and BEET over IPv6, IPv4 inside IPv6 and IPv6
// inside IPv4, with the frames over IPv6 received back.
#include "../../core/net_ns_internal.h"
#include "../../core/tests/dev_fixture.h"
#include "../../ipv4/tests/ipv4_fixture.h"
#include "../../ipv6/tests/ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/checksum.h"
#include "net/route.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "net/udp.h"
#include "net/xfrm.h"
#include "net/packet_type.h"
#include "nolvo/bottom_half.h"
#include "nolvo/softirq.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/user_namespace.h"
#include "xfrm_test_util.h"
#include "../xfrm_internal.h"

using namespace xfrm_test;

namespace {

// 2001:db8:G2::G7
constexpr xfrm_address addr6(u16 g2, u16 g7) {
  return xfrm_address{.bytes = {0x20, 0x01, 0x0d, 0xb8, (u8)(g2 >> 8), (u8)g2, 0, 0, 0, 0, 0, 0, 0, 0, (u8)(g7 >> 8),
                                (u8)g7}};
}
struct in6_addr in6(const xfrm_address &a) {
  struct in6_addr r;
  memcpy(&r, a.bytes, 16);
  return r;
}

constexpr xfrm_address A6 = addr6(0xd1, 1), B6 = addr6(0xd1, 2);
constexpr xfrm_address A4 = addr4(10, 1, 1, 1), B4 = addr4(10, 1, 1, 2);

void t_records(ktest *t) {
  struct route_dst_ops *ops = xfrm_bundle_ops(&init_net, XFRM_AF_INET6);
  KT_ASSERT_TRUE(t, ops != nullptr);
  KT_EXPECT_EQ(t, ops->family, XFRM_AF_INET6);
  KT_EXPECT_EQ(t, ops->gc_thresh, 32768);
  KT_EXPECT_TRUE(t, ops->check != nullptr && ops->mtu != nullptr);  // filled at registration
  KT_EXPECT_TRUE(t, ops->local_out == __ip6_local_out);
  rcu_read_lock();
  KT_EXPECT_TRUE(t, xfrm_state_afinfo_get_rcu(XFRM_AF_INET6) == &xfrm_ipv6_state_ops);
  rcu_read_unlock();
  KT_EXPECT_EQ(t, xfrm_ipv6_state_ops.proto, 41);
  struct ipsec_namespace_state *ns = ipsec_net(&init_net);
  KT_ASSERT_TRUE(t, ns->ipv6_sysctl_table != nullptr);
  KT_EXPECT_STREQ(t, ns->ipv6_sysctl_table[0].name, "xfrm6_gc_thresh");
  KT_EXPECT_TRUE(t, ns->ipv6_sysctl_table[0].data == &ns->ipv6_bundle_ops.gc_thresh);
  KT_EXPECT_EQ(t, ns->ipv6_sysctl_table[0].mode, 0644);
}

// The bundle thresholds under net/ipv4 and net/ipv6: the initial namespace
// registers each family's static table, another namespace a copy whose
// entry is its own threshold.
void t_gc_thresh_tables(ktest *t) {
  struct net_namespace *net = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR(net));
  struct ipsec_namespace_state *init = ipsec_net(&init_net), *other = ipsec_net(net);
  const struct {
    const char *name;
    struct sysctl_table *static_table, *init_table, *other_table;
    unsigned int *init_thresh, *other_thresh;
  } families[] = {
      {"xfrm4_gc_thresh", xfrm_ipv4_sysctl_table, init->ipv4_sysctl_table, other->ipv4_sysctl_table,
       &init->ipv4_bundle_ops.gc_thresh, &other->ipv4_bundle_ops.gc_thresh},
      {"xfrm6_gc_thresh", xfrm_ipv6_sysctl_table, init->ipv6_sysctl_table, other->ipv6_sysctl_table,
       &init->ipv6_bundle_ops.gc_thresh, &other->ipv6_bundle_ops.gc_thresh},
  };
  for (const auto &f : families) {
    ktest_note("%s", f.name);
    KT_EXPECT_TRUE(t, f.init_table == f.static_table);
    KT_EXPECT_TRUE(t, f.static_table[0].data == f.init_thresh);
    KT_ASSERT_TRUE(t, f.other_table != nullptr);
    KT_EXPECT_TRUE(t, f.other_table != f.static_table);
    KT_EXPECT_STREQ(t, f.other_table[0].name, f.name);
    KT_EXPECT_TRUE(t, f.other_table[0].data == f.other_thresh);
    KT_EXPECT_EQ(t, *f.other_thresh, 32768u);
  }
  put_net(net);
  net_cleanup_flush();
  // The static tables outlive the other namespace's copies.
  KT_EXPECT_STREQ(t, xfrm_ipv4_sysctl_table[0].name, "xfrm4_gc_thresh");
  KT_EXPECT_TRUE(t, init->ipv4_sysctl_header != nullptr && init->ipv6_sysctl_header != nullptr);
}

// Toward an unreachable destination the route's error comes back; an on-link
// one gives the device's address as source.
void t_lookups(ktest *t) {
  struct net_namespace *net = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR(net));
  xfrm_address far = addr6(0x99, 1), src;
  struct route_dst *d = xfrm_ipv6_route_lookup(net, 0, 0, nullptr, &far, 0);
  KT_EXPECT_TRUE(t, IS_ERR(d) && PTR_ERR(d) == -ENETUNREACH);
  KT_EXPECT_EQ(t, xfrm_ipv6_source_address(net, 0, &src, &far, 0), -EHOSTUNREACH);
  put_net(net);
  net_cleanup_flush();

  struct net_device *dev = ip6_dev_fixture::up_device(in6(A6));
  KT_ASSERT_TRUE(t, dev != nullptr);
  d = xfrm_ipv6_route_lookup(&init_net, 0, 0, nullptr, &B6, 0);
  KT_EXPECT_TRUE(t, !IS_ERR(d) && d->dev == dev);
  if (!IS_ERR(d)) dst_release(d);
  KT_EXPECT_EQ(t, xfrm_ipv6_source_address(&init_net, 0, &src, &B6, 0), 0);
  KT_EXPECT_TRUE(t, !memcmp(src.bytes, A6.bytes, 16));
  dev_test::tst_destroy(dev);
}

// The IPv6 transport finish puts the header back in front of the payload:
// the payload length becomes what is left, and a receive checksum of the
// whole packet covers the header as it then reads.
int finish_seen;
unsigned int finish_payload_len;
u8 finish_nexthdr;
bool finish_csum_ok;
unsigned int steal_pre_routing(void *, struct skbuff *skb, const struct nf_hook_state *) {
  finish_seen++;
  const u8 *h = skb_network_header(skb);
  finish_payload_len = (unsigned int)(h[4] << 8 | h[5]);
  finish_nexthdr = h[6];
  finish_csum_ok = skb->ip_summed == CHECKSUM_COMPLETE && skb->data == h &&
                   csum_fold(skb->csum) == csum_fold(csum_partial(skb->data, (int)skb->len, 0));
  kfree_skb(skb);
  return NF_STOLEN;
}

void t_transport_finish(ktest *t) {
  struct net_device *dev = ip6_dev_fixture::up_device(in6(A6));
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct nf_hook_ops hook = {};
  hook.hook = steal_pre_routing;
  hook.pf = NFPROTO_IPV6;
  hook.hooknum = NF_INET_PRE_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &hook), 0);
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, 32);
  u8 *h = skb_put(skb, 40 + 16);
  memset(h, 0, 56);
  h[0] = 0x60;
  h[5] = 36;  // still counting the transform's header and trailer
  h[6] = IPPROTO_ESP_XFRM;
  h[7] = 64;
  memcpy(h + 8, B6.bytes, 16);
  memcpy(h + 24, A6.bytes, 16);
  h[40] = 0x03, h[41] = 0xe8, h[42] = 0x07, h[43] = 0xd0, h[45] = 16;  // UDP, 8 bytes of data
  memset(h + 48, 0x5a, 8);
  skb->dev = dev;
  skb->protocol = eth_proto(ETH_P_IPV6);
  skb_reset_network_header(skb);
  __skb_pull(skb, 40);
  skb_reset_transport_header(skb);
  memset(skb->control_block, 0, sizeof(skb->control_block));
  ((struct ipv6_skb_cb *)skb->control_block)->nhoff = 6;
  XFRM_MODE_CB(skb)->protocol = 17;
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = csum_partial(skb->data, (int)skb->len, 0);
  finish_seen = 0;
  local_bh_disable();
  KT_EXPECT_EQ(t, xfrm_ipv6_transport_finish(skb, 0), 0);
  local_bh_enable();
  nf_unregister_net_hook(&init_net, &hook);
  KT_EXPECT_EQ(t, finish_seen, 1);
  KT_EXPECT_EQ(t, finish_payload_len, 16u);
  KT_EXPECT_EQ(t, finish_nexthdr, 17);
  KT_EXPECT_TRUE(t, finish_csum_ok);
  dev_test::tst_destroy(dev);
}

// ---- bundles over IPv6 routes ----------------------------------------------------------------

constexpr int NULL_ESP_HEADER = 12;
int null_init(xfrm_state *x) {
  x->props.header_len = NULL_ESP_HEADER;
  if (x->props.mode == XFRM_MODE_TUNNEL) x->props.header_len += x->props.family == XFRM_AF_INET6 ? 40 : 20;
  // BEET replaces the inner header; an IPv4 one may bring a pseudo-header of up to 8 bytes.
  if (x->props.mode == XFRM_MODE_BEET && x->selector.family != XFRM_AF_INET6) x->props.header_len += 8;
  return 0;
}
int null_input(xfrm_state *, struct skbuff *skb) {
  if (!pskb_may_pull(skb, NULL_ESP_HEADER)) return -EINVAL;
  int hdr_len = (int)(skb->data - skb_network_header(skb));
  int next = skb->data[11];
  __skb_pull(skb, NULL_ESP_HEADER);
  skb_set_transport_header(skb, -hdr_len);
  return next;
}
const xfrm_type null_esp6 = {"null-esp6", nullptr, IPPROTO_ESP_XFRM, XFRM_TYPE_REPLAY_PROT, null_init,
                             nullptr, null_input, null_esp_output, nullptr, xfrm6_find_1stfragopt};
const xfrm_type null_esp4 = {"null-esp4", nullptr, IPPROTO_ESP_XFRM, XFRM_TYPE_REPLAY_PROT, null_init,
                             nullptr, null_input, null_esp_output, nullptr, nullptr};

struct fixture {
  struct net_device *dev;  // A6/64 and A4/24
  struct route_dst *rt6, *rt4;
};

bool setup(ktest *t, fixture *f) {
  f->dev = ipv4_test::device_with_address();
  if (!KT_EXPECT_TRUE(t, f->dev != nullptr)) return false;
  KT_EXPECT_EQ(t, ip6_dev_fixture::add_addr(f->dev, in6(A6)), 0);
  struct flowi6 fl6 = {};
  fl6.daddr = in6(B6);
  f->rt6 = ip6_route_output_flags(&init_net, nullptr, &fl6, 0);
  struct ipv4_flow_key k = {};
  k.destination = B4.a4;
  k.source = A4.a4;
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &k, nullptr);
  f->rt4 = IS_ERR(rt) ? nullptr : &rt->dst;
  if (!KT_EXPECT_EQ(t, f->rt6->error, 0) || !KT_EXPECT_TRUE(t, f->rt4 != nullptr)) {
    dst_release(f->rt6);
    if (f->rt4) dst_release(f->rt4);
    dev_test::tst_destroy(f->dev);
    return false;
  }
  KT_EXPECT_EQ(t, xfrm_register_type(&null_esp6, XFRM_AF_INET6), 0);
  KT_EXPECT_EQ(t, xfrm_register_type(&null_esp4, XFRM_AF_INET), 0);
  return true;
}

void teardown(fixture *f) {
  dst_release(f->rt6);
  dst_release(f->rt4);
  xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
  xfrm_state_flush(&init_net, 0, false, true);
  xfrm_flush_gc();
  rcu_barrier();
  xfrm_unregister_type(&null_esp6, XFRM_AF_INET6);
  xfrm_unregister_type(&null_esp4, XFRM_AF_INET);
  dev_test::tst_destroy(f->dev);
}

// An output policy for the inner flow (family `sel`) with one template of `outer` family.
void out_policy(ktest *t, u16 sel, u16 outer, u8 mode, u32 reqid, int ntmpl = 1) {
  xfrm_selector s;
  memset(&s, 0, sizeof(s));
  s.family = sel;
  s.daddr = sel == XFRM_AF_INET6 ? B6 : B4;
  s.saddr = sel == XFRM_AF_INET6 ? A6 : A4;
  s.dst_prefix_len = s.src_prefix_len = sel == XFRM_AF_INET6 ? 128 : 32;
  xfrm_policy *p = policy4(s, 1);
  KT_ASSERT_TRUE(t, p != nullptr);
  p->family = sel;
  p->action = XFRM_POLICY_ALLOW;
  p->template_count = (u8)ntmpl;
  for (int i = 0; i < ntmpl; i++) {
    xfrm_template *tm = &p->templates[i];
    memset(tm, 0, sizeof(*tm));
    tm->id.proto = IPPROTO_ESP_XFRM;
    tm->id.daddr = outer == XFRM_AF_INET6 ? B6 : B4;
    tm->saddr = outer == XFRM_AF_INET6 ? A6 : A4;
    tm->outer_family = outer;
    tm->reqid = reqid + (u32)i;
    tm->mode = mode;
    tm->any_algorithm = 1;
  }
  KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p, false), 0);
  xfrm_pol_put(p);
}

xfrm_state *add_state(ktest *t, u16 sel, u16 outer, u8 mode, u32 reqid, u32 spi) {
  xfrm_state *x = xfrm_state_alloc(&init_net);
  x->id.daddr = outer == XFRM_AF_INET6 ? B6 : B4;
  x->id.spi = __builtin_bswap32(spi);
  x->id.proto = IPPROTO_ESP_XFRM;
  x->props.saddr = outer == XFRM_AF_INET6 ? A6 : A4;
  x->props.family = outer;
  x->props.reqid = reqid;
  x->props.mode = mode;
  x->props.replay_window = 32;
  x->selector.family = sel;
  x->selector.daddr = sel == XFRM_AF_INET6 ? B6 : B4;
  x->selector.saddr = sel == XFRM_AF_INET6 ? A6 : A4;
  x->selector.dst_prefix_len = x->selector.src_prefix_len = sel == XFRM_AF_INET6 ? 128 : 32;
  KT_EXPECT_EQ(t, xfrm_init_state(x), 0);
  x->km.kind = XFRM_STATE_VALID;
  KT_EXPECT_EQ(t, xfrm_state_add(x), 0);
  return x;
}

xfrm_flow flow_of(u16 family, int oif) {
  xfrm_flow fl;
  memset(&fl, 0, sizeof(fl));
  fl.family = family;
  fl.proto = 17;
  fl.daddr = family == XFRM_AF_INET6 ? B6 : B4;
  fl.saddr = family == XFRM_AF_INET6 ? A6 : A4;
  fl.oif = oif;
  fl.sport = __builtin_bswap16(1000);
  fl.dport = __builtin_bswap16(2000);
  return fl;
}

// A device the stack never registered has no IPv6 state: -ENODEV and no reference kept.
void t_fill_without_ipv6(ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  struct net_device *bare = alloc_netdev(sizeof(dev_test::tst_priv), "bare%d", NET_NAME_ENUM, [](net_device *d) {
    d->driver_ops = &dev_test::tst_ops;
  });
  KT_ASSERT_TRUE(t, bare != nullptr);
  struct route_dst *e = dst_alloc(xfrm_bundle_ops(&init_net, XFRM_AF_INET6), nullptr, 1, DST_OBSOLETE_FORCE_CHK, 0);
  KT_ASSERT_TRUE(t, e != nullptr);
  struct xfrm_dst *x = xfrm_dst_of(e);
  memset((u8 *)x + sizeof(struct route_dst), 0, sizeof(*x) - sizeof(struct route_dst));
  INIT_LIST_HEAD(&x->u.rt6.uncached);
  dst_hold(f.rt6);
  x->route = f.rt6;
  int refs = netdev_refcnt_read(bare);
  xfrm_flow fl = flow_of(XFRM_AF_INET6, 0);
  KT_EXPECT_EQ(t, xfrm_ipv6_fill_bundle(x, bare, &fl), -ENODEV);
  KT_EXPECT_EQ(t, netdev_refcnt_read(bare), refs);
  KT_EXPECT_TRUE(t, x->u.rt6.idev == nullptr && e->dev == nullptr);
  dst_release(e);
  free_netdev(bare);
  teardown(&f);
}

// A departing device's entries move to the loopback device's IPv6 record,
// references balanced; the entries copy their route's keys.
void t_bundle_ifdown(ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  out_policy(t, XFRM_AF_INET6, XFRM_AF_INET6, XFRM_MODE_TRANSPORT, 21, 2);
  add_state(t, XFRM_AF_INET6, XFRM_AF_INET6, XFRM_MODE_TRANSPORT, 21, 0x2100);
  add_state(t, XFRM_AF_INET6, XFRM_AF_INET6, XFRM_MODE_TRANSPORT, 22, 0x2200);
  dst_release(f.rt6);
  struct flowi6 fl6 = {};
  fl6.daddr = in6(B6);
  f.rt6 = ip6_route_output_flags(&init_net, nullptr, &fl6, 0);
  xfrm_flow fl = flow_of(XFRM_AF_INET6, f.dev->ifindex);
  dst_hold(f.rt6);
  struct route_dst *d = xfrm_lookup(&init_net, f.rt6, &fl, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(d) && d != f.rt6 && d->xfrm);
  struct xfrm_dst *first = xfrm_dst_of(d), *second = xfrm_dst_of(first->child);
  KT_ASSERT_TRUE(t, first->child->xfrm != nullptr);
  struct inet6_device *idev = __in6_dev_get(f.dev), *lo = __in6_dev_get(init_net.loopback_dev);
  KT_EXPECT_TRUE(t, first->u.rt6.idev == idev && second->u.rt6.idev == idev);
  KT_EXPECT_TRUE(t, !memcmp(&first->u.rt6.dst_key, &rt6_of(f.rt6)->dst_key, sizeof(struct rt6key)));
  KT_EXPECT_TRUE(t, rt6_on_uncached_list(&first->u.rt6));
  // The device's own timers (address and group-membership work) take and
  // drop references on its record too; with them held off the counts
  // change only by what the moves do.
  local_bh_disable();
  unsigned int idev_refs = refcount_read(&idev->refcnt), lo_refs = refcount_read(&lo->refcnt);
  d->ops->ifdown(d, f.dev, 0);  // not unregistering: nothing moves
  KT_EXPECT_TRUE(t, first->u.rt6.idev == idev);
  d->ops->ifdown(d, f.dev, 1);
  KT_EXPECT_TRUE(t, first->u.rt6.idev == lo && second->u.rt6.idev == lo);
  KT_EXPECT_EQ(t, refcount_read(&idev->refcnt), idev_refs - 2);
  KT_EXPECT_EQ(t, refcount_read(&lo->refcnt), lo_refs + 2);
  local_bh_enable();
  KT_EXPECT_TRUE(t, second->u.dst.dev == init_net.loopback_dev);
  dst_release(d);
  xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
  xfrm_state_flush(&init_net, 0, false, true);
  xfrm_flush_gc();
  rcu_barrier();
  KT_EXPECT_EQ(t, refcount_read(&lo->refcnt), lo_refs);
  teardown(&f);
}

// The plain route's output, standing in for the wire: keeps each packet's first bytes.
constexpr int WIRE_KEEP = 112;
u8 wire[3][WIRE_KEEP];
unsigned int wire_len[3];
int wire_count;
int wire_output(struct net_namespace *, struct sock *, struct skbuff *skb) {
  if (wire_count < 3) {
    unsigned int n = skb->len < WIRE_KEEP ? skb->len : WIRE_KEEP;
    skb_copy_bits(skb, skb_network_offset(skb), wire[wire_count], (int)n);
    wire_len[wire_count] = skb->len;
  }
  wire_count++;
  kfree_skb(skb);
  return 0;
}

// A local UDP packet with 8 payload bytes of the inner family on route d.
struct skbuff *local_packet(u16 family, struct route_dst *d) {
  struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
  skb_reserve(skb, 128);
  skb_reset_network_header(skb);
  unsigned int hl = family == XFRM_AF_INET6 ? 40 : 20;
  u8 *p = skb_put_zero(skb, hl + 16);
  if (family == XFRM_AF_INET6) {
    p[0] = 0x60 | 0x0a, p[1] = 0x01, p[2] = 0x23, p[3] = 0x45;  // class 0xa0, label 0x12345
    p[4] = 0, p[5] = 16, p[6] = 17, p[7] = 64;
    memcpy(p + 8, A6.bytes, 16);
    memcpy(p + 24, B6.bytes, 16);
    skb->protocol = __builtin_bswap16(0x86dd);
  } else {
    auto *iph = (ipv4_header *)p;
    iph->ver_ihl = 0x45;
    iph->tos = 0xa0;
    iph->tot_len = __builtin_bswap16(36);
    iph->ttl = 64;
    iph->protocol = 17;
    iph->saddr = A4.a4;
    iph->daddr = B4.a4;
    skb->protocol = __builtin_bswap16(0x0800);
  }
  p[hl] = 0x03, p[hl + 1] = 0xe8, p[hl + 2] = 0x07, p[hl + 3] = 0xd0, p[hl + 5] = 16;
  for (int i = 8; i < 16; i++) p[hl + i] = (u8)(0x50 + i);
  skb_set_transport_header(skb, (int)hl);
  skb->local_frag_ok = 1;
  skb_dst_set(skb, d);
  return skb;
}

// The IPv6 transport finish, standing in for local delivery.
int delivered;
u8 delivered_head[56];
unsigned int delivered_len;
int keep_delivered(struct skbuff *skb, int) {
  delivered++;
  delivered_len = skb->len;
  memcpy(delivered_head, skb_network_header(skb), 40);
  memcpy(delivered_head + 40, skb->data, skb->len < 16 ? skb->len : 16);
  kfree_skb(skb);
  return 0;
}

// Wire frame `i` received back over IPv6 on the test device, its ESP
// header next.
void receive_wire(fixture *f, int i, void *tunnel = nullptr) {
  struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
  skb_reserve(skb, 64);
  memcpy(skb_put(skb, wire_len[i]), wire[i], wire_len[i]);
  skb->dev = f->dev;
  skb->protocol = eth_proto(ETH_P_IPV6);
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, 40);
  __skb_pull(skb, 40);
  memset(skb->control_block, 0, sizeof(skb->control_block));
  local_bh_disable();
  xfrm6_rcv_spi(skb, IPPROTO_ESP_XFRM, 0, tunnel);
  local_bh_enable();
}

void receive_back(ktest *t, fixture *f, xfrm_state *x) {
  auto saved = xfrm_ipv6_state_ops.transport_finish;
  xfrm_ipv6_state_ops.transport_finish = keep_delivered;
  delivered = 0;
  for (int i = 0; i < 3; i++) {
    for (int pass = 0; pass < (i == 2 ? 2 : 1); pass++) {  // the last one replayed
      receive_wire(f, i);
    }
    KT_EXPECT_EQ(t, delivered, i + 1);
    KT_EXPECT_EQ(t, delivered_len, 16u);  // the UDP datagram, the IPv6 header moved up to it
    KT_EXPECT_EQ(t, (unsigned)(delivered_head[4] << 8 | delivered_head[5]), 16u);
    KT_EXPECT_EQ(t, delivered_head[40], 0x03);
  }
  KT_EXPECT_EQ(t, x->stats.replay, 1u);
  xfrm_ipv6_state_ops.transport_finish = saved;
}

// Decapsulated packets re-enter the stack: a tap of the inner family on the
// test device keeps the first one.
constexpr unsigned int TAP_KEEP = 80;
u8 tapped[TAP_KEEP];
unsigned int tapped_len;
int tap_count;
int inner_tap(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  if (!tap_count) {
    tapped_len = skb->len;
    memcpy(tapped, skb->data, skb->len < TAP_KEEP ? skb->len : TAP_KEEP);
  }
  __atomic_add_fetch(&tap_count, 1, __ATOMIC_SEQ_CST);
  kfree_skb(skb);
  return 0;
}

// The first frame on the wire, received back over IPv6 (generously waited
// for: the re-entry runs from a softirq): true when the tap got it.
bool receive_inner(fixture *f, u16 inner) {
  static struct rx_protocol_handler tap;
  tap = {};
  tap.proto_type = eth_proto(inner == XFRM_AF_INET6 ? ETH_P_IPV6 : ETH_P_IP);
  tap.bound_dev = f->dev;
  tap.receive_fn = inner_tap;
  tap_count = 0;
  dev_add_pack(&tap);
  receive_wire(f, 0);
  for (int i = 0; i < 1000 && !__atomic_load_n(&tap_count, __ATOMIC_SEQ_CST); i++) {
    softirq_run_pending_now();
    if (!__atomic_load_n(&tap_count, __ATOMIC_SEQ_CST)) msleep(5);
  }
  dev_remove_pack(&tap);
  return __atomic_load_n(&tap_count, __ATOMIC_SEQ_CST) > 0;
}

u32 be32_at(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Three packets of a flow under a policy leave with the state's SPI and
// sequence numbers 1, 2, 3, the outer header of the state's family and the
// inner packet (or, in BEET, its payload) behind the transform.
void t_output_by_mode(ktest *t) {
  struct row {
    const char *what;
    u16 inner, outer;
    u8 mode;
  } rows[] = {
      {"transport", XFRM_AF_INET6, XFRM_AF_INET6, XFRM_MODE_TRANSPORT},
      {"tunnel v6 in v6", XFRM_AF_INET6, XFRM_AF_INET6, XFRM_MODE_TUNNEL},
      {"tunnel v4 in v6", XFRM_AF_INET, XFRM_AF_INET6, XFRM_MODE_TUNNEL},
      {"tunnel v6 in v4", XFRM_AF_INET6, XFRM_AF_INET, XFRM_MODE_TUNNEL},
      {"beet v6", XFRM_AF_INET6, XFRM_AF_INET6, XFRM_MODE_BEET},
  };
  for (auto &r : rows) {
    ktest_note("%s", r.what);
    fixture f;
    if (!setup(t, &f)) return;
    out_policy(t, r.inner, r.outer, r.mode, 31);
    xfrm_state *x = add_state(t, r.inner, r.outer, r.mode, 31, 0x3100);
    // The policy made the IPv4 routes cached before it stale: look the plain one up again.
    struct ipv4_flow_key k = {};
    k.destination = B4.a4;
    k.source = A4.a4;
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &k, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    dst_release(f.rt4);
    f.rt4 = &rt->dst;
    struct route_dst *plain = r.inner == XFRM_AF_INET6 ? f.rt6 : f.rt4;
    struct route_dst *outer = r.outer == XFRM_AF_INET6 ? f.rt6 : f.rt4;
    xfrm_flow fl = flow_of(r.inner, f.dev->ifindex);
    dst_hold(plain);
    struct route_dst *d = xfrm_lookup(&init_net, plain, &fl, nullptr, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(d) && d->xfrm == x);
    // The wire is the outer route: the one the bundle ends in.
    struct route_dst *path = xfrm_dst_of(d)->path;
    KT_ASSERT_TRUE(t, path != nullptr && path->ops->family == r.outer);
    // A fresh bundle passes its check, its path (of either family) included.
    KT_EXPECT_TRUE(t, d->ops->check(d, 0) == d);
    (void)outer;
    auto saved = path->output;
    path->output = wire_output;
    wire_count = 0;
    for (int i = 0; i < 3; i++) {
      dst_hold(d);
      KT_EXPECT_EQ(t, d->output(&init_net, nullptr, local_packet(r.inner, d)), 0);
    }
    path->output = saved;
    KT_EXPECT_EQ(t, wire_count, 3);
    unsigned int ohl = r.outer == XFRM_AF_INET6 ? 40 : 20, ihl = r.inner == XFRM_AF_INET6 ? 40 : 20;
    unsigned int inner_len = r.mode == XFRM_MODE_TUNNEL ? ihl + 16 : 16;
    for (int i = 0; i < 3 && i < wire_count; i++) {
      const u8 *p = wire[i];
      KT_EXPECT_EQ(t, wire_len[i], ohl + NULL_ESP_HEADER + inner_len);
      if (r.outer == XFRM_AF_INET6) {
        KT_EXPECT_EQ(t, p[0] >> 4, 6);
        KT_EXPECT_EQ(t, p[6], IPPROTO_ESP_XFRM);
        KT_EXPECT_EQ(t, (unsigned)(p[4] << 8 | p[5]), wire_len[i] - 40);
        KT_EXPECT_TRUE(t, !memcmp(p + 8, A6.bytes, 16) && !memcmp(p + 24, B6.bytes, 16));
        if (r.mode != XFRM_MODE_TRANSPORT) {
          // Class 0xa0 from the inner header, and the inner flow label where it had one.
          KT_EXPECT_EQ(t, (u8)((p[0] & 0xf) << 4 | p[1] >> 4), 0xa0);
          u32 label = (u32)(p[1] & 0xf) << 16 | (u32)p[2] << 8 | p[3];
          KT_EXPECT_EQ(t, label, r.inner == XFRM_AF_INET6 ? 0x12345u : 0u);
        }
      } else {
        KT_EXPECT_EQ(t, p[0], 0x45);
        KT_EXPECT_EQ(t, p[9], IPPROTO_ESP_XFRM);
      }
      KT_EXPECT_EQ(t, be32_at(p + ohl), 0x3100u);
      KT_EXPECT_EQ(t, be32_at(p + ohl + 4), (u32)(i + 1));
      const u8 *in = p + ohl + NULL_ESP_HEADER;
      u8 next = p[ohl + 11];
      if (r.mode == XFRM_MODE_TUNNEL) {
        KT_EXPECT_EQ(t, next, r.inner == XFRM_AF_INET6 ? 41 : 4);
        KT_EXPECT_EQ(t, in[0] >> 4, r.inner == XFRM_AF_INET6 ? 6 : 4);
        KT_EXPECT_EQ(t, in[ihl], 0x03);
      } else {
        KT_EXPECT_EQ(t, next, 17);
        KT_EXPECT_EQ(t, in[0], 0x03);  // the UDP header follows the transform
        KT_EXPECT_EQ(t, in[15], 0x5f);
      }
    }
    KT_EXPECT_EQ(t, x->usage.packets, 3u);
    if (r.mode == XFRM_MODE_TRANSPORT) {
      receive_back(t, &f, x);
    } else if (r.outer == XFRM_AF_INET6 && KT_EXPECT_TRUE(t, receive_inner(&f, r.inner))) {
      // The inner packet as it left; BEET rebuilds its header from the selector and the outer fields.
      KT_EXPECT_EQ(t, tapped_len, ihl + 16);
      KT_EXPECT_EQ(t, tapped[0] >> 4, r.inner == XFRM_AF_INET6 ? 6 : 4);
      KT_EXPECT_EQ(t, tapped[ihl], 0x03);
      KT_EXPECT_EQ(t, tapped[ihl + 15], 0x5f);
      if (r.inner == XFRM_AF_INET6) {
        KT_EXPECT_EQ(t, (unsigned)(tapped[4] << 8 | tapped[5]), 16u);
        KT_EXPECT_EQ(t, tapped[6], 17);
        KT_EXPECT_EQ(t, tapped[7], r.mode == XFRM_MODE_BEET ? wire[0][7] : 64);
        KT_EXPECT_TRUE(t, !memcmp(tapped + 8, A6.bytes, 16) && !memcmp(tapped + 24, B6.bytes, 16));
        KT_EXPECT_EQ(t, (u8)((tapped[0] & 0xf) << 4 | tapped[1] >> 4), 0xa0);
      }
      KT_EXPECT_EQ(t, x->usage.packets, 4u);
    }
    dst_release(d);
    teardown(&f);
  }
}

// A bundle entry passes path-MTU updates and redirects to the plain route
// it rides on, not to the outer route the bundle ends in.
const route_dst *pmtu_on, *redirect_on;
u32 pmtu_seen;
void fake_update_pmtu(struct route_dst *d, struct sock *, struct skbuff *, u32 mtu, bool) {
  pmtu_on = d;
  pmtu_seen = mtu;
}
void fake_redirect(struct route_dst *d, struct sock *, struct skbuff *) { redirect_on = d; }

void t_bundle_route_ops(ktest *t) {
  static struct route_dst_ops fake_ops;
  fake_ops = {};
  fake_ops.update_pmtu = fake_update_pmtu;
  fake_ops.redirect = fake_redirect;
  auto *entry = (struct xfrm_dst *)kzalloc(sizeof(struct xfrm_dst), GFP_KERNEL);
  auto *under = (struct route_dst *)kzalloc(sizeof(struct route_dst), GFP_KERNEL);
  auto *outer = (struct route_dst *)kzalloc(sizeof(struct route_dst), GFP_KERNEL);
  KT_ASSERT_TRUE(t, entry && under && outer);
  under->ops = outer->ops = &fake_ops;
  entry->route = under;
  entry->path = outer;
  const u16 families[] = {XFRM_AF_INET, XFRM_AF_INET6};
  for (u16 family : families) {
    ktest_note("family %u", family);
    struct route_dst_ops *ops = xfrm_bundle_ops(&init_net, family);
    KT_ASSERT_TRUE(t, ops != nullptr);
    pmtu_on = redirect_on = nullptr;
    ops->update_pmtu(&entry->u.dst, nullptr, nullptr, 1300, true);
    ops->redirect(&entry->u.dst, nullptr, nullptr);
    KT_EXPECT_TRUE(t, pmtu_on == under && redirect_on == under);
    KT_EXPECT_EQ(t, pmtu_seen, 1300u);
  }
  kfree(entry);
  kfree(under);
  kfree(outer);
}

// A packet that came through a tunnel device is decapsulated only by a
// tunnel-like state: a transport-mode one drops it.
void t_tunnel_needs_tunnel_state(ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  out_policy(t, XFRM_AF_INET6, XFRM_AF_INET6, XFRM_MODE_TRANSPORT, 41);
  xfrm_state *x = add_state(t, XFRM_AF_INET6, XFRM_AF_INET6, XFRM_MODE_TRANSPORT, 41, 0x4100);
  xfrm_flow fl = flow_of(XFRM_AF_INET6, f.dev->ifindex);
  dst_hold(f.rt6);
  struct route_dst *d = xfrm_lookup(&init_net, f.rt6, &fl, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(d) && d->xfrm == x);
  struct route_dst *path = xfrm_dst_of(d)->path;
  auto saved = path->output;
  path->output = wire_output;
  wire_count = 0;
  for (int i = 0; i < 2; i++) {
    dst_hold(d);
    KT_EXPECT_EQ(t, d->output(&init_net, nullptr, local_packet(XFRM_AF_INET6, d)), 0);
  }
  path->output = saved;
  KT_EXPECT_EQ(t, wire_count, 2);
  auto saved_finish = xfrm_ipv6_state_ops.transport_finish;
  xfrm_ipv6_state_ops.transport_finish = keep_delivered;
  delivered = 0;
  static int some_tunnel;
  receive_wire(&f, 0, &some_tunnel);
  KT_EXPECT_EQ(t, delivered, 0);
  receive_wire(&f, 1);
  KT_EXPECT_EQ(t, delivered, 1);
  xfrm_ipv6_state_ops.transport_finish = saved_finish;
  dst_release(d);
  teardown(&f);
}

// ESP in UDP over IPv6: the hook IPv6 sockets use keeps IKE and plain
// datagrams for the socket, swallows keep-alives and hands ESP, stripped of
// the UDP header (and the non-IKE marker), to the ESP handlers.
int encap6_calls, encap6_type;
unsigned int encap6_plen;
u8 encap6_first;
int encap6_input(struct skbuff *skb, int nexthdr, __be32, int encap_type) {
  encap6_calls++;
  encap6_type = nexthdr == IPPROTO_ESP_XFRM ? encap_type : -1;
  const u8 *ip = skb_network_header(skb);
  encap6_plen = (unsigned int)(ip[4] << 8 | ip[5]);
  encap6_first = skb->data[0];
  kfree_skb(skb);
  return 0;
}
int decline6(struct skbuff *) { return -EINVAL; }
int pass6(struct skbuff *, int) { return 1; }
xfrm6_protocol encap6_handler = {decline6, encap6_input, pass6, nullptr, nullptr, 5};

void t_udp_encapsulation(ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  KT_EXPECT_TRUE(t, ipv6_stub->xfrm6_udp_encap_rcv == xfrm_ipv6_udp_encap_receive);
  KT_EXPECT_TRUE(t, ipv6_stub->xfrm6_rcv_encap == xfrm6_rcv_encap);
  KT_ASSERT_EQ(t, xfrm6_protocol_register(&encap6_handler, IPPROTO_ESP_XFRM), 0);
  auto *up = (struct udp_sock *)kzalloc(sizeof(struct udp_sock), GFP_KERNEL);
  KT_ASSERT_TRUE(t, up != nullptr);
  const u8 zero8[8] = {};
  u8 esp[48] = {0xaa, 0, 0, 1, 0, 0, 0, 1};
  u8 marked[56] = {0, 0, 0, 0, 0, 0, 0, 0, 0xbb, 0, 0, 1, 0, 0, 0, 1};
  const u8 keepalive[1] = {0xff};
  const struct {
    const char *what;
    u8 type;
    const u8 *payload;
    unsigned int len;
    int want, handled;
    unsigned int strip;
    u8 first;
  } rows[] = {
      {"no type", 0, esp, 48, 1, 0, 0, 0},
      {"keep-alive", 2, keepalive, 1, 0, 0, 0, 0},
      {"IKE (zero marker)", 2, zero8, 8, 1, 0, 0, 0},
      {"ESP", 2, esp, 48, 0, 1, 8, 0xaa},
      {"non-IKE marker, ESP", 1, marked, 56, 0, 1, 16, 0xbb},
      {"non-IKE type, IKE", 1, esp, 48, 1, 0, 0, 0},
  };
  for (const auto &r : rows) {
    up->encapsulation_type = r.type;
    struct skbuff *skb = alloc_skb(192, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reserve(skb, 32);
    skb_reset_network_header(skb);
    u8 *p = skb_put_zero(skb, 48 + r.len);
    p[0] = 0x60;
    unsigned int plen = 8 + r.len;
    p[4] = (u8)(plen >> 8), p[5] = (u8)plen, p[6] = 17, p[7] = 64;
    memcpy(p + 8, A6.bytes, 16);
    memcpy(p + 24, B6.bytes, 16);
    memcpy(p + 48, r.payload, r.len);
    skb->dev = f.dev;
    skb->protocol = eth_proto(ETH_P_IPV6);
    dst_hold(f.rt6);
    skb_dst_set(skb, f.rt6);
    __skb_pull(skb, 40);
    skb_reset_transport_header(skb);
    encap6_calls = 0;
    encap6_type = 0;
    int ret = ipv6_stub->xfrm6_udp_encap_rcv ? ipv6_stub->xfrm6_udp_encap_rcv(&up->inet.sk, skb) : 1;
    bool ok = ret == r.want && encap6_calls == r.handled;
    if (r.handled) ok = ok && encap6_type == r.type && encap6_plen == plen - r.strip && encap6_first == r.first;
    if (!ok)
      KT_FAIL(t, "row: %s gave %d calls %d type %d plen %u first %u", r.what, ret, encap6_calls, encap6_type,
              encap6_plen, encap6_first);
    if (ret == 1) kfree_skb(skb);
  }
  kfree(up);
  KT_EXPECT_EQ(t, xfrm6_protocol_deregister(&encap6_handler, IPPROTO_ESP_XFRM), 0);
  teardown(&f);
}

// The address-based entry: (destination, source), then (destination, any)
// and (any, any), the wider tries only for wildcard-receive states.
int routing_input(xfrm_state *, struct skbuff *) { return 1; }
int routing_init(xfrm_state *) { return 0; }
const xfrm_type routing6 = {"routing6", nullptr, 43, 0, routing_init, nullptr, routing_input, nullptr, nullptr,
                            nullptr};

void t_input_addr(ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  KT_ASSERT_EQ(t, xfrm_register_type(&routing6, XFRM_AF_INET6), 0);
  const xfrm_address any = {};
  const struct {
    const char *what;
    const xfrm_address *saddr;
    u8 flags;
    int want;
  } rows[] = {
      {"exact pair", &A6, 0, 1},
      {"any source, no wildcard", &any, 0, -1},
      {"any source, wildcard", &any, XFRM_STATE_WILDRECV, 1},
  };
  for (const auto &r : rows) {
    xfrm_state *x = xfrm_state_alloc(&init_net);
    KT_ASSERT_TRUE(t, x != nullptr);
    x->id.daddr = B6;
    x->id.proto = 43;
    x->props.saddr = *r.saddr;
    x->props.family = XFRM_AF_INET6;
    x->props.mode = XFRM_MODE_TRANSPORT;
    x->props.flags = r.flags;
    x->selector.family = XFRM_AF_INET6;
    KT_EXPECT_EQ(t, xfrm_init_state(x), 0);
    KT_EXPECT_EQ(t, xfrm_state_add(x), 0);
    struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_put_zero(skb, 40);
    skb->dev = f.dev;
    local_bh_disable();
    int ret = xfrm6_input_addr(skb, &B6, &A6, 43);
    local_bh_enable();
    const secpath *sp = (const secpath *)skb_ext_find(skb, SKB_EXT_SEC_PATH);
    bool ok = ret == r.want && (ret < 0 || (sp && sp->len == 1 && sp->xvec[0] == x && x->usage.packets == 1));
    if (!ok) KT_FAIL(t, "row: %s gave %d", r.what, ret);
    kfree_skb(skb);
    xfrm_state_delete(x);
  }
  xfrm_state_flush(&init_net, 0, false, true);
  xfrm_unregister_type(&routing6, XFRM_AF_INET6);
  teardown(&f);
}

const ktest_case cases[] = {
    KTEST_CASE(t_records),         KTEST_CASE(t_gc_thresh_tables), KTEST_CASE(t_lookups), KTEST_CASE(t_transport_finish),        KTEST_CASE(t_fill_without_ipv6),
    KTEST_CASE(t_bundle_ifdown),   KTEST_CASE(t_output_by_mode), KTEST_CASE(t_tunnel_needs_tunnel_state),
    KTEST_CASE(t_udp_encapsulation), KTEST_CASE(t_input_addr), KTEST_CASE(t_bundle_route_ops),
};

}  // namespace

KTEST_SUITE(xfrm6_glue, cases);
