// "maps": one line per mapping of a task's address space, and the address
// space hold that the memory views of a process share.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/mm.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "internal.h"

// Lists a task's mappings through the seq_file iterator, and hands out the structure-only hold
// that keeps an address space reachable across reads. Open takes that hold once and keeps it in
// the file's private maps_state. Each start turns it into a users hold plus the mmap read lock,
// and stop gives both back, so an open file doesn't keep the mappings alive between reads. Once
// the last user has gone, start ends the listing. Release drops the structure hold.
struct mm_struct *proc_task_address_space_hold(struct inode *inode, unsigned int mode) {
  struct task_struct *task = proc_inode_task(inode);
  if (!task) return (struct mm_struct *)ERR_PTR(-ESRCH);
  struct mm_struct *mm = task_mm_get_for_access(task, mode | PTRACE_MODE_FSCREDS);
  task_ref_put(task);
  if (mm && !IS_ERR(mm)) {
    // A structure hold only: the users count is taken again for each access.
    mmgrab(mm);
    mmput(mm);
  }
  return mm;
}

namespace {

// Positions are the start addresses of mappings. This value isn't page-aligned, so no mapping can
// start at it.
constexpr loff_t MAPS_END = 0xffffffff;

struct maps_state {
  struct inode *inode;
  struct task_struct *task;
  struct mm_struct *mm;
  bool in_use;  // the task, the users hold and the lock are taken
};

void *proc_maps_start(struct seq_file *m, loff_t *pos) {
  struct maps_state *st = (struct maps_state *)m->private_data;
  if (*pos == MAPS_END) return nullptr;
  st->task = proc_inode_task(st->inode);
  if (!st->task) return ERR_PTR(-ESRCH);
  struct mm_struct *mm = st->mm;
  // Without an address space the file still opens but reads as empty. Clearing the task on each
  // early return keeps stop from putting it a second time.
  if (!mm || !mmget_not_zero(mm)) {
    task_ref_put(st->task);
    st->task = nullptr;
    return nullptr;
  }
  if (down_read_killable(&mm->mmap_lock)) {
    mmput(mm);
    task_ref_put(st->task);
    st->task = nullptr;
    return ERR_PTR(-EINTR);
  }
  st->in_use = true;
  // A position names an address, not an index: if its mapping has gone since the last read, the
  // search goes on with the next higher one. in_use is already set, so stop unlocks even when
  // nothing is found.
  return find_vma(mm, (unsigned long)*pos);
}

void *proc_maps_next(struct seq_file *m, void *v, loff_t *pos) {
  struct vm_area_struct *next = ((struct vm_area_struct *)v)->next_area;
  *pos = next ? (loff_t)next->start : MAPS_END;
  return next;
}

void proc_maps_stop(struct seq_file *m, void *v) {
  struct maps_state *st = (struct maps_state *)m->private_data;
  if (st->in_use) {
    // The lock lies inside the mm, so it is released before the users hold that keeps the mm in
    // use.
    up_read(&st->mm->mmap_lock);
    mmput(st->mm);
    st->in_use = false;
  }
  if (st->task) task_ref_put(st->task);
  st->task = nullptr;
}

int proc_maps_show(struct seq_file *m, void *v) {
  struct vm_area_struct *vma = (struct vm_area_struct *)v;
  struct mm_struct *mm = vma->owner_mm;
  struct file *file = vma->file;
  unsigned long long offset = 0;
  unsigned int major = 0, minor = 0;
  unsigned long ino = 0;
  if (file) {
    struct inode *inode = file_inode(file);
    // The low 20 bits are the minor number and the rest the major: 0x800001 prints as 08:01.
    major = inode->i_sb->s_dev >> 20;
    minor = inode->i_sb->s_dev & 0xfffff;
    ino = inode->i_ino;
    // Widened before the shift, so that a file offset of 4 GiB or more keeps its high bits.
    offset = (unsigned long long)vma->file_pgoff << PAGE_SHIFT;
  }
  unsigned long flags = vma->flags;
  seq_setwidth(m, 48);
  seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", vma->start, vma->end, flags & VM_READ ? 'r' : '-',
             flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-', flags & VM_MAYSHARE ? 's' : 'p', offset,
             major, minor, ino);
  const char *name = nullptr;
  if (file) {
    seq_pad(m, ' ');
    // Newlines in the path are escaped, which keeps each mapping on one line.
    seq_file_path(m, file, "\n");
  } else {
    if (vma->ops && vma->ops->name) name = vma->ops->name(vma);
    if (!name) {
      if (!mm)
        name = "[vdso]";
      else if (vma->start < mm->heap_end && vma->end > mm->heap_start)
        name = "[heap]";  // overlaps the heap, from its start to the break
      else if (vma->start <= mm->stack_start && vma->end > mm->stack_start)
        name = "[stack]";
    }
    if (name) {
      seq_pad(m, ' ');
      seq_puts(m, name);
    }
  }
  seq_putc(m, '\n');
  return 0;
}

const struct seq_ops proc_maps_seq_ops = {
    .start = proc_maps_start,
    .stop = proc_maps_stop,
    .next = proc_maps_next,
    .show = proc_maps_show,
};

int proc_maps_open(struct inode *inode, struct file *file) {
  struct maps_state *st = (struct maps_state *)__seq_open_private(file, &proc_maps_seq_ops, sizeof(*st));
  if (!st) return -ENOMEM;
  st->inode = inode;
  st->mm = proc_task_address_space_hold(inode, PTRACE_MODE_READ);
  if (IS_ERR(st->mm)) {
    int err = (int)PTR_ERR(st->mm);
    seq_release_private(inode, file);
    return err;
  }
  return 0;
}

int proc_maps_release(struct inode *inode, struct file *file) {
  struct seq_file *m = (struct seq_file *)file->private_data;
  struct maps_state *st = (struct maps_state *)m->private_data;
  if (st->mm) mmdrop(st->mm);
  return seq_release_private(inode, file);
}

} // namespace

const struct file_ops proc_maps_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_maps_open,
    .release = proc_maps_release,
};
