// In-memory extended-attribute lists: name and value pairs kept per inode
// by memory-backed filesystems (the kernfs tree, the shared-memory
// filesystem), and the full-name helper of attribute handlers.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "nolvo/xattr.h"

// Keeps attributes as a linked list of entries, each holding its value inline and its name in a
// separate block, and rebuilds a full name from a handler's shortened one. Stores allocate the new
// entry first, link or unlink under the list's spinlock, and free what is left over after
// unlocking, because allocation and freeing may sleep. Lookups and listings copy under the same
// lock, so an entry cannot vanish while it is read.
const char *xattr_full_name(const struct xattr_ns_handler *handler, const char *name) {
  const char *key = handler->prefix ? handler->prefix : handler->name;
  // For a prefix handler, name has to point into the full string just after the prefix: from
  // "mime" in "user.mime", five bytes back is the start.
  return name - strlen(key);
}

struct simple_xattr_entry *simple_xattr_new(const void *value, size_t size) {
  size_t len;
  // Refuses a total that wraps or passes 32 bits, so the size also fits the u32 field.
  if (__builtin_add_overflow(sizeof(struct simple_xattr_entry), size, &len) || len > 0xffffffffu) return nullptr;
  struct simple_xattr_entry *e = (struct simple_xattr_entry *)kvmalloc(len, GFP_KERNEL);
  if (!e) return nullptr;
  // Set at once so that simple_xattr_entry_free works on an entry not yet named; kfree ignores
  // null.
  e->name = nullptr;
  e->size = (u32)size;
  memcpy(e->value, value, size);
  return e;
}

void simple_xattr_entry_free(struct simple_xattr_entry *e) {
  kfree(e->name);
  kvfree(e);
}

int simple_xattr_lookup_copy(struct simple_xattr_list *l, const char *name, void *buf, size_t size) {
  int ret = -ENODATA;
  spin_lock(&l->lock);
  struct simple_xattr_entry *e;
  list_for_each_entry(e, &l->head, list) {
    if (strcmp(name, e->name)) continue;
    ret = (int)e->size;
    // A null buf asks only for the length; a buffer that is too small gets -ERANGE and no partial
    // value.
    if (buf) {
      if (size < e->size)
        ret = -ERANGE;
      else
        memcpy(buf, e->value, e->size);
    }
    break;
  }
  spin_unlock(&l->lock);
  return ret;
}

// A null value removes the name; removing a missing one succeeds unless XATTR_REPLACE is set.
// *removed_size stays -1 unless an entry was replaced or removed.
int simple_xattr_store(struct simple_xattr_list *l, const char *name, const void *value, size_t size, int flags,
                       ssize_t *removed_size) {
  struct simple_xattr_entry *fresh = nullptr;
  int err = 0;
  if (removed_size) *removed_size = -1;
  // The new entry is made before the list is touched, so a failure changes nothing.
  if (value) {
    fresh = simple_xattr_new(value, size);
    if (!fresh) return -ENOMEM;
    fresh->name = kstrdup(name, GFP_KERNEL);
    if (!fresh->name) {
      simple_xattr_entry_free(fresh);
      return -ENOMEM;
    }
  }
  struct simple_xattr_entry *old = nullptr, *e;
  spin_lock(&l->lock);
  list_for_each_entry(e, &l->head, list) {
    if (!strcmp(name, e->name)) {
      old = e;
      break;
    }
  }
  if (old) {
    if (flags & XATTR_CREATE) {
      err = -EEXIST;
      // The existing entry stays in the list, so it must not reach the free below; fresh, still
      // set, does.
      old = nullptr;
    } else {
      if (fresh)
        list_replace(&old->list, &fresh->list);
      else
        list_del(&old->list);
      fresh = nullptr;
      if (removed_size) *removed_size = old->size;
    }
  } else if (flags & XATTR_REPLACE) {
    err = -ENODATA;
  } else if (fresh) {
    list_add(&fresh->list, &l->head);
    fresh = nullptr;
  }
  spin_unlock(&l->lock);
  if (old) simple_xattr_entry_free(old);
  if (fresh) simple_xattr_entry_free(fresh);
  return err;
}

static bool xattr_is_trusted(const char *name) {
  return !strncmp(name, XATTR_TRUSTED_PREFIX, sizeof(XATTR_TRUSTED_PREFIX) - 1);
}

// Appends one name with its zero byte: 0, or -ERANGE when it does not fit.
static int xattr_list_append(char **buffer, ssize_t *remaining, const char *name) {
  size_t len = strlen(name) + 1;
  // With a null buffer, remaining simply goes below zero: from size 0, a 5-character name leaves
  // -6, and the listing returns 0 - (-6) = 6.
  if (*buffer) {
    if (*remaining < (ssize_t)len) return -ERANGE;
    memcpy(*buffer, name, len);
    *buffer += len;
  }
  *remaining -= (ssize_t)len;
  return 0;
}

ssize_t simple_xattr_list_names(struct inode *inode, struct simple_xattr_list *l, char *buffer, size_t size) {
  bool trusted = capable(CAP_SYS_ADMIN);
  ssize_t remaining = (ssize_t)size;
  int err = 0;
  // ACLs are taken from the inode's cached pointers, not from the list, so their names are added
  // separately.
  if (inode->i_sb && (inode->i_sb->s_flags & SB_POSIXACL)) {
    if (inode->i_acl && inode->i_acl != ACL_NOT_CACHED)
      err = xattr_list_append(&buffer, &remaining, "system.posix_acl_access");
    if (!err && inode->i_default_acl && inode->i_default_acl != ACL_NOT_CACHED)
      err = xattr_list_append(&buffer, &remaining, "system.posix_acl_default");
    if (err) return err;
  }
  spin_lock(&l->lock);
  struct simple_xattr_entry *e;
  list_for_each_entry(e, &l->head, list) {
    if (!trusted && xattr_is_trusted(e->name)) continue;
    err = xattr_list_append(&buffer, &remaining, e->name);
    if (err) break;
  }
  spin_unlock(&l->lock);
  return err ? err : (ssize_t)size - remaining;
}

// Does not look for an entry of the same name; the caller sees to that.
void simple_xattr_add(struct simple_xattr_list *l, struct simple_xattr_entry *e) {
  spin_lock(&l->lock);
  list_add(&e->list, &l->head);
  spin_unlock(&l->lock);
}

// Takes no lock, so nobody else may still be using the list. The safe iterator is needed because
// each entry is freed during the walk.
void simple_xattr_list_free(struct simple_xattr_list *l) {
  struct simple_xattr_entry *e, *tmp;
  list_for_each_entry_safe(e, tmp, &l->head, list) {
    list_del(&e->list);
    simple_xattr_entry_free(e);
  }
}
