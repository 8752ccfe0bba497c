// Per-network-namespace entries: every namespace owns a "net" directory
// outside the registry's tree, reached through /proc/<pid>/net of a process
// in it (and /proc/net, a link to "self/net").  Opening one of its files
// holds a reference on the namespace for the file's sequence.
#include "nolvo/kernel.h"
#include "net/net_namespace.h"
#include "nolvo/bug.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/libfs.h"
#include "nolvo/read_write.h"
#include "nolvo/nsproxy.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "internal.h"

namespace {

// The namespace a file's directory belongs to, with a reference unless it is going away.
struct net_namespace *proc_entry_net_get(struct inode *inode) {
  // The namespace is taken from the parent directory, because the entry's own data field belongs
  // to whoever created it. Both "net" and its "stat" subdirectory carry the namespace in data for
  // this purpose.
  struct net_namespace *net = (struct net_namespace *)PDE(inode)->parent->data;
  return net ? maybe_get_net(net) : nullptr;
}

int proc_net_seq_open(struct inode *inode, struct file *file) {
  struct proc_dir_entry *de = PDE(inode);
  // The state block must have room for a struct seq_net_private at its start: open stores the
  // namespace there and release reads it back. A smaller block would be written past its end.
  if (WARN_ONCE(de->private_size < sizeof(struct seq_net_private), "%s: private state too small\n", de->name))
    return -EINVAL;
  // This test comes before the namespace reference is taken, so refusing needs no undoing.
  if ((file->f_mode & FM_WRITE) && !de->write) return -EACCES;
  struct net_namespace *net = proc_entry_net_get(inode);
  if (!net) return -ENXIO;
  struct seq_net_private *p = (struct seq_net_private *)__seq_open_private(file, de->seq_ops, (int)de->private_size);
  // When open fails, release will not run, so the reference has to be given back here.
  if (!p) {
    put_net(net);
    return -ENOMEM;
  }
  p->net = net;
  return 0;
}

int proc_net_seq_release(struct inode *inode, struct file *file) {
  struct seq_file *seq = (struct seq_file *)file->private_data;
  // The namespace pointer lives inside the private state, so it is read and put before
  // seq_release_private frees that state.
  put_net(((struct seq_net_private *)seq->private_data)->net);
  return seq_release_private(inode, file);
}

int proc_net_single_open(struct inode *inode, struct file *file) {
  struct proc_dir_entry *de = PDE(inode);
  struct net_namespace *net = proc_entry_net_get(inode);
  if (!net) return -ENXIO;
  // Here the namespace itself is the sequence's private pointer, with no state block around it.
  // That is why seq_file_single_net casts the pointer directly while seq_file_net reads a field.
  int err = single_open(file, de->show, net);
  if (err) put_net(net);
  return err;
}

int proc_net_single_release(struct inode *inode, struct file *file) {
  struct seq_file *seq = (struct seq_file *)file->private_data;
  // As in the other release, the pointer must be fetched before the sequence file that holds it is
  // freed.
  put_net((struct net_namespace *)seq->private_data);
  return single_release(inode, file);
}

const struct proc_entry_ops proc_net_seq_entry_ops = {
    .proc_open = proc_net_seq_open,
    .proc_read_iter = seq_read_iter,
    .proc_write = proc_entry_simple_write,
    .proc_lseek = seq_lseek,
    .proc_release = proc_net_seq_release,
};

const struct proc_entry_ops proc_net_single_entry_ops = {
    .proc_open = proc_net_single_open,
    .proc_read_iter = seq_read_iter,
    .proc_write = proc_entry_simple_write,
    .proc_lseek = seq_lseek,
    .proc_release = proc_net_single_release,
};

// A regular entry under a namespace's directory, not yet registered.
struct proc_dir_entry *proc_net_entry_alloc(const char *name, u16 mode, struct proc_dir_entry **parent, void *data) {
  // Missing parts of the mode are filled in separately: 0 becomes a regular file with 0444, and
  // 0600 becomes a regular file with 0600. A directory or link type is refused with a warning and
  // null.
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  if ((mode & 07777) == 0) mode |= 0444;
  if (WARN_ON_ONCE(!S_ISREG(mode))) return nullptr;
  // The parent is passed by address, so callers must register the entry under the value their
  // parent variable holds after this call.
  struct proc_dir_entry *de = proc_entry_alloc(parent, name, mode, 1);
  if (!de) return nullptr;
  de->data = data;
  de->inode_ops = &proc_file_inode_ops;
  // The same /proc/<pid>/net path can lead to another namespace once the task has moved, so a
  // cached name must not keep answering for the old one.
  de->dentry_ops = &proc_entry_nocache_dentry_ops;
  return de;
}

} // namespace

struct proc_dir_entry *proc_create_net_data(const char *name, u16 mode, struct proc_dir_entry *parent,
                                            const struct seq_ops *ops, unsigned int state_size, void *data) {
  struct proc_dir_entry *de = proc_net_entry_alloc(name, mode, &parent, data);
  if (!de) return nullptr;
  de->ops = &proc_net_seq_entry_ops;
  de->seq_ops = ops;
  de->private_size = state_size;
  // Registration comes last in each of these creators, because from then on the entry can be found
  // and opened, and open relies on the fields set above.
  return proc_entry_register(parent, de);
}

struct proc_dir_entry *proc_create_net_data_write(const char *name, u16 mode, struct proc_dir_entry *parent,
                                                  const struct seq_ops *ops, proc_write_fn write,
                                                  unsigned int state_size, void *data) {
  struct proc_dir_entry *de = proc_net_entry_alloc(name, mode, &parent, data);
  if (!de) return nullptr;
  de->ops = &proc_net_seq_entry_ops;
  de->seq_ops = ops;
  de->write = write;
  de->private_size = state_size;
  return proc_entry_register(parent, de);
}

struct proc_dir_entry *proc_create_net_single(const char *name, u16 mode, struct proc_dir_entry *parent,
                                              proc_show_fn show, void *data) {
  struct proc_dir_entry *de = proc_net_entry_alloc(name, mode, &parent, data);
  if (!de) return nullptr;
  de->ops = &proc_net_single_entry_ops;
  de->show = show;
  return proc_entry_register(parent, de);
}

struct proc_dir_entry *proc_create_net_single_write(const char *name, u16 mode, struct proc_dir_entry *parent,
                                                    proc_show_fn show, proc_write_fn write, void *data) {
  struct proc_dir_entry *de = proc_net_entry_alloc(name, mode, &parent, data);
  if (!de) return nullptr;
  de->ops = &proc_net_single_entry_ops;
  de->show = show;
  de->write = write;
  return proc_entry_register(parent, de);
}

// Valid only for sequences whose private state starts with struct seq_net_private. Files made by
// the single-show creators store the bare namespace and need seq_file_single_net.
struct net_namespace *seq_file_net(struct seq_file *seq) {
  return ((struct seq_net_private *)seq->private_data)->net;
}
struct net_namespace *seq_file_single_net(struct seq_file *seq) { return (struct net_namespace *)seq->private_data; }

// Takes the namespace of the calling task rather than that of a directory. The reference is held
// until seq_net_private_fini, so the two calls must be paired.
int seq_net_private_init(struct seq_net_private *p) {
  p->net = get_net(current_task->nsproxy->net_space);
  return 0;
}
void seq_net_private_fini(struct seq_net_private *p) { put_net(p->net); }

// ---- /proc/<pid>/net ---------------------------------------------------------------------------

namespace {

// The network namespace of the inode's task, with a reference, or null.
struct net_namespace *proc_task_net(struct inode *dir) {
  struct task_struct *task = proc_inode_task(dir);
  if (!task) return nullptr;
  struct net_namespace *net = nullptr;
  // The task lock keeps nsproxy from being switched or cleared between the test and the use. An
  // exiting task may have none left, and the result is then null.
  task_lock(task);
  if (task->nsproxy) net = maybe_get_net(task->nsproxy->net_space);
  task_unlock(task);
  task_ref_put(task);
  return net;
}

struct dentry *proc_task_net_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  // The directory inode belongs to a task, not to a namespace, so the namespace is worked out
  // afresh on each call. The reference keeps net->proc_net in place during the lookup.
  struct net_namespace *net = proc_task_net(dir);
  if (!net) return (struct dentry *)ERR_PTR(-ENOENT);
  struct dentry *de = proc_entry_lookup(dir, dentry, net->proc_net);
  put_net(net);
  return de;
}

int proc_task_net_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags) {
  struct inode *inode = d_inode(path->dentry);
  generic_fillattr(inode, stat);
  struct net_namespace *net = proc_task_net(inode);
  // Without a namespace the generic attributes stand and the call still succeeds.
  if (net) {
    stat->nlink = net->proc_net->link_count;
    put_net(net);
  }
  return 0;
}

int proc_task_net_readdir(struct file *file, struct dir_context *ctx) {
  struct net_namespace *net = proc_task_net(file_inode(file));
  if (!net) return -EINVAL;
  int ret = proc_entry_readdir(file, ctx, net->proc_net);
  put_net(net);
  return ret;
}

// ---- each namespace's directories --------------------------------------------------------------

void proc_net_dir_free(struct proc_dir_entry *de) {
  // A short name is stored inside the entry itself; only a name allocated separately may be passed
  // to kfree.
  if (de->name != de->inline_name) kfree(de->name);
  kmem_cache_free(proc_dir_entry_cache, de);
}

int proc_net_dir_init(struct net_namespace *net) {
  struct proc_dir_entry *netd = (struct proc_dir_entry *)kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL);
  if (!netd) return -ENOMEM;
  // This entry is filled in by hand and never inserted among the children of proc_root_entry,
  // although its parent points there. It is reached only through net->proc_net.
  refcount_set(&netd->refcount, 1);
  INIT_LIST_HEAD(&netd->openers);
  RB_CLEAR_NODE(&netd->sibling_node);
  netd->data = net;
  netd->link_count = 2;
  netd->name_length = 3;
  netd->parent = &proc_root_entry;
  netd->name = netd->inline_name;
  // Four bytes include the terminating NUL, while name_length counts the three letters.
  memcpy(netd->name, "net", 4);
  netd->dentry_ops = &proc_entry_nocache_dentry_ops;
  u32 uid = make_kuid(net->user_ns, 0), gid = make_kgid(net->user_ns, 0);
  // The owner is user and group 0 of the namespace's user namespace. An id with no mapping comes
  // back as (u32)-1 and is replaced by the global 0.
  netd->uid = uid != (u32)-1 ? uid : 0;
  netd->gid = gid != (u32)-1 ? gid : 0;

  // Passing net as the directory's data lets files below "stat" find their namespace through their
  // parent, just like files directly in "net".
  struct proc_dir_entry *statd = _proc_mkdir("stat", 0, netd, net, true);
  if (!statd) {
    proc_net_dir_free(netd);
    return -EEXIST;
  }
  // The pointers are published only once both directories exist, so a failed init leaves nothing
  // in net that refers to freed memory.
  net->proc_net = netd;
  net->proc_net_stat = statd;
  return 0;
}

void proc_net_dir_exit(struct net_namespace *net) {
  // "stat" is removed first, because it is found through its parent, which is freed on the next
  // line.
  remove_proc_entry("stat", net->proc_net);
  proc_net_dir_free(net->proc_net);
  net->proc_net = nullptr;
  net->proc_net_stat = nullptr;
}

struct pernet_ops_record proc_net_pernet_ops = {.list = {}, .init = proc_net_dir_init, .exit = proc_net_dir_exit};

} // namespace

const struct inode_ops proc_net_dir_inode_ops = {
    .lookup = proc_task_net_lookup,
    .getattr = proc_task_net_getattr,
};
const struct file_ops proc_net_dir_file_ops = PROC_DIR_FILE_OPS(proc_task_net_readdir);

int __init proc_net_setup(void) {
  // The link resolves through "self", so each reader ends up in its own network namespace's
  // directory.
  proc_symlink("net", nullptr, "self/net");
  return register_pernet_subsys(&proc_net_pernet_ops);
}
