// The overlay's private attributes on the real layers: their names, the
// file-handle record some of them hold, and the readers that check what
// they find.  Callers run under the mounter's credentials.
#pragma once

#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/types.h"

struct dentry;

// Warnings about stored data: at most 10 per 5 seconds from each call site.
#define ovl_warn_ratelimited(fmt, ...)                                      \
  do {                                                                      \
    static DEFINE_RATELIMIT_RECORD(ovl_rs_, 5 * HZ, 10);                    \
    if (__ratelimit(&ovl_rs_)) pr_warn("overlayfs: " fmt, ##__VA_ARGS__);   \
  } while (0)

#define OVL_XATTR_PREFIX "trusted.overlay."

enum class ovl_xattr : int { opaque, redirect, origin, impure, nlink, upper, metacopy };

// The full attribute name.
const char *ovl_xattr_name(ovl_xattr ox);

// The file-handle record as stored (a 21-byte header, then the real
// filesystem's handle); in memory three zero bytes come first so that the
// handle is 4-byte aligned.
struct ovl_handle_record {
  u8 version;  // 0
  u8 magic;    // 0xfb
  u8 len;      // the whole record
  u8 flags;    // OVL_FH_FLAG_*
  u8 type;     // the real filesystem's handle type
  u8 uuid[16];
  u8 handle_bytes[];
} __attribute__((packed));
static_assert(sizeof(ovl_handle_record) == 21);

struct ovl_handle_buf {
  u8 pad[3];
  struct ovl_handle_record rec;
} __attribute__((packed));
static_assert(__builtin_offsetof(ovl_handle_buf, rec) == 3);

constexpr u8 OVL_FH_VERSION = 0, OVL_FH_MAGIC = 0xfb;
constexpr u8 OVL_FH_FLAG_BIG_ENDIAN = 0x1, OVL_FH_FLAG_ANY_ENDIAN = 0x2, OVL_FH_FLAG_PATH_UPPER = 0x4;
constexpr u8 OVL_FH_FLAG_ALL = 0x7;

// 0 for a record this host can use; -EINVAL for a malformed one, -ENODATA
// for an unknown version or flags (the origin is then unknown).
int ovl_handle_validate(const struct ovl_handle_record *rec, size_t size);

// The attribute's value or size (with no buffer), as the real filesystem answers.
ssize_t ovl_getxattr(struct dentry *real, ovl_xattr ox, void *buf, size_t size);
// Whether a real directory's "opaque" or "impure" attribute is "y".
bool ovl_dir_attr_is_set(struct dentry *real, ovl_xattr ox);
// The redirect text (allocated with `extra` + 1 bytes to spare), null when
// there is none, or an error pointer (-EINVAL for an invalid redirect).
char *ovl_get_redirect_xattr(struct dentry *real, size_t extra);
// 1 when a real regular file is marked a metadata-only copy, 0 when not, or an error.
int ovl_check_metacopy_xattr(struct dentry *real);
// The handle record stored in the attribute (in an ovl_handle_buf, free
// with kfree), null when absent, empty or unusable, or ERR_PTR(-ENOMEM).
struct ovl_handle_buf *ovl_get_fh(struct dentry *real, ovl_xattr ox);
// How a real filesystem's handles can be decoded: 0 not at all, -1 with
// its own encoder, 1 with the default 32-bit inode encoder.
int ovl_fh_decode_support(const struct super_block *sb);
// The handle record of a real object in a zeroed 152-byte ovl_handle_buf
// (free with kfree), or ERR_PTR(-ENOMEM / -EIO when it cannot be encoded).
struct ovl_handle_buf *ovl_encode_real_handle(struct dentry *real, bool is_upper);
// 0 when the attribute holds the same record, -ENODATA without one,
// -ESTALE when it differs, or an error.
int ovl_verify_handle(struct dentry *real, ovl_xattr ox, const struct ovl_handle_record *rec);
// Sets a private attribute on an upper object; an upper filesystem without
// attributes (noted, with one warning, in `*xattr_unsupported`) answers
// `fallback` instead.
int ovl_set_attr_checked(bool *xattr_unsupported, struct dentry *upper, ovl_xattr ox, const void *value, size_t size,
                         int fallback);
// Compares the attribute with the handle record of `real` (stored there
// first when absent and `set`): 0, or the error, logged.
int ovl_verify_set_fh(struct dentry *dentry, ovl_xattr ox, struct dentry *real, bool is_upper, bool set);
