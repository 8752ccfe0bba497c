// The SCSI layer under /proc: the directory "scsi" with the listing
// "scsi/scsi" of every attached device and its text commands
// "scsi add-single-device" and "scsi remove-single-device", a directory
// per host driver that has text hooks with one file per host, and the
// sysctl dev.scsi.logging_level.
#include "nolvo/scsi_proc.h"

#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/gfp.h"
#include "nolvo/kstrtox.h"
#include "nolvo/limits.h"
#include "nolvo/list.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/scsi.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"

#undef MODULE_PARAM_PREFIX
// Prefixes the parameter registered below, so it appears as scsi_mod.scsi_logging_level instead of
// under the name this source would get by default. The scanning code sets the same prefix for its
// own parameters.
#define MODULE_PARAM_PREFIX "scsi_mod."

// One integer with two outside handles: the module parameter below and the sysctl entry in
// scsi_table both read and write this variable directly, so a change through one shows at once
// through the other.
int scsi_logging_level;
module_param_named(scsi_logging_level, scsi_logging_level, int, 0644);

// Parent of the driver directories. It is set by scsi_init_procfs and must be valid before
// scsi_proc_hostdir_add runs, since proc_mkdir treats a null parent as the root of /proc.
struct proc_dir_entry *proc_scsi;

// The proc directory of one host driver, kept beside its (constant) record.
struct scsi_proc_driver_dir {
  struct list_head node;
  const struct scsi_host_driver_ops *hostt;
  // Null when proc_mkdir failed. The record stays in the list and is still counted, so the
  // per-host functions test this pointer before they use it.
  struct proc_dir_entry *dir;
  unsigned int present;  // hosts of the driver that use the directory
};

// Guards the driver directories and their counts.
static DEFINE_MUTEX(scsi_proc_dir_lock);
static LIST_HEAD(scsi_proc_driver_dirs);

// Gives the directory name, falling back to the driver's general name when it has no separate one
// for /proc.
static const char *driver_proc_name(const struct scsi_host_driver_ops *hostt) {
  return hostt->proc_name ? hostt->proc_name : hostt->name;
}

// Caller must hold scsi_proc_dir_lock: the result carries no reference, and
// scsi_proc_hostdir_remove may free it as soon as the lock is dropped.
static struct scsi_proc_driver_dir *find_driver_dir(const struct scsi_host_driver_ops *hostt) {
  struct scsi_proc_driver_dir *d;
  list_for_each_entry(d, &scsi_proc_driver_dirs, node) if (d->hostt == hostt) return d;
  return nullptr;
}

// Copies user text into a fresh page that ends in a zero byte. On success the caller owns the page
// and must release it with free_page; failures come back as error pointers, so test with IS_ERR
// and not for null.
char *scsi_proc_copy_text(const char *buf, size_t length) {
  if (!buf || length > PAGE_SIZE) return (char *)ERR_PTR(-EINVAL);
  char *page = (char *)__get_free_page(GFP_KERNEL);
  if (!page) return (char *)ERR_PTR(-ENOMEM);
  if (_copy_from_user(page, (const void __user *)buf, length)) {
    free_page((unsigned long)page);
    return (char *)ERR_PTR(-EFAULT);
  }
  // A shorter text gets its terminator appended: 10 bytes fill indexes 0 to 9 and the zero goes to
  // index 10. A text of exactly PAGE_SIZE bytes leaves no room for that, so it is accepted only if
  // its own last byte is already zero.
  if (length < PAGE_SIZE) {
    page[length] = '\0';
  } else if (page[PAGE_SIZE - 1]) {
    free_page((unsigned long)page);
    return (char *)ERR_PTR(-EINVAL);
  }
  return page;
}

// ---- per-host files -----------------------------------------------------------------------------------------

static int proc_scsi_host_show(struct seq_file *m, void *) {
  auto *host = (struct scsi_host *)m->private_data;
  return host->hostt->show_info(m, host);
}

// The host stored by proc_create_data becomes the private data that proc_scsi_host_show receives.
// The buffer starts at four pages so that longer driver output need not be produced again after an
// overflow.
static int proc_scsi_host_open(struct inode *inode, struct file *file) {
  return single_open_size(file, proc_scsi_host_show, PDE_DATA(inode), 4 * PAGE_SIZE);
}

// Hands the text to the driver's write_info hook and returns that hook's result unchanged, so the
// hook decides how many bytes count as written.
static ssize_t proc_scsi_host_write(struct file *file, const char *buf, size_t count, loff_t *) {
  auto *host = (struct scsi_host *)PDE_DATA(file_inode(file));
  // Staying well under a page (4096 bytes or more) guarantees that page[count] below is inside the
  // allocation.
  if (count > 3072) return -EOVERFLOW;
  if (!host->hostt->write_info) return -EINVAL;
  char *page = (char *)__get_free_page(GFP_KERNEL);
  if (!page) return -ENOMEM;
  ssize_t ret = -EFAULT;
  if (!_copy_from_user(page, (const void __user *)buf, count)) {
    page[count] = '\0';  // drivers may parse it as a string
    ret = host->hostt->write_info(host, page, (int)count);
  }
  free_page((unsigned long)page);
  return ret;
}

static const struct proc_entry_ops proc_scsi_host_ops = {
    .proc_flags = 0,
    .proc_open = proc_scsi_host_open,
    .proc_read = seq_read,
    .proc_read_iter = nullptr,
    .proc_write = proc_scsi_host_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
    .proc_poll = nullptr,
    .proc_ioctl = nullptr,
    .proc_mmap = nullptr,
    .proc_get_unmapped_area = nullptr,
};

// Counts one more host for the driver and makes the directory for the first one. It has to run
// before scsi_proc_host_add, which merely looks the directory up. Failures are not returned: the
// host then goes without a /proc file.
void scsi_proc_hostdir_add(struct scsi_host *host) {
  const struct scsi_host_driver_ops *hostt = host->hostt;
  if (!hostt->show_info) return;
  mutex_lock(&scsi_proc_dir_lock);
  struct scsi_proc_driver_dir *d = find_driver_dir(hostt);
  if (!d) {
    d = (struct scsi_proc_driver_dir *)kzalloc(sizeof(*d), GFP_KERNEL);
    if (d) {
      d->hostt = hostt;
      list_add_tail(&d->node, &scsi_proc_driver_dirs);
    }
  }
  // The count rises even if the directory can't be made, which keeps it balanced with
  // scsi_proc_hostdir_remove. With two hosts it goes 0 to 1 (directory made), then 1 to 2
  // (directory shared).
  if (d && d->present++ == 0) {
    d->dir = proc_mkdir(driver_proc_name(hostt), proc_scsi);
    if (!d->dir) pr_err("%s: proc_mkdir failed for %s\n", "scsi_proc_hostdir_add", driver_proc_name(hostt));
  }
  mutex_unlock(&scsi_proc_dir_lock);
}

// Compares the driver record by address only: a host's last reference may
// go after a test driver's record.
void scsi_proc_hostdir_remove(const struct scsi_host_driver_ops *hostt) {
  mutex_lock(&scsi_proc_dir_lock);
  struct scsi_proc_driver_dir *d = find_driver_dir(hostt);
  // The test for zero before the decrement keeps the unsigned count from wrapping. A driver
  // without show_info has no record here, so the call does nothing for it.
  if (d && d->present && --d->present == 0) {
    if (d->dir) proc_remove(d->dir);
    list_del(&d->node);
    kfree(d);
  }
  mutex_unlock(&scsi_proc_dir_lock);
}

// Creates the file named after the host number, for example "0", with the host itself as its data.
// The file holds a plain pointer, so scsi_proc_host_remove must run before the host goes away.
void scsi_proc_host_add(struct scsi_host *host) {
  if (!host->hostt->show_info) return;
  mutex_lock(&scsi_proc_dir_lock);
  struct scsi_proc_driver_dir *d = find_driver_dir(host->hostt);
  if (d && d->dir) {
    char name[16];
    snprintf(name, sizeof(name), "%d", host->host_no);
    if (!proc_create_data(name, S_IFREG | 0644, d->dir, &proc_scsi_host_ops, host))
      pr_err("%s: Failed to register host %d in%s\n", "scsi_proc_host_add", host->host_no,
             driver_proc_name(host->hostt));
  }
  mutex_unlock(&scsi_proc_dir_lock);
}

// Undoes scsi_proc_host_add by rebuilding the same name from host_no. The driver directory stays
// until scsi_proc_hostdir_remove drops the last count.
void scsi_proc_host_remove(struct scsi_host *host) {
  if (!host->hostt->show_info) return;
  mutex_lock(&scsi_proc_dir_lock);
  struct scsi_proc_driver_dir *d = find_driver_dir(host->hostt);
  if (d && d->dir) {
    char name[16];
    snprintf(name, sizeof(name), "%d", host->host_no);
    remove_proc_entry(name, d->dir);
  }
  mutex_unlock(&scsi_proc_dir_lock);
}

// ---- "scsi/scsi": the listing ---------------------------------------------------------------------------------

struct scsi_seq_private {
  loff_t node_index;  // the position of the node being shown
};

// Matches whatever it is given, which turns bus_find_device into "the device after this one".
static int any_node(struct device *, const void *) { return 1; }

// Walks from the start of the bus to position *pos, because devices may have come or gone since
// the last read. The returned device carries a reference that scsi_seq_next or scsi_seq_stop gives
// back.
static void *scsi_seq_start(struct seq_file *m, loff_t *pos) {
  struct device *dev = nullptr;
  for (loff_t i = 0; i <= *pos; i++) {
    struct device *next = bus_find_device(&scsi_bus_type, dev, nullptr, any_node);
    // The previous device is released after the search, as the search starts from it.
    if (dev) put_device(dev);
    dev = next;
    if (!dev) return nullptr;
  }
  ((struct scsi_seq_private *)m->private_data)->node_index = *pos;
  return dev;
}

// Passes the reference along: the successor is found while v is still held, then v is released.
// Null ends the listing.
static void *scsi_seq_next(struct seq_file *m, void *v, loff_t *pos) {
  struct device *dev = (struct device *)v;
  struct device *next = bus_find_device(&scsi_bus_type, dev, nullptr, any_node);
  put_device(dev);
  ++*pos;
  ((struct scsi_seq_private *)m->private_data)->node_index = *pos;
  return next;
}

// Drops the reference of the device at which the read stopped; v is null when the walk ran off the
// end.
static void scsi_seq_stop(struct seq_file *, void *v) {
  if (v) put_device((struct device *)v);
}

// Inquiry text with every byte below 0x20 or from 0x80 up as a blank.
static void put_inquiry_text(struct seq_file *m, const char *text, unsigned int len) {
  for (unsigned int i = 0; i < len; i++) {
    unsigned char c = text ? (unsigned char)text[i] : ' ';
    seq_putc(m, c >= 0x20 && c < 0x80 ? (char)c : ' ');
  }
}

static int scsi_seq_show(struct seq_file *m, void *v) {
  struct device *dev = (struct device *)v;
  // Keyed on the position and not on the first printed device, since the node at position 0 may be
  // a target that prints nothing else.
  if (((struct scsi_seq_private *)m->private_data)->node_index == 0) seq_puts(m, "Attached devices:\n");
  // Targets sit on the same bus as devices and are skipped, though they still use up a position.
  if (!scsi_is_sdev_device(dev)) return 0;
  struct scsi_device *sdev = to_scsi_device(dev);
  seq_printf(m, "Host: scsi%d Channel: %02d Id: %02d Lun: %02llu\n  Vendor: ", sdev->host->host_no, sdev->channel,
             sdev->id, (unsigned long long)sdev->lun);
  put_inquiry_text(m, sdev->vendor, 8);
  seq_puts(m, " Model: ");
  put_inquiry_text(m, sdev->model, 16);
  seq_puts(m, " Rev: ");
  put_inquiry_text(m, sdev->rev, 4);
  seq_putc(m, '\n');
  seq_printf(m, "  Type:   %s ", scsi_device_type(sdev->type));
  // scsi_scan.cpp stores levels from ANSI 2 up, and ANSI 1 with CCS, one higher than reported.
  // This undoes it: 3 prints as 02, 2 as 01 with " CCS" after it, 1 as 01.
  seq_printf(m, "               ANSI  SCSI revision: %02x", sdev->scsi_level - (sdev->scsi_level > 1));
  if (sdev->scsi_level == 2) seq_puts(m, " CCS\n");
  else seq_putc(m, '\n');
  return 0;
}

static const struct seq_ops scsi_seq_ops = {scsi_seq_start, scsi_seq_stop, scsi_seq_next, scsi_seq_show};

static int proc_scsi_open(struct inode *, struct file *file) {
  return seq_open_private(file, &scsi_seq_ops, sizeof(struct scsi_seq_private));
}

// ---- "scsi/scsi": the commands -------------------------------------------------------------------------------

// Four numbers (host, channel, id, LUN) with automatic base, each after one
// separator character.  All four must be there.
static int parse_address(const char *p, unsigned long long out[4]) {
  // For " 0 1 2 3" each round skips the blank and reads one number, giving 0, 1, 2, 3. Text after
  // the fourth number, such as a newline, is ignored.
  for (int i = 0; i < 4; i++) {
    if (!*p) return -EINVAL;
    p++;
    char *end;
    // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8.
    out[i] = simple_strtoull(p, &end, 0);
    if (end == p) return -EINVAL;
    p = end;
  }
  return 0;
}

// Host, channel and id are 32-bit: a number past that names none, where cut
// short it would name another host or device.
static int scsi_add_single_device(u64 host_no, u64 channel, u64 id, u64 lun) {
  struct scsi_host *host = host_no > UINT_MAX ? nullptr : scsi_host_lookup((unsigned int)host_no);
  if (!host) return -ENXIO;
  int error;
  if (channel > UINT_MAX || id > UINT_MAX) error = -EINVAL;
  else if (host->transportt->user_scan) error = host->transportt->user_scan(host, (unsigned int)channel, (unsigned int)id, lun);
  else error = scsi_scan_host_range(host, (unsigned int)channel, (unsigned int)id, lun, SCSI_SCAN_MANUAL);
  scsi_host_put(host);
  // A transport's user_scan may return a positive value; it is folded to 0 because the caller
  // takes any nonzero value as failure.
  return error < 0 ? error : 0;
}

static int scsi_remove_single_device(u64 host_no, u64 channel, u64 id, u64 lun) {
  struct scsi_host *host = host_no > UINT_MAX ? nullptr : scsi_host_lookup((unsigned int)host_no);
  if (!host) return -ENXIO;
  int error = -ENXIO;
  struct scsi_device *sdev =
      channel > UINT_MAX || id > UINT_MAX ? nullptr : scsi_device_lookup(host, (u32)channel, (u32)id, lun);
  if (sdev) {
    // The reference from the lookup keeps sdev valid through its own removal and is dropped just
    // after.
    scsi_remove_device(sdev);
    scsi_device_put(sdev);
    error = 0;
  }
  scsi_host_put(host);
  return error;
}

// Accepts one command per write and consumes the whole text. Unknown commands and incomplete
// addresses give -EINVAL.
static ssize_t proc_scsi_write(struct file *, const char *buf, size_t length, loff_t *) {
  static const char add[] = "scsi add-single-device";
  static const char remove[] = "scsi remove-single-device";
  char *page = scsi_proc_copy_text(buf, length);
  if (IS_ERR(page)) return PTR_ERR(page);
  unsigned long long a[4];
  int error = -EINVAL;
  // Compares the command word without its terminating zero, so the address may follow directly in
  // the same text.
  if (!strncmp(page, add, sizeof(add) - 1)) {
    error = parse_address(page + sizeof(add) - 1, a);
    if (!error) error = scsi_add_single_device(a[0], a[1], a[2], a[3]);
  } else if (!strncmp(page, remove, sizeof(remove) - 1)) {
    error = parse_address(page + sizeof(remove) - 1, a);
    if (!error) error = scsi_remove_single_device(a[0], a[1], a[2], a[3]);
  }
  free_page((unsigned long)page);
  return error ? error : (ssize_t)length;
}

static const struct proc_entry_ops proc_scsi_ops = {
    .proc_flags = 0,
    .proc_open = proc_scsi_open,
    .proc_read = seq_read,
    .proc_read_iter = nullptr,
    .proc_write = proc_scsi_write,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release_private,
    .proc_poll = nullptr,
    .proc_ioctl = nullptr,
    .proc_mmap = nullptr,
    .proc_get_unmapped_area = nullptr,
};

// ---- start-up and shut-down --------------------------------------------------------------------------------------

static struct sysctl_table scsi_table[] = {
    {.name = "logging_level", .data = &scsi_logging_level, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {},
};
static struct sysctl_table_header *scsi_table_header;

// Builds the directory, the listing file and the sysctl in that order. Each failure removes what
// was made before it and clears proc_scsi, so the caller sees either everything or nothing.
int scsi_init_procfs(void) {
  proc_scsi = proc_mkdir("scsi", nullptr);
  if (!proc_scsi) return -ENOMEM;
  if (!proc_create("scsi/scsi", 0, nullptr, &proc_scsi_ops)) {
    remove_proc_entry("scsi", nullptr);
    proc_scsi = nullptr;
    return -ENOMEM;
  }
  scsi_table_header = register_sysctl("dev/scsi", scsi_table);
  if (!scsi_table_header) {
    remove_proc_entry("scsi/scsi", nullptr);
    remove_proc_entry("scsi", nullptr);
    proc_scsi = nullptr;
    return -ENOMEM;
  }
  return 0;
}

// Needs a scsi_init_procfs that succeeded, as it uses the sysctl header saved there. The file is
// removed before the directory that contains it.
void scsi_exit_procfs(void) {
  remove_proc_entry("scsi/scsi", nullptr);
  remove_proc_entry("scsi", nullptr);
  proc_scsi = nullptr;
  unregister_sysctl_table(scsi_table_header);
}
