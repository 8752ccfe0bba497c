// Neighbour entries over routing netlink: the add, delete, get and dump
// requests of neighbour and proxy entries, the table messages that show
// and change a table's thresholds and its tunables sets, the multicast
// notifications of every change (group 3), and the "net/%s/neigh/%s"
// settings files of each set.
#include "net/rtnl_bridge.h"
#include "net/dst.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"

// The lock checks of the requests name the neighbour code as its messages expect.
#define NEIGH_ASSERT_RTNL()                                          \
  do {                                                               \
    static bool neigh_rtnl_warned;                                   \
    if (unlikely(!rtnl_is_locked()) && !neigh_rtnl_warned) {         \
      neigh_rtnl_warned = true;                                      \
      rtnl_assert_failed("net/core/neighbour", __LINE__);            \
    }                                                                \
  } while (0)

namespace {

// These numbers, and the flag and attribute numbers below, are the routing netlink wire values
// that user space sends and expects, so none of them can be renumbered.
constexpr int RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30, RTM_NEWNEIGHTBL = 64,
              RTM_GETNEIGHTBL = 66, RTM_SETNEIGHTBL = 67;
constexpr unsigned int RTNLGRP_NEIGH = 3;
constexpr u16 NLM_F_REQUEST_FLAG = 0x1, NLM_F_REPLACE_FLAG = 0x100, NLM_F_EXCL_FLAG = 0x200,
              NLM_F_CREATE_FLAG = 0x400;
constexpr u8 RTN_UNICAST_TYPE = 1;
// A full-size Ethernet frame's buffer: the unit of the packet-count queue limits.
constexpr int FRAME_TRUESIZE = 1962;

// The attribute numbers double as indexes into the parsed tb arrays and the policy tables, which
// is why those are declared with NDA_MAX + 1 slots; a new attribute needs NDA_MAX raised with it.
enum : int {
  NDA_DST = 1, NDA_LLADDR = 2, NDA_CACHEINFO = 3, NDA_PROBES = 4, NDA_VLAN = 5, NDA_PORT = 6, NDA_VNI = 7,
  NDA_IFINDEX = 8, NDA_MASTER = 9, NDA_LINK_NETNSID = 10, NDA_SRC_VNI = 11, NDA_PROTOCOL = 12, NDA_NH_ID = 13,
  NDA_FDB_EXT_ATTRS = 14, NDA_MAX = 14,
};
enum : int {
  NDTA_NAME = 1, NDTA_THRESH1 = 2, NDTA_THRESH2 = 3, NDTA_THRESH3 = 4, NDTA_CONFIG = 5, NDTA_PARMS = 6,
  NDTA_STATS = 7, NDTA_GC_INTERVAL = 8, NDTA_PAD = 9, NDTA_MAX = 9,
};
// Two attributes, 8 and 16, describe the same stored queue limit, once in frames and once in
// bytes. NDTPA_PAD carries no value: it is the filler attribute that lets 64-bit values be put at
// an aligned offset.
enum : int {
  NDTPA_IFINDEX = 1, NDTPA_REFCNT = 2, NDTPA_REACHABLE_TIME = 3, NDTPA_BASE_REACHABLE_TIME = 4,
  NDTPA_RETRANS_TIME = 5, NDTPA_GC_STALETIME = 6, NDTPA_DELAY_PROBE_TIME = 7, NDTPA_QUEUE_LEN = 8,
  NDTPA_APP_PROBES = 9, NDTPA_UCAST_PROBES = 10, NDTPA_MCAST_PROBES = 11, NDTPA_ANYCAST_DELAY = 12,
  NDTPA_PROXY_DELAY = 13, NDTPA_PROXY_QLEN = 14, NDTPA_LOCKTIME = 15, NDTPA_QUEUE_LENBYTES = 16,
  NDTPA_MCAST_REPROBES = 17, NDTPA_PAD = 18, NDTPA_MAX = 18,
};

// The neighbour message header, which forwarding-database messages share.
using neigh_msg = fdb_msg;

// The first three fields are ages rather than points in time: fill_neigh gives them as clock ticks
// passed since the event, so a reader needs no knowledge of the kernel's own tick counter.
struct neigh_cacheinfo {
  u32 confirmed, used, updated, refcnt;
};
static_assert(sizeof(neigh_cacheinfo) == 16, "wire format");

// The table message header.
struct neigh_table_msg {
  // The family has to stay the first byte, because table_dump reads it through rtnl_family_header
  // even when a request is too short for this whole header.
  u8 family;
  u8 pad1;
  u16 pad2;
};
static_assert(sizeof(neigh_table_msg) == 4, "wire format");

// Two u16 and seven u32 make the 32 bytes without padding. The last_flush and last_rand fields are
// sent as milliseconds elapsed, and fill_table sends hash_chain_gc as 0.
struct neigh_table_config {
  u16 key_len, entry_size;
  u32 entries, last_flush, last_rand, hash_rnd, hash_mask, hash_chain_gc, proxy_qlen;
};
static_assert(sizeof(neigh_table_config) == 32, "wire format");

// Eleven u64 counters make the 88 bytes; fill_table fills them by position, so the order here and
// the order of its initializer must be changed together.
struct neigh_table_stats {
  u64 allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast,
      periodic_gc_runs, forced_gc_runs, table_fulls;
};
static_assert(sizeof(neigh_table_stats) == 88, "wire format");

// The parser's rules for entry attributes, built at compile time. The p{} initializer zeroes the
// slots that the constructor does not set, leaving those attributes without a declared type.
struct neigh_policy_table {
  struct nla_policy p[NDA_MAX + 1];
  constexpr neigh_policy_table() : p{} {
    // Attributes from NDA_NH_ID (13) upward are validated strictly even by the deprecated parse
    // calls; the older ones below it keep the lenient treatment that existing senders depend on.
    p[0].strict_start_type = NDA_NH_ID;
    // For a binary attribute the length is an upper bound, so a shorter address still passes the
    // parser. That is why the handlers compare the length with key_len or the device's addr_len
    // before they use the bytes.
    p[NDA_DST] = {.type = NLA_BINARY, .len = 32};
    p[NDA_LLADDR] = {.type = NLA_BINARY, .len = 32};
    p[NDA_CACHEINFO].len = sizeof(neigh_cacheinfo);
    p[NDA_PROBES].type = NLA_U32;
    p[NDA_VLAN].type = NLA_U16;
    p[NDA_PORT].type = NLA_U16;
    p[NDA_VNI].type = NLA_U32;
    p[NDA_IFINDEX].type = NLA_U32;
    p[NDA_MASTER].type = NLA_U32;
    p[NDA_PROTOCOL].type = NLA_U8;
    p[NDA_NH_ID].type = NLA_U32;
    p[NDA_FDB_EXT_ATTRS].type = NLA_NESTED;
  }
};
constexpr neigh_policy_table neigh_policy;

struct table_policy_table {
  struct nla_policy p[NDTA_MAX + 1];
  constexpr table_policy_table() : p{} {
    p[NDTA_NAME].type = NLA_STRING;
    p[NDTA_THRESH1].type = NLA_U32;
    p[NDTA_THRESH2].type = NLA_U32;
    p[NDTA_THRESH3].type = NLA_U32;
    p[NDTA_GC_INTERVAL].type = NLA_U64;
    p[NDTA_PARMS].type = NLA_NESTED;
  }
};
constexpr table_policy_table table_policy;

// NDTPA_QUEUE_LENBYTES has no type here, nor do the reference count and the current reachable
// time. The type also steers table_set, which reads an attribute as 64 bits, meaning milliseconds,
// exactly when this table says NLA_U64.
struct tunables_policy_table {
  struct nla_policy p[NDTPA_MAX + 1];
  constexpr tunables_policy_table() : p{} {
    p[NDTPA_IFINDEX].type = NLA_U32;
    p[NDTPA_QUEUE_LEN].type = NLA_U32;
    p[NDTPA_PROXY_QLEN].type = NLA_U32;
    p[NDTPA_APP_PROBES].type = NLA_U32;
    p[NDTPA_UCAST_PROBES].type = NLA_U32;
    p[NDTPA_MCAST_PROBES].type = NLA_U32;
    p[NDTPA_MCAST_REPROBES].type = NLA_U32;
    p[NDTPA_BASE_REACHABLE_TIME].type = NLA_U64;
    p[NDTPA_GC_STALETIME].type = NLA_U64;
    p[NDTPA_DELAY_PROBE_TIME].type = NLA_U64;
    p[NDTPA_RETRANS_TIME].type = NLA_U64;
    p[NDTPA_ANYCAST_DELAY].type = NLA_U64;
    p[NDTPA_PROXY_DELAY].type = NLA_U64;
    p[NDTPA_LOCKTIME].type = NLA_U64;
  }
};
constexpr tunables_policy_table tunables_policy;

// The table of a family: 2 ARP, 10 neighbour discovery, 12 the third slot.
struct neigh_table *table_of_family(int family) {
  // A slot may also hold no table, as the null checks in the dumps show, so callers treat a null
  // from here as an unsupported family whatever its cause.
  switch (family) {
  case 2: return neigh_table_get(NEIGH_ARP_TABLE);
  case 10: return neigh_table_get(NEIGH_ND_TABLE);
  case 12: return neigh_table_get(NEIGH_DN_TABLE);
  default: return nullptr;
  }
}

// A set without a namespace of its own belongs to the initial one. Comparing p->net directly would
// miss such sets, so namespace tests go through here.
struct net_namespace *set_net(const struct neigh_tunables *p) { return p->net ? p->net : &init_net; }

// Room for the largest message fill_neigh builds: 12 bytes of header, two addresses of up to 32
// bytes at 36 each, 20 for the cache info, 8 for the probe count and 8 for the protocol, which
// gives 120. An attribute added to fill_neigh has to be added here too, or notifications fail for
// lack of space.
constexpr size_t neigh_msg_payload() {
  return nlmsg_align(sizeof(neigh_msg)) + 2 * (size_t)nla_total_size(32) + (size_t)nla_total_size(sizeof(neigh_cacheinfo)) +
         (size_t)nla_total_size(4) + (size_t)nla_total_size(1);
}
static_assert(neigh_msg_payload() == 120);
// The same reckoning for fill_proxy, which sends just the address and the protocol: 12 + 36 + 8 =
// 56 bytes.
constexpr size_t proxy_msg_payload() {
  return nlmsg_align(sizeof(neigh_msg)) + (size_t)nla_total_size(32) + (size_t)nla_total_size(1);
}

// The unsigned subtraction stays right when the tick counter wraps: with then five ticks before
// the wrap and jiffies at 5, the result is 10. The age is then converted from kernel ticks to the
// clock ticks user space knows.
u32 ticks_since(unsigned long then) { return (u32)jiffies_to_clock_t((long)(jiffies - then)); }

// Appends one complete message or nothing. The header goes in first, and its length is settled by
// nlmsg_end; if an attribute does not fit, nlmsg_cancel trims the buffer back to where it was, so
// the messages a dump has already placed there stay intact. It takes n->lock itself, so the caller
// must not hold it.
int fill_neigh(struct skbuff *skb, struct neighbour *n, u32 port, u32 seq, int type, unsigned int flags) {
  struct nlmsg_header *nlh = nlmsg_put(skb, port, seq, type, sizeof(neigh_msg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *ndm = (neigh_msg *)nlmsg_data(nlh);
  struct neigh_table *tbl = n->table;
  *ndm = {};
  ndm->family = (u8)tbl->family;
  ndm->flags = n->flags;
  ndm->type = n->addr_type;
  ndm->ifindex = n->dev->ifindex;
  if (nla_put(skb, NDA_DST, (int)tbl->key_len, n->key)) goto fail;
  {
    // State, link address and times are copied out under the entry's lock so that they belong
    // together; a state read apart from the address could announce an entry as valid with an
    // address from before or after. The attributes are built from the copies once the lock is
    // dropped.
    spin_lock_bh(&n->lock);
    ndm->state = n->state;
    u8 lladdr[32];
    bool valid = n->state & NUD_VALID;
    // The copy is capped at the 32 bytes of the local buffer, which is also the address size that
    // neigh_msg_payload allows for.
    unsigned int alen = n->dev->addr_len <= sizeof(lladdr) ? n->dev->addr_len : sizeof(lladdr);
    if (valid) memcpy(lladdr, n->link_addr, alen);
    // The reference count is reported one lower than the counter itself, so a counter of 3 appears
    // as 2.
    neigh_cacheinfo ci = {ticks_since(n->confirmed_at), ticks_since(n->used_at), ticks_since(n->updated_at),
                          (u32)refcount_read(&n->refcount) - 1};
    spin_unlock_bh(&n->lock);
    // An entry that is not in a valid state is sent without NDA_LLADDR, so listeners must not
    // expect the attribute in each message.
    if (valid && nla_put(skb, NDA_LLADDR, (int)alen, lladdr)) goto fail;
    if (nla_put_u32(skb, NDA_PROBES, (u32)atomic_read(&n->probes)) || nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
      goto fail;
  }
  if (n->protocol && nla_put_u8(skb, NDA_PROTOCOL, n->protocol)) goto fail;
  nlmsg_end(skb, nlh);
  return 0;
fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// The proxy counterpart of fill_neigh, with the same all-or-nothing rule. A proxy entry has no
// resolution state or link address, so the state is sent as NUD_NONE and user space tells it apart
// by NTF_PROXY, which is set here whatever the stored flags hold.
int fill_proxy(struct skbuff *skb, struct proxy_neigh_entry *p, struct neigh_table *tbl, u32 port, u32 seq, int type,
               unsigned int flags) {
  struct nlmsg_header *nlh = nlmsg_put(skb, port, seq, type, sizeof(neigh_msg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *ndm = (neigh_msg *)nlmsg_data(nlh);
  *ndm = {};
  ndm->family = (u8)tbl->family;
  ndm->flags = (u8)(p->flags | NTF_PROXY);
  ndm->type = RTN_UNICAST_TYPE;
  // A proxy entry may be bound to no device; interface index 0 stands for that.
  ndm->ifindex = p->dev ? p->dev->ifindex : 0;
  ndm->state = NUD_NONE;
  if (nla_put(skb, NDA_DST, (int)tbl->key_len, p->key) || (p->protocol && nla_put_u8(skb, NDA_PROTOCOL, p->protocol))) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Builds one message about an entry and multicasts it to group 3 of its
// namespace; a failure is recorded on the group so listeners learn they
// missed an event.
void neigh_send_event(struct neighbour *n, int type, unsigned int flags, u32 port) {
  struct net_namespace *net = dev_net(n->dev);
  int err = -ENOBUFS;
  // The allocation must not sleep, since changes can be announced from atomic context. If it
  // fails, err still holds -ENOBUFS and that is what the group's sockets are told.
  struct skbuff *skb = nlmsg_new(neigh_msg_payload(), GFP_ATOMIC);
  if (skb) {
    err = fill_neigh(skb, n, port, 0, type, flags);
    if (!err) {
      // rtnl_notify takes over the buffer, so this path must return without freeing it; the
      // kfree_skb below serves just the buffers that were never handed on.
      rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
      return;
    }
    // The buffer was sized for the largest message, so running out of room means that
    // neigh_msg_payload and fill_neigh no longer agree. That is a programming error, hence the
    // warning.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// ---- add, delete, get -----------------------------------------------------------------------------------

int neigh_add(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  // Adds or changes an entry; the caller holds the RTNL lock, which also keeps the device found by
  // index from going away. The flow is: check the message, branch off for proxy entries, find or
  // create the neighbour, translate the message flags into update flags, and let neigh_update_core
  // make the change.
  NEIGH_ASSERT_RTNL();
  struct net_namespace *net = sock_net(skb->sk);
  struct nlattr *tb[NDA_MAX + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(neigh_msg), tb, NDA_MAX, neigh_policy.p, extack);
  if (err < 0) return err;
  if (!tb[NDA_DST]) {
    nl_set_err_msg(extack, "Network address not specified");
    return -EINVAL;
  }
  const auto *ndm = (const neigh_msg *)nlmsg_data(nlh);
  u8 ndm_flags = ndm->flags;
  struct net_device *dev = nullptr;
  if (ndm->ifindex) {
    dev = __dev_get_by_index(net, ndm->ifindex);
    if (!dev) return -ENODEV;
    // Compared with the device's own address length because the policy bounds just the maximum. A
    // shorter attribute would make the update read past its end; a longer one is accepted.
    if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < (int)dev->addr_len) {
      nl_set_err_msg(extack, "Invalid link address");
      return -EINVAL;
    }
  }
  struct neigh_table *tbl = table_of_family(ndm->family);
  if (!tbl) return -EAFNOSUPPORT;
  if (nla_len(tb[NDA_DST]) < (int)tbl->key_len) {
    nl_set_err_msg(extack, "Invalid network address");
    return -EINVAL;
  }
  const void *dst = nla_data(tb[NDA_DST]);
  const u8 *lladdr = tb[NDA_LLADDR] ? (const u8 *)nla_data(tb[NDA_LLADDR]) : nullptr;
  u8 protocol = tb[NDA_PROTOCOL] ? nla_get_u8(tb[NDA_PROTOCOL]) : 0;

  // Proxy entries are handled before the device check below, as they may exist without one. The
  // lookup creates the entry if it is missing, so repeating a request is no error: the flags are
  // replaced, while the protocol is kept unless the request names a new one.
  if (ndm_flags & NTF_PROXY) {
    struct proxy_neigh_entry *pn = pneigh_lookup(tbl, net, dst, dev, true);
    if (!pn) return -ENOBUFS;
    pn->flags = ndm_flags;
    if (protocol) pn->protocol = protocol;
    return 0;
  }
  if (!dev) {
    nl_set_err_msg(extack, "Device not specified");
    return -EINVAL;
  }
  if (tbl->may_add && !tbl->may_add(dev, extack)) return -EINVAL;

  // Both branches below leave n with a reference held, which the release at the end gives back.
  // The early return for an existing entry has to drop it on its own.
  u32 flags = NEIGH_UPD_ADMIN;
  struct neighbour *n = neigh_lookup(tbl, dst, dev);
  if (!n) {
    if (!(nlh->flags & NLM_F_CREATE_FLAG)) return -ENOENT;
    bool external = ndm_flags & NTF_EXTERNAL;
    // Permanent and externally managed entries are created exempt from garbage collection: they
    // are there because someone put them there, and should not be dropped to make room.
    bool exempt = (ndm->state & NUD_PERMANENT) || external;
    n = neigh_create_full(tbl, dst, dev, external ? NTF_EXTERNAL : 0, exempt, true);
    if (IS_ERR(n)) return (int)PTR_ERR(n);
    // A new entry has nothing worth protecting, so overriding is allowed at once. An existing
    // entry gets the same flags just when the request carries the replace flag.
    flags |= NEIGH_UPD_OVERRIDE | NEIGH_UPD_OVERRIDE_ROUTER;
  } else {
    if (nlh->flags & NLM_F_EXCL_FLAG) {
      neigh_release(n);
      return -EEXIST;
    }
    if (nlh->flags & NLM_F_REPLACE_FLAG) flags |= NEIGH_UPD_OVERRIDE | NEIGH_UPD_OVERRIDE_ROUTER;
  }
  if (ndm_flags & NTF_EXTERNAL) flags |= NEIGH_UPD_EXTERNAL;
  if (ndm_flags & NTF_ROUTER) flags |= NEIGH_UPD_IS_ROUTER;
  if (ndm_flags & NTF_USE) flags |= NEIGH_UPD_USE;
  // The protocol is stored before the update so that a notification sent by the update already
  // shows it; 0 means none was given and leaves the old value.
  if (protocol) n->protocol = protocol;
  err = neigh_update_core(n, lladdr, (u8)ndm->state, flags, netlink_cb_of(skb)->port, extack);
  // The use event comes after the update, so it acts on the new state, and before the release,
  // while the reference still keeps the entry alive.
  if (!err && (ndm_flags & NTF_USE)) neigh_event_send(n, nullptr);
  neigh_release(n);
  return err;
}

int neigh_delete(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  NEIGH_ASSERT_RTNL();
  struct net_namespace *net = sock_net(skb->sk);
  if (nlmsg_len(nlh) < (int)sizeof(neigh_msg)) return -EINVAL;
  // Looks for the address alone instead of parsing the whole message, so other attributes in a
  // delete request are neither checked nor refused.
  struct nlattr *dst_attr = nla_find(nlmsg_attrdata(nlh, sizeof(neigh_msg)), nlmsg_attrlen(nlh, sizeof(neigh_msg)), NDA_DST);
  if (!dst_attr) {
    nl_set_err_msg(extack, "Network address not specified");
    return -EINVAL;
  }
  const auto *ndm = (const neigh_msg *)nlmsg_data(nlh);
  struct net_device *dev = nullptr;
  if (ndm->ifindex) {
    dev = __dev_get_by_index(net, ndm->ifindex);
    if (!dev) return -ENODEV;
  }
  struct neigh_table *tbl = table_of_family(ndm->family);
  if (!tbl) return -EAFNOSUPPORT;
  if (nla_len(dst_attr) < (int)tbl->key_len) {
    nl_set_err_msg(extack, "Invalid network address");
    return -EINVAL;
  }
  const void *dst = nla_data(dst_attr);
  // As in neigh_add, the proxy branch comes before the device test, because a proxy entry can be
  // deleted without naming a device.
  if (ndm->flags & NTF_PROXY) return proxy_neigh_delete(tbl, net, dst, dev);
  if (!dev) return -EINVAL;
  struct neighbour *n = neigh_lookup(tbl, dst, dev);
  if (!n) return -ENOENT;
  // Deletion has two steps: the entry is first forced into the failed state, with no link address
  // and as an administrative change, and then taken out of the table. The result returned is that
  // of the first step, while the removal is tried in either case.
  int err = neigh_update_core(n, nullptr, NUD_FAILED, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, netlink_cb_of(skb)->port,
                              extack);
  // The reference from neigh_lookup is given up before the removal, since it would count as a use
  // of the entry. Both steps happen under the table lock.
  spin_lock_bh(&tbl->lock);
  neigh_release(n);
  neigh_remove_if_unused(tbl, n);
  spin_unlock_bh(&tbl->lock);
  return err;
}

// Answers a request for one entry with a single unicast message. The checks are strict: header
// fields with no meaning here must be zero, NTF_PROXY is the one flag allowed, and any attribute
// other than the address is refused rather than ignored.
int neigh_get(struct skbuff *in_skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(in_skb->sk);
  if (nlh->len < nlmsg_msg_size(sizeof(neigh_msg))) {
    nl_set_err_msg(extack, "Invalid header for neighbor get request");
    return -EINVAL;
  }
  const auto *ndm = (const neigh_msg *)nlmsg_data(nlh);
  if (ndm->pad1 || ndm->pad2 || ndm->state || ndm->type) {
    nl_set_err_msg(extack, "Invalid values in header for neighbor get request");
    return -EINVAL;
  }
  if (ndm->flags & ~NTF_PROXY) {
    nl_set_err_msg(extack, "Invalid flags in header for neighbor get request");
    return -EINVAL;
  }
  struct nlattr *tb[NDA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(neigh_msg), tb, NDA_MAX, neigh_policy.p, extack);
  if (err < 0) return err;
  struct neigh_table *tbl = table_of_family(ndm->family);
  if (!tbl) {
    nl_set_err_msg(extack, "Unsupported family in header for neighbor get request");
    return -EAFNOSUPPORT;
  }
  for (int i = 0; i <= NDA_MAX; i++) {
    if (!tb[i]) continue;
    if (i != NDA_DST) {
      nl_set_err_msg(extack, "Unsupported attribute in neighbor get request");
      return -EINVAL;
    }
    // The length must match exactly, unlike in add and delete, where a longer address attribute is
    // accepted.
    if (nla_len(tb[i]) != (int)tbl->key_len) {
      nl_set_err_msg(extack, "Invalid network address in neighbor get request");
      return -EINVAL;
    }
  }
  struct net_device *dev = nullptr;
  if (ndm->ifindex) {
    dev = __dev_get_by_index(net, ndm->ifindex);
    if (!dev) {
      nl_set_err_msg(extack, "Unknown device ifindex");
      return -ENODEV;
    }
  }
  if (!tb[NDA_DST]) {
    nl_set_err_msg(extack, "Network address not specified");
    return -EINVAL;
  }
  const void *dst = nla_data(tb[NDA_DST]);
  u32 port = netlink_cb_of(in_skb)->port;
  if (ndm->flags & NTF_PROXY) {
    struct proxy_neigh_entry *pn = pneigh_lookup(tbl, net, dst, dev, false);
    if (!pn) {
      nl_set_err_msg(extack, "Proxy neighbour entry not found");
      return -ENOENT;
    }
    struct skbuff *skb = nlmsg_new(proxy_msg_payload(), GFP_KERNEL);
    if (!skb) return -ENOBUFS;
    err = fill_proxy(skb, pn, tbl, port, nlh->seq, RTM_NEWNEIGH, 0);
    if (err) {
      kfree_skb(skb);
      return err;
    }
    // rtnl_unicast consumes the buffer whether or not the delivery works, so it is not freed after
    // this call.
    return rtnl_unicast(skb, net, port);
  }
  if (!dev) {
    nl_set_err_msg(extack, "No device specified");
    return -EINVAL;
  }
  struct neighbour *n = neigh_lookup(tbl, dst, dev);
  if (!n) {
    nl_set_err_msg(extack, "Neighbour entry not found");
    return -ENOENT;
  }
  struct skbuff *skb = nlmsg_new(neigh_msg_payload(), GFP_KERNEL);
  if (!skb) {
    neigh_release(n);
    return -ENOBUFS;
  }
  err = fill_neigh(skb, n, port, nlh->seq, RTM_NEWNEIGH, 0);
  // fill_neigh has copied what the reply needs, so the reference can go before the error check,
  // and both outcomes share this one release.
  neigh_release(n);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, net, port);
}

// ---- dumps ------------------------------------------------------------------------------------------------

// The dump position: table, bucket and position in it (neighbours), proxy chain and position (proxies).
enum : int { ARG_TABLE = 0, ARG_BUCKET = 1, ARG_INDEX = 2, ARG_PROXY_CHAIN = 3, ARG_PROXY_INDEX = 4 };

// Interface indexes to match, with 0 for no restriction. A request that sends 0 for either
// therefore gets the same dump as one that leaves it out.
struct dump_filter {
  int dev_index;
  int master_index;
};

// Tells whether an entry is to be left out. When both indexes are given, both must match. The
// master is looked up through RCU and is used just for the comparison, so no reference is taken.
bool filtered_out(const struct net_device *dev, const dump_filter &f) {
  if (!f.dev_index && !f.master_index) return false;
  // An entry without a device passes only an unfiltered dump.
  if (!dev) return true;
  if (f.dev_index && dev->ifindex != f.dev_index) return true;
  if (f.master_index) {
    struct net_device *master = netdev_master_upper_dev_get_rcu((struct net_device *)dev);
    if (!master || master->ifindex != f.master_index) return true;
  }
  return false;
}

// The strict form of the dump request: an unknown attribute or a stray header value is an error,
// so that a sender learns its filter was not understood instead of receiving a full dump. The
// device filter comes from NDA_IFINDEX; the header's own ifindex must be 0.
int dump_request_check(const struct nlmsg_header *nlh, dump_filter *filter, struct netlink_extended_ack *extack) {
  if (nlh->len < nlmsg_msg_size(sizeof(neigh_msg))) {
    nl_set_err_msg(extack, "Invalid header for neighbor dump request");
    return -EINVAL;
  }
  const auto *ndm = (const neigh_msg *)nlmsg_data(nlh);
  if (ndm->pad1 || ndm->pad2 || ndm->ifindex || ndm->state || ndm->type) {
    nl_set_err_msg(extack, "Invalid values in header for neighbor dump request");
    return -EINVAL;
  }
  if (ndm->flags & ~NTF_PROXY) {
    nl_set_err_msg(extack, "Invalid flags in header for neighbor dump request");
    return -EINVAL;
  }
  struct nlattr *tb[NDA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(neigh_msg), tb, NDA_MAX, neigh_policy.p, extack);
  if (err < 0) return err;
  for (int i = 0; i <= NDA_MAX; i++) {
    if (!tb[i]) continue;
    if (i == NDA_IFINDEX) {
      filter->dev_index = (int)nla_get_u32(tb[i]);
    } else if (i == NDA_MASTER) {
      filter->master_index = (int)nla_get_u32(tb[i]);
    } else {
      nl_set_err_msg(extack, "Unsupported attribute in neighbor dump request");
      return -EINVAL;
    }
  }
  return 0;
}

// The lenient request: what parses is used, the rest ignored.
void dump_request_lenient(const struct nlmsg_header *nlh, dump_filter *filter) {
  struct nlattr *tb[NDA_MAX + 1];
  if (nlh->len < nlmsg_msg_size(sizeof(neigh_msg))) return;
  if (nlmsg_parse_deprecated(nlh, sizeof(neigh_msg), tb, NDA_MAX, neigh_policy.p, nullptr) < 0) return;
  if (tb[NDA_IFINDEX]) filter->dev_index = (int)nla_get_u32(tb[NDA_IFINDEX]);
  if (tb[NDA_MASTER]) filter->master_index = (int)nla_get_u32(tb[NDA_MASTER]);
}

// Dumps one table from the saved position and returns -1 when the buffer is full, or else a length
// that is not negative. Buckets are walked under RCU with bottom halves off, without the table
// lock, so entries may come and go between two calls.
int dump_table_entries(struct skbuff *skb, struct netlink_dump_cb *cb, struct neigh_table *tbl, const dump_filter &f,
                       unsigned int flags) {
  struct net_namespace *net = sock_net(skb->sk);
  u32 port = netlink_cb_of(cb->skb)->port;
  int rc = (int)skb->len;
  rcu_read_lock();
  local_bh_disable();
  struct neigh_bucket_array *nht = rcu_dereference(tbl->buckets);
  unsigned int h = (unsigned int)cb->args[ARG_BUCKET];
  long s_idx = cb->args[ARG_INDEX];
  // The table has 1 << shift buckets, 8 for a shift of 3. The saved position applies to the first
  // bucket visited; s_idx is cleared on moving on, or the later buckets would lose their first
  // entries.
  for (; h < (1u << nht->shift); h++, s_idx = 0) {
    long idx = 0;
    for (struct neighbour *n = rcu_dereference(nht->buckets[h]); n; n = rcu_dereference(n->next_in_bucket)) {
      if (!net_eq(dev_net(n->dev), net)) continue;
      if (filtered_out(n->dev, f)) continue;
      // Positions count just the entries that pass the namespace and filter tests, so the skip has
      // to come after those. If the third matching entry of bucket 7 does not fit, 7 and 2 are
      // saved; the next call passes over two matches and starts with that third one.
      if (idx < s_idx) {
        idx++;
        continue;
      }
      if (fill_neigh(skb, n, port, cb->nlh->seq, RTM_NEWNEIGH, flags) < 0) {
        cb->args[ARG_BUCKET] = (long)h;
        cb->args[ARG_INDEX] = idx;
        rc = -1;
        goto out;
      }
      idx++;
    }
  }
  cb->args[ARG_BUCKET] = (long)h;
  cb->args[ARG_INDEX] = 0;
out:
  local_bh_enable();
  rcu_read_unlock();
  return rc;
}

// Works like dump_table_entries with its own pair of position slots, but holds the table lock
// during the walk, as the proxy chains are read here with plain pointers. The hash has a fixed
// size, so PNEIGH_HASHMASK is the last chain and is included.
int dump_table_proxies(struct skbuff *skb, struct netlink_dump_cb *cb, struct neigh_table *tbl, const dump_filter &f,
                       unsigned int flags) {
  struct net_namespace *net = sock_net(skb->sk);
  u32 port = netlink_cb_of(cb->skb)->port;
  int rc = (int)skb->len;
  spin_lock_bh(&tbl->lock);
  unsigned int h = (unsigned int)cb->args[ARG_PROXY_CHAIN];
  long s_idx = cb->args[ARG_PROXY_INDEX];
  for (; h <= PNEIGH_HASHMASK; h++, s_idx = 0) {
    long idx = 0;
    for (struct proxy_neigh_entry *p = tbl->proxy_buckets[h]; p; p = p->next) {
      if (p->net != net || filtered_out(p->dev, f)) continue;
      if (idx < s_idx) {
        idx++;
        continue;
      }
      if (fill_proxy(skb, p, tbl, port, cb->nlh->seq, RTM_NEWNEIGH, flags) < 0) {
        cb->args[ARG_PROXY_CHAIN] = (long)h;
        cb->args[ARG_PROXY_INDEX] = idx;
        rc = -1;
        goto out;
      }
      idx++;
    }
  }
  cb->args[ARG_PROXY_CHAIN] = (long)h;
  cb->args[ARG_PROXY_INDEX] = 0;
out:
  spin_unlock_bh(&tbl->lock);
  return rc;
}

// Called again and again by netlink until it adds nothing to the buffer. Each call works out the
// filter, family and proxy choice from the original request afresh and continues from the table
// saved in cb->args.
int neigh_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  const struct nlmsg_header *nlh = cb->nlh;
  dump_filter filter = {0, 0};
  bool proxy = false;
  // The proxy entries are chosen when the flags equal NTF_PROXY and nothing else; a request too
  // short to hold flags gets the ordinary neighbours.
  if (nlh->len >= nlmsg_msg_size(sizeof(neigh_msg)))
    proxy = ((const neigh_msg *)nlmsg_data(nlh))->flags == NTF_PROXY;
  if (cb->strict_check) {
    int err = dump_request_check(nlh, &filter, cb->extack);
    if (err < 0) return err;
  } else {
    dump_request_lenient(nlh, &filter);
  }
  unsigned int flags = NLM_F_MULTI;
  if (filter.dev_index || filter.master_index) flags |= NLM_F_DUMP_FILTERED;
  // The family is the first byte of either header, so one byte of payload is enough to read it.
  // Family 0 selects every table.
  int family = nlh->len >= nlmsg_msg_size(1) ? ((const struct rtnl_family_header *)nlmsg_data(nlh))->family : 0;
  int t = (int)cb->args[ARG_TABLE];
  int rc = 0;
  for (; t < NEIGH_NR_TABLES; t++) {
    struct neigh_table *tbl = neigh_table_get(t);
    if (!tbl || (family && tbl->family != family)) continue;
    // The slot still holds the table this call began with, so the saved position is used for that
    // one and cleared for each table after it.
    if (t > cb->args[ARG_TABLE]) {
      // A later table starts from its beginning.
      cb->args[ARG_BUCKET] = cb->args[ARG_INDEX] = cb->args[ARG_PROXY_CHAIN] = cb->args[ARG_PROXY_INDEX] = 0;
    }
    rc = proxy ? dump_table_proxies(skb, cb, tbl, filter, flags) : dump_table_entries(skb, cb, tbl, filter, flags);
    if (rc < 0) break;
  }
  // After a full buffer, t names the unfinished table. After a complete run it equals
  // NEIGH_NR_TABLES, so the next call skips the loop, returns a length of 0 and thereby ends the
  // dump.
  cb->args[ARG_TABLE] = t;
  return (int)skb->len;
}

// ---- table messages ---------------------------------------------------------------------------------------

int put_ms(struct skbuff *skb, int type, unsigned long ticks) {
  return nla_put_u64_64bit(skb, type, jiffies_to_msecs(ticks), NDTPA_PAD);
}

// Puts one tunables set as a nested attribute. Success gives the positive value of nla_nest_end,
// so callers must test for a negative result and not for non-zero. Times are stored in ticks and
// sent in milliseconds.
int fill_tunables(struct skbuff *skb, struct neigh_tunables *p) {
  struct nlattr *nest = nla_nest_start_noflag(skb, NDTA_PARMS);
  if (!nest) return -ENOBUFS;
  // The limit is kept in bytes and sent in both units. The frame count is rounded down: 212992
  // bytes are reported as 108 frames of 1962, with 1096 bytes left over.
  int bytes = neigh_var(p, NEIGH_VAR_QUEUE_LEN_BYTES);
  if ((p->dev && nla_put_u32(skb, NDTPA_IFINDEX, (u32)p->dev->ifindex)) ||
      nla_put_u32(skb, NDTPA_REFCNT, refcount_read(&p->refcnt)) ||
      nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, (u32)bytes) ||
      nla_put_u32(skb, NDTPA_QUEUE_LEN, (u32)(bytes / FRAME_TRUESIZE)) ||
      nla_put_u32(skb, NDTPA_PROXY_QLEN, (u32)neigh_var(p, NEIGH_VAR_PROXY_QLEN)) ||
      nla_put_u32(skb, NDTPA_APP_PROBES, (u32)neigh_var(p, NEIGH_VAR_APP_PROBES)) ||
      nla_put_u32(skb, NDTPA_UCAST_PROBES, (u32)neigh_var(p, NEIGH_VAR_UCAST_PROBES)) ||
      nla_put_u32(skb, NDTPA_MCAST_PROBES, (u32)neigh_var(p, NEIGH_VAR_MCAST_PROBES)) ||
      nla_put_u32(skb, NDTPA_MCAST_REPROBES, (u32)neigh_var(p, NEIGH_VAR_MCAST_REPROBES)) ||
      put_ms(skb, NDTPA_REACHABLE_TIME, (unsigned long)p->reachable_time) ||
      put_ms(skb, NDTPA_BASE_REACHABLE_TIME, (unsigned long)neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)) ||
      put_ms(skb, NDTPA_GC_STALETIME, (unsigned long)neigh_var(p, NEIGH_VAR_GC_STALETIME)) ||
      put_ms(skb, NDTPA_DELAY_PROBE_TIME, (unsigned long)neigh_var(p, NEIGH_VAR_DELAY_PROBE_TIME)) ||
      put_ms(skb, NDTPA_RETRANS_TIME, (unsigned long)neigh_var(p, NEIGH_VAR_RETRANS_TIME)) ||
      put_ms(skb, NDTPA_ANYCAST_DELAY, (unsigned long)neigh_var(p, NEIGH_VAR_ANYCAST_DELAY)) ||
      put_ms(skb, NDTPA_PROXY_DELAY, (unsigned long)neigh_var(p, NEIGH_VAR_PROXY_DELAY)) ||
      put_ms(skb, NDTPA_LOCKTIME, (unsigned long)neigh_var(p, NEIGH_VAR_LOCKTIME))) {
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
  }
  return nla_nest_end(skb, nest);
}

// Describes a whole table: thresholds, configuration, counters and its default set. The table lock
// is held while the values are gathered and put, so they form one consistent picture, and it is
// released before the message is finished or cancelled.
int fill_table(struct skbuff *skb, struct neigh_table *tbl, u32 port, u32 seq, unsigned int flags) {
  struct nlmsg_header *nlh = nlmsg_put(skb, port, seq, RTM_NEWNEIGHTBL, sizeof(neigh_table_msg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *ndtmsg = (neigh_table_msg *)nlmsg_data(nlh);
  *ndtmsg = {};
  ndtmsg->family = (u8)tbl->family;
  spin_lock_bh(&tbl->lock);
  unsigned long now = jiffies;
  struct neigh_bucket_array *nht = tbl->buckets;
  neigh_table_config cfg = {(u16)tbl->key_len, (u16)tbl->entry_size, (u32)atomic_read(&tbl->entries),
                            jiffies_to_msecs(now - tbl->last_flush), jiffies_to_msecs(now - tbl->last_rand),
                            nht->seeds[0], (1u << nht->shift) - 1, 0, tbl->proxy_queue.qlen};
  const struct neigh_counters &c = tbl->stats;
  neigh_table_stats st = {c.allocs, c.destroys, c.hash_grows, c.res_failed, c.lookups, c.hits, c.rcv_probes_mcast,
                          c.rcv_probes_ucast, c.periodic_gc_runs, c.forced_gc_runs, c.table_fulls};
  bool bad = nla_put_string(skb, NDTA_NAME, tbl->id) ||
             nla_put_u64_64bit(skb, NDTA_GC_INTERVAL, jiffies_to_msecs((unsigned long)tbl->gc_interval), NDTA_PAD) ||
             nla_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) || nla_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) ||
             nla_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3) || nla_put(skb, NDTA_CONFIG, sizeof(cfg), &cfg) ||
             nla_put_64bit(skb, NDTA_STATS, sizeof(st), &st, NDTA_PAD) || fill_tunables(skb, &tbl->default_tunables) < 0;
  spin_unlock_bh(&tbl->lock);
  if (bad) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Describes one further set of a table. It repeats the table's name, because a reader has nothing
// else in this message to match the set to its table.
int fill_table_set(struct skbuff *skb, struct neigh_table *tbl, struct neigh_tunables *p, u32 port, u32 seq,
                   unsigned int flags) {
  struct nlmsg_header *nlh = nlmsg_put(skb, port, seq, RTM_NEWNEIGHTBL, sizeof(neigh_table_msg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *ndtmsg = (neigh_table_msg *)nlmsg_data(nlh);
  *ndtmsg = {};
  ndtmsg->family = (u8)tbl->family;
  spin_lock_bh(&tbl->lock);
  bool bad = nla_put_string(skb, NDTA_NAME, tbl->id) || fill_tunables(skb, p) < 0;
  spin_unlock_bh(&tbl->lock);
  if (bad) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Sends each table's own message, followed by one for each of its other sets in the caller's
// namespace. As in neigh_dump, a return of 0 ends the sequence.
int table_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  const struct nlmsg_header *nlh = cb->nlh;
  struct net_namespace *net = sock_net(skb->sk);
  if (cb->strict_check) {
    if (nlh->len < nlmsg_msg_size(sizeof(neigh_table_msg))) {
      nl_set_err_msg(cb->extack, "Invalid header for neighbor table dump request");
      return -EINVAL;
    }
    const auto *ndtm = (const neigh_table_msg *)nlmsg_data(nlh);
    if (ndtm->pad1 || ndtm->pad2) {
      nl_set_err_msg(cb->extack, "Invalid values in header for neighbor table dump request");
      return -EINVAL;
    }
    if (nlmsg_attrlen(nlh, sizeof(neigh_table_msg))) {
      nl_set_err_msg(cb->extack, "Invalid data after header in neighbor table dump request");
      return -EINVAL;
    }
  }
  int family = nlh->len >= nlmsg_msg_size(1) ? ((const struct rtnl_family_header *)nlmsg_data(nlh))->family : 0;
  u32 port = netlink_cb_of(cb->skb)->port;
  // args[0]: the table; args[1]: the sets sent of it (its own message counts as the first).
  int t = (int)cb->args[0];
  for (; t < NEIGH_NR_TABLES; t++) {
    struct neigh_table *tbl = neigh_table_get(t);
    if (!tbl || (family && tbl->family != family)) continue;
    if (t > cb->args[0]) cb->args[1] = 0;
    // Index 0 is the table's message and the sets count from 1. With a saved 2, the table and its
    // first matching set have been sent, so this call resumes at the second set. On a failure of
    // fill_table the saved value is still 0, and the table is tried again.
    long idx = 0, s_idx = cb->args[1];
    if (idx >= s_idx && fill_table(skb, tbl, port, nlh->seq, NLM_F_MULTI) < 0) goto out;
    idx++;
    struct neigh_tunables *p;
    list_for_each_entry(p, &tbl->tunables_list, list) {
      // The default set is part of the table's own message and is skipped here so that it does not
      // appear twice.
      if (p == &tbl->default_tunables || !net_eq(set_net(p), net)) continue;
      if (idx < s_idx) {
        idx++;
        continue;
      }
      if (fill_table_set(skb, tbl, p, port, nlh->seq, NLM_F_MULTI) < 0) {
        cb->args[1] = idx;
        goto out;
      }
      idx++;
    }
    cb->args[1] = idx;
  }
out:
  cb->args[0] = t;
  return (int)skb->len;
}

// Index 0 means the table's default set, which can be reached just from the initial namespace.
// Other sets are matched by device and namespace together, because the same interface index can
// exist in several namespaces. The caller holds the table lock for the walk.
struct neigh_tunables *find_set(struct neigh_table *tbl, struct net_namespace *net, int ifindex) {
  if (!ifindex) return net_eq(net, &init_net) ? &tbl->default_tunables : nullptr;
  struct neigh_tunables *p;
  list_for_each_entry(p, &tbl->tunables_list, list) {
    if (p->dev && p->dev->ifindex == ifindex && net_eq(set_net(p), net)) return p;
  }
  return nullptr;
}

// The state bit marks the value as set explicitly, which keeps a later write to the default
// settings file from replacing it (see after_write). Unlike that function, this one changes a
// single set and passes nothing on to others.
void set_value(struct neigh_tunables *p, enum neigh_var var, int value) {
  p->data[var] = value;
  p->data_state |= 1u << var;
}

// Changes a table's tunables and thresholds. The table is found by name, narrowed by the family
// when one is given, and the first match is taken. Its lock then covers both the nested values and
// the thresholds, so fill_table cannot report a single half-made change.
int table_set(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  if (nlh->len < nlmsg_msg_size(sizeof(neigh_table_msg))) {
    nl_set_err_msg(extack, "Invalid header length");
    return -EINVAL;
  }
  struct nlattr *tb[NDTA_MAX + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(neigh_table_msg), tb, NDTA_MAX, table_policy.p, extack);
  if (err < 0) return err;
  if (!tb[NDTA_NAME]) return -EINVAL;
  int family = ((const neigh_table_msg *)nlmsg_data(nlh))->family;
  struct neigh_table *tbl = nullptr;
  for (int t = 0; t < NEIGH_NR_TABLES && !tbl; t++) {
    struct neigh_table *c = neigh_table_get(t);
    if (!c || (family && c->family != family)) continue;
    if (!nla_strcmp(tb[NDTA_NAME], c->id)) tbl = c;
  }
  if (!tbl) return -ENOENT;
  spin_lock_bh(&tbl->lock);
  if (tb[NDTA_PARMS]) {
    struct nlattr *tbp[NDTPA_MAX + 1];
    err = nla_parse_nested_deprecated(tbp, NDTPA_MAX, tb[NDTA_PARMS], tunables_policy.p, extack);
    if (err < 0) goto out;
    int ifindex = tbp[NDTPA_IFINDEX] ? (int)nla_get_u32(tbp[NDTPA_IFINDEX]) : 0;
    struct neigh_tunables *p = find_set(tbl, net, ifindex);
    if (!p) {
      err = -ENOENT;
      goto out;
    }
    // Attributes are applied in number order, not in the order sent. A message with both queue
    // limits therefore ends up with the byte value (16), which overwrites the one from the frame
    // count (8).
    for (int i = 1; i <= NDTPA_MAX; i++) {
      if (!tbp[i]) continue;
      u32 v32 = 0;
      u64 v64 = 0;
      // The length tests matter for attributes to which the policy gives no type, such as
      // NDTPA_QUEUE_LENBYTES: the parser does not guarantee them four bytes of payload.
      if (tunables_policy.p[i].type == NLA_U64 && nla_len(tbp[i]) >= 8) v64 = nla_get_u64(tbp[i]);
      else if (nla_len(tbp[i]) >= 4) v32 = nla_get_u32(tbp[i]);
      // Milliseconds beyond 32 bits are clamped instead of cut off: 5000000000 becomes 4294967295,
      // where plain truncation would give 705032704. For a 32-bit attribute v64 is 0 and ticks
      // goes unused.
      int ticks = (int)__msecs_to_jiffies((unsigned int)(v64 > 0xffffffffu ? 0xffffffffu : v64));
      switch (i) {
      // A limit of 10 frames is stored as 19620 bytes, the unit in which the set keeps it.
      case NDTPA_QUEUE_LEN: set_value(p, NEIGH_VAR_QUEUE_LEN_BYTES, (int)(v32 * FRAME_TRUESIZE)); break;
      case NDTPA_QUEUE_LENBYTES: set_value(p, NEIGH_VAR_QUEUE_LEN_BYTES, (int)v32); break;
      case NDTPA_PROXY_QLEN: set_value(p, NEIGH_VAR_PROXY_QLEN, (int)v32); break;
      case NDTPA_APP_PROBES: set_value(p, NEIGH_VAR_APP_PROBES, (int)v32); break;
      case NDTPA_UCAST_PROBES: set_value(p, NEIGH_VAR_UCAST_PROBES, (int)v32); break;
      case NDTPA_MCAST_PROBES: set_value(p, NEIGH_VAR_MCAST_PROBES, (int)v32); break;
      case NDTPA_MCAST_REPROBES: set_value(p, NEIGH_VAR_MCAST_REPROBES, (int)v32); break;
      case NDTPA_BASE_REACHABLE_TIME:
        set_value(p, NEIGH_VAR_BASE_REACHABLE_TIME, ticks);
        // The reachable time in use is a random value drawn from the base, so it is drawn again at
        // once; otherwise the old one would stay in force after the change.
        p->reachable_time = neigh_rand_reach_time(ticks);
        break;
      case NDTPA_GC_STALETIME: set_value(p, NEIGH_VAR_GC_STALETIME, ticks); break;
      case NDTPA_DELAY_PROBE_TIME:
        set_value(p, NEIGH_VAR_DELAY_PROBE_TIME, ticks);
        call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
        break;
      case NDTPA_RETRANS_TIME: set_value(p, NEIGH_VAR_RETRANS_TIME, ticks); break;
      case NDTPA_ANYCAST_DELAY: set_value(p, NEIGH_VAR_ANYCAST_DELAY, ticks); break;
      case NDTPA_PROXY_DELAY: set_value(p, NEIGH_VAR_PROXY_DELAY, ticks); break;
      case NDTPA_LOCKTIME: set_value(p, NEIGH_VAR_LOCKTIME, ticks); break;
      default: break;  // the device index, reference count and reachable time are not set
      }
    }
  }
  // Thresholds and the collection interval belong to the table, which all namespaces share, so
  // just the initial namespace may change them. Others get -ENOENT, preset here for the jump.
  err = -ENOENT;
  if ((tb[NDTA_THRESH1] || tb[NDTA_THRESH2] || tb[NDTA_THRESH3] || tb[NDTA_GC_INTERVAL]) && !net_eq(net, &init_net))
    goto out;
  if (tb[NDTA_THRESH1]) tbl->gc_thresh1 = (int)nla_get_u32(tb[NDTA_THRESH1]);
  if (tb[NDTA_THRESH2]) tbl->gc_thresh2 = (int)nla_get_u32(tb[NDTA_THRESH2]);
  if (tb[NDTA_THRESH3]) tbl->gc_thresh3 = (int)nla_get_u32(tb[NDTA_THRESH3]);
  if (tb[NDTA_GC_INTERVAL]) {
    u64 ms = nla_get_u64(tb[NDTA_GC_INTERVAL]);
    tbl->gc_interval = (int)__msecs_to_jiffies((unsigned int)(ms > 0xffffffffu ? 0xffffffffu : ms));
  }
  err = 0;
out:
  spin_unlock_bh(&tbl->lock);
  return err;
}

} // namespace

// ---- announcements ----------------------------------------------------------------------------------------

void neigh_announce_change(struct neighbour *n, u32 nlmsg_pid) {
  call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
  neigh_send_event(n, RTM_NEWNEIGH, 0, nlmsg_pid);
}

// The entry must still be intact when this is called, because the message is built from its
// address, device and state. The port is 0, as no requester is named.
void neigh_announce_removal(struct neighbour *n) {
  call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
  neigh_send_event(n, RTM_DELNEIGH, 0, 0);
}

// A user-space resolver is asked for the entry's link-layer address.
void neigh_app_ns(struct neighbour *n) { neigh_send_event(n, RTM_GETNEIGH, NLM_F_REQUEST_FLAG, 0); }

// ---- settings files ---------------------------------------------------------------------------------------

namespace {

// Bounds for the settings files. The last one is the largest frame count whose byte value still
// fits an int: 1094538 frames make 2147483556 bytes, and one more would overflow.
int int_zero = 0, int_max = 0x7fffffff, unres_qlen_max = 0x7fffffff / FRAME_TRUESIZE;

// The set and the value an entry of a set's directory stands for.
struct neigh_tunables *entry_set(const struct sysctl_table *entry) {
  return (struct neigh_tunables *)entry->extra2;
}
// The entry's data points into the set's own value array, so the distance from its start is the
// index of the value. Two files over one value, such as retrans_time and retrans_time_ms, give the
// same index and share one state bit.
int entry_var(const struct sysctl_table *entry, int *data) { return (int)(data - entry_set(entry)->data); }

// After every write, also a failed one: the value is marked explicit, and a
// "default" set's value reaches every device set that never had it set.
void after_write(const struct sysctl_table *entry, int var) {
  struct neigh_tunables *p = entry_set(entry);
  p->data_state |= 1u << var;
  if (var == NEIGH_VAR_DELAY_PROBE_TIME) call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
  // extra1 holds the device for a device's directory and is null for "default", so just a write to
  // the default goes on to the loop below.
  if (entry->extra1) return;  // a device's own set
  struct neigh_table *tbl = p->table;
  struct net_namespace *net = set_net(p);
  spin_lock_bh(&tbl->lock);
  struct neigh_tunables *d;
  list_for_each_entry(d, &tbl->tunables_list, list) {
    if (d == p || !d->dev || !net_eq(set_net(d), net)) continue;
    // The default's value is copied without setting the device's bit, so the device set keeps
    // following later changes of the default until it is written itself.
    if (!(d->data_state & (1u << var))) d->data[var] = p->data[var];
  }
  spin_unlock_bh(&tbl->lock);
}

// Runs a standard conversion on a copy of the entry. The copy is needed because extra1 and extra2
// hold the device and the set here, while a min/max conversion would read them as pointers to its
// bounds. The copy's data pointer is unchanged, so the value is stored straight into the set, and
// after_write gets the original entry.
int handle_with(sysctl_handler_fn *conv, const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                s64 *ppos, bool ranged) {
  struct sysctl_table tmp = *entry;
  tmp.extra1 = ranged ? &int_zero : nullptr;
  tmp.extra2 = ranged ? &int_max : nullptr;
  int ret = conv(&tmp, write, buffer, lenp, ppos);
  if (write) after_write(entry, entry_var(entry, (int *)entry->data));
  return ret;
}

int neigh_proc_count(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  return handle_with(proc_dointvec_minmax, entry, write, buffer, lenp, ppos, true);
}
int neigh_proc_hundredths(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  return handle_with(proc_dointvec_userhz_jiffies, entry, write, buffer, lenp, ppos, false);
}
int neigh_proc_seconds(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  return handle_with(proc_dointvec_jiffies, entry, write, buffer, lenp, ppos, false);
}
int neigh_proc_ms(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  return handle_with(proc_dointvec_ms_jiffies, entry, write, buffer, lenp, ppos, false);
}

// The reachable base, in seconds or milliseconds: a good write also draws a new reachable time.
int neigh_proc_reachable(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // One handler serves both files of the value, and the file's name decides the unit in which the
  // text is read. A name that is neither gets -1, with nothing read or written.
  const char *name = entry->name;
  sysctl_handler_fn *conv;
  if (!strcmp(name, "base_reachable_time"))
    conv = proc_dointvec_jiffies;
  else if (!strcmp(name, "base_reachable_time_ms"))
    conv = proc_dointvec_ms_jiffies;
  else
    return -1;
  int ret = handle_with(conv, entry, write, buffer, lenp, ppos, false);
  // Drawn after handle_with, when the new base is already stored; a failed write leaves the
  // current reachable time alone.
  if (write && !ret) {
    struct neigh_tunables *p = entry_set(entry);
    p->reachable_time = neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME));
  }
  return ret;
}

// The queue limit in full-size frames, stored in bytes.
int neigh_proc_unres_qlen(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // Converts through a local frame count: the bytes are divided for the reader, and a good write
  // is multiplied back. Writing 101 stores 198162 bytes. A failed write leaves the bytes
  // unchanged, and the upper bound keeps the product within an int.
  int *bytes = (int *)entry->data;
  int packets = *bytes / FRAME_TRUESIZE;
  struct sysctl_table tmp = *entry;
  tmp.data = &packets;
  tmp.extra1 = &int_zero;
  tmp.extra2 = &unres_qlen_max;
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  if (write && !ret) *bytes = packets * FRAME_TRUESIZE;
  if (write) after_write(entry, NEIGH_VAR_QUEUE_LEN_BYTES);
  return ret;
}

// One settings file: its name, the value behind it and its handler. The position in neigh_template
// matters as well, since neigh_sysctl_register takes the entries by index.
struct template_entry {
  const char *name;
  int var;  // the set's value, or -1 for the table-wide ones
  sysctl_handler_fn *handler;
};

constexpr int TABLE_WIDE = -1;
// The 16 entries of a set come first and the four table-wide ones last, in the order of the fields
// array in neigh_sysctl_register. A new per-set entry must go before gc_interval and raise
// PER_SET_COUNT.
constexpr template_entry neigh_template[] = {
    {"mcast_solicit", NEIGH_VAR_MCAST_PROBES, neigh_proc_count},
    {"ucast_solicit", NEIGH_VAR_UCAST_PROBES, neigh_proc_count},
    {"app_solicit", NEIGH_VAR_APP_PROBES, neigh_proc_count},
    {"mcast_resolicit", NEIGH_VAR_MCAST_REPROBES, neigh_proc_count},
    {"retrans_time", NEIGH_VAR_RETRANS_TIME, neigh_proc_hundredths},
    {"base_reachable_time", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_reachable},
    {"delay_first_probe_time", NEIGH_VAR_DELAY_PROBE_TIME, neigh_proc_seconds},
    {"gc_stale_time", NEIGH_VAR_GC_STALETIME, neigh_proc_seconds},
    {"unres_qlen_bytes", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_count},
    {"proxy_qlen", NEIGH_VAR_PROXY_QLEN, neigh_proc_count},
    {"anycast_delay", NEIGH_VAR_ANYCAST_DELAY, neigh_proc_hundredths},
    {"proxy_delay", NEIGH_VAR_PROXY_DELAY, neigh_proc_hundredths},
    {"locktime", NEIGH_VAR_LOCKTIME, neigh_proc_hundredths},
    {"unres_qlen", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_unres_qlen},
    {"retrans_time_ms", NEIGH_VAR_RETRANS_TIME, neigh_proc_ms},
    {"base_reachable_time_ms", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_reachable},
    {"gc_interval", TABLE_WIDE, proc_dointvec_jiffies},
    {"gc_thresh1", TABLE_WIDE, proc_dointvec_minmax},
    {"gc_thresh2", TABLE_WIDE, proc_dointvec_minmax},
    {"gc_thresh3", TABLE_WIDE, proc_dointvec_minmax},
};
constexpr int TEMPLATE_COUNT = sizeof(neigh_template) / sizeof(neigh_template[0]);
static_assert(TEMPLATE_COUNT == 20);
constexpr int PER_SET_COUNT = 16;

// A set's registered directory: its table copy and header.
struct neigh_sysctl_dir {
  // The table has one slot more than the template. It stays zeroed, and its null name marks the
  // end of the list for the sysctl code, so the structure must be allocated cleared.
  struct sysctl_table_header *header;
  struct sysctl_table table[TEMPLATE_COUNT + 1];
};

} // namespace

// This and the next two are for handlers outside this file: a standard conversion plus the
// bookkeeping of after_write. They need an entry laid out as neigh_sysctl_register does it, with
// the set in extra2 and data pointing into that set.
int neigh_proc_dointvec(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  return handle_with(proc_dointvec, entry, write, buffer, lenp, ppos, false);
}
int neigh_proc_dointvec_jiffies(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  return handle_with(proc_dointvec_jiffies, entry, write, buffer, lenp, ppos, false);
}
int neigh_proc_dointvec_ms_jiffies(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                   s64 *ppos) {
  return handle_with(proc_dointvec_ms_jiffies, entry, write, buffer, lenp, ppos, false);
}

// Finds the normal handler by file name, for a caller whose entry has had its handler replaced. An
// unknown name gives -EINVAL.
int neigh_proc_default(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  for (const template_entry &t : neigh_template)
    if (!strcmp(t.name, entry->name)) return t.handler(entry, write, buffer, lenp, ppos);
  return -EINVAL;
}

// Creates the settings directory of a set, for a device or, with a null dev, for "default". The
// directory is allocated here, filled from the template, registered and then owned by the set
// through p->sysctl_table until neigh_sysctl_unregister frees it. A failure leaves nothing behind
// and returns -ENOBUFS.
int neigh_sysctl_register(struct net_device *dev, struct neigh_tunables *p, sysctl_handler_fn *handler) {
  auto *dir = (struct neigh_sysctl_dir *)kzalloc(sizeof(struct neigh_sysctl_dir), GFP_KERNEL);
  if (!dir) return -ENOBUFS;
  struct neigh_table *tbl = p->table;
  // A device directory takes the first 16 entries; the table-wide four appear under "default"
  // alone.
  int count = dev ? PER_SET_COUNT : TEMPLATE_COUNT;
  for (int i = 0; i < count; i++) {
    const template_entry &t = neigh_template[i];
    struct sysctl_table &e = dir->table[i];
    e.name = t.name;
    e.maxlen = sizeof(int);
    e.mode = 0644;
    e.handler = t.handler;
    if (t.var != TABLE_WIDE) {
      e.data = &p->data[t.var];
      // This may be null, and that is how after_write recognises the default set.
      e.extra1 = dev;
      e.extra2 = p;
    } else {
      int *fields[] = {&tbl->gc_interval, &tbl->gc_thresh1, &tbl->gc_thresh2, &tbl->gc_thresh3};
      // The table-wide entries start at index 16, so gc_thresh2 at 18 picks fields[2]. The three
      // thresholds are limited to values from 0 up, while gc_interval at 16 uses a time conversion
      // that takes no bounds.
      e.data = fields[i - PER_SET_COUNT];
      if (i > PER_SET_COUNT) {
        e.extra1 = &int_zero;
        e.extra2 = &int_max;
      }
    }
  }
  // The family's own handler of the timing entries.
  if (handler)
    for (int i = 0; i < PER_SET_COUNT; i++) {
      const char *name = dir->table[i].name;
      if (!strcmp(name, "retrans_time") || !strcmp(name, "base_reachable_time") || !strcmp(name, "retrans_time_ms") ||
          !strcmp(name, "base_reachable_time_ms"))
        dir->table[i].handler = handler;
    }
  struct net_namespace *net = dev ? dev_net(dev) : set_net(p);
  // Clearing the first name ends the list at once, so in a namespace owned by another user
  // namespace the directory is registered but shows no files.
  if (net->user_ns != &init_user_ns) dir->table[0].name = nullptr;
  const char *family;
  switch (tbl->family) {
  case 2: family = "ipv4"; break;
  case 10: family = "ipv6"; break;
  default: BUG();
  }
  char path[44];
  snprintf(path, sizeof(path), "net/%s/neigh/%s", family, dev ? dev->name : "default");
  dir->header = register_net_sysctl(net, path, dir->table);
  if (!dir->header) {
    kfree(dir);
    return -ENOBUFS;
  }
  p->sysctl_table = dir;
  return 0;
}

void neigh_sysctl_unregister(struct neigh_tunables *p) {
  auto *dir = (struct neigh_sysctl_dir *)p->sysctl_table;
  if (!dir) return;
  // The pointer is cleared first, so a second call finds nothing to do. The files must be
  // unregistered before the memory goes, because the registered header refers to the table inside
  // this allocation.
  p->sysctl_table = nullptr;
  unregister_net_sysctl_table(dir->header);
  kfree(dir);
}

// Lends the entry policy to other code that parses the same attributes; the table is constant and
// lives as long as the kernel does.
const struct nla_policy *neigh_attr_policy(void) { return neigh_policy.p; }

// Registered for PF_UNSPEC, the fallback that rtnetlink uses when a family has no handler of its
// own, so the handlers pick the table from the family in the message. Table messages can be read
// through a dump alone, hence the null in place of a single-get handler.
void neigh_netlink_init(void) {
  rtnl_register_builtin(PF_UNSPEC, RTM_NEWNEIGH, neigh_add, nullptr, 0);
  rtnl_register_builtin(PF_UNSPEC, RTM_DELNEIGH, neigh_delete, nullptr, 0);
  rtnl_register_builtin(PF_UNSPEC, RTM_GETNEIGH, neigh_get, neigh_dump, 0);
  rtnl_register_builtin(PF_UNSPEC, RTM_GETNEIGHTBL, nullptr, table_dump, 0);
  rtnl_register_builtin(PF_UNSPEC, RTM_SETNEIGHTBL, table_set, nullptr, 0);
}
