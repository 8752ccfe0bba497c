// What a memory group tells user space, and its own out-of-memory path:
// counted memory events with file notices, usage thresholds and OOM and
// pressure notifications registered through "cgroup.event_control" with
// event descriptors, the per-subtree OOM lock, the OOM run from the charge
// path or postponed to the end of a page fault, and pressure levels taken
// from reclaim efficiency.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/eventfd.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_perm.h"
#include "nolvo/dcache.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mutex.h"
#include "nolvo/oom.h"
#include "nolvo/poll.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sort.h"
#include "nolvo/string.h"
#include "nolvo/swap_cgroup.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

// ---- memory events ---------------------------------------------------------------------

static bool is_swap_event(int event) {
  // These three are noticed through swap_events_file and get no local notice in
  // memcg_memory_event.
  return event == MEMCG_SWAP_HIGH || event == MEMCG_SWAP_MAX || event == MEMCG_SWAP_FAIL;
}

// The local count covers the group itself, while memory_events also climbs to the ancestors, so a
// parent's file reflects what happened below it. The climb stops short of the root, yet an event
// raised on the root itself is still counted once, because the loop body runs before its test.
void memcg_memory_event(struct mem_cgroup *memcg, int event) {
  if (!memcg) return;
  bool swap = is_swap_event(event);
  atomic_long_inc(&memcg->memory_events_local[event]);
  if (!swap) cgroup_file_changed_notify(&memcg->events_local_file);
  do {
    atomic_long_inc(&memcg->memory_events[event]);
    cgroup_file_changed_notify(swap ? &memcg->swap_events_file : &memcg->events_file);
    // On the first hierarchy, or with the local-events flag on the unified root, memory_events
    // stays with the group where the event occurred.
    if (!memory_cgrp_subsys_on_dfl_key || (cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS)) break;
  } while ((memcg = parent_mem_cgroup(memcg)) && memcg != &memcg_root);
}

void memcg_memory_event_mm(struct mm_struct *mm, int event) {
  if (mem_cgroup_disabled() || !mm) return;
  // The group is found through the mm's owner without taking a reference, so the lookup and the
  // counting must share one RCU section.
  rcu_read_lock();
  struct mem_cgroup *memcg = mem_cgroup_from_task(READ_ONCE(mm->owner));
  if (memcg) memcg_memory_event(memcg, event);
  rcu_read_unlock();
}

// memcg_css_build calls this before it publishes the group's ID, so the lists and locks are usable
// by the time a lookup can find the group.
void memcg_events_init(struct mem_cgroup *memcg) {
  INIT_LIST_HEAD(&memcg->oom_notify);
  mutex_init(&memcg->thresholds_lock);
  INIT_LIST_HEAD(&memcg->event_list);
  spin_lock_init(&memcg->event_list_lock);
  memcg_pressure_init(&memcg->pressure);
}

// ---- usage thresholds --------------------------------------------------------------------

struct memcg_threshold {
  // Borrowed: the reference belongs to the memcg_event, whose removal takes the entry out of the
  // array before dropping it.
  struct eventfd_ctx *eventfd;
  unsigned long threshold;   // pages
};

// Entries stand in ascending order of threshold. Register and unregister never edit the entries of
// the published array: they fill another one and swap the pointer, so RCU readers see a consistent
// list. The position current_threshold is what moves in place.
struct memcg_threshold_array {
  struct rcu_entry rcu;
  int current_threshold;     // last entry at or below usage, -1 for none
  unsigned int size;
  struct memcg_threshold entries[];
};

// The usage thresholds compare against, in pages.
static unsigned long threshold_usage(struct mem_cgroup *memcg, bool swap) {
  // The root's figure is put together from page statistics instead of being read from its
  // counters.
  if (memcg == &memcg_root) {
    unsigned long v = memcg_stat_read(memcg, NR_FILE_PAGES) + memcg_stat_read(memcg, NR_ANON_MAPPED);
    if (swap) v += memcg_stat_read(memcg, MEMCG_SWAP);
    return v;
  }
  // On the first hierarchy the swap counter holds memory plus swap together, which is why the root
  // branch above adds swap to the memory pages instead of returning it alone.
  return charge_counter_read(swap ? &memcg->swap : &memcg->memory);
}

static void threshold_check_one(struct mem_cgroup *memcg, bool swap) {
  rcu_read_lock();
  struct memcg_threshold_array *t = rcu_dereference(swap ? memcg->memsw_thresholds.primary : memcg->thresholds.primary);
  if (t) {
    unsigned long usage = threshold_usage(memcg, swap);
    // The saved position tells which side of each threshold the usage was on at the last check.
    // With thresholds 100, 200 and 300, position 0 and usage 250, the first loop stops at once,
    // the second signals 200, and the position becomes 1. If usage then falls to 90, 200 and 100
    // are signalled and the position becomes -1.
    int i = t->current_threshold;
    // Thresholds crossed downwards, then upwards, each signalled once.
    for (; i >= 0 && t->entries[i].threshold > usage; i--) eventfd_signal(t->entries[i].eventfd, 1);
    for (i++; i < (int)t->size && t->entries[i].threshold <= usage; i++) eventfd_signal(t->entries[i].eventfd, 1);
    t->current_threshold = i - 1;
  }
  rcu_read_unlock();
}

void memcg_threshold_check(struct mem_cgroup *memcg) {
  // A charge below also moves the usage of its ancestors, so their thresholds are checked too. The
  // memory+swap set is looked at only while that kind of accounting is in use.
  for (; memcg; memcg = parent_mem_cgroup(memcg)) {
    threshold_check_one(memcg, false);
    if (memcg_memsw_account()) threshold_check_one(memcg, true);
  }
}

static int threshold_cmp(const void *a, const void *b) {
  unsigned long x = ((const struct memcg_threshold *)a)->threshold;
  unsigned long y = ((const struct memcg_threshold *)b)->threshold;
  // Compared rather than subtracted, since the difference of two unsigned longs need not fit the
  // int that sort expects.
  return x < y ? -1 : x > y ? 1 : 0;
}

static int index_at_or_below(struct memcg_threshold_array *t, unsigned long usage) {
  // Gives the same position that threshold_check_one would settle on. Thresholds 100, 200, 200
  // with usage 200 give 2, and usage 50 gives -1. Equal thresholds are all counted as reached.
  int i = -1;
  while (i + 1 < (int)t->size && t->entries[i + 1].threshold <= usage) i++;
  return i;
}

int memcg_threshold_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args, bool swap) {
  unsigned long threshold;
  // A private copy, because args is const and strim may write a terminator into the string it
  // trims.
  char buf[32];
  strscpy(buf, args, sizeof(buf));
  int ret = charge_counter_parse(strim(buf), "-1", &threshold);
  if (ret) return ret;
  struct memcg_thresholds *set = swap ? &memcg->memsw_thresholds : &memcg->thresholds;
  mutex_lock(&memcg->thresholds_lock);
  struct memcg_threshold_array *old = set->primary;
  // The new array's position is computed from the present usage. A crossing since the last check
  // would be lost in that step, so it is signalled from the old array first.
  if (old) threshold_check_one(memcg, swap);
  unsigned int size = old ? old->size + 1 : 1;
  auto *fresh = (struct memcg_threshold_array *)kmalloc(
      sizeof(struct memcg_threshold_array) + size * sizeof(struct memcg_threshold), GFP_KERNEL);
  // Nothing has been published yet, so a failed allocation leaves the existing thresholds working.
  if (!fresh) {
    mutex_unlock(&memcg->thresholds_lock);
    return -ENOMEM;
  }
  fresh->size = size;
  if (old) memcpy(fresh->entries, old->entries, old->size * sizeof(struct memcg_threshold));
  fresh->entries[size - 1] = {eventfd, threshold};
  sort(fresh->entries, size, sizeof(struct memcg_threshold), threshold_cmp, nullptr);
  fresh->current_threshold = index_at_or_below(fresh, threshold_usage(memcg, swap));
  // The spare was unpublished by an earlier change that waited for its readers, so it can be freed
  // without another wait. The outgoing array takes its place, and having one entry fewer than the
  // new one it gives unregister room to work without allocating.
  kfree(set->spare);
  set->spare = old;
  rcu_assign_pointer(set->primary, fresh);
  // Waits out readers still signalling from the old array. It must finish before the mutex is
  // released, because the next change may free or overwrite that array as the spare.
  synchronize_rcu();
  mutex_unlock(&memcg->thresholds_lock);
  return 0;
}

void memcg_threshold_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, bool swap) {
  struct memcg_thresholds *set = swap ? &memcg->memsw_thresholds : &memcg->thresholds;
  mutex_lock(&memcg->thresholds_lock);
  struct memcg_threshold_array *cur = set->primary;
  if (!cur) goto unlock;
  // As in registration, pending crossings are signalled before the position is computed afresh.
  threshold_check_one(memcg, swap);
  {
    unsigned int remain = 0;
    for (unsigned int i = 0; i < cur->size; i++)
      if (cur->entries[i].eventfd != eventfd) remain++;
    // Happens when one descriptor was registered more than once: the first removal takes out all
    // of its entries, and later ones find nothing to do.
    if (remain == cur->size) goto unlock;
    struct memcg_threshold_array *fill = nullptr;
    if (!remain) {
      kfree(set->spare);
      set->spare = nullptr;
    } else {
      // The spare always has room for one entry fewer than the current array.
      fill = set->spare;
      // Refilling the spare means removal cannot fail for lack of memory. Copying in order keeps
      // the entries sorted, so no sort is needed.
      fill->size = 0;
      for (unsigned int i = 0; i < cur->size; i++)
        if (cur->entries[i].eventfd != eventfd) fill->entries[fill->size++] = cur->entries[i];
      fill->current_threshold = index_at_or_below(fill, threshold_usage(memcg, swap));
    }
    // The two arrays trade places, and the larger one stays allocated as the spare for the next
    // removal.
    set->spare = cur;
    rcu_assign_pointer(set->primary, fill);
    synchronize_rcu();
    // With the last threshold gone neither array is kept, and the next registration starts again
    // from a null primary. The free has to follow synchronize_rcu, since readers could hold the
    // array until then.
    if (!fill) {
      kfree(set->spare);
      set->spare = nullptr;
    }
  }
unlock:
  mutex_unlock(&memcg->thresholds_lock);
}

static int memory_threshold_register(struct mem_cgroup *m, struct eventfd_ctx *e, const char *a) {
  return memcg_threshold_register(m, e, a, false);
}
static void memory_threshold_unregister(struct mem_cgroup *m, struct eventfd_ctx *e) { memcg_threshold_unregister(m, e, false); }
static int memsw_threshold_register(struct mem_cgroup *m, struct eventfd_ctx *e, const char *a) {
  return memcg_threshold_register(m, e, a, true);
}
static void memsw_threshold_unregister(struct mem_cgroup *m, struct eventfd_ctx *e) { memcg_threshold_unregister(m, e, true); }

// Called when the group itself is freed. Just the arrays are released here, as the descriptors in
// them are borrowed.
void memcg_thresholds_free(struct mem_cgroup *memcg) {
  struct memcg_thresholds *sets[] = {&memcg->thresholds, &memcg->memsw_thresholds};
  for (auto *set : sets) {
    kfree(set->primary);
    kfree(set->spare);
    set->primary = set->spare = nullptr;
  }
}

// ---- OOM listeners and the subtree lock ---------------------------------------------------

struct memcg_oom_listener {
  // Linked on the oom_notify list of one group and guarded by memcg_oom_lock.
  struct list_head link;
  struct eventfd_ctx *eventfd;
};

// Guards the listener lists, the under_oom counts and the subtree_oom_lock flags of all groups, so
// that a walk marking a subtree appears as one step to the other walks. memcg_oom_recover reads
// under_oom without it.
static DEFINE_SPINLOCK(memcg_oom_lock);
static DECLARE_WAIT_QUEUE_HEAD(memcg_oom_wait);

#define for_each_in_subtree(iter, root) \
  for ((iter) = memcg_iter((root), nullptr, nullptr); (iter); (iter) = memcg_iter((root), (iter), nullptr))

static int oom_listener_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *) {
  auto *l = (struct memcg_oom_listener *)kmalloc(sizeof(struct memcg_oom_listener), GFP_KERNEL);
  if (!l) return -ENOMEM;
  l->eventfd = eventfd;
  spin_lock(&memcg_oom_lock);
  list_add(&l->link, &memcg->oom_notify);
  // A listener that arrives during an OOM has missed oom_notify, so it is told at once. Testing
  // under the lock leaves no gap between joining the list and the test.
  if (memcg->under_oom) eventfd_signal(eventfd, 1);
  spin_unlock(&memcg_oom_lock);
  return 0;
}

static void oom_listener_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd) {
  struct memcg_oom_listener *l, *tmp;
  spin_lock(&memcg_oom_lock);
  // There is no stop at the first match: every listener with this descriptor goes, so a second
  // removal for the same descriptor finds none.
  list_for_each_entry_safe(l, tmp, &memcg->oom_notify, link) {
    if (l->eventfd != eventfd) continue;
    list_del(&l->link);
    kfree(l);
  }
  spin_unlock(&memcg_oom_lock);
}

static void oom_notify(struct mem_cgroup *memcg) {
  struct mem_cgroup *iter;
  spin_lock(&memcg_oom_lock);
  // Listeners of descendants are signalled as well, since the limit that was hit above them
  // constrains them too.
  for_each_in_subtree(iter, memcg) {
    struct memcg_oom_listener *l;
    list_for_each_entry(l, &iter->oom_notify, link) eventfd_signal(l->eventfd, 1);
  }
  spin_unlock(&memcg_oom_lock);
}

static void oom_mark(struct mem_cgroup *memcg) {
  struct mem_cgroup *iter;
  spin_lock(&memcg_oom_lock);
  // A count and not a flag, because OOMs of a group and of its ancestor can overlap and each one
  // unmarks separately.
  for_each_in_subtree(iter, memcg) iter->under_oom++;
  spin_unlock(&memcg_oom_lock);
}

static void oom_unmark(struct mem_cgroup *memcg) {
  struct mem_cgroup *iter;
  spin_lock(&memcg_oom_lock);
  // A group created below after oom_mark was never counted, and the test keeps its count from
  // going negative.
  for_each_in_subtree(iter, memcg) if (iter->under_oom > 0) iter->under_oom--;
  spin_unlock(&memcg_oom_lock);
}

// Nested OOMs wait; OOMs of disjoint subtrees run side by side.
static bool oom_trylock(struct mem_cgroup *memcg) {
  struct mem_cgroup *iter, *failed = nullptr;
  spin_lock(&memcg_oom_lock);
  for_each_in_subtree(iter, memcg) {
    // A flag already set means another OOM holds this group, and the attempt fails as a whole.
    // memcg_iter_break must end a walk that is left early, as the iterator holds on to the group
    // it returned.
    if (iter->subtree_oom_lock) {
      failed = iter;
      memcg_iter_break(memcg, iter);
      break;
    }
    iter->subtree_oom_lock = true;
  }
  if (failed) {
    // Undoes just the flags set above by walking again in the same order up to the group that
    // failed. If A has children B and C and C is already locked, A and B are set and then cleared,
    // while C keeps the flag its holder set.
    for_each_in_subtree(iter, memcg) {
      if (iter == failed) {
        memcg_iter_break(memcg, iter);
        break;
      }
      iter->subtree_oom_lock = false;
    }
  }
  spin_unlock(&memcg_oom_lock);
  return !failed;
}

// For the task whose oom_trylock succeeded: it clears the flags without checking who set them, so
// a call after a failed attempt would release another task's lock.
static void oom_unlock(struct mem_cgroup *memcg) {
  struct mem_cgroup *iter;
  spin_lock(&memcg_oom_lock);
  for_each_in_subtree(iter, memcg) iter->subtree_oom_lock = false;
  spin_unlock(&memcg_oom_lock);
}

struct oom_wait_info {
  // Lives on the stack of the waiter in memcg_finish_pending_oom, so finish_wait must unlink it
  // before that block is left.
  struct mem_cgroup *memcg;
  struct wait_entry wait;
};

// Wakes only waiters whose group shares a subtree with the waking one.
static int oom_wake_function(struct wait_entry *wait, unsigned int mode, int sync, void *key) {
  auto *wake = (struct mem_cgroup *)key;
  auto *info = container_of(wait, struct oom_wait_info, wait);
  // A waiter in A/B is woken for A, whose freed room may help it, and for A/B/C, which lies inside
  // it, but not for the sibling A/D. Returning 0 leaves the entry queued.
  if (!mem_cgroup_is_descendant(wake, info->memcg) && !mem_cgroup_is_descendant(info->memcg, wake)) return 0;
  return autoremove_wake_function(wait, mode, sync, key);
}

void memcg_oom_recover(struct mem_cgroup *memcg) {
  // The unlocked read avoids a pass over the wait queue when no OOM is under way. The group
  // travels as the wake-up key that oom_wake_function compares.
  if (memcg && READ_ONCE(memcg->under_oom)) __wake_up(&memcg_oom_wait, TASK_NORMAL, 0, memcg);
}

// ---- the group's OOM ---------------------------------------------------------------------

bool memcg_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp, int order) {
  // The system's OOM lock, waited for killably.
  while (READ_ONCE(oom_lock_held)) {
    if (task_fatal_signal_pending(current_task)) return true;
    schedule_timeout_killable(1);
  }
  oom_lock_held = true;
  bool ret;
  struct task_struct *cur = current_task;
  // Room may have appeared while this task waited, and then no kill is needed: an order of 2 asks
  // for a margin of 4 pages. A task that is already dying also returns true without choosing a
  // victim, and memcg_oom reports that as success.
  if (memcg_margin(memcg) >= (1ul << order)) {
    ret = true;
  } else if (test_task_thread_flag(cur, TIF_MEMDIE) || task_fatal_signal_pending(cur) ||
             (cur->flags & PF_EXITING)) {
    ret = true;
  } else {
    struct oom_request req = {};
    req.memcg = memcg;
    req.alloc_flags = gfp;
    req.order = order;
    ret = oom_invoke_killer(&req);
  }
  oom_lock_held = false;
  return ret;
}

enum memcg_oom_result memcg_oom(struct mem_cgroup *memcg, gfp_t gfp, int order) {
  // Costly orders are not worth a kill: the charge fails.
  if (order > 3) return MEMCG_OOM_SKIPPED;
  // Counted before the decision below, so the event shows up even when killing is disabled and
  // user space has to act.
  memcg_memory_event(memcg, MEMCG_OOM);
  struct task_struct *cur = current_task;
  if (memcg->oom_kill_disable) {
    // User space decides: a faulting task waits at the end of its fault.
    if (!cur->in_user_fault) return MEMCG_OOM_SKIPPED;
    // The reference keeps the group alive while the task carries it out of the charge path.
    // memcg_finish_pending_oom drops it and clears memcg_in_oom.
    css_get(&memcg->css);
    cur->memcg_in_oom = memcg;
    cur->memcg_oom_gfp_mask = gfp;
    cur->memcg_oom_order = order;
    return MEMCG_OOM_FAILED;
  }
  // Marking comes before notifying, so a listener that registers in between sees under_oom and is
  // signalled. The trylock decides who notifies, not who may kill: a task that loses it still
  // calls memcg_out_of_memory.
  oom_mark(memcg);
  bool locked = oom_trylock(memcg);
  if (locked) oom_notify(memcg);
  oom_unmark(memcg);
  bool killed = memcg_out_of_memory(memcg, gfp, order);
  if (locked) oom_unlock(memcg);
  return killed ? MEMCG_OOM_SUCCESS : MEMCG_OOM_FAILED;
}

bool task_in_memcg_oom(struct task_struct *task) { return task->memcg_in_oom != nullptr; }

bool memcg_finish_pending_oom(bool handle) {
  struct task_struct *cur = current_task;
  struct mem_cgroup *memcg = cur->memcg_in_oom;
  if (!memcg) return false;
  // With handle false the OOM is dropped without waiting or killing, but the task's record and its
  // reference are still cleaned up below.
  if (handle) {
    struct oom_wait_info info = {memcg, {}};
    init_waitqueue_func_entry(&info.wait, oom_wake_function, cur);
    INIT_LIST_HEAD(&info.wait.link);
    // The task queues itself before listeners are told. If user space frees memory right away, the
    // wake-up finds the entry and makes the task runnable, so the schedule below does not sleep
    // through it.
    prepare_to_wait(&memcg_oom_wait, &info.wait, TASK_KILLABLE);
    oom_mark(memcg);
    bool locked = oom_trylock(memcg);
    if (locked) oom_notify(memcg);
    // Killing may have been enabled again since the charge failed. The holder of the subtree lock
    // then kills by itself, and leaves the wait queue first because memcg_out_of_memory can sleep
    // on its own.
    if (locked && !memcg->oom_kill_disable) {
      oom_unmark(memcg);
      finish_wait(&memcg_oom_wait, &info.wait);
      memcg_out_of_memory(memcg, cur->memcg_oom_gfp_mask, cur->memcg_oom_order);
    } else {
      schedule();
      oom_unmark(memcg);
      finish_wait(&memcg_oom_wait, &info.wait);
    }
    // Tasks that lost the trylock to this one may be asleep with nobody else to wake them. They
    // are woken after the unlock, so that a retry can take the lock.
    if (locked) {
      oom_unlock(memcg);
      memcg_oom_recover(memcg);
    }
  }
  cur->memcg_in_oom = nullptr;
  css_put(&memcg->css);
  return true;
}

// ---- memory pressure ----------------------------------------------------------------------

#define PRESSURE_WINDOW 512ul
// This and the next value are percentages as returned by memcg_pressure_percent, each the lowest
// one of its level: 59 is low, 60 medium, 94 medium and 95 critical.
#define PRESSURE_MEDIUM 60ul
#define PRESSURE_CRITICAL 95ul
#define PRESSURE_PRIO_CRITICAL 3
// Room for the longest valid argument, "critical,hierarchy", which has 18 characters.
#define PRESSURE_ARGS_MAX 19

// The order matters twice: levels are compared with < and >, and the values index
// pressure_level_names.
enum pressure_level { PRESSURE_LOW, PRESSURE_MEDIUM_LEVEL, PRESSURE_CRITICAL_LEVEL, PRESSURE_NR_LEVELS };
// The modes govern the walk to the ancestors. The default mode stays silent once a group further
// down has been signalled, hierarchy hears in both cases, and local hears nothing that started in
// a descendant.
enum pressure_mode { PRESSURE_NO_PASSTHROUGH, PRESSURE_HIERARCHY, PRESSURE_LOCAL, PRESSURE_NR_MODES };
static const char *const pressure_level_names[] = {"low", "medium", "critical"};
static const char *const pressure_mode_names[] = {"default", "hierarchy", "local"};

struct memcg_pressure_listener {
  struct eventfd_ctx *eventfd;
  enum pressure_level level;
  enum pressure_mode mode;
  struct list_head link;
};

static struct memcg_pressure *pressure_of(struct mem_cgroup *memcg) {
  // Reclaim without a group is accounted to the root.
  return &(memcg ? memcg : &memcg_root)->pressure;
}

static struct mem_cgroup *memcg_of_pressure(struct memcg_pressure *p) {
  return container_of(p, struct mem_cgroup, pressure);
}

unsigned int memcg_pressure_percent(unsigned long scanned, unsigned long reclaimed) {
  // This also covers scanned being 0, which would divide by zero below, and reclaimed exceeding
  // scanned, where the unsigned subtraction would wrap.
  if (reclaimed >= scanned) return 0;
  unsigned long scale = scanned + reclaimed;
  // For 512 scanned and 128 reclaimed, the scale is 640, the reclaimed share 128 * 640 / 512 =
  // 160, and the pressure 480, which is 75 percent and thus medium. With 16 reclaimed it comes to
  // 96 percent, which is critical.
  unsigned long pressure = scale - (reclaimed * scale / scanned);
  return (unsigned int)(pressure * 100 / scale);
}

static enum pressure_level pressure_level_of(unsigned long scanned, unsigned long reclaimed) {
  unsigned int pressure = memcg_pressure_percent(scanned, reclaimed);
  if (pressure >= PRESSURE_CRITICAL) return PRESSURE_CRITICAL_LEVEL;
  if (pressure >= PRESSURE_MEDIUM) return PRESSURE_MEDIUM_LEVEL;
  return PRESSURE_LOW;
}

// Signals the listeners of one level of the walk: true when any was signalled.
static bool pressure_signal(struct memcg_pressure *p, enum pressure_level level, bool ancestor, bool signalled) {
  bool any = false;
  struct memcg_pressure_listener *l;
  mutex_lock(&p->events_lock);
  list_for_each_entry(l, &p->listeners, link) {
    if (ancestor && l->mode == PRESSURE_LOCAL) continue;
    if (signalled && l->mode == PRESSURE_NO_PASSTHROUGH) continue;
    // A listener asks for a minimum level, so one registered for low also hears medium and
    // critical.
    if (level < l->level) continue;
    eventfd_signal(l->eventfd, 1);
    any = true;
  }
  mutex_unlock(&p->events_lock);
  return any;
}

static void pressure_work(struct work_item *work) {
  struct memcg_pressure *p = container_of(work, struct memcg_pressure, work);
  unsigned long scanned = p->tree_scanned, reclaimed = p->tree_reclaimed;
  // An earlier run may have consumed the sums already, leaving nothing to judge.
  if (!scanned) return;
  p->tree_scanned = p->tree_reclaimed = 0;
  enum pressure_level level = pressure_level_of(scanned, reclaimed);
  bool signalled = false, ancestor = false;
  // The level comes from the reporting group's sums and is passed upwards unchanged. Once any
  // group on the path has signalled, ancestors with the default mode are skipped, so the nearest
  // listener handles it.
  for (struct mem_cgroup *memcg = memcg_of_pressure(p); memcg; memcg = parent_mem_cgroup(memcg)) {
    if (pressure_signal(&memcg->pressure, level, ancestor, signalled)) signalled = true;
    ancestor = true;
  }
}

void memcg_pressure_init(struct memcg_pressure *p) {
  memset(p, 0, sizeof(*p));
  INIT_LIST_HEAD(&p->listeners);
  mutex_init(&p->events_lock);
  INIT_WORK(&p->work, pressure_work);
}

void memcg_pressure_report(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned,
                           unsigned long reclaimed) {
  // Requests with none of these flags say little about pressure that user space could relieve, so
  // their scans are not counted.
  if (!(gfp & (__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_IO | __GFP_FS))) return;
  if (!scanned) return;
  struct memcg_pressure *p = pressure_of(memcg);
  // Scans of a whole subtree feed the listeners. They are summed until a window of 512 is reached,
  // since a ratio from a few scans would swing widely, and then judged in a work item because
  // signalling takes a mutex.
  if (tree) {
    p->tree_scanned += scanned;
    p->tree_reclaimed += reclaimed;
    if (p->tree_scanned >= PRESSURE_WINDOW) schedule_work(&p->work);
    return;
  }
  // Scans of the group alone drive its socket pressure, which is kept for groups below the root.
  if (!memcg || memcg == &memcg_root) return;
  p->scanned += scanned;
  p->reclaimed += reclaimed;
  if (p->scanned < PRESSURE_WINDOW) return;
  scanned = p->scanned;
  reclaimed = p->reclaimed;
  p->scanned = p->reclaimed = 0;
  // Medium or critical pressure marks the group's sockets as pressed for one second, HZ being the
  // ticks in a second. The deadline runs out by itself, and another bad window pushes it forward.
  if (pressure_level_of(scanned, reclaimed) > PRESSURE_LOW) WRITE_ONCE(memcg->socket_pressure, jiffies + HZ);
}

void memcg_pressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio) {
  if (prio > PRESSURE_PRIO_CRITICAL) return;
  // A full window with nothing reclaimed counts as 100 percent on its own and fills the window at
  // once, so listeners hear of trouble without waiting for more scans.
  memcg_pressure_report(gfp, memcg, true, PRESSURE_WINDOW, 0);
}

static int match_name(const char *const *names, int n, const char *word) {
  for (int i = 0; i < n; i++)
    if (!strcmp(names[i], word)) return i;
  return -1;
}

int memcg_pressure_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args) {
  char buf[PRESSURE_ARGS_MAX + 1];
  strscpy(buf, args, sizeof(buf));
  char *rest = buf;
  char *word = strsep(&rest, ",");
  int level = match_name(pressure_level_names, PRESSURE_NR_LEVELS, word);
  if (level < 0) return -EINVAL;
  int mode = PRESSURE_NO_PASSTHROUGH;
  // strsep sets rest to null when there is no comma, so "medium" alone keeps the default mode,
  // while "medium,local" goes on to look up "local".
  if (rest) {
    word = strsep(&rest, ",");
    mode = match_name(pressure_mode_names, PRESSURE_NR_MODES, word);
    if (mode < 0) return -EINVAL;
  }
  auto *l = (struct memcg_pressure_listener *)kzalloc(sizeof(struct memcg_pressure_listener), GFP_KERNEL);
  if (!l) return -ENOMEM;
  l->eventfd = eventfd;
  l->level = (enum pressure_level)level;
  l->mode = (enum pressure_mode)mode;
  mutex_lock(&memcg->pressure.events_lock);
  list_add(&l->link, &memcg->pressure.listeners);
  mutex_unlock(&memcg->pressure.events_lock);
  return 0;
}

void memcg_pressure_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd) {
  struct memcg_pressure_listener *l;
  mutex_lock(&memcg->pressure.events_lock);
  list_for_each_entry(l, &memcg->pressure.listeners, link) {
    if (l->eventfd != eventfd) continue;
    list_del(&l->link);
    kfree(l);
    // One listener goes per call, unlike the OOM list. A descriptor registered twice keeps its
    // other listener until that registration is removed.
    break;
  }
  mutex_unlock(&memcg->pressure.events_lock);
}

// ---- event control -----------------------------------------------------------------------

struct memcg_event {
  // Pinned by the css reference obtained at registration, which event_remove gives back.
  struct mem_cgroup *memcg;
  struct eventfd_ctx *eventfd;
  // Doubles as the token for removal: whoever takes the event off the list schedules the work, and
  // an empty link means someone already has.
  struct list_head link;
  int (*register_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
  void (*unregister_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
  struct poll_table pt;
  struct wait_queue_head *wqh;
  struct wait_entry wait;
  struct work_item remove;
};

static void event_remove(struct work_item *work) {
  struct memcg_event *event = container_of(work, struct memcg_event, remove);
  struct mem_cgroup *memcg = event->memcg;
  // Leaving the wait queue comes first, so that no later wake-up can reach an event about to be
  // freed. The group's reference goes last, as unregistering still uses the group, and memcg was
  // read beforehand because the event is gone by then.
  remove_wait_queue(event->wqh, &event->wait);
  event->unregister_event(memcg, event->eventfd);
  // The listener learns that it was removed.
  eventfd_signal(event->eventfd, 1);
  eventfd_ctx_put(event->eventfd);
  kfree(event);
  css_put(&memcg->css);
}

// Runs on every wake-up of the event descriptor: a hang-up (its last close) removes the registration.
static int event_wake(struct wait_entry *wait, unsigned int, int, void *key) {
  struct memcg_event *event = container_of(wait, struct memcg_event, wait);
  unsigned int flags = (unsigned int)(unsigned long)key;
  if (!(flags & POLLHUP)) return 0;
  struct mem_cgroup *memcg = event->memcg;
  spin_lock(&memcg->event_list_lock);
  // The hang-up can race with memcg_events_offline, and the list check under the lock lets one of
  // them schedule the removal. It is left to a work item because unregistering can sleep, while a
  // wake function must not.
  if (!list_empty(&event->link)) {
    list_del_init(&event->link);
    schedule_work(&event->remove);
  }
  spin_unlock(&memcg->event_list_lock);
  return 0;
}

static void event_ptable_queue(struct file *, struct wait_queue_head *wqh, struct poll_table *pt) {
  struct memcg_event *event = container_of(pt, struct memcg_event, pt);
  // Called back from vfs_poll. Keeping the queue head lets event_remove leave the same queue
  // later.
  event->wqh = wqh;
  add_wait_queue(wqh, &event->wait);
}

void memcg_events_offline(struct mem_cgroup *memcg) {
  struct memcg_event *event, *tmp;
  spin_lock(&memcg->event_list_lock);
  list_for_each_entry_safe(event, tmp, &memcg->event_list, link) {
    // Reinitialising the link makes a later hang-up find it empty, so the event is not scheduled
    // for removal a second time.
    list_del_init(&event->link);
    schedule_work(&event->remove);
  }
  spin_unlock(&memcg->event_list_lock);
}

struct event_control_kind {
  const char *file;
  int (*register_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
  void (*unregister_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
};

static const struct event_control_kind event_control_kinds[] = {
    {"memory.usage_in_bytes", memory_threshold_register, memory_threshold_unregister},
    {"memory.memsw.usage_in_bytes", memsw_threshold_register, memsw_threshold_unregister},
    {"memory.oom_control", oom_listener_register, oom_listener_unregister},
    {"memory.pressure_level", memcg_pressure_register, memcg_pressure_unregister},
};

// Parses "<decimal> " and advances; -EINVAL when no digits or the wrong follower.
static int parse_fd(char **p, bool end_ok, unsigned int *fd) {
  char *s = *p;
  unsigned long v = 0;
  // Also refuses a sign or a second space. "4 7 1048576" yields 4, then 7, and leaves p at the
  // arguments "1048576".
  if (*s < '0' || *s > '9') return -EINVAL;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + (unsigned long)(*s - '0');
    // Tested after every digit, which stops a long run of digits early and keeps the result within
    // a positive int.
    if (v > 0x7fffffffUL) return -EINVAL;
    s++;
  }
  // One separating space is consumed. The end of the string is accepted just for the control
  // descriptor, whose arguments may be empty.
  if (*s == ' ') s++;
  else if (!(end_ok && *s == '\0')) return -EINVAL;
  *fd = (unsigned int)v;
  *p = s;
  return 0;
}

ssize_t memcg_write_event_control(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t) {
  struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
  char *p = strim(buf);
  unsigned int efd, cfd;
  if (parse_fd(&p, false, &efd) || parse_fd(&p, true, &cfd)) return -EINVAL;

  auto *event = (struct memcg_event *)kzalloc(sizeof(struct memcg_event), GFP_KERNEL);
  if (!event) return -ENOMEM;
  event->memcg = memcg;
  INIT_LIST_HEAD(&event->link);
  poll_table_init(&event->pt, event_ptable_queue);
  init_waitqueue_func_entry(&event->wait, event_wake, nullptr);
  INIT_LIST_HEAD(&event->wait.link);
  // The event is fully set up before vfs_poll can put it on a wait queue, where event_wake may
  // run.
  INIT_WORK(&event->remove, event_remove);

  int ret;
  struct file *efile = fget(efd), *cfile = nullptr;
  struct cgroup_css *cfile_css = nullptr;
  const char *name;
  const struct event_control_kind *kind = nullptr;
  if (!efile) {
    ret = -EBADF;
    goto out_kfree;
  }
  // A reference to the eventfd itself, apart from the open file. The event keeps it after the file
  // is let go, so signalling stays possible while closing the file can still be noticed.
  event->eventfd = eventfd_ctx_fileget(efile);
  if (IS_ERR(event->eventfd)) {
    ret = (int)PTR_ERR(event->eventfd);
    goto out_put_efile;
  }
  cfile = fget(cfd);
  if (!cfile) {
    ret = -EBADF;
    goto out_put_eventfd;
  }
  // Registering needs the right to read the control file.
  ret = inode_permission(cfile->f_inode, AM_READ);
  if (ret < 0) goto out_put_cfile;
  name = (const char *)cfile->f_path.dentry->d_name.name;
  // The control file is recognised by its name in the directory, and that name selects the pair of
  // callbacks.
  for (const auto &k : event_control_kinds)
    if (!strcmp(name, k.file)) kind = &k;
  if (!kind) {
    ret = -EINVAL;
    goto out_put_cfile;
  }
  event->register_event = kind->register_event;
  event->unregister_event = kind->unregister_event;
  // The control file must be this group's own.
  cfile_css = css_get_from_cgroup_dir(cfile->f_path.dentry->d_parent, &memory_cgrp_subsys);
  // Set ahead for both failures that follow: a directory with no memory group, and one that
  // belongs to another group.
  ret = -EINVAL;
  if (IS_ERR(cfile_css)) goto out_put_cfile;
  if (cfile_css != &memcg->css) {
    css_put(cfile_css);
    goto out_put_cfile;
  }
  ret = event->register_event(memcg, event->eventfd, p);
  if (ret) goto out_put_css;
  // Polling happens only after registration succeeded, so the error paths never have to take the
  // event off a wait queue. The open file held here keeps the last close, and with it the hang-up,
  // from coming before the event is on the list.
  vfs_poll(efile, &event->pt);
  spin_lock(&memcg->event_list_lock);
  list_add(&event->link, &memcg->event_list);
  spin_unlock(&memcg->event_list_lock);
  // Both files are released, but the css and eventfd references stay with the event. Holding efile
  // any longer would prevent the last close that ends the registration.
  fput(cfile);
  fput(efile);
  return (ssize_t)nbytes;

// The labels release in reverse order of acquisition, and each falls through to the next.
out_put_css:
  css_put(cfile_css);
out_put_cfile:
  fput(cfile);
out_put_eventfd:
  eventfd_ctx_put(event->eventfd);
out_put_efile:
  fput(efile);
out_kfree:
  kfree(event);
  return ret;
}

// ---- what the OOM killer asks of a group ----------------------------------------------------

int memcg_walk_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *task, void *arg), void *arg) {
  struct mem_cgroup *iter;
  int ret = 0;
  for_each_in_subtree(iter, memcg) {
    struct css_task_walk it;
    struct task_struct *task;
    css_task_walk_start(&iter->css, CSS_TASK_WALK_PROCS, &it);
    while (!ret && (task = css_task_walk_next(&it))) ret = fn(task, arg);
    // The task walk is ended even when fn stopped it early. A nonzero value from fn also ends the
    // walk over the groups and becomes the result.
    css_task_walk_end(&it);
    if (ret) {
      memcg_iter_break(memcg, iter);
      break;
    }
  }
  return ret;
}

struct mem_cgroup *memcg_find_oom_group(struct task_struct *victim, struct mem_cgroup *oom_domain) {
  if (!memory_cgrp_subsys_on_dfl_key) return nullptr;
  if (!oom_domain) oom_domain = &memcg_root;
  struct mem_cgroup *found = nullptr;
  rcu_read_lock();
  struct mem_cgroup *memcg = mem_cgroup_from_task(victim);
  if (memcg && memcg != &memcg_root && mem_cgroup_is_descendant(memcg, oom_domain)) {
    // The highest group up to the OOM's own that asks to be killed whole.
    for (; memcg; memcg = parent_mem_cgroup(memcg)) {
      // Later matches replace earlier ones while climbing. With the flag on A and on A/B/C and a
      // victim in C, a limit hit in A selects A, while one hit in B selects C, as the climb ends
      // at B.
      if (READ_ONCE(memcg->oom_group)) found = memcg;
      if (memcg == oom_domain) break;
    }
    // Taken before the RCU section ends, so the result stays valid after it. The caller has to
    // drop the reference.
    if (found) css_get(&found->css);
  }
  rcu_read_unlock();
  return found;
}

void memcg_print_oom_group(struct mem_cgroup *memcg) {
  pr_info("Tasks in ");
  pr_cont_cgroup_path(memcg->css.group);
  pr_cont(" are going to be killed due to memory.oom.group set\n");
}

void memcg_print_oom_context(struct mem_cgroup *memcg, struct task_struct *victim) {
  if (memcg) {
    pr_cont(",oom_memcg=");
    pr_cont_cgroup_path(memcg->css.group);
  } else {
    pr_cont(",global_oom");
  }
  if (victim) {
    pr_cont(",task_memcg=");
    rcu_read_lock();
    struct mem_cgroup *task_memcg = mem_cgroup_from_task(victim);
    if (task_memcg && task_memcg->css.group) pr_cont_cgroup_path(task_memcg->css.group);
    else pr_cont("/");
    rcu_read_unlock();
  }
}

static void print_counter(const char *what, struct charge_counter *c) {
  // The counters hold pages, and the factor 4 turns pages of 4 KiB into kilobytes: 256 pages print
  // as 1024kB.
  pr_info("%s: usage %llukB, limit %llukB, failcnt %lu\n", what, (unsigned long long)charge_counter_read(c) * 4,
          (unsigned long long)READ_ONCE(c->max) * 4, READ_ONCE(c->failcnt));
}

void memcg_print_oom_meminfo(struct mem_cgroup *memcg) {
  print_counter("memory", &memcg->memory);
  if (memory_cgrp_subsys_on_dfl_key) {
    print_counter("swap", &memcg->swap);
  } else {
    // Off the unified hierarchy the same counter covers memory and swap together, hence the other
    // label.
    print_counter("memory+swap", &memcg->swap);
    print_counter("kmem", &memcg->kmem);
  }
  pr_info("Memory cgroup stats for ");
  pr_cont_cgroup_path(memcg->css.group);
  pr_cont(":");
  char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  // The allocation can well fail during an OOM. The counters are already printed by then, and just
  // the detailed statistics are left out.
  if (!buf) return;
  memcg_stat_format(memcg, buf, PAGE_SIZE);
  pr_info("%s", buf);
  kfree(buf);
}

unsigned long memcg_max_pages(struct mem_cgroup *memcg) {
  unsigned long max = READ_ONCE(memcg->memory.max);
  // Swap adds to what the group can hold only if its pages may be swapped at all.
  if (memcg_swappiness(memcg)) {
    unsigned long allowance;
    if (memory_cgrp_subsys_on_dfl_key) {
      allowance = READ_ONCE(memcg->swap.max);
    } else {
      unsigned long memsw = READ_ONCE(memcg->swap.max);
      // The combined limit includes memory, so the swap part is the difference. Limits of 1000 and
      // 1500 pages allow 500 of swap. The comparison avoids an unsigned wrap when the combined
      // limit is the smaller one.
      allowance = memsw > max ? memsw - max : 0;
    }
    unsigned long total_swap = (unsigned long)READ_ONCE(swap_total_pages);
    // The group cannot use more swap than the system has: with 300 pages in total, the example
    // above gives 1300 and not 1500.
    max += min(allowance, total_swap);
  }
  return max;
}
