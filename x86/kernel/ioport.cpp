// I/O port permissions of user tasks: a per-task bitmap shared
// copy-on-write between tasks, or the emulated I/O privilege level 3.
// The TSS copy of the bitmap is brought up to date on the way to user mode.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/slab.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/tss.h"

// Numbers every change of any bitmap, so that the TSS copy is only redone
// when the bitmap differs from the one copied last.
static u64 io_bitmap_sequence;

static void io_bitmap_put(struct io_permission_map *iobm) {
  if (refcount_dec_and_test(&iobm->refs)) kfree(iobm);
}

void x86_io_bitmap_share(struct task_struct *child) {
  struct io_permission_map *iobm = current_task->thread.io_permissions;
  if (iobm) {
    refcount_inc(&iobm->refs);
    child->thread.io_permissions = iobm;
  }
  set_task_thread_flag(child, TIF_IO_BITMAP);
}

void x86_tss_io_bitmap_refresh(void) {
  struct task_struct *t = current_task;
  struct tss_struct *tss = &cpu_tss_rw;
  struct io_permission_map *iobm = t->thread.io_permissions;

  if (!test_task_thread_flag(t, TIF_IO_BITMAP)) {
    tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
  } else if (t->thread.io_privilege_emulated == 3) {
    tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_VALID_ALL;
  } else if (!iobm) {
    // The flag without a map (a kernel thread's inherited flag): no port.
    tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
  } else {
    if (tss->io_bitmap_prev_sequence != iobm->sequence) {
      // Bytes a larger previous map allowed are overwritten too.
      unsigned int n = max(tss->io_bitmap_prev_max, iobm->bytes_in_use);
      memcpy(tss->io_bitmap_bitmap, iobm->bitmap, n);
      tss->io_bitmap_prev_max = iobm->bytes_in_use;
      tss->io_bitmap_prev_sequence = iobm->sequence;
    }
    tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_VALID_MAP;
  }
  if (__tss_limit_invalid) {
    tss_reload_task_register();
    __tss_limit_invalid = false;
  }
}

void x86_io_bitmap_drop(struct task_struct *task) {
  struct io_permission_map *iobm = task->thread.io_permissions;
  task->thread.io_permissions = nullptr;
  if (task->thread.io_privilege_emulated != 3) {
    clear_task_thread_flag(task, TIF_IO_BITMAP);
    if (task == current_task) x86_tss_io_bitmap_refresh();
  }
  if (iobm) io_bitmap_put(iobm);
}

long x86_set_io_port_permission(unsigned long from, unsigned long num, int turn_on) {
  struct task_struct *t = current_task;
  unsigned long end;
  if (__builtin_add_overflow(from, num, &end) || end > IO_BITMAP_BITS) return -EINVAL;
  if (turn_on && !capable(CAP_SYS_RAWIO)) return -EPERM;

  struct io_permission_map *iobm = t->thread.io_permissions;
  if (!iobm) {
    if (!turn_on) return 0;
    iobm = (struct io_permission_map *)kmalloc(sizeof(*iobm), GFP_KERNEL);
    if (!iobm) return -ENOMEM;
    memset(iobm->bitmap, 0xff, sizeof(iobm->bitmap));  // every port denied
    refcount_set(&iobm->refs, 1);
    iobm->bytes_in_use = 0;
    iobm->sequence = 0;
  } else if (refcount_read(&iobm->refs) > 1) {
    // Shared with another task: change a copy of our own.
    struct io_permission_map *copy = (struct io_permission_map *)kmemdup(iobm, sizeof(*iobm), GFP_KERNEL);
    if (!copy) return -ENOMEM;
    refcount_set(&copy->refs, 1);
    io_bitmap_put(iobm);
    iobm = copy;
  }
  t->thread.io_permissions = iobm;
  set_task_thread_flag(t, TIF_IO_BITMAP);

  if (turn_on)
    bitmap_clear(iobm->bitmap, (unsigned int)from, (unsigned int)num);
  else
    bitmap_set(iobm->bitmap, (unsigned int)from, (unsigned int)num);

  int last = IO_BITMAP_LONGS - 1;
  while (last >= 0 && iobm->bitmap[last] == ~0UL) last--;
  if (last < 0) {
    // No port is allowed any more.
    x86_io_bitmap_drop(t);
    return 0;
  }
  iobm->bytes_in_use = (unsigned int)(last + 1) * sizeof(unsigned long);
  iobm->sequence = ++io_bitmap_sequence;
  return 0;
}

long x86_set_iopl(unsigned int level) {
  struct task_struct *t = current_task;
  unsigned int old = t->thread.io_privilege_emulated;
  if (level > 3) return -EINVAL;
  if (level == old) return 0;
  if (level > old && !capable(CAP_SYS_RAWIO)) return -EPERM;
  t->thread.io_privilege_emulated = level;
  if (level == 3 || t->thread.io_permissions) {
    set_task_thread_flag(t, TIF_IO_BITMAP);
  } else {
    clear_task_thread_flag(t, TIF_IO_BITMAP);
    x86_tss_io_bitmap_refresh();
  }
  return 0;
}

// Slot 101: from, count, turn on.
extern "C" long x86_ioperm_call(struct saved_regs *regs) {
  return x86_set_io_port_permission(regs->bx, regs->cx, (int)regs->dx);
}

// Slot 110: the level.
extern "C" long x86_iopl_call(struct saved_regs *regs) { return x86_set_iopl((unsigned int)regs->bx); }
