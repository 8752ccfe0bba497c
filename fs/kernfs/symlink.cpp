// Kernfs links: the body of a link is the relative path from the link's
// directory to its target, built on demand.
#include "nolvo/kernel.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/libfs.h"
#include "nolvo/limits.h"
#include "nolvo/namei.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "kernfs_internal.h"

// Under the tree mutex: "../" up to the nearest ancestor of the target,
// then the names down to it, into a zeroed PATH_MAX buffer.
static int kernfs_link_path(struct kernfs_node *parent, struct kernfs_node *target, char *path) {
  char *s = path;
  struct kernfs_node *base = parent, *kn;
  while (base->parent) {
    // A link to a root has no parent to walk from: the walk climbs to the
    // top, and the body comes out too short (-EINVAL) instead of a crash.
    kn = target->parent;
    while (kn && kn->parent && base != kn) kn = kn->parent;
    if (base == kn) break;
    if ((s - path) + 3 >= PATH_MAX) return -ENAMETOOLONG;
    memcpy(s, "../", 3);
    s += 3;
    base = base->parent;
  }
  size_t len = 0;
  for (kn = target; kn->parent && kn != base; kn = kn->parent) len += strlen(kn->name) + 1;
  if (len < 2) return -EINVAL;
  len--;
  if ((size_t)(s - path) + len >= PATH_MAX) return -ENAMETOOLONG;
  // Filled from the end: the target's name last.
  for (kn = target; kn->parent && kn != base; kn = kn->parent) {
    size_t slen = strlen(kn->name);
    len -= slen;
    memcpy(s + len, kn->name, slen);
    if (len) s[--len] = '/';
  }
  return 0;
}

static const char *kernfs_link_get_body(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  if (!dentry) return (const char *)ERR_PTR(-ECHILD);
  char *body = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
  if (!body) return (const char *)ERR_PTR(-ENOMEM);
  struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
  mutex_lock(&kernfs_mutex);
  int error = kernfs_link_path(kn->parent, kn->symlink.link_target, body);
  mutex_unlock(&kernfs_mutex);
  if (error < 0) {
    kfree(body);
    return (const char *)ERR_PTR(error);
  }
  link_done_set(done, kfree_link, body);
  return body;
}

const struct inode_ops kernfs_link_iops = {
    .get_link = kernfs_link_get_body,
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};
