// The process-control call: the capability layer's options first, then
// the task's and process's own attributes.
#include "nolvo/kernel.h"
#include "nolvo/perf_event.h"
#include "nolvo/capability.h"
#include "nolvo/coredump.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_perm.h"
#include "nolvo/mman.h"
#include "nolvo/path.h"
#include "nolvo/stat.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/mm.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/seccomp.h"

// Carries out one numbered option for the calling task. sys_prctl unpacks the registers and
// process_control offers the option to cap_prctl, going on to its own switch only on -ENOSYS. The
// options there act on the task's flags and fields, its signal group or its address space, with
// helpers for the longer ones: 35 checks and stores memory boundaries, 36 may walk the tree of
// descendants. Results come back as the return value or through a user pointer, and errors as
// negative codes.
#define PF_MCE_PROCESS 0x00000080u   // the process chose its machine-check kill policy
#define PF_MCE_EARLY 0x08000000u     // ... and it is early
#define PF_LOCAL_THROTTLE 0x00100000u

// _copy_to_user returns the number of bytes left uncopied, so any nonzero result is a fault.
static int put_u32(unsigned long uaddr, u32 value) {
  return _copy_to_user((void __user *)uaddr, &value, sizeof(value)) ? -EFAULT : 0;
}

// Gives the inherited subreaper bit to every descendant process of the
// caller that lacks it; the subtree of one that has it, or that is a
// namespace's first process, is not visited.  A process's children hang
// from the thread that made each one, so every thread's list is walked.
static bool subreaper_mark(struct task_struct *p) {
  struct signal_group *sig = p->signal_group_ref;
  // True means newly marked, which tells the walk to go down into this process; false makes it
  // step to the next sibling.
  if (sig->has_child_subreaper || task_active_pid_ns(p)->orphan_adopter == p) return false;
  sig->has_child_subreaper = true;
  return true;
}

static struct task_struct *first_thread(struct task_struct *p) {
  return list_first_entry(&p->signal_group_ref->threads, struct task_struct, signal_thread_link);
}

static void subreaper_mark_descendants(struct task_struct *top) {
  // Interrupts stay off for the whole walk, because it keeps bare pointers into the child and
  // thread lists.
  unsigned long flags = arch_local_irq_save();
  // The walk is a loop with three cursors (process, thread in it, place in that thread's child
  // list), so a deep process tree costs no extra kernel stack.
  struct task_struct *leader = top->process_leader, *thread = first_thread(leader);
  struct list_head *at = thread->child_list.next;
  for (;;) {
    if (at != &thread->child_list) {
      struct task_struct *child = list_entry(at, struct task_struct, sibling_link);
      if (subreaper_mark(child)) {
        // Down into the child's process.
        leader = child;
        thread = first_thread(child);
        at = thread->child_list.next;
      } else {
        at = at->next;
      }
      continue;
    }
    // This thread's children are done: the process's next thread.
    if (thread->signal_thread_link.next != &thread->signal_group_ref->threads) {
      thread = list_entry(thread->signal_thread_link.next, struct task_struct, signal_thread_link);
      at = thread->child_list.next;
      continue;
    }
    // The whole process is done: back up to the sibling after it.
    if (leader == top->process_leader) break;
    // The natural parent is the thread whose child list holds this process, so the walk resumes in
    // the right list. If thread T2 made child C, it goes on in T2's list at the sibling after C.
    // The sibling is read before leader is overwritten.
    thread = leader->natural_parent;
    at = leader->sibling_link.next;
    leader = thread->process_leader;
  }
  arch_local_irq_restore(flags);
}

static long prctl_mce_kill(unsigned long how, unsigned long policy, unsigned long a4, unsigned long a5) {
  struct task_struct *cur = current_task;
  if (a4 || a5) return -EINVAL;
  if (how == 0) {
    if (policy) return -EINVAL;
    // PF_MCE_EARLY may stay set: option 34 tests PF_MCE_PROCESS first and answers 2 without it.
    cur->flags &= ~PF_MCE_PROCESS;
    return 0;
  }
  if (how != 1) return -EINVAL;
  // Option 34 reads the same numbers back: 1 for early, 0 for a choice that is not early, 2 for no
  // choice of its own.
  switch (policy) {
    case 1: cur->flags |= PF_MCE_PROCESS | PF_MCE_EARLY; return 0;
    case 0: cur->flags = (cur->flags | PF_MCE_PROCESS) & ~PF_MCE_EARLY; return 0;
    case 2: cur->flags &= ~(PF_MCE_PROCESS | PF_MCE_EARLY); return 0;
    default: return -EINVAL;
  }
}

// ---- the address-space fields -------------------------------------------------------------

enum : unsigned long {
  // The values are the user's field numbers. The first eleven, up to MM_FIELD_ENV_END, are also
  // positions in mm_bounds, so their order must match the one in prctl_set_mm.
  MM_FIELD_START_CODE = 1, MM_FIELD_END_CODE, MM_FIELD_START_DATA, MM_FIELD_END_DATA, MM_FIELD_START_STACK,
  MM_FIELD_START_BRK, MM_FIELD_BRK, MM_FIELD_ARG_START, MM_FIELD_ARG_END, MM_FIELD_ENV_START, MM_FIELD_ENV_END,
  MM_FIELD_AUXV, MM_FIELD_EXE_FILE,
};

// The boundaries option 35 sets, in field order from 1.
struct mm_bounds {
  unsigned long v[11];
};

static bool mm_bounds_valid(const mm_bounds &b) {
  // All eleven values are tested, so a boundary the caller is not changing can also fail the call.
  for (unsigned long x : b.v)
    if (x < mmap_min_addr || x >= TASK_SIZE) return false;
  auto at = [&](unsigned long field) { return b.v[field - 1]; };
  // The code range must not be empty, while data, heap, arguments and environment may be.
  if (at(MM_FIELD_START_CODE) >= at(MM_FIELD_END_CODE) || at(MM_FIELD_START_DATA) > at(MM_FIELD_END_DATA) ||
      at(MM_FIELD_START_BRK) > at(MM_FIELD_BRK) || at(MM_FIELD_ARG_START) > at(MM_FIELD_ARG_END) ||
      at(MM_FIELD_ENV_START) > at(MM_FIELD_ENV_END))
    return false;
  if (at(MM_FIELD_START_BRK) <= at(MM_FIELD_END_DATA) || at(MM_FIELD_BRK) <= at(MM_FIELD_END_DATA)) return false;
  unsigned long data_limit = rlimit_cur(RLIMIT_DATA);
  // Heap and data count together: 0x3000 of heap and 0x2000 of data make 0x5000 and fail a limit
  // of 0x4000. The order tests above keep both differences from wrapping below zero.
  if (data_limit != RLIM_INFINITY &&
      (at(MM_FIELD_BRK) - at(MM_FIELD_START_BRK)) + (at(MM_FIELD_END_DATA) - at(MM_FIELD_START_DATA)) > data_limit)
    return false;
  return true;
}

// A new executable file: refused while the old one is still mapped.
static long prctl_set_exe_file(struct mm_struct *mm, unsigned long fd) {
  struct fd_ref f = __fdget((unsigned int)fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  struct inode *inode = file_inode(file);
  long ret = -EACCES;
  // ret stays -EACCES for a file that is not regular or lies on a noexec mount; otherwise the
  // inode's execute permission decides.
  if (S_ISREG(inode->i_mode) && !path_on_noexec_mount(&file->f_path)) ret = inode_permission(inode, AM_EXEC);
  if (ret) goto out;
  down_read(&mm->mmap_lock);
  if (mm->exe_file) {
    // Mount and dentry are compared, not the file pointer, since the same file may be mapped
    // through another open. The lock is held through the assignment, so the mappings cannot change
    // after the check.
    for (struct vm_area_struct *a = mm->first_area; a; a = a->next_area) {
      if (a->file && a->file->f_path.mnt == mm->exe_file->f_path.mnt &&
          a->file->f_path.dentry == mm->exe_file->f_path.dentry) {
        ret = -EBUSY;
        break;
      }
    }
  }
  if (!ret) mm_exe_file_assign(mm, file);
  up_read(&mm->mmap_lock);
out:
  fdput(f);
  return ret;
}

static long prctl_set_mm(unsigned long field, unsigned long value, unsigned long a4, unsigned long a5) {
  // a4 is the byte length for the auxiliary vector. Fields 14 and 15 pass this test too, but have
  // no handler and end in -EINVAL below.
  if (a5 || (a4 && field != MM_FIELD_AUXV && field != 14 && field != 15)) return -EINVAL;
  if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
  struct mm_struct *mm = current_task->mm;
  if (!mm) return -EINVAL;
  // Here value is a descriptor, and for the vector below a user pointer, so both are handled
  // before the address range test.
  if (field == MM_FIELD_EXE_FILE) return prctl_set_exe_file(mm, value);
  if (field == MM_FIELD_AUXV) {
    unsigned long words[MM_SAVED_AUXV_WORDS] = {};
    if (!a4 || a4 > sizeof(words)) return -EINVAL;
    // Copied to the stack first, because a user copy may sleep on a page fault and must not run
    // under task_lock.
    if (_copy_from_user(words, (const void __user *)value, a4)) return -EFAULT;
    // The last two words are forced to zero, so even a vector of full length ends with a null
    // entry.
    words[MM_SAVED_AUXV_WORDS - 2] = words[MM_SAVED_AUXV_WORDS - 1] = 0;
    task_lock(current_task);
    memcpy(mm->saved_auxv, words, a4);
    task_unlock(current_task);
    return 0;
  }
  if (value < mmap_min_addr || value >= TASK_SIZE) return -EINVAL;
  // Also keeps the index field - 1 inside the eleven boundaries.
  if (field < MM_FIELD_START_CODE || field > MM_FIELD_ENV_END) return -EINVAL;
  down_read(&mm->mmap_lock);
  mm_bounds b = {{mm->code_start, mm->code_end, mm->data_start, mm->data_end, mm->stack_start, mm->heap_start,
                  mm->heap_end, mm->arg_start, mm->arg_end, mm->env_start, mm->env_end}};
  // One value is replaced in a copy and the whole set is checked, so the order of calls matters.
  // To move code from 0x400000-0x401000 to 0x500000-0x501000 the end goes first; a start of
  // 0x500000 would lie above the old end and be refused.
  b.v[field - 1] = value;
  long ret = -EINVAL;
  if (!mm_bounds_valid(b)) goto out;
  ret = -EFAULT;
  switch (field) {
    case MM_FIELD_START_STACK: case MM_FIELD_ARG_START: case MM_FIELD_ARG_END: case MM_FIELD_ENV_START:
    case MM_FIELD_ENV_END:
      // The value must lie in or below a mapping.
      if (!find_vma(mm, value)) goto out;
      break;
  }
  // mmap_lock is held only for reading, which lets other holders in, so arg_lock is what keeps two
  // writers of these fields apart.
  spin_lock(&mm->arg_lock);
  mm->code_start = b.v[0];
  mm->code_end = b.v[1];
  mm->data_start = b.v[2];
  mm->data_end = b.v[3];
  mm->stack_start = b.v[4];
  mm->heap_start = b.v[5];
  mm->heap_end = b.v[6];
  mm->arg_start = b.v[7];
  mm->arg_end = b.v[8];
  mm->env_start = b.v[9];
  mm->env_end = b.v[10];
  spin_unlock(&mm->arg_lock);
  ret = 0;
out:
  up_read(&mm->mmap_lock);
  return ret;
}

long process_control(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5) {
  struct task_struct *cur = current_task;
  long ret = cap_prctl(option, a2, a3, a4, a5);
  if (ret != -ENOSYS) return ret;
  switch (option) {
    case 1:
      // 64 is the highest signal number, and 0 turns the signal off.
      if (a2 > 64) return -EINVAL;
      cur->parent_death_signal = (int)a2;
      return 0;
    case 2: return put_u32(a2, (u32)cur->parent_death_signal);
    case 3: return cur->mm ? mm_dumpable_mode(cur->mm) : 0;
    case 4:
      if (a2 != SUID_DUMP_DISABLE && a2 != SUID_DUMP_USER) return -EINVAL;
      if (cur->mm) mm_set_dumpable_mode(cur->mm, (int)a2);
      return 0;
    case 5: case 6: case 9: case 10: case 11: case 12: return -EINVAL;
    case 13: return 0;
    case 14: return a2 ? -EINVAL : 0;
    case 15: {
      char name[TASK_COMM_LEN] = {};
      // At most TASK_COMM_LEN - 1 bytes are read into a zeroed buffer, so a longer name is cut and
      // the last byte stays zero.
      if (strncpy_from_user(name, (const char __user *)a2, TASK_COMM_LEN - 1) < 0) return -EFAULT;
      task_set_command_name(cur, name, false);
      return 0;
    }
    case 16: {
      char name[TASK_COMM_LEN];
      memcpy(name, cur->comm, sizeof(name));
      name[TASK_COMM_LEN - 1] = 0;
      // The full TASK_COMM_LEN bytes are written however short the name is, so the user's buffer
      // must have that size.
      return _copy_to_user((void __user *)a2, name, sizeof(name)) ? -EFAULT : 0;
    }
    case 21: return seccomp_prctl_get();
    case 22: return seccomp_prctl_set(a2, (void __user *)a3);
    case 25: return x86_tsc_access_mode_get(a2);
    case 26: return x86_tsc_access_mode_set((unsigned int)a2);
    case 29:
      // Zero does not mean no slack: it restores the task's default.
      cur->timer_slack_ns = a2 ? (u64)a2 : cur->default_timer_slack_ns;
      return 0;
    // A slack wider than 32 bits is answered with -1 and not with its low half.
    case 30: return cur->timer_slack_ns > 0xffffffffull ? -1 : (long)(u32)cur->timer_slack_ns;
    case 31: return perf_task_events_disable();
    case 32: return perf_task_events_enable();
    case 33: return prctl_mce_kill(a2, a3, a4, a5);
    case 34:
      if (a2 || a3 || a4 || a5) return -EINVAL;
      if (!(cur->flags & PF_MCE_PROCESS)) return 2;
      return (cur->flags & PF_MCE_EARLY) ? 1 : 0;
    case 35: return prctl_set_mm(a2, a3, a4, a5);
    case 36:
      // Turning this off clears only the caller's own flag; descendants marked earlier keep
      // has_child_subreaper.
      cur->signal_group_ref->is_child_subreaper = a2 != 0;
      if (a2) subreaper_mark_descendants(cur);
      return 0;
    case 37: return put_u32(a2, cur->signal_group_ref->is_child_subreaper ? 1 : 0);
    case 38:
      // Only 1 is accepted, and no option in this switch clears the bit again.
      if (a2 != 1 || a3 || a4 || a5) return -EINVAL;
      cur->task_attr_flags |= 1;
      return 0;
    case 39:
      if (a2 || a3 || a4 || a5) return -EINVAL;
      return cur->task_attr_flags & 1;
    case 41:
      if (a3 || a4 || a5) return -EINVAL;
      if (!cur->mm) return 0;
      // The flag word is changed by read, modify and write, so the lock is taken for writing; a
      // fatal signal during the wait gives -EINTR.
      if (down_write_killable(&cur->mm->mmap_lock)) return -EINTR;
      if (a2)
        cur->mm->state_flags |= 1UL << MMF_DISABLE_THP;
      else
        cur->mm->state_flags &= ~(1UL << MMF_DISABLE_THP);
      up_write(&cur->mm->mmap_lock);
      return 0;
    case 42:
      if (a2 || a3 || a4 || a5) return -EINVAL;
      return cur->mm && (cur->mm->state_flags & (1UL << MMF_DISABLE_THP)) ? 1 : 0;
    case 52: return (a3 || a4 || a5) ? -EINVAL : x86_get_speculation_control(cur, a2);
    case 53: return (a4 || a5) ? -EINVAL : x86_set_speculation_control(cur, a2, a3);
    case 57:
      if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
      if (a3 || a4 || a5) return -EINVAL;
      if (a2 == 1)
        cur->flags |= PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE;
      else if (a2 == 0)
        cur->flags &= ~(PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE);
      else
        return -EINVAL;
      return 0;
    case 58:
      if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
      if (a2 || a3 || a4 || a5) return -EINVAL;
      // Both flags must be set, since PF_MEMALLOC_NOIO can also be set alone for a stretch of
      // kernel code.
      return (cur->flags & (PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE)) == (PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE);
    default: return -EINVAL;
  }
}

extern "C" long sys_prctl(struct saved_regs *regs) {
  // bx, cx, dx, si and di carry the five arguments in the order of the 32-bit x86 system call
  // convention.
  return process_control((int)regs->bx, regs->cx, regs->dx, regs->si, regs->di);
}
