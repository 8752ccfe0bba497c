// IPv6 multicast groups of devices: each device keeps one record per group
// with its number of users and the users' filter modes, loads the group's
// link-layer address into the device's multicast filter while the device
// is up, and lists its groups in /proc/net/igmp6 and their sources in
// /proc/net/mcfilter6. Address configuration joins the all-nodes and
// solicited-node groups through these operations.
#include "mcast_internal.h"
#include "net/mcast6.h"
#include "net/addrconf.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/ndisc.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/random.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

const struct in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

// The low four bits of the second address byte are the scope: ff02::1 gives 2, ff01::1 gives 1.
// The tests for a scope below 2 pick groups whose traffic does not leave the host, which need
// neither a device filter entry nor a report.
inline unsigned int group_scope(const struct in6_addr *a) { return a->s6_addr[1] & 0x0f; }

// Both pointers are cleared because mld_group_put frees only the group itself: the lists must be
// gone before the last reference, and a timer that still holds one then finds them empty.
void free_sources(struct mld_group *mc) {
  mld_free_source_list(mc->sources);
  mld_free_source_list(mc->deleted_sources);
  mc->sources = mc->deleted_sources = nullptr;
}

// A group came (or its device came up): version 1 reports it at once, version 2 as a state change.
void mld_report_join(struct mld_group *mc) {
  struct inet6_device *idev = mc->idev;
  if (mld_in_v1_mode(idev)) {
    mld_v1_join_report(mc);
    return;
  }
  // In exclude mode the change is carried by the group: state_change_timer_fired sends one
  // mode-change record per round while crcount lasts. An include group is announced through the
  // crcount of its sources instead.
  if (mc->filter_mode == MCAST_EXCLUDE) mc->crcount = idev->mc.robustness;
  mld_state_change_event(idev);
}

// A group went: version 1 says done when this host reported it last, version 2 keeps a deleted record.
void mld_report_leave(struct mld_group *mc) {
  struct inet6_device *idev = mc->idev;
  if (mld_in_v1_mode(idev)) {
    // The flag must be read before mld_group_stop_timer, which clears it. If another listener
    // reported last, no done message is sent, as that one may still be listening.
    if (mc->flags & MAF_LAST_REPORTER) mld_v1_send(&mc->addr, idev->dev, 132);
    mld_group_stop_timer(mc);
    return;
  }
  mld_group_stop_timer(mc);
  // In include mode this moves the source lists from the group to the record, so the free_sources
  // call in ipv6_dev_group_release finds nothing left to free.
  mld_deleted_record_add(idev, mc);
  mld_state_change_event(idev);
}

void mld_group_announce(struct mld_group *mc) {
  if (group_scope(&mc->addr) < 2) return;
  struct net_device *dev = mc->idev->dev;
  // MAF_LOADED keeps the address from being added twice when a group is announced twice in a row,
  // as when ipv6_mc_device_remap follows ipv6_mc_device_up. Loading does not depend on IFF_UP;
  // just the report below does.
  if (!(mc->flags & MAF_LOADED)) {
    mc->flags |= MAF_LOADED;
    u8 buf[MAX_ADDR_LEN];
    if (!ndisc_mc_map(&mc->addr, buf, dev, 0)) dev_mc_add(dev, buf);
  }
  if (!(dev->flags & IFF_UP) || (mc->flags & MAF_NOREPORT)) return;
  mld_report_join(mc);
}

void mld_group_withdraw(struct mld_group *mc) {
  if (group_scope(&mc->addr) < 2) return;
  struct net_device *dev = mc->idev->dev;
  if (mc->flags & MAF_LOADED) {
    mc->flags &= ~MAF_LOADED;
    u8 buf[MAX_ADDR_LEN];
    if (!ndisc_mc_map(&mc->addr, buf, dev, 0)) dev_mc_del(dev, buf);
  }
  if (mc->flags & MAF_NOREPORT) {
    mld_group_stop_timer(mc);
    return;
  }
  // A dead device sends nothing and keeps no record; stopping the timer still gives back the group
  // reference that a pending timer holds.
  if (mc->idev->dead) {
    mld_group_stop_timer(mc);
    return;
  }
  mld_report_leave(mc);
}

// Takes no lock itself. Groups are linked and unlinked with both the routing lock and idev->lock
// held, so either one is enough for a reader.
struct mld_group *group_find(struct inet6_device *idev, const struct in6_addr *group) {
  for (struct mld_group *mc = idev->mc.list; mc; mc = mc->next)
    if (ipv6_addr_equal(&mc->addr, group)) return mc;
  return nullptr;
}

void mc_reset(struct inet6_device *idev) {
  idev->mc.robustness = (u8)sysctl_mld_qrv;
  // Ticks at the rate mld_query_receive uses when it turns seconds into ticks (times 100): 125
  // seconds, and 10 seconds on the next line. A version 2 query replaces both values.
  idev->mc.qi = 12500;
  idev->mc.qri = 1000;
  idev->mc.v1_seen = 0;
  struct ipv6_device_config *all = ipv6_net(dev_net(idev->dev))->devconf_all;
  bool v1 = all->force_mld_version == 1 || idev->cnf.force_mld_version == 1;
  long d = v1 ? idev->cnf.mldv1_unsolicited_report_interval : idev->cnf.mldv2_unsolicited_report_interval;
  idev->mc.maxdelay = d > 0 ? (unsigned long)d : 1;
}

} // namespace

struct mld_group *mld_group_lookup(struct inet6_device *idev, const struct in6_addr *group) {
  return group_find(idev, group);
}

// References are held by the device's list and by a pending group timer. The last one out also
// gives back the device reference taken in ipv6_dev_group_add; the source lists are not freed
// here.
void mld_group_put(struct mld_group *mc) {
  if (!refcount_dec_and_test(&mc->refcnt)) return;
  inet6_device_put(mc->idev);
  kfree(mc);
}

void mld_free_source_list(struct mld_source *s) {
  while (s) {
    struct mld_source *n = s->next;
    kfree(s);
    s = n;
  }
}

// ---- device users ----------------------------------------------------------------------------------

int ipv6_dev_group_add(struct net_device *dev, const struct in6_addr *group, unsigned int mode) {
  // The routing lock covers the gap between the lookup and the insertion below, so that two
  // callers cannot both add the same group.
  ASSERT_RTNL();
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -EINVAL;
  if (idev->dead) return -ENODEV;
  struct mld_group *mc = group_find(idev, group);
  if (mc) {
    // One more user of the mode: the group's mode and its sources' states follow.
    mc->users++;
    mld_group_sources_add(idev, group, mode, 0, nullptr, false);
    return 0;
  }
  // Allocated before idev->lock is taken, because GFP_KERNEL may sleep. The zeroed memory supplies
  // empty source lists, no flags and a zero count for the other mode.
  mc = (struct mld_group *)kzalloc(sizeof(struct mld_group), GFP_KERNEL);
  if (!mc) return -ENOMEM;
  mc->addr = *group;
  mc->idev = idev;
  in6_dev_hold(idev);
  mc->users = 1;
  refcount_set(&mc->refcnt, 1);
  spin_lock_init(&mc->lock);
  mc->cstamp = mc->tstamp = jiffies;
  mc->filter_mode = mode;
  // mode is an array index here and must be MCAST_INCLUDE or MCAST_EXCLUDE.
  mc->filter_count[mode] = 1;
  mld_group_timer_init(mc);
  if (ipv6_addr_equal(group, &in6addr_linklocal_allnodes) || group_scope(group) < 2) mc->flags |= MAF_NOREPORT;
  spin_lock_bh(&idev->lock);
  mc->next = idev->mc.list;
  idev->mc.list = mc;
  spin_unlock_bh(&idev->lock);
  // A record of an earlier leave is taken off first; otherwise the state change timer would go on
  // reporting the leave beside the new join.
  mld_deleted_record_take(idev, mc);
  mld_group_announce(mc);
  return 0;
}

int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *group) {
  return ipv6_dev_group_add(dev, group, MCAST_EXCLUDE);
}

int ipv6_dev_group_release(struct inet6_device *idev, const struct in6_addr *group) {
  ASSERT_RTNL();
  spin_lock_bh(&idev->lock);
  struct mld_group **pp = &idev->mc.list;
  while (*pp && !ipv6_addr_equal(&(*pp)->addr, group)) pp = &(*pp)->next;
  struct mld_group *mc = *pp;
  if (!mc) {
    spin_unlock_bh(&idev->lock);
    return -ENOENT;
  }
  if (--mc->users) {
    spin_unlock_bh(&idev->lock);
    return 0;
  }
  *pp = mc->next;
  spin_unlock_bh(&idev->lock);
  // The group is already off the list, so a version 2 report built meanwhile cannot show it as
  // current while its leave is being prepared.
  mld_group_withdraw(mc);
  free_sources(mc);
  mc->filter_mode = MCAST_EXCLUDE;
  mc->filter_count[MCAST_EXCLUDE] = 1;
  mc->filter_count[MCAST_INCLUDE] = 0;
  mld_group_put(mc);
  return 0;
}

int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *group) {
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -ENODEV;
  return ipv6_dev_group_release(idev, group);
}

bool ipv6_dev_group_accepts(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src) {
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return false;
  bool ok = false;
  spin_lock_bh(&idev->lock);
  struct mld_group *mc = group_find(idev, group);
  if (mc) {
    if (!src || ipv6_addr_any(src)) {
      ok = true;
    } else {
      struct mld_source *s = mc->sources;
      while (s && !ipv6_addr_equal(&s->addr, src)) s = s->next;
      // A listed source passes if some user includes it or if not every exclude user blocks it:
      // with two exclude users, a source blocked by one passes, while one blocked by both is
      // dropped. An unlisted source passes when there is at least one exclude user.
      if (s)
        ok = s->count[MCAST_INCLUDE] || s->count[MCAST_EXCLUDE] != mc->filter_count[MCAST_EXCLUDE];
      else
        ok = mc->filter_count[MCAST_EXCLUDE] != 0;
    }
  }
  spin_unlock_bh(&idev->lock);
  return ok;
}

// ---- device life cycle -----------------------------------------------------------------------------

void ipv6_mc_device_init(struct inet6_device *idev) {
  idev->mc.tomb_list = nullptr;
  mld_device_timers_init(idev);
  mc_reset(idev);
}

// The groups the device went down with come back: the records their withdrawal kept are taken
// back (so that the sources are reported anew) and each group is announced.
void ipv6_mc_device_up(struct inet6_device *idev) {
  ASSERT_RTNL();
  mc_reset(idev);
  for (struct mld_group *mc = idev->mc.list; mc; mc = mc->next) {
    mld_deleted_record_take(idev, mc);
    mld_group_announce(mc);
  }
}

void ipv6_mc_device_remap(struct inet6_device *idev) { ipv6_mc_device_up(idev); }

void ipv6_mc_device_unmap(struct inet6_device *idev) {
  ASSERT_RTNL();
  // The groups stay on the list with their users, so a later ipv6_mc_device_up can announce them
  // again.
  for (struct mld_group *mc = idev->mc.list; mc; mc = mc->next) mld_group_withdraw(mc);
}

void ipv6_mc_device_down(struct inet6_device *idev) {
  // Withdrawal comes first: in version 2 it arms the state change timer, which the stop below then
  // cancels. The deleted records stay on their list for ipv6_mc_device_up.
  ipv6_mc_device_unmap(idev);
  mld_device_timers_stop(idev);
}

void ipv6_mc_device_destroy(struct inet6_device *idev) {
  ASSERT_RTNL();
  ipv6_mc_device_down(idev);
  // Each deleted record holds a device reference, which would keep idev alive if it stayed on the
  // list.
  mld_deleted_records_clear(idev);
  ipv6_dev_group_release(idev, &in6addr_linklocal_allnodes);
  if (idev->cnf.forwarding) ipv6_dev_group_release(idev, &all_routers);
  spin_lock_bh(&idev->lock);
  struct mld_group *mc = idev->mc.list;
  idev->mc.list = nullptr;
  spin_unlock_bh(&idev->lock);
  while (mc) {
    struct mld_group *next = mc->next;
    free_sources(mc);
    mld_group_put(mc);
    mc = next;
  }
}

// Address detection is over: robustness initial reports, the first now (version 2 only), the
// repeats by the device's timer.
void ipv6_mc_dad_done(struct inet6_device *idev) {
  // With a robustness of 2 one report goes out now and dad_count drops to 1, so the timer sends
  // the second. In version 1 mode nothing is sent but the count runs on. The interval is at least
  // 1, so the modulus is never zero.
  idev->mc.dad_count = idev->mc.robustness;
  if (!idev->mc.dad_count) return;
  if (!mld_in_v1_mode(idev)) mld_initial_report(idev);
  if (--idev->mc.dad_count) mld_dad_timer_start(idev, get_random_u32() % mld_unsolicited_interval(idev) + 2);
}

// ---- /proc/net/igmp6 and /proc/net/mcfilter6 -------------------------------------------------------

namespace {

int igmp6_show(struct seq_file *seq, void *) {
  struct net_namespace *net = seq_file_single_net(seq);
  struct net_device *dev;
  rcu_read_lock();
  for_each_netdev_rcu(net, dev) {
    struct inet6_device *idev = __in6_dev_get(dev);
    if (!idev) continue;
    spin_lock_bh(&idev->lock);
    for (struct mld_group *mc = idev->mc.list; mc; mc = mc->next) {
      // The flag alone is not enough: group_timer_fired clears it only after sending, so an
      // expired timer can still show it. timer_pending keeps the remaining time from being
      // computed from a past expiry.
      long left = (mc->flags & MAF_TIMER_RUNNING) && timer_pending(&mc->timer)
                      ? jiffies_to_clock_t((long)(mc->timer.expires - jiffies))
                      : 0;
      seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", dev->ifindex, dev->name, &mc->addr, mc->users, mc->flags,
                 left);
    }
    spin_unlock_bh(&idev->lock);
  }
  rcu_read_unlock();
  return 0;
}

int mcfilter6_show(struct seq_file *seq, void *) {
  struct net_namespace *net = seq_file_single_net(seq);
  seq_puts(seq, "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
  struct net_device *dev;
  rcu_read_lock();
  for_each_netdev_rcu(net, dev) {
    struct inet6_device *idev = __in6_dev_get(dev);
    if (!idev) continue;
    spin_lock_bh(&idev->lock);
    for (struct mld_group *mc = idev->mc.list; mc; mc = mc->next)
      for (struct mld_source *s = mc->sources; s; s = s->next)
        seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", dev->ifindex, dev->name, &mc->addr, &s->addr,
                   s->count[MCAST_INCLUDE], s->count[MCAST_EXCLUDE]);
    spin_unlock_bh(&idev->lock);
  }
  rcu_read_unlock();
  return 0;
}

void release_sock_of(struct sock **skp) {
  struct sock *sk = *skp;
  *skp = nullptr;
  if (sk && sk->socket) sock_release(sk->socket);
}

int mld_netns_init(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  struct sock *sk;
  int err = inet_ctl_sock_create(&sk, 10, 3, 58, net);
  if (err < 0) {
    pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
    return err;
  }
  inet6_sk(sk)->uc_hops = 1;
  s->mld_sk = sk;
  err = inet_ctl_sock_create(&sk, 10, 3, 58, net);
  if (err < 0) {
    pr_err("Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
    release_sock_of(&s->mld_sk);
    return err;
  }
  s->mld_autojoin_sk = sk;
  if (!proc_create_net_single("igmp6", 0444, net->proc_net, igmp6_show, nullptr)) goto out_socks;
  if (!proc_create_net_single("mcfilter6", 0444, net->proc_net, mcfilter6_show, nullptr)) {
    // The label below undoes just the sockets, so the first entry has to be removed here.
    remove_proc_entry("igmp6", net->proc_net);
    goto out_socks;
  }
  return 0;
out_socks:
  release_sock_of(&s->mld_autojoin_sk);
  release_sock_of(&s->mld_sk);
  return -ENOMEM;
}

void mld_netns_exit(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  release_sock_of(&s->mld_autojoin_sk);
  release_sock_of(&s->mld_sk);
  remove_proc_entry("mcfilter6", net->proc_net);
  remove_proc_entry("igmp6", net->proc_net);
}

struct pernet_ops_record mld_net_ops = {{}, mld_netns_init, nullptr, mld_netns_exit, nullptr, nullptr, 0};

// A request to resend membership reports: version 1 reports every group, version 2 sends the current state.
int mld_netdev_event(struct notifier_block *, unsigned long event, void *ptr) {
  if (event != NETDEV_RESEND_IGMP) return NOTIFY_DONE;
  ASSERT_RTNL();
  struct inet6_device *idev = in6_dev_get(netdev_notifier_info_to_dev(ptr));
  if (!idev) return NOTIFY_DONE;
  if (mld_in_v1_mode(idev)) {
    for (struct mld_group *mc = idev->mc.list; mc; mc = mc->next)
      if (!(mc->flags & MAF_NOREPORT)) mld_v1_join_report(mc);
  } else {
    mld_current_state_report(idev, nullptr);
  }
  in6_dev_put(idev);
  return NOTIFY_DONE;
}

struct notifier_block mld_netdev_notifier = {mld_netdev_event, nullptr, 0};

} // namespace

// The subsystem comes before the late notifier: the reports the notifier triggers go out through
// the control socket that mld_netns_init creates.
int mld_register(void) { return register_pernet_subsys(&mld_net_ops); }
int mld_register_late(void) { return register_netdevice_notifier(&mld_netdev_notifier); }
void mld_unregister(void) { unregister_pernet_subsys(&mld_net_ops); }
void mld_unregister_late(void) { unregister_netdevice_notifier(&mld_netdev_notifier); }
