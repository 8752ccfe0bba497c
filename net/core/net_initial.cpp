// The initial network namespace: the one namespace every task and socket
// lives in, its namespace file and the per-namespace set-up records that
// run for it.
#include "net/net_namespace.h"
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
    .count = REFCOUNT_INIT(1),
    .ns = {0xEFFFFFF9u, &netns_kind_ops, nullptr},
    .user_ns = &init_user_ns,
    .sysctl_somaxconn = 4096,
    .inuse = {nullptr, nullptr},
};

struct net_namespace *current_net(void) {
  struct nsproxy *ns = current_task->nsproxy;
  return ns && ns->net_space ? ns->net_space : &init_net;
}

// Smallest form: the initial namespace is never freed, so the last reference only counts down; network namespaces bring the clean-up.
void put_net(struct net_namespace *net) { refcount_dec(&net->count); }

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
