// The RDMA controller on an in-kernel test device: charges climb the tree,
// a limit refuses with -EAGAIN and leaves the ancestors alone, limit
// writes are checked, unregistering the device drops its pools, and a
// group going offline leaves no idle pool behind.
#include "nolvo/kernel.h"
#include "nolvo/cgroup_rdma.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"


namespace {
struct rdma_group *make_group(struct rdma_group *parent) {
  struct cgroup_css *css = rdma_cgrp_subsys.css_alloc(parent ? &parent->css : nullptr);
  if (IS_ERR(css)) return nullptr;
  css->parent = parent ? &parent->css : nullptr;
  return css_rdmacg(css);
}
ssize_t set_max(struct rdma_group *g, const char *line) {
  char buf[64];
  strscpy(buf, line, sizeof(buf));
  return rdmacg_max_set(g, buf, strlen(line));
}
}  // namespace

static void t_charge_and_limits(struct ktest *t) {
  static struct rdma_device_entry dev = {.name = "nolvo_test0"};
  KT_ASSERT_EQ(t, rdmacg_register_device(&dev), 0);
  struct rdma_group *top = make_group(nullptr), *mid = make_group(top), *leaf = make_group(mid);
  KT_ASSERT_TRUE(t, top && mid && leaf);
  static const struct {
    const char *line;
    ssize_t expect;
  } writes[] = {
      {"nolvo_test1 hca_handle=2", -ENODEV}, {"nolvo_test0 hca_handle=-1", -EINVAL},
      {"nolvo_test0 hca_thing=1", -EINVAL},  {"nolvo_test0 hca_handle", -EINVAL},
      {"", -EINVAL},                          {"nolvo_test0 hca_object=2", 24},
  };
  for (const auto &w : writes) KT_EXPECT_EQ(t, set_max(mid, w.line), w.expect);
  KT_EXPECT_EQ(t, rdmacg_value(mid, &dev, RDMACG_RESOURCE_HCA_OBJECT, true), 2);
  KT_EXPECT_EQ(t, rdmacg_charge_from(leaf, &dev, 2), -EINVAL);
  KT_EXPECT_EQ(t, rdmacg_charge_from(leaf, &dev, RDMACG_RESOURCE_HCA_OBJECT), 0);
  KT_EXPECT_EQ(t, rdmacg_charge_from(leaf, &dev, RDMACG_RESOURCE_HCA_OBJECT), 0);
  KT_EXPECT_EQ(t, rdmacg_charge_from(leaf, &dev, RDMACG_RESOURCE_HCA_OBJECT), -EAGAIN);
  struct rdma_group *chain[] = {leaf, mid, top};
  for (struct rdma_group *g : chain) KT_EXPECT_EQ(t, rdmacg_value(g, &dev, RDMACG_RESOURCE_HCA_OBJECT, false), 2);
  KT_EXPECT_EQ(t, rdmacg_charge_from(leaf, &dev, RDMACG_RESOURCE_HCA_HANDLE), 0);
  KT_EXPECT_EQ(t, rdmacg_value(top, &dev, RDMACG_RESOURCE_HCA_HANDLE, false), 1);
  // Uncharged and unlimited again: the pools carry nothing and go.
  rdmacg_uncharge_from(leaf, &dev, nullptr, RDMACG_RESOURCE_HCA_HANDLE);
  rdmacg_uncharge_from(leaf, &dev, nullptr, RDMACG_RESOURCE_HCA_OBJECT);
  rdmacg_uncharge_from(leaf, &dev, nullptr, RDMACG_RESOURCE_HCA_OBJECT);
  KT_EXPECT_EQ(t, rdmacg_value(leaf, &dev, RDMACG_RESOURCE_HCA_OBJECT, false), -1);
  KT_EXPECT_EQ(t, rdmacg_value(mid, &dev, RDMACG_RESOURCE_HCA_OBJECT, false), 0);
  KT_EXPECT_EQ(t, set_max(mid, "nolvo_test0 hca_handle=max hca_object=max"), 41);
  KT_EXPECT_EQ(t, rdmacg_value(mid, &dev, RDMACG_RESOURCE_HCA_OBJECT, true), -1);
  // Unregistering frees the device's remaining pools.
  KT_EXPECT_EQ(t, set_max(leaf, "nolvo_test0 hca_handle=5"), 24);
  rdmacg_unregister_device(&dev);
  KT_EXPECT_EQ(t, rdmacg_value(leaf, &dev, RDMACG_RESOURCE_HCA_HANDLE, true), -1);
  for (struct rdma_group *g : chain) rdma_cgrp_subsys.css_free(&g->css);
}

// Going offline lifts every limit of the group: a pool that holds no
// charge carries nothing then and goes at once (it would otherwise stay on
// the device's list after the group is freed); a charged one goes with
// its last charge.
static void t_offline_drops_idle_pools(struct ktest *t) {
  static struct rdma_device_entry dev = {.name = "nolvo_test2"};
  KT_ASSERT_EQ(t, rdmacg_register_device(&dev), 0);
  struct rdma_group *top = make_group(nullptr), *idle = make_group(top), *busy = make_group(top);
  KT_ASSERT_TRUE(t, top && idle && busy);
  KT_EXPECT_EQ(t, set_max(idle, "nolvo_test2 hca_handle=3"), 24);
  KT_EXPECT_EQ(t, set_max(busy, "nolvo_test2 hca_object=3"), 24);
  KT_EXPECT_EQ(t, rdmacg_charge_from(busy, &dev, RDMACG_RESOURCE_HCA_OBJECT), 0);
  rdma_cgrp_subsys.state_offline(&idle->css);
  rdma_cgrp_subsys.state_offline(&busy->css);
  KT_EXPECT_EQ(t, rdmacg_value(idle, &dev, RDMACG_RESOURCE_HCA_HANDLE, true), -1);
  KT_EXPECT_EQ(t, rdmacg_value(busy, &dev, RDMACG_RESOURCE_HCA_OBJECT, true), 2147483647);
  KT_EXPECT_EQ(t, rdmacg_value(busy, &dev, RDMACG_RESOURCE_HCA_OBJECT, false), 1);
  rdmacg_uncharge_from(busy, &dev, nullptr, RDMACG_RESOURCE_HCA_OBJECT);
  KT_EXPECT_EQ(t, rdmacg_value(busy, &dev, RDMACG_RESOURCE_HCA_OBJECT, true), -1);
  KT_EXPECT_EQ(t, rdmacg_value(top, &dev, RDMACG_RESOURCE_HCA_OBJECT, false), -1);
  rdmacg_unregister_device(&dev);
  struct rdma_group *all[] = {idle, busy, top};
  for (struct rdma_group *g : all) rdma_cgrp_subsys.css_free(&g->css);
}

static const struct ktest_case rdma_cases[] = {
    KTEST_CASE(t_charge_and_limits),
    KTEST_CASE(t_offline_drops_idle_pools),
};
KTEST_SUITE(rdma_cgroup, rdma_cases);
