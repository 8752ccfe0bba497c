// Process ids, smallest form until the pid code is built: the initial namespace only, numbers from a bitmap with a cyclic cursor, a small hash for lookups.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/init.h"
#include "nolvo/slab.h"
#include "nolvo/sched/task.h"
#include "../../startup/boot_services.h"

// Gives out process numbers by setting bits in one bitmap and publishes each record in a hash
// bucket. A lookup walks the bucket to the record and pid_task goes on to its first task of a
// type. pid_detach_task calls pid_free once all the record's lists are empty, which unhashes it,
// clears its bit and drops the creation reference. The bitmap, cursor, hash chains and
// allocated_count change with interrupts off after setup. The hash must be initialised before a
// record is linked, so both pid_setup and pid_alloc see to it.
int pid_max = PID_MAX_DEFAULT;

struct pid_namespace init_pid_ns = {
    .allocated_count = PIDNS_ADDING,
    .reaper = nullptr,
    .level = 0,
    .cursor = 0,
    .parent = nullptr,
};

// The idle task's pid: number 0, never allocated, never freed.
struct pid init_struct_pid = {
    .ref_count = REFCOUNT_INIT(1),
    .level = 0,
    .tasks = {{&init_task.pid_list_links[0], &init_task.pid_list_links[0]},
              {&init_struct_pid.tasks[1], &init_struct_pid.tasks[1]},
              {&init_struct_pid.tasks[2], &init_struct_pid.tasks[2]},
              {&init_struct_pid.tasks[3], &init_struct_pid.tasks[3]}},
    .hash_link = {&init_struct_pid.hash_link, &init_struct_pid.hash_link},
    .numbers = {{0, &init_pid_ns}},
};

namespace {
constexpr unsigned int hash_buckets = 256;
// Numbers in use (or reserved while a record is being built).
unsigned long pid_bitmap[PID_MAX_DEFAULT / BITS_PER_LONG];
// Published records, by number.
struct list_head pid_hash[hash_buckets];
// Guards against a second initialisation, which would empty the buckets and lose the records
// already linked.
bool pid_hash_ready;
struct kmem_cache *pid_cachep;

// Numbers 256 apart share a bucket, such as 1 and 257, so find_pid_ns still has to compare the
// number.
struct list_head *bucket(int nr) { return &pid_hash[(unsigned int)nr % hash_buckets]; }

void pid_hash_init(void) {
  if (pid_hash_ready) return;
  for (auto &h : pid_hash) INIT_LIST_HEAD(&h);
  pid_hash_ready = true;
}

// A free number from the cursor on, wrapping to the minimum; -EAGAIN when none.
int pid_number_take(struct pid_namespace *ns) {
  // Once the cursor has reached RESERVED_PIDS, a wrapped search starts there and leaves the low
  // numbers alone.
  int min_nr = ns->cursor >= RESERVED_PIDS ? RESERVED_PIDS : 1;
  // The search starts after the last number taken, so one just freed is not reused until the
  // cursor comes round. With the cursor at pid_max - 1 nothing is left to scan, the result is not
  // below pid_max, and the search wraps.
  unsigned long nr = find_next_zero_bit(pid_bitmap, pid_max, ns->cursor + 1);
  if (nr >= (unsigned long)pid_max) nr = find_next_zero_bit(pid_bitmap, pid_max, min_nr);
  if (nr >= (unsigned long)pid_max || (int)nr < min_nr) return -EAGAIN;
  __set_bit(nr, pid_bitmap);
  ns->cursor = (int)nr;
  return (int)nr;
}
} // namespace

void __init pid_setup(void) {
  if (pid_max > PID_MAX_DEFAULT) pid_max = PID_MAX_DEFAULT;
  if (pid_max < 1024) pid_max = 1024;
  pr_info("pid_max: default: %u minimum: %u\n", (unsigned int)pid_max, (unsigned int)(RESERVED_PIDS + 1));
  pid_hash_init();
  __set_bit(0, pid_bitmap);  // the idle task's number
  pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 64, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                 nullptr);
  if (!pid_cachep) panic("cannot create the pid cache");
}

struct pid *pid_alloc(struct pid_namespace *ns, const int *requested, unsigned int count) {
  if (count > ns->level + 1) return (struct pid *)ERR_PTR(-EINVAL);
  // Covers a call made before pid_setup; afterwards it returns at once.
  pid_hash_init();
  struct pid *pid = (struct pid *)(pid_cachep ? kmem_cache_alloc(pid_cachep, GFP_KERNEL)
                                               : kmalloc(sizeof(struct pid), GFP_KERNEL));
  if (!pid) return (struct pid *)ERR_PTR(-ENOMEM);
  pid->level = ns->level;

  int nr;
  unsigned long flags;
  // From here nr holds either the number or a negative error, so one test below serves both
  // branches. A requested number does not move the cursor.
  if (count) {
    nr = requested[0];
    // Until the namespace has its reaper, 1 is the only number that may be requested.
    if (nr < 1 || nr >= pid_max || (nr != 1 && !ns->reaper)) {
      nr = -EINVAL;
    } else if (!capable(CAP_SYS_ADMIN) && !capable(40)) {
      nr = -EPERM;
    } else {
      local_irq_save(flags);
      // Test and set share one interrupts-off stretch, so two requests for the same number cannot
      // both succeed.
      if (test_bit(nr, pid_bitmap))
        nr = -EEXIST;
      else
        __set_bit(nr, pid_bitmap);
      local_irq_restore(flags);
    }
  } else {
    local_irq_save(flags);
    nr = pid_number_take(ns);
    local_irq_restore(flags);
  }
  if (nr < 0) goto out_free;

  pid->numbers[0].nr = nr;
  pid->numbers[0].ns = ns;
  refcount_set(&pid->ref_count, 1);
  for (auto &l : pid->tasks) INIT_LIST_HEAD(&l);

  local_irq_save(flags);
  // Checked together with the linking below. The number was already reserved, so its bit is
  // cleared before the error replaces it in nr.
  if (!(ns->allocated_count & PIDNS_ADDING)) {
    __clear_bit(nr, pid_bitmap);
    local_irq_restore(flags);
    nr = -ENOMEM;
    goto out_free;
  }
  // Linked last, when the number, namespace, count and task lists are filled in, so a lookup never
  // meets a half-built record.
  list_add(&pid->hash_link, bucket(nr));
  ns->allocated_count++;
  local_irq_restore(flags);
  return pid;

out_free:
  // A first allocation that failed leaves the namespace to start again at 1.
  if (ns->allocated_count == PIDNS_ADDING) ns->cursor = 0;
  if (pid_cachep)
    kmem_cache_free(pid_cachep, pid);
  else
    kfree(pid);
  return (struct pid *)ERR_PTR(nr);
}

void pid_free(struct pid *pid) {
  if (pid == &init_struct_pid) return;
  unsigned long flags;
  local_irq_save(flags);
  struct pid_namespace *ns = pid->numbers[0].ns;
  ns->allocated_count--;
  // The namespace's first process failed to be created: it takes no more.
  if (ns->allocated_count == PIDNS_ADDING) {
    WARN_ON(ns->reaper);
    // This clears PIDNS_ADDING along with the count, so later allocations here end in -ENOMEM.
    ns->allocated_count = 0;
  }
  // Unlinked before the bit is cleared and in the same stretch, so a reused number cannot lead to
  // the old record.
  list_del_init(&pid->hash_link);
  __clear_bit(pid->numbers[0].nr, pid_bitmap);
  local_irq_restore(flags);
  // Without RCU readers the last reference may go at once.
  put_pid(pid);
}

struct pid *get_pid(struct pid *pid) {
  if (pid) refcount_inc(&pid->ref_count);
  return pid;
}

void put_pid(struct pid *pid) {
  if (!pid || pid == &init_struct_pid) return;
  if (refcount_dec_and_test(&pid->ref_count)) {
    if (pid_cachep)
      kmem_cache_free(pid_cachep, pid);
    else
      kfree(pid);
  }
}

struct task_struct *pid_task(struct pid *pid, int type) {
  if (!pid || list_empty(&pid->tasks[type])) return nullptr;
  // The list runs through pid_list_links[type], so stepping back type elements reaches element 0:
  // for type 2, from &pid_list_links[2] to &pid_list_links[0]. That gives container_of a fixed
  // member to work from.
  struct list_head *link = pid->tasks[type].next - type;  // the task's pid_list_links[0]
  return container_of(link, struct task_struct, pid_list_links[0]);
}

int pid_nr_ns(struct pid *pid, struct pid_namespace *ns) {
  // A namespace deeper than the pid cannot see it and gets 0; the comparison below does the same
  // for a different namespace at an equal level.
  if (!pid || ns->level > pid->level) return 0;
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
  // A caller with no pid has no namespace to count in, and the answer is then 0.
  return ns ? pid_nr_ns(task_pid_ptr(task, type), ns) : 0;
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns) {
  // Before initialisation the bucket heads are null pointers, not empty lists, and must not be
  // walked.
  if (!pid_hash_ready || nr <= 0) return nullptr;
  struct pid *pid;
  list_for_each_entry(pid, bucket(nr), hash_link) {
    if (pid->numbers[ns->level].nr == nr && pid->numbers[ns->level].ns == ns) return pid;
  }
  return nullptr;
}

struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current_task)); }

struct pid *get_task_pid(struct task_struct *task, int type) { return get_pid(task_pid_ptr(task, type)); }

struct task_struct *task_lookup_in_pid_ns(int nr, struct pid_namespace *ns) {
  return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *task_lookup_in_own_ns(int nr) { return pid_task(find_vpid(nr), PIDTYPE_PID); }

// The reference comes after the lookup, so the caller must make sure that the task cannot go away
// in between.
struct task_struct *task_lookup_in_own_ns_get(int nr) {
  struct task_struct *t = task_lookup_in_own_ns(nr);
  if (t) task_ref_get(t);
  return t;
}

void pid_attach_task(struct task_struct *task, int type) {
  struct pid *pid = task_pid_ptr(task, type);
  list_add_tail(&task->pid_list_links[type], &pid->tasks[type]);
}

void pid_detach_task(struct task_struct *task, int type) {
  struct pid *pid = task_pid_ptr(task, type);
  // Unlinked before the test, or the task's own link would make the pid look used. A pid still
  // serving another type, such as a group whose first process has gone, keeps its number.
  list_del_init(&task->pid_list_links[type]);
  if (!pid) return;
  for (auto &l : pid->tasks)
    if (!list_empty(&l)) return;
  pid_free(pid);
}
