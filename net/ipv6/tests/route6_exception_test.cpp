// IPv6 route exceptions: path-MTU reports that are ignored, create,
// replace or are refused; the per-bucket depth limit that drops the oldest;
// aging by expiry, idleness and lost routers, and a plain lookup's use
// keeping one; device MTU changes lowering and raising learned MTUs;
// flushing a next hop's table; dumps of them; a redirect taken by a
// source-specific route found by backtracking.
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/socket.h"
#include "net/route6_exception.h"
#include "net/rtnetlink.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6_net;
struct net_namespace *net() { return &init_net; }

// A fixture: one /48 entry in its own table on a test device, and a plain copy of it.
struct fixture {
  struct fib6_table *tb;
  struct net_device *dev;
  struct fib6_info *e;
  struct rt6_entry *copy;
  struct fib6_lookup_result res;
};

bool setup(struct fixture *f, u32 table, u16 gw = 0) {
  f->tb = fib6_new_table(net(), table);
  f->dev = dev_test::tst_create();
  if (!f->tb || !f->dev) return false;
  struct fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
  rt->dst.addr = a6_net(0x2001, 0xdb8, 0x110);
  rt->dst.plen = 48;
  rt->metric = 1024;
  rt->table = f->tb;
  rt->type = RTN6_UNICAST;
  rt->nh[0].dev = f->dev;
  dev_hold(f->dev);
  if (gw) {
    rt->nh[0].gw_family = 10;
    rt->nh[0].gw = a6_net(0xfe80, 0, 0, gw);
  }
  rt->nh[0].weight = 1;
  struct nl_info info = {nullptr, net(), 0, false, false};
  local_bh_disable();
  int err = fib6_insert_route(&f->tb->root, rt, &info, nullptr);
  local_bh_enable();
  if (err) return false;
  f->e = rt;
  f->res = {&rt->nh[0], rt, rt->flags, rt->type};
  f->copy = ip6_route_create_copy(&f->res);
  return f->copy != ipv6_net(net())->ip6_null_entry;
}

void teardown(struct fixture *f) {
  dst_release(&f->copy->dst);
  struct nl_info info = {nullptr, net(), 0, false, false};
  local_bh_disable();
  fib6_remove_route(f->e, &info);
  local_bh_enable();
  fib6_info_release(f->e);
  dev_test::tst_destroy(f->dev);
}

// A packet-too-big about dst as the quoted header gives it.
void report(struct fixture *f, const struct in6_addr &dst, u32 mtu) {
  u8 iph[40] = {0x60};
  struct in6_addr src = a6_net(0x2001, 0xdb8, 0x999, 1);
  memcpy(iph + 8, &src, 16);
  memcpy(iph + 24, &dst, 16);
  ip6_route_update_pmtu_core(&f->copy->dst, nullptr, iph, mtu, false);
}

struct rt6_entry *find(struct fixture *f, const struct in6_addr &dst) {
  rcu_read_lock();
  struct rt6_entry *rt = rt6_exception_lookup(&f->res, &dst, nullptr);
  rcu_read_unlock();
  return rt;
}

u32 mtu_of(const struct rt6_entry *rt) { return dst_metrics_ptr(&rt->dst)[1]; }

void t_pmtu_reports(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, setup(&f, 1110));
  struct ipv6_netns_state *s = ipv6_net(net());
  u32 dev_mtu = ip6_route_mtu(&f.copy->dst);
  KT_ASSERT_EQ(t, dev_mtu, 1500u);
  struct in6_addr d = a6_net(0x2001, 0xdb8, 0x110, 7);
  u32 before = s->rt6_stats->cached_routes;
  // Removing a cached route the table does not hold: -ENOENT, before the
  // next hop has a table and after.
  struct rt6_entry *stray = ip6_route_cache_alloc(&f.res, &d, nullptr);
  KT_ASSERT_TRUE(t, stray != nullptr);
  KT_EXPECT_EQ(t, rt6_exception_remove_route(stray), -ENOENT);
  // Below the IPv6 minimum, or not below the route's MTU: nothing is learned.
  static const u32 ignored[] = {1200, 1279, 1500, 9000};
  for (u32 m : ignored) {
    report(&f, d, m);
    KT_EXPECT_TRUE(t, find(&f, d) == nullptr);
  }
  int serial = f.e->node->serial;
  report(&f, d, 1400);
  struct rt6_entry *x = find(&f, d);
  KT_ASSERT_TRUE(t, x != nullptr);
  KT_EXPECT_EQ(t, mtu_of(x), 1400u);
  KT_EXPECT_EQ(t, ip6_route_mtu(&x->dst), 1400u);
  KT_EXPECT_TRUE(t, (x->route_flags & (RTF6_CACHE | RTF6_EXPIRES | RTF6_MODIFIED)) ==
                        (RTF6_CACHE | RTF6_EXPIRES | RTF6_MODIFIED));
  long left = (long)(x->dst.expires - jiffies);
  KT_EXPECT_TRUE(t, left > 0 && left <= s->ip6_rt_mtu_expires);
  KT_EXPECT_EQ(t, s->rt6_stats->cached_routes, before + 1);
  // Cached copies of the entry see the change through the node's serial.
  KT_EXPECT_NE(t, f.e->node->serial, serial);
  KT_EXPECT_EQ(t, ip6_mtu_of_result(&f.res, &d, nullptr), 1400u);
  // A lower report replaces the exception.
  report(&f, d, 1300);
  struct rt6_entry *y = find(&f, d);
  KT_ASSERT_TRUE(t, y != nullptr && y != x);
  KT_EXPECT_EQ(t, mtu_of(y), 1300u);
  KT_EXPECT_EQ(t, rt6_exception_bucket_depth(&f.e->nh[0], &d, nullptr), 1);
  KT_EXPECT_EQ(t, s->rt6_stats->cached_routes, before + 1);
  // A report on the exception itself updates it in place.
  u8 iph[40] = {0x60};
  memcpy(iph + 24, &d, 16);
  ip6_route_update_pmtu_core(&y->dst, nullptr, iph, 1290, false);
  KT_EXPECT_TRUE(t, find(&f, d) == y);
  KT_EXPECT_EQ(t, mtu_of(y), 1290u);
  // An exception never raises the MTU above the entry's.
  struct rt6_entry *big = ip6_route_cache_alloc(&f.res, &d, nullptr);
  KT_ASSERT_TRUE(t, big != nullptr);
  struct dst_metrics *m = (struct dst_metrics *)kzalloc(sizeof(*m), GFP_KERNEL);
  refcount_set(&m->refcnt, 1);
  m->metrics[1] = 1500;
  if (big->dst.metrics & DST_METRICS_REFCOUNTED) {
    auto *o = (struct dst_metrics *)dst_metrics_ptr(&big->dst);
    if (refcount_dec_and_test(&o->refcnt)) kfree(o);
  }
  big->dst.metrics = (unsigned long)m | DST_METRICS_REFCOUNTED;
  KT_EXPECT_EQ(t, rt6_exception_insert(big, &f.res), -EINVAL);
  dst_release_immediate(&big->dst);
  KT_EXPECT_TRUE(t, find(&f, d) == y);
  // Removing the cached route removes its exception.
  KT_EXPECT_EQ(t, rt6_exception_remove_route(y), 0);
  KT_EXPECT_TRUE(t, find(&f, d) == nullptr);
  KT_EXPECT_EQ(t, rt6_exception_remove_route(f.copy), -EINVAL);
  KT_EXPECT_EQ(t, rt6_exception_remove_route(stray), -ENOENT);
  dst_release_immediate(&stray->dst);
  KT_EXPECT_EQ(t, s->rt6_stats->cached_routes, before);
  teardown(&f);
}

// A delete naming an exception (the cloned flag): none for the destination
// succeeds without a change; one through another device or gateway is no
// match; the right one goes.
void t_delete_by_config(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, setup(&f, 1115, 1));
  struct in6_addr d = a6_net(0x2001, 0xdb8, 0x110, 5), none = a6_net(0x2001, 0xdb8, 0x110, 6);
  report(&f, d, 1400);
  KT_ASSERT_TRUE(t, find(&f, d) != nullptr);
  const struct {
    const char *what;
    struct in6_addr dst;
    int ifindex;
    u16 gw;
    u32 metric;
    int err;
    bool left;
  } cases[] = {
      {"no exception for the destination", none, 0, 0, 0, 0, true},
      {"no exception, other metric", none, 0, 0, 77, 0, true},
      {"another device", d, f.dev->ifindex + 1000, 0, 0, -ESRCH, true},
      {"another gateway", d, 0, 2, 0, -ESRCH, true},
      {"the exception", d, f.dev->ifindex, 1, 0, 0, false},
      {"the same again", d, 0, 0, 0, 0, false},
  };
  for (auto &c : cases) {
    struct ip6_route_config cfg = {};
    cfg.table = 1115;
    cfg.dst = c.dst;
    cfg.dst_len = 128;
    cfg.flags = RTF6_UP | RTF6_CACHE;
    cfg.ifindex = c.ifindex;
    cfg.metric = c.metric;
    if (c.gw) {
      cfg.flags |= RTF6_GATEWAY;
      cfg.gateway = a6_net(0xfe80, 0, 0, c.gw);
    }
    cfg.nlinfo.net = net();
    rtnl_lock();
    int err = ip6_route_config_del(&cfg, nullptr);
    rtnl_unlock();
    if (err != c.err) KT_FAIL(t, "%s: %d, not %d", c.what, err, c.err);
    if ((find(&f, d) != nullptr) != c.left) KT_FAIL(t, "%s: exception %s", c.what, c.left ? "gone" : "left");
  }
  teardown(&f);
}

void t_bucket_depth(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, setup(&f, 1111));
  // Twelve destinations of one bucket.
  struct in6_addr same[12];
  int found = 0;
  unsigned int want = rt6_exception_bucket_index(&f.e->dst.addr, nullptr);
  for (u16 i = 1; found < 12 && i < 60000; i++) {
    struct in6_addr d = a6_net(0x2001, 0xdb8, 0x110, i);
    if (rt6_exception_bucket_index(&d, nullptr) == want) same[found++] = d;
  }
  KT_ASSERT_EQ(t, found, 12);
  for (int i = 0; i < 12; i++) {
    report(&f, same[i], 1400);
    int depth = rt6_exception_bucket_depth(&f.e->nh[0], &same[i], nullptr);
    KT_EXPECT_TRUE(t, depth >= 1 && depth <= RT6_EXCEPTION_DEPTH_BASE + 4);
  }
  int depth = rt6_exception_bucket_depth(&f.e->nh[0], &same[0], nullptr);
  KT_EXPECT_TRUE(t, depth >= RT6_EXCEPTION_DEPTH_BASE && depth <= RT6_EXCEPTION_DEPTH_BASE + 4);
  // The newest always stay; the oldest went first.
  for (int i = 12 - RT6_EXCEPTION_DEPTH_BASE; i < 12; i++) KT_EXPECT_TRUE(t, find(&f, same[i]) != nullptr);
  KT_EXPECT_TRUE(t, find(&f, same[0]) == nullptr);
  int present = 0;
  for (auto &d : same) present += find(&f, d) != nullptr;
  KT_EXPECT_EQ(t, present, depth);
  // Flushing the next hop empties its table and takes no more.
  rt6_exceptions_flush(f.e);
  KT_EXPECT_EQ(t, rt6_exception_bucket_depth(&f.e->nh[0], &same[0], nullptr), 0);
  struct rt6_entry *nrt = ip6_route_cache_alloc(&f.res, &same[0], nullptr);
  KT_ASSERT_TRUE(t, nrt != nullptr);
  KT_EXPECT_EQ(t, rt6_exception_insert(nrt, &f.res), -EINVAL);
  dst_release_immediate(&nrt->dst);
  teardown(&f);
}

void t_aging(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, setup(&f, 1112));
  struct ipv6_netns_state *s = ipv6_net(net());
  // The buckets' hash key is drawn at boot, so two fixed destinations share a bucket in one boot
  // of 1024: d2 is chosen to share d1's, and aging takes d1's record out of the chain and leaves
  // d2's in it.
  struct in6_addr d1 = a6_net(0x2001, 0xdb8, 0x110, 1), d2 = {};
  unsigned int bucket = rt6_exception_bucket_index(&d1, nullptr);
  bool shared = false;
  for (u16 i = 2; !shared && i < 60000; i++) {
    d2 = a6_net(0x2001, 0xdb8, 0x110, i);
    shared = rt6_exception_bucket_index(&d2, nullptr) == bucket;
  }
  KT_ASSERT_TRUE(t, shared);
  report(&f, d1, 1400);
  report(&f, d2, 1400);
  KT_ASSERT_TRUE(t, find(&f, d1) && find(&f, d2));
  KT_EXPECT_EQ(t, rt6_exception_bucket_depth(&f.e->nh[0], &d1, nullptr), 2);
  // Before the learned MTU expires both survive and count.
  struct fib6_expiry_args args = {s->ip6_rt_gc_timeout, 0};
  rt6_exceptions_age(f.e, &args, jiffies);
  KT_EXPECT_EQ(t, args.more, 2);
  // d1 has expired: only d2 stays.
  struct rt6_entry *x1 = find(&f, d1);
  x1->dst.expires = jiffies - 10;
  KT_EXPECT_TRUE(t, find(&f, d1) == nullptr);  // an expired exception is not handed out
  args = {s->ip6_rt_gc_timeout, 0};
  rt6_exceptions_age(f.e, &args, jiffies);
  KT_EXPECT_EQ(t, args.more, 1);
  KT_EXPECT_EQ(t, rt6_exception_bucket_depth(&f.e->nh[0], &d1, nullptr), 1);
  KT_EXPECT_TRUE(t, find(&f, d2) != nullptr);
  // Past the lifetime everything goes.
  args = {s->ip6_rt_gc_timeout, 0};
  rt6_exceptions_age(f.e, &args, jiffies + (unsigned long)s->ip6_rt_mtu_expires + 1);
  KT_EXPECT_EQ(t, args.more, 0);
  KT_EXPECT_TRUE(t, find(&f, d2) == nullptr);
  teardown(&f);

  // Through a gateway: an exception whose router is unknown goes at the next aging.  The
  // namespace's own collection would take it too (its timer is due 30 s after the suite's first
  // exception, and a host that stalls the guest brings those ticks at once): from the report to
  // the aging the bottom halves stay off, as they are where reports come in.
  struct fixture g;
  KT_ASSERT_TRUE(t, setup(&g, 1113, 0x1));
  local_bh_disable();
  report(&g, d1, 1400);
  struct rt6_entry *x = find(&g, d1);
  bool gateway = x && (x->route_flags & RTF6_GATEWAY);
  args = {s->ip6_rt_gc_timeout, 0};
  rt6_exceptions_age(g.e, &args, jiffies);
  bool gone = find(&g, d1) == nullptr;
  local_bh_enable();
  KT_EXPECT_TRUE(t, x != nullptr);
  KT_EXPECT_TRUE(t, gateway);
  KT_EXPECT_EQ(t, args.more, 0);
  KT_EXPECT_TRUE(t, gone);
  teardown(&g);
}

// A plain lookup that hands out an exception counts as a use of it: one without expiry time,
// idle for the whole timeout, stays after the lookup.  The bottom halves stay off so that the
// namespace's own collection cannot age it in between.
void t_plain_lookup_use(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, setup(&f, RT6_TABLE_MAIN));
  struct ipv6_netns_state *s = ipv6_net(net());
  struct in6_addr d1 = a6_net(0x2001, 0xdb8, 0x110, 7);
  local_bh_disable();
  report(&f, d1, 1400);
  struct rt6_entry *x = find(&f, d1);
  bool made = x != nullptr;
  struct rt6_entry *got = nullptr;
  if (made) {
    x->route_flags &= ~RTF6_EXPIRES;
    x->dst.last_used = jiffies - (unsigned long)s->ip6_rt_gc_timeout - 1;
    got = rt6_lookup(net(), &d1, nullptr, 0, nullptr, 0);
  }
  struct fib6_expiry_args args = {s->ip6_rt_gc_timeout, 0};
  rt6_exceptions_age(f.e, &args, jiffies);
  bool kept = find(&f, d1) == x;
  local_bh_enable();
  KT_EXPECT_TRUE(t, made);
  KT_EXPECT_TRUE(t, got == x);
  KT_EXPECT_EQ(t, args.more, 1);
  KT_EXPECT_TRUE(t, kept);
  if (got) dst_release(&got->dst);
  teardown(&f);
}

void t_device_mtu(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, setup(&f, 1114));
  struct in6_addr d1 = a6_net(0x2001, 0xdb8, 0x110, 1), d2 = a6_net(0x2001, 0xdb8, 0x110, 2);
  report(&f, d1, 1400);
  report(&f, d2, 1300);
  // Lowering the device to 1350: the exception above follows, the one below stays.
  rt6_exceptions_set_mtu(&f.e->nh[0], f.dev, 1350, 1500);
  KT_EXPECT_EQ(t, mtu_of(find(&f, d1)), 1350u);
  KT_EXPECT_EQ(t, mtu_of(find(&f, d2)), 1300u);
  // Raising it from 1350 to 1500: the exception that sat at the old device MTU rises with it.
  rt6_exceptions_set_mtu(&f.e->nh[0], f.dev, 1500, 1350);
  KT_EXPECT_EQ(t, mtu_of(find(&f, d1)), 1500u);
  KT_EXPECT_EQ(t, mtu_of(find(&f, d2)), 1300u);
  // Another device's change touches nothing.
  struct net_device *other = dev_test::tst_create();
  KT_ASSERT_TRUE(t, other != nullptr);
  rt6_exceptions_set_mtu(&f.e->nh[0], other, 1280, 1500);
  KT_EXPECT_EQ(t, mtu_of(find(&f, d2)), 1300u);
  dev_test::tst_destroy(other);
  teardown(&f);
}

// One call of the route dump into a reply with room for room bytes: the
// destinations of its messages (at most 8) and the first one's cache information.
struct dump_pass {
  int count;
  struct in6_addr dst[8];
  u32 ci[8];
};

int dump_once(struct netlink_dump_cb *cb, struct sock *sk, unsigned int room, dump_pass *out) {
  struct skbuff *skb = alloc_skb(room + 256, GFP_ATOMIC);
  if (!skb) return -ENOMEM;
  skb->sk = sk;
  skb_put(skb, skb_tailroom(skb) - room);  // exactly room bytes left
  unsigned int start = skb->len;
  int res = fib6_netlink_dump(skb, cb);
  *out = {};
  for (unsigned int off = start; off + sizeof(struct nlmsg_header) <= skb->len && out->count < 8;) {
    auto *nlh = (struct nlmsg_header *)(skb->data + off);
    const struct nlattr *d = nla_find(nlmsg_attrdata(nlh, 12), nlmsg_attrlen(nlh, 12), 1);
    const struct nlattr *c = nla_find(nlmsg_attrdata(nlh, 12), nlmsg_attrlen(nlh, 12), 12);
    if (d && nla_len(d) == 16) memcpy(&out->dst[out->count], nla_data(d), 16);
    if (c && nla_len(c) == 32 && !out->count) memcpy(out->ci, nla_data(c), 32);
    out->count++;
    off += nlmsg_align(nlh->len);
  }
  skb->sk = nullptr;
  kfree_skb(skb);
  return res;
}

// Route dumps with exceptions: a dump cut short resumes at the next
// exception even when one it already passed has expired since (expired
// ones keep their place in the count); an exception's cache information
// gives its references, use count and idle time.
void t_dump(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, setup(&f, 1115));
  struct socket *nl = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &nl), 0);
  struct skbuff *req = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, req != nullptr);
  req->sk = nl->sk;
  struct nlmsg_header *nlh = nlmsg_put(req, 0, 7, 26, 12, NLM_F_REQUEST | NLM_F_DUMP);
  u8 *rtm = (u8 *)nlmsg_data(nlh);
  memset(rtm, 0, 12);
  rtm[0] = 10;
  const u32 cloned = 0x200;  // exceptions only
  memcpy(rtm + 8, &cloned, 4);
  nla_put_u32(req, 15, 1115);  // this table only
  nlh->len = (u32)(req->tail - (u8 *)nlh);
  const struct in6_addr d[3] = {a6_net(0x2001, 0xdb8, 0x110, 1), a6_net(0x2001, 0xdb8, 0x110, 2),
                                a6_net(0x2001, 0xdb8, 0x110, 3)};
  // The bottom halves stay off so that no collection takes the exception expired below.
  local_bh_disable();
  for (const auto &x : d) report(&f, x, 1400);
  struct netlink_dump_cb cb = {};
  cb.skb = req;
  cb.nlh = nlh;
  cb.strict_check = true;
  // A whole dump: the three exceptions.
  dump_pass all;
  struct rt6_entry *first = nullptr;
  int res = dump_once(&cb, nl->sk, 4000, &all);
  if (cb.done) cb.done(&cb);
  bool all_ok = res > 0 && all.count == 3;
  if (all_ok) first = find(&f, all.dst[0]);
  // The message size, to cut the next dump after one exception.
  unsigned int one = 0;
  {
    struct skbuff *m = alloc_skb(4000, GFP_ATOMIC);
    if (m && first && !rt6_fill_message(net(), m, f.e, first, nullptr, nullptr, 0, 24, 0, 0, NLM_F_MULTI))
      one = m->len;
    kfree_skb(m);
  }
  dump_pass p1 = {}, p2 = {};
  int r1 = -1, r2 = -1;
  u32 refs = 0, ci[8] = {};
  if (first && one) {
    first->dst.use_count = 7;
    first->dst.last_used = jiffies - 500;
    refs = (u32)atomic_read(&first->dst.refcnt);
    struct skbuff *m = alloc_skb(4000, GFP_ATOMIC);
    if (m && !rt6_fill_message(net(), m, f.e, first, nullptr, nullptr, 0, 24, 0, 0, 0)) {
      auto *h = (struct nlmsg_header *)m->data;
      const struct nlattr *c = nla_find(nlmsg_attrdata(h, 12), nlmsg_attrlen(h, 12), 12);
      if (c && nla_len(c) == 32) memcpy(ci, nla_data(c), 32);
    }
    kfree_skb(m);
    cb = {};
    cb.skb = req;
    cb.nlh = nlh;
    cb.strict_check = true;
    r1 = dump_once(&cb, nl->sk, one + one / 2, &p1);
    first->dst.expires = jiffies - 10;  // the exception already dumped expires
    r2 = dump_once(&cb, nl->sk, 4000, &p2);
    if (cb.done) cb.done(&cb);
  }
  local_bh_enable();
  if (!KT_EXPECT_TRUE(t, all_ok)) ktest_note("whole dump: %d, %d messages", res, all.count);
  KT_ASSERT_TRUE(t, all_ok);
  KT_ASSERT_TRUE(t, first != nullptr && one != 0);
  KT_EXPECT_TRUE(t, r1 > 0 && r2 >= 0);
  KT_ASSERT_EQ(t, p1.count, 1);
  KT_EXPECT_TRUE(t, ipv6_addr_equal(&p1.dst[0], &all.dst[0]));
  // The resumed dump gives the two exceptions not yet sent, and only those.
  if (KT_EXPECT_EQ(t, p2.count, 2)) {
    KT_EXPECT_TRUE(t, ipv6_addr_equal(&p2.dst[0], &all.dst[1]));
    KT_EXPECT_TRUE(t, ipv6_addr_equal(&p2.dst[1], &all.dst[2]));
  }
  // A dumped exception reports its references, idle ticks and use count.
  KT_EXPECT_TRUE(t, p2.ci[0] >= 1);
  KT_EXPECT_EQ(t, ci[0], refs);
  KT_EXPECT_TRUE(t, ci[1] >= 500);
  KT_EXPECT_EQ(t, ci[4], 7u);
  req->sk = nullptr;
  kfree_skb(req);
  sock_release(nl);
  teardown(&f);
}

// A main-table entry to d/dl through gw on dev, from the source prefix s/sl when sl is nonzero.
struct fib6_info *add_gateway_entry(const struct in6_addr &d, int dl, struct net_device *dev, const struct in6_addr &gw,
                                    const struct in6_addr &s = {}, int sl = 0) {
  struct fib6_table *tb = fib6_get_table(net(), RT6_TABLE_MAIN);
  struct fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
  ipv6_addr_prefix(&rt->dst.addr, &d, dl);
  rt->dst.plen = dl;
  ipv6_addr_prefix(&rt->src.addr, &s, sl);
  rt->src.plen = sl;
  rt->metric = 1024;
  rt->table = tb;
  rt->type = RTN6_UNICAST;
  rt->flags = RTF6_UP | RTF6_GATEWAY;
  rt->nh[0].dev = dev;
  dev_hold(dev);
  rt->nh[0].gw_family = 10;
  rt->nh[0].gw = gw;
  rt->nh[0].weight = 1;
  struct nl_info info = {nullptr, net(), 0, false, false};
  local_bh_disable();
  int err = fib6_insert_route(&tb->root, rt, &info, nullptr);
  local_bh_enable();
  if (!err) return rt;
  fib6_info_release(rt);
  return nullptr;
}

void remove_entry(struct fib6_info *rt) {
  struct nl_info info = {nullptr, net(), 0, false, false};
  local_bh_disable();
  fib6_remove_route(rt, &info);
  local_bh_enable();
  fib6_info_release(rt);
}

// A redirect whose destination's longest prefix has no route the sender
// speaks for backtracks as lookups do, into the source tree of a shorter
// prefix: a route from our source through the sender takes the exception.
void t_redirect_backtracks_by_source(struct ktest *t) {
  const struct in6_addr self = a6_net(0x2001, 0xdb8, 0x120, 1), gw1 = a6_net(0xfe80, 0, 0, 0x11),
                        gw2 = a6_net(0xfe80, 0, 0, 0x12), better = a6_net(0xfe80, 0, 0, 0x13),
                        dest = a6_net(0x2001, 0xdb8, 0x121, 7);
  struct net_device *dev = ip6_dev_fixture::up_device(self);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct fib6_info *from_self = add_gateway_entry(a6_net(0x2001, 0xdb8), 32, dev, gw1, self, 64);
  struct fib6_info *longer = add_gateway_entry(a6_net(0x2001, 0xdb8, 0x121), 48, dev, gw2);
  KT_ASSERT_TRUE(t, from_self && longer);
  ip6_dev_fixture::receive_redirect(dev, gw1, self, better, dest);
  struct fib6_lookup_result res = {&from_self->nh[0], from_self, from_self->flags, from_self->type};
  rcu_read_lock();
  struct rt6_entry *rt = rt6_exception_lookup(&res, &dest, &self);
  bool made = rt && (rt->route_flags & RTF6_CACHE) && ipv6_addr_equal(&rt->gateway, &better);
  rcu_read_unlock();
  KT_EXPECT_TRUE(t, made);
  remove_entry(longer);
  remove_entry(from_self);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_pmtu_reports),
    KTEST_CASE(t_bucket_depth),
    KTEST_CASE(t_aging),
    KTEST_CASE(t_plain_lookup_use),
    KTEST_CASE(t_device_mtu),
    KTEST_CASE(t_dump),
    KTEST_CASE(t_delete_by_config),
    KTEST_CASE(t_redirect_backtracks_by_source),
};

} // namespace

KTEST_SUITE(ipv6_route_exceptions, cases);
