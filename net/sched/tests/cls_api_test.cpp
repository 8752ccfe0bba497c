// Classifier kinds, blocks and chains with a scripted test kind: each filter
// instance answers from a small script (a verdict, a class id, restarts),
// which drives the classification loop through reclassify and goto-chain
// verdicts, the protocol match, automatic priorities, shared blocks and
// fq_codel's use of the verdicts.
#include "net/etherdevice.h"
#include "net/net_namespace.h"
#include "net/pkt_cls.h"
#include "net/xdp.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "test_dev.h"
#include "nolvo/module.h"
#include "nolvo/string.h"

namespace {

// What one instance answers.  `restarts` reclassify verdicts come first;
// then the verdict (a goto-chain verdict sends the packet to `target`).
struct script {
  int verdict;
  u32 classid;
  int restarts;
  struct tcf_chain *target;
  int seen;
};

int script_classify(struct skbuff *skb, const struct tcf_proto *tp, struct tcf_result *res) {
  struct script *s = (struct script *)tp->data;
  s->seen++;
  if (s->restarts) {
    s->restarts--;
    return TC_ACT_RECLASSIFY;
  }
  if (((u32)s->verdict & 0xF0000000u) == (u32)TC_ACT_GOTO_CHAIN) {
    res->goto_tp = s->target ? s->target->filter_chain : nullptr;
    return s->verdict;
  }
  res->classid = s->classid;
  return s->verdict;
}
int script_init(struct tcf_proto *tp) { return 0; }
int destroyed;
void script_destroy(struct tcf_proto *tp, bool rtnl_held, struct netlink_extended_ack *extack) { destroyed++; }

struct tcf_proto_ops script_ops = {
    .kind = "ktscript", .classify = script_classify, .init = script_init, .destroy = script_destroy};

struct Qdisc *make_qdisc(struct net_device *dev, struct qdisc_kind_ops *ops, u32 handle) {
  struct Qdisc *q = qdisc_alloc(netdev_get_tx_queue(dev, 0), ops, nullptr);
  q->handle = handle;
  q->parent = TC_H_ROOT;
  if (ops->init && ops->init(q, nullptr, nullptr)) {
    qdisc_put(q);
    return nullptr;
  }
  return q;
}

void drop_qdisc(struct Qdisc *q) {
  rtnl_lock();
  qdisc_put(q);
  rtnl_unlock();
}

struct skbuff *packet(u16 protocol, bool vlan, u16 vlan_protocol) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  skb_reserve(skb, 32);
  memset(skb_put(skb, 64), 0, 64);
  skb_reset_network_header(skb);
  skb->protocol = __builtin_bswap16(protocol);
  skb->vlan_tag_present = vlan;
  skb->vlan_tpid = __builtin_bswap16(vlan_protocol);
  *(u32 *)skb->control_block = 64;
  return skb;
}

// An instance of the script kind at `prio` (upper half) in `chain`.
struct tcf_proto *add(struct ktest *t, struct tcf_chain *chain, u16 protocol, u32 prio, struct script *s) {
  struct tcf_proto *tp = tcf_proto_create("ktscript", __builtin_bswap16(protocol), prio, chain, false, nullptr);
  if (IS_ERR(tp)) return nullptr;
  tp->data = s;
  if (tcf_chain_insert_proto(chain, tp)) {
    tcf_proto_discard(tp, false);  // it never held the chain
    return nullptr;
  }
  tcf_proto_put(tp, false, nullptr);  // the chain's reference remains
  return tp;
}

struct fixture {
  struct net_device *dev;
  struct Qdisc *q;
  struct tcf_block *block;
  struct tcf_proto *list;
  bool setup(struct ktest *t) {
    dev = sched_test_dev({.mac_last = 0x14});
    if (!dev) return false;
    q = make_qdisc(dev, &pfifo_qdisc_ops, 0x10000);
    list = nullptr;
    return q && !tcf_block_get(&block, &list, q, nullptr);
  }
  void teardown() {
    tcf_block_put(block);
    drop_qdisc(q);
    unregister_netdev(dev);
  }
};

void t_registry(struct ktest *t) {
  KT_ASSERT_EQ(t, register_tcf_proto_ops(&script_ops), 0);
  struct tcf_proto_ops twin = {.kind = "ktscript"};
  KT_EXPECT_EQ(t, register_tcf_proto_ops(&twin), -EEXIST);
  struct tcf_proto_ops other = {.kind = "ktother", .classify = script_classify, .init = script_init};
  KT_EXPECT_EQ(t, unregister_tcf_proto_ops(&other), -ENOENT);
  KT_EXPECT_EQ(t, register_tcf_proto_ops(&other), 0);
  const struct tcf_proto_ops *found = tcf_kind_find("ktother", false, nullptr);
  KT_EXPECT_TRUE(t, found == &other);
  if (!IS_ERR(found)) module_put(found->owner);
  KT_EXPECT_EQ(t, unregister_tcf_proto_ops(&other), 0);
  struct netlink_extended_ack ack = {};
  KT_EXPECT_EQ(t, PTR_ERR(tcf_kind_find("ktother", false, &ack)), -ENOENT);
  KT_EXPECT_STREQ(t, ack.msg, "TC classifier not found");
  // A name no module can carry is not handed to the loader, and fails alike.
  KT_EXPECT_EQ(t, PTR_ERR(tcf_kind_find("../../x", false, nullptr)), -ENOENT);
  KT_EXPECT_FALSE(t, tcf_kind_is_unlocked(""));
  KT_EXPECT_FALSE(t, tcf_kind_is_unlocked("ktscript"));
}

// Restarts asked by one instance: 16 are followed, the 17th drops.
void t_reclassify_limit(struct ktest *t) {
  fixture f;
  KT_ASSERT_TRUE(t, f.setup(t));
  struct tcf_chain *c0 = tcf_chain_get(f.block, 0, true, false);
  struct script s = {};
  KT_ASSERT_TRUE(t, add(t, c0, 0x0800, 0x10000, &s));
  KT_EXPECT_TRUE(t, f.list == c0->filter_chain);
  struct {
    int restarts;
    bool compat;
    int verdict;
    int seen;
  } rows[] = {
      {0, false, TC_ACT_OK, 1},
      {16, false, TC_ACT_OK, 17},
      {17, false, TC_ACT_SHOT, 17},
      // In compat mode a reclassify verdict is returned as it is.
      {1, true, TC_ACT_RECLASSIFY, 1},
  };
  for (auto &r : rows) {
    s = {.verdict = TC_ACT_OK, .classid = 0x10001, .restarts = r.restarts};
    struct skbuff *skb = packet(0x0800, false, 0);
    struct tcf_result res = {};
    KT_EXPECT_EQ(t, tcf_classify(skb, f.list, &res, r.compat), r.verdict);
    KT_EXPECT_EQ(t, s.seen, r.seen);
    kfree_skb(skb);
  }
  tcf_chain_put(c0, false, false);
  f.teardown();
}

// Protocol match: the instance's protocol against the packet's, or its
// out-of-band VLAN protocol; 0x0003 matches all.
void t_protocols(struct ktest *t) {
  struct {
    u16 filter;
    u16 protocol;
    bool vlan;
    u16 vlan_protocol;
    int verdict;
  } rows[] = {
      {0x0800, 0x0800, false, 0, TC_ACT_OK},       {0x0800, 0x86DD, false, 0, TC_ACT_UNSPEC},
      {0x0003, 0x86DD, false, 0, TC_ACT_OK},       {0x0003, 0x0806, true, 0x8100, TC_ACT_OK},
      {0x8100, 0x0800, true, 0x8100, TC_ACT_OK},   {0x0800, 0x0800, true, 0x8100, TC_ACT_UNSPEC},
  };
  for (auto &r : rows) {
    fixture f;
    KT_ASSERT_TRUE(t, f.setup(t));
    struct tcf_chain *c0 = tcf_chain_get(f.block, 0, true, false);
    struct script s = {.verdict = TC_ACT_OK};
    KT_ASSERT_TRUE(t, add(t, c0, r.filter, 0x10000, &s));
    struct skbuff *skb = packet(r.protocol, r.vlan, r.vlan_protocol);
    struct tcf_result res = {};
    KT_EXPECT_EQ(t, tcf_classify(skb, f.list, &res, false), r.verdict);
    kfree_skb(skb);
    tcf_chain_put(c0, false, false);
    f.teardown();
  }
}

// Goto chain: to a chain with filters its verdict counts, to an empty chain
// classification ends unmatched; a chain only actions hold stays unlisted.
void t_goto_chain(struct ktest *t) {
  fixture f;
  KT_ASSERT_TRUE(t, f.setup(t));
  struct tcf_chain *c0 = tcf_chain_get(f.block, 0, true, false);
  struct tcf_chain *target = tcf_chain_get_by_act(f.block, 5);
  KT_ASSERT_TRUE(t, target);
  struct tcf_chain *it = tcf_get_next_chain(f.block, nullptr);
  KT_EXPECT_TRUE(t, it == c0);
  KT_EXPECT_TRUE(t, !tcf_get_next_chain(f.block, it));
  struct script first = {.verdict = TC_ACT_GOTO_CHAIN | 5, .target = target};
  KT_ASSERT_TRUE(t, add(t, c0, 0x0003, 0x10000, &first));
  struct skbuff *skb = packet(0x0800, false, 0);
  struct tcf_result res = {};
  KT_EXPECT_EQ(t, tcf_classify(skb, f.list, &res, false), TC_ACT_UNSPEC);
  // A filter in the target chain makes it visible and answers.
  struct tcf_chain *held = tcf_chain_get(f.block, 5, false, false);
  KT_EXPECT_TRUE(t, held == target);
  struct script second = {.verdict = TC_ACT_OK, .classid = 0x10007};
  KT_ASSERT_TRUE(t, add(t, target, 0x0003, 0x10000, &second));
  res = {};
  KT_EXPECT_EQ(t, tcf_classify(skb, f.list, &res, false), TC_ACT_OK);
  KT_EXPECT_EQ(t, res.classid, 0x10007u);
  int chains = 0;
  for (it = tcf_get_next_chain(f.block, nullptr); it; it = tcf_get_next_chain(f.block, it)) chains++;
  KT_EXPECT_EQ(t, chains, 2);
  // Goto-chain loops count as restarts too.
  struct script loop = {.verdict = TC_ACT_GOTO_CHAIN | 5, .target = target};
  second = loop;
  KT_EXPECT_EQ(t, tcf_classify(skb, f.list, &res, false), TC_ACT_SHOT);
  kfree_skb(skb);
  tcf_chain_put(held, false, false);
  tcf_chain_put_by_act(target);
  tcf_chain_put(c0, false, false);
  f.teardown();
}

// Automatic priorities and the sorted instance list.
void t_priorities(struct ktest *t) {
  struct {
    u32 existing;
    int err;
    u32 prio;
  } rows[] = {{0, 0, 0xC0000000u}, {0x90000000u, 0, 0x8FFF0000u}, {0x80000000u, -EINVAL, 0}};
  for (auto &r : rows) {
    fixture f;
    KT_ASSERT_TRUE(t, f.setup(t));
    struct tcf_chain *c0 = tcf_chain_get(f.block, 0, true, false);
    struct script s = {};
    if (r.existing) KT_ASSERT_TRUE(t, add(t, c0, 0x0800, r.existing, &s));
    u32 prio = 0;
    KT_EXPECT_EQ(t, tcf_auto_prio(c0, &prio), r.err);
    if (!r.err) KT_EXPECT_EQ(t, prio, r.prio);
    tcf_chain_put(c0, false, false);
    f.teardown();
  }
  fixture f;
  KT_ASSERT_TRUE(t, f.setup(t));
  struct tcf_chain *c0 = tcf_chain_get(f.block, 0, true, false);
  struct script s[3] = {};
  KT_ASSERT_TRUE(t, add(t, c0, 0x0800, 0x30000, &s[0]));
  KT_ASSERT_TRUE(t, add(t, c0, 0x0800, 0x10000, &s[1]));
  KT_ASSERT_TRUE(t, add(t, c0, 0x0800, 0x20000, &s[2]));
  // The list stays sorted and the qdisc's pointer follows the new head.
  KT_EXPECT_EQ(t, f.list->prio, 0x10000u);
  KT_EXPECT_EQ(t, f.list->next->prio, 0x20000u);
  KT_EXPECT_EQ(t, f.list->next->next->prio, 0x30000u);
  KT_EXPECT_FALSE(t, add(t, c0, 0x0800, 0x20000, &s[0]));
  // Finding a priority: same or no protocol gives the instance, another fails.
  struct tcf_proto *tp = tcf_chain_find_proto(c0, __builtin_bswap16(0x0800), 0x20000, false);
  KT_EXPECT_TRUE(t, tp && !IS_ERR(tp) && tp->data == &s[2]);
  if (tp && !IS_ERR(tp)) tcf_proto_put(tp, false, nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(tcf_chain_find_proto(c0, __builtin_bswap16(0x86DD), 0x20000, false)), -EINVAL);
  KT_EXPECT_TRUE(t, !tcf_chain_find_proto(c0, 0, 0x25000, false));
  // Removing the head hands the next instance to the qdisc.
  tcf_chain_delete_empty(c0, f.list, false, nullptr);
  KT_EXPECT_EQ(t, f.list->prio, 0x20000u);
  destroyed = 0;
  tcf_chain_flush_filters(c0);
  KT_EXPECT_TRUE(t, !f.list);
  KT_EXPECT_EQ(t, destroyed, 2);
  tcf_chain_put(c0, false, false);
  f.teardown();
}

// Two bindings of one index share a block that lives until both unbind.
void t_shared_block(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x14});
  KT_ASSERT_TRUE(t, dev);
  struct Qdisc *qa = make_qdisc(dev, &pfifo_qdisc_ops, 0x10000);
  struct Qdisc *qb = make_qdisc(dev, &pfifo_qdisc_ops, 0x20000);
  struct tcf_proto *la = nullptr, *lb = nullptr;
  struct tcf_block_binding ea = {.binder_type = 0, .chain_head_change = nullptr, .block_index = 22};
  struct tcf_block_binding eb = ea;
  struct tcf_block *ba = nullptr, *bb = nullptr;
  tcf_chain_head_change_t *fn = [](struct tcf_proto *tp, void *priv) { *(struct tcf_proto **)priv = tp; };
  ea.chain_head_change = fn;
  ea.chain_head_change_priv = &la;
  eb.chain_head_change = fn;
  eb.chain_head_change_priv = &lb;
  KT_ASSERT_EQ(t, tcf_block_get_ext(&ba, qa, &ea, nullptr), 0);
  struct tcf_chain *c0 = tcf_chain_get(ba, 0, true, false);
  struct script s = {.verdict = TC_ACT_OK};
  KT_ASSERT_TRUE(t, add(t, c0, 0x0003, 0x10000, &s));
  KT_EXPECT_EQ(t, tcf_block_get_ext(&bb, qb, &eb, nullptr), 0);
  KT_EXPECT_TRUE(t, ba == bb);
  KT_EXPECT_TRUE(t, tcf_block_lookup(&init_net, 22) == ba);
  // The late binding is told the chain's current head at once.
  KT_EXPECT_TRUE(t, la && lb == la);
  KT_EXPECT_TRUE(t, !ba->q);
  tcf_block_put_ext(ba, qa, &ea);
  KT_EXPECT_TRUE(t, !la && lb);
  KT_EXPECT_TRUE(t, tcf_block_lookup(&init_net, 22) == bb);
  tcf_chain_put(c0, false, false);
  destroyed = 0;
  tcf_block_put_ext(bb, qb, &eb);
  KT_EXPECT_TRUE(t, !tcf_block_lookup(&init_net, 22));
  KT_EXPECT_EQ(t, destroyed, 1);
  drop_qdisc(qa);
  drop_qdisc(qb);
  unregister_netdev(dev);
}

// fq_codel with a filter: the class id's minor picks the flow; unmatched,
// dropped, out-of-range and stolen packets never queue.
void t_fq_codel_filters(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x14});
  KT_ASSERT_TRUE(t, dev);
  struct Qdisc *q = make_qdisc(dev, &fq_codel_qdisc_ops, 0x10000);
  KT_ASSERT_TRUE(t, q);
  struct tcf_block *block = (struct tcf_block *)q->ops->class_ops->tcf_block(q, 0, nullptr);
  KT_ASSERT_TRUE(t, block);
  struct tcf_chain *c0 = tcf_chain_get(block, 0, true, false);
  struct script s = {};
  KT_ASSERT_TRUE(t, add(t, c0, 0x0800, 0x10000, &s));
  struct {
    int verdict;
    u32 classid;
    int result;
    u32 qlen;
    u32 drops;
  } rows[] = {
      {TC_ACT_OK, 0x10003, NET_XMIT_SUCCESS, 1, 0},   {TC_ACT_OK, 0x10400, NET_XMIT_SUCCESS, 2, 0},
      {TC_ACT_OK, 0x10401, 0x20000, 2, 1},            {TC_ACT_OK, 0x10000, 0x20000, 2, 2},
      {TC_ACT_UNSPEC, 0, 0x20000, 2, 3},              {TC_ACT_SHOT, 0, 0x20000, 2, 4},
      {TC_ACT_STOLEN, 0, 0x10000, 2, 4},              {TC_ACT_TRAP, 0, 0x10000, 2, 4},
  };
  for (auto &r : rows) {
    s = {.verdict = r.verdict, .classid = r.classid};
    struct skbuff *skb = packet(0x0800, false, 0);
    struct skbuff *to_free = nullptr;
    KT_EXPECT_EQ(t, q->ops->enqueue(skb, q, &to_free), r.result);
    KT_EXPECT_EQ(t, q->q.qlen, r.qlen);
    KT_EXPECT_EQ(t, q->qstats.drops, r.drops);
    while (to_free) {
      struct skbuff *next = to_free->next;
      to_free->next = nullptr;
      kfree_skb(to_free);
      to_free = next;
    }
  }
  // The class walk sees the two flows the filter chose: 3 and 1024.
  struct walk_rec {
    struct qdisc_walker w;
    unsigned long seen[4];
    int n;
  } wr = {};
  wr.w.fn = [](struct Qdisc *, unsigned long cl, struct qdisc_walker *w) {
    struct walk_rec *rec = (struct walk_rec *)w;
    if (rec->n < 4) rec->seen[rec->n] = cl;
    rec->n++;
    return 0;
  };
  q->ops->class_ops->walk(q, &wr.w);
  KT_EXPECT_EQ(t, wr.n, 2);
  KT_EXPECT_EQ(t, wr.seen[0], 3ul);
  KT_EXPECT_EQ(t, wr.seen[1], 1024ul);
  tcf_chain_put(c0, false, false);
  drop_qdisc(q);
  unregister_netdev(dev);
}

struct u32_attr {
  struct nlattr hdr;
  u32 value;
};

// A qdisc event hook binds a shared block by index and acts on its verdicts.
void t_qevent(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x14});
  KT_ASSERT_TRUE(t, dev);
  struct Qdisc *q = make_qdisc(dev, &pfifo_qdisc_ops, 0x10000);
  struct tcf_qevent qe = {};
  KT_EXPECT_EQ(t, tcf_qevent_init(&qe, q, 3, nullptr, nullptr), 0);
  KT_EXPECT_TRUE(t, !qe.block);
  u32_attr zero = {{8, 1}, 0}, idx = {{8, 1}, 33}, other = {{8, 1}, 34};
  struct netlink_extended_ack ack = {};
  KT_EXPECT_EQ(t, tcf_qevent_init(&qe, q, 3, &zero.hdr, &ack), -EINVAL);
  KT_EXPECT_STREQ(t, ack.msg, "Block number may not be zero");
  KT_ASSERT_EQ(t, tcf_qevent_init(&qe, q, 3, &idx.hdr, nullptr), 0);
  KT_EXPECT_TRUE(t, qe.block && tcf_block_lookup(&init_net, 33) == qe.block);
  KT_EXPECT_EQ(t, tcf_qevent_validate_change(&qe, &idx.hdr, nullptr), 0);
  KT_EXPECT_EQ(t, tcf_qevent_validate_change(&qe, nullptr, nullptr), 0);
  ack = {};
  KT_EXPECT_EQ(t, tcf_qevent_validate_change(&qe, &other.hdr, &ack), -EINVAL);
  KT_EXPECT_STREQ(t, ack.msg, "Change of blocks is not supported");
  struct skbuff *skb = packet(0x0800, false, 0);
  struct skbuff *to_free = nullptr;
  int ret = 0;
  // No filter yet: the packet goes on untouched.
  KT_EXPECT_TRUE(t, tcf_qevent_handle(&qe, q, skb, &to_free, &ret) == skb);
  struct tcf_chain *c0 = tcf_chain_get(qe.block, 0, true, false);
  struct script s = {};
  KT_ASSERT_TRUE(t, add(t, c0, 0x0003, 0x10000, &s));
  struct {
    int verdict;
    bool consumed;
    int ret;
    u32 drops;
  } rows[] = {{TC_ACT_OK, false, 0, 0}, {TC_ACT_UNSPEC, false, 0, 0}, {TC_ACT_SHOT, true, 0x20000, 1},
              {TC_ACT_STOLEN, true, 0x10000, 1}, {TC_ACT_TRAP, true, 0x10000, 1}};
  for (auto &r : rows) {
    s = {.verdict = r.verdict};
    struct skbuff *p = packet(0x0800, false, 0);
    to_free = nullptr;
    ret = 0;
    struct skbuff *out = tcf_qevent_handle(&qe, q, p, &to_free, &ret);
    KT_EXPECT_EQ(t, out == nullptr, r.consumed);
    KT_EXPECT_EQ(t, to_free == p, r.consumed);
    KT_EXPECT_EQ(t, ret, r.ret);
    KT_EXPECT_EQ(t, q->qstats.drops, r.drops);
    if (to_free) to_free->next = nullptr;
    kfree_skb(p);
  }
  // A redirect hands the packet to the redirect the program chose (here a
  // device that does not exist, so the packet is freed there).
  s = {.verdict = TC_ACT_REDIRECT};
  struct skbuff *p = packet(0x0800, false, 0);
  p->dev = dev;
  to_free = nullptr;
  ret = 0;
  bpf_redirect_info.tgt_index = 0x7ffffff0;
  KT_EXPECT_TRUE(t, tcf_qevent_handle(&qe, q, p, &to_free, &ret) == nullptr);
  KT_EXPECT_TRUE(t, to_free == nullptr);
  KT_EXPECT_EQ(t, ret, 0x10000);
  KT_EXPECT_EQ(t, bpf_redirect_info.tgt_index, 0u);
  kfree_skb(skb);
  tcf_chain_put(c0, false, false);
  tcf_qevent_destroy(&qe, q);
  KT_EXPECT_TRUE(t, !tcf_block_lookup(&init_net, 33));
  drop_qdisc(q);
  unregister_netdev(dev);
}

// A chain 0 that only a goto-chain action holds stays unannounced when a
// later binding of the shared block is told the chain's head.
void t_action_chain0_quiet(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x15});
  KT_ASSERT_TRUE(t, dev);
  struct Qdisc *qa = make_qdisc(dev, &pfifo_qdisc_ops, 0x10000);
  struct Qdisc *qb = make_qdisc(dev, &pfifo_qdisc_ops, 0x20000);
  struct tcf_proto *la = nullptr, *lb = nullptr;
  tcf_chain_head_change_t *fn = [](struct tcf_proto *tp, void *priv) { *(struct tcf_proto **)priv = tp; };
  struct tcf_block_binding ea = {.binder_type = 0, .chain_head_change = fn, .chain_head_change_priv = &la,
                                 .block_index = 23};
  struct tcf_block_binding eb = ea;
  eb.chain_head_change_priv = &lb;
  struct tcf_block *ba = nullptr, *bb = nullptr;
  KT_ASSERT_EQ(t, tcf_block_get_ext(&ba, qa, &ea, nullptr), 0);
  struct tcf_chain *c0 = tcf_chain_get_by_act(ba, 0);
  KT_ASSERT_TRUE(t, c0 != nullptr);
  struct socket *s = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s), 0);
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 1u << 3};  // group 4: traffic control
  KT_EXPECT_EQ(t, kernel_bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
  KT_EXPECT_EQ(t, tcf_block_get_ext(&bb, qb, &eb, nullptr), 0);
  KT_EXPECT_TRUE(t, bb == ba && !lb);
  u8 buf[256] __aligned(4);
  struct kvec rv = {buf, sizeof(buf)};
  struct sock_msg rmsg = {};
  int n = kernel_recvmsg(s, &rmsg, &rv, 1, sizeof(buf), MSG_DONTWAIT);
  if (!KT_EXPECT_EQ(t, n, -EAGAIN) && n >= (int)sizeof(struct nlmsg_header))
    ktest_note("message type %u", ((struct nlmsg_header *)buf)->type);
  sock_release(s);
  tcf_block_put_ext(bb, qb, &eb);
  tcf_chain_put_by_act(c0);
  tcf_block_put_ext(ba, qa, &ea);
  KT_EXPECT_TRUE(t, !tcf_block_lookup(&init_net, 23));
  drop_qdisc(qa);
  drop_qdisc(qb);
  unregister_netdev(dev);
}

// A chain a request still holds when its block's last binding goes takes no
// filter: the insert asks for a replay, which finds no block.
void t_dying_block_chain(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x16});
  KT_ASSERT_TRUE(t, dev);
  struct Qdisc *q = make_qdisc(dev, &pfifo_qdisc_ops, 0x10000);
  struct tcf_proto *list = nullptr;
  tcf_chain_head_change_t *fn = [](struct tcf_proto *tp, void *priv) { *(struct tcf_proto **)priv = tp; };
  struct tcf_block_binding ei = {.binder_type = 0, .chain_head_change = fn, .chain_head_change_priv = &list,
                                 .block_index = 24};
  struct tcf_block *block = nullptr;
  KT_ASSERT_EQ(t, tcf_block_get_ext(&block, q, &ei, nullptr), 0);
  struct tcf_chain *chain = tcf_chain_get(block, 3, true, false);
  KT_ASSERT_TRUE(t, chain != nullptr);
  struct script s = {.verdict = TC_ACT_OK};
  KT_ASSERT_TRUE(t, add(t, chain, 0x0003, 0x10000, &s));
  destroyed = 0;
  tcf_block_put_ext(block, q, &ei);
  KT_EXPECT_EQ(t, destroyed, 1);
  KT_EXPECT_TRUE(t, !tcf_block_lookup(&init_net, 24));
  struct tcf_proto *tp = tcf_proto_create("ktscript", 0x0300, 0x20000, chain, false, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(tp));
  KT_EXPECT_EQ(t, tcf_chain_insert_proto(chain, tp), -EAGAIN);
  tcf_proto_discard(tp, false);
  KT_EXPECT_TRUE(t, chain->filter_chain == nullptr);
  tcf_chain_put(chain, false, false);  // the chain and its block go
  drop_qdisc(q);
  unregister_netdev(dev);
}

struct ktest_case cases[] = {
    KTEST_CASE(t_registry),    KTEST_CASE(t_reclassify_limit), KTEST_CASE(t_protocols),
    KTEST_CASE(t_goto_chain),  KTEST_CASE(t_priorities),       KTEST_CASE(t_shared_block),
    KTEST_CASE(t_fq_codel_filters), KTEST_CASE(t_qevent), KTEST_CASE(t_action_chain0_quiet),
    KTEST_CASE(t_dying_block_chain),
};

}  // namespace

KTEST_SUITE(tc_classify, cases);
