// In-use marks: an overlay marks its upper and work directories so that a
// second mount over the same directories notices; with the index on that
// mount is refused, otherwise it is warned.
#include "params.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/bug.h"
#include "nolvo/printk.h"
#include "nolvo/spinlock.h"

namespace {

// Guards the mark bits of every inode (marks change only at mount and unmount).
DEFINE_SPINLOCK(ovl_inuse_lock);

}  // namespace

bool ovl_inuse_try_take(struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  bool locked = false;
  spin_lock(&ovl_inuse_lock);
  if (!(inode->i_state & ISTATE_OVL_INUSE)) {
    inode->i_state |= ISTATE_OVL_INUSE;
    locked = true;
  }
  spin_unlock(&ovl_inuse_lock);
  return locked;
}

void ovl_inuse_release(struct dentry *dentry) {
  if (!dentry) return;
  struct inode *inode = d_inode(dentry);
  spin_lock(&ovl_inuse_lock);
  WARN_ON(!(inode->i_state & ISTATE_OVL_INUSE));
  inode->i_state &= ~ISTATE_OVL_INUSE;
  spin_unlock(&ovl_inuse_lock);
}

bool ovl_inuse_test(struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  spin_lock(&ovl_inuse_lock);
  bool inuse = inode->i_state & ISTATE_OVL_INUSE;
  spin_unlock(&ovl_inuse_lock);
  return inuse;
}

int ovl_inuse_report(bool index, const char *name) {
  if (index) {
    pr_err("overlayfs: %s is in-use as upperdir/workdir of another mount, mount with '-o index=off' to override "
           "exclusive upperdir protection.\n",
           name);
    return -EBUSY;
  }
  pr_warn("overlayfs: %s is in-use as upperdir/workdir of another mount, accessing files from both mounts will "
          "result in undefined behavior.\n",
          name);
  return 0;
}
