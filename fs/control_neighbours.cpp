// Services of later parts of the file layer that the fcntl and ioctl calls
// hand commands to, in their smallest forms (each says what it stands for
// and which error it answers).
#include "control_neighbours.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"

// Smallest form: record locks do not exist yet; the query is refused with -ENOLCK.
long lock_cmd_getlk(struct file *, void __user *) { return -ENOLCK; }
// Smallest form: record locks do not exist yet; setting one is refused with -ENOLCK.
long lock_cmd_setlk(unsigned int, struct file *, unsigned int, void __user *) { return -ENOLCK; }
// Smallest form: record locks do not exist yet; the query is refused with -ENOLCK.
long lock_cmd_getlk64(struct file *, unsigned int, void __user *) { return -ENOLCK; }
// Smallest form: record locks do not exist yet; setting one is refused with -ENOLCK.
long lock_cmd_setlk64(unsigned int, struct file *, unsigned int, void __user *) { return -ENOLCK; }
// Smallest form: leases do not exist yet; taking one is refused with -EINVAL, as with leases disabled.
long lease_cmd_set(unsigned int, struct file *, long) { return -EINVAL; }
// Smallest form: leases do not exist yet, so no file holds one (F_UNLCK).
long lease_cmd_get(struct file *) { return 2; }
// Smallest form: range cloning does not exist yet; every clone is refused with -EOPNOTSUPP.
long long vfs_clone_file_range(struct file *, long long, struct file *, long long, long long, unsigned int) {
  return -EOPNOTSUPP;
}
// Smallest form: range deduplication does not exist yet; every request is refused with -EOPNOTSUPP.
int vfs_dedupe_file_range(struct file *, struct file_dedupe_range *) { return -EOPNOTSUPP; }
