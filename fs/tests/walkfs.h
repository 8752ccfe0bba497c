// The walk filesystem of the path-walk suites: a registered nodev type
// ("walkfs") whose instances hold what the tests build under their root:
// directories, files, symbolic links with bodies in the inode or in the
// page cache, links whose body a test supplies, entries only the
// filesystem's lookup finds, and dentries whose revalidate and
// weak_revalidate answers the control record switches.  Operations count
// their calls.  Helpers make a test namespace with the caller's root and
// working directory in it, and run code under other filesystem ids.
#pragma once

#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "toyfs.h"

namespace walkfs {

// Dentry operation sets a test can give an entry.
enum : unsigned int {
  D_PLAIN = 0,
  D_REVALIDATE = 1,  // revalidate answers as ctl.reval says (or the dentry's own record)
  D_WEAK = 2,        // weak_revalidate answers ctl.weak_plain / ctl.weak_reval
};

// Revalidate's answers in lockless and in reference mode, and its calls.
struct reval {
  int rcu, ref;
  unsigned int rcu_calls, ref_calls;
  bool bump_mount_seq;  // a lockless call moves mount_seq (as a racing mount change would)
};

struct control {
  struct reval reval;           // for D_REVALIDATE entries without a record of their own
  int weak_plain, weak_reval;   // weak_revalidate's answers without and with LF_REVAL
  bool atomic_open;             // directories made from now on have atomic_open
  int open_error;               // the open slot of regular files answers it
  // The body of hook links (their get_link).
  const char *(*link_hook)(struct dentry *dentry, struct inode *inode, struct link_done *done);
  // What the operations saw.
  unsigned int weak_calls;
  unsigned int lookups, creates, tmpfiles, atomic_opens, opens, setattrs, link_reads, automounts;
};
extern struct control ctl;

// Registers the type on first use and resets the control record.
void reset(void);
struct mount *new_mount(unsigned int sb_flags = 0);
// Entries under parent, hashed and pinned until the instance goes; their
// inodes are owned by the caller's filesystem ids.
struct dentry *mkdir(struct dentry *parent, const char *name, u16 mode = 0755, unsigned int dops = D_PLAIN);
struct dentry *mkfile(struct dentry *parent, const char *name, u16 mode = 0644, unsigned int dops = D_PLAIN);
struct dentry *mknode(struct dentry *parent, const char *name, u16 mode, u32 rdev = 0);
// Gives d revalidating operations answering from r.
void revalidate_with(struct dentry *d, struct reval *r);
// A symbolic link whose body is held by the inode.
struct dentry *symlink(struct dentry *parent, const char *name, const char *body, unsigned int dops = D_PLAIN);
// A symbolic link whose body is page 0 of its page cache (read in by
// readpage from `body`), with the given size.
struct dentry *page_link(struct dentry *parent, const char *name, const char *body, loff_t size);
// A symbolic link whose get_link is ctl.link_hook.
struct dentry *hook_link(struct dentry *parent, const char *name);
// A directory whose crossing mounts a new instance holding a file "x".
struct dentry *automount_point(struct dentry *parent, const char *name);
// An entry not in the cache: the filesystem's lookup finds it.
struct inode *hidden_file(struct dentry *parent, const char *name, u16 mode = 0644);

// A namespace with `root` as its root mount (the tree takes the reference)
// and the caller's root and working directory at its root, until leave().
using scene = toyfs::scene;
bool enter(scene *s, struct mount *root);
void leave(scene *s);
// A fresh instance as the caller's root and working directory for the
// length of a case (a failure is reported on the case; ok is then false).
struct world {
  scene sc = {};
  struct mount *mnt = nullptr;
  struct dentry *root = nullptr;
  bool ok = false;
  explicit world(struct ktest *t);
  ~world();
  world(const world &) = delete;
  world &operator=(const world &) = delete;
};

// Attaches mnt on dentry (of parent); the tree takes the reference.
int attach(struct mount *mnt, struct mount *parent, struct dentry *dentry, unsigned int mnt_flags = 0);

// Runs body() with the given filesystem ids, supplementary group and
// effective capabilities (a mask of CAP bits).
void as_ids(u32 fsuid, u32 fsgid, u32 group, kernel_cap_t caps, void (*body)(void *), void *arg);
template <typename F> void as(u32 fsuid, u32 fsgid, u32 group, kernel_cap_t caps, F f) {
  as_ids(fsuid, fsgid, group, caps, [](void *p) { (*(F *)p)(); }, &f);
}

// Runs the final releases of files the caller dropped.
void settle(void);

// The dentry the walk gives for name (kern_path), or an error pointer; the path is dropped.
struct dentry *walk_result(const char *name, unsigned int flags, int *err = nullptr);

// One walk and what it must give: the error, and the dentry when it is 0
// (a null result is not compared).
struct walk_case {
  const char *name;
  unsigned int flags;
  struct dentry *result;
  int err;
};
void check_walk(struct ktest *t, const struct walk_case &c);
template <size_t N> void check_walks(struct ktest *t, const struct walk_case (&cases)[N]) {
  for (const auto &c : cases) check_walk(t, c);
}

} // namespace walkfs
