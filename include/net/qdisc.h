// Queueing disciplines as the device core uses them: the record a transmit
// queue points at, its scheduling state, and the activation of a device's
// queues when it goes up or down.
#pragma once

#include "nolvo/types.h"

struct net_device;
struct skbuff;
struct list_head;

// `flags`.
inline constexpr unsigned int TCQ_F_CAN_BYPASS = 0x4;
inline constexpr unsigned int TCQ_F_NOLOCK = 0x100;
// `state` bits.
inline constexpr unsigned int QDISC_STATE_SCHED = 0;
inline constexpr unsigned int QDISC_STATE_DEACTIVATED = 1;
inline constexpr unsigned int QDISC_STATE_MISSED = 2;

// Smallest form: the two built-in disciplines alone ("noqueue" without an enqueue function, "noop" dropping everything); the traffic-control layer brings real queues, their statistics and their runs.
struct Qdisc {
  int (*enqueue)(struct skbuff *skb, struct Qdisc *q, struct skbuff **to_free);
  struct skbuff *(*dequeue)(struct Qdisc *q);
  unsigned int flags;
  unsigned long state;
  unsigned int running;  // odd while a run is in progress
  unsigned int qlen;
  struct Qdisc *next_sched;
  const char *id;
  u64 bytes;
  u32 packets;
  u32 drops;
};

extern struct Qdisc noop_qdisc;
extern struct Qdisc noqueue_qdisc;

static inline bool qdisc_is_running(const struct Qdisc *q) { return q->running & 1; }
static inline bool qdisc_run_begin(struct Qdisc *q) {
  if (q->running & 1) return false;
  q->running++;
  return true;
}
static inline void qdisc_run_end(struct Qdisc *q) { q->running++; }
// Sends what the qdisc holds, within the transmit weight.
void qdisc_run_budgeted(struct Qdisc *q);

// The queues of a device: every queue starts on "noop"; going up gives each
// its running discipline, going down puts "noop" back.
void dev_init_scheduler(struct net_device *dev);
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
void dev_shutdown(struct net_device *dev);
// 0, or the discipline's refusal of a new queue length.
int dev_qdisc_change_tx_queue_len(struct net_device *dev);
