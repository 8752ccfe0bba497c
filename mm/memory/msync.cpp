// Syncing mappings: call 144 writes back the file pages behind the shared
// file areas of a range, dropping the map lock around each file sync.
#include "nolvo/mman.h"

#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/sched.h"
#include "nolvo/syscalls.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/x86/ptrace.h"

long msync_call(unsigned long start, unsigned long len, unsigned long flags) {
  struct mm_struct *mm = current_task->mm;
  if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  if ((flags & MS_ASYNC) && (flags & MS_SYNC)) return -EINVAL;
  unsigned long end = start + ((len + PAGE_SIZE - 1) & PAGE_MASK);
  if (end < start) return -ENOMEM;
  if (end == start) return 0;

  long error, unmapped_error = 0;
  down_read(&mm->mmap_lock);
  struct vm_area_struct *area = find_vma(mm, start);
  for (;;) {
    error = -ENOMEM;
    if (!area) break;
    if (start < area->start) {
      // A hole: the rest is still synced, and the call reports it.
      if (area->start >= end) break;
      start = area->start;
      unmapped_error = -ENOMEM;
    }
    if ((flags & MS_INVALIDATE) && (area->flags & VM_LOCKED)) {
      error = -EBUSY;
      break;
    }
    struct file *file = area->file;
    loff_t fstart = (loff_t)(start - area->start) + ((loff_t)area->file_pgoff << PAGE_SHIFT);
    loff_t fend = fstart + (loff_t)(min(end, area->end) - start) - 1;
    start = area->end;
    if ((flags & MS_SYNC) && file && (area->flags & VM_SHARED)) {
      get_file(file);
      up_read(&mm->mmap_lock);
      error = vfs_fsync_range(file, fstart, fend, 1);
      fput(file);
      if (error || start >= end) return error ? error : unmapped_error;
      down_read(&mm->mmap_lock);
      area = find_vma(mm, start);
    } else {
      if (start >= end) {
        error = 0;
        break;
      }
      area = area->next_area;
    }
  }
  up_read(&mm->mmap_lock);
  return error ? error : unmapped_error;
}

// start, length, flags.
extern "C" long sys_msync(struct saved_regs *regs) { return msync_call(regs->bx, regs->cx, regs->dx); }
