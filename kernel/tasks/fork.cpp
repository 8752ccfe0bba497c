// Process creation: every path (fork, vfork, clone, clone3 and
// spawn_kernel_task) ends in clone_new_task, which builds the task with
// task_copy_for_clone, starts it and reports it to a tracer.  The new task
// is a copy of the caller; each further part is shared or copied as the
// clone flags say.
#include "nolvo/io_uring.h"
#include "nolvo/kernel.h"
#include "nolvo/perf_event.h"
#include "nolvo/signalfd.h"
#include "nolvo/iocontext.h"
#include "nolvo/ipc.h"
#include "nolvo/cgroup.h"
#include "nolvo/completion.h"
#include "nolvo/init.h"
#include "nolvo/kthread.h"
#include "nolvo/limits.h"
#include "nolvo/mm.h"
#include "nolvo/mmzone.h"
#include "nolvo/startup.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/user_namespace.h"
#include "nolvo/uaccess.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_struct.h"
#include "nolvo/poll.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/sched/task.h"
#include "nolvo/posix-timers.h"
#include "nolvo/tty.h"
#include "nolvo/ptrace.h"
#include "nolvo/seccomp.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/switch_to.h"
#include "../../startup/boot_services.h"
#include "fork_internal.h"

#ifndef SLAB_TYPESAFE_BY_RCU
#define SLAB_TYPESAFE_BY_RCU 0x00080000u  // objects stay type-safe for a grace period after their slab goes
#endif

#define TASK_LIMIT_MAX 0x3fffffff
// Both bounds hold for the computed limit; threads_max_sysctl accepts values from 1 upwards.
#define TASK_LIMIT_MIN 20

// Counts threads, while leader_count below counts processes. Both change together with the list
// links, in interrupts-off sections.
int task_total = 1;  // the boot task
int task_limit;
unsigned long fork_total;
int leader_count;
// Goes up in dup_task_struct and down in task_stack_ref_drop, by THREAD_SIZE each time.
long kernel_stack_bytes = THREAD_SIZE;  // the boot task's stack

struct kmem_cache *task_struct_cachep;
struct kmem_cache *thread_stack_cachep;
struct kmem_cache *sighand_cachep;
struct kmem_cache *signal_cachep;
struct kmem_cache *files_cachep;
struct kmem_cache *fs_cachep;
struct kmem_cache *mm_cachep;
struct kmem_cache *vm_area_cachep;

int task_count_total(void) { return leader_count; }

// ---------------------------------------------------------------------------
// Start-up.

void fork_limits_init(u64 ram_pages) {
  // With 1 GiB, 262144 pages times 4096 is 2^30 bytes; divided by 8 * 8192 that makes 16384 tasks,
  // and 8192 processes per user. With 1 MiB the result is 16 and the clamp raises it to 20. A
  // product that overflows stands for the maximum.
  u64 threads;
  // One eighth of RAM in 8 KiB stacks.
  if (__builtin_mul_overflow(ram_pages, (u64)4096, &threads))
    threads = TASK_LIMIT_MAX;
  else
    threads /= 8 * THREAD_SIZE;
  threads = clamp(threads, (u64)TASK_LIMIT_MIN, (u64)TASK_LIMIT_MAX);
  task_limit = (int)threads;
  user_ns_init_limits(task_limit);

  struct signal_group *sig = init_task.signal_group_ref;
  // These are the boot task's limits. copy_signal hands them down from process to process, so they
  // become the default for the system.
  sig->rlimits[RLIMIT_NPROC].rlim_cur = sig->rlimits[RLIMIT_NPROC].rlim_max = task_limit / 2;
  sig->rlimits[RLIMIT_SIGPENDING] = sig->rlimits[RLIMIT_NPROC];
}

int threads_max_sysctl(bool write, int *value) {
  if (!write) {
    *value = task_limit;
    return 0;
  }
  // A new limit applies to later forks: running tasks above it stay, and the per-user limits
  // already handed down are not recomputed.
  if (*value < 1 || *value > TASK_LIMIT_MAX) return -EINVAL;
  task_limit = *value;
  return 0;
}

// The page allocator's count of RAM pages; while it has counted none, the
// memory the early page tables map stands in.
static u64 ram_pages_total(void) {
  unsigned long pages = totalram_pages();
  return pages ? pages : early_mapped_pfn_limit;
}

void __init fork_setup(void) {
  // A record ends with the FPU image of the format chosen at boot.
  task_struct_cachep = kmem_cache_create("task_struct", x86_task_struct_size, 64,
                                         SLAB_PANIC | SLAB_ACCOUNT, nullptr);
  // Aligned to its own size, so the base of a stack can be found by masking an address inside it.
  thread_stack_cachep = kmem_cache_create("thread_stack", THREAD_SIZE, THREAD_SIZE, SLAB_PANIC | SLAB_ACCOUNT,
                                          nullptr);
  if (!task_struct_cachep || !thread_stack_cachep) panic("cannot create the task caches");
  fork_limits_init(ram_pages_total());
  // The boot task keeps the canary its stack protector was set up with.
  init_task.canary = x86_stack_canary_current();
}

static void sighand_ctor(void *data) {
  struct sighand *sighand = (struct sighand *)data;
  // The constructor runs when the slab's objects are set up, not at each allocation. The cache is
  // type-safe under RCU: a late reader may still take siglock in a record that was freed and
  // reused, so the lock must not be initialised again in sighand_copy.
  spin_lock_init(&sighand->siglock);
  __init_waitqueue_head(&sighand->signalfd_wqh, "&sighand->signalfd_wqh", nullptr);
}

void __init proc_caches_setup(void) {
  const slab_flags_t f = SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT;
  sighand_cachep =
      kmem_cache_create("sighand_cache", sizeof(struct sighand), 64, f | SLAB_TYPESAFE_BY_RCU, sighand_ctor);
  signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_group), 64, f, nullptr);
  files_cachep = kmem_cache_create("files_cache", sizeof(struct files_table), 64, f, nullptr);
  fs_cachep = kmem_cache_create("fs_cache", sizeof(struct task_fs), 64, f, nullptr);
  // The saved auxiliary vector is copied to and from user space.
  mm_cachep = kmem_cache_create_usercopy("mm_struct", sizeof(struct mm_struct), 64, f,
                                         __builtin_offsetof(struct mm_struct, saved_auxv),
                                         sizeof(((struct mm_struct *)nullptr)->saved_auxv), nullptr);
  // Packed to pointer alignment instead of cache lines, so that more of these small records fit
  // into a slab.
  vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), sizeof(void *),
                                     SLAB_PANIC | SLAB_ACCOUNT, nullptr);
  if (!sighand_cachep || !signal_cachep || !files_cachep || !fs_cachep || !mm_cachep || !vm_area_cachep)
    panic("cannot create the process caches");
  nsproxy_cache_setup();
}

// ---------------------------------------------------------------------------
// Memory-area records.

struct vm_area_struct *vm_area_struct_alloc(struct mm_struct *mm) {
  struct vm_area_struct *area = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
  if (!area) return nullptr;
  area->owner_mm = mm;
  INIT_LIST_HEAD(&area->anon_chains);
  return area;
}

struct vm_area_struct *vm_area_struct_dup(struct vm_area_struct *orig) {
  struct vm_area_struct *area = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
  if (!area) return nullptr;
  *area = *orig;
  // The copy is in no list yet, and the links taken over from orig would lead into the original's
  // lists. owner_mm stays that of orig, so a caller that copies into another space has to set it.
  area->next_area = area->prev_area = nullptr;
  INIT_LIST_HEAD(&area->anon_chains);
  return area;
}

void vm_area_struct_free(struct vm_area_struct *area) { kmem_cache_free(vm_area_cachep, area); }

// ---------------------------------------------------------------------------
// Records and references.

void free_task(struct task_struct *t) {
  // The stack has its own count and must be gone before the record, which holds the pointer to it.
  WARN_ON(refcount_read(&t->stack_refs) != 0);
  if (t->flags & PF_KTHREAD) kthread_record_free(t);
  kmem_cache_free(task_struct_cachep, t);
}

static void task_free_rcu(struct rcu_entry *head) { free_task(container_of(head, struct task_struct, rcu)); }

// Lookups read task records under RCU: the record goes a grace period later.
void task_free_after_grace(struct task_struct *t) { call_rcu(&t->rcu, task_free_rcu); }

static void signal_group_free(struct signal_group *sig) {
  if (sig->oom_victim_mm) mmdrop_async(sig->oom_victim_mm);  // may run after a grace period, in atomic context
  kmem_cache_free(signal_cachep, sig);
}

void __put_task_struct(struct task_struct *t) {
  // Runs when the last counted reference goes: the task must have exited and must not be the one
  // running. The parts freed here are those that stay readable through a task reference after the
  // exit.
  WARN_ON(!t->exit_phase);
  WARN_ON(refcount_read(&t->ref_count) != 0);
  WARN_ON(t == current_task);
  io_uring_task_context_free(t);
  perf_task_delayed_put(t);
  cgroup_task_free(t);
  cred_release_task(t);
  seccomp_exit_release(t);
  kfree(t->spare_pi_state);  // the futex code's spare priority-inheriting state
  struct signal_group *sig = t->signal_group_ref;
  // Each thread's record holds one reference to the group, so the group outlives the last of them.
  // The boot task's group is static and is never freed.
  if (sig && sig != &init_signal_group && refcount_dec_and_test(&sig->ref_count)) signal_group_free(sig);
  free_task(t);
}

void task_stack_ref_drop(struct task_struct *t) {
  if (!refcount_dec_and_test(&t->stack_refs)) return;
  // Nobody may still run on the stack. A failed fork sets TASK_DEAD by hand before it comes here,
  // since its child never ran.
  WARN_ON(t->state != TASK_DEAD);
  kernel_stack_bytes -= THREAD_SIZE;
  kmem_cache_free(thread_stack_cachep, t->kernel_stack);
  t->kernel_stack = nullptr;
}

void sighand_put(struct sighand *sighand) {
  // The boot task's table is static: it is counted but never handed to the allocator.
  if (sighand == &init_sighand) {
    refcount_dec(&sighand->ref_count);
    return;
  }
  if (refcount_dec_and_test(&sighand->ref_count)) {
    // Whoever waits on the table's signalfd queue has to be dealt with while the memory is still
    // there.
    signalfd_cleanup(sighand);
    kmem_cache_free(sighand_cachep, sighand);
  }
}

// ---------------------------------------------------------------------------
// Parts, shared or copied.

static struct task_struct *dup_task_struct(struct task_struct *orig) {
  // The caller gets a record that is a copy of orig with its own stack and counts, or null with
  // nothing left allocated. Pointers not reset here still name the parent's objects until the
  // later stages replace them.
  struct task_struct *p = (struct task_struct *)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
  if (!p) return nullptr;
  unsigned long *stack = (unsigned long *)kmem_cache_zalloc(thread_stack_cachep, GFP_KERNEL);
  if (!stack) {
    kmem_cache_free(task_struct_cachep, p);
    return nullptr;
  }
  if (x86_copy_task_struct(p, orig)) {
    kmem_cache_free(thread_stack_cachep, stack);
    kmem_cache_free(task_struct_cachep, p);
    return nullptr;
  }
  // Set after the copy, which would otherwise leave the parent's stack in the child's record.
  p->kernel_stack = stack;
  refcount_set(&p->stack_refs, 1);
  // The parent's cached areas may belong to a space the child never sees.
  vma_lookup_cache_flush(p);

  p->seccomp.filter = nullptr;  // the reference is taken again at commit
  p->reclaim_credit = nullptr;
  p->memcg_nr_pages_over_high = 0;
  p->active_memcg = nullptr;
  p->memcg_in_oom = nullptr;
  p->oom_reaper_next = nullptr;
  clear_task_thread_flag(p, TIF_MEMDIE);  // the OOM victim mark is the parent's own
  p->path_walk = nullptr;
  clear_task_thread_flag(p, TIF_NEED_RESCHED);
  *p->kernel_stack = STACK_END_MAGIC;
  p->canary = get_random_u32();
  // One visible reference is dropped by task_release_dead, the other belongs to the scheduler.
  // Together they hold the single ref_count, which task_visible_ref_drop gives up a grace period
  // after both are gone.
  refcount_set(&p->visible_refs, 2);
  refcount_set(&p->ref_count, 1);
  kernel_stack_bytes += THREAD_SIZE;
  return p;
}

static int copy_files(u64 flags, struct task_struct *p) {
  struct files_table *old = current_task->files;
  // The copied pointer is the parent's table. It is cleared first, so that a kernel task without
  // files, or a failed copy, does not leave the child with a table it holds no reference to.
  p->files = nullptr;
  if (!old) return 0;
  if (flags & CLONE_SHARE_FILES) {
    refcount_inc(&old->count);
    p->files = old;
    return 0;
  }
  int err = 0;
  p->files = files_table_copy(old, NR_OPEN_MAX, &err);
  return p->files ? 0 : err;
}

static int copy_fs(u64 flags, struct task_struct *p) {
  struct task_fs *fs = current_task->fs;
  if (flags & CLONE_SHARE_FS) {
    task_lock(current_task);
    // No new sharer may join while an exec has the fs record marked. The caller gets -EAGAIN and
    // may try again.
    if (fs->in_exec) {
      task_unlock(current_task);
      return -EAGAIN;
    }
    // p->fs already names the shared record through the copied task, so just the count goes up;
    // copy_sighand does the same for handlers.
    fs->users++;
    task_unlock(current_task);
    return 0;
  }
  p->fs = fs_struct_copy(fs);
  return p->fs ? 0 : -ENOMEM;
}

static int copy_sighand(u64 flags, struct task_struct *p) {
  struct sighand *cur = current_task->sighand;
  if (flags & CLONE_SHARE_SIGHAND) {
    refcount_inc(&cur->ref_count);
    return 0;
  }
  p->sighand = sighand_copy(cur);
  return p->sighand ? 0 : -ENOMEM;
}

// Lock and wait queue come ready from sighand_ctor; just the count and the actions are filled in.
// The source's siglock keeps an action from being copied half changed.
struct sighand *sighand_copy(struct sighand *from) {
  struct sighand *sig = (struct sighand *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
  if (!sig) return nullptr;
  refcount_set(&sig->ref_count, 1);
  unsigned long irqflags;
  spin_lock_irqsave(&from->siglock, irqflags);
  memcpy(sig->action, from->action, sizeof(sig->action));
  spin_unlock_irqrestore(&from->siglock, irqflags);
  return sig;
}

static int copy_signal(u64 flags, struct task_struct *p) {
  // A new thread keeps the caller's group pointer, but its reference and counts are added at
  // commit. A failure before that therefore has nothing to take back from the group.
  if (flags & CLONE_SAME_GROUP) return 0;
  // Zeroed, so flags, used times and the terminal start empty; only what must not be zero is set
  // below.
  struct signal_group *sig = (struct signal_group *)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
  p->signal_group_ref = sig;
  if (!sig) return -ENOMEM;
  struct signal_group *cur = current_task->signal_group_ref;
  refcount_set(&sig->ref_count, 1);
  atomic_set(&sig->live_threads, 1);
  sig->thread_count = 1;
  INIT_LIST_HEAD(&sig->threads);
  // The group is still private to this fork, so the child can be linked now, before the commit. A
  // thread joining an existing group is linked at commit.
  list_add_tail(&p->signal_thread_link, &sig->threads);
  __init_waitqueue_head(&sig->wait_chldexit, "&sig->wait_chldexit", nullptr);
  sig->next_target = p;
  INIT_LIST_HEAD(&sig->process_pending.list);
  INIT_LIST_HEAD(&sig->forking_list);
  INIT_LIST_HEAD(&sig->posix_timers);
  unsigned long irqflags;
  local_irq_save(irqflags);
  memcpy(sig->rlimits, cur->rlimits, sizeof(sig->rlimits));
  local_irq_restore(irqflags);
  // Needs the limits copied just above, as the CPU limit sets up the process timers.
  cpu_timers_init_for_process(&sig->cpu_timers, sig->rlimits[RLIMIT_CPU].rlim_cur);
  hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRT_REL);
  sig->real_timer.callback = itimer_real_expired;
  sig->oom_score_adj = cur->oom_score_adj;
  sig->oom_score_adj_min = cur->oom_score_adj_min;
  __mutex_init(&sig->cred_guard_mutex, "&sig->cred_guard_mutex", nullptr);
  __init_rwsem(&sig->exec_update_lock, "&sig->exec_update_lock", nullptr);
  return 0;
}

// ---------------------------------------------------------------------------
// task_copy_for_clone.

static void fork_record_unlink(struct fork_record *rec) {
  // The record lives on the stack of task_copy_for_clone, so it must be off the group's list
  // before that function returns.
  unsigned long flags;
  local_irq_save(flags);
  list_del_init(&rec->link);
  local_irq_restore(flags);
}

struct task_struct *task_copy_for_clone(struct pid *pid, int trace_event, int node,
                                        struct clone_request *req) {
  // Builds the child without starting it and returns it, or an ERR_PTR with everything undone.
  // Until stage 10 the child is on no public list, so each step may still fail; after the checks
  // at the start of stage 10 nothing may.
  struct task_struct *cur = current_task;
  const u64 flags = req->flags;
  struct task_struct *p;
  struct file *pidfile = nullptr;
  int pidfd = -1;
  int err;
  unsigned long irqflags;

  // Stage 1: flag checks.
  if ((flags & CLONE_NEW_MNT_NS) && (flags & CLONE_SHARE_FS)) return (struct task_struct *)ERR_PTR(-EINVAL);
  // A shared fs record would carry the root and working directory across the new namespace's
  // border.
  if ((flags & CLONE_NEW_USER_NS) && (flags & CLONE_SHARE_FS)) return (struct task_struct *)ERR_PTR(-EINVAL);
  // This check and the next form a chain: threads must share handlers, and shared handlers need a
  // shared address space because they are addresses in it. The same-group flag alone fails here;
  // with shared handlers but no shared memory it fails on the next line.
  if ((flags & CLONE_SAME_GROUP) && !(flags & CLONE_SHARE_SIGHAND)) return (struct task_struct *)ERR_PTR(-EINVAL);
  if ((flags & CLONE_SHARE_SIGHAND) && !(flags & CLONE_SHARE_VM)) return (struct task_struct *)ERR_PTR(-EINVAL);
  // A namespace's first process may not make siblings.
  if ((flags & CLONE_SAME_PARENT) && (cur->signal_group_ref->flags & GROUP_UNKILLABLE))
    return (struct task_struct *)ERR_PTR(-EINVAL);
  if (flags & CLONE_SAME_GROUP) {
    // The threads of a process live in one user namespace and one pid namespace. The second test
    // catches a caller whose children would already go to another pid namespace.
    if (flags & (CLONE_NEW_USER_NS | CLONE_NEW_PID_NS)) return (struct task_struct *)ERR_PTR(-EINVAL);
    if (cur->nsproxy->pid_space_for_children != task_active_pid_ns(cur))
      return (struct task_struct *)ERR_PTR(-EINVAL);
  }
  // Check 7 (time namespace for children differing from the current one)
  // never fires: this system has no time namespaces.
  if ((flags & CLONE_RETURN_PIDFD) && (flags & (CLONE_DETACHED_OLD | CLONE_SAME_GROUP)))
    return (struct task_struct *)ERR_PTR(-EINVAL);

  // Stage 2: from here on, group signals are also collected in the record.
  struct fork_record delayed;
  delayed.signal = 0;
  INIT_LIST_HEAD(&delayed.link);
  local_irq_save(irqflags);
  // Linking comes before the pending check, so no signal is lost: one that came earlier is found
  // by the check and restarts the call, and a later one is collected and given to the child at
  // commit. A new thread needs no record, as it shares the group's pending signals.
  if (!(flags & CLONE_SAME_GROUP)) list_add_tail(&delayed.link, &cur->signal_group_ref->forking_list);
  recalc_sigpending();
  local_irq_restore(irqflags);
  // Nothing has been allocated yet, so the call can simply be run again once the signal is
  // handled.
  err = -ERESTARTNOINTR;
  if (task_signal_pending(cur)) goto fork_out;

  // Stage 3: the record and its stack.
  err = -ENOMEM;
  p = dup_task_struct(cur);
  if (!p) goto fork_out;
  p->child_tid_set_addr = (flags & CLONE_CHILD_SET_TID) ? req->child_tid : nullptr;
  p->child_tid_clear_addr = (flags & CLONE_CHILD_CLEAR_TID) ? req->child_tid : nullptr;

  // Stage 4: limits and credentials.
  {
    struct user_struct *user = cur->objective_cred->user;
    unsigned long nproc = cur->signal_group_ref->rlimits[RLIMIT_NPROC].rlim_cur;
    // The limit is the highest count allowed: with a limit of 100, the fork that finds 99 passes
    // and the one that finds 100 fails. The root user and the two capabilities are exempt.
    if ((unsigned long)atomic_read(&user->process_count) >= nproc && user != &root_user_record &&
        !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN)) {
      err = -EAGAIN;
      goto bad_free;
    }
  }
  cur->flags &= ~PF_NPROC_EXCEEDED;
  // From here on the child counts in its user's process_count. Later failures go through bad_cred,
  // which takes that back; bad_free skips it.
  err = cred_copy_for_fork(p, flags);
  if (err) goto bad_free;
  err = -EAGAIN;
  // The system-wide limit counts threads, not processes.
  if (task_total >= task_limit) goto bad_cred;

  // Stage 5: the child's private state.
  p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE);
  p->flags |= PF_FORKNOEXEC;
  // The list heads were copied byte for byte and point into the parent's lists. Each must be made
  // empty before use, or adding to it would damage the parent's.
  INIT_LIST_HEAD(&p->child_list);
  INIT_LIST_HEAD(&p->sibling_link);
  p->trace_nesting = 0;
  p->trace_need_qs_word = 0;
  INIT_LIST_HEAD(&p->trace_holdout_link);
  p->vfork_completion = nullptr;
  INIT_LIST_HEAD(&p->private_pending.list);
  p->private_pending.signal = 0;
  p->user_time = p->system_time = p->guest_time = 0;
  p->prev_times.user = p->prev_times.system = 0;
  p->default_timer_slack_ns = cur->timer_slack_ns;
  memset(&p->io_accounting, 0, sizeof(p->io_accounting));
  cpu_timer_lists_init(&p->cpu_timers);
  cpu_timers_init_task_work(p);
  // These pointers name things the parent owns. Left in place, the child's exit or the undo path
  // would release them a second time.
  p->block_io_context = nullptr;
  p->pending_bios = nullptr;
  p->splice_pipe = nullptr;
  p->task_frag.page = nullptr;
  p->io_uring = nullptr;
  p->perf_ctxs[0] = p->perf_ctxs[1] = nullptr;
  cgroup_fork_init(p);
  p->pagefault_disabled = 0;

  // Stage 6: each part, in order.
  err = sched_prepare_forked_task(p);
  if (err) goto bad_cleanup_policy;
  err = perf_task_init(p);
  if (err) goto bad_cleanup_policy;
  // The child has created no System V segments yet.
  INIT_LIST_HEAD(&p->sysvshm_created);
  err = sem_undo_share(flags, p);
  if (err) goto bad_perf;
  err = copy_files(flags, p);
  if (err) goto bad_semundo;
  err = copy_fs(flags, p);
  // Each failure jumps to the label that undoes the last step that succeeded, and falls through to
  // the older ones. When copy_fs fails, the files go, then the semaphore undo state, perf, the
  // credentials and the record.
  if (err) goto bad_files;
  err = copy_sighand(flags, p);
  if (err) goto bad_fs;
  err = copy_signal(flags, p);
  if (err) goto bad_sighand;
  err = mm_copy_for_fork(flags, p);
  if (err) goto bad_signal;
  err = nsproxy_copy_for_fork(flags, p);
  if (err) goto bad_mm;
  err = io_context_fork(flags, p);
  if (err) goto bad_namespaces;
  // For a kernel task, stack and stack_size carry the function and its argument instead of a
  // stack; spawn_kernel_task puts them there.
  err = x86_thread_setup_child((unsigned long)flags, req->stack, req->stack_size, p, req->tls);
  if (err) goto bad_io;

  // The static boot pid is used as it is. For other callers a new pid is allocated in the
  // namespace meant for the caller's children.
  if (pid != &init_struct_pid) {
    pid = pid_alloc(p->nsproxy->pid_space_for_children, req->set_tid, (unsigned int)req->set_tid_size);
    if (IS_ERR(pid)) {
      err = (int)PTR_ERR(pid);
      goto bad_thread;
    }
  }

  if (flags & CLONE_RETURN_PIDFD) {
    // The number is only reserved here. The file is installed at commit, since other threads could
    // use an installed descriptor and it could not be taken back.
    pidfd = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
    if (pidfd < 0) {
      err = pidfd;
      goto bad_free_pid;
    }
    pidfile = pidfd_file_create(pid, O_RDWR);
    if (IS_ERR(pidfile)) {
      put_unused_fd(pidfd);
      err = (int)PTR_ERR(pidfile);
      pidfile = nullptr;
      goto bad_free_pid;
    }
    // Written while the fork can still fail, so a bad address leaves no child behind.
    if (put_user((u32)pidfd, req->pidfd)) {
      err = -EFAULT;
      goto bad_put_pidfd;
    }
  }

  // Stage 7: resets of the child only.
  p->plug = nullptr;
  p->blkcg_delay_queue = nullptr;  // the parent's pending block-group delay is its own
  p->blkcg_use_memdelay = false;
  // The futex state belongs to the thread that set it up. A child that kept the parent's list
  // would release locks it does not hold when it exits.
  p->robust_head = nullptr;
  INIT_LIST_HEAD(&p->owned_pi_states);
  p->spare_pi_state = nullptr;
  p->owned_lock_waiters = RB_ROOT_CACHED;
  p->blocked_on_waiter = nullptr;
  p->futex_exit_state = 0;
  __mutex_init(&p->futex_exit_lock, "&tsk->futex_exit_mutex", nullptr);
  // A thread-like process must not run on its creator's alternate stack.
  if ((flags & (CLONE_SHARE_VM | CLONE_VFORK_WAIT)) == CLONE_SHARE_VM) {
    // A vfork child keeps the alternate stack, because its creator sleeps while the child uses the
    // memory.
    p->altstack_base = 0;
    p->altstack_size = 0;
    p->altstack_flags = 2;  // disabled
  }
  // No single-stepping, and no system-call tracing or emulation, whatever
  // CLONE_KEEP_TRACE says.
  if (test_task_thread_flag(p, TIF_FORCED_TF)) task_pt_regs(p)->flags &= ~0x100UL;
  p->thread_flags &= ~((1UL << TIF_SINGLESTEP) | (1UL << TIF_FORCED_TF) | (1UL << TIF_BLOCKSTEP) |
                       (1UL << TIF_SYSCALL_TRACE) | (1UL << TIF_SYSCALL_EMU));

  // Stage 8: identity.
  p->thread_id = pid->numbers[0].nr;
  // If the new number is 105 and the caller's process is 100, a thread gets thread_id 105 and
  // process_id 100, while a new process gets 105 for both. The number is the one of the outermost
  // namespace.
  if (flags & CLONE_SAME_GROUP) {
    p->process_leader = cur->process_leader;
    p->process_id = cur->process_id;
  } else {
    p->process_leader = p;
    p->process_id = p->thread_id;
  }
  p->nr_dirtied = 0;
  p->nr_dirtied_pause = 32;
  p->dirty_paused_when = 0;
  p->backing_dev = nullptr;
  p->journal_info = nullptr;
  p->parent_death_signal = 0;
  INIT_LIST_HEAD(&p->group_threads_link);
  p->task_work_head = nullptr;

  // Stage 9: control-group admission, then the start times.
  err = cgroup_fork_check(p, req);
  if (err) goto bad_put_pidfd;
  p->start_time_ns = ktime_get();
  p->start_boottime_ns = ktime_get_boottime();

  // Stage 10: commit, in one interrupts-off section.
  local_irq_save(irqflags);
  if (flags & (CLONE_SAME_PARENT | CLONE_SAME_GROUP)) {
    p->natural_parent = cur->natural_parent;
    p->parent_exec_seq = cur->parent_exec_seq;
    // The -1 marks a thread that sends no exit signal of its own. A sibling made with the
    // same-parent flag takes the signal of the caller's leader, since it reports to the same
    // parent.
    p->exit_notify_signal = (flags & CLONE_SAME_GROUP) ? -1 : cur->process_leader->exit_notify_signal;
  } else {
    p->natural_parent = cur;
    // Remembers which program the parent was running. parent_notify_death compares it later and
    // falls back to SIGCHLD when the parent has executed another one since.
    p->parent_exec_seq = cur->self_exec_seq;
    p->exit_notify_signal = req->exit_notify_signal;
  }
  {
    struct pid_namespace *ns = pid->numbers[pid->level].ns;
    // A pid namespace that is closed to new members must not gain one after it was killed off, so
    // the test belongs to the same section as the linking.
    if (!(ns->ids_in_use & PIDNS_ADDING)) {
      err = -ENOMEM;
      goto bad_unlock;
    }
  }
  // A kill of the caller's group could not reach a child that is not linked yet, so the child is
  // given up instead of surviving it.
  if (task_fatal_signal_pending(cur)) {
    err = -EINTR;
    goto bad_unlock;
  }
  if (pidfile) fd_install((unsigned int)pidfd, pidfile);
  // The child shares the filter chain; nothing fails after this point.
  seccomp_fork_share(p);

  for (auto &l : p->pid_list_links) INIT_LIST_HEAD(&l);
  p->pid_ref = pid;
  // A task numbered 0 is an idle task: it is attached to no parent, group or pid list and does not
  // count in task_total.
  if (p->thread_id) {
    INIT_LIST_HEAD(&p->tracees);
    INIT_LIST_HEAD(&p->tracee_link);
    p->job_control = 0;
    p->traced_flags = 0;
    p->notify_parent = p->natural_parent;
    p->tracer_cred = nullptr;
    p->trace_message = 0;
    p->trace_siginfo = nullptr;
    if (((flags & CLONE_KEEP_TRACE) || trace_event) && (cur->traced_flags & PT_TRACED)) {
      // For a traced caller notify_parent is the tracer. The child gets the same one, while its
      // natural parent stays as set above.
      struct task_struct *tracer = cur->notify_parent;
      p->traced_flags = cur->traced_flags;
      p->notify_parent = tracer;
      list_add_tail(&p->tracee_link, &tracer->tracees);
      if (cur->tracer_cred) p->tracer_cred = cred_get(cur->tracer_cred);
      if (p->traced_flags & PT_SEIZED)
        p->job_control |= JOB_TRAP_STOP;
      else
        p->private_pending.signal |= 1ULL << (SIGSTOP - 1);
      // Makes the child look at its signals before it runs user code, so it stops for the tracer
      // right away: a seized one by the job-control trap, another by the pending SIGSTOP.
      set_task_thread_flag(p, TIF_SIGPENDING);
    }

    struct signal_group *sig = p->signal_group_ref;
    if (task_is_group_leader(p)) {
      struct signal_group *csig = cur->signal_group_ref;
      sig->pids[PIDTYPE_TGID] = pid;
      sig->pids[PIDTYPE_PGID] = csig->pids[PIDTYPE_PGID];
      sig->pids[PIDTYPE_SID] = csig->pids[PIDTYPE_SID];
      struct pid_namespace *ns = pid->numbers[pid->level].ns;
      // The number in the pid's own, innermost namespace decides: a pid that is 105 outside and 1
      // inside belongs to a namespace's first process. It adopts that namespace's orphans.
      if (pid->numbers[pid->level].nr == 1) {
        ns->orphan_adopter = p;
        sig->flags |= GROUP_UNKILLABLE;
      }
      // Hands over the group signals that arrived during the fork. Unlinking the record further
      // down happens in the same section, so a signal reaches either the record or the finished
      // child.
      sig->process_pending.signal = delayed.signal;
      sig->tty = tty_kref_get(csig->tty);
      struct signal_group *psig = p->natural_parent->signal_group_ref;
      // Kept up to date at fork, so that find_new_reaper can tell without a walk whether a
      // subreaper may exist above.
      sig->has_child_subreaper = psig->has_child_subreaper || psig->is_child_subreaper;
      // Just leaders go on the parent's child list; children_reparent reaches the other threads
      // through the signal group.
      list_add_tail(&p->sibling_link, &p->natural_parent->child_list);
      list_add_tail(&p->all_tasks_link, &init_task.all_tasks_link);
      pid_attach_task(p, PIDTYPE_TGID);
      pid_attach_task(p, PIDTYPE_PGID);
      pid_attach_task(p, PIDTYPE_SID);
      leader_count++;
    } else {
      sig->thread_count++;
      atomic_inc(&sig->live_threads);
      // Dropped in __put_task_struct when the thread's record goes, not when the thread exits.
      refcount_inc(&sig->ref_count);
      // A group stop may be under way; the new thread has to join it like the others.
      task_group_stop_join(p);
      list_add_tail(&p->group_threads_link, &p->process_leader->group_threads_link);
      list_add_tail(&p->signal_thread_link, &sig->threads);
    }
    pid_attach_task(p, PIDTYPE_PID);
    task_total++;
  }
  fork_total++;
  list_del_init(&delayed.link);
  local_irq_restore(irqflags);

  // Stage 11.
  sched_fork_attach_group(p, req);
  cgroup_fork_commit(p, req);
  perf_event_fork(p);
  // A separate process that shares the memory and runs beside its creator. The OOM settings are
  // copied again after the marking, since they may have changed since copy_signal took them.
  if (p->mm && (flags & CLONE_SHARE_VM) && !(flags & (CLONE_SAME_GROUP | CLONE_VFORK_WAIT))) {
    mm_mark_multiprocess(p->mm);
    p->signal_group_ref->oom_score_adj = cur->signal_group_ref->oom_score_adj;
    p->signal_group_ref->oom_score_adj_min = cur->signal_group_ref->oom_score_adj_min;
  }
  return p;

  // Undoing, in reverse order from the failing step.
bad_unlock:
  local_irq_restore(irqflags);
  cgroup_fork_cancel(p, req);
bad_put_pidfd:
  // The file was never installed, so dropping it and giving the number back is enough.
  if (pidfile) {
    fput(pidfile);
    put_unused_fd((unsigned int)pidfd);
  }
bad_free_pid:
  if (pid != &init_struct_pid) pid_free(pid);
bad_thread:
  x86_thread_release_state(p);
bad_io:
  ioc_task_release(p);
bad_namespaces:
  task_nsproxy_exit(p);
bad_mm:
  mm_fork_undo(p);
bad_signal:
  // A thread's pointer names the caller's group, which must not be freed.
  if (!(flags & CLONE_SAME_GROUP)) signal_group_free(p->signal_group_ref);
bad_sighand:
  if (p->sighand) sighand_put(p->sighand);
bad_fs:
  if (p->fs) fs_struct_detach_task(p);
bad_files:
  if (p->files) files_table_put_ref(p->files);
bad_semundo:
  sem_exit(p);
bad_perf:
  perf_task_free(p);
bad_cleanup_policy:
bad_cred:
  atomic_dec(&p->objective_cred->user->process_count);
  cred_release_task(p);
bad_free:
  // Satisfies the check in task_stack_ref_drop. The record is then freed directly instead of
  // through its counts, as its parts have been undone above.
  p->state = TASK_DEAD;
  task_stack_ref_drop(p);
  task_free_after_grace(p);
fork_out:
  fork_record_unlink(&delayed);
  return (struct task_struct *)ERR_PTR(err);
}

// ---------------------------------------------------------------------------
// clone_new_task and the creation paths.

// The vfork caller's wait, counted as frozen by the control-group
// freezer: false when a fatal signal ended it.
static bool wait_for_vfork_done(struct task_struct *child, struct completion *vfork) {
  task_frozen_enter();
  int killed = wait_for_completion_killable(vfork);
  task_frozen_leave(false);
  if (killed) {
    unsigned long flags;
    local_irq_save(flags);
    // The completion lies on the caller's stack, which goes away when a killed caller returns. The
    // child must forget it first, or its exit would write to dead memory.
    child->vfork_completion = nullptr;
    local_irq_restore(flags);
  }
  // Drops the reference taken before the start; without it the child's record could be gone by the
  // time the pointer is cleared.
  task_ref_put(child);
  return !killed;
}

long clone_new_task(struct clone_request *req) {
  const u64 flags = req->flags;
  struct task_struct *cur = current_task;

  // The old clone call passes one address for both results, so the pidfd and the thread id would
  // overwrite each other.
  if ((flags & CLONE_RETURN_PIDFD) && (flags & CLONE_PARENT_SET_TID) && req->pidfd == req->parent_tid)
    return -EINVAL;

  int trace = 0;
  if (!(flags & CLONE_NO_TRACE)) {
    if (flags & CLONE_VFORK_WAIT)
      trace = PTRACE_EVENT_VFORK;
    else if (req->exit_notify_signal != SIGCHLD)
      trace = PTRACE_EVENT_CLONE;
    else
      trace = PTRACE_EVENT_FORK;
    // Event n is reported only if bit 3 + n of traced_flags is set, so event 1 needs bit 4. A zero
    // also tells task_copy_for_clone that no event calls for tracing the child.
    if (!(cur->traced_flags & (1u << (3 + trace)))) trace = 0;
  }

  struct task_struct *p = task_copy_for_clone(nullptr, trace, kthread_fork_node(cur), req);
  if (IS_ERR(p)) return PTR_ERR(p);

  // Taken before the child starts: it may run, exit and be reaped before this function goes on,
  // and the number and the pid are still needed.
  struct pid *pid = get_task_pid(p, PIDTYPE_PID);
  long nr = pid_vnr(pid);
  // Written before the child starts. A bad address is ignored, because the child exists by now and
  // can no longer be undone.
  if (flags & CLONE_PARENT_SET_TID) (void)put_user((u32)nr, req->parent_tid);

  struct completion vfork;
  if (flags & CLONE_VFORK_WAIT) {
    init_completion(&vfork);
    // Has to be in place before the child runs, or a quick exit would complete nothing and the
    // caller would wait for good.
    p->vfork_completion = &vfork;
    task_ref_get(p);
  }

  sched_start_new_task(p);

  if (trace) ptrace_event_pid_report(trace, pid);
  if (flags & CLONE_VFORK_WAIT) {
    // The second event tells of a finished wait, so it is left out when a fatal signal ended the
    // wait.
    if (wait_for_vfork_done(p, &vfork) && (cur->traced_flags & (1u << (3 + PTRACE_EVENT_VFORK_DONE))))
      ptrace_event_pid_report(PTRACE_EVENT_VFORK_DONE, pid);
  }
  put_pid(pid);
  return nr;
}

long spawn_kernel_task(int (*fn)(void *), void *arg, unsigned long flags) {
  struct clone_request req = {};
  // The exit signal sits in the low bits of flags and moves to its own field. Kernel tasks share
  // the caller's memory and are not offered to a tracer.
  req.flags = ((u64)flags | CLONE_SHARE_VM | CLONE_NO_TRACE) & ~CSIGNAL;
  req.exit_notify_signal = (int)(flags & CSIGNAL);
  req.stack = (unsigned long)fn;
  req.stack_size = (unsigned long)arg;
  return clone_new_task(&req);
}

int clone3_args_fetch(struct clone3_kernel_args *kargs, const struct clone3_args *uargs, size_t usize) {
  struct clone3_args args = {};
  if (usize > 4096) return -E2BIG;
  if (usize < CLONE_ARGS_SIZE_VER0) return -EINVAL;
  // A caller built for a longer structure is accepted if the part unknown here is zero: eight
  // extra zero bytes pass, and one set bit in them gives -E2BIG. A shorter structure leaves the
  // remaining fields zero.
  if (usize > sizeof(args)) {
    int zero = check_zeroed_user((const char *)uargs + sizeof(args), usize - sizeof(args));
    if (zero < 0) return -EFAULT;
    if (!zero) return -E2BIG;
  }
  if (_copy_from_user(&args, uargs, min(usize, sizeof(args)))) return -EFAULT;

  if (args.set_tid_size > MAX_PID_NS_LEVEL) return -EINVAL;
  // The array and its length come together or not at all.
  if (!args.set_tid && args.set_tid_size) return -EINVAL;
  if (args.set_tid && !args.set_tid_size) return -EINVAL;
  if ((args.exit_signal & ~CSIGNAL) || args.exit_signal > _NSIG) return -EINVAL;
  // The cgroup field exists from the third layout on, so a shorter structure cannot ask for it.
  if ((args.flags & CLONE_START_IN_CGROUP) && (args.cgroup > (u64)INT_MAX || usize < CLONE_ARGS_SIZE_VER2))
    return -EINVAL;

  struct clone_request *req = &kargs->req;
  *req = {};
  req->flags = args.flags;
  req->pidfd = (u32 *)(unsigned long)args.pidfd;
  req->child_tid = (u32 *)(unsigned long)args.child_tid;
  req->parent_tid = (u32 *)(unsigned long)args.parent_tid;
  req->exit_notify_signal = (int)args.exit_signal;
  req->stack = (unsigned long)args.stack;
  req->stack_size = (unsigned long)args.stack_size;
  req->tls = (unsigned long)args.tls;
  req->set_tid_size = (size_t)args.set_tid_size;
  req->cgroup = (int)args.cgroup;
  if (args.set_tid) {
    if (_copy_from_user(kargs->set_tid_array, (const void *)(unsigned long)args.set_tid,
                        req->set_tid_size * sizeof(int)))
      return -EFAULT;
    // req points into kargs, so kargs must live until the clone is done. Without an array set_tid
    // stays null.
    req->set_tid = kargs->set_tid_array;
  }
  return 0;
}

int clone3_request_check(struct clone_request *req) {
  const u64 flags = req->flags;
  if (flags & ~(0xffffffffULL | CLONE_CLEAR_HANDLERS | CLONE_START_IN_CGROUP)) return -EINVAL;
  // The exit signal has its own field here, so the low bits that carry it in the old call must be
  // zero.
  if (flags & (CSIGNAL | CLONE_DETACHED_OLD)) return -EINVAL;
  if ((flags & CLONE_CLEAR_HANDLERS) && (flags & CLONE_SHARE_SIGHAND)) return -EINVAL;
  // A thread or sibling does not choose its exit signal; the commit sets it from the caller.
  if ((flags & (CLONE_SAME_GROUP | CLONE_SAME_PARENT)) && req->exit_notify_signal) return -EINVAL;
  // Both 0: the child goes on on the caller's stack pointer.
  if (!req->stack && !req->stack_size) return 0;
  if (!req->stack || !req->stack_size) return -EINVAL;
  unsigned long top;
  // The caller gives the lowest address and a size: 0x10000 with 0x4000 yields 0x14000. A sum that
  // wraps around or passes the user limit is refused. The old clone call takes the top directly.
  if (__builtin_add_overflow(req->stack, req->stack_size, &top) || top > USER_SPACE_LIMIT) return -EINVAL;
  req->stack = top;  // stacks grow down
  return 0;
}

// ---------------------------------------------------------------------------
// System calls.

extern "C" long sys_fork(struct saved_regs *regs) {
  // No flags are set, so each part is copied instead of shared.
  struct clone_request req = {};
  req.exit_notify_signal = SIGCHLD;
  return clone_new_task(&req);
}

extern "C" long sys_vfork(struct saved_regs *regs) {
  struct clone_request req = {};
  req.flags = CLONE_VFORK_WAIT | CLONE_SHARE_VM;
  req.exit_notify_signal = SIGCHLD;
  return clone_new_task(&req);
}

// flags, new stack, parent_tid address (also the pidfd address), tls, child_tid address.
extern "C" long sys_clone(struct saved_regs *regs) {
  struct clone_request req = {};
  // One word carries both: 0x11 means no flags and signal 17, SIGCHLD, which amounts to a plain
  // fork.
  unsigned long flags = regs->bx;
  req.flags = (u64)(flags & ~CSIGNAL);
  req.exit_notify_signal = (int)(flags & CSIGNAL);
  req.stack = regs->cx;
  req.parent_tid = (u32 *)regs->dx;
  req.pidfd = (u32 *)regs->dx;
  req.tls = regs->si;
  req.child_tid = (u32 *)regs->di;
  return clone_new_task(&req);
}

extern "C" long sys_clone3(struct saved_regs *regs) {
  struct clone3_kernel_args kargs;
  int err = clone3_args_fetch(&kargs, (const struct clone3_args *)regs->bx, regs->cx);
  if (err) return err;
  err = clone3_request_check(&kargs.req);
  if (err) return err;
  return clone_new_task(&kargs.req);
}

extern "C" long sys_set_tid_address(struct saved_regs *regs) {
  // The address is just stored and not checked here. The return value is the caller's own thread
  // id in its pid namespace.
  current_task->child_tid_clear_addr = (u32 *)regs->bx;
  return pid_vnr(current_task->pid_ref);
}

// ---------------------------------------------------------------------------
// Pidfds.

namespace {

int pidfd_release(struct inode *inode, struct file *file) {
  // Gives back the reference that pidfd_file_create put into the file.
  put_pid((struct pid *)file->private_data);
  return 0;
}

// The ids are those the /proc instance the information is read through
// sees.  A pid deep in nested namespaces lists one id per level: a line
// longer than the short buffer is formatted again in one of its length.
void pidfd_show_fdinfo(struct seq_file *m, struct file *file) {
  struct pid *pid = (struct pid *)file->private_data;
  struct pid_namespace *ns = task_active_pid_ns(current_task);
  if (m->file) {
    struct super_block *sb = file_inode(m->file)->i_sb;
    if (sb->s_magic == PROC_SUPER_MAGIC && proc_sb_info(sb)->pid_ns) ns = proc_sb_info(sb)->pid_ns;
  }
  char buf[160];
  int len = pidfd_fdinfo_format(pid, ns, buf, sizeof(buf));
  // The returned length is that of the full text even when it was cut, and leaves out the
  // terminator. So 159 fits the 160 bytes, and 160 needs the larger buffer of 161.
  if ((size_t)len < sizeof(buf)) {
    seq_puts(m, buf);
    return;
  }
  char *big = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
  if (!big) return;
  pidfd_fdinfo_format(pid, ns, big, (size_t)len + 1);
  seq_puts(m, big);
  kfree(big);
}

// Readable once the process has exited; pollers wait on the pid's exit queue.
unsigned int pidfd_poll(struct file *file, struct poll_table *pts) {
  struct pid *pid = (struct pid *)file->private_data;
  // Queued before the state is read, so an exit in between still wakes the poller.
  poll_wait(file, &pid->exit_wait, pts);
  return pidfd_poll_mask(pid);
}

const struct file_ops pidfd_file_ops = {
    .poll = pidfd_poll,
    .release = pidfd_release,
    .show_fdinfo = pidfd_show_fdinfo,
};

} // namespace

struct file *pidfd_file_create(struct pid *pid, unsigned int flags) {
  struct file *file = anon_inode_getfile("[pidfd]", &pidfd_file_ops, get_pid(pid), flags | O_RDWR);
  // Without a file no release will run, so the extra reference is dropped here. The caller's own
  // reference is untouched either way.
  if (IS_ERR(file)) put_pid(pid);
  return file;
}

struct pid *pidfd_file_pid(struct file *file) {
  // The operations table is what identifies a pidfd. The pid comes back without a reference of its
  // own, so it holds only as long as the file does.
  if (file->f_op != &pidfd_file_ops) return (struct pid *)ERR_PTR(-EBADF);
  return (struct pid *)file->private_data;
}

struct pid *pidfd_to_pid_ref(int fd, unsigned int *file_flags) {
  struct fd_ref f = __fdget((unsigned int)fd);
  struct file *file = fd_file(f);
  if (!file) return (struct pid *)ERR_PTR(-EBADF);
  struct pid *pid = pidfd_file_pid(file);
  if (!IS_ERR(pid)) {
    // Taken before fdput: another thread may close the descriptor, and then the file's reference
    // goes.
    get_pid(pid);
    *file_flags = file->f_flags;
  }
  fdput(f);
  return pid;
}

// pid number, flags.
extern "C" long sys_pidfd_open(struct saved_regs *regs) {
  int nr = (int)regs->bx;
  unsigned int flags = (unsigned int)regs->cx;
  if ((flags & ~O_NONBLOCK) || nr <= 0) return -EINVAL;
  struct pid *pid = find_get_pid(nr);
  if (!pid) return -ESRCH;
  long fd = -EINVAL;
  // Just the pid of a process leader qualifies; for another thread's id the result stays -EINVAL.
  if (pid_has_task(pid, PIDTYPE_TGID)) {
    fd = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      struct file *file = pidfd_file_create(pid, flags);
      if (IS_ERR(file)) {
        put_unused_fd((unsigned int)fd);
        fd = PTR_ERR(file);
      } else {
        fd_install((unsigned int)fd, file);
      }
    }
  }
  // Drops the lookup's reference; the new file holds its own.
  put_pid(pid);
  return fd;
}

// pidfd, descriptor number in the target, flags (none defined): a copy of
// the target's file as a new close-on-exec descriptor of the caller.
extern "C" long sys_pidfd_getfd(struct saved_regs *regs) {
  int pidfd = (int)regs->bx, target_fd = (int)regs->cx;
  if (regs->dx) return -EINVAL;
  unsigned int file_flags;
  struct pid *pid = pidfd_to_pid_ref(pidfd, &file_flags);
  if (IS_ERR(pid)) return PTR_ERR(pid);
  struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
  put_pid(pid);
  if (!task) return -ESRCH;
  struct rwsem *lock = &task->signal_group_ref->exec_update_lock;
  // Held over the permission check and the fetch, so an exec cannot change the target's
  // credentials between the two. A fatal signal ends the wait for the lock.
  long ret = down_read_killable(lock);
  struct file *file = nullptr;
  if (!ret) {
    if (ptrace_access_allowed(task, PTRACE_MODE_ATTACH_REALCREDS))
      file = target_fd >= 0 ? fget_from_task(task, (unsigned int)target_fd) : nullptr;
    else
      ret = -EPERM;
    up_read(lock);
  }
  // The lock lies in the target's signal group, so the task reference is given up after the
  // unlock.
  task_ref_put(task);
  if (ret) return ret;
  if (!file) return -EBADF;
  ret = fd_receive_install(-1, file, nullptr, O_CLOEXEC);
  fput(file);
  return ret;
}

unsigned int pidfd_poll_mask(struct pid *pid) { return thread_group_exited(pid) ? PIDFD_POLL_READABLE : 0; }

int pidfd_fdinfo_format(struct pid *pid, struct pid_namespace *ns, char *buf, size_t size) {
  // A reaped process shows -1 in both lines, and no further levels follow.
  int nr = pid_task(pid, PIDTYPE_PID) ? pid_nr_ns(pid, ns) : -1;
  int len = snprintf(buf, size, "Pid:\t%d\nNSpid:\t%d", nr, nr);
  if (nr > 0) {
    // Lists the ids from the reader's level inwards: for a reader on level 0 and a pid numbered
    // 300, 20 and 1, the NSpid line holds 300, 20, 1.
    for (unsigned int i = ns->level + 1; i <= pid->level; i++)
      len += snprintf(buf + min((size_t)len, size), size - min((size_t)len, size), "\t%d", pid->numbers[i].nr);
  }
  // Once len has passed size, the offset stays at the end and the room left is 0, so nothing more
  // is written while the full length goes on being counted. pidfd_show_fdinfo relies on that to
  // size its second buffer.
  len += snprintf(buf + min((size_t)len, size), size - min((size_t)len, size), "\n");
  return len;
}
