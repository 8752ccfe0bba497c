// Tests of managed resources: release newest first, groups closed,
// removed, still open and nested, the managed allocators' edge values,
// resizing in place and by moving, and lookups of kinds never recorded.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

char order[16];
unsigned int norder;

void note(void *data) {
  if (norder + 1 < sizeof(order)) order[norder++] = *(const char *)data;
  order[norder] = 0;
}

const char r1 = '1', r2 = '2', r3 = '3', r4 = '4';

void devres_device(struct device *dev) {
  memset(dev, 0, sizeof(*dev));
  INIT_LIST_HEAD(&dev->devres_list);
  norder = 0;
  order[0] = 0;
}

void add(struct ktest *t, struct device *dev, const char *c) {
  KT_EXPECT_EQ(t, devm_add_action(dev, note, (void *)c), 0);
}

void unrecorded_release(struct device *dev, void *res) {}

} // namespace

static void t_release_newest_first(struct ktest *t) {
  struct device dev;
  devres_device(&dev);
  add(t, &dev, &r1);
  add(t, &dev, &r2);
  add(t, &dev, &r3);
  KT_EXPECT_EQ(t, devres_unwind_device(&dev), 3);
  KT_EXPECT_STREQ(t, order, "321");
  KT_EXPECT_TRUE(t, devres_list_empty(&dev));

  // An action released on its own runs now; one removed never runs.
  add(t, &dev, &r1);
  add(t, &dev, &r2);
  devm_release_action(&dev, note, (void *)&r1);
  devm_remove_action(&dev, note, (void *)&r2);
  KT_EXPECT_STREQ(t, order, "3211");
  KT_EXPECT_EQ(t, devres_unwind_device(&dev), 0);

  // Kinds that are not recorded.
  KT_EXPECT_EQ(t, devres_destroy(&dev, unrecorded_release, nullptr, nullptr), -ENOENT);
  KT_EXPECT_EQ(t, devres_release(&dev, unrecorded_release, nullptr, nullptr), -ENOENT);

  // A device never initialised.
  struct device raw;
  memset(&raw, 0, sizeof(raw));
  ktest_capture_buffer<2048> cap;
  cap.start();
  int r = devres_unwind_device(&raw);
  cap.stop();
  KT_EXPECT_EQ(t, r, -ENODEV);
  KT_EXPECT_TRUE(t, cap.has("WARNING"));
}

static void t_groups(struct ktest *t) {
  struct device dev;
  // R1, group { R2 }, R3: releasing the group releases R2 only.
  devres_device(&dev);
  add(t, &dev, &r1);
  void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
  KT_ASSERT_TRUE(t, g != nullptr);
  add(t, &dev, &r2);
  devres_close_group(&dev, g);
  add(t, &dev, &r3);
  KT_EXPECT_EQ(t, devres_release_group(&dev, g), 1);
  KT_EXPECT_STREQ(t, order, "2");
  KT_EXPECT_EQ(t, devres_unwind_device(&dev), 2);
  KT_EXPECT_STREQ(t, order, "231");

  // Removing the group instead keeps all three, released newest first.
  devres_device(&dev);
  add(t, &dev, &r1);
  g = devres_open_group(&dev, (void *)&r1, GFP_KERNEL);
  KT_EXPECT_TRUE(t, g == (void *)&r1);
  add(t, &dev, &r2);
  devres_close_group(&dev, nullptr);
  add(t, &dev, &r3);
  devres_remove_group(&dev, g);
  KT_EXPECT_EQ(t, devres_unwind_device(&dev), 3);
  KT_EXPECT_STREQ(t, order, "321");

  // A group still open releases all after it, with a nested group wholly
  // inside; a nested group closed outside the range stays.
  devres_device(&dev);
  add(t, &dev, &r1);
  void *outer = devres_open_group(&dev, nullptr, GFP_KERNEL);
  add(t, &dev, &r2);
  void *inner = devres_open_group(&dev, nullptr, GFP_KERNEL);
  add(t, &dev, &r3);
  devres_close_group(&dev, inner);
  add(t, &dev, &r4);
  KT_EXPECT_EQ(t, devres_release_group(&dev, outer), 3);
  KT_EXPECT_STREQ(t, order, "432");
  KT_EXPECT_EQ(t, devres_unwind_device(&dev), 1);
  KT_EXPECT_STREQ(t, order, "4321");

  devres_device(&dev);
  add(t, &dev, &r1);
  outer = devres_open_group(&dev, nullptr, GFP_KERNEL);
  add(t, &dev, &r2);
  inner = devres_open_group(&dev, nullptr, GFP_KERNEL);
  add(t, &dev, &r3);
  devres_close_group(&dev, outer);
  add(t, &dev, &r4);
  devres_close_group(&dev, inner);
  // The outer range holds the inner group's open marker but not its close marker.
  KT_EXPECT_EQ(t, devres_release_group(&dev, outer), 2);
  KT_EXPECT_STREQ(t, order, "32");
  KT_EXPECT_EQ(t, devres_release_group(&dev, inner), 1);
  KT_EXPECT_STREQ(t, order, "324");
  KT_EXPECT_EQ(t, devres_unwind_device(&dev), 1);

  // An id that names no group.
  ktest_capture_buffer<2048> cap;
  cap.start();
  int released = devres_release_group(&dev, (void *)&r4);
  cap.stop();
  KT_EXPECT_EQ(t, released, 0);
  KT_EXPECT_TRUE(t, cap.has("WARNING"));
}

static void t_managed_memory(struct ktest *t) {
  struct device dev;
  devres_device(&dev);
  KT_EXPECT_TRUE(t, devm_kmalloc(&dev, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
  KT_EXPECT_TRUE(t, devres_list_empty(&dev));
  devm_kfree(&dev, ZERO_SIZE_PTR);
  const char *lit = "a literal";
  KT_EXPECT_TRUE(t, devm_kstrdup_const(&dev, lit, GFP_KERNEL) == lit);
  devm_kfree(&dev, lit);
  KT_EXPECT_TRUE(t, devres_list_empty(&dev));

  char *s = devm_kasprintf(&dev, GFP_KERNEL, "kt%d", 42);
  KT_ASSERT_TRUE(t, s != nullptr);
  KT_EXPECT_STREQ(t, s, "kt42");
  // Smaller: the same block; larger: a new block in the old one's place.
  add(t, &dev, &r1);
  char *p = (char *)devm_kmalloc(&dev, 64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, p != nullptr);
  memcpy(p, "payload", 8);
  add(t, &dev, &r2);
  KT_EXPECT_TRUE(t, devm_krealloc(&dev, p, 16, GFP_KERNEL) == p);
  char *q = (char *)devm_krealloc(&dev, p, 8192, GFP_KERNEL);
  KT_ASSERT_TRUE(t, q != nullptr);
  KT_EXPECT_TRUE(t, q != p);
  KT_EXPECT_STREQ(t, q, "payload");
  // A size that wraps with the header is refused; the block stays recorded.
  KT_EXPECT_TRUE(t, devm_krealloc(&dev, q, SIZE_MAX - 4, GFP_KERNEL) == nullptr);
  devm_kfree(&dev, s);
  // kasprintf's block gone; the moved block still sits between R1 and R2.
  KT_EXPECT_EQ(t, devres_unwind_device(&dev), 3);
  KT_EXPECT_STREQ(t, order, "21");

  unsigned long pages = devm_get_free_pages(&dev, GFP_KERNEL, 1);
  KT_EXPECT_NE(t, pages, 0ul);
  devm_free_pages(&dev, pages);
  KT_EXPECT_TRUE(t, devres_list_empty(&dev));
}

static const struct ktest_case devres_cases[] = {
    KTEST_CASE(t_release_newest_first),
    KTEST_CASE(t_groups),
    KTEST_CASE(t_managed_memory),
};
KTEST_SUITE(devres, devres_cases);
