// The BPF filesystem "bpf", mounted on /sys/fs/bpf by user space: an
// in-memory tree of directories, symbolic links, hard links and pinned BPF
// objects.  A pinned program, map or link is a regular file whose inode
// holds a reference on the object; opening the path through the bpf() call
// yields a new descriptor.  Maps with BTF read as a text view.
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_parser.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/kmod.h"
#include "nolvo/kobject.h"
#include "nolvo/libfs.h"
#include "nolvo/mutex.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/pagemap.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/uaccess.h"
#include "nolvo/vfs_file_io.h"

namespace {

constexpr unsigned long BPF_FS_MAGIC = 0xcafe4a11;

enum class bpf_obj_kind { unspec, prog, map, link };

// Empty operation tables that mark what an object inode holds.
const struct inode_ops bpf_prog_iops = {};
const struct inode_ops bpf_map_iops = {};
const struct inode_ops bpf_link_iops = {};
extern const struct inode_ops bpf_dir_iops;

DEFINE_MUTEX(bpf_preload_lock);

struct bpf_mount_opts {
  u16 mode;
};

// Compares the address of the operation table, so the three empty tables have to remain separate
// objects. Directories and symbolic links come out as unspec, which callers take as "not a pinned
// object".
bpf_obj_kind kind_of_inode(const struct inode *inode) {
  if (inode->i_op == &bpf_prog_iops) return bpf_obj_kind::prog;
  if (inode->i_op == &bpf_map_iops) return bpf_obj_kind::map;
  if (inode->i_op == &bpf_link_iops) return bpf_obj_kind::link;
  return bpf_obj_kind::unspec;
}

// Makes directories, regular files and symbolic links; any other type gets -EINVAL. Failure is an
// error pointer, never null, and the caller still has to set the operations.
struct inode *bpf_get_inode(struct super_block *sb, const struct inode *dir, unsigned short mode) {
  switch (mode & S_IFMT) {
  case S_IFDIR: case S_IFREG: case S_IFLNK: break;
  default: return (struct inode *)ERR_PTR(-EINVAL);
  }
  struct inode *inode = new_inode(sb);
  if (!inode) return (struct inode *)ERR_PTR(-ENOSPC);
  inode->i_ino = get_next_ino();
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  inode_init_owner(inode, dir, mode);
  return inode;
}

void bpf_dentry_finalize(struct dentry *dentry, struct inode *inode, struct inode *dir) {
  d_instantiate(dentry, inode);
  // The extra reference keeps the entry in the dentry cache. There is no disk to read it back
  // from, so without it the name could vanish under memory pressure.
  dget(dentry);
  dir->i_mtime = dir->i_ctime = current_time(dir);
}

// ---- object files ------------------------------------------------------------------------------

// Programs, links and maps without a text view cannot be opened as files.
int bpffs_obj_open(struct inode *, struct file *) { return -EIO; }
const struct file_ops bpffs_obj_fops = {.open = bpffs_obj_open};

// The text view of a map: a key buffer and whether the walk has ended.
struct map_iter {
  void *key;
  bool done;
};

struct bpf_map *seq_map(struct seq_file *m) { return (struct bpf_map *)file_inode(m->file)->i_private; }
struct map_iter *seq_iter(struct seq_file *m) { return (struct map_iter *)m->private_data; }

// Moves to the key after v. The header token stands for "before the first key", so the step after
// it passes a null previous key. iter->key is both the input and the output of map_get_next_key.
// For a map with keys 0 and 1 the sequence is token, 0, 1, end.
void *map_seq_next(struct seq_file *m, void *v, loff_t *pos) {
  struct bpf_map *map = seq_map(m);
  struct map_iter *iter = seq_iter(m);
  (*pos)++;
  if (iter->done) return nullptr;
  void *prev_key = v == SEQ_START_TOKEN ? nullptr : iter->key;
  rcu_read_lock();
  if (map->ops->map_get_next_key(map, prev_key, iter->key)) {
    // Remembered across reads: otherwise map_seq_start, seeing a nonzero position, would hand out
    // the last key again.
    iter->done = true;
    v = nullptr;
  } else {
    v = iter->key;
  }
  rcu_read_unlock();
  return v;
}

void *map_seq_start(struct seq_file *m, loff_t *pos) {
  if (seq_iter(m)->done) return nullptr;
  // Position 0 is the header. At a later position the key buffer still holds the current key, so a
  // new read resumes without walking the map from its start.
  return *pos ? seq_iter(m)->key : SEQ_START_TOKEN;
}

void map_seq_stop(struct seq_file *, void *) {}

int map_seq_show(struct seq_file *m, void *v) {
  struct bpf_map *map = seq_map(m);
  // The token carries no key, so it has to be caught before the map's own show function, which
  // would take it for one.
  if (v == SEQ_START_TOKEN) {
    seq_puts(m, "# WARNING!! The output is for debug purpose only\n");
    seq_puts(m, "# WARNING!! The output format will change\n");
  } else {
    map->ops->map_seq_show_elem(map, v, m);
  }
  return 0;
}

const struct seq_ops bpffs_map_seq_ops = {
    .start = map_seq_start,
    .stop = map_seq_stop,
    .next = map_seq_next,
    .show = map_seq_show,
};

int bpffs_map_open(struct inode *inode, struct file *file) {
  struct bpf_map *map = (struct bpf_map *)inode->i_private;
  auto *iter = (struct map_iter *)kzalloc(sizeof(struct map_iter), GFP_USER | __GFP_NOWARN);
  if (!iter) return -ENOMEM;
  // A map without keys still gets one byte, so the buffer is a real allocation and the null test
  // means out of memory.
  iter->key = kzalloc(map->key_size ? map->key_size : 1, GFP_USER | __GFP_NOWARN);
  if (!iter->key) {
    kfree(iter);
    return -ENOMEM;
  }
  // seq_open creates the seq_file in file->private_data, so the iterator can be attached only
  // after it. On failure release is not called, so both allocations are freed here.
  int err = seq_open(file, &bpffs_map_seq_ops);
  if (err) {
    kfree(iter->key);
    kfree(iter);
    return err;
  }
  ((struct seq_file *)file->private_data)->private_data = iter;
  return 0;
}

int bpffs_map_release(struct inode *inode, struct file *file) {
  // The iterator is reached through the seq_file, so it must be fetched and freed before
  // seq_release takes that away.
  struct map_iter *iter = seq_iter((struct seq_file *)file->private_data);
  kfree(iter->key);
  kfree(iter);
  return seq_release(inode, file);
}

const struct file_ops bpffs_map_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = bpffs_map_open,
    .release = bpffs_map_release,
};

// Both parts are needed: type information to describe the value and a map kind that can print an
// element.
bool map_has_text_view(const struct bpf_map *map) {
  return (map->value_btf_id || map->kernel_value_btf_id) && map->ops->map_seq_show_elem;
}

// Creates the object inode of a new entry.
int bpf_mkobj_ops(struct dentry *dentry, unsigned short mode, void *raw, const struct inode_ops *iops,
                  const struct file_ops *fops) {
  struct inode *dir = dentry->d_parent->d_inode;
  struct inode *inode = bpf_get_inode(dir->i_sb, dir, mode);
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  inode->i_op = iops;
  inode->i_fop = fops;
  // The inode takes over the caller's reference and no new one is taken. If this function fails,
  // the reference is still the caller's to drop.
  inode->i_private = raw;
  bpf_dentry_finalize(dentry, inode, dir);
  return 0;
}

int bpf_mkprog(struct dentry *dentry, unsigned short mode, void *arg) {
  return bpf_mkobj_ops(dentry, mode, arg, &bpf_prog_iops, &bpffs_obj_fops);
}

int bpf_mkmap(struct dentry *dentry, unsigned short mode, void *arg) {
  struct bpf_map *map = (struct bpf_map *)arg;
  // The choice is made once, at pinning, and stays with the inode.
  return bpf_mkobj_ops(dentry, mode, arg, &bpf_map_iops, map_has_text_view(map) ? &bpffs_map_fops : &bpffs_obj_fops);
}

// A pinned iterator link opens a new iteration; other links refuse opening.
int bpf_mklink(struct dentry *dentry, unsigned short mode, void *arg) {
  const struct file_ops *fops = bpf_link_is_iter((struct bpf_link *)arg) ? &bpf_iter_fops : &bpffs_obj_fops;
  return bpf_mkobj_ops(dentry, mode, arg, &bpf_link_iops, fops);
}

// ---- directories -------------------------------------------------------------------------------

// Dotted names are kept for the entries the preload service makes while the root has no permission bits.
struct dentry *bpf_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  // While bpf_fill_super populates the root its permission bits are zero and a dotted name passes.
  // Later, with a mode such as 01777, looking up "maps.debug" there gives -EPERM, which also stops
  // users from creating such names.
  if (strchr((const char *)dentry->d_name.name, '.') && (dir->i_mode & 07777)) return (struct dentry *)ERR_PTR(-EPERM);
  return simple_lookup(dir, dentry, flags);
}

int bpf_mkdir(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  struct inode *inode = bpf_get_inode(dir->i_sb, dir, (unsigned short)(mode | S_IFDIR));
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  inode->i_op = &bpf_dir_iops;
  inode->i_fop = &simple_dir_operations;
  // A directory has two links from the start, its name and its own "."; the parent gains one for
  // the child's "..".
  inc_nlink(inode);
  inc_nlink(dir);
  bpf_dentry_finalize(dentry, inode, dir);
  return 0;
}

int bpf_symlink(struct inode *dir, struct dentry *dentry, const char *target) {
  // The caller's string may not outlive the call, so the inode gets its own copy, which
  // bpf_free_inode releases.
  char *link = kstrdup(target, GFP_USER | __GFP_NOWARN);
  if (!link) return -ENOMEM;
  struct inode *inode = bpf_get_inode(dir->i_sb, dir, S_IFLNK | 0777);
  if (IS_ERR(inode)) {
    kfree(link);
    return (int)PTR_ERR(inode);
  }
  inode->i_op = &simple_symlink_inode_operations;
  inode->i_link = link;
  bpf_dentry_finalize(dentry, inode, dir);
  return 0;
}

// There is no create operation, so an ordinary open cannot make files here; object files come from
// bpf_obj_do_pin. The table's address also tells that function whether a directory belongs to this
// filesystem.
const struct inode_ops bpf_dir_iops = {
    .lookup = bpf_lookup,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = bpf_symlink,
    .mkdir = bpf_mkdir,
    .rmdir = simple_rmdir,
};

// ---- the superblock ----------------------------------------------------------------------------

// The object reference goes with the inode's eviction, in task context
// (dropping a map's user reference may clear its program slots).
void bpf_evict_inode(struct inode *inode) {
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
  void *raw = inode->i_private;
  // Each kind is dropped by the counterpart of how it was taken. A map goes through its user
  // reference, because pinning counts as a user and not just as a holder of memory. Directories
  // and links have nothing to drop.
  switch (kind_of_inode(inode)) {
  case bpf_obj_kind::prog: bpf_prog_put((struct bpf_prog *)raw); break;
  case bpf_obj_kind::map: bpf_map_drop_user_ref((struct bpf_map *)raw); break;
  case bpf_obj_kind::link: bpf_link_drop((struct bpf_link *)raw); break;
  case bpf_obj_kind::unspec: break;
  }
  inode->i_private = nullptr;
}

void bpf_free_inode(struct inode *inode) {
  // Only symbolic links own a string in i_link. It goes together with the inode memory rather than
  // at eviction.
  if (S_ISLNK(inode->i_mode)) kfree(inode->i_link);
  free_inode_nonrcu(inode);
}

int bpf_show_options(struct seq_file *m, struct dentry *root) {
  // The mask leaves out the sticky bit, which bpf_fill_super always sets, so the default 0777
  // prints nothing and a mode of 0700 shows as ",mode=700".
  unsigned int mode = d_inode(root)->i_mode & 06777;
  if (mode != 0777) seq_printf(m, ",mode=%o", mode);
  return 0;
}

// generic_delete_inode makes an inode go away with its last reference instead of staying cached,
// so removing the last pin releases the object promptly.
const struct super_ops bpf_super_ops = {
    .free_inode = bpf_free_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = bpf_evict_inode,
    .statfs = simple_statfs,
    .show_options = bpf_show_options,
};

enum { OPT_MODE };

// The value is read as octal, so "mode=755" means 0755. The empty entry ends the table.
const struct fs_parameter_spec bpf_fs_parameters[] = {
    fsparam_u32oct("mode", OPT_MODE),
    {},
};

int bpf_parse_param(struct fs_context *fc, struct fs_parameter *param) {
  auto *opts = (struct bpf_mount_opts *)fc->fs_private;
  struct fs_parse_result result;
  int opt = fs_parse(fc, bpf_fs_parameters, param, &result);
  // Parameters the filesystem does not know are ignored; the source stays the VFS's.
  if (opt == -ENOPARAM) return strcmp(param->key, "source") == 0 ? -ENOPARAM : 0;
  if (opt < 0) return opt;
  // Keeps permission, set-id and sticky bits only, since bpf_fill_super ors the value into i_mode
  // and a stray higher bit would change the file type.
  if (opt == OPT_MODE) opts->mode = (u16)(result.uint_32 & 07777);
  return 0;
}

// Population by the preload service: no module of this system provides one, so the module request finds none
// and population stops quietly.
void populate_bpffs(struct dentry *) {
  // One mount at a time asks for the module.
  mutex_lock(&bpf_preload_lock);
  request_module("bpf_preload");
  mutex_unlock(&bpf_preload_lock);
}

int bpf_fill_super(struct super_block *sb, struct fs_context *fc) {
  static const struct file_table_entry no_files[] = {{""}};
  auto *opts = (struct bpf_mount_opts *)fc->fs_private;
  // Builds just the root directory. Its generic operations are replaced below, since pinning and
  // lookup depend on bpf_dir_iops.
  int err = simple_fill_super(sb, BPF_FS_MAGIC, no_files);
  if (err) return err;
  sb->s_op = &bpf_super_ops;
  struct inode *inode = sb->s_root->d_inode;
  inode->i_op = &bpf_dir_iops;
  // The permission bits must be zero while populate_bpffs runs, because that is the state in which
  // bpf_lookup lets dotted names through. The final mode follows after it.
  inode->i_mode &= (unsigned short)~07777;
  populate_bpffs(sb->s_root);
  // The sticky bit is always added, so the default gives 01777 and, as in /tmp, users cannot
  // remove each other's pins from a root that all may write to.
  inode->i_mode = (unsigned short)(inode->i_mode | S_ISVTX | opts->mode);
  return 0;
}

// Each new mount gets a superblock of its own, so pins made in one instance do not appear in
// another.
int bpf_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, bpf_fill_super); }

void bpf_free_fc(struct fs_context *fc) { kfree(fc->fs_private); }

const struct fs_context_callbacks bpf_context_ops = {
    .free = bpf_free_fc,
    .parse_param = bpf_parse_param,
    .get_tree = bpf_get_tree,
};

int bpf_init_fs_context(struct fs_context *fc) {
  // The options live as long as the mount context: bpf_parse_param may change the default mode,
  // bpf_fill_super reads it, and bpf_free_fc frees the record.
  auto *opts = (struct bpf_mount_opts *)kzalloc(sizeof(struct bpf_mount_opts), GFP_KERNEL);
  if (!opts) return -ENOMEM;
  opts->mode = 0777;
  fc->fs_private = opts;
  fc->ops = &bpf_context_ops;
  return 0;
}

// kill_litter_super drops the extra reference bpf_dentry_finalize took on each entry still
// present, so that at unmount the inodes are evicted and their objects released.
struct fs_type bpf_fs_type = {
    .name = "bpf",
    .flags = fs_type_userns_mountable,
    .init_fs_context = bpf_init_fs_context,
    .parameters = bpf_fs_parameters,
    .kill_sb = kill_litter_super,
};

int __init bpffs_register(void) {
  // The directory for the mount comes first, and is removed again if the filesystem cannot be
  // registered.
  int err = sysfs_create_mount_point(fs_kobj, "bpf");
  if (err) return err;
  err = register_filesystem(&bpf_fs_type);
  if (err) sysfs_remove_mount_point(fs_kobj, "bpf");
  return err;
}
fs_initcall(bpffs_register);

// ---- pinning and getting -----------------------------------------------------------------------

struct attr_obj {
  u64 pathname;
  u32 bpf_fd, file_flags;
};
static_assert(sizeof(attr_obj) == 16, "user ABI record");

// Tries the descriptor as a map, then a program, then a link. Success returns the object with a
// reference the caller must hand on or drop with bpf_any_put. All failures become -EINVAL, a
// descriptor that is not open included, and kind is then left untouched.
void *bpf_fd_probe_obj(u32 fd, bpf_obj_kind *kind) {
  struct bpf_map *map = bpf_map_by_fd_with_uref((int)fd);
  if (!IS_ERR(map)) {
    *kind = bpf_obj_kind::map;
    return map;
  }
  struct bpf_prog *prog = bpf_prog_by_fd((int)fd);
  if (!IS_ERR(prog)) {
    *kind = bpf_obj_kind::prog;
    return prog;
  }
  struct bpf_link *link = bpf_link_by_fd((int)fd);
  if (!IS_ERR(link)) {
    *kind = bpf_obj_kind::link;
    return link;
  }
  return ERR_PTR(-EINVAL);
}

// Must match the way references are taken in bpf_fd_probe_obj and bpf_obj_do_get; a map comes with
// a user reference in both, so it is dropped as one.
void bpf_any_put(void *raw, bpf_obj_kind kind) {
  switch (kind) {
  case bpf_obj_kind::prog: bpf_prog_put((struct bpf_prog *)raw); break;
  case bpf_obj_kind::map: bpf_map_drop_user_ref((struct bpf_map *)raw); break;
  case bpf_obj_kind::link: bpf_link_drop((struct bpf_link *)raw); break;
  case bpf_obj_kind::unspec: break;
  }
}

int bpf_obj_do_pin(const char __user *pathname, void *raw, bpf_obj_kind kind) {
  struct path path;
  struct dentry *dentry = user_path_create(AT_FDCWD, pathname, &path, 0);
  if (IS_ERR(dentry)) return (int)PTR_ERR(dentry);
  // Pins start as owner read and write, less the umask: 022 leaves 0600, while 0277 leaves 0400.
  unsigned short mode = (unsigned short)(S_IFREG | (0600 & ~current_umask()));
  int ret;
  // The parent has to be a directory of this filesystem, since another one would not know how to
  // release the object at eviction.
  if (d_inode(path.dentry)->i_op != &bpf_dir_iops) {
    ret = -EPERM;
  } else {
    switch (kind) {
    case bpf_obj_kind::prog: ret = vfs_mkobj(dentry, mode, bpf_mkprog, raw); break;
    case bpf_obj_kind::map: ret = vfs_mkobj(dentry, mode, bpf_mkmap, raw); break;
    case bpf_obj_kind::link: ret = vfs_mkobj(dentry, mode, bpf_mklink, raw); break;
    default: ret = -EPERM; break;
    }
  }
  // Runs on success and failure alike, because user_path_create leaves the parent prepared for
  // creation and its references held.
  done_path_create(&path, dentry);
  return ret;
}

void *bpf_obj_do_get(const char __user *pathname, bpf_obj_kind *kind, int flags) {
  struct path path;
  int ret = user_path_at(AT_FDCWD, pathname, LF_FOLLOW, &path);
  if (ret) return ERR_PTR(ret);
  struct inode *inode = d_inode(path.dentry);
  // Read-only asks for read permission, write-only for write, and read-write for both, so a file
  // of mode 0400 can be fetched by its owner read-only.
  int mask = flags == O_RDONLY ? AM_READ : flags == O_WRONLY ? AM_WRITE : AM_READ | AM_WRITE;
  ret = inode_permission(inode, mask);
  void *raw = nullptr;
  if (!ret) {
    *kind = kind_of_inode(inode);
    if (*kind == bpf_obj_kind::unspec) ret = -EACCES;
  }
  if (!ret) {
    // The new reference is taken while the path is still held. After path_put an unlink could
    // evict the inode and drop the reference that keeps the object alive.
    raw = inode->i_private;
    switch (*kind) {
    case bpf_obj_kind::prog: bpf_prog_inc((struct bpf_prog *)raw); break;
    case bpf_obj_kind::map: bpf_map_inc_with_uref((struct bpf_map *)raw); break;
    case bpf_obj_kind::link: bpf_link_hold((struct bpf_link *)raw); break;
    default: break;
    }
    touch_atime(&path);
  }
  path_put(&path);
  return ret ? ERR_PTR(ret) : raw;
}

}  // namespace

long bpf_cmd_obj_pin(union bpf_call_attr *attr, void __user *) {
  const auto &a = *(const attr_obj *)attr->raw;
  if (a.file_flags) return -EINVAL;
  bpf_obj_kind kind = bpf_obj_kind::unspec;
  void *raw = bpf_fd_probe_obj(a.bpf_fd, &kind);
  if (IS_ERR(raw)) return PTR_ERR(raw);
  int ret = bpf_obj_do_pin((const char __user *)(unsigned long)a.pathname, raw, kind);
  // On success the reference from the probe now belongs to the inode, so it is dropped only when
  // pinning failed.
  if (ret) bpf_any_put(raw, kind);
  return ret;
}

long bpf_cmd_obj_get(union bpf_call_attr *attr, void __user *) {
  const auto &a = *(const attr_obj *)attr->raw;
  // The descriptor field has no use in this command and must be zero.
  if (a.bpf_fd != 0 || (a.file_flags & ~(u32)MAP_F_USER_ACCESS)) return -EINVAL;
  int flags = bpf_open_flags_from_attr(a.file_flags);
  if (flags < 0) return flags;
  bpf_obj_kind kind = bpf_obj_kind::unspec;
  void *raw = bpf_obj_do_get((const char __user *)(unsigned long)a.pathname, &kind, flags);
  if (IS_ERR(raw)) return PTR_ERR(raw);
  int ret;
  switch (kind) {
  case bpf_obj_kind::prog: ret = bpf_prog_open_fd((struct bpf_prog *)raw); break;
  case bpf_obj_kind::map: ret = bpf_map_open_fd((struct bpf_map *)raw, (unsigned int)flags); break;
  // Links have no restricted access mode, so anything but read-write is refused. Programs take no
  // notice of the flags, and maps get them passed on.
  case bpf_obj_kind::link: ret = flags == O_RDWR ? bpf_link_open_fd((struct bpf_link *)raw) : -EINVAL; break;
  default: ret = -ENOENT; break;
  }
  // If no descriptor could be made, nothing else owns the reference from bpf_obj_do_get.
  if (ret < 0) bpf_any_put(raw, kind);
  return ret;
}

// The in-kernel way to a pinned program: it takes a kernel string and returns the program itself,
// with no descriptor in between. The caller owns the reference it gets.
struct bpf_prog *bpf_prog_get_type_path(const char *name, u32 type) {
  struct path path;
  int ret = kern_path(name, LF_FOLLOW, &path);
  if (ret) return (struct bpf_prog *)ERR_PTR(ret);
  struct inode *inode = d_inode(path.dentry);
  struct bpf_prog *prog = nullptr;
  ret = inode_permission(inode, AM_READ);
  if (!ret) {
    bpf_obj_kind kind = kind_of_inode(inode);
    // A pinned object of the wrong kind gives -EINVAL, while an inode that is no pinned object,
    // such as a directory, gives -EACCES.
    if (kind == bpf_obj_kind::map || kind == bpf_obj_kind::link)
      ret = -EINVAL;
    else if (kind != bpf_obj_kind::prog)
      ret = -EACCES;
  }
  if (!ret) {
    prog = (struct bpf_prog *)inode->i_private;
    if (prog->type != type || prog->aux->offload_requested) ret = -EINVAL;
  }
  if (!ret) {
    // Taken last, when no check can fail any more, so the error paths have only the path to
    // release.
    bpf_prog_inc(prog);
    touch_atime(&path);
  }
  path_put(&path);
  return ret ? (struct bpf_prog *)ERR_PTR(ret) : prog;
}
