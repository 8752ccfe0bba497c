// Groups made and removed through the control-group directory calls, for
// the suites that need a hierarchy of their own.
#pragma once

#include "nolvo/errno.h"
#include "nolvo/kernfs.h"
#include "nolvo/ktest.h"
#include "../cgroup_internal.h"

namespace cgroup_fixture {

// A group named `name` below parent (the default root when null), or null.
inline struct cgroup *make_group(struct ktest *t, struct cgroup *parent, const char *name) {
  if (!parent) parent = &cgrp_dfl_root.root_group;
  struct kernfs_node *pkn = parent->dir_node;
  KT_EXPECT_TRUE(t, kernfs_active_ref_get(pkn) != nullptr);
  int ret = cgroup_dir_create(pkn, name, 0755);
  kernfs_active_ref_put(pkn);
  KT_EXPECT_EQ(t, ret, 0);
  if (ret) return nullptr;
  struct kernfs_node *kn = kernfs_find_and_get(pkn, name);
  if (!kn) return nullptr;
  struct cgroup *cgrp = cgroup_of_node(kn);
  kernfs_put(kn);
  return cgrp;
}

// Removes the group: 0, or the error of the removal (-ENODEV when it is already going).
inline int remove_group(struct cgroup *cgrp) {
  struct kernfs_node *kn = cgrp->dir_node;
  if (!kernfs_active_ref_get(kn)) return -ENODEV;
  int ret = cgroup_dir_remove(kn);
  kernfs_active_ref_put(kn);
  return ret;
}

}  // namespace cgroup_fixture
