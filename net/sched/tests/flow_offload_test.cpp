// Flow offload seen from a driver: a test driver binds to a filter block
// through the one-callback helper, sees a rule added through the block's
// callbacks and reads its matches and actions with the accessors; the
// helper's refusals; the accessors' key offsets; rule and cookie
// allocation; and indirect callbacks for a device without its own setup,
// replayed to a late driver and cleaned up at the last unregistration.
#include "net/flow_offload.h"
#include "net/netdevice.h"
#include "net/pkt_cls.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "test_dev.h"

namespace {

constexpr __be32 be32(u32 v) { return __builtin_bswap32(v); }
constexpr __be16 be16(u16 v) { return __builtin_bswap16(v); }

constexpr int SETUP_FLOWER = 2;  // the setup type the test rules travel under

// What the test driver translated from the rules it saw.
struct seen_rule {
  int calls;
  __be32 dst, dst_mask;
  __be16 dport;
  u8 ip_proto;
  unsigned int actions;
  u32 first_action, queue_index;
};

struct test_driver {
  struct netdev_driver_ops ops;
  struct list_head block_cb_list;  // the driver's own callbacks
  bool ingress_only;
  seen_rule seen;
};
test_driver drv;

int rule_cb(int type, void *type_data, void *cb_priv) {
  auto *d = (test_driver *)cb_priv;
  if (type != SETUP_FLOWER) return -EOPNOTSUPP;
  auto *rule = (struct flow_rule *)type_data;
  d->seen.calls++;
  struct flow_match_result m;
  if (flow_rule_match_key(rule, FLOW_DISSECTOR_KEY_BASIC)) {
    flow_rule_match_basic(rule, &m);
    d->seen.ip_proto = ((struct flow_key_basic *)m.key)->ip_proto;
  }
  if (flow_rule_match_key(rule, FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
    flow_rule_match_ipv4_addrs(rule, &m);
    d->seen.dst = ((struct flow_key_ipv4_addrs *)m.key)->dst;
    d->seen.dst_mask = ((struct flow_key_ipv4_addrs *)m.mask)->dst;
  }
  if (flow_rule_match_key(rule, FLOW_DISSECTOR_KEY_PORTS)) {
    flow_rule_match_ports(rule, &m);
    d->seen.dport = ((struct flow_key_ports *)m.key)->dst;
  }
  d->seen.actions = rule->action.num_entries;
  d->seen.first_action = rule->action.entries[0].id;
  for (unsigned int i = 0; i < rule->action.num_entries; i++)
    if (rule->action.entries[i].id == FLOW_ACTION_QUEUE) d->seen.queue_index = rule->action.entries[i].queue.index;
  return 0;
}

int drv_setup_tc(struct net_device *, int type, void *type_data) {
  if (type != TC_SETUP_BLOCK) return -EOPNOTSUPP;
  return flow_block_cb_setup_simple((struct flow_block_offload *)type_data, &drv.block_cb_list, rule_cb, &drv, &drv,
                                    drv.ingress_only);
}

void head_change(struct tcf_proto *, void *) {}

struct binding {
  struct Qdisc *q;
  struct tcf_block *block;
  struct tcf_block_binding ei;
  int bind(struct net_device *dev, int binder, u32 index = 0) {
    q = qdisc_alloc(netdev_get_tx_queue(dev, 0), &pfifo_qdisc_ops, nullptr);
    q->handle = 0xffff0000;
    q->parent = TC_H_ROOT;
    ei = {};
    ei.binder_type = binder;
    ei.block_index = index;
    ei.chain_head_change = head_change;
    // Qdiscs bind and unbind under the routing-netlink mutex.
    rtnl_lock();
    int err = tcf_block_get_ext(&block, q, &ei, nullptr);
    if (err) qdisc_put(q);
    rtnl_unlock();
    return err;
  }
  void unbind() {
    rtnl_lock();
    tcf_block_put_ext(block, q, &ei);
    qdisc_put(q);
    rtnl_unlock();
  }
};

// A rule as a flower-like classifier would build it: ip_proto, IPv4
// destination and destination port, then drop and queue actions.
struct test_keys {
  struct flow_key_control control;
  struct flow_key_basic basic;
  struct flow_key_ipv4_addrs ipv4;
  struct flow_key_ports ports;
};
struct rule_storage {
  struct flow_dissector_desc dissector;
  test_keys key, mask;
};

struct flow_rule *build_rule(rule_storage *st) {
  memset(st, 0, sizeof(*st));
  auto use = [&](flow_dissector_key_id id, size_t off) {
    st->dissector.used_keys |= 1u << id;
    st->dissector.offset[id] = (u16)off;
  };
  use(FLOW_DISSECTOR_KEY_CONTROL, __builtin_offsetof(test_keys, control));
  use(FLOW_DISSECTOR_KEY_BASIC, __builtin_offsetof(test_keys, basic));
  use(FLOW_DISSECTOR_KEY_IPV4_ADDRS, __builtin_offsetof(test_keys, ipv4));
  use(FLOW_DISSECTOR_KEY_PORTS, __builtin_offsetof(test_keys, ports));
  st->key.basic.ip_proto = 6;
  st->mask.basic.ip_proto = 0xff;
  st->key.ipv4.dst = be32(0xc0a80a01);
  st->mask.ipv4.dst = be32(0xffffff00);
  st->key.ports.dst = be16(443);
  st->mask.ports.dst = 0xffff;
  struct flow_rule *rule = flow_rule_alloc(2);
  if (!rule) return nullptr;
  rule->match.dissector = &st->dissector;
  rule->match.key = &st->key;
  rule->match.mask = &st->mask;
  rule->action.entries[0].id = FLOW_ACTION_DROP;
  rule->action.entries[1].id = FLOW_ACTION_QUEUE;
  rule->action.entries[1].queue.index = 3;
  return rule;
}

struct tcf_proto_ops plain = {.kind = "ktflowoff"};

void driver_sees_rule(struct ktest *t) {
  drv = {};
  INIT_LIST_HEAD(&drv.block_cb_list);
  drv.ingress_only = true;
  struct net_device *dev = sched_test_dev({.mac_last = 0x61});
  KT_ASSERT_TRUE(t, dev);
  drv.ops = *dev->driver_ops;
  drv.ops.ndo_setup_tc = drv_setup_tc;
  dev->driver_ops = &drv.ops;

  // An egress block is refused by an ingress-only driver, and counted as a
  // device that cannot offload.
  struct binding egress;
  KT_ASSERT_EQ(t, egress.bind(dev, TCF_BINDER_CLSACT_EGRESS), 0);
  KT_EXPECT_EQ(t, egress.block->nooffloaddevcnt, 1u);
  KT_EXPECT_TRUE(t, list_empty(&drv.block_cb_list));
  egress.unbind();

  struct binding b;
  KT_ASSERT_EQ(t, b.bind(dev, TCF_BINDER_CLSACT_INGRESS), 0);
  KT_EXPECT_EQ(t, b.block->nooffloaddevcnt, 0u);
  struct flow_block_cb *cb = flow_block_cb_lookup(&b.block->flow_block, rule_cb, &drv);
  KT_ASSERT_TRUE(t, cb != nullptr);
  KT_EXPECT_TRUE(t, flow_block_cb_priv(cb) == &drv);
  KT_EXPECT_TRUE(t, flow_block_cb_is_busy(rule_cb, &drv, &drv.block_cb_list));

  rule_storage st;
  struct flow_rule *rule = build_rule(&st);
  KT_ASSERT_TRUE(t, rule != nullptr);
  struct tcf_proto tp = {};
  tp.ops = &plain;
  u32 flags = 0;
  unsigned int in_hw = 0;
  KT_EXPECT_EQ(t, tc_setup_cb_add(b.block, &tp, SETUP_FLOWER, rule, true, &flags, &in_hw, false), 0);
  KT_EXPECT_EQ(t, drv.seen.calls, 1);
  KT_EXPECT_EQ(t, in_hw, 1u);
  KT_EXPECT_EQ(t, drv.seen.ip_proto, 6);
  KT_EXPECT_EQ(t, drv.seen.dst, be32(0xc0a80a01));
  KT_EXPECT_EQ(t, drv.seen.dst_mask, be32(0xffffff00));
  KT_EXPECT_EQ(t, drv.seen.dport, be16(443));
  KT_EXPECT_EQ(t, drv.seen.actions, 2u);
  KT_EXPECT_EQ(t, drv.seen.first_action, (u32)FLOW_ACTION_DROP);
  KT_EXPECT_EQ(t, drv.seen.queue_index, 3u);
  KT_EXPECT_EQ(t, tc_setup_cb_destroy(b.block, &tp, SETUP_FLOWER, rule, false, &flags, &in_hw, false), 0);
  KT_EXPECT_EQ(t, drv.seen.calls, 2);
  KT_EXPECT_EQ(t, in_hw, 0u);
  kfree(rule);

  // The helper's own answers to requests tc would not make.
  struct flow_block_offload bo = {};
  bo.block = &b.block->flow_block;
  bo.binder_type = FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS;
  INIT_LIST_HEAD(&bo.cb_list);
  struct {
    int command, binder;
    bool ingress_only;
    int err;
  } refusals[] = {
      {FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, true, -EBUSY},  // bound already
      {FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS, true, -EOPNOTSUPP},
      {7, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, false, -EOPNOTSUPP},
  };
  for (const auto &r : refusals) {
    bo.command = (enum flow_block_command)r.command;
    bo.binder_type = r.binder;
    KT_EXPECT_EQ(t, flow_block_cb_setup_simple(&bo, &drv.block_cb_list, rule_cb, &drv, &drv, r.ingress_only), r.err);
    KT_EXPECT_TRUE(t, list_empty(&bo.cb_list));
  }
  bo.command = FLOW_BLOCK_UNBIND;
  KT_EXPECT_EQ(t, flow_block_cb_setup_simple(&bo, &drv.block_cb_list, rule_cb, &t, &drv, false), -ENOENT);

  b.unbind();
  KT_EXPECT_TRUE(t, list_empty(&drv.block_cb_list));
  unregister_netdev(dev);
}

// Each accessor gives the key and mask at the dissector's offset of its key.
void match_accessors(struct ktest *t) {
  using accessor = void (*)(const struct flow_rule *, struct flow_match_result *);
  struct {
    accessor fn;
    flow_dissector_key_id id;
  } table[] = {
      {flow_rule_match_control, FLOW_DISSECTOR_KEY_CONTROL},
      {flow_rule_match_basic, FLOW_DISSECTOR_KEY_BASIC},
      {flow_rule_match_ipv4_addrs, FLOW_DISSECTOR_KEY_IPV4_ADDRS},
      {flow_rule_match_ipv6_addrs, FLOW_DISSECTOR_KEY_IPV6_ADDRS},
      {flow_rule_match_ports, FLOW_DISSECTOR_KEY_PORTS},
      {flow_rule_match_icmp, FLOW_DISSECTOR_KEY_ICMP},
      {flow_rule_match_eth_addrs, FLOW_DISSECTOR_KEY_ETH_ADDRS},
      {flow_rule_match_vlan, FLOW_DISSECTOR_KEY_VLAN},
      {flow_rule_match_enc_keyid, FLOW_DISSECTOR_KEY_ENC_KEYID},
      {flow_rule_match_enc_ipv4_addrs, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS},
      {flow_rule_match_enc_ipv6_addrs, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS},
      {flow_rule_match_enc_control, FLOW_DISSECTOR_KEY_ENC_CONTROL},
      {flow_rule_match_enc_ports, FLOW_DISSECTOR_KEY_ENC_PORTS},
      {flow_rule_match_mpls, FLOW_DISSECTOR_KEY_MPLS},
      {flow_rule_match_tcp, FLOW_DISSECTOR_KEY_TCP},
      {flow_rule_match_ip, FLOW_DISSECTOR_KEY_IP},
      {flow_rule_match_cvlan, FLOW_DISSECTOR_KEY_CVLAN},
      {flow_rule_match_enc_ip, FLOW_DISSECTOR_KEY_ENC_IP},
      {flow_rule_match_enc_opts, FLOW_DISSECTOR_KEY_ENC_OPTS},
      {flow_rule_match_meta, FLOW_DISSECTOR_KEY_META},
      {flow_rule_match_ct, FLOW_DISSECTOR_KEY_CT},
  };
  static u8 key[1024], mask[1024];
  struct flow_dissector_desc desc = {};
  // Offsets that differ per key and are not in key-id order.
  for (int id = 0; id < FLOW_DISSECTOR_KEY_MAX; id++) desc.offset[id] = (u16)((FLOW_DISSECTOR_KEY_MAX - id) * 24 + 4);
  struct flow_rule rule = {};
  rule.match.dissector = &desc;
  rule.match.key = key;
  rule.match.mask = mask;
  for (const auto &c : table) {
    struct flow_match_result out = {};
    c.fn(&rule, &out);
    KT_EXPECT_TRUE(t, out.key == key + desc.offset[c.id]);
    KT_EXPECT_TRUE(t, out.mask == mask + desc.offset[c.id]);
  }
}

void rule_and_cookie(struct ktest *t) {
  struct flow_rule *rule = flow_rule_alloc(3);
  KT_ASSERT_TRUE(t, rule != nullptr);
  KT_EXPECT_EQ(t, rule->action.num_entries, 3u);
  for (unsigned int i = 0; i < 3; i++) KT_EXPECT_EQ(t, rule->action.entries[i].hw_stats, FLOW_ACTION_HW_STATS_DONT_CARE);
  kfree(rule);
  KT_EXPECT_TRUE(t, flow_rule_alloc(0xffffffffu) == nullptr);  // the size overflows

  const u8 bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  struct flow_action_cookie *c = flow_action_cookie_create(bytes, sizeof(bytes), GFP_KERNEL);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, c->cookie_len, 5u);
  KT_EXPECT_MEMEQ(t, c->cookie, bytes, sizeof(bytes));
  flow_action_cookie_destroy(c);

  int released = 0;
  struct flow_block_cb *b = flow_block_cb_alloc(rule_cb, &drv, &released, [](void *p) { ++*(int *)p; });
  KT_ASSERT_TRUE(t, !IS_ERR(b));
  flow_block_cb_incref(b);
  flow_block_cb_incref(b);
  KT_EXPECT_EQ(t, flow_block_cb_decref(b), 1u);
  flow_block_cb_free(b);
  KT_EXPECT_EQ(t, released, 1);
}

// ---- indirect callbacks -------------------------------------------------------------------------------

struct indr_driver {
  int binds, unbinds, cleanups, rules;
  void (*release)(void *);
};
indr_driver tunnel_a, tunnel_b;

int indr_rule_cb(int type, void *, void *cb_priv) {
  if (type != SETUP_FLOWER) return -EOPNOTSUPP;
  ((indr_driver *)cb_priv)->rules++;
  return 0;
}
void indr_release(void *) {}

int indr_bind(struct net_device *dev, struct Qdisc *sch, void *cb_priv, int type, void *type_data, void *data,
              flow_indr_cleanup_t *cleanup) {
  auto *d = (indr_driver *)cb_priv;
  if (type != TC_SETUP_BLOCK) return -EOPNOTSUPP;
  auto *bo = (struct flow_block_offload *)type_data;
  if (bo->command == FLOW_BLOCK_BIND) {
    d->binds++;
    struct flow_block_cb *b =
        flow_indr_block_cb_alloc(indr_rule_cb, d, d, indr_release, bo, dev, sch, data, cb_priv, cleanup);
    if (IS_ERR(b)) return PTR_ERR(b);
    INIT_LIST_HEAD(&b->driver_list);
    flow_block_cb_add(b, bo);
    return 0;
  }
  d->unbinds++;
  struct flow_block_cb *b = flow_block_cb_lookup(bo->block, indr_rule_cb, d);
  if (!b) return -ENOENT;
  list_del(&b->indr.list);
  flow_block_cb_remove(b, bo);
  return 0;
}

int refuse_setup(struct net_device *, int, void *) { return -EOPNOTSUPP; }

// A kind whose instances count the replays of their filters.
int indr_readds, indr_redels;
int replay_classify(struct skbuff *, const struct tcf_proto *, struct tcf_result *) { return TC_ACT_UNSPEC; }
int replay_init(struct tcf_proto *) { return 0; }
void replay_destroy(struct tcf_proto *, bool, struct netlink_extended_ack *) {}
int replay_count(struct tcf_proto *, bool add, void *, void *, struct netlink_extended_ack *) {
  (add ? indr_readds : indr_redels)++;
  return 0;
}
struct tcf_proto_ops replaying = {.kind = "ktindrreplay", .classify = replay_classify, .init = replay_init,
                                  .destroy = replay_destroy, .reoffload = replay_count};

void indirect_offload(struct ktest *t) {
  tunnel_a = {};
  tunnel_b = {};
  struct net_device *dev = sched_test_dev({.mac_last = 0x62});  // no setup of its own
  // A device that cannot offload keeps the shared block alive throughout.
  struct net_device *other = sched_test_dev({.mac_last = 0x63});
  KT_ASSERT_TRUE(t, dev && other);
  static struct netdev_driver_ops refusing;
  refusing = *other->driver_ops;
  refusing.ndo_setup_tc = refuse_setup;
  other->driver_ops = &refusing;
  struct binding keep;
  KT_ASSERT_EQ(t, keep.bind(other, TCF_BINDER_CLSACT_INGRESS, 77), 0);

  KT_EXPECT_FALSE(t, flow_indr_dev_exists());
  KT_ASSERT_EQ(t, flow_indr_dev_register(indr_bind, &tunnel_a), 0);
  KT_ASSERT_EQ(t, flow_indr_dev_register(indr_bind, &tunnel_a), 0);  // one entry, counted twice
  KT_EXPECT_TRUE(t, flow_indr_dev_exists());

  struct binding b;
  KT_ASSERT_EQ(t, b.bind(dev, TCF_BINDER_CLSACT_INGRESS, 77), 0);
  KT_ASSERT_TRUE(t, b.block == keep.block);
  struct tcf_block *block = keep.block;
  KT_EXPECT_EQ(t, tunnel_a.binds, 1);  // one registered entry, asked once
  // A device bound through indirect drivers still counts as one that
  // cannot offload itself.
  KT_EXPECT_EQ(t, block->nooffloaddevcnt, 2u);
  KT_EXPECT_EQ(t, block->lockeddevcnt, 1u);
  struct tcf_proto tp = {};
  tp.ops = &plain;
  u32 flags = 0;
  unsigned int in_hw = 0;
  KT_EXPECT_EQ(t, tc_setup_cb_add(block, &tp, SETUP_FLOWER, nullptr, false, &flags, &in_hw, false), 0);
  KT_EXPECT_EQ(t, tunnel_a.rules, 1);
  KT_EXPECT_EQ(t, block->offloadcnt, 1u);
  KT_EXPECT_EQ(t, tc_setup_cb_destroy(block, &tp, SETUP_FLOWER, nullptr, false, &flags, &in_hw, false), 0);
  KT_EXPECT_EQ(t, block->offloadcnt, 0u);

  // A driver that comes later hears of the block at once.
  KT_ASSERT_EQ(t, flow_indr_dev_register(indr_bind, &tunnel_b), 0);
  KT_EXPECT_EQ(t, tunnel_b.binds, 1);
  KT_EXPECT_TRUE(t, flow_block_cb_lookup(&block->flow_block, indr_rule_cb, &tunnel_b) != nullptr);
  KT_EXPECT_EQ(t, tc_setup_cb_call(block, SETUP_FLOWER, nullptr, false, false), 2);

  // The first unregistration of the doubly registered driver changes
  // nothing; the second removes its callback from the block, withdrawing
  // the block's filter from it under the routing-netlink mutex.
  KT_ASSERT_EQ(t, register_tcf_proto_ops(&replaying), 0);
  struct tcf_chain *c0 = tcf_chain_get(block, 0, true, false);
  struct tcf_proto *ftp = tcf_proto_create("ktindrreplay", 0x0008, 0x10000, c0, false, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ftp));
  KT_EXPECT_EQ(t, tcf_chain_insert_proto(c0, ftp), 0);
  indr_readds = indr_redels = 0;
  flow_indr_dev_unregister(indr_bind, &tunnel_a, indr_release);
  KT_EXPECT_TRUE(t, flow_block_cb_lookup(&block->flow_block, indr_rule_cb, &tunnel_a) != nullptr);
  ktest_capture_buffer<2048> cap;
  cap.start();
  flow_indr_dev_unregister(indr_bind, &tunnel_a, indr_release);
  cap.stop();
  KT_EXPECT_TRUE(t, flow_block_cb_lookup(&block->flow_block, indr_rule_cb, &tunnel_a) == nullptr);
  KT_EXPECT_EQ(t, indr_redels, 1);
  KT_EXPECT_FALSE(t, cap.has("RTNL: assertion failed"));
  rtnl_lock();
  tcf_chain_tp_delete(c0, ftp, true, nullptr);
  tcf_proto_put(ftp, true, nullptr);
  tcf_chain_put(c0, false, false);
  rtnl_unlock();
  unregister_tcf_proto_ops(&replaying);
  KT_EXPECT_EQ(t, tc_setup_cb_call(block, SETUP_FLOWER, nullptr, false, false), 1);
  KT_EXPECT_EQ(t, block->lockeddevcnt, 0u);

  // Unbinding the device takes the late driver's callback off too, and the
  // count of callbacks that need the lock does not wrap below zero.
  b.unbind();
  KT_EXPECT_EQ(t, block->nooffloaddevcnt, 1u);
  KT_EXPECT_EQ(t, tunnel_b.unbinds, 1);
  KT_EXPECT_TRUE(t, list_empty(&block->flow_block.cb_list));
  KT_EXPECT_EQ(t, block->lockeddevcnt, 0u);
  flow_indr_dev_unregister(indr_bind, &tunnel_b, indr_release);
  KT_EXPECT_FALSE(t, flow_indr_dev_exists());

  // With no indirect driver left, the device cannot offload either.
  KT_ASSERT_EQ(t, b.bind(dev, TCF_BINDER_CLSACT_INGRESS, 77), 0);
  KT_EXPECT_EQ(t, block->nooffloaddevcnt, 2u);
  b.unbind();

  // Once filters are in hardware the device cannot join, indirect drivers
  // or not: the callback its driver added leaves again.
  tunnel_a = {};
  KT_ASSERT_EQ(t, flow_indr_dev_register(indr_bind, &tunnel_a), 0);
  block->offloadcnt = 1;
  KT_EXPECT_EQ(t, b.bind(dev, TCF_BINDER_CLSACT_INGRESS, 77), -EOPNOTSUPP);
  block->offloadcnt = 0;
  KT_EXPECT_EQ(t, tunnel_a.binds, 1);
  KT_EXPECT_EQ(t, tunnel_a.unbinds, 1);
  KT_EXPECT_TRUE(t, flow_block_cb_lookup(&block->flow_block, indr_rule_cb, &tunnel_a) == nullptr);
  KT_EXPECT_EQ(t, block->lockeddevcnt, 0u);
  KT_EXPECT_EQ(t, block->nooffloaddevcnt, 1u);
  flow_indr_dev_unregister(indr_bind, &tunnel_a, indr_release);
  keep.unbind();
  unregister_netdev(dev);
  unregister_netdev(other);
}

const struct ktest_case cases[] = {
    KTEST_CASE(driver_sees_rule),
    KTEST_CASE(match_accessors),
    KTEST_CASE(rule_and_cookie),
    KTEST_CASE(indirect_offload),
};

}  // namespace

KTEST_SUITE(flow_offload, cases);
