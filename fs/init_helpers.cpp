// The kernel's own forms of the directory, time and mount calls, for its
// start-up (the initial RAM filesystem's unpacker and the root's
// preparation): names are kernel text relative to the caller's working
// directory, and the checks are the calls' own.
#include "nolvo/namei_dir.h"

#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"

int init_mkdir(const char *pathname, unsigned short mode) {
  return mkdir_at(AT_FDCWD, name_copy_from_kernel(pathname), mode);
}

int init_mknod(const char *filename, unsigned short mode, u32 dev) {
  if (S_ISFIFO(mode) || S_ISSOCK(mode))
    dev = 0;
  else if (!S_ISBLK(mode) && !S_ISCHR(mode))
    return -EINVAL;
  return mknod_at(AT_FDCWD, name_copy_from_kernel(filename), mode, dev);
}

int init_link(const char *oldname, const char *newname) {
  return link_at(AT_FDCWD, name_copy_from_kernel(oldname), AT_FDCWD, name_copy_from_kernel(newname), 0);
}

int init_symlink(const char *oldname, const char *newname) {
  return symlink_at(name_copy_from_kernel(oldname), AT_FDCWD, name_copy_from_kernel(newname));
}

int init_unlink(const char *pathname) { return unlink_at(AT_FDCWD, name_copy_from_kernel(pathname)); }

int init_rmdir(const char *pathname) { return rmdir_at(AT_FDCWD, name_copy_from_kernel(pathname)); }

int init_utimes(const char *filename, struct sec_nsec64 *ts) {
  return utimes_at(AT_FDCWD, name_copy_from_kernel(filename), ts, AT_SYMLINK_NOFOLLOW);
}

int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
               void *data_page) {
  struct path path;
  int ret = kern_path(dir_name, LF_FOLLOW, &path);
  if (ret) return ret;
  ret = mount_path(dev_name, &path, type_page, flags, data_page);
  path_put(&path);
  return ret;
}

int init_move_mount(const char *from, const char *to) { return init_mount(from, to, nullptr, MS_MOVE, nullptr); }
