// Traffic-control actions: the kinds, the per-namespace index tables, the
// action records that filters bind and the run of a filter's action list.
#pragma once

#include "net/pkt_cls.h"
#include "nolvo/idr.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/percpu.h"
#include "nolvo/types.h"

struct gnet_dump;
struct net_rate_estimator;
struct pernet_ops_record;
struct tc_action;

// Jump verdicts skip the first n actions (n in the low 9 bits).
inline constexpr int TC_ACT_JUMP = 0x10000000;
inline constexpr u32 TC_ACT_JUMP_MASK = 0x1FF;
inline constexpr int TCA_ACT_MAX_PRIO = 32;
// Action type of the old single-policer form.
inline constexpr int TCA_OLD_COMPAT = 11;
// Action flag: no per-processor statistics.
inline constexpr u32 TCA_ACT_FLAGS_NO_PERCPU_STATS = 1;
inline constexpr u8 TCA_ACT_HW_STATS_ANY = 3;
inline constexpr unsigned int TC_COOKIE_MAX_SIZE = 16;
// What each action adds to a message beyond its kind's own options.
inline constexpr int TC_ACTION_FILL_SIZE = 144;

constexpr bool tc_act_ext_cmp(int verdict, int opcode) { return ((u32)verdict & 0xF0000000u) == (u32)opcode; }

// Attributes of one action in a message.
enum : int {
  TCA_ACT_KIND = 1,
  TCA_ACT_OPTIONS = 2,
  TCA_ACT_INDEX = 3,
  TCA_ACT_STATS = 4,
  TCA_ACT_PAD = 5,
  TCA_ACT_COOKIE = 6,
  TCA_ACT_FLAGS = 7,
  TCA_ACT_HW_STATS = 8,
  TCA_ACT_USED_HW_STATS = 9,
  TCA_ACT_IN_HW_COUNT = 10,
  TCA_ACT_MAX = 10,
};

// One kind's index table in one namespace.
struct tcf_idrinfo {
  struct mutex lock;
  struct idr action_idr;
  struct net_namespace *net;
};

struct tc_cookie {
  u8 *data;
  u32 len;
  struct rcu_entry rcu;
};

struct tc_action_kind {
  struct list_head head;
  char kind[16];
  u32 id;
  size_t size;
  struct module *owner;
  int (*act)(struct skbuff *skb, const struct tc_action *a, struct tcf_result *res);
  int (*dump)(struct skbuff *skb, struct tc_action *a, int bind, int ref);
  void (*cleanup)(struct tc_action *a);
  int (*lookup)(struct net_namespace *net, struct tc_action **a, u32 index);
  int (*init)(struct net_namespace *net, struct nlattr *nla, struct nlattr *est, struct tc_action **a, bool ovr,
              bool bind, bool rtnl_held, struct tcf_proto *tp, u32 flags, struct netlink_extended_ack *extack);
  int (*walk)(struct net_namespace *net, struct skbuff *skb, struct netlink_dump_cb *cb, int type,
              const struct tc_action_kind *kind, struct netlink_extended_ack *extack);
  void (*stats_update)(struct tc_action *a, u64 bytes, u64 packets, u64 drops, u64 lastuse, bool hw);
  size_t (*get_fill_size)(const struct tc_action *a);
  struct net_device *(*get_dev)(const struct tc_action *a, void (**destructor)(void *priv));
  void *(*get_psample_group)(const struct tc_action *a, void (**destructor)(void *priv));
};

struct tcf_t {
  u64 install;
  u64 lastuse;
  u64 expires;
  u64 firstuse;
};

struct tc_action {
  const struct tc_action_kind *ops;
  u32 type;
  struct tcf_idrinfo *idrinfo;
  u32 tcfa_index;
  refcount_t tcfa_refcnt;
  int tcfa_bindcnt;  // changed under the table lock
  int tcfa_action;
  struct tcf_t tcfa_tm;
  struct gnet_stats_basic tcfa_bstats;
  struct gnet_stats_basic tcfa_bstats_hw;
  struct gnet_stats_queue tcfa_qstats;
  struct net_rate_estimator *tcfa_rate_est;
  unsigned int tcfa_running;
  // Per-processor software, hardware and queue statistics; null when the
  // action was created without them (its own counters above count then).
  struct gnet_stats_basic __percpu *cpu_bstats;
  struct gnet_stats_basic __percpu *cpu_bstats_hw;
  struct gnet_stats_queue __percpu *cpu_qstats;
  struct tc_cookie *act_cookie;
  struct tcf_chain *goto_chain;
  u32 tcfa_flags;
  u8 hw_stats;
  u8 used_hw_stats;
  bool used_hw_stats_valid;
};

// Registry.
int tcf_register_action(struct tc_action_kind *kind, struct pernet_ops_record *ops);
int tcf_unregister_action(struct tc_action_kind *kind, struct pernet_ops_record *ops);
// The registered kind with a module reference, or null.
const struct tc_action_kind *tc_action_kind_lookup(const char *name);
const struct tc_action_kind *tc_action_kind_lookup_attr(const struct nlattr *kind);
// By name, or by the kind attribute of an action attribute: the kind with a
// module reference, or an error pointer (-11 after a module load: replay).
const struct tc_action_kind *tc_action_load_kind(const char *name, struct nlattr *nla, bool rtnl_held,
                                                 struct netlink_extended_ack *extack);

// Index tables.
void tcf_idrinfo_init(struct tcf_idrinfo *idrinfo, struct net_namespace *net);
int tcf_idr_check_alloc(struct tcf_idrinfo *idrinfo, u32 *index, struct tc_action **a, int bind);
int tcf_idr_create(struct tcf_idrinfo *idrinfo, u32 index, struct nlattr *est, struct tc_action **a,
                   const struct tc_action_kind *kind, int bind, bool cpustats, u32 flags);
int tcf_idr_create_from_flags(struct tcf_idrinfo *idrinfo, u32 index, struct nlattr *est, struct tc_action **a,
                              const struct tc_action_kind *kind, int bind, u32 flags);
void tcf_idr_insert_many(struct tc_action *actions[]);
void tcf_idr_cleanup(struct tcf_idrinfo *idrinfo, u32 index);
int tcf_idr_search(struct tcf_idrinfo *idrinfo, struct tc_action **a, u32 index);
int tcf_idr_release(struct tc_action *a, bool bind);
// Frees an action already taken out of its table (its last reference gone).
void tcf_action_destroy_unlinked(struct tc_action *a);
void tcf_idrinfo_destroy(const struct tc_action_kind *kind, struct tcf_idrinfo *idrinfo);

// Running and configuring verdicts.
int tcf_action_exec(struct skbuff *skb, struct tc_action **actions, int nr_actions, struct tcf_result *res);
int tcf_action_check_ctrlact(int action, struct tcf_proto *tp, struct tcf_chain **handle,
                             struct netlink_extended_ack *extack);
struct tcf_chain *tcf_action_set_ctrlact(struct tc_action *a, int action, struct tcf_chain *goto_chain);
void tcf_action_update_stats(struct tc_action *a, u64 bytes, u64 packets, u64 drops, bool hw);


// Creation, release and dumps.
// The attribute policy of one action entry (TCA_ACT_MAX + 1 slots), shared by
// action creation and the action netlink requests.
const struct nla_policy *tcf_action_entry_policy();
struct tc_action *tcf_action_create_one(struct net_namespace *net, struct tcf_proto *tp, struct nlattr *nla,
                                        struct nlattr *est, const char *name, bool ovr, bool bind,
                                        const struct tc_action_kind *kind, int *init_res, bool rtnl_held,
                                        struct netlink_extended_ack *extack);
int tcf_action_create_list(struct net_namespace *net, struct tcf_proto *tp, struct nlattr *nla, struct nlattr *est,
                           const char *name, bool ovr, bool bind, struct tc_action *actions[], int init_res[],
                           size_t *attr_size, bool rtnl_held, struct netlink_extended_ack *extack);
int tcf_action_release_array(struct tc_action *actions[], int bind);
int tcf_action_dump_1(struct skbuff *skb, struct tc_action *a, int bind, int ref);
int tcf_action_dump_terse(struct skbuff *skb, struct tc_action *a);
int tcf_action_dump_list(struct skbuff *skb, struct tc_action *actions[], int bind, int ref, bool terse);
size_t tcf_action_fill_size(const struct tc_action *a);
int tcf_action_copy_stats_compat(struct skbuff *skb, struct tc_action *a);

// The generic walker kinds install in their walk slot (flush with type 49,
// dump with type 50).
int tcf_generic_walker(struct tcf_idrinfo *idrinfo, struct skbuff *skb, struct netlink_dump_cb *cb, int type,
                       const struct tc_action_kind *kind, struct netlink_extended_ack *extack);

// ---- filter extensions ---------------------------------------------------------------------------

// The actions a filter element holds, embedded in the element.
struct tcf_exts {
  u32 type;
  int nr_actions;
  struct tc_action **actions;
  struct net_namespace *net;
  int action;  // the kind's attribute number for its action list, 0 for none
  int police;  // the kind's attribute number for a single policer, 0 for none
};

// 0 or -12 (the action array could not be allocated).
int tcf_exts_init(struct tcf_exts *exts, struct net_namespace *net, int action, int police);
int tcf_exts_validate(struct net_namespace *net, struct tcf_proto *tp, struct nlattr **tb, struct nlattr *rate_tlv,
                      struct tcf_exts *exts, bool ovr, bool rtnl_held, struct netlink_extended_ack *extack);
void tcf_exts_change(struct tcf_exts *dst, struct tcf_exts *src);
void tcf_exts_destroy(struct tcf_exts *exts);
int tcf_exts_dump(struct skbuff *skb, struct tcf_exts *exts);
int tcf_exts_terse_dump(struct skbuff *skb, struct tcf_exts *exts);
int tcf_exts_dump_stats(struct skbuff *skb, struct tcf_exts *exts);
unsigned int tcf_exts_num_actions(struct tcf_exts *exts);
// The filter's actions as flow-offload entries (the list sized by
// tcf_exts_num_actions): 0, -95 for actions offload cannot express, -12 or
// -22; on failure the entries are cleaned up.  The clean-up frees the
// cookie copies and runs each entry's destructor.
struct flow_action;
int tc_setup_flow_action(struct flow_action *flow_action, const struct tcf_exts *exts);
void tc_cleanup_flow_action(struct flow_action *flow_action);
static inline bool tcf_exts_has_actions(const struct tcf_exts *exts) { return exts->nr_actions > 0; }
// The filter element's verdict: its actions' (ok when it has none).
static inline int tcf_exts_exec(struct skbuff *skb, struct tcf_exts *exts, struct tcf_result *res) {
  return exts->nr_actions ? tcf_action_exec(skb, exts->actions, exts->nr_actions, res) : TC_ACT_OK;
}
