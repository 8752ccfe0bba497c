// hidraw: one "hidraw%d" node per attached HID device. Every received report
// is copied, byte for byte, into the 64-entry ring of each open file; writes
// and feature ioctls go to the transport; unplugging wakes blocked readers.
#include "nolvo/kernel.h"
#include "nolvo/cdev.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/hid.h"
#include "nolvo/hidraw.h"
#include "nolvo/kdev_t.h"
#include "nolvo/mutex.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "hid_internal.h"

// Queues incoming HID reports for user space and passes user requests back to the transport.
// hidraw_connect claims a minor and creates its node, and hidraw_open then gives each file its own
// reader, linked on the device's list. hidraw_report_event fills the readers' rings under
// list_lock, and hidraw_read empties one ring under that reader's read_mutex. Writes, ioctls,
// opens, releases, connects and disconnects take hidraw_minors_lock, which covers the table and
// the open and exist fields. The device record outlives an unplug until its last file is released.
unsigned int hidraw_major;
static struct device_class *hidraw_class;
static struct cdev hidraw_cdev;
// A slot stays occupied after an unplug while files are still open, so its minor is not handed to
// a new device under those files.
static struct hidraw_dev *hidraw_table[HIDRAW_MAX_DEVICES];
static DEFINE_MUTEX(hidraw_minors_lock);

static unsigned int hidraw_minor_of(const struct file *file) { return MINOR(file_inode(file)->i_rdev); }

// ---- reading ----------------------------------------------------------------------------------------

static ssize_t hidraw_read(struct file *file, char *buffer, size_t count, loff_t *) {
  // Waits only when the ring is empty, so reports queued before an unplug can still be read
  // afterwards.
  struct hidraw_reader *list = (struct hidraw_reader *)file->private_data;
  struct hidraw_dev *dev = list->hidraw;
  ssize_t ret = 0;
  mutex_lock(&list->read_mutex);
  while (ret == 0) {
    if (list->head == list->tail)
      ret = hid_reader_wait(
          &dev->wait, &list->read_mutex, file, [&] { return READ_ONCE(list->head) != list->tail; },
          [&] { return !dev->exist; });
    if (ret) break;
    struct hidraw_report *r = &list->buffer[list->tail];
    // One call returns at most one report. With count 4 and an 8-byte report the caller gets 4
    // bytes, and the other 4 are freed with the entry.
    size_t len = count < (size_t)r->len ? count : (size_t)r->len;
    if (r->value) {
      if (_copy_to_user((void __user *)buffer, r->value, len)) {
        // Leaving before the tail moves keeps the report queued, so a later read gets it again.
        ret = -EFAULT;
        break;
      }
      ret = (ssize_t)len;
    }
    // The entry is released before the tail moves past it, because from then on
    // hidraw_report_event may reuse the slot. A report that yielded 0 bytes leaves ret at 0, so
    // the loop goes on to the next one.
    kfree(r->value);
    r->value = nullptr;
    list->tail = (list->tail + 1) & (HIDRAW_BUFFER_SIZE - 1);
  }
  mutex_unlock(&list->read_mutex);
  return ret;
}

int hidraw_report_event(struct hid_dev *hdev, const u8 *bytes, int len) {
  struct hidraw_dev *dev = hdev->hidraw;
  int ret = 0;
  unsigned long flags;
  // The lock keeps hidraw_open and hidraw_release from changing the list during the walk. No
  // sleeping is allowed while it is held, hence GFP_ATOMIC below.
  spin_lock_irqsave(&dev->list_lock, flags);
  struct hidraw_reader *list;
  list_for_each_entry(list, &dev->list, node) {
    // One slot stays unused so that head == tail can only mean empty. In a ring of 64, head 63
    // wraps to 0; if tail is 0 the ring counts as full, with 63 reports in it.
    int new_head = (list->head + 1) & (HIDRAW_BUFFER_SIZE - 1);
    if (new_head == list->tail) continue;  // full: lost for this reader only
    u8 *copy = (u8 *)kmemdup(bytes, (size_t)len, GFP_ATOMIC);
    if (!copy) {
      ret = -ENOMEM;
      // Readers earlier in the list keep their copies; this one and those after it miss the
      // report. The wake-up below still runs for those that were served.
      break;
    }
    list->buffer[list->head].value = copy;
    list->buffer[list->head].len = len;
    // Readers compare head with tail without list_lock, so the entry is filled before head moves.
    list->head = new_head;
    kill_fasync(&list->fasync, SIGIO, POLL_IN);
  }
  spin_unlock_irqrestore(&dev->list_lock, flags);
  wake_up_interruptible(&dev->wait);
  return ret;
}

// ---- sending ------------------------------------------------------------------------------------------

static bool hidraw_length_ok(struct hid_dev *hdev, size_t count) {
  if (count > HID_BUFFER_MAX) {
    hid_warn(hdev, "pid %d passed too large report\n", task_pid_vnr(current_task));
    return false;
  }
  // The first byte is the report number, so 2 is the smallest request that leaves room for data.
  if (count < 2) {
    hid_warn(hdev, "pid %d passed too short report\n", task_pid_vnr(current_task));
    return false;
  }
  return true;
}

// Called with hidraw_minors_lock held.
static ssize_t hidraw_send_report(struct file *file, const char __user *buffer, size_t count, unsigned int kind) {
  // The caller's lock keeps this record from being freed and a disconnect from completing until
  // the transport call is over.
  struct hidraw_dev *dev = hidraw_table[hidraw_minor_of(file)];
  if (!dev || !dev->exist) return -ENODEV;
  struct hid_dev *hdev = dev->hid;
  if (!hidraw_length_ok(hdev, count)) return -EINVAL;
  u8 *buf = (u8 *)kmalloc(count, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  ssize_t ret;
  if (_copy_from_user(buf, buffer, count)) {
    ret = -EFAULT;
    goto out;
  }
  // Output reports try the transport's output_report first. Only -ENOSYS, from the hook or because
  // there is none, falls through to a SET_REPORT request; any other result, error or not, is
  // final. Feature reports go straight to SET_REPORT.
  if (kind == HID_OUTPUT_REPORT && !(hdev->quirks & HID_Q_NO_OUTPUT_ON_INTERRUPT)) {
    ret = hdev->transport->output_report ? hdev->transport->output_report(hdev, buf, count) : -ENOSYS;
    if (ret != -ENOSYS) goto out;
  }
  ret = hdev->transport->raw_request(hdev, buf[0], buf, count, kind, HID_REQ_SET_REPORT);
out:
  kfree(buf);
  return ret;
}

static ssize_t hidraw_write(struct file *file, const char *buffer, size_t count, loff_t *) {
  mutex_lock(&hidraw_minors_lock);
  ssize_t ret = hidraw_send_report(file, (const char __user *)buffer, count, HID_OUTPUT_REPORT);
  mutex_unlock(&hidraw_minors_lock);
  return ret;
}

// Called with hidraw_minors_lock held.
static ssize_t hidraw_get_report(struct file *file, char __user *buffer, size_t count, unsigned int kind) {
  struct hidraw_dev *dev = hidraw_table[hidraw_minor_of(file)];
  if (!dev || !dev->exist) return -ENODEV;
  struct hid_dev *hdev = dev->hid;
  if (!hdev->transport->raw_request) return -ENODEV;
  if (!hidraw_length_ok(hdev, count)) return -EINVAL;
  // Zeroed, so bytes the transport counts in its result but did not fill reach the user as 0.
  u8 *buf = (u8 *)kzalloc(count, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  ssize_t ret;
  u8 id;
  // The caller's first byte selects the report; the reply then overwrites the same buffer from its
  // start.
  if (_copy_from_user(&id, buffer, 1)) {
    ret = -EFAULT;
    goto out;
  }
  ret = hdev->transport->raw_request(hdev, id, buf, count, kind, HID_REQ_GET_REPORT);
  if (ret < 0) goto out;
  // The transport may report more than was asked for: with count 64 and a result of 70, 64 bytes
  // are copied and returned.
  if ((size_t)ret > count) ret = (ssize_t)count;
  if (_copy_to_user(buffer, buf, (size_t)ret)) ret = -EFAULT;
out:
  kfree(buf);
  return ret;
}

// ---- poll, open, release ---------------------------------------------------------------------------

static unsigned int hidraw_poll(struct file *file, struct poll_table *wait) {
  struct hidraw_reader *list = (struct hidraw_reader *)file->private_data;
  // Registering on the queue comes before the tests, so a report arriving in between still wakes
  // the poller.
  poll_wait(file, &list->hidraw->wait, wait);
  unsigned int mask = POLLOUT | POLLWRNORM;
  if (list->head != list->tail) mask |= POLLIN | POLLRDNORM;
  if (!list->hidraw->exist) mask |= POLLERR | POLLHUP;
  return mask;
}

static int hidraw_open(struct inode *inode, struct file *file) {
  unsigned int minor = MINOR(inode->i_rdev);
  if (minor >= HIDRAW_MAX_DEVICES) return -ENODEV;
  struct hidraw_reader *list = (struct hidraw_reader *)kzalloc(sizeof(*list), GFP_KERNEL);
  if (!list) return -ENOMEM;
  int err = 0;
  mutex_lock(&hidraw_minors_lock);
  struct hidraw_dev *dev = hidraw_table[minor];
  if (!dev || !dev->exist) {
    err = -ENODEV;
    goto out_unlock;
  }
  // The first open powers up and opens the transport; later ones just add to the count. Each
  // failure path puts the count back, so the next open tries the start-up again.
  if (!dev->open++) {
    struct hid_dev *hdev = dev->hid;
    if (hdev->transport->power) {
      err = hdev->transport->power(hdev, PM_HINT_FULLON);
      if (err < 0) {
        dev->open--;
        goto out_unlock;
      }
    }
    err = hid_hw_open(hdev);
    if (err < 0) {
      if (hdev->transport->power) hdev->transport->power(hdev, PM_HINT_NORMAL);
      dev->open--;
      goto out_unlock;
    }
  }
  list->hidraw = dev;
  __mutex_init(&list->read_mutex, "&list->read_mutex", nullptr);
  {
    unsigned long flags;
    spin_lock_irqsave(&dev->list_lock, flags);
    // From here on reports can land in this ring, so the reader is set up before it is linked.
    list_add_tail(&list->node, &dev->list);
    spin_unlock_irqrestore(&dev->list_lock, flags);
  }
  file->private_data = list;
  mutex_unlock(&hidraw_minors_lock);
  return 0;
out_unlock:
  mutex_unlock(&hidraw_minors_lock);
  kfree(list);
  return err;
}

static int hidraw_fasync(int fd, struct file *file, int on) {
  struct hidraw_reader *list = (struct hidraw_reader *)file->private_data;
  return fasync_helper(fd, file, on, &list->fasync);
}

// Called with hidraw_minors_lock held.
static void hidraw_drop_ref(struct hidraw_dev *dev, bool exists_bit) {
  // Disconnect passes true, release passes false, and whichever comes last frees the record. With
  // two files open, an unplug clears exist and closes the transport but leaves open at 2; the two
  // releases take it to 0, and the second frees the record. With no file open, the unplug frees it
  // at once.
  if (exists_bit) {
    // Cleared before the wake-up, so that woken readers find the device gone.
    dev->exist = 0;
    if (dev->open) {
      hid_hw_close(dev->hid);
      wake_up_interruptible(&dev->wait);
    }
    device_destroy(hidraw_class, MKDEV(hidraw_major, dev->minor));
  } else {
    --dev->open;
  }
  if (!dev->open) {
    // After an unplug the transport was already closed above, so this branch leaves dev->hid
    // alone.
    if (!dev->exist) {
      hidraw_table[dev->minor] = nullptr;
      kfree(dev);
    } else {
      // The last file closed on a device still attached.
      hid_hw_close(dev->hid);
      if (dev->hid->transport->power) dev->hid->transport->power(dev->hid, PM_HINT_NORMAL);
    }
  }
}

static int hidraw_release(struct inode *, struct file *file) {
  struct hidraw_reader *list = (struct hidraw_reader *)file->private_data;
  mutex_lock(&hidraw_minors_lock);
  struct hidraw_dev *dev = list->hidraw;
  unsigned long flags;
  // Holding list_lock keeps hidraw_report_event from adding to the ring while its unread entries
  // are freed and the reader is unlinked.
  spin_lock_irqsave(&dev->list_lock, flags);
  for (int i = list->tail; i != list->head; i = (i + 1) & (HIDRAW_BUFFER_SIZE - 1)) kfree(list->buffer[i].value);
  list_del(&list->node);
  spin_unlock_irqrestore(&dev->list_lock, flags);
  kfree(list);
  // Comes last because it may free dev, whose list_lock was needed above.
  hidraw_drop_ref(dev, false);
  mutex_unlock(&hidraw_minors_lock);
  return 0;
}

// ---- ioctl ----------------------------------------------------------------------------------------------

static long hidraw_copy_text(void __user *arg, const char *text, unsigned int n) {
  // The length includes the terminating NUL, which is lost when the text is cut: "Keyboard" needs
  // 9 bytes, and with n = 4 the caller gets "Keyb", unterminated, and a result of 4.
  size_t len = strlen(text) + 1;
  if (len > n) len = n;
  if (_copy_to_user(arg, text, len)) return -EFAULT;
  return (long)len;
}

static long hidraw_ioctl_locked(struct file *file, unsigned int cmd, void __user *arg) {
  struct hidraw_dev *dev = hidraw_table[hidraw_minor_of(file)];
  if (!dev || !dev->exist) return -ENODEV;
  struct hid_dev *hdev = dev->hid;
  switch (cmd) {
    case HIDRAW_GET_DESC_SIZE: {
      u32 len = hdev->descriptor_len;
      return _copy_to_user(arg, &len, sizeof(len)) ? -EFAULT : 0;
    }
    case HIDRAW_GET_DESC: {
      u32 len;
      if (_copy_from_user(&len, arg, sizeof(len))) return -EFAULT;
      // A length over the limit is refused, while one merely longer than the descriptor is
      // shortened. The shortened length is not written back; HIDRAW_GET_DESC_SIZE reports the real
      // one.
      if (len > HID_MAX_DESCRIPTOR_SIZE - 1) return -EINVAL;
      if (len > hdev->descriptor_len) len = hdev->descriptor_len;
      if (_copy_to_user((u8 __user *)arg + offsetof(struct hidraw_desc_buf, value), hdev->descriptor, len))
        return -EFAULT;
      return 0;
    }
    case HIDRAW_GET_INFO: {
      // The ids are signed 16-bit here, so product 0xc120 reads back as -16096 unless the caller
      // converts it to unsigned.
      struct hidraw_info info = {hdev->bus, (s16)hdev->vendor, (s16)hdev->product};
      return _copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
    }
    default: break;
  }
  // The remaining commands carry the caller's buffer size in the number, so they are matched by
  // field. For example, 0x80404804 splits into dir 2, size 64, type 0x48 and nr 4.
  unsigned int type = (cmd >> 8) & 0xff, nr = cmd & 0xff, dir = cmd >> 30, size = (cmd >> 16) & 0x3fff;
  if (type != HIDRAW_IOC_TYPE) return -EINVAL;
  // The feature commands are matched before the direction test, so they are accepted with any dir.
  if (nr == HIDRAW_NR_SET_FEATURE) return hidraw_send_report(file, (const char __user *)arg, size, HID_FEATURE_REPORT);
  if (nr == HIDRAW_NR_GET_FEATURE) return hidraw_get_report(file, (char __user *)arg, size, HID_FEATURE_REPORT);
  if (dir != 2) return -EINVAL;
  switch (nr) {
    case HIDRAW_NR_GET_NAME: return hidraw_copy_text(arg, hdev->name, size);
    case HIDRAW_NR_GET_PHYS: return hidraw_copy_text(arg, hdev->phys, size);
    case HIDRAW_NR_GET_UNIQ: return hidraw_copy_text(arg, hdev->uniq, size);
    default: return -ENOTTY;
  }
}

static long hidraw_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  mutex_lock(&hidraw_minors_lock);
  long ret = hidraw_ioctl_locked(file, cmd, (void __user *)arg);
  mutex_unlock(&hidraw_minors_lock);
  return ret;
}

const struct file_ops hidraw_ops = {
    .llseek = noop_llseek,
    .read = hidraw_read,
    .write = hidraw_write,
    .poll = hidraw_poll,
    .ioctl = hidraw_ioctl,
    .open = hidraw_open,
    .release = hidraw_release,
    .fasync = hidraw_fasync,
};

// ---- connect and disconnect ---------------------------------------------------------------------------

int hidraw_connect(struct hid_dev *hdev) {
  struct hidraw_dev *dev = (struct hidraw_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) return -ENOMEM;
  __init_waitqueue_head(&dev->wait, "&dev->wait", nullptr);
  spin_lock_init(&dev->list_lock);
  INIT_LIST_HEAD(&dev->list);
  dev->hid = hdev;
  mutex_lock(&hidraw_minors_lock);
  // Takes the lowest free minor: with 0 and 2 in use, the new device gets 1.
  unsigned int minor = 0;
  while (minor < HIDRAW_MAX_DEVICES && hidraw_table[minor]) minor++;
  if (minor == HIDRAW_MAX_DEVICES) {
    mutex_unlock(&hidraw_minors_lock);
    kfree(dev);
    return -EINVAL;
  }
  dev->minor = minor;
  hidraw_table[minor] = dev;
  dev->dev = device_create(hidraw_class, &hdev->dev, MKDEV(hidraw_major, minor), nullptr, "%s%d", "hidraw",
                           (int)minor);
  if (IS_ERR(dev->dev)) {
    int err = (int)PTR_ERR(dev->dev);
    hidraw_table[minor] = nullptr;
    mutex_unlock(&hidraw_minors_lock);
    kfree(dev);
    return err;
  }
  // An open of the new node waits for hidraw_minors_lock, so it sees the record only after exist
  // is set.
  dev->exist = 1;
  hdev->hidraw = dev;
  mutex_unlock(&hidraw_minors_lock);
  return 0;
}

void hidraw_disconnect(struct hid_dev *hdev) {
  mutex_lock(&hidraw_minors_lock);
  // This may free the record, so the pointer in hdev is cleared before the lock is dropped.
  hidraw_drop_ref(hdev->hidraw, true);
  hdev->hidraw = nullptr;
  mutex_unlock(&hidraw_minors_lock);
}

// ---- start-up ---------------------------------------------------------------------------------------

int hidraw_init(void) {
  dev_t dev_id;
  int ret = alloc_chrdev_region(&dev_id, 0, HIDRAW_MAX_DEVICES, "hidraw");
  if (ret < 0) {
    pr_warn("hid: can't get major number\n");
    return ret;
  }
  hidraw_major = MAJOR(dev_id);
  struct device_class *cls = class_create(nullptr, "hidraw");
  if (IS_ERR(cls)) {
    unregister_chrdev_region(dev_id, HIDRAW_MAX_DEVICES);
    return (int)PTR_ERR(cls);
  }
  hidraw_class = cls;
  cdev_init(&hidraw_cdev, &hidraw_ops);
  // Done last, since it makes the minors reachable by open; the class must exist by then. A
  // failure undoes the earlier steps in reverse.
  ret = cdev_add(&hidraw_cdev, dev_id, HIDRAW_MAX_DEVICES);
  if (ret < 0) {
    class_destroy(hidraw_class);
    hidraw_class = nullptr;
    unregister_chrdev_region(dev_id, HIDRAW_MAX_DEVICES);
    return ret;
  }
  pr_info("hidraw: raw HID report device files, %u minors on major %u\n", HIDRAW_MAX_DEVICES, hidraw_major);
  return 0;
}

void hidraw_teardown(void) {
  // The region was allocated from minor 0, so the major alone is enough to rebuild its first
  // number.
  dev_t dev_id = MKDEV(hidraw_major, 0);
  cdev_del(&hidraw_cdev);
  class_destroy(hidraw_class);
  hidraw_class = nullptr;
  unregister_chrdev_region(dev_id, HIDRAW_MAX_DEVICES);
}
