// Per-CPU threads: the framework's thread loop, registration (one thread
// for the one CPU, created parked and unparked unless it parks itself) and
// the hot-plug steps over every registered descriptor.
#include "nolvo/smpboot.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/sched/task.h"

namespace {

// Runs one parkable kernel thread per registered descriptor and drives the descriptor's callbacks
// from that thread's loop. The loop is a small state machine: the first unparked pass runs set-up
// and makes the thread active, parking moves it to parked, and unparking makes it active again.
// Registration and the hot-plug steps only create, park, unpark or stop threads; the loop notices
// and calls the matching hook. One mutex covers the descriptor list and the task slots.
enum class thread_status : int { none = 0, active = 1, parked = 2 };

struct percpu_thread_ctx {
  unsigned int cpu;
  thread_status status;
  struct percpu_thread_desc *desc;
};

LIST_HEAD(percpu_thread_descs);  // newest first
DEFINE_MUTEX(percpu_threads_mutex);

int percpu_thread_loop(void *arg) {
  auto *ctx = (struct percpu_thread_ctx *)arg;
  struct percpu_thread_desc *desc = ctx->desc;
  for (;;) {
    // Set before the checks below, so that a wake-up arriving between them and schedule() makes
    // the task runnable again instead of being lost.
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      // A thread stopped before its set-up ran has nothing to clean up.
      if (desc->on_cleanup && ctx->status != thread_status::none) desc->on_cleanup(ctx->cpu, true);
      kfree(ctx);
      return 0;
    }
    if (kthread_should_park()) {
      __set_current_state(TASK_RUNNING);
      // Only an active thread gets on_park. One parked before its first pass keeps status none, so
      // unparking leads it to on_setup, not on_unpark.
      if (desc->on_park && ctx->status == thread_status::active) {
        BUG_ON(ctx->cpu != 0);
        desc->on_park(ctx->cpu);
        ctx->status = thread_status::parked;
      }
      kthread_parkme();
      continue;
    }
    BUG_ON(ctx->cpu != 0);  // the one CPU
    if (ctx->status == thread_status::none) {
      __set_current_state(TASK_RUNNING);
      if (desc->on_setup) desc->on_setup(ctx->cpu);
      ctx->status = thread_status::active;
      // Start over, since a stop or park request may have come in during the callback.
      continue;
    }
    if (ctx->status == thread_status::parked) {
      __set_current_state(TASK_RUNNING);
      if (desc->on_unpark) desc->on_unpark(ctx->cpu);
      ctx->status = thread_status::active;
      continue;
    }
    if (!desc->should_run(ctx->cpu)) {
      schedule();
    } else {
      __set_current_state(TASK_RUNNING);
      desc->body(ctx->cpu);
    }
  }
}

int percpu_thread_create(struct percpu_thread_desc *desc, unsigned int cpu) {
  auto *ctx = (struct percpu_thread_ctx *)kzalloc(sizeof(struct percpu_thread_ctx), GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  ctx->cpu = cpu;
  ctx->desc = desc;
  struct task_struct *task = kthread_create_for_cpu(percpu_thread_loop, ctx, cpu, desc->name_format);
  if (IS_ERR(task)) {
    kfree(ctx);
    return (int)PTR_ERR(task);
  }
  kthread_set_cpu_binding(task, (int)cpu);
  kthread_park(task);
  // This reference keeps the task structure valid after the thread exits, until
  // percpu_thread_destroy_all() drops it.
  task_ref_get(task);
  *desc->task_slot = task;
  if (desc->on_create) desc->on_create(cpu);
  return 0;
}

void percpu_thread_destroy_all(struct percpu_thread_desc *desc) {
  struct task_struct *task = *desc->task_slot;
  if (!task) return;
  kthread_stop(task);
  task_ref_put(task);
  *desc->task_slot = nullptr;
}

} // namespace

int smpboot_register_percpu_thread(struct percpu_thread_desc *desc) {
  mutex_lock(&percpu_threads_mutex);
  if (!*desc->task_slot) {
    int ret = percpu_thread_create(desc, 0);
    if (ret) {
      // After a failed creation the slot is still null, so this returns without stopping anything.
      percpu_thread_destroy_all(desc);
      mutex_unlock(&percpu_threads_mutex);
      return ret;
    }
  }
  if (!desc->self_parking) kthread_unpark(*desc->task_slot);
  list_add(&desc->link, &percpu_thread_descs);
  mutex_unlock(&percpu_threads_mutex);
  return 0;
}

void smpboot_unregister_percpu_thread(struct percpu_thread_desc *desc) {
  mutex_lock(&percpu_threads_mutex);
  list_del_init(&desc->link);
  percpu_thread_destroy_all(desc);
  mutex_unlock(&percpu_threads_mutex);
}

int percpu_threads_create_for_cpu(unsigned int cpu) {
  int ret = 0;
  mutex_lock(&percpu_threads_mutex);
  struct percpu_thread_desc *desc;
  list_for_each_entry(desc, &percpu_thread_descs, link) {
    if (*desc->task_slot) continue;
    ret = percpu_thread_create(desc, cpu);
    // Threads created before the failure stay; a later call skips them because their slots are
    // filled.
    if (ret) break;
  }
  mutex_unlock(&percpu_threads_mutex);
  return ret;
}

int percpu_threads_unpark_for_cpu(unsigned int cpu) {
  mutex_lock(&percpu_threads_mutex);
  struct percpu_thread_desc *desc;
  list_for_each_entry(desc, &percpu_thread_descs, link) {
    if (!desc->self_parking && *desc->task_slot) kthread_unpark(*desc->task_slot);
  }
  mutex_unlock(&percpu_threads_mutex);
  return 0;
}

int percpu_threads_park_for_cpu(unsigned int cpu) {
  mutex_lock(&percpu_threads_mutex);
  struct percpu_thread_desc *desc;
  // Reverse of the unpark order: with A registered before B, unparking goes B, A and parking goes
  // A, B.
  list_for_each_entry_reverse(desc, &percpu_thread_descs, link) {
    if (!desc->self_parking && *desc->task_slot) kthread_park(*desc->task_slot);
  }
  mutex_unlock(&percpu_threads_mutex);
  return 0;
}
