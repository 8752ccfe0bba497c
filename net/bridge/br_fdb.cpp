// The bridge forwarding database: (address, VLAN) to port, learned from
// received frames and aged out, with the local addresses of the ports and
// the bridge, static entries from the user, the neighbour messages of
// family 7 and their change notices.
#include "br_private.h"
#include "net/net_ratelimit.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/rtnl_bridge.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/jiffies.h"
#include "nolvo/rculist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Keeps the entries in a hash table for lookups by address and VLAN, and in an RCU list for walks.
// Entries are created and removed under fdb_lock and freed after a grace period, while refreshing
// and moving a known address on the receive path takes no lock, so flags are changed atomically.
// fdb_notify reports changes to netlink listeners and ends cached flows. br_fdb_gc ages entries
// out and schedules its own next run. The entry cache must exist before the first entry, and each
// bridge's table before its first lookup.
constexpr int RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29;
constexpr unsigned int RTNLGRP_NEIGH = 3;
constexpr u16 NUD_REACHABLE = 0x02, NUD_STALE = 0x04, NUD_NOARP = 0x40, NUD_PERMANENT = 0x80;
constexpr u8 NTF_USE = 0x01, NTF_EXT_LEARNED = 0x10, NTF_OFFLOADED = 0x20, NTF_STICKY = 0x40;
// Message attributes.
constexpr int NDA_LLADDR = 2, NDA_CACHEINFO = 3, NDA_VLAN = 5, NDA_MASTER = 9, NDA_FDB_EXT_ATTRS = 14;
constexpr int NFEA_ACTIVITY_NOTIFY = 1, NFEA_DONT_REFRESH = 2, NFEA_MAX = 2;
constexpr u8 FDB_NOTIFY_BIT = 1, FDB_NOTIFY_INACTIVE_BIT = 2;
// Header, address, master, cache information, VLAN and the notify nest.
constexpr size_t FDB_MSG_SIZE = 88;

struct nda_cacheinfo {
  u32 confirmed, used, updated, refcnt;
};
static_assert(sizeof(nda_cacheinfo) == 16, "netlink ABI record");

struct br_fdb_legacy {
  u8 mac_addr[ETH_ALEN];
  u8 port_no;
  u8 is_local;
  u32 ageing_timer_value;
  u8 port_hi;
  u8 pad0;
  u16 unused;
};
static_assert(sizeof(br_fdb_legacy) == 16, "user ABI record");

struct kmem_cache *fdb_cache;

// The key covers both address and VLAN, so one address seen in VLANs 10 and 20 makes two entries.
const struct rhashtable_config fdb_table_config = {
    .key_length = sizeof(struct br_fdb_key),
    .key_pos = __builtin_offsetof(br_fdb_entry, key),
    .link_pos = __builtin_offsetof(br_fdb_entry, hash_node),
    .auto_shrink = true,
};

// Flags change with and without fdb_lock held. The atomic operations keep two writers from losing
// each other's bits, but the relaxed order promises nothing about other fields.
bool has(const struct br_fdb_entry *f, u32 bit) { return READ_ONCE(f->flags) & bit; }
void set_flag(struct br_fdb_entry *f, u32 bit) { __atomic_fetch_or(&f->flags, bit, __ATOMIC_RELAXED); }
void clear_flag(struct br_fdb_entry *f, u32 bit) { __atomic_fetch_and(&f->flags, ~bit, __ATOMIC_RELAXED); }
// The old state of the bit, then it is set (or cleared).
bool test_and_set(struct br_fdb_entry *f, u32 bit) { return __atomic_fetch_or(&f->flags, bit, __ATOMIC_RELAXED) & bit; }
// Callers use the old bit to act once per transition, for instance to remove unicast filters only
// if the entry was static until now.
bool test_and_clear(struct br_fdb_entry *f, u32 bit) {
  return __atomic_fetch_and(&f->flags, ~bit, __ATOMIC_RELAXED) & bit;
}

u16 entry_state(const struct br_bridge *br, const struct br_fdb_entry *f) {
  // Local entries normally carry the static bit as well, so this test has to come first. An
  // externally learned entry without either bit never expires and reads as reachable.
  if (has(f, BR_FDB_LOCAL)) return NUD_PERMANENT;
  if (has(f, BR_FDB_STATIC)) return NUD_NOARP;
  if (br_fdb_expired(br, f)) return NUD_STALE;
  return NUD_REACHABLE;
}

int fill_msg(struct skbuff *skb, const struct br_bridge *br, const struct br_fdb_entry *f, u32 portid, u32 seq,
             int type, int flags) {
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct fdb_msg), flags);
  if (!nlh) return -EMSGSIZE;
  struct fdb_msg *ndm = (struct fdb_msg *)nlmsg_data(nlh);
  // Read once, so the null test and the use below agree even if the entry moves to another port
  // meanwhile.
  struct br_port *dst = READ_ONCE(f->dst);
  ndm->family = PF_BRIDGE;
  ndm->pad1 = 0;
  ndm->pad2 = 0;
  ndm->flags = (u8)((has(f, BR_FDB_OFFLOADED) ? NTF_OFFLOADED : 0) | (has(f, BR_FDB_ADDED_BY_EXT_LEARN) ? NTF_EXT_LEARNED : 0) |
                    (has(f, BR_FDB_STICKY) ? NTF_STICKY : 0));
  ndm->type = 0;
  // An entry without a port belongs to the bridge and is reported with the bridge's own index.
  ndm->ifindex = dst ? dst->dev->ifindex : br->dev->ifindex;
  ndm->state = entry_state(br, f);
  unsigned long now = jiffies;
  // The ages are differences in jiffies; confirmed and refcnt are always reported as 0.
  struct nda_cacheinfo ci = {0, (u32)(now - f->used), (u32)(now - f->updated), 0};
  // VLAN 0 means no VLAN, and the attribute is then left out.
  if (nla_put(skb, NDA_LLADDR, ETH_ALEN, f->key.addr) || nla_put_u32(skb, NDA_MASTER, (u32)br->dev->ifindex) ||
      nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci) ||
      (f->key.vlan_id && nla_put_u16(skb, NDA_VLAN, f->key.vlan_id)))
    goto cancel;
  if (has(f, BR_FDB_NOTIFY)) {
    struct nlattr *nest = nla_nest_start(skb, NDA_FDB_EXT_ATTRS);
    u8 v = FDB_NOTIFY_BIT | (has(f, BR_FDB_NOTIFY_INACTIVE) ? FDB_NOTIFY_INACTIVE_BIT : 0);
    if (!nest || nla_put_u8(skb, NFEA_ACTIVITY_NOTIFY, v)) goto cancel;
    nla_nest_end(skb, nest);
  }
  nlmsg_end(skb, nlh);
  return 0;
cancel:
  // Takes the partial message back out, so a dump keeps the complete ones before it.
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void fdb_notify(struct br_bridge *br, const struct br_fdb_entry *f, int type) {
  // Any change of an entry ends the cached flows that use it.
  br_flow_cache_entry_gone((struct br_fdb_entry *)f);
  struct net_namespace *net = dev_net(br->dev);
  // Stands for a failed allocation. Listeners are told through the socket error that they missed a
  // change.
  int err = -ENOBUFS;
  // Callers may hold fdb_lock or be in an RCU section, so the allocation must not sleep.
  struct skbuff *skb = nlmsg_new(FDB_MSG_SIZE, GFP_ATOMIC);
  if (skb) {
    err = fill_msg(skb, br, f, 0, 0, type, 0);
    if (!err) {
      // rtnl_notify takes over the skb, so it must not be freed after this.
      rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// The unicast filters of the ports that are not promiscuous.
int uc_add_all(struct br_bridge *br, const u8 *addr) {
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    // A promiscuous port receives frames to all addresses and needs no filter.
    if (p->flags & BR_PROMISC) continue;
    int err = dev_uc_add(p->dev, addr);
    if (err) {
      struct br_port *q;
      // Takes the address back from the ports before the failing one. If the third port fails, the
      // first two are undone and the third is left alone.
      list_for_each_entry(q, &br->ports, list) {
        if (q == p) break;
        if (!(q->flags & BR_PROMISC)) dev_uc_del(q->dev, addr);
      }
      return err;
    }
  }
  return 0;
}

void uc_del_all(struct br_bridge *br, const u8 *addr) {
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) if (!(p->flags & BR_PROMISC)) dev_uc_del(p->dev, addr);
}

// Takes no reference: the entry can be freed after a grace period once another context removes it.
struct br_fdb_entry *fdb_find(struct br_bridge *br, const u8 *addr, u16 vlan) {
  struct br_fdb_key key;
  memcpy(key.addr, addr, ETH_ALEN);
  key.vlan_id = vlan;
  return rhashtable_lookup_fast<struct br_fdb_entry>(&br->fdb_table, &key);
}

// With the database lock held.
struct br_fdb_entry *fdb_create(struct br_bridge *br, struct br_port *p, const u8 *addr, u16 vlan, u32 flags) {
  // A null result means either no memory or a key that is already in the table.
  struct br_fdb_entry *f = (struct br_fdb_entry *)kmem_cache_alloc(fdb_cache, GFP_ATOMIC);
  if (!f) return nullptr;
  memset(f, 0, sizeof(*f));
  memcpy(f->key.addr, addr, ETH_ALEN);
  f->key.vlan_id = vlan;
  f->dst = p;
  f->flags = flags;
  f->updated = f->used = jiffies;
  // Readers can find the entry from here on, so all fields are set before. When two CPUs learn the
  // same address at once, the second insertion fails. Its entry was never visible and can be freed
  // directly.
  if (rhashtable_lookup_insert_fast(&br->fdb_table, &f->hash_node)) {
    kmem_cache_free(fdb_cache, f);
    return nullptr;
  }
  list_add_rcu(&f->list_node, &br->fdb_entries);
  return f;
}

void fdb_free_rcu(struct rcu_entry *head) { kmem_cache_free(fdb_cache, container_of(head, struct br_fdb_entry, rcu)); }

// With the database lock held.
void fdb_remove(struct br_bridge *br, struct br_fdb_entry *f, bool notify) {
  // Static entries hold a place in the ports' unicast filters, which must be given back while the
  // address is at hand.
  if (has(f, BR_FDB_STATIC)) uc_del_all(br, f->key.addr);
  // Walkers under RCU (ageing, dumps, the legacy copy) may stand on it.
  list_del_rcu(&f->list_node);
  rhashtable_remove_fast(&br->fdb_table, &f->hash_node);
  if (notify)
    fdb_notify(br, f, RTM_DELNEIGH);
  else
    br_flow_cache_entry_gone(f);
  // The memory stays valid for readers that found the entry earlier, and fdb_remove_local's
  // pointer into the key relies on nothing longer.
  call_rcu(&f->rcu, fdb_free_rcu);
}

// A local entry whose owner gives its address up moves to another owner
// of that address, or goes.
void fdb_remove_local(struct br_bridge *br, struct br_port *p, struct br_fdb_entry *f) {
  const u8 *addr = f->key.addr;
  u16 vid = f->key.vlan_id;
  struct br_port *op;
  list_for_each_entry(op, &br->ports, list) {
    // For an entry in a VLAN the new owner must also be a member of that VLAN; entry VLAN 0 asks
    // for no membership.
    if (op != p && !memcmp(op->dev->address, addr, ETH_ALEN) && (!vid || vlan_find(op->vlan_group, vid))) {
      f->dst = op;
      // The entry now stands for the new owner's own address, so it must go when that owner
      // changes address. Its unicast filters stay in place.
      clear_flag(f, BR_FDB_ADDED_BY_USER);
      return;
    }
  }
  struct vlan_entry *bv = vid ? vlan_find(br->vlan_group, vid) : nullptr;
  // A null p means that the bridge itself is giving the address up, so the entry must not be
  // handed back to it.
  if (p && !memcmp(br->dev->address, addr, ETH_ALEN) && (!vid || (bv && br_vlan_usable(bv)))) {
    f->dst = nullptr;
    clear_flag(f, BR_FDB_ADDED_BY_USER);
    return;
  }
  fdb_remove(br, f, true);
}

int fdb_add_entry(struct br_bridge *br, struct br_port *p, const u8 *addr, struct fdb_msg *ndm, u16 nlh_flags,
                  u16 vid, struct nlattr *nfea_tb[]) {
  bool is_sticky = ndm->flags & NTF_STICKY;
  u16 state = ndm->state;
  // A dynamic entry is accepted only on a port in the learning or forwarding state, the same
  // states that NTF_USE asks for.
  if (p && !(state & NUD_PERMANENT) && !(state & NUD_NOARP) && p->state != BR_STATE_LEARNING &&
      p->state != BR_STATE_FORWARDING)
    return -EPERM;
  // Sticky keeps a learned address from moving to another port, which has no use for a permanent
  // entry.
  if (p && is_sticky && (state & NUD_PERMANENT)) return -EINVAL;
  if (!p) {
    if (!(state & NUD_PERMANENT)) {
      pr_info("bridge: RTM_NEWNEIGH %s without NUD_PERMANENT\n", br->dev->name);
      return -EINVAL;
    }
    if (is_sticky) return -EINVAL;
  }
  bool refresh = !(nfea_tb && nfea_tb[NFEA_DONT_REFRESH]);
  // -1 means that the request said nothing about activity, and the entry's notify flags are then
  // left alone.
  int notify = -1;
  if (nfea_tb && nfea_tb[NFEA_ACTIVITY_NOTIFY]) {
    notify = nla_get_u8(nfea_tb[NFEA_ACTIVITY_NOTIFY]);
    // Of the two-bit values 0, 1 and 3 pass. 2 asks for the inactive mark without tracking and is
    // refused, as is anything above 3.
    if (notify > (FDB_NOTIFY_BIT | FDB_NOTIFY_INACTIVE_BIT) || notify == FDB_NOTIFY_INACTIVE_BIT) return -EINVAL;
  }
  bool modified = false;
  struct br_fdb_entry *f = fdb_find(br, addr, vid);
  if (f) {
    // NLM_F_EXCL insists on a new entry, while a missing NLM_F_CREATE below insists on an existing
    // one.
    if (nlh_flags & NLM_F_EXCL) return -EEXIST;
    if (READ_ONCE(f->dst) != p) {
      WRITE_ONCE(f->dst, p);
      modified = true;
    }
  } else {
    if (!(nlh_flags & NLM_F_CREATE)) return -ENOENT;
    f = fdb_create(br, p, addr, vid, 0);
    if (!f) return -ENOMEM;
    modified = true;
  }
  // An aged entry reads as stale, so a request for reachable differs from it, counts as a change
  // and renews it unless NFEA_DONT_REFRESH is given.
  if (entry_state(br, f) != state) {
    if (state & NUD_PERMANENT) {
      set_flag(f, BR_FDB_LOCAL);
      // Filters are added only when the entry becomes static. Going from NUD_NOARP to permanent
      // leaves them as they are, so one removal later still balances them.
      if (!test_and_set(f, BR_FDB_STATIC)) uc_add_all(br, addr);
    } else if (state & NUD_NOARP) {
      clear_flag(f, BR_FDB_LOCAL);
      if (!test_and_set(f, BR_FDB_STATIC)) uc_add_all(br, addr);
    } else {
      clear_flag(f, BR_FDB_LOCAL);
      if (test_and_clear(f, BR_FDB_STATIC)) uc_del_all(br, addr);
    }
    modified = true;
  }
  if (is_sticky != has(f, BR_FDB_STICKY)) {
    if (is_sticky)
      set_flag(f, BR_FDB_STICKY);
    else
      clear_flag(f, BR_FDB_STICKY);
    modified = true;
  }
  if (notify >= 0) {
    if ((notify & FDB_NOTIFY_INACTIVE_BIT) && !test_and_set(f, BR_FDB_NOTIFY_INACTIVE)) modified = true;
    if (notify & FDB_NOTIFY_BIT) {
      if (!test_and_set(f, BR_FDB_NOTIFY)) modified = true;
    } else if (test_and_clear(f, BR_FDB_NOTIFY)) {
      // The inactive mark has no meaning without tracking and is cleared together with it.
      clear_flag(f, BR_FDB_NOTIFY_INACTIVE);
      modified = true;
    }
  }
  // Marks the entry as the user's, which keeps it when a port or the bridge changes its address.
  set_flag(f, BR_FDB_ADDED_BY_USER);
  f->used = jiffies;
  // Repeating an identical request updates only used: the age is not renewed and no message is
  // sent.
  if (modified) {
    if (refresh) f->updated = jiffies;
    fdb_notify(br, f, RTM_NEWNEIGH);
  }
  return 0;
}

int fdb_user_add_one(struct br_bridge *br, struct br_port *p, const u8 *addr, struct fdb_msg *ndm, u16 nlh_flags,
                     u16 vid, struct nlattr *nfea_tb[], struct netlink_extended_ack *extack) {
  if (ndm->flags & NTF_USE) {
    if (!p) {
      pr_info("bridge: RTM_NEWNEIGH %s with NTF_USE is not supported\n", br->dev->name);
      return -EINVAL;
    }
    // In other port states the request does nothing and still returns 0.
    if (p->state == BR_STATE_LEARNING || p->state == BR_STATE_FORWARDING) {
      // br_fdb_learn takes fdb_lock without disabling bottom halves. A softirq learning on this
      // CPU could otherwise wait forever for the lock held here.
      local_bh_disable();
      rcu_read_lock();
      br_fdb_learn(br, p, addr, vid, BR_FDB_ADDED_BY_USER);
      rcu_read_unlock();
      local_bh_enable();
    }
    return 0;
  }
  if (ndm->flags & NTF_EXT_LEARNED) {
    // Without a port the entry is created as local, so the request has to say permanent.
    if (!p && !(ndm->state & NUD_PERMANENT)) {
      nl_set_err_msg(extack, "bridge: FDB entry towards bridge must be permanent");
      return -EINVAL;
    }
    return br_fdb_ext_learn_add(br, p, addr, vid, true);
  }
  spin_lock_bh(&br->fdb_lock);
  int err = fdb_add_entry(br, p, addr, ndm, nlh_flags, vid, nfea_tb);
  spin_unlock_bh(&br->fdb_lock);
  return err;
}

// The bridge and port of a request's device: 0, or -EINVAL.
int request_target(struct net_device *dev, struct br_bridge **brp, struct br_port **pp) {
  // A null port stands for the bridge itself throughout the user requests.
  if (dev->priv_flags & IFF_EBRIDGE) {
    *brp = br_of(dev);
    *pp = nullptr;
    return 0;
  }
  struct br_port *p = br_port_of(dev);
  if (!p) return -EINVAL;
  *brp = p->br;
  *pp = p;
  return 0;
}

// Indexed by attribute number: 1 is NFEA_ACTIVITY_NOTIFY and 2 is NFEA_DONT_REFRESH.
const struct nla_policy nfea_policy[NFEA_MAX + 1] = {
    {},
    {.type = NLA_U8},
    {.type = NLA_FLAG},
};

} // namespace

int br_fdb_cache_init(void) {
  // One cache serves the entries of all bridges.
  fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(struct br_fdb_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
  return fdb_cache ? 0 : -ENOMEM;
}

void br_fdb_cache_fini(void) { kmem_cache_destroy(fdb_cache); }

int br_fdb_table_init(struct br_bridge *br) {
  int err = rhashtable_init(&br->fdb_table, &fdb_table_config);
  // Lets br_fdb_table_fini return quietly after a failed initialisation or on a second call.
  br->fdb_table_ready = !err;
  return err;
}

void br_fdb_table_fini(struct br_bridge *br) {
  if (!br->fdb_table_ready) return;
  rhashtable_destroy(&br->fdb_table);
  br->fdb_table_ready = false;
}

unsigned long br_hold_time(const struct br_bridge *br) {
  // During a topology change entries live only for the forward delay, as addresses may have moved.
  // With the defaults of br_device_setup that is 1500 ticks instead of 30000.
  return br->topology_change ? br->forward_delay : br->ageing_time;
}

bool br_fdb_expired(const struct br_bridge *br, const struct br_fdb_entry *f) {
  // With a hold time of 30000, an entry updated at tick 1000 is current at 30999 and expired at
  // 31000. time_after keeps the comparison right when jiffies wraps.
  return !has(f, BR_FDB_STATIC) && !has(f, BR_FDB_ADDED_BY_EXT_LEARN) &&
         !time_after(f->updated + br_hold_time(br), jiffies);
}

struct br_fdb_entry *br_fdb_lookup(struct br_bridge *br, const u8 *addr, u16 vlan) { return fdb_find(br, addr, vlan); }

// Runs for source addresses with bottom halves disabled and inside an RCU section. A known address
// is refreshed without the lock, and only a new one takes it.
void br_fdb_learn(struct br_bridge *br, struct br_port *p, const u8 *addr, u16 vlan, u32 extra_flags) {
  // A hold time of 0 would expire an entry at once, so nothing is learned.
  if (br_hold_time(br) == 0) return;
  struct br_fdb_entry *f = fdb_find(br, addr, vlan);
  if (f) {
    // The bridge's own address arriving as a source points to a loop or a duplicate address. The
    // local entry must not move to the receiving port.
    if (has(f, BR_FDB_LOCAL)) {
      if (net_ratelimit())
        pr_warn("%s: received packet on %s with own address as source address (addr:%pM, vlan:%u)\n",
                br->dev->name, p->dev->name, addr, vlan);
      return;
    }
    bool modified = false;
    unsigned long now = jiffies;
    // At most one write per tick, which spares the shared cache line under heavy traffic. The
    // first frame after a silence also clears the inactive mark, and that is worth a notice.
    if (f->updated != now) {
      f->updated = now;
      if (test_and_clear(f, BR_FDB_NOTIFY_INACTIVE)) modified = true;
    }
    if (READ_ONCE(f->dst) != p && !has(f, BR_FDB_STICKY)) {
      WRITE_ONCE(f->dst, p);
      modified = true;
      // Once traffic has moved the entry, it is an ordinary learned one and ages like the others.
      clear_flag(f, BR_FDB_ADDED_BY_EXT_LEARN);
    }
    if (extra_flags & BR_FDB_ADDED_BY_USER) set_flag(f, BR_FDB_ADDED_BY_USER);
    if (modified) fdb_notify(br, f, RTM_NEWNEIGH);
    return;
  }
  spin_lock(&br->fdb_lock);
  // Another CPU may have added the address since the lookup, in which case this returns null and
  // nothing more is needed.
  f = fdb_create(br, p, addr, vlan, extra_flags);
  if (f) fdb_notify(br, f, RTM_NEWNEIGH);
  spin_unlock(&br->fdb_lock);
}

// The caller holds fdb_lock; br_fdb_add_local is the variant that takes it.
int br_fdb_insert_local(struct br_bridge *br, struct br_port *p, const u8 *addr, u16 vlan) {
  if (!is_valid_ether_addr(addr)) return -EINVAL;
  struct br_fdb_entry *f = fdb_find(br, addr, vlan);
  if (f) {
    // The first owner of an address keeps the entry, even if another port has the same address.
    // fdb_remove_local passes it on when that owner leaves.
    if (has(f, BR_FDB_LOCAL)) return 0;
    pr_warn("%s: adding interface %s with same address as a received packet (addr:%pM, vlan:%u)\n", br->dev->name,
            p ? p->dev->name : br->dev->name, addr, vlan);
    // A learned or static entry gives way, since frames to this address must now reach the host.
    fdb_remove(br, f, true);
  }
  f = fdb_create(br, p, addr, vlan, BR_FDB_LOCAL | BR_FDB_STATIC);
  if (!f) return -ENOMEM;
  // Ports that are not promiscuous would otherwise drop frames sent to this address.
  uc_add_all(br, addr);
  fdb_notify(br, f, RTM_NEWNEIGH);
  return 0;
}

int br_fdb_add_local(struct br_bridge *br, struct br_port *p, const u8 *addr, u16 vlan) {
  spin_lock_bh(&br->fdb_lock);
  int err = br_fdb_insert_local(br, p, addr, vlan);
  spin_unlock_bh(&br->fdb_lock);
  return err;
}

void br_fdb_port_addr_change(struct br_port *p, const u8 *new_addr) {
  struct br_bridge *br = p->br;
  struct vlan_member_set *vg = p->vlan_group;
  bool no_vlans = !vg || list_empty(&vg->entries);
  spin_lock_bh(&br->fdb_lock);
  struct br_fdb_entry *f, *n;
  list_for_each_entry_safe(f, n, &br->fdb_entries, list_node) {
    // Local entries added by the user are kept; they do not follow the device address.
    if (f->dst == p && has(f, BR_FDB_LOCAL) && !has(f, BR_FDB_ADDED_BY_USER)) {
      fdb_remove_local(br, p, f);
      // Without VLANs the port has one local entry.
      if (no_vlans) break;
    }
  }
  // One entry without a VLAN and one for each VLAN of the port: a port in VLANs 10 and 20 gets
  // three. All changes happen under one hold of the lock.
  br_fdb_insert_local(br, p, new_addr, 0);
  if (vg) {
    struct vlan_entry *v;
    list_for_each_entry(v, &vg->entries, list) br_fdb_insert_local(br, p, new_addr, v->vid);
  }
  spin_unlock_bh(&br->fdb_lock);
}

void br_fdb_bridge_addr_change(struct br_bridge *br, const u8 *new_addr) {
  spin_lock_bh(&br->fdb_lock);
  // The old address is still read from the device, so this must run before dev->address is
  // overwritten.
  struct br_fdb_entry *f = fdb_find(br, br->dev->address, 0);
  // The entry may belong to a port that shares the address, and then it is not the bridge's to
  // give up.
  if (f && has(f, BR_FDB_LOCAL) && !f->dst && !has(f, BR_FDB_ADDED_BY_USER)) fdb_remove_local(br, nullptr, f);
  br_fdb_insert_local(br, nullptr, new_addr, 0);
  if (br->vlan_group) {
    struct vlan_entry *v;
    list_for_each_entry(v, &br->vlan_group->entries, list) {
      if (!br_vlan_usable(v)) continue;
      f = fdb_find(br, br->dev->address, v->vid);
      if (f && has(f, BR_FDB_LOCAL) && !f->dst && !has(f, BR_FDB_ADDED_BY_USER)) fdb_remove_local(br, nullptr, f);
      br_fdb_insert_local(br, nullptr, new_addr, v->vid);
    }
  }
  spin_unlock_bh(&br->fdb_lock);
}

void br_fdb_remove_local_of(struct br_bridge *br, struct br_port *p, const u8 *addr, u16 vlan) {
  spin_lock_bh(&br->fdb_lock);
  struct br_fdb_entry *f = fdb_find(br, addr, vlan);
  // With a null p this matches an entry of the bridge itself. Entries from the user or of another
  // owner stay.
  if (f && has(f, BR_FDB_LOCAL) && !has(f, BR_FDB_ADDED_BY_USER) && f->dst == p) fdb_remove_local(br, p, f);
  spin_unlock_bh(&br->fdb_lock);
}

void br_fdb_remove_by_port(struct br_bridge *br, struct br_port *p, u16 vlan, bool all) {
  spin_lock_bh(&br->fdb_lock);
  struct br_fdb_entry *f, *n;
  list_for_each_entry_safe(f, n, &br->fdb_entries, list_node) {
    if (f->dst != p) continue;
    if (!all) {
      // Without all, static entries stay, and externally learned ones too unless they are
      // offloaded. A vlan of 0 matches entries in all VLANs. With all set, the VLAN is ignored.
      if (has(f, BR_FDB_STATIC) || (has(f, BR_FDB_ADDED_BY_EXT_LEARN) && !has(f, BR_FDB_OFFLOADED)) ||
          (vlan && f->key.vlan_id != vlan))
        continue;
    }
    // A local address may also belong to another port or to the bridge, so it is offered to them
    // before it is removed.
    if (has(f, BR_FDB_LOCAL))
      fdb_remove_local(br, p, f);
    else
      fdb_remove(br, f, true);
  }
  spin_unlock_bh(&br->fdb_lock);
}

void br_fdb_remove_all(struct br_bridge *br) {
  spin_lock_bh(&br->fdb_lock);
  struct br_fdb_entry *f, *n;
  list_for_each_entry_safe(f, n, &br->fdb_entries, list_node) fdb_remove(br, f, true);
  spin_unlock_bh(&br->fdb_lock);
}

void br_fdb_flush_dynamic(struct br_bridge *br) {
  spin_lock_bh(&br->fdb_lock);
  struct br_fdb_entry *f, *n;
  // Only the static bit protects an entry here. Externally learned ones without it go as well,
  // unlike in br_fdb_remove_by_port.
  list_for_each_entry_safe(f, n, &br->fdb_entries, list_node) if (!has(f, BR_FDB_STATIC)) fdb_remove(br, f, true);
  spin_unlock_bh(&br->fdb_lock);
}

// Gives one port the filters that uc_add_all would have given it, entry by entry. br_fdb_unsync_uc
// is the reverse.
int br_fdb_sync_uc(struct br_bridge *br, struct br_port *p) {
  ASSERT_RTNL();
  struct br_fdb_entry *f;
  list_for_each_entry(f, &br->fdb_entries, list_node) {
    if (!has(f, BR_FDB_STATIC)) continue;
    int err = dev_uc_add(p->dev, f->key.addr);
    if (err) {
      struct br_fdb_entry *g;
      // Takes back the addresses added before the failing one, so the port is left as it was.
      list_for_each_entry(g, &br->fdb_entries, list_node) {
        if (g == f) break;
        if (has(g, BR_FDB_STATIC)) dev_uc_del(p->dev, g->key.addr);
      }
      return err;
    }
  }
  return 0;
}

void br_fdb_unsync_uc(struct br_bridge *br, struct br_port *p) {
  ASSERT_RTNL();
  struct br_fdb_entry *f;
  list_for_each_entry(f, &br->fdb_entries, list_node) if (has(f, BR_FDB_STATIC)) dev_uc_del(p->dev, f->key.addr);
}

int br_fdb_copy_legacy(struct br_bridge *br, void *buf, unsigned long max, unsigned long skip) {
  struct br_fdb_legacy *fe = (struct br_fdb_legacy *)buf;
  // The buffer must have room for max records of 16 bytes. Clearing it also zeroes the padding and
  // the timers of static entries.
  memset(buf, 0, max * sizeof(*fe));
  unsigned long num = 0;
  rcu_read_lock();
  struct br_fdb_entry *f;
  list_for_each_entry_rcu(f, &br->fdb_entries, list_node) {
    if (num >= max) break;
    struct br_port *dst = READ_ONCE(f->dst);
    // The record can only name a port, so entries of the bridge itself are left out, and so are
    // expired ones that br_fdb_gc has not reached yet.
    if (!dst || br_fdb_expired(br, f)) continue;
    // Counts only entries that would be reported, so a caller can continue by passing the number
    // of records it already has.
    if (skip) {
      skip--;
      continue;
    }
    memcpy(fe->mac_addr, f->key.addr, ETH_ALEN);
    // The port number is split over two bytes: port 300 is stored as 44 here and 1 in port_hi.
    fe->port_no = (u8)dst->port_no;
    fe->port_hi = (u8)(dst->port_no >> 8);
    fe->is_local = has(f, BR_FDB_LOCAL);
    if (!has(f, BR_FDB_STATIC)) {
      long age = (long)(jiffies - f->updated);
      // Another CPU may refresh the entry between the two reads, and a negative age is reported as
      // 0.
      fe->ageing_timer_value = age > 0 ? (u32)age : 0;
    }
    fe++;
    num++;
  }
  rcu_read_unlock();
  return (int)num;
}

void br_fdb_gc(struct work_item *work) {
  struct br_bridge *br = container_of(container_of(work, struct delayed_work_item, work), struct br_bridge, ageing_work);
  // next starts at the full hold time and shrinks to the shortest time left. With 500 and 12000
  // ticks remaining, the next run comes after 500.
  unsigned long delay = br_hold_time(br), next = delay, now = jiffies;
  // The walk takes no lock: only a deletion does, for the one entry.
  rcu_read_lock();
  struct br_fdb_entry *f;
  list_for_each_entry_rcu(f, &br->fdb_entries, list_node) {
    unsigned long deadline = READ_ONCE(f->updated) + delay;
    if (has(f, BR_FDB_STATIC) || has(f, BR_FDB_ADDED_BY_EXT_LEARN)) {
      // These entries do not age, but a tracked one is reported once when it falls silent. The
      // mark stops repeats until br_fdb_learn clears it.
      if (has(f, BR_FDB_NOTIFY)) {
        if (time_after(deadline, now)) {
          if (deadline - now < next) next = deadline - now;
        } else if (!test_and_set(f, BR_FDB_NOTIFY_INACTIVE)) {
          fdb_notify(br, f, RTM_NEWNEIGH);
        }
      }
      continue;
    }
    if (time_after(deadline, now)) {
      if (deadline - now < next) next = deadline - now;
    } else {
      spin_lock_bh(&br->fdb_lock);
      // Another deleter may have taken it out meanwhile.
      if (f->list_node.prev != LIST_POISON2) fdb_remove(br, f, true);
      spin_unlock_bh(&br->fdb_lock);
    }
  }
  rcu_read_unlock();
  // At least one tick, as a hold time of 0 would otherwise make the work run again without pause.
  mod_delayed_work(system_long_wq, &br->ageing_work, next > 1 ? next : 1);
}

int br_fdb_ext_learn_add(struct br_bridge *br, struct br_port *p, const u8 *addr, u16 vlan, bool from_user) {
  spin_lock_bh(&br->fdb_lock);
  int err = 0;
  struct br_fdb_entry *f = fdb_find(br, addr, vlan);
  if (!f) {
    // An entry without a port points at the bridge, which makes it local.
    u32 flags = BR_FDB_ADDED_BY_EXT_LEARN | (from_user ? BR_FDB_ADDED_BY_USER : 0) | (p ? 0 : BR_FDB_LOCAL);
    f = fdb_create(br, p, addr, vlan, flags);
    if (f)
      fdb_notify(br, f, RTM_NEWNEIGH);
    else
      err = -ENOMEM;
  } else {
    bool modified = false;
    f->updated = jiffies;
    if (f->dst != p) {
      f->dst = p;
      modified = true;
    }
    if (has(f, BR_FDB_ADDED_BY_EXT_LEARN)) {
      // A repeated report only marks the entry as used. An entry the user added is not turned into
      // an externally learned one below.
      f->used = jiffies;
    } else if (!has(f, BR_FDB_ADDED_BY_USER)) {
      set_flag(f, BR_FDB_ADDED_BY_EXT_LEARN);
      modified = true;
    }
    if (from_user) set_flag(f, BR_FDB_ADDED_BY_USER);
    if (!p) set_flag(f, BR_FDB_LOCAL);
    if (modified) fdb_notify(br, f, RTM_NEWNEIGH);
  }
  spin_unlock_bh(&br->fdb_lock);
  return err;
}

// An external learner withdraws an entry it learned: -ENOENT unless the
// entry exists and was learned externally.
int br_fdb_ext_learn_del(struct br_bridge *br, const u8 *addr, u16 vlan) {
  spin_lock_bh(&br->fdb_lock);
  struct br_fdb_entry *f = fdb_find(br, addr, vlan);
  int err = -ENOENT;
  if (f && has(f, BR_FDB_ADDED_BY_EXT_LEARN)) {
    fdb_remove(br, f, true);
    err = 0;
  }
  spin_unlock_bh(&br->fdb_lock);
  return err;
}

// Hardware reports an entry offloaded, or no longer.
void br_fdb_offloaded_set(struct br_bridge *br, const u8 *addr, u16 vlan, bool offloaded) {
  spin_lock_bh(&br->fdb_lock);
  struct br_fdb_entry *f = fdb_find(br, addr, vlan);
  // Only a real change of the bit is written, and no notice is sent for it.
  if (f && has(f, BR_FDB_OFFLOADED) != offloaded) {
    if (offloaded)
      set_flag(f, BR_FDB_OFFLOADED);
    else
      clear_flag(f, BR_FDB_OFFLOADED);
  }
  spin_unlock_bh(&br->fdb_lock);
}

int br_fdb_user_add(struct fdb_msg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                    u16 vid, u16 nlh_flags, struct netlink_extended_ack *extack) {
  // At least one of the three states is required, so a request that carries just NUD_STALE is
  // refused.
  if (!(ndm->state & (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE))) {
    pr_info("bridge: RTM_NEWNEIGH with invalid state %#x\n", ndm->state);
    return -EINVAL;
  }
  if (is_zero_ether_addr(addr)) {
    pr_info("bridge: RTM_NEWNEIGH with invalid ether address\n");
    return -EINVAL;
  }
  struct br_bridge *br;
  struct br_port *p;
  if (request_target(dev, &br, &p)) {
    pr_info("bridge: RTM_NEWNEIGH %s not a bridge port\n", dev->name);
    return -EINVAL;
  }
  struct nlattr *nfea_tb[NFEA_MAX + 1] = {};
  struct nlattr **nfea = nullptr;
  if (tb[NDA_FDB_EXT_ATTRS]) {
    int err = nla_parse_nested(nfea_tb, NFEA_MAX, tb[NDA_FDB_EXT_ATTRS], nfea_policy, extack);
    if (err) return err;
    // nfea stays null without the attribute, which fdb_add_entry takes as refresh the age and
    // leave the notify flags alone.
    nfea = nfea_tb;
  }
  struct vlan_member_set *vg = p ? p->vlan_group : br->vlan_group;
  if (vid) {
    struct vlan_entry *v = vlan_find(vg, vid);
    if (!v || !br_vlan_usable(v)) {
      pr_info("bridge: RTM_NEWNEIGH with unconfigured vlan %d on %s\n", vid, dev->name);
      return -EINVAL;
    }
    return fdb_user_add_one(br, p, addr, ndm, nlh_flags, vid, nfea, extack);
  }
  // Without a VLAN the address is added for VLAN 0 and then for each usable VLAN. An error stops
  // the loop, and entries added before it remain.
  int err = fdb_user_add_one(br, p, addr, ndm, nlh_flags, 0, nfea, extack);
  if (err || !vg) return err;
  struct vlan_entry *v;
  list_for_each_entry(v, &vg->entries, list) {
    if (!br_vlan_usable(v)) continue;
    err = fdb_user_add_one(br, p, addr, ndm, nlh_flags, v->vid, nfea, extack);
    if (err) break;
  }
  return err;
}

namespace {
// One deletion: the entry must exist and belong to exactly that port.
int fdb_user_del_one(struct br_bridge *br, struct br_port *p, const u8 *addr, u16 vid) {
  int err = -ENOENT;
  spin_lock_bh(&br->fdb_lock);
  struct br_fdb_entry *f = fdb_find(br, addr, vid);
  if (f && f->dst == p) {
    fdb_remove(br, f, true);
    err = 0;
  }
  spin_unlock_bh(&br->fdb_lock);
  return err;
}
} // namespace

int br_fdb_user_del(struct fdb_msg *, struct nlattr *[], struct net_device *dev, const unsigned char *addr, u16 vid) {
  struct br_bridge *br;
  struct br_port *p;
  if (request_target(dev, &br, &p)) {
    pr_info("bridge: RTM_DELNEIGH %s not a bridge port\n", dev->name);
    return -EINVAL;
  }
  struct vlan_member_set *vg = p ? p->vlan_group : br->vlan_group;
  if (vid) {
    // Unlike adding, deleting accepts a VLAN that is not usable, so leftover entries can still be
    // removed.
    if (!vlan_find(vg, vid)) {
      pr_info("bridge: RTM_DELNEIGH with unconfigured vlan %d on %s\n", vid, dev->name);
      return -EINVAL;
    }
    return fdb_user_del_one(br, p, addr, vid);
  }
  int err = fdb_user_del_one(br, p, addr, 0);
  if (vg) {
    struct vlan_entry *v;
    list_for_each_entry(v, &vg->entries, list) {
      // One successful deletion is enough: with no entry in VLAN 0 but one in VLAN 20, the result
      // is 0 and not -ENOENT.
      if (br_vlan_usable(v) && !fdb_user_del_one(br, p, addr, v->vid)) err = 0;
    }
  }
  return err;
}

int br_fdb_dump_entries(struct skbuff *skb, struct netlink_dump_cb *cb, struct net_device *dev,
                        struct net_device *filter_dev, int *idx) {
  if (!(dev->priv_flags & IFF_EBRIDGE)) return 0;
  struct br_bridge *br = br_of(dev);
  int err = 0;
  if (!filter_dev) {
    // The default dump lists the device's own address lists first and advances the same index.
    err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);
    if (err < 0) return err;
  }
  u32 portid = netlink_cb_of(cb->skb)->port, seq = cb->nlh->seq;
  rcu_read_lock();
  struct br_fdb_entry *f;
  list_for_each_entry_rcu(f, &br->fdb_entries, list_node) {
    struct br_port *dst = READ_ONCE(f->dst);
    // args[2] is where the previous part of the dump stopped. The index also counts entries that
    // are filtered out, so the position means the same in each call.
    if (*idx < cb->args[2]) goto skip;
    if (filter_dev) {
      // Filtering by the bridge selects entries without a port, and filtering by another device
      // selects the entries of that port.
      if (filter_dev == dev ? dst != nullptr : (!dst || dst->dev != filter_dev)) goto skip;
    } else if (dst) {
      goto skip;
    }
    err = fill_msg(skb, br, f, portid, seq, RTM_NEWNEIGH, NLM_F_MULTI);
    // Leaves before the index advances, so an entry that did not fit is tried again in the next
    // part.
    if (err < 0) break;
  skip:
    *idx += 1;
  }
  rcu_read_unlock();
  return err;
}

int br_fdb_get_entry(struct skbuff *skb, struct nlattr *[], struct net_device *dev, const unsigned char *addr,
                     u16 vid, u32 portid, u32 seq, struct netlink_extended_ack *extack) {
  struct br_bridge *br = br_of(dev);
  rcu_read_lock();
  struct br_fdb_entry *f = fdb_find(br, addr, vid);
  int err;
  if (!f) {
    nl_set_err_msg(extack, "Fdb entry not found");
    err = -ENOENT;
  } else {
    err = fill_msg(skb, br, f, portid, seq, RTM_NEWNEIGH, 0);
  }
  rcu_read_unlock();
  return err;
}

struct net_device *br_fdb_find_port(const struct net_device *br_dev, const unsigned char *addr, u16 vid) {
  ASSERT_RTNL();
  if (!(br_dev->priv_flags & IFF_EBRIDGE)) return nullptr;
  struct br_fdb_entry *f = fdb_find(br_of(br_dev), addr, vid);
  // The result is also null for an address of the bridge itself, not just for an unknown one.
  return f && f->dst ? f->dst->dev : nullptr;
}
EXPORT_SYMBOL(br_fdb_find_port);

void br_fdb_clear_offload(const struct net_device *dev, u16 vid) {
  ASSERT_RTNL();
  struct br_port *p = br_port_of(dev);
  if (!p) return;
  struct br_bridge *br = p->br;
  spin_lock_bh(&br->fdb_lock);
  struct br_fdb_entry *f;
  // The entries stay and lose only the offload mark. The VLAN must match exactly; 0 is no wildcard
  // here, in contrast to br_fdb_remove_by_port.
  list_for_each_entry(f, &br->fdb_entries, list_node) if (f->dst == p && f->key.vlan_id == vid) clear_flag(f, BR_FDB_OFFLOADED);
  spin_unlock_bh(&br->fdb_lock);
}
EXPORT_SYMBOL(br_fdb_clear_offload);
