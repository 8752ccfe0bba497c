// Netfilter hook points: order of registration against order of traversal,
// the verdicts of a traversal, the limits and refusals of registration and
// removal while a traversal runs.
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/net_namespace.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Each hook appends its tag to the trace and answers its configured verdict.
struct probe {
  char tag;
  unsigned int verdict;
  const struct nf_hook_ops *unregister;  // removed by this hook while it runs
};
char trace[64];
int trace_len;

unsigned int probe_hook(void *priv, struct skbuff *skb, const struct nf_hook_state *state) {
  struct probe *p = (struct probe *)priv;
  if (trace_len < 63) trace[trace_len++] = p->tag;
  trace[trace_len] = 0;
  if (p->unregister) nf_unregister_net_hook(state->net, p->unregister);
  return p->verdict;
}

void trace_reset() {
  trace_len = 0;
  trace[0] = 0;
}

struct nf_hook_ops ops_for(struct probe *p, u8 pf, unsigned int hooknum, int priority) {
  struct nf_hook_ops o = {};
  o.hook = probe_hook;
  o.priv = p;
  o.pf = pf;
  o.hooknum = hooknum;
  o.priority = priority;
  return o;
}

struct skbuff *packet() {
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  memset(skb_put(skb, 20), 0, 20);
  return skb;
}

// Runs IPv4 local-in once; the trace holds the tags in order.
int traverse(struct skbuff *skb) {
  trace_reset();
  struct nf_hook_state st = {NF_INET_LOCAL_IN, NFPROTO_IPV4, nullptr, nullptr, nullptr, &init_net, nullptr};
  rcu_read_lock();
  const struct nf_hook_entries *e = nf_hook_entries_of(&init_net, NFPROTO_IPV4, NF_INET_LOCAL_IN);
  int ret = e ? nf_hook_slow(skb, &st, e, 0) : 1;
  rcu_read_unlock();
  return ret;
}

unsigned int count_at(u8 pf, unsigned int hook) {
  const struct nf_hook_entries *e = nf_hook_entries_of(&init_net, pf, hook);
  return e ? e->num_hook_entries : 0;
}

void t_priority_order(struct ktest *t) {
  struct probe a = {'a', NF_ACCEPT, nullptr}, m = {'m', NF_ACCEPT, nullptr}, f = {'f', NF_ACCEPT, nullptr},
               b = {'b', NF_ACCEPT, nullptr};
  struct nf_hook_ops ops[4] = {ops_for(&a, NFPROTO_IPV4, NF_INET_LOCAL_IN, 0),
                               ops_for(&m, NFPROTO_IPV4, NF_INET_LOCAL_IN, -100),
                               ops_for(&f, NFPROTO_IPV4, NF_INET_LOCAL_IN, 50),
                               ops_for(&b, NFPROTO_IPV4, NF_INET_LOCAL_IN, 0)};
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, ops, 4), 0);
  struct skbuff *skb = packet();
  KT_EXPECT_EQ(t, traverse(skb), 1);
  // Among equal priorities the newest runs first.
  KT_EXPECT_STREQ(t, trace, "mbaf");
  kfree_skb(skb);
  nf_unregister_net_hooks(&init_net, ops, 4);
  KT_EXPECT_EQ(t, count_at(NFPROTO_IPV4, NF_INET_LOCAL_IN), 0u);
}

// One row: the middle hook's verdict, the traversal's result, the hooks
// that ran and whether the traversal freed the packet.
struct verdict_row {
  unsigned int verdict;
  int result;
  const char *trace;
  bool freed;
};

void t_verdicts(struct ktest *t) {
  static const struct verdict_row rows[] = {
      {NF_ACCEPT, 1, "abc", false},
      {NF_DROP, -EPERM, "ab", true},
      {NF_DROP_ERR(-EACCES), -EACCES, "ab", true},
      {NF_STOLEN, 0, "ab", false},
      {NF_REPEAT, 0, "ab", false},
      {NF_STOP, 0, "ab", false},
      // No queue handler: the packet is dropped unless the verdict asks to
      // let it go on.
      {NF_QUEUE_NR(3), 0, "ab", true},
      {NF_QUEUE_NR(3) | NF_VERDICT_FLAG_QUEUE_BYPASS, 1, "abc", false},
  };
  for (const struct verdict_row &r : rows) {
    struct probe a = {'a', NF_ACCEPT, nullptr}, b = {'b', r.verdict, nullptr}, c = {'c', NF_ACCEPT, nullptr};
    struct nf_hook_ops ops[3] = {ops_for(&a, NFPROTO_IPV4, NF_INET_LOCAL_IN, -10),
                                 ops_for(&b, NFPROTO_IPV4, NF_INET_LOCAL_IN, 0),
                                 ops_for(&c, NFPROTO_IPV4, NF_INET_LOCAL_IN, 10)};
    KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, ops, 3), 0);
    struct skbuff *skb = packet();
    skb_get(skb);
    KT_EXPECT_EQ(t, traverse(skb), r.result);
    KT_EXPECT_STREQ(t, trace, r.trace);
    // Our extra reference is the only one left when the traversal freed it.
    KT_EXPECT_EQ(t, refcount_read(&skb->refs), r.freed ? 1u : 2u);
    if (!r.freed) kfree_skb(skb);
    kfree_skb(skb);
    nf_unregister_net_hooks(&init_net, ops, 3);
  }
}

void t_registration_limits(struct ktest *t) {
  const unsigned int n = MAX_HOOK_COUNT + 1;
  struct nf_hook_ops *ops = (struct nf_hook_ops *)kzalloc(n * sizeof(*ops), GFP_KERNEL);
  struct probe p = {'p', NF_ACCEPT, nullptr};
  KT_ASSERT_TRUE(t, ops != nullptr);
  for (unsigned int i = 0; i < n; i++) ops[i] = ops_for(&p, NFPROTO_BRIDGE, NF_INET_FORWARD, (int)i);
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, ops, MAX_HOOK_COUNT), 0);
  KT_EXPECT_EQ(t, count_at(NFPROTO_BRIDGE, NF_INET_FORWARD), MAX_HOOK_COUNT);
  KT_EXPECT_EQ(t, nf_register_net_hook(&init_net, &ops[MAX_HOOK_COUNT]), -E2BIG);
  nf_unregister_net_hooks(&init_net, ops, MAX_HOOK_COUNT);
  KT_EXPECT_EQ(t, count_at(NFPROTO_BRIDGE, NF_INET_FORWARD), 0u);
  kfree(ops);

  // Places that do not exist, and ingress without a device.
  static const struct { u8 pf; unsigned int hook; } bad[] = {
      {NFPROTO_IPV4, 5}, {NFPROTO_ARP, 3}, {NFPROTO_NETDEV, 0}, {NFPROTO_INET, NF_INET_INGRESS}, {4, 0}};
  for (const auto &b : bad) {
    struct nf_hook_ops o = ops_for(&p, b.pf, b.hook, 0);
    KT_EXPECT_EQ(t, nf_register_net_hook(&init_net, &o), -EINVAL);
  }

  // Device ingress lives in the device (netdev hook 0 and inet hook 5).
  struct net_device *lo = init_net.loopback_dev;
  struct nf_hook_ops in1 = ops_for(&p, NFPROTO_NETDEV, NF_NETDEV_INGRESS, 0);
  struct nf_hook_ops in2 = ops_for(&p, NFPROTO_INET, NF_INET_INGRESS, 0);
  in1.dev = in2.dev = lo;
  KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &in1), 0);
  KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &in2), 0);
  const struct nf_hook_entries *ing = (const struct nf_hook_entries *)lo->nf_ingress_hooks;
  KT_EXPECT_TRUE(t, ing && ing->num_hook_entries == 2);
  nf_unregister_net_hook(&init_net, &in1);
  nf_unregister_net_hook(&init_net, &in2);
  KT_EXPECT_TRUE(t, lo->nf_ingress_hooks == nullptr);

  // inet enters both IPv4 and IPv6; an ops never registered changes nothing.
  struct nf_hook_ops inet = ops_for(&p, NFPROTO_INET, NF_INET_LOCAL_IN, 0);
  struct nf_hook_ops stranger = ops_for(&p, NFPROTO_IPV4, NF_INET_LOCAL_IN, 0);
  KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &inet), 0);
  KT_EXPECT_EQ(t, count_at(NFPROTO_IPV4, NF_INET_LOCAL_IN), 1u);
  KT_EXPECT_EQ(t, count_at(NFPROTO_IPV6, NF_INET_LOCAL_IN), 1u);
  nf_unregister_net_hook(&init_net, &stranger);
  KT_EXPECT_EQ(t, count_at(NFPROTO_IPV4, NF_INET_LOCAL_IN), 1u);
  nf_unregister_net_hook(&init_net, &inet);
  KT_EXPECT_EQ(t, count_at(NFPROTO_IPV4, NF_INET_LOCAL_IN), 0u);
  KT_EXPECT_EQ(t, count_at(NFPROTO_IPV6, NF_INET_LOCAL_IN), 0u);
}

// A hook removes a later one while the packet is on its way: the running
// traversal sees it neutralised, the next one no longer has it.
void t_unregister_during_traversal(struct ktest *t) {
  struct probe b = {'b', NF_ACCEPT, nullptr}, c = {'c', NF_ACCEPT, nullptr};
  struct nf_hook_ops ob = ops_for(&b, NFPROTO_IPV4, NF_INET_LOCAL_IN, 20);
  struct probe a = {'a', NF_ACCEPT, &ob};
  struct nf_hook_ops ops[2] = {ops_for(&a, NFPROTO_IPV4, NF_INET_LOCAL_IN, 10),
                               ops_for(&c, NFPROTO_IPV4, NF_INET_LOCAL_IN, 30)};
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, ops, 2), 0);
  KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &ob), 0);
  struct skbuff *skb = packet();
  KT_EXPECT_EQ(t, traverse(skb), 1);
  KT_EXPECT_STREQ(t, trace, "ac");
  a.unregister = nullptr;
  KT_EXPECT_EQ(t, count_at(NFPROTO_IPV4, NF_INET_LOCAL_IN), 2u);
  KT_EXPECT_EQ(t, traverse(skb), 1);
  KT_EXPECT_STREQ(t, trace, "ac");
  kfree_skb(skb);
  nf_unregister_net_hooks(&init_net, ops, 2);
}

// The list form keeps, in order, the packets that may go on.
unsigned int drop_marked(void *priv, struct skbuff *skb, const struct nf_hook_state *state) {
  return skb->mark ? NF_DROP : NF_ACCEPT;
}

void t_list_traversal(struct ktest *t) {
  struct nf_hook_ops o = {};
  o.hook = drop_marked;
  o.pf = NFPROTO_IPV4;
  o.hooknum = NF_INET_PRE_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &o), 0);
  struct skbuff *p[4], *list = nullptr, **tail = &list;
  for (int i = 0; i < 4; i++) {
    p[i] = packet();
    p[i]->mark = (i == 1 || i == 2);
    *tail = p[i];
    tail = &p[i]->next;
  }
  *tail = nullptr;
  struct nf_hook_state st = {NF_INET_PRE_ROUTING, NFPROTO_IPV4, nullptr, nullptr, nullptr, &init_net, nullptr};
  rcu_read_lock();
  nf_hook_slow_list(&list, &st, nf_hook_entries_of(&init_net, NFPROTO_IPV4, NF_INET_PRE_ROUTING));
  rcu_read_unlock();
  KT_EXPECT_TRUE(t, list == p[0]);
  KT_EXPECT_TRUE(t, list && list->next == p[3]);
  KT_EXPECT_TRUE(t, p[3]->next == nullptr);
  kfree_skb(p[0]);
  kfree_skb(p[3]);
  nf_unregister_net_hook(&init_net, &o);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_priority_order), KTEST_CASE(t_verdicts), KTEST_CASE(t_registration_limits),
    KTEST_CASE(t_unregister_during_traversal), KTEST_CASE(t_list_traversal),
};

}  // namespace

KTEST_SUITE(netfilter_hooks, cases);
