// Inodes made from /proc entries, and the file operations on them: each
// wrapper pins the entry for the length of the owner's operation, so that
// a removal can wait for it and later calls get the removal's answer.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/libfs.h"
#include "nolvo/mm_util.h"
#include "nolvo/namei.h"
#include "nolvo/poll.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/splice.h"
#include "internal.h"

// Turns a proc_dir_entry into an inode and sends the file operations on it to the entry's own
// callbacks. proc_entry_make_inode picks the operation table, whose wrappers go through pde_call
// and so share one counter, active_users, with removal. Opening a removable entry that has
// proc_release also puts a pde_opener on de->openers, and closing the file looks that record up to
// decide who runs the release callback. Link entries hold their pin longer, until the path walk
// has finished with the target string.
struct kmem_cache *pde_opener_cache;

// A negative active_users means that the removal bias is in, so no new pin is given. The
// compare-and-swap makes the test and the increment one step: if v was 2 but another caller has
// made it 3, old comes back as 3 and the loop tests that value again.
bool proc_entry_use(struct proc_dir_entry *de) {
  int v = atomic_read(&de->active_users);
  for (;;) {
    if (v < 0) return false;
    int old = atomic_cmpxchg(&de->active_users, v, v + 1);
    if (old == v) return true;
    v = old;
  }
}

// The subtraction returns the value before it. With two pins and the bias the counter is
// 0x80000002: the first unpin sees that and does nothing, the second sees 0x80000001, meaning the
// last pin under removal, and wakes the waiter.
void proc_entry_unuse(struct proc_dir_entry *de) {
  if (atomic_fetch_sub(1, &de->active_users) == (int)0x80000001u) complete(de->run_down_done);
}

static bool pde_is_permanent(const struct proc_dir_entry *de) { return de->flags & PROC_ENTRY_PERMANENT; }

static bool subset_pid(struct inode *inode) { return proc_info_of(inode)->pid_only; }

// Runs `body` with the entry pinned, or gives `removed` when it is being removed.
template <typename R, typename F>
static R pde_call(struct proc_dir_entry *de, R removed, F body) {
  // Permanent entries skip the counter, so their callbacks run with no pin at all.
  if (pde_is_permanent(de)) return body();
  // After a refusal no callback may be touched, and proc_entry_unuse must not be called, because
  // no pin was taken.
  if (!proc_entry_use(de)) return removed;
  R r = body();
  proc_entry_unuse(de);
  return r;
}

static loff_t proc_file_lseek(struct file *file, loff_t offset, int whence) {
  struct proc_dir_entry *de = PDE(file_inode(file));
  // There is no null test here, so an entry's table has to supply proc_lseek.
  return pde_call<loff_t>(de, -EINVAL, [&] { return de->ops->proc_lseek(file, offset, whence); });
}

static ssize_t proc_file_read(struct file *file, char *buf, size_t count, loff_t *pos) {
  struct proc_dir_entry *de = PDE(file_inode(file));
  return pde_call<ssize_t>(de, -EIO, [&]() -> ssize_t {
    return de->ops->proc_read ? de->ops->proc_read(file, buf, count, pos) : -EIO;
  });
}

static ssize_t proc_file_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  struct proc_dir_entry *de = PDE(file_inode(iocb->ki_file));
  // No null test is needed: this wrapper sits in the table that proc_entry_make_inode chooses when
  // proc_read_iter is set.
  return pde_call<ssize_t>(de, -EIO, [&] { return de->ops->proc_read_iter(iocb, to); });
}

static ssize_t proc_file_write(struct file *file, const char *buf, size_t count, loff_t *pos) {
  struct proc_dir_entry *de = PDE(file_inode(file));
  return pde_call<ssize_t>(de, -EIO, [&]() -> ssize_t {
    return de->ops->proc_write ? de->ops->proc_write(file, buf, count, pos) : -EIO;
  });
}

static unsigned int proc_file_poll(struct file *file, struct poll_table *pts) {
  struct proc_dir_entry *de = PDE(file_inode(file));
  return pde_call<unsigned int>(de, DEFAULT_POLLMASK, [&]() -> unsigned int {
    return de->ops->proc_poll ? de->ops->proc_poll(file, pts) : DEFAULT_POLLMASK;
  });
}

static long proc_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct proc_dir_entry *de = PDE(file_inode(file));
  return pde_call<long>(de, -ENOTTY, [&]() -> long {
    return de->ops->proc_ioctl ? de->ops->proc_ioctl(file, cmd, arg) : -ENOTTY;
  });
}

static int proc_file_mmap(struct file *file, struct vm_area_struct *vma) {
  struct proc_dir_entry *de = PDE(file_inode(file));
  return pde_call<int>(de, -EIO, [&]() -> int {
    return de->ops->proc_mmap ? de->ops->proc_mmap(file, vma) : -EIO;
  });
}

static unsigned long proc_file_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                                 unsigned long pgoff, unsigned long flags) {
  struct proc_dir_entry *de = PDE(file_inode(file));
  return pde_call<unsigned long>(de, (unsigned long)-EIO, [&]() -> unsigned long {
    // Without a callback the caller's own address hint is handed back as the answer; errors travel
    // as negative codes cast to unsigned long.
    return de->ops->proc_get_unmapped_area ? de->ops->proc_get_unmapped_area(file, addr, len, pgoff, flags) : addr;
  });
}

static int proc_file_open(struct inode *inode, struct file *file) {
  struct proc_dir_entry *de = PDE(inode);
  // No opener is recorded for a permanent entry; proc_file_release makes the same test and calls
  // proc_release directly.
  if (pde_is_permanent(de)) return de->ops->proc_open ? de->ops->proc_open(inode, file) : 0;
  if (subset_pid(inode)) return -ENOENT;
  if (!proc_entry_use(de)) return -ENOENT;
  int rv = 0;
  if (de->ops->proc_release) {
    // The record is allocated before proc_open runs, so running out of memory cannot leave a
    // successful open that has no record for its release.
    struct pde_opener *op = (struct pde_opener *)kmem_cache_alloc(pde_opener_cache, GFP_KERNEL);
    if (!op) {
      rv = -ENOMEM;
    } else {
      if (de->ops->proc_open) rv = de->ops->proc_open(inode, file);
      if (rv) {
        // A failed open gets no release callback, so its record is dropped without being listed.
        kmem_cache_free(pde_opener_cache, op);
      } else {
        op->file = file;
        op->closing = false;
        op->close_done = nullptr;
        list_add(&op->link, &de->openers);
      }
    }
  } else if (de->ops->proc_open) {
    rv = de->ops->proc_open(inode, file);
  }
  proc_entry_unuse(de);
  return rv;
}

void proc_opener_close(struct proc_dir_entry *de, struct pde_opener *op) {
  // Set before the callback, so that a close arriving while proc_release is still running waits
  // for it instead of calling it a second time.
  op->closing = true;
  struct file *file = op->file;
  de->ops->proc_release(file_inode(file), file);
  list_del(&op->link);
  // Read after the callback, to catch a waiter that came during it. The completion lives on that
  // waiter's stack and op is freed next, so neither may be used afterwards.
  if (op->close_done) complete(op->close_done);
  kmem_cache_free(pde_opener_cache, op);
}

static int proc_file_release(struct inode *inode, struct file *file) {
  struct proc_dir_entry *de = PDE(inode);
  if (pde_is_permanent(de)) return de->ops->proc_release ? de->ops->proc_release(inode, file) : 0;
  struct pde_opener *op;
  // No pin is taken here: being on the list is what shows that the release callback is still due
  // or under way. A file not found has nothing left to run, and the close succeeds.
  list_for_each_entry(op, &de->openers, link) {
    if (op->file != file) continue;
    if (op->closing) {
      struct completion c;
      init_completion(&c);
      op->close_done = &c;
      // Once this returns, op has been taken off the list and is about to be freed, so the code
      // leaves without looking at it or walking on.
      wait_for_completion(&c);
    } else {
      proc_opener_close(de, op);
    }
    return 0;
  }
  return 0;
}

const struct file_ops proc_entry_file_ops = {
    .llseek = proc_file_lseek,
    .read = proc_file_read,
    .write = proc_file_write,
    .poll = proc_file_poll,
    .ioctl = proc_file_ioctl,
    .mmap = proc_file_mmap,
    .open = proc_file_open,
    .release = proc_file_release,
    .pick_map_address = proc_file_get_unmapped_area,
};

const struct file_ops proc_entry_iter_file_ops = {
    .llseek = proc_file_lseek,
    .write = proc_file_write,
    .read_iter = proc_file_read_iter,
    .poll = proc_file_poll,
    .ioctl = proc_file_ioctl,
    .mmap = proc_file_mmap,
    .open = proc_file_open,
    .release = proc_file_release,
    .pick_map_address = proc_file_get_unmapped_area,
    .splice_read = generic_file_splice_read,
};

// ---- links --------------------------------------------------------------------------------------

static void proc_entry_unuse_callback(void *arg) { proc_entry_unuse((struct proc_dir_entry *)arg); }

static const char *proc_link_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  struct proc_dir_entry *de = PDE(inode);
  if (!proc_entry_use(de)) return (const char *)ERR_PTR(-EINVAL);
  // The pin outlives this call because the returned string is the entry's own data; the callback
  // drops it when the walker is done with the link.
  link_done_set(done, proc_entry_unuse_callback, de);
  return (const char *)de->data;
}

const struct inode_ops proc_link_inode_ops = {.get_link = proc_link_get_link};

// ---- sequence and single-record entries ---------------------------------------------------------

static int proc_seq_entry_open(struct inode *inode, struct file *file) {
  struct proc_dir_entry *de = PDE(inode);
  // A nonzero private_size asks for a zeroed private buffer of that size for each open, and a null
  // result means that memory ran out.
  if (de->private_size) return __seq_open_private(file, de->seq_ops, (int)de->private_size) ? 0 : -ENOMEM;
  return seq_open(file, de->seq_ops);
}

static int proc_seq_entry_release(struct inode *inode, struct file *file) {
  // Must make the same choice as the open, since the private buffer is freed on this path alone.
  if (PDE(inode)->private_size) return seq_release_private(inode, file);
  return seq_release(inode, file);
}

const struct proc_entry_ops proc_seq_entry_ops = {
    .proc_open = proc_seq_entry_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = proc_seq_entry_release,
};

static int proc_single_entry_open(struct inode *inode, struct file *file) {
  struct proc_dir_entry *de = PDE(inode);
  return single_open(file, de->show, de->data);
}

// single_open allocates its own operations table, which single_release frees; plain seq_release
// would leak it.
const struct proc_entry_ops proc_single_entry_ops = {
    .proc_open = proc_single_entry_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

ssize_t proc_entry_simple_write(struct file *file, const char *ubuf, size_t count, loff_t *pos) {
  struct proc_dir_entry *de = PDE(file_inode(file));
  if (!de->write) return -EACCES;
  // The largest write, 4095 bytes, makes a 4096-byte copy with its terminating NUL; a write of
  // 4096 is refused rather than cut.
  if (count == 0 || count > 4095) return -EINVAL;
  char *buf = memdup_user_nul(ubuf, count);
  if (IS_ERR(buf)) return PTR_ERR(buf);
  int ret = de->write(file, buf, count);
  kfree(buf);
  // A callback result of 0 reports the whole write as consumed; any other value is passed on
  // unchanged. The file position is left alone.
  return ret == 0 ? (ssize_t)count : ret;
}

// ---- inodes -------------------------------------------------------------------------------------

struct inode *proc_entry_make_inode(struct super_block *sb, struct proc_dir_entry *de) {
  struct inode *inode = new_inode(sb);
  if (!inode) {
    // The caller's reference to the entry goes to the inode on success, so it is dropped here when
    // there is no inode to hold it.
    proc_entry_put(de);
    return nullptr;
  }
  inode->i_ino = de->inode_number;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  PROC_I(inode)->entry = de;
  // A directory without inode operations becomes an empty one, and returns before the entry's
  // owner, size and link count are applied.
  if (S_ISDIR(de->mode) && !de->inode_ops) {
    inode_make_empty_dir(inode);
    return inode;
  }
  if (de->mode) {
    inode->i_mode = de->mode;
    inode->i_uid = de->uid;
    inode->i_gid = de->gid;
  }
  // Zero in size or link_count means unset and keeps what new_inode gave.
  if (de->size) inode->i_size = de->size;
  if (de->link_count) set_nlink(inode, de->link_count);
  if (S_ISREG(inode->i_mode)) {
    inode->i_op = de->inode_ops;
    // The presence of proc_read_iter decides the table, and with it whether the file also offers
    // splice_read.
    inode->i_fop = de->ops->proc_read_iter ? &proc_entry_iter_file_ops : &proc_entry_file_ops;
  } else if (S_ISDIR(inode->i_mode)) {
    inode->i_op = de->inode_ops;
    inode->i_fop = de->dir_ops;
  } else if (S_ISLNK(inode->i_mode)) {
    inode->i_op = de->inode_ops;
    inode->i_fop = nullptr;
  } else {
    // Only regular files, directories and links can be built; an entry of another type stops the
    // kernel here.
    BUG();
  }
  return inode;
}
