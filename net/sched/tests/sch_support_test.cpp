// The shared qdisc services: packet lengths through size tables and their
// sharing and refusals, rate tables and link-layer detection, the qdisc
// watchdog's reprogramming rule, class-hash growth, and the reduction of the
// parents' counters when a child drops on its own.
#include "net/etherdevice.h"
#include "net/netlink.h"
#include "net/pkt_sched.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "test_dev.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "../sch_internal.h"

namespace {

// A nested size-table attribute: the parameters and, when given, entries.
struct stab_attr {
  alignas(4) u8 bytes[256];
  struct nlattr *nla() { return (struct nlattr *)bytes; }
  // Lays out a netlink nest by hand: an outer header, the TCA_STAB_BASE attribute with the
  // parameters, then optionally TCA_STAB_DATA. data_len counts bytes, not entries, and a negative
  // value leaves the data attribute out. It is not compared with s.tsize, so callers can build
  // tables whose two sizes disagree.
  void build(const struct tc_sizespec &s, const u16 *data, int data_len) {
    memset(bytes, 0, sizeof(bytes));
    struct nlattr *outer = nla();
    outer->type = 8;
    u8 *p = bytes + NLA_HDRLEN;
    struct nlattr *a = (struct nlattr *)p;
    a->type = TCA_STAB_BASE;
    a->len = NLA_HDRLEN + sizeof(s);
    memcpy(p + NLA_HDRLEN, &s, sizeof(s));
    p += nla_align(a->len);
    if (data_len >= 0) {
      a = (struct nlattr *)p;
      a->type = TCA_STAB_DATA;
      // The attribute's own length leaves out the padding, while p moves on by the aligned size: 6
      // bytes of data give len 10 but advance p by 12.
      a->len = (u16)(NLA_HDRLEN + data_len);
      memcpy(p + NLA_HDRLEN, data, (size_t)data_len);
      p += nla_align(a->len);
    }
    // Set last, because only now is the end known. The outer length covers the headers and padding
    // of everything inside.
    outer->len = (u16)(p - bytes);
  }
};

// Returns a zeroed packet of len bytes with 32 bytes of room on each side. The caller owns it and
// frees it.
struct skbuff *packet(u32 len) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  skb_reserve(skb, 32);
  memset(skb_put(skb, len), 0, len);
  return skb;
}

// Each row builds a table, runs one packet through it and checks the computed length. With
// cell_log 0 the length plus overhead is the slot number itself, so length 2 reads data[2] = 300,
// and length 1 with size_log 2 gives 200 << 2 = 800. Past the end, 9 is split into 9 / 4 = 2 whole
// tables and slot 9 % 4 = 1, which makes 400 * 2 + 200 = 1000.
void t_size_table_lengths(struct ktest *t) {
  static const u16 data[4] = {100, 200, 300, 400};
  struct {
    u32 len;
    s32 overhead;
    u32 tsize;
    u8 size_log;
    u32 expect;
  } rows[] = {
      {100, 24, 0, 0, 124},  // no entries: the overhead only
      {10, -50, 0, 0, 1},    // never below 1
      {2, 0, 4, 0, 300},     // inside the table
      {9, 0, 4, 0, 400 * 2 + 200},  // slot 9 of 4: data[3] x 2 + data[1]
      {1, 0, 4, 2, 800},     // shifted by size_log
  };
  for (auto &r : rows) {
    struct tc_sizespec s = {.overhead = r.overhead, .tsize = r.tsize};
    s.size_log = r.size_log;
    stab_attr a;
    // 8 bytes are the four u16 entries; a row with tsize 0 sends no data attribute at all.
    a.build(s, data, r.tsize ? 8 : -1);
    struct qdisc_size_table *st = qdisc_size_table_get(a.nla(), nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(st));
    struct skbuff *skb = packet(r.len);
    __qdisc_calculate_pkt_len(skb, st);
    // The computed length is left in the first u32 of the packet's control block.
    KT_EXPECT_EQ(t, *(u32 *)skb->control_block, r.expect);
    kfree_skb(skb);
    qdisc_put_stab(st);
  }
}

// Two requests with equal parameters and entries must give one table with two references, while a
// difference in the last entry alone must give another table. After that, each malformed attribute
// must be refused with its own message.
void t_size_table_sharing_and_refusals(struct ktest *t) {
  static const u16 data[4] = {1, 2, 3, 4};
  static const u16 other[4] = {1, 2, 3, 5};
  struct tc_sizespec s = {.tsize = 4};
  stab_attr a, b;
  a.build(s, data, 8);
  b.build(s, other, 8);
  struct qdisc_size_table *x = qdisc_size_table_get(a.nla(), nullptr);
  struct qdisc_size_table *y = qdisc_size_table_get(a.nla(), nullptr);
  struct qdisc_size_table *z = qdisc_size_table_get(b.nla(), nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(x) && !IS_ERR(y) && !IS_ERR(z));
  KT_EXPECT_TRUE(t, x == y);
  KT_EXPECT_EQ(t, x->refcnt, 2);
  KT_EXPECT_TRUE(t, z != x);
  // x and y are the same object, so this put leaves one reference and x->refcnt can still be read
  // below. After the next put x must not be touched.
  qdisc_put_stab(y);
  KT_EXPECT_EQ(t, x->refcnt, 1);
  qdisc_put_stab(x);
  qdisc_put_stab(z);
  qdisc_put_stab(nullptr);

  // Four entries need 8 bytes, so 6 is refused. In the third row 0x80000003 * 2 is 0x100000006,
  // which cut to 32 bits is 6 and would match data_len exactly; the row passes only if the sizes
  // are compared without that wrap.
  struct {
    u32 tsize;
    u8 cell_log;
    int data_len;
    const char *msg;
  } rows[] = {
      {4, 0, -1, "Size table data attribute is missing"},
      {4, 0, 6, "Invalid size of size table"},
      // A tsize whose doubled length wraps in 32 bits is still refused.
      {0x80000003u, 0, 6, "Invalid size of size table"},
      {0, 31, -1, "Invalid logarithmic size of size table"},
  };
  for (auto &r : rows) {
    struct tc_sizespec bad = {.tsize = r.tsize};
    bad.cell_log = r.cell_log;
    stab_attr c;
    c.build(bad, data, r.data_len);
    // A fresh ack for each row keeps a message left by an earlier row from satisfying the check.
    struct netlink_extended_ack ack = {};
    KT_EXPECT_EQ(t, PTR_ERR(qdisc_size_table_get(c.nla(), &ack)), -EINVAL);
    KT_EXPECT_STREQ(t, ack.msg, r.msg);
  }
  // An attribute without the parameters.
  alignas(4) u8 empty[4] = {4, 0, 8, 0};
  // On a little-endian machine the four bytes of empty read as length 4 and type 8, a nest that
  // holds nothing but its own header.
  struct netlink_extended_ack ack = {};
  KT_EXPECT_EQ(t, PTR_ERR(qdisc_size_table_get((struct nlattr *)empty, &ack)), -EINVAL);
  KT_EXPECT_STREQ(t, ack.msg, "Size table base attribute is missing");
  // Parameters with bytes after the 24 the table reads are taken.
  struct {
    struct nlattr outer, base;
    struct tc_sizespec s;
    u32 extra;
  } longer = {{4 + 4 + 28, 8}, {4 + 28, TCA_STAB_BASE}, {}, 0};
  longer.s.overhead = 3;
  struct qdisc_size_table *st = qdisc_size_table_get(&longer.outer, &ack);
  KT_ASSERT_TRUE(t, !IS_ERR(st));
  KT_EXPECT_EQ(t, st->szopts.overhead, 3);
  qdisc_put_stab(st);
}

// Checks link-layer detection, the sharing of equal tables and the refusal of bad parameters. The
// one static table serves all rows; the refusal loop changes its length, so it has to run after
// the rows that need a valid one.
void t_rate_tables(struct ktest *t) {
  struct rtab_attr {
    struct nlattr hdr;
    u32 data[256];
  };
  static rtab_attr tab;
  // 4 bytes of header plus 256 entries of 4 bytes.
  tab.hdr.len = 1028;
  tab.hdr.type = 1;
  for (int i = 0; i < 256; i++) tab.data[i] = 10 + (u32)i;
  // Makes the table look like ATM, where sizes within one 48-byte cell cost the same. With
  // cell_log 3 the first cell ends at entry (48 >> 3) - 1 = 5, so entries 0 and 5 are compared and
  // both hold 10.
  tab.data[5] = tab.data[0];
  // The second rate is one byte per second above 100 Mbit/s, where the table is too coarse for
  // detection and Ethernet is assumed. In the third row cell_log 4 moves the compared entry to (48
  // >> 4) - 1 = 2, which holds 12 and not 10, so the result is Ethernet again.
  struct {
    u32 rate;
    u8 cell_log;
    u8 linklayer;
  } rows[] = {{1000000, 3, TC_LINKLAYER_ATM}, {12500001, 3, TC_LINKLAYER_ETHERNET}, {1000000, 4, TC_LINKLAYER_ETHERNET}};
  for (auto &r : rows) {
    struct tc_ratespec rs = {.cell_log = r.cell_log, .rate = r.rate};
    struct qdisc_rate_table *rt = qdisc_get_rtab(&rs, &tab.hdr, nullptr);
    KT_ASSERT_TRUE(t, rt);
    KT_EXPECT_EQ(t, rs.linklayer, r.linklayer);
    // The cached copy keeps the caller's unknown link layer.
    KT_EXPECT_EQ(t, rt->rate.linklayer, TC_LINKLAYER_UNAWARE);
    // The first call wrote the detected link layer into rs, so an equal second request needs a
    // spec that has not been through the call.
    struct tc_ratespec again = {.cell_log = r.cell_log, .rate = r.rate};
    struct qdisc_rate_table *shared = qdisc_get_rtab(&again, &tab.hdr, nullptr);
    KT_EXPECT_TRUE(t, shared == rt);
    KT_EXPECT_EQ(t, rt->refcnt, 2);
    qdisc_put_rtab(shared);
    qdisc_put_rtab(rt);
  }
  // In turn: no rate, cell_log below and above the accepted range, and a table one entry short
  // (1024 instead of 1028).
  struct {
    u32 rate;
    u8 cell_log;
    u16 len;
  } bad[] = {{0, 3, 1028}, {1000, 0, 1028}, {1000, 32, 1028}, {1000, 3, 1024}};
  for (auto &r : bad) {
    struct tc_ratespec rs = {.cell_log = r.cell_log, .rate = r.rate};
    tab.hdr.len = r.len;
    struct netlink_extended_ack ack = {};
    KT_EXPECT_TRUE(t, !qdisc_get_rtab(&rs, &tab.hdr, &ack));
    KT_EXPECT_STREQ(t, ack.msg, "Invalid rate table parameters for searching");
  }
  struct tc_ratespec rs = {.cell_log = 3, .rate = 1000};
  KT_EXPECT_TRUE(t, !qdisc_get_rtab(&rs, nullptr, nullptr));
}

// A queued timer inside the asked window stays; a later expiry moves it.
void t_watchdog(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x15, .queues = 1, .open = true});
  KT_ASSERT_TRUE(t, dev);
  struct qdisc_watchdog wd;
  qdisc_watchdog_init(&wd, dev->qdisc);
  // A minute ahead, so that the timer does not fire while the rows are being checked.
  u64 T = (u64)ktime_get() + 60000000000ull;
  qdisc_watchdog_schedule_ns(&wd, T);
  KT_EXPECT_TRUE(t, hrtimer_is_queued(&wd.timer));
  // The rows share one timer and depend on their order: the first three must leave it at T, the
  // fourth moves it to T + 1, and the fifth is judged against that T + 1, not against T.
  struct {
    u64 expires;
    u64 slack;
    u64 programmed;
  } rows[] = {
      {T - 1000, 1000, T},  // E + D = T
      {T, 0, T},            // E = T
      {T - 500, 2000, T},   // E < T < E + D
      {T + 1, 0, T + 1},    // later: reprogrammed
      {T - 10, 5, T - 10},  // T+1 outside [E, E+D]: reprogrammed
  };
  for (auto &r : rows) {
    qdisc_watchdog_schedule_range_ns(&wd, r.expires, r.slack);
    KT_EXPECT_EQ(t, wd.last_expires, r.programmed);
    KT_EXPECT_EQ(t, (u64)hrtimer_get_soft_expires(&wd.timer), r.programmed);
  }
  qdisc_watchdog_cancel(&wd);
  KT_EXPECT_FALSE(t, hrtimer_is_queued(&wd.timer));
  // A deactivated root leaves the timer alone.
  dev->qdisc->dev_queue->sleeping_qdisc->state |= 1ul << QDISC_STATE_DEACTIVATED;
  // The timer was cancelled above, so finding it still unqueued shows that this call did nothing.
  qdisc_watchdog_schedule_ns(&wd, T);
  KT_EXPECT_FALSE(t, hrtimer_is_queued(&wd.timer));
  dev->qdisc->dev_queue->sleeping_qdisc->state &= ~(1ul << QDISC_STATE_DEACTIVATED);
  unregister_netdev(dev);
}

// Inserts seven classes one by one and checks the table size after each, then that lookups survive
// the growth and that a removed class is gone.
void t_class_hash(struct ktest *t) {
  struct qdisc_class_hash h;
  KT_ASSERT_EQ(t, qdisc_class_hash_init(&h), 0);
  KT_EXPECT_EQ(t, h.hashsize, 4u);
  struct qdisc_class_common cls[7];
  // The table doubles once it is more than three quarters full: 3 of 4 stays, 4 of 4 grows to 8, 6
  // of 8 stays, 7 of 8 grows to 16. The size remains a power of two, so hashmask is size - 1.
  struct {
    unsigned int inserted;
    unsigned int size;
  } rows[] = {{1, 4}, {2, 4}, {3, 4}, {4, 8}, {5, 8}, {6, 8}, {7, 16}};
  unsigned int n = 0;
  for (auto &r : rows) {
    while (n < r.inserted) {
      cls[n].classid = 0x10001 + n * 0x111;
      qdisc_class_hash_insert(&h, &cls[n]);
      n++;
      // Growing is a separate step after the insert; without this call the sizes in rows would not
      // be reached.
      qdisc_class_hash_grow(nullptr, &h);
    }
    KT_EXPECT_EQ(t, h.hashsize, r.size);
    KT_EXPECT_EQ(t, h.hashmask, r.size - 1);
  }
  // By now the classes have been rehashed twice, at the fourth and seventh insert, and each id
  // must still lead to its own object.
  for (unsigned int i = 0; i < n; i++) KT_EXPECT_TRUE(t, qdisc_class_find(&h, cls[i].classid) == &cls[i]);
  qdisc_class_hash_remove(&h, &cls[2]);
  KT_EXPECT_TRUE(t, !qdisc_class_find(&h, cls[2].classid));
  KT_EXPECT_EQ(t, h.hashelems, 6u);
  qdisc_class_hash_destroy(&h);
}

// A qdisc below mq's class 1 drops on its own: the root's counters follow;
// a negative count adds no drops; a qdisc marked parentless stops the walk.
void t_reduce_backlog(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x15, .queues = 2, .open = true});
  KT_ASSERT_TRUE(t, dev);
  struct Qdisc *root = dev->qdisc;
  KT_ASSERT_TRUE(t, root->ops == &mq_qdisc_ops);
  struct Qdisc *child = qdisc_alloc(netdev_get_tx_queue(dev, 0), &pfifo_qdisc_ops, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(child));
  // Minor number 1 under the root's handle names mq's class for the first transmit queue. The walk
  // finds the parent through this id; the child is never grafted here.
  child->parent = root->handle | 1;
  child->handle = 0x50000;
  struct {
    int n;
    int len;
    bool noparent;
    u32 qlen;
    u32 backlog;
    u32 drops;
  } rows[] = {{2, 200, false, 8, 800, 2}, {-1, -100, false, 9, 900, 2}, {0, 0, false, 9, 900, 2},
              {3, 300, true, 9, 900, 2}};
  // Counters carry over from row to row: 10 - 2 = 8 packets and 1000 - 200 = 800 bytes with 2
  // drops, then -1 and -100 raise them to 9 and 900 with the drops still at 2.
  root->q.qlen = 10;
  root->qstats.backlog = 1000;
  root->qstats.drops = 0;
  child->q.qlen = 1;
  for (auto &r : rows) {
    // The flag is not cleared again, so a parentless row has to come last.
    if (r.noparent) child->flags |= TCQ_F_NOPARENT;
    qdisc_tree_reduce_backlog(child, r.n, r.len);
    KT_EXPECT_EQ(t, root->q.qlen, r.qlen);
    KT_EXPECT_EQ(t, root->qstats.backlog, r.backlog);
    KT_EXPECT_EQ(t, root->qstats.drops, r.drops);
  }
  // These counts were set by hand and no packets stand behind them, so they are zeroed before the
  // qdiscs are torn down.
  child->q.qlen = 0;
  root->q.qlen = 0;
  root->qstats.backlog = 0;
  rtnl_lock();
  qdisc_put(child);
  rtnl_unlock();
  unregister_netdev(dev);
}

// The device's hash holds qdiscs below the root only: not a root, not an
// ingress qdisc; a destroyed qdisc leaves it.
void t_qdisc_hash(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x15, .queues = 1, .open = true});
  KT_ASSERT_TRUE(t, dev);
  struct {
    u32 handle;
    u32 parent;
    unsigned int flags;
    bool found;
  } rows[] = {{0x70000, 0x10001, 0, true}, {0x71000, TC_H_ROOT, 0, false}, {0x72000, 0x10001, TCQ_F_INGRESS, false}};
  for (auto &r : rows) {
    struct Qdisc *q = qdisc_alloc(netdev_get_tx_queue(dev, 0), &pfifo_qdisc_ops, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(q));
    q->handle = r.handle;
    q->parent = r.parent;
    q->flags |= r.flags;
    rtnl_lock();
    qdisc_hash_add(q, false);
    KT_EXPECT_EQ(t, qdisc_find_by_handle(dev, r.handle) == q, r.found);
    // Drops the only reference, so q is gone afterwards and the next lookup goes by r.handle
    // instead.
    qdisc_put(q);
    KT_EXPECT_TRUE(t, !qdisc_find_by_handle(dev, r.handle));
    rtnl_unlock();
  }
  unregister_netdev(dev);
}

struct ktest_case cases[] = {
    KTEST_CASE(t_qdisc_hash),
    KTEST_CASE(t_size_table_lengths), KTEST_CASE(t_size_table_sharing_and_refusals), KTEST_CASE(t_rate_tables),
    KTEST_CASE(t_watchdog),           KTEST_CASE(t_class_hash),                      KTEST_CASE(t_reduce_backlog),
};

}  // namespace

KTEST_SUITE(qdisc_support, cases);
