// Source address selection: the best local address towards a destination,
// by nine ordered rules (identity, scope, deprecation, interface, label,
// temporary preference, the ORCHID block, longest matching prefix); and
// the prefix, link-local and segment-list lookups over a device's addresses.
#include "net/l3mdev.h"
#include "net/addrconf.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"

namespace {

constexpr int RULE_COUNT = 9;

struct select_dest {
  const struct in6_addr *addr;
  int ifindex;
  int scope;
  u32 label;
  int prefs;
};

struct select_score {
  int rule;  // last rule evaluated
  int addr_type;
  struct inet6_address *ifa;
  u32 results;  // rule r's result in bit r (rules with a yes/no value)
  int scopedist;
  int matchlen;
};

int dest_scope(const struct in6_addr *a) {
  // An unspecified destination gets -1, presumably below any real scope, so rule 2 then favours
  // the source with the narrowest scope.
  if (ipv6_addr_any(a)) return -1;
  return (int)ipv6_addr_scope(a);
}

bool in_orchid(const struct in6_addr *a) {
  // Matches the 28 bits of 2001:10::/28, hence the mask on the fourth byte: 2001:1f:: is inside,
  // 2001:20:: is not.
  return a->s6_addr[0] == 0x20 && a->s6_addr[1] == 0x01 && a->s6_addr[2] == 0x00 && (a->s6_addr[3] & 0xf0) == 0x10;
}

// The value of one rule for a score, computed once and kept.
int rule_value(struct select_score *s, const struct select_dest *d, int rule) {
  // Rules up to s->rule are already computed, so they are read back from the score. Rules must
  // therefore be asked for in ascending order from 0: skipping one would mark it as computed while
  // it still held a stale or zero value.
  if (rule <= s->rule) {
    if (rule == 2) return s->scopedist;
    if (rule == 8) return s->matchlen;
    return (s->results >> rule) & 1;
  }
  int v = 0;
  struct inet6_address *ifa = s->ifa;
  switch (rule) {
  case 0:
    // An empty best yields 0 here and any candidate 1, so the comparison ends at this rule and the
    // later ones, which dereference ifa, never see a null pointer.
    v = ifa != nullptr;
    break;
  case 1:
    v = ipv6_addr_equal(&ifa->addr, d->addr);
    break;
  case 2: {
    int sc = (int)ipv6_addr_scope(&ifa->addr);
    // Scopes wide enough for the destination are negated, so the narrowest of them wins; the rest
    // drop by 128 to rank below, the widest first. For destination scope 14, source scopes 14 and
    // 2 give -14 and -126; for destination scope 2 they give -14 and -2.
    v = sc >= d->scope ? -sc : sc - 128;
    s->scopedist = v;
    break;
  }
  case 3:
    // Mapped, v4-compatible and loopback addresses pass whatever their flags. An optimistic
    // address gets past the tentative filter in judge_device but loses here to a preferred one.
    v = (s->addr_type & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATV4 | IPV6_ADDR_LOOPBACK)) ||
        !(ifa->flags & (IFA6_F_DEPRECATED | IFA6_F_OPTIMISTIC));
    break;
  case 4:
    v = !d->ifindex || d->ifindex == ifa->idev->dev->ifindex;
    break;
  case 5:
    v = ipv6_label_lookup(dev_net(ifa->idev->dev), &ifa->addr, s->addr_type, ifa->idev->dev->ifindex) ==
        d->label;
    break;
  case 6: {
    // If either of the two low preference bits is set, bit 0 decides; otherwise the setting of the
    // candidate's own device does. The XOR below then gives 1 when the address is of the preferred
    // kind, temporary or not.
    bool prefer_temp = (d->prefs & 3) ? (d->prefs & 1) : ifa->idev->cnf.use_tempaddr >= 2;
    v = (!(ifa->flags & IFA6_F_TEMPORARY)) ^ prefer_temp;
    break;
  }
  case 7:
    v = in_orchid(&ifa->addr) == in_orchid(d->addr);
    break;
  case 8: {
    int m = ipv6_addr_diff(&ifa->addr, d->addr);
    // Matching bits beyond the address's own prefix earn nothing: a /64 source sharing 70 bits
    // with the destination scores 64.
    v = m > (int)ifa->prefix_len ? (int)ifa->prefix_len : m;
    s->matchlen = v;
    break;
  }
  }
  if (rule != 2 && rule != 8) {
    if (v) s->results |= 1u << rule;
    else s->results &= ~(1u << rule);
  }
  s->rule = rule;
  return v;
}

// Judges a device's addresses against the best so far; best and cand swap roles.
void judge_device(struct inet6_device *idev, const struct select_dest *d, struct select_score **best,
                  struct select_score **cand) {
  struct inet6_address *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    // Tentative addresses are passed over unless they are also optimistic.
    if ((ifa->flags & IFA6_F_TENTATIVE) && !(ifa->flags & IFA6_F_OPTIMISTIC)) continue;
    struct select_score *c = *cand;
    c->addr_type = (int)ipv6_addr_type(&ifa->addr);
    if (c->addr_type == IPV6_ADDR_ANY || (c->addr_type & IPV6_ADDR_MULTICAST)) continue;
    c->ifa = ifa;
    // The slot may still hold the score of an earlier candidate or a displaced best, so its cache
    // is emptied before any rule is read.
    c->rule = -1;
    c->results = 0;
    for (int r = 0; r < RULE_COUNT; r++) {
      // The first rule on which the two differ settles the matter. Values are computed only as far
      // as needed, and the best keeps its own across candidates. A tie on all rules leaves the
      // earlier address in place.
      int bv = rule_value(*best, d, r), cv = rule_value(c, d, r);
      if (cv > bv) {
        *cand = *best;
        *best = c;
        break;
      }
      if (cv < bv) break;
    }
  }
}

} // namespace

int ipv6_dev_get_saddr(struct net_namespace *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
                       unsigned int prefs, struct in6_addr *saddr) {
  // Two slots are enough: the winner stays in one while the other is reused for each candidate.
  // judge_device may exchange the pointers, so read the result through best, not scores[0].
  struct select_score scores[2] = {};
  struct select_score *best = &scores[0], *cand = &scores[1];
  struct select_dest d = {};
  d.addr = daddr;
  d.ifindex = dst_dev ? dst_dev->ifindex : 0;
  d.scope = dest_scope(daddr);
  d.label = ipv6_label_lookup(net, daddr, (int)ipv6_addr_type(daddr), d.ifindex);
  d.prefs = (int)prefs;
  best->rule = -1;
  best->ifa = nullptr;
  rcu_read_lock();
  bool only_oif = false;
  if (dst_dev) {
    struct inet6_device *idev = __in6_dev_get(dst_dev);
    // In these cases only addresses on dst_dev may be used, and if it has none that qualifies the
    // call fails rather than looking at other devices. An unspecified destination, with scope -1,
    // also lands here.
    if (ipv6_addr_is_multicast(daddr) || d.scope <= (int)IPV6_ADDR_SCOPE_LINKLOCAL ||
        (idev && idev->cnf.use_oif_addrs_only)) {
      only_oif = true;
      if (idev) judge_device(idev, &d, &best, &cand);
    }
  }
  if (!only_oif) {
    // The device and its L3 master first; then every device of the same L3 domain.
    const struct net_device *master = dst_dev ? l3mdev_master_dev_rcu(dst_dev) : nullptr;
    if (master) {
      struct inet6_device *idev = __in6_dev_get(dst_dev);
      if (idev) judge_device(idev, &d, &best, &cand);
      idev = master != dst_dev ? __in6_dev_get(master) : nullptr;
      if (idev) judge_device(idev, &d, &best, &cand);
    }
    // With a master, this walk runs only if neither dst_dev nor the master gave an address.
    // Without one, best is still empty and index 0 limits the walk to devices that have no L3
    // master.
    if (!best->ifa) {
      int master_index = master ? master->ifindex : 0;
      struct net_device *dev;
      for_each_netdev_rcu(net, dev) {
        if (l3mdev_master_ifindex_rcu(dev) != master_index) continue;
        struct inet6_device *idev = __in6_dev_get(dev);
        if (idev) judge_device(idev, &d, &best, &cand);
      }
    }
  }
  int err = -EADDRNOTAVAIL;
  // The address is copied out before the RCU read section ends, since ifa is only borrowed from
  // the device's list. On failure saddr is left untouched.
  if (best->ifa) {
    *saddr = best->ifa->addr;
    err = 0;
  }
  rcu_read_unlock();
  return err;
}

// The caller's prefix_len is applied to every address on the device, whatever length each was
// configured with; ipv6_chk_prefix uses each address's own length instead. A device without IPv6
// state gives false.
bool ipv6_chk_custom_prefix(const struct in6_addr *addr, unsigned int prefix_len, struct net_device *dev) {
  bool ret = false;
  rcu_read_lock();
  struct inet6_device *idev = __in6_dev_get(dev);
  if (idev) {
    struct inet6_address *ifa;
    list_for_each_entry(ifa, &idev->addr_list, if_list) if (ipv6_prefix_equal(addr, &ifa->addr, prefix_len)) {
      ret = true;
      break;
    }
  }
  rcu_read_unlock();
  return ret;
}

bool ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev) {
  bool ret = false;
  rcu_read_lock();
  struct inet6_device *idev = __in6_dev_get(dev);
  if (idev) {
    struct inet6_address *ifa;
    list_for_each_entry(ifa, &idev->addr_list, if_list) if (ipv6_prefix_equal(addr, &ifa->addr, ifa->prefix_len)) {
      ret = true;
      break;
    }
  }
  rcu_read_unlock();
  return ret;
}

int __ipv6_link_local_lookup(struct inet6_device *idev, struct in6_addr *addr, u32 banned_flags) {
  struct inet6_address *ifp;
  list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
    // Walking from the tail, this stop relies on the list being ordered with wider scopes towards
    // the head; in another order a link-local address could be missed.
    if (ifp->scope > IPV6_ADDR_LINKLOCAL) break;
    if (ifp->scope == IPV6_ADDR_LINKLOCAL && !(ifp->flags & banned_flags)) {
      *addr = ifp->addr;
      return 0;
    }
  }
  return -EADDRNOTAVAIL;
}

int ipv6_link_local_lookup(struct net_device *dev, struct in6_addr *addr, u32 banned_flags) {
  int err = -EADDRNOTAVAIL;
  rcu_read_lock();
  struct inet6_device *idev = __in6_dev_get(dev);
  if (idev) {
    // __ipv6_link_local_lookup takes no lock itself, so the device lock is held around its walk
    // and the copy into addr.
    spin_lock_bh(&idev->lock);
    err = __ipv6_link_local_lookup(idev, addr, banned_flags);
    spin_unlock_bh(&idev->lock);
  }
  rcu_read_unlock();
  return err;
}

int ipv6_srh_loop_check(struct net_namespace *net, const struct in6_addr *segs, int count) {
  int local = 0;
  bool gap = false;
  for (int i = 0; i < count; i++) {
    struct inet6_address *ifp = ipv6_address_get(net, &segs[i], nullptr, 0);
    if (ifp) {
      // Only the existence of the address matters, so the reference from the lookup is dropped at
      // once, before any return.
      inet6_address_put(ifp);
      if (gap && local >= 2) return 1;
      local++;
      gap = false;
    } else {
      // Tells the next pass that the segment just before it was not local; a local segment clears
      // it again.
      gap = true;
    }
  }
  return 0;
}
