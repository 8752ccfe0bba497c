// Destination entries: counting in the family, the last reference freeing
// after a grace period, an underflow reported and not freed twice, the
// device going away, copy-on-write metrics, and metadata entries with
// their per-processor form.
#include "dev_fixture.h"
#include "net/dst.h"
#include "net/dst_cache.h"
#include "net/dst_metadata.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/percpu.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"

using namespace dev_test;

namespace {

unsigned int destroyed, ifdowns;
void t_destroy(struct route_dst *) { destroyed++; }
void t_ifdown(struct route_dst *, struct net_device *, int how) { ifdowns += (unsigned int)how; }

struct route_dst_ops test_ops = {};

void t_lifecycle(struct ktest *t) {
  test_ops.family = 99;
  test_ops.destroy = t_destroy;
  test_ops.ifdown = t_ifdown;
  if (!test_ops.kmem_cachep) test_ops.kmem_cachep = kmem_cache_create("test_dst", sizeof(struct route_dst), 0, 0, nullptr);
  KT_ASSERT_TRUE(t, test_ops.kmem_cachep != nullptr);
  dst_release(nullptr);
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  int refs = netdev_refcnt_read(dev);
  destroyed = ifdowns = 0;
  struct route_dst *dst = dst_alloc(&test_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, 0);
  KT_ASSERT_TRUE(t, dst != nullptr);
  KT_EXPECT_EQ(t, atomic64_read(&test_ops.pcpuc_entries), 1ll);
  KT_EXPECT_EQ(t, netdev_refcnt_read(dev), refs + 1);
  KT_EXPECT_EQ(t, dst_metrics_ptr(dst)[1], 0u);
  KT_EXPECT_EQ(t, dst_blackhole_mtu(dst), 1500u);

  // Metrics: the first write copies the shared block.
  u32 *m = dst_cow_metrics_generic(dst, dst->metrics);
  KT_ASSERT_TRUE(t, m != nullptr);
  m[1] = 1400;
  KT_EXPECT_EQ(t, dst_blackhole_mtu(dst), 1400u);
  KT_EXPECT_EQ(t, dst_default_metrics.metrics[1], 0u);
  __dst_destroy_metrics_generic(dst, dst->metrics);
  KT_EXPECT_EQ(t, dst_metrics_ptr(dst)[1], 0u);

  // The device goes away: the entry is dead and points at the blackhole.
  dst_dev_put(dst);
  KT_EXPECT_EQ(t, dst->obsolete, DST_OBSOLETE_DEAD);
  KT_EXPECT_TRUE(t, dst->dev == blackhole_netdev);
  KT_EXPECT_EQ(t, ifdowns, 1u);
  KT_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);
  tst_destroy(dev);

  KT_EXPECT_TRUE(t, dst_hold_safe(dst));
  dst_release(dst);
  dst_release(dst);
  KT_EXPECT_FALSE(t, dst_hold_safe(dst));
  synchronize_rcu();
  rcu_barrier();
  KT_EXPECT_EQ(t, destroyed, 1u);
  KT_EXPECT_EQ(t, atomic64_read(&test_ops.pcpuc_entries), 0ll);

  // An underflow is reported and frees nothing more.
  struct route_dst *d2 = dst_alloc(&test_ops, nullptr, 0, 0, DST_NOCOUNT);
  KT_ASSERT_TRUE(t, d2 != nullptr);
  ktest_capture_buffer<2048> cap;
  cap.start();
  dst_release_immediate(d2);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("dst_release_immediate underflow"));
  KT_EXPECT_EQ(t, destroyed, 1u);
  kmem_cache_free(test_ops.kmem_cachep, d2);
}

// Metadata entries, alone or one per processor: a zeroed record of the
// kind holding one reference, with the metadata operations, and freeing it
// releases the route its tunnel's route cache holds.
void t_metadata_entries(struct ktest *t) {
  if (!test_ops.kmem_cachep) test_ops.kmem_cachep = kmem_cache_create("test_dst", sizeof(struct route_dst), 0, 0, nullptr);
  KT_ASSERT_TRUE(t, test_ops.kmem_cachep != nullptr);
  const bool per_processor[] = {false, true};
  for (bool percpu : per_processor) {
    struct metadata_dst *md = percpu ? metadata_dst_alloc_percpu(8, METADATA_IP_TUNNEL, GFP_KERNEL)
                                     : metadata_dst_alloc(8, METADATA_IP_TUNNEL, GFP_KERNEL);
    KT_ASSERT_TRUE(t, md != nullptr);
    struct metadata_dst *one = per_cpu_ptr(md, 0);
    KT_EXPECT_EQ(t, one->dst.flags, (u16)(DST_METADATA | DST_NOCOUNT));
    KT_EXPECT_EQ(t, atomic_read(&one->dst.refcnt), 1);
    KT_EXPECT_EQ(t, one->dst.obsolete, DST_OBSOLETE_NONE);
    KT_EXPECT_TRUE(t, one->dst.dev == nullptr);
    KT_EXPECT_TRUE(t, one->dst.ops->mtu == dst_blackhole_mtu && !one->dst.ops->check && !one->dst.ops->neigh_lookup);
    KT_EXPECT_EQ(t, one->type, (u32)METADATA_IP_TUNNEL);
    const u8 *opts = (const u8 *)ip_tunnel_info_opts(&one->u.tun_info);
    unsigned int nonzero = 0;
    for (int i = 0; i < 8; i++) nonzero += opts[i] != 0;
    KT_EXPECT_EQ(t, nonzero, 0u);
    struct dst_cache *cache = &one->u.tun_info.dst_cache;
    KT_ASSERT_EQ(t, dst_cache_init(cache, GFP_KERNEL), 0);
    struct route_dst *rt = dst_alloc(&test_ops, nullptr, 1, DST_OBSOLETE_NONE, DST_NOCOUNT);
    KT_ASSERT_TRUE(t, rt != nullptr);
    dst_cache_set_ip4(cache, rt, 0);
    KT_EXPECT_EQ(t, atomic_read(&rt->refcnt), 2);
    if (percpu)
      metadata_dst_free_percpu(md);
    else
      metadata_dst_free(md);
    KT_EXPECT_EQ(t, atomic_read(&rt->refcnt), 1);
    dst_release_immediate(rt);
  }
}

const struct ktest_case dst_cases[] = {
    KTEST_CASE(t_lifecycle),
    KTEST_CASE(t_metadata_entries),
};

} // namespace

KTEST_SUITE(dst, dst_cases);
