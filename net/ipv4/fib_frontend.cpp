// A namespace's forwarding tables: the table hash, the main table and the
// local table that shares its trie, and the /proc/net views of them.
#include "net/nexthop.h"
#include "net/ip_fib.h"
#include "af_inet_internal.h"
#include "devinet_internal.h"
#include "route_internal.h"
#include "fib_kernel_routes.h"
#include "net/net_namespace.h"
#include "net/inetdevice.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "net/skb_ext.h"
#include "net/flow_dissector.h"
#include "nolvo/user_namespace.h"
#include "net/netlink.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/init.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"

namespace {

constexpr unsigned int FIB_TABLE_HASHSZ = FIB_TABLE_BUCKETS;

struct fib_net {
  struct hlist_head table_hash[FIB_TABLE_HASHSZ];
  struct fib_table *main;
  struct fib_table *local;
  int class_id_users;      // nexthops with a class id
  struct sock *lookup_sk;  // the kernel socket of netlink protocol 10
  bool custom_local_routes;  // a request added a LOCAL route
  unsigned int fib_seq;      // advanced by every event sent on the FIB notifier chain
};
unsigned int fib_net_id;

struct fib_net *fib_net_of(struct net_namespace *net) { return (struct fib_net *)net_generic(net, fib_net_id); }

void table_insert(struct fib_net *fn, struct fib_table *tb) {
  hlist_add_head(&tb->hash_link, &fn->table_hash[tb->id & (FIB_TABLE_HASHSZ - 1)]);
}

// Every table of every bucket, in bucket order.
template <typename F> void for_each_table(struct net_namespace *net, F &&f) {
  struct fib_net *fn = fib_net_of(net);
  for (auto &bucket : fn->table_hash) {
    struct fib_table *tb;
    hlist_for_each_entry(tb, &bucket, hash_link) f(tb);
  }
}

int fib_triestat_show(struct seq_file *seq, void *v) {
  seq_printf(seq, "Basic info: size of leaf: %u bytes, size of tnode: %u bytes.\n",
             (unsigned int)sizeof(struct fib_trie_node), (unsigned int)__builtin_offsetof(struct fib_trie_node, kv.child));
  // A bucket of the table hash at a time, letting others run in between.
  struct fib_net *fn = fib_net_of(seq_file_single_net(seq));
  for (auto &bucket : fn->table_hash) {
    rcu_read_lock();
    struct fib_table *tb;
    hlist_for_each_entry(tb, &bucket, hash_link) fib_triestat_show_table(seq, tb);
    rcu_read_unlock();
    _cond_resched();
  }
  return 0;
}

// A lookup request of netlink protocol 10; the kernel fills in the answer fields and sends it back.
struct fib_lookup_request {
  __be32 addr;
  u32 mark;
  u8 tos;
  u8 scope;
  u8 table_in;     // 0: main
  u8 table_out;    // answers from here on
  u8 prefix_len;
  u8 path_index;
  u8 type;
  u8 res_scope;
  s32 err;
};
static_assert(sizeof(struct fib_lookup_request) == 20, "wire format");

void fib_lookup_input(struct skbuff *skb) {
  struct net_namespace *net = sock_net(skb->sk);
  constexpr u32 need = nlmsg_msg_size(sizeof(struct fib_lookup_request));
  if (skb->len < need) return;
  const auto *nlh = (const struct nlmsg_header *)skb->data;
  // Malformed requests get no answer.
  if (skb->len < nlh->len || nlh->len < need) return;
  // The answer is written into a private copy of the request.
  struct skbuff *reply = skb_copy(skb, GFP_KERNEL);
  if (!reply) return;
  auto *frn = (struct fib_lookup_request *)nlmsg_data((const struct nlmsg_header *)reply->data);
  struct fib_table *tb = fib_table_find(net, frn->table_in);
  frn->err = -ENOENT;
  if (tb) {
    // The mark steers nothing without policy rules.
    struct fib_flow_key fl = {frn->addr, frn->tos, frn->scope, 0, 0};
    struct fib_lookup_result res;
    local_bh_disable();
    frn->table_out = (u8)tb->id;
    frn->err = fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF);
    if (!frn->err) {
      frn->prefix_len = res.prefix_len;
      frn->path_index = res.path_index;
      frn->type = res.type;
      frn->res_scope = res.scope;
    }
    local_bh_enable();
  }
  u32 port = netlink_cb_of(skb)->port;
  netlink_cb_of(reply)->port = 0;
  netlink_cb_of(reply)->dst_group = 0;
  netlink_unicast(fib_net_of(net)->lookup_sk, reply, port, 1);
}

// The namespace's three files: "fib_trie", "fib_triestat" and "route": 0 or -ENOMEM.
int fib_trie_proc_init(struct net_namespace *net) {
  if (!proc_create_net("fib_trie", 0444, net->proc_net, &fib_trie_seq_ops, fib_trie_seq_state_size) ||
      !proc_create_net_single("fib_triestat", 0444, net->proc_net, fib_triestat_show, nullptr) ||
      !proc_create_net("route", 0444, net->proc_net, &fib_route_seq_ops, fib_route_seq_state_size)) {
    remove_proc_entry("fib_trie", net->proc_net);
    remove_proc_entry("fib_triestat", net->proc_net);
    return -ENOMEM;
  }
  return 0;
}

void fib_trie_proc_exit(struct net_namespace *net) {
  remove_proc_entry("route", net->proc_net);
  remove_proc_entry("fib_triestat", net->proc_net);
  remove_proc_entry("fib_trie", net->proc_net);
}

// A namespace starts without tables: each is made when a route, an address
// or a rule first needs it (fib_new_table).
int fib_namespace_init(struct net_namespace *net) {
  struct fib_net *fn = fib_net_of(net);
  for (auto &h : fn->table_hash) INIT_HLIST_HEAD(&h);
  fn->class_id_users = 0;
  struct netlink_kernel_config cfg = {};
  cfg.input = fib_lookup_input;
  fn->lookup_sk = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, &cfg);
  if (!fn->lookup_sk) return -EAFNOSUPPORT;
  int err = fib_trie_proc_init(net);
  if (err) {
    netlink_kernel_release(fn->lookup_sk);
    fn->lookup_sk = nullptr;
  }
  return err;
}

void fib_namespace_exit(struct net_namespace *net) {
  struct fib_net *fn = fib_net_of(net);
  fib_trie_proc_exit(net);
  netlink_kernel_release(fn->lookup_sk);
  fn->lookup_sk = nullptr;
  // Removing the routes tells the FIB notifier chain: with the routing-netlink lock held.
  rtnl_lock();
  fn->main = fn->local = nullptr;
  // From the last bucket down, so the local table goes before the main table whose trie it may share.
  for (int b = FIB_TABLE_HASHSZ - 1; b >= 0; b--) {
    while (!hlist_empty(&fn->table_hash[b])) {
      struct fib_table *tb = hlist_entry(fn->table_hash[b].first, struct fib_table, hash_link);
      hlist_del(&tb->hash_link);
      fib_table_flush_all(tb);
      fib_table_release(tb);
    }
  }
  rtnl_unlock();
}

struct pernet_ops_record fib_net_ops = {
    .list = {},
    .init = fib_namespace_init,
    .exit_early = nullptr,
    .exit = fib_namespace_exit,
    .exit_many = nullptr,
    .id = &fib_net_id,
    .size = sizeof(struct fib_net),
};

// A device that goes away takes its routes along: every record with a path
// through it dies and is purged, which drops their references on it.
int fib_unregister_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  if (event != NETDEV_UNREGISTER) return NOTIFY_DONE;
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (fib_sync_device_down(dev, event, true)) fib_tables_purge_dead(dev_net(dev));
  else ip_route_cache_flush(dev_net(dev));
  arp_ifdown(dev);
  return NOTIFY_DONE;
}
struct notifier_block fib_netdev_notifier = {fib_unregister_event, nullptr, 0};

int __init fib_frontend_init(void) {
  int err = register_pernet_subsys(&fib_net_ops);
  if (err) return err;
  register_netdevice_notifier(&fib_netdev_notifier);
  return 0;
}

} // namespace

struct fib_table *fib_table_find(struct net_namespace *net, u32 id) {
  if (!id) id = RT_TABLE_MAIN;
  struct fib_table *tb;
  hlist_for_each_entry(tb, &fib_net_of(net)->table_hash[id & (FIB_TABLE_HASHSZ - 1)], hash_link) {
    if (tb->id == id) return tb;
  }
  return nullptr;
}

struct fib_table *fib_new_table(struct net_namespace *net, u32 id) {
  if (!id) id = RT_TABLE_MAIN;
  struct fib_table *tb = fib_table_find(net, id);
  if (tb) return tb;
  struct fib_net *fn = fib_net_of(net);
  // A new local table shares the main table's trie until policy rules split them;
  // once the namespace has rules of its own, it gets a trie of its own.
  struct fib_table *main = nullptr;
  if (id == RT_TABLE_LOCAL && !fib4_has_custom_rules(net)) {
    main = fib_new_table(net, RT_TABLE_MAIN);
    if (!main) return nullptr;
  }
  tb = fib_table_alloc(id, main);
  if (!tb) return nullptr;
  if (id == RT_TABLE_MAIN) fn->main = tb;
  if (id == RT_TABLE_LOCAL) fn->local = tb;
  table_insert(fn, tb);
  return tb;
}

int fib_tables_split(struct net_namespace *net) {
  struct fib_net *fn = fib_net_of(net);
  struct fib_table *old = fn->local;
  if (!old) return 0;
  struct fib_table *tb = fib_table_split_local(old);
  if (!tb) return -ENOMEM;
  if (tb == old) return 0;
  // The new table goes in before the copies in the main trie go away: lookups always find one.
  table_insert(fn, tb);
  hlist_del_rcu(&old->hash_link);
  fn->local = tb;
  fib_table_release(old);
  if (fn->main) fib_table_purge_foreign(fn->main);
  ip_route_cache_flush(net);
  return 0;
}

void fib_tables_purge_dead(struct net_namespace *net) {
  int removed = 0;
  for_each_table(net, [&removed](struct fib_table *tb) {
    int n = fib_table_purge(tb, false);
    if (n > 0) removed += n;
  });
  if (removed) ip_route_cache_flush(net);
}

// The address generation stored routes and cached sources are checked against.
int fib_address_generation(struct net_namespace *net) { return atomic_read(&ipv4_route_net_of(net)->dev_addr_genid); }
void fib_address_generation_bump(struct net_namespace *net) { atomic_inc(&ipv4_route_net_of(net)->dev_addr_genid); }
void fib_note_custom_local_route(struct net_namespace *net) { fib_net_of(net)->custom_local_routes = true; }
void fib_class_id_users_add(struct net_namespace *net, int delta) { fib_net_of(net)->class_id_users += delta; }
int fib_class_id_users(struct net_namespace *net) { return fib_net_of(net)->class_id_users; }

fs_initcall(fib_frontend_init);

// ---- address types ------------------------------------------------------------------------------------------------

namespace {

unsigned int addr_type_in(struct net_namespace *net, const struct net_device *dev, __be32 addr, u32 tb_id) {
  u32 host = __builtin_bswap32(addr);
  if (host == 0 || host == 0xffffffffu) return RTN_BROADCAST;
  if ((host >> 28) == 0xe) return RTN_MULTICAST;
  struct fib_table *tb = fib_table_find(net, tb_id);
  if (!tb) return RTN_BROADCAST;
  struct fib_flow_key fl = {addr, 0, 0, 0, 0};
  struct fib_lookup_result res;
  if (fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF)) return RTN_UNICAST;
  // The device variant: a route through another device is no address of this one.
  if (dev && fib_info_nhc(res.info, 0)->dev != dev) return RTN_UNICAST;
  return res.type;
}

} // namespace

unsigned int inet_addr_type_table(struct net_namespace *net, __be32 addr, u32 tb_id) {
  return addr_type_in(net, nullptr, addr, tb_id);
}
unsigned int inet_addr_type(struct net_namespace *net, __be32 addr) {
  return addr_type_in(net, nullptr, addr, RT_TABLE_LOCAL);
}
unsigned int inet_dev_addr_type(struct net_namespace *net, const struct net_device *dev, __be32 addr) {
  int master = l3mdev_master_ifindex_rcu(dev);
  return addr_type_in(net, dev, addr, master ? l3mdev_table_of(net, master) : RT_TABLE_LOCAL);
}
unsigned int inet_addr_type_dev_table(struct net_namespace *net, const struct net_device *dev, __be32 addr) {
  int master = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
  return addr_type_in(net, nullptr, addr, master ? l3mdev_table_of(net, master) : RT_TABLE_LOCAL);
}

// The type of a bind address in the table of the socket's device, else the local table.
unsigned int inet_bind_address_type(struct net_namespace *net, int ifindex, __be32 addr) {
  struct net_device *dev = ifindex ? dev_get_by_index_rcu(net, ifindex) : nullptr;
  return inet_addr_type_dev_table(net, dev, addr);
}

// The device a local address of the local table belongs to.
struct net_device *local_table_owner(struct net_namespace *net, __be32 addr) {
  struct fib_table *tb = fib_table_find(net, RT_TABLE_LOCAL);
  if (!tb) return nullptr;
  struct fib_flow_key fl = {addr, 0, 0, 0, 0};
  struct fib_lookup_result res;
  if (fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF) || res.type != RTN_LOCAL) return nullptr;
  return res.nhc->dev;
}

// ---- reverse-path check of received sources ---------------------------------------------------------------------

namespace {

// Device setting indexes the source check reads.
constexpr unsigned int SET_SEND_REDIRECTS = 6, SET_RP_FILTER = 8, SET_ACCEPT_LOCAL = 23, SET_SRC_VALID_MARK = 24;

int setting_max(struct net_namespace *net, const struct in_device *in_dev, unsigned int i) {
  int all = ipv4_setting(&inet_net_defaults(net)->devconf_all, i), own = ipv4_setting(&in_dev->cnf, i);
  return all > own ? all : own;
}
bool setting_any(struct net_namespace *net, const struct in_device *in_dev, unsigned int i) {
  return ipv4_setting(&inet_net_defaults(net)->devconf_all, i) || ipv4_setting(&in_dev->cnf, i);
}

// The lookup through the policy rules, or in main, then default, while the namespace has none of its own.
int main_then_default(struct net_namespace *net, const struct fib_flow_key *fl, struct fib_lookup_result *res,
                      int flags) {
  if (fib4_has_custom_rules(net)) return __fib_lookup(net, fl, res, flags);
  res->class_id = 0;  // no rule chose the table
  int err = -EAGAIN;
  struct fib_table *tb = fib_table_find(net, RT_TABLE_MAIN);
  if (tb) err = fib_table_lookup(tb, fl, res, flags);
  if (err && (tb = fib_table_find(net, RT_TABLE_DEFAULT))) err = fib_table_lookup(tb, fl, res, flags);
  return err;
}

int fib_source_check_full(struct net_namespace *net, const struct fib_flow_key *rules_key, struct net_device *dev,
                      struct in_device *in_dev, int rpf, u32 *itag) {
  bool accept_local = setting_any(net, in_dev, SET_ACCEPT_LOCAL);
  struct fib_flow_key fl = *rules_key;
  struct fib_lookup_result res = {};
  if (!main_then_default(net, &fl, &res, FIB_LOOKUP_NOREF)) {
    if (res.type != RTN_UNICAST && !(res.type == RTN_LOCAL && accept_local)) return -EINVAL;
    // The way back's realm becomes the packet's source realm: the nexthop's
    // class (an IPv4 nexthop's), else the rule's; the rule's source realm
    // becomes the destination realm.
    u32 tag = res.nhc && res.nhc->family != 10 ? res.nhc->class_id << 16 : 0;
    if (!tag) tag = res.class_id << 16;
    *itag = tag | res.class_id >> 16;
    if (fib_info_nh_uses_dev(res.info, dev) || (res.type == RTN_LOCAL && dev == net->loopback_dev))
      return res.nhc && res.nhc->scope >= RT_SCOPE_LINK ? 1 : 0;
    if (in_dev->ifa_list) {
      if (rpf == 1) return -EXDEV;
      fl.oif = dev->ifindex;
      if (!main_then_default(net, &fl, &res, FIB_LOOKUP_NOREF | FIB_LOOKUP_IGNORE_LINKSTATE) &&
          res.type == RTN_UNICAST)
        return res.nhc && res.nhc->scope >= RT_SCOPE_LINK ? 1 : 0;
      return 0;
    }
  }
  if (rpf) return -EXDEV;
  *itag = 0;
  return 0;
}

} // namespace

int fib_source_check(struct skbuff *skb, __be32 src, __be32 dst, u8 tos, int oif, struct net_device *dev,
                     struct in_device *in_dev, u32 *itag) {
  struct net_namespace *net = dev_net(dev);
  // A packet that came through IPsec was checked by its policy: no reverse-path filter.
  int rpf = skb && skb_ext_find(skb, SKB_EXT_SEC_PATH) ? 0 : setting_max(net, in_dev, SET_RP_FILTER);
  if (!rpf && !fib_class_id_users(net) && (oif != dev->ifindex || !setting_any(net, in_dev, SET_SEND_REDIRECTS))) {
    *itag = 0;
    if (setting_any(net, in_dev, SET_ACCEPT_LOCAL)) return 0;
    // Without custom local routes or policy rules a local source is the only refusal.
    if (!fib_net_of(net)->custom_local_routes && !fib4_has_custom_rules(net))
      return address_hash_lookup(net, src) ? -EINVAL : 0;
  }
  // The way back as policy rules see it: to the sender, from the packet's destination.
  struct fib_flow_key fl = {src, tos, RT_SCOPE_UNIVERSE, 0, 0};
  fl.saddr = dst;
  int master = l3mdev_master_ifindex_rcu(dev);
  fl.iif = master ? master : oif ? oif : 1;
  fl.uid = make_kuid(net->user_ns, 0);
  // Rules that select by protocol or port see the packet's, swapped like its addresses.
  if (skb && fib4_rules_need_dissection(net)) {
    struct flow_key_set keys = {};
    __skb_flow_dissect(net, skb, &flow_keys_dissector, &keys, skb->data, __builtin_bswap16(0x0800),
                       skb_network_offset(skb), (int)skb_headlen(skb), FLOW_DISSECTOR_F_STOP_AT_ENCAP);
    fl.proto = keys.basic.ip_proto;
    fl.sport = keys.ports.dst;
    fl.dport = keys.ports.src;
  }
  fl.mark = skb && setting_any(net, in_dev, SET_SRC_VALID_MARK) ? skb->mark : 0;
  return fib_source_check_full(net, &fl, dev, in_dev, rpf, itag);
}

int fib_tables_walk(struct net_namespace *net, int (*fn)(struct fib_table *tb, void *ctx), void *ctx) {
  struct fib_net *fn_state = fib_net_of(net);
  for (auto &bucket : fn_state->table_hash) {
    struct fib_table *tb;
    hlist_for_each_entry(tb, &bucket, hash_link) {
      int r = fn(tb, ctx);
      if (r) return r;
    }
  }
  return 0;
}

unsigned int *fib_seq_of(struct net_namespace *net) { return &fib_net_of(net)->fib_seq; }

struct hlist_head *fib_table_bucket(struct net_namespace *net, unsigned int b) {
  return &fib_net_of(net)->table_hash[b & (FIB_TABLE_HASHSZ - 1)];
}

// ---- the source address of replies ------------------------------------------------------------------------------

namespace {
constexpr u32 ROUTE_IS_LOCAL = 0x80000000u, ROUTE_IS_MULTICAST = 0x20000000u, ROUTE_IS_BROADCAST = 0x10000000u;
}

__be32 fib_packet_reply_source(struct skbuff *skb) {
  const u8 *iph = skb_network_header(skb);
  __be32 saddr, daddr;
  __builtin_memcpy(&saddr, iph + 12, 4);
  __builtin_memcpy(&daddr, iph + 16, 4);
  // A packet for this host is answered from the address it was sent to.
  u32 rflags = ipv4_packet_route_flags(skb);
  if ((rflags & ROUTE_IS_LOCAL) && !(rflags & (ROUTE_IS_BROADCAST | ROUTE_IS_MULTICAST))) return daddr;
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev_net(dev);
  if (!saddr) return inet_select_addr(dev, 0, RT_SCOPE_LINK);
  // The way back to the sender, from the loopback device, with the packet's mark as the source check takes it.
  struct fib_flow_key fl = {saddr, (u8)(iph[1] & 0x1c), RT_SCOPE_UNIVERSE, l3mdev_master_ifindex_rcu(dev), 0};
  fl.iif = 1;
  struct in_device *in_dev = __in_dev_get_rtnl(dev);  // read under RCU on the packet path
  fl.mark = in_dev && setting_any(net, in_dev, SET_SRC_VALID_MARK) ? skb->mark : 0;
  struct fib_lookup_result res;
  if (!main_then_default(net, &fl, &res, FIB_LOOKUP_NOREF)) return fib_lookup_result_source(net, &res);
  return inet_select_addr(dev, saddr, RT_SCOPE_UNIVERSE);
}
