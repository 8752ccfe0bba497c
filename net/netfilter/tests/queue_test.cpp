// Netfilter packet queueing: a handler that keeps the entries it is given,
// reinjection with accept, drop and repeat, the bypass flag without a
// handler, a removed hook, and the handler's flush when hooks go.
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/netfilter_queue.h"
#include "../../ipv4/tests/ipv4_fixture.h"
#include "net/dst.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

// Sends packets through IPv4 hook chains, queues them and reinjects them, then checks the order of
// events as a string. Probe hooks, the queue handler and the continuation each append one letter
// to trace, so "abQcK" means hooks a and b ran, the packet was queued, then hook c and the
// continuation ran. The handler answers nothing itself: it parks the entry in held, and the test
// calls nf_reinject when it is ready. The hooks and handler go into the shared init_net, so each
// test unregisters its own before the next one runs.
char trace[64];
int trace_len;
// Holds at most 63 letters plus the terminator; further letters are dropped, so a runaway repeat
// shows up as a wrong string, not as an overrun.
void mark(char c) {
  if (trace_len < 63) trace[trace_len++] = c;
  trace[trace_len] = 0;
}

struct probe {
  char tag;
  unsigned int verdicts[4];  // answered in turn, the last one repeated
  int calls;
};

// The tag is recorded before the verdict is chosen, so a hook that drops or queues still appears
// in the trace. Calls 0, 1 and 2 use their own slot, and call 3 onwards stays on slot 3.
unsigned int probe_hook(void *priv, struct skbuff *, const struct nf_hook_state *) {
  struct probe *p = (struct probe *)priv;
  mark(p->tag);
  unsigned int v = p->verdicts[p->calls < 3 ? p->calls : 3];
  p->calls++;
  return v;
}

// The result keeps a pointer to p in priv, so the probe must outlive the registration.
struct nf_hook_ops ops_for(struct probe *p, int priority) {
  struct nf_hook_ops o = {};
  o.hook = probe_hook;
  o.priv = p;
  o.pf = NFPROTO_IPV4;
  o.hooknum = NF_INET_LOCAL_IN;
  o.priority = priority;
  return o;
}

struct nf_queue_entry *held;
unsigned int held_queue;
int drops;
// Returning 0 accepts the entry, which then belongs to the test until it hands it to nf_reinject.
int outfn(struct nf_queue_entry *e, unsigned int num) {
  held = e;
  held_queue = num;
  mark('Q');
  return 0;
}
void hook_drop(struct net_namespace *) { drops++; }
const struct nf_queue_handler handler = {outfn, hook_drop};

// The continuation owns the packet it receives, so it has to free it.
int okfn(struct net_namespace *, struct sock *, struct skbuff *skb) {
  mark('K');
  kfree_skb(skb);
  return 0;
}

// Returns 1 when the chain accepted the packet or has no hooks. The caller then still owns the
// packet, as okfn is not run on this path. The read lock spans both the lookup and the walk,
// because the entries are RCU-protected.
int traverse(struct skbuff *skb) {
  trace_len = 0;
  trace[0] = 0;
  struct nf_hook_state st = {NF_INET_LOCAL_IN, NFPROTO_IPV4, nullptr, nullptr, nullptr, &init_net, okfn};
  rcu_read_lock();
  const struct nf_hook_entries *e = nf_hook_entries_of(&init_net, NFPROTO_IPV4, NF_INET_LOCAL_IN);
  int ret = e ? nf_hook_slow(skb, &st, e, 0) : 1;
  rcu_read_unlock();
  return ret;
}

struct skbuff *packet() {
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  memset(skb_put(skb, 20), 0, 20);
  return skb;
}

// One row: the reinjected verdict, what runs afterwards and whether the
// continuation got the packet.
struct reinject_row {
  unsigned int b_again;  // b's answer when run again (repeat)
  unsigned int verdict;
  const char *trace;
};

// Each row queues at b, which is hook index 1 after a. In the fourth row the repeat runs b again,
// which now accepts, so c and the continuation follow: "abQbcK". NF_STOP skips c but still
// continues: "abQK".
void t_queue_and_reinject(struct ktest *t) {
  static const struct reinject_row rows[] = {
      {NF_ACCEPT, NF_ACCEPT, "abQcK"},
      {NF_ACCEPT, NF_DROP, "abQ"},
      {NF_ACCEPT, NF_STOP, "abQK"},
      {NF_ACCEPT, NF_REPEAT, "abQbcK"},      // the queueing hook runs again first
      {NF_DROP, NF_REPEAT, "abQb"},
      {NF_QUEUE_NR(9), NF_REPEAT, "abQbQ"},  // queued again at the same hook
  };
  nf_register_queue_handler(&init_net, &handler);
  for (const struct reinject_row &r : rows) {
    struct probe a = {'a', {NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, NF_ACCEPT}, 0};
    struct probe b = {'b', {NF_QUEUE_NR(4), r.b_again, r.b_again, r.b_again}, 0};
    struct probe c = {'c', {NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, NF_ACCEPT}, 0};
    struct nf_hook_ops ops[3] = {ops_for(&a, -10), ops_for(&b, 0), ops_for(&c, 10)};
    KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, ops, 3), 0);
    held = nullptr;
    KT_EXPECT_EQ(t, traverse(packet()), 0);
    KT_ASSERT_TRUE(t, held != nullptr);
    KT_EXPECT_EQ(t, held_queue, 4u);
    KT_EXPECT_EQ(t, held->hook_index, 1u);
    struct nf_queue_entry *e = held;
    // Cleared before reinjecting, so a non-null held afterwards can only mean that the packet was
    // queued a second time.
    held = nullptr;
    rcu_read_lock();
    nf_reinject(e, r.verdict);
    rcu_read_unlock();
    KT_EXPECT_STREQ(t, trace, r.trace);
    if (held) {
      KT_EXPECT_EQ(t, held_queue, 9u);
      struct nf_queue_entry *again = held;
      held = nullptr;
      // The entry queued again to 9 is dropped so that its packet is released before the hooks go.
      nf_reinject(again, NF_DROP);
    }
    nf_unregister_net_hooks(&init_net, ops, 3);
  }
  nf_unregister_queue_handler(&init_net);
}

// Without a handler a queue verdict ends the packet at b; with the bypass flag the walk goes on to
// c and the packet is accepted.
void t_no_handler(struct ktest *t) {
  struct {
    unsigned int verdict;
    int result;
    const char *trace;
  } rows[] = {
      {NF_QUEUE_NR(3), 0, "ab"},
      {NF_QUEUE_NR(3) | NF_VERDICT_FLAG_QUEUE_BYPASS, 1, "abc"},
  };
  for (auto &r : rows) {
    struct probe a = {'a', {NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, NF_ACCEPT}, 0};
    struct probe b = {'b', {r.verdict, r.verdict, r.verdict, r.verdict}, 0};
    struct probe c = {'c', {NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, NF_ACCEPT}, 0};
    struct nf_hook_ops ops[3] = {ops_for(&a, -10), ops_for(&b, 0), ops_for(&c, 10)};
    KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, ops, 3), 0);
    struct skbuff *skb = packet();
    // The extra reference keeps the count readable after a drop. An accepted packet still has both
    // references and is freed twice; a dropped one has just this one left.
    skb_get(skb);
    KT_EXPECT_EQ(t, traverse(skb), r.result);
    KT_EXPECT_STREQ(t, trace, r.trace);
    KT_EXPECT_EQ(t, refcount_read(&skb->refs), r.result == 1 ? 2u : 1u);
    if (r.result == 1) kfree_skb(skb);
    kfree_skb(skb);
    nf_unregister_net_hooks(&init_net, ops, 3);
  }
}

// The hook that queued goes away while user space holds the packet: the
// handler is told, and a later accept frees the packet.
void t_hook_removed(struct ktest *t) {
  nf_register_queue_handler(&init_net, &handler);
  struct probe b = {'b', {NF_QUEUE_NR(1), NF_ACCEPT, NF_ACCEPT, NF_ACCEPT}, 0};
  struct nf_hook_ops ops = ops_for(&b, 0);
  KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &ops), 0);
  held = nullptr;
  drops = 0;
  struct skbuff *skb = packet();
  skb_get(skb);
  KT_EXPECT_EQ(t, traverse(skb), 0);
  KT_ASSERT_TRUE(t, held != nullptr);
  nf_unregister_net_hook(&init_net, &ops);
  KT_EXPECT_EQ(t, drops, 1);
  // Cleared by hand because traverse is not called again; an empty trace then proves that neither
  // a hook nor the continuation ran on reinjection.
  trace_len = 0;
  trace[0] = 0;
  rcu_read_lock();
  nf_reinject(held, NF_ACCEPT);
  rcu_read_unlock();
  KT_EXPECT_STREQ(t, trace, "");
  KT_EXPECT_EQ(t, refcount_read(&skb->refs), 1u);
  kfree_skb(skb);
  nf_unregister_queue_handler(&init_net);
}

unsigned int seen_headroom;
struct net_device *seen_dev;
int okfn_route(struct net_namespace *, struct sock *, struct skbuff *skb) {
  mark('K');
  // Both values are read before the packet is freed; a packet without a route gives a null device.
  seen_headroom = skb_headroom(skb);
  seen_dev = skb_dst(skb) ? skb_dst(skb)->dev : nullptr;
  kfree_skb(skb);
  return 0;
}

// A local packet whose destination user space changed is routed again
// through the IPv4 layer's re-route, which also makes room for the new
// device's link-layer header; one returned unchanged keeps what it had.
void t_reroute_local_out(struct ktest *t) {
  nf_register_queue_handler(&init_net, &handler);
  struct probe q = {'q', {NF_QUEUE_NR(2), NF_ACCEPT, NF_ACCEPT, NF_ACCEPT}, 0};
  struct nf_hook_ops ops = ops_for(&q, 0);
  ops.hooknum = NF_INET_LOCAL_OUT;
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->hard_header_len = 14;  // an Ethernet header goes in front
  KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &ops), 0);
  for (int changed = 0; changed <= 1; changed++) {
    // Restarts the probe at its first verdict, so the second pass queues too instead of accepting
    // at once.
    q.calls = 0;
    // No headroom and no route.
    struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
    u8 *h = (u8 *)skb_put(skb, 20);
    memset(h, 0, 20);
    skb_reset_network_header(skb);
    h[0] = 0x45;
    h[8] = 64;
    h[9] = 17;
    static const u8 src[4] = {10, 1, 1, 1}, dst[4] = {10, 1, 1, 7};
    memcpy(h + 12, src, 4);
    memcpy(h + 16, dst, 4);
    held = nullptr;
    trace_len = 0;
    struct nf_hook_state st = {NF_INET_LOCAL_OUT, NFPROTO_IPV4, nullptr, nullptr, nullptr, &init_net, okfn_route};
    rcu_read_lock();
    KT_EXPECT_EQ(t, nf_hook_slow(skb, &st, nf_hook_entries_of(&init_net, NFPROTO_IPV4, NF_INET_LOCAL_OUT), 0), 0);
    rcu_read_unlock();
    KT_ASSERT_TRUE(t, held != nullptr);
    if (changed) h[19] = 8;  // 10.1.1.8
    seen_headroom = 0;
    seen_dev = nullptr;
    rcu_read_lock();
    nf_reinject(held, NF_ACCEPT);
    rcu_read_unlock();
    if (!KT_EXPECT_STREQ(t, trace, "qQK")) ktest_note("changed %d", changed);
    if (changed) {
      KT_EXPECT_TRUE(t, seen_dev == dev);
      KT_EXPECT_GE(t, seen_headroom, 14u);
    } else {
      KT_EXPECT_TRUE(t, seen_dev == nullptr);
      KT_EXPECT_EQ(t, seen_headroom, 0u);
    }
  }
  nf_unregister_net_hook(&init_net, &ops);
  nf_unregister_queue_handler(&init_net);
  dev_test::tst_destroy(dev);
}

const struct ktest_case nf_queue_cases[] = {
    KTEST_CASE(t_queue_and_reinject),
    KTEST_CASE(t_no_handler),
    KTEST_CASE(t_hook_removed),
    KTEST_CASE(t_reroute_local_out),
};
KTEST_SUITE(nf_queue, nf_queue_cases);

} // namespace
