// What the files of the proc filesystem share.
#pragma once

#include "nolvo/proc_fs.h"

struct completion;
struct kmem_cache;

// Added to active_users when removal begins.
#define PROC_ENTRY_BIAS ((int)0x80000000u)

// One open file of an entry whose table has proc_release.
struct pde_opener {
  struct list_head link;
  struct file *file;
  bool closing;
  struct completion *close_done;
};

extern struct kmem_cache *proc_dir_entry_cache;
extern struct kmem_cache *pde_opener_cache;

extern const struct inode_ops proc_dir_inode_ops;
extern const struct inode_ops proc_file_inode_ops;
extern const struct inode_ops proc_link_inode_ops;
extern const struct file_ops proc_dir_file_ops;
extern const struct file_ops proc_entry_file_ops;
extern const struct file_ops proc_entry_iter_file_ops;
extern const struct proc_entry_ops proc_seq_entry_ops;
extern const struct proc_entry_ops proc_single_entry_ops;
extern const struct dentry_ops proc_entry_dentry_ops;
extern const struct dentry_ops proc_entry_nocache_dentry_ops;
extern const struct inode_ops proc_root_dir_inode_ops;
extern const struct file_ops proc_root_dir_file_ops;

// Pinning: false once the entry is being removed.
bool proc_entry_use(struct proc_dir_entry *de);
void proc_entry_unuse(struct proc_dir_entry *de);
void proc_entry_run_down(struct proc_dir_entry *de);
void proc_opener_close(struct proc_dir_entry *de, struct pde_opener *op);
int proc_dir_readdir(struct file *file, struct dir_context *ctx);
struct dentry *proc_dir_lookup_entry(struct inode *dir, struct dentry *dentry, unsigned int flags);

// The per-process directories of the root.
struct dentry *proc_process_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_process_readdir(struct file *file, struct dir_context *ctx);

// The sysctl tree under "sys".
int proc_sys_init(void);
void proc_tty_init(void);  // the terminal layer's entries
void sysctl_inode_evict(struct inode *inode, struct sysctl_table_header *head);
extern const struct inode_ops sysctl_dir_inode_ops;
extern const struct file_ops sysctl_dir_file_ops;

// Mount information of the instance an inode belongs to.
static inline struct proc_mount_info *proc_info_of(const struct inode *inode) { return proc_sb_info(inode->i_sb); }
