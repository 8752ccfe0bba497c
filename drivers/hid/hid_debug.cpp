// The HID debug output: per device a debugfs directory "hid/<device>" with
// "rdesc" (the report descriptor, the parsed model and the usage mapping)
// and "events" (a text trace of received reports and usage values, queued
// per reader in 512 bytes).
#include "nolvo/kernel.h"
#include "nolvo/debugfs.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/hid.h"
#include "nolvo/mutex.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/semaphore.h"
#include "nolvo/seq_file.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "hid_debug_names.h"
#include "hid_internal.h"

inline constexpr unsigned int HID_DEBUG_BUFSIZE = 512;
inline constexpr unsigned int HID_DEBUG_FIFOSIZE = 512;

static struct dentry *hid_debug_dir;

struct hid_debug_reader {
  char *fifo;  // HID_DEBUG_FIFOSIZE bytes
  unsigned int head, count;
  struct fasync_entry *fasync;
  struct hid_dev *hdev;
  struct list_head node;
  struct mutex read_mutex;  // "&list->read_mutex"
};

static const char *const hid_event_type_names[32] = {
    "Sync", "Key", "Relative", "Absolute", "Misc", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "LED", "Sound", nullptr, "Repeat", "ForceFeedback",
    "Power", "ForceFeedbackStatus",
};
static const char *const hid_unit_system_names[5] = {"None", "SI Linear", "SI Rotation", "English Linear",
                                                     "English Rotation"};
static const char *const hid_unit_names[5][8] = {
    {"None", "None", "None", "None", "None", "None", "None", "None"},
    {"None", "Centimeter", "Gram", "Seconds", "Kelvin", "Ampere", "Candela", "None"},
    {"None", "Radians", "Gram", "Seconds", "Kelvin", "Ampere", "Candela", "None"},
    {"None", "Inch", "Slug", "Seconds", "Fahrenheit", "Ampere", "Candela", "None"},
    {"None", "Degrees", "Slug", "Seconds", "Fahrenheit", "Ampere", "Candela", "None"},
};
static const char *const hid_report_kind_names[HID_REPORT_TYPES] = {"INPUT", "OUTPUT", "FEATURE"};

// ---- names ----------------------------------------------------------------------------------------

// The usage's name ("Page.Usage", hex where unnamed) into buf. A usage id
// listed more than once in its page takes the first of its names.
static void hid_usage_text(u32 usage, char *buf, size_t size) {
  const struct hid_usage_page *page = nullptr;
  for (unsigned int i = 0; i < hid_usage_page_count && !page; i++)
    if (hid_usage_name_table[i].page == (usage >> 16)) page = &hid_usage_name_table[i];
  const char *name = nullptr;
  if (page)
    for (unsigned int i = 0; i < page->count && !name; i++)
      if (page->usages[i].id == (usage & 0xffff)) name = page->usages[i].name;
  int n = page ? snprintf(buf, size, "%s.", page->name) : snprintf(buf, size, "%04x.", usage >> 16);
  if ((size_t)n >= size) return;
  if (name) snprintf(buf + n, size - n, "%s", name);
  else snprintf(buf + n, size - n, "%04x", usage & 0xffff);
}

char *hid_resolv_usage(u32 usage, struct seq_file *f) {
  char text[HID_DEBUG_BUFSIZE];
  hid_usage_text(usage, text, sizeof(text));
  if (f) {
    seq_puts(f, text);
    return nullptr;
  }
  char *buf = (char *)kzalloc(HID_DEBUG_BUFSIZE, GFP_ATOMIC);
  if (!buf) {
    printk(KERN_ERR "hid: error allocating HID debug buffer\n");
    return nullptr;
  }
  strscpy(buf, text, HID_DEBUG_BUFSIZE);
  return buf;
}

static void hid_event_name(struct seq_file *f, unsigned int type, unsigned int code) {
  const char *tn = type < 32 ? hid_event_type_names[type] : nullptr;
  const char *cn = nullptr;
  if (type < 32 && hid_event_code_names[type].names && code < hid_event_code_names[type].count)
    cn = hid_event_code_names[type].names[code];
  seq_printf(f, "%s.%s", tn ? tn : "?", cn ? cn : "?");
}

// ---- the model dump --------------------------------------------------------------------------------

static void tab(int n, struct seq_file *f) { seq_printf(f, "%*s", n, ""); }

void hid_dump_field(struct hid_field *field, int n, struct seq_file *f) {
  if (field->physical) {
    tab(n, f);
    seq_puts(f, "Physical(");
    hid_resolv_usage(field->physical, f);
    seq_puts(f, ")\n");
  }
  if (field->logical) {
    tab(n, f);
    seq_puts(f, "Logical(");
    hid_resolv_usage(field->logical, f);
    seq_puts(f, ")\n");
  }
  if (field->application) {
    tab(n, f);
    seq_puts(f, "Application(");
    hid_resolv_usage(field->application, f);
    seq_puts(f, ")\n");
  }
  tab(n, f);
  seq_printf(f, "Usage(%d)\n", field->usage_count);
  for (unsigned int j = 0; j < field->usage_count; j++) {
    tab(n + 2, f);
    hid_resolv_usage(field->usages[j].usage, f);
    seq_puts(f, "\n");
  }
  if (field->logical_minimum != field->logical_maximum) {
    tab(n, f);
    seq_printf(f, "Logical Minimum(%d)\n", field->logical_minimum);
    tab(n, f);
    seq_printf(f, "Logical Maximum(%d)\n", field->logical_maximum);
  }
  if (field->physical_minimum != field->physical_maximum) {
    tab(n, f);
    seq_printf(f, "Physical Minimum(%d)\n", field->physical_minimum);
    tab(n, f);
    seq_printf(f, "Physical Maximum(%d)\n", field->physical_maximum);
  }
  if (field->unit_exponent) {
    tab(n, f);
    seq_printf(f, "Unit Exponent(%d)\n", field->unit_exponent);
  }
  if (field->unit) {
    u32 unit = field->unit, sys = unit & 0xf;
    tab(n, f);
    if (sys > 4) {
      seq_puts(f, "Unit(Invalid)\n");
    } else {
      seq_printf(f, "Unit(%s : ", hid_unit_system_names[sys]);
      bool first = true;
      for (unsigned int i = 1; i < 8; i++) {
        unsigned int nibble = (unit >> (i * 4)) & 0xf;
        if (!nibble) continue;
        if (!first) seq_puts(f, "*");
        first = false;
        seq_puts(f, hid_unit_names[sys][i]);
        if (nibble != 1) seq_printf(f, "^%d", nibble & 0x8 ? (int)nibble - 16 : (int)nibble);
      }
      seq_puts(f, ")\n");
    }
  }
  tab(n, f);
  seq_printf(f, "Report Size(%u)\n", field->value_bits);
  tab(n, f);
  seq_printf(f, "Report Count(%u)\n", field->value_count);
  tab(n, f);
  seq_printf(f, "Report Offset(%u)\n", field->bit_offset);
  tab(n, f);
  u32 fl = field->flags;
  seq_puts(f, "Flags( ");
  if (fl & HID_MAIN_ITEM_CONSTANT) seq_puts(f, "Constant ");
  seq_puts(f, fl & HID_MAIN_ITEM_VARIABLE ? "Variable " : "Array ");
  seq_puts(f, fl & HID_MAIN_ITEM_RELATIVE ? "Relative " : "Absolute ");
  if (fl & HID_MAIN_ITEM_WRAP) seq_puts(f, "Wrap ");
  if (fl & HID_MAIN_ITEM_NONLINEAR) seq_puts(f, "NonLinear ");
  if (fl & HID_MAIN_ITEM_NO_PREFERRED) seq_puts(f, "NoPreferredState ");
  if (fl & HID_MAIN_ITEM_NULL_STATE) seq_puts(f, "NullState ");
  if (fl & HID_MAIN_ITEM_VOLATILE) seq_puts(f, "Volatile ");
  if (fl & HID_MAIN_ITEM_BUFFERED_BYTE) seq_puts(f, "BufferedByte ");
  seq_puts(f, ")\n");
}

void hid_dump_device(struct hid_dev *hdev, struct seq_file *f) {
  for (unsigned int k = 0; k < HID_REPORT_TYPES; k++) {
    struct hid_report *report;
    list_for_each_entry(report, &hdev->reports[k].report_list, list) {
      tab(2, f);
      seq_puts(f, hid_report_kind_names[k]);
      if (report->id) seq_printf(f, "(%d)", report->id);
      seq_printf(f, "[%s]\n", hid_report_kind_names[report->kind < HID_REPORT_TYPES ? report->kind : k]);
      for (unsigned int i = 0; i < report->field_count; i++) {
        tab(4, f);
        seq_printf(f, "Field(%d)\n", i);
        hid_dump_field(report->fields[i], 6, f);
      }
    }
  }
}

static int hid_rdesc_show(struct seq_file *f, void *) {
  struct hid_dev *hdev = (struct hid_dev *)f->private_data;
  const u8 *rdesc = hdev->descriptor ? hdev->descriptor : hdev->dev_descriptor;
  unsigned int len = hdev->descriptor ? hdev->descriptor_len : hdev->dev_descriptor_len;
  for (unsigned int i = 0; rdesc && i < len; i++) seq_printf(f, "%02x ", rdesc[i]);
  seq_puts(f, "\n\n");
  if (down_interruptible(&hdev->input_lock)) return 0;
  hid_dump_device(hdev, f);
  seq_puts(f, "\n");
  for (unsigned int k = HID_INPUT_REPORT; k <= HID_OUTPUT_REPORT; k++) {
    struct hid_report *report;
    list_for_each_entry(report, &hdev->reports[k].report_list, list) {
      for (unsigned int i = 0; i < report->field_count; i++) {
        struct hid_field *field = report->fields[i];
        for (unsigned int j = 0; j < field->usage_count; j++) {
          hid_resolv_usage(field->usages[j].usage, f);
          seq_puts(f, " ---> ");
          hid_event_name(f, field->usages[j].type, field->usages[j].code);
          seq_puts(f, "\n");
        }
      }
    }
  }
  up(&hdev->input_lock);
  return 0;
}

// ---- the trace ----------------------------------------------------------------------------------------

void hid_debug_event(struct hid_dev *hdev, const char *text) {
  unsigned long flags;
  size_t len = strlen(text);
  spin_lock_irqsave(&hdev->debug_list_lock, flags);
  struct hid_debug_reader *list;
  list_for_each_entry(list, &hdev->debug_list, node) {
    for (size_t i = 0; i < len && list->count < HID_DEBUG_FIFOSIZE; i++) {
      list->fifo[(list->head + list->count) % HID_DEBUG_FIFOSIZE] = text[i];
      list->count++;
    }
    kill_fasync(&list->fasync, SIGIO, POLL_IN);
  }
  spin_unlock_irqrestore(&hdev->debug_list_lock, flags);
  wake_up_interruptible(&hdev->debug_wait);
}

void hid_dump_report(struct hid_dev *hdev, unsigned int kind, const u8 *bytes, int size) {
  if (kind >= HID_REPORT_TYPES) return;
  char *buf = (char *)kmalloc(HID_DEBUG_BUFSIZE, GFP_ATOMIC);
  if (!buf) return;
  snprintf(buf, HID_DEBUG_BUFSIZE, "\nreport (size %u) (%snumbered) = ", (unsigned int)size,
           hdev->reports[kind].numbered ? "" : "un");
  hid_debug_event(hdev, buf);
  for (int i = 0; i < size; i++) {
    snprintf(buf, HID_DEBUG_BUFSIZE, " %02x", bytes[i]);
    hid_debug_event(hdev, buf);
  }
  hid_debug_event(hdev, "\n");
  kfree(buf);
}

void hid_dump_input(struct hid_dev *hdev, struct hid_usage *usage, s32 value) {
  char *buf = hid_resolv_usage(usage->usage, nullptr);
  if (!buf) return;
  size_t len = strlen(buf);
  snprintf(buf + len, HID_DEBUG_BUFSIZE - len, " = %d\n", value);
  hid_debug_event(hdev, buf);
  kfree(buf);
  wake_up_interruptible(&hdev->debug_wait);
}

// ---- the files ----------------------------------------------------------------------------------------

static int hid_rdesc_open(struct inode *inode, struct file *file) {
  return single_open(file, hid_rdesc_show, inode->i_private);
}

static const struct file_ops hid_rdesc_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = hid_rdesc_open,
    .release = single_release,
};

static int hid_events_open(struct inode *inode, struct file *file) {
  struct hid_debug_reader *list = (struct hid_debug_reader *)kzalloc(sizeof(*list), GFP_KERNEL);
  if (!list) return -ENOMEM;
  list->fifo = (char *)kmalloc(HID_DEBUG_FIFOSIZE, GFP_KERNEL);
  if (!list->fifo) {
    kfree(list);
    return -ENOMEM;
  }
  list->hdev = (struct hid_dev *)inode->i_private;
  // The reader keeps the device record alive until it closes, even when the
  // device is destroyed first.
  get_device(&list->hdev->dev);
  mutex_init(&list->read_mutex);
  file->private_data = list;
  unsigned long flags;
  spin_lock_irqsave(&list->hdev->debug_list_lock, flags);
  list_add_tail(&list->node, &list->hdev->debug_list);
  spin_unlock_irqrestore(&list->hdev->debug_list_lock, flags);
  return 0;
}

static ssize_t hid_events_read(struct file *file, char *buffer, size_t count, loff_t *) {
  struct hid_debug_reader *list = (struct hid_debug_reader *)file->private_data;
  struct hid_dev *hdev = list->hdev;
  mutex_lock(&list->read_mutex);
  if (!READ_ONCE(list->count)) {
    ssize_t ret = hid_reader_wait(
        &hdev->debug_wait, &list->read_mutex, file, [&] { return READ_ONCE(list->count) != 0; },
        [&] { return !hdev->debug; });
    if (ret) {
      mutex_unlock(&list->read_mutex);
      return ret;
    }
  }
  char chunk[HID_DEBUG_FIFOSIZE];
  unsigned long flags;
  spin_lock_irqsave(&hdev->debug_list_lock, flags);
  size_t n = list->count < count ? list->count : count;
  for (size_t i = 0; i < n; i++) chunk[i] = list->fifo[(list->head + i) % HID_DEBUG_FIFOSIZE];
  list->head = (unsigned int)((list->head + n) % HID_DEBUG_FIFOSIZE);
  list->count -= (unsigned int)n;
  spin_unlock_irqrestore(&hdev->debug_list_lock, flags);
  ssize_t ret = _copy_to_user((void __user *)buffer, chunk, n) ? -EFAULT : (ssize_t)n;
  mutex_unlock(&list->read_mutex);
  return ret;
}

static unsigned int hid_events_poll(struct file *file, struct poll_table *wait) {
  struct hid_debug_reader *list = (struct hid_debug_reader *)file->private_data;
  poll_wait(file, &list->hdev->debug_wait, wait);
  if (list->count) return POLLIN | POLLRDNORM;
  if (!list->hdev->debug) return POLLERR | POLLHUP;
  return 0;
}

static int hid_events_release(struct inode *, struct file *file) {
  struct hid_debug_reader *list = (struct hid_debug_reader *)file->private_data;
  unsigned long flags;
  spin_lock_irqsave(&list->hdev->debug_list_lock, flags);
  list_del(&list->node);
  spin_unlock_irqrestore(&list->hdev->debug_list_lock, flags);
  put_device(&list->hdev->dev);
  kfree(list->fifo);
  kfree(list);
  return 0;
}

const struct file_ops hid_debug_events_ops = {
    .llseek = noop_llseek,
    .read = hid_events_read,
    .poll = hid_events_poll,
    .open = hid_events_open,
    .release = hid_events_release,
};
const struct file_ops *const hid_debug_rdesc_ops = &hid_rdesc_ops;

// ---- the entries --------------------------------------------------------------------------------------

void hid_debug_add_device(struct hid_dev *hdev) {
  hdev->debug_dir = debugfs_create_dir(dev_name(&hdev->dev), hid_debug_dir);
  hdev->debug_rdesc = debugfs_create_file("rdesc", 0400, hdev->debug_dir, hdev, &hid_rdesc_ops);
  hdev->debug_events = debugfs_create_file("events", 0400, hdev->debug_dir, hdev, &hid_debug_events_ops);
  hdev->debug = 1;
}

void hid_debug_remove_device(struct hid_dev *hdev) {
  if (!hdev->debug) return;
  hdev->debug = 0;
  wake_up_interruptible(&hdev->debug_wait);
  debugfs_remove(hdev->debug_rdesc);
  debugfs_remove(hdev->debug_events);
  debugfs_remove(hdev->debug_dir);
  hdev->debug_rdesc = hdev->debug_events = hdev->debug_dir = nullptr;
}

void hid_debug_root_create(void) { hid_debug_dir = debugfs_create_dir("hid", nullptr); }

void hid_debug_root_remove(void) {
  debugfs_remove(hid_debug_dir);
  hid_debug_dir = nullptr;
}
