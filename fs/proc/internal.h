// What the files of the proc filesystem share.
#pragma once

#include "nolvo/proc_fs.h"
#include "nolvo/ptrace.h"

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
unsigned int proc_process_count(void);

// Mount information of the instance an inode belongs to.
static inline struct proc_mount_info *proc_info_of(const struct inode *inode) { return proc_sb_info(inode->i_sb); }

// ---- per-process directories -------------------------------------------------------------------

struct task_struct;
struct mm_struct;
struct path;

// The show of a single-record file: (seq file, the mount's pid namespace, pid, task) -> 0 or an error.
typedef int (*proc_task_show_fn)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                                 struct task_struct *task);
// The path of a link (cwd, root, exe, fd/N, map_files/R), with a reference: 0 or an error.
typedef int (*proc_link_path_fn)(struct dentry *dentry, struct path *path);

// One row of the per-process and per-thread tables.
struct proc_task_entry {
  const char *name;
  unsigned int len;
  u16 mode;
  const struct inode_ops *iop;
  const struct file_ops *fop;
  const void *op;  // proc_task_show_fn or proc_link_path_fn
};

// The file operations of a per-process directory listed by ITERATE.
#define PROC_DIR_FILE_OPS(ITERATE) {.llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = ITERATE}

extern const struct dentry_ops proc_task_dentry_ops;
extern const struct inode_ops proc_task_link_inode_ops;
extern const struct file_ops proc_task_single_file_ops;

// Inodes of a task: fresh number, pid reference, owner; null when the task has no pid.
struct inode *proc_task_inode_make(struct super_block *sb, struct task_struct *task, u16 mode);
void proc_task_owner(struct task_struct *task, u16 mode, u32 *uid, u32 *gid);
void proc_task_inode_refresh(struct inode *inode);
void proc_task_inode_unhook(struct proc_inode *ei);
// The task of an inode's pid with a reference, or null.
struct task_struct *proc_inode_task(struct inode *inode);
static inline struct pid_namespace *proc_inode_pid_ns(const struct inode *inode) {
  return proc_info_of(inode)->pid_ns;
}
typedef struct dentry *(*proc_instantiate_fn)(struct dentry *dentry, struct task_struct *task, const void *ptr);
bool proc_emit_cached(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
                      proc_instantiate_fn instantiate, struct task_struct *task, const void *ptr);
int proc_task_setattr(struct dentry *dentry, struct attr_request *attr);
int proc_task_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags);
int proc_task_single_show(struct seq_file *m, void *v);
int proc_task_link_readlink(struct dentry *dentry, char *buf, int len);
const char *proc_task_link_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done);
// Whether the caller sees the process under the mount's "hidepid" at that level.
bool proc_process_visible(struct proc_mount_info *info, struct task_struct *task, int level);
// Decimal names of processes and threads: the number, or ~0u when refused.
unsigned int proc_name_to_number(const char *name, unsigned int len);


// The address space of the inode's task under a trace check (structure hold only),
// null without one, or an error pointer.
struct mm_struct *proc_task_address_space_hold(struct inode *inode, unsigned int mode);

// The table rows' file operations, shows and directories.
extern const struct file_ops proc_environ_file_ops, proc_auxv_file_ops, proc_cmdline_file_ops, proc_mem_file_ops,
    proc_comm_file_ops, proc_timerslack_file_ops, proc_oom_adj_file_ops, proc_oom_score_adj_file_ops,
    proc_coredump_filter_file_ops, proc_uid_map_file_ops, proc_gid_map_file_ops, proc_projid_map_file_ops,
    proc_setgroups_file_ops, proc_maps_file_ops;
extern const struct inode_ops proc_thread_comm_inode_ops;
int proc_status_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_thread_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_process_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_statm_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_personality_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_syscall_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_limits_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_oom_score_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_arch_status_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
void proc_task_name_put(struct seq_file *m, struct task_struct *task, bool escape);
extern const struct inode_ops proc_fd_dir_inode_ops, proc_fdinfo_dir_inode_ops, proc_map_dir_inode_ops,
    proc_ns_dir_inode_ops, proc_net_dir_inode_ops;
extern const struct file_ops proc_fd_dir_file_ops, proc_fdinfo_dir_file_ops, proc_map_dir_file_ops,
    proc_ns_dir_file_ops, proc_net_dir_file_ops;

// The per-network-namespace "net" directories and the /proc/net link.
int proc_net_setup(void);

// The sysctl tree under "sys".
int proc_sys_init(void);
void proc_tty_init(void);  // the terminal layer's entries
void sysctl_inode_evict(struct inode *inode, struct sysctl_table_header *head);
extern const struct inode_ops sysctl_dir_inode_ops;
extern const struct file_ops sysctl_dir_file_ops;
// One command-line argument: a sysctl setting is written through the private
// proc mount *arg (made on first use); anything else is left alone.
int process_sysctl_arg(char *param, char *val, const char *unused, void *arg);

// Prints a processor-style record (show fills a cpuinfo_seq) into the free
// part of a seq_file's buffer; a record that does not fit asks for a larger
// buffer.
struct cpuinfo_seq;
int proc_show_cpuinfo_record(struct seq_file *m, void (*show)(struct cpuinfo_seq *out, const void *arg),
                             const void *arg);
