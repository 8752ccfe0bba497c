// Lightweight tunnels: the kind registry and its checks, a state built,
// attached to a route and taking over its output, its encoding, sizing and
// comparison; and the per-processor destination cache's validity rules.
#include "dev_fixture.h"
#include "net/dst.h"
#include "net/dst_cache.h"
#include "net/lwtunnel.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

using namespace dev_test;

namespace {

constexpr u16 KIND = LWTUNNEL_ENCAP_RPL;  // not registered by the system

// destroyed doubles as the switch for checked(): while it is non-zero, the route's check fails.
// Each test that reads a counter resets it first.
int outputs, destroyed;

int test_build(struct net_namespace *, struct nlattr *encap, unsigned int, const void *, struct tunnel_state **ts,
               struct netlink_extended_ack *) {
  // The payload must hold the inner header and value, 4 + 4 bytes, or the copy below would read
  // past it. An encap_attr's nest has length 12, less its own 4-byte header exactly 8.
  if (nla_len(encap) < 8) return -EINVAL;
  struct tunnel_state *lws = lwtunnel_state_alloc(4);
  if (!lws) return -ENOMEM;
  lws->type = KIND;
  lws->flags = LWTUNNEL_STATE_OUTPUT_REDIRECT;
  memcpy(lws->data, (const u8 *)nla_data(encap) + 4, 4);  // the inner attribute's value
  *ts = lws;
  return 0;
}
void test_destroy(struct tunnel_state *) { destroyed++; }
// Consumes the packet. The 7 lets t_state see that lwtunnel_output hands this result back
// unchanged.
int test_output(struct net_namespace *, struct sock *, struct skbuff *skb) {
  outputs++;
  kfree_skb(skb);
  return 7;
}
// Writes the same form that test_build reads, a type 1 attribute with the value. test_size has to
// report the space it takes, 4 + 4 bytes.
int test_fill(struct skbuff *skb, struct tunnel_state *lws) { return nla_put(skb, 1, 4, lws->data); }
int test_size(struct tunnel_state *) { return nla_total_size(4); }
// memcmp may return any non-zero value; it is reduced to 1, which t_state expects from
// lwtunnel_cmp_encap.
int test_cmp(struct tunnel_state *a, struct tunnel_state *b) { return memcmp(a->data, b->data, 4) != 0; }

const struct tunnel_encap_ops test_ops = {test_build, test_destroy, test_output, nullptr, test_fill,
                                          test_size,  test_cmp,     nullptr,     nullptr};
// Empty, but with an address of its own: it can neither take the slot held by test_ops nor remove
// test_ops from it.
const struct tunnel_encap_ops other_ops = {};

// A nest holding one 4-byte attribute.
struct encap_attr {
  // Netlink lengths include the 4-byte header: the inner attribute is 4 + 4 = 8, the nest 4 + 8 =
  // 12.
  struct nlattr nest = {12, 22};
  struct nlattr inner = {8, 1};
  u32 value;
};

void t_registry(struct ktest *t) {
  KT_ASSERT_EQ(t, lwtunnel_encap_add_ops(&test_ops, KIND), 0);
  KT_EXPECT_EQ(t, lwtunnel_encap_add_ops(&other_ops, KIND), -1);
  // A kind outside the range, here 9 and below 0, gives -ERANGE, while a slot held by other
  // operations gives -1.
  KT_EXPECT_EQ(t, lwtunnel_encap_add_ops(&other_ops, 9), -ERANGE);
  KT_EXPECT_EQ(t, lwtunnel_encap_del_ops(&other_ops, KIND), -1);
  KT_EXPECT_EQ(t, lwtunnel_encap_del_ops(&other_ops, 0), -ERANGE);

  struct netlink_extended_ack ack = {};
  rtnl_lock();
  KT_EXPECT_EQ(t, lwtunnel_valid_encap_type(0, &ack), -EINVAL);
  KT_EXPECT_STREQ(t, ack.msg, "Unknown lwt encapsulation type");
  // A known kind without registered operations is told apart from an unknown one by both code and
  // message.
  KT_EXPECT_EQ(t, lwtunnel_valid_encap_type(LWTUNNEL_ENCAP_ILA, &ack), -EOPNOTSUPP);
  KT_EXPECT_STREQ(t, ack.msg, "lwt encapsulation type not supported");
  KT_EXPECT_EQ(t, lwtunnel_valid_encap_type(KIND, &ack), 0);
  KT_EXPECT_EQ(t, lwtunnel_valid_encap_type(LWTUNNEL_ENCAP_IP, &ack), 0);
  // Multipath lists: each nexthop's kind is checked.
  struct {
    u16 len;
    u8 flags, hops;
    s32 ifindex;
    // The fields above form an 8-byte nexthop header. The attribute takes 4 + 2 bytes, padded to
    // 8, so len is 16.
    struct nlattr type;
    u16 kind, pad;
  } mp = {16, 0, 0, 1, {6, 21}, KIND, 0};
  KT_EXPECT_EQ(t, lwtunnel_valid_encap_type_attr(&mp, sizeof(mp), &ack), 0);
  mp.kind = LWTUNNEL_ENCAP_ILA;
  KT_EXPECT_EQ(t, lwtunnel_valid_encap_type_attr(&mp, sizeof(mp), &ack), -EOPNOTSUPP);
  // Length 5 leaves one byte of payload, too little for the 16-bit kind. The kind is still the
  // unsupported one, so -EINVAL shows that the length is checked first.
  mp.type.len = 5;
  ack = {};
  KT_EXPECT_EQ(t, lwtunnel_valid_encap_type_attr(&mp, sizeof(mp), &ack), -EINVAL);
  KT_EXPECT_STREQ(t, ack.msg, "Invalid RTA_ENCAP_TYPE");
  rtnl_unlock();

  encap_attr a;
  a.value = 0x11223344;
  struct tunnel_state *lws = nullptr;
  KT_EXPECT_EQ(t, lwtunnel_build_state(&init_net, 0, &a.nest, 2, nullptr, &lws, &ack), -EINVAL);
  KT_EXPECT_STREQ(t, ack.msg, "Unknown LWT encapsulation type");
  KT_EXPECT_EQ(t, lwtunnel_build_state(&init_net, LWTUNNEL_ENCAP_BPF, &a.nest, 2, nullptr, &lws, &ack), -EOPNOTSUPP);
  KT_EXPECT_STREQ(t, ack.msg, "LWT encapsulation type not supported");
  KT_EXPECT_TRUE(t, lws == nullptr);
  // t_state registers the same kind again and needs the slot free.
  KT_EXPECT_EQ(t, lwtunnel_encap_del_ops(&test_ops, KIND), 0);
}

// A state attached to a route takes over its output; it is encoded as a
// nest and the kind, compared by the kind, and destroyed with the route.
void t_state(struct ktest *t) {
  KT_ASSERT_EQ(t, lwtunnel_encap_add_ops(&test_ops, KIND), 0);
  encap_attr a, b;
  a.value = 1;
  b.value = 2;
  struct tunnel_state *x = nullptr, *y = nullptr, *z = nullptr;
  KT_ASSERT_EQ(t, lwtunnel_build_state(&init_net, KIND, &a.nest, 2, nullptr, &x, nullptr), 0);
  KT_ASSERT_EQ(t, lwtunnel_build_state(&init_net, KIND, &a.nest, 2, nullptr, &y, nullptr), 0);
  KT_ASSERT_EQ(t, lwtunnel_build_state(&init_net, KIND, &b.nest, 2, nullptr, &z, nullptr), 0);
  KT_EXPECT_EQ(t, lwtunnel_cmp_encap(nullptr, nullptr), 0);
  KT_EXPECT_EQ(t, lwtunnel_cmp_encap(x, nullptr), 1);
  KT_EXPECT_EQ(t, lwtunnel_cmp_encap(x, y), 0);
  KT_EXPECT_EQ(t, lwtunnel_cmp_encap(x, z), 1);
  // test_size gives 8 and the nest header brings it to 12. The kind attribute is not included; in
  // the filled message below it adds 4 + 2 bytes, padded to 8.
  KT_EXPECT_EQ(t, lwtunnel_get_encap_size(x), nla_total_size(8));
  KT_EXPECT_EQ(t, lwtunnel_get_encap_size(nullptr), 0);

  struct skbuff *msg = nlmsg_new(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, msg != nullptr);
  KT_EXPECT_EQ(t, lwtunnel_fill_encap(msg, x, 22, 21), 0);
  KT_EXPECT_EQ(t, (int)msg->len, 12 + 8);
  const auto *nest = (const struct nlattr *)msg->data;
  KT_EXPECT_EQ(t, nla_type(nest), 22);
  KT_EXPECT_EQ(t, nla_get_u16(nla_find((const struct nlattr *)msg->data, (int)msg->len, 21)), KIND);
  kfree_skb(msg);

  // Output through the kind; transmit has no operation: -95, the packet freed.
  static struct route_dst_ops ops = {};
  if (!ops.kmem_cachep) ops.kmem_cachep = kmem_cache_create("lwt_test_dst", sizeof(struct route_dst), 0, 0, nullptr);
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct route_dst *dst = dst_alloc(&ops, dev, 1, 0, DST_NOCOUNT);
  KT_ASSERT_TRUE(t, dst != nullptr);
  int (*plain)(struct net_namespace *, struct sock *, struct skbuff *) = dst->output;
  // The route takes over the test's reference to x, which is why only y and z are put at the end.
  lwtunnel_set_redirect(dst, x);
  KT_EXPECT_TRUE(t, dst->output == lwtunnel_output && x->orig_output == plain);
  struct skbuff *skb = tst_frame(dev, 0x0800, 64);
  KT_ASSERT_TRUE(t, skb != nullptr);
  // The skb drops the route reference it was given when it is freed, so it gets one of its own and
  // the test's stays.
  dst_hold(dst);
  skb_dst_set(skb, dst);
  outputs = 0;
  KT_EXPECT_EQ(t, dst->output(&init_net, nullptr, skb), 7);
  KT_EXPECT_EQ(t, outputs, 1);
  skb = tst_frame(dev, 0x0800, 64);
  KT_ASSERT_TRUE(t, skb != nullptr);
  dst_hold(dst);
  skb_dst_set(skb, dst);
  KT_EXPECT_EQ(t, lwtunnel_xmit(skb), -EOPNOTSUPP);
  skb = tst_frame(dev, 0x0800, 64);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, lwtunnel_input(skb), -EINVAL);  // no route

  destroyed = 0;
  dst_release_immediate(dst);
  KT_EXPECT_EQ(t, destroyed, 1);
  lwtstate_put(y);
  lwtstate_put(z);
  KT_EXPECT_EQ(t, destroyed, 3);
  // Callbacks still queued with RCU must finish before the device and the kind's operations go
  // away.
  synchronize_rcu();
  rcu_barrier();
  tst_destroy(dev);
  KT_EXPECT_EQ(t, lwtunnel_encap_del_ops(&test_ops, KIND), 0);
}

struct route_dst *checked(struct route_dst *dst, u32) { return destroyed ? nullptr : dst; }

// Waits until the tick count moves on, so that a fresh lookup counts as
// later than a reset.
void next_tick(void) {
  unsigned long j = jiffies;
  while (jiffies == j) msleep(10);
}

void t_dst_cache(struct ktest *t) {
  static struct route_dst_ops ops = {};
  if (!ops.kmem_cachep) ops.kmem_cachep = kmem_cache_create("dst_cache_test", sizeof(struct route_dst), 0, 0, nullptr);
  ops.check = checked;
  destroyed = 0;
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  // The obsolete value makes a lookup consult ops.check, which the failing check further down
  // depends on.
  struct route_dst *dst = dst_alloc(&ops, dev, 1, DST_OBSOLETE_FORCE_CHK, DST_NOCOUNT);
  KT_ASSERT_TRUE(t, dst != nullptr);
  struct dst_cache off = {};
  dst_cache_set_ip4(&off, dst, 1);  // a disabled cache does nothing
  KT_EXPECT_TRUE(t, dst_cache_get(&off) == nullptr);

  struct dst_cache c;
  KT_ASSERT_EQ(t, dst_cache_init(&c, GFP_KERNEL), 0);
  next_tick();
  __be32 saddr = 0;
  KT_EXPECT_TRUE(t, dst_cache_get_ip4(&c, &saddr) == nullptr);
  dst_cache_set_ip4(&c, dst, 0x0100000a);
  // One reference is the test's, the other the cache's. A successful lookup takes one more, which
  // the caller has to release.
  KT_EXPECT_EQ(t, atomic_read(&dst->refcnt), 2);
  struct route_dst *got = (struct route_dst *)dst_cache_get_ip4(&c, &saddr);
  KT_EXPECT_TRUE(t, got == dst && saddr == 0x0100000a);
  dst_release(got);

  // Right after a reset the still valid route is not returned; the next set is.
  dst_cache_reset_now(&c);
  KT_EXPECT_EQ(t, atomic_read(&dst->refcnt), 1);
  dst_cache_set_ip4(&c, dst, 0x0200000a);
  // With no tick awaited since the reset, the entry counts as stale: the lookup returns nothing
  // and drops the cache's reference, so the count is back at 1.
  KT_EXPECT_TRUE(t, dst_cache_get(&c) == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&dst->refcnt), 1);
  next_tick();
  // This miss is needed: it marks the entry as looked up after the reset, so the route set next is
  // returned.
  KT_EXPECT_TRUE(t, dst_cache_get(&c) == nullptr);
  dst_cache_set_ip4(&c, dst, 0x0200000a);
  got = dst_cache_get(&c);
  KT_EXPECT_TRUE(t, got == dst);
  dst_release(got);

  // A route whose check fails is dropped.
  destroyed = 1;
  KT_EXPECT_TRUE(t, dst_cache_get(&c) == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&dst->refcnt), 1);
  destroyed = 0;
  // Puts a route back so that dst_cache_destroy has a reference to release; the count of 1
  // afterwards shows that it did.
  dst_cache_set_ip4(&c, dst, 0);
  dst_cache_destroy(&c);
  KT_EXPECT_EQ(t, atomic_read(&dst->refcnt), 1);
  dst_release_immediate(dst);
  tst_destroy(dev);
}

const struct ktest_case cases[] = {KTEST_CASE(t_registry), KTEST_CASE(t_state), KTEST_CASE(t_dst_cache)};

} // namespace

KTEST_SUITE(lwtunnel, cases);
