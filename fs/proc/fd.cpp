// The descriptor and mapping directories of a process: "fd" (one link per
// open descriptor), "fdinfo" (one text file per descriptor) and
// "map_files" (one link per file-backed mapping).
#include "nolvo/filelock.h"
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_perm.h"
#include "nolvo/libfs.h"
#include "nolvo/mm.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/read_write.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "internal.h"
#include "../../kernel/tasks/task_internal.h"

namespace {

// The open file of a task's descriptor with a reference (and its close-on-exec bit), or null.
struct file *task_fd_file(struct task_struct *task, unsigned int fd, bool *cloexec) {
  struct files_table *files = files_table_get_ref(task);
  if (!files) return nullptr;
  struct file *file = nullptr;
  rcu_read_lock();
  struct fd_vector *fdv = READ_ONCE(files->fdv);
  // The bound is tested against the same vector the slot is read from, so a descriptor past the
  // end of the table gives null instead of a stray read.
  if (fd < fdv->max_fds) {
    file = READ_ONCE(fdv->fd[fd]);
    if (file) {
      get_file(file);
      // Written only when a file is found, so a caller that wants the bit sets its own default
      // first, as proc_fdinfo_show does.
      if (cloexec) *cloexec = test_bit(fd, fdv->close_on_exec);
    }
  }
  rcu_read_unlock();
  files_table_put_ref(files);
  return file;
}

// Each access right brings the search bit with it: a file open for reading gives 0500, one for
// writing 0300, and one open for both 0700.
unsigned int fd_link_mode(const struct file *file) {
  unsigned int mode = S_IFLNK;
  if (file->f_mode & FM_READ) mode |= 0500;
  if (file->f_mode & FM_WRITE) mode |= 0300;
  return mode;
}

// The path of the file `find` gives for the dentry's task (with a reference): 0 or -ENOENT.
int found_file_path(struct dentry *dentry, struct path *path,
                    struct file *(*find)(struct dentry *dentry, struct task_struct *task)) {
  struct task_struct *task = proc_inode_task(d_inode(dentry));
  if (!task) return -ENOENT;
  struct file *file = find(dentry, task);
  // The task is released before the null test, so both outcomes give its reference back.
  task_ref_put(task);
  if (!file) return -ENOENT;
  *path = file->f_path;
  // The path takes its own reference while the file still holds one. After fput the file may be
  // gone, and its mount and dentry with it.
  path_get(path);
  fput(file);
  return 0;
}

struct file *dentry_fd_file(struct dentry *dentry, struct task_struct *task) {
  return task_fd_file(task, PROC_I(d_inode(dentry))->fd, nullptr);
}

int proc_fd_path(struct dentry *dentry, struct path *path) { return found_file_path(dentry, path, dentry_fd_file); }

// Valid while `find` still gives a file for the dentry's task; the owner (and a link's mode) follow it.
int revalidate_found(struct dentry *dentry, unsigned int flags,
                     struct file *(*find)(struct dentry *dentry, struct task_struct *task)) {
  // Finding the file takes references and, for a mapping, may sleep on mmap_lock. -ECHILD makes
  // the path walk come back without LF_RCU.
  if (flags & LF_RCU) return -ECHILD;
  struct inode *inode = d_inode(dentry);
  struct task_struct *task = proc_inode_task(inode);
  if (!task) return 0;
  struct file *file = find(dentry, task);
  if (file) {
    proc_task_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
    // fd_instantiate gives fdinfo files the same dentry operations, so the S_ISLNK test keeps
    // their 0400 mode. Links need the refresh because a descriptor number can be closed and reused
    // for a file with another access mode.
    if (find == dentry_fd_file && S_ISLNK(inode->i_mode)) inode->i_mode = (u16)fd_link_mode(file);
    fput(file);
  }
  task_ref_put(task);
  return file ? 1 : 0;
}

int proc_fd_dentry_revalidate(struct dentry *dentry, unsigned int flags) {
  return revalidate_found(dentry, flags, dentry_fd_file);
}

const struct dentry_ops proc_fd_dentry_ops = {
    .revalidate = proc_fd_dentry_revalidate,
    .delete_dentry = proc_task_dentry_ops.delete_dentry,
};

// Falls back to thread group membership when the ordinary mode check refuses, so a process can
// reach its own directory even if the inode's owner or mode would deny it. The fallback doesn't
// look at the mask.
int proc_fd_dir_permission(struct inode *inode, int mask) {
  int ret = generic_permission(inode, mask);
  if (!ret) return 0;
  struct task_struct *task = proc_inode_task(inode);
  if (task) {
    if (same_thread_group(task, current_task)) ret = 0;
    task_ref_put(task);
  }
  return ret;
}

// ---- fdinfo ----

int proc_fdinfo_show(struct seq_file *m, void *v) {
  struct inode *inode = (struct inode *)m->private_data;
  struct task_struct *task = proc_inode_task(inode);
  if (!task) return -ENOENT;
  bool cloexec = false;
  struct file *file = task_fd_file(task, PROC_I(inode)->fd, &cloexec);
  // Only compared with lock owners, never followed.
  struct files_table *files = task->files;
  task_ref_put(task);
  if (!file) return -ENOENT;
  // Close-on-exec belongs to the descriptor, not to the open file: two descriptors of one file can
  // differ in it. It is therefore merged in from the table's bit here.
  unsigned int flags = file->f_flags | (cloexec ? O_CLOEXEC : 0);
  seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", (long long)file->f_pos, flags, file->f_path.mnt->mnt_id);
  fd_locks_show(m, file, files);
  // Once the buffer has overflowed, seq_file discards the text and calls show again with a larger
  // buffer, so further output would be wasted.
  if (!seq_has_overflowed(m) && file->f_op && file->f_op->show_fdinfo) file->f_op->show_fdinfo(m, file);
  fput(file);
  return 0;
}

// The inode travels as the seq_file's private data, which is where proc_fdinfo_show picks it up.
int proc_fdinfo_open(struct inode *inode, struct file *file) { return single_open(file, proc_fdinfo_show, inode); }

const struct file_ops proc_fdinfo_file_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = proc_fdinfo_open, .release = single_release};

// Builds the inode for one descriptor, either a link or an fdinfo file. The descriptor number
// arrives packed in the pointer itself, so ptr must not be dereferenced.
struct dentry *fd_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr, bool info) {
  unsigned int fd = (unsigned int)(uintptr_t)ptr;
  struct file *file = task_fd_file(task, fd, nullptr);
  if (!file) return (struct dentry *)ERR_PTR(-ENOENT);
  u16 mode = info ? (u16)(S_IFREG | 0400) : (u16)fd_link_mode(file);
  // The file was needed only for its existence and mode. The inode keeps the number, not the file,
  // so a cached entry doesn't hold the file open and each later use looks it up again.
  fput(file);
  struct inode *inode = proc_task_inode_make(dentry->d_sb, task, mode);
  if (!inode) return (struct dentry *)ERR_PTR(-ENOENT);
  PROC_I(inode)->fd = fd;
  if (info) {
    inode->i_fop = &proc_fdinfo_file_ops;
  } else {
    inode->i_op = &proc_task_link_inode_ops;
    inode->i_size = 64;
    // Stored as an untyped pointer, so the function must really have the type proc_link_path_fn
    // that the cast names.
    PROC_I(inode)->operation = (const void *)(proc_link_path_fn)proc_fd_path;
  }
  proc_task_owner(task, mode, &inode->i_uid, &inode->i_gid);
  // The operations are set before d_splice_alias makes the dentry visible to other lookups, which
  // need them to revalidate it.
  d_set_d_op(dentry, &proc_fd_dentry_ops);
  return d_splice_alias(inode, dentry);
}

struct dentry *fd_link_instantiate(struct dentry *d, struct task_struct *t, const void *p) {
  return fd_instantiate(d, t, p, false);
}
struct dentry *fdinfo_instantiate(struct dentry *d, struct task_struct *t, const void *p) {
  return fd_instantiate(d, t, p, true);
}

struct dentry *fd_lookup(struct inode *dir, struct dentry *dentry, proc_instantiate_fn instantiate) {
  struct task_struct *task = proc_inode_task(dir);
  if (!task) return (struct dentry *)ERR_PTR(-ENOENT);
  unsigned int fd = proc_name_to_number((const char *)dentry->d_name.name, dentry->d_name.len);
  struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
  // ~0u is the parser's mark for a name that isn't a number. Such names keep the -ENOENT set
  // above.
  if (fd != ~0u) res = instantiate(dentry, task, (const void *)(uintptr_t)fd);
  task_ref_put(task);
  return res;
}

// Lists open descriptors with ctx->pos as the cursor: positions 0 and 1 are the dot entries and
// position n + 2 is descriptor n, so a call resuming at pos 5 starts with descriptor 3. A task
// without a descriptor table lists only the dots.
int proc_fd_list(struct file *file, struct dir_context *ctx, proc_instantiate_fn instantiate) {
  struct task_struct *task = proc_inode_task(file_inode(file));
  if (!task) return -ENOENT;
  if (!dir_emit_dots(file, ctx)) goto out;
  {
    struct files_table *files = files_table_get_ref(task);
    if (!files) goto out;
    for (unsigned int fd = (unsigned int)(ctx->pos - 2);; fd++, ctx->pos++) {
      // The read section covers just the peek at the slot, because emitting an entry may sleep.
      // The vector is loaded anew for each descriptor since the table can be replaced in between,
      // and fd_instantiate copes with a descriptor closed meanwhile.
      rcu_read_lock();
      struct fd_vector *fdv = READ_ONCE(files->fdv);
      bool end = fd >= fdv->max_fds;
      bool open = !end && READ_ONCE(fdv->fd[fd]);
      rcu_read_unlock();
      if (end) break;
      // Closed slots still advance ctx->pos through the loop header, which keeps position and
      // descriptor in step.
      if (!open) continue;
      // Room for the ten digits of 4294967295 and the terminator.
      char name[12];
      unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", fd);
      // A full buffer leaves ctx->pos on this descriptor, so the next call offers it again.
      if (!proc_emit_cached(file, ctx, name, len, instantiate, task, (const void *)(uintptr_t)fd)) break;
      _cond_resched();
    }
    files_table_put_ref(files);
  }
out:
  task_ref_put(task);
  return 0;
}

struct dentry *proc_fd_dir_lookup(struct inode *d, struct dentry *e, unsigned int) {
  return fd_lookup(d, e, fd_link_instantiate);
}
struct dentry *proc_fdinfo_dir_lookup(struct inode *d, struct dentry *e, unsigned int) {
  return fd_lookup(d, e, fdinfo_instantiate);
}
int proc_fd_dir_readdir(struct file *f, struct dir_context *c) { return proc_fd_list(f, c, fd_link_instantiate); }
int proc_fdinfo_dir_readdir(struct file *f, struct dir_context *c) { return proc_fd_list(f, c, fdinfo_instantiate); }

// ---- map_files ----

// Accepts exactly "start-end" in lower-case hex without leading zeros: 0 or -EINVAL.
int proc_map_name_parse(const char *name, unsigned int len, unsigned long *start, unsigned long *end) {
  // Parses both halves with one loop. "8000-a000" gives 0x8000 and 0xa000. The outputs are written
  // only on success, and the order of start and end isn't checked here.
  unsigned long v[2] = {0, 0};
  unsigned int i = 0;
  for (int part = 0; part < 2; part++) {
    unsigned int first = i, digits = 0;
    for (; i < len; i++) {
      char c = name[i];
      unsigned int d;
      if (c >= '0' && c <= '9')
        d = (unsigned int)(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = (unsigned int)(c - 'a' + 10);
      else
        break;
      // A value with any of bits 28 and up set has no room for another digit in 32 bits: ffffffff
      // passes, but a ninth digit after 10000000 is refused.
      if (v[part] >> 28) return -EINVAL;
      v[part] = v[part] * 16 + d;
      digits++;
    }
    // A lone "0" is allowed, while "" and "08000" are not. Each range thus has a single spelling,
    // the one proc_map_dir_readdir prints with %lx.
    if (!digits || (digits > 1 && name[first] == '0')) return -EINVAL;
    if (part == 0) {
      if (i >= len || name[i] != '-') return -EINVAL;
      i++;
    }
  }
  // Catches anything left after the second number, including an upper-case digit, which ends the
  // loop above.
  if (i != len) return -EINVAL;
  *start = v[0];
  *end = v[1];
  return 0;
}

bool map_files_allowed(struct task_struct *task) { return ptrace_access_allowed(task, PTRACE_MODE_READ_FSCREDS); }

// The file-backed mapping of exactly [start, end) (its file with a reference), or null; -EINTR when interrupted.
struct file *map_file_find(struct mm_struct *mm, unsigned long start, unsigned long end) {
  if (down_read_killable(&mm->mmap_lock)) return (struct file *)ERR_PTR(-EINTR);
  struct vm_area_struct *vma = find_vma(mm, start);
  struct file *file = nullptr;
  // Both ends must match: if the area is 8000-a000, the name 8000-9000 finds nothing. The file
  // reference is taken under mmap_lock, since an unmap could drop the area's own reference once
  // the lock is released.
  if (vma && vma->start == start && vma->end == end && vma->file) file = get_file(vma->file);
  up_read(&mm->mmap_lock);
  return file;
}

// Finds the mapping again from the dentry's name, which is the only record of the range. Callers
// test just for null, so refused access, a missing address space and an interrupted wait all end
// up as null.
struct file *dentry_map_file(struct dentry *dentry, struct task_struct *task) {
  unsigned long start, end;
  if (proc_map_name_parse((const char *)dentry->d_name.name, dentry->d_name.len, &start, &end)) return nullptr;
  struct mm_struct *mm = task_mm_get_for_access(task, PTRACE_MODE_READ_FSCREDS);
  if (!mm || IS_ERR(mm)) return nullptr;
  struct file *file = map_file_find(mm, start, end);
  mmput(mm);
  return IS_ERR(file) ? nullptr : file;
}

int proc_map_file_path(struct dentry *dentry, struct path *path) {
  return found_file_path(dentry, path, dentry_map_file);
}

int proc_map_dentry_revalidate(struct dentry *dentry, unsigned int flags) {
  return revalidate_found(dentry, flags, dentry_map_file);
}

const struct dentry_ops proc_map_dentry_ops = {
    .revalidate = proc_map_dentry_revalidate,
    .delete_dentry = proc_task_dentry_ops.delete_dentry,
};

// Following a link needs either one of the two capabilities, on top of whatever
// proc_task_link_get_link checks.
const char *proc_map_link_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  if (!ns_capable(&init_user_ns, CAP_CHECKPOINT_RESTORE) && !ns_capable(&init_user_ns, CAP_SYS_ADMIN))
    return (const char *)ERR_PTR(-EPERM);
  return proc_task_link_get_link(dentry, inode, done);
}

const struct inode_ops proc_map_link_inode_ops = {
    .get_link = proc_map_link_get_link,
    .readlink = proc_task_link_readlink,
    .setattr = proc_task_setattr,
};

// A file-backed mapping: its range and the access mode its file was opened with.
struct map_range {
  unsigned long start, end, f_mode;
};

// Takes the mode from the range rather than from a file, so neither caller has to hold one. Unlike
// descriptor links, these get no search bits: a file open for both gives 0600.
struct dentry *map_link_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr) {
  const struct map_range *r = (const struct map_range *)ptr;
  u16 mode = S_IFLNK;
  if (r->f_mode & FM_READ) mode |= 0400;
  if (r->f_mode & FM_WRITE) mode |= 0200;
  struct inode *inode = proc_task_inode_make(dentry->d_sb, task, mode);
  if (!inode) return (struct dentry *)ERR_PTR(-ENOENT);
  inode->i_op = &proc_map_link_inode_ops;
  inode->i_size = 64;
  PROC_I(inode)->operation = (const void *)(proc_link_path_fn)proc_map_file_path;
  proc_task_owner(task, mode, &inode->i_uid, &inode->i_gid);
  d_set_d_op(dentry, &proc_map_dentry_ops);
  return d_splice_alias(inode, dentry);
}

struct dentry *proc_map_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  struct task_struct *task = proc_inode_task(dir);
  if (!task) return (struct dentry *)ERR_PTR(-ENOENT);
  struct dentry *res = (struct dentry *)ERR_PTR(-EACCES);
  struct map_range r;
  // Access is checked before the name is parsed, so a refused caller gets -EACCES whether or not
  // the mapping exists.
  if (!map_files_allowed(task)) goto out;
  res = (struct dentry *)ERR_PTR(-ENOENT);
  if (proc_map_name_parse((const char *)dentry->d_name.name, dentry->d_name.len, &r.start, &r.end)) goto out;
  {
    struct mm_struct *mm = get_task_mm(task);
    if (!mm) goto out;
    struct file *file = map_file_find(mm, r.start, r.end);
    mmput(mm);
    // An interrupted wait is passed on as -EINTR, while a null file leaves -ENOENT in place.
    if (IS_ERR(file)) {
      res = (struct dentry *)file;
    } else if (file) {
      r.f_mode = file->f_mode;
      fput(file);
      res = map_link_instantiate(dentry, task, &r);
    }
  }
out:
  task_ref_put(task);
  return res;
}

// Works in two passes: it copies the ranges under mmap_lock, then emits them after releasing it,
// because filling the reader's buffer may fault and need that lock.
int proc_map_dir_readdir(struct file *file, struct dir_context *ctx) {
  struct task_struct *task = proc_inode_task(file_inode(file));
  if (!task) return -ENOENT;
  int ret = -EACCES;
  if (!map_files_allowed(task)) goto out;
  ret = 0;
  if (!dir_emit_dots(file, ctx)) goto out;
  {
    struct mm_struct *mm = get_task_mm(task);
    if (!mm) goto out;
    if (down_read_killable(&mm->mmap_lock)) {
      mmput(mm);
      ret = -EINTR;
      goto out;
    }
    unsigned int count = 0, cap = 0, index = 0;
    struct map_range *ranges = nullptr;
    for (struct vm_area_struct *vma = mm->first_area; vma; vma = vma->next_area) {
      if (!vma->file) continue;
      // Only file-backed mappings count towards the position. With pos 5, the ones with index 0, 1
      // and 2 are skipped.
      if (index++ < ctx->pos - 2) continue;
      if (count == cap) {
        // Capacity goes 16, 32, 64 and so on. When krealloc fails the old block stays valid, and
        // the kfree at the end releases it.
        unsigned int ncap = cap ? cap * 2 : 16;
        struct map_range *n = (struct map_range *)krealloc(ranges, ncap * sizeof(*n), GFP_KERNEL);
        if (!n) {
          ret = -ENOMEM;
          break;
        }
        ranges = n;
        cap = ncap;
      }
      ranges[count++] = {vma->start, vma->end, (unsigned long)vma->file->f_mode};
    }
    up_read(&mm->mmap_lock);
    mmput(mm);
    // After -ENOMEM nothing is emitted, so ctx->pos doesn't move past entries the reader never
    // saw.
    for (unsigned int i = 0; !ret && i < count; i++) {
      char name[20];
      unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%lx-%lx", ranges[i].start, ranges[i].end);
      // The range is passed by address and must stay allocated through this call. If the entry
      // doesn't fit, the position stays on it for the next read.
      if (!proc_emit_cached(file, ctx, name, len, map_link_instantiate, task, &ranges[i])) break;
      ctx->pos++;
    }
    kfree(ranges);
  }
out:
  task_ref_put(task);
  return ret;
}

} // namespace

const struct inode_ops proc_fd_dir_inode_ops = {
    .lookup = proc_fd_dir_lookup, .permission = proc_fd_dir_permission, .setattr = proc_task_setattr};
const struct inode_ops proc_fdinfo_dir_inode_ops = {.lookup = proc_fdinfo_dir_lookup, .setattr = proc_task_setattr};
const struct inode_ops proc_map_dir_inode_ops = {
    .lookup = proc_map_dir_lookup, .permission = proc_fd_dir_permission, .setattr = proc_task_setattr};
const struct file_ops proc_fd_dir_file_ops = PROC_DIR_FILE_OPS(proc_fd_dir_readdir);
const struct file_ops proc_fdinfo_dir_file_ops = PROC_DIR_FILE_OPS(proc_fdinfo_dir_readdir);
const struct file_ops proc_map_dir_file_ops = PROC_DIR_FILE_OPS(proc_map_dir_readdir);
