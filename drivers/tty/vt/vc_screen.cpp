// The screen-memory devices (major 7): a VT's glyphs (vcsN), its cells with
// a size and cursor header (vcsaN) and its code points (vcsuN), read and
// written under the console lock, with poll and SIGIO on screen updates.
#include "nolvo/kernel.h"
#include "nolvo/cdev.h"
#include "nolvo/console.h"
#include "nolvo/device.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/kdev_t.h"
#include "nolvo/poll.h"
#include "nolvo/read_write.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"
#include "nolvo/vt.h"
#include "vt_internal.h"

#define VCS_MAJOR 7
#define CON_BUF_SIZE 4096u

namespace {

constexpr unsigned int VCS_UNICODE = 0x40, VCS_ATTR = 0x80;

struct device_class *vc_class;
struct cdev vcs_cdev;

struct vcs_poll_data {
  struct notifier_block nb;
  unsigned int cons_num;
  unsigned long event;
  struct wait_queue_head waitq;
  struct fasync_entry *fasync;
};

unsigned int file_minor(const struct file *file) { return MINOR(file_inode(file)->i_rdev); }

// The file's VT (console lock held), or null; *viewed for the foreground minors.
struct vc_record *vcs_vc(const struct file *file, bool *viewed) {
  unsigned int n = file_minor(file) & 0x3f;
  if (viewed) *viewed = n == 0;
  unsigned int index = n ? n - 1 : (unsigned int)fg_console;
  return vt_is_allocated(index) ? vc_cons[index].vc : nullptr;
}

long vcs_size(const struct vc_record *vc, unsigned int minor) {
  long size = (long)vc->rows * (long)vc->columns;
  if (minor & VCS_ATTR) return 2 * size + 4;
  if (minor & VCS_UNICODE) return 4 * size;
  return size;
}

int vcs_notifier(struct notifier_block *nb, unsigned long code, void *data) {
  if (code != VT_UPDATE && code != VT_DEALLOCATE) return NOTIFY_DONE;
  struct vcs_poll_data *pd = container_of(nb, struct vcs_poll_data, nb);
  auto *param = (struct vt_notifier_param *)data;
  unsigned int cur = pd->cons_num ? pd->cons_num - 1 : (unsigned int)fg_console;
  if (!param->vc || cur != param->vc->number) return NOTIFY_DONE;
  pd->event = code;
  wake_up_interruptible(&pd->waitq);
  kill_fasync(&pd->fasync, SIGIO, code == VT_UPDATE ? POLL_PRI : POLL_HUP);
  return NOTIFY_OK;
}

struct vcs_poll_data *vcs_poll_data_get(struct file *file) {
  auto *pd = (struct vcs_poll_data *)file->private_data;
  if (pd) return pd;
  pd = (struct vcs_poll_data *)kzalloc(sizeof(*pd), GFP_KERNEL);
  if (!pd) return nullptr;
  pd->cons_num = file_minor(file) & 0x3f;
  pd->event = VT_UPDATE;
  init_waitqueue_head(&pd->waitq);
  pd->nb.notifier_call = vcs_notifier;
  console_lock();
  if (file->private_data) {
    console_unlock();
    kfree(pd);
    return (struct vcs_poll_data *)file->private_data;
  }
  file->private_data = pd;
  register_vt_notifier(&pd->nb);
  console_unlock();
  return pd;
}

int vcs_open(struct inode *inode, struct file *file) {
  unsigned int minor = MINOR(inode->i_rdev);
  if ((minor & VCS_ATTR) && (minor & VCS_UNICODE)) return -EOPNOTSUPP;
  unsigned int n = minor & 0x3f;
  int ret = 0;
  console_lock();
  if (n && !vt_is_allocated(n - 1)) ret = -ENXIO;
  console_unlock();
  file->private_data = nullptr;
  return ret;
}

int vcs_release(struct inode *, struct file *file) {
  auto *pd = (struct vcs_poll_data *)file->private_data;
  if (pd) {
    unregister_vt_notifier(&pd->nb);
    kfree(pd);
  }
  return 0;
}

loff_t vcs_llseek(struct file *file, loff_t offset, int whence) {
  console_lock();
  struct vc_record *vc = vcs_vc(file, nullptr);
  long size = vc ? vcs_size(vc, file_minor(file)) : -ENXIO;
  console_unlock();
  if (size < 0) return size;
  return fixed_size_llseek(file, offset, whence, size);
}

// Fills `out` with `n` bytes of the file from position `pos` (console lock held).
int vcs_fill(struct vc_record *vc, unsigned int minor, bool viewed, long pos, unsigned int n, unsigned char *out) {
  if (minor & VCS_UNICODE) {
    int err = unicode_screen_ensure(vc);
    if (err) return err;
    unsigned int cell = (unsigned int)pos / 4, cells = n / 4;
    u32 *dst = (u32 *)out;
    while (cells) {
      unsigned int row = cell / vc->columns, col = cell % vc->columns;
      unsigned int k = min(cells, vc->columns - col);
      unicode_screen_copy_line(vc, dst, viewed, row, col, k);
      dst += k;
      cell += k;
      cells -= k;
    }
    return 0;
  }
  if (!(minor & VCS_ATTR)) {
    for (unsigned int i = 0; i < n; i++) out[i] = (unsigned char)cell_read(vc, screen_pos(vc, (int)(pos + i) * 2, viewed));
    return 0;
  }
  unsigned int i = 0;
  if (pos < 4) {
    unsigned char header[4];
    header[0] = (unsigned char)min(vc->rows, 255u);
    header[1] = (unsigned char)min(vc->columns, 255u);
    read_cursor_xy(vc, header + 2);
    while (pos < 4 && i < n) out[i++] = header[pos++];
  }
  for (; i < n; i++, pos++) {
    long b = pos - 4;
    unsigned short w = cell_read(vc, screen_pos(vc, (int)(b / 2) * 2, viewed));
    out[i] = (unsigned char)((b & 1) ? w >> 8 : w & 0xff);
  }
  return 0;
}

ssize_t vcs_read(struct file *file, char *ubuf, size_t count, loff_t *ppos) {
  unsigned int minor = file_minor(file);
  unsigned char *con_buf = (unsigned char *)__get_free_page(GFP_KERNEL);
  if (!con_buf) return -ENOMEM;
  ssize_t read = 0, ret = 0;
  long pos = (long)*ppos;
  bool viewed;
  console_lock();
  struct vc_record *vc = vcs_vc(file, &viewed);
  if (!vc) {
    ret = -ENXIO;
    goto unlock;
  }
  if (pos < 0) {
    ret = -EINVAL;
    goto unlock;
  }
  if ((minor & VCS_UNICODE) && ((pos & 3) || (count & 3))) {
    ret = -EINVAL;
    goto unlock;
  }
  if (count && file->private_data) ((struct vcs_poll_data *)file->private_data)->event = 0;
  while (count) {
    vc = vcs_vc(file, &viewed);
    if (!vc) {
      ret = -ENXIO;
      break;
    }
    long size = vcs_size(vc, minor);
    if (pos >= size) break;
    if ((long)count > size - pos) count = (size_t)(size - pos);
    unsigned int n = (unsigned int)min(count, (size_t)CON_BUF_SIZE);
    int err = vcs_fill(vc, minor, viewed, pos, n, con_buf);
    if (err) {
      ret = err;
      break;
    }
    console_unlock();
    unsigned long left = _copy_to_user(ubuf + read, con_buf, n);
    console_lock();
    if (left) {
      n -= (unsigned int)left;
      read += n;
      pos += n;
      if (!read) ret = -EFAULT;
      break;
    }
    read += n;
    pos += n;
    count -= n;
  }
  *ppos = pos;
unlock:
  console_unlock();
  free_page((unsigned long)con_buf);
  return read ? read : ret;
}

// Writes `n` bytes from `in` at position `pos` (console lock held) and
// redraws the cells touched.
void vcs_store(struct vc_record *vc, unsigned int minor, bool viewed, long pos, unsigned int n,
               const unsigned char *in) {
  unsigned int i = 0;
  long first_cell;
  if (!(minor & VCS_ATTR)) {
    for (; i < n; i++) {
      unsigned short *addr = screen_pos(vc, (int)(pos + i) * 2, viewed);
      cell_write(vc, (unsigned short)((cell_read(vc, addr) & 0xff00) | in[i]), addr);
    }
    first_cell = pos;
    update_region(vc, (unsigned long)screen_pos(vc, (int)first_cell * 2, viewed), (int)n);
    return;
  }
  if (pos < 4) {
    unsigned char header[4];
    header[0] = (unsigned char)min(vc->rows, 255u);
    header[1] = (unsigned char)min(vc->columns, 255u);
    read_cursor_xy(vc, header + 2);
    while (pos < 4 && i < n) header[pos++] = in[i++];
    if (!viewed) write_cursor_xy(vc, header[2], header[3]);
    // A write that ends inside the header touches no cell.
    if (i == n) return;
  }
  long b = pos - 4;
  first_cell = b / 2;
  if ((b & 1) && i < n) {
    unsigned short *addr = screen_pos(vc, (int)(b / 2) * 2, viewed);
    cell_write(vc, (unsigned short)((cell_read(vc, addr) & 0x00ff) | (in[i] << 8)), addr);
    i++;
    b++;
  }
  while (n - i >= 2) {
    unsigned short *addr = screen_pos(vc, (int)(b / 2) * 2, viewed);
    cell_write(vc, (unsigned short)(in[i] | (in[i + 1] << 8)), addr);
    i += 2;
    b += 2;
  }
  if (i < n) {
    unsigned short *addr = screen_pos(vc, (int)(b / 2) * 2, viewed);
    cell_write(vc, (unsigned short)((cell_read(vc, addr) & 0xff00) | in[i]), addr);
    b++;
  }
  long last_cell = (b + 1) / 2;
  if (last_cell > first_cell)
    update_region(vc, (unsigned long)screen_pos(vc, (int)first_cell * 2, viewed), (int)(last_cell - first_cell));
}

ssize_t vcs_write(struct file *file, const char *ubuf, size_t count, loff_t *ppos) {
  unsigned int minor = file_minor(file);
  if (minor & VCS_UNICODE) return -EOPNOTSUPP;
  unsigned char *con_buf = (unsigned char *)__get_free_page(GFP_KERNEL);
  if (!con_buf) return -ENOMEM;
  ssize_t written = 0, ret = 0;
  long pos = (long)*ppos;
  bool viewed;
  console_lock();
  struct vc_record *vc = vcs_vc(file, &viewed);
  if (!vc) {
    ret = -ENXIO;
    goto unlock;
  }
  {
    long size = vcs_size(vc, minor);
    if (pos < 0 || pos > size) {
      ret = -EINVAL;
      goto unlock;
    }
    if ((long)count > size - pos) count = (size_t)(size - pos);
  }
  while (count) {
    unsigned int n = (unsigned int)min(count, (size_t)CON_BUF_SIZE);
    console_unlock();
    unsigned long left = _copy_from_user(con_buf, ubuf + written, n);
    console_lock();
    if (left) {
      n -= (unsigned int)left;
      if (!n) {
        if (!written) ret = -EFAULT;
        break;
      }
    }
    vc = vcs_vc(file, &viewed);
    if (!vc) {
      if (!written) ret = -ENXIO;
      break;
    }
    long size = vcs_size(vc, minor);
    if (pos >= size) break;
    if ((long)n > size - pos) n = (unsigned int)(size - pos);
    vcs_store(vc, minor, viewed, pos, n, con_buf);
    written += n;
    pos += n;
    count -= n;
    if (left) break;
  }
  *ppos = pos;
  if (written) {
    vc = vcs_vc(file, &viewed);
    if (vc) cells_updated(vc);
  }
unlock:
  console_unlock();
  free_page((unsigned long)con_buf);
  return written ? written : ret;
}

unsigned int vcs_poll(struct file *file, struct poll_table *wait) {
  struct vcs_poll_data *pd = vcs_poll_data_get(file);
  if (!pd) return POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM | POLLERR;
  poll_wait(file, &pd->waitq, wait);
  unsigned int mask = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
  switch (READ_ONCE(pd->event)) {
  case 0: return mask;
  case VT_DEALLOCATE: return mask | POLLHUP | POLLERR;
  case VT_UPDATE: return mask | POLLPRI;
  default: return mask | POLLERR;
  }
}

int vcs_fasync(int fd, struct file *file, int on) {
  struct vcs_poll_data *pd = (struct vcs_poll_data *)file->private_data;
  if (!pd) {
    if (!on) return 0;
    pd = vcs_poll_data_get(file);
    if (!pd) return -ENOMEM;
  }
  return fasync_helper(fd, file, on, &pd->fasync);
}

const struct file_ops vcs_fops = {
    .llseek = vcs_llseek,
    .read = vcs_read,
    .write = vcs_write,
    .poll = vcs_poll,
    .open = vcs_open,
    .release = vcs_release,
    .fasync = vcs_fasync,
};

} // namespace

void vcs_make_nodes(unsigned int index) {
  if (!vc_class) return;
  unsigned int n = index + 1;
  device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, n), nullptr, "vcs%u", n);
  device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, n + 64), nullptr, "vcsu%u", n);
  device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, n + 128), nullptr, "vcsa%u", n);
}

void vcs_remove_nodes(unsigned int index) {
  if (!vc_class) return;
  unsigned int n = index + 1;
  device_destroy(vc_class, MKDEV(VCS_MAJOR, n));
  device_destroy(vc_class, MKDEV(VCS_MAJOR, n + 64));
  device_destroy(vc_class, MKDEV(VCS_MAJOR, n + 128));
}

int vcs_init(void) {
  cdev_init(&vcs_cdev, &vcs_fops);
  if (register_chrdev_region(MKDEV(VCS_MAJOR, 0), 256, "vcs") < 0 || cdev_add(&vcs_cdev, MKDEV(VCS_MAJOR, 0), 256))
    panic("unable to get major %d for vcs device", VCS_MAJOR);
  struct device_class *c = class_create(nullptr, "vc");
  if (IS_ERR(c)) return PTR_ERR(c);
  vc_class = c;
  device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs");
  device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 64), nullptr, "vcsu");
  device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 128), nullptr, "vcsa");
  console_lock();
  for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++)
    if (vt_is_allocated(i)) vcs_make_nodes(i);
  console_unlock();
  return 0;
}
