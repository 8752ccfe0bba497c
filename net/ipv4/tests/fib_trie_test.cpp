// The forwarding trie: 10^4 random prefixes added and removed in random
// order against a plain list (longest match by scanning), with the trie's
// shape and suffix lengths checked as it grows and shrinks; and tables of
// edge cases: an empty table, a /32 and a /24 in one leaf, the add flags,
// the bad prefixes, error route types, output-interface matching; and the
// route and nexthop events the FIB notifier chain hears, with their replay.
#include "../../core/tests/dev_fixture.h"
#include "net/fib_notifier.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/notifier.h"
#include "nolvo/slab.h"
#include "nolvo/socket.h"
#include "nolvo/vmalloc.h"
#include "../../core/net_ns_internal.h"
#include "../../core/tests/rule_request.h"
#include "nolvo/sched/task.h"
#include "nolvo/err.h"

namespace {

constexpr __be32 be(u32 host) { return __builtin_bswap32(host); }
constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return (a << 24) | (b << 16) | (c << 8) | d; }

u32 rng_state = 0x9e3779b9u;
u32 rnd() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}

// Route changes hold the routing-netlink lock: taken here unless the case holds it.
struct rtnl_held {
  bool took = !rtnl_is_locked();
  rtnl_held() {
    if (took) rtnl_lock();
  }
  ~rtnl_held() {
    if (took) rtnl_unlock();
  }
};

struct fib_info *info_new(u32 priority = 0, int oif = 1, u8 scope = 0) {
  auto *fi = (struct fib_info *)kzalloc(sizeof(struct fib_info), GFP_KERNEL);
  fi->net = &init_net;  // route events go to its chain
  refcount_set(&fi->treeref, 1);
  refcount_set(&fi->clntref, 1);
  fi->priority = priority;
  fi->scope = scope;
  fi->nhs = 1;
  fi->nh[0].oif = oif;
  return fi;
}
struct fib_info *hold(struct fib_info *fi) {
  refcount_inc(&fi->treeref);
  return fi;
}

int add(struct fib_table *tb, u32 dst, u8 len, struct fib_info *fi, u16 flags = NLM_F_CREATE_FLAG, u8 type = RTN_UNICAST,
        u8 tos = 0) {
  const char *msg = nullptr;
  struct fib_route_request req = {be(dst), len, tos, type, flags, hold(fi)};
  rtnl_held held;
  return fib_table_add_route(tb, &req, &msg);
}
int del(struct fib_table *tb, u32 dst, u8 len, struct fib_info *fi = nullptr) {
  const char *msg = nullptr;
  struct fib_route_request req = {be(dst), len, 0, 0, 0, fi};
  rtnl_held held;
  return fib_table_remove_route(tb, &req, &msg);
}
// The prefix length the lookup matched, or its error.
int lookup(struct fib_table *tb, u32 addr, int oif = 0, unsigned int flags = 0, struct fib_info **fi = nullptr) {
  struct fib_flow_key fl = {be(addr), 0, 0, oif, flags};
  struct fib_lookup_result res = {};
  int err = fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF);
  if (err) return err;
  if (fi) *fi = res.info;
  return res.prefix_len;
}

constexpr int N = 10000;
struct prefix {
  u32 key;
  u8 len;
  bool in;
};
prefix *model;

int model_lookup(u32 addr) {
  int best = -EAGAIN;
  for (int i = 0; i < N; i++) {
    const prefix &p = model[i];
    if (!p.in) continue;
    u32 mask = p.len ? ~0u << (32 - p.len) : 0;
    if ((addr & mask) == p.key && p.len > best) best = p.len;
  }
  return best;
}

bool agree(struct ktest *t, struct fib_table *tb, int probes) {
  bool ok = true;
  for (int i = 0; i < probes; i++) {
    // Half the probes fall inside a prefix of the model.
    u32 addr = rnd();
    if (i & 1) {
      const prefix &p = model[rnd() % N];
      addr = p.key | (p.len < 32 ? addr & ~(p.len ? ~0u << (32 - p.len) : 0) : 0);
    }
    int want = model_lookup(addr), got = lookup(tb, addr);
    if (want != got) {
      KT_EXPECT_EQ(t, got, want);
      ok = false;
      break;
    }
  }
  return ok;
}

void t_against_model(struct ktest *t) {
  model = (prefix *)vzalloc(sizeof(prefix) * N);
  struct fib_table *tb = fib_table_alloc(RT_TABLE_MAIN, nullptr);
  struct fib_info *fi = info_new();
  KT_ASSERT_TRUE(t, model && tb);
  // Distinct random prefixes: clustered lengths as real tables have them.
  for (int i = 0; i < N; i++) {
    for (;;) {
      u8 len = (u8)(i % 7 == 0 ? rnd() % 33 : 16 + rnd() % 17);
      u32 key = len ? rnd() & (~0u << (32 - len)) : 0;
      bool dup = false;
      for (int j = 0; j < i && !dup; j++) dup = model[j].key == key && model[j].len == len;
      if (dup) continue;
      model[i] = {key, len, false};
      break;
    }
  }
  int *order = (int *)vzalloc(sizeof(int) * N);
  KT_ASSERT_TRUE(t, order != nullptr);
  for (int i = 0; i < N; i++) order[i] = i;
  for (int i = N - 1; i > 0; i--) {
    int j = (int)(rnd() % (u32)(i + 1)), x = order[i];
    order[i] = order[j];
    order[j] = x;
  }
  for (int i = 0; i < N; i++) {
    prefix &p = model[order[i]];
    KT_EXPECT_EQ(t, add(tb, p.key, p.len, fi), 0);
    p.in = true;
    if (i % 1000 == 999) {
      KT_EXPECT_EQ(t, fib_trie_check(tb), 0);
      if (!agree(t, tb, 64)) break;
    }
  }
  struct fib_trie_stats s;
  fib_trie_collect_stats(tb, &s);
  KT_EXPECT_EQ(t, s.prefixes, (unsigned int)N);
  KT_EXPECT_LE(t, s.leaves, (unsigned int)N);
  KT_EXPECT_LT(t, s.max_depth, 12u);  // level compression keeps it shallow
  KT_EXPECT_TRUE(t, agree(t, tb, 500));
  // Removed in another random order, checked on the way down.
  for (int i = N - 1; i > 0; i--) {
    int j = (int)(rnd() % (u32)(i + 1)), x = order[i];
    order[i] = order[j];
    order[j] = x;
  }
  for (int i = 0; i < N; i++) {
    prefix &p = model[order[i]];
    KT_EXPECT_EQ(t, del(tb, p.key, p.len), 0);
    p.in = false;
    if (i % 1000 == 999) {
      KT_EXPECT_EQ(t, fib_trie_check(tb), 0);
      if (!agree(t, tb, 64)) break;
    }
  }
  fib_trie_collect_stats(tb, &s);
  KT_EXPECT_EQ(t, s.leaves + s.tnodes, 0u);
  KT_EXPECT_EQ(t, lookup(tb, 0x01020304), -EAGAIN);
  fib_info_release(fi);
  fib_table_release(tb);
  vfree(order);
  vfree(model);
}

void t_edge_cases(struct ktest *t) {
  struct fib_table *tb = fib_table_alloc(RT_TABLE_MAIN, nullptr);
  struct fib_info *a = info_new(0, 1), *b = info_new(0, 2), *c = info_new(5, 3);
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 0, 0, 1)), -EAGAIN);
  // A /32 and a /24 of the same key share one leaf; the /32 wins only for itself.
  KT_EXPECT_EQ(t, add(tb, ip(10, 1, 2, 0), 24, a), 0);
  KT_EXPECT_EQ(t, add(tb, ip(10, 1, 2, 0), 32, b), 0);
  struct fib_trie_stats s;
  fib_trie_collect_stats(tb, &s);
  KT_EXPECT_EQ(t, s.leaves, 1u);
  KT_EXPECT_EQ(t, s.prefixes, 2u);
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 2, 0)), 32);
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 2, 9)), 24);
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 3, 9)), -EAGAIN);

  const char *msg = nullptr;
  const struct { u32 dst; u8 len; u16 flags; struct fib_info *fi; u8 type; int want; const char *text; } adds[] = {
      {ip(10, 1, 2, 0), 33, NLM_F_CREATE_FLAG, a, RTN_UNICAST, -EINVAL, "Invalid prefix length"},
      {ip(10, 1, 2, 1), 24, NLM_F_CREATE_FLAG, a, RTN_UNICAST, -EINVAL, "Invalid prefix for given prefix length"},
      {ip(10, 1, 2, 0), 24, NLM_F_CREATE_FLAG | NLM_F_EXCL_FLAG, b, RTN_UNICAST, -EEXIST, nullptr},
      {ip(10, 1, 2, 0), 24, NLM_F_CREATE_FLAG, a, RTN_UNICAST, -EEXIST, nullptr},  // the same route again
      {ip(10, 1, 2, 0), 24, NLM_F_REPLACE_FLAG, a, RTN_UNICAST, 0, nullptr},       // replacing it by itself
      {ip(10, 9, 0, 0), 16, 0, a, RTN_UNICAST, -ENOENT, nullptr},                  // no create flag
      {ip(10, 1, 2, 0), 24, NLM_F_CREATE_FLAG, b, RTN_UNICAST, 0, nullptr},        // before the existing one
      {ip(10, 1, 2, 0), 24, NLM_F_CREATE_FLAG | NLM_F_APPEND_FLAG, c, RTN_UNICAST, 0, nullptr},
      {ip(172, 16, 0, 0), 12, NLM_F_CREATE_FLAG, a, RTN_PROHIBIT, 0, nullptr},
      {ip(192, 0, 2, 0), 24, NLM_F_CREATE_FLAG, a, RTN_UNREACHABLE, 0, nullptr},
      {ip(198, 51, 100, 0), 24, NLM_F_CREATE_FLAG, a, RTN_BLACKHOLE, 0, nullptr},
  };
  for (auto &x : adds) {
    msg = nullptr;
    struct fib_route_request req = {be(x.dst), x.len, 0, x.type, x.flags, hold(x.fi)};
    rtnl_held held;
    KT_EXPECT_EQ(t, fib_table_add_route(tb, &req, &msg), x.want);
    if (x.text) KT_EXPECT_TRUE(t, msg && !__builtin_strcmp(msg, x.text));
  }
  // b went before a; c (a higher metric) after both.
  struct fib_info *got = nullptr;
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 2, 7), 0, 0, &got), 24);
  KT_EXPECT_TRUE(t, got == b);
  // A flow bound to an interface skips the routes of the others, unless any will do.
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 2, 7), 1, 0, &got), 24);
  KT_EXPECT_TRUE(t, got == a);
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 2, 7), 3, 0, &got), 24);
  KT_EXPECT_TRUE(t, got == c);
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 2, 7), 9), -EAGAIN);
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 2, 7), 9, FLOWI_FLAG_SKIP_NH_OIF, &got), 24);
  // Error route types.
  KT_EXPECT_EQ(t, lookup(tb, ip(172, 20, 1, 1)), -EACCES);
  KT_EXPECT_EQ(t, lookup(tb, ip(192, 0, 2, 1)), -EHOSTUNREACH);
  KT_EXPECT_EQ(t, lookup(tb, ip(198, 51, 100, 1)), -EINVAL);
  // A default route answers everything else.
  KT_EXPECT_EQ(t, add(tb, 0, 0, a), 0);
  KT_EXPECT_EQ(t, tb->default_route_count, 1);
  KT_EXPECT_EQ(t, lookup(tb, ip(8, 8, 8, 8)), 0);
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 3, 9)), 0);
  KT_EXPECT_EQ(t, fib_trie_check(tb), 0);

  const struct { u32 dst; u8 len; struct fib_info *fi; int want; } dels[] = {
      {ip(10, 1, 2, 0), 24, b, 0}, {ip(10, 1, 2, 0), 24, b, -ESRCH}, {ip(10, 1, 2, 0), 25, nullptr, -ESRCH},
      {ip(10, 1, 2, 0), 24, a, 0}, {ip(10, 1, 2, 0), 24, c, 0},      {ip(10, 1, 2, 0), 32, nullptr, 0},
      {ip(172, 16, 0, 0), 12, nullptr, 0}, {ip(192, 0, 2, 0), 24, nullptr, 0},
      {ip(198, 51, 100, 0), 24, nullptr, 0}, {0, 0, nullptr, 0},
  };
  for (auto &x : dels) KT_EXPECT_EQ(t, del(tb, x.dst, x.len, x.fi), x.want);
  KT_EXPECT_EQ(t, tb->default_route_count, 0);
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 2, 0)), -EAGAIN);
  fib_info_release(a);
  fib_info_release(b);
  fib_info_release(c);
  fib_table_release(tb);
}

// The local table of the initial namespace, made (with the main table whose trie it shares) when missing.
struct fib_table *local_table() {
  rtnl_held held;
  return fib_new_table(&init_net, RT_TABLE_LOCAL);
}

// Address types come from the namespace's local table, which shares the main trie.
void t_address_types(struct ktest *t) {
  struct fib_table *local = local_table(), *main = fib_table_find(&init_net, RT_TABLE_MAIN);
  KT_ASSERT_TRUE(t, local && main);
  KT_EXPECT_TRUE(t, local->trie == main->trie);
  struct net_device *lo = init_net.loopback_dev;
  struct fib_info *fi = info_new(0, lo->ifindex, 254);
  fi->nh[0].dev = lo;
  KT_EXPECT_EQ(t, add(local, ip(10, 77, 0, 1), 32, fi, NLM_F_CREATE_FLAG, RTN_LOCAL), 0);
  const struct { u32 addr; unsigned int want; } cases[] = {
      {0, RTN_BROADCAST},           {0xffffffffu, RTN_BROADCAST}, {ip(224, 0, 0, 1), RTN_MULTICAST},
      {ip(239, 1, 1, 1), RTN_MULTICAST}, {ip(10, 77, 0, 1), RTN_LOCAL}, {ip(10, 77, 0, 2), RTN_UNICAST},
  };
  for (auto &c : cases) KT_EXPECT_EQ(t, inet_addr_type(&init_net, be(c.addr)), c.want);
  // While they share the trie, one lookup in the main table finds the local routes too.
  KT_EXPECT_EQ(t, inet_addr_type_table(&init_net, be(ip(10, 77, 0, 1)), RT_TABLE_MAIN), (unsigned int)RTN_LOCAL);
  KT_EXPECT_EQ(t, inet_addr_type_table(&init_net, be(ip(10, 77, 0, 1)), 77), (unsigned int)RTN_BROADCAST);
  KT_EXPECT_EQ(t, inet_dev_addr_type(&init_net, lo, be(ip(10, 77, 0, 1))), (unsigned int)RTN_LOCAL);
  KT_EXPECT_TRUE(t, __ip_dev_find(&init_net, be(ip(10, 77, 0, 1)), false) == lo);
  KT_EXPECT_EQ(t, del(local, ip(10, 77, 0, 1), 32), 0);
  KT_EXPECT_TRUE(t, __ip_dev_find(&init_net, be(ip(10, 77, 0, 1)), false) == nullptr);
  fib_info_release(fi);
}


// Route information built from configurations: the refusals with their texts,
// nexthop binding, sharing of equal records; and the 84-byte route ioctl.
struct fib_info *build(const struct fib_route_config &c, const char **msg) {
  rtnl_lock();
  struct fib_info *fi = fib_info_build(&c, msg);
  rtnl_unlock();
  return fi;
}

void t_route_information(struct ktest *t) {
  struct net_device *lo = init_net.loopback_dev;
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
  rtnl_unlock();
  struct fib_table *main = fib_table_find(&init_net, RT_TABLE_MAIN);
  KT_ASSERT_TRUE(t, main != nullptr);
  auto cfg = [&](u8 type, u8 scope, int oif, __be32 gw = 0, u32 flags = 0, u32 prio = 0, __be32 src = 0) {
    struct fib_route_config c = {};
    c.type = type;
    c.scope = scope;
    c.oif = oif;
    c.gw_family = gw ? 2 : 0;
    c.gw4 = gw;
    c.flags = flags;
    c.priority = prio;
    c.prefsrc = src;
    c.protocol = 3;
    c.net = &init_net;
    return c;
  };
  const struct { struct fib_route_config c; int err; const char *text; } refused[] = {
      {cfg(RTN_LOCAL, RT_SCOPE_LINK, lo->ifindex), -EINVAL, "Invalid scope"},
      {cfg(RTN_BLACKHOLE, 0, 0, be(ip(10, 0, 0, 1))), -EINVAL,
       "Gateway, device and multipath can not be specified for this route type"},
      {cfg(RTN_UNICAST, RT_SCOPE_LINK, lo->ifindex, 0, RTNH_F_DEAD), -EINVAL,
       "Invalid rtm_flags - can not contain DEAD or LINKDOWN"},
      {cfg(13, 0, lo->ifindex), -EINVAL, "Invalid route type"},
      {cfg(RTN_UNICAST, RT_SCOPE_NOWHERE, lo->ifindex), -EINVAL, "Invalid scope"},
      {cfg(RTN_UNICAST, RT_SCOPE_HOST, lo->ifindex, be(ip(10, 0, 0, 1))), -EINVAL,
       "Route with host scope can not have a gateway"},
      {cfg(RTN_UNICAST, RT_SCOPE_LINK, lo->ifindex, 0, RTNH_F_ONLINK), -EINVAL,
       "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set"},
      {cfg(RTN_UNICAST, RT_SCOPE_LINK, 9999), -ENODEV, nullptr},
      {cfg(RTN_UNICAST, 0, 0, be(ip(203, 0, 113, 9))), -ENETUNREACH, "Nexthop has invalid gateway"},
      {cfg(RTN_UNICAST, 0, 9999, be(ip(203, 0, 113, 9)), RTNH_F_ONLINK), -ENODEV,
       "Nexthop device required for onlink"},
      {cfg(RTN_UNICAST, RT_SCOPE_LINK, lo->ifindex, 0, 0, 0, be(ip(10, 9, 9, 9))), -EINVAL,
       "Invalid prefsrc address"},
  };
  for (auto &r : refused) {
    const char *msg = nullptr;
    struct fib_info *fi = build(r.c, &msg);
    KT_EXPECT_TRUE(t, IS_ERR(fi));
    if (!IS_ERR(fi)) continue;
    KT_EXPECT_EQ(t, (int)PTR_ERR(fi), r.err);
    if (r.text) KT_EXPECT_TRUE(t, msg && !__builtin_strcmp(msg, r.text));
  }
  // Equal routes share one record; another priority makes another one.
  const char *msg = nullptr;
  struct fib_info *a = build(cfg(RTN_UNICAST, RT_SCOPE_LINK, lo->ifindex), &msg);
  struct fib_info *b = build(cfg(RTN_UNICAST, RT_SCOPE_LINK, lo->ifindex), &msg);
  struct fib_info *c = build(cfg(RTN_UNICAST, RT_SCOPE_LINK, lo->ifindex, 0, 0, 7), &msg);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
  KT_EXPECT_TRUE(t, a == b);
  KT_EXPECT_TRUE(t, a != c);
  KT_EXPECT_TRUE(t, a->nh[0].dev == lo);
  KT_EXPECT_EQ(t, a->nh[0].scope, RT_SCOPE_LINK);
  // A removal that names a congestion-control algorithm matches the record built with it, by the algorithm's key.
  {
    auto cc = [](u8 *buf, const char *name) {
      __builtin_memset(buf, 0, 12);
      u16 len = (u16)(4 + __builtin_strlen(name) + 1), type = RTAX_CC_ALGO;
      __builtin_memcpy(buf, &len, 2);
      __builtin_memcpy(buf + 2, &type, 2);
      __builtin_memcpy(buf + 4, name, __builtin_strlen(name));
      return (int)((len + 3u) & ~3u);
    };
    alignas(4) u8 reno[12], cubic[12];
    struct fib_route_config with = cfg(RTN_UNICAST, RT_SCOPE_LINK, lo->ifindex);
    with.mx = reno;
    with.mx_len = cc(reno, "reno");
    struct fib_info *fi = build(with, &msg);
    KT_ASSERT_TRUE(t, !IS_ERR(fi));
    KT_EXPECT_TRUE(t, fib_info_metrics_match(&with, fi));
    with.mx = cubic;
    with.mx_len = cc(cubic, "cubic");
    KT_EXPECT_TRUE(t, !fib_info_metrics_match(&with, fi));
    rtnl_lock();
    fib_info_release(fi);
    rtnl_unlock();
  }
  // A gateway is reached through the route to it.
  KT_EXPECT_EQ(t, add(main, ip(198, 51, 100, 0), 24, a), 0);
  struct fib_info *g = build(cfg(RTN_UNICAST, 0, 0, be(ip(198, 51, 100, 1))), &msg);
  KT_ASSERT_TRUE(t, !IS_ERR(g));
  KT_EXPECT_TRUE(t, g->nh[0].dev == lo);
  KT_EXPECT_EQ(t, g->nh[0].oif, lo->ifindex);
  struct fib_info *const made[] = {a, b, c, g};
  for (struct fib_info *fi : made) {
    rtnl_lock();
    fib_info_release(fi);
    rtnl_unlock();
  }

  // The route ioctl: a gateway route through the route above, then its refusals.
  auto entry = [](u8 *rt, u16 dfam, u32 dst, u16 mfam, u32 mask, u32 gw, u16 flags) {
    __builtin_memset(rt, 0, 84);
    __builtin_memcpy(rt + 4, &dfam, 2);
    __be32 v = be(dst);
    __builtin_memcpy(rt + 8, &v, 4);
    u16 two = 2;
    if (gw) __builtin_memcpy(rt + 20, &two, 2);
    v = be(gw);
    __builtin_memcpy(rt + 24, &v, 4);
    __builtin_memcpy(rt + 36, &mfam, 2);
    v = be(mask);
    __builtin_memcpy(rt + 40, &v, 4);
    __builtin_memcpy(rt + 52, &flags, 2);
  };
  const struct { unsigned int cmd; u16 dfam; u32 dst; u16 mfam; u32 mask; u32 gw; u16 flags; int want; } ioctls[] = {
      {0x890b, 2, ip(192, 0, 2, 0), 2, 0xffffff00u, ip(198, 51, 100, 1), 0x3, 0},
      {0x890b, 2, ip(192, 0, 2, 0), 2, 0xffffff00u, ip(198, 51, 100, 1), 0x3, -EEXIST},
      {0x890b, 10, ip(192, 0, 2, 0), 2, 0xffffff00u, 0, 0x1, -EAFNOSUPPORT},
      {0x890b, 2, ip(192, 0, 2, 0), 10, 0xffffff00u, 0, 0x1, -EAFNOSUPPORT},
      {0x890b, 2, ip(192, 0, 2, 0), 2, 0xff00ff00u, 0, 0x1, -EINVAL},
      {0x890b, 2, ip(192, 0, 2, 1), 2, 0xffffff00u, 0, 0x1, -EINVAL},
      {0x890b, 2, ip(192, 0, 3, 0), 2, 0xffffff00u, 0, 0x3, -EINVAL},
      {0x890d, 2, ip(192, 0, 2, 0), 2, 0xffffff00u, 0, 0x1, -EINVAL},
      {0x890c, 2, ip(192, 0, 2, 0), 2, 0xffffff00u, ip(198, 51, 100, 2), 0x3, -ESRCH},
      {0x890c, 2, ip(192, 0, 2, 0), 2, 0xffffff00u, ip(198, 51, 100, 1), 0x3, 0},
      {0x890c, 2, ip(192, 0, 2, 0), 2, 0xffffff00u, 0, 0x1, -ESRCH},
  };
  u8 rt[84];
  for (auto &q : ioctls) {
    entry(rt, q.dfam, q.dst, q.mfam, q.mask, q.gw, q.flags);
    KT_EXPECT_EQ(t, fib_route_ioctl(&init_net, q.cmd, rt), q.want);
    if (q.cmd == 0x890b && !q.want) KT_EXPECT_EQ(t, lookup(main, ip(192, 0, 2, 77)), 24);
  }
  KT_EXPECT_EQ(t, lookup(main, ip(192, 0, 2, 77)), -EAGAIN);
  KT_EXPECT_EQ(t, del(main, ip(198, 51, 100, 0), 24), 0);
}

// The reverse-path check: loose by default (only a local source is refused),
// strict with rp_filter 1 on the device.
void t_source_check(struct ktest *t) {
  struct net_device *lo = init_net.loopback_dev;
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
  rtnl_unlock();
  struct in_device *in_dev = __in_dev_get_rtnl(lo);
  KT_ASSERT_TRUE(t, in_dev != nullptr);
  struct fib_table *main = fib_table_find(&init_net, RT_TABLE_MAIN);
  struct fib_route_config c = {};
  c.type = RTN_UNICAST;
  c.scope = RT_SCOPE_LINK;
  c.oif = lo->ifindex;
  c.net = &init_net;
  const char *msg = nullptr;
  rtnl_lock();
  struct fib_info *fi = fib_info_build(&c, &msg);
  rtnl_unlock();
  KT_ASSERT_TRUE(t, !IS_ERR(fi));
  KT_EXPECT_EQ(t, add(main, ip(198, 51, 100, 0), 24, fi), 0);
  const struct { int rpf; u32 src; int want; } cases[] = {
      {0, ip(127, 0, 0, 1), -EINVAL},       // a local address as source
      {0, ip(203, 0, 113, 5), 0},           // no route back, but no filter
      {0, ip(198, 51, 100, 5), 0},
      {1, ip(198, 51, 100, 5), 1},          // the route back uses this device, link scope
      {1, ip(203, 0, 113, 5), -EXDEV},      // strict: no route back
      {2, ip(203, 0, 113, 5), -EXDEV},      // loose: still no route at all
  };
  for (auto &k : cases) {
    in_dev->cnf.data[8 - 1] = k.rpf;
    u32 itag = 77;
    KT_EXPECT_EQ(t, fib_source_check(nullptr, be(k.src), be(ip(127, 0, 0, 1)), 0, 0, lo, in_dev, &itag), k.want);
    if (k.want >= 0) KT_EXPECT_EQ(t, itag, 0u);
  }
  in_dev->cnf.data[8 - 1] = 0;
  KT_EXPECT_EQ(t, del(main, ip(198, 51, 100, 0), 24), 0);
  rtnl_lock();
  fib_info_release(fi);
  rtnl_unlock();
}

// ---- the FIB notifier chain ----

// What a listener heard of one table: route events in order, nexthop events counted.
struct heard {
  unsigned long event;
  u32 dst;
  int len;
  struct fib_info *fi;
};
heard events[16];
int nevents, nh_events, last_nh_event, refuse;
u32 watched_table;
const struct fib_nh_common *last_nh;

void events_reset(u32 table) {
  nevents = nh_events = refuse = 0;
  last_nh_event = -1;
  last_nh = nullptr;
  watched_table = table;
}

int record(struct notifier_block *, unsigned long ev, void *p) {
  auto *info = (struct fib_notifier_info *)p;
  if (info->family != AF_INET) return NOTIFY_DONE;
  if (ev == FIB_EVENT_NH_ADD || ev == FIB_EVENT_NH_DEL) {
    nh_events++;
    last_nh_event = (int)ev;
    last_nh = ((struct fib_nh_notifier_info *)p)->fib_nh;
    return NOTIFY_DONE;
  }
  if (ev != FIB_EVENT_ENTRY_REPLACE && ev != FIB_EVENT_ENTRY_DEL) return NOTIFY_DONE;
  auto *e = (struct fib_entry_notice *)p;
  if (e->tb_id != watched_table) return NOTIFY_DONE;
  if (refuse) return notifier_from_errno(refuse);
  if (nevents < 16) events[nevents] = {ev, e->dst, e->dst_len, e->fi};
  nevents++;
  return NOTIFY_DONE;
}
struct notifier_block recorder = {record, nullptr, 0};

bool heard_is(int i, unsigned long ev, u32 dst, int len, struct fib_info *fi) {
  return i < nevents && events[i].event == ev && events[i].dst == dst && events[i].len == len && events[i].fi == fi;
}

// Route events: only the first route of a (prefix, table) group is told,
// as replaced when it changes and deleted when the group empties; a refusal
// undoes the add or the replacement.  A new listener hears every route of
// the namespace's tables first.
void t_entry_events(struct ktest *t) {
  constexpr u32 TABLE = 2345;
  struct fib_table *tb = fib_table_alloc(TABLE, nullptr);
  struct fib_info *a = info_new(0, 1), *b = info_new(0, 2), *c = info_new(5, 3);
  KT_ASSERT_TRUE(t, tb && a && b && c);
  events_reset(TABLE);
  KT_ASSERT_EQ(t, register_fib_notifier(&init_net, &recorder, nullptr, nullptr), 0);
  const u32 net24 = ip(10, 1, 2, 0);
  KT_EXPECT_EQ(t, add(tb, net24, 24, b), 0);
  KT_EXPECT_TRUE(t, heard_is(0, FIB_EVENT_ENTRY_REPLACE, net24, 24, b));
  KT_EXPECT_EQ(t, add(tb, net24, 24, c, NLM_F_CREATE_FLAG | NLM_F_APPEND_FLAG), 0);  // behind b: not told
  KT_EXPECT_EQ(t, nevents, 1);
  KT_EXPECT_EQ(t, add(tb, net24, 24, a), 0);  // goes before b
  KT_EXPECT_TRUE(t, heard_is(1, FIB_EVENT_ENTRY_REPLACE, net24, 24, a));
  KT_EXPECT_EQ(t, del(tb, net24, 24, a), 0);  // b opens the group again
  KT_EXPECT_TRUE(t, heard_is(2, FIB_EVENT_ENTRY_REPLACE, net24, 24, b));
  KT_EXPECT_EQ(t, del(tb, net24, 24, c), 0);
  KT_EXPECT_EQ(t, nevents, 3);
  KT_EXPECT_EQ(t, del(tb, net24, 24, b), 0);
  KT_EXPECT_TRUE(t, heard_is(3, FIB_EVENT_ENTRY_DEL, net24, 24, b));
  // A refusing listener keeps a route out, and an old route in place.
  refuse = -EPERM;
  KT_EXPECT_EQ(t, add(tb, ip(10, 9, 0, 0), 16, a), -EPERM);
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 9, 1, 1)), -EAGAIN);
  refuse = 0;
  KT_EXPECT_EQ(t, add(tb, ip(10, 9, 0, 0), 16, a), 0);
  refuse = -EPERM;
  KT_EXPECT_EQ(t, add(tb, ip(10, 9, 0, 0), 16, b, NLM_F_REPLACE_FLAG), -EPERM);
  struct fib_info *got = nullptr;
  KT_EXPECT_EQ(t, lookup(tb, ip(10, 9, 1, 1), 0, 0, &got), 16);
  KT_EXPECT_TRUE(t, got == a);
  refuse = 0;
  KT_EXPECT_EQ(t, del(tb, ip(10, 9, 0, 0), 16), 0);
  unregister_fib_notifier(&init_net, &recorder);
  // A route of a table of the namespace is replayed to a new listener.
  struct fib_table *named = fib_new_table(&init_net, TABLE + 1);
  KT_ASSERT_TRUE(t, named != nullptr);
  KT_EXPECT_EQ(t, add(named, ip(203, 0, 113, 0), 24, c), 0);
  events_reset(TABLE + 1);
  KT_ASSERT_EQ(t, register_fib_notifier(&init_net, &recorder, nullptr, nullptr), 0);
  KT_EXPECT_EQ(t, nevents, 1);
  KT_EXPECT_TRUE(t, heard_is(0, FIB_EVENT_ENTRY_REPLACE, ip(203, 0, 113, 0), 24, c));
  unregister_fib_notifier(&init_net, &recorder);
  KT_EXPECT_EQ(t, del(named, ip(203, 0, 113, 0), 24), 0);
  fib_info_release(a);
  fib_info_release(b);
  fib_info_release(c);
  fib_table_release(tb);
}

// A device that goes away takes its routes along (their nexthops hold it).
void t_routes_follow_device(struct ktest *t) {
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
  struct fib_route_config c = {};
  c.type = RTN_UNICAST;
  c.scope = RT_SCOPE_LINK;
  c.oif = dev->ifindex;
  c.net = &init_net;
  const char *msg = nullptr;
  struct fib_info *fi = fib_info_build(&c, &msg);
  rtnl_unlock();
  KT_ASSERT_TRUE(t, !IS_ERR(fi));
  struct fib_table *main = fib_table_find(&init_net, RT_TABLE_MAIN);
  struct fib_route_request req = {be(ip(192, 0, 2, 0)), 24, 0, RTN_UNICAST, NLM_F_CREATE_FLAG, fi};
  rtnl_lock();
  KT_EXPECT_EQ(t, fib_table_add_route(main, &req, &msg), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, lookup(main, ip(192, 0, 2, 9)), 24);
  // Its nexthop going down, and away with the device, is told to the FIB
  // notifier chain.
  events_reset(RT_TABLE_MAIN);
  KT_ASSERT_EQ(t, register_fib_notifier(&init_net, &recorder, nullptr, nullptr), 0);
  nh_events = 0;
  dev_test::tst_destroy(dev);  // would wait for ever on the route's reference
  unregister_fib_notifier(&init_net, &recorder);
  KT_EXPECT_GE(t, nh_events, 1);
  KT_EXPECT_EQ(t, last_nh_event, (int)FIB_EVENT_NH_DEL);
  KT_EXPECT_TRUE(t, last_nh == &fi->nh[0]);
  KT_EXPECT_EQ(t, lookup(main, ip(192, 0, 2, 9)), -EAGAIN);
}

// Splitting the local table from the main trie moves its routes silently:
// the FIB notifier chain hears nothing, and only the local table keeps them.
// Last of the suite: the namespace's tables stay split.
void t_split_is_silent(struct ktest *t) {
  struct fib_table *local = local_table();
  struct fib_table *main = fib_table_find(&init_net, RT_TABLE_MAIN);
  KT_ASSERT_TRUE(t, local && main && local->trie == main->trie);
  struct fib_info *a = info_new(0, 1);
  KT_ASSERT_EQ(t, add(local, ip(203, 0, 113, 77), 32, a, NLM_F_CREATE_FLAG, RTN_LOCAL), 0);
  KT_EXPECT_EQ(t, lookup(main, ip(203, 0, 113, 77)), 32);  // one trie: main sees it
  events_reset(RT_TABLE_LOCAL);
  KT_ASSERT_EQ(t, register_fib_notifier(&init_net, &recorder, nullptr, nullptr), 0);
  int replayed = nevents;
  rtnl_lock();
  KT_EXPECT_EQ(t, fib_tables_split(&init_net), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, nevents, replayed);
  unregister_fib_notifier(&init_net, &recorder);
  struct fib_table *split = fib_table_find(&init_net, RT_TABLE_LOCAL);
  KT_ASSERT_TRUE(t, split && split->trie != main->trie);
  KT_EXPECT_EQ(t, lookup(split, ip(203, 0, 113, 77)), 32);
  KT_EXPECT_EQ(t, lookup(main, ip(203, 0, 113, 77)), -EAGAIN);
  KT_EXPECT_EQ(t, fib_trie_check(split), 0);
  KT_EXPECT_EQ(t, fib_trie_check(main), 0);
  KT_EXPECT_EQ(t, del(split, ip(203, 0, 113, 77), 32), 0);
  fib_info_release(a);
}

// A namespace starts without tables: a route, an address or a rule makes
// them when it first needs one.  A new local table comes with the main table
// and shares its trie, unless the namespace already has rules of its own.
// The namespace's end removes what routes are left under the routing-netlink lock.
void t_tables_on_demand(struct ktest *t) {
  const bool orders[] = {false, true};
  for (bool rules_first : orders) {
    struct net_namespace *child = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
    KT_ASSERT_TRUE(t, !IS_ERR(child));
    KT_EXPECT_TRUE(t, fib_table_find(child, RT_TABLE_MAIN) == nullptr);
    KT_EXPECT_TRUE(t, fib_table_find(child, RT_TABLE_LOCAL) == nullptr);
    KT_EXPECT_TRUE(t, fib_table_find(child, RT_TABLE_DEFAULT) == nullptr);
    // Without a local table no address is local.
    KT_EXPECT_EQ(t, inet_addr_type(child, be(ip(127, 0, 0, 1))), (unsigned int)RTN_BROADCAST);
    struct socket *sock = nullptr;
    if (rules_first) {
      KT_ASSERT_EQ(t, sock_create_kern(child, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
      rule_req r = {FR_ACT_TO_TBL, 100, 100, -1, nullptr, 0, 0, 8, be(ip(10, 0, 0, 0)), -1};
      KT_EXPECT_EQ(t, rule_request(RTM_NEWRULE, 2, r, nullptr, sock), 0);
      KT_EXPECT_TRUE(t, fib4_has_custom_rules(child));
      KT_EXPECT_TRUE(t, fib_table_find(child, RT_TABLE_MAIN) == nullptr);
    }
    struct fib_table *local;
    {
      rtnl_held held;
      local = fib_new_table(child, RT_TABLE_LOCAL);
    }
    KT_ASSERT_TRUE(t, local != nullptr);
    struct fib_table *main = fib_table_find(child, RT_TABLE_MAIN);
    KT_EXPECT_TRUE(t, fib_table_find(child, 0) == main);
    if (rules_first) {
      KT_EXPECT_TRUE(t, local->trie != (main ? main->trie : nullptr));
    } else {
      KT_ASSERT_TRUE(t, main != nullptr);
      KT_EXPECT_TRUE(t, local->trie == main->trie);
    }
    // An unreachable route outlives every device: the namespace's end
    // removes it, telling the FIB notifier chain with the routing-netlink lock held.
    struct fib_route_config c = {};
    c.net = child;
    c.type = RTN_UNREACHABLE;
    c.table = RT_TABLE_MAIN;
    const char *msg = nullptr;
    {
      rtnl_held held;
      struct fib_info *fi = fib_info_build(&c, &msg);
      KT_ASSERT_TRUE(t, !IS_ERR(fi));
      struct fib_route_request req = {be(ip(198, 51, 100, 0)), 24, 0, RTN_UNREACHABLE, NLM_F_CREATE_FLAG, fi};
      KT_EXPECT_EQ(t, fib_table_add_route(fib_new_table(child, RT_TABLE_MAIN), &req, &msg), 0);
    }
    if (sock) sock_release(sock);
    static ktest_capture_buffer<8192> cap;  // a warning's trace is long
    cap.start();
    put_net(child);
    net_cleanup_flush();
    cap.stop();
    KT_EXPECT_FALSE(t, cap.has("RTNL: assertion failed"));
  }
}

// The replay's sequence number and the strict route dump check need the
// routing-netlink lock: without it each warns once, naming its place.
void t_lock_warnings(struct ktest *t) {
  static ktest_capture_buffer<8192> cap;
  struct {
    struct nlmsg_header h;
    u8 rtm[12];
  } req = {{sizeof(req), 26, 0x301, 1, 0}, {2}};
  struct netlink_dump_cb cb = {};
  cb.nlh = &req.h;
  struct route_dump_filter f = {};
  cap.start();
  fib4_notifier_sequence(&init_net);
  KT_EXPECT_EQ(t, ip_valid_fib_dump_req(&init_net, &req.h, &f, &cb), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("RTNL: assertion failed at net/ipv4/fib_notifier (32)\n"));
  KT_EXPECT_TRUE(t, cap.has("RTNL: assertion failed at net/ipv4/fib_frontend (902)\n"));
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_against_model),
    KTEST_CASE(t_edge_cases),
    KTEST_CASE(t_address_types),
    KTEST_CASE(t_route_information),
    KTEST_CASE(t_source_check),
    KTEST_CASE(t_entry_events),
    KTEST_CASE(t_routes_follow_device),
    KTEST_CASE(t_split_is_silent),
    KTEST_CASE(t_tables_on_demand),
    KTEST_CASE(t_lock_warnings),
};

} // namespace

KTEST_SUITE(fib_trie, cases);
