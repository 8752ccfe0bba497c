// The firmware loader: named images read from the firmware directories of
// the root filesystem with the kernel's credentials, shared between holders
// of one name, and, when no file is found, the sysfs fallback of the class
// "firmware" through which a helper program writes the image.
#include "nolvo/kernel.h"
#include "nolvo/notifier.h"
#include "nolvo/reboot.h"
#include "nolvo/capability.h"
#include "nolvo/completion.h"
#include "nolvo/cred.h"
#include "nolvo/device.h"
#include "nolvo/file.h"
#include "nolvo/firmware.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kobject.h"
#include "nolvo/kstrtox.h"
#include "nolvo/list.h"
#include "nolvo/mm_util.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/open.h"
#include "nolvo/printk.h"
#include "nolvo/kernel_read_file.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/sysfs.h"
#include "nolvo/umh.h"
#include "nolvo/utsname.h"
#include "nolvo/vmalloc.h"
#include "nolvo/workqueue.h"
#include "firmware_internal.h"

#undef MODULE_PARAM_PREFIX
// Must stand before the module_param_string line below, which takes its prefix from it: the
// parameter is then set as firmware_class.path.
#define MODULE_PARAM_PREFIX "firmware_class."

// NOCACHE and PARTIAL both skip the search for a shared buffer. NOWAIT marks a request run from
// the work queue, and USERHELPER asks for the sysfs fallback even when force_sysfs_fallback is 0.
enum : u32 {
  FW_OPT_UEVENT = 1u << 0, FW_OPT_NOWAIT = 1u << 1, FW_OPT_USERHELPER = 1u << 2, FW_OPT_NO_WARN = 1u << 3,
  FW_OPT_NOCACHE = 1u << 4, FW_OPT_NOFALLBACK_SYSFS = 1u << 5, FW_OPT_FALLBACK_PLATFORM = 1u << 6,
  FW_OPT_PARTIAL = 1u << 7,
};
// A direct load goes from NEW straight to DONE. The fallback goes through LOADING, which the
// helper may enter again to start over. DONE and ABORTED are final: buffer_abort leaves both as
// they are.
enum : int { FW_STATUS_NEW = 0, FW_STATUS_LOADING = 1, FW_STATUS_DONE = 2, FW_STATUS_ABORTED = 3 };

// One image and the progress of its load, counted by its holders. Who owns the data depends on two
// fields: with paged set it is a mapping of page_array, with a non-zero buffer_size it is the
// caller's memory and is not freed here, and otherwise it is freed with vfree.
struct firmware_buffer {
  refcount_t ref_count;
  // Links to itself when the buffer was made with FW_OPT_NOCACHE, so list_empty tells whether
  // there is anything to unlink.
  struct list_head list_link;
  const char *name;
  // Changed only with firmware_lock held, once the buffer has been set up.
  int state;
  // Completed with complete_all, so it stays completed: a holder that comes after the load has
  // ended does not sleep.
  struct completion done;
  void *data;
  size_t size;
  // The size of the caller's memory, or 0 when the loader allocates.
  size_t buffer_size;
  size_t offset;
  u32 flags;
  bool paged;
  bool vmapped;
  struct page **page_array;
  // Pages really allocated. Entries of page_array from here up to page_array_capacity are
  // uninitialised.
  unsigned int page_count;
  unsigned int page_array_capacity;
  bool wants_uevent;
  // Lets the reboot notifier find requests that wait for a helper.
  struct list_head pending_link;
};

static char fw_path_para[256];
// Mode 0644 lets root change the directory at run time. While it is empty direct_load passes over
// it.
module_param_string(path, fw_path_para, sizeof(fw_path_para), 0644);

// With 1, a request whose direct load failed goes on to sysfs unless its flags forbid it. With 0,
// only those with FW_OPT_USERHELPER do.
unsigned int force_sysfs_fallback = 1;
// Tested first in sysfs_fallback, so it wins over force_sysfs_fallback and over the flags of the
// request.
unsigned int ignore_sysfs_fallback;
// Seconds to wait for the helper; 0 means no limit. It is read and written with atomics, not under
// firmware_lock.
int timeout_seconds = 60;

// Guards buffer states, the pending list, the link from a loader device to its buffer, and the
// pages while the helper writes them. It is a mutex because its holders allocate memory and may
// sleep.
static DEFINE_MUTEX(firmware_lock);
// Guards the cache list together with the reference counts, so that a search cannot pick up a
// buffer whose count has just reached zero.
static DEFINE_SPINLOCK(cache_lock);
static LIST_HEAD(firmware_cache_list);
static LIST_HEAD(firmware_pending_list);

// ---- buffers ------------------------------------------------------------------------------------

static bool buffer_final(const struct firmware_buffer *b) {
  return b->state == FW_STATUS_DONE || b->state == FW_STATUS_ABORTED;
}

// firmware_lock held.
static void buffer_abort(struct firmware_buffer *b) {
  // Makes the call harmless after a finished load, so error paths can abort without looking at the
  // state first.
  if (buffer_final(b)) return;
  b->state = FW_STATUS_ABORTED;
  if (!list_empty(&b->pending_link)) list_del_init(&b->pending_link);
  // Wakes the request that runs the load and also the other holders of the name who wait in
  // request_common.
  complete_all(&b->done);
}

// The mapping goes before the pages it covers. b->data keeps its old value, so a caller that goes
// on using the buffer must reset it, as loading_store does.
static void buffer_free_pages(struct firmware_buffer *b) {
  if (b->vmapped) vunmap(b->data);
  for (unsigned int i = 0; i < b->page_count; i++) __free_page(b->page_array[i]);
  kvfree(b->page_array);
  b->page_array = nullptr;
  b->page_count = b->page_array_capacity = 0;
}

// Dropping the last reference and unlinking happen under one hold of cache_lock. If the lock were
// released between them, buffer_lookup could hand out a buffer that is about to be freed.
static void buffer_put(struct firmware_buffer *b) {
  spin_lock(&cache_lock);
  if (!refcount_dec_and_test(&b->ref_count)) {
    spin_unlock(&cache_lock);
    return;
  }
  if (!list_empty(&b->list_link)) list_del(&b->list_link);
  spin_unlock(&cache_lock);
  // From here nobody else can reach the buffer, so the freeing is done outside the spinlock.
  if (b->paged) buffer_free_pages(b);
  else if (!b->buffer_size) vfree(b->data);
  kfree_const(b->name);
  kfree(b);
}

// The shared buffer of the name (with a reference) or a new one: 1 when it
// was found, 0 when made, -ENOMEM.
static int buffer_lookup(const char *name, void *dbuf, size_t size, size_t offset, u32 flags,
                         struct firmware_buffer **out) {
  // A partial read needs the caller's memory, and an offset has a meaning only for a partial read.
  // Both mistakes are reported as -ENOMEM.
  if ((flags & FW_OPT_PARTIAL) && !dbuf) return -ENOMEM;
  if (offset && !(flags & FW_OPT_PARTIAL)) return -ENOMEM;
  spin_lock(&cache_lock);
  if (!(flags & (FW_OPT_NOCACHE | FW_OPT_PARTIAL))) {
    struct firmware_buffer *b;
    list_for_each_entry(b, &firmware_cache_list, list_link) {
      // The name alone decides a match. The buffer keeps the flags of the request that created it.
      if (!strcmp(b->name, name)) {
        refcount_inc(&b->ref_count);
        spin_unlock(&cache_lock);
        *out = b;
        return 1;
      }
    }
  }
  // GFP_ATOMIC because the spinlock is still held. It is kept from the search to the insertion, so
  // two requests for one name cannot both miss and both add a buffer.
  struct firmware_buffer *b = (struct firmware_buffer *)kzalloc(sizeof(*b), GFP_ATOMIC);
  if (b) b->name = kstrdup_const(name, GFP_ATOMIC);
  if (!b || !b->name) {
    spin_unlock(&cache_lock);
    kfree(b);
    return -ENOMEM;
  }
  refcount_set(&b->ref_count, 1);
  init_completion(&b->done);
  INIT_LIST_HEAD(&b->list_link);
  INIT_LIST_HEAD(&b->pending_link);
  b->data = dbuf;
  b->buffer_size = size;
  b->offset = offset;
  b->flags = flags;
  // Listed while still FW_STATUS_NEW, before there is any data: a second request for the name
  // finds it and waits for done instead of reading the file again.
  if (!(flags & FW_OPT_NOCACHE)) list_add(&b->list_link, &firmware_cache_list);
  spin_unlock(&cache_lock);
  *out = b;
  return 0;
}

// Hands the image to fw without taking another reference: the one from buffer_lookup passes to
// fw->priv and is dropped by release_firmware. An image of size 0 gives -ENOENT even when its
// state is DONE.
static int fill_firmware(struct firmware *fw, struct firmware_buffer *b) {
  mutex_lock(&firmware_lock);
  int ret = 0;
  if (!b->size || b->state == FW_STATUS_ABORTED) {
    ret = -ENOENT;
  } else {
    fw->size = b->size;
    fw->data = (const u8 *)b->data;
    fw->priv = b;
  }
  mutex_unlock(&firmware_lock);
  return ret;
}

// ---- direct load --------------------------------------------------------------------------------

// Reads the file at `path`, seen from the first task's root, into *buf
// (allocated when *buf is null): the whole file, at most `limit` bytes when
// a caller's buffer is given, or with `partial` up to the limit from
// `offset`.  Writers are refused while it is read; a file open for writing
// gives -ETXTBSY.
static int read_whole_file(const char *path, void **buf, size_t limit, size_t offset, bool partial,
                           size_t *size) {
  size_t file_size = 0;
  // No limit given means the loader allocates, and then the image may have up to 2147483647 bytes.
  if (!limit) limit = 0x7fffffff;
  // file_size is not read afterwards. Passing its address or null is the only thing that sets a
  // partial read apart from a whole one here.
  ssize_t n = kernel_read_file_from_path_initns(path, (loff_t)offset, buf, limit, partial ? &file_size : nullptr,
                                                kernel_read_file_id::firmware);
  if (n < 0) return (int)n;
  *size = (size_t)n;
  return 0;
}

// Tries the directories in turn and stops at the first file that can be read. When none can, the
// error of the last directory tried is returned.
static int direct_load(struct device *device, struct firmware_buffer *b) {
  char *path = (char *)kmalloc(4096, GFP_KERNEL);
  if (!path) return -ENOMEM;
  const char *release = utsname()->release;
  char updates_release[80], lib_release[80];
  snprintf(updates_release, sizeof(updates_release), "/lib/firmware/updates/%s", release);
  snprintf(lib_release, sizeof(lib_release), "/lib/firmware/%s", release);
  // Order is priority: the path parameter, then updates before the plain directory, and in each
  // the one for the running release first. With release 6.1.0 and name a/b.bin the second try is
  // /lib/firmware/updates/6.1.0/a/b.bin.
  const char *dirs[] = {fw_path_para, updates_release, "/lib/firmware/updates", lib_release, "/lib/firmware"};
  int ret = -ENOENT;
  for (const char *dir : dirs) {
    if (!dir[0]) continue;
    int len = snprintf(path, 4096, "%s/%s%s", dir, b->name, "");
    // snprintf returns the length the full path would need, so 4096 or more means it was cut. The
    // search ends there instead of opening a shortened name.
    if (len >= 4096) {
      ret = -ENAMETOOLONG;
      break;
    }
    // Set anew for each directory, so a failed attempt leaves b->data as the request gave it: the
    // caller's memory or null.
    void *buf = b->data;
    size_t size = 0;
    ret = read_whole_file(path, &buf, b->buffer_size, b->offset, b->flags & FW_OPT_PARTIAL, &size);
    if (ret) {
      // A missing file is normal while searching, so only other errors are logged. The search goes
      // on after either.
      if (ret != -ENOENT) dev_warn(device, "loading %s failed with error %d\n", path, ret);
      continue;
    }
    b->data = buf;
    b->size = size;
    mutex_lock(&firmware_lock);
    // Data and size are set before the state: waiters woken by complete_all go on to read them in
    // fill_firmware.
    b->state = FW_STATUS_DONE;
    complete_all(&b->done);
    mutex_unlock(&firmware_lock);
    break;
  }
  kfree(path);
  return ret;
}

// ---- the sysfs fallback ---------------------------------------------------------------------------

struct firmware_loader_device {
  struct device dev;
  bool nowait;
  struct firmware *fw;
  // Borrowed, without a reference of its own. It is cleared under firmware_lock when the request
  // ends, and the sysfs handlers must check it for null under the same lock.
  struct firmware_buffer *buffer;
};

static struct firmware_loader_device *to_loader(struct device *dev) {
  return container_of(dev, struct firmware_loader_device, dev);
}

static ssize_t timeout_show(struct device_class *, struct class_attribute_file *, char *buf) {
  return sprintf(buf, "%d\n", __atomic_load_n(&timeout_seconds, __ATOMIC_RELAXED));
}
// Accepts whatever is written: text that is not a number and negative values are stored as 0, so
// both "abc" and "-5" turn the time limit off.
static ssize_t timeout_store(struct device_class *, struct class_attribute_file *, const char *buf, size_t count) {
  int v;
  if (kstrtoint(buf, 10, &v)) v = 0;
  __atomic_store_n(&timeout_seconds, v < 0 ? 0 : v, __ATOMIC_RELAXED);
  return (ssize_t)count;
}
static struct class_attribute_file class_attr_timeout = {{"timeout", 0644}, timeout_show, timeout_store};
static struct sysfs_attribute *firmware_class_attrs[] = {&class_attr_timeout.attr, nullptr};
static const struct sysfs_attribute_group firmware_class_group = {.attrs = firmware_class_attrs};
static const struct sysfs_attribute_group *firmware_class_groups[] = {&firmware_class_group, nullptr};

// Tells the helper which image to supply, how long it has, and whether the request is
// asynchronous. After the request has let go of the buffer, events go out without these variables.
static int firmware_uevent(struct device *dev, struct uevent_env *env) {
  struct firmware_loader_device *ld = to_loader(dev);
  int err = 0;
  mutex_lock(&firmware_lock);
  if (ld->buffer) {
    if (add_uevent_var(env, "FIRMWARE=%s", ld->buffer->name) ||
        add_uevent_var(env, "TIMEOUT=%i", __atomic_load_n(&timeout_seconds, __ATOMIC_RELAXED)) ||
        add_uevent_var(env, "ASYNC=%d", ld->nowait))
      err = -ENOMEM;
  }
  mutex_unlock(&firmware_lock);
  return err;
}

static void firmware_dev_release(struct device *dev) { kfree(to_loader(dev)); }

static struct device_class firmware_class = {
    .name = "firmware",
    .directory_groups = firmware_class_groups,
    .device_uevent = firmware_uevent,
    .device_release = firmware_dev_release,
};

static ssize_t loading_show(struct device *dev, struct device_attribute_file *, char *buf) {
  mutex_lock(&firmware_lock);
  struct firmware_buffer *b = to_loader(dev)->buffer;
  int loading = b && b->state == FW_STATUS_LOADING;
  mutex_unlock(&firmware_lock);
  return sprintf(buf, "%d\n", loading);
}

// Maps the written pages as the image.  With none written there is nothing
// to map: the data stays null and the request ends with -ENOMEM.
static int map_pages(struct firmware_buffer *b) {
  if (b->vmapped) vunmap(b->data);
  b->vmapped = false;
  b->data = nullptr;
  if (!b->page_count) return 0;
  // Makes the scattered pages one contiguous range, read-only because holders of the name share
  // it.
  b->data = vmap(b->page_array, b->page_count, 0, PAGE_KERNEL_RO);
  if (!b->data) return -ENOMEM;
  b->vmapped = true;
  return 0;
}

// The helper's control file: 1 starts or restarts, 0 finishes, -1 gives up. Other values are
// logged and abort as well. On a request that is over or aborted the write is accepted and has no
// effect.
static ssize_t loading_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  int v;
  if (kstrtoint(buf, 10, &v)) v = -2;  // not a number: unexpected
  ssize_t ret = (ssize_t)count;
  mutex_lock(&firmware_lock);
  struct firmware_buffer *b = to_loader(dev)->buffer;
  if (!b || b->state == FW_STATUS_ABORTED) goto out;
  switch (v) {
    case 1:
      // Writing 1 a second time throws away what was written so far. After DONE it is ignored,
      // since holders may already be using the image.
      if (b->state != FW_STATUS_DONE) {
        if (b->paged) {
          buffer_free_pages(b);
          b->data = nullptr;
        }
        b->size = 0;
        b->state = FW_STATUS_LOADING;
      }
      break;
    case 0:
      // A 0 counts only after a 1. In state NEW it falls through to the error message and aborts
      // the request; after DONE the message is logged but the image stays.
      if (b->state == FW_STATUS_LOADING) {
        if (b->paged) {
          // Mapped before the state becomes DONE, as the woken request looks at b->data at once.
          int err = map_pages(b);
          if (err) {
            dev_err(dev, "%s: map pages failed\n", "firmware_loading_store");
            buffer_abort(b);
            ret = err;
            break;
          }
        }
        b->state = FW_STATUS_DONE;
        // Unlinked here because firmware_reboot_notify calls buffer_abort until the list is empty,
        // and buffer_abort does not unlink a buffer in a final state.
        if (!list_empty(&b->pending_link)) list_del_init(&b->pending_link);
        complete_all(&b->done);
        break;
      }
      [[fallthrough]];
    default:
      dev_err(dev, "%s: unexpected value (%d)\n", "firmware_loading_store", v);
      [[fallthrough]];
    case -1: buffer_abort(b); break;
  }
out:
  mutex_unlock(&firmware_lock);
  return ret;
}

static struct device_attribute_file dev_attr_loading = {{"loading", 0644}, loading_show, loading_store};

// Grows the page array to cover `end` bytes: the array at least doubles,
// up to 1 << 30 entries.  An end the address space cannot hold, or more
// pages than that, gives -ENOMEM.
static int grow_pages(struct firmware_buffer *b, loff_t end) {
  constexpr u64 max_entries = 1ull << 30;
  // A negative end comes from an offset and count that overflowed loff_t. The second test matters
  // where size_t is narrower than 64 bits.
  if (end < 0 || (u64)end > (u64)(size_t)-1) return -ENOMEM;
  // Rounds up to whole pages: with 4096-byte pages an end of 4096 needs 1 page and 4097 needs 2.
  u64 needed = ((u64)end + PAGE_SIZE - 1) >> PAGE_SHIFT;
  if (needed > max_entries) return -ENOMEM;
  if (needed > b->page_array_capacity) {
    // With capacity 4, a need of 5 gives 8 entries and a need of 10 gives 10. Doubling keeps a
    // long run of small writes from copying the array each time.
    u64 cap = max(needed, (u64)b->page_array_capacity * 2);
    if (cap > max_entries) cap = max_entries;
    u64 bytes = cap * sizeof(struct page *);
    if (bytes > (u64)(size_t)-1) return -ENOMEM;
    struct page **arr = (struct page **)kvmalloc((size_t)bytes, GFP_KERNEL);
    if (!arr) return -ENOMEM;
    if (b->page_count) memcpy(arr, b->page_array, b->page_count * sizeof(*arr));
    kvfree(b->page_array);
    b->page_array = arr;
    b->page_array_capacity = (unsigned int)cap;
  }
  // The count rises with each page, so after a failed allocation it still covers exactly the pages
  // that exist and buffer_free_pages can release them.
  while (b->page_count < needed) {
    struct page *p = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
    if (!p) return -ENOMEM;
    b->page_array[b->page_count++] = p;
  }
  return 0;
}

// The caller makes sure that the range lies within the allocated pages. It is split at page
// borders: with 4096-byte pages, 10 bytes at offset 4090 are copied as 6 in page 0 and 4 in page
// 1.
static void copy_pages(struct firmware_buffer *b, char *buf, loff_t off, size_t count, bool write) {
  while (count) {
    unsigned int page_nr = (unsigned int)(off >> PAGE_SHIFT);
    unsigned int page_ofs = (unsigned int)(off & (PAGE_SIZE - 1));
    size_t n = min(count, (size_t)(PAGE_SIZE - page_ofs));
    // The pages may come from high memory and have no lasting kernel address, so each is mapped
    // just for its copy.
    char *page_data = (char *)kmap(b->page_array[page_nr]);
    if (write) memcpy(page_data + page_ofs, buf, n);
    else memcpy(buf, page_data + page_ofs, n);
    kunmap(b->page_array[page_nr]);
    buf += n;
    off += (loff_t)n;
    count -= n;
  }
}

static ssize_t data_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf, loff_t off,
                         size_t count) {
  struct device *dev = container_of(kobj, struct device, kobj);
  ssize_t ret;
  mutex_lock(&firmware_lock);
  struct firmware_buffer *b = to_loader(dev)->buffer;
  if (!b || b->state == FW_STATUS_DONE) {
    ret = -ENODEV;
  } else if (off >= (loff_t)b->size) {
    ret = 0;
  } else {
    // Cuts the read at the end of what has been written: with size 100, 50 bytes asked for at
    // offset 90 give 10.
    count = min(count, (size_t)(b->size - (size_t)off));
    if (b->data && !b->paged) memcpy(buf, (char *)b->data + off, count);
    else copy_pages(b, buf, off, count, false);
    ret = (ssize_t)count;
  }
  mutex_unlock(&firmware_lock);
  return ret;
}

static ssize_t data_write(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf, loff_t off,
                          size_t count) {
  // Needed on top of the file's mode, so being allowed to open it for writing is not enough.
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  struct device *dev = container_of(kobj, struct device, kobj);
  ssize_t ret = (ssize_t)count;
  mutex_lock(&firmware_lock);
  struct firmware_buffer *b = to_loader(dev)->buffer;
  // The end is counted in file offsets: an offset near the top of the
  // address space must not wrap to a small end and write below the image.
  loff_t end = off + (loff_t)count;
  if (!b || b->state == FW_STATUS_DONE) {
    ret = -ENODEV;
  } else if (!b->paged) {
    // The caller's memory cannot grow, so a write past its end is refused. The request stays
    // alive, whereas a failure to grow the pages aborts it.
    if (off < 0 || end > (loff_t)b->buffer_size) ret = -ENOMEM;
    else memcpy((char *)b->data + (size_t)off, buf, count);
  } else if (grow_pages(b, end)) {
    buffer_abort(b);
    ret = -ENOMEM;
  } else {
    copy_pages(b, buf, off, count, true);
  }
  // The size is the highest end written so far, so chunks may be repeated or come out of order
  // without shrinking the image.
  if (ret > 0) b->size = max(b->size, (size_t)end);
  mutex_unlock(&firmware_lock);
  return ret;
}

static struct sysfs_bin_attribute firmware_attr_data = {{"data", 0644}, 0, nullptr, data_read, data_write, nullptr};
static struct sysfs_attribute *fw_dev_attrs[] = {&dev_attr_loading.attr, nullptr};
static struct sysfs_bin_attribute *fw_dev_bin_attrs[] = {&firmware_attr_data, nullptr};
static const struct sysfs_attribute_group fw_dev_attr_group = {.attrs = fw_dev_attrs, .bin_attrs = fw_dev_bin_attrs};
static const struct sysfs_attribute_group *fw_dev_attr_groups[] = {&fw_dev_attr_group, nullptr};

static bool fallback_ignored_once;

// Puts a device with the files "loading" and "data" in sysfs and sleeps until the helper finishes,
// gives up or runs out of time. When the fallback is not to be used, the error of the direct load
// is returned unchanged.
static int sysfs_fallback(struct firmware *fw, const char *name, struct device *device, u32 flags, int err) {
  if (ignore_sysfs_fallback) {
    if (!fallback_ignored_once) pr_info("Ignoring firmware sysfs fallback due to sysctl knob\n");
    fallback_ignored_once = true;
    return err;
  }
  if ((flags & FW_OPT_NOFALLBACK_SYSFS) || !(force_sysfs_fallback || (flags & FW_OPT_USERHELPER))) return err;
  if (!(flags & FW_OPT_NO_WARN)) dev_warn(device, "Falling back to sysfs fallback for: %s\n", name);

  int secs = __atomic_load_n(&timeout_seconds, __ATOMIC_RELAXED);
  // With the default 60 and an HZ of 250 this is 15000 ticks.
  long timeout = secs > 0 ? (long)secs * HZ : MAX_SCHEDULE_TIMEOUT;
  int ret;
  if (flags & FW_OPT_NOWAIT) {
    // An asynchronous request may wait until user-mode helpers are allowed, and the time spent
    // comes off its timeout. A synchronous one does not wait and fails at once.
    timeout = usermodehelper_read_lock_wait(timeout);
    if (!timeout) return -EBUSY;
  } else {
    ret = usermodehelper_read_trylock();
    if (ret) {
      WARN_ON(true);
      dev_err(device, "firmware: %s will not be loaded\n", name);
      return ret;
    }
  }
  struct firmware_buffer *b = (struct firmware_buffer *)fw->priv;
  struct firmware_loader_device *ld = (struct firmware_loader_device *)kzalloc(sizeof(*ld), GFP_KERNEL);
  if (!ld) {
    ret = -ENOMEM;
    goto unlock;
  }
  ld->nowait = flags & FW_OPT_NOWAIT;
  ld->fw = fw;
  ld->buffer = b;
  device_initialize(&ld->dev);
  dev_set_name(&ld->dev, "%s", name);
  ld->dev.class_ = &firmware_class;
  ld->dev.parent = device;
  ld->dev.groups = fw_dev_attr_groups;
  ld->dev.release = firmware_dev_release;
  // Without the caller's memory the image is collected in pages. This must be settled before
  // device_add, since the helper can write as soon as the files exist.
  if (!b->data) b->paged = true;
  // Holds back the event that device_add would send. It is sent by hand below, after the request
  // is on the pending list, and only if the caller wants one.
  ld->dev.kobj.uevent_suppress = true;
  ret = device_add(&ld->dev);
  if (ret) {
    dev_err(device, "%s: device_register failed\n", "fw_load_sysfs_fallback");
    // After device_initialize the structure must be dropped through its reference count, which
    // frees it in the release callback.
    put_device(&ld->dev);
    goto unlock;
  }
  mutex_lock(&firmware_lock);
  // The files are live since device_add, so the request may have been aborted already.
  if (b->state == FW_STATUS_ABORTED) {
    mutex_unlock(&firmware_lock);
    ret = -EINTR;
    goto del;
  }
  list_add(&b->pending_link, &firmware_pending_list);
  mutex_unlock(&firmware_lock);
  if (flags & FW_OPT_UEVENT) {
    b->wants_uevent = true;
    ld->dev.kobj.uevent_suppress = false;
    kobject_uevent(&ld->dev.kobj, KOBJ_ADD);
  } else {
    // No helper has been told about this request, so the time limit is lifted and it waits until
    // someone writes to the files.
    timeout = MAX_SCHEDULE_TIMEOUT;
  }
  {
    long left = wait_for_completion_killable_timeout(&b->done, (unsigned long)timeout);
    mutex_lock(&firmware_lock);
    if (left == -ERESTARTSYS || left < 0) {
      buffer_abort(b);
      ret = -EINTR;
    } else if (left == 0 && !buffer_final(b)) {
      // Reached only if the buffer is still not final under the lock. A helper that finished just
      // as the time ran out is still counted as a success.
      buffer_abort(b);
      ret = -ETIMEDOUT;
    } else if (b->state == FW_STATUS_ABORTED) {
      ret = -ENOENT;
    } else if (b->paged && !b->data) {
      ret = -ENOMEM;
    } else {
      ret = 0;
    }
    // The files exist until device_del, while the buffer may be freed soon after this function
    // returns. From here on their handlers find null and leave it alone.
    ld->buffer = nullptr;
    mutex_unlock(&firmware_lock);
  }
del:
  device_del(&ld->dev);
  put_device(&ld->dev);
unlock:
  // Paths that got the helper lock all leave through here; the early returns above do not hold it.
  usermodehelper_read_unlock();
  // A finished load can still fail here when the image has size 0.
  if (!ret) ret = fill_firmware(fw, b);
  return ret;
}

// ---- requests -----------------------------------------------------------------------------------

static int request_common(const struct firmware **out, const char *name, struct device *device, void *buf,
                          size_t size, size_t offset, u32 flags) {
  // Apart from this case *out is null after every failure. request_firmware_work_func relies on
  // that and ignores the return value.
  if (!out) return -EINVAL;
  *out = nullptr;
  if (!name || !name[0]) return -EINVAL;
  struct firmware *fw = (struct firmware *)kzalloc(sizeof(*fw), GFP_KERNEL);
  if (!fw) {
    dev_err(device, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
    return -ENOMEM;
  }
  struct firmware_buffer *b;
  int ret = buffer_lookup(name, buf, size, offset, flags, &b);
  if (ret < 0) {
    kfree(fw);
    return ret;
  }
  fw->priv = b;
  if (ret == 1) {
    // Another holder has, or is loading, the image: wait for it.
    long w = wait_for_completion_killable_timeout(&b->done, MAX_SCHEDULE_TIMEOUT);
    if (w < 0) {
      mutex_lock(&firmware_lock);
      // A killed waiter ends the load for the other holders too, unless it has already finished.
      buffer_abort(b);
      mutex_unlock(&firmware_lock);
      ret = (int)w;
    } else {
      ret = fill_firmware(fw, b);
    }
  } else {
    // File access is checked against the kernel's credentials, not those of the task that happened
    // to ask. They stay in force through the fallback.
    struct cred *kcred = prepare_kernel_cred(nullptr);
    if (!kcred) {
      ret = -ENOMEM;
    } else {
      const struct cred *old = override_creds(kcred);
      ret = direct_load(device, b);
      if (!ret) {
        ret = fill_firmware(fw, b);
      } else {
        if (!(flags & FW_OPT_NO_WARN))
          dev_warn(device, "Direct firmware load for %s failed with error %d\n", name, ret);
        // The fallback has no notion of an offset into the file, so a partial request ends with
        // the error of the direct load.
        if (!(flags & FW_OPT_PARTIAL)) ret = sysfs_fallback(fw, name, device, flags, ret);
      }
      // The task must be off these credentials before the reference to them is dropped.
      revert_creds(old);
      cred_put(kcred);
    }
  }
  if (ret) {
    mutex_lock(&firmware_lock);
    // Needed even when no fallback ran: the buffer is then still NEW, and others waiting for the
    // same name would sleep on.
    buffer_abort(b);
    mutex_unlock(&firmware_lock);
    buffer_put(b);
    kfree(fw);
    return ret;
  }
  *out = fw;
  return 0;
}

int request_firmware(const struct firmware **fw, const char *name, struct device *device) {
  return request_common(fw, name, device, nullptr, 0, 0, FW_OPT_UEVENT);
}
int firmware_request_nowarn(const struct firmware **fw, const char *name, struct device *device) {
  return request_common(fw, name, device, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_NO_WARN);
}
// For callers with a way to go on without the file: no warning about the failed load, and no wait
// for a helper.
int request_firmware_direct(const struct firmware **fw, const char *name, struct device *device) {
  return request_common(fw, name, device, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_NO_WARN | FW_OPT_NOFALLBACK_SYSFS);
}
int firmware_request_platform(const struct firmware **fw, const char *name, struct device *device) {
  return request_common(fw, name, device, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_FALLBACK_PLATFORM);
}
int request_firmware_into_buf(const struct firmware **fw, const char *name, struct device *device, void *buf,
                              size_t size) {
  // The caller's memory cannot be shared by name, hence no caching. It must stay valid until
  // release_firmware, which does not free it.
  return request_common(fw, name, device, buf, size, 0, FW_OPT_UEVENT | FW_OPT_NOCACHE);
}
int request_partial_firmware_into_buf(const struct firmware **fw, const char *name, struct device *device,
                                      void *buf, size_t size, size_t offset) {
  return request_common(fw, name, device, buf, size, offset, FW_OPT_UEVENT | FW_OPT_NOCACHE | FW_OPT_PARTIAL);
}

// Accepts null. The image itself goes away with its last holder, so fw->data must not be used
// after this call.
void release_firmware(const struct firmware *fw) {
  if (!fw) return;
  if (fw->priv) buffer_put((struct firmware_buffer *)fw->priv);
  kfree(fw);
}

int firmware_request_cache(struct device *, const char *) {
  mutex_lock(&firmware_lock);
  mutex_unlock(&firmware_lock);
  return 0;
}

// Owns a copy of the name and a reference to both module and device until the callback has
// returned.
struct firmware_work {
  struct work_item work;
  struct module *module;
  const char *name;
  struct device *device;
  void *context;
  void (*cont)(const struct firmware *fw, void *context);
  u32 flags;
};

static void request_firmware_work_func(struct work_item *work) {
  struct firmware_work *fw_work = container_of(work, struct firmware_work, work);
  const struct firmware *fw;
  request_common(&fw, fw_work->name, fw_work->device, nullptr, 0, 0, fw_work->flags);
  // The callback runs on failure too, with a null fw. An image it receives is its own to release.
  fw_work->cont(fw, fw_work->context);
  put_device(fw_work->device);
  // Dropped only after the callback has returned, as its code may lie in that module.
  module_put(fw_work->module);
  kfree_const(fw_work->name);
  kfree(fw_work);
}

// A return of 0 means only that the work is queued; the outcome reaches the caller through cont.
// On an error cont is not called.
int request_firmware_nowait(struct module *module, bool uevent, const char *name, struct device *device, gfp_t gfp,
                            void *context, void (*cont)(const struct firmware *fw, void *context)) {
  struct firmware_work *fw_work = (struct firmware_work *)kzalloc(sizeof(*fw_work), gfp);
  if (!fw_work) return -ENOMEM;
  fw_work->module = module;
  fw_work->name = kstrdup_const(name, gfp);
  if (!fw_work->name) {
    kfree(fw_work);
    return -ENOMEM;
  }
  fw_work->device = device;
  fw_work->context = context;
  fw_work->cont = cont;
  // Without a uevent the request is flagged for the fallback whatever force_sysfs_fallback says,
  // and it then waits with no time limit.
  fw_work->flags = FW_OPT_NOWAIT | (uevent ? FW_OPT_UEVENT : FW_OPT_USERHELPER);
  if (!try_module_get(module)) {
    kfree_const(fw_work->name);
    kfree(fw_work);
    return -EFAULT;
  }
  get_device(fw_work->device);
  INIT_WORK(&fw_work->work, request_firmware_work_func);
  // The work may run and free fw_work at once, so the references are taken before this and fw_work
  // is not touched after it.
  schedule_work(&fw_work->work);
  return 0;
}

// ---- start-up ---------------------------------------------------------------------------------------

static struct sysctl_table firmware_config_table[] = {
    {.name = "force_sysfs_fallback", .data = &force_sysfs_fallback, .maxlen = sizeof(unsigned int), .mode = 0644,
     .handler = proc_douintvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.name = "ignore_sysfs_fallback", .data = &ignore_sysfs_fallback, .maxlen = sizeof(unsigned int),
     .mode = 0644, .handler = proc_douintvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {},
};

// Pending fallback requests are aborted before the machine goes down: no
// helper is left waiting for user space that will not come.
static int firmware_reboot_notify(struct notifier_block *, unsigned long, void *) {
  mutex_lock(&firmware_lock);
  // Starts from the front each time, because aborting a waiting buffer takes it off the list.
  while (!list_empty(&firmware_pending_list))
    buffer_abort(list_first_entry(&firmware_pending_list, struct firmware_buffer, pending_link));
  mutex_unlock(&firmware_lock);
  return NOTIFY_DONE;
}
static struct notifier_block firmware_reboot_nb = {.notifier_call = firmware_reboot_notify};

static int __init firmware_class_init(void) {
  register_sysctl("kernel/firmware_config", firmware_config_table);
  register_reboot_notifier(&firmware_reboot_nb);
  // Only the class registration decides the result of the start-up.
  return class_register(&firmware_class);
}
// Runs before the device initcalls, so built-in drivers that ask for firmware at that level find
// the class registered.
fs_initcall(firmware_class_init);
