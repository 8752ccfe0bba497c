// Kernel threads: tasks that run only kernel code, every one a child of
// the daemon "kthreadd".  A creator's request goes on a list; kthreadd
// forks a task that starts in kthread_trampoline and sleeps until its
// creator wakes it.  Each thread carries a record through which others ask
// it to stop or to park.  Kthread workers are threads serving a FIFO of
// work items.
#pragma once

#include "nolvo/completion.h"
#include "nolvo/compiler.h"
#include "nolvo/err.h"
#include "nolvo/list.h"
#include "nolvo/sched.h"
#include "nolvo/timer.h"

struct mm_struct;
struct cgroup_css;

// kthread_record flag bits.
#define KTHREAD_IS_PER_CPU 0
#define KTHREAD_SHOULD_STOP 1
#define KTHREAD_SHOULD_PARK 2

// Allocated zeroed by the thread itself; the task's kthread_record points
// at it while PF_KTHREAD is set.
struct kthread_record {
  unsigned long flags;
  unsigned int cpu;  // of a per-CPU thread
  int (*thread_function)(void *data);
  void *data;
  struct completion park_done;  // completed each time the thread parks
  struct completion exit_done;  // the task's exit notification
  struct cgroup_css *io_cgroup;
};

extern struct task_struct *kthread_daemon_task;
int kthreadd_main(void *unused);

// The new task, sleeping and not yet running `fn`, or an error pointer:
// -ENOMEM, -EINTR when the caller was killed while waiting, or the fork's
// error.  The name is formatted into the 16-byte command name.
struct task_struct *kthread_create_on_node(int (*fn)(void *data), void *data, int node, const char *namefmt, ...)
    __printf(4, 5);
struct task_struct *kthread_create_core(int (*fn)(void *data), void *data, int node, const char *namefmt,
                                        va_list args);
#define kthread_create(fn, data, namefmt, ...) kthread_create_on_node(fn, data, -1, namefmt, ##__VA_ARGS__)
// Creates and wakes the thread.
#define kthread_run(fn, data, namefmt, ...)                                     \
  ({                                                                           \
    struct task_struct *__k = kthread_create(fn, data, namefmt, ##__VA_ARGS__); \
    if (!IS_ERR(__k)) wake_up_process(__k);                                    \
    __k;                                                                       \
  })
// A thread of one CPU: the name format gets the CPU number.
struct task_struct *kthread_create_for_cpu(int (*fn)(void *data), void *data, unsigned int cpu,
                                           const char *namefmt);
void kthread_bind(struct task_struct *task, unsigned int cpu);
void kthread_mark_affinity_fixed(struct task_struct *task, const unsigned long *mask);
void kthread_set_cpu_binding(struct task_struct *task, int cpu);
bool kthread_is_cpu_bound(struct task_struct *task);

// Asks the thread to stop, wakes it and waits for its end: the thread
// function's result, or -EINTR when it never ran.
int kthread_stop(struct task_struct *task);
bool kthread_should_stop(void);
bool kthread_freezable_should_stop(bool *was_frozen);
// 0; -ENOSYS for an exiting task, -EBUSY when parking was asked already.
int kthread_park(struct task_struct *task);
void kthread_unpark(struct task_struct *task);
bool kthread_should_park(void);
bool __kthread_should_park(struct task_struct *task);
void kthread_parkme(void);

void *kthread_data(struct task_struct *task);
void *kthread_data_probe(struct task_struct *task);
int (*kthread_func(struct task_struct *task))(void *);
struct cgroup_css *kthread_blkcg(void);
void kthread_associate_blkcg(struct cgroup_css *css);
// The node process creation allocates the new task on.
int kthread_fork_node(struct task_struct *task);

// A kernel thread borrows a user address space, and gives it back.
void kthread_use_mm(struct mm_struct *mm);
void kthread_unuse_mm(struct mm_struct *mm);

// ---- kthread workers -----------------------------------------------------------------

struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

struct kthread_worker {
  unsigned int flags;  // given by the creator; none has an effect
  struct list_head work_list;
  struct list_head delayed_list;
  struct task_struct *task;
  struct kthread_work *item_in_progress;
};

struct kthread_work {
  struct list_head node;
  kthread_work_func_t function;
  struct kthread_worker *worker;  // set at the first queueing; an item stays with one worker
  int cancelling;                 // queueing is refused while non-zero
};

static inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn) {
  INIT_LIST_HEAD(&work->node);
  work->function = fn;
  work->worker = nullptr;
  work->cancelling = 0;
}

// An item queued after a delay: the timer moves it to the work list.
struct kthread_delayed_work {
  struct kthread_work work;
  struct wheel_timer timer;  // its callback must be kthread_delayed_work_timer_fn
};
void kthread_delayed_work_timer_fn(struct wheel_timer *timer);
static inline void kthread_init_delayed_work(struct kthread_delayed_work *dwork, kthread_work_func_t fn) {
  kthread_init_work(&dwork->work, fn);
  init_timer_key(&dwork->timer, kthread_delayed_work_timer_fn, 0, "kthread_delayed_work", nullptr);
}

void __kthread_init_worker(struct kthread_worker *worker, const char *name, void *key);
#define kthread_init_worker(worker) __kthread_init_worker((worker), #worker, nullptr)
// The worker, or an error pointer.
struct kthread_worker *kthread_create_worker(unsigned int flags, const char *namefmt, ...) __printf(2, 3);
struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char *namefmt, ...)
    __printf(3, 4);
// The body of a worker's thread.
int kthread_worker_fn(void *worker);
// False when the item is queued already or being cancelled.
bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
// Queues the item `delay` ticks from now (0: at once); false when it is
// queued already or being cancelled.
bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                                unsigned long delay);
// Waits until the item, if queued or running, has run.
void kthread_flush_work(struct kthread_work *work);
// Waits until everything queued before the call has run.
void kthread_flush_worker(struct kthread_worker *worker);
// Takes the item off its queue and waits for a running instance: true when
// it was queued.
bool kthread_cancel_work_sync(struct kthread_work *work);
bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork);
void kthread_destroy_worker(struct kthread_worker *worker);
