// Qdisc and class requests over routing netlink on a kernel socket: the
// qdisc and class dumps walk the device's qdisc hash (an "mq" root's
// children of queues in use, their classes and counters), the ingress
// parent with a kind's shared blocks, a lockless child below a locked
// parent, the zero queue length of a queueless device, and the notices to
// a driver that offloads traffic control.
#include "net/gen_stats.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/net_namespace.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "test_dev.h"
#include "../sch_internal.h"

namespace {

constexpr u16 F_CREATE = 0x400, F_EXCL = 0x200, F_REPLACE = 0x100;
constexpr int TCA_KIND = 1, TCA_OPTIONS = 2, TCA_STATS = 3, TCA_STATS2 = 7, TCA_HW_OFFLOAD = 12, TCA_INGRESS_BLOCK = 13;
constexpr u32 INGRESS = 0xFFFFFFF1u;

struct request {
  struct skbuff *skb = alloc_skb(1024, GFP_KERNEL);
  struct nlmsg_header *nlh;
  request(u16 type, u16 flags, int ifindex, u32 handle, u32 parent) {
    nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct tcmsg), flags | NLM_F_REQUEST | NLM_F_ACK | 0x8);  // echo: the notices come back
    struct tcmsg *t = (struct tcmsg *)nlmsg_data(nlh);
    memset(t, 0, sizeof(*t));
    t->tcm_ifindex = ifindex;
    t->tcm_handle = handle;
    t->tcm_parent = parent;
  }
  ~request() { kfree_skb(skb); }
  request &kind(const char *k) {
    nla_put_string(skb, TCA_KIND, k);
    return *this;
  }
};

// The messages of one device in a dump or a notice.
struct seen {
  int messages = 0;
  int classes[4] = {};  // class messages by kind: mq, fq_codel, other, mq with basic counters
  int legacy_packets = -1;  // the last mq class's packets in its legacy record
  u32 handles[8] = {};
  u32 infos[8] = {};  // the reference counts of qdisc messages
  int types[8] = {};
  u32 ingress_block = 0;
  int hw_offload = -1;
  int legacy_classes = 0;          // class messages with the 36-byte legacy record
  u32 flow_qlen = 0, flow_backlog = 0;  // the fq_codel class's legacy record
  int flow_xstats = 0;             // its 40-byte record as attribute 4
};

void note(const struct nlmsg_header *h, int ifindex, struct seen *s) {
  if (h->type != 36 && h->type != 37 && h->type != 40) return;
  const struct tcmsg *t = (const struct tcmsg *)nlmsg_data(h);
  if (t->tcm_ifindex != ifindex) return;
  struct nlattr *tb[16] = {};
  nlmsg_parse_deprecated(h, sizeof(struct tcmsg), tb, 15, nullptr, nullptr);
  if (s->messages < 8) {
    s->handles[s->messages] = t->tcm_handle;
    s->infos[s->messages] = t->tcm_info;
    s->types[s->messages] = h->type;
  }
  s->messages++;
  if (tb[TCA_INGRESS_BLOCK]) s->ingress_block = nla_get_u32(tb[TCA_INGRESS_BLOCK]);
  if (tb[TCA_HW_OFFLOAD]) s->hw_offload = *(const u8 *)nla_data(tb[TCA_HW_OFFLOAD]);
  if (h->type != 40 || !tb[TCA_KIND]) return;
  bool mq = !nla_strcmp(tb[TCA_KIND], "mq");
  s->classes[mq ? 0 : !nla_strcmp(tb[TCA_KIND], "fq_codel") ? 1 : 2]++;
  if (tb[TCA_STATS] && nla_len(tb[TCA_STATS]) == 36) {
    s->legacy_classes++;
    if (!mq) {
      memcpy(&s->flow_qlen, (const u8 *)nla_data(tb[TCA_STATS]) + 28, 4);
      memcpy(&s->flow_backlog, (const u8 *)nla_data(tb[TCA_STATS]) + 32, 4);
    }
  }
  if (!mq && tb[4] && nla_len(tb[4]) == 40) s->flow_xstats++;
  if (mq && tb[TCA_STATS2]) {
    struct nlattr *st[9] = {};
    nla_parse_nested_deprecated(st, 8, tb[TCA_STATS2], nullptr, nullptr);
    if (st[1]) s->classes[3]++;
    // The legacy record repeats the packets of the basic member.
    if (st[1] && tb[3] && nla_len(tb[3]) >= 36) {
      u32 legacy, basic;
      memcpy(&legacy, (const u8 *)nla_data(tb[3]) + 8, 4);
      memcpy(&basic, (const u8 *)nla_data(st[1]) + 8, 4);
      s->legacy_packets = legacy == basic ? (int)legacy : -2;
    }
  }
}

struct client {
  struct socket *s = nullptr;
  bool open() {
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return false;
    struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 1u << 3};  // group 4: traffic control
    return !kernel_bind(s, (struct sockaddr *)&a, sizeof(a));
  }
  ~client() {
    if (s) sock_release(s);
  }
  int transmit(request &r) {
    r.nlh->len = (u32)(r.skb->tail - (u8 *)r.nlh);
    struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
    struct sock_msg msg = {};
    msg.name = &a;
    msg.namelen = sizeof(a);
    struct kvec v = {(void *)r.nlh, r.nlh->len};
    return kernel_sendmsg(s, &msg, &v, 1, r.nlh->len);
  }
  // Reads until the acknowledgement or the end of a dump, noting what the
  // device's messages carry: the error or the dump's status.
  int collect(int ifindex, struct seen *out, int flags) {
    for (;;) {
      static u8 buf[16384] __aligned(4);
      struct kvec rv = {buf, sizeof(buf)};
      struct sock_msg rmsg = {};
      int len = kernel_recvmsg(s, &rmsg, &rv, 1, sizeof(buf), flags);
      if (len <= 0) return -EIO;
      for (const struct nlmsg_header *h = (const struct nlmsg_header *)buf; len >= (int)sizeof(*h) && h->len;
           len -= (int)nlmsg_align(h->len), h = (const struct nlmsg_header *)((const u8 *)h + nlmsg_align(h->len))) {
        if (h->type == NLMSG_ERROR || h->type == NLMSG_DONE) return *(const int *)nlmsg_data(h);
        if (out) note(h, ifindex, out);
      }
    }
  }
  int send(request &r, struct seen *out = nullptr) {
    int n = transmit(r);
    return n < 0 ? n : collect(((struct tcmsg *)nlmsg_data(r.nlh))->tcm_ifindex, out, MSG_DONTWAIT);
  }
  struct seen dump(u16 type, int ifindex) {
    struct seen s;
    request r(type, 0, type == 42 ? ifindex : 0, 0, 0);
    r.nlh->flags = NLM_F_REQUEST | 0x300;
    if (transmit(r) >= 0) collect(ifindex, &s, 0);
    return s;
  }
};

// A packet queued on dev as its transmit path queues it: a later run of
// the queue sends it to the device, and the flow hash finds the namespace
// through it.
struct skbuff *packet(struct net_device *dev, u32 len) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  skb->dev = dev;
  skb_reserve(skb, 32);
  memset(skb_put(skb, len), 0, len);
  *(u32 *)skb->control_block = len;
  return skb;
}

void free_list(struct skbuff *to_free) {
  while (to_free) {
    struct skbuff *next = to_free->next;
    to_free->next = nullptr;
    kfree_skb(to_free);
    to_free = next;
  }
}

// An mq root on 4 queues of which 2 are in use: the dumps show the root and
// the children of the queues in use (the hashed ones), a third queue taken
// into use joins them, and the class dump has the mq classes with their
// counters and the classes of a child's active flow.
void t_dumps_walk_the_hash(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x51, .queues = 4, .real_queues = 2, .open = true});
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_TRUE(t, dev->qdisc->ops == &mq_qdisc_ops);
  client c;
  KT_ASSERT_TRUE(t, c.open());
  struct seen q = c.dump(38, dev->ifindex);
  KT_EXPECT_EQ(t, q.messages, 3);

  rtnl_lock();
  KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 3), 0);
  rtnl_unlock();
  q = c.dump(38, dev->ifindex);
  KT_EXPECT_EQ(t, q.messages, 4);

  // Steered by its priority (major = the child's handle 0) to flow 3. The
  // queue is stopped while the packet waits, so a run of it (started by
  // anything the device sends meanwhile) leaves the flow active.
  struct tx_queue *txq = netdev_get_tx_queue(dev, 0);
  struct Qdisc *child = txq->sleeping_qdisc;
  netif_tx_stop_queue(txq);
  struct skbuff *to_free = nullptr, *skb = packet(dev, 100);
  skb->priority = 3;
  KT_EXPECT_EQ(t, child->enqueue(skb, child, &to_free), 0);
  free_list(to_free);
  struct seen cl = c.dump(42, dev->ifindex);
  KT_EXPECT_EQ(t, cl.classes[0], 4);
  KT_EXPECT_EQ(t, cl.classes[1], 1);
  KT_EXPECT_EQ(t, cl.classes[3], 4);
  KT_EXPECT_TRUE(t, cl.legacy_packets >= 0);
  // Class messages carry the legacy record too: the flow holds the one
  // packet of 100 bytes.
  KT_EXPECT_EQ(t, cl.legacy_classes, 5);
  KT_EXPECT_EQ(t, cl.flow_qlen, 1u);
  KT_EXPECT_EQ(t, cl.flow_backlog, 100u);
  KT_EXPECT_EQ(t, cl.flow_xstats, 1);
  rtnl_lock();
  qdisc_reset(child);
  rtnl_unlock();
  netif_tx_start_queue(txq);
  unregister_netdev(dev);
}

// A kind with an ingress block: created at the ingress parent with a block
// index, found by its handle ffff:, named in the notice and the dump, and
// deleted again; a kind without blocks refuses one.
u32 fixture_block;
void fx_block_set(struct Qdisc *, u32 index) { fixture_block = index; }
u32 fx_block_get(struct Qdisc *) { return fixture_block; }
struct qdisc_kind_ops ingress_fixture_ops = {
    .id = "ingress_fx",
    .ingress_block_set = fx_block_set,
    .ingress_block_get = fx_block_get,
};

void t_ingress_parent_and_blocks(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x52, .open = true});
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_EQ(t, register_qdisc(&ingress_fixture_ops), 0);
  client c;
  KT_ASSERT_TRUE(t, c.open());
  int ifi = dev->ifindex;
  {
    request r(36, F_CREATE | F_EXCL, ifi, 0, INGRESS);
    r.kind("ingress_fx");
    nla_put_u32(r.skb, TCA_INGRESS_BLOCK, 5);
    struct seen notice;
    KT_EXPECT_EQ(t, c.send(r, &notice), 0);
    KT_EXPECT_EQ(t, notice.ingress_block, 5u);
  }
  KT_ASSERT_TRUE(t, dev->ingress_queue);
  struct Qdisc *iq = dev->ingress_queue->sleeping_qdisc;
  KT_EXPECT_STREQ(t, iq->ops->id, "ingress_fx");
  KT_EXPECT_EQ(t, iq->handle, 0xFFFF0000u);
  KT_EXPECT_TRUE(t, iq->flags & TCQ_F_INGRESS);
  {
    request r(38, 0, ifi, 0xFFFF0000u, 0);
    KT_EXPECT_EQ(t, c.send(r), 0);
  }
  struct seen q = c.dump(38, ifi);
  KT_EXPECT_EQ(t, q.messages, 2);
  KT_EXPECT_EQ(t, q.handles[1], 0xFFFF0000u);
  {
    request r(36, F_CREATE | F_REPLACE, ifi, 0x10000, TC_H_ROOT);
    r.kind("pfifo");
    nla_put_u32(r.skb, TCA_INGRESS_BLOCK, 5);
    KT_EXPECT_EQ(t, c.send(r), -EOPNOTSUPP);
  }
  {
    request r(37, 0, ifi, 0, INGRESS);
    KT_EXPECT_EQ(t, c.send(r), 0);
  }
  KT_EXPECT_TRUE(t, dev->ingress_queue->sleeping_qdisc == &noop_qdisc);
  unregister_netdev(dev);
  unregister_qdisc(&ingress_fixture_ops);
}

// "pfifo_fast" grafted below a named mq root gives up its lockless running
// and per-processor counters; a queueless device with no queue length gets
// 1000 when a qdisc is created on it.
void t_child_and_queue_length(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x53, .queues = 4, .open = true});
  struct net_device *bare = sched_test_dev({.mac_last = 0x54});
  KT_ASSERT_TRUE(t, dev && bare);
  client c;
  KT_ASSERT_TRUE(t, c.open());
  {
    request r(36, F_CREATE | F_REPLACE, dev->ifindex, 0x10000, TC_H_ROOT);
    r.kind("mq");
    KT_ASSERT_EQ(t, c.send(r), 0);
  }
  {
    request r(36, F_CREATE | F_REPLACE, dev->ifindex, 0x20000, 0x10001);
    r.kind("pfifo_fast");
    KT_ASSERT_EQ(t, c.send(r), 0);
  }
  struct tx_queue *txq = netdev_get_tx_queue(dev, 0);
  struct Qdisc *child = txq->sleeping_qdisc;
  KT_EXPECT_STREQ(t, child->ops->id, "pfifo_fast");
  KT_EXPECT_EQ(t, child->flags & (TCQ_F_NOLOCK | TCQ_F_CPUSTATS), 0u);
  netif_tx_stop_queue(txq);  // no run of the queue takes the packet meanwhile
  struct skbuff *to_free = nullptr;
  KT_EXPECT_EQ(t, child->enqueue(packet(dev, 60), child, &to_free), 0);
  KT_EXPECT_EQ(t, qdisc_qlen_sum(child), 1u);
  rtnl_lock();
  qdisc_reset(child);
  rtnl_unlock();
  netif_tx_start_queue(txq);

  bare->priv_flags |= IFF_NO_QUEUE;
  bare->tx_queue_len = 0;
  {
    request r(36, F_CREATE | F_REPLACE, bare->ifindex, 0x10000, TC_H_ROOT);
    r.kind("pfifo");
    KT_EXPECT_EQ(t, c.send(r), 0);
  }
  KT_EXPECT_EQ(t, bare->tx_queue_len, 1000u);
  unregister_netdev(dev);
  unregister_netdev(bare);
}

// A driver that offloads traffic control hears of the root graft, of a
// fifo's replacement, statistics and destruction, and of mq's creation.
struct offload_log {
  int type[16];
  u32 command[16];
  int n;
} olog;

int record_setup_tc(struct net_device *, int type, void *data) {
  if (olog.n < 16) {
    olog.type[olog.n] = type;
    olog.command[olog.n] = *(const u32 *)data;
    olog.n++;
  }
  return 0;
}

int drop_xmit(struct skbuff *skb, struct net_device *) {
  kfree_skb(skb);
  return NETDEV_TX_OK;
}
const struct netdev_driver_ops offload_ops = {.ndo_start_xmit = drop_xmit, .ndo_setup_tc = record_setup_tc};

bool logged(int type, u32 command) {
  for (int i = 0; i < olog.n; i++)
    if (olog.type[i] == type && olog.command[i] == command) return true;
  return false;
}

void t_offload_notices(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x55, .queues = 2, .open = true});
  KT_ASSERT_TRUE(t, dev);
  dev->driver_ops = &offload_ops;
  dev->features |= netif_f(49);
  client c;
  KT_ASSERT_TRUE(t, c.open());
  olog = {};
  {
    request r(36, F_CREATE | F_REPLACE, dev->ifindex, 0x10000, TC_H_ROOT);
    r.kind("mq");
    KT_ASSERT_EQ(t, c.send(r), 0);
  }
  KT_EXPECT_TRUE(t, logged(11, 0));  // root graft
  KT_EXPECT_TRUE(t, logged(9, 0));   // mq created
  {
    request r(36, F_CREATE | F_REPLACE, dev->ifindex, 0x20000, 0x10001);
    r.kind("pfifo");
    struct seen notice;
    KT_ASSERT_EQ(t, c.send(r, &notice), 0);
    KT_EXPECT_EQ(t, notice.hw_offload, 1);
  }
  KT_EXPECT_TRUE(t, logged(17, 0));  // fifo replaced
  KT_EXPECT_TRUE(t, logged(17, 2));  // its statistics, for the notice
  KT_EXPECT_TRUE(t, logged(9, 3));   // mq graft
  olog = {};
  {
    request r(37, 0, dev->ifindex, 0, TC_H_ROOT);
    KT_EXPECT_EQ(t, c.send(r), 0);
  }
  KT_EXPECT_TRUE(t, logged(17, 1));  // fifo destroyed with the root
  KT_EXPECT_TRUE(t, logged(9, 1));   // mq destroyed
  unregister_netdev(dev);
}

// Automatic handles run from 8001: up to fffe: and go on at 8000:, never
// handing out ingress's ffff:.  A root replaced is announced (delete, then
// new) before the device's root reference is taken on the new one; read
// back, it holds the queue's and the device's.
void t_auto_handles_and_root_notice(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x56, .open = true});
  KT_ASSERT_TRUE(t, dev);
  client c;
  KT_ASSERT_TRUE(t, c.open());
  u32 saved = qdisc_last_auto_handle;
  qdisc_last_auto_handle = 0xFFFD0000u;
  const u32 expect[] = {0xFFFE0000u, 0x80000000u};
  for (u32 handle : expect) {
    request r(36, F_CREATE | F_REPLACE | F_EXCL, dev->ifindex, 0, TC_H_ROOT);
    r.kind("pfifo");
    struct seen notice;
    KT_ASSERT_EQ(t, c.send(r, &notice), 0);
    KT_EXPECT_EQ(t, dev->qdisc->handle, handle);
    KT_ASSERT_TRUE(t, notice.messages >= 2);
    KT_EXPECT_EQ(t, notice.types[0], 37);
    KT_EXPECT_EQ(t, notice.infos[0], 1u);  // the old root: the device's, the queue's put already
    KT_EXPECT_EQ(t, notice.types[1], 36);
    KT_EXPECT_EQ(t, notice.handles[1], handle);
    KT_EXPECT_EQ(t, notice.infos[1], 1u);  // the queue's only, so far
  }
  qdisc_last_auto_handle = saved;
  {
    request r(38, 0, dev->ifindex, 0, TC_H_ROOT);
    struct seen got;
    KT_EXPECT_EQ(t, c.send(r, &got), 0);
    KT_ASSERT_TRUE(t, got.messages >= 1);
    KT_EXPECT_EQ(t, got.infos[0], 2u);
  }
  unregister_netdev(dev);
}

// Dumps larger than one message buffer resume where they stopped: every
// qdisc of a 48-queue device and every class of its mq root once.
void t_dumps_resume(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x57, .queues = 48, .open = true});
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_TRUE(t, dev->qdisc->ops == &mq_qdisc_ops);
  client c;
  KT_ASSERT_TRUE(t, c.open());
  struct seen q = c.dump(38, dev->ifindex);
  KT_EXPECT_EQ(t, q.messages, 49);
  // A socket that has not read yet gets a first pass of one page.
  client fresh;
  KT_ASSERT_TRUE(t, fresh.open());
  struct seen cl = fresh.dump(42, dev->ifindex);
  KT_EXPECT_EQ(t, cl.classes[0], 48);
  KT_EXPECT_EQ(t, cl.classes[3], 48);
  unregister_netdev(dev);
}

const struct ktest_case sch_netlink_cases[] = {
    KTEST_CASE(t_dumps_walk_the_hash),
    KTEST_CASE(t_ingress_parent_and_blocks),
    KTEST_CASE(t_child_and_queue_length),
    KTEST_CASE(t_offload_notices),
    KTEST_CASE(t_auto_handles_and_root_notice),
    KTEST_CASE(t_dumps_resume),
};

} // namespace

KTEST_SUITE(qdisc_netlink, sch_netlink_cases);
