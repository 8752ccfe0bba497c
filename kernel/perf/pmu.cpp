// The PMU registry: type numbers, the list the event-open call walks, the
// per-CPU contexts, default transactions, nested disabling, context-switch
// hooks and the "event_source" bus with its per-PMU files.
#include "perf_internal.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/srcu.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/timer.h"

LIST_HEAD(perf_pmus);
DEFINE_MUTEX(perf_pmus_lock);
struct srcu_struct perf_pmus_srcu;
LIST_HEAD(perf_hook_ctxs);
int perf_hook_users_total;

namespace {

struct idr pmu_idr;
bool pmu_idr_ready;
bool pmu_bus_running;
bool hw_context_taken;
DEFINE_MUTEX(mux_interval_mutex);
// The CPU context of a task-context kind whose last PMU went away (task
// contexts of that kind still name it), taken up again by the next PMU of
// the kind; under the PMU lock.
struct perf_cpu_ctx *kept_cpu_ctx[perf_nr_task_contexts];

// Default transactions: with an enable operation, adding a group disables
// the PMU from begin to commit or cancel.
void txn_begin_default(struct pmu *pmu, unsigned int kind) {
  pmu->txn_kind = kind;
  if (kind == PERF_PMU_TXN_ADD) perf_pmu_disable_nested(pmu);
}
int txn_commit_default(struct pmu *pmu) {
  unsigned int kind = pmu->txn_kind;
  pmu->txn_kind = 0;
  if (kind == PERF_PMU_TXN_ADD) perf_pmu_enable_nested(pmu);
  return 0;
}
void txn_cancel_default(struct pmu *pmu) {
  unsigned int kind = pmu->txn_kind;
  pmu->txn_kind = 0;
  if (kind == PERF_PMU_TXN_ADD) perf_pmu_enable_nested(pmu);
}
void txn_begin_nop(struct pmu *, unsigned int) {}
int txn_commit_nop(struct pmu *) { return 0; }
void txn_cancel_nop(struct pmu *) {}
void pmu_nop(struct pmu *) {}
int validate_period_any(struct perf_event *, u64) { return 0; }
int user_counter_index_none(struct perf_event *) { return 0; }

// ---- the bus ----

ssize_t type_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct pmu *pmu = (struct pmu *)dev_get_drvdata(dev);
  return snprintf(buf, 4096, "%d\n", pmu->type);
}
ssize_t mux_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct pmu *pmu = (struct pmu *)dev_get_drvdata(dev);
  return snprintf(buf, 4096, "%d\n", pmu->mux_interval_ms);
}
ssize_t mux_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct pmu *pmu = (struct pmu *)dev_get_drvdata(dev);
  int err = perf_mux_interval_store(pmu, buf);
  return err ? err : (ssize_t)count;
}
ssize_t nr_addr_filters_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct pmu *pmu = (struct pmu *)dev_get_drvdata(dev);
  return snprintf(buf, 4096, "%d\n", (int)pmu->nr_addr_filters);
}

struct device_attribute_file dev_attr_type = {{"type", 0444}, type_show, nullptr};
struct device_attribute_file dev_attr_mux = {{"perf_event_mux_interval_ms", 0644}, mux_show, mux_store};
struct device_attribute_file dev_attr_nr_addr_filters = {{"nr_addr_filters", 0444}, nr_addr_filters_show, nullptr};

struct sysfs_attribute *pmu_dev_attrs[] = {&dev_attr_type.attr, &dev_attr_mux.attr, nullptr};
const struct sysfs_attribute_group pmu_dev_group = {nullptr, nullptr, nullptr, pmu_dev_attrs, nullptr};
const struct sysfs_attribute_group *pmu_dev_groups[] = {&pmu_dev_group, nullptr};

struct bus_type pmu_bus = {
    .name = "event_source",
    .device_groups = pmu_dev_groups,
};

void pmu_dev_release(struct device *dev) { kfree(dev); }

int pmu_dev_alloc(struct pmu *pmu) {
  struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) return -ENOMEM;
  device_initialize(dev);
  dev->groups = (const struct sysfs_attribute_group **)pmu->sysfs_groups;
  dev_set_drvdata(dev, pmu);
  dev->bus = &pmu_bus;
  dev->release = pmu_dev_release;
  int ret = dev_set_name(dev, "%s", pmu->name);
  if (!ret) ret = device_add(dev);
  if (!ret && pmu->nr_addr_filters) {
    ret = device_create_file(dev, &dev_attr_nr_addr_filters);
    if (ret) device_del(dev);
  }
  if (!ret && pmu->update_attr_groups) {
    ret = sysfs_update_groups(&dev->kobj, (const struct sysfs_attribute_group *const *)pmu->update_attr_groups);
    if (ret) device_del(dev);
  }
  if (ret) {
    put_device(dev);
    return ret;
  }
  pmu->device = dev;
  return 0;
}

// What a CPU context takes from the PMU it serves: the PMU, the online
// state and, but for software ones, the rotation interval and timer.
void pmu_cpu_ctx_attach(struct pmu *pmu, struct perf_cpu_ctx *cpuctx) {
  cpuctx->ctx.pmu = pmu;
  cpuctx->online = perf_cpu_is_online(0);
  if (pmu->task_ctx_kind != perf_sw_context) {
    if (!pmu->mux_interval_ms) pmu->mux_interval_ms = 10;
    cpuctx->mux_interval = (u64)pmu->mux_interval_ms * 1000000ull;
    hrtimer_init(&cpuctx->mux_timer, CLOCK_MONOTONIC, HRT_ABS | HRT_PINNED | HRT_HARD);
    cpuctx->mux_timer.callback = perf_mux_timer_fn;
  }
}

void pmu_cpu_ctx_setup(struct pmu *pmu, struct perf_cpu_ctx *cpuctx) {
  perf_ctx_init(&cpuctx->ctx, pmu);
  cpuctx->ctx.is_cpu_ctx = true;
  INIT_LIST_HEAD(&cpuctx->hook_entry);
  pmu_cpu_ctx_attach(pmu, cpuctx);
}

// ---- events whose PMU goes away ----

DEFINE_SPINLOCK(pmu_events_lock);

int gone_event_init(struct perf_event *) { return -ENOENT; }
int gone_add(struct perf_event *, int) { return -EINVAL; }
void gone_event_op(struct perf_event *, int) {}
void gone_read(struct perf_event *) {}
struct perf_cpu_ctx gone_cpuctx;
bool gone_ready;

// Under the PMU lock.
void gone_setup(void) {
  if (gone_ready) return;
  struct pmu *g = &perf_gone_pmu;
  g->type = -1;
  g->task_ctx_kind = perf_invalid_context;
  g->enable = pmu_nop;
  g->disable = pmu_nop;
  g->event_init = gone_event_init;
  g->add = gone_add;
  g->del = gone_event_op;
  g->start = gone_event_op;
  g->stop = gone_event_op;
  g->read = gone_read;
  g->txn_begin = txn_begin_nop;
  g->txn_commit = txn_commit_nop;
  g->txn_cancel = txn_cancel_nop;
  g->validate_period = validate_period_any;
  g->user_counter_index = user_counter_index_none;
  INIT_LIST_HEAD(&g->pmu_list);
  INIT_LIST_HEAD(&g->events);
  pmu_cpu_ctx_setup(g, &gone_cpuctx);
  gone_cpuctx.online = false;
  g->cpu_ctx = &gone_cpuctx;
  g->builtin_ctx = true;
  gone_ready = true;
}

// Takes an event off everything of a PMU that goes away (or of the CPU
// context that goes with it): off the hardware, out of its context and its
// group, into the context of no PMU, in state exit with its counts and
// times kept (it never counts again: enabling it does nothing, poll reports
// hang-up, a read gives its last values).  An event of that PMU also gives
// back what the PMU gave it, so that its later release touches nothing of
// the PMU.
void event_detach(struct perf_event *event, struct pmu *pmu) {
  // An event still being made has no context yet: it only gives back what
  // the PMU gave it, and its maker finds the PMU gone before installing it.
  struct perf_ctx *ctx = READ_ONCE(event->ctx) ? perf_event_lock_ctx(event) : nullptr;
  if (ctx && ctx != &gone_cpuctx.ctx) {
    perf_ctx_remove_event(event, 1);
    unsigned long flags;
    local_irq_save(flags);
    if (event->state > PERF_STATE_EXIT) perf_event_change_state(event, PERF_STATE_EXIT);
    perf_ctx_get(&gone_cpuctx.ctx);
    event->time_stamp = gone_cpuctx.ctx.clock_time;
    WRITE_ONCE(event->ctx, &gone_cpuctx.ctx);
    local_irq_restore(flags);
    perf_event_unlock_ctx(event, ctx);
    perf_ctx_put(ctx);  // the event's own reference
  } else if (ctx) {
    perf_event_unlock_ctx(event, ctx);
  }
  if (event->pmu != pmu) return;
  if (event->on_destroy) {
    event->on_destroy(event);
    event->on_destroy = nullptr;
  }
  if (pmu->capabilities & PERF_PMU_CAP_EXCLUSIVE) {
    if (event->task)
      atomic_dec(&pmu->exclusive_count);
    else
      atomic_inc(&pmu->exclusive_count);
  }
  module_put(pmu->owner_module);
  WRITE_ONCE(event->pmu, &perf_gone_pmu);
  perf_event_wake(event);
}

// The first event of the list with a reference taken; none when it is
// empty.  An event being freed is waited for: it leaves the list when its
// PMU is no longer needed.
template <typename First> struct perf_event *next_event(First first) {
  for (;;) {
    unsigned long flags;
    spin_lock_irqsave(&pmu_events_lock, flags);
    struct perf_event *e = first();
    bool held = e && atomic_long_inc_not_zero(&e->refcount);
    if (held) e->detach_held = true;
    spin_unlock_irqrestore(&pmu_events_lock, flags);
    if (!e || held) return e;
    msleep(1);
  }
}

// Drops the reference next_event took.  A copy whose parent's release or
// task's exit let go of it meanwhile left its freeing to this last put.
void detach_put(struct perf_event *e) {
  unsigned long flags;
  spin_lock_irqsave(&pmu_events_lock, flags);
  e->detach_held = false;
  bool last = atomic_long_dec_and_test(&e->refcount);
  spin_unlock_irqrestore(&pmu_events_lock, flags);
  if (last) perf_event_free(e);
}

// Every event of the PMU, and, when its CPU context goes with it, every
// other event in that context (members of its groups from other PMUs).
void pmu_detach_events(struct pmu *pmu, bool ctx_goes) {
  for (;;) {
    struct perf_event *e = next_event([pmu] {
      return list_first_entry_or_null(&pmu->events, struct perf_event, pmu_events_entry);
    });
    if (!e) break;
    unsigned long flags;
    spin_lock_irqsave(&pmu_events_lock, flags);
    list_del_init(&e->pmu_events_entry);
    spin_unlock_irqrestore(&pmu_events_lock, flags);
    event_detach(e, pmu);
    detach_put(e);
  }
  if (!ctx_goes) return;
  struct perf_ctx *ctx = &pmu->cpu_ctx->ctx;
  for (;;) {
    mutex_lock(&ctx->mutex);
    struct perf_event *e = next_event([ctx] {
      return list_first_entry_or_null(&ctx->all_events, struct perf_event, event_entry);
    });
    mutex_unlock(&ctx->mutex);
    if (!e) break;
    event_detach(e, pmu);
    detach_put(e);
  }
}

}  // namespace

struct pmu perf_gone_pmu;

void perf_pmu_event_link(struct perf_event *event) {
  unsigned long flags;
  spin_lock_irqsave(&pmu_events_lock, flags);
  list_add_tail(&event->pmu_events_entry, &event->pmu->events);
  spin_unlock_irqrestore(&pmu_events_lock, flags);
}

void perf_pmu_event_freeing(struct perf_event *event) {
  unsigned long flags;
  spin_lock_irqsave(&pmu_events_lock, flags);
  atomic_long_set(&event->refcount, 0);
  spin_unlock_irqrestore(&pmu_events_lock, flags);
}

perf_free_claim perf_pmu_event_claim(struct perf_event *event, long *refs) {
  unsigned long flags;
  spin_lock_irqsave(&pmu_events_lock, flags);
  *refs = atomic_long_read(&event->refcount);
  perf_free_claim claim = perf_free_claim::unexpected;
  if (*refs == 1) {
    atomic_long_set(&event->refcount, 0);
    claim = perf_free_claim::mine;
  } else if (event->detach_held) {
    atomic_long_dec(&event->refcount);
    claim = perf_free_claim::left;
  }
  spin_unlock_irqrestore(&pmu_events_lock, flags);
  return claim;
}

void perf_pmu_event_unlink(struct perf_event *event) {
  if (!event->pmu_events_entry.next) return;
  unsigned long flags;
  spin_lock_irqsave(&pmu_events_lock, flags);
  list_del_init(&event->pmu_events_entry);
  spin_unlock_irqrestore(&pmu_events_lock, flags);
}

struct perf_cpu_ctx *perf_cpu_ctx_of(struct perf_ctx *ctx) { return ctx->pmu->cpu_ctx; }

struct pmu *perf_pmu_by_type(int type) {
  if (type < 0 || !pmu_idr_ready) return nullptr;
  return (struct pmu *)idr_find(&pmu_idr, (u32)type);
}

void perf_pmu_disable_nested(struct pmu *pmu) {
  if (!pmu->disable_depth++) pmu->disable(pmu);
}
void perf_pmu_enable_nested(struct pmu *pmu) {
  if (!--pmu->disable_depth) pmu->enable(pmu);
}

int perf_pmu_register(struct pmu *pmu, const char *name, int type) {
  mutex_lock(&perf_pmus_lock);
  if (!pmu_idr_ready) {
    idr_init(&pmu_idr);
    init_srcu_struct(&perf_pmus_srcu);
    pmu_idr_ready = true;
  }
  int ret = 0;
  bool took_hw_context = false;
  pmu->disable_depth = 0;
  pmu->type = -1;
  INIT_LIST_HEAD(&pmu->events);
  if (name) {
    pmu->name = name;
    if (type != PERF_TYPE_SOFTWARE) {
      // The id is held empty until the PMU is whole: lookups run beside
      // registration.
      ret = idr_alloc(&pmu_idr, nullptr, type >= 0 ? type : (int)PERF_TYPE_DYNAMIC_FIRST, 0, GFP_KERNEL);
      if (ret < 0) goto out;
      WARN(type >= 0 && ret != type, "perf: pmu %s asked for type %d, got %d\n", name, type, ret);
      type = ret;
      ret = 0;
    }
    pmu->type = type;
    if (pmu_bus_running && pmu->type >= 0) {
      ret = pmu_dev_alloc(pmu);
      if (ret) goto free_idr;
    }
  }
  if (pmu->task_ctx_kind == perf_hw_context) {
    if (hw_context_taken && !(pmu->capabilities & PERF_PMU_CAP_HETEROGENEOUS_CPUS)) {
      WARN(1, "perf: pmu %s: a second hardware task context\n", name ? name : "(unnamed)");
      pmu->task_ctx_kind = perf_invalid_context;
    } else if (!hw_context_taken) {
      hw_context_taken = took_hw_context = true;
    }
  }
  pmu->cpu_ctx = nullptr;
  if (pmu->task_ctx_kind >= 0) {
    struct pmu *other;
    list_for_each_entry(other, &perf_pmus, pmu_list) {
      if (other->task_ctx_kind == pmu->task_ctx_kind) {
        pmu->cpu_ctx = other->cpu_ctx;
        break;
      }
    }
  }
  if (!pmu->cpu_ctx && pmu->task_ctx_kind >= 0 && kept_cpu_ctx[pmu->task_ctx_kind]) {
    // The kept context keeps its lists and references; it gets the new
    // PMU and its rotation timer.
    struct perf_cpu_ctx *cpuctx = kept_cpu_ctx[pmu->task_ctx_kind];
    kept_cpu_ctx[pmu->task_ctx_kind] = nullptr;
    pmu_cpu_ctx_attach(pmu, cpuctx);
    pmu->cpu_ctx = cpuctx;
  }
  if (!pmu->cpu_ctx) {
    struct perf_cpu_ctx *cpuctx = (struct perf_cpu_ctx *)kzalloc(sizeof(*cpuctx), GFP_KERNEL);
    if (!cpuctx) {
      ret = -ENOMEM;
      goto free_dev;
    }
    pmu_cpu_ctx_setup(pmu, cpuctx);
    pmu->cpu_ctx = cpuctx;
  }
  if (!pmu->txn_begin) {
    if (pmu->enable) {
      pmu->txn_begin = txn_begin_default;
      pmu->txn_commit = txn_commit_default;
      pmu->txn_cancel = txn_cancel_default;
    } else {
      pmu->txn_begin = txn_begin_nop;
      pmu->txn_commit = txn_commit_nop;
      pmu->txn_cancel = txn_cancel_nop;
    }
  }
  if (!pmu->enable) {
    pmu->enable = pmu_nop;
    pmu->disable = pmu_nop;
  }
  if (!pmu->validate_period) pmu->validate_period = validate_period_any;
  if (!pmu->user_counter_index) pmu->user_counter_index = user_counter_index_none;
  atomic_set(&pmu->exclusive_count, 0);
  if (pmu->type >= 0 && pmu->type != PERF_TYPE_SOFTWARE) idr_replace(&pmu_idr, pmu, (u32)pmu->type);
  if (pmu->type == PERF_TYPE_SOFTWARE || !name)
    list_add(&pmu->pmu_list, &perf_pmus);
  else
    list_add_tail(&pmu->pmu_list, &perf_pmus);
  mutex_unlock(&perf_pmus_lock);
  return 0;

free_dev:
  if (took_hw_context) hw_context_taken = false;
  if (pmu->device) {
    device_del((struct device *)pmu->device);
    put_device((struct device *)pmu->device);
    pmu->device = nullptr;
  }
free_idr:
  if (pmu->type >= 0 && pmu->type != PERF_TYPE_SOFTWARE) idr_remove(&pmu_idr, (u32)pmu->type);
out:
  mutex_unlock(&perf_pmus_lock);
  return ret;
}

void perf_pmu_unregister(struct pmu *pmu) {
  mutex_lock(&perf_pmus_lock);
  // A lookup still at this PMU goes on from its link to the next one.
  __list_del_entry(&pmu->pmu_list);
  if (pmu->type >= 0 && pmu->type != PERF_TYPE_SOFTWARE) idr_remove(&pmu_idr, (u32)pmu->type);
  gone_setup();
  bool shared = false;
  struct pmu *other;
  list_for_each_entry(other, &perf_pmus, pmu_list) if (other->cpu_ctx == pmu->cpu_ctx) shared = true;
  // Only a context of no task-context kind goes with its PMU: one of
  // kind 0 or 1 is named by the task contexts of that kind, which outlive
  // the PMU, so it stays (as do shared and built-in ones).
  bool ctx_goes = pmu->task_ctx_kind == perf_invalid_context && !shared && !pmu->builtin_ctx && pmu->cpu_ctx;
  bool ctx_kept = pmu->task_ctx_kind >= 0 && !shared && !pmu->builtin_ctx && pmu->cpu_ctx &&
                  !kept_cpu_ctx[pmu->task_ctx_kind];
  mutex_unlock(&perf_pmus_lock);
  synchronize_srcu(&perf_pmus_srcu);
  synchronize_rcu();
  INIT_LIST_HEAD(&pmu->pmu_list);
  // No lookup finds the PMU now.  Events still open on it (an uncore box
  // on a PCI function that went away) leave it before it and its context
  // go; this takes their contexts' locks, so the PMU lock is not held.
  pmu_detach_events(pmu, ctx_goes);
  // An open call that found the context before holds it until it finds
  // the PMU gone.
  if (ctx_goes)
    while (refcount_read(&pmu->cpu_ctx->ctx.refcount) > 1) msleep(1);
  mutex_lock(&perf_pmus_lock);
  if (pmu->device) {
    struct device *dev = (struct device *)pmu->device;
    if (pmu->nr_addr_filters) device_remove_file(dev, &dev_attr_nr_addr_filters);
    device_del(dev);
    put_device(dev);
    pmu->device = nullptr;
  }
  if (ctx_goes) {
    hrtimer_cancel(&pmu->cpu_ctx->mux_timer);
    kfree(pmu->cpu_ctx);
    pmu->cpu_ctx = nullptr;
  } else if (ctx_kept) {
    // No PMU rotates it now: its timer stops, and the next PMU of the kind
    // takes it up rather than making another.
    if (pmu->task_ctx_kind != perf_sw_context) hrtimer_cancel(&pmu->cpu_ctx->mux_timer);
    kept_cpu_ctx[pmu->task_ctx_kind] = pmu->cpu_ctx;
  }
  if (pmu->task_ctx_kind == perf_hw_context) hw_context_taken = false;
  mutex_unlock(&perf_pmus_lock);
}

int perf_mux_interval_store(struct pmu *pmu, const char *text) {
  long v;
  int err = kstrtol(text, 0, &v);
  if (err) return err;
  if (v < 1) return -EINVAL;
  if (v == pmu->mux_interval_ms) return 0;
  mutex_lock(&mux_interval_mutex);
  pmu->mux_interval_ms = (int)v;
  struct perf_cpu_ctx *cpuctx = pmu->cpu_ctx;
  if (cpuctx && pmu->task_ctx_kind != perf_sw_context) {
    unsigned long flags;
    local_irq_save(flags);
    cpuctx->mux_interval = (u64)v * 1000000ull;
    // The timer starts again at the new interval (stopping at its first
    // expiry when nothing waits to rotate).
    if (cpuctx->mux_timer_active) hrtimer_cancel(&cpuctx->mux_timer);
    cpuctx->mux_timer_active = false;
    perf_rotation_start(cpuctx);
    local_irq_restore(flags);
  }
  mutex_unlock(&mux_interval_mutex);
  return 0;
}

void perf_pmu_switch_hook_get(struct pmu *pmu) {
  struct perf_cpu_ctx *cpuctx = pmu->cpu_ctx;
  perf_hook_users_total++;
  if (!cpuctx->switch_hook_users++) list_add(&cpuctx->hook_entry, &perf_hook_ctxs);
}
void perf_pmu_switch_hook_put(struct pmu *pmu) {
  struct perf_cpu_ctx *cpuctx = pmu->cpu_ctx;
  perf_hook_users_total--;
  if (!--cpuctx->switch_hook_users) list_del_init(&cpuctx->hook_entry);
}

void perf_pmu_reschedule(struct pmu *pmu) {
  struct perf_cpu_ctx *cpuctx = pmu->cpu_ctx;
  unsigned long flags;
  local_irq_save(flags);
  perf_ctx_reschedule(cpuctx, cpuctx->current_task_ctx, EVENT_ALL | EVENT_CPU);
  local_irq_restore(flags);
}

// The bus comes late and catches up with the PMUs registered before it.
static int __init perf_event_sysfs_init(void) {
  mutex_lock(&perf_pmus_lock);
  int ret = bus_register(&pmu_bus);
  if (!ret) {
    struct pmu *pmu;
    list_for_each_entry(pmu, &perf_pmus, pmu_list) {
      if (!pmu->name || pmu->type < 0) continue;
      int err = pmu_dev_alloc(pmu);
      WARN(err, "Failed to register pmu: %s, reason %d\n", pmu->name, err);
    }
    pmu_bus_running = true;
  }
  mutex_unlock(&perf_pmus_lock);
  return ret;
}
device_initcall(perf_event_sysfs_init);

// Moves every event of a PMU's CPU context to another CPU's context; the
// CPUs must differ, so with one processor there is never anything to move.
void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu) {
  if (WARN_ON_ONCE(src_cpu == dst_cpu)) return;
  struct perf_ctx *ctx = &pmu->cpu_ctx->ctx;
  mutex_lock(&ctx->mutex);
  struct list_head moved = LIST_HEAD_INIT(moved);
  struct perf_event *e, *tmp;
  list_for_each_entry_safe(e, tmp, &ctx->all_events, event_entry) {
    if (e->pmu != pmu) continue;
    perf_ctx_remove_event(e, 0);
    list_add_tail(&e->event_entry, &moved);
  }
  synchronize_rcu();
  // Members first, then the leaders that take their groups along.
  for (int leaders = 0; leaders < 2; leaders++) {
    list_for_each_entry_safe(e, tmp, &moved, event_entry) {
      if ((e->group_leader == e) != (leaders == 1)) continue;
      list_del_init(&e->event_entry);
      if (e->state >= PERF_STATE_OFF) e->state = PERF_STATE_INACTIVE;
      perf_ctx_install_event(ctx, e, dst_cpu);
    }
  }
  mutex_unlock(&ctx->mutex);
}

ssize_t perf_event_sysfs_show(struct device *, struct device_attribute_file *attr, char *page) {
  struct perf_pmu_events_attr *pmu_attr = container_of(attr, struct perf_pmu_events_attr, attr);
  if (!pmu_attr->event_str) return 0;
  return snprintf(page, 4096, "%s\n", pmu_attr->event_str);
}

static struct perf_guest_info_callbacks *guest_callbacks;

struct perf_guest_info_callbacks *perf_guest_callbacks(void) { return READ_ONCE(guest_callbacks); }

int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs) {
  if (WARN_ON_ONCE(guest_callbacks)) return -EBUSY;
  WRITE_ONCE(guest_callbacks, cbs);
  return 0;
}

int perf_unregister_guest_info_callbacks(struct perf_guest_info_callbacks *cbs) {
  if (WARN_ON_ONCE(guest_callbacks != cbs)) return -EINVAL;
  WRITE_ONCE(guest_callbacks, nullptr);
  synchronize_rcu();
  return 0;
}
