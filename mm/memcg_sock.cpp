// Socket memory charged to memory groups: a socket is bound to its
// creator's group, and the pages the network core schedules for its
// buffers are charged to that group ("sock" in memory.stat on the unified
// hierarchy, the kmem.tcp counter on the first).  A charge over a limit is
// made anyway and reported, so the network core can hold the socket back.
#include "net/sock.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/memcontrol.h"
#include "nolvo/sched.h"
#include "nolvo/softirq.h"

// The softirq field of the context word: a softirq running, or bottom halves off.
#define SOFTIRQ_FIELD 0xff00u

void memcg_socket_assign(struct sock *sk) {
  sk->memcg = nullptr;
  if (!READ_ONCE(memcg_sockets_enabled_key) || in_interrupt() || mem_cgroup_disabled()) return;
  rcu_read_lock();
  struct mem_cgroup *memcg = mem_cgroup_from_task(current_task);
  if (memcg == &memcg_root) goto out;
  if (!memory_cgrp_subsys_on_dfl_key && !memcg->kmem_tcp_active) goto out;
  if (css_tryget(&memcg->css)) sk->memcg = memcg;
out:
  rcu_read_unlock();
}

void memcg_socket_release(struct sock *sk) {
  if (sk->memcg) css_put(&sk->memcg->css);
  sk->memcg = nullptr;
}

bool memcg_socket_charge(struct mem_cgroup *memcg, unsigned int nr) {
  if (!memory_cgrp_subsys_on_dfl_key) {
    struct charge_counter *failed;
    if (charge_counter_try_charge(&memcg->kmem_tcp, nr, &failed)) {
      WRITE_ONCE(memcg->kmem_tcp_pressure, 0);
      return true;
    }
    charge_counter_charge(&memcg->kmem_tcp, nr);
    WRITE_ONCE(memcg->kmem_tcp_pressure, 1);
    return false;
  }
  // Receive processing must not reclaim, nor may a task that holds bottom
  // halves off: reclaim can sleep.
  gfp_t gfp = (__preempt_count & SOFTIRQ_FIELD) ? GFP_NOWAIT : GFP_KERNEL;
  unsigned long flags;
  local_irq_save(flags);
  memcg_stat_add(memcg, MEMCG_SOCK, (long)nr);
  local_irq_restore(flags);
  if (memcg_try_charge(memcg, gfp, nr) == 0) return true;
  memcg_try_charge(memcg, gfp | __GFP_NOFAIL, nr);
  return false;
}

void memcg_socket_uncharge(struct mem_cgroup *memcg, unsigned int nr) {
  if (!memory_cgrp_subsys_on_dfl_key) {
    charge_counter_uncharge(&memcg->kmem_tcp, nr);
    return;
  }
  unsigned long flags;
  local_irq_save(flags);
  memcg_stat_add(memcg, MEMCG_SOCK, -(long)nr);
  local_irq_restore(flags);
  memcg_stock_refill(memcg, nr);
}

// A failed first-hierarchy charge, or reclaim that found the group or an
// ancestor hard pressed within the last second.
bool memcg_under_socket_pressure(struct mem_cgroup *memcg) {
  if (!memory_cgrp_subsys_on_dfl_key && READ_ONCE(memcg->kmem_tcp_pressure)) return true;
  for (; memcg; memcg = parent_mem_cgroup(memcg))
    if (time_before(jiffies, READ_ONCE(memcg->socket_pressure))) return true;
  return false;
}
