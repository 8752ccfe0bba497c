// The per-process directories of /proc: /proc/<pid> and /proc/<pid>/task/<tid>
// made on demand from the two entry tables, the owner rule, revalidation
// against the live task, the listing of processes and threads, the links
// cwd, root and exe, and the flush of a process's dentries when it ends.
#include "nolvo/kernel.h"
#include "nolvo/cgroup.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/gfp.h"
#include "nolvo/coredump.h"
#include "nolvo/libfs.h"
#include "nolvo/mm.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/proc_mounts.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/fpu.h"
#include "internal.h"
#include "../../kernel/tasks/task_internal.h"

// ---- names -------------------------------------------------------------------------------------

unsigned int proc_name_to_number(const char *name, unsigned int len) {
  // The value ~0u means "not a number". A leading zero is refused unless the name is just "0", so
  // that each id has a single spelling and "007" is not a second name for 7.
  if (!len || (len > 1 && name[0] == '0')) return ~0u;
  unsigned int n = 0;
  for (unsigned int i = 0; i < len; i++) {
    unsigned int c = (unsigned char)name[i] - '0';
    // The subtraction is unsigned, so characters below '0' wrap to large values and one test
    // covers both sides. The bound on n stops overflow and keeps ~0u unreachable: the largest
    // accepted number is 429496727 * 10 + 9 = 4294967279.
    if (c > 9 || n > 429496727u) return ~0u;
    n = n * 10 + c;
  }
  return n;
}

// ---- task inodes -------------------------------------------------------------------------------

struct task_struct *proc_inode_task(struct inode *inode) {
  // Returns a reference the caller must drop with task_ref_put, or null when the inode has no pid
  // or the thread has ended. The inode holds just the pid, so a caller must expect null at any
  // time after the task exits.
  struct pid *pid = PROC_I(inode)->pid;
  return pid ? get_pid_task(pid, PIDTYPE_PID) : nullptr;
}

// Works out who owns an inode of this task. The result starts as 0/0, moves to the task's
// effective ids for a 0555 directory or a dumpable address space, and goes to the namespace root
// when the address space is not dumpable.
void proc_task_owner(struct task_struct *task, u16 mode, u32 *uid, u32 *gid) {
  *uid = 0;
  *gid = 0;
  // Kernel threads keep the 0/0 set above.
  if (task->flags & PF_KTHREAD) return;
  const struct cred *cred = task->objective_cred;
  // An exact match of type and mode: the process directory, "task" and "net" follow the effective
  // ids whatever the dump setting is, while a 0500 directory such as "fd" falls through to the
  // check below.
  if (mode == (S_IFDIR | 0555)) {
    *uid = cred->euid;
    *gid = cred->egid;
    return;
  }
  struct mm_struct *mm = task->mm;
  if (!mm) return;
  // A process that may not be dumped loses ownership of its own entries, so owner-only files such
  // as "environ" are closed to others running under the same user id.
  if (mm_dumpable_mode(mm) != SUID_DUMP_USER) {
    // The root of the namespace the address space belongs to.
    *uid = make_kuid(mm->user_ns, 0);
    *gid = make_kgid(mm->user_ns, 0);
    // If the namespace root has no valid mapping, the global ids 0 are used instead of storing an
    // invalid one in the inode.
    if (*uid == INVALID_UID) *uid = 0;
    if (*gid == INVALID_GID) *gid = 0;
    return;
  }
  *uid = cred->euid;
  *gid = cred->egid;
}

// Creates an inode tied to a task through a counted pid, not through the task itself, so a cached
// inode does not keep an ended task in memory. The reference is returned by
// proc_task_inode_unhook.
struct inode *proc_task_inode_make(struct super_block *sb, struct task_struct *task, u16 mode) {
  struct inode *inode = new_inode(sb);
  if (!inode) return nullptr;
  inode->i_mode = mode;
  inode->i_ino = get_next_ino();
  inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
  struct proc_inode *ei = PROC_I(inode);
  ei->pid = get_task_pid(task, PIDTYPE_PID);
  // The task may have lost its pid by now; the half-built inode is dropped and null is returned.
  if (!ei->pid) {
    iput(inode);
    return nullptr;
  }
  // Only directories are put on the pid's list, which proc_process_flush walks at the end of the
  // process. Files need no link because invalidating a directory takes its children along.
  if (S_ISDIR(mode)) list_add(&ei->pid_dir_link, &ei->pid->inodes);
  // Passing 0 as the mode skips the 0555 rule, so this owner is provisional. The instantiate
  // functions call proc_task_inode_refresh afterwards, which applies the real mode.
  proc_task_owner(task, 0, &inode->i_uid, &inode->i_gid);
  return inode;
}

// Undoes what proc_task_inode_make set up. The inode must leave the list before the pid is
// released, since the list head lives in the pid. The flush may already have unlinked it, hence
// the test for an empty link.
void proc_task_inode_unhook(struct proc_inode *ei) {
  if (!list_empty(&ei->pid_dir_link)) list_del_init(&ei->pid_dir_link);
  put_pid(ei->pid);
  ei->pid = nullptr;
}

// Computes the owner again, because a task can change its credentials or dump setting while its
// inode is cached. If the task is gone the inode is left as it is.
void proc_task_inode_refresh(struct inode *inode) {
  struct task_struct *task = proc_inode_task(inode);
  if (!task) return;
  proc_task_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
  inode->i_mode &= ~(S_ISUID | S_ISGID);
  task_ref_put(task);
}

static int proc_task_dentry_revalidate(struct dentry *dentry, unsigned int flags) {
  // The checks below cannot run in a lockless walk; -ECHILD makes the walk start again with
  // references held.
  if (flags & LF_RCU) return -ECHILD;
  struct inode *inode = d_inode(dentry);
  struct pid *pid = PROC_I(inode)->pid;
  // The question goes to the pid structure the inode holds, not to the number, so a new process
  // that gets the same number does not bring an old dentry back to life. Returning 0 makes the
  // walk discard the dentry and look the name up anew.
  if (!pid || !pid_has_task(pid, PIDTYPE_PID)) return 0;
  proc_task_inode_refresh(inode);
  return 1;
}

// A nonzero result drops the dentry on its last release instead of caching it. A dentry without an
// inode gives 0 and follows the usual caching.
static int proc_task_dentry_delete(const struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  struct pid *pid = inode ? PROC_I(inode)->pid : nullptr;
  return pid && !pid_has_task(pid, PIDTYPE_PID);
}

const struct dentry_ops proc_task_dentry_ops = {
    .revalidate = proc_task_dentry_revalidate,
    .delete_dentry = proc_task_dentry_delete,
};

// Decides whether the current task may see another one. The caller passes the level from which
// hiding applies to its action: HIDEPID_NO_ACCESS for entering a directory, HIDEPID_INVISIBLE for
// listing and stat. A mount set below that level hides nothing.
bool proc_process_visible(struct proc_mount_info *info, struct task_struct *task, int level) {
  // This mode depends on the ptrace check alone; membership in the mount's pid_gid group does not
  // help here, as it does for the other modes.
  if (info->hide_pid == HIDEPID_NOT_PTRACEABLE) return ptrace_access_allowed(task, PTRACE_MODE_READ_FSCREDS);
  if (info->hide_pid < level) return true;
  if (in_group_p(info->pid_gid)) return true;
  return ptrace_access_allowed(task, PTRACE_MODE_READ_FSCREDS);
}

// Reports the owner freshly computed rather than the one cached in the inode. When the task has
// ended, the call still succeeds and shows 0/0; a hidden process gives -ENOENT, as if the name did
// not exist.
int proc_task_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags) {
  struct inode *inode = d_inode(path->dentry);
  generic_fillattr(inode, stat);
  stat->uid = 0;
  stat->gid = 0;
  struct task_struct *task = proc_inode_task(inode);
  if (!task) return 0;
  int ret = 0;
  if (!proc_process_visible(proc_info_of(inode), task, HIDEPID_INVISIBLE))
    ret = -ENOENT;
  else
    proc_task_owner(task, inode->i_mode, &stat->uid, &stat->gid);
  task_ref_put(task);
  return ret;
}

// Modes come from the entry tables and stay fixed, so a request that touches the mode is refused
// entirely, along with any other change it carries.
int proc_task_setattr(struct dentry *dentry, struct attr_request *attr) {
  if (attr->valid & AR_MODE) return -EPERM;
  return simple_setattr(dentry, attr);
}

// Lists one name and, on the way, creates its dentry and inode if they are not cached, so that the
// inode number and type shown match what a later lookup finds. It returns false when the reader's
// buffer is full, which tells the caller to stop without moving on.
bool proc_emit_cached(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
                      proc_instantiate_fn instantiate, struct task_struct *task, const void *ptr) {
  struct dentry *dir = file->f_path.dentry;
  struct hashed_name qname = {full_name_hash(dir, name, len), len, (const unsigned char *)name};
  struct dentry *child = d_lookup(dir, &qname);
  if (!child) {
    struct wait_queue_head wq;
    init_waitqueue_head(&wq);
    // Several readers may want the same name at once. One of them gets a dentry still in lookup
    // and has to fill it; the others wait and receive the finished one.
    child = d_alloc_parallel(dir, &qname, &wq);
    // A failure to create the entry does not hide it: the name is still listed, with inode number
    // 1 and an unknown type.
    if (IS_ERR(child)) return dir_emit(ctx, name, (int)len, 1, DT_UNKNOWN);
    if (d_in_lookup(child)) {
      struct dentry *res = instantiate(child, task, ptr);
      // This must run whether or not instantiate succeeded, and before wq leaves scope, because
      // others may be waiting for the lookup to end.
      __d_lookup_done(child);
      // Null means child itself was filled. Otherwise the result is an error or another dentry
      // that takes the place of child, so the reference on child is given back first.
      if (res) {
        dput(child);
        if (IS_ERR(res)) return dir_emit(ctx, name, (int)len, 1, DT_UNKNOWN);
        child = res;
      }
    }
  }
  struct inode *inode = d_inode(child);
  u64 ino = inode ? inode->i_ino : 1;
  // The file type sits in the top bits of the mode and matches the DT_ codes after the shift: a
  // directory, 0040000 >> 12, gives 4, which is DT_DIR.
  unsigned int type = inode ? inode->i_mode >> 12 : DT_UNKNOWN;
  // Number and type were copied before this point because the inode may go away with the
  // reference.
  dput(child);
  return dir_emit(ctx, name, (int)len, ino, type);
}

// ---- single-record files -----------------------------------------------------------------------

int proc_task_single_show(struct seq_file *m, void *v) {
  // The inode arrives as the data pointer that proc_task_single_open gave to single_open.
  struct inode *inode = (struct inode *)m->private_data;
  struct pid *pid = PROC_I(inode)->pid;
  // The task is looked up at each show and not at open, so a file kept open past the end of its
  // task reads as -ESRCH.
  struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
  if (!task) return -ESRCH;
  // For these files the operation field holds the row's show function, stored there by
  // proc_table_instantiate. The task reference is held across the call, so show functions need not
  // take their own.
  proc_task_show_fn show = (proc_task_show_fn)PROC_I(inode)->operation;
  int ret = show(m, proc_inode_pid_ns(inode), pid, task);
  task_ref_put(task);
  return ret;
}

static int proc_task_single_open(struct inode *inode, struct file *file) {
  return single_open(file, proc_task_single_show, inode);
}

const struct file_ops proc_task_single_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_task_single_open,
    .release = single_release,
};

// ---- links: cwd, root, exe ---------------------------------------------------------------------

static int proc_fs_path(struct dentry *dentry, struct path *path, bool root) {
  struct task_struct *task = proc_inode_task(d_inode(dentry));
  if (!task) return -ENOENT;
  int ret = -ENOENT;
  // task->fs can be detached by an exiting task, so it is tested, copied and referenced under one
  // lock. Once path_get has run, the path stays valid after the unlock, and the caller must
  // release it.
  task_lock(task);
  if (task->fs) {
    *path = root ? task->fs->root : task->fs->pwd;
    path_get(path);
    ret = 0;
  }
  task_unlock(task);
  task_ref_put(task);
  return ret;
}

static int proc_cwd_path(struct dentry *dentry, struct path *path) { return proc_fs_path(dentry, path, false); }
static int proc_root_path(struct dentry *dentry, struct path *path) { return proc_fs_path(dentry, path, true); }

static int proc_exe_path(struct dentry *dentry, struct path *path) {
  struct task_struct *task = proc_inode_task(d_inode(dentry));
  if (!task) return -ENOENT;
  struct file *exe = get_task_exe_file(task);
  task_ref_put(task);
  if (!exe) return -ENOENT;
  *path = exe->f_path;
  // The path is kept alive by the file, so it needs its own reference before fput lets the file
  // go.
  path_get(path);
  fput(exe);
  return 0;
}

// The links have mode 0777, so the mode bits restrict nobody; this ptrace read check is what
// guards them. An ended task counts as refused.
static bool proc_link_allowed(struct inode *inode) {
  struct task_struct *task = proc_inode_task(inode);
  if (!task) return false;
  bool ok = ptrace_access_allowed(task, PTRACE_MODE_READ_FSCREDS);
  task_ref_put(task);
  return ok;
}

// Follows cwd, root or exe by moving the walk straight to the target path instead of returning
// text to resolve. That way it also reaches a target whose name has been deleted. A null result
// means the jump is done.
const char *proc_task_link_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  // No dentry means a lockless walk, which cannot take the references needed here; the walk is
  // repeated in the slower mode.
  if (!dentry) return (const char *)ERR_PTR(-ECHILD);
  if (!proc_link_allowed(inode)) return (const char *)ERR_PTR(-EACCES);
  struct path path;
  int err = ((proc_link_path_fn)PROC_I(inode)->operation)(dentry, &path);
  if (!err) err = path_walk_jump_to_link(&path);
  return err ? (const char *)ERR_PTR(err) : nullptr;
}

// Gives the text form of the same target, which is for display: the name may no longer lead to the
// file the link jumps to.
int proc_task_link_readlink(struct dentry *dentry, char *buf, int len) {
  struct inode *inode = d_inode(dentry);
  if (!proc_link_allowed(inode)) return -EACCES;
  struct path path;
  int err = ((proc_link_path_fn)PROC_I(inode)->operation)(dentry, &path);
  if (err) return err;
  char *page = (char *)__get_free_page(GFP_KERNEL);
  if (!page) {
    path_put(&path);
    return -ENOMEM;
  }
  // d_path writes the name at the end of the page and returns a pointer to its start, so the text
  // no longer depends on the path, which can be released next.
  char *text = d_path(&path, page, PAGE_SIZE);
  path_put(&path);
  int ret;
  if (IS_ERR(text)) {
    ret = (int)PTR_ERR(text);
  } else {
    // The last byte of the page is the terminator. For "/bin" in a 4096-byte page, text is at
    // offset 4091 and the length is 4095 - 4091 = 4. A longer name is cut to len, and no
    // terminator is copied out.
    int n = (int)(page + PAGE_SIZE - 1 - text);
    if (n > len) n = len;
    ret = _copy_to_user(buf, text, (unsigned long)n) ? -EFAULT : n;
  }
  free_page((unsigned long)page);
  return ret;
}

const struct inode_ops proc_task_link_inode_ops = {
    .get_link = proc_task_link_get_link,
    .readlink = proc_task_link_readlink,
    .setattr = proc_task_setattr,
};

// ---- rows whose owners live elsewhere --------------------------------------------------------------

// The task's group in every hierarchy.
int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  return cgroup_proc_show(m, ns, pid, task);
}

// The FPU's line, printed into the free part of the file's buffer.
int proc_arch_status_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  // The lambda captures nothing; the task travels as the untyped last argument and is cast back
  // inside.
  return proc_show_cpuinfo_record(
      m, [](struct cpuinfo_seq *out, const void *t) { fpu_arch_status_show(out, (struct task_struct *)t); }, task);
}

// ---- the tables --------------------------------------------------------------------------------

static struct dentry *proc_thread_list_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
static int proc_thread_list_readdir(struct file *file, struct dir_context *ctx);
static int proc_thread_list_getattr(const struct path *path, struct stat_record *stat, u32 request_mask,
                                    unsigned int flags);
static int proc_process_dir_permission(struct inode *inode, int mask);

// Shares the permission check of the process directory, so the hiding rules of the mount hold for
// "task" as well.
static const struct inode_ops proc_thread_list_inode_ops = {
    .lookup = proc_thread_list_lookup,
    .permission = proc_process_dir_permission,
    .setattr = proc_task_setattr,
    .getattr = proc_thread_list_getattr,
};
static const struct file_ops proc_thread_list_file_ops = PROC_DIR_FILE_OPS(proc_thread_list_readdir);

// The row macros fill in name, name length, mode, inode operations, file operations and a per-row
// pointer. sizeof counts the terminator, hence the minus 1; the lookup compares these lengths.
#define DIR_ROW(NAME, MODE, IOPS, FOPS) {NAME, sizeof(NAME) - 1, (u16)(S_IFDIR | (MODE)), &IOPS, &FOPS, nullptr}
#define REG_ROW(NAME, MODE, FOPS) {NAME, sizeof(NAME) - 1, (u16)(S_IFREG | (MODE)), nullptr, &FOPS, nullptr}
#define IOP_ROW(NAME, MODE, IOPS, FOPS) {NAME, sizeof(NAME) - 1, (u16)(S_IFREG | (MODE)), &IOPS, &FOPS, nullptr}
// All rows of this kind share one set of file operations and differ only in the show function in
// the last slot.
#define ONE_ROW(NAME, MODE, SHOW) \
  {NAME, sizeof(NAME) - 1, (u16)(S_IFREG | (MODE)), nullptr, &proc_task_single_file_ops, (const void *)SHOW}
// Here the last slot is a path function, which get_link and readlink cast back and call. A row's
// operations and the kind of its pointer must therefore agree.
#define LNK_ROW(NAME, PATH) \
  {NAME, sizeof(NAME) - 1, (u16)(S_IFLNK | 0777), &proc_task_link_inode_ops, nullptr, (const void *)PATH}

// The rows of both tables in their order: BOTH in each, PROCESS in the per-process one only, and
// VARIANT(per-process row, per-thread row).
#define PROC_TASK_ROWS(BOTH, PROCESS, VARIANT)                                         \
  PROCESS(DIR_ROW("task", 0555, proc_thread_list_inode_ops, proc_thread_list_file_ops)) \
  BOTH(DIR_ROW("fd", 0500, proc_fd_dir_inode_ops, proc_fd_dir_file_ops))                 \
  PROCESS(DIR_ROW("map_files", 0500, proc_map_dir_inode_ops, proc_map_dir_file_ops))     \
  BOTH(DIR_ROW("fdinfo", 0500, proc_fdinfo_dir_inode_ops, proc_fdinfo_dir_file_ops))     \
  BOTH(DIR_ROW("ns", 0511, proc_ns_dir_inode_ops, proc_ns_dir_file_ops))                 \
  BOTH(DIR_ROW("net", 0555, proc_net_dir_inode_ops, proc_net_dir_file_ops))              \
  BOTH(REG_ROW("environ", 0400, proc_environ_file_ops))                                  \
  BOTH(REG_ROW("auxv", 0400, proc_auxv_file_ops))                                        \
  BOTH(ONE_ROW("status", 0444, proc_status_show))                                        \
  BOTH(ONE_ROW("personality", 0400, proc_personality_show))                              \
  BOTH(ONE_ROW("limits", 0444, proc_limits_show))                                        \
  VARIANT(REG_ROW("comm", 0644, proc_comm_file_ops),                                     \
          IOP_ROW("comm", 0644, proc_thread_comm_inode_ops, proc_comm_file_ops))         \
  BOTH(ONE_ROW("syscall", 0400, proc_syscall_show))                                      \
  BOTH(REG_ROW("cmdline", 0444, proc_cmdline_file_ops))                                  \
  VARIANT(ONE_ROW("stat", 0444, proc_process_stat_show), ONE_ROW("stat", 0444, proc_thread_stat_show)) \
  BOTH(ONE_ROW("statm", 0444, proc_statm_show))                                          \
  BOTH(REG_ROW("maps", 0444, proc_maps_file_ops))                                        \
  BOTH(REG_ROW("mem", 0600, proc_mem_file_ops))                                          \
  BOTH(LNK_ROW("cwd", proc_cwd_path))                                                    \
  BOTH(LNK_ROW("root", proc_root_path))                                                  \
  BOTH(LNK_ROW("exe", proc_exe_path))                                                    \
  BOTH(REG_ROW("mounts", 0444, proc_mounts_file_ops))                                    \
  BOTH(REG_ROW("mountinfo", 0444, proc_mountinfo_file_ops))                              \
  PROCESS(REG_ROW("mountstats", 0400, proc_mountstats_file_ops))                         \
  BOTH(ONE_ROW("cgroup", 0444, proc_cgroup_show))                                        \
  BOTH(ONE_ROW("oom_score", 0444, proc_oom_score_show))                                  \
  BOTH(REG_ROW("oom_adj", 0644, proc_oom_adj_file_ops))                                  \
  BOTH(REG_ROW("oom_score_adj", 0644, proc_oom_score_adj_file_ops))                      \
  PROCESS(REG_ROW("coredump_filter", 0644, proc_coredump_filter_file_ops))               \
  BOTH(REG_ROW("uid_map", 0644, proc_uid_map_file_ops))                                  \
  BOTH(REG_ROW("gid_map", 0644, proc_gid_map_file_ops))                                  \
  BOTH(REG_ROW("projid_map", 0644, proc_projid_map_file_ops))                            \
  BOTH(REG_ROW("setgroups", 0644, proc_setgroups_file_ops))                              \
  PROCESS(REG_ROW("timerslack_ns", 0666, proc_timerslack_file_ops))                      \
  BOTH(ONE_ROW("arch_status", 0444, proc_arch_status_show))

// These four pick what PROC_TASK_ROWS expands to: keep or drop a row, and take the first or second
// form of a VARIANT row. One list thus yields both tables in the same order, and that order is
// also the readdir order.
#define ROW_KEPT(row) row,
#define ROW_LEFT_OUT(row)
#define ROW_FIRST(a, b) a,
#define ROW_SECOND(a, b) b,

static const struct proc_task_entry proc_per_process_entries[] = {PROC_TASK_ROWS(ROW_KEPT, ROW_KEPT, ROW_FIRST)};
static const struct proc_task_entry proc_per_thread_entries[] = {PROC_TASK_ROWS(ROW_KEPT, ROW_LEFT_OUT, ROW_SECOND)};
// The thread table lacks the five PROCESS rows: task, map_files, mountstats, coredump_filter and
// timerslack_ns, so 35 - 5 = 30. The same counts are written out in the link calculations below
// and have to change together.
static_assert(ARRAY_SIZE(proc_per_process_entries) == 35);
static_assert(ARRAY_SIZE(proc_per_thread_entries) == 30);

// Link counts of the two directories: 2 and one per subdirectory of the table.
static constexpr unsigned int table_links(const struct proc_task_entry *t, unsigned int n) {
  unsigned int links = 2;
  for (unsigned int i = 0; i < n; i++)
    if ((t[i].mode & S_IFMT) == S_IFDIR) links++;
  return links;
}
static constexpr unsigned int process_dir_links = table_links(proc_per_process_entries, 35);
static constexpr unsigned int thread_dir_links = table_links(proc_per_thread_entries, 30);
// The process table has six directories, task, fd, map_files, fdinfo, ns and net, giving 2 + 6 =
// 8. The thread table has four of them, giving 6.
static_assert(process_dir_links == 8 && thread_dir_links == 6);

// Turns one table row into an inode and attaches it to the dentry. It serves both lookup and
// readdir, so a name gets the same kind of inode whichever comes first.
static struct dentry *proc_table_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr) {
  const struct proc_task_entry *p = (const struct proc_task_entry *)ptr;
  struct inode *inode = proc_task_inode_make(dentry->d_sb, task, p->mode);
  if (!inode) return (struct dentry *)ERR_PTR(-ENOENT);
  if (S_ISDIR(inode->i_mode)) set_nlink(inode, 2);
  // Rows without inode operations of their own still need the setattr that refuses mode changes.
  static const struct inode_ops default_ops = {.setattr = proc_task_setattr};
  inode->i_op = p->iop ? p->iop : &default_ops;
  if (p->fop) inode->i_fop = p->fop;
  PROC_I(inode)->operation = p->op;
  // Applies the owner rule with the row's real mode, after the provisional owner set when the
  // inode was made.
  proc_task_inode_refresh(inode);
  d_set_d_op(dentry, &proc_task_dentry_ops);
  // This makes the inode visible to others, so the operations, the row pointer and the owner must
  // all be set before it.
  return d_splice_alias(inode, dentry);
}

static struct dentry *proc_table_lookup(struct inode *dir, struct dentry *dentry,
                                        const struct proc_task_entry *table, unsigned int n) {
  struct task_struct *task = proc_inode_task(dir);
  if (!task) return (struct dentry *)ERR_PTR(-ENOENT);
  struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
  for (unsigned int i = 0; i < n; i++) {
    // Comparing the lengths first means memcmp reads no further than both names reach, and a mere
    // prefix such as "stat" does not match "status".
    if (table[i].len == dentry->d_name.len && !memcmp(table[i].name, dentry->d_name.name, table[i].len)) {
      res = proc_table_instantiate(dentry, task, &table[i]);
      break;
    }
  }
  task_ref_put(task);
  return res;
}

static int proc_table_readdir(struct file *file, struct dir_context *ctx, const struct proc_task_entry *table,
                              unsigned int n) {
  struct task_struct *task = proc_inode_task(file_inode(file));
  if (!task) return -ENOENT;
  if (dir_emit_dots(file, ctx)) {
    // Positions 0 and 1 are the dot entries, so position 5 is row 3, which is "fdinfo" in the
    // process table.
    for (loff_t i = ctx->pos - 2; i >= 0 && i < n; i++) {
      const struct proc_task_entry *p = &table[i];
      // A full buffer ends the loop before the position moves, so the next call starts with the
      // very entry that did not fit.
      if (!proc_emit_cached(file, ctx, p->name, p->len, proc_table_instantiate, task, p)) break;
      ctx->pos++;
    }
  }
  task_ref_put(task);
  return 0;
}

// ---- /proc/<pid> -------------------------------------------------------------------------------

static int proc_process_dir_permission(struct inode *inode, int mask) {
  struct task_struct *task = proc_inode_task(inode);
  if (!task) return -ESRCH;
  struct proc_mount_info *info = proc_info_of(inode);
  bool visible = proc_process_visible(info, task, HIDEPID_NO_ACCESS);
  task_ref_put(task);
  // With HIDEPID_INVISIBLE the process must seem not to exist, hence -ENOENT; in the other modes
  // its presence is no secret and access is merely refused.
  if (!visible) return info->hide_pid == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
  return generic_permission(inode, mask);
}

static struct dentry *proc_process_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  return proc_table_lookup(dir, dentry, proc_per_process_entries, ARRAY_SIZE(proc_per_process_entries));
}
static int proc_process_dir_readdir(struct file *file, struct dir_context *ctx) {
  return proc_table_readdir(file, ctx, proc_per_process_entries, ARRAY_SIZE(proc_per_process_entries));
}
static struct dentry *proc_thread_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  return proc_table_lookup(dir, dentry, proc_per_thread_entries, ARRAY_SIZE(proc_per_thread_entries));
}
static int proc_thread_dir_readdir(struct file *file, struct dir_context *ctx) {
  return proc_table_readdir(file, ctx, proc_per_thread_entries, ARRAY_SIZE(proc_per_thread_entries));
}

static const struct inode_ops proc_process_dir_inode_ops = {
    .lookup = proc_process_dir_lookup,
    .permission = proc_process_dir_permission,
    .setattr = proc_task_setattr,
    .getattr = proc_task_getattr,
};
static const struct file_ops proc_process_dir_file_ops = PROC_DIR_FILE_OPS(proc_process_dir_readdir);
static const struct inode_ops proc_thread_dir_inode_ops = {
    .lookup = proc_thread_dir_lookup,
    .setattr = proc_task_setattr,
    .getattr = proc_task_getattr,
};
static const struct file_ops proc_thread_dir_file_ops = PROC_DIR_FILE_OPS(proc_thread_dir_readdir);

// Makes the directory of a process or of a single thread; the flag selects the operations, and
// through them the table, and the matching link count.
static struct dentry *proc_task_dir_instantiate(struct dentry *dentry, struct task_struct *task, bool thread) {
  struct inode *inode = proc_task_inode_make(dentry->d_sb, task, S_IFDIR | 0555);
  if (!inode) return (struct dentry *)ERR_PTR(-ENOENT);
  inode->i_op = thread ? &proc_thread_dir_inode_ops : &proc_process_dir_inode_ops;
  inode->i_fop = thread ? &proc_thread_dir_file_ops : &proc_process_dir_file_ops;
  inode->i_flags |= IF_IMMUTABLE;
  set_nlink(inode, thread ? thread_dir_links : process_dir_links);
  // Runs once the mode is in place, so the 0555 rule makes the task's effective ids the owner.
  proc_task_inode_refresh(inode);
  d_set_d_op(dentry, &proc_task_dentry_ops);
  return d_splice_alias(inode, dentry);
}

// This and the next function fit proc_task_dir_instantiate to the signature proc_emit_cached
// expects; a directory has no table row, so the last argument is unused.
static struct dentry *proc_process_dir_instantiate(struct dentry *dentry, struct task_struct *task, const void *) {
  return proc_task_dir_instantiate(dentry, task, false);
}
static struct dentry *proc_thread_dir_instantiate(struct dentry *dentry, struct task_struct *task, const void *) {
  return proc_task_dir_instantiate(dentry, task, true);
}

// Resolves a numeric name in the mount's pid namespace. It does not ask whether the task leads its
// group, so a thread id that the listing omits can still be opened by name.
struct dentry *proc_process_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  unsigned int nr = proc_name_to_number((const char *)dentry->d_name.name, dentry->d_name.len);
  if (nr == ~0u) return (struct dentry *)ERR_PTR(-ENOENT);
  struct proc_mount_info *info = proc_info_of(dir);
  // RCU keeps the task's memory valid between finding it and taking the reference; outside this
  // section the bare pointer could be stale.
  rcu_read_lock();
  struct task_struct *task = task_lookup_in_pid_ns((int)nr, info->pid_ns);
  if (task) task_ref_get(task);
  rcu_read_unlock();
  if (!task) return (struct dentry *)ERR_PTR(-ENOENT);
  struct dentry *res;
  // Only this mode hides a process at lookup. In the others the directory is created and the
  // permission and getattr checks decide later.
  if (info->hide_pid == HIDEPID_NOT_PTRACEABLE && !proc_process_visible(info, task, HIDEPID_INVISIBLE))
    res = (struct dentry *)ERR_PTR(-ENOENT);
  else
    res = proc_process_dir_instantiate(dentry, task, nullptr);
  task_ref_put(task);
  return res;
}

// Listing positions from here on encode the process id: process 1 is at 259. The two positions
// before it, 256 and 257, are "self" and "thread-self".
#define PROC_FIRST_PROCESS_POS 258
#define PROC_LISTING_END (PID_MAX_DEFAULT + PROC_FIRST_PROCESS_POS)

// The process with the smallest id at or above *tgid (a reference), or null.
static struct task_struct *proc_next_process(int *tgid, struct pid_namespace *ns) {
  rcu_read_lock();
  struct task_struct *found = nullptr;
  for (struct pid *pid; !found && (pid = pid_find_next_at_or_above(tgid, ns)); (*tgid)++) {
    // An id can belong to a thread that leads no group; it has no task of this type, and the
    // search moves on to the next id.
    found = pid_task(pid, PIDTYPE_TGID);
    if (found) {
      task_ref_get(found);
      // Leaving by break skips the increment, so *tgid still names the process found and the
      // caller can print it.
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

int proc_process_readdir(struct file *file, struct dir_context *ctx) {
  // A finished listing is parked at this position, so further calls return no entries.
  if (ctx->pos >= PROC_LISTING_END) return 0;
  if (ctx->pos == 256) {
    if (!dir_emit(ctx, "self", 4, self_inode_number, DT_LNK)) return 0;
    ctx->pos++;
  }
  if (ctx->pos == 257) {
    if (!dir_emit(ctx, "thread-self", 11, thread_self_inode_number, DT_LNK)) return 0;
    ctx->pos++;
  }
  struct proc_mount_info *info = proc_info_of(file_inode(file));
  // Resumes from the id in the position rather than from a count, so processes that start or end
  // between two calls do not shift the rest of the listing.
  int tgid = (int)(ctx->pos - PROC_FIRST_PROCESS_POS);
  for (struct task_struct *task; (task = proc_next_process(&tgid, info->pid_ns)); tgid++) {
    _cond_resched();
    if (proc_process_visible(info, task, HIDEPID_INVISIBLE)) {
      char name[12];
      unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%d", tgid);
      // The position is set before the entry is emitted: if the buffer is full, the next call
      // tries this same process again. Hidden processes are passed over.
      ctx->pos = tgid + PROC_FIRST_PROCESS_POS;
      if (!proc_emit_cached(file, ctx, name, len, proc_process_dir_instantiate, task, nullptr)) {
        task_ref_put(task);
        return 0;
      }
    }
    task_ref_put(task);
  }
  ctx->pos = PROC_LISTING_END;
  return 0;
}

unsigned int proc_process_count(void) { return (unsigned int)READ_ONCE(leader_count); }

struct pid *proc_dir_file_to_pid(struct file *file) {
  struct inode *inode = file_inode(file);
  // Recognises a process directory by its inode operations. Any other file gives -EBADF, and that
  // includes the directory of a single thread. On success the caller owns a pid reference.
  if (inode->i_op != &proc_process_dir_inode_ops) return (struct pid *)ERR_PTR(-EBADF);
  return get_pid(PROC_I(inode)->pid);
}

// ---- /proc/<pid>/task --------------------------------------------------------------------------

static struct dentry *proc_thread_list_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  struct task_struct *leader = proc_inode_task(dir);
  if (!leader) return (struct dentry *)ERR_PTR(-ENOENT);
  struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
  unsigned int nr = proc_name_to_number((const char *)dentry->d_name.name, dentry->d_name.len);
  if (nr != ~0u) {
    rcu_read_lock();
    struct task_struct *task = task_lookup_in_pid_ns((int)nr, proc_inode_pid_ns(dir));
    if (task) task_ref_get(task);
    rcu_read_unlock();
    if (task) {
      // The id may belong to any task in the namespace, so threads of other processes are turned
      // away with -ENOENT.
      if (same_thread_group(leader, task)) res = proc_thread_dir_instantiate(dentry, task, nullptr);
      task_ref_put(task);
    }
  }
  task_ref_put(leader);
  return res;
}

// The n-th thread of the group (a reference), or the thread the cursor names.
static struct task_struct *proc_thread_first(struct task_struct *start, u64 cursor, loff_t n,
                                             struct pid_namespace *ns) {
  struct task_struct *found = nullptr;
  rcu_read_lock();
  // The cursor is the id of the thread that did not fit last time, and 0 means there is none. The
  // group is compared again because that id may have passed to another process in the meantime.
  if (cursor && n) {
    struct task_struct *t = task_lookup_in_pid_ns((int)cursor, ns);
    if (t && same_thread_group(t, start)) found = t;
  }
  // Without a usable cursor the n-th thread is counted out from the leader. An n at or beyond the
  // thread count gives null, which ends the listing.
  if (!found && n < start->signal_group_ref->thread_count) {
    struct task_struct *leader = start->process_leader;
    struct task_struct *t = leader;
    for (; n > 0; n--) {
      t = next_thread(t);
      // Being back at the leader means the group is shorter than n. The break leaves n above 0, so
      // nothing is returned.
      if (t == leader) break;
    }
    if (n == 0) found = t;
  }
  if (found) task_ref_get(found);
  rcu_read_unlock();
  return found;
}

static int proc_thread_list_readdir(struct file *file, struct dir_context *ctx) {
  struct task_struct *start = proc_inode_task(file_inode(file));
  if (!start) return -ENOENT;
  if (!dir_emit_dots(file, ctx)) {
    task_ref_put(start);
    return 0;
  }
  struct pid_namespace *ns = proc_inode_pid_ns(file_inode(file));
  u64 cursor = file->f_version;
  // The cursor is good for one call; it is set again only if this one also stops early.
  file->f_version = 0;
  struct task_struct *task = proc_thread_first(start, cursor, ctx->pos - 2, ns);
  while (task) {
    int tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
    char name[12];
    unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%d", tid);
    if (!proc_emit_cached(file, ctx, name, len, proc_thread_dir_instantiate, task, nullptr)) {
      // Remembers the thread by id, since a count goes wrong when earlier threads exit: if two of
      // them leave, counting to the old position would skip two that were never listed.
      file->f_version = (u64)tid;
      task_ref_put(task);
      break;
    }
    ctx->pos++;
    struct task_struct *next = nullptr;
    rcu_read_lock();
    // The next thread is read only while this one still has its handler table; a thread that has
    // lost it ends the listing here. Arriving back at the leader ends it too.
    if (task->sighand) {
      struct task_struct *t = next_thread(task);
      if (t != task->process_leader) {
        next = t;
        task_ref_get(next);
      }
    }
    rcu_read_unlock();
    // The old thread is released only now because it was needed to find the next one, which
    // already has its own reference.
    task_ref_put(task);
    task = next;
  }
  task_ref_put(start);
  return 0;
}

static int proc_thread_list_getattr(const struct path *path, struct stat_record *stat, u32 request_mask,
                                    unsigned int flags) {
  struct inode *inode = d_inode(path->dentry);
  generic_fillattr(inode, stat);
  struct task_struct *task = proc_inode_task(inode);
  if (task) {
    // The inode starts with 2 links and each thread adds one for its directory, so a process with
    // 3 threads shows 5.
    stat->nlink += (u32)task->signal_group_ref->thread_count;
    task_ref_put(task);
  }
  return 0;
}

// ---- the end of a process ----------------------------------------------------------------------

void proc_process_flush(struct pid *pid) {
  // Drops the cached directories of an ended process so that they do not linger until memory runs
  // short. One active reference on the superblock is held and reused while consecutive inodes
  // share it.
  struct super_block *held = nullptr;
  while (!list_empty(&pid->inodes)) {
    struct proc_inode *ei = list_first_entry(&pid->inodes, struct proc_inode, pid_dir_link);
    // Each pass takes the first entry off the list, so the loop ends even when the inode is
    // skipped. The link is reinitialised so that proc_task_inode_unhook later finds it empty.
    list_del_init(&ei->pid_dir_link);
    struct inode *inode = &ei->vfs_inode;
    struct super_block *sb = inode->i_sb;
    if (sb != held) {
      // A zero count means the filesystem is already being shut down and disposes of its inodes
      // itself. The earlier reference, if there is one, stays in held.
      if (!atomic_inc_not_zero(&sb->s_active)) continue;
      if (held) deactivate_super(held);
      held = sb;
    }
    inode = igrab(inode);
    // igrab gives null for an inode that is already being freed; nothing is left to do for it.
    if (!inode) continue;
    struct dentry *alias = d_find_alias(inode);
    if (alias) {
      // Unhashes the directory together with the cached entries below it.
      d_invalidate(alias);
      dput(alias);
    }
    iput(inode);
  }
  // Comes after the last iput, because the superblock must outlive the inode references taken in
  // the loop.
  if (held) deactivate_super(held);
}
