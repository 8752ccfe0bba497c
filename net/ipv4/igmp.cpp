// The multicast groups each IPv4 device has joined: one record per group
// with a source filter merged from every requester (INCLUDE and EXCLUDE
// counts per group and per source), the device's link-layer filter, the
// records of left groups and sources whose deletion is still to be
// reported, the device hooks of the address layer, and the files
// /proc/net/igmp and /proc/net/mcfilter.
#include "igmp_internal.h"
#include "net/arp.h"
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/random.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// ---- modes and settings ------------------------------------------------------------------------------------

int igmp_version_of(const struct in_device *in_dev) {
  // A forced version on either the namespace-wide or the device setting counts, and so does a
  // querier deadline that has not passed yet; a zero deadline means none was heard. Version 1 is
  // tested before version 2, so the older protocol wins: with 1 forced for all and 2 on the device
  // the answer is 1. The result can change as deadlines run out, so callers ask again each time
  // instead of keeping it.
  struct inet_net_defaults *d = inet_net_defaults(igmp_dev_net(in_dev));
  int all = ipv4_setting(&d->devconf_all, IPV4_DEVCONF_FORCE_IGMP_VERSION);
  int own = ipv4_setting(&in_dev->cnf, IPV4_DEVCONF_FORCE_IGMP_VERSION);
  if (all == 1 || own == 1 || (in_dev->v1_querier_until && time_before(jiffies, in_dev->v1_querier_until)))
    return 1;
  if (all == 2 || own == 2 || (in_dev->v2_querier_until && time_before(jiffies, in_dev->v2_querier_until)))
    return 2;
  return 3;
}

unsigned long igmp_unsolicited_interval(const struct in_device *in_dev) {
  int ms = ipv4_setting(&in_dev->cnf, igmp_version_of(in_dev) == 3 ? IPV4_DEVCONF_IGMPV3_UNSOLICITED
                                                                     : IPV4_DEVCONF_IGMPV2_UNSOLICITED);
  if (ms <= 0) return 1;
  // One tick is 10 ms: a setting of 1001 gives 100 + 1 = 101 ticks, and 5 gives 0 + 1 = 1.
  unsigned long t = (unsigned long)ms / 10 + ((unsigned long)ms % 10 != 0);  // 100 ticks a second, rounded up
  return t ? t : 1;
}

// A zero robustness in the device means nothing is set there, and the namespace's igmp_qrv stands
// in.
u8 igmp_robustness(const struct in_device *in_dev) {
  return in_dev->robustness ? in_dev->robustness : (u8)inet_net_defaults(igmp_dev_net(in_dev))->igmp_qrv;
}

// The all-hosts group is not reported whatever the settings say; other link-local groups depend on
// the namespace switch. Joins and leaves both test this, so a group that was not announced is not
// withdrawn on the wire either.
bool igmp_group_reportable(struct net_namespace *net, __be32 addr) {
  if (addr == IGMP_ALL_HOSTS) return false;
  return !ipv4_is_local_multicast(addr) || inet_net_defaults(net)->igmp_link_local_mcast_reports;
}

namespace {

// A device marked dead raises no more multicast events for routing listeners.
void multicast_event(struct in_device *in_dev) {
  if (!in_dev->dead) ip_route_multicast_event(in_dev->dev);
}

void filter_update(struct in_device *in_dev, __be32 addr, bool add) {
  u8 buf[MAX_ADDR_LEN];
  // A nonzero result means the group has no link-layer address on this device, so buf holds
  // nothing usable and the filter is left alone.
  if (arp_multicast_map(addr, buf, in_dev->dev, 0)) return;
  if (add) dev_mc_add(in_dev->dev, buf);
  else dev_mc_del(in_dev->dev, buf);
}

} // namespace

// ---- group records and timers ------------------------------------------------------------------------------

void igmp_free_sources(struct ip_mc_source *s) {
  while (s) {
    struct ip_mc_source *next = s->next;
    kfree(s);
    s = next;
  }
}

// The last put also gives back the device reference taken at the join. The memory is freed after
// an RCU grace period, because a lookup that found the group before it was unlinked may still be
// reading it.
void igmp_group_put(struct ip_mc_group *g) {
  if (refcount_dec_and_test(&g->refcount)) {
    in_dev_put(g->idev);
    kfree_rcu(g, rcu);
  }
}

// The delay lies between 2 and max + 1 ticks: max 1 gives exactly 2, max 100 gives 2 to 101, and
// max 0 skips the modulo, which would divide by zero. A pending timer owns one group reference, so
// one is taken only if mod_timer found the timer idle; rearming a pending timer keeps the one it
// has.
void igmp_group_start_timer(struct ip_mc_group *g, unsigned long max) {
  unsigned long delay = (max ? get_random_u32() % max : 0) + 2;
  g->timer_pending = 1;
  if (!mod_timer(&g->report_timer, jiffies + delay)) refcount_inc(&g->refcount);
}

void igmp_group_stop_timer(struct ip_mc_group *g) {
  spin_lock_bh(&g->lock);
  // The plain decrement suffices because the caller still holds the group, so this cannot be the
  // last reference. If del_timer found nothing pending there is no timer reference to drop here.
  if (del_timer(&g->report_timer)) refcount_dec(&g->refcount);
  g->timer_pending = 0;
  g->last_reporter = 0;
  g->unsolicited_left = 0;
  spin_unlock_bh(&g->lock);
}

// Schedules the state-change reports that IGMPv3 sends for the whole device; under older versions
// this does nothing. Repeated calls restart the count and push the timer back to 2 ticks from now,
// so changes made close together share one run. As with group timers, a pending timer holds one
// device reference.
void igmp_change_event(struct in_device *in_dev) {
  if (igmp_version_of(in_dev) != 3) return;
  WRITE_ONCE(in_dev->change_reports_left, (u32)igmp_robustness(in_dev));
  if (!mod_timer(&in_dev->change_report_timer, jiffies + 2)) in_dev_hold(in_dev);
}

// Uses the hash once it exists and walks the list until then. No reference is taken on the result,
// so the caller must be inside an RCU read section or hold the RTNL for as long as it uses the
// group.
struct ip_mc_group *ip_mc_find_group(struct in_device *in_dev, __be32 addr) {
  struct ip_mc_group **hash = rcu_dereference(in_dev->mc_group_hash);
  if (hash) {
    for (struct ip_mc_group *g = rcu_dereference(hash[ip_mc_hash(addr)]); g; g = rcu_dereference(g->hash_next))
      if (g->group_addr == addr) return g;
    return nullptr;
  }
  for (struct ip_mc_group *g = rcu_dereference(in_dev->mc_groups); g; g = rcu_dereference(g->next))
    if (g->group_addr == addr) return g;
  return nullptr;
}

namespace {

void hash_insert(struct ip_mc_group **hash, struct ip_mc_group *g) {
  unsigned int b = ip_mc_hash(g->group_addr);
  // The group's own link is set before the bucket points to it, so that a concurrent reader cannot
  // step from the new head onto a stale link.
  g->hash_next = hash[b];
  rcu_assign_pointer(hash[b], g);
}

// Expects the group to be on mc_groups and counted already. The table is built when the count
// reaches 4, by walking that list, which is how the fourth group itself gets in; later groups are
// inserted one at a time.
void hash_add(struct in_device *in_dev, struct ip_mc_group *g, gfp_t gfp) {
  if (in_dev->mc_group_hash) {
    hash_insert(in_dev->mc_group_hash, g);
    return;
  }
  if (in_dev->mc_group_count < 4) return;
  auto **hash = (struct ip_mc_group **)kzalloc(sizeof(struct ip_mc_group *) * IP_MC_HASH_BUCKETS, gfp);
  if (!hash) return;  // the list alone stays in use
  // The table is filled while still private and published afterwards. A reader that sees it does
  // not fall back to the list, so a half-filled table would hide joined groups.
  for (struct ip_mc_group *p = in_dev->mc_groups; p; p = p->next) hash_insert(hash, p);
  rcu_assign_pointer(in_dev->mc_group_hash, hash);
}

void hash_remove(struct in_device *in_dev, struct ip_mc_group *g) {
  struct ip_mc_group **hash = in_dev->mc_group_hash;
  if (!hash) return;
  for (struct ip_mc_group **pp = &hash[ip_mc_hash(g->group_addr)]; *pp; pp = &(*pp)->hash_next) {
    if (*pp == g) {
      // The removed group keeps its hash_next, so a reader standing on it still reaches the rest
      // of the chain.
      rcu_assign_pointer(*pp, g->hash_next);
      return;
    }
  }
}

// A left group in IGMPv3 mode: a record on mc_deleted carries its last change reports.
void add_deleted_record(struct in_device *in_dev, struct ip_mc_group *g, gfp_t gfp) {
  auto *pmc = (struct ip_mc_group *)kzalloc(sizeof(struct ip_mc_group), gfp);
  if (!pmc) return;
  spin_lock_init(&pmc->lock);
  refcount_set(&pmc->refcount, 1);
  pmc->idev = in_dev;
  in_dev_hold(in_dev);
  pmc->group_addr = g->group_addr;
  pmc->mode_change_left = igmp_robustness(in_dev);
  pmc->filter_mode = g->filter_mode;
  // An INCLUDE group's last reports name its sources, so both lists move to the record and the
  // group is left empty; otherwise igmp_group_clear_sources, which follows on a final leave, would
  // free them. Each source gets a full set of repeats. For an EXCLUDE group the mode change alone
  // is recorded and its lists stay where they are.
  if (pmc->filter_mode == IGMP_MODE_INCLUDE) {
    spin_lock_bh(&g->lock);
    pmc->deleted_srcs = g->deleted_srcs;
    pmc->src_list = g->src_list;
    g->deleted_srcs = g->src_list = nullptr;
    for (struct ip_mc_source *s = pmc->src_list; s; s = s->next) s->change_left = pmc->mode_change_left;
    for (struct ip_mc_source *s = pmc->deleted_srcs; s; s = s->next) s->change_left = pmc->mode_change_left;
    spin_unlock_bh(&g->lock);
  }
  // The record is complete before it is linked under mc_deleted_lock. From here the list owns it,
  // with its sources and its device reference.
  spin_lock_bh(&in_dev->mc_deleted_lock);
  pmc->next = in_dev->mc_deleted;
  in_dev->mc_deleted = pmc;
  spin_unlock_bh(&in_dev->mc_deleted_lock);
}

// Takes a record that is already off mc_deleted, since nothing here unlinks it.
void free_deleted_record(struct ip_mc_group *pmc) {
  igmp_free_sources(pmc->src_list);
  igmp_free_sources(pmc->deleted_srcs);
  in_dev_put(pmc->idev);
  kfree(pmc);
}

// A group joined again while its deletion is still being reported takes the pending records back.
void igmpv3_forget_deleted(struct in_device *in_dev, struct ip_mc_group *g) {
  struct ip_mc_group *pmc = nullptr;
  // The record is unlinked under the device's lock and that lock is dropped before the group's is
  // taken, so the two are not nested here.
  spin_lock_bh(&in_dev->mc_deleted_lock);
  for (struct ip_mc_group **pp = &in_dev->mc_deleted; *pp; pp = &(*pp)->next) {
    if ((*pp)->group_addr == g->group_addr) {
      pmc = *pp;
      *pp = pmc->next;
      break;
    }
  }
  spin_unlock_bh(&in_dev->mc_deleted_lock);
  if (!pmc) return;
  spin_lock_bh(&g->lock);
  u8 qrv = igmp_robustness(in_dev);
  // For INCLUDE the lists are swapped: the group gets back the sources parked at the leave, and
  // whatever it held goes to the record, which is freed below. The recovered sources are announced
  // afresh, hence the new repeat count. For EXCLUDE it is the mode change that needs announcing
  // again.
  if (g->filter_mode == IGMP_MODE_INCLUDE) {
    struct ip_mc_source *t = g->deleted_srcs;
    g->deleted_srcs = pmc->deleted_srcs;
    pmc->deleted_srcs = t;
    t = g->src_list;
    g->src_list = pmc->src_list;
    pmc->src_list = t;
    for (struct ip_mc_source *s = g->src_list; s; s = s->next) s->change_left = qrv;
  } else {
    g->mode_change_left = qrv;
  }
  spin_unlock_bh(&g->lock);
  free_deleted_record(pmc);
}

void igmp_group_announce(struct ip_mc_group *g) {
  struct in_device *in_dev = g->idev;
  struct net_namespace *net = igmp_dev_net(in_dev);
  // The flag pairs each filter load with one unload. igmp_dev_up relies on it: the join announces
  // the all-hosts group and the loop after it announces the same group again, yet the address is
  // added once.
  if (!g->filter_loaded) {
    g->filter_loaded = 1;
    filter_update(in_dev, g->group_addr, true);
  }
  // Tested after the filter is loaded, since an unreportable group must still be received.
  if (!igmp_group_reportable(net, g->group_addr) || in_dev->dead) return;
  g->unsolicited_left = (u8)inet_net_defaults(net)->igmp_qrv;
  if (igmp_version_of(in_dev) != 3) {
    spin_lock_bh(&g->lock);
    // A max of 1 leaves no random spread, so the first report for versions 1 and 2 is due after 2
    // ticks.
    igmp_group_start_timer(g, 1);
    spin_unlock_bh(&g->lock);
    return;
  }
  // An INCLUDE join announces its sources only; an EXCLUDE one changes the mode.
  if (g->filter_mode == IGMP_MODE_EXCLUDE) g->mode_change_left = igmp_robustness(in_dev);
  igmp_change_event(in_dev);
}

void igmp_group_withdraw(struct ip_mc_group *g, gfp_t gfp) {
  struct in_device *in_dev = g->idev;
  if (g->filter_loaded) {
    g->filter_loaded = 0;
    filter_update(in_dev, g->group_addr, false);
  }
  if (!igmp_group_reportable(igmp_dev_net(in_dev), g->group_addr)) return;
  // Read before igmp_group_stop_timer, which clears the field; the version 2 branch below needs
  // the old value.
  u8 reporter = g->last_reporter;
  igmp_group_stop_timer(g);
  if (in_dev->dead) return;
  int v = igmp_version_of(in_dev);
  // Version 1 has no leave message, so membership simply stops being reported.
  if (v == 1) return;
  if (v == 2) {
    // A version 2 leave is sent just when this host was the last to report the group; otherwise
    // another member answered and is presumably still there.
    if (reporter) igmp_send_message(in_dev, g, IGMP_HOST_LEAVE_MESSAGE);
    return;
  }
  // The record must exist before the change timer is started, as it carries what the coming
  // reports have to say.
  add_deleted_record(in_dev, g, gfp);
  igmp_change_event(in_dev);
}

// Resets the group to a plain EXCLUDE with one user and no sources, so a reader that still holds
// it after the unlink gets an accept from any source. The lists are detached under the lock and
// freed outside it; lookups walk them under the same lock and so cannot meet a freed entry.
void igmp_group_clear_sources(struct ip_mc_group *g) {
  spin_lock_bh(&g->lock);
  struct ip_mc_source *a = g->src_list, *b = g->deleted_srcs;
  g->src_list = g->deleted_srcs = nullptr;
  g->filter_mode = IGMP_MODE_EXCLUDE;
  g->mode_users[IGMP_MODE_INCLUDE] = 0;
  g->mode_users[IGMP_MODE_EXCLUDE] = 1;
  spin_unlock_bh(&g->lock);
  igmp_free_sources(a);
  igmp_free_sources(b);
}

} // namespace

// Drops every pending deletion report of the device: first the records of left groups, taken off
// as a whole so the lock is held briefly, then the removed sources of groups still joined. Live
// sources on src_list are untouched.
void igmpv3_clear_deleted(struct in_device *in_dev) {
  spin_lock_bh(&in_dev->mc_deleted_lock);
  struct ip_mc_group *pmc = in_dev->mc_deleted;
  in_dev->mc_deleted = nullptr;
  spin_unlock_bh(&in_dev->mc_deleted_lock);
  while (pmc) {
    struct ip_mc_group *next = pmc->next;
    free_deleted_record(pmc);
    pmc = next;
  }
  for (struct ip_mc_group *g = rcu_dereference(in_dev->mc_groups); g; g = rcu_dereference(g->next)) {
    spin_lock_bh(&g->lock);
    struct ip_mc_source *s = g->deleted_srcs;
    g->deleted_srcs = nullptr;
    spin_unlock_bh(&g->lock);
    igmp_free_sources(s);
  }
}

// ---- joins and leaves --------------------------------------------------------------------------------------

void ip_mc_group_join_mode(struct in_device *in_dev, __be32 addr, int mode, gfp_t gfp) {
  ASSERT_RTNL();
  // The mode is used as an index into mode_users, so any other value has to stop here.
  if (mode != IGMP_MODE_EXCLUDE && mode != IGMP_MODE_INCLUDE) return;
  for (struct ip_mc_group *g = in_dev->mc_groups; g; g = g->next) {
    if (g->group_addr == addr) {
      g->join_count++;
      // With delta 0 and no sources this just counts one more requester in the given mode. It can
      // still flip the filter: an INCLUDE group joined in EXCLUDE mode goes from 0 to 1 EXCLUDE
      // users and becomes EXCLUDE.
      ip_mc_group_add_sources(in_dev, addr, mode, 0, nullptr, 0);
      return;
    }
  }
  auto *g = (struct ip_mc_group *)kzalloc(sizeof(struct ip_mc_group), gfp);
  if (!g) return;
  g->join_count = 1;
  g->idev = in_dev;
  in_dev_hold(in_dev);
  g->group_addr = addr;
  g->filter_mode = mode;
  g->mode_users[mode] = 1;
  // This first reference belongs to the device's list and is dropped by __ip_mc_dec_group or
  // igmp_dev_destroy.
  refcount_set(&g->refcount, 1);
  spin_lock_init(&g->lock);
  init_timer_key(&g->report_timer, igmp_group_timer, 0, "igmp_group_timer", nullptr);
  g->next = in_dev->mc_groups;
  // Lock, timer and counters are ready before this line because readers can find the group as soon
  // as it is published.
  rcu_assign_pointer(in_dev->mc_groups, g);
  in_dev->mc_group_count++;
  hash_add(in_dev, g, gfp);
  // Before the announcement, so that old deletion records are gone and recovered sources are in
  // place when the new reports are scheduled.
  igmpv3_forget_deleted(in_dev, g);
  igmp_group_announce(g);
  multicast_event(in_dev);
}

void __ip_mc_inc_group(struct in_device *in_dev, __be32 addr, gfp_t gfp) {
  ip_mc_group_join_mode(in_dev, addr, IGMP_MODE_EXCLUDE, gfp);
}
void ip_mc_inc_group(struct in_device *in_dev, __be32 addr) { __ip_mc_inc_group(in_dev, addr, GFP_KERNEL); }

// Each join needs one matching leave; an unknown address is ignored. While other users remain just
// join_count drops, and lowering mode_users is left to ip_mc_group_remove_sources.
void __ip_mc_dec_group(struct in_device *in_dev, __be32 addr, gfp_t gfp) {
  ASSERT_RTNL();
  for (struct ip_mc_group **pp = &in_dev->mc_groups, *g; (g = *pp); pp = &g->next) {
    if (g->group_addr != addr) continue;
    if (--g->join_count == 0) {
      hash_remove(in_dev, g);
      rcu_assign_pointer(*pp, g->next);
      in_dev->mc_group_count--;
      // The withdrawal needs the real filter mode and sources, so it comes before
      // igmp_group_clear_sources resets both. The put is last because everything above still uses
      // the group.
      igmp_group_withdraw(g, gfp);
      igmp_group_clear_sources(g);
      multicast_event(in_dev);
      igmp_group_put(g);
    }
    return;
  }
}

// ---- the source-filter merge -------------------------------------------------------------------------------

namespace {

// Takes the "before" picture for igmp_sources_set_state. It must run under the same hold of the
// group lock and ahead of any change to the counts, or turned-over sources go unnoticed.
void igmp_sources_mark_state(struct ip_mc_group *g) {
  for (struct ip_mc_source *s = g->src_list; s; s = s->next) s->was_in = igmp_source_is_in(g, s);
}

// Records the sources whose in/out state the change turned over: each gets
// change reports; one that went out is kept (or found) on deleted_srcs.
int igmp_sources_set_state(struct ip_mc_group *g) {
  u8 qrv = g->idev->robustness;
  int count = 0;
  for (struct ip_mc_source *s = g->src_list; s; s = s->next) {
    bool in = igmp_source_is_in(g, s);
    if (in && !s->was_in) {
      // A source that is in again must not also be reported as gone, so its entry on deleted_srcs
      // is dropped.
      for (struct ip_mc_source **pp = &g->deleted_srcs; *pp; pp = &(*pp)->next) {
        if ((*pp)->src_addr == s->src_addr) {
          struct ip_mc_source *d = *pp;
          *pp = d->next;
          kfree(d);
          break;
        }
      }
      s->change_left = qrv;
      count++;
    } else if (!in && s->was_in) {
      // The source stays on src_list since some requester still refers to it; a copy on
      // deleted_srcs carries the report that it went out.
      s->change_left = 0;
      struct ip_mc_source *d = g->deleted_srcs;
      while (d && d->src_addr != s->src_addr) d = d->next;
      if (!d) {
        // The group's spinlock is held, so the allocation may not sleep. If it fails the source is
        // skipped and not counted.
        d = (struct ip_mc_source *)kmalloc(sizeof(*d), GFP_ATOMIC);
        if (!d) continue;
        *d = *s;
        d->next = g->deleted_srcs;
        g->deleted_srcs = d;
      }
      d->change_left = qrv;
      count++;
    }
  }
  return count;
}

// Finds the source or appends it at the tail, where the search left pp. A new entry is zeroed, so
// was_in is false and igmp_sources_set_state will see it as newly in if the merged filter lets it
// through.
int add_one_source(struct ip_mc_group *g, int mode, __be32 addr) {
  struct ip_mc_source **pp = &g->src_list;
  while (*pp && (*pp)->src_addr != addr) pp = &(*pp)->next;
  struct ip_mc_source *s = *pp;
  if (!s) {
    s = (struct ip_mc_source *)kzalloc(sizeof(*s), GFP_ATOMIC);
    if (!s) return -ENOBUFS;
    s->src_addr = addr;
    *pp = s;
  }
  if (++s->mode_refs[mode] == 1) multicast_event(g->idev);
  return 0;
}

// Returns 1 if the source moved to deleted_srcs and so needs change reports, 0 if nothing has to
// be reported from here, and -ESRCH if no requester holds it in this mode. The entry leaves
// src_list once both counts are zero; it is kept for reporting if it was in before and the device
// speaks version 3, and freed otherwise.
int igmp_group_remove_one_source(struct ip_mc_group *g, int mode, __be32 addr) {
  struct ip_mc_source **pp = &g->src_list;
  while (*pp && (*pp)->src_addr != addr) pp = &(*pp)->next;
  struct ip_mc_source *s = *pp;
  if (!s || !s->mode_refs[mode]) return -ESRCH;
  if (--s->mode_refs[mode] == 0) multicast_event(g->idev);
  if (s->mode_refs[IGMP_MODE_EXCLUDE] || s->mode_refs[IGMP_MODE_INCLUDE]) return 0;
  *pp = s->next;
  if (s->was_in && igmp_version_of(g->idev) == 3) {
    s->change_left = igmp_robustness(g->idev);
    s->next = g->deleted_srcs;
    g->deleted_srcs = s;
    return 1;
  }
  kfree(s);
  return 0;
}

// The merged filter flipped mode: every requester's view changed at once.
void mode_changed(struct ip_mc_group *g) {
  struct in_device *in_dev = g->idev;
  u8 qrv = igmp_robustness(in_dev);
  g->mode_change_left = qrv;
  WRITE_ONCE(in_dev->change_reports_left, (u32)qrv);
  // The mode-change report takes the place of single-source changes, so their pending repeats are
  // cancelled.
  for (struct ip_mc_source *s = g->src_list; s; s = s->next) s->change_left = 0;
  igmp_change_event(in_dev);
}

} // namespace

int ip_mc_group_add_sources(struct in_device *in_dev, __be32 addr, int mode, int count, const __be32 *sources,
                            int delta) {
  if (!in_dev) return -ENODEV;
  struct ip_mc_group *g = ip_mc_find_group(in_dev, addr);
  if (!g) return -ESRCH;
  spin_lock_bh(&g->lock);
  igmp_sources_mark_state(g);
  bool isexclude = g->filter_mode == IGMP_MODE_EXCLUDE;
  // A zero delta means a requester is added along with its sources; a nonzero one means an
  // existing requester edits its list, so the number of users stays the same.
  if (!delta) g->mode_users[mode]++;
  int err = 0, i;
  for (i = 0; i < count; i++) {
    err = add_one_source(g, mode, sources[i]);
    if (err) break;
  }
  if (err) {
    if (!delta) g->mode_users[mode]--;
    // Undoes just the sources before the failed one: a failure at i = 2 takes back entries 0 and
    // 1. The filter mode has not been touched yet, so the requester count is the one other thing
    // to restore.
    for (int j = 0; j < i; j++) igmp_group_remove_one_source(g, mode, sources[j]);
  } else if (isexclude != (g->mode_users[IGMP_MODE_EXCLUDE] != 0)) {
    if (g->mode_users[IGMP_MODE_EXCLUDE]) g->filter_mode = IGMP_MODE_EXCLUDE;
    else if (g->mode_users[IGMP_MODE_INCLUDE]) g->filter_mode = IGMP_MODE_INCLUDE;
    mode_changed(g);
  } else if (igmp_sources_set_state(g)) {
    igmp_change_event(in_dev);
  }
  spin_unlock_bh(&g->lock);
  return err;
}

void ip_mc_group_remove_sources(struct in_device *in_dev, __be32 addr, int mode, int count, const __be32 *sources,
                                int delta) {
  if (!in_dev) return;
  struct ip_mc_group *g = ip_mc_find_group(in_dev, addr);
  if (!g) return;
  spin_lock_bh(&g->lock);
  igmp_sources_mark_state(g);
  if (!delta) {
    // With no requester in this mode there is nothing to take away, and lowering the count would
    // wrap it or make it negative.
    if (!g->mode_users[mode]) {
      spin_unlock_bh(&g->lock);
      return;
    }
    g->mode_users[mode]--;
  }
  // A removed source is no longer on src_list, where igmp_sources_set_state looks, so its change
  // has to be remembered separately.
  bool changed = false;
  for (int i = 0; i < count; i++)
    if (igmp_group_remove_one_source(g, mode, sources[i]) == 1) changed = true;
  // The last EXCLUDE user leaving turns the filter to INCLUDE if INCLUDE users remain. With no
  // user left in either mode the mode is kept as it is. In the other branch igmp_sources_set_state
  // stands first in the condition on purpose: after a true changed it would be skipped and its
  // sources left without reports.
  if (g->filter_mode == IGMP_MODE_EXCLUDE && !g->mode_users[IGMP_MODE_EXCLUDE] && g->mode_users[IGMP_MODE_INCLUDE]) {
    g->filter_mode = IGMP_MODE_INCLUDE;
    mode_changed(g);
  } else if (igmp_sources_set_state(g) || changed) {
    igmp_change_event(in_dev);
  }
  spin_unlock_bh(&g->lock);
}

int ip_mc_device_accepts(struct in_device *in_dev, __be32 group, __be32 source, u8 protocol) {
  if (!in_dev) return 0;
  struct ip_mc_group *g = ip_mc_find_group(in_dev, group);
  if (!g) return 0;
  // Protocol 2 and a zero source pass on membership alone, without looking at the source filter.
  if (protocol == 2 || !source) return 1;
  spin_lock_bh(&g->lock);
  struct ip_mc_source *s = g->src_list;
  while (s && s->src_addr != source) s = s->next;
  int rv;
  // A listed source passes if some requester includes it or if at least one EXCLUDE requester does
  // not block it. With two EXCLUDE users and one blocking the source, 1 != 2 accepts it; when both
  // block it, 2 != 2 is false and it is refused. An unlisted source passes if there is any EXCLUDE
  // user.
  if (s) rv = s->mode_refs[IGMP_MODE_INCLUDE] || s->mode_refs[IGMP_MODE_EXCLUDE] != g->mode_users[IGMP_MODE_EXCLUDE];
  else rv = g->mode_users[IGMP_MODE_EXCLUDE] != 0;
  spin_unlock_bh(&g->lock);
  return rv;
}

// ---- device hooks ------------------------------------------------------------------------------------------

namespace {

// Runs at init and again at every up, so values changed while the device was running do not
// outlive a restart.
void set_query_defaults(struct in_device *in_dev) {
  in_dev->query_interval = IGMP_QUERY_INTERVAL;
  in_dev->query_response_interval = IGMP_QUERY_RESPONSE_INTERVAL;
  in_dev->robustness = (u8)inet_net_defaults(igmp_dev_net(in_dev))->igmp_qrv;
}

void stop_device_timers(struct in_device *in_dev) {
  WRITE_ONCE(in_dev->change_reports_left, 0u);
  // The put matches the hold that came with arming the timer, and is due just when del_timer
  // really cancelled a pending one.
  if (del_timer(&in_dev->change_report_timer)) in_dev_put(in_dev);
  in_dev->general_query_pending = 0;
  if (del_timer(&in_dev->general_query_timer)) in_dev_put(in_dev);
}

} // namespace

// Must precede the first join on the device, which takes this lock and may arm the change timer.
void igmp_dev_init(struct in_device *in_dev) {
  ASSERT_RTNL();
  spin_lock_init(&in_dev->mc_deleted_lock);
  init_timer_key(&in_dev->general_query_timer, igmp_general_query_timer, 0, "igmp_general_query", nullptr);
  init_timer_key(&in_dev->change_report_timer, igmp_change_timer, 0, "igmp_change_report", nullptr);
  set_query_defaults(in_dev);
}

void igmp_dev_up(struct in_device *in_dev) {
  ASSERT_RTNL();
  set_query_defaults(in_dev);
  // Joined before the loop, which then goes over it together with the groups kept from before the
  // device went down.
  ip_mc_group_join_mode(in_dev, IGMP_ALL_HOSTS, IGMP_MODE_EXCLUDE, GFP_KERNEL);
  for (struct ip_mc_group *g = in_dev->mc_groups; g; g = g->next) {
    igmpv3_forget_deleted(in_dev, g);
    igmp_group_announce(g);
  }
}

void igmp_dev_down(struct in_device *in_dev) {
  ASSERT_RTNL();
  // Groups stay on the list with their join counts, so igmp_dev_up can announce them again. This
  // comes before the timers are stopped because a version 3 withdrawal arms the change timer; the
  // records it leaves on mc_deleted are taken back at the next up.
  for (struct ip_mc_group *g = in_dev->mc_groups; g; g = g->next) igmp_group_withdraw(g, GFP_KERNEL);
  stop_device_timers(in_dev);
  __ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS, GFP_KERNEL);
}

// Withdraws the groups but keeps them joined, and leaves the device timers running; igmp_dev_remap
// is the counterpart.
void igmp_dev_unmap(struct in_device *in_dev) {
  ASSERT_RTNL();
  for (struct ip_mc_group *g = in_dev->mc_groups; g; g = g->next) igmp_group_withdraw(g, GFP_KERNEL);
}

void igmp_dev_remap(struct in_device *in_dev) {
  ASSERT_RTNL();
  for (struct ip_mc_group *g = in_dev->mc_groups; g; g = g->next) {
    igmpv3_forget_deleted(in_dev, g);
    igmp_group_announce(g);
  }
}

void igmp_dev_destroy(struct in_device *in_dev) {
  ASSERT_RTNL();
  igmp_dev_down(in_dev);
  // After igmp_dev_down, whose withdrawals can add records. Each record holds a device reference
  // that has to be given back.
  igmpv3_clear_deleted(in_dev);
  // Removes the remaining groups whatever their join_count, always taking the head. Each put drops
  // the list's reference; the group and its device reference go once no other holder is left.
  while (struct ip_mc_group *g = in_dev->mc_groups) {
    hash_remove(in_dev, g);
    rcu_assign_pointer(in_dev->mc_groups, g->next);
    in_dev->mc_group_count--;
    igmp_group_clear_sources(g);
    igmp_group_put(g);
  }
}

// ---- /proc/net/igmp and /proc/net/mcfilter, the auto-join socket -------------------------------------------

namespace {

struct igmp_net {
  struct sock *autojoin;
};
unsigned int igmp_net_id;

const char *version_name(int v) { return v == 1 ? "V1" : v == 2 ? "V2" : "V3"; }

int igmp_show(struct seq_file *seq, void *) {
  struct net_namespace *net = seq_file_single_net(seq);
  seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
  struct net_device *dev;
  rcu_read_lock();
  for_each_netdev_rcu(net, dev) {
    struct in_device *in_dev = (struct in_device *)rcu_dereference(dev->ip_ptr);
    if (!in_dev) continue;
    struct ip_mc_group *g = rcu_dereference(in_dev->mc_groups);
    if (!g) continue;
    seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, in_dev->mc_group_count,
               version_name(igmp_version_of(in_dev)));
    for (; g; g = rcu_dereference(g->next)) {
      spin_lock_bh(&g->lock);
      long left = 0;
      // The remaining time is printed as 0 unless the timer is pending and its expiry lies ahead;
      // the unsigned difference would otherwise come out huge.
      if (g->timer_pending && timer_pending(&g->report_timer) && time_after(g->report_timer.expires, jiffies))
        left = jiffies_to_clock_t((long)(g->report_timer.expires - jiffies));
      seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", (u32)g->group_addr, (int)g->join_count,
                 (int)g->timer_pending, (unsigned long)left, (int)g->last_reporter);
      spin_unlock_bh(&g->lock);
    }
  }
  rcu_read_unlock();
  return 0;
}

int mcfilter_show(struct seq_file *seq, void *) {
  struct net_namespace *net = seq_file_single_net(seq);
  seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
  struct net_device *dev;
  rcu_read_lock();
  for_each_netdev_rcu(net, dev) {
    struct in_device *in_dev = (struct in_device *)rcu_dereference(dev->ip_ptr);
    if (!in_dev) continue;
    for (struct ip_mc_group *g = rcu_dereference(in_dev->mc_groups); g; g = rcu_dereference(g->next)) {
      spin_lock_bh(&g->lock);
      // One row per source, so a group without sources does not appear. The name is cut to six
      // characters: enp0s31f6 prints as enp0s3.
      for (struct ip_mc_source *s = g->src_list; s; s = s->next)
        seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name, host_of(g->group_addr),
                   host_of(s->src_addr), (unsigned long)s->mode_refs[IGMP_MODE_INCLUDE],
                   (unsigned long)s->mode_refs[IGMP_MODE_EXCLUDE]);
      spin_unlock_bh(&g->lock);
    }
  }
  rcu_read_unlock();
  return 0;
}

int igmp_namespace_setup(struct net_namespace *net) {
  auto *st = (struct igmp_net *)net_generic(net, igmp_net_id);
  // Each later failure removes the entries made before it, so a failed setup leaves no files
  // behind. A socket error is logged with its own code but returned as -ENOMEM.
  if (!proc_create_net_single("igmp", 0444, net->proc_net, igmp_show, nullptr)) return -ENOMEM;
  if (!proc_create_net_single("mcfilter", 0444, net->proc_net, mcfilter_show, nullptr)) {
    remove_proc_entry("igmp", net->proc_net);
    return -ENOMEM;
  }
  struct sock *sk;
  int err = inet_ctl_sock_create(&sk, 2, 2, 0, net);
  if (err < 0) {
    pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
    remove_proc_entry("mcfilter", net->proc_net);
    remove_proc_entry("igmp", net->proc_net);
    return -ENOMEM;
  }
  st->autojoin = sk;
  return 0;
}

void igmp_namespace_teardown(struct net_namespace *net) {
  auto *st = (struct igmp_net *)net_generic(net, igmp_net_id);
  remove_proc_entry("mcfilter", net->proc_net);
  remove_proc_entry("igmp", net->proc_net);
  struct sock *sk = st->autojoin;
  st->autojoin = nullptr;
  if (sk && sk->socket) sock_release(sk->socket);
}

// Registration fills in igmp_net_id and gives each namespace a zeroed igmp_net of this size, which
// net_generic then finds by that id.
struct pernet_ops_record igmp_net_ops = {
    .init = igmp_namespace_setup, .exit = igmp_namespace_teardown, .id = &igmp_net_id, .size = sizeof(struct igmp_net),
};

struct notifier_block igmp_notifier = {igmp_device_event, nullptr, 0};

} // namespace

// Usable after igmp_init has registered the namespace hooks; the pointer is null once the
// namespace is torn down, and no reference is taken for the caller.
struct sock *igmp_autojoin_socket(struct net_namespace *net) {
  return ((struct igmp_net *)net_generic(net, igmp_net_id))->autojoin;
}

int __init igmp_init(void) {
  int err = register_pernet_subsys(&igmp_net_ops);
  if (err) return err;
  // Device events come second so that the per-namespace state exists before the first one arrives;
  // if this fails, the namespace hooks are taken back.
  err = register_netdevice_notifier(&igmp_notifier);
  if (err) unregister_pernet_subsys(&igmp_net_ops);
  return err;
}
