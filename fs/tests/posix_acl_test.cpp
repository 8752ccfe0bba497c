// Tests of POSIX ACLs on walk-filesystem inodes given memory-backed ACL
// operations: validation and the mode relation as a table, the attribute
// form, the permission check as a table of callers, the cache fill against
// sets, forgets, errors and other fillers, the lockless walk's -ECHILD, the
// two attribute handlers, an ACL deciding an unprivileged open, creation
// with inheritance and chmod.
#include "walkfs.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_struct.h"
#include "nolvo/posix_acl.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/xattr.h"

using namespace walkfs;

namespace {

constexpr u16 UO = ACL_USER_OBJ, U = ACL_USER, GO = ACL_GROUP_OBJ, G = ACL_GROUP, M = ACL_MASK, O = ACL_OTHER;

struct ent {
  u16 tag, perm;
  u32 id;
};

template <size_t N> struct posix_acl *make(const ent (&e)[N]) {
  struct posix_acl *acl = posix_acl_alloc(N, GFP_KERNEL);
  for (size_t i = 0; acl && i < N; i++) acl->entries[i] = {e[i].tag, e[i].perm, e[i].id};
  return acl;
}

// The fetch operation and what it does while it runs (as a racing task would).
struct fetch_ctl {
  unsigned int calls;
  struct posix_acl *answer;  // returned with a new reference (or an error pointer)
  void (*during)(struct inode *inode);
} fc;

struct posix_acl *test_fetch(struct inode *inode, int) {
  fc.calls++;
  if (fc.during) fc.during(inode);
  if (IS_ERR_OR_NULL(fc.answer)) return fc.answer;
  return posix_acl_dup(fc.answer);
}

struct inode_ops acl_dir_ops, acl_file_ops;
const struct xattr_ns_handler *const acl_handlers[] = {&posix_acl_access_xattr_handler,
                                                      &posix_acl_default_xattr_handler, nullptr};

// A walk-filesystem instance with ACLs enabled whose inodes store and fetch ACLs.
struct aclworld : world {
  explicit aclworld(struct ktest *t) : world(t) {
    fc = {};
    if (!ok) return;
    root->d_sb->s_flags |= SB_POSIXACL;
    root->d_sb->s_xattr_handlers = acl_handlers;
  }
  struct dentry *with_acls(struct dentry *d) {
    struct inode *inode = d_inode(d);
    struct inode_ops *ops = S_ISDIR(inode->i_mode) ? &acl_dir_ops : &acl_file_ops;
    *ops = *inode->i_op;
    ops->store_acl = simple_acl_store;
    ops->fetch_acl = test_fetch;
    inode->i_op = ops;
    inode->i_opflags |= IOPF_XATTR;
    return d;
  }
};

// The attribute form of the entries (ids as given).
template <size_t N> size_t xattr_of(const ent (&e)[N], u8 *buf, u32 version = 2) {
  memcpy(buf, &version, 4);
  for (size_t i = 0; i < N; i++) {
    struct posix_acl_xattr_entry x = {e[i].tag, e[i].perm, e[i].id};
    memcpy(buf + 4 + 8 * i, &x, 8);
  }
  return 4 + 8 * N;
}

} // namespace

// Validation and the equivalent mode over a table of lists.
static void t_acl_valid_and_mode(struct ktest *t) {
  struct {
    ent e[6];
    u32 n;
    int valid, equiv;
    unsigned int mode;  // the low nine bits the list implies
  } const cases[] = {
      {{{UO, 6, 0}, {GO, 4, 0}, {O, 4, 0}}, 3, 0, 0, 0644},
      {{{UO, 7, 0}, {U, 6, 1001}, {GO, 4, 0}, {O, 0, 0}}, 4, -EINVAL, 1, 0740},
      {{{UO, 7, 0}, {U, 6, 1001}, {GO, 4, 0}, {M, 6, 0}, {O, 0, 0}}, 5, 0, 1, 0760},
      {{{UO, 7, 0}, {GO, 5, 0}, {G, 7, 700}, {M, 1, 0}, {O, 0, 0}}, 5, 0, 1, 0710},
      {{{UO, 7, 0}, {UO, 7, 0}, {GO, 4, 0}, {O, 0, 0}}, 4, -EINVAL, 0, 0740},
      {{{GO, 4, 0}, {UO, 7, 0}, {O, 0, 0}}, 3, -EINVAL, 0, 0740},
      {{{UO, 7, 0}, {GO, 4, 0}, {U, 6, 1001}, {M, 6, 0}, {O, 0, 0}}, 5, -EINVAL, 1, 0760},
      {{{UO, 8, 0}, {GO, 4, 0}, {O, 4, 0}}, 3, -EINVAL, 0, 0044},
      {{{UO, 7, 0}, {GO, 4, 0}}, 2, -EINVAL, 0, 0740},
      {{{UO, 7, 0}, {GO, 4, 0}, {O, 0, 0}, {O, 0, 0}}, 4, -EINVAL, 0, 0740},
      {{{UO, 7, 0}, {U, 6, 0xffffffffu}, {GO, 4, 0}, {M, 6, 0}, {O, 0, 0}}, 5, -EINVAL, 1, 0760},
  };
  for (const auto &c : cases) {
    struct posix_acl *acl = posix_acl_alloc(c.n, GFP_KERNEL);
    KT_ASSERT_TRUE(t, acl);
    for (u32 i = 0; i < c.n; i++) acl->entries[i] = {c.e[i].tag, c.e[i].perm, c.e[i].id};
    KT_EXPECT_EQ(t, posix_acl_valid(&init_user_ns, acl), c.valid);
    unsigned int mode = S_IFREG | S_ISGID | 0777;
    KT_EXPECT_EQ(t, posix_acl_equiv_mode(acl, &mode), c.equiv);
    KT_EXPECT_EQ(t, mode, S_IFREG | S_ISGID | c.mode);
    posix_acl_put(acl);
  }
  struct posix_acl *empty = posix_acl_alloc(0, GFP_KERNEL);
  KT_EXPECT_EQ(t, posix_acl_valid(&init_user_ns, empty), -EINVAL);
  posix_acl_put(empty);
}

// The attribute form: size and version rules, little-endian bytes, -ERANGE.
static void t_acl_xattr_form(struct ktest *t) {
  u8 buf[64] = {};
  struct {
    size_t size;
    u32 version;
    int err;  // 0: null ACL
  } const bad[] = {{3, 2, -EINVAL}, {4 + 8, 1, -EOPNOTSUPP}, {12, 2, -EINVAL}, {4, 2, 0}};
  for (const auto &c : bad) {
    memcpy(buf, &c.version, 4);
    struct posix_acl *acl = posix_acl_from_xattr(&init_user_ns, buf, c.size);
    KT_EXPECT_EQ(t, PTR_ERR_OR_ZERO(acl), c.err);
    KT_EXPECT_TRUE(t, c.err || !acl);
  }
  KT_EXPECT_TRUE(t, !posix_acl_from_xattr(&init_user_ns, nullptr, 0));
  const ent bad_tag[] = {{UO, 7, 0}, {0x40, 7, 0}, {O, 0, 0}};
  size_t n = xattr_of(bad_tag, buf);
  KT_EXPECT_EQ(t, PTR_ERR_OR_ZERO(posix_acl_from_xattr(&init_user_ns, buf, n)), -EINVAL);

  const ent e[] = {{UO, 7, 0}, {U, 6, 1001}, {GO, 4, 0}, {G, 5, 700}, {M, 6, 0}, {O, 0, 0}};
  struct posix_acl *acl = make(e);
  KT_ASSERT_TRUE(t, acl);
  KT_EXPECT_EQ(t, posix_acl_to_xattr(&init_user_ns, acl, nullptr, 0), 52);
  KT_EXPECT_EQ(t, posix_acl_to_xattr(&init_user_ns, acl, buf, 51), -ERANGE);
  KT_ASSERT_EQ(t, posix_acl_to_xattr(&init_user_ns, acl, buf, sizeof(buf)), 52);
  const u8 head[] = {2, 0, 0, 0, 1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff, 2, 0, 6, 0, 0xe9, 3, 0, 0};
  KT_EXPECT_MEMEQ(t, buf, head, sizeof(head));
  struct posix_acl *back = posix_acl_from_xattr(&init_user_ns, buf, 52);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(back));
  KT_EXPECT_EQ(t, back->count, 6u);
  KT_EXPECT_EQ(t, back->entries[1].id, 1001u);
  KT_EXPECT_EQ(t, back->entries[3].id, 700u);
  KT_EXPECT_EQ(t, back->entries[3].perm, 5);
  posix_acl_put(back);
  posix_acl_put(acl);
}

// The check over a table of callers: the owner entry alone, named entries
// capped by the mask, a matching group that grants nothing shuts out "other".
static void t_acl_check_table(struct ktest *t) {
  aclworld w(t);
  if (!w.ok) return;
  struct inode *inode = d_inode(mkfile(w.root, "f", 0640));
  inode->i_uid = 500;
  inode->i_gid = 600;
  const ent e[] = {{UO, 4, 0}, {U, 7, 1001}, {GO, 6, 0}, {G, 1, 700}, {M, 5, 0}, {O, 2, 0}};
  struct posix_acl *acl = make(e);
  KT_ASSERT_TRUE(t, acl);
  struct {
    u32 fsuid, group;
    int mask, result;
  } const cases[] = {
      {500, 1, AM_READ, 0},         {500, 1, AM_WRITE, -EACCES}, {1001, 1, AM_READ | AM_EXEC, 0},
      {1001, 1, AM_WRITE, -EACCES}, {1002, 600, AM_READ, 0},     {1002, 600, AM_WRITE, -EACCES},
      {1002, 700, AM_EXEC, 0},      {1002, 700, AM_WRITE, -EACCES}, {1002, 1, AM_WRITE, 0},
      {1002, 1, AM_READ, -EACCES},
  };
  for (const auto &c : cases) {
    int got = 1;
    as(c.fsuid, c.group, c.group, 0, [&] { got = posix_acl_check_access(inode, acl, c.mask); });
    KT_EXPECT_EQ(t, got, c.result);
  }
  // No "other" entry at the end of a (corrupt) list: -EIO, not a grant.
  const ent cut[] = {{UO, 4, 0}, {GO, 6, 0}};
  struct posix_acl *bad = make(cut);
  int got = 1;
  as(1002, 1, 1, 0, [&] { got = posix_acl_check_access(inode, bad, AM_READ); });
  KT_EXPECT_EQ(t, got, -EIO);
  posix_acl_put(bad);
  posix_acl_put(acl);
}

// The fill against what a racing task does during the filesystem's fetch:
// the fetched ACL is always returned, cached only while this fill's
// sentinel is still in the slot; an error restores "not cached".
static struct posix_acl *other_acl;
static void t_acl_cache_races(struct ktest *t) {
  aclworld w(t);
  if (!w.ok) return;
  const ent e[] = {{UO, 7, 0}, {GO, 5, 0}, {O, 0, 0}};
  struct posix_acl *fetched = make(e);
  other_acl = make(e);
  KT_ASSERT_TRUE(t, fetched && other_acl);
  enum { CACHED, OTHER, NOT_CACHED, NOTHING, FOREIGN } ;
  struct {
    void (*during)(struct inode *);
    struct posix_acl *answer;
    int expect;  // what the slot holds afterwards
    bool error;
  } const cases[] = {
      {nullptr, fetched, CACHED, false},
      {nullptr, nullptr, NOTHING, false},
      {[](struct inode *i) { set_cached_acl(i, ACL_TYPE_ACCESS, other_acl); }, fetched, OTHER, false},
      {[](struct inode *i) { forget_cached_acl(i, ACL_TYPE_ACCESS); }, fetched, NOT_CACHED, false},
      {nullptr, (struct posix_acl *)ERR_PTR(-EIO), NOT_CACHED, true},
      {[](struct inode *i) { set_cached_acl(i, ACL_TYPE_ACCESS, nullptr); }, (struct posix_acl *)ERR_PTR(-EIO),
       NOTHING, true},
      // Another task's fill is in progress: this one fetches but does not cache.
      {nullptr, fetched, FOREIGN, false},
  };
  auto foreign = (struct posix_acl *)0x1235;
  char name[] = "r0";
  for (const auto &c : cases) {
    struct inode *inode = d_inode(w.with_acls(mkfile(w.root, name)));
    name[1]++;
    if (c.expect == FOREIGN) inode->i_acl = foreign;
    fc = {0, c.answer, c.during};
    struct posix_acl *got = get_acl(inode, ACL_TYPE_ACCESS);
    KT_EXPECT_EQ(t, fc.calls, 1u);
    KT_EXPECT_TRUE(t, got == c.answer);
    struct posix_acl *slot = inode->i_acl;
    switch (c.expect) {
    case CACHED: KT_EXPECT_TRUE(t, slot == fetched); break;
    case OTHER: KT_EXPECT_TRUE(t, slot == other_acl); break;
    case NOT_CACHED: KT_EXPECT_TRUE(t, slot == ACL_NOT_CACHED); break;
    case NOTHING: KT_EXPECT_TRUE(t, slot == nullptr); break;
    case FOREIGN: KT_EXPECT_TRUE(t, slot == foreign); inode->i_acl = ACL_NOT_CACHED; break;
    }
    if (!IS_ERR(got)) posix_acl_put(got);
    forget_all_cached_acls(inode);
  }
  // Only the fill and the references that remain: the test's own.
  KT_EXPECT_EQ(t, refcount_read(&fetched->refcount), 1u);
  KT_EXPECT_EQ(t, refcount_read(&other_acl->refcount), 1u);
  // A cached answer does not call the filesystem again; a lockless check on
  // a slot never filled asks the walk to retry in reference mode.
  struct inode *inode = d_inode(w.with_acls(mkfile(w.root, "c", 0070)));
  inode->i_uid = 500;
  inode->i_gid = 600;
  int lockless = 1;
  as(1001, 600, 600, 0, [&] { lockless = inode_permission(inode, AM_READ | AM_NOT_BLOCK); });
  KT_EXPECT_EQ(t, lockless, -ECHILD);
  fc = {0, nullptr, nullptr};
  KT_EXPECT_TRUE(t, !get_acl(inode, ACL_TYPE_ACCESS));
  KT_EXPECT_TRUE(t, !get_acl(inode, ACL_TYPE_ACCESS));
  KT_EXPECT_EQ(t, fc.calls, 1u);
  as(1001, 600, 600, 0, [&] { lockless = inode_permission(inode, AM_READ | AM_NOT_BLOCK); });
  KT_EXPECT_EQ(t, lockless, 0);
  posix_acl_put(fetched);
  posix_acl_put(other_acl);
}

// A lockless check meeting any odd slot value (another task's fill in
// progress, a filesystem's never-cached value) asks the walk to retry in
// reference mode instead of reading the marker as a list; reference mode
// fetches, decides and leaves the marker in place.
static void t_acl_lockless_markers(struct ktest *t) {
  aclworld w(t);
  if (!w.ok) return;
  alignas(8) static u8 filler[64];  // what a task record holds where a list would be: zeroes
  struct posix_acl *const markers[] = {(struct posix_acl *)(filler + 1), (struct posix_acl *)-3};
  char name[] = "m0";
  for (struct posix_acl *marker : markers) {
    struct inode *inode = d_inode(w.with_acls(mkfile(w.root, name, 0070)));
    name[1]++;
    inode->i_uid = 500;
    inode->i_gid = 600;
    inode->i_acl = marker;
    fc = {0, nullptr, nullptr};
    int lockless = 1, ref = 1;
    as(1001, 600, 600, 0, [&] { lockless = inode_permission(inode, AM_READ | AM_NOT_BLOCK); });
    KT_EXPECT_EQ(t, lockless, -ECHILD);
    KT_EXPECT_EQ(t, fc.calls, 0u);
    as(1001, 600, 600, 0, [&] { ref = inode_permission(inode, AM_READ); });
    KT_EXPECT_EQ(t, ref, 0);
    KT_EXPECT_EQ(t, fc.calls, 1u);
    KT_EXPECT_TRUE(t, inode->i_acl == marker);
    inode->i_acl = ACL_NOT_CACHED;
  }
}

// The handlers: set and get through the attribute calls, an equivalent
// list stored as mode bits only, the default list's rules, ACLs off.
static void t_acl_handlers(struct ktest *t) {
  aclworld w(t);
  if (!w.ok) return;
  struct dentry *f = w.with_acls(mkfile(w.root, "f", 0644));
  struct dentry *d = w.with_acls(mkdir(w.root, "d", 0755));
  struct dentry *l = symlink(w.root, "l", "f");
  KT_ASSERT_TRUE(t, f && d && l);
  d_inode(l)->i_opflags |= IOPF_XATTR;
  u8 in[64], out[64];
  const ent named[] = {{UO, 6, 0}, {U, 6, 1001}, {GO, 4, 0}, {M, 6, 0}, {O, 0, 0}};
  size_t n = xattr_of(named, in);
  for (size_t i = 4; i < n; i += 8)
    if (in[i] != U) memset(in + i + 4, 0xff, 4);
  KT_ASSERT_EQ(t, vfs_setxattr(f, XATTR_NAME_POSIX_ACL_ACCESS, in, n, 0), 0);
  KT_EXPECT_EQ(t, d_inode(f)->i_mode, S_IFREG | 0660);
  KT_EXPECT_EQ(t, vfs_getxattr(f, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), (int)n);
  KT_EXPECT_MEMEQ(t, out, in, n);
  // Owner, owning group and other only: no list kept, the mode takes it.
  const ent plain[] = {{UO, 7, 0}, {GO, 5, 0}, {O, 1, 0}};
  n = xattr_of(plain, in);
  KT_ASSERT_EQ(t, vfs_setxattr(f, XATTR_NAME_POSIX_ACL_ACCESS, in, n, 0), 0);
  KT_EXPECT_EQ(t, d_inode(f)->i_mode, S_IFREG | 0751);
  KT_EXPECT_TRUE(t, d_inode(f)->i_acl == nullptr);
  KT_EXPECT_EQ(t, vfs_getxattr(f, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), -ENODATA);
  // Default lists: refused on files (removal is fine), absent on a fresh directory, unsupported on links.
  KT_EXPECT_EQ(t, vfs_setxattr(f, XATTR_NAME_POSIX_ACL_DEFAULT, in, n, 0), -EACCES);
  KT_EXPECT_EQ(t, vfs_removexattr(f, XATTR_NAME_POSIX_ACL_DEFAULT), 0);
  KT_EXPECT_EQ(t, vfs_getxattr(d, XATTR_NAME_POSIX_ACL_DEFAULT, out, sizeof(out)), -ENODATA);
  KT_EXPECT_EQ(t, vfs_getxattr(l, XATTR_NAME_POSIX_ACL_DEFAULT, out, sizeof(out)), -EOPNOTSUPP);
  // An invalid list and a stranger's change are refused.
  const ent nomask[] = {{UO, 6, 0}, {U, 6, 1001}, {GO, 4, 0}, {O, 0, 0}};
  size_t bn = xattr_of(nomask, out);
  KT_EXPECT_EQ(t, vfs_setxattr(f, XATTR_NAME_POSIX_ACL_ACCESS, out, bn, 0), -EINVAL);
  int stranger = 1;
  as(4242, 4242, 4242, 0, [&] { stranger = set_posix_acl(d_inode(f), ACL_TYPE_ACCESS, nullptr); });
  KT_EXPECT_EQ(t, stranger, -EPERM);
  w.root->d_sb->s_flags &= ~SB_POSIXACL;
  KT_EXPECT_EQ(t, vfs_getxattr(d, XATTR_NAME_POSIX_ACL_DEFAULT, out, sizeof(out)), -EOPNOTSUPP);
  w.root->d_sb->s_flags |= SB_POSIXACL;
}

// A named-user entry decides an unprivileged caller's access where the mode bits would refuse.
static void t_acl_decides_open(struct ktest *t) {
  aclworld w(t);
  if (!w.ok) return;
  struct inode *inode = d_inode(w.with_acls(mkfile(w.root, "f", 0640)));
  inode->i_uid = 500;
  inode->i_gid = 600;
  const ent e[] = {{UO, 6, 0}, {U, 6, 1001}, {GO, 4, 0}, {M, 4, 0}, {O, 0, 0}};
  struct posix_acl *acl = make(e);
  KT_ASSERT_EQ(t, set_posix_acl(inode, ACL_TYPE_ACCESS, acl), 0);
  posix_acl_put(acl);
  struct {
    u32 fsuid;
    int mask, result;
  } const cases[] = {{1001, AM_READ, 0}, {1001, AM_WRITE, -EACCES}, {1002, AM_READ, -EACCES}};
  for (const auto &c : cases) {
    int got = 1;
    as(c.fsuid, 1, 1, 0, [&] { got = inode_permission(inode, c.mask | AM_OPEN); });
    KT_EXPECT_EQ(t, got, c.result);
  }
}

// Creation under a default list and chmod of a list with a mask.
static void t_acl_create_and_chmod(struct ktest *t) {
  aclworld w(t);
  if (!w.ok) return;
  struct inode *dir = d_inode(w.with_acls(mkdir(w.root, "d", 0777)));
  struct {
    ent e[5];
    u32 n;
    unsigned int mode, new_mode;
    bool access;     // an access list is handed out
    u16 group_perm;  // the mask's (or owning group's) perm in it
  } const cases[] = {
      {{{UO, 7, 0}, {U, 7, 1001}, {GO, 7, 0}, {M, 7, 0}, {O, 5, 0}}, 5, S_IFREG | 0640, S_IFREG | 0640, true, 4},
      {{{UO, 7, 0}, {GO, 5, 0}, {O, 0, 0}}, 3, S_IFREG | 0666, S_IFREG | 0640, false, 0},
      {{{UO, 7, 0}, {U, 7, 1001}, {GO, 7, 0}, {M, 1, 0}, {O, 5, 0}}, 5, S_IFDIR | 0777, S_IFDIR | 0715, true, 1},
  };
  for (const auto &c : cases) {
    struct posix_acl *def = posix_acl_alloc(c.n, GFP_KERNEL);
    for (u32 i = 0; i < c.n; i++) def->entries[i] = {c.e[i].tag, c.e[i].perm, c.e[i].id};
    set_cached_acl(dir, ACL_TYPE_DEFAULT, def);
    unsigned int mode = c.mode;
    struct posix_acl *dacl, *acl;
    KT_ASSERT_EQ(t, posix_acl_create(dir, &mode, &dacl, &acl), 0);
    KT_EXPECT_EQ(t, mode, c.new_mode);
    KT_EXPECT_EQ(t, acl != nullptr, c.access);
    if (acl) KT_EXPECT_EQ(t, acl->entries[3].perm, c.group_perm);
    KT_EXPECT_TRUE(t, dacl == (S_ISDIR(c.mode) ? def : nullptr));
    KT_EXPECT_EQ(t, def->entries[c.n == 5 ? 3 : 1].perm, c.e[c.n == 5 ? 3 : 1].perm);  // the shared list is untouched
    posix_acl_put(dacl);
    posix_acl_put(acl);
    posix_acl_put(def);
  }
  // simple_acl_init_for_new_inode caches both results on the new inode.
  struct inode *sub = d_inode(w.with_acls(mkdir(w.root, "sub", 0777)));
  sub->i_mode = S_IFDIR | 0750;
  KT_ASSERT_EQ(t, simple_acl_init_for_new_inode(dir, sub), 0);
  KT_EXPECT_TRUE(t, sub->i_default_acl == dir->i_default_acl);
  KT_EXPECT_TRUE(t, sub->i_acl && sub->i_acl != ACL_NOT_CACHED);
  // Without a default list the umask applies.
  forget_cached_acl(dir, ACL_TYPE_DEFAULT);
  set_cached_acl(dir, ACL_TYPE_DEFAULT, nullptr);
  unsigned int mode = S_IFREG | 0666, expect = mode & ~(unsigned int)current_umask();
  struct posix_acl *dacl, *acl;
  KT_ASSERT_EQ(t, posix_acl_create(dir, &mode, &dacl, &acl), 0);
  KT_EXPECT_EQ(t, mode, expect);
  KT_EXPECT_TRUE(t, !dacl && !acl);

  // chmod: the mask takes the group bits, the owning-group entry keeps its own.
  struct inode *f = d_inode(w.with_acls(mkfile(w.root, "f", 0644)));
  const ent e[] = {{UO, 6, 0}, {U, 6, 1001}, {GO, 4, 0}, {M, 6, 0}, {O, 4, 0}};
  struct posix_acl *a = make(e);
  KT_ASSERT_EQ(t, set_posix_acl(f, ACL_TYPE_ACCESS, a), 0);
  posix_acl_put(a);
  f->i_mode = S_IFREG | 0751;
  KT_ASSERT_EQ(t, posix_acl_chmod(f, 0751), 0);
  const struct posix_acl *now = f->i_acl;
  KT_ASSERT_TRUE(t, now && now != a);
  const u16 perms[] = {7, 6, 4, 5, 1};
  for (u32 i = 0; i < 5; i++) KT_EXPECT_EQ(t, now->entries[i].perm, perms[i]);
}

static const struct ktest_case posix_acl_cases[] = {
    KTEST_CASE(t_acl_valid_and_mode),   KTEST_CASE(t_acl_xattr_form),    KTEST_CASE(t_acl_check_table),
    KTEST_CASE(t_acl_cache_races),      KTEST_CASE(t_acl_handlers),      KTEST_CASE(t_acl_decides_open),
    KTEST_CASE(t_acl_create_and_chmod), KTEST_CASE(t_acl_lockless_markers),
};
KTEST_SUITE(posix_acl, posix_acl_cases);
