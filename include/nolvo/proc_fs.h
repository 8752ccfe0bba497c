// The /proc entry registry: the tree of named files, directories and links
// that subsystems publish below "/proc".  Every file operation on an entry
// runs through a wrapper that pins it, so that removing an entry waits
// until the operations on it have left and its open files are released.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/fs.h"
#include "nolvo/list.h"
#include "nolvo/rbtree.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"

struct completion;
struct dentry_ops;
struct file;
struct file_ops;
struct inode;
struct inode_ops;
struct kiocb;
struct iov_iter;
struct poll_table;
struct seq_file;
struct seq_ops;
struct super_block;
struct vm_area_struct;
struct dentry;
struct dir_context;
struct sysctl_table;
struct sysctl_table_header;
struct pid;
struct pid_namespace;
struct ns_kind_ops;

// The slots owners fill in; every registered table supplies proc_lseek.
struct proc_entry_ops {
  unsigned int proc_flags;  // PROC_ENTRY_PERMANENT
  int (*proc_open)(struct inode *inode, struct file *file);
  ssize_t (*proc_read)(struct file *file, char *buf, size_t count, loff_t *pos);
  ssize_t (*proc_read_iter)(struct kiocb *iocb, struct iov_iter *to);
  ssize_t (*proc_write)(struct file *file, const char *buf, size_t count, loff_t *pos);
  loff_t (*proc_lseek)(struct file *file, loff_t offset, int whence);
  int (*proc_release)(struct inode *inode, struct file *file);
  unsigned int (*proc_poll)(struct file *file, struct poll_table *table);
  long (*proc_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
  int (*proc_mmap)(struct file *file, struct vm_area_struct *area);
  unsigned long (*proc_get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
                                          unsigned long pgoff, unsigned long flags);
};
#define PROC_ENTRY_PERMANENT 0x1u

typedef int (*proc_show_fn)(struct seq_file *m, void *v);
typedef int (*proc_write_fn)(struct file *file, char *buf, size_t len);

#define PROC_INLINE_NAME 28

struct proc_dir_entry {
  atomic_t active_users;            // operations running; below 0 once removal began
  refcount_t refcount;
  struct list_head openers;         // pde_opener records (tables with proc_release only)
  struct completion *run_down_done;
  const struct inode_ops *inode_ops;  // null on a directory: permanently empty
  union {
    const struct proc_entry_ops *ops;  // files
    const struct file_ops *dir_ops;    // directories
  };
  const struct dentry_ops *dentry_ops;
  union {
    const struct seq_ops *seq_ops;
    proc_show_fn show;
  };
  proc_write_fn write;
  void *data;                       // the owner's; a link's target
  unsigned int private_size;
  unsigned int inode_number;
  unsigned int link_count;
  u32 uid, gid;
  s64 size;
  struct proc_dir_entry *parent;
  struct rb_tree_root children;
  struct rb_tree_node sibling_node;
  char *name;
  u16 mode;
  u8 flags;                         // PROC_ENTRY_PERMANENT
  u8 name_length;
  char inline_name[PROC_INLINE_NAME];
};

extern struct proc_dir_entry proc_root_entry;

// The creators: the entry, or null after a warning or a failed allocation.
struct proc_dir_entry *proc_create_data(const char *name, u16 mode, struct proc_dir_entry *parent,
                                        const struct proc_entry_ops *ops, void *data);
struct proc_dir_entry *proc_create(const char *name, u16 mode, struct proc_dir_entry *parent,
                                   const struct proc_entry_ops *ops);
struct proc_dir_entry *proc_create_seq_private(const char *name, u16 mode, struct proc_dir_entry *parent,
                                               const struct seq_ops *ops, unsigned int private_size, void *data);
struct proc_dir_entry *proc_create_single_data(const char *name, u16 mode, struct proc_dir_entry *parent,
                                               proc_show_fn show, void *data);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_mode(const char *name, u16 mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, u16 mode, struct proc_dir_entry *parent, void *data);
struct proc_dir_entry *_proc_mkdir(const char *name, u16 mode, struct proc_dir_entry *parent, void *data,
                                   bool force_lookup);
struct proc_dir_entry *proc_create_mount_point(const char *name);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *target);

void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
int proc_remove(struct proc_dir_entry *entry);
void proc_set_size(struct proc_dir_entry *entry, s64 size);
void proc_set_user(struct proc_dir_entry *entry, u32 uid, u32 gid);
void *proc_get_parent_data(const struct inode *inode);
void *PDE_DATA(const struct inode *inode);

// What the rest of the proc filesystem builds on.
struct proc_dir_entry *proc_entry_alloc(struct proc_dir_entry **parent, const char *name, u16 mode,
                                        unsigned int link_count);
struct proc_dir_entry *proc_entry_register(struct proc_dir_entry *parent, struct proc_dir_entry *entry);
struct proc_dir_entry *proc_entry_find_child(struct proc_dir_entry *dir, const char *name, unsigned int len);
struct dentry *proc_entry_lookup(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *entry);
int proc_entry_readdir(struct file *file, struct dir_context *ctx, struct proc_dir_entry *entry);
struct inode *proc_entry_make_inode(struct super_block *sb, struct proc_dir_entry *entry);
void proc_entry_put(struct proc_dir_entry *entry);
static inline void proc_entry_get(struct proc_dir_entry *entry) { refcount_inc(&entry->refcount); }
ssize_t proc_entry_simple_write(struct file *file, const char *buf, size_t count, loff_t *pos);
int proc_inode_number_alloc(unsigned int *inum);
void proc_inode_number_free(unsigned int inum);

// Every /proc inode.
struct proc_inode {
  struct pid *pid;
  unsigned int fd;
  const void *operation;
  struct proc_dir_entry *entry;
  struct sysctl_table_header *sysctl_header;
  struct sysctl_table *sysctl_entry;
  struct hlist_node sibling_link;
  struct list_head pid_dir_link;  // a per-process directory: on its pid's list of inodes
  const struct ns_kind_ops *ns_ops;
  struct inode vfs_inode;
};
static inline struct proc_inode *PROC_I(const struct inode *inode) {
  return container_of(inode, struct proc_inode, vfs_inode);
}
static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->entry; }

// The mount of a proc instance.
enum proc_hidepid : int { HIDEPID_OFF = 0, HIDEPID_NO_ACCESS = 1, HIDEPID_INVISIBLE = 2, HIDEPID_NOT_PTRACEABLE = 4 };
struct proc_mount_info {
  struct pid_namespace *pid_ns;
  struct dentry *self_dentry;
  struct dentry *thread_self_dentry;
  u32 pid_gid;
  int hide_pid;
  int pid_only;
};
static inline struct proc_mount_info *proc_sb_info(const struct super_block *sb) {
  return (struct proc_mount_info *)sb->s_fs_private;
}
#define PROC_SUPER_MAGIC 0x9fa0u

extern struct fs_type proc_fs_type;

// The per-process directories.  Called when a process has ended: drops the
// cached dentries of its /proc directories.
void proc_process_flush(struct pid *pid);
// The pid of an open /proc/<pid> directory (a reference), or -EBADF as an error pointer.
struct pid *proc_dir_file_to_pid(struct file *file);
extern unsigned int self_inode_number, thread_self_inode_number;

// ---- per-network-namespace entries --------------------------------------------------------------

struct net_namespace;
// Files under a namespace's "net" directory (or "net/stat", or below): an
// opener holds a reference on the namespace; a sequence file's private
// state (at least a seq_net_private) starts with it.
struct seq_net_private {
  struct net_namespace *net;
};
struct proc_dir_entry *proc_create_net_data(const char *name, u16 mode, struct proc_dir_entry *parent,
                                            const struct seq_ops *ops, unsigned int state_size, void *data);
struct proc_dir_entry *proc_create_net_data_write(const char *name, u16 mode, struct proc_dir_entry *parent,
                                                  const struct seq_ops *ops, proc_write_fn write,
                                                  unsigned int state_size, void *data);
struct proc_dir_entry *proc_create_net_single(const char *name, u16 mode, struct proc_dir_entry *parent,
                                              proc_show_fn show, void *data);
struct proc_dir_entry *proc_create_net_single_write(const char *name, u16 mode, struct proc_dir_entry *parent,
                                                    proc_show_fn show, proc_write_fn write, void *data);
static inline struct proc_dir_entry *proc_create_net(const char *name, u16 mode, struct proc_dir_entry *parent,
                                                     const struct seq_ops *ops, unsigned int state_size) {
  return proc_create_net_data(name, mode, parent, ops, state_size, nullptr);
}
// The namespace of a per-namespace sequence file (from its private state)
// or single-record file (its private data).
struct net_namespace *seq_file_net(struct seq_file *seq);
struct net_namespace *seq_file_single_net(struct seq_file *seq);
// A reference to the caller's namespace in the record: 0; and its release.
int seq_net_private_init(struct seq_net_private *p);
void seq_net_private_fini(struct seq_net_private *p);
