// Tests of the path walk on walk-filesystem instances: the component hash,
// link limits within one walk and over nested walks, deep link nesting,
// trailing slashes, "..", scoped walks, empty names, revalidation answers
// in both modes, weak revalidation with its third attempt, link bodies in
// the page cache, magic links and the flags that forbid links or crossing.
#include "walkfs.h"
#include "file_fixture.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_struct.h"
#include "nolvo/gfp.h"
#include "nolvo/mm.h"
#include "nolvo/pagemap.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../namei_internal.h"

using namespace walkfs;

namespace {

// Links name0 .. name{n-1}, each to the next, the last to `target`.
bool link_chain(struct dentry *dir, const char *prefix, int n, const char *target) {
  char name[16], body[16];
  for (int i = 0; i < n; i++) {
    snprintf(name, sizeof(name), "%s%d", prefix, i);
    if (i + 1 < n)
      snprintf(body, sizeof(body), "%s%d", prefix, i + 1);
    else
      strscpy(body, target, sizeof(body));
    if (!symlink(dir, name, body)) return false;
  }
  return true;
}

void set_pwd(struct mount *mnt, struct dentry *d) {
  struct path p = {mnt, d};
  fs_struct_set_pwd(current_task->fs, &p);
}

void set_root(struct mount *mnt, struct dentry *d) {
  struct path p = {mnt, d};
  fs_struct_set_root(current_task->fs, &p);
}

} // namespace

// The one-pass component hash equals full_name_hash at every alignment and
// length, stopping at "/" and at the end.
static void t_component_hash(struct ktest *t) {
  static u32 buf[32];
  char *base = (char *)buf;
  int salt_obj;
  for (int off = 0; off < 4; off++) {
    for (int len = 1; len <= 24; len++) {
      const char ends[] = {'/', '\0'};
      for (char end : ends) {
        memset(buf, 0, sizeof(buf));
        char *name = base + off;
        for (int i = 0; i < len; i++) name[i] = (char)('a' + (i * 7 + off) % 26);
        name[len] = end;
        name[len + 1] = 'z';
        u64 hl = hash_component(&salt_obj, name);
        KT_EXPECT_EQ(t, (u32)(hl >> 32), (u32)len);
        KT_EXPECT_EQ(t, (u32)hl, full_name_hash(&salt_obj, name, len));
      }
    }
  }
}

// 40 links resolve and 41 fail with -ELOOP, also when some are followed
// by a walk nested inside another (the budget is the task's).
namespace {
int nested_err;
const char *nested_body;
const char *nested_name;
const char *nesting_hook(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  if (!dentry) return (const char *)ERR_PTR(-ECHILD);
  struct path p;
  nested_err = kern_path(nested_name, LF_FOLLOW, &p);
  if (!nested_err) path_put(&p);
  return nested_body;
}
} // namespace

static void t_link_limits(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *target = mkfile(w.root, "target");
  KT_ASSERT_TRUE(t, target && link_chain(w.root, "c", 41, "target"));
  KT_ASSERT_TRUE(t, hook_link(w.root, "nest"));
  int err;
  KT_EXPECT_EQ(t, walk_result("c1", LF_FOLLOW, &err), target);  // 40 links
  KT_EXPECT_EQ(t, err, 0);
  walk_result("c0", LF_FOLLOW, &err);  // 41
  KT_EXPECT_EQ(t, err, -ELOOP);
  KT_EXPECT_TRUE(t, current_walk() == nullptr);

  ctl.link_hook = nesting_hook;
  struct {
    const char *nested, *body;
    int nested_result, result;
  } const cases[] = {
      {"c21", "c22", 0, 0},            // 1 + 20 + 19
      {"c21", "c21", 0, -ELOOP},       // 1 + 20 + 20
      {"c1", "target", -ELOOP, 0},     // the nested walk alone exceeds: 1 + 40
      {"c2", "target", 0, 0},          // 1 + 39
  };
  for (const auto &c : cases) {
    nested_name = c.nested;
    nested_body = c.body;
    nested_err = 1;
    struct dentry *d = walk_result("nest", LF_FOLLOW, &err);
    KT_EXPECT_EQ(t, nested_err, c.nested_result);
    KT_EXPECT_EQ(t, err, c.result);
    if (!c.result) KT_EXPECT_EQ(t, d, target);
  }
}

// An attempt that fails after following links leaves the budget of the
// next one whole: 39 links resolve after a lockless attempt that could
// not turn its state into references.
static void t_link_budget_per_attempt(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  // No access-time update may end the lockless attempt early.
  w.root->d_sb->s_flags |= SB_NOATIME;
  struct dentry *target = mkfile(w.root, "target");
  KT_ASSERT_TRUE(t, target && link_chain(w.root, "k", 39, "target"));
  struct reval r = {-ECHILD, 1, 0, 0, true};
  revalidate_with(target, &r);
  int err;
  KT_EXPECT_EQ(t, walk_result("k0", LF_FOLLOW, &err), target);
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_EQ(t, r.rcu_calls, 1u);
  KT_EXPECT_EQ(t, r.ref_calls, 1u);
}

// Links nested four deep inside bodies (beyond the two embedded levels)
// resolve, in lockless mode without leaving it for the array.
static void t_deep_link_nesting(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *d = mkdir(w.root, "d");
  struct dentry *f = mkfile(d, "f");
  KT_ASSERT_TRUE(t, symlink(w.root, "m1", "m2/.") && symlink(w.root, "m2", "m3/.") &&
                        symlink(w.root, "m3", "m4/.") && symlink(w.root, "m4", "d"));
  int err;
  KT_EXPECT_EQ(t, walk_result("m1/f", 0, &err), f);
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_EQ(t, walk_result("m2/f", LF_FOLLOW, &err), f);
}

// a/b/ fails with -ENOTDIR when b is a file and follows b without
// LF_FOLLOW when it is a link to a directory.
static void t_trailing_slash(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *a = mkdir(w.root, "a");
  mkfile(a, "file");
  struct dentry *sub = mkdir(a, "sub");
  struct dentry *lsub = symlink(a, "lsub", "sub");
  KT_ASSERT_TRUE(t, sub && lsub);
  const struct walk_case cases[] = {
      {"a/file/", 0, nullptr, -ENOTDIR},
      {"a/file//", LF_FOLLOW, nullptr, -ENOTDIR},
      {"a/lsub/", 0, sub, 0},
      {"a/lsub", 0, lsub, 0},
      {"a/lsub", LF_FOLLOW, sub, 0},
      {"a/sub/", 0, sub, 0},
      {"a/lsub/.", 0, sub, 0},
      {"a/missing/", 0, nullptr, -ENOENT},
      {"a/file/x", 0, nullptr, -ENOTDIR},
      {"a/lsub", LF_DIRECTORY, nullptr, -ENOTDIR},
  };
  check_walks(t, cases);
}

// ".." stays at the task's root and climbs from a mount's root to the
// parent of its mountpoint.
static void t_dotdot(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *m = mkdir(w.root, "m");
  struct dentry *jail = mkdir(w.root, "jail");
  struct dentry *cell = mkdir(jail, "cell");
  struct mount *inner = new_mount();
  KT_ASSERT_TRUE(t, m && cell && !IS_ERR(inner));
  struct dentry *inner_root = inner->mnt_root;
  struct dentry *deep = mkdir(inner_root, "deep");
  KT_ASSERT_EQ(t, attach(inner, w.mnt, m), 0);
  const struct walk_case cases[] = {
      {"/..", 0, w.root, 0},         {"../..", 0, w.root, 0},        {"m", 0, inner_root, 0},
      {"m/..", 0, w.root, 0},        {"m/deep/../..", 0, w.root, 0}, {"m/deep/..", 0, inner_root, 0},
      {"/m/deep/../../jail/cell/..", 0, jail, 0},
  };
  check_walks(t, cases);
  // A root set inside the tree holds ".." too.
  set_root(w.mnt, jail);
  KT_EXPECT_EQ(t, walk_result("/..", 0), jail);
  KT_EXPECT_EQ(t, walk_result("/cell/../..", 0), jail);
  KT_EXPECT_EQ(t, walk_result("/cell", 0), cell);
  (void)deep;
}

// An automount point mounts when walked through, opened or asked for as a
// directory, not for a plain look at it; LF_DOWN crosses mounts on the start.
static void t_automounts_and_down(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *ap = automount_point(w.root, "auto");
  KT_ASSERT_TRUE(t, ap);
  int err;
  KT_EXPECT_EQ(t, walk_result("auto", 0, &err), ap);
  KT_EXPECT_EQ(t, ctl.automounts, 0u);
  struct path p;
  KT_ASSERT_EQ(t, kern_path("auto/x", 0, &p), 0);
  KT_EXPECT_EQ(t, ctl.automounts, 1u);
  struct mount *m = p.mnt;
  KT_EXPECT_NE(t, m, w.mnt);
  KT_EXPECT_TRUE(t, m->mnt_flags & mnt_auto_submount);
  path_put(&p);
  // Mounted now: crossed without asking again.
  KT_ASSERT_EQ(t, kern_path("auto", 0, &p), 0);
  KT_EXPECT_TRUE(t, p.mnt == m && p.dentry == m->mnt_root);
  path_put(&p);
  KT_EXPECT_EQ(t, ctl.automounts, 1u);

  struct dentry *ap2 = automount_point(w.root, "auto2");
  KT_ASSERT_TRUE(t, ap2);
  KT_ASSERT_EQ(t, kern_path("auto2", LF_AUTOMOUNT, &p), 0);
  KT_EXPECT_EQ(t, ctl.automounts, 2u);
  KT_EXPECT_NE(t, p.mnt, w.mnt);
  path_put(&p);

  // Starting on a mountpoint: LF_DOWN crosses it first.
  set_pwd(w.mnt, ap);
  KT_ASSERT_EQ(t, lookup_path_at(AT_FDCWD, name_copy_from_kernel(""), LF_EMPTY | LF_DOWN, &p, nullptr), 0);
  KT_EXPECT_TRUE(t, p.mnt == m && p.dentry == m->mnt_root);
  path_put(&p);
  KT_ASSERT_EQ(t, lookup_path_at(AT_FDCWD, name_copy_from_kernel(""), LF_EMPTY, &p, nullptr), 0);
  KT_EXPECT_TRUE(t, p.mnt == w.mnt && p.dentry == ap);
  path_put(&p);
}

// Scoped walks: LF_BENEATH refuses "../" and absolute names with -EXDEV;
// LF_IN_ROOT starts absolute names (and absolute link bodies) at the start.
static void t_scoped_walks(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *dir = mkdir(w.root, "dir");
  struct dentry *sub = mkdir(dir, "sub");
  mkfile(w.root, "outside");
  symlink(dir, "abs", "/sub");
  symlink(dir, "up", "../outside");
  struct dentry *m = mkdir(dir, "m");
  struct mount *inner = new_mount();
  KT_ASSERT_TRUE(t, sub && m && !IS_ERR(inner));
  KT_ASSERT_EQ(t, attach(inner, w.mnt, m), 0);
  set_pwd(w.mnt, dir);
  const struct walk_case cases[] = {
      {"../outside", LF_BENEATH, nullptr, -EXDEV},
      {"/outside", LF_BENEATH, nullptr, -EXDEV},
      {"up", LF_BENEATH | LF_FOLLOW, nullptr, -EXDEV},
      {"sub/..", LF_BENEATH, dir, 0},
      {"sub", LF_BENEATH, sub, 0},
      {"/sub", LF_IN_ROOT, sub, 0},
      {"..", LF_IN_ROOT, dir, 0},
      {"../../sub", LF_IN_ROOT, sub, 0},
      {"abs", LF_IN_ROOT | LF_FOLLOW, sub, 0},
      {"m", LF_NO_XDEV, nullptr, -EXDEV},
      {"m", 0, inner->mnt_root, 0},
      {"/outside", 0, nullptr, 0},
  };
  check_walks(t, cases);
}

// An empty name is refused unless LF_EMPTY is given; with it the result is
// the starting directory.
static void t_empty_names(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *dir = mkdir(w.root, "dir");
  set_pwd(w.mnt, dir);
  ktest_user_window uw(t, 0x40000000);
  if (!uw) return;
  uw.obj<char>(0) = '\0';
  const char __user *empty = (const char __user *)uw.user(0);
  struct path p;
  int is_empty = 0;
  KT_EXPECT_EQ(t, user_path_at_empty(AT_FDCWD, empty, 0, &p, &is_empty), -ENOENT);
  KT_EXPECT_EQ(t, is_empty, 1);
  is_empty = 0;
  KT_ASSERT_EQ(t, user_path_at_empty(AT_FDCWD, empty, LF_EMPTY, &p, &is_empty), 0);
  KT_EXPECT_EQ(t, is_empty, 1);
  KT_EXPECT_EQ(t, p.dentry, dir);
  path_put(&p);
  KT_ASSERT_EQ(t, lookup_path_at(AT_FDCWD, name_copy_from_kernel(""), LF_EMPTY, &p, nullptr), 0);
  KT_EXPECT_EQ(t, p.dentry, dir);
  path_put(&p);
}

// A lockless walk that meets a revalidate answering -ECHILD leaves lockless
// mode, asks again in reference mode and completes in the same attempt
// (the entry before it is revalidated once); an answer of 0 drops the entry
// and the filesystem's lookup finds the name again.
static void t_revalidate_answers(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *p = mkdir(w.root, "p");
  struct dentry *q = mkfile(p, "q");
  struct dentry *stale = mkfile(p, "stale");
  KT_ASSERT_TRUE(t, p && q && stale && hidden_file(p, "stale"));
  struct reval rp = {1, 1, 0, 0}, rq = {-ECHILD, 1, 0, 0}, rs = {0, 0, 0, 0};
  revalidate_with(p, &rp);
  revalidate_with(q, &rq);
  revalidate_with(stale, &rs);
  int err;
  KT_EXPECT_EQ(t, walk_result("p/q", 0, &err), q);
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_EQ(t, rp.rcu_calls, 1u);
  KT_EXPECT_EQ(t, rp.ref_calls, 0u);
  KT_EXPECT_EQ(t, rq.rcu_calls, 1u);
  KT_EXPECT_EQ(t, rq.ref_calls, 1u);
  // A negative answer is the walk's error.
  rq = {-EIO, -EIO, 0, 0};
  walk_result("p/q", 0, &err);
  KT_EXPECT_EQ(t, err, -EIO);
  unsigned int lookups = ctl.lookups;
  struct dentry *fresh = walk_result("p/stale", 0, &err);
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_NE(t, fresh, stale);
  KT_EXPECT_TRUE(t, d_unhashed(stale));
  KT_EXPECT_EQ(t, ctl.lookups, lookups + 1);
  KT_EXPECT_EQ(t, rs.rcu_calls, 1u);
  // The instance no longer finds the dropped entry: its pin goes here.
  dput(stale);
}

// A weak revalidation of 0 after a jump gives -ESTALE, and the third
// attempt (with LF_REVAL) gets its answer.
static void t_weak_revalidate(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *wk = mkdir(w.root, "wk", 0755, D_WEAK);
  mkdir(wk, "sub");
  struct {
    int plain, reval, err;
    unsigned int calls;
  } const cases[] = {
      {1, 1, 0, 1},
      {0, 1, 0, 2},
      {0, 0, -ESTALE, 2},
      {-EIO, 1, -EIO, 1},
  };
  for (const auto &c : cases) {
    ctl.weak_plain = c.plain;
    ctl.weak_reval = c.reval;
    ctl.weak_calls = 0;
    int err;
    struct dentry *d = walk_result("wk/sub/..", 0, &err);
    KT_EXPECT_EQ(t, err, c.err);
    KT_EXPECT_EQ(t, ctl.weak_calls, c.calls);
    if (!c.err) KT_EXPECT_EQ(t, d, wk);
  }
  // Without a jump the final entry is not asked.
  ctl.weak_calls = 0;
  walk_result("wk", 0);
  KT_EXPECT_EQ(t, ctl.weak_calls, 0u);
}

// A page-cache link not yet cached sends the lockless walk to reference
// mode (-ECHILD from page_get_link), which completes; once cached it is
// read lockless.  A body longer than a page's text is cut at 4095 bytes.
static void t_page_links(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *target = mkfile(w.root, "target");
  struct dentry *pl = page_link(w.root, "pl", "target", 6);
  KT_ASSERT_TRUE(t, target && pl);
  struct link_done done = {};
  KT_EXPECT_EQ(t, PTR_ERR(page_get_link(nullptr, d_inode(pl), &done)), -ECHILD);
  KT_EXPECT_EQ(t, walk_result("pl", LF_FOLLOW), target);
  KT_EXPECT_EQ(t, ctl.link_reads, 1u);
  KT_EXPECT_EQ(t, walk_result("pl", LF_FOLLOW), target);
  KT_EXPECT_EQ(t, ctl.link_reads, 1u);
  const char *body = page_get_link(nullptr, d_inode(pl), &done);
  KT_EXPECT_STREQ(t, body, "target");
  link_done_run(&done);

  static char big[4200];
  memset(big, 'a', sizeof(big) - 1);
  struct dentry *lng = page_link(w.root, "long", big, 5000);
  KT_ASSERT_TRUE(t, lng);
  body = page_get_link(lng, d_inode(lng), &done);
  KT_ASSERT_TRUE(t, !(IS_ERR(body)));
  KT_EXPECT_EQ(t, strlen(body), 4095u);
  link_done_run(&done);
  // A negative size (a damaged disk's) cuts the body at 4095 bytes too:
  // the byte before the page is left alone.  The cached page is the second
  // of two so the first's last byte can be watched.
  struct dentry *neg = page_link(w.root, "neg", "target", -1);
  KT_ASSERT_TRUE(t, neg);
  struct page *pair = alloc_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, pair);
  split_page(pair, 1);
  u8 *before = (u8 *)page_address(pair) + PAGE_SIZE - 1;
  *before = 0x5a;
  struct page *cached = pair + 1;
  memset(page_address(cached), 'b', PAGE_SIZE);
  SetPageUptodate(cached);
  KT_ASSERT_EQ(t, add_to_page_cache_lru(cached, d_inode(neg)->i_mapping, 0, GFP_KERNEL), 0);
  unlock_page(cached);
  body = page_get_link(nullptr, d_inode(neg), &done);
  KT_ASSERT_TRUE(t, !(IS_ERR(body)));
  KT_EXPECT_EQ(t, strlen(body), 4095u);
  KT_EXPECT_EQ(t, *before, (u8)0x5a);
  link_done_run(&done);
  truncate_inode_pages(d_inode(neg)->i_mapping, 0);
  put_page(cached);
  __free_page(pair);
  // A stored body reads back through the page cache.
  struct dentry *stored = page_link(w.root, "stored", "", 0);
  KT_ASSERT_TRUE(t, stored);
  KT_EXPECT_EQ(t, page_symlink(d_inode(stored), "target", 7), 0);
  KT_EXPECT_EQ(t, i_size_read(d_inode(stored)), 6);
  KT_EXPECT_EQ(t, walk_result("stored", LF_FOLLOW), target);
  KT_EXPECT_EQ(t, ctl.link_reads, 2u);  // the long body's read, none for the stored one
}

// Magic links move the walk (refused by LF_NO_MAGICLINKS and scoped
// walks); LF_NO_SYMLINKS and nosymfollow mounts refuse every link.
namespace {
struct path magic_target;
const char *magic_hook(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  if (!dentry) return (const char *)ERR_PTR(-ECHILD);
  struct path p = magic_target;
  path_get(&p);
  int err = path_walk_jump_to_link(&p);
  return err ? (const char *)ERR_PTR(err) : nullptr;
}
} // namespace

static void t_magic_and_forbidden_links(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *dir = mkdir(w.root, "dir");
  struct dentry *x = mkfile(dir, "x");
  mkfile(w.root, "target");
  symlink(w.root, "l", "target");
  hook_link(w.root, "magic");
  struct dentry *nsf = mkdir(w.root, "nsf");
  struct mount *inner = new_mount();
  KT_ASSERT_TRUE(t, x && nsf && !IS_ERR(inner));
  symlink(inner->mnt_root, "l", "../target");
  KT_ASSERT_EQ(t, attach(inner, w.mnt, nsf, mnt_nosymfollow), 0);
  magic_target = {w.mnt, dir};
  ctl.link_hook = magic_hook;
  const struct walk_case cases[] = {
      {"magic/x", 0, x, 0},
      {"magic", LF_FOLLOW, dir, 0},
      {"magic/x", LF_NO_MAGICLINKS, nullptr, -ELOOP},
      {"magic/x", LF_BENEATH, nullptr, -EXDEV},
      {"l", LF_FOLLOW | LF_NO_SYMLINKS, nullptr, -ELOOP},
      {"l", LF_NO_SYMLINKS, nullptr, 0},
      {"nsf/l", LF_FOLLOW, nullptr, -ELOOP},
      {"nsf/l", 0, nullptr, 0},
      {"l", LF_FOLLOW, nullptr, 0},
  };
  check_walks(t, cases);
}

// With "protected_symlinks" 1, following another user's link in a sticky,
// world-writable directory fails with -EACCES, unless the directory's owner
// owns the link (or the follower does); the other cases pass.
static void t_protected_symlinks(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *tmp = mkdir(w.root, "tmp", 01777);
  struct dentry *plain = mkdir(w.root, "plain", 0777);
  mkfile(w.root, "target", 0666);
  struct dentry *l1 = symlink(tmp, "l", "../target");
  struct dentry *l2 = symlink(plain, "l", "../target");
  KT_ASSERT_TRUE(t, tmp && l1 && l2);
  d_inode(tmp)->i_uid = 500;
  d_inode(l1)->i_uid = 1001;
  d_inode(l2)->i_uid = 1001;
  int saved = sysctl_protected_symlinks;
  struct {
    int setting;
    u32 follower, dir_owner;
    const char *name;
    int err;
  } const cases[] = {
      {1, 1002, 500, "tmp/l", -EACCES},  {1, 1001, 500, "tmp/l", 0},    {1, 1002, 1001, "tmp/l", 0},
      {0, 1002, 500, "tmp/l", 0},        {1, 1002, 500, "plain/l", 0},
      {1, 1002, 500, "tmp/l/", -EACCES},  // a trailing slash leaves it the final component
  };
  for (const auto &c : cases) {
    sysctl_protected_symlinks = c.setting;
    d_inode(tmp)->i_uid = c.dir_owner;
    int err = 1;
    as(c.follower, 1002, 1002, 0, [&] { walk_result(c.name, LF_FOLLOW, &err); });
    if (!KT_EXPECT_EQ(t, err, c.err)) ktest_note("case %s setting %d follower %u", c.name, c.setting, c.follower);
  }
  sysctl_protected_symlinks = saved;
}

// Search permission is needed on every directory walked through.
static void t_search_permission(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *closed = mkdir(w.root, "closed", 0700);
  mkfile(closed, "f");
  int err = 1;
  as(1001, 1001, 1001, 0, [&] { walk_result("closed/f", 0, &err); });
  KT_EXPECT_EQ(t, err, -EACCES);
  as(1001, 1001, 1001, cap_bit(CAP_DAC_READ_SEARCH), [&] { walk_result("closed/f", 0, &err); });
  KT_EXPECT_EQ(t, err, 0);
  // The directory itself may still be named.
  as(1001, 1001, 1001, 0, [&] { walk_result("closed", 0, &err); });
  KT_EXPECT_EQ(t, err, 0);
}

// Walks from a directory descriptor (path-only ones included): a bad
// descriptor is -EBADF, a file's descriptor serves only an empty name.
static void t_start_descriptor(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  file_fixture::own_table tab(t);
  if (!tab) return;
  struct dentry *dir = mkdir(w.root, "dir");
  struct dentry *sub = mkdir(dir, "sub");
  struct dentry *f = mkfile(w.root, "f");
  KT_ASSERT_TRUE(t, sub && f);
  struct path dp = {w.mnt, dir}, fp = {w.mnt, f};
  int dfd = tab.install(dentry_open(&dp, O_RDONLY | O_DIRECTORY, current_cred()));
  int pfd = tab.install(dentry_open(&dp, O_PATH, current_cred()));
  int ffd = tab.install(dentry_open(&fp, O_RDONLY, current_cred()));
  KT_ASSERT_TRUE(t, dfd >= 0 && pfd >= 0 && ffd >= 0);
  struct {
    int fd;
    const char *name;
    unsigned int flags;
    struct dentry *result;
    int err;
  } const cases[] = {
      {dfd, "sub", 0, sub, 0},         {pfd, "sub/..", 0, dir, 0}, {ffd, "x", 0, nullptr, -ENOTDIR},
      {ffd, "", LF_EMPTY, f, 0},       {900, "sub", 0, nullptr, -EBADF}, {dfd, "/f", 0, f, 0},
      {dfd, "sub", LF_BENEATH, sub, 0}, {dfd, "../f", LF_BENEATH, nullptr, -EXDEV},
  };
  for (const auto &c : cases) {
    struct path p;
    int err = lookup_path_at(c.fd, name_copy_from_kernel(c.name), c.flags, &p, nullptr);
    if (!KT_EXPECT_EQ(t, err, c.err)) ktest_note("case fd %d %s", c.fd, c.name);
    if (!err) {
      KT_EXPECT_EQ(t, p.dentry, c.result);
      path_put(&p);
    }
  }
}

// The parent walk hands out the directory and the last component.
static void t_parent_lookup(struct ktest *t) {
  world w(t);
  if (!w.ok) return;
  struct dentry *a = mkdir(w.root, "a");
  KT_ASSERT_TRUE(t, a);
  struct {
    const char *name;
    struct dentry *parent;
    int type;
    const char *last;
  } const cases[] = {
      {"a/new", a, LAST_NORM, "new"}, {"a/..", a, LAST_DOTDOT, ".."}, {"/", w.root, LAST_ROOT, nullptr},
      {"a/.", a, LAST_DOT, "."},      {"new", w.root, LAST_NORM, "new"},
  };
  for (const auto &c : cases) {
    struct path parent;
    struct hashed_name last;
    int type;
    struct filename *name = lookup_parent_at(AT_FDCWD, name_copy_from_kernel(c.name), 0, &parent, &last, &type);
    if (!KT_EXPECT_FALSE(t, IS_ERR(name))) continue;
    KT_EXPECT_EQ(t, parent.dentry, c.parent);
    KT_EXPECT_EQ(t, type, c.type);
    if (c.last) KT_EXPECT_TRUE(t, last.len == strlen(c.last) && !memcmp(last.name, c.last, last.len));
    path_put(&parent);
    filename_release(name);
  }
  struct path parent;
  struct hashed_name last;
  int type;
  KT_EXPECT_EQ(t, PTR_ERR(lookup_parent_at(AT_FDCWD, name_copy_from_kernel("missing/x"), 0, &parent, &last, &type)),
               -ENOENT);
  struct dentry *d = kern_path_parent_locked("a/made", &parent);
  KT_ASSERT_TRUE(t, !(IS_ERR(d)));
  KT_EXPECT_EQ(t, parent.dentry, a);
  KT_EXPECT_TRUE(t, d_is_negative(d));
  inode_unlock(d_inode(a));
  dput(d);
  path_put(&parent);
  KT_EXPECT_EQ(t, PTR_ERR(kern_path_parent_locked("a/..", &parent)), -EINVAL);
}

static const struct ktest_case namei_cases[] = {
    KTEST_CASE(t_component_hash),
    KTEST_CASE(t_link_limits),
    KTEST_CASE(t_link_budget_per_attempt),
    KTEST_CASE(t_deep_link_nesting),
    KTEST_CASE(t_trailing_slash),
    KTEST_CASE(t_dotdot),
    KTEST_CASE(t_automounts_and_down),
    KTEST_CASE(t_scoped_walks),
    KTEST_CASE(t_empty_names),
    KTEST_CASE(t_revalidate_answers),
    KTEST_CASE(t_weak_revalidate),
    KTEST_CASE(t_page_links),
    KTEST_CASE(t_magic_and_forbidden_links),
    KTEST_CASE(t_protected_symlinks),
    KTEST_CASE(t_search_permission),
    KTEST_CASE(t_start_descriptor),
    KTEST_CASE(t_parent_lookup),
};
KTEST_SUITE(namei, namei_cases);
