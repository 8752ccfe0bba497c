// Services of later parts of the file layer that the fcntl and ioctl calls
// hand commands to, in their smallest forms (each says what it stands for
// and which error it answers).
#include "control_neighbours.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"

// Smallest form: range cloning does not exist yet; every clone is refused with -EOPNOTSUPP.
long long vfs_clone_file_range(struct file *, long long, struct file *, long long, long long, unsigned int) {
  return -EOPNOTSUPP;
}
// Smallest form: range deduplication does not exist yet; every request is refused with -EOPNOTSUPP.
int vfs_dedupe_file_range(struct file *, struct file_dedupe_range *) { return -EOPNOTSUPP; }
