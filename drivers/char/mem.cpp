// The memory-style character devices of major 1: a dispatching open that
// installs each minor's own operations, and the null, zero, full and port
// devices (random and urandom are the generator's).
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cdev.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/kdev_t.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/splice.h"
#include "nolvo/uaccess.h"
#include "nolvo/syslog.h"
#include "nolvo/uio.h"
#include "nolvo/x86/io.h"
#include "mem_internal.h"

// Gives every minor of major 1 a single entry point and then steps out of the way. Init registers
// the major with memory_fops, whose open looks the minor up in memdev_table, replaces the file's
// operations with the device's own and runs that device's open if it has one. Later calls on the
// file go straight to those operations. The same table supplies the names and modes of the device
// nodes, so a device is added by filling its slot there.
#define MEM_MAJOR 1
#define PORT_LIMIT 65536
#define ZERO_CHUNK 4096

namespace {

// Null, zero and full stay at position 0.
loff_t position_reset(struct file *file, loff_t offset, int whence) { return file->f_pos = 0; }

ssize_t read_nothing(struct file *file, char *buf, size_t count, loff_t *pos) { return 0; }
ssize_t read_iter_nothing(struct kiocb *iocb, struct iov_iter *to) { return 0; }
ssize_t write_everything(struct file *file, const char *buf, size_t count, loff_t *pos) { return (ssize_t)count; }
ssize_t write_iter_everything(struct kiocb *iocb, struct iov_iter *from) {
  // Taken before the advance, which brings the iterator's remaining count to zero.
  size_t count = iov_iter_count(from);
  iov_iter_advance(from, count);
  return (ssize_t)count;
}

// Claims the whole segment as consumed without looking at its data, so splice_from_pipe moves on
// to the next.
int discard_actor(struct pipe_info *pipe, struct pipe_slot *slot, struct splice_state *sd) { return (int)sd->len; }
ssize_t splice_write_null(struct pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags) {
  return splice_from_pipe(pipe, out, ppos, len, flags, discard_actor);
}

// Works in chunks of at most 4096 bytes so that a huge read still notices signals and yields the
// CPU between them. A fault after some progress returns the bytes written so far; -EFAULT is for a
// read that wrote nothing.
ssize_t read_iter_zero(struct kiocb *iocb, struct iov_iter *to) {
  size_t written = 0;
  while (iov_iter_count(to)) {
    size_t chunk = min(iov_iter_count(to), (size_t)ZERO_CHUNK);
    size_t n = iov_iter_zero(chunk, to);
    if (!n) return written ? (ssize_t)written : -EFAULT;
    written += n;
    if (task_signal_pending(current_task)) return written ? (ssize_t)written : -ERESTARTSYS;
    _cond_resched();
  }
  return (ssize_t)written;
}

ssize_t read_zero(struct file *file, char *buf, size_t count, loff_t *pos) {
  // Nothing asked is nothing read, not a fault.
  if (!count) return 0;
  size_t cleared = 0;
  while (count) {
    size_t chunk = min(count, (size_t)ZERO_CHUNK);
    // clear_user returns the number of bytes it could not clear. For a count of 10000 with 3192
    // left over in the second chunk, cleared becomes 4096 + 904 = 5000, and that short count is
    // returned.
    size_t left = clear_user((void __user *)(buf + cleared), chunk);
    cleared += chunk - left;
    if (left) break;
    count -= chunk;
    if (task_signal_pending(current_task)) break;
    _cond_resched();
  }
  // Zero here can only mean a fault on the first chunk, since an empty read has already returned.
  return cleared ? (ssize_t)cleared : -EFAULT;
}

// A shared mapping gets a shared anonymous memory object; a private one
// is plain anonymous memory.
int mmap_zero(struct file *file, struct vm_area_struct *area) {
  if (area->flags & VM_SHARED) return shmem_setup_anon_shared_vma(area);
  area->ops = nullptr;
  return 0;
}

unsigned long pick_map_address_zero(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                    unsigned long flags) {
  // Has to make the same shared or private choice as mmap_zero, so that the address suits the
  // memory that will back it.
  if (flags & MAP_SHARED) return shmem_pick_map_address(nullptr, addr, len, pgoff, flags);
  return current_task->mm->pick_unmapped_area(file, addr, len, pgoff, flags);
}

ssize_t write_full(struct file *file, const char *buf, size_t count, loff_t *pos) { return -ENOSPC; }

// The privilege is checked once, at open; read_port and write_port rely on it.
int open_port(struct inode *inode, struct file *file) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// The position is the port number, all 64 bits of it: any position past
// the last port transfers nothing.
ssize_t read_port(struct file *file, char *buf, size_t count, loff_t *pos) {
  // As an unsigned value a negative position becomes huge and fails the limit test below. From
  // position 65534, a read of 8 transfers two bytes and leaves the position at 65536, where the
  // next read returns 0.
  u64 port = (u64)*pos;
  char __user *p = (char __user *)buf;
  if (!access_ok(buf, count)) return -EFAULT;
  while (count && port < PORT_LIMIT) {
    // A failed store ends the call with -EFAULT and leaves *pos unchanged, although the port has
    // already been read.
    if (put_user((char)inb((u16)port), p)) return -EFAULT;
    p++;
    port++;
    count--;
  }
  *pos = (loff_t)port;
  return p - (char __user *)buf;
}

ssize_t write_port(struct file *file, const char *buf, size_t count, loff_t *pos) {
  u64 port = (u64)*pos;
  const char __user *p = (const char __user *)buf;
  if (!access_ok(buf, count)) return -EFAULT;
  while (count && port < PORT_LIMIT) {
    char c;
    // Bytes already sent to ports cannot be taken back, so a later fault returns their count: if
    // the fifth byte faults, the result is 4 and the position moves by 4.
    if (get_user(c, p)) {
      if (p == buf) return -EFAULT;
      break;
    }
    outb((u8)c, (u16)port);
    p++;
    port++;
    count--;
  }
  *pos = (loff_t)port;
  return p - buf;
}

// Any position but one in the range of negated error numbers.
loff_t seek_port(struct file *file, loff_t offset, int whence) {
  struct inode *inode = file_inode(file);
  loff_t ret;
  inode_lock(inode);
  switch (whence) {
  case SEEK_CUR:
    // Turns the relative offset into an absolute one, which then goes through the same range check
    // as SEEK_SET.
    offset += file->f_pos;
    [[fallthrough]];
  case SEEK_SET:
    // The unsigned comparison refuses -4095 to -1, which a caller would take for error codes.
    // -4096 is accepted, and transfers at that position move nothing.
    if ((u64)offset >= (u64)-4095) {
      ret = -EOVERFLOW;
      break;
    }
    file->f_pos = offset;
    ret = file->f_pos;
    break;
  default:
    ret = -EINVAL;
  }
  inode_unlock(inode);
  return ret;
}

const struct file_ops null_fops = {
    .llseek = position_reset,
    .read = read_nothing,
    .write = write_everything,
    .read_iter = read_iter_nothing,
    .write_iter = write_iter_everything,
    .splice_write = splice_write_null,
};

const struct file_ops zero_fops = {
    .llseek = position_reset,
    .read = read_zero,
    .write = write_everything,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_everything,
    .mmap = mmap_zero,
    .pick_map_address = pick_map_address_zero,
};

// There is no plain read here, so reads are served by read_iter_zero, while writes fail with
// -ENOSPC.
const struct file_ops full_fops = {
    .llseek = position_reset,
    .write = write_full,
    .read_iter = read_iter_zero,
};

const struct file_ops port_fops = {
    .llseek = seek_port,
    .read = read_port,
    .write = write_port,
    .open = open_port,
};

} // namespace

// Indexed by minor number, so the order is fixed and the empty entries must stay as placeholders.
// An entry without operations cannot be opened, one without a name gets no node, and a mode of 0
// leaves the node's default mode alone.
const struct memdev memdev_table[MEMDEV_COUNT] = {
    {},
    {},
    {},
    {"null", 0666, &null_fops, 0},
    {"port", 0, &port_fops, 0},
    {"zero", 0666, &zero_fops, 0},
    {},
    {"full", 0666, &full_fops, 0},
    {"random", 0666, &random_fops, FM_NOWAIT},
    {"urandom", 0666, &urandom_fops, FM_NOWAIT},
    {},
    {"kmsg", 0644, &kmsg_fops, 0},
};

int mem_dev_open(struct inode *inode, struct file *file) {
  unsigned int minor = MINOR(inode->i_rdev);
  // The range test must come first, because the minor comes from the inode and may be as high as
  // 255.
  if (minor >= MEMDEV_COUNT || !memdev_table[minor].ops) return -ENXIO;
  const struct memdev *dev = &memdev_table[minor];
  // Installed before the device's own open runs, so that open already sees the final operations
  // and mode bits.
  file->f_op = dev->ops;
  file->f_mode |= dev->extra_mode;
  return dev->ops->open ? dev->ops->open(inode, file) : 0;
}

namespace {

const struct file_ops memory_fops = {
    .llseek = noop_llseek,
    .open = mem_dev_open,
};

// Supplies only the mode; the null return keeps the default node name. The mode pointer itself may
// be null.
char *mem_dev_node_mode(struct device *dev, u16 *mode) {
  unsigned int minor = MINOR(dev->devt);
  if (mode && minor < MEMDEV_COUNT && memdev_table[minor].mode) *mode = memdev_table[minor].mode;
  return nullptr;
}

struct device_class *mem_class;

} // namespace

static int __init mem_devices_init(void) {
  if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops) < 0)
    pr_err("unable to get major %d for memory devs\n", MEM_MAJOR);
  mem_class = class_create(nullptr, "mem");
  if (IS_ERR(mem_class)) return (int)PTR_ERR(mem_class);
  // Must be set before the loop below, because creating a device can ask for its node's mode.
  mem_class->devnode = mem_dev_node_mode;
  for (unsigned int minor = 1; minor < MEMDEV_COUNT; minor++)
    if (memdev_table[minor].name)
      device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", memdev_table[minor].name);
  return 0;
}
fs_initcall(mem_devices_init);
