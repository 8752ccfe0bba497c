// Temporary (privacy) addresses: a public address's prefix with a random
// interface identifier, lifetimes bounded by the device's temporary
// lifetimes less its desync factor, kept in step when the public address
// is refreshed, and given up on a device after too many failed attempts.
#include "net/addrconf.h"
#include "net/ipv6.h"
#include "net/neighbour.h"
#include "nolvo/err.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/string.h"

namespace {

// Builds a temporary address from the first 8 bytes of a public one and 8 random bytes, and later
// keeps its lifetimes in step with that public address. A new one holds a reference to its public
// address through ifpub, by which the update finds it again in the device's list. Where both locks
// are needed the device lock is taken before the address lock, and both are dropped before an
// address is created or announced. The update ends by creating a further address when asked to, or
// when the device has none.
u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// An interface identifier that is none of the reserved ones.
bool identifier_reserved(const u8 *id) {
  static const u8 zero[8] = {};
  static const u8 isatap[5] = {0x02, 0x00, 0x5e, 0xff, 0xfe};
  static const u8 anycast[4] = {0xfd, 0xff, 0xff, 0xff};
  if (!memcmp(id, zero, 8) || !memcmp(id, isatap, 5)) return true;
  // The last four bytes as one number, so the reserved range at the top can be tested with a
  // single comparison: a tail of ffffff80 is reserved, ffffff7f is not.
  u32 tail = (u32)id[4] << 24 | (u32)id[5] << 16 | (u32)id[6] << 8 | id[7];
  return !memcmp(id, anycast, 4) && tail >= 0xffffff80u;
}

} // namespace

// Enough time for the replacement's address detection.
u32 ipv6_temp_regen_advance(const struct inet6_device *idev) {
  long retrans = idev->nd_parms ? neigh_var(idev->nd_parms, NEIGH_VAR_RETRANS_TIME) : 100;
  if (retrans < 1) retrans = 1;
  // The first factor is widened to long so the product is not computed in int. With 3 retries, 1
  // transmit and the fallback of 100 the result is 3 * 1 * 100 / 100 = 3.
  return (u32)((long)idev->cnf.regen_max_retry * idev->cnf.dad_transmits * retrans / 100);
}

int ipv6_create_tempaddr(struct inet6_address *ifp, bool can_block) {
  struct inet6_device *idev = ifp->idev;
  // Each round takes its references and locks afresh, because a failed creation has released them
  // all. regen_count ends the loop if creation keeps failing.
  for (;;) {
    in6_dev_hold(idev);
    spin_lock_bh(&idev->lock);
    if (idev->cnf.use_tempaddr <= 0) {
      spin_unlock_bh(&idev->lock);
      pr_info("IPv6: %s: use_tempaddr is disabled\n", "ipv6_create_tempaddr");
      in6_dev_put(idev);
      return -1;
    }
    spin_lock_bh(&ifp->lock);
    // Counts every attempt for this public address. With regen_max_retry at 3, counts 0, 1 and 2
    // go on and the fourth attempt switches temporary addresses off for the whole device.
    if (ifp->regen_count++ >= idev->cnf.regen_max_retry) {
      idev->cnf.use_tempaddr = -1;
      spin_unlock_bh(&ifp->lock);
      spin_unlock_bh(&idev->lock);
      pr_warn("IPv6: %s: regeneration time exceeded - disabled temporary address support\n",
              "ipv6_create_tempaddr");
      in6_dev_put(idev);
      return -1;
    }
    // Becomes the reference kept in ifpub on success, so each failure path below has to put it.
    inet6_address_hold(ifp);
    struct in6_addr addr;
    memcpy(addr.s6_addr, ifp->addr.s6_addr, 8);
    do {
      get_random_bytes(addr.s6_addr + 8, 8);
    } while (identifier_reserved(addr.s6_addr + 8));
    unsigned long now = jiffies;
    u32 age = (u32)((now - ifp->tstamp) / HZ);
    u32 advance = ipv6_temp_regen_advance(idev);
    u32 max_desync = min_u32((u32)idev->cnf.max_desync_factor, (u32)idev->cnf.temp_prefered_lft - advance);
    // The stored factor is kept while it fits and drawn anew when the limit has dropped below it.
    // With a limit of 600, an old 700 is replaced by a number from 0 to 599.
    if (idev->desync_factor > max_desync)
      idev->desync_factor = (int)max_desync > 0 ? get_random_u32() % max_desync : 0;
    struct inet6_address_config cfg = {};
    cfg.pfx = &addr;
    // Lifetimes count from the public address's timestamp, so its age is added back. With
    // temp_valid_lft 604800 and a refresh 100 seconds ago the limit is 604900, which ends 604800
    // seconds from now.
    cfg.valid_lft = min_u32(ifp->valid_lft, (u32)idev->cnf.temp_valid_lft + age);
    cfg.preferred_lft =
        min_u32(ifp->prefered_lft, (u32)idev->cnf.temp_prefered_lft + age - idev->desync_factor);
    cfg.plen = ifp->prefix_len;
    unsigned long pub_tstamp = ifp->tstamp;
    spin_unlock_bh(&ifp->lock);
    spin_unlock_bh(&idev->lock);
    // No time is left for detection before it would be deprecated.
    if (cfg.preferred_lft <= advance + (u32)((now - pub_tstamp + 2) / HZ)) {
      inet6_address_put(ifp);
      in6_dev_put(idev);
      return -1;
    }
    cfg.ifa_flags = IFA6_F_TEMPORARY | (ifp->flags & IFA6_F_OPTIMISTIC);
    cfg.scope = (u16)(ipv6_addr_type(&addr) & 0x00f0);
    struct inet6_address *ift = inet6_address_create(idev, &cfg, can_block, nullptr);
    if (IS_ERR(ift)) {
      inet6_address_put(ifp);
      in6_dev_put(idev);
      pr_info("IPv6: %s: retry temporary address regeneration\n", "ipv6_create_tempaddr");
      continue;
    }
    spin_lock_bh(&ift->lock);
    ift->ifpub = ifp;  // keeps the reference taken above
    ift->cstamp = now;
    // Must be the timestamp the lifetimes above were calculated from.
    ift->tstamp = pub_tstamp;
    spin_unlock_bh(&ift->lock);
    addrconf_dad_launch(ift);
    inet6_address_put(ift);
    in6_dev_put(idev);
    return 0;
  }
}

void ipv6_temp_addresses_update(struct inet6_device *idev, struct inet6_address *ifp, u32 valid_lft,
                                u32 prefered_lft, bool create, unsigned long now) {
  bool none = true;
  spin_lock_bh(&idev->lock);
  struct inet6_address *ift;
  list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) {
    // Cleared by any temporary address on the device, including those of other public addresses.
    none = false;
    if (ift->ifpub != ifp) continue;
    // Measured from creation and not from the last refresh, so repeated refreshes cannot extend an
    // address for ever. With temp_valid_lft 1000 and an age of 400, at most 600 seconds remain.
    long age = (long)((now - ift->cstamp) / HZ);
    long max_valid = (long)idev->cnf.temp_valid_lft - age;
    long max_prefered = (long)idev->cnf.temp_prefered_lft - (long)idev->desync_factor - age;
    if (max_valid < 0) max_valid = 0;
    if (max_prefered < 0) max_prefered = 0;
    valid_lft = min_u32(valid_lft, (u32)max_valid);
    prefered_lft = min_u32(prefered_lft, (u32)max_prefered);
    spin_lock(&ift->lock);
    ift->valid_lft = valid_lft;
    ift->prefered_lft = prefered_lft;
    // Also marks the address for the second walk, which tells only those stamped with this very
    // now.
    ift->tstamp = now;
    if (prefered_lft > 0) ift->flags &= ~IFA6_F_DEPRECATED;
    spin_unlock(&ift->lock);
  }
  spin_unlock_bh(&idev->lock);
  // Every one refreshed here and not tentative is told, with the device lock
  // dropped: one at a time, walking on from the last one told (held meanwhile).
  struct inet6_address *prev = nullptr;
  for (;;) {
    struct inet6_address *next = nullptr;
    spin_lock_bh(&idev->lock);
    struct list_head *pos = idev->tempaddr_list.next;
    // If the last one told has meanwhile left the list, its link is empty and gives no way onward,
    // so the walk ends there.
    if (prev) pos = list_empty(&prev->tmp_list) ? &idev->tempaddr_list : prev->tmp_list.next;
    for (; pos != &idev->tempaddr_list; pos = pos->next) {
      ift = list_entry(pos, struct inet6_address, tmp_list);
      if (ift->ifpub != ifp || ift->tstamp != now || (ift->flags & IFA6_F_TENTATIVE)) continue;
      inet6_address_hold(ift);
      next = ift;
      break;
    }
    spin_unlock_bh(&idev->lock);
    // Put only after the next one has been found, since the search starts from its link.
    if (prev) inet6_address_put(prev);
    if (!next) break;
    inet6_address_notify(0, next);
    prev = next;
  }
  if ((create || none) && idev->cnf.use_tempaddr > 0) ipv6_create_tempaddr(ifp, false);
}
