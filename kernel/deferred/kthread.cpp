// Kernel threads: the daemon "kthreadd" and creation through it, the
// per-thread record with stop and park requests, queries, CPU binding and
// borrowing of user address spaces.
//
// A creator queues a request and sleeps killably.  kthreadd forks a task
// for each request; the new task makes its record, hands itself to the
// creator and sleeps until woken.  The creator's completion pointer in a
// request is taken by exchange by exactly one of: the creator when it is
// killed, the new task, or kthreadd when the fork failed; whoever finds it
// gone frees the request.
#include "nolvo/cgroup.h"
#include "nolvo/kthread.h"
#include "nolvo/bitops.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/tlbflush.h"

struct task_struct *kthread_daemon_task;

namespace {
// A creator's request (allocated by the creator).
struct kthread_request {
  int (*thread_function)(void *data);
  void *data;
  int node;
  struct task_struct *result;  // the task or an error pointer
  struct completion *done;     // taken by exchange by whoever gives up first
  struct list_head link;
};

// Shared by creators and kthreadd; no interrupt code uses it.
LIST_HEAD(kthread_request_list);

// Children of kthreadd share its filesystem context and descriptor table
// and report their end with SIGCHLD.
constexpr unsigned long KTHREAD_CLONE_FLAGS = CLONE_SHARE_FS | CLONE_SHARE_FILES | SIGCHLD;
static_assert(KTHREAD_CLONE_FLAGS == 0x611);

inline struct kthread_record *to_kthread(struct task_struct *task) {
  return (task->flags & PF_KTHREAD) ? task->kthread_record : nullptr;
}

inline bool record_bit(struct task_struct *task, int bit) {
  struct kthread_record *self = to_kthread(task);
  return self && test_bit(bit, &self->flags);
}

void kthread_park_self(struct kthread_record *self) {
  for (;;) {
    unsigned long flags;
    local_irq_save(flags);
    WRITE_ONCE(current_task->state, TASK_PARKED);
    local_irq_restore(flags);
    if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags)) break;
    complete(&self->park_done);
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}

// The first code of every thread kthreadd forks.
int kthread_trampoline(void *arg) {
  struct kthread_request *req = (struct kthread_request *)arg;
  struct task_struct *cur = current_task;
  struct kthread_record *self = (struct kthread_record *)kzalloc(sizeof(*self), GFP_KERNEL);
  cur->kthread_record = self;
  struct completion *done = __xchg(&req->done, (struct completion *)nullptr);
  if (!done) {
    // The creator was killed and gave up: nobody wants this thread.
    kfree(req);
    do_exit(-EINTR);
  }
  if (!self) {
    req->result = (struct task_struct *)ERR_PTR(-ENOMEM);
    complete(done);
    do_exit(-ENOMEM);
  }
  self->thread_function = req->thread_function;
  self->data = req->data;
  init_completion(&self->park_done);
  init_completion(&self->exit_done);
  cur->vfork_completion = &self->exit_done;

  // Sleep until the creator wakes the thread; the request is the creator's from here on.
  __set_current_state(TASK_UNINTERRUPTIBLE);
  req->result = cur;
  complete(done);
  schedule();

  int ret = -EINTR;
  if (!record_bit(cur, KTHREAD_SHOULD_STOP)) {
    cur->no_cgroup_migration = false;
    // Parking asked before the first wake-up parks here, before the function runs.
    kthread_park_self(self);
    ret = self->thread_function(self->data);
  }
  do_exit(ret);
}

void create_kthread(struct kthread_request *req) {
  long pid = spawn_kernel_task(kthread_trampoline, req, KTHREAD_CLONE_FLAGS);
  if (pid >= 0) return;
  struct completion *done = __xchg(&req->done, (struct completion *)nullptr);
  if (!done) {
    kfree(req);
    return;
  }
  req->result = (struct task_struct *)ERR_PTR(pid);
  complete(done);
}
} // namespace

int kthreadd_main(void *unused) {
  struct task_struct *cur = current_task;
  task_set_command_name(cur, "kthreadd", false);
  signals_ignore_all(cur);
  cur->flags |= PF_NOFREEZE;
  // Kept out of control-group moves, and so are the threads it forks until
  // they start their function.
  cur->no_cgroup_migration = true;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (list_empty(&kthread_request_list)) schedule();
    __set_current_state(TASK_RUNNING);
    local_irq_disable();
    while (!list_empty(&kthread_request_list)) {
      struct kthread_request *req = list_first_entry(&kthread_request_list, struct kthread_request, link);
      list_del_init(&req->link);
      local_irq_enable();
      create_kthread(req);
      local_irq_disable();
    }
    local_irq_enable();
  }
}

// ---- creation ------------------------------------------------------------------------

struct task_struct *kthread_create_core(int (*fn)(void *), void *data, int node, const char *namefmt,
                                        va_list args) {
  DECLARE_COMPLETION(done);
  struct kthread_request *req = (struct kthread_request *)kmalloc(sizeof(*req), GFP_KERNEL);
  if (!req) return (struct task_struct *)ERR_PTR(-ENOMEM);
  req->thread_function = fn;
  req->data = data;
  req->node = node;
  req->result = nullptr;
  req->done = &done;
  local_irq_disable();
  list_add_tail(&req->link, &kthread_request_list);
  local_irq_enable();
  wake_up_process(kthread_daemon_task);

  if (wait_for_completion_killable(&done)) {
    // Killed: unless the request was answered meanwhile, leave it to the
    // new thread or to kthreadd, which free it.
    if (__xchg(&req->done, (struct completion *)nullptr)) return (struct task_struct *)ERR_PTR(-EINTR);
    wait_for_completion(&done);
  }
  struct task_struct *task = req->result;
  if (!IS_ERR(task)) {
    char name[TASK_COMM_LEN];
    vsnprintf(name, sizeof(name), namefmt, args);
    task_set_command_name(task, name, false);
    struct sched_param normal = {0};
    sched_setscheduler_unchecked(task, SCHED_NORMAL, &normal);
  }
  kfree(req);
  return task;
}

struct task_struct *kthread_create_on_node(int (*fn)(void *), void *data, int node, const char *namefmt, ...) {
  va_list args;
  va_start(args, namefmt);
  struct task_struct *task = kthread_create_core(fn, data, node, namefmt, args);
  va_end(args);
  return task;
}

struct task_struct *kthread_create_for_cpu(int (*fn)(void *), void *data, unsigned int cpu, const char *namefmt) {
  struct task_struct *task = kthread_create_on_node(fn, data, 0, namefmt, cpu);
  if (IS_ERR(task)) return task;
  kthread_bind(task, cpu);
  if (struct kthread_record *self = to_kthread(task)) self->cpu = cpu;
  return task;
}

// ---- CPU binding ---------------------------------------------------------------------

// One processor: binding only fixes the affinity.
void kthread_bind(struct task_struct *task, unsigned int cpu) { kthread_mark_affinity_fixed(task, nullptr); }

void kthread_mark_affinity_fixed(struct task_struct *task, const unsigned long *mask) {
  unsigned long flags;
  local_irq_save(flags);
  task->flags |= PF_NO_SETAFFINITY;
  local_irq_restore(flags);
}

void kthread_set_cpu_binding(struct task_struct *task, int cpu) {
  WARN_ON_ONCE(!(task->flags & PF_NO_SETAFFINITY));
  struct kthread_record *self = to_kthread(task);
  if (!self) return;
  if (cpu < 0) {
    clear_bit(KTHREAD_IS_PER_CPU, &self->flags);
    return;
  }
  self->cpu = (unsigned int)cpu;
  set_bit(KTHREAD_IS_PER_CPU, &self->flags);
}

bool kthread_is_cpu_bound(struct task_struct *task) { return record_bit(task, KTHREAD_IS_PER_CPU); }

// ---- stopping and parking ------------------------------------------------------------

int kthread_stop(struct task_struct *task) {
  WARN_ON(!(task->flags & PF_KTHREAD));
  struct kthread_record *self = to_kthread(task);
  // Only a thread made by kthreadd carries the record the stop goes through.
  if (WARN_ON(!self)) return -EINVAL;
  task_ref_get(task);
  set_bit(KTHREAD_SHOULD_STOP, &self->flags);
  kthread_unpark(task);
  wake_up_process(task);
  wait_for_completion(&self->exit_done);
  int ret = task->exit_status;
  task_ref_put(task);
  return ret;
}

bool kthread_should_stop(void) { return record_bit(current_task, KTHREAD_SHOULD_STOP); }

// There is no freezer: nothing was frozen.
bool kthread_freezable_should_stop(bool *was_frozen) {
  if (was_frozen) *was_frozen = false;
  return kthread_should_stop();
}

int kthread_park(struct task_struct *task) {
  struct kthread_record *self = to_kthread(task);
  if (WARN_ON(!self)) return -EINVAL;
  if (WARN_ON(task->flags & PF_EXITING)) return -ENOSYS;
  if (WARN_ON_ONCE(record_bit(task, KTHREAD_SHOULD_PARK))) return -EBUSY;
  set_bit(KTHREAD_SHOULD_PARK, &self->flags);
  if (task != current_task) {
    wake_up_process(task);
    wait_for_completion(&self->park_done);
  }
  return 0;
}

void kthread_unpark(struct task_struct *task) {
  struct kthread_record *self = to_kthread(task);
  if (!self) return;
  if (record_bit(task, KTHREAD_IS_PER_CPU)) kthread_mark_affinity_fixed(task, nullptr);
  clear_bit(KTHREAD_SHOULD_PARK, &self->flags);
  wake_up_state(task, TASK_PARKED);
}

bool __kthread_should_park(struct task_struct *task) { return record_bit(task, KTHREAD_SHOULD_PARK); }
bool kthread_should_park(void) { return __kthread_should_park(current_task); }

void kthread_parkme(void) {
  if (struct kthread_record *self = to_kthread(current_task)) kthread_park_self(self);
}

// ---- queries -------------------------------------------------------------------------

void *kthread_data(struct task_struct *task) {
  WARN_ON(!(task->flags & PF_KTHREAD));
  struct kthread_record *self = to_kthread(task);
  return self ? self->data : nullptr;
}

// Read without faulting: the task may be anything, even a freed record.
void *kthread_data_probe(struct task_struct *task) {
  unsigned int flags;
  struct kthread_record *self;
  void *data = nullptr;
  if (copy_from_kernel_nofault(&flags, &task->flags, sizeof(flags)) || !(flags & PF_KTHREAD)) return nullptr;
  if (copy_from_kernel_nofault(&self, &task->kthread_record, sizeof(self)) || !self) return nullptr;
  if (copy_from_kernel_nofault(&data, &self->data, sizeof(data))) return nullptr;
  return data;
}

int (*kthread_func(struct task_struct *task))(void *) {
  struct kthread_record *self = to_kthread(task);
  return self ? self->thread_function : nullptr;
}

struct cgroup_css *kthread_blkcg(void) {
  struct kthread_record *self = to_kthread(current_task);
  return self ? self->io_cgroup : nullptr;
}

// The thread charges its I/O to css (a reference is held) until it is
// associated with another state or with none.
void kthread_associate_blkcg(struct cgroup_css *css) {
  struct kthread_record *self = to_kthread(current_task);
  if (!self) return;
  if (self->io_cgroup) {
    css_put(self->io_cgroup);
    self->io_cgroup = nullptr;
  }
  if (css) {
    css_get(css);
    self->io_cgroup = css;
  }
}

int kthread_fork_node(struct task_struct *task) { return -1; }

void kthread_record_free(struct task_struct *task) {
  struct kthread_record *self = task->kthread_record;
  if (!self) return;
  WARN_ON_ONCE(self->io_cgroup);
  task->kthread_record = nullptr;
  kfree(self);
}

// ---- borrowed address spaces ---------------------------------------------------------
//
// The thread's active space holds a reference on its record: the adopted
// space takes one, and the one it was running on lazily gives its own up.

void kthread_use_mm(struct mm_struct *mm) {
  struct task_struct *tsk = current_task;
  WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
  WARN_ON_ONCE(tsk->mm);
  local_irq_disable();
  struct mm_struct *active = tsk->active_space;
  if (active != mm) {
    mmgrab(mm);
    tsk->active_space = mm;
  }
  tsk->mm = mm;
  x86_switch_address_space(active, mm, tsk);
  local_irq_enable();
  if (active != mm && active) mmdrop(active);
}

void kthread_unuse_mm(struct mm_struct *mm) {
  struct task_struct *tsk = current_task;
  WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD) || !tsk->mm);
  local_irq_disable();
  // The space stays loaded (lazily) until the next switch to another one.
  tsk->mm = nullptr;
  x86_tlb_enter_lazy_mode(mm, tsk);
  local_irq_enable();
}
