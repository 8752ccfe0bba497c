// Route information: building a route's shared record from a configuration,
// checking and binding its nexthop, sharing equal records, and the route ioctl
// that turns an 84-byte route entry into a configuration.
#include "net/lwtunnel.h"
#include "net/ip_fib.h"
#include "net/nexthop.h"
#include "net/dst.h"
#include "af_inet_internal.h"
#include "devinet_internal.h"
#include "fib_kernel_routes.h"
#include "route_internal.h"
#include "net/inetdevice.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "net/netlink.h"
#include "net/sock.h"
#include "net/tcp_cong.h"
#include "nolvo/gfp.h"
#include "nolvo/slab.h"
#include "nolvo/socket.h"
#include "nolvo/uaccess.h"

namespace {

// The three hashes of built records: by sharing key and by preferred source
// (a power of two in size, doubled as the records grow), and their nexthops
// by device; changed only with the routing-netlink mutex held.
struct hlist_head *fib_info_by_key, *fib_info_by_source;
// Both start at zero, so no hash exists until the first build calls grow_hashes. The size stays a
// power of two because the bucket functions mask with size - 1.
unsigned int fib_info_hash_size, fib_info_count;
struct hlist_head fib_nexthop_by_device[256];

// The multiplication spreads the input into the top byte, which the shift keeps, so the result is
// 0 to 255 and fits a 256-entry table. For example 1 gives 0x61 and 2 gives 0xC3.
constexpr u32 hash8(u32 v) { return (v * 0x61C88647u) >> 24; }

// The sharing key: a route through an object counts no nexthops of its own
// and hashes the object's id.  A request through object `id` finds its
// bucket before any record is built (`object_id` 0 for the nexthops' part).
unsigned int key_bucket(u8 protocol, u8 scope, __be32 prefsrc, u32 priority, u32 object_id, unsigned int size,
                        const struct fib_nh_common *nh = nullptr, int nhs = 0) {
  // The namespace takes no part in the key, so records of different namespaces can share a chain.
  // Whoever walks a chain has to compare the namespace itself.
  u32 v = (((u32)protocol << 8) | scope) ^ prefsrc ^ priority;
  if (object_id) {
    v ^= hash8(object_id);
  } else {
    v ^= (u32)nhs;
    // The nexthops are mixed with xor, so their order does not change the bucket; the record
    // comparison later tells different orders apart.
    for (int i = 0; i < nhs; i++) v ^= hash8((u32)nh[i].oif);
  }
  // The shifts fold higher bits down before the mask cuts the value to the table size. With 16
  // buckets only the lowest four bits of the folded value count.
  return (v ^ (v >> 7) ^ (v >> 12)) & (size - 1);
}
// Computes the bucket of a finished record. The nexthops' device indexes are part of the key, so
// they must have their final values before this is used, and the fields it reads must not change
// while the record is linked.
unsigned int info_bucket(const struct fib_info *fi, unsigned int size) {
  return key_bucket(fi->protocol, fi->scope, fi->prefsrc, fi->priority, fi->nexthop_obj ? fi->nexthop_obj->id : 0, size,
                    fi->nh, fi->nhs);
}
unsigned int source_bucket(__be32 a, unsigned int size) { return (a ^ (a >> 7) ^ (a >> 14)) & (size - 1); }

// Small arrays from the general allocator, larger ones as whole pages.
unsigned int pages_order(unsigned int bytes) {
  // With 4096-byte pages, 8192 bytes need order 1 and 16384 bytes need order 2. A size between two
  // powers of two is rounded up.
  unsigned int order = 0;
  while ((PAGE_SIZE << order) < bytes) order++;
  return order;
}
// Returns zeroed memory, which is what an empty hlist head looks like, so the buckets need no
// further setup. With 8-byte heads, 512 buckets take exactly 4096 bytes and still come from
// kzalloc, while 1024 buckets take whole pages.
struct hlist_head *hash_alloc(unsigned int buckets) {
  unsigned int bytes = buckets * (unsigned int)sizeof(struct hlist_head);
  if (bytes <= 4096) return (struct hlist_head *)kzalloc(bytes, GFP_KERNEL);
  return (struct hlist_head *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, pages_order(bytes));
}
// The bucket count must be the one given to hash_alloc, since it decides which allocator the
// memory goes back to and with what page order. A null table is accepted on either branch.
void hash_free(struct hlist_head *h, unsigned int buckets) {
  unsigned int bytes = buckets * (unsigned int)sizeof(struct hlist_head);
  if (bytes <= 4096) kfree(h);
  else if (h) free_pages((unsigned long)h, pages_order(bytes));
}

// Doubles both hashes once they hold as many records as buckets; a failed
// allocation keeps the old size.
void grow_hashes(void) {
  // With both values at zero this test fails too, so the first call creates 16 buckets. After that
  // the sixteenth linked record makes the next build double them to 32.
  if (fib_info_count < fib_info_hash_size) return;
  unsigned int size = fib_info_hash_size ? fib_info_hash_size * 2 : 16;
  struct hlist_head *by_key = hash_alloc(size), *by_source = by_key ? hash_alloc(size) : nullptr;
  // One null test covers both allocations, because the second is tried only after the first
  // succeeded. The old tables are untouched at this point, so returning leaves lookups working
  // with longer chains.
  if (!by_source) {
    hash_free(by_key, size);
    return;
  }
  for (unsigned int b = 0; b < fib_info_hash_size; b++) {
    for (struct hlist_node *p = fib_info_by_key[b].first, *next; p; p = next) {
      // The next pointer is read before the node moves, since hlist_add_head rewrites it to point
      // into the new chain.
      next = p->next;
      struct fib_info *fi = hlist_entry(p, struct fib_info, hash_link);
      hlist_del(p);
      hlist_add_head(p, &by_key[info_bucket(fi, size)]);
    }
    // The second walk is separate because this hash holds just the records with a preferred
    // source, and they are linked through another node of the record.
    for (struct hlist_node *p = fib_info_by_source[b].first, *next; p; p = next) {
      next = p->next;
      struct fib_info *fi = hlist_entry(p, struct fib_info, prefsrc_link);
      hlist_del(p);
      hlist_add_head(p, &by_source[source_bucket(fi->prefsrc, size)]);
    }
  }
  hash_free(fib_info_by_key, fib_info_hash_size);
  hash_free(fib_info_by_source, fib_info_hash_size);
  fib_info_by_key = by_key;
  fib_info_by_source = by_source;
  // The size changes together with the table pointers. A bucket computed with one size must not be
  // used on a table of the other.
  fib_info_hash_size = size;
}
// Interface indexes can repeat between namespaces, so the namespace's mix value goes into the
// hash. Different devices can still land in one bucket, which is why walkers compare the device
// pointer as well.
struct hlist_head *device_bucket(const struct net_device *dev) {
  return &fib_nexthop_by_device[hash8(dev_net(dev)->hash_mix ^ (u32)dev->ifindex)];
}

// The narrowest scope each route type may have (a larger number is narrower).
constexpr u8 type_min_scope[RTN_MAX_TYPE + 1] = {
    RT_SCOPE_NOWHERE, RT_SCOPE_UNIVERSE, RT_SCOPE_HOST, RT_SCOPE_LINK,    RT_SCOPE_LINK,
    RT_SCOPE_UNIVERSE, RT_SCOPE_UNIVERSE, RT_SCOPE_UNIVERSE, RT_SCOPE_UNIVERSE, RT_SCOPE_UNIVERSE,
    RT_SCOPE_NOWHERE, RT_SCOPE_NOWHERE, RT_SCOPE_UNIVERSE};

// These two bits describe the state of a device. The code sets them from what the device does, and
// a request that brings either of them is refused.
constexpr unsigned int DEAD_LINKDOWN = RTNH_F_DEAD | RTNH_F_LINKDOWN;
constexpr unsigned int FLAGS_IGNORED = 0x19;  // dead, link-down and offload do not tell records apart
constexpr unsigned int SET_IGNORE_ROUTES_WITH_LINKDOWN = 29;

// The nexthops with a class id stop counting as the namespace's users.  Done
// while the namespace is sure to be there: when the record leaves the
// hashes, or before a record never linked is freed.
void drop_class_ids(struct fib_info *fi) {
  for (int i = 0; i < fi->nhs; i++) {
    struct fib_nh_common *nh = &fi->nh[i];
    // The counter goes down once for each nonzero class id, matching the increment made when the
    // id was stored. Clearing the id afterwards makes a second pass over the same record harmless
    // to the count.
    if (nh->class_id) fib_class_id_users_add(fi->net, -1);
    nh->class_id = 0;
  }
}

// For records that are in no hash: nothing is taken off a chain here. The class ids go first
// because fib_info_destroy does not adjust their counter.
void free_unlinked(struct fib_info *fi) {
  drop_class_ids(fi);
  fib_info_destroy(fi);
}

// Stores the text and hands the error back, so that a check can refuse in one return statement. A
// null msg means the caller does not want the text.
int fail(const char **msg, const char *text, int err) {
  if (msg) *msg = text;
  return err;
}

// The gateway's route in the table, else through the policy rules (main then default while there are none).
int gateway_lookup(struct net_namespace *net, u32 table, const struct fib_flow_key *fl,
                   struct fib_lookup_result *res) {
  // The main table is left to the general lookup below. A miss in another table is not final
  // either: the gateway of a route in table 100 may be reachable through a route in main.
  if (table && table != RT_TABLE_MAIN) {
    struct fib_table *tb = fib_table_find(net, table);
    if (tb && !fib_table_lookup(tb, fl, res, FIB_LOOKUP_IGNORE_LINKSTATE | FIB_LOOKUP_NOREF)) return 0;
  }
  // Once the namespace has policy rules of its own they decide the order of tables, so the fixed
  // order below would give a wrong answer.
  if (fib4_has_custom_rules(net)) return __fib_lookup(net, fl, res, FIB_LOOKUP_NOREF);
  int err = -ENETUNREACH;
  constexpr u32 order[] = {RT_TABLE_MAIN, RT_TABLE_DEFAULT};
  for (u32 id : order) {
    struct fib_table *tb = fib_table_find(net, id);
    if (!tb) continue;
    // A later table's result replaces an earlier error, so an error from main is returned only if
    // the default table does not exist.
    err = fib_table_lookup(tb, fl, res, FIB_LOOKUP_NOREF);
    if (!err) return 0;
  }
  // -EAGAIN is the table lookup's way of saying that nothing matched and another table may be
  // tried. With no table left it becomes an ordinary unreachable error for the requester.
  return err == -EAGAIN ? -ENETUNREACH : err;
}

} // namespace

// Resolves a nexthop to a device and fills in its device, scope and link state, by one of four
// paths: an on-link IPv4 gateway, a routed IPv4 gateway, an IPv6 gateway, or a bare device. On
// success nh->dev holds a device reference. A failure can leave the device set as well, so the
// owner must release the nexthop in either case.
int fib_nexthop_check(struct net_namespace *net, struct fib_nh_common *nh, u32 table, u8 scope,
                      const char **msg) {
  struct net_device *dev;
  if (nh->gw_family == 2 && (nh->flags & RTNH_F_ONLINK)) {
    // An on-link gateway is taken to be directly on the device without a route to prove it. That
    // makes sense just for a route wider than link scope, as the nexthop itself gets link scope
    // below.
    if (scope >= RT_SCOPE_LINK) return fail(msg, "Nexthop has invalid scope", -EINVAL);
    dev = __dev_get_by_index(net, nh->oif);
    if (!dev) return fail(msg, "Nexthop device required for onlink", -ENODEV);
    if (!(dev->flags & IFF_UP)) return fail(msg, "Nexthop device is not up", -ENETDOWN);
    // The address type is judged in the table that belongs to the device, so a broadcast,
    // multicast or local address cannot serve as the gateway.
    if (inet_addr_type_dev_table(net, dev, nh->gw4) != RTN_UNICAST)
      return fail(msg, "Nexthop has invalid gateway", -EINVAL);
    if (!netif_carrier_ok(dev)) nh->flags |= RTNH_F_LINKDOWN;
    dev_hold(dev);
    nh->dev = dev;
    nh->scope = RT_SCOPE_LINK;
    return 0;
  }
  if (nh->gw_family == 2) {
    // The gateway is looked up as if sent from this host: from the loopback interface (policy rules on iif lo apply).
    struct fib_flow_key fl = {nh->gw4, 0, (u8)(scope + 1 > RT_SCOPE_LINK ? scope + 1 : RT_SCOPE_LINK), nh->oif, 0};
    // The gateway must be reached through a route narrower than the new one, and at least link
    // scope is asked for. A universe route (0) looks for scope 253, not 1; a link-scope route
    // (253) looks for 254. This keeps a gateway from being resolved through another gateway of the
    // same reach.
    fl.iif = 1;
    struct fib_lookup_result res;
    int err = gateway_lookup(net, table, &fl, &res);
    if (err) return fail(msg, "Nexthop has invalid gateway", err);
    if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) return fail(msg, "Nexthop has invalid gateway", -EINVAL);
    // The nexthop takes over the scope, index and device of the route that was found. A request
    // may therefore give a gateway without an interface and still end up with a definite oif,
    // which the sharing key then uses.
    nh->scope = res.scope;
    nh->oif = res.nhc->oif;
    dev = res.nhc->dev;
    if (!dev) return fail(msg, "No egress device for nexthop gateway", -EINVAL);
    // The lookup was made without taking a reference, so the device is held here before it is
    // stored.
    dev_hold(dev);
    nh->dev = dev;
    if (!netif_carrier_ok(dev)) nh->flags |= RTNH_F_LINKDOWN;
    // The device is already stored with its reference at this point. The error path of the build
    // releases it together with the record.
    if (!(dev->flags & IFF_UP)) return -ENETDOWN;
    return 0;
  }
  if (nh->gw_family == 10) {
    // The IPv6 stub checks the gateway as an IPv6 route's; the nexthop takes its device.
    struct ip6_route_config c = {};
    c.table = table;
    c.ifindex = nh->oif;
    c.flags = nh->flags | RTF6_GATEWAY;
    c.gateway = nh->gw6;
    c.nlinfo.net = net;
    // The probe exists just for the check. Whatever the setup attaches to it is given back by the
    // teardown a few lines down.
    struct fib6_nh probe = {};
    struct netlink_extended_ack ext = {};
    int err = ipv6_stub->fib6_nh_setup(net, &probe, &c, GFP_KERNEL, &ext);
    if (err) {
      if (ext.msg) fail(msg, ext.msg, err);
      return err;
    }
    nh->dev = probe.dev;
    // The reference for this nexthop is taken before the teardown, because the teardown gives up
    // the probe's own hold on the same device.
    dev_hold(nh->dev);
    nh->oif = nh->dev->ifindex;
    nh->scope = RT_SCOPE_LINK;
    ipv6_stub->fib6_nh_teardown(&probe);
    return 0;
  }
  // Reached when there is no gateway. On-link describes a gateway, so without one the flag has
  // nothing to apply to and is refused.
  if (nh->flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
    return fail(msg, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set", -EINVAL);
  dev = __dev_get_by_index(net, nh->oif);
  // The device needs IPv4 state as well as existence, since the later choice of a source address
  // works on the device's addresses.
  if (!dev || !__in_dev_get_rtnl(dev)) return -ENODEV;
  if (!(dev->flags & IFF_UP)) return fail(msg, "Device for nexthop is not up", -ENETDOWN);
  dev_hold(dev);
  nh->dev = dev;
  nh->scope = RT_SCOPE_LINK;
  if (!netif_carrier_ok(dev)) nh->flags |= RTNH_F_LINKDOWN;
  return 0;
}

namespace {

// Whether the nexthop's gateway of its family is this one.
bool same_gateway(const struct fib_nh_common &nh, __be32 gw4, const struct in6_addr &gw6) {
  if (nh.gw_family == 2) return nh.gw4 == gw4;
  if (nh.gw_family == 10) return !__builtin_memcmp(&nh.gw6, &gw6, sizeof(gw6));
  return true;
}

// A preferred source must be one of this host's addresses. It is looked up in the route's own
// table when that is not main, and then in the local table.
bool prefsrc_valid(const struct fib_route_config *cfg) {
  // The local route for an address names that same address as its source. The address would not be
  // found as local before this very route exists, so it is accepted without a lookup.
  if (cfg->type == RTN_LOCAL && cfg->dst && cfg->dst == cfg->prefsrc) return true;
  u32 table = cfg->table ? cfg->table : RT_TABLE_MAIN;
  if (table != RT_TABLE_MAIN && inet_addr_type_table(cfg->net, cfg->prefsrc, table) == RTN_LOCAL) return true;
  // For a route in the local table the line above has already asked this question, so it is not
  // asked twice.
  return table != RT_TABLE_LOCAL && inet_addr_type_table(cfg->net, cfg->prefsrc, RT_TABLE_LOCAL) == RTN_LOCAL;
}

// The xor of the flags leaves the bits that differ, and the mask then drops the state bits. A
// nexthop whose device lost its link after it was built thus still equals a fresh request for the
// same path.
bool same_nexthop(const struct fib_nh_common &x, const struct fib_nh_common &y) {
  return x.oif == y.oif && x.gw_family == y.gw_family && x.scope == y.scope && x.weight == y.weight &&
         x.class_id == y.class_id && !((x.flags ^ y.flags) & ~FLAGS_IGNORED) && same_gateway(x, y.gw4, y.gw6) &&
         !lwtunnel_cmp_encap(x.lwtstate, y.lwtstate);
}

// Decides whether a new record can be dropped in favour of a linked one. Metrics are compared by
// content, so two requests with separately allocated but equal metrics still share.
bool same_info(const struct fib_info *a, const struct fib_info *b) {
  if (a->net != b->net || a->nexthop_obj != b->nexthop_obj || a->nhs != b->nhs || a->protocol != b->protocol || a->scope != b->scope ||
      a->type != b->type || a->prefsrc != b->prefsrc || a->priority != b->priority ||
      __builtin_memcmp(a->metrics->metrics, b->metrics->metrics, sizeof(a->metrics->metrics)) ||
      ((a->flags ^ b->flags) & ~FLAGS_IGNORED))
    return false;
  // The counts were found equal above, so one index is valid in both arrays. Paths are compared
  // position by position, and the same paths in another order make a different record.
  for (int i = 0; i < a->nhs; i++) {
    if (!same_nexthop(a->nh[i], b->nh[i])) return false;
  }
  return true;
}

// A nexthop's encapsulation from its attribute and kind.
int build_encap(struct net_namespace *net, const struct nlattr *encap, u16 type, const struct fib_route_config *cfg,
                struct tunnel_state **lws, const char **msg) {
  if (!type) return fail(msg, "LWT encap type not specified", -EINVAL);
  struct netlink_extended_ack extack = {};
  int err = lwtunnel_build_state(net, type, const_cast<struct nlattr *>(encap), 2, cfg, lws, &extack);
  // The tunnel code reports through its own ack structure; its text is passed on when it gave one,
  // and otherwise the caller's message stays as it was.
  if (err && extack.msg) fail(msg, extack.msg, err);
  return err;
}

// A missing or too short attribute gives 0, which build_encap refuses as an unspecified type.
u16 encap_kind(const struct nlattr *a) { return a && nla_len(a) >= 2 ? nla_get_u16(a) : 0; }

// 1 when the encapsulation a request gives differs from the nexthop's.
int encap_differs(const struct nlattr *encap, u16 type, const struct fib_route_config *cfg,
                  const struct fib_nh_common &nh) {
  // The request's encapsulation is built into a temporary state so that it can be compared in the
  // same form as the stored one. It is dropped again before returning, and a failed build is
  // passed on as a negative error.
  struct tunnel_state *lws = nullptr;
  int err = build_encap(cfg->net, encap, type, cfg, &lws, nullptr);
  if (err) return err;
  int differs = lwtunnel_cmp_encap(lws, nh.lwtstate) ? 1 : 0;
  lwtstate_put(lws);
  return differs;
}

// ---- multipath lists ----

// The 8-byte header of one multipath entry; its attributes follow.
struct nexthop_entry {
  u16 len;
  u8 flags;
  u8 hops;
  s32 ifindex;
};
static_assert(sizeof(nexthop_entry) == 8, "wire format");

enum : int { RTA_GATEWAY_ = 5, RTA_FLOW_ = 11, RTA_VIA_ = 18, RTA_ENCAP_TYPE_ = 21, RTA_ENCAP_ = 22 };

// An entry is well formed when its header fits and its length lies between the header's and what remains.
bool entry_ok(const u8 *p, int rem, struct nexthop_entry *e) {
  // The size is cast to int because rem can be negative after the last entry's padding. In an
  // unsigned comparison a negative rem would look huge and pass.
  if (rem < (int)sizeof(*e)) return false;
  __builtin_memcpy(e, p, sizeof(*e));
  return e->len >= sizeof(*e) && e->len <= rem;
}
// Rounds the length up to a multiple of four, the alignment of the next entry: 13 becomes 16. If
// the last entry is 13 bytes long without padding, rem goes from 13 to -3, which ends the walk
// without being an error.
int entry_step(const struct nexthop_entry &e) { return (int)((e.len + 3u) & ~3u); }

// The number of entries, or an error when bytes are left over or none is there.
int count_entries(const void *mp, int len, const char **msg) {
  const u8 *p = (const u8 *)mp;
  int rem = len, n = 0;
  struct nexthop_entry e;
  while (entry_ok(p, rem, &e)) {
    n++;
    p += entry_step(e);
    rem -= entry_step(e);
  }
  // Bytes remain here only if an entry's header or length did not fit. A zero or negative
  // remainder means that the list ended properly.
  if (rem > 0) return fail(msg, "Invalid nexthop configuration - extra data after nexthops", -EINVAL);
  return n ? n : -EINVAL;
}

// The attributes of an entry that name its path.
struct entry_attrs {
  const struct nlattr *gateway, *via, *flow, *encap, *encap_type;
};
void entry_attributes(const u8 *p, const struct nexthop_entry &e, struct entry_attrs *a) {
  *a = {};
  // The entry's own length bounds the walk, so its attributes cannot run into the next entry. If a
  // type occurs twice the later one is kept, and unknown types are skipped.
  int rem = e.len - (int)sizeof(e);
  for (auto *at = (const struct nlattr *)(p + sizeof(e)); nla_ok(at, rem); at = nla_next(at, &rem)) {
    switch (nla_type(at)) {
    case RTA_GATEWAY_: a->gateway = at; break;
    case RTA_VIA_: a->via = at; break;
    case RTA_FLOW_: a->flow = at; break;
    case RTA_ENCAP_: a->encap = at; break;
    case RTA_ENCAP_TYPE_: a->encap_type = at; break;
    default: break;
    }
  }
}

// Reads four bytes without checking the length. The callers test it first.
u32 attr_word(const struct nlattr *a) {
  u32 v;
  __builtin_memcpy(&v, nla_data(a), 4);
  return v;
}

// Each entry becomes one nexthop; the first must agree with the request's own path fields.
int nexthops_from_list(struct fib_info *fi, const struct fib_route_config *cfg, const char **msg) {
  const u8 *p = (const u8 *)cfg->mp;
  int rem = cfg->mp_len;
  // The count came from count_entries over the same bytes, and the array was allocated for it. The
  // entry is still checked again as it is read.
  for (int i = 0; i < fi->nhs; i++) {
    struct nexthop_entry e;
    if (!entry_ok(p, rem, &e)) return fail(msg, "Invalid nexthop configuration - extra data after nexthop", -EINVAL);
    if (e.flags & DEAD_LINKDOWN)
      return fail(msg, "Invalid flags for nexthop - can not contain DEAD or LINKDOWN", -EINVAL);
    struct fib_nh_common *nh = &fi->nh[i];
    nh->family = 2;
    // The low byte of the flags comes from the entry and the rest from the request. Request flags
    // 0x1002 with entry flags 0x04 give 0x1004.
    nh->flags = (cfg->flags & ~0xffu) | e.flags;
    nh->oif = e.ifindex;
    // The wire carries the weight less one, so 0 hops means weight 1 and 255 means 256. A weight
    // of zero cannot arise, which keeps the total of usable paths positive.
    nh->weight = e.hops + 1;
    struct entry_attrs a;
    entry_attributes(p, e, &a);
    if (a.gateway && a.via) return fail(msg, "Nexthop configuration can not contain both GATEWAY and VIA", -EINVAL);
    if (a.gateway) {
      if (nla_len(a.gateway) < 4) return fail(msg, "Invalid IPv4 address in RTA_GATEWAY", -EINVAL);
      nh->gw4 = attr_word(a.gateway);
      if (nh->gw4) nh->gw_family = 2;
    } else if (a.via) {
      int err = fib_parse_via(a.via, &nh->gw_family, &nh->gw4, &nh->gw6, msg);
      if (err) return err;
    }
    if (a.flow) {
      if (nla_len(a.flow) < 4) return fail(msg, "Invalid RTA_FLOW", -EINVAL);
      nh->class_id = attr_word(a.flow);
      // The user is counted as soon as the id is stored. If a later step fails, free_unlinked
      // takes back the ids stored so far and nothing more.
      if (nh->class_id) fib_class_id_users_add(cfg->net, 1);
    }
    int err = fib_nh_common_init(cfg->net, nh, a.encap, encap_kind(a.encap_type), cfg, msg);
    if (err) return err;
    p += entry_step(e);
    rem -= entry_step(e);
  }
  // A request can carry a path in its own fields beside the list. Fields that are set must repeat
  // the first entry; unset ones are not compared.
  const struct fib_nh_common &first = fi->nh[0];
  if (cfg->oif && first.oif != cfg->oif) return fail(msg, "Nexthop device index does not match RTA_OIF", -EINVAL);
  if (cfg->gw_family && (first.gw_family != cfg->gw_family || !same_gateway(first, cfg->gw4, cfg->gw6)))
    return fail(msg, "Nexthop gateway does not match RTA_GATEWAY or RTA_VIA", -EINVAL);
  if (cfg->flow && first.class_id != cfg->flow)
    return fail(msg, "Nexthop class id does not match RTA_FLOW", -EINVAL);
  return 0;
}

// Puts a finished record into the hashes with both reference counts at one. The steps must stay in
// line with fib_info_unlink, which undoes them under the same conditions.
void link_info(struct fib_info *fi) {
  refcount_set(&fi->treeref, 1);
  refcount_set(&fi->clntref, 1);
  fi->linked = 1;
  fib_info_count++;
  hlist_add_head(&fi->hash_link, &fib_info_by_key[info_bucket(fi, fib_info_hash_size)]);
  // A record without a preferred source stays out of the source hash, so prefsrc must not change
  // between zero and nonzero while the record is linked.
  if (fi->prefsrc)
    hlist_add_head(&fi->prefsrc_link, &fib_info_by_source[source_bucket(fi->prefsrc, fib_info_hash_size)]);
  for (int i = 0; i < fi->nhs; i++) {
    // Nexthops without a device, as in records through a nexthop object or of error types, are in
    // no device chain, and device events do not reach them through it.
    if (fi->nh[i].dev) hlist_add_head(&fi->nh[i].dev_link, device_bucket(fi->nh[i].dev));
  }
}

// A dead nexthop is out in any case. One that merely lost its link stays in use unless the
// settings say that such routes are to be ignored.
bool nexthop_usable(const struct fib_nh_common *nh) {
  if (nh->flags & RTNH_F_DEAD) return false;
  return !(nh->flags & RTNH_F_LINKDOWN) || !fib_nh_ignores_linkdown(nh);
}

} // namespace

// The setting counts if it is on either for the whole namespace or for the device. Without a
// device or without IPv4 state on it, the answer is false.
bool fib_nh_ignores_linkdown(const struct fib_nh_common *nh) {
  const struct in_device *in_dev = nh->dev ? __in_dev_get_rtnl(nh->dev) : nullptr;
  if (!in_dev) return false;
  return ipv4_setting(&inet_net_defaults(dev_net(nh->dev))->devconf_all, SET_IGNORE_ROUTES_WITH_LINKDOWN) ||
         ipv4_setting(&in_dev->cnf, SET_IGNORE_ROUTES_WITH_LINKDOWN);
}

// The attribute holds a two-byte address family followed by the bare address, so IPv4 takes 6
// bytes in total and IPv6 18. The outputs are written only after the length has been checked, and
// a refused attribute leaves them as they were.
int fib_parse_via(const struct nlattr *via, u8 *family, __be32 *gw, struct in6_addr *gw6, const char **msg) {
  if (nla_len(via) < 2) return fail(msg, "Invalid attribute length for RTA_VIA", -EINVAL);
  u16 fam;
  __builtin_memcpy(&fam, nla_data(via), 2);
  int alen = nla_len(via) - 2;
  if (fam == 2) {
    if (alen != 4) return fail(msg, "Invalid IPv4 address in RTA_VIA", -EINVAL);
    *family = 2;
    __builtin_memcpy(gw, (const u8 *)nla_data(via) + 2, 4);
    return 0;
  }
  if (fam == 10) {
    if (alen != 16) return fail(msg, "Invalid IPv6 address in RTA_VIA", -EINVAL);
    *family = 10;
    __builtin_memcpy(gw6, (const u8 *)nla_data(via) + 2, 16);
    return 0;
  }
  return fail(msg, "Unsupported address family in RTA_VIA", -EINVAL);
}

__be32 fib_nexthop_update_source(struct fib_nh_common *nh, u8 scope) {
  // An IPv6 nexthop's source is chosen afresh on its device every time, never kept.
  if (nh->family == 10) return nh->dev ? inet_select_addr(nh->dev, 0, scope) : 0;
  __be32 saddr = nh->dev ? inet_select_addr(nh->dev, nh->gw4, scope) : 0;
  nh->cached_source = saddr;
  // The address generation is stored beside the source, so that a later reader can tell whether
  // addresses have changed since the source was chosen.
  nh->cached_source_gen = nh->dev ? fib_address_generation(dev_net(nh->dev)) : 0;
  return saddr;
}

// Divides the 31-bit hash space among the usable paths by weight. Each gets the highest hash it
// takes as its bound, so the bounds rise along the array. It has to run again whenever a nexthop
// becomes usable or stops being so; with a single path there is nothing to divide.
void fib_info_rebalance(struct fib_info *fi) {
  if (fi->nhs < 2) return;
  int total = 0;
  for (int i = 0; i < fi->nhs; i++) {
    if (nexthop_usable(&fi->nh[i])) total += fi->nh[i].weight;
  }
  int w = 0;
  for (int i = 0; i < fi->nhs; i++) {
    struct fib_nh_common *nh = &fi->nh[i];
    if (!nexthop_usable(nh)) {
      // Hash values are not negative, so a bound of -1 cannot be met by one. If no path is usable
      // every one of them ends here, and the division by a total of zero is not reached.
      WRITE_ONCE(nh->upper_bound, -1);
      continue;
    }
    w += nh->weight;
    // w / total of the hash space, rounded to the nearest, as the highest hash this path takes.
    u64 bound = (((u64)w << 31) + (u64)(total / 2)) / (u64)total;
    // For weights 1 and 2 the first bound is (2^31 + 1) / 3 - 1 = 715827882 and the second
    // 2147483647. The last usable path thus ends exactly at the top of the space and no hash is
    // left over.
    WRITE_ONCE(nh->upper_bound, (int)(bound - 1));
  }
}

namespace {

constexpr int RTAX_MTU = 2, RTAX_ADVMSS = 8, RTAX_HOPLIMIT = 10;

// Every metric attribute of a list in turn: f(type, attribute) returns non-zero to stop with that value.
template <typename F> int for_each_metric(const void *mx, int len, F &&f) {
  int rem = len;
  for (auto *a = (const struct nlattr *)mx; nla_ok(a, rem); a = nla_next(a, &rem)) {
    int r = f(nla_type(a), a);
    if (r) return r;
  }
  return 0;
}

} // namespace

// Returns the shared default metrics when the request gives none, otherwise a new table with one
// reference, or an error pointer. Code elsewhere here compares against the address of the default
// table to see whether a record has metrics of its own.
const struct dst_metrics *ip_fib_metrics_init(struct net_namespace *net, const void *mx, int len, const char **msg,
                                              const struct nlattr **bad) {
  if (!mx) return &dst_default_metrics;
  auto *m = (struct dst_metrics *)kzalloc(sizeof(struct dst_metrics), GFP_KERNEL);
  if (!m) return (const struct dst_metrics *)ERR_PTR(-ENOMEM);
  bool ecn_ca = false;
  int err = for_each_metric(mx, len, [&](int type, const struct nlattr *a) {
    // Type 0 is skipped. Metric types start at 1 and their slots at 0, so without this test the
    // index below would be -1.
    if (!type) return 0;
    if (type > RTAX_MAX) return fail(msg, "Invalid metric type", -EINVAL);
    if (type == RTAX_CC_ALGO) {
      char name[TCP_CA_NAME_MAX];
      // The name in the attribute need not be terminated. At most TCP_CA_NAME_MAX - 1 bytes are
      // copied, which leaves room for the terminator added next.
      int n = nla_len(a) < (int)TCP_CA_NAME_MAX - 1 ? nla_len(a) : (int)TCP_CA_NAME_MAX - 1;
      __builtin_memcpy(name, nla_data(a), (size_t)n);
      name[n] = '\0';
      u32 key = tcp_ca_get_key_by_name(net, name, &ecn_ca);
      if (!key) return fail(msg, "Unknown tcp congestion algorithm", -EINVAL);
      m->metrics[type - 1] = key;
      return 0;
    }
    if (nla_len(a) != 4) {
      // The offending attribute is handed back beside the text so that the requester can be
      // pointed to it.
      if (bad) *bad = a;
      return fail(msg, "Invalid attribute in metrics", -EINVAL);
    }
    u32 v = attr_word(a);
    // Values above the limits for these three metrics are cut down, not refused: a hop limit of
    // 300 is stored as 255.
    if (type == RTAX_ADVMSS && v > 65495) v = 65495;
    if (type == RTAX_MTU && v > 65520) v = 65520;
    if (type == RTAX_HOPLIMIT && v > 255) v = 255;
    if (type == RTAX_FEATURES && (v & ~RTAX_FEATURE_MASK))
      return fail(msg, "Unknown flag set in feature mask in metrics attribute", -EINVAL);
    m->metrics[type - 1] = v;
    return 0;
  });
  // An algorithm that needs ECN marks the features metric.
  if (!err && ecn_ca) m->metrics[RTAX_FEATURES - 1] |= 0x80000000u;
  if (err) {
    kfree(m);
    return (const struct dst_metrics *)ERR_PTR(err);
  }
  refcount_set(&m->refcnt, 1);
  return m;
}

// The default table is shared by records and not counted, so it must not be freed. The const is
// cast away just to drop the reference on an allocated one.
void ip_fib_metrics_put(const struct dst_metrics *m) {
  if (m == &dst_default_metrics) return;
  auto *w = const_cast<struct dst_metrics *>(m);
  if (refcount_dec_and_test(&w->refcnt)) kfree(w);
}

// Checks the metrics the request names and no others, so a request without metrics matches any
// record.
bool fib_info_metrics_match(const struct fib_route_config *cfg, const struct fib_info *fi) {
  if (!cfg->mx) return true;
  const u32 *have = fi->metrics ? fi->metrics->metrics : dst_default_metrics.metrics;
  int differs = for_each_metric(cfg->mx, cfg->mx_len, [&](int type, const struct nlattr *a) {
    if (!type) return 0;
    if (type > RTAX_MAX) return 1;
    u32 want;
    if (type == RTAX_CC_ALGO) {
      // A congestion-control algorithm is given by name and stored as its key.
      char name[TCP_CA_NAME_MAX];
      int n = nla_len(a) < (int)TCP_CA_NAME_MAX - 1 ? nla_len(a) : (int)TCP_CA_NAME_MAX - 1;
      __builtin_memcpy(name, nla_data(a), (size_t)n);
      name[n] = '\0';
      bool ecn_ca = false;
      want = tcp_ca_get_key_by_name(cfg->net, name, &ecn_ca);
    } else {
      if (nla_len(a) != 4) return 1;
      want = attr_word(a);
    }
    u32 v = have[type - 1];
    // The requester cannot set this bit, as ip_fib_metrics_init adds it for an algorithm that
    // needs ECN. Left in, it would make a request with the same features look different.
    if (type == RTAX_FEATURES) v &= ~0x80000000u;  // the internal ECN mark
    return want != v ? 1 : 0;
  });
  return !differs;
}

int fib_nh_common_init(struct net_namespace *net, struct fib_nh_common *nhc, const struct nlattr *encap,
                       u16 encap_type, const struct fib_route_config *cfg, const char **msg) {
  // The stored output route is a single slot of the record: nothing to allocate for it.
  if (!encap) return 0;
  return build_encap(net, encap, encap_type, cfg, &nhc->lwtstate, msg);
}

// Gives back what the nexthop holds and clears the pointers. The class id is not touched, as its
// counter is handled by the callers.
void fib_nh_common_release(struct fib_nh_common *nhc) {
  fib_nexthop_release_routes(nhc);
  if (nhc->dev) dev_put(nhc->dev);
  nhc->dev = nullptr;
  lwtstate_put(nhc->lwtstate);
  nhc->lwtstate = nullptr;
}

int fib_nexthop_init(struct net_namespace *net, struct fib_nh_common *nh, const struct fib_route_config *cfg,
                     int weight, const char **msg) {
  nh->family = 2;
  // The encapsulation comes first because it can fail. On that return no class id has been stored
  // or counted yet.
  int err = fib_nh_common_init(net, nh, cfg->encap, cfg->encap_type, cfg, msg);
  if (err) return err;
  nh->oif = cfg->oif;
  nh->gw_family = cfg->gw_family;
  // The IPv4 gateway field is copied only when the family says that it is meant; the IPv6 one
  // likewise below.
  nh->gw4 = cfg->gw_family == 2 ? cfg->gw4 : 0;
  if (cfg->gw_family == 10) nh->gw6 = cfg->gw6;
  nh->flags = cfg->flags;
  nh->class_id = cfg->flow;
  if (nh->class_id) fib_class_id_users_add(net, 1);
  nh->weight = weight;
  return 0;
}

// Ends a nexthop completely, its class id included, while records drop their ids on leaving the
// hashes and then release the rest. Clearing the id keeps it from being counted down twice.
void fib_nexthop_release(struct net_namespace *net, struct fib_nh_common *nh) {
  if (nh->class_id) fib_class_id_users_add(net, -1);
  nh->class_id = 0;
  fib_nh_common_release(nh);
}

namespace {

// The linked record of a request through nexthop object obj that gives no
// metrics: same object, protocol, scope, preferred source, priority, type,
// table and flags.  Only a record without metrics of its own will do: the
// new route asked for none.
struct fib_info *find_by_object(const struct fib_route_config *cfg, const struct nexthop_object *obj) {
  // The hashes do not exist before the first build has grown them, and a bucket cannot be computed
  // for size 0.
  if (!fib_info_hash_size) return nullptr;
  // These are the values info_bucket would use for a record through this object, so the search
  // lands in the bucket where link_info put it.
  unsigned int b = key_bucket(cfg->protocol, cfg->scope, cfg->prefsrc, cfg->priority, cfg->nh_id, fib_info_hash_size);
  u32 table = cfg->table ? cfg->table : RT_TABLE_MAIN;
  struct fib_info *fi;
  hlist_for_each_entry(fi, &fib_info_by_key[b], hash_link) {
    if (fi->net == cfg->net && fi->nexthop_obj == obj && fi->protocol == cfg->protocol && fi->scope == cfg->scope &&
        fi->prefsrc == cfg->prefsrc && fi->priority == cfg->priority && fi->type == cfg->type &&
        fi->table_id == table && !((fi->flags ^ cfg->flags) & ~FLAGS_IGNORED) && fi->metrics == &dst_default_metrics)
      return fi;
  }
  return nullptr;
}

} // namespace

// Returns a linked record with a tree reference for the caller, either a new one or an equal one
// found in the hashes, or an error pointer. Cheap refusals come first, then allocation, then the
// nexthops and their checks, and last the search for an equal record. The routing-netlink mutex
// must be held throughout, so that no equal record appears between search and linking.
struct fib_info *fib_info_build(const struct fib_route_config *cfg, const char **msg, const struct nlattr **bad) {
  if (cfg->type > RTN_MAX_TYPE) return (struct fib_info *)ERR_PTR(fail(msg, "Invalid route type", -EINVAL));
  // A scope number smaller than the type's minimum reaches too far. A type whose entry is universe
  // (0) accepts any scope here. The type was checked first because it is the index.
  if (cfg->scope < type_min_scope[cfg->type]) return (struct fib_info *)ERR_PTR(fail(msg, "Invalid scope", -EINVAL));
  if (cfg->flags & DEAD_LINKDOWN)
    return (struct fib_info *)ERR_PTR(fail(msg, "Invalid rtm_flags - can not contain DEAD or LINKDOWN", -EINVAL));
  struct nexthop_object *obj = nullptr;
  if (cfg->nh_id) {
    obj = nexthop_find_by_id(cfg->net, cfg->nh_id);
    if (!obj) return (struct fib_info *)ERR_PTR(fail(msg, "Nexthop id does not exist", -EINVAL));
    // A route through an object without metrics of its own shares a record
    // that already uses the object in the same way.  The record's source
    // was judged for its own destination: a request whose preferred source
    // does not hold is built afresh, and refused as that build says.
    if (!cfg->mx && !(cfg->prefsrc && !prefsrc_valid(cfg))) {
      struct fib_info *fi = find_by_object(cfg, obj);
      if (fi) {
        refcount_inc(&fi->treeref);
        return fi;
      }
    }
  }
  int nhs = 1;
  if (cfg->mp) {
    nhs = count_entries(cfg->mp, cfg->mp_len, msg);
    if (nhs < 0) return (struct fib_info *)ERR_PTR(nhs);
  }
  grow_hashes();
  // Failure to grow is harmless while an old table exists. This refuses only if there is no table
  // at all.
  if (!fib_info_hash_size) return (struct fib_info *)ERR_PTR(-ENOBUFS);
  // The structure already includes one nexthop, so three paths add room for two more. Zeroed
  // memory matters: on an early failure the release code sees null pointers and zero class ids for
  // paths not yet filled in.
  auto *fi = (struct fib_info *)kzalloc(sizeof(struct fib_info) + (unsigned int)(nhs - 1) * sizeof(struct fib_nh_common),
                                        GFP_KERNEL);
  if (!fi) return (struct fib_info *)ERR_PTR(-ENOBUFS);
  fi->metrics = ip_fib_metrics_init(cfg->net, cfg->mx, cfg->mx_len, msg, bad);
  // The record is freed directly here. The normal release would take the error pointer in
  // fi->metrics for a table and drop a reference on it.
  if (IS_ERR(fi->metrics)) {
    int merr = (int)PTR_ERR(fi->metrics);
    kfree(fi);
    return (struct fib_info *)ERR_PTR(merr);
  }
  fi->net = cfg->net;
  fi->protocol = cfg->protocol;
  fi->scope = cfg->scope;
  fi->flags = cfg->flags;
  fi->priority = cfg->priority;
  fi->prefsrc = cfg->prefsrc;
  fi->type = cfg->type;
  // Stored as main when the request gave 0, the same substitution find_by_object makes before it
  // compares.
  fi->table_id = cfg->table ? cfg->table : RT_TABLE_MAIN;
  fi->nhs = nhs;
  INIT_LIST_HEAD(&fi->nexthop_object_link);
  for (int i = 0; i < nhs; i++) fi->nh[i].owner = fi;
  int err = 0;
  if (obj) {
    // The object is stored in the record only after its reference was obtained. If that fails,
    // fi->nexthop_obj is still null and the release does not put a reference that was not taken.
    if (!nexthop_get(obj)) {
      err = fail(msg, "Nexthop has been deleted", -EINVAL);
      goto failure;
    }
    fi->nexthop_obj = obj;
    // Error types do not forward, so the scope and source checks of the object are passed over.
    // The record's own nexthop stays zeroed in the object case.
    if (fib_type_error(cfg->type)) goto link;
    if (cfg->type < RTN_UNICAST || cfg->type > RTN_MULTICAST) {
      err = fail(msg, "Invalid route type", -EINVAL);
      goto failure;
    }
    if (cfg->scope == RT_SCOPE_NOWHERE) {
      err = fail(msg, "Invalid scope", -EINVAL);
      goto failure;
    }
    err = nexthop_check_ipv4_scope(obj, cfg->scope, msg);
    if (err) goto failure;
    if (cfg->prefsrc && !prefsrc_valid(cfg)) {
      err = fail(msg, "Invalid prefsrc address", -EINVAL);
      goto failure;
    }
    goto link;
  }
  if (cfg->mp) {
    err = nexthops_from_list(fi, cfg, msg);
    if (err) goto failure;
  } else {
    err = fib_nexthop_init(cfg->net, &fi->nh[0], cfg, 1, msg);
    if (err) goto failure;
  }
  // This comes after the nexthop was set up from the request, so a refusal goes through the common
  // failure path, which also releases an encapsulation and class id taken meanwhile.
  if (fib_type_error(cfg->type)) {
    if (cfg->gw_family || cfg->oif || cfg->mp) {
      err = fail(msg, "Gateway, device and multipath can not be specified for this route type", -EINVAL);
      goto failure;
    }
    goto link;
  }
  if (cfg->type < RTN_UNICAST || cfg->type > RTN_MULTICAST) {
    err = fail(msg, "Invalid route type", -EINVAL);
    goto failure;
  }
  if (cfg->scope == RT_SCOPE_NOWHERE) {
    err = fail(msg, "Invalid scope", -EINVAL);
    goto failure;
  }
  // Host scope means delivery on this machine, so one device without a gateway is all that is
  // allowed.
  if (cfg->scope == RT_SCOPE_HOST) {
    struct fib_nh_common *nh = &fi->nh[0];
    if (nhs > 1) {
      err = fail(msg, "Route with host scope can not have multiple nexthops", -EINVAL);
      goto failure;
    }
    if (nh->gw_family) {
      err = fail(msg, "Route with host scope can not have a gateway", -EINVAL);
      goto failure;
    }
    // Nowhere is the narrowest scope there is. It also marks the nexthop as one that
    // fib_sync_device_down spares unless it is forced.
    nh->scope = RT_SCOPE_NOWHERE;
    nh->dev = __dev_get_by_index(cfg->net, nh->oif);
    if (!nh->dev) {
      err = -ENODEV;
      goto failure;
    }
    dev_hold(nh->dev);
  } else {
    int linkdown = 0;
    for (int i = 0; i < nhs; i++) {
      err = fib_nexthop_check(cfg->net, &fi->nh[i], cfg->table, cfg->scope, msg);
      if (err) goto failure;
      if (fi->nh[i].flags & RTNH_F_LINKDOWN) linkdown++;
    }
    // The whole route is marked only if every path has lost its link. With one of two down, the
    // flag stays on that nexthop alone.
    if (linkdown == nhs) fi->flags |= RTNH_F_LINKDOWN;
  }
  if (cfg->prefsrc && !prefsrc_valid(cfg)) {
    err = fail(msg, "Invalid prefsrc address", -EINVAL);
    goto failure;
  }
  // The sources are chosen here because they depend on the devices, which the checks above have
  // just bound.
  for (int i = 0; i < nhs; i++) {
    fib_nexthop_update_source(&fi->nh[i], fi->scope);
    if (fi->nh[i].gw_family == 10) fi->has_v6_gateway = true;
  }
  fib_info_rebalance(fi);
// The search comes last because the key and the comparison use the resolved device indexes, scopes
// and link-independent flags. A request that named just a gateway can thus meet one that also
// named the device.
link : {
  struct fib_info *old;
  hlist_for_each_entry(old, &fib_info_by_key[info_bucket(fi, fib_info_hash_size)], hash_link) {
    if (same_info(old, fi)) {
      // The new record has done its work as something to compare with. Freeing it returns its
      // device, class and object holds, and the caller gets a reference on the old one.
      free_unlinked(fi);
      refcount_inc(&old->treeref);
      return old;
    }
  }
  link_info(fi);
  if (fi->nexthop_obj) list_add(&fi->nexthop_object_link, &fi->nexthop_obj->fi_list);
  return fi;
}
failure:
  // Works for a record in any stage of building after the metrics were set, since fields not
  // reached are still zero.
  free_unlinked(fi);
  return (struct fib_info *)ERR_PTR(err);
}

// Takes a record out of the hashes but leaves its memory and what its nexthops hold.
// fib_info_destroy finishes the job. The conditions mirror link_info and the object list.
void fib_info_unlink(struct fib_info *fi) {
  hlist_del(&fi->hash_link);
  if (fi->prefsrc) hlist_del(&fi->prefsrc_link);
  if (fi->nexthop_obj) {
    list_del_init(&fi->nexthop_object_link);
  } else {
    for (int i = 0; i < fi->nhs; i++) {
      if (fi->nh[i].dev) hlist_del(&fi->nh[i].dev_link);
    }
  }
  fi->linked = 0;
  // The mark lets code that still has a pointer to the record see that it has been withdrawn.
  fi->dead = 1;
  fib_info_count--;
  drop_class_ids(fi);
}

// The record must already be out of the hashes or not have been linked, since no chain is touched
// here.
void fib_info_destroy(struct fib_info *fi) {
  // Lookups that found the record may still have read its nexthops: what
  // they hold (devices, tunnel states, stored routes, the object) goes only now.
  // (Their class ids stopped counting when the record left the hashes.)
  for (int i = 0; i < fi->nhs; i++) fib_nh_common_release(&fi->nh[i]);
  if (fi->nexthop_obj) nexthop_put(fi->nexthop_obj);
  if (fi->metrics) ip_fib_metrics_put(fi->metrics);
  kfree(fi);
}

// Tells whether a request, typically a deletion, describes this record's paths: 0 for a match, 1
// for a difference, and a negative error for a malformed list or a failed encapsulation build.
// What the request leaves out is not compared.
int fib_info_nexthops_match(const struct fib_route_config *cfg, const struct fib_info *fi) {
  if (cfg->priority && cfg->priority != fi->priority) return 1;
  if (cfg->nh_id) return fi->nexthop_obj && fi->nexthop_obj->id == cfg->nh_id ? 0 : 1;
  // The record goes through an object but the request gave no id. It matches if it names no path
  // at all, and a path spelled out in the request counts as a difference.
  if (fi->nexthop_obj) return cfg->oif || cfg->gw_family || cfg->mp ? 1 : 0;
  if (cfg->oif || cfg->gw_family) {
    // A request with a single path is held against the first nexthop, also if the record has
    // several.
    const struct fib_nh_common &nh = fi->nh[0];
    if (cfg->encap) {
      int differs = encap_differs(cfg->encap, cfg->encap_type, cfg, nh);
      if (differs) return differs;
    }
    if (cfg->flow && cfg->flow != nh.class_id) return 1;
    if (cfg->oif && cfg->oif != nh.oif) return 1;
    if (cfg->gw_family && (cfg->gw_family != nh.gw_family || !same_gateway(nh, cfg->gw4, cfg->gw6))) return 1;
    return 0;
  }
  if (!cfg->mp) return 0;
  const u8 *p = (const u8 *)cfg->mp;
  int rem = cfg->mp_len;
  // The loop follows the record's paths, so a list with fewer entries runs out and gives -EINVAL.
  for (int i = 0; i < fi->nhs; i++) {
    struct nexthop_entry e;
    if (!entry_ok(p, rem, &e)) return -EINVAL;
    const struct fib_nh_common &nh = fi->nh[i];
    // Index 0 in an entry stands for any device.
    if (e.ifindex && e.ifindex != nh.oif) return 1;
    struct entry_attrs a;
    entry_attributes(p, e, &a);
    if (a.gateway && a.via) return -EINVAL;
    if (a.gateway) {
      if (nla_len(a.gateway) < 4) return -EINVAL;
      if (nh.gw_family != 2 || attr_word(a.gateway) != nh.gw4) return 1;
    } else if (a.via) {
      u8 fam = 0;
      __be32 gw = 0;
      struct in6_addr gw6 = {};
      int err = fib_parse_via(a.via, &fam, &gw, &gw6, nullptr);
      if (err) return err;
      if (fam != nh.gw_family || !same_gateway(nh, gw, gw6)) return 1;
    }
    if (a.encap) {
      int differs = encap_differs(a.encap, encap_kind(a.encap_type), cfg, nh);
      if (differs) return differs;
    }
    if (a.flow) {
      if (nla_len(a.flow) < 4) return -EINVAL;
      if (attr_word(a.flow) != nh.class_id) return 1;
    }
    p += entry_step(e);
    rem -= entry_step(e);
  }
  return 0;
}

// ---- device and address events on nexthops ----------------------------------------------------------------------

namespace {

// Tells the FIB notifier chain that a route's nexthop went down or came back.
void notify_nexthop(struct net_namespace *net, unsigned long event, struct fib_nh_common *nh) {
  // The address family is set for the listeners, and the nexthop travels beside the common part
  // that is passed on.
  struct fib_nh_notifier_info info = {{AF_INET, nullptr}, nh};
  fib4_notify_all(net, event, &info.info);
}

} // namespace

// Marks the device's nexthops and returns how many records have no path left, so that a caller can
// tell whether there is anything to flush. No route is removed here.
int fib_sync_device_down(struct net_device *dev, unsigned long event, bool force) {
  // Host-scope nexthops (of local routes) survive an ordinary down; a forced one spares nothing.
  int spare_scope = force ? -1 : RT_SCOPE_NOWHERE;
  unsigned int mark = event == NETDEV_CHANGE ? RTNH_F_LINKDOWN : DEAD_LINKDOWN;
  int ret = 0;
  struct fib_info *prev = nullptr;
  struct fib_nh_common *nh;
  hlist_for_each_entry(nh, device_bucket(dev), dev_link) {
    struct fib_info *fi = nh->owner;
    // link_info adds the paths of a record in one go, so those on the same device follow one
    // another in the chain. Remembering the last owner is therefore enough to handle a record
    // once.
    if (nh->dev != dev || fi == prev) continue;
    prev = fi;
    int dead = 0;
    for (int i = 0; i < fi->nhs; i++) {
      struct fib_nh_common *n = &fi->nh[i];
      // Paths that were already dead count as well. With two paths, one dead earlier and the other
      // going down now, dead reaches 2 and the record is marked.
      if (n->flags & RTNH_F_DEAD) {
        dead++;
      } else if (n->dev == dev && n->scope != spare_scope) {
        n->flags |= mark;
        // Listeners are told only if the nexthop really goes out of use. A lost link alone does
        // not do that unless link-down routes are ignored.
        if ((n->flags & RTNH_F_DEAD) || ((n->flags & RTNH_F_LINKDOWN) && fib_nh_ignores_linkdown(n)))
          notify_nexthop(dev_net(dev), FIB_EVENT_NH_DEL, n);
        dead++;
      }
      if (event == NETDEV_UNREGISTER && n->dev == dev) {
        // A device that is going away takes the whole record with it, even if other paths still
        // work, because the record holds a reference on the device.
        dead = fi->nhs;
        break;
      }
    }
    if (dead == fi->nhs) {
      fi->flags |= mark;
      ret++;
    }
    // Done for a partly dead record too: the surviving paths take over the hash range of the lost
    // one.
    fib_info_rebalance(fi);
  }
  return ret;
}

// The learned path MTUs of the device's nexthops follow its new MTU.
void fib_sync_device_mtu(struct net_device *dev, u32 orig_mtu) {
  struct fib_nh_common *nh;
  // Here no owner is skipped, since the learned MTUs belong to the single nexthop and a record can
  // have several on one device.
  hlist_for_each_entry(nh, device_bucket(dev), dev_link) {
    if (nh->dev == dev) fib_nexthop_update_exception_mtu(nh, orig_mtu, dev->mtu);
  }
}

// The counterpart of fib_sync_device_down: clears the given bits from the device's nexthops and
// returns how many records have a live path.
int fib_sync_device_up(struct net_device *dev, unsigned int nh_flags) {
  if (!(dev->flags & IFF_UP)) return 0;
  // A device that is up with its link: its dead nexthops come back with the link as well.
  if ((nh_flags & RTNH_F_DEAD) && (dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP))) nh_flags |= RTNH_F_LINKDOWN;
  int ret = 0;
  struct fib_info *prev = nullptr;
  struct fib_nh_common *nh;
  hlist_for_each_entry(nh, device_bucket(dev), dev_link) {
    struct fib_info *fi = nh->owner;
    if (nh->dev != dev || fi == prev) continue;
    prev = fi;
    int alive = 0;
    for (int i = 0; i < fi->nhs; i++) {
      struct fib_nh_common *n = &fi->nh[i];
      // A path with none of these bits set was not affected and counts as alive, whatever its
      // device.
      if (!(n->flags & nh_flags)) {
        alive++;
        continue;
      }
      // Paths on other devices keep their marks; their own device's event will clear them.
      if (!n->dev || !(n->dev->flags & IFF_UP) || n->dev != dev || !__in_dev_get_rtnl(dev)) continue;
      alive++;
      n->flags &= ~nh_flags;
      // Clearing one bit need not make the path usable. With the link back but the dead bit still
      // set, no announcement is made.
      if (!(n->flags & RTNH_F_DEAD) && !((n->flags & RTNH_F_LINKDOWN) && fib_nh_ignores_linkdown(n)))
        notify_nexthop(dev_net(dev), FIB_EVENT_NH_ADD, n);
    }
    if (alive) {
      fi->flags &= ~nh_flags;
      ret++;
    }
    fib_info_rebalance(fi);
  }
  return ret;
}

// Marks the records that prefer an address as dead and returns their number. The routes that use
// them stay in their tables.
int fib_info_kill_by_source(struct net_device *dev, __be32 addr) {
  // Records without a preferred source are not in this hash, so address 0 has nothing to find.
  if (!addr || !fib_info_hash_size) return 0;
  struct net_namespace *net = dev_net(dev);
  int master = l3mdev_master_ifindex_rcu(dev);
  // The same address can exist separately in a routing domain, so only records of the table that
  // belongs to the device's master, or main without one, are meant.
  u32 tb_id = master ? l3mdev_table_of(net, master) : RT_TABLE_MAIN;
  int ret = 0;
  struct fib_info *fi;
  hlist_for_each_entry(fi, &fib_info_by_source[source_bucket(addr, fib_info_hash_size)], prefsrc_link) {
    if (fi->prefsrc == addr && fi->net == net && fi->table_id == tb_id) {
      fi->flags |= RTNH_F_DEAD;
      ret++;
    }
  }
  return ret;
}

// Returns 0 if a live nexthop on the device uses this IPv4 gateway, and -1 otherwise.
int fib_check_default_gateway(__be32 gw, const struct net_device *dev) {
  struct fib_nh_common *nh;
  hlist_for_each_entry(nh, device_bucket(dev), dev_link) {
    if (nh->dev == dev && nh->gw_family == 2 && nh->gw4 == gw && !(nh->flags & RTNH_F_DEAD)) return 0;
  }
  return -1;
}

bool fib_info_nh_uses_dev(const struct fib_info *fi, const struct net_device *dev) {
  for (int i = 0; i < fib_info_num_path(fi); i++) {
    const struct net_device *d = fib_info_nhc(fi, i)->dev;
    // A path through a device enslaved to dev counts as using dev, so asking about a layer-3
    // master also finds its members.
    if (d && (d == dev || l3mdev_master_ifindex_rcu(d) == dev->ifindex)) return true;
  }
  return false;
}

// ---- the route ioctl --------------------------------------------------------------------------------------------

namespace {

// Byte offsets of the 32-bit route entry.
enum : unsigned int {
  // The three addresses take 16 bytes each, with a two-byte family at the start and the IPv4
  // address four bytes in. The destination address is thus at byte 8 and the gateway's at 24.
  RTE_DST = 4, RTE_GATEWAY = 20, RTE_MASK = 36, RTE_FLAGS = 52, RTE_METRIC = 64, RTE_DEV = 68, RTE_MTU = 72,
  RTE_WINDOW = 76, RTE_IRTT = 80
};
static_assert(RTE_IRTT + 4 == INET_RTENTRY_SIZE, "route entry layout");
constexpr u16 RTF_GATEWAY = 0x0002, RTF_HOST = 0x0004, RTF_MTU = 0x0040, RTF_WINDOW = 0x0080, RTF_IRTT = 0x0100,
              RTF_REJECT = 0x0200;

// The entry is a plain byte buffer with no promised alignment, so values are copied out and not
// read through a cast pointer.
template <typename T> T field(const u8 *rt, unsigned int off) {
  T v;
  __builtin_memcpy(&v, rt + off, sizeof(v));
  return v;
}

// Room for the three metrics the route entry can give, as 4-byte attributes.
struct entry_metrics {
  // Three attributes of 8 bytes fill the buffer exactly. The add method has no bounds check and
  // relies on being called at most three times after len was reset.
  alignas(4) u8 buf[3 * 8];
  int len;
  void add(u16 type, u32 v) {
    // The length counts the 4-byte header and the 4-byte value, as the attribute walkers expect.
    // An already aligned size needs no padding between attributes.
    u16 alen = 8;
    __builtin_memcpy(buf + len, &alen, 2);
    __builtin_memcpy(buf + len + 2, &type, 2);
    __builtin_memcpy(buf + len + 4, &v, 4);
    len += 8;
  }
};

// Fills cfg from the raw entry. With metrics given, cfg->mx points into mx, so the caller must
// keep that buffer as long as it uses cfg. The function looks up devices and addresses and needs
// the routing-netlink mutex.
int fib_route_entry_to_config(struct net_namespace *net, unsigned int cmd, const u8 *rt, struct fib_route_config *cfg,
                          struct entry_metrics *mx) {
  __builtin_memset(cfg, 0, sizeof(*cfg));
  cfg->net = net;
  if (field<u16>(rt, RTE_DST) != 2) return -EAFNOSUPPORT;
  __be32 dst = field<__be32>(rt, RTE_DST + 4);
  u16 flags = field<u16>(rt, RTE_FLAGS);
  if (flags & RTF_HOST) {
    cfg->dst_len = 32;
  } else {
    u16 mfam = field<u16>(rt, RTE_MASK);
    __be32 mask = field<__be32>(rt, RTE_MASK + 4);
    // A zeroed mask field is accepted without a family and gives prefix length 0, as for a default
    // route.
    if (mfam != 2 && (mfam != 0 || mask != 0)) return -EAFNOSUPPORT;
    u32 m = __builtin_bswap32(mask);
    u32 inv = ~m;
    if (inv & (inv + 1)) return -EINVAL;  // not contiguous
    // Bits outside the mask would describe a host, not the network, so such a destination is
    // refused.
    if (dst & ~mask) return -EINVAL;
    cfg->dst_len = (u8)__builtin_popcount(m);
  }
  cfg->dst = dst;
  if (cmd == 0x890b) {
    cfg->nlflags = NLM_F_CREATE_FLAG;
    cfg->protocol = 3;  // boot
  }
  s16 metric = field<s16>(rt, RTE_METRIC);
  // The entry's metric is one higher than the priority: 1 gives 0 and 5 gives 4. Zero or a
  // negative metric leaves the priority at 0.
  if (metric > 0) cfg->priority = (u32)(metric - 1);
  // A reject route needs no path, so the device, gateway and metrics of the entry are not even
  // read.
  if (flags & RTF_REJECT) {
    cfg->scope = RT_SCOPE_HOST;
    cfg->type = RTN_UNREACHABLE;
    return 0;
  }
  // A placeholder until the gateway has been looked at. A deletion keeps it, while an addition
  // turns it into universe or link scope below.
  cfg->scope = RT_SCOPE_NOWHERE;
  cfg->type = RTN_UNICAST;
  u32 devp = field<u32>(rt, RTE_DEV);
  if (devp) {
    char name[16];
    long n = strncpy_from_user(name, (const char __user *)(unsigned long)devp, 15);
    if (n < 0) return -EFAULT;
    // A name that fills all 15 bytes may come back without a terminator, so one is written in
    // either case.
    name[n < 15 ? n : 15] = 0;
    char full[16];
    // The full name is kept because the colon is cut out of the other copy. From "eth0:1" the
    // device is found as eth0, and the address labelled "eth0:1" on it becomes the preferred
    // source.
    __builtin_memcpy(full, name, sizeof(full));
    char *colon = __builtin_strchr(name, ':');
    if (colon) *colon = 0;
    struct net_device *dev = __dev_get_by_name(net, name);
    if (!dev) return -ENODEV;
    cfg->oif = dev->ifindex;
    int master = l3mdev_master_ifindex_rcu(dev);
    // The table is set before the gateway is examined, because the gateway's address type is
    // judged in that table.
    cfg->table = master ? l3mdev_table_of(net, master) : 0;
    if (colon) {
      struct in_device *in_dev = __in_dev_get_rtnl(dev);
      if (!in_dev) return -ENODEV;
      struct in_address *ifa = in_dev->ifa_list;
      while (ifa && __builtin_strcmp(ifa->ifa_label, full)) ifa = ifa->ifa_next;
      if (!ifa) return -ENODEV;
      cfg->prefsrc = ifa->ifa_local;
    }
  }
  if (field<u16>(rt, RTE_GATEWAY) == 2) {
    __be32 gw = field<__be32>(rt, RTE_GATEWAY + 4);
    if (gw) {
      cfg->gw_family = 2;
      cfg->gw4 = gw;
      if ((flags & RTF_GATEWAY) &&
          inet_addr_type_table(net, gw, cfg->table ? cfg->table : RT_TABLE_MAIN) == RTN_UNICAST)
        cfg->scope = RT_SCOPE_UNIVERSE;
    }
  }
  // A deletion stops here: it needs neither a final scope nor metrics, and may lack the gateway
  // its flags announce.
  if (cmd == 0x890c) return 0;
  if ((flags & RTF_GATEWAY) && !cfg->gw_family) return -EINVAL;
  if (cfg->scope == RT_SCOPE_NOWHERE) cfg->scope = RT_SCOPE_LINK;
  mx->len = 0;
  if (flags & RTF_MTU) mx->add(8, field<u32>(rt, RTE_MTU) - 40);  // advertised MSS
  if (flags & RTF_WINDOW) mx->add(3, field<u32>(rt, RTE_WINDOW));
  if (flags & RTF_IRTT) mx->add(4, (u32)field<u16>(rt, RTE_IRTT) << 3);
  if (mx->len) {
    // Set only when a metric was added. A null mx is what lets the record use the shared default
    // metrics.
    cfg->mx = mx->buf;
    cfg->mx_len = mx->len;
  }
  return 0;
}

} // namespace

int fib_route_ioctl(struct net_namespace *net, unsigned int cmd, const u8 *rt) {
  if (cmd != 0x890b && cmd != 0x890c) return -EINVAL;
  // The privilege is asked for in the user namespace that owns the network namespace, before the
  // entry is looked at or the mutex taken.
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  struct fib_route_config cfg;
  struct entry_metrics mx;
  // Held from the conversion to the end, so the device and addresses found while converting are
  // still there when the record is built.
  rtnl_lock();
  int err = fib_route_entry_to_config(net, cmd, rt, &cfg, &mx);
  if (!err) {
    struct fib_table *tb =
        cmd == 0x890c ? fib_table_find(net, cfg.table) : fib_new_table(net, cfg.table);
    // A deletion only searches for the table, whereas an addition creates it when needed. A
    // missing table therefore means that no such route exists.
    if (cmd == 0x890c) {
      err = tb ? fib_route_remove_and_notify(tb, &cfg, nullptr, 0) : -ESRCH;
    } else if (!tb) {
      err = -ENOBUFS;
    } else {
      struct fib_info *fi = fib_info_build(&cfg, nullptr);
      if (IS_ERR(fi)) {
        err = (int)PTR_ERR(fi);
      } else {
        struct fib_route_request req = {cfg.dst, cfg.dst_len, cfg.tos, cfg.type, cfg.nlflags, fi};
        err = fib_route_add_and_notify(tb, &req, nullptr, 0);
      }
    }
  }
  rtnl_unlock();
  return err;
}

int ip_rt_ioctl(struct net_namespace *net, unsigned int cmd, const u8 *rt) { return fib_route_ioctl(net, cmd, rt); }

// ---- route requests over routing netlink --------------------------------------------------------------------

namespace {

// The fixed header of a route message; the attributes follow it. Its layout is the wire's, hence
// the size check below.
struct route_header {
  u8 family, dst_len, src_len, tos, table, protocol, scope, type;
  u32 flags;
};
static_assert(sizeof(route_header) == 12, "wire format");

enum : int {
  RTA_DST = 1, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PRIORITY = 6, RTA_PREFSRC = 7, RTA_METRICS = 8, RTA_MULTIPATH = 9,
  RTA_FLOW = 11, RTA_TABLE = 15, RTA_VIA = 18, RTA_ENCAP_TYPE = 21, RTA_ENCAP = 22, RTA_NH_ID = 30, RTA_MAX_KNOWN = 30
};

struct route_policy_table {
  struct nla_policy p[RTA_MAX_KNOWN + 1];
  // Filled at compile time so that the table is constant data. Entries not set here stay zero.
  constexpr route_policy_table() : p{} {
    p[0].strict_start_type = RTA_NH_ID;  // attributes from the nexthop id on are checked strictly
    constexpr int words[] = {1, 2, 3, 4, 5, 6, 7, 11, 15, 16, 25, 30};
    // Because these types must carry a full 32-bit word, attr_u32 can read four bytes from them
    // without a check of its own.
    for (int i : words) p[i].type = NLA_U32;
    p[RTA_METRICS].type = NLA_NESTED;
    // Eight bytes is one entry header, the least that a multipath list can consist of.
    p[RTA_MULTIPATH].len = 8;
    p[RTA_ENCAP_TYPE].type = NLA_U16;
    p[RTA_ENCAP].type = NLA_NESTED;
    p[27].type = NLA_U8;
    p[28].type = NLA_U16;
    p[29].type = NLA_U16;
  }
};
constexpr route_policy_table route_policy;
static_assert(RTA_MAX_KNOWN == FIB_ROUTE_ATTR_MAX, "one policy for requests and dumps");

u32 attr_u32(const struct nlattr *a) {
  u32 v;
  __builtin_memcpy(&v, nla_data(a), 4);
  return v;
}

// Translates a message into a configuration shared by adding and deleting. The metrics, multipath
// and encapsulation fields point into the message and are not copied, so cfg must not outlive it.
int fib_route_request_to_config(struct skbuff *skb, struct nlmsg_header *nlh, struct fib_route_config *cfg,
                            bool *nh_id, struct netlink_extended_ack *extack) {
  __builtin_memset(cfg, 0, sizeof(*cfg));
  *nh_id = false;
  // The fixed header has to be present before the attributes after it can be located or its fields
  // read.
  if (nlh->len < NLMSG_HDRLEN + sizeof(route_header)) return -EINVAL;
  struct nlattr *tb[RTA_MAX_KNOWN + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(route_header), tb, RTA_MAX_KNOWN, route_policy.p, extack);
  if (err) return err;
  const auto *rtm = (const route_header *)nlmsg_data(nlh);
  cfg->net = sock_net(skb->sk);
  cfg->dst_len = rtm->dst_len;
  cfg->tos = rtm->tos;
  // The header has one byte for the table, so larger ids come in the table attribute, which
  // overrides this value further down.
  cfg->table = rtm->table;
  cfg->protocol = rtm->protocol;
  cfg->scope = rtm->scope;
  cfg->type = rtm->type;
  cfg->flags = rtm->flags;
  cfg->nlflags = nlh->flags;
  if (cfg->type > RTN_MAX_TYPE) {
    nl_set_err_msg(extack, "Invalid route type");
    return -EINVAL;
  }
  if (tb[RTA_DST]) cfg->dst = attr_u32(tb[RTA_DST]);
  if (tb[RTA_OIF]) cfg->oif = (int)attr_u32(tb[RTA_OIF]);
  if (tb[RTA_GATEWAY]) {
    cfg->gw4 = attr_u32(tb[RTA_GATEWAY]);
    // As in a multipath entry, a zero gateway means that none was given.
    if (cfg->gw4) cfg->gw_family = 2;
  }
  if (tb[RTA_VIA]) {
    const char *msg = nullptr;
    err = fib_parse_via(tb[RTA_VIA], &cfg->gw_family, &cfg->gw4, &cfg->gw6, &msg);
    if (err) {
      nl_set_err_msg(extack, msg);
      return err;
    }
  }
  if (tb[RTA_PRIORITY]) cfg->priority = attr_u32(tb[RTA_PRIORITY]);
  if (tb[RTA_PREFSRC]) cfg->prefsrc = attr_u32(tb[RTA_PREFSRC]);
  if (tb[RTA_METRICS]) {
    cfg->mx = nla_data(tb[RTA_METRICS]);
    cfg->mx_len = nla_len(tb[RTA_METRICS]);
  }
  if (tb[RTA_MULTIPATH]) {
    // The encapsulation types inside the list are checked before the list is accepted, so an
    // unsupported one is refused before a record is started.
    err = lwtunnel_valid_encap_type_attr(nla_data(tb[RTA_MULTIPATH]), nla_len(tb[RTA_MULTIPATH]), extack);
    if (err < 0) return err;
    cfg->mp = nla_data(tb[RTA_MULTIPATH]);
    cfg->mp_len = nla_len(tb[RTA_MULTIPATH]);
  }
  if (tb[RTA_FLOW]) cfg->flow = attr_u32(tb[RTA_FLOW]);
  if (tb[RTA_TABLE]) cfg->table = attr_u32(tb[RTA_TABLE]);
  if (tb[RTA_ENCAP]) cfg->encap = tb[RTA_ENCAP];
  if (tb[RTA_ENCAP_TYPE]) {
    cfg->encap_type = nla_get_u16(tb[RTA_ENCAP_TYPE]);
    err = lwtunnel_valid_encap_type(cfg->encap_type, extack);
    if (err < 0) return err;
  }
  // Nexthop id 0 names no object.
  if (tb[RTA_NH_ID]) cfg->nh_id = attr_u32(tb[RTA_NH_ID]);
  if (cfg->nh_id) {
    *nh_id = true;
    // The object already defines the path, so a path in the request as well would leave open which
    // of the two applies.
    if (cfg->oif || cfg->gw_family || cfg->encap || cfg->mp) {
      nl_set_err_msg(extack, "Nexthop specification and nexthop id are mutually exclusive");
      return -EINVAL;
    }
  }
  if (tb[RTA_GATEWAY] && tb[RTA_VIA]) {
    nl_set_err_msg(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
    return -EINVAL;
  }
  return 0;
}

} // namespace

const struct nla_policy *fib_route_policy(void) { return route_policy.p; }

// Converts the request, makes sure of the table, builds or finds the shared record and then adds
// the route. The error text of the step that failed goes back to the requester.
int fib_route_add_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct fib_route_config cfg;
  bool nh_id;
  int err = fib_route_request_to_config(skb, nlh, &cfg, &nh_id, extack);
  if (err) return err;
  struct fib_table *tb = fib_new_table(cfg.net, cfg.table);
  if (!tb) return -ENOBUFS;
  const char *msg = nullptr;
  const struct nlattr *bad = nullptr;
  struct fib_info *fi = fib_info_build(&cfg, &msg, &bad);
  if (IS_ERR(fi)) {
    // Text and bad attribute are reported separately, as the build sets the latter for a metric of
    // the wrong length and leaves it null in its other refusals.
    if (msg) nl_set_err_msg(extack, msg);
    if (bad) nl_set_bad_attr(extack, bad);
    return (int)PTR_ERR(fi);
  }
  struct fib_route_request req = {cfg.dst, cfg.dst_len, cfg.tos, cfg.type, cfg.nlflags, fi};
  err = fib_route_add_and_notify(tb, &req, nlh, netlink_cb_of(skb)->port, &msg);
  if (err && msg) nl_set_err_msg(extack, msg);
  // A local route of the user's own: sources can no longer be judged by the address list alone.
  if (!err && cfg.type == RTN_LOCAL) fib_note_custom_local_route(cfg.net);
  return err;
}

int fib_route_delete_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct fib_route_config cfg;
  bool nh_id;
  int err = fib_route_request_to_config(skb, nlh, &cfg, &nh_id, extack);
  if (err) return err;
  // Checked up front to give a clear message. Otherwise an unknown id would merely match no route.
  if (nh_id && !nexthop_find_by_id(cfg.net, cfg.nh_id)) {
    nl_set_err_msg(extack, "Nexthop id does not exist");
    return -EINVAL;
  }
  // Deleting must not create a table, so this searches only, and a missing table gets its own
  // message.
  struct fib_table *tb = fib_table_find(cfg.net, cfg.table);
  if (!tb) {
    nl_set_err_msg(extack, "FIB table does not exist");
    return -ESRCH;
  }
  const char *msg = nullptr;
  // The configuration itself is handed over and no record is built, since a deletion may leave out
  // parts of the route and match whatever it does name.
  err = fib_route_remove_and_notify(tb, &cfg, nlh, netlink_cb_of(skb)->port, &msg);
  if (err && msg) nl_set_err_msg(extack, msg);
  return err;
}

namespace {

// Registers the two handlers for IPv4 routing messages: type 24 adds a route and type 25 deletes
// one.
int __init fib_route_requests_init(void) {
  rtnl_register_handler(2, 24, fib_route_add_request, nullptr, 0);
  rtnl_register_handler(2, 25, fib_route_delete_request, nullptr, 0);
  return 0;
}

} // namespace

fs_initcall(fib_route_requests_init);
