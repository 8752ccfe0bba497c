// The multicast database over routing netlink (family 7): the dump with its
// resumption, the add and delete of static entries with their checks, and
// the notices of entry and router-port changes to group 26.
#include "br_private.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/jiffies.h"
#include "nolvo/string.h"

namespace {

constexpr int RTM_GETMDB = 86;
constexpr unsigned int MDB_NOTIFY_GROUP = 26;

// The fixed header of the database's messages.
struct mdb_msg_header {
  u8 family;
  u8 pad1;
  u16 pad2;
  u32 ifindex;
};
static_assert(sizeof(mdb_msg_header) == 8, "netlink ABI record");

// One entry as requests carry it and replies write it.
struct mdb_entry_record {
  u32 ifindex;
  u8 state;
  u8 flags;
  u16 vid;
  u8 addr[16];
  __be16 proto;
  u16 pad;
};
static_assert(sizeof(mdb_entry_record) == 28, "netlink ABI record");

constexpr u8 MDB_TEMPORARY = 0, MDB_PERMANENT = 1;
constexpr u8 MDB_ENTRY_OFFLOADED = 0x01, MDB_ENTRY_FAST_LEFT = 0x02, MDB_ENTRY_STAR_EXCLUDED = 0x04,
             MDB_ENTRY_BLOCKED = 0x08;

enum : int { MDBA_GROUP_LIST = 1, MDBA_ROUTER_LIST = 2 };
enum : int { MDBA_GROUP_ENTRY = 1 };
enum : int { MDBA_GROUP_INFO = 1 };
enum : int {
  MDBA_INFO_TIMER = 1,
  MDBA_INFO_SOURCE_LIST = 2,
  MDBA_INFO_FILTER_MODE = 3,
  MDBA_INFO_SOURCE = 4,
  MDBA_INFO_ORIGIN = 5,
};
enum : int { MDBA_SOURCE_ENTRY = 1 };
enum : int { MDBA_SOURCE_ADDRESS = 1, MDBA_SOURCE_TIMER = 2 };
enum : int { MDBA_ROUTER_ENTRY = 1 };
enum : int { MDBA_ROUTER_TIMER = 1, MDBA_ROUTER_MODE = 2 };
enum : int { MDBA_SET_ENTRY = 1, MDBA_SET_ENTRY_OPTIONS = 2, MDBA_SET_MAX = 2 };
enum : int { MDBA_SET_SOURCE = 1, MDBA_SET_OPT_MAX = 1 };

struct set_options_policy_table {
  struct nla_policy p[MDBA_SET_OPT_MAX + 1];
  constexpr set_options_policy_table() : p{} {
    p[MDBA_SET_SOURCE].type = NLA_BINARY;
    p[MDBA_SET_SOURCE].validation = NLA_VALIDATE_RANGE;
    p[MDBA_SET_SOURCE].min = 4;
    p[MDBA_SET_SOURCE].max = 16;
  }
};
constexpr set_options_policy_table set_options_policy;

constexpr __be16 be16(u16 v) { return (__be16)__builtin_bswap16(v); }

u32 ticks_left(const struct wheel_timer *t) { return (u32)br_timer_remaining(t); }

int addr_len(const struct mcast_key *key) { return key->proto == be16(MC_PROTO_IPV4) ? 4 : 16; }

bool runs_source_version(const struct br_bridge *br, const struct mcast_key *key) {
  if (key->proto == be16(MC_PROTO_IPV4)) return br->mcast.igmp_version == 3;
  return br->mcast.mld_version == 2;
}

u8 entry_flags(u8 pg_flags) {
  u8 f = 0;
  if (pg_flags & PG_OFFLOADED) f |= MDB_ENTRY_OFFLOADED;
  if (pg_flags & PG_FAST_LEFT) f |= MDB_ENTRY_FAST_LEFT;
  if (pg_flags & PG_STAR_EXCLUDED) f |= MDB_ENTRY_STAR_EXCLUDED;
  if (pg_flags & PG_BLOCKED) f |= MDB_ENTRY_BLOCKED;
  return f;
}

int put_sources(struct skbuff *skb, const struct mdb_port_group *pg) {
  struct nlattr *list = nla_nest_start(skb, MDBA_INFO_SOURCE_LIST);
  if (!list) return -EMSGSIZE;
  const struct mdb_source *s;
  list_for_each_entry(s, &pg->src_list, link) {
    struct nlattr *e = nla_nest_start(skb, MDBA_SOURCE_ENTRY);
    if (!e || nla_put(skb, MDBA_SOURCE_ADDRESS, addr_len(&s->addr), s->addr.src) ||
        nla_put_u32(skb, MDBA_SOURCE_TIMER, ticks_left(&s->timer)))
      return -EMSGSIZE;
    nla_nest_end(skb, e);
  }
  nla_nest_end(skb, list);
  return 0;
}

// One group info: a member's (pg) or, without one, the host entry's.
int put_info(struct skbuff *skb, struct br_bridge *br, const struct mcast_key *key, const struct mdb_group *g,
             const struct mdb_port_group *pg) {
  struct nlattr *info = nla_nest_start_noflag(skb, MDBA_GROUP_INFO);
  if (!info) return -EMSGSIZE;
  struct mdb_entry_record e = {};
  e.ifindex = (u32)(pg ? pg->key.port->dev->ifindex : br->dev->ifindex);
  if (pg) {
    e.state = (pg->flags & PG_PERMANENT) ? MDB_PERMANENT : MDB_TEMPORARY;
    e.flags = entry_flags(pg->flags);
  }
  e.vid = key->vid;
  memcpy(e.addr, key->group, sizeof(e.addr));
  e.proto = key->proto;
  u32 timer = pg ? ticks_left(&pg->timer) : (g ? ticks_left(&g->timer) : 0);
  bool sg = mcast_key_is_sg(key);
  if (nla_put_nohdr(skb, sizeof(e), &e) || nla_put_u32(skb, MDBA_INFO_TIMER, timer) ||
      (sg && nla_put(skb, MDBA_INFO_SOURCE, addr_len(key), key->src)) ||
      (pg && nla_put_u8(skb, MDBA_INFO_ORIGIN, pg->origin)))
    goto fail;
  if (pg && runs_source_version(br, key)) {
    if (!list_empty(&pg->src_list) && put_sources(skb, pg)) goto fail;
    if (nla_put_u8(skb, MDBA_INFO_FILTER_MODE, pg->filter_mode)) goto fail;
  }
  nla_nest_end(skb, info);
  return 0;
fail:
  nla_nest_cancel(skb, info);
  return -EMSGSIZE;
}

size_t info_size(const struct mdb_port_group *pg) {
  size_t n = nla_total_size(0) + sizeof(struct mdb_entry_record) + nla_total_size(4) + nla_total_size(16) +
             nla_total_size(1) + nla_total_size(1) + nla_total_size(0);
  if (pg) n += pg->src_count * (nla_total_size(0) + nla_total_size(16) + nla_total_size(4));
  return n;
}

void put_header(struct nlmsg_header *nlh, u8 family, const struct net_device *dev) {
  struct mdb_msg_header *h = (struct mdb_msg_header *)nlmsg_data(nlh);
  memset(h, 0, sizeof(*h));
  h->family = family;
  h->ifindex = (u32)dev->ifindex;
}

// ---- dump ------------------------------------------------------------------------------------------------

// cb->args: [0] bridge index, [1] group index, [2] member index.
int dump_groups(struct skbuff *skb, struct netlink_dump_cb *cb, struct br_bridge *br) {
  struct nlattr *list = nla_nest_start_noflag(skb, MDBA_GROUP_LIST);
  if (!list) return -EMSGSIZE;
  long gidx = 0, s_gidx = cb->args[1];
  int err = 0;
  struct mdb_group *g;
  list_for_each_entry(g, &br->mcast.group_list, list) {
    if (gidx < s_gidx) {
      gidx++;
      continue;
    }
    struct nlattr *entry = nla_nest_start_noflag(skb, MDBA_GROUP_ENTRY);
    if (!entry) {
      err = -EMSGSIZE;
      break;
    }
    long pidx = 0, s_pidx = cb->args[2];
    if (!s_pidx && g->host_joined) {
      err = put_info(skb, br, &g->key, g, nullptr);
      if (err) goto end_entry;
    }
    for (struct mdb_port_group *pg = rcu_dereference(g->ports); pg; pg = rcu_dereference(pg->next)) {
      if (!pg->key.port) continue;
      if (pidx < s_pidx) {
        pidx++;
        continue;
      }
      err = put_info(skb, br, &g->key, g, pg);
      if (err) goto end_entry;
      pidx++;
    }
    cb->args[2] = 0;
  end_entry:
    if (err) cb->args[2] = pidx;
    nla_nest_end(skb, entry);
    if (err) break;
    gidx++;
  }
  cb->args[1] = gidx;
  nla_nest_end(skb, list);
  return err;
}

int dump_routers(struct skbuff *skb, struct br_bridge *br) {
  if (!br->mcast.router_mode || list_empty(&br->mcast.router_list)) return 0;
  struct nlattr *list = nla_nest_start_noflag(skb, MDBA_ROUTER_LIST);
  if (!list) return -EMSGSIZE;
  struct br_port *p;
  list_for_each_entry(p, &br->mcast.router_list, mcast.router_link) {
    struct nlattr *e = nla_nest_start_noflag(skb, MDBA_ROUTER_ENTRY);
    u32 ifindex = (u32)p->dev->ifindex;
    if (!e || nla_put_nohdr(skb, sizeof(ifindex), &ifindex) ||
        nla_put_u32(skb, MDBA_ROUTER_TIMER, ticks_left(&p->mcast.router_timer)) ||
        nla_put_u8(skb, MDBA_ROUTER_MODE, p->mcast.router_mode)) {
      nla_nest_cancel(skb, list);
      return -EMSGSIZE;
    }
    nla_nest_end(skb, e);
  }
  nla_nest_end(skb, list);
  return 0;
}

int dump_check(const struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  if (nlh->len < nlmsg_msg_size(sizeof(struct mdb_msg_header))) {
    nl_set_err_msg(extack, "bridge: Invalid header for mdb dump request");
    return -EINVAL;
  }
  const struct mdb_msg_header *h = (const struct mdb_msg_header *)nlmsg_data(nlh);
  if (h->ifindex) {
    nl_set_err_msg(extack, "bridge: Filtering by device index is not supported for mdb dump request");
    return -EINVAL;
  }
  if (nlmsg_attrlen(nlh, sizeof(*h))) {
    nl_set_err_msg(extack, "Invalid data after header in mdb dump request");
    return -EINVAL;
  }
  return 0;
}

int mdb_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  if (cb->strict_check) {
    int err = dump_check(cb->nlh, cb->extack);
    if (err) return err;
  }
  struct net_namespace *net = sock_net(skb->sk);
  long idx = 0, s_idx = cb->args[0];
  rcu_read_lock();
  struct net_device *dev;
  for_each_netdev_rcu(net, dev) {
    if (!(dev->priv_flags & IFF_EBRIDGE)) continue;
    if (idx < s_idx) {
      idx++;
      continue;
    }
    struct br_bridge *br = br_of(dev);
    struct nlmsg_header *nlh = nlmsg_put_answer(skb, cb, RTM_GETMDB, sizeof(struct mdb_msg_header), NLM_F_MULTI);
    if (!nlh) break;
    put_header(nlh, 0, dev);
    // Removed groups are unlinked with their links reset, which a reader
    // without the lock could follow in circles: the walk holds it.
    int err = 0;
    spin_lock_bh(&br->mcast.lock);
    if (br->options & BROPT_MULTICAST_ENABLED) err = dump_groups(skb, cb, br);
    if (!err) err = dump_routers(skb, br);
    spin_unlock_bh(&br->mcast.lock);
    nlmsg_end(skb, nlh);
    if (err) break;
    cb->args[1] = 0;
    cb->args[2] = 0;
    idx++;
  }
  rcu_read_unlock();
  cb->args[0] = idx;
  return skb->len;
}

// ---- requests --------------------------------------------------------------------------------------------

struct mdb_request {
  struct net_device *br_dev;
  struct mdb_entry_record entry;
  struct mcast_key key;
  bool has_source;
};

bool ip4_multicast(const u8 *a) { return (a[0] & 0xf0) == 0xe0; }
bool ip4_local_multicast(const u8 *a) { return a[0] == 224 && a[1] == 0 && a[2] == 0; }
bool ip6_all_nodes(const u8 *a) {
  static const u8 all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return !memcmp(a, all_nodes, 16);
}

int check_entry(const struct mdb_entry_record *e, struct netlink_extended_ack *extack) {
  if (!e->ifindex) {
    nl_set_err_msg(extack, "bridge: Zero entry ifindex is not allowed");
    return -EINVAL;
  }
  if (e->proto == be16(MC_PROTO_IPV4)) {
    if (!ip4_multicast(e->addr)) {
      nl_set_err_msg(extack, "bridge: IPv4 entry group address is not multicast");
      return -EINVAL;
    }
    if (ip4_local_multicast(e->addr)) {
      nl_set_err_msg(extack, "bridge: IPv4 entry group address is local multicast");
      return -EINVAL;
    }
  } else if (e->proto == be16(MC_PROTO_IPV6)) {
    if (ip6_all_nodes(e->addr)) {
      nl_set_err_msg(extack, "bridge: IPv6 entry group address is link-local all nodes");
      return -EINVAL;
    }
  } else {
    nl_set_err_msg(extack, "bridge: Unknown entry protocol");
    return -EINVAL;
  }
  if (e->state > MDB_PERMANENT) {
    nl_set_err_msg(extack, "bridge: Unknown entry state");
    return -EINVAL;
  }
  if (e->vid >= 4095) {
    nl_set_err_msg(extack, "bridge: Invalid entry VLAN id");
    return -EINVAL;
  }
  return 0;
}

int check_source(const struct mdb_entry_record *e, const struct nlattr *attr, struct netlink_extended_ack *extack) {
  const u8 *s = (const u8 *)nla_data(attr);
  if (e->proto == be16(MC_PROTO_IPV4)) {
    if (nla_len(attr) != 4) {
      nl_set_err_msg(extack, "bridge: IPv4 invalid source address length");
      return -EINVAL;
    }
    if (ip4_multicast(s)) {
      nl_set_err_msg(extack, "bridge: IPv4 multicast source address is not allowed");
      return -EINVAL;
    }
    return 0;
  }
  if (e->proto == be16(MC_PROTO_IPV6)) {
    if (nla_len(attr) != 16) {
      nl_set_err_msg(extack, "bridge: IPv6 invalid source address length");
      return -EINVAL;
    }
    if (s[0] == 0xff) {
      nl_set_err_msg(extack, "bridge: IPv6 multicast source address is not allowed");
      return -EINVAL;
    }
    return 0;
  }
  nl_set_err_msg(extack, "bridge: Invalid protocol used with source address");
  return -EINVAL;
}

int mdb_parse_request(struct skbuff *skb, struct nlmsg_header *nlh, struct mdb_request *req,
                      struct netlink_extended_ack *extack) {
  if (nlh->len < nlmsg_msg_size(sizeof(struct mdb_msg_header))) return -EINVAL;
  struct nlattr *tb[MDBA_SET_MAX + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(struct mdb_msg_header), tb, MDBA_SET_MAX, nullptr, extack);
  if (err) return err;
  const struct mdb_msg_header *h = (const struct mdb_msg_header *)nlmsg_data(nlh);
  if (!h->ifindex) {
    nl_set_err_msg(extack, "bridge: Invalid bridge ifindex");
    return -EINVAL;
  }
  struct net_device *dev = __dev_get_by_index(sock_net(skb->sk), (int)h->ifindex);
  if (!dev) {
    nl_set_err_msg(extack, "bridge: Bridge device doesn't exist");
    return -ENODEV;
  }
  if (!(dev->priv_flags & IFF_EBRIDGE)) {
    nl_set_err_msg(extack, "bridge: Device is not a bridge");
    return -EOPNOTSUPP;
  }
  if (!tb[MDBA_SET_ENTRY]) {
    nl_set_err_msg(extack, "bridge: Missing MDBA_SET_ENTRY attribute");
    return -EINVAL;
  }
  if (nla_len(tb[MDBA_SET_ENTRY]) != sizeof(struct mdb_entry_record)) {
    nl_set_err_msg(extack, "bridge: Invalid MDBA_SET_ENTRY attribute length");
    return -EINVAL;
  }
  memcpy(&req->entry, nla_data(tb[MDBA_SET_ENTRY]), sizeof(req->entry));
  err = check_entry(&req->entry, extack);
  if (err) return err;
  memset(&req->key, 0, sizeof(req->key));
  req->has_source = false;
  if (tb[MDBA_SET_ENTRY_OPTIONS]) {
    struct nlattr *opts[MDBA_SET_OPT_MAX + 1];
    err = nla_parse_nested(opts, MDBA_SET_OPT_MAX, tb[MDBA_SET_ENTRY_OPTIONS], set_options_policy.p, extack);
    if (err) return err;
    if (opts[MDBA_SET_SOURCE]) {
      err = check_source(&req->entry, opts[MDBA_SET_SOURCE], extack);
      if (err) return err;
      memcpy(req->key.src, nla_data(opts[MDBA_SET_SOURCE]), (size_t)nla_len(opts[MDBA_SET_SOURCE]));
      req->has_source = true;
    }
  }
  req->br_dev = dev;
  memcpy(req->key.group, req->entry.addr, sizeof(req->key.group));
  if (req->entry.proto == be16(MC_PROTO_IPV4)) memset(req->key.group + 4, 0, 12);
  req->key.proto = req->entry.proto;
  req->key.vid = req->entry.vid;
  return 0;
}

// The port whose device the entry names, or an error; no text for deletes.
struct br_port *entry_port(struct mdb_request *req, struct br_bridge *br, struct netlink_extended_ack *extack) {
  struct net_device *pdev = __dev_get_by_index(dev_net(br->dev), (int)req->entry.ifindex);
  if (!pdev) {
    nl_set_err_msg(extack, "bridge: Port net device doesn't exist");
    return (struct br_port *)ERR_PTR(-ENODEV);
  }
  struct br_port *p = br_port_of(pdev);
  if (!p) {
    nl_set_err_msg(extack, "bridge: Net device is not a bridge port");
    return (struct br_port *)ERR_PTR(-EINVAL);
  }
  if (p->br != br) {
    nl_set_err_msg(extack, "bridge: Port belongs to a different bridge device");
    return (struct br_port *)ERR_PTR(-EINVAL);
  }
  if (p->state == BR_STATE_DISABLED) {
    nl_set_err_msg(extack, "bridge: Port is in disabled state");
    return (struct br_port *)ERR_PTR(-EINVAL);
  }
  return p;
}

int add_host_entry(struct br_bridge *br, struct mdb_request *req, const struct mcast_key *key,
                   struct netlink_extended_ack *extack) {
  if (req->entry.state) {
    nl_set_err_msg(extack, "bridge: Flags are not allowed for host groups");
    return -EINVAL;
  }
  if (req->has_source) {
    nl_set_err_msg(extack, "bridge: Groups with sources cannot be manually host joined");
    return -EINVAL;
  }
  struct mdb_group *g = mdb_group_find(br, key);
  if (!g) {
    g = mdb_group_create(br, key);
    if (IS_ERR(g)) return (int)PTR_ERR(g);
  }
  if (g->host_joined) {
    nl_set_err_msg(extack, "bridge: Group is already joined by host");
    return -EEXIST;
  }
  mdb_host_join(g, false);
  mdb_notify(br, nullptr, key, nullptr, RTM_NEWMDB);
  return 0;
}

int add_port_entry(struct br_bridge *br, struct br_port *p, struct mdb_request *req, const struct mcast_key *key,
                   struct netlink_extended_ack *extack) {
  struct mdb_group *g = mdb_group_find(br, key);
  if (!g) {
    g = mdb_group_create(br, key);
    if (IS_ERR(g)) return (int)PTR_ERR(g);
  }
  struct mdb_port_group **pp, *pg;
  for (pp = &g->ports; (pg = *pp) != nullptr; pp = &pg->next) {
    if (pg->key.port == p) {
      nl_set_err_msg(extack, "bridge: Group is already joined by port");
      return -EEXIST;
    }
    if (mcast_port_lower(pg->key.port, p)) break;
  }
  bool sg = mcast_key_is_sg(key);
  pg = mdb_port_group_create(p, key, *pp, nullptr, sg ? MCAST_INCLUDE : MCAST_EXCLUDE, MDB_ORIGIN_STATIC);
  if (!pg) {
    nl_set_err_msg(extack, "bridge: Couldn't allocate new port group");
    return -ENOMEM;
  }
  pg->flags = req->entry.state ? PG_PERMANENT : 0;
  rcu_assign_pointer(*pp, pg);
  if (!(pg->flags & PG_PERMANENT)) mod_timer(&pg->timer, jiffies + mcast_gmi(br));
  mdb_notify(br, p, key, pg, RTM_NEWMDB);
  // With source-aware versions a static (*,G) exclude member carries its
  // mode over to the group's (S,G) entries, and a new (S,G) member is
  // joined by the (*,G) group's exclude members.
  if (runs_source_version(br, key)) {
    if (!sg) {
      mdb_star_mode_apply(pg, MCAST_EXCLUDE);
    } else {
      struct mcast_key star_key = *key;
      memset(star_key.src, 0, sizeof(star_key.src));
      struct mdb_group *star = mdb_group_find(br, &star_key);
      if (star) mdb_sg_add_star_excluded(star, pg);
    }
  }
  return 0;
}

int add_one(struct br_bridge *br, struct br_port *p, struct mdb_request *req, u16 vid,
            struct netlink_extended_ack *extack) {
  struct mcast_key key = req->key;
  key.vid = vid;
  spin_lock_bh(&br->mcast.lock);
  int err = p ? add_port_entry(br, p, req, &key, extack) : add_host_entry(br, req, &key, extack);
  spin_unlock_bh(&br->mcast.lock);
  return err;
}

int mdb_add_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct mdb_request req;
  int err = mdb_parse_request(skb, nlh, &req, extack);
  if (err) return err;
  struct br_bridge *br = br_of(req.br_dev);
  if (!netif_running(br->dev)) {
    nl_set_err_msg(extack, "bridge: Bridge device is not running");
    return -EINVAL;
  }
  if (!(br->options & BROPT_MULTICAST_ENABLED)) {
    nl_set_err_msg(extack, "bridge: Bridge's multicast processing is disabled");
    return -EINVAL;
  }
  struct br_port *p = nullptr;
  struct vlan_member_set *vg = br->vlan_group;
  if (req.entry.ifindex != (u32)br->dev->ifindex) {
    p = entry_port(&req, br, extack);
    if (IS_ERR(p)) return (int)PTR_ERR(p);
    vg = p->vlan_group;
  }
  if ((br->options & BROPT_VLAN_ENABLED) && vg && !req.entry.vid) {
    struct vlan_entry *v;
    list_for_each_entry(v, &vg->entries, list) {
      err = add_one(br, p, &req, v->vid, extack);
      if (err) break;
    }
    return err;
  }
  return add_one(br, p, &req, req.entry.vid, extack);
}

int delete_one(struct br_bridge *br, struct mdb_request *req, u16 vid) {
  if (!netif_running(br->dev) || !(br->options & BROPT_MULTICAST_ENABLED)) return -EINVAL;
  struct mcast_key key = req->key;
  key.vid = vid;
  int err = -EINVAL;
  spin_lock_bh(&br->mcast.lock);
  struct mdb_group *g = mdb_group_find(br, &key);
  if (!g) goto out;
  if (req->entry.ifindex == (u32)br->dev->ifindex && g->host_joined) {
    mdb_host_leave(g, false);
    mdb_notify(br, nullptr, &key, nullptr, RTM_DELMDB);
    if (!g->ports && netif_running(br->dev)) mod_timer(&g->timer, jiffies);
    err = 0;
    goto out;
  }
  for (struct mdb_port_group *pg = g->ports; pg; pg = pg->next) {
    if (!pg->key.port || (u32)pg->key.port->dev->ifindex != req->entry.ifindex) continue;
    if (pg->key.port->state == BR_STATE_DISABLED) goto out;
    mdb_port_group_remove(g, pg);
    err = 0;
    break;
  }
out:
  spin_unlock_bh(&br->mcast.lock);
  return err;
}

int mdb_delete_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct mdb_request req;
  int err = mdb_parse_request(skb, nlh, &req, extack);
  if (err) return err;
  struct br_bridge *br = br_of(req.br_dev);
  struct vlan_member_set *vg = br->vlan_group;
  if (req.entry.ifindex != (u32)br->dev->ifindex) {
    struct net_device *pdev = __dev_get_by_index(dev_net(br->dev), (int)req.entry.ifindex);
    if (!pdev) return -ENODEV;
    struct br_port *p = br_port_of(pdev);
    if (!p || p->br != br || p->state == BR_STATE_DISABLED) return -EINVAL;
    vg = p->vlan_group;
  }
  if ((br->options & BROPT_VLAN_ENABLED) && vg && !req.entry.vid) {
    struct vlan_entry *v;
    list_for_each_entry(v, &vg->entries, list) err = delete_one(br, &req, v->vid);
    return err;
  }
  return delete_one(br, &req, req.entry.vid);
}

} // namespace

// ---- notices ---------------------------------------------------------------------------------------------

void mdb_notify(struct br_bridge *br, struct br_port *p, const struct mcast_key *key, struct mdb_port_group *pg,
                int type) {
  struct net_namespace *net = dev_net(br->dev);
  size_t size = nlmsg_total_size(sizeof(struct mdb_msg_header)) + 2 * nla_total_size(0) + info_size(pg);
  struct skbuff *skb = nlmsg_new(size, GFP_ATOMIC);
  if (!skb) {
    rtnl_set_sk_err(net, MDB_NOTIFY_GROUP, -ENOBUFS);
    return;
  }
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 0, type, sizeof(struct mdb_msg_header), 0);
  struct nlattr *list = nullptr, *entry = nullptr;
  const struct mdb_group *g = nullptr;
  if (!nlh) goto too_big;
  put_header(nlh, PF_BRIDGE, br->dev);
  list = nla_nest_start_noflag(skb, MDBA_GROUP_LIST);
  if (!list) goto too_big;
  entry = nla_nest_start_noflag(skb, MDBA_GROUP_ENTRY);
  if (!entry) goto too_big;
  if (!pg) g = mdb_group_find(br, key);
  if (put_info(skb, br, key, g, p ? pg : nullptr)) goto too_big;
  nla_nest_end(skb, entry);
  nla_nest_end(skb, list);
  nlmsg_end(skb, nlh);
  rtnl_notify(skb, net, 0, MDB_NOTIFY_GROUP, nullptr, GFP_ATOMIC);
  return;
too_big:
  kfree_skb(skb);
  rtnl_set_sk_err(net, MDB_NOTIFY_GROUP, -EMSGSIZE);
}

void mcast_router_notify(struct br_bridge *br, struct br_port *p, int type) {
  struct net_namespace *net = dev_net(br->dev);
  size_t size = nlmsg_total_size(sizeof(struct mdb_msg_header)) + nla_total_size(0) + nla_total_size(4);
  struct skbuff *skb = nlmsg_new(size, GFP_ATOMIC);
  if (!skb) {
    rtnl_set_sk_err(net, MDB_NOTIFY_GROUP, -ENOBUFS);
    return;
  }
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 0, type, sizeof(struct mdb_msg_header), 0);
  struct nlattr *list = nullptr;
  if (!nlh) goto too_big;
  put_header(nlh, PF_BRIDGE, br->dev);
  list = nla_nest_start_noflag(skb, MDBA_ROUTER_LIST);
  if (!list || nla_put_u32(skb, MDBA_ROUTER_ENTRY, p ? (u32)p->dev->ifindex : 0)) goto too_big;
  nla_nest_end(skb, list);
  nlmsg_end(skb, nlh);
  rtnl_notify(skb, net, 0, MDB_NOTIFY_GROUP, nullptr, GFP_ATOMIC);
  return;
too_big:
  kfree_skb(skb);
  rtnl_set_sk_err(net, MDB_NOTIFY_GROUP, -EMSGSIZE);
}

int mdb_netlink_init(void) {
  int err = rtnl_register_module(nullptr, PF_BRIDGE, RTM_GETMDB, nullptr, mdb_dump, 0);
  if (!err) err = rtnl_register_module(nullptr, PF_BRIDGE, RTM_NEWMDB, mdb_add_request, nullptr, 0);
  if (!err) err = rtnl_register_module(nullptr, PF_BRIDGE, RTM_DELMDB, mdb_delete_request, nullptr, 0);
  if (err) mdb_netlink_fini();
  return err;
}

void mdb_netlink_fini(void) {
  rtnl_unregister(PF_BRIDGE, RTM_GETMDB);
  rtnl_unregister(PF_BRIDGE, RTM_NEWMDB);
  rtnl_unregister(PF_BRIDGE, RTM_DELMDB);
}
