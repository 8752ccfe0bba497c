// Resolving the directories named in the overlay's options: each must
// exist, be a directory, and lie on a filesystem whose names the overlay
// can compare itself (no own hashing or comparison, no automount point).
#include "ovl.h"
#include "params.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

int resolve(const char *name, struct path *path) {
  if (!*name) {
    pr_err("overlayfs: empty lowerdir\n");
    return -EINVAL;
  }
  int err = kern_path(name, LF_FOLLOW, path);
  if (err) {
    pr_err("overlayfs: failed to resolve '%s': %i\n", name, err);
    return err;
  }
  err = -EINVAL;
  if (ovl_dentry_is_weird(path->dentry))
    pr_err("overlayfs: filesystem on '%s' not supported\n", name);
  else if (!d_is_dir(path->dentry))
    pr_err("overlayfs: '%s' not a directory\n", name);
  else
    return 0;
  path_put(path);
  return err;
}

}  // namespace

int ovl_resolve_dir(const char *name, struct path *path, bool upper) {
  if (!upper) return resolve(name, path);
  char *plain = kstrdup(name, GFP_KERNEL);
  if (!plain) return -ENOMEM;
  ovl_unescape(plain);
  int err = resolve(plain, path);
  if (!err && path->dentry->d_sb->s_magic == OVERLAYFS_SUPER_MAGIC) {
    pr_err("overlayfs: filesystem on '%s' not supported as upperdir\n", plain);
    path_put(path);
    err = -EINVAL;
  }
  kfree(plain);
  return err;
}
