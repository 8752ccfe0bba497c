// Classifier kinds, blocks, chains and the classification loop.
//
// A block is a set of numbered chains bound by one qdisc (private, index 0)
// or shared by every binding that names its index.  A chain holds filter
// instances sorted by ascending priority word; classification runs the
// chain's instances in order and follows reclassify and goto-chain verdicts.
#include "net/bpf_net.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/pkt_cls.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/jhash.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

// Keeps the registered classifier kinds, owns the blocks, chains and filter instances built from
// them, and runs packets through the instances. A binding reaches a block through
// tcf_block_get_ext, which subscribes it to the head of chain 0; inserts and removals report a new
// head to the subscribers. Packets then walk the instance list under RCU, while writers take a
// chain's filter_chain_lock first and the block's lock inside it. Reference counts tie the objects
// together: an inserted instance holds its chain, but chains hold no count on their block, so the
// last chain to go frees a block whose count has reached zero. Instances leave the list first and
// are freed after a grace period.
LIST_HEAD(kind_list);
DEFINE_SPINLOCK(kind_lock);
struct workqueue *tc_filter_wq;

// Records one binding of a qdisc to the block; the same qdisc may appear again with another binder
// type, so both fields identify the record.
struct tcf_block_owner {
  struct list_head list;
  struct Qdisc *q;
  int binder_type;
};

// A subscriber to the head of chain 0: fn is called with the new first instance, or null when
// there is none, and with priv.
struct tcf_head_change_item {
  struct list_head list;
  tcf_chain_head_change_t *fn;
  void *priv;
};

// ---- registry -------------------------------------------------------------------------------------

const struct tcf_proto_ops *kind_lookup(const char *kind) {
  const struct tcf_proto_ops *found = nullptr;
  spin_lock(&kind_lock);
  struct tcf_proto_ops *t;
  list_for_each_entry(t, &kind_list, head) {
    if (!strcmp(kind, t->kind)) {
      if (try_module_get(t->owner)) found = t;
      break;
    }
  }
  spin_unlock(&kind_lock);
  return found;
}

// ---- the namespace's shared blocks ----------------------------------------------------------------

unsigned int block_net_id;

// Each namespace has its own table from block index to block, so equal indexes in two namespaces
// name different blocks.
struct idr *block_table(struct net_namespace *net) { return (struct idr *)net_generic(net, block_net_id); }

int block_net_init(struct net_namespace *net) {
  idr_init(block_table(net));
  return 0;
}
void block_net_exit(struct net_namespace *net) { idr_destroy(block_table(net)); }

struct pernet_ops_record block_net_ops = {
    .init = block_net_init, .exit = block_net_exit, .id = &block_net_id, .size = sizeof(struct idr)};

// ---- blocks and chains ----------------------------------------------------------------------------

void block_free(struct tcf_block *block) { kfree_rcu(block, rcu); }
void chain_put(struct tcf_chain *chain, bool by_act, bool explicitly_created, bool announce);

// The caller holds block->lock. The new chain starts with one reference, which belongs to the
// caller, and chain 0 is also cached in the block for the head subscribers.
struct tcf_chain *chain_create(struct tcf_block *block, u32 index) {
  struct tcf_chain *chain = (struct tcf_chain *)kzalloc(sizeof(*chain), GFP_KERNEL);
  if (!chain) return nullptr;
  mutex_init(&chain->filter_chain_lock);
  list_add_tail(&chain->list, &block->chain_list);
  chain->block = block;
  chain->index = index;
  chain->refcnt = 1;
  if (!index) block->chain0.chain = chain;
  return chain;
}

// Takes no reference, so the result is only good while block->lock is held.
struct tcf_chain *chain_lookup(struct tcf_block *block, u32 index) {
  struct tcf_chain *chain;
  list_for_each_entry(chain, &block->chain_list, list) {
    if (chain->index == index) return chain;
  }
  return nullptr;
}

// Such a chain exists merely as a goto target: with refcnt 2 and action_refcnt 2 it is hidden from
// walks, and a third reference from elsewhere makes it visible.
bool chain_held_by_acts_only(const struct tcf_chain *chain) { return chain->refcnt == chain->action_refcnt; }

void chain_notify(struct tcf_chain *chain, int event) {
  // New chains are announced as created exclusively; deletions carry no flags.
  tcf_chain_notify(chain, nullptr, 0, event == 100 ? 0x600 : 0, event, false);
}

void chain0_head_change(struct tcf_chain *chain, struct tcf_proto *tp_head) {
  // Only chain 0 is an entry point for bindings; other chains are reached by goto, so their head
  // has no subscribers.
  if (chain->index) return;
  struct tcf_block *block = chain->block;
  mutex_lock(&block->lock);
  struct tcf_head_change_item *item;
  list_for_each_entry(item, &block->chain0.filter_chain_list, list) item->fn(tp_head, item->priv);
  mutex_unlock(&block->lock);
}

// Mixes the three values that identify an instance within a block and keeps the top
// TCF_DESTROY_HT_BITS bits, so the result is always a valid bucket.
u32 destroy_hash(const struct tcf_proto *tp) {
  u32 words[3] = {tp->chain->index, tp->prio, tp->protocol};
  return (jhash2(words, 3, 0) * 0x61C88647u) >> (32 - TCF_DESTROY_HT_BITS);
}

// Makes a dying instance findable after it leaves its chain. Until proto_signal_destroyed runs,
// tcf_chain_insert_proto answers -EAGAIN for the same chain, priority and protocol, so a
// replacement does not overlap with the teardown of the old one.
void proto_signal_destroying(struct tcf_chain *chain, struct tcf_proto *tp) {
  struct tcf_block *block = chain->block;
  mutex_lock(&block->proto_destroy_lock);
  hlist_add_head(&tp->destroy_ht_node, &block->proto_destroy_ht[destroy_hash(tp)]);
  mutex_unlock(&block->proto_destroy_lock);
}

void proto_signal_destroyed(struct tcf_chain *chain, struct tcf_proto *tp) {
  struct tcf_block *block = chain->block;
  mutex_lock(&block->proto_destroy_lock);
  hlist_del_init(&tp->destroy_ht_node);
  mutex_unlock(&block->proto_destroy_lock);
}

bool proto_is_destroying(struct tcf_chain *chain, u32 prio, u16 protocol) {
  struct tcf_block *block = chain->block;
  // A probe on the stack carries just the fields destroy_hash reads, so lookup and insertion
  // choose the same bucket.
  struct tcf_proto probe = {};
  probe.chain = chain;
  probe.prio = prio;
  probe.protocol = protocol;
  bool found = false;
  mutex_lock(&block->proto_destroy_lock);
  struct tcf_proto *tp;
  hlist_for_each_entry(tp, &block->proto_destroy_ht[destroy_hash(&probe)], destroy_ht_node) {
    // The bucket may hold other instances with the same hash, so the full key is compared.
    if (tp->chain->index == chain->index && tp->prio == prio && tp->protocol == protocol) {
      found = true;
      break;
    }
  }
  mutex_unlock(&block->proto_destroy_lock);
  return found;
}

void proto_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct tcf_proto, rcu)); }

// Runs once the last reference is gone. The destroyed signal must precede the chain put, since
// that put may free the chain and even the block whose table is being updated. The memory itself
// waits for a grace period because classification may still be reading tp->next.
void proto_destroy(struct tcf_proto *tp, bool rtnl_held, bool sig_destroy, struct netlink_extended_ack *extack) {
  tp->ops->destroy(tp, rtnl_held, extack);
  if (sig_destroy) proto_signal_destroyed(tp->chain, tp);
  tcf_chain_put(tp->chain, false, false);
  module_put(tp->ops->owner);
  call_rcu(&tp->rcu, proto_free_rcu);
}

void proto_put(struct tcf_proto *tp, bool rtnl_held, bool sig_destroy, struct netlink_extended_ack *extack) {
  if (refcount_dec_and_test(&tp->refcnt)) proto_destroy(tp, rtnl_held, sig_destroy, extack);
}

// The block's last reference went: flush every chain; the block goes with
// its last chain, or now when it has none.
void block_flush_all_chains(struct tcf_block *block, bool rtnl_held) {
  struct tcf_chain *chain = nullptr;
  // Hold each chain while it is flushed: the put of its explicit creation
  // may otherwise free it.
  for (chain = tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
    // Drops the reference of an explicit creation; for a chain without one this does nothing.
    tcf_chain_put(chain, false, true);
    tcf_chain_flush_filters(chain);
    // The block is going: a request still holding the chain inserts no
    // filter there (it gets -11 and its replay finds no block), until the
    // chain's last visible reference goes.
    mutex_lock(&chain->filter_chain_lock);
    // The flush just above cleared this flag when it finished, so it has to be set again here.
    chain->flushing = true;
    mutex_unlock(&chain->filter_chain_lock);
  }
}

// Drops a reference on the block; an unbinding qdisc (q set) unbinds its
// device's offload here, after its owner record went.
void block_put_internal(struct tcf_block *block, struct Qdisc *q, int binder_type) {
  mutex_lock(&block->lock);
  if (!refcount_dec_and_test(&block->refcnt)) {
    mutex_unlock(&block->lock);
    if (q) tcf_block_offload_unbind(block, q, binder_type);
    return;
  }
  // Sampled under the lock together with the final decrement: with no chains left nobody else will
  // free the block, otherwise the last chain's put could do so.
  bool free_block = list_empty(&block->chain_list);
  mutex_unlock(&block->lock);
  // Only shared blocks sit in the table; private ones have index 0. Removing the entry stops new
  // bindings from finding the block.
  if (block->index) idr_remove(block_table(block->net), block->index);
  if (free_block && !q) {
    block_free(block);
  } else {
    // Chains hold no reference on the block: keep it alive while the
    // offload replay walks them and while they are flushed; the last
    // chain's put frees it once the count is back at zero.
    refcount_set(&block->refcnt, 1);
    if (q) tcf_block_offload_unbind(block, q, binder_type);
    if (!free_block) block_flush_all_chains(block, true);
    mutex_lock(&block->lock);
    // Emptiness is tested and the count zeroed under the same lock chain_put uses, so exactly one
    // side frees the block: this one if the list is already empty, otherwise the put that removes
    // the last chain.
    bool now_empty = list_empty(&block->chain_list);
    refcount_set(&block->refcnt, 0);
    mutex_unlock(&block->lock);
    if (now_empty) block_free(block);
  }
}

struct tcf_block *block_create(struct net_namespace *net, struct Qdisc *q, u32 index,
                               struct netlink_extended_ack *extack) {
  struct tcf_block *block = (struct tcf_block *)kzalloc(sizeof(*block), GFP_KERNEL);
  if (!block) {
    if (extack) extack->msg = "Memory allocation for block failed";
    return (struct tcf_block *)ERR_PTR(-ENOMEM);
  }
  mutex_init(&block->lock);
  mutex_init(&block->proto_destroy_lock);
  INIT_LIST_HEAD(&block->chain_list);
  INIT_LIST_HEAD(&block->owner_list);
  INIT_LIST_HEAD(&block->chain0.filter_chain_list);
  flow_block_init(&block->flow_block);
  init_rwsem(&block->cb_lock);
  refcount_set(&block->refcnt, 1);
  block->net = net;
  block->index = index;
  // Only a private block remembers its qdisc; a shared one can have several, found through
  // owner_list.
  if (!index) block->q = q;
  return block;
}

void clear_keep_dst_flags(struct Qdisc *q) {
  struct net_device *dev = qdisc_dev(q);
  if (dev) dev->priv_flags &= ~0x20020u;
}

int owner_add(struct tcf_block *block, struct Qdisc *q, int binder_type) {
  struct tcf_block_owner *owner = (struct tcf_block_owner *)kzalloc(sizeof(*owner), GFP_KERNEL);
  if (!owner) return -ENOMEM;
  owner->q = q;
  owner->binder_type = binder_type;
  list_add(&owner->list, &block->owner_list);
  // A qdisc that binds after tcf_block_netif_keep_dst ran gets the same treatment here as the
  // owners already listed did there.
  if (block->keep_dst && binder_type != TCF_BINDER_CLSACT_INGRESS && binder_type != TCF_BINDER_CLSACT_EGRESS)
    clear_keep_dst_flags(q);
  return 0;
}

void owner_del(struct tcf_block *block, struct Qdisc *q, int binder_type) {
  struct tcf_block_owner *owner;
  list_for_each_entry(owner, &block->owner_list, list) {
    if (owner->q == q && owner->binder_type == binder_type) {
      list_del(&owner->list);
      kfree(owner);
      return;
    }
  }
  // Every unbind must match an earlier owner_add with the same qdisc and binder type.
  WARN_ON(1);
}

// Adds the binding to the subscribers and gives it the current head. The chain's lock is held
// across both steps, so no insert or removal can change the head between the first call and the
// list entry, which would leave the subscriber with a stale head.
int head_change_subscribe(struct tcf_block *block, struct tcf_block_binding *ei,
                          struct netlink_extended_ack *extack) {
  struct tcf_head_change_item *item = (struct tcf_head_change_item *)kmalloc(sizeof(*item), GFP_KERNEL);
  if (!item) {
    if (extack) extack->msg = "Memory allocation for head change callback item failed";
    return -ENOMEM;
  }
  item->fn = ei->chain_head_change;
  item->priv = ei->chain_head_change_priv;
  mutex_lock(&block->lock);
  struct tcf_chain *chain0 = block->chain0.chain;
  // A chain 0 that only goto-chain actions hold stays unannounced through
  // the hold taken here.
  bool acts_only = chain0 && chain_held_by_acts_only(chain0);
  // Pins chain 0 because block->lock must be dropped before the chain's lock is taken: the order
  // elsewhere is chain first, then block.
  if (chain0) chain0->refcnt++;
  mutex_unlock(&block->lock);
  if (chain0) {
    mutex_lock(&chain0->filter_chain_lock);
    if (chain0->filter_chain) item->fn(chain0->filter_chain, item->priv);
    mutex_lock(&block->lock);
    list_add(&item->list, &block->chain0.filter_chain_list);
    mutex_unlock(&block->lock);
    mutex_unlock(&chain0->filter_chain_lock);
    chain_put(chain0, false, false, !acts_only);
  } else {
    mutex_lock(&block->lock);
    list_add(&item->list, &block->chain0.filter_chain_list);
    mutex_unlock(&block->lock);
  }
  return 0;
}

void head_change_unsubscribe(struct tcf_block *block, struct tcf_block_binding *ei) {
  mutex_lock(&block->lock);
  struct tcf_head_change_item *item;
  list_for_each_entry(item, &block->chain0.filter_chain_list, list) {
    if ((!ei->chain_head_change && !ei->chain_head_change_priv) ||
        (item->fn == ei->chain_head_change && item->priv == ei->chain_head_change_priv)) {
      // The subscriber's head is cleared before the item goes, so the binding stops classifying
      // into a block it no longer belongs to.
      if (block->chain0.chain) item->fn(nullptr, item->priv);
      list_del(&item->list);
      mutex_unlock(&block->lock);
      kfree(item);
      return;
    }
  }
  mutex_unlock(&block->lock);
  WARN_ON(1);
}

void head_change_to_list(struct tcf_proto *tp_head, void *priv) {
  struct tcf_proto **p_filter_chain = (struct tcf_proto **)priv;
  // A binding made without a list (a broken caller, warned about) has
  // nowhere to store the head.
  if (p_filter_chain) rcu_assign_pointer(*p_filter_chain, tp_head);
}

// The classification loop: `orig_tp` is where a reclassify verdict restarts.
int classify_loop(struct skbuff *skb, const struct tcf_proto *tp, const struct tcf_proto *orig_tp,
                  struct tcf_result *res, bool compat_mode) {
  int limit = 0;
reclassify:
  for (; tp; tp = rcu_dereference(tp->next)) {
    // A packet with an out-of-band VLAN tag is matched by the tag's protocol, not by the one
    // inside.
    u16 protocol = skb->vlan_tag_present ? skb->vlan_tpid : skb->protocol;
    if (tp->protocol != protocol && tp->protocol != ETH_P_ALL_BE) continue;
    int err = tp->classify(skb, tp, res);
    const struct tcf_proto *first = nullptr;
    // In compat mode a reclassify verdict falls through to the non-negative case and is returned
    // for the caller to handle.
    if (err == TC_ACT_RECLASSIFY && !compat_mode) {
      // The restart is at the list where classification began, even if a goto has moved to another
      // chain since.
      first = orig_tp;
    } else if (((u32)err & TC_ACT_EXT_OPCODE_MAX) == (u32)TC_ACT_GOTO_CHAIN) {
      // A goto verdict holds its chain number in the low bits, so only the opcode bits are
      // compared. It must be tested before the plain non-negative case, which it also satisfies.
      // An empty target chain gives a null goto_tp, and the loop ends with TC_ACT_UNSPEC.
      first = res->goto_tp;
    } else if (err >= 0) {
      return err;
    } else {
      // A negative result means no decision, and the next instance is tried.
      continue;
    }
    // Reclassify and goto share one budget, so two chains that point at each other end in a drop
    // after TCF_MAX_RECLASSIFY_LOOP restarts instead of looping forever.
    if (limit++ >= TCF_MAX_RECLASSIFY_LOOP) {
      if (net_ratelimit())
        pr_notice("%u: reclassify loop, rule prio %u, protocol %02x\n", tp->chain->block->index, tp->prio >> 16,
                  (unsigned int)__builtin_bswap16(tp->protocol));
      return TC_ACT_SHOT;
    }
    tp = first;
    goto reclassify;
  }
  return TC_ACT_UNSPEC;
}

}  // namespace

// ---- registry -------------------------------------------------------------------------------------

int register_tcf_proto_ops(struct tcf_proto_ops *ops) {
  int err = 0;
  spin_lock(&kind_lock);
  struct tcf_proto_ops *t;
  list_for_each_entry(t, &kind_list, head) {
    if (!strcmp(ops->kind, t->kind)) {
      err = -EEXIST;
      break;
    }
  }
  if (!err) list_add_tail(&ops->head, &kind_list);
  spin_unlock(&kind_lock);
  return err;
}

int unregister_tcf_proto_ops(struct tcf_proto_ops *ops) {
  // Elements freed through the filter workqueue may still use the kind.
  rcu_barrier();
  // The barrier comes first because pending RCU callbacks may still queue work; flushing before it
  // would miss that work.
  if (tc_filter_wq) flush_workqueue(tc_filter_wq);
  int err = -ENOENT;
  spin_lock(&kind_lock);
  struct tcf_proto_ops *t;
  list_for_each_entry(t, &kind_list, head) {
    if (t == ops) {
      list_del(&t->head);
      err = 0;
      break;
    }
  }
  spin_unlock(&kind_lock);
  return err;
}

// Runs func on the filter workqueue after a grace period, so it may sleep and no reader still sees
// the element. The result is false if the work was already queued.
bool tcf_queue_work(struct rcu_work_item *rwork, work_func_t func) {
  INIT_RCU_WORK(rwork, func);
  return queue_rcu_work(tc_filter_wq, rwork);
}

// Returns a pinned kind or an error pointer, never null. A missing kind is requested as a module,
// and even a successful load yields -EAGAIN: a caller that held the rtnl mutex lost it meanwhile,
// so whatever it looked up before may be stale.
const struct tcf_proto_ops *tcf_kind_find(const char *kind, bool rtnl_held, struct netlink_extended_ack *extack) {
  const struct tcf_proto_ops *ops = kind_lookup(kind);
  if (ops) return ops;
  // The loader takes only names that fit the kind field and name no path.
  if (strlen(kind) < 16 && !strchr(kind, '/')) {
    if (rtnl_held) rtnl_unlock_plain();
    request_module("cls_%s", kind);
    if (rtnl_held) rtnl_lock();
    ops = kind_lookup(kind);
    if (ops) {
      // The mutex was dropped: the caller replays its whole request.
      module_put(ops->owner);
      return (const struct tcf_proto_ops *)ERR_PTR(-EAGAIN);
    }
  }
  if (extack) extack->msg = "TC classifier not found";
  return (const struct tcf_proto_ops *)ERR_PTR(-ENOENT);
}

// Any failed lookup reports false, including the -EAGAIN of a kind that was loaded just now; the
// caller then takes the locked path.
bool tcf_kind_is_unlocked(const char *kind) {
  if (!kind || !*kind) return false;
  const struct tcf_proto_ops *ops = tcf_kind_find(kind, false, nullptr);
  if (IS_ERR(ops)) return false;
  bool unlocked = ops->flags & TCF_PROTO_OPS_DOIT_UNLOCKED;
  module_put(ops->owner);
  return unlocked;
}

// ---- classification -------------------------------------------------------------------------------

int tcf_classify(struct skbuff *skb, const struct tcf_proto *tp, struct tcf_result *res, bool compat_mode) {
  return classify_loop(skb, tp, tp, res, compat_mode);
}

int tcf_classify_ingress(struct skbuff *skb, const struct tcf_block *block, const struct tcf_proto *tp,
                         struct tcf_result *res, bool compat_mode) {
  return classify_loop(skb, tp, tp, res, compat_mode);
}

// ---- chains ---------------------------------------------------------------------------------------

struct tcf_chain *tcf_chain_get(struct tcf_block *block, u32 chain_index, bool create, bool by_act) {
  mutex_lock(&block->lock);
  struct tcf_chain *chain = chain_lookup(block, chain_index);
  if (chain) {
    chain->refcnt++;
  } else if (create) {
    chain = chain_create(block, chain_index);
  }
  if (!chain) {
    mutex_unlock(&block->lock);
    return nullptr;
  }
  if (by_act) chain->action_refcnt++;
  // Example: two gotos hold a chain (2 and 2); a request then makes it 3 and 2, the difference is
  // 1 and the chain is announced. A further request makes it 4 and 2, and nothing is sent.
  bool announce = !by_act && chain->refcnt - chain->action_refcnt == 1;
  mutex_unlock(&block->lock);
  // The first reference other than an action's makes the chain visible.
  if (announce) chain_notify(chain, 100);
  return chain;
}

struct tcf_chain *tcf_chain_get_by_act(struct tcf_block *block, u32 chain_index) {
  return tcf_chain_get(block, chain_index, true, true);
}

// The public put always announces; only the temporary hold in head_change_subscribe asks for
// silence.
void tcf_chain_put(struct tcf_chain *chain, bool by_act, bool explicitly_created) {
  chain_put(chain, by_act, explicitly_created, true);
}

namespace {

// `announce` false: the reference dropped was never a visible one (a hold
// taken on a chain only actions referenced), so its end is not announced.
void chain_put(struct tcf_chain *chain, bool by_act, bool explicitly_created, bool announce) {
  struct tcf_block *block = chain->block;
  mutex_lock(&block->lock);
  if (explicitly_created) {
    // Explicit creation owns a single reference, so a second attempt to drop it must leave the
    // counts alone.
    if (!chain->explicitly_created) {
      mutex_unlock(&block->lock);
      return;
    }
    chain->explicitly_created = false;
  }
  if (by_act) chain->action_refcnt--;
  unsigned int refcnt = --chain->refcnt;
  // The mirror of the announcement in tcf_chain_get: counts of 3 and 2 drop to 2 and 2, so only
  // gotos remain and the chain vanishes from view, though it is not freed.
  bool gone_visible = !by_act && chain->refcnt == chain->action_refcnt;
  bool free_block = false;
  if (!refcnt) {
    list_del(&chain->list);
    if (!chain->index) block->chain0.chain = nullptr;
    // Chains do not count on the block, so the last one has to check whether the block is already
    // dead; both conditions are read under the lock that block_put_internal uses to zero the
    // count.
    free_block = list_empty(&block->chain_list) && !refcount_read(&block->refcnt);
  }
  mutex_unlock(&block->lock);
  if (gone_visible) {
    if (announce) chain_notify(chain, 101);
    chain->flushing = false;
  }
  if (!refcnt) {
    // The template belongs to the chain and is destroyed with it; its module is put last because
    // the destroy function lives there.
    if (chain->tmplt_ops) {
      chain->tmplt_ops->tmplt_destroy(chain->tmplt_priv);
      module_put(chain->tmplt_ops->owner);
    }
    kfree_rcu(chain, rcu);
    if (free_block) block_free(block);
  }
}

}  // namespace

void tcf_chain_put_by_act(struct tcf_chain *chain) { tcf_chain_put(chain, true, false); }

// Steps a walk: passing null starts it, and each call trades the reference on the previous chain
// for one on the next. A caller that stops early must put the chain it holds. Chains held only by
// actions are skipped.
struct tcf_chain *tcf_get_next_chain(struct tcf_block *block, struct tcf_chain *chain) {
  mutex_lock(&block->lock);
  struct list_head *pos = chain ? chain->list.next : block->chain_list.next;
  struct tcf_chain *next = nullptr;
  for (; pos != &block->chain_list; pos = pos->next) {
    struct tcf_chain *c = list_entry(pos, struct tcf_chain, list);
    if (!chain_held_by_acts_only(c)) {
      next = c;
      next->refcnt++;
      break;
    }
  }
  mutex_unlock(&block->lock);
  // The old chain is put after the step, since its list link was needed to find the next one, and
  // outside block->lock, which the put takes itself.
  if (chain) tcf_chain_put(chain, false, false);
  return next;
}

// Works like tcf_get_next_chain for the instances of one chain: the reference on tp is consumed
// and the returned instance carries a new one. Needs the rtnl mutex.
struct tcf_proto *tcf_get_next_proto(struct tcf_chain *chain, struct tcf_proto *tp) {
  ASSERT_RTNL();
  mutex_lock(&chain->filter_chain_lock);
  struct tcf_proto *next;
  if (!tp) {
    next = chain->filter_chain;
  } else if (tp->deleting) {
    // The previous instance left the list: go on after its priority.
    for (next = chain->filter_chain; next && (next->deleting || next->prio <= tp->prio); next = next->next) {
    }
  } else {
    next = tp->next;
  }
  while (next && next->deleting) next = next->next;
  if (next) refcount_inc(&next->refcnt);
  mutex_unlock(&chain->filter_chain_lock);
  if (tp) proto_put(tp, true, true, nullptr);
  return next;
}

// Detaches the whole list at once, then drops the chain's reference on each instance. An instance
// someone else still holds lives on until that reference is put.
void tcf_chain_flush_filters(struct tcf_chain *chain) {
  mutex_lock(&chain->filter_chain_lock);
  struct tcf_proto *tp = chain->filter_chain;
  // All instances are marked before the list disappears, so an insert that finds the chain empty
  // still sees the old ones being destroyed and retries.
  for (struct tcf_proto *p = tp; p; p = p->next) proto_signal_destroying(chain, p);
  rcu_assign_pointer(chain->filter_chain, nullptr);
  chain0_head_change(chain, nullptr);
  chain->flushing = true;
  mutex_unlock(&chain->filter_chain_lock);
  while (tp) {
    // Read before the put, which may release the instance.
    struct tcf_proto *next = tp->next;
    proto_put(tp, true, true, nullptr);
    tp = next;
  }
  // The flush is over (callers hold the chain): a chain that stays, such as
  // an explicitly created one, takes filters again.
  mutex_lock(&chain->filter_chain_lock);
  chain->flushing = false;
  mutex_unlock(&chain->filter_chain_lock);
}

// ---- filter instances -----------------------------------------------------------------------------

struct tcf_proto *tcf_chain_find_proto(struct tcf_chain *chain, u16 protocol, u32 prio, bool prio_allocate) {
  mutex_lock(&chain->filter_chain_lock);
  struct tcf_proto *tp;
  // The list is sorted by priority, so the walk can stop at the first instance that is not lower.
  for (tp = chain->filter_chain; tp && tp->prio < prio; tp = tp->next) {
  }
  struct tcf_proto *found = nullptr;
  if (tp && tp->prio == prio) {
    if (prio_allocate || (protocol && protocol != tp->protocol)) {
      found = (struct tcf_proto *)ERR_PTR(-EINVAL);
    } else {
      refcount_inc(&tp->refcnt);
      found = tp;
    }
  }
  mutex_unlock(&chain->filter_chain_lock);
  return found;
}

// Picks a priority in front of the first instance at or above the automatic range's start, so
// newer filters run first. An empty range gives 0xC0000000; the next call computes 0xC0000000 - 1
// and masks it to 0xBFFF0000. After 0x80010000 comes 0x80000000, and once that is taken the result
// is -EINVAL. Nothing is reserved: the insert still has to check.
int tcf_auto_prio(struct tcf_chain *chain, u32 *prio) {
  constexpr u32 ask = 0x80000000u;
  mutex_lock(&chain->filter_chain_lock);
  struct tcf_proto *tp;
  for (tp = chain->filter_chain; tp && tp->prio < ask; tp = tp->next) {
  }
  int err = 0;
  if (tp && tp->prio == ask)
    err = -EINVAL;
  else
    *prio = tp ? ((tp->prio - 1) & 0xFFFF0000u) : 0xC0000000u;
  mutex_unlock(&chain->filter_chain_lock);
  return err;
}

// The instance is not in the chain yet and holds no reference on it, so the caller must keep the
// chain alive until tcf_chain_insert_proto, or drop the instance with tcf_proto_discard. On
// success it carries the caller's one reference and a reference on the kind's module.
struct tcf_proto *tcf_proto_create(const char *kind, u16 protocol, u32 prio, struct tcf_chain *chain,
                                   bool rtnl_held, struct netlink_extended_ack *extack) {
  struct tcf_proto *tp = (struct tcf_proto *)kzalloc(sizeof(*tp), GFP_KERNEL);
  if (!tp) return (struct tcf_proto *)ERR_PTR(-ENOBUFS);
  const struct tcf_proto_ops *ops = tcf_kind_find(kind, rtnl_held, extack);
  if (IS_ERR(ops)) {
    kfree(tp);
    return (struct tcf_proto *)ops;
  }
  tp->ops = ops;
  tp->classify = ops->classify;
  tp->protocol = protocol;
  tp->prio = prio;
  tp->chain = chain;
  refcount_set(&tp->refcnt, 1);
  int err = ops->init(tp);
  if (err) {
    module_put(ops->owner);
    kfree(tp);
    return (struct tcf_proto *)ERR_PTR(err);
  }
  return tp;
}

// Links tp in priority order. The chain takes its own reference, so the caller still has to put
// the one it holds. -EAGAIN asks for a replay because a flush or a teardown is under way; -EEXIST
// means another instance got the priority first.
int tcf_chain_insert_proto(struct tcf_chain *chain, struct tcf_proto *tp) {
  if (proto_is_destroying(chain, tp->prio, tp->protocol)) return -EAGAIN;
  mutex_lock(&chain->filter_chain_lock);
  if (chain->flushing) {
    mutex_unlock(&chain->filter_chain_lock);
    return -EAGAIN;
  }
  struct tcf_proto **pprev = &chain->filter_chain;
  while (*pprev && (*pprev)->prio < tp->prio) pprev = &(*pprev)->next;
  if (*pprev && (*pprev)->prio == tp->prio) {
    mutex_unlock(&chain->filter_chain_lock);
    return -EEXIST;
  }
  // The instance refers to its chain; the chain holds a reference on it.
  mutex_lock(&chain->block->lock);
  chain->refcnt++;
  mutex_unlock(&chain->block->lock);
  refcount_inc(&tp->refcnt);
  // The instance must point at its successor before it becomes reachable; readers without a lock
  // could otherwise see a cut-off list.
  tp->next = *pprev;
  if (pprev == &chain->filter_chain) chain0_head_change(chain, tp);
  rcu_assign_pointer(*pprev, tp);
  mutex_unlock(&chain->filter_chain_lock);
  return 0;
}

void tcf_proto_put(struct tcf_proto *tp, bool rtnl_held, struct netlink_extended_ack *extack) {
  proto_put(tp, rtnl_held, true, extack);
}

namespace {

// Takes tp, found at *pprev, out of its chain: marks it deleting, tells the
// waiters, unlinks it, drops the chain lock the caller holds and puts it.
void unlink_locked_and_put(struct tcf_chain *chain, struct tcf_proto **pprev, struct tcf_proto *tp, bool rtnl_held,
                           struct netlink_extended_ack *extack) {
  // tcf_get_next_proto relies on this mark to know that the instance's own next pointer can no
  // longer be followed.
  tp->deleting = true;
  proto_signal_destroying(chain, tp);
  if (pprev == &chain->filter_chain) chain0_head_change(chain, tp->next);
  // tp->next itself is left untouched, so a reader standing on tp can still finish its walk.
  rcu_assign_pointer(*pprev, tp->next);
  mutex_unlock(&chain->filter_chain_lock);
  proto_put(tp, rtnl_held, true, extack);
}

}  // namespace

// Removes tp only if it has no filters left, and quietly does nothing if it is no longer in the
// chain. The caller's own reference is not consumed; the one dropped is the chain's.
void tcf_chain_delete_empty(struct tcf_chain *chain, struct tcf_proto *tp, bool rtnl_held,
                            struct netlink_extended_ack *extack) {
  mutex_lock(&chain->filter_chain_lock);
  struct tcf_proto **pprev = &chain->filter_chain;
  while (*pprev && *pprev != tp) pprev = &(*pprev)->next;
  if (!*pprev || WARN_ON(tp->deleting)) {
    mutex_unlock(&chain->filter_chain_lock);
    return;
  }
  // A kind that provides delete_empty makes the decision itself; one without it is treated as
  // empty.
  bool empty = tp->ops->delete_empty ? tp->ops->delete_empty(tp) : (tp->deleting = true);
  if (!empty) {
    mutex_unlock(&chain->filter_chain_lock);
    return;
  }
  unlink_locked_and_put(chain, pprev, tp, rtnl_held, extack);
}

// Unlike tcf_chain_delete_empty, this removes the instance whatever it contains, and one already
// being deleted is ignored without a warning.
void tcf_chain_tp_delete(struct tcf_chain *chain, struct tcf_proto *tp, bool rtnl_held,
                         struct netlink_extended_ack *extack) {
  mutex_lock(&chain->filter_chain_lock);
  struct tcf_proto **pprev = &chain->filter_chain;
  while (*pprev && *pprev != tp) pprev = &(*pprev)->next;
  if (!*pprev || tp->deleting) {
    mutex_unlock(&chain->filter_chain_lock);
    return;
  }
  unlink_locked_and_put(chain, pprev, tp, rtnl_held, extack);
}

// For an instance that was created but never inserted: unlike proto_destroy it puts no chain
// reference and sends no destroyed signal, as neither was set up.
void tcf_proto_discard(struct tcf_proto *tp, bool rtnl_held) {
  tp->ops->destroy(tp, rtnl_held, nullptr);
  module_put(tp->ops->owner);
  call_rcu(&tp->rcu, proto_free_rcu);
}

// The caller must hold block->lock here and in the create function below; the lookup result
// carries no reference.
struct tcf_chain *tcf_chain_lookup_locked(struct tcf_block *block, u32 index) { return chain_lookup(block, index); }
struct tcf_chain *tcf_chain_create_locked(struct tcf_block *block, u32 index) { return chain_create(block, index); }
bool tcf_chain_held_by_acts_only(const struct tcf_chain *chain) { return chain_held_by_acts_only(chain); }

// ---- blocks ---------------------------------------------------------------------------------------

void tcf_block_hold(struct tcf_block *block) { refcount_inc(&block->refcnt); }
// Without a qdisc there is no binding to undo, so only the count is dropped.
void tcf_block_release(struct tcf_block *block) { block_put_internal(block, nullptr, 0); }

// Takes no reference: a caller that keeps the block must pin it, and must allow for a count that
// is already zero.
struct tcf_block *tcf_block_lookup(struct net_namespace *net, u32 block_index) {
  return (struct tcf_block *)idr_find(block_table(net), block_index);
}

// Binds q to the block named by ei->block_index, creating the block if needed; index 0 always
// makes a private one. Each step is undone in reverse order on failure, and *p_block is written
// only on success.
int tcf_block_get_ext(struct tcf_block **p_block, struct Qdisc *q, struct tcf_block_binding *ei,
                      struct netlink_extended_ack *extack) {
  struct net_device *dev = qdisc_dev(q);
  struct net_namespace *net = dev ? dev_net(dev) : &init_net;
  struct tcf_block *block = nullptr;
  int err;
  if (ei->block_index) {
    block = tcf_block_lookup(net, ei->block_index);
    // A block still in the table may have lost its last reference; raising the count from zero
    // would revive it in mid-teardown, so it is treated as absent.
    if (block && !refcount_inc_not_zero(&block->refcnt)) block = nullptr;
  }
  if (!block) {
    block = block_create(net, q, ei->block_index, extack);
    if (IS_ERR(block)) return (int)PTR_ERR(block);
    if (ei->block_index) {
      u32 id = ei->block_index;
      // The requested index is both start and limit, so the block gets exactly that number or the
      // call fails, for instance because the index is still taken.
      err = idr_alloc_u32(block_table(net), block, &id, id, GFP_KERNEL);
      if (err) {
        kfree(block);
        return err;
      }
    }
  }
  err = owner_add(block, q, ei->binder_type);
  if (err) goto err_owner;
  err = head_change_subscribe(block, ei, extack);
  if (err) goto err_subscribe;
  err = tcf_block_offload_bind(block, q, ei->binder_type, extack);
  if (err) goto err_offload;
  *p_block = block;
  return 0;
err_offload:
  head_change_unsubscribe(block, ei);
err_subscribe:
  owner_del(block, q, ei->binder_type);
err_owner:
  // Covers both cases: a block created above is freed, while a shared block found in the table
  // merely loses the reference just taken.
  block_put_internal(block, nullptr, 0);
  return err;
}

int tcf_block_get(struct tcf_block **p_block, struct tcf_proto **p_filter_chain, struct Qdisc *q,
                  struct netlink_extended_ack *extack) {
  struct tcf_block_binding ei = {};
  ei.chain_head_change = head_change_to_list;
  ei.chain_head_change_priv = p_filter_chain;
  WARN_ON(!p_filter_chain);
  return tcf_block_get_ext(p_block, q, &ei, extack);
}

// Undoes tcf_block_get_ext: ei must name the same callback, private pointer and binder type. The
// subscriber goes first, so the qdisc's list pointer is cleared before the block can be torn down.
void tcf_block_put_ext(struct tcf_block *block, struct Qdisc *q, struct tcf_block_binding *ei) {
  if (!block) return;
  head_change_unsubscribe(block, ei);
  owner_del(block, q, ei->binder_type);
  block_put_internal(block, q, ei->binder_type);
}

void tcf_block_put(struct tcf_block *block) {
  if (!block) return;
  struct tcf_block_binding ei = {};
  ei.binder_type = 0;
  // The private binding's callback writes the qdisc's list pointer; any
  // subscriber matches when none is named.
  tcf_block_put_ext(block, block->q, &ei);
}

// Sets the flag for bindings still to come and applies it to those already listed; the clsact
// binder types are left out in both places.
void tcf_block_netif_keep_dst(struct tcf_block *block) {
  block->keep_dst = true;
  struct tcf_block_owner *owner;
  list_for_each_entry(owner, &block->owner_list, list) {
    if (owner->binder_type != TCF_BINDER_CLSACT_INGRESS && owner->binder_type != TCF_BINDER_CLSACT_EGRESS)
      clear_keep_dst_flags(owner->q);
  }
}

// ---- qdisc event hooks ----------------------------------------------------------------------------

namespace {

// Leaves *index alone when the attribute is absent, so the callers preset it to 0 and can tell
// absent from given; an explicit 0 is an error.
int qevent_block_index(struct nlattr *attr, u32 *index, struct netlink_extended_ack *extack) {
  if (!attr) return 0;
  *index = nla_get_u32(attr);
  if (!*index) {
    if (extack) extack->msg = "Block number may not be zero";
    return -EINVAL;
  }
  return 0;
}

void qevent_head_change(struct tcf_proto *tp_head, void *priv) {
  struct tcf_qevent *qe = (struct tcf_qevent *)priv;
  rcu_assign_pointer(qe->filter_chain, tp_head);
}

}  // namespace

// A missing attribute is success with nothing bound: info.block_index keeps its value, and the
// other hooks take 0 there to mean an unused event. The event itself is the subscriber, so qe must
// stay in place until tcf_qevent_destroy.
int tcf_qevent_init(struct tcf_qevent *qe, struct Qdisc *sch, int binder_type, struct nlattr *block_index_attr,
                    struct netlink_extended_ack *extack) {
  u32 index = 0;
  int err = qevent_block_index(block_index_attr, &index, extack);
  if (err || !index) return err;
  qe->info.binder_type = binder_type;
  qe->info.chain_head_change = qevent_head_change;
  qe->info.chain_head_change_priv = qe;
  qe->info.block_index = index;
  return tcf_block_get_ext(&qe->block, sch, &qe->info, extack);
}

int tcf_qevent_validate_change(struct tcf_qevent *qe, struct nlattr *block_index_attr,
                               struct netlink_extended_ack *extack) {
  u32 index = 0;
  int err = qevent_block_index(block_index_attr, &index, extack);
  // Leaving the attribute out of a change request keeps the current block; naming one is accepted
  // only if it is the same.
  if (err || !block_index_attr) return err;
  if (index != qe->info.block_index) {
    if (extack) extack->msg = "Change of blocks is not supported";
    return -EINVAL;
  }
  return 0;
}

void tcf_qevent_destroy(struct tcf_qevent *qe, struct Qdisc *sch) {
  if (qe->info.block_index) tcf_block_put_ext(qe->block, sch, &qe->info);
}

int tcf_qevent_dump(struct skbuff *skb, int attr_name, struct tcf_qevent *qe) {
  if (!qe->info.block_index) return 0;
  return nla_put_u32(skb, attr_name, qe->info.block_index);
}

// Returns the packet when the qdisc should go on with it, or null when a verdict took it; *ret is
// set only in the null case. With no filters bound the packet passes straight through.
struct skbuff *tcf_qevent_handle(struct tcf_qevent *qe, struct Qdisc *sch, struct skbuff *skb,
                                 struct skbuff **to_free, int *ret) {
  struct tcf_proto *fl = rcu_dereference(qe->filter_chain);
  if (!fl) return skb;
  struct tcf_result res = {};
  switch (tcf_classify(skb, fl, &res, false)) {
  case TC_ACT_SHOT:
    sch->qstats.drops++;
    // The packet is pushed onto the caller's to_free list rather than freed here, so the caller
    // can release it later.
    skb->next = *to_free;
    *to_free = skb;
    *ret = 0x20000;
    return nullptr;
  case TC_ACT_STOLEN:
  case TC_ACT_QUEUED:
  case TC_ACT_TRAP:
    skb->next = *to_free;
    *to_free = skb;
    *ret = 0x10000;
    return nullptr;
  case TC_ACT_REDIRECT:
    // The redirect a classifier program chose takes the packet.
    skb_apply_bpf_redirect(skb);
    *ret = 0x10000;
    return nullptr;
  default:
    return skb;
  }
}

namespace {

// The workqueue is created before the namespace hooks and is ordered, so deferred filter work runs
// one item at a time. If the registration fails, the pointer is reset, which
// unregister_tcf_proto_ops checks for.
int tc_filter_init(void) {
  tc_filter_wq = alloc_ordered_workqueue("tc_filter_workqueue", 0);
  if (!tc_filter_wq) return -ENOMEM;
  int err = register_pernet_subsys(&block_net_ops);
  if (err) {
    destroy_workqueue(tc_filter_wq);
    tc_filter_wq = nullptr;
  }
  return err;
}
subsys_initcall(tc_filter_init);

}  // namespace
