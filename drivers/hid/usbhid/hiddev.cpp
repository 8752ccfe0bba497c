// hiddev: usage-level device files of USB HID devices. Every usage value
// change (and, on request, every whole report) is queued to each open file
// as a record; ioctls describe the reports, fields, usages and collections,
// read and write field values and ask the device for reports.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/hid.h"
#include "nolvo/hiddev.h"
#include "nolvo/kdev_t.h"
#include "nolvo/mutex.h"
#include "nolvo/poll.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/vmalloc.h"
#include "usbhid.h"

// Gives user space file access to the usages of a USB HID device. hiddev_connect creates one
// hiddev_dev for the device and registers its minor; hiddev_open adds a reader with its own ring.
// Events pass through hiddev_send_event into the rings, and hiddev_read drains them. list_lock
// guards the reader list against the event path, thread_lock serialises reads on one file, and
// existancelock covers the open count, the exist flag and the ioctls. The hiddev_dev outlives the
// device while files are open: hiddev_disconnect frees it if there are none, otherwise the last
// hiddev_release does.
static char *hiddev_devnode(struct device *dev, u16 *) { return kasprintf(GFP_KERNEL, "usb/%s", dev_name(dev)); }

// The USB core fills in %d when hiddev_connect registers the interface, and hiddev_devnode puts
// the node under usb/, as in usb/hiddev0.
static struct usb_minor_driver hiddev_class_driver = {
    .name = "hiddev%d",
    .devnode = hiddev_devnode,
    .fops = &hiddev_ops,
    .minor_base = HIDDEV_MINOR_BASE,
};

// Tells hiddev_connect which application usages are not by themselves a reason to attach. The
// ranges include both ends: 0x00010008 matches, 0x00010009 does not.
static bool hiddev_input_application(unsigned int usage) {
  return (usage >= 0x00010000 && usage <= 0x00010008) || usage == 0x0001000c || usage == 0x00010080 ||
         usage == 0x000c0001 || (usage >= 0x000d0002 && usage <= 0x000d0006);
}

// ---- events --------------------------------------------------------------------------------------

// Queues the record to every reader that takes it. A full ring (2047
// records waiting) drops the new record for that reader, so that the
// records already queued stay readable.
static void hiddev_send_event(struct hid_dev *hdev, const struct hiddev_usage_ref *uref) {
  struct hiddev_dev *hiddev = (struct hiddev_dev *)hdev->hiddev;
  unsigned long flags;
  spin_lock_irqsave(&hiddev->list_lock, flags);
  struct hiddev_reader *list;
  list_for_each_entry(list, &hiddev->list, node) {
    // A whole-report record carries no usage, so it goes only to readers that asked for such
    // records with HIDDEV_FLAG_REPORT.
    if (uref->field_index == HID_FIELD_INDEX_NONE && !(list->flags & HIDDEV_FLAG_REPORT)) continue;
    // One slot stays empty so that head == tail can only mean an empty ring. The mask wraps the
    // index, which needs a power-of-two size: from slot 2047 the next is 0, and if tail is 0 the
    // ring is full.
    int next = (list->head + 1) & (HIDDEV_BUFFER_SIZE - 1);
    if (next == list->tail) continue;
    list->buffer[list->head] = *uref;
    list->head = next;
    kill_fasync(&list->fasync, SIGIO, POLL_IN);
  }
  spin_unlock_irqrestore(&hiddev->list_lock, flags);
  // The wait queue is shared by all readers of the device, so a woken reader has to check its own
  // ring again.
  wake_up_interruptible(&hiddev->wait);
}

// Maps the zero-based report kind to the one-based type of the user interface: kind 0 becomes 1.
// hiddev_lookup_report subtracts the 1 again, and a kind out of range becomes 0, which it refuses.
static u32 hiddev_report_type(unsigned int kind) { return kind < HID_REPORT_TYPES ? kind + 1 : 0; }

void hiddev_hid_event(struct hid_dev *hdev, struct hid_field *field, struct hid_usage *usage, s32 value) {
  if (!hdev->hiddev) return;
  struct hiddev_usage_ref uref = {};
  uref.report_type = hiddev_report_type(field->report->kind);
  uref.report_id = field->report->id;
  uref.field_index = field->index;
  // The index comes from pointer distance, so usage must point into field->usages: the fourth
  // entry gives 3.
  uref.usage_index = (u32)(usage - field->usages);
  uref.usage_code = usage->usage;
  uref.value = value;
  hiddev_send_event(hdev, &uref);
}

void hiddev_report_event(struct hid_dev *hdev, struct hid_report *report) {
  if (!hdev->hiddev) return;
  struct hiddev_usage_ref uref = {};
  uref.report_type = hiddev_report_type(report->kind);
  uref.report_id = report->id;
  // This index marks the record as a whole report; the usage and value fields stay zero.
  uref.field_index = HID_FIELD_INDEX_NONE;
  hiddev_send_event(hdev, &uref);
}

// ---- open, release, read, poll ---------------------------------------------------------------------------

static int hiddev_open(struct inode *inode, struct file *file) {
  struct usb_interface *intf = usb_find_interface(&usbhid_driver, (int)MINOR(inode->i_rdev));
  if (!intf) return -ENODEV;
  struct hid_dev *hdev = (struct hid_dev *)usb_get_intfdata(intf);
  if (!hdev || !hdev->hiddev) return -ENODEV;
  struct hiddev_dev *hiddev = (struct hiddev_dev *)hdev->hiddev;

  // The ring is part of the reader, hence vmalloc memory. Zeroing makes head equal tail, an empty
  // ring, and clears the flags, so reads deliver plain hiddev_event records until HIDDEV_SET_FLAG
  // changes that.
  struct hiddev_reader *list = (struct hiddev_reader *)vzalloc(sizeof(*list));
  if (!list) return -ENOMEM;
  mutex_init(&list->thread_lock);
  list->hiddev = hiddev;

  // Held from the exist check until the reader is on the list, so that hiddev_disconnect sees
  // either no open or a finished one.
  mutex_lock(&hiddev->existancelock);
  if (!hiddev->exist) {
    mutex_unlock(&hiddev->existancelock);
    vfree(list);
    return -ENODEV;
  }
  // Only the first open powers up and starts the transport; later ones just raise the count. If
  // either step fails the count is put back, so that the next open tries again from the start.
  if (!hiddev->open++) {
    int ret = hdev->transport->power ? hdev->transport->power(hdev, PM_HINT_FULLON) : 0;
    if (ret < 0) {
      hiddev->open--;
      mutex_unlock(&hiddev->existancelock);
      vfree(list);
      return ret;
    }
    ret = hid_hw_open(hdev);
    if (ret < 0) {
      // Takes back the full-power hint given above, as no file is left open to need it.
      if (hdev->transport->power) hdev->transport->power(hdev, PM_HINT_NORMAL);
      hiddev->open--;
      mutex_unlock(&hiddev->existancelock);
      vfree(list);
      return ret;
    }
  }
  unsigned long flags;
  spin_lock_irqsave(&hiddev->list_lock, flags);
  list_add_tail(&list->node, &hiddev->list);
  spin_unlock_irqrestore(&hiddev->list_lock, flags);
  file->private_data = list;
  mutex_unlock(&hiddev->existancelock);
  return 0;
}

static int hiddev_release(struct inode *, struct file *file) {
  struct hiddev_reader *list = (struct hiddev_reader *)file->private_data;
  struct hiddev_dev *hiddev = list->hiddev;
  unsigned long flags;
  spin_lock_irqsave(&hiddev->list_lock, flags);
  // Off the list first, so that hiddev_send_event can no longer reach the reader when it is freed
  // below.
  list_del(&list->node);
  spin_unlock_irqrestore(&hiddev->list_lock, flags);

  mutex_lock(&hiddev->existancelock);
  bool free_dev = false;
  if (!--hiddev->open) {
    // The last close stops the transport only while the device exists. After hiddev_disconnect the
    // transport is already closed and hid must not be touched; what remains is to free the
    // hiddev_dev, which that function left to the last file.
    if (hiddev->exist) {
      hid_hw_close(hiddev->hid);
      if (hiddev->hid->transport->power) hiddev->hid->transport->power(hiddev->hid, PM_HINT_NORMAL);
    } else {
      free_dev = true;
    }
  }
  mutex_unlock(&hiddev->existancelock);
  if (free_dev) kfree(hiddev);
  vfree(list);
  return 0;
}

static int hiddev_fasync(int fd, struct file *file, int on) {
  // Registers the file for the SIGIO that hiddev_send_event raises when it queues a record.
  struct hiddev_reader *list = (struct hiddev_reader *)file->private_data;
  return fasync_helper(fd, file, on, &list->fasync);
}

// Values are set through HIDDEV_SET_USAGE and HIDDEV_SET_USAGES instead.
static ssize_t hiddev_write(struct file *, const char *, size_t, loff_t *) { return -EINVAL; }

static ssize_t hiddev_read(struct file *file, char *buffer, size_t count, loff_t *) {
  struct hiddev_reader *list = (struct hiddev_reader *)file->private_data;
  struct hiddev_dev *hiddev = list->hiddev;
  size_t size = (list->flags & HIDDEV_FLAG_UREF) ? sizeof(struct hiddev_usage_ref) : sizeof(struct hiddev_event);
  // Records are never split, so a buffer too small for one gets 0 bytes and leaves the ring as it
  // is.
  if (count < size) return 0;
  if (mutex_lock_interruptible(&list->thread_lock)) return -ERESTARTSYS;
  size_t done = 0;
  // Goes round again when the records drained were all skipped, because returning 0 would look
  // like end of file.
  while (done == 0) {
    if (list->head == list->tail) {
      struct wait_entry we;
      init_wait_entry(&we, 0);
      ssize_t ret = 0;
      for (;;) {
        // Joins the wait queue before testing the conditions. A record queued between the test and
        // schedule() then still wakes this task instead of being missed.
        prepare_to_wait_event(&hiddev->wait, &we, TASK_INTERRUPTIBLE);
        // Queued records come before every other outcome, so a reader still gets what arrived
        // before an unplug and sees -EIO only once its ring is empty.
        if (READ_ONCE(list->head) != list->tail) break;
        if (task_signal_pending(current_task)) {
          ret = -ERESTARTSYS;
          break;
        }
        if (!hiddev->exist) {
          ret = -EIO;
          break;
        }
        if (file->f_flags & O_NONBLOCK) {
          ret = -EAGAIN;
          break;
        }
        // Dropped while asleep, so that another thread reading the same file is not held up; the
        // conditions are tested afresh once the lock is back.
        mutex_unlock(&list->thread_lock);
        schedule();
        if (mutex_lock_interruptible(&list->thread_lock)) {
          // thread_lock is not held on this path, so it must not be unlocked, but the wait entry
          // lives on the stack and has to leave the queue before returning.
          finish_wait(&hiddev->wait, &we);
          return -EINTR;
        }
      }
      finish_wait(&hiddev->wait, &we);
      if (ret) {
        mutex_unlock(&list->thread_lock);
        return ret;
      }
    }
    // Copies as many whole records as fit: with 8-byte events and a count of 20 it stops after
    // two, at 16 bytes. It does not wait for more once something has been copied.
    while (list->head != list->tail && done + size <= count) {
      const struct hiddev_usage_ref *r = &list->buffer[list->tail];
      if (!(list->flags & HIDDEV_FLAG_UREF)) {
        // Whole-report records can still be in the ring from before the reader changed its flags.
        // They cannot be expressed as a hiddev_event, so they are consumed without output.
        if (r->field_index != HID_FIELD_INDEX_NONE) {
          struct hiddev_event ev = {r->usage_code, r->value};
          if (_copy_to_user((void __user *)(buffer + done), &ev, sizeof(ev))) {
            mutex_unlock(&list->thread_lock);
            return -EFAULT;
          }
          done += sizeof(ev);
        }
      } else if (r->field_index != HID_FIELD_INDEX_NONE || (list->flags & HIDDEV_FLAG_REPORT)) {
        if (_copy_to_user((void __user *)(buffer + done), r, sizeof(*r))) {
          mutex_unlock(&list->thread_lock);
          return -EFAULT;
        }
        done += sizeof(*r);
      }
      // Moves only after the copy, so a record whose copy failed is still there for the next read.
      list->tail = (list->tail + 1) & (HIDDEV_BUFFER_SIZE - 1);
    }
  }
  mutex_unlock(&list->thread_lock);
  return (ssize_t)done;
}

static unsigned int hiddev_poll(struct file *file, struct poll_table *wait) {
  struct hiddev_reader *list = (struct hiddev_reader *)file->private_data;
  poll_wait(file, &list->hiddev->wait, wait);
  // Tested before exist, in the same order as hiddev_read: records left after an unplug are
  // reported as readable, and hang-up follows once they are drained.
  if (list->head != list->tail) return POLLIN | POLLRDNORM | POLLOUT;
  if (!list->hiddev->exist) return POLLERR | POLLHUP;
  return 0;
}

// ---- ioctls -----------------------------------------------------------------------------------------

// The report of a record's type and id, with the first and next requests
// resolved (the id written back): null when there is none.
static struct hid_report *hiddev_lookup_report(struct hid_dev *hdev, struct hiddev_report_info *rinfo) {
  if (rinfo->report_type < HID_REPORT_TYPE_INPUT || rinfo->report_type > HID_REPORT_TYPE_FEATURE) return nullptr;
  struct hid_report_table *table = &hdev->reports[rinfo->report_type - 1];
  // The bits above the id mask select the kind of request; the bits under it are a report id.
  u32 flags = rinfo->report_id & ~HID_REPORT_ID_MASK;
  u32 rid = rinfo->report_id & HID_REPORT_ID_MASK;
  struct hid_report *report;
  switch (flags) {
  case 0: break;
  case HID_REPORT_ID_FIRST:
    if (list_empty(&table->report_list)) return nullptr;
    report = list_first_entry(&table->report_list, struct hid_report, list);
    rinfo->report_id = report->id;
    return report;
  case HID_REPORT_ID_NEXT:
    report = table->by_id[rid];
    // Reaching the list head means the given report was the last. A caller can thus walk the
    // reports with one FIRST and repeated NEXT requests until the ioctl fails.
    if (!report || report->list.next == &table->report_list) return nullptr;
    report = list_entry(report->list.next, struct hid_report, list);
    rinfo->report_id = report->id;
    return report;
  default: return nullptr;
  }
  return table->by_id[rid];
}

// Puts off asking the device for its reports until a usage ioctl needs them. The caller holds
// existancelock, so two files cannot both do it.
static void hiddev_init_once(struct hiddev_dev *hiddev) {
  if (hiddev->initialized) return;
  usbhid_init_reports(hiddev->hid);
  hiddev->initialized = true;
}

static long hiddev_ioctl_usage(struct hiddev_dev *hiddev, unsigned int cmd, void __user *arg) {
  struct hid_dev *hdev = hiddev->hid;
  bool multi = cmd == HIDDEV_GET_USAGES || cmd == HIDDEV_SET_USAGES;
  // One zeroed buffer serves both argument sizes: the single record is the first member of the
  // multi record, so the short copy below fills just that part.
  struct hiddev_usage_ref_multi *m = (struct hiddev_usage_ref_multi *)kzalloc(sizeof(*m), GFP_KERNEL);
  if (!m) return -ENOMEM;
  struct hiddev_usage_ref *uref = &m->uref;
  // The default answer: every goto out without another value refuses the request as invalid.
  long ret = -EINVAL;
  struct hiddev_report_info rinfo;
  struct hid_report *report;
  struct hid_field *field;

  if (_copy_from_user(m, arg, multi ? sizeof(*m) : sizeof(*uref))) {
    ret = -EFAULT;
    goto out;
  }
  rinfo.report_type = uref->report_type;
  rinfo.report_id = uref->report_id;

  if (cmd == HIDDEV_GET_USAGE_CODE) {
    report = hiddev_lookup_report(hdev, &rinfo);
    if (!report || uref->field_index >= report->field_count) goto out;
    field = report->fields[uref->field_index];
    // Checked against usage_count, not value_count, because this request describes usages and
    // reads no value.
    if (uref->usage_index >= field->usage_count) goto out;
    uref->usage_code = field->usages[uref->usage_index].usage;
    ret = _copy_to_user(arg, uref, sizeof(*uref)) ? -EFAULT : 0;
    goto out;
  }

  // Fields of input reports can be read but not set. From here on the collection index request is
  // refused for them as well.
  if (cmd != HIDDEV_GET_USAGE && cmd != HIDDEV_GET_USAGES && uref->report_type == HID_REPORT_TYPE_INPUT) goto out;
  if (uref->report_id == HID_REPORT_ID_UNKNOWN) {
    if (uref->report_type < HID_REPORT_TYPE_INPUT || uref->report_type > HID_REPORT_TYPE_FEATURE) goto out;
    bool found = false;
    // Finds the first field with the given usage code, in report list order, and writes its
    // position into uref. HIDDEV_GET_USAGE copies uref back, so the caller can then address the
    // value directly.
    list_for_each_entry(report, &hdev->reports[uref->report_type - 1].report_list, list) {
      for (unsigned int i = 0; i < report->field_count && !found; i++) {
        struct hid_field *f = report->fields[i];
        for (unsigned int j = 0; j < f->usage_count; j++)
          if (f->usages[j].usage == uref->usage_code) {
            uref->report_id = report->id;
            uref->field_index = i;
            uref->usage_index = j;
            found = true;
            break;
          }
      }
      if (found) break;
    }
    if (!found) goto out;
    report = hdev->reports[uref->report_type - 1].by_id[uref->report_id & HID_REPORT_ID_MASK];
    if (!report) goto out;
    field = report->fields[uref->field_index];
  } else {
    report = hiddev_lookup_report(hdev, &rinfo);
    if (!report || uref->field_index >= report->field_count) goto out;
    field = report->fields[uref->field_index];
    // A field may have more usages than values. With 256 usages and 6 values, index 200 is valid
    // for the collection request but refused for the value requests.
    if (cmd == HIDDEV_GET_COLLECTION_INDEX ? uref->usage_index >= field->usage_count
                                           : uref->usage_index >= field->value_count)
      goto out;
  }

  // The first test keeps the loops inside m->values, the second inside the field: with 6 values,
  // index 4 and a count of 2 pass, while a count of 3 gives 7 and is refused.
  if (multi && (m->num_values > HID_MAX_MULTI_USAGES || uref->usage_index + m->num_values > field->value_count))
    goto out;

  switch (cmd) {
  case HIDDEV_GET_USAGE:
    // Needed again after a search by usage code, which bounds the index by usage_count only.
    if (uref->usage_index >= field->value_count) goto out;
    uref->value = field->values[uref->usage_index];
    ret = _copy_to_user(arg, uref, sizeof(*uref)) ? -EFAULT : 0;
    break;
  case HIDDEV_SET_USAGE:
    if (uref->usage_index >= field->value_count) goto out;
    // Changes only the stored value; the report goes to the device with HIDDEV_SET_REPORT. Several
    // values can therefore be set first and sent together.
    field->values[uref->usage_index] = uref->value;
    ret = 0;
    break;
  case HIDDEV_GET_COLLECTION_INDEX:
    if (uref->usage_index >= field->usage_count) goto out;
    // The collection index is the return value of the ioctl; nothing is written to the user's
    // record.
    ret = field->usages[uref->usage_index].collection_index;
    break;
  case HIDDEV_GET_USAGES:
    for (u32 i = 0; i < m->num_values; i++) m->values[i] = field->values[uref->usage_index + i];
    // The whole record goes back, so entries past num_values return as the caller passed them.
    ret = _copy_to_user(arg, m, sizeof(*m)) ? -EFAULT : 0;
    break;
  case HIDDEV_SET_USAGES:
    for (u32 i = 0; i < m->num_values; i++) field->values[uref->usage_index + i] = m->values[i];
    ret = 0;
    break;
  }
out:
  kfree(m);
  return ret;
}

// The argument is an s32 index followed directly by room for the text, which overwrites nothing of
// the index. The result is the length without the terminator: a string of 3 characters returns 3
// and copies 4 bytes.
static long hiddev_ioctl_string(struct hiddev_dev *hiddev, void __user *arg) {
  struct usbhid_state *usbhid = usbhid_of(hiddev->hid);
  struct usb_device *udev = interface_to_usbdev(usbhid->intf);
  s32 index;
  if (_copy_from_user(&index, arg, sizeof(index))) return -EFAULT;
  char *buf = (char *)kmalloc(256, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  // At most 255 bytes, the terminator included.
  int len = usb_string(udev, index, buf, 255);
  if (len < 0) {
    kfree(buf);
    return -EINVAL;
  }
  long ret = _copy_to_user((char __user *)arg + sizeof(s32), buf, (unsigned long)len + 1) ? -EFAULT : len;
  kfree(buf);
  return ret;
}

// Returns the bytes copied, terminator included: a text of 5 characters gives 6 with n 64. With n
// 3 it gives 3, and the copy then has no terminator.
static long hiddev_copy_text(void __user *arg, const char *text, unsigned int n) {
  size_t len = strlen(text) + 1;
  if (len > n) len = n;
  return _copy_to_user(arg, text, len) ? -EFAULT : (long)len;
}

// Runs with existancelock held and exist set, as hiddev_ioctl arranges; hid and its USB interface
// may be used only under that condition.
static long hiddev_ioctl_locked(struct hiddev_reader *list, unsigned int cmd, unsigned long arg) {
  struct hiddev_dev *hiddev = list->hiddev;
  struct hid_dev *hdev = hiddev->hid;
  void __user *user = (void __user *)arg;
  struct hiddev_report_info rinfo;
  struct hid_report *report;

  switch (cmd) {
  case HIDDEV_GET_VERSION: {
    u32 v = HIDDEV_VERSION;
    return _copy_to_user(user, &v, sizeof(v)) ? -EFAULT : 0;
  }
  case HIDDEV_APPLICATION: {
    // Here arg is the application's number itself, not a user pointer.
    if (arg >= hdev->application_count) return -EINVAL;
    unsigned long n = 0;
    for (unsigned int i = 0; i < hdev->collection_count; i++) {
      if (hdev->collections[i].type != HID_COLLECTION_APPLICATION) continue;
      // Counts application collections only. For arg 1 the first one compares 0 and moves n to 1,
      // and the second one matches.
      if (n++ == arg) return hdev->collections[i].usage;
    }
    return -EINVAL;
  }
  case HIDDEV_GET_DEVINFO: {
    struct usbhid_state *usbhid = usbhid_of(hdev);
    struct usb_device *udev = interface_to_usbdev(usbhid->intf);
    struct hiddev_devinfo info = {};
    info.bustype = BUS_USB;
    info.busnum = (u32)udev->bus->busnum;
    info.devnum = (u32)udev->devnum;
    info.ifnum = (u32)usbhid->ifnum;
    info.vendor = (s16)udev->descriptor.idVendor;
    info.product = (s16)udev->descriptor.idProduct;
    info.version = (s16)udev->descriptor.bcdDevice;
    info.num_applications = hdev->application_count;
    return _copy_to_user(user, &info, sizeof(info)) ? -EFAULT : 0;
  }
  case HIDDEV_GET_STRING: return hiddev_ioctl_string(hiddev, user);
  case HIDDEV_INIT_REPORT:
    usbhid_init_reports(hdev);
    hiddev->initialized = true;
    return 0;
  case HIDDEV_GET_REPORT:
  case HIDDEV_SET_REPORT:
    if (_copy_from_user(&rinfo, user, sizeof(rinfo))) return -EFAULT;
    // Output reports cannot be asked for and input reports cannot be sent.
    if (rinfo.report_type == (cmd == HIDDEV_GET_REPORT ? HID_REPORT_TYPE_OUTPUT : HID_REPORT_TYPE_INPUT))
      return -EINVAL;
    report = hiddev_lookup_report(hdev, &rinfo);
    if (!report) return -EINVAL;
    {
      int request = cmd == HIDDEV_GET_REPORT ? HID_REQ_GET_REPORT : HID_REQ_SET_REPORT;
      if (hdev->transport->request) hdev->transport->request(hdev, report, request);
      else __hid_request(hdev, report, request);
      // Waits, where the transport can, before returning. The result is 0 whatever became of the
      // request, so success here only means that the report was found.
      if (hdev->transport->wait) hdev->transport->wait(hdev);
    }
    return 0;
  case HIDDEV_GET_REPORT_INFO:
    if (_copy_from_user(&rinfo, user, sizeof(rinfo))) return -EFAULT;
    report = hiddev_lookup_report(hdev, &rinfo);
    if (!report) return -EINVAL;
    rinfo.num_fields = report->field_count;
    return _copy_to_user(user, &rinfo, sizeof(rinfo)) ? -EFAULT : 0;
  case HIDDEV_GET_FIELD_INFO: {
    struct hiddev_field_info finfo;
    if (_copy_from_user(&finfo, user, sizeof(finfo))) return -EFAULT;
    rinfo.report_type = finfo.report_type;
    rinfo.report_id = finfo.report_id;
    report = hiddev_lookup_report(hdev, &rinfo);
    if (!report || finfo.field_index >= report->field_count) return -EINVAL;
    struct hid_field *f = report->fields[finfo.field_index];
    // The resolved type and id survive in rinfo, so a FIRST or NEXT request still gets the real id
    // back after the clearing.
    memset(&finfo, 0, sizeof(finfo));
    finfo.report_type = rinfo.report_type;
    finfo.report_id = rinfo.report_id;
    // On return field_index holds the index of the field's last value, not the field number passed
    // in: 8 values give 7.
    finfo.field_index = f->value_count - 1;
    finfo.maxusage = f->usage_count;
    finfo.flags = f->flags;
    finfo.physical = f->physical;
    finfo.logical = f->logical;
    finfo.application = f->application;
    finfo.logical_minimum = f->logical_minimum;
    finfo.logical_maximum = f->logical_maximum;
    finfo.physical_minimum = f->physical_minimum;
    finfo.physical_maximum = f->physical_maximum;
    finfo.unit_exponent = f->unit_exponent;
    finfo.unit = f->unit;
    return _copy_to_user(user, &finfo, sizeof(finfo)) ? -EFAULT : 0;
  }
  case HIDDEV_GET_FLAG: return _copy_to_user(user, &list->flags, sizeof(list->flags)) ? -EFAULT : 0;
  case HIDDEV_SET_FLAG: {
    u32 flags;
    if (_copy_from_user(&flags, user, sizeof(flags))) return -EFAULT;
    // Whole-report records need the full usage record to be told apart, since a plain hiddev_event
    // has no field index. HIDDEV_FLAG_REPORT is therefore refused without HIDDEV_FLAG_UREF.
    if ((flags & ~HIDDEV_FLAGS) || ((flags & HIDDEV_FLAG_REPORT) && !(flags & HIDDEV_FLAG_UREF))) return -EINVAL;
    list->flags = flags;
    return 0;
  }
  case HIDDEV_GET_COLLECTION_INFO: {
    struct hiddev_collection_info cinfo;
    if (_copy_from_user(&cinfo, user, sizeof(cinfo))) return -EFAULT;
    if (cinfo.index >= hdev->collection_count) return -EINVAL;
    const struct hid_collection *c = &hdev->collections[cinfo.index];
    cinfo.type = c->type;
    cinfo.usage = c->usage;
    cinfo.level = c->level;
    return _copy_to_user(user, &cinfo, sizeof(cinfo)) ? -EFAULT : 0;
  }
  case HIDDEV_GET_USAGE:
  case HIDDEV_SET_USAGE:
  case HIDDEV_GET_USAGES:
  case HIDDEV_SET_USAGES:
  case HIDDEV_GET_USAGE_CODE:
  case HIDDEV_GET_COLLECTION_INDEX:
    // The usage requests work on stored values, so the reports must have been fetched once before.
    hiddev_init_once(hiddev);
    return hiddev_ioctl_usage(hiddev, cmd, user);
  default: break;
  }
  // These two requests carry the caller's buffer length in bits 16 to 29, so their numbers vary
  // and cannot be case labels. The type, the read direction (2) and the low byte are compared
  // separately.
  if (((cmd >> 8) & 0xff) == HIDDEV_IOC_TYPE && (cmd >> 30) == 2) {
    unsigned int n = (cmd >> 16) & 0x3fff;
    if ((cmd & 0xff) == HIDDEV_NR_GET_NAME) return hiddev_copy_text(user, hdev->name, n);
    if ((cmd & 0xff) == HIDDEV_NR_GET_PHYS) return hiddev_copy_text(user, hdev->phys, n);
  }
  return -EINVAL;
}

static long hiddev_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct hiddev_reader *list = (struct hiddev_reader *)file->private_data;
  struct hiddev_dev *hiddev = list->hiddev;
  // Held for the whole request, so that hiddev_disconnect waits until it is finished. This also
  // serialises the ioctls of all files open on the device.
  mutex_lock(&hiddev->existancelock);
  long ret = hiddev->exist ? hiddev_ioctl_locked(list, cmd, arg) : -ENODEV;
  mutex_unlock(&hiddev->existancelock);
  return ret;
}

const struct file_ops hiddev_ops = {
    .llseek = noop_llseek,
    .read = hiddev_read,
    .write = hiddev_write,
    .poll = hiddev_poll,
    .ioctl = hiddev_ioctl,
    .open = hiddev_open,
    .release = hiddev_release,
    .fasync = hiddev_fasync,
};

// ---- connect and disconnect ---------------------------------------------------------------------------

int hiddev_connect(struct hid_dev *hdev, unsigned int force) {
  // Without force, at least one application collection must fall outside hiddev_input_application.
  // A device whose only application is 0x00010006 runs the loop to its end and is refused.
  if (!force) {
    unsigned int i;
    for (i = 0; i < hdev->collection_count; i++)
      if (hdev->collections[i].type == HID_COLLECTION_APPLICATION &&
          !hiddev_input_application(hdev->collections[i].usage))
        break;
    if (i == hdev->collection_count) return -1;
  }
  struct hiddev_dev *hiddev = (struct hiddev_dev *)kzalloc(sizeof(*hiddev), GFP_KERNEL);
  if (!hiddev) return -1;
  init_waitqueue_head(&hiddev->wait);
  INIT_LIST_HEAD(&hiddev->list);
  spin_lock_init(&hiddev->list_lock);
  mutex_init(&hiddev->existancelock);
  hiddev->hid = hdev;
  hiddev->exist = 1;
  // Set before the minor is registered, because an open can follow at once and hiddev_open refuses
  // a device without it.
  hdev->hiddev = hiddev;

  struct usbhid_state *usbhid = usbhid_of(hdev);
  if (usb_register_dev(usbhid->intf, &hiddev_class_driver)) {
    dev_err(&hdev->dev, "Not able to get a minor for this device\n");
    hdev->hiddev = nullptr;
    kfree(hiddev);
    return -1;
  }
  // With the quirk the reports count as fetched from the start, so hiddev_init_once does nothing;
  // HIDDEV_INIT_REPORT still asks for them.
  hiddev->initialized = hdev->quirks & HID_Q_NO_INIT_REPORTS;
  hiddev->minor = usbhid->intf->minor;
  return 0;
}

void hiddev_disconnect(struct hid_dev *hdev) {
  struct hiddev_dev *hiddev = (struct hiddev_dev *)hdev->hiddev;
  if (!hiddev) return;
  struct usbhid_state *usbhid = usbhid_of(hdev);
  // Gives up the minor first, so that no new open finds the device while it is being taken down.
  usb_deregister_dev(usbhid->intf, &hiddev_class_driver);
  mutex_lock(&hiddev->existancelock);
  hiddev->exist = 0;
  // Decided under the lock, because once it is released the last hiddev_release may free the
  // hiddev_dev. After the unlock it may be touched only if free_now is set.
  bool free_now = !hiddev->open;
  if (hiddev->open) {
    hid_hw_close(hdev);
    // Sleeping readers test exist again and return -EIO instead of waiting for events that no
    // longer come.
    wake_up_interruptible(&hiddev->wait);
  }
  mutex_unlock(&hiddev->existancelock);
  hdev->hiddev = nullptr;
  if (free_now) kfree(hiddev);
}
