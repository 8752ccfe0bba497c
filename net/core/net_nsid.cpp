// Namespace ids: the small integers by which a network namespace names its
// peers, one table per namespace.
#include "net/net_namespace.h"
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "net_ns_internal.h"

namespace {

// The id walk: the peer sought and, once met, its id (any id up to the
// largest int, 2147483647, is one).
struct nsid_search {
  const struct net_namespace *peer;
  int id;
};

int nsid_match(int id, void *peer, void *data) {
  auto *search = (struct nsid_search *)data;
  if (peer != search->peer) return 0;
  search->id = id;
  return 1;
}

} // namespace

int netns_id_of_locked(const struct net_namespace *net, struct net_namespace *peer) {
  struct nsid_search search = {peer, -1};
  idr_for_each(&net->netns_ids, nsid_match, &search);
  return search.id;
}

int netns_id_alloc_locked(struct net_namespace *net, struct net_namespace *peer, int reqid) {
  int min = 0, max = 0;
  if (reqid >= 0) {
    // Exactly the id asked for; an end of 0 lets the largest one be asked for too.
    min = reqid;
    max = reqid < INT_MAX ? reqid + 1 : 0;
  }
  return idr_alloc(&net->netns_ids, peer, min, max, GFP_ATOMIC);
}

int peernet2id(struct net_namespace *net, struct net_namespace *peer) {
  spin_lock_bh(&net->nsid_lock);
  int id = netns_id_of_locked(net, peer);
  spin_unlock_bh(&net->nsid_lock);
  return id;
}

bool peernet_has_id(struct net_namespace *net, struct net_namespace *peer) { return peernet2id(net, peer) >= 0; }

int peernet2id_alloc(struct net_namespace *net, struct net_namespace *peer, gfp_t gfp) {
  if (refcount_read(&net->count) == 0) return -1;
  spin_lock_bh(&net->nsid_lock);
  int id = netns_id_of_locked(net, peer);
  if (id >= 0) {
    spin_unlock_bh(&net->nsid_lock);
    return id;
  }
  if (!maybe_get_net(peer)) {
    spin_unlock_bh(&net->nsid_lock);
    return -1;
  }
  id = netns_id_alloc_locked(net, peer, -1);
  spin_unlock_bh(&net->nsid_lock);
  put_net(peer);
  if (id < 0) return -1;
  rtnl_net_notifyid(net, RTM_NEWNSID, id, 0, nullptr, gfp);
  return id;
}

struct net_namespace *net_ns_lookup_by_id(struct net_namespace *net, int id) {
  if (id < 0) return nullptr;
  struct net_namespace *peer;
  spin_lock_bh(&net->nsid_lock);
  peer = (struct net_namespace *)idr_find(&net->netns_ids, (u32)id);
  if (peer) peer = maybe_get_net(peer);
  spin_unlock_bh(&net->nsid_lock);
  return peer;
}

void netns_ids_unhash(struct net_namespace *net, struct net_namespace *last) {
  struct net_namespace *tmp;
  down_read(&net_rwsem);
  for_each_net(tmp) {
    spin_lock_bh(&tmp->nsid_lock);
    int id = netns_id_of_locked(tmp, net);
    if (id >= 0) idr_remove(&tmp->netns_ids, (u32)id);
    spin_unlock_bh(&tmp->nsid_lock);
    if (id >= 0) rtnl_net_notifyid(tmp, RTM_DELNSID, id, 0, nullptr, GFP_KERNEL);
    if (tmp == last) break;
  }
  up_read(&net_rwsem);
  spin_lock_bh(&net->nsid_lock);
  idr_destroy(&net->netns_ids);
  spin_unlock_bh(&net->nsid_lock);
}
