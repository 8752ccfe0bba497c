// The initial network namespace: the one namespace every task and socket
// lives in, its namespace file and the per-namespace set-up records that
// run for it.
#include "net/net_namespace.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/nsproxy.h"
#include "nolvo/sched/task.h"

namespace {

struct namespace_header *netns_get(struct task_struct *task) {
  return task->nsproxy ? &task->nsproxy->net_space->ns : nullptr;
}
void netns_put(struct namespace_header *) {}

LIST_HEAD(pernet_list);
DEFINE_MUTEX(pernet_mutex);

} // namespace

// Smallest form: one bare initial namespace; network namespaces bring creation, joining and namespace ids.
const struct ns_kind_ops netns_kind_ops = {.name = "net", .get = netns_get, .put = netns_put};

struct net_namespace init_net = {
    .passive = REFCOUNT_INIT(1),
    .count = REFCOUNT_INIT(1),
    .dev_base_seq = 1,
    .list = LIST_HEAD_INIT(init_net.list),
    .exit_list = LIST_HEAD_INIT(init_net.exit_list),
    .cleanup_list = {},
    .key_domain = nullptr,
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .netns_ids = IDR_INIT(init_net.netns_ids),
    .nsid_lock = {},
    .ns = {0xEFFFFFF9u, &netns_kind_ops, nullptr},
    .sysctl_somaxconn = 4096,
    .inuse = {nullptr, nullptr},
};

LIST_HEAD(net_namespace_list);
DECLARE_RWSEM(net_rwsem);
DECLARE_RWSEM(pernet_ops_rwsem);

struct net_namespace *current_net(void) {
  struct nsproxy *ns = current_task->nsproxy;
  return ns && ns->net_space ? ns->net_space : &init_net;
}

// Smallest form: the initial namespace is never freed, so the last reference only counts down; network namespaces bring the clean-up.
void __put_net(struct net_namespace *net) {}
// Smallest form: the initial namespace is never freed; network namespaces bring the release of the record.
void net_passive_put(struct net_namespace *net) { refcount_dec(&net->passive); }

// Smallest form: the set-up runs for the one initial namespace; network namespaces bring it for new ones.
int register_pernet_subsys(struct pernet_ops_record *ops) {
  mutex_lock(&pernet_mutex);
  int err = ops->init ? ops->init(&init_net) : 0;
  if (!err) list_add_tail(&ops->list, &pernet_list);
  mutex_unlock(&pernet_mutex);
  return err;
}

// Smallest form: the tear-down runs for the one initial namespace; network namespaces bring it for the others.
void unregister_pernet_subsys(struct pernet_ops_record *ops) {
  mutex_lock(&pernet_mutex);
  list_del(&ops->list);
  if (ops->exit) ops->exit(&init_net);
  mutex_unlock(&pernet_mutex);
}

// Smallest form: devices register like subsystems; network namespaces bring their ordering.
int register_pernet_device(struct pernet_ops_record *ops) { return register_pernet_subsys(ops); }
void unregister_pernet_device(struct pernet_ops_record *ops) { unregister_pernet_subsys(ops); }

// Smallest form: nothing runs in the background yet; network namespaces bring the clean-up work.
void net_ns_barrier(void) {}

// Smallest form: no other namespace exists yet; network namespaces bring the lookups.
struct net_namespace *net_namespace_copy(u64 flags, struct user_namespace *user_ns, struct net_namespace *old) {
  return (flags & CLONE_NEW_NET_NS) ? (struct net_namespace *)ERR_PTR(-EINVAL) : get_net(old);
}
struct net_namespace *get_net_ns_by_pid(int pid) { return (struct net_namespace *)ERR_PTR(-ESRCH); }
struct net_namespace *get_net_ns_by_fd(int fd) { return (struct net_namespace *)ERR_PTR(-EINVAL); }
void net_ns_get_ownership(const struct net_namespace *net, u32 *uid, u32 *gid) { *uid = *gid = 0; }
u64 net_cookie_get_or_assign(struct net_namespace *net) { return net->cookie ? net->cookie : (net->cookie = 1); }

// Smallest form: no namespace ids exist yet; network namespaces bring them.
struct net_namespace *net_ns_lookup_by_id(struct net_namespace *net, int id) { return nullptr; }
int peernet2id(struct net_namespace *net, struct net_namespace *peer) { return -1; }
bool peernet_has_id(struct net_namespace *net, struct net_namespace *peer) { return false; }
int peernet2id_alloc(struct net_namespace *net, struct net_namespace *peer, gfp_t gfp) { return -1; }
