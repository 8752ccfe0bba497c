// f2fs extended attributes: one attribute area made of the inline part at the end of the inode's
// address slots and the xattr node, its entries found, read, rewritten and listed; the "user." and
// "trusted." handlers and "system.advise", which maps to the inode's advise byte.
#include "dir.h"
#include "nolvo/capability.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kdev_t.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/xattr.h"

namespace {

constexpr u32 XATTR_MAGIC = 0xF2F52011;
constexpr u32 HEADER_SIZE = 24;
constexpr u32 NODE_PART = 4072;  // the xattr node block before its footer
constexpr u32 END_SIZE = 4;
constexpr u8 INDEX_USER = 1, INDEX_TRUSTED = 4, INDEX_ADVISE = 7;
constexpr u8 ADVISE_SETTABLE = 0x21;  // cold and hot

struct __packed xattr_header {
  __le32 magic;
  __le32 refcount;
  __le32 reserved[4];
};
static_assert(sizeof(xattr_header) == HEADER_SIZE);

struct __packed xattr_entry {
  u8 name_index;
  u8 name_len;
  __le16 value_size;
  char name[];
};
static_assert(sizeof(xattr_entry) == 4);

u32 entry_size(const xattr_entry *e) { return (4u + e->name_len + e->value_size + 3) & ~3u; }
bool is_end(const u8 *p) { return !p[0] && !p[1] && !p[2] && !p[3]; }

// Bytes of the inline part.
u32 inline_size(struct inode *inode) {
  return f2fs_inode_has_state(inode, FI_INLINE_XATTR) ? 4u * F2FS_I(inode)->i_inline_xattr_size : 0;
}

u8 *inline_part(struct page *ipage, u32 s) {
  return (u8 *)f2fs_node_of(ipage) + __builtin_offsetof(f2fs_disk_inode, nid) - s;
}

void corrupted(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_sb_printk(fs, KERN_ERR "inode (%lu) has corrupted xattr", inode->i_ino);
  f2fs_set_need_fsck(fs);
}

// The entry of (index, name) in [start, end), the end word when there is none (*found false), or none
// when an entry runs past the end. The end word may lie in the 4 zero bytes after the area: an area
// filled to its last byte ends there.
u8 *f2fs_xattr_find_entry(u8 *start, u8 *end, u8 index, const char *name, u32 len, bool *found) {
  *found = false;
  u8 *p = start;
  for (;;) {
    if (is_end(p)) return p;
    if (p + END_SIZE > end) return nullptr;
    const xattr_entry *e = (const xattr_entry *)p;
    if (p + entry_size(e) > end) return nullptr;
    if (e->name_index == index && e->name_len == len && !memcmp(e->name, name, len)) {
      *found = true;
      return p;
    }
    p += entry_size(e);
  }
}

// A zeroed buffer of `bytes`: from the instance's cache when the size is its objects' size.
u8 *alloc_area(f2fs_instance *fs, u32 bytes) {
  if (fs->xattr_entry_cache && bytes == fs->xattr_entry_size)
    return (u8 *)kmem_cache_zalloc(fs->xattr_entry_cache, GFP_NOFS);
  return (u8 *)kzalloc(bytes, GFP_NOFS);
}

void free_area(f2fs_instance *fs, u8 *buf, u32 bytes) {
  if (fs->xattr_entry_cache && bytes == fs->xattr_entry_size)
    kmem_cache_free(fs->xattr_entry_cache, buf);
  else
    kfree(buf);
}

// The node part of the area, read from the xattr node into `to`.
int read_node_part(f2fs_instance *fs, u32 nid, u8 *to) {
  struct page *xpage = f2fs_read_node_page(fs, nid);
  if (IS_ERR(xpage)) return (int)PTR_ERR(xpage);
  memcpy(to, f2fs_node_of(xpage), NODE_PART);
  f2fs_put_node_page(xpage, true);
  return 0;
}

// The area: S inline bytes then the node part (when there is an xattr node), with zero bytes after;
// *size is the area's size and *bytes the buffer's. With `room` the buffer holds a full node part
// whether or not there is one (an update may grow into it), else the area and its end word only. A
// new area gets its header. Without `with_node` the node part is left unread (zero) for the caller
// to read when the inline part cannot answer.
int f2fs_xattr_read_all(struct inode *inode, struct page *ipage, bool room, u8 **out, u32 *size, u32 *bytes,
                        bool with_node = true) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  const u32 s = inline_size(inode);
  const u32 nid = F2FS_I(inode)->xattr_nid;
  const u32 total = s + (nid ? NODE_PART : 0);
  // Never less than the header and an end word: the search starts behind the header.
  const u32 len = (room ? s + NODE_PART : max(total, HEADER_SIZE)) + END_SIZE;
  u8 *buf = alloc_area(fs, len);
  if (!buf) return -ENOMEM;
  if (s) {
    struct page *page = ipage ? ipage : f2fs_read_node_page(fs, (u32)inode->i_ino);
    if (IS_ERR(page)) {
      free_area(fs, buf, len);
      return (int)PTR_ERR(page);
    }
    memcpy(buf, inline_part(page, s), s);
    if (!ipage) f2fs_put_node_page(page, true);
  }
  if (nid && with_node) {
    int err = read_node_part(fs, nid, buf + s);
    if (err) {
      free_area(fs, buf, len);
      return err;
    }
  }
  xattr_header *h = (xattr_header *)buf;
  if (h->magic != XATTR_MAGIC) {
    memset(buf, 0, len - END_SIZE);
    h->magic = XATTR_MAGIC;
    h->refcount = 1;
  }
  *out = buf;
  *size = total;
  *bytes = len;
  return 0;
}

// Writes `used` bytes of the area back: inline only when they fit, else with the xattr node.
int write_all(struct inode *inode, const u8 *buf, u32 used, struct page *ipage) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const u32 s = inline_size(inode);
  u32 new_nid = 0;
  if (used > s && !fi->xattr_nid && !f2fs_take_free_nid(fs, &new_nid)) return -ENOSPC;
  struct page *in_page = nullptr;
  if (s) {
    in_page = ipage ? ipage : f2fs_read_node_page(fs, (u32)inode->i_ino);
    if (IS_ERR(in_page)) {
      if (new_nid) f2fs_nid_alloc_abort(fs, new_nid);
      return (int)PTR_ERR(in_page);
    }
    f2fs_wait_page_writeback_done(fs, in_page, NODE, true, true);
    if (used <= s) {
      int err = f2fs_drop_xattr_node(inode);
      if (err) {
        if (!ipage) f2fs_put_node_page(in_page, true);
        return err;
      }
      memcpy(inline_part(in_page, s), buf, s);
      f2fs_node_page_mark_dirty(in_page);
      if (!ipage) f2fs_put_node_page(in_page, true);
      return 0;
    }
  }
  struct page *xpage;
  if (fi->xattr_nid) {
    if (new_nid) {
      WARN_ON(1);
      f2fs_set_need_fsck(fs);
      f2fs_nid_alloc_abort(fs, new_nid);
    }
    xpage = f2fs_read_node_page(fs, fi->xattr_nid);
    if (!IS_ERR(xpage)) f2fs_wait_page_writeback_done(fs, xpage, NODE, true, true);
  } else {
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, new_nid);
    dn.inode = inode;
    xpage = f2fs_create_node_page(&dn, XATTR_NODE_OFFSET);
    if (IS_ERR(xpage)) f2fs_nid_alloc_abort(fs, new_nid);
    else f2fs_nid_alloc_commit(fs, new_nid);
  }
  if (IS_ERR(xpage)) {
    if (in_page && !ipage) f2fs_put_node_page(in_page, true);
    return (int)PTR_ERR(xpage);
  }
  if (s) {
    memcpy(inline_part(in_page, s), buf, s);
    f2fs_node_page_mark_dirty(in_page);
  }
  memcpy(f2fs_node_of(xpage), buf + s, NODE_PART);
  f2fs_node_page_mark_dirty(xpage);
  f2fs_put_node_page(xpage, true);
  if (in_page && !ipage) f2fs_put_node_page(in_page, true);
  return 0;
}

int f2fs_xattr_set_locked(struct inode *inode, u8 index, const char *name, const void *value, size_t size,
               struct page *ipage, int flags) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (!name) return -EINVAL;
  if (!value) size = 0;
  const u32 len = (u32)strlen(name);
  const u32 s = inline_size(inode);
  if (len > F2FS_NAME_LEN) return -ERANGE;
  if (size > 4044 + s) return -E2BIG;
  u8 *buf;
  u32 total, bytes;
  int err = f2fs_xattr_read_all(inode, ipage, true, &buf, &total, &bytes);
  if (err) return err;
  u8 *start = buf + HEADER_SIZE, *end = buf + total;
  bool found;
  u8 *here = f2fs_xattr_find_entry(start, end, index, name, len, &found);
  if (!here) {
    corrupted(inode);
    err = -EUCLEAN;
    goto out;
  }
  if (found) {
    const xattr_entry *e = (const xattr_entry *)here;
    if (flags & XATTR_CREATE) {
      err = -EEXIST;
      goto out;
    }
    if (value && e->value_size == size && !memcmp(e->name + e->name_len, value, size)) goto out;
  } else if (flags & XATTR_REPLACE) {
    err = -ENODATA;
    goto out;
  }
  {
    u8 *last = here;
    while (!is_end(last)) {
      const xattr_entry *e = (const xattr_entry *)last;
      if (last + END_SIZE > end || last + entry_size(e) > end) {
        f2fs_sb_printk(fs, KERN_ERR "inode (%lu) has invalid last xattr entry, entry_size: %zu", inode->i_ino,
                       (size_t)entry_size(e));
        f2fs_set_need_fsck(fs);
        err = -EUCLEAN;
        goto out;
      }
      last += entry_size(e);
    }
    const u32 new_size = (4u + len + (u32)size + 3) & ~3u;
    if (value) {
      u32 free = NODE_PART + s - HEADER_SIZE - (u32)(last - start);
      if (found) free += entry_size((const xattr_entry *)here);
      if (free < new_size + END_SIZE) {
        err = -E2BIG;
        goto out;
      }
    }
    if (found) {
      const u32 old = entry_size((const xattr_entry *)here);
      memmove(here, here + old, (size_t)(last - here - old));
      last -= old;
      memset(last, 0, old);
    }
    if (value) {
      xattr_entry *e = (xattr_entry *)last;
      e->name_index = index;
      e->name_len = (u8)len;
      e->value_size = (u16)size;
      memcpy(e->name, name, len);
      memcpy(e->name + len, value, size);
      last += new_size;
    }
    const u32 used = (u32)(last - buf) + END_SIZE;
    err = write_all(inode, buf, used, ipage);
    if (err) goto out;
    f2fs_note_inode_dirty(inode, true);
    if (S_ISDIR(inode->i_mode)) f2fs_set_state(fs, SBI_NEED_CP);
  }
out:
  free_area(fs, buf, bytes);
  return err;
}

}  // namespace

int f2fs_xattr_get(struct inode *inode, u8 index, const char *name, void *buffer, size_t size,
                   struct page *ipage) {
  if (!name) return -EINVAL;
  const u32 len = (u32)strlen(name);
  if (len > F2FS_NAME_LEN) return -ERANGE;
  f2fs_mem_inode *fi = F2FS_I(inode);
  down_read(&fi->i_xattr_sem);
  const u32 s = inline_size(inode);
  int err = 0;
  u8 *buf = nullptr;
  u32 total = 0, bytes = 0;
  if (!fi->xattr_nid && !s) {
    up_read(&fi->i_xattr_sem);
    return -ENODATA;
  }
  // With an xattr node the inline part is searched first: an entry or an end word wholly inside it
  // answers without the node; an entry or end word crossing its end continues into the node part.
  // (A header that does not fit the inline part needs the node to be told from a new area.)
  const bool inline_first = fi->xattr_nid && s >= HEADER_SIZE;
  err = f2fs_xattr_read_all(inode, ipage, false, &buf, &total, &bytes, !inline_first);
  bool found = false;
  u8 *here = nullptr, *from = buf + HEADER_SIZE;
  u32 bound = total;
  if (!err && inline_first) {
    u8 *p = from, *const end = buf + s;
    for (;;) {
      if (p + END_SIZE > end) break;
      if (is_end(p)) {
        here = p;
        break;
      }
      const xattr_entry *e = (const xattr_entry *)p;
      if (p + entry_size(e) > end) break;
      if (e->name_index == index && e->name_len == len && !memcmp(e->name, name, len)) {
        found = true;
        here = p;
        break;
      }
      p += entry_size(e);
    }
    if (here) {
      bound = s;
    } else {
      from = p;
      err = read_node_part(F2FS_SB(inode->i_sb), fi->xattr_nid, buf + s);
    }
  }
  up_read(&fi->i_xattr_sem);
  if (err) {
    if (buf) free_area(F2FS_SB(inode->i_sb), buf, bytes);
    return err;
  }
  // Without an xattr node the inline part is the whole area.
  if (!here) here = f2fs_xattr_find_entry(from, buf + bound, index, name, len, &found);
  if (!here) {
    corrupted(inode);
    err = -EUCLEAN;
  } else if (!found) {
    err = -ENODATA;
  } else {
    const xattr_entry *e = (const xattr_entry *)here;
    err = e->value_size;
    if (buffer) {
      if ((size_t)e->value_size > size || (u8 *)e->name + e->name_len + e->value_size > buf + bound)
        err = -ERANGE;
      else
        memcpy(buffer, e->name + e->name_len, e->value_size);
    }
  }
  free_area(F2FS_SB(inode->i_sb), buf, bytes);
  return err;
}

int f2fs_xattr_set(struct inode *inode, u8 index, const char *name, const void *value, size_t size,
                   struct page *ipage, int flags) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (f2fs_checkpoint_error(fs)) return -EIO;
  if (f2fs_is_state(fs, SBI_CP_DISABLED) && !f2fs_is_state(fs, SBI_POR_DOING) &&
      f2fs_lacks_free_sections(fs, 0, 0))
    return -ENOSPC;
  if (ipage) return f2fs_xattr_set_locked(inode, index, name, value, size, ipage, flags);
  f2fs_balance_free_space(fs, true);
  down_read(&fs->cp_rwsem);
  down_write(&F2FS_I(inode)->i_xattr_sem);
  int err = f2fs_xattr_set_locked(inode, index, name, value, size, nullptr, flags);
  up_write(&F2FS_I(inode)->i_xattr_sem);
  up_read(&fs->cp_rwsem);
  f2fs_note_event_time(fs, f2fs_event::request);
  return err;
}

// ---- handlers -----------------------------------------------------------------------------------------

namespace {

bool user_listed(struct dentry *dentry) { return f2fs_test_opt(F2FS_SB(dentry->d_sb), OPT_USER_XATTR); }
bool trusted_listed(struct dentry *dentry) {
  (void)dentry;
  return capable(CAP_SYS_ADMIN);
}

int check_index(const struct xattr_ns_handler *handler, struct inode *inode) {
  if (handler->flags == INDEX_USER) return f2fs_test_opt(F2FS_SB(inode->i_sb), OPT_USER_XATTR) ? 0 : -EOPNOTSUPP;
  return handler->flags == INDEX_TRUSTED ? 0 : -EINVAL;
}

int f2fs_xattr_generic_get(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode,
                const char *name, void *buffer, size_t size) {
  (void)dentry;
  int err = check_index(handler, inode);
  if (err) return err;
  return f2fs_xattr_get(inode, (u8)handler->flags, name, size ? buffer : nullptr, size, nullptr);
}

int f2fs_xattr_generic_set(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode,
                const char *name, const void *value, size_t size, int flags) {
  (void)dentry;
  int err = check_index(handler, inode);
  if (err) return err;
  return f2fs_xattr_set(inode, (u8)handler->flags, name, value, size, nullptr, flags);
}

int f2fs_xattr_advise_get(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode,
               const char *name, void *buffer, size_t size) {
  (void)handler, (void)dentry, (void)name;
  if (buffer && size) *(u8 *)buffer = F2FS_I(inode)->advise;
  return 1;
}

int f2fs_xattr_advise_set(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode,
               const char *name, const void *value, size_t size, int flags) {
  (void)handler, (void)dentry, (void)name, (void)flags;
  if (!inode_owner_or_capable(inode)) return -EPERM;
  if (!value || !size) return -EINVAL;
  const u8 v = *(const u8 *)value;
  if (v & ~ADVISE_SETTABLE) return -EINVAL;
  f2fs_mem_inode *fi = F2FS_I(inode);
  fi->advise = (u8)((v & ADVISE_SETTABLE) | (fi->advise & ~ADVISE_SETTABLE));
  f2fs_note_inode_dirty(inode, true);
  return 0;
}

const struct xattr_ns_handler user_handler = {
    .name = nullptr, .prefix = XATTR_USER_PREFIX, .flags = INDEX_USER, .list = user_listed,
    .get = f2fs_xattr_generic_get, .set = f2fs_xattr_generic_set};
const struct xattr_ns_handler trusted_handler = {
    .name = nullptr, .prefix = XATTR_TRUSTED_PREFIX, .flags = INDEX_TRUSTED, .list = trusted_listed,
    .get = f2fs_xattr_generic_get, .set = f2fs_xattr_generic_set};
const struct xattr_ns_handler advise_handler = {
    .name = "system.advise", .prefix = nullptr, .flags = INDEX_ADVISE, .list = nullptr,
    .get = f2fs_xattr_advise_get, .set = f2fs_xattr_advise_set};

const struct xattr_ns_handler *handler_of(u8 index) {
  switch (index) {
  case INDEX_USER: return &user_handler;
  case INDEX_TRUSTED: return &trusted_handler;
  case INDEX_ADVISE: return &advise_handler;
  default: return nullptr;
  }
}

}  // namespace

const struct xattr_ns_handler *const f2fs_xattr_handlers[] = {&user_handler, &trusted_handler, &advise_handler,
                                                              nullptr};

ssize_t f2fs_xattr_list(struct dentry *dentry, char *buffer, size_t size) {
  struct inode *inode = dentry->d_inode;
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (!fi->xattr_nid && !inline_size(inode)) return 0;
  down_read(&fi->i_xattr_sem);
  u8 *buf;
  u32 total, bytes;
  int err = f2fs_xattr_read_all(inode, nullptr, true, &buf, &total, &bytes);
  up_read(&fi->i_xattr_sem);
  if (err) return err;
  size_t rest = size, used = 0;
  u8 *end = buf + total;
  ssize_t ret = 0;
  for (u8 *p = buf + HEADER_SIZE;;) {
    if (is_end(p)) break;
    if (p + END_SIZE > end) {
      corrupted(inode);
      ret = -EUCLEAN;
      break;
    }
    const xattr_entry *e = (const xattr_entry *)p;
    if (p + entry_size(e) > end) {
      corrupted(inode);
      ret = -EUCLEAN;
      break;
    }
    p += entry_size(e);
    const xattr_ns_handler *h = handler_of(e->name_index);
    if (!h || (h->list && !h->list(dentry))) continue;
    const char *prefix = h->prefix ? h->prefix : h->name;
    const size_t plen = strlen(prefix), nlen = e->name_len;
    const size_t need = plen + nlen + 1;
    if (buffer) {
      if (need > rest) {
        ret = -ERANGE;
        break;
      }
      memcpy(buffer + used, prefix, plen);
      memcpy(buffer + used + plen, e->name, nlen);
      buffer[used + plen + nlen] = 0;
      rest -= need;
    }
    used += need;
  }
  free_area(F2FS_SB(inode->i_sb), buf, bytes);
  return ret ? ret : (ssize_t)used;
}

int f2fs_xattr_entry_cache_setup(f2fs_instance *fs) {
  char name[32];
  snprintf(name, sizeof(name), "f2fs_xattr_entry-%u:%u", MAJOR(fs->vfs_super->s_dev), MINOR(fs->vfs_super->s_dev));
  fs->xattr_entry_size = 4 * fs->opts.inline_xattr_size + END_SIZE;
  fs->xattr_entry_cache = kmem_cache_create(name, fs->xattr_entry_size, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  return fs->xattr_entry_cache ? 0 : -ENOMEM;
}

void f2fs_xattr_entry_cache_destroy(f2fs_instance *fs) {
  if (fs->xattr_entry_cache) kmem_cache_destroy(fs->xattr_entry_cache);
  fs->xattr_entry_cache = nullptr;
}
