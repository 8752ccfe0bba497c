// Process ids: `pid` records with one number in every namespace from the
// one they were made in up to the initial one, cyclic allocation per
// namespace on its id allocator, the attachment of tasks to their pids and
// the lookups.  Records are freed one grace period after their numbers, so
// lookups run under RCU.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/sched/task.h"
#include "../../startup/boot_services.h"
#include "task_internal.h"

// Gives out process numbers and keeps one counted record for each, through which a number leads to
// its tasks. pid_alloc reserves a number per namespace level with an empty entry, then publishes
// the record in each id_tree; a lookup goes from number to record to the first task on the
// record's list for a type. When pid_detach_task leaves all of a record's lists empty, pid_free
// removes the numbers and drops the creation reference after a grace period. Changes here to an
// id_tree or to ids_in_use, which holds both a count and the PIDNS_ADDING bit, run with interrupts
// off.
#define PID_MAX_LIMIT 32768

int pid_max = PID_MAX_DEFAULT;
// The limit itself is never handed out, so this smallest setting still leaves one number,
// RESERVED_PIDS, for a search that has wrapped.
static const int pid_max_min = RESERVED_PIDS + 1;

// The idle task's pid: number 0, never allocated, never freed.
struct pid init_struct_pid = {
    .ref_count = REFCOUNT_INIT(1),
    .level = 0,
    .tasks = {{&init_task.pid_list_links[0], &init_task.pid_list_links[0]},
              {&init_struct_pid.tasks[1], &init_struct_pid.tasks[1]},
              {&init_struct_pid.tasks[2], &init_struct_pid.tasks[2]},
              {&init_struct_pid.tasks[3], &init_struct_pid.tasks[3]}},
    .inodes = {&init_struct_pid.inodes, &init_struct_pid.inodes},
    .exit_wait = WAIT_QUEUE_HEAD_INITIALIZER(init_struct_pid.exit_wait),
    .rcu = {},
    .numbers = {{0, &init_pid_ns}},
};

void __init pid_setup(void) {
  if (pid_max > PID_MAX_DEFAULT) pid_max = PID_MAX_DEFAULT;
  if (pid_max < 1024) pid_max = 1024;
  pr_info("pid_max: default: %u minimum: %u\n", (unsigned int)pid_max, (unsigned int)pid_max_min);
  init_pid_ns.pid_cache = pid_cache_for_level(0);
  if (!init_pid_ns.pid_cache) panic("cannot create the pid cache");
}

int pid_max_sysctl(bool write, int *value) {
  if (!write) {
    *value = pid_max;
    return 0;
  }
  // Lowering the limit does not touch numbers already given out above it; pid_alloc reads it again
  // at its next search.
  if (*value < pid_max_min || *value > PID_MAX_LIMIT) return -EINVAL;
  pid_max = *value;
  return 0;
}

// ---- allocation and freeing --------------------------------------------------------------

// The record goes back to its level's cache and lets its namespace go.
static void pid_record_free(struct pid *pid) {
  // The namespace pointer lives in the record, so it is read before the free, and its cache is
  // needed for the free, so it is put last.
  struct pid_namespace *ns = pid->numbers[pid->level].ns;
  kmem_cache_free(ns->pid_cache, pid);
  put_pid_ns(ns);
}

// Returns a record with one reference or an ERR_PTR, never null. A short request covers the
// deepest levels: at level 2 with count 2, requested[0] is for level 2, requested[1] for level 1,
// and level 0 gets a cyclic number.
struct pid *pid_alloc(struct pid_namespace *ns, const int *requested, unsigned int count) {
  if (count > ns->level + 1) return (struct pid *)ERR_PTR(-EINVAL);
  struct pid *pid = (struct pid *)kmem_cache_alloc(ns->pid_cache, GFP_KERNEL);
  if (!pid) return (struct pid *)ERR_PTR(-ENOMEM);
  pid->level = ns->level;

  int err = 0;
  unsigned long flags;
  struct pid_namespace *tmp = ns;
  int i;
  for (i = (int)ns->level; i >= 0; i--) {
    int tid = 0;
    if (count) {
      // The first entry names the number in the deepest namespace.
      tid = requested[ns->level - i];
      err = -EINVAL;
      // Until the namespace has its orphan_adopter, 1 is the only number that may be requested.
      if (tid < 1 || tid >= pid_max || (tid != 1 && !tmp->orphan_adopter)) goto out_free;
      err = -EPERM;
      if (!ns_capable(tmp->owner_ns, CAP_CHECKPOINT_RESTORE) && !ns_capable(tmp->owner_ns, CAP_SYS_ADMIN))
        goto out_free;
      count--;
    }
    // This may sleep, so it comes before interrupts go off; the insertion below has to use
    // GFP_ATOMIC.
    idr_preload(GFP_KERNEL);
    local_irq_save(flags);
    int nr;
    if (tid) {
      // The range holds the single number tid, so a lack of space means that it is taken.
      nr = idr_alloc(&tmp->id_tree, nullptr, tid, tid + 1, GFP_ATOMIC);
      if (nr == -ENOSPC) nr = -EEXIST;
    } else {
      // Numbers below 300 are handed out once: the cursor wraps to 300.
      int pid_min = tmp->id_tree.next_id > RESERVED_PIDS ? RESERVED_PIDS : 1;
      nr = idr_alloc_cyclic(&tmp->id_tree, nullptr, pid_min, pid_max, GFP_ATOMIC);
      if (nr == -ENOSPC) nr = -EAGAIN;
    }
    local_irq_restore(flags);
    if (nr < 0) {
      // i still names the level that failed and the cleanup starts one above it: a failure at
      // level 0 under a level 2 namespace removes the numbers of levels 1 and 2.
      err = nr;
      goto out_free;
    }
    pid->numbers[i].nr = nr;
    pid->numbers[i].ns = tmp;
    tmp = tmp->parent;
  }

  // Taken after the loop, so the failures above have no namespace reference to put.
  // pid_record_free gives it back.
  get_pid_ns(ns);
  refcount_set(&pid->ref_count, 1);
  for (auto &l : pid->tasks) INIT_LIST_HEAD(&l);
  INIT_LIST_HEAD(&pid->inodes);
  init_waitqueue_head(&pid->exit_wait);

  local_irq_save(flags);
  // Tested in the same interrupts-off stretch as the publishing, so pid_ns_stop_adding cannot fall
  // between them. On refusal i becomes -1, which makes the cleanup remove the numbers of all
  // levels.
  if (!(ns->ids_in_use & PIDNS_ADDING)) {
    local_irq_restore(flags);
    put_pid_ns(ns);
    err = -ENOMEM;
    i = -1;
    goto out_free;
  }
  // Published from the deepest namespace out: until then a lookup finds
  // the number reserved but empty.
  for (int d = (int)ns->level; d >= 0; d--) {
    idr_replace(&pid->numbers[d].ns->id_tree, pid, (u32)pid->numbers[d].nr);
    pid->numbers[d].ns->ids_in_use++;
  }
  local_irq_restore(flags);
  return pid;

out_free:
  local_irq_save(flags);
  while (++i <= (int)ns->level) idr_remove(&pid->numbers[i].ns->id_tree, (u32)pid->numbers[i].nr);
  // The namespace's first process failed: the next one again gets 1.
  if (ns->ids_in_use == PIDNS_ADDING) ns->id_tree.next_id = 0;
  local_irq_restore(flags);
  // The record was never published, so no reader can hold it and no grace period is needed.
  kmem_cache_free(ns->pid_cache, pid);
  return (struct pid *)ERR_PTR(err);
}

// Drops the reference that pid_alloc set; a get_pid reference still held keeps the record beyond
// the grace period.
static void pid_put_after_grace(struct rcu_entry *head) { put_pid(container_of(head, struct pid, rcu)); }

void pid_free(struct pid *pid) {
  if (pid == &init_struct_pid) return;
  unsigned long flags;
  local_irq_save(flags);
  for (unsigned int i = 0; i <= pid->level; i++) {
    struct upid *upid = &pid->numbers[i];
    struct pid_namespace *ns = upid->ns;
    // With PIDNS_ADDING set the value is larger than 2, so the first two cases come up only after
    // pid_ns_stop_adding has cleared the bit.
    switch (--ns->ids_in_use) {
    case 2:
    case 1:
      // The reaper may wait in the namespace kill for the others to go.
      if (ns->orphan_adopter) wake_up_process(ns->orphan_adopter);
      break;
    case PIDNS_ADDING:
      // The first process failed to be created: the namespace takes no more.
      WARN_ON(ns->orphan_adopter);
      // Zero also clears PIDNS_ADDING, so a later pid_alloc in this namespace ends in -ENOMEM.
      ns->ids_in_use = 0;
      break;
    }
    idr_remove(&ns->id_tree, (u32)upid->nr);
  }
  local_irq_restore(flags);
  call_rcu(&pid->rcu, pid_put_after_grace);
}

void pid_ns_stop_adding(struct pid_namespace *ns) {
  unsigned long flags;
  local_irq_save(flags);
  ns->ids_in_use &= ~PIDNS_ADDING;
  local_irq_restore(flags);
}

struct pid *get_pid(struct pid *pid) {
  if (pid) refcount_inc(&pid->ref_count);
  return pid;
}

void put_pid(struct pid *pid) {
  if (!pid || pid == &init_struct_pid) return;
  if (refcount_dec_and_test(&pid->ref_count)) pid_record_free(pid);
}

// ---- lookups ----------------------------------------------------------------------------------

struct task_struct *pid_task(struct pid *pid, int type) {
  if (!pid) return nullptr;
  // The pointer is read once, and the same value is tested and used, since the list may change
  // under an RCU reader.
  struct list_head *first = READ_ONCE(pid->tasks[type].next);
  return first == &pid->tasks[type] ? nullptr : pid_link_task(first, type);
}

// Zero means not visible from ns. A record with numbers 500, 12 and 1 for levels 0 to 2 gives 12
// to its level 1 namespace, but 0 to another namespace of level 1 or to a deeper one.
int pid_nr_ns(struct pid *pid, struct pid_namespace *ns) {
  if (!pid || !ns || ns->level > pid->level) return 0;
  struct upid *u = &pid->numbers[ns->level];
  return u->ns == ns ? u->nr : 0;
}

struct pid_namespace *task_active_pid_ns(struct task_struct *task) {
  struct pid *pid = task->pid_ref;
  return pid ? pid->numbers[pid->level].ns : nullptr;
}

int pid_vnr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current_task)); }

struct pid *task_pid_ptr(struct task_struct *task, int type) {
  if (type == PIDTYPE_PID) return task->pid_ref;
  return task->signal_group_ref ? task->signal_group_ref->pids[type] : nullptr;
}

int __task_pid_nr_ns(struct task_struct *task, int type, struct pid_namespace *ns) {
  if (!ns) ns = task_active_pid_ns(current_task);
  return pid_nr_ns(task_pid_ptr(task, type), ns);
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns) {
  if (nr <= 0) return nullptr;
  return (struct pid *)idr_find(&ns->id_tree, (u32)nr);
}

struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current_task)); }

// Run inside an RCU read section: the creation reference lasts until the grace period ends, so the
// count of a record found there is not yet zero.
struct pid *find_get_pid(int nr) { return get_pid(find_vpid(nr)); }

struct pid *get_task_pid(struct task_struct *task, int type) { return get_pid(task_pid_ptr(task, type)); }

struct task_struct *get_pid_task(struct pid *pid, int type) {
  struct task_struct *t = pid_task(pid, type);
  if (t) task_ref_get(t);
  return t;
}

struct task_struct *task_lookup_in_pid_ns(int nr, struct pid_namespace *ns) {
  return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *task_lookup_in_own_ns(int nr) { return pid_task(find_vpid(nr), PIDTYPE_PID); }

// The reference is taken after the lookup, so the caller must keep the task from being freed in
// between, as sys_kcmp does with its RCU read section.
struct task_struct *task_lookup_in_own_ns_get(int nr) {
  struct task_struct *t = task_lookup_in_own_ns(nr);
  if (t) task_ref_get(t);
  return t;
}

struct pid *pid_find_next_at_or_above(int *nr, struct pid_namespace *ns) {
  if (*nr < 0) *nr = 0;
  return (struct pid *)idr_get_next(&ns->id_tree, nr);
}


// ---- attachment ------------------------------------------------------------------------------------

void pid_attach_task(struct task_struct *task, int type) {
  struct pid *pid = task_pid_ptr(task, type);
  // Added at the tail, so the task attached first stays the one that pid_task returns.
  list_add_tail(&task->pid_list_links[type], &pid->tasks[type]);
}

// Frees the pid's numbers when no task uses it in any role.
static void pid_free_if_unused(struct pid *pid) {
  if (!pid) return;
  // One number can serve several roles. If process 100 is gone but others remain in group 100,
  // that list keeps the number from being reused.
  for (auto &l : pid->tasks)
    if (!list_empty(&l)) return;
  pid_free(pid);
}

void pid_detach_task(struct task_struct *task, int type) {
  list_del_init(&task->pid_list_links[type]);
  pid_free_if_unused(task_pid_ptr(task, type));
}

void pid_change_task(struct task_struct *task, int type, struct pid *pid) {
  // The detach finds the old pid through the field set below, so it must come first; the attach
  // then reads the new one.
  pid_detach_task(task, type);
  if (type == PIDTYPE_PID)
    task->pid_ref = pid;
  else
    task->signal_group_ref->pids[type] = pid;
  pid_attach_task(task, type);
}

void task_ids_swap(struct task_struct *a, struct task_struct *b) {
  struct pid *pa = a->pid_ref, *pb = b->pid_ref;
  // Unlinked by hand because pid_detach_task would free a pid whose lists became empty for a
  // moment.
  list_del_init(&a->pid_list_links[PIDTYPE_PID]);
  list_del_init(&b->pid_list_links[PIDTYPE_PID]);
  a->pid_ref = pb;
  b->pid_ref = pa;
  list_add_tail(&a->pid_list_links[PIDTYPE_PID], &pb->tasks[PIDTYPE_PID]);
  list_add_tail(&b->pid_list_links[PIDTYPE_PID], &pa->tasks[PIDTYPE_PID]);
  s32 id = a->thread_id;
  a->thread_id = b->thread_id;
  b->thread_id = id;
}

void task_pid_link_transfer(struct task_struct *old, struct task_struct *n, int type) {
  if (type == PIDTYPE_PID) n->pid_ref = old->pid_ref;
  // The new task takes the old one's exact place, so the list is never empty and the pid is not
  // freed. The old link is then pointed at itself, which keeps a later list_del_init on it
  // harmless.
  list_replace(&old->pid_list_links[type], &n->pid_list_links[type]);
  INIT_LIST_HEAD(&old->pid_list_links[type]);
}
