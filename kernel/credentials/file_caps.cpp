// File capabilities: the "security.capability" attribute in its three
// versions, decoded for exec and converted between the root id a
// filesystem stores (in its own user namespace) and the one a caller in
// another namespace reads or writes.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/xattr.h"
#include "nolvo/cred.h"
#include "nolvo/fs.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"

static struct user_namespace *inode_fs_userns(const struct inode *inode) {
  return inode->i_sb && inode->i_sb->s_user_ns ? inode->i_sb->s_user_ns : &init_user_ns;
}

static u32 get_le32(const void *p) {
  u32 v;
  memcpy(&v, p, sizeof(v));
  return v;  // the processor is little-endian
}

// Whether the kernel root id is root in the caller's namespace or one of its ancestors.
static bool rootid_owns_currentns(u32 kroot) {
  if (!uid_valid(kroot)) return false;
  for (struct user_namespace *ns = current_user_ns();; ns = ns->parent) {
    if (from_kuid(ns, kroot) == 0) return true;
    if (ns == &init_user_ns) return false;
  }
}

int cap_file_caps_decode(const void *value, int size, struct user_namespace *fs_ns, struct cpu_vfs_cap_data *out) {
  memset(out, 0, sizeof(*out));
  if (size < (int)sizeof(u32)) return -EINVAL;
  const struct vfs_ns_cap_data *caps = (const struct vfs_ns_cap_data *)value;
  u32 magic = get_le32(&caps->magic_etc);
  u32 rootid = 0;
  int words;
  switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
      if (size != XATTR_CAPS_SZ_1) return -EINVAL;
      words = 1;
      break;
    case VFS_CAP_REVISION_2:
      if (size != XATTR_CAPS_SZ_2) return -EINVAL;
      words = 2;
      break;
    case VFS_CAP_REVISION_3:
      if (size != XATTR_CAPS_SZ_3) return -EINVAL;
      words = 2;
      rootid = get_le32(&caps->rootid);
      break;
    default:
      return -EINVAL;
  }
  u32 kroot = make_kuid(fs_ns, rootid);
  if (!uid_valid(kroot) || !rootid_owns_currentns(kroot)) return -ENODATA;
  out->magic_etc = magic;
  out->rootid = kroot;
  out->permitted = get_le32(&caps->data[0].permitted);
  out->inheritable = get_le32(&caps->data[0].inheritable);
  if (words == 2) {
    out->permitted |= (u64)(get_le32(&caps->data[1].permitted) & 0x1ff) << 32;
    out->inheritable |= (u64)(get_le32(&caps->data[1].inheritable) & 0x1ff) << 32;
  }
  return 0;
}

int cap_file_caps_read(struct inode *inode, struct cpu_vfs_cap_data *out) {
  memset(out, 0, sizeof(*out));
  if (!inode) return -ENODATA;
  u8 raw[XATTR_CAPS_SZ_3];
  int size = vfs_xattr_read_inode(inode, XATTR_NAME_CAPS, raw, sizeof(raw));
  if (size == -ENODATA || size == -EOPNOTSUPP) return -ENODATA;
  if (size < 0) return size;
  return cap_file_caps_decode(raw, size, inode_fs_userns(inode), out);
}

int inode_file_caps_present(struct inode *inode) {
  int size = vfs_xattr_read_inode(inode, XATTR_NAME_CAPS, nullptr, 0);
  if (size == -ENODATA || size == -EOPNOTSUPP) return 0;
  if (size < 0) return size;
  return size > 0;
}

int cap_inode_drop_setcap(struct inode *inode) {
  int caps = inode_file_caps_present(inode);
  if (caps <= 0) return caps;
  int err = vfs_xattr_remove_inode(inode, XATTR_NAME_CAPS);
  return err == -EOPNOTSUPP ? 0 : err;
}

// A version-2 value of 20 bytes or a version-3 value of 24.
static bool cap_value_valid(const void *value, size_t size) {
  if (size != XATTR_CAPS_SZ_2 && size != XATTR_CAPS_SZ_3) return false;
  u32 rev = get_le32(value) & VFS_CAP_REVISION_MASK;
  return size == XATTR_CAPS_SZ_2 ? rev == VFS_CAP_REVISION_2 : rev == VFS_CAP_REVISION_3;
}

// A version-3 value with the data and effective bit of `from` and the given root id.
static struct vfs_ns_cap_data *cap_value_v3(const void *from, u32 rootid) {
  auto *v = (struct vfs_ns_cap_data *)kzalloc(sizeof(struct vfs_ns_cap_data), GFP_ATOMIC);
  if (!v) return nullptr;
  memcpy(v->data, ((const struct vfs_cap_data *)from)->data, sizeof(v->data));
  v->magic_etc = VFS_CAP_REVISION_3 | (get_le32(from) & VFS_CAP_FLAGS_EFFECTIVE);
  v->rootid = rootid;
  return v;
}

int cap_xattr_convert_for_caller(const void *raw, int size, struct user_namespace *fs_ns, void **out) {
  if (size < 0 || !cap_value_valid(raw, (size_t)size)) return -EINVAL;
  u32 stored = size == XATTR_CAPS_SZ_3 ? get_le32(&((const struct vfs_ns_cap_data *)raw)->rootid) : 0;
  u32 kroot = make_kuid(fs_ns, stored);
  u32 mapped = from_kuid(current_user_ns(), kroot);
  if (uid_valid(mapped) && mapped != 0) {
    // Root of another namespace: the caller sees version 3 with the id as it knows it.
    struct vfs_ns_cap_data *v = cap_value_v3(raw, mapped);
    if (!v) return -ENOMEM;
    *out = v;
    return XATTR_CAPS_SZ_3;
  }
  if (!rootid_owns_currentns(kroot)) return -EOVERFLOW;
  // Root of the caller's namespace or an ancestor: plain version 2.
  auto *v = (struct vfs_cap_data *)kzalloc(sizeof(struct vfs_cap_data), GFP_ATOMIC);
  if (!v) return -ENOMEM;
  memcpy(v->data, ((const struct vfs_cap_data *)raw)->data, sizeof(v->data));
  v->magic_etc = VFS_CAP_REVISION_2 | (get_le32(raw) & VFS_CAP_FLAGS_EFFECTIVE);
  *out = v;
  return XATTR_CAPS_SZ_2;
}

int cap_xattr_read_for_caller(struct inode *inode, const char *name, void **buffer, bool alloc) {
  if (strcmp(name, "capability")) return -EOPNOTSUPP;
  if (!inode) return -EINVAL;
  u8 raw[XATTR_CAPS_SZ_3];
  int size = vfs_xattr_read_inode(inode, XATTR_NAME_CAPS, raw, sizeof(raw));
  // A value longer than the longest form is malformed, not a short buffer.
  if (size == -ERANGE) return -EINVAL;
  if (size <= 0) return size;
  void *out;
  int ret = cap_xattr_convert_for_caller(raw, size, inode_fs_userns(inode), &out);
  if (ret < 0) return ret;
  if (alloc)
    *buffer = out;
  else
    kfree(out);
  return ret;
}

int cap_xattr_convert_on_write(struct inode *inode, void **value, size_t size) {
  if (!*value || !cap_value_valid(*value, size)) return -EINVAL;
  if (!capable_wrt_inode_uidgid(inode, CAP_SETFCAP)) return -EPERM;
  struct user_namespace *fs_ns = inode_fs_userns(inode);
  if (size == XATTR_CAPS_SZ_2 && ns_capable(fs_ns, CAP_SETFCAP)) return (int)size;
  u32 given = size == XATTR_CAPS_SZ_3 ? get_le32(&((const struct vfs_ns_cap_data *)*value)->rootid) : 0;
  u32 kroot = make_kuid(current_user_ns(), given);
  if (!uid_valid(kroot)) return -EINVAL;
  u32 fs_root = from_kuid(fs_ns, kroot);
  if (!uid_valid(fs_root)) return -EINVAL;
  struct vfs_ns_cap_data *v = cap_value_v3(*value, fs_root);
  if (!v) return -ENOMEM;
  kfree(*value);
  *value = v;
  return XATTR_CAPS_SZ_3;
}

int cap_inode_setxattr_check(struct inode *inode, const char *name) {
  if (strncmp(name, XATTR_SECURITY_PREFIX, sizeof(XATTR_SECURITY_PREFIX) - 1)) return 0;
  // Setting the capability attribute is checked when its value is converted.
  if (!strcmp(name, XATTR_NAME_CAPS)) return 0;
  return ns_capable(inode_fs_userns(inode), CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_inode_removexattr_check(struct inode *inode, const char *name) {
  if (strncmp(name, XATTR_SECURITY_PREFIX, sizeof(XATTR_SECURITY_PREFIX) - 1)) return 0;
  if (!strcmp(name, XATTR_NAME_CAPS)) {
    if (!inode) return -EINVAL;
    return capable_wrt_inode_uidgid(inode, CAP_SETFCAP) ? 0 : -EPERM;
  }
  return ns_capable(inode_fs_userns(inode), CAP_SYS_ADMIN) ? 0 : -EPERM;
}
