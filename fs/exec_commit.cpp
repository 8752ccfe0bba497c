// Committing a new program image, the steps around the commit proper:
// the dumpability of the files that become part of the image, the format
// the new address space remembers, and the stack limit the new process
// takes on.
#include "nolvo/kernel.h"
#include "nolvo/binfmts.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_perm.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/module.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"

void would_dump(struct bprm *bprm, struct file *file) {
  // Smallest form: address spaces keep no user namespace yet, so only the not-dumpable mark is set.
  if (inode_permission(file_inode(file), AM_READ) < 0) bprm->interp_flags |= BINPRM_ENFORCE_NONDUMP;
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
