// The proc filesystem: its type with the "gid", "hidepid" and "subset"
// options, the superblock with its root directory and the "self" and
// "thread-self" links, the proc_inode life cycle, and start-up.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_parser.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/libfs.h"
#include "nolvo/namei.h"
#include "nolvo/pagemap.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "internal.h"
#include "../../startup/boot_services.h"

struct proc_dir_entry proc_root_entry = {
    .active_users = ATOMIC_INIT(0),
    .refcount = REFCOUNT_INIT(1),
    .openers = LIST_HEAD_INIT(proc_root_entry.openers),
    .inode_ops = &proc_root_dir_inode_ops,
    .dir_ops = &proc_root_dir_file_ops,
    .dentry_ops = &proc_entry_dentry_ops,
    .inode_number = 1,
    .link_count = 2,
    .parent = &proc_root_entry,
    .name = proc_root_entry.inline_name,
    .mode = S_IFDIR | 0555,
    .name_length = 5,
    .inline_name = "/proc",
};

unsigned int self_inode_number, thread_self_inode_number;
static struct kmem_cache *proc_inode_cache;

// ---- the proc_inode life cycle -----------------------------------------------------------------

static struct inode *proc_inode_alloc(struct super_block *sb) {
  struct proc_inode *ei = (struct proc_inode *)kmem_cache_alloc(proc_inode_cache, GFP_KERNEL);
  if (!ei) return nullptr;
  ei->pid = nullptr;
  ei->fd = 0;
  ei->operation = nullptr;
  ei->entry = nullptr;
  ei->sysctl_header = nullptr;
  ei->sysctl_entry = nullptr;
  INIT_HLIST_NODE(&ei->sibling_link);
  INIT_LIST_HEAD(&ei->pid_dir_link);
  ei->ns_ops = nullptr;
  return &ei->vfs_inode;
}

static void proc_inode_free(struct inode *inode) { kmem_cache_free(proc_inode_cache, PROC_I(inode)); }

static void proc_inode_evict(struct inode *inode) {
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
  struct proc_inode *ei = PROC_I(inode);
  if (ei->pid) proc_task_inode_unhook(ei);
  if (ei->entry) {
    proc_entry_put(ei->entry);
    ei->entry = nullptr;
  }
  struct sysctl_table_header *head = ei->sysctl_header;
  if (head) {
    ei->sysctl_header = nullptr;
    sysctl_inode_evict(inode, head);
  }
}

static void proc_inode_once(void *obj) { inode_init_once(&((struct proc_inode *)obj)->vfs_inode); }

// ---- options ------------------------------------------------------------------------------------

struct proc_mount_context {
  struct pid_namespace *pid_ns;
  u32 pid_gid;
  int hide_pid;
  int pid_only;
  unsigned int mask;
};

enum { Opt_gid, Opt_hidepid, Opt_subset };

static const struct fs_parameter_spec proc_fs_parameters[] = {
    fsparam_u32("gid", Opt_gid),
    fsparam_string("hidepid", Opt_hidepid),
    fsparam_string("subset", Opt_subset),
    {},
};

static bool valid_hidepid(unsigned int value) {
  return value == HIDEPID_OFF || value == HIDEPID_NO_ACCESS || value == HIDEPID_INVISIBLE ||
         value == HIDEPID_NOT_PTRACEABLE;
}

static int proc_parse_hidepid_param(struct fs_context *fc, struct fs_parameter *param) {
  struct proc_mount_context *ctx = (struct proc_mount_context *)fc->fs_private;
  if (param->type != fs_value_is_string) {
    errorf(fc, "proc: unexpected type of hidepid value\n");
    return -EINVAL;
  }
  unsigned int base = 0;
  if (!kstrtouint(param->string, base, &base)) {
    if (!valid_hidepid(base)) {
      errorf(fc, "proc: unknown value of hidepid - %s\n", param->string);
      return -EINVAL;
    }
    ctx->hide_pid = (int)base;
    return 0;
  }
  static const struct constant_table words[] = {
      {"off", HIDEPID_OFF}, {"noaccess", HIDEPID_NO_ACCESS}, {"invisible", HIDEPID_INVISIBLE},
      {"ptraceable", HIDEPID_NOT_PTRACEABLE}, {}};
  int v = lookup_constant(words, param->string, -1);
  if (v < 0) {
    errorf(fc, "proc: unknown value of hidepid - %s\n", param->string);
    return -EINVAL;
  }
  ctx->hide_pid = v;
  return 0;
}

static int proc_parse_subset_param(struct fs_context *fc, char *value) {
  struct proc_mount_context *ctx = (struct proc_mount_context *)fc->fs_private;
  while (value) {
    char *item = value;
    char *comma = strchr(value, ',');
    if (comma) *comma = '\0';
    value = comma ? comma + 1 : nullptr;
    if (*item == '\0') continue;
    if (strcmp(item, "pid") != 0) {
      errorf(fc, "proc: unsupported subset option - %s\n", item);
      return -EINVAL;
    }
    ctx->pid_only = 1;
  }
  return 0;
}

static int proc_mount_parse_param(struct fs_context *fc, struct fs_parameter *param) {
  struct proc_mount_context *ctx = (struct proc_mount_context *)fc->fs_private;
  struct fs_parse_result result;
  int opt = fs_parse(fc, proc_fs_parameters, param, &result);
  if (opt < 0) return opt;
  switch (opt) {
  case Opt_gid:
    ctx->pid_gid = result.uint_32;
    break;
  case Opt_hidepid:
    if (proc_parse_hidepid_param(fc, param)) return -EINVAL;
    break;
  case Opt_subset:
    if (proc_parse_subset_param(fc, param->string) < 0) return -EINVAL;
    break;
  default:
    return -EINVAL;
  }
  ctx->mask |= 1u << opt;
  return 0;
}

static void proc_mount_apply_options(struct proc_mount_info *fs_info, struct proc_mount_context *ctx,
                                     struct user_namespace *user_ns) {
  if (ctx->mask & (1u << Opt_gid)) fs_info->pid_gid = make_kgid(user_ns, ctx->pid_gid);
  if (ctx->mask & (1u << Opt_hidepid)) fs_info->hide_pid = ctx->hide_pid;
  if (ctx->mask & (1u << Opt_subset)) fs_info->pid_only = ctx->pid_only;
}

// ---- the links "self" and "thread-self" ---------------------------------------------------------

static const char *proc_link_text(struct dentry *dentry, struct inode *inode, struct link_done *done, bool thread) {
  struct pid_namespace *ns = proc_info_of(inode)->pid_ns;
  if (current_task->flags & PF_IO_WORKER) return (const char *)ERR_PTR(-EOPNOTSUPP);
  int tgid = task_tgid_nr_ns(current_task, ns);
  if (!tgid) return (const char *)ERR_PTR(-ENOENT);
  int pid = thread ? __task_pid_nr_ns(current_task, PIDTYPE_PID, ns) : 0;
  if (thread && !pid) return (const char *)ERR_PTR(-ENOENT);
  size_t size = thread ? 22 + 6 : 11;
  char *name = (char *)kmalloc(size, dentry ? GFP_KERNEL : GFP_ATOMIC);
  if (!name) return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
  if (thread)
    snprintf(name, size, "%u/task/%u", (unsigned int)tgid, (unsigned int)pid);
  else
    snprintf(name, size, "%u", (unsigned int)tgid);
  link_done_set(done, kfree_link, name);
  return name;
}

static const char *proc_self_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  return proc_link_text(dentry, inode, done, false);
}
static const char *proc_thread_self_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  return proc_link_text(dentry, inode, done, true);
}

static const struct inode_ops proc_self_inode_ops = {.get_link = proc_self_get_link};
static const struct inode_ops proc_thread_self_inode_ops = {.get_link = proc_thread_self_get_link};

static int proc_link_create(struct super_block *s, const char *name, unsigned int ino, const struct inode_ops *ops,
                            struct dentry **out) {
  struct inode *root_inode = d_inode(s->s_root);
  int ret = -ENOMEM;
  inode_lock(root_inode);
  struct dentry *self = d_alloc_name(s->s_root, name);
  if (self) {
    struct inode *inode = new_inode(s);
    if (inode) {
      inode->i_ino = ino;
      inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
      inode->i_mode = S_IFLNK | 0777;
      inode->i_uid = 0;
      inode->i_gid = 0;
      inode->i_op = ops;
      d_add(self, inode);
      ret = 0;
    } else {
      dput(self);
    }
  }
  inode_unlock(root_inode);
  if (ret)
    pr_err("proc_fill_super: can't allocate /proc/%s\n", name);
  else
    *out = self;
  return ret;
}

// ---- the superblock -----------------------------------------------------------------------------

static int proc_mount_show_options(struct seq_file *seq, struct dentry *root) {
  struct proc_mount_info *fs_info = proc_sb_info(root->d_sb);
  if (fs_info->pid_gid) seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, fs_info->pid_gid));
  if (fs_info->hide_pid != HIDEPID_OFF) {
    const char *text;
    switch (fs_info->hide_pid) {
    case HIDEPID_NO_ACCESS: text = "noaccess"; break;
    case HIDEPID_INVISIBLE: text = "invisible"; break;
    case HIDEPID_NOT_PTRACEABLE: text = "ptraceable"; break;
    default:
      WARN_ONCE(1, "bad hide_pid value: %d\n", fs_info->hide_pid);
      text = "unknown";
      break;
    }
    seq_printf(seq, ",hidepid=%s", text);
  }
  if (fs_info->pid_only) seq_printf(seq, ",subset=%s", "pid");
  return 0;
}

static const struct super_ops proc_super_ops = {
    .alloc_inode = proc_inode_alloc,
    .free_inode = proc_inode_free,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_inode_evict,
    .statfs = simple_statfs,
    .show_options = proc_mount_show_options,
};

static int proc_mount_fill_super(struct super_block *s, struct fs_context *fc) {
  struct proc_mount_context *ctx = (struct proc_mount_context *)fc->fs_private;
  struct proc_mount_info *fs_info = (struct proc_mount_info *)kzalloc(sizeof(*fs_info), GFP_KERNEL);
  if (!fs_info) return -ENOMEM;
  fs_info->pid_ns = get_pid_ns(ctx->pid_ns);
  proc_mount_apply_options(fs_info, ctx, current_user_ns());
  s->s_fs_private = fs_info;
  s->s_flags |= SB_NODIRATIME | 0x2 | 0x8;  // no set-id programs, no execution
  s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
  s->s_blocksize = 1024;
  s->s_blocksize_bits = 10;
  s->s_magic = PROC_SUPER_MAGIC;
  s->s_op = &proc_super_ops;
  s->s_time_granularity = 1;
  s->s_stack_depth = FS_MAX_STACK_DEPTH;  // nothing stacks on /proc
  s->s_shrinker.seek_cost = 0;
  proc_entry_get(&proc_root_entry);
  struct inode *root_inode = proc_entry_make_inode(s, &proc_root_entry);
  if (!root_inode) {
    pr_err("proc_fill_super: get root inode failed\n");
    return -ENOMEM;
  }
  s->s_root = d_make_root(root_inode);
  if (!s->s_root) {
    pr_err("proc_fill_super: allocate dentry failed\n");
    return -ENOMEM;
  }
  int ret = proc_link_create(s, "self", self_inode_number, &proc_self_inode_ops, &fs_info->self_dentry);
  if (ret) return ret;
  return proc_link_create(s, "thread-self", thread_self_inode_number, &proc_thread_self_inode_ops,
                          &fs_info->thread_self_dentry);
}

static int proc_mount_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, proc_mount_fill_super); }

static int proc_mount_reconfigure(struct fs_context *fc) {
  struct super_block *sb = fc->root->d_sb;
  sync_filesystem(sb);
  proc_mount_apply_options(proc_sb_info(sb), (struct proc_mount_context *)fc->fs_private, current_user_ns());
  return 0;
}

static void proc_mount_context_free(struct fs_context *fc) {
  struct proc_mount_context *ctx = (struct proc_mount_context *)fc->fs_private;
  if (!ctx) return;
  if (ctx->pid_ns) put_pid_ns(ctx->pid_ns);
  kfree(ctx);
}

static const struct fs_context_callbacks proc_mount_context_ops = {
    .free = proc_mount_context_free,
    .parse_param = proc_mount_parse_param,
    .get_tree = proc_mount_get_tree,
    .reconfigure = proc_mount_reconfigure,
};

static int proc_mount_context_init(struct fs_context *fc) {
  struct proc_mount_context *ctx = (struct proc_mount_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  ctx->pid_ns = get_pid_ns(task_active_pid_ns(current_task));
  struct user_namespace *user_ns = get_user_ns(ctx->pid_ns->owner_ns);
  put_user_ns(fc->user_ns);
  fc->user_ns = user_ns;
  fc->fs_private = ctx;
  fc->ops = &proc_mount_context_ops;
  return 0;
}

static void proc_mount_kill(struct super_block *sb) {
  struct proc_mount_info *fs_info = proc_sb_info(sb);
  if (!fs_info) {
    kill_anon_super(sb);
    return;
  }
  dput(fs_info->self_dentry);
  dput(fs_info->thread_self_dentry);
  kill_anon_super(sb);
  put_pid_ns(fs_info->pid_ns);
  kfree(fs_info);
}

struct fs_type proc_fs_type = {
    .name = "proc",
    .flags = fs_type_userns_mountable | 0x10,
    .init_fs_context = proc_mount_context_init,
    .parameters = proc_fs_parameters,
    .kill_sb = proc_mount_kill,
};

// ---- the root directory -------------------------------------------------------------------------

static struct dentry *proc_root_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  struct dentry *found = proc_process_lookup(dir, dentry, flags);
  if (!IS_ERR(found)) return found;
  return proc_dir_lookup_entry(dir, dentry, flags);
}

static int proc_root_dir_readdir(struct file *file, struct dir_context *ctx) {
  if (ctx->pos < 256) {
    int ret = proc_dir_readdir(file, ctx);
    if (ret <= 0) return ret;
    ctx->pos = 256;
  }
  int ret = proc_process_readdir(file, ctx);
  return ret < 0 ? ret : 0;
}

static int proc_root_dir_getattr(const struct path *path, struct stat_record *stat, u32 request_mask,
                                 unsigned int query_flags) {
  generic_fillattr(d_inode(path->dentry), stat);
  stat->nlink = proc_root_entry.link_count + proc_process_count();
  return 0;
}

const struct inode_ops proc_root_dir_inode_ops = {
    .lookup = proc_root_dir_lookup,
    .getattr = proc_root_dir_getattr,
};
const struct file_ops proc_root_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_root_dir_readdir,
};

// ---- start-up -----------------------------------------------------------------------------------

void __init proc_root_setup(void) {
  proc_inode_cache = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
                                       SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC, proc_inode_once);
  pde_opener_cache = kmem_cache_create("pde_opener", sizeof(struct pde_opener), 0, SLAB_ACCOUNT | SLAB_PANIC, nullptr);
  proc_dir_entry_cache = kmem_cache_create_usercopy("proc_dir_entry", sizeof(struct proc_dir_entry), 0, SLAB_PANIC,
                                                    offsetof(struct proc_dir_entry, inline_name), PROC_INLINE_NAME,
                                                    nullptr);
  if (proc_inode_number_alloc(&self_inode_number) || proc_inode_number_alloc(&thread_self_inode_number))
    panic("proc: no inode numbers for the links\n");
  proc_symlink("mounts", nullptr, "self/mounts");
  proc_net_setup();
  proc_mkdir("fs", nullptr);
  proc_mkdir("driver", nullptr);
  proc_create_mount_point("fs/nfsd");
  proc_tty_init();
  proc_mkdir("bus", nullptr);
  proc_sys_init();
  register_filesystem(&proc_fs_type);
}
