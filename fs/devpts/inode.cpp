// Devpts: one instance per mount, each with its index allocator, its
// "ptmx" node (5,2) and one character node (136, index) per pseudo-terminal
// pair.  The kernel.pty limits bound the pairs of all instances together.
#include "nolvo/devpts_fs.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_super.h"
#include "nolvo/bug.h"
#include "nolvo/fsnotify.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kstrtox.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/nsproxy.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"

// Builds one devpts tree per mount and hands its pieces out for each pair. devpts_fill_super
// parses the options, makes the root and adds "ptmx". A caller then goes through devpts_acquire,
// devpts_new_index and devpts_pty_new, and undoes them with devpts_pty_kill, devpts_kill_index and
// devpts_release. The instance hangs off s_fs_private, and the s_active reference taken by
// devpts_acquire keeps it alive. One mutex covers the shared count and the index allocators, while
// the root's inode lock covers adding and removing nodes.
#define PTMX_MINOR 2
#define DEVPTS_DEFAULT_MODE 0600
#define DEVPTS_DEFAULT_PTMX_MODE 0000

struct devpts_instance {
  struct ida allocated_ptys;
  struct devpts_options opts;
  // Null until mknod_ptmx has added the node; update_ptmx_mode then has nothing to change.
  struct dentry *ptmx_dentry;
  struct super_block *sb;
};

// The count including the new pair must stay below this, so 4096 admits 4095 pairs.
int pty_limit = 4096;
// Subtracted from pty_limit for instances without opts.reserve: by default these are refused once
// the new count reaches 4096 - 1024 = 3072.
int pty_reserve = 1024;
int pty_count;
// With zero as the lower bound of both settings, pty_limit - pty_reserve cannot overflow: its
// least value is 0 - 2147483647.
static int pty_limit_max = 2147483647;

static DEFINE_MUTEX(allocated_ptys_lock);

struct sysctl_table pty_table[] = {
    {.name = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec_minmax,
     .extra1 = SYSCTL_ZERO, .extra2 = &pty_limit_max},
    {.name = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec_minmax,
     .extra1 = SYSCTL_ZERO, .extra2 = &pty_limit_max},
    {.name = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444, .handler = proc_dointvec},
    {},
};

static struct devpts_instance *DEVPTS_SB(struct super_block *sb) { return (struct devpts_instance *)sb->s_fs_private; }

// ---------------------------------------------------------------------------
// Options.

static bool in_initial_mount_namespace(void) {
  // A task whose nsproxy is null counts as outside the initial namespace.
  return current_task->nsproxy && init_task.nsproxy &&
         current_task->nsproxy->mount_space == init_task.nsproxy->mount_space;
}

// Resets opts to the defaults first, so an option left out of a remount falls back to its default
// instead of keeping its value. The first bad option ends the parse with -EINVAL, and what was
// read before it stays in opts. strsep cuts the text in place, so data must be writable; null
// gives the plain defaults.
int devpts_parse_options(char *data, bool mount, struct devpts_options *opts) {
  opts->uid_given = opts->gid_given = false;
  opts->uid = opts->gid = 0;
  opts->mode = DEVPTS_DEFAULT_MODE;
  opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
  opts->max = DEVPTS_NR_MAX;
  // Decided by the mounter's namespace; a remount leaves it alone.
  if (mount) opts->reserve = in_initial_mount_namespace();

  char *p;
  while (data && (p = strsep(&data, ",")) != nullptr) {
    if (!*p) continue;
    unsigned int v;
    int n;
    if (!strncmp(p, "uid=", 4)) {
      if (kstrtouint(p + 4, 10, &v)) return -EINVAL;
      u32 k = make_kuid(current_user_ns(), v);
      // An id without a mapping in the caller's user namespace comes back as -1.
      if (k == (u32)-1) return -EINVAL;
      opts->uid = k;
      opts->uid_given = true;
    } else if (!strncmp(p, "gid=", 4)) {
      if (kstrtouint(p + 4, 10, &v)) return -EINVAL;
      u32 k = make_kgid(current_user_ns(), v);
      if (k == (u32)-1) return -EINVAL;
      opts->gid = k;
      opts->gid_given = true;
    } else if (!strncmp(p, "mode=", 5)) {
      if (kstrtouint(p + 5, 8, &v)) return -EINVAL;
      // Octal, with the mask keeping file type bits out: 17777 becomes 7777, and "mode=8" has
      // already failed in kstrtouint.
      opts->mode = (u16)(v & 07777);
    } else if (!strncmp(p, "ptmxmode=", 9)) {
      if (kstrtouint(p + 9, 8, &v)) return -EINVAL;
      opts->ptmxmode = (u16)(v & 07777);
    } else if (!strcmp(p, "newinstance")) {
      // every mount is a new instance
    } else if (!strncmp(p, "max=", 4)) {
      if (kstrtoint(p + 4, 10, &n)) return -EINVAL;
      if (n < 0 || n > DEVPTS_NR_MAX) return -EINVAL;
      opts->max = n;
    } else {
      pr_err("devpts: called with bogus options\n");
      return -EINVAL;
    }
  }
  return 0;
}

void devpts_show_options_of(struct seq_file *m, const struct devpts_options *opts) {
  if (opts->uid_given) seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
  if (opts->gid_given) seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
  seq_printf(m, ",mode=%03o", opts->mode);
  seq_printf(m, ",ptmxmode=%03o", opts->ptmxmode);
  // Shown only when below the default: max=10 appears, max=1048576 does not.
  if (opts->max < DEVPTS_NR_MAX) seq_printf(m, ",max=%d", opts->max);
}

// ---------------------------------------------------------------------------
// The superblock.

static int mknod_ptmx(struct super_block *sb) {
  struct devpts_instance *fsi = DEVPTS_SB(sb);
  struct dentry *root = sb->s_root;
  int rc = 0;
  inode_lock(d_inode(root));
  if (fsi->ptmx_dentry) goto out;
  {
    struct dentry *dentry = d_alloc_name(root, "ptmx");
    if (!dentry) {
      pr_err("devpts: Unable to alloc dentry for ptmx node\n");
      rc = -ENOMEM;
      goto out;
    }
    struct inode *inode = new_inode(sb);
    if (!inode) {
      pr_err("devpts: Unable to alloc inode for ptmx node\n");
      dput(dentry);
      rc = -ENOMEM;
      goto out;
    }
    inode->i_ino = 2;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
    init_special_inode(inode, (unsigned short)(S_IFCHR | fsi->opts.ptmxmode), MKDEV(5, PTMX_MINOR));
    // The node belongs to the mounter; uid= and gid= apply only to the nodes of devpts_pty_new.
    inode->i_uid = current_cred()->fsuid;
    inode->i_gid = current_cred()->fsgid;
    d_add(dentry, inode);
    // The reference from d_alloc_name is kept on purpose. It pins the entry, which exists only in
    // the dentry cache, until kill_litter_super drops it.
    fsi->ptmx_dentry = dentry;
  }
out:
  inode_unlock(d_inode(root));
  return rc;
}

static void update_ptmx_mode(struct devpts_instance *fsi) {
  if (!fsi->ptmx_dentry) return;
  struct inode *inode = d_inode(fsi->ptmx_dentry);
  inode->i_mode = (u16)(S_IFCHR | fsi->opts.ptmxmode);
}

static int devpts_remount(struct super_block *sb, int *flags, char *data) {
  struct devpts_instance *fsi = DEVPTS_SB(sb);
  int err = devpts_parse_options(data, false, &fsi->opts);
  // Needed even when the parse failed, because opts.ptmxmode has been reset or changed by then:
  // "ptmxmode=640,bogus" returns -EINVAL and still leaves the node at 0640.
  update_ptmx_mode(fsi);
  return err;
}

static int devpts_show_options(struct seq_file *m, struct dentry *root) {
  devpts_show_options_of(m, &DEVPTS_SB(root->d_sb)->opts);
  return 0;
}

static const struct super_ops devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount,
    .show_options = devpts_show_options,
};

static int devpts_fill_super(struct super_block *sb, void *data, int silent) {
  // This flag would forbid opening device nodes, and apart from the root this file system holds
  // nothing else.
  sb->s_iflags &= ~SB_I_NODEV;
  sb->s_blocksize = 1024;
  sb->s_blocksize_bits = 10;
  sb->s_magic = DEVPTS_SUPER_MAGIC;
  sb->s_op = &devpts_sops;
  sb->s_time_granularity = 1;

  auto *fsi = (struct devpts_instance *)kzalloc(sizeof(struct devpts_instance), GFP_KERNEL);
  if (!fsi) return -ENOMEM;
  ida_init(&fsi->allocated_ptys);
  fsi->sb = sb;
  // Once stored here the instance belongs to the superblock, so the error returns below leave
  // freeing it to devpts_kill_sb.
  sb->s_fs_private = fsi;
  int err = devpts_parse_options((char *)data, true, &fsi->opts);
  if (err) return err;

  struct inode *inode = new_inode(sb);
  if (!inode) return -ENOMEM;
  inode->i_ino = 1;
  inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
  inode->i_mode = S_IFDIR | 0755;
  inode->i_op = &simple_dir_inode_operations;
  inode->i_fop = &simple_dir_operations;
  set_nlink(inode, 2);
  sb->s_root = d_make_root(inode);
  if (!sb->s_root) {
    pr_err("devpts: get root dentry failed\n");
    return -ENOMEM;
  }
  err = mknod_ptmx(sb);
  if (err) {
    dput(sb->s_root);
    // Cleared so that the teardown does not drop the same root again.
    sb->s_root = nullptr;
  }
  return err;
}

static struct dentry *devpts_mount(struct fs_type *type, int flags, const char *dev_name, void *data) {
  return mount_nodev(type, flags, data, devpts_fill_super);
}

static void devpts_kill_sb(struct super_block *sb) {
  struct devpts_instance *fsi = DEVPTS_SB(sb);
  // fsi is null when the allocation in devpts_fill_super failed; kfree accepts that too.
  if (fsi) ida_destroy(&fsi->allocated_ptys);
  kfree(fsi);
  sb->s_fs_private = nullptr;
  kill_litter_super(sb);
}

struct fs_type devpts_fs_type = {
    .name = "devpts",
    .flags = fs_type_userns_mountable,
    .mount = devpts_mount,
    .kill_sb = devpts_kill_sb,
};

// ---------------------------------------------------------------------------
// Services of the pseudo-terminal driver.

static bool is_devpts_root(const struct path *path) {
  // The magic alone is not enough: a bind mount of a single devpts node has it as well, but its
  // mnt_root is not the superblock's root.
  return path->mnt->mnt_sb->s_magic == DEVPTS_SUPER_MAGIC && path->dentry == path->mnt->mnt_root &&
         path->dentry == path->mnt->mnt_sb->s_root;
}

// The devpts root for an opened node: its own mount, or "pts" beside it.
static int devpts_ptmx_path(struct path *path) {
  if (path->mnt->mnt_sb->s_magic == DEVPTS_SUPER_MAGIC) return 0;
  if (devpts_find_pts_dir(path)) return -ENODEV;
  return is_devpts_root(path) ? 0 : -ENODEV;
}

// Returns the instance or an ERR_PTR. The s_active reference is taken while the path still pins
// the mount, so the superblock cannot go away in between. Each success needs one devpts_release.
struct devpts_instance *devpts_acquire(struct file *file) {
  struct path path = file->f_path;
  path_get(&path);
  struct devpts_instance *result;
  int err = devpts_ptmx_path(&path);
  if (err) {
    result = (struct devpts_instance *)ERR_PTR(err);
  } else {
    struct super_block *sb = path.mnt->mnt_sb;
    atomic_inc(&sb->s_active);
    result = DEVPTS_SB(sb);
  }
  path_put(&path);
  return result;
}

void devpts_release(struct devpts_instance *fsi) { deactivate_super(fsi->sb); }

struct mount *devpts_mntget(struct file *file, struct devpts_instance *fsi) {
  struct path path = file->f_path;
  path_get(&path);
  // A master file on a bind mount of its node: go up to the mount itself.
  while (path.mnt->mnt_root == path.dentry)
    if (follow_up(&path) == 0) break;
  int err = devpts_ptmx_path(&path);
  struct mount *result;
  if (err) {
    path_put(&path);
    return (struct mount *)ERR_PTR(err);
  }
  // The walk can end at another devpts than the one fsi came from, for example if a different one
  // now sits at "pts"; its mount must not be returned for this master.
  if (DEVPTS_SB(path.mnt->mnt_sb) != fsi) {
    path_put(&path);
    return (struct mount *)ERR_PTR(-ENODEV);
  }
  result = mntget(path.mnt);
  path_put(&path);
  return result;
}

int devpts_new_index(struct devpts_instance *fsi) {
  mutex_lock(&allocated_ptys_lock);
  // Counted first and taken back on failure. With pty_count at 2, a limit of 3 refuses (3 >= 3)
  // and a limit of 4 grants.
  int count = ++pty_count;
  int limit = fsi->opts.reserve ? pty_limit : pty_limit - pty_reserve;
  int index;
  // An instance mounted with max=0 has no index to hand out.
  if (count >= limit || fsi->opts.max <= 0) {
    pty_count--;
    index = -ENOSPC;
  } else {
    // The upper bound is inclusive, so max=2 yields indexes 0 and 1. The max <= 0 test above also
    // keeps -1 from being cast to a huge unsigned bound.
    index = ida_alloc_range(&fsi->allocated_ptys, 0, (unsigned int)fsi->opts.max - 1, GFP_KERNEL);
    if (index < 0) pty_count--;
  }
  mutex_unlock(&allocated_ptys_lock);
  return index;
}

// Undoes one successful devpts_new_index. Remove the node with devpts_pty_kill first: a freed
// index can be handed out at once, and its new owner would add the same name.
void devpts_kill_index(struct devpts_instance *fsi, int idx) {
  mutex_lock(&allocated_ptys_lock);
  ida_free(&fsi->allocated_ptys, (unsigned int)idx);
  pty_count--;
  mutex_unlock(&allocated_ptys_lock);
}

// The returned dentry carries the reference that devpts_pty_kill drops; on failure it is an
// ERR_PTR and the index stays with the caller.
struct dentry *devpts_pty_new(struct devpts_instance *fsi, int index, void *priv) {
  struct super_block *sb = fsi->sb;
  struct dentry *root = sb->s_root;
  struct inode *inode = new_inode(sb);
  if (!inode) return (struct dentry *)ERR_PTR(-ENOMEM);
  // Numbers 1 and 2 are the root and "ptmx", so index 0 gets 3 and index 1 gets 4.
  inode->i_ino = (unsigned long)index + 3;
  inode->i_uid = fsi->opts.uid_given ? fsi->opts.uid : current_cred()->fsuid;
  inode->i_gid = fsi->opts.gid_given ? fsi->opts.gid : current_cred()->fsgid;
  inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
  init_special_inode(inode, (unsigned short)(S_IFCHR | fsi->opts.mode),
                     MKDEV(UNIX98_PTY_SLAVE_MAJOR, (unsigned int)index));
  char s[12];
  snprintf(s, sizeof(s), "%d", index);
  inode_lock(d_inode(root));
  struct dentry *dentry = d_alloc_name(root, s);
  if (dentry) {
    // Set before d_add makes the name visible, so whoever finds the node also finds its data.
    dentry->d_fsdata = priv;
    d_add(dentry, inode);
    fsnotify_hook_create(d_inode(root), dentry);
  } else {
    // No dentry has taken over the inode yet, so it must be dropped here.
    iput(inode);
    dentry = (struct dentry *)ERR_PTR(-ENOMEM);
  }
  inode_unlock(d_inode(root));
  return dentry;
}

void *devpts_get_priv(struct dentry *dentry) {
  if (dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC) return nullptr;
  return dentry->d_fsdata;
}

void devpts_pty_kill(struct dentry *dentry) {
  WARN_ON_ONCE(dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC);
  struct inode *dir = d_inode(dentry->d_parent);
  inode_lock(dir);
  // A file may still hold the dentry after this; devpts_get_priv then returns null rather than a
  // pointer to data that may be gone.
  dentry->d_fsdata = nullptr;
  drop_nlink(d_inode(dentry));
  // Unhashes the name so that a later pair with the same index can add it again.
  d_drop(dentry);
  fsnotify_hook_delete(dir, dentry, false);
  inode_unlock(dir);
  dput(dentry);
}

static int __init devpts_init(void) {
  int err = register_filesystem(&devpts_fs_type);
  // The limits appear only if the file system itself was registered.
  if (!err) register_sysctl("kernel/pty", pty_table);
  return err;
}
fs_initcall(devpts_init);
