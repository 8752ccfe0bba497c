// The mount lists of /proc: "mounts", "mountinfo" and "mountstats" of a
// process, listing the mounts of its mount namespace as seen from its root.
// Each open file keeps a cursor record in the namespace's list, so that a
// read resumes after the last mount it showed even when the list changed;
// "mounts" and "mountinfo" report tree changes through poll.
#include "nolvo/proc_mounts.h"

#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_struct.h"
#include "nolvo/kdev_t.h"
#include "nolvo/mount.h"
#include "nolvo/nsproxy.h"
#include "nolvo/path.h"
#include "nolvo/poll.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/splice.h"
#include "nolvo/slab.h"
#include "mount_internal.h"

namespace {

constexpr const char *escaped = " \t\n\\";

struct flag_word {
  unsigned int flag;
  const char *text;
};

constexpr flag_word mount_words[] = {
    {mnt_nosuid, ",nosuid"},     {mnt_nodev, ",nodev"},       {mnt_noexec, ",noexec"},
    {mnt_noatime, ",noatime"},   {mnt_nodiratime, ",nodiratime"}, {mnt_relatime, ",relatime"},
    {mnt_nosymfollow, ",nosymfollow"},
};
constexpr flag_word instance_words[] = {
    {SB_SYNCHRONOUS, ",sync"}, {SB_DIRSYNC, ",dirsync"}, {SB_MANDLOCK, ",mand"}, {SB_LAZYTIME, ",lazytime"},
};

void show_words(struct seq_file *m, unsigned int flags, const flag_word *words, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (flags & words[i].flag) seq_puts(m, words[i].text);
}

// The type name, and ".subtype" for an instance that has one.
void show_type(struct seq_file *m, struct super_block *sb) {
  seq_escape(m, sb->s_type->name, escaped);
  if (sb->s_subtype) {
    seq_putc(m, '.');
    seq_escape(m, sb->s_subtype, escaped);
  }
}

// The device of a mount: the instance's own text, or its source name.
int show_device(struct seq_file *m, struct mount *mnt, const char *none) {
  struct super_block *sb = mnt->mnt_sb;
  if (sb->s_op->show_devname) return sb->s_op->show_devname(m, mnt->mnt_root);
  if (mnt->mnt_devname)
    seq_escape(m, mnt->mnt_devname, escaped);
  else
    seq_puts(m, none);
  return 0;
}

// The place of the mount relative to the reader's root: 0, SEQ_SKIP or an error.
int show_place(struct seq_file *m, struct mount *mnt) {
  struct proc_mounts *p = (struct proc_mounts *)m->private_data;
  struct path place = {mnt, mnt->mnt_root};
  return seq_path_root(m, &place, &p->root, escaped);
}

// ---- the iterator -------------------------------------------------------------------------------

// The first mount at or after the list position `from`, skipping cursors.
struct mount *mount_at(struct proc_mounts *p, struct list_head *from) {
  for (struct list_head *l = from; l != &p->ns->list; l = l->next) {
    struct mount *mnt = list_entry(l, struct mount, mnt_list);
    if (!(mnt->mnt_flags & mnt_list_cursor)) return mnt;
  }
  return nullptr;
}

void *mounts_start(struct seq_file *m, loff_t *pos) {
  struct proc_mounts *p = (struct proc_mounts *)m->private_data;
  down_read(&mount_tree_sem);
  if (!*pos) return mount_at(p, p->ns->list.next);
  // An unlinked cursor: the end was reached.
  if (list_empty(&p->cursor.mnt_list)) return nullptr;
  return mount_at(p, p->cursor.mnt_list.next);
}

void *mounts_next(struct seq_file *m, void *v, loff_t *pos) {
  struct proc_mounts *p = (struct proc_mounts *)m->private_data;
  ++*pos;
  return mount_at(p, ((struct mount *)v)->mnt_list.next);
}

// v is the mount the next read must begin with (not yet shown, or shown
// into a buffer that overflowed): the cursor goes just before it.  Readers
// share mount_tree_sem; the cursor moves without sleeping, which on this
// one processor without preemption no other reader can interleave with.
void mounts_stop(struct seq_file *m, void *v) {
  struct proc_mounts *p = (struct proc_mounts *)m->private_data;
  if (v)
    list_move_tail(&p->cursor.mnt_list, &((struct mount *)v)->mnt_list);
  else
    list_del_init(&p->cursor.mnt_list);
  up_read(&mount_tree_sem);
}

int mounts_show(struct seq_file *m, void *v) {
  struct proc_mounts *p = (struct proc_mounts *)m->private_data;
  return p->show(m, (struct mount *)v);
}

const struct seq_ops mounts_seq_ops = {
    .start = mounts_start,
    .stop = mounts_stop,
    .next = mounts_next,
    .show = mounts_show,
};

} // namespace

// ---- the lines ----------------------------------------------------------------------------------

int proc_mounts_show(struct seq_file *m, struct mount *mnt) {
  struct super_block *sb = mnt->mnt_sb;
  int err = show_device(m, mnt, "none");
  if (err) return err;
  seq_putc(m, ' ');
  err = show_place(m, mnt);
  if (err) return err;
  seq_putc(m, ' ');
  show_type(m, sb);
  seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
  show_words(m, sb->s_flags, instance_words, ARRAY_SIZE(instance_words));
  show_words(m, mnt->mnt_flags, mount_words, ARRAY_SIZE(mount_words));
  if (sb->s_op->show_options) err = sb->s_op->show_options(m, mnt->mnt_root);
  seq_puts(m, " 0 0\n");
  return err;
}

int proc_mountinfo_show(struct seq_file *m, struct mount *mnt) {
  struct proc_mounts *p = (struct proc_mounts *)m->private_data;
  struct super_block *sb = mnt->mnt_sb;
  seq_printf(m, "%i %i %u:%u ", mnt->mnt_id, mnt->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
  int err;
  if (sb->s_op->show_path) {
    err = sb->s_op->show_path(m, mnt->mnt_root);
    if (err) return err;
  } else {
    seq_dentry(m, mnt->mnt_root, escaped);
  }
  seq_putc(m, ' ');
  err = show_place(m, mnt);
  if (err) return err;
  seq_puts(m, mnt->mnt_flags & mnt_readonly ? " ro" : " rw");
  show_words(m, mnt->mnt_flags, mount_words, ARRAY_SIZE(mount_words));
  // The optional fields: peer group, master and where it receives from.
  if (mnt->mnt_flags & mnt_shared) seq_printf(m, " shared:%i", mnt->mnt_group_id);
  if (mnt->mnt_master) {
    int master = mnt->mnt_master->mnt_group_id;
    int dominating = propagation_dominating_group(mnt, &p->root);
    seq_printf(m, " master:%i", master);
    if (dominating && dominating != master) seq_printf(m, " propagate_from:%i", dominating);
  }
  if (mnt->mnt_flags & mnt_unbindable) seq_puts(m, " unbindable");
  seq_puts(m, " - ");
  show_type(m, sb);
  seq_putc(m, ' ');
  err = show_device(m, mnt, "none");
  if (err) return err;
  seq_puts(m, sb->s_flags & SB_RDONLY ? " ro" : " rw");
  show_words(m, sb->s_flags, instance_words, ARRAY_SIZE(instance_words));
  if (sb->s_op->show_options) err = sb->s_op->show_options(m, mnt->mnt_root);
  seq_putc(m, '\n');
  return err;
}

int proc_mountstats_show(struct seq_file *m, struct mount *mnt) {
  struct super_block *sb = mnt->mnt_sb;
  int err = 0;
  // "device NAME", or "no device" alone for a mount without a source name.
  if (sb->s_op->show_devname || mnt->mnt_devname) seq_puts(m, "device ");
  err = show_device(m, mnt, "no device");
  if (err) return err;
  seq_puts(m, " mounted on ");
  err = show_place(m, mnt);
  if (err) return err;
  seq_puts(m, " with fstype ");
  show_type(m, sb);
  if (sb->s_op->show_stats) {
    seq_putc(m, ' ');
    err = sb->s_op->show_stats(m, mnt->mnt_root);
  }
  seq_putc(m, '\n');
  return err;
}

// ---- opening, polling and releasing -------------------------------------------------------------

int proc_mount_list_open_ns(struct file *file, struct mount_namespace *ns, const struct path *root,
                            proc_mount_show_fn show) {
  struct proc_mounts *p = (struct proc_mounts *)__seq_open_private(file, &mounts_seq_ops, sizeof(*p));
  if (!p) return -ENOMEM;
  struct seq_file *m = (struct seq_file *)file->private_data;
  m->poll_event = (int)ns->event;
  p->ns = mount_namespace_get(ns);
  p->root = *root;
  path_get(&p->root);
  p->show = show;
  INIT_LIST_HEAD(&p->cursor.mnt_list);
  p->cursor.mnt_flags = mnt_list_cursor;
  return 0;
}

int proc_mount_list_open(struct inode *inode, struct file *file, proc_mount_show_fn show) {
  struct task_struct *task = get_pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
  if (!task) return -EINVAL;
  struct mount_namespace *ns = nullptr;
  struct path root;
  int err = 0;
  task_lock(task);
  if (!task->nsproxy || !task->nsproxy->mount_space) {
    err = -EINVAL;
  } else if (!task->fs) {
    err = -ENOENT;
  } else {
    ns = mount_namespace_get(task->nsproxy->mount_space);
    fs_struct_get_root(task->fs, &root);
  }
  task_unlock(task);
  task_ref_put(task);
  if (err) return err;
  err = proc_mount_list_open_ns(file, ns, &root, show);
  path_put(&root);
  mount_namespace_put(ns);
  return err;
}

int proc_mounts_open(struct inode *inode, struct file *file) {
  return proc_mount_list_open(inode, file, proc_mounts_show);
}
int proc_mountinfo_open(struct inode *inode, struct file *file) {
  return proc_mount_list_open(inode, file, proc_mountinfo_show);
}
int proc_mountstats_open(struct inode *inode, struct file *file) {
  return proc_mount_list_open(inode, file, proc_mountstats_show);
}

unsigned int proc_mount_list_poll(struct file *file, struct poll_table *table) {
  struct seq_file *m = (struct seq_file *)file->private_data;
  struct proc_mounts *p = (struct proc_mounts *)m->private_data;
  struct mount_namespace *ns = p->ns;
  unsigned int res = POLLIN | POLLRDNORM;
  poll_wait(file, &ns->poll, table);
  int event = (int)READ_ONCE(ns->event);
  if (m->poll_event != event) {
    m->poll_event = event;
    res |= POLLERR | POLLPRI;
  }
  return res;
}

int proc_mount_list_release(struct inode *inode, struct file *file) {
  struct seq_file *m = (struct seq_file *)file->private_data;
  struct proc_mounts *p = (struct proc_mounts *)m->private_data;
  // A cursor left in the list goes before the namespace can.
  down_read(&mount_tree_sem);
  list_del_init(&p->cursor.mnt_list);
  up_read(&mount_tree_sem);
  path_put(&p->root);
  mount_namespace_put(p->ns);
  return seq_release_private(inode, file);
}

const struct file_ops proc_mounts_file_ops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .poll = proc_mount_list_poll,
    .open = proc_mounts_open,
    .release = proc_mount_list_release,
    .splice_read = generic_file_splice_read,
};
const struct file_ops proc_mountinfo_file_ops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .poll = proc_mount_list_poll,
    .open = proc_mountinfo_open,
    .release = proc_mount_list_release,
    .splice_read = generic_file_splice_read,
};
const struct file_ops proc_mountstats_file_ops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_mountstats_open,
    .release = proc_mount_list_release,
    .splice_read = generic_file_splice_read,
};
