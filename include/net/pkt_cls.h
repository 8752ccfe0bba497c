// Traffic-control classifiers: the kinds, the blocks of numbered chains that
// qdiscs bind, the filter instances of a chain and the classification loop.
#pragma once

#include "net/flow_offload.h"
#include "net/qdisc.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/rwsem.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

struct net_namespace;
struct netlink_extended_ack;
struct nlattr;
struct nlmsghdr;
struct skbuff;
struct module;
struct tcf_proto;
struct tcf_chain;
struct tcf_block;

// Verdict codes of classification and actions.
inline constexpr int TC_ACT_UNSPEC = -1;
inline constexpr int TC_ACT_OK = 0;
inline constexpr int TC_ACT_RECLASSIFY = 1;
inline constexpr int TC_ACT_SHOT = 2;
inline constexpr int TC_ACT_PIPE = 3;
inline constexpr int TC_ACT_STOLEN = 4;
inline constexpr int TC_ACT_QUEUED = 5;
inline constexpr int TC_ACT_REPEAT = 6;
inline constexpr int TC_ACT_REDIRECT = 7;
inline constexpr int TC_ACT_TRAP = 8;
// The hook's classification took the packet and will not give it back.
inline constexpr int TC_ACT_CONSUMED = 9;
// A verdict whose top four bits are 2 continues in another chain.
inline constexpr int TC_ACT_GOTO_CHAIN = 0x20000000;
inline constexpr int TC_ACT_EXT_OPCODE_MAX = (int)0xF0000000u;
// Chain indexes use the low 28 bits.
inline constexpr u32 TC_ACT_EXT_VAL_MASK = 0x0FFFFFFFu;
// The protocol of a filter that matches every packet (network order).
inline constexpr u16 ETH_P_ALL_BE = 0x0300;
// The namespace allows up to this many restarts of one classification.
inline constexpr int TCF_MAX_RECLASSIFY_LOOP = 16;

// What a classifier (and its actions) tells the qdisc.  A goto-chain verdict
// overlays the class words with the first instance of the target chain.
struct tcf_result {
  union {
    struct {
      unsigned long class_handle;
      u32 classid;
    };
    const struct tcf_proto *goto_tp;
  };
};

struct tcf_walker {
  int stop;
  int skip;
  int count;
  bool nonempty;
  unsigned long cookie;
  int (*fn)(struct tcf_proto *tp, void *element, struct tcf_walker *walker);
};

// One classifier kind, owned by the module that registers it.
struct tcf_proto_ops {
  struct list_head head;
  char kind[16];
  int (*classify)(struct skbuff *skb, const struct tcf_proto *tp, struct tcf_result *res);
  int (*init)(struct tcf_proto *tp);
  void (*destroy)(struct tcf_proto *tp, bool rtnl_held, struct netlink_extended_ack *extack);
  void *(*get)(struct tcf_proto *tp, u32 handle);
  void (*put)(struct tcf_proto *tp, void *element);
  int (*change)(struct net_namespace *net, struct skbuff *in_skb, struct tcf_proto *tp, unsigned long base,
                u32 handle, struct nlattr **tca, void **element, u32 flags, bool rtnl_held,
                struct netlink_extended_ack *extack);
  int (*delete_element)(struct tcf_proto *tp, void *element, bool *last, bool rtnl_held,
                        struct netlink_extended_ack *extack);
  bool (*delete_empty)(struct tcf_proto *tp);
  void (*walk)(struct tcf_proto *tp, struct tcf_walker *walker, bool rtnl_held);
  int (*reoffload)(struct tcf_proto *tp, bool add, void *cb, void *cb_priv, struct netlink_extended_ack *extack);
  void (*hw_add)(struct tcf_proto *tp, void *type_data);
  void (*hw_del)(struct tcf_proto *tp, void *type_data);
  void (*bind_class)(void *element, u32 classid, unsigned long cl, void *q, unsigned long base);
  void *(*tmplt_create)(struct net_namespace *net, struct tcf_chain *chain, struct nlattr **tca,
                        struct netlink_extended_ack *extack);
  void (*tmplt_destroy)(void *tmplt_priv);
  int (*dump)(struct net_namespace *net, struct tcf_proto *tp, void *element, struct skbuff *skb,
              struct tcmsg *t, bool rtnl_held);
  int (*terse_dump)(struct net_namespace *net, struct tcf_proto *tp, void *element, struct skbuff *skb,
                    struct tcmsg *t, bool rtnl_held);
  int (*tmplt_dump)(struct skbuff *skb, struct net_namespace *net, void *tmplt_priv);
  struct module *owner;
  int flags;
};
// Requests for a kind with this flag may run without the routing-netlink mutex.
inline constexpr int TCF_PROTO_OPS_DOIT_UNLOCKED = 1;

// One kind at one priority and one protocol inside a chain.
struct tcf_proto {
  struct tcf_proto *next;
  void *root;
  int (*classify)(struct skbuff *skb, const struct tcf_proto *tp, struct tcf_result *res);
  u16 protocol;  // network order
  u32 prio;      // priority in the upper half
  void *data;
  const struct tcf_proto_ops *ops;
  struct tcf_chain *chain;
  bool deleting;
  refcount_t refcnt;
  struct rcu_entry rcu;
  struct hlist_node destroy_ht_node;
};

struct tcf_chain {
  struct mutex filter_chain_lock;
  struct tcf_proto *filter_chain;
  struct list_head list;
  struct tcf_block *block;
  u32 index;
  unsigned int refcnt;
  unsigned int action_refcnt;
  bool explicitly_created;
  bool flushing;
  const struct tcf_proto_ops *tmplt_ops;
  void *tmplt_priv;
  struct rcu_entry rcu;
};

typedef void tcf_chain_head_change_t(struct tcf_proto *tp_head, void *priv);

struct tcf_block_binding {
  int binder_type;
  tcf_chain_head_change_t *chain_head_change;
  void *chain_head_change_priv;
  u32 block_index;
};
inline constexpr int TCF_BINDER_CLSACT_INGRESS = 1;
inline constexpr int TCF_BINDER_CLSACT_EGRESS = 2;

inline constexpr unsigned int TCF_DESTROY_HT_BITS = 7;

struct tcf_block {
  struct mutex lock;
  struct list_head chain_list;
  u32 index;
  u32 classid;
  refcount_t refcnt;
  struct net_namespace *net;
  struct Qdisc *q;
  struct list_head owner_list;
  bool keep_dst;
  unsigned int offloadcnt;
  unsigned int nooffloaddevcnt;
  unsigned int lockeddevcnt;
  struct {
    struct tcf_chain *chain;
    struct list_head filter_chain_list;
  } chain0;
  struct rcu_entry rcu;
  struct hlist_head proto_destroy_ht[1u << TCF_DESTROY_HT_BITS];
  struct mutex proto_destroy_lock;
  // Bound drivers' offload callbacks, changed under cb_lock for writing.
  struct rwsem cb_lock;
  struct flow_block flow_block;
};

// Offload flags of a filter element.
inline constexpr u32 TCA_CLS_FLAGS_SKIP_SW = 2;
inline constexpr u32 TCA_CLS_FLAGS_IN_HW = 4;

// Binding a qdisc's device to a block's offload: 0 also for a device that
// cannot offload (counted as such), else the driver's error.
int tcf_block_offload_bind(struct tcf_block *block, struct Qdisc *q, int binder_type,
                           struct netlink_extended_ack *extack);
void tcf_block_offload_unbind(struct tcf_block *block, struct Qdisc *q, int binder_type);
// The number of callbacks that accepted, or the first error with err_stop.
int tc_setup_cb_call(struct tcf_block *block, int type, void *type_data, bool err_stop, bool rtnl_held);
int tc_setup_cb_add(struct tcf_block *block, struct tcf_proto *tp, int type, void *type_data, bool err_stop,
                    u32 *flags, unsigned int *in_hw_count, bool rtnl_held);
int tc_setup_cb_replace(struct tcf_block *block, struct tcf_proto *tp, int type, void *type_data, bool err_stop,
                        u32 *old_flags, unsigned int *old_in_hw_count, u32 *new_flags,
                        unsigned int *new_in_hw_count, bool rtnl_held);
int tc_setup_cb_destroy(struct tcf_block *block, struct tcf_proto *tp, int type, void *type_data, bool err_stop,
                        u32 *flags, unsigned int *in_hw_count, bool rtnl_held);
int tc_setup_cb_reoffload(struct tcf_block *block, struct tcf_proto *tp, bool add, flow_setup_cb_t *cb, int type,
                          void *type_data, void *cb_priv, u32 *flags, unsigned int *in_hw_count);

// Registry.
int register_tcf_proto_ops(struct tcf_proto_ops *ops);
int unregister_tcf_proto_ops(struct tcf_proto_ops *ops);
bool tcf_queue_work(struct rcu_work_item *rwork, work_func_t func);
// The kind with a module reference, or an error pointer: -2 when not found,
// -11 when it appeared only after loading its module (the caller replays).
const struct tcf_proto_ops *tcf_kind_find(const char *kind, bool rtnl_held, struct netlink_extended_ack *extack);
bool tcf_kind_is_unlocked(const char *kind);

// Classification: the verdict, -1 when nothing matched, 2 when the packet
// asked for too many restarts.
int tcf_classify(struct skbuff *skb, const struct tcf_proto *tp, struct tcf_result *res, bool compat_mode);
int tcf_classify_ingress(struct skbuff *skb, const struct tcf_block *block, const struct tcf_proto *tp,
                         struct tcf_result *res, bool compat_mode);

// Binding blocks.
int tcf_block_get_ext(struct tcf_block **p_block, struct Qdisc *q, struct tcf_block_binding *ei,
                      struct netlink_extended_ack *extack);
int tcf_block_get(struct tcf_block **p_block, struct tcf_proto **p_filter_chain, struct Qdisc *q,
                  struct netlink_extended_ack *extack);
void tcf_block_put_ext(struct tcf_block *block, struct Qdisc *q, struct tcf_block_binding *ei);
void tcf_block_put(struct tcf_block *block);
void tcf_block_netif_keep_dst(struct tcf_block *block);
struct tcf_block *tcf_block_lookup(struct net_namespace *net, u32 block_index);

// Chains.
struct tcf_chain *tcf_chain_get(struct tcf_block *block, u32 chain_index, bool create, bool by_act);
void tcf_chain_put(struct tcf_chain *chain, bool by_act, bool explicitly_created);
struct tcf_chain *tcf_chain_get_by_act(struct tcf_block *block, u32 chain_index);
void tcf_chain_put_by_act(struct tcf_chain *chain);
struct tcf_chain *tcf_get_next_chain(struct tcf_block *block, struct tcf_chain *chain);
struct tcf_proto *tcf_get_next_proto(struct tcf_chain *chain, struct tcf_proto *tp);
void tcf_chain_flush_filters(struct tcf_chain *chain);

// Filter instances of a chain, for the filter requests.
// The instance at priority word `prio` with a reference, null when none, or
// -22 as an error pointer when the priority is taken by another protocol
// (or at all, when it is being allocated).
struct tcf_proto *tcf_chain_find_proto(struct tcf_chain *chain, u16 protocol, u32 prio, bool prio_allocate);
// The priority word a create request without a priority gets: 0, or -22.
int tcf_auto_prio(struct tcf_chain *chain, u32 *prio);
struct tcf_proto *tcf_proto_create(const char *kind, u16 protocol, u32 prio, struct tcf_chain *chain,
                                   bool rtnl_held, struct netlink_extended_ack *extack);
int tcf_chain_insert_proto(struct tcf_chain *chain, struct tcf_proto *tp);
void tcf_proto_put(struct tcf_proto *tp, bool rtnl_held, struct netlink_extended_ack *extack);
void tcf_chain_delete_empty(struct tcf_chain *chain, struct tcf_proto *tp, bool rtnl_held,
                            struct netlink_extended_ack *extack);

// Unlinks an instance whatever its kind says and drops the chain's reference.
void tcf_chain_tp_delete(struct tcf_chain *chain, struct tcf_proto *tp, bool rtnl_held,
                         struct netlink_extended_ack *extack);
// Frees an instance that never entered a chain.
void tcf_proto_discard(struct tcf_proto *tp, bool rtnl_held);
// Under the block lock: the chain with that index, or null; a new chain.
struct tcf_chain *tcf_chain_lookup_locked(struct tcf_block *block, u32 index);
struct tcf_chain *tcf_chain_create_locked(struct tcf_block *block, u32 index);
bool tcf_chain_held_by_acts_only(const struct tcf_chain *chain);
// A request's reference on a block.
void tcf_block_hold(struct tcf_block *block);
void tcf_block_release(struct tcf_block *block);

// Filter and chain messages (the filter netlink requests send them).
int tcf_chain_notify(struct tcf_chain *chain, struct skbuff *oskb, u32 seq, u16 flags, int event, bool unicast);

// A qdisc event hook: a shared block run at a qdisc event.
struct tcf_qevent {
  struct tcf_block *block;
  struct tcf_block_binding info;
  struct tcf_proto *filter_chain;
};
// Without the block-index attribute nothing is bound (0); index 0 is -22.
int tcf_qevent_init(struct tcf_qevent *qe, struct Qdisc *sch, int binder_type, struct nlattr *block_index_attr,
                    struct netlink_extended_ack *extack);
int tcf_qevent_validate_change(struct tcf_qevent *qe, struct nlattr *block_index_attr,
                               struct netlink_extended_ack *extack);
void tcf_qevent_destroy(struct tcf_qevent *qe, struct Qdisc *sch);
int tcf_qevent_dump(struct skbuff *skb, int attr_name, struct tcf_qevent *qe);
// The packet, or null when the block's verdict consumed it (*ret set).
struct skbuff *tcf_qevent_handle(struct tcf_qevent *qe, struct Qdisc *sch, struct skbuff *skb,
                                 struct skbuff **to_free, int *ret);
