// NAPI polling contexts, the per-processor state of the device data path
// and the two network softirqs.
//
// A driver's interrupt handler schedules its `napi_instance`; the receive
// softirq (3) calls the instance's poll function with a quota until the
// driver has caught up and completes the instance.  The backlog that
// `netif_rx` fills is itself an instance.  Softirq 2 frees the buffers
// released in interrupt context and runs the qdiscs that were scheduled.
#pragma once

#include "nolvo/hrtimer.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"
#include "net/skbuff.h"

struct net_device;
struct Qdisc;
struct task_struct;
struct softirq_action;

// `napi_state` bits.
enum napi_state_bit : unsigned int {
  NAPI_ST_SCHED = 0,
  NAPI_ST_MISSED = 1,
  NAPI_ST_DISABLE = 2,
  NAPI_ST_HELD = 3,
  NAPI_ST_LISTED = 4,
  NAPI_ST_NO_ID = 5,
  NAPI_ST_BUSY_POLL = 6,
  NAPI_ST_THREADED = 7,
  NAPI_ST_SCHED_THREADED = 8,
};
inline constexpr unsigned long NAPIF_STATE_SCHED = 1ul << NAPI_ST_SCHED;
inline constexpr unsigned long NAPIF_STATE_MISSED = 1ul << NAPI_ST_MISSED;
inline constexpr unsigned long NAPIF_STATE_DISABLE = 1ul << NAPI_ST_DISABLE;
inline constexpr unsigned long NAPIF_STATE_HELD = 1ul << NAPI_ST_HELD;
inline constexpr unsigned long NAPIF_STATE_LISTED = 1ul << NAPI_ST_LISTED;
inline constexpr unsigned long NAPIF_STATE_NO_ID = 1ul << NAPI_ST_NO_ID;
inline constexpr unsigned long NAPIF_STATE_BUSY_POLL = 1ul << NAPI_ST_BUSY_POLL;
inline constexpr unsigned long NAPIF_STATE_THREADED = 1ul << NAPI_ST_THREADED;
inline constexpr unsigned long NAPIF_STATE_SCHED_THREADED = 1ul << NAPI_ST_SCHED_THREADED;

inline constexpr unsigned int GRO_HASH_BUCKETS = 8;
inline constexpr int NAPI_POLL_WEIGHT = 64;
inline constexpr unsigned int MIN_NAPI_ID = 2;
inline constexpr unsigned int NAPI_HASH_BUCKETS = 256;

struct gro_bucket {
  struct list_head list;
  u32 count;
};

struct napi_instance {
  struct list_head poll_link;  // in ready_napis; empty while not listed
  unsigned long napi_state;
  int weight;
  int defer_irqs_left;
  unsigned long gro_bucket_mask;
  int (*poll_fn)(struct napi_instance *napi, int quota);
  struct net_device *owner_dev;
  struct gro_bucket gro_buckets[GRO_HASH_BUCKETS];
  struct skbuff *frag_skb;
  struct list_head rx_batch;
  int rx_batch_count;
  struct hrtimer flush_timer;
  struct list_head dev_link;
  struct hlist_node hash_link;
  unsigned int busy_poll_id;
  struct task_struct *poll_thread;
};

// The per-processor state of the data path (one processor in this build).
struct cpu_net_state {
  struct list_head ready_napis;
  struct skb_queue backlog_work;
  unsigned int processed_count;
  unsigned int squeeze_count;
  unsigned int steered_count;
  struct Qdisc *output_qdiscs;
  struct Qdisc **output_qdiscs_tail;
  struct skbuff *completed_buffers;
  u16 xmit_depth;
  u8 xmit_more_hint;
  unsigned int dropped_count;
  struct skb_queue backlog_input;
  struct napi_instance backlog_napi;
};
extern struct cpu_net_state softnet_state;

// The deepest nesting of driver transmits a transmit still goes through.
inline constexpr unsigned int XMIT_RECURSION_LIMIT = 8;
static inline bool netdev_xmit_more(void) { return softnet_state.xmit_more_hint != 0; }

void netif_napi_add(struct net_device *dev, struct napi_instance *napi, int (*poll)(struct napi_instance *, int),
                    int weight);
void __netif_napi_del(struct napi_instance *napi);
static inline void netif_napi_del(struct napi_instance *napi) {
  __netif_napi_del(napi);
  synchronize_rcu();
}
void napi_enable(struct napi_instance *napi);
void napi_disable(struct napi_instance *napi);
bool napi_schedule_prep(struct napi_instance *napi);
void __napi_schedule(struct napi_instance *napi);
void __napi_schedule_irqoff(struct napi_instance *napi);
static inline bool napi_schedule(struct napi_instance *napi) {
  if (!napi_schedule_prep(napi)) return false;
  __napi_schedule(napi);
  return true;
}
bool napi_complete_done(struct napi_instance *napi, int work_done);
static inline bool napi_complete(struct napi_instance *napi) { return napi_complete_done(napi, 0); }
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *arg, unsigned long start), void *arg);
int netdev_set_threaded(struct net_device *dev, bool threaded);
enum hrtimer_restart napi_flush_timer_fired(struct hrtimer *timer);
// Hands the instance's list of unmerged buffers to the stack.
void napi_deliver_rx_batch(struct napi_instance *napi);
// Generic receive offload (net/core/gro.cpp): merges frames of one flow; flush completes held packets.
int napi_gro_receive(struct napi_instance *napi, struct skbuff *skb);
void napi_gro_flush(struct napi_instance *napi, bool flush_old);

// The softirq actions and the polling steps they share with threads.
void net_tx_softirq_action(struct softirq_action *h);
void net_rx_softirq_action(struct softirq_action *h);
int napi_poll_once(struct napi_instance *napi, bool *repoll);
int backlog_poll(struct napi_instance *napi, int quota);
void backlog_flush_dying(void);
// The network device core's start-up of the per-processor state.
void softnet_state_init(void);
