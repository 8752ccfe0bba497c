// IPv4 multicast groups: 224.0.0.1 joined when a device comes up, the
// per-device hash built by the fourth group, the INCLUDE/EXCLUDE merge of
// requesters and sources (the filter mode, the counts and what the device
// then accepts), the deletion records a rejoin takes back, and the socket
// memberships with their limits, source lists and acceptance test.
#include "ipv4_fixture.h"
#include "../af_inet_internal.h"
#include "../igmp_internal.h"
#include "net/igmp.h"
#include "net/inet_sock.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/bottom_half.h"
#include "net/checksum.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"

namespace {

using ipv4_test::ip;

constexpr int EX = IGMP_MODE_EXCLUDE, IN = IGMP_MODE_INCLUDE;
const __be32 G = ip(239, 1, 1, 1), S1 = ip(10, 1, 1, 7), S2 = ip(10, 1, 1, 8);

struct in_device *in_dev_of(struct net_device *dev) { return __in_dev_get_rtnl(dev); }

struct ip_mc_source *source_of(struct ip_mc_group *g, __be32 s) {
  for (struct ip_mc_source *p = g->src_list; p; p = p->next)
    if (p->src_addr == s) return p;
  return nullptr;
}

bool deleted_record(struct in_device *in_dev, __be32 addr) {
  for (struct ip_mc_group *p = in_dev->mc_deleted; p; p = p->next)
    if (p->group_addr == addr) return true;
  return false;
}

void t_all_hosts_on_up(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  rtnl_lock();
  struct in_device *in_dev = in_dev_of(dev);
  struct ip_mc_group *g = ip_mc_find_group(in_dev, IGMP_ALL_HOSTS);
  KT_EXPECT_TRUE(t, g != nullptr);
  if (g) {
    KT_EXPECT_EQ(t, g->join_count, 1u);
    KT_EXPECT_EQ(t, g->timer_pending, 0);  // never reported, never timed
    KT_EXPECT_EQ(t, g->filter_loaded, 1);
  }
  KT_EXPECT_EQ(t, in_dev->mc_group_count, 1);
  KT_EXPECT_EQ(t, ip_mc_device_accepts(in_dev, IGMP_ALL_HOSTS, S1, 17), 1);
  KT_EXPECT_EQ(t, ip_mc_device_accepts(in_dev, G, S1, 17), 0);
  KT_EXPECT_EQ(t, ip_mc_device_accepts(in_dev, G, 0, 2), 0);
  rtnl_unlock();
  dev_test::tst_destroy(dev);
}

void t_hash_from_fourth_group(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  rtnl_lock();
  struct in_device *in_dev = in_dev_of(dev);
  // 224.0.0.1 is the first group; the fourth builds the hash.
  ip_mc_inc_group(in_dev, ip(239, 0, 0, 1));
  ip_mc_inc_group(in_dev, ip(239, 0, 0, 2));
  KT_EXPECT_TRUE(t, in_dev->mc_group_hash == nullptr);
  ip_mc_inc_group(in_dev, ip(239, 0, 0, 3));
  KT_EXPECT_TRUE(t, in_dev->mc_group_hash != nullptr);
  ip_mc_inc_group(in_dev, ip(239, 0, 0, 4));
  for (u32 i = 1; i <= 4; i++) KT_EXPECT_TRUE(t, ip_mc_find_group(in_dev, ip(239, 0, 0, i)) != nullptr);
  KT_EXPECT_TRUE(t, ip_mc_find_group(in_dev, IGMP_ALL_HOSTS) != nullptr);
  ip_mc_inc_group(in_dev, ip(239, 0, 0, 2));  // a second join only counts
  KT_EXPECT_EQ(t, in_dev->mc_group_count, 5);
  ip_mc_dec_group(in_dev, ip(239, 0, 0, 2));
  KT_EXPECT_TRUE(t, ip_mc_find_group(in_dev, ip(239, 0, 0, 2)) != nullptr);
  ip_mc_dec_group(in_dev, ip(239, 0, 0, 2));
  KT_EXPECT_TRUE(t, ip_mc_find_group(in_dev, ip(239, 0, 0, 2)) == nullptr);
  KT_EXPECT_EQ(t, in_dev->mc_group_count, 4);
  ip_mc_dec_group(in_dev, ip(239, 9, 9, 9));  // not joined: ignored
  KT_EXPECT_EQ(t, in_dev->mc_group_count, 4);
  rtnl_unlock();
  dev_test::tst_destroy(dev);
}

// The merge, step by step: each step changes the requesters, then the
// group's mode, its counts and what it accepts from S1 and S2 are checked.
enum class op { join, leave, add, remove };
struct merge_step {
  op what;
  int mode;
  __be32 src;  // 0: no source
  int delta;
  int want_mode;
  u32 want_ex, want_in;
  int accept_s1, accept_s2;
};

void t_filter_merge(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const merge_step steps[] = {
      {op::join, EX, 0, 0, EX, 1, 0, 1, 1},       // a plain join takes everything
      {op::add, EX, S1, 1, EX, 1, 0, 0, 1},       // it blocks S1
      {op::join, IN, 0, 0, EX, 1, 1, 0, 1},       // an INCLUDE requester naming nothing
      {op::add, IN, S1, 1, EX, 1, 1, 1, 1},       // ... then naming S1: S1 is in again
      {op::remove, EX, S1, 1, EX, 1, 1, 1, 1},    // the block goes
      {op::remove, EX, 0, 0, IN, 0, 1, 1, 0},     // the last EXCLUDE requester: INCLUDE {S1}
      {op::remove, EX, 0, 0, IN, 0, 1, 1, 0},     // a count already 0 changes nothing
      {op::add, IN, S2, 1, IN, 0, 1, 1, 1},       // INCLUDE {S1, S2}
      {op::remove, IN, S1, 1, IN, 0, 1, 0, 1},    // INCLUDE {S2}
      {op::join, EX, 0, 0, EX, 1, 1, 1, 1},       // an EXCLUDE requester takes it all again
  };
  rtnl_lock();
  struct in_device *in_dev = in_dev_of(dev);
  int i = 0;
  for (auto &s : steps) {
    int err = 0;
    switch (s.what) {
    case op::join: ip_mc_group_join_mode(in_dev, G, s.mode, GFP_KERNEL); break;
    case op::leave: ip_mc_dec_group(in_dev, G); break;
    case op::add: err = ip_mc_group_add_sources(in_dev, G, s.mode, s.src ? 1 : 0, &s.src, s.delta); break;
    case op::remove: ip_mc_group_remove_sources(in_dev, G, s.mode, s.src ? 1 : 0, &s.src, s.delta); break;
    }
    struct ip_mc_group *g = ip_mc_find_group(in_dev, G);
    KT_EXPECT_EQ(t, err, 0);
    KT_ASSERT_TRUE(t, g != nullptr);
    KT_EXPECT_EQ(t, g->filter_mode * 100 + i, s.want_mode * 100 + i);
    KT_EXPECT_EQ(t, g->mode_users[EX] * 100 + i, s.want_ex * 100 + i);
    KT_EXPECT_EQ(t, g->mode_users[IN] * 100 + i, s.want_in * 100 + i);
    KT_EXPECT_EQ(t, ip_mc_device_accepts(in_dev, G, S1, 17) * 100 + i, s.accept_s1 * 100 + i);
    KT_EXPECT_EQ(t, ip_mc_device_accepts(in_dev, G, S2, 17) * 100 + i, s.accept_s2 * 100 + i);
    i++;
  }
  struct ip_mc_group *g = ip_mc_find_group(in_dev, G);
  // Timers stay out while the change counts are read.
  local_bh_disable();
  // IGMP itself and the unspecified source always pass a joined group.
  ip_mc_group_remove_sources(in_dev, G, EX, 0, nullptr, 0);
  KT_EXPECT_EQ(t, ip_mc_device_accepts(in_dev, G, S1, 2), 1);
  KT_EXPECT_EQ(t, ip_mc_device_accepts(in_dev, G, 0, 17), 1);
  KT_EXPECT_EQ(t, ip_mc_group_add_sources(in_dev, ip(239, 7, 7, 7), EX, 0, nullptr, 0), -ESRCH);
  KT_EXPECT_EQ(t, ip_mc_group_add_sources(nullptr, G, EX, 0, nullptr, 0), -ENODEV);
  // The mode flip to INCLUDE arms change reports for every requester.
  KT_EXPECT_EQ(t, g->filter_mode, IN);
  KT_EXPECT_EQ(t, g->mode_change_left, igmp_robustness(in_dev));
  local_bh_enable();
  rtnl_unlock();
  dev_test::tst_destroy(dev);
}

void t_source_records(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  rtnl_lock();
  struct in_device *in_dev = in_dev_of(dev);
  // Timers stay out while the change counts are read.
  local_bh_disable();
  ip_mc_group_join_mode(in_dev, G, IN, GFP_ATOMIC);
  struct ip_mc_group *g = ip_mc_find_group(in_dev, G);
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_EQ(t, g->mode_change_left, 0);  // an INCLUDE join changes no mode
  __be32 two[2] = {S1, S2};
  KT_EXPECT_EQ(t, ip_mc_group_add_sources(in_dev, G, IN, 2, two, 1), 0);
  KT_EXPECT_EQ(t, g->src_list->src_addr, S1);  // in order of first appearance
  KT_EXPECT_EQ(t, g->src_list->next->src_addr, S2);
  KT_EXPECT_EQ(t, source_of(g, S1)->change_left, in_dev->robustness);
  KT_EXPECT_EQ(t, source_of(g, S1)->mode_refs[IN], 1u);
  // A source that was in and loses its last requester waits on deleted_srcs.
  ip_mc_group_remove_sources(in_dev, G, IN, 1, &S1, 1);
  KT_EXPECT_TRUE(t, source_of(g, S1) == nullptr);
  KT_EXPECT_TRUE(t, g->deleted_srcs && g->deleted_srcs->src_addr == S1);
  // Asked back in, its deletion record goes.
  KT_EXPECT_EQ(t, ip_mc_group_add_sources(in_dev, G, IN, 1, &S1, 1), 0);
  KT_EXPECT_TRUE(t, g->deleted_srcs == nullptr);
  // A count that is not held is not taken.
  ip_mc_group_remove_sources(in_dev, G, EX, 1, &S2, 1);
  KT_EXPECT_EQ(t, source_of(g, S2)->mode_refs[IN], 1u);
  __ip_mc_dec_group(in_dev, G, GFP_ATOMIC);
  local_bh_enable();
  rtnl_unlock();
  dev_test::tst_destroy(dev);
}

void t_rejoin_takes_deletion_back(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  rtnl_lock();
  struct in_device *in_dev = in_dev_of(dev);
  local_bh_disable();  // timers stay out while the change counts are read
  __ip_mc_inc_group(in_dev, G, GFP_ATOMIC);
  struct ip_mc_group *g = ip_mc_find_group(in_dev, G);
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_EQ(t, g->mode_change_left, igmp_robustness(in_dev));  // an EXCLUDE join changes the mode
  __ip_mc_dec_group(in_dev, G, GFP_ATOMIC);
  KT_EXPECT_TRUE(t, deleted_record(in_dev, G));
  KT_EXPECT_TRUE(t, in_dev->change_reports_left != 0);
  __ip_mc_inc_group(in_dev, G, GFP_ATOMIC);
  KT_EXPECT_TRUE(t, !deleted_record(in_dev, G));
  g = ip_mc_find_group(in_dev, G);
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_EQ(t, g->mode_change_left, igmp_robustness(in_dev));
  local_bh_enable();
  // Local groups are loaded but never reported.
  KT_EXPECT_TRUE(t, !igmp_group_reportable(dev_net(dev), IGMP_ALL_HOSTS));
  KT_EXPECT_TRUE(t, igmp_group_reportable(dev_net(dev), ip(224, 0, 0, 9)));
  inet_net_defaults(dev_net(dev))->igmp_link_local_mcast_reports = 0;
  KT_EXPECT_TRUE(t, !igmp_group_reportable(dev_net(dev), ip(224, 0, 0, 9)));
  KT_EXPECT_TRUE(t, igmp_group_reportable(dev_net(dev), G));
  inet_net_defaults(dev_net(dev))->igmp_link_local_mcast_reports = 1;
  ip_mc_dec_group(in_dev, G);
  rtnl_unlock();
  dev_test::tst_destroy(dev);
}

// ---- socket memberships ----

struct socket *udp_socket() {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, 2, 2, 0, &sock)) return nullptr;
  return sock;
}

void t_socket_memberships(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = udp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  rtnl_lock();
  struct in_device *in_dev = in_dev_of(dev);
  struct mc_join_request by_index = {G, 0, dev->ifindex}, by_addr = {G, ip(10, 1, 1, 1), 0};
  KT_EXPECT_EQ(t, ip_mc_join_group(sk, &by_addr), 0);
  KT_EXPECT_EQ(t, by_addr.ifindex, dev->ifindex);  // completed by the lookup
  KT_EXPECT_EQ(t, ip_mc_join_group(sk, &by_index), -EADDRINUSE);
  struct mc_join_request unicast = {ip(10, 1, 1, 9), 0, dev->ifindex}, nodev = {G, 0, 9999};
  KT_EXPECT_EQ(t, ip_mc_join_group(sk, &unicast), -EINVAL);
  KT_EXPECT_EQ(t, ip_mc_join_group(sk, &nodev), -ENODEV);
  KT_EXPECT_EQ(t, ip_mc_find_group(in_dev, G)->join_count, 1u);
  // The membership limit: 20 by default.
  for (u32 i = 1; i < 20; i++) {
    struct mc_join_request r = {ip(239, 2, 0, i), 0, dev->ifindex};
    KT_EXPECT_EQ(t, ip_mc_join_group(sk, &r), 0);
  }
  struct mc_join_request extra = {ip(239, 2, 1, 1), 0, dev->ifindex};
  KT_EXPECT_EQ(t, ip_mc_join_group(sk, &extra), -ENOBUFS);
  for (u32 i = 1; i < 20; i++) {
    struct mc_join_request r = {ip(239, 2, 0, i), 0, dev->ifindex};
    KT_EXPECT_EQ(t, ip_mc_leave_group(sk, &r), 0);
  }
  KT_EXPECT_EQ(t, ip_mc_leave_group(sk, &extra), -EADDRNOTAVAIL);
  // Datagrams of groups not joined pass exactly when mc_all is set.
  KT_EXPECT_EQ(t, ip_mc_source_allowed(sk, ip(239, 3, 3, 3), S1, dev->ifindex, 0), 1);
  inet_sk(sk)->mc_all = 0;
  KT_EXPECT_EQ(t, ip_mc_source_allowed(sk, ip(239, 3, 3, 3), S1, dev->ifindex, 0), 0);
  KT_EXPECT_EQ(t, ip_mc_source_allowed(sk, G, S1, dev->ifindex, 0), 1);  // joined, EXCLUDE nothing
  KT_EXPECT_EQ(t, ip_mc_source_allowed(sk, G, S1, dev->ifindex + 1, 0), 0);  // another interface
  KT_EXPECT_EQ(t, ip_mc_source_allowed(sk, ip(10, 1, 1, 1), S1, dev->ifindex, 0), 1);  // not a group
  rtnl_unlock();
  sock_release(sock);  // drops the membership
  rtnl_lock();
  KT_EXPECT_TRUE(t, ip_mc_find_group(in_dev, G) == nullptr);
  rtnl_unlock();
  dev_test::tst_destroy(dev);
}

void t_socket_sources(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = udp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct inet_net_defaults *d = inet_net_defaults(&init_net);
  rtnl_lock();
  struct in_device *in_dev = in_dev_of(dev);
  int idx = dev->ifindex;
  struct mc_source_request s1 = {G, 0, S1}, s2 = {G, 0, S2};
  KT_EXPECT_EQ(t, ip_mc_change_source(1, EX, sk, &s1, idx), -EINVAL);  // a join comes first
  struct mc_join_request req = {G, 0, idx};
  KT_EXPECT_EQ(t, ip_mc_join_source_group(sk, &req, IN), 0);
  KT_EXPECT_EQ(t, ip_mc_change_source(1, IN, sk, &s1, idx), 0);
  KT_EXPECT_EQ(t, ip_mc_change_source(1, IN, sk, &s1, idx), -EADDRNOTAVAIL);  // already listed
  KT_EXPECT_EQ(t, ip_mc_change_source(0, IN, sk, &s2, idx), -EADDRNOTAVAIL);  // not listed
  KT_EXPECT_EQ(t, ip_mc_change_source(1, EX, sk, &s2, idx), -EINVAL);  // an INCLUDE list cannot block
  KT_EXPECT_EQ(t, ip_mc_source_allowed(sk, G, S1, idx, 0), 1);
  KT_EXPECT_EQ(t, ip_mc_source_allowed(sk, G, S2, idx, 0), 0);
  KT_EXPECT_EQ(t, ip_mc_device_accepts(in_dev, G, S1, 17), 1);
  KT_EXPECT_EQ(t, ip_mc_device_accepts(in_dev, G, S2, 17), 0);
  // Dropping the only source of an INCLUDE membership leaves the group.
  KT_EXPECT_EQ(t, ip_mc_change_source(0, IN, sk, &s1, idx), 0);
  KT_EXPECT_TRUE(t, inet_sk(sk)->mc_list == nullptr);
  KT_EXPECT_TRUE(t, ip_mc_find_group(in_dev, G) == nullptr);
  // An EXCLUDE membership without a list switches on a block and keeps an empty list on unblock.
  KT_EXPECT_EQ(t, ip_mc_join_group(sk, &req), 0);
  KT_EXPECT_EQ(t, ip_mc_change_source(1, EX, sk, &s1, idx), 0);
  KT_EXPECT_EQ(t, ip_mc_source_allowed(sk, G, S1, idx, 0), 0);
  KT_EXPECT_EQ(t, ip_mc_source_allowed(sk, G, S2, idx, 0), 1);
  KT_EXPECT_EQ(t, ip_mc_change_source(0, EX, sk, &s1, idx), 0);
  KT_EXPECT_TRUE(t, inet_sk(sk)->mc_list && inet_sk(sk)->mc_list->src_filter);
  KT_EXPECT_EQ(t, inet_sk(sk)->mc_list->src_filter->count, 0u);
  KT_EXPECT_EQ(t, ip_mc_source_allowed(sk, G, S1, idx, 0), 1);
  // The source limit (10 by default), and the list growing by 10 slots when allowed more.
  for (u32 i = 1; i <= 10; i++) {
    struct mc_source_request r = {G, 0, ip(10, 5, 0, i)};
    KT_EXPECT_EQ(t, ip_mc_change_source(1, EX, sk, &r, idx), 0);
  }
  struct mc_source_request eleventh = {G, 0, ip(10, 5, 0, 11)};
  KT_EXPECT_EQ(t, ip_mc_change_source(1, EX, sk, &eleventh, idx), -ENOBUFS);
  KT_EXPECT_EQ(t, inet_sk(sk)->mc_list->src_filter->capacity, 10u);
  int old_msf = d->igmp_max_msf;
  d->igmp_max_msf = 20;
  KT_EXPECT_EQ(t, ip_mc_change_source(1, EX, sk, &eleventh, idx), 0);
  KT_EXPECT_EQ(t, inet_sk(sk)->mc_list->src_filter->capacity, 20u);
  KT_EXPECT_EQ(t, inet_sk(sk)->mc_list->src_filter->count, 11u);
  d->igmp_max_msf = old_msf;
  KT_EXPECT_EQ(t, ip_mc_find_group(in_dev, G)->mode_users[EX], 1u);
  // Full-state filters: a bad mode, then INCLUDE {S2}, then INCLUDE with nothing (a leave).
  struct ip_msfilter_head bad = {G, 0, 2, 0}, inc = {G, 0, 1, 1}, none = {G, 0, 1, 0};
  KT_EXPECT_EQ(t, ip_mc_set_full_filter(sk, &bad, nullptr, idx), -EINVAL);
  KT_EXPECT_EQ(t, ip_mc_set_full_filter(sk, &inc, &S2, idx), 0);
  struct ip_mc_group *g = ip_mc_find_group(in_dev, G);
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_EQ(t, g->filter_mode, IN);
  KT_EXPECT_EQ(t, g->mode_users[EX], 0u);
  KT_EXPECT_TRUE(t, source_of(g, ip(10, 5, 0, 3)) == nullptr);  // the old EXCLUDE list is gone
  KT_EXPECT_EQ(t, ip_mc_source_allowed(sk, G, S2, idx, 0), 1);
  KT_EXPECT_EQ(t, ip_mc_source_allowed(sk, G, S1, idx, 0), 0);
  KT_EXPECT_EQ(t, ip_mc_set_full_filter(sk, &none, nullptr, idx), 0);
  KT_EXPECT_TRUE(t, inet_sk(sk)->mc_list == nullptr);
  KT_EXPECT_TRUE(t, ip_mc_find_group(in_dev, G) == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&sk->option_mem), 0);
  rtnl_unlock();
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

// ---- received queries and reports ----

// An IGMP message of len bytes (the rest zero) as the protocol handler gets it.
struct skbuff *igmp_frame(struct net_device *dev, const u8 *msg, unsigned int len) {
  struct skbuff *skb = dev_test::tst_frame(dev, 0x0800, len);
  if (!skb) return nullptr;
  memcpy(skb->data, msg, len);
  auto *ih = (struct igmp_header *)skb->data;
  ih->csum = 0;
  ih->csum = csum_fold(csum_partial(skb->data, (int)len, 0));
  skb->ip_summed = CHECKSUM_NONE;
  skb->pkttype = PACKET_MULTICAST;
  return skb;
}

void receive(struct net_device *dev, const u8 *msg, unsigned int len, struct ipv4_route *rt = nullptr) {
  struct skbuff *skb = igmp_frame(dev, msg, len);
  if (!skb) return;
  if (rt) skb_dst_set_noref(skb, &rt->dst);
  rcu_read_lock();
  igmp_receive(skb);
  rcu_read_unlock();
}

void t_query_versions(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct in_device *in_dev = in_dev_of(dev);
  rtnl_lock();
  ip_mc_inc_group(in_dev, G);
  rtnl_unlock();
  KT_EXPECT_EQ(t, igmp_version_of(in_dev), 3);
  local_bh_disable();
  // 9, 10 and 11 bytes are neither an old query nor an IGMPv3 one.
  for (unsigned int len = 9; len <= 11; len++) {
    u8 q[12] = {0x11, 20};
    receive(dev, q, len);
  }
  KT_EXPECT_EQ(t, in_dev->v1_querier_until, 0ul);
  KT_EXPECT_EQ(t, in_dev->v2_querier_until, 0ul);
  KT_EXPECT_EQ(t, igmp_version_of(in_dev), 3);
  unsigned long until = jiffies + 2 * 12500 + 1000;
  const u8 v2[8] = {0x11, 20};
  receive(dev, v2, 8);
  KT_EXPECT_EQ(t, igmp_version_of(in_dev), 2);
  KT_EXPECT_TRUE(t, in_dev->v2_querier_until - until <= 2);
  KT_EXPECT_EQ(t, in_dev->change_reports_left, 0u);  // an old querier ends IGMPv3 change reports
  struct ip_mc_group *g = ip_mc_find_group(in_dev, G);
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_EQ(t, g->timer_pending, 1);  // the query is answered
  KT_EXPECT_TRUE(t, (long)(g->report_timer.expires - jiffies) <= 200 + 2);
  const u8 v1[8] = {0x11, 0};  // code 0: an IGMPv1 querier
  receive(dev, v1, 8);
  KT_EXPECT_EQ(t, igmp_version_of(in_dev), 1);
  local_bh_enable();
  rtnl_lock();
  ip_mc_dec_group(in_dev, G);
  rtnl_unlock();
  dev_test::tst_destroy(dev);
}

void t_v3_query_settings(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct in_device *in_dev = in_dev_of(dev);
  local_bh_disable();
  // QRV 0 and QQIC 0: the namespace's igmp_qrv and 125 s.
  in_dev->robustness = 7;
  const u8 zero[12] = {0x11, 0xff, 0, 0, 0, 0, 0, 0, 0, 0};
  receive(dev, zero, 12);
  KT_EXPECT_EQ(t, in_dev->robustness, (u8)inet_net_defaults(&init_net)->igmp_qrv);
  KT_EXPECT_EQ(t, in_dev->query_interval, 12500ul);
  KT_EXPECT_EQ(t, in_dev->query_max_delay, (unsigned long)(31 << 10) * 10);  // exponential code 0xff
  KT_EXPECT_EQ(t, in_dev->general_query_pending, 1);
  unsigned long first = in_dev->general_query_timer.expires;
  // Another general query never moves the pending one later.
  receive(dev, zero, 12);
  KT_EXPECT_TRUE(t, !time_after(in_dev->general_query_timer.expires, first));
  if (del_timer(&in_dev->general_query_timer)) in_dev_put(in_dev);
  in_dev->general_query_pending = 0;
  // QRV 3, QQIC 5 s: the response interval (10 s) is cut to 4 s; the answer comes within 1 s.
  const u8 short_qi[12] = {0x11, 10, 0, 0, 0, 0, 0, 0, 3, 5};
  receive(dev, short_qi, 12);
  KT_EXPECT_EQ(t, in_dev->robustness, 3);
  KT_EXPECT_EQ(t, in_dev->query_interval, 500ul);
  KT_EXPECT_EQ(t, in_dev->query_response_interval, 400ul);
  KT_EXPECT_EQ(t, in_dev->general_query_pending, 1);
  KT_EXPECT_TRUE(t, (long)(in_dev->general_query_timer.expires - jiffies) <= 100 + 2);
  // A general query naming sources is ignored.
  if (del_timer(&in_dev->general_query_timer)) in_dev_put(in_dev);
  in_dev->general_query_pending = 0;
  const u8 with_src[16] = {0x11, 10, 0, 0, 0, 0, 0, 0, 2, 0, 0, 1, 10, 1, 1, 7};
  receive(dev, with_src, 16);
  KT_EXPECT_EQ(t, in_dev->general_query_pending, 0);
  local_bh_enable();
  dev_test::tst_destroy(dev);
}

void t_report_suppression(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct in_device *in_dev = in_dev_of(dev);
  rtnl_lock();
  ip_mc_inc_group(in_dev, G);
  rtnl_unlock();
  u8 g_bytes[4];
  memcpy(g_bytes, &G, 4);
  const u8 query[8] = {0x11, 0xff, 0, 0, g_bytes[0], g_bytes[1], g_bytes[2], g_bytes[3]};
  const u8 report[8] = {0x16, 0, 0, 0, g_bytes[0], g_bytes[1], g_bytes[2], g_bytes[3]};
  local_bh_disable();
  receive(dev, query, 8);  // IGMPv2 query for G, 25.5 s
  struct ip_mc_group *g = ip_mc_find_group(in_dev, G);
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_EQ(t, g->timer_pending, 1);
  receive(dev, report, 8);  // looped back from this host: no input route
  KT_EXPECT_EQ(t, g->timer_pending, 1);
  struct ipv4_route input = {};
  input.is_input = 1;
  input.dst.dev = dev;
  receive(dev, report, 8, &input);  // another member's report
  KT_EXPECT_EQ(t, g->timer_pending, 0);
  KT_EXPECT_EQ(t, g->last_reporter, 0);
  local_bh_enable();
  rtnl_lock();
  ip_mc_dec_group(in_dev, G);
  rtnl_unlock();
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_all_hosts_on_up),
    KTEST_CASE(t_hash_from_fourth_group),
    KTEST_CASE(t_filter_merge),
    KTEST_CASE(t_source_records),
    KTEST_CASE(t_rejoin_takes_deletion_back),
    KTEST_CASE(t_socket_memberships),
    KTEST_CASE(t_socket_sources),
    KTEST_CASE(t_query_versions),
    KTEST_CASE(t_v3_query_settings),
    KTEST_CASE(t_report_suppression),
};

} // namespace

KTEST_SUITE(igmp, cases);
