// Sysfs attribute files: the kernfs operation tables of text and bin
// attributes, the one-page show contract, creation and removal of
// attribute files, mode and owner changes, breaking one's own active
// protection and notifying pollers.
#include "nolvo/kernel.h"
#include "nolvo/dump_stack.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/kernfs.h"
#include "nolvo/limits.h"
#include "nolvo/mm_types.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "sysfs_internal.h"

// The object behind a file: the owner of its directory.
static struct kobject *sysfs_file_kobject(struct kernfs_node *kn) { return (struct kobject *)kn->parent->owner_data; }

// Null when the object has no kind. The text handlers use the result unchecked, because
// sysfs_add_file_with_mode refuses to create a text file without these operations.
static const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn) {
  struct kobject *kobj = sysfs_file_kobject(kn);
  return kobj->kind ? kobj->kind->sysfs_ops : nullptr;
}

// ---- text attributes ------------------------------------------------------------------------------

// A show fills one zeroed page; the sequential layer serves reads from it.
static int sysfs_attr_seq_show(struct seq_file *sf, void *v) {
  struct kernfs_file_handle *of = kernfs_handle_of_seq(sf);
  const struct sysfs_ops *ops = sysfs_file_ops(of->node);
  char *buf = nullptr;
  // Less than a page free: let the sequential layer grow its buffer.
  if (seq_get_buf(sf, &buf) < PAGE_SIZE) {
    // A commit of -1 marks the buffer as overflowed, which makes the sequential layer retry with a
    // larger one.
    seq_commit(sf, -1);
    return 0;
  }
  memset(buf, 0, PAGE_SIZE);
  ssize_t count = ops->show(sysfs_file_kobject(of->node), (struct sysfs_attribute *)of->node->owner_data, buf);
  if (count < 0) return (int)count;
  // A show may fill at most PAGE_SIZE - 1 bytes. A larger count is reported with the name of the
  // show function and cut, so no more than the page is committed.
  if (count >= (ssize_t)PAGE_SIZE) {
    printk("fill_read_buffer: %pS returned bad count\n", (void *)ops->show);
    count = PAGE_SIZE - 1;
  }
  seq_commit(sf, (int)count);
  return 0;
}

static ssize_t sysfs_attr_write(struct kernfs_file_handle *of, char *buf, size_t count, loff_t pos) {
  if (!count) return 0;
  const struct sysfs_ops *ops = sysfs_file_ops(of->node);
  return ops->store(sysfs_file_kobject(of->node), (struct sysfs_attribute *)of->node->owner_data, buf, count);
}

// Every read call shows afresh into the handle's own buffer.
static ssize_t sysfs_attr_prealloc_read(struct kernfs_file_handle *of, char *buf, size_t count, loff_t pos) {
  // The show method is given no size, so it may write only into the handle's own preallocated
  // buffer.
  if (WARN_ON_ONCE(buf != of->prealloc_buffer)) return 0;
  const struct sysfs_ops *ops = sysfs_file_ops(of->node);
  ssize_t len = ops->show(sysfs_file_kobject(of->node), (struct sysfs_attribute *)of->node->owner_data, buf);
  if (len < 0) return len;
  // The whole text is produced each time and the wanted part moved to the front. With 10 bytes
  // shown, pos 4 and count 3, 6 bytes move down and 3 are returned; at pos 10 the answer is 0, the
  // end of the file.
  if (pos) {
    if (len <= pos) return 0;
    len -= pos;
    memmove(buf, buf + pos, (size_t)len);
  }
  return min((ssize_t)count, len);
}

// ---- bin attributes -------------------------------------------------------------------------------

static ssize_t sysfs_bin_read(struct kernfs_file_handle *of, char *buf, size_t count, loff_t pos) {
  // The node stores the address of the embedded attr, so this cast holds only while attr is the
  // first member of sysfs_bin_attribute.
  struct sysfs_bin_attribute *battr = (struct sysfs_bin_attribute *)of->node->owner_data;
  s64 size = of->node->file.file_size;
  if (!count) return 0;
  // Size 0 means no known limit, and the request passes uncut. With size 100, pos 90 and count 20,
  // only 10 bytes are asked for.
  if (size) {
    if (pos >= size) return 0;
    if (pos + (s64)count > size) count = (size_t)(size - pos);
  }
  // Reachable for a mappable attribute: its table always has read and write, whether or not the
  // attribute does.
  if (!battr->read) return -EIO;
  return battr->read(of->file, sysfs_file_kobject(of->node), battr, buf, pos, count);
}

static ssize_t sysfs_bin_write(struct kernfs_file_handle *of, char *buf, size_t count, loff_t pos) {
  struct sysfs_bin_attribute *battr = (struct sysfs_bin_attribute *)of->node->owner_data;
  s64 size = of->node->file.file_size;
  // The size is tested before the count, so even an empty write at or past the end gets -EFBIG. A
  // write that starts inside is shortened to what fits.
  if (size) {
    if (size <= pos) return -EFBIG;
    count = (size_t)min((s64)count, size - pos);
  }
  if (!count) return 0;
  if (!battr->write) return -EIO;
  return battr->write(of->file, sysfs_file_kobject(of->node), battr, buf, pos, count);
}

static int sysfs_bin_mmap(struct kernfs_file_handle *of, struct vm_area_struct *vma) {
  struct sysfs_bin_attribute *battr = (struct sysfs_bin_attribute *)of->node->owner_data;
  // Needs no null check: sysfs_bin_table picks the table with this slot only when battr->mmap is
  // set.
  return battr->mmap(of->file, sysfs_file_kobject(of->node), battr, vma);
}

// ---- the tables -----------------------------------------------------------------------------------

static const struct kernfs_file_ops sysfs_text_rw = {.seq_show = sysfs_attr_seq_show, .write = sysfs_attr_write};
static const struct kernfs_file_ops sysfs_text_ro = {.seq_show = sysfs_attr_seq_show};
static const struct kernfs_file_ops sysfs_text_wo = {.write = sysfs_attr_write};
static const struct kernfs_file_ops sysfs_prealloc_rw = {
    .read = sysfs_attr_prealloc_read, .prealloc = true, .write = sysfs_attr_write};
static const struct kernfs_file_ops sysfs_prealloc_ro = {.read = sysfs_attr_prealloc_read, .prealloc = true};
static const struct kernfs_file_ops sysfs_prealloc_wo = {.prealloc = true, .write = sysfs_attr_write};
static const struct kernfs_file_ops sysfs_bin_mapped = {
    .read = sysfs_bin_read, .write = sysfs_bin_write, .mmap = sysfs_bin_mmap};
static const struct kernfs_file_ops sysfs_bin_rw = {.read = sysfs_bin_read, .write = sysfs_bin_write};
static const struct kernfs_file_ops sysfs_bin_ro = {.read = sysfs_bin_read};
static const struct kernfs_file_ops sysfs_bin_wo = {.write = sysfs_bin_write};
static const struct kernfs_file_ops sysfs_empty = {};

// The table follows from what the object's operations offer, not from the permission bits in mode.
// Where both are missing, the file exists but has no handlers.
static const struct kernfs_file_ops *sysfs_text_table(const struct sysfs_ops *ops, u16 mode) {
  bool show = ops->show, store = ops->store;
  if (mode & SYSFS_PREALLOC) {
    if (show && store) return &sysfs_prealloc_rw;
    if (show) return &sysfs_prealloc_ro;
    if (store) return &sysfs_prealloc_wo;
    return &sysfs_empty;
  }
  if (show && store) return &sysfs_text_rw;
  if (show) return &sysfs_text_ro;
  if (store) return &sysfs_text_wo;
  return &sysfs_empty;
}

// mmap is tested first and wins over the other combinations, so the read and write handlers check
// for a missing method themselves.
static const struct kernfs_file_ops *sysfs_bin_table(const struct sysfs_bin_attribute *battr) {
  if (battr->mmap) return &sysfs_bin_mapped;
  if (battr->read && battr->write) return &sysfs_bin_rw;
  if (battr->read) return &sysfs_bin_ro;
  if (battr->write) return &sysfs_bin_wo;
  return &sysfs_empty;
}

int sysfs_add_file_with_mode(struct kernfs_node *parent, const struct sysfs_attribute *attr, bool is_bin, u16 mode,
                             u32 uid, u32 gid, const void *ns_tag) {
  const struct kernfs_file_ops *ops;
  s64 size;
  if (!is_bin) {
    // The parent's owner data must be the kobject, for a group's directory as well, since the
    // handlers later find the object the same way.
    struct kobject *kobj = (struct kobject *)parent->owner_data;
    const struct sysfs_ops *sysfs_ops = kobj->kind ? kobj->kind->sysfs_ops : nullptr;
    if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj)))
      return -EINVAL;
    ops = sysfs_text_table(sysfs_ops, mode);
    // The real length of a text is known only once it is shown, so the node gets the upper limit.
    size = PAGE_SIZE;
  } else {
    // For a bin file the caller passes the attr inside a sysfs_bin_attribute; anything else would
    // make this step back to a wrong address.
    const struct sysfs_bin_attribute *battr = container_of(attr, const struct sysfs_bin_attribute, attr);
    ops = sysfs_bin_table(battr);
    size = battr->size;
  }
  // The node gets only the permission bits; other bits of mode have served in choosing the table.
  // It keeps the pointer to attr, which must therefore live as long as the file.
  struct kernfs_node *kn =
      kernfs_make_file(parent, attr->name, mode & 0777, uid, gid, size, ops, (void *)attr, ns_tag);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_duplicate(parent, attr->name);
    return (int)PTR_ERR(kn);
  }
  return 0;
}

// ---- show buffers ---------------------------------------------------------------------------------

int sysfs_emit(char *buf, const char *fmt, ...) {
  // The buffer must start on a page boundary, since the limit used below is a whole page from buf.
  // Otherwise a warning is given and nothing is written.
  if (WARN(!buf || ((unsigned long)buf & (PAGE_SIZE - 1)), "invalid sysfs_emit: buf:%p\n", buf)) return 0;
  va_list args;
  va_start(args, fmt);
  // vscnprintf returns what was really stored, without the terminator, so the result is at most
  // PAGE_SIZE - 1 and valid as a show count.
  int len = vscnprintf(buf, PAGE_SIZE, fmt, args);
  va_end(args);
  return len;
}

// buf is the start of the page and at the offset into it. The return value is the number of bytes
// added, not the new total, so callers add it to at. At offset 10 of a 4096-byte page there is
// room for 4086 bytes, terminator included.
int sysfs_emit_at(char *buf, int at, const char *fmt, ...) {
  if (WARN(!buf || ((unsigned long)buf & (PAGE_SIZE - 1)) || at < 0 || at >= (int)PAGE_SIZE,
           "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
    return 0;
  va_list args;
  va_start(args, fmt);
  int len = vscnprintf(buf + at, PAGE_SIZE - (size_t)at, fmt, args);
  va_end(args);
  return len;
}

// ---- creating and removing ------------------------------------------------------------------------

int sysfs_create_file_ns(struct kobject *kobj, const struct sysfs_attribute *attr, const void *ns_tag) {
  if (WARN_ON(!kobj || !kobj->node || !attr)) return -EINVAL;
  u32 uid, gid;
  kobject_owner_ids(kobj, &uid, &gid);
  return sysfs_add_file_with_mode(kobj->node, attr, false, attr->mode, uid, gid, ns_tag);
}

// The list ends with a null pointer. If the third entry fails, i is 2 and entries 1 and 0 are
// removed, in that order.
int sysfs_create_files(struct kobject *kobj, const struct sysfs_attribute *const *attrs) {
  int err = 0, i;
  for (i = 0; attrs[i]; i++) {
    err = sysfs_create_file(kobj, attrs[i]);
    if (err) break;
  }
  // Only what this call made goes again: not the file that failed (it may be another's).
  if (err)
    while (--i >= 0) sysfs_remove_file(kobj, attrs[i]);
  return err;
}

// The directory of a group (or the object's own), with a reference.
static struct kernfs_node *sysfs_group_dir_get(struct kobject *kobj, const char *group) {
  if (group) return kernfs_find_and_get(kobj->node, group);
  kernfs_get(kobj->node);
  return kobj->node;
}

int sysfs_add_file_to_group(struct kobject *kobj, const struct sysfs_attribute *attr, const char *group) {
  struct kernfs_node *parent = sysfs_group_dir_get(kobj, group);
  if (!parent) return -ENOENT;
  u32 uid, gid;
  kobject_owner_ids(kobj, &uid, &gid);
  int error = sysfs_add_file_with_mode(parent, attr, false, attr->mode, uid, gid, nullptr);
  // The reference was needed only to keep the directory during the creation.
  kernfs_put(parent);
  return error;
}

int sysfs_create_bin_file(struct kobject *kobj, const struct sysfs_bin_attribute *attr) {
  if (WARN_ON(!kobj || !kobj->node || !attr)) return -EINVAL;
  u32 uid, gid;
  kobject_owner_ids(kobj, &uid, &gid);
  // Passes the embedded attr; sysfs_add_file_with_mode gets back to the whole structure because
  // is_bin is true.
  return sysfs_add_file_with_mode(kobj->node, &attr->attr, true, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct sysfs_attribute *attr, const void *ns_tag) {
  kernfs_remove_child(kobj->node, attr->name, ns_tag);
}

void sysfs_remove_files(struct kobject *kobj, const struct sysfs_attribute *const *attrs) {
  for (int i = 0; attrs[i]; i++) sysfs_remove_file(kobj, attrs[i]);
}

void sysfs_remove_file_from_group(struct kobject *kobj, const struct sysfs_attribute *attr, const char *group) {
  struct kernfs_node *parent = sysfs_group_dir_get(kobj, group);
  // With the group's directory gone, there is no file left to remove.
  if (!parent) return;
  kernfs_remove_child(parent, attr->name, nullptr);
  kernfs_put(parent);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct sysfs_bin_attribute *attr) {
  kernfs_remove_child(kobj->node, attr->attr.name, nullptr);
}

// For an attribute that removes its own file from within its own method. The lookup reference
// keeps the node valid until the removal has returned, and the answer is that of
// kernfs_remove_self_node.
bool sysfs_remove_file_self(struct kobject *kobj, const struct sysfs_attribute *attr) {
  struct kernfs_node *kn = kernfs_find_and_get(kobj->node, attr->name);
  if (WARN_ON_ONCE(!kn)) return false;
  bool ret = kernfs_remove_self_node(kn);
  kernfs_put(kn);
  return ret;
}

// ---- changes --------------------------------------------------------------------------------------

int sysfs_change_node_owner(struct kernfs_node *kn, u32 uid, u32 gid) {
  struct attr_request attr = kernfs_owner_request(uid, gid);
  return kernfs_set_attrs(kn, &attr);
}

int sysfs_chmod_file(struct kobject *kobj, const struct sysfs_attribute *attr, u16 mode) {
  struct kernfs_node *kn = kernfs_find_and_get(kobj->node, attr->name);
  if (!kn) return -ENOENT;
  struct attr_request change = {};
  change.valid = AR_MODE;
  // The file type bits come from the node and cannot be changed by the caller: mode 0644 on a node
  // of 0100444 gives 0100644.
  change.mode = (u16)((mode & 07777) | (kn->mode & S_IFMT));
  int rc = kernfs_set_attrs(kn, &change);
  kernfs_put(kn);
  return rc;
}

int sysfs_file_change_owner(struct kobject *kobj, const char *name, u32 uid, u32 gid) {
  if (!name || !kobj->in_sysfs) return -EINVAL;
  struct kernfs_node *kn = kernfs_find_and_get(kobj->node, name);
  if (!kn) return -ENOENT;
  int error = sysfs_change_node_owner(kn, uid, gid);
  kernfs_put(kn);
  return error;
}

// Changes the directory first, then the kind's default attributes, then its default groups. It
// stops at the first error, and what was changed before keeps the new owner.
int sysfs_change_owner(struct kobject *kobj, u32 uid, u32 gid) {
  if (!kobj->in_sysfs) return -EINVAL;
  int error = sysfs_change_node_owner(kobj->node, uid, gid);
  if (error) return error;
  const struct kobject_kind *kind = kobj->kind;
  if (!kind) return 0;
  if (kind->default_attrs) {
    for (struct sysfs_attribute **attr = kind->default_attrs; *attr; attr++) {
      error = sysfs_file_change_owner(kobj, (*attr)->name, uid, gid);
      if (error) return error;
    }
  }
  return sysfs_groups_change_owner(kobj, kind->default_groups, uid, gid);
}

// Gives up the caller's active reference so that the file can be removed while its own method
// runs. The object and the node are each pinned first, because the active reference no longer
// holds them; a non-null result must go to sysfs_unbreak_active_protection.
struct kernfs_node *sysfs_break_active_protection(struct kobject *kobj, const struct sysfs_attribute *attr) {
  kobject_get(kobj);
  struct kernfs_node *kn = kernfs_find_and_get(kobj->node, attr->name);
  if (kn)
    kernfs_active_ref_put(kn);
  else
    kobject_put(kobj);  // nothing to unbreak later: the reference would never go
  return kn;
}

void sysfs_unbreak_active_protection(struct kernfs_node *kn) {
  // Read before kernfs_put, after which kn may be gone. The object's reference goes last.
  struct kobject *kobj = (struct kobject *)kn->parent->owner_data;
  kernfs_active_ref_restore(kn);
  kernfs_put(kn);
  kobject_put(kobj);
}

// Walks from the object's directory to the optional subdirectory and then to the optional file,
// holding one reference at a time. A name that is not found ends the walk without a notification.
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr) {
  struct kernfs_node *kn = kobj->node;
  if (kn && dir)
    kn = kernfs_find_and_get(kn, dir);
  else
    kernfs_get(kn);
  if (kn && attr) {
    struct kernfs_node *file = kernfs_find_and_get(kn, attr);
    // The file has its own reference by now, or was not found; either way the directory's is
    // dropped here.
    kernfs_put(kn);
    kn = file;
  }
  if (kn) {
    kernfs_notify(kn);
    kernfs_put(kn);
  }
}
