// The overlay's private attributes: names, the file-handle record's
// validity, and the readers of the opaque and impure marks, redirects,
// the metadata-only marker and stored handles, each checking what the
// real layer gives back.
#include "attrs.h"
#include "nolvo/bug.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/xattr.h"

namespace {

// Reads, checks and writes the overlay's attributes on real dentries. Names come from a table
// indexed by the enum's value, so its order must stay that of ovl_xattr. The variable-length
// readers ask for the size with no buffer, allocate, then read again, and judge the second result
// because the value may change in between. ovl_verify_set_fh ties the handle code together: it
// encodes a record, compares it with the stored one through ovl_verify_handle and ovl_get_fh, and
// may store it.
const char *const ovl_xattr_names[] = {
    OVL_XATTR_PREFIX "opaque", OVL_XATTR_PREFIX "redirect", OVL_XATTR_PREFIX "origin",
    OVL_XATTR_PREFIX "impure", OVL_XATTR_PREFIX "nlink",    OVL_XATTR_PREFIX "upper",
    OVL_XATTR_PREFIX "metacopy",
};
static_assert(sizeof(OVL_XATTR_PREFIX) - 1 == 16);

// A relative redirect is one name; an absolute one is '/' and non-empty names each after a single '/'.
bool redirect_valid(const char *s) {
  if (s[0] != '/') return !strchr(s, '/');
  // "/a/b" passes; "/a//b" fails at the doubled slash, and "/a/" or a bare "/" at a slash with
  // nothing after it.
  for (const char *p = s; *p; p++)
    if (*p == '/' && (p[1] == '/' || !p[1])) return false;
  return true;
}

}  // namespace

const char *ovl_xattr_name(ovl_xattr ox) { return ovl_xattr_names[(int)ox]; }

int ovl_handle_validate(const struct ovl_handle_record *rec, size_t size) {
  // The size test must come first: it ensures the header is there before its fields are read. A
  // len below size passes, so trailing bytes are tolerated.
  if (size < sizeof(*rec) || rec->len > size || rec->magic != OVL_FH_MAGIC) return -EINVAL;
  if (rec->version != OVL_FH_VERSION || (rec->flags & ~OVL_FH_FLAG_ALL)) return -ENODATA;
  // A record written on a big-endian host is of no use here unless any byte order will do.
  if ((rec->flags & OVL_FH_FLAG_BIG_ENDIAN) && !(rec->flags & OVL_FH_FLAG_ANY_ENDIAN)) return -ENODATA;
  return 0;
}

ssize_t ovl_getxattr(struct dentry *real, ovl_xattr ox, void *buf, size_t size) {
  return __vfs_getxattr(real, d_inode(real), ovl_xattr_name(ox), buf, size);
}

bool ovl_dir_attr_is_set(struct dentry *real, ovl_xattr ox) {
  if (!d_inode(real) || !S_ISDIR(d_inode(real)->i_mode)) return false;
  char c = 0;
  // Read errors and an empty value count as not set.
  return ovl_getxattr(real, ox, &c, 1) == 1 && c == 'y';
}

char *ovl_get_redirect_xattr(struct dentry *real, size_t extra) {
  ssize_t res = ovl_getxattr(real, ovl_xattr::redirect, nullptr, 0);
  if (res == -ENODATA || res == -EOPNOTSUPP) return nullptr;
  char *buf = nullptr;
  if (res > 0) {
    // The stored text need not end in a zero byte; the zeroed spare byte terminates it. Five bytes
    // with extra 10 take 16.
    buf = (char *)kzalloc((size_t)res + extra + 1, GFP_KERNEL);
    if (!buf) return (char *)ERR_PTR(-ENOMEM);
    res = ovl_getxattr(real, ovl_xattr::redirect, buf, (size_t)res);
  }
  // Covers both reads: an attribute that vanishes after the size query is an error here, not null.
  if (res < 0) {
    ovl_warn_ratelimited("failed to get redirect (%i)\n", (int)res);
    kfree(buf);
    return (char *)ERR_PTR(res);
  }
  // An empty value arrives with buf still null and is refused as invalid.
  if (res > 0 && redirect_valid(buf)) return buf;
  ovl_warn_ratelimited("invalid redirect (%s)\n", buf ? buf : "");
  kfree(buf);
  return (char *)ERR_PTR(-EINVAL);
}

int ovl_check_metacopy_xattr(struct dentry *real) {
  if (!d_inode(real) || !S_ISREG(d_inode(real)->i_mode)) return 0;
  ssize_t res = ovl_getxattr(real, ovl_xattr::metacopy, nullptr, 0);
  // Presence alone is the mark: copy-up stores it with an empty value, which gives 0 here.
  if (res >= 0) return 1;
  if (res == -ENODATA || res == -EOPNOTSUPP) return 0;
  ovl_warn_ratelimited("failed to get metacopy (%i)\n", (int)res);
  return (int)res;
}

struct ovl_handle_buf *ovl_get_fh(struct dentry *real, ovl_xattr ox) {
  ssize_t res = ovl_getxattr(real, ox, nullptr, 0);
  if (res == -ENODATA || res == -EOPNOTSUPP || res == 0) return nullptr;
  struct ovl_handle_buf *fh = nullptr;
  if (res > 0) {
    // The 3 extra bytes are the pad before rec: a 29-byte record takes 32, its handle starting at
    // offset 24.
    fh = (struct ovl_handle_buf *)kzalloc((size_t)res + 3, GFP_KERNEL);
    if (!fh) return (struct ovl_handle_buf *)ERR_PTR(-ENOMEM);
    res = ovl_getxattr(real, ox, &fh->rec, (size_t)res);
  }
  if (res < 0) {
    ovl_warn_ratelimited("failed to get origin (%i)\n", (int)res);
    kfree(fh);
    return nullptr;
  }
  int err = ovl_handle_validate(&fh->rec, (size_t)res);
  // Malformed records are logged; an unknown version or flags are dropped silently. Both end as
  // null.
  if (err == -EINVAL || (size_t)res <= 20) {
    ovl_warn_ratelimited("invalid origin (%*phN)\n", (int)res, &fh->rec);
    err = -EINVAL;
  }
  if (err) {
    kfree(fh);
    return nullptr;
  }
  return fh;
}

int ovl_verify_handle(struct dentry *real, ovl_xattr ox, const struct ovl_handle_record *rec) {
  struct ovl_handle_buf *fh = ovl_get_fh(real, ox);
  if (IS_ERR(fh)) return (int)PTR_ERR(fh);
  if (!fh) return -ENODATA;
  // Equal lengths are required before memcmp. The header is compared too, so the same handle with
  // a different PATH_UPPER flag is -ESTALE.
  int err = fh->rec.len == rec->len && !memcmp(&fh->rec, rec, rec->len) ? 0 : -ESTALE;
  kfree(fh);
  return err;
}

int ovl_fh_decode_support(const struct super_block *sb) {
  auto *nop = (const struct export_ops *)sb->s_export_op;
  if (!nop || !exportfs_can_decode(sb)) return 0;
  return nop->encode_fh ? -1 : 1;
}

struct ovl_handle_buf *ovl_encode_real_handle(struct dentry *real, bool is_upper) {
  constexpr size_t BUF_SIZE = 152, HANDLE_MAX = 128;
  static_assert(sizeof(struct ovl_handle_buf) + HANDLE_MAX == BUF_SIZE);
  auto *fh = (struct ovl_handle_buf *)kzalloc(BUF_SIZE, GFP_KERNEL);
  if (!fh) return (struct ovl_handle_buf *)ERR_PTR(-ENOMEM);
  int words = (int)(HANDLE_MAX / 4);
  // The handle starts 24 bytes in, so that it is 4-byte aligned.
  int type = exportfs_encode_fh(real, (u32 *)(void *)((u8 *)fh + sizeof(struct ovl_handle_buf)), &words, false);
  // The encoder updates words, counted in units of 4 bytes: 2 words make 8 bytes.
  size_t bytes = words > 0 ? (size_t)words * 4 : 0;
  if (WARN_ON(type < 0 || bytes > HANDLE_MAX || type == 255)) {
    kfree(fh);
    return (struct ovl_handle_buf *)ERR_PTR(-EIO);
  }
  fh->rec.version = OVL_FH_VERSION;
  fh->rec.magic = OVL_FH_MAGIC;
  // 8 handle bytes give 29; the largest, 21 + 128 = 149, still fits the u8.
  fh->rec.len = (u8)(sizeof(struct ovl_handle_record) + bytes);
  // A little-endian host: no byte-order flag.
  fh->rec.flags = is_upper ? OVL_FH_FLAG_PATH_UPPER : 0;
  fh->rec.type = (u8)type;
  memcpy(fh->rec.uuid, real->d_sb->s_uuid, sizeof(fh->rec.uuid));
  return fh;
}

int ovl_verify_set_fh(struct dentry *dentry, ovl_xattr ox, struct dentry *real, bool is_upper, bool set) {
  struct ovl_handle_buf *fh = ovl_encode_real_handle(real, is_upper);
  int err = IS_ERR(fh) ? (int)PTR_ERR(fh) : 0;
  if (!err) {
    err = ovl_verify_handle(dentry, ox, &fh->rec);
    // -ENODATA also stands for an empty or unusable record, which this write replaces; a differing
    // one is left as it is.
    if (err == -ENODATA && set) err = vfs_setxattr(dentry, ovl_xattr_name(ox), &fh->rec, fh->rec.len, 0);
    kfree(fh);
  }
  if (err)
    ovl_warn_ratelimited("failed to verify %s (%pd2, ino=%lu, err=%i)\n", is_upper ? "upper" : "origin", real,
                         d_inode(real) ? d_inode(real)->i_ino : 0ul, err);
  return err;
}

int ovl_set_attr_checked(bool *xattr_unsupported, struct dentry *upper, ovl_xattr ox, const void *value, size_t size,
                         int fallback) {
  // Once set, the flag skips further attempts. Copy-up passes 0 for marks it can do without and
  // -EOPNOTSUPP for metacopy, which must not go missing unnoticed.
  if (*xattr_unsupported) return fallback;
  int err = vfs_setxattr(upper, ovl_xattr_name(ox), value, size, 0);
  if (err != -EOPNOTSUPP) return err;
  pr_warn("overlayfs: cannot set %s xattr on upper\n", ovl_xattr_name(ox));
  *xattr_unsupported = true;
  return fallback;
}
