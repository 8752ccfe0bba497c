// IPv4 multicast forwarding between two test devices: vif slots, the
// cache thresholds and wrong-vif counting of received packets, the
// unresolved queue with its upcalls and expiry, the route attributes of an
// entry, the (*,*) fall-back of the lookups, the daemon socket options, a
// policy rule choosing another table, the owner of a forwarded copy's
// output route, and family-128 route requests.
#include "ipv4_fixture.h"
#include "net/mroute.h"
#include "net/netfilter.h"
#include "net/netlink.h"
#include "net/socket.h"
#include "nolvo/bottom_half.h"
#include "nolvo/cred.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/user_namespace.h"
#include "../../core/tests/rule_request.h"

namespace {

using ipv4_test::ip;

constexpr __be32 GROUP = ip(239, 1, 1, 1), SOURCE = ip(10, 1, 1, 5);

struct sent_log {
  int ifindex[8];
  u8 ttl[8];
  unsigned int mtu[8];  // of the route the packet left by
  int count;
} sent;

unsigned int record_sent(void *, struct skbuff *skb, const struct nf_hook_state *state) {
  if (sent.count < 8) {
    sent.ifindex[sent.count] = state->out ? state->out->ifindex : 0;
    sent.ttl[sent.count] = ip_hdr(skb)->ttl;
    sent.mtu[sent.count] = skb_dst(skb) ? ipv4_route_mtu(skb_dst(skb)) : 0;
    sent.count++;
  }
  return NF_ACCEPT;
}

// Two devices a (10.1.1.1/24) and b (10.2.2.1/24) as vifs 0 and 1 of table 253, with multicast forwarding on.
struct rig {
  struct net_device *a, *b;
  struct mr_table *mrt;
  struct nf_hook_ops ops;
  int saved_all;
};

bool rig_up(rig &r, bool with_vifs = true) {
  r.a = ipv4_test::device_with_address(ip(10, 1, 1, 1), 24);
  r.b = ipv4_test::device_with_address(ip(10, 2, 2, 1), 24);
  r.mrt = ipmr_get_table(&init_net, RT_TABLE_MR_DEFAULT);
  if (!r.a || !r.b || !r.mrt) return false;
  struct ipv4_device_settings *all = &inet_net_defaults(&init_net)->devconf_all;
  r.saved_all = all->data[DEVCONF_MC_FORWARDING - 1];
  all->data[DEVCONF_MC_FORWARDING - 1] = 1;
  if (with_vifs) {
    struct vifctl v0 = {0, VIFF_USE_IFINDEX, 1, 0, {}, 0}, v1 = {1, VIFF_USE_IFINDEX, 1, 0, {}, 0};
    v0.vifc_lcl_ifindex = r.a->ifindex;
    v1.vifc_lcl_ifindex = r.b->ifindex;
    rtnl_lock();
    int e0 = ipmr_vif_add(&init_net, r.mrt, &v0, false), e1 = ipmr_vif_add(&init_net, r.mrt, &v1, false);
    rtnl_unlock();
    if (e0 || e1) return false;
  }
  r.ops = {};
  r.ops.hook = record_sent;
  r.ops.pf = NFPROTO_IPV4;
  r.ops.hooknum = NF_INET_POST_ROUTING;
  sent.count = 0;
  return nf_register_net_hooks(&init_net, &r.ops, 1) == 0;
}

void rig_down(rig &r) {
  nf_unregister_net_hooks(&init_net, &r.ops, 1);
  if (r.mrt) {
    rtnl_lock();
    ipmr_flush(r.mrt, MRT_FLUSH_MFC | MRT_FLUSH_MFC_STATIC | MRT_FLUSH_VIFS | MRT_FLUSH_VIFS_STATIC);
    rtnl_unlock();
    inet_net_defaults(&init_net)->devconf_all.data[DEVCONF_MC_FORWARDING - 1] = r.saved_all;
  }
  if (r.a) dev_test::tst_destroy(r.a);
  if (r.b) dev_test::tst_destroy(r.b);
  dev_test::tst_drain();
}

void receive(struct net_device *dev, __be32 src, __be32 dst, u8 ttl) {
  ipv4_test::packet_shape p = {src, dst, 17, 16};
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
  if (!skb) return;
  ip_hdr(skb)->ttl = ttl;
  ip_send_check(ip_hdr(skb));
  local_bh_disable();
  ipv4_receive_entry(skb, dev, nullptr, dev);
  local_bh_enable();
  dev_test::tst_drain();
}

int add_entry(rig &r, __be32 origin, __be32 group, u16 parent, const u8 (&ttls)[MAXVIFS], int match = -1) {
  struct mfcctl m = {};
  m.mfcc_origin = origin;
  m.mfcc_mcastgrp = group;
  m.mfcc_parent = parent;
  memcpy(m.mfcc_ttls, ttls, MAXVIFS);
  rtnl_lock();
  int err = ipmr_cache_add(&init_net, r.mrt, &m, false, match);
  rtnl_unlock();
  return err;
}

// Slots: a taken one is refused, a free one cannot be deleted, the register
// vif is made once, and the iterator skips free slots.
void t_vif_slots(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r, false));
  struct vifctl v = {0, VIFF_USE_IFINDEX, 1, 0, {}, 0};
  v.vifc_lcl_ifindex = r.a->ifindex;
  rtnl_lock();
  KT_EXPECT_EQ(t, ipmr_vif_add(&init_net, r.mrt, &v, false), 0);
  KT_EXPECT_EQ(t, ipmr_vif_add(&init_net, r.mrt, &v, false), -EADDRINUSE);
  v.vifc_vifi = 5;
  v.vifc_lcl_ifindex = r.b->ifindex;
  KT_EXPECT_EQ(t, ipmr_vif_add(&init_net, r.mrt, &v, false), 0);
  KT_EXPECT_EQ(t, r.mrt->vif_limit, 6);
  KT_EXPECT_EQ(t, r.mrt->vifs[5].vif_flags, VIFF_USE_IFINDEX | VIFF_STATIC);
  KT_EXPECT_EQ(t, ipv4_setting(&__in_dev_get_rtnl(r.b)->cnf, DEVCONF_MC_FORWARDING), 1);
  struct mr_vif_iter it = {};
  it.mrt = r.mrt;
  KT_EXPECT_TRUE(t, mr_vif_seq_idx(&init_net, &it, 1) == &r.mrt->vifs[5]);
  KT_EXPECT_TRUE(t, mr_vif_seq_idx(&init_net, &it, 2) == nullptr);
  const struct {
    u16 slot;
    u8 kind;
    int ifindex;
    int want;
  } refused[] = {
      {32, VIFF_USE_IFINDEX, r.a->ifindex, -ENFILE},
      {3, VIFF_USE_IFINDEX, 999999, -EADDRNOTAVAIL},
      {3, VIFF_TUNNEL, 0, -ENOBUFS},  // no "tunl0" device
      {3, VIFF_USE_IFINDEX | VIFF_REGISTER, r.a->ifindex, -EINVAL},
  };
  for (const auto &c : refused) {
    struct vifctl w = {c.slot, c.kind, 1, 0, {}, 0};
    w.vifc_lcl_ifindex = c.ifindex;
    KT_EXPECT_EQ(t, ipmr_vif_add(&init_net, r.mrt, &w, false), c.want);
  }
  struct vifctl reg = {2, VIFF_REGISTER, 1, 0, {}, 0};
  KT_EXPECT_EQ(t, ipmr_vif_add(&init_net, r.mrt, &reg, true), 0);
  KT_EXPECT_EQ(t, r.mrt->register_vif, 2);
  KT_EXPECT_STREQ(t, r.mrt->vifs[2].device ? r.mrt->vifs[2].device->name : "", "pimreg");
  // The register device has link index 0 (iproute2 shows "pimreg@NONE"), which is the vif's output link.
  if (r.mrt->vifs[2].device) KT_EXPECT_EQ(t, dev_get_iflink(r.mrt->vifs[2].device), 0);
  KT_EXPECT_EQ(t, r.mrt->vifs[2].out_link, 0);
  reg.vifc_vifi = 3;
  KT_EXPECT_EQ(t, ipmr_vif_add(&init_net, r.mrt, &reg, true), -EADDRINUSE);
  KT_EXPECT_EQ(t, ipmr_vif_delete(r.mrt, 4, false, nullptr), -EADDRNOTAVAIL);
  KT_EXPECT_EQ(t, ipmr_vif_delete(r.mrt, 6, false, nullptr), -EADDRNOTAVAIL);
  KT_EXPECT_EQ(t, ipmr_vif_delete(r.mrt, 5, false, nullptr), 0);
  KT_EXPECT_EQ(t, r.mrt->vif_limit, 3);
  KT_EXPECT_EQ(t, ipmr_vif_delete(r.mrt, 2, false, nullptr), 0);
  KT_EXPECT_EQ(t, r.mrt->register_vif, -1);
  KT_EXPECT_EQ(t, r.mrt->vif_limit, 1);
  rtnl_unlock();
  rig_down(r);
}

// A packet goes out on a vif only when its TTL is above the vif's
// threshold, with its TTL one less; a packet on the wrong vif is counted and
// not forwarded.
void t_forward_by_threshold(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  u8 ttls[MAXVIFS] = {};
  ttls[1] = 3;
  KT_ASSERT_EQ(t, add_entry(r, SOURCE, GROUP, 0, ttls), 0);
  struct mfc_entry *c = ipmr_cache_find(r.mrt, SOURCE, GROUP);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.first_vif, 1);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.end_vif, 2);
  const struct {
    u8 ttl;
    int sent;
  } cases[] = {{1, 0}, {3, 0}, {4, 1}, {64, 1}};
  unsigned long pkts = 0;
  for (const auto &k : cases) {
    sent.count = 0;
    receive(r.a, SOURCE, GROUP, k.ttl);
    pkts++;
    KT_EXPECT_EQ(t, sent.count, k.sent);
    if (k.sent && sent.count) {
      KT_EXPECT_EQ(t, sent.ifindex[0], r.b->ifindex);
      KT_EXPECT_EQ(t, sent.ttl[0], (u8)(k.ttl - 1));
    }
  }
  KT_EXPECT_EQ(t, c->common.mfc_un.res.fwd_pkts, pkts);
  KT_EXPECT_EQ(t, r.mrt->vifs[0].in_pkts, pkts);
  KT_EXPECT_EQ(t, r.mrt->vifs[1].out_pkts, 2ul);
  // The same flow arriving on b is on the wrong vif.
  sent.count = 0;
  receive(r.b, SOURCE, GROUP, 64);
  KT_EXPECT_EQ(t, sent.count, 0);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.wrong_vif_count, 1ul);
  rig_down(r);
}

// The first packet of an unknown flow makes one unresolved entry and one
// upcall; four packets wait, later ones are dropped; the entry the daemon
// adds sends what waited; an entry nobody resolves expires.
void t_unresolved_queue(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 2, SOCK_RAW, 2, &sock), 0);
  int one = 1;
  struct sockopt_value val = {};
  val.kernel = &one;
  val.is_kernel = true;
  KT_ASSERT_EQ(t, ipmr_daemon_setsockopt(sock->sk, MRT_INIT, val, 4), 0);
  for (int i = 0; i < 6; i++) receive(r.a, SOURCE, GROUP, 8);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 1);
  KT_EXPECT_EQ(t, skb_queue_len(&sock->sk->receive_queue), 1u);
  struct skbuff *msg = skb_peek(&sock->sk->receive_queue);
  if (msg) {
    auto *im = (const struct igmpmsg *)msg->data;
    KT_EXPECT_EQ(t, im->im_msgtype, IGMPMSG_NOCACHE);
    KT_EXPECT_EQ(t, im->im_vif, 0);
    KT_EXPECT_EQ(t, im->im_src, SOURCE);
    KT_EXPECT_EQ(t, im->im_dst, GROUP);
    KT_EXPECT_EQ(t, msg->len, 28u);
  }
  struct mr_mfc *u = list_empty(&r.mrt->unresolved_queue)
                         ? nullptr
                         : list_first_entry(&r.mrt->unresolved_queue, struct mr_mfc, list);
  KT_ASSERT_TRUE(t, u != nullptr);
  KT_EXPECT_EQ(t, skb_queue_len(&u->mfc_un.unres.pending), 4u);
  KT_EXPECT_EQ(t, u->in_vif, (u16)0xffff);
  // Route attributes of an unresolved entry: only the flag.
  struct route_msg_header rtm = {};
  struct skbuff *nl = nlmsg_new(256, GFP_KERNEL);
  KT_ASSERT_TRUE(t, nl != nullptr);
  KT_EXPECT_EQ(t, mr_fill_mroute(r.mrt, nl, u, &rtm), -ENOENT);
  KT_EXPECT_EQ(t, rtm.flags, RTM_F_MR_UNRESOLVED);
  KT_EXPECT_EQ(t, nl->len, 0u);
  kfree_skb(nl);
  // Resolution sends the four waiting packets on b.
  sent.count = 0;
  u8 ttls[MAXVIFS] = {};
  ttls[1] = 1;
  KT_EXPECT_EQ(t, add_entry(r, SOURCE, GROUP, 0, ttls), 0);
  KT_EXPECT_EQ(t, sent.count, 4);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 0);
  KT_EXPECT_TRUE(t, list_empty(&r.mrt->unresolved_queue));
  // Another flow waits and expires.
  receive(r.a, SOURCE, ip(239, 2, 2, 2), 8);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 1);
  KT_EXPECT_TRUE(t, timer_pending(&r.mrt->unresolved_timer));
  u = list_first_entry(&r.mrt->unresolved_queue, struct mr_mfc, list);
  u->mfc_un.unres.expiry = jiffies - 1;
  del_timer(&r.mrt->unresolved_timer);
  local_bh_disable();
  r.mrt->unresolved_timer.callback(&r.mrt->unresolved_timer);
  local_bh_enable();
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 0);
  KT_EXPECT_TRUE(t, list_empty(&r.mrt->unresolved_queue));
  // Closing the daemon socket removes its state; the static entry stays.
  sock_release(sock);
  KT_EXPECT_TRUE(t, r.mrt->daemon_sk == nullptr);
  KT_EXPECT_TRUE(t, ipmr_cache_find(r.mrt, SOURCE, GROUP) != nullptr);
  rig_down(r);
}

// With no daemon socket an upcall fails and makes no cache report.
void t_upcall_without_daemon(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  receive(r.a, SOURCE, GROUP, 8);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 0);
  KT_EXPECT_TRUE(t, list_empty(&r.mrt->unresolved_queue));
  rig_down(r);
}

// An entry whose thresholds are all 255 has an empty next-hop list; a
// group with no entry forwarding to a vif falls back to the (*,*) entry.
void t_lookups_and_attributes(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  u8 none[MAXVIFS];
  memset(none, 255, sizeof(none));
  KT_ASSERT_EQ(t, add_entry(r, 0, GROUP, 0, none), 0);
  u8 star[MAXVIFS] = {};
  star[1] = 1;
  KT_ASSERT_EQ(t, add_entry(r, 0, 0, 0, star), 0);
  struct mfc_entry *g = ipmr_cache_find(r.mrt, 0, GROUP);
  struct mfc_entry *any = ipmr_cache_find(r.mrt, 0, 0);
  KT_ASSERT_TRUE(t, g && any);
  struct skbuff *nl = nlmsg_new(512, GFP_KERNEL);
  KT_ASSERT_TRUE(t, nl != nullptr);
  struct route_msg_header rtm = {};
  KT_EXPECT_EQ(t, mr_fill_mroute(r.mrt, nl, &g->common, &rtm), 1);
  KT_EXPECT_EQ(t, rtm.type, 5);
  // Attribute 3 (input interface) comes first, then the multipath nest with no records.
  auto *a = (const struct nlattr *)nl->data;
  KT_EXPECT_EQ(t, a->type, 3);
  a = (const struct nlattr *)((const u8 *)a + nla_align(a->len));
  KT_EXPECT_EQ(t, a->type & 0x3fff, 9);
  KT_EXPECT_EQ(t, a->len, 4);
  kfree_skb(nl);
  struct { __be32 group, origin; } key = {GROUP, 0};
  KT_EXPECT_TRUE(t, mr_mfc_find_any(r.mrt, 1, &key) == &any->common);
  KT_EXPECT_TRUE(t, mr_mfc_find_any(r.mrt, 2, &key) == nullptr);
  // Matching only a parent that is not the entry's finds nothing; -1 finds it.
  KT_EXPECT_TRUE(t, mr_mfc_find_parent(r.mrt, &key, 1) == nullptr);
  KT_EXPECT_TRUE(t, mr_mfc_find_parent(r.mrt, &key, 0) == &g->common);
  // A non-multicast group is refused; a parent above 31 too.
  u8 ttls[MAXVIFS] = {};
  KT_EXPECT_EQ(t, add_entry(r, SOURCE, ip(10, 9, 9, 9), 0, ttls), -EINVAL);
  KT_EXPECT_EQ(t, add_entry(r, SOURCE, GROUP, 32, ttls), -ENFILE);
  struct mfcctl m = {};
  m.mfcc_origin = SOURCE;
  m.mfcc_mcastgrp = GROUP;
  rtnl_lock();
  KT_EXPECT_EQ(t, ipmr_cache_delete(r.mrt, &m, -1), -ENOENT);
  rtnl_unlock();
  rig_down(r);
}

// A (*,G) entry whose incoming vif is in the (*,*) tree of the arriving
// vif forwards the packet itself: the lookup gives the (*,G) entry, not the
// (*,*) one, and the packet goes out on the (*,G) entry's vifs.
void t_star_g_on_shared_tree(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  u8 tree[MAXVIFS] = {};
  tree[0] = tree[1] = 1;
  KT_ASSERT_EQ(t, add_entry(r, 0, 0, 1, tree), 0);  // (*,*) rooted at b, a and b in its tree
  u8 to_a[MAXVIFS] = {};
  to_a[0] = 1;
  KT_ASSERT_EQ(t, add_entry(r, 0, GROUP, 0, to_a), 0);  // (*,G) arriving on a, forwarded to a
  struct mfc_entry *g = ipmr_cache_find(r.mrt, 0, GROUP);
  KT_ASSERT_TRUE(t, g != nullptr);
  struct { __be32 group, origin; } key = {GROUP, 0};
  rcu_read_lock();
  KT_EXPECT_TRUE(t, mr_mfc_find_any(r.mrt, 1, &key) == &g->common);
  rcu_read_unlock();
  sent.count = 0;
  receive(r.b, SOURCE, GROUP, 8);
  KT_EXPECT_EQ(t, sent.count, 1);
  if (sent.count) KT_EXPECT_EQ(t, sent.ifindex[0], r.a->ifindex);
  KT_EXPECT_EQ(t, g->common.mfc_un.res.fwd_pkts, 1ul);
  rig_down(r);
}

// The daemon options: only raw IGMP sockets, one daemon per table, PIM
// switching, and the table selection.
void t_daemon_options(struct ktest *t) {
  struct mr_table *mrt = ipmr_get_table(&init_net, RT_TABLE_MR_DEFAULT);
  KT_ASSERT_TRUE(t, mrt != nullptr);
  struct socket *udp = nullptr, *d1 = nullptr, *d2 = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 2, SOCK_DGRAM, 17, &udp), 0);
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 2, SOCK_RAW, 2, &d1), 0);
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 2, SOCK_RAW, 2, &d2), 0);
  int v = 1;
  struct sockopt_value val = {};
  val.kernel = &v;
  val.is_kernel = true;
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(udp->sk, MRT_INIT, val, 4), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d1->sk, MRT_INIT, val, 2), -EINVAL);
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d1->sk, MRT_INIT, val, 4), 0);
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d2->sk, MRT_INIT, val, 4), -EADDRINUSE);
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d1->sk, MRT_VERSION, val, 4), -ENOPROTOOPT);
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d1->sk, 213, val, 4), -ENOPROTOOPT);
  // PIM on with 4 turns all three flags on; 4 again while on changes nothing.
  v = 4;
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d1->sk, MRT_PIM, val, 4), 0);
  KT_EXPECT_TRUE(t, mrt->pim_on && mrt->assert_on && mrt->whole_wrong_vif_on);
  v = 1;
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d1->sk, MRT_PIM, val, 4), 0);
  KT_EXPECT_TRUE(t, mrt->whole_wrong_vif_on);
  v = 0;
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d1->sk, MRT_PIM, val, 4), 0);
  KT_EXPECT_FALSE(t, mrt->pim_on || mrt->assert_on || mrt->whole_wrong_vif_on);
  u32 id = 7;
  val.kernel = &id;
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d1->sk, MRT_TABLE, val, 4), -EBUSY);
  id = 1000000000;
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d2->sk, MRT_TABLE, val, 4), -EINVAL);
  id = 7;
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d2->sk, MRT_TABLE, val, 4), 0);
  KT_EXPECT_TRUE(t, ipmr_get_table(&init_net, 7) != nullptr);
  val.kernel = &v;
  v = 1;
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d2->sk, MRT_INIT, val, 4), 0);
  KT_EXPECT_TRUE(t, ipmr_get_table(&init_net, 7)->daemon_sk == d2->sk);
  // Stopping: only the daemon itself.
  KT_EXPECT_EQ(t, ipmr_daemon_setsockopt(d2->sk, MRT_DONE, val, 4), 0);
  KT_EXPECT_TRUE(t, ipmr_get_table(&init_net, 7)->daemon_sk == nullptr);
  sock_release(udp);
  sock_release(d2);
  sock_release(d1);
  KT_EXPECT_TRUE(t, mrt->daemon_sk == nullptr);
}

// A family-128 rule for packets arriving on b chooses table 7, whose entry
// forwards them to a; without the rule they use table 253.
void t_table_by_rule(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  rtnl_lock();
  struct mr_table *seven = ipmr_table_create(&init_net, 7);
  rtnl_unlock();
  KT_ASSERT_TRUE(t, !IS_ERR(seven));
  struct vifctl v0 = {0, VIFF_USE_IFINDEX, 1, 0, {}, 0}, v1 = {1, VIFF_USE_IFINDEX, 1, 0, {}, 0};
  v0.vifc_lcl_ifindex = r.b->ifindex;
  v1.vifc_lcl_ifindex = r.a->ifindex;
  struct mfcctl m = {};
  m.mfcc_origin = ip(10, 2, 2, 5);
  m.mfcc_mcastgrp = GROUP;
  m.mfcc_parent = 0;
  m.mfcc_ttls[1] = 1;
  rtnl_lock();
  KT_EXPECT_EQ(t, ipmr_vif_add(&init_net, seven, &v0, false), 0);
  KT_EXPECT_EQ(t, ipmr_vif_add(&init_net, seven, &v1, false), 0);
  KT_EXPECT_EQ(t, ipmr_cache_add(&init_net, seven, &m, false, -1), 0);
  rtnl_unlock();
  rule_req rule = {FR_ACT_TO_TBL, 100, 7, -1, r.b->name, 0, 0, 0, 0, -1};
  KT_ASSERT_EQ(t, rule_request(RTM_NEWRULE, RTNL_FAMILY_IPMR, rule), 0);
  sent.count = 0;
  receive(r.b, ip(10, 2, 2, 5), GROUP, 8);
  KT_EXPECT_EQ(t, sent.count, 1);
  KT_EXPECT_EQ(t, sent.ifindex[0], r.a->ifindex);
  struct mfc_entry *c = ipmr_cache_find(seven, ip(10, 2, 2, 5), GROUP);
  KT_EXPECT_TRUE(t, c && c->common.mfc_un.res.fwd_pkts == 1);
  KT_EXPECT_EQ(t, rule_request(RTM_DELRULE, RTNL_FAMILY_IPMR, rule), 0);
  sent.count = 0;
  receive(r.b, ip(10, 2, 2, 5), GROUP, 8);
  KT_EXPECT_EQ(t, sent.count, 0);
  KT_EXPECT_TRUE(t, c && c->common.mfc_un.res.fwd_pkts == 1);
  rtnl_lock();
  ipmr_flush(seven, MRT_FLUSH_MFC | MRT_FLUSH_MFC_STATIC | MRT_FLUSH_VIFS | MRT_FLUSH_VIFS_STATIC);
  rtnl_unlock();
  rig_down(r);
}

// The rules are walked with the packet's input device, mark, routing bits
// of its type of service and its addresses; the default-rule test knows
// the match-all rule on table 253 only.
bool rules_seen_default[4];
int rules_seen;
int note_rule(struct notifier_block *, unsigned long event, void *ptr) {
  if (event == FIB_EVENT_RULE_ADD && rules_seen < 4)
    rules_seen_default[rules_seen++] = ipmr_rule_default(((struct fib_rule_notifier_info *)ptr)->rule);
  return 0;
}
void t_rule_flow(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r, false));
  ipv4_test::packet_shape p = {SOURCE, GROUP, 17, 16};
  struct skbuff *skb = ipv4_test::ipv4_packet(r.a, p);
  KT_ASSERT_TRUE(t, skb);
  ip_hdr(skb)->tos = 0xff;
  skb->mark = 9;
  struct ipmr_rule_flow fl;
  memset(&fl, 0xee, sizeof(fl));
  ipmr_rule_flow_of(&init_net, skb, &fl);
  KT_EXPECT_EQ(t, fl.common.iif, r.a->ifindex);
  KT_EXPECT_EQ(t, fl.common.oif, 0);
  KT_EXPECT_EQ(t, fl.common.mark, 9u);
  KT_EXPECT_EQ(t, fl.tos, 0x1e);
  KT_EXPECT_EQ(t, fl.daddr, GROUP);
  KT_EXPECT_EQ(t, fl.saddr, SOURCE);
  kfree_skb(skb);

  rtnl_lock();
  struct mr_table *seven = ipmr_table_create(&init_net, 7);
  rtnl_unlock();
  KT_ASSERT_TRUE(t, !IS_ERR(seven));
  rule_req by_dev = {FR_ACT_TO_TBL, 100, 7, -1, r.b->name, 0, 0, 0, 0, -1};
  rule_req other_table = {FR_ACT_TO_TBL, 200, 7, -1, nullptr, 0, 0, 0, 0, -1};
  KT_ASSERT_EQ(t, rule_request(RTM_NEWRULE, RTNL_FAMILY_IPMR, by_dev), 0);
  KT_ASSERT_EQ(t, rule_request(RTM_NEWRULE, RTNL_FAMILY_IPMR, other_table), 0);
  struct notifier_block nb = {note_rule, nullptr, 0};
  rules_seen = 0;
  rtnl_lock();
  KT_EXPECT_EQ(t, fib_rules_dump(&init_net, &nb, RTNL_FAMILY_IPMR, nullptr), 0);
  rtnl_unlock();
  // In order of priority: the device rule, the table-7 rule, the default rule.
  KT_EXPECT_EQ(t, rules_seen, 3);
  KT_EXPECT_FALSE(t, rules_seen_default[0]);
  KT_EXPECT_FALSE(t, rules_seen_default[1]);
  KT_EXPECT_TRUE(t, rules_seen_default[2]);
  KT_EXPECT_EQ(t, rule_request(RTM_DELRULE, RTNL_FAMILY_IPMR, by_dev), 0);
  KT_EXPECT_EQ(t, rule_request(RTM_DELRULE, RTNL_FAMILY_IPMR, other_table), 0);
  rig_down(r);
}

// A packet on a device enslaved to a layer-3 master is looked up as one
// arriving on the master: a rule naming the master chooses table 7 for it.
void t_table_by_master(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  struct net_device *master = dev_test::tst_create();
  KT_ASSERT_TRUE(t, master != nullptr);
  master->priv_flags |= IFF_L3MDEV_MASTER;
  r.b->priv_flags |= IFF_L3MDEV_SLAVE;
  rtnl_lock();
  int linked = netdev_master_upper_dev_link(r.b, master, nullptr, nullptr, nullptr);
  struct mr_table *seven = ipmr_table_create(&init_net, 7);
  rtnl_unlock();
  KT_EXPECT_EQ(t, linked, 0);
  KT_EXPECT_TRUE(t, !IS_ERR(seven));
  struct vifctl v0 = {0, VIFF_USE_IFINDEX, 1, 0, {}, 0}, v1 = {1, VIFF_USE_IFINDEX, 1, 0, {}, 0};
  v0.vifc_lcl_ifindex = r.b->ifindex;
  v1.vifc_lcl_ifindex = r.a->ifindex;
  struct mfcctl m = {};
  m.mfcc_origin = ip(10, 2, 2, 5);
  m.mfcc_mcastgrp = GROUP;
  m.mfcc_parent = 0;
  m.mfcc_ttls[1] = 1;
  rtnl_lock();
  KT_EXPECT_EQ(t, ipmr_vif_add(&init_net, seven, &v0, false), 0);
  KT_EXPECT_EQ(t, ipmr_vif_add(&init_net, seven, &v1, false), 0);
  KT_EXPECT_EQ(t, ipmr_cache_add(&init_net, seven, &m, false, -1), 0);
  rtnl_unlock();
  rule_req rule = {FR_ACT_TO_TBL, 100, 7, -1, master->name, 0, 0, 0, 0, -1};
  KT_ASSERT_EQ(t, rule_request(RTM_NEWRULE, RTNL_FAMILY_IPMR, rule), 0);
  sent.count = 0;
  receive(r.b, ip(10, 2, 2, 5), GROUP, 8);
  KT_EXPECT_EQ(t, sent.count, 1);
  KT_EXPECT_EQ(t, sent.ifindex[0], r.a->ifindex);
  struct mfc_entry *c = ipmr_cache_find(seven, ip(10, 2, 2, 5), GROUP);
  KT_EXPECT_TRUE(t, c && c->common.mfc_un.res.fwd_pkts == 1);
  KT_EXPECT_EQ(t, rule_request(RTM_DELRULE, RTNL_FAMILY_IPMR, rule), 0);
  rtnl_lock();
  ipmr_flush(seven, MRT_FLUSH_MFC | MRT_FLUSH_MFC_STATIC | MRT_FLUSH_VIFS | MRT_FLUSH_VIFS_STATIC);
  netdev_upper_dev_unlink(r.b, master);
  rtnl_unlock();
  r.b->priv_flags &= ~IFF_L3MDEV_SLAVE;
  master->priv_flags &= ~IFF_L3MDEV_MASTER;
  dev_test::tst_destroy(master);
  rig_down(r);
}

// The output route of a forwarded copy is looked up as the namespace's root
// user's: in a namespace whose owner maps root to user 1000, a rule for
// user 1000 chooses table 100, whose route to the group over b has an MTU
// of 600; user 0's lookup finds no route and goes out on b as on-link.
int uid_rule_request(int type) {
  struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = 2;
  frh->action = FR_ACT_TO_TBL;
  const struct fib_rule_uid_range users = {1000, 1000};
  nla_put_u32(skb, FRA_PRIORITY, 100);
  nla_put_u32(skb, FRA_TABLE, 100);
  nla_put(skb, FRA_UID_RANGE, sizeof(users), &users);
  return rule_request_send(type, skb, nlh, nullptr);
}

int add_table_route(struct net_device *dev, u32 table, __be32 dst, u8 plen, u32 mtu) {
  struct metric {
    u16 len, type;
    u32 value;
  } mx[] = {{8, 2, mtu}};
  struct fib_route_config c = ipv4_test::main_route_config(RTN_UNICAST, RT_SCOPE_LINK);
  c.table = table;
  c.oif = dev->ifindex;
  c.mx = mx;
  c.mx_len = sizeof(mx);
  rtnl_lock();
  struct fib_table *tb = fib_new_table(&init_net, table);
  struct fib_info *fi = tb ? fib_info_build(&c, nullptr) : (struct fib_info *)ERR_PTR(-ENOMEM);
  int err = (int)PTR_ERR(fi);
  if (!IS_ERR(fi)) {
    struct fib_route_request req = {dst, plen, 0, RTN_UNICAST, NLM_F_CREATE_FLAG, fi};
    err = fib_table_add_route(tb, &req, nullptr);
  }
  rtnl_unlock();
  return err;
}

void t_vif_route_owner(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  u8 ttls[MAXVIFS] = {};
  ttls[1] = 1;
  KT_ASSERT_EQ(t, add_entry(r, SOURCE, GROUP, 0, ttls), 0);
  KT_ASSERT_EQ(t, add_table_route(r.b, 100, ip(239, 1, 1, 0), 24, 600), 0);
  KT_ASSERT_EQ(t, uid_rule_request(RTM_NEWRULE), 0);
  struct cred *child = prepare_creds();
  KT_ASSERT_TRUE(t, child);
  child->euid = 1000;
  KT_ASSERT_EQ(t, userns_create(child), 0);
  s64 pos = 0;
  KT_EXPECT_EQ(t, id_map_write(child->userns, ID_MAP_UID, current_cred(), "0 1000 1", 8, &pos), 8);
  const struct {
    struct user_namespace *owner;
    unsigned int mtu;
  } cases[] = {{&init_user_ns, r.b->mtu}, {child->userns, 600}};
  struct user_namespace *saved = init_net.user_ns;
  for (const auto &k : cases) {
    sent.count = 0;
    init_net.user_ns = k.owner;  // the initial namespace stands in for one of that owner
    receive(r.a, SOURCE, GROUP, 8);
    init_net.user_ns = saved;
    KT_EXPECT_EQ(t, sent.count, 1);
    if (sent.count) {
      KT_EXPECT_EQ(t, sent.ifindex[0], r.b->ifindex);
      KT_EXPECT_EQ(t, sent.mtu[0], k.mtu);
    }
  }
  KT_EXPECT_EQ(t, uid_rule_request(RTM_DELRULE), 0);
  abort_creds(child);
  rig_down(r);  // b's routes go with it
}

// ---- route requests of family 128 ------------------------------------------------------------------------

struct socket *nl_client() {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// A route add or delete with `hops` next-hop records (threshold 2 each): the acknowledged error.
int route_request(struct socket *s, u16 type, int iif, int hops) {
  static u8 buf[512] __aligned(4);
  memset(buf, 0, sizeof(buf));
  auto *nlh = (struct nlmsg_header *)buf;
  nlh->type = type;
  nlh->flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->seq = 9;
  auto *rtm = (struct route_msg_header *)nlmsg_data(nlh);
  rtm->family = RTNL_FAMILY_IPMR;
  rtm->dst_len = 32;
  rtm->src_len = 32;
  rtm->protocol = 4;
  rtm->type = 5;
  u32 len = nlmsg_total_size(sizeof(*rtm));
  auto put = [&](u16 atype, const void *data, int n) {
    auto *a = (struct nlattr *)(buf + len);
    a->type = atype;
    a->len = (u16)nla_attr_size(n);
    memcpy(a + 1, data, (size_t)n);
    len += (u32)nla_total_size(n);
  };
  __be32 group = GROUP, origin = SOURCE;
  put(1, &group, 4);
  put(2, &origin, 4);
  if (iif) put(3, &iif, 4);
  if (hops) {
    u8 nh[34 * 8] = {};
    for (int i = 0; i < hops; i++) {
      nh[i * 8] = 8;
      nh[i * 8 + 3] = 2;
    }
    put(9, nh, hops * 8);
  }
  nlh->len = len;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  struct sock_msg msg = {};
  msg.name = &a;
  msg.namelen = sizeof(a);
  struct kvec v = {buf, len};
  if (kernel_sendmsg(s, &msg, &v, 1, len) < 0) return -1000;
  static u8 in[1024] __aligned(4);
  struct sock_msg rmsg = {};
  struct kvec rv = {in, sizeof(in)};
  int n = kernel_recvmsg(s, &rmsg, &rv, 1, sizeof(in), MSG_DONTWAIT);
  auto *reply = (const struct nlmsg_header *)in;
  if (n < (int)NLMSG_HDRLEN + 4 || reply->type != NLMSG_ERROR) return -1001;
  return *(const int *)nlmsg_data(reply);
}

// What the socket has to read now (a negative error when nothing is there).
int read_reply(struct socket *s, u8 *in, size_t size) {
  struct sock_msg rmsg = {};
  struct kvec rv = {in, size};
  return kernel_recvmsg(s, &rmsg, &rv, 1, size, MSG_DONTWAIT);
}

// A route get of family 2 for (SOURCE, group) arriving on device `iif`, sequence `seq`.
int route_get(struct socket *s, __be32 group, int iif, u32 seq) {
  static u8 buf[128] __aligned(4);
  memset(buf, 0, sizeof(buf));
  auto *nlh = (struct nlmsg_header *)buf;
  nlh->type = 26;
  nlh->flags = NLM_F_REQUEST;
  nlh->seq = seq;
  auto *rtm = (struct route_msg_header *)nlmsg_data(nlh);
  rtm->family = 2;
  rtm->dst_len = 32;
  rtm->src_len = 32;
  u32 len = nlmsg_total_size(sizeof(*rtm));
  __be32 origin = SOURCE;
  const struct {
    u16 type;
    const void *data;
  } attrs[] = {{1, &group}, {2, &origin}, {3, &iif}};
  for (const auto &a : attrs) {
    auto *na = (struct nlattr *)(buf + len);
    na->type = a.type;
    na->len = (u16)nla_attr_size(4);
    memcpy(na + 1, a.data, 4);
    len += (u32)nla_total_size(4);
  }
  nlh->len = len;
  struct sockaddr_netlink addr = {AF_NETLINK, 0, 0, 0};
  struct sock_msg msg = {};
  msg.name = &addr;
  msg.namelen = sizeof(addr);
  struct kvec v = {buf, len};
  return kernel_sendmsg(s, &msg, &v, 1, len) < 0 ? -1000 : 0;
}

// The payload of attribute `type` of a route message, or null.
const u8 *route_attr(const struct nlmsg_header *nlh, u16 type, int *alen) {
  u32 off = nlmsg_total_size(sizeof(struct route_msg_header));
  while (off + sizeof(struct nlattr) <= nlh->len) {
    auto *a = (const struct nlattr *)((const u8 *)nlh + off);
    if (a->len < sizeof(struct nlattr) || off + a->len > nlh->len) return nullptr;
    if ((a->type & 0x3fff) == type) {
      *alen = a->len - (int)sizeof(struct nlattr);
      return (const u8 *)(a + 1);
    }
    off += (a->len + 3u) & ~3u;
  }
  return nullptr;
}

// A route reply for (SOURCE, GROUP) arriving on a and sent to b with threshold 1.
void expect_route_reply(struct ktest *t, const rig &r, const u8 *in, int n, u32 seq) {
  auto *nlh = (const struct nlmsg_header *)in;
  KT_ASSERT_TRUE(t, n >= (int)nlmsg_total_size(sizeof(struct route_msg_header)));
  KT_EXPECT_EQ(t, nlh->type, 24);
  KT_EXPECT_EQ(t, nlh->seq, seq);
  KT_EXPECT_EQ(t, (int)nlh->len, n);
  KT_EXPECT_EQ(t, ((const struct route_msg_header *)nlmsg_data(nlh))->type, 5);
  int alen = 0;
  const u8 *iif = route_attr(nlh, 3, &alen);
  KT_EXPECT_TRUE(t, iif && alen == 4 && *(const int *)iif == r.a->ifindex);
  const u8 *mp = route_attr(nlh, 9, &alen);
  KT_EXPECT_TRUE(t, mp && alen == 8 && mp[3] == 1 && *(const int *)(mp + 4) == r.b->ifindex);
}

// Route get for a forwarded group: an entry answers at once; a flow without
// one makes the reply wait (one upcall) until the daemon adds the entry, or
// time out; a fifth waiting request is refused.
void t_route_get(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  struct socket *daemon = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 2, SOCK_RAW, 2, &daemon), 0);
  int one = 1;
  struct sockopt_value val = {};
  val.kernel = &one;
  val.is_kernel = true;
  KT_ASSERT_EQ(t, ipmr_daemon_setsockopt(daemon->sk, MRT_INIT, val, 4), 0);
  struct socket *s = nl_client();
  KT_ASSERT_TRUE(t, s != nullptr);
  static u8 in[1024] __aligned(4);
  // No entry: no reply yet, one unresolved entry holding the request, one upcall.
  KT_ASSERT_EQ(t, route_get(s, GROUP, r.a->ifindex, 41), 0);
  KT_EXPECT_TRUE(t, read_reply(s, in, sizeof(in)) < 0);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 1);
  KT_EXPECT_EQ(t, skb_queue_len(&daemon->sk->receive_queue), 1u);
  struct skbuff *msg = skb_peek(&daemon->sk->receive_queue);
  if (msg) {
    auto *im = (const struct igmpmsg *)msg->data;
    KT_EXPECT_EQ(t, im->im_msgtype, IGMPMSG_NOCACHE);
    KT_EXPECT_EQ(t, im->im_vif, 0);
    KT_EXPECT_EQ(t, im->im_src, SOURCE);
    KT_EXPECT_EQ(t, im->im_dst, GROUP);
  }
  // The daemon's entry answers the waiting request; nothing is forwarded for it.
  sent.count = 0;
  u8 ttls[MAXVIFS] = {};
  ttls[1] = 1;
  KT_EXPECT_EQ(t, add_entry(r, SOURCE, GROUP, 0, ttls), 0);
  KT_EXPECT_EQ(t, sent.count, 0);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 0);
  expect_route_reply(t, r, in, read_reply(s, in, sizeof(in)), 41);
  // With the entry in place the reply comes at once.
  KT_ASSERT_EQ(t, route_get(s, GROUP, r.a->ifindex, 42), 0);
  expect_route_reply(t, r, in, read_reply(s, in, sizeof(in)), 42);
  // Four requests of another flow wait, a fifth is refused.
  const __be32 other = ip(239, 2, 2, 2);
  for (u32 i = 0; i < 4; i++) KT_EXPECT_EQ(t, route_get(s, other, r.a->ifindex, 50 + i), 0);
  KT_EXPECT_TRUE(t, read_reply(s, in, sizeof(in)) < 0);
  KT_ASSERT_EQ(t, route_get(s, other, r.a->ifindex, 54), 0);
  auto *nlh = (const struct nlmsg_header *)in;
  int n = read_reply(s, in, sizeof(in));
  KT_EXPECT_TRUE(t, n >= (int)NLMSG_HDRLEN + 4 && nlh->type == NLMSG_ERROR && nlh->seq == 54 &&
                        *(const int *)nlmsg_data(nlh) == -ENOBUFS);
  // Expiry answers each waiting request with a time-out error and an empty copy of the request header.
  struct mr_mfc *u = list_first_entry(&r.mrt->unresolved_queue, struct mr_mfc, list);
  KT_ASSERT_EQ(t, skb_queue_len(&u->mfc_un.unres.pending), 4u);
  u->mfc_un.unres.expiry = jiffies - 1;
  del_timer(&r.mrt->unresolved_timer);
  local_bh_disable();
  r.mrt->unresolved_timer.callback(&r.mrt->unresolved_timer);
  local_bh_enable();
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 0);
  for (u32 i = 0; i < 4; i++) {
    n = read_reply(s, in, sizeof(in));
    KT_ASSERT_EQ(t, n, (int)nlmsg_msg_size(sizeof(struct nlmsg_error_record)));
    auto *e = (const struct nlmsg_error_record *)nlmsg_data(nlh);
    KT_EXPECT_EQ(t, nlh->type, NLMSG_ERROR);
    KT_EXPECT_EQ(t, nlh->seq, 50 + i);
    KT_EXPECT_EQ(t, e->error, -ETIMEDOUT);
    KT_EXPECT_EQ(t, e->msg.len, 0u);
    KT_EXPECT_EQ(t, e->msg.type, 0);
  }
  KT_EXPECT_TRUE(t, read_reply(s, in, sizeof(in)) < 0);
  sock_release(s);
  sock_release(daemon);
  rig_down(r);
}

// A daemon socket that cannot take another message: the upcall fails with
// the warning and the flow gets no unresolved entry.
void t_upcall_queue_full(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  struct socket *daemon = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 2, SOCK_RAW, 2, &daemon), 0);
  int one = 1;
  struct sockopt_value val = {};
  val.kernel = &one;
  val.is_kernel = true;
  KT_ASSERT_EQ(t, ipmr_daemon_setsockopt(daemon->sk, MRT_INIT, val, 4), 0);
  int saved = daemon->sk->recv_buf;
  daemon->sk->recv_buf = 0;
  static char log[512];
  static struct ktest_capture cap;
  ktest_capture_begin(&cap, log, sizeof(log));
  receive(r.a, SOURCE, GROUP, 8);
  ktest_capture_end(&cap);
  daemon->sk->recv_buf = saved;
  KT_EXPECT_TRUE(t, strstr(log, "mroute: pending queue full, dropping entries\n") != nullptr);
  KT_EXPECT_EQ(t, skb_queue_len(&daemon->sk->receive_queue), 0u);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 0);
  KT_EXPECT_TRUE(t, list_empty(&r.mrt->unresolved_queue));
  // With room again the next packet of the flow is asked about.
  receive(r.a, SOURCE, GROUP, 8);
  KT_EXPECT_EQ(t, skb_queue_len(&daemon->sk->receive_queue), 1u);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 1);
  sock_release(daemon);
  rig_down(r);
}

struct dump_result {
  int routes;          // route messages
  __be32 groups[4];    // their groups
  bool filtered;       // a route message carried the dump-filtered flag
  int end;             // the error of the closing message (0 for a plain end)
};

// A family-128 route dump on a strictly checking socket: the header's destination length and an optional
// output device attribute.
dump_result route_dump(struct socket *s, u8 dst_len, int oif) {
  static u8 buf[64] __aligned(4);
  memset(buf, 0, sizeof(buf));
  auto *nlh = (struct nlmsg_header *)buf;
  nlh->type = 26;
  nlh->flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->seq = 77;
  auto *rtm = (struct route_msg_header *)nlmsg_data(nlh);
  rtm->family = RTNL_FAMILY_IPMR;
  rtm->dst_len = dst_len;
  u32 len = nlmsg_total_size(sizeof(*rtm));
  if (oif) {
    auto *na = (struct nlattr *)(buf + len);
    na->type = 4;  // output interface
    na->len = (u16)nla_attr_size(4);
    memcpy(na + 1, &oif, 4);
    len += (u32)nla_total_size(4);
  }
  nlh->len = len;
  dump_result res = {0, {}, false, -1000};
  struct sockaddr_netlink addr = {AF_NETLINK, 0, 0, 0};
  struct sock_msg msg = {};
  msg.name = &addr;
  msg.namelen = sizeof(addr);
  struct kvec v = {buf, len};
  if (kernel_sendmsg(s, &msg, &v, 1, len) < 0) return res;
  static u8 in[4096] __aligned(4);
  for (int round = 0; round < 8; round++) {
    int n = read_reply(s, in, sizeof(in));
    if (n <= 0) return res;
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *m = (const struct nlmsg_header *)(in + off);
      if (m->len < NLMSG_HDRLEN || off + (int)m->len > n) return res;
      if (m->type == NLMSG_DONE || m->type == NLMSG_ERROR) {
        res.end = m->len >= NLMSG_HDRLEN + 4 ? *(const int *)nlmsg_data(m) : 0;
        return res;
      }
      if (m->type == 24) {
        int alen = 0;
        const u8 *dst = route_attr(m, 1, &alen);
        if (res.routes < 4 && dst && alen == 4) memcpy(&res.groups[res.routes], dst, 4);
        res.routes++;
        if (m->flags & 0x20) res.filtered = true;
      }
      off += (int)((m->len + 3u) & ~3u);
    }
  }
  return res;
}

// A strict dump request goes through the IPv4 dump request check: its
// header rules and its output device filter, which keeps the entries that
// forward to that device.
void t_route_dump_filter(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  const __be32 other = ip(239, 3, 3, 3);
  u8 to_b[MAXVIFS] = {}, to_a[MAXVIFS] = {};
  to_b[1] = 1;
  to_a[0] = 1;
  KT_ASSERT_EQ(t, add_entry(r, SOURCE, GROUP, 0, to_b), 0);
  KT_ASSERT_EQ(t, add_entry(r, SOURCE, other, 1, to_a), 0);
  struct socket *s = nl_client();
  KT_ASSERT_TRUE(t, s != nullptr);
  int one = 1;
  struct sockopt_value v = {};
  v.kernel = &one;
  v.is_kernel = true;
  KT_ASSERT_EQ(t, s->ops->setsockopt(s, SOL_NETLINK, NETLINK_GET_STRICT_CHK, v, sizeof(one)), 0);
  dump_result all = route_dump(s, 0, 0);
  KT_EXPECT_EQ(t, all.end, 0);
  KT_EXPECT_EQ(t, all.routes, 2);
  KT_EXPECT_FALSE(t, all.filtered);
  const struct {
    int oif;
    __be32 group;
  } by_dev[] = {{r.b->ifindex, GROUP}, {r.a->ifindex, other}};
  for (const auto &c : by_dev) {
    dump_result d = route_dump(s, 0, c.oif);
    KT_EXPECT_EQ(t, d.end, 0);
    KT_EXPECT_EQ(t, d.routes, 1);
    KT_EXPECT_EQ(t, d.groups[0], c.group);
    KT_EXPECT_TRUE(t, d.filtered);
  }
  KT_EXPECT_EQ(t, route_dump(s, 32, 0).end, -EINVAL);
  KT_EXPECT_EQ(t, route_dump(s, 0, 999999).end, -ENODEV);
  sock_release(s);
  rig_down(r);
}

// 32 next-hop records set every slot's threshold, a 33rd is refused, and a
// route without an input interface has no incoming vif.
void t_route_requests(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  struct socket *s = nl_client();
  KT_ASSERT_TRUE(t, s != nullptr);
  KT_EXPECT_EQ(t, route_request(s, 24, r.a->ifindex, 33), -EINVAL);
  KT_EXPECT_TRUE(t, ipmr_cache_find(r.mrt, SOURCE, GROUP) == nullptr);
  KT_EXPECT_EQ(t, route_request(s, 24, 0, 2), -ENFILE);
  KT_EXPECT_EQ(t, route_request(s, 24, 999999, 2), -ENODEV);
  KT_EXPECT_EQ(t, route_request(s, 24, r.a->ifindex, 32), 0);
  struct mfc_entry *c = ipmr_cache_find(r.mrt, SOURCE, GROUP);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, c->common.in_vif, 0);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.thresholds[0], 2);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.thresholds[1], 2);
  KT_EXPECT_EQ(t, c->common.entry_flags & MFC_STATIC, MFC_STATIC);
  KT_EXPECT_EQ(t, route_request(s, 25, r.a->ifindex, 0), 0);
  KT_EXPECT_TRUE(t, ipmr_cache_find(r.mrt, SOURCE, GROUP) == nullptr);
  KT_EXPECT_EQ(t, route_request(s, 25, r.a->ifindex, 0), -ENOENT);
  sock_release(s);
  rig_down(r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_vif_slots),
    KTEST_CASE(t_forward_by_threshold),
    KTEST_CASE(t_unresolved_queue),
    KTEST_CASE(t_upcall_without_daemon),
    KTEST_CASE(t_lookups_and_attributes),
    KTEST_CASE(t_star_g_on_shared_tree),
    KTEST_CASE(t_daemon_options),
    KTEST_CASE(t_table_by_rule), KTEST_CASE(t_rule_flow),
    KTEST_CASE(t_table_by_master),
    KTEST_CASE(t_vif_route_owner),
    KTEST_CASE(t_route_requests),
    KTEST_CASE(t_route_get),
    KTEST_CASE(t_upcall_queue_full),
    KTEST_CASE(t_route_dump_filter),
};

} // namespace

KTEST_SUITE(ipmr, cases);
