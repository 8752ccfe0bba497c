// POSIX access-control lists: the record and its validation, the mode
// relation, the permission check, the per-inode cache with its race-safe
// fill, chmod and creation, the attribute form and its two handlers.
#include "nolvo/posix_acl.h"

#include "nolvo/atomic.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/fs_struct.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/xattr.h"
#include "nolvo/x86/processor.h"

namespace {

// Stands in the id field of entries whose tag names no particular user or group.
constexpr u32 ACL_UNDEFINED_ID = 0xffffffffu;

struct posix_acl **acl_slot(struct inode *inode, int type) {
  switch (type) {
  case ACL_TYPE_ACCESS: return &inode->i_acl;
  case ACL_TYPE_DEFAULT: return &inode->i_default_acl;
  }
  // Any type other than the two above is a caller's error and stops here, so callers use the
  // returned slot without checking it.
  BUG();
}

// A slot holds one of three things: null (known to have no ACL), a real pointer (even, because the
// record is aligned), or an odd marker that is not a pointer at all. Null counts as cached. An odd
// value must never be dereferenced or released.
inline bool is_uncached(const struct posix_acl *acl) { return (unsigned long)acl & 1; }
inline bool acls_enabled(const struct inode *inode) { return inode->i_sb && (inode->i_sb->s_flags & SB_POSIXACL); }

// Releases what a slot held when it was an ACL.
void drop_slot_value(struct posix_acl *old) {
  if (old && !is_uncached(old)) posix_acl_release(old);
}

// Assembled byte by byte, so the buffer needs no alignment and the result is the same on any host
// byte order. Bytes 02 01 give 0x0102.
inline u16 le16_get(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }
inline u32 le32_get(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
inline void le16_put(u8 *p, u16 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
}
inline void le32_put(u8 *p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}

} // namespace

// ---- objects ----------------------------------------------------------------------------------------

void posix_acl_init(struct posix_acl *acl, u32 count) {
  // The single starting reference belongs to whoever created the list. The entries are left for
  // the caller to fill.
  refcount_set(&acl->refcount, 1);
  acl->count = count;
}

struct posix_acl *posix_acl_alloc(u32 count, gfp_t flags) {
  // Bounds the whole allocation to 0x7fffffff bytes before the multiplication below, so a huge
  // count cannot wrap into a small buffer. Returns null both here and when memory runs out.
  if (count > (0x7fffffffu - sizeof(struct posix_acl)) / sizeof(struct acl_entry)) return nullptr;
  auto acl = (struct posix_acl *)kmalloc(sizeof(struct posix_acl) + count * sizeof(struct acl_entry), flags);
  if (acl) posix_acl_init(acl, count);
  return acl;
}

// The copy starts with its own count of one and shares nothing with the source, so it may be
// edited while others read the original. Null comes back for a null source as well as for a failed
// allocation.
struct posix_acl *posix_acl_copy(const struct posix_acl *acl, gfp_t flags) {
  if (!acl) return nullptr;
  struct posix_acl *copy = posix_acl_alloc(acl->count, flags);
  if (copy) memcpy(copy->entries, acl->entries, acl->count * sizeof(struct acl_entry));
  return copy;
}

// Builds the three-entry list that says exactly what the mode bits say: 0640 gives owner 6, group
// 4 and other 0. Failure is an error pointer here, not null as in posix_acl_alloc.
struct posix_acl *posix_acl_from_mode(unsigned int mode, gfp_t flags) {
  struct posix_acl *acl = posix_acl_alloc(3, flags);
  if (!acl) return (struct posix_acl *)ERR_PTR(-ENOMEM);
  acl->entries[0] = {ACL_USER_OBJ, (u16)((mode >> 6) & 7), ACL_UNDEFINED_ID};
  acl->entries[1] = {ACL_GROUP_OBJ, (u16)((mode >> 3) & 7), ACL_UNDEFINED_ID};
  acl->entries[2] = {ACL_OTHER, (u16)(mode & 7), ACL_UNDEFINED_ID};
  return acl;
}

// Accepts null, so error paths can release unconditionally.
void posix_acl_put(struct posix_acl *acl) {
  // Lock-free readers of an inode's slot may still look at it: free after a grace period.
  if (acl && refcount_dec_and_test(&acl->refcount)) kfree_rcu(acl, rcu);
}

void posix_acl_release(struct posix_acl *acl) { posix_acl_put(acl); }

// ---- checks and the mode relation ---------------------------------------------------------------------

int posix_acl_valid(struct user_namespace *ns, const struct posix_acl *acl) {
  // The state is the part of the list expected next, which enforces the order owner, named users,
  // owning group, named groups, mask, other. Each single entry moves the state on, so a second one
  // of its kind is refused. The other functions here walk the list relying on this order.
  enum { OWNER, USERS, GROUPS, AFTER_MASK, DONE } state = OWNER;
  bool needs_mask = false;
  for (u32 i = 0; i < acl->count; i++) {
    const struct acl_entry &e = acl->entries[i];
    if (e.perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE)) return -EINVAL;
    switch (e.tag) {
    case ACL_USER_OBJ:
      if (state != OWNER) return -EINVAL;
      state = USERS;
      break;
    case ACL_USER:
      if (state != USERS || !kuid_has_mapping(ns, e.id)) return -EINVAL;
      // A named entry makes the mask compulsory, which is checked once the final entry is reached.
      needs_mask = true;
      break;
    case ACL_GROUP_OBJ:
      if (state != USERS) return -EINVAL;
      state = GROUPS;
      break;
    case ACL_GROUP:
      if (state != GROUPS || !kgid_has_mapping(ns, e.id)) return -EINVAL;
      needs_mask = true;
      break;
    case ACL_MASK:
      if (state != GROUPS) return -EINVAL;
      state = AFTER_MASK;
      break;
    case ACL_OTHER:
      // Owner, group, other passes with no mask. Owner, named user, group, other fails, because
      // needs_mask is set and the state is still GROUPS.
      if (state == AFTER_MASK || (state == GROUPS && !needs_mask)) {
        state = DONE;
        break;
      }
      return -EINVAL;
    default: return -EINVAL;
    }
  }
  // An empty or truncated list never reaches DONE and is refused.
  return state == DONE ? 0 : -EINVAL;
}

// Folds the list into nine permission bits and tells whether those bits say everything: 0 if so, 1
// if named entries or a mask hold more. A null list returns 0 and leaves the caller's mode alone.
int posix_acl_equiv_mode(const struct posix_acl *acl, unsigned int *mode_p) {
  if (!acl) return 0;
  unsigned int mode = 0;
  int not_equiv = 0;
  for (u32 i = 0; i < acl->count; i++) {
    const struct acl_entry &e = acl->entries[i];
    switch (e.tag) {
    case ACL_USER_OBJ: mode |= (e.perm & 7u) << 6; break;
    case ACL_GROUP_OBJ: mode |= (e.perm & 7u) << 3; break;
    case ACL_OTHER: mode |= e.perm & 7u; break;
    case ACL_MASK:
      // The mask replaces the group bits rather than adding to them, which works because it comes
      // after the owning group. With owner rw-, group r--, mask rw- and other r--, the mode is
      // 0664 and the result 1.
      mode = (mode & ~0070u) | ((e.perm & 7u) << 3);
      not_equiv = 1;
      break;
    case ACL_USER:
    case ACL_GROUP: not_equiv = 1; break;
    default: return -EINVAL;
    }
  }
  // File type, setuid, setgid and sticky bits of the caller's mode survive; only the low nine bits
  // are replaced.
  if (mode_p) *mode_p = (*mode_p & ~0777u) | mode;
  return not_equiv;
}

// Computes the mode that goes with a new access ACL without touching the inode; the caller stores
// it. On error neither output is written.
int posix_acl_update_mode(struct inode *inode, unsigned int *mode_p, struct posix_acl **acl) {
  unsigned int mode = inode->i_mode;
  int err = posix_acl_equiv_mode(*acl, &mode);
  if (err < 0) return err;
  // The mode bits alone express this list, so there is nothing left to store. The pointer is
  // cleared without a release: the reference remains the caller's.
  if (err == 0) *acl = nullptr;
  // Setgid is dropped when the caller is neither in the file's group nor holds CAP_FSETID over the
  // inode.
  if (!in_group_p(inode->i_gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID)) mode &= ~(unsigned int)S_ISGID;
  *mode_p = mode;
  return 0;
}

// Walks the list in its stored order, and the first class that fits the caller decides: owner,
// named user, groups, then other. Returns 0, -EACCES, or -EIO for a list that is malformed.
int posix_acl_check_access(struct inode *inode, const struct posix_acl *acl, int mask) {
  const struct cred *cred = current_cred();
  // Bits outside read, write and execute play no part in the decision.
  const unsigned int want = (unsigned int)mask & (ACL_READ | ACL_WRITE | ACL_EXECUTE);
  bool group_matched = false;
  const struct acl_entry *chosen = nullptr;
  u32 i;
  for (i = 0; i < acl->count && !chosen; i++) {
    const struct acl_entry &e = acl->entries[i];
    switch (e.tag) {
    case ACL_USER_OBJ:
      // The owner's entry decides alone: the mask does not cap it.
      if (inode->i_uid == cred->fsuid) return (e.perm & want) == want ? 0 : -EACCES;
      break;
    case ACL_USER:
      if (e.id == cred->fsuid) chosen = &e;
      break;
    case ACL_GROUP_OBJ:
      if (in_group_p(inode->i_gid)) {
        group_matched = true;
        // One group entry must grant everything wanted by itself. With one matching group r-- and
        // another -w-, a request for rw- is refused, though together they would cover it.
        if ((e.perm & want) == want) chosen = &e;
      }
      break;
    case ACL_GROUP:
      if (in_group_p(e.id)) {
        group_matched = true;
        if ((e.perm & want) == want) chosen = &e;
      }
      break;
    case ACL_MASK: break;
    case ACL_OTHER:
      // A caller who matched some group never falls through to the rights of other, even where
      // those are wider.
      if (group_matched) return -EACCES;
      return (e.perm & want) == want ? 0 : -EACCES;
    default: return -EIO;
    }
  }
  if (!chosen) return -EIO;
  // The loop above has already stepped past the chosen entry, so only later entries are searched
  // for the mask. A named user with rwx under a mask of r-- asking for write gets 7 & 4 & 2 = 0,
  // hence -EACCES.
  for (; i < acl->count; i++) {
    const struct acl_entry &m = acl->entries[i];
    if (m.tag == ACL_MASK) return (chosen->perm & m.perm & want) == want ? 0 : -EACCES;
  }
  return (chosen->perm & want) == want ? 0 : -EACCES;
}

// ---- the cache ----------------------------------------------------------------------------------------

struct posix_acl *get_cached_acl(struct inode *inode, int type) {
  // Returns a counted reference the caller must release, null for a known absence, or an odd
  // marker that must not be released.
  struct posix_acl **slot = acl_slot(inode, type);
  for (;;) {
    rcu_read_lock();
    struct posix_acl *acl = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    // Between loading the pointer and raising its count, another CPU may drop the last reference.
    // The RCU read section keeps the memory in place for that window, and the conditional
    // increment refuses a count that has already reached zero.
    if (!acl || is_uncached(acl) || refcount_inc_not_zero(&acl->refcount)) {
      rcu_read_unlock();
      return acl;
    }
    // The last reference is going (an exchange is releasing it): read the slot again.
    rcu_read_unlock();
    cpu_relax();
  }
}

// Takes no reference, so the caller must stay inside an RCU read section while using the result,
// and must expect null or an odd marker too.
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type) {
  return __atomic_load_n(acl_slot(inode, type), __ATOMIC_ACQUIRE);
}

// The slot takes a reference of its own and the caller keeps the one it came with. The atomic
// exchange hands each old value to exactly one caller, so it is released once.
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl) {
  struct posix_acl **slot = acl_slot(inode, type);
  drop_slot_value(xchg(slot, posix_acl_dup(acl)));
}

// Afterwards the next get_acl asks the filesystem again, unlike a null slot, which answers that
// there is no ACL.
void forget_cached_acl(struct inode *inode, int type) {
  drop_slot_value(xchg(acl_slot(inode, type), ACL_NOT_CACHED));
}

void forget_all_cached_acls(struct inode *inode) {
  forget_cached_acl(inode, ACL_TYPE_ACCESS);
  forget_cached_acl(inode, ACL_TYPE_DEFAULT);
}

// Returns a reference the caller must release, null when there is no ACL, or an error pointer.
struct posix_acl *get_acl(struct inode *inode, int type) {
  struct posix_acl *acl = get_cached_acl(inode, type);
  if (!is_uncached(acl)) return acl;
  if (!acls_enabled(inode)) return nullptr;
  struct posix_acl **slot = acl_slot(inode, type);
  // This task's mark in the slot: a set or forget during the fetch replaces
  // it, and then the fetched value is handed out but not cached.
  auto sentinel = (struct posix_acl *)((unsigned long)current_task + 1);
  // If another task's mark is already here, this exchange does nothing and neither does the one
  // after the fetch: both tasks fetch, and only the marked one can fill the slot.
  cmpxchg(slot, ACL_NOT_CACHED, sentinel);
  if (!inode->i_op || !inode->i_op->fetch_acl) {
    // With no way to fetch, the absence itself is cached so that later calls stop at the first
    // check.
    set_cached_acl(inode, type, nullptr);
    return nullptr;
  }
  acl = inode->i_op->fetch_acl(inode, type);
  if (IS_ERR(acl)) {
    // An error is not cached. The mark is taken back so a later call can try again, unless someone
    // has replaced it meanwhile.
    cmpxchg(slot, sentinel, ACL_NOT_CACHED);
    return acl;
  }
  // The fetched reference goes to the caller and this second one to the slot. It must be taken
  // before the list is published, since another task could drop the slot's reference at once. If
  // the exchange fails, the extra one is given back.
  posix_acl_dup(acl);
  if (cmpxchg(slot, sentinel, acl) != sentinel) posix_acl_release(acl);
  return acl;
}

// ---- changing ACLs ------------------------------------------------------------------------------------

int __posix_acl_chmod(struct posix_acl **acl_p, gfp_t flags, unsigned int mode) {
  // Edits a private copy because the list passed in may be shared with the inode's slot. The
  // caller's reference is used up on success and failure alike, and *acl_p is null after an error.
  struct posix_acl *clone = posix_acl_copy(*acl_p, flags);
  posix_acl_release(*acl_p);
  *acl_p = nullptr;
  if (!clone) return -ENOMEM;
  struct acl_entry *group = nullptr, *mask = nullptr;
  for (u32 i = 0; i < clone->count; i++) {
    struct acl_entry &e = clone->entries[i];
    switch (e.tag) {
    case ACL_USER_OBJ: e.perm = (u16)((mode >> 6) & 7); break;
    case ACL_USER:
    case ACL_GROUP: break;
    case ACL_GROUP_OBJ: group = &e; break;
    case ACL_MASK: mask = &e; break;
    case ACL_OTHER: e.perm = (u16)(mode & 7); break;
    default: posix_acl_release(clone); return -EIO;
    }
  }
  // With a mask present, the group bits of the mode belong to the mask and the owning group's
  // entry stays as it was. Mode 0640 on a list with group rwx and mask rwx sets the mask to r--,
  // which caps the group and all named entries.
  struct acl_entry *g = mask ? mask : group;
  if (!g) {
    posix_acl_release(clone);
    return -EIO;
  }
  g->perm = (u16)((mode >> 3) & 7);
  *acl_p = clone;
  return 0;
}

int posix_acl_chmod(struct inode *inode, unsigned int mode) {
  if (!acls_enabled(inode)) return 0;
  if (!inode->i_op || !inode->i_op->store_acl) return -EOPNOTSUPP;
  struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
  // No access ACL means the mode bits are the whole story and nothing needs rewriting.
  if (!acl || acl == ERR_PTR(-EOPNOTSUPP)) return 0;
  if (IS_ERR(acl)) return (int)PTR_ERR(acl);
  int err = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
  if (err) return err;
  err = inode->i_op->store_acl(inode, acl, ACL_TYPE_ACCESS);
  posix_acl_release(acl);
  return err;
}

// Narrows an inherited list by the creation mode, and the mode by the list, so both end up
// agreeing. The reference in *acl_p is consumed in every case. Returns 1 when the list must be
// kept, 0 when the mode alone says it all, or a negative error.
int __posix_acl_create(struct posix_acl **acl_p, gfp_t flags, unsigned int *mode_p) {
  struct posix_acl *clone = posix_acl_copy(*acl_p, flags);
  posix_acl_release(*acl_p);
  *acl_p = nullptr;
  if (!clone) return -ENOMEM;
  unsigned int mode = *mode_p;
  struct acl_entry *group = nullptr, *mask = nullptr;
  int not_equiv = 0;
  for (u32 i = 0; i < clone->count; i++) {
    struct acl_entry &e = clone->entries[i];
    switch (e.tag) {
    case ACL_USER_OBJ:
      // OR-ing in ~7 leaves the upper bits alone, so the AND clears permission bits only. The next
      // statement does the same for the mode, using the already narrowed entry.
      e.perm &= (u16)((mode >> 6) | ~7u);
      mode &= ((unsigned int)e.perm << 6) | ~0700u;
      break;
    case ACL_USER:
    case ACL_GROUP: not_equiv = 1; break;
    case ACL_GROUP_OBJ: group = &e; break;
    case ACL_MASK:
      mask = &e;
      not_equiv = 1;
      break;
    case ACL_OTHER:
      e.perm &= (u16)(mode | ~7u);
      mode &= e.perm | ~7u;
      break;
    default: posix_acl_release(clone); return -EIO;
    }
  }
  struct acl_entry *g = mask ? mask : group;
  if (!g) {
    posix_acl_release(clone);
    return -EIO;
  }
  // With mode 0666 and a list of owner rwx, a named user, group r-x, mask rwx and other ---, the
  // owner and mask become rw-, the mode becomes 0660, and the group entry stays r-x.
  g->perm &= (u16)((mode >> 3) | ~7u);
  mode &= ((unsigned int)g->perm << 3) | ~0070u;
  *mode_p = (*mode_p & ~0777u) | (mode & 0777u);
  *acl_p = clone;
  return not_equiv;
}

// Works out what a new inode inherits from its directory, adjusting *mode in place. Both outputs
// start as null; on success the caller owns a reference to each one that is set.
int posix_acl_create(struct inode *dir, unsigned int *mode, struct posix_acl **default_acl, struct posix_acl **acl) {
  *default_acl = nullptr;
  *acl = nullptr;
  if (S_ISLNK(*mode) || !acls_enabled(dir)) return 0;
  struct posix_acl *p = get_acl(dir, ACL_TYPE_DEFAULT);
  // The umask applies only when the directory has no default ACL; otherwise the list does the
  // limiting in its place.
  if (!p || p == ERR_PTR(-EOPNOTSUPP)) {
    *mode &= ~(unsigned int)current_umask();
    return 0;
  }
  if (IS_ERR(p)) return (int)PTR_ERR(p);
  // The directory's list is shared: mask a copy (made, and this reference dropped, by the call).
  struct posix_acl *clone = posix_acl_dup(p);
  int ret = __posix_acl_create(&clone, GFP_NOFS, mode);
  if (ret < 0) {
    posix_acl_release(p);
    return ret;
  }
  // The narrowed mode expresses the whole list, so no access ACL is kept for the new inode.
  if (ret == 0) {
    posix_acl_release(clone);
    clone = nullptr;
  }
  *acl = clone;
  // Only directories pass the default list on, and they get it unnarrowed: the reference from
  // get_acl moves to the caller. For anything else it is dropped.
  if (S_ISDIR(*mode))
    *default_acl = p;
  else
    posix_acl_release(p);
  return 0;
}

int set_posix_acl(struct inode *inode, int type, struct posix_acl *acl) {
  if (!acls_enabled(inode) || !inode->i_op || !inode->i_op->store_acl) return -EOPNOTSUPP;
  // Only directories have a default ACL. Removing one from another kind of inode succeeds with
  // nothing to do, while setting one is refused.
  if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode)) return acl ? -EACCES : 0;
  if (!inode_owner_or_capable(inode)) return -EPERM;
  // A null list asks for removal and has nothing to validate.
  if (acl) {
    struct user_namespace *ns = inode->i_sb->s_user_ns ? inode->i_sb->s_user_ns : &init_user_ns;
    int err = posix_acl_valid(ns, acl);
    if (err) return err;
  }
  return inode->i_op->store_acl(inode, acl, type);
}

// Keeps the ACL only in the inode's cache slot. For an access ACL the mode is updated too, and the
// local pointer may turn null, which then caches the absence of an ACL.
int simple_acl_store(struct inode *inode, struct posix_acl *acl, int type) {
  if (type == ACL_TYPE_ACCESS) {
    unsigned int mode;
    int err = posix_acl_update_mode(inode, &mode, &acl);
    if (err) return err;
    inode->i_mode = (u16)mode;
  }
  inode->i_ctime = current_time(inode);
  set_cached_acl(inode, type, acl);
  return 0;
}

// Must run with the type and requested permissions already in inode->i_mode, as these decide what
// is inherited and are then narrowed.
int simple_acl_init_for_new_inode(struct inode *dir, struct inode *inode) {
  struct posix_acl *default_acl, *acl;
  unsigned int mode = inode->i_mode;
  int err = posix_acl_create(dir, &mode, &default_acl, &acl);
  if (err) return err;
  inode->i_mode = (u16)mode;
  set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
  set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
  // The slots hold their own references by now, so the ones from posix_acl_create are given back.
  posix_acl_release(default_acl);
  posix_acl_release(acl);
  return 0;
}

// ---- the attribute form -------------------------------------------------------------------------------

int posix_acl_to_xattr(struct user_namespace *ns, const struct posix_acl *acl, void *buffer, size_t size) {
  // Layout is a four-byte version, then eight bytes per entry: tag, permissions, id. Three entries
  // take 4 + 3 * 8 = 28 bytes. A null buffer only asks for that size, and a short one gets -ERANGE
  // with nothing written.
  size_t need = posix_acl_xattr_size(acl->count);
  if (!buffer) return (int)need;
  if (size < need) return -ERANGE;
  auto p = (u8 *)buffer;
  le32_put(p, POSIX_ACL_XATTR_VERSION);
  p += 4;
  for (u32 i = 0; i < acl->count; i++, p += 8) {
    const struct acl_entry &e = acl->entries[i];
    le16_put(p, e.tag);
    le16_put(p + 2, e.perm);
    u32 id = ACL_UNDEFINED_ID;
    if (e.tag == ACL_USER) id = from_kuid(ns, e.id);
    else if (e.tag == ACL_GROUP) id = from_kgid(ns, e.id);
    le32_put(p + 4, id);
  }
  return (int)need;
}

// Null means no ACL, both for a missing value and for a header without entries; malformed input
// gives an error pointer. Order and permission bits are not judged here but in posix_acl_valid,
// which set_posix_acl runs.
struct posix_acl *posix_acl_from_xattr(struct user_namespace *ns, const void *value, size_t size) {
  if (!value) return nullptr;
  if (size < 4) return (struct posix_acl *)ERR_PTR(-EINVAL);
  auto p = (const u8 *)value;
  if (le32_get(p) != POSIX_ACL_XATTR_VERSION) return (struct posix_acl *)ERR_PTR(-EOPNOTSUPP);
  // Anything but whole entries after the header is refused, so the loop below cannot read past the
  // value: 28 bytes give three entries, 30 give -EINVAL.
  if ((size - 4) % 8) return (struct posix_acl *)ERR_PTR(-EINVAL);
  u32 count = (u32)((size - 4) / 8);
  if (!count) return nullptr;
  struct posix_acl *acl = posix_acl_alloc(count, GFP_NOFS);
  if (!acl) return (struct posix_acl *)ERR_PTR(-ENOMEM);
  p += 4;
  for (u32 i = 0; i < count; i++, p += 8) {
    struct acl_entry &e = acl->entries[i];
    e.tag = le16_get(p);
    e.perm = le16_get(p + 2);
    e.id = ACL_UNDEFINED_ID;
    switch (e.tag) {
    case ACL_USER_OBJ:
    case ACL_GROUP_OBJ:
    case ACL_MASK:
    case ACL_OTHER: break;
    case ACL_USER:
      e.id = make_kuid(ns, le32_get(p + 4));
      // An id without a mapping in this namespace makes the whole value invalid.
      if (!uid_valid(e.id)) goto fail;
      break;
    case ACL_GROUP:
      e.id = make_kgid(ns, le32_get(p + 4));
      if (!gid_valid(e.id)) goto fail;
      break;
    default: goto fail;
    }
  }
  return acl;
fail:
  posix_acl_release(acl);
  return (struct posix_acl *)ERR_PTR(-EINVAL);
}

namespace {

// Rewrites the named ids of an attribute-form value from one namespace to another.
void acl_xattr_convert_ids(void *value, size_t size, struct user_namespace *from, struct user_namespace *to) {
  // Works in place, since an id keeps its four-byte width. A value of the wrong shape is left as
  // it is, for the parser to reject.
  if (!value || size < 4) return;
  auto p = (u8 *)value;
  if (le32_get(p) != POSIX_ACL_XATTR_VERSION || (size - 4) % 8) return;
  for (size_t off = 4; off < size; off += 8) {
    u16 tag = le16_get(p + off);
    u32 id = le32_get(p + off + 4);
    if (tag == ACL_USER) le32_put(p + off + 4, from_kuid(to, make_kuid(from, id)));
    else if (tag == ACL_GROUP) le32_put(p + off + 4, from_kgid(to, make_kgid(from, id)));
  }
}

} // namespace

// Values coming from the caller need this before acl_xattr_set, which reads ids as those of the
// initial namespace. A caller already there has nothing to translate.
void acl_xattr_ids_to_init_ns(void *value, size_t size) {
  struct user_namespace *ns = current_user_ns();
  if (ns != &init_user_ns) acl_xattr_convert_ids(value, size, ns, &init_user_ns);
}

// The reverse direction, for values that acl_xattr_get produced with initial-namespace ids.
void acl_xattr_ids_to_caller_ns(void *value, size_t size) {
  struct user_namespace *ns = current_user_ns();
  if (ns != &init_user_ns) acl_xattr_convert_ids(value, size, &init_user_ns, ns);
}

// ---- the handlers -------------------------------------------------------------------------------------

namespace {

bool acl_xattr_list(struct dentry *dentry) { return dentry->d_sb && (dentry->d_sb->s_flags & SB_POSIXACL); }

int acl_xattr_get(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode, const char *,
                  void *buffer, size_t size) {
  if (!acls_enabled(inode) || S_ISLNK(inode->i_mode)) return -EOPNOTSUPP;
  struct posix_acl *acl = get_acl(inode, handler->flags);
  if (IS_ERR(acl)) return (int)PTR_ERR(acl);
  if (!acl) return -ENODATA;
  // Size zero is a query: the null buffer makes the conversion return only the length needed.
  int ret = posix_acl_to_xattr(&init_user_ns, acl, size ? buffer : nullptr, size);
  posix_acl_release(acl);
  return ret;
}

int acl_xattr_set(const struct xattr_ns_handler *handler, struct dentry *, struct inode *inode, const char *,
                  const void *value, size_t size, int) {
  struct posix_acl *acl = nullptr;
  // No value, or one with no entries, leaves acl null, which set_posix_acl takes as removal.
  if (value) {
    acl = posix_acl_from_xattr(&init_user_ns, value, size);
    if (IS_ERR(acl)) return (int)PTR_ERR(acl);
  }
  int err = set_posix_acl(inode, handler->flags, acl);
  posix_acl_release(acl);
  return err;
}

} // namespace

// Both handlers share the same functions; the flags field carries the ACL type that selects the
// inode's slot.
const struct xattr_ns_handler posix_acl_access_xattr_handler = {
    .name = XATTR_NAME_POSIX_ACL_ACCESS, .prefix = nullptr, .flags = ACL_TYPE_ACCESS, .list = acl_xattr_list,
    .get = acl_xattr_get, .set = acl_xattr_set};
const struct xattr_ns_handler posix_acl_default_xattr_handler = {
    .name = XATTR_NAME_POSIX_ACL_DEFAULT, .prefix = nullptr, .flags = ACL_TYPE_DEFAULT, .list = acl_xattr_list,
    .get = acl_xattr_get, .set = acl_xattr_set};
