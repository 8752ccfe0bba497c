// Queueing disciplines: the record every transmit queue points at, the
// table of a kind, the built-in kinds "noop", "noqueue" and "pfifo_fast",
// the transmit run loop, default disciplines when a device goes up, the
// transmit watchdog and carrier changes.
#pragma once

#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"

struct net_device;
struct skbuff;
struct tx_queue;
struct nlattr;
struct netlink_extended_ack;
struct module;
struct Qdisc;

// `flags`.
inline constexpr unsigned int TCQ_F_BUILTIN = 0x1;
inline constexpr unsigned int TCQ_F_INGRESS = 0x2;
inline constexpr unsigned int TCQ_F_CAN_BYPASS = 0x4;
inline constexpr unsigned int TCQ_F_MQROOT = 0x8;
inline constexpr unsigned int TCQ_F_ONETXQUEUE = 0x10;
inline constexpr unsigned int TCQ_F_CPUSTATS = 0x20;
inline constexpr unsigned int TCQ_F_NOPARENT = 0x40;
inline constexpr unsigned int TCQ_F_INVISIBLE = 0x80;
inline constexpr unsigned int TCQ_F_NOLOCK = 0x100;
inline constexpr unsigned int TCQ_F_OFFLOADED = 0x200;
inline constexpr unsigned int TCQ_F_WARN_NONWC = 0x10000;
// `state` bits.
inline constexpr unsigned int QDISC_STATE_SCHED = 0;
inline constexpr unsigned int QDISC_STATE_DEACTIVATED = 1;
inline constexpr unsigned int QDISC_STATE_MISSED = 2;

inline constexpr u32 TC_H_ROOT = 0xFFFFFFFFu;

// A list of packets chained through their next pointers.
struct qdisc_skb_head {
  struct skbuff *head;
  struct skbuff *tail;
  u32 qlen;
};

struct gnet_stats_basic {
  u64 bytes;
  u64 packets;
};
struct gnet_stats_queue {
  u32 qlen, backlog, drops, requeues, overlimits;
};

struct qdisc_class_ops;
struct qdisc_walker;

// The traffic-control message header, after the netlink header.
struct tcmsg {
  u8 tcm_family;
  u8 tcm_pad1;
  u16 tcm_pad2;
  s32 tcm_ifindex;
  u32 tcm_handle;
  u32 tcm_parent;
  u32 tcm_info;
};
static_assert(sizeof(struct tcmsg) == 20, "netlink ABI record");

// A walk over a qdisc's classes: `fn` is called for each class after the
// first `skip`; a negative result stops the walk.
struct qdisc_walker {
  int stop;
  int skip;
  int count;
  int (*fn)(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w);
};

// Bit 0 of a class table's flags: filter requests on the qdisc's blocks may
// run without the routing-netlink mutex.
inline constexpr unsigned int QDISC_CLASS_OPS_DOIT_UNLOCKED = 0x1;

// The classes of a classful kind.
struct qdisc_class_ops {
  unsigned int flags;
  struct tx_queue *(*select_queue)(struct Qdisc *q, struct tcmsg *tcm);
  int (*graft)(struct Qdisc *q, unsigned long cl, struct Qdisc *child, struct Qdisc **old,
               struct netlink_extended_ack *extack);
  struct Qdisc *(*leaf)(struct Qdisc *q, unsigned long cl);
  void (*qlen_notify)(struct Qdisc *q, unsigned long cl);
  unsigned long (*find)(struct Qdisc *q, u32 classid);
  int (*change)(struct Qdisc *q, u32 classid, u32 parentid, struct nlattr **tca, unsigned long *arg,
                struct netlink_extended_ack *extack);
  int (*remove)(struct Qdisc *q, unsigned long cl, struct netlink_extended_ack *extack);
  void (*walk)(struct Qdisc *q, struct qdisc_walker *w);
  void *(*tcf_block)(struct Qdisc *q, unsigned long cl, struct netlink_extended_ack *extack);
  unsigned long (*bind_tcf)(struct Qdisc *q, unsigned long parent, u32 classid);
  void (*unbind_tcf)(struct Qdisc *q, unsigned long cl);
  int (*dump)(struct Qdisc *q, unsigned long cl, struct skbuff *skb, struct tcmsg *tcm);
  int (*dump_stats)(struct Qdisc *q, unsigned long cl, void *d);
};

struct qdisc_kind_ops {
  struct qdisc_kind_ops *next;
  const struct qdisc_class_ops *class_ops;
  char id[16];
  int private_size;
  unsigned int static_flags;
  int (*enqueue)(struct skbuff *skb, struct Qdisc *q, struct skbuff **to_free);
  struct skbuff *(*dequeue)(struct Qdisc *q);
  struct skbuff *(*peek)(struct Qdisc *q);
  int (*init)(struct Qdisc *q, struct nlattr *opt, struct netlink_extended_ack *extack);
  void (*reset)(struct Qdisc *q);
  void (*destroy)(struct Qdisc *q);
  int (*change)(struct Qdisc *q, struct nlattr *opt, struct netlink_extended_ack *extack);
  void (*attach)(struct Qdisc *q);
  int (*change_tx_queue_len)(struct Qdisc *q, unsigned int new_len);
  void (*change_real_num_tx)(struct Qdisc *q, unsigned int new_real_tx);
  int (*dump)(struct Qdisc *q, struct skbuff *skb);
  int (*dump_stats)(struct Qdisc *q, void *d);
  void (*ingress_block_set)(struct Qdisc *q, u32 block_index);
  void (*egress_block_set)(struct Qdisc *q, u32 block_index);
  u32 (*ingress_block_get)(struct Qdisc *q);
  u32 (*egress_block_get)(struct Qdisc *q);
  struct module *owner;
};

struct Qdisc {
  int (*enqueue)(struct skbuff *skb, struct Qdisc *q, struct skbuff **to_free);
  struct skbuff *(*dequeue)(struct Qdisc *q);
  unsigned int flags;
  u32 limit;
  const struct qdisc_kind_ops *ops;
  void *stab;
  struct hlist_node hash;
  u32 handle;
  u32 parent;
  struct tx_queue *dev_queue;
  void *rate_est;
  struct gnet_stats_basic *cpu_bstats;
  struct gnet_stats_queue *cpu_qstats;
  refcount_t refcnt;
  struct qdisc_skb_head gso_skb;  // requeued packets
  struct qdisc_skb_head q;        // the fifo kinds' queue; q.qlen counts every kind's packets
  struct gnet_stats_basic bstats;
  unsigned int running;           // odd while a run is in progress
  struct gnet_stats_queue qstats;
  unsigned long state;
  struct Qdisc *next_sched;
  struct qdisc_skb_head skb_bad_txq;
  bool empty;
  struct rcu_entry rcu;
};

static inline void *qdisc_priv(struct Qdisc *q) { return (char *)q + ((sizeof(struct Qdisc) + 31) & ~31u); }
struct net_device *qdisc_dev(const struct Qdisc *q);
// Packets the qdisc holds, by the counting rule.
u32 qdisc_qlen_sum(const struct Qdisc *q);

extern struct Qdisc noop_qdisc;
extern struct qdisc_kind_ops noop_qdisc_ops;
extern struct qdisc_kind_ops noqueue_qdisc_ops;
extern struct qdisc_kind_ops pfifo_fast_ops;
extern const struct qdisc_kind_ops *default_qdisc_ops;
extern struct qdisc_kind_ops pfifo_qdisc_ops;
extern struct qdisc_kind_ops bfifo_qdisc_ops;
extern struct qdisc_kind_ops pfifo_head_drop_qdisc_ops;
extern struct qdisc_kind_ops blackhole_qdisc_ops;
extern struct qdisc_kind_ops fq_codel_qdisc_ops;
extern struct qdisc_kind_ops mq_qdisc_ops;

// CoDel time: the monotonic clock in units of 1024 ns, in 32 bits.  Tests
// replace the source to step time by hand.
extern u32 (*codel_time_source)(void);
u32 codel_time_monotonic(void);

// The device's hash of qdiscs below its root (not the root nor ingress),
// changed under the routing-netlink lock.
void qdisc_hash_add(struct Qdisc *q, bool invisible);
void qdisc_hash_del(struct Qdisc *q);

// The list of kinds.  register_qdisc: 0, -EEXIST for a taken name, -EINVAL
// for an inconsistent table; unregister_qdisc: 0 or -ENOENT.
int register_qdisc(struct qdisc_kind_ops *ops);
int unregister_qdisc(struct qdisc_kind_ops *ops);
// The kind named by a name attribute (or a string), with a module reference
// taken, or null.
const struct qdisc_kind_ops *qdisc_kind_find(const struct nlattr *kind);
const struct qdisc_kind_ops *qdisc_kind_find_name(const char *name);
// The default kind of new devices: its name, and a change (-EPERM without
// the network-administration right, -ENOENT when no kind of that name
// exists even after loading "sch_NAME").
void qdisc_default_name_get(char *buf, size_t len);
int qdisc_default_set(const char *name);

// The fifo kinds' limit (packets or bytes), set through their change
// operation; other kinds are left alone (0).
int fifo_set_limit(struct Qdisc *q, unsigned int limit);
// A fifo child of `parent` with handle major:1 and that limit, or an error pointer.
struct Qdisc *fifo_create_dflt(struct Qdisc *parent, const struct qdisc_kind_ops *ops, unsigned int limit,
                               struct netlink_extended_ack *extack);
// Packets and bytes that left a qdisc other than by dequeue, taken off its
// ancestors' counts.
void qdisc_tree_reduce_backlog(struct Qdisc *q, int n, int len);

static inline bool qdisc_is_running(const struct Qdisc *q) { return q->running & 1; }
static inline bool qdisc_run_begin(struct Qdisc *q) {
  if (q->running & 1) return false;
  q->running++;
  return true;
}
static inline void qdisc_run_end(struct Qdisc *q) { q->running++; }
// Sends what the qdisc holds, within the transmit weight; a run is started.
void qdisc_run_budgeted(struct Qdisc *q);
// Hands a batch to the driver: true when the caller may go on dequeuing.
bool qdisc_direct_transmit(struct skbuff *skb, struct Qdisc *q, struct net_device *dev, struct tx_queue *txq,
                           void *root_lock, bool validate);

struct Qdisc *qdisc_alloc(struct tx_queue *dev_queue, const struct qdisc_kind_ops *ops,
                          struct netlink_extended_ack *extack);
struct Qdisc *qdisc_create_dflt(struct tx_queue *dev_queue, const struct qdisc_kind_ops *ops, u32 parent_id,
                               struct netlink_extended_ack *extack);
void qdisc_reset(struct Qdisc *q);
void qdisc_put(struct Qdisc *q);
void qdisc_put_unlocked(struct Qdisc *q);
struct Qdisc *dev_graft_qdisc(struct tx_queue *dev_queue, struct Qdisc *q);

// The queues of a device: every queue starts on "noop"; going up gives each
// its configured discipline, going down puts "noop" back.
void dev_qdisc_init(struct net_device *dev);
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_list(struct list_head *head);
void dev_qdiscs_teardown(struct net_device *dev);
// 0, or the discipline's refusal of a new queue length.
int dev_qdisc_apply_tx_queue_length(struct net_device *dev);
void qdisc_tell_tx_queue_count(struct net_device *dev, unsigned int new_real_tx);

// A classifier-only hook's filter list, switched without a full qdisc: two
// records, one published at a time in the owner's place.
struct tcf_proto;
struct tcf_block;
struct mini_Qdisc {
  struct tcf_proto *filter_list;
  struct tcf_block *block;
  struct gnet_stats_basic *cpu_bstats;
  struct gnet_stats_queue *cpu_qstats;
  struct rcu_entry rcu;
};
struct mini_Qdisc_pair {
  struct mini_Qdisc miniq1;
  struct mini_Qdisc miniq2;
  struct mini_Qdisc **p_miniq;  // the publish place
};
void mini_qdisc_pair_init(struct mini_Qdisc_pair *pair, struct Qdisc *q, struct mini_Qdisc **p_miniq);
void mini_qdisc_pair_block_init(struct mini_Qdisc_pair *pair, struct tcf_block *block);
// Publishes the list in the record not in use (null: unpublishes).
void mini_qdisc_pair_swap(struct mini_Qdisc_pair *pair, struct tcf_proto *filter_list);

void __netdev_watchdog_up(struct net_device *dev);
unsigned long dev_trans_start(struct net_device *dev);

// A statistics dump in progress (net/gen_stats.h): kinds add their own
// statistics record, which goes inside the statistics nest and again as the
// extended statistics attribute of the message.
struct gnet_dump;
// 0, or -1 when the copy cannot be allocated or the message is full.
int gnet_stats_copy_app(struct gnet_dump *d, const void *st, int len);

// Rate parameters of rate-limiting kinds.
struct tc_ratespec {
  u8 cell_log;
  u8 linklayer;
  u16 overhead;
  s16 cell_align;
  u16 mpu;
  u32 rate;
};
static_assert(sizeof(struct tc_ratespec) == 12, "netlink ABI record");
struct psched_ratecfg {
  u64 rate_bytes_ps;
  u32 mult;
  u16 overhead;
  u16 mpu;
  u8 linklayer;
  u8 shift;
};
void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_ratespec *conf, u64 rate64);
