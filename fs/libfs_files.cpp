// The simple-filesystem library's files: copies between a position in a
// buffer and the caller, attribute files that show and take one number,
// and transaction files that take one request and give back its answer.
#include "nolvo/libfs.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kstrtox.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

// Moves bytes between callers and three kinds of backing store, with a file position saying where
// to go on. The three buffer helpers clamp a request to what lies after the position and advance
// it by what was really copied. An attribute file keeps a record in private_data from open to
// release; its mutex guards the text buffers while a callback fetches or stores the number. A
// transaction file keeps a page there instead: simple_transaction_get stores the request,
// simple_transaction_set then gives the answer's length, simple_transaction_read hands it out, and
// release frees the page.
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if ((u64)pos >= available || !count) return 0;
  if (count > available - (size_t)pos) count = available - (size_t)pos;
  size_t left = _copy_to_user(to, (const char *)from + pos, count);
  if (left == count) return -EFAULT;
  count -= left;
  *ppos = pos + (loff_t)count;
  return (ssize_t)count;
}

// The position moves the target only; the user's bytes are taken from the start of from. With 10
// available, position 8 and count 5, two bytes are stored and 2 is returned.
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from, size_t count) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if ((u64)pos >= available || !count) return 0;
  if (count > available - (size_t)pos) count = available - (size_t)pos;
  size_t left = _copy_from_user((char *)to + pos, from, count);
  if (left == count) return -EFAULT;
  count -= left;
  *ppos = pos + (loff_t)count;
  return (ssize_t)count;
}

// Both sides are kernel memory, so there is no partial copy to account for.
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if ((u64)pos >= available) return 0;
  if (count > available - (size_t)pos) count = available - (size_t)pos;
  memcpy(to, (const char *)from + pos, count);
  *ppos = pos + (loff_t)count;
  return (ssize_t)count;
}

// ---- attribute files ----------------------------------------------------------------------------

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt) {
  struct simple_attr *attr = (struct simple_attr *)kzalloc(sizeof(*attr), GFP_KERNEL);
  if (!attr) return -ENOMEM;
  // Either callback may be null; reading or writing such a file then gives -EACCES.
  attr->get = get;
  attr->set = set;
  attr->data = inode->i_private;
  attr->fmt = fmt;
  __mutex_init(&attr->mutex, "&attr->mutex", nullptr);
  file->private_data = attr;
  return nonseekable_open(inode, file);
}

int simple_attr_release(struct inode *inode, struct file *file) {
  kfree(file->private_data);
  return 0;
}

ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos) {
  struct simple_attr *attr = (struct simple_attr *)file->private_data;
  if (!attr->get) return -EACCES;
  ssize_t ret = mutex_lock_interruptible(&attr->mutex);
  if (ret) return ret;
  size_t size;
  // Calling get again in mid-text could mix digits of two values, so a new value is fetched only
  // at position 0 or while the buffer is empty.
  if (*ppos && attr->get_buf[0]) {
    // A read that goes on with the text the first part showed.
    size = strlen(attr->get_buf);
  } else {
    u64 val;
    ret = attr->get(attr->data, &val);
    if (ret) goto out;
    size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
  }
  ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
  mutex_unlock(&attr->mutex);
  return ret;
}

ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos) {
  struct simple_attr *attr = (struct simple_attr *)file->private_data;
  if (!attr->set) return -EACCES;
  mutex_lock(&attr->mutex);
  ssize_t ret = -EFAULT;
  // One byte is kept for the terminator; longer input is cut to fit before it is parsed.
  size_t size = min(sizeof(attr->set_buf) - 1, len);
  unsigned long long val;
  if (_copy_from_user(attr->set_buf, buf, size)) goto out;
  attr->set_buf[size] = '\0';
  // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10.
  ret = kstrtoull(attr->set_buf, 0, &val);
  if (ret) goto out;
  ret = attr->set(attr->data, val);
  if (ret == 0) ret = (ssize_t)len;  // the whole write counts as taken
out:
  mutex_unlock(&attr->mutex);
  return ret;
}

// ---- transaction files --------------------------------------------------------------------------

namespace {

// One page per open file: the answer's length, then the request or answer.
struct transaction_page {
  // Stays 0 from the zeroed page until simple_transaction_set, so a read before that returns no
  // bytes.
  u32 size;
  char data[SIMPLE_TRANSACTION_LIMIT];
};
static_assert(sizeof(struct transaction_page) == 4096);

} // namespace

char *simple_transaction_get(struct file *file, const char __user *buf, size_t size) {
  // The last data byte is never overwritten by the request, so the zeroed page leaves it
  // terminated as a string.
  if (size > SIMPLE_TRANSACTION_LIMIT - 1) return (char *)ERR_PTR(-EFBIG);
  auto *ar = (struct transaction_page *)get_zeroed_page(GFP_KERNEL);
  if (!ar) return (char *)ERR_PTR(-ENOMEM);
  // One request per open file.
  if (file->private_data) {
    free_page((unsigned long)ar);
    return (char *)ERR_PTR(-EBUSY);
  }
  // Attached before the copy, so that after a fault the page still belongs to the file and
  // simple_transaction_release frees it.
  file->private_data = ar;
  if (_copy_from_user(ar->data, buf, size)) return (char *)ERR_PTR(-EFAULT);
  return ar->data;
}

// Needs the page that simple_transaction_get attached; the answer has to be in its data before the
// length makes it readable.
void simple_transaction_set(struct file *file, size_t n) {
  auto *ar = (struct transaction_page *)file->private_data;
  BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
  ar->size = (u32)n;
}

ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos) {
  auto *ar = (struct transaction_page *)file->private_data;
  if (!ar) return 0;
  return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(struct inode *inode, struct file *file) {
  free_page((unsigned long)file->private_data);
  return 0;
}
