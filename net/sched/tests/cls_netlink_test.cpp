// Filters, chains and actions through routing-netlink requests sent on a
// kernel socket, with the matchall and gact test kinds on a test device's
// fq_codel root: steering to a flow, a drop action that stops the packets,
// an automatic priority, chain messages and a flush of a missing chain.
#include "net/act_api.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/net_namespace.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "nolvo/errno.h"
#include "nolvo/idr.h"
#include "nolvo/kmod.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "tc_fixtures.h"
#include "test_dev.h"

namespace {

constexpr u16 F_CREATE = 0x400, F_EXCL = 0x200, F_REPLACE = 0x100;
constexpr int TCA_KIND = 1, TCA_OPTIONS = 2, TCA_CHAIN = 11;
constexpr u16 IP_BE = 0x0008;

// A request under construction: netlink header, tcmsg, attributes.
struct request {
  struct skbuff *skb = alloc_skb(2048, GFP_KERNEL);
  struct nlmsg_header *nlh;
  // An action request: the 4-byte header.
  explicit request(u16 type, u16 flags) {
    nlh = nlmsg_put(skb, 0, 1, type, 4, flags | NLM_F_REQUEST | NLM_F_ACK | 0x8);
    memset(nlmsg_data(nlh), 0, 4);
  }
  // gact actions with indexes first..last in one list (at most 32).
  void gact_list(u32 first, u32 last, int verdict) {
    struct nlattr *tab = nla_nest_start_noflag(skb, 1);
    for (u32 i = first; i <= last; i++) {
      struct nlattr *one = nla_nest_start_noflag(skb, (int)(i - first + 1));
      nla_put_string(skb, TCA_ACT_KIND, "gact");
      if (verdict >= -1) {
        struct nlattr *aopts = nla_nest_start_noflag(skb, TCA_ACT_OPTIONS);
        struct tc_gen_parms p = {i, 0, verdict, 0, 0};
        nla_put(skb, GACT_PARMS, sizeof(p), &p);
        nla_nest_end(skb, aopts);
      } else {
        nla_put_u32(skb, TCA_ACT_INDEX, i);
      }
      nla_nest_end(skb, one);
    }
    nla_nest_end(skb, tab);
  }
  request(u16 type, u16 flags, int ifindex, u32 handle, u32 parent, u32 info) {
    nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct tcmsg), flags | NLM_F_REQUEST | NLM_F_ACK | 0x8);  // echo: the requester gets the notice too
    if (!nlh) return;
    struct tcmsg *t = (struct tcmsg *)nlmsg_data(nlh);
    memset(t, 0, sizeof(*t));
    t->tcm_ifindex = ifindex;
    t->tcm_handle = handle;
    t->tcm_parent = parent;
    t->tcm_info = info;
  }
  ~request() { kfree_skb(skb); }
  // matchall [classid X] action gact VERDICT [index N], as tc sends it.
  void matchall(u32 classid, int verdict, u32 index) {
    nla_put_string(skb, TCA_KIND, "matchall");
    struct nlattr *opts = nla_nest_start_noflag(skb, TCA_OPTIONS);
    if (classid) nla_put_u32(skb, MATCHALL_CLASSID, classid);
    struct nlattr *acts = nla_nest_start_noflag(skb, MATCHALL_ACT);
    struct nlattr *one = nla_nest_start_noflag(skb, 1);
    nla_put_string(skb, TCA_ACT_KIND, "gact");
    struct nlattr *aopts = nla_nest_start_noflag(skb, TCA_ACT_OPTIONS);
    struct tc_gen_parms p = {index, 0, verdict, 0, 0};
    nla_put(skb, GACT_PARMS, sizeof(p), &p);
    nla_nest_end(skb, aopts);
    nla_nest_end(skb, one);
    nla_nest_end(skb, acts);
    nla_nest_end(skb, opts);
  }
  const void *data() {
    nlh->len = (u32)(skb->tail - (u8 *)nlh);
    return nlh;
  }
};

struct client {
  struct socket *s = nullptr;
  u8 last_notice[512] __aligned(4);
  bool open() {
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return false;
    struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 1u << 3};  // group 4: traffic control
    return !kernel_bind(s, (struct sockaddr *)&a, sizeof(a));
  }
  void close() { sock_release(s); }
  // Sends the request to the kernel: the bytes sent or the error.
  int transmit(request &r) {
    struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
    struct sock_msg msg = {};
    msg.name = &a;
    msg.namelen = sizeof(a);
    struct kvec v = {(void *)r.data(), r.nlh->len};
    return kernel_sendmsg(s, &msg, &v, 1, r.nlh->len);
  }
  // Reads a dump's answers, handing each message to visit until it returns
  // true: 0 then, -EIO when the socket gives nothing more.
  template <typename Visit> int read_dump(Visit visit) {
    for (;;) {
      static u8 buf[16384] __aligned(4);
      struct kvec rv = {buf, sizeof(buf)};
      struct sock_msg rmsg = {};
      int len = kernel_recvmsg(s, &rmsg, &rv, 1, sizeof(buf), 0);
      if (len <= 0) return -EIO;
      for (const struct nlmsg_header *h = (const struct nlmsg_header *)buf; len >= (int)sizeof(*h) && h->len;
           len -= (int)nlmsg_align(h->len), h = (const struct nlmsg_header *)((const u8 *)h + nlmsg_align(h->len)))
        if (visit(h)) return 0;
    }
  }
  // The acknowledgement's error; notifications seen before it are kept
  // (the last one in last_notice).
  int send(request &r) {
    int n = transmit(r);
    if (n < 0) return n;
    for (;;) {
      u8 buf[1024] __aligned(4);
      struct kvec rv = {buf, sizeof(buf)};
      struct sock_msg rmsg = {};
      n = kernel_recvmsg(s, &rmsg, &rv, 1, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) return -EIO;
      const struct nlmsg_header *h = (const struct nlmsg_header *)buf;
      if (h->type == NLMSG_ERROR) return *(const int *)nlmsg_data(h);
      memcpy(last_notice, buf, (size_t)n < sizeof(last_notice) ? (size_t)n : sizeof(last_notice));
    }
  }
  const struct nlmsg_header *notice() { return (const struct nlmsg_header *)last_notice; }
  // Sends a dump request: the messages of `type` it gave, *status the
  // dump's closing error (0 for a clean end).
  int dump_count(request &r, u16 type, int *status) {
    r.nlh->flags = NLM_F_REQUEST | 0x300;
    if (transmit(r) < 0) return -EIO;
    int n = 0;
    int err = read_dump([&](const struct nlmsg_header *h) {
      if (h->type == NLMSG_DONE || h->type == NLMSG_ERROR) {
        *status = *(const int *)nlmsg_data(h);
        return true;
      }
      if (h->type == type) n++;
      return false;
    });
    return err < 0 ? err : n;
  }
  // Sends a dump request; counts[i] = entries of the action list in the
  // i-th answer (numbered from nest 0), up to the end of the dump.
  int dump_actions(request &r, int *counts, int max) {
    r.nlh->flags = NLM_F_REQUEST | 0x300;
    if (transmit(r) < 0) return -EIO;
    int n = 0;
    int err = read_dump([&](const struct nlmsg_header *h) {
      if (h->type == NLMSG_DONE) return true;
      if (h->type != 50 || n >= max) return false;
      struct nlattr *tb[5] = {};
      nlmsg_parse_deprecated(h, 4, tb, 4, nullptr, nullptr);
      int entries = 0, expect_type = 0;
      const struct nlattr *pos;
      int rem;
      if (tb[1]) nla_for_each_nested(pos, tb[1], rem) {
        if (nla_type(pos) == expect_type++) entries++;
      }
      counts[n++] = entries;
      return false;
    });
    return err < 0 ? err : n;
  }
};

struct skbuff *ip_packet() {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  skb_reserve(skb, 32);
  memset(skb_put(skb, 64), 0, 64);
  skb_reset_network_header(skb);
  skb->protocol = IP_BE;
  *(u32 *)skb->control_block = 64;
  return skb;
}

int enqueue(struct Qdisc *q) {
  struct skbuff *to_free = nullptr;
  int ret = q->ops->enqueue(ip_packet(), q, &to_free);
  while (to_free) {
    struct skbuff *next = to_free->next;
    to_free->next = nullptr;
    kfree_skb(to_free);
    to_free = next;
  }
  return ret;
}

void t_fq_codel_steering_and_drop(struct ktest *t) {
  KT_ASSERT_EQ(t, tc_fixtures_register(), 0);
  struct net_device *dev = sched_test_dev({.mac_last = 0x42});
  KT_ASSERT_TRUE(t, dev);
  client c;
  KT_ASSERT_TRUE(t, c.open());
  int ifi = dev->ifindex;
  {
    // The default root has handle 0: parent 1: is not there yet.
    request r(44, F_CREATE | F_EXCL, ifi, 0, 0x10000, (1u << 16) | IP_BE);
    r.matchall(0x10007, TC_ACT_OK, 0);
    KT_EXPECT_EQ(t, c.send(r), -EINVAL);
  }
  {
    request r(36, F_CREATE | F_REPLACE, ifi, 0x10000, TC_H_ROOT, 0);
    nla_put_string(r.skb, TCA_KIND, "fq_codel");
    KT_ASSERT_EQ(t, c.send(r), 0);
  }
  struct Qdisc *q = dev->qdisc;
  KT_ASSERT_EQ(t, q->handle, 0x10000u);
  {
    // The classifier kind comes with its module: the request that asked
    // for "cls_matchall" is replayed and succeeds.
    unregister_tcf_proto_ops(&matchall_fixture_ops);
    request_module_hook = [](const char *name) {
      if (!strcmp(name, "cls_matchall")) register_tcf_proto_ops(&matchall_fixture_ops);
      return 0;
    };
    request r(44, F_CREATE | F_EXCL, ifi, 0, 0x10000, (1u << 16) | IP_BE);
    r.matchall(0x10007, TC_ACT_OK, 0);
    KT_ASSERT_EQ(t, c.send(r), 0);
    request_module_hook = nullptr;
    KT_EXPECT_EQ(t, c.notice()->type, 44);
  }
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, enqueue(q), NET_XMIT_SUCCESS);
  KT_EXPECT_EQ(t, q->q.qlen, 3u);
  // Every packet went to flow 7.
  struct walk_rec {
    struct qdisc_walker w;
    unsigned long seen;
    int n;
  } wr = {};
  wr.w.fn = [](struct Qdisc *, unsigned long cl, struct qdisc_walker *w) {
    struct walk_rec *rec = (struct walk_rec *)w;
    rec->seen = cl;
    rec->n++;
    return 0;
  };
  q->ops->class_ops->walk(q, &wr.w);
  KT_EXPECT_EQ(t, wr.n, 1);
  KT_EXPECT_EQ(t, wr.seen, 7ul);

  // The same priority again is refused; deleted, a drop action replaces it.
  {
    request r(44, F_CREATE | F_EXCL, ifi, 1, 0x10000, (1u << 16) | IP_BE);
    r.matchall(0x10007, TC_ACT_OK, 0);
    KT_EXPECT_EQ(t, c.send(r), -EEXIST);
  }
  {
    request r(45, 0, ifi, 0, 0x10000, (1u << 16) | IP_BE);
    KT_EXPECT_EQ(t, c.send(r), 0);
  }
  {
    request r(44, F_CREATE | F_EXCL, ifi, 0, 0x10000, (1u << 16) | IP_BE);
    r.matchall(0, TC_ACT_SHOT, 33);
    KT_ASSERT_EQ(t, c.send(r), 0);
  }
  u32 drops = q->qstats.drops;
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, enqueue(q), 0x20000);
  KT_EXPECT_EQ(t, q->q.qlen, 3u);
  KT_EXPECT_EQ(t, q->qstats.drops, drops + 4);
  struct tc_action *a = nullptr;
  KT_ASSERT_EQ(t, tcf_idr_search(gact_fixture_idrinfo(&init_net), &a, 33), 1);
  // Counted in the action's per-processor copies.
  KT_EXPECT_EQ(t, this_cpu_ptr(a->cpu_bstats)->packets, 4u);
  KT_EXPECT_EQ(t, this_cpu_ptr(a->cpu_qstats)->drops, 4u);
  KT_EXPECT_EQ(t, a->tcfa_bindcnt, 1);
  tcf_idr_release(a, false);

  {
    // The dump: the instance-level message and the element's.  In terse
    // mode the kind has no terse dump: the instance-level message, then
    // the element's fails and ends the dump with -90.  A chain index
    // shorter than 32 bits is refused.
    int status = 1;
    request r(46, 0, ifi, 0, 0x10000, 0);
    KT_EXPECT_EQ(t, c.dump_count(r, 44, &status), 2);
    KT_EXPECT_EQ(t, status, 0);
    request terse(46, 0, ifi, 0, 0x10000, 0);
    struct { u32 value, selector; } bf = {1, 1};
    nla_put(terse.skb, 15, sizeof(bf), &bf);
    KT_EXPECT_EQ(t, c.dump_count(terse, 44, &status), 1);
    KT_EXPECT_EQ(t, status, -EMSGSIZE);
    request bad(46, 0, ifi, 0, 0x10000, 0);
    u16 two = 0;
    nla_put(bad.skb, TCA_CHAIN, sizeof(two), &two);
    KT_EXPECT_EQ(t, c.dump_count(bad, 44, &status), 0);
    KT_EXPECT_EQ(t, status, -EINVAL);
  }
  // Priority 0 with create in an empty chain: priority 0xC000, announced
  // with that priority word.
  {
    request r(44, F_CREATE, ifi, 0, 0x10000, IP_BE);
    nla_put_u32(r.skb, TCA_CHAIN, 5);
    r.matchall(0, TC_ACT_OK, 0);
    KT_ASSERT_EQ(t, c.send(r), 0);
    const struct tcmsg *tm = (const struct tcmsg *)nlmsg_data(c.notice());
    KT_EXPECT_EQ(t, c.notice()->type, 44);
    KT_EXPECT_EQ(t, tm->tcm_info >> 16, 0xC000u);
  }
  // Chains: get answers with type 102; a second create is refused.
  {
    request r(102, 0, ifi, 0, 0x10000, 0);
    nla_put_u32(r.skb, TCA_CHAIN, 5);
    KT_EXPECT_EQ(t, c.send(r), 0);
    KT_EXPECT_EQ(t, c.notice()->type, 102);
  }
  {
    request r(100, F_CREATE, ifi, 0, 0x10000, 0);
    nla_put_u32(r.skb, TCA_CHAIN, 5);
    KT_EXPECT_EQ(t, c.send(r), -EEXIST);
  }
  {
    // Deleting chain 5 announces the chain's end.
    request r(101, 0, ifi, 0, 0x10000, 0);
    nla_put_u32(r.skb, TCA_CHAIN, 5);
    KT_EXPECT_EQ(t, c.send(r), 0);
    KT_EXPECT_EQ(t, c.notice()->type, 101);
  }
  {
    // An explicitly created chain keeps living through a flush of its
    // filters and takes new ones afterwards.
    request mk(100, F_CREATE, ifi, 0, 0x10000, 0);
    nla_put_u32(mk.skb, TCA_CHAIN, 6);
    KT_EXPECT_EQ(t, c.send(mk), 0);
    for (int round = 0; round < 2; round++) {
      request add(44, F_CREATE | F_EXCL, ifi, 0, 0x10000, (3u << 16) | IP_BE);
      nla_put_u32(add.skb, TCA_CHAIN, 6);
      add.matchall(0, TC_ACT_OK, 0);
      KT_EXPECT_EQ(t, c.send(add), 0);
      request flush(45, 0, ifi, 0, 0x10000, 0);
      nla_put_u32(flush.skb, TCA_CHAIN, 6);
      KT_EXPECT_EQ(t, c.send(flush), 0);
    }
    request del(101, 0, ifi, 0, 0x10000, 0);
    nla_put_u32(del.skb, TCA_CHAIN, 6);
    KT_EXPECT_EQ(t, c.send(del), 0);
  }
  {
    // A flush of a chain that does not exist succeeds.
    request r(45, 0, ifi, 0, 0x10000, 0);
    nla_put_u32(r.skb, TCA_CHAIN, 9);
    KT_EXPECT_EQ(t, c.send(r), 0);
  }
  {
    request r(102, 0, ifi, 0, 0x10000, 0);
    nla_put_u32(r.skb, TCA_CHAIN, 0x10000000);
    KT_EXPECT_EQ(t, c.send(r), -EINVAL);
  }
  {
    // Flushing chain 0 releases the drop action with its filter.
    request r(45, 0, ifi, 0, 0x10000, 0);
    KT_EXPECT_EQ(t, c.send(r), 0);
  }
  c.close();
  unregister_netdev(dev);
  tc_fixtures_unregister();
}

// Stand-alone actions: 33 created, dumped 32 per message; a flush that
// meets an action a filter holds reports how many went; refused delete and
// get of a bound and a missing action.
void t_actions(struct ktest *t) {
  KT_ASSERT_EQ(t, tc_fixtures_register(), 0);
  struct net_device *dev = sched_test_dev({.mac_last = 0x43});
  KT_ASSERT_TRUE(t, dev);
  client c;
  KT_ASSERT_TRUE(t, c.open());
  {
    request r(48, F_CREATE);
    r.gact_list(1, 32, TC_ACT_OK);
    KT_ASSERT_EQ(t, c.send(r), 0);
    KT_EXPECT_EQ(t, c.notice()->type, 48);
  }
  {
    request r(48, F_CREATE);
    r.gact_list(33, 33, TC_ACT_SHOT);
    KT_ASSERT_EQ(t, c.send(r), 0);
  }
  {
    request r(48, F_CREATE);
    r.gact_list(33, 33, TC_ACT_SHOT);
    KT_EXPECT_EQ(t, c.send(r), -EEXIST);
  }
  {
    // Options too short for an attribute go to the kind, which refuses
    // them.
    request r(48, F_CREATE);
    struct nlattr *tab = nla_nest_start_noflag(r.skb, 1);
    struct nlattr *one = nla_nest_start_noflag(r.skb, 1);
    nla_put_string(r.skb, TCA_ACT_KIND, "gact");
    u16 junk = 0;
    nla_put(r.skb, TCA_ACT_OPTIONS, sizeof(junk), &junk);
    nla_nest_end(r.skb, one);
    nla_nest_end(r.skb, tab);
    KT_EXPECT_EQ(t, c.send(r), -EINVAL);
  }
  int counts[4] = {};
  {
    request r(50, 0);
    r.gact_list(0, 0, -2);
    // At most 32 per message (fewer when the message fills up), resumed
    // where the previous message stopped.
    int n = c.dump_actions(r, counts, 4);
    KT_EXPECT_GE(t, n, 2);
    int total = 0;
    for (int i = 0; i < n && i < 4; i++) {
      KT_EXPECT_LE(t, counts[i], 32);
      total += counts[i];
    }
    KT_EXPECT_EQ(t, total, 33);
  }
  // A filter binds action 20.
  {
    request r(36, F_CREATE | F_REPLACE, dev->ifindex, 0x10000, TC_H_ROOT, 0);
    nla_put_string(r.skb, TCA_KIND, "fq_codel");
    KT_ASSERT_EQ(t, c.send(r), 0);
  }
  {
    request r(44, F_CREATE | F_EXCL, dev->ifindex, 0, 0x10000, (1u << 16) | IP_BE);
    r.matchall(0, TC_ACT_OK, 20);
    KT_ASSERT_EQ(t, c.send(r), 0);
  }
  {
    request r(49, 0);
    r.gact_list(20, 20, -2);
    KT_EXPECT_EQ(t, c.send(r), -EPERM);
  }
  {
    request r(50, 0);
    r.gact_list(40, 40, -2);
    KT_EXPECT_EQ(t, c.send(r), -ENOENT);
  }
  {
    // The flush takes 1..19, stops at the bound 20 and says how many went.
    request r(49, F_REPLACE);
    r.gact_list(0, 0, -2);
    KT_EXPECT_EQ(t, c.send(r), 0);
    const struct nlmsg_header *h = c.notice();
    KT_EXPECT_EQ(t, h->type, 49);
    struct nlattr *tb[5] = {};
    nlmsg_parse_deprecated(h, 4, tb, 4, nullptr, nullptr);
    KT_ASSERT_TRUE(t, tb[1] != nullptr);
    struct nlattr *entry = (struct nlattr *)nla_data(tb[1]);
    struct nlattr *et[7] = {};
    nla_parse_nested_deprecated(et, 6, entry, nullptr, nullptr);
    KT_ASSERT_TRUE(t, et[6] != nullptr);
    KT_EXPECT_EQ(t, nla_get_u32(et[6]), 19u);
  }
  {
    request r(50, 0);
    r.gact_list(0, 0, -2);
    KT_EXPECT_EQ(t, c.dump_actions(r, counts, 4), 1);
    KT_EXPECT_EQ(t, counts[0], 14);
  }
  {
    // With the bound action first, a flush deletes nothing.
    request r(49, F_REPLACE);
    r.gact_list(0, 0, -2);
    KT_EXPECT_EQ(t, c.send(r), -EPERM);
  }
  {
    // The filter goes; its action stays as a stand-alone one.
    request r(45, 0, dev->ifindex, 0, 0x10000, 0);
    KT_EXPECT_EQ(t, c.send(r), 0);
    // The kind's removal waits for the filter's deferred release.
    unregister_tcf_proto_ops(&matchall_fixture_ops);
    KT_EXPECT_EQ(t, register_tcf_proto_ops(&matchall_fixture_ops), 0);
    struct tc_action *a = nullptr;
    KT_EXPECT_EQ(t, tcf_idr_search(gact_fixture_idrinfo(&init_net), &a, 20), 1);
    if (a) {
      KT_EXPECT_EQ(t, a->tcfa_bindcnt, 0);
      tcf_idr_release(a, false);
    }
  }
  {
    request r(49, F_REPLACE);
    r.gact_list(0, 0, -2);
    KT_EXPECT_EQ(t, c.send(r), 0);
  }
  c.close();
  unregister_netdev(dev);
  tc_fixtures_unregister();
}

// An action list entry: gact with options (verdict >= -1), or only the
// index (no options: the kind refuses to create it).
void gact_entry(request &r, int nr, u32 index, int verdict) {
  struct nlattr *one = nla_nest_start_noflag(r.skb, nr);
  nla_put_string(r.skb, TCA_ACT_KIND, "gact");
  if (verdict >= -1) {
    struct nlattr *aopts = nla_nest_start_noflag(r.skb, TCA_ACT_OPTIONS);
    struct tc_gen_parms p = {index, 0, verdict, 0, 0};
    nla_put(r.skb, GACT_PARMS, sizeof(p), &p);
    nla_nest_end(r.skb, aopts);
  } else {
    nla_put_u32(r.skb, TCA_ACT_INDEX, index);
  }
  nla_nest_end(r.skb, one);
}

// The references of each action (0 when it is not in the table).
unsigned int action_refs(u32 index) {
  struct tc_action *a = nullptr;
  if (tcf_idr_search(gact_fixture_idrinfo(&init_net), &a, index) != 1) return 0;
  unsigned int n = refcount_read(&a->tcfa_refcnt) - 1;
  tcf_idr_release(a, false);
  return n;
}

// Requests that fail part-way give back every reference they took: a
// delete of 60, 61, 62 stopped by the bound 61 leaves 62 deletable; a
// replace of the bound 61 with a new 70 and a refused 71 leaves 61's count
// as it was and index 70 free.  A flush whose count no longer fits in the
// message fails with the attribute's error.
void t_action_request_cleanup(struct ktest *t) {
  KT_ASSERT_EQ(t, tc_fixtures_register(), 0);
  struct net_device *dev = sched_test_dev({.mac_last = 0x44});
  KT_ASSERT_TRUE(t, dev);
  client c;
  KT_ASSERT_TRUE(t, c.open());
  {
    request r(48, F_CREATE);
    r.gact_list(60, 62, TC_ACT_OK);
    KT_ASSERT_EQ(t, c.send(r), 0);
  }
  {
    request r(36, F_CREATE | F_REPLACE, dev->ifindex, 0x10000, TC_H_ROOT, 0);
    nla_put_string(r.skb, TCA_KIND, "fq_codel");
    KT_ASSERT_EQ(t, c.send(r), 0);
  }
  {
    request r(44, F_CREATE | F_EXCL, dev->ifindex, 0, 0x10000, (1u << 16) | IP_BE);
    r.matchall(0, TC_ACT_OK, 61);
    KT_ASSERT_EQ(t, c.send(r), 0);
  }
  unsigned int bound_refs = action_refs(61);
  KT_EXPECT_EQ(t, bound_refs, 2u);  // the table's and the filter's
  {
    request r(49, 0);
    r.gact_list(60, 62, -2);
    KT_EXPECT_EQ(t, c.send(r), -EPERM);
  }
  KT_EXPECT_EQ(t, action_refs(60), 0u);  // deleted before the refusal
  KT_EXPECT_EQ(t, action_refs(61), bound_refs);
  KT_EXPECT_EQ(t, action_refs(62), 1u);
  {
    request r(48, F_CREATE | F_REPLACE);
    struct nlattr *tab = nla_nest_start_noflag(r.skb, 1);
    gact_entry(r, 1, 61, TC_ACT_OK);
    gact_entry(r, 2, 70, TC_ACT_OK);
    gact_entry(r, 3, 71, -2);
    nla_nest_end(r.skb, tab);
    KT_EXPECT_EQ(t, c.send(r), -EINVAL);
  }
  KT_EXPECT_EQ(t, action_refs(61), bound_refs);
  KT_EXPECT_TRUE(t, idr_find(&gact_fixture_idrinfo(&init_net)->action_idr, 70) == nullptr);
  {
    // The filter goes; 61 and 62 can be deleted now and are gone.
    request r(45, 0, dev->ifindex, 0, 0x10000, 0);
    KT_EXPECT_EQ(t, c.send(r), 0);
    unregister_tcf_proto_ops(&matchall_fixture_ops);
    KT_EXPECT_EQ(t, register_tcf_proto_ops(&matchall_fixture_ops), 0);
  }
  {
    request r(49, 0);
    r.gact_list(61, 62, -2);
    KT_EXPECT_EQ(t, c.send(r), 0);
  }
  for (u32 index = 61; index <= 62; index++) {
    request r(50, 0);
    r.gact_list(index, index, -2);
    KT_EXPECT_EQ(t, c.send(r), -ENOENT);
  }
  {
    // A message with room for the kind's nest but not for its count.
    request add(48, F_CREATE);
    add.gact_list(80, 80, TC_ACT_OK);
    KT_ASSERT_EQ(t, c.send(add), 0);
    struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_put(skb, (unsigned int)(skb_tailroom(skb) - 16));
    struct netlink_dump_cb cb = {};
    KT_EXPECT_EQ(t, tcf_generic_walker(gact_fixture_idrinfo(&init_net), skb, &cb, 49, &gact_fixture_kind, nullptr),
                 -EMSGSIZE);
    KT_EXPECT_EQ(t, skb_tailroom(skb), 16);  // trimmed back
    kfree_skb(skb);
  }
  c.close();
  unregister_netdev(dev);
  tc_fixtures_unregister();
}

// Kinds that come with their modules: each request for "act_ktloadN"
// registers that kind (gact's operations under another name).
struct tc_action_kind load_kinds[10];
int load_requests;

int register_load_kind(const char *name) {
  for (int i = 0; i < 10; i++) {
    char want[24];
    snprintf(want, sizeof(want), "act_ktload%d", i);
    if (!strcmp(name, want)) {
      load_requests++;
      return tcf_register_action(&load_kinds[i], nullptr);
    }
  }
  return -ENOENT;
}

// A new-action request replays while a kind had to be loaded, 10 attempts
// in all: nine kinds to load succeed on the tenth, ten fail with -11.
void t_action_module_replay(struct ktest *t) {
  KT_ASSERT_EQ(t, tc_fixtures_register(), 0);
  for (int i = 0; i < 10; i++) {
    load_kinds[i] = gact_fixture_kind;
    INIT_LIST_HEAD(&load_kinds[i].head);
    snprintf(load_kinds[i].kind, sizeof(load_kinds[i].kind), "ktload%d", i);
    load_kinds[i].id = 700 + (u32)i;
  }
  client c;
  KT_ASSERT_TRUE(t, c.open());
  request_module_hook = register_load_kind;
  static const struct { int kinds; int err; } rows[] = {{10, -EAGAIN}, {9, 0}};
  for (const auto &row : rows) {
    load_requests = 0;
    request r(48, F_CREATE);
    struct nlattr *tab = nla_nest_start_noflag(r.skb, 1);
    for (int i = 0; i < row.kinds; i++) {
      struct nlattr *one = nla_nest_start_noflag(r.skb, i + 1);
      nla_put_string(r.skb, TCA_ACT_KIND, load_kinds[i].kind);
      struct nlattr *aopts = nla_nest_start_noflag(r.skb, TCA_ACT_OPTIONS);
      struct tc_gen_parms p = {(u32)(90 + i), 0, TC_ACT_OK, 0, 0};
      nla_put(r.skb, GACT_PARMS, sizeof(p), &p);
      nla_nest_end(r.skb, aopts);
      nla_nest_end(r.skb, one);
    }
    nla_nest_end(r.skb, tab);
    if (!KT_EXPECT_EQ(t, c.send(r), row.err)) ktest_note("%d kinds", row.kinds);
    KT_EXPECT_EQ(t, load_requests, row.kinds);
    for (int i = 0; i < 10; i++) tcf_unregister_action(&load_kinds[i], nullptr);
  }
  request_module_hook = nullptr;
  for (u32 index = 90; index < 99; index++) KT_EXPECT_EQ(t, action_refs(index), 1u);
  {
    request r(49, F_REPLACE);
    r.gact_list(0, 0, -2);
    KT_EXPECT_EQ(t, c.send(r), 0);
  }
  c.close();
  tc_fixtures_unregister();
}

// Filter requests run without the routing-netlink mutex only where both the
// qdisc's class table and the kind they name allow it, and tell the kind so;
// a flush and the filter dump always run under it.
struct mutex_seen {
  int calls;
  bool said_held;  // the kind's mutex-held argument
  bool locked;     // the mutex at the call
};
mutex_seen seen;
decltype(tcf_proto_ops::change) plain_change;
decltype(tcf_proto_ops::dump) plain_dump;
decltype(tcf_proto_ops::destroy) plain_destroy;
void note(bool held) {
  seen.calls++;
  seen.said_held = held;
  seen.locked = rtnl_is_locked();
}
int noting_change(struct net_namespace *net, struct skbuff *in_skb, struct tcf_proto *tp, unsigned long base,
                  u32 handle, struct nlattr **tca, void **element, u32 flags, bool rtnl_held,
                  struct netlink_extended_ack *extack) {
  note(rtnl_held);
  return plain_change(net, in_skb, tp, base, handle, tca, element, flags, rtnl_held, extack);
}
int noting_dump(struct net_namespace *net, struct tcf_proto *tp, void *element, struct skbuff *skb, struct tcmsg *t,
                bool rtnl_held) {
  note(rtnl_held);
  return plain_dump(net, tp, element, skb, t, rtnl_held);
}
void noting_destroy(struct tcf_proto *tp, bool rtnl_held, struct netlink_extended_ack *extack) {
  note(rtnl_held);
  plain_destroy(tp, rtnl_held, extack);
}

// A matchall filter request at a priority of the device's root (handle 1
// for a get), naming the kind when asked: the acknowledgement's error.
noinline int send_filter_request(client &c, u16 type, int ifi, u32 prio, bool named) {
  request r(type, type == 44 ? F_CREATE | F_EXCL : 0, ifi, type == 46 ? 1 : 0, 0, (prio << 16) | (prio ? IP_BE : 0));
  if (type == 44)
    r.matchall(0, TC_ACT_OK, 0);
  else if (named)
    nla_put_string(r.skb, TCA_KIND, "matchall");
  return c.send(r);
}

struct qdisc_class_ops unlocked_classes;
struct qdisc_kind_ops unlocked_qdisc;

void t_unlocked_filter_requests(struct ktest *t) {
  KT_ASSERT_EQ(t, tc_fixtures_register(), 0);
  unlocked_classes = *fq_codel_qdisc_ops.class_ops;
  unlocked_classes.flags = QDISC_CLASS_OPS_DOIT_UNLOCKED;
  unlocked_qdisc = fq_codel_qdisc_ops;
  unlocked_qdisc.next = nullptr;
  unlocked_qdisc.class_ops = &unlocked_classes;
  strscpy(unlocked_qdisc.id, "kt_unlocked", sizeof(unlocked_qdisc.id));
  KT_ASSERT_EQ(t, register_qdisc(&unlocked_qdisc), 0);
  plain_change = matchall_fixture_ops.change;
  plain_dump = matchall_fixture_ops.dump;
  plain_destroy = matchall_fixture_ops.destroy;
  matchall_fixture_ops.change = noting_change;
  matchall_fixture_ops.dump = noting_dump;
  matchall_fixture_ops.destroy = noting_destroy;
  struct net_device *dev = sched_test_dev({.mac_last = 0x45});
  KT_ASSERT_TRUE(t, dev);
  client c;
  KT_ASSERT_TRUE(t, c.open());
  int ifi = dev->ifindex;
  struct step {
    const char *root;  // qdisc made the root first (handle root_handle), or null
    u32 root_handle;
    bool kind_unlocked;
    bool named;  // the request names the kind (new filter always does)
    u16 type;
    u32 prio;
    bool held;  // what the kind is told
  };
  const step steps[] = {
      {"kt_unlocked", 0x10000, false, true, 44, 1, true},  // the kind needs the mutex
      {nullptr, 0, true, true, 44, 2, false},              // both allow it
      {nullptr, 0, true, true, 46, 2, false},              // get: the element's dump
      {nullptr, 0, true, false, 46, 2, true},              // no kind named: no kind allows it
      {nullptr, 0, true, true, 45, 2, false},              // delete of the instance
      {nullptr, 0, true, false, 45, 0, true},              // flush
      {"fq_codel", 0x20000, true, true, 44, 3, true},      // the class table needs it
  };
  for (const step &st : steps) {
    if (st.root) {
      request r(36, F_CREATE | F_REPLACE, ifi, st.root_handle, TC_H_ROOT, 0);
      nla_put_string(r.skb, TCA_KIND, st.root);
      KT_ASSERT_EQ(t, c.send(r), 0);
    }
    matchall_fixture_ops.flags = st.kind_unlocked ? TCF_PROTO_OPS_DOIT_UNLOCKED : 0;
    seen = {};
    KT_EXPECT_EQ(t, send_filter_request(c, st.type, ifi, st.prio, st.named), 0);
    KT_EXPECT_GE(t, seen.calls, 1);
    int nr = (int)(&st - steps);  // the step, shown in a failure
    KT_EXPECT_EQ(t, nr * 2 + seen.said_held, nr * 2 + st.held);
    if (st.held) KT_EXPECT_TRUE(t, seen.locked);
  }
  matchall_fixture_ops.flags = 0;
  {
    // The filter dump runs under the mutex.
    int status = 1;
    seen = {};
    request r(46, 0, ifi, 0, 0, 0);
    KT_EXPECT_EQ(t, c.dump_count(r, 44, &status), 2);
    KT_EXPECT_EQ(t, seen.calls, 1);
    KT_EXPECT_TRUE(t, seen.said_held && seen.locked);
  }
  {
    request r(45, 0, ifi, 0, 0, 0);
    KT_EXPECT_EQ(t, c.send(r), 0);
  }
  c.close();
  unregister_netdev(dev);
  matchall_fixture_ops.change = plain_change;
  matchall_fixture_ops.dump = plain_dump;
  matchall_fixture_ops.destroy = plain_destroy;
  unregister_qdisc(&unlocked_qdisc);
  tc_fixtures_unregister();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_fq_codel_steering_and_drop),
    KTEST_CASE(t_actions),
    KTEST_CASE(t_action_request_cleanup),
    KTEST_CASE(t_action_module_replay),
    KTEST_CASE(t_unlocked_filter_requests),
};

}  // namespace

KTEST_SUITE(tc_filter_netlink, cases);
