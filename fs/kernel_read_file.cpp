// Whole-file kernel reads for the module and firmware loaders: a regular
// file read into a kernel buffer while writers are refused, whole or a
// window of it.
#include "nolvo/kernel_read_file.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_struct.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/vmalloc.h"

namespace {

// Reads a regular file into a kernel buffer, given as an open file, a path or a descriptor. The
// other entry points find the file, pass it to kernel_read_file and drop their hold on it. That
// function shuts out writers, checks size and offset, allocates a buffer if none was given, and
// copies until the buffer or the file ends. Its exits after that point go through one label that
// lets writers in again.
constexpr loff_t KERNEL_READ_MAX = 0x7fffffff;

// Refuses writers while the file is read: -ETXTBSY if it is open for writing.
int deny_write_access(struct inode *inode) {
  // A positive count means open writers; each reader refusing them takes it one lower. Two reads
  // at once bring it from 0 to -2, so each needs its own allow_write_access.
  return atomic_dec_unless_positive(&inode->i_writecount) ? 0 : -ETXTBSY;
}
void allow_write_access(struct inode *inode) { atomic_inc(&inode->i_writecount); }

}  // namespace

// Returns the bytes copied or a negative error. A null *buf asks for a buffer, which the caller
// then owns and must vfree. A read from an offset needs both a buffer and file_size, as the caller
// has to know how much remains.
ssize_t kernel_read_file(struct file *file, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                         kernel_read_file_id) {
  if (!file || !buf) return -EINVAL;
  if (offset != 0 && (!*buf || !file_size)) return -EINVAL;
  struct inode *inode = file_inode(file);
  if (!S_ISREG(inode->i_mode)) return -EINVAL;
  // Writers are shut out before the size is read, so that size and contents belong together.
  ssize_t ret = deny_write_access(inode);
  if (ret) return ret;
  loff_t size = i_size_read(inode);
  bool allocated = false;
  bool whole;
  size_t copied = 0;
  loff_t pos = offset;
  if (size <= 0) {
    ret = -EINVAL;
    goto out;
  }
  // Without file_size a caller could not tell that the file was cut short, so a file larger than
  // buf_size is refused. With it, the first part is read.
  if (size > KERNEL_READ_MAX || (!offset && !file_size && size > (loff_t)buf_size)) {
    ret = -EFBIG;
    goto out;
  }
  if (offset < 0 || offset > size) {
    ret = -EINVAL;
    goto out;
  }
  whole = offset == 0 && size <= (loff_t)buf_size;
  if (file_size) *file_size = (size_t)size;
  if (!*buf) {
    *buf = vmalloc((unsigned long)size);
    if (!*buf) {
      ret = -ENOMEM;
      goto out;
    }
    allocated = true;
  }
  while (copied < buf_size) {
    size_t want = buf_size - copied;
    // Cuts the last piece to the end of the file. With size 10000, offset 8192 and a 4096-byte
    // buffer, 1808 bytes are read, the next pass wants 0, and 1808 is returned. An offset equal to
    // the size returns 0.
    if ((loff_t)want > size - pos) want = (size_t)(size - pos);
    if (!want) break;
    ssize_t n = kernel_read(file, (char *)*buf + copied, want, &pos);
    if (n < 0) {
      ret = n;
      goto out_free;
    }
    if (n == 0) break;
    copied += (size_t)n;
  }
  // A read meant to cover the whole file must reach the size seen at the start; an early end is an
  // error and not a short result.
  if (whole && pos != size) {
    ret = -EIO;
    goto out_free;
  }
  ret = (ssize_t)copied;
  goto out;
out_free:
  // Frees just the buffer allocated here and clears the pointer; a caller's own buffer stays with
  // the caller, perhaps partly filled.
  if (allocated) {
    vfree(*buf);
    *buf = nullptr;
  }
out:
  allow_write_access(inode);
  return ret;
}

ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                   kernel_read_file_id id) {
  if (!path || !*path) return -EINVAL;
  struct file *file = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(file)) return PTR_ERR(file);
  ssize_t ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
  fput(file);
  return ret;
}

ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
                                          size_t *file_size, kernel_read_file_id id) {
  if (!path || !*path) return -EINVAL;
  // The first task's root, whatever the caller's own root is.
  struct path root;
  fs_struct_get_root(&init_fs, &root);
  struct file *file = file_open_root(root.dentry, root.mnt, path, O_RDONLY, 0);
  // The opened file holds its own references by now, so the root can be released whether or not
  // the open succeeded.
  path_put(&root);
  if (IS_ERR(file)) return PTR_ERR(file);
  ssize_t ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
  fput(file);
  return ret;
}

// The descriptor must be open for reading, otherwise -EBADF. The read keeps its own position, so
// the descriptor's file offset does not move.
ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                 kernel_read_file_id id) {
  struct fd_ref f = __fdget((unsigned int)fd);
  struct file *file = fd_file(f);
  ssize_t ret = -EBADF;
  if (file && (file->f_mode & FM_READ)) ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
  fdput(f);
  return ret;
}
