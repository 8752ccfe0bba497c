// Committing a new program image: the point of no return (new identity,
// the other threads gone, the new address space installed, the old
// handlers, timers and close-on-exec descriptors dropped), the layout of
// the new space, the placing of its stack, and the steps around them: the
// dumpability of the files that become part of the image, the format the
// new address space remembers, and the stack limit the process takes on.
#include "nolvo/kernel.h"
#include "nolvo/posix-timers.h"
#include "nolvo/binfmts.h"
#include "nolvo/capability.h"
#include "nolvo/coredump.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_perm.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/mmu_gather.h"
#include "nolvo/module.h"
#include "nolvo/mount.h"
#include "nolvo/mutex.h"
#include "nolvo/perf_event.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/tlbflush.h"

// What an exec of a program that raises privileges takes out of the personality.
constexpr u32 PER_CLEAR_ON_SETID = 0x740000u;
// Task flags that do not survive an exec: randomise, forked-not-executed,
// kernel thread, no-freeze, fixed affinity.
constexpr unsigned int PF_CLEAR_ON_EXEC = 0x04608040u;
// The soft stack limit a program with raised privileges starts with at most.
constexpr unsigned long EXEC_SECURE_STACK_LIMIT = 0x800000UL;
// Room the stack gets below the arguments at once.
constexpr unsigned long EXEC_STACK_EXPAND = 0x20000UL;
// A new stack's flags, and the marks it carries while it is being set up.
constexpr unsigned long VM_STACK_DEFAULT_FLAGS = 0x100173UL;
constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = VM_RAND_READ | VM_SEQ_READ;

// ---- the new identity -----------------------------------------------------------------------

// The set-id bits of the file make its owner or group the new effective ids.
static void bprm_fill_setid(struct bprm *bprm) {
  struct file *file = (bprm->flag_bits & BPRM_EXEC_FD_CREDS) ? bprm->executable : bprm->file;
  // A mount without set-id, of another mount namespace or of a user
  // namespace the caller is not in gives no new identity.
  if (!mount_may_suid(file->f_path.mnt) || (current_task->task_attr_flags & 1)) return;
  struct inode *inode = file_inode(file);
  if (!(READ_ONCE(inode->i_mode) & (S_ISUID | S_ISGID))) return;
  inode_lock(inode);
  unsigned int mode = inode->i_mode;
  u32 uid = inode->i_uid, gid = inode->i_gid;
  inode_unlock(inode);
  struct cred *n = bprm->cred;
  if (!kuid_has_mapping(n->userns, uid) || !kgid_has_mapping(n->userns, gid)) return;
  if (mode & S_ISUID) {
    bprm->personality_clear |= PER_CLEAR_ON_SETID;
    n->euid = uid;
  }
  if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
    bprm->personality_clear |= PER_CLEAR_ON_SETID;
    n->egid = gid;
  }
}

// The capabilities the file carries, when file capabilities are on and its
// mount and filesystem may grant them to the caller: 1 with *fc filled, 0
// for none, or the error that fails the exec.
static int bprm_read_file_caps(struct bprm *bprm, struct file *file, struct cpu_vfs_cap_data *fc) {
  // A mount mounted without set-id, or outside the caller's mount namespace, grants nothing.
  if (!file_capabilities_on || !mount_may_suid(file->f_path.mnt)) return 0;
  struct inode *inode = file_inode(file);
  if (!current_in_userns(inode_sb_userns(inode->i_sb))) return 0;
  int ret = cap_file_caps_read(inode, fc);
  if (ret == -ENODATA) return 0;
  if (ret == -EINVAL) pr_notice("Invalid argument reading file caps for %s\n", bprm->filename);
  return ret ? ret : 1;
}

// The new capability sets and identity of the program, from the file's
// capabilities, the set-id change and whether the caller is root.
static int bprm_caps_from_file(struct bprm *bprm) {
  const struct cred *old = current_cred();
  struct cred *n = bprm->cred;
  if (!cap_issubset(old->caps_ambient, old->caps_permitted & old->caps_inheritable)) {
    pr_warn("exec: ambient capabilities outside permitted and inheritable\n");
    return -EPERM;
  }
  struct file *file = (bprm->flag_bits & BPRM_EXEC_FD_CREDS) ? bprm->executable : bprm->file;
  struct cpu_vfs_cap_data fc;
  n->caps_permitted = CAP_EMPTY_SET;
  int has_fcap = bprm_read_file_caps(bprm, file, &fc);
  if (has_fcap < 0) return has_fcap;
  bool effective = false;
  if (has_fcap) {
    effective = fc.magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
    n->caps_permitted = (old->caps_bounding & fc.permitted) | (old->caps_inheritable & fc.inheritable);
    // A program that needs all its capabilities effective runs with all of them or not at all.
    if (effective && !cap_issubset(fc.permitted, n->caps_permitted)) {
      n->caps_permitted = CAP_EMPTY_SET;
      return -EPERM;
    }
  }
  u32 root = make_kuid(n->userns, 0);
  if (!(old->secure_bits & 0x1)) {
    if (has_fcap && n->euid == root && n->uid != root) {
      pr_info_once("warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all "
                   "capabilities.\n",
                   bprm->filename);
    } else if (n->euid == root || n->uid == root) {
      n->caps_permitted = old->caps_bounding | old->caps_inheritable;
      if (n->euid == root) effective = true;
    }
  }
  if (!cap_issubset(n->caps_permitted, old->caps_permitted)) bprm->personality_clear |= PER_CLEAR_ON_SETID;
  bool id_changed = n->euid != old->uid || n->egid != old->gid;
  if (id_changed || !cap_issubset(n->caps_permitted, old->caps_permitted)) {
    // Being traced only counts when the tracer lacks CAP_SYS_PTRACE over the new namespace.
    if ((bprm->unsafe & ~(u32)BPRM_UNSAFE_TRACED) || !ptracer_has_capability(current_task, n->userns)) {
      if (!ns_capable(n->userns, CAP_SETUID) || (bprm->unsafe & BPRM_UNSAFE_NO_NEW_PRIVS)) {
        n->euid = n->uid;
        n->egid = n->gid;
      }
      n->caps_permitted &= old->caps_permitted;
    }
  }
  n->suid = n->fsuid = n->euid;
  n->sgid = n->fsgid = n->egid;
  if (has_fcap || id_changed) n->caps_ambient = CAP_EMPTY_SET;
  n->caps_permitted |= n->caps_ambient;
  n->caps_effective = effective ? n->caps_permitted : n->caps_ambient;
  if (!cap_issubset(n->caps_ambient, n->caps_permitted & n->caps_inheritable)) {
    pr_warn("exec: ambient capabilities outside permitted and inheritable\n");
    return -EPERM;
  }
  n->secure_bits &= ~0x10u;
  if (id_changed || (n->uid != root && (effective || !cap_issubset(n->caps_permitted, n->caps_ambient))))
    bprm->flag_bits |= BPRM_SECURE_EXEC;
  return 0;
}

// ---- the address-space switch ---------------------------------------------------------------

static int exec_switch_mm(struct bprm *bprm) {
  struct task_struct *cur = current_task;
  struct signal_group *sig = cur->signal_group_ref;
  struct mm_struct *mm = bprm->mm, *old = cur->mm;
  exec_release_tid_and_vfork(cur, old);
  int ret = down_write_killable(&sig->exec_update_lock);
  if (ret) return ret;
  if (old) {
    down_read(&old->mmap_lock);
    if (sig->flags & GROUP_COREDUMP) {
      up_read(&old->mmap_lock);
      up_write(&sig->exec_update_lock);
      return -EINTR;
    }
  }
  struct mm_struct *active = cur->active_space;
  local_irq_disable();
  cur->mm = mm;
  cur->active_space = mm;
  x86_activate_address_space(active, mm, cur);
  memory_barrier_state_reset_on_exec(mm);
  vma_lookup_cache_flush(cur);
  local_irq_enable();
  if (old) {
    up_read(&old->mmap_lock);
    unsigned long peak = max(old->peak_rss, get_mm_rss(old));
    if (sig->maxrss < peak) sig->maxrss = peak;
    mm_owner_pass_on(old);
    mmput(old);
  } else {
    mmdrop(active);
  }
  bprm->mm = nullptr;
  return 0;
}

// The exec's close of descriptors and its private handler table.
static int exec_unshare_sighand(struct task_struct *cur) {
  struct sighand *old = cur->sighand;
  if (refcount_read(&old->ref_count) == 1) return 0;
  struct sighand *copy = sighand_copy(old);
  if (!copy) return -ENOMEM;
  unsigned long flags;
  local_irq_save(flags);
  spin_lock(&old->siglock);
  cur->sighand = copy;
  spin_unlock(&old->siglock);
  local_irq_restore(flags);
  sighand_put(old);
  return 0;
}

static const char *exec_basename(const char *name) {
  const char *slash = strrchr(name, '/');
  return slash ? slash + 1 : name;
}

int begin_new_exec(struct bprm *bprm) {
  struct task_struct *cur = current_task;
  struct signal_group *sig = cur->signal_group_ref;
  bprm_fill_setid(bprm);
  int ret = bprm_caps_from_file(bprm);
  if (ret) return ret;
  bprm->flag_bits |= BPRM_PAST_NO_RETURN;

  ret = exec_dethread();
  if (ret) return ret;
  cur->exit_notify_signal = SIGCHLD;
  mm_exe_file_assign(bprm->mm, bprm->file);
  would_dump(bprm, bprm->file);
  if (bprm->flag_bits & BPRM_HAS_EXEC_FD) would_dump(bprm, bprm->executable);
  bprm_uncharge_stack(bprm);

  ret = exec_switch_mm(bprm);
  if (ret) return ret;

  // The thread's CPU timers and the process's POSIX timers end with the
  // old image, and so do their queued signals.
  {
    unsigned long flags;
    spin_lock_irqsave(&cur->sighand->siglock, flags);
    cpu_timers_detach_task(cur);
    spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  }
  posix_timers_delete_all(sig);
  pending_timer_signals_flush();

  ret = exec_unshare_sighand(cur);
  if (ret) goto out_unlock;

  if (cur->flags & PF_KTHREAD) kthread_record_free(cur);
  cur->flags &= ~PF_CLEAR_ON_EXEC;
  x86_flush_thread_on_exec();
  cur->personality &= ~bprm->personality_clear;
  fd_close_on_exec_all(cur->files);

  if (bprm->flag_bits & BPRM_SECURE_EXEC) {
    cur->parent_death_signal = 0;
    if (bprm->stack_rlimit[0] > EXEC_SECURE_STACK_LIMIT) bprm->stack_rlimit[0] = EXEC_SECURE_STACK_LIMIT;
  }
  cur->altstack_base = 0;
  cur->altstack_size = 0;

  {
    const struct cred *old = current_cred();
    if (!(bprm->interp_flags & BINPRM_ENFORCE_NONDUMP) && old->euid == old->uid && old->egid == old->gid)
      mm_set_dumpable_mode(cur->mm, SUID_DUMP_USER);
    else
      mm_set_dumpable_mode(cur->mm, suid_dumpable);
  }
  perf_exec_hook();
  task_set_command_name(cur, exec_basename(bprm->filename), true);
  cur->self_exec_seq++;
  signal_handlers_reset(cur, false);
  commit_creds(bprm->cred);
  bprm->cred = nullptr;
  if (mm_dumpable_mode(cur->mm) != SUID_DUMP_USER) perf_task_events_detach(cur);

  if (bprm->flag_bits & BPRM_HAS_EXEC_FD) {
    ret = get_unused_fd_flags(0);
    if (ret < 0) goto out_unlock;
    fd_install((unsigned int)ret, bprm->executable);
    bprm->executable = nullptr;
    bprm->exec_fd = ret;
  }
  return 0;

out_unlock:
  up_write(&sig->exec_update_lock);
  // Once the credentials are committed the record no longer holds the guard.
  if (!bprm->cred) mutex_unlock(&sig->cred_guard_mutex);
  return ret;
}

void setup_new_exec(struct bprm *bprm) {
  struct task_struct *cur = current_task;
  struct mm_struct *mm = cur->mm;
  struct x86_mmap_layout layout;
  x86_mmap_layout_compute(&layout, x86_task_personality(cur), cur->flags, bprm->stack_rlimit[0]);
  mm->pick_unmapped_area = layout.bottom_up ? pick_area_bottom_up : pick_area_top_down;
  mm->map_base = layout.mmap_base;
  x86_new_exec_reset_cpu_controls();
  up_write(&cur->signal_group_ref->exec_update_lock);
  mutex_unlock(&cur->signal_group_ref->cred_guard_mutex);
}

// ---- the stack ------------------------------------------------------------------------------

// Moves the stack area down by shift bytes, with its page-table entries.
static int exec_shift_stack(struct vm_area_struct *area, unsigned long shift) {
  struct mm_struct *mm = area->owner_mm;
  unsigned long old_start = area->start, old_end = area->end, length = old_end - old_start;
  unsigned long new_start = old_start - shift, new_end = old_end - shift;
  BUG_ON(new_start > new_end);
  if (find_vma(mm, new_start) != area) return -EFAULT;
  if (vm_area_adjust(area, new_start, old_end, area->file_pgoff, nullptr, nullptr)) return -ENOMEM;
  if (page_tables_move(area, old_start, area, new_start, length, false) != length) return -ENOMEM;
  lru_drain_local_batches();
  struct vm_area_struct *next = area->next_area;
  unsigned long ceiling = next ? next->start : 0;
  struct tlb_gather tlb;
  tlb_gather_begin(&tlb, mm, old_start, old_end);
  page_tables_free_range(&tlb, new_end > old_start ? new_end : old_start, old_end, new_end, ceiling);
  tlb_gather_end(&tlb);
  return vm_area_adjust(area, new_start, new_end, area->file_pgoff, nullptr, nullptr);
}

int setup_arg_pages(struct bprm *bprm, unsigned long stack_top, int executable_stack) {
  struct mm_struct *mm = current_task->mm;
  struct vm_area_struct *area = bprm->stack_area;
  static bool exec_stack_warned;

  stack_top = ALIGN_UP(x86_stack_top_random_align(stack_top), PAGE_SIZE);
  unsigned long size = area->end - area->start;
  if (stack_top < mmap_min_addr || stack_top - mmap_min_addr < size) return -ENOMEM;
  unsigned long shift = area->end - stack_top;
  bprm->p -= shift;
  bprm->exec_pos -= shift;
  if (bprm->loader) bprm->loader -= shift;
  mm->arg_start = bprm->p;

  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  unsigned long flags = VM_STACK_DEFAULT_FLAGS;
  if (x86_task_personality(current_task) & EXEC_READ_IMPLIES_EXEC) flags |= VM_EXEC;
  if (executable_stack == 2) flags |= VM_EXEC;
  else if (executable_stack == 1) flags &= ~VM_EXEC;
  flags |= mm->default_area_flags | VM_STACK_INCOMPLETE_SETUP;
  struct vm_area_struct *prev = area->prev_area;
  int ret = vm_area_protection_change(area, &prev, area->start, area->end, flags);
  if (ret) goto out;
  area = prev;
  bprm->stack_area = area;
  if ((area->flags & VM_EXEC) && !exec_stack_warned) {
    exec_stack_warned = true;
    pr_warn("process '%pD4' started with executable stack\n", bprm->file);
  }
  if (shift) {
    ret = exec_shift_stack(area, shift);
    if (ret) goto out;
  }
  area->flags &= ~VM_STACK_INCOMPLETE_SETUP;
  {
    unsigned long limit = bprm->stack_rlimit[0] & PAGE_MASK;
    unsigned long span = area->end - area->start;
    unsigned long low = span + EXEC_STACK_EXPAND > limit ? area->end - limit : area->start - EXEC_STACK_EXPAND;
    mm->stack_start = bprm->p;
    if (vm_area_expand_down(area, low)) ret = -EFAULT;
  }
out:
  up_write(&mm->mmap_lock);
  return ret;
}

// ---- around the commit ----------------------------------------------------------------------

void would_dump(struct bprm *bprm, struct file *file) {
  struct inode *inode = file_inode(file);
  if (inode_permission(inode, AM_READ) >= 0) return;
  bprm->interp_flags |= BINPRM_ENFORCE_NONDUMP;
  // An unreadable image also moves the new space up to the nearest namespace that maps both its owner
  // and its group, so that only that namespace's privilege may look into it.
  struct user_namespace *old = bprm->mm->user_ns, *ns = old;
  while (ns != &init_user_ns && !(kuid_has_mapping(ns, inode->i_uid) && kgid_has_mapping(ns, inode->i_gid)))
    ns = ns->parent;
  if (ns == old) return;
  bprm->mm->user_ns = get_user_ns(ns);
  put_user_ns(old);
}

void set_binfmt(struct binfmt *fmt) {
  struct mm_struct *mm = current_task->mm;
  if (mm->binfmt) module_put(mm->binfmt->module);
  mm->binfmt = fmt;
  if (fmt) __module_get(fmt->module);
}

void finalize_exec(struct bprm *bprm) {
  struct rlimit *stack = &current_task->signal_group_ref->rlimits[RLIMIT_STACK];
  task_lock(current_task->process_leader);
  stack->rlim_cur = bprm->stack_rlimit[0];
  stack->rlim_max = bprm->stack_rlimit[1];
  task_unlock(current_task->process_leader);
}
