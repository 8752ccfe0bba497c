// A namespace's forwarding tables: the table hash, the main table and the
// local table that shares its trie, and the /proc/net views of them.
#include "net/ip_fib.h"
#include "af_inet_internal.h"
#include "devinet_internal.h"
#include "net/net_namespace.h"
#include "net/inetdevice.h"
#include "net/netdevice.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"

namespace {

constexpr unsigned int FIB_TABLE_HASHSZ = 256;

struct fib_net {
  struct hlist_head table_hash[FIB_TABLE_HASHSZ];
  struct fib_table *main;
  struct fib_table *local;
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

int fib_trie_show(struct seq_file *seq, void *v) {
  for_each_table(seq_file_single_net(seq), [seq](struct fib_table *tb) { fib_trie_show_table(seq, tb); });
  return 0;
}

int fib_triestat_show(struct seq_file *seq, void *v) {
  seq_printf(seq, "Basic info: size of leaf: %u bytes, size of tnode: %u bytes.\n",
             (unsigned int)sizeof(struct fib_trie_node), (unsigned int)__builtin_offsetof(struct fib_trie_node, kv.child));
  for_each_table(seq_file_single_net(seq), [seq](struct fib_table *tb) { fib_triestat_show_table(seq, tb); });
  return 0;
}

int fib_route_show(struct seq_file *seq, void *v) {
  fib_route_show_table(seq, fib_get_table(seq_file_single_net(seq), RT_TABLE_MAIN));
  return 0;
}

int fib_net_init(struct net_namespace *net) {
  struct fib_net *fn = fib_net_of(net);
  for (auto &h : fn->table_hash) INIT_HLIST_HEAD(&h);
  fn->main = fib_table_alloc(RT_TABLE_MAIN, nullptr);
  if (!fn->main) return -ENOMEM;
  // The local table shares the main table's trie until policy rules split them.
  fn->local = fib_table_alloc(RT_TABLE_LOCAL, fn->main);
  if (!fn->local) {
    fib_table_release(fn->main);
    return -ENOMEM;
  }
  table_insert(fn, fn->main);
  table_insert(fn, fn->local);
  if (!proc_create_net_single("fib_trie", 0444, net->proc_net, fib_trie_show, nullptr) ||
      !proc_create_net_single("fib_triestat", 0444, net->proc_net, fib_triestat_show, nullptr) ||
      !proc_create_net_single("route", 0444, net->proc_net, fib_route_show, nullptr)) {
    remove_proc_entry("fib_trie", net->proc_net);
    remove_proc_entry("fib_triestat", net->proc_net);
    hlist_del(&fn->local->hash_link);
    hlist_del(&fn->main->hash_link);
    fib_table_release(fn->local);
    fib_table_release(fn->main);
    return -ENOMEM;
  }
  return 0;
}

void fib_net_exit(struct net_namespace *net) {
  struct fib_net *fn = fib_net_of(net);
  remove_proc_entry("route", net->proc_net);
  remove_proc_entry("fib_triestat", net->proc_net);
  remove_proc_entry("fib_trie", net->proc_net);
  // From the last bucket down, so the local table goes before the main table whose trie it may share.
  for (int b = FIB_TABLE_HASHSZ - 1; b >= 0; b--) {
    while (!hlist_empty(&fn->table_hash[b])) {
      struct fib_table *tb = hlist_entry(fn->table_hash[b].first, struct fib_table, hash_link);
      hlist_del(&tb->hash_link);
      fib_table_flush_all(tb);
      fib_table_release(tb);
    }
  }
  fn->main = fn->local = nullptr;
}

struct pernet_ops_record fib_net_ops = {
    .list = {},
    .init = fib_net_init,
    .exit_early = nullptr,
    .exit = fib_net_exit,
    .exit_many = nullptr,
    .id = &fib_net_id,
    .size = sizeof(struct fib_net),
};

// A device that goes away takes its routes along: their nexthops hold references on it.
int fib_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  if (event != NETDEV_UNREGISTER) return NOTIFY_DONE;
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  for_each_table(dev_net(dev), [dev](struct fib_table *tb) { fib_table_flush_device(tb, dev); });
  return NOTIFY_DONE;
}
struct notifier_block fib_netdev_notifier = {fib_netdev_event, nullptr, 0};

int __init fib_frontend_init(void) {
  int err = register_pernet_subsys(&fib_net_ops);
  if (!err) register_netdevice_notifier(&fib_netdev_notifier);
  return err;
}

} // namespace

struct fib_table *fib_get_table(struct net_namespace *net, u32 id) {
  struct fib_table *tb;
  hlist_for_each_entry(tb, &fib_net_of(net)->table_hash[id & (FIB_TABLE_HASHSZ - 1)], hash_link) {
    if (tb->id == id) return tb;
  }
  return nullptr;
}

struct fib_table *fib_new_table(struct net_namespace *net, u32 id) {
  if (!id) id = RT_TABLE_MAIN;
  struct fib_table *tb = fib_get_table(net, id);
  if (tb) return tb;
  struct fib_net *fn = fib_net_of(net);
  // A new local table shares the main table's trie: without policy rules they are never split.
  tb = fib_table_alloc(id, id == RT_TABLE_LOCAL ? fib_new_table(net, RT_TABLE_MAIN) : nullptr);
  if (!tb) return nullptr;
  if (id == RT_TABLE_MAIN) fn->main = tb;
  if (id == RT_TABLE_LOCAL) fn->local = tb;
  table_insert(fn, tb);
  return tb;
}

fs_initcall(fib_frontend_init);

// ---- address types ------------------------------------------------------------------------------------------------

namespace {

unsigned int addr_type_in(struct net_namespace *net, const struct net_device *dev, __be32 addr, u32 tb_id) {
  u32 host = __builtin_bswap32(addr);
  if (host == 0 || host == 0xffffffffu) return RTN_BROADCAST;
  if ((host >> 28) == 0xe) return RTN_MULTICAST;
  struct fib_table *tb = fib_get_table(net, tb_id);
  if (!tb) return RTN_BROADCAST;
  struct fib_flow_key fl = {addr, 0, 0, 0, 0};
  struct fib_lookup_result res;
  if (fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF)) return RTN_UNICAST;
  // The device variant: a route through another device is no address of this one.
  if (dev && res.nhc->dev != dev) return RTN_UNICAST;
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
  struct fib_table *tb = fib_get_table(net, RT_TABLE_LOCAL);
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

// A lookup in main, then default, as the tables stand without policy rules.
int main_then_default(struct net_namespace *net, const struct fib_flow_key *fl, struct fib_lookup_result *res,
                      int flags) {
  int err = -EAGAIN;
  struct fib_table *tb = fib_get_table(net, RT_TABLE_MAIN);
  if (tb) err = fib_table_lookup(tb, fl, res, flags);
  if (err && (tb = fib_get_table(net, RT_TABLE_DEFAULT))) err = fib_table_lookup(tb, fl, res, flags);
  return err;
}

int source_check_full(struct net_namespace *net, __be32 src, u8 tos, struct net_device *dev,
                      struct in_device *in_dev, int rpf, u32 *itag) {
  bool accept_local = setting_any(net, in_dev, SET_ACCEPT_LOCAL);
  struct fib_flow_key fl = {src, tos, RT_SCOPE_UNIVERSE, 0, 0};
  struct fib_lookup_result res;
  if (!main_then_default(net, &fl, &res, FIB_LOOKUP_NOREF)) {
    if (res.type != RTN_UNICAST && !(res.type == RTN_LOCAL && accept_local)) return -EINVAL;
    *itag = 0;  // no nexthop carries a class id
    if ((res.nhc && res.nhc->dev == dev) || (res.type == RTN_LOCAL && dev == net->loopback_dev))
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
  int rpf = setting_max(net, in_dev, SET_RP_FILTER);  // no packet carries an IPsec path here
  if (!rpf && (oif != dev->ifindex || !setting_any(net, in_dev, SET_SEND_REDIRECTS))) {
    *itag = 0;
    if (setting_any(net, in_dev, SET_ACCEPT_LOCAL)) return 0;
    // Without custom local routes or policy rules a local source is the only refusal.
    return address_hash_lookup(net, src) ? -EINVAL : 0;
  }
  (void)skb;
  (void)dst;
  (void)SET_SRC_VALID_MARK;  // the mark does not steer lookups without policy rules
  return source_check_full(net, src, tos, dev, in_dev, rpf, itag);
}

// The n-th table of the namespace in bucket order, or null past the last.
struct fib_table *fib_table_nth(struct net_namespace *net, unsigned int n) {
  struct fib_table *found = nullptr;
  for_each_table(net, [&](struct fib_table *tb) {
    if (!found && n-- == 0) found = tb;
  });
  return found;
}
