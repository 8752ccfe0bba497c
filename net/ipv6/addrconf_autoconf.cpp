// Address autoconfiguration: duplicate address detection of each new
// address (its probes, success, and what a conflict does), router
// solicitation once a device's link-local address is usable, the prefix
// options of router advertisements turned into on-link routes and
// addresses, and the periodic check that deprecates and deletes addresses
// whose lifetimes ran out.
#include "net/addrconf.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/mcast6.h"
#include "net/ndisc.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/err.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"

namespace {

// Moves each address through the states PREDAD, DAD and POSTDAD, with ERRDAD as the detour after a
// conflict. The steps run from a delayed work item that takes the routing lock, or directly when
// the caller holds it. Success announces the address and may start router solicitations, which a
// timer repeats. Received prefix options create addresses that enter the same states and refresh
// the lifetimes of known ones; one global work item checks these over the whole hash and queues
// itself for the nearest deadline. A pending detection step or solicitation timer owns a
// reference, so arming and cancelling must keep the counts in step.
constexpr int RTM_NEWADDR = 20, RTM_NEWPREFIX = 52;
constexpr u32 LIFETIME_CAP_SECS = 21474836;         // seconds that still fit in ticks
constexpr u32 MIN_VALID_ON_REFRESH = 7200;          // seconds an advertisement cannot shorten below
constexpr unsigned long CHECK_INTERVAL = 120 * HZ;  // the lifetime check runs at least this often
// FUZZ_MINUS lets a lifetime count as over 1/50 second early, FUZZ is the delay accepted to land
// on a whole second, and FUZZ_MAX is the least wait before the next check.
constexpr unsigned long FUZZ_MINUS = HZ / 50, FUZZ = HZ / 4, FUZZ_MAX = HZ;

struct delayed_work_item lifetime_work;

struct ipv6_device_config *conf_all(const struct inet6_device *idev) {
  return ipv6_net(dev_net(idev->dev))->devconf_all;
}

// Whether the device takes router advertisements.
bool accepts_ra(const struct inet6_device *idev) {
  // A forwarding device ignores advertisements unless accept_ra is exactly 2; otherwise any
  // non-zero value will do.
  return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}

int retrans_time(const struct inet6_device *idev) {
  // Without neighbour parameters one second is used. The lower bound of 1 tick keeps dad_step from
  // probing again without a pause.
  int t = idev->nd_parms ? neigh_var(idev->nd_parms, NEIGH_VAR_RETRANS_TIME) : HZ;
  return t > 0 ? t : 1;
}

// Solicitation intervals: 0.9 to 1.1 times the base at first, then about
// doubling each time up to (0.9 to 1.1 times) the bound.
int backoff_initial(int irt) {
  // A base of 4000 gives 3600 to 4400. The product can pass 32 bits (1100000 * 4000 is 4.4
  // billion), hence u64.
  u64 tmp = (900000u + prandom_u32() % 200001u) * (u64)irt;
  return (int)(tmp / 1000000u);
}

int backoff_update(int rt, int mrt) {
  u64 tmp = (1900000u + prandom_u32() % 200001u) * (u64)rt;
  u64 next = tmp / 1000000u;
  // With rt 4000, next lies between 7600 and 8400. Once it exceeds mrt the result is drawn around
  // mrt instead, and so may be up to a tenth above it.
  if (next > (u64)mrt) next = ((900000u + prandom_u32() % 200001u) * (u64)mrt) / 1000000u;
  return (int)next;
}

// Starts the solicitation timer; a pending timer holds one record reference.
void rs_timer_arm(struct inet6_device *idev, unsigned long when) {
  // The callers hold idev->lock, so the test and the arming go together. Without the test, moving
  // a pending timer would take a second reference that nobody returns.
  if (!timer_pending(&idev->rs_timer)) in6_dev_hold(idev);
  mod_timer(&idev->rs_timer, jiffies + when);
}

// Schedules the address's DAD step; a pending step holds one reference.
void dad_schedule(struct inet6_address *ifp, unsigned long delay) {
  // The reference is taken first, since the step could run and drop it before this function
  // returns. If the work was already queued, that queueing owns one and the extra goes back.
  inet6_address_hold(ifp);
  if (mod_delayed_work(addrconf_wq, &ifp->dad_work, delay)) inet6_address_put(ifp);
}

// ifp is the device's only link-local address that is permanent and done with detection.
bool only_link_local(struct inet6_device *idev, const struct inet6_address *ifp) {
  bool alone = true;
  spin_lock_bh(&idev->lock);
  struct inet6_address *other;
  list_for_each_entry(other, &idev->addr_list, if_list) {
    if (other == ifp || other->scope != IPV6_ADDR_LINKLOCAL) continue;
    if ((other->flags & IFA6_F_PERMANENT) &&
        !(other->flags & (IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC | IFA6_F_DADFAILED))) {
      alone = false;
      break;
    }
  }
  spin_unlock_bh(&idev->lock);
  return alone;
}

void dad_succeeded(struct inet6_address *ifp, bool bump, bool send_na) {
  struct inet6_device *idev = ifp->idev;
  struct net_device *dev = idev->dev;
  // Detection is over, so a step still queued is dropped together with its reference.
  if (cancel_delayed_work(&ifp->dad_work)) inet6_address_put(ifp);
  // This also inserts the host route if it is not in the tree yet.
  inet6_address_notify(RTM_NEWADDR, ifp);
  bool send_rs = false;
  // Solicitations need a usable link-local source, so the first such address starts them; a later
  // address finds another one finished and does not start them again.
  if (ifp->scope == IPV6_ADDR_LINKLOCAL && only_link_local(idev, ifp)) {
    ipv6_mc_dad_done(idev);
    send_rs = accepts_ra(idev) && idev->cnf.router_solicitations != 0 && !(dev->flags & IFF_LOOPBACK) &&
              dev->type != 768;
  }
  if (send_na && (idev->cnf.ndisc_notify || conf_all(idev)->ndisc_notify))
    nd_send_advertisement(dev, &in6addr_linklocal_allnodes, &ifp->addr, idev->cnf.forwarding != 0, false, true, true);
  if (send_rs) {
    struct in6_addr lladdr;
    if (ipv6_link_local_lookup(dev, &lladdr, IFA6_F_TENTATIVE)) return;
    nd_send_router_solicitation(dev, &lladdr, &in6addr_linklocal_allrouters);
    spin_lock_bh(&idev->lock);
    idev->rs_interval = backoff_initial(idev->cnf.router_solicitation_interval);
    // The solicitation just sent counts as the first probe, and rs_timer_fn goes on from 1.
    idev->rs_probes = 1;
    idev->if_flags |= IF6_RS_SENT;
    rs_timer_arm(idev, (unsigned long)idev->rs_interval);
    spin_unlock_bh(&idev->lock);
  }
  if (bump) atomic_inc(&ipv6_net(dev_net(dev))->rt_genid);
  if (ifp->flags & IFA6_F_TEMPORARY) addrconf_lifetime_kick();
}

// Ends detection of ifp, failed or not; consumes the caller's reference.
void dad_halt(struct inet6_address *ifp, bool failed) {
  if (failed) {
    spin_lock_bh(&ifp->lock);
    ifp->flags |= IFA6_F_DADFAILED;
    spin_unlock_bh(&ifp->lock);
  }
  if (failed && (ifp->flags & IFA6_F_TEMPORARY)) {
    struct inet6_address *ifpub = ifp->ifpub;
    if (ifpub) {
      // The replacement is made before the failed address is deleted, because deletion clears
      // ifpub and drops the reference behind it.
      inet6_address_hold(ifpub);
      ipv6_create_tempaddr(ifpub, false);
      inet6_address_put(ifpub);
    }
    inet6_address_delete(ifp);
  } else if ((ifp->flags & IFA6_F_PERMANENT) || !failed) {
    // A permanent address stays on the device after a failure, tentative and marked failed, so
    // ipv6_chk_addr rejects it. Without a failure this is a mere postponement: the address stays
    // tentative until the link is ready.
    if (cancel_delayed_work(&ifp->dad_work)) inet6_address_put(ifp);
    spin_lock_bh(&ifp->lock);
    ifp->flags |= IFA6_F_TENTATIVE;
    // Once a duplicate is found the address loses its early use, which the optimistic bit would
    // still allow.
    if (failed) ifp->flags &= ~IFA6_F_OPTIMISTIC;
    spin_unlock_bh(&ifp->lock);
    if (failed) inet6_address_notify(0, ifp);
    inet6_address_put(ifp);
  } else {
    inet6_address_delete(ifp);
  }
}

// The start of detection: the random wait before the first probe, the
// nonce the probes carry, and the number of probes.  ifp->lock is held.
void dad_arm(struct inet6_address *ifp) {
  struct inet6_device *idev = ifp->idev;
  unsigned long delay = 0;
  // An optimistic address probes at once. For others a setting of 100 gives a wait of 0 to 99
  // ticks.
  if (!(ifp->flags & IFA6_F_OPTIMISTIC) && idev->cnf.router_solicitation_delay > 0)
    delay = prandom_u32() % (u32)idev->cnf.router_solicitation_delay;
  u64 nonce = 0;
  if (idev->cnf.enhanced_dad || conf_all(idev)->enhanced_dad) {
    do {
      // Six random bytes go into the eight-byte variable and the rest stays zero. Zero stands for
      // no nonce, so it is drawn again.
      get_random_bytes(&nonce, 6);
    } while (nonce == 0);
  }
  ifp->dad_nonce = nonce;
  // With a count of 0 the next step completes without sending a probe.
  ifp->dad_probes = (u8)(idev->cnf.dad_transmits > 0 ? idev->cnf.dad_transmits : 0);
  dad_schedule(ifp, delay);
}

// Completion: at once for addresses that need no probes, else after the last one.  ifp->lock is held.
void dad_skip(struct inet6_address *ifp) {
  // Entered with ifp->lock held and left with it released, so callers must return without
  // unlocking. Both values are read before the flags they depend on are cleared.
  bool bump = ifp->flags & IFA6_F_TENTATIVE;
  bool send_na = bump && !(ifp->flags & IFA6_F_OPTIMISTIC);
  ifp->flags &= ~(IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC | IFA6_F_DADFAILED);
  if (ifp->state == INET6_IFADDR_STATE_DAD) ifp->state = INET6_IFADDR_STATE_POSTDAD;
  spin_unlock_bh(&ifp->lock);
  dad_succeeded(ifp, bump, send_na);
}

void dad_begin(struct inet6_address *ifp) {
  struct inet6_device *idev = ifp->idev;
  struct net_device *dev = idev->dev;
  // The group is joined before the first probe, so that another node probing for the same address
  // is heard from the start.
  addrconf_solicited_join(dev, &ifp->addr);
  // Nodes that start together draw different waits.
  prandom_seed(ifp->addr.s6_addr32[3]);
  spin_lock_bh(&ifp->lock);
  if (ifp->state == INET6_IFADDR_STATE_DEAD) {
    spin_unlock_bh(&ifp->lock);
    return;
  }
  // Detection is switched off by the settings only when both the namespace-wide and the device
  // value are below 1; either one at 1 or more keeps it on.
  if ((dev->flags & (IFF_LOOPBACK | IFF_NOARP)) || (conf_all(idev)->accept_dad < 1 && idev->cnf.accept_dad < 1) ||
      !(ifp->flags & IFA6_F_TENTATIVE) || (ifp->flags & IFA6_F_NODAD)) {
    dad_skip(ifp);
    return;
  }
  if (!(idev->if_flags & IF6_READY)) {
    // Taken up again when the link becomes ready.
    spin_unlock_bh(&ifp->lock);
    // dad_halt consumes a reference while the caller still returns its own, so an extra one is
    // supplied. The state stays DAD, which is what addrconf_dad_restart_all looks for when restart
    // is false.
    inet6_address_hold(ifp);
    dad_halt(ifp, false);
    return;
  }
  if ((ifp->flags & IFA6_F_OPTIMISTIC) && ifp->rt && !ifp->rt->node) {
    spin_unlock_bh(&ifp->lock);
    // Optimistic use needs the host route before detection ends. The spinlock is not held across
    // the insertion.
    ip6_route_insert_entry(dev_net(dev), ifp->rt);
    spin_lock_bh(&ifp->lock);
  }
  dad_arm(ifp);
  spin_unlock_bh(&ifp->lock);
}

// One step of detection, the routing lock held.
void dad_step(struct inet6_address *ifp) {
  struct inet6_device *idev = ifp->idev;
  struct net_device *dev = idev->dev;
  enum class act { process, begin, abort } action = act::process;
  // PREDAD starts detection, ERRDAD aborts it, and other states go on to the probing part.
  // Changing the state under the lock makes each request take effect once.
  spin_lock_bh(&ifp->lock);
  if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
    action = act::begin;
    ifp->state = INET6_IFADDR_STATE_DAD;
  } else if (ifp->state == INET6_IFADDR_STATE_ERRDAD) {
    action = act::abort;
    ifp->state = INET6_IFADDR_STATE_POSTDAD;
  }
  spin_unlock_bh(&ifp->lock);
  if (action == act::begin) {
    dad_begin(ifp);
    return;
  }
  if (action == act::abort) {
    bool disable = false;
    // A value above 1 asks for more than dropping the address: if the duplicate is the link-local
    // address built from the hardware identifier, IPv6 is turned off on the device. The code
    // rebuilds that address from 0xfe, 0x80, zeros and the identifier to compare.
    if ((conf_all(idev)->accept_dad > 1 || idev->cnf.accept_dad > 1) && !idev->cnf.disable_ipv6 &&
        !(ifp->flags & IFA6_F_STABLE_PRIVACY)) {
      struct in6_addr addr = {};
      addr.s6_addr[0] = 0xfe;
      addr.s6_addr[1] = 0x80;
      if (!ipv6_interface_id_from_hw(addr.s6_addr + 8, dev) && ipv6_addr_equal(&ifp->addr, &addr)) {
        idev->cnf.disable_ipv6 = 1;
        pr_info("IPv6: %s: IPv6 being disabled!\n", dev->name);
        disable = true;
      }
    }
    // One reference for dad_halt to consume; the one the caller works with is returned by the
    // caller.
    inet6_address_hold(ifp);
    dad_halt(ifp, true);
    if (disable) addrconf_device_down(dev, false);
    return;
  }
  if (!ifp->dad_probes) {
    spin_lock_bh(&ifp->lock);
    // Moving DAD to POSTDAD claims the success. addrconf_dad_conflict acts only in state DAD, so a
    // conflict either came first, and this step ends, or it comes too late to matter.
    bool was_dad = ifp->state == INET6_IFADDR_STATE_DAD;
    if (was_dad) ifp->state = INET6_IFADDR_STATE_POSTDAD;
    spin_unlock_bh(&ifp->lock);
    if (!was_dad) return;
  }
  spin_lock_bh(&ifp->lock);
  if (idev->dead || !(idev->if_flags & IF6_READY) || ifp->state == INET6_IFADDR_STATE_DEAD) {
    spin_unlock_bh(&ifp->lock);
    return;
  }
  if (!ifp->dad_probes) {
    dad_skip(ifp);
    return;
  }
  // With dad_transmits 1, the first step sends its probe and leaves 0; the step one retransmission
  // time later finds 0 and completes. That wait is the time other nodes have to object.
  ifp->dad_probes--;
  dad_schedule(ifp, (unsigned long)retrans_time(idev));
  // Copied under the lock, because the probe is built and sent after it is dropped.
  struct in6_addr target = ifp->addr, group;
  u64 nonce = ifp->dad_nonce;
  spin_unlock_bh(&ifp->lock);
  addrconf_solicited_node(&target, &group);
  nd_send_solicitation(dev, &target, &group, &in6addr_any, nonce);
}

void rs_timer_fn(struct wheel_timer *t) {
  struct inet6_device *idev = container_of(t, struct inet6_device, rs_timer);
  struct net_device *dev = idev->dev;
  struct in6_addr lladdr;
  spin_lock_bh(&idev->lock);
  // The label out expects idev->lock to be held, the label put expects it released.
  if (idev->dead || !(idev->if_flags & IF6_READY) || !accepts_ra(idev) || (idev->if_flags & IF6_RA_RCVD)) goto out;
  // With 3 solicitations, the first was sent before the timer started and left rs_probes at 1. The
  // timer sends at 1 and at 2, and at 3 it stops. A negative setting sets no limit.
  if (idev->rs_probes++ < idev->cnf.router_solicitations || idev->cnf.router_solicitations < 0) {
    spin_unlock_bh(&idev->lock);
    // The lookup takes the record lock itself: the list may change meanwhile.
    if (ipv6_link_local_lookup(dev, &lladdr, IFA6_F_TENTATIVE)) goto put;
    nd_send_router_solicitation(dev, &lladdr, &in6addr_linklocal_allrouters);
    spin_lock_bh(&idev->lock);
    idev->rs_interval = backoff_update(idev->rs_interval, idev->cnf.router_solicitation_max_interval);
    // The wait after the last solicitation is the shorter start delay.
    rs_timer_arm(idev, (unsigned long)(idev->rs_probes == idev->cnf.router_solicitations
                                           ? idev->cnf.router_solicitation_delay
                                           : idev->rs_interval));
  }
out:
  spin_unlock_bh(&idev->lock);
put:
  // Returns the reference of the timer that just fired; if it was started again, rs_timer_arm took
  // a new one.
  in6_dev_put(idev);
}

unsigned int address_count(struct inet6_device *idev) {
  unsigned int n = 0;
  spin_lock_bh(&idev->lock);
  struct list_head *p;
  list_for_each(p, &idev->addr_list) n++;
  spin_unlock_bh(&idev->lock);
  return n;
}

// A stable-privacy address that met a duplicate: the next identifier for
// the same prefix, checked after the namespace's "idgen_delay".
void stable_privacy_retry(struct inet6_address *ifp) {
  struct inet6_device *idev = ifp->idev;
  struct net_device *dev = idev->dev;
  struct ipv6_netns_state *s = ipv6_net(dev_net(dev));
  int retries = ifp->stable_privacy_retry + 1;
  // With idgen_retries 3, retry numbers 1 to 3 each give a new address and the fourth conflict
  // gives up. The number is handed on from address to address, since each retry creates a new
  // record.
  if (retries > s->idgen_retries) {
    if (net_ratelimit())
      pr_info("IPv6: %s: privacy stable address generation failed because of DAD conflicts!\n", dev->name);
    return;
  }
  struct in6_addr addr = ifp->addr;
  // Rewrites the interface part of addr for this retry number; a non-zero result means that no
  // identifier could be made.
  if (ipv6_stable_interface_id(&addr, (u8)retries, idev)) return;
  if (idev->cnf.max_addresses && address_count(idev) >= (unsigned int)idev->cnf.max_addresses) return;
  if (net_ratelimit()) pr_info("IPv6: %s: generating new stable privacy address because of DAD conflict\n", dev->name);
  struct inet6_address_config cfg = {};
  cfg.pfx = &addr;
  cfg.plen = ifp->prefix_len;
  // The outcome of the old detection must not carry over. inet6_address_create marks the new
  // address tentative itself.
  cfg.ifa_flags = ifp->flags & ~(IFA6_F_DADFAILED | IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC);
  cfg.valid_lft = ifp->valid_lft;
  cfg.preferred_lft = ifp->prefered_lft;
  cfg.scope = ifp->scope;
  // This may run while a received packet is handled, so creation must not block.
  struct inet6_address *ifp2 = inet6_address_create(idev, &cfg, false, nullptr);
  if (IS_ERR(ifp2)) return;
  spin_lock_bh(&ifp2->lock);
  ifp2->stable_privacy_retry = (u8)retries;
  ifp2->state = INET6_IFADDR_STATE_PREDAD;
  spin_unlock_bh(&ifp2->lock);
  dad_schedule(ifp2, (unsigned long)(s->idgen_delay > 0 ? s->idgen_delay : 0));
  // The device list and the queued step hold references of their own, so the one from creation can
  // go.
  inet6_address_put(ifp2);
}

// Lifetimes in seconds as ticks, capped where they would overflow.
unsigned long lifetime_ticks(u32 secs) {
  return (unsigned long)(secs < LIFETIME_CAP_SECS ? secs : LIFETIME_CAP_SECS) * HZ;
}

} // namespace

// ---- duplicate address detection ----------------------------------------------------------------------

void addrconf_dad_work(struct work_item *w) {
  struct inet6_address *ifp = container_of(to_delayed_work(w), struct inet6_address, dad_work);
  // The work queue may sleep, so the routing lock that dad_step needs can be awaited here. The put
  // at the end returns the reference dad_schedule took for this run.
  rtnl_lock();
  dad_step(ifp);
  rtnl_unlock();
  inet6_address_put(ifp);
}

void addrconf_dad_schedule(struct inet6_address *ifp, unsigned long delay) { dad_schedule(ifp, delay); }

void addrconf_dad_launch(struct inet6_address *ifp) {
  // For callers without the routing lock: only the state is set, and the first step is left to the
  // queue. A dead address is not revived.
  spin_lock_bh(&ifp->lock);
  bool launch = ifp->state != INET6_IFADDR_STATE_DEAD;
  if (launch) ifp->state = INET6_IFADDR_STATE_PREDAD;
  spin_unlock_bh(&ifp->lock);
  if (launch) dad_schedule(ifp, 0);
}

void addrconf_dad_start(struct inet6_address *ifp) {
  ASSERT_RTNL();
  spin_lock_bh(&ifp->lock);
  bool begin = ifp->state != INET6_IFADDR_STATE_DEAD;
  if (begin) ifp->state = INET6_IFADDR_STATE_PREDAD;
  spin_unlock_bh(&ifp->lock);
  // The caller holds the routing lock: the first step runs now, so that an
  // address needing no probes is usable on return.
  if (begin) dad_step(ifp);
}

void addrconf_dad_restart_all(struct inet6_device *idev, bool restart) {
  spin_lock_bh(&idev->lock);
  struct inet6_address *ifp;
  list_for_each_entry(ifp, &idev->addr_list, if_list) {
    // Nested inside idev->lock, in that order. Bottom halves are already off, so the plain variant
    // is enough.
    spin_lock(&ifp->lock);
    if ((ifp->flags & IFA6_F_TENTATIVE) && ifp->state == INET6_IFADDR_STATE_DAD) {
      if (restart) ifp->state = INET6_IFADDR_STATE_PREDAD;
      // Without restart, the addresses in state DAD stay in it and get a full set of probes again.
      // With restart, each address that is not dead goes back to PREDAD and so passes through
      // dad_begin once more.
      dad_arm(ifp);
    } else if (restart && ifp->state != INET6_IFADDR_STATE_DEAD) {
      ifp->state = INET6_IFADDR_STATE_PREDAD;
      dad_arm(ifp);
    }
    spin_unlock(&ifp->lock);
  }
  spin_unlock_bh(&idev->lock);
}

void addrconf_dad_conflict(struct skbuff *skb, struct inet6_address *ifp) {
  struct net_device *dev = ifp->idev->dev;
  spin_lock_bh(&ifp->lock);
  // Just the first conflict during detection counts; repeated reports, and those for addresses
  // that have finished, end here. Either way the reference passed in is consumed.
  if (ifp->state != INET6_IFADDR_STATE_DAD) {
    spin_unlock_bh(&ifp->lock);
    inet6_address_put(ifp);
    return;
  }
  // Leaving DAD at once makes further reports harmless while the message is printed and a
  // replacement is made.
  ifp->state = INET6_IFADDR_STATE_POSTDAD;
  spin_unlock_bh(&ifp->lock);
  if (net_ratelimit()) {
    static const u8 none[6] = {};
    // The sender's link-layer address, from an Ethernet-sized link header only.
    bool has_source = skb && skb_mac_header_was_set(skb) && skb->network_off >= skb->mac_off + 12;
    // An Ethernet header holds the 6-byte destination and then the 6-byte source, so the source
    // starts at offset 6 and ends at 12. Without such a header zeros are printed.
    const u8 *lladdr = has_source ? skb_mac_header(skb) + 6 : none;
    pr_info("IPv6: %s: IPv6 duplicate address %pI6c used by %pM detected!\n", dev->name, &ifp->addr, lladdr);
  }
  if (ifp->flags & IFA6_F_STABLE_PRIVACY) stable_privacy_retry(ifp);
  spin_lock_bh(&ifp->lock);
  // Aborting needs the routing lock, which cannot be awaited in packet processing, so ERRDAD
  // leaves the work to the queued step.
  ifp->state = INET6_IFADDR_STATE_ERRDAD;
  spin_unlock_bh(&ifp->lock);
  dad_schedule(ifp, 0);
  inet6_address_put(ifp);
}

// ---- router solicitation ------------------------------------------------------------------------------

void addrconf_rs_timer_init(struct inet6_device *idev) {
  init_timer_key(&idev->rs_timer, rs_timer_fn, 0, "addrconf_rs", nullptr);
}

void addrconf_rs_timer_stop(struct inet6_device *idev) {
  // True means the timer was pending and its reference has to be returned here. If the callback is
  // already running, it returns the reference itself.
  if (del_timer(&idev->rs_timer)) in6_dev_put(idev);
}

void addrconf_rs_restart(struct inet6_device *idev, u32 banned_flags) {
  struct in6_addr lladdr;
  // A non-zero lookup result means there is no link-local address free of banned_flags, hence no
  // source to send from.
  if (idev->dead || !(idev->if_flags & IF6_READY) || ipv6_link_local_lookup(idev->dev, &lladdr, banned_flags)) return;
  nd_send_router_solicitation(idev->dev, &lladdr, &in6addr_linklocal_allrouters);
  spin_lock_bh(&idev->lock);
  idev->rs_probes = 1;
  idev->if_flags |= IF6_RS_SENT;
  idev->rs_interval = backoff_initial(idev->cnf.router_solicitation_interval);
  rs_timer_arm(idev, (unsigned long)idev->rs_interval);
  spin_unlock_bh(&idev->lock);
}

// ---- prefix options -----------------------------------------------------------------------------------

int addrconf_prefix_rcv_add_addr(struct net_namespace *net, struct net_device *dev, const struct prefix_info *pinfo,
                                 struct inet6_device *in6_dev, const struct in6_addr *addr, int addr_type,
                                 u32 addr_flags, bool sllao, bool tokenized, u32 valid_lft, u32 prefered_lft) {
  (void)sllao;
  // strict is 1, so the same address on another device does not match and this device gets its
  // own.
  struct inet6_address *ifp = ipv6_address_get(net, addr, dev, 1);
  bool created = false;
  // An unknown address advertised with a valid lifetime of 0 is not created, and the function
  // returns 0 without further work.
  if (!ifp && valid_lft) {
    if (in6_dev->cnf.max_addresses && address_count(in6_dev) >= (unsigned int)in6_dev->cnf.max_addresses) return -1;
    struct inet6_address_config cfg = {};
    cfg.pfx = addr;
    cfg.plen = pinfo->prefix_len;
    cfg.ifa_flags = addr_flags;
    cfg.valid_lft = valid_lft;
    cfg.preferred_lft = prefered_lft;
    cfg.scope = (u16)(addr_type & 0x00f0);
    ifp = inet6_address_create(in6_dev, &cfg, false, nullptr);
    if (IS_ERR(ifp)) return -1;
    spin_lock_bh(&ifp->lock);
    ifp->flags |= IFA6_F_MANAGETEMPADDR;
    ifp->cstamp = jiffies;
    ifp->tokenized = tokenized;
    spin_unlock_bh(&ifp->lock);
    // Advertisements arrive without the routing lock: detection runs from the queue.
    addrconf_dad_launch(ifp);
    created = true;
  }
  if (ifp) {
    unsigned long now = jiffies;
    spin_lock_bh(&ifp->lock);
    s64 age = (s64)((now - ifp->tstamp) / HZ);
    // Signed 64-bit arithmetic lets an address past its end come out negative and be set to 0,
    // rather than wrap to a huge remainder.
    s64 remaining = (ifp->valid_lft == IN6_INFINITY_LIFE_TIME ? (s64)LIFETIME_CAP_SECS : (s64)ifp->valid_lft) - age;
    if (remaining < 0) remaining = 0;
    bool update = !created && remaining > 0;
    if (update) {
      // An advertisement cannot shorten what is left below two hours.
      u32 keep = remaining < (s64)MIN_VALID_ON_REFRESH ? (u32)remaining : MIN_VALID_ON_REFRESH;
      // With 10000 seconds left and 600 advertised the result is 7200; with 3000 left it is 3000.
      // An advertised 9000 is taken as it is in both cases.
      if (valid_lft < keep) valid_lft = keep;
      if (prefered_lft > valid_lft) prefered_lft = valid_lft;
      ifp->valid_lft = valid_lft;
      ifp->prefered_lft = prefered_lft;
      // Lifetimes count from tstamp, so it moves along with them; with the old stamp the time
      // already used would be taken off the new values.
      ifp->tstamp = now;
      ifp->flags &= ~IFA6_F_DEPRECATED;
    }
    bool tentative = ifp->flags & IFA6_F_TENTATIVE;
    spin_unlock_bh(&ifp->lock);
    // A tentative address is announced by dad_succeeded once detection ends, and a new one has
    // just been handed to detection.
    if (update && !tentative) inet6_address_notify(0, ifp);
    ipv6_temp_addresses_update(in6_dev, ifp, valid_lft, prefered_lft, created, now);
    inet6_address_put(ifp);
    // The nearest deadline may have moved, so the check runs now and plans anew.
    addrconf_lifetime_kick();
  }
  return 0;
}

void addrconf_prefix_option_receive(struct net_device *dev, const u8 *opt, int len, bool sllao) {
  if (len < (int)sizeof(struct prefix_info)) return;
  struct prefix_info pinfo;
  // The option need not be aligned inside the packet, so the fields are read from a copy.
  memcpy(&pinfo, opt, sizeof(pinfo));
  u32 addr_type = ipv6_addr_type(&pinfo.prefix);
  if (addr_type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)) return;
  u32 valid_lft = __builtin_bswap32(pinfo.valid), prefered_lft = __builtin_bswap32(pinfo.preferred);
  if (prefered_lft > valid_lft) {
    if (net_ratelimit()) pr_warn("IPv6: addrconf: prefix option has invalid lifetime\n");
    return;
  }
  struct inet6_device *in6_dev = in6_dev_get(dev);
  if (!in6_dev) return;
  struct net_namespace *net = dev_net(dev);
  if (pinfo.prefix_len > 128) pinfo.prefix_len = 128;

  if (pinfo.flags & PREFIX_INFO_ONLINK) {
    // 0 stands for no expiry, and a valid lifetime of 0 seconds gives 0 ticks as well. That is why
    // the branches below test valid_lft before a route is added or made permanent.
    unsigned long rt_expires = valid_lft == IN6_INFINITY_LIFE_TIME ? 0 : lifetime_ticks(valid_lft);
    struct in6_addr prefix;
    ipv6_addr_prefix(&prefix, &pinfo.prefix, pinfo.prefix_len);
    // The match needs both flags, which the routes added below carry. A prefix route added with
    // flags 0 for a configured address is therefore neither refreshed nor removed here.
    struct fib6_info *rt =
        addrconf_prefix_route_find(&prefix, pinfo.prefix_len, dev, RTF6_ADDRCONF | RTF6_PREFIX_RT, RTF6_DEFAULT, true);
    if (rt && !valid_lft) {
      ip6_route_remove_entry(net, rt, false);
      // The removal used up the reference; null keeps the release below from dropping it again.
      rt = nullptr;
    } else if (rt) {
      if (rt_expires) {
        rt->expiry = jiffies + rt_expires;
        rt->flags |= RTF6_EXPIRES;
        fib6_gc_arm(net);
      } else {
        rt->flags &= ~RTF6_EXPIRES;
        rt->expiry = 0;
      }
    } else if (valid_lft) {
      addrconf_prefix_route_add(&prefix, pinfo.prefix_len, 0, dev, rt_expires,
                                RTF6_ADDRCONF | RTF6_PREFIX_RT | (rt_expires ? RTF6_EXPIRES : 0), GFP_ATOMIC);
    }
    if (rt) fib6_info_release(rt);
  }

  if ((pinfo.flags & PREFIX_INFO_AUTOCONF) && in6_dev->cnf.autoconf) {
    // The address is 8 bytes of prefix and an 8-byte identifier, so only a /64 fits. Leaving
    // through out also skips the prefix notification, which a prefix that does not ask for
    // autoconfiguration still gets.
    if (pinfo.prefix_len != 64) goto out;
    struct in6_addr addr = {};
    memcpy(addr.s6_addr, pinfo.prefix.s6_addr, 8);
    u32 addr_flags = 0;
    bool tokenized = false, hw_identifier = false;
    static const u8 no_token[8] = {};
    int mode = in6_dev->cnf.addr_gen_mode;
    // The first source that applies supplies the identifier: a non-zero token, a stable identifier
    // in modes 2 and 3, the hardware address, and last an inherited one. If none works, no address
    // is made.
    if (memcmp(in6_dev->token + 8, no_token, 8)) {
      spin_lock_bh(&in6_dev->lock);
      memcpy(addr.s6_addr + 8, in6_dev->token + 8, 8);
      spin_unlock_bh(&in6_dev->lock);
      tokenized = true;
    } else if ((mode == 2 || mode == 3) && !ipv6_stable_interface_id(&addr, 0, in6_dev)) {
      addr_flags |= IFA6_F_STABLE_PRIVACY;
    } else if (!ipv6_interface_id_from_hw(addr.s6_addr + 8, dev)) {
      hw_identifier = true;
    } else if (ipv6_interface_id_inherit(addr.s6_addr + 8, in6_dev)) {
      goto out;
    }
    if (addrconf_prefix_rcv_add_addr(net, dev, &pinfo, in6_dev, &addr, (int)addr_type, addr_flags, sllao, tokenized,
                                     valid_lft, prefered_lft))
      goto out;
    const struct nd_device_hooks *hooks = dev->nd_hooks;
    if (hooks && hooks->prefix_rcv_add_addr) hooks->prefix_rcv_add_addr(dev, &pinfo, &addr, hw_identifier);
  }
  inet6_prefix_notify(RTM_NEWPREFIX, in6_dev, &pinfo);
out:
  in6_dev_put(in6_dev);
}

// ---- lifetimes ----------------------------------------------------------------------------------------

void addrconf_lifetime_check(void) {
  ASSERT_RTNL();
  unsigned long now = jiffies;
  // Lowered below to the earliest deadline met; without one the next check comes after
  // CHECK_INTERVAL.
  unsigned long next = round_jiffies_up(now + CHECK_INTERVAL);
  cancel_delayed_work(&lifetime_work);
  for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++) {
  restart:
    rcu_read_lock_bh();
    for (struct hlist_node *n = rcu_dereference(inet6_addr_lst[i].first); n; n = rcu_dereference(n->next)) {
      struct inet6_address *ifp = hlist_entry(n, struct inet6_address, addr_lst);
      if ((ifp->flags & IFA6_F_PERMANENT) && ifp->prefered_lft == IN6_INFINITY_LIFE_TIME) continue;
      spin_lock_bh(&ifp->lock);
      // 99.99 seconds count as 100, so an address is not left for another round because the work
      // ran a few ticks early.
      unsigned long age = (now - ifp->tstamp + FUZZ_MINUS) / HZ;
      if (ifp->valid_lft != IN6_INFINITY_LIFE_TIME && age >= ifp->valid_lft) {
        spin_unlock_bh(&ifp->lock);
        // The deletion consumes a reference and must run outside the RCU section. After that n may
        // be gone, so the bucket is walked from its head again; the deleted address is no longer
        // in it.
        inet6_address_hold(ifp);
        rcu_read_unlock_bh();
        inet6_address_delete(ifp);
        goto restart;
      }
      if (ifp->prefered_lft == IN6_INFINITY_LIFE_TIME) {
        spin_unlock_bh(&ifp->lock);
        continue;
      }
      if (age >= ifp->prefered_lft) {
        bool deprecate = !(ifp->flags & IFA6_F_DEPRECATED);
        // The bit is set before the restart, so the next walk finds it and does not announce the
        // address and restart again.
        if (deprecate) ifp->flags |= IFA6_F_DEPRECATED;
        // Once deprecated, the address has one deadline left, the end of its valid lifetime.
        if (ifp->valid_lft != IN6_INFINITY_LIFE_TIME &&
            time_before(ifp->tstamp + lifetime_ticks(ifp->valid_lft), next))
          next = ifp->tstamp + lifetime_ticks(ifp->valid_lft);
        spin_unlock_bh(&ifp->lock);
        if (deprecate) {
          inet6_address_hold(ifp);
          rcu_read_unlock_bh();
          inet6_address_notify(0, ifp);
          inet6_address_put(ifp);
          goto restart;
        }
        continue;
      }
      // A temporary address is replaced once, a detection's time before it is deprecated.
      if ((ifp->flags & IFA6_F_TEMPORARY) && !(ifp->flags & IFA6_F_TENTATIVE)) {
        u32 advance = ipv6_temp_regen_advance(ifp->idev);
        // Preferred no longer than the advance: its time to be replaced has come already.
        if (ifp->prefered_lft <= advance || age >= ifp->prefered_lft - advance) {
          struct inet6_address *ifpub = ifp->ifpub;
          if (time_before(ifp->tstamp + lifetime_ticks(ifp->prefered_lft), next))
            next = ifp->tstamp + lifetime_ticks(ifp->prefered_lft);
          if (!ifp->regen_count && ifpub) {
            // Counting before the lock is dropped makes the replacement happen once, also across
            // the restart. The two references keep both records alive while neither a lock nor the
            // RCU section does.
            ifp->regen_count++;
            inet6_address_hold(ifp);
            inet6_address_hold(ifpub);
            spin_unlock_bh(&ifp->lock);
            // Taken after ifp->lock was released, so the locks of two addresses are not nested.
            spin_lock_bh(&ifpub->lock);
            ifpub->regen_count = 0;
            spin_unlock_bh(&ifpub->lock);
            rcu_read_unlock_bh();
            ipv6_create_tempaddr(ifpub, true);
            inet6_address_put(ifpub);
            inet6_address_put(ifp);
            goto restart;
          }
          spin_unlock_bh(&ifp->lock);
          continue;
        }
        if (time_before(ifp->tstamp + lifetime_ticks(ifp->prefered_lft - advance), next))
          next = ifp->tstamp + lifetime_ticks(ifp->prefered_lft - advance);
      }
      if (time_before(ifp->tstamp + lifetime_ticks(ifp->prefered_lft), next))
        next = ifp->tstamp + lifetime_ticks(ifp->prefered_lft);
      spin_unlock_bh(&ifp->lock);
    }
    rcu_read_unlock_bh();
  }
  unsigned long next_sec = round_jiffies_up(next);
  // If next falls 0.9 seconds into a second, the wake-up moves to the whole second; at 0.5 seconds
  // that would cost more than FUZZ, and next is used as it is.
  unsigned long when = time_before(next_sec, next + FUZZ) ? next_sec : next;
  // A deadline that is due or already past would otherwise make the work run again without a
  // pause.
  if (time_before(when, jiffies + FUZZ_MAX)) when = jiffies + FUZZ_MAX;
  mod_delayed_work(addrconf_wq, &lifetime_work, when - jiffies);
}

// Moves the queued check to now, or queues one if none is pending; the check then sets its next
// time itself.
void addrconf_lifetime_kick(void) { mod_delayed_work(addrconf_wq, &lifetime_work, 0); }

namespace {

void lifetime_work_fn(struct work_item *) {
  rtnl_lock();
  addrconf_lifetime_check();
  rtnl_unlock();
}

} // namespace

void addrconf_autoconf_init(void) {
  // The work item must be set up before the first kick. From then on each check queues the next
  // one.
  INIT_DELAYED_WORK(&lifetime_work, lifetime_work_fn);
  addrconf_lifetime_kick();
}

void addrconf_autoconf_exit(void) { cancel_delayed_work(&lifetime_work); }
