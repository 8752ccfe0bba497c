// The life of an address space: creation, duplication at fork with every
// mapping copied, its two reference counts (users of the mappings and
// references to the record), the executable file, the owner the memory
// group is charged through, and what a task leaving its space releases.
#include "nolvo/binfmts.h"
#include "nolvo/coredump.h"
#include "nolvo/cred.h"
#include "nolvo/user_namespace.h"
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/futex.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm.h"
#include "nolvo/oom.h"
#include "nolvo/mm_util.h"
#include "nolvo/module.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/setup.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/tlbflush.h"

unsigned long default_dump_filter = MMF_DUMP_FILTER_DEFAULT;

// "coredump_filter=": the filter bits of new spaces, a number in any base.
static int __init coredump_filter_setup(char *value) {
  if (!value) return 0;
  default_dump_filter = (simple_strtoul(value, nullptr, 0) << 2) & MMF_DUMP_FILTER_MASK;
  return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

// ---- creation ----------------------------------------------------------------------

static void mm_async_put_work(struct work_item *work);

struct mm_struct *mm_init_fresh(struct mm_struct *mm, struct task_struct *owner) {
  struct mm_struct *creator = current_task->mm;
  mm->first_area = nullptr;
  mm->area_tree = RB_ROOT;
  mm->area_seq = 0;
  mm->area_count = 0;
  mm->highest_end = 0;
  atomic_set(&mm->user_count, 1);
  atomic_set(&mm->ref_count, 1);
  init_rwsem(&mm->mmap_lock);
  atomic_long_set(&mm->pgtables_bytes, 0);
  spin_lock_init(&mm->page_table_lock);
  spin_lock_init(&mm->arg_lock);
  for (int i = 0; i < NR_MM_COUNTERS; i++) atomic_long_set(&mm->rss_stat[i], 0);
  mm->locked_pages = 0;
  atomic_set(&mm->pending_flushes, 0);
  mm->batched_flush_pending = false;
  atomic_set(&mm->has_pinned, 0);
  mm->fork_seq = 0;
  INIT_LIST_HEAD(&mm->swap_list_link);
  mm->state_flags = creator ? creator->state_flags & MMF_INIT_MASK : default_dump_filter;
  mm->default_area_flags = creator ? creator->default_area_flags & VM_NOHUGEPAGE : 0;
  mm->owner = owner;
  mm->exe_file = nullptr;
  spin_lock_init(&mm->ioctx_lock);
  mm->ioctx_table = nullptr;
  mm->core_state = nullptr;  // a copy made during a dump is not being dumped
  INIT_WORK(&mm->async_put_work, mm_async_put_work);
  if (!x86_page_directory_alloc(mm)) {
    kmem_cache_free(mm_cachep, mm);
    return nullptr;
  }
  x86_init_new_context(mm);
  // A copy belongs where its source does, a new space to the creator's namespace.
  mm->user_ns = get_user_ns(mm->user_ns ? mm->user_ns : current_user_ns());
  return mm;
}

struct mm_struct *mm_struct_alloc_for_current(void) {
  struct mm_struct *mm = (struct mm_struct *)kmem_cache_zalloc(mm_cachep, GFP_KERNEL);
  if (!mm) return nullptr;
  return mm_init_fresh(mm, current_task);
}

// ---- the final release ----------------------------------------------------------------

static const char *const rss_counter_names[NR_MM_COUNTERS] = {
    "MM_FILEPAGES", "MM_ANONPAGES", "MM_SWAPENTS", "MM_SHMEMPAGES",
};

void __mmdrop(struct mm_struct *mm) {
  BUG_ON(mm == &init_mm);
  WARN_ON_ONCE(mm == current_task->mm);
  WARN_ON_ONCE(mm == current_task->active_space);
  x86_page_directory_free(mm, (pgd_t *)mm->pgd);
  for (int i = 0; i < NR_MM_COUNTERS; i++) {
    long x = atomic_long_read(&mm->rss_stat[i]);
    if (unlikely(x)) printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", mm, rss_counter_names[i], x);
  }
  long tables = atomic_long_read(&mm->pgtables_bytes);
  if (unlikely(tables)) printk(KERN_ALERT "BUG: non-zero pgtables_bytes on freeing mm: %ld\n", tables);
  put_user_ns(mm->user_ns);
  kmem_cache_free(mm_cachep, mm);
}

// The last user left: the mappings go, then the users' reference to the record.
static void mm_last_user_gone(struct mm_struct *mm) {
  aio_contexts_exit(mm);
  mm_teardown_mappings(mm);
  mm_exe_file_assign(mm, nullptr);
  mm_swap_list_remove(mm);
  if (mm->binfmt) module_put(mm->binfmt->module);
  mmdrop(mm);
}

void mmput(struct mm_struct *mm) {
  if (atomic_dec_and_test(&mm->user_count)) mm_last_user_gone(mm);
}

static void mm_async_put_work(struct work_item *work) {
  mm_last_user_gone(container_of(work, struct mm_struct, async_put_work));
}

void mmput_async(struct mm_struct *mm) {
  if (atomic_dec_and_test(&mm->user_count)) schedule_work(&mm->async_put_work);
}

// No user is left by the time the record goes, so the teardown's work item
// is free to carry the final free.
static void mm_async_drop_work(struct work_item *work) { __mmdrop(container_of(work, struct mm_struct, async_put_work)); }

void mmdrop_async(struct mm_struct *mm) {
  if (!atomic_dec_and_test(&mm->ref_count)) return;
  INIT_WORK(&mm->async_put_work, mm_async_drop_work);
  schedule_work(&mm->async_put_work);
}

// ---- duplication ----------------------------------------------------------------------

// Copies every mapping of oldmm into mm: 0 or a negative error.
static int mm_copy_mappings(struct mm_struct *mm, struct mm_struct *oldmm) {
  if (down_write_killable(&oldmm->mmap_lock)) return -EINTR;
  down_write(&mm->mmap_lock);
  mm->exe_file = get_mm_exe_file(oldmm);
  mm->total_pages = oldmm->total_pages;
  mm->data_pages = oldmm->data_pages;
  mm->exec_pages = oldmm->exec_pages;
  mm->stack_pages = oldmm->stack_pages;

  int err = 0;
  for (struct vm_area_struct *orig = oldmm->first_area; orig; orig = orig->next_area) {
    long pages = (long)vma_pages(orig);
    if (orig->flags & VM_DONTCOPY) {
      address_space_counters_add(mm, orig->flags, -pages);
      continue;
    }
    if (task_fatal_signal_pending(current_task)) {
      err = -EINTR;
      break;
    }
    if ((orig->flags & VM_ACCOUNT) && vm_commit_charge_check(mm, pages, current_is_sys_admin_quiet())) {
      err = -ENOMEM;
      break;
    }
    struct vm_area_struct *copy = vm_area_struct_dup(orig);
    if (!copy) {
      if (orig->flags & VM_ACCOUNT) vm_commit_uncharge(pages);
      err = -ENOMEM;
      break;
    }
    copy->owner_mm = mm;
    if (copy->flags & VM_WIPEONFORK) {
      copy->anon_root = nullptr;
    } else if (anon_chains_fork(copy, orig)) {
      if (orig->flags & VM_ACCOUNT) vm_commit_uncharge(pages);
      vm_area_struct_free(copy);
      err = -ENOMEM;
      break;
    }
    copy->flags &= ~VM_LOCKED_CLEAR_MASK;
    if (copy->file) get_file(copy->file);
    vm_area_link_copy(mm, copy, orig);
    if (!(copy->flags & VM_WIPEONFORK)) err = page_range_copy(copy, orig);
    if (copy->ops && copy->ops->open) copy->ops->open(copy);
    if (err) break;
  }
  // The parent's writable entries lost their write bit.
  x86_flush_tlb_address_range(oldmm, 0, TLB_FLUSH_ALL, PAGE_SHIFT, false);
  up_write(&mm->mmap_lock);
  up_write(&oldmm->mmap_lock);
  return err;
}

struct mm_struct *mm_duplicate(struct task_struct *task, struct mm_struct *source) {
  struct mm_struct *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
  if (!mm) return nullptr;
  memcpy(mm, source, sizeof(*mm));
  if (!mm_init_fresh(mm, task)) return nullptr;
  // The copy holds the format that loaded the image as the source does.
  if (mm_copy_mappings(mm, source) || (mm->binfmt && !try_module_get(mm->binfmt->module))) {
    mm->binfmt = nullptr;
    mm->owner = nullptr;
    mmput(mm);
    return nullptr;
  }
  mm->peak_rss = get_mm_rss(mm);
  mm->peak_total_pages = mm->total_pages;
  return mm;
}

// ---- the fork and exit sides ------------------------------------------------------------

int mm_copy_for_fork(u64 clone_flags, struct task_struct *child) {
  child->min_flt = child->maj_flt = 0;
  child->voluntary_switches = child->involuntary_switches = 0;
  child->mm = nullptr;
  child->active_space = nullptr;
  struct mm_struct *old = current_task->mm;
  if (!old) return 0;  // a kernel thread
  vma_lookup_cache_flush(child);
  struct mm_struct *mm;
  if (clone_flags & CLONE_SHARE_VM) {
    mmget(old);
    mm = old;
  } else {
    mm = mm_duplicate(child, old);
    if (!mm) return -ENOMEM;
  }
  child->mm = child->active_space = mm;
  return 0;
}

void mm_fork_undo(struct task_struct *child) {
  struct mm_struct *mm = child->mm;
  if (!mm) return;
  if (mm->owner == child) mm->owner = nullptr;
  child->mm = child->active_space = nullptr;
  mmput(mm);
}

void mm_mark_multiprocess(struct mm_struct *mm) { mm->state_flags |= 1UL << MMF_MULTIPROCESS; }

struct mm_struct *get_task_mm(struct task_struct *task) {
  unsigned long flags;
  local_irq_save(flags);
  struct mm_struct *mm = task->mm;
  if (mm) {
    if (task->flags & PF_KTHREAD)
      mm = nullptr;
    else
      mmget(mm);
  }
  local_irq_restore(flags);
  return mm;
}

struct mm_struct *task_mm_get_for_access(struct task_struct *task, unsigned int mode) {
  struct rwsem *lock = &task->signal_group_ref->exec_update_lock;
  int err = down_read_killable(lock);
  if (err) return (struct mm_struct *)ERR_PTR(err);
  struct mm_struct *mm = get_task_mm(task);
  if (mm && mm != current_task->mm && !ptrace_access_allowed(task, mode)) {
    mmput(mm);
    mm = (struct mm_struct *)ERR_PTR(-EACCES);
  }
  up_read(lock);
  return mm;
}

// ---- the executable ------------------------------------------------------------------------

struct file *get_mm_exe_file(struct mm_struct *mm) {
  rcu_read_lock();
  struct file *file = READ_ONCE(mm->exe_file);
  if (file) file = get_file(file);
  rcu_read_unlock();
  return file;
}

struct file *get_task_exe_file(struct task_struct *task) {
  if (task->flags & PF_KTHREAD) return nullptr;
  struct mm_struct *mm = task->mm;
  return mm ? get_mm_exe_file(mm) : nullptr;
}

void mm_exe_file_assign(struct mm_struct *mm, struct file *file) {
  if (file) get_file(file);
  struct file *old = xchg(&mm->exe_file, file);
  if (old) fput(old);
}

// ---- the owner ----------------------------------------------------------------------------

// The first task of the list that uses mm.
static struct task_struct *child_using(struct list_head *children, struct mm_struct *mm) {
  struct task_struct *c;
  list_for_each_entry(c, children, sibling_link) if (c->mm == mm) return c;
  return nullptr;
}

// The first process (its first thread with an address space) that uses mm.
static struct task_struct *process_using(struct mm_struct *mm) {
  struct task_struct *g;
  list_for_each_entry(g, &init_task.all_tasks_link, all_tasks_link) {
    if (g->flags & PF_KTHREAD) continue;
    if (g->mm) {
      if (g->mm == mm) return g;
      continue;
    }
    struct task_struct *t;
    list_for_each_entry(t, &g->group_threads_link, group_threads_link) {
      if (!t->mm) continue;
      if (t->mm == mm) return t;
      break;
    }
  }
  return nullptr;
}

void mm_owner_pass_on(struct mm_struct *mm) {
  struct task_struct *p = current_task;
  if (mm->owner != p) return;
  if (atomic_read(&mm->user_count) <= 1) {
    mm->owner = nullptr;
    return;
  }
  for (;;) {
    struct task_struct *c = child_using(&p->child_list, mm);
    if (!c && p->natural_parent) c = child_using(&p->natural_parent->child_list, mm);
    if (!c) c = process_using(mm);
    if (!c) {
      mm->owner = nullptr;
      return;
    }
    BUG_ON(c == p);
    task_ref_get(c);
    bool still = c->mm == mm;
    if (still) mm->owner = c;
    task_ref_put(c);
    if (still) return;
  }
}

// ---- leaving an address space -------------------------------------------------------------------

static void release_tid_and_vfork(struct task_struct *task, struct mm_struct *mm) {
  u32 *tid = task->child_tid_clear_addr;
  if (tid) {
    // Nobody is left to read the word when this was the last user, and a
    // process dumping core keeps the word as it was for the core file.
    if (mm && atomic_read(&mm->user_count) > 1 && !(task->signal_group_ref->flags & GROUP_COREDUMP)) {
      u32 zero = 0;
      if (!_copy_to_user((u32 __user *)tid, &zero, sizeof(zero))) futex_wake_core(tid, FUTEX_FLAG_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
    }
    task->child_tid_clear_addr = nullptr;
  }
  unsigned long flags;
  local_irq_save(flags);
  struct completion *vfork = task->vfork_completion;
  task->vfork_completion = nullptr;
  local_irq_restore(flags);
  if (vfork) complete(vfork);
}

void mm_release_at_exit(struct task_struct *task) {
  struct mm_struct *mm = task->mm;
  // A core dump counts the threads that still have the space under the map lock: the check and the
  // release below happen under the same lock, so a thread is either counted and arrives or is gone.
  down_read(&mm->mmap_lock);
  if (struct core_state *core_state = mm->core_state) {
    up_read(&mm->mmap_lock);
    coredump_task_exit(task, core_state);
    down_read(&mm->mmap_lock);
  }
  mmgrab(mm);  // the lazy hold: the space stays loaded until the next switch
  local_irq_disable();
  task->mm = nullptr;
  x86_tlb_enter_lazy_mode(mm, task);
  local_irq_enable();
  up_read(&mm->mmap_lock);
  mm_owner_pass_on(mm);
  mmput(mm);
  if (test_task_thread_flag(task, TIF_MEMDIE)) oom_victim_exit();
}

void exit_release_tid_and_vfork(struct task_struct *task, struct mm_struct *mm) {
  futex_exit_cleanup(task);
  release_tid_and_vfork(task, mm);
}

void exec_release_tid_and_vfork(struct task_struct *task, struct mm_struct *mm) {
  futex_exec_cleanup(task);
  release_tid_and_vfork(task, mm);
}
