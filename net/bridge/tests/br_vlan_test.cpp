// Bridge VLAN filtering: the groups of bridge and ports with their master
// entries, PVID and untagged flags and local entries; admission of
// untagged, priority-tagged and tagged frames and how they leave each port;
// learning per VLAN and the fdb requests with a VLAN id; the protocol and
// counter switches; the VLAN notices of joining ports, of a port request
// that makes a bridge entry, and of flushed groups.
#include "br_fixture.h"
#include "../br_netlink.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "net/rtnl_bridge.h"
#include "net/socket.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"

namespace {

using br_test::rig;

const u16 SOME_VIDS[] = {0, 1, 10};
const u16 ADM_VIDS[] = {1, 10, 20};

const u8 HOST_A[ETH_ALEN] = {0x02, 0xaa, 0, 0, 0, 1};
const u8 HOST_B[ETH_ALEN] = {0x02, 0xbb, 0, 0, 0, 2};
constexpr u16 TEST_TYPE = 0x88b5;

u16 pvid_of(struct vlan_member_set *vg) { return vg ? vg->pvid : 0xffff; }

// The cases count and look at their own frames only, as they leave each port: the bridge
// device's own reports (for the snoopers' groups, sent some ticks after it comes up) go out in
// VLAN 1 too, tagged where a port sends VLAN 1 tagged.
void taps_attach(struct br_test::tap *taps, struct rig *r, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) {
    br_test::tap_attach(&taps[i], r->port_dev[i]);
    taps[i].only_type = TEST_TYPE;
  }
}

void taps_detach(struct br_test::tap *taps, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) br_test::tap_detach(&taps[i]);
}

bool has_local(struct rig *r, const u8 *addr, u16 vid, struct br_port *owner) {
  struct br_fdb_entry *f = br_fdb_lookup(r->br, addr, vid);
  return f && (f->flags & BR_FDB_LOCAL) && f->dst == owner;
}

void t_groups(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brv0", 2, false));
  struct br_port *p = br_test::rig_port(&r, 0);
  struct vlan_member_set *bg = r.br->vlan_group, *pg = p->vlan_group;
  // The default VLAN: an untagged PVID bridge entry, and on every port.
  struct vlan_entry *m1 = vlan_find(bg, 1), *v1 = vlan_find(pg, 1);
  KT_ASSERT_TRUE(t, m1 && v1);
  KT_EXPECT_EQ(t, m1->flags, VLAN_INFO_MASTER | VLAN_INFO_BRENTRY | VLAN_INFO_UNTAGGED);
  KT_EXPECT_EQ(t, m1->refcount, 3u);  // the bridge and two ports
  KT_EXPECT_EQ(t, v1->master, m1);
  KT_EXPECT_EQ(t, pvid_of(bg), 1);
  KT_EXPECT_EQ(t, pvid_of(pg), 1);
  KT_EXPECT_TRUE(t, has_local(&r, p->dev->address, 1, p));
  // The bridge took port 0's address: that port owns the shared local entry.
  KT_EXPECT_TRUE(t, has_local(&r, r.br_dev->address, 1, p));

  rtnl_lock();
  bool changed;
  // A port VLAN makes a master entry that only holds it.
  KT_EXPECT_EQ(t, vlan_port_add(p, 10, 0, &changed), 0);
  KT_EXPECT_TRUE(t, changed);
  struct vlan_entry *m10 = vlan_find(bg, 10);
  KT_ASSERT_TRUE(t, m10 != nullptr);
  KT_EXPECT_FALSE(t, br_vlan_usable(m10));
  KT_EXPECT_EQ(t, m10->refcount, 1u);
  KT_EXPECT_EQ(t, bg->usable_count, 1);
  KT_EXPECT_TRUE(t, has_local(&r, p->dev->address, 10, p));
  KT_EXPECT_FALSE(t, has_local(&r, r.br_dev->address, 10, nullptr));
  // Bridge-only requests for a non-bridge master entry are refused.
  KT_EXPECT_EQ(t, vlan_bridge_add(r.br, 10, 0, &changed), -EINVAL);
  KT_EXPECT_EQ(t, vlan_bridge_delete(r.br, 10), -ENOENT);
  // The bridge joins: the holder becomes a bridge entry.
  KT_EXPECT_EQ(t, vlan_bridge_add(r.br, 10, VLAN_INFO_BRENTRY, &changed), 0);
  KT_EXPECT_TRUE(t, changed);
  KT_EXPECT_TRUE(t, br_vlan_usable(m10));
  KT_EXPECT_EQ(t, m10->refcount, 2u);
  KT_EXPECT_EQ(t, bg->usable_count, 2);
  // A new port VLAN with the master flag makes the bridge a member at once.
  struct br_port *q = br_test::rig_port(&r, 1);
  KT_EXPECT_EQ(t, vlan_port_add(q, 30, VLAN_INFO_MASTER, &changed), 0);
  struct vlan_entry *m30 = vlan_find(bg, 30);
  KT_ASSERT_TRUE(t, m30 != nullptr);
  KT_EXPECT_TRUE(t, br_vlan_is_brentry(m30));
  KT_EXPECT_EQ(t, m30->refcount, 2u);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, r.br_dev->address, 30) != nullptr);
  KT_EXPECT_TRUE(t, has_local(&r, q->dev->address, 30, q));

  // Flags on an existing entry: PVID moves, untagged follows the request.
  struct flag_case {
    u16 flags;
    bool changed;
    u16 pvid;
    u16 stored;
  };
  static const flag_case rows[] = {
      {VLAN_INFO_PVID, true, 10, 0},
      {VLAN_INFO_PVID, false, 10, 0},
      {VLAN_INFO_PVID | VLAN_INFO_UNTAGGED, true, 10, VLAN_INFO_UNTAGGED},
      {VLAN_INFO_UNTAGGED, true, 0, VLAN_INFO_UNTAGGED},
      {0, true, 0, 0},
  };
  struct vlan_entry *v10 = vlan_find(pg, 10);
  KT_ASSERT_TRUE(t, v10 != nullptr);
  for (const auto &row : rows) {
    KT_EXPECT_EQ(t, vlan_port_add(p, 10, row.flags, &changed), 0);
    KT_EXPECT_EQ(t, changed, row.changed);
    KT_EXPECT_EQ(t, pg->pvid, row.pvid);
    KT_EXPECT_EQ(t, v10->flags, row.stored);
  }
  // The list stays in id order.
  KT_EXPECT_EQ(t, vlan_port_add(p, 5, 0, &changed), 0);
  u16 order[4], n = 0;
  struct vlan_entry *v;
  list_for_each_entry(v, &pg->entries, list) if (n < 4) order[n++] = v->vid;
  KT_EXPECT_EQ(t, n, 3);
  KT_EXPECT_TRUE(t, order[0] == 1 && order[1] == 5 && order[2] == 10);
  KT_EXPECT_EQ(t, vlan_port_delete(p, 5), 0);
  KT_EXPECT_TRUE(t, vlan_find(bg, 5) == nullptr);

  // Deleting the bridge entry leaves a holding master while the port uses it.
  KT_EXPECT_EQ(t, vlan_bridge_delete(r.br, 10), 0);
  KT_EXPECT_TRUE(t, vlan_find(bg, 10) == m10);
  KT_EXPECT_FALSE(t, br_vlan_usable(m10));
  KT_EXPECT_FALSE(t, has_local(&r, r.br_dev->address, 10, nullptr));
  KT_EXPECT_EQ(t, vlan_port_delete(p, 10), 0);
  KT_EXPECT_TRUE(t, vlan_find(bg, 10) == nullptr);
  KT_EXPECT_FALSE(t, has_local(&r, p->dev->address, 10, p));
  KT_EXPECT_EQ(t, vlan_port_delete(p, 10), -ENOENT);
  // Ids outside 1..4094 are no VLANs.
  KT_EXPECT_EQ(t, vlan_port_add(p, 0, 0, &changed), -EINVAL);
  KT_EXPECT_EQ(t, vlan_port_add(p, 4095, 0, &changed), -EINVAL);

  // Switches.
  KT_EXPECT_EQ(t, vlan_set_protocol(r.br, 0x0800), -EPROTONOSUPPORT);
  KT_EXPECT_EQ(t, vlan_set_filtering(r.br, 1), 0);
  KT_EXPECT_EQ(t, vlan_set_protocol(r.br, 0x88A8), 0);
  KT_EXPECT_EQ(t, r.br->group_addr[5], 0x08);
  KT_EXPECT_EQ(t, r.br->group_fwd_mask_required, 0xB801 & ~(1u << 8));
  KT_EXPECT_EQ(t, vlan_set_protocol(r.br, 0x8100), 0);
  KT_EXPECT_EQ(t, r.br->group_addr[5], 0x00);
  KT_EXPECT_EQ(t, r.br->group_fwd_mask_required, 0);
  KT_EXPECT_EQ(t, vlan_set_stats_per_port(r.br, 1), -EBUSY);
  KT_EXPECT_EQ(t, vlan_set_stats(r.br, 2), -EINVAL);
  u16 pv = 0;
  struct bridge_vlan_info info = {};
  KT_EXPECT_EQ(t, br_vlan_get_pvid(q->dev, &pv), 0);
  KT_EXPECT_EQ(t, pv, 1);
  KT_EXPECT_EQ(t, br_vlan_get_pvid(p->dev, &pv), 0);
  KT_EXPECT_EQ(t, pv, 0);  // the flag rows took it away
  KT_EXPECT_EQ(t, br_vlan_get_info(q->dev, 1, &info), 0);
  KT_EXPECT_EQ(t, info.flags, VLAN_INFO_PVID | VLAN_INFO_UNTAGGED);
  KT_EXPECT_EQ(t, info.vid, 1);
  KT_EXPECT_EQ(t, br_vlan_get_info(q->dev, 7, &info), -ENOENT);
  KT_EXPECT_EQ(t, br_vlan_get_info(r.br_dev, 30, &info), 0);
  KT_EXPECT_EQ(t, info.flags, VLAN_INFO_MASTER | VLAN_INFO_BRENTRY);
  KT_EXPECT_EQ(t, info.vid, 30);
  rtnl_unlock();

  // A detached port gives its entries and master references back.
  rtnl_lock();
  KT_EXPECT_EQ(t, br_port_detach(r.br, r.port_dev[1]), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, m1->refcount, 2u);
  KT_EXPECT_EQ(t, m30->refcount, 1u);
  br_test::rig_destroy(&r);
}

// A frame on port i: tci 0xffff for untagged, else an 802.1Q tag.
void receive(struct rig *r, unsigned int i, const u8 *src, u32 tci) {
  struct net_device *dev = r->port_dev[i];
  struct skbuff *skb = dev_test::tst_frame(dev, TEST_TYPE, ETH_HLEN + 4 + 46);
  if (!skb) return;
  u8 *d = skb->data;
  memset(d + 6, 0, ETH_HLEN + 4 + 46 - 6);
  memset(d, 0xff, ETH_ALEN);
  memcpy(d + 6, src, ETH_ALEN);
  if (tci == 0xffff) {
    d[12] = TEST_TYPE >> 8;
    d[13] = TEST_TYPE & 0xff;
  } else {
    d[12] = 0x81;
    d[13] = 0x00;
    d[14] = (u8)(tci >> 8);
    d[15] = (u8)tci;
    d[16] = TEST_TYPE >> 8;
    d[17] = TEST_TYPE & 0xff;
  }
  skb->protocol = eth_type_trans(skb, dev);
  local_bh_disable();
  netif_receive_skb(skb);
  local_bh_enable();
}

void t_admission_and_tagging(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brv1", 3, true));
  struct br_port *in = br_test::rig_port(&r, 0), *out = br_test::rig_port(&r, 1), *none = br_test::rig_port(&r, 2);
  rtnl_lock();
  bool changed;
  // In: PVID 1 untagged, 10 tagged. Out: 1 tagged (PVID), 10 untagged. None: no PVID.
  KT_EXPECT_EQ(t, vlan_port_add(in, 10, 0, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_add(out, 1, VLAN_INFO_PVID, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_add(out, 10, VLAN_INFO_UNTAGGED, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_add(none, 10, 0, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_add(none, 1, 0, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_delete(none, 1), 0);
  KT_EXPECT_EQ(t, vlan_set_filtering(r.br, 1), 0);
  for (unsigned int i = 0; i < 3; i++) br_port_state_set(br_test::rig_port(&r, i), BR_STATE_FORWARDING);
  rtnl_unlock();
  struct br_test::tap taps[3];
  taps_attach(taps, &r, 3);

  struct adm_case {
    u32 tci_in;        // 0xffff untagged
    bool out_sent;     // leaves port 1
    u32 out_tag;       // its tag there (0xffff untagged)
    bool none_sent;    // leaves port 2 (member of 10 only, tagged)
    u16 learned_vid;   // where HOST_A is learned, 0 for nowhere
  };
  static const adm_case rows[] = {
      {0xffff, true, 0x0001, false, 1},     // untagged: PVID 1, tagged on the way out
      {0x000a, true, 0xffff, true, 10},     // tagged 10: admitted
      {0x0014, false, 0, false, 0},         // tagged 20: not a member
      {0xa000, true, 0xa001, false, 1},     // priority 5: PVID 1, priority kept
  };
  for (const auto &row : rows) {
    unsigned int out_before = taps[1].count, none_before = taps[2].count;
    rtnl_lock();
    br_fdb_flush_dynamic(r.br);
    rtnl_unlock();
    receive(&r, 0, HOST_A, row.tci_in);
    KT_EXPECT_EQ(t, taps[1].count - out_before, row.out_sent ? 1u : 0u);
    KT_EXPECT_EQ(t, taps[2].count - none_before, row.none_sent ? 1u : 0u);
    if (row.out_sent) {
      const u8 *h = taps[1].frame;
      if (row.out_tag == 0xffff) {
        KT_EXPECT_EQ(t, (h[12] << 8) | h[13], TEST_TYPE);
      } else {
        KT_EXPECT_EQ(t, (h[12] << 8) | h[13], 0x8100);
        KT_EXPECT_EQ(t, (u32)((h[14] << 8) | h[15]), row.out_tag);
      }
    }
    for (u16 vid : ADM_VIDS) {
      struct br_fdb_entry *f = br_fdb_lookup(r.br, HOST_A, vid);
      KT_EXPECT_EQ(t, f != nullptr && f->dst == in, vid == row.learned_vid);
    }
  }
  // Untagged frames on a port without PVID go nowhere.
  unsigned int before = taps[0].count + taps[1].count;
  receive(&r, 2, HOST_B, 0xffff);
  receive(&r, 2, HOST_B, 0x6000);
  KT_EXPECT_EQ(t, taps[0].count + taps[1].count, before);
  taps_detach(taps, 3);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_B, 0) == nullptr && br_fdb_lookup(r.br, HOST_B, 1) == nullptr);

  // Filtering off: everything is VLAN 0 again.
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_set_filtering(r.br, 0), 0);
  rtnl_unlock();
  receive(&r, 2, HOST_B, 0xffff);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_B, 0) != nullptr);
  br_test::rig_destroy(&r);
}

// Per-VLAN port states, per-VLAN counters, and an 802.1ad bridge that keeps
// an 802.1Q tag as the inner one.
void t_states_counters_provider(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brv3", 2, true));
  struct br_port *in = br_test::rig_port(&r, 0), *out = br_test::rig_port(&r, 1);
  rtnl_lock();
  bool changed;
  KT_EXPECT_EQ(t, vlan_port_add(in, 10, 0, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_add(out, 10, 0, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_add(out, 1, VLAN_INFO_PVID, &changed), 0);
  KT_EXPECT_EQ(t, vlan_set_filtering(r.br, 1), 0);
  KT_EXPECT_EQ(t, vlan_set_stats(r.br, 1), 0);
  for (unsigned int i = 0; i < 2; i++) br_port_state_set(br_test::rig_port(&r, i), BR_STATE_FORWARDING);
  rtnl_unlock();
  struct vlan_entry *in10 = vlan_find(in->vlan_group, 10), *out10 = vlan_find(out->vlan_group, 10);
  KT_ASSERT_TRUE(t, in10 && out10);
  struct br_test::tap taps[2];
  taps_attach(taps, &r, 2);
  struct state_case {
    u8 in_state, out_state;
    bool learned, sent;
  };
  // Blocking drops on ingress; learning learns only; egress needs forwarding.
  static const state_case rows[] = {
      {BR_STATE_BLOCKING, BR_STATE_FORWARDING, false, false},
      {BR_STATE_LEARNING, BR_STATE_FORWARDING, true, false},
      {BR_STATE_FORWARDING, BR_STATE_LEARNING, true, false},
      {BR_STATE_FORWARDING, BR_STATE_FORWARDING, true, true},
  };
  for (const auto &row : rows) {
    rtnl_lock();
    br_fdb_flush_dynamic(r.br);
    rtnl_unlock();
    in10->state = row.in_state;
    out10->state = row.out_state;
    unsigned int before = taps[1].count;
    receive(&r, 0, HOST_A, 0x000a);
    KT_EXPECT_EQ(t, br_fdb_lookup(r.br, HOST_A, 10) != nullptr, row.learned);
    KT_EXPECT_EQ(t, taps[1].count - before, row.sent ? 1u : 0u);
  }
  // Both port entries share the master's counters: three frames admitted,
  // one sent.
  struct vlan_counters c;
  vlan_counters_read(in10, &c);
  KT_EXPECT_EQ(t, c.rx_packets, 3u);  // the blocked one was not counted
  KT_EXPECT_EQ(t, c.tx_packets, 1u);
  KT_EXPECT_EQ(t, c.rx_bytes, 3u * 46);  // the length behind the link header and tag

  // 802.1ad: the 802.1Q tag 10 stays inside, the frame goes in the PVID.
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_set_protocol(r.br, 0x88A8), 0);
  rtnl_unlock();
  unsigned int before = taps[1].count;
  receive(&r, 0, HOST_B, 0x000a);
  KT_EXPECT_EQ(t, taps[1].count - before, 1u);
  const u8 *h = taps[1].frame;
  KT_EXPECT_EQ(t, (h[12] << 8) | h[13], 0x88A8);
  KT_EXPECT_EQ(t, (h[14] << 8) | h[15], 0x0001);
  KT_EXPECT_EQ(t, (h[16] << 8) | h[17], 0x8100);
  KT_EXPECT_EQ(t, (h[18] << 8) | h[19], 0x000a);
  KT_EXPECT_EQ(t, taps[1].len, ETH_HLEN + 4 + 46 + 4u);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_B, 1) != nullptr);
  taps_detach(taps, 2);
  br_test::rig_destroy(&r);
}

void t_fdb_requests(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brv2", 1, false));
  struct br_port *p = br_test::rig_port(&r, 0);
  rtnl_lock();
  bool changed;
  KT_EXPECT_EQ(t, vlan_port_add(p, 10, 0, &changed), 0);
  struct fdb_msg ndm = {};
  ndm.state = NUD_NOARP;
  struct nlattr *tb[16] = {};
  u16 fl = NLM_F_CREATE;
  struct req_case {
    u16 vid;
    int err;
  };
  // A configured VLAN and one that is not; the bridge holds 10 only for the port.
  static const req_case rows[] = {{10, 0}, {20, -EINVAL}};
  for (const auto &row : rows) {
    KT_EXPECT_EQ(t, br_fdb_user_add(&ndm, tb, p->dev, HOST_A, row.vid, fl, nullptr), row.err);
    KT_EXPECT_EQ(t, br_fdb_lookup(r.br, HOST_A, row.vid) != nullptr, row.err == 0);
  }
  KT_EXPECT_EQ(t, br_fdb_user_add(&ndm, tb, r.br_dev, HOST_B, 10, fl, nullptr), -EINVAL);
  // Without a VLAN: VLAN 0 and every VLAN of the port.
  KT_EXPECT_EQ(t, br_fdb_user_add(&ndm, tb, p->dev, HOST_B, 0, fl, nullptr), 0);
  for (u16 vid : SOME_VIDS) KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_B, vid) != nullptr);
  KT_EXPECT_EQ(t, br_fdb_user_del(&ndm, tb, p->dev, HOST_B, 20), -EINVAL);
  KT_EXPECT_EQ(t, br_fdb_user_del(&ndm, tb, p->dev, HOST_B, 10), 0);
  KT_EXPECT_EQ(t, br_fdb_user_del(&ndm, tb, p->dev, HOST_B, 0), 0);
  for (u16 vid : SOME_VIDS) KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_B, vid) == nullptr);
  KT_EXPECT_EQ(t, br_fdb_user_del(&ndm, tb, p->dev, HOST_B, 0), -ENOENT);
  // Deleting the port VLAN takes its local and learned entries.
  const u8 HOST_C[ETH_ALEN] = {0x02, 0xcc, 0, 0, 0, 3};
  local_bh_disable();
  br_fdb_learn(r.br, p, HOST_C, 10, 0);
  local_bh_enable();
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_C, 10) != nullptr);
  KT_EXPECT_EQ(t, vlan_port_delete(p, 10), 0);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_C, 10) == nullptr);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, p->dev->address, 10) == nullptr);
  rtnl_unlock();
  br_test::rig_destroy(&r);
}

// A port joins with the default PVID and says so; a port request with the
// master flag that makes the bridge's entry announces that entry (once);
// a port leaving announces its VLANs gone, one notice per run of ids.
void t_notices(struct ktest *t) {
  struct socket *ls = br_test::vlan_listener(9301);
  KT_ASSERT_TRUE(t, ls != nullptr);
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brvn", 2, false));
  int bri = r.br_dev->ifindex, ai = r.port_dev[0]->ifindex, bi = r.port_dev[1]->ifindex;
  const br_test::notice joined[] = {{112, bri, 1, 1}, {112, ai, 1, 1}, {112, bi, 1, 1}};
  br_test::expect_notices(t, ls, joined, 3);

  struct br_port *a = br_test::rig_port(&r, 0), *b = br_test::rig_port(&r, 1);
  bool changed;
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_port_add(a, 30, VLAN_INFO_MASTER, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_add(b, 30, VLAN_INFO_MASTER, &changed), 0);
  // Without the master flag the bridge keeps a context entry only: no notice.
  KT_EXPECT_EQ(t, vlan_port_add(a, 40, 0, &changed), 0);
  static const u16 more[] = {10, 11, 12, 20, 41, 42};
  for (u16 vid : more) KT_EXPECT_EQ(t, vlan_port_add(a, vid, 0, &changed), 0);
  rtnl_unlock();
  const br_test::notice master[] = {{112, bri, 30, 30}};
  br_test::expect_notices(t, ls, master, 1);

  rtnl_lock();
  KT_EXPECT_EQ(t, br_port_detach(r.br, r.port_dev[0]), 0);
  rtnl_unlock();
  // Port a had 1, 10-12, 20, 30, 40-42.
  const br_test::notice flushed[] = {
      {113, ai, 1, 1}, {113, ai, 10, 12}, {113, ai, 20, 20}, {113, ai, 30, 30}, {113, ai, 40, 42}};
  br_test::expect_notices(t, ls, flushed, 5);
  sock_release(ls);
  br_test::rig_destroy(&r);
}

// Per-port VLAN counters: switched on while no port has a VLAN, they give
// the port entries made afterwards counters of their own, apart from the
// master's and from each other.
void t_per_port_counters(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brv5", 2, true));
  struct br_port *in = br_test::rig_port(&r, 0), *out = br_test::rig_port(&r, 1);
  rtnl_lock();
  bool changed;
  KT_EXPECT_EQ(t, vlan_port_delete(in, 1), 0);
  KT_EXPECT_EQ(t, vlan_port_delete(out, 1), 0);
  KT_EXPECT_EQ(t, vlan_set_stats_per_port(r.br, 2), -EINVAL);
  KT_EXPECT_EQ(t, vlan_set_stats_per_port(r.br, 1), 0);
  KT_EXPECT_EQ(t, vlan_port_add(in, 10, 0, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_add(out, 10, 0, &changed), 0);
  KT_EXPECT_EQ(t, vlan_set_stats_per_port(r.br, 0), -EBUSY);
  KT_EXPECT_EQ(t, vlan_set_filtering(r.br, 1), 0);
  KT_EXPECT_EQ(t, vlan_set_stats(r.br, 1), 0);
  for (unsigned int i = 0; i < 2; i++) br_port_state_set(br_test::rig_port(&r, i), BR_STATE_FORWARDING);
  rtnl_unlock();
  struct vlan_entry *in10 = vlan_find(in->vlan_group, 10), *out10 = vlan_find(out->vlan_group, 10);
  struct vlan_entry *m10 = vlan_find(r.br->vlan_group, 10);
  KT_ASSERT_TRUE(t, in10 && out10 && m10);
  KT_EXPECT_EQ(t, in10->priv_flags, BR_VLFLAG_PER_PORT_STATS);
  KT_EXPECT_EQ(t, out10->priv_flags, BR_VLFLAG_PER_PORT_STATS);
  KT_EXPECT_TRUE(t, in10->counters != m10->counters && out10->counters != m10->counters &&
                        in10->counters != out10->counters);
  struct br_test::tap taps[2];
  taps_attach(taps, &r, 2);
  receive(&r, 0, HOST_A, 0x000a);
  receive(&r, 0, HOST_A, 0x000a);
  KT_EXPECT_EQ(t, taps[1].count, 2u);
  taps_detach(taps, 2);
  struct count_case {
    struct vlan_entry *v;
    u64 rx, tx;
  };
  const count_case rows[] = {{in10, 2, 0}, {out10, 0, 2}, {m10, 0, 0}};
  for (const auto &row : rows) {
    struct vlan_counters c;
    vlan_counters_read(row.v, &c);
    KT_EXPECT_EQ(t, c.rx_packets, row.rx);
    KT_EXPECT_EQ(t, c.tx_packets, row.tx);
    KT_EXPECT_EQ(t, c.rx_bytes, row.rx * 46);
  }
  // Entries with counters of their own go with their port.
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_port_delete(in, 10), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, m10->refcount, 1u);
  br_test::rig_destroy(&r);
}

// The management operations need the routing-netlink lock: with it they
// stay quiet, without it each place warns once, naming br_vlan.
void t_lock_warnings(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brvl", 1, false));
  struct br_port *p = br_test::rig_port(&r, 0);
  u16 pv = 0;
  struct bridge_vlan_info info = {};
  // Each call leaves the bridge as it was: same values, refusals, absent VLANs.
  auto calls = [&]() {
    KT_EXPECT_EQ(t, vlan_set_stats(r.br, 0), 0);
    KT_EXPECT_EQ(t, vlan_set_stats_per_port(r.br, 0), -EBUSY);  // the port has VLAN 1
    KT_EXPECT_EQ(t, vlan_set_filtering(r.br, 0), 0);
    KT_EXPECT_EQ(t, vlan_set_protocol(r.br, 0x0800), -EPROTONOSUPPORT);
    KT_EXPECT_EQ(t, vlan_port_delete(p, 999), -ENOENT);
    KT_EXPECT_EQ(t, vlan_bridge_delete(r.br, 999), -ENOENT);
    KT_EXPECT_EQ(t, br_vlan_get_pvid(p->dev, &pv), 0);
    KT_EXPECT_EQ(t, br_vlan_get_info(p->dev, 999, &info), -ENOENT);
  };
  br_test::expect_lock_warnings(t, calls, "RTNL: assertion failed at net/bridge/br_vlan (", 8u);
  br_test::rig_destroy(&r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_groups),
    KTEST_CASE(t_admission_and_tagging),
    KTEST_CASE(t_states_counters_provider),
    KTEST_CASE(t_fdb_requests),
    KTEST_CASE(t_notices),
    KTEST_CASE(t_per_port_counters),
    KTEST_CASE(t_lock_warnings),
};

} // namespace

KTEST_SUITE(br_vlan, cases);
