// Attribute containers and transport classes: a device matching two
// containers gets a class device in each, named after it; unregistering a
// container that still has class devices is refused; a failing add in the
// second container undoes the first; anonymous classes see no class device.
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/transport_class.h"
#include "device_fixture.h"

using namespace device_fixture;

namespace {

// Drives two transport classes and an anonymous one through the steps setup, add, configure,
// remove and destroy for one test device. The hooks leave their counts and the last class device
// in `seen`, which the cases compare after each step. `matched_device` ties the containers to the
// device under test and has to stay set until destroy, because every step asks the match function
// again. The two containers are shared by the cases, so each case unregisters them before the next
// prepares them anew.
struct hooks {
  unsigned int setups, configures, removes;
  struct device *last_classdev;
} seen;

// The result does not matter to the setup step, which ignores what this hook returns.
int note_setup(struct attribute_container *, struct device *, struct device *cd) {
  seen.setups++;
  seen.last_classdev = cd;
  return 0;
}
int note_configure(struct attribute_container *, struct device *, struct device *cd) {
  seen.configures++;
  seen.last_classdev = cd;
  return 0;
}
// Counts only, so `last_classdev` keeps what setup or configure saw.
int note_remove(struct attribute_container *, struct device *, struct device *) {
  seen.removes++;
  return 0;
}

struct device *matched_device;
// Matching by address keeps all other devices out of the containers.
int match_one(struct attribute_container *, struct device *dev) { return dev == matched_device; }

// Prints the class name, so the text read back tells which container's class device the file
// belongs to.
ssize_t kind_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%s\n", dev->class_->name);
}
struct device_attribute_file attr_kind = {{"kind", 0444}, kind_show, nullptr};
// The null entry ends the list; the code that creates and removes the files stops there.
struct device_attribute_file *kind_attrs[] = {&attr_kind, nullptr};
// A second file of the same name cannot be added: the add fails.
struct device_attribute_file *clashing_attrs[] = {&attr_kind, &attr_kind, nullptr};

// Both classes share the hooks, so one step over a device in both containers counts 2.
struct transport_class tc_a = {{.name = "kt_tr_a"}, note_setup, note_configure, note_remove};
struct transport_class tc_b = {{.name = "kt_tr_b"}, note_setup, note_configure, note_remove};
struct transport_attr_container cont_a, cont_b;

// Clears everything left from an earlier case, list links included, so the container must not be
// registered at this point. Registration sets up the list of class devices afterwards.
void prepare(struct transport_attr_container *c, struct transport_class *tc, struct device_attribute_file **attrs) {
  memset(c, 0, sizeof(*c));
  c->ac.cls = &tc->cls;
  c->ac.attrs = attrs;
  c->ac.match = match_one;
}

void t_two_containers(struct ktest *t) {
  KT_ASSERT_EQ(t, transport_class_register(&tc_a), 0);
  KT_ASSERT_EQ(t, transport_class_register(&tc_b), 0);
  prepare(&cont_a, &tc_a, kind_attrs);
  prepare(&cont_b, &tc_b, kind_attrs);
  KT_ASSERT_EQ(t, attribute_container_register(&cont_a.ac), 0);
  KT_ASSERT_EQ(t, attribute_container_register(&cont_b.ac), 0);
  struct test_device *td = test_device_new();
  dev_set_name(&td->dev, "kt_transported");
  KT_ASSERT_EQ(t, device_register(&td->dev), 0);
  matched_device = &td->dev;
  seen = {};
  // Setup only creates the class devices and calls the hooks; their directories and files appear
  // with the add step.
  transport_setup_device(&td->dev);
  KT_EXPECT_EQ(t, seen.setups, 2u);
  KT_EXPECT_EQ(t, transport_add_device(&td->dev), 0);
  transport_configure_device(&td->dev);
  KT_EXPECT_EQ(t, seen.configures, 2u);
  struct mount *mnt = sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  char buf[32] = {};
  KT_EXPECT_GT(t, kernfs_fixture::read_text(mnt, "class/kt_tr_a/kt_transported/kind", buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "kt_tr_a\n");
  KT_EXPECT_TRUE(t, sys_exists(mnt, "class/kt_tr_b/kt_transported/kind"));
  struct device *cd = attribute_container_find_class_device(&cont_b.ac, &td->dev);
  KT_ASSERT_TRUE(t, cd != nullptr);
  KT_EXPECT_TRUE(t, attribute_container_classdev_to_container(cd) == &cont_b.ac);
  // Still carrying class devices: the container stays.
  KT_EXPECT_EQ(t, attribute_container_unregister(&cont_a.ac), -EBUSY);
  // Remove takes the class devices out of sysfs but leaves their records in the containers. Only
  // destroy empties those lists, after which unregistering returns 0 instead of -EBUSY.
  transport_remove_device(&td->dev);
  KT_EXPECT_EQ(t, seen.removes, 2u);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "class/kt_tr_a/kt_transported"));
  transport_destroy_device(&td->dev);
  KT_EXPECT_EQ(t, attribute_container_unregister(&cont_a.ac), 0);
  KT_EXPECT_EQ(t, attribute_container_unregister(&cont_b.ac), 0);
  kernfs_fixture::unmount(mnt);
  device_unregister(&td->dev);
  transport_class_unregister(&tc_a);
  transport_class_unregister(&tc_b);
}

// `cont_a` is registered first and so is walked first: its add succeeds before `cont_b` fails on
// the second "kind" file. The first class device then goes through the undo, the second through
// the add step's own cleanup.
void t_failed_add_is_undone(struct ktest *t) {
  KT_ASSERT_EQ(t, transport_class_register(&tc_a), 0);
  KT_ASSERT_EQ(t, transport_class_register(&tc_b), 0);
  prepare(&cont_a, &tc_a, kind_attrs);
  prepare(&cont_b, &tc_b, clashing_attrs);
  KT_ASSERT_EQ(t, attribute_container_register(&cont_a.ac), 0);
  KT_ASSERT_EQ(t, attribute_container_register(&cont_b.ac), 0);
  struct test_device *td = test_device_new();
  dev_set_name(&td->dev, "kt_undone");
  KT_ASSERT_EQ(t, device_register(&td->dev), 0);
  matched_device = &td->dev;
  transport_setup_device(&td->dev);
  KT_EXPECT_EQ(t, transport_add_device(&td->dev), -EEXIST);
  struct mount *mnt = sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  KT_EXPECT_FALSE(t, sys_exists(mnt, "class/kt_tr_a/kt_undone"));
  // The failing container's own class device does not stay behind either.
  KT_EXPECT_FALSE(t, sys_exists(mnt, "class/kt_tr_b/kt_undone"));
  kernfs_fixture::unmount(mnt);
  // Needed after a failed add as well: the records from setup are still listed and would keep both
  // containers busy.
  transport_destroy_device(&td->dev);
  attribute_container_unregister(&cont_a.ac);
  attribute_container_unregister(&cont_b.ac);
  device_unregister(&td->dev);
  transport_class_unregister(&tc_a);
  transport_class_unregister(&tc_b);
}

void t_anonymous_class(struct ktest *t) {
  static struct anon_transport_class atc = {};
  atc.tclass.cls.name = "kt_anon";
  atc.container.match = match_one;
  KT_ASSERT_EQ(t, anon_transport_class_register(&atc), 0);
  // Registration fills in setup and remove but leaves configure alone, so this is the one hook
  // whose call can be counted.
  atc.tclass.configure = note_configure;
  struct test_device *td = test_device_new();
  dev_set_name(&td->dev, "kt_anon_dev");
  KT_ASSERT_EQ(t, device_register(&td->dev), 0);
  matched_device = &td->dev;
  seen = {};
  // Starts as a non-null value, so finding null later proves that the hook ran and was given no
  // class device.
  seen.last_classdev = &td->dev;
  transport_setup_device(&td->dev);
  KT_EXPECT_EQ(t, transport_add_device(&td->dev), 0);
  transport_configure_device(&td->dev);
  KT_EXPECT_EQ(t, seen.configures, 1u);
  KT_EXPECT_TRUE(t, seen.last_classdev == nullptr);
  transport_remove_device(&td->dev);
  transport_destroy_device(&td->dev);
  anon_transport_class_unregister(&atc);
  device_unregister(&td->dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_two_containers),
    KTEST_CASE(t_failed_add_is_undone),
    KTEST_CASE(t_anonymous_class),
};

} // namespace

KTEST_SUITE(transport_class, cases);
