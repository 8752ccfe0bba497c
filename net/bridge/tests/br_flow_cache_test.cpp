// The bridge's flow offload cache: which frames become flows, frames of a
// known flow sent straight to the output port, and the flows' end when an
// entry changes, the output port stops forwarding, the offload flag goes
// off, the size is 0, or the clean-up makes room in a full table; flows
// start on cache lines.
#include "br_fixture.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using br_test::rig;

const u8 HOST_A[ETH_ALEN] = {0x02, 0xaa, 0, 0, 0, 1};
const u8 HOST_B[ETH_ALEN] = {0x02, 0xbb, 0, 0, 0, 2};
const u8 MCAST[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
constexpr u16 TEST_TYPE = 0x88b5;

// A frame offered to port i's cache directly, as the receive handler does:
// whether the cache sent it.
bool offer(struct rig *r, unsigned int i, const u8 *dest, const u8 *src) {
  struct net_device *dev = r->port_dev[i];
  struct skbuff *skb = dev_test::tst_frame(dev, TEST_TYPE, ETH_HLEN + 46);
  if (!skb) return false;
  struct ethhdr *eh = (struct ethhdr *)skb->data;
  memcpy(eh->h_dest, dest, ETH_ALEN);
  memcpy(eh->h_source, src, ETH_ALEN);
  eh->h_proto = eth_proto(TEST_TYPE);
  skb->protocol = eth_type_trans(skb, dev);
  memset(br_cb(skb), 0, sizeof(struct br_input_cb));
  local_bh_disable();
  rcu_read_lock();
  bool sent = br_flow_cache_input(br_port_of(dev), skb);
  rcu_read_unlock();
  local_bh_enable();
  if (!sent) kfree_skb(skb);
  return sent;
}

void receive(struct rig *r, unsigned int i, const u8 *dest, const u8 *src) {
  br_test::rig_receive(r, i, dest, src, TEST_TYPE, 46);
}

// B learned behind port 1, then one known-unicast frame A -> B on port 0.
bool rig_with_flow(struct rig *r, const char *name) {
  if (!br_test::rig_make(r, name, 3, true)) return false;
  receive(r, 1, HOST_A, HOST_B);
  receive(r, 0, HOST_B, HOST_A);
  return true;
}

void t_recording_and_direct_send(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brfc0", 3, true));
  struct br_port *p0 = br_test::rig_port(&r, 0), *p1 = br_test::rig_port(&r, 1);
  KT_ASSERT_TRUE(t, p0->flow_cache_enabled && p1->flow_cache_enabled);
  // A is unknown: B -> A is flooded and makes no flow.
  receive(&r, 1, HOST_A, HOST_B);
  KT_EXPECT_EQ(t, p1->flow_count, 0u);
  // A -> B is known unicast: the first frame takes the full path and makes
  // a flow in the input port's table.
  unsigned int sent1 = br_test::rig_sent(&r, 1);
  receive(&r, 0, HOST_B, HOST_A);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 1), sent1 + 1);
  KT_EXPECT_EQ(t, p0->flow_count, 1u);
  KT_EXPECT_EQ(t, p1->flow_count, 0u);
  // The second is sent by the cache, straight to port 1.
  KT_EXPECT_TRUE(t, offer(&r, 0, HOST_B, HOST_A));
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 1), sent1 + 2);
  // The flow belongs to port 0: the same frame arriving elsewhere is not
  // sent, and a multicast frame never uses the cache.
  KT_EXPECT_FALSE(t, offer(&r, 2, HOST_B, HOST_A));
  KT_EXPECT_FALSE(t, offer(&r, 0, MCAST, HOST_A));
  // A repeated known frame does not make a second flow.
  receive(&r, 0, HOST_B, HOST_A);
  KT_EXPECT_EQ(t, p0->flow_count, 1u);
  br_test::rig_destroy(&r);
}

// The ways a flow ends, each on a fresh rig with one flow on port 0.
void move_b(struct rig *r) { receive(r, 2, HOST_A, HOST_B); }
void move_a(struct rig *r) { receive(r, 2, HOST_B, HOST_A); }
void offload_off_in(struct rig *r) {
  struct br_port *p = br_test::rig_port(r, 0);
  rtnl_lock();
  p->flags &= ~BR_PORT_OFFLOAD;
  br_port_flags_changed(p, BR_PORT_OFFLOAD);
  rtnl_unlock();
}
void forget_b(struct rig *r) {
  rtnl_lock();
  br_fdb_remove_by_port(r->br, br_test::rig_port(r, 1), 0, false);
  rtnl_unlock();
}

struct end_case {
  const char *name;
  void (*act)(struct rig *r);
};
const end_case END_CASES[] = {
    {"destination moves", move_b},
    {"source moves", move_a},
    {"offload off on the input port", offload_off_in},
    {"destination entry flushed", forget_b},
};

void t_flow_end(struct ktest *t) {
  for (const end_case &c : END_CASES) {
    struct rig r;
    KT_ASSERT_TRUE(t, rig_with_flow(&r, "brfc1"));
    struct br_port *p0 = br_test::rig_port(&r, 0);
    if (!KT_EXPECT_EQ(t, p0->flow_count, 1u)) KT_FAIL(t, "no flow before: %s", c.name);
    c.act(&r);
    if (!KT_EXPECT_EQ(t, p0->flow_count, 0u)) KT_FAIL(t, "flow kept: %s", c.name);
    if (!KT_EXPECT_FALSE(t, offer(&r, 0, HOST_B, HOST_A))) KT_FAIL(t, "still sent: %s", c.name);
    br_test::rig_destroy(&r);
  }
}

// An output port that stops forwarding takes no more offloaded frames,
// even from flows held by other ports.
void t_output_port_blocked(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, rig_with_flow(&r, "brfc2"));
  struct br_port *p1 = br_test::rig_port(&r, 1);
  KT_ASSERT_TRUE(t, offer(&r, 0, HOST_B, HOST_A));
  spin_lock_bh(&r.br->lock);
  br_port_state_set(p1, BR_STATE_BLOCKING);
  spin_unlock_bh(&r.br->lock);
  KT_EXPECT_FALSE(t, p1->flow_cache_enabled);
  unsigned int sent1 = br_test::rig_sent(&r, 1);
  KT_EXPECT_FALSE(t, offer(&r, 0, HOST_B, HOST_A));
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 1), sent1);
  br_test::rig_destroy(&r);
}

// A clean-up run that frees a flow and finds the table still too full
// queues itself again, after a flush of the queue has begun: the port's
// clean-up is waited for until it is neither queued nor running.
void settle_cleanup(struct br_port *p) {
  while (flush_work(&p->flow_gc_work)) {
  }
}

void t_size_and_cleanup(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brfc3", 2, true));
  struct br_port *p0 = br_test::rig_port(&r, 0);
  receive(&r, 1, HOST_A, HOST_B);
  // Size 0: nothing is recorded.
  KT_EXPECT_EQ(t, br_flow_cache_set_size(r.br, 0), 0);
  receive(&r, 0, HOST_B, HOST_A);
  KT_EXPECT_EQ(t, p0->flow_count, 0u);
  // Size 4 with one reserved: flows from four sources; the table never
  // passes the size, and the clean-up brings it back under the head room.
  KT_EXPECT_EQ(t, br_flow_cache_set_size(r.br, 4), 0);
  KT_EXPECT_EQ(t, br_flow_cache_set_reserved(r.br, 1), 0);
  for (u8 i = 1; i <= 6; i++) {
    const u8 src[ETH_ALEN] = {0x02, 0xcc, 0, 0, 0, i};
    receive(&r, 0, HOST_B, src);
    KT_EXPECT_LE(t, p0->flow_count, 4u);
  }
  settle_cleanup(p0);
  KT_EXPECT_EQ(t, p0->flow_count, 2u);
  // A larger reserve asks for more room at once.
  KT_EXPECT_EQ(t, br_flow_cache_set_reserved(r.br, 3), 0);
  settle_cleanup(p0);
  KT_EXPECT_EQ(t, p0->flow_count, 0u);
  br_test::rig_destroy(&r);
}

// Flows come from a cache-line aligned cache: each starts on a 64-byte line.
void t_flows_cache_line_aligned(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brfc9", 3, true));
  receive(&r, 1, HOST_A, HOST_B);
  u8 src[ETH_ALEN] = {0x02, 0xcc, 0, 0, 0, 0};
  for (u8 i = 1; i <= 6; i++) {
    src[5] = i;
    receive(&r, 0, HOST_B, src);
  }
  struct br_port *p0 = br_test::rig_port(&r, 0);
  KT_EXPECT_EQ(t, p0->flow_count, 6u);
  struct br_flow *flow;
  hlist_for_each_entry(flow, &p0->flow_list, port_link) KT_EXPECT_EQ(t, (unsigned long)flow % 64, 0ul);
  br_test::rig_destroy(&r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_recording_and_direct_send),
    KTEST_CASE(t_flow_end),
    KTEST_CASE(t_output_port_blocked),
    KTEST_CASE(t_size_and_cleanup),
    KTEST_CASE(t_flows_cache_line_aligned),
};

} // namespace

KTEST_SUITE(br_flow_cache, cases);
