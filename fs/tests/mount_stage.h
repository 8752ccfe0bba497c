// The stage of the mount-call suites: a rooted test namespace over a toy
// root with the directories a, b and c, and mounts made there by the
// mount call.
#pragma once

#include "nolvo/mount.h"
#include "call_scene.h"
#include "toyfs.h"
#include "../mount_internal.h"
#include "../../kernel/tasks/tests/task_test_util.h"

namespace mount_stage {

// A rooted test namespace over a toy root with the directories a, b and c.
struct stage {
  call_scene::scene sc;
  struct mount *root;
  struct mount_namespace *ns;
  struct dentry *a = nullptr, *b = nullptr, *c = nullptr;
  explicit stage(struct ktest *t) : sc(t), root(sc.mnt), ns(current_mount_ns()) {
    if (!sc) return;
    a = toyfs::mkdir(root->mnt_root, "a");
    b = toyfs::mkdir(root->mnt_root, "b");
    c = toyfs::mkdir(root->mnt_root, "c");
  }
  explicit operator bool() const { return sc && a && b && c; }
  // A user copy of the text.
  unsigned long operator()(const char *text) { return sc.str(text); }
  // The mount on (parent, at), or null.
  struct mount *on(struct dentry *at, struct mount *parent = nullptr) {
    return mount_hash_lookup_child(parent ? parent : root, at);
  }
  // A toy instance mounted on /a by the mount call (source "src"), with a
  // directory "sub" in it (*sub), or null.
  struct mount *mount_a(unsigned long flags = 0, struct dentry **sub = nullptr) {
    if (task_test::syscall(21, sc.str("src"), sc.str("/a"), sc.str("toyfs"), flags, 0)) return nullptr;
    struct mount *m = on(a);
    struct dentry *d = m ? toyfs::mkdir(m->mnt_root, "sub") : nullptr;
    if (sub) *sub = d;
    return d ? m : nullptr;
  }
};

} // namespace mount_stage
