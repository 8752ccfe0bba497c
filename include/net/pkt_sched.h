// Services the qdisc kinds and traffic-control requests share: size tables,
// rate tables, the qdisc watchdog, class hashes and the non-work-conserving
// warning.
#pragma once

#include "net/qdisc.h"
#include "nolvo/hrtimer.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"

struct nlattr;
struct netlink_extended_ack;
struct skbuff;

// The size-table parameters as the netlink attribute carries them.
struct tc_sizespec {
  u8 cell_log;
  u8 size_log;
  s16 cell_align;
  s32 overhead;
  u32 linklayer;
  u32 mpu;
  u32 mtu;
  u32 tsize;
};
static_assert(sizeof(struct tc_sizespec) == 24, "netlink ABI record");
inline constexpr int TCA_STAB_BASE = 1, TCA_STAB_DATA = 2;

struct qdisc_size_table {
  struct rcu_entry rcu;
  struct list_head list;
  struct tc_sizespec szopts;
  int refcnt;
  u16 data[];
};

inline constexpr u8 TC_LINKLAYER_UNAWARE = 0, TC_LINKLAYER_ETHERNET = 1, TC_LINKLAYER_ATM = 2;

struct qdisc_rate_table {
  struct tc_ratespec rate;
  u32 data[256];
  struct qdisc_rate_table *next;
  int refcnt;
};

// Sets the packet's qdisc length from the table.
void __qdisc_calculate_pkt_len(struct skbuff *skb, const struct qdisc_size_table *stab);
// The shared table for the attribute, or an error pointer.
struct qdisc_size_table *qdisc_size_table_get(struct nlattr *opt, struct netlink_extended_ack *extack);
void qdisc_put_stab(struct qdisc_size_table *tab);
int qdisc_dump_stab(struct skbuff *skb, const struct qdisc_size_table *stab);

// The shared table, or null with a message.  An unknown link layer in `r`
// is replaced by the one the table shows.
struct qdisc_rate_table *qdisc_get_rtab(struct tc_ratespec *r, struct nlattr *tab,
                                        struct netlink_extended_ack *extack);
void qdisc_put_rtab(struct qdisc_rate_table *tab);

// A high-resolution timer that reschedules a throttled qdisc.
struct qdisc_watchdog {
  u64 last_expires;
  struct hrtimer timer;
  struct Qdisc *qdisc;
};
void qdisc_watchdog_init_clockid(struct qdisc_watchdog *wd, struct Qdisc *qdisc, s32 clockid);
void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc);
void qdisc_watchdog_schedule_range_ns(struct qdisc_watchdog *wd, u64 expires, u64 delta_ns);
static inline void qdisc_watchdog_schedule_ns(struct qdisc_watchdog *wd, u64 expires) {
  qdisc_watchdog_schedule_range_ns(wd, expires, 0);
}
void qdisc_watchdog_cancel(struct qdisc_watchdog *wd);

// The growable hash of a classful kind's classes; each class record begins
// with the common part.
struct qdisc_class_common {
  u32 classid;
  struct hlist_node hnode;
};
struct qdisc_class_hash {
  struct hlist_head *hash;
  unsigned int hashsize;
  unsigned int hashmask;
  unsigned int hashelems;
};
static inline unsigned int qdisc_class_hash_bucket(u32 id, unsigned int mask) {
  id ^= id >> 8;
  id ^= id >> 4;
  return id & mask;
}
struct qdisc_class_common *qdisc_class_find(const struct qdisc_class_hash *hash, u32 id);
int qdisc_class_hash_init(struct qdisc_class_hash *clhash);
void qdisc_class_hash_grow(struct Qdisc *sch, struct qdisc_class_hash *clhash);
void qdisc_class_hash_insert(struct qdisc_class_hash *clhash, struct qdisc_class_common *cl);
void qdisc_class_hash_remove(struct qdisc_class_hash *clhash, struct qdisc_class_common *cl);
void qdisc_class_hash_destroy(struct qdisc_class_hash *clhash);

// Warns once per qdisc that a kind stopped sending while holding packets.
void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc);

// Offload hooks for drivers with a setup-traffic-control operation.
int qdisc_offload_dump_helper(struct Qdisc *q, int type, void *type_data);
void qdisc_offload_graft_helper(struct net_device *dev, struct Qdisc *sch, struct Qdisc *new_q,
                                struct Qdisc *old, int type, void *type_data,
                                struct netlink_extended_ack *extack);
