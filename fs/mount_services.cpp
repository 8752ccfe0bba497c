// Write access for timestamp updates and the mount lookups the dentry
// cache makes, in their smallest forms until mounts exist.
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/mount.h"
#include "nolvo/vfs_file_io.h"

// Smallest form: refuses read-only mounts and instances (-EROFS); no writers are counted.
int mount_want_write_nofreeze(struct mount *mnt) {
  if ((mnt->mnt_flags & mnt_readonly) || (mnt->mnt_sb->s_flags & SB_RDONLY)) return -EROFS;
  return 0;
}

// Smallest form: no writers are counted, so there is nothing to give back.
void mount_drop_write_nofreeze(struct mount *mnt) {}

int mount_want_write_file_nofreeze(struct file *file) { return mount_want_write_nofreeze(file->f_path.mnt); }

void mount_drop_write_file_nofreeze(struct file *file) { mount_drop_write_nofreeze(file->f_path.mnt); }

// Smallest form: no mount is attached anywhere before mounts exist.
struct mount *mount_hash_lookup_child(struct mount *parent, struct dentry *dentry) { return nullptr; }

// Smallest form: no mount is attached anywhere before mounts exist; the mounted mark goes.
void detach_mounts(struct dentry *dentry) { dentry->d_flags &= ~DF_MOUNTED; }
