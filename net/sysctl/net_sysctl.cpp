// The per-namespace network sysctl registry: each network namespace has its
// own set of tables under /proc/sys/net, and a reader sees its own
// namespace's set, owned by the root of the namespace's owner and writable
// by whoever administers that namespace.
#include "nolvo/kernel.h"
#include "net/net_namespace.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"

namespace {

struct net_namespace *net_of_set(struct sysctl_table_set *set) {
  return container_of(set, struct net_namespace, sysctls);
}

struct sysctl_table_set *net_sysctl_select_set(struct sysctl_root *root) { return &current_net()->sysctls; }

int net_sysctl_is_seen(struct sysctl_table_set *set) { return &current_net()->sysctls == set; }

// Root of the owner of the set's namespace, where that root is mapped.
void net_sysctl_choose_owner(struct sysctl_table_header *head, struct sysctl_table *table, u32 *uid, u32 *gid) {
  struct net_namespace *net = net_of_set(head->set);
  u32 ns_root_uid = make_kuid(net->user_ns, 0), ns_root_gid = make_kgid(net->user_ns, 0);
  if (ns_root_uid != (u32)-1) *uid = ns_root_uid;
  if (ns_root_gid != (u32)-1) *gid = ns_root_gid;
}

// An administrator of the namespace gets the owner's bits for everyone.
int net_sysctl_entry_mode(struct sysctl_table_header *head, struct sysctl_table *table) {
  struct net_namespace *net = net_of_set(head->set);
  if (ns_capable_noaudit(net->user_ns, CAP_NET_ADMIN)) {
    int owner = (table->mode >> 6) & 7;
    return (owner << 6) | (owner << 3) | owner;
  }
  return table->mode;
}

struct sysctl_root netns_sysctl_root = {
    .default_set = {},
    .lookup = net_sysctl_select_set,
    .set_ownership = net_sysctl_choose_owner,
    .permissions = net_sysctl_entry_mode,
};

int sysctl_net_init(struct net_namespace *net) {
  sysctl_table_set_init(&net->sysctls, &netns_sysctl_root, net_sysctl_is_seen);
  return 0;
}

void sysctl_net_exit(struct net_namespace *net) { sysctl_table_set_retire(&net->sysctls); }

struct pernet_ops_record sysctl_pernet_ops = {.list = {}, .init = sysctl_net_init, .exit = sysctl_net_exit};

// /proc/sys/net exists even before any namespace registers a table.
struct sysctl_table empty_net_table[1] = {};
struct sysctl_table_header *net_header;

} // namespace

int __init net_sysctl_start(void) {
  net_header = register_sysctl("net", empty_net_table);
  if (!net_header) return -ENOMEM;
  sysctl_table_set_init(&netns_sysctl_root.default_set, &netns_sysctl_root, nullptr);
  int err = register_pernet_subsys(&sysctl_pernet_ops);
  if (err) {
    unregister_sysctl_table(net_header);
    net_header = nullptr;
  }
  return err;
}

struct sysctl_table_header *register_net_sysctl(struct net_namespace *net, const char *path,
                                                struct sysctl_table *table) {
  return sysctl_register_table_at(&net->sysctls, path, table);
}

void unregister_net_sysctl_table(struct sysctl_table_header *header) { unregister_sysctl_table(header); }
