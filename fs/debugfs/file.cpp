// Debugfs removal protection and its two proxies, and the ready-made files
// of single variables: integers, booleans, blobs, arrays, register sets
// and device sequential files.
#include "nolvo/kernel.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/device.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kstrtox.h"
#include "nolvo/libfs.h"
#include "nolvo/module.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/io.h"
#include "debugfs_internal.h"

// ---- the no-op table ----------------------------------------------------------------------------

static ssize_t default_read_file(struct file *, char *, size_t, loff_t *) { return 0; }
// Claims the full count although nothing is stored, so a writer that loops until its data is taken
// finishes instead of retrying on 0.
static ssize_t default_write_file(struct file *, const char *, size_t count, loff_t *) { return (ssize_t)count; }

const struct file_ops debugfs_noop_file_operations = {
    .llseek = noop_llseek,
    .read = default_read_file,
    .write = default_write_file,
    .open = simple_open,
};

// ---- protection ---------------------------------------------------------------------------------

static struct debugfs_file_state *state_of(struct dentry *dentry) {
  // The acquire load pairs with the exchange in debugfs_file_get: whoever sees the record's
  // pointer also sees its operations, count and completion filled in.
  void *d = __atomic_load_n(&dentry->d_fsdata, __ATOMIC_ACQUIRE);
  // Bit 0 is free to serve as a tag because an operations table holds pointers and is aligned. A
  // tagged slot has no record yet, so callers get null rather than a pointer to the wrong type.
  return ((unsigned long)d & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT) ? nullptr : (struct debugfs_file_state *)d;
}

// Enters a protected section that debugfs_file_put must close, but only after a return of 0. The
// record is made on first use, so a file nobody touches costs no allocation. May sleep in kmalloc.
// Returns -ENOMEM if the record can't be made and -EIO once the file is removed.
int debugfs_file_get(struct dentry *dentry) {
  void *d = __atomic_load_n(&dentry->d_fsdata, __ATOMIC_ACQUIRE);
  struct debugfs_file_state *fsd;
  if ((unsigned long)d & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT) {
    fsd = (struct debugfs_file_state *)kmalloc(sizeof(*fsd), GFP_KERNEL);
    if (!fsd) return -ENOMEM;
    // Strip the tag to get the owner's table back; the record is its only keeper once the slot is
    // overwritten.
    fsd->real_ops = (const struct file_ops *)((unsigned long)d & ~DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
    // The count starts at 1 for the file's existence, which debugfs_file_drain drops. With two
    // calls running it stands at 3, and it can't reach 0 before removal.
    refcount_set(&fsd->users, 1);
    init_completion(&fsd->users_drained);
    void *expected = d;
    // Publish only a fully initialised record, and only if the slot is unchanged. Two first users
    // may both get here; one exchange wins and the other must adopt the winner's record, or the
    // two would count in different places.
    if (!__atomic_compare_exchange_n(&dentry->d_fsdata, &expected, (void *)fsd, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
      kfree(fsd);
      // The failed exchange left the slot's current value in expected, which is the winner's
      // record. Ours was never visible to others, so it could be freed at once.
      fsd = (struct debugfs_file_state *)expected;
    }
  } else {
    fsd = (struct debugfs_file_state *)d;
  }
  // Removed: no new calls.  The barrier at removal pairs with the exchange.
  if (d_unlinked(dentry)) return -EIO;
  // A count of 0 means that removal has dropped the existence count and the last call has left. It
  // must not rise again, because the waiter may already have been woken.
  if (!refcount_inc_not_zero(&fsd->users)) return -EIO;
  return 0;
}

// Ends a section opened by debugfs_file_get. The count can reach 0 here only after
// debugfs_file_drain gave up the existence count, so the completion fires for a waiting removal
// and not between ordinary calls.
void debugfs_file_put(struct dentry *dentry) {
  struct debugfs_file_state *fsd = state_of(dentry);
  if (fsd && refcount_dec_and_test(&fsd->users)) complete(&fsd->users_drained);
}

// The dentry must already be unlinked when this runs, otherwise new calls could still enter. It
// must run once per file, as it drops the single existence count. It sleeps until running calls
// finish, so a file's own protected operation must not wait on it.
void debugfs_file_drain(struct dentry *dentry) {
  // Orders the earlier unlinking before the read of the slot. Either this side sees a record just
  // installed and waits for its users, or the installer sees the dentry unlinked and backs out
  // with -EIO.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  struct debugfs_file_state *fsd = state_of(dentry);
  if (!fsd) return;  // never accessed: nothing runs
  // With two calls running the count goes from 3 to 2, so this waits; the two puts take it to 1
  // and then 0, and the second one completes. With none running it goes from 1 to 0 and there is
  // nothing to wait for.
  if (!refcount_dec_and_test(&fsd->users)) wait_for_completion(&fsd->users_drained);
}

// Needs an earlier successful debugfs_file_get on this dentry, since that is what creates the
// record. A slot that is still tagged gives a warning and null. The record outlasts the put, which
// is why full_proxy_release can call this without taking protection.
const struct file_ops *debugfs_real_fops(const struct file *file) {
  struct debugfs_file_state *fsd = state_of(file->f_path.dentry);
  if (!fsd) {
    WARN_ON(true);
    return nullptr;
  }
  return fsd->real_ops;
}

// Steps shared by both proxies: protection and the owner's module.
static int proxy_begin(struct file *file, const struct file_ops **real) {
  struct dentry *dentry = file->f_path.dentry;
  int r = debugfs_file_get(dentry);
  // At open, a removed file should look as if it did not exist, so -EIO becomes -ENOENT. Other
  // errors, such as -ENOMEM, pass unchanged. On any failure here the caller holds nothing.
  if (r) return r == -EIO ? -ENOENT : r;
  const struct file_ops *ops = debugfs_real_fops(file);
  // The module reference keeps the owner's code loaded while the file stays open, well past the
  // end of the protected section. Protection is taken first, so that the table and its owner can
  // be read at all.
  if (ops && ops->owner && !try_module_get(ops->owner)) {
    // An owner on its way out is an expected race and stays quiet. Any other state means the
    // module left its file behind, which is worth a warning.
    if (ops->owner->state != MODULE_STATE_GOING)
      pr_warn("debugfs file owner did not clean up at exit: %s\n", dentry->d_name.name);
    debugfs_file_put(dentry);
    return -ENXIO;
  }
  *real = ops;
  // On success two things are held: the protection, which the opener drops before it returns, and
  // the module reference, which lasts as long as the open file.
  return 0;
}

// Protects the open alone and then steps aside. Later calls go straight to the owner's table, so
// operations behind this proxy must take debugfs_file_get themselves, as debugfs_attr_read and
// read_file_bool do.
static int open_proxy_open(struct inode *inode, struct file *file) {
  const struct file_ops *real;
  int r = proxy_begin(file, &real);
  if (r) return r;
  // Switch tables before calling the owner's open, so that an open which installs yet another
  // table has the last word.
  file->f_op = real;
  if (real->open) r = real->open(inode, file);
  debugfs_file_put(file->f_path.dentry);
  return r;
}

const struct file_ops debugfs_open_proxy_file_operations = {.open = open_proxy_open};

// The full proxy: each call runs under the protection.
#define PROTECTED(file, call, fail)                        \
  struct dentry *dentry = (file)->f_path.dentry;           \
  if (debugfs_file_get(dentry)) return fail;               \
  const struct file_ops *real = debugfs_real_fops(file);   \
  auto ret = real->call;                                   \
  debugfs_file_put(dentry);                                \
  return ret

// As in the other wrappers, any failure of debugfs_file_get, lack of memory included, is reported
// as the one fixed error. The owner's method is called without a null check because
// full_proxy_open installs a wrapper only where that method exists.
static loff_t full_proxy_llseek(struct file *file, loff_t offset, int whence) {
  PROTECTED(file, llseek(file, offset, whence), (loff_t)-EIO);
}
static ssize_t full_proxy_read(struct file *file, char *buf, size_t count, loff_t *pos) {
  PROTECTED(file, read(file, buf, count, pos), (ssize_t)-EIO);
}
static ssize_t full_proxy_write(struct file *file, const char *buf, size_t count, loff_t *pos) {
  PROTECTED(file, write(file, buf, count, pos), (ssize_t)-EIO);
}
static unsigned int full_proxy_poll(struct file *file, struct poll_table *table) {
  // Poll returns an event mask and not an error code, so a removed file reports a hangup.
  PROTECTED(file, poll(file, table), (unsigned int)POLLHUP);
}
static long full_proxy_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  PROTECTED(file, ioctl(file, cmd, arg), (long)-EIO);
}

// Runs without debugfs_file_get on purpose: a file opened before removal must still be released
// after it, or the owner's per-open state would leak. The module reference taken at open keeps the
// owner's code present until the last line.
static int full_proxy_release(struct inode *inode, struct file *file) {
  const struct file_ops *real = debugfs_real_fops(file);
  const struct file_ops *proxy = file->f_op;
  int r = real && real->release ? real->release(inode, file) : 0;
  // Point the file back at the inode's table before freeing the proxy, so that it never refers to
  // freed memory.
  file->f_op = inode->i_fop;
  kfree(proxy);
  if (real) module_put(real->owner);
  return r;
}

// Gives each open file its own table of wrappers, so that every later call is protected without
// help from the owner. The table and the module reference live until full_proxy_release, or are
// given back here if the open fails.
static int full_proxy_open(struct inode *inode, struct file *file) {
  const struct file_ops *real;
  int r = proxy_begin(file, &real);
  if (r) return r;
  struct dentry *dentry = file->f_path.dentry;
  struct file_ops *proxy = (struct file_ops *)kzalloc(sizeof(*proxy), GFP_KERNEL);
  if (!proxy) {
    module_put(real->owner);
    debugfs_file_put(dentry);
    return -ENOMEM;
  }
  // Release is set even if the owner has none, since it frees this table. The rest mirror the
  // owner's methods, so a missing one, say poll, is still seen as missing by the caller.
  proxy->release = full_proxy_release;
  if (real->llseek) proxy->llseek = full_proxy_llseek;
  if (real->read) proxy->read = full_proxy_read;
  if (real->write) proxy->write = full_proxy_write;
  if (real->poll) proxy->poll = full_proxy_poll;
  if (real->ioctl) proxy->ioctl = full_proxy_ioctl;
  file->f_op = proxy;
  if (real->open) {
    r = real->open(inode, file);
    if (r) {
      // A failed open gets no release call, so the table and the module reference are undone here,
      // with the file detached from the table first.
      file->f_op = inode->i_fop;
      kfree(proxy);
      module_put(real->owner);
    } else if (file->f_op != proxy) {
      pr_warn("debugfs file owner replaced proxy fops: %s\n", dentry->d_name.name);
      // The file no longer points at the proxy, so full_proxy_release won't be reached through it.
      // Free the table and drop the module reference now; the owner's replacement table stays in
      // place and its calls run unprotected.
      kfree(proxy);
      module_put(real->owner);
    }
  }
  debugfs_file_put(dentry);
  return r;
}

const struct file_ops debugfs_full_proxy_file_operations = {.open = full_proxy_open};

// ---- integer files --------------------------------------------------------------------------------

ssize_t debugfs_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos) {
  struct dentry *dentry = file->f_path.dentry;
  int r = debugfs_file_get(dentry);
  if (r) return r;
  // The getter dereferences the owner's variable, so it has to run inside the protected section:
  // once removal returns, that variable may be gone.
  ssize_t ret = simple_attr_read(file, buf, len, ppos);
  debugfs_file_put(dentry);
  return ret;
}

ssize_t debugfs_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos) {
  struct dentry *dentry = file->f_path.dentry;
  int r = debugfs_file_get(dentry);
  if (r) return r;
  ssize_t ret = simple_attr_write(file, buf, len, ppos);
  debugfs_file_put(dentry);
  return ret;
}

// One integer type: its get and set, and the three tables (read-write,
// read-only, write-only).
#define DEBUGFS_INT(name, type, fmt)                                                                     \
  static int name##_get(void *data, u64 *val) {                                                       \
    *val = *(type *)data;                                                                             \
    return 0;                                                                                         \
  }                                                                                                   \
  static int name##_set(void *data, u64 val) {                                                        \
    *(type *)data = (type)val;                                                                        \
    return 0;                                                                                         \
  }                                                                                                   \
  static int name##_open(struct inode *inode, struct file *file) {                                    \
    return simple_attr_open(inode, file, name##_get, name##_set, fmt);                                \
  }                                                                                                   \
  static int name##_open_ro(struct inode *inode, struct file *file) {                                 \
    return simple_attr_open(inode, file, name##_get, nullptr, fmt);                                   \
  }                                                                                                   \
  static int name##_open_wo(struct inode *inode, struct file *file) {                                 \
    return simple_attr_open(inode, file, nullptr, name##_set, fmt);                                   \
  }                                                                                                   \
  static const struct file_ops name##_fops[3] = {                                                     \
      {.llseek = no_llseek, .read = debugfs_attr_read, .write = debugfs_attr_write, .open = name##_open, \
       .release = simple_attr_release},                                                               \
      {.llseek = no_llseek, .read = debugfs_attr_read, .write = debugfs_attr_write,                    \
       .open = name##_open_ro, .release = simple_attr_release},                                       \
      {.llseek = no_llseek, .read = debugfs_attr_read, .write = debugfs_attr_write,                    \
       .open = name##_open_wo, .release = simple_attr_release},                                       \
  }

// Every getter widens to u64, so one 64-bit format serves all sizes. The setter keeps just the low
// bits: writing 300 to a u8 stores 44.
DEBUGFS_INT(fops_u8, u8, "%llu\n");
DEBUGFS_INT(fops_u16, u16, "%llu\n");
DEBUGFS_INT(fops_u32, u32, "%llu\n");
DEBUGFS_INT(fops_u64, u64, "%llu\n");
DEBUGFS_INT(fops_ulong, unsigned long, "%llu\n");
DEBUGFS_INT(fops_size_t, size_t, "%llu\n");
// The hex variants share the integer types and differ in the format, zero-padded to the full width
// of the type: a u8 of 10 reads as 0x0a, a u16 of 255 as 0x00ff.
DEBUGFS_INT(fops_x8, u8, "0x%02llx\n");
DEBUGFS_INT(fops_x16, u16, "0x%04llx\n");
DEBUGFS_INT(fops_x32, u32, "0x%08llx\n");
DEBUGFS_INT(fops_x64, u64, "0x%016llx\n");

// Sign-extended on the way to u64, so that the signed format shows a negative counter properly: -1
// becomes all ones and prints as -1. Without the step through s64 the intent would rest on
// implicit conversion.
static int fops_atomic_t_get(void *data, u64 *val) {
  *val = (u64)(s64)atomic_read((atomic_t *)data);
  return 0;
}
static int fops_atomic_t_set(void *data, u64 val) {
  atomic_set((atomic_t *)data, (int)val);
  return 0;
}
static int fops_atomic_t_open(struct inode *inode, struct file *file) {
  return simple_attr_open(inode, file, fops_atomic_t_get, fops_atomic_t_set, "%lld\n");
}
static int fops_atomic_t_open_ro(struct inode *inode, struct file *file) {
  return simple_attr_open(inode, file, fops_atomic_t_get, nullptr, "%lld\n");
}
static int fops_atomic_t_open_wo(struct inode *inode, struct file *file) {
  return simple_attr_open(inode, file, nullptr, fops_atomic_t_set, "%lld\n");
}
static const struct file_ops fops_atomic_t_fops[3] = {
    {.llseek = no_llseek, .read = debugfs_attr_read, .write = debugfs_attr_write, .open = fops_atomic_t_open,
     .release = simple_attr_release},
    {.llseek = no_llseek, .read = debugfs_attr_read, .write = debugfs_attr_write, .open = fops_atomic_t_open_ro,
     .release = simple_attr_release},
    {.llseek = no_llseek, .read = debugfs_attr_read, .write = debugfs_attr_write, .open = fops_atomic_t_open_wo,
     .release = simple_attr_release},
};

// Read-write, read-only (no write bit) or write-only (no read bit).
static const struct file_ops *by_mode(u16 mode, const struct file_ops fops[3]) {
  // Tested first, so a mode with neither read nor write bits also gets the read-only table. For
  // example 0444 picks entry 1, 0200 picks entry 2 and 0644 picks entry 0. A single bit for user,
  // group or others is enough to count.
  if (!(mode & 0222)) return &fops[1];
  if (!(mode & 0444)) return &fops[2];
  return &fops[0];
}

// The value pointer is kept and not copied, so the variable must outlive the file. These tables do
// their own protection around each access, which is what lets them use the unsafe creation call.
static struct dentry *create_mode_unsafe(const char *name, u16 mode, struct dentry *parent, void *value,
                                         const struct file_ops fops[3]) {
  return debugfs_create_file_unsafe(name, mode, parent, value, by_mode(mode, fops));
}

void debugfs_create_u8(const char *name, u16 mode, struct dentry *parent, u8 *value) {
  create_mode_unsafe(name, mode, parent, value, fops_u8_fops);
}
void debugfs_create_u16(const char *name, u16 mode, struct dentry *parent, u16 *value) {
  create_mode_unsafe(name, mode, parent, value, fops_u16_fops);
}
void debugfs_create_u32(const char *name, u16 mode, struct dentry *parent, u32 *value) {
  create_mode_unsafe(name, mode, parent, value, fops_u32_fops);
}
void debugfs_create_u64(const char *name, u16 mode, struct dentry *parent, u64 *value) {
  create_mode_unsafe(name, mode, parent, value, fops_u64_fops);
}
struct dentry *debugfs_create_ulong(const char *name, u16 mode, struct dentry *parent, unsigned long *value) {
  return create_mode_unsafe(name, mode, parent, value, fops_ulong_fops);
}
void debugfs_create_size_t(const char *name, u16 mode, struct dentry *parent, size_t *value) {
  create_mode_unsafe(name, mode, parent, value, fops_size_t_fops);
}
void debugfs_create_x8(const char *name, u16 mode, struct dentry *parent, u8 *value) {
  create_mode_unsafe(name, mode, parent, value, fops_x8_fops);
}
void debugfs_create_x16(const char *name, u16 mode, struct dentry *parent, u16 *value) {
  create_mode_unsafe(name, mode, parent, value, fops_x16_fops);
}
void debugfs_create_x32(const char *name, u16 mode, struct dentry *parent, u32 *value) {
  create_mode_unsafe(name, mode, parent, value, fops_x32_fops);
}
void debugfs_create_x64(const char *name, u16 mode, struct dentry *parent, u64 *value) {
  create_mode_unsafe(name, mode, parent, value, fops_x64_fops);
}
void debugfs_create_atomic_t(const char *name, u16 mode, struct dentry *parent, atomic_t *value) {
  create_mode_unsafe(name, mode, parent, value, fops_atomic_t_fops);
}

// ---- booleans -----------------------------------------------------------------------------------

static ssize_t read_file_bool(struct file *file, char *buf, size_t count, loff_t *ppos) {
  struct dentry *dentry = file->f_path.dentry;
  int r = debugfs_file_get(dentry);
  if (r) return r;
  bool val = *(bool *)file->private_data;
  // The value is already in a local, so protection can end before the copy to the user, which may
  // fault and sleep; removal need not wait for it.
  debugfs_file_put(dentry);
  char text[2] = {val ? 'Y' : 'N', '\n'};
  return simple_read_from_buffer(buf, count, ppos, text, 2);
}

static ssize_t write_file_bool(struct file *file, const char *buf, size_t count, loff_t *) {
  bool val;
  // The user's text is parsed before protection is taken. Text that isn't a boolean changes
  // nothing, and the write still reports the full count.
  if (!kstrtobool_from_user(buf, count, &val)) {
    struct dentry *dentry = file->f_path.dentry;
    int r = debugfs_file_get(dentry);
    if (r) return r;
    *(bool *)file->private_data = val;
    debugfs_file_put(dentry);
  }
  return (ssize_t)count;
}

static const struct file_ops fops_bool[3] = {
    {.llseek = default_llseek, .read = read_file_bool, .write = write_file_bool, .open = simple_open},
    {.llseek = default_llseek, .read = read_file_bool, .open = simple_open},
    {.llseek = default_llseek, .write = write_file_bool, .open = simple_open},
};

void debugfs_create_bool(const char *name, u16 mode, struct dentry *parent, bool *value) {
  create_mode_unsafe(name, mode, parent, value, fops_bool);
}

// ---- blobs and arrays --------------------------------------------------------------------------------

static ssize_t read_file_blob(struct file *file, char *buf, size_t count, loff_t *ppos) {
  struct debugfs_blob *blob = (struct debugfs_blob *)file->private_data;
  struct dentry *dentry = file->f_path.dentry;
  int r = debugfs_file_get(dentry);
  if (r) return r;
  // Pointer and size are read afresh on each call, so the owner's changes show up in files already
  // open. Unlike the boolean read, the copy to the user must stay inside protection, because it
  // reads the owner's memory directly.
  ssize_t ret = simple_read_from_buffer(buf, count, ppos, blob->data, blob->size);
  debugfs_file_put(dentry);
  return ret;
}

static const struct file_ops fops_blob = {.llseek = default_llseek, .read = read_file_blob, .open = simple_open};

struct dentry *debugfs_create_blob(const char *name, u16 mode, struct dentry *parent, struct debugfs_blob *blob) {
  return debugfs_create_file_unsafe(name, mode, parent, blob, &fops_blob);
}

// Formats the whole array once, at open. Reads then work on this private text: they show a
// snapshot, stay consistent over several calls and need no protection, since the owner's array is
// no longer touched.
static int u32_array_open(struct inode *inode, struct file *file) {
  struct debugfs_u32_list *list = (struct debugfs_u32_list *)inode->i_private;
  // A u32 takes at most 10 digits (4294967295) plus one separator, hence 11 bytes each and one for
  // the final null. Three elements get 34 bytes; an empty array gets 1 byte and reads as an empty
  // file.
  size_t size = (size_t)list->count * 11 + 1;
  char *text = (char *)kmalloc(size, GFP_KERNEL);
  if (!text) return -ENOMEM;
  text[size - 1] = 0;
  size_t used = 0;
  text[0] = 0;
  for (u32 i = 0; i < list->count && used < size - 1; i++) {
    int n = snprintf(text + used, size - used, "%u%c", list->array[i], i + 1 == list->count ? '\n' : ' ');
    // snprintf returns the length it wanted, which may exceed the room left, so the advance is
    // capped to keep used at or below size - 1. The values 1 and 20 give "1 20" and a newline, 5
    // of the 23 bytes.
    used += min((size_t)n, size - 1 - used);
  }
  file->private_data = text;
  return nonseekable_open(inode, file);
}

static ssize_t u32_array_read(struct file *file, char *buf, size_t len, loff_t *ppos) {
  const char *text = (const char *)file->private_data;
  return simple_read_from_buffer(buf, len, ppos, text, strlen(text));
}

static int u32_array_release(struct inode *, struct file *file) {
  kfree(file->private_data);
  return 0;
}

static const struct file_ops u32_array_fops = {
    .llseek = no_llseek, .read = u32_array_read, .open = u32_array_open, .release = u32_array_release};

void debugfs_create_u32_array(const char *name, u16 mode, struct dentry *parent, struct debugfs_u32_list *array) {
  debugfs_create_file_unsafe(name, mode, parent, array, &u32_array_fops);
}

// ---- register sets and device files ---------------------------------------------------------------

void debugfs_print_regs32(struct seq_file *s, const struct debugfs_register_entry *regs, int nregs, void *base,
                          const char *prefix) {
  // A count of 0 or less prints nothing. Offsets are in bytes from base, which must be a mapped
  // register area, and each register is read as 32 bits at the moment of printing.
  for (int i = 0; i < nregs; i++, regs++) {
    if (prefix) seq_printf(s, "%s", prefix);
    seq_printf(s, "%s = 0x%08x\n", regs->name, readl((u8 *)base + regs->offset));
    // Once the buffer is full, further output would be lost, so stop touching the device.
    if (seq_has_overflowed(s)) break;
  }
}

static int regset32_show(struct seq_file *s, void *) {
  struct debugfs_regset *r = (struct debugfs_regset *)s->private_data;
  debugfs_print_regs32(s, r->registers, r->register_count, r->base, nullptr);
  return 0;
}

static int regset32_open(struct inode *inode, struct file *file) { return single_open(file, regset32_show, inode->i_private); }

static const struct file_ops fops_regset32 = {
    .llseek = seq_lseek, .read = seq_read, .open = regset32_open, .release = single_release};

void debugfs_create_regset32(const char *name, u16 mode, struct dentry *parent, struct debugfs_regset *regset) {
  debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}

// Ties a device to its show function, because the inode's private slot has room for a single
// pointer.
struct debugfs_devm_entry {
  int (*read)(struct seq_file *s, void *data);
  struct device *dev;
};

static int devm_entry_open(struct inode *inode, struct file *file) {
  struct debugfs_devm_entry *entry = (struct debugfs_devm_entry *)inode->i_private;
  // The device becomes the seq file's private data, so the read function finds it there.
  return single_open(file, entry->read, entry->dev);
}

static const struct file_ops debugfs_devm_entry_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = devm_entry_open, .release = single_release};

void debugfs_create_devm_seqfile(struct device *dev, const char *name, struct dentry *parent,
                                 int (*read_fn)(struct seq_file *s, void *data)) {
  // A parent that is an error pointer, from a directory that could not be made, is skipped quietly
  // before anything is allocated.
  if (IS_ERR(parent)) return;
  // Managed memory: the entry is freed with the device's other resources, so the file must be
  // removed before that happens. If the allocation fails, no file appears and the caller isn't
  // told.
  auto *entry = (struct debugfs_devm_entry *)devm_kzalloc(dev, sizeof(struct debugfs_devm_entry), GFP_KERNEL);
  if (!entry) return;
  entry->read = read_fn;
  entry->dev = dev;
  debugfs_create_file(name, 0444, parent, entry, &debugfs_devm_entry_ops);
}
