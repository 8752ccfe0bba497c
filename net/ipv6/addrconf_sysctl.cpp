// The per-device IPv6 settings as sysctl directories "net/ipv6/conf/%s"
// ("all", "default" and one per device), the write handlers whose effects
// reach beyond the stored number, and the namespace's "if_inet6" file.
#include "net/addrconf.h"
#include "net/ndisc.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6_netns.h"
#include "net/mcast6.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched/restart.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"

namespace {

// Each settings directory is built from one template, in which an entry's kind picks its handler,
// mode and bounds, while its data points straight into an ipv6_device_config. Handlers with wider
// effects find their conf_dir through extra1, parse the value, take the routing lock and then act
// on one device or, for "all", on the devices that exist. A config must therefore outlive its
// directory, and the directory must be unregistered before its conf_dir is freed. The "all" and
// "default" directories come and go with the namespace, a device's together with its neighbour
// settings.
enum class kind : u8 { integer, secs, msecs, forwarding, mtu, disable, proxy, linkdown, secret, gen_mode, policy, readonly,
                       hop_limit, solicitations, tclass };

struct conf_entry {
  const char *name;
  // Counted from the start of ipv6_device_config, so the same template serves "all", "default" and
  // each device by adding a different base.
  unsigned int offset;
  kind k;
};

// The field name becomes the file name as well as the offset, so renaming a member of
// ipv6_device_config also renames the file that user space sees.
#define CONF(field, k) {#field, __builtin_offsetof(struct ipv6_device_config, field), kind::k}
const conf_entry conf_template[] = {
    CONF(forwarding, forwarding),
    CONF(hop_limit, hop_limit),
    CONF(mtu, mtu),
    CONF(accept_ra, integer),
    CONF(accept_redirects, integer),
    CONF(autoconf, integer),
    CONF(dad_transmits, integer),
    CONF(router_solicitations, solicitations),
    CONF(router_solicitation_interval, secs),
    CONF(router_solicitation_max_interval, secs),
    CONF(router_solicitation_delay, secs),
    CONF(force_mld_version, integer),
    CONF(mldv1_unsolicited_report_interval, msecs),
    CONF(mldv2_unsolicited_report_interval, msecs),
    CONF(use_tempaddr, integer),
    CONF(temp_valid_lft, integer),
    CONF(temp_prefered_lft, integer),
    CONF(regen_max_retry, integer),
    CONF(max_desync_factor, integer),
    CONF(max_addresses, integer),
    CONF(accept_ra_defrtr, integer),
    CONF(accept_ra_min_hop_limit, integer),
    CONF(accept_ra_pinfo, integer),
    CONF(proxy_ndp, proxy),
    CONF(accept_source_route, integer),
    CONF(mc_forwarding, readonly),
    CONF(disable_ipv6, disable),
    CONF(accept_dad, integer),
    CONF(force_tllao, integer),
    CONF(ndisc_notify, integer),
    CONF(suppress_frag_ndisc, integer),
    CONF(accept_ra_from_local, integer),
    CONF(accept_ra_mtu, integer),
    CONF(stable_secret, secret),
    CONF(use_oif_addrs_only, integer),
    CONF(ignore_routes_with_linkdown, linkdown),
    CONF(drop_unicast_in_l2_multicast, integer),
    CONF(drop_unsolicited_na, integer),
    CONF(keep_addr_on_down, integer),
    CONF(seg6_enabled, integer),
    CONF(enhanced_dad, integer),
    CONF(addr_gen_mode, gen_mode),
    CONF(disable_policy, policy),
    CONF(ndisc_tclass, tclass),
    CONF(rpl_seg_enabled, integer),
};
#undef CONF
constexpr unsigned int CONF_ENTRIES = sizeof(conf_template) / sizeof(conf_template[0]);
static_assert(CONF_ENTRIES == 45, "the settings directory has 45 entries");

// Table entries and handlers hand these out by address, so they need static storage and cannot be
// plain constants.
const int min_mtu = (int)IPV6_MIN_MTU, min_solicitations = -1, hop_min = 1, byte_max = 255;

// One registered directory: its table (with the end marker) and context.
struct conf_dir {
  // The handle from register_net_sysctl, needed again to take the directory down.
  struct sysctl_table_header *header;
  struct sysctl_table table[CONF_ENTRIES + 1];
  struct net_namespace *net;
  struct inet6_device *idev;  // none for "all" and "default"
  // For a device this lies inside idev; for the other two directories it belongs to the namespace
  // state.
  struct ipv6_device_config *cnf;
  int ifindex;                // -1 "all", -2 "default", else the device's
  int mtu_max;
};

constexpr int NETCONFA_FORWARDING = 2, NETCONFA_PROXY_NEIGH = 5, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN = 6,
              NETCONFA_ALL = -1;
constexpr int RTM_NEWNETCONF = 80, RTM_DELNETCONF = 81;

// Works only for entries whose extra1 register_table left pointing at the directory. The
// hop_limit, solicitations and tclass kinds put a bound there, so a handler for them must not call
// this.
struct conf_dir *dir_of(const struct sysctl_table *e) { return (struct conf_dir *)e->extra1; }

// The integer handler over a local copy of the value.
int parse_int(const struct sysctl_table *e, int write, void *buffer, size_t *lenp, s64 *ppos, int *val) {
  // The table entry is shared by everyone who opens the file, so data is redirected in a private
  // copy.
  struct sysctl_table tmp = *e;
  tmp.data = val;
  // Here the two extras hold the directory and the namespace, not limits, so the integer parser
  // must not see them.
  tmp.extra1 = tmp.extra2 = nullptr;
  return proc_dointvec(&tmp, write, buffer, lenp, ppos);
}

// A write that cannot take the routing lock now is restarted on the way back
// to user mode, unseen by the program.
int lock_or_restart(void) { return rtnl_trylock() ? 0 : (int)syscall_restart_mark(); }

// Settings used as switches act only when they flip: 0 to 2 counts as a change, 1 to 2 does not.
bool zeroness_changed(int a, int b) { return !a != !b; }

// Parses a written integer and takes the routing lock to apply it. Returns 1 with the lock held, the new
// value stored in the entry and given in *val, the one before in *old; otherwise the handler's result: a
// read or a parse error as it came, or a restart with the file position put back for the retry.
int write_int_locked(const struct sysctl_table *e, int write, void *buffer, size_t *lenp, s64 *ppos, int *val,
                     int *old) {
  *val = *(int *)e->data;
  // Saved before the parser advances it, since a restarted write has to read the same text again.
  s64 pos = *ppos;
  int err = parse_int(e, write, buffer, lenp, ppos, val);
  // A plain read ends here with 0, which callers take, like an error, as nothing left to do and no
  // lock to release.
  if (!write || err) return err;
  // Nothing has been stored up to this point, so a restart leaves the setting as it was and the
  // retry still sees the true old value.
  if (lock_or_restart()) {
    *ppos = pos;
    return -ERESTARTNOINTR;
  }
  *old = *(int *)e->data;
  *(int *)e->data = *val;
  // From here the caller owns the routing lock and must drop it on every path.
  return 1;
}

// Brings a device in line with its forwarding setting, which the caller must already have stored.
// Call it under the routing lock and only when the setting flips between zero and nonzero: the
// group and anycast joins are undone by matching leaves, so a repeated call in the same direction
// would unbalance them.
void forwarding_change(struct inet6_device *idev) {
  struct net_device *dev = idev->dev;
  // A router passes frames on as they came: no merged receives.
  if (idev->cnf.forwarding) dev_disable_lro(dev);
  if (dev->flags & IFF_MULTICAST) {
    const struct in6_addr *groups[] = {&in6addr_linklocal_allrouters, &in6addr_interfacelocal_allrouters,
                                       &in6addr_sitelocal_allrouters};
    // A router listens to the all-routers group in each of these three scopes; a host leaves all
    // three again.
    for (const struct in6_addr *g : groups) {
      if (idev->cnf.forwarding) ipv6_dev_mc_inc(dev, g);
      else ipv6_dev_mc_dec(dev, g);
    }
  }
  struct inet6_address *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    // An address whose uniqueness is still being checked takes no part in the anycast joins here.
    if (ifa->flags & IFA6_F_TENTATIVE) continue;
    if (idev->cnf.forwarding) addrconf_anycast_prefix_join(ifa);
    else addrconf_anycast_prefix_leave(ifa);
  }
  inet6_netconf_notify(dev_net(dev), RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &idev->cnf);
}

// The effect depends on the directory. "default" changes only its own number, a device's file
// changes that device, and "all" overwrites "default" and every device that has IPv6 state.
int handle_forwarding(const struct sysctl_table *e, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct conf_dir *d = dir_of(e);
  int val, old;
  s64 pos = *ppos;
  int ret = write_int_locked(e, write, buffer, lenp, ppos, &val, &old);
  if (ret <= 0) return ret;
  struct ipv6_netns_state *s = ipv6_net(d->net);
  if (d->ifindex == -2) {
    // No existing device is touched, so a flip is only announced, under the index -2 that stands
    // for "default".
    if (zeroness_changed(old, val)) inet6_netconf_notify(d->net, RTM_NEWNETCONF, NETCONFA_FORWARDING, -2, d->cnf);
    rtnl_unlock();
    return 0;
  }
  if (d->ifindex == -1) {
    // Read before it is overwritten, because "default" may have differed from "all" and is
    // announced on its own flip.
    int old_dflt = s->devconf_dflt->forwarding;
    s->devconf_dflt->forwarding = val;
    if (zeroness_changed(old_dflt, val))
      inet6_netconf_notify(d->net, RTM_NEWNETCONF, NETCONFA_FORWARDING, -2, s->devconf_dflt);
    struct net_device *dev;
    for_each_netdev(d->net, dev) {
      struct inet6_device *idev = __in6_dev_get(dev);
      if (!idev) continue;
      // Judged for each device against its own old value. If "all" goes from 0 to 1 while one
      // device already forwards, that device is skipped and does not join its groups twice.
      bool changed = zeroness_changed(idev->cnf.forwarding, val);
      idev->cnf.forwarding = val;
      if (changed) forwarding_change(idev);
    }
    if (zeroness_changed(old, val)) inet6_netconf_notify(d->net, RTM_NEWNETCONF, NETCONFA_FORWARDING, -1, d->cnf);
  } else if (d->idev && zeroness_changed(old, val)) {
    // The entry's data points into this device's config, so write_int_locked has already stored
    // the value that forwarding_change reads.
    forwarding_change(d->idev);
  }
  // Reached for any nonzero write to "all" or to a device, even when the number did not change.
  if (val) rt6_default_routers_purge(d->net);
  rtnl_unlock();
  // 1: the value was applied beyond this copy. The position goes back, so
  // the next write on the same open file is read as a whole value again.
  *ppos = pos;
  return 1;
}

// Accepts a value from the IPv6 minimum of 1280 up to the device's current MTU. With a device MTU
// of 1500, writing 1400 works while 1279 and 1501 are refused. The upper bound is read on every
// call, so it follows later changes of the device; "all" and "default" have no device and take any
// int from the minimum up.
int handle_mtu(const struct sysctl_table *e, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct conf_dir *d = dir_of(e);
  int max = d->idev ? (int)d->idev->dev->mtu : 0x7fffffff;
  // The limits go into a copy because the shared entry's extra1 must keep leading to the
  // directory.
  struct sysctl_table tmp = *e;
  tmp.extra1 = (void *)&min_mtu;
  tmp.extra2 = &max;
  return proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
}

// Expects the new value in the config already: nonzero takes IPv6 down on the device, zero runs
// the same steps as the device coming up.
void disable_change(struct inet6_device *idev) {
  if (idev->cnf.disable_ipv6) addrconf_device_down(idev->dev, false);
  else addrconf_device_event_up(idev->dev);
}

int handle_disable(const struct sysctl_table *e, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct conf_dir *d = dir_of(e);
  int val, old;
  int ret = write_int_locked(e, write, buffer, lenp, ppos, &val, &old);
  if (ret <= 0) return ret;
  if (d->ifindex == -1) {
    // Copied whether or not the value flipped, so "default" follows every write to "all".
    ipv6_net(d->net)->devconf_dflt->disable_ipv6 = val;
    struct net_device *dev;
    for_each_netdev(d->net, dev) {
      struct inet6_device *idev = __in6_dev_get(dev);
      if (!idev) continue;
      // Compared before the overwrite, so a device already in the wanted state is not taken down
      // or brought up a second time.
      bool changed = zeroness_changed(idev->cnf.disable_ipv6, val);
      idev->cnf.disable_ipv6 = val;
      if (changed) disable_change(idev);
    }
  } else if (d->idev && zeroness_changed(old, val)) {
    disable_change(d->idev);
  }
  rtnl_unlock();
  return 0;
}

int handle_proxy(const struct sysctl_table *e, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct conf_dir *d = dir_of(e);
  // The parser below writes straight into the setting, so the old value has to be fetched first to
  // recognise a change.
  int old = *(int *)e->data;
  int err = parse_int(e, write, buffer, lenp, ppos, (int *)e->data);
  // Compared by number and not as a switch, so going from 1 to 2 is announced too.
  if (write && !err && old != *(int *)e->data) {
    if (lock_or_restart()) return -ERESTARTNOINTR;
    inet6_netconf_notify(d->net, RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH, d->ifindex, d->cnf);
    rtnl_unlock();
  }
  return err;
}

int handle_linkdown(const struct sysctl_table *e, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct conf_dir *d = dir_of(e);
  int val, old;
  s64 pos = *ppos;
  int ret = write_int_locked(e, write, buffer, lenp, ppos, &val, &old);
  if (ret <= 0) return ret;
  // Nothing needs to be reconfigured for this setting; the work under the lock is copying the
  // value and announcing flips.
  if (d->ifindex == -2) {
    if (zeroness_changed(old, val))
      inet6_netconf_notify(d->net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, -2, d->cnf);
    rtnl_unlock();
    return 0;
  }
  if (d->ifindex == -1) {
    ipv6_net(d->net)->devconf_dflt->ignore_routes_with_linkdown = val;
    struct net_device *dev;
    for_each_netdev(d->net, dev) {
      struct inet6_device *idev = __in6_dev_get(dev);
      if (!idev) continue;
      // A device that already agrees with the new value gets no message.
      bool changed = zeroness_changed(idev->cnf.ignore_routes_with_linkdown, val);
      idev->cnf.ignore_routes_with_linkdown = val;
      if (changed)
        inet6_netconf_notify(d->net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, dev->ifindex,
                             &idev->cnf);
    }
    if (zeroness_changed(old, val))
      inet6_netconf_notify(d->net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, -1, d->cnf);
  }
  rtnl_unlock();
  *ppos = pos;
  return 1;
}

// One IPv6 address in text (full or with one "::"); 0 or -1.
int parse_in6(const char *s, size_t n, struct in6_addr *out) {
  // Groups before the "::" go to head and those after it to tail, because the place of the tail is
  // known only once its length is.
  u16 head[8], tail[8];
  int nh = 0, nt = 0;
  bool gap = false;
  size_t i = 0;
  if (n >= 2 && s[0] == ':' && s[1] == ':') {
    gap = true;
    i = 2;
  }
  while (i < n) {
    u32 v = 0;
    int digits = 0;
    // Reads up to five digits so that a fifth one is noticed and refused below, instead of being
    // taken as the start of another group.
    while (i < n && digits < 5) {
      char c = s[i];
      int x = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (x < 0) break;
      v = v * 16 + (u32)x;
      digits++;
      i++;
    }
    if (!digits || digits > 4) return -1;
    if (gap) {
      if (nt == 8) return -1;
      tail[nt++] = (u16)v;
    } else {
      if (nh == 8) return -1;
      head[nh++] = (u16)v;
    }
    if (i == n) break;
    if (s[i] != ':') return -1;
    i++;
    // A second colon opens the gap, which may occur once. The text may end right after it, as in
    // "fe80::", but not after a single colon.
    if (i < n && s[i] == ':') {
      if (gap) return -1;
      gap = true;
      i++;
      if (i == n) break;
    } else if (i == n) {
      return -1;
    }
  }
  // With a gap at most seven groups may be written, so "::" stands for at least one zero group;
  // without it there must be exactly eight. Empty text therefore fails.
  if (gap ? nh + nt > 7 : nh != 8) return -1;
  *out = {};
  for (int k = 0; k < nh; k++) out->s6_addr16[k] = __builtin_bswap16(head[k]);
  // The tail is aligned to the end. For "fe80::1", nh and nt are both 1, so group 0 becomes fe80,
  // group 8 - 1 + 0 = 7 becomes 1, and those between stay zero.
  for (int k = 0; k < nt; k++) out->s6_addr16[8 - nt + k] = __builtin_bswap16(tail[k]);
  return 0;
}

// Reads or writes the secret as IPv6 address text. The routing lock is held throughout, so a
// reader never meets a half-written secret from another writer here.
int handle_secret(const struct sysctl_table *e, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct conf_dir *d = dir_of(e);
  // There is no secret for "all": both reading and writing it fail.
  if (d->ifindex == -1) return -EIO;
  s64 pos = *ppos;
  if (lock_or_restart()) return -ERESTARTNOINTR;
  int err = 0;
  // Room for the full form of an address, 39 characters, with its terminator and some space for a
  // trailing newline.
  char text[47] = {};
  struct sysctl_table tmp = *e;
  tmp.data = text;
  tmp.maxlen = sizeof(text);
  if (!write) {
    // An unset secret gives an error rather than a line of zeros, which could be mistaken for a
    // value.
    if (!d->cnf->stable_secret.initialized) {
      err = -EIO;
    } else {
      snprintf(text, sizeof(text), "%pI6", d->cnf->stable_secret.secret);
      err = proc_dostring(&tmp, 0, buffer, lenp, ppos);
    }
    rtnl_unlock();
    return err;
  }
  err = proc_dostring(&tmp, 1, buffer, lenp, ppos);
  struct in6_addr secret;
  // A shell's echo adds a newline, which parse_in6 would refuse, so newlines and spaces at the end
  // are cut off first.
  size_t len = strnlen(text, sizeof(text));
  while (len && (text[len - 1] == '\n' || text[len - 1] == ' ')) len--;
  // Text that does not parse leaves the earlier secret and its initialized mark alone.
  if (!err && parse_in6(text, len, &secret)) err = -EIO;
  if (!err) {
    memcpy(d->cnf->stable_secret.secret, &secret, 16);
    d->cnf->stable_secret.initialized = 1;
    // Setting a secret also selects generation mode 2, the mode handle_gen_mode ties to a secret:
    // for "default" on every device with IPv6 state, otherwise on this device alone.
    if (d->ifindex == -2) {
      struct net_device *dev;
      for_each_netdev(d->net, dev) {
        struct inet6_device *idev = __in6_dev_get(dev);
        if (idev) idev->cnf.addr_gen_mode = 2;
      }
    } else if (d->idev) {
      d->idev->cnf.addr_gen_mode = 2;
    }
  } else {
    *ppos = pos;
  }
  rtnl_unlock();
  return err;
}

int handle_gen_mode(const struct sysctl_table *e, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct conf_dir *d = dir_of(e);
  // The lock comes before parsing here, so a restart has consumed no input and the file position
  // needs no repair.
  if (lock_or_restart()) return -ERESTARTNOINTR;
  // Parsed into a local so that a value refused below never reaches the config.
  int val = *(int *)e->data;
  struct sysctl_table tmp = *e;
  tmp.data = &val;
  tmp.extra1 = tmp.extra2 = nullptr;
  int err = proc_douintvec(&tmp, write, buffer, lenp, ppos);
  if (write && !err) {
    struct ipv6_netns_state *s = ipv6_net(d->net);
    // Only modes 0 to 3 exist here; the unsigned comparison would also catch a negative number.
    if ((unsigned int)val > 3) {
      err = -EINVAL;
    } else if (d->idev) {
      // Mode 2 on a device needs a secret to work from, either its own or the one set on
      // "default".
      if (val == 2 && !d->idev->cnf.stable_secret.initialized && !s->devconf_dflt->stable_secret.initialized) {
        err = -EINVAL;
      } else if (d->idev->cnf.addr_gen_mode != val) {
        d->idev->cnf.addr_gen_mode = val;
        addrconf_device_configure(d->idev->dev);
      }
    } else if (d->ifindex == -1) {
      s->devconf_all->addr_gen_mode = val;
      s->devconf_dflt->addr_gen_mode = val;
      struct net_device *dev;
      for_each_netdev(d->net, dev) {
        struct inet6_device *idev = __in6_dev_get(dev);
        // Devices already in this mode are left alone, so only those that really change are
        // configured again.
        if (!idev || idev->cnf.addr_gen_mode == val) continue;
        idev->cnf.addr_gen_mode = val;
        addrconf_device_configure(dev);
      }
    } else {
      *(int *)e->data = val;
    }
  }
  rtnl_unlock();
  return err;
}

// Sets or clears the no-policy mark on the routes of all addresses of the device. The device lock
// keeps the address list steady during the walk.
void policy_apply(struct inet6_device *idev, int val) {
  spin_lock_bh(&idev->lock);
  struct inet6_address *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    struct fib6_info *rt = ifa->rt;
    // An address may have no route of its own, and then there is nothing to mark.
    if (!rt) continue;
    if (val) rt->bits |= FIB6_DST_NOPOLICY;
    else rt->bits &= (u8)~FIB6_DST_NOPOLICY;
    // The cached route entry has its own flag word and does not look back at the fib entry, so
    // both are changed together.
    struct rt6_entry *pcpu = rt->nh[0].pcpu_route;
    if (pcpu) {
      if (val) pcpu->dst.flags |= 0x0004;
      else pcpu->dst.flags &= (unsigned short)~0x0004;
    }
  }
  spin_unlock_bh(&idev->lock);
}

int handle_policy(const struct sysctl_table *e, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct conf_dir *d = dir_of(e);
  int val = *(int *)e->data;
  s64 pos = *ppos;
  int err = parse_int(e, write, buffer, lenp, ppos, &val);
  // Reads, errors and writes of the value already in place end here, before the lock is tried.
  if (!write || err || val == *(int *)e->data) {
    if (write && !err) return 0;
    return err;
  }
  if (lock_or_restart()) {
    *ppos = pos;
    return -ERESTARTNOINTR;
  }
  *(int *)e->data = val;
  // A write to "default" passes both branches and changes only the stored number.
  if (d->ifindex == -1) {
    struct net_device *dev;
    for_each_netdev(d->net, dev) {
      struct inet6_device *idev = __in6_dev_get(dev);
      if (idev) policy_apply(idev, val);
    }
  } else if (d->idev) {
    policy_apply(d->idev, val);
  }
  rtnl_unlock();
  return 0;
}

int register_table(struct net_namespace *net, const char *name, struct inet6_device *idev,
                   struct ipv6_device_config *cnf, int ifindex) {
  // Zeroed memory also supplies the end marker: the loop fills CONF_ENTRIES elements and leaves
  // the last one empty.
  auto *d = (struct conf_dir *)kzalloc(sizeof(struct conf_dir), GFP_KERNEL);
  if (!d) return -ENOBUFS;
  d->net = net;
  d->idev = idev;
  d->cnf = cnf;
  d->ifindex = ifindex;
  for (unsigned int i = 0; i < CONF_ENTRIES; i++) {
    const conf_entry &c = conf_template[i];
    struct sysctl_table &t = d->table[i];
    t.name = c.name;
    // Points into the live config, so a plain integer handler changes the setting directly.
    t.data = (u8 *)cnf + c.offset;
    t.maxlen = sizeof(int);
    t.mode = 0644;
    // The default meaning of extra1, which the kinds with fixed bounds replace further down.
    t.extra1 = d;
    t.extra2 = net;
    switch (c.k) {
    case kind::integer: t.handler = proc_dointvec; break;
    case kind::secs: t.handler = proc_dointvec_jiffies; break;
    case kind::msecs: t.handler = proc_dointvec_ms_jiffies; break;
    case kind::forwarding: t.handler = handle_forwarding; break;
    case kind::mtu: t.handler = handle_mtu; break;
    case kind::disable: t.handler = handle_disable; break;
    case kind::proxy: t.handler = handle_proxy; break;
    case kind::linkdown: t.handler = handle_linkdown; break;
    case kind::secret:
      t.handler = handle_secret;
      // The secret is hidden from other users, while the remaining files can be read by everyone.
      t.mode = 0600;
      t.maxlen = 46;
      break;
    case kind::gen_mode: t.handler = handle_gen_mode; break;
    case kind::policy: t.handler = handle_policy; break;
    case kind::readonly:
      t.handler = proc_dointvec;
      t.mode = 0444;
      break;
    case kind::hop_limit:
      t.handler = proc_dointvec_minmax;
      // Gives 1 to 255. The generic handler reads both extras as pointers to limits, so the
      // directory pointer has to go.
      t.extra1 = (void *)&hop_min;
      t.extra2 = (void *)&byte_max;
      break;
    case kind::solicitations:
      t.handler = proc_dointvec_minmax;
      t.extra1 = (void *)&min_solicitations;
      // No upper limit, and the namespace pointer set above must not be taken for one.
      t.extra2 = nullptr;
      break;
    case kind::tclass:
      t.handler = proc_dointvec_minmax;
      t.extra1 = SYSCTL_ZERO;
      t.extra2 = (void *)&byte_max;
      break;
    }
  }
  char path[48];
  // The fixed part has 14 characters and a device name at most 15, so with the terminator 30 of
  // the 48 bytes are used.
  snprintf(path, sizeof(path), "net/ipv6/conf/%s", name);
  d->header = register_net_sysctl(net, path, d->table);
  if (!d->header) {
    // Registration failed, so nobody else holds the table and it can be freed at once.
    kfree(d);
    return -ENOBUFS;
  }
  // Despite its type, the field holds the conf_dir and not the header. unregister_table casts it
  // back, so the two must change together.
  cnf->sysctl_header = (struct sysctl_table_header *)d;
  inet6_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_ALL, ifindex, cnf);
  return 0;
}

void unregister_table(struct net_namespace *net, struct ipv6_device_config *cnf, int ifindex) {
  auto *d = (struct conf_dir *)cnf->sysctl_header;
  // Without a directory, after a failed registration or an earlier removal, there is nothing to
  // undo and nothing is announced.
  if (!d) return;
  cnf->sysctl_header = nullptr;
  // Must come before the kfree, since the registered table lies inside d and its handlers reach d
  // through extra1.
  unregister_net_sysctl_table(d->header);
  kfree(d);
  inet6_netconf_notify(net, RTM_DELNETCONF, 0, ifindex, nullptr);
}

} // namespace

int addrconf_sysctl_device_register(struct inet6_device *idev) {
  const char *name = idev->dev->name;
  // A device with either name would claim the path of one of the namespace's own directories.
  if (!strcmp(name, "default") || !strcmp(name, "all")) return -EINVAL;
  // The device's neighbour settings first, then its IPv6 ones.
  if (idev->nd_parms) {
    int err = neigh_sysctl_register(idev->dev, idev->nd_parms, nd_neigh_sysctl_handler);
    if (err) return err;
  }
  int err = register_table(dev_net(idev->dev), name, idev, &idev->cnf, idev->dev->ifindex);
  // Undoes the first half, so a failure leaves neither directory behind.
  if (err && idev->nd_parms) neigh_sysctl_unregister(idev->nd_parms);
  return err;
}

void addrconf_sysctl_device_unregister(struct inet6_device *idev) {
  // The reverse of the registration order: the IPv6 settings go first, then the neighbour ones.
  unregister_table(dev_net(idev->dev), &idev->cnf, idev->dev->ifindex);
  if (idev->nd_parms) neigh_sysctl_unregister(idev->nd_parms);
}

int addrconf_sysctl_net_register(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  int err = register_table(net, "all", nullptr, s->devconf_all, -1);
  if (err) return err;
  err = register_table(net, "default", nullptr, s->devconf_dflt, -2);
  // The namespace gets both directories or neither.
  if (err) unregister_table(net, s->devconf_all, -1);
  return err;
}

void addrconf_sysctl_net_unregister(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  unregister_table(net, s->devconf_dflt, -2);
  unregister_table(net, s->devconf_all, -1);
}
