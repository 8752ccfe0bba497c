// Kernfs inodes and mounts through the VFS: listings in tiny steps that
// resume after removals, link bodies as relative paths, file handles of
// node ids, one instance per tree and tag, attributes from the nodes,
// extended attributes with the limits of "user." ones, and cached entries
// that follow moves and removals.
#include "nolvo/kernel.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/exportfs.h"
#include "nolvo/file.h"
#include "nolvo/fsnotify_backend.h"
#include "nolvo/fs_attr.h"
#include "nolvo/kernfs.h"
#include "nolvo/ktest.h"
#include "nolvo/libfs.h"
#include "nolvo/namei.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "nolvo/xattr.h"
#include "../kernfs_internal.h"
#include "kernfs_fixture.h"

using namespace kernfs_fixture;

namespace {

// A tree and a mount of it, both gone at the end of the scope.
struct mounted {
  struct kernfs_tree *tree;
  struct mount *mnt = nullptr;
  // Creates the tree without mounting it, so that a test can fill it first and then call mount().
  explicit mounted(unsigned int flags = 0) : tree(kernfs_tree_create(nullptr, flags, nullptr)) {}
  bool mount() {
    if (IS_ERR(tree)) return false;
    mnt = mount_tree(tree);
    return !IS_ERR(mnt);
  }
  struct kernfs_node *root() const { return tree->root_node; }
  // The mount goes before the tree whose nodes it shows. mnt is still null if the test ended
  // before mount(), and an error pointer if mounting failed.
  ~mounted() {
    if (!IS_ERR_OR_NULL(mnt)) unmount(mnt);
    if (!IS_ERR(tree)) kernfs_tree_destroy(tree);
  }
};

// ---- listing --------------------------------------------------------------------------------------

struct collector {
  struct dir_context ctx;
  // Filled without a bounds check: the listing below needs 35 bytes, 5 for the dots and 3 for each
  // of ten names.
  char names[512];
  size_t len;
  int left;
};

// Takes `left` names and refuses the next, which ends the pass. The text grows across passes, so
// the test can change the tree between two of them and still compare the whole listing.
int collect(struct dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino, unsigned int type) {
  struct collector *c = container_of(ctx, struct collector, ctx);
  if (c->left-- <= 0) return 1;
  memcpy(c->names + c->len, name, (size_t)namelen);
  c->len += (size_t)namelen;
  c->names[c->len++] = ' ';
  c->names[c->len] = 0;
  return 0;
}

void t_listing_in_tiny_steps(struct ktest *t) {
  mounted m;
  KT_ASSERT_TRUE(t, !IS_ERR(m.tree));
  struct kernfs_node *d = mkdir(m.root(), "d");
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  char name[8];
  for (int i = 0; i < 10; i++) {
    snprintf(name, sizeof(name), "e%d", i);
    KT_ASSERT_TRUE(t, !IS_ERR(mkfile(d, name)));
  }
  KT_ASSERT_TRUE(t, m.mount());
  static char whole[512], stepwise[512];
  // Ten files plus "." and "..".
  KT_EXPECT_EQ(t, list_dir(m.mnt, "d", whole, sizeof(whole)), 12);
  // One entry per call makes the directory resume from its saved position after every name, and
  // the order must not change by it.
  KT_EXPECT_EQ(t, list_dir(m.mnt, "d", stepwise, sizeof(stepwise), 1), 12);
  KT_EXPECT_STREQ(t, stepwise, whole);
  KT_EXPECT_EQ(t, strncmp(whole, ". .. ", 5), 0);

  // Stop after three children, remove the last one listed and one before
  // it: the listing goes on with the fourth, nothing twice, nothing lost.
  struct file *f = open(m.mnt, "d", O_RDONLY | O_DIRECTORY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  static struct collector c;
  c = {};
  c.ctx.actor = collect;
  // The two dots and three children.
  c.left = 5;
  KT_EXPECT_EQ(t, iterate_dir(f, &c.ctx), 0);
  char first[8] = {}, third[8] = {};
  // The order of the children is not assumed, so the names to remove are read back from the text:
  // the first child, then the third, with the second skipped.
  sscanf(c.names, ". .. %7s %*s %7s", first, third);
  // The third child is where the listing stopped, so the saved position has to work without the
  // node it was taken from.
  kernfs_remove_child(d, third, nullptr);
  kernfs_remove_child(d, first, nullptr);
  for (;;) {
    size_t before = c.len;
    c.left = 1;
    KT_EXPECT_EQ(t, iterate_dir(f, &c.ctx), 0);
    // No new text from a pass that had room for one name means the directory is at its end.
    if (c.len == before) break;
  }
  KT_EXPECT_EQ(t, f->f_pos, 0x7fffffffLL);  // the end of the listing
  close(f);
  // Both removed names were collected before their removal, so the text still equals the listing
  // made with all ten files.
  KT_EXPECT_STREQ(t, c.names, whole);
}

void t_link_bodies(struct ktest *t) {
  mounted m;
  KT_ASSERT_TRUE(t, !IS_ERR(m.tree));
  struct kernfs_node *a = mkdir(m.root(), "a"), *b = mkdir(a, "b"), *x = mkdir(a, "x"), *y = mkfile(x, "y");
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(x) && !IS_ERR(y));
  KT_ASSERT_TRUE(t, !IS_ERR(kernfs_make_link(b, "link", y)));
  KT_ASSERT_TRUE(t, !IS_ERR(kernfs_make_link(x, "near", y)));
  KT_ASSERT_TRUE(t, !IS_ERR(kernfs_make_link(m.root(), "top", y)));
  KT_ASSERT_TRUE(t, !IS_ERR(kernfs_make_link(x, "up", a)));
  KT_ASSERT_TRUE(t, !IS_ERR(kernfs_make_link(x, "root", m.root())));
  KT_ASSERT_TRUE(t, !IS_ERR(kernfs_make_link(m.root(), "self", m.root())));
  KT_ASSERT_TRUE(t, m.mount());
  struct link_case {
    const char *path, *body;
  };
  // A body climbs from the link's directory to the nearest common ancestor, then names the way
  // down. From a/b to a/x/y that ancestor is a: one ".." and "x/y". For "up" the target is itself
  // an ancestor, so the body climbs past it to the root and names it again.
  static const link_case cases[] = {
      {"a/b/link", "../x/y"},
      {"a/x/near", "y"},
      {"top", "a/x/y"},
      {"a/x/up", "../../a"},
  };
  for (const link_case &k : cases) {
    char body[64];
    int len = link_body(m.mnt, k.path, body, sizeof(body));
    if (len < 0 || strcmp(body, k.body)) KT_FAIL(t, "%s: %d \"%s\", expected \"%s\"", k.path, len, body, k.body);
  }
  // A link to the root, from below it or from itself, has no names to
  // build a body from: too short, and no crash.
  char body[64];
  KT_EXPECT_EQ(t, link_body(m.mnt, "a/x/root", body, sizeof(body)), -EINVAL);
  KT_EXPECT_EQ(t, link_body(m.mnt, "self", body, sizeof(body)), -EINVAL);
  // Following the link reaches the target's file.
  struct path p;
  // link_body looks up the link itself; with LF_FOLLOW the walk has to resolve "../x/y" from a/b
  // and arrive at y.
  KT_ASSERT_EQ(t, lookup(m.mnt, "a/b/link", &p, LF_FOLLOW), 0);
  KT_EXPECT_TRUE(t, kernfs_node_of_dentry(p.dentry) == y);
  path_put(&p);
}

void t_file_handles(struct ktest *t) {
  mounted m(KERNFS_TREE_EXPORT_HANDLES);
  KT_ASSERT_TRUE(t, !IS_ERR(m.tree));
  struct kernfs_node *d = mkdir(m.root(), "d"), *f = mkfile(d, "f");
  KT_ASSERT_TRUE(t, !IS_ERR(d) && !IS_ERR(f));
  KT_ASSERT_TRUE(t, m.mount());
  struct super_block *sb = m.mnt->mnt_sb;
  const struct export_ops *ops = (const struct export_ops *)sb->s_export_op;
  KT_ASSERT_TRUE(t, ops != nullptr);
  struct path p;
  KT_ASSERT_EQ(t, lookup(m.mnt, "d/f", &p), 0);

  struct fid fid = {};
  // Lengths are in 32-bit words. One word is too few for a 64-bit node id, so the encoder refuses
  // and reports the 2 it needs.
  int len = 1;
  KT_EXPECT_EQ(t, ops->encode_fh(d_inode(p.dentry), fid.raw, &len, nullptr), FILEID_INVALID);
  KT_EXPECT_EQ(t, len, 2);
  // More room than needed: the encoder has to lower the length to the words it used.
  len = 4;
  KT_EXPECT_EQ(t, ops->encode_fh(d_inode(p.dentry), fid.raw, &len, nullptr), FILEID_KERNFS);
  KT_EXPECT_EQ(t, len, 2);
  // The low half of the id is in word 0 and the high half in word 1; the cases below change the
  // halves separately.
  KT_EXPECT_EQ(t, ((u64)fid.raw[1] << 32) | fid.raw[0], f->node_id);

  struct handle_case {
    u32 w0, w1;
    int type, len;
    bool parent;
    struct kernfs_node *want;  // null: no entry
    long error;
  };
  // Three outcomes are told apart: an entry, a null for a handle that is too short or of a foreign
  // type, and -ESTALE for one that is well formed but whose generation is off by one. The same
  // words decode under both accepted types, and the parent call on f's handle yields d.
  const handle_case cases[] = {
      {fid.raw[0], fid.raw[1], FILEID_KERNFS, 2, false, f, 0},
      {fid.raw[0], 0, FILEID_KERNFS, 2, false, f, 0},           // generation 0 matches
      {fid.raw[0], fid.raw[1] + 1, FILEID_KERNFS, 2, false, nullptr, -ESTALE},
      {fid.raw[0], fid.raw[1], FILEID_INO32_GEN, 2, false, f, 0},
      {fid.raw[0], fid.raw[1], FILEID_KERNFS, 2, true, d, 0},
      {fid.raw[0], fid.raw[1], FILEID_KERNFS, 1, false, nullptr, 0},  // too short
      {fid.raw[0], fid.raw[1], 3, 2, false, nullptr, 0},              // unknown type
  };
  for (const handle_case &k : cases) {
    struct fid h = {};
    h.raw[0] = k.w0;
    h.raw[1] = k.w1;
    struct dentry *de = k.parent ? ops->fh_to_parent(sb, &h, k.len, k.type) : ops->fh_to_dentry(sb, &h, k.len, k.type);
    // A null and an error pointer both leave got null; err then tells them apart, being 0 for the
    // null.
    struct kernfs_node *got = !IS_ERR_OR_NULL(de) ? kernfs_node_of_dentry(de) : nullptr;
    long err = IS_ERR(de) ? PTR_ERR(de) : 0;
    if (got != k.want || err != k.error)
      KT_FAIL(t, "handle %#x:%#x type %d len %d: node %p error %ld", k.w0, k.w1, k.type, k.len, got, err);
    // The decoded entry comes with a reference that is the caller's to drop.
    if (!IS_ERR_OR_NULL(de)) dput(de);
  }
  struct dentry *up = ops->get_parent(p.dentry);
  KT_EXPECT_TRUE(t, !IS_ERR(up) && kernfs_node_of_dentry(up) == d);
  if (!IS_ERR(up)) dput(up);
  path_put(&p);
}

void t_instances_per_tag(struct ktest *t) {
  struct kernfs_tree *tree = kernfs_tree_create(nullptr, 0, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(tree));
  // Just the addresses serve as tags; the values are not used.
  static int tag_a, tag_b;
  struct kernfs_node *ns = mkdir(tree->root_node, "ns");
  KT_ASSERT_TRUE(t, !IS_ERR(ns));
  // Enabled while the directory is still empty, before the tagged files go in.
  kernfs_enable_ns(ns);
  KT_ASSERT_TRUE(t, !IS_ERR(mkfile(ns, "in_a", &tag_a)));
  KT_ASSERT_TRUE(t, !IS_ERR(mkfile(ns, "in_b", &tag_b)));
  bool new_sb;
  struct mount *a1 = mount_tree(tree, &tag_a, &new_sb);
  KT_ASSERT_TRUE(t, !IS_ERR(a1));
  KT_EXPECT_TRUE(t, new_sb);
  struct mount *a2 = mount_tree(tree, &tag_a, &new_sb);
  // Passes no flag, so new_sb below still holds the answer of the second mount for tag_a, which
  // must have reused the first one's instance.
  struct mount *b = mount_tree(tree, &tag_b, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(a2) && !IS_ERR(b));
  KT_EXPECT_FALSE(t, new_sb);
  KT_EXPECT_TRUE(t, a1->mnt_sb == a2->mnt_sb);
  KT_EXPECT_TRUE(t, a1->mnt_sb != b->mnt_sb);
  KT_EXPECT_EQ(t, a1->mnt_sb->s_magic, KERNFS_TEST_MAGIC);
  KT_EXPECT_TRUE(t, kernfs_tree_of_superblock(a1->mnt_sb) == tree);
  KT_EXPECT_TRUE(t, kernfs_mount_ns_tag(b->mnt_sb) == &tag_b);
  // Each instance shows the entries of its own tag.
  char names[128];
  KT_EXPECT_EQ(t, list_dir(a1, "ns", names, sizeof(names)), 3);
  KT_EXPECT_STREQ(t, names, ". .. in_a ");
  KT_EXPECT_EQ(t, list_dir(b, "ns", names, sizeof(names)), 3);
  KT_EXPECT_STREQ(t, names, ". .. in_b ");
  struct path p;
  // The name exists in the tree, but under the other tag, so through this mount it has to look
  // absent. A failed lookup leaves no path to put.
  KT_EXPECT_EQ(t, lookup(b, "ns/in_a", &p), -ENOENT);
  KT_EXPECT_EQ(t, lookup(b, "ns/in_b", &p), 0);
  path_put(&p);
  // a1 and a2 share one superblock, which goes when the second of them is unmounted.
  unmount(a1);
  unmount(a2);
  unmount(b);
  // Holds only once both superblocks are gone, and is checked before the tree that owns the list
  // is destroyed.
  KT_EXPECT_TRUE(t, list_empty(&tree->supers));
  kernfs_tree_destroy(tree);
}

void t_attributes(struct ktest *t) {
  mounted m;
  KT_ASSERT_TRUE(t, !IS_ERR(m.tree));
  struct kernfs_node *d = mkdir(m.root(), "d"), *f = mkfile(d, "f", nullptr, 123);
  KT_ASSERT_TRUE(t, !IS_ERR(d) && !IS_ERR(f) && !IS_ERR(mkdir(d, "s1")) && !IS_ERR(mkdir(d, "s2")));
  KT_ASSERT_TRUE(t, !IS_ERR(kernfs_make_dir(m.root(), "owned", 0700, 7, 8, nullptr, nullptr)));
  KT_ASSERT_TRUE(t, m.mount());
  struct stat_case {
    const char *path;
    u16 mode;
    u32 nlink;
    loff_t size;
    u32 uid, gid;
  };
  // A directory has 2 links plus one per child directory, and files add none: d holds s1, s2 and
  // f, which makes 4; the root holds d and owned, also 4; owned is empty and stays at 2.
  static const stat_case cases[] = {
      {"d", S_IFDIR | 0755, 4, 0, 0, 0},  // two child directories
      {"d/f", S_IFREG | 0644, 1, 123, 0, 0},
      {"owned", S_IFDIR | 0700, 2, 0, 7, 8},
      {"", S_IFDIR | 0555, 4, 0, 0, 0},
  };
  for (const stat_case &c : cases) {
    struct path p;
    struct stat_record st;
    // LF_EMPTY lets the empty path of the last case stand for the mount's root.
    KT_ASSERT_EQ(t, lookup(m.mnt, c.path, &p, LF_EMPTY), 0);
    KT_EXPECT_EQ(t, vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
    if (st.mode != c.mode || st.nlink != c.nlink || st.size != c.size || st.uid != c.uid || st.gid != c.gid ||
        st.ino != kernfs_ino(kernfs_node_of_dentry(p.dentry)))
      KT_FAIL(t, "%s: mode %o nlink %u size %lld owner %u:%u", c.path, st.mode, st.nlink, (long long)st.size, st.uid,
              st.gid);
    path_put(&p);
  }
  // A change through the VFS lands in the node.
  struct path p;
  KT_ASSERT_EQ(t, lookup(m.mnt, "d/f", &p), 0);
  struct attr_request attr = {};
  attr.valid = AR_UID | AR_GID | AR_MODE;
  attr.uid = 42;
  attr.gid = 43;
  attr.mode = S_IFREG | 0600;
  // notify_change must be called with the inode locked.
  inode_lock(d_inode(p.dentry));
  KT_EXPECT_EQ(t, notify_change(p.dentry, &attr, nullptr), 0);
  inode_unlock(d_inode(p.dentry));
  path_put(&p);
  // mkfile gave f owner 0:0 and mode 0644, so the values checked below can only have come through
  // notify_change.
  KT_ASSERT_TRUE(t, f->attrs != nullptr);
  KT_EXPECT_EQ(t, f->attrs->owner_uid, 42u);
  KT_EXPECT_EQ(t, f->attrs->owner_gid, 43u);
  KT_EXPECT_EQ(t, f->mode, (u16)(S_IFREG | 0600));
}

// ---- extended attributes --------------------------------------------------------------------------

const struct xattr_ns_handler *handler_for(struct super_block *sb, const char *prefix) {
  // The superblock's table is an array of pointers ended by a null one.
  for (const struct xattr_ns_handler *const *h = (const struct xattr_ns_handler *const *)sb->s_xattr_handlers; *h;
       h++)
    if (!strcmp((*h)->prefix, prefix)) return *h;
  return nullptr;
}

// The handler's set with the full name, as the VFS would call it.
int xset(const struct xattr_ns_handler *h, struct path *p, const char *name, const void *value, size_t size,
         int flags = 0) {
  // The handler takes the name without its prefix: "user.a" is passed as "a". The name must begin
  // with h's prefix, since its length is skipped unchecked.
  return h->set(h, p->dentry, d_inode(p->dentry), name + strlen(h->prefix), value, size, flags);
}

// A null buf with size 0 asks for the length of the value alone.
int xget(const struct xattr_ns_handler *h, struct path *p, const char *name, void *buf, size_t size) {
  return h->get(h, p->dentry, d_inode(p->dentry), name + strlen(h->prefix), buf, size);
}

void t_xattr_limits(struct ktest *t) {
  mounted m(KERNFS_TREE_USER_XATTR);
  KT_ASSERT_TRUE(t, !IS_ERR(m.tree));
  struct kernfs_node *big = mkfile(m.root(), "big"), *many = mkfile(m.root(), "many");
  KT_ASSERT_TRUE(t, !IS_ERR(big) && !IS_ERR(many));
  KT_ASSERT_TRUE(t, m.mount());
  const struct xattr_ns_handler *user = handler_for(m.mnt->mnt_sb, "user.");
  const struct xattr_ns_handler *trusted = handler_for(m.mnt->mnt_sb, "trusted.");
  KT_ASSERT_TRUE(t, user && trusted);
  struct path p;
  KT_ASSERT_EQ(t, lookup(m.mnt, "big", &p), 0);
  // 65536 bytes is the most the VFS allows for one value, so reaching the limit on the total takes
  // two attributes.
  char *value = (char *)kzalloc(65536, GFP_KERNEL);
  KT_ASSERT_TRUE(t, value != nullptr);

  // 131072 bytes of values fit; one byte more does not, and leaves the totals.
  KT_EXPECT_EQ(t, xset(user, &p, "user.a", value, 65536), 0);
  KT_EXPECT_EQ(t, xset(user, &p, "user.b", value, 65536), 0);
  KT_EXPECT_EQ(t, xset(user, &p, "user.c", value, 1), -ENOSPC);
  KT_EXPECT_EQ(t, atomic_read(&big->attrs->user_xattr_count), 2);
  KT_EXPECT_EQ(t, atomic_read(&big->attrs->user_xattr_bytes), 131072);
  // The refused attribute must not be left behind half made.
  KT_EXPECT_EQ(t, xget(user, &p, "user.c", nullptr, 0), -ENODATA);
  KT_EXPECT_EQ(t, xget(user, &p, "user.b", nullptr, 0), 65536);
  // Removing gives the room back.
  KT_EXPECT_EQ(t, xset(user, &p, "user.b", nullptr, 0, XATTR_REPLACE), 0);
  KT_EXPECT_EQ(t, atomic_read(&big->attrs->user_xattr_bytes), 65536);
  KT_EXPECT_EQ(t, atomic_read(&big->attrs->user_xattr_count), 1);
  // A replacement keeps the count and counts the new size.
  KT_EXPECT_EQ(t, xset(user, &p, "user.a", "v2", 2, XATTR_REPLACE), 0);
  KT_EXPECT_EQ(t, atomic_read(&big->attrs->user_xattr_count), 1);
  KT_EXPECT_EQ(t, atomic_read(&big->attrs->user_xattr_bytes), 2);
  char buf[4];
  KT_EXPECT_EQ(t, xget(user, &p, "user.a", buf, sizeof(buf)), 2);
  KT_EXPECT_EQ(t, memcmp(buf, "v2", 2), 0);
  // The value has 2 bytes: a buffer of 1 gets an error, not a cut value.
  KT_EXPECT_EQ(t, xget(user, &p, "user.a", buf, 1), -ERANGE);
  // Trusted attributes are not counted; the names are listed.
  KT_EXPECT_EQ(t, xset(trusted, &p, "trusted.t", "x", 1), 0);
  KT_EXPECT_EQ(t, atomic_read(&big->attrs->user_xattr_count), 1);
  char names[64];
  ssize_t n = d_inode(p.dentry)->i_op->listxattr(p.dentry, names, sizeof(names));
  // The list holds full names with their terminators, which sizeof counts too: 10 + 7 = 17 bytes.
  KT_EXPECT_EQ(t, n, (ssize_t)sizeof("trusted.t") + (ssize_t)sizeof("user.a"));
  path_put(&p);

  // The 129th "user." attribute is refused.
  KT_ASSERT_EQ(t, lookup(m.mnt, "many", &p), 0);
  char name[16];
  int err = 0;
  // Stops at the first failure, so err at 0 afterwards means that all 128 were stored.
  for (int i = 0; i < 128 && !err; i++) {
    snprintf(name, sizeof(name), "user.n%d", i);
    err = xset(user, &p, name, "v", 1);
  }
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_EQ(t, xset(user, &p, "user.n128", "v", 1), -ENOSPC);
  KT_EXPECT_EQ(t, atomic_read(&many->attrs->user_xattr_count), 128);
  // One byte per value keeps the total far below the byte limit, so the refusal above comes from
  // the count.
  KT_EXPECT_EQ(t, atomic_read(&many->attrs->user_xattr_bytes), 128);
  path_put(&p);
  kfree(value);

  // Without the tree's permission "user." attributes are not supported.
  mounted plain;
  KT_ASSERT_TRUE(t, !IS_ERR(plain.tree) && !IS_ERR(mkfile(plain.root(), "f")) && plain.mount());
  KT_ASSERT_EQ(t, lookup(plain.mnt, "f", &p), 0);
  // The "user." handler is present on this mount too. Setting is refused outright, while reading
  // just finds no such attribute.
  KT_EXPECT_EQ(t, xset(handler_for(plain.mnt->mnt_sb, "user."), &p, "user.a", "v", 1), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, xget(handler_for(plain.mnt->mnt_sb, "user."), &p, "user.a", nullptr, 0), -ENODATA);
  path_put(&p);
}

// The callback answers 0 or an error, so the new node's pointer is folded into that; the parent
// directory keeps the node.
int tree_mkdir(struct kernfs_node *parent, const char *name, u16 mode) {
  return PTR_ERR_OR_ZERO(kernfs_make_dir(parent, name, mode, 0, 0, nullptr, nullptr));
}
const struct kernfs_tree_ops mkdir_only = {.mkdir = tree_mkdir};

// The same mkdir call goes to a tree without operations, which must refuse it with -EPERM, and to
// one whose operations make the directory.
void t_directory_calls(struct ktest *t) {
  struct kernfs_tree *trees[2] = {kernfs_tree_create(nullptr, 0, nullptr), kernfs_tree_create(&mkdir_only, 0, nullptr)};
  const int want[2] = {-EPERM, 0};
  for (int i = 0; i < 2; i++) {
    KT_ASSERT_TRUE(t, !IS_ERR(trees[i]));
    struct mount *mnt = mount_tree(trees[i]);
    KT_ASSERT_TRUE(t, !IS_ERR(mnt));
    struct dentry *root = mnt->mnt_root;
    // A fresh entry without an inode, as the VFS would hand to mkdir for a name that does not
    // exist yet.
    struct dentry *child = d_alloc_name(root, "made");
    KT_ASSERT_TRUE(t, child != nullptr);
    // The inode operation is called directly, so the test takes the parent's lock that the VFS
    // would hold around it.
    inode_lock(d_inode(root));
    KT_EXPECT_EQ(t, d_inode(root)->i_op->mkdir(d_inode(root), child, 0750), want[i]);
    inode_unlock(d_inode(root));
    dput(child);
    // Looks in the tree and not through the mount, so it shows whether the callback really made
    // the node.
    struct kernfs_node *made = kernfs_find_and_get(trees[i]->root_node, "made");
    KT_EXPECT_EQ(t, made != nullptr, want[i] == 0);
    kernfs_put(made);
    unmount(mnt);
    kernfs_tree_destroy(trees[i]);
  }
}

// Cached entries follow the tree: a moved node is found under its new
// name only, a removed one no more, a new one where a miss was cached;
// a node's entry is reached from the root; paths are shown escaped.
void t_cached_entries(struct ktest *t) {
  mounted m;
  KT_ASSERT_TRUE(t, !IS_ERR(m.tree));
  // The space in "e b" is there for the escaped path at the end.
  struct kernfs_node *d = mkdir(m.root(), "d"), *e = mkdir(m.root(), "e b"), *f = mkfile(d, "f");
  KT_ASSERT_TRUE(t, !IS_ERR(d) && !IS_ERR(e) && !IS_ERR(f));
  KT_ASSERT_TRUE(t, m.mount());
  struct path p;
  // Brings d/f into the entry cache. Without this the lookup after the move would find nothing
  // cached, and would not show that a stale entry is dropped.
  KT_ASSERT_EQ(t, lookup(m.mnt, "d/f", &p), 0);
  path_put(&p);
  KT_EXPECT_EQ(t, kernfs_move_node(f, d, "g", nullptr), 0);
  KT_EXPECT_EQ(t, lookup(m.mnt, "d/f", &p), -ENOENT);
  KT_ASSERT_EQ(t, lookup(m.mnt, "d/g", &p), 0);
  KT_EXPECT_TRUE(t, kernfs_node_of_dentry(p.dentry) == f);
  path_put(&p);
  // This time the parent changes and the name stays, so a check of the name alone would still
  // accept the cached d/g.
  KT_EXPECT_EQ(t, kernfs_move_node(f, e, "g", nullptr), 0);
  KT_EXPECT_EQ(t, lookup(m.mnt, "d/g", &p), -ENOENT);
  KT_ASSERT_EQ(t, lookup(m.mnt, "e b/g", &p), 0);
  path_put(&p);
  // Leaves a cached miss for "new"; making the file must then end that miss.
  KT_EXPECT_EQ(t, lookup(m.mnt, "d/new", &p), -ENOENT);
  KT_ASSERT_TRUE(t, !IS_ERR(mkfile(d, "new")));
  KT_EXPECT_EQ(t, lookup(m.mnt, "d/new", &p), 0);
  path_put(&p);
  kernfs_remove_child(d, "new", nullptr);
  KT_EXPECT_EQ(t, lookup(m.mnt, "d/new", &p), -ENOENT);

  struct dentry *de = kernfs_node_to_dentry(f, m.mnt->mnt_sb);
  KT_ASSERT_TRUE(t, !IS_ERR(de));
  KT_EXPECT_TRUE(t, kernfs_node_of_dentry(de) == f);
  // After both moves f is at "e b/g", so the walk from the root has to use its present parent and
  // name.
  KT_EXPECT_STREQ(t, (const char *)de->d_name.name, "g");
  dput(de);
  // For the root there is nothing to walk: the answer is the mount's own root entry, again with a
  // reference to drop.
  de = kernfs_node_to_dentry(m.root(), m.mnt->mnt_sb);
  KT_EXPECT_TRUE(t, de == m.mnt->mnt_root);
  dput(de);

  static char shown[64];
  struct seq_file sf = {};
  sf.buf = shown;
  // One byte less than the array, so that shown[sf.count] is inside it even when the text fills
  // the buffer.
  sf.size = sizeof(shown) - 1;
  KT_ASSERT_EQ(t, lookup(m.mnt, "e b", &p), 0);
  KT_EXPECT_EQ(t, m.mnt->mnt_sb->s_op->show_path(&sf, p.dentry), 0);
  shown[sf.count] = 0;
  // The space is character 32, which is 040 in octal; the slash between names stays as it is.
  KT_EXPECT_STREQ(t, shown, "/e\\040b");
  path_put(&p);
}

// ---- change notification --------------------------------------------------------------------------

int modify_deliveries;
// Other events may reach the mark as well, so the mask is checked before counting.
int count_delivery(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir,
                   const struct hashed_name *name, u32 cookie) {
  if (mask & FSN_MODIFY) modify_deliveries++;
  return 0;
}
void free_watch(struct fsnotify_mark *mark) { kfree(mark); }
void free_watch_event(struct fsnotify_event *event) { kfree(event); }
// Filled by position: the second entry takes deliveries, and the last two free an event and a
// mark.
const struct fsnotify_ops watch_ops = {nullptr, count_delivery, nullptr, nullptr, free_watch_event, free_watch};

// A change announced on a node reaches the watchers of its inode in every
// mounted instance of the tree.
void t_notify_reaches_every_instance(struct ktest *t) {
  struct kernfs_tree *tree = kernfs_tree_create(nullptr, 0, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(tree));
  // f carries no tag and shows in both mounts; the tags are there to make the mounts two separate
  // instances.
  static int tag_a, tag_b;
  struct kernfs_node *f = mkfile(tree->root_node, "f");
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  struct mount *mnts[2] = {mount_tree(tree, &tag_a), mount_tree(tree, &tag_b)};
  KT_ASSERT_TRUE(t, !IS_ERR(mnts[0]) && !IS_ERR(mnts[1]) && mnts[0]->mnt_sb != mnts[1]->mnt_sb);
  struct fsnotify_group *group = fsnotify_alloc_group(&watch_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(group));
  struct path p[2];
  for (int i = 0; i < 2; i++) {
    // The path is held to the end of the test, which keeps this instance's inode, and so the mark
    // on it, in memory.
    KT_ASSERT_EQ(t, lookup(mnts[i], "f", &p[i]), 0);
    auto *mark = (struct fsnotify_mark *)kmalloc(sizeof(struct fsnotify_mark), GFP_KERNEL);
    KT_ASSERT_TRUE(t, mark != nullptr);
    fsnotify_init_mark(mark, group);
    mark->mask = FSN_MODIFY;
    KT_EXPECT_EQ(t, fsnotify_add_mark(mark, &d_inode(p[i].dentry)->i_fsnotify_marks, FSN_OBJ_INODE, false, nullptr),
                 0);
    // Drops the reference from fsnotify_init_mark; the attached mark stays alive through the inode
    // and the group.
    fsnotify_put_mark(mark);
  }
  modify_deliveries = 0;
  flush_workqueue(system_wq);
  kernfs_notify(f);
  // kernfs_notify only queues the work, so the count can be read once the queue has run dry.
  flush_workqueue(system_wq);
  // One delivery per superblock; a notification that stopped at the first instance would give 1.
  KT_EXPECT_EQ(t, modify_deliveries, 2);
  // The marks are taken off while both inodes are still held by the paths below.
  fsnotify_group_destroy(group);
  for (int i = 0; i < 2; i++) {
    // The path has to go first, since it holds a reference on the mount about to be taken away.
    path_put(&p[i]);
    unmount(mnts[i]);
  }
  kernfs_tree_destroy(tree);
}

const struct ktest_case kernfs_inode_cases[] = {
    KTEST_CASE(t_listing_in_tiny_steps),
    KTEST_CASE(t_link_bodies),
    KTEST_CASE(t_file_handles),
    KTEST_CASE(t_instances_per_tag),
    KTEST_CASE(t_attributes),
    KTEST_CASE(t_xattr_limits),
    KTEST_CASE(t_directory_calls),
    KTEST_CASE(t_cached_entries),
    KTEST_CASE(t_notify_reaches_every_instance),
};

} // namespace

KTEST_SUITE(kernfs_inode, kernfs_inode_cases);
