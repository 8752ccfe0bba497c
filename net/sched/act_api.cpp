// Traffic-control actions: the kind registry, the per-namespace index tables
// of each kind, creating, binding and releasing actions, the run of an
// action list and the dump of one action.
#include "net/act_api.h"
#include "net/gen_stats.h"
#include "net/netlink.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

// Keeps the list of action kinds, tracks the actions of each table by index, and takes an action
// from request through packet processing to release. tcf_action_create_list loads the kinds, lets
// each kind's init find or make its action, then publishes the batch; tcf_action_exec runs such an
// array on a packet. A new index has two stages: tcf_idr_check_alloc reserves it with the busy()
// marker, then tcf_idr_insert_many swaps in the action or tcf_idr_cleanup gives it back. Lookups
// and releases change reference counts under the table's mutex, so a found action cannot vanish
// before it is referenced.
LIST_HEAD(act_kinds);
DEFINE_SPINLOCK(act_kinds_lock);

// A reserved index maps to this until its action is published.
inline void *busy() { return ERR_PTR(-EBUSY); }

// The constexpr constructor fills the table at compile time, and slots left at zero put no rule on
// their attribute. A bitfield entry refuses bits outside its mask: with mask 3 a value of 4 is
// rejected.
struct action_policy_table {
  struct nla_policy p[TCA_ACT_MAX + 1];
  constexpr action_policy_table() : p{} {
    p[TCA_ACT_KIND].type = NLA_STRING;
    p[TCA_ACT_INDEX].type = NLA_U32;
    p[TCA_ACT_COOKIE].type = NLA_BINARY;
    p[TCA_ACT_COOKIE].len = TC_COOKIE_MAX_SIZE;
    // The options (2) carry no rule: the kind parses them.
    p[TCA_ACT_FLAGS].type = NLA_BITFIELD32;
    p[TCA_ACT_FLAGS].bitfield32_valid = TCA_ACT_FLAGS_NO_PERCPU_STATS;
    p[TCA_ACT_HW_STATS].type = NLA_BITFIELD32;
    p[TCA_ACT_HW_STATS].bitfield32_valid = 3;
  }
};
constexpr action_policy_table action_policy_tbl;

void cookie_free_rcu(struct rcu_entry *h) {
  struct tc_cookie *c = container_of(h, struct tc_cookie, rcu);
  kfree(c->data);
  kfree(c);
}

// The atomic exchange hands the old cookie to exactly one caller, so two concurrent replacements
// cannot free the same one. The free waits for a grace period because dump_head reads the cookie
// through rcu_dereference. A null c just removes the cookie.
void cookie_replace(struct tc_action *a, struct tc_cookie *c) {
  struct tc_cookie *old = __atomic_exchange_n(&a->act_cookie, c, __ATOMIC_SEQ_CST);
  if (old) call_rcu(&old->rcu, cookie_free_rcu);
}

// tcf_idr_create also comes here when only some of the allocations succeeded, so any of these
// pointers may be null.
void free_cpu_stats(struct tc_action *a) {
  free_percpu(a->cpu_bstats);
  free_percpu(a->cpu_bstats_hw);
  free_percpu(a->cpu_qstats);
  a->cpu_bstats = a->cpu_bstats_hw = nullptr;
  a->cpu_qstats = nullptr;
}

// The order matters: the kind's cleanup sees the action still whole, and the rate estimator, which
// was set up on cpu_bstats, stops before those counters are freed. The index must already be out
// of the table. Since a is gone on return, a caller that still has to put the module reads a->ops
// beforehand.
void free_action(struct tc_action *a) {
  if (a->ops->cleanup) a->ops->cleanup(a);
  gen_kill_estimator(&a->tcfa_rate_est);
  free_cpu_stats(a);
  cookie_replace(a, nullptr);
  if (a->goto_chain) tcf_chain_put_by_act(a->goto_chain);
  kfree(a);
}

// Drops one reference (and a bind); the last one removes the index under
// the table lock and frees the action: true then.
bool release_action(struct tc_action *a, bool bind) {
  struct tcf_idrinfo *idrinfo = a->idrinfo;
  // tcf_idr_search and tcf_idr_check_alloc raise the count under this same mutex, so nobody can
  // pick the action up between its count reaching zero and idr_remove. With a count of 2, the
  // first release returns false and the second unlinks and frees.
  mutex_lock(&idrinfo->lock);
  if (bind) a->tcfa_bindcnt--;
  if (!refcount_dec_and_test(&a->tcfa_refcnt)) {
    mutex_unlock(&idrinfo->lock);
    return false;
  }
  idr_remove(&idrinfo->action_idr, a->tcfa_index);
  mutex_unlock(&idrinfo->lock);
  free_action(a);
  return true;
}

struct tc_cookie *cookie_copy(const struct nlattr *attr) {
  struct tc_cookie *c = (struct tc_cookie *)kzalloc(sizeof(*c), GFP_KERNEL);
  if (!c) return nullptr;
  c->data = (u8 *)kmemdup(nla_data(attr), (size_t)nla_len(attr), GFP_KERNEL);
  if (!c->data) {
    kfree(c);
    return nullptr;
  }
  c->len = (u32)nla_len(attr);
  return c;
}

}  // namespace

const struct nla_policy *tcf_action_entry_policy() { return action_policy_tbl.p; }

// ---- registry -------------------------------------------------------------------------------------

int tcf_register_action(struct tc_action_kind *kind, struct pernet_ops_record *ops) {
  // These five callbacks are called elsewhere without a null test, so a kind lacking one is
  // refused here. cleanup and get_fill_size are optional and tested before use.
  if (!kind->act || !kind->dump || !kind->init || !kind->walk || !kind->lookup) return -EINVAL;
  // The per-namespace state comes up before the kind is listed, because a request can find the
  // kind as soon as the list holds it. A duplicate id or name undoes this step again.
  if (ops) {
    int err = register_pernet_subsys(ops);
    if (err) return err;
  }
  spin_lock(&act_kinds_lock);
  struct tc_action_kind *k;
  list_for_each_entry(k, &act_kinds, head) {
    if (k->id == kind->id || !strcmp(k->kind, kind->kind)) {
      spin_unlock(&act_kinds_lock);
      if (ops) unregister_pernet_subsys(ops);
      return -EEXIST;
    }
  }
  list_add_tail(&kind->head, &act_kinds);
  spin_unlock(&act_kinds_lock);
  return 0;
}

int tcf_unregister_action(struct tc_action_kind *kind, struct pernet_ops_record *ops) {
  int err = -ENOENT;
  spin_lock(&act_kinds_lock);
  struct tc_action_kind *k;
  list_for_each_entry(k, &act_kinds, head) {
    if (k == kind) {
      list_del(&kind->head);
      err = 0;
      break;
    }
  }
  spin_unlock(&act_kinds_lock);
  // Teardown runs in the reverse order: the kind is off the list before its per-namespace state
  // goes, and a kind that was never listed leaves that state alone.
  if (!err && ops) unregister_pernet_subsys(ops);
  return err;
}

const struct tc_action_kind *tc_action_kind_lookup(const char *name) {
  const struct tc_action_kind *found = nullptr;
  if (!name) return nullptr;
  spin_lock(&act_kinds_lock);
  struct tc_action_kind *k;
  list_for_each_entry(k, &act_kinds, head) {
    if (!strcmp(name, k->kind)) {
      // The module reference is taken while the lock still keeps the kind listed. If the module is
      // already unloading, the result is null, as for an unknown name. A caller that gets a kind
      // must module_put its owner.
      if (try_module_get(k->owner)) found = k;
      break;
    }
  }
  spin_unlock(&act_kinds_lock);
  return found;
}

const struct tc_action_kind *tc_action_kind_lookup_attr(const struct nlattr *kind) {
  if (!kind) return nullptr;
  const struct tc_action_kind *found = nullptr;
  spin_lock(&act_kinds_lock);
  struct tc_action_kind *k;
  list_for_each_entry(k, &act_kinds, head) {
    if (!nla_strcmp(kind, k->kind)) {
      if (try_module_get(k->owner)) found = k;
      break;
    }
  }
  spin_unlock(&act_kinds_lock);
  return found;
}

// Finds the kind by name, or by the kind attribute inside nla when name is null, and tries to load
// a module for an unknown one. The result is a kind with a module reference, -EAGAIN after a load
// that worked, or another error. tcf_action_create_list passes -EAGAIN up and action_add then
// tries again.
const struct tc_action_kind *tc_action_load_kind(const char *name, struct nlattr *nla, bool rtnl_held,
                                                 struct netlink_extended_ack *extack) {
  char act_name[16];
  if (name) {
    if (strlen(name) >= sizeof(act_name)) {
      if (extack) extack->msg = "TC action name too long";
      return (const struct tc_action_kind *)ERR_PTR(-EINVAL);
    }
    strcpy(act_name, name);
  } else {
    struct nlattr *tb[TCA_ACT_MAX + 1];
    int err = nla_parse_nested_deprecated(tb, TCA_ACT_MAX, nla, action_policy_tbl.p, extack);
    if (err < 0) return (const struct tc_action_kind *)ERR_PTR(err);
    if (!tb[TCA_ACT_KIND]) {
      if (extack) extack->msg = "TC action kind must be specified";
      return (const struct tc_action_kind *)ERR_PTR(-EINVAL);
    }
    // nla_strlcpy returns the source length, so 16 or more means the copy was cut. A name of 15
    // characters still fits with its terminator.
    if (nla_strlcpy(act_name, tb[TCA_ACT_KIND], sizeof(act_name)) >= sizeof(act_name)) {
      if (extack) extack->msg = "TC action name too long";
      return (const struct tc_action_kind *)ERR_PTR(-EINVAL);
    }
  }
  const struct tc_action_kind *kind = tc_action_kind_lookup(act_name);
  if (kind) return kind;
  // The name fits 15 characters; the loader is given no path.
  if (!strchr(act_name, '/')) {
    if (rtnl_held) rtnl_unlock_plain();
    request_module("act_%s", act_name);
    if (rtnl_held) rtnl_lock();
    kind = tc_action_kind_lookup(act_name);
    if (kind) {
      // The mutex was dropped meanwhile: the caller replays its request.
      module_put(kind->owner);
      return (const struct tc_action_kind *)ERR_PTR(-EAGAIN);
    }
  }
  if (extack) extack->msg = "Failed to load TC action module";
  return (const struct tc_action_kind *)ERR_PTR(-ENOENT);
}

// ---- index tables ---------------------------------------------------------------------------------

void tcf_idrinfo_init(struct tcf_idrinfo *idrinfo, struct net_namespace *net) {
  mutex_init(&idrinfo->lock);
  idr_init_base(&idrinfo->action_idr, 1);
  idrinfo->net = net;
}

// Returns 1 with a referenced action in *a, 0 with the index reserved and *a null, or a negative
// error. After 0 the caller owns the reservation and must end it through tcf_idr_insert_many or
// tcf_idr_cleanup, because other requests for that index loop here until the marker is gone.
int tcf_idr_check_alloc(struct tcf_idrinfo *idrinfo, u32 *index, struct tc_action **a, int bind) {
  for (;;) {
    mutex_lock(&idrinfo->lock);
    if (*index) {
      void *p = idr_find(&idrinfo->action_idr, *index);
      if (p == busy()) {
        // Another request is creating this index: wait for it.
        mutex_unlock(&idrinfo->lock);
        continue;
      }
      if (p) {
        struct tc_action *found = (struct tc_action *)p;
        refcount_inc(&found->tcfa_refcnt);
        if (bind) found->tcfa_bindcnt++;
        *a = found;
        mutex_unlock(&idrinfo->lock);
        return 1;
      }
      u32 id = *index;
      // Start and limit are both *index, so the allocator can only grant that very number or fail.
      int err = idr_alloc_u32(&idrinfo->action_idr, busy(), &id, *index, GFP_KERNEL);
      mutex_unlock(&idrinfo->lock);
      *a = nullptr;
      return err;
    }
    // Index 0 on input means any index: the lowest free one from 1 up is reserved and written
    // back. With 1 and 2 taken the caller gets 3.
    u32 id = 1;
    int err = idr_alloc_u32(&idrinfo->action_idr, busy(), &id, 0xFFFFFFFFu, GFP_KERNEL);
    mutex_unlock(&idrinfo->lock);
    if (!err) *index = id;
    *a = nullptr;
    return err;
  }
}

void tcf_idr_cleanup(struct tcf_idrinfo *idrinfo, u32 index) {
  mutex_lock(&idrinfo->lock);
  void *p = idr_remove(&idrinfo->action_idr, index);
  // Only a reservation may be given back this way; a real action in the slot would be unlinked
  // here without being freed.
  WARN_ON(p != busy());
  mutex_unlock(&idrinfo->lock);
}

// Builds the action without entering it in the table; its index stays reserved until
// tcf_idr_insert_many. The one reference set here is the creation reference: with bind it also
// counts as a bind, otherwise it stays with the table until a delete or flush drops it.
int tcf_idr_create(struct tcf_idrinfo *idrinfo, u32 index, struct nlattr *est, struct tc_action **a,
                   const struct tc_action_kind *kind, int bind, bool cpustats, u32 flags) {
  struct tc_action *p = (struct tc_action *)kzalloc(kind->size, GFP_KERNEL);
  if (!p) return -ENOMEM;
  refcount_set(&p->tcfa_refcnt, 1);
  if (bind) p->tcfa_bindcnt = 1;
  if (cpustats) {
    p->cpu_bstats = (struct gnet_stats_basic *)__alloc_percpu(sizeof(struct gnet_stats_basic), 8);
    p->cpu_bstats_hw = (struct gnet_stats_basic *)__alloc_percpu(sizeof(struct gnet_stats_basic), 8);
    p->cpu_qstats = (struct gnet_stats_queue *)__alloc_percpu(sizeof(struct gnet_stats_queue), 4);
    // All three must exist, because tcf_action_update_stats tests only cpu_bstats before it uses
    // the other two.
    if (!p->cpu_bstats || !p->cpu_bstats_hw || !p->cpu_qstats) {
      free_cpu_stats(p);
      kfree(p);
      return -ENOMEM;
    }
  }
  p->tcfa_index = index;
  p->tcfa_tm.install = jiffies;
  p->tcfa_tm.lastuse = jiffies;
  p->tcfa_tm.firstuse = 0;
  p->tcfa_flags = flags;
  p->hw_stats = TCA_ACT_HW_STATS_ANY;
  if (est) {
    int err = gen_new_estimator(&p->tcfa_bstats, p->cpu_bstats, &p->tcfa_rate_est, nullptr, nullptr, est);
    if (err) {
      free_cpu_stats(p);
      kfree(p);
      return err;
    }
  }
  p->idrinfo = idrinfo;
  // The module reference comes after every step that can fail, so the error paths above have none
  // to return. It lasts as long as the action, and whoever frees the action puts it.
  __module_get(kind->owner);
  p->ops = kind;
  *a = p;
  return 0;
}

int tcf_idr_create_from_flags(struct tcf_idrinfo *idrinfo, u32 index, struct nlattr *est, struct tc_action **a,
                              const struct tc_action_kind *kind, int bind, u32 flags) {
  return tcf_idr_create(idrinfo, index, est, a, kind, bind, !(flags & TCA_ACT_FLAGS_NO_PERCPU_STATS), flags);
}

// Runs once the whole batch exists, so other requests cannot find a new action from a batch that
// later fails. Replacing a reserved slot needs no memory, which is why no error is returned.
void tcf_idr_insert_many(struct tc_action *actions[]) {
  for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
    struct tc_action *a = actions[i];
    mutex_lock(&a->idrinfo->lock);
    // Only a reservation is replaced; an existing action is already there.
    if (idr_find(&a->idrinfo->action_idr, a->tcfa_index) == busy())
      idr_replace(&a->idrinfo->action_idr, a, a->tcfa_index);
    mutex_unlock(&a->idrinfo->lock);
  }
}

int tcf_idr_search(struct tcf_idrinfo *idrinfo, struct tc_action **a, u32 index) {
  mutex_lock(&idrinfo->lock);
  void *p = idr_find(&idrinfo->action_idr, index);
  // A reserved index counts as not found, since its action is not published yet; unlike
  // tcf_idr_check_alloc, this does not wait for it.
  if (IS_ERR_OR_NULL(p)) {
    mutex_unlock(&idrinfo->lock);
    return 0;
  }
  struct tc_action *found = (struct tc_action *)p;
  refcount_inc(&found->tcfa_refcnt);
  mutex_unlock(&idrinfo->lock);
  *a = found;
  return 1;
}

// For a caller that has dropped the last reference and removed the index itself, perhaps while
// holding the table lock that tcf_idr_release would take again.
void tcf_action_destroy_unlinked(struct tc_action *a) {
  const struct tc_action_kind *kind = a->ops;
  free_action(a);
  module_put(kind->owner);
}

int tcf_idr_release(struct tc_action *a, bool bind) {
  if (!a) return 0;
  const struct tc_action_kind *kind = a->ops;
  if (release_action(a, bind)) {
    module_put(kind->owner);
    return 1;
  }
  return 0;
}

void tcf_idrinfo_destroy(const struct tc_action_kind *kind, struct tcf_idrinfo *idrinfo) {
  u32 id = 0;
  void *p;
  // idr_get_next_ul moves id to the next used index at or above it, so the walk goes on from id +
  // 1. After 0xFFFFFFFF that wraps to 0 and the walk must stop, or it would start over.
  while ((p = idr_get_next_ul(&idrinfo->action_idr, &id))) {
    if (IS_ERR(p)) {
      // A reservation at the last index ends the walk.
      if (!++id) break;
      continue;
    }
    struct tc_action *a = (struct tc_action *)p;
    // An action a filter still holds keeps the table.
    if (a->tcfa_bindcnt > 0) return;
    u32 next = id + 1;
    if (release_action(a, false)) module_put(kind->owner);
    id = next;
    if (!id) break;
  }
  idr_destroy(&idrinfo->action_idr);
}

// ---- running actions ------------------------------------------------------------------------------

int tcf_action_exec(struct skbuff *skb, struct tc_action **actions, int nr_actions, struct tcf_result *res) {
  // The skip mark is used up by one pass: the packet leaves with TC_ACT_OK and the next list it
  // meets runs normally.
  if (skb->classify_skip) {
    skb->classify_skip = 0;
    return TC_ACT_OK;
  }
  int jmp_ttl = TCA_ACT_MAX_PRIO;
  int ret = TC_ACT_OK;
  int skip = 0;
restart:
  for (int i = 0; i < nr_actions; i++) {
    if (skip) {
      skip--;
      continue;
    }
    const struct tc_action *a = actions[i];
    int repeat_ttl = TCA_ACT_MAX_PRIO;
    // An action that keeps asking for a repeat runs at most TCA_ACT_MAX_PRIO times; after that the
    // packet goes on with TC_ACT_OK.
    do {
      ret = a->ops->act(skb, a, res);
    } while (ret == TC_ACT_REPEAT && --repeat_ttl > 0);
    if (ret == TC_ACT_REPEAT) {
      if (net_ratelimit()) pr_warn("TC_ACT_REPEAT abuse ?\n");
      return TC_ACT_OK;
    }
    if (tc_act_ext_cmp(ret, TC_ACT_JUMP)) {
      // The jump count is measured from the start of the list, not from the current action. In a
      // list of four, a jump of 3 restarts the loop, skips actions 0 to 2 and runs action 3. A
      // jump can therefore lead backwards, and jmp_ttl bounds the restarts so that a cycle ends
      // with TC_ACT_OK.
      int n = (int)((u32)ret & TC_ACT_JUMP_MASK);
      if (!n || n > nr_actions) return TC_ACT_OK;
      if (--jmp_ttl == 0) return TC_ACT_OK;
      // A jump over every action ends the list with the jump itself.
      if (n == nr_actions) return ret;
      skip = n;
      goto restart;
    }
    if (tc_act_ext_cmp(ret, TC_ACT_GOTO_CHAIN)) {
      // The pointer is read once because tcf_action_set_ctrlact can replace it while packets run.
      // Without a chain the packet is dropped; otherwise res->goto_tp tells the caller which
      // filter comes next.
      struct tcf_chain *chain = READ_ONCE(a->goto_chain);
      if (!chain) {
        if (net_ratelimit()) pr_warn("can't go to NULL chain!\n");
        return TC_ACT_SHOT;
      }
      res->goto_tp = rcu_dereference(chain->filter_chain);
      return ret;
    }
    if (ret != TC_ACT_PIPE) return ret;
  }
  return ret;
}

// Accepts a plain verdict, a jump or a goto-chain. A jump count is not checked here, as the list
// length is unknown; tcf_action_exec checks it for each packet. A goto-chain needs tp to find the
// block, so it fails with the null tp that action_add supplies.
int tcf_action_check_ctrlact(int action, struct tcf_proto *tp, struct tcf_chain **newchain,
                             struct netlink_extended_ack *extack) {
  int opcode = (int)((u32)action & 0xF0000000u);
  bool valid = (action >= TC_ACT_UNSPEC && action <= TC_ACT_TRAP) || opcode == TC_ACT_JUMP ||
               opcode == TC_ACT_GOTO_CHAIN;
  if (!valid) {
    if (extack) extack->msg = "invalid control action";
    return -EINVAL;
  }
  if (opcode == TC_ACT_GOTO_CHAIN) {
    if (!tp || !newchain) {
      if (extack) extack->msg = "can't goto NULL proto/chain";
      return -EINVAL;
    }
    *newchain = tcf_chain_get_by_act(tp->chain->block, (u32)action & TC_ACT_EXT_VAL_MASK);
    if (!*newchain) {
      if (extack) extack->msg = "can't allocate goto_chain";
      return -ENOMEM;
    }
  }
  return 0;
}

// Returns the previous chain instead of putting it, so its reference passes to the caller. The
// reference on the new chain belongs to the action, and free_action puts it.
struct tcf_chain *tcf_action_set_ctrlact(struct tc_action *a, int action, struct tcf_chain *goto_chain) {
  a->tcfa_action = action;
  struct tcf_chain *old = a->goto_chain;
  rcu_assign_pointer(a->goto_chain, goto_chain);
  return old;
}

// Hardware traffic counts twice: 1000 bytes with hw set raise both the total and the hardware
// counter by 1000. Without per-processor copies the counters inside the action are used.
void tcf_action_update_stats(struct tc_action *a, u64 bytes, u64 packets, u64 drops, bool hw) {
  if (a->cpu_bstats) {
    struct gnet_stats_basic *b = this_cpu_ptr(a->cpu_bstats);
    b->bytes += bytes;
    b->packets += packets;
    this_cpu_ptr(a->cpu_qstats)->drops += (u32)drops;
    if (hw) {
      struct gnet_stats_basic *h = this_cpu_ptr(a->cpu_bstats_hw);
      h->bytes += bytes;
      h->packets += packets;
    }
    return;
  }
  a->tcfa_bstats.bytes += bytes;
  a->tcfa_bstats.packets += packets;
  a->tcfa_qstats.drops += (u32)drops;
  if (hw) {
    a->tcfa_bstats_hw.bytes += bytes;
    a->tcfa_bstats_hw.packets += packets;
  }
}

// ---- creating and releasing -----------------------------------------------------------------------

struct tc_action *tcf_action_create_one(struct net_namespace *net, struct tcf_proto *tp, struct nlattr *nla,
                                        struct nlattr *est, const char *name, bool ovr, bool bind,
                                        const struct tc_action_kind *kind, int *init_res, bool rtnl_held,
                                        struct netlink_extended_ack *extack) {
  struct tc_action *a = nullptr;
  struct tc_cookie *cookie = nullptr;
  u8 hw_stats = TCA_ACT_HW_STATS_ANY;
  int err;
  // With a name given, nla goes to the kind whole, and there is no cookie, flag or
  // hardware-statistics attribute to read. Otherwise nla is one action entry and the kind gets
  // only its options.
  if (name) {
    err = kind->init(net, nla, est, &a, ovr, bind, rtnl_held, tp, 0, extack);
  } else {
    struct nlattr *tb[TCA_ACT_MAX + 1];
    err = nla_parse_nested_deprecated(tb, TCA_ACT_MAX, nla, action_policy_tbl.p, extack);
    if (err < 0) return (struct tc_action *)ERR_PTR(err);
    if (tb[TCA_ACT_COOKIE]) {
      cookie = cookie_copy(tb[TCA_ACT_COOKIE]);
      if (!cookie) {
        if (extack) extack->msg = "No memory to generate TC cookie";
        return (struct tc_action *)ERR_PTR(-ENOMEM);
      }
    }
    if (tb[TCA_ACT_HW_STATS]) hw_stats = (u8)((const struct nla_bitfield32 *)nla_data(tb[TCA_ACT_HW_STATS]))->value;
    u32 flags = 0;
    if (tb[TCA_ACT_FLAGS]) flags = ((const struct nla_bitfield32 *)nla_data(tb[TCA_ACT_FLAGS]))->value;
    err = kind->init(net, tb[TCA_ACT_OPTIONS], est, &a, ovr, bind, rtnl_held, tp, flags, extack);
  }
  if (err < 0) {
    // This cookie was never attached to an action, so no reader can hold it and it is freed at
    // once.
    if (cookie) {
      kfree(cookie->data);
      kfree(cookie);
    }
    return (struct tc_action *)ERR_PTR(err);
  }
  *init_res = err;
  // A request without a cookie leaves the one on an existing action in place.
  if (cookie) cookie_replace(a, cookie);
  if (!name) a->hw_stats = hw_stats;
  return a;
}

size_t tcf_action_fill_size(const struct tc_action *a) {
  size_t sz = TC_ACTION_FILL_SIZE;
  if (a->act_cookie) sz += nla_total_size(a->act_cookie->len);
  if (a->ops->get_fill_size) sz += a->ops->get_fill_size(a);
  return sz;
}

int tcf_action_create_list(struct net_namespace *net, struct tcf_proto *tp, struct nlattr *nla, struct nlattr *est,
                           const char *name, bool ovr, bool bind, struct tc_action *actions[], int init_res[],
                           size_t *attr_size, bool rtnl_held, struct netlink_extended_ack *extack) {
  const struct tc_action_kind *kinds[TCA_ACT_MAX_PRIO] = {};
  struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
  int err = nla_parse_nested_deprecated(tb, TCA_ACT_MAX_PRIO, nla, nullptr, extack);
  if (err < 0) return err;
  int n = 0;
  // All kinds are loaded before the first action is created, so an -EAGAIN from a module load has
  // no actions to undo. Entries are numbered from 1 and the first gap ends the list: with entries
  // 1, 2 and 4, only two actions are made.
  for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++, n++) {
    const struct tc_action_kind *k = tc_action_load_kind(name, tb[i], rtnl_held, extack);
    if (IS_ERR(k)) {
      err = (int)PTR_ERR(k);
      goto out;
    }
    kinds[i - 1] = k;
  }
  {
    size_t sz = 0;
    for (int i = 0; i < n; i++) {
      struct tc_action *a = tcf_action_create_one(net, tp, tb[i + 1], est, name, ovr, bind, kinds[i], &init_res[i],
                                                   rtnl_held, extack);
      if (IS_ERR(a)) {
        err = (int)PTR_ERR(a);
        // The references this request took go, also on existing actions
        // that filters hold (the array release refuses those), and new
        // actions give their reserved index back.
        for (int j = 0; j < i; j++) {
          tcf_idr_release(actions[j], bind);
          actions[j] = nullptr;
        }
        goto out;
      }
      actions[i] = a;
      sz += tcf_action_fill_size(a);
    }
    tcf_idr_insert_many(actions);
    *attr_size = 24 + sz;
    err = n;
  }
// Success comes through here too. These module references only covered the creation; each new
// action holds its own.
out:
  for (int i = 0; i < TCA_ACT_MAX_PRIO; i++)
    if (kinds[i]) module_put(kinds[i]->owner);
  return err;
}

// Returns -1 for an empty array, otherwise 1 or 0 for whether the last action was freed. Slots are
// cleared as they are handled, so after -EPERM the later actions are still in the array.
int tcf_action_release_array(struct tc_action *actions[], int bind) {
  int ret = -1;
  for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
    struct tc_action *a = actions[i];
    actions[i] = nullptr;
    // A plain release of an action that filters hold is not permitted.
    if (!bind && a->tcfa_bindcnt > 0) return -EPERM;
    const struct tc_action_kind *kind = a->ops;
    ret = release_action(a, bind);
    if (ret) module_put(kind->owner);
  }
  return ret;
}

// ---- dumps ----------------------------------------------------------------------------------------

namespace {

// Software, hardware, rate and queue statistics, summed over the
// processors' copies when the action has them.
int copy_stats(struct gnet_dump *d, struct tc_action *a) {
  if (gnet_stats_copy_basic(nullptr, d, a->cpu_bstats, &a->tcfa_bstats) < 0 ||
      gnet_stats_copy_basic_hw(nullptr, d, a->cpu_bstats_hw, &a->tcfa_bstats_hw) < 0 ||
      gnet_stats_copy_rate_est(d, &a->tcfa_rate_est) < 0 ||
      gnet_stats_copy_queue(d, a->cpu_qstats, &a->tcfa_qstats, a->tcfa_qstats.qlen) < 0)
    return -1;
  return gnet_stats_finish_copy(d);
}

int dump_stats(struct skbuff *skb, struct tc_action *a) {
  struct gnet_dump d;
  if (gnet_stats_start_copy(skb, TCA_ACT_STATS, nullptr, &d, TCA_ACT_PAD) < 0) return -1;
  return copy_stats(&d, a);
}

// May leave half-written attributes behind on failure; both callers trim back to their own mark.
int dump_head(struct skbuff *skb, struct tc_action *a) {
  if (nla_put_string(skb, TCA_ACT_KIND, a->ops->kind)) return -1;
  if (dump_stats(skb, a)) return -1;
  struct tc_cookie *c = rcu_dereference(a->act_cookie);
  if (c && nla_put(skb, TCA_ACT_COOKIE, (int)c->len, c->data)) return -1;
  return 0;
}

}  // namespace

int tcf_action_dump_terse(struct skbuff *skb, struct tc_action *a) {
  u8 *mark = skb->tail;
  if (dump_head(skb, a)) {
    nlmsg_trim(skb, mark);
    return -1;
  }
  return 0;
}

// Returns the positive result of the kind's dump, or -1 with the buffer back at its starting
// length. A dump result of 0 counts as failure as well.
int tcf_action_dump_1(struct skbuff *skb, struct tc_action *a, int bind, int ref) {
  u8 *mark = skb->tail;
  if (dump_head(skb, a)) goto fail;
  if (a->hw_stats != TCA_ACT_HW_STATS_ANY) {
    struct nla_bitfield32 bf = {a->hw_stats, 3};
    if (nla_put(skb, TCA_ACT_HW_STATS, sizeof(bf), &bf)) goto fail;
  }
  if (a->used_hw_stats_valid) {
    struct nla_bitfield32 bf = {a->used_hw_stats, 3};
    if (nla_put(skb, TCA_ACT_USED_HW_STATS, sizeof(bf), &bf)) goto fail;
  }
  if (a->tcfa_flags) {
    // Value and selector are the same word, so just the flags that are set are reported as valid.
    struct nla_bitfield32 bf = {a->tcfa_flags, a->tcfa_flags};
    if (nla_put(skb, TCA_ACT_FLAGS, sizeof(bf), &bf)) goto fail;
  }
  {
    struct nlattr *nest = nla_nest_start_noflag(skb, TCA_ACT_OPTIONS);
    if (!nest) goto fail;
    int err = a->ops->dump(skb, a, bind, ref);
    if (err <= 0) goto fail;
    nla_nest_end(skb, nest);
    return err;
  }
fail:
  nlmsg_trim(skb, mark);
  return -1;
}

// Nests are numbered from 1, the numbering tcf_action_create_list reads. A failure trims only the
// entry that did not fit; removing the earlier ones is up to the caller.
int tcf_action_dump_list(struct skbuff *skb, struct tc_action *actions[], int bind, int ref, bool terse) {
  for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
    u8 *mark = skb->tail;
    struct nlattr *nest = nla_nest_start_noflag(skb, i + 1);
    if (!nest) return -1;
    int err = terse ? tcf_action_dump_terse(skb, actions[i]) : tcf_action_dump_1(skb, actions[i], bind, ref);
    if (err < 0) {
      nlmsg_trim(skb, mark);
      return -1;
    }
    nla_nest_end(skb, nest);
  }
  return 0;
}

int tcf_action_copy_stats_compat(struct skbuff *skb, struct tc_action *a) {
  if (a->type != TCA_OLD_COMPAT) return 0;
  // The old form: the legacy record as attribute 3 (extended statistics,
  // attribute 4, have none to carry), padding attribute 9.
  struct gnet_dump d;
  if (gnet_stats_start_copy_compat(skb, 0, 3, 4, nullptr, &d, 9) < 0) return -1;
  return copy_stats(&d, a);
}
