// Tests of version-1 hierarchies mounted from the kernel: the option
// refusals, named hierarchies found again by name or refused for another
// controller set, and a hierarchy going away with its last mount, also
// when a group removed just before is not yet released.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "../cgroup_internal.h"
#include "cgroup_fixture.h"

namespace {

// A kernel-internal mount: its unmount is not deferred to the task's
// return to user mode.
struct mount *v1_mount(const char *opts) {
  char buf[128];
  strscpy(buf, opts, sizeof(buf));
  struct mount *mnt = vfs_kern_mount(&cgroup_fs_type, 0, "none", buf);
  if (!IS_ERR(mnt)) mnt->mnt_flags |= mnt_internal;
  return mnt;
}

int v1_mount_result(const char *opts) {
  struct mount *mnt = v1_mount(opts);
  if (IS_ERR(mnt)) return (int)PTR_ERR(mnt);
  kern_unmount(mnt);
  return 0;
}

bool hierarchy_named(const char *name) {
  bool found = false;
  mutex_lock(&cgroup_tree_lock);
  struct cgroup_hierarchy *root;
  for_each_hierarchy(root) if (root != &cgrp_dfl_root && !strcmp(root->name, name)) found = true;
  mutex_unlock(&cgroup_tree_lock);
  return found;
}

// The release of an unmounted hierarchy runs from work after grace periods.
void settle_releases() {
  for (int i = 0; i < 3; i++) {
    rcu_barrier();
    flush_workqueue(cgroup_destroy_wq);
    flush_workqueue(system_wq);
  }
}

void t_option_refusals(struct ktest *t) {
  static const struct {
    const char *opts;
    int expect;
  } cases[] = {
      {"cpu,noprefix", -EINVAL},     // no controller here takes unprefixed files
      {"none,cpu", -EINVAL},         // none with a controller
      {"all,cpu", -EINVAL},          // all with a named controller
      {"name=", -EINVAL},            // an empty value
      {"name=a234567890123456789012345678901234567890123456789012345678901234", -EINVAL},  // 64 characters
      {"name=bad!", -EINVAL},        // a character outside letters, digits, ".", "-", "_"
      {"none,name=kt,name=kt", -EINVAL},
      {"nosuch", -EINVAL},           // neither an option nor a controller
      {"name=kt_absent", -EINVAL},   // a name alone finds; it does not create
  };
  for (auto &c : cases) {
    KT_EXPECT_EQ(t, v1_mount_result(c.opts), c.expect);
    KT_EXPECT_FALSE(t, hierarchy_named("kt_absent"));
  }
}

void t_named_hierarchy_found_again(struct ktest *t) {
  struct mount *a = v1_mount("none,name=kt_named");
  KT_ASSERT_TRUE(t, !IS_ERR(a));
  struct mount *b = v1_mount("name=kt_named");
  KT_EXPECT_TRUE(t, !IS_ERR(b));
  if (!IS_ERR(b)) {
    KT_EXPECT_EQ(t, b->mnt_sb, a->mnt_sb);
    kern_unmount(b);
  }
  // The name matches, the controller set does not.
  KT_EXPECT_EQ(t, v1_mount_result("pids,name=kt_named"), -EBUSY);
  struct cgroup_hierarchy *root = cgroup_of_node(kernfs_tree_root(kernfs_tree_of_superblock(a->mnt_sb)))->hierarchy;
  KT_EXPECT_EQ(t, root->controller_mask, 0);
  kern_unmount(a);
  settle_releases();
  KT_EXPECT_FALSE(t, hierarchy_named("kt_named"));
}

void t_controller_moves_and_returns(struct ktest *t) {
  struct cgroup_subsys *pids = cgroup_subsys[pids_cgrp_id];
  KT_ASSERT_EQ(t, pids->hierarchy, &cgrp_dfl_root);
  struct mount *m = v1_mount("pids,name=kt_pids,release_agent=/sbin/kt-agent");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct cgroup_hierarchy *root = pids->hierarchy;
  KT_EXPECT_NE(t, root, &cgrp_dfl_root);
  KT_EXPECT_EQ(t, root->controller_mask, 1u << pids_cgrp_id);
  KT_EXPECT_FALSE(t, cgrp_dfl_root.controller_mask & (1u << pids_cgrp_id));
  KT_EXPECT_EQ(t, strcmp(root->release_agent, "/sbin/kt-agent"), 0);
  // While bound here, pids cannot join another version-1 hierarchy.
  KT_EXPECT_EQ(t, v1_mount_result("pids,cpuacct"), -EBUSY);
  kern_unmount(m);
  settle_releases();
  KT_EXPECT_EQ(t, pids->hierarchy, &cgrp_dfl_root);
  KT_EXPECT_TRUE(t, cgrp_dfl_root.controller_mask & (1u << pids_cgrp_id));
  KT_EXPECT_FALSE(t, hierarchy_named("kt_pids"));
}

// A group removed just before the last unmount may still wait for its
// deferred release; the hierarchy goes all the same, once that has run.
void t_unmount_after_removal(struct ktest *t) {
  struct mount *m = v1_mount("none,name=kt_gone");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct cgroup *root = cgroup_of_node(kernfs_tree_root(kernfs_tree_of_superblock(m->mnt_sb)));
  struct cgroup *c = cgroup_fixture::make_group(t, root, "c");
  if (!c) {
    kern_unmount(m);
    return;
  }
  // The reference held here keeps the removed group from its release.
  cgroup_get(c);
  KT_EXPECT_EQ(t, cgroup_fixture::remove_group(c), 0);
  kern_unmount(m);
  KT_EXPECT_TRUE(t, percpu_ref_is_dying(&root->own_state.refs));
  KT_EXPECT_TRUE(t, hierarchy_named("kt_gone"));
  cgroup_put(c);
  for (int i = 0; i < 10 && hierarchy_named("kt_gone"); i++) settle_releases();
  KT_EXPECT_FALSE(t, hierarchy_named("kt_gone"));
  // The name is free for a new hierarchy.
  KT_EXPECT_EQ(t, v1_mount_result("none,name=kt_gone"), 0);
  for (int i = 0; i < 10 && hierarchy_named("kt_gone"); i++) settle_releases();
  KT_EXPECT_FALSE(t, hierarchy_named("kt_gone"));
}

// The set for a group of a version-1 hierarchy is found, not made, the
// second time.
void t_v1_set_found_again(struct ktest *t) {
  struct mount *m = v1_mount("none,name=kt_sets");
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct cgroup *root = cgroup_of_node(kernfs_tree_root(kernfs_tree_of_superblock(m->mnt_sb)));
  struct cgroup *c = cgroup_fixture::make_group(t, root, "c");
  if (c) {
    struct cgroup_state_set *own = task_state_set(current_task);
    mutex_lock(&cgroup_tree_lock);
    int count = state_set_count;
    struct cgroup_state_set *s1 = state_set_find(own, c);
    struct cgroup_state_set *s2 = state_set_find(own, c);
    KT_EXPECT_TRUE(t, s1 && s2);
    KT_EXPECT_EQ(t, s1, s2);
    KT_EXPECT_EQ(t, state_set_count, count + 1);
    if (s1) {
      KT_EXPECT_EQ(t, state_set_group_in(s1, root->hierarchy), c);
      KT_EXPECT_EQ(t, s1->v2_group, own->v2_group);
    }
    mutex_unlock(&cgroup_tree_lock);
    if (s2) state_set_put(s2);
    if (s1) state_set_put(s1);
    KT_EXPECT_EQ(t, cgroup_fixture::remove_group(c), 0);
  }
  kern_unmount(m);
  for (int i = 0; i < 10 && hierarchy_named("kt_sets"); i++) settle_releases();
  KT_EXPECT_FALSE(t, hierarchy_named("kt_sets"));
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_option_refusals),
    KTEST_CASE(t_named_hierarchy_found_again),
    KTEST_CASE(t_controller_moves_and_returns),
    KTEST_CASE(t_unmount_after_removal),
    KTEST_CASE(t_v1_set_found_again),
};

}  // namespace

KTEST_SUITE(cgroup_v1, cases);
