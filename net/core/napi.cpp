// NAPI: scheduling and completing polling instances, the receive softirq
// with its packet and time budget, per-instance polling threads, busy
// polling from sockets, and the per-processor state of the data path.
#include "dev_internal.h"
#include "../ipv4/af_inet_internal.h"
#include "net/gro.h"
#include "net/napi.h"
#include "net/packet_type.h"
#include "nolvo/bitops.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/mutex.h"
#include "nolvo/sched.h"
#include "nolvo/busy_poll.h"
#include "nolvo/softirq.h"
#include "nolvo/timer.h"

struct cpu_net_state softnet_state;

int netdev_budget = 300;
unsigned int netdev_budget_usecs = 20000;
int weight_p = 64;
int dev_weight_rx_bias = 1;
int dev_weight_tx_bias = 1;
int dev_rx_weight = 64;
int dev_tx_weight = 64;
int gro_normal_batch = 8;

namespace {

DEFINE_MUTEX(dev_weight_mutex);
struct hlist_head napi_id_table[NAPI_HASH_BUCKETS];
unsigned int napi_last_id;

bool state_cmpxchg(unsigned long *p, unsigned long old, unsigned long val) {
  return __atomic_compare_exchange_n(p, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

struct napi_instance *napi_by_id(unsigned int napi_id) {
  struct napi_instance *napi;
  hlist_for_each_entry(napi, &napi_id_table[napi_id % NAPI_HASH_BUCKETS], hash_link) {
    if (napi->busy_poll_id == napi_id) return napi;
  }
  return nullptr;
}

void napi_hash_add(struct napi_instance *napi) {
  if (test_bit(NAPI_ST_NO_ID, &napi->napi_state)) return;
  do {
    if (++napi_last_id < MIN_NAPI_ID) napi_last_id = MIN_NAPI_ID;
  } while (napi_by_id(napi_last_id));
  napi->busy_poll_id = napi_last_id;
  hlist_add_head(&napi->hash_link, &napi_id_table[napi->busy_poll_id % NAPI_HASH_BUCKETS]);
}

} // namespace

void dev_weights_update(void) {
  mutex_lock(&dev_weight_mutex);
  dev_rx_weight = weight_p * dev_weight_rx_bias;
  dev_tx_weight = weight_p * dev_weight_tx_bias;
  mutex_unlock(&dev_weight_mutex);
}

struct net_device *dev_get_by_napi_id(unsigned int napi_id) {
  if (napi_id < MIN_NAPI_ID) return nullptr;
  struct napi_instance *napi = napi_by_id(napi_id);
  return napi ? napi->owner_dev : nullptr;
}

// ---- generic receive offload ------------------------------------------------------------------------------

void napi_deliver_rx_batch(struct napi_instance *napi) {
  if (!napi->rx_batch_count && list_empty(&napi->rx_batch)) return;
  netif_receive_skb_list(&napi->rx_batch);
  INIT_LIST_HEAD(&napi->rx_batch);
  napi->rx_batch_count = 0;
}

// ---- instances ---------------------------------------------------------------------------------------------

namespace {

int napi_thread_wait(struct napi_instance *napi) {
  bool woken = false;
  set_current_state(TASK_INTERRUPTIBLE);
  while (!kthread_should_stop()) {
    if (test_bit(NAPI_ST_SCHED_THREADED, &napi->napi_state) || woken) {
      WARN_ON(!list_empty(&napi->poll_link));
      __set_current_state(TASK_RUNNING);
      return 0;
    }
    schedule();
    woken = true;
    set_current_state(TASK_INTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
  return -1;
}

int napi_thread_main(void *data) {
  struct napi_instance *napi = (struct napi_instance *)data;
  while (!napi_thread_wait(napi)) {
    for (;;) {
      bool repoll = false;
      local_bh_disable();
      napi_poll_once(napi, &repoll);
      skb_defer_free_flush();
      local_bh_enable();
      if (!repoll) break;
      _cond_resched();
    }
  }
  return 0;
}

int napi_thread_start(struct napi_instance *napi) {
  struct task_struct *t =
      kthread_run(napi_thread_main, napi, "napi/%s-%d", napi->owner_dev->name, (int)napi->busy_poll_id);
  if (IS_ERR(t)) {
    int err = (int)PTR_ERR(t);
    pr_err("kthread_run failed with err %d\n", err);
    napi->poll_thread = nullptr;
    return err;
  }
  napi->poll_thread = t;
  return 0;
}

// Queues a scheduled instance; interrupts are off.
void napi_queue(struct napi_instance *napi) {
  struct task_struct *thread = napi->poll_thread;
  if (test_bit(NAPI_ST_THREADED, &napi->napi_state) && thread) {
    if (READ_ONCE(thread->state) != TASK_INTERRUPTIBLE) set_bit(NAPI_ST_SCHED_THREADED, &napi->napi_state);
    wake_up_process(thread);
    return;
  }
  list_add_tail(&napi->poll_link, &softnet_state.ready_napis);
  softirq_mark_pending(NET_RX_SOFTIRQ);
}

enum hrtimer_restart flush_timer_fn(struct hrtimer *timer) { return napi_flush_timer_fired(timer); }

} // namespace

enum hrtimer_restart napi_flush_timer_fired(struct hrtimer *timer) {
  struct napi_instance *napi = container_of(timer, struct napi_instance, flush_timer);
  if (!test_bit(NAPI_ST_DISABLE, &napi->napi_state) && !test_and_set_bit(NAPI_ST_SCHED, &napi->napi_state))
    __napi_schedule_irqoff(napi);
  return HRT_NORESTART;
}

void netif_napi_add(struct net_device *dev, struct napi_instance *napi, int (*poll)(struct napi_instance *, int),
                    int weight) {
  if (WARN_ON(test_and_set_bit(NAPI_ST_LISTED, &napi->napi_state))) return;
  INIT_LIST_HEAD(&napi->poll_link);
  INIT_HLIST_NODE(&napi->hash_link);
  hrtimer_init(&napi->flush_timer, CLOCK_MONOTONIC, HRT_REL | HRT_PINNED);
  napi->flush_timer.callback = flush_timer_fn;
  for (struct gro_bucket &b : napi->gro_buckets) {
    INIT_LIST_HEAD(&b.list);
    b.count = 0;
  }
  napi->gro_bucket_mask = 0;
  napi->frag_skb = nullptr;
  INIT_LIST_HEAD(&napi->rx_batch);
  napi->rx_batch_count = 0;
  napi->poll_fn = poll;
  static bool weight_warned;
  if (weight > NAPI_POLL_WEIGHT && !weight_warned) {
    weight_warned = true;
    netdev_err(dev, "%s() called with weight %d\n", "netif_napi_add", weight);
  }
  napi->weight = weight;
  napi->owner_dev = dev;
  napi->poll_thread = nullptr;
  set_bit(NAPI_ST_SCHED, &napi->napi_state);
  set_bit(NAPI_ST_HELD, &napi->napi_state);
  list_add(&napi->dev_link, &dev->napi_instances);
  napi_hash_add(napi);
  if (dev->threaded_napi && napi_thread_start(napi)) dev->threaded_napi = false;
}

void __netif_napi_del(struct napi_instance *napi) {
  if (!test_and_clear_bit(NAPI_ST_LISTED, &napi->napi_state)) return;
  hlist_del_init(&napi->hash_link);
  list_del_init(&napi->dev_link);
  if (napi->frag_skb) {
    kfree_skb(napi->frag_skb);
    napi->frag_skb = nullptr;
  }
  for (struct gro_bucket &b : napi->gro_buckets) {
    struct skbuff *skb, *n;
    list_for_each_entry_safe(skb, n, &b.list, list_link) {
      skb_list_del_init(skb);
      kfree_skb(skb);
    }
    b.count = 0;
  }
  napi->gro_bucket_mask = 0;
  if (napi->poll_thread) {
    kthread_stop(napi->poll_thread);
    napi->poll_thread = nullptr;
  }
}

void napi_enable(struct napi_instance *napi) {
  BUG_ON(!test_bit(NAPI_ST_SCHED, &napi->napi_state));
  clear_bit(NAPI_ST_SCHED, &napi->napi_state);
  clear_bit(NAPI_ST_HELD, &napi->napi_state);
  if (napi->owner_dev && napi->owner_dev->threaded_napi && napi->poll_thread)
    set_bit(NAPI_ST_THREADED, &napi->napi_state);
}

void napi_disable(struct napi_instance *napi) {
  set_bit(NAPI_ST_DISABLE, &napi->napi_state);
  while (test_and_set_bit(NAPI_ST_SCHED, &napi->napi_state)) msleep(1);
  while (test_and_set_bit(NAPI_ST_HELD, &napi->napi_state)) msleep(1);
  hrtimer_cancel(&napi->flush_timer);
  clear_bit(NAPI_ST_DISABLE, &napi->napi_state);
  clear_bit(NAPI_ST_THREADED, &napi->napi_state);
}

bool napi_schedule_prep(struct napi_instance *napi) {
  unsigned long val, next;
  do {
    val = READ_ONCE(napi->napi_state);
    if (val & NAPIF_STATE_DISABLE) return false;
    next = val | NAPIF_STATE_SCHED;
    if (val & NAPIF_STATE_SCHED) next |= NAPIF_STATE_MISSED;
  } while (!state_cmpxchg(&napi->napi_state, val, next));
  return !(val & NAPIF_STATE_SCHED);
}

void __napi_schedule(struct napi_instance *napi) {
  unsigned long flags;
  local_irq_save(flags);
  napi_queue(napi);
  local_irq_restore(flags);
}

void __napi_schedule_irqoff(struct napi_instance *napi) { napi_queue(napi); }

bool napi_complete_done(struct napi_instance *napi, int work_done) {
  if (napi->napi_state & (NAPIF_STATE_HELD | NAPIF_STATE_BUSY_POLL)) return false;
  struct net_device *dev = napi->owner_dev;
  unsigned long timeout = 0;
  bool ret = true;
  if (work_done) {
    if (napi->gro_bucket_mask && dev) timeout = dev->gro_flush_timeout;
    napi->defer_irqs_left = dev ? dev->napi_defer_hard_irqs : 0;
  }
  if (napi->defer_irqs_left > 0) {
    napi->defer_irqs_left--;
    timeout = dev ? dev->gro_flush_timeout : 0;
    if (timeout) ret = false;
  }
  if (napi->gro_bucket_mask) napi_gro_flush(napi, timeout != 0);
  napi_deliver_rx_batch(napi);
  if (!list_empty(&napi->poll_link)) {
    unsigned long flags;
    local_irq_save(flags);
    list_del_init(&napi->poll_link);
    local_irq_restore(flags);
  }
  unsigned long val, next;
  do {
    val = READ_ONCE(napi->napi_state);
    WARN_ON_ONCE(!(val & NAPIF_STATE_SCHED));
    next = val & ~(NAPIF_STATE_MISSED | NAPIF_STATE_SCHED | NAPIF_STATE_SCHED_THREADED);
    if (val & NAPIF_STATE_MISSED) next |= NAPIF_STATE_SCHED;
  } while (!state_cmpxchg(&napi->napi_state, val, next));
  if (val & NAPIF_STATE_MISSED) {
    __napi_schedule(napi);
    return false;
  }
  if (timeout) hrtimer_start(&napi->flush_timer, (s64)timeout, HRT_REL | HRT_PINNED);
  return ret;
}

int netdev_set_threaded(struct net_device *dev, bool threaded) {
  if (dev->threaded_napi == threaded) return 0;
  int err = 0;
  struct napi_instance *napi;
  if (threaded) {
    list_for_each_entry(napi, &dev->napi_instances, dev_link) {
      if (!napi->poll_thread) {
        err = napi_thread_start(napi);
        if (err) {
          threaded = false;
          break;
        }
      }
    }
  }
  dev->threaded_napi = threaded;
  list_for_each_entry(napi, &dev->napi_instances, dev_link) {
    if (threaded)
      set_bit(NAPI_ST_THREADED, &napi->napi_state);
    else
      clear_bit(NAPI_ST_THREADED, &napi->napi_state);
  }
  return err;
}

// ---- polling ------------------------------------------------------------------------------------------------

int napi_poll_once(struct napi_instance *napi, bool *repoll) {
  int weight = napi->weight, work = 0;
  if (test_bit(NAPI_ST_SCHED, &napi->napi_state)) work = napi->poll_fn(napi, weight);
  static bool over_budget_warned, rescheduled_warned;
  if (work > weight && !over_budget_warned) {
    over_budget_warned = true;
    pr_err("NAPI poll function %pS returned %d, exceeding its budget of %d.\n", (void *)napi->poll_fn, work,
           weight);
  }
  if (work < weight) return work;
  if (test_bit(NAPI_ST_DISABLE, &napi->napi_state)) {
    napi_complete_done(napi, 0);
    return work;
  }
  if (napi->gro_bucket_mask) napi_gro_flush(napi, false);
  napi_deliver_rx_batch(napi);
  if (!list_empty(&napi->poll_link)) {
    if (!rescheduled_warned) {
      rescheduled_warned = true;
      pr_warn("%s: Budget exhausted after napi rescheduled\n", napi->owner_dev ? napi->owner_dev->name : "backlog");
    }
    return work;
  }
  *repoll = true;
  return work;
}

void net_rx_softirq_action(struct softirq_action *h) {
  struct cpu_net_state *sd = &softnet_state;
  unsigned long time_limit = jiffies + __usecs_to_jiffies(netdev_budget_usecs);
  int budget = netdev_budget;
  LIST_HEAD(list);
  LIST_HEAD(repoll);

  local_irq_disable();
  list_splice_init(&sd->ready_napis, &list);
  local_irq_enable();

  for (;;) {
    if (list_empty(&list)) {
      if (list_empty(&repoll)) goto end;
      break;
    }
    struct napi_instance *n = list_first_entry(&list, struct napi_instance, poll_link);
    list_del_init(&n->poll_link);
    bool again = false;
    budget -= napi_poll_once(n, &again);
    if (again) list_add_tail(&n->poll_link, &repoll);
    if (budget <= 0 || time_after_eq(jiffies, time_limit)) {
      sd->squeeze_count++;
      break;
    }
  }

  // Unpolled instances first, then those scheduled meanwhile, then the repolled ones.
  local_irq_disable();
  list_splice_tail_init(&sd->ready_napis, &list);
  list_splice_tail_init(&repoll, &list);
  list_splice_init(&list, &sd->ready_napis);
  if (!list_empty(&sd->ready_napis)) softirq_mark_pending(NET_RX_SOFTIRQ);
  local_irq_enable();
end:
  skb_defer_free_flush();
}

// ---- busy polling -----------------------------------------------------------------------------------------------

namespace {

bool resched_pending(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

void busy_poll_finish(struct napi_instance *napi) {
  clear_bit(NAPI_ST_MISSED, &napi->napi_state);
  clear_bit(NAPI_ST_BUSY_POLL, &napi->napi_state);
  local_bh_disable();
  int rc = napi->poll_fn(napi, 8);
  if (rc == 8) {
    napi_deliver_rx_batch(napi);
    __napi_schedule(napi);
  }
  local_bh_enable();
}

} // namespace

void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *arg, unsigned long start), void *arg) {
  unsigned long start = loop_end ? busy_loop_current_time() : 0;
  rcu_read_lock();
restart:
  {
    struct napi_instance *napi = napi_by_id(napi_id);
    if (!napi) goto out;
    bool owned = false;
    for (;;) {
      local_bh_disable();
      if (!owned) {
        unsigned long val = READ_ONCE(napi->napi_state);
        if (!(val & (NAPIF_STATE_DISABLE | NAPIF_STATE_SCHED | NAPIF_STATE_BUSY_POLL)) &&
            state_cmpxchg(&napi->napi_state, val, val | NAPIF_STATE_BUSY_POLL | NAPIF_STATE_SCHED))
          owned = true;
      }
      if (owned) {
        int work = napi->poll_fn(napi, 8);
        napi_deliver_rx_batch(napi);
        if (work > 0 && napi->owner_dev)
          inet_net_defaults(dev_net(napi->owner_dev))->mib.ext[TCPEXT_BUSYPOLLRXPACKETS] += (unsigned long)work;
      }
      local_bh_enable();
      if (!loop_end || loop_end(arg, start)) break;
      if (resched_pending()) {
        if (owned) busy_poll_finish(napi);
        rcu_read_unlock();
        _cond_resched();
        rcu_read_lock();
        if (loop_end(arg, start)) goto out;
        goto restart;
      }
      cpu_relax();
    }
    if (owned) busy_poll_finish(napi);
  }
out:
  rcu_read_unlock();
}

// ---- start-up -----------------------------------------------------------------------------------------------------

void softnet_state_init(void) {
  struct cpu_net_state *sd = &softnet_state;
  INIT_LIST_HEAD(&sd->ready_napis);
  skb_queue_head_init(&sd->backlog_input);
  skb_queue_head_init(&sd->backlog_work);
  sd->output_qdiscs = nullptr;
  sd->output_qdiscs_tail = &sd->output_qdiscs;
  sd->completed_buffers = nullptr;
  struct napi_instance *napi = &sd->backlog_napi;
  INIT_LIST_HEAD(&napi->poll_link);
  INIT_LIST_HEAD(&napi->rx_batch);
  for (struct gro_bucket &b : napi->gro_buckets) {
    INIT_LIST_HEAD(&b.list);
    b.count = 0;
  }
  napi->gro_bucket_mask = 0;
  napi->poll_fn = backlog_poll;
  napi->weight = weight_p;
}
