// Bridge VLAN tunnel mapping: mapping VLANs of a tunnel port to tunnel ids
// and the refusals; untagged frames from the tunnel taking the VLAN of
// their tunnel id; frames leaving through the tunnel port untagged with
// the id in a metadata route, unless the VLAN is untagged or unmapped
// there; mappings going with their VLANs.
#include "br_fixture.h"
#include "net/dst_metadata.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"

namespace {

using br_test::rig;

constexpr u16 TEST_TYPE = 0x88b5;
const u8 HOST_A[ETH_ALEN] = {0x02, 0xaa, 0, 0, 0, 1};
const u8 HOST_B[ETH_ALEN] = {0x02, 0xbb, 0, 0, 0, 2};
constexpr u32 UNTAGGED = 0xffff;

__be64 id_be(u32 id) { return __builtin_bswap64((u64)id); }

bool mapped_to(struct br_port *p, u16 vid, u32 id) {
  struct vlan_entry *v = vlan_find(p->vlan_group, vid);
  if (!v) return false;
  if (!id) return v->tunnel_id == 0 && v->tunnel_dst == nullptr;
  __be64 key = id_be(id);
  struct vlan_entry *by_id = rhashtable_lookup_fast<struct vlan_entry>(&p->vlan_group->tunnel_table, &key);
  return v->tunnel_id == key && v->tunnel_dst && by_id == v &&
         v->tunnel_dst->u.tun_info.key.tun_id == key &&
         v->tunnel_dst->u.tun_info.mode == (IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_BRIDGE);
}

void t_mapping(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 1, false));
  struct br_port *p = br_test::rig_port(&r, 0);
  rtnl_lock();
  bool changed;
  static const u16 vids[] = {100, 101, 102};
  for (u16 vid : vids) KT_EXPECT_EQ(t, vlan_port_add(p, vid, 0, &changed), 0);
  struct map_case {
    bool add;
    u16 vid;
    u32 id;
    int result;
  };
  static const map_case rows[] = {
      {true, 100, 1000, 0},
      {true, 100, 1000, -EEXIST},  // the VLAN is mapped already
      {true, 100, 2000, -EEXIST},
      {true, 101, 1000, -EEXIST},  // the id belongs to VLAN 100
      {true, 200, 2000, -EINVAL},  // the port has no VLAN 200
      {true, 101, 0, -EINVAL},     // id 0 is no mapping
      {true, 101, 1001, 0},
      {false, 102, 0, 0},          // a VLAN without a mapping
      {false, 200, 0, -ENOENT},    // a VLAN the port lacks
      {false, 101, 0, 0},
      {true, 102, 1001, 0},        // the id is free again
  };
  for (const auto &row : rows) {
    int got = row.add ? vlan_tunnel_add(p, row.vid, row.id) : vlan_tunnel_delete(p, row.vid);
    KT_EXPECT_EQ(t, got, row.result);
  }
  KT_EXPECT_TRUE(t, mapped_to(p, 100, 1000));
  KT_EXPECT_TRUE(t, mapped_to(p, 101, 0));
  KT_EXPECT_TRUE(t, mapped_to(p, 102, 1001));
  KT_EXPECT_EQ(t, p->vlan_group->tunnel_table.count.counter, 2);
  // Removing the VLAN takes its mapping: the id can be mapped again.
  KT_EXPECT_EQ(t, vlan_port_delete(p, 100), 0);
  KT_EXPECT_EQ(t, vlan_tunnel_add(p, 101, 1000), 0);
  KT_EXPECT_TRUE(t, mapped_to(p, 101, 1000));
  // Flushing unmaps every VLAN and keeps the memberships.
  vlan_tunnel_flush(p);
  KT_EXPECT_TRUE(t, mapped_to(p, 101, 0));
  KT_EXPECT_TRUE(t, mapped_to(p, 102, 0));
  KT_EXPECT_EQ(t, p->vlan_group->tunnel_table.count.counter, 0);
  // A mapped VLAN goes with its port.
  KT_EXPECT_EQ(t, vlan_tunnel_add(p, 102, 7), 0);
  rtnl_unlock();
  br_test::rig_destroy(&r);
}

// A broadcast frame on port i: an 802.1Q tag unless tci is UNTAGGED, and
// tunnel metadata with tunnel id `id` when id is not 0.
void receive(struct rig *r, unsigned int i, const u8 *src, u32 tci, u32 id) {
  struct net_device *dev = r->port_dev[i];
  struct skbuff *skb = dev_test::tst_frame(dev, TEST_TYPE, ETH_HLEN + 4 + 46);
  if (!skb) return;
  u8 *d = skb->data;
  memset(d, 0, ETH_HLEN + 4 + 46);
  memset(d, 0xff, ETH_ALEN);
  memcpy(d + 6, src, ETH_ALEN);
  unsigned int o = 12;
  if (tci != UNTAGGED) {
    d[12] = 0x81;
    d[13] = 0x00;
    d[14] = (u8)(tci >> 8);
    d[15] = (u8)tci;
    o = 16;
  }
  d[o] = TEST_TYPE >> 8;
  d[o + 1] = TEST_TYPE & 0xff;
  skb->protocol = eth_type_trans(skb, dev);
  if (id) {
    struct metadata_dst *md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
    if (!md) {
      kfree_skb(skb);
      return;
    }
    md->u.tun_info.key.tun_id = id_be(id);
    md->u.tun_info.key.tun_flags = tunnel_flag(TUNNEL_KEY);
    skb_dst_set(skb, &md->dst);
  }
  local_bh_disable();
  netif_receive_skb(skb);
  local_bh_enable();
}

void t_ingress_egress(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt1", 2, true));
  struct br_port *tun = br_test::rig_port(&r, 0), *lan = br_test::rig_port(&r, 1);
  rtnl_lock();
  bool changed;
  // The tunnel port: 100 and 103 tagged, 102 untagged; 100 and 102 mapped.
  KT_EXPECT_EQ(t, vlan_port_add(tun, 100, 0, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_add(tun, 102, VLAN_INFO_UNTAGGED, &changed), 0);
  KT_EXPECT_EQ(t, vlan_port_add(tun, 103, 0, &changed), 0);
  static const u16 lan_vids[] = {100, 102, 103};
  for (u16 vid : lan_vids) KT_EXPECT_EQ(t, vlan_port_add(lan, vid, 0, &changed), 0);
  tun->flags |= BR_VLAN_TUNNEL;
  // Like a metadata tunnel device, the port keeps the routes of the frames it sends.
  r.port_dev[0]->priv_flags &= ~IFF_XMIT_DST_RELEASE;
  KT_EXPECT_EQ(t, vlan_tunnel_add(tun, 100, 1000), 0);
  KT_EXPECT_EQ(t, vlan_tunnel_add(tun, 102, 1002), 0);
  KT_EXPECT_EQ(t, vlan_set_filtering(r.br, 1), 0);
  for (unsigned int i = 0; i < 2; i++) br_port_state_set(br_test::rig_port(&r, i), BR_STATE_FORWARDING);
  rtnl_unlock();

  struct path_case {
    unsigned int in;     // receiving port
    u32 tci;             // tag received with, or UNTAGGED
    u32 id;              // tunnel id received with, 0 for none
    unsigned int out;    // the port expected to send it
    u32 out_tci;         // its tag there, or UNTAGGED
    u32 out_id;          // the tunnel id it leaves with, 0 for none
    u16 learned_vid;     // where the source is learned
  };
  static const path_case rows[] = {
      {0, UNTAGGED, 1000, 1, 100, 0, 100},   // the id's VLAN
      {0, UNTAGGED, 1002, 1, 102, 0, 102},
      {0, 103, 1000, 1, 103, 0, 103},        // tagged frames keep their tag
      {0, UNTAGGED, 0, 1, UNTAGGED, 0, 1},   // no metadata: the PVID
      {0, UNTAGGED, 4242, 1, UNTAGGED, 0, 1},  // an unmapped id: the PVID
      {1, 100, 0, 0, UNTAGGED, 1000, 100},   // tagged on the tunnel: the id instead
      {1, 102, 0, 0, UNTAGGED, 0, 102},      // untagged there: no tag, no id
      {1, 103, 0, 0, 103, 0, 103},           // unmapped: tagged as usual
  };
  for (const auto &row : rows) {
    rtnl_lock();
    br_fdb_flush_dynamic(r.br);
    rtnl_unlock();
    unsigned int before = br_test::rig_sent(&r, row.out);
    const u8 *src = row.in == 0 ? HOST_A : HOST_B;
    receive(&r, row.in, src, row.tci, row.id);
    KT_EXPECT_EQ(t, br_test::rig_sent(&r, row.out) - before, 1u);
    const struct dev_test::tst_priv *o = dev_test::tst(r.port_dev[row.out]);
    const u8 *h = o->last_head;
    if (row.out_tci == UNTAGGED) {
      KT_EXPECT_EQ(t, (h[12] << 8) | h[13], TEST_TYPE);
    } else {
      KT_EXPECT_EQ(t, (h[12] << 8) | h[13], 0x8100);
      KT_EXPECT_EQ(t, (u32)((h[14] << 8) | h[15]), row.out_tci);
    }
    if (row.out == 0) {
      KT_EXPECT_EQ(t, o->last_had_tunnel, row.out_id != 0);
      if (row.out_id) KT_EXPECT_EQ(t, o->last_tunnel_id, id_be(row.out_id));
    }
    struct br_fdb_entry *f = br_fdb_lookup(r.br, src, row.learned_vid);
    KT_EXPECT_TRUE(t, f != nullptr && f->dst == br_test::rig_port(&r, row.in));
  }

  // Once unmapped, VLAN 100 leaves the tunnel port tagged like any other.
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_tunnel_delete(tun, 100), 0);
  rtnl_unlock();
  unsigned int before = br_test::rig_sent(&r, 0);
  receive(&r, 1, HOST_B, 100, 0);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 0) - before, 1u);
  const struct dev_test::tst_priv *o = dev_test::tst(r.port_dev[0]);
  KT_EXPECT_EQ(t, (o->last_head[12] << 8) | o->last_head[13], 0x8100);
  KT_EXPECT_FALSE(t, o->last_had_tunnel);
  br_test::rig_destroy(&r);
}

// Mapping changes need the routing-netlink lock: without it each place
// warns once, naming br_vlan_tunnel.
void t_lock_warnings(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brtl", 1, false));
  struct br_port *p = br_test::rig_port(&r, 0);
  auto calls = [&]() {
    KT_EXPECT_EQ(t, vlan_tunnel_add(p, 999, 5), -EINVAL);
    KT_EXPECT_EQ(t, vlan_tunnel_delete(p, 999), -ENOENT);
    vlan_tunnel_flush(p);  // nothing is mapped
  };
  br_test::expect_lock_warnings(t, calls, "RTNL: assertion failed at net/bridge/br_vlan_tunnel (", 3u);
  br_test::rig_destroy(&r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_mapping),
    KTEST_CASE(t_ingress_egress),
    KTEST_CASE(t_lock_warnings),
};

} // namespace

KTEST_SUITE(br_vlan_tunnel, cases);
